// The wizard framework: page-decided Next and the way back through
// cameFrom, refusals that keep a page, Run's results, data loading once or
// on every activation, posted buttons, texts and fonts, painting, control
// colours and help.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "cgbitmap.h"
#include "cgwintest.h"
#include "cgwinutil.h"
#include "cgwizard.h"

namespace {

using cgwintest::hexOf;

// A wizard that records the calls its pages make.
struct TestWizard : DWizard {
  std::vector<std::string> calls;
  std::map<int, int> storeResult;   // page id -> StorePage's answer (default 1)
  int finishResult = 1;
  int cancelled = 0;
  void LoadPage(DWizardPage* p) override { calls.push_back("load " + std::to_string(p->pageId)); }
  int StorePage(DWizardPage* p) override {
    calls.push_back("store " + std::to_string(p->pageId));
    // A page without an entry in storeResult is accepted, so a test lists only its refusals.
    auto it = storeResult.find(p->pageId);
    return it == storeResult.end() ? 1 : it->second;
  }
  void ShowPageHelp(DWizardPage* p) override { calls.push_back("help " + std::to_string(p->pageId)); }
  void OnCancelled() override { ++cancelled; }
  int Finish() override {
    calls.push_back("finish");
    return finishResult;
  }
};

// Validate answers from a field and BeforeLeave is counted, so a test can tell a page that was
// asked to leave from one that left.
struct TestPage : DWizardPage {
  int valid = 1;
  int leaves = 0;
  int Validate() override { return valid; }
  void BeforeLeave() override { ++leaves; }
};

class Wizard : public cgwintest::WindowTest {
 protected:
  // Sheet order 3124, 3115, 3112, 3137: Next from 3124 jumps to 3137, from
  // 3137 to 3112, from 3112 to 3115.
  void build(int loadOnInit = 1) {
    wiz.SetCaptionMsg(5170);
    // Tests address pages by index: 0 is 3124, 1 is 3115, 2 is 3112 and 3 is 3137. The sheet order
    // differs from the Next order on purpose of the checks: following the sheet would give another
    // trail.
    int ids[4] = {3124, 3115, 3112, 3137};
    int next[4] = {3137, 0, 3115, 3112};
    int buttons[4] = {CG_WIZ_NEXT, CG_WIZ_BACK | CG_WIZ_FINISH, CG_WIZ_BACK | CG_WIZ_NEXT, CG_WIZ_BACK | CG_WIZ_NEXT};
    for (int i = 0; i < 4; ++i) {
      // Only page 0 (3124) has no header, so it is the one that paints the background bitmap.
      pages[i].Setup(ids[i], 0, &wiz, next[i], buttons[i], i != 0);
      // Must follow Setup, which sets loadOnInit back to 1.
      pages[i].loadOnInit = loadOnInit;
      wiz.AddPage(&pages[i]);
    }
  }
  // Picks the page changes out of the record of window operations: "page 3124" gives "3124".
  std::vector<std::string> pageTrail() {
    std::vector<std::string> v;
    for (auto& l : uiRecord())
      if (l.rfind("page ", 0) == 0) v.push_back(l.substr(5));
    return v;
  }
  TestWizard wiz;
  TestPage pages[4];
};

// The first two Backs retrace 3112, 3137, 3124. The second of them finds cameFrom already -1 and
// relies on the backPage that 3137 stored when it was left with Next.
TEST_F(Wizard, BackReturnsAlongTheWayTaken) {
  build();
  for (const char* s : {"next", "next", "back", "back", "next", "next", "back", "next", "next", "finish"})
    uiScriptPush(s);
  EXPECT_EQ(wiz.Run(), 0);
  EXPECT_EQ(pageTrail(), (std::vector<std::string>{"3124", "3137", "3112", "3137", "3124", "3137", "3112", "3137",
                                                    "3112", "3115"}));
  // The last Next left 3112 for 3115, and Finish does not touch cameFrom.
  EXPECT_EQ(wiz.cameFrom, 3112);
  EXPECT_EQ(pages[2].backPage, 3137);
  EXPECT_EQ(pages[3].backPage, 3124);
  EXPECT_EQ(wiz.calls.back(), "finish");
}

// BeforeLeave comes ahead of Validate, so leaves is 1 although the page stayed; cameFrom is still
// -1 because NextTarget returned before setting it.
TEST_F(Wizard, RefusalsKeepThePage) {
  build();
  pages[0].valid = 0;
  uiScriptPush("next");   // Validate 0
  EXPECT_EQ(wiz.Run(), 101);   // the script ran out: cancelled
  EXPECT_EQ(pageTrail(), std::vector<std::string>{"3124"});
  EXPECT_EQ(pages[0].leaves, 1);
  EXPECT_EQ(wiz.cameFrom, -1);
  // No store was asked when the page refused.
  EXPECT_EQ(std::count(wiz.calls.begin(), wiz.calls.end(), "store 3124"), 0);
  EXPECT_EQ(wiz.cancelled, 1);
}

// The second Next is refused by StorePage on 3137. cameFrom therefore still holds 3124, and Back
// leads there.
TEST_F(Wizard, StoreRefusalKeepsThePageAndTheWayBack) {
  build();
  wiz.storeResult[3137] = 0;
  for (const char* s : {"next", "next", "back", "cancel"}) uiScriptPush(s);
  EXPECT_EQ(wiz.Run(), 101);
  EXPECT_EQ(pageTrail(), (std::vector<std::string>{"3124", "3137", "3124"}));
  EXPECT_EQ(wiz.cancelled, 1);
}

// Three Nexts reach 3115, the page with the Finish button. Both finishes are refused, the script
// runs out and the wizard ends as cancelled.
TEST_F(Wizard, FinishRefusedKeepsTheWizardOpen) {
  build();
  wiz.finishResult = 0;
  for (const char* s : {"next", "next", "next", "finish", "finish"}) uiScriptPush(s);
  EXPECT_EQ(wiz.Run(), 101);
  EXPECT_EQ(std::count(wiz.calls.begin(), wiz.calls.end(), "finish"), 2);
  EXPECT_TRUE(recorded("script ended"));
}

// The injected DoModal failure gives -1, which Run must hand on without treating it as a cancel.
TEST_F(Wizard, OtherResultsPassThrough) {
  hostFaultSet("DoModal", ERROR_NOT_ENOUGH_MEMORY, 1);
  build();
  EXPECT_EQ(wiz.Run(), -1);
  EXPECT_EQ(wiz.cancelled, 0);
}

// The script activates 3137 twice: by the first Next and again after Back. With loadOnInit 1 only
// its initialisation loads; with 0 both activations do.
TEST_F(Wizard, DataLoadsOnceOrOnEveryActivation) {
  struct Case {
    int loadOnInit;
    long loads3137;
  } cases[] = {{1, 1}, {0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loadOnInit);
    TestWizard w;
    TestPage p[2];
    p[0].Setup(3124, 0, &w, 3137, CG_WIZ_NEXT, 0);
    p[1].Setup(3137, 0, &w, 0, CG_WIZ_BACK, 1);
    for (auto& x : p) {
      x.loadOnInit = c.loadOnInit;
      w.AddPage(&x);
    }
    for (const char* s : {"next", "back", "next", "cancel"}) uiScriptPush(s);
    EXPECT_EQ(w.Run(), 101);
    EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "load 3137"), c.loads3137);
  }
}

TEST_F(Wizard, SetupDefaultsAndPostedButtons) {
  TestPage p;
  EXPECT_EQ(p.pageId, -1);
  p.Setup(3112, 24117, &wiz, 3129, 3, 1);
  EXPECT_EQ(p.pageId, 3112);
  EXPECT_EQ(p.dialogId, 3112u);
  EXPECT_EQ(p.backPage, -1);
  EXPECT_EQ(p.loadOnInit, 1);
  EXPECT_EQ(p.transparent, 1);
  EXPECT_EQ(p.nextPage, 3129);
  EXPECT_EQ(wiz.cameFrom, -1);
  EXPECT_EQ(wiz.captionMsg, -1);
  EXPECT_TRUE(wiz.flags & PSH_WIZARD);
  EXPECT_EQ(wiz.nullBrush, (HBRUSH)GetStockObject(NULL_BRUSH));
  EXPECT_EQ(wiz.GetKind(), 0);

  build();
  uiScriptPush("next");
  uiScriptPush("cancel");
  wiz.Run();
  // Each page's buttons, applied after its activation returned.
  std::vector<std::string> b;
  for (auto& l : uiRecord())
    if (l.rfind("buttons ", 0) == 0) b.push_back(l);
  // 3124 has CG_WIZ_NEXT, which is 2; 3137 has CG_WIZ_BACK | CG_WIZ_NEXT, which is 1 + 2 = 3.
  EXPECT_EQ(b, (std::vector<std::string>{"buttons 2", "buttons 3"}));
}

struct HeaderPage : TestPage {
  // The id has to be set before the window is made, since InitPage looks up headerText from it.
  HeaderPage() { headerTextId = 2277; }
};

TEST_F(Wizard, TextsTitleAndFonts) {
  HeaderPage p;
  p.Setup(3124, 24160, &wiz, 0, CG_WIZ_NEXT, 1);
  wiz.SetCaptionMsg(5170);
  wiz.AddPage(&p);
  uiScriptPush("cancel");
  wiz.Run();
  EXPECT_EQ(p.title, msg(5170));
  ASSERT_NE(p.headerText, nullptr);
  EXPECT_EQ(p.headerText->text, msg(24160));
  EXPECT_TRUE(recorded("pointfont Times|200"));
  EXPECT_EQ(p.headerText->GetFont(), p.titleFont);
  // A bold copy of a control's font.
  CWnd* radio = p.GetDlgItem(2279);
  p.SetBoldFont(radio);
  LOGFONTA lf;
  ASSERT_EQ(GetObjectA(radio->GetFont(), sizeof lf, &lf), (int)sizeof lf);
  // 700 is FW_BOLD; the unchanged face name shows that only the weight of the copied font was
  // altered.
  EXPECT_EQ(lf.lfWeight, 700);
  EXPECT_STREQ(lf.lfFaceName, "MS Sans Serif");
  EXPECT_EQ(radio->GetFont(), p.boldFont);
}

// captionMsg stays -1 and the page has no headerTextId, so SetTexts finds nothing to set.
TEST_F(Wizard, NoCaptionNoTitle) {
  TestPage p;
  p.Setup(3124, 0, &wiz, 0, CG_WIZ_NEXT, 1);
  wiz.AddPage(&p);
  uiScriptPush("cancel");
  wiz.Run();
  EXPECT_EQ(countOf("title"), 0u);
}

// After one Next the active page is 3137, so the sheet's help must name it and not the first page.
TEST_F(Wizard, CommandHelpGoesToTheActivePage) {
  build();
  for (const char* s : {"next", "sheethelp", "cancel"}) uiScriptPush(s);
  wiz.Run();
  EXPECT_NE(std::find(wiz.calls.begin(), wiz.calls.end(), "help 3137"), wiz.calls.end());
}

// A 24-bit DIB w x h where pixel (x, y) from the top is (R = x, G = y, B = 1).
std::vector<uint8_t> dib24(int w, int h) {
  // A 40-byte header with one byte each for width and height, so both must stay below 256. The
  // positive height makes the rows run from the bottom up.
  std::vector<uint8_t> v = {40, 0, 0, 0, (uint8_t)w, 0, 0, 0, (uint8_t)h, 0, 0, 0, 1, 0, 24, 0};
  v.resize(40, 0);
  // Rows are padded to four bytes: 10 pixels take 240 bits, (240 + 31) / 32 = 8 words, so 32
  // bytes; 5 pixels take 16 bytes.
  size_t stride = (((size_t)w * 24 + 31) / 32) * 4;
  for (int row = 0; row < h; ++row) {
    std::vector<uint8_t> line(stride, 0);
    for (int x = 0; x < w; ++x) {
      line[(size_t)x * 3] = 1;
      // Stored row 0 is the bottom one, so its distance from the top is h - 1. The bytes of a
      // pixel go blue, green, red.
      line[(size_t)x * 3 + 1] = (uint8_t)(h - 1 - row);
      line[(size_t)x * 3 + 2] = (uint8_t)x;
    }
    v.insert(v.end(), line.begin(), line.end());
  }
  return v;
}

TEST_F(Wizard, PaintsTheHeaderBandOrTheBackground) {
  // The header bitmap is 10 x 4 and the background 5 x 5, so the recorded source size tells which
  // one was drawn.
  loadBundle("bitmap 3168 " + hexOf(dib24(10, 4)) + "\nbitmap 3167 " + hexOf(dib24(5, 5)) + "\n");
  wiz.SetBitmaps(3168, 3167);
  ASSERT_EQ(wiz.headerLoaded, 1);
  ASSERT_EQ(wiz.backgroundLoaded, 1);
  build();
  uiScriptPush("next");
  uiScriptPush("cancel");
  wiz.Run();
  // Header page: the band across the width, at the bitmap's own height.
  TestPage& header = pages[3];
  header.OnPaint();
  ASSERT_EQ(header.width, 150);
  EXPECT_TRUE(recorded("stretch 0 0 150 4 from 10 4"));
  HDC dc = header.GetDC();
  EXPECT_EQ(uiPixel(dc, 0, 0), 0xFF000001u);
  // Column 149 of 150 comes from source column 149 * 10 / 150 = 9 and row 3 from row 3, giving red
  // 9, green 3, blue 1.
  EXPECT_EQ(uiPixel(dc, 149, 3), 0xFF090301u);
  EXPECT_EQ(uiPixel(dc, 0, 4), 0xFFF0F0F0u);   // below the band: the dialog's colour
  header.ReleaseDC(dc);
  // A page without a header: the background over the whole client area.
  uiRecordClear();
  pages[0].OnPaint();
  EXPECT_TRUE(recorded("stretch 0 0 150 97 from 5 5"));
  dc = pages[0].GetDC();
  // Here 149 * 5 / 150 and 96 * 5 / 97 both round down to 4, the last column and row of the
  // bitmap.
  EXPECT_EQ(uiPixel(dc, 149, 96), 0xFF040401u);
  pages[0].ReleaseDC(dc);
}

TEST_F(Wizard, MissingBitmapKeepsTheDefaultPainting) {
  // The id is not in the bundle, so the load fails and headerLoaded stays 0; the background is not
  // asked for at all.
  wiz.SetBitmaps(3168, 0);
  EXPECT_EQ(wiz.headerLoaded, 0);
  EXPECT_EQ(wiz.backgroundLoaded, 0);
  EXPECT_TRUE(recorded("bitmap 3168 missing"));
  build();
  uiScriptPush("cancel");
  wiz.Run();
  uiRecordClear();
  pages[0].OnPaint();
  EXPECT_EQ(countOf("stretch"), 0u);
  HDC dc = pages[0].GetDC();
  EXPECT_EQ(uiPixel(dc, 3, 3), 0xFFF0F0F0u);
  pages[0].ReleaseDC(dc);
}

TEST_F(Wizard, EditsAndListBoxesKeepTheirColours) {
  build();
  uiScriptPush("next");
  uiScriptPush("next");
  uiScriptPush("cancel");
  wiz.Run();
  TestPage& p = pages[2];   // 3112 has one control of each kind
  struct Case {
    // The edit 2240 and the list box 2241 are the two kinds that OnCtlColor leaves to the base
    // class.
    int id;
    bool transparent;
  } cases[] = {{2240, false}, {2241, false}, {2242, true}, {2243, true}, {2244, true}, {2245, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    HDC dc = p.GetDC();
    CWnd* ctl = p.GetDlgItem(c.id);
    ASSERT_NE(ctl, nullptr);
    HBRUSH b = p.OnCtlColor(dc, ctl, uiCtlColorKind(ctl));
    EXPECT_EQ(b, c.transparent ? wiz.nullBrush : nullptr);
    EXPECT_EQ(GetBkMode(dc), c.transparent ? TRANSPARENT : OPAQUE);
    p.ReleaseDC(dc);
  }
  HDC dc = p.GetDC();
  EXPECT_EQ(p.OnCtlColor(dc, &p, CTLCOLOR_DLG), wiz.nullBrush);
  // With transparent 0 even a static control gets the base class's answer, which is what Redraw's
  // first pass relies on.
  p.transparent = 0;
  EXPECT_EQ(p.OnCtlColor(dc, p.GetDlgItem(2242), CTLCOLOR_STATIC), nullptr);
  p.ReleaseDC(dc);
  p.Redraw();
  EXPECT_EQ(p.transparent, 1);
  // One update for each of Redraw's two passes.
  EXPECT_EQ(countOf("update"), 2u);
}

TEST_F(Wizard, BrowseOperationsFillTheEditOrKeepIt) {
  build();
  // Two Nexts bring up 3112, whose edit the browse calls fill.
  for (const char* s : {"next", "next", "cancel"}) uiScriptPush(s);
  wiz.Run();
  TestPage& p = pages[2];
  CWnd* edit = p.GetDlgItem(2240);
  edit->SetWindowText("before");
  uiScriptPush("file C:\\dsm.opt");
  p.BrowseFile(edit);
  EXPECT_EQ(edit->text, "C:\\dsm.opt");
  EXPECT_TRUE(recorded("file open 0x5806|" + msg(24355)));
  // No script entry is left for this call, so the dialog reports a cancel and the edit must keep
  // its text.
  p.BrowseFile(edit);   // cancelled: kept
  EXPECT_EQ(edit->text, "C:\\dsm.opt");
  uiScriptPush("folder D:\\logs");
  p.BrowseFolder(edit);
  EXPECT_EQ(edit->text, "D:\\logs");
  EXPECT_TRUE(recorded("browse folder 17|" + msg(24356)));
  p.BrowseFolder(edit);
  EXPECT_EQ(edit->text, "D:\\logs");
  uiScriptPush("computer NODE2");
  p.BrowseComputer(edit);
  EXPECT_EQ(edit->text, "NODE2");
  EXPECT_TRUE(recorded("browse computer 18|" + msg(24357)));
  p.BrowseComputer(edit);
  EXPECT_EQ(edit->text, "NODE2");
}

}  // namespace
