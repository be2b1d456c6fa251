// The RESTORE REGISTRY operands come from the command line: any bytes give
// one of the parser's answers, texts that stay in their fields, and on
// success a mask of the known keys.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "ntreg.h"
#include "sysstate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts;
  std::string cur;
  for (size_t i = 0; i < size && parts.size() < 8; ++i) {
    if (data[i] == 0) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += (char)data[i];
    }
  }
  if (parts.size() < 8 && !cur.empty()) parts.push_back(cur);
  std::vector<char*> ops;
  for (auto& p : parts) ops.push_back(p.data());
  psRestoreRequest r{};
  int rc = parseRegistryRestoreArgs(ops.data(), (int)ops.size(), &r);
  if (rc != 0 && rc != 4300 && rc != 4304 && rc != 4306) abort();
  if (memchr(r.regFirst, 0, sizeof r.regFirst) == nullptr || memchr(r.regSubkey, 0, sizeof r.regSubkey) == nullptr)
    abort();
  static const uint32_t known[] = {0xfc00000, 0x8000000, 0x4000000, 0x2000000, 0x1000000, 0x800000, 0x400000,
                                   510, 256, 192, 128, 64, 32, 16, 8, 4, 2};
  if (rc == 0) {
    bool ok = false;
    for (uint32_t k : known) ok |= r.regKeyMask == k;
    if (!ok) abort();
  }
  return 0;
}
