// The scripted headless window layer (winui.h).
#include "win/winui.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <sstream>

#include "orva/host.h"
#include "win/winbase.h"
#include "win/winerror.h"
#include "win/winfile.h"
#include "win/winfs.h"

// The DIB and palette records are byte layouts read from resources.
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");
// CreateDIBitmap steps through a colour table four bytes at a time, which holds only while RGBQUAD
// has this size.
static_assert(sizeof(RGBQUAD) == 4 && sizeof(PALETTEENTRY) == 4, "colour entries are 4 bytes");
// Two 16-bit words plus one four-byte entry. Further entries lie past the end of the struct, where
// CreatePalette reads palNumEntries of them.
static_assert(sizeof(LOGPALETTE) == 8, "LOGPALETTE is two words and its entries");

// ---- state ----
namespace {

// The log of what the program did to its windows, in order. uiRecord hands it out by reference and
// uiSaveRecord writes it one entry to a line.
std::vector<std::string> gRecord;
// Steps are taken from the front only. Modal loops, message boxes and common dialogs share this
// one queue, so an answer such as "box IDYES" must stand directly after the step that raises the
// box.
std::deque<std::string> gScript;
// Not owned. ~CWnd, DestroyWindow and the end of CDialog::DoModal clear it so that it does not
// outlive the window it points to.
CWnd* gFocus = nullptr;
// The bundle findTemplate searches. It is borrowed: uiFreeBundle deletes the bundle and clears
// this when both are the same.
HINSTANCE gResource = nullptr;
CWinApp* gApp = nullptr;
DWORD gCommDlgError = 0;
// A function-local static is built on first use, so uiRegisterClass also works when called from a
// static initialiser that runs before this file's own globals are set up.
std::map<std::string, UiWndFactory>& classes() {
  static std::map<std::string, UiWndFactory> m;
  return m;
}

void rec(const std::string& s) { gRecord.push_back(s); }

// Sixteen digits, the "0x" and the terminator need 19 bytes, so 32 are enough for any value; 255
// gives "0xFF".
std::string hex(unsigned long long v) {
  char b[32];
  snprintf(b, sizeof b, "0x%llX", v);
  return b;
}

// The first word of the front step, "" when the script is empty.
std::string frontWord() {
  if (gScript.empty()) return "";
  const std::string& s = gScript.front();
  return s.substr(0, s.find(' '));
}
// Only the first space separates, so an answer may contain spaces: "file C:\My Files\a.txt" gives
// "C:\My Files\a.txt". A step of one word gives "".
std::string restOf(const std::string& s) {
  size_t p = s.find(' ');
  return p == std::string::npos ? "" : s.substr(p + 1);
}

// Positions and sizes are in dialog units. The default 40 by 12 becomes 60 by 19 pixels through
// duX and duY.
struct TemplateCtl {
  int id = 0;
  UiClass kind = UI_STATIC;
  std::string className;
  // A limit of 0 means no limit. The group matters only for radio buttons; BuildFromTemplate
  // carries it over into the control's selEnd.
  int password = 0, readOnly = 0, limit = 0, group = 0, hidden = 0, disabled = 0;
  int x = 0, y = 0, w = 40, h = 12;
};
struct Template {
  int id = 0;
  int w = 200, h = 150;
  std::string caption;
  std::vector<TemplateCtl> ctls;
};

}  // namespace

// This is what an HRSRC or HGLOBAL points to. The bundle owns it, so such a handle dies with
// uiFreeBundle.
struct UiResource {
  int type;
  int id;
  std::vector<uint8_t> bytes;
};

// The object behind an HINSTANCE, reached by plain casts. std::map does not move its entries when
// others are added, which parseLine relies on when it keeps a pointer to the current dialog.
struct UiBundle {
  std::map<int, std::string> strings;
  std::map<int, Template> dialogs;
  std::map<std::pair<int, int>, std::unique_ptr<UiResource>> res;   // (type, id)
};

// Counting starts at 1 so that a type of 0 means "not set up yet", the test uiDefaultFont uses.
enum { GDI_BITMAP = 1, GDI_PALETTE, GDI_FONT, GDI_BRUSH };
// One struct serves each kind of GDI object: type tells which of the other fields carry meaning.
struct UiGdiObject {
  int type = 0;
  // Non-zero marks a shared static object, which DeleteObject must refuse because it was not made
  // with new.
  int stock = 0;
  int w = 0, h = 0;
  // Rows run from top to bottom, w pixels each, as 0xAARRGGBB. CreateDIBitmap turns bottom-up
  // sources round to keep this order.
  std::vector<uint32_t> px;
  std::vector<PALETTEENTRY> pal;
  LOGFONTA lf{};
};

// A context draws on a selected bitmap (memory), the shared screen, or a window's canvas;
// surface() tests them in that order. The objects selected into it belong to others, except
// defaultBitmap.
struct UiDC {
  CWnd* wnd = nullptr;        // the window whose canvas this draws on
  int screen = 0;
  int memory = 0;
  UiGdiObject* bitmap = nullptr;
  // Remembered apart from bitmap so that DeleteDC can free it even while another bitmap is
  // selected.
  UiGdiObject* defaultBitmap = nullptr;
  UiGdiObject* palette = nullptr;
  UiGdiObject* font = nullptr;
  UiGdiObject* brush = nullptr;
  int bkMode = OPAQUE;
};

// The object behind an LPITEMIDLIST. Special folders and computers have no file path, so
// SHGetPathFromIDListA refuses them; for a computer, path holds the name given by the script. The
// receiver frees it through IMalloc::Free.
struct UiItemId {
  int root = 0;       // a special folder's location
  int folder = 0;
  int computer = 0;
  std::string path;
};

namespace {

// One canvas shared by each screen context, opaque black at first and kept until the process ends;
// uiReset leaves it alone. Its size must agree with surface() and GetSystemMetrics.
std::vector<uint32_t>& screenCanvas() {
  static std::vector<uint32_t> c(640 * 480, 0xFF000000u);
  return c;
}

// The surface of a context: pixels and size, or null.
uint32_t* surface(UiDC* dc, int* w, int* h) {
  // The sizes are written only when a surface is returned, so callers set them to 0 first.
  if (!dc) return nullptr;
  if (dc->memory) {
    if (!dc->bitmap) return nullptr;
    *w = dc->bitmap->w;
    *h = dc->bitmap->h;
    return dc->bitmap->px.data();
  }
  if (dc->screen) {
    *w = 640;
    *h = 480;
    return screenCanvas().data();
  }
  // Ordinary controls built from a template have no canvas until MoveWindow gives them one; until
  // then there is nothing to draw on.
  if (!dc->wnd || dc->wnd->canvas.empty()) return nullptr;
  *w = dc->wnd->width;
  *h = dc->wnd->height;
  return dc->wnd->canvas.data();
}

// Dialog units to pixels for a font 6 pixels wide and 13 high: a unit is a quarter of the width
// and an eighth of the height. The default dialog of 200 by 150 becomes 300 by 243, fractions
// being dropped.
int duX(int v) { return v * 3 / 2; }
int duY(int v) { return v * 13 / 8; }

// Success is reported apart from the result because UI_STATIC is a real answer as well as the
// fallback.
UiClass classOf(const std::string& s, bool* ok) {
  *ok = true;
  if (s == "static") return UI_STATIC;
  if (s == "edit") return UI_EDIT;
  if (s == "button") return UI_BUTTON;
  if (s == "check") return UI_CHECK;
  if (s == "radio") return UI_RADIO;
  if (s == "listbox") return UI_LISTBOX;
  if (s == "custom") return UI_CUSTOM;
  *ok = false;
  return UI_STATIC;
}

// Base 0 lets strtol take "0x10" as 16 and also "010" as 8. On failure *out keeps its old value.
bool parseInt(const std::string& s, int* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long v = strtol(s.c_str(), &end, 0);
  // *end must be the terminator, so "12a" is refused. Where strtol clamps an overflowing number,
  // the clamped value falls outside the range and is refused here too.
  if (*end || v < -1000000 || v > 1000000) return false;
  *out = (int)v;
  return true;
}

// Two digits make one byte in either case: "1aFF" gives 0x1A, 0xFF. An empty string succeeds with
// no bytes, so the caller has to test for that, and a bad digit may leave earlier bytes in *out.
bool parseHex(const std::string& s, std::vector<uint8_t>* out) {
  if (s.size() % 2) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = s[i + (size_t)k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out->push_back((uint8_t)v);
  }
  return true;
}

// One line of a bundle: false when it cannot be read.
bool parseLine(UiBundle* b, const std::string& line, Template** cur) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  // Tested before the id is read, so blank lines and remarks need no number.
  if (word.empty() || word[0] == '#') return true;
  int id = 0;
  std::string ids;
  in >> ids;
  if (!parseInt(ids, &id)) return false;
  // Takes what is left of the line and drops leading spaces only; trailing spaces stay part of the
  // text.
  auto rest = [&]() {
    std::string r;
    std::getline(in, r);
    size_t p = r.find_first_not_of(' ');
    return p == std::string::npos ? std::string() : r.substr(p);
  };
  if (word == "string") {
    b->strings[id] = rest();
    return true;
  }
  if (word == "bitmap" || word == "icon") {
    std::string h;
    in >> h;
    auto r = std::make_unique<UiResource>();
    // These numbers are the lookup key: FindResourceA searches by the integer in its type argument
    // and also tests for 2 to recognise a bitmap.
    r->type = word == "bitmap" ? 2 : 3;
    r->id = id;
    if (!parseHex(h, &r->bytes) || r->bytes.empty()) return false;
    b->res[{r->type, id}] = std::move(r);
    return true;
  }
  if (word == "dialog") {
    Template t;
    t.id = id;
    std::string r = rest();
    // The size is optional: "dialog 100 size 200 150 Setup" gives 200 by 150 with the caption
    // "Setup". A caption that itself begins with "size " therefore needs an explicit size in front
    // of it.
    if (r.rfind("size ", 0) == 0) {
      std::istringstream s(r.substr(5));
      std::string w, h;
      s >> w >> h;
      if (!parseInt(w, &t.w) || !parseInt(h, &t.h) || t.w <= 0 || t.h <= 0 || t.w > 1000 || t.h > 1000)
        return false;
      std::getline(s, r);
      size_t p = r.find_first_not_of(' ');
      r = p == std::string::npos ? "" : r.substr(p);
    }
    t.caption = r;
    // A repeated id replaces the earlier dialog together with its controls. Control lines that
    // follow are added to the map's copy through *cur, not to the local t.
    b->dialogs[id] = t;
    *cur = &b->dialogs[id];
    return true;
  }
  if (word == "control") {
    // A control belongs to the latest dialog line above it; with none, the line is an error and
    // the load fails.
    if (!*cur) return false;
    TemplateCtl c;
    c.id = id;
    std::string cls;
    in >> cls;
    bool ok;
    c.kind = classOf(cls, &ok);
    if (!ok) return false;
    // A custom control names its window class next, before the options: "control 7 custom Meter
    // hidden".
    if (c.kind == UI_CUSTOM && !(in >> c.className)) return false;
    std::string f;
    // Options may come in any order. An unknown word fails the line, so a misspelt option is not
    // silently dropped.
    while (in >> f) {
      if (f == "password") c.password = 1;
      else if (f == "readonly") c.readOnly = 1;
      else if (f == "hidden") c.hidden = 1;
      else if (f == "disabled") c.disabled = 1;
      else if (f == "limit" || f == "group") {
        std::string v;
        in >> v;
        if (!parseInt(v, f == "limit" ? &c.limit : &c.group)) return false;
      } else if (f == "at") {
        std::string x, y, w, h;
        in >> x >> y >> w >> h;
        if (!parseInt(x, &c.x) || !parseInt(y, &c.y) || !parseInt(w, &c.w) || !parseInt(h, &c.h)) return false;
        if (c.w < 0 || c.h < 0 || c.w > 1000 || c.h > 1000) return false;
      } else {
        return false;
      }
    }
    (*cur)->ctls.push_back(c);
    return true;
  }
  return false;
}

// Null when no bundle is current or it has no such dialog. The pointer leads into the bundle and
// is good only while the bundle lives.
Template* findTemplate(UINT id) {
  UiBundle* b = (UiBundle*)gResource;
  if (!b) return nullptr;
  auto it = b->dialogs.find((int)id);
  return it == b->dialogs.end() ? nullptr : &it->second;
}

// Accepts a button's name or a plain number. Text that is neither gives 0, the same value
// MessageBoxA returns when it fails.
int answerOf(const std::string& s) {
  static const std::pair<const char*, int> names[] = {{"IDOK", IDOK},   {"IDCANCEL", IDCANCEL}, {"IDABORT", IDABORT},
                                                      {"IDRETRY", IDRETRY}, {"IDIGNORE", IDIGNORE}, {"IDYES", IDYES},
                                                      {"IDNO", IDNO}};
  for (auto& n : names)
    if (s == n.first) return n.second;
  int v = 0;
  return parseInt(s, &v) ? v : 0;
}

// Steps meant for a box or a common dialog that no call took.
bool isAnswerStep(const std::string& w) {
  // These are normally taken by MessageBoxA, fileDialog or SHBrowseForFolderA, which look at the
  // front of the queue themselves. One that reaches a dialog loop answers nothing, and the loop
  // records it as unused.
  return w == "box" || w == "file" || w == "folder" || w == "computer";
}

// Searches direct children only, and the first one wins where ids repeat.
CWnd* findChild(const CWnd* w, int id) {
  for (CWnd* c : w->children)
    if (c->id == id) return c;
  return nullptr;
}

// A step aimed at a dialog (or a page): true when it applied.
bool applyStep(CDialog* dlg, const std::string& step) {
  // Two kinds of failure are recorded: "refused" when the target cannot take the action, "unused"
  // when the step makes no sense here. In both cases the dialog's handler is not called.
  std::istringstream in(step);
  std::string word, ids;
  in >> word >> ids;
  int id = 0;
  // These three act on the dialog itself without looking for a button, so a dialog with no IDOK
  // child can still be confirmed. The comma makes the step count as applied whatever the handler
  // returns.
  if (word == "enter") return dlg->OnCommand(IDOK), true;
  if (word == "escape") return dlg->OnCommand(IDCANCEL), true;
  if (word == "close") return dlg->OnClose(), true;
  if (!parseInt(ids, &id)) {
    rec("unused " + step);
    return false;
  }
  CWnd* c = findChild(dlg, id);
  if (word == "click") {
    if (c && (!c->enabled || !c->visible)) {
      rec("refused " + step);
      return false;
    }
    // The state changes before OnCommand runs, so the handler already sees the new check mark.
    if (c && c->kind == UI_CHECK) c->SetCheck(c->checked ? 0 : 1);
    if (c && c->kind == UI_RADIO) {
      // For radio buttons selEnd holds the group number. With 10 and 11 in one group and 10
      // checked, clicking 11 records "check 10 0" and then "check 11 1".
      for (CWnd* o : dlg->children)
        if (o != c && o->kind == UI_RADIO && o->selEnd == c->selEnd && o->checked) o->SetCheck(0);
      c->SetCheck(1);
    }
    // OK and Cancel are passed on even without a control of that id; any other id needs one.
    if (!c && id != IDOK && id != IDCANCEL) {
      rec("unused " + step);
      return false;
    }
    dlg->OnCommand(id);
    return true;
  }
  if (word == "type") {
    if (!c || c->kind != UI_EDIT || !c->enabled || c->readOnly) {
      rec("refused " + step);
      return false;
    }
    std::string t;
    std::getline(in, t);
    // Removes just the space that separates the id from the text, so typed text may itself begin
    // with spaces.
    if (!t.empty() && t[0] == ' ') t.erase(0, 1);
    // Typing past the limit loses the tail: with a limit of 4, "secret" becomes "secr".
    if (c->textLimit > 0 && (int)t.size() > c->textLimit) t.resize((size_t)c->textLimit);
    // The old text must be saved before it is overwritten; Undo swaps the two. Typing replaces the
    // whole text and does not call OnCommand.
    c->undoText = c->text;
    c->canUndo = 1;
    c->text = t;
    // Password text goes into the record as stars, one for each byte, so only its length shows.
    rec("type " + std::to_string(id) + " " + (c->password ? std::string(t.size(), '*') : t));
    return true;
  }
  if (word == "select") {
    std::string t;
    std::getline(in, t);
    if (!t.empty() && t[0] == ' ') t.erase(0, 1);
    if (!c || c->kind != UI_LISTBOX || !c->enabled) {
      rec("refused " + step);
      return false;
    }
    // The whole item must match, case included. When it is not found the selection is cleared, and
    // OnCommand still runs.
    auto it = std::find(c->items.begin(), c->items.end(), t);
    c->SetCurSel(it == c->items.end() ? LB_ERR : (int)(it - c->items.begin()));
    dlg->OnCommand(id);
    return true;
  }
  if (word == "help") {
    rec("f1 " + std::to_string(id));
    dlg->OnHelpInfo(id);
    return true;
  }
  rec("unused " + step);
  return false;
}

// Width and height must be set before this call, since they give the new pixel count. Whatever was
// drawn before is lost.
void fillCanvas(CWnd* w, uint32_t colour) {
  w->canvas.assign((size_t)w->width * (size_t)w->height, colour);
}

}  // namespace

// ---- script and record ----
void uiScriptPush(const std::string& step) { gScript.push_back(step); }
void uiScriptClear() { gScript.clear(); }
size_t uiScriptLeft() { return gScript.size(); }
const std::vector<std::string>& uiRecord() { return gRecord; }
void uiRecordClear() { gRecord.clear(); }
void uiRecordAdd(const std::string& line) { rec(line); }
// Registered window classes, the application object, the remote-session setting and the screen
// canvas survive this. The current bundle is only forgotten, not freed; its holder must still pass
// it to uiFreeBundle.
void uiReset() {
  gScript.clear();
  gRecord.clear();
  gFocus = nullptr;
  gResource = nullptr;
  gCommDlgError = 0;
}
BOOL uiLoadScript(LPCSTR path) {
  HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return FALSE;
  std::string all;
  char buf[4096];
  // ReadFile reports the end of a file as success with no bytes, so the loop has to test both the
  // result and the count.
  DWORD got = 0;
  while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) all.append(buf, got);
  CloseHandle(f);
  std::istringstream in(all);
  std::string line;
  while (std::getline(in, line)) {
    // getline removes only the newline, so a file with CRLF endings would otherwise leave a
    // carriage return at the end of each step.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Steps are added behind those already queued; call uiScriptClear first to start afresh.
    gScript.push_back(line);
  }
  return TRUE;
}
BOOL uiSaveRecord(LPCSTR path) {
  HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return FALSE;
  std::string all;
  for (const std::string& l : gRecord) all += l + "\n";
  DWORD put = 0;
  BOOL ok = WriteFile(f, all.data(), (DWORD)all.size(), &put, nullptr) && put == all.size();
  // The error is fetched before CloseHandle, which may overwrite it, and put back afterwards.
  DWORD e = ok ? 0 : GetLastError();
  CloseHandle(f);
  if (!ok) SetLastError(e);
  return ok;
}

namespace {
// -1 means not yet decided. 0 or 1 is then kept until uiSetRemoteSession changes it.
int gRemote = -1;
}
void uiSetRemoteSession(int remote) { gRemote = remote ? 1 : 0; }
int GetSystemMetrics(int index) {
  // A non-zero result from hostFaultHit is the error code this call must fail with. Many functions
  // below open with the same guard, each with its own call name and failure value.
  if (DWORD e = hostFaultHit("GetSystemMetrics")) {
    SetLastError(e);
    return 0;
  }
  switch (index) {
    case SM_CXSCREEN: return 640;
    case SM_CYSCREEN: return 480;
    case SM_REMOTESESSION:
      // The environment is read at most once, and not at all if uiSetRemoteSession ran first. Only
      // the exact text "1" counts as remote.
      if (gRemote < 0) {
        const char* v = getenv("ORVA_UI_REMOTE_SESSION");
        gRemote = v && strcmp(v, "1") == 0 ? 1 : 0;
      }
      return gRemote;
    default: return 0;
  }
}

// Applies a step at once, without the queue; this is how a modeless dialog, which has no loop of
// its own, is driven. FALSE means no live dialog, or a step that was refused or unused.
BOOL uiDispatch(CWnd* wnd, const std::string& step) {
  CDialog* d = dynamic_cast<CDialog*>(wnd);
  if (!d || d->destroyed) return FALSE;
  return applyStep(d, step) ? TRUE : FALSE;
}
CWnd* uiFocus() { return gFocus; }

// ---- bundles and resources ----
HINSTANCE uiLoadBundle(LPCSTR path) {
  if (DWORD e = hostFaultHit("uiLoadBundle")) {
    SetLastError(e);
    return nullptr;
  }
  HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return nullptr;
  std::string all;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) all.append(buf, got);
  CloseHandle(f);
  auto b = std::make_unique<UiBundle>();
  // Kept across lines because a control line refers back to the dialog line before it.
  Template* cur = nullptr;
  std::istringstream in(all);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // One unreadable line rejects the whole bundle; the unique_ptr frees what was read so far.
    if (!parseLine(b.get(), line, &cur)) {
      SetLastError(ERROR_BAD_FORMAT);
      return nullptr;
    }
  }
  rec(std::string("bundle ") + path);
  // Ownership passes to the caller. Loading does not make the bundle current; AfxSetResourceHandle
  // does that.
  return (HINSTANCE)b.release();
}

void uiFreeBundle(HINSTANCE bundle) {
  if (gResource == bundle) gResource = nullptr;
  delete (UiBundle*)bundle;
}

HRSRC FindResourceA(HINSTANCE bundle, LPCSTR name, LPCSTR type) {
  if (DWORD e = hostFaultHit("FindResource")) {
    SetLastError(e);
    return nullptr;
  }
  // Both arguments carry small integers in pointer form and are not read as strings.
  int id = (int)(uintptr_t)name, t = (int)(uintptr_t)type;
  UiBundle* b = (UiBundle*)bundle;
  // Recorded before the bundle is checked, so failed requests show as well; a bitmap not in the
  // bundle adds a second line ending in "missing".
  if (t == 2) rec("bitmap " + std::to_string(id));
  if (!b) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto it = b->res.find({t, id});
  if (it == b->res.end()) {
    if (t == 2) rec("bitmap " + std::to_string(id) + " missing");
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return it->second.get();
}
// Finding, loading and locking yield the same bundle-owned object or its bytes. Nothing is copied,
// which is why FreeResource has nothing to release.
HGLOBAL LoadResource(HINSTANCE, HRSRC res) { return res; }
void* LockResource(HGLOBAL data) { return data ? ((UiResource*)data)->bytes.data() : nullptr; }
DWORD SizeofResource(HINSTANCE, HRSRC res) { return res ? (DWORD)res->bytes.size() : 0; }
BOOL FreeResource(HGLOBAL) { return FALSE; }

HBITMAP LoadBitmapA(HINSTANCE bundle, LPCSTR name) {
  HRSRC r = FindResourceA(bundle, name, RT_BITMAP);
  if (!r || r->bytes.size() < sizeof(BITMAPINFOHEADER)) return nullptr;
  const BITMAPINFOHEADER* h = (const BITMAPINFOHEADER*)r->bytes.data();
  // The limits on width and height also keep the row and size sums below within range.
  if (h->biSize < sizeof(BITMAPINFOHEADER) || h->biSize > r->bytes.size() || h->biWidth <= 0 ||
      h->biWidth > 8192 || h->biHeight > 8192 || h->biHeight < -8192)
    return nullptr;
  int bpp = h->biBitCount;
  // A palette may list fewer colours than the depth allows: at 4 bits a biClrUsed of 3 gives 3
  // entries, while 0 or anything from 16 up gives 16. Above 8 bits no table is counted.
  size_t colours = bpp <= 8 ? (h->biClrUsed && h->biClrUsed < (1u << bpp) ? h->biClrUsed : (1u << bpp)) : 0;
  long long rows = h->biHeight < 0 ? -(long long)h->biHeight : h->biHeight;
  // DIB rows are padded to four bytes: 10 pixels at 4 bits are 40 bits, which take 8 bytes.
  long long stride = (((long long)h->biWidth * bpp + 31) / 32) * 4;
  size_t bitsAt = h->biSize + 4 * colours;
  // The header, table and rows must all lie inside the resource, because CreateDIBitmap gets no
  // length and cannot check this itself.
  if ((long long)bitsAt + stride * rows > (long long)r->bytes.size()) return nullptr;
  // A short colour table: the converter reads 2^bpp entries.
  std::vector<uint8_t> info(h->biSize + 4 * ((size_t)1 << (bpp <= 8 ? bpp : 0)), 0);
  // bitsAt never exceeds the size of info, since the table holds at most 2^bpp entries. With 3
  // colours at 4 bits and a 40-byte header, 52 bytes go into a buffer of 104; the rest stays zero,
  // so higher indexes come out black.
  memcpy(info.data(), r->bytes.data(), bitsAt);
  return CreateDIBitmap(nullptr, h, CBM_INIT, r->bytes.data() + bitsAt, (const BITMAPINFO*)info.data(),
                        DIB_RGB_COLORS);
}

int LoadStringA(HINSTANCE bundle, UINT id, LPSTR buf, int size) {
  if (DWORD e = hostFaultHit("LoadString")) {
    SetLastError(e);
    return 0;
  }
  UiBundle* b = (UiBundle*)bundle;
  if (!b || !buf || size <= 0) return 0;
  auto it = b->strings.find((int)id);
  if (it == b->strings.end()) {
    buf[0] = 0;
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  // One byte is kept for the terminator: with a size of 5, "Settings" is stored as "Sett" and 4 is
  // returned.
  size_t n = std::min(it->second.size(), (size_t)size - 1);
  memcpy(buf, it->second.data(), n);
  buf[n] = 0;
  return (int)n;
}

// ---- help and boxes ----
BOOL WinHelpA(HWND, LPCSTR file, UINT command, ULONG_PTR data) {
  if (DWORD e = hostFaultHit("WinHelp")) {
    SetLastError(e);
    return FALSE;
  }
  rec(std::string("help ") + (file ? file : "") + "|" + std::to_string(command) + "|" + hex(data));
  return TRUE;
}

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) {
  if (DWORD e = hostFaultHit("MessageBox")) {
    SetLastError(e);
    return 0;
  }
  rec("box " + hex(type) + "|" + (caption ? caption : "") + "|" + (text ? text : ""));
  // Only the front step counts. If it is something else it stays queued for the dialog loop, and
  // the box gets a default answer.
  if (frontWord() == "box") {
    int a = answerOf(restOf(gScript.front()));
    gScript.pop_front();
    return a;
  }
  // The low four bits of the type select the button set; the icon and other flags lie above them
  // and are masked off.
  switch (type & 0xF) {
    case MB_RETRYCANCEL: return IDRETRY;
    case MB_YESNO: return IDYES;
    default: return IDOK;
  }
}

// ---- windows ----
CWnd::CWnd()
    : id(0), kind(UI_CUSTOM), parent(nullptr), checked(0), enabled(TRUE), visible(TRUE), password(FALSE),
      readOnly(FALSE), textLimit(0), selStart(0), selEnd(0), curSel(LB_ERR), font(nullptr), width(0), height(0),
      templateId(0), destroyed(0), canUndo(0), bigIcon(nullptr), smallIcon(nullptr), x(0), y(0) {}

// A window owns its children, so they must come from new. Deleting a child separately would leave
// a dead pointer in its parent's list.
CWnd::~CWnd() {
  for (CWnd* c : children) delete c;
  if (gFocus == this) gFocus = nullptr;
}

CWnd* CWnd::GetDlgItem(int ctrlId) const { return findChild(this, ctrlId); }

void CWnd::SetWindowText(LPCSTR t) {
  // Text set by the program cannot be undone; only typed text can.
  text = t ? t : "";
  canUndo = 0;
  if (kind == UI_DIALOG) rec("caption " + std::to_string(templateId) + " " + text);
  else rec("text " + std::to_string(id) + " " + (password ? std::string(text.size(), '*') : text));
}

int CWnd::GetWindowText(LPSTR buf, int max) const {
  if (!buf || max <= 0) return 0;
  size_t n = std::min(text.size(), (size_t)max - 1);
  memcpy(buf, text.data(), n);
  buf[n] = 0;
  return (int)n;
}
int CWnd::GetWindowTextLength() const { return (int)text.size(); }

BOOL CWnd::ShowWindow(int cmd) {
  BOOL was = visible;
  visible = cmd != SW_HIDE;
  rec("show " + std::to_string(id) + " " + std::to_string(visible ? 1 : 0));
  return was;
}
BOOL CWnd::EnableWindow(BOOL enable) {
  // The return value tells whether the window was disabled before, not whether the call worked.
  BOOL wasDisabled = !enabled;
  enabled = enable ? TRUE : FALSE;
  rec("enable " + std::to_string(id) + " " + std::to_string(enabled ? 1 : 0));
  return wasDisabled;
}
CWnd* CWnd::SetFocus() {
  CWnd* old = gFocus;
  gFocus = this;
  rec("focus " + std::to_string(id));
  return old;
}
void CWnd::GetClientRect(RECT* r) const {
  r->left = r->top = 0;
  r->right = width;
  r->bottom = height;
}
void CWnd::Invalidate(BOOL erase) { rec("invalidate " + std::to_string(id) + " " + std::to_string(erase ? 1 : 0)); }
void CWnd::UpdateWindow() {
  rec("update " + std::to_string(id));
  // Paints at once, whether or not Invalidate was called; Invalidate itself only adds to the
  // record.
  OnPaint();
}
void CWnd::BringWindowToTop() { rec("top " + std::to_string(templateId ? templateId : id)); }
void CWnd::SetCheck(int state) {
  checked = state;
  rec("check " + std::to_string(id) + " " + std::to_string(state));
}
void CWnd::LimitText(int n) {
  // Zero leaves the present limit unchanged and is not recorded. The limit applies to typed text
  // only, not to SetWindowText.
  if (n == 0) return;
  textLimit = n;
  rec("limit " + std::to_string(id) + " " + std::to_string(n));
}
// Not for radio buttons: their selEnd is the group number, and changing it would move the button
// to another group.
void CWnd::SetSel(int start, int end) {
  selStart = start;
  selEnd = end;
  rec("sel " + std::to_string(id) + " " + std::to_string(start) + " " + std::to_string(end));
}
int CWnd::AddString(LPCSTR t) {
  items.push_back(t ? t : "");
  rec("add " + std::to_string(id) + " " + items.back());
  return (int)items.size() - 1;
}
void CWnd::ResetContent() {
  items.clear();
  curSel = LB_ERR;
  rec("reset " + std::to_string(id));
}
// Finds an item that begins with t, ignoring case, starting after the given index and wrapping
// round. With "Apple", "Banana", "Avocado", a search for "a" after 0 returns 2, and after 2 it
// wraps to 0.
int CWnd::FindString(int after, LPCSTR t) const {
  if (!t || items.empty()) return LB_ERR;
  size_t n = strlen(t), count = items.size();
  size_t start = after < 0 || (size_t)after >= count ? 0 : (size_t)after + 1;
  for (size_t k = 0; k < count; ++k) {
    size_t i = (start + k) % count;
    if (items[i].size() >= n && strncasecmp(items[i].c_str(), t, n) == 0) return (int)i;
  }
  return LB_ERR;
}
int CWnd::SetCurSel(int index) {
  if (index < 0 || index >= (int)items.size()) {
    curSel = LB_ERR;
    rec("cursel " + std::to_string(id) + " -1");
    return LB_ERR;
  }
  curSel = index;
  rec("cursel " + std::to_string(id) + " " + std::to_string(index));
  return index;
}
int CWnd::GetText(int index, LPSTR buf) const {
  if (index < 0 || index >= (int)items.size() || !buf) return LB_ERR;
  // Copies the item and its terminator with no size limit, so buf needs GetTextLen(index) + 1
  // bytes.
  memcpy(buf, items[(size_t)index].c_str(), items[(size_t)index].size() + 1);
  return (int)items[(size_t)index].size();
}
int CWnd::GetTextLen(int index) const {
  if (index < 0 || index >= (int)items.size()) return LB_ERR;
  return (int)items[(size_t)index].size();
}

BOOL CWnd::Undo() {
  if (!canUndo) return FALSE;
  // Swapping rather than copying back means a second Undo restores the typed text.
  std::swap(text, undoText);
  rec("undo " + std::to_string(id));
  return TRUE;
}
void CWnd::ScrollCaret() { rec("caret " + std::to_string(id)); }
HRSRC CWnd::SetIcon(HRSRC icon, BOOL big) {
  HRSRC& slot = big ? bigIcon : smallIcon;
  HRSRC old = slot;
  slot = icon;
  rec(std::string("icon ") + (big ? "big " : "small ") + std::to_string(icon ? icon->id : 0));
  return old;
}
void CWnd::MoveWindow(int left, int top, int w, int h) {
  x = left;
  y = top;
  // A move without a change of size keeps the drawing. A new size, or a window with no canvas yet,
  // gets a fresh grey one.
  if (w != width || h != height || canvas.empty()) {
    width = w < 0 ? 0 : w;
    height = h < 0 ? 0 : h;
    fillCanvas(this, 0xFFF0F0F0u);
  }
  rec("move " + std::to_string(id) + " " + std::to_string(left) + " " + std::to_string(top) + " " +
      std::to_string(width) + " " + std::to_string(height));
}
void CWnd::CenterWindow() {
  // Centres on the 640 by 480 screen, whatever the parent: a window of 300 by 243 lands at 170,
  // 118.
  x = (640 - width) / 2;
  y = (480 - height) / 2;
  rec("centre " + std::to_string(templateId ? templateId : id) + " " + std::to_string(x) + " " + std::to_string(y));
}
BOOL CWnd::DestroyWindow() {
  if (destroyed) return FALSE;
  // Only marks the window. The object and its children stay in memory until deleted, and
  // uiDispatch refuses the dialog from here on.
  destroyed = 1;
  if (gFocus == this || (gFocus && gFocus->parent == this)) gFocus = nullptr;
  rec("destroy " + std::to_string(templateId ? templateId : id));
  return TRUE;
}

BOOL CWnd::Create(LPCSTR cls, LPCSTR t, CWnd* parentWnd, int w, int h, int ctrlId) {
  className = cls ? cls : "";
  text = t ? t : "";
  parent = parentWnd;
  id = ctrlId;
  width = w;
  height = h;
  fillCanvas(this, 0xFFFFFFFFu);
  // From here the parent owns this window and deletes it in ~CWnd.
  if (parentWnd) parentWnd->children.push_back(this);
  rec("create " + className + " " + std::to_string(ctrlId));
  return TRUE;
}

BOOL CWnd::OnCommand(int) { return FALSE; }
void CWnd::OnPaint() {}

void uiRegisterClass(LPCSTR cls, UiWndFactory factory) { classes()[cls ? cls : ""] = factory; }
CWnd* uiCreateByClassName(LPCSTR cls) {
  auto it = classes().find(cls ? cls : "");
  return it == classes().end() ? nullptr : it->second();
}

// ---- dialogs ----
CDialog::CDialog(UINT tid, CWnd* parentWnd) : dialogId(tid), owner(parentWnd), ended(0), result(0) {
  kind = UI_DIALOG;
  templateId = (int)tid;
}
CDialog::~CDialog() = default;

BOOL CDialog::BuildFromTemplate() {
  Template* t = findTemplate(dialogId);
  if (!t) {
    rec("window " + std::to_string(dialogId) + " missing");
    return FALSE;
  }
  // Building again discards the earlier controls, so pointers from GetDlgItem do not survive a
  // second run. A missing template returns above this point and leaves them in place.
  for (CWnd* c : children) delete c;
  children.clear();
  templateId = (int)dialogId;
  width = duX(t->w);
  height = duY(t->h);
  fillCanvas(this, 0xFFF0F0F0u);
  text = t->caption;
  font = uiDefaultFont();
  for (const TemplateCtl& tc : t->ctls) {
    CWnd* c = nullptr;
    if (tc.kind == UI_CUSTOM) c = uiCreateByClassName(tc.className.c_str());
    // An unregistered custom class still gets a plain window, so lookups by id keep working.
    if (!c) c = new CWnd();
    c->id = tc.id;
    c->kind = tc.kind;
    if (tc.kind == UI_CUSTOM) c->className = tc.className;
    c->parent = this;
    c->password = tc.password;
    c->readOnly = tc.readOnly;
    c->textLimit = tc.limit;
    c->visible = !tc.hidden;
    c->enabled = !tc.disabled;
    // Radio buttons have no text selection, so the field is used for their group number; applyStep
    // compares it.
    c->selEnd = tc.kind == UI_RADIO ? tc.group : 0;
    c->width = duX(tc.w);
    c->height = duY(tc.h);
    c->font = font;
    if (tc.kind == UI_CUSTOM) fillCanvas(c, 0xFFFFFFFFu);   // drawn into by its class
    children.push_back(c);
  }
  // Clearing both flags lets the same dialog object be run again.
  ended = 0;
  destroyed = 0;
  return TRUE;
}

intptr_t CDialog::DoModal() {
  if (DWORD e = hostFaultHit("DoModal")) {
    SetLastError(e);
    return -1;
  }
  if (!BuildFromTemplate()) return -1;
  rec("window " + std::to_string(dialogId) + " modal");
  OnInitDialog();
  // If OnInitDialog calls EndDialog, the loop takes no step at all.
  while (!ended) {
    if (gScript.empty()) {
      // A script that runs out closes the dialog as cancelled instead of waiting for ever.
      // OnCancel is not called in this case.
      rec("script ended");
      result = IDCANCEL;
      ended = 1;
      break;
    }
    // The step is copied and removed before it is applied, because its handler may open a box or
    // another dialog that reads the steps that follow from the same queue.
    std::string step = gScript.front();
    gScript.pop_front();
    if (isAnswerStep(step.substr(0, step.find(' ')))) {
      rec("unused " + step);
      continue;
    }
    applyStep(this, step);
  }
  // The controls are kept after the end, so the caller can still read their contents.
  destroyed = 1;
  if (gFocus && gFocus->parent == this) gFocus = nullptr;
  rec("end " + std::to_string(dialogId) + " " + std::to_string(result));
  return result;
}

BOOL CDialog::Create(UINT tid, CWnd* parentWnd) {
  if (DWORD e = hostFaultHit("CreateDialog")) {
    SetLastError(e);
    return FALSE;
  }
  // No loop runs here: the call returns after OnInitDialog, and later steps come through
  // uiDispatch.
  dialogId = tid;
  owner = parentWnd;
  if (!BuildFromTemplate()) return FALSE;
  rec("window " + std::to_string(tid) + " modeless");
  OnInitDialog();
  return TRUE;
}

void CDialog::EndDialog(int r) {
  result = r;
  // Only raises a flag. The handler that called this runs on to its end, and the loop stops
  // afterwards.
  ended = 1;
}
BOOL CDialog::OnInitDialog() { return TRUE; }
// An override that wants the normal OK and Cancel behaviour has to pass those ids on to this
// version.
BOOL CDialog::OnCommand(int ctrlId) {
  if (ctrlId == IDOK) {
    OnOK();
    return TRUE;
  }
  if (ctrlId == IDCANCEL) {
    OnCancel();
    return TRUE;
  }
  return FALSE;
}
void CDialog::OnOK() { EndDialog(IDOK); }
void CDialog::OnCancel() { EndDialog(IDCANCEL); }
void CDialog::OnClose() { OnCancel(); }
BOOL CDialog::OnHelpInfo(int) { return FALSE; }
HBRUSH CDialog::OnCtlColor(HDC, CWnd*, UINT) { return nullptr; }

UINT uiCtlColorKind(const CWnd* c) {
  switch (c ? c->kind : UI_STATIC) {
    case UI_EDIT: return CTLCOLOR_EDIT;
    case UI_LISTBOX: return CTLCOLOR_LISTBOX;
    case UI_BUTTON:
    case UI_CHECK:
    case UI_RADIO: return CTLCOLOR_BTN;
    case UI_DIALOG: return CTLCOLOR_DLG;
    default: return CTLCOLOR_STATIC;
  }
}

// ---- property sheet ----
CPropertyPage::CPropertyPage(UINT tid) : CDialog(tid), sheet(nullptr), created(0) {}
BOOL CPropertyPage::OnSetActive() { return TRUE; }
BOOL CPropertyPage::OnKillActive() { return TRUE; }
// For Back and Next, 0 means the neighbouring page, -1 means stay, and any other value is the
// dialog id of the page to show; move() reads it so.
intptr_t CPropertyPage::OnWizardBack() { return 0; }
intptr_t CPropertyPage::OnWizardNext() { return 0; }
BOOL CPropertyPage::OnWizardFinish() { return TRUE; }
void CPropertyPage::SetTitle(LPCSTR t) {
  title = t ? t : "";
  rec("title " + title);
}

CPropertySheet::CPropertySheet() : flags(0), active(-1), buttons(0), ended(0), result(0) { kind = UI_DIALOG; }
CPropertySheet::~CPropertySheet() = default;
void CPropertySheet::AddPage(CPropertyPage* page) {
  // The sheet borrows its pages and does not delete them, so they must outlive their use in it.
  page->sheet = this;
  pages.push_back(page);
}
// Queued rather than applied, so a request made inside a page handler takes effect when
// applyPosted runs after that handler returns.
void CPropertySheet::SetWizardButtons(DWORD b) { posted.push_back(b); }
void CPropertySheet::EndDialog(int r) {
  result = r;
  ended = 1;
}
CPropertyPage* CPropertySheet::GetActivePage() const {
  return active >= 0 && active < (int)pages.size() ? pages[(size_t)active] : nullptr;
}
void CPropertySheet::OnCommandHelp() {}

namespace {

void applyPosted(CPropertySheet* s) {
  std::vector<DWORD> p;
  // The list is emptied first, so each request is applied once. Where several are waiting, each is
  // recorded and the last one stands.
  p.swap(s->posted);
  for (DWORD b : p) {
    s->buttons = b;
    rec("buttons " + std::to_string(b));
  }
}

void activate(CPropertySheet* s, int index) {
  if (CPropertyPage* old = s->GetActivePage()) {
    // The page being left can refuse, which keeps it active. On the first activation there is no
    // such page.
    if (!old->OnKillActive()) return;
  }
  int previous = s->active;
  // Set before the page is built so that GetActivePage already returns the new page inside its
  // OnInitDialog.
  s->active = index;
  CPropertyPage* p = s->pages[(size_t)index];
  // A page is built on its first visit only; going back to it finds the controls as they were
  // left.
  if (!p->created) {
    p->parent = s;
    if (!p->BuildFromTemplate()) {
      s->active = previous;   // a page without its template is not shown
      return;
    }
    p->created = 1;
    p->OnInitDialog();
  }
  rec("page " + std::to_string(p->dialogId));
  p->OnSetActive();
  applyPosted(s);
}

int indexOfPage(CPropertySheet* s, intptr_t id) {
  for (size_t i = 0; i < s->pages.size(); ++i)
    if ((intptr_t)s->pages[i]->dialogId == id) return (int)i;
  return -1;
}

void move(CPropertySheet* s, intptr_t r, int step) {
  if (r == -1) return;
  // With the second of three pages active (index 1), a step of 1 gives index 2. Another "next"
  // gives 3, which is past the end: "no page 0" is recorded and the page stays.
  int target = r == 0 ? s->active + step : indexOfPage(s, r);
  if (target < 0 || target >= (int)s->pages.size()) {
    rec("no page " + std::to_string(r));
    return;
  }
  activate(s, target);
}

}  // namespace

intptr_t CPropertySheet::DoModal() {
  if (DWORD e = hostFaultHit("DoModal")) {
    SetLastError(e);
    return -1;
  }
  if (pages.empty()) return -1;
  rec("sheet modal");
  ended = 0;
  active = -1;
  // Finish is off at the start, so a page must turn it on through SetWizardButtons before a
  // "finish" step is accepted.
  buttons = PSWIZB_BACK | PSWIZB_NEXT;
  activate(this, 0);
  // Still -1 only when the first page has no template, since activate puts the old index back.
  if (active < 0) return -1;
  while (!ended) {
    if (gScript.empty()) {
      rec("script ended");
      EndDialog(IDCANCEL);
      break;
    }
    std::string step = gScript.front();
    gScript.pop_front();
    std::string w = step.substr(0, step.find(' '));
    CPropertyPage* p = GetActivePage();
    if (w == "next" || w == "back" || w == "finish") {
      DWORD need = w == "next" ? PSWIZB_NEXT : w == "back" ? PSWIZB_BACK : PSWIZB_FINISH;
      // A step for a button that is off is recorded and dropped without reaching the page.
      if (!(buttons & need)) {
        rec("refused " + w);
        continue;
      }
      if (w == "finish") {
        BOOL close = p->OnWizardFinish();
        applyPosted(this);
        if (close) EndDialog(ID_WIZFINISH);
        continue;
      }
      intptr_t r = w == "next" ? p->OnWizardNext() : p->OnWizardBack();
      // Button changes asked for by the page being left go first, so those of the page being
      // entered have the last word.
      applyPosted(this);
      move(this, r, w == "next" ? 1 : -1);
    } else if (w == "cancel") {
      // The page's own EndDialog marks only the page as ended, so the sheet has to be closed
      // separately.
      p->OnCancel();
      EndDialog(IDCANCEL);
    } else if (w == "sheethelp") {
      OnCommandHelp();
      applyPosted(this);
    } else if (isAnswerStep(w)) {
      rec("unused " + step);
    } else {
      applyStep(p, step);
      applyPosted(this);
    }
  }
  for (CPropertyPage* p : pages) p->destroyed = 1;
  rec("sheet end " + std::to_string(result));
  return result;
}

// ---- application ----
CWinApp::CWinApp() : m_pszHelpFilePath(nullptr), waitDepth(0) { gApp = this; }
CWinApp::~CWinApp() {
  if (gApp == this) gApp = nullptr;
}
void CWinApp::BeginWaitCursor() {
  ++waitDepth;
  rec("cursor wait on");
}
void CWinApp::EndWaitCursor() {
  // The depth never falls below zero, though an unmatched call is still recorded.
  if (waitDepth > 0) --waitDepth;
  rec("cursor wait off");
}
void CWinApp::RestoreWaitCursor() {
  if (waitDepth > 0) rec("cursor wait again");
}
void CWinApp::WinHelp(ULONG_PTR data, UINT command) { WinHelpA(nullptr, m_pszHelpFilePath, command, data); }

CWinApp* AfxGetApp() {
  static CWinApp* fallback = nullptr;
  // The most recently constructed application is used. A fallback is made only when there is none,
  // and its constructor registers it in gApp.
  if (gApp) return gApp;
  if (!fallback) {
    fallback = new CWinApp();   // kept for the process; registers itself
  }
  // gApp can be null here once a later application has replaced the fallback and then been
  // destroyed; the fallback then serves again.
  return gApp ? gApp : fallback;
}
HINSTANCE AfxGetResourceHandle() { return gResource; }
void AfxSetResourceHandle(HINSTANCE b) { gResource = b; }
BOOL AfxOleInit() {
  if (DWORD e = hostFaultHit("OleInitialize")) {
    SetLastError(e);
    return FALSE;
  }
  return TRUE;
}

// ---- GDI ----
HDC GetDC(HWND wnd) {
  if (DWORD e = hostFaultHit("GetDC")) {
    SetLastError(e);
    return nullptr;
  }
  UiDC* dc = new UiDC();
  if (wnd) dc->wnd = CWnd::FromHandle(wnd);
  else dc->screen = 1;
  return dc;
}
int ReleaseDC(HWND, HDC dc) {
  // For contexts from GetDC only. One from CreateCompatibleDC needs DeleteDC, which also frees its
  // default bitmap.
  delete dc;
  return 1;
}
HDC CreateCompatibleDC(HDC) {
  if (DWORD e = hostFaultHit("CreateCompatibleDC")) {
    SetLastError(e);
    return nullptr;
  }
  UiDC* dc = new UiDC();
  dc->memory = 1;
  // A memory context starts with a bitmap of one black pixel, so the first SelectObject has an old
  // bitmap to return.
  dc->defaultBitmap = new UiGdiObject();
  dc->defaultBitmap->type = GDI_BITMAP;
  dc->defaultBitmap->w = dc->defaultBitmap->h = 1;
  dc->defaultBitmap->px.assign(1, 0xFF000000u);
  dc->bitmap = dc->defaultBitmap;
  return dc;
}
BOOL DeleteDC(HDC dc) {
  if (!dc) return FALSE;
  delete dc->defaultBitmap;
  delete dc;
  return TRUE;
}
HGDIOBJ SelectObject(HDC dc, HGDIOBJ obj) {
  if (DWORD e = hostFaultHit("SelectObject")) {
    SetLastError(e);
    return nullptr;
  }
  if (!dc || !obj) return nullptr;
  UiGdiObject* old = nullptr;
  switch (obj->type) {
    case GDI_BITMAP:
      // Only memory contexts draw on a selected bitmap; the other kinds have a fixed surface.
      if (!dc->memory) return nullptr;
      old = dc->bitmap;
      dc->bitmap = obj;
      break;
    case GDI_FONT:
      old = dc->font;
      dc->font = obj;
      break;
    case GDI_BRUSH:
      old = dc->brush;
      dc->brush = obj;
      break;
    // Palettes land here too, as they are selected with SelectPalette.
    default: return nullptr;
  }
  return old;
}
BOOL DeleteObject(HGDIOBJ obj) {
  // The object is not taken out of any context that still holds it, so the old one should be
  // selected back before deleting.
  if (!obj || obj->stock) return FALSE;
  delete obj;
  return TRUE;
}
HGDIOBJ GetStockObject(int which) {
  static UiGdiObject nullBrush, whiteBrush;
  if (which == NULL_BRUSH) {
    nullBrush.type = GDI_BRUSH;
    nullBrush.stock = NULL_BRUSH;
    return &nullBrush;
  }
  if (which == WHITE_BRUSH) {
    whiteBrush.type = GDI_BRUSH;
    // WHITE_BRUSH is 0 in Win32, which would read as "not stock" in DeleteObject, so another
    // non-zero value is stored.
    whiteBrush.stock = 100;
    return &whiteBrush;
  }
  if (which == SYSTEM_FONT) return uiDefaultFont();
  return nullptr;
}
HPALETTE CreatePalette(const LOGPALETTE* lp) {
  if (DWORD e = hostFaultHit("CreatePalette")) {
    SetLastError(e);
    return nullptr;
  }
  if (!lp || lp->palVersion != 0x300 || lp->palNumEntries == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  UiGdiObject* p = new UiGdiObject();
  p->type = GDI_PALETTE;
  p->pal.assign(lp->palPalEntry, lp->palPalEntry + lp->palNumEntries);
  rec("palette " + std::to_string(lp->palNumEntries));
  return p;
}
HPALETTE SelectPalette(HDC dc, HPALETTE pal, BOOL) {
  if (DWORD e = hostFaultHit("SelectPalette")) {
    SetLastError(e);
    return nullptr;
  }
  if (!dc) return nullptr;
  HPALETTE old = dc->palette;
  dc->palette = pal;
  return old;
}
UINT RealizePalette(HDC dc) {
  if (DWORD e = hostFaultHit("RealizePalette")) {
    SetLastError(e);
    return GDI_ERROR;
  }
  if (!dc || !dc->palette) return GDI_ERROR;
  rec("realize " + std::to_string(dc->palette->pal.size()));
  // Returns the full number of entries; no pixel is changed.
  return (UINT)dc->palette->pal.size();
}
HPALETTE uiSelectedPalette(HDC dc) { return dc ? dc->palette : nullptr; }

HBITMAP CreateDIBitmap(HDC, const BITMAPINFOHEADER* h, DWORD init, const void* bits, const BITMAPINFO* info,
                       UINT) {
  if (DWORD e = hostFaultHit("CreateDIBitmap")) {
    SetLastError(e);
    return nullptr;
  }
  if (!h || h->biSize < 40 || h->biWidth <= 0 || h->biHeight == 0 || h->biWidth > 8192 || h->biHeight > 8192 ||
      h->biHeight < -8192 || h->biCompression != BI_RGB) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int bpp = h->biBitCount;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int w = h->biWidth, ht = h->biHeight < 0 ? -h->biHeight : h->biHeight;
  UiGdiObject* b = new UiGdiObject();
  b->type = GDI_BITMAP;
  b->w = w;
  b->h = ht;
  // The bitmap starts as opaque black and stays so when CBM_INIT or the bits are absent.
  b->px.assign((size_t)w * (size_t)ht, 0xFF000000u);
  rec("dib " + std::to_string(w) + "x" + std::to_string(ht) + "x" + std::to_string(bpp));
  if (!(init & CBM_INIT) || !bits) return b;
  // The colour table follows the header, whose length comes from info itself. Up to 8 bits, a
  // pixel can index any of 2^bpp entries, so the caller must supply that many.
  const uint8_t* colours = info ? (const uint8_t*)info + info->bmiHeader.biSize : nullptr;
  size_t stride = (((size_t)w * (size_t)bpp + 31) / 32) * 4;
  const uint8_t* src = (const uint8_t*)bits;
  for (int y = 0; y < ht; ++y) {
    // A positive height means the last row is stored first: with 3 rows, y 0 reads source row 2. A
    // negative height stores them from the top.
    const uint8_t* row = src + stride * (size_t)(h->biHeight < 0 ? y : ht - 1 - y);
    for (int x = 0; x < w; ++x) {
      uint32_t c = 0;
      if (bpp <= 8) {
        int bitPos = x * bpp;
        // The leftmost pixel sits in the highest bits. At 4 bits, x 1 starts at bit 4, so the
        // shift is 0 and the mask 15 takes the low half of the byte.
        int v = (row[bitPos / 8] >> (8 - bpp - bitPos % 8)) & ((1 << bpp) - 1);
        if (colours) {
          const uint8_t* q = colours + 4 * v;
          c = 0xFF000000u | ((uint32_t)q[2] << 16) | ((uint32_t)q[1] << 8) | q[0];
        }
      } else {
        const uint8_t* q = row + (size_t)x * (size_t)(bpp / 8);
        // Bytes are stored blue, green, red. A fourth byte at 32 bits is ignored, and alpha is set
        // to opaque.
        c = 0xFF000000u | ((uint32_t)q[2] << 16) | ((uint32_t)q[1] << 8) | q[0];
      }
      b->px[(size_t)y * (size_t)w + (size_t)x] = c;
    }
  }
  return b;
}

HBITMAP CreateCompatibleBitmap(HDC, int w, int h) {
  if (DWORD e = hostFaultHit("CreateCompatibleBitmap")) {
    SetLastError(e);
    return nullptr;
  }
  if (w <= 0 || h <= 0 || w > 8192 || h > 8192) return nullptr;
  UiGdiObject* b = new UiGdiObject();
  b->type = GDI_BITMAP;
  b->w = w;
  b->h = h;
  b->px.assign((size_t)w * (size_t)h, 0xFF000000u);
  return b;
}

int GetObjectA(HGDIOBJ obj, int size, void* out) {
  if (!obj) return 0;
  if (obj->type == GDI_BITMAP && out && size >= (int)sizeof(BITMAP)) {
    BITMAP bm{};
    bm.bmWidth = obj->w;
    bm.bmHeight = obj->h;
    // Reports the stored form, four bytes a pixel, whatever depth the bitmap was made from.
    bm.bmWidthBytes = obj->w * 4;
    bm.bmPlanes = 1;
    bm.bmBitsPixel = 32;
    memcpy(out, &bm, sizeof bm);
    return (int)sizeof bm;
  }
  if (obj->type == GDI_FONT && out && size >= (int)sizeof(LOGFONTA)) {
    memcpy(out, &obj->lf, sizeof(LOGFONTA));
    return (int)sizeof(LOGFONTA);
  }
  return 0;
}

BOOL StretchBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, int sw, int sh, DWORD rop) {
  if (DWORD e = hostFaultHit("StretchBlt")) {
    SetLastError(e);
    return FALSE;
  }
  int dw = 0, dh = 0, srcW = 0, srcH = 0;
  uint32_t* d = surface(dst, &dw, &dh);
  uint32_t* s = surface(src, &srcW, &srcH);
  if (!d || !s || rop != SRCCOPY || w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return FALSE;
  rec("stretch " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " + std::to_string(h) +
      " from " + std::to_string(sw) + " " + std::to_string(sh));
  for (int j = 0; j < h; ++j) {
    int ty = y + j;
    // Picks the nearest source row by truncation: 2 rows stretched to 4 read rows 0, 0, 1, 1. The
    // 64-bit product keeps large sizes from overflowing.
    int fy = sy + (int)((long long)j * sh / h);
    // Rows off either surface are skipped, so the copy is clipped without shifting or rescaling
    // the rest.
    if (ty < 0 || ty >= dh || fy < 0 || fy >= srcH) continue;
    for (int i = 0; i < w; ++i) {
      int tx = x + i;
      int fx = sx + (int)((long long)i * sw / w);
      if (tx < 0 || tx >= dw || fx < 0 || fx >= srcW) continue;
      d[(size_t)ty * (size_t)dw + (size_t)tx] = s[(size_t)fy * (size_t)srcW + (size_t)fx];
    }
  }
  return TRUE;
}

BOOL BitBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, DWORD rop) {
  if (DWORD e = hostFaultHit("BitBlt")) {
    SetLastError(e);
    return FALSE;
  }
  int dw = 0, dh = 0, srcW = 0, srcH = 0;
  uint32_t* d = surface(dst, &dw, &dh);
  uint32_t* s = surface(src, &srcW, &srcH);
  if (!d || !s || rop != SRCCOPY) return FALSE;
  rec("blt " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " + std::to_string(h));
  for (int j = 0; j < h; ++j) {
    int ty = y + j, fy = sy + j;
    if (ty < 0 || ty >= dh || fy < 0 || fy >= srcH) continue;
    for (int i = 0; i < w; ++i) {
      int tx = x + i, fx = sx + i;
      if (tx < 0 || tx >= dw || fx < 0 || fx >= srcW) continue;
      d[(size_t)ty * (size_t)dw + (size_t)tx] = s[(size_t)fy * (size_t)srcW + (size_t)fx];
    }
  }
  return TRUE;
}

uint32_t uiPixel(HDC dc, int x, int y) {
  int w = 0, h = 0;
  uint32_t* s = surface(dc, &w, &h);
  if (!s || x < 0 || y < 0 || x >= w || y >= h) return 0;
  return s[(size_t)y * (size_t)w + (size_t)x];
}

int SetBkMode(HDC dc, int mode) {
  if (!dc) return 0;
  int old = dc->bkMode;
  dc->bkMode = mode;
  return old;
}
int GetBkMode(HDC dc) { return dc ? dc->bkMode : 0; }

HFONT CreateFontIndirectA(const LOGFONTA* lf) {
  if (DWORD e = hostFaultHit("CreateFont")) {
    SetLastError(e);
    return nullptr;
  }
  if (!lf) return nullptr;
  UiGdiObject* f = new UiGdiObject();
  f->type = GDI_FONT;
  f->lf = *lf;
  // The caller's name may fill the whole array; this ends it before it is read as a string for the
  // record.
  f->lf.lfFaceName[LF_FACESIZE - 1] = 0;
  rec(std::string("font ") + f->lf.lfFaceName + "|" + std::to_string(lf->lfHeight) + "|" +
      std::to_string(lf->lfWeight) + "|" + std::to_string(lf->lfItalic) + "|" + std::to_string(lf->lfCharSet) + "|" +
      std::to_string(lf->lfPitchAndFamily));
  return f;
}

HFONT uiCreatePointFont(int size, LPCSTR face) {
  rec(std::string("pointfont ") + (face ? face : "") + "|" + std::to_string(size));
  LOGFONTA lf{};
  // The size is in tenths of a point at 96 dots an inch: 90 gives -12. A negative height asks for
  // the character height rather than the cell height.
  lf.lfHeight = -(LONG)((long long)size * 96 / 720);
  lf.lfWeight = FW_NORMAL;
  if (face) snprintf(lf.lfFaceName, sizeof lf.lfFaceName, "%s", face);
  return CreateFontIndirectA(&lf);
}

HFONT uiDefaultFont() {
  static UiGdiObject f;
  // Filled in on the first call and then shared. The non-zero stock value keeps DeleteObject from
  // freeing this static.
  if (!f.type) {
    f.type = GDI_FONT;
    f.stock = SYSTEM_FONT;
    f.lf.lfHeight = -11;
    f.lf.lfWeight = FW_NORMAL;
    snprintf(f.lf.lfFaceName, sizeof f.lf.lfFaceName, "%s", "MS Sans Serif");
  }
  return &f;
}

// ---- archive ----
CArchive& CArchive::operator<<(uint32_t v) {
  // Low byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) bytes.push_back((uint8_t)(v >> (8 * i)));
  return *this;
}
CArchive& CArchive::operator>>(uint32_t& v) {
  v = 0;
  // A short read gives 0, sets failed and jumps to the end, so the reads after it fail as well
  // instead of picking up stray bytes.
  if (pos + 4 > bytes.size()) {
    failed = true;
    pos = bytes.size();
    return *this;
  }
  for (int i = 0; i < 4; ++i) v |= (uint32_t)bytes[pos + (size_t)i] << (8 * i);
  pos += 4;
  return *this;
}

// ---- common dialogs ----
namespace {

BOOL fileDialog(OPENFILENAMEA* ofn, bool open) {
  // Cleared on each call so that CommDlgExtendedError can tell a cancel, which leaves 0, from a
  // real failure.
  gCommDlgError = 0;
  if (DWORD e = hostFaultHit("GetOpenFileName")) {
    gCommDlgError = e;
    return FALSE;
  }
  if (!ofn || !ofn->lpstrFile || ofn->nMaxFile == 0) {
    gCommDlgError = 0x3001;   // a buffer too small for the name
    return FALSE;
  }
  rec(std::string("file ") + (open ? "open " : "save ") + hex(ofn->Flags) + "|" +
      (ofn->lpstrTitle ? ofn->lpstrTitle : ""));
  // Without a "file" step at the front the dialog counts as cancelled, and the step that is there
  // stays queued.
  if (frontWord() != "file") {
    rec("file cancel");
    return FALSE;
  }
  std::string v = restOf(gScript.front());
  gScript.pop_front();
  if (v == "cancel") return FALSE;
  // A name too long for the buffer is cut and still ends with a terminator.
  size_t n = std::min(v.size(), (size_t)ofn->nMaxFile - 1);
  memcpy(ofn->lpstrFile, v.data(), n);
  ofn->lpstrFile[n] = 0;
  return TRUE;
}

}  // namespace

BOOL GetOpenFileNameA(OPENFILENAMEA* ofn) { return fileDialog(ofn, true); }
BOOL GetSaveFileNameA(OPENFILENAMEA* ofn) { return fileDialog(ofn, false); }
DWORD CommDlgExtendedError() { return gCommDlgError; }

// Deletes the pointer as a UiItemId, so it suits only the item lists handed out by the shell
// functions below.
void IMalloc::Free(void* p) { delete (UiItemId*)p; }
// The allocator is one static object shared by its callers, so no count is kept and nothing is
// freed.
ULONG IMalloc::Release() { return 0; }

HRESULT SHGetMalloc(IMalloc** out) {
  static IMalloc shellAlloc;
  if (DWORD e = hostFaultHit("SHGetMalloc")) {
    (void)e;
    if (out) *out = nullptr;
    return E_FAIL;
  }
  if (!out) return E_FAIL;
  *out = &shellAlloc;
  return S_OK;
}

HRESULT SHGetSpecialFolderLocation(HWND, int folder, LPITEMIDLIST* out) {
  if (DWORD e = hostFaultHit("SHGetSpecialFolderLocation")) {
    SetLastError(e);
    return E_FAIL;
  }
  if (!out) return E_FAIL;
  // The caller owns this and gives it back through IMalloc::Free.
  UiItemId* i = new UiItemId();
  i->root = 1;
  i->folder = folder;
  *out = i;
  return S_OK;
}

LPITEMIDLIST SHBrowseForFolderA(BROWSEINFOA* bi) {
  if (DWORD e = hostFaultHit("SHBrowseForFolder")) {
    SetLastError(e);
    return nullptr;
  }
  if (!bi) return nullptr;
  bool computer = (bi->ulFlags & BIF_BROWSEFORCOMPUTER) != 0;
  // The recorded root is the special folder's number, or -1 when browsing starts with no root
  // given.
  int root = bi->pidlRoot ? bi->pidlRoot->folder : -1;
  rec(std::string("browse ") + (computer ? "computer " : "folder ") + std::to_string(root) + "|" +
      (bi->lpszTitle ? bi->lpszTitle : ""));
  const char* want = computer ? "computer" : "folder";
  if (frontWord() != want) {
    rec("browse cancel");
    return nullptr;
  }
  std::string v = restOf(gScript.front());
  gScript.pop_front();
  if (v == "cancel") return nullptr;
  UiItemId* i = new UiItemId();
  i->computer = computer ? 1 : 0;
  i->path = v;
  if (bi->pszDisplayName) {
    // A folder shows only its last part: "C:\Data\Reports" gives "Reports". A path without a
    // backslash, or a computer name, is shown whole.
    std::string name = computer ? v : v.substr(v.find_last_of('\\') == std::string::npos ? 0 : v.find_last_of('\\') + 1);
    // There is no size field for this buffer, so the caller must provide MAX_PATH bytes;
    // SHGetPathFromIDListA asks the same of its path.
    snprintf(bi->pszDisplayName, MAX_PATH, "%s", name.c_str());
  }
  return i;
}

BOOL SHGetPathFromIDListA(LPCITEMIDLIST id, LPSTR path) {
  if (!id || !path || id->root || id->computer) {
    // The buffer is emptied on failure so that the caller does not read an old path.
    if (path) path[0] = 0;
    return FALSE;
  }
  snprintf(path, MAX_PATH, "%s", id->path.c_str());
  return TRUE;
}
