/*
 * Runs the directory lister and its one-entry reader against a simulated Windows host whose drives
 * are directories of the test machine. Each test picks a Windows version, puts files under a
 * drive, lists a directory into the fixture's two pools and compares the names, records and return
 * codes. Failures come from faults set on single host calls, so a test can break one object or one
 * step of a search. The hooks, the session capability and the mode flags are process-wide, so
 * whatever a test changes has to be put back before the next one.
 */
#include "dirscan.h"
#include <gtest/gtest.h>
#include <unistd.h>
#include <string>
#include <vector>
#include "inclexcl.h"
#include "mempool.h"
#include "rc.h"
#include "sdbtest.h"

namespace {

// Holds the pools that own the listed entries; a list is readable only until TearDown destroys its
// pool.
class DirScan : public fiotest::SdbTest {
 protected:
  // The base set-up comes first because the drive mapping used by lin() belongs to it. C:\w is the
  // scratch directory nearly all the tests list.
  void SetUp() override {
    SdbTest::SetUp();
    windows("2000", nullptr);
    ASSERT_EQ(mkdir(lin("C:\\").append("/w").c_str(), 0700), 0);
    dirPool_ = mpCreate(16);
    objPool_ = mpCreate(16);
    ASSERT_NE(dirPool_, MEMPOOL_INVALID);
  }
  // Undoes the process-wide settings first; a hook left installed would filter the listings of the
  // next test. The base is torn down last, mirroring SetUp.
  void TearDown() override {
    fioScanSeamInstall(nullptr);
    mpDestroy(dirPool_);
    mpDestroy(objPool_);
    fioGetSubSysGlobal()->sessCapability = 0;
    SdbTest::TearDown();
  }
  // The assertion returns from this helper alone: a failed mkdir marks the test failed, yet the
  // calling test runs on.
  void md(const std::string& win) { ASSERT_EQ(mkdir(lin(win).c_str(), 0700), 0) << win; }
  // Follows the next links instead of trusting count, so the result shows the order in which the
  // list is really chained.
  static std::vector<std::string> names(const fioDirList& l) {
    std::vector<std::string> v;
    for (const fioDirEntry* e = l.head; e; e = e->next) v.push_back(e->name);
    return v;
  }
  // Fixes whole, sortObjs and sortDirs to 1 and passes no policy object. Tests that need a pattern
  // scan (whole 0) call fioGetDirList themselves.
  int list(fileSpec* s, fioDirList* dirs, fioDirList* objs, int opKind = 1) {
    return fioGetDirList(nullptr, dirPool_, objPool_, s, dirs, objs, opKind, 1, 1, 1, 0);
  }
  int dirPool_ = MEMPOOL_INVALID, objPool_ = MEMPOOL_INVALID;
};

// The search also returns the dot entries; neither list may contain them. The root of a fresh
// drive is tried as well, since its path already ends in a backslash.
TEST_F(DirScan, EmptyDirectoryAndEmptyRoot) {
  fileSpec* s = spec("C:", "\\w", "");
  fioDirList dirs = {}, objs = {};
  EXPECT_EQ(list(s, &dirs, &objs), 0);
  EXPECT_EQ(dirs.head, nullptr);
  EXPECT_EQ(objs.head, nullptr);
  fmDeleteFileSpec(s);
  drive('E', "NTFS");
  fileSpec* root = spec("E:", "\\", "");
  EXPECT_EQ(list(root, &dirs, &objs), 0);
  EXPECT_EQ(objs.count, 0u);
  fmDeleteFileSpec(root);
}

TEST_F(DirScan, ListsSortedByNameWithRecords) {
  put("C:\\w\\beta", "12");
  put("C:\\w\\Alpha", "1");
  md("C:\\w\\gamma");
  md("C:\\w\\Delta");
  fileSpec* s = spec("C:", "\\w", "");
  fioDirList dirs = {}, objs = {};
  ASSERT_EQ(list(s, &dirs, &objs), 0);
  EXPECT_EQ(names(dirs), (std::vector<std::string>{"Delta", "gamma"}));
  EXPECT_EQ(names(objs), (std::vector<std::string>{"Alpha", "beta"}));
  // The second object is beta, whose content "12" gives the size 2 checked below.
  const fioDirEntry* b = objs.head->next;
  EXPECT_EQ(b->delimiter, '\\');
  EXPECT_EQ(uint64_t(b->attr.size), 2u);
  EXPECT_EQ(uint16_t(b->attr.objType), FIO_OBJTYPE_FILE);
  EXPECT_EQ(b->attr.fsType, 27);
  // The unary plus makes a temporary: gtest takes its arguments by reference, and a reference
  // cannot be bound to a misaligned field of a packed record.
  EXPECT_EQ(+b->flags, 0u);
  EXPECT_EQ(uint16_t(dirs.head->attr.objType), FIO_OBJTYPE_DIR);
  // One list for both: sorted together.
  fioDirList one = {};
  ASSERT_EQ(list(s, &one, &one), 0);
  // Only this check tells a case-blind sort from a byte sort: by bytes 'D' (0x44) comes before 'b'
  // (0x62), which would put Delta ahead of beta.
  EXPECT_EQ(names(one), (std::vector<std::string>{"Alpha", "beta", "Delta", "gamma"}));
  fmDeleteFileSpec(s);
}

// An excluded directory is dropped before anyone descends into it, except
// for operation kind 3.
TEST_F(DirScan, DirectoryExclusions) {
  md("C:\\w\\keep");
  md("C:\\w\\skip");
  // Given in upper case while the directory is lower case, so the match has to disregard case.
  ASSERT_EQ(optAddDirExclude(opts_, "C:\\W\\SKIP"), 0);
  fileSpec* s = spec("C:", "\\w", "");
  fioDirList dirs = {}, objs = {};
  ASSERT_EQ(list(s, &dirs, &objs), 0);
  EXPECT_EQ(names(dirs), (std::vector<std::string>{"keep"}));
  fioDirList all = {};
  // With a null objs only directories are gathered; the kind lets the excluded one through.
  ASSERT_EQ(list(s, &all, nullptr, FIO_OPKIND_NO_EXCL), 0);
  EXPECT_EQ(names(all), (std::vector<std::string>{"keep", "skip"}));
  EXPECT_EQ(fioMatchInclExcl(nullptr, "c:\\w\\skip", 27), 0);
  EXPECT_EQ(fioMatchInclExcl(nullptr, "c:\\w\\keep", 27), 3);
  fmDeleteFileSpec(s);
}

// A directory that cannot be listed is never reported as empty.
TEST_F(DirScan, UnlistableDirectoryIsUnreadable) {
  struct Case {
    DWORD err;
    int want;
  };
  // ERROR_PATH_NOT_FOUND is the one case that returns 0: the directory itself is gone, so there is
  // nothing to list. The other codes leave it unknown what the directory holds.
  const Case cases[] = {{ERROR_FILENAME_EXCED_RANGE, RC_FIO_ACCESS_DENIED}, {ERROR_INVALID_NAME, RC_FIO_ACCESS_DENIED},
                        {ERROR_DIRECTORY, RC_FIO_ACCESS_DENIED}, {ERROR_ACCESS_DENIED, RC_FIO_ACCESS_DENIED},
                        {ERROR_PATH_NOT_FOUND, 0}};
  // With a file present, an empty list returned with code 0 would be a wrong answer, not a true
  // one.
  put("C:\\w\\f", "f");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    fileSpec* s = spec("C:", "\\w", "");
    fioDirList dirs = {}, objs = {};
    hostFaultSet("FindFirstFile", c.err, 1);
    EXPECT_EQ(list(s, &dirs, &objs), c.want);
    hostFaultClear();
    EXPECT_EQ(objs.head, nullptr);
    fmDeleteFileSpec(s);
  }
  // A pattern scan too.
  fileSpec* p = spec("C:", "\\w", "\\f*");
  fioDirList objs = {};
  hostFaultSet("FindFirstFile", ERROR_INVALID_NAME, 1);
  EXPECT_EQ(fioGetDirList(nullptr, dirPool_, objPool_, p, nullptr, &objs, 1, 0, 1, 1, 0), RC_FIO_ACCESS_DENIED);
  hostFaultClear();
  fmDeleteFileSpec(p);
}

// A search that fails after its first entry leaves the rest of the
// directory unlisted: the listing is unreadable (the engine passes over
// it), never a shorter list given as complete.
TEST_F(DirScan, SearchFailingMidwayIsUnreadable) {
  put("C:\\w\\a", "1");
  put("C:\\w\\b", "2");
  put("C:\\w\\c", "3");
  // ERROR_PATH_NOT_FOUND is here too, though it gives 0 when the search is opened: once entries
  // have come back, the same code means an incomplete list.
  for (DWORD err : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_DIRECTORY, ERROR_ACCESS_DENIED}) {
    SCOPED_TRACE(err);
    fileSpec* s = spec("C:", "\\w", "");
    fioDirList dirs = {}, objs = {};
    // FindFirstFile delivers ".", two FindNextFile calls pass, and the third fails, so b and c are
    // never seen.
    hostFaultSetAfter("FindNextFile", err, 2, 1);  // after ".." and "a"
    EXPECT_EQ(list(s, &dirs, &objs), RC_FIO_ACCESS_DENIED);
    // Shows that the fault was really used up, so the return code above comes from the failing
    // search.
    EXPECT_FALSE(hostFaultPending("FindNextFile"));
    hostFaultClear();
    fmDeleteFileSpec(s);
  }
}

// With the session capability under Windows 2000, boot files at the root of
// C: belong to the system files; the same name on D: is listed.
int isBoot(const char* name) { return std::string(name) == "ntldr"; }
TEST_F(DirScan, SystemFilesLeftOut) {
  // Zeroed first, so the hooks not set here stay null and only the boot-file test is replaced.
  fioScanSeamOps ops = {};
  ops.isBootFile = isBoot;
  fioScanSeamInstall(&ops);
  // The boot-file test counts only with this capability on; TearDown sets it back to 0.
  fioGetSubSysGlobal()->sessCapability = 1;
  put("C:\\ntldr", "boot");
  put("C:\\other", "o");
  drive('D', "NTFS");
  put("D:\\ntldr", "d");
  fioDirList objs = {};
  fileSpec* c = spec("C:", "\\", "");
  ASSERT_EQ(fioGetDirList(nullptr, dirPool_, objPool_, c, nullptr, &objs, 1, 1, 1, 1, 0), 0);
  std::vector<std::string> got = names(objs);
  // Counting single names leaves open what else lies in the root of C:, whereas the new drive D:
  // can be compared as a full list.
  EXPECT_EQ(std::count(got.begin(), got.end(), "ntldr"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "other"), 1);
  fmDeleteFileSpec(c);
  fioDirList dobjs = {};
  fileSpec* d = spec("D:", "\\", "");
  ASSERT_EQ(fioGetDirList(nullptr, dirPool_, objPool_, d, nullptr, &dobjs, 1, 1, 1, 1, 0), 0);
  EXPECT_EQ(names(dobjs), (std::vector<std::string>{"ntldr"}));
  fmDeleteFileSpec(d);
}

// The system-file code's tests stay when the policy set binds the scan
// later; a test of the scan's own seam still wins over them.
int noBoot(const char*) { return 0; }
TEST_F(DirScan, SystemFileTestsOutliveALaterBinding) {
  fioSysFileTests tests = {isBoot, nullptr, nullptr};
  fioSysFileTestsInstall(&tests);
  // A binding with every hook null, installed after the tests: ntldr must still be left out, which
  // proves that the earlier tests were not wiped.
  fioScanSeamOps bind = {};
  fioScanSeamInstall(&bind);
  fioGetSubSysGlobal()->sessCapability = 1;
  put("C:\\ntldr", "boot");
  put("C:\\other", "o");
  fioDirList objs = {};
  fileSpec* c = spec("C:", "\\", "");
  ASSERT_EQ(fioGetDirList(nullptr, dirPool_, objPool_, c, nullptr, &objs, 1, 1, 1, 1, 0), 0);
  std::vector<std::string> got = names(objs);
  EXPECT_EQ(std::count(got.begin(), got.end(), "ntldr"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "other"), 1);
  fioScanSeamOps own = {};
  // noBoot answers 0 for every name, so ntldr shows up again although isBoot is still installed
  // beneath it.
  own.isBootFile = noBoot;
  fioScanSeamInstall(&own);
  fioDirList again = {};
  ASSERT_EQ(fioGetDirList(nullptr, dirPool_, objPool_, c, nullptr, &again, 1, 1, 1, 1, 0), 0);
  got = names(again);
  EXPECT_EQ(std::count(got.begin(), got.end(), "ntldr"), 1);
  fmDeleteFileSpec(c);
  // TearDown resets only the seam, so this test has to take its system-file tests out itself.
  fioSysFileTestsInstall(nullptr);
}

// Windows 98: a full path over 259 characters is reported (14018) and left
// out; Windows 95: a file of 2 GB or more is reported (1806) and left out.
TEST_F(DirScan, LimitsOfWindows9x) {
  // "C:\w\" and 200 characters make 205; a backslash and the 80-character name bring the full path
  // to 286, over 259. The path of "short" is 211 and stays under the limit.
  std::string dir = "C:\\w\\" + std::string(200, 'd');
  md(dir);
  put(dir + "\\" + std::string(80, 'n'), "x");
  put(dir + "\\short", "x");
  windows("98", nullptr);
  fileSpec* s = spec("C:", ("\\w\\" + std::string(200, 'd')).c_str(), "");
  fioDirList objs = {};
  testing::internal::CaptureStderr();
  // The code is 0 although an object is passed over: a skipped object gets a message and does not
  // fail the listing.
  ASSERT_EQ(fioGetDirList(nullptr, dirPool_, objPool_, s, nullptr, &objs, 1, 1, 1, 1, 0), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(names(objs), (std::vector<std::string>{"short"}));
  EXPECT_NE(err.find("is too long and the object is skipped"), std::string::npos) << err;
  fmDeleteFileSpec(s);

  windows("95", nullptr);
  // Extends the file to 3,221,225,472 bytes without writing data. The limit is 2,147,483,648, so
  // now "short" is left out for its size and the other file for its path, and the list is empty.
  ASSERT_EQ(truncate(lin(dir + "\\short").c_str(), 3ll << 30), 0);
  fileSpec* big = spec("C:", ("\\w\\" + std::string(200, 'd')).c_str(), "");
  fioDirList none = {};
  testing::internal::CaptureStderr();
  ASSERT_EQ(fioGetDirList(nullptr, dirPool_, objPool_, big, nullptr, &none, 1, 1, 1, 1, 0), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(none.head, nullptr);
  EXPECT_NE(err.find("is too large (>2GB) and is skipped"), std::string::npos) << err;
  fmDeleteFileSpec(big);
}

// The length limits by mode: 259/256 on Windows 9x and in Unicode file-name
// mode without DISPLAYNATIVECP, else a directory of 1,024 and a name of 256.
TEST_F(DirScan, LengthLimitsByMode) {
  // A destructor does the resetting because a failed ASSERT returns from the test at once, and
  // TearDown does not touch these two settings.
  struct Reset {
    ~Reset() {
      fioSetUnicodeFilenameMode(0);
      testFlags[TF_DISPLAYNATIVECP].on = 0;
    }
  } reset;
  const std::string dir = "C:\\w\\" + std::string(200, 'd');
  md(dir);
  put(dir + "\\" + std::string(80, 'n'), "x");  // a full path of 288 characters
  put(dir + "\\short", "x");
  struct Case {
    const char* os;
    int unicode, nativeCp;
    bool longListed;
  };
  // The last two rows differ only in the native code page flag, so they show that this flag alone
  // lifts the short limit in Unicode mode.
  const Case cases[] = {{"98", 0, 0, false}, {"2000", 0, 0, true}, {"2000", 1, 0, false}, {"2000", 1, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " unicode " + std::to_string(c.unicode) + " nativecp " +
                 std::to_string(c.nativeCp));
    windows(c.os, nullptr);
    fioSetUnicodeFilenameMode(c.unicode);
    testFlags[TF_DISPLAYNATIVECP].on = (unsigned char)c.nativeCp;
    fileSpec* s = spec("C:", ("\\w\\" + std::string(200, 'd')).c_str(), "");
    fioDirList objs = {};
    testing::internal::CaptureStderr();
    ASSERT_EQ(list(s, nullptr, &objs), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::vector<std::string> want =
        c.longListed ? std::vector<std::string>{std::string(80, 'n'), "short"} : std::vector<std::string>{"short"};
    EXPECT_EQ(names(objs), want);
    // The message must appear exactly when the long name is missing; a silent omission fails here
    // as much as a needless warning.
    EXPECT_EQ(err.find("is too long and the object is skipped") != std::string::npos, !c.longListed) << err;
    fmDeleteFileSpec(s);
  }
}

TEST_F(DirScan, EntriesTakeTheirUsedSize) {
  put("C:\\w\\abc", "");
  fileSpec* s = spec("C:", "\\w", "");
  // The reader builds each full path in this buffer behind the directory, so it needs room far
  // beyond the 4 characters passed as pathLen.
  char path[FIO_SCAN_PATH_SIZE] = "C:\\w";
  fioScanRec* scan = nullptr;
  ASSERT_EQ(fioDirScanOpen(s, 1, path, 4, FIO_SCAN_DIRS | FIO_SCAN_OTHERS, 0, &scan), 0);
  // The length of a name is not known before the entry is read, so the caller provides room for
  // the longest one.
  std::vector<uint8_t> buf(FIO_DIRENT_BUF_SIZE);
  fioDirEntry* e = reinterpret_cast<fioDirEntry*>(buf.data());
  size_t size = 0;
  ASSERT_EQ(fioScanDirEntry(s, e, &size, scan), 0);
  EXPECT_STREQ(e->name, "abc");
  // The offset of name plus 3 characters plus the terminating zero; the caller copies just this
  // much into a pool.
  EXPECT_EQ(size, FIO_DIRENT_SIZE(3));
  EXPECT_STREQ(path, "C:\\w");  // the directory stays the directory
  // The directory holds one file, so the second call must end the scan, with the dot entries
  // passed over silently.
  EXPECT_EQ(fioScanDirEntry(s, e, &size, scan), RC_FINISHED);
  fioDirScanClose(scan);
  fmDeleteFileSpec(s);
}

// An object that vanishes while it is listed stays in the list, marked
// unreadable, so its server copy is not expired.
TEST_F(DirScan, VanishedObjectKeptUnreadable) {
  put("C:\\w\\a", "1");
  put("C:\\w\\b", "2");
  fileSpec* s = spec("C:", "\\w", "");
  // Vanished, refused, or held open by another process while measured.
  for (DWORD err : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}) {
    SCOPED_TRACE(err);
    fioDirList objs = {};
    // The count of 1 confines the fault to the first object: a gets the mark, while b is measured
    // normally and keeps flags 0.
    hostFaultSet("CreateFile", err, 1);  // the stream measurement of the first
    ASSERT_EQ(fioGetDirList(nullptr, dirPool_, objPool_, s, nullptr, &objs, 1, 1, 1, 1, 0), 0);
    hostFaultClear();
    ASSERT_EQ(names(objs), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(+objs.head->flags, (uint32_t)FIO_ENTRY_UNREADABLE);
    EXPECT_EQ(+objs.head->next->flags, 0u);
  }
  fioDirList none = {};
  hostFaultSet("CreateFile", ERROR_FILE_NOT_FOUND, 1);
  // This operation kind does not list unreadable objects, so the same fault now removes a from the
  // list altogether.
  ASSERT_EQ(fioGetDirList(nullptr, dirPool_, objPool_, s, nullptr, &none, FIO_OPKIND_NO_EXCL, 1, 1, 1, 0), 0);
  hostFaultClear();
  EXPECT_EQ(names(none), (std::vector<std::string>{"b"}));
  fmDeleteFileSpec(s);
}

}  // namespace
