#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

class ScriptedConsole : public orva::test::HostTest {
 protected:
  void TearDown() override {
    hostConsoleUseTerminal();
    HostTest::TearDown();
  }
};

TEST_F(ScriptedConsole, OutputMovesCursorAndWraps) {
  hostConsoleUseScript("");
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD n;
  ASSERT_TRUE(WriteConsoleA(out, "abc\r\nde", 7, &n, nullptr));
  EXPECT_EQ(n, 7u);
  CONSOLE_SCREEN_BUFFER_INFO info;
  ASSERT_TRUE(GetConsoleScreenBufferInfo(out, &info));
  EXPECT_EQ(info.dwCursorPosition.X, 2);
  EXPECT_EQ(info.dwCursorPosition.Y, 1);
  EXPECT_EQ(info.dwSize.X, 80);
  EXPECT_EQ(hostConsoleScreenRow(0).substr(0, 4), "abc ");
  EXPECT_EQ(hostConsoleScreenRow(1).substr(0, 2), "de");
  std::string line(81, 'x');
  WriteConsoleA(out, line.data(), (DWORD)line.size(), &n, nullptr);
  GetConsoleScreenBufferInfo(out, &info);
  EXPECT_EQ(info.dwCursorPosition.Y, 2) << "80 columns wrap onto the next row";
  EXPECT_EQ(info.dwCursorPosition.X, 3);
  EXPECT_EQ(hostConsoleTranscript(), "abc\r\nde" + line);
}

TEST_F(ScriptedConsole, CursorPositionAndShape) {
  hostConsoleUseScript("");
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  ASSERT_TRUE(SetConsoleCursorPosition(out, COORD{10, 3}));
  DWORD n;
  WriteConsoleA(out, "Z", 1, &n, nullptr);
  EXPECT_EQ(hostConsoleScreenRow(3)[10], 'Z');
  EXPECT_FALSE(SetConsoleCursorPosition(out, COORD{80, 0}));
  CONSOLE_CURSOR_INFO ci{50, FALSE};
  ASSERT_TRUE(SetConsoleCursorInfo(out, &ci));
  CONSOLE_CURSOR_INFO back{};
  ASSERT_TRUE(GetConsoleCursorInfo(out, &back));
  EXPECT_EQ(back.dwSize, 50u);
  EXPECT_FALSE(back.bVisible);
  ci.dwSize = 0;
  EXPECT_FALSE(SetConsoleCursorInfo(out, &ci));
}

TEST_F(ScriptedConsole, KeysAndLineInput) {
  hostConsoleUseScript(std::string("ab\xE0K", 4));
  EXPECT_EQ(_kbhit(), 1);
  EXPECT_EQ(_getch(), 'a');
  EXPECT_EQ(_getch(), 'b');
  EXPECT_EQ(_getch(), 0xE0);
  EXPECT_EQ(_getch(), 0x4B);
  EXPECT_EQ(_kbhit(), 0);
  EXPECT_EQ(_getch(), -1) << "end of the script is the end of input";
  hostConsoleAddKeys("pw\rnext");
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  SetConsoleMode(in, ENABLE_LINE_INPUT);  // no echo
  char buf[16];
  DWORD got = 0;
  ASSERT_TRUE(ReadConsoleA(in, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(std::string(buf, got), "pw\r\n");
  EXPECT_EQ(hostConsoleTranscript(), "") << "hidden input is not echoed";
}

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
