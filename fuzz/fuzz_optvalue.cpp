// Option values come from options files, command lines and the server's
// option set.  The first two bytes pick the option (an index into the name
// table), the third the valid mode, apply flag and client type; the rest
// is the value text.
#include <cstdint>
#include <cstring>
#include <string>
#include "bxmem.h"
#include "optblock.h"
#include "optnames.h"
#include "optvalues.h"

namespace {
int acceptInclExcl(optionObject*, const char** cur, char*, size_t, int, uint32_t, uint32_t, int, uint8_t) {
  *cur += std::strlen(*cur);
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    bxmemInit();
    optGetValueSeams()->inclExcl = acceptInclExcl;
    return true;
  }();
  (void)ready;
  if (size < 3) return 0;
  unsigned row = (unsigned)(data[0] | data[1] << 8) % (OPT_NAME_TABLE_ROWS - 1);
  const optNameEntry& e = optNameEntries[row];
  // The trace options reopen the trace; their parser has a target of its own.
  if (e.optId == OPT_TRACEFILE || e.optId == OPT_TRACEFLAGS || e.optId == OPT_TFLAGS ||
      e.optId == OPT_TESTFLAGS)
    return 0;
  static const uint32_t modes[] = {VALID_COMBINED, VALID_SYSTEM, VALID_USER, VALID_INCLEXCL,
                                   VALID_DFSINCLEXCL, VALID_ANY, VALID_COMBINED, VALID_ANY};
  uint8_t ctl = data[2];
  std::string value(reinterpret_cast<const char*>(data + 3), size - 3);
  value = value.substr(0, value.find('\0'));

  optionObject* obj = new_OptionObject((ctl >> 4) % ctCOUNT, nullptr);
  if (!obj) return 0;
  obj->priv->validMode = modes[ctl & 7];
  if (ctl & 8) obj->priv->environment = ENV_ANY;  // reach every handler
  char name[1024];
  std::strcpy(name, e.name);
  int rc = optProcessOption(obj, value.c_str(), name, 1, (ctl >> 7) & 1, OPT_SRC_FILE);
  switch (rc) {
    case 0: case 102: case 109: case 292: case 400: case 402: case 407: case 408:
      break;
    default:
      __builtin_trap();  // an unnumbered result
  }
  // The line reader and the command-line reader take the same text.
  std::string line = std::string(e.name) + " " + value;
  optProcessLine(obj, line.c_str(), 1, OPT_SRC_SERVER);
  std::strcpy(name, e.name);
  optProcessCmdLineOption(obj, value.c_str(), name, 0, 1, OPT_SRC_APPL);
  delete_OptionObject(obj);
  return 0;
}
