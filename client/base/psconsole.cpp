/*
 * Provides the console output and cursor handling of a line editor, and sends trace text to a
 * separate helper program. The editor functions keep no state of their own: column and line count
 * live with the caller and are changed through pointers. The trace part keeps the write end of a
 * pipe and the earlier standard error handle from opening until closing. traceConsoleSink drives
 * it in phases: 0 opens, 1 writes, 2 closes and restores standard error.
 */
#include "psconsole.h"
#include <cstring>
#include <string>
#include "orvawin.h"

namespace {
HANDLE gTraceConsole = nullptr;
HANDLE gSavedStdErr = nullptr;

HANDLE out() { return GetStdHandle(STD_OUTPUT_HANDLE); }

void putRaw(const char* s, DWORD n) {
  DWORD w;
  // WriteConsoleA fails when standard output is redirected to a file or a pipe; the text then goes
  // through the C stream.
  if (!WriteConsoleA(out(), s, n, &w, nullptr)) fwrite(s, 1, n, stdout);
}
}  // namespace

void psEdPutChar(int ch, int* column, int rightEdge, int wrapColumn, int* lineCount, int indent) {
  char c = (char)ch;
  putRaw(&c, 1);
  // The indent blanks do not advance the column, so wrapColumn must already allow for them.
  if (*column == rightEdge) {
    *column = wrapColumn;
    ++*lineCount;
    for (int i = 0; i < indent; ++i) putRaw(" ", 1);
  } else {
    ++*column;
  }
}

void psEdInit(FILE** input) { *input = stdin; }

void psEdCursorPrevLine(int column, int* outColumn, int* lineCount) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(out(), &info)) {
    // Row 0 is the top limit. The caller's column and line count change even when there is no
    // console to move in.
    COORD pos{(SHORT)column, (SHORT)(info.dwCursorPosition.Y > 0 ? info.dwCursorPosition.Y - 1 : 0)};
    SetConsoleCursorPosition(out(), pos);
  }
  *outColumn = column;
  --*lineCount;
}

static void setVisible(BOOL on) {
  // The current settings are read first, so that the cursor keeps its size.
  CONSOLE_CURSOR_INFO ci;
  if (!GetConsoleCursorInfo(out(), &ci)) return;
  ci.bVisible = on;
  SetConsoleCursorInfo(out(), &ci);
}

void psEdShowCursor() { setVisible(TRUE); }
void psEdHideCursor() { setVisible(FALSE); }

void psEdGetCursorSizes(int* normal, int* insert) {
  // The 25 stands in when the query fails, which then gives 25 and 45.
  CONSOLE_CURSOR_INFO ci{25, TRUE};
  GetConsoleCursorInfo(out(), &ci);
  *normal = (int)ci.dwSize;
  *insert = (int)ci.dwSize + 20;
}

void psEdGetCursorLines(int* normal, int* insert) {
  *normal = 12;
  *insert = 12;
}

void psEdSetCursorSize(int size) {
  CONSOLE_CURSOR_INFO ci{25, TRUE};
  GetConsoleCursorInfo(out(), &ci);
  // Only the low byte counts: 0x119 sets 0x19, or 25. The visibility stays as it was read.
  ci.dwSize = (DWORD)(size & 0xFF);
  SetConsoleCursorInfo(out(), &ci);
}

void psEdClassifyKey(int key, int* commandFlag) {
  // The flag is only ever set here, so the caller must clear it beforehand.
  if (key == 4 || key == 12 || key == 18) *commandFlag = 1;
}

void psEdCheckEndKey(const unsigned char endKeys[2], int key, int* first, int* second, int* third) {
  // On a match the third flag keeps its value; without one all three are cleared.
  if (key == endKeys[0] || key == endKeys[1]) {
    *first = 1;
    *second = 1;
  } else {
    *first = *second = *third = 0;
  }
}

void psVerbErrorHook() {}

int traceConsoleOpen() {
  // Already open: a second console would take the first one's place as the
  // saved standard error, so that the close could never give it back.
  if (gTraceConsole) return 1;
  // The program is taken from our own directory, never from the search
  // path, and gets the pipe through its start-up record so that our own
  // standard input stays ours.
  char self[4096];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  // A result that fills the buffer means the path was cut off, so it is not used.
  if (n == 0 || n >= sizeof self) return 0;
  std::string dir(self, n);
  size_t cut = dir.find_last_of("/\\");
  dir = cut == std::string::npos ? "." : dir.substr(0, cut);
  std::string prog = dir + "/tracewin.exe";

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd, wr;
  if (!CreatePipe(&rd, &wr, &sa, 0)) return 0;
  // The child must not inherit the write end: with its own copy open, it would never see the end
  // of the pipe.
  SetHandleInformation(wr, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = rd;
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  std::string cmd = "\"" + prog + "\"";
  if (!CreateProcessA(prog.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(rd);
    CloseHandle(wr);
    return 0;
  }
  gTraceConsole = wr;
  // Saved before the next call replaces it, since the closing phase needs it.
  gSavedStdErr = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, wr);
  static const char hello[] = "ORVA Trace Started\r\n";
  DWORD w;
  WriteFile(wr, hello, sizeof hello - 1, &w, nullptr);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  // The child has its own copy of the read end. With ours closed, writes fail once the child is
  // gone instead of filling the pipe.
  CloseHandle(rd);
  return 1;
}

int traceConsoleSink(int phase, const char* text, void*) {
  switch (phase) {
    case 0:
      return traceConsoleOpen() ? 0 : -1;
    case 1: {
      if (!gTraceConsole || !text) return -1;
      DWORD w;
      DWORD len = (DWORD)strlen(text);
      // A partial write counts as a failure too.
      return WriteFile(gTraceConsole, text, len, &w, nullptr) && w == len ? 0 : -1;
    }
    case 2:
      if (gTraceConsole) {
        // Give the standard error handle back before the pipe goes away.
        if (GetStdHandle(STD_ERROR_HANDLE) == gTraceConsole) SetStdHandle(STD_ERROR_HANDLE, gSavedStdErr);
        CloseHandle(gTraceConsole);
        gTraceConsole = nullptr;
      }
      return 0;
    default:
      return -1;
  }
}
