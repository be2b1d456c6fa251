// The file-space verbs the tables and the registration use: the session's
// own by default; tests put a stand-in server in their place.
#include "fsverbs.h"
#include "verbs_fs.h"

namespace {

constexpr fsVerbOps kDefaults = {cuFSQry, cuFSQryResp, cuFSAdd, cuFSUpd};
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
