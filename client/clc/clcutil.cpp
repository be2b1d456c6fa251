// Console services of the command-line client.
#include "clcutil.h"
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "bxcparse.h"
#include "bxmem.h"
#include "clccon.h"
#include "fileprim.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "optblock.h"
#include "optmgr.h"
#include "orva/host.h"
#include "orvawin.h"
#include "rcmsg.h"
#include "regutil.h"
#include "sess.h"
#include "sessctl.h"
#include "trace.h"

namespace {

// MSG_YES_NO and MSG_KEY_CHOICE name more than a text: bxcPromptChoice looks up the accepted
// answers under the same number, so changing one of them changes what the user may type.
enum {
  MSG_TOO_MANY_OPERANDS = 1102,
  MSG_PASSWORD_NEEDED = 1503,
  MSG_ANSWER_ONE_OF = 11165,
  MSG_YES_NO = 11166,
  MSG_ENTER_KEY = 11292,
  MSG_WAITING = 11073,
  MSG_COUNTDOWN = 11074,
  MSG_WAIT_STOPPED = 11347,
  MSG_NEW_KEY_TITLE = 11400,
  MSG_NEW_KEY_NEEDED = 11419,
  MSG_KEY_ENTER = 11413,
  MSG_KEY_AGAIN = 11414,
  MSG_KEY_RETRY = 11415,
  MSG_KEY_MISMATCH = 11416,
  MSG_CHOOSE = 11401,
  MSG_KEY_CHOICE_AGAIN = 11417,
  MSG_CANCEL = 11410,
  MSG_KEY_CHOICE = 11418,
};

// Extended keys of the hidden input: the scan code plus 128.
enum { KEY_ENTER = 13, KEY_BACKSPACE = 8, KEY_LEFT = 203, KEY_RIGHT = 205, KEY_INSERT = 210, KEY_DELETE = 211 };

// Null means bxcExit goes straight to std::exit; bxcSetExitFunction is the place that changes it.
bxcExitFn gExitFn = nullptr;

// Works in place. With a string table loaded the table decides the case of each byte; without one
// the loop changes a to z and leaves bytes above 127 as they are.
void upper(char* text) {
  if (nlsStrTable* t = nlGetStrTable()) {
    t->strUpr(text);
    return;
  }
  for (; *text; ++text)
    if (*text >= 'a' && *text <= 'z') *text = (char)(*text - 'a' + 'A');
}

// A printable character of the code page: letters, digits, punctuation and
// the blank (bytes above 127 are characters of the code page).
bool printable(int c) { return (c >= 32 && c < 127) || (c >= 128 && c <= 255); }

// The volatile pointer keeps the compiler from dropping these writes, which it could otherwise do
// because bxcPromptNewKey frees the block right afterwards.
void wipe(void* p, size_t n) {
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
}

void stars(int n) {
  for (int i = 0; i < n; ++i) clcConWrite("*", 1);
}
void backs(int n) {
  for (int i = 0; i < n; ++i) clcConWrite("\b", 1);
}

// A one-line editor over single keys. The text lies in buffer[0..held), and 0 <= cursor <= held
// holds between keys; the screen cursor stands on the star that matches the cursor. Every change
// to the text must therefore redraw the stars behind it and step back the same distance.
int readHidden(char* buffer, int length, bool upperCase) {
  // Prompt text still waiting in stdout has to appear before the first key is awaited.
  fflush(stdout);
  if (!buffer || length <= 0) return 0;
  std::memset(buffer, 0, (size_t)length);
  // Both modes keep at most length - 1 characters, so the terminator always
  // has its byte.
  const int room = length - 1;
  int held = 0, cursor = 0;
  bool insert = false;
  for (;;) {
    // Reached when the buffer has more than 64 bytes: input then ends without Enter and later keys
    // stay unread. With a 64-byte buffer room is 63, so held never gets here and surplus
    // characters are dropped until Enter.
    if (held >= CLC_HIDDEN_MAX) break;
    int key = clcGetKey();
    if (key < 0) break;  // end of input ends the line
    bool extended = false;
    // A 0 or 224 announces a second code for the same key press. Left arrives as 224, 75 and
    // becomes 75 + 128 = 203. The extended flag is needed because a plain 203 is also a printable
    // character of the code page.
    if (key == 0 || key == 224) {
      int second = clcGetKey();
      if (second < 0) break;
      key = second + 128;
      extended = true;
    }
    if (!extended && key == KEY_ENTER) break;
    if (!extended && key == KEY_BACKSPACE) {
      if (cursor == 0) continue;
      // Closes the gap on the left of the cursor. With "abc" and the cursor at 2, one byte moves
      // down and "ac" remains.
      std::memmove(buffer + cursor - 1, buffer + cursor, (size_t)(held - cursor));
      --held;
      --cursor;
      buffer[held] = '\0';
      clcConWrite("\b", 1);
      // The tail is now one star shorter, so a blank covers the old last star. The way back is the
      // tail plus that blank, hence the + 1.
      stars(held - cursor);
      clcConWrite(" ", 1);
      backs(held - cursor + 1);
      continue;
    }
    if (extended) {
      switch (key) {
        case KEY_DELETE:
          if (cursor < held) {
            // Delete removes the character at the cursor, so the cursor index stays and the tail
            // moves down by one. The redraw is the same as for Backspace.
            std::memmove(buffer + cursor, buffer + cursor + 1, (size_t)(held - cursor - 1));
            --held;
            buffer[held] = '\0';
            stars(held - cursor);
            clcConWrite(" ", 1);
            backs(held - cursor + 1);
          }
          break;
        case KEY_LEFT:
          if (cursor > 0) {
            --cursor;
            clcConWrite("\b", 1);
          }
          break;
        case KEY_RIGHT:
          if (cursor < held) {
            ++cursor;
            // Writing a star over the star already there moves the screen cursor one place to the
            // right without changing the picture.
            stars(1);
          }
          break;
        case KEY_INSERT:
          insert = !insert;
          break;
        default:
          break;
      }
      continue;
    }
    if (!printable(key)) continue;
    if (!insert) {
      // Overwriting inside the text does not lengthen it, so it works even when the buffer is
      // full. Appending at the end needs a free place below room.
      if (cursor < held) {
        buffer[cursor++] = (char)key;
        stars(1);
      } else if (held < room) {
        buffer[cursor++] = (char)key;
        ++held;
        stars(1);
      }
    } else if (held < room) {
      // Opens a gap at the cursor, which is why insert mode needs a free place at any position. A
      // full buffer ignores the key.
      std::memmove(buffer + cursor + 1, buffer + cursor, (size_t)(held - cursor));
      buffer[cursor++] = (char)key;
      ++held;
      // cursor and held have both moved on by now, so held - cursor is the old tail. One star more
      // is drawn for the new character, then the screen cursor returns to just behind it.
      stars(held - cursor + 1);
      backs(held - cursor);
    }
  }
  buffer[held] = '\0';
  if (upperCase) upper(buffer);
  return 0;
}

}  // namespace

// ---- console ----

static bool scriptedConsole() { return hostConsoleIsScripted(); }

// A scripted console counts as a console here and in the next function, even when the descriptor
// is no terminal.
int clcStdinIsConsole() { return scriptedConsole() || isatty(0) ? 1 : 0; }
int clcStdoutIsConsole() { return scriptedConsole() || isatty(1) ? 1 : 0; }

void clcConWrite(const char* text, size_t n) {
  if (!text || !n) return;
  if (clcStdoutIsConsole()) {
    // WriteConsoleA bypasses the stdio buffer, so text printed earlier must leave that buffer
    // first or it would appear after this text.
    fflush(stdout);
    DWORD done = 0;
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    if (h && h != INVALID_HANDLE_VALUE && WriteConsoleA(h, text, (DWORD)n, &done, nullptr) && done == n) return;
    // After a partial write the rest goes through stdout. If there was no usable handle, done is
    // still 0 and the whole text takes that way.
    text += done;
    n -= done;
  }
  fwrite(text, 1, n, stdout);
}
void clcConWrite(const char* text) {
  if (text) clcConWrite(text, std::strlen(text));
}

int clcGetKey() { return _getch(); }
void clcBell() { clcConWrite("\a", 1); }

int ReadHiddenInput(char* buffer, int length) { return readHidden(buffer, length, true); }
int ReadHiddenKey(char* buffer, int length) { return readHidden(buffer, length, false); }

int bxcGetConsoleSize(int* rows, int* columns) {
  int r = 9999, c = 9999;
  if (clcStdoutIsConsole()) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
      // The window edges are inclusive, so the difference is one less than the number of lines: a
      // window of 25 rows gives 24.
      r = info.srWindow.Bottom - info.srWindow.Top;
      c = info.srWindow.Right - info.srWindow.Left;
      if (r < 0 || c < 0) {
        r = 23;
        c = 79;
      }
    }
  }
  if (rows) *rows = r;
  if (columns) *columns = c;
  return r;
}
int bxcGetConsoleSize2(int* rows, int* columns) { return bxcGetConsoleSize(rows, columns); }

void bxcSetExitFunction(bxcExitFn fn) { gExitFn = fn; }

// Both streams are flushed before the hook runs, since a hook may end the process without the
// stdio cleanup that std::exit does. Should the hook come back, std::exit still keeps the promise
// of [[noreturn]].
void bxcExit(int code) {
  if (code == -1) code = 4;
  fflush(stdout);
  fflush(stderr);
  if (gExitFn) gExitFn(code);
  std::exit(code);
}

void bxcBackspace(int count, int erase) {
  for (int i = 0; i < count; ++i) clcConWrite(erase ? "\b \b" : "\b");
}

// The returned count is what bxcBackspace needs to bring the cursor back; the countdown of the
// wait callback relies on that pair. Null counts as an empty text.
int bxcPutText(const char* text) {
  int n = 0;
  for (const char* p = text ? text : ""; *p; ++p, ++n) clcConWrite(p, 1);
  return n;
}

void bxcClearScreen() {
  if (!clcStdoutIsConsole()) return;
  fflush(stdout);
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(h, &info)) return;
  // The size of the whole screen buffer is used, not of the visible window, so lines scrolled out
  // of view are blanked too.
  int cols = info.dwSize.X, rows = info.dwSize.Y;
  std::string blanks((size_t)(cols > 0 ? cols : 0), ' ');
  DWORD done;
  for (int y = 0; y < rows; ++y) {
    SetConsoleCursorPosition(h, COORD{0, (SHORT)y});
    // The last cell is left alone: writing it would scroll the screen.
    WriteConsoleA(h, blanks.data(), (DWORD)(y + 1 < rows ? cols : cols - 1), &done, nullptr);
  }
  SetConsoleCursorPosition(h, COORD{0, 0});
}

// ---- answers ----

int bxcReadAnswer(char* buffer, int length) {
  // The buffer must have length + 1 bytes, because the terminator may land at buffer[length]. It
  // is emptied before reading, so a caller sees "" after a -1.
  if (!buffer || length < 0) return -1;
  buffer[0] = '\0';
  char line[CLC_ANSWER_LINE + 2];
  if (!pkFgets(line, (int)sizeof line, stdin)) return -1;
  size_t n = std::strlen(line);
  if (n > 0 && line[n - 1] == '\n') {
    line[--n] = '\0';
  } else if (n > 0) {
    // A longer line: the rest of it is not a second answer.
    int c;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
    }
  }
  if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
  const char* p = line;
  while (*p == ' ') ++p;
  // strncpy writes no terminator when the text fills all length bytes; the next line supplies it.
  // Longer answers are cut without an error.
  std::strncpy(buffer, p, (size_t)length);
  buffer[length] = '\0';
  return 0;
}

// Digits must reach the end of the text, so "12a" and "1e3" fail on the character left over. A
// value too large for long sets errno, which is why errno is cleared first. *value is written on
// success only.
int bxcParseNumber(const char* text, long* value) {
  if (!text || !*text) return 1;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno || !end || *end || v < 0) return 1;
  double d = std::strtod(text, nullptr);
  if (d != (double)v) return 1;
  if (value) *value = v;
  return 0;
}

// Walks the response string from left to right and takes the first match, so the order of its
// characters fixes the result. With "QN*", n gives 2 and x reaches the star and gives 'x' + 256.
// Other input is refused with the list of valid answers and read again.
int bxcPromptChoice(unsigned msgNum) {
  fflush(stdout);
  char resp[NL_RESP_MAX + 1] = "";
  nlGetMsgResponse(msgNum, resp);
  upper(resp);
  std::string valid;
  // Builds the list for the refusal text: "YN" and a line end become "Y, N, <Enter>" when message
  // 11292 reads "<Enter>".
  for (const char* p = resp; *p; ++p) {
    if (!valid.empty()) valid += ", ";
    if (*p == '\n') {
      char text[NL_OUTBUF_SIZE] = "";
      nlSPrintMsg(text, MSG_ENTER_KEY);
      // The message's own line end is not part of the list.
      std::string t = text;
      // The text without the message's prefix.
      if (t.size() >= NL_PREFIX_LEN && t.compare(0, 3, "VQS") == 0 && t[NL_PREFIX_LEN - 1] == ' ')
        t.erase(0, NL_PREFIX_LEN);
      while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
      valid += t;
    } else {
      valid += *p;
    }
  }
  for (;;) {
    char answer[11];
    if (bxcReadAnswer(answer, 10) != 0) return CLC_RC_CANCEL;
    char first = answer[0];
    char firstUpper = (first >= 'a' && first <= 'z') ? (char)(first - 'a' + 'A') : first;
    int i = 1;
    for (const char* p = resp; *p; ++p, ++i) {
      // Only the first character of the answer counts, so "yes" matches Y. The test of first keeps
      // an empty line from matching here.
      if (first && *p == firstUpper) return i;
      if (*p == '\n' && !first) return i;
      // An empty line also ends up here and gives 0 + 256 = 256. The unsigned cast keeps
      // characters above 127 from turning the result negative.
      if (*p == '*') return (unsigned char)first + 256;
      if (*p == '#' && first >= '0' && first <= '9') {
        long v;
        // 12 is returned as -12, which keeps numbers apart from the positive positions. A bad or
        // too large number leaves the loop and is refused without a look at the characters after
        // "#".
        if (bxcParseNumber(answer, &v) == 0 && v <= 0x7fffffffL) return (int)-v;
        break;
      }
    }
    nlPrintMsg(MSG_ANSWER_ONE_OF, valid.c_str());
  }
}

int bxcAskYesNo() {
  nlPrintMsg(MSG_YES_NO);
  fflush(stdout);
  return bxcPromptChoice(MSG_YES_NO) == 1 ? 1 : 0;
}

// Both entries are read by readHidden with the 64-byte size, so a key has at most 63 characters
// and the caller's buffer must hold 64 bytes. The loop ends with two equal entries that are not
// empty, or with a cancel from the menu.
int bxcPromptNewKey(char* key) {
  if (!key) return CLC_RC_NO_MEMORY;
  char* again = static_cast<char*>(BXM_ALLOC(CLC_KEY_SIZE));
  if (!again) return CLC_RC_NO_MEMORY;
  int rc;
  for (;;) {
    nlPrintMsg(MSG_NEW_KEY_TITLE);
    nlPrintMsg(MSG_NEW_KEY_NEEDED);
    std::fputs("\n", stderr);
    nlFPrintMsg(stderr, MSG_KEY_ENTER);
    fflush(stderr);
    ReadHiddenKey(key, CLC_KEY_SIZE);
    std::fputs("\n", stderr);
    nlFPrintMsg(stderr, MSG_KEY_AGAIN);
    fflush(stderr);
    ReadHiddenKey(again, CLC_KEY_SIZE);
    // Compared before the test for an empty key, so one empty and one filled entry is a mismatch
    // and starts over. Below this point both entries are equal.
    if (std::strcmp(key, again) != 0) {
      nlPrintMsg(MSG_KEY_MISMATCH);
      std::fputs("\n\n", stdout);
      continue;
    }
    if (key[0]) {
      rc = 0;
      break;
    }
    int answer = 0;
    // Answer 1 goes back to the key prompts, 2 cancels. Anything else repeats the menu.
    while (answer != 1 && answer != 2) {
      nlPrintMsg(MSG_CHOOSE);
      nlPrintMsg(MSG_KEY_CHOICE_AGAIN, 1);
      nlPrintMsg(MSG_CANCEL);
      nlPrintMsg(MSG_KEY_CHOICE);
      answer = bxcPromptChoice(MSG_KEY_CHOICE);
      // The input ended: nothing more can be asked.
      if (answer == CLC_RC_CANCEL) answer = 2;
    }
    if (answer == 2) {
      rc = CLC_RC_CANCEL;
      break;
    }
    nlPrintMsg(MSG_KEY_RETRY);
  }
  // Both ways out of the loop pass here, so the second copy of the key is cleared before its
  // memory is given back.
  wipe(again, CLC_KEY_SIZE);
  BXM_FREE(again);
  return rc;
}

// ---- errors ----

int ProcessError2(int rc, sess* session, const char* text1, const char* text2, const char* text3,
                  const char* text4, const char* sourceFile, int line) {
  TRACE(TR_ENTER, "ProcessError2: rc=%d, from=%s(%d)\n", rc, sourceFile ? sourceFile : "", line);
  int msg = DccRCMap::ccMap(rc);
  // The silent codes still return their message number, so a caller can use the result without
  // knowing whether anything was shown.
  if (rc == 0 || rc == 121 || rc == 144 || rc == 159) return msg;
  if (rc == 168) {
    // The server name comes from the session's own option block if it has one, otherwise from the
    // current block; without either the name is empty.
    const optionBlock* b = session && session->sessGetOptionBlock ? session->sessGetOptionBlock(session) : nullptr;
    if (!b) b = optGetCurrentOptionBlock();
    nlFPrintMsg(stderr, MSG_PASSWORD_NEEDED, b ? b->serverName : "");
    return msg;
  }
  DccRCLog::ccLog(session, 15, (uint16_t)msg, rc, text1, text2, text3, text4, 999);
  return msg;
}

int bxcWaitStatusCallback(int phase, DsTimer* timer, void* data) {
  auto* cmd = static_cast<bxcCommandRec*>(data);
  // Tested before the output checks, so the one-second pause between rounds also happens when
  // output is redirected, quiet or without a command record.
  if (phase == CLC_WAIT_NEXT_ROUND) {
    psSleepSeconds(1);
    return CLC_RC_CONTINUE;
  }
  // When nothing may be shown, keys are not polled either: they stay unread and Q cannot stop the
  // wait.
  const bool shown = cmd && !cmd->stdoutRedirected && cmd->verboseOutput;
  if (!shown) return CLC_RC_CONTINUE;
  int rc = CLC_RC_CONTINUE;
  switch (phase) {
    case CLC_WAIT_START:
      nlPrintMsg(MSG_WAITING);
      break;
    case CLC_WAIT_POLL: {
      int key = 0;
      if (psKbHit(&key) && (key == 'Q' || key == 'q')) rc = CLC_RC_CANCEL;
      break;
    }
    case CLC_WAIT_AFTER_POLL: {
      // With 3725 seconds left the parts are 1, 2 and 5. The cursor then goes back over the n
      // characters just written, so the next call overwrites the countdown in place.
      long left = (long)timerRemaining(timer);
      long h, m, s;
      secondsToHms(left, &h, &m, &s);
      char text[NL_OUTBUF_SIZE] = "";
      nlSPrintMsg(text, MSG_COUNTDOWN, (int)h, (int)m, (int)s);
      int n = bxcPutText(text);
      bxcBackspace(n, 0);
      break;
    }
    case CLC_WAIT_STOPPED:
      nlPrintMsg(MSG_WAIT_STOPPED);
      break;
    default:
      break;
  }
  fflush(stdout);
  return rc;
}

// The count is checked first, so a refused call leaves the operands untouched. Otherwise they are
// upper-cased in the caller's own memory, and an operand that was not given is passed on as null.
int bxcSetPassword(char** operands, int count, sess* session) {
  if (count > 2) {
    nlFPrintMsg(stderr, MSG_TOO_MANY_OPERANDS);
    return 1;
  }
  char* oldPw = count > 0 && operands ? operands[0] : nullptr;
  char* newPw = count > 1 && operands ? operands[1] : nullptr;
  if (oldPw) upper(oldPw);
  if (newPw) upper(newPw);
  return sessChangePassword(session, oldPw, newPw);
}

// ---- engine hooks ----

void clcInitAllocFailure(int line) {
  // The text is fixed here and does not come from the message catalogue. The -1 below makes the
  // process end with code 4.
  std::printf("CRITICAL ERROR: unable to allocate memory for initialization.\n");
  std::printf("                file (%s), line (%d)\n", "clcutil", line);
  fflush(stdout);
  bxmemTerm();
  bxcExit(-1);
}

void clcOptionError(optErrObj* err) {
  if (!err) return;
  // These codes have a message that stands alone. The others go on to message 1036, which shows
  // the option, file, line number and line text, and then to a detail message if the second switch
  // knows the code.
  switch (err->resultCode) {
    case 102: nlPrintMsg(1098); return;
    case 162: nlPrintMsg(1251); return;
    case 405: nlPrintMsg(1218); return;
    case 406: nlPrintMsg(1035, err->filePath); return;
    case 409: nlPrintMsg(1217); return;
    case 420: nlPrintMsg(1838, err->filePath); return;
    case 421: nlPrintMsg(1156); return;
    case 422: nlPrintMsg(1155); return;
    case 600: nlPrintMsg(1131); return;
    case 601: nlPrintMsg(1130); return;
    default: break;
  }
  nlPrintMsg(1036, err->optionWord, err->filePath, (int)err->lineNumber, err->lineText);
  switch (err->resultCode) {
    case 148: nlPrintMsg(1041); break;
    case 149: nlPrintMsg(1042); break;
    case 176: nlPrintMsg(1050); break;
    case 400: nlPrintMsg(1038); break;
    case 402: nlPrintMsg(1043); break;
    case 408: nlPrintMsg(1219); break;
    case 410: nlPrintMsg(1037); break;
    case 411:
      nlPrintMsg(1039);
      nlPrintMsg(1040);
      break;
    case 412: nlPrintMsg(1040); break;
    default: break;
  }
}

void clcOptionErrorReport(optErrObj* err) { clcOptionError(err); }

void clcOptionsReadHook(optionObject*) {}

// ---- operand list ----

int clcGrowList(char*** list, int* count, int* capacity, int owned) {
  if (!list || !count || !capacity) return CLC_RC_NO_MEMORY;
  if (!*list) {
    auto** l = static_cast<char**>(BXM_ALLOC(sizeof(char*) * CLC_LIST_STEP));
    if (!l) return CLC_RC_NO_MEMORY;
    std::memset(l, 0, sizeof(char*) * CLC_LIST_STEP);
    *list = l;
    *capacity = CLC_LIST_STEP;
    return 0;
  }
  if (*count < *capacity) return 0;
  // With 20 entries in 20 slots the new capacity is 40. Below that limit the line above has
  // already returned, so most appends copy nothing.
  int grown = *capacity + CLC_LIST_STEP;
  auto** l = static_cast<char**>(BXM_ALLOC(sizeof(char*) * (size_t)grown));
  if (!l) {
    clcFreeList(list, *count, owned);
    *count = 0;
    return CLC_RC_NO_MEMORY;
  }
  std::memcpy(l, *list, sizeof(char*) * (size_t)*capacity);
  // Unused slots are kept null, the new ones included.
  std::memset(l + *capacity, 0, sizeof(char*) * CLC_LIST_STEP);
  BXM_FREE(*list);
  *list = l;
  *capacity = grown;
  return 0;
}

// Null entries are skipped, and a second call does nothing because *list is null by then. Without
// owned only the array goes and the texts stay with their owner. The caller's count and capacity
// are not reset.
void clcFreeList(char*** list, int count, int owned) {
  if (!list || !*list) return;
  if (owned)
    for (int i = 0; i < count; ++i)
      if ((*list)[i]) BXM_FREE((*list)[i]);
  BXM_FREE(*list);
  *list = nullptr;
}

// ---- choice menu ----

int clcChoiceMenu(const char* text1, const char* text2, const char* text3, int allow3, int allow4) {
  nlPrintMsg(11381);
  nlPrintMsg(11382);
  nlPrintMsg(11383, text1 ? text1 : "");
  nlPrintMsg(11384, text2 ? text2 : "");
  nlPrintMsg(11385, text3 ? text3 : "");
  nlPrintMsg(11401);
  nlPrintMsg(11387, 1);
  nlPrintMsg(11388, 2);
  // Only the value 1 allows choice 3 or 4. Otherwise the line is printed with another message, so
  // the numbers of the choices after it do not shift.
  if (allow3 == 1) nlPrintMsg(11406, 3); else nlPrintMsg(11393, 3);
  if (allow4 == 1) nlPrintMsg(11390, 4); else nlPrintMsg(11394, 4);
  nlPrintMsg(11391, 5);
  nlPrintMsg(11410);
  for (;;) {
    nlPrintMsg(11423);
    int answer = bxcPromptChoice(11423);
    switch (answer) {
      case 1: return CLC_CHOICE_1;
      case 2: return CLC_CHOICE_2;
      // A choice that is not allowed leaves the switch and the question is asked again.
      case 3: if (allow3 == 1) return CLC_CHOICE_3; break;
      case 4: if (allow4 == 1) return CLC_CHOICE_4; break;
      case 5: return CLC_CHOICE_5;
      case 6: return CLC_RC_CANCEL;
      case CLC_RC_CANCEL: return CLC_RC_CANCEL;
      default: break;
    }
  }
}
