// The default file-space verbs: none is available until the verb layer
// installs its own.
#include "fsverbs.h"

namespace {

int noQry(sess*, const char*, const char*) { return FS_RC_NO_VERBS; }
int noQryResp(sess*, char* name, size_t nameSize, uint32_t*, char* type, size_t typeSize, uint8_t*, uint16_t*,
              uint8_t*, uint16_t*, DateTime*, DateTime*, DateTime*) {
  if (name && nameSize) name[0] = '\0';
  if (type && typeSize) type[0] = '\0';
  return FS_RC_NO_VERBS;
}
int noAdd(sess*, const char*, const char*, const uint8_t*, uint16_t, uint8_t, uint16_t, uint32_t, uint32_t,
          uint32_t, uint32_t) {
  return FS_RC_NO_VERBS;
}
int noUpd(sess*, uint32_t, uint16_t, const char*, const char*, const uint8_t*, uint16_t, const uint64_t*,
          const uint64_t*, const uint8_t*) {
  return FS_RC_NO_VERBS;
}

constexpr fsVerbOps kDefaults = {noQry, noQryResp, noAdd, noUpd};
fsVerbOps gOps = kDefaults;

}  // namespace

void fsVerbsInstall(const fsVerbOps* ops) {
  gOps = kDefaults;
  if (!ops) return;
  if (ops->cuFSQry) gOps.cuFSQry = ops->cuFSQry;
  if (ops->cuFSQryResp) gOps.cuFSQryResp = ops->cuFSQryResp;
  if (ops->cuFSAdd) gOps.cuFSAdd = ops->cuFSAdd;
  if (ops->cuFSUpd) gOps.cuFSUpd = ops->cuFSUpd;
}

const fsVerbOps* fsVerbs() { return &gOps; }
