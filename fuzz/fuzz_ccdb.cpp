// The subfile cache database is read back at every backup: a damaged or
// planted one must give its code, never a record outside the table, a path
// read past the file or a stack walked for ever; and it is left as it was.
#include <stdlib.h>
#include <sys/stat.h>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include "bxmem.h"
#include "dcobj.h"
#include "mempool.h"
#include "orva/host.h"
#include "psthread.h"

namespace {

std::string gHost;
std::string gDb;  // Linux path of "C:\cache\.client_cache_db"

bool setUp() {
  bxmemInit();
  mpInit();
  psThreadInit(1);
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/fuzz-ccdb-XXXXXX";
  if (!mkdtemp(tmpl.data())) return false;
  gHost = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(gHost, ec);
  });
  setenv("ORVA_HOST_DIR", gHost.c_str(), 1);
  hostReset();
  std::string cache = hostLinuxPath("C:\\cache");
  if (cache.empty()) return false;
  std::filesystem::create_directories(cache);
  gDb = cache + "/.client_cache_db";
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setUp();
  if (!ready) return 0;
  FILE* f = fopen(gDb.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  dcObject* dc = dcCreateObject("C:\\cache", 1 << 20, 16, 1048576);
  if (!dc) abort();
  unsigned char header[CC_DB_HEADER_SIZE];
  if (dc->ccDbLoad(dc, header, sizeof header) == 0) {
    // A loaded table answers lookups and walks its stack within bounds.
    int32_t key;
    dc->ccFindKey(dc, "C:\\some\\file.txt", &key);
    dc->ccLruVerify(dc);
    int32_t top = -1;
    dc->ccGetAttr(dc, CC_ATTR_LRU_TOP, &top);
    int32_t k = top;
    for (int steps = 0; k != -1 && steps < (1 << 20); ++steps) {
      const ccRecord* r = dc->ccGetEntry(dc, k);
      if (!r) break;
      k = r->next;
    }
  }
  dcDestroyObject(dc);
  return 0;
}
