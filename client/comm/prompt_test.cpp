// The console prompts against the scripted console and the English
// message repository.
#include "prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bxmem.h"
#include "hostfixture.h"
#include "mempool.h"
#include "nlcat.h"
#include "optblock.h"
#include "orva/host.h"
#include "orvawin.h"
#include "osinfo.h"
#include "sess.h"
#include "trace.h"

namespace {

// Drives the console prompts with scripted keys and compares the transcript, the filled buffers
// and the return codes with what is expected. The fixture loads the message catalogue, and msg
// renders the same texts the prompts print, so no wording is fixed in the tests. Calling keys
// starts a new script and transcript; a test then sends a record through conPromptCallback or
// calls a reader directly and looks at out. A leftover key seen by _kbhit shows that a prompt did
// not read. Another group covers stream separation, callback installation and records filled from
// a session.
int32_t gRunAsService = 0, gReplace = 1, gEventLogging = 0, gClusterNode = 0, gUnicode = 0, gCliType = 0;
// Hands out addresses of globals, so a test can change an option by assigning the variable, with
// no need to install the view again. gRunAsService set to 1 is how the tests switch prompting off.
int optView(osOptView* v) {
  v->bRunAsService = &gRunAsService;
  v->replace = &gReplace;
  v->bEventLogging = &gEventLogging;
  v->bClusterNode = &gClusterNode;
  v->useUnicodeFileNames = &gUnicode;
  v->clitype = &gCliType;
  return 1;
}

// The catalogue's text of a message, as the prompts must show it.
std::string msg(unsigned num, ...) {
  char buf[NL_OUTBUF_SIZE];
  va_list ap;
  va_start(ap, num);
  nlVSPrintMsg(buf, num, ap);
  va_end(ap);
  return buf;
}

// Each string is two keys to the reader: the 0xE0 prefix and the scan code that conReadHidden
// compares with 0x4B, 0x4D or 0x53.
const std::string kLeft = "\xE0\x4B", kRight = "\xE0\x4D", kDelete = "\xE0\x53";

// Gives every test a loaded catalogue, the console form as callback and interactive options, and
// undoes this afterwards.
class PromptTest : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(bxmemInit(), 0);
    mpInit();
    std::memset(traceFlags, 0, sizeof traceFlags);
    ASSERT_NE(nlGlobalInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    // The programs' folder as a drive: the repository is found by Windows name.
    ASSERT_TRUE(hostMapDrive('Y', ORVA_BIN_DIR));
    ASSERT_EQ(NLInit("Y:\\bxcameng.txt", 10, nullptr), 0);
    // Guards the comparisons in the tests: with an empty catalogue text, a search of the
    // transcript would succeed at any place and prove nothing.
    ASSERT_FALSE(msg(11083).empty());
    // Some tests set this to 1 and do not put it back, so the reset here keeps them from affecting
    // the next test.
    gRunAsService = 0;
    psSetOsOptViewProvider(optView);
    promptSetCallback(nullptr);
  }
  void TearDown() override {
    // Leaves the scripted console before the host layer goes down; the rest of the teardown runs
    // in the reverse order of the set-up.
    hostConsoleUseTerminal();
    promptSetCallback(nullptr);
    psSetOsOptViewProvider(nullptr);
    nlGlobalTerm();
    mpTerm();
    HostTest::TearDown();
  }
  void keys(const std::string& k) { hostConsoleUseScript(k); }
  std::string out() { return hostConsoleTranscript(); }
  // The pieces appear in the transcript in this order.
  void expectInOrder(const std::vector<std::string>& pieces) {
    std::string t = out();
    // The search position moves past each match, so a piece listed twice must occur twice, and one
    // found only before an earlier piece counts as missing.
    size_t at = 0;
    for (const std::string& p : pieces) {
      size_t f = t.find(p, at);
      ASSERT_NE(f, std::string::npos) << "missing '" << p << "' after " << at << " in:\n" << t;
      at = f + p.size();
    }
  }
  // The null session makes notGenerate 1 and pswdStateZero 0, and non-null buffers get capacity
  // 64, so callers with smaller arrays must lower the capacity themselves.
  promptIdentityRec identity(char* node, char* user, char* pw) {
    promptIdentityRec r{};
    promptFillIdentity(nullptr, &r, node, user, pw);
    return r;
  }
};

TEST_F(PromptTest, NodeNameIsAskedAndUpperCased) {
  keys("node1\r");
  char node[65] = "";
  promptIdentityRec r = identity(node, nullptr, nullptr);
  EXPECT_EQ(conPromptCallback(1, &r), 0);
  EXPECT_STREQ(node, "NODE1");
  // The transcript holds the name as typed: upper-casing changes the buffer after the echo, not
  // the screen.
  expectInOrder({msg(11083), "node1", "\n"});
}

TEST_F(PromptTest, KnownNodeNameIsShownAndNothingAsked) {
  // The one scripted key is bait: a prompt that read by mistake would consume it, and _kbhit below
  // would no longer report 1.
  keys("x");
  char node[65] = "MYNODE";
  promptIdentityRec r = identity(node, nullptr, nullptr);
  EXPECT_EQ(conPromptCallback(1, &r), 0);
  EXPECT_EQ(out(), msg(11084, "MYNODE"));
  EXPECT_EQ(_kbhit(), 1);  // the key is still there
  // Quiet: not even shown.
  keys("x");
  r.quietOrTwoId = 1;
  EXPECT_EQ(conPromptCallback(1, &r), 0);
  EXPECT_EQ(out(), "");
}

TEST_F(PromptTest, NodeLineKeepsCapacityLessOneAndDropsTheRest) {
  keys("abcdefgh\rnext\r");
  char node[8] = "";
  promptIdentityRec r = identity(node, nullptr, nullptr);
  // Must replace the 64 set by identity, because the array has just 8 bytes. Being below the array
  // size as well, 5 shows that the limit comes from the record: four characters plus the
  // terminator.
  r.nodeNameCapacity = 5;
  EXPECT_EQ(conPromptCallback(1, &r), 0);
  EXPECT_STREQ(node, "ABCD");
  // Reads from the same script, so this line starts right after the CR that ended the first one.
  char second[16] = "";
  EXPECT_EQ(conReadLine(second, sizeof second), 0);
  EXPECT_STREQ(second, "next");  // the first line's rest did not leak into it
}

// Runs types 9, 10 and 11 over filled and empty names and both flags. Type 9 asks the user id if
// either flag is 1, type 10 stops at the node name, and type 11 has no console handler, so its
// empty names stay empty.
TEST_F(PromptTest, IdentityTypesAskOnlyForWhatIsMissing) {
  struct Case {
    const char* name;
    int type;
    const char* node;
    const char* user;
    uint32_t notGenerate, stateZero;
    const char* keys;
    const char* wantNode;
    const char* wantUser;
    bool asksNode, asksUser;
  };
  const Case cases[] = {
      {"9: both known", 9, "N1", "U1", 1, 1, "zz\r", "N1", "U1", false, false},
      {"9: user id asked", 9, "N1", "", 1, 0, "bob\r", "N1", "BOB", false, true},
      {"9: state 0 asks the user id", 9, "N1", "", 0, 1, "bob\r", "N1", "BOB", false, true},
      {"9: GENERATE, state known", 9, "N1", "", 0, 0, "bob\r", "N1", "", false, false},
      {"9: both asked", 9, "", "", 1, 0, "n2\ru2\r", "N2", "U2", true, true},
      {"10: node only", 10, "", "", 1, 1, "n3\r", "N3", "", true, false},
      {"10: known node", 10, "N4", "", 1, 1, "zz\r", "N4", "", false, false},
      {"11: nothing", 11, "", "", 1, 1, "zz\r", "", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keys(c.keys);
    char node[65], user[65], pw[65] = "";
    snprintf(node, sizeof node, "%s", c.node);
    snprintf(user, sizeof user, "%s", c.user);
    promptIdentityRec r = identity(node, user, pw);
    // The flags from the null session are overwritten, so each table row decides alone whether the
    // user id is wanted.
    r.notGenerate = c.notGenerate;
    r.pswdStateZero = c.stateZero;
    EXPECT_EQ(conPromptCallback(c.type, &r), 0);
    EXPECT_STREQ(node, c.wantNode);
    EXPECT_STREQ(user, c.wantUser);
    EXPECT_EQ(out().find(msg(11083)) != std::string::npos, c.asksNode);
    // The question names the node, and by then the name has been upper-cased: for the keys "n2"
    // the text searched for contains "N2".
    EXPECT_EQ(out().find(msg(11221, c.wantNode)) != std::string::npos, c.asksUser);
    // Searching for two messages would miss other output, so rows without questions also require a
    // completely empty transcript.
    if (!c.asksNode && !c.asksUser) {
      EXPECT_EQ(out(), "");
    }
  }
}

TEST_F(PromptTest, PasswordIsHiddenAndEchoedAsStars) {
  keys("Secret\r");
  // The old content must not survive, since the prompt asks even when the buffer is already
  // filled.
  char pw[65] = "old";
  promptPasswordRec r{};
  snprintf(r.identity, sizeof r.identity, "NODE1");
  r.password = pw;
  r.capacity = 64;
  EXPECT_EQ(conPromptCallback(3, &r), 0);
  EXPECT_STREQ(pw, "Secret");  // passwords keep their case here
  // Typing at the end of the line draws one star per key and no backspaces, so six keys give
  // exactly six stars. The two line ends come from the prompt itself, after the read.
  EXPECT_EQ(out(), msg(11085, "NODE1") + "******" + "\n\n");
  EXPECT_EQ(out().find("Secret"), std::string::npos);

  keys("x\r");
  // The flag changes which question is shown and nothing in how the answer is read.
  r.twoId = 1;
  EXPECT_EQ(conPromptCallback(3, &r), 0);
  expectInOrder({msg(11219, "NODE1"), "*"});
}

// Four different causes end in the same code: a bare Enter, an input that is already over, an
// input that ends before Enter, and prompting switched off.
TEST_F(PromptTest, EmptyPasswordEndOfInputAndServiceGive137) {
  char pw[65];
  promptPasswordRec r{};
  snprintf(r.identity, sizeof r.identity, "NODE1");
  r.password = pw;
  r.capacity = 64;
  keys("\r");
  EXPECT_EQ(conPromptPassword(&r), 137);
  keys("");  // the input has ended
  // Shows that an ended input does not leave an earlier password in place for the caller to use.
  std::strcpy(pw, "stale");
  EXPECT_EQ(conPromptPassword(&r), 137);
  EXPECT_STREQ(pw, "");
  keys("abc");  // ended before Enter: nothing is kept
  EXPECT_EQ(conPromptPassword(&r), 137);
  EXPECT_STREQ(pw, "");

  // The check for disabled prompting comes before the question and the read, so the transcript is
  // empty and the keys are still waiting.
  gRunAsService = 1;
  keys("abc\r");
  EXPECT_EQ(conPromptPassword(&r), 137);
  EXPECT_EQ(out(), "");  // nothing asked
  EXPECT_EQ(_kbhit(), 1);
}

// Each row names an editing action, gives the keys and states the text that must remain. For
// "delete under the cursor", two left keys move from 4 to 2 in "abxc", and delete removes the "x"
// there.
TEST_F(PromptTest, HiddenInputEditing) {
  struct Case {
    const char* name;
    std::string keys;
    int capacity;
    const char* want;
  };
  const Case cases[] = {
      {"backspace", "abd\bc\r", 65, "abc"},
      {"backspace at the start", "\b\babc\r", 65, "abc"},
      {"left then insert", "ac" + kLeft + "b\r", 65, "abc"},
      {"delete under the cursor", "abxc" + kLeft + kLeft + kDelete + "\r", 65, "abc"},
      {"right after left", "ab" + kLeft + kRight + "c\r", 65, "abc"},
      {"delete at the end does nothing", "abc" + kDelete + "\r", 65, "abc"},
      {"backspace mid line", "abXc" + kLeft + "\b\r", 65, "abc"},
      {"capacity less one", "abcdef\r", 4, "abc"},
      {"line feed ends it too", "abc\n", 65, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keys(c.keys);
    // The buffer is exactly as large as the stated capacity and filled with a visible letter, so
    // the expected text can match only if the reader wrote its own terminator.
    std::vector<char> buf((size_t)c.capacity, 'Q');
    EXPECT_EQ(conReadHidden(buf.data(), c.capacity), 0);
    EXPECT_STREQ(buf.data(), c.want);
    // A typed letter showing up anywhere in the output fails here, including in the redraws after
    // an edit.
    for (char ch : out()) EXPECT_TRUE(ch == '*' || ch == '\b' || ch == ' ') << (int)ch;
    // What stays on the screen is one star per character.
    std::string row = hostConsoleScreenRow(0);
    // The blank after the stars matters: "abd", backspace, "c" must show three stars and then a
    // blank, so a star that an edit failed to erase would be caught.
    EXPECT_EQ(row.substr(0, std::strlen(c.want) + 1), std::string(std::strlen(c.want), '*') + " ");
  }
  // Input that ends without Enter gives -1, and the two characters already typed are removed.
  keys("ab");
  char buf[8];
  EXPECT_EQ(conReadHidden(buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
}

// Answers piped from a file end with CR LF: the LF is the end of the same
// answer, not an empty next one.
TEST_F(PromptTest, AnswersEndingWithCrLfAreOneAnswerEach) {
  // Crosses each kind of transition: line to line, line to hidden, and hidden to hidden. Each LF
  // in between is still unread when the next question starts and has to be skipped there.
  keys("novp1\r\nqquk0\r\ncsddrx\r\nld\r\nad\r\n");
  char node[65] = "", user[65] = "", pw[65] = "";
  promptIdentityRec r = identity(node, user, pw);
  EXPECT_EQ(conPromptCallback(9, &r), 0);
  EXPECT_STREQ(node, "NODE1");
  EXPECT_STREQ(user, "USER1");
  promptPasswordRec p{};
  snprintf(p.identity, sizeof p.identity, "NODE1");
  p.password = pw;
  p.capacity = 64;
  EXPECT_EQ(conPromptCallback(3, &p), 0);
  EXPECT_STREQ(pw, "secret");
  char newPw[65];
  // Here an unskipped LF would count as an empty first password, and the following "pw" would then
  // be compared with it and reported as a mismatch.
  EXPECT_EQ(conPromptNewPassword(newPw, 64, 11345), 0);
  EXPECT_STREQ(newPw, "pw");
  EXPECT_EQ(out().find(msg(11311)), std::string::npos) << "no mismatch was seen";
  // A lone LF after an answer that ended with LF is still an empty answer.
  keys("a\n\n");
  char line[16];
  EXPECT_EQ(conReadLine(line, sizeof line), 0);
  EXPECT_STREQ(line, "a");
  EXPECT_EQ(conReadLine(line, sizeof line), 0);
  EXPECT_STREQ(line, "");
}

TEST_F(PromptTest, NewPasswordIsAskedUntilBothAgree) {
  // Three rounds: "one" and "two" differ, two bare Enters agree but are empty, and "pw" twice is
  // accepted. The first failure gives message 11311, the second 1051, and each restarts with the
  // first question.
  keys("one\rtwo\r\r\rpw\rpw\r");
  char pw[65];
  EXPECT_EQ(conPromptNewPassword(pw, 64, 11345), 0);
  EXPECT_STREQ(pw, "pw");
  expectInOrder({msg(11345), "***", msg(11346), "***", msg(11311), msg(11345), msg(11346), msg(1051), msg(11345),
                 "**", msg(11346), "**"});
}

// Without more input the question is not asked for ever.
TEST_F(PromptTest, NewPasswordGivesUpAtTheEndOfInput) {
  // The scripts end at different points: at the first question, at the first question after an
  // empty round, at the confirmation, and at the first question after a mismatch. In the third
  // case "a" is already in the buffer, so it must be cleared on the way out.
  for (const char* k : {"", "\r\r", "a\r", "a\rb\r"}) {
    SCOPED_TRACE(k);
    keys(k);
    char pw[65];
    EXPECT_EQ(conPromptNewPassword(pw, 64, 11345), 137);
    EXPECT_STREQ(pw, "");
  }
}

TEST_F(PromptTest, OldAndNewPassword) {
  keys("old1\rnew1\rnew1\r");
  char oldPw[65] = "", newPw[65] = "";
  promptChangeRec r{};
  snprintf(r.identity, sizeof r.identity, "NODE1");
  r.oldPassword = oldPw;
  r.newPassword = newPw;
  r.capacity = 64;
  EXPECT_EQ(conPromptCallback(2, &r), 0);
  EXPECT_STREQ(oldPw, "old1");
  EXPECT_STREQ(newPw, "new1");
  expectInOrder({msg(11344), msg(11085, "NODE1"), "****", msg(11345), msg(11346)});
  // No option object has been installed at this point, so the note about the server must be
  // absent.
  EXPECT_EQ(out().find(msg(1835, "SRV")), std::string::npos);

  // With GENERATE and no virtual node name the server is named.
  optionObject* obj = new_OptionObject(ctCLBackup, nullptr);
  ASSERT_NE(obj, nullptr);
  // Both values are needed for the note: access 1 and virtualMachine 0. Setting virtualMachine to
  // 1 further down takes it away again.
  obj->options->passwordAccess = 1;
  obj->options->virtualMachine = 0;
  snprintf(obj->options->serverName, sizeof obj->options->serverName, "SRV");
  // The prompt has no session in its record and looks the options up as process-wide state, so the
  // object has to be installed there.
  optSetProcessOptionObject(obj);
  keys("old1\rnew1\rnew1\r");
  oldPw[0] = newPw[0] = 0;
  EXPECT_EQ(conPromptCallback(2, &r), 0);
  expectInOrder({msg(11344), msg(1835, "SRV"), msg(11085, "NODE1")});
  obj->options->virtualMachine = 1;
  keys("old1\rnew1\rnew1\r");
  EXPECT_EQ(conPromptCallback(2, &r), 0);
  EXPECT_EQ(out().find(msg(1835, "SRV")), std::string::npos);
  // The process-wide pointer is cleared before the object is deleted, so nothing can reach freed
  // options afterwards.
  optSetProcessOptionObject(nullptr);
  delete_OptionObject(obj);

  // The old password refused (empty): the new one is not asked.
  keys("\r");
  oldPw[0] = newPw[0] = 0;
  // The code comes from the old password's prompt and is passed on at once; the missing question
  // 11345 shows that the second step did not start.
  EXPECT_EQ(conPromptCallback(2, &r), 137);
  EXPECT_EQ(out().find(msg(11345)), std::string::npos);
}

TEST_F(PromptTest, ChangePasswordAsksOnlyTheMissingOnes) {
  // One password is given and one is empty, so the script needs only two answers: the new password
  // and its confirmation.
  char oldPw[65] = "KNOWN", newPw[65] = "";
  promptChangeRec r{};
  snprintf(r.identity, sizeof r.identity, "NODE1");
  r.oldPassword = oldPw;
  r.newPassword = newPw;
  r.capacity = 64;
  keys("n\rn\r");
  EXPECT_EQ(conPromptCallback(4, &r), 0);
  EXPECT_STREQ(oldPw, "KNOWN");
  EXPECT_STREQ(newPw, "n");
  EXPECT_EQ(out().find(msg(11085, "NODE1")), std::string::npos);

  // After the first call both buffers are filled, so these keys must stay unread and the
  // transcript empty.
  keys("zz\r");
  EXPECT_EQ(conPromptCallback(4, &r), 0);  // both known: nothing asked
  EXPECT_EQ(out(), "");

  oldPw[0] = newPw[0] = 0;
  keys("o\rn\rn\r");
  EXPECT_EQ(conPromptCallback(4, &r), 0);
  EXPECT_STREQ(oldPw, "o");
  EXPECT_STREQ(newPw, "n");
}

TEST_F(PromptTest, Registration) {
  keys("pw\rpw\rCall Jo at 123\r");
  // The zeroed record leaves capacity at 0, which makes the prompt use the password field's own 64
  // characters.
  promptRegistrationRec r{};
  snprintf(r.nodeName, sizeof r.nodeName, "NEWNODE");
  EXPECT_EQ(conPromptCallback(5, &r), 0);
  EXPECT_STREQ(r.password, "pw");
  EXPECT_STREQ(r.contact, "Call Jo at 123");  // not upper-cased
  expectInOrder({msg(11329, "NEWNODE"), msg(11086), msg(11346), msg(11087), "Call Jo at 123"});

  // A contact text keeps at most 255 characters.
  std::string longText(300, 'c');
  // The contact field has 256 bytes, one of them for the terminator. The other 45 of the 300
  // characters are read and dropped.
  keys("pw\rpw\r" + longText + "\r");
  EXPECT_EQ(conPromptCallback(5, &r), 0);
  EXPECT_EQ(std::strlen(r.contact), 255u);
  keys("pw\rpw\r");
  // The password had been accepted, yet the call as a whole reports 137, so a caller must not take
  // a filled password field as a sign of success.
  EXPECT_EQ(conPromptCallback(5, &r), 137);  // the input ended at the contact
}

// Compares the whole transcript, so a surplus message fails as well as a missing one. Code 1 must
// give two messages in the listed order, and codes 3, 7 and 99 must give none.
TEST_F(PromptTest, NoticesByCode) {
  struct Case {
    uint16_t code;
    std::vector<unsigned> msgs;
  };
  const Case cases[] = {{1, {1801, 1507}}, {2, {1801}}, {4, {11312}}, {5, {11313}}, {6, {1144}}, {10, {1051}},
                        {11, {1502}},      {12, {1503}}, {13, {1507}}, {3, {}},      {7, {}},     {99, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Starts an empty transcript for each code and leaves one key waiting, which shows that a
    // notice does not pause for an answer.
    keys("x");
    promptNoticeRec r{};
    r.code = c.code;
    EXPECT_EQ(conPromptCallback(6, &r), 0);
    std::string want;
    for (unsigned m : c.msgs) want += msg(m);
    EXPECT_EQ(out(), want);
    EXPECT_EQ(_kbhit(), 1);  // never reads
  }
  keys("");
  promptNoticeRec r{};
  r.code = 14;
  snprintf(r.fileName, sizeof r.fileName, "C:\\PW\\X.PWD");
  EXPECT_EQ(conPromptCallback(6, &r), 0);
  EXPECT_EQ(out(), msg(1834, "C:\\PW\\X.PWD"));
  gRunAsService = 1;
  keys("");
  // With prompting disabled, code 10 is the notice that stays silent.
  r.code = 10;
  EXPECT_EQ(conPromptCallback(6, &r), 0);
  EXPECT_EQ(out(), "");
}

TEST_F(PromptTest, SignOnAndSessionInformation) {
  promptSignOnInfoRec r{};
  r.flag = 1;
  snprintf(r.serverName, sizeof r.serverName, "SRV1");
  snprintf(r.serverType, sizeof r.serverType, "Linux");
  r.version = 4;
  r.release = 2;
  r.level = 1;
  r.sublevel = 7;
  r.compression = 1;
  dateSetYear(&r.serverDate, 2001);
  r.serverDate.mon = 3;
  r.serverDate.day = 4;
  r.serverDate.hour = 5;
  r.serverDate.min = 6;
  r.serverDate.sec = 7;
  r.lastAccess = r.serverDate;
  // The two dates must differ, otherwise printing them in the wrong order or printing one twice
  // would go unnoticed.
  r.lastAccess.day = 1;
  char d1[DT_DATE_TEXT_SIZE], t1[DT_TIME_TEXT_SIZE], d2[DT_DATE_TEXT_SIZE], t2[DT_TIME_TEXT_SIZE];
  psDateTimeText(&r.serverDate, d1, t1);
  psDateTimeText(&r.lastAccess, d2, t2);
  keys("x");
  EXPECT_EQ(conPromptCallback(7, &r), 0);
  EXPECT_EQ(out(), msg(11109) + msg(11110, "SRV1", "Linux") + msg(11111, 4, 2, 1, 7) + msg(11114) +
                       msg(11112, d1, t1) + msg(11113, d2, t2));
  r.compression = 2;
  keys("x");
  EXPECT_EQ(conPromptCallback(7, &r), 0);
  expectInOrder({msg(11111, 4, 2, 1, 7), msg(11115), msg(11112, d1, t1)});
  // A value other than 1 or 2 prints neither compression line.
  r.compression = 3;
  keys("x");
  EXPECT_EQ(conPromptCallback(7, &r), 0);
  EXPECT_EQ(out().find(msg(11114)), std::string::npos);
  EXPECT_EQ(out().find(msg(11115)), std::string::npos);
  // With flag 0 the filled record must produce no output at all.
  r.flag = 0;
  keys("x");
  EXPECT_EQ(conPromptCallback(7, &r), 0);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(_kbhit(), 1);

  promptSessionInfoRec si{};
  auto set = [](char* f, const char* v) { snprintf(f, PROMPT_INFO_TEXT_SIZE, "%s", v); };
  set(si.serverName, "SRV1");
  set(si.serverType, "Linux");
  set(si.version, "Version 4");
  set(si.lastAccess, "yesterday");
  set(si.byte14, "Client");
  set(si.byte13, "Server");
  set(si.node, "NODE1");
  set(si.owner, "root");
  set(si.fromNode, "OTHER");
  set(si.band, "band");
  keys("x");
  EXPECT_EQ(conPromptCallback(8, &si), 0);
  // Exact equality fixes the order too: last access, then byte14 before byte13. It also shows that
  // fromNode and band, though set above, are not printed.
  EXPECT_EQ(out(), msg(11370) + msg(11360, "SRV1") + msg(11361, "Linux") + msg(11362, "Version 4") +
                       msg(11365, "yesterday") + msg(11363, "Client") + msg(11364, "Server") + msg(11281) +
                       msg(11366, "NODE1") + msg(11368, "root") + msg(11281));
  EXPECT_EQ(_kbhit(), 1);
  // The null record is deliberate: type 11 and an unknown type must return 0 without looking at
  // it.
  EXPECT_EQ(conPromptCallback(11, nullptr), 0);
  EXPECT_EQ(conPromptCallback(42, nullptr), 0);
}

// Questions and notices on the standard error stream, information on the
// standard output (the terminal back end writes the process's descriptors).
TEST_F(PromptTest, StreamsOfQuestionsAndInformation) {
  // The scripted console records everything in one transcript, which cannot tell the two streams
  // apart, so this test redirects the real descriptors to files.
  hostConsoleUseTerminal();
  std::string dir = orva::test::makeTempDir("orva-streams");
  std::string outPath = dir + "/out", errPath = dir + "/err";
  // Text buffered before the redirection would otherwise be written into the files and spoil the
  // comparison.
  fflush(stdout);
  fflush(stderr);
  int savedOut = dup(1), savedErr = dup(2);
  int fo = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int fe = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Checked before the dup2 calls, so a failed open leaves descriptors 1 and 2 pointing where they
  // did.
  ASSERT_GE(fo, 0);
  ASSERT_GE(fe, 0);
  dup2(fo, 1);
  dup2(fe, 2);
  promptNoticeRec n{};
  n.code = 5;
  conPromptCallback(6, &n);
  promptSessionInfoRec si{};
  conPromptCallback(8, &si);
  char node[65] = "KNOWN";
  promptIdentityRec id = identity(node, nullptr, nullptr);
  conPromptCallback(1, &id);
  // Must come before the descriptors are put back, or text still buffered would go to the test's
  // own output and be missing from the files.
  fflush(stdout);
  fflush(stderr);
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);
  close(fo);
  close(fe);
  std::string o = orva::test::readFile(outPath), e = orva::test::readFile(errPath);
  orva::test::removeTree(dir);
  // The error file must hold the notice and nothing else, so any information line going to the
  // wrong stream fails here.
  EXPECT_EQ(e, msg(11313));
  EXPECT_NE(o.find(msg(11370)), std::string::npos);
  EXPECT_NE(o.find(msg(11084, "KNOWN")), std::string::npos);
  EXPECT_EQ(o.find(msg(11313)), std::string::npos);
}

int gCalls = 0;
int gLastType = 0;
// Returns 101, a value the console handlers do not return, so seeing it proves that the answer
// came from here. The record is ignored, which allows null to be passed.
int scripted(int type, void*) {
  ++gCalls;
  gLastType = type;
  return 101;
}

TEST_F(PromptTest, SessPromptCallsTheInstalledCallback) {
  promptSetCallback(scripted);
  EXPECT_EQ(promptGetCallback(), &scripted);
  promptRegistrationRec r{};
  // The session can be null because sessPrompt does not use it. The type seen by the callback must
  // be 5, which the registration call adds by itself.
  EXPECT_EQ(sessPromptRegistration(nullptr, &r), 101);
  EXPECT_EQ(gLastType, 5);
  EXPECT_EQ(sessPrompt(nullptr, 3, nullptr), 101);
  EXPECT_EQ(gCalls, 2);
  promptSetCallback(nullptr);
  // Installing null must make the getter report the console form rather than null, and the notice
  // below shows that it really runs.
  EXPECT_EQ(promptGetCallback(), &conPromptCallback);
  keys("x");
  promptNoticeRec n{};
  n.code = 5;
  EXPECT_EQ(sessPrompt(nullptr, 6, &n), 0);
  EXPECT_EQ(out(), msg(11313));
}

TEST_F(PromptTest, IdentityRecordFromTheSession) {
  auto ob = std::make_unique<optionBlock>();
  // The block is created without its usual set-up, so zeroing gives every option that the test
  // does not set a known value.
  std::memset(ob.get(), 0, sizeof(optionBlock));
  ob->passwordAccess = 1;
  sess* s = new_SessObj(ob.get());
  ASSERT_NE(s, nullptr);
  int word = 0;
  s->sessSetPromptData(s, &word);
  s->sessSetUChar(s, SA_PSWDSTATE, 0);
  char node[65] = "", user[65] = "", pw[65] = "";
  promptIdentityRec r{};
  // A value left from earlier use must be gone after the call, which checks that the record is
  // cleared before it is filled.
  r.quietOrTwoId = 7;
  promptFillIdentity(s, &r, node, user, pw);
  EXPECT_EQ(r.nodeName, node);
  EXPECT_EQ(r.userId, user);
  EXPECT_EQ(r.password, pw);
  EXPECT_EQ(r.nodeNameCapacity, 64);
  EXPECT_EQ(r.userIdCapacity, 64);
  EXPECT_EQ(r.passwordCapacity, 64);
  EXPECT_EQ(r.notGenerate, 0u);
  // The user word must be the same pointer that was stored in the session.
  EXPECT_EQ(r.userWord, &word);
  EXPECT_EQ(r.pswdStateZero, 1u);
  EXPECT_EQ(r.quietOrTwoId, 0u);
  EXPECT_EQ(r.word1 | r.word2 | r.word3, 0u);
  // Now both conditions are reversed: a nonzero state clears pswdStateZero and an access other
  // than 1 sets notGenerate. The null user id must get capacity 0.
  s->sessSetUChar(s, SA_PSWDSTATE, 2);
  ob->passwordAccess = 0;
  promptFillIdentity(s, &r, node, nullptr, nullptr);
  EXPECT_EQ(r.notGenerate, 1u);
  EXPECT_EQ(r.pswdStateZero, 0u);
  EXPECT_EQ(r.userIdCapacity, 0);
  // The session goes first; the option block it was created with lives until the unique_ptr is
  // destroyed at the end of the test.
  delete_SessObj(s);
}

}  // namespace

// A password of the longest length the server keeps (64 characters) can be
// typed at every password prompt; a longer one keeps its first 64.
TEST_F(PromptTest, PasswordsOfSixtyFourCharactersAreKeptWhole) {
  // The second text has 70 characters, 64 of "m" and a tail of 6, so any tail character in the
  // result shows a wrong limit, and a 63-character result shows a lost place.
  const std::string p64(64, 'k'), p70 = std::string(64, 'm') + "tail99";
  for (const std::string& typed : {p64, p70}) {
    SCOPED_TRACE(typed.size());
    const std::string kept = typed.substr(0, 64);
    char pw[65];
    // Without a zero byte in the array beforehand, the string can end correctly only if the prompt
    // writes the terminator into the 65th byte.
    std::memset(pw, 'Z', sizeof pw);
    promptPasswordRec p{};
    snprintf(p.identity, sizeof p.identity, "NODE1");
    p.password = pw;
    p.capacity = 64;
    keys(typed + "\r");
    EXPECT_EQ(conPromptCallback(3, &p), 0);
    EXPECT_EQ(std::string(pw), kept);

    char oldPw[65] = "", newPw[65] = "";
    promptChangeRec c{};
    snprintf(c.identity, sizeof c.identity, "NODE1");
    c.oldPassword = oldPw;
    c.newPassword = newPw;
    c.capacity = 64;
    // Three answers are needed: old, new and confirmation. The long text still agrees with its
    // confirmation because both reads cut it at 64.
    keys(typed + "\r" + typed + "\r" + typed + "\r");
    EXPECT_EQ(conPromptCallback(2, &c), 0);
    EXPECT_EQ(std::string(oldPw), kept);
    EXPECT_EQ(std::string(newPw), kept);

    // Capacity 0 and 64 must behave alike, as 0 is replaced by the field size less one, 65 - 1 =
    // 64.
    for (uint16_t capacity : {(uint16_t)0, (uint16_t)64}) {
      promptRegistrationRec r{};
      snprintf(r.nodeName, sizeof r.nodeName, "NEWNODE");
      r.capacity = capacity;
      keys(typed + "\r" + typed + "\rjo\r");
      EXPECT_EQ(conPromptCallback(5, &r), 0);
      EXPECT_EQ(std::string(r.password), kept);
    }
  }
}
