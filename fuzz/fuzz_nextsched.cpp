// Next-schedule files and schedule logs are files anyone with access to
// the client's folder can write.  The first byte picks the reader: the
// next-schedule reader (from the bytes and from a file) or the schedule
// log's pruning; the rest is the file.  Every read must end with its
// answer, the log pruned or left as it was.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include "bxmem.h"
#include "mempool.h"
#include "optblock.h"
#include "orva/host.h"
#include "orvawin.h"
#include "schedobj.h"

namespace {

std::string gDrive;  // C:'s Linux folder

bool setUp() {
  bxmemInit();
  mpInit();
  hostReset();
  gDrive = hostLinuxPath("C:\\");
  return !gDrive.empty();
}

bool writeFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setUp();
  if (!ready || size == 0) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  const int direct = schedNextFileSaysExecute(reinterpret_cast<const char*>(data), size);
  if (direct != 0 && direct != 1) __builtin_trap();
  if ((mode & 1) == 0) {
    if (!writeFile(gDrive + "/next.txt", data, size)) return 0;
    schedObject* o = schedCreate(nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!o) return 0;
    o->schedSetNextFile(o, "C:\\next.txt");
    // The file's reader sees what the text reader sees of its first bytes.
    if (o->priv->executeFlag != schedNextFileSaysExecute(reinterpret_cast<const char*>(data),
                                                         size < SCHED_NEXT_WORD_MAX ? size : SCHED_NEXT_WORD_MAX))
      __builtin_trap();
    schedDestroy(o);
  } else {
    if (!writeFile(gDrive + "/sched.log", data, size)) return 0;
    static optionBlock ob;
    std::memset(&ob, 0, sizeof ob);
    std::strcpy(ob.schedLogName, "C:\\sched.log");
    ob.schedLogRetDays = (uint16_t)(mode >> 1);
    ob.schedLogDisposition = (mode & 2) ? 'S' : 'D';
    const int rc = schedPruneLog(&ob);
    if (rc != 0 && rc != -1) __builtin_trap();
  }
  return 0;
}
