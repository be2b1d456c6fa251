// The object layer against a real bxmserv process: a crash inside a
// transaction, two sessions of one node committing at once, the
// administration commands, capture and the scheduler's prompt.
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include "bxmem.h"
#include "bxmservfixture.h"
#include "rawclient.h"

namespace {

using orva::test::RawConnection;
using rawc::Bytes;

using rawc::cat;

// Counts regular files at all depths below dir. A directory that is missing or cannot be opened
// counts as 0, because the constructor taking an error code then yields the end iterator. Callers
// rely on this to poll a directory that the server may not have made yet.
int filesIn(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) ++n;
  return n;
}

// The length is given explicitly because the bytes contain a zero, at which construction from a
// plain C string would stop.
const std::string kAttrs("\x06\x06\x14\x00\x05\x16\x01", 7);
// Ten bytes put before the content of each object, again with an explicit length because of the
// zeros. They count towards the object's size: "kept" is announced as 14, that is 10 + 4, and a
// two-byte content as 12.
const std::string kHeader("\x80\x02\x01\x00\x00\x00\x00\x00\x00\x00", 10);

// The server is started by each test, after the store is set up.
class ObjStoreE2E : public ::testing::Test {
 protected:
  // A server that is still up must stop with status 0, so a test also fails on an unclean
  // shutdown. Tests that never call start(), or that stop the server themselves, skip this check.
  void TearDown() override {
    if (server_.running()) {
      EXPECT_EQ(0, server_.stop()) << server_.log();
    }
  }
  // The settings, the node and the policy are in the store before any server runs, and tests add
  // their own settings before calling start(). The two ids read here go into the backup inserts of
  // the tests.
  void SetUp() override {
    ASSERT_EQ(0, server_.set("authentication", "off"));
    ASSERT_EQ(0, server_.set("datarows", "on"));  // the server's own default
    ASSERT_EQ(0, server_.registerNode("NODE1", "secret"));
    ASSERT_EQ(0, server_.standardPolicyIds(&cls_, &bcg_));
  }
  // Also used to start again on the same store after kill9() or stop(). The extra strings are
  // further arguments for the server, such as the capture directory.
  void start(const std::vector<std::string>& extra = {}) {
    std::string error;
    ASSERT_EQ(0, server_.start(&error, extra)) << error;
  }
  // Signs on with authentication off: the four answers are read.
  void signOn(RawConnection& c) {
    ASSERT_TRUE(c.connect(server_.port()));
    ASSERT_TRUE(c.send(rawc::bare(29)));
    ASSERT_EQ(30u, rawc::code(c.recv()));
    // Both sign-on verbs go out in one send, and three answers follow: 31, 28 and the
    // authentication result. All of them must be read here, or the next recv() of a test would get
    // one of these in place of its own answer.
    ASSERT_TRUE(c.send(cat({rawc::signOn("NODE1"), rawc::signOnEnhanced()})));
    ASSERT_EQ(31u, rawc::code(c.recv()));
    Bytes so = c.recv();
    ASSERT_EQ(28u, rawc::code(so));
    ASSERT_EQ(0, so[8]);
    uint32_t auth = rawc::code(c.recv());
    ASSERT_TRUE(auth == 17 || auth == 59) << auth;  // AuthResult, or AuthResultEx with two identities
  }
  // Adds the file space in one transaction and asks for its id in a second one, since the add is
  // answered by the end of the transaction alone. The id is the 32-bit number at offset 8 of the
  // query's answer. An answer too short to hold it gives 0, and the failed EXPECT lines mark the
  // test as failed.
  uint32_t addFs(RawConnection& c, const std::string& name) {
    EXPECT_TRUE(c.send(cat({rawc::bare(18), rawc::fsAdd(name), rawc::endTxn(1)})));
    EXPECT_EQ(rawc::endTxn(1, 0), c.recv());
    EXPECT_TRUE(c.send(cat({rawc::bare(18), rawc::fsQry("NODE1", name)})));
    Bytes a = c.recv();
    EXPECT_EQ(rawc::endTxn(1, 0), c.recv());
    return a.size() > 12 ? rawc::get32(a, 8) : 0;
  }
  // Lists the objects of all nodes. The command's status is not looked at, so a failed listing
  // shows up as names missing from the text.
  std::string objects() {
    std::string out;
    server_.admin({"object", "list"}, "", &out);
    return out;
  }
  orva::test::BxmServ server_;
  uint32_t cls_ = 0, bcg_ = 0;
};

// Commits one small object, then sends an insert and its data without the end of the transaction,
// and kills the server in that state. The second start must clear what was left behind and show
// the first object only.
TEST_F(ObjStoreE2E, AKillInsideATransactionLeavesTheLastCommittedState) {
  start();
  RawConnection c;
  signOn(c);
  uint32_t fs = addFs(c, "\\\\host\\c$");
  // The announced 14 bytes are the ten header bytes and the four of "kept".
  ASSERT_TRUE(c.send(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\kept", cls_, bcg_, kAttrs, 14),
                          rawc::data(kHeader + "kept"), rawc::endTxn(1)})));
  ASSERT_EQ(rawc::endTxn(1, 0), c.recv());
  // The next transaction's data, too large to be kept in memory, is on its
  // way to a temporary file when the server dies.
  ASSERT_TRUE(c.send(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\lost", cls_, bcg_, kAttrs, 90010),
                          rawc::data(kHeader + std::string(30000, 'x')), rawc::data(std::string(30000, 'y')),
                          rawc::data(std::string(30000, 'z'))})));
  const std::string tmp = server_.store() + "/data/tmp";
  // The send returning says nothing about what the server has read, so the test polls until the
  // temporary file appears. Killing earlier could find no file at all, and the recovery checked
  // below would have nothing to do.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (filesIn(tmp) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(1, filesIn(tmp)) << "the server never began the data file";
  // The server is killed before the client closes. In the other order the server could see the
  // connection drop and clear the transaction itself, and the clean-up at the start would not be
  // tested.
  server_.kill9();
  c.close();
  start();
  EXPECT_EQ(0, filesIn(tmp));  // the temporary file went at the start
  std::string out, err;
  EXPECT_EQ(0, server_.admin({"object", "verify"}, "", &out, &err)) << out << err;
  // The small object committed before is kept in its data row; no file.
  EXPECT_NE(std::string::npos, out.find("0 data files, 1 kept in the database")) << out;
  std::string list = objects();
  EXPECT_NE(std::string::npos, list.find("\\D\\kept")) << list;
  EXPECT_EQ(std::string::npos, list.find("lost")) << list;
  // The whole data directory is counted, not just its tmp part: the committed object lives in its
  // row, and the lost one must not have reached a final place.
  EXPECT_EQ(0, filesIn(server_.store() + "/data"));
  // The log must name exactly the one file that was seen before the kill, which proves that the
  // start removed it.
  EXPECT_NE(std::string::npos, server_.log().find("removed 1 temporary file")) << server_.log();
}

// kill -9 at random moments while two nodes commit transactions of small
// and large data (some bytes shared by both nodes, one name backed up again
// in every transaction, so commits also drop versions and data): after each
// restart every answered transaction is there, every transaction is there
// whole or not at all, no temporary file is left and the data check is clean.
TEST_F(ObjStoreE2E, KillsAtRandomMomentsLeaveWholeTransactionsAndACleanStore) {
  ASSERT_EQ(0, server_.registerNode("NODE2", "secret"));
  // The fixed seed repeats the same series of pauses in each run. Where in a transaction the kill
  // lands still depends on thread timing.
  std::mt19937 rng(20261228);
  // One transaction that was about to be sent. Both nodes use the same tags, so a transaction is
  // identified by node and tag together. The flag is set only after the answer 1/0 has been read.
  struct Txn {
    std::string node, tag;
    bool answered = false;
  };
  // Kept across the rounds, so each round checks the transactions of the earlier rounds again
  // after further kills and restarts.
  std::vector<Txn> txns;
  // Guards txns and fsOf while the client threads run. The main thread reads txns without it, but
  // only after joining them.
  std::mutex mu;
  // The file space id of each node, kept for later rounds because the file space outlives the
  // kill. An absent entry reads as 0 and means that the id is not known yet.
  std::map<std::string, uint32_t> fsOf;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start();
    std::vector<std::thread> clients;
    std::atomic<bool> stop{false};
    for (const char* node : {"NODE1", "NODE2"}) {
      // The node name is copied into the closure, since the loop variable is gone or changed by
      // the time the thread reads it. The thread just returns when a send or receive fails: the
      // kill makes that happen in every round, so it is no test failure.
      clients.emplace_back([&, node = std::string(node)] {
        RawConnection c;
        if (!c.connect(server_.port()) || !c.send(rawc::bare(29)) || rawc::code(c.recv()) != 30) return;
        if (!c.send(cat({rawc::signOn(node), rawc::signOnEnhanced()}))) return;
        // The three answers to the sign-on, read only to get them out of the way. An empty one
        // means that the connection is gone.
        for (int i = 0; i < 3; ++i)
          if (c.recv().empty()) return;
        uint32_t fs;
        {
          std::lock_guard<std::mutex> g(mu);
          fs = fsOf[node];
        }
        if (fs == 0) {
          // Only a missing answer stops the thread here, whatever the vote is. If a kill came
          // after the add but before the id was noted, the next round adds the same name again,
          // and the query below still decides which id is used.
          if (!c.send(cat({rawc::bare(18), rawc::fsAdd("\\\\host\\c$"), rawc::endTxn(1)})) || c.recv().empty()) return;
          if (!c.send(cat({rawc::bare(18), rawc::fsQry(node, "\\\\host\\c$")}))) return;
          Bytes a = c.recv();
          if (a.size() < 12 || c.recv().empty()) return;
          fs = rawc::get32(a, 8);
          std::lock_guard<std::mutex> g(mu);
          fsOf[node] = fs;
        }
        for (int k = 0; !stop; ++k) {
          const std::string tag = "r" + std::to_string(round) + "k" + std::to_string(k);
          // Only three different contents exist, for k % 3 of 0, 1 and 2. The two nodes and later
          // transactions therefore keep sending bytes that the store may hold already, while other
          // commits add and drop references to them.
          const std::string shared = std::string(45000, 'S') + std::to_string(k % 3);  // both nodes' bytes
          // Node and tag at the end make this content unique to one transaction.
          const std::string own = std::string(40000, 'U') + node + tag;
          Bytes t = rawc::bare(18);
          t = cat({t, rawc::backIns(fs, 1, "\\D", "\\" + tag + "small", cls_, bcg_, kAttrs, 10 + 5),
                   rawc::data(kHeader + tag.substr(0, 5))});
          // Each large object is sent in two data verbs, split at 30000. The shared content has
          // 45001 bytes, so it is announced as 45011: the first verb carries the header and 30000
          // bytes, the second the other 15001.
          for (const std::string* big : {&shared, &own}) {
            t = cat({t, rawc::backIns(fs, 1, "\\D", "\\" + tag + (big == &shared ? "shared" : "own"), cls_, bcg_,
                                      kAttrs, (uint32_t)(10 + big->size())),
                     rawc::data(kHeader + big->substr(0, 30000)), rawc::data(big->substr(30000))});
          }
          // The repeated name carries the same bytes as this transaction's "own" object. When a
          // later commit drops an old version of it, the data must stay, because the "own" object
          // still needs it.
          t = cat({t, rawc::backIns(fs, 1, "\\D", "\\again", cls_, bcg_, kAttrs, (uint32_t)(10 + own.size())),
                   rawc::data(kHeader + own.substr(0, 30000)), rawc::data(own.substr(30000)), rawc::endTxn(1)});
          size_t at;
          {
            std::lock_guard<std::mutex> g(mu);
            // An index is kept rather than a reference, because the other thread's push_back can
            // move the vector's elements.
            at = txns.size();
            // Recorded before the send. A transaction committed by the server whose answer was
            // lost in the kill must still be checked for being whole.
            txns.push_back(Txn{node, tag});
          }
          if (!c.send(t, 3000)) return;
          Bytes a = c.recv(3000);
          // Any answer but 1/0, including none, ends this client and leaves the transaction marked
          // as unanswered.
          if (a != rawc::endTxn(1, 0)) return;
          std::lock_guard<std::mutex> g(mu);
          txns[at].answered = true;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 400)(rng)));
    // The kill comes before the stop flag. With the flag first, the clients would finish their
    // transactions and leave between two commits, and the kill would hit an idle server.
    server_.kill9();
    stop = true;
    // All clients must be gone before the new server starts: they share server_ and txns with this
    // thread, and destroying a thread that was not joined ends the process.
    for (std::thread& t : clients) t.join();
    start();
    EXPECT_EQ(0, filesIn(server_.store() + "/data/tmp")) << "a temporary file is left";
    std::string out, err;
    EXPECT_EQ(0, server_.admin({"object", "verify"}, "", &out, &err)) << out << err;
    std::string list[2];
    ASSERT_EQ(0, server_.admin({"object", "list", "--node", "NODE1"}, "", &list[0]));
    ASSERT_EQ(0, server_.admin({"object", "list", "--node", "NODE2"}, "", &list[1]));
    for (const Txn& t : txns) {
      const std::string& l = list[t.node == "NODE1" ? 0 : 1];
      int present = 0;
      // The newline ties the match to the end of the name, which is the last thing on a line of
      // the listing. Each find adds 1, so present runs from 0 to 3.
      for (const char* part : {"small\n", "shared\n", "own\n"})
        present += l.find("\\D\\" + t.tag + part) != std::string::npos;
      // Holds for unanswered transactions too: 1 or 2 would mean that a commit was applied in
      // part.
      EXPECT_TRUE(present == 0 || present == 3) << t.node << " " << t.tag << ": " << present << " of 3 kept";
      // The reverse is not demanded. An unanswered transaction may be there with all 3 objects, if
      // the kill fell between the commit and its answer.
      if (t.answered) {
        EXPECT_EQ(3, present) << t.node << " " << t.tag << " was answered 1/0 and is lost";
      }
    }
    // The name backed up in every transaction keeps its two newest versions.
    for (const std::string& l : list) {
      size_t n = 0;
      for (size_t p = l.find("\\D\\again\n"); p != std::string::npos; p = l.find("\\D\\again\n", p + 1)) ++n;
      // An upper bound only, since a kill early in the first rounds can leave a node with one
      // version of this name or none.
      EXPECT_LE(n, 2u) << l;
    }
    // A clean stop, so that the next round's start() does not meet a running server.
    EXPECT_EQ(0, server_.stop()) << server_.log();
  }
  size_t answered = 0;
  for (const Txn& t : txns) answered += t.answered;
  // Keeps the test from passing emptily: if each kill came before the first commit, the checks
  // above would hold without having shown anything.
  EXPECT_GT(answered, 0u) << "no transaction was committed before a kill";
}

// A server killed inside a no-query restore: once started again it lists
// the restore as restartable (it was claimed by a session that is gone),
// and the restart sends what the client had not acknowledged.
TEST_F(ObjStoreE2E, ARestoreBrokenOffByAKillIsRestartableAfterTheStart) {
  // Groups of two cut the five objects into ab, cd and e, each closed by an end-of-transaction
  // verb that the client has to acknowledge.
  ASSERT_EQ(0, server_.set("restoregroup", "2"));
  start();
  // Lengths are given for both pieces because they contain zeros. The same block is sent again for
  // the restart.
  const std::string block = std::string("\x01\x00\x01\x00\x04", 5) + "\\D\\*" + std::string("\x00\x00\x00", 3);
  uint32_t fs = 0;
  {
    RawConnection c;
    signOn(c);
    fs = addFs(c, "\\\\host\\c$");
    Bytes txn = rawc::bare(18);
    // Each object's content is its own one-letter name, so the announced size is 10 + 1.
    for (char n : std::string("abcde"))
      txn = cat({txn, rawc::backIns(fs, 1, "\\D", std::string("\\") + n, cls_, bcg_, kAttrs, 11),
                 rawc::data(kHeader + n)});
    ASSERT_TRUE(c.send(cat({txn, rawc::endTxn(1)})));
    ASSERT_EQ(rawc::endTxn(1, 0), c.recv());
    ASSERT_TRUE(c.send(rawc::noQueryRestore("NODE1", fs, "\\D\\\x18", "\x18", block)));
    // The first group is acknowledged, the second is not when the server dies.
    int groups = 0;
    // Reads the stream up to the second group's end (code 19) and skips the other verbs. Only the
    // first end is acknowledged, so at the kill the server has a and b confirmed and has sent c
    // and d without confirmation.
    while (groups < 2) {
      Bytes v = c.recv();
      ASSERT_FALSE(v.empty()) << "the restore stream ended early";
      if (rawc::code(v) != 19) continue;
      if (++groups == 1) {
        ASSERT_TRUE(c.send(rawc::endTxnResp()));
      }
    }
    // Killed while the connection is still open, so the server gets no chance to end the session
    // or the restore in an orderly way.
    server_.kill9();
  }
  start();
  RawConnection c;
  signOn(c);
  ASSERT_TRUE(c.send(cat({rawc::bare(18), rawc::restoreQry("NODE1")})));
  Bytes listed = c.recv();
  // One restore is listed, followed by the end of the transaction. Both must be read before the
  // next request.
  ASSERT_EQ(99u, rawc::code(listed));
  ASSERT_EQ(rawc::endTxn(1, 0), c.recv());
  // The same request as before, with the last argument now asking for the restart of the listed
  // restore.
  ASSERT_TRUE(c.send(rawc::noQueryRestore("NODE1", fs, "\\D\\\x18", "\x18", block, true)));
  std::string names;
  for (;;) {
    Bytes v = c.recv();
    ASSERT_FALSE(v.empty()) << "the restart ended early";
    // The names are collected in the order of arrival from the verbs with code 197, so the
    // comparison below checks the order as well as the set.
    if (rawc::code(v) == 197) names += rawc::refText(v, 13, 79);
    if (rawc::code(v) == 19) {
      // Each group has to be acknowledged here too, so that the stream runs on to its end verb,
      // code 85.
      ASSERT_TRUE(c.send(rawc::endTxnResp()));
    }
    if (rawc::code(v) == 85) {
      EXPECT_EQ(0, v[4]) << "the restart's end status";
      break;
    }
  }
  // Group ab was acknowledged and is not sent again. Group cd was sent but not acknowledged, so it
  // comes a second time, and e comes for the first time.
  EXPECT_EQ("cde", names);
  ASSERT_TRUE(c.send(cat({rawc::bare(18), rawc::restoreQry("NODE1")})));
  // With nothing left to list, the query's only answer is the end of the transaction with vote 2
  // and reason 2.
  EXPECT_EQ(rawc::endTxn(2, 2), c.recv()) << "the finished restore is still listed";
}

// A node of one mount point: however a storing session's transaction ends
// (a dropped connection, a deferred vote held when it drops, the server's
// abort, the client's vote 2), the mount point comes back and the node's
// next session stores.
TEST_F(ObjStoreE2E, EveryEndOfAStoringSessionGivesItsMountPointBack) {
  // With a limit of one, a single mount point that is not returned stops the node from storing at
  // all, which is what makes a loss visible here.
  ASSERT_EQ(0, server_.admin({"node", "mountpoints", "NODE1", "1"}));
  start();
  uint32_t fs = 0;
  {
    RawConnection c;
    signOn(c);
    fs = addFs(c, "\\\\host\\c$");
  }
  // Begins a transaction and sends one object, but not the end: the caller adds the vote, or
  // leaves the transaction open. The size 12 is the header and "ab".
  auto insert = [&](const std::string& name) {
    return cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\" + name, cls_, bcg_, kAttrs, 12),
                rawc::data(kHeader + "ab")});
  };
  // One way for a transaction to end. With close set, the transaction is still open after the
  // answer, and dropping the connection is what ends it. Without it, the answer itself ends the
  // transaction and the session stays signed on.
  struct Case {
    const char* name;
    Bytes send;
    Bytes answer;  // what the server answers before the client goes (empty: nothing)
    bool close;
  } cases[] = {
      {"connection dropped inside the transaction", insert("drop"), {}, true},
      {"deferred vote held when the connection drops", cat({insert("held"), rawc::endTxn(3)}), rawc::endTxn(4, 0),
       true},
      {"aborted by the server", cat({insert("bad"), rawc::backDel(fs, 1, "\\D", "\\NONE", bcg_), rawc::endTxn(1)}),
       rawc::endTxn(2, 2), false},
      {"the client's vote 2", cat({insert("voted"), rawc::endTxn(2, 9)}), rawc::endTxn(2, 9), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawConnection a;
    signOn(a);
    ASSERT_TRUE(a.send(k.send));
    if (!k.answer.empty()) {
      // The deferred vote 3 is answered with 4/0, which ends nothing yet: the transaction goes on
      // holding the mount point. The other two cases get vote 2 and a reason.
      EXPECT_EQ(k.answer, a.recv());
    } else {
      ASSERT_TRUE(a.quietFor(100));  // the data is in: the transaction holds the mount point
    }
    if (k.close) {
      RawConnection held;  // while the first holds it, another session gets 2/41
      signOn(held);
      ASSERT_TRUE(held.send(cat({insert(std::string("early")), rawc::endTxn(1)})));
      EXPECT_EQ(rawc::endTxn(2, 41), held.recv());
      // Closed only after the refusal above was seen, so the mount point was surely taken when the
      // connection dropped.
      a.close();
    }
    // The next session of the node stores once the first one's end is seen.
    RawConnection b;
    // In the cases without close, the first session is still connected here. The mount point must
    // come back with the end of the transaction, not only with the end of the session.
    signOn(b);
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The server notices a dropped connection a little later, so the answer 2/41 is tried again
    // for up to five seconds. Any other answer leaves the loop at once and is judged below.
    do {
      ASSERT_TRUE(b.send(cat({insert(std::string("next")), rawc::endTxn(1)})));
      got = b.recv();
      if (got != rawc::endTxn(2, 41)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(rawc::endTxn(1, 0), got) << "the mount point was not given back";
  }
  std::string out, err;
  EXPECT_EQ(0, server_.admin({"object", "verify"}, "", &out, &err)) << out << err;
  const std::string list = objects();
  for (const char* gone : {"drop", "held", "bad", "voted", "early"}) EXPECT_EQ(std::string::npos, list.find(gone)) << list;
}

// Verbs with lengths and references that lie, inside a signed-on session
// (in a transaction and out of one): the server aborts the transaction or
// ends that session, within a deadline, never hangs or dies; the store
// stays as committed, no temporary file is left, the next session stores.
TEST_F(ObjStoreE2E, LyingVerbsInsideASessionEndItOnly) {
  start();
  uint32_t fs = 0;
  {
    RawConnection c;
    signOn(c);
    fs = addFs(c, "\\\\host\\c$");
  }
  // A correct insert, used as the base for most of the damaged verbs. Since it is valid itself, a
  // case fails only through the one field that was changed.
  const Bytes ins = rawc::backIns(fs, 1, "\\D", "\\x", cls_, bcg_, kAttrs, 12);
  // Takes the verb by value and returns the changed copy, so ins stays intact for the next case.
  // The offset counts from the start of the verb, and the width picks a 2-byte or a 4-byte field.
  auto with = [](Bytes v, size_t at, unsigned value, int width) {
    if (width == 2) rawc::put16(v, at, value);
    else rawc::put32(v, at, value);
    return v;
  };
  // The long verb form: a zero length, 8 in the third byte, a 4-byte code and a 4-byte total
  // length. That header alone takes 12 bytes, so a total of 5 contradicts itself.
  Bytes extShort{0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x05};  // ExtendedData, length 5
  Bytes extHuge{0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x3F, 0x00, 0x7F, 0xFF, 0xFF, 0xFF};   // 2 GiB announced
  struct Case {
    const char* name;
    Bytes verbs;
  } cases[] = {
      {"hl reference past the end", cat({rawc::bare(18), with(ins, 9, 0xFFF0, 2), rawc::endTxn(1)})},
      {"ll length past the end", cat({rawc::bare(18), with(ins, 15, 0xFFFF, 2), rawc::endTxn(1)})},
      {"insert shorter than its fixed part", cat({rawc::bare(18), with(Bytes(ins.begin(), ins.begin() + 30), 0, 30, 2),
                                                  rawc::endTxn(1)})},
      {"data verb without an insert", cat({rawc::bare(18), rawc::data(kHeader + "zz"), rawc::endTxn(1)})},
      {"extended data shorter than its header", cat({rawc::bare(18), ins, extShort})},
      {"a verb announcing 2 GiB", cat({rawc::bare(18), extHuge})},
      {"retrieve list past the end", with(rawc::objRtrv({0x100000000ull}), 8, 0x4000, 2)},
      {"retrieve list not a whole number of ids", with(rawc::objRtrv({0x100000000ull, 0x100000001ull}), 8, 11, 2)},
      {"query with a node reference past the end", cat({rawc::bare(18), with(rawc::backQry("NODE1", fs, 1, "\\D", "\\*", 1), 6, 0x7000, 2)})},
      {"restore with a name list past the end", with(rawc::noQueryRestore("NODE1", fs, "\\D\\\x18", "\x18", "b"), 30, 0x2000, 2)},
      {"event log with an insert block past the end", with(rawc::eventLog(4961, 2, "ab", "text"), 12, 0x8000, 2)},
      {"end of transaction cut short", cat({rawc::bare(18), ins, rawc::data(kHeader + "ab"), Bytes{0x00, 0x05, 0x13, 0xA5, 1}})},
      {"header with a bad magic", cat({rawc::bare(18), ins, Bytes{0x00, 0x06, 0x13, 0x00, 1, 0}})},
  };
  // A new connection for each case, since a case may cost the session its connection. The server
  // process stays the same throughout, so a crash in one case makes the following sign-ons fail.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawConnection c;
    signOn(c);
    ASSERT_TRUE(c.send(k.verbs));
    // An abort answers 2 with a reason; a verb that cannot be read ends the
    // session.  Either comes at once.
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The answers are read byte by byte instead of with recv(), because a connection closed by the
    // server is a good outcome here while a timeout is a bad one, and c.error() tells them apart.
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      unsigned char hdr[4];
      if (!c.readExact(hdr, 4, 3000)) {
        ended = c.error().find("closed by the server") != std::string::npos;
        EXPECT_TRUE(ended) << c.error();
        break;
      }
      Bytes v(hdr, hdr + 4);
      // A short verb has its total length in the first two bytes. With 8 in the third byte the
      // header is 12 bytes long and the length is the 32-bit number at offset 8, as in the verbs
      // built above.
      size_t len = hdr[2] == 8 ? 12 : (size_t)hdr[0] << 8 | hdr[1];
      if (hdr[2] == 8) {
        v.resize(12);
        ASSERT_TRUE(c.readExact(v.data() + 4, 8, 3000));
        len = rawc::get32(v, 8);
      }
      // The length includes the header. A smaller value would make len - have wrap round to a huge
      // number in the read below.
      ASSERT_GE(len, v.size());
      size_t have = v.size();
      v.resize(len);
      ASSERT_TRUE(c.readExact(v.data() + have, len - have, 3000));
      if (rawc::code(v) == 19) {
        // Byte 4 is the vote, and only 2, an abort, is accepted. Verbs with other codes are read
        // and passed over until an end is seen.
        EXPECT_EQ(2, v[4]) << "a lying transaction was committed";
        ended = true;
      }
      if (rawc::code(v) == 85) ended = true;  // the restore's end
    }
    EXPECT_TRUE(ended) << "neither an abort nor the end of the session";
  }
  // The server is well, nothing of those transactions is kept.
  RawConnection c;
  signOn(c);
  ASSERT_TRUE(c.send(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\after", cls_, bcg_, kAttrs, 12),
                          rawc::data(kHeader + "ok"), rawc::endTxn(1)})));
  EXPECT_EQ(rawc::endTxn(1, 0), c.recv());
  EXPECT_EQ(0, filesIn(server_.store() + "/data/tmp"));
  std::string out, err;
  EXPECT_EQ(0, server_.admin({"object", "verify"}, "", &out, &err)) << out << err;
  const std::string list = objects();
  EXPECT_NE(std::string::npos, list.find("\\D\\after")) << list;
  // The newline keeps this to the object named exactly x, the one the damaged transactions tried
  // to store.
  EXPECT_EQ(std::string::npos, list.find("\\D\\x\n")) << list;
}

// The data check and expiry run while sessions commit: the check finds
// nothing wrong at any moment (what a commit puts in place and names is
// seen whole or not at all).
TEST_F(ObjStoreE2E, TheDataCheckWhileSessionsCommitFindsNothingWrong) {
  // One version and no days for extra ones: each new backup makes the version before it due for
  // removal. Commits and expiry thus drop data all the time, which is when a check could catch a
  // half-done change. The policy is activated before the server starts.
  ASSERT_EQ(0, server_.admin({"policy", "copygroup", "define", "STANDARD", "STANDARD", "STANDARD", "backup",
                              "--verexists", "1", "--retextra", "0"}));
  ASSERT_EQ(0, server_.admin({"policy", "activate", "STANDARD", "STANDARD"}));
  start();
  uint32_t fs = 0;
  {
    RawConnection c;
    signOn(c);
    fs = addFs(c, "\\\\host\\c$");
  }
  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 2; ++t)
    clients.emplace_back([&, t] {
      RawConnection c;
      signOn(c);
      for (int k = 0; !stop; ++k) {
        // Each name backed up again and again: every commit also drops the
        // version before and its data.
        const std::string big = std::string(50000, (char)('a' + k % 20)) + std::to_string(t * 100000 + k);
        // Two objects in one transaction: a large one of over 50000 bytes and a small one. The
        // number in their content is t * 100000 + k, so the second client's fourth turn writes
        // 100003 and never meets the first client's bytes.
        Bytes txn = cat({rawc::bare(18),
                         rawc::backIns(fs, 1, "\\D", "\\big" + std::to_string(t), cls_, bcg_, kAttrs,
                                       (uint32_t)(10 + big.size())),
                         rawc::data(kHeader + big.substr(0, 30000)), rawc::data(big.substr(30000)),
                         rawc::backIns(fs, 1, "\\D", "\\small" + std::to_string(t), cls_, bcg_, kAttrs, 20),
                         // Each client's own small data: equal bytes would be kept once.
                         rawc::data(kHeader + std::to_string(t * 100000 + k)), rawc::endTxn(1)});
        // Unlike in the tests with a kill, the server stays up here, so any answer but 1/0 is a
        // real failure.
        if (!c.send(txn) || c.recv() != rawc::endTxn(1, 0)) {
          ADD_FAILURE() << "a commit failed";
          return;
        }
        ++commits;
      }
    });
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  int checks = 0;
  // Inside this loop only EXPECT is used. An ASSERT would return from the test while the client
  // threads are still running, and destroying them unjoined would end the whole process.
  while (std::chrono::steady_clock::now() < until) {
    std::string out, err;
    EXPECT_EQ(0, server_.admin({"object", "verify"}, "", &out, &err)) << out << err;
    // The clock is set a day ahead for this one command, so that expiry looks for removable
    // versions at the same time as the commits do.
    EXPECT_EQ(0, server_.admin({"expire", "--now", "+1d"}, "", &out, &err)) << err;
    ++checks;
  }
  stop = true;
  for (std::thread& t : clients) t.join();
  // Guards against checks that ran against an idle store.
  EXPECT_GT(commits.load(), 2) << "the sessions did not commit while " << checks << " checks ran";
  std::string out, err;
  EXPECT_EQ(0, server_.admin({"object", "verify"}, "", &out, &err)) << out << err;
  // With one version kept for each name, big0 and big1 are left as files and small0 and small1 in
  // the database. Data of dropped versions that stayed behind would raise these counts.
  EXPECT_NE(std::string::npos, out.find("data verified: 2 data files, 2 kept in the database")) << out;
}

// Both transactions are built and both sessions signed on before the threads start, so the sends
// fall close together. The file space added through the first session serves both, as they belong
// to the same node.
TEST_F(ObjStoreE2E, TwoSessionsOfOneNodeCommitAtOnce) {
  start();
  RawConnection a, b;
  signOn(a);
  signOn(b);
  uint32_t fs = addFs(a, "\\\\host\\c$");
  // Forty objects named after the tag and one common name, 41 in all. The length gives the two
  // transactions time to overlap, and the common name makes them collide.
  auto txn = [&](const std::string& tag) {
    Bytes t = rawc::bare(18);
    for (int i = 0; i < 40; ++i)
      t = cat({t, rawc::backIns(fs, 1, "\\D", "\\" + tag + std::to_string(i), cls_, bcg_, kAttrs, 20),
               rawc::data(kHeader + tag + std::to_string(i))});
    // Both also back up one name they share.
    t = cat({t, rawc::backIns(fs, 1, "\\D", "\\shared", cls_, bcg_, kAttrs, 20), rawc::data(kHeader + tag)});
    return cat({t, rawc::endTxn(1)});
  };
  Bytes ta = txn("a"), tb = txn("b");
  Bytes ra, rb;
  // Each thread writes only its own answer, and the answers are read after the joins, so no lock
  // is needed.
  std::thread t1([&] {
    if (a.send(ta)) ra = a.recv();
  });
  std::thread t2([&] {
    if (b.send(tb)) rb = b.recv();
  });
  t1.join();
  t2.join();
  EXPECT_EQ(rawc::endTxn(1, 0), ra);
  EXPECT_EQ(rawc::endTxn(1, 0), rb);
  std::string list = objects();
  size_t active = 0, inactive = 0;
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\\D\\shared") != std::string::npos) {
      // The spaces around the word matter: without them "inactive" would count as active too.
      active += line.find(" active ") != std::string::npos;
      inactive += line.find(" inactive ") != std::string::npos;
    }
  }
  // Whichever session commits second turns the other's version inactive. Two active versions would
  // mean that the commits did not see each other, and no inactive one that a version was lost.
  EXPECT_EQ(1u, active) << list;
  EXPECT_EQ(1u, inactive) << list;
  for (const char* n : {"\\D\\a39", "\\D\\b0", "\\D\\b39"}) EXPECT_NE(std::string::npos, list.find(n)) << n;
  std::string out, err;
  EXPECT_EQ(0, server_.admin({"object", "verify"}, "", &out, &err)) << out << err;
}

// With an extra version kept for 10 days, the older of two backups must outlast a clock set 9 days
// ahead and go at 11 days. The newer one is active and stays, although three versions would be
// allowed.
TEST_F(ObjStoreE2E, ExpiryByTheCommandAndItsClock) {
  ASSERT_EQ(0, server_.admin({"policy", "copygroup", "define", "STANDARD", "STANDARD", "STANDARD", "backup",
                              "--verexists", "3", "--retextra", "10"}));
  ASSERT_EQ(0, server_.admin({"policy", "activate", "STANDARD", "STANDARD"}));
  start();
  RawConnection c;
  signOn(c);
  uint32_t fs = addFs(c, "\\\\host\\c$");
  for (const char* v : {"one", "two"}) {
    ASSERT_TRUE(c.send(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\f", cls_, bcg_, kAttrs, 13),
                            rawc::data(kHeader + v), rawc::endTxn(1)})));
    ASSERT_EQ(rawc::endTxn(1, 0), c.recv());
  }
  std::string out, err;
  ASSERT_EQ(0, server_.admin({"object", "verify"}, "", &out, &err)) << out << err;
  EXPECT_NE(std::string::npos, out.find("0 data files, 2 kept in the database")) << out;
  ASSERT_EQ(0, server_.admin({"expire", "--now", "+9d"}, "", &out, &err)) << err;
  // Day 9 is within the 10 days, so the command succeeds and removes nothing.
  EXPECT_NE(std::string::npos, out.find("expired 0 versions")) << out;
  ASSERT_EQ(0, server_.admin({"expire", "--now", "+11d"}, "", &out, &err)) << err;
  // Only "one" goes. Its data was kept in a row, yet the message counts it as a data file.
  EXPECT_NE(std::string::npos, out.find("expired 1 version, removed 1 data file")) << out;
  ASSERT_EQ(0, server_.admin({"object", "verify"}, "", &out, &err)) << out << err;
  EXPECT_NE(std::string::npos, out.find("0 data files, 1 kept in the database")) << out;
  // A time that cannot be read gives status 2, not an expiry at some default time.
  EXPECT_EQ(2, server_.admin({"expire", "--now", "tomorrow"}, "", &out, &err));
}

// No server is started: the commands work on the store alone. The rows run in order and build on
// each other. D2, S and C are defined first, so that the same definition is refused later on.
TEST_F(ObjStoreE2E, AdministrationRefusesWhatItCannotDo) {
  // In this table, status 2 stands for arguments that are wrong in themselves and 1 for a
  // well-formed command that the store's content does not allow. The message is a part of the
  // error text; an empty one matches anything, so those rows check the status only.
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {{"policy", "domain", "define", "D2"}, 0, ""},
      {{"policy", "set", "define", "D2", "S"}, 0, ""},
      {{"policy", "class", "define", "D2", "S", "C"}, 0, ""},
      {{"policy", "activate", "D2", "S"}, 1, "no default class"},
      {{"policy", "class", "define", "D2", "S", "C"}, 1, "exists already"},
      {{"policy", "class", "define", "D2", "NOSET", "C"}, 1, "no such"},
      {{"policy", "copygroup", "define", "D2", "S", "C", "backup", "--verexists", "0"}, 2, "--verexists"},
      {{"policy", "copygroup", "define", "D2", "S", "C", "backup", "--retver", "5"}, 2, "archive copy group"},
      {{"policy", "copygroup", "define", "D2", "S", "C", "archive", "--retver", "nolimit"}, 0, ""},
      {{"node", "domain", "NODE1", "NODOMAIN"}, 1, "no domain"},
      {{"node", "option", "set", "NODE1", "NOSUCHOPTION", "x"}, 2, "unknown option"},
      {{"node", "option", "set", "NOBODY", "COMPRESSION", "yes"}, 1, "no such node"},
      {{"node", "option", "remove", "NODE1", "COMPRESSION"}, 1, "no such option"},
      {{"node", "option", "remove", "NOBODY", "COMPRESSION"}, 1, "no such node"},
      {{"node", "option", "list", "NOBODY"}, 1, "no such node"},
      {{"policy", "show", "NODOMAIN"}, 1, "no domain NODOMAIN"},
      {{"policy", "show", "STANDARD", "D2"}, 2, "usage: policy show"},
      {{"schedule", "define", "STANDARD", "S1", "--action", "reboot"}, 2, "--action"},
      {{"schedule", "define", "STANDARD", "S1", "--action", "command", "--objects", "rm -rf /"}, 0, ""},
      {{"schedule", "associate", "STANDARD", "S2", "NODE1"}, 1, "no schedule"},
      {{"filespace", "delete", "NODE1", "\\\\nowhere\\c$"}, 1, "no such file space"},
      {{"object", "list", "--fsid", "x"}, 2, "--fsid"},
      {{"fault", "set", "--verb", "EndTxn", "--result", "13", "--after", "3"}, 0, ""},
      {{"fault", "set", "--verb", "EndTxn", "--result", "13", "--after", "0"}, 2, "--after"},
      {{"fault", "set", "--verb", "ArchDel", "--result", "2"}, 0, ""},
      {{"fault", "set", "--verb", "CSStartOp", "--result", "2"}, 0, ""},
      {{"fault", "set", "--verb", "ObjRtrv", "--result", "5", "--object", "2"}, 0, ""},
      {{"fault", "set", "--verb", "Ping", "--result", "2"}, 2, "carries no result"},
      {{"fault", "cut", "--verb", "NoQueryRestore", "--objects", "2"}, 0, ""},
      {{"fault", "cut", "--verb", "ObjRtrv", "--bytes", "70000"}, 0, ""},
      {{"fault", "cut", "--verb", "ObjRtrv", "--bytes", "7", "--objects", "2"}, 2, "--objects N or --bytes N"},
      {{"fault", "cut", "--verb", "BackIns", "--objects", "2"}, 2, "goes with NoQueryRestore"},
      {{"fault", "status", "--verb", "ObjRtrv", "--status", "14", "--object", "3"}, 0, ""},
      {{"fault", "status", "--verb", "NoQueryRestore"}, 2, "--status"},
      {{"fault", "mount", "--verb", "ObjRtrv", "--object", "2"}, 0, ""},
      {{"fault", "mount", "--verb", "BackIns"}, 2, "mount fault goes with"},
      {{"node", "mountpoints", "NODE1", "2"}, 0, ""},
      {{"node", "mountpoints", "NODE1", "x"}, 2, "usage"},
      {{"node", "mountpoints", "NOBODY", "1"}, 1, "not registered"},
      {{"node", "permit", "NODE1", "--archdelete", "no", "--fsdelete", "no"}, 0, ""},
      {{"node", "permit", "NODE1", "--archdelete", "maybe"}, 2, "yes or no"},
      {{"schedule", "define", "STANDARD", "S3", "--action", "incremental", "--dayofweek", "sat"}, 0, ""},
      {{"schedule", "define", "STANDARD", "S4", "--action", "incremental", "--dayofweek", "someday"}, 2, "--dayofweek"},
      {{"schedule", "contact", "NODE1"}, 1, "has not told where it listens"},
      {{"set", "now", "2026-02-30T00:00"}, 2, "bad value"},
      {{"set", "now", "2026-12-27T03:00x"}, 2, "bad value"},
      {{"set", "now", "2026-12-27T03:00:07:00"}, 2, "bad value"},
      {{"expire", "--now", "2026-12-27T-1:00"}, 2, "bad --now"},
      {{"schedule", "define", "STANDARD", "S5", "--action", "incremental", "--start", "2027-04-31T01:00"}, 2, "--start"},
      {{"set", "now", "2028-02-29T23:59:59"}, 0, ""},
      {{"set", "now", "+2h"}, 0, ""},
      {{"set", "now", "2026-12-27T03:00"}, 0, ""},
      {{"set", "now", "tomorrow"}, 2, "bad value"},
      {{"set", "schedmode", "prompted"}, 0, ""},
      {{"set", "queryschedperiod", "12"}, 0, ""},
      {{"set", "retryperiod", "99999"}, 2, "bad value"},
      {{"session", "log", "--session", "x"}, 2, "--session"},
  };
  for (const Case& c : cases) {
    std::string out, err, what;
    // Joins the arguments into one string, so that a failure names the command it came from.
    for (const std::string& a : c.args) what += a + " ";
    EXPECT_EQ(c.code, server_.admin(c.args, "", &out, &err)) << what << err;
    EXPECT_NE(std::string::npos, err.find(c.message)) << what << err;
  }
  // The command text is kept, never run.
  std::string out;
  ASSERT_EQ(0, server_.admin({"schedule", "list"}, "", &out));
  EXPECT_NE(std::string::npos, out.find("rm -rf /")) << out;
  // What was set shows.
  ASSERT_EQ(0, server_.admin({"fault", "list"}, "", &out));
  // The columns after the result are unset here, except for the count given with --after 3. The
  // row with --after 0 was refused and must not have replaced it.
  EXPECT_TRUE(std::regex_search(out, std::regex("EndTxn +result +13 +- +- +3 "))) << out;
  // The 70000 stands in the bytes column, and the refused command with --bytes 7 has left no trace
  // in this row.
  EXPECT_TRUE(std::regex_search(out, std::regex("ObjRtrv +cut +0 +- +- +1 +70000 "))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("ObjRtrv +status +14 +- +3 "))) << out;
  ASSERT_EQ(0, server_.admin({"node", "list"}, "", &out));
  // The 2 comes from the mountpoints row, and both "deny" entries from the permit row. The refused
  // values "x" and "maybe" came later and must not have changed them.
  EXPECT_TRUE(std::regex_search(out, std::regex("NODE1 .* 2 +deny +deny"))) << out;
  // One domain shown, with its set, class and the archive copy group defined above.
  ASSERT_EQ(0, server_.admin({"policy", "show", "d2"}, "", &out));
  // The domain was asked for as "d2", so the name is matched without regard to case, and the other
  // domain stays out of the output.
  EXPECT_EQ(std::string::npos, out.find("domain STANDARD")) << out;
  // The active set and the default class are "-" because the activation was refused. Class C has
  // the archive copy group alone, since both backup definitions were turned down.
  EXPECT_TRUE(std::regex_search(out, std::regex("^domain D2: active set - \\(activated -\\)\n  set S: default class -\n"
                                                "    class C id [0-9]+\n      archive STANDARD id [0-9]+: retver nolimit "))) << out;
}

// Two sessions of the node overlap and a third runs after them, so the log must show three
// sign-offs but a peak of 2.
TEST_F(ObjStoreE2E, SessionLogShowsEachSessionsVerbsAndTheNodesPeak) {
  start();
  {
    RawConnection a, b;
    signOn(a);
    signOn(b);  // two sessions of NODE1 at once
    ASSERT_TRUE(a.send(rawc::bare(20)));
    // Waiting for the server to close makes sure that both sessions are over before the third
    // signs on. Otherwise the peak could reach 3.
    ASSERT_TRUE(a.closedByPeer());
    ASSERT_TRUE(b.send(rawc::bare(20)));
    ASSERT_TRUE(b.closedByPeer());
  }
  RawConnection c;
  signOn(c);
  ASSERT_TRUE(c.send(rawc::bare(20)));
  ASSERT_TRUE(c.closedByPeer());
  // Each session's log is written as it ends.
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Counts the sign-offs in the latest output. There is one for each ended session, so the count
  // tells how many logs have been written.
  auto signOffs = [&] {
    size_t n = 0;
    for (size_t p = out.find("SignOff"); p != std::string::npos; p = out.find("SignOff", p + 1)) ++n;
    return n;
  };
  do {
    ASSERT_EQ(0, server_.admin({"session", "log", "--node", "node1"}, "", &out));
    if (signOffs() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(3u, signOffs()) << out;
  // "<" marks a verb from the client and ">" one from the server. Then come the name, the code and
  // the length in bytes: Identify is 29 and only its 4-byte header.
  EXPECT_TRUE(std::regex_search(out, std::regex("\\n[0-9]+ +NODE1 +< +Identify +29 +4\\n"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\\n[0-9]+ +NODE1 +> +SignOnResp +28 +[0-9]+\\n"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\\nNODE1 +2\\n"))) << out;  // the peak: two at once, not three
}

// The listener takes the place of the client's scheduler. It is opened before the server starts,
// so that its port can be given in the query and a prompt finds it ready.
TEST_F(ObjStoreE2E, APromptedNodeIsContactedWhenItsWindowOpensAndOnCommand) {
  orva::test::RawListener l;
  ASSERT_TRUE(l.listen());
  // The schedules' clock stands inside the window.
  ASSERT_EQ(0, server_.admin({"schedule", "define", "STANDARD", "NIGHTLY", "--action", "incremental", "--start",
                              "1700000000", "--duration", "60", "--period", "1440"}));
  ASSERT_EQ(0, server_.admin({"schedule", "associate", "STANDARD", "NIGHTLY", "NODE1"}));
  // The clock is 600 seconds past the schedule's start, so the window is already open at the first
  // query.
  ASSERT_EQ(0, server_.set("now", "1700000600"));
  ASSERT_EQ(0, server_.set("schedmode", "prompted"));
  start();
  RawConnection c;
  signOn(c);
  // CSQryPending of a prompted scheduler: the address and port it listens on.
  const std::string port = std::to_string(l.port());
  // Builds verb 32 with a fixed part of 20 bytes. The node, the address and the port are text
  // references at offsets 4, 12 and 16; the server learns only from this query where to send
  // prompts.
  rawc::VerbBuilder q(32, 20);
  q.text(4, "NODE1").u32(8, 1).text(12, "127.0.0.1").text(16, port);
  ASSERT_TRUE(c.send(q.done()));
  Bytes p = c.recv();
  ASSERT_EQ(33u, rawc::code(p));
  EXPECT_EQ(0u, rawc::get32(p, 19));  // the window is open: 0 minutes
  EXPECT_EQ(2u, rawc::get32(p, 45));        // the server's mode: prompted
  // Thirteen bytes: a 4-byte header with the length 0x000D and the code 0x26 (38), a 4-byte
  // reference with offset 0 and length 5, then the five letters of the node.
  const Bytes prompt{0x00, 0x0D, 0x26, 0xA5, 0x00, 0x00, 0x00, 0x05, 'N', 'O', 'D', 'E', '1'};
  // The window is open: the server prompts once for it, within a few seconds.
  EXPECT_EQ(prompt, l.acceptAndRead(8000));
  std::string out, err;
  ASSERT_EQ(0, server_.admin({"schedule", "contacts"}, "", &out));
  // The contact list shows the address and port taken from the query, which the command below
  // depends on: without them it is refused.
  EXPECT_TRUE(std::regex_search(out, std::regex("NODE1 +127\\.0\\.0\\.1 +" + port))) << out;
  // On command, again.
  ASSERT_EQ(0, server_.admin({"schedule", "contact", "node1"}, "", &out, &err)) << err;
  EXPECT_EQ(prompt, l.acceptAndRead());
  ASSERT_TRUE(c.send(rawc::bare(20)));
}

// Runs one short session with capture switched on and looks for its verbs, header bytes included,
// in the files of the capture directory.
TEST_F(ObjStoreE2E, CaptureWritesEachSessionsVerbsInHex) {
  const std::string dir = server_.store() + "/../capture";
  start({"--capture", dir});
  RawConnection c;
  signOn(c);
  ASSERT_TRUE(c.send(rawc::bare(20)));
  ASSERT_TRUE(c.closedByPeer());
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (text.find("SignOff") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // The text is built anew on each pass. The files may still be growing, and adding to the old
    // text would repeat what was read before.
    text.clear();
    for (auto& e : std::filesystem::directory_iterator(dir)) {
      std::ifstream f(e.path());
      std::stringstream ss;
      ss << f.rdbuf();
      text += ss.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Identify is its header alone: length 0004, code 1d (29) and the closing byte a5. SignOff below
  // reads the same way, with code 14 (20).
  EXPECT_NE(std::string::npos, text.find("< Identify 00041da5\n")) << text;
  EXPECT_NE(std::string::npos, text.find("> IdentifyResp ")) << text;
  EXPECT_NE(std::string::npos, text.find("< SignOff 000414a5\n")) << text;
}

// No server is started, so it is the command itself that connects to the listener. It has finished
// before acceptAndRead() is called; the connection and its bytes wait in the listening socket
// until then.
TEST_F(ObjStoreE2E, PromptTellsTheClientItsNode) {
  orva::test::RawListener l;
  ASSERT_TRUE(l.listen());
  std::string out, err;
  ASSERT_EQ(0, server_.admin({"schedule", "prompt", "node1", "--address", "127.0.0.1", "--port",
                              std::to_string(l.port())},
                             "", &out, &err))
      << err;
  // The prompt verb (38), data area at 8: the node's name.
  EXPECT_EQ((Bytes{0x00, 0x0D, 0x26, 0xA5, 0x00, 0x00, 0x00, 0x05, 'N', 'O', 'D', 'E', '1'}), l.acceptAndRead());
}

}  // namespace

namespace {
// The listing commands show what the sessions left, one line each.
TEST_F(ObjStoreE2E, ListingsShowWhatTheSessionsLeft) {
  // Set for "node1" in lower case, and expected under the node registered as NODE1 in the option
  // listing below.
  ASSERT_EQ(0, server_.admin({"node", "option", "set", "node1", "compression", "yes", "--force"}));
  start();
  RawConnection c;
  signOn(c);
  uint32_t fs = addFs(c, "\\\\host\\c$");
  // The insert announces 5 bytes, but header and "hello" make 15. The listing below must show 15,
  // the size of the data that arrived.
  ASSERT_TRUE(c.send(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\A.TXT", cls_, bcg_, kAttrs, 5),
                          rawc::data(kHeader + "hello"), rawc::endTxn(1)})));
  ASSERT_EQ(rawc::endTxn(1, 0), c.recv());
  ASSERT_TRUE(c.send(rawc::eventLog(4961, 2, "", "ANS4961I a line\nof text")));
  // The event has no answer of its own to wait for. An empty transaction is sent behind it on the
  // same connection, and its answer shows that the server has got past the event.
  ASSERT_TRUE(c.send(rawc::bare(18)));
  ASSERT_TRUE(c.send(rawc::endTxn(1)));
  ASSERT_EQ(rawc::endTxn(1, 0), c.recv());  // the event was taken before it
  std::string out, err;
  ASSERT_EQ(0, server_.admin({"object", "list", "--node", "node1"}, "", &out, &err)) << err;
  // One whole line: the file space id, then 1, the state, the size 15, a time, an empty column, 64
  // hex digits and the name. The name comes last, right before the newline.
  EXPECT_TRUE(std::regex_search(out, std::regex("\nNODE1 +[0-9]+ +" + std::to_string(fs) +
                                                " +1 +active +15 +[-0-9T:]+ +- +[0-9a-f]{64} \\\\D\\\\A\\.TXT\n"))) << out;
  ASSERT_EQ(0, server_.admin({"filespace", "list", "--node", "node1"}, "", &out, &err)) << err;
  // Backslashes are doubled once for C++ and once for the regular expression, so this pattern
  // matches the plain text \\host\c$.
  EXPECT_TRUE(std::regex_search(out, std::regex("\nNODE1 +" + std::to_string(fs) + " +\\\\\\\\host\\\\c\\$ +NTFS "))) << out;
  ASSERT_EQ(0, server_.admin({"event", "list", "--node", "node1"}, "", &out, &err)) << err;
  // The message was sent with a newline in it. It is listed with a space instead, so that an event
  // stays on one line.
  EXPECT_TRUE(std::regex_search(out, std::regex("NODE1 +[0-9]+ +4961 +2 +ANS4961I a line of text\n"))) << out;
  ASSERT_EQ(0, server_.admin({"node", "option", "list", "node1"}, "", &out, &err)) << err;
  // The two "yes" columns are the value and the force flag given when the option was set.
  EXPECT_TRUE(std::regex_search(out, std::regex("\nCOMPRESSION +[0-9]+ +yes +yes\n"))) << out;
  // A node with nothing shows the headers alone (an unregistered one is an error).
  ASSERT_EQ(0, server_.registerNode("NODE9", "pw"));
  ASSERT_EQ(0, server_.admin({"object", "list", "--node", "node9"}, "", &out, &err)) << err;
  // A single newline means the header line and no rows.
  EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n')) << out;
}
}  // namespace
