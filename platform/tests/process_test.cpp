// The host's command interpreter: a program that names it runs as the fixed
// Linux shell with the interpreter's command.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

class Interpreter : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    unsetenv("ComSpec");
  }
  void TearDown() override {
    hostSetOs("nt4", nullptr);
    unsetenv("ComSpec");
    HostTest::TearDown();
  }
  // Runs the line to its end: the exit code, or -1 when it did not start
  // (the Win32 error in *error).
  static long run(const char* app, std::string line, DWORD* error = nullptr, HANDLE in = nullptr) {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    if (in) {
      si.dwFlags = STARTF_USESTDHANDLES;
      si.hStdInput = in;
      si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
      si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(app, line.empty() ? nullptr : line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
      if (error) *error = GetLastError();
      return -1;
    }
    DWORD code = 0;
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return (long)code;
  }
};

TEST_F(Interpreter, ComSpecNamesTheHostsInterpreter) {
  struct Case {
    const char* os;
    const char* comSpec;
  };
  const Case cases[] = {{"nt4", "C:\\WINNT\\system32\\cmd.exe"},
                        {"2000", "C:\\WINNT\\system32\\cmd.exe"},
                        {"95", "C:\\WINDOWS\\COMMAND.COM"},
                        {"98", "C:\\WINDOWS\\COMMAND.COM"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os);
    hostSetOs(c.os, nullptr);
    char buf[64];
    DWORD n = GetEnvironmentVariableA("ComSpec", buf, sizeof buf);
    ASSERT_EQ(n, strlen(c.comSpec));
    EXPECT_STREQ(buf, c.comSpec);
    EXPECT_EQ(GetEnvironmentVariableA("COMSPEC", nullptr, 0), n + 1) << "names without case";
  }
  // What the process's environment sets wins, as on Windows.
  setenv("ComSpec", "D:\\other\\shell.exe", 1);
  char buf[64];
  ASSERT_GT(GetEnvironmentVariableA("ComSpec", buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "D:\\other\\shell.exe");
}

TEST_F(Interpreter, LinesNamingTheInterpreterRunUnderTheShell) {
  const std::string out = host_ + "/out";
  struct Case {
    const char* os;
    const char* app;   // null: the program is the line's first token
    std::string line;  // "OUT" becomes the output file
    const char* wrote; // what the command leaves in the file
  };
  const Case cases[] = {
      // The engine's form: the program apart, " /c" directly before the command.
      {"nt4", "C:\\WINNT\\system32\\cmd.exe", " /cecho one > OUT", "one\n"},
      {"nt4", nullptr, "C:\\WINNT\\system32\\cmd.exe /c echo two > OUT", "two\n"},
      {"nt4", nullptr, "\"c:\\winnt\\SYSTEM32\\CMD.EXE\" /C echo three > OUT", "three\n"},
      {"2000", nullptr, "cmd /q /c printf '%s|' \"a b\" 'c\\d' > OUT", "a b|c\\d|"},
      {"nt4", "C:\\WINNT\\system32\\cmd.exe", "C:\\WINNT\\system32\\cmd.exe /c echo five > OUT", "five\n"},
      {"95", "C:\\WINDOWS\\COMMAND.COM", " /cecho six > OUT", "six\n"},
      {"98", nullptr, "command.com /c echo seven > OUT", "seven\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    hostSetOs(c.os, nullptr);
    std::string line = c.line;
    line.replace(line.find("OUT"), 3, "'" + out + "'");
    unlink(out.c_str());
    DWORD err = 0;
    EXPECT_EQ(run(c.app, line, &err), 0) << "error " << err;
    EXPECT_EQ(orva::test::readFile(out), c.wrote);
  }
}

TEST_F(Interpreter, ExitCodeAndStandardInput) {
  EXPECT_EQ(run("C:\\WINNT\\system32\\cmd.exe", " /cexit 9"), 9);
  // Without "/c" the interpreter reads its commands from standard input.
  HANDLE r, w;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  ASSERT_TRUE(CreatePipe(&r, &w, &sa, 0));
  DWORD n;
  ASSERT_TRUE(WriteFile(w, "exit 5\n", 7, &n, nullptr));
  CloseHandle(w);
  EXPECT_EQ(run(nullptr, "cmd.exe", nullptr, r), 5);
  CloseHandle(r);
}

TEST_F(Interpreter, OtherPersonalitysInterpreterIsAnOrdinaryProgram) {
  // On 95 the NT interpreter is a file like any other, and there is none.
  hostSetOs("95", nullptr);
  DWORD err = 0;
  EXPECT_EQ(run("C:\\WINNT\\system32\\cmd.exe", " /cexit 0", &err), -1);
  EXPECT_EQ(err, (DWORD)ERROR_FILE_NOT_FOUND);
  // A name only partly the interpreter's is not it either.
  hostSetOs("nt4", nullptr);
  EXPECT_EQ(run(nullptr, "C:\\tools\\cmd.exe /c exit 0", &err), -1);
  EXPECT_EQ(err, (DWORD)ERROR_FILE_NOT_FOUND);
}

}  // namespace
