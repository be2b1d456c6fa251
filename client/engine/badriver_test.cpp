// The backup driver's decisions: the name filter, the merge of the local
// listing with the server's inventory (new, changed, attribute-only,
// case-renamed, vanished), expiring a vanished directory's subtree, the
// selection kinds of selective backup, archive and expiration, and the
// keep-alive counter.  The transaction producer is a recorder.
#include "badriver.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <vector>
#include "dirscan.h"
#include "dirtree.h"
#include "enginetest.h"
#include "fioattr.h"
#include "fspec.h"
#include "mempool.h"
#include "psq.h"
#include "srvseam.h"
#include "sess.h"
#include "txnprod.h"

namespace {

// Points at the running fixture's adds_. The producer hooks are plain functions with no fixture
// argument, so they reach the record through this global. It is set in SetUp and null again after
// TearDown, and the recorders dereference it unchecked, so they may run only in between.
std::vector<std::string>* gAdds = nullptr;
// Leaves out the file space, so expected strings start at the directory, as in "\W\b.txt".
std::string pathOf(const fileSpec* f) { return std::string(f->hl) + f->ll; }
// Writes the transaction kind as a decimal number, then the path, which is the form the expected
// lists use. Returning 0 lets the driver carry on as after a successful add.
int addBackup(txnProducer*, uint32_t kind, fileSpec* f, const dirAttrRecord*) {
  gAdds->push_back(std::to_string(kind) + " " + pathOf(f));
  return 0;
}
int addArchive(txnProducer*, uint32_t kind, fileSpec* f, const dirAttrRecord*, const char* description) {
  // A null description is recorded as "[]", because building a std::string from a null pointer is
  // undefined.
  gAdds->push_back(std::to_string(kind) + " " + pathOf(f) + " [" + (description ? description : "") + "]");
  return 0;
}
int addRebind(txnProducer*, fileSpec* f, const dirAttrRecord*, uint32_t classId) {
  gAdds->push_back("rebind " + pathOf(f) + " " + std::to_string(classId));
  return 0;
}
// These three hooks succeed without leaving a trace, so locking, transaction creation and parent
// handling never show up in the expected lists. Flush and abandon do record themselves.
int okLock(FifoQueue*, sess*) { return 0; }
int okNew(txnProducer*) { return 0; }
int okEnsure(txnProducer*, sess*, fileSpec*, int, const char*) { return 0; }
int okFlush(txnProducer*) {
  gAdds->push_back("flush");
  return 0;
}
void recAbandon(txnProducer*) { gAdds->push_back("abandon"); }

int gProcessed = 0;
int gFailedRc = 0;
// Reads data as a status object only for the failed code and keeps just the last failure's rc.
// SetUp zeroes both globals, since they outlive a single test.
int countingCallback(int code, void* data, void*) {
  if (code == ENG_STATUS_PROCESSED) ++gProcessed;
  if (code == ENG_STATUS_FAILED) gFailedRc = static_cast<engStatusObject*>(data)->rc;
  return 140;
}

// Every listed object included with the default class.
int bindAll(void*, fileSpec*, fioDirEntry* e, int) {
  // Replaces the low three bits with 2 and keeps the rest: flags 0x0D become 0x08 after the mask
  // and 0x0A after the or.
  e->attr.flags = (e->attr.flags & ~7u) | 2u;
  return 0;
}
int bindDirs(void*, fioDirEntry* e) {
  e->attr.flags = (e->attr.flags & ~7u) | 2u;
  return 0;
}

// Runs the real driver, directory scan and inventory tree, and replaces only the producer and the
// class binding with hooks. A test fills C:\W and the tree, calls one driver function and compares
// adds_, where order counts as well as content.
class DriverTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    gAdds = &adds_;
    gProcessed = 0;
    gFailedRc = 0;
    baProducerOps ops{};
    ops.lockSession = okLock;
    ops.txnNew = okNew;
    ops.addBackup = addBackup;
    ops.addArchive = addArchive;
    ops.addRebind = addRebind;
    ops.ensureParents = okEnsure;
    ops.flush = okFlush;
    ops.abandon = recAbandon;
    // Lambdas without captures convert to plain function pointers, which is what these hook
    // members need.
    ops.setKind = [](txnProducer*, uint16_t) {};
    ops.setV2Archive = [](txnProducer*, uint8_t) {};
    ops.setEnsureParents = [](txnProducer*, int32_t) {};
    baInstallProducerOps(&ops);
    fioScanSeamOps scan{};
    scan.bindMC = bindAll;
    scan.bindDefaultMCFile = bindDirs;
    fioScanSeamInstall(&scan);
    block()->passwordAccess = 1;
    s_ = new_SessObj(block());
    ASSERT_NE(s_, nullptr);
    d_.session = s_;
    d_.callback = countingCallback;
    d_.tree = dirtreeCreate(1, "C:");
    ASSERT_NE(d_.tree, nullptr);
    dir_ = spec("C:", "\\W", "\\*");
    baInitBackupSpec(&spec_, dir_, BA_INCREMENTAL);
    spec_.wholeFs = 1;
    dirPool_ = mpCreate(16);
  }
  void TearDown() override {
    // Only tests that call baBuildPattern have a pattern, and the driver structure has no
    // destructor here to release it.
    if (d_.pattern) BXM_FREE(d_.pattern);
    dirtreeDestroy(d_.tree);
    fmDeleteFileSpec(dir_);
    mpDestroy(dirPool_);
    delete_SessObj(s_);
    // The hooks are taken out before gAdds is cleared, so no installed recorder is left with a
    // null record.
    baInstallProducerOps(nullptr);
    fioScanSeamInstall(nullptr);
    gAdds = nullptr;
    EngineTest::TearDown();
  }
  // The caller owns the result and releases it with fmDeleteFileSpec. The drive letter is the
  // first character of fs, so fs has to begin with it.
  static fileSpec* spec(const char* fs, const char* hl, const char* ll) {
    fileSpec* s = fmNewFileSpec(fs, hl, ll);
    fmSetDriveLetter(s, fs[0]);
    fmSetIsLocal(s, 1);
    return s;
  }
  void md(const std::string& win) { ASSERT_EQ(mkdir(linuxPath(win).c_str(), 0700), 0) << win; }
  // The files (or directories) of C:\W as the walk lists them.
  fioDirList list(bool dirs) {
    fioDirList l{};
    fileSpec* s = spec("C:", "\\W", "\\*");
    // The kind of listing is chosen by which output pointer is non-null: the first receives
    // directories, the second files. The pool passed in is the fixture's and lives until TearDown,
    // so the returned entries can be used for the whole test.
    EXPECT_EQ(fioGetDirList(nullptr, dirPool_, dirPool_, s, dirs ? &l : nullptr, dirs ? nullptr : &l, 0, 1, 1, 1, 0),
              0);
    fmDeleteFileSpec(s);
    return l;
  }
  // A server record like the local one, or with a change.
  dirAttrRecord serverCopy(const fioDirList& l, const char* name, int change = 0) {
    // The comparison is exact in case, so a test must ask for "b.txt" as it was written to disk,
    // not "B.TXT".
    for (const fioDirEntry* e = l.head; e; e = e->next)
      if (std::string(e->name) == name) {
        dirAttrRecord r{};
        r.attrib = e->attr;
        if (change == 1) r.attrib.size += 1;              // data changed
        if (change == -1) r.attrib.flags |= FIO_FLAG_OLD_FORMAT;  // attributes only
        return r;
      }
    // ADD_FAILURE marks the test as failed but does not leave it, so a zeroed record follows to
    // keep the caller running.
    ADD_FAILURE() << "no local " << name;
    return {};
  }
  std::vector<std::string> adds_;
  sess* s_ = nullptr;
  incrDriver d_{};
  fileSpec* dir_ = nullptr;
  baSpec spec_{};
  int dirPool_ = MEMPOOL_INVALID;
};

TEST_F(DriverTest, NameFilterWithWireWildcards) {
  ASSERT_EQ(baBuildPattern(&d_, "\\r*rt.d?c"), 0);
  // The pattern is stored in upper case, with * as 0x18 and ? as 0x19. The literal is split before
  // C because C is a hex digit and would otherwise be read as part of the \x19 escape.
  EXPECT_EQ(d_.pattern, std::string("\\R\x18RT.D\x19" "C"));
  struct Row {
    const char* name;
    int match;
  };
  // In \Report.doc the star takes "epo". \RT.DOC fails because after the R only "T.DOC" is left
  // for "RT.D?C". In \rrt.dxc the star takes nothing and ? takes the x. \Report.docx has one
  // character too many, and \xReport.doc shows that the match is anchored at the start.
  for (const Row& r : {Row{"\\Report.doc", 1}, Row{"\\RT.DOC", 0}, Row{"\\rrt.dxc", 1}, Row{"\\Report.docx", 0},
                       Row{"\\xReport.doc", 0}, Row{"\\R.RT.DOC", 1}})
    EXPECT_EQ(baMatchPattern(d_.pattern, r.name), r.match) << r.name;
  // Without a pattern every name passes, which is how the tests that build none see all entries.
  EXPECT_EQ(baMatchPattern(nullptr, "\\anything"), 1);
}

// The merge walks both sorted lists once, in the name order without case.
TEST_F(DriverTest, FileMergeSendsNewChangedAndRenamedAndExpiresVanished) {
  md("C:\\W");
  for (const char* n : {"A.TXT", "b.txt", "C.TXT", "E.TXT", "F.TXT"}) writeFile(std::string("C:\\W\\") + n, {1, 2});
  fioDirList files = list(false);
  ASSERT_EQ(files.count, 5u);
  dirAttrRecord a = serverCopy(files, "A.TXT");
  dirAttrRecord b = serverCopy(files, "b.txt");
  // The local file has 2 bytes and this server record says 3, so E.TXT counts as changed data.
  dirAttrRecord e = serverCopy(files, "E.TXT", 1);
  dirAttrRecord f = serverCopy(files, "F.TXT", -1);
  ASSERT_EQ(dirtreeAddFile(d_.tree, "\\W", "\\A.TXT", &a), 0);
  ASSERT_EQ(dirtreeAddFile(d_.tree, "\\W", "\\B.TXT", &b), 0);  // stored under another case
  ASSERT_EQ(dirtreeAddFile(d_.tree, "\\W", "\\D.TXT", &a), 0);  // gone from the disk
  ASSERT_EQ(dirtreeAddFile(d_.tree, "\\W", "\\E.TXT", &e), 0);
  ASSERT_EQ(dirtreeAddFile(d_.tree, "\\W", "\\F.TXT", &f), 0);
  ASSERT_EQ(dirtreeSetCurrent(d_.tree, "\\W"), 1);
  // This merge is about files only, so the inventory's directory side is emptied. The directory
  // tests leave the cursor as dirtreeSetCurrent set it.
  d_.tree->dirCursor = nullptr;
  EXPECT_EQ(baProcessEntries(&d_, &spec_, dir_, 2, &files, nullptr, 0), 0);
  // A.TXT is equal on both sides and produces nothing. b.txt is sent under its local spelling,
  // C.TXT is missing from the inventory, D.TXT is expired with kind 5, E.TXT differs in size, and
  // F.TXT differs only in attributes and gets the update kind 9.
  EXPECT_EQ(adds_, std::vector<std::string>({"1 \\W\\b.txt", "1 \\W\\C.TXT", "5 \\W\\D.TXT", "1 \\W\\E.TXT",
                                             "9 \\W\\F.TXT"}));
  // The union of both lists is A to F. The unchanged A.TXT is counted although nothing is sent for
  // it, and b.txt with B.TXT counts as one name.
  EXPECT_EQ(gProcessed, 6);  // every name of either side once
}

TEST_F(DriverTest, FilterKeepsTheMergeToTheOperandsNames) {
  md("C:\\W");
  for (const char* n : {"A.DOC", "B.TXT"}) writeFile(std::string("C:\\W\\") + n, {1});
  fioDirList files = list(false);
  // The attributes do not matter here: both GONE names have no local partner, so they are never
  // compared.
  dirAttrRecord any = serverCopy(files, "A.DOC");
  ASSERT_EQ(dirtreeAddFile(d_.tree, "\\W", "\\GONE.DOC", &any), 0);
  ASSERT_EQ(dirtreeAddFile(d_.tree, "\\W", "\\GONE.TXT", &any), 0);
  dirtreeSetCurrent(d_.tree, "\\W");
  d_.tree->dirCursor = nullptr;
  spec_.wholeFs = 0;
  ASSERT_EQ(baBuildPattern(&d_, "\\*.doc"), 0);
  EXPECT_EQ(baProcessEntries(&d_, &spec_, dir_, 2, &files, nullptr, 0), 0);
  // The filter has to hold on both sides. B.TXT is not sent although it is new, and GONE.TXT is
  // not expired although it is gone from the disk, because neither belongs to the operand.
  EXPECT_EQ(adds_, std::vector<std::string>({"1 \\W\\A.DOC", "5 \\W\\GONE.DOC"}));
}

// A directory the disk no longer has goes with everything the inventory
// holds below it, the directory itself last.
TEST_F(DriverTest, VanishedDirectoryIsExpiredWithItsSubtree) {
  md("C:\\W");
  md("C:\\W\\KEEP");
  fioDirList dirs = list(true);
  ASSERT_EQ(dirs.count, 1u);
  dirAttrRecord r = serverCopy(dirs, "KEEP");
  ASSERT_EQ(dirtreeAddDir(d_.tree, "\\W\\KEEP", &r), 0);
  ASSERT_EQ(dirtreeAddDir(d_.tree, "\\W\\OLD", &r), 0);
  ASSERT_EQ(dirtreeAddDir(d_.tree, "\\W\\OLD\\SUB", &r), 0);
  ASSERT_EQ(dirtreeAddFile(d_.tree, "\\W\\OLD", "\\X", &r), 0);
  ASSERT_EQ(dirtreeAddFile(d_.tree, "\\W\\OLD\\SUB", "\\Y", &r), 0);
  spec_.treeMode = 1;
  ASSERT_EQ(dirtreeSetCurrent(d_.tree, "\\W"), 1);
  EXPECT_EQ(baProcessEntries(&d_, &spec_, dir_, 1, &dirs, nullptr, 0), 0);
  // Within a directory its files go first, then each subdirectory with its contents, then the
  // directory itself. Files and directories share kind 5. KEEP exists on both sides with equal
  // attributes and adds nothing.
  EXPECT_EQ(adds_, std::vector<std::string>({"5 \\W\\OLD\\X", "5 \\W\\OLD\\SUB\\Y", "5 \\W\\OLD\\SUB", "5 \\W\\OLD"}));
}

// A directory the listing could not read (held open elsewhere, refused)
// keeps its server copy and everything below it.
TEST_F(DriverTest, AnUnreadableDirectoryIsNotExpired) {
  md("C:\\W");
  md("C:\\W\\BUSY");
  // The fault must be set before the listing, which opens the directory to measure it, and cleared
  // afterwards so that later opens are not affected.
  hostFaultSet("CreateFile", ERROR_SHARING_VIOLATION, 1);  // its measurement
  fioDirList dirs = list(true);
  hostFaultClear("CreateFile");
  ASSERT_EQ(dirs.count, 1u);
  // The unary plus passes a copied value. ASSERT_EQ takes its arguments by reference, and a
  // bit-field or packed member cannot be bound that way.
  ASSERT_EQ(+dirs.head->flags, (uint32_t)FIO_ENTRY_UNREADABLE);
  dirAttrRecord r{};
  // 0x024A is 586, the directory type in the selection rows further down. The record is built by
  // hand because the local entry was not measured and has no attributes worth copying.
  r.attrib.objType = 0x024A;
  ASSERT_EQ(dirtreeAddDir(d_.tree, "\\W\\BUSY", &r), 0);
  ASSERT_EQ(dirtreeAddFile(d_.tree, "\\W\\BUSY", "\\X", &r), 0);
  // OLD is the counter-check: it is really gone, so its expiration proves that the merge does
  // expire in this run and spares BUSY for its flag.
  ASSERT_EQ(dirtreeAddDir(d_.tree, "\\W\\OLD", &r), 0);
  spec_.treeMode = 1;
  ASSERT_EQ(dirtreeSetCurrent(d_.tree, "\\W"), 1);
  EXPECT_EQ(baProcessEntries(&d_, &spec_, dir_, 1, &dirs, nullptr, 0), 0);
  EXPECT_EQ(adds_, std::vector<std::string>({"5 \\W\\OLD"}));
  // BUSY and OLD are counted. X below BUSY is not, since the merge does not go into the kept
  // subtree.
  EXPECT_EQ(gProcessed, 2);
}

TEST_F(DriverTest, SelectionKindsByBackupType) {
  struct Row {
    uint32_t type;
    uint32_t deleteFiles;
    uint16_t objType;
    std::string expect;
  };
  // For an archive, deleteFiles selects a different kind: 585 goes from 6 to 25 and 0x10|1 from 31
  // to 32. Backup and expire rows expect no description although one is set, because only the
  // archive hook receives it.
  const Row rows[] = {
      {BA_SELECTIVE, 0, 585, "1 \\W\\N"},
      {BA_SELECTIVE, 0, 586, "2 \\W\\N"},
      {BA_SELECTIVE, 0, 0x10 | 1, "4 \\W\\N"},
      {BA_SELECTIVE, 0, 0x28 | 1, "30 \\W\\N"},
      {BA_ARCHIVE, 0, 585, "6 \\W\\N [desc]"},
      {BA_ARCHIVE, 1, 585, "25 \\W\\N [desc]"},
      {BA_ARCHIVE, 0, 0x10 | 1, "31 \\W\\N [desc]"},
      {BA_ARCHIVE, 1, 0x10 | 1, "32 \\W\\N [desc]"},
      {BA_ARCHIVE, 1, 586, "29 \\W\\N [desc]"},
      {BA_EXPIRE, 0, 585, "5 \\W\\N"},
      {BA_SELECTIVE, 0, 0x86, ""},  // missing object: skipped
  };
  char desc[] = "desc";
  for (const Row& r : rows) {
    // Only the first record is compared, so leftovers from the previous row would hide this row's
    // result.
    adds_.clear();
    spec_.backupType = r.type;
    spec_.deleteFiles = r.deleteFiles;
    spec_.description = desc;
    fioAttrib a{};
    a.objType = r.objType;
    EXPECT_EQ(baSelectObject(&d_, &spec_, dir_, "N", &a), 0);
    EXPECT_EQ(adds_.empty() ? "" : adds_[0], r.expect) << r.type << " " << r.objType;
  }
  // Class 0x30 is reported as failed.
  fioAttrib a{};
  a.objType = 0x30 | 1;
  adds_.clear();
  // The call still returns 0. The failure reaches the caller through the status callback alone, so
  // one such object does not end a walk. The backup type is still selective, left by the last row.
  EXPECT_EQ(baSelectObject(&d_, &spec_, dir_, "N", &a), 0);
  EXPECT_TRUE(adds_.empty());
  EXPECT_EQ(gFailedRc, 118);
}

TEST_F(DriverTest, SelectiveWalkSelectsFilesAndDescends) {
  md("C:\\W");
  md("C:\\W\\S");
  writeFile("C:\\W\\ONE", {1});
  writeFile("C:\\W\\S\\TWO", {2});
  spec_.backupType = BA_SELECTIVE;
  spec_.wholeFs = 0;
  spec_.subdir = 1;
  EXPECT_EQ(baSelective(&d_, &spec_), 0);
  // All entries of \W are selected before the walk descends: the subdirectory S, the file ONE,
  // then TWO inside S. The starting directory \W is not sent itself, and a single flush closes the
  // run.
  EXPECT_EQ(adds_, std::vector<std::string>({"2 \\W\\S", "1 \\W\\ONE", "1 \\W\\S\\TWO", "flush"}));
  EXPECT_EQ(spec_.touched, 1u);
}

TEST_F(DriverTest, ArchiveDescriptionWithWildcardsIsRefused) {
  char desc[] = "monthly*";
  spec_.backupType = BA_ARCHIVE;
  spec_.description = desc;
  // The refusal comes before any work: the empty record shows that not even a flush or an abandon
  // was issued.
  EXPECT_EQ(baSelective(&d_, &spec_), 924);
  EXPECT_TRUE(adds_.empty());
}

// Incremental by date: what changed after the last incremental is sent.
TEST_F(DriverTest, ByDateSendsWhatChangedSinceTheDate) {
  md("C:\\W");
  writeFile("C:\\W\\NEW", {1});
  fioDirList files = list(false);
  ASSERT_EQ(files.count, 1u);
  DateTime modified{};
  ASSERT_EQ(fioGetAttribDate(&files.head->attr, &modified, FIO_DATE_WRITE), 0);
  DateTime before{}, after{};
  // A full day either side keeps the result independent of the time of day and of how equal dates
  // are treated.
  dateAddDays(&modified, -1, &before);
  dateAddDays(&modified, 1, &after);
  EXPECT_EQ(baProcessEntries(&d_, &spec_, dir_, 2, &files, &before, 1), 0);
  EXPECT_EQ(adds_, std::vector<std::string>({"1 \\W\\NEW"}));
  adds_.clear();
  // The inventory is empty, so an ordinary merge would send NEW as a new file. With the by-date
  // argument set, the write date alone decides.
  EXPECT_EQ(baProcessEntries(&d_, &spec_, dir_, 2, &files, &after, 1), 0);
  EXPECT_TRUE(adds_.empty());
}

// The 501st object would ping; a session another thread holds is left alone.
TEST_F(DriverTest, KeepAliveCountsFiveHundredObjects) {
  // Exactly the limit is still only counted. The reset needs one call more.
  for (int i = 0; i < BA_KEEPALIVE_OBJECTS; ++i) baKeepAlive(&d_);
  EXPECT_EQ(d_.objectCounter, BA_KEEPALIVE_OBJECTS);
  std::atomic<int> held{0}, done{0};
  std::thread other([&] {
    // The lock is taken on a second thread so that the main thread finds the session busy. Both
    // waits are limited to 5000 sleeps of 1 ms, so a failure cannot hang the test for good.
    s_->sessLock(s_, SESS_GETLOCK);
    held = 1;
    for (int i = 0; i < 5000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s_->sessLock(s_, SESS_FREELOCK);
  });
  for (int i = 0; i < 5000 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(held.load(), 1);
  baKeepAlive(&d_);
  // Released only after baKeepAlive has returned, so the lock is held during the whole call. The
  // join must come before the end of the scope, because the thread uses held and done by
  // reference.
  done = 1;
  other.join();
  // The counter starts again even though no ping could be sent, so the next attempt comes after
  // another full round and not with the next object.
  EXPECT_EQ(d_.objectCounter, 0);
  EXPECT_TRUE(s_->sessIsUninit(s_));  // nothing was sent
}

// ---- the copy group's frequency and mode, and the rebinds ----

using PsBytes = std::vector<uint8_t>;
// Builds one policy item: a 2-byte length, a 2-byte code, then the data, with the high byte first.
// The length includes the 4 header bytes, so a one-byte value gives length 5. Data may be at most
// 65531 bytes, or the length no longer fits.
PsBytes item(uint16_t code, const PsBytes& data) {
  PsBytes b{(uint8_t)((data.size() + 4) >> 8), (uint8_t)(data.size() + 4), (uint8_t)(code >> 8), (uint8_t)code};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
PsBytes cat(std::initializer_list<PsBytes> parts) {
  PsBytes b;
  for (const PsBytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
// The text goes in without a terminating zero, as the item's length already marks its end.
PsBytes txt(uint16_t code, const std::string& s) { return item(code, PsBytes(s.begin(), s.end())); }
PsBytes u8(uint16_t code, uint8_t v) { return item(code, {v}); }
PsBytes u16(uint16_t code, uint16_t v) { return item(code, {(uint8_t)(v >> 8), (uint8_t)v}); }
PsBytes u32(uint16_t code, uint32_t v) {
  return item(code, {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v});
}
// The fields are joined first and then wrapped, so the outer length covers all nested items with
// their headers.
PsBytes backupGroup(uint32_t id, uint16_t frequency, uint8_t mode) {
  return item(PSI_BACKUP_GROUP, cat({txt(PSI_CG_NAME, "STANDARD"), u32(PSI_CG_ID, id), u16(PSI_CG_FREQUENCY, frequency),
                                     u8(PSI_CG_MODE, mode), txt(PSI_CG_DESTINATION, "BACKUPPOOL")}));
}
// With groups left out the class has no copy group at all, which is the NOCOPY case.
PsBytes mclass(const std::string& name, uint32_t id, const PsBytes& groups = {}) {
  return item(PSI_CLASS, cat({txt(PSI_CLASS_NAME, name), u32(PSI_CLASS_ID, id), groups}));
}

class PolicyDriverTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    psq_ = new_PsqObj(block());
    ASSERT_NE(psq_, nullptr);
    // Three classes cover the cases: WEEKLY (10) is the default, with a frequency of 7 days and
    // modified mode, ALWAYS (20) has frequency 0 and absolute mode, and NOCOPY (30) has no backup
    // copy group.
    const PsBytes set = cat({txt(PSI_DOMAIN_NAME, "STANDARD"), txt(PSI_SET_NAME, "ACTIVE"),
                             item(PSI_ACTIVATION, {0x07, 0xD1, 3, 4, 10, 20, 30}), txt(PSI_DEFAULT_NAME, "WEEKLY"),
                             u32(PSI_DEFAULT_ID, 10), u32(PSI_GRACE_ID, 99),
                             mclass("WEEKLY", 10, backupGroup(11, 7, PSQ_MODE_MODIFIED)),
                             mclass("ALWAYS", 20, backupGroup(21, 0, PSQ_MODE_ABSOLUTE)), mclass("NOCOPY", 30)});
    ASSERT_EQ(psqSetObjectFromVerbPsDataBuf(psq_, SRV_CP_ASCII, set.data(), (uint32_t)set.size()), 0);
    s_->sessSetPolicySet(s_, psq_);
    // A fixed server date makes the age of a copy independent of the clock of the machine running
    // the test.
    DateTime today{};
    dateSetYear(&today, 2026);
    today.mon = 6;
    today.day = 20;
    s_->sessSetDate(s_, SA_SERVERDATE, &today);
    today_ = today;
  }
  void TearDown() override {
    // The session must let go of the policy set before it is deleted, and this must happen before
    // the base TearDown deletes the session.
    s_->sessSetPolicySet(s_, nullptr);
    delete_PsqObj(psq_);
    DriverTest::TearDown();
  }
  // One comparison of local file N (bound to cls) with its server copy
  // (class id serverClass, stored `age` days ago, change as serverCopy).
  std::vector<std::string> compare(const char* cls, uint32_t serverClass, int age, int change) {
    adds_.clear();
    mgmtClass* mc = psqFindMC(psq_, cls, 0);
    EXPECT_NE(mc, nullptr) << cls;
    fioAttrib local{};
    local.objType = 585;
    local.size = 10;
    local.mgmtClass = psqClassHandle(mc);
    local.mgmtClassId = mc ? mc->id : 0;
    dirAttrRecord server{};
    // Starting from the local attributes means the two sides differ only in class id, store date
    // and the requested change.
    server.attrib = local;
    server.attrib.mgmtClassId = serverClass;
    if (change == 1) server.attrib.size = 11;
    if (change == -1) server.attrib.flags |= FIO_FLAG_OLD_FORMAT;
    // An age of 7 puts the store date at 13 June 2026, seven days before the fixed server date.
    dateAddDays(&today_, -age, &server.attrib.insDate);
    // Starts at a value the call must overwrite. The result 1 is expected in every case, since
    // both sides carry the same name whatever is sent.
    int advance = -1;
    EXPECT_EQ(baCompareIncremental(&d_, &spec_, dir_, 2, "N", &local, "\\N", &server, &advance), 0);
    EXPECT_EQ(advance, 1);
    return adds_;
  }
  psqObj* psq_ = nullptr;
  DateTime today_{};
};

TEST_F(PolicyDriverTest, FrequencyAndAbsoluteModeDecideTheSend) {
  using V = std::vector<std::string>;
  // Changed, but the copy group's 7 days have not passed; then they have.
  EXPECT_EQ(compare("WEEKLY", 10, 3, 1), V{});
  // Exactly 7 days is enough: the frequency is a lower bound that includes its own value.
  EXPECT_EQ(compare("WEEKLY", 10, 7, 1), V{"1 \\W\\N"});
  // Absolute mode sends an unchanged file.
  EXPECT_EQ(compare("ALWAYS", 20, 0, 0), V{"1 \\W\\N"});
  // In modified mode age alone is no reason to send: 9 days exceed the frequency, but nothing has
  // changed.
  EXPECT_EQ(compare("WEEKLY", 10, 9, 0), V{});
  // Attributes only: an update once the frequency has passed.
  EXPECT_EQ(compare("WEEKLY", 10, 2, -1), V{});
  EXPECT_EQ(compare("WEEKLY", 10, 8, -1), V{"9 \\W\\N"});
}

// In the first case the absolute mode sends the file, and the rebind to 20 is recorded after it.
// In the second both sides already carry class 30, so the rebind comes from the missing copy group
// and not from differing ids. The target 10 is the set's default class WEEKLY, and the unchanged
// file is not sent.
TEST_F(PolicyDriverTest, ServerCopyIsRebound) {
  using V = std::vector<std::string>;
  // Bound now to another class: the server copy follows it.
  EXPECT_EQ(compare("ALWAYS", 10, 0, 0), V({"1 \\W\\N", "rebind \\W\\N 20"}));
  // A class without a backup copy group: back to the default class.
  EXPECT_EQ(compare("NOCOPY", 30, 0, 0), V({"rebind \\W\\N 10"}));
}

}  // namespace
