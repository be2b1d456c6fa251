// The option listing and the include/exclude listing.
#include "optquery.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "bxmem.h"
#include "hostfixture.h"
#include "orva/host.h"
#include "inclexcl.h"
#include "optblock.h"
#include "optvalues.h"
#include "trace.h"

namespace {

// Gives each test a fresh option object and a trace file on the host, so that listings can be
// compared as text. SetUp leaves trace output on; tests that want plain lines call traceDisable
// first. The listing goes into the trace file, and printed() hands back only what was added since
// its last call.
class OptQuery : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // Saved before the two install calls change the shared table, so that TearDown can put the
    // former entries back for other tests.
    savedOps_ = *optGetForeignOps();
    inclExclInstall();
    optQueryInstall();
    obj_ = new_OptionObject(ctCLBackup, nullptr);
    ASSERT_NE(obj_, nullptr);
    b_ = obj_->options;
    ASSERT_EQ(traceInit(), 0);
    // The same file under its host name: the trace opens it by the C: path, while the test reads
    // it through path_.
    path_ = hostLinuxPath("C:\\") + "/query.trc";
    ASSERT_EQ(traceOpenFile("C:\\query.trc"), 0);
    // Cleared here and again in TearDown, so that flags set elsewhere neither add output to these
    // tests nor leak out of them.
    std::memset(traceFlags, 0, sizeof traceFlags);
  }
  void TearDown() override {
    traceClose();
    traceTerm();
    delete_OptionObject(obj_);
    *optGetForeignOps() = savedOps_;
    std::memset(traceFlags, 0, sizeof traceFlags);
    HostTest::TearDown();
  }
  // What the trace got since the last call.
  std::string printed() {
    // Flushes every open output stream, since the trace's own stream is not at hand here.
    // Otherwise lines still in a buffer would be missing from the file.
    std::fflush(nullptr);
    std::string all = orva::test::readFile(path_);
    // seen_ is the length of the file at the last call, so the text from there on is new. This
    // relies on the file only growing during a test.
    std::string fresh = all.substr(seen_);
    seen_ = all.size();
    return fresh;
  }
  optForeignOps savedOps_;
  optionObject* obj_ = nullptr;
  optionBlock* b_ = nullptr;
  std::string path_;
  size_t seen_ = 0;
};

// Trace output off: plain lines, an empty line before each section but
// IMAGE DOMAIN, and trace output off again afterwards.
TEST_F(OptQuery, PlainListing) {
  traceDisable();
  b_->revokeRemoteAccess = 0;
  char secret[] = "SECRETPW";
  // Sets a password so that the search for it at the end has something to find if it were ever
  // printed.
  optSetPassword(obj_, secret);
  ASSERT_EQ(optPrintQuery(obj_), 0);
  EXPECT_EQ(traceIsEnabled(), 0);
  const std::string out = printed();
  // Names are right-aligned in 20 columns, so the ten letters of commmethod follow ten blanks.
  // Options without a value keep the blank after the name.
  const std::string head =
            "##### COMMUNICATIONS OPTIONS #####\n"
            "          commmethod TCP/IP\n"
            "    tcpserveraddress \n"
            "             tcpport 1,500\n"
            "         tcpbuffsize 31,744\n"
            "       tcpwindowsize 32,768\n"
            "    tcpclientaddress \n"
            "       tcpclientport 1,501\n"
            "            tcpdebug No\n"
            "          tcpnodelay No\n"
            "\n"
            "##### SCHEDULE OPTIONS #####\n"
            "    postnschedulecmd \n"
            "     postschedulecmd \n"
            "     prenschedulecmd \n"
            "      preschedulecmd \n"
            "    queryschedperiod 12\n"
            "         retryperiod 20\n"
            "           schedmode Polling\n"
            "        schedlogname \n";
  // Compares only the beginning, up to schedlogname; the later sections are checked by the
  // fragments below.
  EXPECT_EQ(out.substr(0, head.size()), head);
  // Each fragment spans a section border, so it checks the empty line, or its absence before IMAGE
  // DOMAIN, along with the neighbouring lines.
  for (const char* want : {"     virtualrootuser Yes\n              ds_dir \n\n##### DOMAIN OPTIONS #####\n"
                           "            allLocal No\n##### IMAGE DOMAIN #####\n\n##### HSM OPTIONS #####\n",
                           "           httpsport 0\n\n##### PRIVILEGE CLASSES ALLOWED REMOTE CLIENT ACCESS #####\n"
                           "   NONE\n\n"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  EXPECT_EQ(out.find("FILE SPACE"), std::string::npos) << "no file spaces, no section";
  EXPECT_EQ(out.find("SrvCanOvrRde"), std::string::npos);
  EXPECT_EQ(out.find("SECRETPW"), std::string::npos) << "the password is no listed option";
}

// Trace output on: each line shows the override flag and the source, and
// no empty line separates the sections.
TEST_F(OptQuery, DetailListing) {
  // Compression is set from two sources, so its byte collects 1 and 8 to 0x09 and shows as Multi,
  // with the later value "no". TCPPORT is set once and shows 0x01.
  ASSERT_EQ(optProcessLine(obj_, "COMPRESSION yes", 1, OPT_SRC_FILE), 0);
  ASSERT_EQ(optProcessLine(obj_, "COMPRESSION no", 1, OPT_SRC_APPL), 0);
  ASSERT_EQ(optProcessLine(obj_, "TCPPORT 1600", 1, OPT_SRC_FILE), 0);
  // Runs with trace output still on from SetUp, which is what selects the detailed form. It must
  // also still be on afterwards.
  ASSERT_EQ(optPrintQuery(obj_), 0);
  EXPECT_EQ(traceIsEnabled(), 1);
  const std::string out = printed();
  for (const char* want : {"##### COMMUNICATIONS OPTIONS #####\nSrvCanOvrRde(N) Src(0x00=Default)           commmethod "
                           "TCP/IP\n",
                           "SrvCanOvrRde(N) Src(0x01=File   )              tcpport 1,600\n",
                           "SrvCanOvrRde(Y) Src(0x09=Multi  )          compression No\n",
                           "tcpnodelay No\n##### SCHEDULE OPTIONS #####\n",
                           "allLocal No\n##### IMAGE DOMAIN #####\n##### HSM OPTIONS #####\n"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  EXPECT_EQ(out.find("\n\n#####"), std::string::npos) << out;
}

// Only the options of the method in use follow COMMMETHOD.
TEST_F(OptQuery, MethodOptions) {
  // Where the expected text ends with an empty line, it covers the method's whole group of
  // options; the entries for 7 and 11 only check which option comes first.
  struct Case {
    int method;
    const char* after;
  } cases[] = {
      {9, "          commmethod Named Pipe\n       namedpipename \\PIPE\\BXMSERV\n\n"},
      {14, "          commmethod Thread Shared Memory\n\n"},
      {8, "          commmethod NETBIOS\n          lanadapter 0\n   netbiosbuffersize 16,384\n         netbiosname QVT\n"
          "   netbiosservername ORVASERV1\n      netbiostimeout 60\n\n"},
      {7, "          commmethod IPX/SPX\n       ipxbuffersize "},
      {11, "          commmethod Shared Memory\n             shmport "},
  };
  // One call is enough for all cases, because each listing switches output off again when it ends.
  traceDisable();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    b_->commMethod = c.method;
    ASSERT_EQ(optPrintQuery(obj_), 0);
    const std::string out = printed();
    // The text must start exactly where the heading ends, so finding it further down doesn't
    // count.
    EXPECT_EQ(out.find(c.after), std::string("##### COMMUNICATIONS OPTIONS #####\n").size()) << out.substr(0, 300);
  }
}

TEST_F(OptQuery, ListsAndPrivilegeClasses) {
  traceDisable();
  ASSERT_EQ(optProcessLine(obj_, "DOMAIN \\\\SRV\\SH1 \\\\SRV\\SH2", 1, OPT_SRC_FILE), 0);
  // Builds the node by hand with the BXM allocation calls and hangs it into the option block. The
  // test doesn't free it itself.
  auto* fs = static_cast<optListNode*>(BXM_CALLOC(1, sizeof(optListNode)));
  fs->data = BXM_STRDUP("\\\\node\\c$");
  b_->fileSpaceList = fs;
  // 5 is 1 plus 4, so ACCESS and POLICY appear while OWNER and SYSTEM, the bits 2 and 8, must not
  // come between or after them.
  b_->revokeRemoteAccess = 5;
  ASSERT_EQ(optPrintQuery(obj_), 0);
  const std::string out = printed();
  for (const char* want : {"              ds_dir \n\n##### FILE SPACE OPTIONS #####\n       FileSpaceList\n"
                           "          \\\\node\\c$ \n\n##### DOMAIN OPTIONS #####\n",
                           "            allLocal No\n          DomainList\n             \\\\SRV\\SH1 \n"
                           "             \\\\SRV\\SH2 \n##### IMAGE DOMAIN #####\n",
                           "ACCESS #####\n   ACCESS\n   POLICY\n\n"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

TEST_F(OptQuery, ValueTexts) {
  // The cases run in order on one option block and their settings stay. OPT_ARCHMC without a name
  // therefore has to come before the case that stores "GOLD".
  struct Case {
    uint16_t id;
    // A plain function pointer, so the lambdas in the table can't capture anything and get the
    // block as their argument.
    void (*set)(optionBlock*);
    const char* text;  // null: no value shown
  } cases[] = {
      {OPT_PASSWORDACCESS, [](optionBlock* b) { b->passwordAccess = 1; }, "Generate"},
      {OPT_PASSWORDACCESS, [](optionBlock* b) { b->passwordAccess = 2; }, "Store"},
      {OPT_PASSWORDACCESS, [](optionBlock* b) { b->passwordAccess = 7; }, "Unknown"},
      {OPT_REPLACE, [](optionBlock* b) { b->replace = 4; }, "All"},
      {OPT_REPLACE, [](optionBlock* b) { b->replace = 0; }, "Unknown"},
      {OPT_OPTIONFORMAT, [](optionBlock* b) { b->ShortOptForm = 1; }, "Short"},
      {OPT_OPTIONFORMAT, [](optionBlock* b) { b->ShortOptForm = 5; }, "Unknown"},
      {OPT_SCHEDMODE, [](optionBlock* b) { b->schedMode = 2; }, "Prompted"},
      {OPT_SCHEDMODE, [](optionBlock* b) { b->schedMode = 3; }, "???"},
      {OPT_VERBOSE, [](optionBlock* b) { b->msgMode = 0; }, "Quiet"},
      {OPT_NWWAITONERROR, [](optionBlock* b) { b->nwWaitOnError = 0; }, "NO"},
      {OPT_FOLLOWSYMBOLIC, [](optionBlock* b) { b->followsym = 1; }, "Yes"},
      {OPT_SUBDIR, [](optionBlock* b) { b->subdir = 2; }, "No"},
      {OPT_ARCHMC, [](optionBlock*) {}, nullptr},
      {OPT_ARCHMC, [](optionBlock* b) { b->archMC.mcName = BXM_STRDUP("GOLD"); }, "GOLD"},
      {OPT_DIRMC, [](optionBlock* b) { b->dirMC.mcName = BXM_STRDUP("DIRS"); }, "DIRS"},
      {OPT_GROUPS, [](optionBlock* b) { b->groups = BXM_STRDUP("staff"); }, "staff"},
      {OPT_MATCHALLCHAR, [](optionBlock* b) { b->MatchAllChar = '%'; }, "%"},
      {OPT_COMMMETHOD, [](optionBlock* b) { b->commMethod = 77; }, "INVALID"},
      {OPT_TCPBUFFSIZE, [](optionBlock* b) { b->tcpBuffSize = 524287; }, "524,287"},
      {OPT_IPXSOCKET, [](optionBlock* b) { std::memcpy(b->ipxSocket, "8522", 4); }, "8522"},
      {OPT_LANGUAGE, [](optionBlock* b) { std::strcpy(b->language, "c:\\msg\\bxcdeu.txt"); }, "c:\\msg\\bxcdeu.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    c.set(b_);
    // 64 bytes are enough for the numbers and short fields here; longer texts such as the language
    // path are returned from where they are stored.
    char buf[64];
    const char* text = optQueryValueText(obj_, c.id, buf, sizeof buf);
    if (c.text) {
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(text, c.text);
    } else {
      // Null means that no value is shown, which differs from an empty text; the line printer
      // turns both into nothing after the name.
      EXPECT_EQ(text, nullptr);
    }
  }
}

TEST_F(OptQuery, OneLine) {
  ASSERT_EQ(optProcessLine(obj_, "COMPRESSION yes", 1, OPT_SRC_SRVFRCE), 0);
  // Id 998 has no row and prints as "bogus", with N and Default in the detailed form. The value is
  // printed as passed in, so "x" appears without the option ever being set.
  struct Case {
    uint16_t id;
    const char* value;
    int detail;
    const char* line;
  } cases[] = {
      {421, "x", 0, "                  pp x\n"},
      {998, "v", 0, "               bogus v\n"},
      {OPT_TCPPORT, nullptr, 0, "             tcpport \n"},
      {OPT_COMPRESSION, "Yes", 1, "SrvCanOvrRde(Y) Src(0x04=SrvFrce)          compression Yes\n"},
      {998, "", 1, "SrvCanOvrRde(N) Src(0x00=Default)                bogus \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Called directly and not through a listing, so it depends on trace output being on since
    // SetUp.
    EXPECT_EQ(SrvCanOvrRde(obj_, c.id, c.value, c.detail), 0);
    EXPECT_EQ(printed(), c.line);
  }
  // Checks the common width of seven characters, including 6, which is 2 and 4 together and so
  // falls to "Multi  ".
  for (uint8_t src : {(uint8_t)0, (uint8_t)2, (uint8_t)32, (uint8_t)64, (uint8_t)255, (uint8_t)6})
    EXPECT_EQ(std::strlen(optSourceName(src)), 7u) << (int)src;
  EXPECT_STREQ(optSourceName(255), "Any    ");
  EXPECT_STREQ(optSourceName(6), "Multi  ");
}

TEST_F(OptQuery, InclExclListing) {
  traceDisable();
  ASSERT_EQ(optPrintInclExcl(obj_, nullptr), 0);
  EXPECT_EQ(printed(),
            "Mode Function  Pattern (match from top down)\n"
            "---- --------- -----------------------------\n"
            "No exclude filespace statements defined.\n"
            "No exclude directory statements defined.\n"
            "No include/exclude statements defined.\n"
            "No include/exclude statements defined.\n");
  // The listing had to switch output on to print at all; this checks that it went off again.
  EXPECT_EQ(traceIsEnabled(), 0);

  for (const char* l : {"INCLUDE c:\\data\\* GOLD", "EXCLUDE.DIR c:\\tmp", "INCLUDE.ENCRYPTION c:\\s\\*",
                        "EXCLUDE.BACKUP *.tmp"})
    ASSERT_EQ(optProcessLine(obj_, l, 1, OPT_SRC_FILE), 0) << l;
  ASSERT_EQ(obj_->optAddFsExclude(obj_, "\\\\SRV\\SH"), 0);
  // An empty text must select the lists just as null does in the first call above.
  ASSERT_EQ(optPrintInclExcl(obj_, ""), 0);
  // The output doesn't follow the order of entry: EXCLUDE.BACKUP was given last but stands above
  // the earlier INCLUDE. The encryption statement comes from a list of its own and is printed at
  // the end. Patterns appear in upper case, and "*.tmp" has gained its leading "#\...\".
  EXPECT_EQ(printed(),
            "Mode Function  Pattern (match from top down)\n"
            "---- --------- -----------------------------\n"
            "Excl Filespace \\\\SRV\\SH\n"
            "Excl Directory C:\\TMP\n"
            "Excl Backup    #\\...\\*.TMP\n"
            "Incl All       C:\\DATA\\*\n"
            "Incl Encrypt     C:\\S\\*\n");
}

TEST_F(OptQuery, PatternTest) {
  // The last case is a text that can't be compiled: the call still returns 0, and only the printed
  // line tells of the error.
  struct Case {
    const char* text;
    const char* line;
  } cases[] = {
      {"*.tmp", "compiled pattern: #\\...\\*.TMP\n"},
      {"c:\\dir\\*", "compiled pattern: C:\\DIR\\*\n"},
      {"[", "compiled pattern: error processing include/exclude statement\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(optPrintInclExcl(obj_, c.text), 0);
    EXPECT_EQ(printed(), c.line);
  }
}

}  // namespace
