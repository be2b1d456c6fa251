// The message catalogue: the global record, the repository reader, the
// message cache, the insert formatter and the print operations.
#include "nlcat.h"
#include <cstdlib>
#include <cstring>
#include <vector>
#include "bxmem.h"
#include "errlog.h"
#include "nloptview.h"
#include "nlseam.h"
#include "psthread.h"
#include "trace.h"

// ---------------------------------------------------------------------------
// The option object seam.

namespace {
// Stays null until a provider is set. nlGetOptView then returns null, so every user of the view
// has to check it.
nlOptViewFn gOptViewFn = nullptr;
}

void nlSetOptViewProvider(nlOptViewFn fn) { gOptViewFn = fn; }
nlOptView* nlGetOptView() { return gOptViewFn ? gOptViewFn() : nullptr; }

// ---------------------------------------------------------------------------
// Cache entries and descriptors.

struct nlsDesc {
  uint8_t extra;     // "*" arguments before the value
  uint8_t kind;      // 0 text, 1 and 2 32-bit, 3 64-bit
  uint32_t convOff;  // conversion, from the body's start
};

// An entry made by readMsg is one allocation: the struct, then the descriptors, the piece offsets
// and the text, so a single BXM_FREE releases it all. The pointers lead into that same block, so
// an entry must not be copied bytewise to another place.
struct nlsCacheEntry {
  nlsCacheEntry* next;
  nlsCacheEntry* prev;
  unsigned msgNum;
  int severity;
  char response[NL_RESP_MAX + 1];
  int prefixLen;
  uint32_t bodyLen;
  // Also 0 for a printf body, where order, desc and pieceOff are not used.
  int k;                // inserts of an encoded body
  const uint8_t* order; // k order bytes (in the body)
  nlsDesc* desc;        // k descriptors
  uint32_t* pieceOff;   // k + 1 template pieces, from the body's start
  char* text;           // prefix, body, terminator
  const char* body() const { return text + prefixLen; }
};

namespace {

nlsGlobal gGlobal;
// Null before nlGlobalInit and after nlGlobalTerm, when the lock calls do nothing. The same thread
// takes it again while holding it, for example when NLInit calls nlSetErrorLogName or a callback
// prints, so it has to allow nested acquisition.
pkMutex* gMutex = nullptr;

// Texts longer than this are taken for a damaged repository.
constexpr uint32_t kBodyMax = 65535;

const char* safe(const char* s) { return s ? s : ""; }

void reportf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Longer reports are cut to the buffer. This can run with the catalogue lock held, and the E
// callback it may reach runs under that lock too.
void reportf(const char* fmt, ...) {
  char buf[NL_OUTBUF_SIZE];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  nlReportText(buf);
}

// ---------------------------------------------------------------------------
// Output that never runs past its buffer.

struct Out {
  char* buf;
  size_t cap;  // bytes, terminator included
  size_t len;
  // While cap is not 0, len stays below cap and buf[len] is the terminator. With cap 0 nothing is
  // written, so buf may then point just past an area.
  Out(char* b, size_t c) : buf(b), cap(c), len(0) {
    if (cap) buf[0] = '\0';
  }
  size_t room() const { return cap ? cap - 1 - len : 0; }
  void put(const char* s, size_t n) {
    // Text that does not fit is cut without an error; the callers see only the shorter len.
    if (n > room()) n = room();
    if (!n) return;
    memcpy(buf + len, s, n);
    len += n;
    buf[len] = '\0';
  }
  void put(const char* s) { put(s, strlen(s)); }
  void putc(char c) { put(&c, 1); }
};

// ---------------------------------------------------------------------------
// printf conversions.

enum LenMod { LM_NONE, LM_HH, LM_H, LM_L, LM_LL, LM_BIGL, LM_J, LM_Z, LM_T };
enum ConvClass { CC_PCT, CC_INT, CC_UINT, CC_CHAR, CC_WCHAR, CC_STR, CC_WSTR, CC_PTR, CC_DBL, CC_N };

struct Conv {
  size_t len;  // bytes of the specification
  char flags[8];
  int nflags;
  bool widthStar;
  int width;  // -1: none
  bool precStar;
  int prec;   // -1: none
  // How many int arguments must be taken before the value: 2 for "%*.*f". parseEncoded compares it
  // with the descriptor's extra count.
  int stars;
  LenMod lm;
  char conv;
  ConvClass cls;
};

// Limits a width or precision to the size of the output buffer, since more could not be shown, and
// keeps the digits that buildSpec prints to a bounded number.
int clampNum(long v) { return v > NL_OUTBUF_SIZE ? NL_OUTBUF_SIZE : (int)v; }

// Parses the conversion at p (p[0] == '%').  Windows length prefixes
// (I64, I32, I) are taken too.
bool parseConv(const char* p, Conv* c) {
  memset(c, 0, sizeof *c);
  c->width = c->prec = -1;
  size_t i = 1;
  // The test for the terminator comes first because strchr also finds the terminating NUL and
  // would let the scan run past the end of the text.
  while (p[i] && strchr("-+ #0", p[i])) {
    // Repeated flags are kept once, so at most the five different ones are stored and "%-----d"
    // cannot fill the array.
    if (c->nflags < (int)sizeof c->flags - 1 && !memchr(c->flags, p[i], c->nflags)) c->flags[c->nflags++] = p[i];
    ++i;
  }
  if (p[i] == '*') {
    c->widthStar = true;
    ++c->stars;
    ++i;
  } else if (p[i] >= '0' && p[i] <= '9') {
    long w = 0;
    while (p[i] >= '0' && p[i] <= '9') {
      // Further digits are skipped but no longer added, so a very long number cannot overflow:
      // nine 9s stop at 999999 and clampNum reduces the rest.
      if (w < 100000) w = w * 10 + (p[i] - '0');
      ++i;
    }
    c->width = clampNum(w);
  }
  if (p[i] == '.') {
    ++i;
    if (p[i] == '*') {
      c->precStar = true;
      ++c->stars;
      ++i;
    } else {
      // A point without digits means precision 0, as in C.
      long v = 0;
      while (p[i] >= '0' && p[i] <= '9') {
        if (v < 100000) v = v * 10 + (p[i] - '0');
        ++i;
      }
      c->prec = clampNum(v);
    }
  }
  bool wide = false;
  switch (p[i]) {
    case 'h':
      if (p[i + 1] == 'h') { c->lm = LM_HH; i += 2; } else { c->lm = LM_H; ++i; }
      break;
    case 'l':
      if (p[i + 1] == 'l') { c->lm = LM_LL; i += 2; } else { c->lm = LM_L; ++i; }
      break;
    case 'L': c->lm = LM_BIGL; ++i; break;
    case 'q': c->lm = LM_LL; ++i; break;
    case 'j': c->lm = LM_J; ++i; break;
    case 'z': c->lm = LM_Z; ++i; break;
    case 't': c->lm = LM_T; ++i; break;
    case 'w': wide = true; ++i; break;
    case 'I':
      if (p[i + 1] == '6' && p[i + 2] == '4') { c->lm = LM_LL; i += 3; }
      else if (p[i + 1] == '3' && p[i + 2] == '2') { c->lm = LM_NONE; i += 3; }
      else { c->lm = LM_Z; ++i; }
      break;
    default: break;
  }
  char cv = p[i];
  switch (cv) {
    case '%': c->cls = CC_PCT; break;
    case 'd': case 'i': c->cls = CC_INT; break;
    case 'o': case 'u': case 'x': case 'X': c->cls = CC_UINT; break;
    case 'c': c->cls = (wide || c->lm == LM_L) ? CC_WCHAR : CC_CHAR; break;
    case 'C': c->cls = CC_WCHAR; break;
    case 's': c->cls = (wide || c->lm == LM_L) ? CC_WSTR : CC_STR; break;
    case 'S': c->cls = CC_WSTR; break;
    case 'p': c->cls = CC_PTR; break;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A': c->cls = CC_DBL; break;
    case 'n': c->cls = CC_N; break;
    // An unknown letter or the end of the text fails here. fmtPrintf then shows the percent sign
    // as text, while parseEncoded refuses the message.
    default: return false;
  }
  c->conv = cv;
  c->len = i + 1;
  return true;
}

// What one formatted conversion gave, for the event-log insert items.
struct Rec {
  int desc;        // descriptor (encoded body) or conversion number
  char conv;
  int vkind;       // descriptor's value kind, -1 for a printf body
  // The value after the length modifier has been applied, sign-extended for signed conversions.
  // Floating-point and text conversions leave it 0.
  uint64_t num;
  // Points at the caller's argument or into the work buffers, so it may be used only while both
  // still exist.
  const char* raw; // the argument of a text conversion
  char text[48];   // the formatted value of a pointer conversion
};

// Builds the clean specification: flags, resolved width and precision, a
// C99 length and the conversion.
void buildSpec(char* spec, const Conv& c, bool left, int width, int prec, const char* len, char conv) {
  // The message's own specification is not handed to snprintf. Rebuilding it gives the resolved
  // width and precision, and a length that matches the type fmtOne passes: "%-*hd" with width 6
  // becomes "%-6lld".
  char* s = spec;
  *s++ = '%';
  for (int i = 0; i < c.nflags; ++i) *s++ = c.flags[i];
  // A negative width argument means left alignment; the flag is added only if the text did not
  // already have it.
  if (left && !memchr(c.flags, '-', c.nflags)) *s++ = '-';
  if (width >= 0) s += sprintf(s, "%d", width);
  if (prec >= 0) s += sprintf(s, ".%d", prec);
  while (*len) *s++ = *len++;
  *s++ = conv;
  *s = '\0';
}

// Formats straight into the free part of the output. T must be exactly the type that buildSpec's
// length and conversion describe, since snprintf cannot check it.
template <typename T>
void emit(Out& o, const char* spec, T value) {
  char dummy[1];
  char* dst = o.cap ? o.buf + o.len : dummy;
  // The free room plus the terminator. Without a buffer, snprintf writes just a NUL into dummy.
  size_t room = o.cap ? o.room() + 1 : 1;
  int n = snprintf(dst, room, spec, value);
  if (n < 0) {
    // A failed snprintf may have left partial text, so the terminator is put back at the old end.
    if (o.cap) o.buf[o.len] = '\0';
    return;
  }
  // snprintf returns the length it wanted, not what it stored. With room 10 and a result of 25,
  // len grows by 9.
  if (o.cap) o.len += (size_t)n < room ? (size_t)n : room - 1;
}

// Formats one conversion, taking its arguments.
void fmtOne(const Conv& c, va_list* ap, Out& o, Rec* rec) {
  bool left = false;
  int width = c.width, prec = c.prec;
  // Arguments must be taken in the order width, precision, value, even if the output is already
  // full, or every later conversion would read the wrong one.
  if (c.widthStar) {
    int w = va_arg(*ap, int);
    if (w < 0) {
      left = true;
      // The smallest int has no positive counterpart, so it is replaced before the sign is turned.
      w = w == INT32_MIN ? NL_OUTBUF_SIZE : -w;
    }
    width = clampNum(w);
  }
  if (c.precStar) {
    int pv = va_arg(*ap, int);
    // A negative precision argument counts as none given, as C defines it.
    prec = pv < 0 ? -1 : clampNum(pv);
  }
  char spec[48];
  if (rec) {
    rec->conv = c.conv;
    rec->num = 0;
    rec->raw = nullptr;
    rec->text[0] = '\0';
  }
  switch (c.cls) {
    case CC_INT: {
      long long v;
      switch (c.lm) {
        // Small types arrive promoted to int, and the cast brings back their range: 300 under
        // "%hhd" becomes 44.
        case LM_HH: v = (signed char)va_arg(*ap, int); break;
        case LM_H: v = (short)va_arg(*ap, int); break;
        case LM_L: v = va_arg(*ap, long); break;
        case LM_LL: case LM_BIGL: v = va_arg(*ap, long long); break;
        case LM_J: v = va_arg(*ap, intmax_t); break;
        case LM_Z: case LM_T: v = va_arg(*ap, ptrdiff_t); break;
        default: v = va_arg(*ap, int); break;
      }
      // Every signed length has been widened to long long by now, so one specification serves them
      // all.
      buildSpec(spec, c, left, width, prec, "ll", c.conv);
      emit(o, spec, v);
      if (rec) rec->num = (uint64_t)v;
      break;
    }
    case CC_UINT: {
      unsigned long long v;
      switch (c.lm) {
        case LM_HH: v = (unsigned char)va_arg(*ap, unsigned); break;
        case LM_H: v = (unsigned short)va_arg(*ap, unsigned); break;
        case LM_L: v = va_arg(*ap, unsigned long); break;
        case LM_LL: case LM_BIGL: v = va_arg(*ap, unsigned long long); break;
        case LM_J: v = va_arg(*ap, uintmax_t); break;
        case LM_Z: case LM_T: v = va_arg(*ap, size_t); break;
        default: v = va_arg(*ap, unsigned); break;
      }
      buildSpec(spec, c, left, width, prec, "ll", c.conv);
      emit(o, spec, v);
      if (rec) rec->num = v;
      break;
    }
    case CC_CHAR:
    case CC_WCHAR: {
      int v = va_arg(*ap, int);
      // A wide character above 0xFF becomes a question mark; a lower one is passed on as a single
      // byte.
      unsigned char ch = (c.cls == CC_WCHAR && (v < 0 || v > 0xFF)) ? '?' : (unsigned char)v;
      buildSpec(spec, c, left, width, -1, "", 'c');
      emit(o, spec, (int)ch);
      if (rec) rec->num = ch;
      break;
    }
    case CC_STR: {
      const char* s = va_arg(*ap, const char*);
      if (!s) s = "(null)";
      buildSpec(spec, c, left, width, prec, "", 's');
      emit(o, spec, s);
      // Records the whole argument, so the log item is not shortened by the precision or padded by
      // the width used in the text.
      if (rec) rec->raw = s;
      break;
    }
    case CC_WSTR: {
      const char16_t* ws = va_arg(*ap, const char16_t*);
      char narrow[NL_OUTBUF_SIZE];
      size_t n = 0;
      if (!ws) {
        strcpy(narrow, "(null)");
      } else {
        // Reads 16-bit units up to the terminator or the buffer's end. Each unit below 0x100 is
        // taken as one byte and each other unit becomes a question mark, so a surrogate pair gives
        // two.
        for (; ws[n] && n < sizeof narrow - 1; ++n) narrow[n] = ws[n] < 0x100 ? (char)ws[n] : '?';
        narrow[n] = '\0';
      }
      buildSpec(spec, c, left, width, prec, "", 's');
      emit(o, spec, (const char*)narrow);
      break;
    }
    case CC_PTR: {
      void* v = va_arg(*ap, void*);
      buildSpec(spec, c, left, width, -1, "", 'p');
      emit(o, spec, v);
      if (rec) {
        rec->num = (uint64_t)(uintptr_t)v;
        snprintf(rec->text, sizeof rec->text, "%p", v);
      }
      break;
    }
    case CC_DBL: {
      if (c.lm == LM_BIGL) {
        long double v = va_arg(*ap, long double);
        buildSpec(spec, c, left, width, prec, "L", c.conv);
        emit(o, spec, v);
      } else {
        double v = va_arg(*ap, double);
        buildSpec(spec, c, left, width, prec, "", c.conv);
        emit(o, spec, v);
      }
      break;
    }
    case CC_N:
      // Never store through a pointer handed to a text from a file.
      (void)va_arg(*ap, void*);
      break;
    case CC_PCT:
      o.putc('%');
      break;
  }
}

// A printf body.
void fmtPrintf(const char* fmt, va_list* ap, Out& o, std::vector<Rec>* recs) {
  // Numbers only the conversions that take a value; "%%" and unknown ones do not count.
  int seq = 0;
  for (const char* p = fmt; *p;) {
    if (*p != '%') {
      const char* q = strchr(p, '%');
      size_t n = q ? (size_t)(q - p) : strlen(p);
      o.put(p, n);
      p += n;
      continue;
    }
    Conv c;
    // An unknown conversion takes no argument. Only its percent sign is put out here and the rest
    // follows as plain text, so "100%" at the end of a message shows unchanged.
    if (!parseConv(p, &c)) {
      o.putc('%');
      ++p;
      continue;
    }
    p += c.len;
    if (c.cls == CC_PCT) {
      o.putc('%');
      continue;
    }
    Rec r;
    r.desc = seq++;
    r.vkind = -1;
    fmtOne(c, ap, o, recs ? &r : nullptr);
    if (recs) recs->push_back(r);
  }
}

// Where a message is built: the private buffers, or a block of its own for
// a print nested inside another (from an output callback).
struct Work {
  char* out;
  char* insArea;
  char** insText;
};

// Allocated instead of placed on the stack; WorkScope frees it when the nested print ends.
struct WorkBlock {
  char out[NL_OUTBUF_SIZE];
  char insArea[NL_INSERT_AREA];
  char* insText[NL_MAX_INSERTS];
};

// An encoded body: each argument fills the descriptor its order byte names;
// the output is piece 0, insert 0, piece 1, ... in descriptor order.
void fmtEncoded(const nlsCacheEntry* e, va_list* ap, Out& o, const Work& w, std::vector<Rec>* recs) {
  // With order 1 0, arguments "a" and "b" and the pieces "Two ", " then " and a newline, "a" fills
  // descriptor 1 and "b" descriptor 0, giving "Two b then a". Formatting must follow call order
  // because a va_list can only be read forward; the output is put together afterwards.
  static char empty[1] = "";
  const char* body = e->body();
  // Gives every insert a valid text in advance, for those that find no room in the area.
  for (int d = 0; d < e->k; ++d) w.insText[d] = empty;
  size_t used = 0;
  std::vector<Rec> byDesc;
  if (recs) byDesc.resize(e->k);
  for (int j = 0; j < e->k; ++j) {
    int d = e->order[j];
    Conv c;
    parseConv(body + e->desc[d].convOff, &c);  // checked when the message was read
    // Kind 3 is one 64-bit argument, whatever length the conversion names.
    if (e->desc[d].kind == 3 && (c.cls == CC_INT || c.cls == CC_UINT)) c.lm = LM_LL;
    // May reach 0 when earlier inserts have filled the area. fmtOne then still takes the
    // arguments, and the insert stays empty.
    size_t cap = NL_INSERT_AREA - used;
    Out io(w.insArea + used, cap);
    Rec* r = recs ? &byDesc[d] : nullptr;
    if (r) {
      r->desc = d;
      r->vkind = e->desc[d].kind;
    }
    fmtOne(c, ap, io, r);
    if (cap) {
      w.insText[d] = w.insArea + used;
      // The terminator stays in the area, since each insert is later used as a text of its own.
      used += io.len + 1;
    }
    // A text item of a value that is not a text carries its formatted insert.
    if (r && !r->raw && !r->text[0]) r->raw = w.insText[d];
  }
  o.put(body + e->pieceOff[0]);
  for (int d = 0; d < e->k; ++d) {
    o.put(w.insText[d]);
    o.put(body + e->pieceOff[d + 1]);
  }
  if (recs) recs->insert(recs->end(), byDesc.begin(), byDesc.end());
}

// Builds the message into w.out: the prefix, then the formatted body.
// Returns the length of the formatted body (prefix not counted).
size_t buildMsg(const nlsCacheEntry* e, va_list ap, const Work& w, std::vector<Rec>* recs) {
  Out o(w.out, NL_OUTBUF_SIZE);
  o.put(e->text, e->prefixLen);
  va_list aq;
  // Works on a copy, so the caller's argument list can still be used after the call.
  va_copy(aq, ap);
  if (e->bodyLen > 0) {
    // The form byte decides: 0 is an encoded body, any other value a printf text that starts at
    // the next byte.
    if (e->body()[0] != 0)
      fmtPrintf(e->body() + 1, &aq, o, recs);
    else
      fmtEncoded(e, &aq, o, w, recs);
  }
  va_end(aq);
  return o.len - e->prefixLen;
}

// The raw text: prefix and body with the conversions in place.
void rawText(const nlsCacheEntry* e, char* buf) {
  Out o(buf, NL_OUTBUF_SIZE);
  o.put(e->text, e->prefixLen);
  if (!e->bodyLen) return;
  const char* body = e->body();
  // A printf text is copied as it stands, so its "%%" stays doubled. For an encoded body the
  // conversions are put back between the pieces without their positions: "Two %2$s then %1$s"
  // reads "Two %s then %s".
  if (body[0] != 0) {
    o.put(body + 1);
    return;
  }
  o.put(body + e->pieceOff[0]);
  for (int d = 0; d < e->k; ++d) {
    o.put(body + e->desc[d].convOff);
    o.put(body + e->pieceOff[d + 1]);
  }
}

// ---------------------------------------------------------------------------
// The repository.

// Checks an encoded body and records where its parts are.
bool parseEncoded(nlsCacheEntry* e) {
  // Layout: a 0 byte, the count k, k order bytes, k descriptors of two bytes and a conversion,
  // then k + 1 pieces, with conversions and pieces NUL-terminated. For k = 2 with conversions "%s"
  // and pieces of 4, 6 and 1 characters, the conversions start at 6 and 11 and the pieces at 14,
  // 19 and 26, ending at byte 28.
  const char* body = e->body();
  uint32_t len = e->bodyLen;
  int k = e->k;
  uint32_t pos = 2;
  if (pos + (uint32_t)k > len) return false;
  e->order = (const uint8_t*)body + pos;
  bool seen[256] = {};
  for (int j = 0; j < k; ++j) {
    uint8_t d = e->order[j];
    // Each descriptor must be named exactly once. A repeated one would leave another unfilled and
    // change which argument goes where.
    if (d >= k || seen[d]) return false;
    seen[d] = true;
  }
  pos += k;
  auto cstr = [&](uint32_t* off) {
    // The terminator has to lie inside the body, so a text cut off at the end is refused, not read
    // on into what follows.
    const void* z = pos < len ? memchr(body + pos, 0, len - pos) : nullptr;
    if (!z) return false;
    *off = pos;
    pos = (uint32_t)((const char*)z - body) + 1;
    return true;
  };
  for (int d = 0; d < k; ++d) {
    if (pos + 2 > len) return false;
    nlsDesc& ds = e->desc[d];
    ds.extra = (uint8_t)body[pos];
    ds.kind = (uint8_t)body[pos + 1];
    pos += 2;
    if (ds.extra > 2 || ds.kind > 3 || !cstr(&ds.convOff)) return false;
    const char* conv = body + ds.convOff;
    Conv c;
    // The conversion must make up the whole text. The formatter relies on this check and ignores
    // parseConv's result later.
    if (conv[0] != '%' || !parseConv(conv, &c) || c.len != strlen(conv)) return false;
    // The number of stars has to agree with the descriptor. "%%" is refused because it takes no
    // value, and "%n" because it would store through an argument.
    if (c.cls == CC_PCT || c.cls == CC_N || c.stars != ds.extra) return false;
    bool text = c.cls == CC_STR || c.cls == CC_WSTR || c.cls == CC_PTR;
    bool wideInt = (c.cls == CC_INT || c.cls == CC_UINT) && (c.lm == LM_LL || c.lm == LM_J || c.lm == LM_BIGL);
    bool anyInt = c.cls == CC_INT || c.cls == CC_UINT;
    bool narrowInt = (anyInt && !wideInt) || c.cls == CC_CHAR || c.cls == CC_WCHAR;
    // Kinds 0 to 2 are one 32-bit argument (a number, a character or a
    // text's address), kind 3 one 64-bit argument.
    bool fits = ds.kind == 3 ? (anyInt || c.cls == CC_DBL) : (text || narrowInt);
    if (!fits) return false;
  }
  for (int p = 0; p <= k; ++p)
    if (!cstr(&e->pieceOff[p])) return false;
  return true;
}

void convertTexts(nlsCacheEntry* e) {
  // Converts each part separately, because the NULs between them end a text. The offsets are not
  // worked out again, so the conversion must keep every length.
  char* body = e->text + e->prefixLen;
  if (body[0] != 0) {
    psReposTextToAnsi(body + 1);
  } else {
    for (int d = 0; d < e->k; ++d) psReposTextToAnsi(body + e->desc[d].convOff);
    for (int p = 0; p <= e->k; ++p) psReposTextToAnsi(body + e->pieceOff[p]);
  }
  psReposTextToAnsi(e->response);
}

bool readAt(FILE* f, long long off, void* buf, size_t n) {
  if (!f || off < 0 || fseek(f, (long)off, SEEK_SET) != 0) return false;
  // A request for 0 bytes succeeds once the seek does.
  return n == 0 || fread(buf, 1, n, f) == n;
}

// Where the index ends: at the lowest record any entry names (the file's
// end at most).
void findIndexEnd(nlsPrivData* pd) {
  FILE* f = pd->reposStream;
  // Both sizes are reset first, so a seek that fails leaves an empty index and not the limits of
  // an earlier repository.
  pd->reposSize = 0;
  pd->indexEnd = 0;
  if (fseek(f, 0, SEEK_END) != 0) return;
  long size = ftell(f);
  if (size < 0 || fseek(f, 64, SEEK_SET) != 0) return;
  pd->reposSize = size;
  long limit = size;
  long off = 64;
  unsigned char b[2];
  // With first entry 4, the limit drops to byte 192; the zero entries up to there are read as gaps
  // and indexEnd becomes 192.
  while (off + 2 <= limit && fread(b, 1, 2, f) == 2) {
    unsigned idx = b[0] | (b[1] << 8);
    if (idx) {
      long start = (long)(idx - 1) * NL_RECORD_SIZE;
      // An entry that points at or before itself would place records inside the index. The scan
      // then stops right after that entry, so indexEnd does not fall below what has been read.
      if (start < limit) limit = start < off + 2 ? off + 2 : start;
    }
    off += 2;
  }
  pd->indexEnd = off;
}

// The record number of message n; 0 when there is none.
unsigned readIndex(nlsPrivData* pd, unsigned n) {
  // Message 33 has its entry at 64 + 2 * 32 = 128. With an index ending at 192, message 65 would
  // read from 192 and is reported as not found.
  long long off = 64 + 2 * ((long long)n - 1);
  TRACE(TR_NLS, "ReadIndex: indexOffset = %u\n", (unsigned)off);
  // Past the index lie message records: a number beyond the highest one
  // must not take message bytes for its index entry.  Number 0 has no entry
  // (its place is in the control record).
  if (n == 0 || (off >= pd->indexEnd && off + 2 <= pd->reposSize)) {
    TRACE(TR_NLS, "ReadIndex: msgIndex = %u\n", 0u);
    reportf("VQS0106E ReadIndex: Message index not found for message %u.\n", n);
    return 0;
  }
  unsigned char b[2];
  // An entry past the end of the file gets here and fails to read, which gives the read error and
  // not the message for a missing number.
  if (!readAt(pd->reposStream, off, b, 2)) {
    reportf("VQS0105E ReadIndex: Error trying to read index for message %u from repository '%s'.\n", n,
            safe(pd->reposPath));
    return 0;
  }
  unsigned idx = b[0] | (b[1] << 8);
  TRACE(TR_NLS, "ReadIndex: msgIndex = %u\n", idx);
  if (!idx) reportf("VQS0106E ReadIndex: Message index not found for message %u.\n", n);
  return idx;
}

nlsCacheEntry* readMsg(nlsPrivData* pd, unsigned n, unsigned idx) {
  FILE* f = pd->reposStream;
  const char* path = safe(pd->reposPath);
  // Record numbers start at 1. The caller passes only an idx other than 0, which the subtraction
  // depends on.
  unsigned long recOff = (unsigned long)(idx - 1) * NL_RECORD_SIZE;
  TRACE(TR_NLS, "ReadMsg: recOffset = %lu (%lX)\n", recOff, recOff);
  if (fseek(f, (long)recOff, SEEK_SET) != 0) {
    reportf("VQS0107E ReadMsg: Error trying to read header for message %u from repository '%s'.\n", n, path);
    return nullptr;
  }
  std::vector<char> body;
  char resp[NL_RESP_MAX + 1] = "";
  int severity = -1;
  int prefixLen = 0;
  bool more = true;
  // Pieces follow each other in the file without padding, so one seek is enough and the loop reads
  // on while the top header bit is set.
  while (more) {
    unsigned char h[2];
    if (fread(h, 1, 2, f) != 2) {
      reportf("VQS0107E ReadMsg: Error trying to read header for message %u from repository '%s'.\n", n, path);
      return nullptr;
    }
    unsigned hdr = h[0] | (h[1] << 8);
    // From the low end: 8 bits of length, 3 of response length, 4 of severity. Header 0x321C gives
    // 28, 2 and 6.
    unsigned len = hdr & 0xFF, rlen = (hdr >> 8) & 7, sev = (hdr >> 11) & 15;
    more = (hdr & 0x8000) != 0;
    TRACE(TR_NLS, "ReadMsg: Msg hdr = %04hX : %02X %02X\n", (unsigned short)hdr, h[0], h[1]);
    TRACE(TR_NLS, "ReadMsg: Severity = %X, Length = %d, resplen= %d\n", sev, (int)len, (int)rlen);
    // Checked on every piece, because the severity is later used as an index into the letters and
    // the callbacks.
    if (sev >= NL_SEV_COUNT) {
      reportf("VQS0107E ReadMsg: Error trying to read header for message %u from repository '%s'.\n", n, path);
      return nullptr;
    }
    // The first piece alone fixes the severity and, through it, whether there is a prefix.
    if (severity < 0) {
      severity = (int)sev;
      if (severity >= NL_SEV_K && severity <= NL_SEV_S) prefixLen = NL_PREFIX_LEN;
      TRACE(TR_NLS, "ReadMsg: prefixLen = %d\n", prefixLen);
    }
    if (rlen) {
      char r[NL_RESP_MAX];
      if (fread(r, 1, rlen, f) != rlen) {
        reportf("VQS0119E ReadMsg: Error trying to read response string for message %u from repository '%s'.\n", n,
                path);
        return nullptr;
      }
      // rlen has three bits, so it is at most 7. If several pieces carry a response, the last one
      // wins.
      memcpy(resp, r, rlen);
      resp[rlen] = '\0';
    }
    size_t at = body.size();
    // Checked before the buffer grows, so a damaged file with endless continuation bits ends here.
    if (at + len > kBodyMax) {
      reportf("VQS0108E ReadMsg: Error trying to read text for message %u from repository '%s'.\n", n, path);
      return nullptr;
    }
    body.resize(at + len);
    if (len && fread(body.data() + at, 1, len, f) != len) {
      reportf("VQS0108E ReadMsg: Error trying to read text for message %u from repository '%s'.\n", n, path);
      return nullptr;
    }
  }
  // Even an empty message has its form byte, so no bytes at all means a damaged record.
  if (body.empty()) {
    reportf("VQS0108E ReadMsg: Error trying to read text for message %u from repository '%s'.\n", n, path);
    return nullptr;
  }
  int k = body[0] == 0 && body.size() >= 2 ? (unsigned char)body[1] : 0;
  if (body[0] == 0 && body.size() < 2) {
    reportf("VQS0108E ReadMsg: Error trying to read text for message %u from repository '%s'.\n", n, path);
    return nullptr;
  }
  size_t descBytes = sizeof(nlsDesc) * (size_t)k;
  size_t pieceBytes = sizeof(uint32_t) * (size_t)(k + 1);
  size_t textBytes = (size_t)prefixLen + body.size() + 1;
  // The one block for everything. Descriptors and offsets come before the text because they need
  // alignment and the characters do not.
  auto* e = (nlsCacheEntry*)BXM_ALLOC(sizeof(nlsCacheEntry) + descBytes + pieceBytes + textBytes);
  if (!e) {
    reportf("VQS0109E ReadMsg: Insufficient memory for allocation of message structure.\n");
    return nullptr;
  }
  memset(e, 0, sizeof *e);
  char* p = (char*)(e + 1);
  e->desc = (nlsDesc*)p;
  e->pieceOff = (uint32_t*)(p + descBytes);
  e->text = p + descBytes + pieceBytes;
  e->msgNum = n;
  e->severity = severity;
  memcpy(e->response, resp, sizeof resp);
  e->prefixLen = prefixLen;
  e->bodyLen = (uint32_t)body.size();
  e->k = k;
  // Only the last four digits are shown: message 12345 of severity E starts "VQS2345E ". The
  // terminator written here is overwritten by the body copied next.
  if (prefixLen) snprintf(e->text, NL_PREFIX_LEN + 1, "VQS%04u%c ", n % 10000, NL_SEV_LETTERS[severity]);
  memcpy(e->text + prefixLen, body.data(), body.size());
  e->text[prefixLen + body.size()] = '\0';
  // Has to follow the copy, as the order pointer and the offsets refer to the entry's own text and
  // not to the temporary body.
  if (body[0] == 0 && !parseEncoded(e)) {
    BXM_FREE(e);
    reportf("VQS0108E ReadMsg: Error trying to read text for message %u from repository '%s'.\n", n, path);
    return nullptr;
  }
  // Runs after the checks, so the layout is judged on the bytes from the file. Each entry is
  // converted once, when it is read.
  if (gGlobal.convertRepos) convertTexts(e);
  return e;
}

// ---------------------------------------------------------------------------
// The cache ring (head: most recently used; head->prev: least).

void ringUnlink(nlsPrivData* pd, nlsCacheEntry* e) {
  // An entry that is its own neighbour is the last one, and the ring becomes empty. Unlinking does
  // not free it.
  if (e->next == e) {
    pd->cacheHead = nullptr;
  } else {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    if (pd->cacheHead == e) pd->cacheHead = e->next;
  }
  e->next = e->prev = nullptr;
}

void ringPushHead(nlsPrivData* pd, nlsCacheEntry* e) {
  nlsCacheEntry* h = pd->cacheHead;
  if (!h) {
    e->next = e->prev = e;
  } else {
    e->next = h;
    // The old head's prev is the tail, so the new entry goes between the two and becomes the head;
    // the tail stays the least recently used.
    e->prev = h->prev;
    h->prev->next = e;
    h->prev = e;
  }
  pd->cacheHead = e;
}

int ringCount(nlsPrivData* pd) {
  int n = 0;
  if (nlsCacheEntry* h = pd->cacheHead) {
    nlsCacheEntry* e = h;
    do {
      ++n;
      e = e->next;
    } while (e != h);
  }
  return n;
}

void cacheFlush(nlsPrivData* pd) {
  while (nlsCacheEntry* e = pd->cacheHead) {
    TRACE(TR_NLS, "Flushing cache entry for message: %d\n", (int)e->msgNum);
    ringUnlink(pd, e);
    BXM_FREE(e);
  }
}

// Message n, from the cache or the repository; null when missing.  Under
// the catalogue mutex.
nlsCacheEntry* findMsg(nlsPrivData* pd, unsigned n) {
  TRACE(TR_NLS, "Searching for message number: %d\n", (int)n);
  // A hit moves the entry to the front, so eviction order follows use and not the time of reading.
  // The pointer returned is good only until a later call evicts or flushes the entry.
  if (nlsCacheEntry* h = pd->cacheHead) {
    nlsCacheEntry* e = h;
    do {
      if (e->msgNum == n) {
        TRACE(TR_NLS, "Found message: %d in cache.\n", (int)n);
        if (e != h) {
          ringUnlink(pd, e);
          ringPushHead(pd, e);
        }
        return e;
      }
      e = e->next;
    } while (e != h);
  }
  unsigned idx = readIndex(pd, n);
  if (!idx) return nullptr;
  // Read before anything is evicted, so a message that cannot be read leaves the cache as it was.
  nlsCacheEntry* e = readMsg(pd, n, idx);
  if (!e) return nullptr;
  int count = ringCount(pd);
  // Makes room for one: with size 3 and three entries, one goes and the new one makes three again.
  // With size 0 or less the ring is emptied first, yet the new entry is still added, because the
  // caller needs it.
  while (count > 0 && count >= pd->cacheSize) {
    nlsCacheEntry* last = pd->cacheHead->prev;
    TRACE(TR_NLS, "Deleting message: %d from the cache.\n", (int)last->msgNum);
    ringUnlink(pd, last);
    BXM_FREE(last);
    --count;
  }
  TRACE(TR_NLS, "Adding message: %d to the cache.\n", (int)n);
  ringPushHead(pd, e);
  return e;
}

// ---------------------------------------------------------------------------
// Building and routing.

struct Guard {
  // Declared before WorkScope in the print functions, so it is destroyed after it and the buffers
  // are given back while the lock is still held.
  Guard() { nlCatLock(); }
  ~Guard() { nlCatUnlock(); }
};

// The buffers for one print: the private ones, or a block of its own when
// a print is already in progress.
struct WorkScope {
  nlsPrivData* pd;
  WorkBlock* block = nullptr;
  Work w{};
  bool ok = true;
  explicit WorkScope(nlsPrivData* p) : pd(p) {
    // The lock is held for the whole life of a scope, so a depth above 0 means a print further up
    // the same call chain is using the private buffers.
    if (pd->depth++ == 0) {
      w = {pd->outBuf, pd->insertArea, pd->insertText};
    } else {
      block = (WorkBlock*)BXM_ALLOC(sizeof(WorkBlock));
      if (block)
        w = {block->out, block->insArea, block->insText};
      else
        ok = false;
    }
  }
  ~WorkScope() {
    if (block) BXM_FREE(block);
    // The depth goes down even when the allocation failed, to match the increment in the
    // constructor.
    --pd->depth;
  }
};

bool clientIsApi() {
  // Without an option view the client counts as not being of this type, and output goes ahead.
  nlOptView* v = nlGetOptView();
  return v && v->clitype == 5;
}

void toStdout(const char* text) {
  if (gGlobal.displayInOem) {
    size_t n = strlen(text);
    char* copy = (char*)BXM_ALLOC(n + 1);
    // If there is no memory for the copy, the text is still printed, just without the OEM path.
    if (copy) {
      memcpy(copy, text, n + 1);
      psPrintOem(copy);
      BXM_FREE(copy);
      return;
    }
  }
  fputs(text, stdout);
}

void toCallback(int sev, const char* text) {
  nlOutputFn fn = gGlobal.outputFn[sev];
  if (fn)
    fn(text);
  else
    toStdout(text);
}

// The schedule log and the error log for a finished text.
void toLogs(nlsPrivData* pd, unsigned num, int sev, const char* text, bool sched) {
  // The number is saved and put back because the log functions can lead to another print, which
  // sets its own.
  unsigned saved = pd->curMsgNum;
  pd->curMsgNum = num;
  if (sched && gGlobal.schedMode && nlGetOptView()) LogSchedMsg(text);
  // Only W and the severities after it reach the error log, and only while a log name is set.
  if (sev >= NL_SEV_W && pd->errLogName && pd->errLogName[0]) LogMsg(text);
  pd->curMsgNum = saved;
}

// The common print path; stream null means the severity's callback.
int printMsg(FILE* stream, bool toStream, unsigned num, va_list ap) {
  nlsPrivData* pd = gGlobal.priv;
  if (!pd) return 0;
  Guard g;
  nlsCacheEntry* e = findMsg(pd, num);
  if (!e) return 0;
  WorkScope ws(pd);
  if (!ws.ok) return 0;
  // Copied out now: once the logs and callbacks run, the entry may be gone, so only this copy and
  // the work buffer are used from there on.
  int sev = e->severity;
  int len = (int)buildMsg(e, ap, ws.w, nullptr);
  // e may be evicted by prints made from the logs or callbacks below.
  toLogs(pd, num, sev, ws.w.out, true);
  if (toStream) {
    if (!stream) stream = stdout;
    // For this client type the standard streams are left alone, while any other stream still gets
    // the text.
    if (!(clientIsApi() && (stream == stdout || stream == stderr))) fputs(ws.w.out, stream);
  } else if (!clientIsApi()) {
    toCallback(sev, ws.w.out);
  }
  // Counts the body without the prefix, unlike buildToBuffer, which returns the length of the
  // whole text.
  return len;
}

// Builds into the caller's buffer; W, E, S and L still reach the error log.
int buildToBuffer(char* buf, unsigned num, va_list ap) {
  if (buf) buf[0] = '\0';
  nlsPrivData* pd = gGlobal.priv;
  if (!pd) return 0;
  Guard g;
  nlsCacheEntry* e = findMsg(pd, num);
  if (!e) return 0;
  WorkScope ws(pd);
  if (!ws.ok) return 0;
  int sev = e->severity;
  buildMsg(e, ap, ws.w, nullptr);
  toLogs(pd, num, sev, ws.w.out, false);
  // Checked after the logs, so in quiet mode, or without a buffer, an error still reaches the log
  // while the caller gets 0.
  if (gGlobal.quiet || !buf) return 0;
  size_t n = strlen(ws.w.out);
  // No size is passed in, so the caller's buffer has to hold NL_OUTBUF_SIZE bytes.
  memcpy(buf, ws.w.out, n + 1);
  return (int)n;
}

// The seam's formatter: the text with its prefix, bounded by size.
int seamFormat(char* buf, int size, unsigned num, va_list ap) {
  if (!buf || size <= 0) return 0;
  buf[0] = '\0';
  nlsPrivData* pd = gGlobal.priv;
  if (!pd) return 0;
  Guard g;
  nlsCacheEntry* e = findMsg(pd, num);
  if (!e) return 0;
  WorkScope ws(pd);
  if (!ws.ok) return 0;
  // Nothing is logged here and the quiet flag is not consulted, unlike in buildToBuffer.
  buildMsg(e, ap, ws.w, nullptr);
  size_t n = strlen(ws.w.out);
  if (n > (size_t)size - 1) n = (size_t)size - 1;
  memcpy(buf, ws.w.out, n);
  buf[n] = '\0';
  return (int)n;
}

int seamPrint(unsigned num, va_list ap) { return nlVPrintMsg(stdout, num, ap); }

void putBE16(char*& p, unsigned v) {
  *p++ = (char)((v >> 8) & 0xFF);
  *p++ = (char)(v & 0xFF);
}

// The server's severity code.
uint32_t serverSeverity(int sev) {
  switch (sev) {
    case NL_SEV_T: return 7;
    case NL_SEV_I: return 2;
    case NL_SEV_W: return 3;
    case NL_SEV_E: return 4;
    case NL_SEV_S: return 5;
    default: return 0;
  }
}

// The item a formatted conversion gives: kind and value; false for none.
bool itemOf(const Rec& r, int* kind, uintptr_t* value) {
  // A printf body has no stored kind, so the conversion letter decides. Floating-point conversions
  // give no item.
  if (r.vkind < 0) {
    switch (r.conv) {
      case 'c': *kind = NL_ITEM_BYTE; *value = (uintptr_t)(r.num & 0xFF); return true;
      case 'u': *kind = NL_ITEM_U16; *value = (uintptr_t)(r.num & 0xFFFF); return true;
      case 'd': case 'i': case 'o': case 'x': case 'X':
        *kind = NL_ITEM_U32; *value = (uintptr_t)(r.num & 0xFFFFFFFFu); return true;
      case 's': *kind = NL_ITEM_TEXT; *value = (uintptr_t)(r.raw ? r.raw : ""); return true;
      case 'p': *kind = NL_ITEM_TEXT; *value = (uintptr_t)r.text; return true;
      default: return false;
    }
  }
  if (r.vkind == 0) {
    *kind = NL_ITEM_TEXT;
    *value = (uintptr_t)(r.raw ? r.raw : r.text);
    return true;
  }
  if (r.vkind == 1 || r.vkind == 2) {
    *kind = NL_ITEM_U32;
    *value = (uintptr_t)(r.num & 0xFFFFFFFFu);
    return true;
  }
  // A 64-bit value has no item kind, so it shows only in the formatted text.
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public operations.

void nlCatLock() {
  if (gMutex) pkMutexAcquire(gMutex);
}

void nlCatUnlock() {
  if (gMutex) pkMutexRelease(gMutex);
}

void nlReportText(const char* text) {
  // Not routed through printMsg, as the text may report that a message could not be read, and
  // looking one up again would not help.
  nlOutputFn e = gGlobal.outputFn[NL_SEV_E];
  if (e)
    e(text);
  else
    fputs(text, stderr);
  TRACE(TR_NLS, "%s", text);
}

nlsGlobal* nlGetGlobal() { return &gGlobal; }

nlsGlobal* nlGlobalInit(nlOutputFn z, nlOutputFn t, nlOutputFn r, nlOutputFn k, nlOutputFn i, nlOutputFn w,
                        nlOutputFn e, nlOutputFn s, nlOutputFn l) {
  // A second start shuts the first one down, so its files, cache and mutex are released before the
  // memset clears the pointers.
  if (gGlobal.priv) nlGlobalTerm();
  memset(&gGlobal, 0, sizeof gGlobal);
  nlStrTableInit();
  nlStrTableFill();
  gGlobal.strTable = nlGetStrTable();
  auto* pd = (nlsPrivData*)BXM_CALLOC(1, sizeof(nlsPrivData));
  if (!pd) return nullptr;
  pd->errLogEnabled = 1;
  pd->schedLineDone = 1;
  gMutex = pkMutexCreate();
  if (!gMutex) {
    BXM_FREE(pd);
    return nullptr;
  }
  // The order must match the severity codes, because the array is indexed with the severity from
  // the message header.
  nlOutputFn fns[NL_SEV_COUNT] = {z, t, r, k, i, w, e, s, l};
  memcpy(gGlobal.outputFn, fns, sizeof fns);
  // Set once the mutex and the callbacks are in place, since the other operations take a non-null
  // priv as the sign that the catalogue can be used.
  gGlobal.priv = pd;
  nlSeamInstall(seamFormat, seamPrint);
  return &gGlobal;
}

void nlGlobalTerm() {
  // The seam goes first, so that callers using it no longer reach the formatter while its data is
  // taken apart.
  nlSeamInstall(nullptr, nullptr);
  if (nlsPrivData* pd = gGlobal.priv) {
    nlCatLock();
    cacheFlush(pd);
    if (pd->reposStream) fclose(pd->reposStream);
    if (pd->errLogStream) fclose(pd->errLogStream);
    if (pd->reposPath) BXM_FREE(pd->reposPath);
    if (pd->errLogName) BXM_FREE(pd->errLogName);
    // Cleared under the lock, before the block is freed, so later operations find null and return.
    gGlobal.priv = nullptr;
    nlCatUnlock();
    BXM_FREE(pd);
  }
  if (gMutex) {
    pkMutexDestroy(gMutex);
    gMutex = nullptr;
  }
  // The table is cleared, then given its working slots again: code that
  // runs between a shut-down and the next start still compares texts.
  nlStrTableInit();
  nlStrTableFill();
  memset(&gGlobal, 0, sizeof gGlobal);
}

void nlSetErrorLogName(const char* path) {
  nlsPrivData* pd = gGlobal.priv;
  if (!pd || !path) return;
  Guard g;
  // Copied before the old name is freed, so the argument may be the stored name itself. If the
  // copy fails, the old name stays.
  char* copy = BXM_STRDUP(path);
  if (!copy) return;
  if (pd->errLogName) BXM_FREE(pd->errLogName);
  pd->errLogName = copy;
}

void nlSetErrorLogEnabled(int flag) {
  if (nlsPrivData* pd = gGlobal.priv) pd->errLogEnabled = flag;
}

namespace {
// Holds the opposite of the setting, so the zero that a new thread starts with means enabled.
thread_local int tlErrLogOff = 0;
}  // namespace

void nlSetThreadErrorLogEnabled(int flag) { tlErrLogOff = flag ? 0 : 1; }
int nlThreadErrorLogEnabled() { return tlErrLogOff ? 0 : 1; }

void nlCloseRepository() {
  nlsPrivData* pd = gGlobal.priv;
  if (!pd) return;
  Guard g;
  if (pd->reposStream) {
    fclose(pd->reposStream);
    pd->reposStream = nullptr;
  }
  pd->reposSize = pd->indexEnd = 0;
  if (pd->errLogStream) {
    fclose(pd->errLogStream);
    pd->errLogStream = nullptr;
  }
  if (pd->errLogName) BXM_FREE(pd->errLogName);
  pd->errLogName = nullptr;
  pd->cacheSize = 0;
}

int NLInit(const char* reposPath, int cacheSize, const char* errLogName) {
  nlsPrivData* pd = gGlobal.priv;
  if (!pd) return 0;
  Guard g;
  nlOptView* view = nlGetOptView();
  int clitype = view ? view->clitype : -1;
  gGlobal.logInOem = TEST_FLAG_ON(TF_OEMLOGMSGS) ? 1 : 0;
  // Must be settled before messages are read, since readMsg converts a text only once, on its way
  // into the cache.
  gGlobal.convertRepos = TEST_FLAG_ON(TF_ANSINLSREPOS) ? 0 : 1;
  gGlobal.displayInOem =
      (TEST_FLAG_ON(TF_OEMDISPLAY) || ((clitype == 0 || clitype == 1) && !TEST_FLAG_ON(TF_ANSIDISPLAY))) ? 1 : 0;

  // Copied before the old path is freed, so the caller may pass the stored path. A null path is
  // treated as an empty one.
  char* path = BXM_STRDUP(reposPath ? reposPath : "");
  if (!path) return NL_RC_OPEN_REPOS;
  if (pd->reposPath) BXM_FREE(pd->reposPath);
  pd->reposPath = path;
  pd->cacheSize = cacheSize;
  // A null name leaves the current log name in place.
  nlSetErrorLogName(errLogName);
  // Drops the texts of the previous repository, which may have the same numbers or a different
  // conversion setting.
  cacheFlush(pd);
  if (pd->reposStream) {
    fclose(pd->reposStream);
    pd->reposStream = nullptr;
  }
  pd->reposStream = nlFileOpen(path, "rb");
  if (!pd->reposStream) {
    reportf("VQS0101E NLInit: Unable to open message repository '%s'.\n", path);
    return NL_RC_OPEN_REPOS;
  }
  unsigned char* ctl = pd->ctlRecord;
  if (fread(ctl, 1, NL_CTLREC_SIZE, pd->reposStream) != NL_CTLREC_SIZE) {
    // A short read may have filled part of the record, so it is cleared as a whole.
    memset(ctl, 0, NL_CTLREC_SIZE);
    fclose(pd->reposStream);
    pd->reposStream = nullptr;
    reportf("VQS0103E NLInit: Error trying to read header record from message repository '%s'.\n", path);
    return NL_RC_READ_HEADER;
  }
  // Put together byte by byte, low byte first, so the result does not depend on the machine: 26 41
  // 55 63 gives 0x63554126.
  uint32_t magic = ctl[0] | (ctl[1] << 8) | (ctl[2] << 16) | ((uint32_t)ctl[3] << 24);
  if (magic != NL_REPOS_MAGIC) {
    fclose(pd->reposStream);
    pd->reposStream = nullptr;
    reportf("VQS0113E NLInit: Message repository '%s' has an invalid control record.\n", path);
    return NL_RC_BAD_CONTROL;
  }
  findIndexEnd(pd);
  nlsStrTable* st = gGlobal.strTable;
  // The repository's defaults apply only where no format was given explicitly; the same holds for
  // time and number below.
  if (!gGlobal.dateFmtGiven) {
    if (view) view->date_format = ctl[20];
    if (st && st->setDateFormat) st->setDateFormat(ctl[20]);
  }
  if (!gGlobal.timeFmtGiven) {
    if (view) view->time_format = ctl[21];
    if (st && st->setTimeFormat) st->setTimeFormat(ctl[21]);
  }
  if (!gGlobal.numFmtGiven) {
    if (view) view->number_format = ctl[22];
    // Pairs of thousands and decimal separator, selected by format number minus 1: format 1 gives
    // comma and point, format 5 point and comma.
    static const char seps[6][2] = {{',', '.'}, {',', ','}, {' ', ','}, {' ', '.'}, {'.', ','}, {'\'', ','}};
    int nf = ctl[22];
    if (nf < 1 || nf > 6) {
      reportf("VQS0112E NLInit: Invalid default number format.\n");
      return NL_RC_NUMBER_FORMAT;
    }
    if (st) {
      st->thousandsSep = seps[nf - 1][0];
      st->decimalSep = seps[nf - 1][1];
      st->decimalSep2 = st->decimalSep;
    }
  }
  return 0;
}

int nlVPrintMsg(FILE* stream, unsigned num, va_list ap) { return printMsg(nullptr, false, num, ap); }

int nlPrintMsg(unsigned num, ...) {
  va_list ap;
  va_start(ap, num);
  int n = nlVPrintMsg(stdout, num, ap);
  va_end(ap);
  return n;
}

int nlFPrintMsg(FILE* stream, unsigned num, ...) {
  // Returns before the lookup, so in quiet mode this path does not write to the logs either.
  if (gGlobal.quiet) return 0;
  va_list ap;
  va_start(ap, num);
  int n = printMsg(stream, true, num, ap);
  va_end(ap);
  return n;
}

int nlVSPrintMsg(char* buf, unsigned num, va_list ap) { return buildToBuffer(buf, num, ap); }

int nlSPrintMsg(char* buf, unsigned num, ...) {
  va_list ap;
  va_start(ap, num);
  int n = buildToBuffer(buf, num, ap);
  va_end(ap);
  return n;
}

char* nlGetMsg(unsigned num, char* buf, ...) {
  va_list ap;
  va_start(ap, buf);
  buildToBuffer(buf, num, ap);
  va_end(ap);
  // Returns the caller's own buffer, which holds an empty text when the message is missing or the
  // catalogue is quiet.
  return buf;
}

int nlGetMsgText(char* buf, unsigned num) {
  if (buf) buf[0] = '\0';
  nlsPrivData* pd = gGlobal.priv;
  if (!pd || !buf) return -1;
  Guard g;
  nlsCacheEntry* e = findMsg(pd, num);
  if (!e) return -1;
  rawText(e, buf);
  return 0;
}

int nlGetMsgBody(char* buf, unsigned num) {
  if (buf) buf[0] = '\0';
  nlsPrivData* pd = gGlobal.priv;
  if (!pd || !buf) return -1;
  Guard g;
  nlsCacheEntry* e = findMsg(pd, num);
  if (!e) return -1;
  rawText(e, buf);
  // The raw text is built with its prefix and then moved down over it. The ranges overlap, hence
  // memmove; the 1 takes the terminator along.
  if (e->prefixLen) std::memmove(buf, buf + e->prefixLen, std::strlen(buf + e->prefixLen) + 1);
  return 0;
}

int nlGetMsgResponse(unsigned num, char* buf) {
  if (buf) buf[0] = '\0';
  nlsPrivData* pd = gGlobal.priv;
  if (!pd || !buf) return -1;
  Guard g;
  nlsCacheEntry* e = findMsg(pd, num);
  if (!e) return -1;
  // Copies the whole fixed-size field, so the buffer needs NL_RESP_MAX + 1 bytes however short the
  // response is.
  memcpy(buf, e->response, sizeof e->response);
  return 0;
}

int nlPrintText(FILE* stream, const char* fmt, va_list ap) {
  nlsPrivData* pd = gGlobal.priv;
  if (!pd) return 0;
  // The first character is the form byte: an empty format has no text.
  if (!fmt || !fmt[0]) return 0;
  Guard g;
  // A stand-alone entry without prefix that borrows the caller's text. It does not enter the
  // cache, so nothing tries to free it.
  nlsCacheEntry tmp{};
  tmp.severity = NL_SEV_T;
  tmp.text = const_cast<char*>(fmt);
  tmp.bodyLen = (uint32_t)strlen(fmt);
  WorkScope ws(pd);
  if (!ws.ok) return 0;
  int len = (int)buildMsg(&tmp, ap, ws.w, nullptr);
  toLogs(pd, 0, NL_SEV_T, ws.w.out, true);
  if (!clientIsApi()) toCallback(NL_SEV_T, ws.w.out);
  return len;
}

int nlInsertItemSize(int kind, uintptr_t value) {
  // Two bytes of size and two of kind come before the value, and the size counts them too: the
  // text "abc" takes 7 bytes and has no terminator.
  switch (kind) {
    case NL_ITEM_BYTE: return 5;
    case NL_ITEM_U16: return 6;
    case NL_ITEM_U32: return 8;
    case NL_ITEM_TEXT: return 4 + (int)strlen(value ? (const char*)value : "");
    default: return 4;
  }
}

int nlInsertItem(char** cursor, int kind, uintptr_t value) {
  char* p = *cursor;
  int size = nlInsertItemSize(kind, value);
  // Numbers go high byte first. A 32-bit 0x01020304 is written as 00 08, the two kind bytes, then
  // 01 02 03 04.
  putBE16(p, (unsigned)size);
  putBE16(p, (unsigned)kind);
  switch (kind) {
    case NL_ITEM_BYTE: *p++ = (char)(value & 0xFF); break;
    case NL_ITEM_U16: putBE16(p, (unsigned)(value & 0xFFFF)); break;
    case NL_ITEM_U32:
      putBE16(p, (unsigned)((value >> 16) & 0xFFFF));
      putBE16(p, (unsigned)(value & 0xFFFF));
      break;
    case NL_ITEM_TEXT: {
      const char* t = value ? (const char*)value : "";
      size_t n = strlen(t);
      memcpy(p, t, n);
      p += n;
      break;
    }
    default:
      TRACE(TR_NLS, "nlInsertItem: unsupported type %d\n", kind);
      break;
  }
  *cursor = p;
  return size;
}

int nlVLogPrintf(nlLogCtl* ctl, char** cursor, int space, va_list ap) {
  nlsPrivData* pd = gGlobal.priv;
  if (!pd || !ctl || !cursor || !*cursor) return 0;
  Guard g;
  // Cleared at once, so a call that fails later does not leave counts from an earlier one.
  ctl->textLen = 0;
  ctl->itemCount = 0;
  nlsCacheEntry* e = findMsg(pd, ctl->msgNum);
  WorkScope ws(pd);
  if (!ws.ok) return 0;
  std::vector<Rec> recs;
  int sev = 0;
  if (e) {
    sev = e->severity;
    buildMsg(e, ap, ws.w, (ctl->flags & NL_LOG_ITEMS) ? &recs : nullptr);
  } else {
    // An unknown number still produces a record with a placeholder text; the arguments are not
    // touched and no items result.
    strcpy(ws.w.out, "?????");
  }
  if (ctl->flags & NL_LOG_NEWLINE) {
    size_t n = strlen(ws.w.out);
    // When the text already fills the buffer, the newline is left out and the text kept whole.
    if (n < NL_OUTBUF_SIZE - 1) {
      ws.w.out[n] = '\n';
      ws.w.out[n + 1] = '\0';
    }
  }
  ctl->severity = serverSeverity(sev);
  int textLen = (int)strlen(ws.w.out);
  char* start = *cursor;
  int used = 0, items = 0;
  for (const Rec& r : recs) {
    int kind;
    uintptr_t value;
    if (!itemOf(r, &kind, &value)) continue;
    int size = nlInsertItemSize(kind, value);
    // Items come first and the text last. With 20 bytes of space and one 32-bit item of 8, a text
    // of 12 characters just fits; one of 13 returns 0 and sets the cursor back to the start.
    if (size > space - used) {
      TRACE(TR_ERROR, "nlLogPrintf(): msgSize(%d) greater than avail(%d); returning.\n", used + size + textLen, space);
      *cursor = start;
      return 0;
    }
    used += nlInsertItem(cursor, kind, value);
    ++items;
  }
  if (textLen > space - used) {
    TRACE(TR_ERROR, "nlLogPrintf(): msgSize(%d) greater than avail(%d); returning.\n", textLen, space - used);
    *cursor = start;
    return 0;
  }
  // The text goes in without a terminator; ctl->textLen tells the reader where it ends.
  memcpy(*cursor, ws.w.out, (size_t)textLen);
  *cursor += textLen;
  used += textLen;
  ctl->textLen = (uint32_t)textLen;
  ctl->itemCount = (uint32_t)items;
  if (ctl->flags & NL_LOG_PRINT) fputs(ws.w.out, stdout);
  // Set around both log calls and put back afterwards, as in toLogs, so a surrounding print finds
  // its own number again.
  unsigned saved = pd->curMsgNum;
  pd->curMsgNum = ctl->msgNum;
  if (ctl->flags & NL_LOG_ERRLOG) LogMsg(ws.w.out);
  if (gGlobal.schedMode && nlGetOptView()) LogSchedMsg(ws.w.out);
  pd->curMsgNum = saved;
  if (ctl->flags & NL_LOG_CALLBACK) toCallback(sev, ws.w.out);
  return used;
}

int nlLogPrintf(nlLogCtl* ctl, char** cursor, int space, ...) {
  va_list ap;
  va_start(ap, space);
  int n = nlVLogPrintf(ctl, cursor, space, ap);
  va_end(ap);
  return n;
}

int nlCacheList(unsigned* nums, int max) {
  nlsPrivData* pd = gGlobal.priv;
  if (!pd) return 0;
  Guard g;
  int n = 0;
  if (nlsCacheEntry* h = pd->cacheHead) {
    nlsCacheEntry* e = h;
    do {
      // Lists the most recently used first and stores at most max numbers, but counts them all, so
      // a result above max shows that the array was too small.
      if (n < max) nums[n] = e->msgNum;
      ++n;
      e = e->next;
    } while (e != h);
  }
  return n;
}
