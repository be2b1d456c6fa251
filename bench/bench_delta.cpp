// The block delta on the big set (1 GiB and a copy with 1% of its 4 KiB
// blocks rewritten): ccBlockCopy (the base's block checksums) and
// dcBlock2Delta against rdiff signature and rdiff delta.  Prints both
// times, the ratio (ours / rdiff), the delta sizes, and checks ours against
// the count the format gives: a literal run for each 64 KiB block that
// differs, one copy record for each other.
#include <sys/stat.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include "benchdata.h"
#include "bxmem.h"
#include "dcobj.h"
#include "fileprim.h"
#include "mempool.h"
#include "orva/host.h"
#include "psthread.h"

namespace {

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Bytes of a block's literals: 127-byte records and the rest.
long long literalBytes(long long n) { return n + n / 127 + (n % 127 ? 1 : 0); }

}  // namespace

int main() {
  bxmemInit();
  mpInit();
  psThreadInit(1);
  const std::string base = benchdata::ensure("big", "big.bin", "big.bin");
  const std::string changed = base.empty() ? "" : base + ".changed";
  if (base.empty() || !benchdata::exists(changed)) return 1;
  if (run("command -v rdiff > /dev/null") != 0) {
    std::fprintf(stderr, "rdiff is not installed: scripts/deps.sh\n");
    return 1;
  }
  std::string host = std::filesystem::temp_directory_path().string() + "/bench-delta-XXXXXX";
  if (!mkdtemp(host.data())) return 1;
  setenv("ORVA_HOST_DIR", host.c_str(), 1);
  hostReset();
  const std::string dir = benchdata::dataDir();
  if (!hostMapDrive('D', dir.c_str())) return 1;
  mkdir((host + "/drive_c").c_str(), 0700);
  mkdir((host + "/drive_c/cache").c_str(), 0700);
  dcObject* dc = dcCreateObject("C:\\cache", 1u << 30, 16, 1048576);
  const uint64_t size = (uint64_t)benchdata::fileSize(base);
  const uint64_t vsize = (uint64_t)benchdata::fileSize(changed);

  uint64_t sumBytes = 0;
  int rc = 0;
  const double oursSig = benchdata::median3([&] {
    psFileRemove("C:\\cache\\00000001.base", nullptr);
    rc |= dc->ccBlockCopy(dc, 1, size, "D:\\big.bin", &sumBytes);
  });
  const double oursDelta = benchdata::median3([&] {
    psFileRemove("C:\\cache\\.d00000001", nullptr);
    rc |= dc->dcBlock2Delta(dc, "C:\\cache\\00000001.base", "D:\\big.bin.changed", "C:\\cache\\.d00000001", vsize);
  });
  if (rc != 0) {
    std::fprintf(stderr, "block delta failed\n");
    return 1;
  }
  const long long ourDelta = benchdata::fileSize(host + "/drive_c/cache/.d00000001");
  const std::string sig = dir + "/big.sig", rdelta = dir + "/big.rdelta";
  const double theirSig = benchdata::median3([&] { run("rdiff -f signature '" + base + "' '" + sig + "'"); });
  const double theirDelta =
      benchdata::median3([&] { run("rdiff -f delta '" + sig + "' '" + changed + "' '" + rdelta + "'"); });
  const long long theirSize = benchdata::fileSize(rdelta);

  // The format's count: 64 KiB blocks compared by position.
  const uint32_t bs = dc->ccBlockSize(dc, size);
  FILE* a = std::fopen(base.c_str(), "rb");
  FILE* b = std::fopen(changed.c_str(), "rb");
  std::vector<unsigned char> x(bs), y(bs);
  long long changedBlocks = 0, sameBlocks = 0, want = 2 + 1;
  for (;;) {
    size_t na = std::fread(x.data(), 1, bs, a), nb = std::fread(y.data(), 1, bs, b);
    if (nb == 0) break;
    if (na == nb && std::equal(x.begin(), x.begin() + (long)na, y.begin())) {
      ++sameBlocks;
      want += 8;  // a length above 8,191 takes the 8-byte form
    } else {
      ++changedBlocks;
      want += literalBytes((long long)nb);
    }
  }
  std::fclose(a);
  std::fclose(b);
  dcDestroyObject(dc);
  std::filesystem::remove_all(host);

  const double ours = oursSig + oursDelta, theirs = theirSig + theirDelta;
  std::printf("Block delta of %.0f MiB, 1%% of its 4 KiB blocks rewritten; block size %u\n",
              (double)size / (1 << 20), bs);
  std::printf("  checksums: ours %.3f s   rdiff signature %.3f s\n", oursSig, theirSig);
  std::printf("  delta:     ours %.3f s   rdiff delta     %.3f s\n", oursDelta, theirDelta);
  std::printf("  total:     ours %.3f s   rdiff           %.3f s   ratio %.2f\n", ours, theirs, ours / theirs);
  std::printf("  sizes:     ours %lld (format: %lld; %lld blocks changed, %lld the same)   rdiff %lld\n", ourDelta,
              want, changedBlocks, sameBlocks, theirSize);
  if (ourDelta != want) {
    std::fprintf(stderr, "the delta is %lld bytes, the format says %lld\n", ourDelta, want);
    return 1;
  }
  return 0;
}
