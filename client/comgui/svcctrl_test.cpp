// The service controllers over the service utility library of the
// simulated host and real options files: what they install, update and
// remove, the records they fill, the options file they write, and the
// Windows 95 start-up batch file byte for byte.
#include "svcctrl.h"
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "cgrcmap.h"
#include "cgtest.h"
#include "engseams.h"
#include "inclexcl.h"
#include "optblock.h"
#include "optclass.h"
#include "optfile.h"
#include "optmgr.h"
#include "optvalues.h"
#include "orva/bxmutilhost.h"
#include "orva/host.h"
#include "orvawin.h"
#include "srvopt.h"
#include "win/winbxmutil.h"

namespace {

using cgtest::boxes;

// Deleted from the environment before each test, so values set on the machine that runs the tests
// cannot reach the options code.
const char* const kVars[] = {"BXM_DIR", "BXM_CONFIG", "BXM_LOG"};

// Gives each test an option object, C:\work as the current directory and a clean call log. Helpers
// write and read files byte for byte and ask the service installer directly, so a controller's
// answer can be checked against what is really installed.
class Controllers : public cgtest::CgTest {
 protected:
  // The foreign operations are copied before the resets and the three install calls, so TearDown
  // puts back the table as it stood before this fixture touched anything.
  void SetUp() override {
    CgTest::SetUp();
    for (const char* v : kVars) SetEnvironmentVariableA(v, nullptr);
    savedOps_ = *optGetForeignOps();
    optValueSeamsReset();
    engSeamsReset();
    optFileInstall();
    inclExclInstall();
    srvOptInstall();
    ASSERT_TRUE(CreateDirectoryA("C:\\work", nullptr));
    // The Windows 95 batch line quotes the working directory, so the texts expected below depend
    // on this being C:\work.
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\work"));
    obj_ = new_OptionObject(ctGUIBackup, nullptr);
    ASSERT_NE(obj_, nullptr);
    // A marker path that no test creates. Finding it in ds_config again shows that a controller
    // has put the earlier options file back.
    std::strcpy(obj_->options->ds_config, "C:\\before.opt");
    // Cleared last, so count() sees only calls made by the test body and not those of the set-up.
    hostBxmutilClearCalls();
  }
  // Faults and seams are process-wide, so they are cleared here. A fault set by one test but never
  // reached would otherwise strike the next one.
  void TearDown() override {
    delete_OptionObject(obj_);
    *optGetForeignOps() = savedOps_;
    optValueSeamsReset();
    engSeamsReset();
    hostFaultClear();
    CgTest::TearDown();
  }
  // Binary mode keeps \n as a single byte. A failed ASSERT leaves only this helper, not the
  // calling test, though the test is still marked as failed.
  void put(const std::string& name, const std::string& text) {
    FILE* f = _fsopen(name.c_str(), "wb", _SH_DENYNO);
    ASSERT_NE(f, nullptr) << name;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  // A file that cannot be opened gives "<missing>", while an empty file gives "". Tests can thus
  // tell "never written" from "written with nothing in it".
  std::string got(const std::string& name) {
    FILE* f = _fsopen(name.c_str(), "rb", _SH_DENYNO);
    if (!f) return "<missing>";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
  }
  // The caller owns the array that cgListServices hands back. It stays null when nothing is found,
  // and delete[] accepts null.
  static std::vector<std::string> names(DcgServiceWizardController& c) {
    DFccString* list = nullptr;
    int count = 0;
    c.cgListServices(&list, &count);
    std::vector<std::string> v;
    for (int i = 0; i < count; ++i) v.push_back(list[i].text());
    delete[] list;
    return v;
  }
  // Asks a separate installer object, bypassing the controller under test and any answer it keeps.
  // The mask combines the kind bits: 1 is the scheduler, 2 the acceptor, 4 the agent, and 6 the
  // acceptor and agent together.
  static std::vector<std::string> installed(int typeMask) {
    DcgServiceInstaller in;
    DFccString* list = nullptr;
    int count = 0;
    in.cgListServices(&list, &count, typeMask);
    std::vector<std::string> v;
    for (int i = 0; i < count; ++i) v.push_back(list[i].text());
    delete[] list;
    return v;
  }
  static int count(int ordinal) {
    std::vector<int> o = hostBxmutilOrdinals();
    return (int)std::count(o.begin(), o.end(), ordinal);
  }
  // Matches whole lines only: "HTTPPORT 159" is not found in "HTTPPORT 1590\n". The newline put in
  // front of the file lets its first line match too, and a last line without a newline is not
  // found.
  static bool hasLine(const std::string& file, const std::string& line) {
    return ("\n" + file).find("\n" + line + "\n") != std::string::npos;
  }
  optForeignOps savedOps_{};
  optionObject* obj_ = nullptr;
};

// Builds the mask bit the way setText does, so bit(4) is 16 and stands for property 4.
constexpr uint32_t bit(int n) { return 1u << n; }

// ---- the record ----

TEST_F(Controllers, SetTextChangesTheMasksOnlyForANewValue) {
  DcgServiceRecord r;
  r.setText(4, "N1");
  EXPECT_EQ(r.changedMask, bit(4));
  EXPECT_EQ(r.presentMask, bit(4));
  // Only changedMask is cleared. The bit in presentMask stays, so setting the same text again
  // returns early and leaves both masks as they are.
  r.changedMask = 0;
  r.setText(4, "N1");
  EXPECT_EQ(r.changedMask, 0u);
  r.setText(4, "n1");  // compared with case
  EXPECT_EQ(r.changedMask, bit(4));
  r.setFlag(7, 0);
  EXPECT_STREQ(r.get(7).text(), "NO");
  r.setFlag(7, 5);
  EXPECT_STREQ(r.get(7).text(), "YES");
  // An empty text not yet present is a change too.
  r.changedMask = 0;
  r.setText(9, "");
  EXPECT_EQ(r.changedMask, bit(9));
}

// ---- loading options ----

TEST_F(Controllers, LoadingOptionsSwapsThePathAndReleasingPutsItBack) {
  put("C:\\work\\bxm.opt", "NODENAME N1\nHTTPPORT 1581\n");
  {
    // The inner block makes the destructor run before the last path check. The constructor already
    // copies ds_config, so the saved path is known before anything is loaded.
    DcgNTServiceController c(CG_KIND_SCHEDULER, obj_);
    EXPECT_STREQ(c.savedOptionsFile.text(), "C:\\before.opt");
    ASSERT_EQ(c.cgLoadOptions("C:\\work\\bxm.opt"), 1);
    ASSERT_NE(c.settings, nullptr);
    EXPECT_STREQ(obj_->options->ds_config, "C:\\work\\bxm.opt");
    EXPECT_EQ(c.settings->httpPort.value, 1581);
    c.cgReleaseOptions();
    EXPECT_EQ(c.settings, nullptr);
    EXPECT_EQ(c.document, nullptr);
    EXPECT_STREQ(obj_->options->ds_config, "C:\\before.opt");
    // A second load, left unreleased on purpose, so that the destructor has something to put back.
    ASSERT_EQ(c.cgLoadOptions("C:\\work\\bxm.opt"), 1);
  }
  // The destructor releases too.
  EXPECT_STREQ(obj_->options->ds_config, "C:\\before.opt");
  EXPECT_TRUE(boxes().empty());
}

// A failed load must leave neither settings nor document behind, and the user sees exactly one
// box, holding mapped message 406 with the file name filled in.
TEST_F(Controllers, AMissingOptionsFileGetsItsOwnMessage) {
  DcgNTServiceController c(CG_KIND_SCHEDULER, obj_);
  EXPECT_EQ(c.cgLoadOptions("C:\\work\\none.opt"), 0);
  EXPECT_EQ(c.settings, nullptr);
  EXPECT_EQ(c.document, nullptr);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, cgtest::msg(DcgRCMap::cgMap(406), "C:\\work\\none.opt"));
}

TEST_F(Controllers, ABadOptionsLineOpensTheOptionErrorDialogWithTheCode) {
  put("C:\\work\\bxm.opt", "NODENAME N1\nTCPPORT notanumber\n");
  DcgNTServiceController c(CG_KIND_SCHEDULER, obj_);
  EXPECT_EQ(c.cgLoadOptions("C:\\work\\bxm.opt"), 0);
  std::vector<std::string> ev = cgEngineUiEvents();
  ASSERT_EQ(ev.size(), 1u);
  // rfind with position 0 is a starts-with test. The fields are split by bars: file, line number,
  // line text, keyword, then the code. The number is 2 because TCPPORT stands on the second line.
  EXPECT_EQ(ev[0].rfind("option error C:\\work\\bxm.opt|2|TCPPORT notanumber|TCPPORT|", 0), 0u) << ev[0];
  // The message field is the return code in decimal.
  std::string code = ev[0].substr(ev[0].rfind('|') + 1);
  EXPECT_FALSE(code.empty());
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
}

// The file named does not exist, yet the answer is 1 and no box opens: without an option object
// the load ends before it looks for the file.
TEST_F(Controllers, WithoutAnOptionObjectNothingIsLoaded) {
  DcgNTServiceController c(CG_KIND_SCHEDULER, nullptr);
  EXPECT_EQ(c.cgLoadOptions("C:\\work\\none.opt"), 1);
  EXPECT_EQ(c.settings, nullptr);
  EXPECT_TRUE(boxes().empty());
}

// ---- Windows NT ----

TEST_F(Controllers, DefaultSettingsOfANewServiceComeFromTheOptionsFile) {
  put("C:\\work\\bxm.opt", "NODENAME N1\nSCHEDLOGNAME C:\\work\\s.log\nHTTPPORT 1591\n");
  DcgNTServiceController c(CG_KIND_SCHEDULER, obj_);
  c.mode = CG_MODE_INSTALL;
  ASSERT_EQ(c.cgLoadOptions("C:\\work\\bxm.opt"), 1);
  DcgServiceRecord r;
  // A scheduler takes its name from the caller, unlike the acceptor and agent pair, whose names
  // are fixed.
  r.setText(CG_PROP_NAME, "Sched");
  ASSERT_EQ(c.cgGetDefaultSettings(&r), 1);
  EXPECT_STREQ(cgPropText(&r, 4), "N1");
  EXPECT_STREQ(cgPropText(&r, 11), "C:\\work\\s.log");
  EXPECT_STREQ(cgPropText(&r, 18), "1591");
  EXPECT_STREQ(cgPropText(&r, 20), "NO");
  EXPECT_STREQ(cgPropText(&r, 3), "YES");
  // Bits 1, 2, 3 and 20 make 2 + 4 + 8 + 1048576 = 1048590. Masking with this value checks that
  // all four are set while letting the options file add others, such as bit 4 for the node name.
  const uint32_t always = bit(1) | bit(2) | bit(3) | bit(20);
  EXPECT_EQ(r.presentMask & always, always);
  EXPECT_EQ(r.changedMask & always, always);
  EXPECT_NE(r.changedMask & bit(4), 0u);
}

// A return of 0 does not mean an untouched record: the choices that need no options file are
// filled in before the failure is reported.
TEST_F(Controllers, DefaultSettingsWithoutLoadedOptionsAnswerFailure) {
  DcgNTServiceController c(CG_KIND_SCHEDULER, obj_);
  c.mode = CG_MODE_INSTALL;
  DcgServiceRecord r;
  EXPECT_EQ(c.cgGetDefaultSettings(&r), 0);
  // The record is filled all the same.
  EXPECT_STREQ(cgPropText(&r, 3), "YES");
  EXPECT_STREQ(cgPropText(&r, 20), "NO");
}

TEST_F(Controllers, InstallingASchedulerWritesTheServiceOptionsIntoTheFile) {
  // Each line has a part to play: PROMPT must be replaced, EXCLUDE must survive the rewrite, and
  // NODENAME must stay as read.
  put("C:\\work\\bxm.opt", "NODENAME N1\nPASSWORDACCESS PROMPT\nEXCLUDE c:\\temp\\*\n");
  DcgNTServiceController c(CG_KIND_SCHEDULER, obj_);
  c.mode = CG_MODE_INSTALL;
  ASSERT_EQ(c.cgLoadOptions("C:\\work\\bxm.opt"), 1);
  DcgServiceRecord r;
  r.setText(CG_PROP_NAME, "Sched One");
  ASSERT_EQ(c.cgGetDefaultSettings(&r), 1);
  // The port, revoke choice and password are changed after the defaults are filled in, as a user
  // would do in the wizard. Install must take the record's values, not those first loaded.
  r.setText(18, "1590");
  r.setFlag(20, 1);
  r.setText(CG_PROP_NODE_PASSWORD, "pw");
  ASSERT_EQ(c.cgInstallService(&r), 1);
  EXPECT_EQ(installed(1), (std::vector<std::string>{"Sched One"}));
  std::string file = got("C:\\work\\bxm.opt");
  EXPECT_TRUE(hasLine(file, "PASSWORDACCESS GENERATE")) << file;
  EXPECT_TRUE(hasLine(file, "HTTPPORT 1590")) << file;
  EXPECT_TRUE(hasLine(file, "REVOKEREMOTEACCESS ACCESS")) << file;
  EXPECT_TRUE(hasLine(file, "EXCLUDE c:\\temp\\*")) << file;
  EXPECT_TRUE(hasLine(file, "NODENAME N1")) << file;
  // PROMPT must be gone altogether, which shows that the old PASSWORDACCESS line was replaced and
  // not just followed by a new one.
  EXPECT_EQ(file.find("PROMPT"), std::string::npos) << file;
  // The node password belongs to the service, not to the options file. The search is
  // case-sensitive, so the PW-free keyword PASSWORDACCESS cannot match by accident.
  EXPECT_EQ(file.find("pw"), std::string::npos) << file;
}

// Fixes the order of an install: the service comes first, and the options file is written only
// once that has worked. The whole file is compared, so even a rewrite with the same settings but
// another layout would fail.
TEST_F(Controllers, AFailedInstallLeavesTheOptionsFileAlone) {
  const std::string text = "NODENAME N1\nPASSWORDACCESS PROMPT\n";
  put("C:\\work\\bxm.opt", text);
  DcgNTServiceController c(CG_KIND_SCHEDULER, obj_);
  c.mode = CG_MODE_INSTALL;
  ASSERT_EQ(c.cgLoadOptions("C:\\work\\bxm.opt"), 1);
  DcgServiceRecord r;
  r.setText(CG_PROP_NAME, "Sched");
  ASSERT_EQ(c.cgGetDefaultSettings(&r), 1);
  hostFaultSet("bxmutil#19", BXMU_ERR_FAILED, 1);
  EXPECT_EQ(c.cgInstallService(&r), 0);
  EXPECT_EQ(got("C:\\work\\bxm.opt"), text);
  EXPECT_TRUE(installed(1).empty());
}

TEST_F(Controllers, AnAcceptorWhoseAgentFailsIsRemovedAgain) {
  DcgNTServiceController c(CG_KIND_ACCEPTOR, obj_);
  c.mode = CG_MODE_INSTALL;
  DcgServiceRecord r;
  // The answer is 0 for want of loaded options, but the record is filled far enough for the
  // installs below.
  ASSERT_EQ(c.cgGetDefaultSettings(&r), 0);  // nothing loaded
  // Lets the first install call through and fails the second, so the acceptor is created and its
  // agent is not.
  hostFaultSetAfter("bxmutil#19", BXMU_ERR_FAILED, 1, 1);
  EXPECT_EQ(c.cgInstallService(&r), 0);
  EXPECT_TRUE(installed(2).empty());
  EXPECT_TRUE(installed(4).empty());
  // One removal call: the rollback takes out the acceptor, and there is no agent to remove.
  EXPECT_EQ(count(41), 1);
  // Without a fault both are installed, and nothing is loaded to write.
  ASSERT_EQ(c.cgInstallService(&r), 1);
  EXPECT_EQ(installed(2), (std::vector<std::string>{CG_NAME_ACCEPTOR}));
  EXPECT_EQ(installed(4), (std::vector<std::string>{CG_NAME_AGENT}));
  EXPECT_EQ(names(c), (std::vector<std::string>{CG_NAME_ACCEPTOR, CG_NAME_AGENT}));
}

TEST_F(Controllers, ThePairIsRemovedAgentOnlyAfterTheAcceptor) {
  DcgNTServiceController c(CG_KIND_ACCEPTOR, obj_);
  c.mode = CG_MODE_INSTALL;
  DcgServiceRecord r;
  c.cgGetDefaultSettings(&r);
  ASSERT_EQ(c.cgInstallService(&r), 1);
  hostBxmutilClearCalls();
  // The fault strikes once, so the first removal fails at the acceptor and the second attempt runs
  // through.
  hostFaultSet("bxmutil#41", BXMU_ERR_FAILED, 1);
  // For the pair the name passed in plays no part; both services go by their fixed names.
  EXPECT_EQ(c.cgRemoveService("ignored"), 0);
  // A single call shows that the agent is not tried once the acceptor has failed. The agent
  // therefore stays installed and the removal can be repeated.
  EXPECT_EQ(count(41), 1);
  EXPECT_EQ(installed(4), (std::vector<std::string>{CG_NAME_AGENT}));
  EXPECT_EQ(c.cgRemoveService("ignored"), 1);
  EXPECT_TRUE(installed(6).empty());
}

// installedState starts at -1 and is settled by the first call. The 0 given before the install is
// therefore repeated after it, and only a new controller sees the service.
TEST_F(Controllers, TheInstalledAnswerIsKeptFromTheFirstQuestion) {
  DcgNTServiceController c(CG_KIND_SCHEDULER, obj_);
  c.mode = CG_MODE_INSTALL;
  EXPECT_EQ(c.cgIsInstalled(), 0);
  DcgServiceRecord r;
  r.setText(CG_PROP_NAME, "Sched");
  c.cgGetDefaultSettings(&r);
  ASSERT_EQ(c.cgInstallService(&r), 1);
  EXPECT_EQ(c.cgIsInstalled(), 0);
  DcgNTServiceController fresh(CG_KIND_SCHEDULER, obj_);
  EXPECT_EQ(fresh.cgIsInstalled(), 1);
  // The pair counts only with both names, compared with case.
  DcgNTServiceController pair(CG_KIND_ACCEPTOR, obj_);
  // Only a scheduler is installed at this point, which must not count for the acceptor and agent
  // pair.
  EXPECT_EQ(pair.cgIsInstalled(), 0);
}

TEST_F(Controllers, AnInstalledServiceReadsBackWithTheOptionsFileValues) {
  // The port and the revoke choice differ from the defaults, so finding 1600 and YES later proves
  // that they were read from this file.
  put("C:\\work\\bxm.opt", "NODENAME N1\nHTTPPORT 1600\nREVOKEREMOTEACCESS ACCESS\n");
  {
    DcgNTServiceController c(CG_KIND_SCHEDULER, obj_);
    c.mode = CG_MODE_INSTALL;
    ASSERT_EQ(c.cgLoadOptions("C:\\work\\bxm.opt"), 1);
    DcgServiceRecord r;
    r.setText(CG_PROP_NAME, "Sched");
    ASSERT_EQ(c.cgGetDefaultSettings(&r), 1);
    r.setText(12, "C:\\work\\err.log");
    ASSERT_EQ(c.cgInstallService(&r), 1);
  }
  DcgNTServiceController c(CG_KIND_SCHEDULER, obj_);
  c.mode = CG_MODE_UPDATE;
  ASSERT_EQ(c.cgLoadOptions("C:\\work\\bxm.opt"), 1);
  DcgServiceRecord r;
  ASSERT_EQ(c.cgGetServiceSettings(&r, "Sched"), 1);
  EXPECT_STREQ(cgPropText(&r, 0), "Sched");
  EXPECT_STREQ(cgPropText(&r, 4), "N1");
  EXPECT_STREQ(cgPropText(&r, 12), "C:\\work\\err.log");
  EXPECT_STREQ(cgPropText(&r, 18), "1600");
  EXPECT_STREQ(cgPropText(&r, 20), "YES");
  // Reading back does not mark the values found as changed: the node name, error log and port are
  // present but their bits are clear. Only the four properties that are set on each fill remain,
  // 1048590 as a number.
  EXPECT_EQ(r.changedMask, bit(1) | bit(2) | bit(3) | bit(20));
  // An unknown name answers 0, even with options loaded and a record already filled.
  EXPECT_EQ(c.cgGetServiceSettings(&r, "NoSuchService"), 0);
}

// ---- Windows 95 and 98 ----

class Win95 : public Controllers {
 protected:
  // The registry value must exist before a controller is built, because the constructor works out
  // the startup folder and batch path from it.
  void SetUp() override {
    Controllers::SetUp();
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, CG_STARTUP_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const char folder[] = "C:\\Startup";
    // The size includes the closing NUL, as REG_SZ data should: 10 characters and 1 make 11 bytes.
    ASSERT_EQ(RegSetValueExA(k, "startup", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder), sizeof folder),
              ERROR_SUCCESS);
    RegCloseKey(k);
    ASSERT_TRUE(CreateDirectoryA("C:\\Startup", nullptr));
    // This node name appears in no batch file, so a test can tell which of the two sources a value
    // came from.
    put("C:\\work\\bxm.opt", "NODENAME FROMFILE\n");
  }
  const std::string batch = "C:\\Startup\\QVT Scheduler Service.bat";
};

TEST_F(Win95, TheBatchFileIsOneLineWithoutALineEnd) {
  Dcg95ServiceController c(CG_KIND_SCHEDULER, obj_);
  EXPECT_STREQ(c.batchPath.text(), batch.c_str());
  ASSERT_EQ(c.cgLoadOptions("C:\\work\\bxm.opt"), 1);
  DcgServiceRecord r;
  // Differs from the options file that is loaded, so the path read back must come from the batch
  // file.
  r.setText(2, "C:\\a\\bxm.opt");
  r.setText(4, "N1");
  ASSERT_EQ(c.cgInstallService(&r), 1);
  // The program path and the start directory both come from the working directory; the rest comes
  // from the record. Properties that were not set, such as the two logs, leave no empty switch
  // behind.
  EXPECT_EQ(got(batch), "start \"C:\\work\\tarvel\" \"C:\\work\" -optfile=\"C:\\a\\bxm.opt\" -node=\"N1\"");
  DcgServiceRecord back;
  // The name "x" matches nothing and the call still succeeds, because the batch file is found by
  // the controller's kind.
  ASSERT_EQ(c.cgGetServiceSettings(&back, "x"), 1);
  EXPECT_STREQ(cgPropText(&back, 2), "C:\\a\\bxm.opt");
  EXPECT_STREQ(cgPropText(&back, 4), "N1");
  // Only the batch file's node differs from the options file's.
  EXPECT_EQ(back.changedMask, bit(2) | bit(4));
}

TEST_F(Win95, AllFourPiecesInTheirOrder) {
  Dcg95ServiceController c(CG_KIND_ACCEPTOR, obj_);
  EXPECT_STREQ(c.batchPath.text(), "C:\\Startup\\QVT Web Client Acceptor.bat");
  DcgServiceRecord r;
  // The properties are set in the reverse of the expected order, which shows that the line's order
  // is fixed by the writer.
  r.setText(12, "C:\\e.log");
  r.setText(11, "C:\\s.log");
  r.setText(4, "N2");
  r.setText(2, "C:\\o.opt");
  ASSERT_EQ(c.cgInstallService(&r), 1);
  EXPECT_EQ(got("C:\\Startup\\QVT Web Client Acceptor.bat"),
            "start \"C:\\work\\morlic\" \"C:\\work\" -optfile=\"C:\\o.opt\" -node=\"N2\" "
            "-schedlogname=\"C:\\s.log\" -errorlogname=\"C:\\e.log\"");
}

TEST_F(Win95, ValuesWithHyphensAndEqualsSignsReadBackWhole) {
  Dcg95ServiceController c(CG_KIND_SCHEDULER, obj_);
  ASSERT_EQ(c.cgLoadOptions("C:\\work\\bxm.opt"), 1);
  DcgServiceRecord r;
  r.setText(2, "C:\\my-dir\\bxm.opt");
  r.setText(4, "PC-01");
  // The value itself holds an equals sign and the text " -node=". A reader that searched for
  // switches without minding the quotes would cut it short and take x.log as the node.
  r.setText(11, "C:\\logs\\a=b -node=x.log");
  ASSERT_EQ(c.cgUpdateService(&r), 1);
  DcgServiceRecord back;
  ASSERT_EQ(c.cgGetDefaultSettings(&back), 1);
  EXPECT_STREQ(cgPropText(&back, 0), "QVT Scheduler Service");
  EXPECT_STREQ(cgPropText(&back, 2), "C:\\my-dir\\bxm.opt");
  EXPECT_STREQ(cgPropText(&back, 4), "PC-01");
  EXPECT_STREQ(cgPropText(&back, 11), "C:\\logs\\a=b -node=x.log");
}

// A missing batch file is no failure: the answer is 1 and the record keeps the path and node name
// of the loaded options.
TEST_F(Win95, WithoutABatchFileTheOptionsFileValuesStand) {
  Dcg95ServiceController c(CG_KIND_SCHEDULER, obj_);
  ASSERT_EQ(c.cgLoadOptions("C:\\work\\bxm.opt"), 1);
  DcgServiceRecord r;
  ASSERT_EQ(c.cgGetServiceSettings(&r, "x"), 1);
  EXPECT_STREQ(cgPropText(&r, 2), "C:\\work\\bxm.opt");
  EXPECT_STREQ(cgPropText(&r, 4), "FROMFILE");
}

TEST_F(Win95, ValuesTheCommandProcessorWouldActOnAreRefused) {
  Dcg95ServiceController c(CG_KIND_SCHEDULER, obj_);
  // The first value holds a quote and an ampersand together; the other seven hold one refused
  // character each. A new record on each turn keeps one value from affecting the next.
  for (const char* bad : {"x\" & calc & \"", "a|b", "a>b", "a<b", "100%", "a^b", "a\nb", "a\rb"}) {
    SCOPED_TRACE(bad);
    DcgServiceRecord r;
    r.setText(2, "C:\\o.opt");
    r.setText(4, bad);
    EXPECT_EQ(c.cgInstallService(&r), 0);
    // A refusal must come before the file is created, so not even an empty batch file may be left.
    EXPECT_EQ(got(batch), "<missing>");
  }
}

TEST_F(Win95, InstallWritesTheServiceOptionsToo) {
  Dcg95ServiceController c(CG_KIND_SCHEDULER, obj_);
  ASSERT_EQ(c.cgLoadOptions("C:\\work\\bxm.opt"), 1);
  DcgServiceRecord r;
  ASSERT_EQ(c.cgGetDefaultSettings(&r), 1);
  r.setText(18, "1599");
  ASSERT_EQ(c.cgInstallService(&r), 1);
  std::string file = got("C:\\work\\bxm.opt");
  EXPECT_TRUE(hasLine(file, "PASSWORDACCESS GENERATE")) << file;
  EXPECT_TRUE(hasLine(file, "HTTPPORT 1599")) << file;
}

TEST_F(Win95, ListingRemovalAndTheKeptAnswer) {
  Dcg95ServiceController c(CG_KIND_SCHEDULER, obj_);
  EXPECT_EQ(c.cgIsInstalled(), 0);
  EXPECT_TRUE(names(c).empty());
  DcgServiceRecord r;
  r.setText(2, "C:\\o.opt");
  ASSERT_EQ(c.cgInstallService(&r), 1);
  // Still 0, as the answer was settled before the install. The listing and removal below therefore
  // use a new controller.
  EXPECT_EQ(c.cgIsInstalled(), 0);
  Dcg95ServiceController fresh(CG_KIND_SCHEDULER, obj_);
  EXPECT_EQ(fresh.cgIsInstalled(), 1);
  EXPECT_EQ(names(fresh), (std::vector<std::string>{"QVT Scheduler Service"}));
  EXPECT_EQ(fresh.cgRemoveService("QVT Scheduler Service"), 1);
  EXPECT_EQ(got(batch), "<missing>");
  // The file is already gone, so a second removal reports failure.
  EXPECT_EQ(fresh.cgRemoveService("QVT Scheduler Service"), 0);
}

TEST_F(Win95, WithoutAStartupFolderNothingIsWritten) {
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, CG_STARTUP_KEY, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  // Undoes what SetUp wrote, and must come before the controller is built, since the folder is
  // read in its constructor.
  ASSERT_EQ(RegDeleteValueA(k, "startup"), ERROR_SUCCESS);
  RegCloseKey(k);
  Dcg95ServiceController c(CG_KIND_SCHEDULER, obj_);
  EXPECT_STREQ(c.startupFolder.text(), "");
  EXPECT_STREQ(c.batchPath.text(), "");
  DcgServiceRecord r;
  r.setText(2, "C:\\o.opt");
  // With no batch path, install, query and removal each answer 0.
  EXPECT_EQ(c.cgInstallService(&r), 0);
  EXPECT_EQ(c.cgIsInstalled(), 0);
  EXPECT_EQ(c.cgRemoveService("x"), 0);
}

}  // namespace
