/*
 * Drives vsSessionManager from end to end through a scripted connection and compares the verbs it
 * sends, byte by byte or by code, with expected lists. A test queues the client's verbs with
 * sc_.addInput before the call. Verbs that have to wait for an answer go into replies_, each keyed
 * by the server verb that releases it. Volumes come from volumes_, and the requests made for them
 * are collected in prompts_. The last tests call the pattern builder, the pattern list and the
 * reason map directly, without a running session.
 */
#include "vsmgr.h"
#include "vstest.h"

using namespace vstest;
using commtest::logged;

namespace {

std::string identify() { return shortVerb(29, ""); }
std::string signOn(const std::string& node) {
  VerbBuilder b(42);
  b.put8(10, 2);
  b.str(5, 7, "WinNT");
  b.str(11, 13, node);
  b.str(15, 17, "");
  b.str(20, 22, "en");
  return b.shortv(26);
}
// The second name decides the last sign-on answer: 59 when it equals the node name of the SignOn
// before it, 17 when it differs.
std::string signOnEnhanced(const std::string& name2) {
  VerbBuilder b(33);
  b.str(12, 14, "x");
  b.str(17, 19, name2);
  return b.shortv(27);
}
std::string signOff() { return shortVerb(20, ""); }
std::string beginTxn() { return shortVerb(18, ""); }
// The length 2 has to be given, because a plain C string would end at the zero byte and lose half
// of the body.
std::string endTxnFromClient() { return shortVerb(19, std::string("\x01\x00", 2)); }
// In these tests type 1 selects files, 2 directories and 5 both.
std::string nqr(unsigned type, const std::string& fs, const std::string& hl, const std::string& ll) {
  VerbBuilder b(105);
  b.str(21, 23, "SET");
  b.str(26, 28, "NODE1");
  b.str(30, 32, "");
  b.put8(34, type);
  b.str(35, 37, fs);
  b.str(39, 41, hl);
  b.str(43, 45, ll);
  return b.ext(0x1600);
}
// A short verb: total length 6 (4 header bytes and 2 of body), code 0x13 = 19, the magic 0xA5,
// then 1 for committed and reason 0.
const std::string kEndTxnOk = std::string("\x00\x06\x13\xA5\x01\x00", 6);
// Same layout as kEndTxnOk, with 2 in place of 1 and the reason in the last byte.
std::string endTxnAbort(int reason) { return std::string("\x00\x06\x13\xA5\x02", 5) + (char)reason; }
// An extended verb: code 0x1700 in bytes 4 to 7 and total length 0x1D = 29, which is the 12-byte
// header, the reason byte and 16 zero bytes.
std::string endNqr(int reason) {
  return std::string("\x00\x00\x08\xA5\x00\x00\x17\x00\x00\x00\x00\x1D", 12) + (char)reason + std::string(16, '\0');
}

class MgrTest : public VsSessionTest {
 protected:
  DccVirtualServerCU cu_;
  std::vector<unsigned> sentCodes() {
    std::vector<unsigned> out;
    for (const std::string& v : sentVerbs()) out.push_back(codeOf(v));
    return out;
  }
  // What the server sent, without its volume requests.
  std::vector<std::string> answers() {
    std::vector<std::string> out;
    // Volume requests are checked through prompts_ instead, so one expected answer list serves
    // however many volumes a set is spread over.
    for (const std::string& v : sentVerbs())
      if (codeOf(v) != 0x10000 && codeOf(v) != 9) out.push_back(v);
    return out;
  }
  // These three verbs draw four answers (30, 31, 28, 59), which is why later tests start counting
  // at index 4.
  void signedOnSession() { sc_.addInput(identify() + signOn("NODE1") + signOnEnhanced("NODE1")); }
};

TEST_F(MgrTest, SignOnSequenceAndSignOff) {
  struct Case {
    const char* name2;
    unsigned auth;
  } cases[] = {{"NODE1", 59}, {"OTHER", 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name2);
    delete s_;
    // Each case needs a fresh session. sessInit takes it from sUninit to sInit, and setOpened then
    // puts it in sOpened without opening the communication object.
    s_ = new vssess(c_);
    s_->sessInit();
    s_->setOpened();
    sc_.written.clear();
    sc_.addInput(identify() + signOn("NODE1") + signOnEnhanced(c.name2) + signOff());
    EXPECT_EQ(vsSessionManager(&cu_, s_), 0);
    std::vector<unsigned> want{30, 31, 28, c.auth};
    EXPECT_EQ(sentCodes(), want);
    DFccString node, second;
    s_->getString(VSA_NODENAME, &node);
    s_->getString(VSA_SIGNON_E_NAME, &second);
    EXPECT_STREQ(node.text(), "NODE1");
    EXPECT_STREQ(second.text(), c.name2);
  }
}

// The refused verb gets no answer of its own, so the counts cover only the verbs before it: none,
// the one answer to Identify, and the four answers of a full sign-on.
TEST_F(MgrTest, VerbsOutOfStateEndWith113) {
  struct Case {
    const char* what;
    std::string input;
    size_t answers;
  } cases[] = {{"SignOn before Identify", signOn("NODE1"), 0},
               {"SignOff before SignOn", identify() + signOff(), 1},
               {"EndTxn outside a transaction", identify() + signOn("N") + signOnEnhanced("N") + endTxnFromClient(), 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    delete s_;
    s_ = new vssess(c_);
    s_->sessInit();
    s_->setOpened();
    sc_.written.clear();
    // Drops whatever an earlier case left unread, so that it is not taken for the start of this
    // one.
    sc_.input.clear();
    sc_.addInput(c.input);
    EXPECT_EQ(vsSessionManager(&cu_, s_), 113);
    EXPECT_EQ(sentVerbs().size(), c.answers);
  }
}

// Verb 24 is answered with 24 both before Identify and after sign-on, and the sign-on answers
// between the two keep their order.
TEST_F(MgrTest, PingBeforeIdentify) {
  sc_.addInput(shortVerb(24, "") + identify() + signOn("N") + signOnEnhanced("N") + shortVerb(24, "") + signOff());
  EXPECT_EQ(vsSessionManager(&cu_, s_), 0);
  std::vector<unsigned> want{24, 30, 31, 28, 59, 24};
  EXPECT_EQ(sentCodes(), want);
}

// Six verbs are four sign-on answers and one EndTxn for each transaction, so beginTxn itself is
// not answered. The insert (141) is refused with an abort of reason 1, yet the session goes on to
// its SignOff and returns 0.
TEST_F(MgrTest, TransactionEndIsCommittedOtherVerbsAreNot) {
  signedOnSession();
  sc_.addInput(beginTxn() + endTxnFromClient() + beginTxn() + shortVerb(141, std::string(30, '\0')) + signOff());
  EXPECT_EQ(vsSessionManager(&cu_, s_), 0);
  auto verbs = sentVerbs();
  ASSERT_EQ(verbs.size(), 6u);
  EXPECT_EQ(verbs[4], kEndTxnOk);
  EXPECT_EQ(verbs[5], endTxnAbort(1)) << "an insert inside the transaction was not done";
}

// Once Identify is consumed the input is empty. The next receive fails with -50, and the manager
// returns that code unchanged.
TEST_F(MgrTest, ReceiveErrorEndsTheSession) {
  sc_.addInput(identify());
  EXPECT_EQ(vsSessionManager(&cu_, s_), -50);
}

// A backup set: the set's verb, a file space, two files with data, a
// directory, the table of contents.
std::string backupSet() {
  return objectSetInsNorm("weekly set") + objectInsNorm(8, "\\\\node1\\c$", "", "") +
         objectInsNorm(1, "\\\\node1\\c$", "\\docs", "\\a.txt") + framedData("AAAA") + endFramedData() +
         objectInsNorm(1, "\\\\node1\\c$", "\\other", "\\b.txt") + framedData("BBBB") + endFramedData() +
         objectInsNorm(2, "\\\\node1\\c$", "\\docs", "\\sub") + objectSetTOC() +
         objectInsNorm(1, "\\\\node1\\c$", "\\docs", "\\late.txt");
}

class RestoreTest : public MgrTest {
 protected:
  void SetUp() override {
    MgrTest::SetUp();
    // The base SetUp has to run first. The volume and the sign-on are prepared here, so a test
    // only adds its restore request.
    writeHostFile("C:\\set.vol", backupSet());
    volumes_[1] = {1, "C:\\set.vol"};
    signedOnSession();
    // The client's verb after the EndTxn, and its SignOff after the end.
    replies_.push_back({19, endTxnFromClient(), false});
    replies_.push_back({0x1700, signOff(), false});
  }
  std::vector<std::string> restoreAnswers() {
    // Skips the four sign-on answers. The session must have got through sign-on, or there are
    // fewer than four elements to skip.
    auto v = answers();
    return std::vector<std::string>(v.begin() + 4, v.end());
  }
};

// The file-space object (type 8) is sent although the pattern does not cover it, while b.txt is
// left out together with its data frames.
TEST_F(RestoreTest, MatchingObjectsAreStreamedWithTheirData) {
  sc_.addInput(nqr(5, "\\\\node1\\c$", "\\docs\\", "*"));
  EXPECT_EQ(vsSessionManager(&cu_, s_), 0);
  std::vector<std::string> want{objectSetInsNorm("weekly set"),
                                objectInsNorm(8, "\\\\node1\\c$", "", ""),
                                objectInsNorm(1, "\\\\node1\\c$", "\\docs", "\\a.txt"),
                                framedData("AAAA"),
                                endFramedData(),
                                objectInsNorm(2, "\\\\node1\\c$", "\\docs", "\\sub"),
                                kEndTxnOk,
                                endNqr(0)};
  EXPECT_EQ(restoreAnswers(), want);
  EXPECT_EQ(prompts_, std::vector<std::string>{"GetVolumeInfo 1 1"});
  EXPECT_EQ(s_->getWord(VSA_PVRSESS), nullptr) << "the reader is deleted when the manager returns";
}

TEST_F(RestoreTest, SecondRestoreOfTheSessionReadsTheSetAgain) {
  // The replies from SetUp would sign off after the first restore. Here the first 0x1700 releases
  // the second request instead, and only the second 0x1700 releases the SignOff.
  replies_.clear();
  replies_.push_back({19, endTxnFromClient(), false});
  replies_.push_back({0x1700, nqr(5, "\\\\node1\\c$", "\\other\\", "*"), false});
  replies_.push_back({19, endTxnFromClient(), false});
  replies_.push_back({0x1700, signOff(), false});
  sc_.addInput(nqr(5, "\\\\node1\\c$", "\\docs\\", "*"));
  EXPECT_EQ(vsSessionManager(&cu_, s_), 0);
  auto got = restoreAnswers();
  // The first restore gives 8 answers. The second gives 11, because b.txt adds its object verb,
  // its data and the end of its data.
  ASSERT_EQ(got.size(), 8u + 11);
  EXPECT_EQ(got[8], objectSetInsNorm("weekly set"));
  // The first request's pattern stays in the list: its objects come too.
  EXPECT_EQ(got[10], objectInsNorm(1, "\\\\node1\\c$", "\\docs", "\\a.txt"));
  EXPECT_EQ(got[11], framedData("AAAA"));
  EXPECT_EQ(got[12], endFramedData());
  EXPECT_EQ(got[13], objectInsNorm(1, "\\\\node1\\c$", "\\other", "\\b.txt"));
  EXPECT_EQ(got.back(), endNqr(0));
}

// Both layouts break the byte stream at places that are not verb boundaries, and the client must
// still see the same answers as from one file. Only the two-file case asks for a confirmation and
// a second volume.
TEST_F(RestoreTest, BackupSetSpreadOverVolumesAndMedia) {
  const std::string set = backupSet();
  const size_t cut = set.find("\\other") - 20;  // inside the second file's verb
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::vector<std::string> prompts;
  } cases[] = {
      {"two volume files",
       [&] {
         writeHostFile("C:\\set1.vol", set.substr(0, cut));
         writeHostFile("C:\\set2.vol", set.substr(cut));
         volumes_[1] = {1, "C:\\set1.vol"};
         volumes_[2] = {1, "C:\\set2.vol"};
       },
       {"GetVolumeInfo 1 1", "Confirm", "GetVolumeInfo 2 2"}},
      {"a tape",
       [&] {
         // The set is cut at byte 300, so it must be at least that long: substr throws when its
         // start lies past the end.
         makeTape("Tape0", {label("VOL1"), label("HDR1"), label("HDR2"), "", set.substr(0, 300), set.substr(300), ""});
         volumes_[1] = {4, "\\\\.\\Tape0"};
       },
       {"GetVolumeInfo 1 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    delete s_;
    s_ = new vssess(c_);
    s_->sessInit();
    s_->setOpened();
    sc_.written.clear();
    sc_.input.clear();
    prompts_.clear();
    volumes_.clear();
    c.prepare();
    // The replies are shared by both cases. Without this reset the second session would get
    // neither its EndTxn nor its SignOff.
    for (auto& r : replies_) r.used = false;
    signedOnSession();
    // The high-level name "\*" and the low-level name "\b.txt" build the pattern
    // \\NODE1\C$\...\B.TXT, which finds the file below \other.
    sc_.addInput(nqr(1, "\\\\node1\\c$", "\\*", "\\b.txt"));
    EXPECT_EQ(vsSessionManager(&cu_, s_), 0);
    std::vector<std::string> want{objectSetInsNorm("weekly set"), objectInsNorm(8, "\\\\node1\\c$", "", ""),
                                  objectInsNorm(1, "\\\\node1\\c$", "\\other", "\\b.txt"), framedData("BBBB"),
                                  endFramedData(), kEndTxnOk, endNqr(0)};
    EXPECT_EQ(restoreAnswers(), want);
    EXPECT_EQ(prompts_, c.prompts);
  }
}

// The pattern covers a.txt as well, but type 2 keeps only the directory. The file-space object is
// sent whatever type is asked for.
TEST_F(RestoreTest, RequestedTypeFiltersObjects) {
  sc_.addInput(nqr(2, "\\\\node1\\c$", "\\docs\\", "*"));
  EXPECT_EQ(vsSessionManager(&cu_, s_), 0);
  std::vector<std::string> want{objectSetInsNorm("weekly set"), objectInsNorm(8, "\\\\node1\\c$", "", ""),
                                objectInsNorm(2, "\\\\node1\\c$", "\\docs", "\\sub"), kEndTxnOk, endNqr(0)};
  EXPECT_EQ(restoreAnswers(), want);
}

// Only the last two answers are compared. The reason 2 has to appear both in the EndTxn and in the
// closing 0x1700 verb.
TEST_F(RestoreTest, NothingMatchingAnswersReason2) {
  sc_.addInput(nqr(5, "\\\\node1\\c$", "\\nothere\\", "*"));
  EXPECT_EQ(vsSessionManager(&cu_, s_), 0);
  auto got = restoreAnswers();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], endTxnAbort(2));
  EXPECT_EQ(got.back(), endNqr(2));
}

// The volume starts with an object verb (4096 = 0x1000) where the set's verb (4352 = 0x1100) has
// to come first. Nothing of the set is sent, and the manager still returns 0 because a bad set is
// reported to the client and does not end the session.
TEST_F(RestoreTest, FirstVerbNotTheSetsAnswersReason42) {
  writeHostFile("C:\\set.vol", objectInsNorm(1, "FS", "\\HL", "\\LL"));
  sc_.addInput(nqr(5, "\\\\node1\\c$", "\\docs\\", "*"));
  commtest::clearCapture();
  EXPECT_EQ(vsSessionManager(&cu_, s_), 0);
  std::vector<std::string> want{endTxnAbort(42), endNqr(42)};
  EXPECT_EQ(restoreAnswers(), want);
  EXPECT_NE(logged().find("Error: Verb 4096 received, but expected verb 4352.\n"), std::string::npos);
}

TEST_F(RestoreTest, MissingVolumeIsAnsweredWithItsReason) {
  volumes_[1] = {1, "C:\\none.vol"};
  sc_.addInput(nqr(5, "\\\\node1\\c$", "\\docs\\", "*"));
  EXPECT_EQ(vsSessionManager(&cu_, s_), 0);
  std::vector<std::string> want{endTxnAbort(43), endNqr(43)};
  EXPECT_EQ(restoreAnswers(), want);
}

// Verb 59, the last sign-on answer, releases the 0x1400 query, the first EndTxn releases query 184
// and the second releases the SignOff. Each query draws one data verb and one EndTxn, which makes
// the 4 answers after sign-on.
TEST_F(MgrTest, ObjectSetQueryAnswersTheSetsVerb) {
  writeHostFile("C:\\set.vol", backupSet());
  volumes_[1] = {1, "C:\\set.vol"};
  signedOnSession();
  // Each request after the answer to the one before.
  replies_.push_back({59, extVerb(0x1400, std::string(78, '\0')), false});
  replies_.push_back({19, shortVerb(184, ""), false});
  replies_.push_back({19, signOff(), false});
  EXPECT_EQ(vsSessionManager(&cu_, s_), 0);
  auto v = answers();
  ASSERT_EQ(v.size(), 4u + 4);
  EXPECT_EQ(v[4], objectSetInsNorm("weekly set"));
  EXPECT_EQ(v[5], kEndTxnOk);
  // The total length 0x30 = 48 is 13 leading bytes, 25 zeros and the 10 characters of the name.
  // The code 0xB9 is 185.
  std::string desc = std::string("\x00\x30\xB9\xA5\x00\x00\x00\x00\x0A\x00\x0A\x00\x00", 13) + std::string(25, '\0') +
                     "weekly set";
  EXPECT_EQ(v[6], desc);
  EXPECT_EQ(v[7], kEndTxnOk);
  EXPECT_EQ(prompts_, std::vector<std::string>{"GetVolumeInfo 1 1"}) << "the open first volume is rewound";
}

// The volume begins with a data frame instead of the set's verb. The first query ends with 42, the
// one after it with 43, and neither sends a data verb before its EndTxn.
TEST_F(MgrTest, ObjectSetQueryOnABadSetAnswers42) {
  writeHostFile("C:\\set.vol", framedData("x"));
  volumes_[1] = {1, "C:\\set.vol"};
  signedOnSession();
  // Each request after the answer to the one before.
  replies_.push_back({59, extVerb(0x1400, std::string(78, '\0')), false});
  replies_.push_back({19, shortVerb(184, ""), false});
  replies_.push_back({19, signOff(), false});
  EXPECT_EQ(vsSessionManager(&cu_, s_), 0);
  auto v = answers();
  ASSERT_EQ(v.size(), 4u + 2);
  EXPECT_EQ(v[4], endTxnAbort(42));
  EXPECT_EQ(v[5], endTxnAbort(43));
}

// The rows fix the separators: "c" gains a colon, a UNC name gains one only when it ends in "*",
// and an empty file space or low-level name becomes "*".
TEST(RestorePattern, Building) {
  struct Case {
    const char *fs, *hl, *ll, *want;
  } cases[] = {
      {"\\\\node1\\c$", "\\docs\\", "*", "\\\\NODE1\\C$\\DOCS\\*"},
      {"\\\\node1\\c$", "\\docs\\*", "x.txt", "\\\\NODE1\\C$\\DOCS\\...\\X.TXT"},
      // The low-level name's own separator is not doubled.
      {"\\\\node1\\c$", "\\docs\\*", "\\x.txt", "\\\\NODE1\\C$\\DOCS\\...\\X.TXT"},
      {"c", "\\d", "\\f", "C:\\D\\F"},
      {"\\\\srv\\*", "\\d", "\\f", "\\\\SRV\\*:\\D\\F"},
      // The whole set: no file space and no low-level name.
      {"", "\\*", "", "*:\\...\\*"},
      {"", "\\docs\\", "", "*:\\DOCS\\*"},
  };
  for (const Case& c : cases) {
    char out[VS_PATH_SIZE];
    ASSERT_EQ(vsBuildRestorePattern(c.fs, c.hl, c.ll, out, sizeof out), 1);
    EXPECT_STREQ(out, c.want);
  }
  // The high-level name alone is as long as the whole buffer, which leaves no room for the file
  // space, the colon or the terminator.
  std::string big(VS_PATH_SIZE, 'h');
  char out[VS_PATH_SIZE];
  EXPECT_EQ(vsBuildRestorePattern("fs", big.c_str(), "", out, sizeof out), 0) << "does not fit";
}

TEST_F(MgrTest, PatternListDropsDuplicatesAndFirstMatchDecides) {
  vsPattern* list = nullptr;
  ASSERT_EQ(vsAddPattern(&list, "\\\\NODE1\\C$\\DOCS\\*", VS_PATTERN_INCLUDE), 0);
  ASSERT_EQ(vsAddPattern(&list, "\\\\NODE1\\C$\\DOCS\\*", VS_PATTERN_INCLUDE), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->next, nullptr) << "the same pattern is stored once";
  EXPECT_EQ(vsMatchPatterns(list, "\\\\node1\\c$\\docs\\a.txt"), 1);
  EXPECT_EQ(vsMatchPatterns(list, "\\\\node1\\c$\\other\\a.txt"), 0);
  ASSERT_EQ(vsAddPattern(&list, "\\\\NODE1\\C$\\DOCS\\A.TXT", VS_PATTERN_EXCLUDE), 0);
  EXPECT_EQ(vsMatchPatterns(list, "\\\\node1\\c$\\docs\\a.txt"), 0) << "the newest matching pattern decides";
  EXPECT_EQ(vsMatchPatterns(list, "\\\\node1\\c$\\docs\\b.txt"), 1);
  // The bracket is never closed, so the pattern is refused with 412. The list built so far is
  // still freed as usual.
  EXPECT_EQ(vsAddPattern(&list, "\\\\NODE1\\C$\\[AB", VS_PATTERN_INCLUDE), 412);
  vsFreePatterns(list);
}

// The built pattern is "*:\...\*". It has to match UNC names too, although they contain no colon.
TEST_F(MgrTest, TheWholeSetPatternMatchesEveryObject) {
  char pattern[VS_PATH_SIZE];
  ASSERT_EQ(vsBuildRestorePattern("", "\\*", "", pattern, sizeof pattern), 1);
  vsPattern* list = nullptr;
  ASSERT_EQ(vsAddPattern(&list, pattern, VS_PATTERN_INCLUDE), 0);
  for (const char* name : {"\\\\host\\c$\\data", "\\\\host\\c$\\data\\a.txt", "\\\\host\\d$\\x\\y\\z.bin",
                           "C:\\f.txt", "D:\\deep\\er\\g"})
    EXPECT_EQ(vsMatchPatterns(list, name), 1) << name;
  vsFreePatterns(list);
}

// 0, 2 and 42 pass through unchanged, 101 becomes 3, and one group of codes shares 43, the reason
// a missing volume gives. The codes in the last row all become 1.
TEST(EndTxnReason, Map) {
  struct Case {
    int code, reason;
  } cases[] = {{0, 0},     {2, 2},     {42, 42},   {101, 3},   {109, 43},  {110, 43}, {112, 43},
               {114, 43},  {4203, 43}, {4204, 43}, {4205, 43}, {4206, 43}, {4207, 43}, {4210, 43},
               {102, 1},   {121, 1},   {4215, 1},  {136, 1}};
  for (const Case& c : cases) EXPECT_EQ(vsMapEndTxnReason(c.code), c.reason) << c.code;
}

}  // namespace
