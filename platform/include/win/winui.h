// The window layer of the set-up program: an application object, resource
// bundles, dialogs with controls by id, the property sheet in wizard mode,
// message boxes, the common dialogs, a small GDI over an RGBA canvas and
// the help calls.  This is the scripted headless back end: nothing is
// drawn on a screen; every window, text, box, help call, font and bitmap
// request is written to the record (uiRecord), and user input comes from a
// step script (uiScriptPush).  There is no toolkit back end.
//
// Resource bundles stand in for the language resource libraries: a text
// file loaded by name (uiLoadBundle; a Windows path of the simulated host).
// One entry a line; blank lines and lines starting with "#" are skipped:
//   string <id> <text to the end of the line>
//   dialog <id> [size <w> <h>] [<caption to the end of the line>]
//   control <id> <static|edit|button|check|radio|listbox|custom <class>>
//           [password] [readonly] [limit <n>] [group <n>] [hidden]
//           [disabled] [at <x> <y> <w> <h>]
//   bitmap <id> <hex bytes: a DIB, header, colour table and pixels>
//   icon <id> <hex bytes>
// A control line belongs to the dialog above it; sizes are dialog units
// (1 unit = 1.5 pixels across, 1.625 down; at most 1000 each way).  A bad line fails the load with
// ERROR_BAD_FORMAT; a missing file with the file system's error.
//
// Steps (uiScriptPush, one a call, taken in order by whatever modal loop
// is running, nested loops included):
//   click <id>        a button: check boxes toggle, radio buttons get
//                     checked (the others of the dialog's radio group are
//                     cleared), then the dialog's OnCommand; 1 is OK, 2 Cancel
//   type <id> <text>  an edit's text (cut at its limit), then OnCommand
//   select <id> <text> the list box entry equal to text (LB_ERR: none)
//   help <id>         F1 on a control: OnHelpInfo with the id
//   next, back, finish, cancel   the wizard's buttons; a disabled one is
//                     refused (recorded as "refused <button>")
//   sheethelp         the sheet's command help
//   enter, escape, close   OK, Cancel and the close box of a dialog
//   box <answer>      the answer to the next message box (IDOK, IDYES ...)
//   file <path> | file cancel       the next open-file dialog
//   folder <path> | folder cancel   the next folder browser
//   computer <name> | computer cancel the next computer browser
// A modal loop whose script runs out ends with IDCANCEL and records
// "script ended", so a test cannot hang.  A message box without a scripted
// answer gives its first button (IDOK, IDRETRY or IDYES).
//
// Record lines (uiRecord), one per event:
//   window <id> modal|modeless|missing, end <id> <result>, sheet modal,
//   sheet end <result>, page <id>, buttons <flags>, title <text>,
//   caption <dialog id> <text>, text <control id> <text> (password
//   controls as stars), type <id> <text>, check|enable|show <id> <0/1>,
//   limit <id> <n>, focus <id>, sel <id> <start> <end>, add <id> <text>,
//   reset <id>, cursel <id> <index>, f1 <id>, top <id>,
//   box 0x<type>|<caption>|<text>, help <file>|<command>|0x<data>,
//   pointfont <face>|<tenths>, font <face>|<height>|<weight>|<italic>|
//   <charset>|<pitch and family>, bitmap <id> [missing], dib <w>x<h>x<bpp>,
//   palette <n>, realize <n>, blt <x> <y> <w> <h>,
//   stretch <x> <y> <w> <h> from <w> <h>, invalidate <id> <erase>,
//   update <id>, cursor wait on|off, file open|save 0x<flags>|<title>,
//   file cancel, browse folder|computer <root>|<title>, browse cancel,
//   bundle <path>, create <class> <id>, refused <step>, unused <step>,
//   script ended, undo <id>, caret <id>, icon big|small <id>,
//   move <id> <x> <y> <w> <h>, centre <id> <x> <y>, destroy <id>,
//   cursor wait again.
//
// A program can take its steps from a file (uiLoadScript) and write the
// record into one (uiSaveRecord).
//
// Faults: the Win32-style calls below start with hostFaultHit of their
// name without the A suffix ("GetDC", "BitBlt", "MessageBox", "WinHelp",
// "LoadString", "FindResource", "CreateDIBitmap", "CreatePalette" ...);
// the layer's own: "uiLoadBundle", "DoModal" (dialogs and sheets),
// "CreateDialog" (modeless), "CreateFont" (CreateFontIndirectA),
// "OleInitialize" (AfxOleInit), "GetOpenFileName" (both file dialogs).  A
// hit fails the call as its comment says, or with null, 0 or FALSE and
// the error as the last error.  Releasing calls (ReleaseDC, DeleteDC,
// DeleteObject) do not fail.
//
// Threads: one user-interface thread; nothing here takes a lock.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "winlib.h"
#include "wintypes.h"

// ---- ids, results, flags ----
#define IDOK     1
#define IDCANCEL 2
#define IDABORT  3
#define IDRETRY  4
#define IDIGNORE 5
#define IDYES    6
#define IDNO     7
#define ID_WIZBACK   0x3023
#define ID_WIZNEXT   0x3024
#define ID_WIZFINISH 0x3025

#define MB_OK          0x00000000u
#define MB_OKCANCEL    0x00000001u
#define MB_RETRYCANCEL 0x00000005u
#define MB_YESNO       0x00000004u
#define MB_ICONHAND        0x00000010u
#define MB_ICONERROR       MB_ICONHAND
#define MB_ICONQUESTION    0x00000020u
#define MB_ICONINFORMATION 0x00000040u
#define MB_TASKMODAL       0x00002000u

#define PSWIZB_BACK   0x1
#define PSWIZB_NEXT   0x2
#define PSWIZB_FINISH 0x4
#define PSH_WIZARD    0x00000020u
#define PSM_SETWIZBUTTONS 0x0470u

#define SW_HIDE 0
#define SW_SHOW 5
#define LB_ERR (-1)

#define HELP_CONTEXT 0x0001u
#define HELP_QUIT    0x0002u

#define CTLCOLOR_MSGBOX    0
#define CTLCOLOR_EDIT      1
#define CTLCOLOR_LISTBOX   2
#define CTLCOLOR_BTN       3
#define CTLCOLOR_DLG       4
#define CTLCOLOR_SCROLLBAR 5
#define CTLCOLOR_STATIC    6
#define TRANSPARENT 1
#define OPAQUE      2

#define RT_BITMAP MAKEINTRESOURCEA(2)
#define RT_ICON   MAKEINTRESOURCEA(3)
#define RT_DIALOG MAKEINTRESOURCEA(5)
#define RT_STRING MAKEINTRESOURCEA(6)

// ---- GDI ----
typedef uint32_t COLORREF;   // 0x00BBGGRR
#define RGB(r, g, b) ((COLORREF)(((BYTE)(r)) | ((WORD)((BYTE)(g)) << 8) | (((DWORD)(BYTE)(b)) << 16)))
struct UiGdiObject;
typedef UiGdiObject* HGDIOBJ;
typedef UiGdiObject* HBITMAP;
typedef UiGdiObject* HPALETTE;
typedef UiGdiObject* HFONT;
typedef UiGdiObject* HBRUSH;
struct UiDC;
typedef UiDC* HDC;
struct UiResource;
typedef UiResource* HRSRC;
typedef void* HGLOBAL;

struct RECT { LONG left, top, right, bottom; };
struct POINT { LONG x, y; };

#pragma pack(push, 1)
struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
struct RGBQUAD { BYTE rgbBlue, rgbGreen, rgbRed, rgbReserved; };
struct BITMAPINFO { BITMAPINFOHEADER bmiHeader; RGBQUAD bmiColors[1]; };
#pragma pack(pop)
#define BI_RGB 0
#define CBM_INIT 0x4
#define DIB_RGB_COLORS 0

struct PALETTEENTRY { BYTE peRed, peGreen, peBlue, peFlags; };
struct LOGPALETTE {
  WORD palVersion;
  WORD palNumEntries;
  PALETTEENTRY palPalEntry[1];
};
struct BITMAP { LONG bmType, bmWidth, bmHeight, bmWidthBytes; WORD bmPlanes, bmBitsPixel; void* bmBits; };

#define LF_FACESIZE 32
#define FW_NORMAL 400
#define FW_MEDIUM 500
#define FW_BOLD   700
struct LOGFONTA {
  LONG lfHeight, lfWidth, lfEscapement, lfOrientation, lfWeight;
  BYTE lfItalic, lfUnderline, lfStrikeOut, lfCharSet, lfOutPrecision, lfClipPrecision, lfQuality,
      lfPitchAndFamily;
  CHAR lfFaceName[LF_FACESIZE];
};

#define SRCCOPY 0x00CC0020u
#define NULL_BRUSH 5
#define WHITE_BRUSH 0
#define SYSTEM_FONT 13

// A window's or the screen's context (null window: the screen); null when
// the window has no canvas.
HDC GetDC(HWND wnd);
int ReleaseDC(HWND wnd, HDC dc);
// Fault "CreateCompatibleDC": null.  A memory context starts with a 1x1
// bitmap selected.
HDC CreateCompatibleDC(HDC dc);
BOOL DeleteDC(HDC dc);
// The object selected before (for a bitmap, font or brush), or null for a
// wrong handle.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ obj);
BOOL DeleteObject(HGDIOBJ obj);
HGDIOBJ GetStockObject(int which);
// Fault "CreatePalette": null.  Null for 0 entries or a version other than
// 0x300.
HPALETTE CreatePalette(const LOGPALETTE* lp);
HPALETTE SelectPalette(HDC dc, HPALETTE pal, BOOL forceBackground);
// The number of entries mapped (the palette's size); GDI_ERROR without one.
UINT RealizePalette(HDC dc);
// A device bitmap from a DIB of 1, 4, 8, 24 or 32 bits per pixel, BI_RGB,
// bottom-up (or top-down for a negative height).  With CBM_INIT the pixels
// are converted through info's colour table; without it the bitmap is
// black.  Fault "CreateDIBitmap", or a header it cannot read: null.
HBITMAP CreateDIBitmap(HDC dc, const BITMAPINFOHEADER* header, DWORD init, const void* bits,
                       const BITMAPINFO* info, UINT usage);
HBITMAP CreateCompatibleBitmap(HDC dc, int w, int h);
int GetObjectA(HGDIOBJ obj, int size, void* out);
BOOL BitBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, DWORD rop);
// Nearest-pixel scaling.
BOOL StretchBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, int sw, int sh, DWORD rop);
int SetBkMode(HDC dc, int mode);
int GetBkMode(HDC dc);
// Fault "CreateFont": null.
HFONT CreateFontIndirectA(const LOGFONTA* lf);
#define GDI_ERROR 0xFFFFFFFFu

// The pixel at (x, y) of a context's surface as 0xAARRGGBB; 0 outside.
uint32_t uiPixel(HDC dc, int x, int y);
// The palette selected into a context (null for none).
HPALETTE uiSelectedPalette(HDC dc);

// ---- resources ----
// Loads a bundle; null with the Win32 error (fault "uiLoadBundle").
HINSTANCE uiLoadBundle(LPCSTR path);
void uiFreeBundle(HINSTANCE bundle);
// Fault "FindResource": null.  RT_BITMAP and RT_ICON give the entry's bytes.
HRSRC FindResourceA(HINSTANCE bundle, LPCSTR name, LPCSTR type);
HGLOBAL LoadResource(HINSTANCE bundle, HRSRC res);
void* LockResource(HGLOBAL data);
DWORD SizeofResource(HINSTANCE bundle, HRSRC res);
BOOL FreeResource(HGLOBAL data);
// A device bitmap from the bundle's DIB (see CreateDIBitmap): null when
// missing, shorter than its header, colour table and pixels, or unreadable.
HBITMAP LoadBitmapA(HINSTANCE bundle, LPCSTR name);
// String resource: the length copied (cut to size - 1), 0 when missing.
int LoadStringA(HINSTANCE bundle, UINT id, LPSTR buf, int size);

// ---- help, boxes ----
// Records "help <file> <command> <data>".
BOOL WinHelpA(HWND wnd, LPCSTR file, UINT command, ULONG_PTR data);
// Records "box <type hex> <caption>|<text>" and answers from the script.
// Fault "MessageBox": 0.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

// ---- windows ----
enum UiClass { UI_STATIC, UI_EDIT, UI_BUTTON, UI_CHECK, UI_RADIO, UI_LISTBOX, UI_DIALOG, UI_CUSTOM };

class CWnd {
 public:
  CWnd();
  virtual ~CWnd();
  HWND GetSafeHwnd() const { return (HWND)this; }
  static CWnd* FromHandle(HWND h) { return (CWnd*)h; }
  int GetDlgCtrlID() const { return id; }
  CWnd* GetParent() const { return parent; }
  CWnd* GetDlgItem(int ctrlId) const;

  void SetWindowText(LPCSTR text);
  // Copies at most max - 1 bytes and a terminator: the length copied.
  int GetWindowText(LPSTR buf, int max) const;
  int GetWindowTextLength() const;
  BOOL ShowWindow(int cmd);
  BOOL EnableWindow(BOOL enable);
  BOOL IsWindowEnabled() const { return enabled; }
  BOOL IsWindowVisible() const { return visible; }
  CWnd* SetFocus();
  void GetClientRect(RECT* r) const;
  void Invalidate(BOOL erase = TRUE);
  void UpdateWindow();
  void BringWindowToTop();
  void SetFont(HFONT f) { font = f; }
  HFONT GetFont() const { return font; }
  HDC GetDC() { return ::GetDC(GetSafeHwnd()); }
  int ReleaseDC(HDC dc) { return ::ReleaseDC(GetSafeHwnd(), dc); }
  // Buttons.
  void SetCheck(int state);
  int GetCheck() const { return checked; }
  // Edits: 0 keeps the limit as it is.
  void LimitText(int n);
  void SetSel(int start, int end);
  // List boxes.
  int AddString(LPCSTR text);
  void ResetContent();
  // The first entry from `after + 1` that begins with text (no case), LB_ERR.
  int FindString(int after, LPCSTR text) const;
  int SetCurSel(int index);
  int GetCurSel() const { return curSel; }
  int GetCount() const { return (int)items.size(); }
  int GetText(int index, LPSTR buf) const;   // buf holds the entry; LB_ERR
  int GetTextLen(int index) const;
  // Edits: undoes the last typed change (the text before it comes back;
  // a second undo redoes it); FALSE when there is none.  SetWindowText
  // forgets it.  Records "undo <id>".
  BOOL Undo();
  // Scrolls the caret into view: records "caret <id>".
  void ScrollCaret();
  // The window's large (big TRUE) or small icon, an icon resource of the
  // bundle (FindResourceA with RT_ICON); the one before.  Records
  // "icon big|small <id>".
  HRSRC SetIcon(HRSRC icon, BOOL big);
  // Creates a child of a registered class (custom controls).
  BOOL Create(LPCSTR className, LPCSTR text, CWnd* parentWnd, int w, int h, int ctrlId);

  // The window's handlers, called by the layer.
  virtual BOOL OnCommand(int ctrlId);
  virtual void OnPaint();

  // State, readable by tests and the layer.
  int id;
  UiClass kind;
  std::string className;
  std::string text;
  CWnd* parent;
  std::vector<CWnd*> children;   // owned
  int checked;
  BOOL enabled;
  BOOL visible;
  BOOL password;
  BOOL readOnly;
  int textLimit;                 // 0: none
  int selStart, selEnd;
  std::vector<std::string> items;
  int curSel;
  HFONT font;
  int width, height;             // client size in pixels
  int templateId;                // the template it was built from; 0 none
  std::vector<uint32_t> canvas;  // width * height, 0xAARRGGBB
  int destroyed;
  std::string undoText;          // the text before the last typed change
  int canUndo;
  HRSRC bigIcon, smallIcon;
  int x, y;                      // position in the parent (screen for dialogs), pixels
  // Moves and sizes the window (pixels; a new size, or a window without one,
  // gets a fresh canvas):
  // records "move <id> <x> <y> <w> <h>".
  void MoveWindow(int left, int top, int w, int h);
  // Centres a dialog on the 640 x 480 desktop: records "centre <id> <x> <y>".
  void CenterWindow();
  // Destroys the window (a modeless dialog's end): records "destroy <id>".
  virtual BOOL DestroyWindow();
};

// The control that last got the focus (null when none).
CWnd* uiFocus();

class CDialog : public CWnd {
 public:
  // The template comes from the resource bundle (AfxGetResourceHandle).
  explicit CDialog(UINT templateId, CWnd* parentWnd = nullptr);
  ~CDialog() override;
  // Runs the dialog: IDOK, IDCANCEL, EndDialog's value; -1 when the
  // template is missing (fault "DoModal": -1).
  virtual intptr_t DoModal();
  // A modeless window: FALSE when the template is missing (fault
  // "CreateDialog").
  BOOL Create(UINT id, CWnd* parentWnd = nullptr);
  void EndDialog(int result);
  // The handlers.
  virtual BOOL OnInitDialog();
  BOOL OnCommand(int ctrlId) override;
  virtual void OnOK();
  virtual void OnCancel();
  virtual void OnClose();
  // F1 on a control, and the help button's command.
  virtual BOOL OnHelpInfo(int ctrlId);
  // The colour handler: the brush to paint with (null: the default).
  virtual HBRUSH OnCtlColor(HDC dc, CWnd* ctrl, UINT ctlKind);
  // Builds the controls from the template (done by DoModal and Create).
  BOOL BuildFromTemplate();

  UINT dialogId;
  CWnd* owner;
  int ended;
  intptr_t result;
};
// The colour kind the layer hands OnCtlColor for a control.
UINT uiCtlColorKind(const CWnd* ctrl);

class CPropertySheet;
class CPropertyPage : public CDialog {
 public:
  explicit CPropertyPage(UINT templateId = 0);
  // The sheet's calls.
  virtual BOOL OnSetActive();
  virtual BOOL OnKillActive();
  // -1 stay, 0 the neighbour in the sheet's order, else the page id.
  virtual intptr_t OnWizardBack();
  virtual intptr_t OnWizardNext();
  // TRUE closes the sheet.
  virtual BOOL OnWizardFinish();
  void OnOK() override {}
  void OnCancel() override {}
  // The tab text, which a wizard shows as its title.
  void SetTitle(LPCSTR text);
  std::string title;
  CPropertySheet* sheet;
  int created;
};

class CPropertySheet : public CWnd {
 public:
  CPropertySheet();
  ~CPropertySheet() override;
  void AddPage(CPropertyPage* page);   // not owned
  // Wizard mode (PSH_WIZARD in flags): ID_WIZFINISH, IDCANCEL, or -1 with
  // no page (fault "DoModal": -1).
  virtual intptr_t DoModal();
  // Posted: applied after the running handler returns.
  void SetWizardButtons(DWORD buttons);
  void EndDialog(int result);
  CPropertyPage* GetActivePage() const;
  int GetPageCount() const { return (int)pages.size(); }
  CPropertyPage* GetPage(int i) const { return pages[(size_t)i]; }
  // The command-help message.
  virtual void OnCommandHelp();

  DWORD flags;            // PSH_* of the sheet's header
  std::vector<CPropertyPage*> pages;
  int active;             // index; -1 before DoModal
  DWORD buttons;          // the buttons as applied
  std::vector<DWORD> posted;
  int ended;
  intptr_t result;
};

// ---- application ----
class CWinApp {
 public:
  CWinApp();
  virtual ~CWinApp();
  virtual BOOL InitInstance() { return FALSE; }
  virtual int ExitInstance() { return 0; }
  // Records "cursor wait on" / "cursor wait off".
  void BeginWaitCursor();
  void EndWaitCursor();
  // Shows the wait cursor again while it is on: records "cursor wait again".
  void RestoreWaitCursor();
  // WinHelpA with m_pszHelpFilePath.
  virtual void WinHelp(ULONG_PTR data, UINT command = HELP_CONTEXT);
  LPCSTR m_pszHelpFilePath;
  int waitDepth;
};
CWinApp* AfxGetApp();
HINSTANCE AfxGetResourceHandle();
void AfxSetResourceHandle(HINSTANCE bundle);
// Fault "OleInitialize": FALSE.
BOOL AfxOleInit();
// A font at size tenths of a point (CreateFontIndirect with the height
// -size * 96 / 720); records "font <face> <size> point".
HFONT uiCreatePointFont(int size, LPCSTR face);
// The dialogs' default font (face "MS Sans Serif", height -11, weight 400).
HFONT uiDefaultFont();

// Registers a window class that CWnd::Create can make; factory makes the
// object (the layer fills it in).
typedef CWnd* (*UiWndFactory)();
void uiRegisterClass(LPCSTR className, UiWndFactory factory);
CWnd* uiCreateByClassName(LPCSTR className);

// ---- archive ----
// A framework archive over a byte vector: 32-bit values little-endian.
class CArchive {
 public:
  explicit CArchive(bool storing) : storing_(storing) {}
  bool IsStoring() const { return storing_; }
  CArchive& operator<<(uint32_t v);
  // A read past the end gives 0 and sets failed.
  CArchive& operator>>(uint32_t& v);
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  bool failed = false;

 private:
  bool storing_;
};

// ---- common dialogs ----
#define OFN_READONLY         0x00000001u
#define OFN_OVERWRITEPROMPT  0x00000002u
#define OFN_HIDEREADONLY     0x00000004u
#define OFN_ALLOWMULTISELECT 0x00000200u
#define OFN_PATHMUSTEXIST    0x00000800u
#define OFN_FILEMUSTEXIST    0x00001000u
#define OFN_CREATEPROMPT     0x00002000u
#define OFN_SHAREAWARE       0x00004000u
struct OPENFILENAMEA {
  DWORD lStructSize;
  HWND hwndOwner;
  LPCSTR lpstrFilter;
  LPSTR lpstrFile;
  DWORD nMaxFile;
  LPCSTR lpstrTitle;
  DWORD Flags;
};
// TRUE with the scripted path copied (cut to nMaxFile - 1); FALSE on
// cancel (CommDlgExtendedError 0) or fault "GetOpenFileName" (the error
// given, also from CommDlgExtendedError).  Nothing scripted: cancel.
BOOL GetOpenFileNameA(OPENFILENAMEA* ofn);
BOOL GetSaveFileNameA(OPENFILENAMEA* ofn);
DWORD CommDlgExtendedError();
#define CDERR_MEMALLOCFAILURE 0x0009u

#define CSIDL_NETWORK 0x0012
#define CSIDL_DRIVES  0x0011
#define BIF_RETURNONLYFSDIRS   0x0001u
#define BIF_BROWSEFORCOMPUTER  0x1000u
struct UiItemId;
typedef UiItemId* LPITEMIDLIST;
typedef const UiItemId* LPCITEMIDLIST;
struct BROWSEINFOA {
  HWND hwndOwner;
  LPCITEMIDLIST pidlRoot;
  LPSTR pszDisplayName;   // MAX_PATH bytes: the chosen item's name
  LPCSTR lpszTitle;
  UINT ulFlags;
};
struct IMalloc {
  void Free(void* p);
  ULONG Release();
};
#define S_OK 0
#define E_FAIL ((HRESULT)0x80004005)
// Fault "SHGetMalloc": the error.
HRESULT SHGetMalloc(IMalloc** out);
HRESULT SHGetSpecialFolderLocation(HWND owner, int folder, LPITEMIDLIST* out);
// The scripted choice, null on cancel; records "browse <folder|computer>
// <root> <title>".  Fault "SHBrowseForFolder": null.
LPITEMIDLIST SHBrowseForFolderA(BROWSEINFOA* bi);
// The item's path (MAX_PATH bytes): FALSE for a computer or a root.
BOOL SHGetPathFromIDListA(LPCITEMIDLIST id, LPSTR path);

// ---- system metrics ----
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_REMOTESESSION 0x1000
// Fault "GetSystemMetrics": 0.  The remote-session metric is 0 unless
// uiSetRemoteSession (or $ORVA_UI_REMOTE_SESSION=1 at the first call) says
// otherwise.
int GetSystemMetrics(int index);
void uiSetRemoteSession(int remote);

// ---- script and record ----
// The steps of a file (a Windows path of the simulated host), one a line;
// blank lines and lines starting with "#" are skipped.  FALSE with the
// file system's error when it cannot be read.
BOOL uiLoadScript(LPCSTR path);
// The record, one line each, into a file (replaced): FALSE with the error.
BOOL uiSaveRecord(LPCSTR path);
void uiScriptPush(const std::string& step);
void uiScriptClear();
size_t uiScriptLeft();
const std::vector<std::string>& uiRecord();
void uiRecordClear();
// Appends a line of the caller's own.
void uiRecordAdd(const std::string& line);
// Clears the script, the record, the focus and the resource handle, and
// puts the shell allocator back (windows belong to their owners).
void uiReset();
// Sends a step to a window outside a modal loop (a modeless dialog):
// TRUE when the step applied.
BOOL uiDispatch(CWnd* wnd, const std::string& step);
