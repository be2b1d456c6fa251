// The output sink and its string list.
#include "cgoutput.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "bxmem.h"
#include "cgbitmap.h"
#include "nlsstr.h"
#include "trace.h"
#include "win/winfs.h"

namespace {

// A heap copy of text (null: ""), or null without memory.
char* copyText(const char* text) {
  nlsStrTable* t = nlGetStrTable();
  const char* s = text ? text : "";
  // One byte more than the length, for the terminator.
  char* c = (char*)BXM_ALLOC(t->strLen(s) + 1);
  if (c) t->strCpy(c, s);
  return c;
}

}  // namespace

// ---- string list ----
DcgStringList::DcgStringList() : head(nullptr), tail(nullptr), cursorNode(nullptr), count(0), cursorIndex(-1) {}
DcgStringList::~DcgStringList() { cgClear(); }

// Forgets the nodes without freeing them, so it suits only a list that owns none; cgClear is the
// call that releases them.
void DcgStringList::cgInit() {
  head = tail = nullptr;
  count = 0;
  resetCursor();
}

void DcgStringList::resetCursor() {
  cursorNode = nullptr;
  cursorIndex = -1;
}

void DcgStringList::cgAppend(const char* text) {
  Node* n = (Node*)BXM_ALLOC(sizeof(Node));
  if (!n) return;
  // A failed copy still leaves a node with null text, so the count and the indexes of later texts
  // stay right.
  n->text = copyText(text);
  n->next = nullptr;
  if (tail) tail->next = n;
  else head = n;
  tail = n;
  ++count;
  resetCursor();
}

// Starts from the cursor when index is at or after it, otherwise from the head. After index 2,
// asking for 3 takes one step, while asking for 0 starts over. A walk from 0 upwards therefore
// moves at most one node per call.
DcgStringList::Node* DcgStringList::nodeAt(int index) {
  if (index < 0 || index >= count) return nullptr;
  Node* n = head;
  int i = 0;
  if (cursorNode && index >= cursorIndex) {
    n = cursorNode;
    i = cursorIndex;
  }
  while (n && i < index) {
    n = n->next;
    ++i;
  }
  if (!n) return nullptr;
  cursorNode = n;
  cursorIndex = i;
  return n;
}

const char* DcgStringList::cgGetAt(int index) {
  Node* n = nodeAt(index);
  return n ? n->text : nullptr;
}

void DcgStringList::cgSetAt(int index, const char* text) {
  Node* n = nodeAt(index);
  if (!n) return;
  // Copied before the old text is freed, so text may point into the very entry being replaced.
  char* c = copyText(text);
  if (n->text) BXM_FREE(n->text);
  n->text = c;
}

void DcgStringList::cgClear() {
  Node* n = head;
  while (n) {
    Node* next = n->next;
    if (n->text) BXM_FREE(n->text);
    BXM_FREE(n);
    n = next;
  }
  head = tail = nullptr;
  count = 0;
  // The cursor would otherwise still point at a freed node.
  resetCursor();
}

int DcgStringList::cgWriteFile(const char* path) {
  if (!path) return -1;
  FILE* f = _fsopen(path, "w", _SH_DENYNO);
  if (!f) return -1;
  for (Node* n = head; n; n = n->next) {
    int r = n->text ? fprintf(f, "%s\n", n->text) : fprintf(f, "\n");
    if (r < 0 || ferror(f)) {
      fclose(f);
      return -1;
    }
  }
  // Buffered output may be written only at the close, so a full disk can first show up here.
  if (fclose(f) != 0) return -1;
  return 0;
}

// ---- sink ----
DcgOutputSinkBase::~DcgOutputSinkBase() = default;
int DcgOutputSinkBase::cgReserved(int, int) { return 0; }

DcgOutputSink::DcgOutputSink() : lines(nullptr), window(nullptr), opened(0), tracingOn(1) {
  lines = new (std::nothrow) DcgStringList();
  // The list starts with one empty line because cgAddText joins each text to the last entry.
  if (lines) lines->cgAppend("");
}

DcgOutputSink::~DcgOutputSink() {
  // The window lives as long as the sink: that is, to the program's end.
  if (window) {
    // Cleared before the delete, so the window has no way back to a sink that is going away.
    window->sink = nullptr;
    delete window;
    window = nullptr;
  }
  if (lines) {
    lines->cgClear();
    delete lines;
    lines = nullptr;
  }
}

int DcgOutputSink::cgTraceEvent(int phase, const char* text) {
  if (phase == 0) return cgOpenWindow(0, text);
  if (phase == 1) return cgAddText(1, text);
  return 0;
}

int DcgOutputSink::cgOpenWindow(int, const char*) {
  if (opened) return 0;
  DOutputWindow* w = DOutputWindow::cgCreate(this);
  // opened stays 0 here, so a later phase 0 tries again.
  if (!w) return 102;
  window = w;
  window->sink = this;
  if (lines) {
    lines->cgClear();
    lines->cgAppend("");
  }
  opened = 1;
  return 0;
}

// With "a" as the last line, the text "b\n" makes it "ab " and appends an empty line for the next
// text. Without memory the line list misses the text, but the window has already shown it.
int DcgOutputSink::cgAddText(int, const char* text) {
  if (!window) return 0;
  window->AddLine(text);
  if (!lines) return 0;
  nlsStrTable* t = nlGetStrTable();
  const char* s = text ? text : "";
  bool newline = t->strChr(s, '\n') != nullptr;
  const char* last = lines->cgGetAt(lines->cgGetCount() - 1);
  if (!last) last = "";
  char* joined = (char*)BXM_ALLOC(t->strLen(last) + t->strLen(s) + 10);
  if (!joined) return 0;
  t->strCpy(joined, last);
  t->strCat(joined, s);
  for (char* p = joined; p && *p; p = t->strNextChar(p))
    if (*p == '\n') *p = ' ';
  lines->cgSetAt(lines->cgGetCount() - 1, joined);
  BXM_FREE(joined);
  if (newline) lines->cgAppend("");
  return 0;
}

// tracingOn follows only the calls made here; a trace switched elsewhere does not change it.
void DcgOutputSink::cgToggleTracing() {
  if (tracingOn == 1) {
    tracingOn = 0;
    traceDisable();
  } else {
    tracingOn = 1;
    traceEnable();
  }
}

int cgTraceSinkCallback(int phase, const char* text, void* userData) {
  if (!userData) return 0;
  return static_cast<DcgOutputSink*>(userData)->cgTraceEvent(phase, text);
}
