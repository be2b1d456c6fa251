// Benchmark of the test server's store (not a test): a loopback client
// backs up 2,000 objects of 4 KiB and one of 64 MiB, read from files, in
// transactions of 256 objects, as objects per second and MB/s.  The anchor,
// measured in the same run and in alternating rounds: `tar cf` of the same
// files to a file.  The ratios are the server's rate over tar's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>
#include "bxmem.h"
#include "bxmservfixture.h"
#include "rawclient.h"

extern char** environ;

namespace {

using orva::test::RawConnection;
using rawc::Bytes;
using Clock = std::chrono::steady_clock;

constexpr int kSmall = 2000;
constexpr size_t kSmallSize = 4096;
constexpr size_t kBigSize = 64u << 20;
constexpr int kPerTxn = 256;
constexpr int kRounds = 3;
constexpr size_t kSendAt = 64u << 10;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU seconds the server's threads have used (run time from each task's
// schedstat, nanoseconds).
double serverCpu(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += (double)ns / 1e9;
  }
  return total;
}

int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using rawc::cat;

// The client side: verbs are put together in one buffer that goes out
// whenever it passes a verb buffer's worth (64 KiB), as a client sends
// while it reads its files; an object's bytes are read from its file
// straight into the data verbs.
struct Client {
  RawConnection c;
  uint32_t fs = 0, cls = 0, cg = 0;
  Bytes out;
  bool signOn(int port) {
    if (!c.connect(port) || !c.send(rawc::bare(29)) || rawc::code(c.recv()) != 30) return false;
    if (!c.send(cat({rawc::signOn("BENCH1"), rawc::signOnEnhanced()}))) return false;
    if (rawc::code(c.recv()) != 31 || rawc::code(c.recv()) != 28) return false;
    uint32_t a = rawc::code(c.recv());
    return a == 17 || a == 59;
  }
  void add(const Bytes& v) { out.insert(out.end(), v.begin(), v.end()); }
  bool flush() {
    bool ok = out.empty() || c.send(out, 60000);
    out.clear();
    return ok;
  }
  bool commit(const Bytes& txn) { return c.send(txn) && c.recv(60000) == rawc::endTxn(1, 0); }
  bool endTxn() {
    add(rawc::endTxn(1));
    return flush() && c.recv(60000) == rawc::endTxn(1, 0);
  }
  // One object from its file: the insert, then its bytes behind the
  // 10-byte data header (the round in the header's check value, so that
  // every round stores new data), in Data or ExtendedData verbs.
  bool object(const std::string& path, const std::string& ll, uint32_t round) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return false;
    const size_t size = (size_t)st.st_size;
    add(rawc::backIns(fs, 1, "\\bench", ll, cls, cg, std::string("\x06\x06\x14\x00", 4), (uint32_t)(size + 10)));
    size_t done = 0;
    bool first = true;
    while (first || done < size) {
      const size_t room = 1048564 - (first ? 10 : 0);
      const size_t n = std::min(room, size - done);
      const bool ext = n + (first ? 10 : 0) > 32764;
      const size_t hdr = ext ? 12 : 4;
      const size_t at = out.size();
      out.resize(at + hdr + (first ? 10 : 0) + n);
      unsigned char* v = out.data() + at;
      size_t len = hdr + (first ? 10 : 0) + n;
      if (ext) {
        const unsigned char h[8] = {0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x01, 0x00};
        std::memcpy(v, h, 8);
        for (int i = 0; i < 4; ++i) v[8 + i] = (unsigned char)(len >> (24 - 8 * i));
      } else {
        v[0] = (unsigned char)(len >> 8), v[1] = (unsigned char)len, v[2] = 7, v[3] = 0xA5;
      }
      unsigned char* p = v + hdr;
      if (first) {
        const unsigned char dh[6] = {0x80, 0x00, 0x00, 0x00, 0x00, 0x00};
        std::memcpy(p, dh, 6);
        for (int i = 0; i < 4; ++i) p[6 + i] = (unsigned char)(round >> (8 * i));
        p += 10;
      }
      if (n && pread(fd, p, n, (off_t)done) != (ssize_t)n) return close(fd), false;
      done += n;
      first = false;
      if (out.size() >= kSendAt && !flush()) return close(fd), false;
    }
    close(fd);
    return true;
  }
};

}  // namespace

int main() {
  bxmemInit();
  desInstallSeam();
  char tmpl[] = "/tmp/bench-bxmserv-store-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string root = tmpl, tree = root + "/tree";
  std::filesystem::create_directories(tree + "/small");
  // The files, different from one another.
  std::string buf(kSmallSize, 0);
  uint64_t x = 88172645463325252ull;
  auto fill = [&](std::string& b) {
    for (size_t i = 0; i < b.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&b[i], &x, std::min<size_t>(8, b.size() - i));
    }
  };
  for (int i = 0; i < kSmall; ++i) {
    fill(buf);
    std::ofstream(tree + "/small/f" + std::to_string(i), std::ios::binary).write(buf.data(), (long)buf.size());
  }
  {
    std::string big(kBigSize, 0);
    fill(big);
    std::ofstream(tree + "/big", std::ios::binary).write(big.data(), (long)big.size());
  }

  orva::test::BxmServ server;
  std::string out, err;
  // The server's own default for small objects (the test fixture keeps them as files).
  if (server.set("authentication", "off") != 0 || server.set("datarows", "on") != 0 ||
      server.registerNode("BENCH1", "benchpw") != 0 ||
      server.admin({"policy", "copygroup", "define", "STANDARD", "STANDARD", "STANDARD", "backup", "--verexists",
                    "nolimit"}) != 0 ||
      server.admin({"policy", "activate", "STANDARD", "STANDARD"}) != 0 ||
      server.admin({"policy", "show"}, "", &out) != 0 || server.start(&err) != 0) {
    fprintf(stderr, "bench_bxmserv_store: cannot prepare the server: %s\n", err.c_str());
    return 1;
  }
  Client cl;
  std::smatch m;
  if (!cl.signOn(server.port()) || !std::regex_search(out, m, std::regex("class STANDARD id ([0-9]+)"))) {
    fprintf(stderr, "bench_bxmserv_store: no sign-on\n%s", server.log().c_str());
    return 1;
  }
  cl.cls = (uint32_t)std::stoul(m[1]);
  std::regex_search(out, m, std::regex("backup STANDARD id ([0-9]+)"));
  cl.cg = (uint32_t)std::stoul(m[1]);
  if (!cl.commit(cat({rawc::bare(18), rawc::fsAdd("\\\\bench\\c$"), rawc::endTxn(1)})) ||
      !cl.c.send(cat({rawc::bare(18), rawc::fsQry("BENCH1", "\\\\bench\\c$")}))) {
    fprintf(stderr, "bench_bxmserv_store: no file space\n");
    return 1;
  }
  Bytes fsa = cl.c.recv();
  cl.c.recv();
  cl.fs = rawc::get32(fsa, 8);

  double tarSmall = 0, tarBig = 0, srvSmall = 0, srvBig = 0, cpuSmall = 0, cpuBig = 0;
  for (int round = 0; round < kRounds; ++round) {
    // tar: the small files, then the big one, each to a file.
    auto t0 = Clock::now();
    if (run({"tar", "cf", root + "/small.tar", "-C", tree, "small"}) != 0) return fprintf(stderr, "tar failed\n"), 1;
    tarSmall += since(t0);
    t0 = Clock::now();
    if (run({"tar", "cf", root + "/big.tar", "-C", tree, "big"}) != 0) return fprintf(stderr, "tar failed\n"), 1;
    tarBig += since(t0);
    std::filesystem::remove(root + "/small.tar");
    std::filesystem::remove(root + "/big.tar");

    // The server: the same files read and sent in transactions.
    t0 = Clock::now();
    double c0 = serverCpu(server.pid());
    cl.add(rawc::bare(18));
    int inTxn = 0;
    for (int i = 0; i < kSmall; ++i) {
      if (!cl.object(tree + "/small/f" + std::to_string(i), "\\f" + std::to_string(i), (uint32_t)round)) return 1;
      if (++inTxn == kPerTxn || i + 1 == kSmall) {
        if (!cl.endTxn()) {
          fprintf(stderr, "bench_bxmserv_store: a transaction failed\n%s", server.log().c_str());
          return 1;
        }
        if (i + 1 < kSmall) cl.add(rawc::bare(18));
        inTxn = 0;
      }
    }
    srvSmall += since(t0);
    cpuSmall += serverCpu(server.pid()) - c0;
    t0 = Clock::now();
    c0 = serverCpu(server.pid());
    cl.add(rawc::bare(18));
    if (!cl.object(tree + "/big", "\\big", (uint32_t)round) || !cl.endTxn()) {
      fprintf(stderr, "bench_bxmserv_store: the big object failed\n%s", server.log().c_str());
      return 1;
    }
    srvBig += since(t0);
    cpuBig += serverCpu(server.pid()) - c0;
  }
  const double mb = (double)kBigSize / 1e6 * kRounds;
  const double objs = (double)kSmall * kRounds;
  printf("anchor: tar cf of the same files to a file, in the same rounds (%d rounds)\n", kRounds);
  printf("2,000 objects of 4 KiB: %8.0f objects/s, tar %8.0f files/s: %.2fx tar's rate (goal 0.5x)\n",
         objs / srvSmall, objs / tarSmall, tarSmall / srvSmall);
  printf("1 object of 64 MiB:     %8.1f MB/s,      tar %8.1f MB/s:    %.2fx tar's rate (goal 0.8x)\n",
         mb / srvBig, mb / tarBig, tarBig / srvBig);
  printf("server CPU: %.1f us per 4 KiB object, %.2f ms per MB of the 64 MiB object\n", cpuSmall / objs * 1e6,
         cpuBig / mb * 1e3);
  cl.c.send(rawc::bare(20));
  int rc = server.stop() == 0 ? 0 : 1;
  std::filesystem::remove_all(root);
  return rc;
}
