// eventlog: lists the simulated host's event log records.
//   eventlog [LOG]          one record per line:
//                           LOG RECORD TIME TYPE EVENTID SOURCE SID | string | string ...
//   eventlog --text [LOG]   each record's message as an event viewer shows it,
//                           after a line "== RECORD TYPE EVENTID SOURCE"; the
//                           text's own line ends are "\r\n" (a record whose
//                           source has no message table shows its strings,
//                           one a line)
#include <cstdio>
#include <cstring>
#include <ctime>
#include "orva/host.h"

namespace {
const char* typeName(unsigned type) {
  return type == 1 ? "error" : type == 2 ? "warning" : type == 4 ? "information"
       : type == 8 ? "audit-success" : type == 16 ? "audit-failure" : "success";
}
}  // namespace

int main(int argc, char** argv) {
  bool text = argc > 1 && strcmp(argv[1], "--text") == 0;
  int first = text ? 2 : 1;
  const char* log = argc > first ? argv[first] : nullptr;
  for (auto& r : hostEventRecords(log)) {
    if (text) {
      printf("== %lld %s 0x%08lX %s\n", r.record, typeName(r.type), r.eventId, r.source.c_str());
      std::string msg;
      if (hostEventMessage(r, &msg))
        fwrite(msg.data(), 1, msg.size(), stdout);
      else
        for (auto& s : r.strings) printf("%s\n", s.c_str());
      continue;
    }
    char when[32];
    time_t t = (time_t)r.time;
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    printf("%s %lld %s %s 0x%08lX %s %s", r.log.c_str(), r.record, when, typeName(r.type), r.eventId,
           r.source.c_str(), r.sid.empty() ? "-" : r.sid.c_str());
    for (auto& s : r.strings) printf(" | %s", s.c_str());
    printf("\n");
  }
  return 0;
}
