// The Windows 95/98 registry: its staging tree, the key saves through the
// Windows directory's temporary file, the ENUM rule, replacement at the next
// restart, the system-object paths and the 9x share test.
#include "reg95.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <vector>
#include "fiosubsys.h"
#include "fiotest.h"
#include "fsinfo.h"
#include "fspec.h"
#include "orva/host.h"
#include "regutil.h"
#include "sysobjseam.h"
#include "sysstate.h"

namespace {

// Reads a file named by its Windows path through the Linux path the host layer maps it to. The
// text for a missing file can never match the "ORVAHIVE" start that the tests look for.
std::string readAll(const std::string& windowsPath) {
  std::string out;
  FILE* f = fopen(hostLinuxPath(windowsPath).c_str(), "rb");
  if (!f) return "<missing>";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// Returns void because ASSERT_NE needs that; a failed open ends this helper, not the calling test.
void writeFile(const std::string& windowsPath, const std::string& bytes) {
  FILE* f = fopen(hostLinuxPath(windowsPath).c_str(), "wb");
  ASSERT_NE(f, nullptr) << windowsPath;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// True for directories too, which the staging tree test relies on.
bool fileThere(const std::string& p) { return GetFileAttributesA(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Creates a missing key and overwrites an existing value, so it serves both to seed the marks and
// to change them after a staging.
void setDword(HKEY root, const char* path, const char* name, DWORD v) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_BACKUP_RESTORE, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            0);
  ASSERT_EQ(RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), 0);
  RegCloseKey(k);
}

// Opens without creating, so looking for a value never adds the key.
bool getDword(HKEY root, const char* path, const char* name, DWORD* v) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, path, 0, KEY_READ, &k) != 0) return false;
  DWORD size = 4, type = 0;
  bool ok = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<LPBYTE>(v), &size) == 0;
  RegCloseKey(k);
  return ok;
}

// One recorded hook call. The file path is left out; the tests check paths through the staged list
// instead.
struct Call {
  std::string root, key;
  int phase;
};
// Shared by the whole test program, since the hook is a plain function that ignores its user data.
// SetUp empties it, and tests clear it again before a walk whose calls they count.
std::vector<Call>& hookCalls() {
  static std::vector<Call> c;
  return c;
}
void hook(const char* root, const char* key, const char*, int phase, void*) {
  hookCalls().push_back({root, key, phase});
}

// Answers for the seam that SetUp installs: yes to bit 15 alone, so code that asks for another bit
// is told no.
int capable(sess*, int bit) { return bit == 15; }
int allAvailable(int) { return 1; }
int notNode() { return 0; }

// In the order of the staging table without .DEFAULT; the marks set in SetUp follow this order.
const char* const kMachineKeys[] = {"CONFIG", "ENUM", "HARDWARE", "NETWORK", "SECURITY", "SOFTWARE", "SYSTEM"};

// Starts each test on a simulated Windows 98 machine with one user, the seven machine keys and
// .DEFAULT, each holding a different mark, and an empty call record.
class Reg95 : public fiotest::FioTest {
 protected:
  void SetUp() override {
    fiotest::FioTest::SetUp();
    windows("98", nullptr);
    // The name shows up in expected paths, as the directory Margaret and in the file name
    // Marga000.
    hostSetUserName("Margaret");
    CreateDirectoryA("C:\\WINDOWS", nullptr);  // as every such machine has it
    hookCalls().clear();
    ntRegInstallStaging();
    sysObjSeamInstall(capable, allAvailable, notNode);
    DWORD mark = 10;
    // Counting up gives CONFIG 10, ENUM 11, HARDWARE 12 and so on to SYSTEM 16, so a restored
    // value tells which hive it came from.
    for (const char* k : kMachineKeys) setDword(HKEY_LOCAL_MACHINE, k, "Mark", mark++);
    setDword(HKEY_USERS, ".DEFAULT", "Mark", 99);
  }
  void TearDown() override {
    // Takes out what SetUp installed before the base fixture goes down, so neither the staging
    // operations nor the seam reach the next test.
    regSetStagingOps(nullptr);
    sysObjSeamReset();
    fiotest::FioTest::TearDown();
  }
  // Owns the four directory texts. After a failed call they are null, which the destructor skips.
  struct Dirs {
    char *root = nullptr, *machine = nullptr, *users = nullptr, *cur = nullptr;
    ~Dirs() {
      for (char* p : {root, machine, users, cur})
        if (p) BXM_FREE(p);
    }
  };
  // The x is replaced by the system drive's letter, hence the "C:" in the expected paths.
  int mk(const char* registryRoot, Dirs& d) {
    return mk95RegistryDirPath("x:\\orva98.sys", registryRoot, &d.root, &d.machine, &d.users, &d.cur);
  }
  // One full staging round under "\Registry" with the recording hook. The result goes out through
  // rc, so that tests of failed walks can still look at the list.
  std::vector<std::string> stage(uint32_t mask, int* rc) {
    Dirs d;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(mk("\\Registry", d), 0);
    ntRegFileList list;
    *rc = Backup95RegistryKey(mask, d.machine, d.users, d.cur, &list, hook, nullptr);
    std::vector<std::string> names;
    // Copied, because ntRegFreeList frees the listed texts before the names are returned.
    for (char* p : list) names.push_back(p);
    ntRegFreeList(&list);
    return names;
  }
};

// HOST is the simulated machine's computer name, the level between the registry root and Machine
// or Users.
const char kMachine[] = "C:\\orva98.sys\\Registry\\HOST\\Machine";
const char kUsers[] = "C:\\orva98.sys\\Registry\\HOST\\Users";

TEST_F(Reg95, TheStagingTreeHasTheUsersDirectory) {
  Dirs d;
  ASSERT_EQ(mk("\\Registry.Sav", d), 0);
  EXPECT_STREQ(d.root, "C:\\orva98.sys\\Registry.Sav\\HOST");
  EXPECT_STREQ(d.machine, "C:\\orva98.sys\\Registry.Sav\\HOST\\Machine");
  EXPECT_STREQ(d.users, "C:\\orva98.sys\\Registry.Sav\\HOST\\Users");
  EXPECT_STREQ(d.cur, "C:\\orva98.sys\\Registry.Sav\\HOST\\Users\\Margaret");
  EXPECT_TRUE(fileThere(d.cur));

  // Without a user name the empty name is used, and the failure logged.
  hostFaultSet("GetUserName", ERROR_ACCESS_DENIED, 1);
  Dirs e;
  ASSERT_EQ(mk("\\Registry", e), 0);
  // The trailing backslash is all that is left when an empty name is appended.
  EXPECT_STREQ(e.cur, "C:\\orva98.sys\\Registry\\HOST\\Users\\");
  EXPECT_TRUE(fiotest::logged("GetUserName() failed with Win32 rc = 5.")) << "the error log";

  // Both ways of making a directory are closed, so the outcome does not depend on which one the
  // staging helper uses.
  hostFaultSet("CreateDirectory", ERROR_ACCESS_DENIED, -1);
  hostFaultSet("_mkdir", ERROR_ACCESS_DENIED, -1);
  Dirs f;
  EXPECT_NE(mk("\\Other", f), 0);
  // The root is the text to look at: it is filled in before the first directory is made, so it
  // would still be set if the failure path did not free it.
  EXPECT_EQ(f.root, nullptr) << "nothing is handed out after a failure";
}

TEST_F(Reg95, FilePathsOfEveryMaskValue) {
  Dirs d;
  ASSERT_EQ(mk("\\Registry", d), 0);
  // The last three rows match nothing. 3 holds the current user's bit 2, but a path needs the
  // exact value, not a common bit.
  const struct {
    uint32_t mask;
    const char* path;  // null: none
  } cases[] = {{256, "Machine\\Config"},  {192, "Machine\\Enum"},    {128, "Machine\\Hardware"},
               {64, "Machine\\Network"},  {32, "Machine\\Security"}, {16, "Machine\\Software"},
               {8, "Machine\\System"},    {4, "Users\\Default"},     {2, "Users\\Margaret\\Marga000"},
               {504, "Machine\\*"},       {6, "Users\\*"},           {510, "*"},
               {1, nullptr},              {0x8000000, nullptr},      {3, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    char* p = build95RegFilePath(c.mask, d.root, d.machine, d.users, d.cur);
    if (!c.path) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_NE(p, nullptr);
    // The table's paths are relative to the computer root, which is why 510 is a bare "*".
    EXPECT_EQ(std::string(p), std::string("C:\\orva98.sys\\Registry\\HOST\\") + c.path);
    BXM_FREE(p);
  }
}

TEST_F(Reg95, EverythingIsStagedInOrderWithoutTheCurrentUser) {
  int rc = -1;
  // 510 includes the current user's bit 2, yet eight files are expected and not nine.
  std::vector<std::string> names = stage(510, &rc);
  ASSERT_EQ(rc, 0);
  const std::vector<std::string> files = {"Config", "Enum", "Hardware", "Network", "Security", "Software", "System"};
  ASSERT_EQ(names.size(), files.size() + 1);
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(names[i], std::string(kMachine) + "\\" + files[i]);
  EXPECT_EQ(names.back(), std::string(kUsers) + "\\Default");
  // Looks at the content as well, since a path is listed whether or not its file was written.
  for (const std::string& n : names) EXPECT_EQ(readAll(n).substr(0, 8), "ORVAHIVE") << n;
  EXPECT_FALSE(fileThere("C:\\WINDOWS\\ORVATEMP")) << "the temporary file was moved";
  // Eight keys with two calls each. Calls 2i and 2i + 1 belong to key i, so index 14 begins the
  // eighth key, .DEFAULT.
  ASSERT_EQ(hookCalls().size(), 16u);
  EXPECT_EQ(hookCalls()[0].root, "HKEY_LOCAL_MACHINE");
  EXPECT_EQ(hookCalls()[0].key, "CONFIG");
  EXPECT_EQ(hookCalls()[0].phase, NTREG_SAVE_BEGIN);
  EXPECT_EQ(hookCalls()[1].phase, NTREG_SAVED);
  EXPECT_EQ(hookCalls()[14].root, "HKEY_USERS");
  EXPECT_EQ(hookCalls()[14].key, ".DEFAULT");
}

TEST_F(Reg95, HardwareOrNetworkAloneAlsoStagesEnum) {
  // ENUM's bits are 192 = 128 + 64, so either value alone selects it, and it comes first because
  // its table row does.
  for (uint32_t mask : {128u, 64u}) {
    SCOPED_TRACE(mask);
    int rc = -1;
    std::vector<std::string> names = stage(mask, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], std::string(kMachine) + "\\Enum");
    EXPECT_EQ(names[1], std::string(kMachine) + (mask == 128 ? "\\Hardware" : "\\Network"));
  }
  int rc = -1;
  // Mask 2 matches no row of the key table, so the walk ends with 0 and an empty list.
  EXPECT_TRUE(stage(2, &rc).empty()) << "the current user's key is never staged";
  EXPECT_EQ(rc, 0);
}

TEST_F(Reg95, AKeyTheMachineLacksIsSkippedAndALeftoverTemporaryFileIsRemoved) {
  LONG r = 0;
  ASSERT_TRUE(regDeleteKey(HKEY_LOCAL_MACHINE, "NETWORK", &r)) << r;
  // A read-only, hidden leftover of an earlier run, and a stale staged file.
  writeFile("C:\\WINDOWS\\ORVATEMP", "old");
  // Read-only makes the plain delete fail, which forces the second attempt after the attributes
  // are reset.
  ASSERT_TRUE(SetFileAttributesA("C:\\WINDOWS\\ORVATEMP", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  Dirs d;
  ASSERT_EQ(mk("\\Registry", d), 0);
  // Written after the tree is made, as the file needs its directory; the second tree call inside
  // stage has to leave it there.
  writeFile(std::string(kMachine) + "\\Network", "stale");
  int rc = -1;
  std::vector<std::string> names = stage(64, &rc);
  EXPECT_EQ(rc, 0) << "a missing key is no failure";
  // Enum is staged along with NETWORK, and the skipped key's path is listed although no file
  // exists for it.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(readAll(names[0]).substr(0, 8), "ORVAHIVE");
  EXPECT_FALSE(fileThere(names[1])) << "the stale file went and nothing replaced it";
  EXPECT_FALSE(fileThere("C:\\WINDOWS\\ORVATEMP"));
}

TEST_F(Reg95, FailedSavesStopTheWalk) {
  // The two faults hit different stages. RegSaveKey fails with no finished temporary file, while
  // MoveFile fails with one already written, so the second row shows that it is cleaned up.
  const struct {
    const char* fault;
    DWORD error;
    int times;
  } cases[] = {{"RegSaveKey", ERROR_ACCESS_DENIED, 1}, {"MoveFile", ERROR_ACCESS_DENIED, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    hookCalls().clear();
    hostFaultClear();
    hostFaultSet(c.fault, c.error, c.times);
    int rc = -1;
    std::vector<std::string> names = stage(510, &rc);
    hostFaultClear();
    EXPECT_EQ(rc, 131);
    // The one name is that of CONFIG, the key that failed: its path is listed before the result is
    // checked.
    EXPECT_EQ(names.size(), 1u) << "no key after the failed one";
    // A begin and a failure for CONFIG; a third call would mean that the walk went on to ENUM.
    ASSERT_EQ(hookCalls().size(), 2u);
    EXPECT_EQ(hookCalls()[1].phase, NTREG_SAVE_FAILED);
    EXPECT_FALSE(fileThere("C:\\WINDOWS\\ORVATEMP")) << "no temporary file is left";
  }
  // The system-object stager answers 4323.
  hostFaultSet("RegSaveKey", ERROR_ACCESS_DENIED, 1);
  Dirs d;
  ASSERT_EQ(mk("\\Registry", d), 0);
  // Mask 16 selects SOFTWARE alone, so the single fault hits it. The null specification is never
  // reached on this path.
  EXPECT_EQ(Backup95Registry(16, d.machine, d.users, d.cur, d.root, nullptr), 4323);
}

TEST_F(Reg95, TheRegistryObjectPointsAtWhatWasStaged) {
  Dirs d;
  ASSERT_EQ(mk("\\Registry", d), 0);
  // Unions expect a wildcard, the other rows the file staged last; the drive is not part of either
  // name.
  const struct {
    uint32_t mask;
    const char *hl, *ll;
  } cases[] = {{510, "\\orva98.sys\\Registry\\HOST", "\\*"},
               {504, "\\orva98.sys\\Registry\\HOST\\Machine", "\\*"},
               {6, "\\orva98.sys\\Registry\\HOST\\Users", "\\*"},
               {16, "\\orva98.sys\\Registry\\HOST\\Machine", "\\Software"},
               {128, "\\orva98.sys\\Registry\\HOST\\Machine", "\\Hardware"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    // Begins with names that no row expects, so a specification left unchanged would be noticed.
    fileSpec* fs = fmNewFileSpec("C:", "\\x", "\\y");
    ASSERT_EQ(Backup95Registry(c.mask, d.machine, d.users, d.cur, d.root, fs), 0);
    EXPECT_STREQ(fs->hl, c.hl);
    EXPECT_STREQ(fs->ll, c.ll);
    fmDeleteFileSpec(fs);
  }
}

TEST_F(Reg95, ARestoredKeyIsActiveAfterTheRestartAndTheKeyInUseIsSaved) {
  int rc = -1;
  std::vector<std::string> staged = stage(128, &rc);  // ENUM and HARDWARE
  ASSERT_EQ(rc, 0);
  // Changed after the staging, so the live value 500 and the staged value 12 can be told apart
  // before and after the restart.
  setDword(HKEY_LOCAL_MACHINE, "HARDWARE", "Mark", 500);
  setDword(HKEY_LOCAL_MACHINE, "ENUM", "Mark", 501);
  Dirs live, saved;
  ASSERT_EQ(mk("\\Registry", live), 0);
  ASSERT_EQ(mk("\\Registry.Sav", saved), 0);
  // Drops the four calls of the staging above; the four counted below are those of the restore.
  hookCalls().clear();
  ASSERT_EQ(Restore95Registry(128, live.machine, saved.machine, live.users, saved.users, live.cur, saved.cur, hook,
                              nullptr),
            0);
  ASSERT_EQ(hookCalls().size(), 4u);
  EXPECT_EQ(hookCalls()[0].key, "ENUM");
  EXPECT_EQ(hookCalls()[0].phase, NTREG_REPLACE_BEGIN);
  EXPECT_EQ(hookCalls()[1].phase, NTREG_REPLACED);
  EXPECT_EQ(hookCalls()[2].key, "HARDWARE");
  DWORD v = 0;
  ASSERT_TRUE(getDword(HKEY_LOCAL_MACHINE, "HARDWARE", "Mark", &v));
  EXPECT_EQ(v, 500u) << "not before the restart";
  // The key in use went to the save file; the temporary files are gone.
  EXPECT_EQ(readAll(std::string(saved.machine) + "\\Hardware").substr(0, 8), "ORVAHIVE");
  EXPECT_FALSE(fileThere("C:\\WINDOWS\\ORVABACK"));
  EXPECT_FALSE(fileThere("C:\\WINDOWS\\ORVASAVE"));
  std::vector<HostHiveReplacement> pending = hostPendingHiveReplacements();
  // One entry for each key, in table order, though only HARDWARE's own bit was asked for.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].key, "HKEY_LOCAL_MACHINE\\ENUM");
  EXPECT_EQ(pending[1].key, "HKEY_LOCAL_MACHINE\\HARDWARE");
  EXPECT_EQ(hostReboot(), 2) << "the restored hives are taken although their files went";
  ASSERT_TRUE(getDword(HKEY_LOCAL_MACHINE, "HARDWARE", "Mark", &v));
  // The mark from SetUp is back: 12 instead of 500, and below 11 instead of 501 for ENUM.
  EXPECT_EQ(v, 12u);
  ASSERT_TRUE(getDword(HKEY_LOCAL_MACHINE, "ENUM", "Mark", &v));
  EXPECT_EQ(v, 11u);
}

TEST_F(Reg95, ARestoreIsRefusedForAMissingFileOrKeyAndStopsAtTheFirstFailure) {
  Dirs live, saved;
  ASSERT_EQ(mk("\\Registry", live), 0);
  ASSERT_EQ(mk("\\Registry.Sav", saved), 0);
  // Nothing staged: the restored file is missing.
  EXPECT_EQ(Restore95Registry(16, live.machine, saved.machine, live.users, saved.users, live.cur, saved.cur, hook,
                              nullptr),
            131);
  // A key that does not exist is not made by the replacement.
  writeFile(std::string(live.machine) + "\\Gone", "x");
  // Called directly, because GONE is not in the key table. The file written above has to exist, or
  // the refusal would come from the file check and not from the absent key.
  EXPECT_EQ(reg95::replaceRegistryKey(HKEY_LOCAL_MACHINE, "GONE", (std::string(live.machine) + "\\Gone").c_str(),
                                      (std::string(saved.machine) + "\\Gone").c_str()),
            0);
  // The replacement looks for the key with a creating call, so the key exists for a moment and
  // must have been deleted again.
  HKEY k = nullptr;
  EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "GONE", 0, KEY_READ, &k), 0) << "the refused key is not left behind";
  // CONFIG then SOFTWARE: a failed first key stops before the second.
  int rc = -1;
  // Only the files matter here: without them the restore would fail before it reached
  // RegReplaceKey.
  stage(256 | 16, &rc);
  ASSERT_EQ(rc, 0);
  // Faults a single call, so SOFTWARE would succeed if the walk reached it; just two hook calls
  // show that it did not.
  hostFaultSet("RegReplaceKey", ERROR_ACCESS_DENIED, 1);
  hookCalls().clear();
  EXPECT_EQ(Restore95Registry(256 | 16, live.machine, saved.machine, live.users, saved.users, live.cur, saved.cur,
                              hook, nullptr),
            131);
  ASSERT_EQ(hookCalls().size(), 2u);
  EXPECT_EQ(hookCalls()[1].phase, NTREG_REPLACE_FAILED);
  // The copy made for Windows goes on the failure path too.
  EXPECT_FALSE(fileThere("C:\\WINDOWS\\ORVABACK"));
  EXPECT_TRUE(hostPendingHiveReplacements().empty());
}

// The system-state layer takes the Windows 95/98 paths on those systems:
// the system drive's staging, the object's staging and the restore source.
TEST_F(Reg95, TheSystemStateLayerUsesTheWindows95Registry) {
  ASSERT_EQ(psPrepareSystemDriveForBackup(nullptr, nullptr), 0);
  for (const char* f : {"Config", "Enum", "Hardware", "Network", "Security", "Software", "System"})
    EXPECT_TRUE(fileThere(std::string(kMachine) + "\\" + f)) << f;
  EXPECT_TRUE(fileThere(std::string(kUsers) + "\\Default"));

  fileSpec* fs = fmNewFileSpec("C:", "\\x", "\\y");
  psBackupSpec s{};
  s.fileSpec = fs;
  s.objectType = 0x20;
  // 32 selects SECURITY alone, so the specification must end in that key's file and not in a
  // wildcard.
  s.registryMask = 32;
  ASSERT_EQ(psPrepareObjectForBackup(nullptr, nullptr, nullptr, &s), 0);
  EXPECT_STREQ(fs->hl, "\\orva98.sys\\Registry\\HOST\\Machine");
  EXPECT_STREQ(fs->ll, "\\Security");
  fmDeleteFileSpec(fs);

  // Whole trees are answered with "*.*" here, where build95RegFilePath gives "*", and ENUM comes
  // back in capitals.
  const struct {
    uint32_t mask;
    const char* source;
  } cases[] = {{510, "C:\\orva98.sys\\Registry\\HOST\\*.*"},
               {504, "C:\\orva98.sys\\Registry\\HOST\\Machine\\*.*"},
               {4, "C:\\orva98.sys\\Registry\\HOST\\Users\\Default"},
               {2, "C:\\orva98.sys\\Registry\\HOST\\Users\\Margaret\\Marga000"},
               {192, "C:\\orva98.sys\\Registry\\HOST\\Machine\\ENUM"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    char *src = nullptr, *save = nullptr;
    // With 0 as the last argument the call must only hand out paths. The count of two further down
    // would be higher if one of these rows had registered a replacement.
    ASSERT_EQ(psRestoreRegistryKey(c.mask, &src, &save, 0), 0);
    EXPECT_STREQ(src, c.source);
    BXM_FREE(src);
    BXM_FREE(save);
  }
  // Key activation of HARDWARE also replaces ENUM; the current user's key
  // is never replaced.
  psRestoreRequest r{};
  r.objectCode = 0x20;
  r.regKeyMask = 128;
  r.activateKey = 1;
  EXPECT_EQ(psFinishSystemObjectRestore(nullptr, nullptr, nullptr, 0x8000000, &r), 0);
  std::vector<HostHiveReplacement> pending = hostPendingHiveReplacements();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].key, "HKEY_LOCAL_MACHINE\\ENUM");
  EXPECT_EQ(pending[1].key, "HKEY_LOCAL_MACHINE\\HARDWARE");
  char *src = nullptr, *save = nullptr;
  EXPECT_EQ(psRestoreRegistryKey(2, &src, &save, 1), 0);
  BXM_FREE(src);
  BXM_FREE(save);
  // Still the two of HARDWARE and ENUM: asking for the current user's key with 1 as the last
  // argument succeeds but adds nothing.
  EXPECT_EQ(hostPendingHiveReplacements().size(), 2u);
}

TEST_F(Reg95, SharesThatAreADrivesOwnRootAreNotBackedUpAsShares) {
  ASSERT_EQ(psFileSubSystemInit(), 0);
  const std::string c = hostLinuxPath("C:\\");
  ASSERT_TRUE(hostMapShare(hostComputerName(), "C", c));
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  ASSERT_TRUE(hostMapShare(hostComputerName(), "DATA", hostLinuxPath("C:\\data")));
  // The same root as share C, under a name that does not begin with the drive's letter, which is
  // what makes it eligible.
  ASSERT_TRUE(hostMapShare(hostComputerName(), "ROOTD", c));
  // The final 1 is the share type, so this share is refused for its type although its directory is
  // the same as DATA's.
  ASSERT_TRUE(hostMapShare(hostComputerName(), "LP", hostLinuxPath("C:\\data"), "", 1));
  // The lower-case names show that case does not matter. A share that is merely not eligible
  // leaves the error at 0; one that cannot be looked up gives 131.
  const struct {
    const char* share;
    int eligible;
    unsigned long error;
  } cases[] = {{"c", 0, 0}, {"DATA", 1, 0}, {"rootd", 1, 0}, {"LP", 0, 0}, {"NOSUCH", 0, 131}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.share);
    // No row expects 99, so a function that forgot to set the error would be noticed.
    unsigned long err = 99;
    EXPECT_EQ(IsValidSharePath95(k.share, &err), k.eligible);
    EXPECT_EQ(err, k.error);
  }
  unsigned long err = 99;
  // The fault hits the size query. Whatever code comes back there, other than the expected one for
  // a short buffer, the caller sees 131.
  hostFaultSet("NetShareGetInfo95", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(IsValidSharePath95("DATA", &err), 0);
  EXPECT_EQ(err, 131u);
  // The file layer asks this test on Windows 95 and 98.
  reg95InstallShareTest();
  // The same answers as above, now through the general test, which shows that the installed
  // function is used.
  EXPECT_EQ(IsValidSharePath("DATA", &err), 1);
  EXPECT_EQ(IsValidSharePath("C", &err), 0);
  windows("nt4", nullptr);
  EXPECT_EQ(IsValidSharePath95("DATA", &err), 0) << "never on Windows NT";
  // The error is cleared before the platform is checked, so the refusal on NT carries no code.
  EXPECT_EQ(err, 0u);
}

}  // namespace
