// Stand-ins for the backup command drivers while they are not part of this
// build: each command says so and fails.  Built only when the drivers' own
// sources are absent (see CMakeLists.txt).
#include <cstdio>
#include "badrivers.h"

namespace {
int notAvailable(const char* command) {
  std::fprintf(stdout, "\nThe %s command is not available in this client.\n\n", command);
  return -1;
}
}  // namespace

int BxcIncrBack(sess*) { return notAvailable("INCREMENTAL"); }
int BxcSelBack(sess*) { return notAvailable("SELECTIVE"); }
int BxcArchive(sess*) { return notAvailable("ARCHIVE"); }
int BxcBackupCmd(sess*) { return notAvailable("BACKUP"); }
int BxcIncrByImageDate(sess*) { return notAvailable("BACKUP IMAGE"); }
int BxcSelImage(sess*) { return notAvailable("BACKUP IMAGE"); }
int BxcBackupErrorMsg(int, fileSpec*, void*) { return 0; }
void BxcBackupCleanup(DccBackupController*, DclBStatusOutput*, int, ctObject*, ctObject*) {}
