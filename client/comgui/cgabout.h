// The windows of the set-up program's start-up: the about box and splash
// window DAboutDialog (template 100), and the intro sheet with its one page
// DSetupIntroPage (template 3140), from which the service wizard runs.
//
// In a remote session (the system metric at construction) a splash makes
// no window and its SetStatusText, CloseSplash and ShowTexts do nothing.
#pragma once
#include "cgwizard.h"
#include "svcrecord.h"
#include "win/winui.h"

class DIfcBmpClient;
struct optionObject;

#define CG_ABOUT_TEMPLATE 100
#define CG_ABOUT_FRAME 1346
#define CG_ABOUT_STATUS 1348
#define CG_ABOUT_BITMAP 196
#define CG_SPLASH_BITMAP 3164
#define CG_INTRO_TEMPLATE 3140
#define CG_INTRO_ICON 3187

class DAboutDialog : public CDialog {
 public:
  // Mode 1 the about box (run with DoModal), 0 the splash.
  explicit DAboutDialog(int aboutMode);
  ~DAboutDialog() override;
  // A splash, modeless on template 100 (no window in a remote session):
  // the object, or null when its window cannot be made.
  static DAboutDialog* cgCreateSplash();

  virtual void SetStatusText(const char* text);
  // Destroys the window (and the object): 1.
  virtual int CloseSplash();
  virtual void ShowTexts();

  BOOL OnInitDialog() override;
  void OnPaint() override;
  HBRUSH OnCtlColor(HDC dc, CWnd* ctrl, UINT ctlKind) override;
  // A left click closes the dialog as OK.
  virtual void OnLButtonDown();
  // A size change redraws the window and its children at once.
  virtual void OnSize();
  BOOL DestroyWindow() override;

  int mode;
  int remote;
  HBRUSH whiteBrush;
  DIfcBmpClient* bitmapControl;   // owned
  HFONT fonts[3];                 // title, subtitle, small text; owned
  HBITMAP picture;                // the about box's picture (bitmap 196); owned
};

// The intro page: its service record lives as long as the page, so every
// run of the service wizard from it starts with the values of the last.
class DSetupIntroPage : public DWizardPage {
 public:
  // The sheet and three stored values; the first is the option object
  // handed to the service wizard (null: the process's own).
  DSetupIntroPage(DWizard* sheet, ::optionObject* first, intptr_t second, intptr_t third);
  ~DSetupIntroPage() override;

  void SetTexts() override;
  void ActivatePage() override;
  intptr_t NextTarget() override;
  void ShowHelp() override;
  BOOL OnCommand(int ctrlId) override;

  ::optionObject* optionArg;
  intptr_t storedSecond, storedThird;
  DcgServiceRecord record;
  HRSRC icon;
  int wizardRuns;   // how often the service wizard ran from here
  int lastResult;   // what the last run gave (0 finished, 101)
};

// The intro sheet (caption 5170, bitmaps 3168 and 3167, one intro page),
// run modally: 0.
int cgRunIntroSheet();
