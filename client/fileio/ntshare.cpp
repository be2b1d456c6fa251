// Share definitions of a file-space root: not in place yet, so no block.
#include "mechstub.h"

MECH_NO_BLOCK(NtShare)

int getFileShareInfo(fileSpec*, uint32_t lengths[3], uint32_t* checksum, ntShareRec*, int) {
  lengths[0] = lengths[1] = lengths[2] = 0;
  if (checksum) *checksum = 0;
  return 0;
}
int setFileShareInfo(fileSpec*, const ntShareRec*) { return 0; }
