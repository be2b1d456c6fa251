// The window layer behind the set-up program's seams.
#include "cgwinglue.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "cgabout.h"
#include "cgbitmap.h"
#include "cgengine.h"
#include "cgmsgbox.h"
#include "cgoutput.h"
#include "cgprompt.h"
#include "cgsetup.h"
#include "cgwinutil.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

// ---- engine ----
void* splashCreate() { return DAboutDialog::cgCreateSplash(); }
// The engine passes back as void* the pointer that splashCreate gave it, so the casts here and in
// the next two functions must name that same class. A null splash is ignored.
void splashStatus(void* s, const char* text) {
  if (s) static_cast<DAboutDialog*>(s)->SetStatusText(text);
}
void splashTexts(void* s) {
  if (s) static_cast<DAboutDialog*>(s)->ShowTexts();
}
// A null splash answers 1. On the other paths the result of CloseSplash is returned, and after the
// call the object is touched again only in the remote branch, to delete it.
int splashClose(void* s) {
  if (!s) return 1;
  DAboutDialog* d = static_cast<DAboutDialog*>(s);
  if (d->remote) {
    // No window was made: the object goes here.
    int r = d->CloseSplash();
    delete d;
    return r;
  }
  return d->CloseSplash();
}
void waitBegin() { AfxGetApp()->BeginWaitCursor(); }
void waitAgain() { AfxGetApp()->RestoreWaitCursor(); }
void waitEnd() { AfxGetApp()->EndWaitCursor(); }
void optionError(const char* file, const char* lineNumber, const char* line, const char* keyword,
                 const char* message) {
  // The dialog keeps the five pointers and does not copy the texts. That holds because DoModal
  // returns only after the dialog has closed, while the caller's strings still exist.
  DOptionErrorDialog d(file, lineNumber, line, keyword, message);
  d.DoModal();
}
void* sinkCreate() { return new DcgOutputSink(); }
void sinkDelete(void* s) { delete static_cast<DcgOutputSink*>(s); }

// Filled by position, so the entries must follow the member order of cgEngineUi. The table is
// static because cgSetEngineUi receives its address.
const cgEngineUi kEngineUi = {splashCreate, splashStatus, splashTexts, splashClose,  waitBegin,
                              waitAgain,    waitEnd,      optionError, sinkCreate,   cgTraceSinkCallback,
                              sinkDelete,   cgPromptCallback};

// ---- application ----
// Only bare file names, and only from the program's own directory.
void* loadLibrary(const char* fileName) {
  // Refusing both slashes and the colon keeps out "Y:\x.dll" as well as "..\bin\x.dll" before any
  // path is built.
  if (!fileName || !*fileName || std::strpbrk(fileName, "\\/:")) return nullptr;
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  // A result as large as the buffer means that the path was cut, so it cannot be used to find the
  // directory.
  if (n == 0 || n >= sizeof path) return nullptr;
  std::string self(path, n);
  // The module path is in the host's form, with '/'. Keeping the slash, "/opt/bin/prog" and
  // "a.dll" give "/opt/bin/a.dll", which is then turned into a Windows path for uiLoadBundle.
  size_t cut = self.find_last_of('/');
  if (cut == std::string::npos) return nullptr;
  std::string win = hostWindowsPath(self.substr(0, cut + 1) + fileName);
  if (win.empty()) return nullptr;
  return uiLoadBundle(win.c_str());
}
void freeLibrary(void* lib) { uiFreeBundle((HINSTANCE)lib); }
void setResource(void* lib) { AfxSetResourceHandle((HINSTANCE)lib); }
// Only the pointer is stored, so the text must outlive its use as help path. The old pointer is
// returned so that a caller can put it back.
const char* setHelpPath(const char* path) {
  CWinApp* app = AfxGetApp();
  const char* old = app->m_pszHelpFilePath;
  app->m_pszHelpFilePath = path;
  return old;
}
int oleInit() { return AfxOleInit() ? 1 : 0; }
void enable3d() {}
unsigned langId() { return GetUserDefaultLangID(); }
std::string loadString(unsigned id) {
  char buf[1024];
  // LoadStringA returns 0 for an unknown id, which becomes an empty string; a text is cut at 1,023
  // characters.
  int n = LoadStringA(AfxGetResourceHandle(), id, buf, sizeof buf);
  return std::string(buf, n > 0 ? (size_t)n : 0);
}

const cgAppUi kAppUi = {loadLibrary, freeLibrary, setResource, setHelpPath, oleInit,
                        enable3d,    cgRunIntroSheet, langId,  loadString};

// Empty until cgStartScriptedRun finds a record path; while it is empty, cgEndScriptedRun writes
// nothing.
std::string gRecordPath;
// Before the process ends: the file layer is gone in the exit handlers.
void exitSavingRecord(int code) {
  cgEndScriptedRun();
  std::exit(code);
}

std::string envOf(const char* name) {
  char buf[MAX_PATH];
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  // For a value that does not fit, the call returns the size needed and not a length, so a too
  // long variable reads as empty, like an unset one.
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

}  // namespace

void cgInstallWindowUi() {
  cgSetBoxDisplay(cgWindowBoxDisplay);
  cgSetEngineUi(&kEngineUi);
  cgSetAppUi(&kAppUi);
  cgRegisterBmpClient();
}

void cgStartScriptedRun() {
  std::string script = envOf("ORVA_UI_SCRIPT");
  if (!script.empty()) uiLoadScript(script.c_str());
  std::string record = envOf("ORVA_UI_RECORD");
  if (!record.empty()) {
    gRecordPath = record;
    cgSetExitFunction(exitSavingRecord);
  }
}

void cgEndScriptedRun() {
  if (!gRecordPath.empty()) uiSaveRecord(gRecordPath.c_str());
}

// ---- option-error dialog ----
DOptionErrorDialog::DOptionErrorDialog(const char* file, const char* lineNumber, const char* line,
                                       const char* keyword, const char* message)
    : CDialog(CG_OPTERR_TEMPLATE, nullptr), fields{file, lineNumber, line, keyword, message} {}

BOOL DOptionErrorDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  // Each cgMsgText result is used up before the next call, because the calls share one buffer.
  SetWindowText(cgMsgText(15851));
  if (CWnd* h = GetDlgItem(2300)) {
    h->SetFont(uiDefaultFont());
    h->SetWindowText(cgMsgText(15851));
  }
  // The rows follow the order of fields[], not of the ids. Row 2, for example, labels 1567 with
  // message 15854 and shows fields[2], the line as read, in 1571.
  const struct {
    int label, msg, field;
  } rows[] = {{1564, 15852, 1569}, {1565, 15853, 1570}, {1567, 15854, 1571}, {1566, 15855, 1572}, {1568, 15856, 1573}};
  for (int i = 0; i < 5; ++i) {
    if (CWnd* l = GetDlgItem(rows[i].label)) l->SetWindowText(cgMsgText(rows[i].msg));
    if (CWnd* f = GetDlgItem(rows[i].field)) f->SetWindowText(fields[i] ? fields[i] : "");
  }
  if (CWnd* ok = GetDlgItem(IDOK)) ok->SetWindowText(cgMsgText(15404));
  if (CWnd* help = GetDlgItem(1851)) help->SetWindowText(cgMsgText(15820));
  // TRUE leaves the choice of the first focused control to the dialog manager.
  return TRUE;
}

BOOL DOptionErrorDialog::OnCommand(int ctrlId) {
  if (ctrlId == 1851) {
    // 0x73B is 1851, the id of this button, here with the top bit set. Returning TRUE ends the
    // handling, so the dialog stays open; other ids go to the base class.
    AfxGetApp()->WinHelp(0x8000073Bu);
    return TRUE;
  }
  return CDialog::OnCommand(ctrlId);
}
