// build/bin/mtprobe run on small batch files and menu input: the report
// file, the console and the exit code.
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <regex>
#include "hostfixture.h"
#include "toolrun.h"
#include "orva/host.h"
#include "orva/hosttape.h"

namespace {

using Outcome = orva::test::ToolResult;

// Runs mtprobe with the arguments and the console input, for at most 20 s.
Outcome mtprobe(const std::vector<std::string>& args, const std::string& host, const std::string& input = "") {
  return orva::test::runTool(MTPROBE_BIN, args, host, 20, input);
}

// Gives each test a simulated drive at target 3, which MT3 names, and a C: drive whose Linux
// directory is c_. A test writes in.txt with batch(), runs the tool as a separate process and
// compares report() with text put together from header, ok() and footer(). Since the tool is its
// own process, what it did shows through files, console output and the exit code.
class EndToEnd : public orva::test::HostTest {
 protected:
  std::string c_;
  void SetUp() override {
    HostTest::SetUp();
    HostTapeConfig t;
    t.target = 3;
    ASSERT_TRUE(hostTapeCreate(t));
    c_ = hostLinuxPath("C:\\");
  }
  // Binary mode keeps line ends as given. The temporary stream closes at the end of the statement,
  // so the file is complete before the tool starts.
  void batch(const std::string& text) { std::ofstream(c_ + "/in.txt", std::ios::binary) << text; }
  // Extra arguments follow the fixed input and output files.
  Outcome runBatch(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> a{"-f", "C:\\in.txt", "-o", "C:\\out.txt"};
    a.insert(a.end(), extra.begin(), extra.end());
    return mtprobe(a, host_);
  }
  // The report with its clock readings, the elapsed seconds and the rate
  // replaced, and the descriptor of an open ("rc <fd>" on the line after
  // an open line).
  std::string report() {
    std::string s = orva::test::readFile(c_ + "/out.txt");
    // Clock readings change from run to run, so they become fixed letters; without that no whole
    // report could be compared.
    s = std::regex_replace(s, std::regex("at time [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]{2} \\d\\d:\\d\\d:\\d\\d \\d{4}\n"),
                           "at time T\n");
    s = std::regex_replace(s, std::regex("\n\\d\\d:\\d\\d:\\d\\d Line"), "\nHH:MM:SS Line");
    s = std::regex_replace(s, std::regex("seconds = +\\d+\\.\\d\\d \n"), "seconds = E \n");
    s = std::regex_replace(s, std::regex("Data rate = +\\d+\\.\\d\\d bytes"), "Data rate = R bytes");
    // Only the result after an open line is replaced, with the special file line allowed between.
    // The pattern wants digits, so a failed open keeps its visible -1.
    s = std::regex_replace(s, std::regex("(>>> command open [^\n]*\n(special file[^\n]*\n)?)analyze rc \\d+ "),
                           "$1analyze rc FD ");
    return s;
  }
  // Written with the placeholders that report() puts in, so it has to match the text after
  // replacement.
  const std::string header =
      "Batch test begin at time T\n\nTest tool version 0001 \nWin NT  test platform,\n"
      "batch input   file: C:\\in.txt \nbatch output  file: C:\\out.txt \n";
  // The byte count is at least ten characters wide with six decimals: 0 becomes "  0.000000",
  // while 4096 becomes "4096.000000" and runs one over.
  static std::string footer(double bytes, int rc) {
    char b[32];
    snprintf(b, sizeof b, "%10f", bytes);
    return "Total elapsed time in seconds = E \nBytes transferred = " + std::string(b) +
           " \nData rate = R bytes/second \nBatch test end rc=" + std::to_string(rc) + " at time T\n \n";
  }
  // The result lines of a statement that succeeded. The backslashes keep two question marks and a
  // bracket from being read as a trigraph.
  static std::string ok(int rc = 0, int data = 0) {
    return "analyze rc " + std::to_string(rc) + "  err 0 (Successful,?\?\?) \n    cc 0 (Successful) resid 0 data " +
           std::to_string(data) + "\n";
  }
};

TEST_F(EndToEnd, WriteReadOverFilemark) {
  batch(
      "command open MT3 RW result rc >= 0\n"
      "command write records = 2 data = 7 result rc == 1024\n"
      "command write_filemark 1\n"
      "command rewind\n"
      "command read records = 3 result rc == -1 cc == ERROR_FILEMARK_DETECTED\n"
      "command read_block_id result rc == 0\n"
      "command close\n");
  // The third read meets the filemark, which the statement expects, so the run as a whole still
  // ends with 0.
  Outcome r = runBatch();
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(report(),
            header +
                "HH:MM:SS Line     1 >>> command open MT3 RW result rc >= 0  \n"
                "analyze rc FD  err 0 (Successful,?\?\?) \n    cc 0 (Successful) resid 0 data 0\n"
                "HH:MM:SS Line     2 >>> command write records = 2 data = 7 result rc == 1024  \n"
                "wrote 1024 bytes, data = 7  \n  ... \nwrote 1024 bytes, data = 7  \n" +
                ok(1024) +
                "HH:MM:SS Line     3 >>> command write_filemark 1  \n" + ok() +
                "HH:MM:SS Line     4 >>> command rewind  \n" + ok() +
                "HH:MM:SS Line     5 >>> command read records = 3 result rc == -1 cc == ERROR_FILEMARK_DETECTED  \n"
                "read 1024 bytes, data = 7  \nError reading 1024 bytes, data = 7 \n ... \nread 1024 bytes, data = 7  \n"
                "analyze rc -1  err 22 (EINVAL,?\?\?) \n    cc 0 (Successful) resid 0 data 7\n"
                "analyze return_error cc 1101 (ERROR_FILEMARK_DETECTED) \n"
                "HH:MM:SS Line     6 >>> command read_block_id result rc == 0  \n"
                "read_block_id compcode 0 block_id:  3  0  0  0  0  0  0  0\n" +
                ok() + "HH:MM:SS Line     7 >>> command close  \n" + ok(1) + "HH:MM:SS Line     8 >>>  \n" +
                footer(4096.000000, 0));
  // The image: two records of 1,024 bytes starting 07 00 00 00, then a filemark.
  std::string img = orva::test::readFile(hostTapeImagePath("Tape0"));
  // 512 for the header, two records of 1024 + 8, and 4 for the mark come to 2580.
  ASSERT_EQ(img.size(), 512u + 2 * 1032 + 4);
  EXPECT_EQ(img.substr(512, 8), std::string("\x00\x04\x00\x00\x07\x00\x00\x00", 8));
  EXPECT_EQ(img.substr(512 + 1032, 8), std::string("\x00\x04\x00\x00\x07\x00\x00\x00", 8));
  // A filemark is four zero bytes, and nothing follows it.
  EXPECT_EQ(img.substr(512 + 2064), std::string(4, '\0'));
}

TEST_F(EndToEnd, FailedCheckExitCodes) {
  // Both statements fail on the closed device, but only the first states an expected result, so
  // only it counts as a failed check.
  batch("command rewind result rc == 5\ncommand rewind\n");
  Outcome r = runBatch();
  // The shell sees the low eight bits of the result: -1 becomes 255, -2 becomes 254 and -3 becomes
  // 253.
  EXPECT_EQ(r.rc, 255);  // -1
  // The console names the line twice, when the check fails and again at the end of the run.
  EXPECT_EQ(r.out, "ERROR, test at line 1 failed!\nTest \"C:\\in.txt\" has failed at line 1.\n");
  // The closed device makes the check fail; the run goes on.
  EXPECT_EQ(report(), header +
                          "HH:MM:SS Line     1 >>> command rewind result rc == 5  \n"
                          "ERROR execute_tape_control device closed\n"
                          "analyze rc -1  err 9 (EBADF,?\?\?) \n    cc 0 (Successful) resid 0 data 0\n"
                          "analyze return_error cc 6 (ERROR_INVALID_HANDLE) \n"
                          "analyze conclusion ...  ERROR not as expected\n"
                          "HH:MM:SS Line     2 >>> command rewind  \n"
                          "ERROR execute_tape_control device closed\n"
                          "analyze rc -1  err 9 (EBADF,?\?\?) \n    cc 0 (Successful) resid 0 data 0\n"
                          "HH:MM:SS Line     3 >>>  \n" +
                          footer(0.000000, -1));
  // With exit_on_unexpected_result the process ends at once with 1.
  batch("set exit_on_unexpected_result = 1\ncommand rewind result rc == 5\ncommand rewind\n");
  r = runBatch();
  // This exit gives 1, not the 255 of a run that reaches its end, though the report still records
  // rc=-1.
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "ERROR, test at line 2 failed!\nTest \"C:\\in.txt\" has failed at line 2.\n");
  std::string rep = report();
  // The totals are printed as part of the failed check, so they stand before the exit message and
  // not after the last line.
  EXPECT_NE(rep.find("analyze conclusion ...  ERROR not as expected\n"
                     "Total elapsed time in seconds = E \nBytes transferred =   0.000000 \n"
                     "Data rate = R bytes/second \nanalyze automatic exit on unexpected result\n"
                     "Batch test end rc=-1 at time T\n \n"),
            std::string::npos);
  // The third statement must not even be echoed.
  EXPECT_EQ(rep.find("Line     3"), std::string::npos);
}

TEST_F(EndToEnd, SyntaxErrorExitSkipAndPartialLastLine) {
  batch("set block_size = 300000\ncommand rewind\n");
  Outcome r = runBatch();
  EXPECT_EQ(r.rc, 254);  // -2
  EXPECT_EQ(r.out, "batch file syntax error, line 1 \nTest \"C:\\in.txt\" has failed.\n");
  EXPECT_EQ(report(), header +
                          "HH:MM:SS Line     1 >>> set block_size = 300000  \n"
                          "Error: block_size 300000 > 262144 , value truncated. \n" +
                          footer(0.000000, -2));
  batch("skip 2\ncommand bogus\ncommand bogus\nexit\ncommand rewind\n");
  r = runBatch();
  EXPECT_EQ(r.rc, 253);  // -3
  EXPECT_EQ(r.out, "Test \"C:\\in.txt\" has failed.\n");
  EXPECT_EQ(report(), header +
                          "HH:MM:SS Line     1 >>> skip 2  \n"
                          "HH:MM:SS Line     2 >>> command bogus  \n   line skipped. \n"
                          "HH:MM:SS Line     3 >>> command bogus  \n   line skipped. \n"
                          "HH:MM:SS Line     4 >>> exit  \n" +
                          footer(0.000000, -3));
  // A last line without its line end is run, and ends the numbered lines.
  batch("# a comment\n\ncommand open MT3 RW\ncommand write_filemark 3 result rc == 0");
  r = runBatch();
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(report(), header +
                          "HH:MM:SS Line     1 >>> # a comment  \n"
                          "HH:MM:SS Line     2 >>>   \n"
                          "HH:MM:SS Line     3 >>> command open MT3 RW  \n"
                          "analyze rc FD  err 0 (Successful,?\?\?) \n    cc 0 (Successful) resid 0 data 0\n"
                          "HH:MM:SS Line     4 >>> command write_filemark 3 result rc == 0 \n" +
                          ok() + footer(0.000000, 0));
  // Three filemarks of four bytes each come after the header.
  EXPECT_EQ(orva::test::readFile(hostTapeImagePath("Tape0")).size(), 512u + 12);
}

TEST_F(EndToEnd, PauseWaitsForOneCharacter) {
  batch("pause here\nset block_count = 2\n");
  std::vector<std::string> a{"-f", "C:\\in.txt", "-o", "C:\\out.txt"};
  // One character of input is enough for the pause, without a line end.
  Outcome r = mtprobe(a, host_, "x");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "pause here :\n");
  EXPECT_NE(report().find("HH:MM:SS Line     2 >>> set block_count = 2  \n"), std::string::npos);
}

TEST_F(EndToEnd, CommandLineErrors) {
  // Argument errors give -2, seen as 254, and their text goes to standard output.
  Outcome r = mtprobe({"-f"}, host_);
  EXPECT_EQ(r.rc, 254);
  EXPECT_EQ(r.out, "Invalid syntax, file name missing after -f option \n");
  // -t is accepted first, so the message is about -d and its missing name.
  r = mtprobe({"-t", "-d"}, host_);
  EXPECT_EQ(r.rc, 254);
  EXPECT_EQ(r.out, "Invalid syntax, file name missing after -d option \n");
  r = mtprobe({"-x"}, host_);
  EXPECT_EQ(r.rc, 254);
  EXPECT_EQ(r.out,
            "Invalid syntax, '-x' is unrecognized. \nUsage: \n"
            "  mtprobe <-f batch-input-file> <-o batch-output-file> <-d special-file>\n \n");
  // A batch file that cannot be opened is a failure, not success.
  r = mtprobe({"-f", "C:\\missing.txt"}, host_);
  EXPECT_EQ(r.rc, 254);
  // This message goes to the error stream, unlike the argument errors above.
  EXPECT_EQ(r.err, "Error opening file 'C:\\missing.txt' \n");
}

TEST_F(EndToEnd, TraceAndSpecialFile) {
  // The special file from -d takes the place of $D, and its short name is then resolved like any
  // other.
  batch("command open $D RO result rc >= 0\n");
  Outcome r = runBatch({"-d", "mt3", "-t"});
  EXPECT_EQ(r.rc, 0);
  // Searching backwards from position 0 can match only there, so this tests how the output begins.
  EXPECT_EQ(r.out.rfind("TTRACE: batch_test_menu entered.\nntopen file <mt3> \nNTDeviceName input name = <mt3>\n", 0),
            0u);
  // mt3 is looked up in the device map, which yields Tape0 and so the path that is opened.
  EXPECT_NE(r.out.find("ReadNTRegistry rc = 0 \nReadNTRegistry work= <Tape0> \nNTDeviceName is now <//./Tape0> \n"
                       "ntopen translated file name is <//./Tape0> \n"),
            std::string::npos);
  std::string rep = report();
  // Trace text is split: the device layer writes to the console, while the statement steps go into
  // the report.
  EXPECT_NE(rep.find("batch special file: mt3 \n"), std::string::npos);
  EXPECT_NE(rep.find("TTRACE: process entered (command open $D RO result rc >= 0 ).\n"
                     "TTRACE: parse entered (command open $D RO result rc >= 0 ).\nTTRACE: parse exit 1.\n"
                     "TTRACE: execute_command entered (command open $D RO result rc >= 0 ).\n"
                     "special file (mt3) will be opened \nTTRACE: open RO.\n"),
            std::string::npos);
  // Without -t there is no trace line anywhere.
  r = runBatch({"-d", "mt3"});
  // With the same arguments apart from -t, both places must be free of trace lines.
  EXPECT_EQ(r.out.find("TTRACE"), std::string::npos);
  EXPECT_EQ(report().find("TTRACE"), std::string::npos);
}

TEST_F(EndToEnd, MenusBuildStatements) {
  // Manual menu: 20 with answer 2 and no special file, 30 with 0, 100, 0,
  // 99 back, then 9.
  Outcome r = mtprobe({}, host_, "1\n20\n2\n\n30\n0\n\n100\n0\n99\n9\n");
  // The open of a missing device fails its check, yet leaving by the menu still ends with 0. The
  // empty input lines answer the "Return to continue" prompts.
  EXPECT_EQ(r.rc, 0);
  // The escape sequences clear the screen and move the cursor home before the settings are shown.
  EXPECT_EQ(r.out.rfind("\nMain Menu:\n==========\n\n  1: Manual test         \n  2: Batch  test         \n"
                        "  9: Exit mtprobe        \n\nEnter selection: \33[2J\33[HVariable settings\n"
                        "=================\ngp->fd=-1  block size=1024  block count=1\n"
                        "block id= 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00\n"
                        "return_error_when_fail 1  exit_on_unexpected_result 0\n\nmanual test menu:\n",
                        0),
            0u);
  // "command open /dev/mt RO result rc >= 0": not found.
  EXPECT_NE(r.out.find("enter selection: Enter open mode (1) RW (2) RO: "
                       "analyze rc -1  err 2 (ERROR_FILE_NOT_FOUND,?\?\?) \n    cc 0 (Successful) resid 0 data 0\n"
                       "analyze return_error cc 3 (ERROR_PATH_NOT_FOUND) \n"
                       "analyze conclusion ...  ERROR not as expected\nERROR, test failed!\n"
                       "Total elapsed time in seconds =     0.00 \nReturn to continue: "),
            std::string::npos)
      << r.out;
  // Answering 0 runs no statement, so the elapsed time follows the prompt directly.
  EXPECT_NE(r.out.find("Enter number of marks to write or 0 to skip: Total elapsed time in seconds =     0.00 \n"
                       "Return to continue: "),
            std::string::npos);
  // The selections 100 and 0 are both unknown, so the message has to appear twice.
  size_t first = r.out.find("Unrecognized selection! \n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(r.out.find("Unrecognized selection! \n", first + 1), std::string::npos);
  // "exiting mtprobe" with its line end is 16 characters, and it must be the last output.
  EXPECT_TRUE(r.out.size() > 16 && r.out.compare(r.out.size() - 16, 16, "exiting mtprobe\n") == 0);
  // The end of the console's input leaves the menus.
  r = mtprobe({}, host_, "1\n");
  // After selecting the manual menu no input is left; the tool must finish normally instead of
  // asking forever.
  EXPECT_EQ(r.rc, 0);
}

TEST_F(EndToEnd, ManualMenuSettingsReachABatchRun) {
  // The batch of the main menu is "mtprobe.in" in the current directory.
  std::ofstream(c_ + "/mtprobe.in") << "command open MT3 RW result rc >= 0\ncommand write result rc == 512\n"
                                       "command locate_block_id result rc == -1 cc == ERROR_NO_DATA_DETECTED\n";
  // In the manual menu 3 sets the block size to 512 and 8 takes the block id as eight bytes, the
  // first being 02. 99 goes back, 2 runs the batch and 9 leaves.
  Outcome r = mtprobe({"-o", "C:\\out.txt"}, host_,
                      "1\n3\n512\n\n8\n02\n00\n00\n00\n00\n00\n00\n00\n\n99\n2\n9\n");
  EXPECT_EQ(r.rc, 0);
  // The locate fails as its statement expects, so no error reaches the console.
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  // The settings display shows both entries, confirming that they were taken before the batch
  // starts.
  EXPECT_NE(r.out.find("gp->fd=-1  block size=512  block count=1\nblock id= 0x02 0x00 0x00 0x00 0x00 0x00 0x00 0x00\n"),
            std::string::npos);
  std::string rep = report();
  // The batch writes 512 bytes without setting a size itself, so the menu's value carried over.
  // The value 1 is the first of the write counter.
  EXPECT_NE(rep.find("wrote 512 bytes, data = 1  \n"), std::string::npos);
  EXPECT_NE(rep.find("Batch test end rc=0 at time T\n"), std::string::npos);
  // Object 2 lies past the end of data (one block).
  EXPECT_NE(rep.find("analyze return_error cc 1104 (ERROR_NO_DATA_DETECTED) \n"), std::string::npos);
}

}  // namespace
