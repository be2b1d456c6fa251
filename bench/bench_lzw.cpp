// LZW over the two text-like 64 MiB files of the mixed set, compressed
// into 32,764-byte output pieces as the sender's data verbs take them,
// against compress -b 12 on the same bytes; expansion against compress -d.
// Prints both times, the ratios (ours / compress) and the sizes, also those
// of compress at 16 bits.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "benchdata.h"
#include "bxmem.h"
#include "lzw.h"

namespace {

using Bytes = std::vector<unsigned char>;
// Used on both sides: the room given to the compressor for each output piece, and the amount of
// compressed input the expander is fed at a time.
constexpr uint32_t kPiece = 32764;

// Drives the compressor by its status. MORE_INPUT moves on to the next read; any other status
// means buf holds output to append, and the same input is then offered again, so the object itself
// must keep its place within it.
Bytes compressAll(const Bytes& in) {
  Bytes out;
  // Only a first guess to save regrowth inside the timed run; a result larger than half the input
  // still fits, as insert grows the vector.
  out.reserve(in.size() / 2);
  cmLzwObject* c = new_cmLzwCompressor();
  c->init(c, 12);
  std::vector<unsigned char> buf(kPiece);
  size_t at = 0;
  const size_t readSize = 65536;  // the file is fed as it is read
  size_t n = std::min(readSize, in.size());
  for (;;) {
    uint32_t written = 0;
    int status = 0;
    // A null pointer with length 0 tells the compressor that the input has ended. The loop goes on
    // after that until CM_STATUS_END, so output still held back is collected.
    int rc = c->process(c, n ? in.data() + at : nullptr, (uint32_t)n, buf.data(), kPiece, &written, &status);
    if (rc != 0 && rc != 121) {
      std::fprintf(stderr, "compress failed: %d\n", rc);
      std::exit(1);
    }
    if (status == CM_STATUS_MORE_INPUT) {
      at += n;
      // For 64 MiB this gives 1,024 full reads; then at equals in.size() and n becomes 0.
      n = std::min(readSize, in.size() - at);
      continue;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + written);
    if (status == CM_STATUS_END) break;
  }
  delete_cmLzwObject(c);
  return out;
}

// Counts the expanded bytes without keeping them: each call overwrites buf. The caller compares
// the total with the original size.
size_t expandAll(const Bytes& in) {
  cmLzwObject* e = new_cmLzwExpander();
  e->init(e, 12);
  std::vector<unsigned char> buf(1 << 20);
  size_t total = 0, at = 0;
  const size_t piece = kPiece;
  size_t n = std::min(piece, in.size());
  for (;;) {
    uint32_t written = 0;
    int status = 0;
    int rc = e->process(e, n ? in.data() + at : nullptr, (uint32_t)n, buf.data(), (uint32_t)buf.size(), &written,
                        &status);
    // Here 121 is the normal end of the loop, whereas compressAll carries on after it and stops on
    // the status.
    if (rc == 121) break;
    if (rc != 0) {
      std::fprintf(stderr, "expand failed: %d\n", rc);
      std::exit(1);
    }
    if (status == CM_STATUS_MORE_INPUT) {
      at += n;
      // A 100,000-byte stream goes in as three pieces of 32,764, one of 1,708, then the empty
      // call.
      n = std::min(piece, in.size() - at);
      continue;
    }
    total += written;
  }
  delete_cmLzwObject(e);
  return total;
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main() {
  bxmemInit();
  std::vector<std::string> files;
  for (const char* f : {"mixed/large/l0.bin", "mixed/large/l2.bin"}) {
    std::string p = benchdata::ensure("mixed", "mixed", f);
    if (p.empty()) return 1;
    files.push_back(p);
  }
  if (run("command -v compress > /dev/null") != 0) {
    std::fprintf(stderr, "compress (Debian ncompress) is not installed: scripts/deps.sh\n");
    return 1;
  }
  double ours = 0, theirs = 0, oursX = 0, theirsX = 0;
  long long inBytes = 0, ourSize = 0, size12 = 0, size16 = 0;
  const std::string tmp = benchdata::dataDir();
  for (const std::string& f : files) {
    Bytes data = benchdata::readAll(f);
    inBytes += (long long)data.size();
    Bytes z;
    // z is declared outside the lambda because the expansion below needs the compressed data.
    ours += benchdata::median3([&] { z = compressAll(data); });
    ourSize += (long long)z.size();
    // This time includes starting the shell and the file I/O, while ours runs from memory to
    // memory. c12.Z must stay in place for the compress -d run below.
    theirs += benchdata::median3([&] { run("compress -b 12 -c '" + f + "' > '" + tmp + "/c12.Z'"); });
    size12 += benchdata::fileSize(tmp + "/c12.Z");
    // Run once and untimed, since only its size is reported.
    run("compress -b 16 -c '" + f + "' > '" + tmp + "/c16.Z'");
    size16 += benchdata::fileSize(tmp + "/c16.Z");
    size_t back = 0;
    oursX += benchdata::median3([&] { back = expandAll(z); });
    if (back != data.size()) {
      std::fprintf(stderr, "expanded %zu bytes of %zu\n", back, data.size());
      return 1;
    }
    theirsX += benchdata::median3([&] { run("compress -d -c '" + tmp + "/c12.Z' > /dev/null"); });
  }
  // The times are sums over both files, so the rates and ratios cover the whole set; a ratio below
  // 1 means ours took less time.
  const double mb = (double)inBytes / (1 << 20);
  std::printf("LZW over %.0f MiB of text (2 files), output pieces of %u bytes\n", mb, kPiece);
  std::printf("  compress:  ours %.3f s (%.1f MiB/s)   compress -b 12 %.3f s   ratio %.2f\n", ours, mb / ours, theirs,
              ours / theirs);
  std::printf("  expand:    ours %.3f s (%.1f MiB/s)   compress -d    %.3f s   ratio %.2f\n", oursX, mb / oursX,
              theirsX, oursX / theirsX);
  std::printf("  sizes:     ours %lld (%.1f%%)   compress -b 12 %lld (%.1f%%)   compress -b 16 %lld (%.1f%%)\n", ourSize,
              100.0 * (double)ourSize / (double)inBytes, size12, 100.0 * (double)size12 / (double)inBytes, size16,
              100.0 * (double)size16 / (double)inBytes);
  return 0;
}
