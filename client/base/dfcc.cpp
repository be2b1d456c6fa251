/*
 * Implements a mutex-guarded linked list with its iterator, a byte buffer, and strings that share
 * a counted body. List operations run inside a scoped hold on the mutex, and most report success
 * only if the release worked too. The iterator takes the same mutex for its whole life and calls
 * back into the list, which works because the holder may acquire it again. String objects are thin
 * handles: copying one raises the body's count, and the last handle to let go deletes the body.
 * Character work goes through the national language table when it supplies the function, and
 * otherwise falls back to plain byte handling.
 */
#include "dfcc.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include "bxmem.h"
#include "errlog.h"
#include "linklist.h"
#include "nlsstr.h"
#include "trace.h"

namespace {

[[noreturn]] void fatalAssert(const char* expr, const char* source, int line) {
  char text[256];
  std::snprintf(text, sizeof text, "Assertion failed: %s, file %s, line %d\n", expr, source, line);
  std::fputs(text, stderr);
  LogMsg(text);
  std::abort();
}

// The do/while wrapper makes the macro a single statement, so it can stand before an else. The
// text argument is what gets printed, not the condition itself.
#define DFCC_ASSERT(cond, text) \
  do { \
    if (!(cond)) fatalAssert(text, ORVA_FILE, __LINE__); \
  } while (0)

// Bytes of the character at s (0 at the terminator), never past the text.
int charLen(const char* s) {
  if (!*s) return 0;
  nlsStrTable* t = nlGetStrTable();
  int n = t && t->strCharLen ? t->strCharLen(s) : 1;
  if (n < 1) n = 1;
  // A lead byte directly before the terminator counts as one byte, otherwise a caller stepping by
  // the result would jump over the terminator.
  if (n > 1 && !s[1]) n = 1;
  return n;
}

int charCount(const char* s) {
  nlsStrTable* t = nlGetStrTable();
  if (t && t->strCharCount) return (int)t->strCharCount(s);
  int n = 0;
  for (int len; (len = charLen(s)) > 0; s += len) ++n;
  return n;
}

int textCompare(const char* a, const char* b) {
  nlsStrTable* t = nlGetStrTable();
  return t && t->strCmp ? t->strCmp(a, b) : std::strcmp(a, b);
}

void upperInPlace(char* s) {
  nlsStrTable* t = nlGetStrTable();
  if (t && t->strUpr) {
    t->strUpr(s);
    return;
  }
  // The fallback changes only a to z; other bytes stay as they are.
  for (; *s; ++s)
    if (*s >= 'a' && *s <= 'z') *s = (char)(*s - 'a' + 'A');
}

void release(DFccStringPriv* body) {
  // fetch_sub gives the count before the subtraction, so 1 means this was the last reference. The
  // count is then 0, which the body's destructor insists on.
  if (body && body->ref.fetch_sub(1) == 1) delete body;
}

void retain(DFccStringPriv* body) {
  if (body) body->ref.fetch_add(1);
}

// A body with a copy of text, or null.
DFccStringPriv* newBody(const char* text) {
  if (!text) return nullptr;
  auto* b = new (std::nothrow) DFccStringPriv(text);
  if (b && !b->text) {
    // The constructor starts the count at 1 and the destructor aborts unless it is 0, so it must
    // be cleared before this delete.
    b->ref.store(0);
    delete b;
    b = nullptr;
  }
  return b;
}

// The list's mutex for one operation; ok() false when it cannot be had.
struct Hold {
  pkMutex* m;
  bool held;
  // A null mutex counts as not held, so the operation gives up instead of running unlocked.
  explicit Hold(pkMutex* mx) : m(mx), held(mx && pkMutexAcquire(mx) == 0) {}
  bool ok() const { return held; }
  // false when the release failed
  bool done() {
    if (!held) return false;
    // Cleared before the release so that the destructor, which also calls done(), does not release
    // a second time. Early returns rely on that destructor call.
    held = false;
    return pkMutexRelease(m) == 0;
  }
  ~Hold() { done(); }
};

}  // namespace

// ---- comparator ----

DFccListComparator::~DFccListComparator() = default;

int DFccListComparator::compare(void* a, void* b) {
  auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  if (x == y) return 0;
  return x > y ? 1 : 2;
}

// ---- collection ----

DFccCollection::DFccCollection(DFccFreeFn freeFn)
    : elementCount_(0), freeFn_(freeFn), mutex_(pkMutexCreate()) {}

DFccCollection::~DFccCollection() {
  if (mutex_) pkMutexDestroy(mutex_);
}

int DFccCollection::count() {
  Hold h(mutex_);
  if (!h.ok()) return 0;
  // Copied while the mutex is held; after done() another thread may change the field.
  int n = elementCount_;
  return h.done() ? n : 0;
}

int DFccCollection::isEmpty() {
  Hold h(mutex_);
  if (!h.ok()) return 0;
  int empty = elementCount_ == 0;
  return h.done() ? empty : 0;
}

void* DFccCollection::nodeValue(DFccNode* node) {
  Hold h(mutex_);
  if (!h.ok() || !node) return nullptr;
  void* v = node->value;
  return h.done() ? v : nullptr;
}

// ---- list ----

DFccList::DFccList(DFccFreeFn freeFn) : DFccCollection(freeFn), head_(nullptr), tail_(nullptr) {}

// The list must be emptied here, because clear() needs the mutex and the base destructor, which
// runs next, destroys it.
DFccList::~DFccList() { clear(); }

int DFccList::count() { return DFccCollection::count(); }
int DFccList::isEmpty() { return DFccCollection::isEmpty(); }
void* DFccList::nodeValue(DFccNode* node) { return DFccCollection::nodeValue(node); }

DFccNode* DFccList::getAt(int n) {
  Hold h(mutex_);
  if (!h.ok() || n < 0) return nullptr;
  DFccNode* p = head_;
  while (p && n-- > 0) p = p->next;
  return h.done() ? p : nullptr;
}

DFccNode* DFccList::addHead(void* value) {
  Hold h(mutex_);
  if (!h.ok()) return nullptr;
  auto* node = static_cast<DFccNode*>(BXM_ALLOC(sizeof(DFccNode)));
  if (!node) return nullptr;
  node->value = value;
  node->next = head_;
  head_ = node;
  if (!tail_) tail_ = node;
  elementCount_++;
  return h.done() ? node : nullptr;
}

DFccNode* DFccList::addTail(void* value) {
  Hold h(mutex_);
  if (!h.ok()) return nullptr;
  auto* node = static_cast<DFccNode*>(BXM_ALLOC(sizeof(DFccNode)));
  if (!node) return nullptr;
  node->value = value;
  node->next = nullptr;
  if (tail_) tail_->next = node; else head_ = node;
  tail_ = node;
  elementCount_++;
  return h.done() ? node : nullptr;
}

int DFccList::remove(DFccNode* node) {
  Hold h(mutex_);
  if (!h.ok() || !node) return 0;
  DFccNode* prev = nullptr;
  for (DFccNode* p = head_; p; prev = p, p = p->next) {
    // The node is looked up by address and not dereferenced until found, so a node that is not in
    // this list simply gives 0. The walk is also what finds the predecessor, since nodes have no
    // back link.
    if (p != node) continue;
    if (prev) prev->next = p->next; else head_ = p->next;
    if (tail_ == p) tail_ = prev;
    if (--elementCount_ == 0) head_ = tail_ = nullptr;
    // The callback runs with the mutex still held and after the node is unlinked, so it sees the
    // list without this element.
    if (freeFn_) freeFn_(p->value);
    BXM_FREE(p);
    return h.done() ? 1 : 0;
  }
  h.done();
  return 0;
}

int DFccList::clear() {
  Hold h(mutex_);
  if (!h.ok()) return 0;
  DFccNode* p = head_;
  // The chain is detached first, so a free callback that looks at the list finds it empty rather
  // than half freed.
  head_ = tail_ = nullptr;
  elementCount_ = 0;
  while (p) {
    DFccNode* next = p->next;
    if (freeFn_) freeFn_(p->value);
    BXM_FREE(p);
    p = next;
  }
  return h.done() ? 1 : 0;
}

// find and sort hold the mutex too: walking or relinking the chain while
// another thread changes it would follow freed nodes.
DFccNode* DFccList::find(void* value, DFccListComparator* comparator) {
  DFccListComparator plain;
  if (!comparator) comparator = &plain;
  Hold h(mutex_);
  if (!h.ok()) return nullptr;
  for (DFccNode* p = head_; p; p = p->next)
    if (comparator->compare(p->value, value) == 0) return p;
  return nullptr;
}

void DFccList::sort(DFccListComparator* comparator) {
  DFccListComparator plain;
  if (!comparator) comparator = &plain;
  Hold h(mutex_);
  if (!h.ok() || elementCount_ < 2) return;
  // The first lambda returns next by reference so the sort can relink nodes. The second is true
  // only for a result of 1, so equal (0) and smaller (2) both mean that a need not move behind b.
  head_ = lnkNaturalMergeSort(
      head_, &tail_, [](DFccNode* n) -> DFccNode*& { return n->next; },
      [comparator](DFccNode* a, DFccNode* b) { return comparator->compare(a->value, b->value) == 1; });
}

// ---- iterators ----

DFccIterator::~DFccIterator() = default;

DFccListIterator::DFccListIterator(DFccList* list)
    : list_(list), current_(nullptr), position_(1), locked_(0) {
  if (list_ && list_->mutex_ && pkMutexAcquire(list_->mutex_) == 0) locked_ = 1;
  if (list_) current_ = list_->head_;
}

DFccListIterator::~DFccListIterator() {
  // Reads the mutex through the list, so a locked iterator must be destroyed before its list.
  if (locked_) pkMutexRelease(list_->mutex_);
}

void DFccListIterator::first() {
  current_ = list_ ? list_->head_ : nullptr;
  position_ = 1;
}

int DFccListIterator::next() {
  if (current_) current_ = current_->next;
  // The position grows even when there is no current node. With two elements it goes 1, 2, 3, and
  // 3 exceeds the count, which ends the walk; an empty list is done at position 1.
  return ++position_;
}

int DFccListIterator::isDone() { return !list_ || position_ > list_->count() ? 1 : 0; }

DFccNode* DFccListIterator::currentNode() { return current_; }

void* DFccListIterator::currentValue() { return list_ ? list_->nodeValue(current_) : nullptr; }

// ---- buffer ----

DFccBuffer::DFccBuffer(int cap) : data(nullptr), cursor(nullptr), stored(0), spare(0), capacity(cap), flag(0) {
  if (cap > 0) data = static_cast<char*>(BXM_ALLOC(cap));
  if (!data) {
    TRACE_LOG_ERROR(TR_ERROR, "new_BufferObj: Error: Insufficient memory to allocate %d byte buffer.\n", cap);
    // Nothing may be written into a buffer without a data area.
    capacity = 0;
  }
  cursor = data;
}

DFccBuffer::~DFccBuffer() {
  if (data) BXM_FREE(data);
}

// stored counts from the start of the data, not from the cursor: with 10 stored and the cursor 4
// bytes in, 6 remain.
int DFccBuffer::bytesToRead() { return stored - (int)(cursor - data); }
int DFccBuffer::spaceLeft() { return capacity - (int)(cursor - data); }
int DFccBuffer::isFlagSet() { return flag != 0 ? 1 : 0; }
void DFccBuffer::setFlag() { flag = 1; }
void DFccBuffer::clearFlag() { flag = 0; }
void DFccBuffer::reset() {
  cursor = data;
  stored = 0;
}

// A non-null result can still lack its data area, so callers need to check data or capacity as
// well.
DFccBuffer* new_BufferObj(int capacity) { return new (std::nothrow) DFccBuffer(capacity); }

// ---- string ----

DFccStringPriv::DFccStringPriv(const char* s) : length(0), text(nullptr), ref(1), charCount(-1), spare(nullptr) {
  size_t n = s ? std::strlen(s) : 0;
  text = static_cast<char*>(BXM_ALLOC(n + 1));
  // The null text is the failure signal that newBody checks for; a null s, by contrast, gives a
  // valid empty text.
  if (!text) return;
  if (n) std::memcpy(text, s, n);
  text[n] = '\0';
  length = (int32_t)n;
}

DFccStringPriv::~DFccStringPriv() {
  DFCC_ASSERT(ref.load() == 0, "ref == 0");
  if (text) BXM_FREE(text);
  if (spare) BXM_FREE(spare);
}

DFccString::DFccString() : buf(nullptr) {}

DFccString::DFccString(const char* text) : buf(newBody(text)) {}

DFccString::DFccString(DFccStringPriv* body) : buf(body) {}

DFccString::DFccString(const DFccString& other) : buf(other.buf) { retain(buf); }

DFccString::~DFccString() { release(buf); }

DFccString& DFccString::operator=(const DFccString& other) {
  // Retaining before releasing keeps self-assignment working: with a count of 1, releasing first
  // would delete the body about to be kept.
  retain(other.buf);
  release(buf);
  buf = other.buf;
  return *this;
}

DFccString& DFccString::operator=(const char* text) {
  // The copy is made before the old body is released, because text may point into that body.
  DFccStringPriv* body = newBody(text);
  release(buf);
  buf = body;
  return *this;
}

int DFccString::length() const {
  DFCC_ASSERT(buf != nullptr, "buf != NULL");
  // The cached count lives in the body, so handles sharing it benefit from one computation.
  if (buf->charCount < 0) buf->charCount = charCount(buf->text);
  return buf->charCount;
}

int DFccString::isEmpty() const { return !buf || buf->length == 0 ? 1 : 0; }

int DFccString::copyTo(char* buffer, int size) const {
  DFCC_ASSERT(buf != nullptr, "buf != NULL");
  if (!buffer || size <= 0) return 0;
  // Bytes decide, not characters: a double-byte text has more of them.
  if (buf->length < size) {
    std::memcpy(buffer, buf->text, (size_t)buf->length + 1);
    return 1;
  }
  int n = 0;
  // Stops before a character that would be split. For three double-byte characters and size 4, the
  // first gives n = 2, the second would need 4 bytes where 3 are allowed, so 2 bytes and a
  // terminator are written.
  for (int len; (len = charLen(buf->text + n)) > 0 && n + len <= size - 1;) n += len;
  std::memcpy(buffer, buf->text, (size_t)n);
  buffer[n] = '\0';
  return 0;
}

int DFccString::compare(const DFccString& other) const {
  DFCC_ASSERT(buf && other.buf, "buf && str.buf");
  if (buf == other.buf) return 0;
  return textCompare(buf->text, other.buf->text);
}

DFccString DFccString::upper() const {
  DFCC_ASSERT(buf != nullptr, "buf != NULL");
  // Works on a fresh body, since changing the shared one would alter other strings. Without memory
  // the result has no body.
  DFccString result(buf->text);
  if (result.buf) upperInPlace(result.buf->text);
  return result;
}

const char* DFccString::text() const {
  DFCC_ASSERT(buf != nullptr, "buf != NULL");
  return buf->text;
}
