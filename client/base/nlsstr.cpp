// The string table: text operations that step over double-byte characters
// of the process ANSI page, and the locale's date and time formats.
#include "nlsstr.h"
#include <algorithm>
#include <cstring>
#include "bxmem.h"
#include "orvawin.h"

namespace {

typedef const unsigned char* UP;

// Bytes of the character at s: 2 for a lead byte with its trail, else 1 (a
// lead byte before the terminator stands alone).
inline size_t cLen(const char* s) { return (psIsLeadByte((unsigned char)s[0]) && s[1]) ? 2 : 1; }

// The character's code: the byte, or (lead << 8) | trail.
inline unsigned cCode(const char* s, size_t len) {
  UP u = (UP)s;
  return len == 2 ? (unsigned)(u[0] << 8 | u[1]) : u[0];
}

inline unsigned lowerCode(unsigned c) {
  return c > 0xFF ? c : (unsigned char)(UINT_PTR)CharLowerA((LPSTR)(UINT_PTR)c);
}
inline unsigned upperCode(unsigned c) {
  return c > 0xFF ? c : (unsigned char)(UINT_PTR)CharUpperA((LPSTR)(UINT_PTR)c);
}

// Whether character c occurs in set (walked by characters).
bool inSet(unsigned c, const char* set) {
  for (const char* q = set; *q;) {
    size_t l = cLen(q);
    if (cCode(q, l) == c) return true;
    q += l;
  }
  return false;
}

// The end of dst for appending: a lone lead byte at the end of dst is
// overwritten, it would swallow the appended text's first byte.
char* appendPoint(char* dst) {
  char* p = dst;
  while (*p) {
    size_t l = cLen(p);
    if (l == 1 && p[1] == 0 && psIsLeadByte((unsigned char)*p)) return p;
    p += l;
  }
  return p;
}

// Bytes of src's whole characters within n bytes.
size_t wholeBytes(const char* src, size_t n) {
  size_t i = 0;
  while (i < n && src[i]) {
    size_t l = cLen(src + i);
    if (i + l > n) break;
    i += l;
  }
  return i;
}

int cmpChars(const char* a, const char* b, size_t n, bool fold) {
  for (size_t k = 0; k < n; ++k) {
    // Identical characters compare equal under any table and folding: step
    // over them without looking up their case.
    if (a[0] == b[0]) {
      if (!a[0]) return 0;
      if (!psIsLeadByte((unsigned char)a[0])) {
        ++a, ++b;
        continue;
      }
      if (a[1] == b[1]) {
        if (!a[1]) return 0;  // the same lone lead byte, then both end
        a += 2, b += 2;
        continue;
      }
    }
    size_t la = cLen(a), lb = cLen(b);
    unsigned ca = cCode(a, la), cb = cCode(b, lb);
    if (fold) ca = lowerCode(ca), cb = lowerCode(cb);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (!ca) return 0;
    a += la;
    b += lb;
  }
  return 0;
}

size_t sLen(const char* s) { return std::strlen(s); }
size_t sSafeLen(const char* s) { return s ? std::strlen(s) : 0; }

size_t sCharCount(const char* s) {
  if (!s) return 0;
  size_t n = 0;
  for (; *s; s += cLen(s)) ++n;
  return n;
}

int sIsEmpty(const char* s) { return (!s || !*s) ? 1 : 0; }

char* sCat(char* dst, const char* src) {
  std::strcpy(appendPoint(dst), src);
  return dst;
}

char* sNCat(char* dst, const char* src, size_t n) {
  char* p = appendPoint(dst);
  size_t k = wholeBytes(src, n);
  std::memcpy(p, src, k);
  p[k] = '\0';
  return dst;
}

char* sCpy(char* dst, const char* src) { return std::strcpy(dst, src); }

char* sNCpy(char* dst, const char* src, size_t n) {
  // As strncpy, but a character that does not fit whole is not split.
  size_t k = wholeBytes(src, n);
  std::memcpy(dst, src, k);
  if (k < n) std::memset(dst + k, 0, n - k);
  return dst;
}

int sCmp(const char* a, const char* b) { return cmpChars(a, b, (size_t)-1, false); }
int sNCmp(const char* a, const char* b, size_t n) { return cmpChars(a, b, n, false); }
int sICmp(const char* a, const char* b) { return cmpChars(a, b, (size_t)-1, true); }
int sNICmp(const char* a, const char* b, size_t n) { return cmpChars(a, b, n, true); }

char* sChr(const char* s, unsigned c) {
  for (;;) {
    size_t l = cLen(s);
    if (cCode(s, l) == c) return const_cast<char*>(s);
    if (!*s) return nullptr;
    s += l;
  }
}

char* sRChr(const char* s, unsigned c) {
  const char* last = nullptr;
  for (;;) {
    size_t l = cLen(s);
    if (cCode(s, l) == c) last = s;
    if (!*s) return const_cast<char*>(last);
    s += l;
  }
}

size_t sSpn(const char* s, const char* set) {
  const char* p = s;
  while (*p) {
    size_t l = cLen(p);
    if (!inSet(cCode(p, l), set)) break;
    p += l;
  }
  return (size_t)(p - s);
}

size_t sCSpn(const char* s, const char* set) {
  const char* p = s;
  while (*p) {
    size_t l = cLen(p);
    if (inSet(cCode(p, l), set)) break;
    p += l;
  }
  return (size_t)(p - s);
}

char* sPBrk(const char* s, const char* set) {
  const char* p = s + sCSpn(s, set);
  return *p ? const_cast<char*>(p) : nullptr;
}

char* sStr(const char* s, const char* find) {
  size_t fl = std::strlen(find);
  if (!fl) return const_cast<char*>(s);
  for (const char* p = s; *p; p += cLen(p)) {
    if (std::strncmp(p, find, fl) != 0) continue;
    // The match must end on a character boundary of s too.
    const char* e = p;
    while (e < p + fl) e += cLen(e);
    if (e == p + fl) return const_cast<char*>(p);
  }
  return nullptr;
}

thread_local char* tokNext = nullptr;

char* sTok(char* s, const char* delims) {
  char* p = s ? s : tokNext;
  if (!p) return nullptr;
  while (*p) {
    size_t l = cLen(p);
    if (!inSet(cCode(p, l), delims)) break;
    p += l;
  }
  if (!*p) {
    tokNext = nullptr;
    return nullptr;
  }
  char* tok = p;
  while (*p) {
    size_t l = cLen(p);
    if (inSet(cCode(p, l), delims)) {
      std::memset(p, 0, l);
      tokNext = p + l;
      return tok;
    }
    p += l;
  }
  tokNext = nullptr;
  return tok;
}

char* sDup(const char* s) { return s ? BXM_STRDUP(s) : nullptr; }

char* sRev(char* s) {
  if (!s) return s;
  // Swap each double-byte character's bytes, then reverse the lot: the
  // characters come out whole.
  char* p = s;
  while (*p) {
    size_t l = cLen(p);
    if (l == 2) std::swap(p[0], p[1]);
    p += l;
  }
  std::reverse(s, p);
  return s;
}

char* caseInPlace(char* s, bool up) {
  if (!s) return s;
  for (char* p = s; *p;) {
    size_t l = cLen(p);
    if (l == 1) *p = (char)(up ? upperCode((unsigned char)*p) : lowerCode((unsigned char)*p));
    p += l;
  }
  return s;
}
char* sUpr(char* s) { return caseInPlace(s, true); }
char* sLwr(char* s) { return caseInPlace(s, false); }

char* sNextChar(const char* s) {
  if (!s || !*s) return nullptr;
  return const_cast<char*>(s + cLen(s));
}

char* sPrevChar(const char* start, const char* cur) {
  if (!start || !cur || cur <= start) return nullptr;
  const char* p = start;
  for (;;) {
    const char* next = p + cLen(p);
    if (next >= cur || !*p) break;
    p = next;
  }
  return const_cast<char*>(p);
}

int sCharLen(const char* s) { return s ? (int)cLen(s) : 0; }

int sIsSpace(unsigned c) {
  if (c <= 0xFF) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
  char mb[2] = {(char)(c >> 8), (char)c};
  WCHAR w = 0;
  if (MultiByteToWideChar(psGetAnsiCodePage(), MB_ERR_INVALID_CHARS, mb, 2, &w, 1) != 1) return 0;
  return (w == 0x3000 || (w >= 0x2000 && w <= 0x200A) || w == 0x2028 || w == 0x2029 || w == 0x205F) ? 1 : 0;
}

int sIsSingleByte(const char* s) {
  if (!s) return 1;
  for (; *s; s += cLen(s))
    if (cLen(s) == 2) return 0;
  return 1;
}

int sNoOpZero() { return 0; }
int sNoOpMinusOne() { return -1; }

int sIsLeadByteAt(const char* s, size_t n) {
  if (!s) return -1;
  size_t i = 0;
  while (i < n) {
    if (!s[i]) return -1;  // n lies beyond the text
    i += cLen(s + i);
  }
  if (i != n) return 2;
  return psIsLeadByte((unsigned char)s[n]) ? 1 : 0;
}

int sIsAlpha(unsigned c) { return c <= 0xFF && IsCharAlphaA((CHAR)c) ? 1 : 0; }
int sIsLower(unsigned c) { return c <= 0xFF && IsCharLowerA((CHAR)c) ? 1 : 0; }
int sIsUpper(unsigned c) { return c <= 0xFF && IsCharUpperA((CHAR)c) ? 1 : 0; }

const char* const kDateFormats[] = {"%m/%d/%Y", "%m/%d/%Y", "%d-%m-%Y", "%Y-%m-%d", "%d.%m.%Y", "%Y.%m.%d"};
const char* const kTimeFormats[] = {"%H:%M:%S", "%H:%M:%S", "%H,%M,%S", "%H.%M.%S", "%I:%M:%S%p"};
constexpr int kTwelveHour = 4;

constexpr void copyText(char* dst, size_t cap, const char* src) {
  size_t i = 0;
  for (; i + 1 < cap && src[i]; ++i) dst[i] = src[i];
  for (; i < cap; ++i) dst[i] = '\0';
}

constexpr nlsStrTable defaultTable() {
  nlsStrTable t{};
  t.codePageClass = NLS_CP_CLASS_MBCS;
  copyText(t.dateFormat, sizeof t.dateFormat, "%m/%d/%Y");
  copyText(t.timeFormat, sizeof t.timeFormat, "%H:%M:%S");
  t.dateSep = '/';
  t.timeSep = ':';
  t.thousandsSep = ',';
  t.decimalSep = '.';
  t.decimalSep2 = '.';
  t.strLen = sLen;
  t.strSafeLen = sSafeLen;
  t.strCharCount = sCharCount;
  t.strIsEmpty = sIsEmpty;
  t.strCat = sCat;
  t.strNCat = sNCat;
  t.strCpy = sCpy;
  t.strNCpy = sNCpy;
  t.strCmp = sCmp;
  t.strNCmp = sNCmp;
  t.strChr = sChr;
  t.strRChr = sRChr;
  t.strSpn = sSpn;
  t.strCSpn = sCSpn;
  t.strPBrk = sPBrk;
  t.strStr = sStr;
  t.strTok = sTok;
  t.strDup = sDup;
  t.strICmp = sICmp;
  t.strNICmp = sNICmp;
  t.strRev = sRev;
  t.strUpr = sUpr;
  t.strLwr = sLwr;
  t.strNextChar = sNextChar;
  t.strPrevChar = sPrevChar;
  t.strCharLen = sCharLen;
  t.isSpace = sIsSpace;
  t.strIsSingleByte = sIsSingleByte;
  t.noOpZero = sNoOpZero;
  t.noOpMinusOne = sNoOpMinusOne;
  t.isLeadByteAt = sIsLeadByteAt;
  t.setDateFormat = nlSetDateFormat;
  t.setTimeFormat = nlSetTimeFormat;
  t.isAlpha = sIsAlpha;
  t.isLower = sIsLower;
  t.isUpper = sIsUpper;
  t.toLowerChar = lowerCode;
  t.toUpperChar = upperCode;
  return t;
}

// Filled from the start so that code running before the catalogue's set-up
// can use it.
constinit nlsStrTable strTable = defaultTable();

}  // namespace

nlsStrTable* nlGetStrTable() { return &strTable; }

void nlStrTableInit() { std::memset(&strTable, 0, sizeof strTable); }

void nlStrTableFill() { strTable = defaultTable(); }

int nlSetDateFormat(int fmt) {
  nlsStrTable& t = strTable;
  if (fmt >= 0 && fmt < (int)(sizeof kDateFormats / sizeof kDateFormats[0]))
    copyText(t.dateFormat, sizeof t.dateFormat, kDateFormats[fmt]);
  t.dateSep = t.dateFormat[2];
  return 0;
}

int nlSetTimeFormat(int fmt) {
  nlsStrTable& t = strTable;
  t.amText[0] = '\0';
  t.pmText[0] = '\0';
  if (fmt >= 0 && fmt < (int)(sizeof kTimeFormats / sizeof kTimeFormats[0]))
    copyText(t.timeFormat, sizeof t.timeFormat, kTimeFormats[fmt]);
  // An unknown number keeps the format; a kept 12-hour format keeps its
  // morning and afternoon texts, or its times could not be told apart.
  if (std::strcmp(t.timeFormat, kTimeFormats[kTwelveHour]) == 0) {
    copyText(t.amText, sizeof t.amText, "AM");
    copyText(t.pmText, sizeof t.pmText, "PM");
  }
  t.timeSep = t.timeFormat[2];
  return 0;
}
