// The options a user writes, as the command-line client program takes
// them: options-file errors with their messages and line numbers, the
// command line over the file, SHOW OPTIONS and SHOW INCLEXCL, and what a
// backup sends under include/exclude statements.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>
#include "bxmservfixture.h"
#include "clchost.h"
#include "clcprog.h"
#include "clctest.h"
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"
#include "toolrun.h"

namespace {

const char kOpt[] = "C:\\work\\bxm.opt";

class OptionsE2E : public clctest::ClientHostTest {
 protected:
  // The client program run to its end (60 s at most).
  orva::test::ToolResult bxc(const std::vector<std::string>& args) {
    return orva::test::runTool(std::string(ORVA_BIN_DIR) + "/bxc", args, host_, 60);
  }
  void registerNode1(orva::test::BxmServ& server) {
    ASSERT_EQ(0, server.set("authentication", "off"));
    ASSERT_EQ(0, server.registerNode("NODE1", "secret"));
  }
  // The test server for NODE1 (no authentication) and an options file
  // naming it, followed by `more`.
  // registerNode: register the node (false when the test already did, to
  // give it options first).
  void startServer(orva::test::BxmServ& server, const std::string& more, bool registerNode = true) {
    if (registerNode) {
      ASSERT_NO_FATAL_FAILURE(registerNode1(server));
    }
    std::string error;
    ASSERT_EQ(clctest::startInRange(server, &error), 0) << error;
    ASSERT_NO_FATAL_FAILURE(writeFile(kOpt, "COMMMETHOD TCPIP\nTCPSERVERADDRESS 127.0.0.1\nTCPPORT " +
                                                std::to_string(server.port()) + "\nNODENAME NODE1\n" + more));
  }
};

// A failing options-file line stops the client before any command: the
// line's message names the word, the file, the line number and the line,
// then the reason; the exit code is the option's return code.
TEST_F(OptionsE2E, AFailingOptionsFileLineIsReportedWithItsLine) {
  const std::string head = "* the client's options\n\n   * indented comment\n";
  struct Case {
    std::string line, word, reason;
    int rc;
  };
  const std::string notValid = "VQS1038E An option or operand is not valid here.\n";
  const std::string badPattern = "VQS1040E An include/exclude pattern is not valid.\n";
  const Case cases[] = {
      {"TCPPORT abc", "TCPPORT", notValid, 400},
      {"tcpp abc", "TCPP", notValid, 400},
      {"TCPPORT 999", "TCPPORT", notValid, 400},
      {"SUBDIR maybe", "SUBDIR", notValid, 400},
      {"TCPWINDOWSIZE 0", "TCPWINDOWSIZE", notValid, 400},
      {"DOMAIN C:\\", "DOMAIN", notValid, 400},
      // An unknown name has no reason of its own.
      {"NOSUCHOPTION yes", "NOSUCHOPTION", "", 109},
      {"compress yes", "COMPRESS", "", 109},  // shorter than either name's abbreviation
      {"ERRORLOGNAME \"C:\\work\\x.log", "ERRORLOGNAME", "VQS1043E A quote is not closed.\n", 402},
      {"EXCLUDE [ABC", "EXCLUDE", badPattern, 412},
      {"EXCLUDE C:\\DIR\\...X", "EXCLUDE", "VQS1041E An include/exclude pattern is not valid.\n", 148},
      {"EXCLUDE A...\\X", "EXCLUDE", "VQS1042E An include/exclude pattern has unbalanced brackets.\n", 149},
      {"INCLUDE \"C:\\DATA\\*\" \"MC", "INCLUDE", "VQS1043E A quote is not closed.\n", 402},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_NO_FATAL_FAILURE(writeFile(kOpt, head + c.line + "\nSUBDIR YES\n"));
    auto r = bxc({"incremental", "C:\\work\\*"});
    const std::string all = r.out + r.err;
    const std::string first = "VQS1036E Option '" + c.word + "' in options file 'C:\\work\\bxm.opt', line 4, is not valid: " +
                              c.line + "\n";
    EXPECT_EQ(all, first + c.reason) << "reported once";
    EXPECT_EQ(r.rc, c.rc & 0xff) << all;
  }
}


// The start fails before any command when a file it needs is missing; the
// message names the file and the exit code is the engine's return code.
TEST_F(OptionsE2E, AMissingFileStopsTheStartWithItsName) {
  struct Case {
    const char* config;  // BXM_CONFIG
    const char* dir;     // BXM_DIR
    std::string opt;     // C:\work\bxm.opt
    std::string text;
    int rc;
  };
  const Case cases[] = {
      {"C:\\work\\none.opt", "Y:\\", "", "VQS1035E The options file 'C:\\work\\none.opt' could not be found or opened.\n",
       406},
      // A folder is no options file.
      {"C:\\work", "Y:\\", "", "VQS1035E The options file 'C:\\work' could not be found or opened.\n", 406},
      {kOpt, "Y:\\", "SUBDIR YES\nINCLEXCL C:\\work\\missing.ie\n",
       "VQS1838E The include/exclude file 'C:\\work\\missing.ie' could not be opened.\n", 420},
      {kOpt, "C:\\work", "SUBDIR YES\n", "VQS0101E NLInit: Unable to open message repository 'C:\\work\\bxcameng.txt'.\n",
       610},
      // The language's repository is opened after the file was read.
      {kOpt, "Y:\\", "LANGUAGE german\n", "VQS0101E NLInit: Unable to open message repository 'Y:\\bxcdeu.txt'.\n", 610},
      {kOpt, "Y:\\", "CLUSTERNODE YES\n",
       "VQS1155E CLUSTERNODE is set to yes but the cluster service is not available on this machine.\n", 422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SetEnvironmentVariableA("BXM_CONFIG", c.config);
    SetEnvironmentVariableA("BXM_DIR", c.dir);
    DeleteFileA(kOpt);
    if (!c.opt.empty()) {
      ASSERT_NO_FATAL_FAILURE(writeFile(kOpt, c.opt));
    }
    auto r = bxc({"incremental", "C:\\work\\*"});
    const std::string all = r.out + r.err;
    EXPECT_NE(all.find(c.text), std::string::npos) << all;
    EXPECT_EQ(all.find("Initialization error"), std::string::npos) << "reported once: " << all;
    EXPECT_EQ(r.rc, c.rc & 0xff) << all;
  }
}

// A line longer than 1023 characters is read as two lines: the second
// piece is a line of its own, with the next number.
TEST_F(OptionsE2E, AnOverlongLineGoesOnAsTheNextLine) {
  const std::string piece2 = "NOSUCH" + std::string(400, 'x');
  ASSERT_NO_FATAL_FAILURE(writeFile(kOpt, "SUBDIR YES\n*" + std::string(1022, 'c') + piece2 + "\nSUBDIR NO\n"));
  auto r = bxc({"incremental", "C:\\work\\*"});
  const std::string all = r.out + r.err;
  EXPECT_NE(all.find("in options file 'C:\\work\\bxm.opt', line 3, is not valid: " + piece2 + "\n"), std::string::npos)
      << all;
  EXPECT_EQ(r.rc, 109) << all;
}

// A failing PASSWORD line never shows the password.
TEST_F(OptionsE2E, AFailingPasswordLineHidesThePassword) {
  const std::string secret = "Sesame" + std::string(80, 'Q');
  ASSERT_NO_FATAL_FAILURE(writeFile(kOpt, "SUBDIR YES\nPASSWORD " + secret + "\n"));
  auto r = bxc({"incremental", "C:\\work\\*"});
  const std::string all = r.out + r.err;
  EXPECT_EQ(all.find("Sesame"), std::string::npos) << all;
  EXPECT_NE(all.find("line 2, is not valid: PASSWORD ********\n"), std::string::npos) << all;
  EXPECT_NE(r.rc, 0);
}

// Bytes that are no text (NUL, control characters, bytes above 127) in an
// options file give a numbered line error, never a crash.
TEST_F(OptionsE2E, BinaryBytesGiveALineError) {
  std::string junk = "SUBDIR YES\n";
  junk += std::string("\x01\x02\xff\xfe", 4) + std::string(1, '\0') + "zz\n";
  ASSERT_NO_FATAL_FAILURE(writeFile(kOpt, junk));
  auto r = bxc({"incremental", "C:\\work\\*"});
  const std::string all = r.out + r.err;
  EXPECT_NE(all.find("in options file 'C:\\work\\bxm.opt', line 2, is not valid: "), std::string::npos) << all;
  EXPECT_EQ(r.rc, 109) << all;
}


// The objects the server holds for NODE1, one listing line each.
std::string serverObjects(orva::test::BxmServ& server) {
  std::string out, err;
  EXPECT_EQ(0, server.admin({"object", "list", "--node", "NODE1"}, "", &out, &err)) << err;
  return out;
}

// The include/exclude statements of the options file decide what an
// incremental sends: the newest matching statement wins, patterns are
// matched without case, '?', '[0-9]', '*' stay within one name, '...'
// crosses levels, EXCLUDE.DIR prunes a whole directory, quotes hold blanks.
TEST_F(OptionsE2E, IncludeExcludeStatementsDecideWhatABackupSends) {
  for (const char* d : {"C:\\data", "C:\\data\\cache", "C:\\data\\sub", "C:\\data\\sub\\deep", "C:\\data\\with blank"})
    ASSERT_TRUE(CreateDirectoryA(d, nullptr)) << d;
  const char* files[] = {"a.txt", "b.tmp", "cache\\c.txt", "sub\\d.doc", "sub\\e.txt", "sub\\deep\\g.log",
                         "with blank\\f.txt", "x1.txt", "xa.txt", "qa.txt", "qab.txt", "b.tmpl", "h.log"};
  for (const char* f : files) ASSERT_NO_FATAL_FAILURE(writeFile(std::string("C:\\data\\") + f, f));
  orva::test::BxmServ server;
  ASSERT_NO_FATAL_FAILURE(startServer(server,
                                      "INCLUDE C:\\DATA\\SUB\\D.DOC\n"
                                      "EXCLUDE C:\\DATA\\SUB\\*\n"
                                      "INCLUDE C:\\DATA\\SUB\\E.TXT\n"
                                      "exclude *.tmp\n"
                                      "EXCLUDE.DIR C:\\DATA\\CACHE\n"
                                      "EXCLUDE \"C:\\DATA\\WITH BLANK\\*\"\n"
                                      "EXCLUDE C:\\DATA\\X[0-9].TXT\n"
                                      "EXCLUDE C:\\DATA\\Q?.TXT\n"
                                      "EXCLUDE C:\\DATA\\...\\*.LOG\n"));
  auto r = bxc({"incremental", "C:\\data\\*", "-subdir=yes"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  const std::string list = serverObjects(server);
  auto held = [&](const std::string& name) {
    return std::regex_search(list, std::regex("\\\\DATA" + std::regex_replace(name, std::regex("\\\\"), "\\\\") + "\n",
                                              std::regex::icase));
  };
  for (const char* kept : {"\\a.txt", "\\sub\\e.txt", "\\xa.txt", "\\qab.txt", "\\b.tmpl"})
    EXPECT_TRUE(held(kept)) << kept << "\n" << list << r.out;
  for (const char* gone : {"\\b.tmp", "\\cache\\c.txt", "\\sub\\d.doc", "\\with blank\\f.txt", "\\x1.txt", "\\qa.txt",
                           "\\h.log", "\\sub\\deep\\g.log"})
    EXPECT_FALSE(held(gone)) << gone << "\n" << list;
  EXPECT_EQ(server.stop(), 0) << server.log();
}


// The text from `from` to the end of the next empty line (or the end).
std::string section(const std::string& text, const std::string& from) {
  const size_t at = text.find(from);
  if (at == std::string::npos) return "";
  const size_t end = text.find("\n\n", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

// SHOW INCLEXCL lists every kind of statement as the matcher tests them:
// file-space and directory excludes first, then the statements newest
// first (the server's, which come after the file's, on top), then the
// encryption statements; each pattern is the compiled form read back.
TEST_F(OptionsE2E, ShowInclExclListsTheStatementsInTestingOrder) {
  orva::test::BxmServ server;
  // D: a fixed disk: its administrative share is shown as the drive.
  ASSERT_EQ(0, system(("mkdir -p '" + host_ + "/driveD'").c_str()));
  ASSERT_TRUE(hostMapDrive('D', host_ + "/driveD"));
  ASSERT_NO_FATAL_FAILURE(registerNode1(server));
  ASSERT_EQ(0, server.admin({"node", "option", "set", "NODE1", "INCLEXCL", "EXCLUDE C:\\SRV\\*"}));
  ASSERT_NO_FATAL_FAILURE(startServer(server,
                                      "EXCLUDE.FS \\\\node1\\d$\n"
                                      "exclude.dir c:\\data\\cache\n"
                                      "EXCLUDE *.TMP\n"
                                      "INCLUDE \"C:\\My Data\\...\\*.DOC\" mclass1\n"
                                      "EXCLUDE.BACKUP C:\\DATA\\[A-C]?.LOG\n"
                                      "INCLUDE.ENCRYPTION C:\\SECRET\\*\n"
                                      "EXCLUDE.ENCRYPTION C:\\SECRET\\PUB\\*\n"
                                      "EXCLUDE \\\\srv\\share\\*\n"
                                      "EXCLUDE *.TMP\n",
                                      false));
  auto r = bxc({"show", "inclexcl"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_EQ(section(r.err, "Mode Function"),
            "Mode Function  Pattern (match from top down)\n"
            "---- --------- -----------------------------\n"
            "Excl Filespace D:\n"
            "Excl Directory C:\\DATA\\CACHE\n"
            "Excl All       C:\\SRV\\*\n"
            "Excl All       \\\\SRV\\SHARE\\*\n"
            "Excl Backup    C:\\DATA\\[ABC]?.LOG\n"
            "Incl All       C:\\MY DATA\\...\\*.DOC\n"
            "Excl All       #\\...\\*.TMP\n"
            "Excl Encrypt     C:\\SECRET\\PUB\\*\n"
            "Incl Encrypt     C:\\SECRET\\*\n")
      << r.err;
  // A pattern is shown as it compiles; one that does not gives the error.
  for (auto [pattern, shown] : {std::pair<std::string, std::string>{"c:\\data\\*.x", "C:\\DATA\\*.X"},
                                {"dir\\*.x", "#\\...\\DIR\\*.X"},
                                {"[", "error processing include/exclude statement"}}) {
    r = bxc({"show", "inclexcl", pattern});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("\ncompiled pattern: " + shown + "\n"), std::string::npos) << pattern << "\n" << r.err;
  }
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST_F(OptionsE2E, ShowInclExclWithoutStatementsSaysSo) {
  orva::test::BxmServ server;
  ASSERT_NO_FATAL_FAILURE(startServer(server, ""));
  auto r = bxc({"show", "inclexcl"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_EQ(section(r.err, "Mode Function"),
            "Mode Function  Pattern (match from top down)\n"
            "---- --------- -----------------------------\n"
            "No exclude filespace statements defined.\n"
            "No exclude directory statements defined.\n"
            "No include/exclude statements defined.\n"
            "No include/exclude statements defined.\n")
      << r.err;
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// The values SHOW OPTIONS prints for what a user wrote: abbreviations and
// any case, units stored in bytes, words, quoted names, the last of two
// lines for a single value, list options adding up.
TEST_F(OptionsE2E, ShowOptionsPrintsTheValuesTheFileGave) {
  orva::test::BxmServ server;
  ASSERT_NO_FATAL_FAILURE(startServer(server,
                                      "tcpb 32\n"
                                      "TCPWINDOWSIZE 100\n"
                                      "TXNBYTELIMIT 2048\n"
                                      "compressi yes\n"
                                      "  SUBDIR yes\n"
                                      "SUBDIR no\n"
                                      "REPLACE all\n"
                                      "ERRORLOGNAME \"C:\\work\\my errors.log\"\n"
                                      "ERRORLOGRETENTION 30,S\n"
                                      "SCHEDMODE PROMPTED\n"
                                      "SCHEDLOGNAME 'C:\\work\\my sched.log'\n"
                                      "DOMAIN C:\n"
                                      "DOMAIN c:,\\\\srv\\share\n"));
  auto r = bxc({"show", "options"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  // The window size is limited to what the TCP/IP layer takes.
  EXPECT_NE(r.out.find("VQS1099W TCPWINDOWSIZE 100 is not supported on this system; 63 is used instead.\n"),
            std::string::npos)
      << r.out;
  for (const char* line : {"\n         tcpbuffsize 32,768\n", "\n       tcpwindowsize 64,512\n",
                           "\n        txnbytelimit 2,097,152\n", "\n         compression Yes\n",
                           "\n              subdir No\n", "\n             replace All\n",
                           "\n        errorlogname C:\\work\\my errors.log\n", "\n   errorlogretention 30\n",
                           "\n           schedmode Prompted\n", "\n        schedlogname C:\\work\\my sched.log\n",
                           "\n##### DOMAIN OPTIONS #####\n            allLocal No\n          DomainList\n"
                           "             \\\\node1\\c$ \n             \\\\srv\\share \n##### IMAGE DOMAIN #####\n"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// Server options: a value the user set stays unless the server forces
// it; an option the server may not set is never taken; a server EXCLUDE
// adds to the user's and acts on the backup.
TEST_F(OptionsE2E, ServerOptionsReplaceOnlyWhatTheRulesAllow) {
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  for (const char* f : {"a.txt", "b.srv", "c.tmp"}) ASSERT_NO_FATAL_FAILURE(writeFile(std::string("C:\\data\\") + f, f));
  orva::test::BxmServ server;
  ASSERT_NO_FATAL_FAILURE(registerNode1(server));
  ASSERT_EQ(0, server.admin({"node", "option", "set", "NODE1", "COMPRESSION", "yes"}));
  ASSERT_EQ(0, server.admin({"node", "option", "set", "NODE1", "SUBDIR", "yes", "--force"}));
  ASSERT_EQ(0, server.admin({"node", "option", "set", "NODE1", "TCPPORT", "1600", "--force"}));
  ASSERT_EQ(0, server.admin({"node", "option", "set", "NODE1", "REPLACE", "no"}));
  ASSERT_EQ(0, server.admin({"node", "option", "set", "NODE1", "INCLEXCL", "EXCLUDE *.SRV", "--force"}));
  ASSERT_EQ(0, server.admin({"node", "option", "set", "NODE1", "DOMAIN", "\\\\srv\\pub"}));
  ASSERT_NO_FATAL_FAILURE(startServer(server, "COMPRESSION NO\nSUBDIR NO\nEXCLUDE *.TMP\nDOMAIN C:\n", false));
  auto r = bxc({"show", "options"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  for (const char* line : {"\n         compression No\n", "\n              subdir Yes\n",
                           "\n             replace Prompt\n",
                           // DOMAIN adds to the user's.
                           "\n          DomainList\n             \\\\node1\\c$ \n             \\\\srv\\pub \n"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  EXPECT_EQ(r.err.find("\n             tcpport 1,600\n"), std::string::npos) << r.err;
  r = bxc({"incremental", "C:\\data\\*"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  const std::string list = serverObjects(server);
  EXPECT_NE(list.find("\\DATA\\A.TXT\n"), std::string::npos) << list;
  EXPECT_EQ(list.find("B.SRV"), std::string::npos) << list;
  EXPECT_EQ(list.find("C.TMP"), std::string::npos) << list;
  EXPECT_EQ(server.stop(), 0) << server.log();
}


// The file spaces the server holds for NODE1.
std::string serverFileSpaces(orva::test::BxmServ& server) {
  std::string out, err;
  EXPECT_EQ(0, server.admin({"filespace", "list", "--node", "NODE1"}, "", &out, &err)) << err;
  return out;
}

// An incremental without operands backs up the DOMAIN: the drives named
// (in any case, commas or blanks between them), not the others, and
// EXCLUDE.FS takes a file space out of it.
TEST_F(OptionsE2E, TheDomainDecidesWhatAnIncrementalWithoutOperandsBacksUp) {
  struct Case {
    std::string options;
    std::vector<std::string> args;
    std::vector<char> backedUp, notBackedUp;
  };
  const Case cases[] = {
      {"DOMAIN e:\n", {}, {'e'}, {'f', 'g'}},
      {"DOMAIN E:,g:\n", {}, {'e', 'g'}, {'f'}},
      {"DOMAIN E: F: G:\nEXCLUDE.FS F:\n", {}, {'e', 'g'}, {'f'}},
      {"DOMAIN E: F: G:\nEXCLUDE.FS \\\\node1\\g$\n", {}, {'e', 'f'}, {'g'}},
      {"DOMAIN E: F: G:\nEXCLUDE.FS ?:\n", {}, {}, {'e', 'f', 'g'}},
      {"DOMAIN E:\nDOMAIN G:\n", {}, {'e', 'g'}, {'f'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    orva::test::BxmServ server;
    for (char d : {'E', 'F', 'G'}) {
      const std::string folder = host_ + "/drive" + d;
      ASSERT_EQ(0, system(("rm -rf '" + folder + "' && mkdir -p '" + folder + "'").c_str()));
      ASSERT_TRUE(hostMapDrive(d, folder));
      ASSERT_NO_FATAL_FAILURE(writeFile(std::string(1, d) + ":\\f.txt", "data"));
    }
    ASSERT_NO_FATAL_FAILURE(startServer(server, c.options));
    std::vector<std::string> args{"incremental"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = bxc(args);
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    const std::string fs = serverFileSpaces(server);
    for (char d : c.backedUp)
      EXPECT_NE(fs.find(std::string("\\\\node1\\") + d + "$"), std::string::npos) << d << "\n" << fs << r.out;
    for (char d : c.notBackedUp)
      EXPECT_EQ(fs.find(std::string("\\\\node1\\") + d + "$"), std::string::npos) << d << "\n" << fs;
    EXPECT_EQ(server.stop(), 0) << server.log();
  }
}

// Without DOMAIN, and with DOMAIN ALL-LOCAL, an incremental without
// operands backs up every local fixed disk and no network drive.
TEST_F(OptionsE2E, AllLocalIsEveryFixedDisk) {
  const std::string pub = host_ + "/pub";
  ASSERT_EQ(0, system(("mkdir -p '" + pub + "'").c_str()));
  ASSERT_TRUE(hostMapShare("srv", "pub", pub));
  struct Case {
    std::string options;
    bool share;  // the share named beside ALL-LOCAL is backed up too
  };
  for (const Case& c : {Case{"", false}, Case{"DOMAIN ALL-LOCAL\n", false}, Case{"domain all-local,all-local\n", false},
                        // ALL-LOCAL beside named file spaces keeps both.
                        Case{"DOMAIN E:\nDOMAIN ALL-LOCAL\n", false}, Case{"DOMAIN ALL-LOCAL\nDOMAIN c: E:\n", false},
                        Case{"DOMAIN ALL-LOCAL \\\\srv\\pub\n", true}}) {
    SCOPED_TRACE(c.options);
    // The client's own files on a network drive, which ALL-LOCAL leaves out.
    ASSERT_TRUE(hostUnmapDrive('Y'));
    ASSERT_TRUE(hostMapDrive('Y', ORVA_BIN_DIR, 4));
    for (char d : {'E', 'N'}) {
      const std::string folder = host_ + "/drive" + d;
      ASSERT_EQ(0, system(("rm -rf '" + folder + "' && mkdir -p '" + folder + "'").c_str()));
      ASSERT_TRUE(hostMapDrive(d, folder, d == 'N' ? 4 : 3));
      ASSERT_NO_FATAL_FAILURE(writeFile(std::string(1, d) + ":\\f.txt", "data"));
    }
    orva::test::BxmServ server;
    ASSERT_NO_FATAL_FAILURE(startServer(server, c.options));
    auto r = bxc({"incremental"});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    const std::string fs = serverFileSpaces(server);
    EXPECT_NE(fs.find("\\\\node1\\c$ "), std::string::npos) << fs << r.out;
    EXPECT_NE(fs.find("\\\\node1\\e$ "), std::string::npos) << fs << r.out;
    EXPECT_EQ(fs.find("y$"), std::string::npos) << fs;
    EXPECT_EQ(fs.find("n$"), std::string::npos) << fs;
    EXPECT_EQ(fs.find(" \\\\srv\\pub ") != std::string::npos, c.share) << fs;
    EXPECT_EQ(std::count(fs.begin(), fs.end(), '\n'), c.share ? 4 : 3) << "the header and the file spaces\n" << fs;
    EXPECT_EQ(server.stop(), 0) << server.log();
  }
}

// -OPTFILE names the options file in place of BXM_CONFIG's; one that
// cannot be opened is reported by that name.
TEST_F(OptionsE2E, OptfileOnTheCommandLineNamesTheOptionsFile) {
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  for (const char* f : {"a.txt", "b.tmp", "c.log"}) ASSERT_NO_FATAL_FAILURE(writeFile(std::string("C:\\data\\") + f, f));
  orva::test::BxmServ server;
  ASSERT_NO_FATAL_FAILURE(startServer(server, "EXCLUDE *.TMP\n"));
  // The same server, another exclude.
  std::string other;
  {
    FILE* f = _fsopen(kOpt, "rb", _SH_DENYNO);
    ASSERT_NE(f, nullptr);
    char buf[4096];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    other.assign(buf, n);
  }
  other.replace(other.find("EXCLUDE *.TMP"), 13, "EXCLUDE *.LOG");
  ASSERT_NO_FATAL_FAILURE(writeFile("C:\\work\\other opts.opt", other));
  auto r = bxc({"incremental", "C:\\data\\*", "-optfile=C:\\work\\other opts.opt"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  const std::string list = serverObjects(server);
  EXPECT_NE(list.find("\\DATA\\B.TMP\n"), std::string::npos) << list;
  EXPECT_EQ(list.find("C.LOG"), std::string::npos) << list;
  r = bxc({"incremental", "C:\\data\\*", "-optfile=C:\\work\\none.opt"});
  EXPECT_EQ(r.out + r.err, "VQS1035E The options file 'C:\\work\\none.opt' could not be found or opened.\n");
  EXPECT_EQ(r.rc, 406 & 0xff);
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// An include/exclude file named by INCLEXCL (quoted, with a blank) is read
// where the INCLEXCL line stands; an option in it that is no
// include/exclude statement fails with that file's name and line.
TEST_F(OptionsE2E, AnInclExclFileIsReadAtItsLine) {
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  for (const char* f : {"a.txt", "b.tmp", "c.log"}) ASSERT_NO_FATAL_FAILURE(writeFile(std::string("C:\\data\\") + f, f));
  ASSERT_NO_FATAL_FAILURE(writeFile("C:\\work\\my ie.txt", "* statements\nEXCLUDE *.TMP\nINCLUDE *.LOG\n"));
  orva::test::BxmServ server;
  // The file's INCLUDE is newer than the EXCLUDE before the INCLEXCL line.
  ASSERT_NO_FATAL_FAILURE(startServer(server, "EXCLUDE *.LOG\nINCLEXCL \"C:\\work\\my ie.txt\"\n"));
  auto r = bxc({"incremental", "C:\\data\\*"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  const std::string list = serverObjects(server);
  EXPECT_NE(list.find("\\DATA\\C.LOG\n"), std::string::npos) << list;
  EXPECT_EQ(list.find("B.TMP"), std::string::npos) << list;

  ASSERT_NO_FATAL_FAILURE(writeFile("C:\\work\\my ie.txt", "EXCLUDE *.TMP\nSUBDIR YES\n"));
  r = bxc({"incremental", "C:\\data\\*"});
  EXPECT_EQ(r.out + r.err,
            "VQS1036E Option 'SUBDIR' in options file 'C:\\work\\my ie.txt', line 2, is not valid: SUBDIR YES\n"
            "VQS1038E An option or operand is not valid here.\n");
  EXPECT_EQ(r.rc, 400 & 0xff);
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// An options-file error is an E message: it also goes to the error log.
TEST_F(OptionsE2E, AnOptionsFileErrorGoesToTheErrorLog) {
  ASSERT_NO_FATAL_FAILURE(writeFile(kOpt, "SUBDIR YES\nTCPPORT abc\n"));
  auto r = bxc({"incremental", "C:\\work\\*"});
  EXPECT_EQ(r.rc, 400 & 0xff);
  FILE* f = _fsopen("C:\\work\\bxmerror.log", "rb", _SH_DENYNO);
  ASSERT_NE(f, nullptr) << "no error log";
  char buf[8192];
  const std::string log(buf, fread(buf, 1, sizeof buf, f));
  fclose(f);
  EXPECT_NE(log.find("VQS1036E Option 'TCPPORT' in options file 'C:\\work\\bxm.opt', line 2, is not valid: TCPPORT abc"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("VQS1038E An option or operand is not valid here."), std::string::npos) << log;
}

// A command-line option wins over the options file, in both directions.
TEST_F(OptionsE2E, TheCommandLineWinsOverTheFile) {
  for (const char* d : {"C:\\data", "C:\\data\\sub"}) ASSERT_TRUE(CreateDirectoryA(d, nullptr));
  for (const char* f : {"a.txt", "sub\\b.txt"}) ASSERT_NO_FATAL_FAILURE(writeFile(std::string("C:\\data\\") + f, f));
  struct Case {
    const char* file;
    const char* arg;
    bool sub;
  };
  for (const Case& c : {Case{"SUBDIR NO\n", "-subdir=yes", true}, Case{"SUBDIR YES\n", "-subdir=no", false}}) {
    SCOPED_TRACE(c.arg);
    orva::test::BxmServ server;
    ASSERT_NO_FATAL_FAILURE(startServer(server, c.file));
    auto r = bxc({"incremental", c.arg, "C:\\data\\*"});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    const std::string list = serverObjects(server);
    EXPECT_NE(list.find("\\DATA\\A.TXT\n"), std::string::npos) << list;
    EXPECT_EQ(list.find("\\DATA\\SUB\\B.TXT\n") != std::string::npos, c.sub) << list;
    EXPECT_EQ(server.stop(), 0) << server.log();
  }
}

// The domain's incremental backs up the files and directories at the
// root of each drive, as an operand of the whole drive does; a second run
// finds nothing new.
TEST_F(OptionsE2E, ADomainIncrementalBacksUpTheDriveRootOnce) {
  for (auto args : {std::vector<std::string>{"incremental"}, std::vector<std::string>{"incremental", "E:"}}) {
    SCOPED_TRACE(args.back());
    const std::string folder = host_ + "/driveE";
    ASSERT_EQ(0, system(("rm -rf '" + folder + "' && mkdir -p '" + folder + "/sub'").c_str()));
    ASSERT_TRUE(hostMapDrive('E', folder));
    ASSERT_NO_FATAL_FAILURE(writeFile("E:\\f.txt", "data"));
    ASSERT_NO_FATAL_FAILURE(writeFile("E:\\sub\\g.txt", "data"));
    ASSERT_NO_FATAL_FAILURE(writeFile("E:\\h.tmp", "data"));
    orva::test::BxmServ server;
    ASSERT_NO_FATAL_FAILURE(startServer(server, "DOMAIN E:\nSUBDIR YES\nEXCLUDE E:\\*.TMP\n"));
    auto r = bxc(args);
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("VQS4959I Total number of objects failed:    0\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\\\\node1\\e$\\\\"), std::string::npos) << r.out;
    const std::string list = serverObjects(server);
    for (const char* name : {" \\\n", " \\F.TXT\n", " \\SUB\n", " \\SUB\\G.TXT\n"})
      EXPECT_NE(list.find(name), std::string::npos) << name << "\n" << list;
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 5) << list;
    r = bxc(args);
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("VQS4954I Total number of objects backed up: 0\n"), std::string::npos) << r.out;
    EXPECT_EQ(server.stop(), 0) << server.log();
  }
}

// The node name given on the command line (as -nodename=NAME, or with the
// value as the next argument) wins over the file's: the backup is stored
// for that node.
TEST_F(OptionsE2E, TheCommandLineNodeNameWins) {
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  ASSERT_NO_FATAL_FAILURE(writeFile("C:\\data\\a.txt", "a"));
  for (auto args : {std::vector<std::string>{"incremental", "-nodename=node2", "C:\\data\\*"},
                    std::vector<std::string>{"incremental", "-nodename=", "NODE2", "C:\\data\\*"}}) {
    SCOPED_TRACE(args[1]);
    orva::test::BxmServ server;
    ASSERT_NO_FATAL_FAILURE(registerNode1(server));
    ASSERT_EQ(0, server.registerNode("NODE2", "secret"));
    ASSERT_NO_FATAL_FAILURE(startServer(server, "", false));
    auto r = bxc(args);
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("VQS1084I Node Name: NODE2\n"), std::string::npos) << r.out;
    std::string out, err;
    EXPECT_EQ(0, server.admin({"object", "list", "--node", "NODE2"}, "", &out, &err)) << err;
    EXPECT_NE(out.find("\\DATA\\A.TXT\n"), std::string::npos) << out;
    EXPECT_EQ(serverObjects(server).find("A.TXT"), std::string::npos);
    EXPECT_EQ(server.stop(), 0) << server.log();
  }
}

// An INCLUDE's management class (any case) binds the files it matches;
// a class the policy set lacks binds the default class and says so in the
// error log with the statement's line.
TEST_F(OptionsE2E, AnIncludeBindsItsManagementClass) {
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  for (const char* f : {"a.txt", "b.doc", "c.doc"}) ASSERT_NO_FATAL_FAILURE(writeFile(std::string("C:\\data\\") + f, f));
  orva::test::BxmServ server;
  ASSERT_NO_FATAL_FAILURE(registerNode1(server));
  ASSERT_EQ(0, server.admin({"policy", "class", "define", "STANDARD", "STANDARD", "MCLASS1"}));
  ASSERT_EQ(0, server.admin({"policy", "copygroup", "define", "STANDARD", "STANDARD", "MCLASS1", "backup"}));
  ASSERT_EQ(0, server.admin({"policy", "activate", "STANDARD", "STANDARD"}));
  ASSERT_NO_FATAL_FAILURE(
      startServer(server, "INCLUDE C:\\DATA\\B.DOC mclass1\nINCLUDE C:\\DATA\\C.DOC NOSUCH\n", false));
  auto r = bxc({"incremental", "C:\\data\\*"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  r = bxc({"query", "backup", "C:\\data\\*"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(" MCLASS1 +A +\\\\\\\\node1\\\\c\\$\\\\data\\\\b\\.doc\n"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(" DEFAULT +A +\\\\\\\\node1\\\\c\\$\\\\data\\\\c\\.doc\n"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(" DEFAULT +A +\\\\\\\\node1\\\\c\\$\\\\data\\\\a\\.txt\n"))) << r.out;
  FILE* f = _fsopen("C:\\work\\bxmerror.log", "rb", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  char buf[8192];
  const std::string log(buf, fread(buf, 1, sizeof buf, f));
  fclose(f);
  EXPECT_NE(log.find(" VQS0306E The management class NOSUCH named by the include statement on line 6 is not in the "
                     "policy set; the default class is used.\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("MCLASS1"), std::string::npos) << log;
  EXPECT_EQ(server.stop(), 0) << server.log();
}


// With trace output on, the sign-on's option listing shows where each
// value came from: file and command line, file and forced server value;
// the options file's password never reaches the trace.
TEST_F(OptionsE2E, TheTracedOptionListingShowsTheSources) {
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  ASSERT_NO_FATAL_FAILURE(writeFile("C:\\data\\a.txt", "a"));
  orva::test::BxmServ server;
  ASSERT_NO_FATAL_FAILURE(registerNode1(server));
  ASSERT_EQ(0, server.admin({"node", "option", "set", "NODE1", "COMPRESSION", "yes", "--force"}));
  ASSERT_NO_FATAL_FAILURE(startServer(server, "SUBDIR NO\nCOMPRESSION NO\nPASSWORD hushhush\n", false));
  auto r = bxc({"incremental", "-subdir=yes", "-traceflags=config", "-tracefile=C:\\work\\t.out", "C:\\data\\*"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  FILE* f = _fsopen("C:\\work\\t.out", "rb", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  std::string trace;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) trace.append(buf, n);
  fclose(f);
  for (const char* line : {"): SrvCanOvrRde(Y) Src(0x05=Multi  )          compression Yes\n",
                           "): SrvCanOvrRde(Y) Src(0x09=Multi  )               subdir Yes\n",
                           "): SrvCanOvrRde(N) Src(0x00=Default)       passwordaccess Prompt\n"})
    EXPECT_NE(trace.find(line), std::string::npos) << line;
  EXPECT_EQ(trace.find("hushhush"), std::string::npos);
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// EXCLUDE.DIR in its forms: absolute, "..." at any depth, relative (any
// depth, any drive), with wildcards; a directory exclude wins over a newer
// INCLUDE of the files below it; '*' stands for one level only.
TEST_F(OptionsE2E, DirectoryExcludesPruneTheWalk) {
  for (const char* d : {"C:\\data", "C:\\data\\temp", "C:\\data\\a", "C:\\data\\a\\temp", "C:\\data\\a\\b",
                        "C:\\data\\a\\b\\temp", "C:\\data\\tempo", "C:\\data\\x1"})
    ASSERT_TRUE(CreateDirectoryA(d, nullptr)) << d;
  const std::vector<std::string> files = {"temp\\f", "a\\temp\\f", "a\\b\\temp\\f", "tempo\\f", "x1\\f", "a\\b\\f"};
  for (const std::string& f : files) ASSERT_NO_FATAL_FAILURE(writeFile("C:\\data\\" + f, f));
  struct Case {
    std::string options;
    std::vector<std::string> gone;  // of `files`; the others are backed up
  };
  const Case cases[] = {
      {"EXCLUDE.DIR C:\\DATA\\TEMP\n", {"temp\\f"}},
      {"EXCLUDE.DIR C:\\DATA\\...\\TEMP\n", {"temp\\f", "a\\temp\\f", "a\\b\\temp\\f"}},
      {"EXCLUDE.DIR temp\n", {"temp\\f", "a\\temp\\f", "a\\b\\temp\\f"}},
      {"EXCLUDE.DIR C:\\DATA\\*\\TEMP\n", {"a\\temp\\f"}},
      {"EXCLUDE.DIR C:\\DATA\\TEMP*\n", {"temp\\f", "tempo\\f"}},
      {"EXCLUDE.DIR C:\\DATA\\X?\n", {"x1\\f"}},
      {"EXCLUDE.DIR C:\\DATA\\A\nINCLUDE C:\\DATA\\A\\...\\*\n", {"a\\temp\\f", "a\\b\\temp\\f", "a\\b\\f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    orva::test::BxmServ server;
    ASSERT_NO_FATAL_FAILURE(startServer(server, c.options));
    auto r = bxc({"incremental", "C:\\data\\*", "-subdir=yes"});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    std::string list = serverObjects(server);
    for (const std::string& f : files) {
      std::string name = " \\DATA\\" + f + "\n";
      for (char& ch : name) ch = (char)toupper((unsigned char)ch);
      const bool gone = std::find(c.gone.begin(), c.gone.end(), f) != c.gone.end();
      EXPECT_EQ(list.find(name) == std::string::npos, gone) << f << "\n" << list;
    }
    EXPECT_EQ(server.stop(), 0) << server.log();
  }
}

// Which statements apply to which operation: a plain EXCLUDE keeps a file
// out of backups but not out of archives; EXCLUDE.ARCHIVE and
// EXCLUDE.BACKUP each act on their own operation only.
TEST_F(OptionsE2E, ExcludesApplyByOperation) {
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  for (const char* f : {"a.txt", "b.tmp", "c.log", "d.bak"}) ASSERT_NO_FATAL_FAILURE(writeFile(std::string("C:\\data\\") + f, f));
  orva::test::BxmServ server;
  ASSERT_NO_FATAL_FAILURE(startServer(server, "EXCLUDE *.TMP\nEXCLUDE.ARCHIVE *.LOG\nEXCLUDE.BACKUP *.BAK\n"));
  auto r = bxc({"archive", "C:\\data\\*"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  auto held = [&](const char* kind, const char* name) {
    return std::regex_search(serverObjects(server),
                             std::regex(std::string(" ") + kind + " .* \\\\DATA\\\\" + name + "\n"));
  };
  for (const char* name : {"A\\.TXT", "B\\.TMP", "D\\.BAK"}) EXPECT_TRUE(held("archive", name)) << name;
  EXPECT_FALSE(held("archive", "C\\.LOG"));
  r = bxc({"incremental", "C:\\data\\*"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  for (const char* name : {"A\\.TXT", "C\\.LOG"}) EXPECT_TRUE(held("active", name)) << name;
  for (const char* name : {"B\\.TMP", "D\\.BAK"}) EXPECT_FALSE(held("active", name)) << name;
  EXPECT_EQ(server.stop(), 0) << server.log();
}


// A network share: named in the DOMAIN or as an operand, its files are
// matched by share patterns, by relative patterns and by "\DIR\..."
// patterns that stand for any drive or share.
TEST_F(OptionsE2E, ShareFilesAreMatchedByShareAndRelativePatterns) {
  const std::string folder = host_ + "/pub";
  ASSERT_EQ(0, system(("mkdir -p '" + folder + "/dir' '" + folder + "/keep'").c_str()));
  ASSERT_TRUE(hostMapShare("srv", "pub", folder));
  for (const char* f : {"a.txt", "b.tmp", "c.log", "dir\\d.txt", "keep\\e.txt"})
    ASSERT_NO_FATAL_FAILURE(writeFile(std::string("\\\\srv\\pub\\") + f, f));
  for (auto args : {std::vector<std::string>{"incremental", "\\\\srv\\pub\\*", "-subdir=yes"},
                    std::vector<std::string>{"incremental", "-subdir=yes"}}) {
    SCOPED_TRACE(args[1]);
    orva::test::BxmServ server;
    ASSERT_NO_FATAL_FAILURE(
        startServer(server, "DOMAIN \\\\srv\\pub\nEXCLUDE \\\\SRV\\PUB\\*.TMP\nEXCLUDE *.LOG\nEXCLUDE \\DIR\\*\n"));
    auto r = bxc(args);
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    const std::string fs = serverFileSpaces(server);
    EXPECT_NE(fs.find(" \\\\srv\\pub "), std::string::npos) << fs;
    const std::string list = serverObjects(server);
    for (const char* kept : {" \\A.TXT\n", " \\KEEP\\E.TXT\n"}) EXPECT_NE(list.find(kept), std::string::npos) << kept << list << r.out;
    for (const char* gone : {"B.TMP", "C.LOG", "D.TXT"}) EXPECT_EQ(list.find(gone), std::string::npos) << gone << list;
    EXPECT_EQ(server.stop(), 0) << server.log();
  }
}

// A server record the client cannot take (a bad value, an INCLEXCL record
// that is no include/exclude statement) is skipped; the records after it
// are still applied.
TEST_F(OptionsE2E, ABadServerRecordIsSkippedAndTheRestApplied) {
  orva::test::BxmServ server;
  ASSERT_NO_FATAL_FAILURE(registerNode1(server));
  ASSERT_EQ(0, server.admin({"node", "option", "set", "NODE1", "INCLEXCL", "NODENAME BAD"}));
  ASSERT_EQ(0, server.admin({"node", "option", "set", "NODE1", "SUBDIR", "maybe"}));
  ASSERT_EQ(0, server.admin({"node", "option", "set", "NODE1", "INCLEXCL", "EXCLUDE *.SRV"}));
  ASSERT_EQ(0, server.admin({"node", "option", "set", "NODE1", "COMPRESSION", "yes"}));
  ASSERT_NO_FATAL_FAILURE(startServer(server, "", false));
  auto r = bxc({"show", "options"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("\n         compression Yes\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\n              subdir No\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("VQS1084I Node Name: NODE1\n"), std::string::npos) << r.out;
  r = bxc({"show", "inclexcl"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("\nExcl All       #\\...\\*.SRV\nNo include/exclude statements defined.\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// ERRORLOGNAME on the command line, a name with a blank: the client's
// error messages of that run go to that log.
TEST_F(OptionsE2E, ACommandLineErrorLogNameIsUsed) {
  orva::test::BxmServ server;
  ASSERT_NO_FATAL_FAILURE(startServer(server, "SUBDIR\tYES\n"));
  auto r = bxc({"incremental", "-errorlogname=C:\\work\\my log.log", "C:\\nosuch\\*"});
  EXPECT_NE(r.rc, 0) << r.out << r.err;
  FILE* f = _fsopen("C:\\work\\my log.log", "rb", _SH_DENYNO);
  ASSERT_NE(f, nullptr) << r.out << r.err;
  char buf[8192];
  const std::string log(buf, fread(buf, 1, sizeof buf, f));
  fclose(f);
  EXPECT_TRUE(std::regex_match(log, std::regex("[0-9/]{10} [0-9:]{8} VQS1076E The path could not be found\\.\n"))) << log;
  EXPECT_EQ(_fsopen("C:\\work\\bxmerror.log", "rb", _SH_DENYNO), nullptr) << "the default log stays unwritten";
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// SHOW signs on first: without a server the failure is reported and
// nothing is listed.
TEST_F(OptionsE2E, ShowWithoutAServerReportsTheSignOnFailure) {
  ASSERT_NO_FATAL_FAILURE(
      writeFile(kOpt, "COMMMETHOD TCPIP\nTCPSERVERADDRESS 127.0.0.1\nTCPPORT 1001\nNODENAME NODE1\nEXCLUDE *.TMP\n"));
  for (const char* sub : {"options", "inclexcl"}) {
    SCOPED_TRACE(sub);
    auto r = bxc({"show", sub});
    EXPECT_EQ(r.rc, -50 & 0xff) << "the connection's code";
    EXPECT_NE(r.out.find("VQS1017E A TCP/IP communication error occurred.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("#####"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Mode Function"), std::string::npos) << r.err;
  }
}

}  // namespace
