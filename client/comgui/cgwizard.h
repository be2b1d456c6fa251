// The wizard framework of the set-up program: DWizard (a property sheet in
// wizard mode with a caption message, a header-band and a background
// bitmap, the posted wizard buttons and the way back) and DWizardPage (the
// base of every page).
//
// Navigation is decided by the pages, not the sheet: Next validates and
// stores the page, remembers it in the wizard's cameFrom and goes to
// nextPage (0: the next page in the sheet's order); Back goes to the page
// that led here with Next, however the sheet orders its pages.  A page or
// the wizard that refuses (Validate or StorePage 0) keeps the page on
// screen; Finish 0 keeps the wizard open.
#pragma once
#include <cstdint>
#include "win/winui.h"

class DWizardPage;

#define CG_WIZ_BACK   1
#define CG_WIZ_NEXT   2
#define CG_WIZ_FINISH 4

class DWizard : public CPropertySheet {
 public:
  DWizard();
  ~DWizard() override;

  virtual int GetKind();
  virtual void LoadPage(DWizardPage* page);
  // 0 keeps the page on screen.
  virtual int StorePage(DWizardPage* page);
  virtual void ShowPageHelp(DWizardPage* page);
  virtual void OnCancelled();
  // 0 keeps the wizard open.
  virtual int Finish();

  void SetCaptionMsg(int msgNum) { captionMsg = msgNum; }
  int GetCaptionMsg() const { return captionMsg; }
  // Loads each non-zero id from the resource bundle (after deleting what
  // was loaded); 0 leaves that bitmap unloaded.
  void SetBitmaps(int headerId, int backgroundId);
  // Posted: a page may call it from its own activation.
  void SetButtons(int flags) { SetWizardButtons((DWORD)flags); }
  void AddPage(DWizardPage* page);
  // 0 finished, 101 cancelled (after OnCancelled), any other result as is.
  int Run();
  void EndWizard(int result) { EndDialog(result); }
  DWizardPage* GetActivePage() const;
  // The command help goes to the active page.
  void OnCommandHelp() override;

  int32_t cameFrom;
  int32_t captionMsg;
  HBITMAP headerBitmap;
  HBITMAP backgroundBitmap;
  int32_t headerLoaded;
  int32_t backgroundLoaded;
  HBRUSH nullBrush;
};

class DWizardPage : public CPropertyPage {
 public:
  DWizardPage();
  ~DWizardPage() override;

  // Constructs the page on its template the first time; then the title
  // message, wizard, next page, buttons and header flag; backPage -1,
  // loadOnInit 1, transparent 1.
  void Setup(int templateId, int titleMsg, DWizard* wiz, int next, int buttonFlags, int header);

  virtual void Reserved() {}
  virtual void SetTexts();
  virtual int Validate();
  virtual void LoadData();
  virtual void BeforeLeave();
  virtual void ShowHelp();
  virtual void InitPage();
  virtual void ActivatePage();
  virtual intptr_t BackTarget();
  virtual intptr_t NextTarget();
  virtual BOOL FinishWizard();
  virtual void BrowseFile(CWnd* edit);
  virtual void BrowseFolder(CWnd* edit);
  virtual void BrowseComputer(CWnd* edit);
  virtual void SetTitleFont(CWnd* control);
  virtual void SetBoldFont(CWnd* control);
  virtual void Redraw();

  BOOL OnInitDialog() override;
  BOOL OnSetActive() override;
  intptr_t OnWizardBack() override { return BackTarget(); }
  intptr_t OnWizardNext() override { return NextTarget(); }
  BOOL OnWizardFinish() override { return FinishWizard(); }
  void OnPaint() override;
  HBRUSH OnCtlColor(HDC dc, CWnd* ctrl, UINT ctlKind) override;

  int32_t pageId;
  int32_t titleMsg;
  int32_t buttons;
  int32_t nextPage;
  int32_t backPage;
  int32_t loadOnInit;
  DWizard* wizard;
  CWnd* headerText;       // bound from headerTextId when the window is made
  int32_t headerTextId;   // set by each page class; 0 for none
  int32_t hasHeader;
  int32_t transparent;
  HFONT titleFont;        // owned; alive while its control may use it
  HFONT boldFont;         // owned
};
