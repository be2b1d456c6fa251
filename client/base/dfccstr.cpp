// The string members the set-up program uses: building from a part of a
// text, joining, searching and case changes.  Positions and counts are in
// characters of the process code page (a double-byte character is one).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include "bxmem.h"
#include "dfcc.h"
#include "errlog.h"
#include "nlsstr.h"

namespace {

// A misuse of a string ends the program, reported from the class's name.
[[noreturn]] void stringAssert(const char* expr, int line) {
  char text[256];
  std::snprintf(text, sizeof text, "Assertion failed: %s, file %s, line %d\n", expr, "DFccString", line);
  // Written to stderr before LogMsg, because LogMsg may return without logging anything, for
  // instance when the thread's error log is off.
  std::fputs(text, stderr);
  LogMsg(text);
  std::abort();
}

#define STR_ASSERT(cond, text) \
  do { \
    if (!(cond)) stringAssert(text, __LINE__); \
  } while (0)

// The next character; stays on the terminator.
const char* nextChar(const char* s) {
  // Staying put on the terminator lets callers step too often without leaving the text.
  if (!*s) return s;
  const char* n = nlGetStrTable()->strNextChar(s);
  // A null from the table is taken as the end of the text.
  return n ? n : s + std::strlen(s);
}

// Steps count characters into s, stopping at the terminator; *taken gets
// the number actually stepped.
const char* stepChars(const char* s, int count, int* taken) {
  // A negative count takes no step. With "bc" and a count of 10, s ends on the terminator and
  // *taken is 2.
  int n = 0;
  while (n < count && *s) {
    s = nextChar(s);
    ++n;
  }
  if (taken) *taken = n;
  return s;
}

int charCountOf(const DFccStringPriv* b) {
  // A negative count means not counted yet; the result is cached in the body, hence the cast.
  if (b->charCount < 0) const_cast<DFccStringPriv*>(b)->charCount = (int)nlGetStrTable()->strCharCount(b->text);
  return b->charCount;
}

// A body that could not get its text block is no body.
DFccStringPriv* keepBody(DFccStringPriv* b) {
  if (b && !b->text) {
    // The destructor insists on a count of 0, and a new body starts at 1.
    b->ref.store(0);
    delete b;
    return nullptr;
  }
  return b;
}

DFccStringPriv* newBody(const char* s, int n, int count) {
  return keepBody(new (std::nothrow) DFccStringPriv(s, n, count));
}

// A body holding a followed by b.
DFccStringPriv* joined(const char* a, size_t na, const char* b, size_t nb) {
  // The body is sized for both parts but filled from a alone, which must end at na; the rest is
  // zeroed. For "left" and "+right", b fills bytes 4 to 9 and byte 10 remains the terminator.
  DFccStringPriv* body = newBody(a, (int)(na + nb), -1);
  if (body) std::memcpy(body->text + na, b, nb);
  return body;
}

}  // namespace

// n is in bytes, while count is in characters and is stored as given, -1 for unknown. If the
// allocation fails, text stays null, which keepBody checks for.
DFccStringPriv::DFccStringPriv(const char* s, int n, int count)
    : length(n < 0 ? 0 : n), text(nullptr), ref(1), charCount(count), spare(nullptr) {
  text = static_cast<char*>(BXM_ALLOC((size_t)length + 1));
  if (!text) return;
  size_t have = s ? strnlen(s, (size_t)length) : 0;
  if (have) std::memcpy(text, s, have);
  std::memset(text + have, 0, (size_t)length + 1 - have);
}

DFccStringPriv::DFccStringPriv(int value) : length(0), text(nullptr), ref(1), charCount(-1), spare(nullptr) {
  // The longest int text, "-2147483648", needs 11 bytes and a terminator.
  text = static_cast<char*>(BXM_ALLOC(16));
  if (!text) return;
  std::snprintf(text, 16, "%d", value);
  length = (int32_t)std::strlen(text);
}

// For callers that wrote into text themselves; it drops the cached character count, which may no
// longer fit.
void DFccStringPriv::recount() {
  length = text ? (int32_t)std::strlen(text) : 0;
  charCount = -1;
}

// Null text gives no body, but skipping past the end gives an empty one. A negative count takes
// the rest without stepping through it, so its character count stays unknown.
DFccString::DFccString(const char* text, int skip, int count) : buf(nullptr) {
  if (!text) return;
  const char* from = stepChars(text, skip < 0 ? 0 : skip, nullptr);
  const char* to;
  int taken = -1;
  if (count < 0) {
    to = from + std::strlen(from);
  } else {
    to = stepChars(from, count, &taken);
  }
  buf = newBody(from, (int)(to - from), taken);
}

char DFccString::charAt(int index) const {
  STR_ASSERT(buf != nullptr, "buf != NULL");
  if (index < 0) return 0;
  // Walks from the start on each call. Past the end this is the terminator, 0; for a double-byte
  // character it is the lead byte.
  return *stepChars(buf->text, index, nullptr);
}

DFccString DFccString::operator+(const DFccString& str) const {
  STR_ASSERT(buf && str.buf, "buf && str.buf");
  // Nothing to add, so the result shares this body instead of copying it.
  if (str.buf->length == 0) return *this;
  return DFccString(joined(buf->text, (size_t)buf->length, str.buf->text, (size_t)str.buf->length));
}

DFccString DFccString::operator+(const char* text) const {
  STR_ASSERT(buf != nullptr, "buf != NULL");
  if (!text || !*text) return *this;
  return DFccString(joined(buf->text, (size_t)buf->length, text, std::strlen(text)));
}

DFccString operator+(const char* text, const DFccString& str2) {
  STR_ASSERT(str2.buf != nullptr, "str2.buf != NULL");
  const char* a = text ? text : "";
  return DFccString(joined(a, std::strlen(a), str2.buf->text, (size_t)str2.buf->length));
}

int DFccString::compareNoCase(const DFccString& str) const {
  STR_ASSERT(buf && str.buf, "buf && str.buf");
  // A shared body is equal to itself, so no comparison is needed.
  if (buf == str.buf) return 0;
  return nlGetStrTable()->strICmp(buf->text, str.buf->text);
}

DFccString DFccString::substring(int skip, int count) const {
  STR_ASSERT(buf != nullptr, "buf != NULL");
  return DFccString(buf->text, skip, count);
}

int DFccString::lastIndexOf(DFccString pattern, int upTo) const {
  STR_ASSERT(buf && pattern.buf, "buf && str.buf");
  nlsStrTable* t = nlGetStrTable();
  size_t n = (size_t)charCountOf(pattern.buf);
  int found = -1;
  const char* p = buf->text;
  // Goes forward and keeps the last hit, since character boundaries are only known from the start.
  // Past the end p stays on the terminator, so an empty pattern still matches at every position up
  // to upTo.
  for (int i = 0; i <= upTo; ++i) {
    if (t->strNICmp(p, pattern.buf->text, n) == 0) found = i;
    p = nextChar(p);
  }
  return found;
}

int DFccString::endsWith(const DFccString& suffix) const {
  STR_ASSERT(buf && suffix.buf, "buf && suffix.buf");
  int n = charCountOf(buf) - charCountOf(suffix.buf);
  if (n < 0) return 0;
  // Skipping whole characters keeps a suffix that is only a trail byte from matching half of a
  // character.
  const char* rest = stepChars(buf->text, n, nullptr);
  return nlGetStrTable()->strCmp(rest, suffix.buf->text) == 0 ? 1 : 0;
}

DFccString DFccString::toLower() const {
  STR_ASSERT(buf != nullptr, "buf != NULL");
  // The copied count relies on lower-casing in place leaving the number of characters unchanged.
  DFccString result(newBody(buf->text, buf->length, buf->charCount));
  if (result.buf) nlGetStrTable()->strLwr(result.buf->text);
  return result;
}

DFccString DFccString::fromInt(int value) { return DFccString(keepBody(new (std::nothrow) DFccStringPriv(value))); }

DFccString::operator const char*() const {
  STR_ASSERT(buf != nullptr, "buf != NULL");
  // Points into the body, so it is valid only while some string still holds that body.
  return buf->text;
}
