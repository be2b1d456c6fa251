// Text helpers of the set-up program: a growable character buffer for texts
// that system calls and the service utility library write into, and a
// tokenizer that splits a string at delimiter characters.
//
// Both end the program through an assertion when misused (a buffer size
// below 1, a tokenizer over a string without a body); the report names the
// class as its source.
#pragma once
#include <cstdint>
#include "dfcc.h"

class DFccStringBuffer {
 public:
  // A block of cap bytes holding an empty text; cap must be above 0.
  explicit DFccStringBuffer(int cap);
  virtual ~DFccStringBuffer();

  // The byte length of the text.  After data() handed the block out, the
  // text is measured again; a block without a terminator inside its cap
  // bytes (a writer went past it) ends the program.
  int length();
  // Grows the block to at least n bytes (cap becomes cap * 2 + 1 until it
  // reaches n), keeping the text: 1, or 0 when no block could be had (the
  // old one stays).
  int reserve(int n);
  // Appends text (null: nothing): 1, or 0 when the block cannot grow.
  int append(const char* text);
  // A new string holding the text.
  DFccString toString();
  // The writable block (cap bytes).  The length becomes unknown, so what a
  // caller writes into it is measured on the next use.  Null only when the
  // first block could not be had.
  char* data();
  int capacity() const { return cap; }

  DFccStringBuffer(const DFccStringBuffer&) = delete;
  DFccStringBuffer& operator=(const DFccStringBuffer&) = delete;

  int32_t len;   // byte length of the text; -1 while unknown
  int32_t cap;   // size of the text block in bytes
  char* text;    // owned block of cap bytes (bxmem)
  void* spare;   // always null here; freed with the buffer
};

class DFccStringTokenizer {
 public:
  // source is not copied and must outlive the tokenizer; each character of
  // delimiters is a delimiter.  With returnDelims 0 the delimiters at the
  // start are skipped and runs of them between tokens make one separator;
  // otherwise every delimiter comes back as a token of its own.
  DFccStringTokenizer(const DFccString& source, const DFccString& delimiters, int returnDelims);
  virtual ~DFccStringTokenizer();

  // 1 while the next token is not the end of the text.
  int hasMoreTokens() const;
  // The next token as a new string; empty at the end of the text.
  DFccString nextToken();

  DFccStringTokenizer(const DFccStringTokenizer&) = delete;
  DFccStringTokenizer& operator=(const DFccStringTokenizer&) = delete;

  const DFccString* source;  // not owned
  DFccString delimiters;
  int32_t returnDelims;
  const char* pos;  // where the next token starts

 private:
  int isDelimiter(const char* p) const;
};
