// The application's start-up without windows: the "-removeall" switch, the
// language choice and its fallbacks, the repository of the language, the
// removal run, the exit path and the status object.
#include "cgsetup.h"
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "anchor.h"
#include "cginstall.h"
#include "cgtest.h"
#include "engseams.h"
#include "engstart.h"
#include "inclexcl.h"
#include "optblock.h"
#include "optfile.h"
#include "optvalues.h"
#include "orva/bxmutilhost.h"
#include "orva/host.h"
#include "orvawin.h"
#include "srvopt.h"
#include "toolrun.h"
#include "win/winui.h"
#include <iterator>

namespace {

using cgtest::boxes;

// ---- the switch ----

TEST(RemoveAll, TheSwitchIsTakenOutInAnyCaseAndPlace) {
  // The expected lists show the order the removal leaves behind: the last argument fills the gap,
  // so "-a -RemoveAll -b -c" becomes "-a -c -b" and not "-a -b -c".
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
    bool seen;
  } cases[] = {
      {{"cfgwiz"}, {"cfgwiz"}, false},
      {{"cfgwiz", "-removeall"}, {"cfgwiz"}, true},
      {{"cfgwiz", "-REMOVEALL", "-nodename=a"}, {"cfgwiz", "-nodename=a"}, true},
      {{"cfgwiz", "-a", "-RemoveAll", "-b", "-c"}, {"cfgwiz", "-a", "-c", "-b"}, true},
      // Twice at the end: the one moved into the place is looked at too.
      {{"cfgwiz", "-x", "-removeall", "-removeall"}, {"cfgwiz", "-x"}, true},
      {{"cfgwiz", "-removeall", "-removeall", "-removeall"}, {"cfgwiz"}, true},
      // The program's own name is never taken.
      {{"-removeall", "-y"}, {"-removeall", "-y"}, false},
      {{"cfgwiz", "removeall", "-removeall2"}, {"cfgwiz", "removeall", "-removeall2"}, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    std::vector<char*> argv;
    // The pointers go into the strings of the case itself, which stay alive and unmoved while the
    // function shuffles the array.
    for (auto& a : c.in) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Starts as the opposite of the expected answer, so the function must write the flag in both
    // directions; a flag left alone would fail the case.
    bool seen = !c.seen;
    int n = cgTakeRemoveAll((int)c.in.size(), argv.data(), &seen);
    std::vector<std::string> got(argv.begin(), argv.begin() + n);
    EXPECT_EQ(got, c.out);
    EXPECT_EQ(seen, c.seen);
    // The slot at the new count must be null as in a real argv: the terminator pushed above when
    // nothing was taken, otherwise the slot the function cleared.
    EXPECT_EQ(argv[(size_t)n], nullptr);
  }
}

// ---- languages ----

TEST(Languages, TheUsersWindowsLanguageGivesTheCode) {
  // Several sublanguages of one language stand side by side. Among the identifiers with primary
  // language 4 only 0x0804 gives "sch", while 0x0C04 and 0x1004 fall to "cht" like 0x0404. 0x041D
  // has primary language 29, which the switch does not list, so it ends at "ameng".
  const struct {
    unsigned id;
    const char* code;
  } cases[] = {
      {0x0404, "cht"}, {0x0804, "sch"}, {0x0C04, "cht"}, {0x1004, "cht"}, {0x0407, "deu"}, {0x0807, "deu"},
      {0x0409, "ameng"}, {0x0809, "ameng"}, {0x040A, "esp"}, {0x040C, "fra"}, {0x0410, "ita"},
      {0x0411, "japan"}, {0x0412, "kor"}, {0x0416, "ptb"}, {0x0816, "ptb"}, {0x041D, "ameng"},
      {0x0000, "ameng"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_STREQ(cgLanguageCodeOf(c.id), c.code);
  }
  // Three codes have a file code of their own; "cht", "deu" and "fra" stand for the codes passed
  // through unchanged.
  const struct {
    const char* code;
    const char* file;
  } files[] = {{"ameng", "enu"}, {"japan", "jpn"}, {"sch", "chs"}, {"cht", "cht"}, {"deu", "deu"}, {"fra", "fra"}};
  for (const auto& f : files) EXPECT_EQ(cgLanguageFileCode(f.code), f.file);
}

// The window layer's library loader: which names were asked for, and which
// bundles exist.
std::vector<std::string> gAsked;
std::vector<std::string> gPresent;
std::string gHelp;
unsigned gLangId = 0x0409;
int gIntroRuns = 0;
int gOle = 1;
// Each name asked for is recorded before the look-up, so failed attempts show in gAsked too. The
// handle is the address of the matching entry in gPresent: it only has to be non-null, and it
// holds until that list changes, which is why fakeFree has nothing to free.
void* fakeLoad(const char* name) {
  gAsked.push_back(name);
  for (auto& p : gPresent)
    if (p == name) return &p;
  return nullptr;
}
void fakeFree(void*) {}
void fakeResource(void*) {}
const char* gHelpPointer = "framework.hlp";
// Swaps the pointer as the real seam does, but also copies the text into gHelp. The pointer leads
// into a string of the application object, while the copy can be compared whatever happens to that
// object.
const char* fakeHelp(const char* path) {
  const char* old = gHelpPointer;
  gHelpPointer = path;
  gHelp = path ? path : "";
  return old;
}
int fakeOle() { return gOle; }
void fake3d() {}
int fakeIntro() {
  ++gIntroRuns;
  return 0;
}
unsigned fakeLang() { return gLangId; }
// The number in the text lets a test tell which string was asked for.
std::string fakeString(unsigned id) { return "string " + std::to_string(id); }
// The functions are matched to the fields of cgAppUi by position, so their order has to follow
// that record.
const cgAppUi kFakeUi = {fakeLoad, fakeFree, fakeResource, fakeHelp, fakeOle, fake3d, fakeIntro, fakeLang, fakeString};

class SetupApp : public cgtest::CgTest {
 protected:
  void SetUp() override {
    CgTest::SetUp();
    for (const char* v : {"BXM_DIR", "BXM_LOG"}) SetEnvironmentVariableA(v, nullptr);
    // Copied before the install calls below, so that whatever they put into the shared record can
    // be undone in TearDown.
    savedOps_ = *optGetForeignOps();
    optValueSeamsReset();
    engSeamsReset();
    optFileInstall();
    inclExclInstall();
    srvOptInstall();
    ASSERT_TRUE(CreateDirectoryA("C:\\work", nullptr));
    // Names the options file without creating it; a test that wants one writes it with put().
    SetEnvironmentVariableA("BXM_CONFIG", "C:\\work\\bxm.opt");
    gAsked.clear();
    gPresent = {"bxc30enu.dll"};
    gLangId = 0x0409;
    gIntroRuns = 0;
    gOle = 1;
    cgSetAppUi(&kFakeUi);
  }
  void TearDown() override {
    SetEnvironmentVariableA("BXM_CONFIG", nullptr);
    *optGetForeignOps() = savedOps_;
    optValueSeamsReset();
    engSeamsReset();
    CgTest::TearDown();
  }
  void put(const std::string& name, const std::string& text) {
    // Binary mode keeps the line ends exactly as the test gives them. A failed assertion here
    // leaves only this helper, not the test that called it.
    FILE* f = _fsopen(name.c_str(), "wb", _SH_DENYNO);
    ASSERT_NE(f, nullptr) << name;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  optForeignOps savedOps_{};
};

TEST_F(SetupApp, TheLanguageAndItsFallback) {
  // Each row gives the options file, the Windows language and the bundles present, then what must
  // come out. In the second row 0x0407 leads to "deu", bxc30deu.dll is asked for and missing, and
  // the second request for bxc30enu.dll succeeds, so code, library and help file all change to the
  // fallback.
  struct Case {
    const char* optionsFile;  // null: none
    unsigned langId;
    std::vector<std::string> present;
    std::vector<std::string> asked;
    const char* code;
    const char* library;
    const char* help;
    bool loaded;
  } cases[] = {
      // No options file: Windows decides.
      {nullptr, 0x0407, {"bxc30deu.dll", "bxc30enu.dll"}, {"bxc30deu.dll"}, "deu", "bxc30deu.dll", "bxchdeu.hlp", true},
      {nullptr, 0x0407, {"bxc30enu.dll"}, {"bxc30deu.dll", "bxc30enu.dll"}, "ameng", "bxc30enu.dll", "bxchenu.hlp",
       true},
      {nullptr, 0x0404, {"bxc30cht.dll"}, {"bxc30cht.dll"}, "cht", "bxc30cht.dll", "bxchcht.hlp", true},
      {nullptr, 0x0804, {"bxc30chs.dll"}, {"bxc30chs.dll"}, "sch", "bxc30chs.dll", "bxchchs.hlp", true},
      {nullptr, 0x0411, {"bxc30jpn.dll"}, {"bxc30jpn.dll"}, "japan", "bxc30jpn.dll", "bxchjpn.hlp", true},
      // A file without LANGUAGE wins over a French Windows.
      {"NODENAME N1\n", 0x040C, {"bxc30enu.dll", "bxc30fra.dll"}, {"bxc30enu.dll"}, "ameng", "bxc30enu.dll",
       "bxchenu.hlp", true},
      {"LANGUAGE german\n", 0x0409, {"bxc30deu.dll"}, {"bxc30deu.dll"}, "deu", "bxc30deu.dll", "bxchdeu.hlp", true},
      // An unknown LANGUAGE value: the file's answer counts as failed.
      {"LANGUAGE xyz\n", 0x0410, {"bxc30ita.dll"}, {"bxc30ita.dll"}, "ita", "bxc30ita.dll", "bxchita.hlp", true},
      // Nothing at all.
      {nullptr, 0x0407, {}, {"bxc30deu.dll", "bxc30enu.dll"}, "ameng", "bxc30enu.dll", "bxchenu.hlp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.optionsFile ? c.optionsFile : "(none)") + " " + std::to_string(c.langId));
    // Removes the file of the row before; without this a row with no options file would read the
    // last one written.
    DeleteFileA("C:\\work\\bxm.opt");
    if (c.optionsFile) put("C:\\work\\bxm.opt", c.optionsFile);
    gLangId = c.langId;
    gPresent = c.present;
    gAsked.clear();
    boxes().clear();
    gHelp.clear();
    // Put back for each row, because a row that loads a bundle checks that this pointer was saved
    // and then restored.
    gHelpPointer = "framework.hlp";
    DSetupApp app;
    EXPECT_EQ(app.LoadLanguageResources(), c.loaded);
    EXPECT_EQ(gAsked, c.asked);
    EXPECT_EQ(app.languageCode, c.code);
    EXPECT_EQ(app.libraryName, c.library);
    EXPECT_EQ(app.helpFileName, c.help);
    if (c.loaded) {
      EXPECT_TRUE(boxes().empty());
      EXPECT_EQ(gHelp, c.help);
      EXPECT_STREQ(app.savedHelpPath, "framework.hlp");
      // engineInited is still false, as InitInstance was not run, so this call only restores the
      // help path and frees the bundle.
      EXPECT_EQ(app.ExitInstance(), 0);
      EXPECT_EQ(gHelp, "framework.hlp");
    } else {
      ASSERT_EQ(boxes().size(), 1u);
      // The box names the fallback library, the last one tried, and not bxc30deu.dll, which was
      // asked for first.
      EXPECT_EQ(boxes()[0].text,
                "Failed loading language DLL (bxc30enu.dll).\nPlease make sure the DLL is installed correctly.");
      // The icon and button bits lie in the low byte of the style; the mask drops whatever else
      // the box was given.
      EXPECT_EQ(boxes()[0].style & 0xFFu, CG_MB_ICONERROR | CG_MB_OK);
    }
  }
}

TEST_F(SetupApp, TheStandInLoaderTakesOnlyBareNamesBesideTheProgram) {
  cgSetAppUi(nullptr);
  const cgAppUi* ui = cgGetAppUi();
  // The first three names are refused for their separator or colon and the empty one before any
  // look-up. Only "nosuch.dll" gets as far as the file check and fails there.
  for (const char* bad : {"..\\bxc30enu.dll", "C:\\bxc30enu.dll", "sub/bxc30enu.dll", "", "nosuch.dll"})
    EXPECT_EQ(ui->loadLibrary(bad), nullptr) << bad;
}

TEST_F(SetupApp, TheRepositoryOfTheLanguageIsOpenedOnlyWhenItIsAnother) {
  optionObject* obj = new_OptionObject(ctGUIBackup, nullptr);
  ASSERT_NE(obj, nullptr);
  // cgOpenLanguageRepository works on the process's option object, so the one made here has to be
  // registered before the calls.
  optSetProcessOptionObject(obj);
  std::strcpy(obj->options->ds_dir, "C:");
  std::strcpy(obj->options->language, "C:\\old\\bxcameng.txt");
  // Already the one in use: nothing happens.
  EXPECT_EQ(cgOpenLanguageRepository("ameng"), 0);
  EXPECT_STREQ(obj->options->language, "C:\\old\\bxcameng.txt");
  // With another repository in use the name must be built anew: "C:" and the lower-cased
  // "bxcameng.txt" give C:\bxcameng.txt, while the code is stored in capitals as it was passed.
  std::strcpy(obj->options->language, "C:\\old\\bxcdeu.txt");
  EXPECT_EQ(cgOpenLanguageRepository("AMENG"), 1);
  EXPECT_STREQ(obj->options->language, "C:\\bxcameng.txt");
  EXPECT_STREQ(obj->options->languageCode, "AMENG");
  // Reads a message through the catalogue, which shows that the repository was opened and not
  // merely named in the block.
  EXPECT_EQ(cgtest::msg(1030), "VQS1030E Not enough memory.\n");
  // A language without a repository: the open fails.
  EXPECT_EQ(cgOpenLanguageRepository("japan"), -1);
  // The path is stored before the open is tried, so it is there even though the call returned -1.
  EXPECT_STREQ(obj->options->language, "C:\\bxcjapan.txt");
  // Unregistered before it is deleted, so the process is never left pointing at a freed object.
  optSetProcessOptionObject(nullptr);
  delete_OptionObject(obj);
}

TEST_F(SetupApp, TheStatusObjectKeepsItsOwnCopies) {
  DStatusObject st;
  char node[] = "NODE1";
  st.setNames(node, "owner");
  // Changing the caller's buffer afterwards shows that the object holds a copy and not the
  // pointer.
  node[0] = 'X';
  EXPECT_STREQ(st.nodeName(), "NODE1");
  EXPECT_STREQ(st.ownerName(), "owner");
  st.setNames(nullptr, "o2");
  EXPECT_EQ(st.nodeName(), nullptr);
  EXPECT_STREQ(st.ownerName(), "o2");
  EXPECT_EQ(st.getSession(), nullptr);
}

// ---- whole runs ----

class SetupRun : public SetupApp {
 protected:
  void SetUp() override {
    SetupApp::SetUp();
    ASSERT_TRUE(hostMapDrive('Y', ORVA_BIN_DIR));
    // The base fixture cleared these two variables; a whole run gets them back, with the client
    // directory on the mapped drive Y.
    SetEnvironmentVariableA("BXM_DIR", "Y:\\");
    SetEnvironmentVariableA("BXM_LOG", "C:\\work");
    hostBxmutilClearCalls();
  }
  void TearDown() override {
    // Some tests leave the engine running, while others never started it or have already stopped
    // it, so it is stopped only when a status object or an anchor is left. This comes before the
    // base fixture restores the shared records.
    if (cgStatusObject() || anchorGetProcessAnchor()) cgEngineStop();
    engGlobalTerm();
    bxmemSetAskHandler(nullptr);
    bxmemSetExitHandler(nullptr);
    SetupApp::TearDown();
    // The engine's own catalogue set-up replaced the fixture's; it is gone
    // with engGlobalTerm.
  }
  int run(DSetupApp& app, std::vector<std::string> args) {
    args_ = std::move(args);
    // The program name goes in before any pointer is taken, because inserting at the front moves
    // the strings. Strings and pointers are members, so they outlive the call.
    args_.insert(args_.begin(), "cfgwiz");
    argv_.clear();
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    return app.InitInstance((int)args_.size(), argv_.data());
  }
  static void install(const char* name, int kind) {
    DcgServiceInstaller in;
    DcgServiceRecord r;
    // Text 0 of the record carries the service name, and the target is prepared before the values
    // are set and the service installed. Static, so it needs no application object: services can
    // exist before the run starts.
    r.setText(0, name);
    ASSERT_EQ(in.cgPrepareTarget(&r), 1);
    in.cgSetServiceValues(name, kind, CG_MODE_INSTALL, &r);
    ASSERT_EQ(in.cgInstall(name, kind, &r), 1);
  }
  static int installedCount() {
    DcgServiceInstaller in;
    DFccString* names = nullptr;
    int count = 0;
    // Asks with the same mask, 7, as cgRemoveAllServices, so the count covers what the removal run
    // would find. The array belongs to the caller.
    in.cgListServices(&names, &count, 7);
    delete[] names;
    return count;
  }
  std::vector<std::string> args_;
  std::vector<char*> argv_;
};

TEST_F(SetupRun, RemoveAllRemovesEveryClientServiceAndShowsNoPage) {
  install("Sched A", CG_KIND_SCHEDULER);
  install("QVT Client Acceptor", CG_KIND_ACCEPTOR);
  // Makes sure that both services are there first; otherwise the zero after the run would prove
  // nothing.
  ASSERT_EQ(installedCount(), 2);
  DSetupApp app;
  EXPECT_EQ(run(app, {"-REMOVEALL"}), 0);
  EXPECT_TRUE(app.removeAllSeen);
  EXPECT_EQ(gIntroRuns, 0);
  EXPECT_EQ(installedCount(), 0);
  EXPECT_EQ(cgTheApp(), &app);
}

TEST_F(SetupRun, WithoutTheSwitchTheIntroSheetRuns) {
  install("Sched B", CG_KIND_SCHEDULER);
  DSetupApp app;
  EXPECT_EQ(run(app, {}), 0);
  EXPECT_FALSE(app.removeAllSeen);
  EXPECT_EQ(gIntroRuns, 1);
  // The service installed beforehand must survive: a run without the switch takes the intro branch
  // and never the removal one.
  EXPECT_EQ(installedCount(), 1);
  EXPECT_EQ(app.ExitInstance(), 0);
}

TEST_F(SetupRun, WithoutABundleOrOleNothingRuns) {
  gPresent.clear();
  DSetupApp app;
  // The start breaks off at the missing bundle, before the arguments are looked at, so even the
  // switch has no effect and no status object appears.
  EXPECT_EQ(run(app, {"-removeall"}), 0);
  EXPECT_EQ(gIntroRuns, 0);
  EXPECT_EQ(cgStatusObject(), nullptr);
  gPresent = {"bxc30enu.dll"};
  gOle = 0;
  // The first run left its box about the missing bundle; it is dropped so that only the OLE box is
  // counted. That one shows "string 101", so its text came through the loadString seam.
  boxes().clear();
  DSetupApp second;
  EXPECT_EQ(run(second, {}), 0);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, "string 101");
  EXPECT_EQ(gIntroRuns, 0);
  EXPECT_EQ(cgStatusObject(), nullptr);
}

TEST_F(SetupRun, ExitProgramStopsTheEngineAndEndsWithTheCode) {
  DSetupApp app;
  EXPECT_EQ(run(app, {}), 0);
  ASSERT_NE(cgStatusObject(), nullptr);
  try {
    DSetupApp::ExitProgram(7);
    FAIL() << "returned";
  } catch (const cgtest::Exited& e) {
    EXPECT_EQ(e.code, 7);
  }
  EXPECT_EQ(cgStatusObject(), nullptr);
  EXPECT_EQ(anchorGetProcessAnchor(), nullptr);
  EXPECT_EQ(engIsInitialised(), 0);
  // A new start must work after the full shutdown; TearDown ends it again.
  ASSERT_EQ(engGlobalInit(ctGUISched), 0);
}

}  // namespace

namespace {

class AboutTexts : public cgtest::CgTest {};

TEST_F(AboutTexts, TheFiveControlsAndTheirFonts) {
  std::vector<cgAboutText> t = cgAboutTexts("ameng");
  ASSERT_EQ(t.size(), 5u);
  // 2373 comes before 2372: the order of filling, not of the numbers.
  const int ids[] = {2369, 2370, 2371, 2373, 2372};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(t[i].controlId, ids[i]);
  EXPECT_EQ(t[0].text, cgtest::msg(15751));
  EXPECT_EQ(t[1].text, cgtest::msg(15752));
  EXPECT_EQ(t[2].text, cgtest::msg(15753, 4, 1, 1, 0, ""));
  EXPECT_NE(t[2].text.find("Version 4, Release 1, Level 1.0"), std::string::npos) << t[2].text;
  // The first two messages are joined without a blank, the others with one each. The comparison
  // holds as long as the whole text stays within the 1,019 characters at which cgAboutTexts cuts.
  EXPECT_EQ(t[3].text, cgtest::msg(15754) + cgtest::msg(15755) + " " + cgtest::msg(15756) + " " + cgtest::msg(15757) +
                           " " + cgtest::msg(15762) + " " + cgtest::msg(15763) + " " + cgtest::msg(15764) + " " +
                           cgtest::msg(15758));
  EXPECT_EQ(t[4].text, cgtest::msg(15759) + " " + cgtest::msg(15760) + " " + cgtest::msg(15761));
  EXPECT_EQ(t[0].font.height, 36);
  EXPECT_EQ(t[0].font.weight, 500);
  EXPECT_EQ(t[0].font.italic, 0);
  EXPECT_EQ(t[1].font.height, 30);
  EXPECT_EQ(t[1].font.italic, 1);
  // The version line uses the dialog's own font, so the loops below leave out index 2.
  EXPECT_EQ(t[2].font.height, 0);
  for (size_t i : {3u, 4u}) {
    EXPECT_EQ(t[i].font.height, 10);
    EXPECT_EQ(t[i].font.weight, 400);
    EXPECT_EQ(t[i].font.italic, 1);
  }
  for (size_t i : {0u, 1u, 3u, 4u}) {
    EXPECT_EQ(t[i].font.pitchAndFamily, 16);
    EXPECT_EQ(t[i].font.charset, 0);
  }
  for (const cgAboutText& j : cgAboutTexts("japan")) {
    // A text in the dialog's own font keeps charset 0 even for "japan", so only entries with a
    // height are checked.
    if (j.font.height) {
      EXPECT_EQ(j.font.charset, 128) << j.controlId;
    }
  }
}

}  // namespace

namespace {

// The program itself, run from a directory of its own that holds its
// language bundle.
class SetupProgram : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(hostMapDrive('Y', ORVA_BIN_DIR));
    ASSERT_TRUE(CreateDirectoryA("C:\\work", nullptr));
    dir_ = hostLinuxPath("C:\\") + "/prog";
    std::filesystem::create_directories(dir_);
    std::filesystem::copy_file(ORVA_CFGWIZ, dir_ + "/cfgwiz");
    std::filesystem::permissions(dir_ + "/cfgwiz", std::filesystem::perms::owner_all);
    // The program looks for its bundle in its own directory, so both are copied there together.
    // This is the bundle LoadLanguageResources falls back to, so the run can start whichever
    // language it picks first.
    std::filesystem::copy_file(ORVA_BUNDLE, dir_ + "/bxc30enu.dll");
    SetEnvironmentVariableA("BXM_DIR", "Y:\\");
    SetEnvironmentVariableA("BXM_LOG", "C:\\work");
    SetEnvironmentVariableA("BXM_CONFIG", "C:\\work\\bxm.opt");
  }
  void TearDown() override {
    for (const char* v : {"BXM_DIR", "BXM_LOG", "BXM_CONFIG", "ORVA_UI_SCRIPT", "ORVA_UI_RECORD"})
      SetEnvironmentVariableA(v, nullptr);
    HostTest::TearDown();
  }
  static std::vector<std::string> installed() {
    DcgServiceInstaller in;
    DFccString* names = nullptr;
    int count = 0;
    in.cgListServices(&names, &count, 7);
    std::vector<std::string> v;
    // The texts are copied out before the array that owns them is deleted.
    for (int i = 0; i < count; ++i) v.push_back(names[i].text());
    delete[] names;
    return v;
  }
  static void write(const std::string& linuxPath, const std::string& text) {
    // Takes a Linux path, so callers translate a simulated C: path with hostLinuxPath first.
    std::ofstream(linuxPath, std::ios::binary) << text;
  }
  static std::string read(const std::string& linuxPath) {
    std::ifstream in(linuxPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string dir_;
};

TEST_F(SetupProgram, RemoveAllAsAProgram) {
  {
    DcgServiceInstaller in;
    DcgServiceRecord r;
    r.setText(0, "Sched P");
    ASSERT_EQ(in.cgPrepareTarget(&r), 1);
    in.cgSetServiceValues("Sched P", CG_KIND_SCHEDULER, CG_MODE_INSTALL, &r);
    ASSERT_EQ(in.cgInstall("Sched P", CG_KIND_SCHEDULER, &r), 1);
  }
  SetEnvironmentVariableA("ORVA_UI_RECORD", "C:\\work\\record.txt");
  // Runs as a process of its own, so the test can judge it only by its exit code, the services
  // left in the simulated host and the recorded window events.
  orva::test::ToolResult r = orva::test::runTool(dir_ + "/cfgwiz", {"-RemoveAll"}, host_, 60);
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_TRUE(installed().empty()) << r.out << r.err;
  // No page was shown.
  std::string rec = read(hostLinuxPath("C:\\work\\record.txt"));
  EXPECT_EQ(rec.find("page "), std::string::npos) << rec;
}

// The intro sheet, then the service wizard installs a scheduler service
// into the simulated host; the user closes the intro sheet afterwards.
TEST_F(SetupProgram, TheWizardInstallsAServiceEndToEnd) {
  // The file starts with a NODENAME line alone, so the PASSWORDACCESS line looked for at the end
  // must have been written during the run.
  write(hostLinuxPath("C:\\work\\svc.opt"), "NODENAME FROMFILE\n");
  write(hostLinuxPath("C:\\work\\steps.txt"),
        "# intro sheet\n"
        "next\n"
        "# the service wizard\n"
        "next\n"
        "type 2261 Sched E2E\n"
        "next\n"
        "type 2175 C:\\work\\svc.opt\n"
        "next\n"
        "next\n"
        "type 2247 NODEE\n"
        "type 2249 secret\n"
        "next\n"
        "next\n"
        "finish\n"
        "# back on the intro sheet\n"
        "cancel\n");
  SetEnvironmentVariableA("ORVA_UI_SCRIPT", "C:\\work\\steps.txt");
  SetEnvironmentVariableA("ORVA_UI_RECORD", "C:\\work\\record.txt");
  orva::test::ToolResult r = orva::test::runTool(dir_ + "/cfgwiz", {}, host_, 60);
  std::string rec = read(hostLinuxPath("C:\\work\\record.txt"));
  EXPECT_EQ(r.rc, 0) << r.out << r.err << rec;
  EXPECT_EQ(installed(), (std::vector<std::string>{"Sched E2E"})) << rec;
  // The splash came and went; the intro page stayed after the wizard.
  EXPECT_NE(rec.find("window 100 modeless\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("destroy 100\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("page 3140\n"), std::string::npos) << rec;
  const char* walk[] = {"page 3124\n", "page 3125\n", "page 3112\n", "page 3127\n",
                        "page 3129\n", "page 3128\n", "page 3115\n"};
  size_t at = 0;
  for (const char* p : walk) {
    // Each search starts at the hit before it, so the pages must appear in this order, though
    // other records may lie between them.
    at = rec.find(p, at);
    ASSERT_NE(at, std::string::npos) << p << rec;
  }
  // Finish runs under the busy cursor; the box comes after it is off.
  size_t box = rec.find("I The service has been installed.\n");
  ASSERT_NE(box, std::string::npos) << rec;
  // Searching backwards from the box finds the last cursor changes before it. Page 3115, cursor
  // on, cursor off and box must then follow in that order.
  size_t on = rec.rfind("cursor wait on\n", box), off = rec.rfind("cursor wait off\n", box);
  ASSERT_NE(on, std::string::npos) << rec;
  ASSERT_NE(off, std::string::npos) << rec;
  EXPECT_LT(rec.rfind("page 3115\n", box), on);
  EXPECT_LT(on, off);
  // Two sheets end: the service wizard with Finish, and the intro sheet with 2, the standard
  // identifier of Cancel.
  EXPECT_NE(rec.find("sheet end " + std::to_string(ID_WIZFINISH) + "\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("sheet end 2\n"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("script ended"), std::string::npos) << rec;
  // The service's settings went into its options file.
  EXPECT_NE(read(hostLinuxPath("C:\\work\\svc.opt")).find("PASSWORDACCESS GENERATE"), std::string::npos);
}

}  // namespace
