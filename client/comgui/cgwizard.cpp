// The wizard framework.
#include "cgwizard.h"

#include <cstdio>
#include <cstring>

#include "cgwinutil.h"

// ---- DWizard ----
DWizard::DWizard()
    : cameFrom(-1),
      captionMsg(-1),
      headerBitmap(nullptr),
      backgroundBitmap(nullptr),
      headerLoaded(0),
      backgroundLoaded(0),
      nullBrush((HBRUSH)GetStockObject(NULL_BRUSH)) {
  // Or-ed in the body because flags belongs to the base sheet and cannot stand in this class's
  // initialiser list.
  flags |= PSH_WIZARD;
}

// nullBrush is a stock object, so unlike the two bitmaps it is not deleted.
DWizard::~DWizard() {
  if (headerBitmap) DeleteObject(headerBitmap);
  if (backgroundBitmap) DeleteObject(backgroundBitmap);
}

// The default hooks refuse nothing: StorePage and Finish answer 1, so a derived wizard overrides
// just those it needs.
int DWizard::GetKind() { return 0; }
void DWizard::LoadPage(DWizardPage*) {}
int DWizard::StorePage(DWizardPage*) { return 1; }
void DWizard::ShowPageHelp(DWizardPage*) {}
void DWizard::OnCancelled() {}
int DWizard::Finish() { return 1; }

void DWizard::SetBitmaps(int headerId, int backgroundId) {
  if (headerLoaded) DeleteObject(headerBitmap);
  if (backgroundLoaded) DeleteObject(backgroundBitmap);
  // Reset before loading, so that a failed LoadBitmapA leaves null and 0 and OnPaint draws no
  // bitmap.
  headerBitmap = backgroundBitmap = nullptr;
  headerLoaded = backgroundLoaded = 0;
  if (headerId) {
    headerBitmap = LoadBitmapA(AfxGetResourceHandle(), MAKEINTRESOURCEA(headerId));
    headerLoaded = headerBitmap != nullptr;
  }
  if (backgroundId) {
    backgroundBitmap = LoadBitmapA(AfxGetResourceHandle(), MAKEINTRESOURCEA(backgroundId));
    backgroundLoaded = backgroundBitmap != nullptr;
  }
}

void DWizard::AddPage(DWizardPage* page) {
  if (!page) return;
  // A wizard given by Setup stays; the page's methods reach the sheet through this pointer.
  if (!page->wizard) page->wizard = this;
  CPropertySheet::AddPage(page);
}

// A DoModal failure of -1, for example, comes back as -1 without a call of OnCancelled.
int DWizard::Run() {
  intptr_t r = DoModal();
  if (r == ID_WIZFINISH) return 0;
  if (r == IDCANCEL) {
    OnCancelled();
    return 101;
  }
  return (int)r;
}

DWizardPage* DWizard::GetActivePage() const { return dynamic_cast<DWizardPage*>(CPropertySheet::GetActivePage()); }

void DWizard::OnCommandHelp() {
  if (DWizardPage* p = GetActivePage()) p->ShowHelp();
}

// ---- DWizardPage ----
DWizardPage::DWizardPage()
    : pageId(-1),
      titleMsg(0),
      buttons(0),
      nextPage(0),
      backPage(-1),
      loadOnInit(0),
      wizard(nullptr),
      headerText(nullptr),
      headerTextId(0),
      hasHeader(0),
      transparent(0),
      titleFont(nullptr),
      boldFont(nullptr) {}

DWizardPage::~DWizardPage() {
  if (titleFont) DeleteObject(titleFont);
  if (boldFont) DeleteObject(boldFont);
}

void DWizardPage::Setup(int tid, int title, DWizard* wiz, int next, int buttonFlags, int header) {
  // pageId is -1 until the first Setup, so a repeated call keeps the template and renews the other
  // settings.
  if (pageId == -1) {
    dialogId = (UINT)tid;   // the property page on its template
    templateId = tid;
  }
  titleMsg = title;
  wizard = wiz;
  nextPage = next;
  pageId = tid;
  buttons = buttonFlags;
  hasHeader = header;
  backPage = -1;
  // A page that wants its data on every activation must set loadOnInit to 0 after this call.
  loadOnInit = 1;
  transparent = 1;
}

void DWizardPage::SetTexts() {
  if (!wizard) return;
  if (wizard->GetCaptionMsg() != -1) cgSetPageTitle(wizard, cgMsgText(wizard->GetCaptionMsg()));
  if (titleMsg && headerText) headerText->SetWindowText(cgMsgText(titleMsg));
}

int DWizardPage::Validate() { return 1; }
void DWizardPage::LoadData() {
  if (wizard) wizard->LoadPage(this);
}
void DWizardPage::BeforeLeave() {}
void DWizardPage::ShowHelp() {
  if (wizard) wizard->ShowPageHelp(this);
}

// Order matters: headerText and wizard must be set before SetTexts and LoadData, which use them.
void DWizardPage::InitPage() {
  CPropertyPage::OnInitDialog();
  headerText = headerTextId ? GetDlgItem(headerTextId) : nullptr;
  if (headerText) SetTitleFont(headerText);
  if (!wizard) wizard = dynamic_cast<DWizard*>(parent ? parent : sheet);
  SetTexts();
  if (loadOnInit == 1) LoadData();
}

void DWizardPage::ActivatePage() {
  // With loadOnInit 1 InitPage has already loaded the data; with 0 it is fetched afresh each time
  // the page comes up.
  if (loadOnInit == 0) LoadData();
  if (wizard) wizard->SetButtons(buttons);
  CPropertyPage::OnSetActive();
}

// BeforeLeave runs first, even when Validate or StorePage then refuses with -1; cameFrom changes
// only once both have agreed.
intptr_t DWizardPage::NextTarget() {
  BeforeLeave();
  if (!Validate()) return -1;
  if (!wizard) return nextPage;
  if (!wizard->StorePage(this)) return -1;
  // cameFrom is -1 after a Back, and the page then keeps its earlier backPage. Going 3124, 3137,
  // 3112 with Next leaves cameFrom 3137 and 3137's backPage 3124; Back from 3112 returns 3137 and
  // clears cameFrom, so the next Back uses the stored 3124.
  if (wizard->cameFrom != -1) backPage = wizard->cameFrom;
  wizard->cameFrom = pageId;
  return nextPage;
}

intptr_t DWizardPage::BackTarget() {
  if (wizard && wizard->cameFrom != -1) {
    backPage = wizard->cameFrom;
    wizard->cameFrom = -1;
  }
  return backPage;
}

// Goes straight to the wizard's Finish; Validate and StorePage are not part of this path. Without
// a wizard the answer is FALSE.
BOOL DWizardPage::FinishWizard() { return wizard && wizard->Finish() ? TRUE : FALSE; }

void DWizardPage::BrowseFile(CWnd* edit) {
  char title[CG_WINDOW_TEXT_MAX];
  snprintf(title, sizeof title, "%s", cgMsgText(24355));
  char path[CG_FILE_PATH_SIZE];
  path[0] = 0;
  if (cgFileDialog(path, title, 1, sizeof path) == 0) cgSetWindowText(edit, DFccString(path));
}

void DWizardPage::BrowseFolder(CWnd* edit) {
  char title[CG_WINDOW_TEXT_MAX];
  snprintf(title, sizeof title, "%s", cgMsgText(24356));
  char path[CG_FOLDER_PATH_SIZE];
  path[0] = 0;
  if (cgBrowseFolder(path, title) == 0) cgSetWindowText(edit, DFccString(path));
}

void DWizardPage::BrowseComputer(CWnd* edit) {
  char name[CG_COMPUTER_SIZE];
  name[0] = 0;
  // A non-zero result or an empty name leaves the edit as it was.
  if (cgBrowseComputer(name, 24357) == 0 && name[0]) cgSetWindowText(edit, DFccString(name));
}

void DWizardPage::SetTitleFont(CWnd* control) {
  if (!control) return;
  if (titleFont) {
    // The control lets go of the old font before that font is deleted.
    control->SetFont(nullptr);
    DeleteObject(titleFont);
  }
  titleFont = uiCreatePointFont(200, "Times");
  if (titleFont) control->SetFont(titleFont);
}

void DWizardPage::SetBoldFont(CWnd* control) {
  if (!control) return;
  LOGFONTA lf{};
  HFONT cur = control->GetFont();
  if (!cur || GetObjectA(cur, sizeof lf, &lf) != (int)sizeof lf) return;
  lf.lfWeight = FW_BOLD;
  // The new font is made before the old one goes, so a failure leaves both the control and
  // boldFont unchanged.
  HFONT f = CreateFontIndirectA(&lf);
  if (!f) return;
  if (boldFont) DeleteObject(boldFont);
  boldFont = f;
  control->SetFont(boldFont);
}

// UpdateWindow forces the first paint while transparent is still 0; without it both invalidations
// would merge into one paint with transparent 1.
void DWizardPage::Redraw() {
  transparent = 0;
  Invalidate(TRUE);
  UpdateWindow();
  transparent = 1;
  Invalidate(TRUE);
  UpdateWindow();
}

BOOL DWizardPage::OnInitDialog() {
  InitPage();
  return TRUE;
}

BOOL DWizardPage::OnSetActive() {
  ActivatePage();
  return TRUE;
}

void DWizardPage::OnPaint() {
  HBITMAP bm = nullptr;
  if (wizard && hasHeader && wizard->headerLoaded) bm = wizard->headerBitmap;
  if (wizard && !hasHeader && wizard->backgroundLoaded) bm = wizard->backgroundBitmap;
  if (bm) {
    BITMAP info{};
    GetObjectA(bm, sizeof info, &info);
    RECT rc;
    GetClientRect(&rc);
    HDC dc = GetDC();
    HDC mem = CreateCompatibleDC(dc);
    if (dc && mem) {
      HGDIOBJ old = SelectObject(mem, bm);
      // The header band stretches across the width but keeps the bitmap's height; the background
      // fills the whole client area.
      if (hasHeader) StretchBlt(dc, 0, 0, rc.right, info.bmHeight, mem, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
      else StretchBlt(dc, 0, 0, rc.right, rc.bottom, mem, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
      // A bitmap must not stay selected in a DC, or a later DeleteObject on it would fail.
      SelectObject(mem, old);
    }
    if (mem) DeleteDC(mem);
    if (dc) ReleaseDC(dc);
  }
  CPropertyPage::OnPaint();
}

// The null brush lets the painted bitmap show behind labels and buttons; edits and list boxes keep
// the base class's answer.
HBRUSH DWizardPage::OnCtlColor(HDC dc, CWnd* ctrl, UINT ctlKind) {
  if (transparent == 1 && ctlKind != CTLCOLOR_EDIT && ctlKind != CTLCOLOR_LISTBOX && wizard) {
    SetBkMode(dc, TRANSPARENT);
    return wizard->nullBrush;
  }
  return CPropertyPage::OnCtlColor(dc, ctrl, ctlKind);
}
