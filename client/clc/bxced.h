// The line editor of LOOP mode: cursor and word moves, overwrite and
// insert, deletions, a history of the last 20 lines, and wrapping onto
// further console rows indented by the prompt's width.  Where input does
// not come from a console (or the system edits lines itself) lines are
// read plainly.
#pragma once
#include <cstdio>

struct bxcCommandRec;

#define BXCED_HISTORY 20
#define BXCED_PREFIX1 224
#define BXCED_PREFIX2 0
#define BXCED_ESC 27

struct bxcHistEntry {
  char* text;              // null for the entry of the line being typed
  bxcHistEntry* next;      // newer
  bxcHistEntry* prev;      // older
};

struct bxcLineEditor {
  bxcHistEntry* head;      // oldest
  bxcHistEntry* current;   // the one the last recall showed
  int capacity;            // 20
  int count;
  unsigned char prefix[2]; // 224 and 0
  int plainMode;
  FILE* input;
};

// Makes the editor into the record's lineEditor: 0, or 102 (none made).
int bxcEdNew(bxcCommandRec* cmd, int plainMode);
void bxcEdFree(bxcLineEditor* ed);
// Reads one line: the buffer (no line end), or null at the end of input.
// Plain mode returns the line as read, its line end kept.
char* bxcEdReadLine(bxcLineEditor* ed, char* buffer, int size, int promptWidth);
// 1 when lines are read plainly: on Windows NT, with EDITOR off, or when
// standard input is not a console.
int bxcUsePlainInput();
int bxcStdoutRedirected();
int bxcStdinRedirected();
