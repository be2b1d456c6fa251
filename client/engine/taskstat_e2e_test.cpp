// The end-of-task statistics against the test backup server: the lines go
// to the server's event log in their order, a scheduled run whose session
// went away reports on a session of its own, and the schedule log frames
// the report.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "des.h"
#include "hostfixture.h"
#include "orva/host.h"
#include "nlcat.h"
#include "nloptview.h"
#include "sess.h"
#include "sessctl.h"
#include "sesstest.h"
#include "taskstat.h"

namespace {

// Fourteen numbers for a report of thirteen lines: 14953 and 14954 stand for the same line, the
// first sent by an archive and the second by a backup.
const char kStatsMessages[] = "14952,14953,14954,14957,14958,14959,14960,14961,14963,14964,14966,14967,14968,14970";

// The view is static so that the returned pointer stays good after the call; it is reset each
// time, so no change made by an earlier reader carries over.
nlOptView* schedLogView() {
  static nlOptView v;
  v = nlOptView{};
  std::strcpy(v.schedLogName, "C:\\sched.log");
  v.errorLogRetDays = 10000;
  return &v;
}

class StatisticsE2E : public commtest::SignedOnSession {
 protected:
  void prepareServer() override {
    SignedOnSession::prepareServer();
    ASSERT_EQ(server_.set("eventvector", kStatsMessages), 0);
  }
  void SetUp() override {
    SignedOnSession::SetUp();
    // A fatal failure in the base's SetUp returns only from that function, so it has to be asked
    // for here before more is built on a session that may not exist.
    if (HasFatalFailure()) return;
    ASSERT_NE(nlGlobalInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    ASSERT_EQ(NLInit(orva::test::hostCopyRepository(ORVA_BIN_DIR).c_str(), 10, nullptr), 0);
    nlSetOptViewProvider(schedLogView);
  }
  // Undone in the reverse order of SetUp: the view provider first, then the catalogue, and the
  // session last.
  void TearDown() override {
    nlSetOptViewProvider(nullptr);
    nlGlobalTerm();
    SignedOnSession::TearDown();
  }

  // The message numbers of the node's events, in the order the server got
  // them, with the session that sent each.
  void events(std::vector<int>* msgs, std::vector<long long>* sessions) {
    std::string out, err;
    ASSERT_EQ(server_.admin({"event", "list", "--node", "NODE1"}, "", &out, &err), 0) << err;
    std::istringstream in(out);
    std::string line;
    // The first group is the session and the second the message number, so "... NODE1 12 14952
    // ..." gives 12 and 14952. Rows of another shape, such as headings, don't match and are
    // skipped.
    const std::regex row("^\\S+ +NODE1 +([0-9]+) +([0-9]+) ");
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, row)) continue;
      sessions->push_back(std::stoll(m[1]));
      msgs->push_back(std::stoi(m[2]));
    }
  }

  std::string schedLog() { return orva::test::readFile(hostLinuxPath("C:\\sched.log")); }

  // The counters are set in the tasklet, not in the accumulator, and no test here drains the
  // queue, so ccDisplayStats itself has to fold them in before it reports. processed must stay
  // above 0, since a run that inspected nothing sends no lines.
  void fill(DccTaskletStatus* t) {
    t->processed = 7;
    t->backedUp = 5;
    t->failed = 1;
    t->deleted = 2;
    t->action5 = 3;
    t->action8 = 4;
    t->action9or27 = 6;
    t->bytesSent = 4096;
    t->bytesBefore = 4096;
    t->bytesAfter = 1024;
    t->transferUsec = 2000000.0;
  }
};

// The order of sending is not numeric: 14957 follows 14960, and 14964, the elapsed time, comes
// last. The lists are compared whole, so a missing, doubled or moved line fails the test.
const std::vector<int> kBackupOrder = {14952, 14954, 14958, 14960, 14957, 14970, 14959,
                                       14961, 14963, 14966, 14967, 14968, 14964};

TEST_F(StatisticsE2E, TheLinesReachTheServerInTheirOrder) {
  DccTaskStatus ts(s_);
  ASSERT_EQ(ts.ccInitTaskStatus(4), 0);  // an archive
  DccBStatusOutput out;
  ts.ccSetOutput(&out, 0, 4, 0);
  DccTaskletStatus* t = ts.ccAddTasklet(s_, 0);
  ASSERT_NE(t, nullptr);
  fill(t);
  const int type = s_->sessGetUChar(s_, SA_CLIENTTYPE);
  ts.ccDisplayStats();
  EXPECT_EQ(sessIsConnected(s_), 1) << "a session of the caller's is left as it was";
  std::vector<int> msgs;
  std::vector<long long> sessions;
  events(&msgs, &sessions);
  std::vector<int> want = kBackupOrder;
  want[1] = 14953;  // archived, not backed up
  EXPECT_EQ(msgs, want) << server_.log();
  EXPECT_EQ(std::set<long long>(sessions.begin(), sessions.end()).size(), 1u) << "all on the caller's session";
  EXPECT_EQ(s_->sessGetUChar(s_, SA_CLIENTTYPE), type);
  EXPECT_EQ(schedLog(), "") << "not a scheduled run";
}

TEST_F(StatisticsE2E, AScheduledRunWhoseSessionWentReportsOnAnotherAndEndsIt) {
  ASSERT_EQ(s_->sessClose(s_), 0);
  // Set before the report so that the check at the end can tell that the client type was put back
  // after the report's own session was closed.
  s_->sessSetUChar(s_, SA_CLIENTTYPE, SESS_CT_SCHEDULED);
  DccTaskStatus ts(s_);
  ASSERT_EQ(ts.ccInitTaskStatus(1), 0);
  DccBStatusOutput out;
  ts.ccSetOutput(&out, 0, 1, 1);
  DccTaskletStatus* t = ts.ccAddTasklet(s_, 0);
  ASSERT_NE(t, nullptr);
  fill(t);
  ts.ccDisplayStats();
  std::vector<int> msgs;
  std::vector<long long> sessions;
  events(&msgs, &sessions);
  EXPECT_EQ(msgs, kBackupOrder) << server_.log();
  // All on the one session made for the report (the run's own had ended).
  const std::set<long long> used(sessions.begin(), sessions.end());
  EXPECT_EQ(used.size(), 1u);
  EXPECT_EQ(used.count(1), 0u);
  // The report's session is closed again and the run's client type back.
  EXPECT_EQ(s_->sessIsSignedOn(s_), 0);
  EXPECT_EQ(s_->sessGetUChar(s_, SA_CLIENTTYPE), SESS_CT_SCHEDULED);
  const std::string log = schedLog();
  const size_t begin = log.find("--- Statistics of the scheduled event begin ---");
  const size_t end = log.find("--- Statistics of the scheduled event end ---");
  EXPECT_NE(begin, std::string::npos) << log;
  EXPECT_NE(end, std::string::npos) << log;
  EXPECT_LT(begin, end) << log;
}

TEST_F(StatisticsE2E, NothingInspectedSendsNothingButAScheduledRunStillOpensItsFrame) {
  DccTaskStatus ts(s_);
  ASSERT_EQ(ts.ccInitTaskStatus(0), 0);
  DccBStatusOutput out;
  ts.ccSetOutput(&out, 0, 0, 1);
  // The new tasklet's counters stay at 0, so the report stops after its opening frame line: no
  // event reaches the server and no closing line reaches the schedule log.
  ASSERT_NE(ts.ccAddTasklet(s_, 0), nullptr);
  ts.ccDisplayStats();
  std::vector<int> msgs;
  std::vector<long long> sessions;
  events(&msgs, &sessions);
  EXPECT_TRUE(msgs.empty());
  const std::string log = schedLog();
  EXPECT_NE(log.find("--- Statistics of the scheduled event begin ---"), std::string::npos) << log;
  EXPECT_EQ(log.find("--- Statistics of the scheduled event end ---"), std::string::npos) << log;
}

}  // namespace
