// Debugger presence and breaks.
#include <signal.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "orva/host.h"
#include "orvawin.h"

namespace {
// DebugBreak raises SIGTRAP only when the process is being traced and otherwise counts the break,
// since an unhandled SIGTRAP would end the process.
std::atomic<unsigned> gBreaks{0};
}  // namespace

BOOL IsDebuggerPresent() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return FALSE;
  char line[256];
  // Linux reports TracerPid 0 when nobody is tracing.
  long tracer = 0;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "TracerPid:", 10) == 0) {
      tracer = strtol(line + 10, nullptr, 10);
      break;
    }
  fclose(f);
  return tracer != 0;
}

void DebugBreak() {
  if (IsDebuggerPresent()) {
    raise(SIGTRAP);
    return;
  }
  gBreaks.fetch_add(1);
}

unsigned hostDebugBreaks() { return gBreaks.load(); }
