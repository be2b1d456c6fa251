// The about box, the splash and the intro sheet.
#include "cgabout.h"

#include <cstring>

#include "cgbitmap.h"
#include "cgservwiz.h"
#include "cgsetup.h"
#include "cgsvcwiz.h"
#include "cgwinutil.h"
#include "optblock.h"

namespace {

// Runs the start-up dialog in its two modes and the one-page sheet from which the service wizard
// starts. OnInitDialog places the controls from a fixed table, fits the dialog to its frame and
// paints the picture. Mode 1 also gets its texts there, while a splash stays without them until
// its creator calls ShowTexts. CloseSplash must be the last call on a splash that has a window,
// because the object is deleted with it. In the sheet, the page's NextTarget runs the wizard and
// keeps the page in place.
struct Place {
  int id, x, y, w, h;
};
// Positions are relative to the dialog, and some rows overlap: 2369 runs from y 200 to 280, while
// 2370 already starts at 237.
const Place kPlaces[] = {{2369, 16, 200, 475, 80}, {2370, 16, 237, 475, 40}, {2371, 16, 268, 475, 20},
                         {2373, 16, 285, 475, 40}, {2372, 16, 330, 475, 40}, {CG_ABOUT_STATUS, 180, 340, 210, 15}};

// The id range covers the five text rows of kPlaces. A text control with an id outside it would
// get the default background in OnCtlColor.
bool isTextControl(int id) { return id == CG_ABOUT_STATUS || (id >= 2369 && id <= 2373); }

const char* languageCode() {
  DSetupApp* app = cgTheApp();
  return app && !app->languageCode.empty() ? app->languageCode.c_str() : "ameng";
}

}  // namespace

// ---- about box and splash ----
DAboutDialog::DAboutDialog(int aboutMode)
    : CDialog(CG_ABOUT_TEMPLATE, nullptr),
      mode(aboutMode),
      remote(GetSystemMetrics(SM_REMOTESESSION) != 0),
      whiteBrush((HBRUSH)GetStockObject(WHITE_BRUSH)),
      bitmapControl(new DIfcBmpClient()),
      fonts{nullptr, nullptr, nullptr},
      picture(nullptr) {}

// whiteBrush is a stock object, so it is not deleted here with the owned handles.
DAboutDialog::~DAboutDialog() {
  delete bitmapControl;
  if (picture) DeleteObject(picture);
  for (HFONT& f : fonts) {
    if (f) DeleteObject(f);
    f = nullptr;
  }
}

DAboutDialog* DAboutDialog::cgCreateSplash() {
  DAboutDialog* d = new DAboutDialog(0);
  // Without a window there is no DestroyWindow to delete the object, so in a remote session it
  // stays with the caller, who must delete it.
  if (d->remote) return d;
  if (!d->Create(CG_ABOUT_TEMPLATE, nullptr)) {
    delete d;
    return nullptr;
  }
  return d;
}

void DAboutDialog::SetStatusText(const char* text) {
  if (mode == 0 && remote) return;
  if (CWnd* c = GetDlgItem(CG_ABOUT_STATUS)) c->SetWindowText(text ? text : "");
}

int DAboutDialog::CloseSplash() {
  if (mode == 0 && remote) return 1;
  DestroyWindow();
  return 1;
}

BOOL DAboutDialog::DestroyWindow() {
  // The window goes first: if that fails, the object stays alive and usable. After the delete
  // below, no member may be touched, here or in CloseSplash.
  if (!CWnd::DestroyWindow()) return FALSE;
  // A modeless window's object goes with its window.
  if (mode == 0) delete this;
  return TRUE;
}

void DAboutDialog::ShowTexts() {
  if (mode == 0 && remote) return;
  int slot = 0;
  for (const cgAboutText& t : cgAboutTexts(languageCode())) {
    CWnd* c = GetDlgItem(t.controlId);
    HFONT font = nullptr;
    if (t.font.height) {
      // One font each for the title, the subtitle and the two small blocks.
      int which = t.font.height == 36 ? 0 : t.font.height == 30 ? 1 : 2;
      // The slot depends on height alone, so the first text of a slot fixes weight, italics and
      // character set for the later ones. Another call of ShowTexts reuses the fonts.
      if (!fonts[which]) {
        LOGFONTA lf{};
        lf.lfHeight = t.font.height;
        lf.lfWeight = t.font.weight;
        lf.lfItalic = (BYTE)t.font.italic;
        lf.lfCharSet = (BYTE)t.font.charset;
        lf.lfPitchAndFamily = (BYTE)t.font.pitchAndFamily;
        fonts[which] = CreateFontIndirectA(&lf);
      }
      font = fonts[which];
    }
    ++slot;
    if (!c) continue;
    if (font) c->SetFont(font);
    c->SetWindowText(t.text.c_str());
  }
}

BOOL DAboutDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  if (mode == 1) ShowTexts();
  for (const Place& p : kPlaces)
    if (CWnd* c = GetDlgItem(p.id)) c->MoveWindow(p.x, p.y, p.w, p.h);
  // The dialog takes the frame's size before it is centred, since centring depends on the final
  // size: 495 x 406 on a 640 x 480 desktop lands at 72, 37.
  if (CWnd* frame = GetDlgItem(CG_ABOUT_FRAME)) {
    frame->MoveWindow(0, 0, frame->width, frame->height);
    MoveWindow(0, 0, frame->width, frame->height);
  }
  CenterWindow();
  // The about box's picture control keeps bitmap 196 as its image.
  if (mode == 1 && !picture) picture = LoadBitmapA(AfxGetResourceHandle(), MAKEINTRESOURCEA(CG_ABOUT_BITMAP));
  OnPaint();
  return TRUE;
}

void DAboutDialog::OnPaint() {
  CWnd* frame = GetDlgItem(CG_ABOUT_FRAME);
  if (!frame) return;
  HDC dc = frame->GetDC();
  if (!dc) return;
  // The picture goes into the frame control's own device context, so it is centred in the frame.
  bitmapControl->DrawCentered(0, mode == 1 ? CG_ABOUT_BITMAP : CG_SPLASH_BITMAP, frame, dc);
  frame->ReleaseDC(dc);
}

HBRUSH DAboutDialog::OnCtlColor(HDC dc, CWnd* ctrl, UINT ctlKind) {
  if (ctrl && isTextControl(ctrl->id)) {
    SetBkMode(dc, OPAQUE);
    return whiteBrush;   // black text on white
  }
  return CDialog::OnCtlColor(dc, ctrl, ctlKind);
}

void DAboutDialog::OnLButtonDown() { EndDialog(IDOK); }

void DAboutDialog::OnSize() {
  Invalidate(TRUE);
  for (CWnd* c : children) c->Invalidate(TRUE);
  UpdateWindow();
}

// ---- intro page and sheet ----
DSetupIntroPage::DSetupIntroPage(DWizard* sheet, ::optionObject* first, intptr_t second, intptr_t third)
    : optionArg(first), storedSecond(second), storedThird(third), icon(nullptr), wizardRuns(0), lastResult(-1) {
  headerTextId = 2149;
  Setup(CG_INTRO_TEMPLATE, 24117, sheet, 0, CG_WIZ_NEXT, 0);
  // Stays null when the resource is missing; ActivatePage then leaves the sheet's icons alone.
  icon = FindResourceA(AfxGetResourceHandle(), MAKEINTRESOURCEA(CG_INTRO_ICON), RT_ICON);
}

DSetupIntroPage::~DSetupIntroPage() = default;

void DSetupIntroPage::SetTexts() {
  DWizardPage::SetTexts();
  const struct {
    int id, msg;
  } texts[] = {{2233, 24116}, {2235, 24118}, {2022, 24119}, {2064, 24120}, {2150, 24121}};
  for (const auto& t : texts)
    if (CWnd* c = GetDlgItem(t.id)) c->SetWindowText(cgMsgText(t.msg));
}

// Each activation resets the choice to 2150. The other two are cleared as well as hidden, so a
// check the user cannot see does not keep Next enabled.
void DSetupIntroPage::ActivatePage() {
  if (sheet && icon) {
    sheet->SetIcon(icon, TRUE);
    sheet->SetIcon(icon, FALSE);
  }
  cgSetCheck(GetDlgItem(2150), 1);
  cgSetCheck(GetDlgItem(2022), 0);
  cgSetCheck(GetDlgItem(2064), 0);
  cgShowWindow(GetDlgItem(2022), 0);
  cgShowWindow(GetDlgItem(2064), 0);
  DWizardPage::ActivatePage();
}

BOOL DSetupIntroPage::OnCommand(int ctrlId) {
  if (ctrlId == 2022 || ctrlId == 2064 || ctrlId == 2150) {
    int any = cgIsChecked(GetDlgItem(2022)) || cgIsChecked(GetDlgItem(2064)) || cgIsChecked(GetDlgItem(2150));
    if (wizard) wizard->SetButtons(any ? CG_WIZ_NEXT : 0);
    return TRUE;
  }
  return DWizardPage::OnCommand(ctrlId);
}

// With 2150 unchecked nothing runs, and lastResult keeps its earlier value, -1 before the first
// run.
intptr_t DSetupIntroPage::NextTarget() {
  if (cgIsChecked(GetDlgItem(2150))) {
    // The controller works on the process's option object when the page
    // was given none.
    ::optionObject* obj = optionArg ? optionArg : optGetProcessOptionObject();
    lastResult = cgRunServiceWizard(obj, &record);
    ++wizardRuns;
  }
  return -1;   // the page stays: the wizard may run again
}

void DSetupIntroPage::ShowHelp() { AfxGetApp()->WinHelp(0x80000900u); }

int cgRunIntroSheet() {
  DWizard* sheet = new DWizard();
  sheet->SetCaptionMsg(CG_WIZ_CAPTION_MSG);
  sheet->SetBitmaps(CG_WIZ_HEADER_BITMAP, CG_WIZ_BACKGROUND_BITMAP);
  // The null option object makes NextTarget fall back to the process's own. The page must outlive
  // Run, which calls into it, so both deletes wait until the sheet has ended.
  DSetupIntroPage* page = new DSetupIntroPage(sheet, nullptr, 0, 0);
  sheet->AddPage(page);
  sheet->Run();
  delete page;
  delete sheet;
  return 0;
}
