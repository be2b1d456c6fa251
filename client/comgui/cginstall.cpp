/*
 * Drives a service utility library, bound by ordinal, through state the library itself holds: a
 * set of numbered text values and two byte records read and written at fixed offsets. Library
 * calls go through util(), and the routines fail or do nothing when it returns null. A change runs
 * from the caller's record into the value set, then to an install or update that is given only the
 * service type, so the values must be stored first. A query runs the other way, from the service
 * into the value set and then into a record. Progress reports come back through a callback that
 * words them from the message catalogue.
 */
#include "cginstall.h"
#include <cstdio>
#include <cstring>
#include <new>
#include "cgmsgbox.h"
#include "nlcat.h"
#include "orvawin.h"
#include "win/winbxmutil.h"

namespace {

// The library's entry points, bound once by ordinal.
struct Util {
  // Turns true only after every slot is filled. After a failed binding some slots may still hold
  // addresses in a library that has been freed, so test this flag and not a pointer.
  bool bound = false;
  BXMU_NT_AVAILABLE_FN ntAvailable = nullptr;
  BXMU_RESET_FN reset = nullptr;
  BXMU_OPEN_FN open = nullptr;
  BXMU_RECORD_FN environment = nullptr;
  BXMU_RECORD_FN target = nullptr;
  BXMU_CLOSE_FN close = nullptr;
  BXMU_SET_VALUE_FN setValue = nullptr;
  BXMU_HAS_VALUE_FN hasValue = nullptr;
  BXMU_GET_VALUE_FN getValue = nullptr;
  BXMU_SELECT_TYPE_FN selectType = nullptr;
  BXMU_SET_PROGRESS_FN setProgress = nullptr;
  BXMU_APPLY_FN install = nullptr;
  BXMU_APPLY_FN update = nullptr;
  BXMU_NEEDS_STOP_FN needsStop = nullptr;
  BXMU_STOP_FN stop = nullptr;
  BXMU_DELETE_FN remove = nullptr;
  BXMU_SET_ACCOUNT_FN setAccount = nullptr;
  BXMU_OPEN_SERVICE_FN openService = nullptr;
  BXMU_QUERY_FN query = nullptr;
  BXMU_LOAD_FN load = nullptr;
  BXMU_ENUM_FN enumerate = nullptr;
  BXMU_NODE_PASSWORD_FN nodePassword = nullptr;
  BXMU_INSTALLED_FN installed = nullptr;
  BXMU_REG_OPEN_FN regOpen = nullptr;
  BXMU_REG_VALUE_FN regValue = nullptr;
};

// F is deduced from the slot, so one routine binds entry points of different signatures.
// MAKEINTRESOURCEA passes the ordinal where GetProcAddress expects a name.
template <class F>
bool bind(HMODULE m, int ordinal, F* slot) {
  *slot = reinterpret_cast<F>(GetProcAddress(m, MAKEINTRESOURCEA(ordinal)));
  return *slot != nullptr;
}

// The library, or null when it or one of its entry points is missing.
const Util* util() {
  // One table serves the whole process. A failure is not remembered, so the next call tries to
  // load the library again.
  static Util u;
  if (u.bound) return &u;
  HMODULE m = LoadLibraryA("bxmutil.dll");
  if (!m) return nullptr;
  // The chain stops at the first ordinal that is missing, leaving the later slots as they were. A
  // new slot needs its own bind() here, or it stays null while bound says the table is complete.
  bool ok = bind(m, 120, &u.ntAvailable) && bind(m, 107, &u.reset) && bind(m, 18, &u.open) &&
            bind(m, 71, &u.environment) && bind(m, 72, &u.target) && bind(m, 23, &u.close) &&
            bind(m, 105, &u.setValue) && bind(m, 101, &u.hasValue) && bind(m, 106, &u.getValue) &&
            bind(m, 81, &u.selectType) && bind(m, 51, &u.setProgress) && bind(m, 19, &u.install) &&
            bind(m, 20, &u.update) && bind(m, 46, &u.needsStop) && bind(m, 45, &u.stop) &&
            bind(m, 41, &u.remove) && bind(m, 47, &u.setAccount) && bind(m, 24, &u.openService) &&
            bind(m, 43, &u.query) && bind(m, 21, &u.load) && bind(m, 17, &u.enumerate) &&
            bind(m, 29, &u.nodePassword) && bind(m, 48, &u.installed) && bind(m, 2, &u.regOpen) &&
            bind(m, 5, &u.regValue);
  if (!ok) {
    FreeLibrary(m);
    return nullptr;
  }
  u.bound = true;  // the library stays loaded for the process
  return &u;
}

void cgEmptyRoutine() {}

// Service type of a kind; -1 for a kind without one.
int serviceType(int kind) {
  switch (kind) {
    case CG_KIND_SCHEDULER: return BXMU_TYPE_SCHEDULER;
    case CG_KIND_ACCEPTOR: return BXMU_TYPE_ACCEPTOR;
    case CG_KIND_AGENT: return BXMU_TYPE_AGENT;
    default: return -1;
  }
}

void wipe(char* p, size_t n) {
  // Writing through a volatile pointer keeps the compiler from dropping stores to a buffer that is
  // never read again.
  volatile char* v = p;
  while (n--) *v++ = 0;
}

// Text of at most size - 1 bytes from a record field.
void putField(unsigned char* rec, int off, int size, const char* text) {
  char* dst = reinterpret_cast<char*>(rec + off);
  // The size must be at least 1, since size - 1 is used unsigned. In an 80-byte field a text of
  // 100 bytes keeps 79 and one zero; a text of 6 bytes is followed by 74 zeros, so nothing of a
  // longer earlier value remains.
  size_t n = strnlen(text, (size_t)size - 1);
  memcpy(dst, text, n);
  memset(dst + n, 0, (size_t)size - n);
}

constexpr int kMsgBuf = NL_OUTBUF_SIZE;

// One catalogue message, formatted with its inserts, appended to the
// report text; no more than 1,023 bytes of it.
template <class... A>
void addMsg(DFccStringBuffer& out, unsigned num, A... inserts) {
  // Emptied before the lookup, so that a call that writes nothing appends nothing. The inserts are
  // passed on unchanged, so their number and types must suit the message.
  char buf[kMsgBuf];
  buf[0] = 0;
  nlGetMsg(num, buf, inserts...);
  buf[1023] = 0;
  out.append(buf);
}

// The error text of a code as a copy (cgUtilErrorText's buffer is shared).
struct ErrText {
  char text[kMsgBuf];
  explicit ErrText(uint32_t code) {
    // The cast turns 0xFFFFFFFF into -1, which gets the message for unknown codes. strncpy adds no
    // terminator when the text fills the buffer, hence the next line.
    strncpy(text, cgUtilErrorText((int)code), sizeof text - 1);
    text[sizeof text - 1] = 0;
  }
};

}  // namespace

DcgServiceInstaller::DcgServiceInstaller() : environment(nullptr), target(nullptr), workBuffer(1024) {
  const Util* u = util();
  if (!u) return;
  u->reset();
  if (u->open(&cgEmptyRoutine, &cgEmptyRoutine)) {
    environment = u->environment();
    target = u->target();
  }
}

DcgServiceInstaller::~DcgServiceInstaller() {
  if (const Util* u = util()) u->close();
}

// Points into the library's record instead of copying it, so a machine chosen later through
// cgPrepareTarget is seen by the next call.
const char* DcgServiceInstaller::machine() const {
  return environment ? reinterpret_cast<const char*>(environment + BXMU_ENV_MACHINE) : "";
}

void DcgServiceInstaller::applyTarget(DcgServiceRecord* record) {
  const Util* u = util();
  if (!u || !target) return;
  // Local is the default: a property that is absent or has no buffer leaves 1. Only a present text
  // other than the exact "YES" selects another machine.
  uint32_t local = 1;
  const uint32_t bit = 1u << CG_PROP_LOCAL;
  if ((record->presentMask & bit) && record->property[CG_PROP_LOCAL].buf &&
      strcmp(record->property[CG_PROP_LOCAL].text(), "YES") != 0) {
    local = 0;
    const char* other = record->property[CG_PROP_MACHINE].buf ? record->property[CG_PROP_MACHINE].text() : "";
    u->setValue(7, other);
    putField(target, BXMU_TARGET_MACHINE, 1024, other);
  }
  memcpy(target + BXMU_TARGET_LOCAL, &local, 4);
}

int DcgServiceInstaller::cgPrepareTarget(DcgServiceRecord* record) {
  const Util* u = util();
  if (!u || !record) return 0;
  // The order matters: reset comes first because it would discard the machine name that
  // applyTarget stores, and open comes last because it works from the target chosen here.
  u->reset();
  applyTarget(record);
  return u->open(&cgEmptyRoutine, &cgEmptyRoutine) ? 1 : 0;
}

void DcgServiceInstaller::cgSetServiceValues(const char* name, int kind, int mode, DcgServiceRecord* record) {
  const Util* u = util();
  if (!u || !record) return;
  // Each half of the acceptor and agent pair is given the other's service name as value 30. This
  // comes before the loop, so a property that maps to value 30 can still replace it.
  if (kind == CG_KIND_ACCEPTOR) u->setValue(30, "QVT Remote Client Agent");
  if (kind == CG_KIND_AGENT) u->setValue(30, "QVT Client Acceptor");
  u->open(&cgEmptyRoutine, &cgEmptyRoutine);
  u->selectType((unsigned short)serviceType(kind));
  // An install sends everything the record holds; the other modes send only what was changed since
  // the mask was last cleared.
  const uint32_t sendMask = mode == CG_MODE_INSTALL ? record->presentMask : record->changedMask;
  // Starts at 1 because property 0, the name, is taken from the argument after the loop.
  for (int p = 1; p <= 19; ++p) {
    const DcgServiceProperty& d = cgServiceProperties[p];
    // Kind and mode are bits in one mask. An acceptor (2) in update mode (4) gives 6, so a
    // property with mask 5 passes through bit 4 and one with mask 1 is skipped.
    if (!(d.kindMask & (kind | mode))) continue;
    if (!(sendMask & (1u << p))) continue;
    const DFccString& v = record->property[p];
    const char* text = v.buf ? v.text() : "";
    if (d.valueType == CG_VALUE_FLAG) {
      if (strcmp(text, "YES") == 0) u->setValue(d.valueId, "");
    } else {
      u->setValue(d.valueId, text);
    }
  }
  // Runs after the loop so that the machine name for another host is the last text stored as value
  // 7, which the loop may also have set.
  applyTarget(record);
  u->setValue(0, name ? name : "");
  u->setValue(10, "YES");
  u->setValue(25, "YES");
}

int DcgServiceInstaller::cgInstall(const char* name, int kind, DcgServiceRecord* record) {
  (void)name;
  (void)record;  // both travel in the value set
  const Util* u = util();
  int type = serviceType(kind);
  if (!u || !environment || type < 0) return 0;
  // The progress routine must be accepted before the install starts; a refusal returns 0 with no
  // service created.
  if (!u->setProgress(&cgInstallProgress)) return 0;
  // The library's own answer decides: a pair installer must see a failure.
  return u->install(type, &cgInstallProgress) ? 1 : 0;
}

DFccString DcgServiceInstaller::accountFor(const DcgServiceRecord* record) const {
  const DFccString& acct = record->property[CG_PROP_ACCOUNT];
  const char* a = acct.buf ? acct.text() : "";
  if (!*a || strcmp(a, "LocalSystem") == 0) return DFccString("LocalSystem");
  // A name given with its domain (or ".\") is taken as it is.
  if (strchr(a, '\\')) return acct;
  // Only the password changed: the account the service runs under now,
  // with its own domain, not this machine's.
  const char* name = record->property[CG_PROP_NAME].buf ? record->property[CG_PROP_NAME].text() : "";
  // Three things must hold to reuse the queried account: the account itself was not changed, an
  // earlier query succeeded, and that query was for this same service name.
  if (!(record->changedMask & (1u << CG_PROP_ACCOUNT)) && queriedAccount_.buf && queriedName_.buf &&
      strcmp(queriedName_.text(), name) == 0) {
    const char* q = queriedAccount_.text();
    const char* cut = strrchr(q, '\\');
    if (strcmp(cut ? cut + 1 : q, a) == 0) return queriedAccount_;
  }
  const char* domain = environment ? reinterpret_cast<const char*>(environment + BXMU_ENV_DOMAIN) : "";
  char dom[257];
  // The precision limits the read to 256 bytes, so a domain field without a terminator is not read
  // past that, and dom has room for the closing zero.
  snprintf(dom, sizeof dom, "%.*s", 256, domain);
  if (!*dom) return DFccString(".\\") + a;
  // Only the domain is put in upper case: "corp" and "svc" give "CORP\svc". With no domain the
  // line above gives ".\svc", the Windows form for an account of the local machine.
  return DFccString(dom).upper() + "\\" + a;
}

int DcgServiceInstaller::cgUpdate(const char* name, int kind, DcgServiceRecord* record) {
  (void)name;
  const Util* u = util();
  int type = serviceType(kind);
  if (!u || !environment || !record || type < 0) return 0;
  // A new password alone also needs the account call, which takes the account name and password
  // together.
  const uint32_t accountBits = (1u << CG_PROP_ACCOUNT) | (1u << CG_PROP_ACCOUNT_PW);
  if (record->changedMask & accountBits) {
    DFccString account = accountFor(record);
    const DFccString& pw = record->property[CG_PROP_ACCOUNT_PW];
    int status = 0;
    if (u->setAccount(machine(), environment, account.text(), pw.buf ? pw.text() : "", workBuffer.data(), &status)) {
      cgMessageBoxMsg(7419, CG_BOX_INFO, nullptr);
    } else {
      cgMessageBoxMsg(7420, CG_BOX_ERROR, nullptr);
      // Leaves before the update, so a refused account change keeps the other settings from being
      // applied as well.
      return 0;
    }
  }
  return u->update(type, &cgInstallProgress) ? 1 : 0;
}

int DcgServiceInstaller::cgRemove(const char* name) {
  const Util* u = util();
  if (!u || !environment || !name) return 0;
  DFccStringBuffer buf(1024);
  int status = 0;
  // The stop is made only on request, and its own answer is not used: the result of remove decides
  // what the caller is told.
  if (u->needsStop(machine(), name, buf.data(), &status))
    u->stop(machine(), name, &cgEmptyRoutine, buf.data(), &status);
  return u->remove(machine(), name, buf.data(), &status) ? 1 : 0;
}

int DcgServiceInstaller::cgQueryService(const char* name, const char* unused) {
  (void)unused;
  const Util* u = util();
  if (!u || !environment || !name) return 0;
  BXMU_HANDLE handle = nullptr;
  if (!u->openService(name, &handle, workBuffer.data())) return 0;
  char account[512];
  account[0] = 0;
  int startType = 0, state = 0, status = 0;
  if (!u->query(machine(), name, &startType, &state, account, workBuffer.data(), &status)) return 0;
  account[sizeof account - 1] = 0;
  // 2 is Windows' SERVICE_AUTO_START. Every other start type, such as 3 for demand start, is
  // stored as "NO".
  u->setValue(12, startType == 2 ? "YES" : "NO");
  u->setValue(0, name);
  // Without the stored settings the record would be filled from defaults.
  if (!u->load(1, handle, &cgInstallProgress)) return 0;
  const char* cut = strrchr(account, '\\');
  u->setValue(23, cut ? cut + 1 : account);
  // Reached only when every call above succeeded, so a failed query leaves the remembered name and
  // account as a matching pair.
  queriedName_ = name;
  queriedAccount_ = account;
  char* path = reinterpret_cast<char*>(environment + BXMU_ENV_PATH);
  // The terminator is set first to keep strrchr inside the field. The cut then removes the file
  // name from the path in the library's own record, leaving the directory.
  path[1023] = 0;
  if (char* last = strrchr(path, '\\')) *last = 0;
  return 1;
}

void DcgServiceInstaller::cgListServices(DFccString** names, int* count, int typeMask) {
  // Static, so all calls share this array, and two of them must not run at the same time. The
  // names are copied out before returning.
  static unsigned char entries[BXMU_ENUM_MAX][BXMU_ENTRY_SIZE];
  // Both results are set before any check, so every early return leaves the caller with null and
  // 0.
  if (names) *names = nullptr;
  if (count) *count = 0;
  const Util* u = util();
  if (!u || !names || !count || !target) return;
  int32_t bound;
  memcpy(&bound, target + BXMU_TARGET_ENUM, 4);
  int n = 0;
  if (!u->enumerate(bound, &entries[0][0], &n, workBuffer.data())) return;
  // The array holds 20 entries, whatever the library says.
  if (n < 0) n = 0;
  if (n > BXMU_ENUM_MAX) n = BXMU_ENUM_MAX;
  // Maps entry types 0, 1 and 2 to mask bits 1, 2 and 4. A mask of 6 takes types 1 and 2; an entry
  // of any other type is left out.
  auto matches = [typeMask](const unsigned char* e) {
    uint32_t t;
    memcpy(&t, e + BXMU_ENTRY_TYPE, 4);
    return (t == 0 && (typeMask & 1)) || (t == 1 && (typeMask & 2)) || (t == 2 && (typeMask & 4));
  };
  // Counts first and allocates exactly that many. The second pass must use the same test, or k
  // could run past the array.
  int found = 0;
  for (int i = 0; i < n; ++i)
    if (matches(entries[i])) ++found;
  if (found == 0) return;
  DFccString* out = new (std::nothrow) DFccString[found];
  if (!out) return;
  int k = 0;
  for (int i = 0; i < n; ++i) {
    if (!matches(entries[i])) continue;
    const char* nm = reinterpret_cast<const char*>(entries[i] + BXMU_ENTRY_NAME);
    // One byte more than the field, because a name may fill it without a terminator.
    char text[BXMU_ENTRY_SIZE - BXMU_ENTRY_NAME + 1];
    size_t len = strnlen(nm, BXMU_ENTRY_SIZE - BXMU_ENTRY_NAME);
    memcpy(text, nm, len);
    text[len] = 0;
    out[k++] = text;
  }
  *names = out;
  *count = found;
}

void DcgServiceInstaller::cgReadValues(int mode, DcgServiceRecord* record) {
  const Util* u = util();
  if (!u || !record) return;
  char buf[1024];
  // Starts at 0, unlike the sending loop, so the service name is read back too.
  for (int p = 0; p <= 19; ++p) {
    int id = cgServiceProperties[p].valueId;
    // A value the library lacks does not wipe what the record holds.
    if (!u->hasValue(id) && (record->presentMask & (1u << p))) continue;
    buf[0] = 0;
    u->getValue(id, buf);
    buf[sizeof buf - 1] = 0;
    record->setText(p, buf);
  }
  if (mode == CG_MODE_UPDATE) {
    char pw[255];
    pw[0] = 0;
    int word = 0;
    // Runs after the loop so that a stored password replaces whatever the value set gave. When
    // there is none, that earlier text stays.
    if (u->nodePassword(pw, &word)) {
      pw[sizeof pw - 1] = 0;
      record->setText(CG_PROP_NODE_PASSWORD, pw);
      if (environment) {
        putField(environment, BXMU_ENV_PASSWORD1, 80, pw);
        putField(environment, BXMU_ENV_PASSWORD2, 80, pw);
      }
    }
    wipe(pw, sizeof pw);
  }
  // Account and node passwords pass through this buffer in the loop, so it is cleared before the
  // stack is reused.
  wipe(buf, sizeof buf);
}

int DcgServiceInstaller::cgClusterServiceInstalled() {
  const Util* u = util();
  if (!u || !environment) return 0;
  char buf[255];
  buf[0] = 0;
  int status = 0;
  return u->installed(machine(), "clussvc", buf, &status) ? 1 : 0;
}

int cgUtilReadRegistryText(HKEY root, const char* subkey, const char* value, char* out, int size) {
  if (!out || size <= 0) return 0;
  out[0] = '\0';
  const Util* u = util();
  if (!u) return 0;
  HKEY key = nullptr;
  int status = 0;
  if (!u->regOpen(root, subkey, &key, &status)) return 0;
  char buffer[1024];
  int type = 0, got = 0;
  status = 0;
  int ok = u->regValue(key, value, buffer, &type, &got, &status);
  // Closed before the result is tested, so a failed read does not leave the key open. The copy
  // below cuts to the caller's size: with size 4, "abcdef" arrives as "abc".
  RegCloseKey(key);
  if (!ok) return 0;
  buffer[sizeof buffer - 1] = '\0';
  strncpy(out, buffer, (size_t)size - 1);
  out[size - 1] = '\0';
  return 1;
}

int cgServiceControlAvailable() {
  const Util* u = util();
  return u && u->ntAvailable() ? 1 : 0;
}

// The text is built for every report, whatever its level, and only the last step decides whether
// it is shown.
void cgInstallProgress(int type, int level, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5) {
  DFccStringBuffer text(1024);
  switch (type) {
    case 0: addMsg(text, level == 0 ? 17114 : 17115, p1); break;
    case 1:
      addMsg(text, 17114, p1);
      addMsg(text, 17114, p2);
      addMsg(text, 17114, p3);
      break;
    case 2: addMsg(text, 17116); break;
    case 3:
      if (level == 0)
        addMsg(text, 17117, p1, p2);
      else
        addMsg(text, 17118, p1);
      break;
    case 4: addMsg(text, 17119, p1); break;
    case 7:
      addMsg(text, 17120);
      addMsg(text, 17121, p1);
      break;
    case 8: addMsg(text, 17122, p1); break;
    case 9: addMsg(text, 17123, p1); break;
    case 10:
    case 11:
      addMsg(text, 17124);
      if (type == 11) addMsg(text, 17125, p1);
      text.append("...\n");
      break;
    case 12:
      // Code 43 has a message of its own here, so it does not go through the general error text.
      if (p1 == 43) {
        addMsg(text, 17126);
      } else {
        ErrText e(p1);
        addMsg(text, 17127, e.text);
      }
      break;
    case 13:
      text.append("\n\nInstalling QVT Client Service:\n\n");
      addMsg(text, 17128, p1);
      addMsg(text, 17129, p2);
      addMsg(text, 17130, p3);
      addMsg(text, 17131, p4);
      addMsg(text, 17132, p5);
      break;
    case 14: addMsg(text, 17133); break;
    // The braces give the local its own scope; without them the later case labels would jump past
    // its initialization.
    case 15: {
      ErrText e(p1);
      addMsg(text, 17134, p1, e.text);
      addMsg(text, 17135);
      break;
    }
    case 16: addMsg(text, 17136, p1); break;
    case 17: addMsg(text, 17137, p1, p2, p3); break;
    case 18: addMsg(text, 17138); break;
    case 19: addMsg(text, 17139, p1); break;
    case 20:
    case 21:
      addMsg(text, 17140, p1, p2);
      if (type == 21) addMsg(text, 17141, p3);
      text.append("...\n\n");
      break;
    case 22:
    case 25:
    case 28:
    case 30: {
      ErrText e(p1);
      // The number is 17120 plus the type: 22 gives 17142 and 30 gives 17150.
      unsigned num = type == 22 ? 17142 : type == 25 ? 17145 : type == 28 ? 17148 : 17150;
      addMsg(text, num, p1, e.text);
      break;
    }
    case 23: addMsg(text, 17143, p1); break;
    case 29: addMsg(text, 17149, p1); break;
    case 24: addMsg(text, 17144); break;
    case 26: addMsg(text, 17146); break;
    case 27: addMsg(text, 17147); break;
    default: addMsg(text, 17151); break;
  }
  if (level == 1 || level == 2) cgMessageBox(text.data(), CG_BOX_INFO, nullptr);
}

const char* cgUtilErrorText(int code) {
  static char text[NL_OUTBUF_SIZE];
  unsigned num;
  // Within the two ranges the message follows from the code: 17 gives 17081 and 42 gives 17105.
  // The rest are listed singly because their numbers do not run in step: 36 gives 17100 but 38
  // gives 17099.
  if (code >= 0 && code <= 30)
    num = 17064 + (unsigned)code;
  else if (code >= 39 && code <= 44)
    num = 17102 + (unsigned)(code - 39);
  else
    switch (code) {
      case 31:
      case 47: num = 17095; break;
      case 32: num = 17096; break;
      case 34: num = 17097; break;
      case 35: num = 17098; break;
      case 36: num = 17100; break;
      case 37: num = 17101; break;
      case 38: num = 17099; break;
      case 45:
      case 46: num = 17108; break;
      case 48: num = 17109; break;
      case 49: num = 17110; break;
      case 50: num = 17111; break;
      case 51: num = 17112; break;
      default: num = 17113; break;  // 33 and every code the library does not list
    }
  // Emptied first, so a lookup that writes nothing does not return the text of the previous code.
  text[0] = 0;
  nlGetMsg(num, text);
  return text;
}
