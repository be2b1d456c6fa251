// The command parser: one command line into the command record.
#include "bxcparse.h"
#include <cstring>
#include <string>
#include "bxced.h"
#include "bxmem.h"
#include "clccon.h"
#include "clcutil.h"
#include "engstart.h"
#include "nlcat.h"
#include "optblock.h"
#include "optnames.h"
#include "optvalues.h"
#include "orvawin.h"
#include "osinfo.h"
#include "parse.h"
#include "sess.h"
#include "sessctl.h"
#include "trace.h"

// Turns one command line into the global command record: a command code, a subcommand code, option
// fields and an operand list. bxcParseCommand drives it: it clears the record, gets a line from
// the argument vector, the scheduler text, standard input or an open macro, looks up the command
// words, then hands each further token to applyOption or takeOperand. Ordinary operands point into
// the record's own line buffer, while operands from a file list are heap copies, and the fileList
// flag tells the two apart when they are dropped. Five option values are kept aside so that each
// later parse starts from them again. Passwords are masked wherever a line or option is shown.
bxcCommandRec bxcCommand;

namespace {

enum {
  MSG_NOT_VALID_HERE = 1038,
  MSG_NO_MEMORY = 1075,
  MSG_NEEDS_OPERAND = 1079,
  MSG_ARCHMC_MEMORY = 1085,
  MSG_TOO_MANY = 1102,
  MSG_BAD_OPTION = 1107,
  MSG_OPTION_NOT_FOR = 1108,
  MSG_END_OF_INPUT = 1116,
  MSG_LATEST_PICK = 1117,
  MSG_UNCLOSED = 1125,
  MSG_NEEDS_SUB = 1138,
  MSG_UNKNOWN = 1141,
  MSG_DIRS_FILES = 1143,
  MSG_MACRO_DEPTH = 1145,
  MSG_MACRO_OPEN = 1146,
  MSG_DIRS_V2 = 1189,
  MSG_TOO_LONG = 1246,
  MSG_EMPTY_DESC = 1261,
  MSG_FILELIST_OPEN = 1489,
  MSG_FILELIST_IGNORED = 1490,
  MSG_FILELIST_TWICE = 1491,
  MSG_FILELIST_DROPPED = 1492,
  MSG_SEE_COMMAND = 1820,
  MSG_PROMPT = 11001,
};

// The five option values that one command's options must not outlive.
struct SavedValues {
  int32_t compression, replace, subdir, scrollPrompt, scrollLines;
};
static_assert(sizeof(SavedValues) == 20, "the saved values are 20 bytes");
// Null until the first parse allocates it. bxcParseTerm frees it and nulls it again, so a parse
// after that allocates anew and takes the option values then in force as its baseline.
SavedValues* gSaved = nullptr;
// The bytes of the last line read when it was longer than its reader takes.
int gLineCut = 0;

// Line ends are not blanks here. bxcMaskLine therefore treats a trailing newline as part of the
// last word, and bxcReadLine strips line ends before the parser sees the text.
bool isBlank(char c) { return c == ' ' || c == '\t'; }
char* skipBlanks(char* p) {
  while (*p && isBlank(*p)) ++p;
  return p;
}

std::string upperCopy(const char* text) {
  std::string s = text ? text : "";
  if (!s.empty()) strUpper(s.data());
  return s;
}

// True only while the text to parse is the scheduler's own. In loop mode or inside a macro the
// next line comes from bxcReadLine instead, even when the scheduler mode is on.
bool inSchedulerText(const bxcCommandRec* cmd) {
  nlsGlobal* g = nlGetGlobal();
  return g && g->schedMode && !cmd->loopMode && cmd->macroDepth == 0;
}

// The option id of an option token's name ("-subdir" -> SUBDIR), 999 when
// none.
unsigned optionIdOf(const char* nameWithDash) {
  // The first character is skipped unseen, so callers pass the name with its leading dash or slash
  // and without the "=value" part.
  if (!nameWithDash || !nameWithDash[0]) return OPT_ID_NONE;
  std::string n = upperCopy(nameWithDash + 1);
  return optGetOptionId(n.c_str());
}

// An option token as typed up to its first blank or tab, a secret value
// masked.
std::string shownOption(const char* start, unsigned id) {
  const char* e = start;
  while (*e && !isBlank(*e)) ++e;
  std::string s(start, (size_t)(e - start));
  if (optIsSecret(id)) {
    size_t eq = s.find('=');
    if (eq != std::string::npos && eq + 1 < s.size()) s = s.substr(0, eq + 1) + OPT_SECRET_MASK;
  }
  return s;
}

// Prints the message and hands back -1, so that a caller can report and fail in one return
// statement.
int refuse(unsigned msg, ...) {
  va_list ap;
  va_start(ap, msg);
  nlVPrintMsg(stdout, msg, ap);
  va_end(ap);
  return -1;
}

// The callers in this code pass the word already in upper case, matching the upper-case names they
// compare with. The minimum is the fewest letters that count as an abbreviation.
bool abbrev(const std::string& word, const char* name, size_t minimum) {
  return parseAbbrevMatch(word.c_str(), name, minimum) == 1;
}

// Room for one more operand: 0, or -1 after message 1075.
int makeRoom(bxcCommandRec* cmd) {
  if (clcGrowList(&cmd->operands, &cmd->operandCount, &cmd->operandCapacity, cmd->fileList) != 0) {
    cmd->operandCapacity = 0;
    cmd->fileList = 0;
    return refuse(MSG_NO_MEMORY);
  }
  return 0;
}

void setTime(DateTime* d, int h, int m, int s) {
  d->hour = (uint8_t)h;
  d->min = (uint8_t)m;
  d->sec = (uint8_t)s;
}

}  // namespace

// ---- masking ----

std::string bxcMaskLine(const char* line) {
  // Works on a copy, so the caller's line stays as it is. Two forms are masked: the value of a
  // secret option, and the words after SET PASSWORD. In "set password old new" the third and
  // fourth words are each replaced by the mask.
  std::string out;
  if (!line) return out;
  const char* p = line;
  int word = 0;
  bool setPassword = false;
  std::string first;
  while (*p) {
    if (isBlank(*p)) {
      out += *p++;
      continue;
    }
    const char* start = p;
    char quote = 0;
    while (*p && (quote || !isBlank(*p))) {
      // Inside quotes only the same quote character closes them, so an apostrophe within double
      // quotes is plain text. Blanks between the quotes stay in the token, which keeps a quoted
      // password in one piece for masking.
      if (*p == '"' || *p == '\'') quote = quote == *p ? 0 : (quote ? quote : *p);
      ++p;
    }
    std::string tok(start, (size_t)(p - start));
    if (tok[0] == '-' || tok[0] == '/') {
      size_t eq = tok.find('=');
      std::string name = eq == std::string::npos ? tok : tok.substr(0, eq);
      unsigned id = optionIdOf(name.c_str());
      // A name that the option table does not know is still masked when it abbreviates PASSWORD
      // with three letters or more, as in "-pas=x". An unknown option is echoed like any other
      // text, so its value must not show.
      if (optIsSecret(id) || (id == OPT_ID_NONE && name.size() > 3 && abbrev(upperCopy(name.c_str() + 1), "PASSWORD", 3))) {
        if (eq != std::string::npos && eq + 1 < tok.size()) tok = tok.substr(0, eq + 1) + OPT_SECRET_MASK;
      }
      out += tok;
      continue;
    }
    ++word;
    std::string up = upperCopy(tok.c_str());
    if (word == 1) first = up;
    // Options are handled above without raising the word count, so an option typed between SET and
    // PASSWORD does not hide the pair from this test.
    if (word == 2 && abbrev(first, "SET", 3) && abbrev(up, "PASSWORD", 1)) setPassword = true;
    if (word > 2 && setPassword) tok = OPT_SECRET_MASK;
    out += tok;
  }
  return out;
}

// ---- lookups ----

int bxcIdInList(const uint16_t* list, unsigned id) {
  // A list is ended by a zero id. A null list holds nothing, which is what the LOOP command relies
  // on, as it has no option list of its own.
  if (!list) return 0;
  for (const uint16_t* p = list; *p; ++p)
    if (*p == id) return 1;
  return 0;
}

uint32_t bxcLookupWord(const char* word, const bxcCmdRow* table, int* rowIndex) {
  if (rowIndex) *rowIndex = -1;
  if (!word || !*word || !table) return 0;
  std::string w = upperCopy(word);
  // The first row that matches wins, so the order of the table and each row's minimum decide what
  // a short abbreviation means. A result of 0 means no match, and the row index is then -1.
  for (int i = 0; table[i].name; ++i) {
    if (abbrev(w, table[i].name, table[i].minAbbrev)) {
      if (rowIndex) *rowIndex = i;
      return table[i].code;
    }
  }
  return 0;
}

uint32_t bxcLookupCommand(const char* word, int* rowIndex) {
  if (rowIndex) *rowIndex = -1;
  if (!word) return 0;
  // Byte 27 is the escape character. It is tested before the table lookup and has no row, so the
  // index stays -1 and the caller must not use it with this code.
  if ((unsigned char)word[0] == 27) return BXC_CMD_ESC;
  uint32_t code = bxcLookupWord(word, bxcCmdTable, rowIndex);
  // While a command is running, SCHEDULE is reported as unknown, and the row index is set back to
  // -1 to agree with the zero code.
  if (code == BXC_CMD_SCHEDULE && bxcCommand.cmdRunning) {
    if (rowIndex) *rowIndex = -1;
    return 0;
  }
  return code;
}

// ---- saved values and resets ----

void bxcSaveOptionValues(int mode) {
  // Mode 2 copies the option block into the saved values and mode 1 copies them back. Without a
  // block or before the saved area is allocated, the call does nothing.
  optionBlock* b = optGetCurrentOptionBlock();
  if (!b || !gSaved) return;
  if (mode == 2) {
    gSaved->compression = b->compression;
    gSaved->replace = b->replace;
    gSaved->subdir = b->subdir;
    gSaved->scrollPrompt = b->PromptOnScroll;
    gSaved->scrollLines = b->ScrollLines;
  } else if (mode == 1) {
    b->compression = gSaved->compression;
    b->replace = gSaved->replace;
    b->subdir = gSaved->subdir;
    b->PromptOnScroll = gSaved->scrollPrompt;
    b->ScrollLines = gSaved->scrollLines;
  }
}

void bxcParseTerm() {
  if (gSaved) BXM_FREE(gSaved);
  gSaved = nullptr;
}

void bxcResetCommand(bxcCommandRec* cmd) {
  if (!cmd) return;
  cmd->cmdCode = 0;
  cmd->subCode = 0;
  // The defaults here match explicit options: imageMode 2 is what -mode=selective sets, traceMode
  // 'g' is what -all sets, and location 1 is SERVER.
  cmd->ppMode = BXC_PP_PARTIAL;
  // Only the time of day is reset, to the start of the day for the lower bound and its last second
  // for the two others. Whether a date was typed for this command is told by the three Given
  // flags, cleared below.
  setTime(&cmd->fromDate, 0, 0, 0);
  setTime(&cmd->toDate, 23, 59, 59);
  setTime(&cmd->pitDate, 23, 59, 59);
  cmd->fromNode[0] = '\0';
  cmd->fromOwner[0] = '\0';
  cmd->imageMode = 2;
  cmd->toc = cmd->imageIncremental = cmd->noBase = cmd->inactive = 0;
  cmd->dirsOnly = cmd->filesOnly = cmd->latest = cmd->pick = 0;
  cmd->restartRestore = 0;
  cmd->detail = 0;
  cmd->traceMode = 'g';
  cmd->descriptionGiven = 0;
  cmd->fromDateGiven = cmd->toDateGiven = cmd->pitDateGiven = 0;
  cmd->ifNewer = cmd->deleteFiles = cmd->incrByDate = cmd->volInformation = cmd->noPrompt = 0;
  cmd->restartOption = 0;
  cmd->location = 1;
  cmd->volumeName[0] = '\0';
  cmd->v2Archive = 0;
}

void bxcDropOperands(bxcCommandRec* cmd) {
  if (!cmd) return;
  // The fileList flag decides ownership. When it is set, each operand is a heap copy and is freed;
  // otherwise the entries point into the command line and are only nulled. The flag must therefore
  // be cleared last, and the array itself stays allocated for reuse.
  if (cmd->fileList && cmd->operands) {
    for (int i = 0; i < cmd->operandCount; ++i)
      if (cmd->operands[i]) {
        BXM_FREE(cmd->operands[i]);
        cmd->operands[i] = nullptr;
      }
  } else if (cmd->operands) {
    for (int i = 0; i < cmd->operandCount; ++i) cmd->operands[i] = nullptr;
  }
  cmd->operandCount = 0;
  cmd->fileList = 0;
}

void bxcCheckSession() {
  sess* s = bxcCommand.session;
  if (!s) return;
  int rc = checkSession(s, 1);
  if (rc != 0) {
    PROCESS_ERROR(rc, s, nullptr, nullptr, nullptr, nullptr);
    return;
  }
  // Reached only when there is a session and its check passed. The option values now in the block
  // become the baseline that later parses restore; a failed check leaves the old baseline alone.
  bxcSaveOptionValues(2);
}

// ---- file lists and macros ----

int bxcReadFileList(const char* path, bxcCommandRec* cmd) {
  if (!cmd) return 0;
  // Operands typed before the file list are named in a message and lost, since the list replaces
  // them. They must be reported before bxcDropOperands nulls them. Returns 1 once the file has
  // been read, even if it named nothing, and 0 after a message otherwise.
  for (int i = 0; i < cmd->operandCount; ++i)
    if (cmd->operands[i]) nlPrintMsg(MSG_FILELIST_DROPPED, cmd->operands[i]);
  bxcDropOperands(cmd);
  clcFreeList(&cmd->operands, 0, 0);
  cmd->operandCapacity = 0;
  // Opened with sharing allowed, so the list can be read while another process has it open.
  FILE* f = path && *path ? _fsopen(path, "r", _SH_DENYNO) : nullptr;
  if (!f) {
    nlPrintMsg(MSG_FILELIST_OPEN, path ? path : "");
    return 0;
  }
  char line[BXC_FILELIST_LINE + 1];
  while (std::fgets(line, sizeof line, f)) {
    size_t n = std::strlen(line);
    bool whole = n > 0 && line[n - 1] == '\n';
    // The rest of a longer line belongs to it, not to a next operand.
    if (!whole) {
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
    }
    // A '#' marks a comment only in the first column. With blanks before it, the line is trimmed
    // and taken as an operand.
    if (line[0] == '#' || line[0] == '\n') continue;
    char* p = line;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    char* e = p + std::strlen(p);
    while (e > p && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r' || e[-1] == '\n')) --e;
    *e = '\0';
    if (!*p) continue;
    char* copy = BXM_STRDUP(p);
    // The copy is not yet in the list when growing fails, so it is freed by itself, and the
    // entries taken so far go with the list. Count, capacity and flag are zeroed to match, leaving
    // an empty record.
    if (!copy || clcGrowList(&cmd->operands, &cmd->operandCount, &cmd->operandCapacity, 1) != 0) {
      if (copy) BXM_FREE(copy);
      clcFreeList(&cmd->operands, cmd->operandCount, 1);
      cmd->operandCount = 0;
      cmd->operandCapacity = 0;
      cmd->fileList = 0;
      std::fclose(f);
      nlPrintMsg(MSG_NO_MEMORY);
      return 0;
    }
    cmd->operands[cmd->operandCount++] = copy;
    // Set with the first entry, because from then on the list holds owned copies. A file with
    // nothing but comments and empty lines leaves the flag clear, and operands typed after it are
    // taken as usual.
    cmd->fileList = 1;
  }
  std::fclose(f);
  return 1;
}

int bxcOpenMacro(bxcCommandRec* cmd, const char* path) {
  if (!cmd) return -1;
  if (!path || !*path) return refuse(MSG_NEEDS_OPERAND);
  // The open macros form a stack in macroFiles, with the innermost on top and its file in input.
  // This test keeps the push below within the array.
  if (cmd->macroDepth >= BXC_MAX_MACROS) return refuse(MSG_MACRO_DEPTH);
  FILE* f = _fsopen(path, "r", _SH_DENYNO);
  if (!f) return refuse(MSG_MACRO_OPEN);
  cmd->macroFiles[cmd->macroDepth++] = f;
  cmd->input = f;
  return 0;
}

void bxcCloseMacros(bxcCommandRec* cmd, int depth) {
  if (!cmd) return;
  if (depth < 0) depth = 0;
  // Closes from the innermost outwards until the given depth is left, then points input at the
  // macro now on top, or at standard input when none is left. A depth of 0 closes them all.
  while (cmd->macroDepth > depth) {
    FILE* f = cmd->macroFiles[--cmd->macroDepth];
    cmd->macroFiles[cmd->macroDepth] = nullptr;
    if (f) std::fclose(f);
  }
  cmd->input = cmd->macroDepth > 0 ? cmd->macroFiles[cmd->macroDepth - 1] : stdin;
}

// ---- lines ----

int bxcReadLine(char* buffer) {
  bxcCommandRec* cmd = &bxcCommand;
  FILE* in = cmd->input ? cmd->input : stdin;
  // With no macro open, standard input is read whatever the input field holds.
  if (cmd->macroDepth == 0) in = stdin;
  if (cmd->macroDepth == 0 && clcStdinIsConsole()) {
    nlPrintMsg(MSG_PROMPT);
    fflush(stdout);
  }
  char* got = nullptr;
  if (in == stdin) {
    char prompt[NL_OUTBUF_SIZE] = "";
    nlSPrintMsg(prompt, MSG_PROMPT);
    // The prompt is formatted a second time only to measure it; the line editor is given its
    // width.
    int width = (int)std::strlen(prompt);
    if (cmd->lineEditor) {
      got = bxcEdReadLine(cmd->lineEditor, buffer, BXC_LINE_SIZE, width);
    } else {
      got = std::fgets(buffer, BXC_LINE_SIZE, stdin);
    }
  } else {
    got = std::fgets(buffer, BXC_LINE_SIZE, in);
  }
  gLineCut = 0;
  const bool streamRead = in != stdin || !cmd->lineEditor || cmd->lineEditor->plainMode;
  if (got && streamRead && (in != stdin || psIsWinNT())) {
    size_t n = std::strlen(buffer);
    if (n > 0 && buffer[n - 1] != '\n') {
      // A line longer than the reader takes: its rest is not a next
      // command, and the part read is not run as if it were the line.
      int c = std::fgetc(in);
      // The buffer has no newline, so one more character is read to tell the cases apart. End of
      // file means a last line without a newline, and a newline means a line that just fitted;
      // both are complete. Otherwise the line was cut, its length is noted for bxcParseCommand,
      // and the rest is skipped.
      if (c != EOF && c != '\n') {
        gLineCut = (int)n;
        while ((c = std::fgetc(in)) != EOF && c != '\n') {
        }
      }
    }
  }
  if (!got) {
    // The end of a macro closes that macro alone and returns -1, so the next read goes on in the
    // file that called it or on standard input. The end of standard input stops the engine before
    // the exit.
    if (cmd->macroDepth > 0) {
      bxcCloseMacros(cmd, cmd->macroDepth - 1);
      return -1;
    }
    if (clcStdinIsConsole()) nlPrintMsg(MSG_END_OF_INPUT);
    engStop();
    bxcExit(0);
  }
  if (cmd->verboseOutput && cmd->macroDepth > 0) {
    std::string shown = bxcMaskLine(buffer);
    std::fputs(shown.c_str(), stdout);
    // Masking can swallow the newline: in a line ending in "-password=abc" the newline belongs to
    // the token that is replaced. One is added here so that the next output starts on its own
    // line.
    if (shown.empty() || shown.back() != '\n') std::fputc('\n', stdout);
    fflush(stdout);
  }
  size_t n = std::strlen(buffer);
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r')) buffer[--n] = '\0';
  size_t lead = 0;
  while (buffer[lead] == ' ' || buffer[lead] == '\t') ++lead;
  // The length n already excludes the line end, and the extra byte moves the terminator. For "  q"
  // that is n 3, lead 2, so two bytes move. The result is 0 for text and 1 for an empty line.
  if (lead) std::memmove(buffer, buffer + lead, n - lead + 1);
  return buffer[0] ? 0 : 1;
}

void bxcJoinArgs(int argc, char** argv, char* line) {
  if (!line) return;
  line[0] = '\0';
  std::string out;
  bool tooLong = false;
  for (int i = 1; i < argc && argv && argv[i]; ++i) {
    const char* a = argv[i];
    std::string piece;
    // The shell has already removed the quotes, so an argument with a blank gets them back, or the
    // parser would split it. An option is quoted after its equals sign: "-description=a b" becomes
    // -description="a b".
    if (std::strpbrk(a, " \t")) {
      const char* eq = (a[0] == '-' || a[0] == '/') ? std::strchr(a, '=') : nullptr;
      if (eq) piece = std::string(a, (size_t)(eq - a) + 1) + "\"" + (eq + 1) + "\"";
      else piece = std::string("\"") + a + "\"";
    } else {
      piece = a;
    }
    piece += ' ';
    // One byte is kept for the terminator. Once any piece fails to fit, the whole joined line is
    // given up below, so a shortened command is not run.
    if (out.size() + piece.size() > BXC_LINE_SIZE - 1) tooLong = true;
    else out += piece;
  }
  // The password no longer stands in the argument vector.
  for (int i = 1; i < argc && argv && argv[i]; ++i) {
    char* a = argv[i];
    if (a[0] != '-' && a[0] != '/') continue;
    char* eq = std::strchr(a, '=');
    if (!eq) continue;
    // This pass must come after the joining loop, which has copied the values by now. Everything
    // from the equals sign on is overwritten with zeros, leaving just the option's name, and this
    // happens even when the line turned out too long.
    std::string name = upperCopy(std::string(a + 1, (size_t)(eq - a - 1)).c_str());
    if (name.size() >= 3 && abbrev(name, "PASSWORD", 3)) std::memset(eq, 0, std::strlen(eq));
  }
  if (tooLong) {
    // Marked for the parser: the joined line does not fit.
    line[0] = '\0';
    line[1] = 1;
    return;
  }
  std::memcpy(line, out.c_str(), out.size() + 1);
}

// ---- the parser ----

namespace {

struct Parse {
  bxcCommandRec* cmd;
  const bxcCmdRow* row = nullptr;      // the command's row
  const uint16_t* options = nullptr;   // the option list in force
  const char* name = "LOOP";           // the command's name for messages
  bool first = false;
  bool fileListTaken = false;
};

// FILELIST stands in none of the lists: the backup commands, whose
// operands a file list replaces, take it.
bool takesFileList(uint32_t code) {
  return code == BXC_CMD_ARCHIVE || code == BXC_CMD_INCREMENTAL || code == BXC_CMD_SELECTIVE || code == BXC_CMD_BACKUP;
}

// Takes one option at the cursor and returns 0, or -1 after a message. The checks run in a fixed
// order: the value is cut out, the name must be known, the option must be allowed for the command,
// and only then is it applied.
int applyOption(Parse& ps, char*& cursor) {
  bxcCommandRec* cmd = ps.cmd;
  char* start = cursor;
  char* p = cursor;
  while (*p && *p != '=' && !isBlank(*p)) ++p;
  std::string nameTok(start, (size_t)(p - start));
  std::string value;
  unsigned id = optionIdOf(nameTok.c_str());
  if (*p == '=') {
    ++p;
    const char* c = p;
    std::string buf(BXC_TOKEN_MAX + 2, '\0');
    int rc = parseNextTokenRaw(&c, buf.data(), buf.size());
    if (rc == RC_UNCLOSED_QUOTE) {
      cursor = const_cast<char*>(c);
      return refuse(MSG_UNCLOSED, shownOption(start, id).c_str());
    }
    if (rc != 0) {
      cursor = const_cast<char*>(c);
      return refuse(MSG_TOO_LONG, BXC_TOKEN_MAX);
    }
    value = buf.c_str();
    // A secret value does not stay in the line once it is taken.
    if (optIsSecret(id))
      for (char* w = p; w < c; ++w)
        if (*w) *w = ' ';
    p = const_cast<char*>(c);
  } else {
    while (*p && !isBlank(*p)) ++p;
  }
  cursor = p;
  TRACE(TR_GENERAL, "Argument is: '%s', value: '%s'\n", nameTok.c_str(),
        value.empty() ? "No value supplied" : optMaskValue(id, value.c_str()));
  // Built after a secret value has been blanked in the line, so for such an option the messages
  // below show no more than the name and the equals sign.
  std::string shown = shownOption(start, id);
  if (id == OPT_ID_NONE || id == OPT_LANGUAGE) return refuse(MSG_BAD_OPTION, shown.c_str());
  // An option passes if it is in the list of the command or subcommand, or is allowed everywhere.
  // Options for the first command only pass when the line came neither from the loop nor from a
  // macro.
  if (!bxcIdInList(ps.options, id) && !bxcIdInList(bxcAlwaysAllowed, id) &&
      !(ps.first && bxcIdInList(bxcFirstCommandOnly, id)) && !(id == OPT_FILELIST && takesFileList(cmd->cmdCode)))
    return refuse(MSG_OPTION_NOT_FOR, shown.c_str(), ps.name);
  std::string up = upperCopy(value.c_str());
  switch (id) {
    // These are accepted without any action at this point, so that they do not fall through to the
    // general option processing in the default case.
    case OPT_NODENAME:
    case OPT_OPTFILE:
    case OPT_PRESCHEDULECMD:
    case OPT_PRENSCHEDULECMD:
    case OPT_POSTSCHEDULECMD:
    case OPT_POSTNSCHEDULECMD:
      return 0;
    case OPT_ALL: cmd->traceMode = 'g'; return 0;
    case OPT_OFF: cmd->traceMode = 'f'; return 0;
    case OPT_ON: cmd->traceMode = 'e'; return 0;
    case OPT_ARCHMC: {
      if (value.empty()) return refuse(MSG_BAD_OPTION, value.c_str());
      optionBlock* b = optGetCurrentOptionBlock();
      // The new name is copied before the old one is freed, so running out of memory leaves the
      // block unchanged. mcP is nulled with each change of name, so it cannot belong to an earlier
      // one.
      char* copy = BXM_STRDUP(up.c_str());
      if (!copy) return refuse(MSG_ARCHMC_MEMORY);
      if (!b) {
        BXM_FREE(copy);
        return 0;
      }
      if (b->archMC.mcName) BXM_FREE(b->archMC.mcName);
      b->archMC.mcName = copy;
      b->archMC.mcP = nullptr;
      return 0;
    }
    case OPT_DELETEFILES: cmd->deleteFiles = 1; return 0;
    case OPT_DETAIL: cmd->detail = 1; return 0;
    case OPT_DIRSONLY: cmd->dirsOnly = 1; return 0;
    case OPT_FILESONLY: cmd->filesOnly = 1; return 0;
    case OPT_IFNEWER: cmd->ifNewer = 1; return 0;
    case OPT_INACTIVE: cmd->inactive = 1; return 0;
    case OPT_INCRBYDATE: cmd->incrByDate = 1; return 0;
    case OPT_INCREMENTAL: cmd->imageIncremental = 1; return 0;
    case OPT_LATEST: cmd->latest = 1; return 0;
    case OPT_NOBASE: cmd->noBase = 1; return 0;
    case OPT_NOPROMPT: cmd->noPrompt = 1; return 0;
    case OPT_PICK: cmd->pick = 1; return 0;
    case OPT_RESTART: cmd->restartOption = 1; return 0;
    case OPT_TOC: cmd->toc = 1; return 0;
    case OPT_VOLINFORMATION: cmd->volInformation = 1; return 0;
    case OPT_V2ARCHIVE: cmd->v2Archive = 1; return 0;
    case OPT_DESCRIPTION:
      // A longer description is cut to fit, as strncpy alone would leave it without a terminator.
      // An empty one on ARCHIVE prints a message and does not count as given, but the command goes
      // on.
      std::strncpy(cmd->description, value.c_str(), BXC_DESC_SIZE - 1);
      cmd->description[BXC_DESC_SIZE - 1] = '\0';
      if (cmd->cmdCode == BXC_CMD_ARCHIVE && value.empty()) nlPrintMsg(MSG_EMPTY_DESC);
      else cmd->descriptionGiven = 1;
      return 0;
    case OPT_DRECOVER:
      return refuse(MSG_BAD_OPTION, shown.c_str());
    case OPT_FILELIST:
      if (ps.fileListTaken) return refuse(MSG_FILELIST_TWICE);
      ps.fileListTaken = true;
      return bxcReadFileList(value.c_str(), cmd) ? 0 : -1;
    case OPT_FROMDATE:
    case OPT_TODATE:
    case OPT_PITDATE: {
      // The date and time options of one bound write to the same DateTime record. Only the date
      // options set a Given flag.
      DateTime* d = id == OPT_FROMDATE ? &cmd->fromDate : id == OPT_TODATE ? &cmd->toDate : &cmd->pitDate;
      if (value.empty() || dateParse(value.c_str(), d) != 0) return refuse(MSG_BAD_OPTION, shown.c_str());
      if (id == OPT_FROMDATE) cmd->fromDateGiven = 1;
      else if (id == OPT_TODATE) cmd->toDateGiven = 1;
      else cmd->pitDateGiven = 1;
      return 0;
    }
    case OPT_FROMTIME:
    case OPT_TOTIME:
    case OPT_PITTIME: {
      DateTime* d = id == OPT_FROMTIME ? &cmd->fromDate : id == OPT_TOTIME ? &cmd->toDate : &cmd->pitDate;
      if (value.empty() || timeParse(value.c_str(), d) != 0) return refuse(MSG_BAD_OPTION, shown.c_str());
      return 0;
    }
    case OPT_FROMNODE:
    case OPT_FROMOWNER: {
      // The size test leaves room for the terminator, which the copy below includes. A name that
      // is too long is refused, not shortened.
      if (value.empty() || value.size() > BXC_NODE_SIZE - 1) return refuse(MSG_BAD_OPTION, value.c_str());
      char* dst = id == OPT_FROMNODE ? cmd->fromNode : cmd->fromOwner;
      std::memcpy(dst, value.c_str(), value.size() + 1);
      return 0;
    }
    case OPT_MODE:
      if (abbrev(up, "INCREMENTAL", 1)) cmd->imageMode = 1;
      else if (abbrev(up, "SELECTIVE", 1)) cmd->imageMode = 2;
      else return refuse(MSG_BAD_OPTION, shown.c_str());
      return 0;
    case OPT_NOTRACE:
      traceReset();
      return 0;
    case OPT_PRESERVEPATH:
      // The minimum lengths keep the words apart. "N" or "NO" means NONE, while NOBASE must be
      // typed in full; "A" alone is refused because ALL needs its three letters.
      if (abbrev(up, "COMPLETE", 1) || abbrev(up, "ALL", 3)) cmd->ppMode = BXC_PP_COMPLETE;
      else if (abbrev(up, "PARTIAL", 1) || abbrev(up, "SUBTREE", 3)) cmd->ppMode = BXC_PP_PARTIAL;
      else if (abbrev(up, "NONE", 1) || abbrev(up, "FLATTEN", 4)) cmd->ppMode = BXC_PP_NONE;
      else if (abbrev(up, "NOBASE", 6)) cmd->ppMode = BXC_PP_NOBASE;
      else return refuse(MSG_NOT_VALID_HERE);
      return 0;
    case OPT_LOCATION: {
      static const struct {
        const char* name;
        int value;
      } kLocations[] = {{"SERVER", 1}, {"FILE", 2}, {"TAPE", 3}, {"8MM", 3}, {"4MM", 4},
                        {"DLT", 5},    {"QL14", 6}, {"QL28", 7}, {"OTHER", 8}};
      // One letter is enough and the first match wins, so "Q" or "QL" gives 6 for QL14, and "QL2"
      // is the shortest form that reaches QL28.
      for (const auto& l : kLocations)
        if (abbrev(up, l.name, 1)) {
          cmd->location = l.value;
          return 0;
        }
      return refuse(MSG_BAD_OPTION, shown.c_str());
    }
    default: {
      optionObject* obj = optGetCurrentOptionObject();
      if (!obj) return refuse(MSG_BAD_OPTION, shown.c_str());
      std::string optName = upperCopy(nameTok.c_str() + 1);
      int rc = obj->optProcessCmdLineOption
                   ? obj->optProcessCmdLineOption(obj, value.c_str(), optName.data(), 0, 1, OPT_SRC_APPL)
                   : optProcessCmdLineOption(obj, value.c_str(), optName.data(), 0, 1, OPT_SRC_APPL);
      // A return value equal to the option's own id counts as success, just like 0.
      if (rc != 0 && rc != (int)id) return refuse(MSG_BAD_OPTION, shown.c_str());
      return 0;
    }
  }
}

int notAllowed(const char* token) {
  nlPrintMsg(MSG_NOT_VALID_HERE, token);
  nlPrintMsg(MSG_SEE_COMMAND);
  return -1;
}

// Takes one operand token at the cursor: 0, or -1 after its message.
int takeOperand(Parse& ps, char*& cursor) {
  bxcCommandRec* cmd = ps.cmd;
  char* start = cursor;
  const bool quoted = *start == '"' || *start == '\'';
  const char* c = cursor;
  std::string tok(BXC_TOKEN_MAX + 2, '\0');
  int rc = parseNextTokenRaw(&c, tok.data(), tok.size());
  cursor = const_cast<char*>(c);
  if (rc == RC_TOKEN_TOO_LONG) return refuse(MSG_TOO_LONG, BXC_TOKEN_MAX);
  if (rc == RC_UNCLOSED_QUOTE) return refuse(MSG_UNCLOSED, shownOption(start, OPT_ID_NONE).c_str());
  size_t len = std::strlen(tok.c_str());
  const int count = cmd->operandCount;
  const uint32_t sub = cmd->subCode;
  bool check = false;
  int limit = -1;  // -1: none allowed
  switch (cmd->cmdCode) {
    // Each command sets how many operands it takes, and whether the session is checked before the
    // operand is stored. HELP and LOOP take none, so stray text on a line that was turned into
    // LOOP ends here with messages 1038 and 1820.
    case BXC_CMD_HELP:
    case BXC_CMD_LOOP:
      return notAllowed(tok.c_str());
    case BXC_CMD_RESTORE:
    case BXC_CMD_RETRIEVE:
      limit = sub == BXC_SUB_BACKUPSET ? 3 : 2;
      check = sub != BXC_SUB_BACKUPSET;
      break;
    case BXC_CMD_QUERY:
      if (sub == BXC_SUB_ACCESS || sub == BXC_SUB_FILESPACE || sub == BXC_SUB_MGMTCLASS || sub == BXC_SUB_RESTORE ||
          sub == BXC_SUB_SCHEDULE || sub == BXC_SUB_TRACESTATUS)
        return notAllowed(tok.c_str());
      limit = 1;
      check = sub != BXC_SUB_BACKUPSET;
      break;
    case BXC_CMD_DELETE:
      if (sub == BXC_SUB_ACCESS || sub == BXC_SUB_FILESPACE) return notAllowed(tok.c_str());
      limit = sub == BXC_SUB_ARCHIVE ? 1 : BXC_MAX_OPERANDS;
      break;
    case BXC_CMD_SET:
      limit = sub == BXC_SUB_ACCESS ? 4 : sub == BXC_SUB_PASSWORD ? 2 : BXC_MAX_OPERANDS;
      break;
    case BXC_CMD_SCHEDULE:
    case BXC_CMD_MACRO:
      limit = 1;
      break;
    case BXC_CMD_CANCEL:
    case BXC_CMD_RESTART:
      if (sub == BXC_SUB_RESTORE) return notAllowed(tok.c_str());
      limit = 1;
      break;
    default:
      check = true;
      // The operands came from a file list, so one typed after it is reported and skipped.
      // Returning 0 lets the command go on with the list.
      if (cmd->fileList) {
        bxcCheckSession();
        nlPrintMsg(MSG_FILELIST_IGNORED, tok.c_str());
        return 0;
      }
      limit = BXC_MAX_OPERANDS;
      break;
  }
  if (check) bxcCheckSession();
  if (count >= limit) return refuse(MSG_TOO_MANY);
  if (cmd->fileList) {
    // The list holds owned copies: this one is owned too.
    char* copy = BXM_STRDUP(tok.c_str());
    if (!copy) return refuse(MSG_NO_MEMORY);
    cmd->operands[cmd->operandCount++] = copy;
    return 0;
  }
  // The operand is not copied: it points into the command line and is ended in place. For "a b" in
  // quotes the text starts after the opening quote, the length is 3, and the terminator overwrites
  // the closing quote. The line buffer must stay unchanged while these operands are in use.
  char* text = quoted ? start + 1 : start;
  text[len] = '\0';
  cmd->operands[cmd->operandCount++] = text;
  return 0;
}

}  // namespace

// The engine start's argument hook.
int bxcProcessArgs(int argc, char** argv) { return bxcParseCommand(argc, argv); }

// Returns 0 when the record is filled, 1 for an empty line and -1 after a refusal; failing to
// allocate the saved values gives CLC_RC_NO_MEMORY. The end of a macro also returns 0, with the
// command code still 0, so a caller must look at the code before running anything.
int bxcParseCommand(int argc, char** argv) {
  bxcCommandRec* cmd = &bxcCommand;
  cmd->cmdCode = 0;
  cmd->subCode = 0;
  Parse ps{cmd};
  ps.first = !cmd->loopMode && cmd->macroDepth == 0;
  cmd->firstCommand = ps.first ? 1 : 0;
  const bool scheduled = inSchedulerText(cmd);
  // Owned operands of an earlier command that was not ended go now.
  bxcDropOperands(cmd);
  bxcResetCommand(cmd);
  if (optionBlock* b = optGetCurrentOptionBlock()) {
    if (b->archMC.mcName) BXM_FREE(b->archMC.mcName);
    b->archMC.mcName = nullptr;
    b->archMC.mcP = nullptr;
  }

  if (cmd->loopMode || cmd->macroDepth > 0) {
    int rc = bxcReadLine(cmd->line);
    if (gLineCut) {
      const int cut = gLineCut;
      gLineCut = 0;
      cmd->line[0] = '\0';
      return refuse(MSG_TOO_LONG, cut);
    }
    if (rc == 1) return 1;
    if (rc == -1) return 0;
  } else if (scheduled) {
    // Here argv[0] is the whole command text. In the join below the arguments count from 1.
    const char* text = argv && argv[0] ? argv[0] : "";
    if (std::strlen(text) > BXC_LINE_SIZE - 1) {
      cmd->line[0] = '\0';
      return refuse(MSG_TOO_LONG, BXC_LINE_SIZE - 1);
    }
    std::strcpy(cmd->line, text);
  } else if (!cmd->line[0]) {
    bxcJoinArgs(argc, argv, cmd->line);
    if (!cmd->line[0] && cmd->line[1] == 1) {
      cmd->line[1] = '\0';
      return refuse(MSG_TOO_LONG, BXC_LINE_SIZE - 1);
    }
  }

  // The first parse saves the current option values, and each later one restores them. Thus a
  // -subdir given on one command does not carry over to the next.
  if (!gSaved) {
    gSaved = static_cast<SavedValues*>(BXM_ALLOC(sizeof(SavedValues)));
    if (!gSaved) return CLC_RC_NO_MEMORY;
    bxcSaveOptionValues(2);
  } else {
    bxcSaveOptionValues(1);
  }

  char* cursor = skipBlanks(cmd->line);
  char* wordStart = cursor;
  std::string word(BXC_LINE_SIZE, '\0');
  parseNextWord(const_cast<const char**>(&cursor), word.data(), word.size());
  word.resize(std::strlen(word.c_str()));

  int idx = -1;
  uint32_t code = bxcLookupCommand(word.c_str(), &idx);
  if (code == BXC_CMD_ESC) {
    cmd->cmdCode = BXC_CMD_ESC;
    return 0;
  }
  // A scheduled command runs once: it never turns into LOOP.
  if (scheduled && (code == 0 || code == BXC_CMD_LOOP)) return refuse(MSG_UNKNOWN, word.c_str());
  if (code == 0) {
    if (!ps.first) return refuse(MSG_UNKNOWN, word.c_str());
    cmd->cmdCode = BXC_CMD_LOOP;
    cmd->subCode = BXC_SUB_NONE;
    ps.name = "LOOP";
    // Back to the start of the line, since the first word was no command. A line that holds just
    // options then has them all applied to LOOP, while an ordinary word is refused as an operand.
    cursor = wordStart;
  } else {
    ps.row = &bxcCmdTable[idx];
    ps.name = ps.row->name;
    ps.options = ps.row->options;
    cmd->cmdCode = code;
    cursor = skipBlanks(cursor);
    if (ps.row->subMode != BXC_SUB_MODE_NONE) {
      int subIdx = -1;
      uint32_t sub = 0;
      // An option in this place means that no subcommand was typed. A word that is not in the
      // subcommand table leaves the cursor where it was, so it becomes the first operand if the
      // subcommand is optional, or leads to a refusal if it is required.
      if (*cursor && *cursor != '-' && *cursor != '/') {
        const char* c = cursor;
        std::string tok(BXC_TOKEN_MAX + 2, '\0');
        int rc = parseNextTokenRaw(&c, tok.data(), tok.size());
        if (rc == RC_TOKEN_TOO_LONG) return refuse(MSG_TOO_LONG, BXC_TOKEN_MAX);
        if (rc == 0) sub = bxcLookupWord(tok.c_str(), ps.row->subTable, &subIdx);
        if (sub) cursor = const_cast<char*>(c);
      }
      if (sub) {
        cmd->subCode = sub;
        ps.options = ps.row->subTable[subIdx].options;
      } else if (ps.row->subMode == BXC_SUB_MODE_REQUIRED) {
        return refuse(MSG_NEEDS_SUB, ps.name);
      } else {
        cmd->subCode = BXC_SUB_NONE;
      }
    } else {
      cmd->subCode = BXC_SUB_NONE;
    }
  }

  cmd->operandCount = 0;
  for (cursor = skipBlanks(cursor); *cursor; cursor = skipBlanks(cursor)) {
    // Room is made before every token, options included, because a file list option frees the
    // array and the next operand needs a new one.
    if (makeRoom(cmd) != 0) return -1;
    int rc = (*cursor == '-' || *cursor == '/') ? applyOption(ps, cursor) : takeOperand(ps, cursor);
    if (rc != 0) return -1;
  }

  // Conflicts are tested after the whole line is read, as the options may come in any order.
  if (cmd->latest && cmd->pick) return refuse(MSG_LATEST_PICK);
  if (cmd->dirsOnly && cmd->filesOnly) return refuse(MSG_DIRS_FILES);
  if (cmd->dirsOnly && cmd->v2Archive) return refuse(MSG_DIRS_V2);
  // Set last, so a refused line leaves the earlier setting. bxcReadLine uses it to decide whether
  // the next macro line is echoed.
  if (const optionBlock* b = optGetCurrentOptionBlock()) cmd->verboseOutput = b->msgMode == 4 ? 1 : 0;
  return 0;
}
