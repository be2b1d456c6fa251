#include "hlfile.h"
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstring>
#include "bxmem.h"
#include "mechs.h"
#include "win32rc.h"
#include "sdbtest.h"

namespace {

using fiotest::Bytes;
using fiotest::bytesOf;
using fiotest::cat;
using fiotest::header9;

class HlFile : public fiotest::SdbTest {
 protected:
  void SetUp() override {
    SdbTest::SetUp();
    windows("2000", nullptr);
    ASSERT_EQ(mkdir(lin("C:\\").append("/w").c_str(), 0700), 0);
  }
  fioAttrib attribOf(const char* fs, const char* hl, const char* ll) {
    fileSpec* s = spec(fs, hl, ll);
    fioAttrib a = {};
    EXPECT_EQ(fioGetAttrib(s, &a, 0), 0);
    fmDeleteFileSpec(s);
    return a;
  }
  // A folder made a junction to C:\outside.
  void makeJunction(const char* name) {
    ASSERT_EQ(mkdir(lin(name).c_str(), 0700), 0);
    const std::u16string sub = u"\\??\\C:\\outside", print = u"C:\\outside";
    Bytes rp(16 + 2 * (sub.size() + print.size() + 2), 0);
    const uint16_t dataLen = (uint16_t)(rp.size() - 8);
    auto p16 = [&](size_t off, uint16_t v) {
      rp[off] = (uint8_t)v;
      rp[off + 1] = (uint8_t)(v >> 8);
    };
    rp[0] = 0x03, rp[1] = 0, rp[2] = 0, rp[3] = 0xA0;
    p16(4, dataLen);
    p16(8, 0);
    p16(10, (uint16_t)(2 * sub.size()));
    p16(12, (uint16_t)(2 * sub.size() + 2));
    p16(14, (uint16_t)(2 * print.size()));
    for (size_t i = 0; i < sub.size(); ++i) p16(16 + 2 * i, sub[i]);
    for (size_t i = 0; i < print.size(); ++i) p16(16 + 2 * sub.size() + 2 + 2 * i, print[i]);
    HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, rp.data(), (DWORD)rp.size(), nullptr, 0, &got, nullptr));
    CloseHandle(h);
  }
  static FILETIME writeTime(const char* name) {
    WIN32_FILE_ATTRIBUTE_DATA d = {};
    EXPECT_TRUE(GetFileAttributesExA(name, GetFileExInfoStandard, &d));
    return d.ftLastWriteTime;
  }
  static void setWriteTime(const char* name, FILETIME t) {
    HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
    CloseHandle(h);
  }
};

// Times are set before the attributes, so a read-only file keeps its time.
TEST_F(HlFile, ReadOnlyFileKeepsItsTime) {
  put("C:\\w\\src", "data");
  const FILETIME t = {0x11223344u, 0x01BF0000u};
  setWriteTime("C:\\w\\src", t);
  ASSERT_TRUE(SetFileAttributesA("C:\\w\\src", FILE_ATTRIBUTE_READONLY));
  fioAttrib a = attribOf("C:", "\\w", "\\src");
  fileSpec* src = spec("C:", "\\w", "\\src");
  Bytes stream;
  ASSERT_EQ(backup(src, &stream), 0);
  fmDeleteFileSpec(src);
  fileSpec* dst = spec("C:", "\\w", "\\dst");
  ASSERT_EQ(restore(dst, &a, stream), 0);
  fmDeleteFileSpec(dst);
  EXPECT_EQ(get("C:\\w\\dst"), "data");
  FILETIME got = writeTime("C:\\w\\dst");
  EXPECT_EQ(got.dwLowDateTime, t.dwLowDateTime);
  EXPECT_EQ(got.dwHighDateTime, t.dwHighDateTime);
  EXPECT_TRUE(GetFileAttributesA("C:\\w\\dst") & FILE_ATTRIBUTE_READONLY);
}

// On a FAT drive the time comes from the DOS date and time (local time).
TEST_F(HlFile, FatRestoreTakesTheDosTime) {
  drive('F', "FAT");
  put("F:\\f", "x");
  fioAttrib a = attribOf("F:", "", "\\f");
  FILETIME local, utc;
  ASSERT_TRUE(DosDateTimeToFileTime(depGet16(&a, DEP_DOS_DATE), depGet16(&a, DEP_DOS_TIME), &local));
  ASSERT_TRUE(LocalFileTimeToFileTime(&local, &utc));
  depSet32(&a, DEP_WRITE_TIME, 1);  // must not be used
  depSet32(&a, DEP_WRITE_TIME + 4, 0);
  fileSpec* dst = spec("F:", "", "\\g");
  ASSERT_EQ(restore(dst, &a, cat({{4}, header9(2, 1), bytesOf("x")})), 0);
  fmDeleteFileSpec(dst);
  FILETIME got = writeTime("F:\\g");
  EXPECT_EQ(got.dwLowDateTime, utc.dwLowDateTime);
  EXPECT_EQ(got.dwHighDateTime, utc.dwHighDateTime);
}

TEST_F(HlFile, HiddenTargetIsReplaced) {
  put("C:\\w\\h", "old");
  ASSERT_TRUE(SetFileAttributesA("C:\\w\\h", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  fioAttrib a = attribOf("C:", "\\w", "\\h");
  depSet32(&a, DEP_ATTRIBUTES, FILE_ATTRIBUTE_ARCHIVE);
  a.size = 3;
  fileSpec* s = spec("C:", "\\w", "\\h");
  ASSERT_EQ(restore(s, &a, cat({{4}, header9(2, 3), bytesOf("new")})), 0);
  fmDeleteFileSpec(s);
  EXPECT_EQ(get("C:\\w\\h"), "new");
  EXPECT_EQ(GetFileAttributesA("C:\\w\\h") & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), 0u);
}

// The three dispositions at close: data kept, an empty file with streams
// truncated (its streams stay), an empty file without streams made anew.
TEST_F(HlFile, CloseDispositions) {
  struct Case {
    const char* what;
    uint16_t streams;
    bool streamStays;
  };
  const Case cases[] = {{"named streams: truncated", 1, true}, {"no streams: recreated", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("C:\\w\\e", "");
    HANDLE h = CreateFileA("C:\\w\\e:s", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
    CloseHandle(h);
    fioAttrib a = attribOf("C:", "\\w", "\\e");
    depSet16(&a, DEP_STREAM_COUNT, c.streams);
    fileSpec* s = spec("C:", "\\w", "\\e");
    hlHandle* hl = nullptr;
    ASSERT_EQ(HlOpen(s, &a, FIO_MODE_WRITE, 0, nullptr, &hl), 0);
    EXPECT_EQ(HlClose(hl), 0);
    fmDeleteFileSpec(s);
    EXPECT_EQ(GetFileAttributesA("C:\\w\\e:s") != INVALID_FILE_ATTRIBUTES, c.streamStays);
  }
}

TEST_F(HlFile, ParentMissingGives104) {
  fioAttrib a = {};
  a.objType = FIO_OBJTYPE_FILE;
  fileSpec* s = spec("C:", "\\w\\no\\such", "\\f");
  hlHandle* hl = nullptr;
  EXPECT_EQ(HlOpen(s, &a, FIO_MODE_WRITE, 0, nullptr, &hl), RC_FIO_FILE_NOT_FOUND);
  EXPECT_EQ(HlOpen(s, nullptr, FIO_MODE_READ, 0, nullptr, &hl), RC_FIO_INVALID_PARM);
  EXPECT_EQ(HlOpen(s, &a, 16, 0, nullptr, &hl), RC_FIO_INVALID_PARM);
  EXPECT_EQ(hl, nullptr);
  fmDeleteFileSpec(s);
  hlHandle bad = {};
  EXPECT_EQ(HlClose(&bad), RC_FIO_INVALID_HANDLE);
}

TEST_F(HlFile, OpenParameters) {
  put("C:\\w\\p", "p");
  fioAttrib a = attribOf("C:", "\\w", "\\p");
  struct Case {
    uint16_t mode;
    uint32_t access, share, disposition;
  };
  const uint32_t sec = ACCESS_SYSTEM_SECURITY | WRITE_OWNER | WRITE_DAC;
  const Case cases[] = {{FIO_MODE_READ, GENERIC_READ | sec, 3, OPEN_EXISTING},
                        {FIO_MODE_READ_RO, GENERIC_READ | sec, 1, OPEN_EXISTING},
                        {FIO_MODE_WRITE, GENERIC_WRITE | sec, 0, CREATE_ALWAYS},
                        {FIO_MODE_WRITE_NEW, GENERIC_WRITE | sec, 0, CREATE_NEW}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fileSpec* s = spec("C:", "\\w", "\\p");
    hlHandle* hl = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(HlOpen(s, &a, c.mode, 0, &size, &hl), 0);
    EXPECT_EQ(hl->magic, HL_HANDLE_MAGIC);
    EXPECT_EQ(hl->desiredAccess, c.access);
    EXPECT_EQ(hl->shareMode, c.share);
    EXPECT_EQ(hl->disposition, c.disposition);
    EXPECT_EQ(hl->flagsAndAttribs, 0x2000080u | 0x8000000u);
    EXPECT_EQ(hl->ntfsSecurity, 1);
    if (fioIsReadMode(c.mode)) {
      EXPECT_EQ(size, 1u);
    }
    hl->flags |= HL_FLAG_NO_ATTRIB;  // nothing to put back
    EXPECT_EQ(HlClose(hl), 0);
    fmDeleteFileSpec(s);
  }
  opt()->skipNTPermissions = 1;
  fileSpec* s = spec("C:", "\\w", "\\p");
  hlHandle* hl = nullptr;
  ASSERT_EQ(HlOpen(s, &a, FIO_MODE_READ, 0, nullptr, &hl), 0);
  EXPECT_EQ(hl->desiredAccess, GENERIC_READ);
  EXPECT_EQ(HlClose(hl), 0);
  fmDeleteFileSpec(s);
}

// The silent error mode lasts from the open to the close, and the caller's
// mode is back after every way out: each refused open, and a close whose
// steps fail.
TEST_F(HlFile, ErrorModeRestoredOnEveryExit) {
  const UINT kCaller = SEM_NOOPENFILEERRORBOX | 0x0002;
  auto modeNow = [] {
    UINT m = SetErrorMode(0);
    SetErrorMode(m);
    return m;
  };
  ASSERT_EQ(mkdir(lin("C:\\").append("/outside").c_str(), 0700), 0);
  makeJunction("C:\\w\\j");
  fioAttrib file = {};
  file.objType = FIO_OBJTYPE_FILE;
  struct Case {
    const char* what;
    const char* hl;
    fioAttrib* attr;
    uint16_t mode;
    int rc;
  };
  const Case cases[] = {
      {"read without a record", "\\w", nullptr, FIO_MODE_READ, RC_FIO_INVALID_PARM},
      {"migrated-file mode", "\\w", &file, 16, RC_FIO_INVALID_PARM},
      {"unknown mode", "\\w", &file, 3, RC_FIO_INVALID_PARM},
      {"parent missing", "\\w\\no", &file, FIO_MODE_WRITE, RC_FIO_FILE_NOT_FOUND},
      {"beneath a junction", "\\w\\j", &file, FIO_MODE_WRITE_NEW, RC_FIO_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fileSpec* s = spec("C:", c.hl, "\\f");
    hlHandle* hl = nullptr;
    SetErrorMode(kCaller);
    EXPECT_EQ(HlOpen(s, c.attr, c.mode, 0, nullptr, &hl), c.rc);
    EXPECT_EQ(hl, nullptr);
    EXPECT_EQ(modeNow(), kCaller);
    fmDeleteFileSpec(s);
  }
  // Open to close, with the close's attribute step failing.
  put("C:\\w\\ok", "data");
  fioAttrib a = attribOf("C:", "\\w", "\\ok");
  fileSpec* s = spec("C:", "\\w", "\\ok");
  hlHandle* hl = nullptr;
  SetErrorMode(kCaller);
  ASSERT_EQ(HlOpen(s, &a, FIO_MODE_WRITE, 0, nullptr, &hl), 0);
  EXPECT_EQ(modeNow(), (UINT)SEM_FAILCRITICALERRORS);
  hostFaultSet("SetFileAttributes", ERROR_ACCESS_DENIED, 1);
  EXPECT_NE(HlClose(hl), 0);
  EXPECT_EQ(modeNow(), kCaller);
  fmDeleteFileSpec(s);
  SetErrorMode(0);
}

// Nothing is restored beneath a junction: it would land wherever the
// junction points.
TEST_F(HlFile, NoRestoreBeneathAJunction) {
  ASSERT_EQ(mkdir(lin("C:\\").append("/outside").c_str(), 0700), 0);
  makeJunction("C:\\w\\j");
  fiotest::errorLog().clear();
  fileSpec* s = spec("C:", "\\w\\j", "\\planted");
  EXPECT_EQ(restore(s, nullptr, cat({{4}, header9(2, 1), bytesOf("x")})), RC_FIO_ACCESS_DENIED);
  fmDeleteFileSpec(s);
  EXPECT_FALSE(std::filesystem::exists(lin("C:\\outside") + "/planted"));
  EXPECT_TRUE(fiotest::logged("lies beneath the junction"));
}

// Mode 64 clears a read-only attribute to replace the file; when the open
// then fails the attribute is put back.
TEST_F(HlFile, ReadOnlyClearedIsPutBackWhenTheOpenFails) {
  ASSERT_EQ(mkdir(lin("C:\\").append("/outside").c_str(), 0700), 0);
  put("C:\\outside\\ro", "keep");
  ASSERT_TRUE(SetFileAttributesA("C:\\outside\\ro", FILE_ATTRIBUTE_READONLY));
  makeJunction("C:\\w\\j");
  fileSpec* s = spec("C:", "\\w\\j", "\\ro");
  EXPECT_EQ(restore(s, nullptr, cat({{4}, header9(2, 1), bytesOf("x")}), 4096, FIO_MODE_WRITE_RO),
            RC_FIO_ACCESS_DENIED);
  fmDeleteFileSpec(s);
  EXPECT_EQ(GetFileAttributesA("C:\\outside\\ro"), (DWORD)FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(get("C:\\outside\\ro"), "keep");
}

// The folder walk that looks for junctions also answers whether the object's
// folder exists: a missing folder is 104 (its folders get made and the open
// tried again) even beneath a junction, and a junction is refused only over
// a folder that is there.
TEST_F(HlFile, FolderWalkDecidesMissingBeforeJunction) {
  ASSERT_EQ(mkdir(lin("C:\\").append("/outside").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(lin("C:\\outside").append("/in").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(lin("C:\\w").append("/a").c_str(), 0700), 0);
  put("C:\\w\\plain", "p");
  makeJunction("C:\\w\\j");
  struct Case {
    const char *hl, *ll;
    int rc;
  };
  const Case cases[] = {
      {"\\w", "\\f", 0},
      {"\\w\\a", "\\f", 0},
      {"\\w\\a\\no", "\\f", RC_FIO_FILE_NOT_FOUND},     // the folder itself missing
      {"\\w\\no\\deeper", "\\f", RC_FIO_FILE_NOT_FOUND}, // a folder above missing too
      {"\\w\\j", "\\f", RC_FIO_ACCESS_DENIED},          // the folder is the junction
      {"\\w\\j\\in", "\\f", RC_FIO_ACCESS_DENIED},      // beneath it, the folder there
      {"\\w\\j\\none", "\\f", RC_FIO_FILE_NOT_FOUND},   // beneath it, the folder missing
      {"\\w\\plain", "\\f", 0},                          // a file in a folder's place is left to the create
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hl) + c.ll);
    for (uint16_t mode : {FIO_MODE_WRITE, FIO_MODE_WRITE_NEW}) {
      SCOPED_TRACE(mode);
      fioAttrib a = {};
      a.objType = FIO_OBJTYPE_FILE;
      fileSpec* s = spec("C:", c.hl, c.ll);
      hlHandle* hl = nullptr;
      EXPECT_EQ(HlOpen(s, &a, mode, 0, nullptr, &hl), c.rc);
      EXPECT_EQ(hl != nullptr, c.rc == 0);
      if (hl) {
        hl->flags |= HL_FLAG_NO_ATTRIB;
        EXPECT_EQ(HlClose(hl), 0);
      }
      fmDeleteFileSpec(s);
    }
  }
  // Nothing was made on the way.
  EXPECT_FALSE(std::filesystem::exists(lin("C:\\w") + "/a/no"));
  EXPECT_FALSE(std::filesystem::exists(lin("C:\\outside") + "/none"));
  EXPECT_FALSE(std::filesystem::exists(lin("C:\\outside") + "/in/f"));
}

// The close compresses a file whose record says so, and a failed
// compression is only logged; a directory's encryption bit is put back.
TEST_F(HlFile, CompressionAndDirectoryEncryptionAtClose) {
  ASSERT_EQ(fioSubSysInit(), 0);
  put("C:\\w\\model", "zz");
  fioAttrib a = attribOf("C:", "\\w", "\\model");
  depSet32(&a, DEP_ATTRIBUTES, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_COMPRESSED);
  const Bytes stream = cat({{4}, header9(2, 2), bytesOf("zz")});
  struct Case {
    const char* ll;
    bool fail;
  };
  for (const Case& c : {Case{"\\cz", false}, Case{"\\cz2", true}}) {
    SCOPED_TRACE(c.ll);
    fiotest::errorLog().clear();
    if (c.fail) hostFaultSet("DeviceIoControl", ERROR_INVALID_FUNCTION, 1);
    fileSpec* s = spec("C:", "\\w", c.ll);
    EXPECT_EQ(restore(s, &a, stream), 0);
    fmDeleteFileSpec(s);
    hostFaultClear();
    const std::string win = std::string("C:\\w") + c.ll;
    EXPECT_EQ(get(win), "zz");
    EXPECT_EQ((GetFileAttributesA(win.c_str()) & FILE_ATTRIBUTE_COMPRESSED) != 0, !c.fail);
    EXPECT_EQ(fiotest::logged("hlClose(): Compression of  '" + win + "' failed, DeviceIoControl: Win32 RC=1 ."),
              c.fail);
  }

  ASSERT_EQ(mkdir(lin("C:\\w\\ed").c_str(), 0700), 0);
  fioAttrib d = attribOf("C:", "\\w", "\\ed");
  ASSERT_FALSE(GetFileAttributesA("C:\\w\\ed") & FILE_ATTRIBUTE_ENCRYPTED);
  depSet32(&d, DEP_ATTRIBUTES, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ENCRYPTED);
  fileSpec* s = spec("C:", "\\w", "\\ed");
  EXPECT_EQ(restore(s, &d, Bytes{4}), 0);
  fmDeleteFileSpec(s);
  EXPECT_TRUE(GetFileAttributesA("C:\\w\\ed") & FILE_ATTRIBUTE_ENCRYPTED);
}

// A directory restored on Windows 95 or 98 keeps its times and gets only its
// attributes; on NT it gets both.
TEST_F(HlFile, DirectoryOn9xKeepsItsTimes) {
  struct Case {
    const char* os;
    bool timesSet;
  };
  const Case cases[] = {{"98", false}, {"95", false}, {"2000", true}};
  const FILETIME before = {0x10000000u, 0x01C20000u}, recorded = {0x20000000u, 0x01C30000u};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os);
    windows("2000", nullptr);
    ASSERT_EQ(mkdir(lin("C:\\w\\dir").c_str(), 0700), 0);
    fioAttrib a = attribOf("C:", "\\w", "\\dir");
    setWriteTime("C:\\w\\dir", before);
    depSet32(&a, DEP_WRITE_TIME, recorded.dwLowDateTime);
    depSet32(&a, DEP_WRITE_TIME + 4, recorded.dwHighDateTime);
    depSet32(&a, DEP_ATTRIBUTES, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
    windows(c.os, nullptr);
    fileSpec* s = spec("C:", "\\w", "\\dir");
    ASSERT_EQ(restore(s, &a, Bytes{4}), 0);
    fmDeleteFileSpec(s);
    const FILETIME now = writeTime("C:\\w\\dir");
    const FILETIME& want = c.timesSet ? recorded : before;
    EXPECT_EQ(now.dwLowDateTime, want.dwLowDateTime);
    EXPECT_EQ(now.dwHighDateTime, want.dwHighDateTime);
    EXPECT_TRUE(GetFileAttributesA("C:\\w\\dir") & FILE_ATTRIBUTE_HIDDEN);
    ASSERT_TRUE(SetFileAttributesA("C:\\w\\dir", FILE_ATTRIBUTE_DIRECTORY));
    ASSERT_EQ(rmdir(lin("C:\\w\\dir").c_str()), 0);
  }
}

// Each Macintosh block type names its own stream: 19 to 23 are AFP_AFPInfo,
// AFP_Info, AFP_Resource, AFP_DeskTop and AFP_IndIndex.
TEST_F(HlFile, MacintoshStreamNamesByType) {
  const char* const names[] = {"AFP_AFPInfo", "AFP_Info", "AFP_Resource", "AFP_DeskTop", "AFP_IndIndex"};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(names[i]);
    const std::string ll = "\\mac" + std::to_string(i), win = "C:\\w" + ll;
    fileSpec* s = spec("C:", "\\w", ll.c_str());
    ASSERT_EQ(restore(s, nullptr, cat({{4}, header9(2, 1), bytesOf("d"), header9(19 + i, 3), bytesOf("abc")})), 0);
    fmDeleteFileSpec(s);
    EXPECT_EQ(get(win), "d");
    for (int j = 0; j < 5; ++j) {
      WIN32_FILE_ATTRIBUTE_DATA d = {};
      const bool there = GetFileAttributesExA((win + ":" + names[j]).c_str(), GetFileExInfoStandard, &d);
      EXPECT_EQ(there, i == j) << names[j];
      if (there) {
        EXPECT_EQ(d.nFileSizeLow, 0u);
      }
    }
  }
}

// A subfile backup sends the delta file in the object's place, at the
// delta's size, and removes it after the block unless SAVEDELTAFILE is on.
TEST_F(HlFile, DeltaFileTakesTheDataBlock) {
  drive('F', "FAT");  // the data block alone
  for (bool save : {false, true}) {
    SCOPED_TRACE(save);
    testFlags[TF_SAVEDELTAFILE].on = save ? 1 : 0;
    put("F:\\obj", "the whole object, much longer");
    put("F:\\obj.delta", "DELTA!");
    fileSpec* s = spec("F:", "", "\\obj");
    s->deltaFileType = 1;
    ASSERT_EQ(fmSetAltPath(s, "F:\\obj.delta"), 0);
    s->deltaFileSize = 6;
    Bytes got;
    ASSERT_EQ(backup(s, &got), 0);
    EXPECT_EQ(got, cat({{4}, header9(BLOCK_FILE_DATA, 6), bytesOf("DELTA!")}));
    EXPECT_EQ(std::filesystem::exists(lin("F:\\obj.delta")), save);
    EXPECT_EQ(get("F:\\obj"), "the whole object, much longer");
    fmDeleteFileSpec(s);
  }
  testFlags[TF_SAVEDELTAFILE].on = 0;
}

// A Macintosh block restored to NTFS leaves an empty stream of its name; on
// FAT its bytes are taken and dropped.
TEST_F(HlFile, MacintoshStreams) {
  drive('F', "FAT");
  const Bytes stream = cat({{4}, header9(2, 2), bytesOf("ok"), header9(21, 5), bytesOf("rsrc!")});
  fileSpec* c = spec("C:", "\\w", "\\mac");
  ASSERT_EQ(restore(c, nullptr, stream, 3), 0);
  fmDeleteFileSpec(c);
  EXPECT_EQ(get("C:\\w\\mac"), "ok");
  WIN32_FILE_ATTRIBUTE_DATA d = {};
  ASSERT_TRUE(GetFileAttributesExA("C:\\w\\mac:AFP_Resource", GetFileExInfoStandard, &d));
  EXPECT_EQ(d.nFileSizeLow, 0u);
  fileSpec* f = spec("F:", "", "\\mac");
  ASSERT_EQ(restore(f, nullptr, stream), 0);
  fmDeleteFileSpec(f);
  EXPECT_EQ(get("F:\\mac"), "ok");
  // Backup never produces one.
  fileSpec* again = spec("C:", "\\w", "\\mac");
  Bytes out;
  ASSERT_EQ(backup(again, &out), 0);
  // (the empty stream itself travels with the named streams)
  EXPECT_EQ(fiotest::blockTypes(out), (std::vector<int>{BLOCK_SECURITY, BLOCK_FILE_DATA, BLOCK_NAMED_STREAMS}));
  fmDeleteFileSpec(again);
}

TEST_F(HlFile, FileDataErrors) {
  opt()->skipNTPermissions = 1;  // the data block comes first
  put("C:\\w\\busy", "b");
  struct Case {
    const char* call;
    DWORD err;
    int want;
  };
  const Case reads[] = {{"CreateFile", ERROR_SHARING_VIOLATION, RC_FIO_IN_USE},
                        {"CreateFile", ERROR_USER_MAPPED_FILE, RC_FIO_IN_USE},
                        {"ReadFile", ERROR_CRC, RC_FIO_READ_ERROR},
                        {"GetFileType", ERROR_INVALID_FUNCTION, RC_FIO_NOT_DISK_FILE}};
  for (const Case& c : reads) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.err));
    fileSpec* s = spec("C:", "\\w", "\\busy");
    fioHandle* h = nullptr;
    ASSERT_EQ(fioOpen(s, nullptr, FIO_MODE_READ, 0, &h), 0);
    hostFaultSet(c.call, c.err, 1);
    uint8_t buf[64];
    uint32_t n = 0;
    EXPECT_EQ(fioRead(h, buf, sizeof buf, &n), c.want);
    hostFaultClear();
    fioClose(h);
    fmDeleteFileSpec(s);
  }
  const Case writes[] = {{"WriteFile", ERROR_CRC, RC_FIO_WRITE_ERROR}, {"WriteFile", ERROR_DISK_FULL, RC_FIO_DISK_FULL}};
  for (const Case& c : writes) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.err));
    fiotest::errorLog().clear();
    fileSpec* s = spec("C:", "\\w", "\\wr");
    fioHandle* h = nullptr;
    ASSERT_EQ(fioOpen(s, nullptr, FIO_MODE_WRITE, 0, &h), 0);
    Bytes in = cat({{4}, header9(2, 2), bytesOf("zz")});
    hostFaultSet(c.call, c.err, 1);
    uint32_t used = 0;
    EXPECT_EQ(fioWrite(h, in.data(), (uint32_t)in.size(), &used), c.want);
    hostFaultClear();
    if (c.want == RC_FIO_WRITE_ERROR) {
      EXPECT_TRUE(fiotest::logged("File IO Error on file 'C:\\w\\wr' from WriteFile"));
    }
    fioClose(h);
    fmDeleteFileSpec(s);
  }
}

// The sparse writer writes every byte of every range, also when two ranges
// meet one buffer, and passes over the holes; the file gets its full length.
TEST_F(HlFile, SparseRangesExact) {
  fioAttrib a = {};
  a.objType = FIO_OBJTYPE_FILE;
  a.size = 64;
  depSet32(&a, DEP_ATTRIBUTES, FILE_ATTRIBUTE_SPARSE_FILE);
  struct Case {
    const char* what;
    std::vector<fioRange> ranges;
    std::vector<size_t> pieces;  // buffer sizes
  };
  const Case cases[] = {
      {"two ranges in one buffer", {{4, 8}, {20, 6}}, {64}},
      {"a range across buffers", {{10, 30}, {50, 4}}, {16, 16, 32}},
      {"a buffer starting at a range's end", {{0, 16}, {16, 8}}, {16, 48}},
      {"no ranges: all written", {}, {64}},
      {"one byte a call", {{0, 1}, {3, 2}, {6, 1}, {40, 24}}, std::vector<size_t>(64, 1)},
      {"ranges and buffers out of step", {{2, 5}, {9, 1}, {12, 30}, {63, 1}}, {7, 7, 7, 7, 7, 7, 7, 7, 8}},
  };
  Bytes data(64);
  for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)('a' + i % 26);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fileSpec* s = spec("C:", "\\w", "\\sp");
    hlHandle* hl = nullptr;
    ASSERT_EQ(HlOpen(s, &a, FIO_MODE_WRITE, 0, nullptr, &hl), 0);
    if (!c.ranges.empty()) {
      ntSparseRec* r = (ntSparseRec*)BXM_CALLOC(1, sizeof(ntSparseRec));
      r->count = (uint32_t)c.ranges.size();
      r->ranges = (fioRange*)BXM_CALLOC(r->count, sizeof(fioRange));
      std::memcpy(r->ranges, c.ranges.data(), r->count * sizeof(fioRange));
      hl->pendingSparse = r;
    }
    void* mech = nullptr;
    ASSERT_EQ(FileOpen(s, &a, FIO_MODE_WRITE, nullptr, &mech, hl), 0);
    size_t at = 0;
    for (size_t n : c.pieces) {
      uint32_t w = 0;
      ASSERT_EQ(FileWrite(mech, data.data() + at, (uint32_t)n, &w), 0);
      EXPECT_EQ(w, n);
      at += n;
    }
    ASSERT_EQ(FileClose(mech), 0);
    hl->flags |= HL_FLAG_NO_ATTRIB;
    ASSERT_EQ(HlClose(hl), 0);
    fmDeleteFileSpec(s);
    Bytes want(64, 0);
    if (c.ranges.empty()) want = data;
    for (const fioRange& r : c.ranges)
      std::copy(data.begin() + r.offset, data.begin() + r.offset + r.length, want.begin() + r.offset);
    EXPECT_EQ(fiotest::bytesOf(get("C:\\w\\sp")), want);
    unlink(lin("C:\\w\\sp").c_str());
  }
}

// The empty data part of an object restored in NT backup format: its
// open makes no handle, which must not be closed.
TEST_F(HlFile, NtBackupFormatRestoreWithoutData) {
  fioAttrib a = {};
  a.objType = FIO_OBJTYPE_FILE;
  depSet32(&a, DEP_NTBACKUP, 1);
  fileSpec* s = spec("C:", "\\w", "\\ntb");
  EXPECT_EQ(restore(s, &a, Bytes{4}), 0);
  fmDeleteFileSpec(s);
}

// Security goes back last; a refusal is logged with its reason and the
// notice that default security is in place, and the close reports it.
TEST_F(HlFile, SecurityRefusedAtClose) {
  put("C:\\w\\s", "s");
  fileSpec* src = spec("C:", "\\w", "\\s");
  fioAttrib a;
  ASSERT_EQ(fioGetAttrib(src, &a, 0), 0);
  Bytes stream;
  ASSERT_EQ(backup(src, &stream), 0);
  fmDeleteFileSpec(src);
  ASSERT_EQ(fiotest::blockTypes(stream), (std::vector<int>{BLOCK_SECURITY, BLOCK_FILE_DATA}));
  struct Case {
    DWORD err;
    const char* text;
  };
  const Case cases[] = {{ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held for restoring NTFS Security"},
                        {ERROR_ACCESS_DENIED, "Access denied attempting to restore NTFS Security Attributes"},
                        {ERROR_INVALID_OWNER, "Win32 RC 1307 occured restoring NTFS Security Attributes"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    fiotest::errorLog().clear();
    fileSpec* dst = spec("C:", "\\w", "\\t");
    fioHandle* h = nullptr;
    ASSERT_EQ(fioOpen(dst, &a, FIO_MODE_WRITE, 0, &h), 0);
    ASSERT_EQ(writeStream(h, stream, 7), 0);
    hostFaultSet("SetFileSecurity", c.err, 1);
    hostFaultSet("SetKernelObjectSecurity", c.err, 1);  // the way round refused too
    EXPECT_EQ(fioClose(h), TransWin32RC((long)c.err, "test"));
    hostFaultClear();
    EXPECT_TRUE(fiotest::logged(c.text));
    EXPECT_TRUE(fiotest::logged("hlClose(): Default NTFS Security Attributes have been set. \n"));
    EXPECT_EQ(get("C:\\w\\t"), "s");  // the steps before still done
    fmDeleteFileSpec(dst);
  }
}

}  // namespace

namespace {

class HlFileClose : public HlFile {
 protected:
  // Restores `in` onto C:\w<ll> with the record; the close runs while the
  // object cannot be opened again by name when `noReopen`.
  int restoreClosing(const char* ll, fioAttrib* a, const Bytes& in, bool noReopen, fileSpec** keep = nullptr) {
    fileSpec* s = spec("C:", "\\w", ll);
    if (keep) {
      *keep = s;
      s->deltaFileType = 1;
      EXPECT_EQ(fmSetAltPath(s, "C:\\w\\obj.delta"), 0);
    }
    fioHandle* h = nullptr;
    int rc = fioOpen(s, a, FIO_MODE_WRITE, 0, &h);
    if (rc == 0) rc = writeStream(h, in, 65536);
    if (noReopen) hostFaultSet("CreateFile", ERROR_ACCESS_DENIED, -1);
    const int crc = h ? fioClose(h) : 0;
    hostFaultClear();
    if (!keep) fmDeleteFileSpec(s);
    return rc ? rc : crc;
  }
};

// A written file gets its times and then its attributes through the handle
// its data went in by: no second open of the name is needed, and the order
// (times before read-only) and the values stay those of the record.
TEST_F(HlFileClose, WrittenFileTakesItsTimesThroughItsDataHandle) {
  put("C:\\w\\model", "abc");
  fioAttrib a = attribOf("C:", "\\w", "\\model");
  const FILETIME created = {0x01020304u, 0x01BE0000u}, written = {0x55667788u, 0x01BF0000u};
  depSetTime(&a, DEP_CREATE_TIME, created);
  depSetTime(&a, DEP_WRITE_TIME, written);
  struct Case {
    const char* ll;
    uint32_t word;
  };
  const Case cases[] = {{"\\plain", FILE_ATTRIBUTE_ARCHIVE},
                        {"\\ro", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE},
                        {"\\hs", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ll);
    depSet32(&a, DEP_ATTRIBUTES, c.word);
    EXPECT_EQ(restoreClosing(c.ll, &a, cat({{4}, header9(2, 3), bytesOf("abc")}), true), 0);
    const std::string win = std::string("C:\\w") + c.ll;
    EXPECT_EQ(get(win), "abc");
    WIN32_FILE_ATTRIBUTE_DATA d = {};
    ASSERT_TRUE(GetFileAttributesExA(win.c_str(), GetFileExInfoStandard, &d));
    EXPECT_EQ(d.ftLastWriteTime.dwLowDateTime, written.dwLowDateTime);
    EXPECT_EQ(d.ftLastWriteTime.dwHighDateTime, written.dwHighDateTime);
    EXPECT_EQ(d.ftCreationTime.dwLowDateTime, created.dwLowDateTime);
    EXPECT_EQ(d.ftCreationTime.dwHighDateTime, created.dwHighDateTime);
    EXPECT_EQ(d.dwFileAttributes, c.word);
    // The handle is closed: the file opens without sharing at once.
    HANDLE h = CreateFileA(win.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
}

// Where the close must open the object by its name (a compressed file, an
// empty one made anew, a delta file whose data went elsewhere) it still
// does: with the name barred that open fails and the times stay unset.
TEST_F(HlFileClose, CloseOpensTheNameWhereTheDataHandleCannotServe) {
  put("C:\\w\\model", "zz");
  fioAttrib base = attribOf("C:", "\\w", "\\model");
  const FILETIME written = {0x55667788u, 0x01BF0000u};
  depSetTime(&base, DEP_WRITE_TIME, written);
  struct Case {
    const char* ll;
    uint32_t word;
    uint64_t size;
    bool delta;
  };
  const Case cases[] = {{"\\cz", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_COMPRESSED, 2, false},
                        {"\\empty", FILE_ATTRIBUTE_ARCHIVE, 0, false},
                        {"\\obj", FILE_ATTRIBUTE_ARCHIVE, 2, true}};
  for (const Case& c : cases) {
    for (bool barred : {true, false}) {
      SCOPED_TRACE(std::string(c.ll) + (barred ? " barred" : " open"));
      fioAttrib a = base;
      depSet32(&a, DEP_ATTRIBUTES, c.word);
      a.size = c.size;
      const Bytes in = c.size ? cat({{4}, header9(2, 2), bytesOf("zz")}) : cat({{4}, header9(2, 0)});
      fileSpec* kept = nullptr;
      const int rc = restoreClosing(c.ll, &a, in, barred, c.delta ? &kept : nullptr);
      if (kept) fmDeleteFileSpec(kept);
      const std::string win = std::string("C:\\w") + c.ll;
      if (barred) {
        EXPECT_NE(rc, 0);
      } else {
        EXPECT_EQ(rc, 0);
        const FILETIME got = writeTime(win.c_str());
        EXPECT_EQ(got.dwLowDateTime, written.dwLowDateTime);
        EXPECT_EQ(got.dwHighDateTime, written.dwHighDateTime);
        EXPECT_EQ(GetFileAttributesA(win.c_str()) & FILE_ATTRIBUTE_COMPRESSED, c.word & FILE_ATTRIBUTE_COMPRESSED);
      }
      if (c.delta)
        EXPECT_FALSE(std::filesystem::exists(lin("C:\\w\\obj.delta")));  // the data went there and it is gone
      else
        EXPECT_EQ(get(win), c.size ? "zz" : "");
      std::filesystem::remove(lin(win.c_str()));
    }
  }
}

}  // namespace
