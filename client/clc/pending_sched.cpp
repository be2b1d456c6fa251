// Stand-in for the schedule object while it is not part of this build: the
// SCHEDULE command says so and fails.  Built only when the schedule object's
// own sources are absent (see CMakeLists.txt).
#include <cstdio>
#include <cstring>
#include "schedobj.h"
#include "verbs_sched.h"

struct schedObject {
  schedRecord record;
};

namespace {
schedObject gObject;
}

schedObject* schedCreate(sess*, schedCmdCallback, void*, bxcWaitFn, void*) {
  std::memset(&gObject, 0, sizeof gObject);
  return &gObject;
}
void schedDestroy(schedObject*) {}
int schedInit(schedObject*) { return 0; }
int schedRun(schedObject*) {
  std::fprintf(stdout, "\nThe SCHEDULE command is not available in this client.\n\n");
  return -1;
}
int schedStep(schedObject*) { return -1; }
int schedExecute(schedObject*) { return 0; }
int QueryPendingSchedule(schedObject*) { return -1; }
schedRecord* schedGetSchedule(schedObject* obj) { return obj ? &obj->record : nullptr; }
int schedGetState(schedObject*) { return 0; }
void schedSetWaitInPlace(schedObject*, int) {}
void schedSetNextFile(schedObject*, const char*) {}
int schedQuerySchedules(sess*) { return -1; }
void ProcessGetSchedErr(int, int) {}
