// The service wizard: the DWizard that installs, reconfigures or removes a
// client service through a service controller, and its pages.  The pages
// carry their controls' data operations; DServiceWizard moves values
// between them and the service record in LoadPage and StorePage by page id,
// and performs the chosen action at Finish.
//
// Pages (template id = page id): 3124 action, 3136 service to remove,
// 3137 service to update, 3115 completion, 3125 service name, 3126 remote
// machine, 3112 options file, 3127 log files, 3129 node, 3128 account and
// start.  Pages 3112, 3127 and 3128 load on every activation.
#pragma once
#include "cgsvcwiz.h"
#include "cgwizard.h"
#include "svcctrl.h"
#include "svcrecord.h"

struct optionObject;

// Action page: choices 0 install (2279), 1 update (2280), 2 remove (2281).
class DActionPage : public DWizardPage {
 public:
  DActionPage();
  void SetTexts() override;
  void enable(int choice);
  void disable(int choice);
  void select(int choice);
  int getChoice();
};

// The lists of installed services (3136 to remove, 3137 to update).
class DServiceListPage : public DWizardPage {
 public:
  explicit DServiceListPage(int pageId);
  void SetTexts() override;
  int Validate() override;
  void addName(const char* name);
  // Selects the first entry beginning with text.
  void selectName(const char* text);
  // The selected entry into buffer (CG_WINDOW_TEXT_MAX bytes): its length,
  // -1 with an empty buffer when nothing is selected.
  int getSelected(char* buffer);
  void reset();
  CWnd* list();
  int listId, textId;
};

class DCompletionPage : public DWizardPage {
 public:
  DCompletionPage();
  void SetTexts() override;
  void LoadData() override;
  void showCheckBox(int show);
  void setCheck(int state);
  int isChecked();
};

class DServiceNamePage : public DWizardPage {
 public:
  DServiceNamePage();
  void SetTexts() override;
  int Validate() override;
  void setName(const char* text, int limit);
  DFccString getName();
  void showMachineChoice(int show);
  void selectMachine(int another);
  int isAnotherMachine();
};

class DRemoteMachinePage : public DWizardPage {
 public:
  DRemoteMachinePage();
  void SetTexts() override;
  int Validate() override;
  BOOL OnCommand(int ctrlId) override;
  DFccString getMachineName();
  void setPath(const char* text);
  DFccString getPath();
  void select(int value);
  int isFirstChecked();
  void setCheck(int state);
  int isChecked();
};

class DOptionsFilePage : public DWizardPage {
 public:
  DOptionsFilePage();
  void SetTexts() override;
  BOOL OnCommand(int ctrlId) override;
  void setOptionsFile(const char* text, int limit);
  DFccString getOptionsFile();
};

class DLogFilesPage : public DWizardPage {
 public:
  DLogFilesPage();
  void SetTexts() override;
  BOOL OnCommand(int ctrlId) override;
  void setErrorLog(const char* text, int limit);
  DFccString getErrorLog();
  void setScheduleLog(const char* text, int limit);
  DFccString getScheduleLog();
  void setCheck(int state);
  int isChecked();
};

class DNodePage : public DWizardPage {
 public:
  DNodePage();
  void SetTexts() override;
  int Validate() override;
  void setNodeName(const char* text, int limit);
  DFccString getNodeName();
  void setPassword(const char* text, int limit);
  DFccString getPassword();
  void showPassword(int show);
  void showCheckBox(int show);
  void setCheck(int state);
  int isChecked();
};

class DAccountPage : public DWizardPage {
 public:
  DAccountPage();
  void SetTexts() override;
  int Validate() override;
  // The system account for "" or "LocalSystem" (any case), else this one.
  void SetAccount(const char* text, int limit);
  DFccString GetAccount();
  DFccString GetPassword();
  // 1 manual, 0 automatic.
  void selectStart(int manual);
  int isManualStart();
};

class DServiceWizard : public DWizard {
 public:
  // Caption 5170, bitmaps 3168 and 3167, the controller's mode 1 and the
  // pages of the flags.  Neither controller nor record is owned.
  DServiceWizard(DcgServiceWizardController* controller, DcgServiceRecord* record, int pageFlags);
  ~DServiceWizard() override;

  int GetKind() override { return 2; }
  void LoadPage(DWizardPage* page) override;
  int StorePage(DWizardPage* page) override;
  void ShowPageHelp(DWizardPage* page) override;
  void OnCancelled() override {}
  int Finish() override;
  // By the controller's mode: 1 the defaults, 4 the settings of the service
  // named in property 0; otherwise nothing and 0.
  virtual int FetchServiceSettings();
  // The controller's names into a list page, last to first.
  void FillList(DServiceListPage* page);

  DWizardPage* FindPage(int pageId) const;

  DcgServiceWizardController* controller;
  DcgServiceRecord* record;
  int32_t pageFlags;
  DWizardPage* servicePages[CG_SERVICE_PAGE_MAX];   // owned, in the order added
  int32_t pageCount;
};

// Runs the service wizard with the NT controller (page flags 15) where
// service control is available, else the Windows 95 one (flags 4): 0 when
// the user finished it, 101 otherwise.
int cgRunServiceWizard(::optionObject* obj, DcgServiceRecord* record);
