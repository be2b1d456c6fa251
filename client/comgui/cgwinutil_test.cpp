// The shared window routines: buttons, texts cut at 1,024 bytes, the edit
// length check and its box, printable words, and the three browsers with
// their results, flags, buffers and the current directory.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "cgrcmap.h"
#include "cgwintest.h"
#include "cgwinutil.h"
#include "win/winfs.h"

namespace {

// Runs the shared window routines against the simulated host and window layer. Controls are plain
// CWnd objects whose members the tests set directly, while the pickers take their answers from
// steps queued with uiScriptPush; a picker that finds no step counts as cancelled. Failures of
// system calls are forced with hostFaultSet, and boxes, titles and flags are read back from the
// record. The fixture adds nothing of its own to WindowTest.
class WinUtil : public cgwintest::WindowTest {};

TEST_F(WinUtil, ChecksAndTexts) {
  CWnd b;
  cgSetCheck(&b, 1);
  EXPECT_EQ(cgIsChecked(&b), 1);
  cgSetCheck(&b, 2);   // anything but 1 unchecks
  EXPECT_EQ(cgIsChecked(&b), 0);
  b.SetCheck(2);       // the indeterminate state is not checked
  EXPECT_EQ(cgIsChecked(&b), 0);

  CWnd e;
  e.kind = UI_EDIT;
  cgSetWindowText(&e, DFccString("node1"));
  EXPECT_EQ(e.text, "node1");
  // An empty DFccString must clear the control and not leave "node1" in it.
  cgSetWindowText(&e, DFccString());
  EXPECT_EQ(e.text, "");
  // 1,500 bytes exceed the 1,024-byte buffers, so both readers must stop at 1,023 and leave room
  // for the terminator.
  e.text = std::string(1500, 'x');
  DFccString s;
  EXPECT_EQ(cgGetWindowText(s, &e).length(), 1023);
  char buf[CG_WINDOW_TEXT_MAX];
  EXPECT_EQ(cgGetWindowTextBuf(&e, buf), 1023);
  EXPECT_EQ(strlen(buf), 1023u);
  cgShowWindow(&e, 0);
  EXPECT_FALSE(e.IsWindowVisible());
  cgEnableWindow(&e, 0);
  EXPECT_FALSE(e.IsWindowEnabled());
  // msg asks the catalogue through a buffer of its own, so the two texts are fetched
  // independently.
  EXPECT_EQ(std::string(cgMsgText(15905)), msg(15905));
}

TEST_F(WinUtil, EditLengthCheck) {
  // Both bounds are inclusive: with 1 to 3, "abc" passes and "abcd" fails. The empty text fails
  // although its minimum is 0, and " a " passes because one non-blank is enough.
  struct Case {
    const char* text;
    int min, max, ok;
  } cases[] = {{"abc", 1, 3, 1}, {"abcd", 1, 3, 0}, {"", 0, 5, 0},  {"   ", 1, 5, 0},
               {" a ", 1, 5, 1}, {"ab", 3, 8, 0},   {"a", 1, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Without this, a box from an earlier case would satisfy or spoil the check of the present
    // one.
    uiRecordClear();
    CWnd e;
    e.kind = UI_EDIT;
    e.text = c.text;
    EXPECT_EQ(cgCheckEditLength(&e, c.min, c.max), c.ok);
    if (c.ok) EXPECT_EQ(countOf("box"), 0u);
    else EXPECT_TRUE(recorded(errorBox(DcgRCMap::cgMap(400))));
  }
}

TEST_F(WinUtil, PrintableWord) {
  // The cases sit on both sides of the limits: a space (0x20) fails and '!' (0x21) passes, while
  // 0x7F is refused separately above them.
  struct Case {
    const char* text;
    int ok;
  } cases[] = {{"NODE_1", 1}, {"", 0}, {nullptr, 0}, {"a b", 0}, {"tab\there", 0}, {"bell\x07", 0},
               {"del\x7f", 0}, {"x", 1}, {"!#$%", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "null");
    EXPECT_EQ(cgIsPrintableWord(c.text), c.ok);
  }
}

TEST_F(WinUtil, BrowseFolderResults) {
  char path[CG_FOLDER_PATH_SIZE] = "old";
  uiScriptPush("folder C:\\data");
  EXPECT_EQ(cgBrowseFolder(path, "T"), 0);
  EXPECT_STREQ(path, "C:\\data");
  EXPECT_TRUE(recorded("browse folder 17|T"));   // rooted at the drives
  // The one queued step is used up, so this call is a cancel and must empty the path left by the
  // first.
  EXPECT_EQ(cgBrowseFolder(path, "T"), 101);
  EXPECT_STREQ(path, "");
  hostFaultSet("SHGetMalloc", ERROR_NOT_ENOUGH_MEMORY, 1);
  // The allocator is asked for before the path is touched, so a marker written here must survive
  // the failure.
  strcpy(path, "kept");
  EXPECT_EQ(cgBrowseFolder(path, "T"), 102);
  EXPECT_STREQ(path, "kept");
}

TEST_F(WinUtil, BrowseComputerResults) {
  char name[CG_COMPUTER_SIZE] = "";
  uiScriptPush("computer HOST9");
  EXPECT_EQ(cgBrowseComputer(name, 24357), 0);
  EXPECT_STREQ(name, "HOST9");
  EXPECT_TRUE(recorded("browse computer 18|" + msg(24357)));   // the network's root
  strcpy(name, "HOST9");
  EXPECT_EQ(cgBrowseComputer(name, 24357), 0);   // cancelled: left as it was
  EXPECT_STREQ(name, "HOST9");
  hostFaultSet("SHGetMalloc", ERROR_NOT_ENOUGH_MEMORY, 1);
  // Fails at the shell allocator, before any browser is opened.
  EXPECT_EQ(cgBrowseComputer(name, 24357), 102);
}

TEST_F(WinUtil, FileDialogFlagsResultsAndDirectory) {
  ASSERT_TRUE(CreateDirectoryA("C:\\work", nullptr));
  // Gives the dialog a known directory to restore, which is checked after three dialogs.
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\work"));
  char path[CG_FILE_PATH_SIZE] = "";
  uiScriptPush("file C:\\x\\dsm.opt");
  EXPECT_EQ(cgFileDialog(path, "Pick", 1), 0);
  EXPECT_STREQ(path, "C:\\x\\dsm.opt");
  // Hide read-only, overwrite prompt, share-aware, path and file must exist.
  EXPECT_TRUE(recorded("file open 0x5806|Pick"));
  uiScriptPush("file C:\\y.txt");
  EXPECT_EQ(cgFileDialog(path, "Save", 0), 0);
  EXPECT_TRUE(recorded("file save 0x5806|Save"));
  // No step is queued, so this is a cancel, and the path must still be the one from the save.
  EXPECT_EQ(cgFileDialog(path, "Pick", 1), IDCANCEL);
  EXPECT_STREQ(path, "C:\\y.txt");
  char cur[MAX_PATH];
  GetCurrentDirectoryA(sizeof cur, cur);
  EXPECT_STREQ(cur, "C:\\work");
  // A short buffer gets a cut, terminated path.
  char small[6];
  uiScriptPush("file C:\\long\\name");
  EXPECT_EQ(cgFileDialog(small, "Pick", 1, sizeof small), 0);
  // Size 6 leaves five characters and the terminator: "C:\lo".
  EXPECT_STREQ(small, "C:\\lo");
}

TEST_F(WinUtil, FileDialogFailures) {
  char path[CG_FILE_PATH_SIZE] = "";
  // The result and the box have separate columns because they can differ. When the directory
  // cannot be restored, the box is for 105, but the result is still the dialog's own IDCANCEL, as
  // no file step is queued.
  struct Case {
    const char* fault;
    DWORD err;
    int rc;
    int boxCode;
  } cases[] = {{"GetCurrentDirectory", ERROR_ACCESS_DENIED, 105, 105},
               {"GetOpenFileName", CDERR_MEMALLOCFAILURE, 102, 102},
               {"SetCurrentDirectory", ERROR_ACCESS_DENIED, IDCANCEL, 105}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    uiRecordClear();
    hostFaultSet(c.fault, c.err, 1);
    EXPECT_EQ(cgFileDialog(path, "Pick", 1), c.rc);
    EXPECT_TRUE(recorded(errorBox(DcgRCMap::cgMap(c.boxCode))));
    // Removes a fault that was not used up, so that it cannot reach the next case.
    hostFaultClear();
  }
}

TEST_F(WinUtil, BoxDisplayIsTaskModal) {
  uiScriptPush("box IDNO");
  EXPECT_EQ(cgWindowBoxDisplay("Sure?", "Cap", MB_ICONQUESTION | MB_YESNO), IDNO);
  // 0x20 for the question icon, 4 for Yes and No, and the 0x2000 of MB_TASKMODAL that the routine
  // adds make 0x2024.
  EXPECT_TRUE(recorded("box 0x2024|Cap|Sure?"));
}

}  // namespace
