// NT backup streams, named streams, sparse ranges, reparse data and raw
// encrypted files: not in place yet, so no blocks and nothing measured.
#include "mechstub.h"

MECH_NO_BLOCK(NTReparse)
MECH_NO_BLOCK(NTSparse)
MECH_NO_BLOCK(NTNamedStream)
MECH_NO_BLOCK(RawEfs)
MECH_NO_BLOCK(NTBackup)

void ntFreeStreamNames(ntStreamName*) {}

BOOL GetBackupStreamSize(const char*, int, int, uint32_t* count, uint64_t* namedSize, uint64_t* aggregate,
                         ntStreamName** list) {
  if (count) *count = 0;
  if (namedSize) *namedSize = 0;
  if (aggregate) *aggregate = 0;
  if (list) *list = nullptr;
  return TRUE;
}
int QueryAllocatedRanges(const char*, uint8_t** ranges, uint32_t* byteSize) {
  if (ranges) *ranges = nullptr;
  if (byteSize) *byteSize = 0;
  return 0;
}
int GetReparsePoint(const char*, uint8_t** data, uint16_t* length, uint32_t* mountPoint) {
  if (data) *data = nullptr;
  if (length) *length = 0;
  if (mountPoint) *mountPoint = 0;
  return 0;
}
