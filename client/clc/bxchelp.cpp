// HELP: a numbered, paged menu of the topics of the help file and the text
// of the topic picked, page by page.
#include "bxchelp.h"
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>
#include "byteorder.h"
#include "clcutil.h"
#include "nlcat.h"
#include "optblock.h"
#include "orvawin.h"

namespace {

enum {
  MSG_TOPIC_UNREADABLE = 1097,
  MSG_CANNOT_OPEN = 1110,
  MSG_DAMAGED = 1111,
  MSG_TOO_SMALL = 1123,
  MSG_MENU = 11162,
  MSG_MORE = 11163,
  MSG_LAST = 11164,
};

constexpr int kAnswerCancel = 101;  // end of input at a prompt
constexpr size_t kEntrySize = 60;
constexpr size_t kTitleSize = 48;
// A topic's text beyond this is taken as a damaged file, not allocated.
constexpr uint64_t kTextMax = 64u << 20;

struct IndexRow {
  uint16_t unused, topicEntry, firstText;
};
struct Entry {
  uint16_t type, next;
  uint32_t offset, lines;
  char title[kTitleSize];
};

struct HelpState {
  bool notLoaded = true;
  FILE* file = nullptr;
  uint16_t lineLength = 0;
  std::vector<IndexRow> rows;  // rows 1 to R - 1
  std::vector<Entry> entries;
  std::vector<uint16_t> menu;  // the entry listed at each position
};
HelpState gHelp;

void freeHelp() {
  if (gHelp.file) fclose(gHelp.file);
  gHelp = HelpState{};
}

bool readExactly(void* buf, size_t n) { return n == 0 || fread(buf, 1, n, gHelp.file) == n; }

// 0, or the message number of the failure (everything read is freed).
int load() {
  const optionBlock* b = optGetCurrentOptionBlock();
  std::string path = b ? b->ds_dir : "";
  if (!path.empty() && path.back() != '\\') path += "\\";
  path += bxcHelpFileName(b ? b->language : "");
  gHelp.file = _fsopen(path.c_str(), "rb", _SH_DENYNO);
  if (!gHelp.file) {
    nlPrintMsg(MSG_CANNOT_OPEN, path.c_str());
    return MSG_CANNOT_OPEN;
  }
  unsigned char head[6];
  bool ok = readExactly(head, sizeof head);
  const uint16_t rowCount = ok ? GetTwo(head) : 0, entryCount = ok ? GetTwo(head + 2) : 0;
  ok = ok && rowCount >= 1;
  if (ok) {
    gHelp.lineLength = GetTwo(head + 4);
    try {
      gHelp.rows.resize(rowCount - 1u);
      gHelp.entries.resize(entryCount);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  for (size_t i = 0; ok && i < gHelp.rows.size(); ++i) {
    unsigned char r[6];
    ok = readExactly(r, sizeof r);
    if (ok) gHelp.rows[i] = IndexRow{GetTwo(r), GetTwo(r + 2), GetTwo(r + 4)};
  }
  for (size_t i = 0; ok && i < gHelp.entries.size(); ++i) {
    unsigned char e[kEntrySize];
    ok = readExactly(e, sizeof e);
    if (!ok) break;
    Entry& en = gHelp.entries[i];
    en.type = GetTwo(e);
    en.next = GetTwo(e + 2);
    en.offset = GetFour(e + 4);
    en.lines = GetFour(e + 8);
    std::memcpy(en.title, e + 12, kTitleSize);
  }
  if (!ok) {
    freeHelp();
    nlPrintMsg(MSG_DAMAGED);
    return MSG_DAMAGED;
  }
  size_t topics = 0;
  for (const Entry& e : gHelp.entries) topics += e.type == 1 ? 1 : 0;
  for (size_t i = 0; i < gHelp.entries.size() && gHelp.menu.size() < topics; ++i)
    if (gHelp.entries[i].type == 1 || gHelp.entries[i].type == 3) gHelp.menu.push_back((uint16_t)i);
  gHelp.notLoaded = false;
  return 0;
}

// The lines of the topic listed at menu position n, or false when they
// cannot be read.
bool readTopic(size_t n, std::string* text, size_t* lineCount) {
  const uint16_t entry = gHelp.menu[n];
  const IndexRow* row = nullptr;
  for (const IndexRow& r : gHelp.rows)
    if (r.topicEntry == entry) {
      row = &r;
      break;
    }
  if (!row) return false;
  const size_t L = gHelp.lineLength;
  // The chain of text entries; a chain longer than the table loops.
  std::vector<uint16_t> chain;
  uint64_t lines = 0;
  for (uint32_t e = row->firstText;; e = gHelp.entries[e].next) {
    if (e >= gHelp.entries.size() || chain.size() >= gHelp.entries.size()) return false;
    chain.push_back((uint16_t)e);
    lines += gHelp.entries[e].lines;
    if (lines * L > kTextMax) return false;
    if (gHelp.entries[e].next == 0) break;
  }
  try {
    text->assign((size_t)(lines * L), '\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  size_t at = 0;
  for (uint16_t e : chain) {
    const size_t bytes = (size_t)gHelp.entries[e].lines * L;
    if (fseek(gHelp.file, (long)gHelp.entries[e].offset, SEEK_SET) != 0) return false;
    if (bytes && fread(&(*text)[at], 1, bytes, gHelp.file) != bytes) return false;
    at += bytes;
  }
  *lineCount = (size_t)lines;
  return true;
}

void showTopic(const std::string& text, size_t lines) {
  int rows = 0;
  bxcGetConsoleSize(&rows, nullptr);
  const size_t L = gHelp.lineLength;
  const size_t perPage = rows - 2 >= 1 ? (size_t)(rows - 2) : 1;
  size_t i = 0;
  for (;;) {
    size_t shown = 0;
    while (i < lines && shown < perPage) {
      std::printf("%.*s\n", (int)L, text.data() + i * L);
      ++i;
      ++shown;
    }
    const bool last = i >= lines;
    std::printf("\n");
    nlPrintMsg(last ? MSG_LAST : MSG_MORE);
    fflush(stdout);
    std::printf("\n");
    const int a = bxcPromptChoice(last ? MSG_LAST : MSG_MORE);
    if (last || a == 2 || a == kAnswerCancel) return;
    if (a == 1) bxcClearScreen();
    // The page's last line again at the top of the next one.
    if (perPage > 1) --i;
  }
}

}  // namespace

const char* bxcHelpFileName(const char* language) {
  static const struct {
    const char* marker;
    const char* file;
  } kFiles[] = {{"japan", "bxmc_jpn.hlp"}, {"deu", "bxmc_deu.hlp"}, {"sve", "bxmc_sve.hlp"},
                {"fra", "bxmc_fra.hlp"},   {"esp", "bxmc_esp.hlp"}, {"ita", "bxmc_ita.hlp"},
                {"sch", "bxmc_sch.hlp"},   {"cht", "bxmc_cht.hlp"}, {"kor", "bxmc_kor.hlp"},
                {"ptb", "bxmc_ptb.hlp"}};
  for (const auto& f : kFiles)
    if (language && std::strstr(language, f.marker)) return f.file;
  return "bxmc.hlp";
}

void bxcHelpUnload() { freeHelp(); }

int bxcHelp(int) {
  if (gHelp.notLoaded && load() != 0) return -1;
  const size_t topics = gHelp.menu.size();
  size_t first = 0;
  for (;;) {
    int rows = 0;
    bxcGetConsoleSize(&rows, nullptr);
    if (rows - 5 < 1) {
      nlPrintMsg(MSG_TOO_SMALL);
      return 0;
    }
    const size_t page = (size_t)(rows - 5) < topics ? (size_t)(rows - 5) : topics;
    bxcClearScreen();
    nlPrintMsg(MSG_MENU);
    for (size_t n = first; n < first + page && n < topics; ++n) {
      const Entry& e = gHelp.entries[gHelp.menu[n]];
      std::printf("            %2d - %.*s\n", (int)n, (int)strnlen(e.title, kTitleSize), e.title);
    }
    std::printf("\n");
    const int a = bxcPromptChoice(MSG_MENU);
    if (a == 1 || a == kAnswerCancel) {
      if (a == 1) bxcClearScreen();
      return 0;
    }
    if (a == 2) {
      first += page;
      if (first >= topics) first = 0;
    } else if (a == 3) {
      if (first == 0)
        first = topics > page ? topics - page : 0;
      else
        first = first > page ? first - page : 0;
    } else if (a <= 0 && (size_t)-a < topics) {
      bxcClearScreen();
      std::string text;
      size_t lines = 0;
      if (!readTopic((size_t)-a, &text, &lines)) {
        nlPrintMsg(MSG_TOPIC_UNREADABLE);
        return 0;
      }
      showTopic(text, lines);
    } else {
      std::printf("\r\a%79s\r", "");
    }
  }
}
