// Window routines of the set-up program.
#include "cgwinutil.h"

#include <cstdio>
#include <cstring>

#include "bxmem.h"
#include "cgmsgbox.h"
#include "cgrcmap.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "win/winfs.h"

namespace {

// Gives pages and dialogs access to controls and catalogue texts, and runs the folder, computer
// and file pickers. The control helpers accept a null control and then do nothing or yield an
// empty result. The edit check and the file dialog report failures themselves through errorBoxFor,
// which maps a return code to a catalogue message; the folder and computer browsers show no box
// and leave that to the caller. The pickers give back the shell or heap memory they obtained
// before they return.
void errorBoxFor(int rc) { cgMessageBoxMsg(DcgRCMap::cgMap(rc), CG_BOX_ERROR, nullptr); }

}  // namespace

const char* cgMsgText(int msgNum) {
  static char text[NL_OUTBUF_SIZE];
  // Emptied first, so a lookup that writes nothing yields "" and not the previous message.
  text[0] = 0;
  nlGetMsg((unsigned)msgNum, text);
  return text;
}

void cgSetCheck(CWnd* button, int state) {
  // State 2 is folded to 0, so the indeterminate state cannot be set through here.
  if (button) button->SetCheck(state == 1 ? 1 : 0);
}

int cgIsChecked(CWnd* button) { return button && button->GetCheck() == 1 ? 1 : 0; }

void cgSetWindowText(CWnd* control, const DFccString& text) {
  if (control) control->SetWindowText(text.isEmpty() ? "" : text.text());
}

DFccString& cgGetWindowText(DFccString& out, CWnd* control) {
  static char text[CG_WINDOW_TEXT_MAX];
  // The buffer is static and still holds the last text, which a null control would otherwise hand
  // to out.
  text[0] = 0;
  if (control) control->GetWindowText(text, CG_WINDOW_TEXT_MAX);
  out = text;
  return out;
}

int cgGetWindowTextBuf(CWnd* control, char* buffer) {
  if (!buffer) return 0;
  buffer[0] = 0;
  return control ? control->GetWindowText(buffer, CG_WINDOW_TEXT_MAX) : 0;
}

void cgShowWindow(CWnd* control, int show) {
  if (control) control->ShowWindow(show ? SW_SHOW : SW_HIDE);
}

void cgEnableWindow(CWnd* control, int enable) {
  if (control) control->EnableWindow(enable ? TRUE : FALSE);
}

void cgSetPageTitle(CPropertySheet* wizard, const char* text) {
  if (!wizard) return;
  if (CPropertyPage* p = wizard->GetActivePage()) p->SetTitle(text);
}

int cgCheckEditLength(CWnd* edit, int minimum, int maximum) {
  char text[CG_WINDOW_TEXT_MAX];
  cgGetWindowTextBuf(edit, text);
  // The length comes from the control and not from the copy, which is cut at 1,023 bytes, so a
  // longer text is still measured in full.
  int len = edit ? edit->GetWindowTextLength() : 0;
  // Stays true for an empty text, which therefore fails even when the minimum is 0.
  bool blanksOnly = true;
  for (const char* p = text; *p; ++p)
    if (*p != ' ') blanksOnly = false;
  if (len >= minimum && len <= maximum && !blanksOnly) return 1;
  errorBoxFor(400);
  return 0;
}

int cgIsPrintableWord(const char* text) {
  if (!text || !*text) return 0;
  nlsStrTable* t = nlGetStrTable();
  // Steps by whole characters, so the second byte of a double-byte character is never tested on
  // its own.
  for (const char* p = text; p && *p; p = t->strNextChar(p)) {
    if (t->strCharLen(p) > 1) continue;   // a double-byte character prints
    // Unsigned, because bytes from 0x80 up would be negative in a signed char and fail the test
    // against 0x20.
    unsigned char c = (unsigned char)*p;
    if (c <= 0x20 || c == 0x7F || t->isSpace(c)) return 0;
  }
  return 1;
}

int cgBrowseFolder(char* path, const char* title) {
  IMalloc* shell = nullptr;
  if (SHGetMalloc(&shell) != S_OK || !shell) return 102;
  LPITEMIDLIST root = nullptr;
  SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &root);
  char display[MAX_PATH];
  BROWSEINFOA bi{};
  bi.hwndOwner = nullptr;
  bi.pidlRoot = root;
  bi.pszDisplayName = display;
  bi.lpszTitle = title;
  bi.ulFlags = BIF_RETURNONLYFSDIRS;
  LPITEMIDLIST chosen = SHBrowseForFolderA(&bi);
  // 101 covers a cancel and also a chosen item without a file system path. The path is emptied
  // only now, so the early return with 102 leaves it untouched.
  int rc = 101;
  path[0] = 0;
  if (chosen) {
    char full[MAX_PATH];
    if (SHGetPathFromIDListA(chosen, full)) {
      snprintf(path, CG_FOLDER_PATH_SIZE, "%s", full);
      rc = 0;
    }
    // The item lists belong to the caller and must go back to the shell's allocator before that is
    // released.
    shell->Free(chosen);
  }
  if (root) shell->Free(root);
  shell->Release();
  return rc;
}

int cgBrowseComputer(char* name, int titleMsg) {
  IMalloc* shell = nullptr;
  if (SHGetMalloc(&shell) != S_OK || !shell) return 102;
  LPITEMIDLIST root = nullptr;
  SHGetSpecialFolderLocation(nullptr, CSIDL_NETWORK, &root);
  char display[MAX_PATH];
  display[0] = 0;
  BROWSEINFOA bi{};
  bi.pidlRoot = root;
  bi.pszDisplayName = display;
  // Points into cgMsgText's shared buffer, which stays valid because nothing here asks for another
  // message before the browser returns.
  bi.lpszTitle = cgMsgText(titleMsg);
  bi.ulFlags = BIF_BROWSEFORCOMPUTER;
  LPITEMIDLIST chosen = SHBrowseForFolderA(&bi);
  if (chosen) {
    // A computer has no folder path, so the result is the display name. A cancel skips this and
    // still returns 0.
    snprintf(name, CG_COMPUTER_SIZE, "%s", display);
    shell->Free(chosen);
  }
  if (root) shell->Free(root);
  shell->Release();
  return 0;
}

int cgFileDialog(char* path, const char* title, int openFlag, int size) {
  char saved[CG_FILE_PATH_SIZE];
  // The dialog can change the current directory, so it is saved here and put back afterwards.
  DWORD n = GetCurrentDirectoryA(sizeof saved, saved);
  if (n == 0 || n >= sizeof saved) {
    errorBoxFor(105);
    return 105;
  }
  char* file = (char*)BXM_ALLOC(CG_FILE_PATH_SIZE);
  if (!file) {
    errorBoxFor(102);
    return 102;
  }
  // The dialog takes this buffer as the initial file name, so it must start empty.
  file[0] = 0;
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.lpstrFile = file;
  ofn.nMaxFile = CG_FILE_PATH_SIZE;
  ofn.lpstrTitle = title;
  ofn.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_SHAREAWARE;
  ofn.Flags &= ~(OFN_ALLOWMULTISELECT | OFN_CREATEPROMPT);
  // The flags now add up to 4 + 2 + 0x4000 + 0x800 + 0x1000 = 0x5806, for opening and saving
  // alike.
  ofn.Flags |= OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
  BOOL ok = openFlag == 1 ? GetOpenFileNameA(&ofn) : GetSaveFileNameA(&ofn);
  // A plain cancel gives 0 here. It and errors other than the memory failure end in the last
  // branch as IDCANCEL.
  DWORD err = ok ? 0 : CommDlgExtendedError();
  // A failed restore shows its box but does not change the result.
  if (!SetCurrentDirectoryA(saved)) errorBoxFor(105);
  int rc;
  if (ok) {
    if (path && size > 0) snprintf(path, (size_t)size, "%s", file);
    rc = 0;
  } else if (err == CDERR_MEMALLOCFAILURE) {
    errorBoxFor(102);
    rc = 102;
  } else {
    rc = IDCANCEL;
  }
  BXM_FREE(file);
  return rc;
}

int cgWindowBoxDisplay(const char* text, const char* caption, unsigned style) {
  // The box has no owner window, so MB_TASKMODAL is what blocks the program's other top-level
  // windows while it is open.
  return MessageBoxA(nullptr, text, caption, style | MB_TASKMODAL);
}
