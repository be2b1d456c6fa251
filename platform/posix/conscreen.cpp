// The console: standard handles and the two back ends (terminal, scripted).
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>
#include "kobject.h"
#include "orva/host.h"

namespace orva::k {
namespace {

// Emulates the Windows console calls over one shared state with two back ends. In terminal mode,
// output goes to the descriptor and the cursor is only estimated from the bytes written; in
// scripted mode nothing reaches the terminal, and output lands in a transcript and a grid of
// cells. Both modes pass written bytes through advance(), which keeps the cursor model current.
// Keys come from a preset queue when scripted, otherwise from descriptor 0. The hostConsole
// functions choose the mode and let the host read back what was shown.
struct ConsoleState {
  // Guards the model and the script data. Terminal reads release it before they block, so another
  // thread can still write meanwhile.
  std::mutex m;
  bool scripted = false;
  // Cursor model shared by both back ends: the terminal's is tracked from
  // what the layer writes, the scripted one is the truth.
  int cols = 80, rows = 25;
  int x = 0, y = 0;
  // A percentage from 1 to 100, enforced by SetConsoleCursorInfo.
  DWORD cursorSize = 25;
  BOOL cursorVisible = TRUE;
  DWORD inMode = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
  // Scripted input not yet read. Bytes are unsigned so that 0xE0 comes out of _getch as 224 and
  // not as a negative number.
  std::deque<unsigned char> keys;
  std::string transcript;
  std::vector<std::string> screen;
  // Terminal input state.
  bool rawOn = false;
  // Settings from before raw mode; they hold something useful only while rawOn is true.
  struct termios saved {};
};
ConsoleState& cs() {
  // Allocated once and never freed, so console calls made during static destruction still find a
  // live object.
  static ConsoleState* s = new ConsoleState();
  return *s;
}

KFd* makeStd(int fd) {
  auto* f = new KFd(fd);
  f->ownsFd = false;
  f->console = true;
  f->refs = 1 << 30;  // never freed by CloseHandle
  return f;
}
KFd* gConsoleIn = makeStd(0);
KFd* gConsoleOut = makeStd(1);
KFd* gConsoleErr = makeStd(2);
// What GetStdHandle returns; SetStdHandle may replace the entries. The three pointers above stay
// fixed, because the console calls recognise a console handle by comparing with them.
HANDLE gStd[3] = {gConsoleIn, gConsoleOut, gConsoleErr};

bool isConsole(HANDLE h) {
  return h == gConsoleIn || h == gConsoleOut || h == gConsoleErr;
}

void ensureScreen(ConsoleState& c) {
  // Rebuilding blanks the whole grid, so it happens only when the row count does not match.
  if ((int)c.screen.size() != c.rows) c.screen.assign(c.rows, std::string(c.cols, ' '));
}

// Brings the cursor back onto the last row after a line feed or wrap. With 25 rows, y = 25 drops
// the top row, appends a blank one and leaves y = 24. The terminal scrolls its own text, so there
// only y is corrected.
void scrollIfNeeded(ConsoleState& c) {
  if (c.y < c.rows) return;
  if (c.scripted) {
    c.screen.erase(c.screen.begin());
    c.screen.push_back(std::string(c.cols, ' '));
  }
  c.y = c.rows - 1;
}

// Moves the model cursor over written bytes (and draws them when scripted).
void advance(ConsoleState& c, const char* p, size_t n) {
  if (c.scripted) ensureScreen(c);
  // Control bytes without a branch below leave the model alone. When scripted that includes ESC,
  // whose following characters are then drawn as ordinary text.
  for (size_t i = 0; i < n; ++i) {
    unsigned char ch = (unsigned char)p[i];
    if (ch == '\r') {
      c.x = 0;
    } else if (ch == '\n') {
      c.x = 0;
      ++c.y;
      scrollIfNeeded(c);
    } else if (ch == '\b') {
      if (c.x > 0) --c.x;
    } else if (ch == '\t') {
      // Tab stops lie every 8 columns: x = 5 goes to 8, and x = 8 goes to 16. From 79 the result
      // would be 80, so it is held at 79 on an 80-column screen.
      c.x = (c.x / 8 + 1) * 8;
      if (c.x >= c.cols) c.x = c.cols - 1;
    } else if (ch == 0x1b && !c.scripted) {
      // Our own escape sequences do not move the model.
      while (i + 1 < n && !((p[i + 1] >= 'A' && p[i + 1] <= 'Z') || (p[i + 1] >= 'a' && p[i + 1] <= 'z'))) ++i;
      // Lands on the sequence's final letter; the loop's own increment then steps past it.
      ++i;
    } else if (ch >= 0x20) {
      if (c.scripted) c.screen[c.y][c.x] = (char)ch;
      // Wraps as soon as the last column is filled: after a character at x = 79 the cursor is at
      // column 0 of the next row, so x stays a valid index for the next write.
      if (++c.x >= c.cols) {
        c.x = 0;
        ++c.y;
        scrollIfNeeded(c);
      }
    }
  }
}

void termSize(ConsoleState& c) {
  struct winsize ws;
  // On a failed query or a zero size, as when output is not a terminal, the last known size stays
  // in force.
  if (ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    c.cols = ws.ws_col;
    c.rows = ws.ws_row;
  }
}

// Repeats until all n bytes are out, since write may accept only part of them. On false, some
// bytes may already have been written.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

// Terminal: character-at-a-time input without echo while a key is read.
void termRaw(ConsoleState& c, bool on) {
  // The rawOn test also protects the saved settings: a second switch to raw would otherwise store
  // the raw settings as the ones to restore.
  if (!isatty(0) || c.rawOn == on) return;
  if (on) {
    tcgetattr(0, &c.saved);
    struct termios t = c.saved;
    // Only line buffering and echo go off. Signal keys such as Ctrl+C keep working, and Enter is
    // still translated as the terminal was set up to do.
    t.c_lflag &= ~(ICANON | ECHO);
    // One byte satisfies a read and no timer runs, so read blocks until a key arrives.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &t);
  } else {
    tcsetattr(0, TCSANOW, &c.saved);
  }
  c.rawOn = on;
}

// Returns 0 to 255, or -1 at end of input or on an error other than an interrupted call.
int termReadByte() {
  unsigned char b;
  for (;;) {
    waitReadable(0);
    ssize_t r = ::read(0, &b, 1);
    if (r < 0 && errno == EINTR) continue;
    return r == 1 ? b : -1;
  }
}

// Terminal escape sequences for the extended keys, as Windows reports them.
int termGetch(ConsoleState& c, std::deque<unsigned char>& pending) {
  // The second half of an extended key is handed out first, without touching the terminal.
  if (!pending.empty()) {
    int k = pending.front();
    pending.pop_front();
    return k;
  }
  termRaw(c, true);
  // A thread terminated while it waits for the key leaves the terminal as
  // it found it.
  struct Cooked {
    ConsoleState& c;
    ~Cooked() { termRaw(c, false); }
  } cooked{c};
  int b = termReadByte();
  if (b == 0x1b) {
    // A lone Esc key and the start of an arrow key both begin with 0x1b. If nothing follows within
    // 30 ms, it is taken as the Esc key.
    struct pollfd pf{0, POLLIN, 0};
    if (poll(&pf, 1, 30) > 0) {
      int b2 = termReadByte();
      if (b2 == '[' || b2 == 'O') {
        int b3 = termReadByte();
        int scan = 0;
        switch (b3) {
          case 'A': scan = 0x48; break;
          case 'B': scan = 0x50; break;
          case 'C': scan = 0x4D; break;
          case 'D': scan = 0x4B; break;
          case 'H': scan = 0x47; break;
          case 'F': scan = 0x4F; break;
          case '3': termReadByte(); scan = 0x53; break;  // ESC [ 3 ~
          default: break;
        }
        if (scan) {
          // An extended key takes two calls: for Up, ESC [ A returns 0xE0 now and 0x48 from the
          // next call.
          pending.push_back((unsigned char)scan);
          termRaw(c, false);
          return 0xE0;
        }
      }
    }
  }
  // Clears rawOn, so the call from the Cooked destructor that follows does nothing.
  termRaw(c, false);
  // Terminals commonly send 0x7f for Backspace and a line feed for Enter, while callers expect the
  // Windows codes 8 and 13.
  if (b == 0x7f) b = '\b';
  if (b == '\n') b = '\r';
  return b;
}
// Outlives each _getch call, because the scan code waits here for the next one.
std::deque<unsigned char> gTermPending;

}  // namespace
}  // namespace orva::k

using namespace orva::k;

HANDLE GetStdHandle(DWORD which) {
  int i = which == STD_INPUT_HANDLE ? 0 : which == STD_OUTPUT_HANDLE ? 1 : which == STD_ERROR_HANDLE ? 2 : -1;
  if (i < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return gStd[i];
}

BOOL SetStdHandle(DWORD which, HANDLE h) {
  int i = which == STD_INPUT_HANDLE ? 0 : which == STD_OUTPUT_HANDLE ? 1 : which == STD_ERROR_HANDLE ? 2 : -1;
  if (i < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only the table entry changes; descriptors 0 to 2 are not redirected.
  gStd[i] = h;
  return TRUE;
}

BOOL WriteConsoleA(HANDLE out, const void* buf, DWORD n, LPDWORD written, LPVOID) {
  if (written) *written = 0;
  if (out != gConsoleOut && out != gConsoleErr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto& c = cs();
  std::lock_guard<std::mutex> g(c.m);
  const char* p = static_cast<const char*>(buf);
  if (c.scripted) {
    c.transcript.append(p, n);
  } else if (!writeAll(static_cast<KFd*>(out)->fd, p, n)) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  // Runs after the write succeeded, so a failed write does not move the model cursor.
  advance(c, p, n);
  if (written) *written = n;
  return TRUE;
}

BOOL WriteConsoleW(HANDLE out, const void* buf, DWORD chars, LPDWORD written, LPVOID) {
  // The terminal speaks UTF-8.
  std::string s = utf16ToUtf8(static_cast<LPCWSTR>(buf), (int)chars);
  DWORD n = 0;
  BOOL ok = WriteConsoleA(out, s.data(), (DWORD)s.size(), &n, nullptr);
  // The inner count is in UTF-8 bytes but the caller counts UTF-16 units: "é" is one unit and two
  // bytes, and 1 is reported.
  if (written) *written = ok ? chars : 0;
  return ok;
}

BOOL GetConsoleScreenBufferInfo(HANDLE out, PCONSOLE_SCREEN_BUFFER_INFO info) {
  if ((out != gConsoleOut && out != gConsoleErr) || !info) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto& c = cs();
  std::lock_guard<std::mutex> g(c.m);
  // Measured again on each query so that a resized window is noticed.
  if (!c.scripted) termSize(c);
  info->dwSize = COORD{(SHORT)c.cols, (SHORT)c.rows};
  info->dwCursorPosition = COORD{(SHORT)c.x, (SHORT)c.y};
  info->wAttributes = 7;
  // Edges are inclusive: 80 by 25 gives right 79 and bottom 24. The window covers the whole
  // buffer, so there is no scrollback.
  info->srWindow = SMALL_RECT{0, 0, (SHORT)(c.cols - 1), (SHORT)(c.rows - 1)};
  info->dwMaximumWindowSize = info->dwSize;
  return TRUE;
}

BOOL SetConsoleCursorPosition(HANDLE out, COORD pos) {
  if (out != gConsoleOut && out != gConsoleErr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto& c = cs();
  std::lock_guard<std::mutex> g(c.m);
  if (pos.X < 0 || pos.Y < 0 || pos.X >= c.cols || pos.Y >= c.rows) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  c.x = pos.X;
  c.y = pos.Y;
  if (!c.scripted) {
    char seq[32];
    // Console coordinates start at 0 with X first, the terminal's at 1 with the row first: X = 4,
    // Y = 2 sends ESC[3;5H.
    int n = snprintf(seq, sizeof seq, "\x1b[%d;%dH", pos.Y + 1, pos.X + 1);
    writeAll(static_cast<KFd*>(out)->fd, seq, (size_t)n);
  }
  return TRUE;
}

BOOL GetConsoleCursorInfo(HANDLE out, PCONSOLE_CURSOR_INFO info) {
  if ((out != gConsoleOut && out != gConsoleErr) || !info) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto& c = cs();
  std::lock_guard<std::mutex> g(c.m);
  info->dwSize = c.cursorSize;
  info->bVisible = c.cursorVisible;
  return TRUE;
}

BOOL SetConsoleCursorInfo(HANDLE out, const CONSOLE_CURSOR_INFO* info) {
  if ((out != gConsoleOut && out != gConsoleErr) || !info) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (info->dwSize < 1 || info->dwSize > 100) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto& c = cs();
  std::lock_guard<std::mutex> g(c.m);
  c.cursorSize = info->dwSize;
  c.cursorVisible = info->bVisible;
  // Both sequences are 6 bytes long. The size is only remembered for GetConsoleCursorInfo; just
  // the visibility reaches the terminal.
  if (!c.scripted) writeAll(static_cast<KFd*>(out)->fd, info->bVisible ? "\x1b[?25h" : "\x1b[?25l", 6);
  return TRUE;
}

BOOL GetConsoleMode(HANDLE h, LPDWORD mode) {
  if (!isConsole(h) || !mode) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto& c = cs();
  std::lock_guard<std::mutex> g(c.m);
  *mode = h == gConsoleIn ? c.inMode : 0x3;
  return TRUE;
}

BOOL SetConsoleMode(HANDLE h, DWORD mode) {
  if (!isConsole(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto& c = cs();
  std::lock_guard<std::mutex> g(c.m);
  // A mode set on an output handle is accepted but not stored; GetConsoleMode reports a fixed
  // value for those.
  if (h == gConsoleIn) {
    c.inMode = mode;
    if (!c.scripted && isatty(0)) {
      struct termios t;
      if (tcgetattr(0, &t) == 0) {
        // Starts from the terminal's current settings and changes only the echo and line bits,
        // leaving its other flags as they are.
        if (mode & ENABLE_ECHO_INPUT) t.c_lflag |= ECHO; else t.c_lflag &= ~ECHO;
        if (mode & ENABLE_LINE_INPUT) t.c_lflag |= ICANON; else t.c_lflag &= ~ICANON;
        tcsetattr(0, TCSANOW, &t);
      }
    }
  }
  return TRUE;
}

BOOL ReadConsoleA(HANDLE in, LPVOID buf, DWORD n, LPDWORD got, LPVOID) {
  if (got) *got = 0;
  if (in != gConsoleIn || !buf) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto& c = cs();
  auto* out = static_cast<char*>(buf);
  std::unique_lock<std::mutex> g(c.m);
  if (!c.scripted) {
    g.unlock();
    ssize_t r;
    do {
      // A read of zero bytes returns at once, so it must not wait for input first. End of input is
      // a success with a count of 0.
      if (n > 0) waitReadable(0);
      r = ::read(0, out, n);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      SetLastError(errnoToWin32(errno));
      return FALSE;
    }
    if (got) *got = (DWORD)r;
    return TRUE;
  }
  DWORD k = 0;
  bool line = (c.inMode & ENABLE_LINE_INPUT) != 0;
  bool echo = (c.inMode & ENABLE_ECHO_INPUT) != 0;
  // Scripted reads never block: when the keys run out, the call succeeds with what it has,
  // possibly nothing. In line mode, keys "ab\r" with room for 10 give the 4 bytes "ab\r\n".
  while (k < n && !c.keys.empty()) {
    char ch = (char)c.keys.front();
    c.keys.pop_front();
    if (line && ch == '\r') {
      // A typed Enter arrives as CR LF in line mode.
      out[k++] = '\r';
      if (k < n) out[k++] = '\n';
      if (echo) { c.transcript += "\r\n"; advance(c, "\r\n", 2); }
      break;
    }
    out[k++] = ch;
    if (echo) { c.transcript += ch; advance(c, &ch, 1); }
    // Without line mode, one key completes the read.
    if (!line) break;
  }
  if (got) *got = k;
  return TRUE;
}

int _kbhit() {
  auto& c = cs();
  std::lock_guard<std::mutex> g(c.m);
  if (c.scripted) return c.keys.empty() ? 0 : 1;
  // The waiting scan code has already left descriptor 0, so poll would not see it.
  if (!gTermPending.empty()) return 1;
  struct pollfd pf{0, POLLIN, 0};
  return poll(&pf, 1, 0) > 0 ? 1 : 0;
}

int _getch() {
  auto& c = cs();
  std::unique_lock<std::mutex> g(c.m);
  if (c.scripted) {
    // An exhausted script gives -1 instead of waiting for a key.
    if (c.keys.empty()) return -1;
    int k = c.keys.front();
    c.keys.pop_front();
    return k;
  }
  g.unlock();
  return termGetch(c, gTermPending);
}

void hostConsoleUseScript(const std::string& keys) {
  auto& c = cs();
  std::lock_guard<std::mutex> g(c.m);
  c.scripted = true;
  c.cols = 80;
  c.rows = 25;
  c.x = c.y = 0;
  c.cursorSize = 25;
  c.cursorVisible = TRUE;
  c.inMode = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
  // Replaces unread keys, whereas hostConsoleAddKeys appends to them.
  c.keys.assign(keys.begin(), keys.end());
  c.transcript.clear();
  c.screen.assign(c.rows, std::string(c.cols, ' '));
}

void hostConsoleAddKeys(const std::string& keys) {
  auto& c = cs();
  std::lock_guard<std::mutex> g(c.m);
  c.keys.insert(c.keys.end(), keys.begin(), keys.end());
}

void hostConsoleUseTerminal() {
  auto& c = cs();
  std::lock_guard<std::mutex> g(c.m);
  // The transcript and screen rows are kept, so they can still be read after the switch.
  c.scripted = false;
  c.keys.clear();
}

bool hostConsoleIsScripted() {
  auto& c = cs();
  std::lock_guard<std::mutex> g(c.m);
  return c.scripted;
}

std::string hostConsoleTranscript() {
  auto& c = cs();
  std::lock_guard<std::mutex> g(c.m);
  return c.transcript;
}

std::string hostConsoleScreenRow(int row) {
  auto& c = cs();
  std::lock_guard<std::mutex> g(c.m);
  // Also covers the time before the first script, when no rows exist. Rows otherwise come back
  // padded with spaces to the full width.
  if (row < 0 || row >= (int)c.screen.size()) return {};
  return c.screen[row];
}
