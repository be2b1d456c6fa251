/*
 * Checks the delta decoder on hand-made byte strings and the restore list on a simulated C: drive.
 * The fixture builds a fresh list for each test, and its arrive helper plays the part of the
 * restore stream: it asks setPaths where a component belongs, writes the bytes there and marks it
 * received. The tests then call the rebuild, the rename and cleanUp in that order and look at the
 * files, log lines and missing-component reports left behind. Reports reach the tests through
 * file-level vectors that SetUp empties.
 */
#include "rsubfile.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>
#include <string>
#include <vector>
#include "dcobj.h"
#include "enginetest.h"
#include "errlog.h"
#include "fileprim.h"
#include "fioattr.h"
#include "fiosubsys.h"
#include "fspec.h"
#include "linklist.h"
#include "nlsstr.h"
#include "orva/host.h"
#include "osinfo.h"
#include "rcdata.h"
#include "rcontext.h"
#include "verbs_query.h"

using enginetest::Bytes;

namespace {

// A writer that appends to a byte vector and always succeeds, so error codes seen through decode
// come from the decoder's checks of its input.
int collect(void* user, const unsigned char* data, uint32_t length) {
  auto* out = static_cast<Bytes*>(user);
  out->insert(out->end(), data, data + length);
  return 0;
}

struct Decoded {
  int rc;
  Bytes out;
};
Decoded decode(const Bytes& delta, const Bytes& base) {
  Decoded d;
  uint64_t n = 0;
  d.rc = dcReconDecode(delta.data(), delta.size(), base.data(), base.size(), collect, &d.out, &n);
  // The reported byte count is compared on success only; after an error the output is partial and
  // the cases look at the code alone.
  if (d.rc == 0) {
    EXPECT_EQ(n, d.out.size());
  }
  return d;
}

// Values repeat after 256 bytes: position 256 holds 0 and position 299 holds 43. The expected
// outputs in the copy cases follow from this.
Bytes iota(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = (unsigned char)i;
  return b;
}

}  // namespace

// Each case is a complete instruction string with its expected code. The copy forms are chosen so
// that misreading an operand yields other bytes, and the boundary cases sit on both sides of the
// base's 300-byte end.
TEST(DcReconDecode, CopyFormsLiteralsAndTheEnd) {
  const Bytes base = iota(300);
  struct Case {
    const char* what;
    Bytes delta;
    int rc;
    Bytes out;
  };
  // Expected result of the 0xA3 case: the length is 3 + 2 * 32 = 67 bytes, starting at offset
  // 0x0010 = 16.
  Bytes from16(base.begin() + 16, base.begin() + 16 + 67);
  const std::vector<Case> cases = {
      {"0x80 form: 3 bytes from 16", {0xC5, 0x01, 0x83, 0x00, 0x10, 0x00}, 0, {16, 17, 18}},
      {"0xA0 form: 2 x 32 + 3 from 16", {0xC5, 0x01, 0xA3, 0x00, 0x10, 0x02, 0x00}, 0, from16},
      {"0xC0 form: 24-bit offset", {0xC5, 0x01, 0xC2, 0x00, 0x01, 0x00, 0x00, 0x00}, 0, {0, 1}},
      {"0xE0 form: 32-bit offset, 24-bit high length",
       {0xC5, 0x01, 0xE1, 0x00, 0x00, 0x01, 0x2B, 0x00, 0x00, 0x00, 0x00}, 0, {43}},
      {"a literal of 5", {0xC5, 0x01, 0x05, 'a', 'b', 'c', 'd', 'e', 0x00}, 0, {'a', 'b', 'c', 'd', 'e'}},
      // 0x01 behind the mark would be a one-byte literal if it were read.
      {"the byte after the mark is skipped", {0xC5, 0x01, 0x00}, 0, {}},
      {"not a delta file", {0xC4, 0x01, 0x00}, -1045, {}},
      {"empty", {}, -1045, {}},
      {"no first command", {0xC5, 0x01}, -1023, {}},
      {"no end", {0xC5, 0x01, 0x02, 'x', 'y'}, -1023, {}},
      {"a literal cut short", {0xC5, 0x01, 0x05, 'a', 'b'}, -1023, {}},
      {"operands cut short", {0xC5, 0x01, 0xA3, 0x00, 0x10}, -1023, {}},
      {"a copy past the base's end", {0xC5, 0x01, 0x9F, 0x01, 0x20, 0x00}, -1023, {}},
      {"an offset far outside", {0xC5, 0x01, 0xE1, 0xFF, 0xFF, 0xFF, 0xF0, 0x00, 0x00, 0x00, 0x00}, -1023, {}},
      {"a copy ending exactly at the end", {0xC5, 0x01, 0x84, 0x01, 0x28, 0x00}, 0, {40, 41, 42, 43}},
  };
  for (const Case& c : cases) {
    Decoded d = decode(c.delta, base);
    EXPECT_EQ(d.rc, c.rc) << c.what;
    // Output is not compared for failing cases, because the decoder may have produced bytes before
    // it met the error.
    if (c.rc == 0) {
      EXPECT_EQ(d.out, c.out) << c.what;
    }
  }
}

namespace {

// Global because recordStatus is a plain callback that does not use its user arguments; SetUp
// clears both vectors between tests.
Bytes gStatus;  // message types seen
std::vector<std::string> gMissing;

// Stands in for the client's status callback. It keeps the path of each missing component and
// checks that the report carries RC_SUBFILE_MISSING.
int recordStatus(int type, restStatusRecord* r, void*, int rc, void*, void*, uint64_t, int) {
  gStatus.push_back((unsigned char)type);
  if (type == cgMsgMissingComponent) {
    EXPECT_EQ(rc, RC_SUBFILE_MISSING);
    gMissing.push_back(r->missingComponent ? r->missingComponent : "");
  }
  return 140;
}

class Subfile : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    nlStrTableFill();
    fioInstallSeams();
    enablePrivilege("SeSecurityPrivilege");
    enablePrivilege("SeBackupPrivilege");
    enablePrivilege("SeRestorePrivilege");
    // The sink is a plain function pointer, so the lambda captures nothing and reaches the lines
    // through the static log().
    logMsgSetSink(+[](const char* text) {
      log().push_back(text ? text : "");
      return 0;
    });
    mkdir((host_ + "/drive_c/cache").c_str(), 0700);
    // The differencer object is needed only by makeDelta, which uses it to produce genuine deltas.
    dc_ = dcCreateObject("C:\\cache", 10485760, 16, 1048576);
    ASSERT_NE(dc_, nullptr);
    list_ = dcNewSubfileRestoreList();
    ASSERT_NE(list_, nullptr);
    list_->mode = SF_MODE_QUERY;
    // Turns on the trace class the list writes to, so TearDown can print the steps of a failed
    // test.
    traceFlags[TR_DELTASTAT] = 1;
    // cleanUp reports through this context, which leads its messages to recordStatus.
    ctx_.statusRecord = &record_;
    ctx_.statusCallback = recordStatus;
    gStatus.clear();
    gMissing.clear();
  }
  void TearDown() override {
    if (HasFailure()) {
      printf("%s\n", enginetest::traced().c_str());
      for (const auto& l : log()) printf("LOG %s", l.c_str());
    }
    dcFreeSubfileRestoreList(list_);
    dcDestroyObject(dc_);
    logMsgSetSink(nullptr);
    fioSubSysFreeLibs();
    EngineTest::TearDown();
  }
  // A function-local static shared by the sink and logged(), neither of which has a fixture object
  // to work with.
  static std::vector<std::string>& log() {
    static std::vector<std::string> l;
    return l;
  }
  static bool logged(const std::string& piece) {
    for (const auto& l : log())
      if (l.find(piece) != std::string::npos) return true;
    return false;
  }
  // Builds a destination on drive C:. The caller owns it and frees it with fmDeleteFileSpec.
  static fileSpec* spec(const char* hl, const char* ll) {
    fileSpec* s = fmNewFileSpec("C:", hl, ll);
    fmSetDriveLetter(s, 'C');
    fmSetIsLocal(s, 1);
    return s;
  }
  // The delta of version against base made by the backup's differencer.
  Bytes makeDelta(const Bytes& base, const Bytes& version) {
    writeFile("C:\\base.bin", base);
    writeFile("C:\\version.bin", version);
    // Clears the result of an earlier call, so the bytes read back come from this difference.
    psFileRemove("C:\\cache\\.d1", nullptr);
    EXPECT_EQ(dc_->dcHPCPDiff(dc_, "C:\\base.bin", "C:\\version.bin", "C:\\cache\\.d1"), 0);
    return readFile("C:\\cache\\.d1");
  }
  // One component arrives: its destination prepared, its data written
  // where the list sent it, then marked received.
  void arrive(dcSubfilePair* p, int which, const Bytes& data) {
    // A new spec for every arrival, since setPaths rewrites it from the final place to the
    // component file.
    fileSpec* dest = spec("\\dst\\sub", "\\file.dat");
    ASSERT_EQ(list_->setPaths(list_, p, dest, which), 0);
    const char* path = fmGetFullPath(dest);
    // Guards the tests themselves: the data must go to the reconstruction directory and not
    // straight to the final file.
    ASSERT_NE(std::string(path).find("~qvttemp"), std::string::npos) << path;
    DWORD err = 0;
    HANDLE h = psFileOpen(path, GENERIC_WRITE, 0, CREATE_ALWAYS, 0, &err);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    if (!data.empty()) {
      ASSERT_EQ(psFileWrite(h, data.data(), (DWORD)data.size()), data.size());
    }
    if (which == SF_DELTA) {
      // The delta component carries the object's times and attributes.
      FILETIME t{0x12345678u, 0x01C8A000u};
      SetFileTime(h, &t, &t, &t);
    }
    psFileClose(h);
    // Done after the handle is closed and the data written. The read-only flag also makes the
    // rebuild overwrite a read-only delta file, because the output replaces that file in place.
    if (which == SF_DELTA) SetFileAttributesA(path, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
    list_->setReceived(list_, p, which, 1);
    fmDeleteFileSpec(dest);
  }
  // Every entry under C:\~qvttemp (there must be none once cleaned up).
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    std::string root = host_ + "/drive_c/~qvttemp";
    DIR* d = opendir(root.c_str());
    // A missing folder counts as no leftovers, which is the expected state after a full clean-up,
    // as the shared parent goes too once it is empty.
    if (!d) return out;
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    closedir(d);
    return out;
  }
  dcObject* dc_ = nullptr;
  dcSubfileRestoreList* list_ = nullptr;
  rmRestoreCtx ctx_{};
  restStatusRecord record_{};
};

}  // namespace

// Runs the whole path twice, base first and then delta first, and expects the same file, times and
// attributes. The second round also proves that a list works again after releasePool.
TEST_F(Subfile, EitherOrderRebuildsTheFileWithItsTimesAndAttributes) {
  Bytes base = enginetest::randomBytes(200000, 7);
  Bytes version = base;
  // Three kinds of change for the differencer: 300 bytes altered in place, 777 inserted so that
  // everything behind them shifts, and the end cut off at 190000.
  for (size_t i = 1000; i < 1300; ++i) version[i] ^= 0x5A;
  version.insert(version.begin() + 50000, 777, 'q');
  version.resize(190000);
  const Bytes delta = makeDelta(base, version);
  ASSERT_GT(delta.size(), 2u);
  ASSERT_EQ(delta[0], 0xC5);
  for (int deltaFirst = 0; deltaFirst < 2; ++deltaFirst) {
    SCOPED_TRACE(deltaFirst ? "delta first" : "base first");
    rmdir((host_ + "/drive_c/dst/sub").c_str());
    unlink((host_ + "/drive_c/dst/sub/file.dat").c_str());
    // The ids differ per round. The nonzero high half of the base id shows that both halves reach
    // the file name, which begins "1.4000B" or "1.4001B".
    vbObjAnswer a{};
    a.idHigh = 0;
    a.idLow = 900 + deltaFirst;
    a.baseIdHigh = 1;
    a.baseIdLow = 4000 + deltaFirst;
    ASSERT_EQ(list_->addDelta(list_, &a), 0);
    int which = -1;
    const uint64_t baseId = Make64(1, 4000 + deltaFirst), deltaId = 900 + deltaFirst;
    dcSubfilePair* p = list_->findComponent(list_, deltaFirst ? deltaId : baseId, &which);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(which, deltaFirst ? SF_DELTA : SF_BASE);
    if (deltaFirst) {
      arrive(p, SF_DELTA, delta);
      EXPECT_FALSE(p->complete);
      // The same pair must come back for the other id, now reported as the base because the delta
      // is already marked received.
      ASSERT_EQ(list_->findComponent(list_, baseId, &which), p);
      EXPECT_EQ(which, SF_BASE);
      arrive(p, SF_BASE, base);
    } else {
      arrive(p, SF_BASE, base);
      ASSERT_EQ(list_->findComponent(list_, deltaId, &which), p);
      arrive(p, SF_DELTA, delta);
    }
    ASSERT_TRUE(p->complete);
    EXPECT_NE(std::string(p->basePath).find("\\1." + std::to_string(4000 + deltaFirst) + "B"), std::string::npos)
        << p->basePath;
    EXPECT_EQ(std::string(p->finalPath), "C:\\dst\\sub\\file.dat");
    ASSERT_EQ(list_->reconstructDeltaBase(list_, p), 0);
    // Base and rebuild files are gone after the reconstruction, while the delta file remains: it
    // now holds the restored content and is what the rename moves.
    EXPECT_FALSE(psFileExists(p->basePath));
    EXPECT_FALSE(psFileExists(p->rebuildPath));
    ASSERT_EQ(list_->renameToFinalLocation(list_, p), 0);
    EXPECT_TRUE(p->restored);
    EXPECT_EQ(readFile("C:\\dst\\sub\\file.dat"), version);
    DWORD attr = GetFileAttributesA("C:\\dst\\sub\\file.dat");
    EXPECT_EQ(attr & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE),
              (DWORD)(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    DWORD err = 0;
    HANDLE h = psFileOpen("C:\\dst\\sub\\file.dat", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, &err);
    FILETIME w{};
    ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &w));
    psFileClose(h);
    EXPECT_EQ(w.dwHighDateTime, 0x01C8A000u);
    // The low word counts units of 100 nanoseconds, so dividing by 10000000 compares whole seconds
    // and tolerates a host file system with coarser time stamps.
    EXPECT_EQ(w.dwLowDateTime / 10000000u, 0x12345678u / 10000000u);
    // The file was restored read-only; this lifts the flag so that the next round can replace it.
    SetFileAttributesA("C:\\dst\\sub\\file.dat", FILE_ATTRIBUTE_NORMAL);
    list_->cleanUp(&ctx_, list_);
    EXPECT_TRUE(gMissing.empty());
    EXPECT_TRUE(leftovers().empty());
    // Drops the restored pair and the directory name, so the next round starts with an empty list
    // and makes its own directory.
    list_->releasePool(list_);
  }
}

TEST_F(Subfile, ABaseThatNeverCameIsReportedAndLeavesNothing) {
  vbObjAnswer a{};
  a.idLow = 5;
  a.baseIdLow = 6;
  ASSERT_EQ(list_->addDelta(list_, &a), 0);
  int which = -1;
  dcSubfilePair* p = list_->findComponent(list_, 5, &which);
  ASSERT_NE(p, nullptr);
  // Even a delta with no commands will do, since it is never decoded: without its base the pair
  // stays incomplete.
  arrive(p, SF_DELTA, {0xC5, 0x01, 0x00});
  ASSERT_TRUE(psFileExists(p->deltaPath));
  list_->cleanUp(&ctx_, list_);
  // One report, naming the final path the user asked for rather than the temporary component file.
  ASSERT_EQ(gMissing.size(), 1u);
  EXPECT_EQ(gMissing[0], "C:\\dst\\sub\\file.dat");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(exists("C:\\dst\\sub\\file.dat"));
  EXPECT_TRUE(logged("deleteListItem: File 'C:\\dst\\sub\\file.dat' was not restored"));
  EXPECT_TRUE(logged("Delta component was received, but not base file."));
}

// The first byte 0x44 is not the delta mark, so the decoder answers -1045. The caller sees
// RC_SUBFILE_REBUILD, and the detailed code shows up only in the log.
TEST_F(Subfile, ABadMagicGives645AndRemovesEveryComponent) {
  dcSubfilePair* p = list_->addPair(list_, 77);
  ASSERT_NE(p, nullptr);
  p->deltaId = 78;
  arrive(p, SF_BASE, Bytes(100, 'b'));
  arrive(p, SF_DELTA, {0x44, 0x01, 0x00});
  ASSERT_TRUE(p->complete);
  EXPECT_EQ(list_->reconstructDeltaBase(list_, p), RC_SUBFILE_REBUILD);
  EXPECT_TRUE(logged("Failed to reconstruct delta encoded file: rc = -1045"));
  // After a failure the delta file goes as well: it was truncated for the output and holds nothing
  // worth keeping.
  EXPECT_FALSE(psFileExists(p->deltaPath));
  EXPECT_FALSE(psFileExists(p->basePath));
  EXPECT_FALSE(psFileExists(p->rebuildPath));
  EXPECT_FALSE(p->restored);
  list_->cleanUp(&ctx_, list_);
  EXPECT_TRUE(gMissing.empty());  // both came: no missing component
  EXPECT_TRUE(logged("Both base and delta components were received, but were not reconstructed properly."));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(exists("C:\\dst\\sub\\file.dat"));
}

// 0x9F is a copy of form 0 with length 31 at offset 0. The base has 10 bytes, so the decoder
// refuses it with -1023 before writing anything.
TEST_F(Subfile, ADeltaPointingOutsideItsBaseFailsThePair) {
  dcSubfilePair* p = list_->addPair(list_, 9);
  arrive(p, SF_BASE, Bytes(10, 'b'));
  arrive(p, SF_DELTA, {0xC5, 0x01, 0x9F, 0x00, 0x00, 0x00});  // 31 bytes of a 10-byte base
  EXPECT_EQ(list_->reconstructDeltaBase(list_, p), RC_SUBFILE_REBUILD);
  EXPECT_TRUE(logged("rc = -1023"));
  list_->cleanUp(&ctx_, list_);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Subfile, ARestartCountsComponentFilesAlreadyOnDisk) {
  const Bytes base = enginetest::randomBytes(5000, 3);
  Bytes version = base;
  version[100] ^= 1;
  const Bytes delta = makeDelta(base, version);
  dcSubfilePair* p = list_->addPair(list_, 42);
  p->deltaId = 43;
  arrive(p, SF_DELTA, delta);
  // The stream broke here; the restarted restore keeps list and directory.
  list_->restarting = 1;
  // Takes back the flags while the file stays on disk, as if the arrival had been forgotten.
  // setPaths for the base must then find the delta by its name alone.
  p->deltaReceived = 0;
  p->complete = 0;
  fileSpec* dest = spec("\\dst\\sub", "\\file.dat");
  ASSERT_EQ(list_->setPaths(list_, p, dest, SF_BASE), 0);
  EXPECT_TRUE(p->deltaReceived);
  // After setPaths the spec names the base component, so this writes the base where the stream
  // would have put it. The first two characters, the drive, are cut off and added again.
  writeFile("C:" + std::string(fmGetFullPath(dest)).substr(2), base);
  list_->setReceived(list_, p, SF_BASE, 1);
  fmDeleteFileSpec(dest);
  ASSERT_TRUE(p->complete);
  ASSERT_EQ(list_->reconstructDeltaBase(list_, p), 0);
  ASSERT_EQ(list_->renameToFinalLocation(list_, p), 0);
  EXPECT_EQ(readFile("C:\\dst\\sub\\file.dat"), version);
  list_->cleanUp(&ctx_, list_);
  EXPECT_TRUE(leftovers().empty());
}

// RESTART RESTORE runs in a new restore: its list takes the working
// directory recorded with the restore, and the component files there.
TEST_F(Subfile, ARestartRestoreTakesTheRecordedWorkingDirectory) {
  const Bytes base = enginetest::randomBytes(5000, 4);
  Bytes version = base;
  version[200] ^= 1;
  const Bytes delta = makeDelta(base, version);
  list_->mode = SF_MODE_NOQUERY;
  dcSubfilePair* p = list_->addPair(list_, 42);
  p->deltaId = 43;
  arrive(p, SF_DELTA, delta);
  ASSERT_NE(list_->reconDir, nullptr);
  // Copied into a string of the test's own, because reconDir points into the first list's pool.
  const std::string workDir = list_->reconDir;
  // The first restore ended there (its list goes, the directory stays).
  dcSubfileRestoreList* again = dcNewSubfileRestoreList();
  ASSERT_NE(again, nullptr);
  again->mode = SF_MODE_NOQUERY;
  again->restarting = 1;
  ASSERT_EQ(again->setReconDir(again, workDir.c_str()), 0);
  // The same base id is enough to find the earlier files, since component names are built from it;
  // the deltaId is not needed.
  dcSubfilePair* q = again->addPair(again, 42);
  fileSpec* dest = spec("\\dst\\sub", "\\file.dat");
  ASSERT_EQ(again->setPaths(again, q, dest, SF_BASE), 0);
  EXPECT_TRUE(q->deltaReceived);
  // Shows that the recorded directory was really taken; a newly made one would have a different
  // name and the delta would not have been found in it.
  EXPECT_NE(std::string(fmGetFullPath(dest)).find(workDir), std::string::npos) << fmGetFullPath(dest);
  writeFile("C:" + std::string(fmGetFullPath(dest)).substr(2), base);
  again->setReceived(again, q, SF_BASE, 1);
  fmDeleteFileSpec(dest);
  ASSERT_TRUE(q->complete);
  ASSERT_EQ(again->reconstructDeltaBase(again, q), 0);
  ASSERT_EQ(again->renameToFinalLocation(again, q), 0);
  EXPECT_EQ(readFile("C:\\dst\\sub\\file.dat"), version);
  // The second list did not create the directory, yet removes it, because taking it over also
  // recorded it among the list's own.
  again->cleanUp(&ctx_, again);
  dcFreeSubfileRestoreList(again);
  EXPECT_TRUE(leftovers().empty());
  // A recorded directory that climbs out is not taken: a new one is made.
  for (const char* bad : {"\\~qvttemp\\..\\..\\dst", "\\~qvttemp/../x", "C:\\dst"}) {
    SCOPED_TRACE(bad);
    dcSubfileRestoreList* l = dcNewSubfileRestoreList();
    ASSERT_NE(l, nullptr);
    l->mode = SF_MODE_NOQUERY;
    l->restarting = 1;
    // setReconDir accepts any text; the check comes later, when setPaths is about to use the name.
    ASSERT_EQ(l->setReconDir(l, bad), 0);
    dcSubfilePair* r = l->addPair(l, 9);
    fileSpec* d = spec("\\dst\\sub", "\\other.dat");
    ASSERT_EQ(l->setPaths(l, r, d, SF_BASE), 0);
    const std::string at = fmGetFullPath(d);
    // Searching backwards from position 0 makes this a test for the prefix: the path must lie
    // under the usual temporary folder.
    EXPECT_EQ(at.rfind("C:\\~qvttemp\\", 0), 0u) << at;
    EXPECT_EQ(at.find(".."), std::string::npos) << at;
    fmDeleteFileSpec(d);
    l->cleanUp(&ctx_, l);
    dcFreeSubfileRestoreList(l);
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Subfile, TheReconstructionDirectoryIsNotMadeUnderAJunction) {
  // A junction planted where the shared parent goes.
  ASSERT_EQ(mkdir((host_ + "/drive_c/~qvttemp").c_str(), 0700), 0);
  // Only the attribute is set, which is all that isDirectory looks at. Creating the parent reports
  // that it exists, the check then rejects it, and setPaths returns 126.
  ASSERT_TRUE(hostSetFileAttributes("C:\\~qvttemp", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  dcSubfilePair* p = list_->addPair(list_, 1);
  fileSpec* dest = spec("\\dst", "\\f");
  EXPECT_EQ(list_->setPaths(list_, p, dest, SF_BASE), 126);
  fmDeleteFileSpec(dest);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Subfile, PairsSortByTheBasesRestoreOrder) {
  // The second and third orders agree up to the last word, where 0xFFFFFFFF must rank above 9; a
  // signed comparison would swap them. The first order is larger in its third word and so comes
  // last, which gives the delta ids 2, 3, 1.
  const uint32_t orders[3][5] = {{0, 0, 2, 0, 0}, {0, 0, 1, 9, 9}, {0, 0, 1, 9, 0xFFFFFFFF}};
  for (int i = 0; i < 3; ++i) {
    vbObjAnswer a{};
    a.idLow = (uint32_t)i + 1;
    a.baseIdLow = (uint32_t)i + 100;
    std::memcpy(a.baseOrder, orders[i], sizeof a.baseOrder);
    ASSERT_EQ(list_->addDelta(list_, &a), 0);
  }
  sfSortByRestOrder(list_);
  std::vector<uint64_t> ids;
  for (LinkedNode* n = list_->pairs->head; n; n = n->next) ids.push_back(static_cast<dcSubfilePair*>(n->data)->deltaId);
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 3, 1}));
  // 101 is the base of the pair with delta 2, the one marked done on the next line.
  uint64_t key = 101;
  EXPECT_EQ(list_->markDone(list_, 2, 1), 1);
  EXPECT_EQ(list_->findByBase(list_, key), nullptr);  // done records are passed over
  // No pair has delta 77, so nothing is marked and the result is 0.
  EXPECT_EQ(list_->markDone(list_, 77, 1), 0);
}
