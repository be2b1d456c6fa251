// Whole walks of the service wizard through the scripted window layer,
// with the program's own language bundle and the simulated host's service
// utility library: routing by page, the way back, the validation boxes,
// what each page stores, Finish and its failure, and the Windows 95 set.
#include "cgservwiz.h"
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "cgabout.h"
#include "cginstall.h"
#include "cgrcmap.h"
#include "cgwintest.h"
#include "engseams.h"
#include "inclexcl.h"
#include "optblock.h"
#include "optclass.h"
#include "optfile.h"
#include "optmgr.h"
#include "optvalues.h"
#include "orva/bxmutilhost.h"
#include "srvopt.h"

#ifndef ORVA_BUNDLE
#error ORVA_BUNDLE must name the language bundle of the program
#endif

namespace {

// Each test queues its whole script first, runs the wizard, and then reads the recorded window
// lines and record_. The record belongs to the fixture, not to the wizard, so its properties can
// still be read after the wizard and its controller are gone.
class ServiceWizard : public cgwintest::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    for (const char* v : {"BXM_DIR", "BXM_CONFIG", "BXM_LOG"}) SetEnvironmentVariableA(v, nullptr);
    // Copied by value ahead of the three install calls below, so that TearDown can put the table
    // back as this test found it.
    savedOps_ = *optGetForeignOps();
    optValueSeamsReset();
    engSeamsReset();
    optFileInstall();
    inclExclInstall();
    srvOptInstall();
    ASSERT_TRUE(CreateDirectoryA("C:\\work", nullptr));
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\work"));
    obj_ = new_OptionObject(ctGUIBackup, nullptr);
    ASSERT_NE(obj_, nullptr);
    std::strcpy(obj_->options->ds_config, "C:\\work\\bxm.opt");
    put("C:\\work\\bxm.opt", "NODENAME FROMFILE\n");
    // The program's bundle, as cfgwiz loads it.
    std::ifstream in(ORVA_BUNDLE, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    ASSERT_FALSE(all.str().empty());
    // The bundle is read from the path the build supplies and written again under the C: path that
    // uiLoadBundle is given. An empty read stops the setup above, before an empty bundle could be
    // written.
    put("C:\\bxc30enu.dll", all.str());
    programBundle_ = uiLoadBundle("C:\\bxc30enu.dll");
    ASSERT_NE(programBundle_, nullptr);
    AfxSetResourceHandle(programBundle_);
    AfxGetApp()->m_pszHelpFilePath = "bxchenu.hlp";
    // Both logs are emptied last, so that calls and window lines caused by the setup itself do not
    // count in a test's expectations.
    hostBxmutilClearCalls();
    uiRecordClear();
  }
  void TearDown() override {
    uiReset();
    uiFreeBundle(programBundle_);
    delete_OptionObject(obj_);
    *optGetForeignOps() = savedOps_;
    optValueSeamsReset();
    engSeamsReset();
    WindowTest::TearDown();
  }
  // Binary mode keeps the bytes as given, which the bundle needs. A failed ASSERT returns from
  // this helper only, so the calling test still runs on after the failure is noted.
  void put(const std::string& name, const std::string& text) {
    FILE* f = _fsopen(name.c_str(), "wb", _SH_DENYNO);
    ASSERT_NE(f, nullptr) << name;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  // A file that cannot be opened gives "<missing>", which a test can tell from an existing empty
  // file, whose result is "".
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
  // Puts a service in place without the wizard, on a record of its own, so record_ stays
  // untouched. The NODEX stored here is what an update must later bring back into property 4. The
  // target is prepared before the values are set, and the values before the install.
  static void install(const char* name) {
    DcgServiceInstaller in;
    DcgServiceRecord r;
    r.setText(0, name);
    ASSERT_EQ(in.cgPrepareTarget(&r), 1);
    r.setText(4, "NODEX");
    in.cgSetServiceValues(name, CG_KIND_SCHEDULER, CG_MODE_INSTALL, &r);
    ASSERT_EQ(in.cgInstall(name, CG_KIND_SCHEDULER, &r), 1);
  }
  // Asks a new installer rather than the wizard's record, so the result shows what the service
  // library holds. The caller owns the array that comes back; with no services, list may stay
  // null, which delete[] accepts.
  static std::vector<std::string> installed() {
    DcgServiceInstaller in;
    DFccString* list = nullptr;
    int count = 0;
    in.cgListServices(&list, &count, 1);
    std::vector<std::string> v;
    for (int i = 0; i < count; ++i) v.push_back(list[i].text());
    delete[] list;
    return v;
  }
  static void script(std::initializer_list<const char*> steps) {
    for (const char* s : steps) uiScriptPush(s);
  }
  // The page ids in the order they were shown, taken from recorded lines such as "page 3124",
  // where the number begins at offset 5. A page shown again after Back appears again, while a
  // refused Next adds nothing.
  static std::vector<int> trail() {
    std::vector<int> v;
    for (auto& l : uiRecord())
      if (l.rfind("page ", 0) == 0) v.push_back(std::stoi(l.substr(5)));
    return v;
  }
  // Runs a wizard on the NT controller (or the 95 one) with the record.
  int runWith(DcgServiceWizardController* c, int flags) {
    // The wizard lives for this one run and does not own the controller or the record, so both
    // must outlive it.
    DServiceWizard wiz(c, &record_, flags);
    return wiz.Run();
  }
  int runNt() {
    DcgNTServiceController c(CG_KIND_SCHEDULER, obj_);
    int r = runWith(&c, CG_PAGE_FLAGS_NT);
    // The controller is a local that ends with this call, so its mode is saved for the test to
    // check.
    mode_ = c.mode;
    return r;
  }
  std::string prop(int i) { return cgPropText(&record_, i); }

  optForeignOps savedOps_{};
  optionObject* obj_ = nullptr;
  HINSTANCE programBundle_ = nullptr;
  DcgServiceRecord record_;
  // Stays -1 until runNt has finished a run; the Windows 95 helper does not set it.
  int mode_ = -1;
};

TEST_F(ServiceWizard, TheTenPagesAndTheFiveOfWindows95) {
  DcgNTServiceController nt(CG_KIND_SCHEDULER, obj_);
  DServiceWizard w(&nt, &record_, CG_PAGE_FLAGS_NT);
  const int ids[] = {3124, 3115, 3127, 3112, 3128, 3129, 3126, 3125, 3136, 3137};
  // These are the pages' stored successors, not the whole routing. Page 3124 holds 3137 here, yet
  // the install walk in the next test goes from 3124 to 3125, and 3125 leads to 3126 instead of
  // 3112 when another machine is chosen.
  const int next[] = {3137, 0, 3129, 3127, 3115, 3128, 3112, 3112, 3115, 3112};
  ASSERT_EQ(w.GetPageCount(), 10);
  for (int i = 0; i < 10; ++i) {
    auto* p = static_cast<DWizardPage*>(w.GetPage(i));
    EXPECT_EQ(p->pageId, ids[i]);
    EXPECT_EQ(p->nextPage, next[i]) << ids[i];
    EXPECT_EQ(p->loadOnInit, ids[i] == 3112 || ids[i] == 3127 || ids[i] == 3128 ? 0 : 1) << ids[i];
    EXPECT_EQ(p->buttons, ids[i] == 3124 ? 2 : ids[i] == 3115 ? 5 : 3) << ids[i];
  }
  EXPECT_EQ(nt.mode, CG_MODE_INSTALL);
  EXPECT_EQ(w.GetKind(), 2);
  EXPECT_EQ(w.GetCaptionMsg(), 5170);
  EXPECT_TRUE(w.headerLoaded);
  EXPECT_TRUE(w.backgroundLoaded);
  Dcg95ServiceController c95(CG_KIND_SCHEDULER, obj_);
  DServiceWizard w95(&c95, &record_, CG_PAGE_FLAGS_95);
  std::vector<int> got;
  for (int i = 0; i < w95.GetPageCount(); ++i) got.push_back(static_cast<DWizardPage*>(w95.GetPage(i))->pageId);
  // The Windows 95 set keeps the relative order of the NT pages and drops the account page, the
  // remote machine, the service name and both service lists.
  EXPECT_EQ(got, (std::vector<int>{3124, 3115, 3127, 3112, 3129}));
}

TEST_F(ServiceWizard, InstallOnNtWalksEveryPageAndInstallsTheService) {
  // A "file" step answers the dialog opened by the click before it, so the two must stay next to
  // each other. The options file path then comes from the dialog and not from typing.
  script({"next", "type 2261 Sched One", "next", "click 2018", "file C:\\work\\bxm.opt", "next",
          "type 2045 C:\\work\\s.log",
          "type 2050 C:\\work\\e.log", "click 2079", "next", "type 2247 NODE1", "type 2249 secret", "next",
          "click 2056", "next", "finish"});
  EXPECT_EQ(runNt(), 0);
  EXPECT_EQ(trail(), (std::vector<int>{3124, 3125, 3112, 3127, 3129, 3128, 3115}));
  // Not installed: only install is offered.
  EXPECT_TRUE(recorded("enable 2280 0"));
  EXPECT_TRUE(recorded("enable 2281 0"));
  EXPECT_TRUE(recorded("check 2279 1"));
  EXPECT_EQ(infoBox(24373), boxLine(0x2040, msg(24373)));
  // Checked through the service library, so it proves that Finish acted and did not just fill the
  // record.
  EXPECT_EQ(installed(), (std::vector<std::string>{"Sched One"}));
  EXPECT_EQ(prop(0), "Sched One");
  EXPECT_EQ(prop(21), "YES");
  EXPECT_EQ(prop(2), "C:\\work\\bxm.opt");   // from the file dialog
  EXPECT_TRUE(recorded("text 2175 C:\\work\\bxm.opt"));
  EXPECT_EQ(prop(11), "C:\\work\\s.log");
  EXPECT_EQ(prop(12), "C:\\work\\e.log");
  // The default YES was shown checked; the click cleared it.
  EXPECT_TRUE(recorded("check 2079 1"));
  EXPECT_EQ(prop(3), "NO");
  EXPECT_EQ(prop(4), "NODE1");
  EXPECT_EQ(prop(5), "secret");
  EXPECT_EQ(prop(13), "LocalSystem");
  EXPECT_EQ(prop(14), "");
  // Click 2056 chose manual start, which is stored as NO; the account test further down clicks
  // 2055 and gets YES.
  EXPECT_EQ(prop(7), "NO");
  EXPECT_EQ(prop(19), "NO");
  // The password edit shows stars only.
  EXPECT_TRUE(recorded("type 2249 ******"));
  // The sheet ended by its Finish button, which together with the result 0 sets this run apart
  // from a cancelled one.
  EXPECT_TRUE(recorded("sheet end " + std::to_string(ID_WIZFINISH)));
  // The service's settings went into the options file.
  EXPECT_NE(got("C:\\work\\bxm.opt").find("PASSWORDACCESS GENERATE"), std::string::npos) << got("C:\\work\\bxm.opt");
}

TEST_F(ServiceWizard, BackRetracesTheJumpsNotTheSheetOrder) {
  install("Sched A");
  // The first Back goes from 3112 to 3137 and the second on to 3124. In the order the pages were
  // added, 3112 is preceded by 3127, so the expected trail holds only if the wizard remembers the
  // pages it actually came through.
  script({"next", "select 2075 Sched A", "next", "back", "back", "next", "next", "back", "next", "cancel"});
  EXPECT_EQ(runNt(), 101);
  EXPECT_EQ(trail(), (std::vector<int>{3124, 3137, 3112, 3137, 3124, 3137, 3112, 3137, 3112}));
  // Installed on NT: all three offered, update chosen.
  EXPECT_FALSE(recorded("enable 2279 0"));
  EXPECT_TRUE(recorded("check 2280 1"));
  EXPECT_EQ(mode_, CG_MODE_UPDATE);
  EXPECT_EQ(prop(0), "Sched A");
  // The update fetched the service's settings.
  EXPECT_EQ(prop(4), "NODEX");
}

TEST_F(ServiceWizard, UpdateFinishesWithTheUpdateMessageAndPreselectsTheName) {
  install("Alpha");
  install("Sched B");
  // Lower case on purpose: the entry Sched B must be found from "sched", so the match ignores
  // case. The script has no select step, and the second Next passes only because this preselection
  // was made.
  record_.setText(0, "sched");
  script({"next", "next", "type 2175 C:\\work\\bxm.opt", "next", "next", "type 2249 pw", "next", "next",
          "finish"});
  EXPECT_EQ(runNt(), 0);
  // Filled last to first; the name of the record picked by its beginning.
  EXPECT_TRUE(recorded("cursel 2075 0")) << "Sched B is listed first";
  EXPECT_EQ(prop(0), "Sched B");
  EXPECT_EQ(trail(), (std::vector<int>{3124, 3137, 3112, 3127, 3129, 3128, 3115}));
  EXPECT_EQ(infoBox(24374), boxLine(0x2040, msg(24374)));
}

TEST_F(ServiceWizard, RemoveOnNtGoesThroughTheListAndBackFromTheEnd) {
  install("Sched R");
  // The second Next comes with nothing selected and is refused with message 24358, so 3136 is not
  // shown anew at that point. After Back, the last Next passes without another select step, which
  // shows that the choice in the list survives leaving the page.
  script({"click 2281", "next", "next", "select 2272 Sched R", "next", "back", "next", "finish"});
  EXPECT_EQ(runNt(), 0);
  EXPECT_EQ(errorBox(24358), boxLine(0x2010, msg(24358)));
  EXPECT_EQ(trail(), (std::vector<int>{3124, 3136, 3115, 3136, 3115}));
  EXPECT_EQ(infoBox(24375), boxLine(0x2040, msg(24375)));
  EXPECT_TRUE(installed().empty());
}

TEST_F(ServiceWizard, AFailedFinishKeepsTheWizardOpen) {
  install("Sched F");
  hostFaultSet("bxmutil#41", ERROR_ACCESS_DENIED, 100);
  // Finish fails, the sheet stays on page 3115, and only the following cancel ends it. That is why
  // the result is 101, the page was shown once and no success box appears.
  script({"click 2281", "next", "select 2272 Sched F", "next", "finish", "cancel"});
  EXPECT_EQ(runNt(), 101);
  // Cleared before installed() is called, since that goes to the same library and should answer
  // without the fault.
  hostFaultClear();
  EXPECT_EQ(countOf("page 3115"), 1u);
  EXPECT_EQ(countOf("box 0x2040"), 0u);
  EXPECT_EQ(installed(), (std::vector<std::string>{"Sched F"}));
}

// Each page's refusal: the box, and the page stays.
TEST_F(ServiceWizard, ValidationBoxesKeepThePage) {
  // The last step of each case is the refused Next. For the remote directory, both a bare "c" and
  // a share name are refused, while d:\orva passes in the remote machine test. The two passwords
  // Pass and pass differ only in case and are refused as well.
  struct Case {
    std::vector<std::string> steps;
    int stays;       // the page still shown after the refused next
    // 0 marks the case whose message is formatted with a file name, so that no fixed text can be
    // looked up for it.
    unsigned msg;    // its error box
  } cases[] = {
      {{"next", "next"}, 3125, 24370},
      {{"next", "type 2261 S", "click 2264", "next", "type 2383 c", "next"}, 3126, 5185},
      {{"next", "type 2261 S", "click 2264", "next", "type 2383 \\\\srv\\share", "next"}, 3126, 5185},
      {{"next", "type 2261 S", "next", "type 2175 C:\\work\\none.opt", "next"}, 3112, 0},
      {{"next", "type 2261 S", "next", "type 2175 C:\\work\\bxm.opt", "next", "next", "type 2247 NODE 1", "next"},
       3129, 24359},
      {{"next", "type 2261 S", "next", "type 2175 C:\\work\\bxm.opt", "next", "next", "type 2247 N", "next",
        "click 2275", "next"},
       3128, 24344},
      {{"next", "type 2261 S", "next", "type 2175 C:\\work\\bxm.opt", "next", "next", "type 2247 N", "next",
        "click 2275", "type 2058 DOM\\me", "type 2059 Pass", "type 2036 pass", "next"},
       3128, 24368},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps.back() + " on " + std::to_string(c.stays));
    uiReset();
    // Needed after every uiReset in the middle of a test, so that the wizard finds its texts in
    // the program's bundle again.
    AfxSetResourceHandle(programBundle_);
    // A fresh record for each case, so that a value stored by an earlier one, such as the service
    // name S, cannot fill in a page of the next.
    record_ = DcgServiceRecord();
    for (const auto& s : c.steps) uiScriptPush(s);
    // If the Next were accepted by mistake, this cancel would fall on a later page, and the last
    // id of the trail would differ from stays.
    uiScriptPush("cancel");
    EXPECT_EQ(runNt(), 101);
    std::vector<int> t = trail();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), c.stays);
    if (c.msg) {
      EXPECT_EQ(errorBox(c.msg), boxLine(0x2010, msg(c.msg)));
    } else {
      char text[NL_OUTBUF_SIZE];
      nlGetMsg(DcgRCMap::cgMap(406), text, "C:\\work\\none.opt");
      EXPECT_EQ(boxLine(0x2010, text).substr(0, 4), "box ") << text;
    }
    // This holds for the case without a message number too: each refusal shows a single error box.
    EXPECT_EQ(countOf("box 0x2010"), 1u);
  }
}

TEST_F(ServiceWizard, ABadNodeNameIsUndoneAndSelected) {
  // Two texts are typed in turn, so the undo has an earlier entry, GOOD, behind it. The blank in
  // BAD NAME is what gets the second one refused.
  script({"next", "type 2261 S", "next", "type 2175 C:\\work\\bxm.opt", "next", "next", "type 2247 GOOD",
          "type 2247 BAD NAME", "next", "cancel"});
  EXPECT_EQ(runNt(), 101);
  EXPECT_TRUE(recorded("undo 2247"));
  EXPECT_TRUE(recorded("focus 2247"));
  EXPECT_TRUE(recorded("sel 2247 0 -1"));
  EXPECT_TRUE(recorded("caret 2247"));
  EXPECT_EQ(errorBox(24359), boxLine(0x2010, msg(24359)));
  EXPECT_TRUE(recorded("limit 2247 64"));
  EXPECT_TRUE(recorded("limit 2249 64"));
  // Without a cluster service the check box is hidden and cleared.
  EXPECT_TRUE(recorded("show 2387 0"));
}

TEST_F(ServiceWizard, AnEmptyNodeNameShowsTwoBoxes) {
  // The step "type 2247 " has nothing after the blank and so empties the edit. One Next then
  // brings up the message mapped from 400 and the general node name message 24359, where a name
  // with a blank in it gets the latter alone.
  script({"next", "type 2261 S", "next", "type 2175 C:\\work\\bxm.opt", "next", "next", "type 2247 ", "next",
          "cancel"});
  EXPECT_EQ(runNt(), 101);
  EXPECT_EQ(countOf("box 0x2010"), 2u);
  EXPECT_EQ(errorBox(DcgRCMap::cgMap(400)), boxLine(0x2010, msg(DcgRCMap::cgMap(400))));
  EXPECT_EQ(errorBox(24359), boxLine(0x2010, msg(24359)));
}

TEST_F(ServiceWizard, AnotherMachineGoesToTheRemotePageAndSkipsTheLocalFile) {
  // The "computer" step answers the browser opened by click 2386. The options file named here
  // exists nowhere on this host, yet page 3112 lets it pass without a box, because it belongs to
  // the other machine; a missing local file is refused there.
  script({"next", "type 2261 Far", "click 2264", "next", "click 2386", "computer FARPC", "type 2383 d:\\orva",
          "click 2268", "click 2063", "next", "type 2175 E:\\there\\dsm.opt", "next", "cancel"});
  EXPECT_EQ(runNt(), 101);
  EXPECT_EQ(trail(), (std::vector<int>{3124, 3125, 3126, 3112, 3127}));
  EXPECT_EQ(prop(21), "NO");
  EXPECT_EQ(prop(6), "FARPC");
  EXPECT_EQ(prop(1), "d:\\orva");
  EXPECT_EQ(prop(15), "YES");
  EXPECT_EQ(prop(16), "YES");
  EXPECT_EQ(prop(2), "E:\\there\\dsm.opt");
  EXPECT_EQ(countOf("box "), 0u);
  EXPECT_TRUE(recorded("browse computer 18|" + msg(24357))) << "the computer browser over the network";
}

TEST_F(ServiceWizard, TheAccountPageStoresTheSystemAccountWhateverTheEditsHold) {
  // The spelling differs from the stored form on purpose: the page must take it for the system
  // account in any case, and write back "LocalSystem" with an empty password. The run ends in a
  // cancel, so these values were stored by leaving the page, not by Finish.
  record_.setText(13, "localSYSTEM");
  record_.setText(7, "NO");
  script({"next", "type 2261 S", "next", "type 2175 C:\\work\\bxm.opt", "next", "next", "type 2247 N", "next",
          "next", "cancel"});
  EXPECT_EQ(runNt(), 101);
  EXPECT_EQ(trail().back(), 3115);
  EXPECT_TRUE(recorded("check 2057 1"));
  EXPECT_EQ(prop(13), "LocalSystem");
  EXPECT_EQ(prop(14), "");
  // Property 7 NO: manual start was shown and kept.
  EXPECT_EQ(prop(7), "NO");
}

TEST_F(ServiceWizard, AnAccountIsShownAndStoredWithItsPassword) {
  record_.setText(13, "DOM\\svc");
  // Both password edits must hold the same text for Next to pass. The account itself is not typed:
  // it is shown from the record and stored again unchanged.
  script({"next", "type 2261 S", "next", "type 2175 C:\\work\\bxm.opt", "next", "next", "type 2247 N", "next",
          "type 2059 Pw1", "type 2036 Pw1", "click 2055", "next", "cancel"});
  EXPECT_EQ(runNt(), 101);
  EXPECT_TRUE(recorded("check 2275 1"));
  EXPECT_TRUE(recorded("text 2058 DOM\\svc"));
  EXPECT_EQ(prop(13), "DOM\\svc");
  EXPECT_EQ(prop(14), "Pw1");
  EXPECT_EQ(prop(7), "YES");
}

TEST_F(ServiceWizard, HelpOfEachPageOpensItsContext) {
  script({"sheethelp", "next", "sheethelp", "cancel"});
  EXPECT_EQ(runNt(), 101);
  EXPECT_TRUE(recorded("help bxchenu.hlp|1|0x80000910"));
  EXPECT_TRUE(recorded("help bxchenu.hlp|1|0x8000090C"));
}

// ---- Windows 95 ----
class ServiceWizard95 : public ServiceWizard {
 protected:
  void SetUp() override {
    // The base setup comes first, since it prepares the simulated host on which the registry key
    // and the folder are then made.
    ServiceWizard::SetUp();
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, CG_STARTUP_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const char folder[] = "C:\\Startup";
    // sizeof counts the terminating zero, which belongs to the data of a REG_SZ value.
    ASSERT_EQ(RegSetValueExA(k, "startup", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder), sizeof folder),
              ERROR_SUCCESS);
    RegCloseKey(k);
    ASSERT_TRUE(CreateDirectoryA("C:\\Startup", nullptr));
  }
  int run95() {
    Dcg95ServiceController c(CG_KIND_SCHEDULER, obj_);
    return runWith(&c, CG_PAGE_FLAGS_95);
  }
  // The file has a fixed name in the startup folder, and its presence is what makes the service
  // count as installed on Windows 95.
  const std::string batch = "C:\\Startup\\QVT Scheduler Service.bat";
};

TEST_F(ServiceWizard95, InstallWritesTheBatchFileOverThreePages) {
  script({"next", "type 2175 C:\\work\\bxm.opt", "next", "next", "type 2247 NODE95", "next", "finish"});
  EXPECT_EQ(run95(), 0);
  EXPECT_EQ(trail(), (std::vector<int>{3124, 3112, 3127, 3129, 3115}));
  EXPECT_NE(got(batch).find("NODE95"), std::string::npos) << got(batch);
  EXPECT_EQ(infoBox(24373), boxLine(0x2040, msg(24373)));
  // No flag 8: the node page's check box is hidden, and the log page's is
  // not stored.
  EXPECT_TRUE(recorded("show 2387 0"));
  EXPECT_EQ(prop(3), "");
}

TEST_F(ServiceWizard95, WithTheBatchFileInstallIsOffAndRemoveGoesStraightToTheEnd) {
  // The content does not matter: a one-letter file is enough to switch install off and to
  // preselect update.
  put(batch, "x");
  script({"click 2281", "next", "finish"});
  EXPECT_EQ(run95(), 0);
  EXPECT_TRUE(recorded("enable 2279 0"));
  EXPECT_TRUE(recorded("check 2280 1"));
  EXPECT_EQ(trail(), (std::vector<int>{3124, 3115}));
  EXPECT_EQ(got(batch), "<missing>");
  EXPECT_EQ(infoBox(24375), boxLine(0x2040, msg(24375)));
}

// ---- cgRunServiceWizard ----
TEST_F(ServiceWizard, TheRunPicksTheControllerAndGivesZeroOr101) {
  script({"cancel"});
  EXPECT_EQ(cgRunServiceWizard(obj_, &record_), 101);
  EXPECT_EQ(countOf("page 3137"), 0u);
  // NT: ten pages were added; the record is the caller's.
  std::vector<int> o = hostBxmutilOrdinals();
  // SetUp emptied the call list, so a call found here comes from this run and shows that the NT
  // service library was used.
  EXPECT_NE(std::find(o.begin(), o.end(), 120), o.end());
  uiReset();
  AfxSetResourceHandle(programBundle_);
  // The same call on the same record must now choose the other controller from the host's system
  // alone.
  ASSERT_TRUE(hostSetOs("95", nullptr));
  script({"next", "cancel"});
  EXPECT_EQ(cgRunServiceWizard(obj_, &record_), 101);
  // Windows 95: no service-name page.
  EXPECT_EQ(trail(), (std::vector<int>{3124, 3112}));
  ASSERT_TRUE(hostSetOs("nt4", nullptr));
}

// ---- the intro sheet ----
TEST_F(ServiceWizard, TheIntroSheetRunsTheWizardAndStays) {
  // The first cancel and the second each end a wizard run started by the Next before them; the
  // third closes the intro sheet itself. The help request falls between the runs, when the intro
  // page is in front again.
  script({"next", "cancel", "sheethelp", "next", "cancel", "cancel"});
  EXPECT_EQ(cgRunIntroSheet(), 0);
  EXPECT_EQ(countOf("page 3140"), 1u);
  EXPECT_EQ(countOf("sheet modal"), 3u);   // the intro and two wizard runs
  EXPECT_TRUE(recorded("check 2150 1"));
  EXPECT_TRUE(recorded("show 2022 0"));
  EXPECT_TRUE(recorded("show 2064 0"));
  EXPECT_TRUE(recorded("icon big 3187"));
  EXPECT_TRUE(recorded("icon small 3187"));
  EXPECT_TRUE(recorded("title " + msg(5170)));
  EXPECT_TRUE(recorded("text 2149 " + msg(24117)));
  EXPECT_TRUE(recorded("text 2150 " + msg(24121)));
  EXPECT_TRUE(recorded("help bxchenu.hlp|1|0x80000900"));
  EXPECT_EQ(uiRecord().back(), "sheet end 2");
}

TEST_F(ServiceWizard, TheIntroPagesRecordOutlivesEachWizardRun) {
  DWizard sheet;
  sheet.SetCaptionMsg(5170);
  DSetupIntroPage page(&sheet, obj_, 0, 0);
  sheet.AddPage(&page);
  // First run: a name is entered, then the wizard is cancelled.  Second
  // run: update is not offered, so the name must come from the record.
  script({"next", "next", "type 2261 Kept Name", "next", "cancel", "next", "cancel", "cancel"});
  EXPECT_EQ(sheet.Run(), 101);
  EXPECT_EQ(page.wizardRuns, 2);
  EXPECT_EQ(page.lastResult, 101);
  EXPECT_EQ(std::string(cgPropText(&page.record, 0)), "Kept Name");
  // A choice click: Next while one is checked, none otherwise.
  sheet.posted.clear();
  page.OnCommand(2150);
  // What is posted follows the check states: with 2150 cleared nothing is checked, so the click on
  // 2022 posts 0.
  cgSetCheck(page.GetDlgItem(2150), 0);
  page.OnCommand(2022);
  EXPECT_EQ(sheet.posted, (std::vector<DWORD>{CG_WIZ_NEXT, 0}));
}

}  // namespace
