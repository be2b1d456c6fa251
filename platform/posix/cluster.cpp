// The cluster service's side of a resource library (wincluster.h): the
// cluster database over the host registry, workers over the layer's
// threads, the property-table utilities and the service utilities.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "fsint.h"
#include "orva/host.h"
#include "orva/hostcluster.h"
#include "win/winbase.h"
#include "win/wincluster.h"
#include "win/winerror.h"
#include "win/winfs.h"
#include "win/winreg.h"
#include "win/winsync.h"
#include "win/winthread.h"

namespace {

using orva::fs::sameNoCase;

DWORD fail(DWORD e) {
  SetLastError(e);
  return e;
}

// ---- strings in parameter blocks ----

LPWSTR dupText(LPCWSTR s) {
  // Null stays null, so a caller must look at its input to tell an absent string from a failed
  // allocation, as storeText does.
  if (!s) return nullptr;
  size_t n = std::char_traits<char16_t>::length(s);
  auto* d = new (std::nothrow) char16_t[n + 1];
  if (d) memcpy(d, s, (n + 1) * sizeof(char16_t));
  return d;
}

// Pairs with the new[] in dupText, so a parameter block's text fields must hold only null or
// strings made there.
void freeText(LPWSTR s) { delete[] s; }

LPWSTR& textField(LPBYTE block, const RESUTIL_PROPERTY_ITEM& r) {
  return *reinterpret_cast<LPWSTR*>(block + r.Offset);
}
DWORD& numberField(LPBYTE block, const RESUTIL_PROPERTY_ITEM& r) {
  return *reinterpret_cast<DWORD*>(block + r.Offset);
}
const LPWSTR& textField(const BYTE* block, const RESUTIL_PROPERTY_ITEM& r) {
  return *reinterpret_cast<const LPWSTR*>(block + r.Offset);
}
DWORD numberField(const BYTE* block, const RESUTIL_PROPERTY_ITEM& r) {
  DWORD v;
  memcpy(&v, block + r.Offset, sizeof v);
  return v;
}

bool isText(DWORD format) { return format == CLUSPROP_FORMAT_SZ || format == CLUSPROP_FORMAT_EXPAND_SZ; }
LPCWSTR valueName(const RESUTIL_PROPERTY_ITEM& r) { return r.KeyName ? r.KeyName : r.Name; }

// ---- property lists ----

struct ListWriter {
  // The property list as it grows. It stays a multiple of 4 bytes long, since u32 adds 4 and bytes
  // pads, so each part starts aligned.
  std::vector<BYTE> b;
  void u32(uint32_t v) {
    // Low byte first, to match rd32: 0x01020304 goes out as 04 03 02 01.
    for (int i = 0; i < 4; ++i) b.push_back((BYTE)(v >> (8 * i)));
  }
  void bytes(const void* p, size_t n) {
    const BYTE* s = static_cast<const BYTE*>(p);
    b.insert(b.end(), s, s + n);
    while (b.size() % 4) b.push_back(0);
  }
  void text(uint32_t syntax, std::u16string_view t) {
    u32(syntax);
    // The length covers the terminator but not the padding: "ab" is 3 units, 6 bytes, and bytes()
    // then adds 2 zeros to reach 8.
    u32((uint32_t)((t.size() + 1) * 2));
    std::u16string z(t);
    z.push_back(u'\0');
    bytes(z.data(), z.size() * 2);
  }
  void number(uint32_t v) {
    u32(CLUSPROP_SYNTAX_LIST_VALUE_DWORD);
    u32(4);
    u32(v);
  }
};

// Two-step sizing: a null or short buffer gets ERROR_MORE_DATA with the needed bytes in *required
// and 0 in *returned, and nothing is copied. deliverBytes differs: it reports the needed size
// through *returned.
DWORD deliver(const std::vector<BYTE>& b, PVOID out, DWORD outSize, LPDWORD returned, LPDWORD required) {
  if (returned) *returned = 0;
  if (required) *required = (DWORD)b.size();
  if (!out || outSize < b.size()) return ERROR_MORE_DATA;
  memcpy(out, b.data(), b.size());
  if (returned) *returned = (DWORD)b.size();
  return ERROR_SUCCESS;
}

// One parsed list entry. Only the member that fits syntax, text or number, is filled; other value
// kinds keep just their name and syntax.
struct Prop {
  std::u16string name;
  uint32_t syntax = 0;
  std::u16string text;
  DWORD number = 0;
};

uint32_t rd32(const BYTE* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

// One framed part: syntax, length, data (padded).  false when it overruns.
bool part(const BYTE* in, size_t size, size_t& at, uint32_t& syntax, const BYTE*& data, uint32_t& len) {
  // at never passes size, because it moves only after a check, so the unsigned subtraction cannot
  // wrap.
  if (size - at < 8) return false;
  syntax = rd32(in + at);
  len = rd32(in + at + 4);
  at += 8;
  // Rounds up to 4: len 5 gives 8, len 8 stays 8. Widening to a 64-bit size_t first keeps the
  // added 3 from wrapping near the top of 32 bits.
  size_t padded = ((size_t)len + 3) & ~(size_t)3;
  if (size - at < padded) return false;
  data = in + at;
  at += padded;
  return true;
}

// Takes whole UTF-16 units ending in a null, at least that null. Text after an earlier null is
// dropped: units a, 0, b, 0 give "a".
bool terminatedText(const BYTE* data, uint32_t len, std::u16string& out) {
  if (len < 2 || len % 2) return false;
  size_t n = len / 2;
  out.resize(n);
  memcpy(out.data(), data, len);
  if (out[n - 1] != u'\0') return false;
  out.resize(std::char_traits<char16_t>::length(out.c_str()));
  return true;
}

// Layout: a count, then for each property a name part, one value part and an end mark. On failure
// props may hold the entries before the bad one, so callers must not use it then.
DWORD parseList(const void* in, DWORD inSize, std::vector<Prop>& props) {
  if (!in || inSize < 4) return ERROR_INVALID_DATA;
  const BYTE* b = static_cast<const BYTE*>(in);
  uint32_t count = rd32(b);
  size_t at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    Prop p;
    uint32_t syntax, len;
    const BYTE* data;
    if (!part(b, inSize, at, syntax, data, len) || syntax != CLUSPROP_SYNTAX_NAME || !terminatedText(data, len, p.name))
      return ERROR_INVALID_DATA;
    if (!part(b, inSize, at, p.syntax, data, len)) return ERROR_INVALID_DATA;
    if (p.syntax == CLUSPROP_SYNTAX_LIST_VALUE_DWORD) {
      if (len != 4) return ERROR_INVALID_DATA;
      p.number = rd32(data);
    } else if (p.syntax == CLUSPROP_SYNTAX_LIST_VALUE_SZ || p.syntax == CLUSPROP_SYNTAX_LIST_VALUE_EXPAND_SZ) {
      if (!terminatedText(data, len, p.text)) return ERROR_INVALID_DATA;
    } else if ((p.syntax >> 16) != 1) {
      return ERROR_INVALID_DATA;  // not a value at all
    }
    // Each property carries exactly one value: a second one would stand where the end mark is due
    // and fails here.
    if (inSize - at < 4 || rd32(b + at) != CLUSPROP_SYNTAX_ENDMARK) return ERROR_INVALID_DATA;
    at += 4;
    props.push_back(std::move(p));
  }
  return ERROR_SUCCESS;
}

// The table ends at the row with a null Name. Names compare without case and the first match wins.
const RESUTIL_PROPERTY_ITEM* findRow(const RESUTIL_PROPERTY_ITEM* table, std::u16string_view name) {
  for (const auto* r = table; r && r->Name; ++r)
    if (sameNoCase(r->Name, name)) return r;
  return nullptr;
}

// A row's format and the value's syntax must agree, though SZ and EXPAND_SZ stand in for each
// other. Value kinds that parseList let through unread fail here if a row names them.
DWORD checkProp(const RESUTIL_PROPERTY_ITEM& r, const Prop& p) {
  if (r.Flags & RESUTIL_PROPITEM_READ_ONLY) return ERROR_INVALID_PARAMETER;
  if (isText(r.Format)) {
    if (p.syntax != CLUSPROP_SYNTAX_LIST_VALUE_SZ && p.syntax != CLUSPROP_SYNTAX_LIST_VALUE_EXPAND_SZ)
      return ERROR_INVALID_PARAMETER;
  } else if (r.Format == CLUSPROP_FORMAT_DWORD) {
    if (p.syntax != CLUSPROP_SYNTAX_LIST_VALUE_DWORD) return ERROR_INVALID_PARAMETER;
    // A Maximum of 0 means no range at all, Minimum included. With 1 and 10, the numbers 0 and 11
    // are refused.
    if (r.Maximum != 0 && (p.number < r.Minimum || p.number > r.Maximum)) return ERROR_INVALID_PARAMETER;
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

// The copy is made before the old string is freed, so a failed allocation leaves the field intact.
// The field must hold null or a dupText string on entry.
DWORD storeText(LPBYTE block, const RESUTIL_PROPERTY_ITEM& r, LPCWSTR value) {
  LPWSTR d = nullptr;
  if (value && !(d = dupText(value))) return ERROR_NOT_ENOUGH_MEMORY;
  LPWSTR& f = textField(block, r);
  freeText(f);
  f = d;
  return ERROR_SUCCESS;
}

struct Trampoline {
  PCLUS_WORKER worker;
  PWORKER_START_ROUTINE routine;
  PVOID param;
};

DWORD workerThread(LPVOID p) {
  // Copied out and freed before the routine runs, so the heap block is gone even if the routine
  // ends the thread itself.
  Trampoline t = *static_cast<Trampoline*>(p);
  delete static_cast<Trampoline*>(p);
  return t.routine(t.worker, t.param);
}

}  // namespace

// ------------------------------------------------------------ monitor --

namespace {
// One insert at p ("%n" or "%n!u!"): its number and form, and where the
// text goes on.  0 when p starts none.
int insertAt(const char16_t* p, bool& number, const char16_t*& next) {
  // The first digit is 1 to 9, so "%0" and "%%" are plain text.
  if (p[0] != u'%' || p[1] < u'1' || p[1] > u'9') return 0;
  const char16_t* q = p + 1;
  // Digits are read until n reaches 100: "%12!u!" gives 12, "%1234" gives 123 with next at the 4.
  // The caller uses only numbers below 100.
  int n = 0;
  while (*q >= u'0' && *q <= u'9' && n < 100) n = n * 10 + (*q++ - u'0');
  if (q[0] == u'!') {
    // Another form, such as "%1!s!", is no insert and is copied out as it stands.
    if (q[1] != u'u' || q[2] != u'!') return 0;
    number = true;
    next = q + 3;
  } else {
    number = false;
    next = q;
  }
  return n;
}
}  // namespace

DWORD ClusterFormatLogLineW(LPCWSTR format, va_list args, LPWSTR out, DWORD cchOut) {
  if (!out || cchOut == 0) return 0;
  const char16_t* f = format ? format : u"";
  // The form of each argument, from its first insert; the arguments are
  // read in order up to the first number no insert names.
  std::vector<int> form(100, -1);
  for (const char16_t* p = f; *p;) {
    bool number;
    const char16_t* next;
    if (int n = insertAt(p, number, next)) {
      // The first insert of a number fixes its type, as va_arg must read each argument once with
      // the right one.
      if (n < 100 && form[n] < 0) form[n] = number ? 1 : 0;
      p = next;
    } else {
      ++p;
    }
  }
  // Slot 0 is a filler so that value[n] is argument n.
  std::vector<std::u16string> value(1);
  va_list ap;
  va_copy(ap, args);
  // For "%2 %1!u!" this reads an unsigned, then a string. With "%1 %3" it stops after argument 1:
  // the type of 2 is unknown, so 3 cannot be reached and "%3" stays in the text.
  for (int n = 1; n < 100 && form[n] >= 0; ++n) {
    if (form[n] == 1) {
      value.push_back(orva::fs::u16(std::to_string(va_arg(ap, unsigned)).c_str()));
    } else {
      LPCWSTR s = va_arg(ap, LPCWSTR);
      value.push_back(s ? s : u"(null)");
    }
  }
  va_end(ap);
  std::u16string r;
  for (const char16_t* p = f; *p;) {
    bool number;
    const char16_t* next;
    int n = insertAt(p, number, next);
    if (n > 0 && n < (int)value.size()) {
      r += value[n];
      p = next;
    } else {
      r += *p++;
    }
  }
  // Cuts to leave room for the terminator: with cchOut 8, ten characters become seven, and 7 is
  // returned.
  if (r.size() >= cchOut) r.resize(cchOut - 1);
  memcpy(out, r.c_str(), (r.size() + 1) * sizeof(char16_t));
  return (DWORD)r.size();
}

// Creates the key if the resource has none yet, so success does not prove the resource existed.
// The caller closes the key.
HKEY GetClusterResourceKeyW(LPCWSTR resourceName, REGSAM sam) {
  if (DWORD e = hostFaultHit("GetClusterResourceKey")) return SetLastError(e), nullptr;
  if (!resourceName || !*resourceName) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
  std::u16string path = u"Cluster\\Resources\\";
  path += resourceName;
  HKEY k = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, sam, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return SetLastError((DWORD)rc), nullptr;
  return k;
}

// ----------------------------------------------------------- database --

LONG ClusterRegCreateKey(HKEY key, LPCWSTR subKey, DWORD options, REGSAM sam, LPSECURITY_ATTRIBUTES sa,
                         PHKEY result, LPDWORD disposition) {
  if (DWORD e = hostFaultHit("ClusterRegCreateKey")) return (LONG)e;
  return RegCreateKeyExW(key, subKey, 0, nullptr, options, sam, sa, result, disposition);
}

LONG ClusterRegOpenKey(HKEY key, LPCWSTR subKey, REGSAM sam, PHKEY result) {
  if (DWORD e = hostFaultHit("ClusterRegOpenKey")) return (LONG)e;
  return RegOpenKeyExW(key, subKey, 0, sam, result);
}

LONG ClusterRegCloseKey(HKEY key) {
  if (DWORD e = hostFaultHit("ClusterRegCloseKey")) return (LONG)e;
  return RegCloseKey(key);
}

LONG ClusterRegQueryValue(HKEY key, LPCWSTR name, LPDWORD type, LPBYTE data, LPDWORD cbData) {
  if (DWORD e = hostFaultHit("ClusterRegQueryValue")) return (LONG)e;
  return RegQueryValueExW(key, name, nullptr, type, data, cbData);
}

LONG ClusterRegSetValue(HKEY key, LPCWSTR name, DWORD type, const BYTE* data, DWORD cbData) {
  if (DWORD e = hostFaultHit("ClusterRegSetValue")) return (LONG)e;
  return RegSetValueExW(key, name, 0, type, data, cbData);
}

LONG ClusterRegDeleteValue(HKEY key, LPCWSTR name) {
  if (DWORD e = hostFaultHit("ClusterRegDeleteValue")) return (LONG)e;
  // The delete goes through the A call, so the name is converted first; a null name stays null
  // instead of turning into "".
  std::string n = name ? orva::fs::textOut(name) : std::string();
  return RegDeleteValueA(key, name ? n.c_str() : nullptr);
}

// ------------------------------------------------------------ workers --

DWORD ClusWorkerCreate(PCLUS_WORKER worker, PWORKER_START_ROUTINE routine, PVOID param) {
  if (DWORD e = hostFaultHit("ClusWorkerCreate")) return fail(e);
  if (!worker || !routine) return fail(ERROR_INVALID_PARAMETER);
  // Cleared before the thread exists, as the routine may poll it at once and the struct may be
  // left from an earlier run.
  worker->Terminate = FALSE;
  // Owned by workerThread once the thread starts; freed here only if it does not.
  auto* t = new (std::nothrow) Trampoline{worker, routine, param};
  if (!t) return fail(ERROR_NOT_ENOUGH_MEMORY);
  worker->hThread = CreateThread(nullptr, 0, workerThread, t, 0, nullptr);
  if (!worker->hThread) {
    DWORD e = GetLastError();
    delete t;
    return fail(e ? e : ERROR_NOT_ENOUGH_MEMORY);
  }
  return ERROR_SUCCESS;
}

BOOL ClusWorkerCheckTerminate(PCLUS_WORKER worker) { return worker && worker->Terminate; }

// Raises the flag and waits without limit, so the routine has to poll ClusWorkerCheckTerminate and
// return. A second call after the join finds hThread null and does nothing.
void ClusWorkerTerminate(PCLUS_WORKER worker) {
  if (hostFaultHit("ClusWorkerTerminate")) return;
  if (!worker || !worker->hThread) return;
  worker->Terminate = TRUE;
  // A worker ending itself would wait on its own thread for ever. The handle stays open, so
  // another thread can still call this to join and close it.
  if (GetThreadId(worker->hThread) == GetCurrentThreadId()) return;
  WaitForSingleObject(worker->hThread, INFINITE);
  CloseHandle(worker->hThread);
  worker->hThread = nullptr;
}

// ---------------------------------------------------- property tables --

DWORD ResUtilEnumProperties(const RESUTIL_PROPERTY_ITEM* table, LPWSTR out, DWORD outSize, LPDWORD returned,
                            LPDWORD required) {
  if (DWORD e = hostFaultHit("ResUtilEnumProperties")) return e;
  if (!table) return ERROR_INVALID_PARAMETER;
  std::u16string all;
  for (const auto* r = table; r->Name; ++r) {
    all += r->Name;
    all.push_back(u'\0');
  }
  all.push_back(u'\0');
  // Sizes are in bytes: names A and BC give six units with the nulls, 12 bytes. An empty table
  // gives one null.
  std::vector<BYTE> b(all.size() * 2);
  memcpy(b.data(), all.data(), b.size());
  return deliver(b, out, outSize, returned, required);
}

// Writes each row of the table, with the registry's value where there is one and the row's Default
// where not, in the format parseList reads.
DWORD ResUtilGetAllProperties(HKEY key, const RESUTIL_PROPERTY_ITEM* table, PVOID out, DWORD outSize,
                              LPDWORD returned, LPDWORD required) {
  if (DWORD e = hostFaultHit("ResUtilGetAllProperties")) return e;
  if (!table) return ERROR_INVALID_PARAMETER;
  ListWriter w;
  DWORD count = 0;
  for (const auto* r = table; r->Name; ++r) ++count;
  w.u32(count);
  for (const auto* r = table; r->Name; ++r) {
    w.text(CLUSPROP_SYNTAX_NAME, r->Name);
    DWORD type = 0, cb = 0;
    LONG rc = RegQueryValueExW(key, valueName(*r), nullptr, &type, nullptr, &cb);
    // The first query only gave the size. Two spare zero bytes end a stored string that lacks its
    // terminator.
    std::vector<BYTE> data(cb + 2);
    if (rc == ERROR_SUCCESS) rc = RegQueryValueExW(key, valueName(*r), nullptr, &type, data.data(), &cb);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return (DWORD)rc;
    bool have = rc == ERROR_SUCCESS;
    if (isText(r->Format)) {
      std::u16string t;
      if (have && (type == REG_SZ || type == REG_EXPAND_SZ)) {
        t.assign(reinterpret_cast<const char16_t*>(data.data()), cb / 2);
        t.resize(std::char_traits<char16_t>::length(t.c_str()));
      } else if (have) {
        return ERROR_INVALID_PARAMETER;
      } else if (r->Default) {
        // Default does double duty: a string pointer for text rows, the number itself for DWORD
        // rows.
        t = reinterpret_cast<LPCWSTR>(r->Default);
      }
      w.text(r->Format == CLUSPROP_FORMAT_EXPAND_SZ ? CLUSPROP_SYNTAX_LIST_VALUE_EXPAND_SZ
                                                     : CLUSPROP_SYNTAX_LIST_VALUE_SZ,
             t);
    } else {
      DWORD v = (DWORD)r->Default;
      if (have && (type != REG_DWORD || cb != 4)) return ERROR_INVALID_PARAMETER;
      if (have) memcpy(&v, data.data(), 4);
      w.number(v);
    }
    w.u32(CLUSPROP_SYNTAX_ENDMARK);
  }
  return deliver(w.b, out, outSize, returned, required);
}

DWORD ResUtilGetPropertiesToParameterBlock(HKEY key, const RESUTIL_PROPERTY_ITEM* table, LPBYTE block,
                                           BOOL checkRequired, LPWSTR* nameInError) {
  if (DWORD e = hostFaultHit("ResUtilGetPropertiesToParameterBlock")) return e;
  if (!table || !block) return ERROR_INVALID_PARAMETER;
  // Rows are loaded in table order and a failure stops there, leaving earlier fields with their
  // new values. Text fields must be null or owned by the block beforehand, because storeText frees
  // them.
  for (const auto* r = table; r->Name; ++r) {
    auto failed = [&](DWORD e) {
      // Points into the table, so the caller must not free it; it is not written on success.
      if (nameInError) *nameInError = const_cast<LPWSTR>(r->Name);
      return e;
    };
    DWORD type = 0, cb = 0;
    LONG rc = RegQueryValueExW(key, valueName(*r), nullptr, &type, nullptr, &cb);
    std::vector<BYTE> data(cb + 2);
    if (rc == ERROR_SUCCESS) rc = RegQueryValueExW(key, valueName(*r), nullptr, &type, data.data(), &cb);
    if (rc == ERROR_FILE_NOT_FOUND) {
      // A required row fails for want of a value even if it has a Default; without checkRequired
      // the Default is used.
      if (checkRequired && (r->Flags & RESUTIL_PROPITEM_REQUIRED)) return failed(ERROR_FILE_NOT_FOUND);
      if (isText(r->Format)) {
        if (DWORD e = storeText(block, *r, reinterpret_cast<LPCWSTR>(r->Default))) return failed(e);
      } else {
        numberField(block, *r) = (DWORD)r->Default;
      }
      continue;
    }
    if (rc != ERROR_SUCCESS) return failed((DWORD)rc);
    if (isText(r->Format)) {
      if (type != REG_SZ && type != REG_EXPAND_SZ) return failed(ERROR_INVALID_PARAMETER);
      std::u16string t(reinterpret_cast<const char16_t*>(data.data()), cb / 2);
      t.resize(std::char_traits<char16_t>::length(t.c_str()));
      if (DWORD e = storeText(block, *r, t.c_str())) return failed(e);
    } else if (r->Format == CLUSPROP_FORMAT_DWORD) {
      if (type != REG_DWORD || cb != 4) return failed(ERROR_INVALID_PARAMETER);
      memcpy(&numberField(block, *r), data.data(), 4);
    } else {
      return failed(ERROR_INVALID_PARAMETER);
    }
  }
  return ERROR_SUCCESS;
}

// out counts as blank: its old pointers are overwritten, not freed. Each string is copied, so the
// two blocks can be freed separately. When a copy fails, that row and those after it are left
// unwritten.
DWORD ResUtilDupParameterBlock(LPBYTE out, const BYTE* in, const RESUTIL_PROPERTY_ITEM* table) {
  if (DWORD e = hostFaultHit("ResUtilDupParameterBlock")) return e;
  if (!out || !in || !table) return ERROR_INVALID_PARAMETER;
  for (const auto* r = table; r->Name; ++r) {
    if (isText(r->Format)) {
      LPCWSTR s = textField(in, *r);
      LPWSTR d = nullptr;
      if (s && !(d = dupText(s))) return ERROR_NOT_ENOUGH_MEMORY;
      textField(out, *r) = d;
    } else {
      numberField(out, *r) = numberField(in, *r);
    }
  }
  return ERROR_SUCCESS;
}

// Strings that block shares with inUse, by the same pointer and not just equal text, are left to
// inUse. Text fields end up null, so a second call frees nothing.
void ResUtilFreeParameterBlock(LPBYTE block, const BYTE* inUse, const RESUTIL_PROPERTY_ITEM* table) {
  if (!block || !table) return;
  for (const auto* r = table; r->Name; ++r) {
    if (!isText(r->Format)) continue;
    LPWSTR& s = textField(block, *r);
    if (s && (!inUse || textField(inUse, *r) != s)) freeText(s);
    s = nullptr;
  }
}

// The whole list is checked before outParams is touched, so a refused property changes nothing
// there. When a name appears twice the last value stays.
DWORD ResUtilVerifyPropertyTable(const RESUTIL_PROPERTY_ITEM* table, PVOID, BOOL allowUnknown, const void* in,
                                 DWORD inSize, LPBYTE outParams) {
  if (DWORD e = hostFaultHit("ResUtilVerifyPropertyTable")) return e;
  if (!table) return ERROR_INVALID_PARAMETER;
  std::vector<Prop> props;
  if (DWORD e = parseList(in, inSize, props)) return e;
  for (const Prop& p : props) {
    const auto* r = findRow(table, p.name);
    if (!r) {
      if (!allowUnknown) return ERROR_INVALID_PARAMETER;
      continue;
    }
    if (DWORD e = checkProp(*r, p)) return e;
  }
  if (!outParams) return ERROR_SUCCESS;
  for (const Prop& p : props) {
    const auto* r = findRow(table, p.name);
    if (!r) continue;
    if (isText(r->Format)) {
      if (DWORD e = storeText(outParams, *r, p.text.c_str())) return e;
    } else {
      numberField(outParams, *r) = p.number;
    }
  }
  return ERROR_SUCCESS;
}

// The list must be valid but only picks which properties to write; the values come from params.
// For the list's values to count, they have to be in params already, for instance through
// ResUtilVerifyPropertyTable. Names the table lacks are skipped.
DWORD ResUtilSetPropertyParameterBlock(HKEY key, const RESUTIL_PROPERTY_ITEM* table, PVOID, const BYTE* params,
                                       const void* in, DWORD inSize, LPBYTE outParams) {
  if (DWORD e = hostFaultHit("ResUtilSetPropertyParameterBlock")) return e;
  if (!table || !params) return ERROR_INVALID_PARAMETER;
  std::vector<Prop> props;
  if (DWORD e = parseList(in, inSize, props)) return e;
  for (const Prop& p : props)
    if (const auto* r = findRow(table, p.name))
      if (DWORD e = checkProp(*r, p)) return e;
  for (const Prop& p : props) {
    const auto* r = findRow(table, p.name);
    if (!r) continue;
    LONG rc;
    if (isText(r->Format)) {
      LPCWSTR v = textField(params, *r);
      if (!v) v = u"";
      DWORD cb = (DWORD)((std::char_traits<char16_t>::length(v) + 1) * sizeof(char16_t));
      rc = RegSetValueExW(key, valueName(*r), 0, r->Format == CLUSPROP_FORMAT_EXPAND_SZ ? REG_EXPAND_SZ : REG_SZ,
                          reinterpret_cast<const BYTE*>(v), cb);
      // The block follows the registry: a field changes only after its value was stored. If both
      // blocks are one, the field already holds the text.
      if (rc == ERROR_SUCCESS && outParams && outParams != params) {
        if (DWORD e = storeText(outParams, *r, textField(params, *r))) return e;
      }
    } else {
      DWORD v = numberField(params, *r);
      rc = RegSetValueExW(key, valueName(*r), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
      if (rc == ERROR_SUCCESS && outParams) numberField(outParams, *r) = v;
    }
    if (rc != ERROR_SUCCESS) return (DWORD)rc;
  }
  return ERROR_SUCCESS;
}

// ----------------------------------------------------------- services --

DWORD ResUtilVerifyService(SC_HANDLE service) {
  if (DWORD e = hostFaultHit("ResUtilVerifyService")) return e;
  if (!service) return ERROR_INVALID_HANDLE;
  SERVICE_STATUS s{};
  if (!QueryServiceStatus(service, &s)) return GetLastError();
  // StartService returns before the program reports running.
  DWORD start = GetTickCount();
  // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 is 0x20, 32 ms.
  // A service still pending after 30 seconds counts as not active.
  while (s.dwCurrentState == SERVICE_START_PENDING && GetTickCount() - start < 30000) {
    Sleep(5);
    if (!QueryServiceStatus(service, &s)) return GetLastError();
  }
  return s.dwCurrentState == SERVICE_RUNNING ? ERROR_SUCCESS : (DWORD)ERROR_SERVICE_NOT_ACTIVE;
}

DWORD ResUtilStopService(SC_HANDLE service) {
  if (DWORD e = hostFaultHit("ResUtilStopService")) return e;
  if (!service) return ERROR_INVALID_HANDLE;
  SERVICE_STATUS s{};
  if (!ControlService(service, SERVICE_CONTROL_STOP, &s)) {
    DWORD e = GetLastError();
    // Already stopped is what the caller wanted.
    if (e == ERROR_SERVICE_NOT_ACTIVE) return ERROR_SUCCESS;
    return e;
  }
  DWORD start = GetTickCount();
  for (;;) {
    // The state is read before the clock, so a service that stops during the last sleep still
    // succeeds.
    if (!QueryServiceStatus(service, &s)) return GetLastError();
    if (s.dwCurrentState == SERVICE_STOPPED) return ERROR_SUCCESS;
    if (GetTickCount() - start >= 30000) return ERROR_TIMEOUT;
    Sleep(20);
  }
}

// ------------------------------------------------------------- client --

namespace {

constexpr uint32_t kClusterMagic = 0x434C5553;   // "CLUS"
constexpr uint32_t kEnumMagic = 0x434C454E;      // "CLEN"
constexpr uint32_t kResourceMagic = 0x434C5245;  // "CLRE"
constexpr char kClusterKey[] = "Cluster";
constexpr char kResourcesKey[] = "Cluster\\Resources";
constexpr char kDbMagic[8] = {'O', 'R', 'V', 'A', 'C', 'L', 'D', 'B'};

// Each handle type has magic as its first member, and as<> reads it there to refuse a handle of
// another kind. Keep it first when adding members.
struct ClusterObj {
  uint32_t magic = kClusterMagic;
};
// The names are a copy taken by ClusterOpenEnum; resources added later do not show up in an open
// enumeration.
struct EnumObj {
  uint32_t magic = kEnumMagic;
  std::vector<std::u16string> names;
};
// Holds the name, not an open key, so each control call looks the resource up anew.
struct ResourceObj {
  uint32_t magic = kResourceMagic;
  std::u16string name;
};

template <class T, uint32_t M>
T* as(void* h) {
  auto* t = static_cast<T*>(h);
  return t && t->magic == M ? t : nullptr;
}

// A REG_SZ value of an HKLM key, "" when missing.
std::u16string textValue(const char* keyPath, LPCWSTR name, bool* found = nullptr) {
  // found tells an empty value from a missing one; a value of another type counts as missing.
  if (found) *found = false;
  HKEY k = nullptr;
  std::u16string out;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &k) != ERROR_SUCCESS) return out;
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ) {
    // One unit more than the data, so the text is null-ended even if the stored value is not: 6
    // bytes give 4 units.
    std::u16string buf(size / 2 + 1, u'\0');
    DWORD n = (DWORD)(buf.size() * 2);
    if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<LPBYTE>(buf.data()), &n) == ERROR_SUCCESS) {
      buf.resize(std::char_traits<char16_t>::length(buf.c_str()));
      out = buf;
      if (found) *found = true;
    }
  }
  RegCloseKey(k);
  return out;
}

// member reports whether the ClusterName value exists, which is what makes this host part of a
// cluster.
std::u16string clusterName(bool* member) { return textValue(kClusterKey, u"ClusterName", member); }

std::vector<std::u16string> resourceNames() {
  std::vector<std::u16string> names;
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kResourcesKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD n = sizeof name;
    if (RegEnumKeyExA(k, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.push_back(orva::fs::textIn(name));
  }
  RegCloseKey(k);
  // Sorted without case so that an index in ClusterEnum does not depend on the registry's own
  // order.
  std::sort(names.begin(), names.end(), [](const std::u16string& a, const std::u16string& b) {
    return orva::fs::upper(a) < orva::fs::upper(b);
  });
  return names;
}

std::string resourceKey(const std::u16string& name) { return std::string(kResourcesKey) + "\\" + orva::fs::textOut(name); }

bool resourceExists(const std::u16string& name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, resourceKey(name).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// A missing key, a missing value and a wrong type all give 0, so a stored 0 looks the same.
DWORD dwordValue(const std::string& keyPath, const char* name) {
  HKEY k = nullptr;
  DWORD v = 0, size = sizeof v, type = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return 0;
  if (RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    v = 0;
  RegCloseKey(k);
  return v;
}

void put32(std::vector<BYTE>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((BYTE)(v >> (8 * i)));
}
// Writes exactly chars units, cutting or filling with nulls: "C:\" in a 260-unit field is 3
// characters and 257 nulls, 520 bytes. Passing size() + 1 yields a terminated string.
void putWide(std::vector<BYTE>& b, const std::u16string& s, size_t chars) {
  for (size_t i = 0; i < chars; ++i) {
    char16_t c = i < s.size() ? s[i] : u'\0';
    b.push_back((BYTE)(c & 0xFF));
    b.push_back((BYTE)(c >> 8));
  }
}

// Parts framed as in a property list: syntax, length, data. Three fixed parts come first, then one
// partition part for each drive letter, then the end mark; with no letters only the three and the
// mark remain.
std::vector<BYTE> diskInfo(const std::u16string& drives, DWORD signature) {
  std::vector<BYTE> b;
  put32(b, CLUSPROP_SYNTAX_DISK_SIGNATURE), put32(b, 4), put32(b, signature);
  put32(b, CLUSPROP_SYNTAX_SCSI_ADDRESS), put32(b, 4), put32(b, 0);
  put32(b, CLUSPROP_SYNTAX_DISK_NUMBER), put32(b, 4), put32(b, 1);
  for (char16_t letter : drives) {
    put32(b, CLUSPROP_SYNTAX_PARTITION_INFO);
    // The length leaves out the 8 bytes of syntax and length. The writes below must add up to it:
    // 4 + 520 + 520 + 12 + 64 = 1120.
    put32(b, CLUSPROP_PARTITION_INFO_SIZE - 8);
    put32(b, 0);  // flags
    std::u16string device;
    device += letter;
    device += u":\\";
    putWide(b, device, 260);
    putWide(b, u"", 260);
    put32(b, 0), put32(b, 255), put32(b, 0);
    putWide(b, u"NTFS", 32);
  }
  put32(b, CLUSPROP_SYNTAX_ENDMARK);
  return b;
}

// Unlike deliver, *returned gets the needed size even when the buffer is too small, so the caller
// can retry with it.
DWORD deliverBytes(const std::vector<BYTE>& b, LPVOID out, DWORD outSize, LPDWORD returned) {
  if (returned) *returned = (DWORD)b.size();
  if (!out || outSize < b.size()) return ERROR_MORE_DATA;
  memcpy(out, b.data(), b.size());
  return ERROR_SUCCESS;
}

// ---- the database file: a key's values and subkeys, depth first ----
void putStr(std::string& o, const std::string& s) {
  // A length in front lets data hold nulls. The four bytes are in the machine's own order, as
  // In::u32 reads them back.
  uint32_t n = (uint32_t)s.size();
  o.append(reinterpret_cast<const char*>(&n), 4);
  o += s;
}

bool saveTree(HKEY k, std::string& o, int depth) {
  // Same limit as loadTree, so depth alone does not keep a saved tree from being read back.
  if (depth > 64) return false;
  std::vector<std::pair<std::string, std::pair<DWORD, std::string>>> values;
  for (DWORD i = 0;; ++i) {
    char name[16384];
    DWORD n = sizeof name, type = 0, size = 0;
    LSTATUS rc = RegEnumValueA(k, i, name, &n, nullptr, &type, nullptr, &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return false;
    std::string data(size, '\0');
    DWORD have = size;
    if (RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &have) != ERROR_SUCCESS)
      return false;
    data.resize(have);
    values.push_back({name, {type, data}});
  }
  // The count goes first, so values are gathered before any is written. A key with one DWORD value
  // "A" and no subkeys takes 4 + 5 + 4 + 8 + 4 = 25 bytes: count, name, type, data, subkey count.
  uint32_t nv = (uint32_t)values.size();
  o.append(reinterpret_cast<const char*>(&nv), 4);
  for (auto& [name, v] : values) {
    putStr(o, name);
    o.append(reinterpret_cast<const char*>(&v.first), 4);
    putStr(o, v.second);
  }
  std::vector<std::string> subs;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD n = sizeof name;
    if (RegEnumKeyExA(k, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subs.push_back(name);
  }
  uint32_t ns = (uint32_t)subs.size();
  o.append(reinterpret_cast<const char*>(&ns), 4);
  for (auto& s : subs) {
    putStr(o, s);
    HKEY c = nullptr;
    if (RegOpenKeyExA(k, s.c_str(), 0, KEY_READ, &c) != ERROR_SUCCESS) return false;
    bool ok = saveTree(c, o, depth + 1);
    RegCloseKey(c);
    if (!ok) return false;
  }
  return true;
}

struct In {
  const std::string& s;
  size_t at = 0;
  // Once false it stays false, so a caller may read several fields and test once.
  bool ok = true;
  uint32_t u32() {
    uint32_t v = 0;
    if (s.size() - at < 4) return ok = false, 0;
    memcpy(&v, s.data() + at, 4);
    at += 4;
    return v;
  }
  std::string str() {
    uint32_t n = u32();
    // The length is checked against what is left before substr, so a false one fails instead of
    // giving a short string.
    if (!ok || s.size() - at < n) return ok = false, std::string();
    std::string r = s.substr(at, n);
    at += n;
    return r;
  }
};

// Checks the whole file (no key is touched) or, with k, writes it there.
bool loadTree(In& in, HKEY k, int depth) {
  if (depth > 64) return false;
  uint32_t nv = in.u32();
  // Testing in.ok ends the loop at the first short read, however large the count claims to be.
  for (uint32_t i = 0; in.ok && i < nv; ++i) {
    std::string name = in.str();
    uint32_t type = in.u32();
    std::string data = in.str();
    if (in.ok && k &&
        RegSetValueExA(k, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()), (DWORD)data.size()) !=
            ERROR_SUCCESS)
      return false;
  }
  uint32_t ns = in.u32();
  for (uint32_t i = 0; in.ok && i < ns; ++i) {
    std::string name = in.str();
    if (!in.ok) return false;
    // Stays null on a checking run, which makes the whole subtree a checking run too.
    HKEY c = nullptr;
    if (k && RegCreateKeyExA(k, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &c, nullptr) != ERROR_SUCCESS)
      return false;
    bool ok = loadTree(in, c, depth + 1);
    if (c) RegCloseKey(c);
    if (!ok) return false;
  }
  return in.ok;
}

void dropTree(HKEY parent, const char* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(parent, name, 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) return;
  for (;;) {
    char sub[256];
    DWORD n = sizeof sub;
    // Index 0 each time, since removing a subkey moves the next one down. Children go first
    // because RegDeleteKey refuses a key that still has subkeys.
    if (RegEnumKeyExA(k, 0, sub, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    dropTree(k, sub);
    HKEY probe = nullptr;
    if (RegOpenKeyExA(k, sub, 0, KEY_READ, &probe) == ERROR_SUCCESS) {
      RegCloseKey(probe);
      break;  // could not be removed: stop rather than loop
    }
  }
  RegCloseKey(k);
  RegDeleteKeyA(parent, name);
}

std::string fileIn(LPCWSTR dir) {
  // Trailing slashes of both kinds are trimmed so that "C:\bak\" and "C:\bak" name the same file.
  std::u16string p = dir;
  while (!p.empty() && (p.back() == u'\\' || p.back() == u'/')) p.pop_back();
  return orva::fs::toUtf8(p) + "\\" + CLUSDB_FILE_NAME;
}

}  // namespace

HCLUSTER OpenCluster(LPCWSTR name) {
  if (DWORD e = hostFaultHit("OpenCluster")) return SetLastError(e), nullptr;
  bool member = false;
  std::u16string cluster = clusterName(&member);
  if (!member || cluster.empty()) return SetLastError(RPC_S_SERVER_UNAVAILABLE), nullptr;
  // A null or empty name means the local cluster. Otherwise leading backslashes go, so "\\NODE" is
  // compared as NODE, and either the cluster's or this computer's name will do, without regard to
  // case.
  if (name && *name) {
    std::u16string n = name;
    while (!n.empty() && n[0] == u'\\') n.erase(0, 1);
    if (!sameNoCase(n, cluster) && !sameNoCase(n, orva::fs::fromUtf8(hostComputerName())))
      return SetLastError(RPC_S_SERVER_UNAVAILABLE), nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<HCLUSTER>(new ClusterObj());
}

BOOL CloseCluster(HCLUSTER cluster) {
  if (DWORD e = hostFaultHit("CloseCluster")) return SetLastError(e), FALSE;
  auto* c = as<ClusterObj, kClusterMagic>(cluster);
  if (!c) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
  c->magic = 0;
  delete c;
  return TRUE;
}

// info is filled before the name is dealt with, so it is valid even when a short name buffer gives
// ERROR_MORE_DATA.
DWORD GetClusterInformation(HCLUSTER cluster, LPWSTR name, LPDWORD chars, LPCLUSTERVERSIONINFO info) {
  if (DWORD e = hostFaultHit("GetClusterInformation")) return e;
  if (!as<ClusterObj, kClusterMagic>(cluster)) return ERROR_INVALID_HANDLE;
  if (!chars) return ERROR_INVALID_PARAMETER;
  if (info) {
    if (info->dwVersionInfoSize < CLUSTERVERSIONINFO_V1_SIZE) return ERROR_INVALID_PARAMETER;
    const DWORD size = info->dwVersionInfoSize;
    CLUSTERVERSIONINFO v{};
    v.dwVersionInfoSize = size;
    v.MajorVersion = 5, v.MinorVersion = 0, v.BuildNumber = 2195;
    const char16_t vendor[] = u"Microsoft(R) Cluster Service";
    memcpy(v.szVendorId, vendor, sizeof vendor);
    v.dwClusterHighestVersion = v.dwClusterLowestVersion = 0x00030893;
    // Built whole, then cut to the caller's size, so a caller with the shorter V1 struct is not
    // overrun.
    memcpy(info, &v, std::min<size_t>(size, sizeof v));
  }
  bool member = false;
  std::u16string n = clusterName(&member);
  if (!member) return RPC_S_SERVER_UNAVAILABLE;
  // Saved before *chars is overwritten. It counts the terminator going in but not coming out: a
  // 5-letter name needs 6 and reports 5.
  const DWORD have = *chars;
  *chars = (DWORD)n.size();
  if (!name || have < n.size() + 1) return ERROR_MORE_DATA;
  memcpy(name, n.c_str(), (n.size() + 1) * sizeof(char16_t));
  return ERROR_SUCCESS;
}

HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, DWORD type) {
  if (DWORD e = hostFaultHit("ClusterOpenEnum")) return SetLastError(e), nullptr;
  if (!as<ClusterObj, kClusterMagic>(cluster)) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
  auto* e = new EnumObj();
  // Other object types give an empty enumeration, not an error.
  if (type & CLUSTER_ENUM_RESOURCE) e->names = resourceNames();
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<HCLUSENUM>(e);
}

DWORD ClusterCloseEnum(HCLUSENUM h) {
  if (DWORD e = hostFaultHit("ClusterCloseEnum")) return e;
  auto* e = as<EnumObj, kEnumMagic>(h);
  if (!e) return ERROR_INVALID_HANDLE;
  e->magic = 0;
  delete e;
  return ERROR_SUCCESS;
}

DWORD ClusterEnum(HCLUSENUM h, DWORD index, LPDWORD type, LPWSTR name, LPDWORD chars) {
  if (DWORD e = hostFaultHit("ClusterEnum")) return e;
  auto* e = as<EnumObj, kEnumMagic>(h);
  if (!e) return ERROR_INVALID_HANDLE;
  if (!chars) return ERROR_INVALID_PARAMETER;
  if (index >= e->names.size()) return ERROR_NO_MORE_ITEMS;
  const std::u16string& n = e->names[index];
  if (type) *type = CLUSTER_ENUM_RESOURCE;
  const DWORD have = *chars;
  *chars = (DWORD)n.size();
  if (!name || have < n.size() + 1) return ERROR_MORE_DATA;
  memcpy(name, n.c_str(), (n.size() + 1) * sizeof(char16_t));
  return ERROR_SUCCESS;
}

HRESOURCE OpenClusterResource(HCLUSTER cluster, LPCWSTR name) {
  if (DWORD e = hostFaultHit("OpenClusterResource")) return SetLastError(e), nullptr;
  if (!as<ClusterObj, kClusterMagic>(cluster)) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
  if (!name || !*name || !resourceExists(name)) return SetLastError(ERROR_RESOURCE_NOT_FOUND), nullptr;
  auto* r = new ResourceObj();
  r->name = name;
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<HRESOURCE>(r);
}

BOOL CloseClusterResource(HRESOURCE h) {
  if (DWORD e = hostFaultHit("CloseClusterResource")) return SetLastError(e), FALSE;
  auto* r = as<ResourceObj, kResourceMagic>(h);
  if (!r) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
  r->magic = 0;
  delete r;
  return TRUE;
}

DWORD ClusterResourceControl(HRESOURCE h, HNODE, DWORD code, LPVOID, DWORD, LPVOID out, DWORD outSize,
                             LPDWORD returned) {
  if (DWORD e = hostFaultHit("ClusterResourceControl")) return e;
  auto* r = as<ResourceObj, kResourceMagic>(h);
  if (!r) return ERROR_INVALID_HANDLE;
  if (returned) *returned = 0;
  // The key may have gone since the handle was opened.
  if (!resourceExists(r->name)) return ERROR_RESOURCE_NOT_FOUND;
  const std::string key = resourceKey(r->name);
  if (code == CLUSCTL_RESOURCE_GET_RESOURCE_TYPE) {
    std::u16string t = textValue(key.c_str(), u"Type");
    std::vector<BYTE> b;
    putWide(b, t, t.size() + 1);
    return deliverBytes(b, out, outSize, returned);
  }
  if (code == CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO) {
    bool disk = false;
    std::u16string drives = textValue(key.c_str(), u"DiskDrives", &disk);
    // DiskDrives marks a disk resource; an empty value still counts as a disk, one with no
    // partitions.
    if (!disk) return ERROR_INVALID_FUNCTION;
    return deliverBytes(diskInfo(drives, dwordValue(key, "DiskSignature")), out, outSize, returned);
  }
  return ERROR_INVALID_FUNCTION;
}

DWORD BackupClusterDatabase(HCLUSTER cluster, LPCWSTR path) {
  if (DWORD e = hostFaultHit("BackupClusterDatabase")) return e;
  if (!as<ClusterObj, kClusterMagic>(cluster)) return ERROR_INVALID_HANDLE;
  if (!path || !*path) return ERROR_INVALID_PARAMETER;
  std::u16string dir = path;
  DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_PATH_NOT_FOUND;
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kClusterKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return ERROR_INVALID_DATA;
  std::string bytes(kDbMagic, sizeof kDbMagic);
  // The tree is read in full before the file is opened, so a registry failure leaves an earlier
  // backup file as it was.
  bool ok = saveTree(k, bytes, 0);
  RegCloseKey(k);
  if (!ok) return ERROR_INVALID_DATA;
  std::string linux = hostLinuxPath(fileIn(path));
  if (linux.empty()) return ERROR_PATH_NOT_FOUND;
  FILE* f = fopen(linux.c_str(), "wb");
  if (!f) return ERROR_ACCESS_DENIED;
  ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands first so it runs even after a short write; it can also be where buffered data
  // fails to reach the disk.
  ok = fclose(f) == 0 && ok;
  return ok ? ERROR_SUCCESS : (DWORD)ERROR_WRITE_FAULT;
}

DWORD RestoreClusterDatabase(LPCWSTR path, BOOL, LPCWSTR) {
  if (DWORD e = hostFaultHit("RestoreClusterDatabase")) return e;
  if (!path || !*path) return ERROR_INVALID_PARAMETER;
  std::string linux = hostLinuxPath(fileIn(path));
  FILE* f = linux.empty() ? nullptr : fopen(linux.c_str(), "rb");
  if (!f) return ERROR_FILE_NOT_FOUND;
  std::string bytes;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  fclose(f);
  if (bytes.size() < sizeof kDbMagic || memcmp(bytes.data(), kDbMagic, sizeof kDbMagic) != 0)
    return ERROR_INVALID_DATA;
  {
    // A run without a key checks the file to its last byte, because the next step deletes the live
    // database. Trailing bytes fail it as well.
    In check{bytes};
    check.at = sizeof kDbMagic;
    if (!loadTree(check, nullptr, 0) || check.at != bytes.size()) return ERROR_INVALID_DATA;
  }
  // Removed first so that keys absent from the backup do not linger. From here on the old data is
  // gone, and failures are reported as ERROR_REGISTRY_CORRUPT.
  dropTree(HKEY_LOCAL_MACHINE, kClusterKey);
  HKEY k = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kClusterKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return ERROR_REGISTRY_CORRUPT;
  In in{bytes};
  in.at = sizeof kDbMagic;
  bool ok = loadTree(in, k, 0);
  RegCloseKey(k);
  return ok ? ERROR_SUCCESS : (DWORD)ERROR_REGISTRY_CORRUPT;
}

// ---- the host's side ----

bool hostClusterSetName(const char* name) {
  HKEY k = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kClusterKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return false;
  LSTATUS rc = ERROR_SUCCESS;
  // An empty name deletes just the value, so the resources stay while OpenCluster starts to
  // refuse. rc is left alone there, as the value may not have existed.
  if (name && *name)
    rc = RegSetValueExA(k, "ClusterName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name), (DWORD)strlen(name) + 1);
  else
    RegDeleteValueA(k, "ClusterName");  // none there is no membership either
  RegCloseKey(k);
  return rc == ERROR_SUCCESS;
}

bool hostClusterAddResource(const char* name, const char* typeName, const char* driveLetters, unsigned signature) {
  if (!name || !*name || !typeName) return false;
  std::string path = std::string(kResourcesKey) + "\\" + name;
  // An old resource of this name goes first, or its DiskDrives would make a new non-disk resource
  // look like a disk.
  dropTree(HKEY_LOCAL_MACHINE, path.c_str());
  HKEY k = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return false;
  bool ok = RegSetValueExA(k, "Type", 0, REG_SZ, reinterpret_cast<const BYTE*>(typeName),
                           (DWORD)strlen(typeName) + 1) == ERROR_SUCCESS;
  // Null letters mean no disk; "" makes a disk without partitions.
  if (driveLetters) {
    ok = RegSetValueExA(k, "DiskDrives", 0, REG_SZ, reinterpret_cast<const BYTE*>(driveLetters),
                        (DWORD)strlen(driveLetters) + 1) == ERROR_SUCCESS && ok;
    DWORD sig = signature;
    ok = RegSetValueExA(k, "DiskSignature", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&sig), sizeof sig) ==
             ERROR_SUCCESS && ok;
  }
  RegCloseKey(k);
  return ok;
}
