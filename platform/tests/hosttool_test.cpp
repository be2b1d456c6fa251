// The host tool: what it sets every process of the host sees, and what a
// process set it shows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"
#include "toolrun.h"

namespace {

using Result = orva::test::ToolResult;

// Runs the host command as a separate process and compares its work with what this process sees
// through the Windows calls and the host functions. Each test gets its answers through run, which
// hands the fixture's host_ to the child so that both sides work on one host directory. Changes go
// both ways: from the tool to this process, and from this process to the tool's output. Where a
// test has a table, its rows run in order on the same host, so a row can rest on what an earlier
// one left.
class HostTool : public orva::test::HostTest {
 protected:
  // Runs build/bin/host with the arguments against this test's host; ends
  // it after 20 seconds.
  Result run(const std::vector<std::string>& args) {
    return orva::test::runTool(orva::test::toolPath("host"), args, host_);
  }
  static bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }
};

TEST_F(HostTool, SetsWhatEveryProcessSees) {
  // Mapping first makes the rows prove that a change reaches a process that is already running,
  // not just one that reads the state when it starts.
  GetVersion();  // this process maps the host before the tool changes it
  struct Case {
    std::vector<std::string> args;
    // A lambda without captures converts to this plain pointer, so a check cannot use the fixture
    // and has to ask the layer itself.
    bool (*seen)();
  };
  // The rows build on each other. The clock is set to 3600, "+60" makes it 3660, and "-7260" gives
  // 3660 - 7260 = -3600, so a signed argument adds to the offset. In 0xC0000A04 the low byte is
  // major version 4, the next byte 0x0A is minor version 10, and the top bit marks the Windows 9x
  // family.
  const Case cases[] = {
      {{"os", "98"}, [] { return GetVersion() == 0xC0000A04u; }},
      {{"os", "2000", "server"},
       [] {
         // The size has to be that of the longer structure: it tells GetVersionExA which form the
         // caller passed, and wProductType exists only in the longer one.
         OSVERSIONINFOEXA x{};
         x.dwOSVersionInfoSize = sizeof x;
         return GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&x)) && x.wProductType == VER_NT_SERVER;
       }},
      {{"name", "buildbox"},
       [] {
         // The event log takes the new name as this machine's.
         HANDLE h = RegisterEventSourceA("\\\\BUILDBOX", "OrvaTest");
         if (h) DeregisterEventSource(h);
         // The tool was given "buildbox" and the name reads back in capitals. The closed handle is
         // only compared with null here.
         return hostComputerName() == "BUILDBOX" && h != nullptr;
       }},
      {{"clock", "3600"}, [] { return hostClockOffset() == 3600; }},
      {{"clock", "+60"}, [] { return hostClockOffset() == 3660; }},
      {{"clock", "-7260"}, [] { return hostClockOffset() == -3600; }},
      {{"user", "nightop"},
       [] {
         char b[32];
         DWORD n = sizeof b;
         return GetUserNameA(b, &n) && std::string(b) == "nightop";
       }},
      {{"service", "on"}, [] { return hostMachine().service; }},
      {{"service", "off"}, [] { return !hostMachine().service; }},
      {{"admin", "off"}, [] { return !hostMachine().admin; }},
      {{"admin", "on"}, [] { return hostMachine().admin; }},
      {{"privilege", "SeBackupPrivilege", "off"},
       [] { return hostMachine().withheld == std::vector<std::string>{"SeBackupPrivilege"}; }},
      {{"privilege", "SeBackupPrivilege", "on"}, [] { return hostMachine().withheld.empty(); }},
      {{"codepages", "1250", "852"}, [] { return GetACP() == 1250u && GetOEMCP() == 852u; }},
      {{"codepages", "0", "0"}, [] { return GetACP() == 1252u && GetOEMCP() == 437u; }},
  };
  // The checks do not stop the loop, so one failed row can bring down later rows that build on it;
  // read the first failure first. The last row passes 0 for both code pages and gets the defaults
  // 1252 and 437 back.
  for (const Case& c : cases) {
    std::string line;
    for (auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Result r = run(c.args);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(c.seen());
  }
}

TEST_F(HostTool, ShowsWhatAProcessSet) {
  hostSetOs("95", "workstation");
  ASSERT_TRUE(hostSetComputerName("SHOWN1"));
  hostSetClockOffset(-120);
  hostDenyPrivilege(SE_RESTORE_NAME, true);
  // The call only records a request in the host, and the test goes on. EWX_SHUTDOWN is 1 and
  // EWX_FORCE is 4, which together make the 0x5 the tool prints.
  ASSERT_TRUE(ExitWindowsEx(EWX_SHUTDOWN | EWX_FORCE, 0));
  EXPECT_EQ(run({"os"}).out, "95 workstation\n");
  EXPECT_EQ(run({"name"}).out, "SHOWN1\n");
  EXPECT_EQ(run({"clock"}).out, "-120\n");
  EXPECT_EQ(run({"shutdowns"}).out, "  shutdown force (0x5)\n");
  Result p = run({"privileges"});
  EXPECT_TRUE(has(p.out, "  SeRestorePrivilege\twithheld\n")) << p.out;
  // A privilege nobody denied is listed as held, so the list covers more than the withheld ones.
  EXPECT_TRUE(has(p.out, "  SeBackupPrivilege\theld\n")) << p.out;
  Result all = run({});
  EXPECT_EQ(all.rc, 0);
  // Some pieces were not set by this test: the code pages stand at their defaults, and an empty
  // pending list is printed as "none".
  for (const char* piece : {"os:              95 workstation\n", "computer name:   SHOWN1\n",
                            "clock offset:    -120\n", "code pages:      1252 437\n", "shutdown force (0x5)",
                            "SeRestorePrivilege\twithheld", "pending at restart:\n  none\n"})
    EXPECT_TRUE(has(all.out, piece)) << piece << "\n" << all.out;
  EXPECT_EQ(run({"show"}).out, all.out);
}

TEST_F(HostTool, PendingOperationsAndReboot) {
  std::string c = host_ + "/c";
  ASSERT_EQ(mkdir(c.c_str(), 0700), 0);
  // Drive C leads to a folder the test knows, so the result of the restart can be checked by Linux
  // path.
  ASSERT_TRUE(hostMapDrive('C', c));
  for (const char* f : {"/old.dll", "/gone.tmp"}) {
    FILE* fp = fopen((c + f).c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fclose(fp);
  }
  // Neither call touches its file yet. Each adds an entry for the restart, in call order, and a
  // null target means delete.
  ASSERT_TRUE(MoveFileExA("C:\\old.dll", "C:\\new.dll", MOVEFILE_DELAY_UNTIL_REBOOT));
  ASSERT_TRUE(MoveFileExA("C:\\gone.tmp", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  // Windows 95 and 98 let any program call ExitWindowsEx, while NT wants the shutdown privilege
  // enabled first. The switch comes after the MoveFileExA calls because Windows 98 itself does not
  // support that function.
  hostSetOs("98", nullptr);
  ASSERT_TRUE(ExitWindowsEx(EWX_REBOOT, 0));
  Result p = run({"pending"});
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.out, "  move \"C:\\old.dll\" -> \"C:\\new.dll\"\n  delete \"C:\\gone.tmp\"\n");

  Result r = run({"reboot"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "restarted: 2 pending operations carried out\n");
  EXPECT_EQ(access((c + "/new.dll").c_str(), F_OK), 0);
  EXPECT_NE(access((c + "/old.dll").c_str(), F_OK), 0);
  EXPECT_NE(access((c + "/gone.tmp").c_str(), F_OK), 0);
  EXPECT_TRUE(hostShutdownRequests().empty()) << "the restart answered the request";
  // Carrying out the operations empties the list, so another restart has nothing to repeat.
  EXPECT_EQ(run({"pending"}).out, "  none\n");
}

TEST_F(HostTool, HelpAndRefusals) {
  // The first element names its type because the element type of the braced list is deduced from
  // it; a bare {"-h"} has none to offer.
  for (std::vector<std::string> help : {std::vector<std::string>{"--help"}, {"-h"}, {"clock", "--help"}}) {
    Result r = run(help);
    EXPECT_EQ(r.rc, 0);
    for (const char* word : {"usage: host", "host os", "host name", "host clock", "host service", "host admin",
                             "host user", "host privileges", "host privilege NAME", "host codepages",
                             "host shutdowns", "host pending", "host reboot"})
      EXPECT_TRUE(has(r.out, word)) << word;
  }
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Some rows join a good argument with a bad one, such as "nt4" with "cluster" or 1252 with 4711,
  // so the first argument alone cannot decide. A surplus word, as in "name a b", counts as an
  // unknown command.
  const Case cases[] = {
      {{"os", "xp"}, "unknown OS or product"},
      {{"os", "nt4", "cluster"}, "unknown OS or product"},
      {{"name", "a b"}, "a computer name is"},
      {{"clock", "soon"}, "the offset is a number"},
      {{"service", "maybe"}, "say on or off"},
      {{"privilege", "SeNothingPrivilege", "on"}, "unknown privilege"},
      {{"codepages", "1252", "4711"}, "unknown code page"},
      {{"frobnicate"}, "unknown command"},
      {{"name", "a", "b"}, "unknown command"},
      {{"drive", "DE", "/tmp"}, "a drive is one letter"},
      {{"drive", "D", "/no/such/folder"}, "the folder must exist"},
      {{"drive", "D", "/tmp", "floppy"}, "unknown drive type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Result r = run(c.args);
    EXPECT_EQ(r.rc, 2);
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    EXPECT_TRUE(has(r.err, "usage: host")) << r.err;
  }
  // Nothing was changed by the refusals.
  HostMachine m = hostMachine();
  // This test sets nothing itself, so these are the values the host started with.
  EXPECT_EQ(m.os, "nt4");
  EXPECT_EQ(m.product, "workstation");
  EXPECT_EQ(m.clockOffset, 0);
  EXPECT_TRUE(m.withheld.empty());
}

TEST_F(HostTool, MapsAndUnmapsDrives) {
  std::string folder = host_ + "/data";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // "q:" in lower case with a colon names the same drive as the plain "Q" used to unmap it below.
  Result r = run({"drive", "q:", folder, "remote"});
  ASSERT_EQ(r.rc, 0) << r.err;
  // This process sees the new letter and its type.
  HANDLE h = CreateFileA("Q:\\hello.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  struct stat st;
  // The Linux path shows that the file really landed in the mapped folder.
  EXPECT_EQ(stat((folder + "/hello.txt").c_str(), &st), 0);
  EXPECT_EQ(GetDriveTypeA("Q:\\"), (UINT)DRIVE_REMOTE);
  r = run({"drives"});
  EXPECT_TRUE(has(r.out, "Q:\t" + folder)) << r.out;
  // The word "none" in the folder's place takes the drive away.
  ASSERT_EQ(run({"drive", "Q", "none"}).rc, 0);
  EXPECT_FALSE(has(run({"drives"}).out, "Q:"));
  // The unmapping also reaches this process, which has already used the drive.
  EXPECT_EQ(GetFileAttributesA("Q:\\hello.txt"), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
