// The prompt callback and its dialogs.
#include "cgprompt.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cgmsgbox.h"
#include "cgrcmap.h"
#include "cgwinutil.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "prompt.h"

namespace {

std::string upper(const char* s) {
  std::string u = s ? s : "";
  // Converts in place, in the string's own buffer.
  nlGetStrTable()->strUpr(u.data());
  return u;
}

// Copies text into a buffer of size bytes, whole characters only.
void copyOut(char* dst, int size, const char* text) {
  if (!dst || size <= 0) return;
  // size counts the terminator: with size 9 at most 8 bytes are copied, and the line below sets
  // dst[8] to zero whatever the copy left there.
  nlGetStrTable()->strNCpy(dst, text ? text : "", (size_t)size - 1);
  dst[size - 1] = 0;
}

bool empty(const char* s) { return !s || !*s; }

}  // namespace

// ---- help map ----
DHelpMap::~DHelpMap() { Clear(); }

// Returns true when the control already has a topic, and then keeps the old one; false means that
// the pair was added. A dialog therefore cannot replace the Cancel topic set by DPromptDialog's
// constructor with a second Add.
bool DHelpMap::Add(int ctrlId, uint32_t context) {
  for (auto& p : pairs)
    if (p.first == ctrlId) return true;
  pairs.emplace_back(ctrlId, context);
  return false;
}

// context may be null when the caller only wants to know whether the control has a topic; it is
// left alone when there is none.
bool DHelpMap::Lookup(int ctrlId, uint32_t* context) const {
  for (auto& p : pairs)
    if (p.first == ctrlId) {
      if (context) *context = p.second;
      return true;
    }
  return false;
}

void DHelpMap::Clear() { pairs.clear(); }

// The stored form is the number of pairs, then an id and a context for each. Loading replaces what
// the map held, and reading must keep the order of writing.
void DHelpMap::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << (uint32_t)pairs.size();
    for (auto& p : pairs) ar << (uint32_t)p.first << p.second;
    return;
  }
  Clear();
  uint32_t n = 0;
  ar >> n;
  for (uint32_t i = 0; i < n && !ar.failed; ++i) {
    uint32_t id = 0, ctx = 0;
    ar >> id >> ctx;
    // A pair cut short by a failed read is dropped; the complete pairs before it stay in the map.
    if (!ar.failed) pairs.emplace_back((int32_t)id, ctx);
  }
}

// ---- common dialog behaviour ----
DPromptDialog::DPromptDialog(UINT tid, int helpButton, bool withMap)
    : CDialog(tid, nullptr), helpMap(withMap ? new DHelpMap() : nullptr), helpButtonId(helpButton) {
  // A dialog made without a map keeps helpMap null, so the shared methods test it. The dialogs
  // that pass true add their own topics without a test.
  if (helpMap) helpMap->Add(IDCANCEL, 0x8000073Eu);
}

DPromptDialog::~DPromptDialog() {
  if (helpMap) {
    helpMap->Clear();
    delete helpMap;
  }
}

// Answers TRUE even when the control has no topic, so the request goes no further.
BOOL DPromptDialog::OnHelpInfo(int ctrlId) {
  uint32_t ctx = 0;
  if (helpMap && helpMap->Lookup(ctrlId, &ctx)) {
    AfxGetApp()->WinHelp(ctx);
    BringWindowToTop();
  }
  return TRUE;
}

// Each dialog passes the id of its own help button to the constructor; button 1840, for example,
// opens topic CG_HELP_BASE + 1840. Other commands, OK and Cancel among them, go on to CDialog.
BOOL DPromptDialog::OnCommand(int ctrlId) {
  if (ctrlId == helpButtonId) {
    AfxGetApp()->WinHelp(CG_HELP_BASE + (uint32_t)ctrlId);
    return TRUE;
  }
  return CDialog::OnCommand(ctrlId);
}

void DPromptDialog::setMsg(int id, int msgNum) {
  if (CWnd* c = GetDlgItem(id)) c->SetWindowText(cgMsgText(msgNum));
}

// A limit of 0 or less means none: the text goes in whole. The text is also cut here because
// LimitText holds back typing, not a text set by the program.
void DPromptDialog::setField(int id, const char* text, int limit) {
  CWnd* c = GetDlgItem(id);
  if (!c) return;
  if (limit > 0) c->LimitText(limit);
  std::string t = text ? text : "";
  if (limit > 0 && (int)t.size() > limit) t.resize((size_t)limit);
  c->SetWindowText(t.c_str());
}

void DPromptDialog::readField(int id, char* out, int size) {
  if (!out || size <= 0) return;
  // Emptied first, so a missing control gives the empty text and not what the buffer held before.
  out[0] = 0;
  char text[CG_WINDOW_TEXT_MAX];
  if (CWnd* c = GetDlgItem(id)) {
    c->GetWindowText(text, sizeof text);
    copyOut(out, size, text);
  }
}

void DPromptDialog::setHeading(int id, int msgNum) {
  CWnd* c = GetDlgItem(id);
  if (!c) return;
  c->SetFont(GetFont());   // the dialog's own font
  c->SetWindowText(cgMsgText(msgNum));
}

void DPromptDialog::focusSelect(int id) {
  if (CWnd* c = GetDlgItem(id)) {
    c->SetFocus();
    // Selects the whole text, so that the next key typed replaces the rejected entry.
    c->SetSel(0, -1);
  }
}

// ---- logon (110) ----
DLogonDialog::DLogonDialog(char* u, int us, char* p, int ps, int want, int label)
    : DPromptDialog(110, 1840, true), user(u), userSize(us), password(p), passwordSize(ps), wantPassword(want),
      labelMode(label) {
  addField(1000);
  addField(1011);
  addField(1004);
  helpMap->Add(IDOK, 0x8000075Bu);
  helpMap->Add(1840, 0x8000073Fu);
}

BOOL DLogonDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  SetWindowText(cgMsgText(15340));
  setHeading(1208, 15341);
  setMsg(1006, labelMode == 1 ? 15058 : 15343);
  setMsg(1349, 15344);
  setMsg(IDOK, 15346);
  setMsg(IDCANCEL, 15345);
  setMsg(1840, 15820);
  // userSize counts the terminator, so a buffer of 9 bytes lets 8 be typed. The password change
  // dialog takes capacities without the terminator instead.
  setField(1000, user, userSize - 1);
  setField(1011, password, passwordSize - 1);
  if (!wantPassword) {
    if (CWnd* c = GetDlgItem(1011)) c->EnableWindow(FALSE);
    if (CWnd* c = GetDlgItem(1349)) c->EnableWindow(FALSE);
  }
  CWnd* u = GetDlgItem(1000);
  // The cursor starts in the user field when that is empty or when the password field is disabled,
  // otherwise in the password field.
  if (empty(user) || !wantPassword) {
    if (u) u->SetFocus();
  } else if (CWnd* p = GetDlgItem(1011)) {
    p->SetFocus();
  }
  // FALSE tells the dialog manager that the focus has been set here; TRUE would move it to the
  // first control.
  return FALSE;
}

// The caller's buffers are written only here, so Cancel leaves them as they were. A password that
// was not asked for is not touched either.
void DLogonDialog::OnOK() {
  readField(1000, user, userSize);
  if (password && wantPassword) readField(1011, password, passwordSize);
  EndDialog(IDOK);
}

// ---- password change (201) ----
DPasswordChangeDialog::DPasswordChangeDialog(int m, const char* s, char* o, char* n, int cap, int label)
    : DPromptDialog(201, 1834, true), mode(m), shown(s), oldPw(o), newPw(n), capacity(cap), labelMode(label) {
  addField(1378);
  addField(1379);
  addField(1383);
  helpMap->Add(IDOK, 0x80000760u);
  helpMap->Add(1834, 0x8000073Fu);
}

BOOL DPasswordChangeDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  int heading = mode == 1 ? 15303 : 15302;
  SetWindowText(cgMsgText(heading));
  setHeading(1374, heading);
  if (CWnd* c = GetDlgItem(1376)) c->SetWindowText(shown ? shown : "");
  setMsg(1375, labelMode == 1 ? 15060 : 15304);
  setMsg(1380, 15305);
  setMsg(1381, 15306);
  setMsg(1382, 15307);
  setMsg(IDOK, 15300);
  setMsg(IDCANCEL, 15301);
  setMsg(1834, 15820);
  // The old password is filled in from the caller's buffer, while the two new entries start empty.
  setField(1378, oldPw, capacity);
  setField(1379, "", capacity);
  setField(1383, "", capacity);
  if (CWnd* c = GetDlgItem(1378)) c->SetFocus();
  return FALSE;
}

// Both new entries are put in upper case before they are compared, so "Abc" and "aBC" match and
// "ABC" is handed back. The mismatch test comes first: one empty entry gives message 5009, two
// empty ones give 5144. After either message the dialog stays open.
void DPasswordChangeDialog::OnOK() {
  char text[CG_WINDOW_TEXT_MAX];
  readField(1379, text, sizeof text);
  std::string fresh = upper(text);
  readField(1383, text, sizeof text);
  std::string again = upper(text);
  if (fresh != again) {
    cgMessageBoxMsg(5009, CG_BOX_ERROR, nullptr);
    focusSelect(1379);
    return;
  }
  if (fresh.empty()) {
    cgMessageBoxMsg(5144, CG_BOX_ERROR, nullptr);
    focusSelect(1379);
    return;
  }
  readField(1378, text, sizeof text);
  std::string old = upper(text);
  // EndDialog only marks the dialog as finished; the object and its pointers remain valid for the
  // copies below.
  EndDialog(IDOK);
  // capacity leaves out the terminator, hence the extra byte: each buffer must hold capacity + 1
  // bytes.
  copyOut(oldPw, capacity + 1, old.c_str());
  copyOut(newPw, capacity + 1, fresh.c_str());
}

// ---- password (123) ----
DPasswordDialog::DPasswordDialog(const char* s, char* p, int cap, int label)
    : DPromptDialog(123, 1842, true), shown(s), password(p), capacity(cap), labelMode(label) {
  addField(1211);
  helpMap->Add(IDOK, 0x8000073Du);
  helpMap->Add(1842, 0x8000073Fu);
}

BOOL DPasswordDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  SetWindowText(cgMsgText(15340));
  setHeading(1209, 15353);
  if (CWnd* c = GetDlgItem(1210)) c->SetWindowText(shown ? shown : "");
  setMsg(1302, labelMode == 1 ? 15059 : 15354);
  setMsg(IDOK, 15346);
  setMsg(IDCANCEL, 15352);
  setMsg(1842, 15820);
  setField(1211, password, capacity);
  if (CWnd* c = GetDlgItem(1211)) c->SetFocus();
  return FALSE;
}

void DPasswordDialog::OnOK() {
  char text[CG_WINDOW_TEXT_MAX];
  readField(1211, text, sizeof text);
  // An empty password is refused, and the message shown is the same one that serves as the
  // dialog's heading.
  if (!text[0]) {
    cgMessageBoxMsg(15353, CG_BOX_ERROR, nullptr);
    focusSelect(1211);
    return;
  }
  EndDialog(IDOK);
  copyOut(password, capacity + 1, upper(text).c_str());
}

// ---- confirmed entry (142) ----
DConfirmedEntryDialog::DConfirmedEntryDialog(const char* s, char* f, int fc, char* sec, int sc)
    : DPromptDialog(142, 1841, true), shown(s), first(f), firstCapacity(fc), second(sec), secondCapacity(sc) {
  addField(1293);
  addField(1294);
  addField(1291);
  helpMap->Add(IDOK, 0x8000073Du);
  helpMap->Add(1841, 0x8000073Fu);
}

BOOL DConfirmedEntryDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  SetWindowText(cgMsgText(15860));
  setHeading(1290, 15861);
  if (CWnd* c = GetDlgItem(1519)) c->SetWindowText(shown ? shown : "");
  setMsg(1289, 15862);
  setMsg(1288, 15863);
  setMsg(1292, 15864);
  setMsg(IDOK, 15021);
  setMsg(IDCANCEL, 15865);
  setMsg(1841, 15820);
  setField(1293, first, firstCapacity);
  // Both fields start with the same text, so a user who accepts the value as it stands passes the
  // comparison in OnOK.
  setField(1294, first, firstCapacity);
  setField(1291, second, secondCapacity);
  if (CWnd* c = GetDlgItem(1293)) c->SetFocus();
  return FALSE;
}

// The two entries must match without regard to case and must not be empty; the result is stored in
// upper case. The third field may be empty and is stored as typed.
void DConfirmedEntryDialog::OnOK() {
  char text[CG_WINDOW_TEXT_MAX];
  readField(1293, text, sizeof text);
  std::string a = upper(text);
  readField(1294, text, sizeof text);
  std::string b = upper(text);
  if (a != b) {
    cgMessageBoxMsg(5009, CG_BOX_ERROR, nullptr);
    focusSelect(1293);
    return;
  }
  if (a.empty()) {
    cgMessageBoxMsg(5144, CG_BOX_ERROR, nullptr);
    focusSelect(1293);
    return;
  }
  // The buffer can be used again because a and b already hold their own copies.
  readField(1291, text, sizeof text);
  EndDialog(IDOK);
  copyOut(first, firstCapacity + 1, a.c_str());
  copyOut(second, secondCapacity + 1, text);
}

// ---- information (3058) ----
DInfoDialog::DInfoDialog(const char* const t[9]) : DPromptDialog(3058, 1835, false) {
  // Only the pointers are kept, so the caller's texts must live until the dialog has closed.
  for (int i = 0; i < 9; ++i) texts[i] = t[i];
}

BOOL DInfoDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  // values, labels and texts share one index. Entry 3 of the caller's array, for example, goes to
  // control 1771 and is labelled by control 1770 with message 15115. A change of order has to be
  // made in both tables and in the array built by cgPromptCallback.
  static const int values[9] = {1761, 1763, 1765, 1771, 1767, 1769, 1773, 1775, 2339};
  static const int labels[9][2] = {{1760, 15110}, {1762, 15111}, {1764, 15112}, {1770, 15115}, {1766, 15113},
                                   {1768, 15114}, {1772, 15116}, {1774, 15117}, {2338, 15269}};
  SetWindowText(cgMsgText(15121));
  setHeading(1759, 15120);
  for (int i = 0; i < 9; ++i) {
    if (CWnd* c = GetDlgItem(values[i])) c->SetWindowText(texts[i] ? texts[i] : "");
    setMsg(labels[i][0], labels[i][1]);
  }
  setMsg(2336, 15265);
  setMsg(2337, 15267);
  setMsg(2340, 15268);
  setMsg(IDOK, 15122);
  setMsg(1835, 15820);
  // No field is to be filled in, so the first focus is left to the dialog manager.
  return TRUE;
}

// ---- extended logon (3173) ----
DExtendedLogonDialog::DExtendedLogonDialog(char* ta, int as, char* tb, int bs, char* p, int ps, int want, int label)
    : DPromptDialog(3173, 2368, true), a(ta), aSize(as), b(tb), bSize(bs), password(p), passwordSize(ps),
      wantPassword(want), labelMode(label) {
  addField(2364);
  addField(1018);
  addField(2365);
  helpMap->Add(IDOK, 0x8000075Bu);
  helpMap->Add(2368, 0x80000940u);
}

BOOL DExtendedLogonDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  SetWindowText(cgMsgText(15340));
  setHeading(1208, 15341);
  setMsg(2366, 15343);
  setMsg(2367, 15344);
  setMsg(1350, 15058);
  setMsg(IDOK, 15346);
  setMsg(IDCANCEL, 15345);
  setMsg(2368, 15820);
  setField(2364, a, aSize - 1);
  setField(1018, b, bSize - 1);
  setField(2365, password, passwordSize - 1);
  if (!wantPassword) {
    if (CWnd* c = GetDlgItem(2365)) c->EnableWindow(FALSE);
    if (CWnd* c = GetDlgItem(2367)) c->EnableWindow(FALSE);
  }
  // The focus goes to the first field that still needs an entry. With the first filled and the
  // second empty it is 1018; with both filled it is 2365, or 1018 if no password is wanted.
  int focus = empty(a) ? 2364 : (empty(b) || !wantPassword) ? 1018 : 2365;
  if (CWnd* c = GetDlgItem(focus)) c->SetFocus();
  return FALSE;
}

// Only the first field is required. Nothing is put in upper case here, so the texts go back as
// typed.
void DExtendedLogonDialog::OnOK() {
  char text[CG_WINDOW_TEXT_MAX];
  readField(2364, text, sizeof text);
  if (!text[0]) {
    focusSelect(2364);
    // The message number comes from return code 423 through the map and is not fixed here.
    cgMessageBoxMsg(DcgRCMap::cgMap(423), CG_BOX_ERROR, nullptr);
    return;
  }
  EndDialog(IDOK);
  copyOut(a, aSize, text);
  // The fields can still be read after EndDialog, because the window is not destroyed until this
  // handler has returned.
  readField(1018, b, bSize);
  if (password && wantPassword) readField(2365, password, passwordSize);
}

// ---- the callback ----
namespace {

int runLogon(promptIdentityRec* r, bool useB) {
  char* text = useB ? r->userId : r->nodeName;
  int size = useB ? r->userIdCapacity : r->nodeNameCapacity;
  // Nothing is asked when a password is already there, or when the name is there and notGenerate
  // is 0. With the name "ALPHA", no password and notGenerate 1, the dialog opens to get the
  // password. With no name and notGenerate 0 it opens for the name alone, its password field
  // disabled.
  if ((!empty(text) && r->notGenerate == 0) || !empty(r->password)) return 0;
  // Takes the place of a null name, so the dialog has a buffer to write to. It is passed with size
  // 1, which leaves room for the terminator only.
  char scratch[2] = "";
  DLogonDialog d(text ? text : scratch, text ? size : 1, r->password, r->password ? r->passwordCapacity : 0,
                 (int)r->notGenerate, (int)r->quietOrTwoId);
  // Every result other than OK gives 101, a dialog that could not be made included.
  return d.DoModal() == IDOK ? 0 : 101;
}

// The return is 0 whatever the code and whichever button is pressed; a code without a case shows
// nothing.
int notice(promptNoticeRec* r) {
  char buf[NL_OUTBUF_SIZE];
  switch (r->code) {
    case 1: cgMessageBoxMsg(5001, CG_BOX_ERROR, nullptr); break;
    case 2: cgMessageBoxMsg(5002, CG_BOX_ERROR, nullptr); break;
    case 4: cgMessageBoxMsg(5000, CG_BOX_ERROR, nullptr); break;
    case 5: cgMessageBoxMsg(5143, CG_BOX_INFO, nullptr); break;
    case 8:
    case 9:
      nlGetMsg(r->code == 8 ? 15528u : 15529u, buf);
      cgMessageBox(buf, CG_BOX_INFO, nullptr);
      break;
    case 13: cgMessageBoxMsg(5157, CG_BOX_ERROR, nullptr); break;
    case 14:
      // This message takes the file name as an insert, which cgMessageBoxMsg cannot pass on, so
      // the text is built here first.
      nlGetMsg(1834u, buf, r->fileName);
      cgMessageBox(buf, CG_BOX_INFO, nullptr);
      break;
    default: break;
  }
  return 0;
}

}  // namespace

// type alone decides which record structure the pointer is cast to, so the caller must pass the
// record that belongs to it. A type outside 1 to 11 or a null record gives 0, the same answer as a
// prompt that went well.
int cgPromptCallback(int type, void* record) {
  if (type < 1 || type > 11 || !record) return 0;
  switch (type) {
    case 1:
    case 10: return runLogon(static_cast<promptIdentityRec*>(record), false);
    case 9: {
      auto* r = static_cast<promptIdentityRec*>(record);
      // Changes the caller's own record, and does so before runLogon tests it: a user id with
      // notGenerate 0 would otherwise return without a dialog. The change also enables the
      // password field.
      if (r->pswdStateZero == 1) r->notGenerate = 1;
      return runLogon(r, true);
    }
    case 2:
    case 4: {
      auto* r = static_cast<promptChangeRec*>(record);
      // Type 2 becomes mode 1 and type 4 mode 0, which differ only in the title and heading.
      DPasswordChangeDialog d(type == 2 ? 1 : 0, r->identity, r->oldPassword, r->newPassword, r->capacity,
                              (int)r->twoId);
      return d.DoModal() == IDOK ? 0 : 101;
    }
    case 3: {
      auto* r = static_cast<promptPasswordRec*>(record);
      DPasswordDialog d(r->identity, r->password, r->capacity, (int)r->twoId);
      return d.DoModal() == IDOK ? 0 : 101;
    }
    case 5: {
      auto* r = static_cast<promptRegistrationRec*>(record);
      // A capacity of 0 takes PROMPT_TEXT_CAPACITY and a larger one is lowered to it. The dialog
      // writes up to cap + 1 bytes into the password buffer.
      int cap = r->capacity ? r->capacity : PROMPT_TEXT_CAPACITY;
      if (cap > PROMPT_TEXT_CAPACITY) cap = PROMPT_TEXT_CAPACITY;
      // The contact size counts the terminator but the dialog expects a capacity without it, hence
      // the 1 taken off.
      DConfirmedEntryDialog d(r->nodeName, r->password, cap, r->contact, PROMPT_CONTACT_SIZE - 1);
      return d.DoModal() == IDOK ? 0 : 101;
    }
    case 6: return notice(static_cast<promptNoticeRec*>(record));
    case 7: return 0;
    case 8: {
      auto* r = static_cast<promptSessionInfoRec*>(record);
      // The order is that of the tables in DInfoDialog::OnInitDialog, where each entry finds its
      // control by position; byte14 therefore stands before byte13.
      const char* t[9] = {r->serverName, r->serverType, r->version, r->lastAccess, r->byte14,
                          r->byte13,     r->node,       r->owner,   r->fromNode};
      DInfoDialog d(t);
      // The result is ignored, since this dialog only shows information and closing it in any way
      // counts as success.
      d.DoModal();
      return 0;
    }
    case 11: {
      auto* r = static_cast<promptIdentityRec*>(record);
      char scratch[2] = "";
      // Unlike runLogon, this opens the dialog even when the names and the password are already
      // filled in.
      DExtendedLogonDialog d(r->nodeName ? r->nodeName : scratch, r->nodeName ? r->nodeNameCapacity : 1,
                             r->userId ? r->userId : scratch, r->userId ? r->userIdCapacity : 1, r->password,
                             r->password ? r->passwordCapacity : 0, (int)r->notGenerate, (int)r->quietOrTwoId);
      return d.DoModal() == IDOK ? 0 : 101;
    }
    default: return 0;
  }
}
