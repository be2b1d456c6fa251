/*
 * Checks both parsers against a simulated host and a fake server, comparing the texts they write
 * and the record they fill. The backup and restore helpers of the fixture run one parse and copy
 * everything into a Parsed value, so most tests are tables of operands with expected results.
 * Cluster state is set through the shared global record, and drives, shares and labels through the
 * host functions. Tests that lend the global record a local disk map take it back before they end.
 * The last test goes through the operand parsers that sit on top.
 */
#include "fsparse.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <string>
#include "ctobj.h"
#include "fiotest.h"
#include "fsinfo.h"
#include "fspec.h"
#include "fspecseam.h"
#include "parse.h"

namespace {

using fiotest::FakeServer;
using fiotest::ServerFs;

struct Parsed {
  int rc;
  std::string fs, rest, server, volume;
  char drive;
  int unc, local, volMount;
};

class ParseByForm : public fiotest::FioTest {
 protected:
  void SetUp() override {
    FioTest::SetUp();
    server_.install();
    table_ = ctSrvCreate("NODE1");
    ASSERT_NE(table_, nullptr);
  }
  void TearDown() override {
    // The table is released while the base fixture is still set up.
    ctSrvDestroy(table_);
    FioTest::TearDown();
  }
  static Parsed backup(const std::string& path) {
    char fs[FS_PARSE_NAME_SIZE], rest[2048];
    nameParseRecord* r = fmNewParseRecord(path.c_str());
    // The parse has to stay the first initializer. Braced initializers run from left to right, so
    // the buffers and the record are filled before the later members copy them. The texts become
    // std::string here, which lets the record be deleted before the return.
    Parsed p{psParseFileSpec(path.c_str(), fs, sizeof fs, rest, sizeof rest, r), fs, rest, r->server, r->volume,
             r->driveLetter, r->isUNC, r->isLocal, r->isVolMount};
    fmDeleteParseRecord(r);
    return p;
  }
  // Not static like backup, because it needs the table of the fixture. The server session is null,
  // since the fake server answers the query.
  Parsed restore(const std::string& operand, std::string* localOut = nullptr) {
    char fs[FS_PARSE_NAME_SIZE], rest[2048], local[FS_PARSE_NAME_SIZE];
    nameParseRecord* r = fmNewParseRecord(operand.c_str());
    int rc = psParseRestOperand(r, nullptr, table_, "NODE1", operand.c_str(), fs, sizeof fs, local, sizeof local,
                                rest, sizeof rest);
    Parsed p{rc, fs, rest, r->server, r->volume, r->driveLetter, r->isUNC, r->isLocal, r->isVolMount};
    if (localOut) *localOut = local;
    fmDeleteParseRecord(r);
    return p;
  }
  void known(const std::string& name, uint8_t drive) {
    ServerFs s;
    s.name = name;
    // Numbers the file spaces from 1 in the order they are added.
    s.fsID = (uint32_t)server_.spaces.size() + 1;
    s.type = "NTFS";
    // The last byte is the drive number, counted from 1 for A, so 4 comes back as the local name
    // D:. With 0, an ordinary name yields @:, the character before A.
    s.info = {0, 0, 0, 0, 0, 0, 0, drive};
    s.delimiter = '\\';
    server_.spaces.push_back(s);
  }
  FakeServer server_;
  ctObject* table_ = nullptr;
};

TEST_F(ParseByForm, BackupForms) {
  // Names come back in lower case while the rest keeps its case, as the \\HOST\C$\Dir row shows.
  // Q: has no drive behind it, so it stays a bare letter that is neither UNC nor local. The lone
  // backslash fits no form and comes back entirely as the rest.
  struct Case {
    const char* path;
    const char* fs;
    const char* rest;
    const char* volume;
    char drive;
    int unc, local;
  } cases[] = {
      {"C:\\data\\x.doc", "\\\\host\\c$", "\\data\\x.doc", "c$", 'C', 1, 1},
      {"c:", "\\\\host\\c$", "", "c$", 'C', 1, 1},
      {"\\\\host\\c$\\dir", "\\\\host\\c$", "\\dir", "c$", 'C', 1, 1},
      {"\\\\HOST\\C$\\Dir", "\\\\host\\c$", "\\Dir", "c$", 'C', 1, 1},
      {"\\\\other\\share\\a\\b", "\\\\other\\share", "\\a\\b", "share", 0, 1, 0},
      {"Q:\\x", "Q:", "\\x", "", 'Q', 0, 0},
      {"\\", "", "\\", "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Parsed p = backup(c.path);
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.fs, c.fs);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.volume, c.volume);
    EXPECT_EQ(p.drive, c.drive);
    EXPECT_EQ(p.unc, c.unc);
    EXPECT_EQ(p.local, c.local);
  }
  // The drive form sets no server of its own, so this name comes from the fallback to the machine
  // name.
  EXPECT_EQ(backup("C:\\x").server, "host");
  EXPECT_EQ(backup("\\\\Other\\s").server, "other");
}

TEST_F(ParseByForm, ClusterNameOnlyForClusterDisksInBackups) {
  fioGlobalRec* g = fioGetSubSysGlobal();
  int map[26] = {};
  // The map is indexed by letter, so C is entry 2.
  map['C' - 'A'] = 1;
  g->clusterDiskMap = map;
  g->clusterMember = 1;
  std::strcpy(g->clusterName, "CLUS");
  EXPECT_EQ(backup("C:\\x").fs, "\\\\host\\c$");  // not running as a cluster node
  fioSetClusterNodeMode(1);
  EXPECT_EQ(backup("C:\\x").fs, "\\\\clus\\c$");
  // Still in cluster node mode, but C is no longer a cluster disk, so the backup goes back to the
  // machine name.
  map['C' - 'A'] = 0;
  EXPECT_EQ(backup("C:\\x").fs, "\\\\host\\c$");
  // A restore names every fixed drive by the cluster on a cluster node.
  EXPECT_EQ(restore("C:\\x").fs, "\\\\clus\\c$");
  fioSetClusterNodeMode(0);
  // The map is a local array, and the global record must not keep a pointer to it after the test
  // returns.
  g->clusterDiskMap = nullptr;
}

// Another machine's UNC name: on a cluster member a share whose letter is a
// cluster disk names that disk, local unless the drive is a network drive;
// off a cluster every other machine is remote.
TEST_F(ParseByForm, UncOfAnotherMachineOnAClusterMember) {
  std::string pub = host_ + "/pub";
  ASSERT_EQ(mkdir(pub.c_str(), 0700), 0);
  ASSERT_TRUE(hostMapShare("SRV", "Pub", pub));
  ASSERT_TRUE(hostMapDrive('Z', pub, DRIVE_REMOTE));
  fioGlobalRec* g = fioGetSubSysGlobal();
  int map[26] = {};
  map['C' - 'A'] = 1;
  // Z is both a cluster disk and a network drive, so its rows expect the letter Z with local 0. D
  // is missing from the map and gets neither a letter nor local.
  map['Z' - 'A'] = 1;
  g->clusterDiskMap = map;
  struct Case {
    int member;
    const char* path;
    bool restore;
    const char* fs;
    char drive;
    int local;
  } cases[] = {
      {1, "\\\\clus\\c$\\x", false, "\\\\clus\\c$", 'C', 1},
      {1, "\\\\clus\\c$\\x", true, "\\\\clus\\c$", 'C', 1},
      {1, "\\\\clus\\z$\\x", false, "\\\\clus\\z$", 'Z', 0},
      {1, "\\\\clus\\z$\\x", true, "\\\\clus\\z$", 'Z', 0},
      {1, "\\\\clus\\d$\\x", false, "\\\\clus\\d$", 0, 0},
      {1, "\\\\clus\\d$\\x", true, "\\\\clus\\d$", 0, 0},
      {0, "\\\\clus\\c$\\x", false, "\\\\clus\\c$", 0, 0},
      {0, "\\\\clus\\c$\\x", true, "\\\\clus\\c$", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.restore ? " restore" : " backup") + " member " + std::to_string(c.member));
    g->clusterMember = c.member;
    Parsed p = c.restore ? restore(c.path) : backup(c.path);
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.fs, c.fs);
    EXPECT_EQ(p.rest, "\\x");
    EXPECT_EQ(p.server, "clus");
    EXPECT_EQ(p.drive, c.drive);
    EXPECT_EQ(p.local, c.local);
    EXPECT_EQ(p.unc, 1);
  }
  g->clusterMember = 0;
  g->clusterDiskMap = nullptr;
}

// Outputs that do not fit give a code and empty texts, never an overrun.
TEST_F(ParseByForm, OverlongNamesAreRefused) {
  // The file-space name comes to 2 + 1100 + 6 = 1108 characters, more than the 1025 bytes of the
  // buffer. The rest \x would fit but is emptied as well.
  std::string longUnc = "\\\\" + std::string(1100, 's') + "\\share\\x";
  // Filled beforehand, so that the empty texts below prove the parser cleared them.
  char fs[FS_PARSE_NAME_SIZE] = "junk", rest[16] = "junk";
  EXPECT_EQ(psParseFileSpec(longUnc.c_str(), fs, sizeof fs, rest, sizeof rest, nullptr), FS_PARSE_RC_TOO_LONG);
  EXPECT_STREQ(fs, "");
  EXPECT_STREQ(rest, "");
  // \\host\c$ has 9 characters and needs 10 bytes. The call also covers a null rest buffer and a
  // null record.
  char tiny[4];
  EXPECT_EQ(psParseFileSpec("C:\\x", tiny, sizeof tiny, nullptr, 0, nullptr), FS_PARSE_RC_TOO_LONG);
  EXPECT_STREQ(tiny, "");
}

TEST_F(ParseByForm, BracedRestoreNames) {
  known("My Data", 0);
  known("DATA", 4);
  known("\\\\srv\\Pub", 0);
  // The four failing rows fail for different reasons: a well-formed name unknown to the server, a
  // missing closing brace, an empty name, and a name that is empty once its quotes are gone.
  struct Case {
    const char* operand;
    int rc;
    const char* fs;
    const char* rest;
    const char* local;
  } cases[] = {
      {"{'My Data'}\\x", 0, "My Data", "\\x", "@:"},
      {"{\"My Data\"}\\x", 0, "My Data", "\\x", "@:"},
      {"{data}:\\x", 0, "DATA", "\\X", "D:"},
      {"{\\\\srv\\Pub}\\a", 0, "\\\\srv\\Pub", "\\a", "\\\\srv\\Pub"},
      {"{nosuch}\\x", -1, "", "", ""},
      {"{data\\x", -1, "", "", ""},
      {"{}\\x", -1, "", "", ""},
      {"{''}\\x", -1, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operand);
    std::string local;
    Parsed p = restore(c.operand, &local);
    EXPECT_EQ(p.rc, c.rc);
    EXPECT_EQ(p.fs, c.fs);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(local, c.local);
  }
  // The first braced operand must have triggered a query for this node's file spaces.
  EXPECT_EQ(server_.calls.front(), "FSQry NODE1 *");
}

// Removable and network drives: a backup keeps the letter form of a
// removable drive; a restore names it by what fioStatFS reports (its label).
TEST_F(ParseByForm, RemovableAndNetworkDrives) {
  for (char l : {'E', 'F'}) {
    std::string f = host_ + "/rem" + l;
    ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
    ASSERT_TRUE(hostMapDrive(l, f, DRIVE_REMOVABLE));
  }
  hostSetVolume('E', "BACKUP1", nullptr, nullptr);
  // F gets an empty label on purpose, so that its restore row falls back to the letter form, while
  // E is restored under BACKUP1.
  hostSetVolume('F', "", nullptr, nullptr);
  std::string pub = host_ + "/pub";
  ASSERT_EQ(mkdir(pub.c_str(), 0700), 0);
  ASSERT_TRUE(hostMapShare("SRV", "Pub", pub));
  ASSERT_TRUE(hostMapDrive('Z', pub, DRIVE_REMOTE));
  // E: differs by direction: a backup expects unc 0, a restore unc 1. localFs is null in the
  // backup rows because psParseFileSpec has no local name to return.
  struct Case {
    const char* path;
    bool restore;
    const char* fs;
    const char* rest;
    const char* server;
    const char* volume;
    char drive;
    int unc, local;
    const char* localFs;
  } cases[] = {
      {"E:\\x", false, "E:", "\\x", "host", "", 'E', 0, 0, nullptr},
      {"Z:\\a\\b", false, "\\\\srv\\pub", "\\a\\b", "srv", "pub", 'Z', 1, 0, nullptr},
      {"E:\\x", true, "BACKUP1", "\\x", "host", "", 'E', 1, 0, "E:"},
      {"F:\\x", true, "F:", "\\x", "host", "", 'F', 1, 0, "F:"},
      {"Z:\\a", true, "\\\\srv\\pub", "\\a", "srv", "pub", 'Z', 1, 0, "Z:"},
      {"C:\\a", true, "\\\\host\\c$", "\\a", "host", "c$", 'C', 1, 1, "C:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.restore ? " restore" : " backup"));
    std::string local;
    Parsed p = c.restore ? restore(c.path, &local) : backup(c.path);
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.fs, c.fs);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.server, c.server);
    EXPECT_EQ(p.volume, c.volume);
    EXPECT_EQ(p.drive, c.drive);
    EXPECT_EQ(p.unc, c.unc);
    EXPECT_EQ(p.local, c.local);
    if (c.localFs) {
      EXPECT_EQ(local, c.localFs);
    }
  }
}

TEST_F(ParseByForm, RestoreLoadErrorIsPassedOn) {
  // Both restore paths must return the load error unchanged. For the braced name that means 58 and
  // not -1, because the load comes before the lookup.
  server_.qryResult = 58;
  EXPECT_EQ(restore("{DATA}\\x").rc, 58);
  EXPECT_EQ(restore("C:\\x").rc, 58);
}

// The operand parsers reach these through their seam.
TEST_F(ParseByForm, OperandParsersThroughTheSeam) {
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\"));
  fileSpec* spec = ParseBackOperand("C:\\Work\\Report.doc");
  ASSERT_NE(spec, nullptr);
  EXPECT_STREQ(spec->fs, "\\\\host\\c$");
  // The file-space name stays in lower case, while the directory and file parts come back in upper
  // case.
  EXPECT_STREQ(spec->hl, "\\WORK");
  EXPECT_STREQ(spec->ll, "\\REPORT.DOC");
  EXPECT_EQ(spec->driveLetter, 'C');
  EXPECT_EQ(spec->isUNC, 1);
  EXPECT_EQ(spec->isLocal, 1);
  EXPECT_STREQ(spec->volume, "c$");
  EXPECT_STREQ(fmGetFullPath(spec), "C:\\WORK\\REPORT.DOC");
  fmDeleteFileSpec(spec);
  // A wildcard in a directory component is refused. The restore operand below has its wildcard in
  // the last component, where it is accepted.
  EXPECT_EQ(ParseBackOperand("C:\\W*K\\FILE"), nullptr);

  // Drive number 3 is C. This is the first file space added in this test, hence the expected fsID
  // of 1.
  known("\\\\host\\c$", 3);
  char fsName[FSPEC_FS_NAME_SIZE] = {};
  fileSpec* r = parseRestOperand("C:\\Work\\*", "NODE1", fsName, table_, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(fsName, "\\\\host\\c$");
  EXPECT_EQ(r->fsID, 1u);
  EXPECT_STREQ(r->ll, "\\*");
  fmDeleteFileSpec(r);
}

}  // namespace
