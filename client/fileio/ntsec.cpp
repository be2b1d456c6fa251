// NT security of an object: not in place yet, so no block and nothing
// measured.
#include "mechstub.h"

MECH_NO_BLOCK(NtSecurity)

int getFileSecurityInfo(const char*, uint32_t sizes[SEC_PARTS], uint32_t* checksum) {
  for (int i = 0; i < SEC_PARTS; ++i) sizes[i] = 0;
  if (checksum) *checksum = 0;
  return 0;
}
int setFileSecurityInformation(const char*, const ntSecurityRec*) { return 0; }
