// Benchmark of the test server (not a test): sign-on round trips per second
// over loopback with authentication on, and the server's resident memory per
// idle session.  Bounded in count and time; loopback only.
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "bxmem.h"
#include "bxmservfixture.h"
#include "rawclient.h"

namespace {

using orva::test::RawConnection;
using rawc::Bytes;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One full sign-on: Identify, SignOn and SignOnEnhanced, the handshake,
// AuthResult, SignOff.  True when the server accepted it.
bool signOn(RawConnection& c, int port, const std::string& node, const std::string& password) {
  if (!c.connect(port) || !c.send(rawc::bare(29)) || c.recv().size() < 45) return false;
  if (!c.send(cat({rawc::signOn(node), rawc::signOnEnhanced()}))) return false;
  if (c.recv().size() != 29) return false;
  Bytes r = c.recv();
  if (r.size() < 18 || r[8] != 0 || r[15] != 1) return false;
  rawc::Handshake h;
  rawc::keyOf(password, CP_ASCII, h.key);
  unsigned char block[16], proof[8];
  h.firstBlock(block);
  if (!c.send(rawc::VerbBuilder(22, 8).bytes(4, block, 16).done())) return false;
  Bytes a = c.recv();
  if (a.size() != 24 || !h.openAnswer(a.data() + 8)) return false;
  h.proof(proof);
  if (!c.send(rawc::VerbBuilder(22, 8).bytes(4, proof, 8).done())) return false;
  Bytes res = c.recv();
  return res.size() == 12 && res[11] == 1;
}

bool signOnOnce(int port, const std::string& node, const std::string& password) {
  RawConnection c;
  return signOn(c, port, node, password) && c.send(rawc::bare(20));
}

long rssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main() {
  bxmemInit();
  desInstallSeam();
  orva::test::BxmServ server;
  if (server.set("capabilities", "0,1,5,6") != 0 || server.registerNode("BENCH1", "benchpw") != 0) {
    fprintf(stderr, "bench_bxmserv: cannot prepare the store\n");
    return 1;
  }
  std::string err;
  if (server.start(&err) != 0) {
    fprintf(stderr, "bench_bxmserv: %s\n", err.c_str());
    return 1;
  }
  const int port = server.port();
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };

  // Sequential sign-ons: at most 3000 or 5 seconds.
  int done = 0, failed = 0;
  auto t0 = Clock::now();
  while (done < 3000 && seconds(t0, Clock::now()) < 5.0) (signOnOnce(port, "BENCH1", "benchpw") ? done : failed)++;
  double seq = done / seconds(t0, Clock::now());
  printf("sign-on round trips, 1 client:  %8.0f /s (%d done, %d failed)\n", seq, done, failed);

  // Eight clients at once: at most 5 seconds.
  std::atomic<int> ok{0}, bad{0};
  std::atomic<bool> stop{false};
  t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      while (!stop.load() && ok.load() < 20000) (signOnOnce(port, "BENCH1", "benchpw") ? ok : bad)++;
    });
  std::this_thread::sleep_for(std::chrono::seconds(5));
  stop = true;
  for (std::thread& t : threads) t.join();
  double par = ok.load() / seconds(t0, Clock::now());
  printf("sign-on round trips, 8 clients: %8.0f /s (%d done, %d failed)\n", par, ok.load(), bad.load());

  // Idle sessions: 100 signed-on connections that send nothing more.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long before = rssKb(server.pid());
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_unique<RawConnection>();
    if (!signOn(*c, port, "BENCH1", "benchpw")) break;
    idle.push_back(std::move(c));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = rssKb(server.pid());
  printf("idle sessions: %zu, server RSS %ld kB -> %ld kB, %.1f kB per idle session\n", idle.size(), before, after,
         idle.empty() ? 0.0 : (double)(after - before) / (double)idle.size());
  idle.clear();
  return server.stop() == 0 ? 0 : 1;
}
