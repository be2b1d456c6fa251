/*
 * Drives the registry helpers, the staging step of processRegistry, and the key polling and sleep
 * calls through a host test layer. The path and value tests build keys with the helpers, then
 * check them with plain Reg calls or the reverse, so that a helper is not its own only witness.
 * The staging tests replace the directory and backup routines with fakes, which record their
 * arguments in gStage and return the codes a test puts there. Memory, string table, computer name
 * and operating system are process-wide state, so the fixture sets them before each test and
 * undoes most of them afterwards.
 */
#include "regutil.h"
#include <chrono>
#include <cstring>
#include <string>
#include <vector>
#include "bxmem.h"
#include "hostfixture.h"
#include "nlsstr.h"
#include "orva/host.h"
#include "osinfo.h"
#include "trace.h"

namespace {

class RegUtilTest : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(bxmemInit(), 0);
    // The process's string table, as the engine has it between start and stop.
    savedTable_ = *nlGetStrTable();
    // Must follow the copy above: TearDown writes savedTable_ back over the process's table, and a
    // copy taken after the fill would leave the filled table to later tests.
    nlStrTableFill();
    setenv("ORVA_COMPUTERNAME", "OrvaNode1", 1);
    hostSetOs("nt4", "workstation");
    psOsInfoReset();
  }
  void TearDown() override {
    *nlGetStrTable() = savedTable_;
    // Done for every test, also those that installed nothing, so the fakes never outlive the test
    // that set them.
    regSetStagingOps(nullptr);
    hostSetOs("nt4", "workstation");
    psOsInfoReset();
    unsetenv("ORVA_COMPUTERNAME");
    HostTest::TearDown();
  }
  // Reads the class back with plain Reg calls. Any failure to open counts as "<missing>", a
  // refused key included, so the answer alone does not prove that the key is absent.
  static std::string keyClass(HKEY root, const char* path) {
    HKEY k;
    if (RegOpenKeyExA(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return "<missing>";
    char cls[64];
    DWORD n = sizeof cls;
    DWORD subKeys = 0;
    LONG rc = RegQueryInfoKeyA(k, cls, &n, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS ? std::string(cls) : "<error>";
  }
  // Passes no data buffer, so the query only reports the length. 0xFFFFFFFF stands for an absent
  // value and stays distinct from 0, the length of a value stored empty.
  static DWORD storedSize(HKEY k, const char* name) {
    DWORD type = 0, cb = 0;
    if (RegQueryValueExA(k, name, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS) return 0xFFFFFFFFu;
    return cb;
  }
  nlsStrTable savedTable_;
};

// ---- paths ----

TEST_F(RegUtilTest, CreatePathMakesOnlyTheMissingLevels) {
  HKEY k;
  DWORD disp;
  // The class is given when a key is created, so finding "OLD" later shows that the existing level
  // was opened and not made anew. It is an array because the call takes a non-const string.
  char oldClass[] = "OLD";
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmar", 0, oldClass, 0, KEY_ALL_ACCESS, nullptr, &k, &disp),
            ERROR_SUCCESS);
  RegCloseKey(k);
  // Without this check the class test below could pass on a key left from before.
  ASSERT_EQ(keyClass(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmar\\ORVA"), "<missing>");

  HKEY leaf = nullptr;
  // Starts at a value that is not ERROR_SUCCESS, so the check below proves that the call wrote it.
  LONG result = -1;
  ASSERT_EQ(RegCreatePathEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmar\\ORVA", &leaf, &result), 1);
  EXPECT_EQ(result, ERROR_SUCCESS);
  // The existing level keeps what it had; the new one has the helpers' class.
  EXPECT_EQ(keyClass(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmar"), "OLD");
  EXPECT_EQ(keyClass(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmar\\ORVA"), "REG_SZ");
  // The key returned is the last level.
  const char v[] = "C:\\orva";
  // The size counts the terminator: 7 characters and a zero make 8 bytes. Reading the value back
  // through a second handle on the full path shows that leaf was the last level and not a parent.
  ASSERT_EQ(RegSetValueExA(leaf, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(v), sizeof v), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(leaf), ERROR_SUCCESS);
  HKEY again;
  ASSERT_EQ(RegOpenPathEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmar\\ORVA", &again, &result), 1);
  unsigned char buf[REG_VALUE_MAX];
  DWORD type, size;
  ASSERT_EQ(getRegValue(again, "Path", buf, &type, &size, &result), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "C:\\orva");
  RegCloseKey(again);
}

TEST_F(RegUtilTest, AnAccessDeniedLevelIsCreatedWithTheBackupRestoreOption) {
  hostRegDenyKey("HKEY_LOCAL_MACHINE\\SECURITY\\Policy", true);
  HKEY k;
  DWORD disp;
  char cls[] = "";
  // Proves the setup first: if the plain call were let through, the helper's success would say
  // nothing about its second attempt with the backup option.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SECURITY\\Policy\\Secrets", 0, cls, 0, KEY_ALL_ACCESS, nullptr, &k,
                            &disp),
            ERROR_ACCESS_DENIED)
      << "the host does not refuse the key";
  LONG result = -1;
  ASSERT_EQ(RegCreatePathEx(HKEY_LOCAL_MACHINE, "SECURITY\\Policy\\Secrets", &k, &result), 1);
  EXPECT_EQ(result, ERROR_SUCCESS);
  RegCloseKey(k);
  // The deny rule is still in force, so this opens with the backup option instead of going through
  // keyClass, which passes 0.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SECURITY\\Policy\\Secrets", REG_OPTION_BACKUP_RESTORE, KEY_READ, &k),
            ERROR_SUCCESS);
  RegCloseKey(k);

  // Refused both ways: the first failing level ends the call.
  hostFaultSet("RegCreateKeyEx", ERROR_ACCESS_DENIED, -1);
  result = -1;
  // A non-null start value, so the null check below proves that a failed call clears the caller's
  // handle.
  k = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegCreatePathEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\B", &k, &result), 0);
  EXPECT_EQ(result, ERROR_ACCESS_DENIED);
  EXPECT_EQ(k, nullptr);
  hostFaultClear("RegCreateKeyEx");
  EXPECT_EQ(keyClass(HKEY_LOCAL_MACHINE, "SOFTWARE\\A"), "<missing>");
}

TEST_F(RegUtilTest, OpenPathStopsAtTheFirstMissingLevel) {
  HKEY k;
  LONG result;
  ASSERT_EQ(RegCreatePathEx(HKEY_USERS, ".DEFAULT\\Software\\X", &k, &result), 1);
  RegCloseKey(k);
  // X exists directly below Software, so this fails only if the Missing level is really looked up
  // and not passed over.
  EXPECT_EQ(RegOpenPathEx(HKEY_USERS, ".DEFAULT\\Software\\Missing\\X", &k, &result), 0);
  EXPECT_EQ(result, ERROR_FILE_NOT_FOUND);
  // Empty levels are skipped; the root alone gives a key of its own.
  ASSERT_EQ(RegOpenPathEx(HKEY_USERS, "\\.DEFAULT\\\\Software\\X\\", &k, &result), 1);
  RegCloseKey(k);
  ASSERT_EQ(RegOpenPathEx(HKEY_USERS, "", &k, &result), 1);
  // The caller closes what it gets, so an empty path must give a separate handle and not the
  // predefined root itself.
  EXPECT_NE(k, HKEY_USERS);
  RegCloseKey(k);
  // One character over the limit. The answer is ERROR_INVALID_PARAMETER and not
  // ERROR_FILE_NOT_FOUND, so the length is judged apart from whether the key exists.
  std::string tooLong(REG_PATH_MAX + 1, 'k');
  EXPECT_EQ(RegOpenPathEx(HKEY_USERS, tooLong.c_str(), &k, &result), 0);
  EXPECT_EQ(result, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCreatePathEx(HKEY_USERS, tooLong.c_str(), &k, &result), 0);
  EXPECT_EQ(result, ERROR_INVALID_PARAMETER);
}

// ---- values ----

TEST_F(RegUtilTest, GetValueCases) {
  HKEY k;
  LONG result;
  ASSERT_EQ(RegCreatePathEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmar\\Values", &k, &result), 1);
  // Stores exactly the bytes given, so a case can leave out the terminator or hold zeros inside. A
  // failed ASSERT in here leaves only the lambda; the test itself goes on.
  auto put = [&](const char* name, DWORD type, const std::string& bytes) {
    ASSERT_EQ(RegSetValueExA(k, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()), (DWORD)bytes.size()),
              ERROR_SUCCESS);
  };
  // The explicit length keeps the zero byte, which a string built from the literal alone would
  // drop. A value of just a terminator is expected to read as not found.
  put("Empty", REG_SZ, std::string("\0", 1));
  put("Text", REG_SZ, std::string("abc\0", 4));
  put("Bare", REG_SZ, "abc");  // stored without its terminator
  // 254 characters and the terminator make 255 bytes, which still fit. The next value has the same
  // 255 bytes but no room for a terminator, and is refused.
  put("Full", REG_SZ, std::string(254, 'f') + '\0');
  put("Overfull", REG_SZ, std::string(255, 'o'));  // fills the buffer, no terminator
  put("Huge", REG_BINARY, std::string(300, 'h'));
  // The low byte comes first: 0x2a is '*' and the zero after it ends the text, hence "*" in the
  // table.
  put("Number", REG_DWORD, std::string("\x2a\0\0\0", 4));
  // Six bytes: a, 0, b, c, 0, 0. The size covers them all, but the text comparison stops at the
  // first zero and sees "a".
  put("List", REG_MULTI_SZ, std::string("a\0bc\0\0", 6));

  // Type and size are compared only in rows with ok set; the zeros in the failing rows are
  // fillers.
  struct Case {
    const char* name;
    int ok;
    LONG result;
    DWORD type, size;
    std::string text;
  } cases[] = {
      {"Missing", 0, ERROR_FILE_NOT_FOUND, 0, 0, ""},
      {"Empty", 0, ERROR_FILE_NOT_FOUND, 0, 0, ""},
      {"Text", 1, ERROR_SUCCESS, REG_SZ, 4, "abc"},
      {"Bare", 1, ERROR_SUCCESS, REG_SZ, 3, "abc"},
      {"Full", 1, ERROR_SUCCESS, REG_SZ, 255, std::string(254, 'f')},
      {"Overfull", 0, ERROR_MORE_DATA, 0, 0, ""},
      {"Huge", 0, ERROR_MORE_DATA, 0, 0, ""},
      {"Number", 1, ERROR_SUCCESS, REG_DWORD, 4, "*"},
      {"List", 1, ERROR_SUCCESS, REG_MULTI_SZ, 6, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte more than the helper may use; the last one is a guard that must keep its 'X'.
    unsigned char buf[REG_VALUE_MAX + 1];
    // The fill also exposes a missing terminator: "Bare" has 3 stored bytes, so it compares equal
    // to "abc" only if the helper puts a zero after them.
    memset(buf, 'X', sizeof buf);
    DWORD type = 0xEE, size = 0xEE;
    LONG r = -1;
    EXPECT_EQ(getRegValue(k, c.name, buf, &type, &size, &r), c.ok);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(buf[REG_VALUE_MAX], 'X') << "written past the value buffer";
    if (c.ok) {
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(size, c.size);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), c.text);
    } else {
      // A failed read leaves an empty string, not the old contents or part of a value that was too
      // long.
      EXPECT_EQ(buf[0], '\0');
    }
    // Whatever happened, the caller's key is still open and usable.
    DWORD t, cb = 0;
    EXPECT_EQ(RegQueryValueExA(k, "Text", nullptr, &t, nullptr, &cb), ERROR_SUCCESS);
  }
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
}

TEST_F(RegUtilTest, SetValueLengthFollowsTheType) {
  HKEY k;
  LONG result;
  ASSERT_EQ(RegCreatePathEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmar\\Set", &k, &result), 1);
  // The list ends at the double zero: a, 0, b, c, 0, 0 are 6 bytes, and "trailing" must not be
  // stored.
  const char multi[] = "a\0bc\0\0trailing";
  const char emptyList[] = "\0\0";
  const unsigned char bin[] = {1, 2, 3, 4, 5};
  const DWORD dw = 7;
  // The size 99 is wrong on purpose: for text, lists and DWORD the length must come from the type
  // and the data. "%SystemRoot%" is given 0 and stores 12 characters plus a terminator, 13 bytes.
  // Only the binary row obeys the size, taking 3 of its 5 bytes.
  struct Case {
    const char* name;
    const void* data;
    DWORD type, size;
    int ok;
    DWORD stored;
  } cases[] = {
      {"Multi", multi, REG_MULTI_SZ, 99, 1, 6},
      {"EmptyList", emptyList, REG_MULTI_SZ, 99, 1, 0},
      {"Text", "hello", REG_SZ, 99, 1, 6},
      {"Expand", "%SystemRoot%", REG_EXPAND_SZ, 0, 1, 13},
      {"Binary", bin, REG_BINARY, 3, 1, 3},
      {"Dword", &dw, REG_DWORD, 99, 1, 4},
      {"Qword", bin, REG_QWORD, 8, 0, 0xFFFFFFFFu},
      {"Link", bin, REG_LINK, 4, 0, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LONG r = -1;
    EXPECT_EQ(setRegValue(k, c.name, c.data, c.type, c.size, &r), c.ok);
    EXPECT_EQ(r, c.ok ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER);
    // For the refused types this expects 0xFFFFFFFF, so a rejected call must not leave a value
    // behind.
    EXPECT_EQ(storedSize(k, c.name), c.stored);
  }
  unsigned char buf[8];
  DWORD t, cb = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(k, "Multi", nullptr, &t, buf, &cb), ERROR_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), cb), std::string("a\0bc\0\0", 6));
  RegCloseKey(k);
}

TEST_F(RegUtilTest, DeleteKey) {
  HKEY k;
  LONG result;
  ASSERT_EQ(RegCreatePathEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmar\\Gone", &k, &result), 1);
  RegCloseKey(k);
  ASSERT_EQ(RegOpenPathEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmar", &k, &result), 1);
  EXPECT_EQ(regDeleteKey(k, "Gone", &result), 1);
  EXPECT_EQ(result, ERROR_SUCCESS);
  // A second delete is a failure and not a silent success. The parent handle stays open throughout
  // and is the caller's to close.
  EXPECT_EQ(regDeleteKey(k, "Gone", &result), 0);
  EXPECT_EQ(result, ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
}

TEST_F(RegUtilTest, ConnectRegistryTakesOnlyTheMachineAndUsersRoots) {
  HKEY k = nullptr;
  // An arbitrary mark. A root that is not accepted returns 0 without touching result, so after
  // such a refusal result tells the caller nothing; an unknown machine, at the end of this test,
  // does set it.
  LONG result = 12345;
  EXPECT_EQ(connectRegistry(nullptr, HKEY_CURRENT_USER, &k, &result), 0);
  EXPECT_EQ(result, 12345);
  // The name is this machine's own, so the root is the only reason left for the refusal.
  EXPECT_EQ(connectRegistry("\\\\ORVANODE1", HKEY_CLASSES_ROOT, &k, &result), 0);
  EXPECT_EQ(result, 12345);

  ASSERT_EQ(connectRegistry(nullptr, HKEY_LOCAL_MACHINE, &k, &result), 1);
  EXPECT_EQ(result, ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(connectRegistry(nullptr, HKEY_USERS, &k, &result), 1);
  RegCloseKey(k);
  ASSERT_EQ(connectRegistry("\\\\orvanode1", HKEY_LOCAL_MACHINE, &k, &result), 1);
  RegCloseKey(k);
  EXPECT_EQ(connectRegistry("\\\\elsewhere", HKEY_LOCAL_MACHINE, &k, &result), 0);
  EXPECT_EQ(result, ERROR_BAD_NETPATH);
}

// ---- staging ----

struct StagingLog {
  int mkCalls = 0, backupCalls = 0;
  // -1 means that no directory routine ran; the NT routine records the mode it was given and the
  // Windows 95/98 one records -2.
  int mode = -1;
  std::string stagingRoot, registryRoot;
  uint32_t mask = 0;
  // Set by the test and read by the fakes, unlike the other fields, which the fakes write.
  int mkRc = 0, backupRc = 0;
  std::string machineDir;
};
StagingLog gStage;

// The paths come from the bxmem allocator because the code that receives them frees them.
char* dup(const char* s) { return BXM_STRDUP(s); }
// Always on drive c, whatever staging root was asked for, so a test can tell these paths from ones
// built out of the drive letter.
void fill(regStagingPaths* p) {
  p->computerRoot = dup("c:\\orva.sys\\Registry\\ORVANODE1");
  p->machineDir = dup("c:\\orva.sys\\Registry\\ORVANODE1\\Machine");
  p->usersDir = dup("c:\\orva.sys\\Registry\\ORVANODE1\\Users");
  p->curUserDir = dup("c:\\orva.sys\\Registry\\ORVANODE1\\Users\\me");
}
int ntMk(int mode, const char* staging, const char* registry, regStagingPaths* p) {
  ++gStage.mkCalls;
  gStage.mode = mode;
  gStage.stagingRoot = staging;
  gStage.registryRoot = registry;
  fill(p);  // made also on failure: the caller frees what it got
  return gStage.mkRc;
}
// This signature has no mode, so -2 marks the route; it differs from both the NT mode 0 and the
// initial -1.
int mk95(const char* staging, const char* registry, regStagingPaths* p) { return ntMk(-2, staging, registry, p); }
// Fills both backup slots, so the log cannot tell which of the two ran. A null machineDir is
// recorded as "" because a std::string must not be assigned from null.
int backup(sess*, regStageCallbackFn, void*, uint32_t mask, const regStagingPaths* p, fileSpec*) {
  ++gStage.backupCalls;
  gStage.mask = mask;
  gStage.machineDir = p->machineDir ? p->machineDir : "";
  return gStage.backupRc;
}

class StagingTest : public RegUtilTest {
 protected:
  void SetUp() override {
    RegUtilTest::SetUp();
    gStage = StagingLog();
    regStagingOps ops = {ntMk, mk95, backup, backup};
    regSetStagingOps(&ops);
  }
};

TEST_F(StagingTest, WindowsNtStagesBelowTheRegistryRoot) {
  // Each staged row has bit 22 set and each other row lacks it: 0xFC00000 covers bits 22 to 27,
  // 0xF000000 only 24 to 27.
  struct Case {
    uint32_t mask;
    int staged;
  } cases[] = {{0x400000u, 1}, {0xC00000u, 1}, {0xFC00000u, 1}, {0x1000000u, 0}, {0xF000000u, 0}, {2u, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    // A new log per case, so the single backup call expected below belongs to this mask alone.
    gStage = StagingLog();
    int staged = 0;
    EXPECT_EQ(processRegistry(nullptr, nullptr, nullptr, 'd', c.mask, nullptr, &staged), 0);
    EXPECT_EQ(staged, c.staged);
    EXPECT_EQ(gStage.mode, 0);
    EXPECT_EQ(gStage.stagingRoot, "d:\\orva.sys");
    EXPECT_EQ(gStage.registryRoot, "\\Registry");
    // The backup runs for the unstaged masks too; the staged flag reports on the mask and does not
    // decide whether the backup happens.
    EXPECT_EQ(gStage.backupCalls, 1);
    EXPECT_EQ(gStage.mask, c.mask);
    EXPECT_EQ(gStage.machineDir, "c:\\orva.sys\\Registry\\ORVANODE1\\Machine");
  }
}

TEST_F(StagingTest, Windows9xStagesBelowItsOwnRoot) {
  // Here the staged rows share bit 1: 510 is bits 1 to 8, while 16 is bit 4 alone. Masks 2 and
  // 0x400000 give the opposite answers on Windows NT.
  struct Case {
    const char* os;
    const char* root;
    uint32_t mask;
    int staged;
  } cases[] = {{"95", "c:\\orva95.sys", 2, 1}, {"95", "c:\\orva95.sys", 6, 1}, {"98", "c:\\orva98.sys", 510, 1},
               {"98", "c:\\orva98.sys", 16, 0}, {"98", "c:\\orva98.sys", 0x400000u, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " " + std::to_string(c.mask));
    hostSetOs(c.os, "workstation");
    // Repeated with hostSetOs for each case, because the system, and with it the expected root,
    // changes within the test.
    psOsInfoReset();
    gStage = StagingLog();
    int staged = 0;
    EXPECT_EQ(processRegistry(nullptr, nullptr, nullptr, 'c', c.mask, nullptr, &staged), 0);
    EXPECT_EQ(staged, c.staged);
    EXPECT_EQ(gStage.mode, -2) << "the Windows 95/98 directory routine";
    EXPECT_EQ(gStage.stagingRoot, c.root);
  }
}

TEST_F(StagingTest, FailuresAreReturnedAndStageNothing) {
  int staged = 0;
  gStage.mkRc = 5;
  // The directory routine's own code 5 is replaced by PS_RC_STAGING_DIR, whereas the backup's 4323
  // below comes back unchanged.
  EXPECT_EQ(processRegistry(nullptr, nullptr, nullptr, 'c', REG_MASK_NT_ALL, nullptr, &staged), PS_RC_STAGING_DIR);
  EXPECT_EQ(gStage.backupCalls, 0);
  EXPECT_EQ(staged, 0);
  gStage.mkRc = 0;
  gStage.backupRc = 4323;
  EXPECT_EQ(processRegistry(nullptr, nullptr, nullptr, 'c', REG_MASK_NT_ALL, nullptr, &staged), 4323);
  EXPECT_EQ(staged, 0);
  // With no operations installed the call must fail like a failed directory step and not call
  // through a null pointer.
  regSetStagingOps(nullptr);
  EXPECT_EQ(processRegistry(nullptr, nullptr, nullptr, 'c', REG_MASK_NT_ALL, nullptr, &staged), PS_RC_STAGING_DIR);
  EXPECT_EQ(bxmemValidate(), 0);
}

TEST_F(StagingTest, TheStepsAreTraced) {
  ASSERT_EQ(traceInit(), 0);
  std::string path = hostLinuxPath("C:\\trace.out");
  ASSERT_EQ(traceOpenFile("C:\\trace.out"), 0);
  ASSERT_EQ(traceSetFlags("-PREFIX -TIMESTAMP ENTER NTREGISTRY"), 0);
  int staged = 0;
  gStage.backupRc = 131;
  processRegistry(nullptr, nullptr, nullptr, 'c', REG_MASK_NT_ALL, nullptr, &staged);
  traceClose();
  traceTerm();
  // The flags are global, so they are cleared here to keep this test's tracing out of later ones.
  memset(traceFlags, 0, sizeof traceFlags);
  std::string t = orva::test::readFile(path);
  // Each line is searched for on its own, so this proves that it is present, not the order.
  for (const char* line : {"=========> Entering processRegistry()\n", "processRegistry(): Creating Registry directory ...\n",
                           "processRegistry(): NTmkRegistryDirPaths(): RC=0\n",
                           "processRegistry(): Saving Registry Key(s) ...\n",
                           "processRegistry(): NTBackupRegistry(): RC = 131\n"})
    EXPECT_NE(t.find(line), std::string::npos) << line << " in\n" << t;
}

// ---- console and timing ----

TEST_F(RegUtilTest, KbHitReadsAWaitingKeyAndNeverWaits) {
  hostConsoleUseScript("q");
  int key = 0;
  EXPECT_NE(psKbHit(&key), 0);
  EXPECT_EQ(key, 'q');
  auto t0 = std::chrono::steady_clock::now();
  // With no key waiting the caller's variable must stay as it was.
  key = -5;
  EXPECT_EQ(psKbHit(&key), 0);
  EXPECT_EQ(key, -5);
  // A generous bound: it tells a poll from a wait for input without depending on exact timing.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  hostConsoleUseTerminal();
}

TEST_F(RegUtilTest, Sleeps) {
  auto t0 = std::chrono::steady_clock::now();
  psSleepMs(60);
  auto t1 = std::chrono::steady_clock::now();
  // Only lower bounds are checked, since a busy machine may stretch a sleep but must not shorten
  // it.
  EXPECT_GE(t1 - t0, std::chrono::milliseconds(60));
  psSleepSeconds(1);
  EXPECT_GE(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(1000));
}

}  // namespace
