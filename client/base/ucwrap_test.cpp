/*
 * Runs the wrappers against a simulated Windows whose drive C: is a Linux folder, and checks both
 * what they return and what then exists on disk. The fixture prepares the drive, captures the
 * error log and puts back the global state that tests change: test flags, name mode, code pages
 * and system version. Files are made through put(), which itself uses a wrapper, and looked up
 * through linuxHas(), which goes round them. Several tests arm a fault with code 999, so that a
 * 999 shows the system function was reached and 206 or 120 shows the wrapper answered by itself.
 */
#include "ucwrap.h"
#include <sys/stat.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "errlog.h"
#include "hostfixture.h"
#include "orva/host.h"
#include "osinfo.h"
#include "trace.h"

namespace {

// Filled by capture() in the order the lines are logged and emptied in SetUp, so a test sees just
// its own lines.
std::vector<std::string> gLog;
int capture(const char* text) {
  gLog.push_back(text);
  return 0;
}

// Copies the text into a string so that EXPECT_EQ compares characters; two WCHAR pointers would
// compare by address.
std::u16string w(const WCHAR* s) { return std::u16string(s); }

class UcWrap : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    GetLogicalDrives();  // makes drive_c
    c_ = host_ + "/drive_c";
    // testFlags is global and NameModes changes an entry, so the whole array is copied here and
    // put back in TearDown.
    memcpy(savedTest_, testFlags, sizeof testFlags);
    gLog.clear();
    logMsgSetSink(capture);
  }
  // Undoes the global changes here and not at the end of each test, because a failed ASSERT leaves
  // the test body early. The system version is set before psOsInfoReset(), so that what is read
  // afterwards belongs to "nt4" again.
  void TearDown() override {
    logMsgSetSink(nullptr);
    memcpy(testFlags, savedTest_, sizeof testFlags);
    ucSetUnicodeFilenameMode(0);
    hostSetCodePages(0, 0);
    hostSetOs("nt4", nullptr);
    psOsInfoReset();
    HostTest::TearDown();
  }
  // Creates or overwrites a file through uc_CreateFile and reports false when it can't be created
  // or is written short. err starts at 1, so the check for 0 proves that the wrapper cleared it on
  // success.
  static bool put(const char* name, const std::string& data = "x") {
    DWORD err = 1;
    HANDLE h = uc_CreateFile(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr, &err);
    if (h == INVALID_HANDLE_VALUE) return false;
    EXPECT_EQ(err, 0u);
    DWORD n = 0;
    BOOL ok = WriteFile(h, data.data(), (DWORD)data.size(), &n, nullptr);
    CloseHandle(h);
    return ok && n == data.size();
  }
  // Takes the name as Linux stores it, in UTF-8 and relative to drive_c. Since no wrapper is
  // involved, a wrong conversion on creation can't be hidden by the same wrong conversion on
  // lookup.
  bool linuxHas(const std::string& rel) const {
    struct stat st;
    return stat((c_ + "/" + rel).c_str(), &st) == 0;
  }
  // "C:\" followed by `count` folders of `len` characters each.
  static std::string deepName(const char* root, int count, int len) {
    // Each folder is len - 1 equal letters and one digit. A root that ends in a backslash gets no
    // second one: "C:\" with 6 folders of 60 gives 3 + 6 * 60 + 5 = 368 characters, and a share
    // root gets a separator before the first folder too.
    std::string p = root;
    for (int i = 0; i < count; ++i) {
      if (p.back() != '\\') p += '\\';
      p += std::string((size_t)len - 1, (char)('a' + i)) + std::to_string(i % 10);
    }
    return p;
  }
  // Every folder of `full` below its root (`rootLen` characters).
  static void makeDirs(const std::string& full, size_t rootLen) {
    // Starting past rootLen skips the separator that follows a share root, so the share itself is
    // not created. Parents come before children, since CreateDirectory makes one level at a time.
    for (size_t at = full.find('\\', rootLen + 1);; at = full.find('\\', at + 1)) {
      std::string part = at == std::string::npos ? full : full.substr(0, at);
      DWORD err = 0;
      if (!uc_CreateDirectory(part.c_str(), nullptr, &err)) {
        // Folders left by an earlier call are accepted; any other error ends this helper.
        ASSERT_EQ(err, (DWORD)ERROR_ALREADY_EXISTS) << part;
      }
      // The last round creates the full name and must leave here: npos + 1 wraps to 0, and the
      // search would start again from the front.
      if (at == std::string::npos) break;
    }
  }
  std::string c_;
  TestFlag savedTest_[TF_FLAG_COUNT];
};

// Only full drive and server names get a prefix. "C:rel", "\root" and "rel\x" depend on the
// current drive or folder, which Windows doesn't resolve behind "\\?\", so they have to pass
// unchanged.
TEST_F(UcWrap, LongPathPrefixes) {
  struct Case {
    const char* in;
    std::u16string out;
  } cases[] = {
      {"C:\\a\\b", u"\\\\?\\C:\\a\\b"},
      {"z:\\", u"\\\\?\\z:\\"},
      {"\\\\srv\\share\\x", u"\\\\?\\UNC\\srv\\share\\x"},
      {"rel\\x", u"rel\\x"},
      {"C:rel", u"C:rel"},
      {"\\root", u"\\root"},
      {"\\\\?\\C:\\x", u"\\\\?\\C:\\x"},  // already literal: not prefixed twice
      {"\\\\.\\NUL", u"\\\\.\\NUL"},
      {"C:\\caf\xe9", u"\\\\?\\C:\\caf\u00e9"},  // from the ANSI page (1252)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    WCHAR out[UC_WIDE_PATH_SIZE];
    ASSERT_EQ(psToWideLongPath(c.in, out), out);
    EXPECT_EQ(w(out), c.out);
  }
  // The server form grows most: "\\?\UNC\" (8) replaces the two leading backslashes, so 1281
  // characters become 1281 - 2 + 8 = 1287, and with the terminator they still fit the 1289 units
  // of the buffer.
  std::string longest = "\\\\" + std::string(UC_MAX_NAME - 2, 'x');
  WCHAR out[UC_WIDE_PATH_SIZE];
  ASSERT_NE(psToWideLongPath(longest.c_str(), out), nullptr);
  EXPECT_EQ(w(out).size(), 7u + UC_MAX_NAME - 1);
}

// Names past MAX_PATH work through every wrapper, on drives and shares;
// without the prefix the same wide name is refused by the system.
TEST_F(UcWrap, LongNamesOnDrivesAndShares) {
  ASSERT_EQ(mkdir((host_ + "/share").c_str(), 0700), 0);
  ASSERT_TRUE(hostMapShare("FILESRV", "data", host_ + "/share"));
  for (const char* root : {"C:\\", "\\\\FILESRV\\data"}) {
    SCOPED_TRACE(root);
    std::string dir = deepName(root, 6, 60);
    ASSERT_GT(dir.size(), 300u);
    makeDirs(dir, strlen(root));
    std::string file = dir + "\\file.txt";
    ASSERT_TRUE(put(file.c_str(), "hello"));
    DWORD err = 1;
    DWORD a = uc_GetFileAttributes(file.c_str(), &err);
    EXPECT_NE(a, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(err, 0u);
    WCHAR plain[UC_WIDE_PATH_SIZE];
    MultiByteToWideChar(CP_ACP, 0, file.c_str(), -1, plain, UC_WIDE_PATH_SIZE);
    EXPECT_EQ(GetFileAttributesW(plain), INVALID_FILE_ATTRIBUTES) << "the system needs the prefix";
    std::string moved = dir + "\\moved.txt";
    EXPECT_TRUE(uc_MoveFile(file.c_str(), moved.c_str(), &err)) << err;
    // The hidden attribute is used because it can be read back and, unlike read-only, doesn't stop
    // the deletion below.
    EXPECT_TRUE(uc_SetFileAttributes(moved.c_str(), FILE_ATTRIBUTE_HIDDEN, &err)) << err;
    EXPECT_EQ(uc_GetFileAttributes(moved.c_str(), &err) & FILE_ATTRIBUTE_HIDDEN, (DWORD)FILE_ATTRIBUTE_HIDDEN);
    ucFindData fd;
    HANDLE s = uc_FindFirstFile((dir + "\\*.txt").c_str(), &fd, &err);
    ASSERT_NE(s, INVALID_HANDLE_VALUE) << err;
    EXPECT_STREQ(fd.cFileName, "moved.txt");
    EXPECT_EQ(fd.nFileSizeLow, 5u);
    // The pattern matches one file, so the second step must end the search with FALSE and the "no
    // more files" code, which callers need to tell the end from a real failure.
    EXPECT_FALSE(uc_FindNextFile(s, &fd, &err));
    EXPECT_EQ(err, (DWORD)ERROR_NO_MORE_FILES);
    FindClose(s);
    EXPECT_TRUE(uc_DeleteFile(moved.c_str(), &err)) << err;
    EXPECT_TRUE(uc_RemoveDirectory(dir.c_str(), &err)) << err;
  }
}

// Too long for the wrapper: 206 and no call made (the armed fault of the
// system function is still there afterwards).
TEST_F(UcWrap, TooLongNamesAreRefusedBeforeTheCall) {
  struct Case {
    const char* call;
    size_t limit;
    // Makes the call with otherwise valid arguments and returns its error code. Each starts e at
    // 1, so a wrapper that left *error alone would show up as 1.
    std::function<DWORD(const char*)> run;
  } cases[] = {
      {"DeleteFile", UC_MAX_NAME,
       [](const char* p) {
         DWORD e = 1;
         EXPECT_FALSE(uc_DeleteFile(p, &e));
         return e;
       }},
      {"CreateFile", UC_MAX_NAME,
       [](const char* p) {
         DWORD e = 1;
         EXPECT_EQ(uc_CreateFile(p, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr, &e), INVALID_HANDLE_VALUE);
         return e;
       }},
      {"GetFileAttributes", UC_MAX_NAME,
       [](const char* p) {
         DWORD e = 1;
         EXPECT_EQ(uc_GetFileAttributes(p, &e), INVALID_FILE_ATTRIBUTES);
         return e;
       }},
      {"CreateDirectory", UC_MAX_DIR_NAME,
       [](const char* p) {
         DWORD e = 1;
         EXPECT_FALSE(uc_CreateDirectory(p, nullptr, &e));
         return e;
       }},
      {"CreateFile", UC_MAX_DIRHANDLE_NAME,
       [](const char* p) {
         HANDLE h;
         return getDirectoryHandle(p, &h);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.limit));
    // The uncut name has 3 + 30 * 100 + 29 = 3032 characters, enough to cut to each limit. Built
    // from short folders, it has no single component that is too long, so just the total length
    // matters.
    std::string at = deepName("C:\\", 30, 100).substr(0, c.limit);
    std::string over = at + "x";
    // Armed for one call. The over-long name must leave the fault unused, and the name one
    // character shorter must then hit it; running them the other way round would prove nothing
    // about the first.
    hostFaultSet(c.call, 999, 1);
    EXPECT_EQ(c.run(over.c_str()), (DWORD)ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(c.run(at.c_str()), 999u) << "the limit itself still reaches the system";
    hostFaultClear();
    // With the fault gone the name fails or succeeds on its own merits, but a length of exactly
    // the limit must not give 206.
    EXPECT_NE(c.run(at.c_str()), (DWORD)ERROR_FILENAME_EXCED_RANGE);
  }
}

// Unicode mode takes names as UTF-8, ANSI mode as the ANSI page; the test
// flag DISPLAYNATIVECP keeps the ANSI page in Unicode mode.
TEST_F(UcWrap, NameModes) {
  const char* utf8 = "C:\\caf\xc3\xa9.txt";  // "café.txt" in UTF-8
  const char* ansi = "C:\\caf\xe9.txt";       // the same name in 1252
  struct Case {
    int unicode;
    int nativeFlag;
    const char* name;
    const char* onDisk;  // UTF-8 on Linux
  } cases[] = {
      {1, 0, utf8, "caf\xc3\xa9.txt"},
      {0, 0, ansi, "caf\xc3\xa9.txt"},
      {0, 0, utf8, "caf\xc3\x83\xc2\xa9.txt"},  // two ANSI characters
      {1, 1, utf8, "caf\xc3\x83\xc2\xa9.txt"},
  };
  // In the rows with four bytes on disk, C3 and A9 are read as two characters of page 1252, U+00C3
  // and U+00A9, and each takes two bytes in UTF-8: C3 83 C2 A9. The name on disk thus tells which
  // conversion was used.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.onDisk);
    ucSetUnicodeFilenameMode(c.unicode);
    testFlags[TF_DISPLAYNATIVECP].on = (unsigned char)c.nativeFlag;
    ASSERT_TRUE(put(c.name));
    EXPECT_TRUE(linuxHas(c.onDisk));
    ucFindData fd;
    DWORD err = 1;
    HANDLE s = uc_FindFirstFile("C:\\caf*.txt", &fd, &err);
    ASSERT_NE(s, INVALID_HANDLE_VALUE) << err;
    // Skips the three characters "C:\", since a find record holds the bare name. A caller can
    // therefore join the found name to its folder and pass it back to a wrapper in the same mode.
    EXPECT_STREQ(fd.cFileName, c.name + 3) << "the find record speaks the same page";
    FindClose(s);
    DWORD e = 1;
    EXPECT_TRUE(uc_DeleteFile(c.name, &e)) << e;
    EXPECT_FALSE(linuxHas(c.onDisk));
  }
}

// Calls in a row with the same name, another name, the same bytes under
// another ANSI page or in the other name mode each reach the file their
// own conversion names.
TEST_F(UcWrap, EachCallConvertsUnderTheCurrentPageAndMode) {
  struct Case {
    unsigned acp;
    int unicode;
    const char* name;
    const char* onDisk;
  } cases[] = {
      {1252, 0, "C:\\caf\xe9.txt", "caf\xc3\xa9.txt"},
      {1253, 0, "C:\\caf\xe9.txt", "caf\xce\xb9.txt"},  // iota under the Greek page
      {1252, 0, "C:\\caf\xe9.txt", "caf\xc3\xa9.txt"},
      {1252, 0, "C:\\cafe.txt", "cafe.txt"},
      {1252, 0, "C:\\caf\xc3\xa9.txt", "caf\xc3\x83\xc2\xa9.txt"},
      {1252, 1, "C:\\caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
      {1252, 0, "C:\\caf\xc3\xa9.txt", "caf\xc3\x83\xc2\xa9.txt"},
  };
  // The rows depend on their order: neighbours share the bytes but differ in page or mode, or
  // share both but differ in name. A conversion kept from the call before would reach the wrong
  // file, for example byte E9 as é after the switch to page 1253.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.onDisk) + " page " + std::to_string(c.acp));
    hostSetCodePages(c.acp, 850);
    ucSetUnicodeFilenameMode(c.unicode);
    ASSERT_TRUE(put(c.name));
    EXPECT_TRUE(linuxHas(c.onDisk));
    DWORD e = 1;
    EXPECT_TRUE(uc_DeleteFile(c.name, &e)) << e;
    EXPECT_FALSE(linuxHas(c.onDisk));
  }
}

// In Unicode mode a name that does not fit is refused whole, never cut to
// a shorter name.
TEST_F(UcWrap, UnicodeNamesAreNeverCut) {
  ucSetUnicodeFilenameMode(1);
  struct Case {
    const char* call;
    // The limit for the target name in the call under test; for MoveFile the source is a short
    // fixed name, so only the target can be too long.
    int units;  // the terminator included
    std::function<DWORD(const char*)> run;
  } cases[] = {
      {"CreateFile", UC_UTF16_CREATEFILE,
       [](const char* p) {
         DWORD e = 1;
         EXPECT_EQ(uc_CreateFile(p, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr, &e), INVALID_HANDLE_VALUE);
         return e;
       }},
      {"CreateDirectory", UC_UTF16_OTHER,
       [](const char* p) {
         DWORD e = 1;
         EXPECT_FALSE(uc_CreateDirectory(p, nullptr, &e));
         return e;
       }},
      {"MoveFile", UC_UTF16_OTHER,
       [](const char* p) {
         DWORD e = 1;
         EXPECT_FALSE(uc_MoveFile("C:\\a", p, &e));
         return e;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // Two-byte characters: the limit counts UTF-16 units, not bytes.
    std::string fits = "C:\\";
    // Fills up to units - 1 units, leaving one for the terminator: for 360 that is 3 + 356 = 359.
    // Most characters take two bytes, so the name has 707 bytes, far below UC_MAX_NAME, and the
    // byte limit can't be what refuses it. A separator every 40 units keeps components short.
    for (int i = 3; i < c.units - 1; ++i) fits += (i % 40 == 0) ? "\\" : "\xc3\xa9";
    hostFaultSet(c.call, 999, 1);
    EXPECT_EQ(c.run((fits + "\xc3\xa9").c_str()), (DWORD)ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(c.run(fits.c_str()), 999u) << "the longest name that fits reaches the system";
    hostFaultClear();
  }
  DWORD err = 0;
  // C3 opens a two-byte sequence that never ends. This gives its own error and not 206, and no
  // folder "cut" may appear from the part that is readable.
  EXPECT_FALSE(uc_CreateDirectory("C:\\cut\xc3", nullptr, &err)) << "a name ending inside a sequence";
  EXPECT_EQ(err, (DWORD)ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_FALSE(linuxHas("cut"));
}

TEST_F(UcWrap, ConversionHelpers) {
  // Room for 7 units and the terminator: "abcdefg" fits exactly and "abcdefgh" is one too long.
  WCHAR wide[8];
  EXPECT_EQ(psUtf8ToUtf16(wide, "ab\xe2\x82\xac", 8), wide);
  EXPECT_EQ(w(wide), u"ab\u20ac");
  EXPECT_EQ(psUtf8ToUtf16(wide, "abcdefgh", 8), nullptr) << "8 units and the end do not fit";
  EXPECT_EQ(wide[0], 0);
  EXPECT_NE(psUtf8ToUtf16(wide, "abcdefg", 8), nullptr);
  char text[6];
  // Filling the buffer with Q makes sure the terminator comes from the function. Two é need 4
  // bytes plus the end and fit in 6; two euro signs need 6 plus the end and don't.
  memset(text, 'Q', sizeof text);
  EXPECT_EQ(psUtf16ToUtf8(text, u"\u00e9\u00e9", 6), text);
  EXPECT_STREQ(text, "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(psUtf16ToUtf8(text, u"\u20ac\u20ac", 6), nullptr);
  EXPECT_EQ(text[0], 0);
  char ansi[4];
  // Three characters and the terminator fill the 4 bytes exactly; the euro sign is the single byte
  // 80 in page 1252.
  EXPECT_STREQ(psWideToAnsi(ansi, u"\u00e9t\u20ac", 4), "\xe9t\x80");
  EXPECT_EQ(psWideToAnsi(ansi, u"long", 4), nullptr);
  EXPECT_EQ(ansi[0], 0);
}

// Short names come through the find record too; times and sizes are the
// wide record's.
TEST_F(UcWrap, FindRecordCarriesEverything) {
  // 70000 bytes don't fit in 16 bits, so a size cut on the way into the narrow record would show.
  // The pattern below is in lower case and must still match.
  ASSERT_TRUE(put("C:\\Long File Name.text", std::string(70000, 'z')));
  ucFindData fd;
  DWORD err = 1;
  HANDLE s = uc_FindFirstFile("C:\\long*", &fd, &err);
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  FindClose(s);
  EXPECT_STREQ(fd.cFileName, "Long File Name.text");
  EXPECT_STREQ(fd.cAlternateFileName, "LONGFI~1.TEX");
  EXPECT_EQ(fd.nFileSizeLow, 70000u);
  EXPECT_EQ(fd.dwFileAttributes, (DWORD)FILE_ATTRIBUTE_ARCHIVE);
  WIN32_FIND_DATAW wd;
  // Reads the same file through the wide function directly, as the reference for the times. Both
  // searches are closed before the comparison, since the records are the caller's own buffers.
  s = FindFirstFileW(u"C:\\long*", &wd);
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  FindClose(s);
  EXPECT_EQ(memcmp(&fd.ftLastWriteTime, &wd.ftLastWriteTime, sizeof wd.ftLastWriteTime), 0);
  EXPECT_EQ(memcmp(&fd.ftCreationTime, &wd.ftCreationTime, sizeof wd.ftCreationTime), 0);
  EXPECT_EQ(uc_FindFirstFile("C:\\none*", &fd, &err), INVALID_HANDLE_VALUE);
  EXPECT_EQ(err, (DWORD)ERROR_FILE_NOT_FOUND);
}

// Windows 9x: the ANSI functions with the name as given (also in Unicode
// mode); no security calls and no directory handles.
TEST_F(UcWrap, Windows9x) {
  // Both calls are needed in this order: the first changes the simulated system, the second makes
  // the wrappers see it.
  hostSetOs("98", nullptr);
  psOsInfoReset();
  ucSetUnicodeFilenameMode(1);
  ASSERT_TRUE(put("C:\\caf\xe9.txt"));
  EXPECT_TRUE(linuxHas("caf\xc3\xa9.txt"));
  DWORD err = 0;
  // At 303 characters the name is below UC_MAX_NAME, so the wrapper lets it through and the 206
  // comes from the ANSI function.
  std::string longName = "C:\\" + std::string(300, 'l');
  EXPECT_FALSE(uc_DeleteFile(longName.c_str(), &err));
  EXPECT_EQ(err, (DWORD)ERROR_FILENAME_EXCED_RANGE) << "no long paths on 9x";
  ucFindData fd;
  HANDLE s = uc_FindFirstFile("C:\\caf*", &fd, &err);
  ASSERT_NE(s, INVALID_HANDLE_VALUE) << err;
  EXPECT_STREQ(fd.cFileName, "caf\xe9.txt");
  FindClose(s);
  BYTE sd[256];
  DWORD need = 7;
  // If the wrapper called the system, err would be 999; error 120 therefore shows that it answered
  // first. For the same reason sd can stay unfilled.
  hostFaultSet("GetFileSecurity", 999, -1);
  EXPECT_FALSE(uc_GetFileSecurity("C:\\caf\xe9.txt", DACL_SECURITY_INFORMATION, sd, sizeof sd, &need, &err));
  EXPECT_EQ(err, (DWORD)ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_FALSE(uc_SetFileSecurity("C:\\caf\xe9.txt", DACL_SECURITY_INFORMATION, sd, &err));
  EXPECT_EQ(err, (DWORD)ERROR_CALL_NOT_IMPLEMENTED);
  HANDLE h;
  EXPECT_EQ(getDirectoryHandle("C:\\", &h), (DWORD)ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_TRUE(uc_MoveFile("C:\\caf\xe9.txt", "C:\\b.txt", &err)) << err;
  EXPECT_TRUE(uc_DeleteFile("C:\\b.txt", &err)) << err;
}

TEST_F(UcWrap, DirectoriesAndSecurityOnNt) {
  DWORD err = 1;
  ASSERT_TRUE(uc_CreateDirectory("C:\\empty", nullptr, &err));
  EXPECT_EQ(err, 0u);
  EXPECT_FALSE(uc_CreateDirectory("C:\\empty", nullptr, &err));
  EXPECT_EQ(err, (DWORD)ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(uc_RemoveDirectory("C:\\empty", &err)) << err;
  EXPECT_FALSE(linuxHas("empty"));

  ASSERT_TRUE(put("C:\\f.txt"));
  DWORD need = 0;
  // A null buffer of length 0 asks for the size: the call fails with the "insufficient buffer"
  // code and leaves the bytes required in need, which sizes sd for the second call.
  EXPECT_FALSE(uc_GetFileSecurity("C:\\f.txt", DACL_SECURITY_INFORMATION, nullptr, 0, &need, &err));
  EXPECT_EQ(err, (DWORD)ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> sd(need);
  ASSERT_TRUE(uc_GetFileSecurity("C:\\f.txt", DACL_SECURITY_INFORMATION, sd.data(), need, &need, &err));
  EXPECT_EQ(err, 0u);
  EXPECT_TRUE(uc_SetFileSecurity("C:\\f.txt", DACL_SECURITY_INFORMATION, sd.data(), &err)) << err;
  // A missing file must be reported as such even when only the size is asked for, so callers can't
  // take it for the first step of the pair above.
  EXPECT_FALSE(uc_GetFileSecurity("C:\\none.txt", DACL_SECURITY_INFORMATION, nullptr, 0, &need, &err));
  EXPECT_EQ(err, (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(UcWrap, DirectoryHandle) {
  ASSERT_EQ(traceInit(), 0);
  std::string trace = hostLinuxPath("C:\\trace.out");
  ASSERT_EQ(traceOpenFile("C:\\trace.out"), 0);
  // Saved by hand because this fixture restores testFlags but not traceFlags. It has to be read
  // before traceSetFlags turns FS on.
  unsigned char fs = traceFlags[TR_FS];
  ASSERT_EQ(traceSetFlags("FS -PREFIX -TIMESTAMP"), 0);
  DWORD err = 0;
  ASSERT_TRUE(uc_CreateDirectory("C:\\d", nullptr, &err));
  HANDLE h = nullptr;
  // The handle covers the audit part of the security too, and Windows grants that only with the
  // security privilege enabled.
  EXPECT_EQ(getDirectoryHandle("C:\\d", &h), (DWORD)ERROR_PRIVILEGE_NOT_HELD) << "system security access";
  HANDLE tok;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &tok));
  TOKEN_PRIVILEGES tp{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_SECURITY_NAME, &tp.Privileges[0].Luid));
  // This can return TRUE even if the privilege was not granted, so the real proof is that the next
  // getDirectoryHandle succeeds.
  ASSERT_TRUE(AdjustTokenPrivileges(tok, FALSE, &tp, sizeof tp, nullptr, nullptr));
  EXPECT_EQ(getDirectoryHandle("C:\\d", &h), 0u);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_TRUE(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  CloseHandle(h);
  // Asked while the privilege is still on; otherwise the missing privilege could answer in place
  // of the missing folder.
  EXPECT_EQ(getDirectoryHandle("C:\\nothere", &h), (DWORD)ERROR_FILE_NOT_FOUND);
  // The privilege belongs to the token of the whole process, so it is switched off again before
  // later tests run.
  tp.Privileges[0].Attributes = 0;
  AdjustTokenPrivileges(tok, FALSE, &tp, sizeof tp, nullptr, nullptr);
  CloseHandle(tok);
  traceClose();
  traceTerm();
  traceFlags[TR_FS] = fs;
  EXPECT_NE(orva::test::readFile(trace).find("getDirectoryHandle(C:\\d): Entry.\n"), std::string::npos);
}

int fortyTwo() { return 42; }

TEST_F(UcWrap, RunTimeLoading) {
  hostRegisterLibrary("ucwraptest.dll", {{"FortyTwo", &fortyTwo}, {"Hidden", &fortyTwo}});
  // The name is given without its extension and in other case, as LoadLibrary allows; it must
  // still find "ucwraptest.dll".
  HMODULE lib = reinterpret_cast<HMODULE>(1);
  ASSERT_EQ(DynaLoadLibrary("UcWrapTest", &lib), 0);
  ASSERT_NE(lib, nullptr);
  FARPROC fn = nullptr;
  ASSERT_EQ(DynaLoadFunction(lib, "FortyTwo", &fn), 0);
  EXPECT_EQ(reinterpret_cast<int (*)()>(fn)(), 42);
  EXPECT_TRUE(gLog.empty());

  hostHideFunction("ucwraptest.dll", "Hidden", true);
  // Starts from a valid pointer, so null afterwards proves that a failed lookup clears the slot. A
  // caller that ignores the result then can't call an old function.
  fn = reinterpret_cast<FARPROC>(&fortyTwo);
  EXPECT_EQ(DynaLoadFunction(lib, "Hidden", &fn), 131);
  EXPECT_EQ(fn, nullptr);
  FreeLibrary(lib);

  hostHideLibrary("ucwraptest.dll", true);
  // lib still holds the handle freed above, and a failed load must replace it with null.
  EXPECT_EQ(DynaLoadLibrary("ucwraptest.dll", &lib), 131);
  EXPECT_EQ(lib, nullptr);
  // Both failures give 131 because 127 and 126 have no entry of their own in the table; only the
  // logged Win32 code and call text tell them apart.
  EXPECT_EQ(gLog, (std::vector<std::string>{"TransWin32RC(): Win32 RC 127 from DynaLoadFunction() GetProcAddress\n",
                                            "TransWin32RC(): Win32 RC 126 from DynaLoadLibrary() LoadLibrary\n"}));
}

TEST_F(UcWrap, DelayedMoveWithoutTarget) {
  ASSERT_TRUE(put("C:\\old.dll"));
  DWORD err = 1;
  // The call succeeds although nothing has happened yet: the deletion is only noted for the next
  // start, so the file must remain until hostReboot().
  ASSERT_TRUE(uc_MoveFileEx("C:\\old.dll", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT, &err)) << err;
  EXPECT_TRUE(linuxHas("old.dll"));
  EXPECT_EQ(hostReboot(), 1);
  EXPECT_FALSE(linuxHas("old.dll"));
}

}  // namespace
