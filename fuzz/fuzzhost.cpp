// Linked into every fuzz target: the run uses a host directory of its own,
// removed when the process ends, so no input touches the user's host.  A
// target that sets ORVA_HOST_DIR itself overrides it.
#include <stdlib.h>
#include <filesystem>
#include <string>

namespace {

struct OwnHost {
  std::string dir;
  OwnHost() {
    char tmpl[] = "/tmp/fuzz-host-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    setenv("ORVA_HOST_DIR", dir.c_str(), 1);
  }
  ~OwnHost() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};
OwnHost gOwnHost;

}  // namespace
