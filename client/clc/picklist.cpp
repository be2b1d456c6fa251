// The pick list's screen loop, its answers and the restore list's choice.
#include "picklist.h"
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "bxmem.h"
#include "clcutil.h"
#include "datetime.h"
#include "fioattrib.h"
#include "fmt.h"
#include "imageobj.h"
#include "linklist.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "rcontext.h"
#include "rquery.h"
#include "rsubfile.h"

namespace {

enum {
  MSG_NO_MEMORY = 1098,
  MSG_TOO_SMALL = 1828,
  MSG_HELP_NUMBERS = 11300,
  MSG_HELP_FULL1 = 11301,
  MSG_HELP_FULL2 = 11302,
  MSG_PROMPT = 11303,
  MSG_HELP_SHORT = 11411,
};

// The minimum sizes keep the arithmetic of bxcPickDraw positive: 10 rows less the 9 fixed ones
// leave one entry line, so paging always moves, and 20 columns keep cols - 12, cols - 10 and cols
// - 8 above zero. A negative length cast to size_t would ask for a huge string.
constexpr int kMinColumns = 20, kMinRows = 10;
constexpr int kFixedRows = 9;       // title, blank, header, rule, ruler, help and prompt
constexpr int kAnswerSize = 255;

bool isSelectionSeparator(char c) { return c == ' ' || c == '+' || c == '-' || c == ':' || c == ',' || c == '\t' || c == '\n'; }
// Plus and minus are left out here, unlike in isSelectionSeparator, so a signed number after a
// letter reaches strtol whole and "R -5" reads as -5, not 5.
bool isWordSeparator(char c) { return c == ' ' || c == ':' || c == ',' || c == '\t' || c == '\n'; }

// The text cut to n characters (none for n below 1).
std::string cut(const std::string& t, int n) { return n <= 0 ? std::string() : t.substr(0, (size_t)n); }

// Line ends are stripped because the page adds its own; an extra one would push the page past the
// rows counted in kFixedRows.
std::string withoutLineEnd(std::string t) {
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

std::string message(unsigned num) {
  char buf[NL_OUTBUF_SIZE] = "";
  nlSPrintMsg(buf, num);
  return withoutLineEnd(buf);
}

// The number in the first word after the answer's letter; false without one.
bool firstWordNumber(const char* answer, long* value) {
  const char* p = answer + 1;
  while (*p && isWordSeparator(*p)) ++p;
  if (!*p) return false;
  char* end = nullptr;
  *value = std::strtol(p, &end, 10);
  return end != p;
}

// Numbers are 1-based as shown on the screen. The range is clipped to the list, so 0 to 3 sets the
// first three items, while a reversed range such as 5 to 2 changes nothing.
void setRange(bxcPickItem* items, int count, long from, long to, int value) {
  if (from > to) return;
  for (long n = from < 1 ? 1 : from; n <= to && n <= count; ++n) items[n - 1].selected = value;
}

}  // namespace

// Reads the answer word by word, where the character right after a number decides its effect. In
// "2:5+ 4-" the colon stores 2 as the range start, the plus selects 2 to 5 and the minus clears 4,
// which leaves 2, 3 and 5 selected if nothing was before.
void bxcPickSelect(bxcPickItem* items, int count, const char* answer) {
  if (!items || !answer) return;
  long rangeStart = 0;
  bool pending = false;
  const char* p = answer;
  while (*p) {
    if (isSelectionSeparator(*p)) {
      ++p;
      continue;
    }
    const char* word = p;
    while (*p && !isSelectionSeparator(*p)) ++p;
    // strtol has to stop exactly where the word ends, so "12a" is dropped as a whole instead of
    // counting as 12.
    char* end = nullptr;
    const long n = std::strtol(word, &end, 10);
    // A word that is not a number selects nothing.
    if (end != p || !std::isdigit((unsigned char)*word)) continue;
    // The sign must touch the number: in "4 +" the next character is a space, so item 4 is toggled
    // and the lone plus is skipped as a separator.
    const char next = *p;
    if (next == ':') {
      rangeStart = n;
      pending = true;
    } else if (next == '+' || next == '-') {
      setRange(items, count, pending ? rangeStart : n, n, next == '+' ? 1 : 0);
      pending = false;
    } else if (n >= 1 && n <= count) {
      items[n - 1].selected = !items[n - 1].selected;
    }
  }
}

// Returns 1 to accept, 0 to cancel and -1 to draw again. Only the first character picks the
// command, in either case; anything else, an empty answer included, goes to bxcPickSelect. It
// relies on v->pageLength from the last bxcPickDraw.
int bxcPickAnswer(bxcPickItem* items, int count, bxcPickView* v, const char* answer) {
  const char c = (char)std::toupper((unsigned char)answer[0]);
  long n = 0;
  switch (c) {
    case 'T':
      v->top = 0;
      break;
    case 'B':
      // Shows the last full page: 25 items with 10 to a page give top 15. If the end is already in
      // view, top stays as it is.
      if (v->top + v->pageLength < count) v->top = count - v->pageLength;
      break;
    case 'D':
      // Steps by whole pages, so 25 items with 10 to a page go from 0 to 10 to 20, and the last
      // page is filled up with empty lines.
      if (v->top + v->pageLength < count) v->top += v->pageLength;
      break;
    case 'U':
      v->top = v->top - v->pageLength < 0 ? 0 : v->top - v->pageLength;
      break;
    case 'G':
      if (firstWordNumber(answer, &n) && n >= 1 && n <= count) v->top = (int)n - 1;
      break;
    case 'R':
    case 'L': {
      long step = firstWordNumber(answer, &n) ? n : BXC_PICK_STEP;
      // A negative number counts as no step, so R never scrolls left and L never scrolls right.
      if (step < 0) step = 0;
      long off = v->offset + (c == 'R' ? step : -step);
      v->offset = off > BXC_PICK_MAX_OFFSET ? BXC_PICK_MAX_OFFSET : off < 0 ? 0 : (int)off;
      break;
    }
    case '+':
    case '-':
      for (int i = 0; i < count; ++i) items[i].selected = c == '+';
      break;
    case 'O':
      return 1;
    case 'C':
    case 'Q':
      return 0;
    default:
      bxcPickSelect(items, count, answer);
      break;
  }
  return -1;
}

// Draws one page and returns its number of entry lines, which the caller keeps as the page length.
// The offset moves the column header, the texts and the ruler; the title and the item numbers stay
// put.
int bxcPickDraw(const bxcPickItem* items, int count, char headers[2][BXC_PICK_HEADER_SIZE], int fullHelp,
                bxcPickView* v, int rows, int cols) {
  std::string page;
  page += cut(withoutLineEnd(headers[0]), cols) + "\n\n";
  const std::string h2 = withoutLineEnd(headers[1]);
  // The ten characters before the header match the ten that the item prefix below takes up to
  // number 99999, so header and text start in the same column.
  page += "     #    " + cut((size_t)v->offset < h2.size() ? h2.substr((size_t)v->offset) : "", cols - 10) + "\n";
  page += "        " + std::string((size_t)(cols - 8), '-') + "\n";
  // The fixed rows allow for the three lines of full help; the short help has one line less.
  const int lines = rows - kFixedRows;
  for (int i = 0; i < lines; ++i) {
    const int idx = v->top + i;
    if (idx < count) {
      const std::string text = items[idx].text ? items[idx].text : "";
      // The offset is checked first because substr throws when it starts beyond the end of the
      // text; a text scrolled out of view shows as a blank.
      const std::string shown = (size_t)v->offset < text.size() ? cut(text.substr((size_t)v->offset), cols - 12) : " ";
      char head[32];
      std::snprintf(head, sizeof head, "%c%5d. | ", items[idx].selected ? 'x' : ' ', idx + 1);
      page += head + shown + "\n";
    } else {
      page += "        | \n";
    }
  }
  std::string ruler;
  for (int pos = v->offset; (int)ruler.size() < cols; ++pos) {
    if (pos % 10 == 0) {
      const std::string digits = std::to_string(pos);
      ruler += digits;
      // The digits of a number take up positions of their own, so the count skips them and each
      // number starts at the position it names: 0, nine dashes, 10, eight dashes, 20.
      pos += (int)digits.size() - 1;
    } else {
      ruler += '-';
    }
  }
  page += "        " + cut(ruler, cols - 8) + "\n";
  const std::vector<unsigned> help = fullHelp ? std::vector<unsigned>{MSG_HELP_NUMBERS, MSG_HELP_FULL1, MSG_HELP_FULL2}
                                              : std::vector<unsigned>{MSG_HELP_NUMBERS, MSG_HELP_SHORT};
  for (unsigned m : help) page += cut(message(m), cols) + "\n";
  char prompt[NL_OUTBUF_SIZE] = "";
  nlSPrintMsg(prompt, MSG_PROMPT);
  page += prompt;
  std::fputs(page.c_str(), stdout);
  std::fflush(stdout);
  return lines;
}

// Selections are changed in the caller's items at once, also when the user then cancels, so they
// count only when 1 is returned. A console that is too small gives 0, the same as a cancel.
int bxcPickList(bxcPickItem* items, int count, char headers[2][BXC_PICK_HEADER_SIZE], int fullHelp) {
  bxcPickView view{0, 0, 0};
  for (;;) {
    int rows = 0, cols = 0;
    // The size is asked for again on each round, so a resized window takes effect with the next
    // answer.
    bxcGetConsoleSize(&rows, &cols);
    if (cols < kMinColumns || rows < kMinRows) {
      nlPrintMsg(MSG_TOO_SMALL);
      return 0;
    }
    bxcClearScreen();
    view.pageLength = bxcPickDraw(items, count, headers, fullHelp, &view, rows, cols);
    char answer[kAnswerSize + 1] = "";
    // The end of the input cancels: nobody is left to choose.
    if (bxcReadAnswer(answer, kAnswerSize) != 0) return 0;
    const int rc = bxcPickAnswer(items, count, &view, answer);
    if (rc >= 0) return rc;
  }
}

void bxcPickLineText(char* out, int size, int mode, const DateTime* date, const fioAttrib* a, char active,
                     const char* fs, const char* path, const char* name) {
  char dateText[DT_DATE_TEXT_SIZE + 4] = "", timeText[DT_TIME_TEXT_SIZE + 4] = "";
  dateToText(date, dateText, timeText);
  char sizeBuf[FMT_BYTESIZE_SIZE + 16] = "";
  std::string sizeText;
  const uint32_t lo = (uint32_t)a->size, hi = (uint32_t)(a->size >> 32);
  if (a->version == 2) {
    // For version 2 attributes, all ones in 32 or in 64 bits stand for a size that is not known,
    // so no number is formatted.
    if (a->size == 0xFFFFFFFFull || a->size == ~0ull)
      sizeText = "API UNKNOWN ";
    else
      sizeText = std::string("API ") + fmtByteSize(lo, hi, sizeBuf, 13);
  } else {
    sizeText = fmtByteSize(lo, hi, sizeBuf, 10);
  }
  // Retrieve and delete lines have no active or inactive mark. A line too long for the buffer is
  // cut by snprintf and still terminated.
  if (mode == BXC_PICK_RETRIEVE || mode == BXC_PICK_DELETE)
    std::snprintf(out, (size_t)size, "%s %s %13s   %s%s%s", dateText, timeText, sizeText.c_str(), fs, path, name);
  else
    std::snprintf(out, (size_t)size, "%s %s %13s  %c   %s%s%s", dateText, timeText, sizeText.c_str(), active, fs, path,
                  name);
}

// Returns 1 when the choice was accepted and 0 on cancel, an empty list or lack of memory. The
// context's entries are re-sorted in any case, but their done marks change only on 1.
int bxcPickRestoreList(rmRestoreCtx* ctx, const char* fsText, int mode) {
  if (!ctx) return 0;
  rpSortEntriesByName(ctx);
  char headers[2][BXC_PICK_HEADER_SIZE] = {};
  const unsigned first = mode == BXC_PICK_RETRIEVE ? 11296 : mode == BXC_PICK_DELETE ? 11297 : 11295;
  const unsigned second = mode == BXC_PICK_RESTORE ? 11299 : 11298;
  for (int h = 0; h < 2; ++h) {
    char text[NL_OUTBUF_SIZE] = "";
    nlGetMsgText(text, h == 0 ? first : second);
    const size_t n = strnlen(text, BXC_PICK_HEADER_SIZE - 1);
    std::memcpy(headers[h], text, n);
    headers[h][n] = '\0';
  }
  // Bases of subfile pairs are not shown: they follow their delta.
  const uint32_t count = rpCountPickItems(ctx);
  if (count == 0) return 0;
  // The zeroed array matters: freeItems tests each text pointer, so it can also run after a fill
  // that stopped halfway.
  auto* items = static_cast<bxcPickItem*>(bxmemCalloc(count, sizeof(bxcPickItem), ORVA_FILE, __LINE__));
  if (!items) {
    nlPrintMsg(MSG_NO_MEMORY);
    return 0;
  }
  const auto freeItems = [&] {
    for (uint32_t i = 0; i < count; ++i)
      if (items[i].text) bxmemFree(items[i].text, ORVA_FILE, __LINE__);
    bxmemFree(items, ORVA_FILE, __LINE__);
  };
  uint32_t k = 0;
  for (uint32_t i = 0; i < ctx->listCount && k < count; ++i) {
    const rpListEntry* e = ctx->requestBuffer[i];
    if (e->isBase) continue;
    char line[BXC_PICK_LINE_SIZE];
    bxcPickLineText(line, (int)sizeof line, mode, &e->attrib.insDate, &e->attrib, e->active ? 'A' : 'I',
                    fsText ? fsText : "", e->hl ? e->hl : "", e->ll ? e->ll : "");
    psToOem(line);
    // The length is taken after psToOem, as the conversion works on the line in place.
    const size_t n = std::strlen(line) + 1;
    items[k].text = static_cast<char*>(bxmemAlloc(n, ORVA_FILE, __LINE__));
    if (!items[k].text) {
      nlPrintMsg(MSG_NO_MEMORY);
      freeItems();
      return 0;
    }
    std::memcpy(items[k].text, line, n);
    ++k;
  }
  const int rc = bxcPickList(items, (int)k, headers, 1);
  if (rc == 1) {
    bool matched = false;
    // The entries are walked again in the order of the first loop, skipping the same bases, so
    // item k still belongs to the same entry. Nothing may re-sort requestBuffer in between.
    k = 0;
    for (uint32_t i = 0; i < ctx->listCount && k < count; ++i) {
      rpListEntry* e = ctx->requestBuffer[i];
      if (e->isBase) continue;
      // The sense is reversed: a picked entry gets done 0 and is still to be processed, the others
      // get 1 and count as finished.
      e->done = items[k++].selected ? 0 : 1;
      if (e->isSubfile != 1 || !ctx->subfileList) continue;
      ctx->subfileList->markDone(ctx->subfileList, e->objId, e->done);
      // The sort by name may put an older base before its delta: it is
      // looked for in the whole list, so that it always follows the delta.
      for (uint32_t j = 0; j < ctx->listCount; ++j) {
        rpListEntry* b = ctx->requestBuffer[j];
        if (b->isBase && !b->paired && b->objId == e->pairedId) {
          b->done = e->done;
          // Marks the base as taken, so a second delta with the same pairedId finds another entry
          // and not this one again. The marks are cleared once all deltas are through.
          b->paired = 1;
          matched = true;
          break;
        }
      }
    }
    if (matched)
      for (uint32_t i = 0; i < ctx->listCount; ++i) ctx->requestBuffer[i]->paired = 0;
  }
  freeItems();
  return rc;
}

// Shows the images of the list for choosing. With writeBack set and the list accepted, each node's
// selected field is overwritten with 1 or 0; otherwise the nodes are left unchanged and only the
// return code tells the outcome.
int bxcPickImageList(LinkedList* list, int writeBack) {
  char headers[2][BXC_PICK_HEADER_SIZE] = {};
  for (int h = 0; h < 2; ++h) {
    char text[NL_OUTBUF_SIZE] = "";
    nlGetMsgText(text, h == 1 ? 1161 : writeBack ? 1160 : 11412);
    const size_t n = strnlen(text, BXC_PICK_HEADER_SIZE - 1);
    std::memcpy(headers[h], text, n);
    headers[h][n] = '\0';
  }
  const int count = list ? lnkCount(list) : 0;
  if (count <= 0) return 0;
  auto* items = static_cast<bxcPickItem*>(bxmemCalloc((uint32_t)count, sizeof(bxcPickItem), ORVA_FILE, __LINE__));
  if (!items) {
    nlPrintMsg(MSG_NO_MEMORY);
    return 0;
  }
  const auto freeItems = [&] {
    for (int i = 0; i < count; ++i)
      if (items[i].text) bxmemFree(items[i].text, ORVA_FILE, __LINE__);
    bxmemFree(items, ORVA_FILE, __LINE__);
  };
  int k = 0;
  for (LinkedNode* node = list->head; node && k < count; node = node->next, ++k) {
    piImgAnswer a;
    // The answer starts 4 bytes into the node's data; copying it out avoids any demand on its
    // alignment.
    std::memcpy(&a, static_cast<const unsigned char*>(node->data) + 4, sizeof a);
    DateTime date;
    dateFromNative(&a.backupDate, &date);
    fioAttrib attrib{};
    // Version 1 keeps bxcPickLineText on the plain size format, without the API prefix.
    attrib.version = 1;
    attrib.size = a.size;
    char fs[IMG_NAME_SIZE];
    std::memcpy(fs, a.fsName, sizeof fs);
    // The last byte is forced to zero, so a name that fills the whole field still ends inside the
    // buffer.
    fs[sizeof fs - 1] = '\0';
    char line[BXC_PICK_LINE_SIZE];
    bxcPickLineText(line, (int)sizeof line, BXC_PICK_RESTORE, &date, &attrib, a.active == 1 ? 'A' : 'I', "", "", fs);
    psToOem(line);
    const size_t n = std::strlen(line) + 1;
    items[k].text = static_cast<char*>(bxmemAlloc(n, ORVA_FILE, __LINE__));
    if (!items[k].text) {
      nlPrintMsg(MSG_NO_MEMORY);
      freeItems();
      return 0;
    }
    std::memcpy(items[k].text, line, n);
  }
  const int rc = bxcPickList(items, k, headers, writeBack ? 1 : 0);
  if (rc == 1 && writeBack) {
    int i = 0;
    // Nodes and items are matched by position alone, so the list must keep its order and length
    // while the pick list is shown.
    for (LinkedNode* node = list->head; node && i < k; node = node->next, ++i) {
      const uint32_t picked = items[i].selected ? 1 : 0;
      std::memcpy(static_cast<unsigned char*>(node->data) + 4 + offsetof(piImgAnswer, selected), &picked,
                  sizeof picked);
    }
  }
  freeItems();
  return rc;
}
