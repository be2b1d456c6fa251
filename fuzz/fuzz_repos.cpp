// A damaged repository file must give its catalogue error, never a read
// outside a record or a buffer.
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <string>
#include "bxmem.h"
#include "nlcat.h"

namespace {
void quietOut(const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path = [] {
    bxmemInit();
    char tmpl[] = "/tmp/orva-repos-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    return std::string(tmpl);
  }();
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  nlGlobalInit(quietOut, quietOut, quietOut, quietOut, quietOut, quietOut, quietOut, quietOut, quietOut);
  if (NLInit(path.c_str(), 10, nullptr) == 0) {
    char buf[3600];
    for (unsigned n : {1u, 2u, 33u, 100u, 1823u, 12345u, 65535u}) {
      // Formatting runs the repository's own conversions on the caller's
      // arguments, so only the structure is read here.
      nlGetMsgText(buf, n);
      nlGetMsgResponse(n, buf);
    }
    nlCloseRepository();
  }
  nlGlobalTerm();
  return 0;
}
