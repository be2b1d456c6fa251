// Windows names over the host: drive links, shares, prefixes, case,
// normalisation, limits, the current directory and volume information.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <climits>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include "fsint.h"
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

// Widens each byte to one UTF-16 unit without decoding, so it suits the ASCII names used here and
// not UTF-8 text. The unsigned loop variable matters: byte 0xE9 becomes U+00E9, where a signed
// char would be sign-extended to 0xFFE9.
std::u16string W(const std::string& s) {
  std::u16string r;
  for (unsigned char c : s) r += (char16_t)c;
  return r;
}
// The pointer refers to the string's own buffer, so the string must outlive the call and must not
// be changed while the pointer is in use. The tests keep each name in a named variable for that
// reason.
LPCWSTR wp(const std::u16string& s) { return reinterpret_cast<LPCWSTR>(s.c_str()); }

// Fixture for tests that change process-wide state: the Linux current directory and folders made
// outside the host's own tree. Both are put back in TearDown, so a test may leave early through an
// ASSERT without cleaning up itself.
class Paths : public orva::test::HostTest {
 protected:
  // The base runs first, so the host folder is set up before the first Windows call is made. The
  // starting directory must be noted here because SetCurrentDirectoryA also moves the Linux one.
  void SetUp() override {
    HostTest::SetUp();
    // Tests start in the Linux folder the test runner gave them.
    char buf[PATH_MAX];
    // If getcwd fails, start_ stays empty and TearDown leaves the current directory alone.
    if (getcwd(buf, sizeof buf)) start_ = buf;
    GetLogicalDrives();  // the host's first use makes drive_c
  }
  // Leaves the test's folder before any tree is deleted, so that the process does not sit in a
  // removed directory when the next test calls getcwd. A failed chdir is ignored and the rest of
  // the cleanup still runs.
  void TearDown() override {
    if (!start_.empty() && chdir(start_.c_str()) != 0) {
    }
    for (auto& d : extra_) orva::test::removeTree(d);
    HostTest::TearDown();
  }
  // Makes a temporary Linux folder to map as a drive or share and records it in extra_, from which
  // TearDown removes it. It returns a copy, so a later call that makes the vector grow does not
  // disturb names already handed out.
  std::string folder() {
    extra_.push_back(orva::test::makeTempDir("orva-drive"));
    return extra_.back();
  }
  // Writes a whole file through the Windows calls. CREATE_ALWAYS empties an existing file, and
  // true means that every byte was written. The handle is closed before returning, so a following
  // open meets no sharing conflict from this one.
  static bool put(const char* name, const std::string& data = "x") {
    HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    BOOL ok = WriteFile(h, data.data(), (DWORD)data.size(), &n, nullptr);
    CloseHandle(h);
    return ok && n == data.size();
  }
  // Gives 0 when the file opens and the Windows error otherwise, so expecting 0u means "this name
  // reaches a file". OPEN_EXISTING makes sure that asking never creates the name.
  static DWORD openError(const char* name) {
    HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return 0;
    }
    return GetLastError();
  }
  // Runs GetFullPathNameA and folds failure into the result as "<error>", which no expected path
  // looks like. A count of at least the buffer size is the size needed, not a length, so it counts
  // as failure too. On failure filePart is left untouched.
  static std::string full(const char* name, std::string* filePart = nullptr) {
    char buf[600];
    LPSTR fp = nullptr;
    DWORD n = GetFullPathNameA(name, sizeof buf, buf, &fp);
    if (n == 0 || n >= sizeof buf) return "<" + std::to_string(GetLastError()) + ">";
    // A null file part means that the name ends in a backslash. It is spelt "<null>" so that the
    // tables can tell it from an empty string.
    if (filePart) *filePart = fp ? std::string(fp) : std::string("<null>");
    return std::string(buf, n);
  }
  std::string start_;
  std::vector<std::string> extra_;
};

TEST_F(Paths, DriveCIsTheHostsDriveFolderByDefault) {
  EXPECT_EQ(GetFileAttributesA("C:\\"), (DWORD)FILE_ATTRIBUTE_DIRECTORY);
  // Bit 0 stands for A:, so C: is bit 2 and no other drive exists yet.
  EXPECT_EQ(GetLogicalDrives(), 1u << 2);
  EXPECT_EQ(GetDriveTypeA("C:\\"), (UINT)DRIVE_FIXED);
  ASSERT_TRUE(put("C:\\hello.txt", "hi"));
  EXPECT_EQ(orva::test::readFile(host_ + "/drive_c/hello.txt"), "hi");
  EXPECT_EQ(hostLinuxPath("c:/hello.txt"), host_ + "/drive_c/hello.txt");
  EXPECT_EQ(hostWindowsPath(host_ + "/drive_c/hello.txt"), "C:\\hello.txt");
  // The drive table is a folder of links, as the host keeps it.
  char link[PATH_MAX];
  // readlink does not end the text with a zero, so the string below is built from the returned
  // length.
  ssize_t n = readlink((host_ + "/dosdevices/c:").c_str(), link, sizeof link);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(link, (size_t)n), "../drive_c");
}

TEST_F(Paths, MappedDrivesAndTheirTypes) {
  std::string z = folder();
  ASSERT_TRUE(hostMapDrive('z', z));
  ASSERT_TRUE(CreateDirectoryA("Z:\\dir", nullptr));
  ASSERT_TRUE(put("Z:\\dir\\f.txt", "zz"));
  EXPECT_EQ(orva::test::readFile(z + "/dir/f.txt"), "zz");
  // Z is the 26th letter, hence bit 25 beside bit 2 for C:.
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 25));
  char buf[32];
  DWORD n = GetLogicalDriveStringsA(sizeof buf, buf);
  // On success the count leaves out the final zero, so n is 8: two names of three characters, each
  // with its own zero. Reading n + 1 characters takes in the closing zero and makes the 9 compared
  // here.
  EXPECT_EQ(std::string(buf, n + 1), std::string("C:\\\0Z:\\\0\0", 9));
  // With too small a buffer the result includes the closing zero, so it is 9 here where the
  // successful call gave 8.
  EXPECT_EQ(GetLogicalDriveStringsA(4, buf), 9u);  // the size needed

  struct Case {
    unsigned type;
  } cases[] = {{DRIVE_REMOVABLE}, {DRIVE_REMOTE}, {DRIVE_CDROM}, {DRIVE_RAMDISK}, {DRIVE_FIXED}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Only the type changes here; the folder behind Z: stays mapped through all the rounds. Both
    // "Z:\" and the bare "z:" must report the new type.
    hostSetDriveType('Z', c.type);
    EXPECT_EQ(GetDriveTypeA("Z:\\"), c.type);
    EXPECT_EQ(GetDriveTypeA("z:"), c.type);
  }
  // A folder below the root is not a root, even though it exists, and gets the same answer as a
  // drive letter that was never mapped.
  EXPECT_EQ(GetDriveTypeA("Z:\\dir\\"), (UINT)DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveTypeA("Q:\\"), (UINT)DRIVE_NO_ROOT_DIR);

  ASSERT_TRUE(hostUnmapDrive('Z'));
  EXPECT_EQ(openError("Z:\\dir\\f.txt"), (DWORD)ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetDriveTypeA("Z:\\"), (UINT)DRIVE_NO_ROOT_DIR);
  // A drive whose folder is gone is not ready, as a drive without media.
  ASSERT_TRUE(hostMapDrive('Y', z + "/gone", DRIVE_CDROM));
  EXPECT_EQ(openError("Y:\\x"), (DWORD)ERROR_NOT_READY);
  // The type comes from the mapping and not from the folder, so it is still known when the folder
  // is missing. An unmapped letter, as Z: above, has no type to report.
  EXPECT_EQ(GetDriveTypeA("Y:\\"), (UINT)DRIVE_CDROM);
}

// C: exists by default, so its removal has to be remembered. The reset drops what the process
// holds in memory, and the next use must not bring the default drive back.
TEST_F(Paths, UnmappingCKeepsItUnmapped) {
  ASSERT_TRUE(hostUnmapDrive('C'));
  hostReset();
  EXPECT_EQ(GetLogicalDrives(), 0u);
  EXPECT_EQ(GetFileAttributesA("C:\\"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
}

TEST_F(Paths, FullNamesAreNormalisedAsWindowsDoes) {
  ASSERT_TRUE(CreateDirectoryA("C:\\work", nullptr));
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\work"));
  std::string z = folder();
  ASSERT_TRUE(hostMapDrive('Z', z));
  ASSERT_TRUE(CreateDirectoryA("Z:\\zdir", nullptr));
  // Visits Z: and then goes back to C:. That leaves C: as the current drive while Z: remembers
  // \zdir, which the "z:rel" row needs.
  ASSERT_TRUE(SetCurrentDirectoryA("Z:\\zdir"));
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\work"));
  struct Case {
    const char* in;
    const char* out;
    const char* filePart;
  } cases[] = {
      {"a\\b", "C:\\work\\a\\b", "b"},
      {"..\\x", "C:\\x", "x"},
      {".\\", "C:\\work\\", "<null>"},
      {"\\top", "C:\\top", "top"},
      {"C:rel", "C:\\work\\rel", "rel"},
      {"z:rel", "Z:\\zdir\\rel", "rel"},  // Z: keeps its own current directory
      {"q:rel", "Q:\\rel", "rel"},
      {"C:/a/./b/../c", "C:\\a\\c", "c"},
      {"C:\\a\\\\b", "C:\\a\\b", "b"},
      {"C:\\a.\\b", "C:\\a\\b", "b"},
      {"C:\\a\\b. . ..", "C:\\a\\b", "b"},
      {"C:\\a\\..\\..\\..\\x", "C:\\x", "x"},
      {"C:\\dir\\", "C:\\dir\\", "<null>"},
      {"C:\\", "C:\\", "<null>"},
      {"\\\\srv\\share\\x\\..\\y", "\\\\srv\\share\\y", "y"},
      {"//srv/share/x", "\\\\srv\\share\\x", "x"},
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b", "b"},
      {"C:\\any\\nul", "\\\\.\\NUL", "NUL"},
      {"C:\\dir\\*.txt", "C:\\dir\\*.txt", "*.txt"},
      {"C:\\a|b\\..\\c>d", "C:\\c>d", "c>d"},  // characters are the opener's business
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string fp;
    EXPECT_EQ(full(c.in, &fp), c.out);
    EXPECT_EQ(fp, c.filePart);
  }
  char small[4];
  // "C:\abcdef" has 9 characters, and the ending zero makes 10.
  EXPECT_EQ(GetFullPathNameA("C:\\abcdef", sizeof small, small, nullptr), 10u);  // the size needed
}

TEST_F(Paths, CurrentDirectoryPerDriveAndItsErrors) {
  char buf[MAX_PATH];
  // The count leaves out the ending zero when the buffer is large enough: "C:\" is 3. The call
  // with a buffer of 3 further down returns 8, which is the 7 characters of "C:\work" and the
  // zero.
  EXPECT_EQ(GetCurrentDirectoryA(sizeof buf, buf), 3u);
  EXPECT_STREQ(buf, "C:\\");
  ASSERT_TRUE(CreateDirectoryA("C:\\Work", nullptr));
  ASSERT_TRUE(put("C:\\file.txt"));
  ASSERT_TRUE(SetCurrentDirectoryA("c:\\work\\"));
  // The letter comes back upper-cased; the rest as given.
  EXPECT_EQ(GetCurrentDirectoryA(sizeof buf, buf), 7u);
  // The folder was made as "Work" and entered as "c:\work\". The answer keeps the caller's
  // spelling apart from the letter and the dropped backslash, while getcwd below shows the real
  // name on disk.
  EXPECT_STREQ(buf, "C:\\work");
  EXPECT_EQ(GetCurrentDirectoryA(3, buf), 8u);
  // Relative names, and the Linux side, follow.
  ASSERT_TRUE(put("rel.txt", "r"));
  EXPECT_EQ(orva::test::readFile(host_ + "/drive_c/Work/rel.txt"), "r");
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // SetCurrentDirectoryA moves the Linux current directory as well, so plain Linux calls with
  // relative names work in the same folder.
  EXPECT_EQ(std::string(cwd), host_ + "/drive_c/Work");

  // Three failures are kept apart: a missing last part is "file not found", a missing parent is
  // "path not found", and a name that exists but is a file is "not a directory". The current
  // directory stays C:\work throughout, which the removal below relies on.
  EXPECT_FALSE(SetCurrentDirectoryA("C:\\missing"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(SetCurrentDirectoryA("C:\\missing\\deeper"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(SetCurrentDirectoryA("C:\\file.txt"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIRECTORY);
  // The current directory is in use.
  EXPECT_FALSE(RemoveDirectoryA("C:\\WORK"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
}

TEST_F(Paths, StartsInTheWindowsNameOfTheLinuxDirectory) {
  ASSERT_TRUE(CreateDirectoryA("C:\\Start", nullptr));
  // Moves only the Linux side. After the reset the Windows current directory has to be worked out
  // from it by looking for the drive that holds the folder.
  ASSERT_EQ(chdir((host_ + "/drive_c/Start").c_str()), 0);
  hostReset();  // forget the current directory, as a new process would
  char buf[MAX_PATH];
  GetCurrentDirectoryA(sizeof buf, buf);
  EXPECT_STREQ(buf, "C:\\Start");
}

TEST_F(Paths, SharesAdministrativeSharesAndTheirErrors) {
  std::string s = folder();
  ASSERT_TRUE(hostMapShare("FileSrv", "Data", s));
  ASSERT_TRUE(put("\\\\filesrv\\DATA\\f.txt", "unc"));
  EXPECT_EQ(orva::test::readFile(s + "/f.txt"), "unc");
  // The long form \\?\UNC\server\share leads to the same share, and server and share names match
  // without regard to case.
  EXPECT_EQ(openError("\\\\?\\UNC\\FILESRV\\data\\f.txt"), 0u);
  EXPECT_EQ(openError("//filesrv/data/f.txt"), 0u);
  EXPECT_EQ(GetDriveTypeA("\\\\filesrv\\data\\"), (UINT)DRIVE_REMOTE);
  // A known server with an unknown share gives "bad net name", whereas an unknown server gives
  // "bad net path". A server name with no share at all is a malformed path.
  EXPECT_EQ(openError("\\\\filesrv\\other\\f.txt"), (DWORD)ERROR_BAD_NET_NAME);
  EXPECT_EQ(openError("\\\\nosuch\\data\\f.txt"), (DWORD)ERROR_BAD_NETPATH);
  EXPECT_EQ(openError("\\\\filesrv"), (DWORD)ERROR_BAD_PATHNAME);
  // This computer serves its drives as "<letter>$".
  ASSERT_TRUE(put("C:\\admin.txt", "adm"));
  std::string me = "\\\\" + hostComputerName() + "\\c$\\admin.txt";
  EXPECT_EQ(openError(me.c_str()), 0u);
  EXPECT_EQ(openError("\\\\localhost\\C$\\admin.txt"), 0u);
  EXPECT_EQ(openError("\\\\localhost\\q$\\admin.txt"), (DWORD)ERROR_BAD_NET_NAME);
  ASSERT_TRUE(hostUnmapShare("filesrv", "data"));
  // "Data" was the only share of this server, so once it is gone the server itself is unknown. The
  // error is therefore "bad net path" and not "bad net name".
  EXPECT_EQ(openError("\\\\filesrv\\data\\f.txt"), (DWORD)ERROR_BAD_NETPATH);
}

TEST_F(Paths, NamesAreFoundWithoutCaseAndMadeWithTheirCase) {
  ASSERT_TRUE(CreateDirectoryA("C:\\Docs", nullptr));
  ASSERT_TRUE(put("C:\\Docs\\ReadMe.TXT", "one"));
  EXPECT_EQ(openError("c:\\DOCS\\readme.txt"), 0u);
  // The Linux path comes back with the case stored on disk, not the case that was asked for.
  EXPECT_EQ(hostLinuxPath("C:\\docs\\README.txt"), host_ + "/drive_c/Docs/ReadMe.TXT");
  // Opening with another case opens the same file; nothing new appears.
  HANDLE h = CreateFileA("C:\\DOCS\\readme.TXT", GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // OPEN_ALWAYS succeeds on an existing file and reports through the last error that it was
  // already there. It has to be read before CloseHandle, which may change it.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  EXPECT_FALSE(CreateDirectoryA("c:\\docs", nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  int entries = 0;
  // Linux tells these spellings apart, so a second file made by one of the opens above would be
  // counted. Exactly one may exist, whichever spelling it has.
  for (auto& e : {"ReadMe.TXT", "readme.TXT", "README.txt", "readme.txt"}) {
    struct stat st;
    if (lstat((host_ + "/drive_c/Docs/" + e).c_str(), &st) == 0) ++entries;
  }
  EXPECT_EQ(entries, 1);
  // Non-ASCII letters fold too.
  std::u16string cafe = u"C:\\Docs\\\u00C9T\u00C9.txt";
  HANDLE w = CreateFileW(wp(cafe), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  CloseHandle(w);
  std::u16string lower = u"c:\\docs\\\u00E9t\u00E9.TXT";
  EXPECT_NE(GetFileAttributesW(wp(lower)), INVALID_FILE_ATTRIBUTES);
  // hostLinuxPath takes UTF-8: the bytes C3 A9 are a small é, and the file is found under its
  // stored capital form, C3 89.
  EXPECT_EQ(hostLinuxPath("C:\\Docs\\\xc3\xa9t\xc3\xa9.txt"), host_ + "/drive_c/Docs/\xc3\x89T\xc3\x89.txt");
}

TEST_F(Paths, LengthLimitsWithAndWithoutThePrefix) {
  std::string seg(100, 'd');
  std::string deep = "C:\\" + seg + "\\" + seg + "\\" + seg;  // 305 characters
  std::u16string longW = u"\\\\?\\" + W("C:\\" + seg);
  // CreateDirectoryW makes only the last part of a path, so the three levels are made one after
  // another.
  ASSERT_TRUE(CreateDirectoryW(wp(longW), nullptr));
  longW += u"\\" + W(seg);
  ASSERT_TRUE(CreateDirectoryW(wp(longW), nullptr));
  longW += u"\\" + W(seg);
  ASSERT_TRUE(CreateDirectoryW(wp(longW), nullptr));
  std::u16string fileW = longW + u"\\f.txt";
  HANDLE h = CreateFileW(wp(fileW), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  struct Case {
    const char* what;
    DWORD err;
    std::function<BOOL()> call;
  } cases[] = {
      {"W open without the prefix", ERROR_PATH_NOT_FOUND,
       [&] {
         std::u16string n = W(deep + "\\f.txt");
         HANDLE x = CreateFileW(wp(n), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         if (x != INVALID_HANDLE_VALUE) CloseHandle(x);
         return x != INVALID_HANDLE_VALUE;
       }},
      {"A open", ERROR_FILENAME_EXCED_RANGE,
       [&] {
         HANDLE x = CreateFileA((deep + "\\f.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         if (x != INVALID_HANDLE_VALUE) CloseHandle(x);
         return x != INVALID_HANDLE_VALUE;
       }},
      {"A with the prefix still stops at MAX_PATH", ERROR_FILENAME_EXCED_RANGE,
       [&] { return GetFileAttributesA(("\\\\?\\" + deep).c_str()) != INVALID_FILE_ATTRIBUTES; }},
      {"W directory over MAX_PATH - 12", ERROR_FILENAME_EXCED_RANGE,
       [&] {
         // This name has 3 + 100 + 1 + 100 + 1 + 48 = 253 characters. That is under MAX_PATH (260)
         // but over the 248 allowed for a directory, which must leave room for an 8.3 file name.
         std::u16string n = W("C:\\" + seg + "\\" + seg + "\\" + std::string(48, 'e'));
         return CreateDirectoryW(wp(n), nullptr);
       }},
      {"a segment over 255", ERROR_FILENAME_EXCED_RANGE,
       [&] {
         std::u16string n = u"\\\\?\\C:\\" + W(std::string(256, 'x'));
         return CreateDirectoryW(wp(n), nullptr);
       }},
      {"W name over 32767", ERROR_FILENAME_EXCED_RANGE,
       [&] {
         // The prefix and root add 7 characters, giving 32807 in all, which is over the limit for
         // the whole name as well as for one segment.
         std::u16string n = u"\\\\?\\C:\\" + W(std::string(32800, 'x'));
         return GetFileAttributesW(wp(n)) != INVALID_FILE_ATTRIBUTES;
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the last error, so that a call that fails without setting one cannot pass on the
    // value left by the row before.
    SetLastError(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), c.err);
  }
  // The file is still reachable by its prefixed name, which shows that the failures above came
  // from how the name was given.
  EXPECT_NE(GetFileAttributesW(wp(fileW)), INVALID_FILE_ATTRIBUTES);
  // A directory of exactly MAX_PATH - 12 characters is fine.
  std::string ok = "C:\\" + seg + "\\" + std::string(248 - 104, 'e');
  // "C:\", the 100 letters and a backslash make 104, so 144 more letters reach 248 exactly. The
  // parent folder is there already from the first long directory made above.
  ASSERT_EQ(ok.size(), 248u);
  EXPECT_TRUE(CreateDirectoryA(ok.c_str(), nullptr));
}

TEST_F(Paths, ForbiddenCharactersGiveInvalidName) {
  for (const char* n : {"C:\\a<b", "C:\\a>b", "C:\\a|b", "C:\\a\"b", "C:\\a:b:c", "C:\\a*b", "C:\\a?b", "C:\\a\x01"}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(openError(n), (DWORD)ERROR_INVALID_NAME);
  }
  // An empty name is not treated as a bad name but as a path that leads nowhere.
  EXPECT_EQ(openError(""), (DWORD)ERROR_PATH_NOT_FOUND);
}

// Three mappings overlap here: R: covers the whole Linux tree, C: covers drive_c, and Z: a folder
// inside drive_c. The mapping with the longest matching folder has to win, so z + "/x" is Z:\x and
// not C:\inner\x or a name on R:.
TEST_F(Paths, WindowsNamesOfLinuxPaths) {
  std::string z = host_ + "/drive_c/inner";
  ASSERT_EQ(mkdir(z.c_str(), 0755), 0);
  ASSERT_TRUE(hostMapDrive('Z', z));
  ASSERT_TRUE(hostMapDrive('R', "/"));
  // The path need not exist: neither a nor b was made, yet the name is translated.
  EXPECT_EQ(hostWindowsPath(host_ + "/drive_c/a/b"), "C:\\a\\b");
  EXPECT_EQ(hostWindowsPath(z + "/x"), "Z:\\x");  // the closest drive wins
  EXPECT_EQ(hostWindowsPath(z), "Z:\\");
  EXPECT_EQ(hostWindowsPath("/usr/lib"), "R:\\usr\\lib");
  ASSERT_TRUE(hostUnmapDrive('R'));
  // Without R: no drive covers /usr/lib, and an empty string says so. The same holds the other way
  // for a letter that is not mapped.
  EXPECT_EQ(hostWindowsPath("/usr/lib"), "");
  EXPECT_EQ(hostLinuxPath("Q:\\x"), "");
  EXPECT_EQ(hostLinuxPath("R:\\usr\\LIB"), "");
}

TEST_F(Paths, VolumeInformationAndItsSettings) {
  char label[32], fs[16];
  DWORD serial = 0, maxComp = 0, flags = 0;
  ASSERT_TRUE(GetVolumeInformationA("C:\\", label, sizeof label, &serial, &maxComp, &flags, fs, sizeof fs));
  EXPECT_STREQ(fs, "NTFS");
  EXPECT_STREQ(label, "");
  EXPECT_EQ(maxComp, 255u);
  EXPECT_EQ(flags, 0x1Fu);  // NT 4.0's NTFS
  DWORD again = 0;
  // Any output may be left out with a null pointer and size 0. The serial number has to be the
  // same on a second call, as programs use it to recognise a volume.
  ASSERT_TRUE(GetVolumeInformationA("c:\\", nullptr, 0, &again, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(again, serial);
  hostSetOs("2000", "workstation");
  ASSERT_TRUE(GetVolumeInformationA("C:\\", nullptr, 0, nullptr, nullptr, &flags, nullptr, 0));
  EXPECT_EQ(flags, 0x700FFu);
  EXPECT_TRUE(flags & FILE_SUPPORTS_SPARSE_FILES);

  DWORD mine = 0x1234ABCD;
  hostSetVolume('C', "SYSTEM", &mine, "FAT");
  ASSERT_TRUE(GetVolumeInformationA("C:\\", label, sizeof label, &serial, nullptr, &flags, fs, sizeof fs));
  EXPECT_STREQ(label, "SYSTEM");
  EXPECT_EQ(serial, mine);
  EXPECT_STREQ(fs, "FAT");
  // The flags follow the file system name that was set: changing it to FAT takes away the NTFS
  // features that the previous check saw, although the system is still set to 2000.
  EXPECT_EQ(flags, (DWORD)(FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK));
  std::u16string root = u"C:\\";
  WCHAR wl[16], wf[16];
  // The wide call takes its buffer sizes in characters, hence 16 and not sizeof.
  ASSERT_TRUE(GetVolumeInformationW(wp(root), wl, 16, nullptr, nullptr, nullptr, wf, 16));
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wl)), u"SYSTEM");
  hostSetOs("nt4", "workstation");

  ASSERT_TRUE(CreateDirectoryA("C:\\dir", nullptr));
  struct Case {
    const char* root;
    DWORD size;
    DWORD err;
  } cases[] = {
      {"C:", sizeof label, ERROR_INVALID_NAME},
      {"C:\\dir\\", sizeof label, ERROR_DIR_NOT_ROOT},
      {"C:\\missing\\", sizeof label, ERROR_FILE_NOT_FOUND},
      {"Q:\\", sizeof label, ERROR_PATH_NOT_FOUND},
      {"C:\\", 6, ERROR_BAD_LENGTH},  // "SYSTEM" needs 7
  };
  // The first four rows fail on the root and the last on the label's buffer. A root needs its
  // closing backslash, so "C:" is an invalid name, while an existing folder and a missing one get
  // different errors. The rows rely on the label "SYSTEM" set earlier.
  for (auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_FALSE(GetVolumeInformationA(c.root, label, c.size, nullptr, nullptr, nullptr, fs, sizeof fs));
    EXPECT_EQ(GetLastError(), c.err);
  }
  std::string s = folder();
  ASSERT_TRUE(hostMapShare("srv", "vol", s));
  ASSERT_TRUE(GetVolumeInformationA("\\\\srv\\vol\\", nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof fs));
  EXPECT_STREQ(fs, "NTFS");
}

TEST_F(Paths, DiskSpaceFromTheFileSystemOrTheHost) {
  struct statvfs vf;
  ASSERT_EQ(statvfs((host_ + "/drive_c").c_str(), &vf), 0);
  ULARGE_INTEGER caller, total, free;
  ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\", &caller, &total, &free));
  // statvfs counts blocks in units of f_frsize, not f_bsize, so the product of the two is the size
  // in bytes. Only the total is compared with the disk, as free space can change between the two
  // calls.
  EXPECT_EQ(total.QuadPart, (ULONGLONG)vf.f_blocks * vf.f_frsize);
  DWORD spc, bps, fc, tc;
  ASSERT_TRUE(GetDiskFreeSpaceA("C:\\", &spc, &bps, &fc, &tc));
  EXPECT_EQ(bps, 512u);
  // One Windows cluster equals one fragment of the file system: with 4096-byte fragments and
  // 512-byte sectors this means 8 sectors per cluster.
  EXPECT_EQ((ULONGLONG)spc * bps, (ULONGLONG)vf.f_frsize);

  hostSetDiskSpace('C', 10ull << 30, 3ull << 30);
  ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\", &caller, &total, &free));
  EXPECT_EQ(total.QuadPart, 10ull << 30);
  EXPECT_EQ(free.QuadPart, 3ull << 30);
  EXPECT_EQ(caller.QuadPart, 3ull << 30);
  ASSERT_TRUE(GetDiskFreeSpaceA("C:\\", &spc, &bps, &fc, &tc));
  // The cast comes first so that the whole product is worked out in 64 bits. 10 GiB does not fit
  // in a DWORD, and a 32-bit product would wrap.
  EXPECT_EQ((ULONGLONG)tc * spc * bps, 10ull << 30);
  EXPECT_EQ((ULONGLONG)fc * spc * bps, 3ull << 30);
  // NT 4.0 wants a root for the old call; the Ex call takes any folder.
  ASSERT_TRUE(CreateDirectoryA("C:\\sub", nullptr));
  EXPECT_FALSE(GetDiskFreeSpaceA("C:\\sub\\", &spc, &bps, &fc, &tc));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIR_NOT_ROOT);
  EXPECT_TRUE(GetDiskFreeSpaceExA("C:\\sub", &caller, &total, &free));
  // The Ex call takes any folder, but the folder has to exist.
  EXPECT_FALSE(GetDiskFreeSpaceExA("C:\\nosuch", &caller, &total, &free));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(Paths, DosDevicesOfDrives) {
  char buf[256];
  DWORD n = QueryDosDeviceA("C:", buf, sizeof buf);
  ASSERT_GT(n, 0u);
  // The count includes two ending zeros: the device name has 23 characters, which makes 25.
  EXPECT_EQ(std::string(buf, n), std::string("\\Device\\HarddiskVolume3\0\0", 25));
  ASSERT_EQ(mkdir((host_ + "/drive_c/sub").c_str(), 0755), 0);
  ASSERT_TRUE(hostMapDrive('S', host_ + "/drive_c/sub"));
  n = QueryDosDeviceA("S:", buf, sizeof buf);
  // S: maps to a folder inside C:, so it is described by way of that drive, as a substituted drive
  // is, and not as a volume of its own.
  EXPECT_EQ(std::string(buf), "\\DosDevices\\C:\\sub");
  n = QueryDosDeviceA(nullptr, buf, sizeof buf);
  // With no name given, the call lists all the drives: "C:" and "S:" with a zero each, and one
  // more zero to end the list, 7 characters in all.
  EXPECT_EQ(std::string(buf, n), std::string("C:\0S:\0\0", 7));
  EXPECT_EQ(QueryDosDeviceA("Q:", buf, sizeof buf), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(QueryDosDeviceA("C:", buf, 4), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(Paths, TemporaryFolderAndNames) {
  // TMP and TEMP are both cleared, since a value from the test runner's environment would
  // otherwise decide the folder and hide the default.
  unsetenv("TMP");
  unsetenv("TEMP");
  char buf[MAX_PATH];
  // The length counts the closing backslash but not the ending zero. The folder also has to exist
  // already, as the attributes check shows.
  EXPECT_EQ(GetTempPathA(sizeof buf, buf), 8u);
  EXPECT_STREQ(buf, "C:\\TEMP\\");
  EXPECT_EQ(GetFileAttributesA(buf), (DWORD)FILE_ATTRIBUTE_DIRECTORY);
  // A Linux value of TMP is not a Windows folder.
  setenv("TMP", "/tmp", 1);
  GetTempPathA(sizeof buf, buf);
  EXPECT_STREQ(buf, "C:\\TEMP\\");
  setenv("TMP", "C:/Scratch", 1);
  GetTempPathA(sizeof buf, buf);
  // Slashes are turned into backslashes and the closing one is added, so a file name can be
  // appended directly.
  EXPECT_STREQ(buf, "C:\\Scratch\\");
  // The environment belongs to the whole process, so the value must not stay behind for later
  // tests.
  unsetenv("TMP");

  char name[MAX_PATH];
  // With a number given, the name is only put together: three letters of the prefix ("Efsx" gives
  // "Efs"), the number in upper-case hex, and ".tmp". No file is made, so the caller has to deal
  // with a name already in use.
  EXPECT_EQ(GetTempFileNameA("C:\\TEMP", "Efsx", 0x1a2b, name), 0x1a2bu);
  EXPECT_STREQ(name, "C:\\TEMP\\Efs1A2B.tmp");
  EXPECT_EQ(GetFileAttributesA(name), INVALID_FILE_ATTRIBUTES);  // only named
  // With 0 the call picks the number itself and creates the file, which reserves the name. That is
  // why the second call below must come back with another number.
  UINT u = GetTempFileNameA("C:\\TEMP\\", "tmp", 0, name);
  ASSERT_NE(u, 0u);
  char expect[MAX_PATH];
  snprintf(expect, sizeof expect, "C:\\TEMP\\tmp%04X.tmp", u);
  EXPECT_STREQ(name, expect);
  EXPECT_NE(GetFileAttributesA(name), INVALID_FILE_ATTRIBUTES);  // made
  UINT u2 = GetTempFileNameA("C:\\TEMP\\", "tmp", 0, name);
  EXPECT_NE(u2, u);
  EXPECT_EQ(GetTempFileNameA("C:\\nosuch", "tmp", 0, name), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIRECTORY);
}

// With the system set to 98 the wide calls and MoveFileExA fail as not implemented, so the file
// must be made and moved through the plain ANSI calls.
TEST_F(Paths, NinetyFiveHasNoWideFunctionsAndFat) {
  hostSetOs("98", "workstation");
  std::u16string n = u"C:\\x.txt";
  EXPECT_EQ(CreateFileW(wp(n), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_CALL_NOT_IMPLEMENTED);
  ASSERT_TRUE(put("C:\\x.txt"));
  EXPECT_FALSE(MoveFileExA("C:\\x.txt", "C:\\y.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_TRUE(MoveFileA("C:\\x.txt", "C:\\y.txt"));
  char fs[16];
  ASSERT_TRUE(GetVolumeInformationA("C:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof fs));
  EXPECT_STREQ(fs, "FAT");
  hostSetOs("nt4", "workstation");
}

TEST_F(Paths, AnsiNamesGoThroughTheCodePage) {
  // "café" in code page 1252.
  ASSERT_TRUE(put("C:\\caf\xe9.txt", "c"));
  // Byte E9 of the code page is stored on the Linux side as the UTF-8 pair C3 A9.
  EXPECT_EQ(orva::test::readFile(host_ + "/drive_c/caf\xc3\xa9.txt"), "c");
  WIN32_FIND_DATAA fa;
  // C9 is the capital of E9 in this page, so the search matches by folded case and returns the
  // name as it was stored.
  HANDLE h = FindFirstFileA("C:\\CAF\xc9.TXT", &fa);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(fa.cFileName, "caf\xe9.txt");
  FindClose(h);
  // A character the page lacks comes back as '?'.
  std::u16string greek = u"C:\\\u03A9.txt";
  HANDLE w = CreateFileW(wp(greek), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  CloseHandle(w);
  h = FindFirstFileA("C:\\*.txt", &fa);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<std::string> names{fa.cFileName};
  while (FindNextFileA(h, &fa)) names.push_back(fa.cFileName);
  FindClose(h);
  // The comparison checks the order as well as the names: the é name comes before the one with the
  // Greek letter. That second name comes back as "?.txt", which can no longer be used to open the
  // file.
  EXPECT_EQ(names, (std::vector<std::string>{"caf\xe9.txt", "?.txt"}));
  // OEM file names after SetFileApisToOEM: 0x82 is 'é' in page 437.
  SetFileApisToOEM();
  EXPECT_FALSE(AreFileApisANSI());
  EXPECT_NE(GetFileAttributesA("C:\\caf\x82.txt"), INVALID_FILE_ATTRIBUTES);
  // The choice of code page holds for the whole process, so it is set back before the next test.
  SetFileApisToANSI();
}

// A Linux name that is not UTF-8 survives the trip through UTF-16.
TEST_F(Paths, NonUtf8LinuxNamesRoundTrip) {
  // FF and FE can never occur in UTF-8, so this name has no ordinary translation to UTF-16.
  std::string odd = host_ + "/drive_c/bad\xff\xfe.bin";
  { std::ofstream(odd) << "b"; }
  WIN32_FIND_DATAW fd;
  std::u16string pat = u"C:\\bad*";
  HANDLE h = FindFirstFileW(wp(pat), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FindClose(h);
  std::u16string name = u"C:\\";
  // Opens the file by exactly the name that the search returned. Reading the 'b' back shows that
  // it led to the same file.
  name += reinterpret_cast<char16_t*>(fd.cFileName);
  HANDLE f = CreateFileW(wp(name), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  char c = 0;
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(f, &c, 1, &n, nullptr));
  EXPECT_EQ(c, 'b');
  CloseHandle(f);
}

// A name missed in a watched folder is answered again from the cache, until
// any name that a lookup would take for it (in any case, by any way) appears
// there: made by a raw call or by another process, it shows at once.  With
// watching off every miss looks at the disk again.
TEST_F(Paths, KeptMissesSeeNamesMadeBehindTheLayersBack) {
  // Describes a name in one string, such as "file 4" for a file of 4 bytes or "<err 2>" for
  // ERROR_FILE_NOT_FOUND. The sizes tell which file answered: f holds 3 bytes and sub\g holds 2.
  auto attrs = [](const std::string& name) -> std::string {
    WIN32_FILE_ATTRIBUTE_DATA fa;
    if (!GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &fa))
      return "<err " + std::to_string(GetLastError()) + ">";
    return std::string(fa.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? "dir" : "file") + " " +
           std::to_string(fa.nFileSizeLow);
  };
  struct Case {
    const char* what;
    // An ASSERT inside one of these functions leaves only that function. The failure is recorded,
    // but the code that called it goes on.
    std::function<void(const std::string&)> change;  // on the Linux folder of C:\k
    std::vector<std::pair<const char*, const char*>> want;  // name below C:\k, attrs() answer
  };
  auto write = [](const std::string& p, const char* text) { std::ofstream(p) << text; };
  const std::vector<Case> cases = {
      {"the name made", [&](const std::string& d) { write(d + "/new", "four"); }, {{"new", "file 4"}}},
      {"the name made in another case", [&](const std::string& d) { write(d + "/NeW", "four"); },
       {{"new", "file 4"}, {"NEW", "file 4"}}},
      {"a file moved in under the name",
       [](const std::string& d) { ASSERT_EQ(rename((d + "/f").c_str(), (d + "/New").c_str()), 0); },
       {{"new", "file 3"}, {"f", "<err 2>"}}},
      {"a file moved in from another folder",
       [](const std::string& d) { ASSERT_EQ(rename((d + "/sub/g").c_str(), (d + "/NEW").c_str()), 0); },
       {{"new", "file 2"}, {"sub\\g", "<err 2>"}}},
      {"a folder made under the name", [](const std::string& d) { ASSERT_EQ(mkdir((d + "/nEw").c_str(), 0755), 0); },
       {{"new", "dir 0"}}},
      {"a hard link made under the name",
       [](const std::string& d) { ASSERT_EQ(link((d + "/f").c_str(), (d + "/new").c_str()), 0); },
       {{"new", "file 3"}, {"f", "file 3"}}},
      {"a link made under the name",
       [](const std::string& d) { ASSERT_EQ(symlink("f", (d + "/new").c_str()), 0); }, {{"new", "file 3"}}},
      {"a name made in a folder below",
       [&](const std::string& d) { write(d + "/sub/NEW", "fives"); }, {{"sub\\new", "file 5"}, {"new", "<err 2>"}}},
      {"another name made", [&](const std::string& d) { write(d + "/newer", "x"); },
       {{"new", "<err 2>"}, {"newer", "file 1"}}},
      {"the folder replaced by one holding the name",
       [&](const std::string& d) {
         // The old folder lives on under another name, so a cache tied to it would go on answering
         // for f. Looking up C:\k has to reach the new folder, where f does not exist.
         ASSERT_EQ(rename(d.c_str(), (d + ".old").c_str()), 0);
         ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
         write(d + "/new", "four");
       },
       {{"new", "file 4"}, {"f", "<err 2>"}}},
  };
  const std::string lin = host_ + "/drive_c/k";
  // Runs the ten cases four times: with and without watching, and with the change made here or in
  // a child. Each round builds C:\k anew and removes it at the end.
  for (bool watched : {true, false}) {
    for (bool child : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (watched ? ", watched" : ", not watched") +
                     (child ? ", by another process" : ", by a raw call"));
        // Makes inotify fail as if the process had run out of watches. Lookups then have to work
        // without being told of changes.
        if (!watched) hostFaultSet("inotify", ERROR_TOO_MANY_OPEN_FILES, -1);
        ASSERT_TRUE(CreateDirectoryA("C:\\k", nullptr));
        ASSERT_TRUE(CreateDirectoryA("C:\\k\\sub", nullptr));
        ASSERT_TRUE(put("C:\\k\\f", "one"));
        ASSERT_TRUE(put("C:\\k\\sub\\g", "tw"));
        // These lookups bring both folders and both misses into the cache before anything changes.
        EXPECT_EQ(attrs("C:\\k"), "dir 0");
        EXPECT_EQ(attrs("C:\\k\\sub"), "dir 0");
        EXPECT_EQ(attrs("C:\\k\\new"), "<err 2>");
        EXPECT_EQ(attrs("C:\\k\\sub\\new"), "<err 2>");
        // The names to be checked later are asked for now, so that their old answers may be kept.
        // The change then has to overturn them and does not just meet names never seen before.
        for (auto& [name, want] : c.want) attrs("C:\\k\\" + std::string(name));
        // The misses are kept while watched, and only then.
        const unsigned before = orva::fs::lookupsFromDisk();
        // Two known misses are asked for again. Watched, the count of disk lookups must not move;
        // unwatched, it has to rise by at least one for each of them.
        EXPECT_EQ(attrs("C:\\k\\new"), "<err 2>");
        EXPECT_EQ(attrs("C:\\k\\sub\\new"), "<err 2>");
        if (watched)
          EXPECT_EQ(orva::fs::lookupsFromDisk(), before);
        else
          EXPECT_GE(orva::fs::lookupsFromDisk() - before, 2u);
        if (child) {
          pid_t pid = fork();
          ASSERT_GE(pid, 0);
          if (pid == 0) {
            // A failed ASSERT in the child is recorded only in the child's own memory, so the exit
            // code carries it to the parent. _exit ends the child here, without the fixture's
            // teardown, which would delete the folders the parent still uses.
            c.change(lin);
            _exit(testing::Test::HasFailure() ? 1 : 0);
          }
          ASSERT_EQ(orva::test::waitChildWithin(pid, 10000), 0) << "the child failed or did not end";
        } else {
          c.change(lin);
        }
        // No wait or refresh comes before these lookups: the first question after the change has
        // to give the new answer.
        for (auto& [name, want] : c.want) EXPECT_EQ(attrs("C:\\k\\" + std::string(name)), want) << name;
        hostFaultClear("inotify");
        // Removes the folder so that the next round can create it again. k.old exists only after
        // the case that replaces the folder.
        for (const char* d : {"/drive_c/k", "/drive_c/k.old"}) orva::test::removeTree(host_ + d);
      }
    }
  }
}

// This process's own new names end the misses kept for them too, whichever
// call makes them, and a miss made while events wait is not kept over them.
TEST_F(Paths, KeptMissesSeeTheLayersOwnNames) {
  // Gives 0 for a name that exists and the error otherwise, so one value tells both outcomes.
  auto attrs = [](const char* name) -> DWORD {
    DWORD a = GetFileAttributesA(name);
    return a == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0;
  };
  hostSetOs("2000", nullptr);  // for hard links
  ASSERT_TRUE(CreateDirectoryA("C:\\o", nullptr));
  ASSERT_TRUE(put("C:\\o\\src", "s"));
  EXPECT_EQ(attrs("C:\\o"), 0u);
  struct Case {
    const char* name;
    std::function<bool()> make;
  };
  // The order matters: "moved" uses up src and makes C:\o\Moved, which the copy and the hard link
  // after it take as their source.
  const std::vector<Case> cases = {
      {"C:\\o\\made", [] { return put("C:\\o\\MADE"); }},
      {"C:\\o\\folder", [] { return CreateDirectoryA("C:\\o\\Folder", nullptr) != 0; }},
      {"C:\\o\\moved", [] { return MoveFileA("C:\\o\\src", "C:\\o\\Moved") != 0; }},
      {"C:\\o\\copied", [] { return CopyFileA("C:\\o\\Moved", "C:\\o\\COPIED", TRUE) != 0; }},
      {"C:\\o\\linked", [] { return CreateHardLinkA("C:\\o\\linked", "C:\\o\\Moved", nullptr) != 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attrs(c.name), (DWORD)ERROR_FILE_NOT_FOUND);
    // Asked twice, so that a kept miss can be in place before the name is made. Most rows then
    // create the name in another case than the one asked for.
    EXPECT_EQ(attrs(c.name), (DWORD)ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(c.make());
    EXPECT_EQ(attrs(c.name), 0u);
  }
  // Another process makes the name while this one's events wait unread.
  EXPECT_EQ(attrs("C:\\o\\late"), (DWORD)ERROR_FILE_NOT_FOUND);
  // The layer's own new file causes events in the folder, and the plain write after it adds more
  // that have not been read yet. The stream is a temporary that closes at the end of its
  // statement, so the file is there when the lookup runs.
  ASSERT_TRUE(put("C:\\o\\other"));
  std::ofstream(host_ + "/drive_c/o/late") << "x";
  EXPECT_EQ(attrs("C:\\o\\late"), 0u);
}

// A miss in a watched folder is told by the folder's kept listing, which
// follows the names made and removed there since it was read: a name of
// another case that another process makes or removes shows at once.
TEST_F(Paths, MissesInWatchedFoldersFollowTheFoldersNames) {
  auto attrs = [](const std::string& name) -> DWORD {
    DWORD a = GetFileAttributesA(name.c_str());
    return a == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0;
  };
  const std::string lin = host_ + "/drive_c/t";
  for (bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "not watched");
    if (!watched) hostFaultSet("inotify", ERROR_TOO_MANY_OPEN_FILES, -1);
    ASSERT_TRUE(CreateDirectoryA("C:\\t", nullptr));
    ASSERT_TRUE(put("C:\\t\\Here"));
    EXPECT_EQ(attrs("C:\\t"), 0u);
    EXPECT_EQ(attrs("C:\\t\\first"), (DWORD)ERROR_FILE_NOT_FOUND);  // the listing is read
    // Each round adds Name, adds MADE, removes Name, and renames Here there and back, so the next
    // round starts with Here in place. The MADE files stay, so the listing has to follow a folder
    // that grows as well as one that loses names.
    for (int i = 0; i < 3; ++i) {
      const std::string n = "Name" + std::to_string(i), lower = "C:\\t\\name" + std::to_string(i);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      // The child leaves by _exit, so it neither carries on with the loop nor runs the fixture's
      // teardown on the parent's folders.
      if (pid == 0) {
        std::ofstream(lin + "/" + n) << "x";
        _exit(0);
      }
      ASSERT_EQ(orva::test::waitChildWithin(pid, 10000), 0);
      EXPECT_EQ(attrs(lower), 0u) << n;
      std::ofstream(lin + "/MADE" + std::to_string(i)) << "x";
      EXPECT_EQ(attrs("C:\\t\\made" + std::to_string(i)), 0u) << i;
      ASSERT_EQ(unlink((lin + "/" + n).c_str()), 0);
      // The lower-case name was found a moment ago, so here a kept hit has to end, not a kept
      // miss.
      EXPECT_EQ(attrs(lower), (DWORD)ERROR_FILE_NOT_FOUND) << n;
      ASSERT_EQ(rename((lin + "/Here").c_str(), (lin + "/THERE").c_str()), 0);
      EXPECT_EQ(attrs("C:\\t\\there"), 0u);
      // After the rename the old name must be gone in every case while the new one is found,
      // though both stand for the same file.
      EXPECT_EQ(attrs("C:\\t\\here"), (DWORD)ERROR_FILE_NOT_FOUND);
      ASSERT_EQ(rename((lin + "/THERE").c_str(), (lin + "/Here").c_str()), 0);
      EXPECT_EQ(attrs("C:\\t\\HERE"), 0u);
    }
    hostFaultClear("inotify");
    orva::test::removeTree(lin);
  }
}

// A file whose mode or attributes change keeps its cached name and reads
// its stat again; when it has gained another name outside the watched
// folders, a change made through that name still shows.
TEST_F(Paths, FilesWithNewAttributesOrNamesElsewhereShowTheirChanges) {
  hostSetOs("2000", nullptr);
  // Packs three answers into one number: the size, 1000 more when the file is read-only, and the
  // negated error on failure. So 1003 means 3 bytes and read-only.
  auto size = [](const char* name) -> long long {
    WIN32_FILE_ATTRIBUTE_DATA fa;
    if (!GetFileAttributesExA(name, GetFileExInfoStandard, &fa)) return -(long long)GetLastError();
    return fa.nFileSizeLow + ((fa.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 1000 : 0);
  };
  for (bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "not watched");
    if (!watched) hostFaultSet("inotify", ERROR_TOO_MANY_OPEN_FILES, -1);
    ASSERT_TRUE(CreateDirectoryA("C:\\a", nullptr));
    ASSERT_TRUE(put("C:\\a\\f", "one"));
    const std::string lin = host_ + "/drive_c/a/f", out = host_ + "/outside";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    EXPECT_EQ(size("C:\\a\\f"), 3);
    // The second call can be answered from the cache, which is the state that the changes below
    // have to get through.
    EXPECT_EQ(size("C:\\a\\f"), 3);
    ASSERT_EQ(chmod(lin.c_str(), 0444), 0);
    // Taking away the write permission on the Linux side shows up as the read-only attribute,
    // although no Windows call made the change.
    EXPECT_EQ(size("C:\\a\\f"), 1003);
    ASSERT_EQ(chmod(lin.c_str(), 0644), 0);
    // The second name lies outside drive_c, so writing through it causes no event in C:\a. The
    // file's new link count is what can tell that its size may change unseen.
    ASSERT_EQ(link(lin.c_str(), (out + "/l").c_str()), 0);
    EXPECT_EQ(size("C:\\a\\f"), 3);
    { std::ofstream(out + "/l", std::ios::app) << "22"; }
    // "22" added to "one" gives 5 bytes, and "333" then gives 8. The second step shows that the
    // answer 5 was not kept either.
    EXPECT_EQ(size("C:\\a\\f"), 5);
    { std::ofstream(out + "/l", std::ios::app) << "333"; }
    EXPECT_EQ(size("C:\\a\\f"), 8);
    hostFaultClear("inotify");
    // Both folders have to go, or making them again in the unwatched round would fail.
    orva::test::removeTree(host_ + "/drive_c/a");
    orva::test::removeTree(out);
  }
}

}  // namespace

namespace {
// Events read together: a name made behind the layer's back, then a change
// of another file whose answer is kept.  The change must show although it
// follows the made name's events in the same read.
struct MadeThenGrown {
  // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
  // or underscores.
  const char* what;
  bool inOther;      // made in folder e, beside d (its A made anew)
  const char* made;  // the name made
};
class PathsOneRead : public Paths, public ::testing::WithParamInterface<MadeThenGrown> {};

// All the changes to the files are made with plain Linux calls, with no Windows call in between.
// Their events therefore wait together and are read at the first lookup afterwards. A lookup
// placed among the changes would split them and no longer test this.
TEST_P(PathsOneRead, AChangeAfterANameIsMadeStillShows) {
  const MadeThenGrown& c = GetParam();
  hostSetOs("2000", nullptr);
  auto size = [](const std::string& name) -> long long {
    WIN32_FILE_ATTRIBUTE_DATA fa;
    if (!GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &fa)) return -(long long)GetLastError();
    return fa.nFileSizeLow;
  };
  ASSERT_TRUE(CreateDirectoryA("C:\\d", nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\e", nullptr));
  ASSERT_TRUE(put("C:\\d\\A", "one"));
  ASSERT_TRUE(put("C:\\e\\A", "one"));
  const std::string drive = host_ + "/drive_c/";
  const std::string in = c.inOther ? "e" : "d";
  EXPECT_EQ(size("C:\\d\\A"), 3);
  // Each file is asked for twice, so that its answer can be kept before the changes begin.
  EXPECT_EQ(size("C:\\d\\A"), 3);
  EXPECT_EQ(size("C:\\e\\A"), 3);
  EXPECT_EQ(size("C:\\e\\A"), 3);
  // In e, A is made anew.
  if (c.inOther) {
    // A must be removed first, so that the write below creates it anew and does not just change
    // the old file.
    ASSERT_EQ(unlink((drive + "e/A").c_str()), 0);
  }
  { std::ofstream(drive + in + "/" + c.made) << "x"; }
  { std::ofstream(drive + in + "/" + c.made, std::ios::app) << "yy"; }
  { std::ofstream(drive + "d/A", std::ios::app) << "22"; }
  // "one" and "22" make 5 bytes; a 3 here would mean that the kept answer was given after the file
  // had grown.
  EXPECT_EQ(size("C:\\d\\A"), 5);
  // The new file was written in two steps, one byte and then two more, so its size has to be 3 and
  // not the 1 it had when it was made.
  EXPECT_EQ(size("C:\\" + in + "\\" + c.made), 3);
  orva::test::removeTree(drive + "d");
  orva::test::removeTree(drive + "e");
}

// The rows differ in how the new name relates to the watched "A": a longer name starting with the
// same letter, the same name in another folder, and a different letter in the same folder. An
// event has to be matched by both its folder and its whole name to pass them all.
INSTANTIATE_TEST_SUITE_P(Cases, PathsOneRead,
                         ::testing::Values(MadeThenGrown{"LongerNameInTheFolder", false, "AB"},
                                           MadeThenGrown{"SameNameInAnotherFolder", true, "A"},
                                           MadeThenGrown{"ShorterNameInTheFolder", false, "B"}),
                         [](const ::testing::TestParamInfo<MadeThenGrown>& i) { return std::string(i.param.what); });
}  // namespace
