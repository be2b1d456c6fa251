// Directory search: Windows wildcards, "." and "..", order, short names and
// the search's errors.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "hostfixture.h"
#include "owndacl.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

class Find : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(CreateDirectoryA("C:\\d", nullptr));
    for (const char* n : {"a.txt", "b.TXT", "abc", "abc.def.txt", "Long File Name.html", "x.tx", ".hidden",
                          "README", "data.txtx"})
      make((std::string("C:\\d\\") + n).c_str());
    ASSERT_TRUE(CreateDirectoryA("C:\\d\\Sub", nullptr));
  }
  static void make(const char* name) {
    HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
    CloseHandle(h);
  }
  // The names a search reports, in order; "<err N>" when it fails.
  static std::vector<std::string> names(const char* pattern) {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(pattern, &fd);
    if (h == INVALID_HANDLE_VALUE) return {"<err " + std::to_string(GetLastError()) + ">"};
    std::vector<std::string> v{fd.cFileName};
    while (FindNextFileA(h, &fd)) v.push_back(fd.cFileName);
    DWORD end = GetLastError();
    FindClose(h);
    if (end != ERROR_NO_MORE_FILES) v.push_back("<end " + std::to_string(end) + ">");
    return v;
  }
};

using V = std::vector<std::string>;

TEST_F(Find, WildcardsFollowWindowsRules) {
  struct Case {
    const char* pattern;
    V expect;
  } cases[] = {
      {"*", {".", "..", ".hidden", "a.txt", "abc", "abc.def.txt", "b.TXT", "data.txtx", "Long File Name.html",
             "README", "Sub", "x.tx"}},
      {"*.*", {".", "..", ".hidden", "a.txt", "abc", "abc.def.txt", "b.TXT", "data.txtx", "Long File Name.html",
               "README", "Sub", "x.tx"}},
      // ".txt" also finds DATA~1.TXT, the short name of "data.txtx", as Windows does.
      {"*.txt", {"a.txt", "abc.def.txt", "b.TXT", "data.txtx"}},
      {"*.TXT", {"a.txt", "abc.def.txt", "b.TXT", "data.txtx"}},
      // HIDDEN~1, the short name of ".hidden", has no extension.
      {"*.", {".", "..", ".hidden", "abc", "README", "Sub"}},
      {"?.txt", {"a.txt", "b.TXT"}},
      {"???", {"abc", "Sub"}},
      {"a?c", {"abc"}},
      {"abc.*", {"abc", "abc.def.txt"}},
      {"abc.", {"abc"}},
      {"x.tx?", {"x.tx"}},
      {"*.htm", {"Long File Name.html"}},
      {"LONGFI~1.HTM", {"Long File Name.html"}},
      {"*e*", {".hidden", "abc.def.txt", "Long File Name.html", "README"}},
      {"a*", {"a.txt", "abc", "abc.def.txt"}},
      {"*.zzz", {"<err 2>"}},
      {"readme", {"README"}},
      {"nothere", {"<err 2>"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(names((std::string("C:\\d\\") + c.pattern).c_str()), c.expect);
  }
}

TEST_F(Find, ErrorsOfTheSearch) {
  EXPECT_EQ(names("C:\\nodir\\*"), V{"<err 3>"});
  EXPECT_EQ(names("C:\\nodir\\deeper\\*"), V{"<err 3>"});
  EXPECT_EQ(names("C:\\d\\a.txt\\*"), V{"<err 267>"});
  EXPECT_EQ(names("C:\\d\\"), V{"<err 2>"});
  EXPECT_EQ(names("C:\\d\\a|b"), V{"<err 123>"});
  EXPECT_EQ(names("Q:\\*"), V{"<err 3>"});
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA("C:\\d\\a.txt", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(FindNextFileA(h, &fd));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(h));
  HANDLE file = CreateFileA("C:\\d\\a.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(FindClose(file));  // not a search
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  CloseHandle(file);
  hostFaultSet("FindFirstFile", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(names("C:\\d\\*"), V{"<err 5>"});
  hostFaultSet("FindNextFile", ERROR_NETNAME_DELETED, 1);
  EXPECT_EQ(names("C:\\d\\a*"), (V{"a.txt", "<end 64>"}));
}

TEST_F(Find, RootsHaveNoDotEntries) {
  V v = names("C:\\*");
  EXPECT_EQ(std::count(v.begin(), v.end(), "."), 0);
  EXPECT_NE(std::find(v.begin(), v.end(), "d"), v.end());
}

TEST_F(Find, RecordsCarryAttributesSizesTimesAndShortNames) {
  HANDLE h = CreateFileA("C:\\d\\a.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n;
  ASSERT_TRUE(WriteFile(h, "12345", 5, &n, nullptr));
  FILETIME c{0x11111100, 0x01C00000}, w{0x22222200, 0x01C10000};
  ASSERT_TRUE(SetFileTime(h, &c, nullptr, &w));
  CloseHandle(h);
  ASSERT_TRUE(SetFileAttributesA("C:\\d\\a.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  WIN32_FIND_DATAW fd;
  std::u16string pat = u"C:\\D\\A.TXT";
  h = FindFirstFileW(reinterpret_cast<LPCWSTR>(pat.c_str()), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FindClose(h);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(fd.cFileName)), u"a.txt");  // the name on disk
  EXPECT_EQ(fd.cAlternateFileName[0], 0);  // already an 8.3 name
  EXPECT_EQ(fd.dwFileAttributes, (DWORD)(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(fd.nFileSizeLow, 5u);
  EXPECT_EQ(fd.nFileSizeHigh, 0u);
  EXPECT_EQ(CompareFileTime(&fd.ftCreationTime, &c), 0);
  EXPECT_EQ(CompareFileTime(&fd.ftLastWriteTime, &w), 0);

  WIN32_FIND_DATAA fa;
  h = FindFirstFileA("C:\\d\\long*", &fa);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FindClose(h);
  EXPECT_STREQ(fa.cAlternateFileName, "LONGFI~1.HTM");
  h = FindFirstFileA("C:\\d\\sub", &fa);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FindClose(h);
  EXPECT_STREQ(fa.cFileName, "Sub");
  EXPECT_EQ(fa.dwFileAttributes, (DWORD)FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(Find, ShortNamesAreNumberedAndFoundAgain) {
  make("C:\\d\\Long File Name2.html");
  make("C:\\d\\program files");
  make("C:\\d\\My Document.txt");
  struct Case {
    const char* longName;
    const char* shortName;
  } cases[] = {
      {"Long File Name.html", "LONGFI~1.HTM"},
      {"Long File Name2.html", "LONGFI~2.HTM"},
      {"program files", "PROGRA~1"},
      {"My Document.txt", "MYDOCU~1.TXT"},
      {".hidden", "HIDDEN~1"},
      {"abc.def.txt", "ABCDEF~1.TXT"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.longName);
    std::string l = std::string("C:\\d\\") + c.longName, s = std::string("C:\\d\\") + c.shortName;
    char buf[MAX_PATH];
    ASSERT_GT(GetShortPathNameA(l.c_str(), buf, sizeof buf), 0u);
    EXPECT_EQ(std::string(buf), std::string("C:\\d\\") + c.shortName);
    ASSERT_GT(GetLongPathNameA(s.c_str(), buf, sizeof buf), 0u);
    EXPECT_EQ(std::string(buf), l);
    EXPECT_NE(GetFileAttributesA(s.c_str()), INVALID_FILE_ATTRIBUTES);
  }
  char buf[MAX_PATH];
  EXPECT_EQ(GetShortPathNameA("C:\\d\\nothere.txt", buf, sizeof buf), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

// Each entry is read as the search reaches it: a change another process
// makes after FindFirstFile shows, a name removed meanwhile is passed over,
// and a later lookup of the entry agrees with what the search said.
TEST_F(Find, EntriesAreReadWhenReachedAndAnotherProcessesChangesShow) {
  for (const char* n : {"C:\\d\\t1", "C:\\d\\t2", "C:\\d\\t3", "C:\\d\\t4"}) make(n);
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA("C:\\d\\t*", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(fd.cFileName, "t1");
  EXPECT_EQ(fd.dwFileAttributes, (DWORD)FILE_ATTRIBUTE_ARCHIVE);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool ok = SetFileAttributesA("C:\\d\\t3", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM) &&
              DeleteFileA("C:\\d\\t2") && SetFileAttributesA("C:\\d\\t4", FILE_ATTRIBUTE_READONLY);
    _exit(ok ? 0 : 1);
  }
  ASSERT_EQ(orva::test::waitChildWithin(pid, 10000), 0) << "the child failed or did not end";
  ASSERT_TRUE(FindNextFileA(h, &fd));
  EXPECT_STREQ(fd.cFileName, "t3");  // t2 went between the listing and its turn
  EXPECT_EQ(fd.dwFileAttributes, (DWORD)(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  ASSERT_TRUE(FindNextFileA(h, &fd));
  EXPECT_STREQ(fd.cFileName, "t4");
  EXPECT_EQ(fd.dwFileAttributes, (DWORD)FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(FindNextFileA(h, &fd));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
  FindClose(h);
  EXPECT_EQ(GetFileAttributesA("C:\\d\\t3"), (DWORD)(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  EXPECT_EQ(GetFileAttributesA("C:\\d\\t2"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesA("C:\\d\\t4"), (DWORD)FILE_ATTRIBUTE_READONLY);
}

// An entry's stored record is looked for in the folder listed, not in
// another holding the same name, and a Linux link in the folder shows the
// record of what it names; with the layer's extended attributes off, the
// side tables answer the same.
TEST_F(Find, EntriesTakeTheRecordsOfTheirOwnFolder) {
  ASSERT_TRUE(CreateDirectoryA("C:\\p", nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\q", nullptr));
  make("C:\\p\\same.txt");
  make("C:\\q\\same.txt");
  ASSERT_TRUE(SetFileAttributesA("C:\\p\\same.txt", FILE_ATTRIBUTE_HIDDEN));
  ASSERT_EQ(symlink("../p/same.txt", hostLinuxPath("C:\\q\\link.txt").c_str()), 0);
  auto attrs = [](const char* pattern) {
    std::vector<std::string> v;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(pattern, &fd);
    if (h == INVALID_HANDLE_VALUE) return v;
    do
      if (fd.cFileName[0] != '.') v.push_back(std::string(fd.cFileName) + "=" + std::to_string(fd.dwFileAttributes));
    while (FindNextFileA(h, &fd));
    FindClose(h);
    return v;
  };
  const V p{"same.txt=" + std::to_string(FILE_ATTRIBUTE_HIDDEN)};
  const V q{"link.txt=" + std::to_string(FILE_ATTRIBUTE_HIDDEN), "same.txt=" + std::to_string(FILE_ATTRIBUTE_ARCHIVE)};
  EXPECT_EQ(attrs("C:\\p\\*"), p);
  EXPECT_EQ(attrs("C:\\q\\*"), q);
  hostFaultSet("xattr", ENOTSUP, -1);
  ASSERT_TRUE(SetFileAttributesA("C:\\q\\same.txt", FILE_ATTRIBUTE_SYSTEM));
  EXPECT_EQ(attrs("C:\\q\\s*"), V{"same.txt=" + std::to_string(FILE_ATTRIBUTE_SYSTEM)});
  hostFaultClear("xattr");
}

// A search for one name (no wildcards), by the name in any case or by its
// short name, reports the same name and short name as the folder's listing;
// a long name made behind the layer's back has its short name at once.
TEST_F(Find, OneNameSearchAgreesWithTheListing) {
  ASSERT_EQ(close(open(hostLinuxPath("C:\\d\\made outside.text").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  std::vector<std::pair<std::string, std::string>> listed;
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA("C:\\d\\*", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  do
    if (fd.cFileName[0] != '.' || fd.cFileName[1] == 'h') listed.emplace_back(fd.cFileName, fd.cAlternateFileName);
  while (FindNextFileA(h, &fd));
  FindClose(h);
  ASSERT_EQ(listed.size(), 11u);
  int withShort = 0;
  for (auto& [name, alt] : listed) {
    std::string upper = name;
    for (char& c : upper) c = (char)toupper((unsigned char)c);
    for (const std::string& asked : {name, upper, alt}) {
      if (asked.empty()) continue;
      SCOPED_TRACE(name + " asked as " + asked);
      WIN32_FIND_DATAA one;
      h = FindFirstFileA(("C:\\d\\" + asked).c_str(), &one);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(std::string(one.cFileName), name);
      EXPECT_EQ(std::string(one.cAlternateFileName), alt);
      EXPECT_FALSE(FindNextFileA(h, &one));
      FindClose(h);
    }
    withShort += !alt.empty();
  }
  EXPECT_EQ(withShort, 5);  // .hidden, abc.def.txt, Long File Name.html, data.txtx, made outside.text
  EXPECT_NE(std::find(listed.begin(), listed.end(), std::make_pair(std::string("made outside.text"), std::string("MADEOU~1.TEX"))),
            listed.end());
}

// Entries come sorted by their upper-cased names, names equal but for case
// by their bytes on disk; with and without names beyond ASCII.
TEST_F(Find, ListingOrderIsByUpperCaseThenByDiskName) {
  struct Case {
    const char* dir;
    std::vector<std::string> disk;
    V expect;
  } cases[] = {
      {"ascii", {"b", "B", "a", "z", "Ab", "aB"}, {"a", "Ab", "aB", "B", "b", "z"}},
      {"wide", {"b", "B", "a", "z", "\xc3\xa9", "\xc3\x89x"}, {"a", "B", "b", "z", "\xc3\xa9", "\xc3\x89x"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string d = hostLinuxPath("C:\\d") + "/" + c.dir;
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    for (const std::string& n : c.disk) ASSERT_EQ(close(open((d + "/" + n).c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    std::vector<std::string> got;
    WIN32_FIND_DATAW fd;
    std::string pattern = std::string("C:\\d\\") + c.dir + "\\*";
    std::u16string wp(pattern.begin(), pattern.end());
    HANDLE h = FindFirstFileW(reinterpret_cast<LPCWSTR>(wp.c_str()), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do {
      std::u16string name(reinterpret_cast<const char16_t*>(fd.cFileName));
      if (name == u"." || name == u"..") continue;
      std::string utf8;
      for (char16_t ch : name) {
        if (ch < 0x80) {
          utf8 += (char)ch;
        } else {
          utf8 += (char)(0xC0 | (ch >> 6));
          utf8 += (char)(0x80 | (ch & 0x3F));
        }
      }
      got.push_back(utf8);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    EXPECT_EQ(got, c.expect);
  }
}

// A listed name is asked for again by the calls that follow (attributes,
// security, open).  Names that a parse changes (a trailing dot or space, a
// '\\' in a Linux name, a folder reached as "q.") must still be parsed:
// their calls name another object than the entry.
TEST_F(Find, NamesOfListedEntriesAreParsedAsAnyOther) {
  const std::string p = hostLinuxPath("C:\\d") + "/p";
  ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((p + "/a").c_str(), 0755), 0);
  auto put = [](const std::string& path, const char* data) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data, strlen(data)), (ssize_t)strlen(data));
    close(fd);
  };
  // The entry itself holds one byte; what its name names holds two.
  for (const char* n : {"dot.", "space ", "a\\b", "plain"}) put(p + "/" + n, "1");
  for (const char* n : {"dot", "space", "a/b"}) put(p + "/" + n, "22");
  ASSERT_EQ(mkdir((p + "/q.").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((p + "/q").c_str(), 0755), 0);
  put(p + "/q./f", "1");
  put(p + "/q/f", "22");
  auto w = [](const std::string& s) { return std::u16string(s.begin(), s.end()); };
  // Each entry's size by its name, asked right after the entry was listed.
  auto sizes = [&](const std::string& dir, const std::string& pattern) {
    std::vector<std::pair<std::string, long>> out;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(reinterpret_cast<LPCWSTR>(w(pattern).c_str()), &fd);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << pattern;
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
      std::u16string name(reinterpret_cast<const char16_t*>(fd.cFileName));
      if (name == u"." || name == u"..") continue;
      std::u16string full = w(dir) + u"\\" + name;
      WIN32_FILE_ATTRIBUTE_DATA a;
      long size = -1;
      if (GetFileAttributesExW(reinterpret_cast<LPCWSTR>(full.c_str()), GetFileExInfoStandard, &a))
        size = (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : (long)a.nFileSizeLow;
      else
        size = -(long)GetLastError();
      // An attribute-only open by the name finds the same object.
      HANDLE f = CreateFileW(reinterpret_cast<LPCWSTR>(full.c_str()), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      LARGE_INTEGER bySize{};
      EXPECT_NE(f, INVALID_HANDLE_VALUE) << std::string(name.begin(), name.end());
      if (f != INVALID_HANDLE_VALUE) {
        EXPECT_TRUE(GetFileSizeEx(f, &bySize));
        CloseHandle(f);
      }
      EXPECT_EQ((long)bySize.QuadPart, size) << std::string(name.begin(), name.end());
      out.emplace_back(std::string(name.begin(), name.end()), size);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return out;
  };
  using P = std::vector<std::pair<std::string, long>>;
  EXPECT_EQ(sizes("C:\\d\\p", "C:\\d\\p\\*"),
            (P{{"a", 0}, {"a\\b", 2}, {"dot", 2}, {"dot.", 2}, {"plain", 1}, {"q", 0}, {"q.", 0}, {"space", 2},
               {"space ", 2}}));
  // "q.." names the folder "q."; its entries' names lead into "q".
  EXPECT_EQ(sizes("C:\\d\\p\\q.", "C:\\d\\p\\q..\\*"), (P{{"f", 2}}));
  // Literal names keep their dots and spaces; a '\\' still divides.
  EXPECT_EQ(sizes("\\\\?\\C:\\d\\p", "\\\\?\\C:\\d\\p\\*"),
            (P{{"a", 0}, {"a\\b", 2}, {"dot", 2}, {"dot.", 1}, {"plain", 1}, {"q", 0}, {"q.", 0}, {"space", 2},
               {"space ", 1}}));
  EXPECT_EQ(sizes("\\\\?\\C:\\d\\p\\q.", "\\\\?\\C:\\d\\p\\q.\\*"), (P{{"f", 1}}));
}

// The calls by a listed entry's name that follow its listing answer for
// what the name names at the time of each call: a change made behind the
// layer between them (here by raw calls) shows at the very next one.
TEST_F(Find, CallsByAListedNameSeeChangesBehindTheLayerAtOnce) {
  const std::string dir = hostLinuxPath("C:\\d") + "/w";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  auto put = [](const std::string& path, const char* data) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data, strlen(data)), (ssize_t)strlen(data));
    close(fd);
  };
  struct Case {
    const char* what;
    void (*change)(const std::string& x, const std::string& y);
    long size;  // what an open by x's name finds, -error when it fails
  } cases[] = {
      {"unchanged", [](const std::string&, const std::string&) {}, 1},
      {"replaced", [](const std::string& x, const std::string& y) { ASSERT_EQ(rename(y.c_str(), x.c_str()), 0); }, 2},
      {"removed", [](const std::string& x, const std::string&) { ASSERT_EQ(unlink(x.c_str()), 0); },
       -(long)ERROR_FILE_NOT_FOUND},
      {"grown", [](const std::string& x, const std::string&) {
         int fd = open(x.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(write(fd, "333", 3), 3);
         close(fd);
       }, 4},
  };
  const std::u16string name = u"C:\\d\\w\\x";
  const LPCWSTR x = reinterpret_cast<LPCWSTR>(name.c_str());
  for (const Case& c : cases)
    for (bool securityFirst : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (securityFirst ? ", descriptor first" : ", opens first"));
      put(dir + "/x", "1");
      put(dir + "/y", "22");
      WIN32_FIND_DATAW fd;
      HANDLE h = FindFirstFileW(reinterpret_cast<LPCWSTR>(u"C:\\d\\w\\x*"), &fd);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(fd.nFileSizeLow, 1u);
      DWORD need = 0;
      EXPECT_FALSE(GetFileSecurityW(x, DACL_SECURITY_INFORMATION, nullptr, 0, &need));
      EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
      c.change(dir + "/x", dir + "/y");
      const bool there = c.size > 0;
      auto security = [&]() {
        EXPECT_EQ(GetFileSecurityW(x, DACL_SECURITY_INFORMATION, nullptr, 0, &need), FALSE);
        EXPECT_EQ(GetLastError(), there ? (DWORD)ERROR_INSUFFICIENT_BUFFER : (DWORD)ERROR_FILE_NOT_FOUND);
      };
      if (securityFirst) security();
      // An attribute-only open and a data open, each by the name.
      for (DWORD access : {(DWORD)FILE_READ_ATTRIBUTES, (DWORD)GENERIC_READ}) {
        HANDLE f = CreateFileW(x, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        long got = -(long)GetLastError();
        LARGE_INTEGER size{};
        if (f != INVALID_HANDLE_VALUE) {
          EXPECT_TRUE(GetFileSizeEx(f, &size));
          got = (long)size.QuadPart;
          if (access == GENERIC_READ) {
            char b[8] = {};
            DWORD n = 0;
            EXPECT_TRUE(ReadFile(f, b, sizeof b, &n, nullptr));
            EXPECT_EQ(n, (DWORD)got);
          }
          CloseHandle(f);
        }
        EXPECT_EQ(got, c.size) << "access " << access;
      }
      if (!securityFirst) security();
      FindClose(h);
      unlink((dir + "/x").c_str());
      unlink((dir + "/y").c_str());
    }
  // A listed file named with a separator after it, or with a stream, is
  // not the file's plain open: each fails as it does with no listing before.
  put(dir + "/x", "1");
  auto openErr = [](const char16_t* name) {
    HANDLE f = CreateFileW(reinterpret_cast<LPCWSTR>(name), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    DWORD e = f == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    return e;
  };
  const char16_t* sep = u"C:\\d\\w\\x\\";
  const char16_t* stream = u"C:\\d\\w\\x:s";
  const DWORD streamErr = openErr(stream);
  EXPECT_NE(streamErr, 0u);
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(reinterpret_cast<LPCWSTR>(u"C:\\d\\w\\x*"), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD need = 0;
  EXPECT_FALSE(GetFileSecurityW(x, DACL_SECURITY_INFORMATION, nullptr, 0, &need));
  EXPECT_EQ(openErr(sep), (DWORD)ERROR_INVALID_NAME);
  EXPECT_EQ(openErr(stream), streamErr);
  FindClose(h);
  unlink((dir + "/x").c_str());

  // The descriptor by a listed name after a change behind the layer: what
  // the file holds at the time of the call, never what an earlier call read.
  auto descriptor = [](const std::u16string& n) {
    std::vector<char> b(4096);
    DWORD need = 0;
    if (!GetFileSecurityW(reinterpret_cast<LPCWSTR>(n.c_str()), OWNER_SECURITY_INFORMATION |
                              GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          b.data(), (DWORD)b.size(), &need))
      return "error " + std::to_string(GetLastError());
    return std::string(b.data(), need);
  };
  // A file with a descriptor of its own (two entries more than the default).
  put(dir + "/z", "z");
  ASSERT_TRUE(giveOwnDacl(reinterpret_cast<LPCWSTR>(u"C:\\d\\w\\z"), 2));
  const std::string own = descriptor(u"C:\\d\\w\\z");
  std::string ownRaw(8192, '\0');
  ssize_t rawLen = getxattr((dir + "/z").c_str(), "user.orva.sd", ownRaw.data(), ownRaw.size());
  ASSERT_GT(rawLen, 0);
  ownRaw.resize((size_t)rawLen);
  put(dir + "/x", "1");
  const std::string plain = descriptor(name);
  ASSERT_NE(plain, own);
  struct SdCase {
    const char* what;
    void (*change)(const std::string& x, const std::string& y, const std::string& raw);
    bool becomesOwn;  // x then holds z's descriptor, else still the default
  } sdCases[] = {
      {"chmod", [](const std::string& x, const std::string&, const std::string&) {
         ASSERT_EQ(chmod(x.c_str(), 0600), 0);
       }, false},
      {"chown", [](const std::string& x, const std::string&, const std::string&) {
         ASSERT_EQ(chown(x.c_str(), 1, 1), 0);
       }, false},
      {"setxattr", [](const std::string& x, const std::string&, const std::string& raw) {
         ASSERT_EQ(setxattr(x.c_str(), "user.orva.sd", raw.data(), raw.size(), 0), 0);
       }, true},
      {"renamed over", [](const std::string& x, const std::string& y, const std::string& raw) {
         ASSERT_EQ(setxattr(y.c_str(), "user.orva.sd", raw.data(), raw.size(), 0), 0);
         ASSERT_EQ(rename(y.c_str(), x.c_str()), 0);
       }, true},
  };
  for (const SdCase& c : sdCases) {
    SCOPED_TRACE(c.what);
    unlink((dir + "/x").c_str());
    put(dir + "/x", "1");
    put(dir + "/y", "22");
    WIN32_FIND_DATAW found;
    HANDLE list = FindFirstFileW(reinterpret_cast<LPCWSTR>(u"C:\\d\\w\\x*"), &found);
    ASSERT_NE(list, INVALID_HANDLE_VALUE);
    EXPECT_EQ(descriptor(name), plain);
    // Past the clock tick of the read: the file's ctime tells the change.
    usleep(20000);
    c.change(dir + "/x", dir + "/y", ownRaw);
    EXPECT_EQ(descriptor(name), c.becomesOwn ? own : plain);
    EXPECT_EQ(descriptor(name), c.becomesOwn ? own : plain);  // and the call after
    FindClose(list);
    unlink((dir + "/y").c_str());
  }
}

// A search for one plain name, asked again after a change made behind the
// layer: the miss or the answer the earlier calls left must not stand.
TEST_F(Find, OneNameSearchSeesChangesBehindTheLayerAtOnce) {
  struct Case {
    const char* asked;  // below C:\d
    void (*change)(const std::string& d);
    V expect;           // names("C:\\d\\" + asked) after the change
    DWORD attrs;        // GetFileAttributesA after it; INVALID_FILE_ATTRIBUTES: missing
  } cases[] = {
      {"new.txt", [](const std::string& d) { ASSERT_EQ(close(open((d + "/new.txt").c_str(), O_CREAT | O_WRONLY, 0644)), 0); },
       {"new.txt"}, FILE_ATTRIBUTE_ARCHIVE},
      {"new2.txt", [](const std::string& d) { ASSERT_EQ(close(open((d + "/NEW2.TXT").c_str(), O_CREAT | O_WRONLY, 0644)), 0); },
       {"NEW2.TXT"}, FILE_ATTRIBUTE_ARCHIVE},
      {"newdir", [](const std::string& d) { ASSERT_EQ(mkdir((d + "/newdir").c_str(), 0755), 0); },
       {"newdir"}, FILE_ATTRIBUTE_DIRECTORY},
      {"abc", [](const std::string& d) { ASSERT_EQ(unlink((d + "/abc").c_str()), 0); },
       {"<err 2>"}, INVALID_FILE_ATTRIBUTES},
      {"x.tx", [](const std::string& d) { ASSERT_EQ(rename((d + "/x.tx").c_str(), (d + "/X.Tx").c_str()), 0); },
       {"X.Tx"}, FILE_ATTRIBUTE_ARCHIVE},
      {"Sub\\in", [](const std::string& d) { ASSERT_EQ(close(open((d + "/Sub/in").c_str(), O_CREAT | O_WRONLY, 0644)), 0); },
       {"in"}, FILE_ATTRIBUTE_ARCHIVE},
      {"Sub\\gone", [](const std::string& d) { ASSERT_EQ(rmdir((d + "/Sub").c_str()), 0); },
       {"<err 3>"}, INVALID_FILE_ATTRIBUTES},
      {"Sub\\file", [](const std::string& d) {
         ASSERT_EQ(rmdir((d + "/Sub").c_str()), 0);
         ASSERT_EQ(close(open((d + "/Sub").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
       }, {"<err 267>"}, INVALID_FILE_ATTRIBUTES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    TearDown();
    SetUp();
    const std::string d = hostLinuxPath("C:\\d");
    const std::string name = std::string("C:\\d\\") + c.asked;
    // Each call twice, so that whatever the layer keeps of the name is in use.
    for (int i = 0; i < 2; ++i) {
      names(name.c_str());
      GetFileAttributesA(name.c_str());
    }
    c.change(d);
    EXPECT_EQ(names(name.c_str()), c.expect);
    const DWORD a = GetFileAttributesA(name.c_str());
    EXPECT_EQ(a == INVALID_FILE_ATTRIBUTES ? a : a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE), c.attrs);
    EXPECT_EQ(names(name.c_str()), c.expect);  // the answer the search left serves the same
  }
}

// A file listed with neither a record nor a descriptor of its own is
// listed again from memory while it stays unchanged; a record or descriptor
// given to it since, here or elsewhere, shows at the next listing.
TEST_F(Find, RelistingABareFileSeesRecordsGivenSince) {
  const std::string dir = hostLinuxPath("C:\\d") + "/bare";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string file = dir + "/x";
  LPCWSTR name = reinterpret_cast<LPCWSTR>(u"C:\\d\\bare\\x");
  auto listed = [] {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(reinterpret_cast<LPCWSTR>(u"C:\\d\\bare\\*"), &fd);
    if (h == INVALID_HANDLE_VALUE) return (DWORD)0;
    DWORD attrs = 0;
    do
      if (reinterpret_cast<const char16_t*>(fd.cFileName) == std::u16string(u"x")) attrs = fd.dwFileAttributes;
    while (FindNextFileW(h, &fd));
    FindClose(h);
    return attrs;
  };
  auto dacl = [&] {
    DWORD need = 0;
    EXPECT_FALSE(GetFileSecurityW(name, DACL_SECURITY_INFORMATION, nullptr, 0, &need));
    return need;
  };
  struct Case {
    const char* what;
    bool behind;  // made behind the layer: past the ctime's clock tick
    void (*change)(const std::string& file, LPCWSTR name);
    DWORD attrs;     // the next listing's attributes of x
    bool ownDacl;    // x then has a descriptor of its own
  } cases[] = {
      {"unchanged", false, [](const std::string&, LPCWSTR) {}, FILE_ATTRIBUTE_ARCHIVE, false},
      {"record by a raw call", true,
       [](const std::string& f, LPCWSTR) {
         const char rec[] = "A=00000022 C=0 B=0";
         ASSERT_EQ(setxattr(f.c_str(), "user.orva.attr", rec, sizeof rec - 1, 0), 0);
       },
       FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN, false},
      {"attributes set in another process", true,
       [](const std::string&, LPCWSTR n) {
         pid_t pid = fork();
         ASSERT_GE(pid, 0);
         if (pid == 0) _exit(SetFileAttributesW(n, FILE_ATTRIBUTE_SYSTEM) ? 0 : 1);
         ASSERT_EQ(orva::test::waitChildWithin(pid, 10000), 0) << "the child failed or did not end";
       },
       FILE_ATTRIBUTE_SYSTEM, false},
      {"attributes set here", false,
       [](const std::string&, LPCWSTR n) { ASSERT_TRUE(SetFileAttributesW(n, FILE_ATTRIBUTE_HIDDEN)); },
       FILE_ATTRIBUTE_HIDDEN, false},
      {"descriptor set here", false, [](const std::string&, LPCWSTR n) { ASSERT_TRUE(giveOwnDacl(n, 3)); },
       FILE_ATTRIBUTE_ARCHIVE, true},
      {"descriptor set in another process", true,
       [](const std::string&, LPCWSTR n) {
         pid_t pid = fork();
         ASSERT_GE(pid, 0);
         if (pid == 0) _exit(giveOwnDacl(n, 3) ? 0 : 1);
         ASSERT_EQ(orva::test::waitChildWithin(pid, 10000), 0) << "the child failed or did not end";
       },
       FILE_ATTRIBUTE_ARCHIVE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(file.c_str());
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    // Listed twice: the second time from memory.
    EXPECT_EQ(listed(), (DWORD)FILE_ATTRIBUTE_ARCHIVE);
    const DWORD plain = dacl();
    EXPECT_EQ(listed(), (DWORD)FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(dacl(), plain);
    if (c.behind) usleep(20000);
    c.change(file, name);
    EXPECT_EQ(listed(), c.attrs);
    if (c.ownDacl)
      EXPECT_GT(dacl(), plain);
    else
      EXPECT_EQ(dacl(), plain);
    EXPECT_EQ(listed(), c.attrs);  // and the listing after
  }
}

// A listing longer than the lookup cache holds fills it several times
// over: every name's answer afterwards is its own file's, and a change
// behind the layer to one of them shows at once.
TEST_F(Find, AnswersOfALongListingAreEachEntrysOwn) {
  const std::string dir = hostLinuxPath("C:\\d") + "/long";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  constexpr int kFiles = 1300;
  auto nameOf = [](int i) {
    char b[16];
    snprintf(b, sizeof b, "f%04d", i);
    return std::string(b);
  };
  for (int i = 0; i < kFiles; ++i) {
    int fd = open((dir + "/" + nameOf(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    const std::string data((size_t)(i % 97 + 1), 'x');
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
  }
  auto sizeByName = [](const std::string& leaf) -> long {
    WIN32_FILE_ATTRIBUTE_DATA d;
    const std::string n = "C:\\d\\long\\" + leaf;
    if (!GetFileAttributesExA(n.c_str(), GetFileExInfoStandard, &d)) return -(long)GetLastError();
    return (long)d.nFileSizeLow;
  };
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA("C:\\d\\long\\f*", &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int seen = 0;
    do {
      const int i = atoi(fd.cFileName + 1);
      EXPECT_EQ(fd.nFileSizeLow, (DWORD)(i % 97 + 1)) << fd.cFileName;
      // Asked right after its listing, as a walk does.
      EXPECT_EQ(sizeByName(fd.cFileName), (long)(i % 97 + 1)) << fd.cFileName;
      ++seen;
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    EXPECT_EQ(seen, kFiles);
    // Asked again in another order, long after their listing.
    for (int i = kFiles - 1; i >= 0; i -= 7) EXPECT_EQ(sizeByName(nameOf(i)), (long)(i % 97 + 1)) << i;
  }
  const int last = kFiles - 1;
  ASSERT_EQ(truncate((dir + "/" + nameOf(last)).c_str(), 500), 0);
  ASSERT_EQ(unlink((dir + "/" + nameOf(last - 1)).c_str()), 0);
  EXPECT_EQ(sizeByName(nameOf(last)), 500);
  EXPECT_EQ(sizeByName(nameOf(last - 1)), -(long)ERROR_FILE_NOT_FOUND);
}

// Names made one after another in a folder whose misses were asked for, by
// the layer and behind it, found by any case and by their short names.
TEST_F(Find, NamesMadeInAWatchedFolderShowWithTheirShortNames) {
  ASSERT_TRUE(CreateDirectoryA("C:\\d\\m", nullptr));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(GetFileAttributesA("C:\\d\\m\\Long Name 1.text"), INVALID_FILE_ATTRIBUTES);
  const std::string raw = hostLinuxPath("C:\\d\\m") + "/Long Name 9.text";
  struct Case {
    const char* made;  // by the layer; null: `raw` behind it
    const char* asked;
    const char* name;
    const char* alt;
  } cases[] = {
      {"Long Name 1.text", "long name 1.TEXT", "Long Name 1.text", "LONGNA~1.TEX"},
      {"Long Name 2.text", "LONGNA~2.TEX", "Long Name 2.text", "LONGNA~2.TEX"},
      {nullptr, "LONG NAME 9.TEXT", "Long Name 9.text", "LONGNA~3.TEX"},
      {"Long Name 3.text", "long name 3.text", "Long Name 3.text", "LONGNA~3.TEX"},
      {nullptr, "LONGNA~4.TEX", "Long Name 9.text", "LONGNA~4.TEX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    if (c.made) {
      make((std::string("C:\\d\\m\\") + c.made).c_str());
    } else if (access(raw.c_str(), F_OK) != 0) {
      ASSERT_EQ(close(open(raw.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    }
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((std::string("C:\\d\\m\\") + c.asked).c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::string(fd.cFileName), c.name);
    EXPECT_EQ(std::string(fd.cAlternateFileName), c.alt);
    FindClose(h);
  }
}

}  // namespace
