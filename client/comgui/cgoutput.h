// The output sink: the engine's console trace sink in the set-up program.
// It opens the output window on the engine's first console open (phase 0),
// shows every trace text there (phase 1) and joins the texts into whole
// lines in a string list, which can be written to a file.  A text holding
// a newline anywhere closes the line after it (the newline kept as a
// blank).  Texts before the window exists are dropped.  One thread (the
// user-interface thread runs the engine), so no lock.
#pragma once
#include <cstdint>

class DOutputWindow;

// An ordered list of owned texts with a cursor for walking by index.
class DcgStringList {
 public:
  struct Node {
    char* text;   // owned; null when its copy could not be had
    Node* next;
  };
  DcgStringList();
  ~DcgStringList();
  void cgInit();
  // A copy of text (null: the empty text) at the end; nothing when the
  // node cannot be had.
  void cgAppend(const char* text);
  // The text at index, or null outside 0 to count - 1.
  const char* cgGetAt(int index);
  // Replaces the text at index with a copy (null: empty); outside: nothing.
  void cgSetAt(int index, const char* text);
  int cgGetCount() const { return count; }
  void cgClear();
  // Each text and a newline ("w" replaces the file): 0, or -1.
  int cgWriteFile(const char* path);

  DcgStringList(const DcgStringList&) = delete;
  DcgStringList& operator=(const DcgStringList&) = delete;

  Node* head;
  Node* tail;
  Node* cursorNode;
  int32_t count;
  int32_t cursorIndex;

 private:
  Node* nodeAt(int index);
  void resetCursor();
};

class DcgOutputSinkBase {
 public:
  virtual ~DcgOutputSinkBase();
  virtual int cgReserved(int a, int b);   // does nothing: 0
};

class DcgOutputSink : public DcgOutputSinkBase {
 public:
  DcgOutputSink();
  ~DcgOutputSink() override;
  // Phase 0 opens, phase 1 adds; other phases do nothing (0).
  virtual int cgTraceEvent(int phase, const char* text);
  // 0, or 102 when the window cannot be made.
  virtual int cgOpenWindow(int phase, const char* text);
  virtual int cgAddText(int phase, const char* text);
  virtual void cgToggleTracing();

  DcgStringList* lines;    // owned; null when it could not be made
  DOutputWindow* window;   // lives as long as the sink, to the program's end
  int32_t opened;
  int32_t tracingOn;
};

// The callback given to traceSetConsoleSink with the sink as user data.
int cgTraceSinkCallback(int phase, const char* text, void* userData);
