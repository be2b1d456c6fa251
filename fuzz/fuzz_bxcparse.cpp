// Command lines reach the parser from the console, macro files, file lists
// and the server's schedules: any bytes give a command or a message, never
// a read or write outside the record, and never an exit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "bxcparse.h"
#include "bxmem.h"
#include "clcutil.h"
#include "mempool.h"
#include "nlcat.h"
#include "optblock.h"
#include "orva/host.h"
#include "orvawin.h"
#include "psthread.h"
#include "trace.h"

namespace {

void quiet(const char*) {}
void noExit(int) { abort(); }

bool setUp() {
  psThreadInit(1);
  if (bxmemInit() != 0) abort();
  mpInit();
  traceInit();
  if (!nlGlobalInit(quiet, quiet, quiet, quiet, quiet, quiet, quiet, quiet, quiet)) abort();
  optionObject* obj = new_OptionObject(ctCLBackup, nullptr);
  if (!obj) abort();
  optSetProcessOptionObject(obj);
  bxcSetExitFunction(noExit);
  return true;
}

void writeFile(const char* name, const std::string& text) {
  FILE* f = _fsopen(name, "wb", _SH_DENYNO);
  if (!f) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setUp();
  (void)ready;
  if (size < 1) return 0;
  const int form = data[0] % 3;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The same bytes are also a file list the line may name.
  writeFile("C:\\fl.txt", text);
  std::memset(&bxcCommand, 0, sizeof bxcCommand);
  bxcCommand.input = stdin;
  bxcCommand.verboseOutput = 0;
  // Quiet: macro lines are not echoed.
  if (optionBlock* b = optGetCurrentOptionBlock()) b->msgMode = 0;
  if (form == 0) {
    // An argument vector: the bytes split at NUL.
    std::vector<std::string> args{"bxc"};
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i)
      if (i == text.size() || text[i] == '\0') {
        args.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    bxcParseCommand((int)args.size(), argv.data());
  } else if (form == 1) {
    // A scheduled command's text.
    nlGetGlobal()->schedMode = 1;
    std::string line = text.substr(0, text.find('\0'));
    char* argv[] = {line.data(), nullptr};
    bxcParseCommand(0, argv);
    nlGetGlobal()->schedMode = 0;
  } else {
    // A macro file, every line of it.
    writeFile("C:\\m.mac", text);
    if (bxcOpenMacro(&bxcCommand, "C:\\m.mac") == 0) {
      for (int guard = 0; bxcCommand.macroDepth > 0 && guard < 100000; ++guard) {
        bxcParseCommand(0, nullptr);
        bxcDropOperands(&bxcCommand);
      }
    }
  }
  if (bxcCommand.operandCount < 0 || bxcCommand.operandCount > bxcCommand.operandCapacity) abort();
  if (bxcCommand.loopMode) abort();
  bxcDropOperands(&bxcCommand);
  clcFreeList(&bxcCommand.operands, 0, 0);
  bxcCloseMacros(&bxcCommand, 0);
  std::memset(traceFlags, 0, sizeof traceFlags);
  return 0;
}
