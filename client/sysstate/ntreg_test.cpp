// The Windows NT registry: staged hive files and their tree, the save of a
// key (with the temporary access change of a refused key), the users' keys,
// replacement at the next restart, and the RESTORE REGISTRY operands.
#include "ntreg.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <vector>
#include "fiotest.h"
#include "ctobj.h"
#include "fspec.h"
#include "evlog.h"
#include "orva/host.h"
#include "regutil.h"
#include "sysobjseam.h"
#include "sysstate.h"

namespace {

// alice gets a profile in SetUp. carol has none until a test adds one, so the two stand for a user
// whose key is staged and one whose key is passed over.
const char kAlice[] = "S-1-5-21-11-22-33-1001";
const char kCarol[] = "S-1-5-21-11-22-33-1003";

// A file that cannot be opened reads as an empty string. Callers compare the first eight bytes
// with "ORVAHIVE", so a missing hive fails that check instead of ending the test run.
std::string readAll(const std::string& windowsPath) {
  std::string out;
  FILE* f = fopen(hostLinuxPath(windowsPath).c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// Mode "wb" empties an existing file first. The function must return void because of the ASSERT,
// and a failed ASSERT leaves this helper alone: the calling test runs on.
void writeFile(const std::string& windowsPath, const std::string& bytes) {
  FILE* f = fopen(hostLinuxPath(windowsPath).c_str(), "wb");
  ASSERT_NE(f, nullptr) << windowsPath;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// This is true for directories as well as files, and the staging tree checks rely on that.
bool fileThere(const std::string& p) { return GetFileAttributesA(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Creates the key when it is missing, so tests also use it to plant new keys. The backup/restore
// option gets its access from the backup and restore privileges, which must be enabled before the
// call.
void setDword(HKEY root, const char* path, const char* name, DWORD v) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_BACKUP_RESTORE, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            0);
  ASSERT_EQ(RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), 0);
  RegCloseKey(k);
}

// False means that the key or the value could not be read; the caller cannot tell which. The
// restart test uses this to show that a subkey has gone.
bool getDword(HKEY root, const char* path, const char* name, DWORD* v) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, path, REG_OPTION_BACKUP_RESTORE, KEY_READ, &k) != 0) return false;
  DWORD size = 4, type = 0;
  bool ok = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<LPBYTE>(v), &size) == 0;
  RegCloseKey(k);
  return ok;
}

struct Call {
  std::string root, key, file;
  int phase;
};
// The log outlives a single test because it is a function static. SetUp empties it, and a test
// that makes a second run clears it in between to keep its counts exact.
std::vector<Call>& hookCalls() {
  static std::vector<Call> c;
  return c;
}
// The names are copied into strings, so the records stay valid after the call whatever the caller
// does with its buffers, and tests can compare them by value.
void hook(const char* root, const char* key, const char* file, int phase, void*) {
  hookCalls().push_back({root, key, file, phase});
}

int capable(sess*, int bit) { return bit == 15; }
int allAvailable(int) { return 1; }
int notNode() { return 0; }

// Gives each test a registry with known keys, both privileges enabled and the staging and
// system-object hooks installed. What is left out matters as much: the current user has no profile
// entry here, so a test that needs one adds it itself.
class NtReg : public fiotest::FioTest {
 protected:
  void SetUp() override {
    fiotest::FioTest::SetUp();
    hookCalls().clear();
    // The privileges come before the first setDword, which opens its keys with the backup/restore
    // option.
    enablePrivilege(SE_BACKUP_NAME);
    enablePrivilege(SE_RESTORE_NAME);
    ntRegInstallStaging();
    sysObjSeamInstall(capable, allAvailable, notNode);
    // Mark differs by place (1 for the machine keys, 2 for .Default, 3 and 4 for alice's two
    // keys), so a hive restored to the wrong key could be told apart.
    for (const char* k : {"SOFTWARE", "SYSTEM", "SECURITY", "SAM"}) setDword(HKEY_LOCAL_MACHINE, k, "Mark", 1);
    setDword(HKEY_USERS, ".Default", "Mark", 2);
    ASSERT_TRUE(hostAddUserProfile(kAlice, "C:\\WINNT\\Profiles\\alice"));
    // A classes key without a profile entry, and a user without a profile.
    setDword(HKEY_USERS, (std::string(kAlice) + "_Classes").c_str(), "Mark", 3);
    setDword(HKEY_USERS, kAlice, "Mark", 4);
    char* sid = nullptr;
    // The SID comes back in allocated memory. It is copied into me_ and released at once, so the
    // fixture owns no raw pointer.
    ASSERT_EQ(getCurrentUserSid(&sid), 0);
    me_ = sid;
    BXM_FREE(sid);
  }
  void TearDown() override {
    // The hooks and privileges are process-wide state, so they are undone here, before the base
    // class clears its own part, or they would carry over into the next test.
    regSetStagingOps(nullptr);
    sysObjSeamReset();
    disablePrivilege(SE_BACKUP_NAME);
    disablePrivilege(SE_RESTORE_NAME);
    fiotest::FioTest::TearDown();
  }
  // Owns the four paths that one mk call hands back. A path that was not made stays null and is
  // skipped on release. Tests use a fresh object for each call, since a second result would
  // overwrite pointers that still need freeing.
  struct Dirs {
    char *root = nullptr, *machine = nullptr, *users = nullptr, *cur = nullptr;
    ~Dirs() {
      for (char* p : {root, machine, users, cur})
        if (p) BXM_FREE(p);
    }
  };
  int mk(int mode, const char* registryRoot, Dirs& d) {
    // The system directory is given on drive x:, while the expected paths begin with C:. The drive
    // letter is therefore shown to come from the system drive and not from this argument.
    return NTmkRegistryDirPath(mode, "x:\\orva.sys", registryRoot, &d.root, &d.machine, &d.users, &d.cur);
  }
  std::string me_;
};

TEST_F(NtReg, TheStagingTreeIsBuiltBelowTheSystemDrive) {
  Dirs d;
  ASSERT_EQ(mk(NTREG_MODE_BACKUP, "\\Registry", d), 0);
  EXPECT_STREQ(d.root, "C:\\orva.sys\\Registry\\HOST");
  EXPECT_STREQ(d.machine, "C:\\orva.sys\\Registry\\HOST\\Machine");
  EXPECT_STREQ(d.users, "C:\\orva.sys\\Registry\\HOST\\Users");
  EXPECT_EQ(d.cur, nullptr) << "backup mode makes no current user's directory";
  EXPECT_TRUE(fileThere(d.machine));
  EXPECT_TRUE(fileThere(d.users));

  // Restore mode: the current user's profile directory, named by the last
  // component of its profile path.
  Dirs r;
  // Restore mode needs the user's profile to name the directory. Without an entry the call returns
  // 2 and hands back no root either, so a caller never gets half a set of paths.
  EXPECT_EQ(mk(NTREG_MODE_RESTORE, "\\Registry.Sav", r), 2) << "the user has no profile entry yet";
  EXPECT_EQ(r.root, nullptr);
  ASSERT_TRUE(hostAddUserProfile(me_.c_str(), "C:\\Documents and Settings\\bob"));
  Dirs s;
  // The profile path "C:\Documents and Settings\bob" yields "bob", which becomes the directory
  // below Users.
  ASSERT_EQ(mk(NTREG_MODE_RESTORE, "\\Registry.Sav", s), 0);
  EXPECT_STREQ(s.cur, "C:\\orva.sys\\Registry.Sav\\HOST\\Users\\bob");
  EXPECT_TRUE(fileThere(s.cur));

  // Service mode is a switch of the simulated host, not of the fixture, so the test turns it off
  // again at its end.
  hostSetServiceMode(true);
  psOsInfoReset();
  Dirs t;
  ASSERT_EQ(mk(NTREG_MODE_RESTORE, "\\Registry", t), 0);
  EXPECT_EQ(t.cur, nullptr) << "LocalSystem has no user directory";
  hostSetServiceMode(false);
}

TEST_F(NtReg, AFailedDirectoryCreationIsReturned) {
  // The out pointers must stay null after a failure: the Dirs destructor frees whatever is not
  // null.
  hostFaultSet("CreateDirectory", ERROR_ACCESS_DENIED, -1);
  Dirs d;
  EXPECT_NE(mk(NTREG_MODE_BACKUP, "\\Registry", d), 0);
  EXPECT_EQ(d.root, nullptr);
  EXPECT_EQ(d.machine, nullptr);
}

TEST_F(NtReg, EachMaskHasItsStagedPath) {
  // A single key bit names one file and a full group names a wildcard. 0x8000000, 0x4000000,
  // 0x2000000 and 0x1000000 add up to 0xf000000, hence "M\*"; 0x800000 and 0x400000 add up to
  // 0xc00000, hence "U\*"; both groups together give 0xfc00000 and "R\*". A bit outside these,
  // alone (0x100000) or mixed with a key bit (0x8000001), gives null.
  struct Case {
    uint32_t bit;
    const char* path;
  } cases[] = {
      {0x8000000, "M\\Software"}, {0x4000000, "M\\System"}, {0x2000000, "M\\Security"}, {0x1000000, "M\\Sam"},
      {0x800000, "U\\Default"},   {0x400000, "U\\alice\\S-1"}, {0xf000000, "M\\*"},      {0xc00000, "U\\*"},
      {0xfc00000, "R\\*"},        {0x100000, nullptr},         {0x8000001, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bit);
    char* p = buildRegFilePath(c.bit, "R", "M", "U", "alice", "S-1");
    if (!c.path) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, c.path);
    BXM_FREE(p);
  }
  // The key needs the machine directory, so a null there gives null even though the mask itself is
  // valid.
  EXPECT_EQ(buildRegFilePath(0x8000000, "R", nullptr, "U", nullptr, nullptr), nullptr) << "a missing directory";
}

TEST_F(NtReg, TheWholeRegistryIsStagedInOrderWithItsProgress) {
  Dirs d;
  ASSERT_EQ(mk(NTREG_MODE_BACKUP, "\\Registry", d), 0);
  // Old files of the same names go first, with their ".log".
  const std::string machine = d.machine;
  // RegSaveKey refuses to write over an existing file, so staging works a second time only if the
  // leftovers are deleted first. The contents "old" would also fail the signature check below.
  writeFile(machine + "\\Software", "old");
  writeFile(machine + "\\Software.log", "old log");
  ntRegFileList staged;
  ASSERT_EQ(NTBackupRegistryKey(NTREG_ALL, d.machine, d.users, d.cur, &staged, hook, nullptr), 0);
  const std::string users = d.users;
  // The machine keys come first, then .Default, then the users. alice's "_Classes" key has no
  // profile entry and is missing from the list, which leaves six files.
  const std::vector<std::string> want = {machine + "\\Software", machine + "\\System", machine + "\\Security",
                                         machine + "\\Sam", users + "\\Default",
                                         users + "\\alice\\" + kAlice};
  ASSERT_EQ(staged.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(staged[i], want[i]);
    EXPECT_EQ(readAll(want[i]).compare(0, 8, "ORVAHIVE"), 0) << want[i];
  }
  EXPECT_FALSE(fileThere(machine + "\\Software.log"));
  // Six keys with two calls each make twelve. Key i has its begin call at index 2*i and its end
  // call at 2*i+1, so .DEFAULT, the fifth key, is found at 8 and 9.
  ASSERT_EQ(hookCalls().size(), 12u);
  const char* keys[] = {"SOFTWARE", "SYSTEM", "SECURITY", "SAM", ".DEFAULT", kAlice};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(hookCalls()[2 * i].phase, NTREG_SAVE_BEGIN);
    EXPECT_EQ(hookCalls()[2 * i + 1].phase, NTREG_SAVED);
    EXPECT_EQ(hookCalls()[2 * i].key, keys[i]);
    // The first four keys belong to the machine root, the last two to HKEY_USERS.
    EXPECT_EQ(hookCalls()[2 * i].root, i < 4 ? "HKEY_LOCAL_MACHINE" : "HKEY_USERS");
    EXPECT_EQ(hookCalls()[2 * i].file, want[i]);
  }
  ntRegFreeList(&staged);
}

// The hive file's layout, from the key's own contents.
TEST_F(NtReg, TheSavedHiveFileHasItsLayout) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tiny", &k), 0);
  DWORD seven = 7;
  ASSERT_EQ(RegSetValueExA(k, "V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), 4), 0);
  // The three bytes are 'a', 'b' and the closing zero. The hive holds the value as UTF-16, so the
  // same string takes six bytes there.
  ASSERT_EQ(RegSetValueExA(k, "S", 0, REG_SZ, reinterpret_cast<const BYTE*>("ab"), 3), 0);
  RegCloseKey(k);
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tiny\\Sub", &k), 0);
  RegCloseKey(k);
  Dirs d;
  ASSERT_EQ(mk(NTREG_MODE_BACKUP, "\\Registry", d), 0);
  const std::string file = std::string(d.machine) + "\\Tiny";
  // backupRegistryKey answers 1 for success and 0 for failure, the reverse of NTBackupRegistryKey,
  // where 0 is success. Mixing up the two conventions would turn a check round.
  ASSERT_EQ(backupRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tiny", file.c_str()), 1);
  // Each piece with zero bytes is built with an explicit length, because a plain literal would end
  // at its first zero. Numbers are little-endian. Value "V" reads: name length 1, the name, type 4
  // (REG_DWORD), size 4, data 7. Value "S" has type 1 (REG_SZ) and size 6. The subkey has name
  // length 3, "Sub", no class, no values and no subkeys.
  const std::string want = std::string("ORVAHIVE") + std::string("\x01\x00\x00\x00", 4) +
                           std::string("\x00\x00", 2) + std::string("\x00\x00", 2) +  // the key: no name, no class
                           std::string("\x02\x00\x00\x00", 4) +                        // two values
                           std::string("\x01\x00", 2) + "V" + std::string("\x04\x00\x00\x00", 4) +
                           std::string("\x04\x00\x00\x00", 4) + std::string("\x07\x00\x00\x00", 4) +
                           std::string("\x01\x00", 2) + "S" + std::string("\x01\x00\x00\x00", 4) +
                           std::string("\x06\x00\x00\x00", 4) + std::string("a\0b\0\0\0", 6) +
                           std::string("\x01\x00\x00\x00", 4) +  // one subkey
                           std::string("\x03\x00", 2) + "Sub" + std::string("\x00\x00", 2) +
                           std::string("\x00\x00\x00\x00", 4) + std::string("\x00\x00\x00\x00", 4);
  EXPECT_EQ(readAll(file), want);
  // Shows why staging must delete old files: the save call will not replace one.
  EXPECT_EQ(RegSaveKeyA(HKEY_LOCAL_MACHINE, file.c_str(), nullptr), ERROR_ALREADY_EXISTS);
}

// A key whose DACL refuses us: its DACL is taken over for the save and the
// old one is set back, also when the save fails.
TEST_F(NtReg, ARefusedKeyIsSavedAndItsDaclPutBack) {
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SECURITY", 0, KEY_ALL_ACCESS, &k), 0);
  PSID backupOps = nullptr;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  // Builds the SID of the built-in Backup Operators group from two sub-authorities, 32 and the
  // alias number. The remaining arguments are unused with a count of 2.
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, 32, DOMAIN_ALIAS_RID_BACKUP_OPS, 0, 0, 0, 0, 0, 0, &backupOps));
  BYTE aclBuf[256];
  PACL acl = reinterpret_cast<PACL>(aclBuf);
  ASSERT_TRUE(InitializeAcl(acl, sizeof aclBuf, ACL_REVISION));
  // This is the sole entry in the list, so a caller outside the group is granted nothing by it.
  // The SID is copied into the list, which is why it can be freed further down.
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, KEY_ALL_ACCESS, backupOps));
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  // The descriptor points at the list and does not copy it, so aclBuf has to stay alive until
  // RegSetKeySecurity has run.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
  // The handle was opened before the change and keeps the access it was granted then; opens made
  // after this call are checked against the new list.
  ASSERT_EQ(RegSetKeySecurity(k, DACL_SECURITY_INFORMATION, &sd), 0);
  RegCloseKey(k);
  FreeSid(backupOps);
  // Reads the list as raw bytes, so that two states can be compared exactly. The first query
  // passes no buffer and gets the size, the second fills the string. An empty result means that
  // the key could not be opened, which the caller rules out before using it as a reference.
  auto dacl = [] {
    HKEY h = nullptr;
    std::string out;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SECURITY", 0, READ_CONTROL, &h) != 0) return out;
    DWORD size = 0;
    EXPECT_EQ(RegGetKeySecurity(h, DACL_SECURITY_INFORMATION, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
    out.resize(size);
    EXPECT_EQ(RegGetKeySecurity(h, DACL_SECURITY_INFORMATION, out.data(), &size), 0);
    RegCloseKey(h);
    return out;
  };
  const std::string before = dacl();
  ASSERT_FALSE(before.empty());
  HKEY probe = nullptr;
  // Proves the precondition: even an open with the backup/restore option is refused. Without this
  // check the save below could succeed without any take-over, and the test would prove nothing.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SECURITY", 0, nullptr, REG_OPTION_BACKUP_RESTORE, MAXIMUM_ALLOWED,
                            nullptr, &probe, nullptr),
            ERROR_ACCESS_DENIED)
      << "the refusal the take-over answers";

  Dirs d;
  ASSERT_EQ(mk(NTREG_MODE_BACKUP, "\\Registry", d), 0);
  const std::string file = std::string(d.machine) + "\\Security";
  ASSERT_EQ(backupRegistryKey(HKEY_LOCAL_MACHINE, "SECURITY", file.c_str()), 1);
  EXPECT_EQ(readAll(file).compare(0, 8, "ORVAHIVE"), 0);
  EXPECT_EQ(dacl(), before) << "the old DACL is back";
  // The refusal is back as well, so the access gained for the save did not outlast it. Comparing
  // the bytes alone would not show how a new open is treated.
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SECURITY", 0, nullptr, REG_OPTION_BACKUP_RESTORE, MAXIMUM_ALLOWED,
                            nullptr, &probe, nullptr),
            ERROR_ACCESS_DENIED);

  // The save itself fails after the take-over: the DACL still goes back.
  hostFaultSet("RegSaveKey", ERROR_ACCESS_DENIED, 1);
  // The fault is set on the save, which is reached after the list has been changed. A 0 here
  // together with the unchanged bytes below shows that the way back runs on the failure path too.
  EXPECT_EQ(backupRegistryKey(HKEY_LOCAL_MACHINE, "SECURITY", file.c_str()), 0);
  EXPECT_EQ(dacl(), before);
  // The DACL cannot be read: nothing is changed and nothing saved.
  hostFaultSet("RegGetKeySecurity", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(backupRegistryKey(HKEY_LOCAL_MACHINE, "SECURITY", file.c_str()), 0);
  // The earlier successful save had left a file at this path. Its absence shows that a failed call
  // leaves no older hive behind that could be mistaken for a new one.
  EXPECT_FALSE(fileThere(file));
  EXPECT_EQ(dacl(), before);
}

// A refused save stops the walk: the keys after it are not tried.
TEST_F(NtReg, AFailedSaveStopsTheStaging) {
  // The directories and keys stay reachable without this privilege; it is the save that needs it,
  // as the direct RegSaveKeyA call below confirms.
  disablePrivilege(SE_BACKUP_NAME);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k), 0);
  Dirs d;
  ASSERT_EQ(mk(NTREG_MODE_BACKUP, "\\Registry", d), 0);
  EXPECT_EQ(RegSaveKeyA(k, (std::string(d.machine) + "\\x").c_str(), nullptr), ERROR_PRIVILEGE_NOT_HELD);
  RegCloseKey(k);
  ntRegFileList staged;
  EXPECT_EQ(NTBackupRegistryKey(NTREG_ALL, d.machine, d.users, d.cur, &staged, hook, nullptr), 131);
  // The two calls are the begin and the failure of SOFTWARE, the first key. A walk that went on
  // would have added a pair for each further key.
  ASSERT_EQ(hookCalls().size(), 2u);
  EXPECT_EQ(hookCalls()[1].phase, NTREG_SAVE_FAILED);
  // The file name enters the list even though its save failed, so the list must not be read as a
  // list of good hives. It still has to be freed.
  EXPECT_EQ(staged.size(), 1u);
  ntRegFreeList(&staged);
  fileSpec* spec = fmNewFileSpec("C:", "\\x", "\\y");
  // Two failures are told apart: 4323 when the backup privilege is missing, and 131 further down
  // when the privilege is held but the save is refused.
  EXPECT_EQ(NTBackupRegistry(NTREG_SYSTEM, d.machine, d.users, d.cur, d.root, spec), 4323);
  EXPECT_STREQ(spec->hl, "\\x") << "left as it was";
  enablePrivilege(SE_BACKUP_NAME);
  hostFaultSet("RegSaveKey", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(NTBackupRegistry(NTREG_USERS, d.machine, d.users, d.cur, d.root, spec), 131);
  fmDeleteFileSpec(spec);
}

TEST_F(NtReg, UsersKeysSkipDefaultAndKeysWithoutProfile) {
  setDword(HKEY_USERS, kCarol, "Mark", 5);  // no ProfileList entry
  std::vector<std::string> names;
  // The index is the position of the enumeration; getUserKey moves it on, so the caller must leave
  // it alone between calls.
  DWORD index = 0;
  for (;;) {
    char* name = nullptr;
    // The end of the list is no error: the call still returns 1 and leaves the name null. The loop
    // must therefore test the name and not the return value.
    ASSERT_EQ(getUserKey(&name, &index), 1);
    if (!name) break;
    names.push_back(name);
    BXM_FREE(name);
  }
  // The enumeration does not look at profiles: carol and alice's "_Classes" key are both returned.
  // They are filtered out later, when the profile lookup finds no entry.
  EXPECT_EQ(names, (std::vector<std::string>{kAlice, std::string(kAlice) + "_Classes", kCarol}))
      << "\".Default\" is skipped whatever its case";
  char* profile = nullptr;
  EXPECT_EQ(lookupUserName(kAlice, &profile), 0);
  ASSERT_NE(profile, nullptr);
  EXPECT_STREQ(profile, "alice");
  BXM_FREE(profile);
  // At this point profile still holds the pointer freed above, so the null checked next shows that
  // a failed lookup clears its output. A caller may then test the pointer after any of these
  // results.
  EXPECT_EQ(lookupUserName(kCarol, &profile), 2);
  EXPECT_EQ(profile, nullptr);
  ASSERT_TRUE(hostAddUserProfile(kCarol, "carol"));
  EXPECT_EQ(lookupUserName(kCarol, &profile), 0);
  EXPECT_STREQ(profile, "carol") << "a path without a backslash is taken whole";
  BXM_FREE(profile);
  hostFaultSet("RegQueryValueEx", ERROR_ACCESS_DENIED, 1);
  // A registry error other than a missing entry is passed through unchanged, so "no profile" (2)
  // stays distinct from "could not read it".
  EXPECT_EQ(lookupUserName(kAlice, &profile), (int)ERROR_ACCESS_DENIED);

  Dirs d;
  ASSERT_EQ(mk(NTREG_MODE_BACKUP, "\\Registry", d), 0);
  ntRegFileList staged;
  ASSERT_EQ(NTBackupRegistryKey(NTREG_USERS, d.machine, d.users, d.cur, &staged, hook, nullptr), 0);
  // carol has a profile by now and is staged along with alice. The "_Classes" key still has none
  // and is left out, without making the whole call fail.
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_EQ(staged[0], std::string(d.users) + "\\alice\\" + kAlice);
  EXPECT_EQ(staged[1], std::string(d.users) + "\\carol\\" + kCarol);
  ntRegFreeList(&staged);
}

TEST_F(NtReg, TheRegistryObjectPointsItsFileSpecificationAtTheStagedData) {
  Dirs d;
  ASSERT_EQ(mk(NTREG_MODE_BACKUP, "\\Registry", d), 0);
  // The staged path is split between the two name parts: the directory without its drive goes to
  // hl, the last component to ll. The current user's bit alone, 0x400000, selects the whole Users
  // directory, the same as 0xc00000.
  struct Case {
    uint32_t mask;
    const char* hl;
    const char* ll;
  } cases[] = {
      {0xf000000, "\\orva.sys\\Registry\\HOST\\Machine", "\\*"},
      {0xc00000, "\\orva.sys\\Registry\\HOST\\Users", "\\*"},
      {0x400000, "\\orva.sys\\Registry\\HOST\\Users", "\\*"},
      {0xfc00000, "\\orva.sys\\Registry\\HOST", "\\*"},
      {0x8000000, "\\orva.sys\\Registry\\HOST\\Machine", "\\Software"},
      {0x800000, "\\orva.sys\\Registry\\HOST\\Users", "\\Default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    // The placeholder names \x and \y differ from each expected value, so a specification that was
    // left untouched is noticed.
    fileSpec* spec = fmNewFileSpec("C:", "\\x", "\\y");
    ASSERT_EQ(NTBackupRegistry(c.mask, d.machine, d.users, d.cur, d.root, spec), 0);
    EXPECT_STREQ(spec->fs, "\\\\host\\c$");
    EXPECT_STREQ(spec->hl, c.hl);
    EXPECT_STREQ(spec->ll, c.ll);
    fmDeleteFileSpec(spec);
  }
}

TEST_F(NtReg, AReplacedKeyTakesItsRestoredContentsAtTheNextRestart) {
  Dirs d, s;
  ASSERT_EQ(mk(NTREG_MODE_BACKUP, "\\Registry", d), 0);
  ASSERT_EQ(mk(NTREG_MODE_BACKUP, "\\Registry.Sav", s), 0);
  const std::string file = std::string(d.machine) + "\\Software";
  const std::string save = std::string(s.machine) + "\\Software";
  // Mark is 10 when the hive is saved and 20 afterwards. The value read later therefore tells
  // which of the two trees is live.
  setDword(HKEY_LOCAL_MACHINE, "SOFTWARE", "Mark", 10);
  ASSERT_EQ(backupRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE", file.c_str()), 1);
  setDword(HKEY_LOCAL_MACHINE, "SOFTWARE", "Mark", 20);
  // This subkey is created after the save and so is not in the staged hive. It must vanish at the
  // restart if the tree is replaced and not merged.
  setDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Later", "Mark", 1);

  EXPECT_EQ(restoreRegistryDir(HKEY_LOCAL_MACHINE, "SOFTWARE", (file + "x").c_str(), save.c_str()), 0)
      << "no restored file";
  // A save file from an earlier run must not block the replacement. The signature found in it
  // further down shows that "stale" was overwritten with a real hive.
  writeFile(save, "stale");
  ASSERT_EQ(restoreRegistryDir(HKEY_LOCAL_MACHINE, "SOFTWARE", file.c_str(), save.c_str()), 1);
  DWORD v = 0;
  ASSERT_TRUE(getDword(HKEY_LOCAL_MACHINE, "SOFTWARE", "Mark", &v));
  EXPECT_EQ(v, 20u) << "nothing changes before the restart";
  // The replacement is queued, with the staged hive as the new file and the save path as the place
  // for the old one. Both files have to stay in place until the restart.
  auto pending = hostPendingHiveReplacements();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].key, "HKEY_LOCAL_MACHINE\\SOFTWARE");
  EXPECT_EQ(pending[0].newFile, file);
  EXPECT_EQ(pending[0].oldFile, save);
  EXPECT_EQ(readAll(save).compare(0, 8, "ORVAHIVE"), 0) << "the hive in use went to the save file";

  EXPECT_GE(hostReboot(), 1);
  ASSERT_TRUE(getDword(HKEY_LOCAL_MACHINE, "SOFTWARE", "Mark", &v));
  EXPECT_EQ(v, 10u);
  EXPECT_FALSE(getDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Later", "Mark", &v)) << "the whole tree is the restored one";
  EXPECT_TRUE(hostPendingHiveReplacements().empty());

  // A key that does not exist is not replaced, and not left behind.
  EXPECT_EQ(restoreRegistryDir(HKEY_LOCAL_MACHINE, "NOSUCH", file.c_str(), save.c_str()), 0);
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "NOSUCH", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  hostFaultSet("RegReplaceKey", ERROR_ACCESS_DENIED, 1);
  // A refused replacement must queue nothing, or the next restart would change a key whose restore
  // was reported as failed.
  EXPECT_EQ(restoreRegistryDir(HKEY_LOCAL_MACHINE, "SOFTWARE", file.c_str(), save.c_str()), 0);
  EXPECT_TRUE(hostPendingHiveReplacements().empty());
}

TEST_F(NtReg, TheRestoreDriverReportsItsPhases) {
  Dirs d, s;
  ASSERT_EQ(mk(NTREG_MODE_BACKUP, "\\Registry", d), 0);
  ASSERT_EQ(mk(NTREG_MODE_BACKUP, "\\Registry.Sav", s), 0);
  ntRegFileList staged;
  // No current user's directory is passed, since neither selected key needs one.
  ASSERT_EQ(NTBackupRegistryKey(NTREG_SAM | NTREG_DEFAULT, d.machine, d.users, nullptr, &staged, nullptr, nullptr), 0);
  ntRegFreeList(&staged);
  ASSERT_EQ(NTRestoreRegistry(NTREG_SAM | NTREG_DEFAULT, d.machine, s.machine, d.users, s.users, nullptr, nullptr, hook,
                              nullptr),
            0);
  // Two keys with a begin and an end call each. SAM comes before .DEFAULT, the same
  // machine-then-users order as in the staging.
  ASSERT_EQ(hookCalls().size(), 4u);
  EXPECT_EQ(hookCalls()[0].phase, NTREG_REPLACE_BEGIN);
  EXPECT_EQ(hookCalls()[0].key, "SAM");
  EXPECT_EQ(hookCalls()[1].phase, NTREG_REPLACED);
  EXPECT_EQ(hookCalls()[2].key, ".DEFAULT");
  EXPECT_EQ(hookCalls()[2].root, "HKEY_USERS");
  // The hook is told the file being restored from, not the one the old hive is saved to.
  EXPECT_EQ(hookCalls()[2].file, std::string(d.users) + "\\Default");
  EXPECT_EQ(hostPendingHiveReplacements().size(), 2u);
  hookCalls().clear();
  // SOFTWARE was not staged: phase 5 and 131; SAM after it is not tried.
  EXPECT_EQ(NTRestoreRegistry(NTREG_SOFTWARE | NTREG_SAM, d.machine, s.machine, d.users, s.users, nullptr, nullptr,
                              hook, nullptr),
            131);
  // The begin and the failure of SOFTWARE are the only calls. SAM's hive is there and would have
  // worked, so its absence shows that the walk stopped.
  ASSERT_EQ(hookCalls().size(), 2u);
  EXPECT_EQ(hookCalls()[1].phase, NTREG_REPLACE_FAILED);
}

TEST_F(NtReg, TheCurrentUsersKeyIsRestoredFromEitherLayout) {
  ASSERT_TRUE(hostAddUserProfile(me_.c_str(), "C:\\Documents and Settings\\bob"));
  Dirs d, s;
  ASSERT_EQ(mk(NTREG_MODE_RESTORE, "\\Registry", d), 0);
  ASSERT_EQ(mk(NTREG_MODE_RESTORE, "\\Registry.Sav", s), 0);
  // Neither layout is there.
  EXPECT_EQ(NTRestoreRegistry(NTREG_USERS, d.machine, s.machine, d.users, s.users, d.cur, s.cur, hook, nullptr), 131);
  // The older layout: a directory named by the user and "<name>000.Key".
  char name[32];
  ASSERT_EQ(getUserFileName(name, sizeof name), 1);
  char user[257];
  DWORD n = sizeof user;
  ASSERT_TRUE(GetUserNameA(user, &n));
  // The file name is made of at most five characters of the user name and "000": a user "operator"
  // would get "opera000". A shorter name is used whole.
  EXPECT_EQ(std::string(name), std::string(user).substr(0, 5) + "000");
  const std::string old = std::string(d.users) + "\\" + user;
  ASSERT_TRUE(CreateDirectoryA(old.c_str(), nullptr));
  // The first line of the ".Key" file holds the SID. The text after the line break checks that
  // reading stops there and does not take the rest of the file into the key name.
  writeFile(old + "\\" + name + ".Key", std::string(kAlice) + "\r\nrest");
  char key[256];
  ASSERT_EQ(readUserKeyFile(old.c_str(), key, sizeof key), 1);
  EXPECT_STREQ(key, kAlice);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, me_.c_str(), 0, KEY_READ, &k), 0);
  // Writes a real hive under the older name, since the restore needs the hive itself beside the
  // ".Key" file.
  ASSERT_EQ(RegSaveKeyA(k, (old + "\\" + name).c_str(), nullptr), 0);
  RegCloseKey(k);
  hookCalls().clear();
  ASSERT_EQ(NTRestoreRegistry(NTREG_USERS, d.machine, s.machine, d.users, s.users, d.cur, s.cur, hook, nullptr), 0);
  auto pending = hostPendingHiveReplacements();
  ASSERT_EQ(pending.size(), 1u);
  // The ".Key" file names alice, yet the key replaced is the current user's. The content of that
  // file does not choose the target in this run.
  EXPECT_EQ(pending[0].key, "HKEY_USERS\\" + me_);
  EXPECT_EQ(pending[0].newFile, old + "\\" + name);
  // The save path repeats the older layout below the save tree's Users directory, so the old and
  // the new hive keep matching names.
  EXPECT_EQ(pending[0].oldFile, std::string(s.users) + "\\" + user + "\\" + name);
  ASSERT_EQ(hookCalls().size(), 2u);
  EXPECT_EQ(hookCalls()[0].key, me_);

  hostSetServiceMode(true);
  psOsInfoReset();
  // LocalSystem has no user key to restore. This gets its own code, 269, and not the 131 given
  // when neither layout is found.
  EXPECT_EQ(NTRestoreRegistry(NTREG_USERS, d.machine, s.machine, d.users, s.users, d.cur, s.cur, hook, nullptr), 269);
  hostSetServiceMode(false);
}

TEST_F(NtReg, RestoreRegistryOperands) {
  // No operands mean the whole registry, type 3. ENTIRE takes nothing after it (4304), MACHINE and
  // USER need a key they know (4306), and another first word gives 4300. Key names ignore case and
  // belong to their group, so USER SAM is refused. With several keys the last one wins: SAM then
  // SYSTEM gives 0x4000000, not a sum.
  struct Case {
    std::vector<const char*> ops;
    int rc;
    int type;
    uint32_t mask;
  } cases[] = {
      {{}, 0, 3, 0xfc00000},
      {{"entire"}, 0, 3, 0xfc00000},
      {{"ENTIRE", "SAM"}, 4304, 3, 0},
      {{"MACHINE"}, 4306, 1, 0},
      {{"USER"}, 4306, 2, 0},
      {{"HIVE", "SAM"}, 4300, 0, 0},
      {{"MACHINE", "sam"}, 0, 1, 0x1000000},
      {{"MACHINE", "SOFTWARE"}, 0, 1, 0x8000000},
      {{"MACHINE", "SYSTEM"}, 0, 1, 0x4000000},
      {{"MACHINE", "SECURITY"}, 0, 1, 0x2000000},
      {{"MACHINE", "SAM", "SYSTEM"}, 0, 1, 0x4000000},
      {{"USER", ".default"}, 0, 2, 0x800000},
      {{"USER", "CURUSER"}, 0, 2, 0x400000},
      {{"USER", "SAM"}, 4306, 2, 0},
      {{"MACHINE", "SOFTWAER"}, 4306, 1, 0},
      {{"MACHINE", "CONFIG"}, 4306, 1, 0},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const char* o : c.ops) label += std::string(o) + " ";
    SCOPED_TRACE(label);
    std::vector<char*> ops;
    for (const char* o : c.ops) ops.push_back(const_cast<char*>(o));
    psRestoreRequest r{};
    EXPECT_EQ(parseRegistryRestoreArgs(ops.data(), (int)ops.size(), &r), c.rc);
    // A type of 0 in the table stands for "not checked", used where the first word was not
    // recognised.
    if (c.type) {
      EXPECT_EQ(r.regSelection, c.type);
    }
    EXPECT_EQ(r.regKeyMask, c.mask);
    if (!c.ops.empty()) {
      EXPECT_STREQ(r.regFirst, c.ops[0]);
    }
    // The subkey is the last operand, and it is kept on 4306 too, where it is the word that was
    // not accepted. The other two errors are left out of this check.
    if (c.ops.size() > 1 && (c.rc == 0 || c.rc == 4306)) {
      EXPECT_STREQ(r.regSubkey, c.ops.back());
    }
  }
}

TEST_F(NtReg, RestoreRegistryOperandsOnWindows95) {
  windows("95", nullptr);
  // Windows 95 has its own key bits. The whole registry is 510 = 256+128+64+32+16+8+4+2. ENUM has
  // no bit of its own: its 192 is 128+64, the bits of HARDWARE and NETWORK together.
  struct Case {
    std::vector<const char*> ops;
    uint32_t mask;
  } cases[] = {{{}, 510},
               {{"MACHINE", "CONFIG"}, 256},
               {{"MACHINE", "ENUM"}, 192},
               {{"MACHINE", "HARDWARE"}, 128},
               {{"MACHINE", "NETWORK"}, 64},
               {{"MACHINE", "SECURITY"}, 32},
               {{"MACHINE", "SOFTWARE"}, 16},
               {{"MACHINE", "SYSTEM"}, 8},
               {{"USER", ".DEFAULT"}, 4},
               {{"USER", "CURUSER"}, 2}};
  for (const Case& c : cases) {
    std::vector<char*> ops;
    for (const char* o : c.ops) ops.push_back(const_cast<char*>(o));
    psRestoreRequest r{};
    EXPECT_EQ(parseRegistryRestoreArgs(ops.data(), (int)ops.size(), &r), 0);
    EXPECT_EQ(r.regKeyMask, c.mask) << (c.ops.empty() ? "" : c.ops.back());
  }
  std::vector<char*> sam = {const_cast<char*>("MACHINE"), const_cast<char*>("SAM")};
  psRestoreRequest r{};
  EXPECT_EQ(parseRegistryRestoreArgs(sam.data(), 2, &r), 4306) << "no SAM on Windows 95";
}

// ---- the registry through the system-object entry points ----

std::vector<std::vector<uint32_t>>& phaseLog() {
  static std::vector<std::vector<uint32_t>> p;
  return p;
}
// Copies the four words out of the caller's data, so the log does not depend on that memory later.
// Each call must carry code 83; the return value 140 lets the work go on, as the successful run
// below shows.
int phaseRecorder(int code, void* data, void*) {
  const uint32_t* w = static_cast<const uint32_t*>(data);
  EXPECT_EQ(code, 83);
  phaseLog().push_back({w[0], w[1], w[2], w[3]});
  return 140;
}

TEST_F(NtReg, TheRegistryObjectIsStagedBetweenPhasesFourAndFive) {
  phaseLog().clear();
  fileSpec* fs = fmNewFileSpec("C:", "\\", "\\");
  psBackupSpec s{};
  // From here on the specification is reached through s.fileSpec and not through fs, also for the
  // final delete, so the test holds even if the call puts another object there.
  s.fileSpec = fs;
  s.objectType = 0x20;
  s.registryMask = NTREG_MACHINE_ALL;
  ASSERT_EQ(psPrepareObjectForBackup(nullptr, phaseRecorder, nullptr, &s), 0);
  ASSERT_EQ(phaseLog().size(), 2u);
  // The third word is the phase and the fourth the object type set above. A good run logs 4 then
  // 5; a failed one logs 4 then 6, so a begin is closed in both cases.
  EXPECT_EQ(phaseLog()[0], (std::vector<uint32_t>{1, 0, 4, 0x20}));
  EXPECT_EQ(phaseLog()[1], (std::vector<uint32_t>{1, 0, 5, 0x20}));
  EXPECT_STREQ(s.fileSpec->hl, "\\orva.sys\\Registry\\HOST\\Machine");
  EXPECT_STREQ(s.fileSpec->ll, "\\*");
  EXPECT_TRUE(fileThere("C:\\orva.sys\\Registry\\HOST\\Machine\\Sam"));
  EXPECT_FALSE(fileThere("C:\\orva.sys\\Registry\\HOST\\Users\\Default")) << "only the selected keys";
  EXPECT_EQ(s.sysObjGroup, 0u) << "the registry goes under the system drive";

  phaseLog().clear();
  disablePrivilege(SE_BACKUP_NAME);
  EXPECT_NE(psPrepareObjectForBackup(nullptr, phaseRecorder, nullptr, &s), 0);
  ASSERT_EQ(phaseLog().size(), 2u);
  EXPECT_EQ(phaseLog()[1], (std::vector<uint32_t>{1, 0, 6, 0x20}));
  fmDeleteFileSpec(s.fileSpec);
}

// The option view holds pointers to these variables, so they must outlive it. A test can change an
// option by assigning here, without installing the provider again.
int32_t gService = 1, gEventLogging = 1, gClusterNode = 0, gOther = 0;
int optView(osOptView* v) {
  v->bRunAsService = &gService;
  v->replace = &gOther;
  v->bEventLogging = &gEventLogging;
  v->bClusterNode = &gClusterNode;
  v->useUnicodeFileNames = &gOther;
  v->clitype = &gOther;
  return 1;
}

TEST_F(NtReg, TheSystemDriveStagingWritesItsEvents) {
  hostSetServiceMode(true);
  // The provider and the switch are set before the first staging, because the events checked below
  // depend on service mode and on the logging option.
  psSetOsOptViewProvider(optView);
  psSetEventLogSwitch(1);
  psOsInfoReset();
  EXPECT_EQ(psPrepareSystemDriveForBackup(nullptr, nullptr), 0);
  // The service user has no profile: only the machine keys and .DEFAULT.
  for (const char* f : {"Machine\\Software", "Machine\\System", "Machine\\Security", "Machine\\Sam", "Users\\Default"})
    EXPECT_TRUE(fileThere(std::string("C:\\orva.sys\\Registry\\HOST\\") + f)) << f;
  disablePrivilege(SE_BACKUP_NAME);
  // The first run's files are still there, but the missing privilege makes this run fail with 265.
  // It supplies the error event for the comparison below.
  EXPECT_EQ(psPrepareSystemDriveForBackup(nullptr, nullptr), 265);
  // The records are flattened to pairs of type and text. Type 4 is the Windows information event
  // and type 1 the error event, so one of each is expected, in the order of the two runs.
  std::vector<std::pair<unsigned, std::string>> events;
  for (const HostEventRecord& e : hostEventRecords())
    for (const std::string& t : e.strings) events.push_back({e.type, t});
  EXPECT_EQ(events, (std::vector<std::pair<unsigned, std::string>>{{4, "Registry Backup Successful."},
                                                                   {1, "Registry Backup failed."}}));
  // A cluster node stages nothing.
  gClusterNode = 1;
  // The backup privilege is still off, which made the previous call fail. A 0 here means that the
  // saving was not even tried.
  EXPECT_EQ(psPrepareSystemDriveForBackup(nullptr, nullptr), 0);
  gClusterNode = 0;
  psSetEventLogSwitch(0);
  psSetOsOptViewProvider(nullptr);
  hostSetServiceMode(false);
}

TEST_F(NtReg, RegistryRestoreSourcesAndKeyActivation) {
  ASSERT_TRUE(hostAddUserProfile(me_.c_str(), "C:\\Documents and Settings\\bob"));
  struct Case {
    uint32_t mask;
    const char* source;
    bool whole;
  } cases[] = {
      {0x800000, "C:\\orva.sys\\Registry\\HOST\\Users\\Default", false},
      {0xc00000, "C:\\orva.sys\\Registry\\HOST\\Users\\*.*", true},
      {0xf000000, "C:\\orva.sys\\Registry\\HOST\\Machine\\*.*", true},
      {0xfc00000, "C:\\orva.sys\\Registry\\HOST\\*.*", true},
      {0x8000000, "C:\\orva.sys\\Registry\\HOST\\Machine\\SOFTWARE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    char *src = nullptr, *save = nullptr;
    ASSERT_EQ(psRestoreRegistryKey(c.mask, &src, &save, 0), 0);
    EXPECT_STREQ(src, c.source);
    std::string wantSave = c.source;
    // Swaps the ten characters of "\Registry\" for "\Registry.Sav\". The save path is thus
    // expected to differ from the source in that one component and in nothing else.
    wantSave.replace(wantSave.find("\\Registry\\"), 10, "\\Registry.Sav\\");
    EXPECT_EQ(std::string(save), wantSave);
    BXM_FREE(src);
    BXM_FREE(save);
  }
  hostSetServiceMode(true);
  psOsInfoReset();
  char* src = nullptr;
  // The save path is optional: a null pointer is accepted for it. The CURUSER selection fails with
  // 269, the code the restore driver also gives for LocalSystem.
  EXPECT_EQ(psRestoreRegistryKey(0x400000, &src, nullptr, 0), 269) << "CURUSER under LocalSystem";
  hostSetServiceMode(false);
  psOsInfoReset();

  // Stage, then activate the keys of a request: replaced at the restart;
  // the whole registry is never replaced.
  ASSERT_EQ(psPrepareSystemDriveForBackup(nullptr, nullptr), 0);
  psRestoreRequest r{};
  r.objectCode = 0x20;
  r.activateKey = 1;
  r.regKeyMask = 0xfc00000;
  EXPECT_EQ(psFinishSystemObjectRestore(nullptr, nullptr, nullptr, 0x8000000, &r), 0);
  auto pending = hostPendingHiveReplacements();
  // Every single key bit of the whole mask is activated in its order.
  std::vector<std::string> keys;
  for (auto& p : pending) keys.push_back(p.key);
  // The full list is compared, so an extra key fails as much as a missing one. alice has a profile
  // too, but among the users' own keys only the current user's is replaced.
  EXPECT_EQ(keys, (std::vector<std::string>{"HKEY_LOCAL_MACHINE\\SAM", "HKEY_LOCAL_MACHINE\\SECURITY",
                                            "HKEY_LOCAL_MACHINE\\SOFTWARE", "HKEY_LOCAL_MACHINE\\SYSTEM",
                                            "HKEY_USERS\\.Default", "HKEY_USERS\\" + me_}));
  // The restart uses up the queued replacements. Without it the empty list expected next would
  // still hold the six from above.
  hostReboot();
  r.activateKey = 0;
  EXPECT_EQ(psFinishSystemObjectRestore(nullptr, nullptr, nullptr, 0x8000000, &r), 0);
  EXPECT_TRUE(hostPendingHiveReplacements().empty()) << "without ACTIVATEKEY nothing is replaced";
  r.activateKey = 1;
  r.regKeyMask = 0x8000000;
  hostFaultSet("RegReplaceKey", ERROR_ACCESS_DENIED, 1);
  // A refused replacement is reported to the caller as 4324. The mask holds a single key here, so
  // the one injected fault decides the result.
  EXPECT_EQ(psFinishSystemObjectRestore(nullptr, nullptr, nullptr, 0x8000000, &r), 4324);
}

// The restore request against the server's file spaces.
TEST_F(NtReg, RestoreSourcesAreLookedUpInTheServersFileSpaces) {
  fiotest::FakeServer server;
  // Makes a file space that differs from the next in name and number alone, so the fsID found in a
  // result tells which space was chosen.
  auto space = [](const char* name, uint32_t id) {
    fiotest::ServerFs s;
    s.name = name;
    s.fsID = id;
    s.type = "NTFS";
    s.info = {0, 0, 0, 0, 0, 0, 0, 3};
    s.delimiter = '\\';
    return s;
  };
  server.spaces = {space("\\\\host\\c$", 7), space("SYSTEM OBJECT", 9)};
  server.install();
  ctObject* table = ctSrvCreate("NODE1");
  ASSERT_NE(table, nullptr);
  // The table is filled from the server at this call. It has to follow install(), and it must be
  // repeated after the list of spaces changes.
  ASSERT_EQ(table->srv->ctSrvLoad(nullptr, table), 0);
  ASSERT_TRUE(hostAddUserProfile(me_.c_str(), "C:\\Profiles\\me"));

  fileSpec* src = fmNewFileSpec("SYSTEM OBJECT", "\\HOST", "\\REGISTRY");
  psRestoreRequest r{};
  r.objectCode = 0x20;
  r.srcSpec = src;
  r.regKeyMask = 0xf000000;
  r.fsTable = table;
  r.nodeName = "NODE1";
  ASSERT_EQ(psHandleRestoreSystemObjects(nullptr, nullptr, nullptr, nullptr, &r), 0);
  ASSERT_NE(r.srcSpec, src) << "a copy of the parsed source";
  // The source was given as "SYSTEM OBJECT", number 9, but the registry is staged on the system
  // drive. The lookup therefore lands on the drive's space, number 7.
  EXPECT_EQ(r.srcSpec->fsID, 7u);
  EXPECT_STREQ(r.srcSpec->fs, "\\\\host\\c$");
  EXPECT_STREQ(r.srcSpec->ll, "\\*") << "the parser reads \"*.*\" as every name";
  EXPECT_EQ(r.sysObjQuery, 0);
  // The three flags are added up so that one check covers them all: with each being 0 or 1, a sum
  // of 3 means that all are set.
  EXPECT_EQ(r.hasWildcard + r.allInDir + r.subdirs, 3);
  EXPECT_EQ(r.srcSpec->poolHandle, src->poolHandle) << "the copy lives in the object's pool";

  // The copy is dropped without a delete of its own, as it lives in the pool of src. src itself
  // stays in use and is deleted after the next request.
  r = psRestoreRequest{};
  r.objectCode = 0x8000;
  r.srcSpec = src;
  r.fsTable = table;
  ASSERT_EQ(psHandleRestoreSystemObjects(nullptr, nullptr, nullptr, nullptr, &r), 0);
  // For this object code the caller's own specification is filled in, where the registry request
  // worked on a copy. The number is that of the "SYSTEM OBJECT" space.
  EXPECT_EQ(src->fsID, 9u);
  EXPECT_EQ(r.sysObjQuery, 1);
  fmDeleteFileSpec(src);

  server.spaces = {space("\\\\host\\c$", 7)};
  // Loads the shortened list into the same table. Until then the table would still know the space
  // that was just removed.
  ASSERT_EQ(table->srv->ctSrvLoad(nullptr, table), 0);
  src = fmNewFileSpec("C:", "\\", "\\");
  r.srcSpec = src;
  // The request keeps its object code and table from before; only the source is new. With no
  // "SYSTEM OBJECT" space left to find, the answer is 133.
  EXPECT_EQ(psHandleRestoreSystemObjects(nullptr, nullptr, nullptr, nullptr, &r), 133);
  fmDeleteFileSpec(src);
  ctSrvDestroy(table);
}

}  // namespace
