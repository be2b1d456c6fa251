// mtprobe's batch lines come from test files: the tokeniser, the statement
// placement rules, and the set and if statements that read their values.
// Commands are not run (a line may name any device or shell command).
#include <stdio.h>
#include <cstdint>
#include <cstring>
#include "gp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = fopen("/dev/null", "w");
  static bool ready = [] {
    gpInit();
    fclose(stdout);  // the syntax-error lines
    stdout = fopen("/dev/null", "w");
    return true;
  }();
  (void)ready;
  char line[256] = {};
  size_t n = size < 254 ? size : 254;
  memcpy(line, data, n);
  int starts[51], lengths[51], cmd, res, kw, kind;
  int count = parse(line, sink, starts, lengths, &cmd, &res, &kw, &kind);
  if (kind == 2) execute_set(line, sink, starts, lengths, kw + 1, count - kw - 1, count);
  if (kind == 7) execute_if(line, sink, starts, lengths, count);
  gp->runResult = 0;
  gp->bufferOverride = 0;
  return 0;
}
