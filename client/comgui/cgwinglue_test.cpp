// The seams joined to the window layer: the option-error dialog, the wait
// cursor, the output sink's window, the prompt callback, and the bundle
// loader that takes only bare names beside the program.
#include "cgwinglue.h"
#include <cstring>
#include "cgabout.h"
#include "cgengine.h"
#include "cgoutput.h"
#include "cgprompt.h"
#include "cgsetup.h"
#include "cgwintest.h"
#include "orva/host.h"

namespace {

// Checks the seams through the installed tables: SetUp calls cgInstallWindowUi, and the tests
// fetch the engine or application table, call its function pointers and compare the results and
// the window layer's record. Input for a modal dialog is queued before the call that opens it. The
// tables, the resource handle and the help path are shared state, so SetUp sets them, and TearDown
// removes the tables before the base class closes the catalogue.
class Glue : public cgwintest::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // The base class's templates lack dialog 3005, so it is appended here. Loading again frees the
    // earlier bundle and makes the new one the resource handle.
    loadBundle("dialog 3005\ncontrol 2300 static\n"
               "control 1564 static\ncontrol 1569 edit readonly\ncontrol 1565 static\ncontrol 1570 edit readonly\n"
               "control 1567 static\ncontrol 1571 edit readonly\ncontrol 1566 static\ncontrol 1572 edit readonly\n"
               "control 1568 static\ncontrol 1573 edit readonly\ncontrol 1 button\ncontrol 1851 button\n"
               "string 101 OLE text\n");
    cgInstallWindowUi();
    AfxGetApp()->m_pszHelpFilePath = "bxchenu.hlp";
    // Drops what the set-up recorded, because the wait-cursor test compares the whole record.
    uiRecordClear();
  }
  void TearDown() override {
    cgSetEngineUi(nullptr);
    cgSetAppUi(nullptr);
    WindowTest::TearDown();
  }
};

TEST_F(Glue, TheOptionErrorDialogShowsItsFiveFieldsAndHelp) {
  const cgEngineUi* ui = cgGetEngineUi();
  ASSERT_NE(ui->optionErrorDialog, nullptr);
  // The steps must be queued first, since the call below returns only when the dialog has closed.
  // Typing into the read-only 1569 must be refused, the help button must leave the dialog open,
  // and Enter must end it with 1.
  uiScriptPush("type 1569 changed");
  uiScriptPush("click 1851");
  uiScriptPush("enter");
  ui->optionErrorDialog("C:\\work\\bxm.opt", "12", "BOGUS  yes", "BOGUS", "the message");
  // The order counts: it is the order in which OnInitDialog sets the texts, with label 1567 ahead
  // of 1566.
  const std::string want[] = {"window 3005 modal",
                              "caption 3005 " + msg(15851),
                              "text 2300 " + msg(15851),
                              "text 1564 " + msg(15852),
                              "text 1569 C:\\work\\bxm.opt",
                              "text 1565 " + msg(15853),
                              "text 1570 12",
                              "text 1567 " + msg(15854),
                              "text 1571 BOGUS  yes",
                              "text 1566 " + msg(15855),
                              "text 1572 BOGUS",
                              "text 1568 " + msg(15856),
                              "text 1573 the message",
                              "text 1 " + msg(15404),
                              "text 1851 " + msg(15820),
                              "refused type 1569 changed",
                              "help bxchenu.hlp|1|0x8000073B",
                              "end 3005 1"};
  std::vector<std::string> got;
  // Keeps only the lines that start with one of these six words, so other kinds of record lines do
  // not disturb the exact comparison.
  for (const auto& l : uiRecord())
    if (l.rfind("window", 0) == 0 || l.rfind("caption", 0) == 0 || l.rfind("text", 0) == 0 ||
        l.rfind("refused", 0) == 0 || l.rfind("help", 0) == 0 || l.rfind("end", 0) == 0)
      got.push_back(l);
  EXPECT_EQ(got, std::vector<std::string>(std::begin(want), std::end(want)));
}

TEST_F(Glue, TheWaitCursorSinkAndPrompt) {
  const cgEngineUi* ui = cgGetEngineUi();
  ui->beginWaitCursor();
  ui->restoreWaitCursor();
  ui->endWaitCursor();
  EXPECT_EQ(uiRecord(), (std::vector<std::string>{"cursor wait on", "cursor wait again", "cursor wait off"}));
  EXPECT_EQ(ui->promptCallback, &cgPromptCallback);
  EXPECT_EQ(ui->sinkCallback, &cgTraceSinkCallback);
  loadBundle("");   // the output window's template
  void* sink = ui->sinkCreate();
  ASSERT_NE(sink, nullptr);
  // The callback must answer 0, and by the time it returns the modeless output window must be in
  // the record.
  EXPECT_EQ(ui->sinkCallback(0, "first line\n", sink), 0);
  EXPECT_TRUE(recorded("window 3059 modeless"));
  ui->sinkDelete(sink);
}

TEST_F(Glue, TheBundleLoaderTakesBareNamesBesideTheProgramOnly) {
  const cgAppUi* app = cgGetAppUi();
  // The tests run beside the program's own bundle.
  ASSERT_TRUE(hostMapDrive('Y', ORVA_BIN_DIR));
  // Drive Y gives the program's directory a Windows name, which the loader needs from
  // hostWindowsPath.
  void* lib = app->loadLibrary("bxc30enu.dll");
  ASSERT_NE(lib, nullptr);
  // The empty name and the three with a colon or slash fail the name check. The last is a bare
  // name, so it passes that check and must fail at the load itself.
  for (const char* bad : {"", "Y:\\bxc30enu.dll", "..\\bin\\bxc30enu.dll", "bin/bxc30enu.dll", "bxc30deu.dll"})
    EXPECT_EQ(app->loadLibrary(bad), nullptr) << bad;
  app->setResourceHandle(lib);
  EXPECT_EQ(AfxGetResourceHandle(), (HINSTANCE)lib);
  // Read while the bundle is still loaded, because loadString looks in the current resource
  // handle.
  EXPECT_EQ(app->loadString(101), "The OLE libraries could not be initialized.");
  app->freeLibrary(lib);
  // The pointer that SetUp stored comes back, and the new one is in place afterwards.
  EXPECT_STREQ(app->setHelpPath("bxchdeu.hlp"), "bxchenu.hlp");
  EXPECT_STREQ(AfxGetApp()->m_pszHelpFilePath, "bxchdeu.hlp");
  EXPECT_EQ(app->runIntroSheet, &cgRunIntroSheet);
  hostSetUserDefaultLangID(0x0407);
  EXPECT_EQ(app->userDefaultLangId(), 0x0407u);
  hostSetUserDefaultLangID(0);
  // The fault hits one call only, so the second oleInit shows that a failure is not remembered.
  hostFaultSet("OleInitialize", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(app->oleInit(), 0);
  EXPECT_EQ(app->oleInit(), 1);
}

}  // namespace
