// The host's machine state lives in its directory: a second process sees and
// changes the same machine, and the environment only describes a new host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

// The exit code of a child, or -1 when it does not end within 30 seconds
// (it is killed then).
int reap(pid_t pid) {
  // 3000 polls with a 10 ms sleep each make up the 30 seconds. WNOHANG keeps a hung child from
  // blocking the test run.
  for (int i = 0; i < 3000; ++i) {
    int status = 0;
    // A child ended by a signal also gives -1, so a crash can't pass for exit code 0.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  // This wait may block because SIGKILL can't be ignored; it collects the child so that no zombie
  // is left.
  waitpid(pid, nullptr, 0);
  return -1;
}

// Runs fn in a child process that drops what it inherited of the host and
// finds it again through the directory; fn's answer is the exit code
// (0 for success).
int inChild(int (*fn)()) {
  pid_t pid = fork();
  if (pid == 0) {
    hostReset();
    // _exit skips the exit handlers and stdio buffers copied from the parent, so the child neither
    // prints the parent's pending output again nor runs its cleanup.
    _exit(fn());
  }
  return pid < 0 ? -1 : reap(pid);
}

// Gives an empty string when the call fails, so a comparison with an expected name fails too.
std::string computerName() {
  char buf[64];
  DWORD n = sizeof buf;
  return GetComputerNameA(buf, &n) ? std::string(buf) : std::string();
}

std::string userName() {
  char buf[64];
  DWORD n = sizeof buf;
  return GetUserNameA(buf, &n) ? std::string(buf) : std::string();
}

// Tells whether the privilege is listed in the process token; its attributes, such as enabled or
// not, are not looked at. The first GetTokenInformation call has no buffer and serves only to
// learn the size for the second.
bool tokenHolds(const char* privilege) {
  HANDLE t;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t)) return false;
  DWORD need = 0;
  GetTokenInformation(t, TokenPrivileges, nullptr, 0, &need);
  std::vector<unsigned char> buf(need);
  bool ok = GetTokenInformation(t, TokenPrivileges, buf.data(), need, &need);
  CloseHandle(t);
  LUID l;
  if (!ok || !LookupPrivilegeValueA(nullptr, privilege, &l)) return false;
  auto* tp = reinterpret_cast<TOKEN_PRIVILEGES*>(buf.data());
  for (DWORD i = 0; i < tp->PrivilegeCount; ++i)
    if (tp->Privileges[i].Luid.LowPart == l.LowPart) return true;
  return false;
}

// The host's clock as Unix seconds, comparable with time(). FILETIME counts 100 ns units from
// 1601, so 10,000,000 make a second, and 11644473600 seconds lie between 1601 and 1970.
long long hostSeconds() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return (long long)((((ULONGLONG)ft.dwHighDateTime << 32) | ft.dwLowDateTime) / 10000000ULL) - 11644473600LL;
}

class HostState : public orva::test::HostTest {};

// What a child sets, this process sees at once, and the other way round.
TEST_F(HostState, ASecondProcessSeesTheSameMachine) {
  ASSERT_EQ(GetVersion() & 0xFF, 4u);  // this process maps the host first
  ASSERT_EQ(inChild([] {
              hostSetOs("95", "server");
              hostSetAdmin(false);
              hostSetUserName("operator");
              if (!hostSetComputerName("Other-PC")) return 1;
              hostSetClockOffset(86400);
              hostSetCodePages(1250, 852);
              hostDenyPrivilege(SE_BACKUP_NAME, true);
              return ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0) ? 0 : 2;  // 95 asks no privilege
            }),
            0);
  // The low byte 4 and the next byte 0 are version 4.0; the set top bit marks the Windows 9x
  // family.
  EXPECT_EQ(GetVersion(), 0xC3B60004u) << "Windows 95";
  EXPECT_EQ(computerName(), "OTHER-PC");
  EXPECT_EQ(userName(), "operator");
  EXPECT_EQ(hostClockOffset(), 86400);
  // The two clocks are read one after the other, hence the 5 seconds of tolerance.
  EXPECT_NEAR((double)(hostSeconds() - time(nullptr)), 86400.0, 5.0);
  EXPECT_EQ(GetACP(), 1250u);
  EXPECT_EQ(GetOEMCP(), 852u);
  EXPECT_EQ(hostShutdownRequests(), (std::vector<unsigned>{EWX_REBOOT | EWX_FORCE}));
  // With admin back on, a missing backup privilege can only come from the child's denial; the
  // restore privilege shows that the token isn't simply empty.
  hostSetAdmin(true);
  EXPECT_FALSE(tokenHolds(SE_BACKUP_NAME));
  EXPECT_TRUE(tokenHolds(SE_RESTORE_NAME));

  hostSetOs("2000", "dc");
  hostSetServiceMode(true);
  hostSetClockOffset(-3600);
  // Zeros give up the pages the child set: the second child must see 1252 and 437, not 1250 and
  // 852.
  hostSetCodePages(0, 0);
  hostDenyPrivilege(SE_BACKUP_NAME, false);
  hostClearShutdownRequests();
  // Each check has its own exit code, so a failure names the step. Service mode must hide the user
  // name "operator", while the computer name must outlive the change of system.
  EXPECT_EQ(inChild([] {
              OSVERSIONINFOEXA x{};
              x.dwOSVersionInfoSize = sizeof x;
              if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&x))) return 1;
              if (x.dwMajorVersion != 5 || x.wProductType != VER_NT_DOMAIN_CONTROLLER) return 2;
              if (userName() != "SYSTEM") return 3;
              if (hostClockOffset() != -3600) return 4;
              if (GetACP() != 1252 || GetOEMCP() != 437) return 5;
              if (!tokenHolds(SE_BACKUP_NAME)) return 6;
              if (!hostShutdownRequests().empty()) return 7;
              return computerName() == "OTHER-PC" ? 0 : 8;
            }),
            0);
}

// Changes of several processes at once are all kept.
TEST_F(HostState, ChangesOfSeveralProcessesAtOnceAreAllKept) {
  hostSetClockOffset(0);
  constexpr int kMoves = 10000;
  // Every process starts when the last one is made.
  int go[2];
  // The pipe is a starting gate: read returns 0 only once every write end is closed. Each child
  // therefore closes its own copy first, and the parent keeps its end open until all three are
  // forked.
  ASSERT_EQ(pipe(go), 0);
  pid_t kids[3];
  for (pid_t& k : kids) {
    k = fork();
    if (k == 0) {
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 0) _exit(1);
      for (int i = 0; i < kMoves; ++i) hostAddClockOffset(1);
      _exit(0);
    }
    ASSERT_GT(k, 0);
  }
  close(go[0]);
  close(go[1]);
  // The parent competes as the fourth process, so the sum must be 4 * 10000 = 40000. An update
  // lost between reading and writing the offset would leave it lower.
  for (int i = 0; i < kMoves; ++i) hostAddClockOffset(1);
  for (pid_t k : kids) EXPECT_EQ(reap(k), 0);
  EXPECT_EQ(hostClockOffset(), 4 * kMoves);
}

TEST_F(HostState, TheLatestShutdownRequestsAreKept) {
  hostSetOs("98", nullptr);  // no privilege asked
  for (unsigned i = 0; i < 70; ++i) ASSERT_TRUE(ExitWindowsEx(i, 0));
  std::vector<unsigned> want;
  // Of the requests 0 to 69 the last 64 remain, 6 to 69, oldest first.
  for (unsigned i = 6; i < 70; ++i) want.push_back(i);
  EXPECT_EQ(hostShutdownRequests(), want);
  hostClearShutdownRequests();
  EXPECT_TRUE(hostShutdownRequests().empty());
}

class HostSeed : public orva::test::HostTest {
 protected:
  // Environment variables belong to the whole process and would otherwise describe the hosts of
  // later tests. ORVA_HOST_DIR is not in the list, so a test that changes it must put it back
  // itself.
  void TearDown() override {
    for (const char* v : {"ORVA_HOST_OS", "ORVA_HOST_PRODUCT", "ORVA_COMPUTERNAME", "ORVA_HOST_ACP", "ORVA_HOST_USER",
                          "ORVA_HOST_ADMIN"})
      unsetenv(v);
    HostTest::TearDown();
  }
  static void describe(const char* os, const char* name, const char* acp, const char* user) {
    setenv("ORVA_HOST_OS", os, 1);
    setenv("ORVA_COMPUTERNAME", name, 1);
    setenv("ORVA_HOST_ACP", acp, 1);
    setenv("ORVA_HOST_USER", user, 1);
  }
};

TEST_F(HostSeed, TheEnvironmentDescribesOnlyANewHost) {
  describe("98", "seeded", "1251", "first");
  hostReset();
  // Low byte 4 and next byte 0x0A, which is 10, make version 4.10, Windows 98.
  EXPECT_EQ(GetVersion(), 0xC0000A04u);
  EXPECT_EQ(computerName(), "SEEDED");
  EXPECT_EQ(GetACP(), 1251u);
  EXPECT_EQ(userName(), "first");

  // The host keeps what it has, whatever a later process's environment says.
  describe("2000", "other", "1250", "second");
  hostReset();
  EXPECT_EQ(GetVersion(), 0xC0000A04u);
  EXPECT_EQ(computerName(), "SEEDED");
  EXPECT_EQ(GetACP(), 1251u);
  EXPECT_EQ(userName(), "first");
  // Setting 1252 first gives the zeros something to undo; the result must be the seeded 1251, not
  // the general default 1252.
  hostSetCodePages(1252, 0);
  hostSetCodePages(0, 0);
  EXPECT_EQ(GetACP(), 1251u) << "the host's own page is the one it was made with";

  // Another host directory is another machine.
  std::string other = orva::test::makeTempDir("orva-host-other");
  // The second description, ignored by the existing host, is still in the environment and now
  // seeds this new directory.
  setenv("ORVA_HOST_DIR", other.c_str(), 1);
  hostReset();
  EXPECT_EQ(GetVersion() & 0xFF, 5u);
  EXPECT_EQ(computerName(), "OTHER");
  EXPECT_EQ(GetACP(), 1250u);
  setenv("ORVA_HOST_DIR", host_.c_str(), 1);
  hostReset();
  EXPECT_EQ(computerName(), "SEEDED");
  orva::test::removeTree(other);

  // Values the layer does not know describe the default host.
  std::string third = orva::test::makeTempDir("orva-host-third");
  describe("xp", "bad name!", "4711", "");
  setenv("ORVA_HOST_DIR", third.c_str(), 1);
  hostReset();
  EXPECT_EQ(GetVersion(), 0x05650004u);
  EXPECT_EQ(GetACP(), 1252u);
  // Going back to the fixture's directory before the removal leaves this process using no host in
  // the deleted one.
  setenv("ORVA_HOST_DIR", host_.c_str(), 1);
  hostReset();
  orva::test::removeTree(third);
}

TEST_F(HostState, TheFileIsOwnerOnlyAndADamagedOneIsMadeAgain) {
  hostSetClockOffset(42);
  const std::string path = host_ + "/host.state";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 4096);

  // After the reset the next host call has to go through the file again, and so meets the 100
  // bytes left of 4096. The offset 42 is lost with the damaged record.
  hostReset();
  ASSERT_EQ(truncate(path.c_str(), 100), 0);
  EXPECT_EQ(hostClockOffset(), 0) << "a fresh host replaces the damaged record";
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);
}

TEST_F(HostState, SettersRefuseWhatTheHostDoesNotKnow) {
  // Each call pairs one unknown value with a null, and the version checked afterwards shows that a
  // refused call changes nothing.
  EXPECT_FALSE(hostSetOs("xp", nullptr));
  EXPECT_FALSE(hostSetOs(nullptr, "cluster"));
  EXPECT_EQ(GetVersion(), 0x05650004u);
  // The last name has 64 characters and is refused for its length alone, since digits are allowed.
  for (const char* bad : {"", "A B", "back\\slash", "a@b", "0123456789012345678901234567890123456789012345678901234567890123"})
    EXPECT_FALSE(hostSetComputerName(bad)) << bad;
  EXPECT_TRUE(hostSetComputerName("ok-name_1"));
  EXPECT_EQ(computerName(), "OK-NAME_1");
  EXPECT_FALSE(hostDenyPrivilege("SeNoSuchPrivilege", true));
}

}  // namespace
