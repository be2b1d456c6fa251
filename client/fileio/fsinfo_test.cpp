/*
 * Runs fioStatFS and the services around it against a simulated Windows host whose drives, shares,
 * volume data and call failures are set through the host functions. A typical test maps a drive or
 * share, passes its name through the stat helper and compares the return code and the record. Many
 * use a table of cases, with a scoped trace to tell which row failed. The tests change shared
 * state such as test flags, hidden functions, cluster data and the process option object, so each
 * change has to be undone before the next test relies on the defaults.
 */
#include "fsinfo.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <chrono>
#include <future>
#include <string>
#include "bxmem.h"
#include "fiotest.h"
#include "fspec.h"
#include "optblock.h"

namespace {

// Fixture that adds a way to make drives and a one-call query to the common file I/O test setup.
class StatFS : public fiotest::FioTest {
 protected:
  // Runs even when an ASSERT ends a test early, so flags and the hidden function cannot leak into
  // the next test. The base class is torn down last.
  void TearDown() override {
    testFlags[TF_EXCLUDENETWORKFS].on = 0;
    testFlags[TF_EXCLUDEREMOVABLEFS].on = 0;
    hostHideFunction("kernel32.dll", "GetDiskFreeSpaceExA", false);
    FioTest::TearDown();
  }
  // A drive on a folder of its own.
  std::string drive(char letter, unsigned type = DRIVE_FIXED) {
    // The folder is named by the letter, "vol" + 'D' for example, and is returned so that a test
    // can share it or remove it.
    std::string folder = host_ + "/vol" + letter;
    mkdir(folder.c_str(), 0700);
    EXPECT_TRUE(hostMapDrive(letter, folder, type));
    return folder;
  }
  // Makes a new specification for each query because fioStatFS writes into it; a used one could
  // carry over a drive letter. With keep, the caller owns the specification and must delete it.
  int stat(const char* fs, fsStatInfo* info, fileSpec** keep = nullptr) {
    fileSpec* spec = fmNewFileSpec(fs, "", "");
    int rc = fioStatFS(spec, info);
    if (keep) *keep = spec;
    else fmDeleteFileSpec(spec);
    return rc;
  }
};

TEST_F(StatFS, FixedNtfsDrive) {
  // Total first, then free: 10 MB less 4 MB leaves 6 MB used, hence the 60 percent below.
  hostSetDiskSpace('C', 10u << 20, 4u << 20);
  fsStatInfo info;
  fileSpec* spec = nullptr;
  ASSERT_EQ(stat("C:", &info, &spec), 0);
  EXPECT_EQ(spec->driveLetter, 'C');
  EXPECT_EQ(info.available, 1);
  EXPECT_STREQ(info.uncName, "\\\\host\\c$");
  EXPECT_STREQ(info.fsType, "NTFS");
  EXPECT_EQ(info.typeCode, FS_CODE_NTFS);
  EXPECT_EQ(info.isNTFS, 1);
  EXPECT_EQ(info.typeWord, 27);
  EXPECT_EQ(info.delimiter, '\\');
  EXPECT_EQ(info.remote, 0);
  EXPECT_EQ(info.removable, 0);
  EXPECT_EQ(info.alias, 0);
  EXPECT_EQ(info.isSystemDrive, 1);
  EXPECT_EQ(info.capacity, 10u << 20);
  EXPECT_EQ(info.occupancy, 6u << 20);
  EXPECT_EQ(info.percentUsed, 60);
  fmDeleteFileSpec(spec);
}

// Without the extended call the cluster counts give the sizes, and the
// capacity for display in KB.
TEST_F(StatFS, OlderFreeSpaceCall) {
  // Makes the run-time lookup of the extended call fail, which sends fioStatFS to the cluster
  // counts.
  hostHideFunction("kernel32.dll", "GetDiskFreeSpaceExA", true);
  hostSetDiskSpace('C', 10u << 20, 4u << 20);
  fsStatInfo info;
  ASSERT_EQ(stat("C:", &info), 0);
  EXPECT_EQ(info.capacity, 10u << 20);
  EXPECT_EQ(info.occupancy, 6u << 20);
  // 10 MB are 10240 KB, plus the 0.5 that fioStatFS adds.
  EXPECT_DOUBLE_EQ(info.capacityForDisplay, 10240.5);
  EXPECT_EQ(info.bytesPerCluster, (int32_t)(info.sectorsPerCluster * info.bytesPerSector));
  EXPECT_GT(info.bytesPerCluster, 0);
}

// The two FAT rows lie on either side of the 8.3 limit of 13. FAT32 shows that only the exact name
// "FAT" counts as FAT.
TEST_F(StatFS, TypeCodes) {
  struct Case {
    const char* fs;
    DWORD maxComponent;
    int16_t code;
  } cases[] = {{"FAT", 12, FS_CODE_FAT}, {"FAT", 255, FS_CODE_FAT_LONG}, {"HPFS", 255, FS_CODE_HPFS},
               {"CDFS", 110, FS_CODE_CDFS}, {"FAT32", 255, FS_CODE_OTHER}};
  drive('D');
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fs) + " " + std::to_string(c.maxComponent));
    hostSetVolume('D', "", nullptr, c.fs, 0, c.maxComponent);
    fsStatInfo info;
    ASSERT_EQ(stat("D:", &info), 0);
    EXPECT_EQ(info.typeCode, c.code);
    EXPECT_EQ(info.maxComponentLength, c.maxComponent);
    EXPECT_STREQ(info.fsType, c.fs);
    EXPECT_EQ(info.isSystemDrive, 0);
  }
}

TEST_F(StatFS, SubstitutedDriveIsAnAlias) {
  // The folder lies inside drive C:, which makes S: a substitute for a path there and not a device
  // of its own.
  std::string folder = hostLinuxPath("C:\\") + "/sub";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_TRUE(hostMapDrive('S', folder));
  fsStatInfo info;
  EXPECT_EQ(stat("S:", &info), FS_RC_ALIAS);
  EXPECT_EQ(info.alias, 1);
  EXPECT_EQ(info.available, 1);
  // The record keeps only the first three characters of the true name; the direct call below gives
  // the whole path.
  EXPECT_STREQ(info.trueDeviceName, "C:\\");
  char* name = nullptr;
  EXPECT_EQ(dosDevTrueName("S:\\", &name), FS_RC_ALIAS);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name).substr(0, 3), "C:\\");
  BXM_FREE(name);
  // A drive that stands for itself gives 0 but still hands over a copy that must be freed.
  EXPECT_EQ(dosDevTrueName("C:", &name), 0);
  BXM_FREE(name);
}

TEST_F(StatFS, RemovableMediaAndExclusions) {
  drive('E', DRIVE_REMOVABLE);
  drive('F', DRIVE_CDROM);
  hostSetVolume('E', "BACKUP1", nullptr, nullptr);
  fsStatInfo info;
  ASSERT_EQ(stat("E:", &info), 0);
  EXPECT_EQ(info.removable, 1);
  EXPECT_EQ(info.hasLabel, 1);
  EXPECT_STREQ(info.uncName, "BACKUP1");
  // F: was given no label, so its name is empty although the query succeeds.
  ASSERT_EQ(stat("F:", &info), 0);
  EXPECT_EQ(info.removable, 1);
  EXPECT_STREQ(info.uncName, "");
  // The same drive that worked above is now refused, so the flag alone makes the difference.
  testFlags[TF_EXCLUDEREMOVABLEFS].on = 1;
  EXPECT_EQ(stat("E:", &info), FS_RC_NOT_AVAILABLE);
  EXPECT_EQ(info.available, 0);
  EXPECT_TRUE(fiotest::logged("Removable file system 'E:' excluded."));
}

// Covers three different codes: a letter never mapped (124), a drive type that is not handled
// (131) and a mapped drive whose volume cannot be read (162).
TEST_F(StatFS, NoSuchDriveAndRamDisk) {
  fsStatInfo info;
  EXPECT_EQ(stat("Q:", &info), FS_RC_NO_DRIVE);
  drive('R', DRIVE_RAMDISK);
  EXPECT_EQ(stat("R:", &info), FS_RC_BAD_FS_TYPE);
  std::string gone = drive('G');
  // Removing the folder after the mapping leaves the drive known while its volume query fails.
  rmdir(gone.c_str());
  EXPECT_EQ(stat("G:", &info), FS_RC_NOT_AVAILABLE);
}

// A disk of the machine's cluster is named by the cluster.
TEST_F(StatFS, ClusterDisk) {
  fioGlobalRec* g = fioGetSubSysGlobal();
  // The map has one entry per letter, with A: at index 0. The global record keeps only a pointer
  // to this local array, so it is set back to null before the test returns.
  int map[26] = {};
  map['C' - 'A'] = 1;
  g->clusterDiskMap = map;
  g->clusterMember = 1;
  std::strcpy(g->clusterName, "CLUS");
  fsStatInfo info;
  ASSERT_EQ(stat("C:", &info), 0);
  EXPECT_EQ(info.isClusterDisk, 1);
  // The cluster name was set in upper case and comes back in lower case.
  EXPECT_STREQ(info.uncName, "\\\\clus\\c$");
  g->clusterDiskMap = nullptr;
}

// USEUNCNAMES names a cluster disk by this machine, not by the cluster.
TEST_F(StatFS, UseUncNamesOnAClusterDisk) {
  fioGlobalRec* g = fioGetSubSysGlobal();
  int map[26] = {};
  map['C' - 'A'] = 1;
  g->clusterDiskMap = map;
  g->clusterMember = 1;
  std::strcpy(g->clusterName, "CLUS");
  optionObject* obj = new_OptionObject(ctCLBackup, nullptr);
  ASSERT_NE(obj, nullptr);
  // The option is read through the current option block, so the object has to be installed for the
  // process before its setting has any effect.
  optSetProcessOptionObject(obj);
  struct Case {
    const char* fs;
    int useUnc;
    const char* unc;
  } cases[] = {{"C:", 0, "\\\\clus\\c$"},
               {"C:", 1, "\\\\host\\c$"},
               {"\\\\clus\\c$", 0, "\\\\clus\\c$"},
               {"\\\\clus\\c$", 1, "\\\\host\\c$"}};
  // The last row is the telling one: the UNC name is parsed back to drive C:, and the option then
  // wins over both the UNC form and the cluster name.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fs) + " " + std::to_string(c.useUnc));
    obj->options->bUseUNCNames = c.useUnc;
    fsStatInfo info;
    ASSERT_EQ(stat(c.fs, &info), 0);
    EXPECT_EQ(info.isClusterDisk, 1);
    EXPECT_STREQ(info.uncName, c.unc);
  }
  // Taken out of use before it is deleted, so that no later query reads a freed object.
  optSetProcessOptionObject(nullptr);
  delete_OptionObject(obj);
  g->clusterDiskMap = nullptr;
}

// GetVolumeInformation answering 144 (not a root) is asked once more, without
// the backup privileges, for a name without a drive letter only.
TEST_F(StatFS, NotARootIsRetriedOnce) {
  // The share is reached without a drive letter, which the retry requires.
  ASSERT_TRUE(hostMapShare("SRV", "Pub", drive('P')));
  struct Case {
    const char* fs;
    DWORD err;
    int times;
    int rc;
  } cases[] = {
      {"\\\\srv\\pub", ERROR_DIR_NOT_ROOT, 1, 0},
      {"\\\\srv\\pub", ERROR_DIR_NOT_ROOT, 2, FS_RC_NOT_AVAILABLE},
      {"\\\\srv\\pub", ERROR_ACCESS_DENIED, 1, FS_RC_NOT_AVAILABLE},
      {"C:", ERROR_DIR_NOT_ROOT, 1, FS_RC_NOT_AVAILABLE},
  };
  // The third case field says how often the call fails. One failure is cured by the retry and two
  // are not; another error code, or a name with a drive letter, gets no second try.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fs) + " " + std::to_string(c.err) + " x" + std::to_string(c.times));
    hostFaultSet("GetVolumeInformation", c.err, c.times);
    fsStatInfo info;
    EXPECT_EQ(stat(c.fs, &info), c.rc);
    EXPECT_EQ(info.available, c.rc == 0 ? 1 : 0);
    // A case may leave failures unused, and they must not hit the next one.
    hostFaultClear();
  }
}

// Each late failure leaves the record unavailable with 162; a name without
// a drive letter has no sizes when only the older free-space call exists.
TEST_F(StatFS, FailuresOfTheLaterSteps) {
  ASSERT_TRUE(hostMapShare("SRV", "Pub", drive('P')));
  // The folder behind the share is also mapped as network drive Z:, so the name lookup for Z: can
  // find \\srv\pub.
  std::string z = host_ + "/volP";
  ASSERT_TRUE(hostMapDrive('Z', z, DRIVE_REMOTE));
  struct Case {
    const char* fs;
    const char* fault;
    bool hideEx;
    int rc;
  } cases[] = {
      {"C:", "GetDiskFreeSpaceEx", false, FS_RC_NOT_AVAILABLE},
      {"C:", "GetDiskFreeSpace", true, FS_RC_NOT_AVAILABLE},
      {"C:", "QueryDosDevice", false, FS_RC_NOT_AVAILABLE},
      {"\\\\srv\\pub", "GetDiskFreeSpace", true, 0},
  };
  // The QueryDosDevice row fails after the record was marked available and checks that the mark is
  // taken back. In the share row the failure is set but never met, since the older call is not
  // made without a drive letter.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fs) + " " + c.fault);
    hostHideFunction("kernel32.dll", "GetDiskFreeSpaceExA", c.hideEx);
    hostFaultSet(c.fault, ERROR_NOT_READY, 1);
    fsStatInfo info;
    EXPECT_EQ(stat(c.fs, &info), c.rc);
    EXPECT_EQ(info.available, c.rc == 0 ? 1 : 0);
    if (c.rc == 0) {
      EXPECT_EQ(info.capacity, 0u);
      EXPECT_EQ(info.occupancy, 0u);
      EXPECT_EQ(info.capacityForDisplay, 0.0);
      EXPECT_EQ(info.bytesPerCluster, 0);
      EXPECT_STREQ(info.uncName, "\\\\srv\\pub");
    }
    hostFaultClear();
  }
  hostHideFunction("kernel32.dll", "GetDiskFreeSpaceExA", false);
  // The drive is first excluded and then queried again with the flag off, which shows that the
  // refusal came from the flag and that the drive itself resolves to its share.
  testFlags[TF_EXCLUDENETWORKFS].on = 1;
  fsStatInfo info;
  EXPECT_EQ(stat("Z:", &info), FS_RC_NOT_AVAILABLE);
  EXPECT_EQ(info.available, 0);
  EXPECT_TRUE(fiotest::logged("Remote file system 'Z:' excluded."));
  testFlags[TF_EXCLUDENETWORKFS].on = 0;
  ASSERT_EQ(stat("Z:", &info), 0);
  EXPECT_EQ(info.remote, 1);
  EXPECT_STREQ(info.uncName, "\\\\srv\\pub");
}

// The critical-error mode is the caller's again after every return.
TEST_F(StatFS, ErrorModeIsRestored) {
  // A bit other than the one fioStatFS sets, so a mode left behind would show.
  const UINT mine = SEM_NOOPENFILEERRORBOX;
  SetErrorMode(mine);
  fsStatInfo info;
  EXPECT_EQ(stat("C:", &info), 0);
  // SetErrorMode returns the previous mode, so setting it is also the way to read it. One success
  // and one failure cover an early and a late return.
  EXPECT_EQ(SetErrorMode(mine), mine);
  EXPECT_EQ(stat("Q:", &info), FS_RC_NO_DRIVE);
  EXPECT_EQ(SetErrorMode(0), mine);
}

// With USEUNCNAMES a drive is named by this machine; a name already in UNC
// form (a share, a mount point) keeps that name, as its parse gives it.
TEST_F(StatFS, UseUncNamesKeepsUncForms) {
  windows("2000", "server");
  ASSERT_EQ(fioSubSysInit(), 0);  // the share test needs NetShareGetInfo
  drive('D');
  ASSERT_TRUE(hostMapShare("HOST", "Data", host_ + "/volD"));
  optionObject* obj = new_OptionObject(ctCLBackup, nullptr);
  ASSERT_NE(obj, nullptr);
  optSetProcessOptionObject(obj);
  obj->options->bUseUNCNames = 1;
  struct Case {
    const char* fs;
    const char* unc;
  } cases[] = {{"D:", "\\\\host\\d$"}, {"\\\\host\\Data", "\\\\host\\data"}, {"\\\\host\\d$", "\\\\host\\d$"}};
  // The share keeps its own name, only lower-cased. For the administrative share both ways of
  // naming lead to the same text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fs);
    fsStatInfo info;
    ASSERT_EQ(stat(c.fs, &info), 0);
    EXPECT_STREQ(info.uncName, c.unc);
  }
  optSetProcessOptionObject(nullptr);
  delete_OptionObject(obj);
}

TEST_F(StatFS, SystemObject) {
  fileSpec* spec = fmNewFileSpec("", "", "");
  // A code outside the table is refused and leaves the specification empty.
  EXPECT_EQ(psSysObjFsName(spec, 0x20), 0);
  EXPECT_STREQ(spec->fs, "");
  struct Case {
    uint32_t code;
    const char* ll;
  } cases[] = {{0x100, "\\CLUSTERDB"}, {0x200, "\\NTDS"},      {0x1000, "\\FRS"},     {0x2000, "\\SYSVOL"},
               {0x4000, "\\SYSFILES"}, {0x8000, "\\COMPDB"},   {0x10000, "\\CERTSRV"}, {0x80000000u, "\\*"}};
  // One specification serves all the codes, because each call replaces all three name parts. Its
  // server name stays empty, so the machine's name is used each time.
  for (const Case& c : cases) {
    ASSERT_EQ(psSysObjFsName(spec, c.code), 1);
    EXPECT_STREQ(spec->fs, "SYSTEM OBJECT");
    EXPECT_STREQ(spec->hl, "\\host");
    EXPECT_STREQ(spec->ll, c.ll);
    EXPECT_EQ(spec->isSystemObject, 1);
    EXPECT_EQ((uint32_t)spec->sysObjType, c.code);
  }
  // A server set beforehand replaces the machine name, and its case is kept.
  fmSetServerName(spec, "OTHER");
  psSysObjFsName(spec, 0x200);
  EXPECT_STREQ(spec->hl, "\\OTHER");
  fsStatInfo info;
  EXPECT_EQ(fioStatFS(spec, &info), 0);
  EXPECT_STREQ(info.uncName, "SYSTEM OBJECT");
  EXPECT_EQ(info.typeCode, FS_CODE_NTFS);
  EXPECT_EQ(info.available, 1);
  EXPECT_EQ(psIsSystemObjectFs("SYSTEM OBJECT"), 1);
  EXPECT_EQ(psIsSystemObjectFs("system object"), 0);
  fmDeleteFileSpec(spec);
}

// The share definitions hold "key=value" strings; the path is the second
// one, or the third on Windows 2000.
TEST_F(StatFS, SharePathFromTheDefinitions) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Arrays, not pointers: sizeof then counts every string up to the final empty one, where strlen
  // would stop at the first zero byte.
  const char nt4[] = "MaxUses=4294967295\0Path=C:\\Data\0Permissions=0\0\0";
  const char w2k[] = "CSCFlags=0\0MaxUses=4294967295\0Path=D:\\Pub\0\0";
  ASSERT_EQ(RegSetValueExA(key, "Data", 0, REG_MULTI_SZ, (const BYTE*)nt4, sizeof nt4), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "Pub", 0, REG_MULTI_SZ, (const BYTE*)w2k, sizeof w2k), ERROR_SUCCESS);
  RegCloseKey(key);
  char out[FS_TEXT_SIZE];
  windows("nt4", "server");
  EXPECT_EQ(psGetSharePath("Data", out), 1);
  EXPECT_STREQ(out, "C:\\Data");
  EXPECT_EQ(psGetSharePath("data", out), 0);  // names compare with case
  windows("2000", "server");
  EXPECT_EQ(psGetSharePath("Pub", out), 1);
  EXPECT_STREQ(out, "D:\\Pub");
  // On Windows 9x the definitions are not read at all, although the value is still there.
  windows("95", "workstation");
  EXPECT_EQ(psGetSharePath("Pub", out), 0);
}

// A share definitions key that cannot be read ends the walk with "not
// found"; the failure repeats for every index, so stepping on would never end.
TEST_F(StatFS, SharePathWhenTheDefinitionsCannotBeRead) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char w2k[] = "CSCFlags=0\0MaxUses=4294967295\0Path=D:\\Pub\0\0";
  ASSERT_EQ(RegSetValueExA(key, "Pub", 0, REG_MULTI_SZ, (const BYTE*)w2k, sizeof w2k), ERROR_SUCCESS);
  RegCloseKey(key);
  windows("2000", "server");
  // Unreadable, or every value too long to take.
  for (DWORD err : {ERROR_INVALID_HANDLE, ERROR_MORE_DATA}) {
    SCOPED_TRACE(err);
    // A count of -1 makes the call fail until the fault is cleared. ERROR_INVALID_HANDLE must end
    // the walk at once; ERROR_MORE_DATA skips one value after another until the value count is
    // reached.
    hostFaultSet("RegEnumValue", err, -1);
    // The walk runs on its own thread, so one that does not end is reported after ten seconds
    // instead of hanging the test run.
    auto walk = std::async(std::launch::async, [] {
      // Starts with other text to show that a failed search empties the buffer.
      char out[FS_TEXT_SIZE] = "junk";
      int found = psGetSharePath("Pub", out);
      return std::make_pair(found, std::string(out));
    });
    bool ended = walk.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    hostFaultClear("RegEnumValue");  // lets a walk that did not end run out
    EXPECT_TRUE(ended);
    auto [found, out] = walk.get();
    EXPECT_EQ(found, 0);
    EXPECT_EQ(out, "");
  }
  // Readable again: the same definitions give the path.
  char path[FS_TEXT_SIZE];
  EXPECT_EQ(psGetSharePath("Pub", path), 1);
  EXPECT_STREQ(path, "D:\\Pub");
}

// The host's own share definitions, as the share table writes them, give
// a share's local path on both layouts.
TEST_F(StatFS, SharePathOfAMappedShare) {
  // The folder lies inside drive C:, so the share has a local path with a drive letter: C:\docs.
  std::string docs = hostLinuxPath("C:\\") + "/docs";
  ASSERT_EQ(mkdir(docs.c_str(), 0700), 0);
  for (const char* os : {"nt4", "2000"}) {
    SCOPED_TRACE(os);
    windows(os, "server");
    // Mapped again after each change of system, so that the definition is written in the layout
    // psGetSharePath then expects.
    ASSERT_TRUE(hostMapShare("HOST", "Docs", docs));
    char out[FS_TEXT_SIZE];
    EXPECT_EQ(psGetSharePath("Docs", out), 1);
    EXPECT_STREQ(out, "C:\\docs");
  }
}

}  // namespace

namespace {

// Windows 9x cannot classify a root path over 60 characters: such a file
// space is no drive there, while Windows NT describes it.
TEST_F(StatFS, LongRootPathOnWindows9x) {
  std::string pub = host_ + "/longshare";
  ASSERT_EQ(mkdir(pub.c_str(), 0700), 0);
  // The fixed part "\\srv\" and the closing backslash take 7 characters, so the share names are 52
  // and 54 long. The roots of 59 and 61 lie on either side of the limit of 60.
  const std::string share59(59 - std::strlen("\\\\srv\\\\"), 's');  // root of 59 with its backslash
  const std::string share61(61 - std::strlen("\\\\srv\\\\"), 't');
  ASSERT_TRUE(hostMapShare("SRV", share59.c_str(), pub));
  ASSERT_TRUE(hostMapShare("SRV", share61.c_str(), pub));
  struct Case {
    const char* os;
    const std::string* share;
    int rc;
  } cases[] = {{"95", &share59, 0}, {"95", &share61, FS_RC_NO_DRIVE}, {"2000", &share61, 0}};
  // The 61-character root fails on Windows 95 only; its success on Windows 2000 shows that the
  // share itself is sound.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " " + std::to_string(c.share->size()));
    windows(c.os, "workstation");
    std::string fs = "\\\\srv\\" + *c.share;
    // Guards the arithmetic above: the name plus the backslash that fioStatFS appends must have
    // exactly the intended length.
    ASSERT_EQ(fs.size() + 1, c.share == &share59 ? 59u : 61u);
    fsStatInfo info;
    EXPECT_EQ(stat(fs.c_str(), &info), c.rc);
    EXPECT_EQ(info.available, c.rc == 0 ? 1 : 0);
    if (c.rc == 0) {
      EXPECT_EQ(info.remote, 1);
      EXPECT_STREQ(info.uncName, fs.c_str());
    }
  }
}

}  // namespace
