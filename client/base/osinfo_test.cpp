/*
 * Checks the operating-system record and the calls around it (privileges, SID text, starting
 * commands, reboot, event log, node keys) against a simulated Windows host that the host* calls
 * configure. The fixture installs small fakes as providers and hooks, and the tests steer them
 * through file-level globals that SetUp puts back to defaults. Host facts are built into the
 * record once, so a change of personality needs psOsInfoReset before the next read, while options
 * are read again on request. The event-log tests extend the fixture with a message repository
 * compiled on the spot. Failures are provoked by denying privileges or by making a named host call
 * fail.
 */
#include "osinfo.h"
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include "anchor.h"
#include "bxmem.h"
#include "errlog.h"
#include "hostfixture.h"
#include "msgcomp.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "orva/host.h"
#include "trace.h"

namespace {

// The option block fields the OS record reads, as the option manager's
// provider hands them out.
struct FakeOptions {
  // When false, fakeView returns 0 and leaves the view unfilled, as if there were no option
  // object.
  bool present = true;
  int32_t runAsService = 0, replace = 1, eventLogging = 0, clusterNode = 0, unicode = 0, clitype = 0;
};
// Shared both ways: tests set the fields, and the code under test may write back through the
// pointers fakeView hands out, as it does with replace.
FakeOptions gOpts;
// Hands out addresses, not copies, so a test can change gOpts after SetUp and the next request
// sees the new value.
int fakeView(osOptView* v) {
  if (!gOpts.present) return 0;
  v->bRunAsService = &gOpts.runAsService;
  v->replace = &gOpts.replace;
  v->bEventLogging = &gOpts.eventLogging;
  v->bClusterNode = &gOpts.clusterNode;
  v->useUnicodeFileNames = &gOpts.unicode;
  v->clitype = &gOpts.clitype;
  return 1;
}

// Arguments of the hook calls in order. One request may call the hook more than once, so tests
// look at the last entry.
std::vector<int> gUnicodeCalls;
void unicodeHook(int on) { gUnicodeCalls.push_back(on); }

std::vector<std::string> gLogged;
int logSink(const char* text) {
  gLogged.push_back(text);
  return (int)strlen(text);
}

// Null stands for no running cluster: clusterName then returns 0 and leaves the caller's buffer
// alone.
const char* gClusterName = nullptr;
int clusterName(char* name, size_t size) {
  if (!gClusterName) return 0;
  snprintf(name, size, "%s", gClusterName);
  return 1;
}

// Privileges the token holds, with their attributes.
std::vector<std::pair<DWORD, DWORD>> tokenPrivileges() {
  HANDLE t;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t));
  DWORD need = 0;
  // This first call has no buffer and is expected to fail; it serves to put the needed size in
  // need. Its result is therefore not checked, unlike that of the second call.
  GetTokenInformation(t, TokenPrivileges, nullptr, 0, &need);
  std::vector<unsigned char> buf(need);
  EXPECT_TRUE(GetTokenInformation(t, TokenPrivileges, buf.data(), need, &need));
  CloseHandle(t);
  auto* tp = reinterpret_cast<TOKEN_PRIVILEGES*>(buf.data());
  std::vector<std::pair<DWORD, DWORD>> out;
  // Keeps the low half of the LUID, which is also what attributesOf and the tests compare by.
  for (DWORD i = 0; i < tp->PrivilegeCount; ++i) out.push_back({tp->Privileges[i].Luid.LowPart, tp->Privileges[i].Attributes});
  return out;
}

// Takes a fresh snapshot of the token at each call. A result of 0 means held but disabled, which
// must stay distinct from the all-ones value for a privilege that is missing from the token.
DWORD attributesOf(const char* name) {
  LUID l;
  EXPECT_TRUE(LookupPrivilegeValueA(nullptr, name, &l));
  for (auto& p : tokenPrivileges())
    if (p.first == l.LowPart) return p.second;
  return 0xFFFFFFFFu;  // not held
}

// Base fixture. What a test changes outside the object, such as denied privileges and the string
// table, is remembered here so that TearDown can undo it.
class OsInfoTest : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(bxmemInit(), 0);
    // Copied before the fill, so that TearDown can put the former contents of this process-wide
    // table back.
    savedTable_ = *nlGetStrTable();
    nlStrTableFill();
    // The mixed case makes conversions visible: the record must show ORVANODE1 and the recovery
    // share path orvanode1.
    setenv("ORVA_COMPUTERNAME", "OrvaNode1", 1);
    hostSetOs("nt4", "workstation");
    hostSetServiceMode(false);
    hostSetAdmin(true);
    hostSetUserName("backupuser");
    gOpts = FakeOptions();
    gUnicodeCalls.clear();
    gLogged.clear();
    gClusterName = nullptr;
    psSetOsOptViewProvider(fakeView);
    psSetUnicodeModeHook(unicodeHook);
    psSetClusterHooks(clusterName, nullptr);
    logMsgSetSink(logSink);
    // Comes last, so that the first psGetOsInfo of a test builds the record from the host settings
    // and hooks made above.
    psOsInfoReset();
  }
  void TearDown() override {
    // A denial is host state and not part of the fixture object, so it is lifted by name here.
    for (const char* p : denied_) hostDenyPrivilege(p, false);
    *nlGetStrTable() = savedTable_;
    psSetOsOptViewProvider(nullptr);
    psSetUnicodeModeHook(nullptr);
    psSetClusterHooks(nullptr, nullptr);
    logMsgSetSink(nullptr);
    psOsInfoReset();
    hostSetOs("nt4", "workstation");
    hostSetServiceMode(false);
    unsetenv("ORVA_COMPUTERNAME");
    HostTest::TearDown();
  }
  // Use this instead of hostDenyPrivilege in tests, since TearDown lifts just the names noted in
  // denied_.
  void deny(const char* p) {
    hostDenyPrivilege(p, true);
    denied_.push_back(p);
  }
  // hostSetOs alone would not show in a record that is already built, hence the reset.
  void personality(const char* os, const char* product) {
    hostSetOs(os, product);
    psOsInfoReset();
  }
  // Holds the pointers and not the text, so the names passed to deny must outlive the test; string
  // literals do.
  std::vector<const char*> denied_;
  nlsStrTable savedTable_;
};

// ---- the version and the record ----

TEST_F(OsInfoTest, PersonalitiesGiveTheirPredicatesNamesAndVersionTexts) {
  struct Case {
    const char* os;
    const char* product;
    int kind;
    const char* name;
    // Expected results of the predicates. For nt4, 95 and 98 the last three stay 0 whatever
    // product is set.
    int win9x, win98, nt, nt5, ws, server, dc;
    const char* version;
  } cases[] = {
      {"nt4", "workstation", PS_OS_WINNT, "WinNT", 0, 0, 1, 0, 0, 0, 0, "4.00"},
      // Product types are known only from Windows 2000 on.
      {"nt4", "server", PS_OS_WINNT, "WinNT", 0, 0, 1, 0, 0, 0, 0, "4.00"},
      {"2000", "workstation", PS_OS_WINNT, "WinNT", 0, 0, 1, 1, 1, 0, 0, "5.00"},
      {"2000", "server", PS_OS_WINNT, "WinNT", 0, 0, 1, 1, 0, 1, 0, "5.00"},
      {"2000", "dc", PS_OS_WINNT, "WinNT", 0, 0, 1, 1, 0, 0, 1, "5.00"},
      {"95", "workstation", PS_OS_WIN95, "Win95", 1, 0, 0, 0, 0, 0, 0, "4.00"},
      {"98", "workstation", PS_OS_WIN98, "Win98", 1, 1, 0, 0, 0, 0, 0, "4.10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " " + c.product);
    personality(c.os, c.product);
    uint16_t major = 0, minor = 0;
    EXPECT_EQ(psGetOsVersion(&major, &minor), c.kind);
    EXPECT_STREQ(psGetOsName(), c.name);
    EXPECT_EQ(psIsWin9x(), c.win9x);
    EXPECT_EQ(psIsWin98(), c.win98);
    EXPECT_EQ(psIsWinNT(), c.nt);
    EXPECT_EQ(psIsNT5(), c.nt5);
    EXPECT_EQ(psIsWorkstation(), c.ws);
    EXPECT_EQ(psIsServer(), c.server);
    EXPECT_EQ(psIsDomainController(), c.dc);
    // The record must agree with the predicates, so the same columns are checked again on its
    // fields. The version numbers have no column of their own and are compared with what
    // psGetOsVersion gave.
    psOsInfo* r = psGetOsInfo();
    EXPECT_EQ(r->initialised, 1);
    EXPECT_STREQ(r->versionText, c.version);
    EXPECT_EQ(r->win9x, c.win9x);
    EXPECT_EQ(r->win98, c.win98);
    EXPECT_EQ(r->winNT, c.nt);
    EXPECT_EQ(r->win2000, c.nt5);
    EXPECT_EQ(r->workstation, c.ws);
    EXPECT_EQ(r->server, c.server);
    EXPECT_EQ(r->domainController, c.dc);
    EXPECT_EQ(r->majorVersion, major);
    EXPECT_EQ(r->minorVersion, minor);
  }
}

TEST_F(OsInfoTest, TheRecordNamesTheMachineUserAndDirectories) {
  personality("2000", "workstation");
  psOsInfo* r = psGetOsInfo();
  EXPECT_STREQ(r->computerName, "ORVANODE1");
  EXPECT_STREQ(r->userName, "backupuser");
  EXPECT_STREQ(r->systemDir, "C:\\WINNT\\system32");
  EXPECT_STREQ(r->catRootPath, "C:\\WINNT\\system32\\CatRoot");
  EXPECT_STREQ(r->dllCachePath, "C:\\WINNT\\system32\\DllCache");
  EXPECT_EQ(r->administrator, 1);
  EXPECT_EQ(r->localSystem, 0);
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means the
  // SID starts with this prefix.
  EXPECT_EQ(std::string(r->userSid).rfind("S-1-5-21-", 0), 0u) << r->userSid;
  // The call hands over an allocated string, which the caller must release with BXM_FREE.
  char* sid = nullptr;
  ASSERT_EQ(getCurrentUserSid(&sid), 0);
  EXPECT_STREQ(sid, r->userSid);
  BXM_FREE(sid);
  // Built once: a later change of the host does not show.
  hostSetUserName("someoneelse");
  EXPECT_STREQ(psGetOsInfo()->userName, "backupuser");
}

TEST_F(OsInfoTest, AServiceRunsAsLocalSystemAndANonAdministratorIsSeen) {
  hostSetServiceMode(true);
  psOsInfoReset();
  psOsInfo* r = psGetOsInfo();
  EXPECT_STREQ(r->userName, "SYSTEM");
  EXPECT_STREQ(r->userSid, "S-1-5-18");
  EXPECT_EQ(r->localSystem, 1);
  EXPECT_EQ(psIsLocalSystem(), 1);
  // No reset follows, and the record built above still has localSystem 1. The answer 0 below shows
  // that psIsLocalSystem asks the host and not the record.
  hostSetServiceMode(false);
  hostSetAdmin(false);
  EXPECT_EQ(psIsAdmin(), 0);
  EXPECT_EQ(psIsLocalSystem(), 0);
  hostSetAdmin(true);
  EXPECT_EQ(psIsAdmin(), 1);
}

// The record is not reset between the rows, so a changed option can show up only if psGetOsInfo
// reads the option view again.
TEST_F(OsInfoTest, OptionsAreTakenOnEveryRequest) {
  struct Case {
    int32_t service, replaceBefore, replaceAfter, promptDisabled;
  } cases[] = {
      {1, 1, 3, -1},  // a service cannot be asked: Prompt becomes No
      {1, 2, 2, -1},
      {1, 4, 4, -1},
      {0, 1, 1, 0},
  };
  for (const Case& c : cases) {
    // Labels the row with one number: service 1 and replace 4 give 14, service 0 and replace 1
    // give 1.
    SCOPED_TRACE(c.service * 10 + c.replaceBefore);
    gOpts.runAsService = c.service;
    gOpts.replace = c.replaceBefore;
    // Makes the Unicode option vary with the rows: 1, 0, 0, 1. The hook must follow it both on and
    // off.
    gOpts.unicode = c.replaceBefore & 1;
    gUnicodeCalls.clear();
    psOsInfo* r = psGetOsInfo();
    EXPECT_EQ(gOpts.replace, c.replaceAfter);
    EXPECT_EQ(r->runAsService, c.service);
    EXPECT_EQ(psIsPromptDisabled(), c.promptDisabled);
    // Stops the test here if the hook was not called, because back() on an empty vector is
    // undefined.
    ASSERT_FALSE(gUnicodeCalls.empty());
    EXPECT_EQ(gUnicodeCalls.back(), gOpts.unicode);
  }
}

TEST_F(OsInfoTest, ClearStringAndArguments) {
  char buf[] = "value";
  EXPECT_EQ(psClearString(buf), buf);
  EXPECT_STREQ(buf, "");
  char a0[] = "nightkeep", a1[] = "incr";
  char* argv[] = {a0, a1, nullptr};
  psSetArgs(2, argv);
  EXPECT_EQ(psGetOsInfo()->argc, 2);
  // Compares addresses: the record keeps the caller's array and makes no copy, so that array must
  // live as long as the record is used.
  EXPECT_EQ(psGetOsInfo()->argv, argv);
}

// ---- privileges ----

TEST_F(OsInfoTest, EnableAndDisableChangeOnlyThatPrivilege) {
  // Starts from a known disabled state, so that the last comparison with before can hold after the
  // privilege went on and off again.
  ASSERT_EQ(disablePrivilege(SE_BACKUP_NAME), 0);
  auto before = tokenPrivileges();
  ASSERT_EQ(enablePrivilege(SE_BACKUP_NAME), 0);
  EXPECT_EQ(attributesOf(SE_BACKUP_NAME), (DWORD)SE_PRIVILEGE_ENABLED);
  auto after = tokenPrivileges();
  ASSERT_EQ(before.size(), after.size());
  LUID backup;
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_BACKUP_NAME, &backup));
  // Compares by position, which relies on the token listing its privileges in the same order both
  // times. The size check above keeps after[i] in range.
  for (size_t i = 0; i < before.size(); ++i)
    if (before[i].first != backup.LowPart) {
      EXPECT_EQ(before[i], after[i]);
    }
  ASSERT_EQ(disablePrivilege(SE_BACKUP_NAME), 0);
  EXPECT_EQ(attributesOf(SE_BACKUP_NAME), 0u);
  EXPECT_EQ(tokenPrivileges(), before);
}

TEST_F(OsInfoTest, APrivilegeTheTokenDoesNotHoldGivesZeroAndLeavesTheToken) {
  deny(SE_DEBUG_NAME);
  auto before = tokenPrivileges();
  EXPECT_EQ(attributesOf(SE_DEBUG_NAME), 0xFFFFFFFFu);
  // A privilege that is missing from the token is no error: the result is 0 and nothing is logged.
  // Whether it is really on has to be read from the token.
  EXPECT_EQ(enablePrivilege(SE_DEBUG_NAME), 0);
  EXPECT_EQ(tokenPrivileges(), before);
  EXPECT_TRUE(gLogged.empty());
}

TEST_F(OsInfoTest, PrivilegeFailuresReturnTheWin32Error) {
  // An unknown name fails in the lookup already, with ERROR_NO_SUCH_PRIVILEGE, which is the 1313
  // in the logged text.
  EXPECT_EQ(enablePrivilege("SeNoSuchPrivilege"), (int)ERROR_NO_SUCH_PRIVILEGE);
  ASSERT_EQ(gLogged.size(), 1u);
  EXPECT_NE(gLogged[0].find("enableTokenPrivilege(SeNoSuchPrivilege): LookupPrivilegeValue(): Win32 RC=1313\n"),
            std::string::npos)
      << gLogged[0];
  // The last argument lets the fault hit one call. The next case gets past OpenProcessToken again
  // and so reaches the fault in AdjustTokenPrivileges.
  hostFaultSet("OpenProcessToken", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(enablePrivilege(SE_BACKUP_NAME), (int)ERROR_ACCESS_DENIED);
  hostFaultSet("AdjustTokenPrivileges", ERROR_INVALID_HANDLE, 1);
  EXPECT_EQ(disablePrivilege(SE_BACKUP_NAME), (int)ERROR_INVALID_HANDLE);
}

// Three runs: on Windows 95 the privileges stay off, on NT with the option manager's slot filled
// they stay off too, and on NT with the slot empty they all go on.
TEST_F(OsInfoTest, ProcessInitEnablesTheBackupPrivilegesOnNtOnly) {
  const char* privs[] = {SE_SECURITY_NAME, SE_BACKUP_NAME, SE_RESTORE_NAME, SE_DEBUG_NAME};
  // The lambda returns nothing because ASSERT_EQ leaves by a plain return, which a function with a
  // result would not accept.
  auto allOff = [&] {
    for (const char* p : privs) ASSERT_EQ(disablePrivilege(p), 0);
  };
  char a0[] = "nightkeep";
  char* argv[] = {a0, nullptr};

  personality("95", "workstation");
  allOff();
  EXPECT_EQ(psProcessInit(1, argv), 0);
  for (const char* p : privs) EXPECT_EQ(attributesOf(p), 0u) << p;

  personality("nt4", "workstation");
  // The option manager is in place: the start-up ran already.
  Anchor* a = anchorCreate();
  ASSERT_NE(a, nullptr);
  // Just its address is used: a non-null pointer in the slot marks the option manager as present.
  int dummy;
  anchorSetSlot(a, &dummy, ANCHOR_OPTION_MANAGER);
  EXPECT_EQ(psProcessInit(1, argv), 0);
  for (const char* p : privs) EXPECT_EQ(attributesOf(p), 0u) << p;
  // A null argv shows that this call ended before it stored the arguments. The same call below,
  // with the slot empty, does store them.
  EXPECT_EQ(psGetOsInfo()->argv, nullptr);
  anchorSetSlot(a, nullptr, ANCHOR_OPTION_MANAGER);

  EXPECT_EQ(psProcessInit(1, argv), 0);
  for (const char* p : privs) EXPECT_EQ(attributesOf(p), (DWORD)SE_PRIVILEGE_ENABLED) << p;
  EXPECT_EQ(psGetOsInfo()->argv, argv);
  EXPECT_EQ(psGetOsInfo()->argc, 1);
  traceSetConsoleSink(nullptr, nullptr);
  anchorDestroy(a);
  allOff();
}

TEST_F(OsInfoTest, ProcessInitWithoutOptionObjectKeepsNoArguments) {
  // Without an option object the start-up still succeeds, but the arguments are not put in the
  // record.
  gOpts.present = false;
  char a0[] = "x";
  char* argv[] = {a0, nullptr};
  EXPECT_EQ(psProcessInit(1, argv), 0);
  EXPECT_EQ(psGetOsInfo()->argv, nullptr);
  traceSetConsoleSink(nullptr, nullptr);
}

// ---- SIDs ----

TEST_F(OsInfoTest, SidText) {
  struct Case {
    // Six bytes, high byte first. The bytes 00 00 12 34 56 78 make 0x12345678, written in decimal
    // as 305419896.
    BYTE auth[6];
    std::vector<DWORD> subs;
    const char* text;
  } cases[] = {
      {{0, 0, 0, 0, 0, 5}, {32, 544}, "S-1-5-32-544"},
      {{0, 0, 0, 0, 0, 5}, {18}, "S-1-5-18"},
      {{0, 0, 0, 0, 0, 1}, {0}, "S-1-1-0"},
      {{0, 0, 0x12, 0x34, 0x56, 0x78}, {}, "S-1-305419896"},
      // High bytes set: the authority in hexadecimal.
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, {7}, "S-1-0x010203040506-7"},
      {{0, 0, 0, 0, 0, 5}, {21, 4294967295u, 1, 2, 500}, "S-1-5-21-4294967295-1-2-500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SID_IDENTIFIER_AUTHORITY a;
    memcpy(a.Value, c.auth, 6);
    // AllocateAndInitializeSid takes eight sub-authorities whatever the count, so the ones a row
    // does not give are passed as 0 and ignored.
    DWORD s[8] = {};
    for (size_t i = 0; i < c.subs.size(); ++i) s[i] = c.subs[i];
    PSID sid = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&a, (BYTE)c.subs.size(), s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], &sid));
    char text[128];
    DWORD size = sizeof text;
    ASSERT_EQ(psSidToText(sid, text, &size), 1);
    EXPECT_STREQ(text, c.text);
    // A buffer that is too short gives 0 and puts the needed size in small. That size has room for
    // the terminator, hence greater than the text length.
    DWORD small = 4;
    EXPECT_EQ(psSidToText(sid, text, &small), 0);
    EXPECT_GT(small, (DWORD)strlen(c.text));
    FreeSid(sid);
  }
  // Byte 0 is the revision and byte 1 the number of sub-authorities. SIDs have revision 1, so a 2
  // there must be refused.
  BYTE bad[8] = {2, 0, 0, 0, 0, 0, 0, 5};
  char text[64];
  DWORD size = sizeof text;
  EXPECT_EQ(psSidToText(bad, text, &size), 0);
}

// ---- commands ----

std::string waitForFile(const std::string& path, int ms) {
  // Looks every 20 ms, so 10000 ms gives 500 tries and anything below 20 ms gives none. A timeout
  // returns an empty string, which then fails the caller's comparison.
  for (int i = 0; i < ms / 20; ++i) {
    struct stat st;
    // The size is checked because the shell creates the file for a redirection before the command
    // has written to it.
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) {
      // Leaves the writer a moment to finish after its first bytes have appeared.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return orva::test::readFile(path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

TEST_F(OsInfoTest, StartedCommandsReturnAtOnce) {
  unsetenv("ComSpec");  // the host's own interpreter
  std::string done = host_ + "/done";
  // The sleep sets the measure: a call that waited would take at least 1000 ms, well over the 800
  // ms allowed below.
  std::string cmd = "sleep 1; echo finished > '" + done + "'";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(psRunCommand(cmd.c_str(), 0), 0);
  auto spent = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(spent, std::chrono::milliseconds(800));
  struct stat st;
  EXPECT_NE(stat(done.c_str(), &st), 0) << "the call waited for the command";
  EXPECT_EQ(waitForFile(done, 10000), "finished\n");
}

// The interpreter is the program ComSpec names, as on Windows.
TEST_F(OsInfoTest, ComSpecPicksTheInterpreter) {
  // Tells which program ran: the script writes this file, while the host's interpreter runs the
  // command and writes out.
  std::string marker = host_ + "/marker";
  std::string drive = host_ + "/c";
  ASSERT_EQ(mkdir(drive.c_str(), 0700), 0);
  std::string script = drive + "/shell.sh";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\necho started > '" << marker << "'\n";
  }
  ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  ASSERT_TRUE(hostMapDrive('C', drive));
  struct Case {
    const char* comSpec;
    int rc;
    bool otherProgram;
  };
  const Case cases[] = {
      {"c:\\winnt\\SYSTEM32\\CMD.EXE", 0, false},  // the host's interpreter, in another case
      {"C:\\shell.sh", 0, true},                   // another program runs instead
      {"C:\\missing\\cmd.exe", PS_RC_CANNOT_START, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comSpec);
    // Both files are removed before each row, or waitForFile could return what an earlier row left
    // behind.
    unlink(marker.c_str());
    setenv("ComSpec", c.comSpec, 1);
    std::string out = host_ + "/out";
    unlink(out.c_str());
    std::string cmd = "echo ran > '" + out + "'";
    EXPECT_EQ(psRunCommand(cmd.c_str(), 0), c.rc);
    // Nothing was started in this case, so there is no file to wait for.
    if (c.rc != 0) continue;
    EXPECT_EQ(waitForFile(c.otherProgram ? marker : out, 10000), c.otherProgram ? "started\n" : "ran\n");
  }
  unsetenv("ComSpec");
}

// Another interpreter named by ComSpec sees " /c" and the command as the
// child's run-time reads that line: no program name, then "/c" joined to
// the command as its first argument.
TEST_F(OsInfoTest, AnotherInterpreterReceivesTheSwitchJoinedToTheCommand) {
  std::string drive = host_ + "/c";
  ASSERT_EQ(mkdir(drive.c_str(), 0700), 0);
  ASSERT_TRUE(hostMapDrive('C', drive));
  std::string out = host_ + "/seen";
  std::string script = drive + "/recorder.sh";
  {
    std::ofstream f(script);
    // Writes the argument count and then each argument, each followed by a bar, so the splitting
    // of the line can be read from the file.
    f << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << out << "'\n";
  }
  ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  setenv("ComSpec", "C:\\recorder.sh", 1);
  EXPECT_EQ(psRunCommand("dir", 0), 0);
  EXPECT_EQ(waitForFile(out, 10000), "1|/cdir|");
  // Without this, waitForFile would find the first result and return at once.
  unlink(out.c_str());
  EXPECT_EQ(psRunCommand("dir /w  x", 0), 0);
  // The command line is split at blanks and the double blank counts as one, which gives three
  // arguments: /cdir, /w and x.
  EXPECT_EQ(waitForFile(out, 10000), "3|/cdir|/w|x|");
  unsetenv("ComSpec");
}

TEST_F(OsInfoTest, TheCommandReachesTheInterpreterExactly) {
  std::string out = host_ + "/args";
  // Quotes, backslashes, blanks and a trailing backslash must survive the
  // command line.
  std::string cmd = "printf '%s|' \"a b\" 'c\"d' 'e\\f' \"g\\\\\" x\\\\ > '" + out + "'";
  ASSERT_EQ(psRunCommand(cmd.c_str(), 0), 0);
  EXPECT_EQ(waitForFile(out, 10000), "a b|c\"d|e\\f|g\\|x\\|");
}

TEST_F(OsInfoTest, CommandLimitsAndFailures) {
  // Six characters of command and the rest a shell comment, which makes exactly the greatest
  // length accepted.
  std::string ok = "true #" + std::string(PS_COMMAND_MAX - 6, 'x');
  ASSERT_EQ(ok.size(), (size_t)PS_COMMAND_MAX);
  EXPECT_EQ(psRunCommand(ok.c_str(), 0), 0);
  EXPECT_TRUE(gLogged.empty());

  std::string marker = host_ + "/ran";
  std::string tooLong = "touch '" + marker + "' #";
  // The marker's path varies in length, so the filling is worked out from the current size to end
  // one character over the limit.
  tooLong += std::string(PS_COMMAND_MAX + 1 - tooLong.size(), 'y');
  ASSERT_EQ(tooLong.size(), (size_t)PS_COMMAND_MAX + 1);
  EXPECT_EQ(psRunCommand(tooLong.c_str(), 0), PS_RC_COMMAND_TOO_LONG);
  ASSERT_EQ(gLogged.size(), 1u);
  EXPECT_NE(gLogged[0].find("1281 characters refused"), std::string::npos) << gLogged[0];
  // Mode 0 does not wait for the command, so one started by mistake needs time to create its
  // marker before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  struct stat st;
  EXPECT_NE(stat(marker.c_str(), &st), 0);

  hostFaultSet("CreateProcess", ERROR_FILE_NOT_FOUND, 1);
  EXPECT_EQ(psRunCommand("true", 0), PS_RC_CANNOT_START);
}

TEST_F(OsInfoTest, ModeOneWaitsAndGivesTheExitCode) {
  std::string out = host_ + "/sync";
  std::string cmd = "echo now > '" + out + "'; exit 3";
  EXPECT_EQ(psRunCommand(cmd.c_str(), 1), 3);
  // Read without polling: with mode 1 the command has ended by the time the call returns.
  EXPECT_EQ(orva::test::readFile(out), "now\n");
}

TEST_F(OsInfoTest, RebootIsRecordedNeverPerformed) {
  // The host keeps a list of requests, so the test counts from what is there already.
  size_t before = hostShutdownRequests().size();
  // The privilege starts out off, so the success below cannot rest on someone having enabled it
  // before.
  ASSERT_EQ(disablePrivilege(SE_SHUTDOWN_NAME), 0);
  EXPECT_EQ(psRebootSystem(), 0);
  auto reqs = hostShutdownRequests();
  ASSERT_EQ(reqs.size(), before + 1);
  EXPECT_EQ(reqs.back(), (unsigned)(EWX_FORCE | EWX_REBOOT));
  ASSERT_EQ(disablePrivilege(SE_SHUTDOWN_NAME), 0);

  // Without the shut-down privilege the reboot is refused.
  deny(SE_SHUTDOWN_NAME);
  EXPECT_EQ(psRebootSystem(), -1);
  hostFaultSet("OpenProcessToken", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(psRebootSystem(), -1);
  // Neither of the two refused calls may have added a request.
  EXPECT_EQ(hostShutdownRequests().size(), before + 1);
}

// ---- event-log entry points ----

class OsEventTest : public OsInfoTest {
 protected:
  // Compiles two messages in memory, writes them to a file on the host's C: drive and loads that
  // by its Windows path. The catalogue must be initialised before NLInit.
  void SetUp() override {
    OsInfoTest::SetUp();
    ASSERT_NE(nlGlobalInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    std::vector<uint8_t> bytes;
    msgCompileError err;
    ASSERT_EQ(msgCompile("14000 E The file system is not available: %s\n"
                         "14001 I Done: %d objects\\n\n",
                         &bytes, &err),
              0)
        << err.text;
    std::string repo = hostLinuxPath("C:\\repo.txt");
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // when NLInit opens it.
    std::ofstream(repo, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
    ASSERT_EQ(NLInit("C:\\repo.txt", 10, nullptr), 0);
  }
  void TearDown() override {
    // Ends the catalogue before the base class puts the old string table back, the reverse of the
    // set-up order.
    nlGlobalTerm();
    OsInfoTest::TearDown();
  }
};

TEST_F(OsEventTest, LogEventTextWritesBySeverityWhenLoggingIsOn) {
  struct Case {
    int severity;
    unsigned type;
    // The top two bits of a Windows event id hold its severity: 0x4 starts an informational id,
    // 0x8 a warning and 0xC an error. NL_SEV_S shares the error id and NL_SEV_L the informational
    // one.
    unsigned long id;
  } cases[] = {
      {NL_SEV_W, EVENTLOG_WARNING_TYPE, 0x80001002ul}, {NL_SEV_E, EVENTLOG_ERROR_TYPE, 0xC0001003ul},
      {NL_SEV_S, EVENTLOG_ERROR_TYPE, 0xC0001003ul},   {NL_SEV_I, EVENTLOG_INFORMATION_TYPE, 0x40001001ul},
      {NL_SEV_L, EVENTLOG_INFORMATION_TYPE, 0x40001001ul},
  };
  gOpts.eventLogging = 1;
  for (const Case& c : cases) EXPECT_EQ(psLogEventText(c.severity, "service started"), 0);
  auto recs = hostEventRecords();
  // Must stop the test on a mismatch, since the loop uses the record index to read cases.
  ASSERT_EQ(recs.size(), std::size(cases));
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(cases[i].severity);
    EXPECT_EQ(recs[i].type, cases[i].type);
    EXPECT_EQ(recs[i].eventId, cases[i].id);
    EXPECT_EQ(recs[i].source, "OrvaClientService");
    EXPECT_EQ(recs[i].strings, std::vector<std::string>{"service started"});
  }
}

TEST_F(OsEventTest, NothingIsWrittenWithLoggingOffOrOnWindows9x) {
  // The two calls differ when nothing is written: psLogEventMsg gives -1, but psLogEventText gives
  // 0 just as it does after writing.
  EXPECT_EQ(psLogEventMsg(14000, NL_SEV_E, "D:"), -1);
  EXPECT_EQ(psLogEventText(NL_SEV_E, "text"), 0);
  // A missing option object counts as logging switched off.
  gOpts.present = false;
  EXPECT_EQ(psLogEventMsg(14000, NL_SEV_E, "D:"), -1);
  gOpts.present = true;
  gOpts.eventLogging = 1;
  personality("98", "workstation");
  EXPECT_EQ(psLogEventMsg(14000, NL_SEV_E, "D:"), -1);
  EXPECT_EQ(psLogEventText(NL_SEV_E, "text"), 0);
  EXPECT_TRUE(hostEventRecords().empty());
}

TEST_F(OsEventTest, LogEventMsgFormatsTheMessage) {
  gOpts.eventLogging = 1;
  const std::string want = "VQS4000E The file system is not available: D:";
  EXPECT_EQ(psLogEventMsg(14000, NL_SEV_E, "D:"), (int)want.size());
  // The result is the length of the formatted text, with its closing newline counted.
  EXPECT_EQ(psLogEventMsg(14001, NL_SEV_I, 12), (int)strlen("VQS4001I Done: 12 objects\n"));
  auto recs = hostEventRecords();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].type, (unsigned)EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(recs[0].strings, std::vector<std::string>{want});
  EXPECT_EQ(recs[1].type, (unsigned)EVENTLOG_INFORMATION_TYPE);
  // In the record the newline has become a blank, so the text keeps its length.
  EXPECT_EQ(recs[1].strings, std::vector<std::string>{"VQS4001I Done: 12 objects "});
}

TEST_F(OsEventTest, LongMessagesAreCutTo1023Characters) {
  std::vector<uint8_t> bytes;
  msgCompileError err;
  ASSERT_EQ(msgCompile("14000 E %s\n", &bytes, &err), 0);
  std::string repo = hostLinuxPath("C:\\long.txt");
  std::ofstream(repo, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
  // Loads a second repository over the one from SetUp; number 14000 now consists of the insert
  // alone.
  ASSERT_EQ(NLInit("C:\\long.txt", 10, nullptr), 0);
  gOpts.eventLogging = 1;
  std::string insert(2000, 'q');
  EXPECT_EQ(psLogEventMsg(14000, NL_SEV_E, insert.c_str()), 1023);
  auto recs = hostEventRecords();
  ASSERT_EQ(recs.size(), 1u);
  // The prefix takes 9 of the 1023 characters, which leaves 1014 of the 2000 in the insert.
  EXPECT_EQ(recs[0].strings[0], "VQS4000E " + std::string(1023 - 9, 'q'));
}

// ---- names and keys ----

TEST_F(OsInfoTest, RecoverySharePath) {
  char buf[PS_DR_SHARE_PATH_SIZE];
  psBuildDrSharePath(buf);
  EXPECT_STREQ(buf, "\\\\orvanode1\\QVTDR");
}

// The key as the derivation defines it, computed here from the host's
// keyed hash directly.
std::string expectedKey(const std::string& text) {
  unsigned char mac[32];
  EXPECT_TRUE(hostKeyedHash(text.data(), text.size(), mac));
  uint64_t v = 0;
  // Joins the first eight bytes of the hash into one number, high byte first.
  for (int i = 0; i < 8; ++i) v = (v << 8) | mac[i];
  char buf[16];
  // The remainder has at most eight digits and is padded with blanks on the left: 1234 becomes
  // four blanks and 1234. The larger buffer leaves room for the terminator, which is not part of
  // the key.
  snprintf(buf, sizeof buf, "%8d", (int)(v % 100000000u));
  return std::string(buf, 8);
}

std::string nodeKey(const char* node) {
  // The key fills the buffer with no terminator, so the string is built from an explicit length.
  char out[PS_NODE_KEY_SIZE];
  EXPECT_EQ(psDeriveNodeKey(out, node), 0);
  return std::string(out, sizeof out);
}

TEST_F(OsInfoTest, NodeKeyIsTheKeyedHashOfNodeAndMachine) {
  std::string k = nodeKey("MYNODE");
  EXPECT_EQ(k, expectedKey("MYNODE@ORVANODE1"));
  EXPECT_EQ(k.size(), 8u);
  for (char c : k) EXPECT_TRUE(c == ' ' || (c >= '0' && c <= '9')) << k;
  EXPECT_EQ(nodeKey("MYNODE"), k);
  EXPECT_NE(nodeKey("OTHERNODE"), k);
  // The public names alone no longer give the key: another host secret
  // with the same names gives another key.
  std::string other = orva::test::makeTempDir("orva-host-b");
  setenv("ORVA_HOST_DIR", other.c_str(), 1);
  hostReset();
  EXPECT_NE(nodeKey("MYNODE"), k);
  setenv("ORVA_HOST_DIR", host_.c_str(), 1);
  hostReset();
  orva::test::removeTree(other);
  // With the first directory back the old key returns, so the secret belongs to that directory and
  // is not made anew by hostReset.
  EXPECT_EQ(nodeKey("MYNODE"), k);
}

TEST_F(OsInfoTest, NodeKeyUsesTheClusterNameForAClusterNode) {
  gClusterName = "ORVACLUS";
  // A cluster name is available here, but without the clusterNode option the machine name still
  // counts.
  EXPECT_EQ(nodeKey("MYNODE"), expectedKey("MYNODE@ORVANODE1"));
  gOpts.clusterNode = 1;
  EXPECT_EQ(nodeKey("MYNODE"), expectedKey("MYNODE@ORVACLUS"));
  // A cluster node without a running cluster falls back to the machine.
  gClusterName = nullptr;
  EXPECT_EQ(nodeKey("MYNODE"), expectedKey("MYNODE@ORVANODE1"));
}

TEST_F(OsInfoTest, NodeKeyIsStableAcrossProcesses) {
  // A child process derives first and so makes the host's secret.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it does not run the rest of the test or the fixture's
  // clean-up on the files it shares with the parent.
  if (pid == 0) {
    char out[PS_NODE_KEY_SIZE];
    int rc = psDeriveNodeKey(out, "MYNODE");
    if (rc == 0 && write(fds[1], out, sizeof out) == (ssize_t)sizeof out) _exit(0);
    _exit(1);
  }
  // With the parent's write end closed, read returns 0 if the child dies without writing;
  // otherwise it would block for good.
  close(fds[1]);
  char child[PS_NODE_KEY_SIZE] = {};
  ssize_t n = read(fds[0], child, sizeof child);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(n, (ssize_t)sizeof child);
  // Derived after the child has ended, so the parent must arrive at the same key from the secret
  // the child left.
  EXPECT_EQ(nodeKey("MYNODE"), std::string(child, sizeof child));
}

// The cipher key is 8 bytes of the same hash, apart from those the text
// key folds.
TEST_F(OsInfoTest, CipherKeyIsTakenFromTheKeyedHashDirectly) {
  unsigned char mac[32];
  std::string text = "MYNODE@ORVANODE1";
  ASSERT_TRUE(hostKeyedHash(text.data(), text.size(), mac));
  unsigned char key[PS_NODE_KEY_SIZE];
  ASSERT_EQ(psDeriveNodeCipherKey(key, "MYNODE"), 0);
  // Uses bytes 8 to 15 of the hash, while the text key is made from bytes 0 to 7.
  EXPECT_EQ(0, memcmp(key, mac + 8, sizeof key));
  gClusterName = "ORVACLUS";
  gOpts.clusterNode = 1;
  text = "MYNODE@ORVACLUS";
  ASSERT_TRUE(hostKeyedHash(text.data(), text.size(), mac));
  ASSERT_EQ(psDeriveNodeCipherKey(key, "MYNODE"), 0);
  EXPECT_EQ(0, memcmp(key, mac + 8, sizeof key));
}

TEST_F(OsInfoTest, NodeKeysFailWithoutTheMachinesHash) {
  struct Case {
    const char* what;
    bool brokenSecret;
  };
  for (const Case& c : {Case{"the secret cannot be read", true}, Case{"the hash call fails", false}}) {
    SCOPED_TRACE(c.what);
    // The first row spoils the secret file. The second makes the hash call fail twice, once for
    // each of the two derivations below.
    if (c.brokenSecret)
      std::ofstream(host_ + "/host.secret") << "broken";
    else
      hostFaultSet("MachineKeyedHash", ERROR_ENCRYPTION_FAILED, 2);
    char out[PS_NODE_KEY_SIZE];
    // The filling shows whether a failed call touched the caller's buffer; it must still be there
    // afterwards.
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(psDeriveNodeKey(out, "MYNODE"), -1);
    EXPECT_EQ(std::string(out, sizeof out), "ZZZZZZZZ");
    unsigned char key[PS_NODE_KEY_SIZE];
    memset(key, 'Z', sizeof key);
    EXPECT_EQ(psDeriveNodeCipherKey(key, "MYNODE"), -1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), sizeof key), "ZZZZZZZZ");
    // Removes the spoilt secret, so that the second row fails through the hash call alone.
    unlink((host_ + "/host.secret").c_str());
    hostFaultClear();
  }
}

}  // namespace
