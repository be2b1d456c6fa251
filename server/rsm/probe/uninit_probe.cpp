// Calls every checked export of medikor in a process that never initialised
// it, and writes one line per export to the file named by argv[1]: the
// name, the result and the 40 status bytes in hex.
#include <cstdio>
#include <cstring>
#include "medikor.h"

namespace {
FILE* out;
rsmStatus st;

void report(const char* name, int rc) {
  fprintf(out, "%s %d ", name, rc);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&st);
  for (size_t i = 0; i < sizeof st; ++i) fprintf(out, "%02x", b[i]);
  fprintf(out, "\n");
  memset(&st, 0xAB, sizeof st);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !(out = fopen(argv[1], "w"))) return 2;
  memset(&st, 0xAB, sizeof st);
  rsmMediaRecord rec{};
  NTMS_GUID id{};
  HANDLE h = nullptr;
  char bc[64], seq[32];
  uint32_t n = 0;
  report("rsmLibInitialize", rsmLibInitialize(&h, &id, "Lib1", &st));
  report("rsmBuildMediaPool", rsmBuildMediaPool(h, "Lib1", "LTO", &st));
  report("rsmDestroyMediaPool", rsmDestroyMediaPool(h, "Lib1", &st));
  report("rsmAllocateFromScratch", rsmAllocateFromScratch(&rec, 0, &st));
  report("rsmGetSpecificVolser", rsmGetSpecificVolser(&rec, 0, &st));
  report("rsmDelete", rsmDelete("V1", h, &id, &st));
  report("rsmDeleteById", rsmDeleteById(&id, h, &st));
  report("rsmMountMedia", rsmMountMedia(&rec, 0, 0, &st));
  report("rsmDismount", rsmDismount(h, &id, &st));
  report("rsmDismountAllDrives", rsmDismountAllDrives(&st));
  report("rsmEjectMedia", rsmEjectMedia("V1", h, &id, &st));
  report("rsmGetPData", rsmGetPData(h, &id, bc, &n, seq, &st));
  report("rsmQueryMedia", rsmQueryMedia("V1", h, &id, &n, &st));
  report("rsmUpdateRsmDB", rsmUpdateRsmDB(h, &id, &id, "V1", 0, nullptr, &st));
  fclose(out);
  return 0;
}
