// Code pages, conversions and ANSI character services.  Page tables are
// built on first use from the C library's converters (iconv), with the
// Windows deviations patched in; UTF-8 is done by hand.
#include <iconv.h>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "hoststate.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

// Converts text between code pages and UTF-16, and steps through, maps and tests characters of the
// ANSI page. pageFor turns a pseudo page into a real one and finds its tables, which are built
// under a mutex on first use and then neither changed nor freed, so they are read without a lock.
// The byte-to-UTF-16 tables are filled first, the reverse table from them, and the case and type
// tables from both. The two conversion functions write through Sink, and the OEM/ANSI functions
// chain them through UTF-16. UTF-8 has no tables and takes branches of its own.
constexpr uint16_t kNoCode = 0xFFFF;  // no byte code for a UTF-16 unit

struct PageDef {
  UINT id;
  const char* iconvName;  // null for UTF-8
  bool dbcs;
};

// A page's position here is also its index in gBuilt and gFailed. A page missing from this list,
// or whose name iconv does not know, counts as unknown.
const PageDef kPages[] = {
    {437, "IBM437", false},       {737, "CP737", false},        {775, "CP775", false},
    {850, "IBM850", false},       {852, "IBM852", false},       {855, "IBM855", false},
    {857, "IBM857", false},       {860, "IBM860", false},       {861, "IBM861", false},
    {862, "IBM862", false},       {863, "IBM863", false},       {865, "IBM865", false},
    {866, "IBM866", false},       {869, "IBM869", false},       {932, "CP932", true},
    {1250, "CP1250", false},      {1251, "CP1251", false},      {1252, "CP1252", false},
    {1253, "CP1253", false},      {1254, "CP1254", false},      {1255, "CP1255", false},
    {1256, "CP1256", false},      {1257, "CP1257", false},      {1258, "CP1258", false},
    {28591, "ISO-8859-1", false}, {28605, "ISO-8859-15", false}, {CP_UTF8, nullptr, false},
};
constexpr size_t kPageCount = sizeof kPages / sizeof kPages[0];

// Filled by buildPage and constant afterwards. The vectors are empty for UTF-8, so utf8 has to be
// tested before fromWide is indexed; dbl is filled only for double-byte pages and is reached only
// through a lead byte.
struct CodePage {
  UINT id = 0;
  bool utf8 = false;
  bool dbcs = false;
  WCHAR uniDefault = u'?';    // what an invalid sequence decodes to
  bool lead[256] = {};
  WCHAR single[256] = {};     // byte -> UTF-16 (lead bytes: unused)
  std::vector<WCHAR> dbl;     // (lead << 8 | trail) -> UTF-16, 0 = none
  std::vector<uint16_t> fromWide;  // UTF-16 -> byte code, kNoCode = none
  BYTE upper[256] = {};       // single-byte case mapping and tests
  BYTE lower[256] = {};
  BYTE ctype[256] = {};
  CPINFO info{};
};

// Bits that combine in ctype: 'A' has kAlpha and kUpper (3), 'a' has kAlpha and kLower (5), '5'
// has only kDigit (8).
enum : BYTE { kAlpha = 1, kUpper = 2, kLower = 4, kDigit = 8 };

// ---- UTF-16 case rules (the Windows casing of the letters the pages hold)

WCHAR wLower(WCHAR c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? WCHAR(c + 32) : c;
  // Capitals lie 32 below their small letters, 0xC4 to 0xE4. 0xD7 is the multiplication sign and
  // has no case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return WCHAR(c + 32);
  // Must come before the pair rule, which would turn 0x130 into 0x131.
  if (c == 0x130) return u'i';
  // In these ranges capital and small letter alternate with the capital on the even code: 0x100
  // gives 0x101, and 0x101 stays.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177) || (c >= 0x1A0 && c <= 0x1A5) ||
      (c >= 0x1DE && c <= 0x1EF) || (c >= 0x1F8 && c <= 0x21F) || (c >= 0x222 && c <= 0x233) ||
      (c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x4FF) ||
      (c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF))
    return (c & 1) ? c : WCHAR(c + 1);
  // Here the capital has the odd code: 0x139 gives 0x13A.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E) || (c >= 0x1CD && c <= 0x1DC) ||
      (c >= 0x4C1 && c <= 0x4CE))
    return (c & 1) ? WCHAR(c + 1) : c;
  switch (c) {
    case 0x178: return 0xFF;
    case 0x191: return 0x192;
    case 0x1AF: return 0x1B0;
    case 0x386: return 0x3AC;
    case 0x38C: return 0x3CC;
    default: break;
  }
  // The accented Greek capitals lie at other distances from their small letters than the plain
  // ones: 0x388 + 37 is 0x3AD, and 0x38E + 63 is 0x3CD.
  if (c >= 0x388 && c <= 0x38A) return WCHAR(c + 37);
  if (c >= 0x38E && c <= 0x38F) return WCHAR(c + 63);
  if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return WCHAR(c + 32);
  if (c >= 0x400 && c <= 0x40F) return WCHAR(c + 80);
  if (c >= 0x410 && c <= 0x42F) return WCHAR(c + 32);
  if (c >= 0x2160 && c <= 0x216F) return WCHAR(c + 16);
  if (c >= 0xFF21 && c <= 0xFF3A) return WCHAR(c + 32);
  return c;
}

WCHAR wUpper(WCHAR c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? WCHAR(c - 32) : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return WCHAR(c - 32);
  switch (c) {
    // Some of these go one way only: 0xB5 becomes 0x39C, whose small letter is 0x3BC, and 0x3C2
    // becomes 0x3A3, whose small letter is 0x3C3.
    case 0xB5: return 0x39C;
    case 0xFF: return 0x178;
    case 0x131: return u'I';
    case 0x17F: return u'S';
    case 0x192: return 0x191;
    case 0x1B0: return 0x1AF;
    case 0x3AC: return 0x386;
    case 0x3C2: return 0x3A3;
    case 0x3CC: return 0x38C;
    default: break;
  }
  // The inverse of the pair rule in wLower, with the small letter on the odd code: 0x101 gives
  // 0x100. A change to the ranges has to be made in both functions.
  if ((c >= 0x101 && c <= 0x137 && c != 0x131) || (c >= 0x14B && c <= 0x177) ||
      (c >= 0x1A1 && c <= 0x1A5) || (c >= 0x1DF && c <= 0x1EF) || (c >= 0x1F9 && c <= 0x21F) ||
      (c >= 0x223 && c <= 0x233) || (c >= 0x461 && c <= 0x481) || (c >= 0x48B && c <= 0x4BF) ||
      (c >= 0x4D1 && c <= 0x4FF) || (c >= 0x1E01 && c <= 0x1E95) || (c >= 0x1EA1 && c <= 0x1EFF))
    return (c & 1) ? WCHAR(c - 1) : c;
  if ((c >= 0x13A && c <= 0x148) || (c >= 0x17A && c <= 0x17E) || (c >= 0x1CE && c <= 0x1DC) ||
      (c >= 0x4C2 && c <= 0x4CE))
    return (c & 1) ? c : WCHAR(c - 1);
  if (c >= 0x3AD && c <= 0x3AF) return WCHAR(c - 37);
  if (c >= 0x3CD && c <= 0x3CE) return WCHAR(c - 63);
  if ((c >= 0x3B1 && c <= 0x3C1) || (c >= 0x3C3 && c <= 0x3CB)) return WCHAR(c - 32);
  if (c >= 0x430 && c <= 0x44F) return WCHAR(c - 32);
  if (c >= 0x450 && c <= 0x45F) return WCHAR(c - 80);
  if (c >= 0x2170 && c <= 0x217F) return WCHAR(c - 16);
  if (c >= 0xFF41 && c <= 0xFF5A) return WCHAR(c - 32);
  return c;
}

// A character is a capital when it has a different small form, so the case tests follow the
// mapping rules and change with them.
bool wIsUpper(WCHAR c) { return wLower(c) != c; }
bool wIsLower(WCHAR c) {
  // The listed characters are small letters that wUpper leaves alone, such as 0xDF, so the mapping
  // test would miss them.
  return wUpper(c) != c || c == 0xDF || c == 0x138 || c == 0x149 || c == 0x390 || c == 0x3B0;
}
bool wIsAlpha(WCHAR c) {
  if (wIsUpper(c) || wIsLower(c)) return true;
  // Letters without case are named by range: Hebrew, Arabic, Thai, kana, Chinese characters and
  // Hangul among them.
  return c == 0xAA || c == 0xBA || (c >= 0x5D0 && c <= 0x5EA) || (c >= 0x5F0 && c <= 0x5F2) ||
         (c >= 0x621 && c <= 0x63A) || (c >= 0x641 && c <= 0x64A) || (c >= 0x671 && c <= 0x6D3) ||
         (c >= 0xE01 && c <= 0xE30) || (c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xFF66 && c <= 0xFF9F);
}
bool wIsDigit(WCHAR c) { return c >= '0' && c <= '9'; }

// ---- page tables

bool iconvOne(iconv_t cd, const char* in, size_t inLen, WCHAR* out) {
  char buf[8];
  char* ip = const_cast<char*>(in);
  char* op = buf;
  size_t il = inLen, ol = sizeof buf;
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  // Puts the converter back in its initial state, so a rejected or incomplete sequence cannot
  // affect the next call.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  // Counts as success only if the whole input was used and exactly one UTF-16 unit came out. A
  // surrogate pair, 4 bytes, is refused because the tables hold one unit per code.
  if (r == (size_t)-1 || il != 0 || sizeof buf - ol != 2) return false;
  *out = WCHAR((BYTE)buf[0] | ((BYTE)buf[1] << 8));
  return true;
}

void addReverse(CodePage& p, WCHAR w, uint16_t code) {
  // The first code entered for a character stays, so the order in which buildPage calls this
  // decides which of several codes is used for encoding.
  if (p.fromWide[w] == kNoCode) p.fromWide[w] = code;
}

void fillCase(CodePage& p) {
  for (int b = 0; b < 256; ++b) {
    p.upper[b] = p.lower[b] = (BYTE)b;
    // A lead byte is no character by itself; it maps to itself and has no type bits.
    if (p.lead[b]) continue;
    WCHAR w = p.single[b];
    auto mapped = [&](WCHAR m) -> BYTE {
      // The byte stays as it is when its character has no other case, or when the other case is
      // not on the page as a single byte. On 1252, 0xFF becomes 0x9F (U+0178); ISO-8859-1 lacks
      // that capital, so 0xFF stays.
      uint16_t code = m == w ? kNoCode : p.fromWide[m];
      return (code != kNoCode && code < 0x100) ? (BYTE)code : (BYTE)b;
    };
    p.upper[b] = mapped(wUpper(w));
    p.lower[b] = mapped(wLower(w));
    BYTE t = 0;
    if (wIsAlpha(w)) t |= kAlpha;
    if (wIsUpper(w)) t |= kUpper;
    if (wIsLower(w)) t |= kLower;
    if (wIsDigit(w)) t |= kDigit;
    p.ctype[b] = t;
  }
}

std::unique_ptr<CodePage> buildPage(const PageDef& d) {
  auto p = std::make_unique<CodePage>();
  p->id = d.id;
  p->info.DefaultChar[0] = '?';
  // UTF-8 returns before any table is made; its lead table stays all false.
  if (!d.iconvName) {
    p->utf8 = true;
    p->uniDefault = 0xFFFD;
    p->info.MaxCharSize = 4;
    return p;
  }
  // Naming the byte order keeps a byte order mark out of the output and fits the low-byte-first
  // assembly in iconvOne.
  iconv_t cd = iconv_open("UTF-16LE", d.iconvName);
  if (cd == (iconv_t)-1) return nullptr;
  // One entry for each 16-bit value, so any WCHAR is a valid index.
  p->fromWide.assign(0x10000, kNoCode);
  p->dbcs = d.dbcs;
  p->info.MaxCharSize = d.dbcs ? 2 : 1;
  if (d.dbcs) {
    // 932: the lead ranges, and the single bytes Windows maps that the C
    // library leaves out.
    for (int b = 0x81; b <= 0x9F; ++b) p->lead[b] = true;
    for (int b = 0xE0; b <= 0xFC; ++b) p->lead[b] = true;
    // CPINFO lists lead bytes as pairs of first and last; the zeros left behind them end the list.
    const BYTE ranges[] = {0x81, 0x9F, 0xE0, 0xFC};
    std::memcpy(p->info.LeadByte, ranges, sizeof ranges);
    p->uniDefault = 0x30FB;
  }
  for (int b = 0; b < 256; ++b) {
    if (p->lead[b]) continue;
    char c = (char)b;
    WCHAR w;
    // A byte that iconv has no character for decodes to its own value, 0x81 to U+0081. Single
    // bytes therefore never fail, even with MB_ERR_INVALID_CHARS.
    if (!iconvOne(cd, &c, 1, &w)) w = WCHAR(b);
    p->single[b] = w;
  }
  if (d.dbcs) {
    // These must be set before the reverse table is filled below, so that U+F8F0, for example,
    // encodes back to 0xA0.
    p->single[0x80] = 0x80;
    p->single[0xA0] = 0xF8F0;
    p->single[0xFD] = 0xF8F1;
    p->single[0xFE] = 0xF8F2;
    p->single[0xFF] = 0xF8F3;
  }
  // Single bytes are entered before the double-byte rows, so a character that has both kinds of
  // code is encoded as one byte.
  for (int b = 0; b < 256; ++b)
    if (!p->lead[b]) addReverse(*p, p->single[b], (uint16_t)b);
  if (d.dbcs) {
    p->dbl.assign(0x10000, 0);
    for (int l = 0x81; l <= 0xFC; ++l) {
      if (!p->lead[l]) continue;
      for (int t = 0x40; t <= 0xFC; ++t) {
        // 0x7F is never a trail byte, so its entries stay 0, as do those of pairs without a
        // character.
        if (t == 0x7F) continue;
        char in[2] = {(char)l, (char)t};
        WCHAR w;
        if (iconvOne(cd, in, 2, &w)) p->dbl[(l << 8) | t] = w;
      }
    }
    // Characters with two codes encode as Windows does: the lower code,
    // except that the extension rows FA-FC win over their copies in rows ED-EE.
    auto reverseRows = [&](int from, int to) {
      for (int l = from; l <= to; ++l)
        for (int t = 0x40; t <= 0xFC; ++t)
          if (WCHAR w = p->dbl[(l << 8) | t]) addReverse(*p, w, (uint16_t)((l << 8) | t));
    };
    reverseRows(0x81, 0xEC);
    reverseRows(0xEF, 0xFC);
    // Entered last, so rows ED and EE supply codes only for characters found in no other row.
    reverseRows(0xED, 0xEE);
  }
  iconv_close(cd);
  // Has to follow the reverse fill, since the case tables are looked up through fromWide.
  fillCase(*p);
  return p;
}

std::mutex gBuildM;
std::atomic<CodePage*> gBuilt[kPageCount];
// Remembers a page that could not be built, so later lookups do not try iconv again.
std::atomic<bool> gFailed[kPageCount];

const CodePage* findPage(UINT id);

const CodePage* pageById(UINT id) {
  // Case calls ask per character: the page asked last on this thread is
  // answered first (built pages live as long as the process).
  static thread_local UINT lastId = 0;
  static thread_local const CodePage* lastPage = nullptr;
  // The pointer test matters on a thread's first call, when lastId is still 0 and would match an
  // id of 0.
  if (id == lastId && lastPage) return lastPage;
  const CodePage* p = findPage(id);
  if (p) {
    lastId = id;
    lastPage = p;
  }
  return p;
}

const CodePage* findPage(UINT id) {
  size_t i = 0;
  while (i < kPageCount && kPages[i].id != id) ++i;
  if (i == kPageCount) return nullptr;
  // Acquire pairs with the release store below: whoever sees the pointer also sees the filled
  // tables. This path takes no lock.
  if (CodePage* p = gBuilt[i].load(std::memory_order_acquire)) return p;
  std::lock_guard<std::mutex> g(gBuildM);
  // Another thread may have built the page while this one waited for the mutex; without this test
  // it would be built twice.
  if (CodePage* p = gBuilt[i].load(std::memory_order_relaxed)) return p;
  if (gFailed[i].load()) return nullptr;
  auto p = buildPage(kPages[i]);
  if (!p) {
    gFailed[i] = true;
    return nullptr;
  }
  gBuilt[i].store(p.get(), std::memory_order_release);
  return p.release();  // kept for the life of the process
}

// ---- system code pages of the simulated host

UINT resolve(UINT cp) {
  // Resolved anew for each lookup, so a page set by the host counts from the next call. CP_MACCP
  // passes through unchanged, and the lookup then fails because kPages does not list it.
  switch (cp) {
    case CP_ACP:
    case CP_THREAD_ACP: return GetACP();
    case CP_OEMCP: return GetOEMCP();
    default: return cp;
  }
}

const CodePage* pageFor(UINT cp) { return pageById(resolve(cp)); }
const CodePage* ansiPage() {
  const CodePage* p = pageFor(CP_ACP);
  // If the configured ANSI page cannot be found, the character functions work with 1252.
  return p ? p : pageById(1252);
}

bool overlaps(const void* a, size_t an, const void* b, size_t bn) {
  auto pa = (const char*)a, pb = (const char*)b;
  // Sizes are in bytes and the ranges are half open, so buffers that only touch do not overlap.
  return pa < pb + bn && pb < pa + an;
}

// Writes into a bounded buffer or only counts (cap 0).
template <typename T>
struct Sink {
  T* out;
  int cap;
  int n = 0;
  bool full = false;
  void put(T v) {
    if (cap) {
      // Text that does not fit sets full and leaves n alone; the conversion functions then stop
      // and report ERROR_INSUFFICIENT_BUFFER. With cap 0 this is skipped, and n becomes the size
      // needed.
      if (n >= cap) {
        full = true;
        return;
      }
      out[n] = v;
    }
    ++n;
  }
  // A character's units go in whole or not at all.
  void putAll(const T* v, int k) {
    if (cap && n + k > cap) {
      full = true;
      return;
    }
    for (int i = 0; i < k; ++i) put(v[i]);
  }
};

// A code's bytes: 1 or 2.
inline int codeLen(uint16_t code) { return code > 0xFF ? 2 : 1; }

// ---- UTF-8

// Returns false on an invalid sequence; *used is the bytes taken (the
// maximal valid prefix, at least 1).
bool utf8Decode(const BYTE* s, size_t n, uint32_t* cp, size_t* used) {
  BYTE b = s[0];
  *used = 1;
  if (b < 0x80) {
    *cp = b;
    return true;
  }
  int need;
  BYTE lo = 0x80, hi = 0xBF;
  uint32_t v;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) need = 1, v = b & 0x1F;
  else if (b >= 0xE0 && b <= 0xEF) {
    need = 2, v = b & 0x0F;
    // The first byte narrows the range of the second: 0xA0 after 0xE0 shuts out overlong forms,
    // and 0x9F after 0xED shuts out the surrogates from 0xD800 on. Below, 0x90 after 0xF0 does the
    // former, and 0x8F after 0xF4 ends the range at U+10FFFF.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3, v = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else
    return false;
  for (int i = 1; i <= need; ++i) {
    // On failure *used covers the valid part so far: for E2 82 41 it is 2, and 41 is then decoded
    // by itself.
    if ((size_t)i >= n || s[i] < lo || s[i] > hi) return false;
    // Each trail byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
    v = (v << 6) | (s[i] & 0x3F);
    *used = (size_t)i + 1;
    // The narrowed limits hold only for the second byte.
    lo = 0x80, hi = 0xBF;
  }
  *cp = v;
  return true;
}

}  // namespace

// ---- host

namespace orva::hs {
// Pseudo pages are not resolved here, and asking about a listed page builds its tables.
bool knownCodePage(UINT cp) { return pageById(cp) != nullptr; }
}  // namespace orva::hs

void hostSetCodePages(UINT acp, UINT oemcp) {
  orva::hs::Lock l;
  // The ids are stored unchecked. A zero makes GetACP fall back to the host's own value, and
  // GetOEMCP does the same for its page.
  orva::hs::store(l->acp, (uint32_t)acp);
  orva::hs::store(l->oemcp, (uint32_t)oemcp);
}

// ---- Win32

UINT GetACP() {
  orva::hs::Shared* s = orva::hs::state();
  if (UINT cp = orva::hs::load(s->acp)) return cp;
  return s->ownAcp;
}

UINT GetOEMCP() {
  orva::hs::Shared* s = orva::hs::state();
  if (UINT cp = orva::hs::load(s->oemcp)) return cp;
  return s->ownOemcp;
}

BOOL IsValidCodePage(UINT cp) {
  // Pseudo pages are not code pages.
  if (cp == CP_ACP || cp == CP_OEMCP || cp == CP_MACCP || cp == CP_THREAD_ACP) return FALSE;
  // Builds the page if need be, so a listed page without an iconv converter is reported as
  // invalid.
  return pageById(cp) != nullptr;
}

BOOL GetCPInfo(UINT cp, LPCPINFO info) {
  const CodePage* p = pageFor(cp);
  if (!p || !info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *info = p->info;
  return TRUE;
}

int MultiByteToWideChar(UINT cp, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst, int dstLen) {
  const CodePage* p = pageFor(cp);
  if (!p || !src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const DWORD known = MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS;
  // UTF-8 takes only MB_ERR_INVALID_CHARS. On the other pages the remaining known flags are
  // accepted but do not change the result.
  if ((flags & ~known) || ((flags & MB_PRECOMPOSED) && (flags & MB_COMPOSITE)) ||
      (p->utf8 && (flags & ~(DWORD)MB_ERR_INVALID_CHARS))) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  // With -1 the terminator is converted and counted too, so "abc" gives 4.
  size_t n = srcLen == -1 ? std::strlen(src) + 1 : (size_t)srcLen;
  if (dstLen > 0 && overlaps(src, n, dst, (size_t)dstLen * sizeof(WCHAR))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
  const BYTE* s = (const BYTE*)src;
  Sink<WCHAR> out{dst, dstLen};
  for (size_t i = 0; i < n && !out.full;) {
    if (p->utf8) {
      uint32_t c;
      size_t used;
      if (!utf8Decode(s + i, n - i, &c, &used)) {
        if (strict) {
          SetLastError(ERROR_NO_UNICODE_TRANSLATION);
          return 0;
        }
        c = 0xFFFD;
      }
      // At least 1 even for an invalid sequence, so the loop always moves on.
      i += used;
      // U+1F600 less 0x10000 is 0xF600; its upper ten bits give 0xD83D and its lower ten 0xDE00.
      if (c >= 0x10000) {
        out.put(WCHAR(0xD800 + ((c - 0x10000) >> 10)));
        out.put(WCHAR(0xDC00 + ((c - 0x10000) & 0x3FF)));
      } else {
        out.put(WCHAR(c));
      }
      continue;
    }
    BYTE b = s[i];
    if (!p->lead[b]) {
      out.put(p->single[b]);
      ++i;
      continue;
    }
    // These values stand when a lead byte is the last byte of the input: it is one invalid
    // character.
    WCHAR w = 0;
    size_t used = 1;
    if (i + 1 < n) {
      BYTE t = s[i + 1];
      w = p->dbl[(b << 8) | t];
      // An unmapped pair with a proper trail byte is one bad character.
      if (w || (t >= 0x40 && t <= 0xFC && t != 0x7F)) used = 2;
    }
    // After a byte that cannot be a trail byte only the lead byte is used up: 81 20 gives the
    // default character and then a blank.
    if (!w) {
      if (strict) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      w = p->uniDefault;
    }
    out.put(w);
    i += used;
  }
  // The output may be partly filled by now, though the call returns 0.
  if (out.full) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return out.n;
}

int WideCharToMultiByte(UINT cp, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst, int dstLen,
                        LPCSTR defaultChar, LPBOOL usedDefault) {
  const CodePage* p = pageFor(cp);
  // For UTF-8 the caller may give neither a default character nor a usedDefault flag, because
  // invalid units become U+FFFD there.
  if (!p || !src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst) ||
      (p->utf8 && (defaultChar || usedDefault))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const DWORD known = p->utf8 ? (DWORD)WC_ERR_INVALID_CHARS
                              : (DWORD)(WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR |
                                        WC_NO_BEST_FIT_CHARS);
  // Only WC_ERR_INVALID_CHARS has an effect, on UTF-8; the flags of the other pages are accepted
  // without changing the output.
  if (flags & ~known) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  size_t n = 0;
  if (srcLen == -1) {
    while (src[n]) ++n;
    ++n;
  } else {
    n = (size_t)srcLen;
  }
  if (dstLen > 0 && overlaps(src, n * sizeof(WCHAR), dst, (size_t)dstLen)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (usedDefault) *usedDefault = FALSE;
  // The default character: the first character of defaultChar on this page.
  BYTE dflt[2] = {'?', 0};
  int dfltLen = 1;
  if (defaultChar) {
    dflt[0] = (BYTE)defaultChar[0];
    if (p->lead[dflt[0]] && defaultChar[1]) {
      dflt[1] = (BYTE)defaultChar[1];
      dfltLen = 2;
    }
  }
  Sink<char> out{dst, dstLen};
  for (size_t i = 0; i < n && !out.full; ++i) {
    WCHAR w = src[i];
    // Both halves must lie within the n units, so a high half at the end of the input counts as
    // lone.
    bool pair = w >= 0xD800 && w < 0xDC00 && i + 1 < n && src[i + 1] >= 0xDC00 && src[i + 1] < 0xE000;
    bool lone = !pair && w >= 0xD800 && w < 0xE000;
    if (p->utf8) {
      uint32_t c = w;
      // The increment takes the low half as well: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which
      // is 0x1F600.
      if (pair) c = 0x10000 + (((uint32_t)w - 0xD800) << 10) + (src[++i] - 0xDC00);
      if (lone) {
        if (flags & WC_ERR_INVALID_CHARS) {
          SetLastError(ERROR_NO_UNICODE_TRANSLATION);
          return 0;
        }
        c = 0xFFFD;
      }
      char u[4];
      int k;
      // The value decides the length: U+20AC is below 0x10000 and becomes the three bytes E2 82
      // AC.
      if (c < 0x80) {
        u[0] = (char)c, k = 1;
      } else if (c < 0x800) {
        u[0] = (char)(0xC0 | (c >> 6)), u[1] = (char)(0x80 | (c & 0x3F)), k = 2;
      } else if (c < 0x10000) {
        u[0] = (char)(0xE0 | (c >> 12)), u[1] = (char)(0x80 | ((c >> 6) & 0x3F));
        u[2] = (char)(0x80 | (c & 0x3F)), k = 3;
      } else {
        u[0] = (char)(0xF0 | (c >> 18)), u[1] = (char)(0x80 | ((c >> 12) & 0x3F));
        u[2] = (char)(0x80 | ((c >> 6) & 0x3F)), u[3] = (char)(0x80 | (c & 0x3F)), k = 4;
      }
      out.putAll(u, k);
      continue;
    }
    if (pair) ++i;  // no page of the layer holds characters beyond U+FFFF
    // Surrogates are not looked up, and a whole pair gives one default character, not two.
    uint16_t code = (pair || lone) ? kNoCode : p->fromWide[w];
    if (code == kNoCode) {
      if (usedDefault) *usedDefault = TRUE;
      out.putAll((const char*)dflt, dfltLen);
      continue;
    }
    // The high byte goes first, so code 0x82A0 is written as 82 A0.
    char bytes[2] = {(char)(code >> 8), (char)(code & 0xFF)};
    if (codeLen(code) == 2) out.putAll(bytes, 2);
    else out.put(bytes[1]);
  }
  if (out.full) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return out.n;
}

BOOL IsDBCSLeadByteEx(UINT cp, BYTE b) {
  const CodePage* p = pageFor(cp);
  if (!p) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A UTF-8 page gives FALSE for every byte, since its lead table is empty.
  return p->lead[b] ? TRUE : FALSE;
}

BOOL IsDBCSLeadByte(BYTE b) { return ansiPage()->lead[b] ? TRUE : FALSE; }

namespace {
// Bytes of the character at s on page p (the terminator is one byte; a lead
// byte before the terminator stands alone).
inline size_t charBytes(const CodePage* p, const BYTE* s) { return (p->lead[*s] && s[1]) ? 2 : 1; }

LPSTR nextOn(const CodePage* p, LPCSTR s) {
  // The terminator is never passed, so a loop that steps through a string stays on its end.
  if (!*s) return const_cast<LPSTR>(s);
  return const_cast<LPSTR>(s + charBytes(p, (const BYTE*)s));
}

LPSTR prevOn(const CodePage* p, LPCSTR start, LPCSTR cur) {
  if (cur <= start) return const_cast<LPSTR>(start);
  // Walks forward from start, because a byte alone does not show whether it is a trail byte. With
  // 82 A0 41 and cur at the third byte, the result is the first byte. The cost grows with the
  // distance.
  LPCSTR q = start;
  for (;;) {
    LPCSTR next = q + charBytes(p, (const BYTE*)q);
    if (next >= cur || !*q) break;
    q = next;
  }
  return const_cast<LPSTR>(q);
}

// Maps one character (1 or 2 bytes) in place through a single-byte table or
// the UTF-16 rule; a double-byte character changes only when the result
// keeps two bytes.
void mapString(const CodePage* p, BYTE* s, size_t len, bool up) {
  for (size_t i = 0; i < len;) {
    // Only len ends the loop, so zero bytes are stepped over. A lead byte without a partner goes
    // to the single-byte tables, which leave it unchanged.
    if (p->dbcs && p->lead[s[i]] && i + 1 < len && s[i + 1]) {
      uint16_t code = (uint16_t)((s[i] << 8) | s[i + 1]);
      if (WCHAR w = p->dbl[code]) {
        WCHAR m = up ? wUpper(w) : wLower(w);
        uint16_t to = m == w ? kNoCode : p->fromWide[m];
        // Replacing two bytes by one would shift the rest of the string, which is mapped in place.
        if (to != kNoCode && codeLen(to) == 2) {
          s[i] = (BYTE)(to >> 8);
          s[i + 1] = (BYTE)to;
        }
      }
      i += 2;
      continue;
    }
    if (p->utf8) {
      // Single bytes only: UTF-8 sequences are left as they are.
      if (s[i] < 0x80) s[i] = (BYTE)(up ? wUpper(s[i]) : wLower(s[i]));
    } else {
      s[i] = up ? p->upper[s[i]] : p->lower[s[i]];
    }
    ++i;
  }
}

LPSTR caseMap(LPSTR s, bool up) {
  const CodePage* p = ansiPage();
  // A value with nothing above its low 16 bits is a character, not an address. Its low byte is
  // mapped and returned in the same form.
  if (((UINT_PTR)s >> 16) == 0) {
    BYTE c = (BYTE)(UINT_PTR)s;
    if (p->utf8) return (LPSTR)(UINT_PTR)(c < 0x80 ? (up ? wUpper(c) : wLower(c)) : c);
    return (LPSTR)(UINT_PTR)(up ? p->upper[c] : p->lower[c]);
  }
  mapString(p, (BYTE*)s, std::strlen(s), up);
  return s;
}

BYTE ctypeOf(CHAR c) {
  const CodePage* p = ansiPage();
  BYTE b = (BYTE)c;
  if (p->utf8) {
    // A byte from 0x80 on is only part of a UTF-8 character, so it has no type of its own.
    if (b >= 0x80) return 0;
    WCHAR w = b;
    return (BYTE)((wIsAlpha(w) ? kAlpha : 0) | (wIsUpper(w) ? kUpper : 0) | (wIsLower(w) ? kLower : 0) |
                  (wIsDigit(w) ? kDigit : 0));
  }
  return p->ctype[b];
}

// OEM <-> ANSI through UTF-16, writing at most len bytes of whole
// characters, the rest of the len bytes zero-filled (plus the terminator
// for the terminated forms).
BOOL convertPages(UINT from, UINT to, LPCSTR src, size_t len, LPSTR dst, bool terminate) {
  const size_t cap = len;
  // The terminated forms therefore need len + 1 bytes at dst.
  if (terminate) dst[len] = '\0';
  if (!len) return TRUE;
  // Keeps the buffer sizes below within int: decoding yields at most one unit per byte, and four
  // bytes are set aside for each unit.
  if (len > INT_MAX / 4) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<WCHAR> wide(len * 2 + 1);
  int wn = MultiByteToWideChar(from, 0, src, (int)len, wide.data(), (int)wide.size());
  if (wn <= 0) return FALSE;
  std::vector<char> out((size_t)wn * 4 + 1);
  int on = WideCharToMultiByte(to, 0, wide.data(), wn, out.data(), (int)out.size(), nullptr, nullptr);
  if (on < 0) return FALSE;
  const CodePage* tp = pageFor(to);
  size_t keep = 0;
  // Counts whole characters up to the source length. One byte 0x82 of page 437 becomes C3 A9 in
  // UTF-8; two bytes do not fit into one, so nothing is kept and the byte is set to zero.
  while (keep < (size_t)on) {
    size_t step = 1;
    if (tp && tp->lead[(BYTE)out[keep]] && keep + 1 < (size_t)on) step = 2;
    else if (tp && tp->utf8) {
      BYTE b = (BYTE)out[keep];
      step = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    }
    if (keep + step > cap) break;
    keep += step;
  }
  // The result was built in a separate buffer, so src and dst may be the same string.
  std::memmove(dst, out.data(), keep);
  if (keep < cap) std::memset(dst + keep, 0, cap - keep);
  return TRUE;
}
}  // namespace

LPSTR CharNextA(LPCSTR s) { return nextOn(ansiPage(), s); }
LPSTR CharPrevA(LPCSTR start, LPCSTR cur) { return prevOn(ansiPage(), start, cur); }

LPSTR CharNextExA(WORD cp, LPCSTR s, DWORD flags) {
  const CodePage* p = pageFor(cp);
  if (!p || flags) {
    // A bad page is reported before bad flags, and the pointer comes back unmoved in both cases.
    SetLastError(p ? ERROR_INVALID_FLAGS : ERROR_INVALID_PARAMETER);
    return const_cast<LPSTR>(s);
  }
  return nextOn(p, s);
}

LPSTR CharPrevExA(WORD cp, LPCSTR start, LPCSTR cur, DWORD flags) {
  const CodePage* p = pageFor(cp);
  if (!p || flags) {
    SetLastError(p ? ERROR_INVALID_FLAGS : ERROR_INVALID_PARAMETER);
    return const_cast<LPSTR>(cur);
  }
  return prevOn(p, start, cur);
}

LPSTR CharUpperA(LPSTR s) { return caseMap(s, true); }
LPSTR CharLowerA(LPSTR s) { return caseMap(s, false); }

DWORD CharUpperBuffA(LPSTR s, DWORD len) {
  if (!s) return 0;
  // len counts bytes and a zero byte does not end the work, unlike in CharUpperA.
  mapString(ansiPage(), (BYTE*)s, len, true);
  return len;
}

DWORD CharLowerBuffA(LPSTR s, DWORD len) {
  if (!s) return 0;
  mapString(ansiPage(), (BYTE*)s, len, false);
  return len;
}

BOOL IsCharAlphaA(CHAR c) { return (ctypeOf(c) & kAlpha) ? TRUE : FALSE; }
BOOL IsCharAlphaNumericA(CHAR c) { return (ctypeOf(c) & (kAlpha | kDigit)) ? TRUE : FALSE; }
BOOL IsCharLowerA(CHAR c) { return (ctypeOf(c) & kLower) ? TRUE : FALSE; }
BOOL IsCharUpperA(CHAR c) { return (ctypeOf(c) & kUpper) ? TRUE : FALSE; }

BOOL OemToCharA(LPCSTR src, LPSTR dst) {
  if (!src || !dst) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size_t len = std::strlen(src);
  return convertPages(CP_OEMCP, CP_ACP, src, len, dst, true);
}

BOOL CharToOemA(LPCSTR src, LPSTR dst) {
  if (!src || !dst) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size_t len = std::strlen(src);
  return convertPages(CP_ACP, CP_OEMCP, src, len, dst, true);
}

BOOL OemToCharBuffA(LPCSTR src, LPSTR dst, DWORD len) {
  if (!src || !dst) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // len alone sets the extent: zero bytes are converted like others, and no terminator is added.
  return convertPages(CP_OEMCP, CP_ACP, src, len, dst, false);
}

BOOL CharToOemBuffA(LPCSTR src, LPSTR dst, DWORD len) {
  if (!src || !dst) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return convertPages(CP_ACP, CP_OEMCP, src, len, dst, false);
}

int lstrlenA(LPCSTR s) { return s ? (int)std::strlen(s) : 0; }

// ---- the user's language
namespace {
// 0 means that no language was set, and GetUserDefaultLangID then returns its default; storing 0
// goes back to that.
std::atomic<unsigned> gUserLangId{0};
}

void hostSetUserDefaultLangID(WORD langId) { gUserLangId.store(langId); }

LANGID GetUserDefaultLangID() {
  unsigned id = gUserLangId.load();
  return (LANGID)(id ? id : 0x0409);
}
