// The server against hostile clients, over loopback against a real bxmserv:
// idle connections, one address taking every place, a verb sent a byte at a
// time, a client that never reads, headers announcing a megabyte.  The
// deadlines are set short so that each case takes a second or two.
#include <gtest/gtest.h>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "bxmservfixture.h"
#include "rawclient.h"

namespace {

using orva::test::RawConnection;
using rawc::Bytes;
using Clock = std::chrono::steady_clock;

using rawc::cat;

const Bytes kPing = rawc::bare(24);

long rssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  return -1;
}

class Hostile : public orva::test::BxmServTest {
 protected:
  void SetUp() override {
    // Settings before the server starts; it reads them again when they change.
    ASSERT_EQ(0, server_.set("capabilities", "0,1,5,6"));
    ASSERT_EQ(0, server_.set("authentication", "off"));
    ASSERT_EQ(0, server_.registerNode("NODE1", "pw"));
    BxmServTest::SetUp();
  }
  // A normal client: connect, Identify, SignOn (authentication off), the
  // AuthResult that accepts it.  True when it signed on.
  bool signOn(RawConnection& c, const std::string& from = "") {
    if (!c.connect(server_.port(), from) || !c.send(rawc::bare(29))) return false;
    Bytes id = c.recv();
    if (id.size() < 6 || id[2] != 30) return false;
    if (!c.send(cat({rawc::signOn("NODE1"), rawc::signOnEnhanced()}))) return false;
    Bytes e = c.recv(), r = c.recv(), a = c.recv();
    return r.size() > 8 && r[2] == 28 && r[8] == 0 && a.size() == 12 && a[2] == 17 && a[11] == 1;
  }
  // A connection the server has taken (its Ping answered) that then says
  // nothing more and never signs on.
  bool idle(RawConnection& c, const std::string& from = "") {
    return c.connect(server_.port(), from) && c.send(kPing) && c.recv() == kPing;
  }
  bool pingAnswered(RawConnection& c) { return c.send(kPing) && c.recv() == kPing; }
  // Waits (at most timeoutMs) for a text in the server's log.
  bool logShows(const std::string& text, int timeoutMs = 5000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (server_.log().find(text) == std::string::npos) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
};

TEST_F(Hostile, IdleConnectionsGiveWayToANormalClient) {
  ASSERT_EQ(0, server_.set("maxsessions", "4"));
  RawConnection idlers[4];
  for (RawConnection& c : idlers) ASSERT_TRUE(idle(c)) << c.error();
  // Full: the newcomer takes the place of the oldest connection not signed on.
  RawConnection normal;
  ASSERT_TRUE(signOn(normal)) << normal.error();
  EXPECT_TRUE(idlers[0].closedByPeer(3000));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(idlers[i].quietFor(50)) << i;
  EXPECT_TRUE(logShows("ended to make room: the server is at maxsessions")) << server_.log();
  // Three more normal clients take the other places; with every place
  // signed on, the next connection is the one refused.
  RawConnection more[3];
  for (RawConnection& c : more) ASSERT_TRUE(signOn(c)) << c.error();
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(idlers[i].closedByPeer(3000)) << i;
  RawConnection late;
  ASSERT_TRUE(late.connect(server_.port()));
  EXPECT_TRUE(late.closedByPeer(3000));
  EXPECT_TRUE(logShows("refused: 4 sessions in progress, all signed on")) << server_.log();
  EXPECT_TRUE(pingAnswered(normal));
  for (RawConnection& c : more) EXPECT_TRUE(pingAnswered(c));
}

TEST_F(Hostile, OneAddressCannotTakeEveryPlace) {
  ASSERT_EQ(0, server_.set("maxperaddress", "2"));
  RawConnection localIdle;
  ASSERT_TRUE(idle(localIdle, "127.0.0.1"));
  // Two sessions signed on from one address: a third from there is refused.
  RawConnection a1, a2, a3;
  ASSERT_TRUE(signOn(a1, "127.0.0.2")) << a1.error();
  ASSERT_TRUE(signOn(a2, "127.0.0.2")) << a2.error();
  ASSERT_TRUE(a3.connect(server_.port(), "127.0.0.2")) << a3.error();
  EXPECT_TRUE(a3.closedByPeer(3000));
  EXPECT_TRUE(logShows("refused: 2 sessions from that address, all signed on")) << server_.log();
  // Idle ones from a third address give way among themselves only: the
  // oldest of that address goes, not the older idle one from elsewhere.
  RawConnection b1, b2, b3;
  ASSERT_TRUE(idle(b1, "127.0.0.3"));
  ASSERT_TRUE(idle(b2, "127.0.0.3"));
  ASSERT_TRUE(idle(b3, "127.0.0.3"));
  EXPECT_TRUE(b1.closedByPeer(3000));
  EXPECT_TRUE(pingAnswered(b2));
  EXPECT_TRUE(pingAnswered(b3));
  EXPECT_TRUE(pingAnswered(localIdle));
  EXPECT_TRUE(logShows("ended to make room: its address is at maxperaddress")) << server_.log();
  // Other addresses still get through.
  RawConnection normal;
  EXPECT_TRUE(signOn(normal, "127.0.0.1")) << normal.error();
  EXPECT_TRUE(pingAnswered(a1));
}

TEST_F(Hostile, AVerbSentAByteAtATimeIsEndedAtTheVerbDeadline) {
  ASSERT_EQ(0, server_.set("verbtimeout", "1"));
  RawConnection c;
  ASSERT_TRUE(c.connect(server_.port()));
  ASSERT_TRUE(c.send(rawc::bare(29)));
  ASSERT_FALSE(c.recv().empty());
  // Waiting between verbs is not the verb deadline's business.
  EXPECT_TRUE(c.quietFor(1500));
  ASSERT_TRUE(pingAnswered(c));
  // A byte every 200 ms: each comes in time, the verb never does.
  Bytes so = rawc::signOn("NODE1");
  auto t0 = Clock::now();
  bool closed = false;
  for (size_t i = 0; i < so.size() - 1 && !closed; ++i) {
    if (!c.send({so[i]})) break;
    closed = c.closedByPeer(200);
  }
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_TRUE(closed || c.closedByPeer(3000));
  EXPECT_LT(took, 3.0);
  EXPECT_GE(took, 0.9);
  EXPECT_TRUE(logShows("verb SignOn not complete within 1 s")) << server_.log();
  EXPECT_TRUE(logShows("ended: verb not complete in time")) << server_.log();
}

TEST_F(Hostile, AClientThatTakesNoAnswerIsEndedAtTheSendDeadline) {
  ASSERT_EQ(0, server_.set("sendtimeout", "1"));
  RawConnection c;
  ASSERT_TRUE(signOn(c));
  c.setReceiveBuffer(4096);
  // Time queries (18-byte answers) until the server stops reading: it is
  // stuck sending answers that nobody takes.
  Bytes burst;
  for (int i = 0; i < 4096; ++i) burst.insert(burst.end(), {0x00, 0x04, 0xB6, 0xA5});
  auto t0 = Clock::now();
  // A busy machine can stall one send without the server having stopped:
  // only five stalls in a row say it is stuck.
  for (int stalls = 0; stalls < 5 && Clock::now() - t0 < std::chrono::seconds(20);)
    stalls = c.send(burst, 300) ? 0 : stalls + 1;
  ASSERT_LT(Clock::now() - t0, std::chrono::seconds(20)) << "the server read everything";
  EXPECT_TRUE(logShows("the client took no answer within 1 s", 10000)) << server_.log();
  EXPECT_TRUE(logShows("ended: answer not taken in time")) << server_.log();
  EXPECT_TRUE(c.drainToClose(10000));
  // Its place is free again.
  RawConnection next;
  EXPECT_TRUE(signOn(next));
}

TEST_F(Hostile, HeadersAnnouncingAMegabyteReserveOnlyWhatArrived) {
  constexpr int kConns = 64;
  // Extended header: 1,048,584 bytes of Identify announced, 2,000 sent.
  Bytes part = {0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x00, 0x1D, 0x00, 0x10, 0x00, 0x08};
  part.resize(12 + 2000, 0x41);
  std::vector<std::unique_ptr<RawConnection>> conns;
  RawConnection warm;
  ASSERT_TRUE(idle(warm));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long before = rssKb(server_.pid());
  for (int i = 0; i < kConns; ++i) {
    auto c = std::make_unique<RawConnection>();
    ASSERT_TRUE(c->connect(server_.port()));
    ASSERT_TRUE(c->send(part));
    conns.push_back(std::move(c));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = rssKb(server_.pid());
  for (auto& c : conns) EXPECT_TRUE(c->quietFor(1)) << "still waiting for the rest";
  ASSERT_GT(before, 0);
  // A megabyte each would be 64 MB; the threads and the little that came
  // are far below it.
  EXPECT_LT(after - before, 40 * 1024) << before << " kB -> " << after << " kB";
  // The largest verb is a setting: below it the same header is refused.
  ASSERT_EQ(0, server_.set("maxverb", "65536"));
  RawConnection c;
  ASSERT_TRUE(c.connect(server_.port()));
  ASSERT_TRUE(c.send(part));
  EXPECT_TRUE(c.closedByPeer(3000));
  EXPECT_TRUE(logShows("bad verb length 1048584 for a 12-byte header (largest 65536)")) << server_.log();
}

TEST_F(Hostile, ASecondServerOnTheStoreRefusesToStart) {
  std::string err;
  EXPECT_EQ(1, server_.admin({"serve", "--port", "0"}, "", nullptr, &err));
  EXPECT_NE(std::string::npos, err.find("is served already (process " + std::to_string(server_.pid()) + ")")) << err;
  // The first one serves on.
  RawConnection c;
  EXPECT_TRUE(signOn(c));
  // Once it stopped, the store can be served again.
  c.close();
  ASSERT_EQ(0, server_.stop());
  ASSERT_EQ(0, server_.start());
  RawConnection d;
  EXPECT_TRUE(signOn(d));
}

}  // namespace
