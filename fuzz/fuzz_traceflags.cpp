// TRACEFLAGS and TESTFLAGS texts come from options files and command lines.
#include <cstdint>
#include <string>
#include "bxmem.h"
#include "trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    bxmemInit();
    traceInit();
    return true;
  }();
  (void)ready;
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t cut = text.find('\0');
  std::string flags = text.substr(0, cut);
  traceSetFlags(flags.c_str());
  if (cut != std::string::npos) traceSetTestFlags(text.c_str() + cut + 1);
  traceReset();
  return 0;
}
