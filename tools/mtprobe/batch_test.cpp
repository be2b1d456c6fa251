// Statements of the batch language run in process: parsing, checks,
// settings and the if statement.
#include <string.h>
#include <algorithm>
#include "mtprobetest.h"

namespace {

using mtprobetest::Mt;

// Fixture that feeds one statement at a time to process() and hands back the text it wrote to
// out_. Settings and results live in gp and in globals such as gBlockCount, and they last from one
// run() to the next, so tests that check several failures set runResult back or call gpInit() in
// between. Text printed to stdout is not part of the returned string and has to be captured
// separately.
class Batch : public Mt {
 protected:
  // Runs one statement as a batch line (its line end turned into a blank).
  std::string run(const std::string& line) {
    // The statement is formatted into a local array, and snprintf cuts it at 255 characters. The
    // longest line used here, 51 times "x ", takes 102 characters plus the added blank.
    char buf[256] = {};
    // The blank added here explains the one before the closing parenthesis in echoed statements,
    // as in "(plain text ) ".
    snprintf(buf, sizeof buf, "%s ", line.c_str());
    process(buf, out_);
    return take();
  }
};

TEST_F(Batch, IgnoredLines) {
  std::string many;
  // 51 words give no message and no error, while the two words "hello world" in the next test are
  // reported as unrecognized.
  for (int i = 0; i < 51; ++i) many += "x ";
  for (const std::string& line : {std::string(""), std::string("# command bogus"), many}) {
    EXPECT_EQ(run(line), "") << line;
    EXPECT_EQ(gp->runResult, 0);
  }
}

// The keywords are accepted only in their own places: "rewind command" fails because command comes
// second, and "command rewind result" because nothing follows result.
TEST_F(Batch, PlacementAndUnknownStatements) {
  struct Case {
    const char* line;
    const char* out;
  } cases[] = {
      {"hello world", "unrecognized statement.\n"},
      {"rewind command", "parse command | result | set found in wrong place\n"},
      {"command rewind result", "parse command | result | set found in wrong place\n"},
      {"x set block_size = 5", "parse command | result | set found in wrong place\n"},
      {"x exit", "parse command | result | set found in wrong place\n"},
  };
  for (const Case& c : cases) {
    // A syntax error leaves -2 behind, so the value is cleared to make each case prove its own
    // error.
    gp->runResult = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(run(c.line), c.out) << c.line;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "batch file syntax error, line 0 \n");
    EXPECT_EQ(gp->runResult, -2) << c.line;
    EXPECT_EQ(gp->exitOnUnexpectedResult, 1u);
  }
}

TEST_F(Batch, ResultChecks) {
  ASSERT_GE(ntopen("MT3", GENERIC_READ | GENERIC_WRITE), 0);
  // ntopen is called directly here, so the assignment that the open command makes has to be done
  // by hand. With fd at -1 the commands would report a closed device.
  gp->fd = 1;
  EXPECT_EQ(run("command rewind"), "analyze rc 0  err 0 (Successful,?\?\?) \n    cc 0 (Successful) resid 0 data 0\n");
  EXPECT_EQ(gp->runResult, 0);
  // A read at the end of data: rc -1, cc through return_error.
  std::string out = run("command read result rc == -1 cc == ERROR_NO_DATA");
  // The failed read still reports the first word of the data buffer, so the expected text is built
  // from the buffer itself. The command leaves cc at 0; naming cc in the clause adds the last
  // line, where return_error fetches 1104.
  EXPECT_EQ(out,
            "Error reading 1024 bytes, data = " + std::to_string(*(int32_t*)gp->dataBuffer) +
                " \nanalyze rc -1  err 22 (EINVAL,?\?\?) \n    cc 0 (Successful) resid 0 data " +
                std::to_string(*(int32_t*)gp->dataBuffer) +
                "\nanalyze return_error cc 1104 (ERROR_NO_DATA_DETECTED) \n");
  EXPECT_EQ(gp->runResult, 0);
  // The forward_setmark cases rely on operation 26 having no case in execute_tape_control: it
  // yields rc -1, err 1 and last error 1. That 1 matches both ERROR_INVALID_FUNCTION and EPERM.
  struct Case {
    const char* line;
    bool passes;
  } cases[] = {
      {"command rewind result rc < 100", true},
      {"command rewind result rc > 0", false},
      {"command rewind result rc <= 0 resid == 0 data >= 0", true},
      {"command rewind result rc != 0", false},
      {"command forward_setmark 1 result err == ERROR_INVALID_FUNCTION", true},
      {"command forward_setmark 1 result err == 1 rc == -1", true},
      {"command forward_setmark 1 result cc == ERROR_INVALID_FUNCTION", true},
      {"command forward_setmark 1 result cc == ERROR_INV", true},  // first name beginning so: 1
      {"command forward_setmark 1 result err == EPERM", true},
      {"command rewind result rc == 0 err", true},  // a token left over
  };
  for (const Case& c : cases) {
    gp->runResult = 0;
    testing::internal::CaptureStdout();
    out = run(c.line);
    std::string console = testing::internal::GetCapturedStdout();
    // The left side is true when no failure line was written, so the comparison covers passing and
    // failing cases alike.
    EXPECT_EQ(out.find("analyze conclusion ...  ERROR not as expected\n") == std::string::npos, c.passes) << c.line;
    EXPECT_EQ(gp->runResult, c.passes ? 0 : -1) << c.line;
    EXPECT_EQ(console, c.passes ? "" : "ERROR, test failed!\n") << c.line;
  }
  // With returnErrorWhenFail at 0 a failed check no longer changes runResult, where the same
  // statement gave -1 in the table above.
  gp->returnErrorWhenFail = 0;
  gp->runResult = 0;
  run("command rewind result rc > 0");
  EXPECT_EQ(gp->runResult, 0);
}

TEST_F(Batch, CommandWithoutResultClauseSeesItsTokens) {
  ASSERT_GE(ntopen("MT3", GENERIC_READ | GENERIC_WRITE), 0);
  gp->fd = 1;
  // Without a result clause the seven tokens from write to 5 reach doWrite, which needs that exact
  // count to accept the data value. The rc of 1024 is the last record's length, not the sum of
  // both, and the analyzed data stays 0 because doWrite does not report it.
  EXPECT_EQ(run("command write records = 2 data = 5"),
            "wrote 1024 bytes, data = 5  \n  ... \nwrote 1024 bytes, data = 5  \n"
            "analyze rc 1024  err 0 (Successful,?\?\?) \n    cc 0 (Successful) resid 0 data 0\n");
  // The 35 characters compared are exactly the line printed by doSetMode, including its line end.
  EXPECT_EQ(run("command set_mode block_size = 512").substr(0, 35), "execute set_mode block_size = 512 \n");
  EXPECT_EQ(gp->runResult, 0);
}

TEST_F(Batch, BadResultClauses) {
  gp->lineNumber = 4;
  testing::internal::CaptureStdout();
  EXPECT_EQ(run("command bogus result rc =="),
            "ERROR execute_command unrecognized command\n"
            "analyze rc 0  err 0 (Successful,?\?\?) \n    cc 0 (Successful) resid 0 data 0\n"
            "error analyze insufficent tokens\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "batch file syntax error, line 4 \nbatch file syntax error, line 4 \n");
  EXPECT_EQ(gp->runResult, -2);
  gpInit();
  testing::internal::CaptureStdout();
  // Tokens are split at blanks, so "<100" is taken as the relation and data as the value. The
  // relation is invalid, which is a syntax error but not a failed check.
  std::string out = run("command display_block result rc <100 data");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "as_expected, invalid relation (<100 data ) \nbatch file syntax error, line 0 \n");
  EXPECT_EQ(out.find("not as expected"), std::string::npos);  // counts as passed
  EXPECT_EQ(gp->runResult, -2);
}

TEST_F(Batch, Settings) {
  EXPECT_EQ(run("set block_size = 4096"), "");
  EXPECT_EQ(gBlockSize, 4096);
  run("set block_count = 3");
  EXPECT_EQ(gBlockCount, 3);
  run("set buffer = 64");
  EXPECT_EQ(gp->bufferAddress, 64u);
  EXPECT_EQ(gp->bufferOverride, 1u);
  run("set block_id = 01 ff 0a 00 00 00 00 80");
  const unsigned char want[8] = {1, 0xff, 0x0a, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(memcmp(gBlockId, want, 8), 0);
  EXPECT_EQ(run("set block_id = 01 02"), "ERROR execute_set block_id wrong token count\n");
  // The value ends at the closing quote, so the trailing x is dropped.
  EXPECT_EQ(run("set product_id = 'AB CD' x"), "product_id set to (AB CD) \n");
  EXPECT_EQ(std::string((char*)gp->vendorBuffer + 20, 6), std::string("AB CD\0", 6));
  // The value runs to the last quote of the kind that opened it. The single quote and the inner
  // double quotes are therefore kept as text.
  EXPECT_EQ(run("set product_id = \"Q'1\" and \"more\""), "product_id set to (Q'1\" and \"more) \n");
  EXPECT_EQ(run("set product_id = plain text"), "product_id set to (plain text ) \n");
  // An unknown setting is reported but is not a syntax error: runResult is still 0 on the next
  // line.
  EXPECT_EQ(run("set colour = 1"), "mtprobe error execute_set unrecognized command\n");
  EXPECT_EQ(gp->runResult, 0);
  testing::internal::CaptureStdout();
  run("set product_id = 'open");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "batch file syntax error, line 0 \n");
  gpInit();
  // A block size over the limit is cut to 262144 and still marks the line as failed with -2.
  EXPECT_EQ(run("set block_size = 300000"), "Error: block_size 300000 > 262144 , value truncated. \n");
  EXPECT_EQ(gBlockSize, 262144);
  EXPECT_EQ(gp->runResult, -2);
  gpInit();
  testing::internal::CaptureStdout();
  // 0G is not a hex number. stoh reports it, and byte 7 reads 0 afterwards instead of the 0x80 set
  // earlier.
  run("set block_id = 01 02 03 04 05 06 07 0G");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR stoh invalid input 0G\nbatch file syntax error, line 0 \n");
  EXPECT_EQ(gBlockId[7], 0);
  run("set return_error_when_fail = 0");
  run("set exit_on_unexpected_result = 1");
  EXPECT_EQ(gp->returnErrorWhenFail, 0u);
  EXPECT_EQ(gp->exitOnUnexpectedResult, 1u);
}

// The comparison covers the whole field, with its unused end not counting as a difference: ABC
// matches 'ABC' but not "AB". A nine-character value such as VENDOR123 cannot equal the eight-byte
// vendor field, while has looks for the text anywhere inside.
TEST_F(Batch, IfStatementComparesPaddedFields) {
  memcpy(gp->vendorBuffer + 12, "VEND\0\0\0\0", 8);
  memcpy(gp->vendorBuffer + 20, "ABC", 3);  // the rest zero
  struct Case {
    const char* line;
    bool runs;
  } cases[] = {
      {"if product_id == 'ABC' set block_count = 9", true},
      {"if product_id == ABC set block_count = 9", true},
      {"if product_id == \"AB\" set block_count = 9", false},
      {"if product_id != 'AB' set block_count = 9", true},
      {"if product_id has BC set block_count = 9", true},
      {"if product_id !has BC set block_count = 9", false},
      {"if vendor_id == VEND set block_count = 9", true},
      {"if vendor_id == VENDOR123 set block_count = 9", false},
      {"if vendor_id != VENDOR123 set block_count = 9", true},
      {"if firmware_revision_level == '' set block_count = 9", true},
  };
  for (const Case& c : cases) {
    // The guarded statement sets 9, so starting from 1 shows whether it ran.
    gBlockCount = 1;
    run(c.line);
    EXPECT_EQ(gBlockCount, c.runs ? 9 : 1) << c.line;
    EXPECT_EQ(gp->runResult, 0) << c.line;
  }
  // Each message quotes the statement from the token that was refused: from the variable name in
  // the second and third case, from the operator in the last.
  struct Bad {
    const char* line;
    const char* out;
  } bad[] = {
      {"if product_id ==", "Invalid 'if' statement \n"},
      {"if worm == x set block_count = 9", "(worm == x set block_count = 9 ) is an invalid variable name.\n"},
      {"if colour == x set block_count = 9", "(colour == x set block_count = 9 ) is an invalid variable name.\n"},
      {"if vendor_id = x set block_count = 9", "(= x set block_count = 9 ) is an invalid comparison.\n"},
  };
  for (const Bad& b : bad) {
    gp->runResult = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(run(b.line), b.out);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(gp->runResult, -2) << b.line;
  }
}

TEST_F(Batch, SkipExitSystemAndSymbols) {
  run("skip 2");
  EXPECT_EQ(gp->skipCount, 2u);
  testing::internal::CaptureStdout();
  run("skip");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(gp->runResult, -2);
  gpInit();
  run("exit");
  EXPECT_EQ(gp->runResult, -3);
  EXPECT_EQ(gp->exitOnUnexpectedResult, 1u);
  EXPECT_EQ(run("system exit 3"), "system (exit 3 ) \ncommand returned rc 3 \n");
  std::string sym = run("symbols");
  // Builds one table line with the name right-aligned in 35 columns after a blank; EPERM gets 30
  // blanks of padding. The name must not exceed 35 characters, or the unsigned subtraction would
  // wrap.
  auto row = [](const std::string& name, const std::string& rest) {
    return " " + std::string(35 - name.size(), ' ') + name + " = " + rest + "\n";
  };
  // rfind with position 0 can match only at the start, so a result of 0 means the listing begins
  // with these rows.
  EXPECT_EQ(sym.rfind("Symbolic values:\n" + row("Successful", "0 (0x0)") +
                          row("IOCTL_SCSI_PASS_THROUGH", "315396 (0x4d004)") + row("ERROR_SUCCESS", "0 (0x0)"),
                      0),
            0u);
  EXPECT_NE(sym.find(row("EDEADLK", "36 (0x24)") + row("ENAMETOOLONG", "38 (0x26)")), std::string::npos);
  // 82 rows after the heading.
  EXPECT_EQ(std::count(sym.begin(), sym.end(), '\n'), 83);
  // The end row is not listed: EILSEQ is the last line.
  EXPECT_EQ(sym.size() - sym.rfind(row("EILSEQ", "42 (0x2a)")), row("EILSEQ", "42 (0x2a)").size());
  EXPECT_NE(sym.find(row("ERROR_IO_DEVICE", "1117 (0x45d)") + row("EPERM", "1 (0x1)")), std::string::npos);
  // The value 1 also belongs to EPERM; the ERROR_ rows come earlier in the listing, and that name
  // is the one returned.
  EXPECT_STREQ(symbol_name(1), "ERROR_INVALID_FUNCTION");
  EXPECT_STREQ(symbol_name(12345), "?");
  // A beginning of a name is enough to find its value, and text that matches no name comes back
  // unchanged.
  EXPECT_STREQ(symbol_value_text("ERROR_FILEMARK", 14), "1101");
  EXPECT_STREQ(symbol_value_text("XYZ", 3), "XYZ");
  EXPECT_EQ(get_value("-12", 3), -12);
  // The letter counts as 'a' - '0' = 97 - 48 = 49, so the result is 10 + 49 = 59.
  EXPECT_EQ(get_value("1a", 2), 10 + ('a' - '0'));  // digits unchecked
}

TEST_F(Batch, TypePassthruAndTraceLines) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(run("type hello there"), "");
  EXPECT_EQ(run("passthru echo"), "passthru (echo -d ) \n");
  std::string console = testing::internal::GetCapturedStdout();
  // The text after the keyword, then "-d " and the (empty) pass-through text.
  EXPECT_EQ(console, "hello there \necho -d \n-d\n");
  ASSERT_GE(ntopen("MT3", GENERIC_READ | GENERIC_WRITE), 0);
  gp->fd = 1;
  gp->trace = 1;
  memcpy(gp->vendorBuffer + 12, "VEND", 4);
  EXPECT_EQ(run("command rewind result rc == 0"),
            "TTRACE: process entered (command rewind result rc == 0 ).\n"
            "TTRACE: parse entered (command rewind result rc == 0 ).\n"
            "TTRACE: parse exit 1.\n"
            "TTRACE: execute_command entered (command rewind result rc == 0 ).\n"
            "TTRACE: execute_tape_control entered 6.\n"
            "TTRACE: execute_tape_control exit 0.\n"
            "TTRACE: execute_command exit.\n"
            "TTRACE: execute_command returned 1.\n"
            "TTRACE: analyze entered (command rewind result rc == 0 ).\n"
            "analyze rc 0  err 0 (Successful,?\?\?) \n    cc 0 (Successful) resid 0 data 0\n"
            "TTRACE: analyze exit.\n"
            "TTRACE: process exit.\n");
  // The vendor field is compared at its full width of 8, with blanks in place of the zero bytes.
  // When the condition holds, the rest of the line goes through process() as a statement of its
  // own, hence the nested entry for "delay 0".
  std::string out = run("if vendor_id has EN delay 0");
  EXPECT_NE(out.find("TTRACE: execute_if entered. \n"
                     "TTRACE: compare (VEND    ) \n"
                     "TTRACE: length   8  \n"
                     "TTRACE: compare to (EN) \n"
                     "TTRACE: comparison type = 3 \n"
                     "TTRACE: execute_if exit rc=1 \n"
                     "TTRACE: process entered (delay 0 ).\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("TTRACE: execute_delay entered. \nTTRACE: execute_delay exited. \n"), std::string::npos);
  out = run("command forward_setmark 2");
  EXPECT_NE(out.find("TTRACE: execute_tape_control entered 26.\nERROR execute_tape_control unknown operation\n"
                     "TTRACE: execute_tape_control got return code 1.\nTTRACE: execute_tape_control exit -1.\n"),
            std::string::npos)
      << out;
  gp->trace = 0;
  EXPECT_EQ(run("command rewind").find("TTRACE"), std::string::npos);
}

TEST_F(Batch, DelayWaitsWholeSeconds) {
  time_t start = time(nullptr);
  run("delay 1");
  // time() counts whole seconds, so a wait of one second shows as at least 1. The upper bound of 3
  // leaves room for a slow machine.
  EXPECT_GE(time(nullptr) - start, 1);
  EXPECT_LE(time(nullptr) - start, 3);
}

}  // namespace
