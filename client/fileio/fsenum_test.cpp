#include <gtest/gtest.h>
#include <sys/stat.h>
#include <algorithm>
#include <string>
#include <vector>
#include "ctobj.h"
#include "dfsmnt.h"
#include "fioattr.h"
#include "fiotest.h"
#include "fsinfo.h"
#include "fsparse.h"
#include "fsreg.h"
#include "fspec.h"
#include "optblock.h"
#include "machine.h"
#include "rc.h"

namespace {

// The machine: C: NTFS, D: FAT with 8.3 names, two removable drives with
// one label, a drive substituted for a folder, Z: connected to \\SRV\Pub,
// a DFS root with one link, and a disk share of this computer.
class Machine : public fiotest::FioTest {
 protected:
  void SetUp() override {
    FioTest::SetUp();
    windows("2000", "server");
    ASSERT_EQ(fioSubSysInit(), 0);
    std::string c = hostLinuxPath("C:\\");
    for (const char* d : {"/mnt", "/mnt/vol", "/sub"}) ASSERT_EQ(mkdir((c + d).c_str(), 0700), 0);
    hostMapDrive('D', folder("d"));
    hostSetVolume('D', "DDRIVE", nullptr, "FAT", 0, 12);
    hostMapDrive('E', folder("e"), DRIVE_REMOVABLE);
    hostMapDrive('F', folder("f"), DRIVE_REMOVABLE);
    hostSetVolume('E', "BACKUP1", nullptr, nullptr);
    hostSetVolume('F', "BACKUP1", nullptr, nullptr);
    hostMapDrive('S', c + "/sub");
    ASSERT_TRUE(hostMapShare("SRV", "Pub", folder("pub")));
    ASSERT_TRUE(hostMapDrive('Z', folder("pub"), DRIVE_REMOTE));
    ASSERT_TRUE(hostMapShare("HOST", "dfsroot", folder("root")));
    ASSERT_TRUE(hostAddDfsRoot("HOST", "dfsroot"));
    ASSERT_EQ(AddDfsJunction("\\\\host\\dfsroot\\apps", "SRV", "Pub", "apps"), 0);
    ASSERT_TRUE(hostMapShare("HOST", "Data", folder("data")));
  }
  // A volume mounted at C:\mnt\vol that holds C:'s own volume at back\.
  void mountLoop() {
    std::string vol = hostAddVolume(folder("vol"));
    mkdir((folder("vol") + "/back").c_str(), 0700);
    ASSERT_FALSE(vol.empty());
    ASSERT_TRUE(SetVolumeMountPointA("C:\\mnt\\vol\\", vol.c_str())) << GetLastError();
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointA("C:\\", cvol_, sizeof cvol_));
    ASSERT_TRUE(SetVolumeMountPointA("C:\\mnt\\vol\\back\\", cvol_));
    vol_ = vol;
  }
  char cvol_[64] = {};
  std::string vol_;
  std::string folder(const std::string& name) {
    std::string f = host_ + "/m-" + name;
    mkdir(f.c_str(), 0700);
    return f;
  }
};

TEST_F(Machine, EnumerationOrderAndNames) {
  ctObject* t = ctCliCreate();
  ASSERT_EQ(t->cli->ctCliLoad(t, FS_FILTER_FIXED | FS_FILTER_NETWORK | FS_FILTER_REMOVABLE), 0);
  std::vector<std::string> fs, names;
  for (localFsEntry* e = t->cli->ctCliNext(t, nullptr, 7); e; e = t->cli->ctCliNext(t, e, 7)) {
    fs.push_back(e->fsName);
    names.push_back(e->name);
  }
  EXPECT_EQ(fs, (std::vector<std::string>{"\\\\host\\c$", "\\\\host\\d$", "E:", "F:", "\\\\srv\\pub", "SYSTEM OBJECT",
                                          "\\\\host\\dfsroot", "\\\\host\\dfsroot\\apps",
                                          "\\\\host\\Data", "\\\\host\\dfsroot"}));
  ASSERT_GE(names.size(), 7u);
  EXPECT_EQ(names[2], "BACKUP1");
  EXPECT_EQ(names[3], "BACKUP1");
  localFsEntry* d = t->cli->ctCliFind(t, nullptr, nullptr, "\\\\host\\d$");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->fsType, "FAT");
  localFsEntry* e = t->cli->ctCliFind(t, nullptr, nullptr, "E:");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->duplicateLabel, 1);
  EXPECT_EQ(e->removable, 1);
  localFsEntry* z = t->cli->ctCliFind(t, nullptr, nullptr, "\\\\srv\\pub");
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->remote, 1);
  EXPECT_EQ(z->driveLetter, 'Z');
  localFsEntry* root = t->cli->ctCliFind(t, nullptr, nullptr, "\\\\host\\dfsroot");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->isDfsRoot, 1);
  localFsEntry* share = t->cli->ctCliFind(t, nullptr, nullptr, "\\\\host\\Data");
  ASSERT_NE(share, nullptr);
  EXPECT_STRNE(share->targetService, "");
  ctCliDestroy(t);
}

// A mount point, DFS name or share that cannot be described is stepped over
// (124): it enters no table, and the ones after it still come.
TEST_F(Machine, FailingCandidatesAreSkipped) {
  testFlags[TF_EXCLUDENETWORKFS].on = 1;
  ctObject* t = ctCliCreate();
  int load = t->cli->ctCliLoad(t, FS_FILTER_FIXED | FS_FILTER_NETWORK | FS_FILTER_REMOVABLE);
  testFlags[TF_EXCLUDENETWORKFS].on = 0;
  ASSERT_EQ(load, 0);
  std::vector<std::string> fs;
  for (localFsEntry* e = t->cli->ctCliNext(t, nullptr, 7); e; e = t->cli->ctCliNext(t, e, 7)) {
    fs.push_back(e->fsName);
    EXPECT_EQ(e->available, 1) << e->fsName;
  }
  EXPECT_EQ(fs, (std::vector<std::string>{"\\\\host\\c$", "\\\\host\\d$", "E:", "F:", "SYSTEM OBJECT"}));
  ctCliDestroy(t);

  struct Step {
    int rc;
    std::string fs;  // a copy: the spec's text goes with the spec
  };
  auto walk = [](bool failFirstAfterSystemObject) {
    std::vector<Step> out;
    fsEnumerator* en = fsEnumCreate(FS_FILTER_FIXED | FS_FILTER_NETWORK);
    fileSpec* spec = fmNewFileSpec("", "", "");
    fsStatInfo info;
    for (int i = 0; i < 40; ++i) {
      int rc = en->fsGetNextFileSpace(en, &info, spec);
      if (rc == RC_FINISHED) break;
      out.push_back({rc, rc == 0 ? spec->fs : ""});
      if (rc == 0 && failFirstAfterSystemObject && std::string(spec->fs) == "SYSTEM OBJECT")
        hostFaultSet("GetVolumeInformation", ERROR_NOT_READY, 1);
    }
    hostFaultClear();
    fmDeleteFileSpec(spec);
    fsEnumDestroy(en);
    return out;
  };
  std::vector<Step> steps = walk(true);
  std::vector<std::string> after;
  std::vector<int> codes;
  bool past = false;
  for (const Step& s : steps) {
    if (past) {
      codes.push_back(s.rc);
      if (s.rc == 0) after.push_back(s.fs);
    }
    past = past || s.fs == "SYSTEM OBJECT";
  }
  EXPECT_EQ(codes.front(), FS_RC_NO_DRIVE);
  EXPECT_EQ(after, (std::vector<std::string>{"\\\\host\\dfsroot\\apps", "\\\\host\\Data", "\\\\host\\dfsroot"}));
}

TEST_F(Machine, FilterRemovableOnly) {
  fsEnumerator* en = fsEnumCreate(FS_FILTER_REMOVABLE);
  fileSpec* spec = fmNewFileSpec("", "", "");
  fsStatInfo info;
  std::vector<std::string> seen;
  for (int i = 0; i < 40; ++i) {
    int rc = en->fsGetNextFileSpace(en, &info, spec);
    if (rc == RC_FINISHED) break;
    if (rc == 0) seen.push_back(spec->fs);
  }
  // Mount points are found on the drives enumerated: none here.
  EXPECT_EQ(seen, (std::vector<std::string>{"E:", "F:", "SYSTEM OBJECT"}));
  fmDeleteFileSpec(spec);
  fsEnumDestroy(en);
}

TEST_F(Machine, NetworkDriveNames) {
  char unc[FS_TEXT_SIZE];
  EXPECT_EQ(GetUniversalName(unc, "Z:", FS_SCOPE_CONNECTED), 1);
  EXPECT_STREQ(unc, "\\\\srv\\pub");
  EXPECT_EQ(GetUniversalName(unc, "Y:", FS_SCOPE_CONNECTED), 0);
  hostRememberConnection('Y', "\\\\SRV\\Old\\");
  EXPECT_EQ(GetUniversalName(unc, "y:", FS_SCOPE_REMEMBERED), 1);
  EXPECT_STREQ(unc, "\\\\srv\\old");
  unsigned long err = 0;
  EXPECT_EQ(IsValidSharePath("Data", &err), 1);
  EXPECT_EQ(IsValidSharePath("c$", &err), 0);
  EXPECT_EQ(IsValidSharePath("nosuch", &err), 0);
  EXPECT_NE(err, 0u);
}

// Entries beyond the first buffer: a later batch, and one entry larger
// than the buffer (234, the buffer grows to the size asked for).
TEST_F(Machine, RememberedDrivesBeyondTheFirstBuffer) {
  for (char l = 'A'; l <= 'X'; ++l)
    hostRememberConnection(l, "\\\\SRV\\" + std::string(1, l) + std::string(90, 'q') + "\\");
  std::string big = "\\\\SRV\\" + std::string(1700, 'W');
  hostRememberConnection('W', big);
  char unc[FS_TEXT_SIZE];
  ASSERT_EQ(GetUniversalName(unc, "X:", FS_SCOPE_REMEMBERED), 1);
  EXPECT_EQ(std::string(unc), "\\\\srv\\x" + std::string(90, 'q'));
  ASSERT_EQ(GetUniversalName(unc, "W:", FS_SCOPE_REMEMBERED), 1);
  EXPECT_EQ(std::string(unc), ("\\\\srv\\" + std::string(1700, 'w')).substr(0, FS_TEXT_SIZE - 1));
  EXPECT_EQ(GetUniversalName(unc, "Y:", FS_SCOPE_REMEMBERED), 0);
  EXPECT_STREQ(unc, "");
}

// A network drive that is neither connected nor remembered cannot be named.
TEST_F(Machine, UnknownNetworkDrive) {
  ASSERT_TRUE(hostMapDrive('X', folder("x"), DRIVE_REMOTE));
  fsStatInfo info;
  fileSpec* spec = fmNewFileSpec("X:", "", "");
  EXPECT_EQ(fioStatFS(spec, &info), FS_RC_NOT_AVAILABLE);
  fmDeleteFileSpec(spec);
}

// A restore operand under a mount point: the mount point's file space when
// the server knows it, else the drive's.
TEST_F(Machine, RestoreUnderAMountPoint) {
  mountLoop();
  fiotest::FakeServer server;
  server.install();
  ctObject* table = ctSrvCreate("NODE1");
  ASSERT_NE(table, nullptr);
  auto restore = [&](std::string* local, std::string* rest, int* volMount) {
    char fs[FS_PARSE_NAME_SIZE], r[1024], l[FS_PARSE_NAME_SIZE];
    nameParseRecord* rec = fmNewParseRecord("");
    int rc = psParseRestOperand(rec, nullptr, table, "NODE1", "C:\\mnt\\vol\\f.txt", fs, sizeof fs, l, sizeof l, r,
                                sizeof r);
    EXPECT_EQ(rc, 0);
    *local = l;
    *rest = r;
    *volMount = rec->isVolMount;
    fmDeleteParseRecord(rec);
    return std::string(fs);
  };
  std::string local, rest;
  int volMount = -1;
  EXPECT_EQ(restore(&local, &rest, &volMount), "\\\\host\\c$");
  EXPECT_EQ(rest, "\\mnt\\vol\\f.txt");
  EXPECT_EQ(volMount, 0);
  fiotest::ServerFs known;
  known.name = "\\\\host\\c$\\mnt\\vol";
  known.fsID = 9;
  known.type = "NTFS";
  known.info = {0, 0, 0, 0, 0, 0, 0, 3};
  known.delimiter = '\\';
  server.spaces.push_back(known);
  EXPECT_EQ(restore(&local, &rest, &volMount), "\\\\host\\c$\\mnt\\vol");
  EXPECT_EQ(rest, "\\f.txt");
  EXPECT_EQ(local, "\\\\host\\c$\\mnt\\vol");
  EXPECT_EQ(volMount, 1);
  ctSrvDestroy(table);
}

// A file-space name that does not parse again is left as it was.
TEST_F(Machine, ReparseThatFailsKeepsTheName) {
  struct Case {
    std::string fs;
    int rc;
  } cases[] = {
      {"\\\\host\\dfsroot\\nolink", FS_PARSE_RC_NO_DFS_LINK},
      {"\\\\" + std::string(1100, 'h') + "\\share", FS_PARSE_RC_TOO_LONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fs.substr(0, 30));
    fileSpec* spec = fmNewFileSpec(c.fs.c_str(), "\\", "\\f");
    spec->isUNC = 1;
    EXPECT_EQ(fmReparseUNC(spec), c.rc);
    EXPECT_EQ(spec->fs, c.fs);
    EXPECT_EQ(spec->isUNC, 1);
    fsStatInfo info;
    EXPECT_NE(fioStatFS(spec, &info), 0);
    EXPECT_EQ(info.available, 0);
    EXPECT_EQ(spec->fs, c.fs);
    fmDeleteFileSpec(spec);
  }
}

TEST_F(Machine, ParseNetworkMountAndDfsPaths) {
  mountLoop();
  struct Case {
    const char* path;
    int rc;
    const char* fs;
    const char* rest;
    char drive;
    int local, volMount;
  } cases[] = {
      {"Z:\\a\\b", 0, "\\\\srv\\pub", "\\a\\b", 'Z', 0, 0},
      {"\\\\srv\\pub\\a\\b", 0, "\\\\srv\\pub", "\\a\\b", 'Z', 0, 0},
      {"C:\\mnt\\vol\\f.txt", 0, "\\\\host\\c$\\mnt\\vol", "\\f.txt", 'C', 1, 1},
      {"\\\\HOST\\c$\\mnt\\vol\\f.txt", 0, "\\\\host\\c$\\mnt\\vol", "\\f.txt", 'C', 1, 1},
      {"C:\\mnt\\f.txt", 0, "\\\\host\\c$", "\\mnt\\f.txt", 'C', 1, 0},
      {"\\\\host\\dfsroot\\apps\\x\\y", 0, "\\\\host\\dfsroot\\apps", "\\x\\y", 0, 1, 0},
      {"\\\\host\\dfsroot\\nolink\\y", FS_PARSE_RC_NO_DFS_LINK, "", "", 0, 0, 0},
      {"\\\\host\\dfsroot", 0, "\\\\host\\dfsroot", "", 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char fs[FS_PARSE_NAME_SIZE], rest[1024];
    nameParseRecord* r = fmNewParseRecord(c.path);
    EXPECT_EQ(psParseFileSpec(c.path, fs, sizeof fs, rest, sizeof rest, r), c.rc);
    EXPECT_STREQ(fs, c.fs);
    EXPECT_STREQ(rest, c.rest);
    if (c.rc == 0) {
      EXPECT_EQ(r->driveLetter, c.drive);
      EXPECT_EQ(r->isLocal, c.local);
      EXPECT_EQ(r->isVolMount, c.volMount);
    }
    fmDeleteParseRecord(r);
  }
}

}  // namespace
namespace {

// The mount points of C:, newest first; the loop back to C: is caught one
// level down and ends that search.
TEST_F(Machine, MountPointsAndTheirLoop) {
  mountLoop();
  fioMountPoint* list = nullptr;
  QueryVolMountPoints(&list, "C:\\", nullptr, cvol_);
  std::vector<std::string> paths, vols;
  for (fioMountPoint* m = list; m; m = m->next) {
    paths.push_back(m->mountPath);
    vols.push_back(m->volumeName);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"C:\\mnt\\vol\\back\\", "C:\\mnt\\vol\\"}));
  EXPECT_EQ(vols, (std::vector<std::string>{cvol_, vol_}));
  EXPECT_TRUE(fiotest::logged("mapped to a nested root"));
  fioFreeMountPoints(list);
}

}  // namespace

namespace {

// The shared sample machine (testsupport): C: NTFS with the mount loop
// C:\loop and the letterless volume at C:\mnt\vol, D: FAT with 8.3 names,
// E: and F: removable with one label, S: substituted, Z: on \\SRV\Pub, the
// DFS root dfsroot with its link docs, the share Data.
class SampleHost : public fiotest::FioTest {
 protected:
  void SetUp() override {
    FioTest::SetUp();
    m_ = orva::test::makeSampleMachine(host_);
    psOsInfoReset();
    ASSERT_EQ(fioSubSysInit(), 0);
  }
  void TearDown() override {
    fioSetClusterNodeOpt(0);
    fioGetSubSysGlobal()->clusterDiskMap = nullptr;
    orva::test::dropSampleMachine();
    FioTest::TearDown();
  }
  struct Seen {
    std::vector<std::string> fs, unc;
  };
  Seen enumerate(uint16_t bits) {
    Seen s;
    fsEnumerator* en = fsEnumCreate(bits);
    fileSpec* spec = fmNewFileSpec("", "", "");
    fsStatInfo info;
    for (int i = 0; i < 100; ++i) {
      int rc = en->fsGetNextFileSpace(en, &info, spec);
      if (rc == RC_FINISHED) break;
      if (rc != 0) continue;
      s.fs.push_back(spec->fs);
      s.unc.push_back(info.uncName);
    }
    fmDeleteFileSpec(spec);
    fsEnumDestroy(en);
    return s;
  }
  orva::test::SampleMachine m_;
};

// The loop at C:\loop comes first among C:'s mount points and ends their
// query: no mount point is a file space until it is gone.
TEST_F(SampleHost, EnumerationOrderAndNames) {
  Seen s = enumerate(FS_FILTER_FIXED | FS_FILTER_NETWORK | FS_FILTER_REMOVABLE);
  EXPECT_EQ(s.fs, (std::vector<std::string>{"\\\\host\\c$", "\\\\host\\d$", "E:", "F:", "\\\\srv\\pub", "SYSTEM OBJECT",
                                            "\\\\host\\dfsroot", "\\\\host\\dfsroot\\docs", "\\\\host\\Data",
                                            "\\\\host\\dfsroot"}));
  EXPECT_EQ(s.unc, (std::vector<std::string>{"\\\\host\\c$", "\\\\host\\d$", "BACKUP", "BACKUP", "\\\\srv\\pub",
                                             "SYSTEM OBJECT", "\\\\host\\dfsroot", "\\\\host\\dfsroot\\docs",
                                             "\\\\host\\Data", "\\\\host\\dfsroot"}));
  EXPECT_TRUE(fiotest::logged("mapped to the root drive"));

  ASSERT_TRUE(DeleteVolumeMountPointA("C:\\loop\\"));
  s = enumerate(FS_FILTER_FIXED);
  EXPECT_EQ(s.fs, (std::vector<std::string>{"\\\\host\\c$", "\\\\host\\d$", "SYSTEM OBJECT", "\\\\host\\c$\\mnt\\vol"}));
  EXPECT_EQ(s.unc.back(), "\\\\host\\c$\\mnt\\vol");
}

// Failing the n-th call of each function the enumeration makes: it still
// ends, and gives file spaces of the clean enumeration only, in its order,
// each with its own UNC name.
TEST_F(SampleHost, FaultsLeaveOnlyTrueFileSpaces) {
  const uint16_t bits = FS_FILTER_FIXED | FS_FILTER_NETWORK | FS_FILTER_REMOVABLE;
  const Seen clean = enumerate(bits);
  ASSERT_FALSE(clean.fs.empty());
  int changed = 0;
  for (const char* call : {"GetLogicalDriveStrings", "GetVolumeInformation", "GetDiskFreeSpaceEx", "GetDiskFreeSpace",
                           "QueryDosDevice", "GetVolumeNameForVolumeMountPoint", "FindFirstVolumeMountPoint",
                           "FindNextVolumeMountPoint", "GetVolumePathName", "NetShareEnum", "NetShareGetInfo",
                           "NetDfsEnum", "NetDfsGetInfo", "WNetOpenEnum", "WNetEnumResource", "WNetGetConnection",
                           "WNetGetUniversalName", "RegOpenKeyEx", "RegEnumValue", "RegQueryValueEx"}) {
    for (DWORD err : {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_INSUFFICIENT_BUFFER,
                      ERROR_PRIVILEGE_NOT_HELD}) {
      for (int skip = 0; skip < 64; ++skip) {
        fioResetFsTypeCache();
        hostFaultSetAfter(call, err, skip, 1);
        Seen got;
        bool ended = false;
        fsEnumerator* en = fsEnumCreate(bits);
        fileSpec* spec = fmNewFileSpec("", "", "");
        fsStatInfo info;
        for (int i = 0; i < 100 && en; ++i) {
          int rc = en->fsGetNextFileSpace(en, &info, spec);
          if (rc == RC_FINISHED) {
            ended = true;
            break;
          }
          if (rc != 0) continue;
          got.fs.push_back(spec->fs);
          got.unc.push_back(info.uncName);
        }
        fmDeleteFileSpec(spec);
        if (en) fsEnumDestroy(en);
        bool hit = !hostFaultPending(call);
        hostFaultClear();
        if (!hit) break;
        SCOPED_TRACE(std::string(call) + " call " + std::to_string(skip + 1) + " failing with " +
                     std::to_string(err));
        EXPECT_TRUE(ended || !en);
        // A subsequence of the clean enumeration, pairs kept together.
        size_t at = 0;
        for (size_t i = 0; i < got.fs.size(); ++i) {
          while (at < clean.fs.size() && (clean.fs[at] != got.fs[i] || clean.unc[at] != got.unc[i])) ++at;
          EXPECT_LT(at, clean.fs.size()) << got.fs[i] << " " << got.unc[i];
          if (at < clean.fs.size()) ++at;
        }
        if (got.fs != clean.fs) ++changed;
      }
    }
  }
  EXPECT_GT(changed, 0) << "no fault reached the enumeration";
}

// Without the volume name of a drive its mount points are not looked for;
// the drive itself is still a file space.
TEST_F(SampleHost, VolumeNameFailureSkipsTheMountPoints) {
  ASSERT_TRUE(DeleteVolumeMountPointA("C:\\loop\\"));
  hostFaultSet("GetVolumeNameForVolumeMountPoint", ERROR_ACCESS_DENIED, -1);
  Seen s = enumerate(FS_FILTER_FIXED);
  hostFaultClear();
  EXPECT_EQ(s.fs, (std::vector<std::string>{"\\\\host\\c$", "\\\\host\\d$", "SYSTEM OBJECT"}));
  EXPECT_TRUE(fiotest::logged("fsGetNextFileSpace(): GetVolumeNameForVolumeMountPoint for C:\\: Win32 RC=5\n"));
  EXPECT_TRUE(fiotest::logged("fsGetNextFileSpace(): Volume mount points are skipped.\n"));
}

// Windows NT 4 lists the disk shares straight after the system object (no
// mount points, no DFS names); Windows 9x ends after the system object.
TEST_F(SampleHost, EnumerationByWindowsVersion) {
  ASSERT_TRUE(DeleteVolumeMountPointA("C:\\loop\\"));
  struct Case {
    const char* os;
    std::vector<std::string> fs;
  } cases[] = {
      {"nt4", {"\\\\host\\c$", "\\\\host\\d$", "\\\\srv\\pub", "SYSTEM OBJECT", "\\\\host\\Data", "\\\\host\\dfsroot"}},
      // The substituted S: is told apart only on Windows NT.
      {"95", {"\\\\host\\c$", "\\\\host\\d$", "\\\\host\\s$", "\\\\srv\\pub", "SYSTEM OBJECT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os);
    windows(c.os, "server");
    fioSubSysFreeLibs();
    ASSERT_EQ(fioSubSysInit(), 0);
    EXPECT_EQ(enumerate(FS_FILTER_FIXED | FS_FILTER_NETWORK).fs, c.fs);
  }
}

// A mount point is a root the file-system query can describe.
TEST_F(SampleHost, StatOfAMountPoint) {
  fileSpec* spec = fmNewFileSpec("\\\\host\\c$\\mnt\\vol", "", "");
  fsStatInfo info;
  ASSERT_EQ(fioStatFS(spec, &info), 0);
  EXPECT_EQ(spec->isVolMount, 1);
  EXPECT_EQ(info.isVolMount, 1);
  EXPECT_STREQ(info.volumeLabel, "INNER");
  EXPECT_STREQ(info.fsType, "NTFS");
  EXPECT_STREQ(info.uncName, "\\\\host\\c$\\mnt\\vol");
  fmDeleteFileSpec(spec);

  // USEUNCNAMES does not fold the mount point into its drive's file space.
  optionObject* obj = new_OptionObject(ctCLBackup, nullptr);
  ASSERT_NE(obj, nullptr);
  optSetProcessOptionObject(obj);
  obj->options->bUseUNCNames = 1;
  spec = fmNewFileSpec("\\\\host\\c$\\mnt\\vol", "", "");
  EXPECT_EQ(fioStatFS(spec, &info), 0);
  EXPECT_STREQ(info.uncName, "\\\\host\\c$\\mnt\\vol");
  fmDeleteFileSpec(spec);
  optSetProcessOptionObject(nullptr);
  delete_OptionObject(obj);
}

// The loaded table walked with CLUSTERNODE off and on: on, only the disks
// of the cluster are this node's file spaces.
TEST_F(SampleHost, TableByClusterNode) {
  fioGlobalRec* g = fioGetSubSysGlobal();
  int map[26] = {};
  map['D' - 'A'] = 1;
  g->clusterDiskMap = map;
  g->clusterMember = 1;
  std::strcpy(g->clusterName, "CLUS");
  ctObject* t = ctCliCreate();
  ASSERT_EQ(t->cli->ctCliLoad(t, FS_FILTER_FIXED | FS_FILTER_NETWORK | FS_FILTER_REMOVABLE), 0);
  auto walk = [&](uint16_t bits) {
    std::vector<std::string> out;
    for (localFsEntry* e = t->cli->ctCliNext(t, nullptr, bits); e; e = t->cli->ctCliNext(t, e, bits))
      out.push_back(e->fsName);
    return out;
  };
  auto has = [](const std::vector<std::string>& v, const char* name) {
    return std::find(v.begin(), v.end(), name) != v.end();
  };
  fioSetClusterNodeOpt(0);
  std::vector<std::string> all = walk(FS_FILTER_FIXED | FS_FILTER_NETWORK | FS_FILTER_REMOVABLE);
  EXPECT_TRUE(has(all, "\\\\host\\c$"));
  EXPECT_TRUE(has(all, "E:"));
  EXPECT_TRUE(has(all, "\\\\srv\\pub"));
  EXPECT_FALSE(has(all, "\\\\clus\\d$"));
  EXPECT_FALSE(has(walk(FS_FILTER_REMOVABLE), "\\\\host\\c$"));
  fioSetClusterNodeOpt(1);
  EXPECT_EQ(walk(FS_FILTER_FIXED | FS_FILTER_NETWORK | FS_FILTER_REMOVABLE), (std::vector<std::string>{"\\\\clus\\d$"}));
  ctCliDestroy(t);
}

}  // namespace

namespace {

// A file space named in UNC form with no drive letter is parsed again to
// find its root: a share this machine maps as a network drive is reached
// through that drive, an administrative share through its letter.
TEST_F(Machine, UncFileSpacesWithoutADriveLetter) {
  struct Case {
    const char* fs;
    char drive;
    int remote;
    const char* unc;
  } cases[] = {
      {"\\\\srv\\pub", 'Z', 1, "\\\\srv\\pub"},
      {"\\\\host\\c$", 'C', 0, "\\\\host\\c$"},
      {"\\\\host\\d$", 'D', 0, "\\\\host\\d$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fs);
    fsStatInfo info;
    fileSpec* spec = fmNewFileSpec(c.fs, "\\a", "\\b");
    EXPECT_EQ(fioStatFS(spec, &info), 0);
    EXPECT_EQ(info.available, 1);
    EXPECT_EQ(info.remote, c.remote);
    EXPECT_STREQ(info.uncName, c.unc);
    EXPECT_EQ(spec->driveLetter, c.drive);
    EXPECT_STREQ(spec->fs, c.fs);
    fmDeleteFileSpec(spec);
    char unc[FS_TEXT_SIZE];
    EXPECT_EQ(fsGetUncName(c.fs, unc), 0);
    EXPECT_STREQ(unc, c.unc);
  }
}

}  // namespace

namespace {

// A share named in UNC form that this machine maps as a network drive is
// registered under that name, not refused as unavailable.
TEST_F(Machine, RegistrationOfAMappedShareByItsUncName) {
  fiotest::FakeServer server;
  server.install();
  ctObject* local = ctCliCreate();
  ctObject* table = ctSrvCreate("NODE1");
  ASSERT_TRUE(local && table);
  fileSpec* spec = fmNewFileSpec("\\\\srv\\pub", "\\a", "\\b");
  char name[FS_TEXT_SIZE] = {};
  EXPECT_EQ(fsPrepareFilespace(nullptr, local, table, spec, name, "disp"), 0);
  EXPECT_STREQ(name, "\\\\srv\\pub");
  ASSERT_EQ(server.spaces.size(), 1u);
  EXPECT_EQ(server.spaces[0].name, "\\\\srv\\pub");
  EXPECT_EQ(spec->fsID, server.spaces[0].fsID);
  fmDeleteFileSpec(spec);
  ctSrvDestroy(table);
  ctCliDestroy(local);
}

}  // namespace
