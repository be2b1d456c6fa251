// The scripted window layer: bundles, modal loops driven by steps, the
// wizard sheet's page-decided moves and posted buttons, boxes, DIB
// conversion and blits, the common dialogs.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"
#include "win/winui.h"

namespace {

// Script, record and faults are process-wide state, so both ends of a test reset them; a step or
// fault left over from one test would otherwise act in the next. The bundle handle belongs to the
// fixture and TearDown frees it.
class WinUi : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    uiReset();
  }
  void TearDown() override {
    if (bundle_) uiFreeBundle(bundle_);
    uiReset();
    hostFaultClear();
    HostTest::TearDown();
  }
  // CREATE_ALWAYS replaces an existing file, which lets a test write the same name again in a
  // loop. A failed ASSERT leaves this helper only, not the test that called it.
  static void writeHostFile(const char* name, const std::string& body) {
    HANDLE f = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(f, body.data(), (DWORD)body.size(), &put, nullptr));
    CloseHandle(f);
  }
  // Dialogs are made from an id alone, so the bundle must also become the resource handle before
  // one is run. Call this once per test: bundle_ holds a single handle, and TearDown frees just
  // that one.
  void load(const std::string& body) {
    writeHostFile("C:\\ui.res", body);
    bundle_ = uiLoadBundle("C:\\ui.res");
    ASSERT_NE(bundle_, nullptr) << GetLastError();
    AfxSetResourceHandle(bundle_);
  }
  // Matches a whole line exactly, anywhere in the record. It says nothing about order or repeats;
  // tests that need those read uiRecord themselves.
  static bool recorded(const std::string& line) {
    const auto& r = uiRecord();
    return std::find(r.begin(), r.end(), line) != r.end();
  }
  HINSTANCE bundle_ = nullptr;
};

// A control line belongs to the dialog line above it. The radios 1002 and 1003 share group 1, and
// 600 to 602 are bare templates for the sheet's pages.
const char* const kBundle =
    "# test bundle\n"
    "string 101 OLE failed\n"
    "dialog 500 size 100 50 Caption here\n"
    "control 1000 edit limit 5\n"
    "control 1001 edit password\n"
    "control 1002 radio group 1\n"
    "control 1003 radio group 1\n"
    "control 1004 check\n"
    "control 1005 listbox\n"
    "control 1006 button disabled\n"
    "dialog 600\n"
    "dialog 601\n"
    "dialog 602\n";

TEST_F(WinUi, BundleLinesAndFailures) {
  load(kBundle);
  char buf[8];
  // The count leaves out the terminator: 8 bytes hold 7 characters of the 10 in the string.
  EXPECT_EQ(LoadStringA(bundle_, 101, buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "OLE fai");
  EXPECT_EQ(LoadStringA(bundle_, 102, buf, sizeof buf), 0);

  EXPECT_EQ(uiLoadBundle("C:\\absent.res"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  // Each body breaks one rule of the format, such as a hex string with a non-hex digit (0g) or
  // with an odd number of digits (abc). All must give ERROR_BAD_FORMAT, distinct from the missing
  // file above.
  struct Case {
    const char* body;
  } bad[] = {{"control 5 edit\n"},              // no dialog above it
             {"dialog 1\ncontrol 5 slider\n"},  // unknown class
             {"dialog 1\ncontrol 5 edit limit x\n"},
             {"bitmap 7 0g\n"},
             {"bitmap 7 abc\n"},
             {"string x y\n"},
             {"frame 1\n"}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.body);
    writeHostFile("C:\\bad.res", c.body);
    EXPECT_EQ(uiLoadBundle("C:\\bad.res"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_FORMAT);
  }
  // The file named here loaded well in load(), so the failure can come only from the planted
  // fault.
  hostFaultSet("uiLoadBundle", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(uiLoadBundle("C:\\ui.res"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
}

// Notes which handlers the modal loop calls, and in what order, without changing how the dialog
// closes.
struct Probe : CDialog {
  explicit Probe(UINT id) : CDialog(id) {}
  std::vector<int> commands;
  std::vector<int> helps;
  int inits = 0;
  BOOL OnInitDialog() override {
    ++inits;
    return TRUE;
  }
  // The base call has to stay: it is what lets IDOK end the modal loop. Noting the id first puts
  // the closing command in the list too.
  BOOL OnCommand(int id) override {
    commands.push_back(id);
    return CDialog::OnCommand(id);
  }
  BOOL OnHelpInfo(int id) override {
    helps.push_back(id);
    return TRUE;
  }
};

TEST_F(WinUi, ModalDialogTakesSteps) {
  load(kBundle);
  Probe d(500);
  // Steps are queued before DoModal, because the call returns only when the loop has ended and
  // takes its input from the queue.
  uiScriptPush("type 1000 abcdefgh");
  uiScriptPush("type 1001 secret");
  uiScriptPush("click 1002");
  uiScriptPush("click 1003");
  uiScriptPush("click 1004");
  uiScriptPush("click 1006");   // disabled: refused
  uiScriptPush("help 1000");
  uiScriptPush("box IDYES");    // no box asked for: dropped
  uiScriptPush("enter");
  EXPECT_EQ(d.DoModal(), IDOK);
  EXPECT_EQ(d.inits, 1);
  EXPECT_EQ(d.text, "Caption here");
  EXPECT_EQ(d.GetDlgItem(1000)->text, "abcde");   // cut at the limit
  EXPECT_EQ(d.GetDlgItem(1001)->text, "secret");
  EXPECT_EQ(d.GetDlgItem(1002)->GetCheck(), 0);   // the group's other radio took it
  EXPECT_EQ(d.GetDlgItem(1003)->GetCheck(), 1);
  EXPECT_EQ(d.GetDlgItem(1004)->GetCheck(), 1);
  // Typing sends no command, and the refused click on 1006 never reaches the handler. Enter
  // arrives as IDOK, after the clicks.
  EXPECT_EQ(d.commands, (std::vector<int>{1002, 1003, 1004, IDOK}));
  EXPECT_EQ(d.helps, std::vector<int>{1000});
  // A password field keeps its real text in the control, while the record gets one asterisk per
  // character, six for "secret".
  EXPECT_TRUE(recorded("type 1001 ******"));
  EXPECT_TRUE(recorded("refused click 1006"));
  EXPECT_TRUE(recorded("unused box IDYES"));
  // The line carries the dialog's id and its result, here IDOK, which is 1.
  EXPECT_TRUE(recorded("end 500 1"));
}

TEST_F(WinUi, ModalEndsWhenTheScriptRunsOutAndMissingTemplateFails) {
  load(kBundle);
  Probe d(500);
  // With no steps queued the loop must end as a cancel; waiting for input would hang the test run.
  EXPECT_EQ(d.DoModal(), IDCANCEL);
  EXPECT_TRUE(recorded("script ended"));
  Probe none(999);
  EXPECT_EQ(none.DoModal(), -1);
  EXPECT_TRUE(recorded("window 999 missing"));
  // The template for 500 exists, so -1 comes from the fault. It strikes before OnInitDialog, which
  // is why inits stays 0.
  hostFaultSet("DoModal", ERROR_NOT_ENOUGH_MEMORY, 1);
  Probe f(500);
  EXPECT_EQ(f.DoModal(), -1);
  EXPECT_EQ(f.inits, 0);
}

TEST_F(WinUi, ListBoxFindsByPrefixAndWraps) {
  CWnd l;
  // The list box works as a bare object, with no dialog or template behind it; only its kind is
  // set by hand.
  l.kind = UI_LISTBOX;
  l.AddString("Alpha");
  l.AddString("beta");
  l.AddString("Alpine");
  EXPECT_EQ(l.FindString(-1, "al"), 0);
  // The search starts after the given index and ignores case. From 0 it tries "beta", then finds
  // "Alpine" at 2; -1 means start at the first item.
  EXPECT_EQ(l.FindString(0, "AL"), 2);
  EXPECT_EQ(l.FindString(2, "al"), 0);   // wraps to the start
  EXPECT_EQ(l.FindString(-1, "gamma"), LB_ERR);
  // Three items give the indexes 0 to 2, so 3 is one past the end. The refused call leaves nothing
  // selected.
  EXPECT_EQ(l.SetCurSel(3), LB_ERR);
  EXPECT_EQ(l.GetCurSel(), LB_ERR);
  EXPECT_EQ(l.SetCurSel(1), 1);
  char buf[16];
  EXPECT_EQ(l.GetText(1, buf), 4);
  EXPECT_STREQ(buf, "beta");
  l.ResetContent();
  EXPECT_EQ(l.GetCount(), 0);
  EXPECT_EQ(l.GetCurSel(), LB_ERR);
}

TEST_F(WinUi, MessageBoxAnswersAndRecords) {
  // A null step means no answer is scripted, and the box then takes its default: OK, Retry or Yes
  // here. A scripted answer may be a name or a number, as "box 2" gives IDCANCEL.
  struct Case {
    UINT type;
    const char* step;
    int answer;
  } cases[] = {{MB_OK | MB_ICONERROR, nullptr, IDOK},
               {MB_RETRYCANCEL, nullptr, IDRETRY},
               {MB_YESNO, nullptr, IDYES},
               {MB_YESNO, "box IDNO", IDNO},
               {MB_RETRYCANCEL, "box 2", IDCANCEL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    uiRecordClear();
    if (c.step) uiScriptPush(c.step);
    EXPECT_EQ(MessageBoxA(nullptr, "the text", "cap", c.type | MB_TASKMODAL), c.answer);
    ASSERT_EQ(uiRecord().size(), 1u);
    char want[64];
    // The record holds the full flags, not just the button set: MB_RETRYCANCEL with MB_TASKMODAL
    // gives 0x2005.
    snprintf(want, sizeof want, "box 0x%X|cap|the text", c.type | MB_TASKMODAL);
    EXPECT_EQ(uiRecord()[0], want);
    // The step must be used up, or it would answer the next case's box.
    EXPECT_EQ(uiScriptLeft(), 0u);
  }
  // 0 is no button's id, so a caller can tell a box that failed from one that was answered.
  hostFaultSet("MessageBox", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(MessageBoxA(nullptr, "x", "y", MB_OK), 0);
}

// Pages that say where Next and Back go, and post their buttons.
struct Page : CPropertyPage {
  // next and back are what the handlers return to the sheet: 0 for the neighbouring page, -1 to
  // stay, or the id of the page to go to.
  Page(UINT id, intptr_t next, intptr_t back, DWORD b) : CPropertyPage(id), next_(next), back_(back), b_(b) {}
  intptr_t next_, back_;
  DWORD b_;
  int inits = 0, activations = 0, finishes = 0;
  BOOL finishResult = TRUE;
  BOOL OnInitDialog() override {
    ++inits;
    return TRUE;
  }
  BOOL OnSetActive() override {
    ++activations;
    // The sheet must have set its pointer in the page before it calls this handler, as the code
    // uses it unchecked.
    DWORD before = sheet->buttons;
    sheet->SetWizardButtons(b_);
    // Posted: not applied while this handler runs.
    EXPECT_EQ(sheet->buttons, before);
    return TRUE;
  }
  intptr_t OnWizardNext() override { return next_; }
  intptr_t OnWizardBack() override { return back_; }
  // A test sets finishResult to FALSE to have the page refuse, which keeps the sheet open.
  BOOL OnWizardFinish() override {
    ++finishes;
    return finishResult;
  }
};

TEST_F(WinUi, SheetMovesWherePagesSayAndAppliesPostedButtons) {
  load(kBundle);
  // Page 600 names 602 as its next, skipping 601, though 601 is its neighbour in the order added
  // below.
  Page a(600, 602, -1, PSWIZB_NEXT), b(601, 0, 0, PSWIZB_BACK | PSWIZB_FINISH), c(602, -1, 0, PSWIZB_BACK);
  CPropertySheet s;
  s.flags = PSH_WIZARD;
  s.AddPage(&a);
  s.AddPage(&b);
  s.AddPage(&c);
  uiScriptPush("back");     // a posted Next only: refused
  uiScriptPush("next");     // a -> 602 by id
  uiScriptPush("next");     // 602 says stay
  uiScriptPush("finish");   // 602 has no Finish: refused
  uiScriptPush("back");     // 0: the neighbour before, 601
  uiScriptPush("finish");
  // A finished wizard returns ID_WIZFINISH, not IDOK.
  EXPECT_EQ(s.DoModal(), ID_WIZFINISH);
  EXPECT_EQ(a.inits, 1);
  EXPECT_EQ(b.inits, 1);
  EXPECT_EQ(c.inits, 1);
  // The "next" that stays on 602 must not activate the page a second time.
  EXPECT_EQ(c.activations, 1);
  EXPECT_EQ(b.finishes, 1);
  std::vector<std::string> want = {"refused back", "refused finish"};
  for (auto& w : want) EXPECT_TRUE(recorded(w)) << w;
  // The other checks ignore order, so the page lines are picked out to prove the route 600, 602,
  // 601. A move that stays adds no line.
  std::vector<std::string> pages;
  for (auto& r : uiRecord())
    if (r.rfind("page ", 0) == 0) pages.push_back(r);
  EXPECT_EQ(pages, (std::vector<std::string>{"page 600", "page 602", "page 601"}));
}

TEST_F(WinUi, SheetStaysOpenWhenFinishRefusesAndCancels) {
  load(kBundle);
  Page a(600, 0, 0, PSWIZB_FINISH);
  a.finishResult = FALSE;
  CPropertySheet s;
  s.AddPage(&a);
  // The refused finish leaves the loop running, so the cancel step is still read and decides the
  // result.
  uiScriptPush("finish");
  uiScriptPush("cancel");
  EXPECT_EQ(s.DoModal(), IDCANCEL);
  EXPECT_EQ(a.finishes, 1);
  // A sheet with no pages has nothing to show and fails with -1 at once.
  CPropertySheet empty;
  EXPECT_EQ(empty.DoModal(), -1);
  // A first page without its template: nothing to show.
  Page none(999, 0, 0, PSWIZB_NEXT);
  CPropertySheet s2;
  s2.AddPage(&none);
  EXPECT_EQ(s2.DoModal(), -1);
  // A later one: Next stays where it was.
  Page first(600, 999, 0, PSWIZB_NEXT);
  CPropertySheet s3;
  s3.AddPage(&first);
  s3.AddPage(&none);
  // Next names 999, whose page was added but has no template. The sheet keeps the first page
  // without activating it again, and then ends as a cancel because no steps are left.
  uiScriptPush("next");
  EXPECT_EQ(s3.DoModal(), IDCANCEL);
  EXPECT_EQ(s3.GetActivePage(), &first);
  EXPECT_EQ(first.activations, 1);
}

// A 2x2 8-bit DIB, bottom-up, 4-byte rows, with a 256-entry table.
std::vector<uint8_t> dib8() {
  // 40 bytes of header, 1024 of colour table and 8 of pixels. A row of two 1-byte pixels is padded
  // to 4 bytes.
  std::vector<uint8_t> v(40 + 256 * 4 + 8, 0);
  // The fields are little-endian: size 40, width 2, height 2, one plane, 8 bits a pixel. The rest
  // stays zero, and a zero colour count means the full 256 entries.
  uint8_t hdr[40] = {40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 8, 0};
  memcpy(v.data(), hdr, 40);
  uint8_t* t = v.data() + 40;
  t[4 * 1 + 0] = 0x30;   // colour 1: B, G, R
  t[4 * 1 + 1] = 0x20;
  t[4 * 1 + 2] = 0x10;
  t[4 * 2 + 2] = 0xFF;   // colour 2: red
  // px[2] and px[3] are padding, so the second row starts at px[4]. The positive height makes the
  // first stored row the bottom one.
  uint8_t* px = t + 1024;
  px[0] = 1;   // bottom row: 1, 2
  px[1] = 2;
  px[4] = 2;   // top row: 2, 0
  px[5] = 0;
  return v;
}

TEST_F(WinUi, DibConversionAndBlits) {
  std::vector<uint8_t> d = dib8();
  auto* info = (BITMAPINFO*)d.data();
  // The pixels start after header and table, at byte 1064, while info supplies the colours.
  HBITMAP bm = CreateDIBitmap(nullptr, &info->bmiHeader, CBM_INIT, d.data() + 40 + 1024, info, DIB_RGB_COLORS);
  ASSERT_NE(bm, nullptr);
  BITMAP b;
  ASSERT_EQ(GetObjectA(bm, sizeof b, &b), (int)sizeof b);
  EXPECT_EQ(b.bmWidth, 2);
  EXPECT_EQ(b.bmHeight, 2);
  HDC mem = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(mem, bm);
  // uiPixel counts y from the top, so the row stored first is y 1. The table bytes 30 20 10 come
  // back as 0xFF102030, red first and with full alpha.
  EXPECT_EQ(uiPixel(mem, 0, 1), 0xFF102030u);   // bottom-left
  EXPECT_EQ(uiPixel(mem, 1, 1), 0xFFFF0000u);
  EXPECT_EQ(uiPixel(mem, 0, 0), 0xFFFF0000u);
  EXPECT_EQ(uiPixel(mem, 1, 0), 0xFF000000u);

  CWnd w;
  w.width = 4;
  w.height = 4;
  // White occurs nowhere in the source, so a pixel that is still white was not touched.
  w.canvas.assign(16, 0xFFFFFFFFu);
  HDC wd = GetDC(w.GetSafeHwnd());
  // The target covers x -1 to 0 and y 3 to 4, and only (0, 3) lies inside the 4x4 canvas. The
  // source must shift along with the cut, so that pixel comes from (1, 0), not (0, 0).
  EXPECT_TRUE(BitBlt(wd, -1, 3, 2, 2, mem, 0, 0, SRCCOPY));   // cut at the edges
  EXPECT_EQ(uiPixel(wd, 0, 3), 0xFF000000u);                  // source (1, 0)
  EXPECT_EQ(uiPixel(wd, 1, 3), 0xFFFFFFFFu);
  // Width doubles and height stays: columns 0 and 1 come from source column 0, columns 2 and 3
  // from column 1. So (2, 1) shows source (1, 1), which is red.
  EXPECT_TRUE(StretchBlt(wd, 0, 0, 4, 2, mem, 0, 0, 2, 2, SRCCOPY));
  EXPECT_EQ(uiPixel(wd, 1, 0), 0xFFFF0000u);
  EXPECT_EQ(uiPixel(wd, 2, 1), 0xFFFF0000u);
  EXPECT_EQ(uiPixel(wd, 3, 1), 0xFFFF0000u);
  EXPECT_EQ(uiPixel(wd, 0, 1), 0xFF102030u);
  ReleaseDC(w.GetSafeHwnd(), wd);
  // The old bitmap goes back first, since GDI objects should not be deleted while selected in a
  // device context.
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(bm);

  // Each copy of the good header has one field changed, so the refusal can only be due to that
  // field.
  BITMAPINFOHEADER bad = info->bmiHeader;
  bad.biBitCount = 16;
  EXPECT_EQ(CreateDIBitmap(nullptr, &bad, CBM_INIT, d.data(), info, DIB_RGB_COLORS), nullptr);
  bad = info->bmiHeader;
  bad.biSize = 12;
  EXPECT_EQ(CreateDIBitmap(nullptr, &bad, CBM_INIT, d.data(), info, DIB_RGB_COLORS), nullptr);
}

TEST_F(WinUi, PaletteNeedsVersion300) {
  // LOGPALETTE already contains one entry, so room for three more makes the four announced below.
  std::vector<uint8_t> mem(sizeof(LOGPALETTE) + 3 * sizeof(PALETTEENTRY));
  auto* lp = (LOGPALETTE*)mem.data();
  lp->palVersion = 0x300;
  lp->palNumEntries = 4;
  HPALETTE p = CreatePalette(lp);
  ASSERT_NE(p, nullptr);
  HDC dc = GetDC(nullptr);
  // With no palette selected there is nothing to realize. After SelectPalette the same call
  // returns the number of entries, 4.
  EXPECT_EQ(RealizePalette(dc), GDI_ERROR);
  SelectPalette(dc, p, FALSE);
  EXPECT_EQ(RealizePalette(dc), 4u);
  ReleaseDC(nullptr, dc);
  DeleteObject(p);
  lp->palVersion = 0x200;
  EXPECT_EQ(CreatePalette(lp), nullptr);
}

TEST_F(WinUi, CommonDialogsTakeScriptedAnswers) {
  char path[8];
  OPENFILENAMEA ofn{};
  ofn.lpstrFile = path;
  ofn.nMaxFile = sizeof path;
  ofn.lpstrTitle = "Pick";
  ofn.Flags = OFN_FILEMUSTEXIST;
  uiScriptPush("file C:\\dir\\file.txt");
  EXPECT_TRUE(GetOpenFileNameA(&ofn));
  // Seven characters and the terminator fill the 8 bytes, and the call still reports success.
  EXPECT_STREQ(path, "C:\\dir\\");   // cut at the buffer
  EXPECT_TRUE(recorded("file open 0x1000|Pick"));
  uiScriptPush("file cancel");
  EXPECT_FALSE(GetOpenFileNameA(&ofn));
  // Cancel and failure both return FALSE; only the extended error tells them apart, being 0 for a
  // cancel.
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  hostFaultSet("GetOpenFileName", CDERR_MEMALLOCFAILURE, 1);
  EXPECT_FALSE(GetOpenFileNameA(&ofn));
  EXPECT_EQ(CommDlgExtendedError(), (DWORD)CDERR_MEMALLOCFAILURE);

  IMalloc* m = nullptr;
  ASSERT_EQ(SHGetMalloc(&m), S_OK);
  LPITEMIDLIST root = nullptr;
  ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &root), S_OK);
  char name[MAX_PATH];
  BROWSEINFOA bi{};
  bi.pidlRoot = root;
  bi.pszDisplayName = name;
  bi.lpszTitle = "Folder";
  uiScriptPush("folder D:\\data\\sub");
  LPITEMIDLIST got = SHBrowseForFolderA(&bi);
  ASSERT_NE(got, nullptr);
  char full[MAX_PATH];
  EXPECT_TRUE(SHGetPathFromIDListA(got, full));
  EXPECT_STREQ(full, "D:\\data\\sub");
  EXPECT_STREQ(name, "sub");
  // The 17 is CSIDL_DRIVES, the root handed in through pidlRoot.
  EXPECT_TRUE(recorded("browse folder 17|Folder"));
  m->Free(got);
  EXPECT_EQ(SHBrowseForFolderA(&bi), nullptr);   // nothing scripted: cancel
  bi.ulFlags = BIF_BROWSEFORCOMPUTER;
  uiScriptPush("computer NODE7");
  got = SHBrowseForFolderA(&bi);
  ASSERT_NE(got, nullptr);
  // A computer has no file system path, so the conversion fails, though its name still arrives in
  // the display buffer.
  EXPECT_FALSE(SHGetPathFromIDListA(got, full));
  EXPECT_STREQ(name, "NODE7");
  m->Free(got);
  m->Free(root);
  // Planted last, because m was needed until now to free the lists the shell calls returned.
  hostFaultSet("SHGetMalloc", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_NE(SHGetMalloc(&m), S_OK);
}

TEST_F(WinUi, HelpFontsAndWaitCursorAreRecorded) {
  CWinApp app;
  app.m_pszHelpFilePath = "C:\\help.hlp";
  // Constructing the object is enough to make it the current application.
  EXPECT_EQ(AfxGetApp(), &app);
  app.WinHelp(0x8000090B);
  EXPECT_TRUE(recorded("help C:\\help.hlp|1|0x8000090B"));
  app.BeginWaitCursor();
  app.EndWaitCursor();
  EXPECT_TRUE(recorded("cursor wait on"));
  EXPECT_TRUE(recorded("cursor wait off"));
  HFONT f = uiCreatePointFont(200, "Times");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(recorded("pointfont Times|200"));
  // The size is in tenths of a point: 200 is 20 points, or 26.67 pixels at 96 dots an inch, which
  // matches 26 with the fraction dropped. The minus sign asks for character height instead of cell
  // height.
  EXPECT_TRUE(recorded("font Times|-26|400|0|0|0"));
  LOGFONTA lf;
  ASSERT_EQ(GetObjectA(f, sizeof lf, &lf), (int)sizeof lf);
  EXPECT_EQ(lf.lfHeight, -26);
  DeleteObject(f);
}

TEST_F(WinUi, UndoTakesBackTheLastTypedChangeOnly) {
  load(kBundle);
  Probe d(500);
  uiScriptPush("type 1000 one");
  uiScriptPush("type 1000 two");
  uiScriptPush("enter");
  EXPECT_EQ(d.DoModal(), IDOK);
  CWnd* e = d.GetDlgItem(1000);
  // Typing replaces the whole text, so one undo brings back "one". There is a single level that
  // swaps the two texts, which is why a second undo returns "two".
  EXPECT_TRUE(e->Undo());
  EXPECT_EQ(e->text, "one");
  EXPECT_TRUE(e->Undo());   // undo of the undo
  EXPECT_EQ(e->text, "two");
  e->SetWindowText("set");
  EXPECT_FALSE(e->Undo());   // a program's text is no typed change
  EXPECT_EQ(e->text, "set");
  e->ScrollCaret();
  EXPECT_TRUE(recorded("undo 1000"));
  EXPECT_TRUE(recorded("caret 1000"));
}

TEST_F(WinUi, IconsPlacementAndDestroy) {
  load(std::string(kBundle) + "icon 77 00010203\n");
  Probe d(500);
  ASSERT_TRUE(d.Create(500));
  HRSRC icon = FindResourceA(bundle_, MAKEINTRESOURCEA(77), RT_ICON);
  ASSERT_NE(icon, nullptr);
  // SetIcon returns the icon held before in the same slot. Big and small are separate slots, so
  // the second call still gets null and the third gets the icon back.
  EXPECT_EQ(d.SetIcon(icon, TRUE), nullptr);
  EXPECT_EQ(d.SetIcon(icon, FALSE), nullptr);
  EXPECT_EQ(d.SetIcon(nullptr, TRUE), icon);
  EXPECT_TRUE(recorded("icon big 77"));
  EXPECT_TRUE(recorded("icon small 77"));
  EXPECT_TRUE(recorded("icon big 0"));
  d.MoveWindow(0, 0, 100, 40);
  EXPECT_EQ(d.width, 100);
  // The canvas follows the size, one element a pixel: 100 by 40 is 4000.
  EXPECT_EQ(d.canvas.size(), 4000u);
  d.CenterWindow();
  // Half of what is left over on a 640 by 480 screen: (640 - 100) / 2 is 270 and (480 - 40) / 2 is
  // 220.
  EXPECT_EQ(d.x, 270);
  EXPECT_EQ(d.y, 220);
  EXPECT_TRUE(recorded("centre 500 270 220"));
  EXPECT_TRUE(d.DestroyWindow());
  EXPECT_FALSE(d.DestroyWindow());
  EXPECT_EQ(std::count(uiRecord().begin(), uiRecord().end(), std::string("destroy 500")), 1);
}

TEST_F(WinUi, RemoteSessionMetricAndItsFault) {
  uiSetRemoteSession(1);
  EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), 1);
  uiSetRemoteSession(0);
  EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), 0);
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 640);
  hostFaultSet("GetSystemMetrics", ERROR_ACCESS_DENIED, 1);
  // The metric is set to 1 first, so the 0 below must come from the fault. As 0 is also a valid
  // answer, the last error has to be checked as well.
  uiSetRemoteSession(1);
  EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  uiSetRemoteSession(0);
}

TEST_F(WinUi, ScriptFromAFileAndTheRecordIntoOne) {
  writeHostFile("C:\\steps.txt", "# comment\r\nnext\r\n\r\ntype 5 a b\nbox IDNO\n");
  ASSERT_TRUE(uiLoadScript("C:\\steps.txt"));
  // The comment and the blank line are skipped, and both CRLF and LF end a line, which leaves
  // three steps.
  EXPECT_EQ(uiScriptLeft(), 3u);
  EXPECT_FALSE(uiLoadScript("C:\\none.txt"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  uiRecordClear();
  uiRecordAdd("first");
  uiRecordAdd("second line");
  ASSERT_TRUE(uiSaveRecord("C:\\rec.txt"));
  HANDLE f = CreateFileA("C:\\rec.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  char buf[64] = {};
  DWORD got = 0;
  ReadFile(f, buf, sizeof buf - 1, &got, nullptr);
  CloseHandle(f);
  EXPECT_EQ(std::string(buf, got), "first\nsecond line\n");
  // The save must report failure when the path is on a drive that does not exist.
  EXPECT_FALSE(uiSaveRecord("Q:\\nodrive\\rec.txt"));
}

}  // namespace
