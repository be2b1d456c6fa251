// SHOW DEVELOPERS on the scripted console (its keys and the pause kept from
// one run to the next) and the branches of SET, SHOW, CANCEL and RESTART
// that need no server.
#include "bxccmds.h"
#include <string>
#include "bxcmain.h"
#include "clctest.h"
#include "pitest.h"
#include "plugin.h"
#include "rsdrivers.h"

namespace {

using clctest::captured;
using clctest::traced;

class Commands : public clctest::ClcTest {
 protected:
  void TearDown() override {
    bxcCreditsPause = 300;
    ClcTest::TearDown();
  }
};

TEST_F(Commands, DevelopersKeysChangeThePauseAndAnyOtherEndsIt) {
  // Twenty "+" take 300 ms down to 0, where it stays.
  hostConsoleUseScript(std::string(20, '+') + "x");
  BxcShowDevelopers();
  EXPECT_EQ(bxcCreditsPause, 0);
  // The next display starts from there.
  hostConsoleUseScript("--x");
  BxcShowDevelopers();
  EXPECT_EQ(bxcCreditsPause, 40);
  hostConsoleUseScript("+x");
  BxcShowDevelopers();
  EXPECT_EQ(bxcCreditsPause, 20);
  hostConsoleUseScript("+x");
  BxcShowDevelopers();
  EXPECT_EQ(bxcCreditsPause, 0) << "20 ms or less becomes 0";
}

TEST_F(Commands, DevelopersScrollsFromTheThirtySixthColumn) {
  hostConsoleUseScript("-x");
  BxcShowDevelopers();
  // The title fills 76 columns and the scrolling part begins at column 36:
  // two steps, then the part erased again.
  std::string t = hostConsoleTranscript();
  const size_t title = t.find("  Orva Backup Client developers:");
  ASSERT_NE(title, std::string::npos) << t;
  const std::string line = t.substr(title, 76);
  EXPECT_EQ(line, std::string("  Orva Backup Client developers:") + std::string(44, ' '));
  const std::string after = t.substr(title + 76);
  EXPECT_EQ(after.substr(0, 1 + 40 * 3), "\b" + [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\b \b";
    return s;
  }()) << "one step back, then 40 erased";
  EXPECT_EQ(after.substr(121, 2), "Or") << "one character a step";
  EXPECT_EQ(after.substr(123, 6), "\b \b\b \b") << "the two shown characters erased";
}

TEST_F(Commands, BranchesWithoutAServer) {
  testing::internal::CaptureStdout();
  bxcCommand.subCode = BXC_SUB_OPTIONS;
  EXPECT_EQ(BxcSetCmd(nullptr), 1) << "no SET branch";
  bxcCommand.subCode = BXC_SUB_PLUGINS;
  EXPECT_EQ(BxcShowCmd(nullptr), 0);
  bxcCommand.subCode = BXC_SUB_ACCESS;
  EXPECT_EQ(BxcRestartCmd(nullptr), 1) << "no RESTART branch";
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  // SHOW CLUSTER prints the disk map, here a machine without one.
  captured().clear();
  bxcCommand.subCode = 27;
  testing::internal::CaptureStdout();
  const int rc = BxcShowCmd(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "<<< cluster disk map >>> \ncluster disk map unavailable.\n\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(captured(), "") << "no failure to tell";
}

}  // namespace

namespace {

int showQuery(int, PluginQueryRecord* r) {
  pitest::QueryFacts f;
  f.name = "shown";
  f.library = "pishown.dll";
  f.description = "An image plug-in to show";
  f.version = 3;
  f.release = 2;
  f.level = 1;
  f.functionMap = 0x10;
  f.type = PI_TYPE_IMAGE;
  pitest::fillQuery(r->bytes, f);
  return 0;
}

// SHOW PLUGINS: the plug-in report with the table's details, in the trace
// output, whose output is on for it and off again afterwards.
TEST_F(Commands, ShowPluginsReportsThePluginTable) {
  bxcCommand.subCode = BXC_SUB_PLUGINS;
  piTableCreate();
  traced().clear();
  traceDisable();
  EXPECT_EQ(BxcShowCmd(nullptr), 0);
  EXPECT_NE(traced().find("Plug-ins are not supported on this platform.\n"), std::string::npos) << traced();
  EXPECT_EQ(traced().find("<<< Plug-in table information >>>"), std::string::npos) << traced();
  EXPECT_EQ(traceIsEnabled(), 0);
  piTableDestroy();

  pitest::Supported on;
  ASSERT_TRUE(pitest::setInstallPath(pitest::kInstall));
  pitest::place("pishown.dll", "pishown.dll", {{"piQueryApp", &showQuery}});
  piTableCreate();
  traced().clear();
  EXPECT_EQ(BxcShowCmd(nullptr), 0);
  const std::string out = traced();
  for (const char* line :
       {"<<< Installed plug-ins: >>>\n", "An image plug-in to show\n", "plug-in name : shown\n",
        "library name : pishown.dll\n", "library path : C:\\orva\\plugins\\pishown.dll\n",
        "function map : 0x00000010\n", "plug-in type : Image\n", "plug-in ver. : 3.2.1\n",
        "<<< Plug-in table information >>>\n", "Plug-in directory search path       : C:\\orva\\plugins\n",
        "Plug-in name criteria               : pi*.dll\n", "Plug-in load member name            : n/a\n",
        "Supported plug-in type/server level : 0x05, 0x0000000a\n",
        "Return code from piTable creation   : 00000000\n\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

}  // namespace
