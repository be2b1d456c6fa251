/*
 * Keeps a growable text block with a cached length, and a cursor that cuts a borrowed string into
 * new strings. append() first settles the old length through length(), then lets reserve() move
 * the text if the block is too small. The cursor steps with nextChar(), so a double-byte character
 * is crossed whole. Broken preconditions end in classAssert(), while a block that cannot be
 * allocated shows as a 0 result or a null text.
 */
#include "cgstring.h"
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include "bxmem.h"
#include "errlog.h"
#include "nlsstr.h"

namespace {

[[noreturn]] void classAssert(const char* expr, const char* source, int line) {
  char text[256];
  std::snprintf(text, sizeof text, "Assertion failed: %s, file %s, line %d\n", expr, source, line);
  std::fputs(text, stderr);
  LogMsg(text);
  std::abort();
}

#define CLASS_ASSERT(cond, text, source) \
  do { \
    if (!(cond)) classAssert(text, source, __LINE__); \
  } while (0)

const char* nextChar(const char* s) {
  if (!*s) return s;
  const char* n = nlGetStrTable()->strNextChar(s);
  return n ? n : s + std::strlen(s);
}

}  // namespace

// ---- buffer ----

DFccStringBuffer::DFccStringBuffer(int size) : len(0), cap(size), text(nullptr), spare(nullptr) {
  CLASS_ASSERT(size > 0, "cap > 0", "DFccStringBuffer");
  text = static_cast<char*>(BXM_ALLOC(size));
  if (text)
    text[0] = '\0';
  else
    cap = 0;
}

DFccStringBuffer::~DFccStringBuffer() {
  if (text) BXM_FREE(text);
  if (spare) BXM_FREE(spare);
}

int DFccStringBuffer::length() {
  if (len < 0) {
    size_t n = text ? strnlen(text, (size_t)cap) : 0;
    // A text as long as the block means a writer went past its end; the
    // block cannot be trusted, and growing cap over it would hide that.
    CLASS_ASSERT(!text || n < (size_t)cap, "length < cap", "DFccStringBuffer");
    len = (int32_t)n;
  }
  return len;
}

int DFccStringBuffer::reserve(int n) {
  if (cap >= n) return 1;
  // Near the top of the int range doubling would overflow, so n itself is taken. A cap of 0, left
  // by a failed first allocation, can still grow: for n = 6 it goes 0, 1, 3, 7.
  int32_t want = cap;
  while (want < n) want = want > (INT_MAX - 1) / 2 ? n : want * 2 + 1;
  int used = length();
  char* block = static_cast<char*>(BXM_ALLOC(want));
  if (!block) return 0;
  if (text) {
    std::memcpy(block, text, (size_t)used + 1);
    BXM_FREE(text);
  } else {
    block[0] = '\0';
  }
  text = block;
  cap = want;
  return 1;
}

int DFccStringBuffer::append(const char* more) {
  if (!more) return 1;
  int old = length();
  size_t add = std::strlen(more);
  // Keeps total + 1, the size with the terminator, within INT_MAX.
  if (add > (size_t)(INT_MAX - 1 - old)) return 0;
  int total = old + (int)add;
  if (!reserve(total + 1)) return 0;
  std::memcpy(text + old, more, add + 1);
  len = total;
  return 1;
}

DFccString DFccStringBuffer::toString() {
  // Called for its check: after data(), a block without a terminator must end the program before
  // the text is read as a string.
  length();
  return DFccString(text ? text : "");
}

char* DFccStringBuffer::data() {
  // The pointer handed out holds only until reserve() moves the text and frees this block.
  len = -1;
  return text;
}

// ---- tokenizer ----

DFccStringTokenizer::DFccStringTokenizer(const DFccString& str, const DFccString& delims, int returnDelimiters)
    : source(&str), delimiters(delims), returnDelims(returnDelimiters), pos(nullptr) {
  CLASS_ASSERT(str.buf != nullptr, "str.buf != NULL", "DFccStringTokenizer");
  pos = str.buf->text;
  if (!returnDelims)
    while (isDelimiter(pos)) pos = nextChar(pos);
}

DFccStringTokenizer::~DFccStringTokenizer() = default;

int DFccStringTokenizer::isDelimiter(const char* p) const {
  if (!*p || !delimiters.buf) return 0;
  for (const char* d = delimiters.buf->text; *d; d = nextChar(d))
    if (*d == *p) return 1;
  return 0;
}

int DFccStringTokenizer::hasMoreTokens() const { return pos && *pos ? 1 : 0; }

DFccString DFccStringTokenizer::nextToken() {
  CLASS_ASSERT(pos != nullptr, "pos != NULL", "DFccStringTokenizer");
  const char* p = pos;
  const char* stop;
  // With returnDelims 0 the constructor or the previous call has already skipped the delimiters,
  // so this branch serves the other mode.
  if (isDelimiter(p)) {
    stop = nextChar(p);
    pos = stop;
  } else {
    stop = p;
    while (*stop && !isDelimiter(stop)) stop = nextChar(stop);
    pos = stop;
    if (!returnDelims)
      while (isDelimiter(pos)) pos = nextChar(pos);
  }
  auto* body = new (std::nothrow) DFccStringPriv(p, (int)(stop - p), -1);
  if (body && !body->text) {
    body->ref.store(0);
    delete body;
    body = nullptr;
  }
  return DFccString(body);
}
