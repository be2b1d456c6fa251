// The pattern compiler, matcher and decompiler (see mxmatch.h).
#include "mxmatch.h"
#include <atomic>
#include <cstring>
#include "bxmem.h"
#include "evlog.h"
#include "nlsstr.h"
#include "trace.h"

namespace {

std::atomic<mxUncNameFn> gUncHook{nullptr};

// The separators GetUncNameForPath splits a pattern at are the pattern's
// own (a platform without them has no drive or network names).
void patternSeps(const specialChars* sc, char* dirSep, char* driveSep) {
  *dirSep = sc->dirsep;
  *driveSep = sc->drivesep;
}
[[maybe_unused]] const bool kSepsReader = (evSetSpecialSepsReader(patternSeps), true);

// The file layer's name buffer: the longest name it rewrites.
constexpr size_t kUncNameSize = 1793;
constexpr uint32_t kRunMax = 0xFFFF;

// Lead bytes of the process ANSI page, copied per thread so that the
// matcher's inner loops do not go through the shared table for every byte.
struct LeadTable {
  unsigned int cp = 0;
  bool lead[256] = {};
};

const LeadTable& leadTable() {
  thread_local LeadTable t;
  unsigned int cp = psGetAnsiCodePage();
  if (t.cp != cp) {
    for (int b = 0; b < 256; ++b) t.lead[b] = psIsLeadByte((unsigned char)b) != 0;
    t.cp = cp;
  }
  return t;
}

// Bytes of the character at s: 2 for a lead byte with its trail, else 1.
inline size_t charLen(const LeadTable& lt, const char* s) {
  return (lt.lead[(unsigned char)s[0]] && s[1] != 0) ? 2 : 1;
}
// The same within a text of known length.
inline size_t charLenN(const LeadTable& lt, const char* s, size_t rem) {
  return (rem >= 2 && lt.lead[(unsigned char)s[0]]) ? 2 : 1;
}

inline uint16_t getU16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void putU16(unsigned char* p, uint16_t v) { std::memcpy(p, &v, 2); }

inline bool classHas(const unsigned char* set, unsigned char c) {
  return (set[c >> 3] >> (c & 7)) & 1;
}

// ---- compiler ----

struct Emitter {
  unsigned char* buf;
  uint32_t size;
  uint32_t pos = 0;
  int rc = 0;
  uint32_t fixed = 0;
  uint32_t wild = 0;
  uint32_t runPos = UINT32_MAX;   // opcode position of the open literal run
  bool lastWasSep = false;        // last byte emitted is a directory separator character
  uint32_t wildOpPos = UINT32_MAX;  // '*' or '?' emitted for the previous pattern character

  bool put(unsigned char b) {
    if (rc) return false;
    if (pos >= size) {
      rc = RC_MX_NO_ROOM;
      return false;
    }
    buf[pos++] = b;
    return true;
  }
  void op(unsigned char code) {
    runPos = UINT32_MAX;
    lastWasSep = false;
    put(code);
  }
  // Appends one character (1 or 2 bytes) to the open literal run, opening
  // a new run when the last operation was something else or the run is full.
  void literal(const char* c, size_t n, bool isSep) {
    if (rc) return;
    if (runPos == UINT32_MAX || getU16(buf + runPos + 1) + n > kRunMax) {
      uint32_t at = pos;
      if (!put(MX_OP_LITERAL) || !put(0) || !put(0)) return;
      runPos = at;
    }
    for (size_t i = 0; i < n; ++i)
      if (!put((unsigned char)c[i])) return;
    putU16(buf + runPos + 1, (uint16_t)(getU16(buf + runPos + 1) + n));
    ++fixed;
    lastWasSep = isSep;
  }
  void dirWild() {
    // The separator before it is shared with the level the wildcard starts at.
    if (lastWasSep && fixed) --fixed;
    op(MX_OP_DIRWILD);
    ++wild;
  }
  void prefix(char dirsep) {
    literal(&dirsep, 1, true);
    dirWild();
    literal(&dirsep, 1, true);
  }
};

enum class Pass { Done, Restart };

// Parses a class starting after its opening character; on success emits it
// and returns the index after the closing character, else 0 with e.rc set.
size_t compileClass(const char* p, size_t i, Emitter& e, const specialChars* sc,
                    const LeadTable& lt) {
  unsigned char set[MX_CLASS_BYTES] = {};
  bool first = true;
  // One member character, escaped or not; 0 at the end of the pattern.
  auto take = [&](size_t& at, unsigned char& out) -> int {
    if (p[at] == 0) return RC_MX_OPEN;
    if (sc->literal && p[at] == sc->literal) {
      ++at;
      if (p[at] == 0) return RC_MX_OPEN;
    }
    if (charLen(lt, p + at) == 2) return RC_MX_DBCS_IN_CLASS;
    out = (unsigned char)p[at++];
    return 0;
  };
  for (;;) {
    if (p[i] == 0) {
      e.rc = RC_MX_OPEN;
      return 0;
    }
    if (!first && p[i] == sc->closeclass) {
      ++i;
      break;
    }
    unsigned char lo = 0;
    if (int rc = take(i, lo)) {
      e.rc = rc;
      return 0;
    }
    first = false;
    unsigned char hi = lo;
    if (sc->range && p[i] == sc->range && p[i + 1] != 0 && p[i + 1] != sc->closeclass) {
      ++i;
      if (int rc = take(i, hi)) {
        e.rc = rc;
        return 0;
      }
    }
    for (unsigned c = lo; c <= hi; ++c) set[c >> 3] |= (unsigned char)(1u << (c & 7));
  }
  // A class never matches a separator, whatever it was written with.
  for (char sep : {sc->dirsep, sc->drivesep}) {
    const unsigned char b = (unsigned char)sep;
    if (b) set[b >> 3] &= (unsigned char)~(1u << (b & 7));
  }
  e.op(MX_OP_CLASS);
  for (unsigned char b : set) e.put(b);
  ++e.fixed;
  return e.rc ? 0 : i;
}

// 1 when a network-name pattern names a path (absolute), 0 when it stops at
// the share (the any-depth prefix then waits).
bool uncIsAbsolute(const char* p, const specialChars* sc, const LeadTable& lt) {
  size_t i = 2;
  while (p[i] && p[i] != sc->dirsep) i += charLen(lt, p + i);
  if (p[i] == 0) return false;  // server name only
  ++i;
  if (p[i] == 0) return true;   // ends right after the server's separator
  while (p[i] && p[i] != sc->dirsep) i += charLen(lt, p + i);
  return p[i] != 0;
}

Pass compilePass(const char* p, Emitter& e, const specialChars* sc, bool dfs, bool restarted,
                 const LeadTable& lt) {
  bool settled = restarted || sc->drivesep == 0;
  bool pending = false;
  const bool anyDepth = sc->dirsep && sc->leading_dirsep == 1 && p[0] != sc->dirsep;
  const size_t dots = dfs ? 4 : 3;

  e.put(0), e.put(0), e.put(0), e.put(0);
  if (restarted) {
    e.op(MX_OP_DRIVE);
    ++e.wild;
    if (anyDepth) e.prefix(sc->dirsep);
  } else if (!sc->drivesep && anyDepth) {
    e.prefix(sc->dirsep);
  }

  size_t i = 0;
  while (p[i] && !e.rc) {
    const size_t at = i;
    const char c = p[i];
    const size_t n = charLen(lt, p + i);
    bool plainChar = n == 1;  // a single-byte, unescaped character
    uint32_t wildOp = UINT32_MAX;

    if (n == 2) {
      e.literal(p + i, 2, false);
      i += 2;
    } else if (c == sc->anychars) {
      if (pending) e.prefix(sc->dirsep), pending = false;
      wildOp = e.pos;
      e.op(MX_OP_ANY);
      ++e.wild;
      ++i;
    } else if (c == sc->onechar) {
      if (pending) e.prefix(sc->dirsep), pending = false;
      wildOp = e.pos;
      e.op(MX_OP_ONE);
      ++e.fixed;
      ++i;
    } else if (c == sc->openclass) {
      i = compileClass(p, i + 1, e, sc, lt);
      if (!i) break;
    } else if (sc->drivesep && c == sc->drivesep && e.wildOpPos != UINT32_MAX) {
      // "*:" and "?:" stand for any drive.
      if (e.buf[e.wildOpPos] == MX_OP_ONE) {
        --e.fixed;
        ++e.wild;
      }
      e.buf[e.wildOpPos] = MX_OP_DRIVE;
      ++i;
    } else if (sc->maybedir && c == sc->maybedir &&
               [&] {
                 for (size_t k = 1; k < dots; ++k)
                   if (p[i + k] != sc->maybedir) return false;
                 return true;
               }()) {
      if (!(i == 0 && sc->leading_dirsep == 0) && !e.lastWasSep) {
        e.rc = RC_MX_NO_SEP_BEFORE;
        break;
      }
      e.dirWild();
      i += dots;
      if (p[i] == 0) {
        if (!dfs) e.rc = RC_MX_OPEN;
        break;
      }
      if (p[i] != sc->dirsep || charLen(lt, p + i) != 1) {
        e.rc = RC_MX_NO_SEP_AFTER;
        break;
      }
      plainChar = false;  // the drive part only looks at the separator itself
    } else if (sc->dirsep && c == sc->dirsep) {
      e.literal(p + i, 1, true);
      ++i;
    } else if (sc->literal && c == sc->literal) {
      ++i;
      if (p[i] == 0) {
        e.rc = RC_MX_OPEN;
        break;
      }
      size_t m = charLen(lt, p + i);
      e.literal(p + i, m, false);
      i += m;
      plainChar = false;
    } else {
      e.literal(p + i, 1, false);
      ++i;
    }
    e.wildOpPos = wildOp;
    if (e.rc) break;

    if (!settled && plainChar) {
      if (at == 0 && sc->unc1 && p[0] == sc->unc1 && p[1] == sc->unc2) {
        settled = true;
        pending = !uncIsAbsolute(p, sc, lt);
      } else if (c == sc->drivesep) {
        settled = true;
        if (p[i] != sc->dirsep || charLen(lt, p + i) != 1) e.prefix(sc->dirsep);
      } else if (c == sc->dirsep) {
        return Pass::Restart;
      }
    }
  }
  if (e.rc) return Pass::Done;
  if (!settled) return Pass::Restart;
  if (pending) e.prefix(sc->dirsep);
  e.op(MX_OP_END);
  return Pass::Done;
}

// ---- matcher ----

struct Rec {
  uint32_t extent;  // characters (bytes) taken from start
  uint32_t start;
  const unsigned char* op;
  unsigned char code;
};

inline bool isSepAt(const char* s, const specialChars* sc) { return sc->dirsep && *s == sc->dirsep; }

// The first extent of r not shorter than from, per the operation after it;
// false when there is none.
bool matchTo(Rec& r, const char* name, size_t len, uint32_t from, const specialChars* sc,
             const LeadTable& lt) {
  const unsigned char* next = r.op + 1;
  const char* s = name + r.start;
  const size_t rem = len - r.start;
  if (from > rem) return false;
  switch (r.code) {
    case MX_OP_ANY:
      if (*next == MX_OP_END) {
        for (size_t k = from; k < rem; k += charLenN(lt, s + k, rem - k))
          if (isSepAt(s + k, sc)) return false;
        r.extent = (uint32_t)rem;
        return true;
      }
      if (*next == MX_OP_LITERAL && getU16(next + 1) > 0) {
        const char f = (char)next[3];
        for (size_t k = from; k < rem; k += charLenN(lt, s + k, rem - k)) {
          if (s[k] == f) {
            r.extent = (uint32_t)k;
            return true;
          }
          if (isSepAt(s + k, sc)) return false;
        }
        return false;
      }
      if (*next == MX_OP_CLASS) {
        for (size_t k = from; k < rem; k += charLenN(lt, s + k, rem - k)) {
          if (charLenN(lt, s + k, rem - k) == 1 && classHas(next + 1, (unsigned char)s[k])) {
            r.extent = (uint32_t)k;
            return true;
          }
          if (isSepAt(s + k, sc)) return false;
        }
        return false;
      }
      r.extent = from;
      return true;
    case MX_OP_DIRWILD:
      if (*next == MX_OP_LITERAL && getU16(next + 1) > 0) {
        const char f = (char)next[3];
        for (size_t k = from; k < rem; k += charLenN(lt, s + k, rem - k))
          if (s[k] == f) {
            r.extent = (uint32_t)k;
            return true;
          }
        return false;
      }
      r.extent = *next == MX_OP_END ? (uint32_t)rem : from;
      return true;
    case MX_OP_DRIVE: {
      if (rem == 0) return false;
      if (!(sc->unc1 && s[0] == sc->unc1)) {
        // A drive: up to and including a drive separator after the first
        // character, never across a directory separator.
        if (!sc->drivesep) return false;
        for (size_t k = charLenN(lt, s, rem); k < rem; k += charLenN(lt, s + k, rem - k)) {
          if (isSepAt(s + k, sc)) return false;
          if (s[k] == sc->drivesep && k + 1 >= from) {
            r.extent = (uint32_t)(k + 1);
            return true;
          }
        }
        return false;
      }
      if (rem < 2 || s[1] != sc->unc2) return false;
      // \\server\share: the share ends at the next separator or the end.
      size_t k = 2;
      while (k < rem && !isSepAt(s + k, sc)) k += charLenN(lt, s + k, rem - k);
      if (k >= rem) return false;
      ++k;
      while (k < rem && !isSepAt(s + k, sc)) k += charLenN(lt, s + k, rem - k);
      if (k < from) return false;
      r.extent = (uint32_t)k;
      return true;
    }
  }
  return false;
}

// A wildcard of kind code has just run out of extents (or had none).  Only
// records that could still change the outcome are kept: growing an earlier
// record only moves the failed wildcard's start to the right, and
// - a directory wildcard from a later start reaches a subset of the ends it
//   already tried, so nothing below it can help (false: no match);
// - a '*' from a later start within the same name does too, so the '*'
//   records right below it (only fixed operations between) go as well.
bool dropFutile(Rec* stack, int& top, unsigned char code) {
  if (code == MX_OP_DIRWILD) return false;
  if (code == MX_OP_ANY)
    while (top > 0 && stack[top - 1].code == MX_OP_ANY) --top;
  return true;
}

}  // namespace

int mxGetSpecialChars(int platformType, specialChars* out) {
  if (!out) return RC_MX_INVALID_ARG;
  char one = '?', dirsep = 0, drivesep = 0, maybedir = '.';
  int leading = out->leading_dirsep;
  switch (platformType) {
    case 11:
    case 21:
      one = '%';
      maybedir = 0;
      break;
    case 12:
      dirsep = '/';
      leading = 1;
      break;
    case 13:
    case 14:
    case 20:
    case 22:
      dirsep = '\\';
      drivesep = ':';
      leading = 1;
      break;
    case 18:
      dirsep = ':';
      leading = 0;
      break;
    case 23:
      dirsep = '/';
      leading = 0;
      break;
    default:
      return RC_MX_INVALID_ARG;
  }
  out->onechar = one;
  out->anychars = '*';
  out->dirsep = dirsep;
  out->drivesep = drivesep;
  out->openclass = '[';
  out->range = '-';
  out->closeclass = ']';
  out->literal = '\\';
  out->maybedir = maybedir;
  out->unc1 = '\\';
  out->unc2 = '\\';
  out->leading_dirsep = leading;
  return 0;
}

void mxSetUncNameHook(mxUncNameFn fn) { gUncHook.store(fn); }

uint16_t mxUncNameForm(const char* name, char* out, size_t outSize, const specialChars* sc) {
  if (!name || !out || outSize == 0 || !sc) return 0;
  mxUncNameFn hook = gUncHook.load();
  uint16_t n = (hook ? hook : GetUncNameForPath)(name, out, outSize, sc);
  if (n == 0 || n >= outSize) return 0;
  out[n] = 0;
  return n;
}

int mxCompile(const char* pattern, unsigned char* buffer, uint32_t bufferSize, uint32_t* length,
              const specialChars* sc, int platform) {
  if (!pattern || !buffer || !length || !sc) return RC_MX_INVALID_ARG;
  *length = 0;
  const LeadTable& lt = leadTable();

  char unc[kUncNameSize];
  {
    if (mxUncNameForm(pattern, unc, sizeof unc, sc) > 0) pattern = unc;
  }

  const bool dfs = platform == MX_PLATFORM_DFS;
  for (bool restarted = false;; restarted = true) {
    Emitter e{buffer, bufferSize};
    Pass pass = compilePass(pattern, e, sc, dfs, restarted, lt);
    if (e.rc) return e.rc;
    if (pass == Pass::Restart && !restarted) continue;
    // The header holds both counts in 16 bits; a program beyond that cannot
    // be represented (and would under-size the matcher's stack).
    if (e.fixed > 0xFFFF || e.wild > 0xFFFF) return RC_MX_NO_ROOM;
    putU16(buffer, (uint16_t)e.fixed);
    putU16(buffer + 2, (uint16_t)e.wild);
    *length = e.pos;
    return 0;
  }
}

uint16_t mxMinLength(const unsigned char* compiled) { return compiled ? getU16(compiled) : 0; }
uint16_t mxWildcardCount(const unsigned char* compiled) { return compiled ? getU16(compiled + 2) : 0; }

int mxMatch(const unsigned char* compiled, const char* name, const specialChars* sc) {
  if (!compiled || !name || !sc) return 0;
  const size_t len = std::strlen(name);
  if (len < getU16(compiled)) return 0;
  const LeadTable& lt = leadTable();
  const uint16_t wild = getU16(compiled + 2);
  // The stack is taken when the first wildcard is met: most names fail on
  // the literal text in front of it.
  Rec* stack = nullptr;
  int top = 0;
  int result = 0;
  const unsigned char* op = compiled + MX_HEADER_SIZE;
  size_t pos = 0;

  for (;;) {
    bool ok = false;
    switch (*op) {
      case MX_OP_END:
        if (pos == len) {
          result = 1;
          goto done;
        }
        break;
      case MX_OP_LITERAL: {
        uint16_t n = getU16(op + 1);
        if (len - pos >= n && std::memcmp(name + pos, op + 3, n) == 0) {
          pos += n;
          op += 3 + n;
          ok = true;
        }
        break;
      }
      case MX_OP_CLASS:
        if (pos < len && charLen(lt, name + pos) == 1 && classHas(op + 1, (unsigned char)name[pos])) {
          ++pos;
          op += 1 + MX_CLASS_BYTES;
          ok = true;
        }
        break;
      case MX_OP_ONE:
        if (pos < len && !isSepAt(name + pos, sc)) {
          pos += charLen(lt, name + pos);
          ++op;
          ok = true;
        }
        break;
      case MX_OP_ANY:
      case MX_OP_DIRWILD:
      case MX_OP_DRIVE: {
        if (top >= wild) goto done;  // not a program of mxCompile
        if (!stack) {
          stack = static_cast<Rec*>(BXM_ALLOC(sizeof(Rec) * wild));
          if (!stack) goto done;
        }
        Rec& r = stack[top];
        r.code = *op;
        r.op = op;
        r.start = (uint32_t)((*op == MX_OP_DIRWILD && pos > 0) ? pos - 1 : pos);
        r.extent = 0;
        if (matchTo(r, name, len, 0, sc, lt)) {
          ++top;
          pos = r.start + r.extent;
          ++op;
          ok = true;
        } else if (!dropFutile(stack, top, r.code)) {
          goto done;
        }
        break;
      }
      default:
        TRACE_LOG_ERROR(TR_GENERAL, "mxCompile: We cannot be here -- flagbyte = %.2X\n", *op);
        goto done;
    }
    if (ok) continue;

    // Lengthen the newest wildcard that can still grow.
    for (;;) {
      if (top == 0) goto done;
      Rec& r = stack[top - 1];
      const size_t at = r.start + r.extent;
      if (at < len && !(r.code == MX_OP_ANY && isSepAt(name + at, sc)) &&
          matchTo(r, name, len, r.extent + (uint32_t)charLen(lt, name + at), sc, lt)) {
        pos = r.start + r.extent;
        op = r.op + 1;
        break;
      }
      const unsigned char code = r.code;
      --top;
      if (!dropFutile(stack, top, code)) goto done;
    }
  }
done:
  if (stack) BXM_FREE(stack);
  return result;
}

int mxDecompile(const unsigned char* compiled, char* out, uint32_t size) {
  if (!compiled || !out) return RC_MX_INVALID_ARG;
  uint32_t n = 0;
  auto put = [&](const char* text, size_t len) {
    if (n + len >= size) return false;  // keep room for the terminator
    std::memcpy(out + n, text, len);
    n += (uint32_t)len;
    return true;
  };
  auto finish = [&](int rc) {
    if (size) out[n < size ? n : size - 1] = 0;
    return rc;
  };
  const unsigned char* op = compiled + MX_HEADER_SIZE;
  for (;;) {
    bool fits = true;
    switch (*op) {
      case MX_OP_END:
        if (n >= size) return finish(RC_MX_NO_ROOM);
        return finish(0);
      case MX_OP_DIRWILD:
        fits = put("...", 3);
        ++op;
        break;
      case MX_OP_ANY:
        fits = put("*", 1);
        ++op;
        break;
      case MX_OP_DRIVE:
        fits = put("#", 1);
        ++op;
        break;
      case MX_OP_ONE:
        fits = put("?", 1);
        ++op;
        break;
      case MX_OP_CLASS:
        fits = put("[", 1);
        for (unsigned c = 1; c < 256 && fits; ++c)
          if (classHas(op + 1, (unsigned char)c)) {
            char ch = (char)c;
            fits = put(&ch, 1);
          }
        fits = fits && put("]", 1);
        op += 1 + MX_CLASS_BYTES;
        break;
      case MX_OP_LITERAL: {
        uint16_t len = getU16(op + 1);
        fits = put(reinterpret_cast<const char*>(op + 3), len);
        op += 3 + len;
        break;
      }
      default:
        return finish(RC_MX_INVALID_ARG);
    }
    if (!fits) return finish(RC_MX_NO_ROOM);
  }
}
