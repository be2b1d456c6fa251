// Files through the Win32 functions: dispositions, sharing, read-only
// files, delete, move (also at the next restart), copy, attributes, times,
// 64-bit positions on sparse files, mapped files, device controls, error
// mapping and fault injection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include "hostfixture.h"
#include "kobject.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

// Fixture in which drive C is an ordinary folder, c_. A test can therefore reach one file in two
// ways: through the layer as C:\name and behind its back as c_ + "/name". The helpers return plain
// results and assert nothing, so they also serve where a failure is expected.
class Files : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    GetLogicalDrives();  // makes drive_c
    c_ = host_ + "/drive_c";
  }
  // Creates the file, or empties an existing one, and succeeds only if all of the data was
  // written. It opens without sharing, so it fails while another handle with data access is open;
  // CREATE_ALWAYS also makes it fail on read-only and on hidden files.
  static bool put(const char* name, const std::string& data = "x") {
    HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    BOOL ok = WriteFile(h, data.data(), (DWORD)data.size(), &n, nullptr);
    CloseHandle(h);
    return ok && n == data.size();
  }
  // Returns the content, or "<err N>" with the last error, so that a failed comparison prints the
  // reason. The loop relies on ReadFile succeeding with 0 bytes at the end. Writing is not shared,
  // so a handle still open for writing makes this fail.
  static std::string get(const char* name) {
    HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<err " + std::to_string(GetLastError()) + ">";
    std::string s;
    char buf[256];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) s.append(buf, n);
    CloseHandle(h);
    return s;
  }
  // An error of whatever kind counts as missing, a refused call included.
  static bool exists(const char* name) { return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES; }
  // Inside the fixture this name hides the POSIX function. Tests that want to create a file behind
  // the layer have to write ::open.
  static HANDLE open(const char* name, DWORD access, DWORD share, DWORD disp = OPEN_EXISTING, DWORD flags = 0) {
    return CreateFileA(name, access, share, nullptr, disp, flags, nullptr);
  }
  std::string c_;
};

TEST_F(Files, EveryDisposition) {
  struct Case {
    DWORD disp;
    bool exists;
    bool opens;
    DWORD err;            // last error after the call
    const char* content;  // afterwards, or null when missing
  } cases[] = {
      {CREATE_NEW, false, true, 0, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, 0, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_EXISTING, true, true, 0, "old"},
      {OPEN_ALWAYS, false, true, 0, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, true, true, 0, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disp << (c.exists ? " existing" : " missing"));
    // Starts each row without the file. In the first row, and after rows that left none, this call
    // fails, and its result is ignored.
    DeleteFileA("C:\\f.txt");
    if (c.exists) {
      ASSERT_TRUE(put("C:\\f.txt", "old"));
    }
    // The odd value shows that a successful open sets the last error too: to 0, or to
    // ERROR_ALREADY_EXISTS when CREATE_ALWAYS or OPEN_ALWAYS found a file. Without it, a last
    // error left untouched could pass for 0.
    SetLastError(12345);
    HANDLE h = open("C:\\f.txt", GENERIC_READ | GENERIC_WRITE, 0, c.disp);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    EXPECT_EQ(GetLastError(), c.err);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    // Checked after the handle is closed, as the open above shares nothing and get() would be
    // refused.
    if (c.content) {
      EXPECT_EQ(get("C:\\f.txt"), c.content);
    } else {
      EXPECT_FALSE(exists("C:\\f.txt"));
    }
  }
  // Missing folders, bad dispositions, truncation without write access.
  EXPECT_EQ(open("C:\\no\\f.txt", GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  // 0 is no disposition: the values start with CREATE_NEW at 1. Like the truncation without
  // GENERIC_WRITE below, it is refused as a bad parameter whether or not the file exists.
  EXPECT_EQ(open("C:\\f.txt", GENERIC_WRITE, 0, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_EQ(open("C:\\f.txt", GENERIC_READ, 0, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  // A file used as if it were a folder: the failure is in the path, not in the last name, so the
  // error is ERROR_PATH_NOT_FOUND.
  ASSERT_TRUE(put("C:\\f.txt"));
  EXPECT_EQ(open("C:\\f.txt\\inner", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
}

TEST_F(Files, NewFilesGetTheirAttributesAndHiddenFilesResistReplacing) {
  HANDLE h = open("C:\\h.txt", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // A new file gets the archive bit on top of the attributes the caller asked for.
  EXPECT_EQ(GetFileAttributesA("C:\\h.txt"),
            (DWORD)(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE));
  // Replacing a hidden or system file requires the caller to name those attributes again.
  // FILE_ATTRIBUTE_NORMAL names neither and is refused. The open that names both goes through.
  EXPECT_EQ(open("C:\\h.txt", GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_EQ(open("C:\\h.txt", GENERIC_WRITE, 0, TRUNCATE_EXISTING, FILE_ATTRIBUTE_HIDDEN), INVALID_HANDLE_VALUE);
  h = open("C:\\h.txt", GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // A template gives a new file its attributes.
  HANDLE t = open("C:\\h.txt", GENERIC_READ, FILE_SHARE_READ);
  // No attributes are given in the flags, so hidden and system can have come only from the
  // template handle t.
  HANDLE n = CreateFileA("C:\\n.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, t);
  ASSERT_NE(n, INVALID_HANDLE_VALUE);
  CloseHandle(n);
  CloseHandle(t);
  EXPECT_EQ(GetFileAttributesA("C:\\n.txt"),
            (DWORD)(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE));
}

TEST_F(Files, ShareModesConflictAsOnWindows) {
  ASSERT_TRUE(put("C:\\s.txt", "data"));
  const DWORD R = GENERIC_READ, Wr = GENERIC_WRITE, D = DELETE;
  const DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
  // First open and second open, each as access and share mode. Both can stand only if the access
  // of each is contained in the share mode of the other, so a refusal may come from either side.
  // For example, writing with SR against reading with SR fails although the first shares reading:
  // the second does not share writing.
  struct Case {
    DWORD a1, s1, a2, s2;
    bool second;
  } cases[] = {
      {R, SR, R, SR, true},
      {R, 0, R, SR, false},             // the first denies reading
      {R, SR, R, 0, false},             // the second would deny the first's reading
      {R, SR, Wr, SR, false},           // writing not shared
      {R, SR | SW, Wr, SR | SW, true},
      {Wr, SR, R, SR, false},           // the second does not share the first's writing
      {Wr, SR | SW, R, SR | SW, true},
      {R, SR, D, SR, false},            // delete not shared
      {R, SR | SD, D, SR, true},
      {R, 0, FILE_READ_ATTRIBUTES, 0, true},  // attribute access shares with anything
      {FILE_READ_ATTRIBUTES, 0, R, 0, true},
      {FILE_APPEND_DATA, SR, R, SR, false},   // appending is writing
      // The first's delete sits between what the second checks: its denied
      // writing still counts, and alone it does not.
      {R | D, SR | SD, Wr, SR | SD, false},
      {D, SR | SW | SD, Wr, SR | SD, true},
      {R | Wr | D, SR | SW | SD, R | Wr | D, SR | SW | SD, true},
      {R | Wr | D, SR | SW | SD, R | Wr | D, SR | SW, false},  // the second would deny the first's delete
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.a1 << "/" << c.s1 << " then " << c.a2 << "/" << c.s2);
    HANDLE h1 = open("C:\\s.txt", c.a1, c.s1);
    ASSERT_NE(h1, INVALID_HANDLE_VALUE);
    // The other spelling names the same file, so share modes must be matched by file and not by
    // the text of the path.
    HANDLE h2 = open("C:\\S.TXT", c.a2, c.s2);
    EXPECT_EQ(h2 != INVALID_HANDLE_VALUE, c.second);
    if (h2 == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    }
    if (h2 != INVALID_HANDLE_VALUE) CloseHandle(h2);
    CloseHandle(h1);
  }
  // Closing the handle lifts its denial; the lock file goes with it.
  HANDLE h = open("C:\\s.txt", R, 0);
  CloseHandle(h);
  h = open("C:\\s.txt", Wr, 0);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // The lock file is named after the device and inode numbers of the file, in hex. stat gives the
  // same two numbers here, and the failing access() shows that the last close removed it.
  struct stat st;
  ASSERT_EQ(stat((c_ + "/s.txt").c_str(), &st), 0);
  char lock[80];
  snprintf(lock, sizeof lock, "/locks/%llx-%llx", (unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
  EXPECT_NE(access((host_ + lock).c_str(), F_OK), 0);
}

TEST_F(Files, ShareModesHoldAcrossProcesses) {
  ASSERT_TRUE(put("C:\\x.txt", "data"));
  // Two pipes keep the processes in step: on up the child reports whether its open worked, on down
  // the parent tells it to end. Both waits have a limit, so a process that dies cannot hang the
  // other.
  int up[2], down[2];
  ASSERT_EQ(pipe(up), 0);
  ASSERT_EQ(pipe(down), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HANDLE h = CreateFileA("C:\\x.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    char c = h == INVALID_HANDLE_VALUE ? 'n' : 'y';
    (void)!write(up[1], &c, 1);
    // The child never closes its handle. It leaves through _exit, which skips the test framework's
    // and the library's own cleanup, so the open that succeeds in the parent afterwards shows that
    // the end of a process lifts its denial.
    orva::test::readByteWithin(down[0], &c, 10000);  // hold it until told (or give up)
    _exit(0);
  }
  char c = 0;
  ASSERT_TRUE(orva::test::readByteWithin(up[0], &c, 10000)) << "the child did not answer";
  ASSERT_EQ(c, 'y');
  // The parent shares reading and writing and asks to read, so the conflict can come only from the
  // child, which shares nothing. Deleting the file runs into the same denial.
  EXPECT_EQ(open("C:\\x.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(DeleteFileA("C:\\x.txt"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  (void)!write(down[1], "g", 1);
  // The wait has to come before the next open; until the child is gone, its denial still counts.
  EXPECT_EQ(orva::test::waitChildWithin(pid, 10000), 0) << "the child did not end";
  HANDLE h = open("C:\\x.txt", GENERIC_READ, 0);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);
}

// Opens racing for the same file, in pairs that exclude each other (both
// denying all, or one denying what the other asks): of each pair exactly
// one gets the file, the other ERROR_SHARING_VIOLATION: never both, and
// never neither.
TEST_F(Files, RacingOpensExcludeEachOtherOnce) {
  ASSERT_TRUE(put("C:\\race.txt", "data"));
  // In the first pair both sides deny everything. In the other two just one side denies what its
  // rival asks, so the refusal must come whichever of the two arrives first.
  struct Pair {
    DWORD a1, s1, a2, s2;
  } pairs[] = {
      {GENERIC_READ | GENERIC_WRITE, 0, GENERIC_READ | GENERIC_WRITE, 0},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE},
      {DELETE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE},
  };
  // One limit for the whole test, all pairs and rounds together. If it passes, waitFor returns
  // false and the round's assertion fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Spins without sleeping, so that the two threads leave the wait as close together as possible
  // and their opens really overlap.
  auto waitFor = [&](std::atomic<int>& v, int want) {
    while (v.load() < want)
      if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(testing::Message() << std::hex << p.a1 << "/" << p.s1 << " against " << p.a2 << "/" << p.s2);
    for (int round = 0; round < 200; ++round) {
      std::atomic<int> ready{0}, tried{0};
      HANDLE got[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
      DWORD err[2] = {0, 0};
      // Runs once on each thread. The two threads write to different slots of got and err, so
      // these need no lock, and the join makes them visible to the test. The last error is read
      // here because it belongs to the thread that made the call.
      auto run = [&](int i) {
        ready.fetch_add(1);
        if (!waitFor(ready, 2)) return;
        got[i] = open("C:\\race.txt", i ? p.a2 : p.a1, i ? p.s2 : p.s1);
        err[i] = GetLastError();
        tried.fetch_add(1);
      };
      std::thread t(run, 1);
      run(0);
      t.join();
      // tried is raised only after an open has been attempted. A thread that gave up waiting
      // leaves it below 2, which stops the test before got is judged.
      ASSERT_TRUE(waitFor(tried, 2)) << "round " << round;
      // Counts the successful opens: 2 would mean that both got through, 0 that each refused the
      // other.
      const int won = (got[0] != INVALID_HANDLE_VALUE) + (got[1] != INVALID_HANDLE_VALUE);
      ASSERT_EQ(won, 1) << "round " << round;
      const int lost = got[0] == INVALID_HANDLE_VALUE ? 0 : 1;
      EXPECT_EQ(err[lost], (DWORD)ERROR_SHARING_VIOLATION);
      // Closes the winner's handle, since the next round needs the file free. The index of the
      // winner is 1 minus that of the loser.
      CloseHandle(got[1 - lost]);
    }
  }
  // Nothing left held: an exclusive open gets the file.
  HANDLE h = open("C:\\race.txt", GENERIC_READ | GENERIC_WRITE | DELETE, 0);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// Files made one after another (neighbouring inode numbers) keep their
// share modes apart, and a closed handle leaves nothing held behind.
TEST_F(Files, ShareModesKeepToTheirFile) {
  constexpr int kFiles = 24;
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    names.push_back("C:\\nb" + std::to_string(i) + ".txt");
    ASSERT_TRUE(put(names.back().c_str()));
  }
  // Every other file held without sharing; the rest stay free.
  std::vector<HANDLE> held;
  // Even numbers are held, 12 of the 24 files. Held and free files thus alternate, and a denial
  // that spilled over to a neighbour would hit a file that must open.
  for (int i = 0; i < kFiles; i += 2) {
    held.push_back(open(names[i].c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0));
    ASSERT_NE(held.back(), INVALID_HANDLE_VALUE) << names[i];
  }
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(names[i]);
    // This open shares everything, so on a held file the refusal can come only from the holder's
    // share mode of 0.
    HANDLE h = open(names[i].c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (i % 2) {
      EXPECT_NE(h, INVALID_HANDLE_VALUE);
      CloseHandle(h);
    } else {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    }
  }
  // File 1 is free and file 2 is held. The same deletion of file 2 succeeds at the end, after its
  // handle is closed.
  EXPECT_TRUE(DeleteFileA(names[1].c_str()));
  EXPECT_FALSE(DeleteFileA(names[2].c_str()));
  for (HANDLE h : held) CloseHandle(h);
  // Asks for everything and shares nothing, so a denial or an access left behind by either of the
  // earlier handles would make it fail.
  for (int i = 0; i < kFiles; i += 2) {
    HANDLE h = open(names[i].c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << names[i];
    CloseHandle(h);
  }
  EXPECT_TRUE(DeleteFileA(names[2].c_str()));
}

// A forked child opens and closes files too: what it holds and lets go
// must be its own, in both directions.
TEST_F(Files, ShareModesOfAForkedChildAreItsOwn) {
  ASSERT_TRUE(put("C:\\p.txt", "data"));
  ASSERT_TRUE(put("C:\\q.txt", "data"));
  HANDLE mine = open("C:\\p.txt", GENERIC_READ, 0);  // the parent's denial
  ASSERT_NE(mine, INVALID_HANDLE_VALUE);
  {
    // Handles open at once and closed before the fork.
    HANDLE a = open("C:\\q.txt", GENERIC_READ, FILE_SHARE_READ);
    HANDLE b = open("C:\\q.txt", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    CloseHandle(a);
    CloseHandle(b);
  }
  int up[2], down[2];
  ASSERT_EQ(pipe(up), 0);
  ASSERT_EQ(pipe(down), 0);
  // fork copies the parent's memory, and with it whatever the layer has noted about handles. The
  // child must respect the denial on p without taking it for its own, and must not count the two
  // closed handles on q.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Refused by the parent's handle; then a handle of its own on q, which
    // it keeps after opening and closing others.
    HANDLE p = CreateFileA("C:\\p.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    bool refused = p == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
    HANDLE q = CreateFileA("C:\\q.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    for (int i = 0; i < 3; ++i) {
      HANDLE x = CreateFileA("C:\\other.txt", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
      if (x != INVALID_HANDLE_VALUE) CloseHandle(x);
    }
    // Puts both findings in one byte: p was refused for the right reason, and q was opened without
    // sharing.
    char c = refused && q != INVALID_HANDLE_VALUE ? 'y' : 'n';
    (void)!write(up[1], &c, 1);
    orva::test::readByteWithin(down[0], &c, 10000);
    _exit(0);
  }
  char c = 0;
  ASSERT_TRUE(orva::test::readByteWithin(up[0], &c, 10000)) << "the child did not answer";
  EXPECT_EQ(c, 'y');
  // The child's handle on q holds against the parent, also after the
  // parent opened and closed other files.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(put("C:\\mine.txt"));
  // The parent asks for something harmless, reading with reading shared. It is refused because the
  // child's handle on q shares nothing.
  EXPECT_EQ(open("C:\\q.txt", GENERIC_READ, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  (void)!write(down[1], "g", 1);
  EXPECT_EQ(orva::test::waitChildWithin(pid, 10000), 0) << "the child did not end";
  // The child is gone: q is free; the parent's own denial on p stands.
  HANDLE q = open("C:\\q.txt", GENERIC_READ, 0);
  EXPECT_NE(q, INVALID_HANDLE_VALUE);
  CloseHandle(q);
  HANDLE p = open("C:\\p.txt", GENERIC_READ, FILE_SHARE_READ);
  EXPECT_EQ(p, INVALID_HANDLE_VALUE);
  // Until here the exit of the child must not have lifted the parent's denial on p, although the
  // child had inherited a copy of that handle. Closing the parent's handle is what frees the file.
  CloseHandle(mine);
  p = open("C:\\p.txt", GENERIC_READ, 0);
  EXPECT_NE(p, INVALID_HANDLE_VALUE);
  CloseHandle(p);
  for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);
}

TEST_F(Files, ReadOnlyFilesRefuseWritesAndDeletes) {
  ASSERT_TRUE(put("C:\\ro.txt", "keep"));
  ASSERT_TRUE(SetFileAttributesA("C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
  // Setting attributes replaces the old set: the archive bit the file got when it was written is
  // gone.
  EXPECT_EQ(GetFileAttributesA("C:\\ro.txt"), (DWORD)FILE_ATTRIBUTE_READONLY);
  struct stat st;
  ASSERT_EQ(stat((c_ + "/ro.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);  // Linux sees it read-only too
  EXPECT_FALSE(DeleteFileA("C:\\ro.txt"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_EQ(open("C:\\ro.txt", GENERIC_WRITE, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  // Reading is all that is asked for, but CREATE_ALWAYS would empty the file, so it is refused on
  // a read-only one. Deleting on close is refused below for the same kind of reason.
  EXPECT_EQ(open("C:\\ro.txt", GENERIC_READ, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_EQ(open("C:\\ro.txt", GENERIC_READ, 0, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(get("C:\\ro.txt"), "keep");
  // Renaming it is allowed, replacing it is not.
  EXPECT_TRUE(MoveFileA("C:\\ro.txt", "C:\\ro2.txt"));
  ASSERT_TRUE(put("C:\\other.txt"));
  EXPECT_FALSE(MoveFileExA("C:\\other.txt", "C:\\ro2.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  // FILE_ATTRIBUTE_NORMAL clears the other attributes, read-only among them, and only then can the
  // file be deleted.
  ASSERT_TRUE(SetFileAttributesA("C:\\ro2.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesA("C:\\ro2.txt"), (DWORD)FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(DeleteFileA("C:\\ro2.txt"));
  // A file Linux made read-only is read-only here.
  ASSERT_TRUE(put("C:\\lx.txt"));
  // The write bits go away without the layer knowing, so the answer must take the file's mode into
  // account and not just the stored record.
  ASSERT_EQ(chmod((c_ + "/lx.txt").c_str(), 0444), 0);
  EXPECT_TRUE(GetFileAttributesA("C:\\lx.txt") & FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(DeleteFileA("C:\\lx.txt"));
  // Read-only folders cannot be removed.
  ASSERT_TRUE(CreateDirectoryA("C:\\rod", nullptr));
  ASSERT_TRUE(SetFileAttributesA("C:\\rod", FILE_ATTRIBUTE_READONLY));
  // For a folder the directory bit is added by the layer; the call above set read-only alone.
  EXPECT_EQ(GetFileAttributesA("C:\\rod"), (DWORD)(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_FALSE(RemoveDirectoryA("C:\\rod"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  ASSERT_TRUE(put("C:\\rod\\inside.txt"));  // its files are not affected
}

// Setting the attributes a file already has changes nothing, but a mode
// Linux changed meanwhile is still put right; setting them again after a
// change writes them.
TEST_F(Files, SettingTheSameAttributesAgain) {
  ASSERT_TRUE(put("C:\\same.txt"));
  ASSERT_TRUE(SetFileAttributesA("C:\\same.txt", FILE_ATTRIBUTE_ARCHIVE));
  ASSERT_TRUE(SetFileAttributesA("C:\\same.txt", FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(GetFileAttributesA("C:\\same.txt"), (DWORD)FILE_ATTRIBUTE_ARCHIVE);
  // Read-only by Linux, with the record saying otherwise.
  ASSERT_EQ(chmod((c_ + "/same.txt").c_str(), 0444), 0);
  EXPECT_TRUE(GetFileAttributesA("C:\\same.txt") & FILE_ATTRIBUTE_READONLY);
  // The record already says archive, so comparing records alone would find nothing to do. The call
  // must compare the mode too and give the owner the write bit back.
  ASSERT_TRUE(SetFileAttributesA("C:\\same.txt", FILE_ATTRIBUTE_ARCHIVE));
  struct stat st;
  ASSERT_EQ(stat((c_ + "/same.txt").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  EXPECT_EQ(GetFileAttributesA("C:\\same.txt"), (DWORD)FILE_ATTRIBUTE_ARCHIVE);
  ASSERT_TRUE(SetFileAttributesA("C:\\same.txt", FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetFileAttributesA("C:\\same.txt"), (DWORD)FILE_ATTRIBUTE_HIDDEN);
  // The creation time given twice, then another one.
  HANDLE h = open("C:\\same.txt", FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A FILETIME is a 64-bit count split in two: the cast keeps the low 32 bits and the shift gives
  // the high ones. The repeated value may be skipped as unchanged, but the third one must be
  // written, so each pass reads the time back.
  for (ULONGLONG v : {130000000000000000ull, 130000000000000000ull, 131000000000000000ull}) {
    FILETIME c{(DWORD)v, (DWORD)(v >> 32)}, got{};
    ASSERT_TRUE(SetFileTime(h, &c, nullptr, nullptr));
    ASSERT_TRUE(GetFileTime(h, &got, nullptr, nullptr));
    EXPECT_EQ(((ULONGLONG)got.dwHighDateTime << 32) | got.dwLowDateTime, v);
  }
  CloseHandle(h);
}

TEST_F(Files, DeleteAndFolderErrors) {
  // The calls are stored here and run in the loop further down, after the folder, the file in it
  // and file.txt have been made. err is the last error each of them must leave.
  struct Case {
    const char* what;
    std::function<BOOL()> call;
    DWORD err;
  } cases[] = {
      {"delete missing", [] { return DeleteFileA("C:\\none.txt"); }, ERROR_FILE_NOT_FOUND},
      {"delete in missing folder", [] { return DeleteFileA("C:\\none\\x.txt"); }, ERROR_PATH_NOT_FOUND},
      {"delete a folder", [] { return DeleteFileA("C:\\dir"); }, ERROR_ACCESS_DENIED},
      {"make existing", [] { return CreateDirectoryA("C:\\DIR", nullptr); }, ERROR_ALREADY_EXISTS},
      {"make over a file", [] { return CreateDirectoryA("C:\\file.txt", nullptr); }, ERROR_ALREADY_EXISTS},
      {"make without parent", [] { return CreateDirectoryA("C:\\none\\sub", nullptr); }, ERROR_PATH_NOT_FOUND},
      {"remove non-empty", [] { return RemoveDirectoryA("C:\\dir"); }, ERROR_DIR_NOT_EMPTY},
      {"remove a file", [] { return RemoveDirectoryA("C:\\file.txt"); }, ERROR_DIRECTORY},
      {"remove missing", [] { return RemoveDirectoryA("C:\\none"); }, ERROR_FILE_NOT_FOUND},
      {"remove the root", [] { return RemoveDirectoryA("C:\\"); }, ERROR_ACCESS_DENIED},
  };
  ASSERT_TRUE(CreateDirectoryA("C:\\dir", nullptr));
  ASSERT_TRUE(put("C:\\dir\\in.txt"));
  ASSERT_TRUE(put("C:\\file.txt"));
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared before each call, so an error left by the previous row cannot pass for this one's.
    SetLastError(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), c.err);
  }
  // An open file without delete sharing stays; with it, it goes.
  HANDLE h = open("C:\\file.txt", GENERIC_READ, FILE_SHARE_READ);
  EXPECT_FALSE(DeleteFileA("C:\\file.txt"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  CloseHandle(h);
  h = open("C:\\file.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
  EXPECT_TRUE(DeleteFileA("C:\\file.txt"));
  CloseHandle(h);
  EXPECT_TRUE(DeleteFileA("C:\\dir\\in.txt"));
  EXPECT_TRUE(RemoveDirectoryA("C:\\dir"));
  EXPECT_FALSE(exists("C:\\dir"));
  // The C runtime's version reports through its return value and errno: an existing folder is
  // EEXIST, a missing parent ENOENT.
  EXPECT_EQ(_mkdir("C:\\m"), 0);
  EXPECT_EQ(_mkdir("C:\\m"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(_mkdir("C:\\none\\m"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Files, DeleteOnCloseAndDirectoryHandles) {
  // Attributes and flags travel in the same argument. The file exists, with its temporary
  // attribute, for as long as the handle is open, and closing the handle removes it.
  HANDLE h = open("C:\\tmp.txt", GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(GetFileAttributesA("C:\\tmp.txt") & FILE_ATTRIBUTE_TEMPORARY);
  CloseHandle(h);
  EXPECT_FALSE(exists("C:\\tmp.txt"));

  ASSERT_TRUE(CreateDirectoryA("C:\\d", nullptr));
  // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS. The handle then serves for information
  // and sharing, but reading data through it fails with ERROR_INVALID_FUNCTION even though
  // GENERIC_READ was granted.
  EXPECT_EQ(open("C:\\d", GENERIC_READ, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  h = open("C:\\d", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
           FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char b[4];
  DWORD n;
  EXPECT_FALSE(ReadFile(h, b, sizeof b, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
  EXPECT_EQ(GetFileType(h), (DWORD)FILE_TYPE_DISK);
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_EQ(info.dwFileAttributes, (DWORD)FILE_ATTRIBUTE_DIRECTORY);
  // The folder is open without delete sharing.
  EXPECT_FALSE(RemoveDirectoryA("C:\\d"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  CloseHandle(h);
  EXPECT_TRUE(RemoveDirectoryA("C:\\d"));
}

TEST_F(Files, SystemSecurityAccessNeedsThePrivilegeEnabled) {
  ASSERT_TRUE(CreateDirectoryA("C:\\d", nullptr));
  const DWORD access = GENERIC_READ | GENERIC_WRITE | ACCESS_SYSTEM_SECURITY;
  const DWORD flags = FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS;
  // This access right is bound to the security privilege being enabled in the process token. The
  // folder and the flags are the same in both attempts, so the privilege alone makes the
  // difference.
  EXPECT_EQ(open("C:\\d", access, FILE_SHARE_WRITE, OPEN_EXISTING, flags), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PRIVILEGE_NOT_HELD);
  HANDLE tok;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &tok));
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // A privilege is known in the token by its LUID, which has to be looked up by name before it can
  // be adjusted.
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_SECURITY_NAME, &tp.Privileges[0].Luid));
  ASSERT_TRUE(AdjustTokenPrivileges(tok, FALSE, &tp, sizeof tp, nullptr, nullptr));
  HANDLE h = open("C:\\d", access, FILE_SHARE_WRITE, OPEN_EXISTING, flags);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // The token belongs to the process. The privilege is disabled again so that later tests do not
  // run with it.
  tp.Privileges[0].Attributes = 0;
  AdjustTokenPrivileges(tok, FALSE, &tp, sizeof tp, nullptr, nullptr);
  CloseHandle(tok);
}

TEST_F(Files, AccessOfHandles) {
  ASSERT_TRUE(put("C:\\a.txt", "abc"));
  // Both handles share reading and writing, otherwise the second open would be refused and the
  // access checks below would not be reached.
  HANDLE r = open("C:\\a.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  HANDLE w = open("C:\\a.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(r, INVALID_HANDLE_VALUE);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  char b[8];
  // Starts at 9 so that the refused write has to set the count to 0 itself.
  DWORD n = 9;
  EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(ReadFile(w, b, sizeof b, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetEndOfFile(r));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  // Flushing counts as writing: the read-only handle is refused and the write handle accepted.
  EXPECT_FALSE(FlushFileBuffers(r));
  EXPECT_TRUE(FlushFileBuffers(w));
  // At the end ReadFile succeeds with 0 bytes.
  ASSERT_TRUE(ReadFile(r, b, sizeof b, &n, nullptr));
  EXPECT_EQ(n, 3u);
  ASSERT_TRUE(ReadFile(r, b, sizeof b, &n, nullptr));
  EXPECT_EQ(n, 0u);
  // The handle was opened for reading and lacks FILE_WRITE_ATTRIBUTES, which setting a time
  // requires.
  FILETIME t{1, 1};
  EXPECT_FALSE(SetFileTime(r, nullptr, nullptr, &t));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  CloseHandle(r);
  CloseHandle(w);
  // Appending only.
  HANDLE a = open("C:\\a.txt", FILE_APPEND_DATA, FILE_SHARE_READ);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  // The handle may append and nothing else. A new handle starts at position 0, but the two bytes
  // go behind the existing three: "abc" becomes "abcde".
  ASSERT_TRUE(WriteFile(a, "de", 2, &n, nullptr));
  CloseHandle(a);
  EXPECT_EQ(get("C:\\a.txt"), "abcde");
  // NUL swallows writes and reads nothing.
  HANDLE nul = open("NUL", GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(WriteFile(nul, "abc", 3, &n, nullptr));
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(GetFileType(nul), (DWORD)FILE_TYPE_CHAR);
  CloseHandle(nul);
  HANDLE pr, pw;
  ASSERT_TRUE(CreatePipe(&pr, &pw, nullptr, 0));
  EXPECT_EQ(GetFileType(pr), (DWORD)FILE_TYPE_PIPE);
  CloseHandle(pr);
  CloseHandle(pw);
  // FILE_TYPE_UNKNOWN is a possible answer as well as a failure; the last error tells the two
  // apart.
  EXPECT_EQ(GetFileType(nullptr), (DWORD)FILE_TYPE_UNKNOWN);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST_F(Files, MovesRenamesAndReplaces) {
  ASSERT_TRUE(put("C:\\a.txt", "A"));
  ASSERT_TRUE(put("C:\\b.txt", "B"));
  EXPECT_FALSE(MoveFileA("C:\\a.txt", "C:\\b.txt"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  // The target is spelled in capitals but is the same existing file. Without
  // MOVEFILE_REPLACE_EXISTING it stays, exactly as with MoveFile.
  EXPECT_FALSE(MoveFileExA("C:\\a.txt", "C:\\B.TXT", 0));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(MoveFileExA("C:\\a.txt", "C:\\b.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(get("C:\\b.txt"), "A");
  EXPECT_FALSE(exists("C:\\a.txt"));
  // A change of case only renames.
  ASSERT_TRUE(MoveFileA("C:\\b.txt", "C:\\B.Txt"));
  // The search is made in lower case and must find the file, while cFileName gives the new
  // spelling. That shows the name on disk changed and was not merely accepted.
  WIN32_FIND_DATAA fd;
  HANDLE f = FindFirstFileA("C:\\b.txt", &fd);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  FindClose(f);
  EXPECT_STREQ(fd.cFileName, "B.Txt");
  // Folders move with what they hold; not into themselves.
  ASSERT_TRUE(CreateDirectoryA("C:\\d1", nullptr));
  ASSERT_TRUE(put("C:\\d1\\in.txt", "in"));
  ASSERT_TRUE(MoveFileA("C:\\d1", "C:\\d2"));
  EXPECT_EQ(get("C:\\d2\\in.txt"), "in");
  // The target lies inside the folder being moved, and the error for that is a sharing violation
  // and not a bad path.
  EXPECT_FALSE(MoveFileA("C:\\d2", "C:\\d2\\sub"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  struct Case {
    const char* what;
    std::function<BOOL()> call;
    DWORD err;
  } cases[] = {
      {"missing source", [] { return MoveFileA("C:\\none", "C:\\x"); }, ERROR_FILE_NOT_FOUND},
      {"missing target folder", [] { return MoveFileA("C:\\B.txt", "C:\\none\\x"); }, ERROR_PATH_NOT_FOUND},
      {"replace a folder",
       [] { return MoveFileExA("C:\\B.txt", "C:\\d2", MOVEFILE_REPLACE_EXISTING); }, ERROR_ACCESS_DENIED},
      {"null target", [] { return MoveFileExA("C:\\B.txt", nullptr, 0); }, ERROR_INVALID_PARAMETER},
      {"copy with delay",
       [] { return MoveFileExA("C:\\B.txt", "C:\\x", MOVEFILE_COPY_ALLOWED | MOVEFILE_DELAY_UNTIL_REBOOT); },
       ERROR_INVALID_PARAMETER},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), c.err);
  }
  // The source open without delete sharing cannot move; an open target
  // cannot be replaced.
  ASSERT_TRUE(put("C:\\t.txt", "T"));
  // The reader shares reading only. A move takes the name away and so needs delete sharing from
  // handles open on the source.
  HANDLE h = open("C:\\B.txt", GENERIC_READ, FILE_SHARE_READ);
  EXPECT_FALSE(MoveFileA("C:\\B.txt", "C:\\c.txt"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  CloseHandle(h);
  // Here even full sharing does not help: a target that is open is not replaced, and the error is
  // ERROR_ACCESS_DENIED, not a sharing violation.
  h = open("C:\\t.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  EXPECT_FALSE(MoveFileExA("C:\\B.txt", "C:\\t.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  CloseHandle(h);
}

TEST_F(Files, MovesBetweenFileSystems) {
  struct stat a, b;
  std::string other = "/dev/shm";
  // Two device numbers are needed for the move to cross file systems; on a machine where they are
  // equal the test has nothing to check.
  if (stat(other.c_str(), &b) != 0 || stat(c_.c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system";
  // mkdtemp writes the final name over the X characters, so this must be an array the test owns,
  // not a pointer to a literal.
  char tmpl[] = "/dev/shm/orva-w-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  ASSERT_TRUE(hostMapDrive('M', tmpl));
  ASSERT_TRUE(put("C:\\far.txt", "far"));
  ASSERT_TRUE(SetFileAttributesA("C:\\far.txt", FILE_ATTRIBUTE_HIDDEN));
  FILETIME before;
  HANDLE h = open("C:\\far.txt", GENERIC_READ, 0);
  // Takes the last-write time alone. The move becomes a copy and a deletion, and the new file
  // would carry the current time if the old one were not carried over.
  GetFileTime(h, nullptr, nullptr, &before);
  CloseHandle(h);
  // Without MOVEFILE_COPY_ALLOWED the move is refused and the file stays where it is. With it,
  // content, attributes and last-write time must all arrive on M.
  EXPECT_FALSE(MoveFileExA("C:\\far.txt", "M:\\far.txt", 0));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SAME_DEVICE);
  ASSERT_TRUE(MoveFileExA("C:\\far.txt", "M:\\far.txt", MOVEFILE_COPY_ALLOWED));
  EXPECT_FALSE(exists("C:\\far.txt"));
  EXPECT_EQ(get("M:\\far.txt"), "far");
  EXPECT_TRUE(GetFileAttributesA("M:\\far.txt") & FILE_ATTRIBUTE_HIDDEN);
  FILETIME after;
  h = open("M:\\far.txt", GENERIC_READ, 0);
  GetFileTime(h, nullptr, nullptr, &after);
  CloseHandle(h);
  EXPECT_EQ(CompareFileTime(&before, &after), 0);
  // The permission to copy covers files. A folder, even an empty one, does not go to another
  // volume.
  ASSERT_TRUE(CreateDirectoryA("C:\\fold", nullptr));
  EXPECT_FALSE(MoveFileExA("C:\\fold", "M:\\fold", MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SAME_DEVICE);
  // This folder is outside the host directory, so the test removes it itself.
  orva::test::removeTree(tmpl);
}

TEST_F(Files, DelayedMovesWaitForTheRestartAndRunInOrder) {
  ASSERT_TRUE(put("C:\\a.txt", "A"));
  ASSERT_TRUE(put("C:\\b.txt", "B"));
  ASSERT_TRUE(put("C:\\c.txt", "C"));
  // Three entries that depend on their order. The first replaces b by a, the second has no target
  // and so deletes c, and the third moves b, which by then holds "A", to d. In another order d
  // would end up with "B".
  ASSERT_TRUE(MoveFileExA("C:\\a.txt", "C:\\b.txt", MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
  ASSERT_TRUE(MoveFileExA("C:\\c.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  ASSERT_TRUE(MoveFileExA("C:\\b.txt", "C:\\d.txt", MOVEFILE_DELAY_UNTIL_REBOOT));
  // Nothing moved yet.
  EXPECT_EQ(get("C:\\a.txt"), "A");
  EXPECT_EQ(get("C:\\b.txt"), "B");
  EXPECT_TRUE(exists("C:\\c.txt"));
  // The list as Windows keeps it: pairs of strings, REG_MULTI_SZ.
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ,
                          &k),
            ERROR_SUCCESS);
  BYTE data[512];
  DWORD type = 0, size = sizeof data;
  ASSERT_EQ(RegQueryValueExW(k, reinterpret_cast<LPCWSTR>(u"PendingFileRenameOperations"), nullptr, &type, data,
                             &size),
            ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(type, (DWORD)REG_MULTI_SZ);
  // Each entry is a source and a target, each ended by a NUL. An empty target means deletion, and
  // "!" before a target allows it to be replaced.
  static const char16_t lit[] =
      u"\\??\\C:\\a.txt\0!\\??\\C:\\b.txt\0\\??\\C:\\c.txt\0\0\\??\\C:\\b.txt\0\\??\\C:\\d.txt\0\0";
  // The size counts 16-bit units and leaves out the NUL the compiler adds. Of the two NULs written
  // at the end, one closes the last target and the other the whole list, so both must be in the
  // stored value.
  std::u16string expect(lit, sizeof lit / sizeof lit[0] - 1);
  ASSERT_EQ(size, expect.size() * 2);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(data), size / 2), expect);

  // The result counts the operations carried out: all three the first time, none when the list has
  // been used up.
  EXPECT_EQ(hostReboot(), 3);
  EXPECT_FALSE(exists("C:\\a.txt"));
  EXPECT_FALSE(exists("C:\\b.txt"));  // replaced by a, then moved on to d
  EXPECT_FALSE(exists("C:\\c.txt"));
  EXPECT_EQ(get("C:\\d.txt"), "A");
  EXPECT_EQ(hostReboot(), 0);  // the list is gone
  // Without "!" an existing target is left alone at the restart.
  ASSERT_TRUE(put("C:\\e.txt", "E"));
  ASSERT_TRUE(MoveFileExA("C:\\e.txt", "C:\\d.txt", MOVEFILE_DELAY_UNTIL_REBOOT));
  // The move was on the list but did not take place, so it does not count, and both files keep
  // their content.
  EXPECT_EQ(hostReboot(), 0);
  EXPECT_EQ(get("C:\\d.txt"), "A");
  EXPECT_EQ(get("C:\\e.txt"), "E");
  // Only administrators may add to the list.
  hostSetAdmin(false);
  EXPECT_FALSE(MoveFileExA("C:\\e.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  hostSetAdmin(true);
}

TEST_F(Files, CopiesKeepDataAttributesAndTimes) {
  ASSERT_TRUE(put("C:\\src.txt", "source"));
  ASSERT_TRUE(SetFileAttributesA("C:\\src.txt", FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(CopyFileA("C:\\src.txt", "C:\\dst.txt", TRUE));
  EXPECT_EQ(get("C:\\dst.txt"), "source");
  // The copy takes over read-only and gains the archive bit, which the source does not have at
  // this point.
  EXPECT_EQ(GetFileAttributesA("C:\\dst.txt"), (DWORD)(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
  WIN32_FILE_ATTRIBUTE_DATA s, d;
  ASSERT_TRUE(GetFileAttributesExA("C:\\src.txt", GetFileExInfoStandard, &s));
  ASSERT_TRUE(GetFileAttributesExA("C:\\dst.txt", GetFileExInfoStandard, &d));
  EXPECT_EQ(CompareFileTime(&s.ftLastWriteTime, &d.ftLastWriteTime), 0);
  // The same pair fails for two reasons: with TRUE because the target exists, with FALSE because
  // the target, now read-only, cannot be overwritten.
  EXPECT_FALSE(CopyFileA("C:\\src.txt", "C:\\dst.txt", TRUE));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
  EXPECT_FALSE(CopyFileA("C:\\src.txt", "C:\\dst.txt", FALSE));  // read-only target
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CopyFileA("C:\\none.txt", "C:\\x.txt", FALSE));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(put("C:\\plain.txt", "p"));
  ASSERT_TRUE(CopyFileA("C:\\src.txt", "C:\\plain.txt", FALSE));
  EXPECT_EQ(get("C:\\plain.txt"), "source");
  // The new file is still open without sharing, so the copy cannot open it to write.
  HANDLE w = open("C:\\plain2.txt", GENERIC_WRITE, 0, CREATE_NEW);
  EXPECT_FALSE(CopyFileA("C:\\src.txt", "C:\\plain2.txt", FALSE));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  CloseHandle(w);
}

TEST_F(Files, AttributesRoundTrip) {
  ASSERT_TRUE(put("C:\\f.txt"));
  EXPECT_EQ(GetFileAttributesA("C:\\f.txt"), (DWORD)FILE_ATTRIBUTE_ARCHIVE);
  // What is set and what is read back. FILE_ATTRIBUTE_NORMAL means that no other attribute is
  // there: it is dropped beside another one, and it is the answer when nothing is left, as in the
  // last row.
  struct Case {
    DWORD set, get;
  } cases[] = {
      {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN},
      {FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_TEMPORARY, FILE_ATTRIBUTE_TEMPORARY},
      {FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
       FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED},
      {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL},
      {FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN},
      // SetFileAttributes leaves these to their own calls.
      {FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_SPARSE_FILE |
           FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY,
       FILE_ATTRIBUTE_NORMAL},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.set);
    ASSERT_TRUE(SetFileAttributesA("C:\\f.txt", c.set));
    EXPECT_EQ(GetFileAttributesA("C:\\f.txt"), c.get);
  }
  // The host sets every stored bit; SetFileAttributes keeps the others.
  ASSERT_TRUE(hostSetFileAttributes("C:\\f.txt", FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED |
                                                     FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_REPARSE_POINT));
  // The four bits set by the host are outside what this call may change. They must survive it,
  // while hidden is added.
  ASSERT_TRUE(SetFileAttributesA("C:\\f.txt", FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetFileAttributesA("C:\\f.txt"),
            (DWORD)(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED |
                    FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_REPARSE_POINT));
  // Stored as the extended attribute the layer documents.
  char x[128];
  // getxattr does not end its result with a NUL, so one byte is kept free for the terminator added
  // below.
  ssize_t n = getxattr((c_ + "/f.txt").c_str(), "user.orva.attr", x, sizeof x - 1);
  ASSERT_GT(n, 0);
  x[n] = 0;
  // Hidden 0x2, sparse 0x200, reparse point 0x400, compressed 0x800 and encrypted 0x4000 add up to
  // 0x4E02. The record starts with this number in eight hex digits.
  EXPECT_EQ(std::string(x).substr(0, 10), "A=00004E02");

  EXPECT_EQ(GetFileAttributesA("C:\\none"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesA("C:\\none\\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(SetFileAttributesA("C:\\none", FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  WIN32_FILE_ATTRIBUTE_DATA d;
  EXPECT_FALSE(GetFileAttributesExA("C:\\f.txt", GetFileExMaxInfoLevel, &d));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  // Writing a file sets its archive bit again.
  ASSERT_TRUE(SetFileAttributesA("C:\\f.txt", FILE_ATTRIBUTE_NORMAL));
  // The archive bit was cleared just before. Writing a single byte through a handle is enough to
  // set it again.
  HANDLE h = open("C:\\f.txt", GENERIC_WRITE, 0);
  DWORD w;
  ASSERT_TRUE(WriteFile(h, "y", 1, &w, nullptr));
  CloseHandle(h);
  EXPECT_TRUE(GetFileAttributesA("C:\\f.txt") & FILE_ATTRIBUTE_ARCHIVE);
}

TEST_F(Files, TimesRoundTrip) {
  ASSERT_TRUE(put("C:\\t.txt", "12345"));
  HANDLE h = open("C:\\t.txt", GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The third field is the day of the week, which the conversion ignores, so 0 will do; the date
  // is 31 December 1999.
  SYSTEMTIME st{1999, 12, 0, 31, 23, 59, 58, 123};
  FILETIME created, accessed, written;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &created));
  accessed = created;
  // 12345670 units are 1.234567 seconds. Adding 1 to the high half of written adds 2^32 units,
  // about 429.5 seconds, so the three times all differ and a mix-up would show.
  accessed.dwLowDateTime += 12345670;  // 100-ns units survive
  written = accessed;
  written.dwHighDateTime += 1;
  ASSERT_TRUE(SetFileTime(h, &created, &accessed, &written));
  FILETIME c, a, w;
  ASSERT_TRUE(GetFileTime(h, &c, &a, &w));
  EXPECT_EQ(CompareFileTime(&c, &created), 0);
  EXPECT_EQ(CompareFileTime(&a, &accessed), 0);
  EXPECT_EQ(CompareFileTime(&w, &written), 0);
  // Zero leaves a time alone.
  FILETIME zero{0, 0};
  // Zero and a null pointer both mean "leave this one": creation and last-write time are passed as
  // zero, the access time as null.
  ASSERT_TRUE(SetFileTime(h, &zero, nullptr, &zero));
  ASSERT_TRUE(GetFileTime(h, &c, &a, &w));
  EXPECT_EQ(CompareFileTime(&c, &created), 0);
  EXPECT_EQ(CompareFileTime(&w, &written), 0);
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_EQ(CompareFileTime(&info.ftCreationTime, &created), 0);
  EXPECT_EQ(info.nFileSizeLow, 5u);
  EXPECT_EQ(info.nNumberOfLinks, 1u);
  DWORD serial = 0;
  GetVolumeInformationA("C:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(info.dwVolumeSerialNumber, serial);
  CloseHandle(h);
  // Linux sees the last-write time, less the host clock offset.
  struct stat s;
  ASSERT_EQ(stat((c_ + "/t.txt").c_str(), &s), 0);
  // A FILETIME counts units of 100 ns from 1601, while Linux counts from 1970, which is
  // 11644473600 seconds later. The remainder below one second is multiplied by 100 to give
  // nanoseconds: 8542966 units become 854296600 ns.
  ULONGLONG wv = ((ULONGLONG)written.dwHighDateTime << 32) | written.dwLowDateTime;
  EXPECT_EQ((long long)s.st_mtim.tv_sec, (long long)(wv / 10000000ULL) - 11644473600LL);
  EXPECT_EQ(s.st_mtim.tv_nsec, (long)(wv % 10000000ULL) * 100);
  // A new file's creation time is the host's clock.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  hostSetClockOffset(-86400);
  ASSERT_TRUE(put("C:\\n.txt"));
  WIN32_FILE_ATTRIBUTE_DATA d;
  ASSERT_TRUE(GetFileAttributesExA("C:\\n.txt", GetFileExInfoStandard, &d));
  ULONGLONG nv = ((ULONGLONG)now.dwHighDateTime << 32) | now.dwLowDateTime;
  ULONGLONG cv = ((ULONGLONG)d.ftCreationTime.dwHighDateTime << 32) | d.ftCreationTime.dwLowDateTime;
  ULONGLONG mv = ((ULONGLONG)d.ftLastWriteTime.dwHighDateTime << 32) | d.ftLastWriteTime.dwLowDateTime;
  // The host clock was set back by 86400 seconds. Asking for just 86000 leaves 400 seconds for the
  // time that passed since now was read.
  EXPECT_LT(cv, nv - 86000ULL * 10000000ULL);
  EXPECT_LT(mv, nv - 86000ULL * 10000000ULL);
  hostSetClockOffset(0);
}

// SetEndOfFile where the file ends already changes nothing, its times
// included; elsewhere it cuts or extends the file.
TEST_F(Files, SettingTheEndWhereTheFileEndsKeepsItsTimes) {
  ASSERT_TRUE(put("C:\\e.txt", "12345"));
  HANDLE h = open("C:\\e.txt", GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  SYSTEMTIME st{1999, 12, 0, 31, 23, 59, 58, 0};
  // A date far in the past, so that a last-write time touched by mistake would stand out at once.
  FILETIME old;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &old));
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &old));
  LARGE_INTEGER to, size;
  // The file holds 5 bytes, so position 5 is exactly its end and SetEndOfFile has nothing to
  // change.
  to.QuadPart = 5;
  ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(h));
  FILETIME c, a, w;
  ASSERT_TRUE(GetFileTime(h, &c, &a, &w));
  EXPECT_EQ(CompareFileTime(&w, &old), 0);
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 5);
  // Cuts the file to 2 bytes, then extends it to 9. The 7 new bytes must read as zeros; the "345"
  // that was cut off must not come back.
  for (LONGLONG at : {2LL, 9LL}) {
    to.QuadPart = at;
    ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(h));
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, at);
  }
  CloseHandle(h);
  EXPECT_EQ(get("C:\\e.txt"), std::string("12\0\0\0\0\0\0\0", 9));
}

// Attributes read again and again (the folders above every restored file
// are) answer from the record read last only while the object's ctime says
// it stands: a record changed or removed behind the layer shows at the very
// next call, also right after a name made in the folder moved its stamp.
TEST_F(Files, RepeatedAttributeReadsSeeRecordsChangedBehindTheLayer) {
  ASSERT_TRUE(CreateDirectoryA("C:\\d", nullptr));
  ASSERT_TRUE(put("C:\\d\\f"));
  struct Case {
    const char* name;
    // The same object by its Linux path, and plain, the attributes it shows while it has no record
    // that says otherwise.
    std::string path;
    DWORD plain;
  } cases[] = {{"C:\\d", c_ + "/d", FILE_ATTRIBUTE_DIRECTORY}, {"C:\\d\\f", c_ + "/d/f", FILE_ATTRIBUTE_ARCHIVE}};
  // Builds a record in the stored form: attributes in hex, then C, the creation time, and B. The
  // fixed C=1 B=0 also serves as a mark by which the test can tell later whether the layer rewrote
  // the record.
  auto record = [](DWORD a) {
    char b[64];
    snprintf(b, sizeof b, "A=%08X C=1 B=0", (unsigned)a);
    return std::string(b);
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Later rounds start with whatever the layer has kept from the earlier ones, so a stale answer
    // has a chance to show.
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(GetFileAttributesA(c.name), c.plain);
      // The second read in a row may be answered from what the first one kept. The change below
      // has to be seen all the same.
      EXPECT_EQ(GetFileAttributesA(c.name), c.plain);
      // The record must hold the archive bit for the file, giving 00000022, but not for the
      // folder, giving 00000002. The directory bit is not stored; the layer adds it from the
      // object itself.
      std::string hidden = record(FILE_ATTRIBUTE_HIDDEN | (c.plain & FILE_ATTRIBUTE_ARCHIVE));
      ASSERT_EQ(setxattr(c.path.c_str(), "user.orva.attr", hidden.data(), hidden.size(), 0), 0);
      EXPECT_EQ(GetFileAttributesA(c.name), c.plain | FILE_ATTRIBUTE_HIDDEN);
      // A name made in the folder between two reads.
      ASSERT_TRUE(put(("C:\\d\\n" + std::to_string(made++)).c_str()));
      EXPECT_EQ(GetFileAttributesA(c.name), c.plain | FILE_ATTRIBUTE_HIDDEN);
      std::string sys = record(FILE_ATTRIBUTE_SYSTEM | (c.plain & FILE_ATTRIBUTE_ARCHIVE));
      ASSERT_EQ(setxattr(c.path.c_str(), "user.orva.attr", sys.data(), sys.size(), 0), 0);
      EXPECT_EQ(GetFileAttributesA(c.name), c.plain | FILE_ATTRIBUTE_SYSTEM);
      // Two changes with no read between them, then gone altogether.
      ASSERT_EQ(setxattr(c.path.c_str(), "user.orva.attr", hidden.data(), hidden.size(), 0), 0);
      ASSERT_EQ(setxattr(c.path.c_str(), "user.orva.attr", sys.data(), sys.size(), 0), 0);
      EXPECT_EQ(GetFileAttributesA(c.name), c.plain | FILE_ATTRIBUTE_SYSTEM);
      ASSERT_EQ(removexattr(c.path.c_str(), "user.orva.attr"), 0);
      EXPECT_EQ(GetFileAttributesA(c.name), c.plain);
      // SetFileAttributes reads the same record and writes nothing new.
      ASSERT_TRUE(SetFileAttributesA(c.name, c.plain));
      // The record is put back by hand with the attributes that SetFileAttributes is about to ask
      // for. Its text must come out unchanged, C=1 included: a rewrite would be needless and would
      // move the object's ctime.
      ASSERT_EQ(setxattr(c.path.c_str(), "user.orva.attr", hidden.data(), hidden.size(), 0), 0);
      ASSERT_TRUE(SetFileAttributesA(c.name, FILE_ATTRIBUTE_HIDDEN | (c.plain & FILE_ATTRIBUTE_ARCHIVE)));
      char b[128];
      ssize_t n = getxattr(c.path.c_str(), "user.orva.attr", b, sizeof b);
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::string(b, (size_t)n), hidden);  // it already said so
      ASSERT_EQ(removexattr(c.path.c_str(), "user.orva.attr"), 0);
    }
  }
}

// A folder whose answer only moved by the names made in it keeps its
// attributes for GetFileAttributes and for a search of a name in it; the
// folder replaced, removed or given another record behind the layer shows
// at the next call.
TEST_F(Files, FolderAttributesAfterNamesMadeSeeTheFolderReplaced) {
  const std::string d = c_ + "/d";
  auto record = [](const std::string& path, DWORD a) {
    char b[64];
    snprintf(b, sizeof b, "A=%08X C=1 B=0", (unsigned)a);
    return setxattr(path.c_str(), "user.orva.attr", b, strlen(b), 0) == 0;
  };
  struct Case {
    const char* what;
    // Plain function pointers, so the rows cannot capture anything; the folder's path and the
    // record writer are therefore passed in.
    void (*change)(const std::string& d, bool (*record)(const std::string&, DWORD));
    DWORD attrs;   // of C:\d after the change, or the error
    DWORD search;  // FindFirstFile of C:\d\n0 after it: 0 found, else the error
  } cases[] = {
      {"unchanged", [](const std::string&, bool (*)(const std::string&, DWORD)) {}, FILE_ATTRIBUTE_DIRECTORY, 0},
      {"another record", [](const std::string& d, bool (*rec)(const std::string&, DWORD)) {
         ASSERT_TRUE(rec(d, FILE_ATTRIBUTE_HIDDEN));
       }, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN, 0},
      {"a folder renamed over it", [](const std::string& d, bool (*rec)(const std::string&, DWORD)) {
         // rename() puts a folder over another only if the target is empty. That is why n0 is
         // removed first, and why the search for it must then fail.
         ASSERT_EQ(mkdir((d + ".new").c_str(), 0755), 0);
         ASSERT_TRUE(rec(d + ".new", FILE_ATTRIBUTE_SYSTEM));
         ASSERT_EQ(unlink((d + "/n0").c_str()), 0);
         ASSERT_EQ(rename((d + ".new").c_str(), d.c_str()), 0);
       }, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM, ERROR_FILE_NOT_FOUND},
      {"a file in its place", [](const std::string& d, bool (*)(const std::string&, DWORD)) {
         ASSERT_EQ(unlink((d + "/n0").c_str()), 0);
         ASSERT_EQ(rmdir(d.c_str()), 0);
         // The same name is now a file. It has no record and reads as archive, and a search below
         // it finds no folder to look in, hence ERROR_DIRECTORY.
         ASSERT_EQ(close(::open(d.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
       }, FILE_ATTRIBUTE_ARCHIVE, ERROR_DIRECTORY},
      {"removed", [](const std::string& d, bool (*)(const std::string&, DWORD)) {
         ASSERT_EQ(unlink((d + "/n0").c_str()), 0);
         ASSERT_EQ(rmdir(d.c_str()), 0);
       }, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(CreateDirectoryA("C:\\d", nullptr));
    EXPECT_EQ(GetFileAttributesA("C:\\d"), (DWORD)FILE_ATTRIBUTE_DIRECTORY);
    // Names made in the folder between reads of it and searches in it.
    for (const char* n : {"C:\\d\\n0", "C:\\d\\n1"}) {
      // Read again for each new name, because the name made in the previous pass has changed the
      // folder's time stamps but not its attributes.
      EXPECT_EQ(GetFileAttributesA("C:\\d"), (DWORD)FILE_ATTRIBUTE_DIRECTORY);
      WIN32_FIND_DATAA fd;
      // A search that finds nothing, directly before the name is made. If the layer kept the miss
      // beyond that point, n0 would be missing in the "unchanged" row.
      EXPECT_EQ(FindFirstFileA(n, &fd), INVALID_HANDLE_VALUE);
      ASSERT_TRUE(put(n));
    }
    // Leaves n0 as the only entry, so the rows that empty the folder have one name to remove.
    ASSERT_EQ(unlink((d + "/n1").c_str()), 0);
    EXPECT_EQ(GetFileAttributesA("C:\\d"), (DWORD)FILE_ATTRIBUTE_DIRECTORY);
    c.change(d, record);
    const DWORD a = GetFileAttributesA("C:\\d");
    // Folds both outcomes into one number: the attributes, or the last error when there are none.
    // The error has to be fetched before another call replaces it.
    EXPECT_EQ(a == INVALID_FILE_ATTRIBUTES ? GetLastError() : a, c.attrs);
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA("C:\\d\\n0", &fd);
    EXPECT_EQ(h == INVALID_HANDLE_VALUE ? GetLastError() : 0u, c.search);
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
    // Cleared for the next row, behind the layer as well.
    ASSERT_EQ(system(("rm -rf '" + d + "'").c_str()), 0);
  }
}

// Closing a handle that could change its object reads the watch queue
// differently next time: a name made behind the layer just after is seen at
// the next call, with events waiting and with none (nothing was written).
TEST_F(Files, ChangesBehindTheLayerAfterAHandleClosesShowAtOnce) {
  ASSERT_TRUE(CreateDirectoryA("C:\\q", nullptr));
  ASSERT_TRUE(put("C:\\q\\f"));
  EXPECT_EQ(GetFileAttributesA("C:\\q"), (DWORD)FILE_ATTRIBUTE_DIRECTORY);  // misses in it are kept
  struct Case {
    const char* what;
    DWORD access;
    bool write;
  } cases[] = {
      {"written", GENERIC_WRITE, true},
      {"opened for writing, nothing written", GENERIC_WRITE, false},
      {"attributes written", FILE_WRITE_ATTRIBUTES, false},
      {"read", GENERIC_READ, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new name for each row, so that an answer kept from an earlier row cannot help or harm.
    const std::string name = "C:\\q\\late" + std::to_string(i++);
    // Asked twice, so that the second answer may come from a remembered miss. This is the answer
    // that must not outlive the file made below.
    for (int k = 0; k < 2; ++k) EXPECT_EQ(GetFileAttributesA(name.c_str()), INVALID_FILE_ATTRIBUTES);
    // The handle is on another file in the same folder. The rows differ in whether it could change
    // that file and in whether it really did.
    HANDLE h = CreateFileA("C:\\q\\f", c.access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    if (c.write) {
      EXPECT_TRUE(WriteFile(h, "more", 4, &n, nullptr));
    }
    if (c.access == FILE_WRITE_ATTRIBUTES) {
      FILETIME t{0x12345678u, 0x01D00000u};
      EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
    }
    CloseHandle(h);
    ASSERT_EQ(close(::open((c_ + "/q/" + name.substr(5)).c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    EXPECT_EQ(GetFileAttributesA(name.c_str()), (DWORD)FILE_ATTRIBUTE_ARCHIVE);
    // Nothing queued now: the next calls answer as well.
    EXPECT_EQ(GetFileAttributesA(name.c_str()), (DWORD)FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(GetFileAttributesA("C:\\q\\f"), (DWORD)FILE_ATTRIBUTE_ARCHIVE);
    // The opposite direction: after hits that may have been kept, the file removed behind the
    // layer must be missing at the very next call.
    ASSERT_EQ(unlink((c_ + "/q/" + name.substr(5)).c_str()), 0);
    EXPECT_EQ(GetFileAttributesA(name.c_str()), INVALID_FILE_ATTRIBUTES);
  }
}

// Records in the form the layer writes and in the looser forms that
// older writers or a hand left: each reads as its numbers say.
TEST_F(Files, RecordTextsReadAsTheirNumbersSay) {
  ASSERT_TRUE(put("C:\\r.txt"));
  const std::string path = c_ + "/r.txt";
  // Covers lower-case and short hex, a missing B, a doubled blank, text after the last number and
  // an extra T field. One creation time, 12345678901234567890, is above the signed 64-bit maximum
  // of 9223372036854775807, so C must be read as unsigned. An odd value in B must not spoil the A
  // and C before it.
  struct Case {
    const char* text;
    DWORD attrs;
    ULONGLONG created;
  } cases[] = {
      {"A=00000022 C=134428622953976323 B=1798340686332771500", 0x22, 134428622953976323ull},
      {"A=00000022 C=134428622953976323 B=-5 T=00000000", 0x22, 134428622953976323ull},
      {"A=00002a20 C=7 B=0", 0x2a20, 7},
      {"A=22 C=77", 0x22, 77},
      {"A=00000020  C=5 B=1", 0x20, 5},
      {"A=00000020 C=12345678901234567890 B=0", 0x20, 12345678901234567890ull},
      {"A=00000020 C=9 B=3\n", 0x20, 9},
      {"A=00000020 C=9 B=3X", 0x20, 9},
      {"A=00000020 C=9 B=9223372036854775807", 0x20, 9},
      {"A=00000020 C=9 B=9223372036854775808 T=00000000", 0x20, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // strlen leaves the terminator out, so the record ends with its last character and the reader
    // cannot count on a NUL.
    ASSERT_EQ(setxattr(path.c_str(), "user.orva.attr", c.text, strlen(c.text), 0), 0);
    WIN32_FILE_ATTRIBUTE_DATA d{};
    ASSERT_TRUE(GetFileAttributesExA("C:\\r.txt", GetFileExInfoStandard, &d));
    EXPECT_EQ(d.dwFileAttributes, c.attrs);
    EXPECT_EQ(((ULONGLONG)d.ftCreationTime.dwHighDateTime << 32) | d.ftCreationTime.dwLowDateTime, c.created);
  }
}

// The record a new file gets and the creation time set through a handle
// keep the file's birth time ("B=", nanoseconds), so that a reused inode
// does not inherit them; the rest of the record as written.
TEST_F(Files, RecordsKeepTheBirthOfTheirFile) {
  HANDLE h = open("C:\\r.txt", GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::string path = c_ + "/r.txt";
  // The birth time is asked from Linux directly. A file system that has none does not set the mask
  // bit, and the expected number is then 0.
  struct statx sx;
  ASSERT_EQ(statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx), 0);
  const long long birth =
      (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec * 1000000000LL + sx.stx_btime.tv_nsec : 0;
  auto record = [&] {
    char b[256];
    ssize_t n = getxattr(path.c_str(), "user.orva.attr", b, sizeof b);
    return n < 0 ? std::string() : std::string(b, (size_t)n);
  };
  const std::string made = record();
  const std::string tail = " B=" + std::to_string(birth);
  // Guards the subtraction below: sizes are unsigned, and a record shorter than its expected tail
  // would give a huge start position.
  ASSERT_GE(made.size(), tail.size());
  // 13 characters: the archive bit 0x20 as eight hex digits with its label, a blank, and the label
  // of the creation time. The time itself is not known in advance, so only what stands before and
  // after it is compared.
  EXPECT_EQ(made.substr(0, 13), "A=00000020 C=");
  EXPECT_EQ(made.substr(made.size() - tail.size()), tail);
  FILETIME created{0x12345670u, 0x01c00000u};
  ASSERT_TRUE(SetFileTime(h, &created, nullptr, nullptr));
  const ULONGLONG cv = ((ULONGLONG)created.dwHighDateTime << 32) | created.dwLowDateTime;
  // Compares the complete record: the creation time is replaced, while the attributes and the
  // birth time stay as they were.
  EXPECT_EQ(record(), "A=00000020 C=" + std::to_string(cv) + tail);
  EXPECT_EQ(GetFileType(h), (DWORD)FILE_TYPE_DISK);
  CloseHandle(h);
}

TEST_F(Files, SixtyFourBitPositionsOnASparseFile) {
  hostSetOs("2000", "workstation");  // sparse files came with NTFS 5
  HANDLE h = open("C:\\big.dat", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_TRUE(GetFileAttributesA("C:\\big.dat") & FILE_ATTRIBUTE_SPARSE_FILE);
  // 5368709120, a position that needs more than 32 bits, so a high half lost anywhere on the way
  // would show.
  const LONGLONG far = 5LL << 30;  // past 4 GB
  LARGE_INTEGER to, pos;
  to.QuadPart = far;
  ASSERT_TRUE(SetFilePointerEx(h, to, &pos, FILE_BEGIN));
  EXPECT_EQ(pos.QuadPart, far);
  ASSERT_TRUE(WriteFile(h, "tail", 4, &n, nullptr));
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, far + 4);
  DWORD high = 0;
  EXPECT_EQ(GetFileSize(h, &high), 0x40000004u);  // 5 GB + 4 = 0x1'40000004
  EXPECT_EQ(high, 1u);
  // SetFilePointer with and without its high part.
  LONG hi = 1;
  // With a high part the position is 1 * 2^32 + 16. The call returns the low half and puts the
  // high half back in hi.
  EXPECT_EQ(SetFilePointer(h, 16, &hi, FILE_BEGIN), 16u);
  EXPECT_EQ(hi, 1);
  // The end lies beyond 4 GB, and without a place for the high half the result cannot be reported,
  // so the call fails.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  // Without a high part the distance is a signed 32-bit number, so -1 is one byte before the
  // start. With hi = 0 further down, the same bits are the low half of a 64-bit number and mean
  // position 4294967295.
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NEGATIVE_SEEK);
  to.QuadPart = -1;
  EXPECT_FALSE(SetFilePointerEx(h, to, &pos, FILE_BEGIN));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NEGATIVE_SEEK);
  // The low part 0xFFFFFFFF is a position, told apart by last error 0.
  hi = 0;
  EXPECT_EQ(SetFilePointer(h, -1, &hi, FILE_BEGIN), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), (DWORD)NO_ERROR);
  EXPECT_EQ(hi, 0);
  to.QuadPart = far;
  ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
  char back[8] = {};
  // Eight bytes are asked for, but only four lie before the end.
  ASSERT_TRUE(ReadFile(h, back, sizeof back, &n, nullptr));
  EXPECT_EQ(std::string(back, n), "tail");

  // Only the written block holds data.
  FILE_ALLOCATED_RANGE_BUFFER q{}, r[4] = {};
  // The query covers the whole file. The number of ranges follows from the bytes returned, at 16
  // bytes for each.
  q.FileOffset.QuadPart = 0;
  q.Length.QuadPart = far + 4;
  ASSERT_TRUE(DeviceIoControl(h, FSCTL_QUERY_ALLOCATED_RANGES, &q, sizeof q, r, sizeof r, &n, nullptr));
  ASSERT_EQ(n, (DWORD)sizeof(FILE_ALLOCATED_RANGE_BUFFER));
  EXPECT_LE(r[0].FileOffset.QuadPart, far);
  // The file system keeps data in blocks, so the range may begin before the written position. The
  // test allows up to 64 KB for that but wants the range to end with the file.
  EXPECT_GT(r[0].FileOffset.QuadPart, far - 65536);
  EXPECT_EQ(r[0].FileOffset.QuadPart + r[0].Length.QuadPart, far + 4);
  struct stat st;
  ASSERT_EQ(stat((c_ + "/big.dat").c_str(), &st), 0);
  // st_blocks counts units of 512 bytes. Less than 1 MB is in use for a file of more than 5 GB, so
  // the hole takes no space on disk.
  EXPECT_LT(st.st_blocks * 512, 1 << 20);

  // Two extents with room for one: ERROR_MORE_DATA and the first.
  to.QuadPart = 0;
  // Data at the very start makes a second range, far from the first one.
  ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
  ASSERT_TRUE(WriteFile(h, "head", 4, &n, nullptr));
  EXPECT_FALSE(DeviceIoControl(h, FSCTL_QUERY_ALLOCATED_RANGES, &q, sizeof q, r, sizeof r[0], &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
  EXPECT_EQ(n, (DWORD)sizeof r[0]);
  EXPECT_EQ(r[0].FileOffset.QuadPart, 0);
  // An output buffer of 8 bytes cannot take even one range and is a different error from having
  // too few. A query record cut to 8 bytes is a bad parameter.
  EXPECT_FALSE(DeviceIoControl(h, FSCTL_QUERY_ALLOCATED_RANGES, &q, sizeof q, r, 8, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  EXPECT_FALSE(DeviceIoControl(h, FSCTL_QUERY_ALLOCATED_RANGES, &q, 8, r, sizeof r, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  // Zeroing the head leaves a hole.
  FILE_ZERO_DATA_INFORMATION z{};
  z.FileOffset.QuadPart = 0;
  // The end is exclusive: bytes 0 to 1048575 are zeroed, which covers the block with "head"
  // completely, so that it can become a hole. The query that follows finds the tail alone.
  z.BeyondFinalZero.QuadPart = 1 << 20;
  ASSERT_TRUE(DeviceIoControl(h, FSCTL_SET_ZERO_DATA, &z, sizeof z, nullptr, 0, &n, nullptr));
  ASSERT_TRUE(DeviceIoControl(h, FSCTL_QUERY_ALLOCATED_RANGES, &q, sizeof q, r, sizeof r, &n, nullptr));
  EXPECT_EQ(n, (DWORD)sizeof r[0]);
  EXPECT_GT(r[0].FileOffset.QuadPart, 1 << 20);
  EXPECT_FALSE(DeviceIoControl(h, 0x00090000, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
  // Shrinking it back to its head.
  to.QuadPart = 4;
  ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(h));
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 4);
  CloseHandle(h);
  // A file that is not sparse reports the whole range as data.
  ASSERT_TRUE(put("C:\\dense.dat", std::string(100, 'd')));
  h = open("C:\\dense.dat", GENERIC_READ, 0);
  // The query asks for 1000 bytes of a file that has 100; the answer stops at the end of the file.
  q.Length.QuadPart = 1000;
  ASSERT_TRUE(DeviceIoControl(h, FSCTL_QUERY_ALLOCATED_RANGES, &q, sizeof q, r, sizeof r, &n, nullptr));
  EXPECT_EQ(n, (DWORD)sizeof r[0]);
  EXPECT_EQ(r[0].Length.QuadPart, 100);
  CloseHandle(h);
  hostSetOs("nt4", "workstation");
}

TEST_F(Files, SparseAndCompressionNeedAVolumeThatHasThem) {
  ASSERT_TRUE(put("C:\\f.dat"));
  HANDLE h = open("C:\\f.dat", GENERIC_READ | GENERIC_WRITE, 0);
  DWORD n;
  EXPECT_FALSE(DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &n, nullptr));  // NT 4.0
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
  // The caller may ask for the default method, but the volume reports the one really used, LZNT1.
  USHORT fmt = COMPRESSION_FORMAT_DEFAULT;
  ASSERT_TRUE(DeviceIoControl(h, FSCTL_SET_COMPRESSION, &fmt, sizeof fmt, nullptr, 0, &n, nullptr));
  EXPECT_TRUE(GetFileAttributesA("C:\\f.dat") & FILE_ATTRIBUTE_COMPRESSED);
  USHORT got = 0;
  ASSERT_TRUE(DeviceIoControl(h, FSCTL_GET_COMPRESSION, nullptr, 0, &got, sizeof got, &n, nullptr));
  EXPECT_EQ(got, (USHORT)COMPRESSION_FORMAT_LZNT1);
  CloseHandle(h);
  // The same file on a volume that now calls itself FAT: compression depends on the volume's kind,
  // so the control that worked before is refused.
  hostSetVolume('C', nullptr, nullptr, "FAT");
  h = open("C:\\f.dat", GENERIC_READ | GENERIC_WRITE, 0);
  EXPECT_FALSE(DeviceIoControl(h, FSCTL_SET_COMPRESSION, &fmt, sizeof fmt, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
  CloseHandle(h);
}

TEST_F(Files, MappedFilesAndTheGranularity) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  EXPECT_EQ(si.dwAllocationGranularity, 65536u);
  EXPECT_EQ(si.dwPageSize, 4096u);
  EXPECT_GE(si.dwNumberOfProcessors, 1u);
  // Three allocation units of 64 KB. The one 'B' is the first byte of the second unit and shows
  // later whether the view began where it was asked to.
  std::string data(3 * 65536, 'a');
  data[65536] = 'B';
  ASSERT_TRUE(put("C:\\m.dat", data));
  HANDLE f = open("C:\\m.dat", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  // A size of 0 in both halves means the size of the file.
  HANDLE m = CreateFileMappingA(f, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(m, nullptr);
  // 4096 is a multiple of the page size, and Linux could map it. Windows demands multiples of
  // 65536, and the layer has to refuse the offset itself.
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 0, 4096, 4096), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MAPPED_ALIGNMENT);
  const char* v = static_cast<const char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 65536, 4096));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v[0], 'B');
  // While a view is mapped the file cannot be cut, replaced or deleted.
  LARGE_INTEGER to;
  to.QuadPart = 10;
  ASSERT_TRUE(SetFilePointerEx(f, to, nullptr, FILE_BEGIN));
  EXPECT_FALSE(SetEndOfFile(f));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_USER_MAPPED_FILE);
  EXPECT_EQ(open("C:\\m.dat", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_USER_MAPPED_FILE);
  // Closes the file and the mapping but leaves the view. The mapping lives on through the view, so
  // the file still cannot be deleted; only unmapping frees it.
  CloseHandle(f);
  CloseHandle(m);
  EXPECT_FALSE(DeleteFileA("C:\\m.dat"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_EQ(v[0], 'B');  // the view outlives its handles
  ASSERT_TRUE(UnmapViewOfFile(v));
  EXPECT_TRUE(DeleteFileA("C:\\m.dat"));
}

// The records keep Windows' x64 layouts.
TEST(FileRecords, Layouts) {
  // The name begins after 4 bytes of attributes, 24 of times, 8 of size and 8 reserved, 44 in all.
  // With 260 characters for the long name and 14 for the short one that makes 318, rounded up to
  // 320. The wide form needs 44 + 520 + 28 = 592, without padding.
  EXPECT_EQ(sizeof(WIN32_FIND_DATAA), 320u);
  EXPECT_EQ(sizeof(WIN32_FIND_DATAW), 592u);
  EXPECT_EQ(offsetof(WIN32_FIND_DATAA, cFileName), 44u);
  EXPECT_EQ(offsetof(WIN32_FIND_DATAA, cAlternateFileName), 304u);
  EXPECT_EQ(offsetof(WIN32_FIND_DATAW, cAlternateFileName), 564u);
  EXPECT_EQ(sizeof(WIN32_FILE_ATTRIBUTE_DATA), 36u);
  EXPECT_EQ(sizeof(BY_HANDLE_FILE_INFORMATION), 52u);
  EXPECT_EQ(sizeof(SYSTEM_INFO), 48u);
  // Two 4-byte fields, three 8-byte ones and two more of 4 bytes come before it, which makes 40.
  // Pointers of another size would move it.
  EXPECT_EQ(offsetof(SYSTEM_INFO, dwAllocationGranularity), 40u);
  EXPECT_EQ(sizeof(FILE_ALLOCATED_RANGE_BUFFER), 16u);
  EXPECT_EQ(sizeof(FILE_ZERO_DATA_INFORMATION), 16u);
}

TEST_F(Files, ErrnoMapping) {
  // Several errno values share one Windows error: EACCES, EPERM and EISDIR are all
  // ERROR_ACCESS_DENIED, so the way back is not unique. EEXIST gives ERROR_ALREADY_EXISTS, whereas
  // CREATE_NEW on an existing file reports ERROR_FILE_EXISTS, which this table does not supply.
  struct Case {
    int e;
    DWORD w;
  } cases[] = {
      {ENOENT, ERROR_FILE_NOT_FOUND}, {ENOTDIR, ERROR_PATH_NOT_FOUND}, {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},   {EEXIST, ERROR_ALREADY_EXISTS},  {EXDEV, ERROR_NOT_SAME_DEVICE},
      {ENOSPC, ERROR_DISK_FULL},      {EDQUOT, ERROR_DISK_FULL},       {ETXTBSY, ERROR_SHARING_VIOLATION},
      {EBUSY, ERROR_BUSY},            {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
      {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE}, {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
      {EROFS, ERROR_WRITE_PROTECT},   {EISDIR, ERROR_ACCESS_DENIED},   {EFBIG, ERROR_FILE_TOO_LARGE},
      {EMFILE, ERROR_TOO_MANY_OPEN_FILES}, {EIO, ERROR_IO_DEVICE},     {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {EBADF, ERROR_INVALID_HANDLE},  {EINVAL, ERROR_INVALID_PARAMETER}, {ESPIPE, ERROR_SEEK_ON_DEVICE},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(strerror(c.e));
    EXPECT_EQ(orva::k::errnoToWin32(c.e), c.w);
  }
}

TEST_F(Files, EveryCallCanBeMadeToFail) {
  ASSERT_TRUE(put("C:\\f.txt", "abc"));
  ASSERT_TRUE(CreateDirectoryA("C:\\d", nullptr));
  // Opened before the first fault is set, with all the access the calls need. The handle shares
  // nothing, so a deletion of the file would fail even without a fault; that is why the error code
  // is checked and not just the failure.
  HANDLE h = open("C:\\f.txt", GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char b[4];
  DWORD n;
  FILETIME t;
  LARGE_INTEGER li{};
  WIN32_FIND_DATAA fd;
  WIN32_FILE_ATTRIBUTE_DATA ad;
  struct Case {
    const char* name;
    std::function<bool()> call;  // true when it failed
  } cases[] = {
      {"CreateFile", [] { return open("C:\\f2.txt", GENERIC_WRITE, 0, CREATE_NEW) == INVALID_HANDLE_VALUE; }},
      {"ReadFile", [&] { return !ReadFile(h, b, 1, &n, nullptr); }},
      {"WriteFile", [&] { return !WriteFile(h, b, 1, &n, nullptr); }},
      {"FlushFileBuffers", [&] { return !FlushFileBuffers(h); }},
      {"SetFilePointer", [&] { return SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER; }},
      {"SetFilePointerEx", [&] { return !SetFilePointerEx(h, li, nullptr, FILE_BEGIN); }},
      {"SetEndOfFile", [&] { return !SetEndOfFile(h); }},
      {"GetFileSize", [&] { return GetFileSize(h, nullptr) == INVALID_FILE_SIZE; }},
      {"GetFileSizeEx", [&] { return !GetFileSizeEx(h, &li); }},
      {"GetFileTime", [&] { return !GetFileTime(h, &t, nullptr, nullptr); }},
      {"SetFileTime", [&] { return !SetFileTime(h, nullptr, nullptr, nullptr); }},
      {"DeleteFile", [] { return !DeleteFileA("C:\\f.txt"); }},
      {"CreateDirectory", [] { return !CreateDirectoryA("C:\\d2", nullptr); }},
      {"RemoveDirectory", [] { return !RemoveDirectoryA("C:\\d"); }},
      {"MoveFile", [] { return !MoveFileA("C:\\d", "C:\\d3"); }},
      {"MoveFileEx", [] { return !MoveFileExA("C:\\d", "C:\\d3", 0); }},
      {"CopyFile", [] { return !CopyFileA("C:\\f.txt", "C:\\g.txt", TRUE); }},
      {"FindFirstFile", [&] { return FindFirstFileA("C:\\*", &fd) == INVALID_HANDLE_VALUE; }},
      {"GetFileAttributes", [] { return GetFileAttributesA("C:\\f.txt") == INVALID_FILE_ATTRIBUTES; }},
      {"SetFileAttributes", [] { return !SetFileAttributesA("C:\\f.txt", FILE_ATTRIBUTE_NORMAL); }},
      {"GetFileAttributesEx", [&] { return !GetFileAttributesExA("C:\\f.txt", GetFileExInfoStandard, &ad); }},
      {"GetVolumeInformation",
       [] { return !GetVolumeInformationA("C:\\", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0); }},
      {"GetDiskFreeSpaceEx", [] { return !GetDiskFreeSpaceExA("C:\\", nullptr, nullptr, nullptr); }},
      {"GetTempFileName", [] {
         // The name buffer is local to the call, as the result that counts is the returned 0.
         char nm[MAX_PATH];
         return GetTempFileNameA("C:\\", "x", 0, nm) == 0;
       }},
      {"DeviceIoControl", [&] { return !DeviceIoControl(h, FSCTL_GET_COMPRESSION, nullptr, 0, b, 2, &n, nullptr); }},
      {"SetCurrentDirectory", [] { return !SetCurrentDirectoryA("C:\\d"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is set by the name without the A suffix and for one call, so it is used up in its
    // own row. None of the calls would give ERROR_LOCK_VIOLATION here for a reason of its own.
    hostFaultSet(c.name, ERROR_LOCK_VIOLATION, 1);
    SetLastError(0);
    EXPECT_TRUE(c.call());
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_LOCK_VIOLATION);
  }
  CloseHandle(h);
  // The faults must strike before the calls take effect. f.txt was to be written, cut and deleted,
  // and d removed and renamed, yet both are as they were at the start.
  EXPECT_EQ(get("C:\\f.txt"), "abc");  // nothing happened
  EXPECT_TRUE(exists("C:\\d"));
}

}  // namespace
