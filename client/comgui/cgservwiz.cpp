// The service wizard and its pages.
#include "cgservwiz.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "cgengine.h"
#include "cginstall.h"
#include "cgmsgbox.h"
#include "cgrcmap.h"
#include "cgwinutil.h"
#include "nlcat.h"
#include "win/winfs.h"

namespace {

// Service record properties the pages move.
enum {
  // Leads the user through installing, updating or removing a service and carries the answers in
  // one service record. Pages wrap their dialog controls by id; the wizard moves values between
  // them and the record, LoadPage filling a page and StorePage writing it back. StorePage also
  // picks the next page where the path branches. The action page sets the controller's mode, and
  // both FetchServiceSettings and Finish choose the controller call by that mode, so it must be
  // stored before them. The page flags, chosen together with the controller, decide which branches
  // exist.
  P_NAME = 0, P_REMOTE_PATH = 1, P_OPTFILE = 2, P_LOG_FLAG = 3, P_NODE = 4, P_NODE_PW = 5, P_MACHINE = 6,
  P_AUTOSTART = 7, P_SCHED_LOG = 11, P_ERROR_LOG = 12, P_ACCOUNT = 13, P_ACCOUNT_PW = 14, P_REMOTE_A = 15,
  P_REMOTE_B = 16, P_CLUSTER = 19, P_LOCAL = 21
};

const int kHeaderButtons = CG_WIZ_BACK | CG_WIZ_NEXT;

// A control that the page's template lacks is passed over.
void setMsg(CWnd* page, int id, int msg) {
  if (CWnd* c = page->GetDlgItem(id)) c->SetWindowText(cgMsgText(msg));
}
void setTexts(CWnd* page, std::initializer_list<std::pair<int, int>> texts) {
  for (const auto& t : texts) setMsg(page, t.first, t.second);
}
void errorBox(int msg) { cgMessageBoxMsg(msg, CG_BOX_ERROR, nullptr); }

// A limit of 0 leaves the field's present limit alone, and a null text empties the field.
void setEdit(CWnd* edit, const char* text, int limit) {
  if (!edit) return;
  if (limit) edit->LimitText(limit);
  edit->SetWindowText(text ? text : "");
}
DFccString editText(CWnd* page, int id) {
  DFccString s;
  cgGetWindowText(s, page->GetDlgItem(id));
  return s;
}
// Treat the result as living no longer than s: a temporary may be passed inside one full
// expression, as StorePage does, but must not be kept beyond it.
const char* textOf(const DFccString& s) { return s.isEmpty() ? "" : s.text(); }

// One radio button of a pair checked, the other cleared.
void checkOne(CWnd* page, int on, int off) {
  cgSetCheck(page->GetDlgItem(on), 1);
  cgSetCheck(page->GetDlgItem(off), 0);
}

// The property's number is also its bit in presentMask: P_NODE is 4, so its bit is 0x10.
// Renumbering a property would break this test.
bool held(const DcgServiceRecord* r, int index) { return (r->presentMask >> index) & 1u; }
// The match is exact: "yes" in lower case does not count.
bool isYes(const DcgServiceRecord* r, int index) { return std::strcmp(cgPropText(r, index), "YES") == 0; }

// LoadPage and StorePage cast a page by its id with static_cast, so the class made here must agree
// with the casts there. The two list pages share a class and are told apart by the id passed in.
// An unknown id gives null, which the wizard's constructor skips.
DWizardPage* makePage(int id) {
  switch (id) {
    case 3124: return new DActionPage();
    case 3136:
    case 3137: return new DServiceListPage(id);
    case 3115: return new DCompletionPage();
    case 3125: return new DServiceNamePage();
    case 3126: return new DRemoteMachinePage();
    case 3112: return new DOptionsFilePage();
    case 3127: return new DLogFilesPage();
    case 3129: return new DNodePage();
    case 3128: return new DAccountPage();
    default: return nullptr;
  }
}

}  // namespace

// ---- action ----
DActionPage::DActionPage() { headerTextId = 2277; }
void DActionPage::SetTexts() {
  DWizardPage::SetTexts();
  setTexts(this, {{2277, 24160}, {2278, 24161}, {2279, 24162}, {2280, 24163}, {2281, 24164}});
}
// Choices 0, 1 and 2 are install, update and remove, as StorePage reads them.
static int choiceId(int choice) { return choice == 0 ? 2279 : choice == 1 ? 2280 : 2281; }
void DActionPage::enable(int choice) { cgEnableWindow(GetDlgItem(choiceId(choice)), 1); }
void DActionPage::disable(int choice) { cgEnableWindow(GetDlgItem(choiceId(choice)), 0); }
void DActionPage::select(int choice) {
  for (int c = 0; c < 3; ++c) cgSetCheck(GetDlgItem(choiceId(c)), c == choice ? 1 : 0);
}
// 2 is the answer when neither of the first two buttons is checked. LoadPage selects a button
// beforehand, so one of the three starts out checked.
int DActionPage::getChoice() {
  if (cgIsChecked(GetDlgItem(2279))) return 0;
  if (cgIsChecked(GetDlgItem(2280))) return 1;
  return 2;
}

// ---- lists ----
DServiceListPage::DServiceListPage(int id)
    : listId(id == 3136 ? 2272 : 2075), textId(id == 3136 ? 2271 : 2283) {
  headerTextId = id == 3136 ? 2270 : 2282;
}
CWnd* DServiceListPage::list() { return GetDlgItem(listId); }
void DServiceListPage::SetTexts() {
  DWizardPage::SetTexts();
  // The list's id tells which page this is: the constructor gives 2272 to page 3136, the removal
  // list, and 2075 to the update list.
  const bool remove = listId == 2272;
  int header, text;
  if (wizard && wizard->GetKind() == 2) {
    header = remove ? 24197 : 24199;
    text = remove ? 24198 : 24200;
  } else {
    header = remove ? 24350 : 24352;
    text = remove ? 24351 : 24353;
  }
  setMsg(this, headerTextId, header);
  setMsg(this, textId, text);
}
// Without a selected row getSelected() gives an empty name, which StorePage would write into the
// record as the service's name.
int DServiceListPage::Validate() {
  CWnd* l = list();
  if (!l || l->GetCurSel() == LB_ERR) {
    errorBox(24358);
    return 0;
  }
  return 1;
}
void DServiceListPage::addName(const char* name) {
  if (CWnd* l = list()) l->AddString(name);
}
void DServiceListPage::selectName(const char* text) {
  CWnd* l = list();
  if (!l || !text) return;
  // -1 starts the search at the top of the list; when nothing matches, the selection stays as it
  // was.
  int i = l->FindString(-1, text);
  if (i != LB_ERR) l->SetCurSel(i);
}
// The buffer must hold CG_WINDOW_TEXT_MAX bytes. The result is the length copied, or -1 with an
// empty string when nothing is selected or the length cannot be read.
int DServiceListPage::getSelected(char* buffer) {
  buffer[0] = 0;
  CWnd* l = list();
  int i = l ? l->GetCurSel() : LB_ERR;
  if (i == LB_ERR) return -1;
  int n = l->GetTextLen(i);
  if (n < 0) return -1;
  // An entry of exactly CG_WINDOW_TEXT_MAX characters is already too long, as the terminator needs
  // a byte too.
  if (n >= CG_WINDOW_TEXT_MAX) {
    // An entry longer than the buffer is cut to it.
    std::string whole((size_t)n + 1, '\0');
    // GetText takes no size, so the entry goes first into a string with room for its n characters
    // and the terminator.
    l->GetText(i, whole.data());
    std::memcpy(buffer, whole.data(), CG_WINDOW_TEXT_MAX - 1);
    buffer[CG_WINDOW_TEXT_MAX - 1] = 0;
    return CG_WINDOW_TEXT_MAX - 1;
  }
  return l->GetText(i, buffer);
}
void DServiceListPage::reset() {
  if (CWnd* l = list()) l->ResetContent();
}

// ---- completion ----
DCompletionPage::DCompletionPage() { headerTextId = 2291; }
void DCompletionPage::SetTexts() {
  // The title message takes the caption as its insert: not the base's.
  if (wizard && wizard->GetCaptionMsg() != -1) cgSetPageTitle(wizard, cgMsgText(wizard->GetCaptionMsg()));
  if (CWnd* h = GetDlgItem(2291)) {
    char caption[NL_OUTBUF_SIZE];
    std::snprintf(caption, sizeof caption, "%s", wizard ? cgMsgText(wizard->GetCaptionMsg()) : "");
    char text[NL_OUTBUF_SIZE];
    // Leaves an empty heading, not stray bytes, should nlGetMsg write nothing.
    text[0] = 0;
    nlGetMsg(24138, text, caption);
    h->SetWindowText(text);
  }
  setTexts(this, {{2147, 24139}, {2148, 24140}});
}
void DCompletionPage::LoadData() {
  // The check box starts hidden, and is out of sight before the base loads the page.
  showCheckBox(0);
  DWizardPage::LoadData();
}
void DCompletionPage::showCheckBox(int show) { cgShowWindow(GetDlgItem(2148), show); }
void DCompletionPage::setCheck(int state) { cgSetCheck(GetDlgItem(2148), state); }
int DCompletionPage::isChecked() { return cgIsChecked(GetDlgItem(2148)); }

// ---- service name ----
DServiceNamePage::DServiceNamePage() { headerTextId = 2258; }
void DServiceNamePage::SetTexts() {
  DWizardPage::SetTexts();
  setTexts(this, {{2258, 24371}, {2262, 24322}, {2260, 24321}, {2263, 24323}, {2264, 24324}});
}
int DServiceNamePage::Validate() {
  if (getName().isEmpty() || getName().length() == 0) {
    errorBox(24370);
    return 0;
  }
  return 1;
}
void DServiceNamePage::setName(const char* text, int limit) { setEdit(GetDlgItem(2261), text, limit); }
DFccString DServiceNamePage::getName() { return editText(this, 2261); }
void DServiceNamePage::showMachineChoice(int show) {
  for (int id : {2262, 2263, 2264}) cgShowWindow(GetDlgItem(id), show);
  // Hiding the choice also resets it to this machine, so a hidden button cannot lead StorePage to
  // the remote machine page.
  if (!show) selectMachine(0);
}
void DServiceNamePage::selectMachine(int another) {
  if (another) checkOne(this, 2264, 2263);
  else checkOne(this, 2263, 2264);
}
int DServiceNamePage::isAnotherMachine() { return cgIsChecked(GetDlgItem(2264)); }

// ---- remote machine ----
DRemoteMachinePage::DRemoteMachinePage() { headerTextId = 2265; }
void DRemoteMachinePage::SetTexts() {
  DWizardPage::SetTexts();
  setTexts(this, {{2265, 24325}, {2386, 24278}, {2268, 24328}, {2269, 24329}, {2063, 24330}, {2266, 24326},
                  {2267, 24327}, {2384, 24354}});
}
int DRemoteMachinePage::Validate() {
  DFccString p = getPath();
  const char* t = textOf(p);
  // A drive letter and its colon, alone or before a directory.
  if (std::strlen(t) < 2 || t[1] != ':') {
    errorBox(5185);
    return 0;
  }
  return 1;
}
BOOL DRemoteMachinePage::OnCommand(int ctrlId) {
  if (ctrlId == 2386) {
    BrowseComputer(GetDlgItem(2015));
    return TRUE;
  }
  return DWizardPage::OnCommand(ctrlId);
}
DFccString DRemoteMachinePage::getMachineName() { return editText(this, 2015); }
void DRemoteMachinePage::setPath(const char* text) { setEdit(GetDlgItem(2383), text, 0); }
DFccString DRemoteMachinePage::getPath() { return editText(this, 2383); }
// Any value but 1 checks the second button; LoadPage passes 0.
void DRemoteMachinePage::select(int value) {
  if (value == 1) checkOne(this, 2268, 2269);
  else checkOne(this, 2269, 2268);
}
int DRemoteMachinePage::isFirstChecked() { return cgIsChecked(GetDlgItem(2268)); }
void DRemoteMachinePage::setCheck(int state) { cgSetCheck(GetDlgItem(2063), state); }
int DRemoteMachinePage::isChecked() { return cgIsChecked(GetDlgItem(2063)); }

// ---- options file ----
DOptionsFilePage::DOptionsFilePage() { headerTextId = 2173; }
void DOptionsFilePage::SetTexts() {
  DWizardPage::SetTexts();
  setTexts(this, {{2173, 24123}, {2174, 24124}, {2018, 24125}});
}
BOOL DOptionsFilePage::OnCommand(int ctrlId) {
  if (ctrlId == 2018) {
    BrowseFile(GetDlgItem(2175));
    return TRUE;
  }
  return DWizardPage::OnCommand(ctrlId);
}
void DOptionsFilePage::setOptionsFile(const char* text, int limit) { setEdit(GetDlgItem(2175), text, limit); }
DFccString DOptionsFilePage::getOptionsFile() { return editText(this, 2175); }

// ---- log files ----
DLogFilesPage::DLogFilesPage() { headerTextId = 2251; }
void DLogFilesPage::SetTexts() {
  DWizardPage::SetTexts();
  setTexts(this, {{2251, 24331}, {2253, 24334}, {2178, 24336}, {2254, 24335}, {2181, 24336}, {2079, 24333}});
}
BOOL DLogFilesPage::OnCommand(int ctrlId) {
  // The two browse buttons carry the same label, so the id decides which field gets the file: 2178
  // fills the schedule log, 2181 the error log.
  if (ctrlId == 2178) {
    BrowseFile(GetDlgItem(2045));
    return TRUE;
  }
  if (ctrlId == 2181) {
    BrowseFile(GetDlgItem(2050));
    return TRUE;
  }
  return DWizardPage::OnCommand(ctrlId);
}
void DLogFilesPage::setErrorLog(const char* text, int limit) { setEdit(GetDlgItem(2050), text, limit); }
DFccString DLogFilesPage::getErrorLog() { return editText(this, 2050); }
void DLogFilesPage::setScheduleLog(const char* text, int limit) { setEdit(GetDlgItem(2045), text, limit); }
DFccString DLogFilesPage::getScheduleLog() { return editText(this, 2045); }
void DLogFilesPage::setCheck(int state) { cgSetCheck(GetDlgItem(2079), state); }
int DLogFilesPage::isChecked() { return cgIsChecked(GetDlgItem(2079)); }

// ---- node ----
DNodePage::DNodePage() { headerTextId = 2245; }
void DNodePage::SetTexts() {
  DWizardPage::SetTexts();
  setTexts(this, {{2245, 24346}, {2246, 24347}, {2248, 24348}});
}
int DNodePage::Validate() {
  CWnd* edit = GetDlgItem(2247);
  char text[CG_WINDOW_TEXT_MAX];
  cgGetWindowTextBuf(edit, text);
  // The name must pass both the length check and the character check. LoadPage separately limits
  // the field to 64 characters.
  if (cgCheckEditLength(edit, 1, 65) && cgIsPrintableWord(text)) return 1;
  if (edit) {
    // The last edit is taken back and the whole text selected, so that the next typing replaces
    // it. This is done before the message box opens.
    edit->Undo();
    edit->SetFocus();
    edit->SetSel(0, -1);
    edit->ScrollCaret();
  }
  errorBox(24359);
  return 0;
}
void DNodePage::setNodeName(const char* text, int limit) { setEdit(GetDlgItem(2247), text, limit); }
DFccString DNodePage::getNodeName() { return editText(this, 2247); }
void DNodePage::setPassword(const char* text, int limit) { setEdit(GetDlgItem(2249), text, limit); }
DFccString DNodePage::getPassword() { return editText(this, 2249); }
void DNodePage::showPassword(int show) {
  cgShowWindow(GetDlgItem(2249), show);
  cgShowWindow(GetDlgItem(2248), show);
}
void DNodePage::showCheckBox(int show) {
  cgShowWindow(GetDlgItem(2387), show);
  // Clearing the hidden box matters because StorePage reads it whenever page flag 8 is set; a
  // leftover check would be stored as a cluster service.
  if (!show) cgSetCheck(GetDlgItem(2387), 0);
}
void DNodePage::setCheck(int state) { cgSetCheck(GetDlgItem(2387), state); }
int DNodePage::isChecked() { return cgIsChecked(GetDlgItem(2387)); }

// ---- account and start ----
DAccountPage::DAccountPage() { headerTextId = 2273; }
void DAccountPage::SetTexts() {
  DWizardPage::SetTexts();
  setTexts(this, {{2273, 24343}, {2057, 24339}, {2275, 24340}, {2055, 24338}, {2056, 24337}, {2276, 24345},
                  {2060, 24341}, {2294, 24342}, {2274, 24344}});
}
int DAccountPage::Validate() {
  // The system account needs neither name nor password, so the fields are checked just when the
  // other account is chosen.
  if (!cgIsChecked(GetDlgItem(2275))) return 1;
  if (editText(this, 2058).length() == 0) {
    // This message is also the text of control 2274, so a change of its wording shows in both
    // places.
    errorBox(24344);
    return 0;
  }
  DFccString pw = editText(this, 2059), again = editText(this, 2036);
  // The comparison minds case, and two empty passwords are accepted as equal.
  if (std::strcmp(textOf(pw), textOf(again)) != 0) {
    errorBox(24368);
    return 0;
  }
  return 1;
}
void DAccountPage::SetAccount(const char* text, int limit) {
  // Null, empty and "LocalSystem" in any case all choose the system account and leave the name
  // field untouched. Another name checks the second button and fills the field.
  if (!text || !*text || strcasecmp(text, "LocalSystem") == 0) {
    checkOne(this, 2057, 2275);
    return;
  }
  checkOne(this, 2275, 2057);
  setEdit(GetDlgItem(2058), text, limit);
}
DFccString DAccountPage::GetAccount() {
  // While the system account is chosen, its fixed spelling is returned and whatever stands in the
  // name field is ignored.
  if (cgIsChecked(GetDlgItem(2057))) return DFccString("LocalSystem");
  return editText(this, 2058);
}
DFccString DAccountPage::GetPassword() {
  // A password typed before the user went back to the system account is not passed on.
  if (cgIsChecked(GetDlgItem(2057))) return DFccString("");
  return editText(this, 2059);
}
void DAccountPage::selectStart(int manual) {
  if (manual == 1) checkOne(this, 2056, 2055);
  else checkOne(this, 2055, 2056);
}
int DAccountPage::isManualStart() { return cgIsChecked(GetDlgItem(2056)); }

// ---- the wizard ----
DServiceWizard::DServiceWizard(DcgServiceWizardController* ctl, DcgServiceRecord* rec, int flags)
    : controller(ctl), record(rec), pageFlags(flags), servicePages{}, pageCount(0) {
  SetCaptionMsg(CG_WIZ_CAPTION_MSG);
  SetBitmaps(CG_WIZ_HEADER_BITMAP, CG_WIZ_BACKGROUND_BITMAP);
  // Install is the mode until the action page is stored, so settings can be fetched before a
  // choice has been made.
  if (controller) controller->mode = CG_MODE_INSTALL;
  DcgServicePageStep steps[CG_SERVICE_PAGE_MAX];
  int n = cgServicePageSet(flags, steps);
  for (int i = 0; i < n; ++i) {
    const int id = steps[i].pageId;
    DWizardPage* p = makePage(id);
    // A step without a page class takes no slot, so pageCount can be lower than n.
    if (!p) continue;
    // The action page comes first and has no Back; the completion page has Finish in place of
    // Next.
    int buttons = id == 3124 ? CG_WIZ_NEXT : id == 3115 ? CG_WIZ_BACK | CG_WIZ_FINISH : kHeaderButtons;
    p->Setup(id, id == 3115 ? 24138 : 0, this, steps[i].nextPage, buttons, id == 3115 ? 0 : 1);
    if (id == 3112 || id == 3127 || id == 3128) p->loadOnInit = 0;
    // The array keeps the pages for FindPage and for the destructor, while AddPage gets the same
    // pointer.
    servicePages[pageCount++] = p;
    AddPage(p);
  }
}

// The wizard owns the pages made by makePage and frees them here; the controller and the record
// belong to the caller.
DServiceWizard::~DServiceWizard() {
  for (int i = 0; i < pageCount; ++i) delete servicePages[i];
}

// Null when the flags gave the wizard no page with this id.
DWizardPage* DServiceWizard::FindPage(int id) const {
  for (int i = 0; i < pageCount; ++i)
    if (servicePages[i]->pageId == id) return servicePages[i];
  return nullptr;
}

void DServiceWizard::FillList(DServiceListPage* page) {
  // The controller hands over an array that is freed here with delete[]. Without a controller both
  // values keep their start and the list is just emptied.
  DFccString* names = nullptr;
  int count = 0;
  if (controller) controller->cgListServices(&names, &count);
  // Emptied first, or a second visit to the page would list the names twice.
  page->reset();
  for (int i = count - 1; i >= 0 && names; --i) page->addName(textOf(names[i]));
  delete[] names;
}

// Fills the record by the controller's mode. Update looks the service up by the name in the
// record, so P_NAME has to be stored before this call. Remove needs no settings and gives 0.
int DServiceWizard::FetchServiceSettings() {
  if (!controller || !record) return 0;
  switch (controller->mode) {
    case CG_MODE_INSTALL: return controller->cgGetDefaultSettings(record);
    case CG_MODE_UPDATE: return controller->cgGetServiceSettings(record, cgPropText(record, P_NAME));
    default: return 0;
  }
}

void DServiceWizard::LoadPage(DWizardPage* page) {
  if (!page || !controller || !record) return;
  DcgServiceRecord* r = record;
  switch (page->pageId) {
    case 3124: {
      auto* p = static_cast<DActionPage*>(page);
      if (controller->cgIsInstalled()) {
        // With page flag 1 a further service can be installed beside the present one; without it,
        // install is closed once a service is there.
        if (!(pageFlags & 1)) p->disable(0);
        p->select(1);
      } else {
        // With nothing installed there is nothing to update or remove.
        p->disable(1);
        p->disable(2);
        p->select(0);
      }
      break;
    }
    case 3136: FillList(static_cast<DServiceListPage*>(page)); break;
    case 3137: {
      auto* p = static_cast<DServiceListPage*>(page);
      FillList(p);
      // The list must be filled before this, or there would be no entry to select.
      if (held(r, P_NAME)) p->selectName(cgPropText(r, P_NAME));
      break;
    }
    case 3125: {
      auto* p = static_cast<DServiceNamePage*>(page);
      p->selectMachine(0);
      p->showMachineChoice(pageFlags & 2 ? 1 : 0);
      break;
    }
    case 3126: {
      auto* p = static_cast<DRemoteMachinePage*>(page);
      p->setPath(cgPropText(r, P_REMOTE_PATH));
      p->select(0);
      break;
    }
    case 3112: {
      auto* p = static_cast<DOptionsFilePage*>(page);
      // Pairs with cgLoadOptions in StorePage: coming back to this page drops the options loaded
      // from the file chosen earlier.
      controller->cgReleaseOptions();
      // The record's own path comes first; the controller's saved one is the fallback.
      p->setOptionsFile(held(r, P_OPTFILE) ? cgPropText(r, P_OPTFILE) : textOf(controller->savedOptionsFile), 0);
      break;
    }
    case 3127: {
      auto* p = static_cast<DLogFilesPage*>(page);
      // A property the record does not hold leaves its field as it is, so text already there is
      // not wiped.
      if (held(r, P_ERROR_LOG)) p->setErrorLog(cgPropText(r, P_ERROR_LOG), 0);
      if (held(r, P_SCHED_LOG)) p->setScheduleLog(cgPropText(r, P_SCHED_LOG), 0);
      p->setCheck((pageFlags & 8) && held(r, P_LOG_FLAG) && isYes(r, P_LOG_FLAG) ? 1 : 0);
      break;
    }
    case 3129: {
      auto* p = static_cast<DNodePage*>(page);
      // The limits are set here for both fields, which is why the setters below pass 0.
      if (CWnd* e = p->GetDlgItem(2247)) e->LimitText(64);
      if (CWnd* e = p->GetDlgItem(2249)) e->LimitText(64);
      if (held(r, P_NODE)) p->setNodeName(cgPropText(r, P_NODE), 0);
      // The edit is a password field: the stored password is never shown.
      if (held(r, P_NODE_PW)) p->setPassword(cgPropText(r, P_NODE_PW), 0);
      if (pageFlags & 8) {
        // The cluster question belongs to the NT controller; the cast gives null for the other
        // one. The box stays visible only when the controller is the right kind and the cluster
        // service is installed.
        auto* nt = dynamic_cast<DcgNTServiceController*>(controller);
        if (!nt || !nt->cgIsClusterServiceInstalled()) p->showCheckBox(0);
        else if (held(r, P_CLUSTER)) p->setCheck(isYes(r, P_CLUSTER) ? 1 : 0);
      } else {
        p->showCheckBox(0);
      }
      break;
    }
    case 3128: {
      auto* p = static_cast<DAccountPage*>(page);
      // Puts the page on the system account as a start; an account held in the record then
      // replaces it.
      p->SetAccount("", 0);
      if (held(r, P_ACCOUNT)) p->SetAccount(cgPropText(r, P_ACCOUNT), 0);
      // The senses are opposite: the record says automatic, selectStart() takes manual, so "YES"
      // becomes 0.
      if (held(r, P_AUTOSTART)) p->selectStart(isYes(r, P_AUTOSTART) ? 0 : 1);
      break;
    }
    default: break;
  }
}

// Gives 0 in one case, an options file for this machine that cannot be opened; the record is then
// left unchanged. A null page, controller or record counts as stored.
int DServiceWizard::StorePage(DWizardPage* page) {
  if (!page || !controller || !record) return 1;
  DcgServiceRecord* r = record;
  switch (page->pageId) {
    case 3124: {
      int choice = static_cast<DActionPage*>(page)->getChoice();
      controller->mode = 0;
      if (choice == 0) {
        controller->mode = CG_MODE_INSTALL;
        // With page flag 1 the new service needs a name, so the name page comes first; otherwise
        // the path goes straight to the options file.
        page->nextPage = pageFlags & 1 ? 3125 : 3112;
        if (pageFlags & 8) FetchServiceSettings();
      } else if (choice == 1) {
        controller->mode = CG_MODE_UPDATE;
        if (pageFlags & 1) {
          // No settings are fetched on this branch, as the service to update is not known until
          // page 3137 has stored its name.
          page->nextPage = 3137;
        } else {
          page->nextPage = 3112;
          if (pageFlags & 8) FetchServiceSettings();
        }
      } else {
        controller->mode = CG_MODE_REMOVE;
        // Removal asks for no settings: it goes to the list of services, or straight to completion
        // without flag 1.
        page->nextPage = pageFlags & 1 ? 3136 : 3115;
      }
      return 1;
    }
    case 3136:
    case 3137: {
      char name[CG_WINDOW_TEXT_MAX];
      static_cast<DServiceListPage*>(page)->getSelected(name);
      // Must come before the fetch below, which looks the service up by this name.
      r->setText(P_NAME, name);
      if (page->pageId == 3137 && (pageFlags & 8)) FetchServiceSettings();
      return 1;
    }
    case 3115: return 1;
    case 3125: {
      auto* p = static_cast<DServiceNamePage*>(page);
      r->setText(P_NAME, textOf(p->getName()));
      if (p->isAnotherMachine() && (pageFlags & 2)) {
        // Tells the options file page that the file lies on another machine. The other branch sets
        // the flag again, so going back and changing the choice takes effect.
        r->setFlag(P_LOCAL, 0);
        page->nextPage = 3126;
      } else {
        r->setFlag(P_LOCAL, 1);
        page->nextPage = 3112;
      }
      return 1;
    }
    case 3126: {
      auto* p = static_cast<DRemoteMachinePage*>(page);
      r->setText(P_MACHINE, textOf(p->getMachineName()));
      r->setText(P_REMOTE_PATH, textOf(p->getPath()));
      r->setFlag(P_REMOTE_A, p->isFirstChecked());
      r->setFlag(P_REMOTE_B, p->isChecked());
      return 1;
    }
    case 3112: {
      DFccString path = static_cast<DOptionsFilePage*>(page)->getOptionsFile();
      const char* t = textOf(path);
      // A record without P_LOCAL counts as local, which covers the paths that never pass the
      // service name page.
      const bool local = !held(r, P_LOCAL) || isYes(r, P_LOCAL);
      // A service for another machine names a file there: it need not
      // exist on this one.
      if (local) {
        // The file is opened just to see that it can be read, and sharing is not denied to others
        // that have it open. An empty path counts as a missing file without a try.
        FILE* f = *t ? _fsopen(t, "r", _SH_DENYNO) : nullptr;
        if (!f) {
          char text[NL_OUTBUF_SIZE];
          text[0] = 0;
          // Code 406 is not in the set-up program's table, so this is the engine's message, with
          // the path as its insert.
          nlGetMsg(DcgRCMap::cgMap(406), text, t);
          cgMessageBox(text, CG_BOX_ERROR, nullptr);
          return 0;
        }
        fclose(f);
      }
      r->setText(P_OPTFILE, t);
      if (local) controller->cgLoadOptions(t);
      FetchServiceSettings();
      // Stored a second time because the fetch fills the same record and may bring another path;
      // the user's entry has to win. The first store lets the fetch see the chosen file.
      r->setText(P_OPTFILE, t);
      return 1;
    }
    case 3127: {
      auto* p = static_cast<DLogFilesPage*>(page);
      r->setText(P_ERROR_LOG, textOf(p->getErrorLog()));
      r->setText(P_SCHED_LOG, textOf(p->getScheduleLog()));
      if (pageFlags & 8) r->setFlag(P_LOG_FLAG, p->isChecked());
      return 1;
    }
    case 3129: {
      auto* p = static_cast<DNodePage*>(page);
      r->setText(P_NODE, textOf(p->getNodeName()));
      r->setText(P_NODE_PW, textOf(p->getPassword()));
      if (pageFlags & 8) r->setFlag(P_CLUSTER, p->isChecked());
      return 1;
    }
    case 3128: {
      auto* p = static_cast<DAccountPage*>(page);
      r->setText(P_ACCOUNT, textOf(p->GetAccount()));
      r->setText(P_ACCOUNT_PW, textOf(p->GetPassword()));
      // The page asks for manual start while the record holds automatic start, hence the negation.
      r->setFlag(P_AUTOSTART, !p->isManualStart());
      return 1;
    }
    default: return 1;
  }
}

void DServiceWizard::ShowPageHelp(DWizardPage* page) {
  unsigned ctx = page ? cgServicePageHelp(page->pageId) : 0;
  // A context of 0 means the page has no help, and nothing is opened.
  if (ctx) AfxGetApp()->WinHelp(ctx);
}

int DServiceWizard::Finish() {
  if (!controller || !record) return 0;
  cgBusy(1);
  int ok;
  // The mode chosen on the action page decides the work. Removal needs the name alone, while
  // install and update take the whole record.
  switch (controller->mode) {
    case CG_MODE_INSTALL: ok = controller->cgInstallService(record); break;
    case CG_MODE_REMOVE: ok = controller->cgRemoveService(cgPropText(record, P_NAME)); break;
    case CG_MODE_UPDATE: ok = controller->cgUpdateService(record); break;
    default: ok = -1; break;
  }
  // Busy is switched off before the result is looked at, so that success and failure both pass
  // here and the box below opens after it.
  cgBusy(0);
  // 1 alone is success: another result, or the -1 of an unset mode, gives 0 without a message from
  // here.
  if (ok != 1) return 0;
  cgMessageBoxMsg(cgServiceFinishMsg(controller->mode), CG_BOX_INFO, nullptr);
  return 1;
}

int cgRunServiceWizard(::optionObject* obj, DcgServiceRecord* record) {
  DcgServiceWizardController* ctl;
  int flags;
  // Controller and page flags are chosen as a pair, since the flags open branches that the
  // controller has to support.
  if (cgServiceControlAvailable()) {
    ctl = new DcgNTServiceController(CG_KIND_SCHEDULER, obj);
    flags = CG_PAGE_FLAGS_NT;
  } else {
    ctl = new Dcg95ServiceController(CG_KIND_SCHEDULER, obj);
    flags = CG_PAGE_FLAGS_95;
  }
  DServiceWizard* wiz = new DServiceWizard(ctl, record, flags);
  int r = wiz->Run();
  // The wizard holds a pointer to the controller, so it goes first.
  delete wiz;
  delete ctl;
  // Any result but 0 is passed on as 101, the same answer the prompt dialogs give for a cancel.
  return r == 0 ? 0 : 101;
}
