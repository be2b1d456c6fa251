// eventlog: lists the simulated host's event log records.
//   eventlog [LOG]    one record per line:
//   LOG RECORD TIME TYPE EVENTID SOURCE SID | string | string ...
#include <cstdio>
#include <ctime>
#include "orva/host.h"

int main(int argc, char** argv) {
  const char* log = argc > 1 ? argv[1] : nullptr;
  for (auto& r : hostEventRecords(log)) {
    char when[32];
    time_t t = (time_t)r.time;
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    const char* type = r.type == 1 ? "error" : r.type == 2 ? "warning" : r.type == 4 ? "information"
                     : r.type == 8 ? "audit-success" : r.type == 16 ? "audit-failure" : "success";
    printf("%s %lld %s %s 0x%08lX %s %s", r.log.c_str(), r.record, when, type, r.eventId, r.source.c_str(),
           r.sid.empty() ? "-" : r.sid.c_str());
    for (auto& s : r.strings) printf(" | %s", s.c_str());
    printf("\n");
  }
  return 0;
}
