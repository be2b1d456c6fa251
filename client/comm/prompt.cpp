// Prompts of the sign-on and their console form.
#include "prompt.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "nlcat.h"
#include "nlsstr.h"
#include "optblock.h"
#include "orvawin.h"
#include "osinfo.h"
#include "rc.h"
#include "sess.h"

namespace {

// Answers numbered prompt requests by asking, notifying or informing on the console. A request
// enters through sessPrompt, goes to the installed callback or, when none is set, to
// conPromptCallback, which picks a handler by type. Handlers send numbered catalogue messages
// through ask or show and take typed answers through conReadLine or conReadHidden. The two readers
// share gLastEnd, so one answer's ending affects how the next answer's first character is treated.
// A handler's int result travels back to the requester unchanged, while the answers themselves
// land in the caller's buffers named by the record.
constexpr int kEndOfInput = -1;
constexpr int kCancelNoInput = RC_AUTH_FAILURE;  // the input ended: no answer

// Null selects conPromptCallback. The pointer is a plain variable without locking, so it has to be
// set before other threads start prompting.
promptCallbackFn gCallback = nullptr;

// How the last answer ended: a CR may be the first half of a CR LF pair
// (answers piped from a file), whose LF must not end the next answer as an
// empty one.  A raw-mode read ends at CR on a terminal too, where the next
// line read's Enter is a lone LF: only a hidden read skips the LF then.
enum { kEndOther, kEndCrLine, kEndCrHidden };
std::atomic<int> gLastEnd{kEndOther};

// The numbers select texts in the message catalogue. The arguments at an ask or show call have to
// fit the chosen text, because they pass through a va_list where the compiler checks neither count
// nor type.
enum { MSG_ASK_NODE = 11083, MSG_NODE_NAME = 11084, MSG_ASK_PASSWORD = 11085, MSG_ASK_NEW_NODE_PASSWORD = 11086,
       MSG_ASK_CONTACT = 11087, MSG_SESSION_WITH = 11109, MSG_SERVER = 11110, MSG_SERVER_VERSION = 11111,
       MSG_SERVER_DATE = 11112, MSG_LAST_ACCESS = 11113, MSG_COMPRESSION_ON = 11114,
       MSG_COMPRESSION_OFF = 11115, MSG_ASK_USERID_PASSWORD = 11219, MSG_ASK_USERID = 11221,
       MSG_BLANK_LINE = 11281, MSG_NO_MATCH = 11311, MSG_CHANGE_FAILED = 11312, MSG_CHANGED = 11313,
       MSG_REGISTERING = 11329, MSG_EXPIRED = 11344, MSG_ASK_NEW_PASSWORD = 11345, MSG_ASK_AGAIN = 11346,
       MSG_SI_SERVER_NAME = 11360, MSG_SI_SERVER_TYPE = 11361, MSG_SI_VERSION = 11362, MSG_SI_BYTE14 = 11363,
       MSG_SI_BYTE13 = 11364, MSG_SI_LAST_ACCESS = 11365, MSG_SI_NODE = 11366, MSG_SI_OWNER = 11368,
       MSG_SI_HEADER = 11370, MSG_PASSWORD_NOT_VALID = 1051, MSG_AUTH_OFF = 1144, MSG_NO_PASSWORD_ON_SERVER = 1502,
       MSG_PASSWORD_NEEDED = 1503, MSG_OPEN_REG_REFUSED = 1507, MSG_REGISTRATION_FAILED = 1801,
       MSG_STORE_FAILED = 1834, MSG_GENERATE_NOTE = 1835 };

// The volatile pointer keeps the compiler from dropping the writes as dead stores when the buffer
// is not read again, as happens just before a password buffer is freed.
void wipe(void* p, size_t n) {
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
}

void flushStreams() {
  fflush(stdout);
  fflush(stderr);
}

// Through the console, so that typed keys, echoes and texts stay in order;
// a handle that is not a console (redirected output) gets the C stream.
void conWrite(DWORD which, const char* text, size_t n) {
  if (!n) return;
  // Text still waiting in the C streams has to come out first, since WriteConsoleA bypasses their
  // buffers and would overtake it.
  flushStreams();
  DWORD done = 0;
  HANDLE h = GetStdHandle(which);
  if (h != INVALID_HANDLE_VALUE && h && WriteConsoleA(h, text, (DWORD)n, &done, nullptr) && done == n) return;
  FILE* f = which == STD_OUTPUT_HANDLE ? stdout : stderr;
  // After a short console write, done holds what was already shown, so the stream gets just the
  // remainder; after an outright failure done is normally 0 and the whole text goes there.
  fwrite(text + done, 1, n - done, f);
  fflush(f);
}
void conWrite(DWORD which, const char* text) { conWrite(which, text, std::strlen(text)); }

void vsay(DWORD which, unsigned num, va_list ap) {
  char buf[NL_OUTBUF_SIZE];
  // An empty start means that a message call which stores nothing leads to no output, as conWrite
  // returns at once for length 0.
  buf[0] = '\0';
  nlVSPrintMsg(buf, num, ap);
  conWrite(which, buf);
}
// Questions and notices.
void ask(unsigned num, ...) {
  va_list ap;
  va_start(ap, num);
  vsay(STD_ERROR_HANDLE, num, ap);
  va_end(ap);
}
// Information.
void show(unsigned num, ...) {
  va_list ap;
  va_start(ap, num);
  vsay(STD_OUTPUT_HANDLE, num, ap);
  va_end(ap);
}
void newLine() { conWrite(STD_ERROR_HANDLE, "\n", 1); }

void upperCase(char* text) {
  // The language table is preferred because it can know letters beyond ASCII. Without it the loop
  // changes a to z and leaves other bytes as they are.
  if (nlsStrTable* t = nlGetStrTable()) {
    t->strUpr(text);
    return;
  }
  for (; *text; ++text)
    if (*text >= 'a' && *text <= 'z') *text = (char)(*text - 'a' + 'A');
}

// Reads one key; -1 at the end of input.
int getKey() { return _getch(); }

// The stars overwrite what is on the screen from the cursor onward, so callers also use this to
// redraw the tail of a line or to step right over an existing star.
void echoStars(int count) {
  if (count <= 0) return;
  std::vector<char> s((size_t)count, '*');
  conWrite(STD_ERROR_HANDLE, s.data(), s.size());
}
void echoBack(int count) {
  if (count <= 0) return;
  std::vector<char> s((size_t)count, '\b');
  conWrite(STD_ERROR_HANDLE, s.data(), s.size());
}

// A prompt's line: its own text buffer, then the caller's.
int readLineInto(char* buffer, int capacity, bool upper) {
  int rc = conReadLine(buffer, capacity);
  // Upper-casing happens after conReadLine has converted the text from the OEM to the ANSI code
  // page, so the letters are already in their final form.
  if (rc == 0 && upper) upperCase(buffer);
  newLine();
  return rc == kEndOfInput ? kCancelNoInput : 0;
}

// Yields a capacity that cannot exceed the record's field. For the 65-byte registration password
// fieldSize is 64: given 0 or 70 the result is 64, given 10 it stays 10.
uint16_t recordCapacity(uint16_t given, size_t fieldSize) {
  return given == 0 || given > fieldSize ? (uint16_t)fieldSize : given;
}

}  // namespace

// ---- the callback ----

void promptSetCallback(promptCallbackFn fn) { gCallback = fn; }

promptCallbackFn promptGetCallback() { return gCallback ? gCallback : conPromptCallback; }

// The session takes no part in the choice of callback, so a null session is acceptable here. The
// record's real type must match the type number, because the callback receives an untyped pointer.
int sessPrompt(sess* s, int type, void* record) {
  (void)s;
  return promptGetCallback()(type, record);
}

int sessPromptRegistration(sess* s, promptRegistrationRec* record) { return sessPrompt(s, 5, record); }

void promptFillIdentity(sess* s, promptIdentityRec* rec, char* nodeName, char* userId, char* password) {
  if (!rec) return;
  // Clearing comes first, so a caller that wants quietOrTwoId set must do so after this call; an
  // earlier value is lost.
  std::memset(rec, 0, sizeof *rec);
  rec->nodeName = nodeName;
  rec->nodeNameCapacity = nodeName ? PROMPT_TEXT_CAPACITY : 0;
  rec->userId = userId;
  rec->userIdCapacity = userId ? PROMPT_TEXT_CAPACITY : 0;
  rec->password = password;
  rec->passwordCapacity = password ? PROMPT_TEXT_CAPACITY : 0;
  if (!s) {
    // Without a session there are no options to consult, so the record claims that access is not
    // GENERATE, while userWord stays null and pswdStateZero stays 0.
    rec->notGenerate = 1;
    return;
  }
  optionBlock* ob = s->sessGetOptionBlock(s);
  // Only passwordAccess 1 gives 0 here; a missing option block counts as not GENERATE.
  rec->notGenerate = !ob || ob->passwordAccess != 1 ? 1 : 0;
  rec->userWord = s->sessGetPromptData(s);
  rec->pswdStateZero = s->sessGetUChar(s, SA_PSWDSTATE) == 0 ? 1 : 0;
}

// ---- console input ----

int conReadLine(char* buffer, int capacity) {
  if (!buffer || capacity <= 0) return kEndOfInput;
  buffer[0] = '\0';
  flushStreams();
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD oldMode = 0;
  // The call fails when the handle is not a console. The mode is then neither changed nor
  // restored, as oldMode holds nothing useful.
  bool haveMode = GetConsoleMode(in, &oldMode);
  if (haveMode) SetConsoleMode(in, ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
  int n = 0;
  bool ended = false;
  bool first = true;
  // exchange reads and clears the mark in one step, so it applies to one read only. With "node1",
  // CR, LF, "user1", CR, the first read stops at CR and sets kEndCrLine; the second finds LF
  // first, skips it and returns "user1".
  const bool afterCr = gLastEnd.exchange(kEndOther) == kEndCrLine;
  // One character at a time, so that nothing after this line is consumed;
  // what does not fit is read and dropped with the rest of the line.
  for (;;) {
    char ch;
    DWORD got = 0;
    if (!ReadConsoleA(in, &ch, 1, &got, nullptr) || got == 0) {
      ended = true;
      break;
    }
    if (first && afterCr && ch == '\n') {  // the rest of the last line's CR LF
      first = false;
      continue;
    }
    first = false;
    if (ch == '\r') gLastEnd = kEndCrLine;
    if (ch == '\r' || ch == '\n') break;
    // One byte is kept back for the terminator: with capacity 5, "abcdefgh" stores "abcd" and the
    // loop goes on reading to the line's end.
    if (n < capacity - 1) buffer[n++] = ch;
  }
  if (haveMode) SetConsoleMode(in, oldMode);
  buffer[n] = '\0';
  // Console input arrives in the OEM code page. The conversion is byte for byte, so it can work in
  // place and n stays valid.
  if (n) OemToCharBuffA(buffer, buffer, (DWORD)n);
  // A line cut short by the end of input still counts as typed.
  return ended && n == 0 ? kEndOfInput : 0;
}

// Keeps the text in buffer with len as its length and pos as the cursor, 0 <= pos <= len <=
// capacity - 1, and the screen cursor stands at pos. Each edit changes the buffer first and then
// redraws the tail in stars, so a maintainer must keep both in step.
int conReadHidden(char* buffer, int capacity) {
  if (!buffer || capacity <= 0) return kEndOfInput;
  std::memset(buffer, 0, (size_t)capacity);
  flushStreams();
  const int max = capacity - 1;
  int len = 0, pos = 0;
  bool first = true;
  const bool afterCr = gLastEnd.exchange(kEndOther) != kEndOther;
  for (;;) {
    int key = getKey();
    if (key < 0) {
      // Characters typed before the input ended must not stay behind as a partial password, so the
      // whole buffer is cleared, not just len bytes.
      wipe(buffer, (size_t)capacity);
      return kEndOfInput;
    }
    if (first && afterCr && key == '\n') {  // the rest of the last answer's CR LF
      first = false;
      continue;
    }
    first = false;
    if (key == '\r') gLastEnd = kEndCrHidden;
    if (key == '\r' || key == '\n') break;
    // Special keys arrive as two reads, a prefix and a scan code. The second is taken even when
    // the key has no function here, otherwise it would be inserted as a typed character.
    if (key == 0 || key == 0xE0) {
      int scan = getKey();
      if (scan < 0) {
        wipe(buffer, (size_t)capacity);
        return kEndOfInput;
      }
      if (scan == 0x4B && pos > 0) {  // left
        --pos;
        echoBack(1);
      } else if (scan == 0x4D && pos < len) {  // right
        ++pos;
        echoStars(1);
      } else if (scan == 0x53 && pos < len) {  // delete
        // For "abxc" with pos 2 and len 4, one byte moves down and len becomes 3. One star is
        // redrawn, a blank covers the old last star, and two backspaces return the cursor to 2.
        std::memmove(buffer + pos, buffer + pos + 1, (size_t)(len - pos - 1));
        buffer[--len] = '\0';
        echoStars(len - pos);
        conWrite(STD_ERROR_HANDLE, " ", 1);
        echoBack(len - pos + 1);
      }
      continue;
    }
    if (key == '\b' || key == 0x7F) {  // backspace
      if (pos == 0) continue;
      // For "abXc" with pos 3 and len 4, "c" moves over "X", pos becomes 2 and len 3. The echo
      // steps back 1, draws one star and a blank, then steps back 2, leaving the cursor at 2.
      std::memmove(buffer + pos - 1, buffer + pos, (size_t)(len - pos));
      --pos;
      buffer[--len] = '\0';
      echoBack(1);
      echoStars(len - pos);
      conWrite(STD_ERROR_HANDLE, " ", 1);
      echoBack(len - pos + 1);
      continue;
    }
    // Control keys and characters beyond the room are ignored without an echo, so the stars shown
    // match the characters kept.
    if (key < 0x20 || key > 0xFF || len >= max) continue;
    std::memmove(buffer + pos + 1, buffer + pos, (size_t)(len - pos));
    buffer[pos++] = (char)key;
    ++len;
    // Inserting "b" between "a" and "c" gives pos 2 and len 3: two stars cover the new character
    // and the tail, and one backspace puts the cursor after "b".
    echoStars(len - pos + 1);
    echoBack(len - pos);
  }
  buffer[len] = '\0';
  return 0;
}

// ---- the console form ----

int conPromptNode(promptIdentityRec* rec) {
  if (!rec || !rec->nodeName) return 109;
  if (!rec->nodeName[0]) {
    ask(MSG_ASK_NODE);
    return readLineInto(rec->nodeName, rec->nodeNameCapacity, true);
  }
  if (!rec->quietOrTwoId) show(MSG_NODE_NAME, rec->nodeName);
  return 0;
}

// Nothing to ask is a success: a missing buffer or a user id already filled in returns 0 without
// output.
int conPromptUserId(promptIdentityRec* rec) {
  if (!rec || !rec->userId || rec->userId[0]) return 0;
  ask(MSG_ASK_USERID, rec->nodeName ? rec->nodeName : "");
  return readLineInto(rec->userId, rec->userIdCapacity, true);
}

int conPromptNodeIfEmpty(int type, promptIdentityRec* rec) {
  if (!rec || !rec->nodeName) return 109;
  int rc = 0;
  if (!rec->nodeName[0]) {
    ask(MSG_ASK_NODE);
    rc = readLineInto(rec->nodeName, rec->nodeNameCapacity, true);
  }
  // The user id is asked for type 9 alone, and not after a failed node read, so an ended input
  // does not produce a second question.
  if (type == 9 && rc == 0 && (rec->notGenerate == 1 || rec->pswdStateZero == 1)) rc = conPromptUserId(rec);
  return rc;
}

int conPromptPassword(promptPasswordRec* rec) {
  flushStreams();
  if (!rec || !rec->password || rec->capacity == 0) return 109;
  if (psIsPromptDisabled()) return RC_AUTH_FAILURE;
  // Clears the terminator's byte too, hence capacity + 1. It also guarantees that the test of the
  // first byte below sees this read's result and not an older password.
  std::memset(rec->password, 0, (size_t)rec->capacity + 1);
  ask(rec->twoId ? MSG_ASK_USERID_PASSWORD : MSG_ASK_PASSWORD, rec->identity);
  conReadHidden(rec->password, rec->capacity + 1);
  newLine();
  newLine();
  // The reader's result is not needed: a bare Enter and an ended input both leave the buffer
  // empty, and both give the same code.
  return rec->password[0] ? 0 : RC_AUTH_FAILURE;
}

int conPromptNewPassword(char* buffer, uint16_t capacity, unsigned msgNum) {
  if (!buffer || capacity == 0) return 109;
  const int size = capacity + 1;
  // The confirmation needs its own buffer of equal size, so that a long password is cut at the
  // same length both times and still compares equal.
  std::vector<char> again((size_t)size, '\0');
  int rc;
  for (;;) {
    ask(msgNum);
    int r1 = conReadHidden(buffer, size);
    newLine();
    if (r1 == kEndOfInput) {
      rc = kCancelNoInput;
      break;
    }
    ask(MSG_ASK_AGAIN);
    int r2 = conReadHidden(again.data(), size);
    newLine();
    if (r2 == kEndOfInput) {
      wipe(buffer, (size_t)size);
      rc = kCancelNoInput;
      break;
    }
    // Mismatch is tested before emptiness, so the "not valid" message appears only when both
    // answers were empty. Either way the loop starts over, and conReadHidden clears each buffer
    // before reading.
    if (std::strcmp(buffer, again.data()) != 0) {
      ask(MSG_NO_MATCH);
      continue;
    }
    if (buffer[0]) {
      rc = 0;
      break;
    }
    ask(MSG_PASSWORD_NOT_VALID);
  }
  wipe(again.data(), again.size());
  return rc;
}

// Asks for both passwords even if the record already holds values, since conPromptPassword clears
// the old one first. The new one is asked only after a non-empty old one.
int conPromptOldNewPassword(promptChangeRec* rec) {
  if (!rec || !rec->oldPassword || !rec->newPassword) return 109;
  ask(MSG_EXPIRED);
  optionBlock* ob = optGetCurrentOptionBlock();
  if (ob && ob->passwordAccess == 1 && ob->virtualMachine == 0) ask(MSG_GENERATE_NOTE, ob->serverName);
  promptPasswordRec old{};
  std::snprintf(old.identity, sizeof old.identity, "%s", rec->identity);
  old.password = rec->oldPassword;
  old.capacity = rec->capacity;
  old.twoId = rec->twoId;
  int rc = conPromptPassword(&old);
  if (rc == 0) rc = conPromptNewPassword(rec->newPassword, rec->capacity, MSG_ASK_NEW_PASSWORD);
  return rc;
}

// Unlike the expired-password form, this keeps any password the record already holds and asks only
// for an empty one; with both filled in it returns 0 without output.
int conPromptChangePassword(promptChangeRec* rec) {
  if (!rec || !rec->oldPassword || !rec->newPassword) return 109;
  int rc = 0;
  if (!rec->oldPassword[0]) {
    promptPasswordRec old{};
    std::snprintf(old.identity, sizeof old.identity, "%s", rec->identity);
    old.password = rec->oldPassword;
    old.capacity = rec->capacity;
    old.twoId = rec->twoId;
    rc = conPromptPassword(&old);
  }
  if (rc == 0 && !rec->newPassword[0]) rc = conPromptNewPassword(rec->newPassword, rec->capacity, MSG_ASK_NEW_PASSWORD);
  return rc;
}

int conPromptRegistration(promptRegistrationRec* rec) {
  if (!rec) return 109;
  ask(MSG_REGISTERING, rec->nodeName);
  // The size less one leaves room for the terminator, as conPromptNewPassword writes up to
  // capacity + 1 bytes.
  int rc = conPromptNewPassword(rec->password, recordCapacity(rec->capacity, sizeof rec->password - 1),
                                MSG_ASK_NEW_NODE_PASSWORD);
  if (rc != 0) return rc;
  ask(MSG_ASK_CONTACT);
  return readLineInto(rec->contact, (int)sizeof rec->contact, false);
}

// Writes messages without reading an answer and returns 0 for any code, so a caller cannot tell
// from the result whether something was shown.
int conPromptNotice(promptNoticeRec* rec) {
  if (!rec) return 0;
  switch (rec->code) {
    case 1:
      ask(MSG_REGISTRATION_FAILED);
      ask(MSG_OPEN_REG_REFUSED);
      break;
    case 2: ask(MSG_REGISTRATION_FAILED); break;
    case 4: ask(MSG_CHANGE_FAILED); break;
    case 5: ask(MSG_CHANGED); break;
    case 6: ask(MSG_AUTH_OFF); break;
    case 10:
      if (!psIsPromptDisabled()) ask(MSG_PASSWORD_NOT_VALID);
      break;
    case 11: ask(MSG_NO_PASSWORD_ON_SERVER); break;
    case 12: ask(MSG_PASSWORD_NEEDED); break;
    case 13: ask(MSG_OPEN_REG_REFUSED); break;
    case 14: ask(MSG_STORE_FAILED, rec->fileName); break;
    default: break;
  }
  return 0;
}

int conShowSignOnInfo(promptSignOnInfoRec* rec) {
  if (!rec || rec->flag != 1) return 0;
  show(MSG_SESSION_WITH);
  show(MSG_SERVER, rec->serverName, rec->serverType);
  show(MSG_SERVER_VERSION, (int)rec->version, (int)rec->release, (int)rec->level, (int)rec->sublevel);
  if (rec->compression == 1) show(MSG_COMPRESSION_ON);
  if (rec->compression == 2) show(MSG_COMPRESSION_OFF);
  char dateText[DT_DATE_TEXT_SIZE], timeText[DT_TIME_TEXT_SIZE];
  // The two text buffers are used twice, so the server's date has to be shown before the second
  // conversion overwrites it.
  psDateTimeText(&rec->serverDate, dateText, timeText);
  show(MSG_SERVER_DATE, dateText, timeText);
  psDateTimeText(&rec->lastAccess, dateText, timeText);
  show(MSG_LAST_ACCESS, dateText, timeText);
  return 0;
}

int conShowSessionInfo(promptSessionInfoRec* rec) {
  if (!rec) return 0;
  show(MSG_SI_HEADER);
  show(MSG_SI_SERVER_NAME, rec->serverName);
  show(MSG_SI_SERVER_TYPE, rec->serverType);
  show(MSG_SI_VERSION, rec->version);
  show(MSG_SI_LAST_ACCESS, rec->lastAccess);
  show(MSG_SI_BYTE14, rec->byte14);
  show(MSG_SI_BYTE13, rec->byte13);
  show(MSG_BLANK_LINE);
  show(MSG_SI_NODE, rec->node);
  show(MSG_SI_OWNER, rec->owner);
  show(MSG_BLANK_LINE);
  return 0;
}

// The type number alone decides the cast, which nothing checks. An unlisted type returns 0 without
// touching the record, so a null record is fine there.
int conPromptCallback(int type, void* record) {
  switch (type) {
    case 1: return conPromptNode(static_cast<promptIdentityRec*>(record));
    case 2: return conPromptOldNewPassword(static_cast<promptChangeRec*>(record));
    case 3: return conPromptPassword(static_cast<promptPasswordRec*>(record));
    case 4: return conPromptChangePassword(static_cast<promptChangeRec*>(record));
    case 5: return conPromptRegistration(static_cast<promptRegistrationRec*>(record));
    case 6: return conPromptNotice(static_cast<promptNoticeRec*>(record));
    case 7: return conShowSignOnInfo(static_cast<promptSignOnInfoRec*>(record));
    case 8: return conShowSessionInfo(static_cast<promptSessionInfoRec*>(record));
    case 9:
    case 10: return conPromptNodeIfEmpty(type, static_cast<promptIdentityRec*>(record));
    default: return 0;
  }
}
