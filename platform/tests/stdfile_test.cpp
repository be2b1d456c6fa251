// The C run-time's stream open by Windows name: names as CreateFileA takes
// them, fopen's modes, and the handle's share modes and errors.
#include <gtest/gtest.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

// Keeps two ways to the same file: tests open it by Windows name, and prepare or check it through
// c_ on the Linux side. A wrongly resolved name cannot hide, as it would if both ends used
// _fsopen.
class StdFile : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    c_ = hostLinuxPath("C:\\");
    // With an empty path the next line would try to create "/dir" at the root of the real file
    // system.
    ASSERT_FALSE(c_.empty());
    std::filesystem::create_directories(c_ + "/dir");
  }
  // Binary mode writes the bytes as given, and the temporary stream closes at the end of the
  // statement, so the file is complete on return.
  void put(const std::string& linux, const std::string& text) { std::ofstream(linux, std::ios::binary) << text; }
  // Reads from the stream's current position until fread returns nothing, and leaves the stream
  // open for the caller to close.
  static std::string slurp(FILE* f) {
    std::string s;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
  std::string c_;  // C:'s Linux folder
};

TEST_F(StdFile, NamesAsCreateFileTakesThem) {
  std::filesystem::create_directories(host_ + "/share/sub");
  std::filesystem::create_directories(host_ + "/ddrive");
  ASSERT_TRUE(hostMapShare("FILESRV", "Data", host_ + "/share"));
  ASSERT_TRUE(hostMapDrive('D', host_ + "/ddrive"));
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\dir"));
  // The host's own computer name with the share C$ leads to the root of its C: drive.
  std::string admin = "\\\\" + hostComputerName() + "\\C$\\dir\\admin.txt";
  // Each row pairs a Windows name with the Linux file it must reach. Some rows differ in letter
  // case from the existing folder or share, or use forward slashes, and must still resolve.
  // "D:other.txt" has no backslash, so it is relative to D:'s own current directory, here the
  // root.
  struct Case {
    std::string name, linux;
  } cases[] = {
      {"C:\\dir\\drive.txt", c_ + "/dir/drive.txt"},
      {"c:/DIR/slash.txt", c_ + "/dir/slash.txt"},
      {"\\\\filesrv\\DATA\\sub\\unc.txt", host_ + "/share/sub/unc.txt"},
      {admin, c_ + "/dir/admin.txt"},
      {"relative.txt", c_ + "/dir/relative.txt"},
      {"..\\up.txt", c_ + "/up.txt"},
      {"\\rooted.txt", c_ + "/rooted.txt"},
      {"D:other.txt", host_ + "/ddrive/other.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* f = _fsopen(c.name.c_str(), "w", _SH_DENYNO);
    ASSERT_NE(f, nullptr) << GetLastError();
    EXPECT_EQ(fputs("line\n", f), 1);
    // The text may sit in the stream's buffer until the close, so the file is read only
    // afterwards.
    EXPECT_EQ(fclose(f), 0);
    EXPECT_EQ(orva::test::readFile(c.linux), "line\n");
    f = _fsopen(c.name.c_str(), "r", _SH_DENYNO);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(slurp(f), "line\n");
    fclose(f);
  }
}

// The name's text as a Linux path leads into the working directory; the
// file opened is the simulated drive's.
TEST_F(StdFile, NeverTheLinuxWorkingDirectory) {
  std::string wd = orva::test::makeTempDir("orva-wd");
  char old[PATH_MAX];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(wd.c_str()), 0);
  // Resets the host after the change of directory, so that the names below are resolved with the
  // new working directory in effect.
  hostReset();
  // A colon is an ordinary character in a Linux file name, so this decoy is what a name passed on
  // without translation could reach.
  std::filesystem::create_directories(wd + "/C:");
  put(wd + "/C:/x.txt", "planted");
  put(c_ + "/x.txt", "simulated");
  FILE* f = _fsopen("C:\\x.txt", "r", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(slurp(f), "simulated");
  fclose(f);
  f = _fsopen("C:\\new.txt", "w", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_TRUE(std::filesystem::exists(c_ + "/new.txt"));
  // A new file could go astray in two ways: into the decoy folder if the backslash were turned
  // into a slash, or into a single file with the backslash in its name if it were not.
  EXPECT_FALSE(std::filesystem::exists(wd + "/C:/new.txt"));
  EXPECT_FALSE(std::filesystem::exists(wd + "/C:\\new.txt"));
  // The working directory belongs to the whole process, so it is restored for later tests and
  // before its folder is removed.
  EXPECT_EQ(chdir(old), 0);
  orva::test::removeTree(wd);
}

TEST_F(StdFile, Failures) {
  put(c_ + "/dir/there.txt", "x");
  put(c_ + "/dir/ro.txt", "x");
  ASSERT_TRUE(SetFileAttributesA("C:\\dir\\ro.txt", FILE_ATTRIBUTE_READONLY));
  // Both error channels are checked for each row: err is errno as a C caller sees it, win32 the
  // last error. Several Windows errors share one errno; a missing file, folder, drive or server
  // all give ENOENT.
  struct Case {
    const char* name;
    const char* mode;
    int shflag;
    int err;
    DWORD win32;
  } cases[] = {
      {"C:\\dir\\missing.txt", "r", _SH_DENYNO, ENOENT, ERROR_FILE_NOT_FOUND},
      {"C:\\nodir\\missing.txt", "w", _SH_DENYNO, ENOENT, ERROR_PATH_NOT_FOUND},
      {"Q:\\x.txt", "w", _SH_DENYNO, ENOENT, ERROR_PATH_NOT_FOUND},
      {"\\\\NOSUCHSRV\\share\\x.txt", "r", _SH_DENYNO, ENOENT, ERROR_BAD_NETPATH},
      {"C:\\dir", "r", _SH_DENYNO, EACCES, ERROR_ACCESS_DENIED},
      {"C:\\dir\\ro.txt", "a", _SH_DENYNO, EACCES, ERROR_ACCESS_DENIED},
      {"C:\\dir\\there.txt", "wx", _SH_DENYNO, EEXIST, ERROR_FILE_EXISTS},
      {"C:\\dir\\there.txt", "rw", _SH_DENYNO, EINVAL, ERROR_INVALID_PARAMETER},
      {"C:\\dir\\there.txt", "rx", _SH_DENYNO, EINVAL, ERROR_INVALID_PARAMETER},
      {"C:\\dir\\there.txt", "", _SH_DENYNO, EINVAL, ERROR_INVALID_PARAMETER},
      {"C:\\dir\\there.txt", "r", 0, EINVAL, ERROR_INVALID_PARAMETER},
      {"C:\\dir\\bad|name.txt", "w", _SH_DENYNO, EINVAL, ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.mode);
    // Both values are cleared so that one left by the previous row cannot satisfy this one.
    errno = 0;
    SetLastError(0);
    FILE* f = _fsopen(c.name, c.mode, c.shflag);
    EXPECT_EQ(f, nullptr);
    // An unexpected success is closed, so its handle cannot disturb the rows that follow.
    if (f) fclose(f);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(GetLastError(), c.win32);
  }
  // Several refused opens named this file, one with "wx" and one with "rw". None of them may have
  // emptied it.
  EXPECT_EQ(orva::test::readFile(c_ + "/dir/there.txt"), "x") << "left alone";
  // The file exists and the mode is valid, so the open would succeed without the injected fault.
  // That leaves the mapping to EMFILE as the thing tested.
  hostFaultSet("CreateFile", ERROR_TOO_MANY_OPEN_FILES, 1);
  errno = 0;
  EXPECT_EQ(_fsopen("C:\\dir\\there.txt", "r", _SH_DENYNO), nullptr);
  EXPECT_EQ(errno, EMFILE);
}

TEST_F(StdFile, Modes) {
  put(c_ + "/dir/f.txt", "hello world");
  // "r+" reads and writes in place.
  FILE* f = _fsopen("C:\\dir\\f.txt", "r+b", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  // One byte more than is read, all zero, so the five characters form a terminated string.
  char five[6] = {};
  ASSERT_EQ(fread(five, 1, 5, f), 5u);
  EXPECT_STREQ(five, "hello");
  // C requires a positioning call between reading and writing on one stream. Offset 6 is the "w"
  // of "world", and five characters written there end at 11, the file's old length.
  ASSERT_EQ(fseek(f, 6, SEEK_SET), 0);
  fputs("WORLD", f);
  EXPECT_EQ(ftell(f), 11);
  fclose(f);
  EXPECT_EQ(orva::test::readFile(c_ + "/dir/f.txt"), "hello WORLD");
  // "a" writes at the end wherever the stream was moved; "a+" reads too.
  f = _fsopen("C:\\dir\\f.txt", "a", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  fseek(f, 0, SEEK_SET);
  fputs("!", f);
  fclose(f);
  EXPECT_EQ(orva::test::readFile(c_ + "/dir/f.txt"), "hello WORLD!");
  f = _fsopen("C:\\dir\\f.txt", "a+", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  fseek(f, 0, SEEK_SET);
  EXPECT_EQ(fgetc(f), 'h');
  // The seek is needed to switch from reading to writing, but it does not decide where the text
  // goes: append mode still puts "?" at the end.
  fseek(f, 0, SEEK_SET);
  fputs("?", f);
  fclose(f);
  EXPECT_EQ(orva::test::readFile(c_ + "/dir/f.txt"), "hello WORLD!?");
  // "w" empties the file, "w+" reads back what it wrote, "wx" makes a new one.
  f = _fsopen("C:\\dir\\f.txt", "w+", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  fputs("new", f);
  // Writes out the buffered text and goes back to the start, without which the read would begin at
  // the end and find nothing.
  rewind(f);
  EXPECT_EQ(slurp(f), "new");
  fclose(f);
  EXPECT_EQ(orva::test::readFile(c_ + "/dir/f.txt"), "new");
  f = _fsopen("C:\\dir\\fresh.txt", "wx", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_TRUE(std::filesystem::exists(c_ + "/dir/fresh.txt"));
  // Text mode keeps the bytes as written.
  f = _fsopen("C:\\dir\\t.txt", "wt", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  // Holds both a bare line feed and a carriage return pair, so translation in either direction
  // would change the bytes.
  fputs("a\nb\r\n", f);
  fclose(f);
  EXPECT_EQ(orva::test::readFile(c_ + "/dir/t.txt"), "a\nb\r\n");
  // A new file is ARCHIVE, as CreateFile makes it.
  EXPECT_EQ(GetFileAttributesA("C:\\dir\\t.txt") & FILE_ATTRIBUTE_ARCHIVE, (DWORD)FILE_ATTRIBUTE_ARCHIVE);
}

// Two appending streams on one file, as two processes logging: no line is
// written over another.
TEST_F(StdFile, AppendingStreamsDoNotOverwrite) {
  FILE* a = _fsopen("C:\\dir\\log.txt", "a", _SH_DENYNO);
  FILE* b = _fsopen("C:\\dir\\log.txt", "a", _SH_DENYNO);
  ASSERT_TRUE(a && b);
  // Flushing after each line fixes the order in which they reach the file. The second stream has
  // written nothing when the first "a\n" takes bytes 0 and 1, so a write at its own position would
  // cover them; in append mode it goes to offset 2. Six lines of two bytes remain.
  for (int i = 0; i < 3; ++i) {
    fputs("a\n", a);
    fflush(a);
    fputs("b\n", b);
    fflush(b);
  }
  fclose(a);
  fclose(b);
  EXPECT_EQ(orva::test::readFile(c_ + "/dir/log.txt"), "a\nb\na\nb\na\nb\n");
}

// The stream holds its handle until closed: its share mode keeps others
// out, and the file cannot be deleted under it.
TEST_F(StdFile, StreamKeepsItsHandle) {
  // _SH_DENYWR lets others open the file for reading but not for writing, so the append below is
  // refused although it asks for no restriction itself.
  FILE* f = _fsopen("C:\\dir\\held.txt", "w", _SH_DENYWR);
  ASSERT_NE(f, nullptr);
  errno = 0;
  EXPECT_EQ(_fsopen("C:\\dir\\held.txt", "a", _SH_DENYNO), nullptr);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(DeleteFileA("C:\\dir\\held.txt"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  // FILE_SHARE_WRITE is required here because the stream already has the file open for writing. A
  // reader that did not allow that would be refused as well.
  HANDLE h = CreateFileA("C:\\dir\\held.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << "reading is shared";
  CloseHandle(h);
  // The same delete that failed above succeeds after this, so the stream's handle was what
  // prevented it and fclose gives it up.
  EXPECT_EQ(fclose(f), 0);
  EXPECT_TRUE(DeleteFileA("C:\\dir\\held.txt"));
}

}  // namespace
