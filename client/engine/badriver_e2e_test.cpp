// The backup driver against the test backup server: the server's
// inventory loaded into the directory tree by both strategies (the whole
// file space's active objects, or per operand with the two-step directory
// query), and an incremental's decisions against it.  The transaction
// producer is a recorder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <sstream>
#include <vector>
#include <thread>
#include <filesystem>
#include "bacontrol.h"
#include "dcobj.h"
#include "e2etest.h"
#include "encrypt.h"
#include "fioattr.h"
#include "srvattr.h"
#include "engine.h"
#include "badriver.h"
#include "thrdmgr.h"
#include "bxmservfixture.h"
#include "commtest.h"
#include "des.h"
#include "desseam.h"
#include "dirscan.h"
#include "dirtree.h"
#include "mempool.h"
#include "fioattrib.h"
#include "ctobj.h"
#include "fspec.h"
#include "commobj.h"
#include "fspecseam.h"
#include "fsreg.h"
#include "osinfo.h"
#include "inclexcl.h"
#include "optblock.h"
#include "orva/host.h"
#include "prompt.h"
#include "pswd.h"
#include "rawclient.h"
#include "sess.h"
#include "sessctl.h"
#include "srvquery.h"
#include "txnprod.h"
#include "verbs_query.h"
#include "verbs_txn.h"
#include "verbtest.h"

namespace {

using orva::test::RawConnection;
using rawc::Bytes;

using rawc::cat;

// A new-layout attribute record: platform byte, the dependent part at 19.
std::string attrRecord() {
  std::string dep(30, 'd');
  std::string r = {6, 0x00, 19, 0x00, (char)dep.size(), 22, 27, 1, 0, 0, 0, 0, 0, 0, 0x04, (char)0xD2, 0x02, 0x49, 0};
  return r + dep;
}
const std::string kAttrs = attrRecord();
// The same for a directory (object-kind word 586).
std::string dirRecord() {
  std::string r = attrRecord();
  r[17] = 0x4A;
  return r;
}
const std::string kDirAttrs = dirRecord();

class DriverE2E : public enginetest::StoredVersionsSession {
 protected:
  // One backup version of hl/ll (type 1 file, 2 directory).
  void store(unsigned type, const std::string& hl, const std::string& ll) {
    ASSERT_TRUE(raw_.send(cat({rawc::bare(18),
                               rawc::backIns(fs_, type, hl, ll, cls_, bcg_, type == 2 ? kDirAttrs : kAttrs, 0),
                               rawc::endTxn(1)})));
    ASSERT_EQ(rawc::endTxn(1, 0), raw_.recv());
  }
};


std::vector<std::string>* gAdds = nullptr;
int recordAdd(txnProducer*, uint32_t kind, fileSpec* f, const dirAttrRecord*) {
  gAdds->push_back(std::to_string(kind) + " " + f->hl + f->ll);
  return 0;
}
int noRebind(txnProducer*, fileSpec*, const dirAttrRecord*, uint32_t) { return 0; }
int lockIt(FifoQueue*, sess* s) { return s->sessLock(s, SESS_GETLOCK); }
int zero(txnProducer*) { return 0; }
int noEnsure(txnProducer*, sess*, fileSpec*, int, const char*) { return 0; }
int included(void*, fileSpec*, fioDirEntry* e, int) {
  e->attr.flags = (e->attr.flags & ~7u) | 2u;
  return 0;
}
int includedDir(void*, fioDirEntry* e) {
  e->attr.flags = (e->attr.flags & ~7u) | 2u;
  return 0;
}
int gFailed = 0;
int go(int code, void* data, void*) {
  if (code == ENG_STATUS_FAILED) gFailed = static_cast<engStatusObject*>(data)->rc;
  return 140;
}
int gStarted = 0;
int startRecorded(txnProducer*, const fileSpec*, int, int, int, int, int) {
  ++gStarted;
  return 0;
}

class InventoryE2E : public DriverE2E {
 protected:
  void SetUp() override {
    DriverE2E::SetUp();
    gAdds = &adds_;
    baProducerOps ops{};
    ops.lockSession = lockIt;
    ops.txnNew = zero;
    ops.addBackup = recordAdd;
    ops.addRebind = noRebind;
    ops.ensureParents = noEnsure;
    ops.flush = zero;
    ops.setKind = [](txnProducer*, uint16_t) {};
    ops.setV2Archive = [](txnProducer*, uint8_t) {};
    ops.startFuncSpec = startRecorded;
    ops.endSpec = [](txnProducer*, int) { return 0; };
    ops.setCompression = [](txnProducer*, int, int) {};
    baInstallProducerOps(&ops);
    ops_ = ops;
    gFailed = 0;
    gStarted = 0;
    fioScanSeamOps scan{};
    scan.bindMC = included;
    scan.bindDefaultMCFile = includedDir;
    fioScanSeamInstall(&scan);
    d_.session = s_;
    d_.callback = go;
    d_.tree = dirtreeCreate(fs_, "\\\\host\\c$");
    ASSERT_NE(d_.tree, nullptr);
    top_ = fmNewFileSpec("\\\\host\\c$", "\\", "\\*");
    top_->fsID = fs_;
    fmSetDriveLetter(top_, 'C');
    fmSetIsLocal(top_, 1);
    baInitBackupSpec(&spec_, top_, BA_INCREMENTAL);
    spec_.wholeFs = 1;
  }
  void TearDown() override {
    if (d_.tree) dirtreeDestroy(d_.tree);
    if (d_.pattern) BXM_FREE(d_.pattern);
    fmDeleteFileSpec(top_);
    baInstallProducerOps(nullptr);
    fioScanSeamInstall(nullptr);
    gAdds = nullptr;
    DriverE2E::TearDown();
  }
  // The names the tree holds, depth first: directories "D path", files
  // "F path".
  std::set<std::string> treeNames() {
    std::set<std::string> out;
    const char *parent, *name;
    const dirAttrRecord* a;
    void* reserved;
    int depth, last;
    for (int rc = dirtreeWalk(d_.tree, &parent, &name, &a, &reserved, &depth, &last); rc == 0;
         rc = dirtreeWalk(nullptr, &parent, &name, &a, &reserved, &depth, &last)) {
      std::string path = std::string(parent ? parent : "") + (name ? name : "");
      if (depth > 0) out.insert("D " + path);
      if (dirtreeSetCurrent(d_.tree, path.empty() ? "\\" : path.c_str()) == 1) {
        d_.tree->dirCursor = nullptr;
        while (const char* f = dirtreeNext(d_.tree, 2, nullptr)) out.insert("F " + path + f);
      }
    }
    return out;
  }
  void localDir(const std::string& linuxRel) {
    mkdir((host_ + "/drive_c").c_str(), 0700);
    mkdir((host_ + "/drive_c/" + linuxRel).c_str(), 0700);
  }
  void localFile(const std::string& linuxRel) {
    FILE* f = fopen((host_ + "/drive_c/" + linuxRel).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("data", f);
    fclose(f);
  }
  std::vector<std::string> adds_;
  incrDriver d_{};
  fileSpec* top_ = nullptr;
  baSpec spec_{};
  baProducerOps ops_{};  // the fakes installed, for tests to extend
};

// A whole file space: one query for every active directory, then (tree
// mode 1) one for every active file.
TEST_F(InventoryE2E, WholeFileSpaceLoadsTheActiveInventory) {
  store(2, "", "\\W");
  store(2, "\\W", "\\SUB");
  store(1, "\\W", "\\A");
  store(1, "\\W\\SUB", "\\B");
  spec_.treeMode = 1;
  ASSERT_EQ(FillDirTree(&d_, 2, &spec_), 0) << server_.log();
  ASSERT_EQ(FillDirTree(&d_, 1, &spec_), 0) << server_.log();
  EXPECT_EQ(treeNames(), std::set<std::string>({"D \\W", "D \\W\\SUB", "F \\W\\A", "F \\W\\SUB\\B"}));
  EXPECT_EQ(spec_.treeMode, 1);
  EXPECT_EQ(sessIsConnected(s_), 1);
}

// A file inventory the tree cannot hold ends the load with 102 (the caller
// then asks per directory), never with a negative result that would
// restart the session for ever; the rest of the answers are drained, so
// the next exchange on the session works.
TEST_F(InventoryE2E, AFileInventoryWithoutMemoryEndsWith102AndTheSessionGoesOn) {
  store(2, "", "\\W");
  store(1, "\\W", "\\A");
  store(1, "\\W", "\\B");
  store(1, "\\W", "\\C");
  spec_.treeMode = 1;
  ASSERT_EQ(FillDirTree(&d_, 2, &spec_), 0) << server_.log();
  // An entry pool that can give nothing more.
  const int full = mpCreate(1);
  ASSERT_NE(full, MEMPOOL_INVALID);
  hostFaultSet("GlobalAlloc", ERROR_NOT_ENOUGH_MEMORY, 1);
  ASSERT_EQ(mpAlloc(full, 4000), nullptr);
  const int pool = dirtreeSetEntryPool(d_.tree, full);
  EXPECT_EQ(FillDirTree(&d_, 1, &spec_), 102) << server_.log();
  dirtreeSetEntryPool(d_.tree, pool);
  mpDestroy(full);
  EXPECT_EQ(sessIsConnected(s_), 1);
  ASSERT_EQ(FillDirTree(&d_, 1, &spec_), 0) << server_.log();
  EXPECT_EQ(treeNames(), std::set<std::string>({"D \\W", "F \\W\\A", "F \\W\\B", "F \\W\\C"}));
}

// Every 100 answers the load reports code 67 sub-code 18; an answer other
// than 140 ends the load with it, and the session stays usable.
std::vector<uint32_t>* gTimerKinds = nullptr;
int gLoadAnswer = 140;
int loadProgress(int code, void* data, void*) {
  if (code != ENG_STATUS_TIMER) return 140;
  gTimerKinds->push_back(static_cast<engTimerRecord*>(data)->kind);
  return gLoadAnswer;
}
TEST_F(InventoryE2E, TheLoadReportsEveryHundredAnswersAndEndsWithACancel) {
  store(2, "", "\\W");
  for (int i = 0; i < 250; ++i) store(1, "\\W", "\\F" + std::to_string(i));
  spec_.treeMode = 1;
  ASSERT_EQ(FillDirTree(&d_, 2, &spec_), 0) << server_.log();
  std::vector<uint32_t> kinds;
  gTimerKinds = &kinds;
  d_.callback = loadProgress;
  gLoadAnswer = 140;
  ASSERT_EQ(FillDirTree(&d_, 1, &spec_), 0) << server_.log();
  EXPECT_EQ(kinds, (std::vector<uint32_t>{18, 18}));
  EXPECT_EQ(treeNames().size(), 251u);
  kinds.clear();
  gLoadAnswer = 101;
  EXPECT_EQ(FillDirTree(&d_, 1, &spec_), 101) << server_.log();
  EXPECT_EQ(kinds.size(), 1u) << "the first report ends the load";
  EXPECT_EQ(sessIsConnected(s_), 1);
  gLoadAnswer = 140;
  EXPECT_EQ(FillDirTree(&d_, 1, &spec_), 0) << "the session goes on: " << server_.log();
  d_.callback = go;
  gTimerKinds = nullptr;
}

// An operand below the file space: its directories in two steps (right
// below it, then everything further down); tree mode becomes 2.
TEST_F(InventoryE2E, OperandLoadsItsDirectoriesInTwoSteps) {
  store(2, "", "\\W");
  store(2, "\\W", "\\SUB");
  store(2, "\\W\\SUB", "\\DEEP");
  store(2, "", "\\OTHER");
  fmSetHl(top_, "\\W");
  spec_.wholeFs = 0;
  spec_.subdir = 1;
  spec_.treeMode = 1;
  ASSERT_EQ(FillDirTree(&d_, 2, &spec_), 0) << server_.log();
  EXPECT_EQ(spec_.treeMode, 2);
  EXPECT_EQ(treeNames(), std::set<std::string>({"D \\W", "D \\W\\SUB", "D \\W\\SUB\\DEEP"}));
  EXPECT_EQ(sessIsConnected(s_), 1);
}

// The incremental of a whole file space over the inventory: a new local
// file is sent; a file and a directory gone from the disk are expired,
// the directory after what the server holds below it.
TEST_F(InventoryE2E, IncrementalSendsNewAndExpiresVanished) {
  store(2, "", "\\W");
  store(1, "\\W", "\\GONE");
  store(2, "\\W", "\\OLD");
  store(1, "\\W\\OLD", "\\X");
  localDir("W");
  localFile("W/NEW");
  spec_.subdir = 1;
  dirtreeDestroy(d_.tree);  // the incremental makes its own
  d_.tree = nullptr;
  ASSERT_EQ(baIncremental(&d_, &spec_, nullptr), 0) << server_.log();
  // \W itself differs from the test record and is sent again (the host's
  // own folders of C: are new).
  std::vector<std::string> mine;
  for (const std::string& a : adds_)
    if (a.find("\\W") != std::string::npos) mine.push_back(a);
  EXPECT_EQ(mine, std::vector<std::string>({"2 \\W", "5 \\W\\OLD\\X", "5 \\W\\OLD", "5 \\W\\GONE", "1 \\W\\NEW"}))
      << server_.log();
  EXPECT_EQ(sessIsConnected(s_), 1);
}

// A directory gone from the disk goes from the server with all that is
// below it, also when the server's files are asked for per directory:
// its subdirectories' files, the subdirectories, its own files, itself.
TEST_F(InventoryE2E, AVanishedDirectoryGoesWithItsWholeSubtreeInTreeMode2) {
  store(2, "", "\\W");
  store(2, "\\W", "\\OLD");
  store(2, "\\W\\OLD", "\\SUB");
  store(2, "\\W\\OLD\\SUB", "\\DEEP");
  store(1, "\\W\\OLD", "\\X");
  store(1, "\\W\\OLD\\SUB", "\\Y");
  store(1, "\\W\\OLD\\SUB\\DEEP", "\\Z");
  localDir("W");
  spec_.subdir = 1;
  ASSERT_EQ(spec_.treeMode, 2);
  dirtreeDestroy(d_.tree);
  d_.tree = nullptr;
  ASSERT_EQ(baIncremental(&d_, &spec_, nullptr), 0) << server_.log();
  std::vector<std::string> mine;
  for (const std::string& a : adds_)
    if (a.rfind("5 ", 0) == 0) mine.push_back(a);
  EXPECT_EQ(mine, std::vector<std::string>({"5 \\W\\OLD\\SUB\\DEEP\\Z", "5 \\W\\OLD\\SUB\\DEEP",
                                            "5 \\W\\OLD\\SUB\\Y", "5 \\W\\OLD\\SUB", "5 \\W\\OLD\\X",
                                            "5 \\W\\OLD"}))
      << server_.log();
}

// A directory of the file space's root gone from the disk takes its whole
// server subtree along, in both inventory modes.
TEST_F(InventoryE2E, ARootDirectoryGoneTakesItsSubtreeAlong) {
  store(2, "", "\\GONE");
  store(1, "\\GONE", "\\F");
  store(2, "\\GONE", "\\S");
  store(1, "\\GONE\\S", "\\G");
  localDir("W");
  for (uint8_t mode : {2, 1}) {
    SCOPED_TRACE(mode);
    adds_.clear();
    if (d_.tree) dirtreeDestroy(d_.tree);
    d_.tree = nullptr;
    spec_.subdir = 1;
    spec_.treeMode = mode;
    ASSERT_EQ(baIncremental(&d_, &spec_, nullptr), 0) << server_.log();
    std::vector<std::string> mine;
    for (const std::string& a : adds_)
      if (a.find("GONE") != std::string::npos) mine.push_back(a);
    const std::vector<std::string> want2 = {"5 \\GONE\\S\\G", "5 \\GONE\\S", "5 \\GONE\\F", "5 \\GONE"};
    const std::vector<std::string> want1 = {"5 \\GONE\\F", "5 \\GONE\\S\\G", "5 \\GONE\\S", "5 \\GONE"};
    EXPECT_EQ(mine, mode == 2 ? want2 : want1) << server_.log();
  }
}

// An incremental of a directory's contents whose directory exists only on
// the server: the directory goes with all below it, nothing else is sent.
// With the directory on the disk the walk goes on as usual.
TEST_F(InventoryE2E, AnOperandDirectoryOnlyOnTheServerIsExpiredWithItsContents) {
  store(2, "", "\\W");
  store(1, "\\W", "\\X");
  store(2, "\\W", "\\SUB");
  store(1, "\\W\\SUB", "\\Y");
  store(2, "", "\\KEEP");
  store(1, "\\KEEP", "\\K");
  localDir("KEEP");
  fileSpec* w = fmNewFileSpec("\\\\host\\c$", "\\W", "\\*");
  w->fsID = fs_;
  fmSetDriveLetter(w, 'C');
  fmSetIsLocal(w, 1);
  baSpec spec;
  baInitBackupSpec(&spec, w, BA_INCREMENTAL);
  spec.dirContents = 1;
  spec.subdir = 1;
  dirtreeDestroy(d_.tree);
  d_.tree = nullptr;
  ASSERT_EQ(baIncremental(&d_, &spec, nullptr), 0) << server_.log();
  EXPECT_EQ(adds_, std::vector<std::string>({"5 \\W\\SUB\\Y", "5 \\W\\SUB", "5 \\W\\X", "5 \\W"}))
      << server_.log();
  EXPECT_EQ(d_.tree, nullptr);

  // There: the walk decides (the server's files are compared, nothing gone).
  localDir("W");
  localFile("W/X");
  adds_.clear();
  ASSERT_EQ(baIncremental(&d_, &spec, nullptr), 0) << server_.log();
  EXPECT_EQ(std::count(adds_.begin(), adds_.end(), "5 \\W"), 0);
  EXPECT_EQ(std::count(adds_.begin(), adds_.end(), "5 \\W\\X"), 0);
  EXPECT_EQ(std::count(adds_.begin(), adds_.end(), "5 \\W\\SUB"), 1) << "gone from the disk";
  fmDeleteFileSpec(w);
}

// A file the walk cannot read while it lists it (held open elsewhere,
// refused, gone while measured) is not taken for deleted: its server copy
// is not expired.  A file really gone is.
TEST_F(InventoryE2E, AFileUnreadableWhileListedIsNotExpired) {
  store(2, "", "\\W");
  store(1, "\\W", "\\A");
  store(1, "\\W", "\\GONE");
  localDir("W");
  localFile("W/A");
  fileSpec* w = fmNewFileSpec("\\\\host\\c$", "\\W", "\\*");
  w->fsID = fs_;
  fmSetDriveLetter(w, 'C');
  fmSetIsLocal(w, 1);
  baSpec spec;
  baInitBackupSpec(&spec, w, BA_INCREMENTAL);
  for (DWORD err : {ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND}) {
    SCOPED_TRACE(err);
    adds_.clear();
    if (d_.tree) dirtreeDestroy(d_.tree);
    d_.tree = nullptr;
    hostFaultSet("CreateFile", err, 1);  // the measurement of A as it is listed
    const int rc = baIncremental(&d_, &spec, nullptr);
    hostFaultClear("CreateFile");
    EXPECT_EQ(rc, 0) << server_.log();
    EXPECT_EQ(std::count(adds_.begin(), adds_.end(), "5 \\W\\A"), 0) << "expired while it was only unreadable";
    EXPECT_EQ(std::count(adds_.begin(), adds_.end(), "5 \\W\\GONE"), 1);
  }
  // Readable again: sent (its record differs from the stored test record).
  adds_.clear();
  if (d_.tree) dirtreeDestroy(d_.tree);
  d_.tree = nullptr;
  ASSERT_EQ(baIncremental(&d_, &spec, nullptr), 0) << server_.log();
  EXPECT_EQ(std::count(adds_.begin(), adds_.end(), "1 \\W\\A"), 1);
  fmDeleteFileSpec(w);
}

// An archive's file-space root goes in only when the server holds no
// archived root of that description yet.
TEST_F(InventoryE2E, TheRootIsArchivedOnlyWhenTheServerHasNone) {
  baProducerOps ops = ops_;
  ops.addArchive = [](txnProducer*, uint32_t kind, fileSpec* f, const dirAttrRecord*, const char* description) {
    gAdds->push_back(std::to_string(kind) + " " + f->hl + f->ll + " " + (description ? description : ""));
    return 0;
  };
  baInstallProducerOps(&ops);
  for (const char* p : {"SeSecurityPrivilege", "SeBackupPrivilege"}) enablePrivilege(p);
  localDir("W");
  char description[] = "d1";
  baInitBackupSpec(&spec_, top_, BA_ARCHIVE);
  spec_.fsRoot = 1;
  spec_.description = description;
  ASSERT_EQ(baBackupFsRoot(&d_, &spec_, nullptr), 0) << server_.log();
  EXPECT_EQ(adds_, std::vector<std::string>({"29 \\ d1"}));

  Bytes root = rawc::archIns(fs_, "", "\\", cls_, acg_, "d1", kDirAttrs, 0);
  root[8] = 2;  // a directory
  ASSERT_TRUE(raw_.send(cat({rawc::bare(18), root, rawc::endTxn(1)})));
  ASSERT_EQ(rawc::endTxn(1, 0), raw_.recv()) << server_.log();
  adds_.clear();
  ASSERT_EQ(baBackupFsRoot(&d_, &spec_, nullptr), 0) << server_.log();
  EXPECT_TRUE(adds_.empty()) << adds_[0];

  // Another description has none yet.
  char other[] = "d2";
  spec_.description = other;
  adds_.clear();
  ASSERT_EQ(baBackupFsRoot(&d_, &spec_, nullptr), 0) << server_.log();
  EXPECT_EQ(adds_, std::vector<std::string>({"29 \\ d2"}));
}

// A directory whose path with the file-space name passes 1,024 bytes ends
// the walk with 128; one of exactly 1,024 is walked.
TEST_F(InventoryE2E, APathPastTheLimitEndsTheWalkWith128) {
  baProducerOps ops = ops_;
  ops.abandon = [](txnProducer*) {};
  baInstallProducerOps(&ops);
  struct Row {
    size_t last;  // the deepest name's length: the path is 816 + last bytes
    int rc;
  };
  for (const Row& r : {Row{208, 0}, Row{209, 128}}) {
    SCOPED_TRACE(r.last);
    std::filesystem::remove_all(host_ + "/drive_c/W");
    localDir("W");
    std::string rel = "W", hl = "\\W";
    for (char c : {'A', 'B', 'C', 'D'}) {
      rel += "/" + std::string(200, c);
      hl += "\\" + std::string(200, c);
      ASSERT_EQ(mkdir((host_ + "/drive_c/" + rel).c_str(), 0700), 0);
    }
    rel += "/" + std::string(r.last, 'E');
    hl += "\\" + std::string(r.last, 'E');
    ASSERT_EQ(hl.size() + std::strlen(top_->fs), 815 + r.last + 1);
    ASSERT_EQ(mkdir((host_ + "/drive_c/" + rel).c_str(), 0700), 0);
    localFile(rel + "/x");
    adds_.clear();
    if (d_.tree) dirtreeDestroy(d_.tree);
    d_.tree = nullptr;
    spec_.subdir = 1;
    EXPECT_EQ(baIncremental(&d_, &spec_, nullptr), r.rc) << server_.log();
    const bool sent = std::count(adds_.begin(), adds_.end(), "1 " + hl + "\\x") != 0;
    EXPECT_EQ(sent, r.rc == 0);
  }
}

// A preparation that fails is reported (code 66) and the spec goes no
// further: nothing is started for it, and the producer goes on (0).
TEST_F(InventoryE2E, FailedPreparationIsReportedAndNotDispatched) {
  ctObject* local = ctCliCreate();
  ctObject* server = ctSrvCreate("NODE1");
  ASSERT_NE(local, nullptr);
  ASSERT_NE(server, nullptr);
  // A drive the machine does not have cannot be registered.
  fileSpec* missing = fmNewFileSpec("\\\\host\\q$", "\\", "\\*");
  fmSetDriveLetter(missing, 'Q');
  fmSetIsLocal(missing, 1);
  spec_.fileSpec = missing;
  spec_.localFsTable = local;
  spec_.serverFsTable = server;
  EXPECT_EQ(baProcessSpec(&d_, &spec_), 0) << server_.log();
  EXPECT_NE(gFailed, 0);
  fmDeleteFileSpec(missing);
  EXPECT_EQ(gStarted, 0);
  EXPECT_EQ(spec_.serverFsTable, nullptr);
  ctSrvDestroy(server);
  ctCliDestroy(local);
}

// An image incremental by date follows the file space's dates on the
// server: none, a full image; an image date only, the files changed since
// it; a last incremental date, 934.
std::vector<std::string>* gImageLog = nullptr;
TEST_F(InventoryE2E, ImageIncrementalByDateFollowsTheFileSpacesDates) {
  std::vector<std::string> log;
  gImageLog = &log;
  baProducerOps ops = ops_;
  ops.backImage = [](txnProducer*, uint32_t kind) {
    gImageLog->push_back("image " + std::to_string(kind));
    return 0;
  };
  ops.restartFuncSpec = [](txnProducer*, const fileSpec*, int incremental, int byDate, int image, int, int) {
    gImageLog->push_back("restart " + std::to_string(incremental) + std::to_string(byDate) + std::to_string(image));
    return 0;
  };
  baInstallProducerOps(&ops);
  localDir("W");
  localFile("W/NEW");
  localFile("W/OLD");
  const std::string dir = host_ + "/drive_c/W/";
  const time_t now = time(nullptr);
  struct timeval later[2] = {{now + 2 * 86400, 0}, {now + 2 * 86400, 0}};
  struct timeval old[2] = {{978307200, 0}, {978307200, 0}};  // 2001
  ASSERT_EQ(utimes((dir + "NEW").c_str(), later), 0);
  ASSERT_EQ(utimes((dir + "OLD").c_str(), old), 0);
  auto run = [&] {
    log.clear();
    adds_.clear();
    if (d_.tree) dirtreeDestroy(d_.tree);
    d_.tree = nullptr;
    fmSetLl(top_, "\\*");
    baInitBackupSpec(&spec_, top_, BA_IMAGE_INCR_BY_DATE);
    spec_.wholeFs = 1;
    spec_.subdir = 1;
    return baDispatch(&d_, &spec_);
  };
  auto sent = [&](const std::string& name) { return std::count(adds_.begin(), adds_.end(), name) != 0; };

  EXPECT_EQ(run(), 0) << server_.log();
  EXPECT_EQ(log, std::vector<std::string>{"image 33"});
  EXPECT_STREQ(top_->ll, "") << "the volume goes whole";
  EXPECT_TRUE(adds_.empty());

  ASSERT_EQ(fsUpdateFilespace(s_, fs_, "\\\\host\\c$", 256, nullptr), 0) << server_.log();
  EXPECT_EQ(run(), 0) << server_.log();
  EXPECT_EQ(log, std::vector<std::string>{"restart 110"});
  EXPECT_EQ(spec_.backupType, (uint32_t)BA_INCR_BY_DATE);
  EXPECT_TRUE(sent("1 \\W\\NEW")) << testing::PrintToString(adds_);
  EXPECT_FALSE(sent("1 \\W\\OLD")) << "older than the image";

  ASSERT_EQ(fsUpdateFilespace(s_, fs_, "\\\\host\\c$", 8 | 16, nullptr), 0) << server_.log();
  EXPECT_EQ(run(), 934) << server_.log();
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(adds_.empty());
  gImageLog = nullptr;
}

// The file-space table and the server's time are asked for under the
// session lock: a consumer sharing the session may be in a transaction.
TEST_F(InventoryE2E, ImageIncrementalByDateWaitsForTheSessionLock) {
  baProducerOps ops = ops_;
  ops.backImage = [](txnProducer*, uint32_t) { return 0; };
  baInstallProducerOps(&ops);
  baInitBackupSpec(&spec_, top_, BA_IMAGE_INCR_BY_DATE);
  spec_.wholeFs = 1;
  std::atomic<int> held{0}, release{0};
  std::thread other([&] {
    s_->sessLock(s_, SESS_GETLOCK);
    held = 1;
    for (int i = 0; i < 10000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s_->sessLock(s_, SESS_FREELOCK);
  });
  for (int i = 0; i < 5000 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(held.load(), 1);
  std::atomic<int> done{0};
  int rc = -1;
  std::thread run([&] {
    rc = baDispatch(&d_, &spec_);
    done = 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(done.load(), 0) << "talked to the server while another thread held the session";
  release = 1;
  other.join();
  for (int i = 0; i < 10000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(done.load(), 1);
  run.join();
  EXPECT_EQ(rc, 0) << server_.log();
}

// ---- the whole backup path: controller, driver, producer, consumer ----

class BackupE2E : public DriverE2E {
 protected:
  void SetUp() override {
    DriverE2E::SetUp();
    tsdCleanUpFn table[THRD_KEY_COUNT] = {};
    thrdSetCreateDelay(1);
    mgr_ = new_ThreadManager(table);
    ASSERT_NE(mgr_, nullptr);
    oldTick_ = bacSetTickMs(10);
    dccSetLoopPause(10);
    sessionThreshold.store(SESS_THRESHOLD_DEFAULT);
    mkdir((host_ + "/drive_c").c_str(), 0700);
    mkdir((host_ + "/drive_c/W").c_str(), 0700);
    for (const char* p : {"SeSecurityPrivilege", "SeBackupPrivilege"}) enablePrivilege(p);
    // The node's policy set binds what the walk lists: a session made
    // with the server units in place carries it.
    inclExclInstall();
    commInstallServerUnits();
    openMain();
    ASSERT_NE(main_->sessGetPolicySet(main_), nullptr);
  }
  void openMain() {
    main_ = new_SessObj(ob_);
    ASSERT_NE(main_, nullptr);
    main_->sessSetStr(main_, SA_NODENAME, ob_->machineName);
    main_->sessSetPassword(main_, "secret");
    ASSERT_EQ(checkSession(main_, 1), 0) << server_.log();
  }
  // The server writes a session's verb log when the session ends: the
  // main session is closed and opened again, and every session but the
  // fixture's three must have ended.
  void settleVerbLog() {
    delete_SessObj(main_);
    main_ = nullptr;
    openMain();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const std::string log = server_.log();
      auto n = [&](const char* what) {
        size_t c = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++c;
        return c;
      };
      if (n(": connection from ") - n(": ended: ") <= 3) return;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "sessions still open\n" << log;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void TearDown() override {
    bacSetTickMs(oldTick_);
    dccSetLoopPause(1000);
    tsdCallCleanUps();
    tsdFinalClean();
    delete_ThreadManager(mgr_);
    thrdSetCreateDelay(THRD_CREATE_DELAY_MS);
    fioScanSeamInstall(nullptr);
    engSetFioDelete(nullptr);
    delete_SessObj(main_);
    sessCtlInstallOps(nullptr);
    DriverE2E::TearDown();
  }
  void file(const std::string& name, const std::string& data) {
    FILE* f = fopen((host_ + "/drive_c/W/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  }
  // One backup of C:\W through a controller: its result.
  int incremental(uint32_t type = BA_INCREMENTAL, uint32_t deleteFiles = 0, char* description = nullptr,
                  bool wholeFs = false, const char* operandHl = nullptr) {
    std::atomic<int> finished{0};
    DccBackupController c;
    int rc = c.bacInit(mgr_, &finished, main_, main_, 1, ru_,
                       type == BA_ARCHIVE ? BAC_STATS_ARCHIVE : BAC_STATS_INCREMENTAL);
    if (rc != 0) return rc;
    threshold_ = sessionThreshold.load();
    ctObject* local = ctCliCreate();
    ctObject* server = ctSrvCreate("NODE1");
    fileSpec* fs = fmNewFileSpec("\\\\host\\c$", wholeFs ? "\\" : operandHl ? operandHl : "\\W", "\\*");
    fmSetDriveLetter(fs, 'C');
    fmSetIsLocal(fs, 1);
    baSpec spec;
    baInitBackupSpec(&spec, fs, type);
    spec.subdir = 1;
    spec.wholeFs = wholeFs ? 1 : 0;
    spec.dirContents = operandHl ? 1 : 0;
    spec.deleteFiles = deleteFiles;
    spec.description = description;
    spec.localFsTable = local;
    spec.serverFsTable = server;
    rc = c.bacRequestHandler(main_, &spec);
    c.bacFlag(8);
    if (rc == 0) rc = c.bacPumpStatus();
    EXPECT_EQ(finished.load(), 1);
    if (DccStatsAccumulator* a = c.bacGetTaskStatus()->accumulator) {
      inspected_ = a->objectsInspected;
      backedUp_ = a->objectsBackedUp;
      failed_ = a->objectsFailed;
      deleted_ = a->objectsDeleted;
      bytesBefore_ = a->bytesBefore;
      bytesAfter_ = a->bytesAfter;
    }
    ctSrvDestroy(server);
    ctCliDestroy(local);
    return rc;
  }
  // "TYPE KIND NAME" of every stored object.
  std::set<std::string> stored() {
    std::string out;
    EXPECT_EQ(0, server_.admin({"object", "list"}, "", &out));
    std::set<std::string> objects;
    size_t at = out.find('\n');
    while (at != std::string::npos && at + 1 < out.size()) {
      const size_t end = out.find('\n', at + 1);
      const std::string line = out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      at = end;
      char node[64], kind[16], name[512];
      long long id, fsid;
      unsigned type;
      if (sscanf(line.c_str(), "%63s %lld %lld %u %15s", node, &id, &fsid, &type, kind) != 5) continue;
      const size_t slash = line.find('\\');
      std::snprintf(name, sizeof name, "%s", slash == std::string::npos ? "" : line.substr(slash).c_str());
      objects.insert(std::to_string(type) + " " + kind + " " + name);
    }
    return objects;
  }
  // Client verbs the server logged, by name, in arrival order.
  std::vector<std::string> clientVerbs() {
    settleVerbLog();
    std::string out;
    EXPECT_EQ(0, server_.admin({"session", "log", "--node", "NODE1"}, "", &out));
    std::vector<std::string> verbs;
    size_t at = 0;
    while (at < out.size()) {
      const size_t end = out.find('\n', at);
      const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? out.size() : end + 1;
      char node[64], dir[8], verb[64];
      long long id;
      if (sscanf(line.c_str(), "%lld %63s %7s %63s", &id, node, dir, verb) == 4 && dir[0] == '<') verbs.push_back(verb);
    }
    return verbs;
  }
  size_t count(const std::vector<std::string>& verbs, const std::string& name) {
    return (size_t)std::count(verbs.begin(), verbs.end(), name);
  }
  int sessionPeak() {
    std::string out;
    EXPECT_EQ(0, server_.admin({"session", "log", "--node", "NODE1"}, "", &out));
    const size_t at = out.find("\nNODE ");
    if (at == std::string::npos) return -1;
    const size_t line = out.find("NODE1", at + 6);
    return line == std::string::npos ? -1 : std::atoi(out.c_str() + line + 5);
  }
  void fault(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"fault"};
    a.insert(a.end(), args.begin(), args.end());
    std::string out, err;
    ASSERT_EQ(0, server_.admin(a, "", &out, &err)) << err;
  }
  ThreadManager* mgr_ = nullptr;
  sess* main_ = nullptr;
  int ru_ = 1;
  int threshold_ = 0;  // as the controller set it
  uint64_t bytesBefore_ = 0, bytesAfter_ = 0;
  uint32_t inspected_ = 0, backedUp_ = 0, failed_ = 0, deleted_ = 0;
  int oldTick_ = 1000;
};

TEST_F(BackupE2E, IncrementalStoresChangedAndExpiresDeleted) {
  {
    txnProducer* p = txnCreate(main_, nullptr, 0, nullptr);
    if (!p) GTEST_SKIP() << "the transaction unit is not in this tree";
    txnDestroy(p);
  }
  baInstallScanBinding();
  file("A", "first");
  file("B", "second");
  ASSERT_EQ(incremental(), 0) << server_.log();
  const std::set<std::string> first = stored();
  EXPECT_TRUE(first.count("1 active \\W\\A")) << server_.log();
  EXPECT_TRUE(first.count("1 active \\W\\B"));
  EXPECT_EQ(backedUp_, 3u);  // \W, A and B
  EXPECT_EQ(failed_, 0u);

  // Unchanged: nothing new; B deleted: expired; C new.
  unlink((host_ + "/drive_c/W/B").c_str());
  file("C", "third");
  ASSERT_EQ(incremental(), 0) << server_.log();
  const std::set<std::string> second = stored();
  EXPECT_TRUE(second.count("1 active \\W\\A"));
  EXPECT_TRUE(second.count("1 inactive \\W\\B"));
  EXPECT_TRUE(second.count("1 active \\W\\C"));
  EXPECT_EQ(backedUp_, 1u);  // only C: A is unchanged, \W too
  EXPECT_EQ(failed_, 0u);
}

// A whole file space is marked backed up (its second backup date) only
// by an incremental that walked all of it: a walk that ends early leaves
// the date alone, so that the next incremental by date misses nothing.
TEST_F(BackupE2E, AWalkThatFailsLeavesTheFileSpaceUnmarked) {
  baInstallScanBinding();
  file("A", "first");
  // BACKUP START and BACKUP END of the file space the backup registered
  // (the fixture's own is left out).
  auto dates = [&]() {
    std::string out;
    EXPECT_EQ(0, server_.admin({"filespace", "list"}, "", &out));
    std::istringstream lines(out);
    std::string line, found;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream cols(line);
      std::vector<std::string> c;
      for (std::string w; cols >> w;) c.push_back(w);
      if (c.size() < 10 || c[1] == std::to_string(fs_)) continue;
      EXPECT_TRUE(found.empty()) << out;
      found = c[7] + " " + c[8];
    }
    return found;
  };
  // A directory path past 1,024 bytes ends the walk with 128.
  std::string rel = "W";
  for (char c : {'P', 'Q', 'R', 'S', 'T', 'U'}) {
    rel += "/" + std::string(200, c);
    ASSERT_EQ(mkdir((host_ + "/drive_c/" + rel).c_str(), 0700), 0);
  }
  EXPECT_EQ(incremental(BA_INCREMENTAL, 0, nullptr, true), 128) << server_.log();
  std::string d = dates();
  ASSERT_FALSE(d.empty());
  EXPECT_NE(d.substr(0, 1), "-") << "the start is marked: " << d;
  EXPECT_EQ(d.substr(d.find(' ') + 1), "-") << "the end is marked after a walk that stopped: " << d;

  std::filesystem::remove_all(host_ + "/drive_c/W/" + std::string(200, 'P'));
  EXPECT_EQ(incremental(BA_INCREMENTAL, 0, nullptr, true), 0) << server_.log();
  d = dates();
  EXPECT_NE(d.substr(d.find(' ') + 1), "-") << "a whole walk marks the end: " << d;
}

// An operand directory that only the server still has, with more objects
// below it than the transaction queue holds transactions: its expirations
// go out over the one session the producer shares with its consumer.
TEST_F(BackupE2E, AnOperandDirectoryGoneWithManyObjectsIsExpiredWithoutAHang) {
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) {
      fprintf(stderr, "the backup did not end within 60 s\n");
      std::_Exit(3);
    }
  });
  ASSERT_EQ(server_.set("objspertxn", "2"), 0);
  delete_SessObj(main_);
  openMain();
  baInstallScanBinding();
  ru_ = 1;
  mkdir((host_ + "/drive_c/W/GONE").c_str(), 0700);
  for (int i = 0; i < 13; ++i) file("GONE/F" + std::to_string(i), "x");
  int rc = incremental();
  ASSERT_EQ(rc, 0) << server_.log();
  ASSERT_TRUE(stored().count("1 active \\W\\GONE\\F12"));
  std::filesystem::remove_all(host_ + "/drive_c/W/GONE");
  rc = incremental(BA_INCREMENTAL, 0, nullptr, false, "\\W\\GONE");
  done = true;
  watchdog.join();
  ASSERT_EQ(rc, 0) << server_.log();
  const std::set<std::string> now = stored();
  EXPECT_TRUE(now.count("2 inactive \\W\\GONE")) << server_.log();
  for (int i = 0; i < 13; ++i) EXPECT_TRUE(now.count("1 inactive \\W\\GONE\\F" + std::to_string(i))) << i;
}

// Archive with DELETEFILES: the files are archived (kind 25) and go from
// the disk once the server has committed them.
TEST_F(BackupE2E, ArchiveWithDeletionRemovesTheCommittedFiles) {
  {
    txnProducer* p = txnCreate(main_, nullptr, 0, nullptr);
    if (!p) GTEST_SKIP() << "the transaction unit is not in this tree";
    txnDestroy(p);
  }
  baInstallScanBinding();
  engineInstallSeams();
  file("A", "first");
  file("B", "second");
  char description[] = "monthly";
  ASSERT_EQ(incremental(BA_ARCHIVE, 1, description), 0) << server_.log();
  const std::set<std::string> objects = stored();
  EXPECT_TRUE(objects.count("1 archive \\W\\A")) << server_.log();
  EXPECT_TRUE(objects.count("1 archive \\W\\B"));
  EXPECT_TRUE(objects.count("2 archive \\W")) << "the files' directory is archived before them";
  EXPECT_EQ(failed_, 0u);
  EXPECT_EQ(deleted_, 2u);
  struct stat st;
  EXPECT_NE(stat((host_ + "/drive_c/W/A").c_str(), &st), 0);
  EXPECT_NE(stat((host_ + "/drive_c/W/B").c_str(), &st), 0);
}


// ---- name modes 2 and 4 ----

struct Added {
  std::string text;
  int alt;
};
std::vector<Added>* gAlt = nullptr;
int recordAlt(txnProducer*, uint32_t kind, fileSpec* f, const dirAttrRecord*) {
  gAlt->push_back({std::to_string(kind) + " " + f->hl + f->ll, f->altNamesActive});
  return 0;
}

// Name mode 4: a directory gone from the disk is expired on its own (its
// contents go with the other name form), and what is sent carries its
// alternate names for the insert.
TEST_F(InventoryE2E, NameMode4ExpiresTheDirectoryAloneAndSendsAlternateNames) {
  std::vector<Added> added;
  gAlt = &added;
  baProducerOps ops{};
  ops.lockSession = lockIt;
  ops.txnNew = zero;
  ops.addBackup = recordAlt;
  ops.addRebind = noRebind;
  ops.ensureParents = noEnsure;
  ops.flush = zero;
  ops.setKind = [](txnProducer*, uint16_t) {};
  ops.setV2Archive = [](txnProducer*, uint8_t) {};
  ops.endSpec = [](txnProducer*, int) { return 0; };
  baInstallProducerOps(&ops);
  store(2, "", "\\W");
  store(2, "\\W", "\\OLD");
  store(1, "\\W\\OLD", "\\X");
  localDir("W");
  localFile("W/NEW");
  spec_.subdir = 1;
  top_->nameMode = 4;
  dirtreeDestroy(d_.tree);
  d_.tree = nullptr;
  ASSERT_EQ(baIncremental(&d_, &spec_, nullptr), 0) << server_.log();
  std::vector<std::string> mine;
  bool newAlt = true, changedAlt = false;
  for (const Added& a : added) {
    if (a.text.find("\\W") == std::string::npos) continue;
    mine.push_back(a.text);
    if (a.text == "2 \\W") changedAlt = a.alt == 1;
    if (a.text == "1 \\W\\NEW") newAlt = a.alt == 1;
  }
  EXPECT_EQ(mine, std::vector<std::string>({"2 \\W", "5 \\W\\OLD", "1 \\W\\NEW"}));
  EXPECT_TRUE(changedAlt);  // \W differs from the stored record
  EXPECT_FALSE(newAlt);
  gAlt = nullptr;
}

// Only a whole file space keeps both name forms: an operand below it, or
// FILESONLY / DIRSONLY, is prepared with name mode 3; the form stays.
TEST_F(InventoryE2E, PreparationNarrowsNameModeOfAPartialIncremental) {
  struct Row {
    int mode;
    uint32_t wholeFs, filesOnly;
    int expected;
  };
  for (const Row& r : {Row{4, 0, 0, 3}, Row{2, 0, 0, 3}, Row{4, 1, 1, 3}, Row{4, 1, 0, 4}, Row{1, 0, 0, 1}}) {
    ctObject* local = ctCliCreate();
    ctObject* server = ctSrvCreate("NODE1");
    ASSERT_NE(local, nullptr);
    ASSERT_NE(server, nullptr);
    top_->nameMode = r.mode;
    top_->nameForm = 2;
    spec_.wholeFs = r.wholeFs;
    spec_.filesOnly = r.filesOnly;
    spec_.localFsTable = local;
    spec_.serverFsTable = server;
    gFailed = 0;
    EXPECT_EQ(baPrepareBackup(s_, &spec_, nullptr, go, nullptr), 0) << server_.log();
    EXPECT_EQ(gFailed, 0);
    EXPECT_EQ(top_->nameMode, r.expected) << r.mode << " " << r.wholeFs << r.filesOnly;
    EXPECT_EQ(top_->nameForm, 2);
    ctSrvDestroy(server);
    ctCliDestroy(local);
  }
}

// Selective takes one name form (3), archive one as well (1).
TEST_F(InventoryE2E, SelectiveAndArchiveTakeOneNameForm) {
  localDir("W");
  localFile("W/A");
  baProducerOps ops{};
  ops.lockSession = lockIt;
  ops.txnNew = zero;
  ops.addBackup = recordAdd;
  ops.addArchive = [](txnProducer*, uint32_t kind, fileSpec* f, const dirAttrRecord*, const char*) {
    gAdds->push_back(std::to_string(kind) + " " + f->hl + f->ll);
    return 0;
  };
  ops.ensureParents = noEnsure;
  ops.flush = zero;
  ops.setKind = [](txnProducer*, uint16_t) {};
  ops.setV2Archive = [](txnProducer*, uint8_t) {};
  ops.setEnsureParents = [](txnProducer*, int32_t) {};
  baInstallProducerOps(&ops);
  for (uint32_t type : {BA_SELECTIVE, BA_ARCHIVE}) {
    if (d_.pattern) BXM_FREE(d_.pattern);
    d_.pattern = nullptr;
    fmSetHl(top_, "\\W");
    fmSetLl(top_, "\\*");
    top_->nameMode = 2;
    top_->nameForm = 1;
    baSpec spec;
    baInitBackupSpec(&spec, top_, type);
    EXPECT_EQ(baSelective(&d_, &spec), 0) << type;
    EXPECT_EQ(top_->nameMode, type == BA_ARCHIVE ? 1 : 3) << type;
    EXPECT_EQ(top_->nameForm, 1);
  }
}

// ---- the whole path against the server: more cases ----

bool gotTransactionUnit(sess* s) {
  txnProducer* p = txnCreate(s, nullptr, 0, nullptr);
  if (!p) return false;
  txnDestroy(p);
  return true;
}

// The inserts of each data transaction, in order (transactions without an
// insert are queries or file-space updates).
std::vector<size_t> insertsPerTxn(const std::vector<std::string>& verbs) {
  std::vector<size_t> out;
  size_t n = 0;
  bool open = false;
  for (const std::string& v : verbs) {
    if (v == "BeginTxn" || v == "BeginTxnEnhanced") {
      open = true;
      n = 0;
    } else if (open && v.find("Ins") != std::string::npos) {
      ++n;
    } else if (open && (v == "EndTxn" || v == "EndTxnEnhanced")) {
      if (n) out.push_back(n);
      open = false;
    }
  }
  return out;
}

// Changed content and a case-only rename are sent again; a deleted file is
// expired; an attribute-only change is an update, not a new version.
TEST_F(BackupE2E, SecondIncrementalSendsChangedAndCaseRenamedOnly) {
  if (!gotTransactionUnit(main_)) GTEST_SKIP() << "the transaction unit is not in this tree";
  baInstallScanBinding();
  file("A", "same");
  file("B", "before");
  file("C", "case");
  file("D", "doomed");
  file("E", "attrs");
  ASSERT_EQ(incremental(), 0) << server_.log();
  ASSERT_EQ(backedUp_, 6u);
  file("B", "after, longer");
  ASSERT_EQ(rename((host_ + "/drive_c/W/C").c_str(), (host_ + "/drive_c/W/c").c_str()), 0);
  unlink((host_ + "/drive_c/W/D").c_str());
  ASSERT_TRUE(SetFileAttributesA("C:\\W\\E", FILE_ATTRIBUTE_READONLY));
  const size_t before = clientVerbs().size();
  ASSERT_EQ(incremental(), 0) << server_.log();
  EXPECT_EQ(backedUp_, 2u);  // B and c
  EXPECT_EQ(failed_, 0u);
  const std::set<std::string> objects = stored();
  EXPECT_TRUE(objects.count("1 inactive \\W\\B")) << server_.log();
  EXPECT_TRUE(objects.count("1 active \\W\\B"));
  EXPECT_TRUE(objects.count("1 inactive \\W\\D"));
  EXPECT_FALSE(objects.count("1 active \\W\\D"));
  EXPECT_TRUE(objects.count("1 active \\W\\A"));
  EXPECT_FALSE(objects.count("1 inactive \\W\\A"));
  EXPECT_FALSE(objects.count("1 inactive \\W\\E"));
  const std::vector<std::string> verbs = clientVerbs();
  const std::vector<std::string> second(verbs.begin() + (long)before, verbs.end());
  size_t inserts = 0;
  for (const std::string& v : second) inserts += v.find("Ins") != std::string::npos;
  EXPECT_EQ(inserts, 2u);
  EXPECT_EQ(count(second, "BackUpd"), 1u) << testing::PrintToString(second);
}

// TXNBYTELIMIT 300: two files of 200 bytes never share a transaction.
TEST_F(BackupE2E, ByteLimitPutsEachFileInATransactionOfItsOwn) {
  if (!gotTransactionUnit(main_)) GTEST_SKIP() << "the transaction unit is not in this tree";
  baInstallScanBinding();
  ASSERT_EQ(incremental(), 0) << server_.log();  // \W alone
  ob_->maxTxnByteLimit = 300;
  for (const char* n : {"A", "B", "C", "D"}) file(n, std::string(200, n[0]));
  const size_t before = clientVerbs().size();
  ASSERT_EQ(incremental(), 0) << server_.log();
  const std::vector<std::string> verbs = clientVerbs();
  EXPECT_EQ(insertsPerTxn({verbs.begin() + (long)before, verbs.end()}), std::vector<size_t>({1, 1, 1, 1}));
  EXPECT_EQ(backedUp_, 4u);
}

// The server's group maximum of 256: the 257th object opens a new
// transaction.
TEST_F(BackupE2E, GroupMaximumStartsANewTransactionAtThe257thObject) {
  if (!gotTransactionUnit(main_)) GTEST_SKIP() << "the transaction unit is not in this tree";
  baInstallScanBinding();
  ASSERT_EQ(incremental(), 0) << server_.log();
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%03d", i);
    file(name, "x");
  }
  const size_t before = clientVerbs().size();
  ASSERT_EQ(incremental(), 0) << server_.log();
  const std::vector<std::string> verbs = clientVerbs();
  EXPECT_EQ(insertsPerTxn({verbs.begin() + (long)before, verbs.end()}), std::vector<size_t>({256, 44}));
  EXPECT_EQ(backedUp_, 300u);
}

// The server aborts the transaction carrying the files once; each reason
// has its own way back, and in the end every file is stored once, nothing
// failed.
TEST_F(BackupE2E, AbortReasonsAreResentUntilCommitted) {
  if (!gotTransactionUnit(main_)) GTEST_SKIP() << "the transaction unit is not in this tree";
  baInstallScanBinding();
  engineInstallSeams();
  ASSERT_EQ(incremental(), 0) << server_.log();
  // A run of the same shape without a fault: which of its EndTxn verbs
  // closes the transaction with the files (file-space updates end theirs
  // too).
  for (const char* n : {"1", "2", "3"}) file(std::string("R0") + n, std::string(100, n[0]));
  size_t before = clientVerbs().size();
  ASSERT_EQ(incremental(), 0) << server_.log();
  std::vector<std::string> verbs = clientVerbs();
  size_t ends = 0, dataEnd = 0;
  bool inserts = false;
  for (size_t i = before; i < verbs.size() && !dataEnd; ++i) {
    if (verbs[i].rfind("BeginTxn", 0) == 0) inserts = false;
    if (verbs[i].find("Ins") != std::string::npos) inserts = true;
    if (verbs[i].rfind("EndTxn", 0) == 0 && (++ends, inserts)) dataEnd = ends;
  }
  ASSERT_NE(dataEnd, 0u) << testing::PrintToString(verbs);
  int round = 0;
  for (int reason : {2, 3, 9, 11, 13, 44, 41}) {
    SCOPED_TRACE(reason);
    const std::string p = "R" + std::to_string(++round);
    for (const char* n : {"1", "2", "3"}) file(p + n, std::string(100, n[0]));
    fault({"set", "--verb", "EndTxn", "--result", std::to_string(reason), "--times", "1", "--after",
           std::to_string(dataEnd)});
    const int rc = incremental();
    // 41 goes back to the queue for another consumer; the only one left
    // ends the backup with 12.
    if (reason == 41) {
      EXPECT_EQ(rc, 12);
      fault({"clear"});
      continue;
    }
    ASSERT_EQ(rc, 0) << server_.log();
    EXPECT_EQ(backedUp_, 3u);
    EXPECT_EQ(failed_, 0u);
    const std::set<std::string> objects = stored();
    for (const char* n : {"1", "2", "3"}) EXPECT_TRUE(objects.count("1 active \\W\\" + p + n)) << p << n;
    std::string list;
    server_.admin({"fault", "list"}, "", &list);
    EXPECT_EQ(list.find("EndTxn"), std::string::npos) << "the fault was not used: " << list;
    fault({"clear"});
  }
}

// A single object aborted with reason 2 fails with that status (nothing to
// resend it apart from); the next incremental sends it.
TEST_F(BackupE2E, SingleObjectAbortedWithReason2Fails) {
  if (!gotTransactionUnit(main_)) GTEST_SKIP() << "the transaction unit is not in this tree";
  baInstallScanBinding();
  ASSERT_EQ(incremental(), 0) << server_.log();
  file("ONE", "1");
  fault({"set", "--verb", "EndTxn", "--result", "2", "--times", "1"});
  EXPECT_EQ(incremental(), 0) << server_.log();
  EXPECT_EQ(failed_, 1u);
  EXPECT_FALSE(stored().count("1 active \\W\\ONE"));
  ASSERT_EQ(incremental(), 0) << server_.log();
  EXPECT_EQ(backedUp_, 1u);
  EXPECT_TRUE(stored().count("1 active \\W\\ONE"));
}

// Compression: compressible data shrinks on the wire; COMPRESSION NO sends
// it as read.
TEST_F(BackupE2E, CompressionShrinksWhatItCan) {
  if (!gotTransactionUnit(main_)) GTEST_SKIP() << "the transaction unit is not in this tree";
  baInstallScanBinding();
  ASSERT_EQ(incremental(), 0) << server_.log();
  ob_->compression = 1;
  file("Z", std::string(20000, 'z'));
  ASSERT_EQ(incremental(), 0) << server_.log();
  EXPECT_GT(bytesBefore_, 20000u);
  EXPECT_LT(bytesAfter_ * 4, bytesBefore_);
  ob_->compression = 0;
  file("Z", std::string(20001, 'z'));
  ASSERT_EQ(incremental(), 0) << server_.log();
  EXPECT_EQ(bytesAfter_, bytesBefore_);
}

// Data that grows under compression: sent as read, unless COMPRESSALWAYS
// keeps the larger compressed form.
TEST_F(BackupE2E, CompressAlwaysKeepsDataThatGrew) {
  if (!gotTransactionUnit(main_)) GTEST_SKIP() << "the transaction unit is not in this tree";
  baInstallScanBinding();
  ASSERT_EQ(incremental(), 0) << server_.log();
  std::string noise(20000, '\0');
  uint32_t x = 12345;
  for (char& c : noise) {
    x = x * 1103515245u + 12345u;
    c = (char)(x >> 24);
  }
  ob_->compression = 1;
  for (int always : {0, 1}) {
    SCOPED_TRACE(always);
    ob_->compressal = always;
    noise[0] = (char)always;
    file("N", noise + std::string((size_t)always + 1, 'n'));
    ASSERT_EQ(incremental(), 0) << server_.log();
    EXPECT_EQ(backedUp_, 1u);
    EXPECT_EQ(failed_, 0u);
    if (always) EXPECT_GT(bytesAfter_, bytesBefore_);
    else EXPECT_LE(bytesAfter_, bytesBefore_);
  }
  EXPECT_TRUE(stored().count("1 active \\W\\N"));
}

// With more threads allowed the backup never holds more server sessions
// than the threshold.
TEST_F(BackupE2E, SessionsStayWithinTheThreshold) {
  if (!gotTransactionUnit(main_)) GTEST_SKIP() << "the transaction unit is not in this tree";
  baInstallScanBinding();
  ru_ = 2;
  ob_->maxTxnByteLimit = 300;
  for (int i = 0; i < 40; ++i) file("S" + std::to_string(i), std::string(250, 's'));
  sessionThreshold.store(SESS_THRESHOLD_DEFAULT);  // the main session's sign-on may have lowered it
  ASSERT_EQ(incremental(), 0) << server_.log();
  EXPECT_EQ(threshold_, 2);
  EXPECT_EQ(backedUp_, 41u);
  // The fixture holds two sessions of the node besides the backup's.
  const int peak = sessionPeak() - 2;
  EXPECT_GE(peak, 1);
  EXPECT_LE(peak, threshold_) << server_.log();
}


// Deferred votes: each transaction's vote waits for the next one (or the
// group's close); every file is committed in the end.
TEST_F(BackupE2E, DeferredVotesCommitEveryTransaction) {
  if (!gotTransactionUnit(main_)) GTEST_SKIP() << "the transaction unit is not in this tree";
  baInstallScanBinding();
  ASSERT_EQ(incremental(), 0) << server_.log();
  const TestFlag saved = testFlags[TF_DEFERTXN];
  testFlags[TF_DEFERTXN] = {1, 1};
  ob_->maxTxnByteLimit = 300;
  for (const char* n : {"A", "B", "C"}) file(n, std::string(200, n[0]));
  const size_t before = clientVerbs().size();
  const int rc = incremental();
  testFlags[TF_DEFERTXN] = saved;
  const std::vector<std::string> verbs = clientVerbs();
  const std::vector<std::string> second(verbs.begin() + (long)before, verbs.end());
  ASSERT_EQ(rc, 0) << server_.log() << testing::PrintToString(std::vector<std::string>(second.end() - std::min<long>(20, (long)second.size()), second.end()));
  EXPECT_GE(count(second, "EndTxnEnhanced"), 4u) << testing::PrintToString(second);
  EXPECT_EQ(backedUp_, 3u);
  EXPECT_EQ(failed_, 0u);
  const std::set<std::string> objects = stored();
  for (const char* n : {"A", "B", "C"}) EXPECT_TRUE(objects.count(std::string("1 active \\W\\") + n)) << n;
}

// The platform reports a file gone between the listing and its reading:
// it is not stored and the backup goes on.  It is the only file of the
// run, so every later open may fail.
std::string* gVanish = nullptr;
int vanishOnAdd(txnProducer* p, uint32_t kind, fileSpec* f, const dirAttrRecord* a) {
  int rc = txnAddBackupObject(p, kind, f, a);
  if (gVanish && std::string(f->ll) == *gVanish) {
    // Set before the flush: the consumer may open it at once.
    hostFaultSet("CreateFile", ERROR_FILE_NOT_FOUND, -1);
    txnFlush(p);
  }
  return rc;
}
TEST_F(BackupE2E, FileVanishedBeforeItIsReadIsNotStored) {
  if (!gotTransactionUnit(main_)) GTEST_SKIP() << "the transaction unit is not in this tree";
  baInstallScanBinding();
  ASSERT_EQ(incremental(), 0) << server_.log();
  file("V", "gone soon");
  std::string name = "\\V";
  gVanish = &name;
  baProducerOps ops{};
  ops.addBackup = vanishOnAdd;
  baInstallProducerOps(&ops);
  const int rc = incremental();
  baInstallProducerOps(nullptr);
  hostFaultClear("CreateFile");
  gVanish = nullptr;
  ASSERT_EQ(rc, 0) << server_.log();
  EXPECT_FALSE(stored().count("1 active \\W\\V")) << server_.log();
  EXPECT_EQ(backedUp_, 0u);
  file("W2", "stays");
  ASSERT_EQ(incremental(), 0) << server_.log();
  EXPECT_TRUE(stored().count("1 active \\W\\V"));
  EXPECT_TRUE(stored().count("1 active \\W\\W2"));
}

// ---- what the server keeps of an object, and how it got there ----

std::string fromHex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += (char)std::stoi(h.substr(i, 2), nullptr, 16);
  return out;
}

// One row of the server's object table.
struct StoredRow {
  long long id = 0, baseId = 0, estimate = 0;
  unsigned type = 0;
  int active = 0;
  std::string attrs, data;
};

class StoredE2E : public BackupE2E {
 protected:
  void SetUp() override {
    BackupE2E::SetUp();
    savedFlags_.assign(testFlags, testFlags + TF_FLAG_COUNT);
    keyInitKeyRing();
  }
  void TearDown() override {
    hostSetTimeScale(1);
    std::copy(savedFlags_.begin(), savedFlags_.end(), testFlags);
    keyTermKeyRing();
    BackupE2E::TearDown();
  }
  // Every version the server holds of \W<ll> (names as stored: upper case).
  std::vector<StoredRow> rows(std::string ll) {
    for (char& c : ll) c = (char)toupper((unsigned char)c);
    std::string hex;
    for (unsigned char c : "\\" + ll) {
      char two[3];
      std::snprintf(two, sizeof two, "%02X", c);
      hex += two;
    }
    const std::string cmd = "sqlite3 -readonly -cmd '.timeout 5000' -separator ' ' '" + server_.store() +
                            "/bxmserv.db' \"SELECT objid, objtype, active, base_id, size_estimate, hex(attrs), "
                            "ifnull(lower(hex(data_digest)), '-') FROM objects WHERE hex(ll) = '" + hex + "' ORDER BY objid\"";
    std::vector<StoredRow> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[8192];
    while (fgets(line, sizeof line, p)) {
      StoredRow r;
      char attrs[4096] = "", hash[128] = "";
      if (sscanf(line, "%lld %u %d %lld %lld %4095s %127s", &r.id, &r.type, &r.active, &r.baseId, &r.estimate, attrs,
                 hash) != 7)
        continue;
      r.attrs = fromHex(attrs);
      if (std::string(hash) != "-")
        r.data = server_.storedData(hash);
      out.push_back(r);
    }
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
  }
  // The file's attribute record as the file layer reads it now.
  fioAttrib attribOf(const std::string& name) {
    fileSpec* f = fmNewFileSpec("\\\\host\\c$", "\\W", ("\\" + name).c_str());
    fmSetDriveLetter(f, 'C');
    fmSetIsLocal(f, 1);
    fioAttrib a{};
    EXPECT_EQ(fioGetAttrib(f, &a, 0), 0);
    fmDeleteFileSpec(f);
    return a;
  }
  static std::string caseMask(const std::string& name) {
    std::string copy = name;
    uint8_t mask[FM_CASEMASK_MAX + 8] = {};
    size_t n = 0;
    EXPECT_EQ(fmGetCaseMask(&copy[0], mask, sizeof mask, &n), 0);
    return std::string((const char*)mask, std::min<size_t>(n, FM_CASEMASK_MAX));
  }
  void encryptNames(const char* pattern) {
    ASSERT_EQ(optAddInclExcl(obj_, 1, pattern, 1, INCLEXCL_FUNC_ENCRYPT, 1), 0);
  }
  std::vector<TestFlag> savedFlags_;
};

std::string be(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += (char)(uint8_t)(v >> (8 * i));
  return out;
}

// The attribute block the server keeps for a file, byte for byte: the
// fixed part, the server attribute record and both case masks; the
// announced size; and the data stream header in front of the data, plain
// and compressed.
TEST_F(StoredE2E, TheServerKeepsTheAttributeBlockAndTheDataHeaderByteForByte) {
  if (!gotTransactionUnit(main_)) GTEST_SKIP() << "the transaction unit is not in this tree";
  baInstallScanBinding();
  ASSERT_EQ(incremental(), 0) << server_.log();
  std::string text;
  while (text.size() < 5000) text += "Mixed case names keep their masks. ";
  struct Case {
    const char* name;
    int compression;
    uint8_t fdbCompression;
  } cases[] = {{"MixedName", 0, 0}, {"Packed", 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ob_->compression = c.compression;
    file(c.name, text);
    // Read before the backup reads the file (its access time moves).
    const fioAttrib a = attribOf(c.name);
    ASSERT_EQ(incremental(), 0) << server_.log();
    const std::vector<StoredRow> v = rows(c.name);
    ASSERT_EQ(v.size(), 1u) << server_.log();
    std::string want = {6, 6, 20, 0, (char)195, (char)a.attribType, (char)a.fsType, (char)a.version};
    want += be(a.size, 8) + be(a.objType, 2);
    want += (char)(((a.flags >> 6) & 0x1F) << 1);
    want += '\0';
    uint8_t dep[195];
    ASSERT_EQ(copySrvAttribDep(dep, a.dep), 195);
    want.append((const char*)dep, sizeof dep);
    const std::string hlMask = caseMask("\\W"), llMask = caseMask(std::string("\\") + c.name);
    want += (char)hlMask.size();
    want += hlMask + llMask;
    EXPECT_EQ(v[0].attrs.size(), 216 + hlMask.size() + llMask.size());
    EXPECT_TRUE(v[0].attrs == want) << testing::PrintToString(v[0].attrs) << "\n" << testing::PrintToString(want);
    EXPECT_EQ(v[0].type, 1u);
    const uint64_t size = a.size;
    EXPECT_EQ(size, text.size());
    const uint64_t est = fioEstimateStreamSize(&a);
    EXPECT_EQ((uint64_t)v[0].estimate, (est + 1024) & ~(uint64_t)1023);
    ASSERT_GT(v[0].data.size(), 10u);
    EXPECT_EQ(v[0].data.substr(0, 10), std::string({(char)0x80, 2, (char)c.fdbCompression, 0, 0, 0, 0, 0, 0, 0}));
    if (c.compression) EXPECT_LT(v[0].data.size(), text.size() / 2);
    else EXPECT_NE(v[0].data.find(text), std::string::npos) << "the file's bytes follow as read";
  }
}

// Many files of every size around the verb and transaction boundaries,
// over several sessions: the server holds each once, its bytes whole.
TEST_F(StoredE2E, EveryFileArrivesWholeOverSeveralSessions) {
  if (!gotTransactionUnit(main_)) GTEST_SKIP() << "the transaction unit is not in this tree";
  baInstallScanBinding();
  ru_ = 6;
  ob_->maxTxnByteLimit = 100 * 1024;
  std::mt19937 rng(7);
  std::vector<std::pair<std::string, std::string>> files;
  const size_t sizes[] = {1, 1023, 1024, 1025, 32763, 32764, 32765, 65536, 65537, 102400, 150000};
  for (int i = 0; i < 44; ++i) {
    std::string data(sizes[i % 11] + (size_t)(i / 11), '\0');
    for (char& c : data) c = (char)rng();
    files.push_back({"F" + std::to_string(i), data});
    file(files.back().first, data);
  }
  sessionThreshold.store(SESS_THRESHOLD_DEFAULT);
  ASSERT_EQ(incremental(), 0) << server_.log();
  EXPECT_EQ(failed_, 0u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.first);
    const std::vector<StoredRow> v = rows(f.first);
    ASSERT_EQ(v.size(), 1u) << server_.log();
    EXPECT_EQ(v[0].active, 1);
    ASSERT_GT(v[0].data.size(), 10u);
    EXPECT_EQ(v[0].data.substr(0, 4), std::string({(char)0x80, 2, 0, 0}));
    EXPECT_NE(v[0].data.find(f.second), std::string::npos) << "the file's bytes, whole and in order";
  }
}

// An encrypted backup through the whole path: the server keeps no plain
// text, the header says DES with the check value of the first bytes, and
// the key gives back exactly what the same file sent in clear carries.
TEST_F(StoredE2E, EncryptedDataIsNotPlainTextAndTheKeyGivesTheBytesBack) {
  if (!gotTransactionUnit(main_)) GTEST_SKIP() << "the transaction unit is not in this tree";
  baInstallScanBinding();
  ASSERT_EQ(incremental(), 0) << server_.log();
  {
    keyRing* ring = keyGetKeyRing();
    psMutexLock(&ring->mutex);
    ASSERT_NE(PutKeyOnRing("ring key"), nullptr);
    psMutexUnlock(&ring->mutex);
  }
  encryptNames("*\\SECRET*");
  std::string text;
  while (text.size() < 70000) text += "plain words nobody should read on the server. ";
  // Noise that grows under compression: the first verb falls back to the
  // data as read, with an encryption state of its own.
  std::string noise = "plain words" + std::string(40000, '\0');
  uint32_t x = 99;
  for (size_t i = 11; i < noise.size(); ++i) {
    x = x * 1103515245u + 12345u;
    noise[i] = (char)(x >> 24);
  }
  struct Case {
    int compression;
    const std::string* data;
    uint8_t fdbCompression;
  } cases[] = {{0, &text, 0}, {1, &text, 2}, {1, &noise, 0}};
  ob_->compressal = 0;
  int round = 0;
  for (const Case& c : cases) {
    const int compression = c.compression;
    SCOPED_TRACE(round);
    ob_->compression = compression;
    const std::string secret = "SECRET" + std::to_string(round), open = "OPEN" + std::to_string(round);
    ++round;
    file(secret, *c.data);
    file(open, *c.data);
    ASSERT_EQ(incremental(), 0) << server_.log();
    EXPECT_EQ(failed_, 0u);
    const std::vector<StoredRow> s = rows(secret), o = rows(open);
    ASSERT_EQ(s.size(), 1u) << server_.log();
    ASSERT_EQ(o.size(), 1u);
    const std::string& enc = s[0].data;
    ASSERT_GT(enc.size(), 10u);
    EXPECT_EQ((uint8_t)enc[0], 0x80);
    EXPECT_EQ((uint8_t)enc[1], 2);
    EXPECT_EQ((uint8_t)enc[2], c.fdbCompression);
    EXPECT_EQ((uint8_t)enc[3], 129);
    EXPECT_EQ(enc.find("plain words"), std::string::npos) << "no plain text on the server";
    EXPECT_EQ((uint8_t)o[0].data[3], 0);
    int rc = 0;
    encObject* d = new_EncObj("ring key", 0, &rc);
    ASSERT_NE(d, nullptr) << rc;
    d->begin(d, &rc);
    std::string body = enc.substr(10);
    size_t len = body.size();
    body.resize(len + 16);
    d->process(d, ENC_DECRYPT, (unsigned char*)&body[0], body.size(), 1, &len, &rc);
    ASSERT_EQ(rc, 0);
    body.resize(len);
    std::string ten = body.substr(0, 10);
    ten.resize(10, '\0');
    EXPECT_EQ((uint32_t)(uint8_t)enc[6] | (uint32_t)(uint8_t)enc[7] << 8 | (uint32_t)(uint8_t)enc[8] << 16 |
                  (uint32_t)(uint8_t)enc[9] << 24,
              d->checkValue(d, (const unsigned char*)ten.data(), 10));
    delete_EncObj(d);
    EXPECT_TRUE(body == o[0].data.substr(10)) << body.size() << " " << o[0].data.size();
  }
}

// No key and the prompt cancelled: the object fails and nothing of it
// reaches the server, in clear or otherwise; the others are stored.
TEST_F(StoredE2E, ACancelledKeyPromptFailsTheObjectAndSendsNothing) {
  if (!gotTransactionUnit(main_)) GTEST_SKIP() << "the transaction unit is not in this tree";
  baInstallScanBinding();
  ASSERT_EQ(incremental(), 0) << server_.log();
  encryptNames("*\\SECRET*");
  file("SECRET", "nobody may read this");
  file("OTHER", "anybody may read this");
  ASSERT_EQ(incremental(), 0) << server_.log();
  EXPECT_EQ(failed_, 1u);
  EXPECT_EQ(backedUp_, 1u);
  EXPECT_TRUE(rows("SECRET").empty()) << "never sent in clear";
  ASSERT_EQ(rows("OTHER").size(), 1u);
  EXPECT_NE(rows("OTHER")[0].data.find("anybody may read this"), std::string::npos);
}

// The subfile second run: the first run stores the large file whole and
// keeps it as the base; after a small change the next run sends a delta
// (object type 9) made against that base, and the delta file is gone.
TEST_F(StoredE2E, AChangedLargeFileGoesAsADeltaOnTheSecondRun) {
  if (!gotTransactionUnit(main_)) GTEST_SKIP() << "the transaction unit is not in this tree";
  ASSERT_EQ(server_.set("deltamode", "2"), 0);
  delete_SessObj(main_);
  openMain();
  ASSERT_EQ(main_->sessGetUChar(main_, SA_DELTAMODE), subfileBackup_CD);
  baInstallScanBinding();
  ob_->subfileBackup = 1;
  std::snprintf(ob_->subfileCachePath, sizeof ob_->subfileCachePath, "C:\\cache");
  ob_->subfileCacheSize = 10485760;
  dc_InitDcGlobal();
  dcSetFsManagedQuery([](sess*, int32_t) { return 1; });
  std::string data(300000, '\0');
  uint32_t x = 7;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = (char)(x >> 24);
  }
  file("BIG", data);
  ASSERT_EQ(incremental(), 0) << server_.log();
  std::vector<StoredRow> v = rows("BIG");
  ASSERT_EQ(v.size(), 1u) << server_.log();
  EXPECT_EQ(v[0].type, 1u);
  EXPECT_GT(v[0].data.size(), data.size());
  // A few bytes changed and a few added (a new size: the change is seen
  // within the same second).
  for (size_t at = 1000; at < data.size(); at += 50000) data[at] ^= 0x55;
  data += "tail";
  file("BIG", data);
  const int rc = incremental();
  dcSetFsManagedQuery(nullptr);
  while (dc_RefCount() > 0) dc_FreeDcObj(nullptr);
  dc_TermDcGlobal();
  ASSERT_EQ(rc, 0) << server_.log();
  EXPECT_EQ(failed_, 0u);
  v = rows("BIG");
  ASSERT_EQ(v.size(), 2u) << server_.log();
  // The server keeps a delta (object type 9 on the wire) as a version of
  // the file that names its base.
  EXPECT_EQ(v[1].type, 1u);
  EXPECT_EQ(v[1].baseId, v[0].id) << "a delta made against the first run's version";
  EXPECT_EQ(v[0].baseId, 0);
  EXPECT_EQ(v[1].active, 1);
  EXPECT_LT(v[1].data.size(), data.size() / 4) << "the delta, not the file";
  // The delta file (".d" and eight hex digits) is gone from the cache.
  std::string leftover;
  for (const auto& e : std::filesystem::directory_iterator(host_ + "/drive_c/cache"))
    if (e.path().filename().string().rfind(".d", 0) == 0) leftover += e.path().filename().string() + " ";
  EXPECT_EQ(leftover, "");
}

// Confirms during a long transaction: with the first confirm after one
// second and one a second afterwards (the host's clocks 200 times faster:
// 32 MB take several host seconds), the data of a large file is interrupted by
// Confirm verbs; with the default ten seconds at the real pace none is
// sent.
TEST_F(StoredE2E, ALongTransactionAsksTheServerForConfirms) {
  if (!gotTransactionUnit(main_)) GTEST_SKIP() << "the transaction unit is not in this tree";
  baInstallScanBinding();
  ASSERT_EQ(incremental(), 0) << server_.log();
  struct Case {
    bool flags;
    size_t megabytes, atLeast, atMost;
  } cases[] = {{false, 8, 0, 0}, {true, 32, 2, 1000000}};  // 8 MB can take under two host seconds
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    testFlags[TF_CONFIRMINIT] = {(unsigned char)(c.flags ? 1 : 0), 1};
    testFlags[TF_CONFIRMTXNTIME] = {(unsigned char)(c.flags ? 1 : 0), 1};
    const std::string data(c.megabytes << 20, 'c');
    file("LONG" + std::to_string(++round), data);
    const size_t before = clientVerbs().size();
    if (c.flags) hostSetTimeScale(200);
    const auto start = std::chrono::steady_clock::now();
    const int rc = incremental();
    const auto took = std::chrono::steady_clock::now() - start;
    hostSetTimeScale(1);
    ASSERT_EQ(rc, 0) << server_.log();
    const std::vector<std::string> verbs = clientVerbs();
    const size_t confirms = count({verbs.begin() + (long)before, verbs.end()}, "Confirm");
    EXPECT_GE(confirms, c.atLeast);
    // A machine loaded far beyond the usual can take the ten seconds itself.
    if (c.flags || took < std::chrono::seconds(9)) {
      EXPECT_LE(confirms, c.atMost);
    }
    const std::vector<StoredRow> v = rows("LONG" + std::to_string(round));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0].data.find(std::string(100000, 'c')), std::string::npos);
  }
}

}  // namespace
