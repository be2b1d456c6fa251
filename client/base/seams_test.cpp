// The seams table: each seam's code, what a missing seam traces and when.
#include "seams.h"
#include <gtest/gtest.h>
#include <cstring>
#include <set>
#include <string>
#include "hostfixture.h"
#include "orva/host.h"
#include "trace.h"

namespace {

// Gives each test an open trace file with GENERAL off, so nothing about seams is traced until the
// test switches it on.
class Seams : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    std::memset(traceFlags, 0, sizeof traceFlags);
    ASSERT_EQ(traceInit(), 0);
    path_ = hostLinuxPath("C:\\") + "/trace.out";
    ASSERT_EQ(traceOpenFile(kName), 0);
    traceSetFlags("-PREFIX -TIMESTAMP");
    // The once-only flags live as long as the process; one left set by an earlier test would
    // suppress the line this test looks for.
    seamResetTraced();
  }
  void TearDown() override {
    traceClose();
    traceTerm();
    std::memset(traceFlags, 0, sizeof traceFlags);
    seamResetTraced();
    HostTest::TearDown();
  }
  // Closes the trace before reading it and opens it again, so a test can go on tracing and call
  // this more than once.
  std::string traced() {
    traceClose();
    std::string t = orva::test::readFile(path_);
    EXPECT_EQ(traceOpenFile(kName), 0);
    return t;
  }
  static constexpr const char* kName = "C:\\trace.out";  // the trace's Windows name
  std::string path_;                                      // and its Linux path
};

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Seams, EverySeamHasItsOwnCodeNameAndState) {
  struct Case {
    int kind;
    int rc;
    const char* name;
    int pending;
  };
  const Case cases[] = {
      {SEAM_COMM, 9901, "communication", 0},          {SEAM_DES, 9902, "DES cipher", 0},
      {SEAM_PSWD, 9903, "stored passwords", 0},       {SEAM_FIO, 9904, "file subsystem", 0},
      {SEAM_SERVER_OPTIONS, 9905, "server options", 0}, {SEAM_POLICY, 9906, "policy set", 0},
      {SEAM_BACKUP_ENGINE, 9908, "backup-restore engine", 0},
  };
  std::set<int> codes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seamRc(c.kind), c.rc);
    EXPECT_STREQ(seamName(c.kind), c.name);
    EXPECT_EQ(seamIsPending(c.kind), c.pending);
    // GENERAL is off here, so this checks the answer alone; the code comes back whether or not a
    // line is traced.
    EXPECT_EQ(seamMissing(c.kind, "call"), c.rc);
    codes.insert(c.rc);
  }
  // A set drops duplicates, so reaching SEAM_COUNT proves that the codes differ and that no seam
  // was left out of the table.
  EXPECT_EQ(codes.size(), (size_t)SEAM_COUNT);
  // The values just outside both ends of the valid range.
  for (int bad : {-1, (int)SEAM_COUNT}) {
    EXPECT_EQ(seamRc(bad), 0);
    EXPECT_EQ(seamName(bad), nullptr);
    EXPECT_EQ(seamMissing(bad, "call"), 0);
    EXPECT_EQ(seamNeededBy(bad, 0), 0);
  }
}

TEST_F(Seams, ClientTypesThatUseEachSeam) {
  for (int type = 0; type <= 8; ++type) {
    SCOPED_TRACE(type);
    // These two types have their bits cleared in the mask 0x1F5. For type 3, 0x1F5 >> 3 is 0x3E,
    // whose lowest bit is 0.
    const bool admin = type == 1 || type == 3;
    for (int k : {SEAM_COMM, SEAM_DES, SEAM_PSWD, SEAM_FIO, SEAM_BACKUP_ENGINE})
      EXPECT_EQ(seamNeededBy(k, type), 1) << k;
    EXPECT_EQ(seamNeededBy(SEAM_SERVER_OPTIONS, type), admin ? 0 : 1);
    EXPECT_EQ(seamNeededBy(SEAM_POLICY, type), admin ? 0 : 1);
  }
  EXPECT_EQ(seamNeededBy(SEAM_COMM, 9), 0);
  EXPECT_EQ(seamNeededBy(SEAM_COMM, -1), 0);
}

// Once per seam, naming the first call; a call made while the trace is off
// leaves the report for later.
TEST_F(Seams, AMissingSeamIsTracedOncePerSeam) {
  EXPECT_EQ(seamMissing(SEAM_DES, "early"), RC_SEAM_DES);
  traceSetFlags("GENERAL");
  EXPECT_EQ(seamMissing(SEAM_DES, "cuVerUpd"), RC_SEAM_DES);
  EXPECT_EQ(seamMissing(SEAM_DES, "cuVerUpd"), RC_SEAM_DES);
  EXPECT_EQ(seamMissing(SEAM_DES, "sessHandshake"), RC_SEAM_DES);
  EXPECT_EQ(seamMissing(SEAM_POLICY, "psqQuery"), RC_SEAM_POLICY);
  // The pending report has its own flag, so the policy seam gives two lines, one of each kind,
  // although seamMissing has already reported it.
  seamTracePending(SEAM_POLICY);
  seamTracePending(SEAM_POLICY);
  std::string t = traced();
  EXPECT_EQ(countOf(t, "the DES cipher seam is not installed"), 1) << t;
  EXPECT_EQ(countOf(t, "cuVerUpd(): the DES cipher seam is not installed; answering 9902.\n"), 1) << t;
  EXPECT_EQ(countOf(t, "early"), 0) << t;
  EXPECT_EQ(countOf(t, "psqQuery(): the policy set seam is not installed; answering 9906.\n"), 1) << t;
  EXPECT_EQ(countOf(t, "Pending: the policy set seam is not installed; its steps are skipped.\n"), 1) << t;

  seamResetTraced();
  seamMissing(SEAM_DES, "again");
  EXPECT_EQ(countOf(traced(), "again(): the DES cipher seam"), 1);
}

TEST_F(Seams, MarksAreKeptPerSeam) {
  EXPECT_EQ(seamIsMarked(SEAM_DES), 0);
  seamSetInstalled(SEAM_DES, 1);
  EXPECT_EQ(seamIsMarked(SEAM_DES), 1);
  EXPECT_EQ(seamIsMarked(SEAM_POLICY), 0);
  // Puts the mark back by hand, because seamResetTraced leaves marks alone and a later test would
  // still see it.
  seamSetInstalled(SEAM_DES, 0);
  EXPECT_EQ(seamIsMarked(SEAM_DES), 0);
  // SEAM_COUNT is one past the last mark, so without the range check this would write outside the
  // array.
  seamSetInstalled(SEAM_COUNT, 1);  // ignored
  EXPECT_EQ(seamIsMarked(SEAM_COUNT), 0);
}

}  // namespace
