// A damaged repository file must give its catalogue error, never a read
// outside a record or a buffer.
#include <stdlib.h>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include "bxmem.h"
#include "nlcat.h"
#include "orva/host.h"

namespace {
void quietOut(const char*) {}

// A host of its own under the temporary folder, removed when the fuzzer
// ends; the repository is a file on its C: drive.
std::string gHost;
std::string gRepos;  // Linux path of "C:\repos.bin"

bool setUp() {
  bxmemInit();
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/fuzz-repos-XXXXXX";
  if (!mkdtemp(tmpl.data())) return false;
  gHost = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(gHost, ec);
  });
  setenv("ORVA_HOST_DIR", gHost.c_str(), 1);
  hostReset();
  gRepos = hostLinuxPath("C:\\repos.bin");
  return !gRepos.empty();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setUp();
  if (!ready) return 0;
  FILE* f = fopen(gRepos.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  nlGlobalInit(quietOut, quietOut, quietOut, quietOut, quietOut, quietOut, quietOut, quietOut, quietOut);
  if (NLInit("C:\\repos.bin", 10, nullptr) == 0) {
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
