// The shared text routines: readers, abbreviation and yes/no words,
// switches, case folding, the password-file name hash, the path normaliser
// and the path iterator.
#include "parse.h"
#include <cstdio>
#include <cstring>
#include "bxmem.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "trace.h"

namespace {

inline nlsStrTable* st() { return nlGetStrTable(); }

// Bytes of the character at p: 2 for a lead byte with its trail, else 1
// (also at the terminator).
inline size_t chLen(const char* p) { return (size_t)st()->strCharLen(p); }

inline unsigned chCode(const char* p, size_t len) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return len == 2 ? (unsigned)(u[0] << 8 | u[1]) : u[0];
}

inline bool isWhite(const char* p) {
  if (!*p) return false;
  size_t l = chLen(p);
  return st()->isSpace(chCode(p, l)) != 0;
}

// A single-byte character equal to c.
inline bool isByte(const char* p, char c) { return *p == c && chLen(p) == 1; }

inline bool isQuote(const char* p) { return isByte(p, '"') || isByte(p, '\''); }

inline const char* skipWhite(const char* p) {
  while (isWhite(p)) p += chLen(p);
  return p;
}

// Copies a character into out when it fits whole; false when it did not.
inline bool put(char* out, size_t outSize, size_t& n, const char* p, size_t l) {
  if (outSize == 0 || n + l >= outSize) return false;
  std::memcpy(out + n, p, l);
  n += l;
  return true;
}

inline void terminate(char* out, size_t outSize, size_t n) {
  if (outSize) out[n] = '\0';
}

// Where a token starting at p (white space already skipped) ends.  start and
// end bound its characters (without quotes); next is where the cursor goes;
// rc is 0 or RC_UNCLOSED_QUOTE.
struct TokenSpan {
  const char* start;
  const char* end;
  const char* next;
  int rc;
};

TokenSpan scanToken(const char* p) {
  TokenSpan s{p, p, p, 0};
  if (isQuote(p)) {
    char q = *p++;
    s.start = p;
    while (*p && !isByte(p, q)) p += chLen(p);
    s.end = p;
    if (!*p) {
      s.next = p;
      s.rc = RC_UNCLOSED_QUOTE;
    } else {
      s.next = p + 1;  // the closing quote is consumed
    }
    return s;
  }
  while (*p && !isWhite(p)) {
    if (isQuote(p)) {
      s.end = s.next = p;
      s.rc = RC_UNCLOSED_QUOTE;
      return s;
    }
    p += chLen(p);
  }
  s.end = s.next = p;
  return s;
}

const char* const kYesWords[] = {"YES", "YE", "Y",   "YUP",      "TRUE",      "T",         "ON",
                                 "YOUBETCHA", "OUI", "SI", "JA", "1", "COOL", "AFFIRMATIVE",
                                 "10-4", "WAY", "EXCELLENT", "BODACIOUS", "SURE"};
const char* const kNoWords[] = {"NO",  "N",    "NOPE", "FALSE",  "F",        "OFF",   "OF",
                                "NOWAYMAN", "NON", "NEIN", "0", "UNCOOL", "NEGATIVE", "BOGUS"};

bool inList(const char* word, const char* const* list, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (st()->strCmp(word, list[i]) == 0) return true;
  return false;
}

// The two 16-entry tables of the CRC (polynomial 0x04C11DB7, not reflected):
// kCrcHi[i] is the table value of the byte i << 4, kCrcLo[i] that of i.
constexpr uint32_t crcByteValue(uint32_t b) {
  uint32_t c = b << 24;
  for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
  return c;
}
struct CrcTables {
  uint32_t hi[16];
  uint32_t lo[16];
};
constexpr CrcTables makeCrcTables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 16; ++i) {
    t.hi[i] = crcByteValue(i << 4);
    t.lo[i] = crcByteValue(i);
  }
  return t;
}
constexpr CrcTables kCrc = makeCrcTables();

}  // namespace

// ---- readers ----

int parseNextWord(const char** cursor, char* out, size_t outSize) {
  terminate(out, outSize, 0);
  if (!cursor || !*cursor) return 0;
  const char* p = skipWhite(*cursor);
  size_t n = 0;
  bool cut = false;
  while (*p && !isWhite(p)) {
    size_t l = chLen(p);
    if (!cut && !put(out, outSize, n, p, l)) cut = true;
    p += l;
  }
  terminate(out, outSize, n);
  *cursor = p;
  return cut ? RC_TOKEN_TOO_LONG : 0;
}

int parseNextToken(const char** cursor, char* out, size_t outSize) {
  terminate(out, outSize, 0);
  if (!cursor || !*cursor) return 0;
  TokenSpan s = scanToken(skipWhite(*cursor));
  size_t n = 0;
  bool cut = false;
  for (const char* p = s.start; p < s.end;) {
    size_t l = chLen(p);
    if (!put(out, outSize, n, p, l)) {
      cut = true;
      break;
    }
    p += l;
  }
  terminate(out, outSize, n);
  *cursor = s.next;
  if (s.rc) return s.rc;
  return cut ? RC_TOKEN_TOO_LONG : 0;
}

int parseNextTokenRaw(const char** cursor, char* out, size_t outSize) {
  terminate(out, outSize, 0);
  if (!cursor || !*cursor) return 0;
  TokenSpan s = scanToken(skipWhite(*cursor));
  size_t len = (size_t)(s.end - s.start);
  const char* next = s.next;
  // The closing quote is already behind s.next; an unquoted token's
  // separating blank is skipped here.  Never past the terminator, and not
  // past a quote that stopped the token.
  if (s.rc == 0 && s.next == s.end && *next) next += chLen(next);
  *cursor = next;
  if (len > PARSE_RAW_TOKEN_MAX || len >= outSize) return RC_TOKEN_TOO_LONG;
  std::memcpy(out, s.start, len);
  out[len] = '\0';
  return s.rc;
}

// ---- words ----

int parseAbbrevMatch(const char* word, const char* name, size_t minimum) {
  if (!word || !name || !*word) return 0;
  size_t lw = st()->strLen(word);
  if (lw > st()->strLen(name)) return 0;
  size_t n = lw > minimum ? lw : minimum;
  // Byte comparison; strncmp stops at the word's terminator, which then has
  // to meet the name's.
  return std::strncmp(word, name, n) == 0 ? 1 : 0;
}

int parseYesNo(char* word, int yesValue, int noValue) {
  if (!word) return PARSE_NO_MATCH;
  strUpper(word);
  if (inList(word, kYesWords, sizeof kYesWords / sizeof *kYesWords)) return yesValue;
  if (inList(word, kNoWords, sizeof kNoWords / sizeof *kNoWords)) return noValue;
  return PARSE_NO_MATCH;
}

void parseSwitchesFree(parseSwitch* table) {
  if (!table) return;
  for (parseSwitch* r = table; r->name; ++r) {
    if (r->value) BXM_FREE(r->value);
    r->value = nullptr;
  }
}

int parseSwitches(parseSwitch* table, const char* text) {
  if (!table) return 0;
  for (parseSwitch* r = table; r->name; ++r) r->value = nullptr;
  if (!text) return 0;
  // No token or name can be longer than the text itself.
  size_t size = std::strlen(text) + 1;
  char* buf = static_cast<char*>(BXM_ALLOC(size));
  if (!buf) return RC_NO_MEMORY;
  int rc = 0;
  const char* p = text;
  for (;;) {
    p = skipWhite(p);
    if (!*p) break;
    if (isByte(p, '"')) {
      const char* word = p;
      if (parseNextToken(&p, buf, size) == RC_UNCLOSED_QUOTE) {
        nlFPrintMsg(stderr, 1125, word);
        rc = 1;
        break;
      }
      continue;
    }
    if (!isByte(p, '/') && !isByte(p, '-')) {
      while (*p && !isWhite(p)) p += chLen(p);
      continue;
    }
    // The switch name runs to "=" or white space.
    size_t n = 0;
    while (*p && !isWhite(p) && !isByte(p, '=')) {
      size_t l = chLen(p);
      put(buf, size, n, p, l);
      p += l;
    }
    buf[n] = '\0';
    char* value = nullptr;
    if (isByte(p, '=')) {
      ++p;
      const char* raw = p;
      char* tok = static_cast<char*>(BXM_ALLOC(size));
      if (!tok) {
        rc = RC_NO_MEMORY;
        break;
      }
      if (parseNextToken(&p, tok, size) == RC_UNCLOSED_QUOTE) {
        nlFPrintMsg(stderr, 1125, raw);
        BXM_FREE(tok);
        rc = 1;
        break;
      }
      value = tok;
    }
    strUpper(buf);
    parseSwitch* hit = nullptr;
    for (parseSwitch* r = table; r->name; ++r) {
      if (parseAbbrevMatch(buf + 1, r->name, (size_t)(r->minAbbrev < 0 ? 0 : r->minAbbrev))) {
        hit = r;
        break;
      }
    }
    if (!hit) {
      if (value) BXM_FREE(value);
      continue;
    }
    if (!value) {
      value = static_cast<char*>(BXM_ALLOC(1));
      if (!value) {
        rc = RC_NO_MEMORY;
        break;
      }
      value[0] = '\0';
    }
    // A repeated switch keeps its last value; the earlier copy is freed.
    if (hit->value) BXM_FREE(hit->value);
    hit->value = value;
  }
  BXM_FREE(buf);
  return rc;
}

int parseSplitName(const char* text, char* first, size_t firstSize, char* second, size_t secondSize,
                   const char** cursor) {
  terminate(first, firstSize, 0);
  terminate(second, secondSize, 0);
  if (!text) {
    if (cursor) *cursor = nullptr;
    return 0;
  }
  bool cut = false;
  size_t n = 0;
  const char* p = text;
  while (*p && !isByte(p, '\\')) {
    size_t l = chLen(p);
    if (!cut && !put(first, firstSize, n, p, l)) cut = true;
    p += l;
  }
  terminate(first, firstSize, n);
  if (*p) ++p;  // the backslash
  n = 0;
  bool cut2 = false;
  while (*p && !(cursor && isByte(p, '\\'))) {
    size_t l = chLen(p);
    if (!cut2 && !put(second, secondSize, n, p, l)) cut2 = true;
    p += l;
  }
  terminate(second, secondSize, n);
  if (cursor) *cursor = p;
  if (firstSize) strLower(first);
  if (secondSize) strLower(second);
  return (cut || cut2) ? RC_TOKEN_TOO_LONG : 0;
}

// ---- case and helpers ----

char* strUpper(char* text) { return text ? st()->strUpr(text) : text; }
char* strLower(char* text) { return text ? st()->strLwr(text) : text; }

char* strUpperN(char* buffer, size_t length) {
  if (!buffer) return buffer;
  for (size_t i = 0; i < length;) {
    auto b = (unsigned char)buffer[i];
    // A lead byte with its trail inside the buffer is one character; the
    // trail is never read beyond length.
    if (psIsLeadByte(b) && i + 1 < length && buffer[i + 1]) {
      i += 2;
      continue;
    }
    buffer[i] = (char)st()->toUpperChar(b);
    ++i;
  }
  return buffer;
}

int strIsEmpty(const char* text) { return (!text || !*text) ? 1 : 0; }

int strCompareCb(const char* a, const char* b) { return st()->strICmp(a, b); }

char* strReplaceChar(char* text, char from, char to, size_t count) {
  if (!text || from == to) return text;
  char* p = text;
  for (size_t k = 0; k < count && *p; ++k) {
    size_t l = chLen(p);
    if (l == 1 && *p == from) *p = to;
    p += l;
  }
  return text;
}

const char* fsNameForDisplay(const char* fsName, const char* path) {
  if (!fsName) return "";
  if (std::strcmp(fsName, ":") == 0 && (!path || !*path || *path == '\\')) return "";
  return fsName;
}

// ---- password-file name ----

uint32_t crcNameCrc(const void* data, size_t length) {
  const auto* b = static_cast<const unsigned char*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    unsigned x = (crc >> 24) ^ b[i];
    crc = (crc << 8) ^ kCrc.hi[x >> 4] ^ kCrc.lo[x & 0x0F];
  }
  return ~crc;
}

void crcNameToDigits(const char* name, char out[CRC_DIGITS_SIZE]) {
  unsigned char block[CRC_NAME_MAX] = {};
  if (name) {
    size_t n = std::strlen(name);
    std::memcpy(block, name, n < CRC_NAME_MAX ? n : CRC_NAME_MAX);
  }
  uint32_t crc = crcNameCrc(block, sizeof block);
  for (int i = 0; i < 8; ++i) {
    out[i] = (char)('0' + crc % 10);
    crc /= 10;
  }
  out[8] = '\0';
}

// ---- paths ----

char* parseNormalizePath(char* path, char separator) {
  if (!path || !*path || !separator) return path;
  auto sepAt = [&](size_t i) { return isByte(path + i, separator); };
  size_t pre = 0;
  if (isByte(path, '{')) {
    if (sepAt(1) && sepAt(2)) pre = 3;
    else if (isByte(path + 1, '"') && sepAt(2)) pre = sepAt(3) ? 4 : 3;
  } else if (sepAt(0)) {
    pre = sepAt(1) ? 2 : 1;
  }
  size_t w = pre;   // end of the joined components
  size_t r = pre;   // start of the component being read
  int kept = 0;
  bool endSep = false;
  for (;;) {
    size_t e = r;
    while (path[e] && !sepAt(e)) e += chLen(path + e);
    size_t len = e - r;
    bool last = path[e] == '\0';
    if (last && len == 0) {
      endSep = r > pre;
      break;
    }
    if (len == 0 || (len == 1 && path[r] == '.')) {
      // doubled separators and "." go
    } else if (len == 2 && path[r] == '.' && path[r + 1] == '.') {
      if (kept > 0) {
        // Back to the separator before the last kept component.
        size_t cut = pre;
        for (size_t i = pre; i < w; i += chLen(path + i))
          if (sepAt(i)) cut = i;
        w = cut;
        --kept;
      }
    } else {
      if (kept > 0) path[w++] = separator;
      std::memmove(path + w, path + r, len);
      w += len;
      ++kept;
    }
    if (last) break;
    r = e + 1;
  }
  if (endSep && kept > 0) path[w++] = separator;
  path[w] = '\0';
  return path;
}

char* parsePath(parsePathIter* it, const char* path) {
  if (!it) return nullptr;
  if (path) {
    TRACE(TR_DIRDETAIL, "parsePath: path: '%s'\n", path);
    st()->strNCpy(it->path, path, PARSE_PATH_MAX);
    it->path[PARSE_PATH_MAX] = '\0';
    it->separator = it->path[0];
    it->cursor = 0;
    it->component[0] = '\0';
    return nullptr;
  }
  const char sep = it->separator;
  const char* base = it->path;
  const char* p = base + (it->cursor <= PARSE_PATH_MAX ? it->cursor : PARSE_PATH_MAX);
  if (!sep) return nullptr;
  while (isByte(p, sep)) ++p;
  if (!*p) {
    it->cursor = (size_t)(p - base);
    return nullptr;
  }
  const char* start = p;
  bool escaped = false;
  while (*p) {
    size_t l = chLen(p);
    if (l == 1) {
      if (*p == sep && !escaped) break;
      escaped = it->escape && *p == it->escape;
    } else {
      escaped = false;
    }
    p += l;
  }
  size_t len = (size_t)(p - start);
  it->component[0] = sep;
  std::memcpy(it->component + 1, start, len);
  it->component[len + 1] = '\0';
  it->cursor = (size_t)(p - base);
  TRACE(TR_DIRDETAIL, "parsePath: Returning '%s'\n", it->component);
  return it->component;
}
