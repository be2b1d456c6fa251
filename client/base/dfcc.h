// Small classes of the class-based parts: a locked singly linked list with
// a comparator and an iterator, a byte buffer with a read cursor, and a
// reference-counted string.
#pragma once
#include <atomic>
#include <cstdint>
#include "psthread.h"

typedef void (*DFccFreeFn)(void* value);

struct DFccNode {
  void* value;
  DFccNode* next;
};

// compare(a, b): 0 equal, 1 a greater, 2 a smaller.  The default compares
// the words as unsigned numbers.
class DFccListComparator {
 public:
  DFccListComparator() = default;
  virtual ~DFccListComparator();
  virtual int compare(void* a, void* b);
};

class DFccCollection {
 public:
  explicit DFccCollection(DFccFreeFn freeFn);
  virtual ~DFccCollection();
  virtual int count();
  virtual int isEmpty();
  virtual void* nodeValue(DFccNode* node);
  virtual DFccNode* getAt(int n) = 0;
  virtual DFccNode* addHead(void* value) = 0;
  virtual DFccNode* addTail(void* value) = 0;
  virtual int remove(DFccNode* node) = 0;
  virtual int clear() = 0;
  virtual DFccNode* find(void* value, DFccListComparator* comparator) = 0;

  pkMutex* lock() const { return mutex_; }

  DFccCollection(const DFccCollection&) = delete;
  DFccCollection& operator=(const DFccCollection&) = delete;

 protected:
  int elementCount_;
  DFccFreeFn freeFn_;  // may be null
  pkMutex* mutex_;
};

// Every operation holds the list's mutex while it works (the holder may
// take it again) and gives null or 0 when the mutex cannot be had.
class DFccList : public DFccCollection {
 public:
  explicit DFccList(DFccFreeFn freeFn = nullptr);
  ~DFccList() override;
  int count() override;
  int isEmpty() override;
  void* nodeValue(DFccNode* node) override;
  // The node at position n from 0; null past the end.
  DFccNode* getAt(int n) override;
  DFccNode* addHead(void* value) override;
  DFccNode* addTail(void* value) override;
  // 1 when node was found and removed (its value went to the free callback).
  int remove(DFccNode* node) override;
  // 1, or 0 when the mutex cannot be had.
  int clear() override;
  // The first node whose compare(node value, value) is 0.
  DFccNode* find(void* value, DFccListComparator* comparator) override;
  // Natural merge sort: compare(a, b) == 1 puts a after b.
  virtual void sort(DFccListComparator* comparator);

 private:
  friend class DFccListIterator;
  DFccNode* head_;
  DFccNode* tail_;
};

class DFccIterator {
 public:
  DFccIterator() = default;
  virtual ~DFccIterator();
  virtual void first() = 0;
  virtual int next() = 0;
};

// Holds the list's mutex from construction to destruction, so the list
// cannot change while it is walked.  Starts at the head, position 1.
class DFccListIterator : public DFccIterator {
 public:
  explicit DFccListIterator(DFccList* list);
  ~DFccListIterator() override;
  void first() override;
  // Moves on; the new position.
  int next() override;
  // 1 when the position is past the list's count.
  virtual int isDone();
  virtual DFccNode* currentNode();
  virtual void* currentValue();

  DFccListIterator(const DFccListIterator&) = delete;
  DFccListIterator& operator=(const DFccListIterator&) = delete;

 private:
  DFccList* list_;
  DFccNode* current_;
  int position_;
  int locked_;
};

// A byte buffer with a read cursor; its users move cursor and stored
// directly.
class DFccBuffer {
 public:
  // A buffer of capacity bytes.  Without memory it has no data area (and
  // capacity 0), and says so in the error print.
  explicit DFccBuffer(int capacity);
  virtual ~DFccBuffer();
  // stored bytes not yet read
  virtual int bytesToRead();
  // capacity minus the bytes before the cursor
  virtual int spaceLeft();
  virtual int isFlagSet();
  virtual void setFlag();
  virtual void clearFlag();
  // cursor to the start, nothing stored
  virtual void reset();

  DFccBuffer(const DFccBuffer&) = delete;
  DFccBuffer& operator=(const DFccBuffer&) = delete;

  char* data;
  char* cursor;
  int stored;
  int spare;
  int capacity;
  int flag;
};
// new DFccBuffer(capacity) without exceptions: null when the object itself
// cannot be had.
DFccBuffer* new_BufferObj(int capacity);

// The shared body of DFccString.
struct DFccStringPriv {
  int32_t length;  // bytes
  char* text;      // length + 1 bytes (from bxmem)
  std::atomic<int32_t> ref;
  int32_t charCount;  // -1 until computed
  void* spare;        // freed with the body

  // A body holding a copy of s, reference count 1; text is null when the
  // copy cannot be had.
  explicit DFccStringPriv(const char* s);
  // A body of n bytes with the given character count (-1: not counted):
  // the first n bytes of s are copied (fewer when s is shorter or null;
  // the caller fills the rest, which starts zeroed) and byte n is the
  // terminator.  text is null when the block cannot be had.
  DFccStringPriv(const char* s, int n, int count);
  // value written with "%d" into a 16-byte block; character count -1.
  explicit DFccStringPriv(int value);
  // The byte length measured again from the text; the character count
  // becomes unknown.
  void recount();
  // Stops the process unless the count fell to 0 ("ref == 0").
  ~DFccStringPriv();
  DFccStringPriv(const DFccStringPriv&) = delete;
  DFccStringPriv& operator=(const DFccStringPriv&) = delete;
};

class DFccString {
 public:
  DFccString();
  // A new body with a copy of text (no body for null or without memory).
  DFccString(const char* text);
  // Takes over body with the reference it carries.
  explicit DFccString(DFccStringPriv* body);
  // Shares other's body.
  DFccString(const DFccString& other);
  virtual ~DFccString();
  DFccString& operator=(const DFccString& other);
  DFccString& operator=(const char* text);

  // The readers below need a body: without one they stop the process.
  // The character count (a double-byte character counts once), cached.
  int length() const;
  // 1 without a body or for an empty text.
  int isEmpty() const;
  // 1 when the whole text and its terminator fit in size bytes; otherwise
  // as many whole characters as fit in size - 1 bytes, terminated, and 0.
  int copyTo(char* buffer, int size) const;
  // 0 for a shared body, else the multi-byte comparison of the texts.
  int compare(const DFccString& other) const;
  // A new string: this text upper-cased.
  DFccString upper() const;
  const char* text() const;

  // ---- members of the set-up program ----
  // Counting is in characters of the process code page.  Every member
  // reading a body ends the program without one (source DFccString).

  // skip characters of text skipped, then count characters taken (a
  // negative count: the rest).  No body for a null text or without memory.
  DFccString(const char* text, int skip, int count);
  // First byte of the character at index; 0 at or past the end.
  char charAt(int index) const;
  // The own text followed by str's; an empty str gives the own body.
  DFccString operator+(const DFccString& str) const;
  // The own text followed by text; an empty or null text gives the own body.
  DFccString operator+(const char* text) const;
  friend DFccString operator+(const char* text, const DFccString& str2);
  // 0 for a shared body, else the case-insensitive comparison.
  int compareNoCase(const DFccString& str) const;
  DFccString substring(int skip, int count) const;
  // The last character position from 0 to upTo (inclusive) where pattern
  // starts (compared without regard to case), or -1.  An empty pattern
  // gives upTo.
  int lastIndexOf(DFccString pattern, int upTo) const;
  // 1 when the text ends with suffix (case-sensitive), else 0.
  int endsWith(const DFccString& suffix) const;
  DFccString toLower() const;
  static DFccString fromInt(int value);
  operator const char*() const;

  DFccStringPriv* buf;
};

// The C text followed by str2's text, always in a new body.
DFccString operator+(const char* text, const DFccString& str2);
