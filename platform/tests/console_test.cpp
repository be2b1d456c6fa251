/*
 * Exercises console output and input, anonymous pipes and child processes through their Win32 and
 * C runtime calls. The scripted tests feed keys from a string and compare the layer's screen rows,
 * cursor and transcript with what was written. The blocked-read test puts a pipe on descriptor 0
 * instead, so that worker threads sit inside a read until they are terminated or given data. The
 * key source and descriptor 0 belong to the whole process, so each fixture puts back what it
 * changed before the base teardown runs.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

class ScriptedConsole : public orva::test::HostTest {
 protected:
  // The terminal comes back first, so that keys or output left over from a script do not reach the
  // test that runs next.
  void TearDown() override {
    hostConsoleUseTerminal();
    HostTest::TearDown();
  }
};

TEST_F(ScriptedConsole, OutputMovesCursorAndWraps) {
  hostConsoleUseScript("");
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD n;
  // The count covers the CR and LF as well, 7 bytes in all. CR goes to column 0 and LF one row
  // down, so "de" ends at column 2 of row 1.
  ASSERT_TRUE(WriteConsoleA(out, "abc\r\nde", 7, &n, nullptr));
  EXPECT_EQ(n, 7u);
  CONSOLE_SCREEN_BUFFER_INFO info;
  ASSERT_TRUE(GetConsoleScreenBufferInfo(out, &info));
  EXPECT_EQ(info.dwCursorPosition.X, 2);
  EXPECT_EQ(info.dwCursorPosition.Y, 1);
  EXPECT_EQ(info.dwSize.X, 80);
  EXPECT_EQ(hostConsoleScreenRow(0).substr(0, 4), "abc ");
  EXPECT_EQ(hostConsoleScreenRow(1).substr(0, 2), "de");
  // The 81 characters start at column 2 of row 1. The first 78 fill that row up to column 79, and
  // the other 3 go to row 2, which leaves the cursor at X 3, Y 2.
  std::string line(81, 'x');
  WriteConsoleA(out, line.data(), (DWORD)line.size(), &n, nullptr);
  GetConsoleScreenBufferInfo(out, &info);
  EXPECT_EQ(info.dwCursorPosition.Y, 2) << "80 columns wrap onto the next row";
  EXPECT_EQ(info.dwCursorPosition.X, 3);
  // The transcript holds the bytes as written: CR and LF stay in it, and the wrap at column 80
  // adds nothing.
  EXPECT_EQ(hostConsoleTranscript(), "abc\r\nde" + line);
}

TEST_F(ScriptedConsole, CursorPositionAndShape) {
  hostConsoleUseScript("");
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  ASSERT_TRUE(SetConsoleCursorPosition(out, COORD{10, 3}));
  DWORD n;
  WriteConsoleA(out, "Z", 1, &n, nullptr);
  EXPECT_EQ(hostConsoleScreenRow(3)[10], 'Z');
  // Columns count from 0, so on an 80-column screen 79 is the last one and 80 is refused.
  EXPECT_FALSE(SetConsoleCursorPosition(out, COORD{80, 0}));
  CONSOLE_CURSOR_INFO ci{50, FALSE};
  ASSERT_TRUE(SetConsoleCursorInfo(out, &ci));
  CONSOLE_CURSOR_INFO back{};
  ASSERT_TRUE(GetConsoleCursorInfo(out, &back));
  EXPECT_EQ(back.dwSize, 50u);
  EXPECT_FALSE(back.bVisible);
  // The cursor size is a percentage of the character cell from 1 to 100. Hiding the cursor is done
  // with bVisible, so a size of 0 is an error even here, where bVisible is FALSE.
  ci.dwSize = 0;
  EXPECT_FALSE(SetConsoleCursorInfo(out, &ci));
}

TEST_F(ScriptedConsole, KeysAndLineInput) {
  // Four bytes: a, b, and then the pair 0xE0 'K', the two codes in which an extended key arrives.
  // The hex escape ends before K because K is not a hex digit. _getch must return the prefix as
  // 224; sign-extended it would be negative, like the end of input.
  hostConsoleUseScript(std::string("ab\xE0K", 4));
  EXPECT_EQ(_kbhit(), 1);
  EXPECT_EQ(_getch(), 'a');
  EXPECT_EQ(_getch(), 'b');
  EXPECT_EQ(_getch(), 0xE0);
  EXPECT_EQ(_getch(), 0x4B);
  EXPECT_EQ(_kbhit(), 0);
  EXPECT_EQ(_getch(), -1) << "end of the script is the end of input";
  // Keys added after the end has been reported can still be read, so the end is a matter of an
  // empty queue and not a lasting state.
  hostConsoleAddKeys("pw\rnext");
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  SetConsoleMode(in, ENABLE_LINE_INPUT);  // no echo
  char buf[16];
  DWORD got = 0;
  // A line read stops at Enter and stores it as CR LF, so "pw" and the key give 4 bytes. The keys
  // of "next" come after that Enter and are not part of the result.
  ASSERT_TRUE(ReadConsoleA(in, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(std::string(buf, got), "pw\r\n");
  EXPECT_EQ(hostConsoleTranscript(), "") << "hidden input is not echoed";
}

// Standard input is a pipe the test writes to, so every read of it blocks
// until the test says otherwise.
class BlockedRead : public orva::test::HostTest {
 protected:
  // Keeps a duplicate of the real standard input, then puts the read end of a new pipe on
  // descriptor 0. After p[0] is closed, descriptor 0 is the remaining read end, and feed_ is the
  // write end through which the test supplies data.
  void SetUp() override {
    HostTest::SetUp();
    hostConsoleUseTerminal();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    savedIn_ = dup(0);
    ASSERT_GE(savedIn_, 0);
    ASSERT_EQ(dup2(p[0], 0), 0);
    close(p[0]);
    feed_ = p[1];
  }
  // clearerr is needed because the end-of-file and error flags live in the stdin stream, not in
  // the descriptor; putting the old descriptor back would leave them set.
  void TearDown() override {
    close(feed_);
    dup2(savedIn_, 0);
    close(savedIn_);
    clearerr(stdin);
    HostTest::TearDown();
  }
  int savedIn_ = -1, feed_ = -1;
};

enum class ReadKind { Fgets, Getchar, ReadConsole, Getch, ReadFilePipe };

// Shared between the test and one worker thread. The atomic flag may be looked at while the worker
// is alive, but got is a plain string and may be read only after a wait has shown that the thread
// ended.
struct Reader {
  ReadKind kind;
  HANDLE pipe;  // read end, for ReadFilePipe
  std::atomic<bool> returned{false};
  std::string got;
};

// Thread routine that makes one read of the chosen kind. A failed read or end of input leaves got
// empty. The returned flag is set as the last step, so if it is still false once the thread has
// ended, the thread ended before getting this far.
DWORD readOnce(LPVOID p) {
  auto* r = static_cast<Reader*>(p);
  char buf[64] = {};
  DWORD n = 0;
  switch (r->kind) {
    case ReadKind::Fgets:
      if (fgets(buf, sizeof buf, stdin)) r->got = buf;
      break;
    case ReadKind::Getchar: {
      int c = getchar();
      if (c != EOF) r->got = std::string(1, (char)c);
      break;
    }
    case ReadKind::ReadConsole:
      if (ReadConsoleA(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr)) r->got.assign(buf, n);
      break;
    case ReadKind::Getch: {
      int c = _getch();
      if (c >= 0) r->got = std::string(1, (char)c);
      break;
    }
    case ReadKind::ReadFilePipe:
      if (ReadFile(r->pipe, buf, sizeof buf, &n, nullptr)) r->got.assign(buf, n);
      break;
  }
  r->returned = true;
  return 0;
}

// A thread blocked in a console or stdio read ends when it is terminated;
// what it was reading from still serves the next reader.
TEST_F(BlockedRead, TerminateEndsAThreadBlockedInARead) {
  struct Case {
    const char* name;
    ReadKind kind;
    std::string next;  // what a later read of the same kind gets after "ok\n"
  } cases[] = {
      {"fgets on stdin", ReadKind::Fgets, "ok\n"},
      {"getchar", ReadKind::Getchar, "o"},
      {"ReadConsoleA", ReadKind::ReadConsole, "ok\n"},
      {"_getch", ReadKind::Getch, "o"},
      {"ReadFile on a pipe", ReadKind::ReadFilePipe, "ok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE r = nullptr, w = nullptr;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    // A reader that does not end keeps its record (it may still write to
    // it): the test fails rather than waits.
    auto* blocked = new Reader{c.kind, r};
    HANDLE t = CreateThread(nullptr, 0, readOnce, blocked, 0, nullptr);
    ASSERT_NE(t, nullptr);
    // The timeout is what shows that the thread is still at work after 150 ms. Without it, a
    // reader that came back at once would make the termination below prove nothing.
    EXPECT_EQ(WaitForSingleObject(t, 150), (DWORD)WAIT_TIMEOUT) << "the read blocks";
    ASSERT_TRUE(TerminateThread(t, 33));
    ASSERT_EQ(WaitForSingleObject(t, 5000), (DWORD)WAIT_OBJECT_0) << "the terminated reader did not end";
    DWORD code = 0;
    // 33 is the code given to TerminateThread. A reader that finished by itself would leave the 0
    // that readOnce returns.
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 33u);
    EXPECT_FALSE(blocked->returned.load()) << "it ended inside the read";
    delete blocked;
    CloseHandle(t);

    // The next reader gets the data: nothing was left locked or half read.
    DWORD put = 0;
    // The ReadFile case reads from its own pipe, r and w. The other kinds end up reading
    // descriptor 0, so their data goes in through feed_.
    if (c.kind == ReadKind::ReadFilePipe) {
      ASSERT_TRUE(WriteFile(w, "ok\n", 3, &put, nullptr));
    } else {
      ASSERT_EQ(write(feed_, "ok\n", 3), 3);
    }
    auto* next = new Reader{c.kind, r};
    t = CreateThread(nullptr, 0, readOnce, next, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, 5000), (DWORD)WAIT_OBJECT_0) << "the next read hangs";
    EXPECT_EQ(next->got, c.next);
    delete next;
    CloseHandle(t);
    // What a one-character read left, for the next case (the terminal's
    // Enter reads as CR).
    char rest[8] = {};
    if (c.kind == ReadKind::Getchar) {
      EXPECT_STREQ(fgets(rest, sizeof rest, stdin), "k\n");
    }
    if (c.kind == ReadKind::Getch) {
      EXPECT_EQ(_getch(), 'k');
      EXPECT_EQ(_getch(), '\r');
    }
    CloseHandle(r);
    CloseHandle(w);
  }
}

// Follows the inherit flag from the security attributes through SetHandleInformation, then reads a
// pipe with data in it and one whose writer is gone. The latter fails with ERROR_BROKEN_PIPE,
// unlike a disk file, where the end is a successful read of 0 bytes.
TEST(Pipe, ReadWriteAndBrokenPipe) {
  HANDLE r, w;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  ASSERT_TRUE(CreatePipe(&r, &w, &sa, 0));
  DWORD flags = 0;
  GetHandleInformation(w, &flags);
  EXPECT_EQ(flags, (DWORD)HANDLE_FLAG_INHERIT);
  SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0);
  GetHandleInformation(w, &flags);
  EXPECT_EQ(flags, 0u);
  DWORD n;
  ASSERT_TRUE(WriteFile(w, "hello", 5, &n, nullptr));
  char buf[8];
  // Room for 8 bytes, 5 waiting: the read returns with what is there and does not wait for the
  // buffer to fill.
  ASSERT_TRUE(ReadFile(r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "hello");
  CloseHandle(w);
  EXPECT_FALSE(ReadFile(r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_BROKEN_PIPE);
  CloseHandle(r);
}

TEST(Process, ChildReadsPipeAsStdinAndExitCode) {
  HANDLE r, w;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  ASSERT_TRUE(CreatePipe(&r, &w, &sa, 0));
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = r;
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // The shell exits with 7 only if it read exactly "ping" from its standard input, and with 1
  // otherwise, so the one exit code checks both the redirection and the code's way back. The
  // escaped quotes have to survive the splitting of the command line to reach the shell as quotes
  // around $x.
  char cmd[] = "/bin/sh -c \"read x; test \\\"$x\\\" = ping && exit 7; exit 1\"";
  ASSERT_TRUE(CreateProcessA(nullptr, cmd, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(r);
  DWORD n;
  WriteFile(w, "ping\n", 5, &n, nullptr);
  CloseHandle(w);
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST(Process, MissingProgramAndExeSuffix) {
  PROCESS_INFORMATION pi{};
  char cmd[] = "/no/such/program.exe";
  EXPECT_FALSE(CreateProcessA(nullptr, cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  // Linux has its program at /bin/true, so starting it under this name requires the layer to look
  // past the .exe suffix. The first half shows that a path missing either way still reports
  // ERROR_FILE_NOT_FOUND.
  char sh[] = "/bin/true.exe";
  ASSERT_TRUE(CreateProcessA(nullptr, sh, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST(Process, ModuleFileNameIsThisProgram) {
  char buf[4096];
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  ASSERT_GT(n, 0u);
  EXPECT_NE(std::string(buf).find("orva_platform_tests"), std::string::npos);
}

}  // namespace
