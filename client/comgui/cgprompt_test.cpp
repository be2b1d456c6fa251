// The prompt callback: when a dialog opens at all, what it shows, its focus
// and enabled fields, the checks that keep it open, upper-casing, the
// record's buffers filled within their sizes, the notices, help, and the
// help map's archive form.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "cgprompt.h"
#include "cgrcmap.h"
#include "cgwintest.h"
#include "prompt.h"

namespace {

// Runs the prompt callback against a scripted window layer that records what happens. A test fills
// a record, pushes its steps, calls cgPromptCallback and then checks the answer, the recorded
// lines and the record's buffers. The steps have to be pushed before the call, because the dialog
// is modal and the call returns after it has closed. The identity records share the fixture's
// three buffers, so a second identity() overwrites the text the first one points at. The help map
// is tested on its own, without windows.
class Prompt : public cgwintest::WindowTest {
 protected:
  // An identity record over this fixture's buffers.
  promptIdentityRec identity(const char* a, const char* b, const char* d, uint32_t want, uint32_t labelMode = 0,
                             uint32_t force = 0, uint16_t aCap = sizeof nodeBuf) {
    snprintf(nodeBuf, sizeof nodeBuf, "%s", a);
    snprintf(userBuf, sizeof userBuf, "%s", b);
    snprintf(pwBuf, sizeof pwBuf, "%s", d);
    promptIdentityRec r{};
    r.nodeName = nodeBuf;
    // The capacity told to the callback can be smaller than the real buffer, so a test can see the
    // entry cut at the told size without any real overrun.
    r.nodeNameCapacity = aCap;
    r.userId = userBuf;
    r.userIdCapacity = sizeof userBuf;
    r.password = pwBuf;
    r.passwordCapacity = sizeof pwBuf;
    r.notGenerate = want;
    // The labelMode argument travels in quietOrTwoId: the logon tests see label message 15058 with
    // 1 and 15343 with 0.
    r.quietOrTwoId = labelMode;
    r.pswdStateZero = force;
    return r;
  }
  static void steps(std::initializer_list<const char*> s) {
    for (const char* x : s) uiScriptPush(x);
  }
  char nodeBuf[PROMPT_TEXT_CAPACITY];
  char userBuf[PROMPT_TEXT_CAPACITY];
  char pwBuf[PROMPT_TEXT_CAPACITY];
};

TEST_F(Prompt, NothingMissingOpensNoDialog) {
  // A name is enough when no password is wanted, and a password already there is enough even with
  // an empty name, as the third and fifth cases show.
  struct Case {
    int type;
    const char *a, *d;
    uint32_t want;
  } cases[] = {{1, "NODE", "", 0}, {10, "NODE", "", 0}, {1, "", "pw", 0}, {1, "NODE", "pw", 1}, {10, "", "pw", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    uiRecordClear();
    promptIdentityRec r = identity(c.a, "", c.d, c.want);
    EXPECT_EQ(cgPromptCallback(c.type, &r), 0);
    EXPECT_EQ(countOf("window"), 0u);
  }
  // 0, 12 and -1 lie outside the types 1 to 11, and 7 lies inside but asks nothing. The record is
  // left empty and wants a password, so a type that did look at it would open a dialog.
  for (int type : {0, 12, -1, 7}) {
    SCOPED_TRACE(type);
    promptIdentityRec r = identity("", "", "", 1);
    EXPECT_EQ(cgPromptCallback(type, &r), 0);
    EXPECT_EQ(countOf("window"), 0u);
  }
}

TEST_F(Prompt, LogonWithoutPasswordAsksOnlyTheUser) {
  promptIdentityRec r = identity("", "", "", 0, 1);
  // Field 1011 is disabled here, so the scripted typing into it is refused and the password buffer
  // stays empty.
  steps({"type 1011 nope", "type 1000 node7", "click 1"});
  EXPECT_EQ(cgPromptCallback(1, &r), 0);
  EXPECT_TRUE(recorded("window 110 modal"));
  EXPECT_TRUE(recorded("enable 1011 0"));
  EXPECT_TRUE(recorded("enable 1349 0"));
  EXPECT_TRUE(recorded("focus 1000"));
  EXPECT_TRUE(recorded("refused type 1011 nope"));
  EXPECT_TRUE(recorded("text 1006 " + msg(15058)));   // labelMode 1
  EXPECT_TRUE(recorded("caption 110 " + msg(15340)));
  EXPECT_STREQ(nodeBuf, "node7");
  EXPECT_STREQ(pwBuf, "");
}

TEST_F(Prompt, LogonFocusAndFieldLimits) {
  // A capacity of 5 bytes gives a field limit of 4, so "abcdefgh" ends as "abcd" and its
  // terminator.
  promptIdentityRec r = identity("NODE", "", "", 1, 0, 0, 5);
  steps({"type 1000 abcdefgh", "type 1011 Secret", "click 1"});
  EXPECT_EQ(cgPromptCallback(10, &r), 0);
  EXPECT_TRUE(recorded("focus 1011"));   // a user is there: the password
  EXPECT_TRUE(recorded("limit 1000 4"));
  EXPECT_TRUE(recorded("text 1006 " + msg(15343)));
  EXPECT_STREQ(nodeBuf, "abcd");   // within the 5-byte buffer
  EXPECT_STREQ(pwBuf, "Secret");   // as typed
}

TEST_F(Prompt, ForcedPasswordUsesTextB) {
  // The want flag is 0 and the force flag 1: the callback itself sets notGenerate to 1 in the
  // caller's record, which is why the password field stays enabled. Type 9 shows userId in field
  // 1000, and nodeName must come back untouched.
  promptIdentityRec r = identity("NODE", "owner1", "", 0, 0, 1);
  steps({"type 1011 pw9", "click 1"});
  EXPECT_EQ(cgPromptCallback(9, &r), 0);
  EXPECT_EQ(r.notGenerate, 1u);
  EXPECT_FALSE(recorded("enable 1011 0"));
  EXPECT_TRUE(recorded("text 1000 owner1"));
  EXPECT_TRUE(recorded("focus 1011"));
  EXPECT_STREQ(pwBuf, "pw9");
  EXPECT_STREQ(userBuf, "owner1");
  EXPECT_STREQ(nodeBuf, "NODE");
}

TEST_F(Prompt, CancelGives101) {
  // Types 2 and 4 share template 201; their captions tell them apart.
  struct Case {
    int type;
    unsigned tmpl;
  } cases[] = {{1, 110}, {2, 201}, {3, 123}, {4, 201}, {5, 142}, {11, 3173}};
  // Password buffers hold capacity + 1 bytes: 8 characters and the terminator.
  char oldPw[9] = "", newPw[9] = "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    uiRecordClear();
    promptIdentityRec id = identity("", "", "", 1);
    promptChangeRec ch{};
    ch.oldPassword = oldPw;
    ch.newPassword = newPw;
    ch.capacity = 8;
    promptPasswordRec pw{};
    pw.password = pwBuf;
    pw.capacity = 8;
    promptRegistrationRec reg{};
    // The callback gets a bare void pointer and goes by the type alone, so the record must be the
    // one that belongs to the type.
    void* rec = c.type == 2 || c.type == 4 ? (void*)&ch : c.type == 3 ? (void*)&pw : c.type == 5 ? (void*)&reg : (void*)&id;
    uiScriptPush("click 2");
    EXPECT_EQ(cgPromptCallback(c.type, rec), 101);
    EXPECT_TRUE(recorded("window " + std::to_string(c.tmpl) + " modal"));
  }
}

TEST_F(Prompt, PasswordChangeUpperCasesAndChecks) {
  char oldPw[9] = "", newPw[9] = "";
  promptChangeRec r{};
  strcpy(r.identity, "NODE1");
  r.oldPassword = oldPw;
  r.newPassword = newPw;
  r.capacity = 8;
  r.twoId = 1;
  // Three rounds in one dialog: the new password and its repeat differ, then both are empty, then
  // they differ in case alone, which counts as equal because they are upper-cased.
  steps({"type 1378 old1", "type 1379 abc", "type 1383 abd", "click 1",   // differ: 5009
         "type 1379 ", "type 1383 ", "click 1",                          // empty: 5144
         "type 1379 newpass1", "type 1383 NEWPASS1", "click 1"});
  EXPECT_EQ(cgPromptCallback(2, &r), 0);
  EXPECT_TRUE(recorded("caption 201 " + msg(15303)));
  EXPECT_TRUE(recorded("text 1376 NODE1"));
  EXPECT_TRUE(recorded("text 1375 " + msg(15060)));
  EXPECT_TRUE(recorded(errorBox(5009)));
  EXPECT_TRUE(recorded(errorBox(5144)));
  // One re-selection of the new password field for each of the two refused rounds.
  EXPECT_EQ(countOf("sel 1379 0 -1"), 2u);
  EXPECT_STREQ(oldPw, "OLD1");
  EXPECT_STREQ(newPw, "NEWPASS1");   // 8 characters: the buffer's 9 bytes

  // The same record with type 4: the dialog differs from type 2 in its caption, 15302 in place of
  // 15303.
  uiRecordClear();
  steps({"click 2"});
  EXPECT_EQ(cgPromptCallback(4, &r), 101);
  EXPECT_TRUE(recorded("caption 201 " + msg(15302)));
  EXPECT_TRUE(recorded("focus 1378"));
}

TEST_F(Prompt, PasswordIsUpperCasedAndRequired) {
  char pw[9] = "";
  promptPasswordRec r{};
  strcpy(r.identity, "NODE1");
  r.password = pw;
  r.capacity = 8;
  // The first click finds an empty field and is refused with 15353. The 14 typed characters are
  // then cut at the limit of 8, and "secretpa" is stored in upper case.
  steps({"click 1", "type 1211 secretpassword", "click 1"});
  EXPECT_EQ(cgPromptCallback(3, &r), 0);
  EXPECT_TRUE(recorded(errorBox(15353)));
  EXPECT_TRUE(recorded("limit 1211 8"));
  EXPECT_TRUE(recorded("text 1302 " + msg(15354)));
  EXPECT_STREQ(pw, "SECRETPA");
}

TEST_F(Prompt, ConfirmedEntry) {
  promptRegistrationRec r{};
  strcpy(r.nodeName, "NODE1");
  // "pw" and "PX" differ, so the dialog stays open; "Pw" then matches "pw" regardless of case. The
  // password is stored as "PW", while the contact text keeps its case.
  steps({"type 1293 pw", "type 1294 PX", "click 1", "type 1294 Pw", "type 1291 Call Ann, ext. 12", "click 1"});
  EXPECT_EQ(cgPromptCallback(5, &r), 0);
  EXPECT_TRUE(recorded(errorBox(5009)));
  EXPECT_TRUE(recorded("text 1519 NODE1"));
  EXPECT_TRUE(recorded("limit 1293 64"));
  EXPECT_TRUE(recorded("limit 1291 255"));
  EXPECT_STREQ(r.password, "PW");
  EXPECT_STREQ(r.contact, "Call Ann, ext. 12");
}

TEST_F(Prompt, NoticesByCode) {
  // Win32 box styles: 0x2000 is task modal, 0x10 the error icon and 0x40 the information icon.
  const unsigned E = 0x2010, I = 0x2040;
  struct Case {
    uint16_t code;
    unsigned style;   // 0: no box
    unsigned msgNum;
  } cases[] = {{1, E, 5001},     {2, E, 5002},     {4, E, 5000}, {5, I, 5143}, {8, I, 15528},
               {9, I, 15529},    {13, E, 5157},    {3, 0, 0},    {0, 0, 0},    {14, I, 1834}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    uiRecordClear();
    promptNoticeRec r{};
    r.code = c.code;
    strcpy(r.fileName, "C:\\pw.dat");
    EXPECT_EQ(cgPromptCallback(6, &r), 0);
    if (c.style == 0) {
      EXPECT_EQ(countOf("box"), 0u);
    } else {
      char buf[NL_OUTBUF_SIZE];
      nlGetMsg(c.msgNum, buf, "C:\\pw.dat");   // 1834 takes the file as its insert
      EXPECT_TRUE(recorded(boxLine(c.style, buf)));
      EXPECT_EQ(countOf("box"), 1u);
    }
    EXPECT_EQ(countOf("window"), 0u);
  }
}

TEST_F(Prompt, InformationDialogShowsTheNineTexts) {
  promptSessionInfoRec r{};
  // Eleven fields are filled but nine are shown: the last two, "FROMOWN" and "band", have no
  // control in the list below.
  const char* v[11] = {"SRV", "TYPE", "1.2", "today", "b14", "b13", "NODE", "OWNER", "FROM", "FROMOWN", "band"};
  char* f[11] = {r.serverName, r.serverType, r.version, r.lastAccess, r.byte14, r.byte13,
                 r.node,       r.owner,      r.fromNode, r.fromOwner, r.band};
  for (int i = 0; i < 11; ++i) strcpy(f[i], v[i]);
  steps({"help 1761", "click 1835", "click 1"});
  EXPECT_EQ(cgPromptCallback(8, &r), 0);
  // Position i here belongs to v[i], so the order follows the values and not the control ids.
  int ids[9] = {1761, 1763, 1765, 1771, 1767, 1769, 1773, 1775, 2339};
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(recorded("text " + std::to_string(ids[i]) + " " + v[i])) << ids[i];
  EXPECT_TRUE(recorded("text 1770 " + msg(15115)));
  EXPECT_TRUE(recorded("caption 3058 " + msg(15121)));
  // Two help requests were scripted and one help line is expected. Its context is the base plus
  // the button's id: 1835 is 0x72B.
  EXPECT_EQ(countOf("help |1|0x80000"), 1u);   // F1: no help map; the button does
  EXPECT_TRUE(recorded("help |1|0x8000072B"));
}

TEST_F(Prompt, ExtendedLogonNeedsTextAAndFocusRules) {
  promptIdentityRec r = identity("", "", "", 1);
  // The first click comes with field 2364 empty: the message of code 423 appears, the field is
  // selected and the dialog stays open.
  steps({"click 1", "type 2364 NODE3", "type 1018 admin", "type 2365 pw", "click 1"});
  EXPECT_EQ(cgPromptCallback(11, &r), 0);
  EXPECT_TRUE(recorded(errorBox(DcgRCMap::cgMap(423))));
  EXPECT_TRUE(recorded("sel 2364 0 -1"));
  EXPECT_STREQ(nodeBuf, "NODE3");
  EXPECT_STREQ(userBuf, "admin");
  EXPECT_STREQ(pwBuf, "pw");

  struct Case {
    const char *a, *b;
    uint32_t want;
    // Focus goes to the first empty field in the order 2364, 1018, 2365; with both names there and
    // no password wanted it rests on 1018.
    int focus;
  } cases[] = {{"", "x", 1, 2364}, {"A", "", 1, 1018}, {"A", "x", 0, 1018}, {"A", "x", 1, 2365}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.focus);
    uiRecordClear();
    promptIdentityRec q = identity(c.a, c.b, "", c.want);
    uiScriptPush("click 2");
    EXPECT_EQ(cgPromptCallback(11, &q), 101);
    EXPECT_TRUE(recorded("focus " + std::to_string(c.focus)));
    EXPECT_EQ(recorded("enable 2365 0"), c.want == 0);
  }
}

TEST_F(Prompt, HelpOnFieldsAndButtons) {
  // The help path belongs to the application object, which outlives this test, so it is set back
  // to null at the end.
  AfxGetApp()->m_pszHelpFilePath = "C:\\bxchenu.hlp";
  promptIdentityRec r = identity("", "", "", 1);
  steps({"help 1000", "help 2", "help 1", "help 1840", "help 1208", "click 1840", "click 2"});
  EXPECT_EQ(cgPromptCallback(1, &r), 101);
  const auto& rec = uiRecord();
  std::vector<std::string> helps;
  for (auto& l : rec)
    if (l.rfind("help ", 0) == 0 || l.rfind("top ", 0) == 0) helps.push_back(l);
  // The five F1 steps give four help lines, as 1208 has no context. "top 110" follows F1 help but
  // not the help button, whose line is the last: 1840 is 0x730.
  EXPECT_EQ(helps, (std::vector<std::string>{"help C:\\bxchenu.hlp|1|0x800003E8", "top 110",
                                             "help C:\\bxchenu.hlp|1|0x8000073E", "top 110",
                                             "help C:\\bxchenu.hlp|1|0x8000075B", "top 110",
                                             "help C:\\bxchenu.hlp|1|0x8000073F", "top 110",
                                             "help C:\\bxchenu.hlp|1|0x80000730"}));
  AfxGetApp()->m_pszHelpFilePath = nullptr;
}

TEST(HelpMap, AddLookupAndArchive) {
  DHelpMap m;
  // False means the pair was added; true reports an id that was there before.
  EXPECT_FALSE(m.Add(1000, 0x800003E8u));
  EXPECT_FALSE(m.Add(2, 0x8000073Eu));
  EXPECT_TRUE(m.Add(1000, 0x12345678u));   // already there: kept as it was
  uint32_t ctx = 0;
  EXPECT_TRUE(m.Lookup(1000, &ctx));
  EXPECT_EQ(ctx, 0x800003E8u);
  EXPECT_FALSE(m.Lookup(1001, &ctx));
  CArchive out(true);
  m.Serialize(out);
  // Little-endian: the count 2, then id 1000 with 0x800003E8 and id 2 with 0x8000073E, 4 + 2 * 8 =
  // 20 bytes.
  const std::vector<uint8_t> want = {2, 0, 0, 0, 0xE8, 3, 0, 0, 0xE8, 3, 0, 0x80, 2, 0, 0, 0, 0x3E, 7, 0, 0x80};
  EXPECT_EQ(out.bytes, want);
  DHelpMap back;
  CArchive in(false);
  in.bytes = want;
  back.Serialize(in);
  EXPECT_EQ(back.pairs, m.pairs);
  // A cut archive gives the whole pairs it holds.
  DHelpMap cut;
  CArchive shortIn(false);
  // 15 bytes hold the count, the first pair and 3 bytes of the second id, so one pair is read and
  // the archive is marked failed.
  shortIn.bytes.assign(want.begin(), want.begin() + 15);
  cut.Serialize(shortIn);
  EXPECT_EQ(cut.pairs.size(), 1u);
  EXPECT_TRUE(shortIn.failed);
  m.Clear();
  EXPECT_FALSE(m.Lookup(1000, &ctx));
}

}  // namespace
