// Benchmark of the test server (not a test): sign-on round trips per second
// over loopback with authentication on, against an anchor measured in the
// same run: plain loopback TCP exchanges of the very sizes a sign-on sends
// and receives, with a peer that does nothing but answer them.  Then the
// server's resident memory per idle session, and per connection that
// announced a megabyte verb and sent 2,000 bytes of it (against the idle
// session).  Bounded in count and time; loopback only.
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "benchanchor.h"
#include "bxmem.h"
#include "bxmservfixture.h"
#include "rawclient.h"

namespace {

using orva::test::RawConnection;
using rawc::Bytes;

using bench::Exchange;
std::vector<Exchange>* gRecord = nullptr;

bool sendRec(RawConnection& c, const Bytes& b) {
  if (gRecord) gRecord->push_back({b.size(), 0});
  return c.send(b);
}
Bytes recvRec(RawConnection& c) {
  Bytes b = c.recv();
  if (gRecord && !gRecord->empty()) gRecord->back().received += b.size();
  return b;
}

using rawc::cat;

// One full sign-on: Identify, SignOn and SignOnEnhanced, the handshake,
// AuthResult, SignOff.  True when the server accepted it.
bool signOn(RawConnection& c, int port, const std::string& node, const std::string& password) {
  if (!c.connect(port) || !sendRec(c, rawc::bare(29)) || recvRec(c).size() < 45) return false;
  if (!sendRec(c, cat({rawc::signOn(node), rawc::signOnEnhanced()}))) return false;
  if (recvRec(c).size() != 29) return false;
  Bytes r = recvRec(c);
  if (r.size() < 18 || r[8] != 0 || r[15] != 1) return false;
  rawc::Handshake h;
  rawc::keyOf(password, CP_ASCII, h.key);
  unsigned char block[16], proof[8];
  h.firstBlock(block);
  if (!sendRec(c, rawc::VerbBuilder(22, 8).bytes(4, block, 16).done())) return false;
  Bytes a = recvRec(c);
  if (a.size() != 24 || !h.openAnswer(a.data() + 8)) return false;
  h.proof(proof);
  if (!sendRec(c, rawc::VerbBuilder(22, 8).bytes(4, proof, 8).done())) return false;
  Bytes res = recvRec(c);
  return res.size() == 12 && res[11] == 1;
}

bool signOnOnce(int port, const std::string& node, const std::string& password) {
  RawConnection c;
  return signOn(c, port, node, password) && sendRec(c, rawc::bare(20));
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
  if (server.set("capabilities", "0,1,5,6") != 0 || server.set("maxperaddress", "10000") != 0 ||
      server.set("maxsessions", "10000") != 0 || server.registerNode("BENCH1", "benchpw") != 0) {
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

  // The shape of a sign-on, for the anchor.
  std::vector<Exchange> shape;
  gRecord = &shape;
  bool shaped = signOnOnce(port, "BENCH1", "benchpw");
  gRecord = nullptr;
  if (!shaped) {
    fprintf(stderr, "bench_bxmserv: the first sign-on failed\n%s", server.log().c_str());
    return 1;
  }
  size_t sent = 0, received = 0;
  for (const Exchange& e : shape) sent += e.sent, received += e.received;
  bench::AnchorPeer anchor(shape);
  if (!anchor.port()) {
    fprintf(stderr, "bench_bxmserv: no port for the anchor\n");
    return 1;
  }
  printf("anchor: a loopback TCP connection with the sign-on's %zu exchanges (%zu bytes sent, %zu received),\n"
         "        answered by a peer that does nothing else\n",
         shape.size(), sent, received);

  // The two sides alternate, 4 rounds of 0.75 s each, so that a change in
  // the machine's load falls on both; rates are over all rounds.
  struct Tally {
    long done = 0, failed = 0;
    double secs = 0;
    double rate() const { return secs > 0 ? done / secs : 0; }
  };
  auto sequential = [&](const std::function<bool()>& once, Tally* t) {
    auto t0 = Clock::now();
    while (seconds(t0, Clock::now()) < 0.75) once() ? ++t->done : ++t->failed;
    t->secs += seconds(t0, Clock::now());
  };
  auto parallel = [&](const std::function<bool()>& once, Tally* t) {
    std::atomic<long> ok{0}, bad{0};
    std::atomic<bool> stop{false};
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        while (!stop.load()) (once() ? ok : bad)++;
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(750));
    stop = true;
    for (std::thread& th : threads) th.join();
    t->secs += seconds(t0, Clock::now());
    t->done += ok.load();
    t->failed += bad.load();
  };
  auto bxm = [&] { return signOnOnce(port, "BENCH1", "benchpw"); };
  auto plain = [&] { return bench::anchorOnce(anchor.port(), shape); };
  Tally a1, s1, a8, s8;
  for (int round = 0; round < 4; ++round) {
    sequential(plain, &a1);
    sequential(bxm, &s1);
  }
  for (int round = 0; round < 4; ++round) {
    parallel(plain, &a8);
    parallel(bxm, &s8);
  }
  printf("sign-on round trips, 1 client:  %8.0f /s, anchor %8.0f /s: %.2fx the anchor's time\n", s1.rate(),
         a1.rate(), a1.rate() / s1.rate());
  printf("sign-on round trips, 8 clients: %8.0f /s, anchor %8.0f /s: %.2fx the anchor's time\n", s8.rate(),
         a8.rate(), a8.rate() / s8.rate());
  const long failed = s1.failed + s8.failed, anchorFailed = a1.failed + a8.failed;
  if (failed || anchorFailed) printf("failed: %ld sign-ons, %ld anchor exchanges\n", failed, anchorFailed);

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
  double perIdle = idle.empty() ? 0.0 : (double)(after - before) / (double)idle.size();
  printf("idle sessions: %zu, server RSS %ld kB -> %ld kB, %.1f kB per idle session\n", idle.size(), before, after,
         perIdle);

  // Connections that announce a megabyte verb and send 2,000 bytes of it
  // (beside the idle ones, so that neither reuses what the other freed).
  Bytes part = {0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x00, 0x1D, 0x00, 0x10, 0x00, 0x08};
  part.resize(12 + 2000, 0x41);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  before = rssKb(server.pid());
  std::vector<std::unique_ptr<RawConnection>> half;
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_unique<RawConnection>();
    if (!c->connect(port) || !c->send(part)) break;
    half.push_back(std::move(c));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  after = rssKb(server.pid());
  double perHalf = half.empty() ? 0.0 : (double)(after - before) / (double)half.size();
  printf("half-sent megabyte verbs: %zu, server RSS %ld kB -> %ld kB, %.1f kB each: %.2fx an idle session\n",
         half.size(), before, after, perHalf, perIdle > 0 ? perHalf / perIdle : 0.0);
  half.clear();
  idle.clear();
  return server.stop() == 0 ? 0 : 1;
}
