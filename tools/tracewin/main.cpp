// tracewin: the trace console.  Shows the trace lines that arrive on its
// standard input: each is appended to "tracewin.log" in the host directory
// (the window of the console program here), and echoed to standard error
// when ORVA_TRACEWIN_ECHO is set.
#include <cstdio>
#include <cstdlib>
#include "orva/host.h"

int main() {
  std::string path = hostPath("tracewin.log");
  FILE* log = fopen(path.c_str(), "ab");
  bool echo = getenv("ORVA_TRACEWIN_ECHO") != nullptr;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) {
    if (log) {
      fwrite(buf, 1, n, log);
      fflush(log);
    }
    if (echo) fwrite(buf, 1, n, stderr);
  }
  if (log) fclose(log);
  return 0;
}
