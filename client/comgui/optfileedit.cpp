// The options file as a list of lines: reading, writing back, and the
// option-aware find, set, remove and stanza operations.
#include <cstdio>
#include <cstring>
#include <string>
#include "bxmem.h"
#include "optclass.h"
#include "optfile.h"
#include "optnames.h"
#include "optvalues.h"
#include "orvawin.h"
#include "parse.h"

namespace {

constexpr uint8_t kSourceEditor = OPT_SRC_EDITOR;

// The first word of text, upper-cased; empty for an empty text.
std::string firstWordUpper(const char* text, const char** rest = nullptr) {
  // A null text is read as an empty one. parseNextWord moves c on, so rest is left where another
  // call can read the second word, as cgFindStanza does.
  const char* c = text ? text : "";
  char word[1024];
  parseNextWord(&c, word, sizeof word);
  if (rest) *rest = c;
  strUpper(word);
  return word;
}

// A blank line gives an empty word and counts as a comment too, so searches pass over it and the
// set and append calls refuse it.
bool isComment(const std::string& word) { return word.empty() || word[0] == '*'; }

// The statement options whose lines make up the include/exclude block.
bool isStatementOption(unsigned id) {
  // INCLEXCL and DFSINCLEXCL are not among these cases, so cgRemoveInclExcl leaves their lines
  // standing; the settings writer handles them as options of their own.
  switch (id) {
    case OPT_EXCLUDE: case OPT_EXCLUDE_BACKUP: case OPT_EXCLUDE_DIR: case OPT_EXCLUDE_FILE:
    case OPT_EXCLUDE_FILE_BACKUP: case OPT_EXCLUDE_FILE_SPACEMGMT: case OPT_EXCLUDE_FS:
    case OPT_EXCLUDE_SPACEMGMT: case OPT_EXCLUDE_IMAGE: case OPT_INCLUDE: case OPT_INCLUDE_FILE:
    case OPT_INCLUDE_IMAGE: case OPT_INCLUDE_ENCRYPTION: case OPT_EXCLUDE_ENCRYPTION:
      return true;
    default:
      return false;
  }
}

// A control character (tabs aside) in a text to set would end the line
// early and start another one: such a text is refused.
bool hasControl(const char* text) {
  // Bytes are read unsigned: as signed char, letters from 0x80 up would be negative and would
  // count as below 0x20.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if ((*p < 0x20 && *p != '\t') || *p == 0x7F) return true;
  return false;
}

// The match is exact: the name in capitals, one blank and nothing after it. "NODENAME " asks for
// deletion, while "NODENAME X" goes on to the parser.
bool isDeletionRequest(const char* text) {
  return std::strcmp(text, "NODENAME ") == 0 || std::strcmp(text, "TRACEFILE ") == 0 ||
         std::strcmp(text, "TRACEFLAGS ") == 0;
}

// Where the trailing "*" comment of a line starts (a word after the first
// beginning with "*", quoted values stepped over), or null.
const char* trailingComment(const char* line) {
  // In TCPPORT "15 * 00" * lab the option word is stepped over, then the quoted value with its
  // star, and the result points at "* lab". A star inside a word, as in a*b, starts nothing,
  // because the test is made at word starts.
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  while (*p && *p != ' ' && *p != '\t') ++p;  // the option word
  while (*p) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    if (*p == '*') return p;
    if (*p == '"' || *p == '\'') {
      char q = *p++;
      while (*p && *p != q) ++p;
      // A quote left open runs to the terminator, which must not be stepped over.
      if (*p) ++p;
    }
    while (*p && *p != ' ' && *p != '\t') ++p;
  }
  return nullptr;
}

bool writeLine(FILE* out, const DcgOptionLine* l) {
  // The recorded length lets a line with a zero byte inside, as cgRead can store it, go back
  // whole; strlen would stop at that byte. A negative length falls back to strlen.
  size_t n = l->length >= 0 ? (size_t)l->length : std::strlen(l->text);
  return std::fwrite(l->text, 1, n, out) == n;
}

}  // namespace

// ---- the line list ----

DcgOptionFile::DcgOptionFile(::optionObject* obj)
    : file(nullptr), head(nullptr), tail(nullptr), count(0), cursor(nullptr), optionObject(obj) {
  lastOpenedPath[0] = '\0';
}

DcgOptionFile::~DcgOptionFile() { cgClear(); }

// Both cgOpen overrides call this after a successful open. The path kept here becomes the target
// that cgWrite replaces, and cgClear does not reset it.
void DcgOptionFile::noteOpened(const char* path) {
  if (!path || !path[0]) return;
  std::strncpy(lastOpenedPath, path, sizeof lastOpenedPath - 1);
  lastOpenedPath[sizeof lastOpenedPath - 1] = '\0';
}

optNameTable* DcgOptionFile::table() const { return optionObject ? optGetNameTable(optionObject) : nullptr; }

// A length of (size_t)-1 asks for strlen. The caller owns the result, whose node and text are two
// allocations. Null comes back when either fails, with nothing left allocated.
DcgOptionLine* DcgOptionFile::newLine(const char* text, size_t length) {
  if (length == (size_t)-1) length = std::strlen(text);
  // Keeps the length positive in an int32_t, as a negative one has another meaning in writeLine.
  if (length > 0x7FFFFFF0u) return nullptr;
  auto* line = static_cast<DcgOptionLine*>(BXM_ALLOC(sizeof(DcgOptionLine)));
  if (!line) return nullptr;
  line->next = nullptr;
  line->length = (int32_t)length;
  line->text = static_cast<char*>(BXM_ALLOC(length + 1));
  if (!line->text) {
    BXM_FREE(line);
    return nullptr;
  }
  if (length) std::memcpy(line->text, text, length);
  line->text[length] = '\0';
  return line;
}

void DcgOptionFile::cgClear() {
  if (file) {
    std::fclose(file);
    file = nullptr;
  }
  while (head) {
    DcgOptionLine* n = head->next;
    if (head->text) BXM_FREE(head->text);
    BXM_FREE(head);
    head = n;
  }
  tail = cursor = openTail_ = nullptr;
  count = 0;
}

// On success the file stays open until cgWrite or cgClear closes it. An empty file succeeds with
// no lines. The old lines are gone before the open is tried, so a failed open returns 0 with an
// empty list.
int DcgOptionFile::cgRead(const char* mode) {
  if (!optionObject || !mode || !mode[0]) return 0;
  cgClear();
  file = cgOpen(mode);
  if (!file) return 0;
  // Lines of any length come back as they were; only the line feed that
  // ends each is dropped (and written again).
  std::string line;
  bool any = false;
  for (;;) {
    // Held as int, since a char could not tell EOF from the byte 0xFF.
    int c = std::getc(file);
    if (c == EOF) break;
    any = true;
    if (c != '\n') {
      line.push_back((char)c);
      continue;
    }
    DcgOptionLine* l = newLine(line.data(), line.size());
    if (!l) {
      cgClear();
      return 0;
    }
    if (tail) tail->next = l; else head = l;
    tail = l;
    ++count;
    line.clear();
    any = false;
  }
  // Text after the last line feed is a line too: "a\nb" gives two lines with openTail_ at "b",
  // while "a\n" gives one and leaves openTail_ null.
  if (any) {
    DcgOptionLine* l = newLine(line.data(), line.size());
    if (!l) {
      cgClear();
      return 0;
    }
    if (tail) tail->next = l; else head = l;
    tail = l;
    ++count;
    openTail_ = l;
  }
  cursor = head;
  return 1;
}

int DcgOptionFile::cgWrite() {
  // The handle from cgRead is given up first, since Windows can refuse to replace a file that is
  // still open.
  if (file) {
    std::fclose(file);
    file = nullptr;
  }
  if (!lastOpenedPath[0]) {
    // Never opened: the lines make the file the option object opens.
    FILE* out = cgOpen("w+");
    if (!out) return 0;
    bool ok = true;
    for (DcgOptionLine* l = head; l && ok; l = l->next)
      if (l->text) ok = writeLine(out, l) && std::fputc('\n', out) != EOF;
    ok = std::fflush(out) == 0 && ok;
    return (std::fclose(out) == 0) && ok ? 1 : 0;
  }
  // The whole text goes into a file beside the original, which replaces it
  // only once every byte was written: a full disk or an I/O error leaves
  // the user's file as it was.
  std::string target = lastOpenedPath;
  // In the same directory, the temporary file can take the original's place by a rename.
  std::string temp = target + ".cgw";
  FILE* out = optFileOpen(temp.c_str(), "w");
  if (!out) return 0;
  // A last line that had no line feed gets none, so an untouched file
  // comes back byte for byte.
  DcgOptionLine* last = nullptr;
  // Deleted lines have a null text and do not count, so this finds the last line that will really
  // be written.
  for (DcgOptionLine* l = head; l; l = l->next)
    if (l->text) last = l;
  bool ok = true;
  for (DcgOptionLine* l = head; l && ok; l = l->next) {
    if (!l->text) continue;
    ok = writeLine(out, l);
    // The feed is left out just for an open tail that is still last. When "a\nb" gains a line "c",
    // "b" gets its feed, or the two would run together.
    if (ok && !(l == last && l == openTail_)) ok = std::fputc('\n', out) != EOF;
  }
  ok = ok && std::fflush(out) == 0 && !std::ferror(out);
  // fclose stands first in the expression so that the file is closed after a failure too, and its
  // own result counts because buffered bytes may go out as late as this.
  ok = (std::fclose(out) == 0) && ok;
  if (ok) {
    ok = MoveFileExA(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    if (!ok && GetLastError() == ERROR_CALL_NOT_IMPLEMENTED) {
      // Windows 95 and 98 cannot replace in one step.
      ok = (DeleteFileA(target.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) &&
           MoveFileA(temp.c_str(), target.c_str());
    }
  }
  if (!ok) DeleteFileA(temp.c_str());
  return ok ? 1 : 0;
}

int DcgOptionFile::lineIsOption(const DcgOptionLine* line, unsigned id) const {
  if (!line->text) return 0;
  std::string w = firstWordUpper(line->text);
  if (isComment(w)) return 0;
  return ontIsAbbrevOf(table(), w.c_str(), id);
}

// A null result has two meanings that isOption separates: 0 for a word the table does not know, 1
// for a known option without a line.
DcgOptionLine* DcgOptionFile::cgFindOption(const char* word, int* isOption) {
  if (isOption) *isOption = 0;
  if (!word) return nullptr;
  std::string w = word;
  strUpper(w.data());
  unsigned id = ontGetIdByName(table(), w.c_str());
  if (id >= OPT_ID_NONE) return nullptr;
  if (isOption) *isOption = 1;
  DcgOptionLine* found = nullptr;
  for (DcgOptionLine* l = head; l; l = l->next) {
    if (!lineIsOption(l, id)) continue;
    found = l;
    // NODENAME stops at its first line; for other options the last one is returned. With TCPPORT
    // 1500 followed by TCPPORT 1600, the second line is found.
    if (id == OPT_NODENAME) break;
  }
  return found;
}

int DcgOptionFile::checkSetText(const char* text, int* deletion, unsigned* id) {
  if (!text || !optionObject || hasControl(text)) return 0;
  std::string w = firstWordUpper(text);
  if (isComment(w)) return 0;
  *id = ontGetIdByName(table(), w.c_str());
  if (*id >= OPT_ID_NONE) return 0;
  *deletion = isDeletionRequest(text) ? 1 : 0;
  // A deletion request carries no value for the parser to check.
  if (*deletion) return 1;
  // A function set on the option object takes precedence over the common one; a result of 0 means
  // the line was accepted.
  int (*check)(::optionObject*, const char*, int, uint8_t) =
      optionObject->optProcessLineAnyMode ? optionObject->optProcessLineAnyMode : optProcessLineAnyMode;
  return check(optionObject, text, 0, kSourceEditor) == 0 ? 1 : 0;
}

// Replaces the option and its value but keeps the indentation and the trailing comment: "  TCPPORT
// 1500 * lab" set to "TCPPORT 1600" becomes "  TCPPORT 1600 * lab".
int DcgOptionFile::rewrite(DcgOptionLine* line, const char* text) {
  const char* old = line->text ? line->text : "";
  size_t lead = std::strspn(old, " \t");
  std::string s(old, lead);
  s += text;
  // The comment runs to the end of the old text and brings a closing carriage return with it, so
  // the other branch is for lines without a comment.
  if (const char* comment = trailingComment(old)) {
    s += ' ';
    s += comment;
  } else if (!s.empty() && s.back() != '\r' && std::strlen(old) > 0 && old[std::strlen(old) - 1] == '\r') {
    s += '\r';  // the line keeps its line end
  }
  // Copied before the old text is freed, so a failed allocation leaves the line as it was.
  char* copy = BXM_STRDUP(s.c_str());
  if (!copy) return 0;
  if (line->text) BXM_FREE(line->text);
  line->text = copy;
  line->length = (int32_t)s.size();
  return 1;
}

int DcgOptionFile::cgSetOption(const char* text) {
  int deletion = 0;
  unsigned id = OPT_ID_NONE;
  if (!checkSetText(text, &deletion, &id)) return 0;
  int isOption = 0;
  std::string w = firstWordUpper(text);
  DcgOptionLine* line = cgFindOption(w.c_str(), &isOption);
  if (!isOption) return 0;
  if (line) {
    if (deletion) {
      BXM_FREE(line->text);
      // The node stays in the list and in count with a null text; searches and writing pass over
      // it.
      line->text = nullptr;
      return 1;
    }
    return rewrite(line, text);
  }
  if (deletion) return 1;
  return cgAppendLine(text);
}

// Unlike a deletion through cgSetOption, this unlinks and frees every matching line, so pointers
// held to such lines go stale.
void DcgOptionFile::cgRemoveOption(const char* word) {
  if (!word) return;
  std::string w = word;
  strUpper(w.data());
  unsigned id = ontGetIdByName(table(), w.c_str());
  if (id >= OPT_ID_NONE) return;
  DcgOptionLine* prev = nullptr;
  for (DcgOptionLine* l = head; l;) {
    DcgOptionLine* next = l->next;
    if (lineIsOption(l, id)) {
      // prev advances over kept lines alone, so two matches in a row unlink properly. tail, cursor
      // and openTail_ are moved off the node before it is freed.
      if (prev) prev->next = next; else head = next;
      if (tail == l) tail = prev;
      if (cursor == l) cursor = next;
      if (openTail_ == l) openTail_ = nullptr;
      BXM_FREE(l->text);
      BXM_FREE(l);
      --count;
    } else {
      prev = l;
    }
    l = next;
  }
}

// Asks less than checkSetText: control characters and comments are refused, but neither the option
// name nor its value is looked up.
int DcgOptionFile::cgAppendLine(const char* text) {
  if (!text || hasControl(text)) return 0;
  if (isComment(firstWordUpper(text))) return 0;
  return appendRaw(text);
}

int DcgOptionFile::appendRaw(const char* text) {
  DcgOptionLine* l = newLine(text);
  if (!l) return 0;
  if (tail) tail->next = l; else head = l;
  tail = l;
  ++count;
  return 1;
}

int DcgOptionFile::insertAfter(DcgOptionLine* pos, const char* text) {
  if (!pos) return cgAppendLine(text);
  DcgOptionLine* l = newLine(text);
  if (!l) return 0;
  l->next = pos->next;
  pos->next = l;
  if (tail == pos) tail = l;
  ++count;
  return 1;
}

// ---- stanzas ----

DcgOptionLine* DcgOptionFile::cgFindStanza(const char* server) {
  if (!server) return nullptr;
  std::string want = server;
  strUpper(want.data());
  for (DcgOptionLine* l = head; l; l = l->next) {
    if (!lineIsOption(l, OPT_SERVERNAME)) continue;
    const char* rest = nullptr;
    // For "servername Alpha" this leaves rest at the blank before Alpha, and the next call yields
    // "ALPHA" to compare with the upper-cased name.
    firstWordUpper(l->text, &rest);
    if (firstWordUpper(rest) == want) return l;
  }
  return nullptr;
}

// The end is exclusive: the next SERVERNAME line, or null when the stanza runs to the end of the
// list.
DcgOptionLine* DcgOptionFile::stanzaEnd(DcgOptionLine* stanza) const {
  DcgOptionLine* l = stanza->next;
  while (l && !lineIsOption(l, OPT_SERVERNAME)) l = l->next;
  return l;
}

DcgOptionLine* DcgOptionFile::cgFindStanzaOption(const char* server, const char* word) {
  DcgOptionLine* stanza = cgFindStanza(server);
  if (!stanza || !word) return nullptr;
  std::string w = word;
  strUpper(w.data());
  unsigned id = ontGetIdByName(table(), w.c_str());
  if (id >= OPT_ID_NONE) return nullptr;
  DcgOptionLine* found = nullptr;
  // The search stays between the stanza line and its end, so the same option under another server
  // is not touched. The last match is returned.
  for (DcgOptionLine* l = stanza->next, *end = stanzaEnd(stanza); l != end; l = l->next)
    if (lineIsOption(l, id)) found = l;
  return found;
}

int DcgOptionFile::cgSetStanzaOption(const char* server, const char* text) {
  int deletion = 0;
  unsigned id = OPT_ID_NONE;
  if (!server || !checkSetText(text, &deletion, &id)) return 0;
  DcgOptionLine* line = cgFindStanzaOption(server, firstWordUpper(text).c_str());
  if (line) {
    if (deletion) {
      BXM_FREE(line->text);
      line->text = nullptr;
      return 1;
    }
    return rewrite(line, text);
  }
  if (deletion) return 1;
  return cgAddStanzaLine(server, text);
}

int DcgOptionFile::cgAddStanzaLine(const char* server, const char* text) {
  int deletion = 0;
  unsigned id = OPT_ID_NONE;
  if (!server || !checkSetText(text, &deletion, &id)) return 0;
  if (deletion) return 1;
  DcgOptionLine* stanza = cgFindStanza(server);
  // The line goes directly under the SERVERNAME line, so of two added one after the other the
  // later stands first.
  if (stanza) return insertAfter(stanza, text);
  char first[CG_PATH_SIZE + 16];
  // The text ends in a line feed, which cgAppendLine would refuse; that is why appendRaw takes it.
  std::snprintf(first, sizeof first, "servername %s\n", server);
  // The line feed of the stanza line leaves an empty line behind it.
  return appendRaw(first) && cgAppendLine(text);
}

// ---- the include/exclude block ----

DcgOptionLine* DcgOptionFile::cgRemoveInclExcl() {
  // Statements lose their text but keep their nodes, and the first emptied node is returned as the
  // place for cgInsertLines to put the new block. Comments between the statements stay.
  DcgOptionLine* first = nullptr;
  for (DcgOptionLine* l = head; l; l = l->next) {
    if (!l->text) continue;
    std::string w = firstWordUpper(l->text);
    if (isComment(w)) continue;
    unsigned id = ontGetIdByName(table(), w.c_str());
    if (id >= OPT_ID_NONE || !isStatementOption(id)) continue;
    BXM_FREE(l->text);
    l->text = nullptr;
    if (!first) first = l;
  }
  return first;
}

int DcgOptionFile::cgInsertLines(DcgOptionLine* pos, const optListNode* list) {
  DcgOptionLine* at = pos ? pos : tail;
  // The whole list is tested before the first insertion, so a refused text leaves the file's lines
  // unchanged.
  for (const optListNode* n = list; n; n = n->next)
    if (n->data && hasControl(n->data)) return 0;
  for (; list; list = list->next) {
    DcgOptionLine* l = newLine(list->data ? list->data : "");
    if (!l) return 0;
    // Advancing at keeps the order of the list: a and b put after P give P, a, b. Without a
    // position the lines follow the tail, and in an empty list the first one becomes the head.
    if (at) {
      l->next = at->next;
      at->next = l;
      if (tail == at) tail = l;
    } else {
      head = tail = l;
    }
    at = l;
    ++count;
  }
  return 1;
}

// ---- the two files ----

FILE* DcgUserOptionFile::cgOpen(const char* mode) {
  if (!optionObject) return nullptr;
  char path[OPT_PATH_SIZE];
  std::strncpy(path, fileName, sizeof path - 1);
  path[sizeof path - 1] = '\0';
  FILE* f = optionObject->optOpenUserOptionFile ? optionObject->optOpenUserOptionFile(optionObject, path, mode)
                                          : optOpenUserOptionFile(optionObject, path, mode);
  if (f) noteOpened(path);
  return f;
}

FILE* DcgSystemOptionFile::cgOpen(const char* mode) {
  if (!optionObject || !optionObject->options) return nullptr;
  FILE* f = optionObject->optOpenSystemOptionFile ? optionObject->optOpenSystemOptionFile(optionObject, "", mode)
                                            : optOpenSystemOptionFile(optionObject, "", mode);
  char path[OPT_PATH_SIZE];
  // The opener gets no buffer to report its path in, so the path to note is put together here from
  // ds_dir.
  optJoinPath(path, sizeof path, optionObject->options->ds_dir, OPT_SYSTEM_OPTIONS_FILE);
  if (f) noteOpened(path);
  return f;
}
