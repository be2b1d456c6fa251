// The line editor of LOOP mode.
#include "bxced.h"
#include <cstring>
#include "bxcparse.h"
#include "bxmem.h"
#include "clccon.h"
#include "clcutil.h"
#include "fileprim.h"
#include "optblock.h"
#include "osinfo.h"
#include "psconsole.h"

namespace {

// Reads one line from the console key by key, with cursor movement, insert and overwrite modes and
// a history of earlier lines. bxcEdReadLine turns each key into a call on a Line, which changes
// the buffer and the screen together, and passes the finished text to remember. The history is a
// linked list that ends in an entry without text, standing for the line being typed; Up and Down
// move the editor's current entry along it. In plain mode all this is bypassed and the line is
// read from stdin.
enum {
  K_CTRL_C = 3, K_CTRL_D = 4, K_BACKSPACE = 8, K_TAB = 9, K_CTRL_L = 12, K_ENTER = 13, K_CTRL_R = 18, K_ESC = 27,
  // after a prefix byte
  X_SHIFT_TAB = 15, X_F3 = 61, X_HOME = 71, X_UP = 72, X_LEFT = 75, X_RIGHT = 77, X_END = 79, X_DOWN = 80,
  X_INSERT = 82, X_DELETE = 83, X_CTRL_LEFT = 115, X_CTRL_RIGHT = 116, X_CTRL_DEL = 147,
};
const int kTabStep = 5;
const int kOverwriteCursor = 12;

bxcHistEntry* newEntry() {
  auto* e = static_cast<bxcHistEntry*>(BXM_ALLOC(sizeof(bxcHistEntry)));
  if (e) std::memset(e, 0, sizeof *e);
  return e;
}

void freeEntries(bxcHistEntry* e) {
  // The next pointer is fetched before the entry that holds it is freed; an empty list is fine.
  while (e) {
    bxcHistEntry* next = e->next;
    if (e->text) BXM_FREE(e->text);
    BXM_FREE(e);
    e = next;
  }
}

bxcHistEntry* lastEntry(bxcLineEditor* ed) {
  bxcHistEntry* e = ed->head;
  while (e && e->next) e = e->next;
  return e;
}

// Forgets every line; the entry of the line being typed stays (or is made).
void discardHistory(bxcLineEditor* ed) {
  freeEntries(ed->head);
  // If the allocation fails both pointers are null, and the history works without entries until
  // remember tries again.
  ed->head = ed->current = newEntry();
  ed->count = 0;
}

// Puts the line into the textless last entry and appends a new one behind it. Empty lines, escape
// lines and a repeat of the line just before are not stored, but current still returns to the last
// entry, so the next Up begins at the newest line.
void remember(bxcLineEditor* ed, const char* line) {
  bxcHistEntry* last = lastEntry(ed);
  if (!last) {
    discardHistory(ed);
    last = ed->head;
    if (!last) return;
  }
  if (line[0] && line[0] != K_ESC && !(last->prev && last->prev->text && std::strcmp(last->prev->text, line) == 0)) {
    char* copy = BXM_STRDUP(line);
    // Both allocations are made before the list is touched, so a failure never leaves it half
    // linked; the whole history is given up instead.
    bxcHistEntry* fresh = copy ? newEntry() : nullptr;
    if (!fresh) {
      if (copy) BXM_FREE(copy);
      discardHistory(ed);
      return;
    }
    last->text = copy;
    last->next = fresh;
    fresh->prev = last;
    ++ed->count;
    // The count leaves out the textless entry. With a capacity of 3, the fourth line raises it to
    // 4, the oldest entry is freed and 3 lines remain.
    if (ed->count > ed->capacity && ed->head->next) {
      bxcHistEntry* old = ed->head;
      ed->head = old->next;
      ed->head->prev = nullptr;
      if (old->text) BXM_FREE(old->text);
      BXM_FREE(old);
      --ed->count;
    }
    last = fresh;
  }
  ed->current = last;
}

// The editing state of one line.
struct Line {
  char* buf;
  int size;
  // Both are offsets into buf, with 0 <= cursor <= end; col and wraps follow the same position on
  // the screen.
  int cursor = 0, end = 0;
  bool insert = false;
  int col = 0, wraps = 0;
  int right = 0, indent = 0, rows = 0;
  int insertCursor = 0;

  void put(int ch) { psEdPutChar(ch, &col, right, indent, &wraps, indent); }
  void left1() {
    // At the first column of a continued row a backspace cannot reach the row above, so the
    // console layer moves the cursor there and updates both counters.
    if (col == indent && wraps > 0) {
      psEdCursorPrevLine(right, &col, &wraps);
    } else {
      clcConWrite("\b", 1);
      if (col > 0) --col;
    }
  }
  // Moving right writes the characters again, so the screen has to match buf between the two
  // positions; moving left only steps back.
  void moveTo(int pos) {
    while (cursor > pos) {
      left1();
      --cursor;
    }
    while (cursor < pos) put((unsigned char)buf[cursor++]);
  }
  // Rewrites from the cursor to the end, blanks over what the old text
  // covered beyond it, and goes back to the cursor.
  void redrawTail(int oldEnd) {
    psEdHideCursor();
    int at = cursor;
    // The longer of both lengths is covered. Deleting "b" from "abcd" at cursor 1 has oldEnd 4 and
    // end 3: "c", "d" and a blank are written, then three steps back.
    int stop = oldEnd > end ? oldEnd : end;
    for (int i = at; i < stop; ++i) put(i < end ? (unsigned char)buf[i] : ' ');
    for (int i = stop; i > at; --i) left1();
    psEdShowCursor();
  }
  // Characters a console row holds after the prompt's indent.
  int rowWidth() const {
    int w = right - indent + 1;
    // At least 1, because rowsFull divides by it.
    return w > 0 ? w : 1;
  }
  // With 75 characters to a row and 25 rows, a length of 1875 counts as full, 1874 does not.
  bool rowsFull(int length) const { return length / rowWidth() >= rows; }
  void setText(const char* text) {
    // Going to the start first lets the redraw cover the whole old text, so a shorter line leaves
    // no remains on the screen.
    moveTo(0);
    int oldEnd = end;
    int n = (int)std::strlen(text);
    if (n > size - 1) n = size - 1;
    std::memset(buf, ' ', (size_t)(size - 1));
    std::memcpy(buf, text, (size_t)n);
    end = n;
    redrawTail(oldEnd);
    moveTo(end);
  }
  void typeChar(int ch) {
    if (insert) {
      if (end >= size - 1 || rowsFull(end + 1)) {
        clcBell();
        return;
      }
      if (cursor == end) {
        buf[cursor] = (char)ch;
        ++end;
        put(ch);
        ++cursor;
        return;
      }
      std::memmove(buf + cursor + 1, buf + cursor, (size_t)(end - cursor));
      buf[cursor] = (char)ch;
      ++end;
      int oldEnd = end;
      // The redraw ends on the new character, so it is written once more just to step over it.
      redrawTail(oldEnd);
      put(ch);
      ++cursor;
      return;
    }
    // Replacing a character inside the text does not lengthen it, so the row limit applies only at
    // the end.
    if (cursor >= size - 1 || (cursor == end && rowsFull(end + 1))) {
      clcBell();
      return;
    }
    buf[cursor] = (char)ch;
    if (cursor == end) ++end;
    put(ch);
    ++cursor;
  }
  // Needs 0 <= pos < end and changes the buffer only; the caller redraws with the former end so
  // that the freed last column is blanked.
  void removeAt(int pos) {
    std::memmove(buf + pos, buf + pos + 1, (size_t)(end - pos - 1));
    --end;
    buf[end] = ' ';
  }
  // Goes back over the rest of the current word, the blanks and the word before. In "ab cd",
  // position 5 leads to 3, and position 4, inside "cd", leads to 0.
  void wordLeft() {
    int p = cursor;
    while (p > 0 && buf[p] != ' ') --p;
    while (p > 0 && buf[p] == ' ') --p;
    while (p > 0 && buf[p] != ' ') --p;
    if (p > 0 && buf[p] == ' ') ++p;
    moveTo(p);
  }
  // Stops at the start of the next word or at the end: in "ab cd", 0 leads to 3 and 3 leads to 5.
  void wordRight() {
    int p = cursor;
    while (p < end && buf[p] == ' ') ++p;
    while (p < end && buf[p] != ' ') ++p;
    while (p < end && buf[p] == ' ') ++p;
    moveTo(p);
  }
};

}  // namespace

int bxcEdNew(bxcCommandRec* cmd, int plainMode) {
  // Cleared first, so a failed allocation leaves no stale editor in the record.
  if (cmd) cmd->lineEditor = nullptr;
  auto* ed = static_cast<bxcLineEditor*>(BXM_ALLOC(sizeof(bxcLineEditor)));
  if (!ed) return CLC_RC_NO_MEMORY;
  std::memset(ed, 0, sizeof *ed);
  ed->head = ed->current = newEntry();
  if (!ed->head) {
    BXM_FREE(ed);
    return CLC_RC_NO_MEMORY;
  }
  ed->capacity = BXCED_HISTORY;
  ed->prefix[0] = BXCED_PREFIX1;
  ed->prefix[1] = BXCED_PREFIX2;
  ed->plainMode = plainMode;
  ed->input = stdin;
  if (cmd) cmd->lineEditor = ed;
  return 0;
}

// Accepts null and frees the history with its texts. The pointer in the command record is left as
// it is.
void bxcEdFree(bxcLineEditor* ed) {
  if (!ed) return;
  freeEntries(ed->head);
  BXM_FREE(ed);
}

int bxcStdoutRedirected() { return clcStdoutIsConsole() ? 0 : 1; }
int bxcStdinRedirected() { return clcStdinIsConsole() ? 0 : 1; }

int bxcUsePlainInput() {
  if (psIsWinNT()) return 1;
  const optionBlock* b = optGetCurrentOptionBlock();
  if (b && !b->editor) return 1;
  return bxcStdinRedirected();
}

// Returns the buffer, or null when input ends before anything was typed. F3 and Esc give a line
// holding just the escape character, whatever had been typed.
char* bxcEdReadLine(bxcLineEditor* ed, char* buffer, int size, int promptWidth) {
  if (!ed || !buffer || size <= 0) return nullptr;
  if (ed->plainMode) return pkFgets(buffer, size, stdin);

  Line l;
  l.buf = buffer;
  l.size = size;
  int rows = 0, cols = 0;
  bxcGetConsoleSize(&rows, &cols);
  l.right = cols;
  l.rows = rows;
  l.indent = promptWidth;
  l.col = promptWidth;
  // Blanks up to the last byte, which stays the terminator. The word moves look at the position
  // after the text and count on finding no letter there.
  std::memset(buffer, ' ', (size_t)(size - 1));
  buffer[size - 1] = '\0';
  int normalSize = 0;
  psEdGetCursorSizes(&normalSize, &l.insertCursor);
  psEdShowCursor();
  psEdInit(&ed->input);

  int prev = 0;
  bool done = false, endOfInput = false, escLine = false;
  bool extended = false;
  while (!done) {
    // Esc is acted on here, one round after it was read and before another key is waited for.
    if (prev == K_ESC) {
      escLine = true;
      break;
    }
    int key = clcGetKey();
    if (key < 0) {
      endOfInput = true;
      break;
    }
    // A prefix byte only marks the key that follows: 72 after one is Up, while 72 alone is the
    // letter H. The flag is passed to psEdClassifyKey by address, which can still change it.
    if (key == ed->prefix[0] || key == ed->prefix[1]) {
      extended = true;
      continue;
    }
    int command = extended ? 1 : 0;
    psEdClassifyKey(key, &command);
    extended = false;
    if (command) {
      switch (key) {
        case X_SHIFT_TAB:
          // Stops at the start: 12 goes to 7, 3 goes to 0.
          l.moveTo(l.cursor > kTabStep ? l.cursor - kTabStep : 0);
          break;
        case K_CTRL_D:
        case X_CTRL_DEL: {
          int oldEnd = l.end;
          for (int i = l.cursor; i < l.end; ++i) buffer[i] = ' ';
          l.end = l.cursor;
          l.redrawTail(oldEnd);
          break;
        }
        case K_CTRL_L:
        case X_CTRL_LEFT:
          l.wordLeft();
          break;
        case K_CTRL_R:
        case X_CTRL_RIGHT:
          l.wordRight();
          break;
        case X_F3:
          escLine = true;
          done = true;
          break;
        case X_HOME:
          l.moveTo(0);
          break;
        case X_UP:
          // Text typed but not entered is not kept; coming back down to the last entry shows an
          // empty line.
          if (ed->current && ed->current->prev) {
            ed->current = ed->current->prev;
            l.setText(ed->current->text ? ed->current->text : "");
          } else {
            clcBell();
          }
          break;
        case X_LEFT:
          if (l.cursor > 0) l.moveTo(l.cursor - 1);
          break;
        case X_RIGHT:
          if (l.cursor < l.end) l.moveTo(l.cursor + 1);
          break;
        case X_END:
          l.moveTo(l.end);
          break;
        case X_DOWN:
          if (ed->current && ed->current->next) {
            ed->current = ed->current->next;
            l.setText(ed->current->text ? ed->current->text : "");
          } else {
            clcBell();
          }
          break;
        case X_INSERT:
          l.insert = !l.insert;
          psEdSetCursorSize(l.insert ? l.insertCursor : kOverwriteCursor);
          break;
        case X_DELETE:
          if (l.cursor < l.end) {
            int oldEnd = l.end;
            l.removeAt(l.cursor);
            l.redrawTail(oldEnd);
          }
          break;
        default:
          break;
      }
    } else {
      switch (key) {
        case K_CTRL_C:
          l.moveTo(0);
          // The typed text gives way to QUIT, which is returned as if the user had entered it.
          l.setText("QUIT");
          done = true;
          break;
        case K_BACKSPACE:
          if (l.cursor > 0) {
            int oldEnd = l.end;
            // The cursor moves first, so that the removal and the redraw both start at the
            // character being deleted.
            l.moveTo(l.cursor - 1);
            l.removeAt(l.cursor);
            l.redrawTail(oldEnd);
          }
          break;
        case K_TAB:
          l.moveTo(l.cursor + kTabStep < l.end ? l.cursor + kTabStep : l.end);
          break;
        case K_ENTER:
          done = true;
          break;
        default:
          if (key >= 32 && key <= 168) l.typeChar(key);
          break;
      }
    }
    prev = key;
    fflush(stdout);
  }
  // From the end of the text the line break below cannot land inside a line that wraps over
  // several rows.
  l.moveTo(l.end);
  if (escLine) {
    buffer[0] = (char)K_ESC;
    buffer[1] = '\0';
  } else {
    // Until here the text is followed by blanks, so this sets its real length.
    buffer[l.end] = '\0';
  }
  if (!endOfInput || l.end > 0) remember(ed, buffer);
  clcConWrite("\n\r", 2);
  // Every line starts in overwrite mode, so the cursor shape goes back to match, even if Insert
  // was left on.
  psEdSetCursorSize(kOverwriteCursor);
  fflush(stdout);
  if (endOfInput && l.end == 0) return nullptr;
  return buffer;
}
