// The batch test language: statements, result checks, settings and the
// batch run with its report file.
//
// Sound form kept here: a last line without a line end is run too (it is
// echoed and then run, and the run ends there), instead of being echoed and
// silently dropped.  A run shorter than a second shows a data rate of 0.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include "gp.h"

namespace {

// Runs a test script line by line and writes an echo of each line and its results to a report.
// batch_test_menu owns both files and the loop; process has parse split a line into tokens and
// pick a statement kind, then switches on that kind. For a command, the values from
// execute_command go to analyze, which compares them with the expectations written after "result".
// Tokens are offsets and lengths into the statement, so its text must stay in place while they are
// used. State shared through gp, such as runResult, skipCount and exitOnUnexpectedResult, steers
// the loop and the closing report.
constexpr int kMaxTokens = 50;

// The positions are token indices, with -1 for absent, and kind 0 means there is nothing to run.
// At most 50 tokens are stored, but count is 51 for a line that has more.
struct Parsed {
  int starts[kMaxTokens + 1];
  int lengths[kMaxTokens + 1];
  int count = 0;
  int commandPos = -1, resultPos = -1, keywordPos = -1, kind = 0;
};

std::string tokenAt(const char* stmt, const int* starts, const int* lengths, int i) {
  return std::string(stmt + starts[i], (size_t)lengths[i]);
}

}  // namespace

int parse(const char* stmt, FILE* out, int* starts, int* lengths, int* cmdPos, int* resPos, int* kwPos, int* kind) {
  ttrace(out, "TTRACE: parse entered (%s).\n", stmt);
  *cmdPos = *resPos = *kwPos = -1;
  *kind = 0;
  int n = 0;
  bool tooMany = false;
  for (int i = 0; stmt[i];) {
    // The signed comparison makes bytes from 0x80 up negative, so they separate tokens just as
    // blanks and control characters do: 0xE9 is -23.
    if ((signed char)stmt[i] <= ' ') {
      ++i;
      continue;
    }
    int j = i;
    while (stmt[j] && (signed char)stmt[j] > ' ') ++j;
    if (n < kMaxTokens) {
      starts[n] = i;
      lengths[n] = j - i;
      ++n;
    } else {
      tooMany = true;
    }
    i = j;
  }
  // Blank lines, lines starting with '#' and lines with too many tokens leave kind at 0, which
  // process passes over.
  if (n == 0 || stmt[starts[0]] == '#' || tooMany) {
    ttrace(out, "TTRACE: parse exit %d.\n", 0);
    return tooMany ? n + 1 : n;
  }
  static const struct {
    const char* word;
    int kind;
  } kKeywords[] = {{"set", 2},  {"symbols", 3}, {"type", 4},      {"pause", 5},   {"exit", 6},
                   {"if", 7},   {"skip", 8},    {"passthru", 9},  {"system", 10}, {"delay", 11}};
  // "command" and "result" just mark their first position and the scan goes on, while a word from
  // the table ends it and overrides kind 1. So "if worm == Y command read" becomes kind 7 at token
  // 0, and its command is found when process later runs the tail by itself.
  bool decided = false;
  for (int i = 0; i < n && !decided; ++i) {
    std::string t = tokenAt(stmt, starts, lengths, i);
    if (t == "command") {
      if (*cmdPos < 0) *cmdPos = i;
      *kind = 1;
      continue;
    }
    if (t == "result") {
      if (*resPos < 0) *resPos = i;
      continue;
    }
    for (const auto& k : kKeywords) {
      if (t == k.word) {
        *kind = k.kind;
        *kwPos = i;
        decided = true;
        break;
      }
    }
  }
  if (*kind == 0) {
    fprintf(out, "unrecognized statement.\n");
    syntaxError();
  } else {
    bool placed = true;
    // A command must open the statement, and "result" must have something after it: "command read
    // result" has n 3 and resPos 2, so it is refused. With no "result", resPos is -1 and passes.
    if (*kind == 1) placed = *cmdPos == 0 && *resPos != n - 1;
    // The remaining keywords have no position check here; execute_if tests for itself that "if" is
    // the first token.
    if (*kind == 2 || *kind == 3 || *kind == 6) placed = *kwPos == 0;
    if (!placed) {
      fprintf(out, "parse command | result | set found in wrong place\n");
      syntaxError();
      *kind = 0;
    }
  }
  ttrace(out, "TTRACE: parse exit %d.\n", *kind);
  return n;
}

namespace {

// rel points into the statement, not at a separate string, so a one-character relation is
// recognized by the blank after it: "< 5" matches the first test, "<5" matches none. Gives 1 or 0,
// or -1 for an unknown relation.
int as_expected(int32_t actual, const char* rel, int32_t expected) {
  char a = rel[0], b = a ? rel[1] : 0;
  if (a == '<' && b == ' ') return actual < expected;
  if (a == '<' && b == '=') return actual <= expected;
  if (a == '=' && b == '=') return actual == expected;
  if (a == '!' && b == '=') return actual != expected;
  if (a == '>' && b == '=') return actual >= expected;
  if (a == '>' && b == ' ') return actual > expected;
  printf("as_expected, invalid relation (%s) \n", rel);
  syntaxError();
  return -1;
}

// ctime_r ends its text with a newline, which the result keeps.
std::string timeText(time_t t) {
  char buf[64];
  ctime_r(&t, buf);
  return buf;
}

}  // namespace

// Elapsed time is in whole seconds, counted from startTime, which batch_test_menu sets. With
// 4096000 bytes in 8 seconds the rate shows as 512000.00.
void printFooterTotals(FILE* out) {
  time_t now = time(nullptr);
  double elapsed = (double)(long long)difftime(now, gp->startTime);
  fprintf(out, "Total elapsed time in seconds = %8.2f \n", elapsed);
  fprintf(out, "Bytes transferred = %10f \n", gp->bytesTransferred);
  fprintf(out, "Data rate = %8.2f bytes/second \n", elapsed > 0 ? gp->bytesTransferred / elapsed : 0.0);
}

// analyze records failingLine at a mismatch. A run ended by an "exit" statement has runResult -3
// without setting a line, hence the second wording.
void printFailedTest() {
  if (gp->failingLine > 0)
    printf("Test \"%s\" has failed at line %d.\n", gp->batchInputFile, gp->failingLine);
  else
    printf("Test \"%s\" has failed.\n", gp->batchInputFile);
}

// Checks count tokens from index first, read as triples of field, relation and value. Gives 1 when
// nothing fails or there is nothing to check (count below 0), and 0 for a mismatch or too few
// tokens. With exitOnUnexpectedResult set, a mismatch ends the whole program here.
int analyze(const char* stmt, FILE* out, const int* starts, const int* lengths, int first, int count, int32_t rc,
            int32_t err, int32_t cc, int32_t resid, int32_t data) {
  ttrace(out, "TTRACE: analyze entered (%s).\n", stmt);
  fprintf(out, "analyze rc %d  err %d (%s,%s) \n    cc %d (%s) resid %d data %d\n", rc, err, symbol_name(err), "???",
          cc, symbol_name(cc), resid, data);
  if (count < 0) {
    ttrace(out, "TTRACE: analyze exit.\n");
    return 1;
  }
  if (count < 3) {
    fprintf(out, "error analyze insufficent tokens\n");
    syntaxError();
    ttrace(out, "TTRACE: analyze exit.\n");
    return 0;
  }
  // For rc -1, cc and resid are refreshed through return_error before the comparisons, so the
  // triples test the refreshed values, not those printed above.
  if (rc == -1) {
    return_error(out, &cc, &resid);
    fprintf(out, "analyze return_error cc %d (%s) \n", cc, symbol_name(cc));
  }
  bool all = true;
  // In "rc == 0 resid >= 5", six tokens make two triples, at i 0 and 3. All triples must hold.
  for (int i = 0; i + 3 <= count; i += 3) {
    int f = first + i;
    const char* field = stmt + starts[f];
    int flen = lengths[f];
    const char* rel = stmt + starts[f + 1];
    const char* val = stmt + starts[f + 2];
    int vlen = lengths[f + 2];
    // A field matches if it begins with the name, so "residual" is read as resid.
    auto is = [&](const char* name) { return strncmp(field, name, strlen(name)) == 0 && flen >= (int)strlen(name); };
    int32_t actual;
    bool symbolic = false;
    if (is("rc"))
      actual = rc;
    else if (is("err"))
      actual = err, symbolic = true;
    else if (is("cc"))
      actual = cc, symbolic = true;
    else if (is("resid"))
      actual = resid;
    else if (is("data"))
      actual = data;
    else {
      fprintf(out, "analyze ERROR unexpected token\n");
      syntaxError();
      all = false;
      continue;
    }
    int32_t expected;
    // err and cc go through symbol_value_text first, so that their expected value can be written
    // as a symbol; the other fields are read by get_value directly.
    if (symbolic) {
      const char* text = symbol_value_text(val, vlen);
      expected = get_value(text, (int)strlen(text));
    } else {
      expected = get_value(val, vlen);
    }
    if (as_expected(actual, rel, expected) == 0) all = false;
  }
  if (all) {
    ttrace(out, "TTRACE: analyze exit.\n");
    return 1;
  }
  fprintf(out, "analyze conclusion ...  ERROR not as expected\n");
  // Without this setting a mismatch is written to the report but leaves runResult alone. If the
  // run goes on after several mismatches, failingLine holds the last one.
  if (gp->returnErrorWhenFail) {
    gp->runResult = -1;
    gp->failingLine = (int32_t)gp->lineNumber;
    if (gp->lineNumber > 0)
      printf("ERROR, test at line %d failed!\n", gp->lineNumber);
    else
      printf("ERROR, test failed!\n");
  }
  // The program ends inside this call, so batch_test_menu does not get to write its footer; the
  // same closing lines are written here and the report is closed before exit.
  if (gp->exitOnUnexpectedResult) {
    printFooterTotals(out);
    fprintf(out, "analyze automatic exit on unexpected result\n");
    fprintf(out, "Batch test end rc=%d at time %s \n", gp->runResult, timeText(time(nullptr)).c_str());
    if (gp->runResult != 0) printFailedTest();
    fclose(out);
    exit(1);
  }
  ttrace(out, "TTRACE: analyze exit.\n");
  return 0;
}

// Evaluates "if NAME COMPARISON VALUE STATEMENT", which takes at least five tokens. Gives 1 for
// true, 0 for false and -2 for a malformed statement; process runs the tail for 1 alone.
int execute_if(const char* stmt, FILE* out, const int* starts, const int* lengths, int count) {
  ttrace(out, "TTRACE: execute_if entered. \n");
  auto fin = [&](int rc) {
    ttrace(out, "TTRACE: execute_if exit rc=%d \n", rc);
    return rc;
  };
  if (count < 5) {
    fprintf(out, "Invalid 'if' statement \n");
    syntaxError();
    return fin(-2);
  }
  if (tokenAt(stmt, starts, lengths, 0) != "if") {
    syntaxError();
    return fin(-2);
  }
  std::string name = tokenAt(stmt, starts, lengths, 1);
  const char* field = nullptr;
  int length = 0;
  // A length of -1 marks zero-terminated text, measured when used, up to 10 characters. The others
  // are fixed windows of vendorBuffer that need no terminator. "set product_id" fills 16 bytes
  // from offset 20, of which the first 12 are compared here.
  struct Var {
    const char* name;
    const char* field;
    int length;
  } vars[] = {
      {"vendor_id", (const char*)gp->vendorBuffer + 12, 8},
      {"product_id", (const char*)gp->vendorBuffer + 20, 12},
      {"firmware_revision_level", (const char*)gp->vendorBuffer + 36, 4},
      {"vendor_specific", (const char*)gp->vendorBuffer + 40, 20},
      {"eeno", gp->eeno, -1},
      {"robot_can_eject", gp->robotCanEject, -1},
      {"robot_can_invert", gp->robotCanInvert, -1},
      {"moves_slot_to_slot", gp->movesSlotToSlot, -1},
      {"must_position_to_elem", gp->mustPositionToElem, -1},
      {"worm", gp->worm, -1},
  };
  for (const Var& v : vars) {
    if (name == v.name) {
      field = v.field;
      length = v.length >= 0 ? v.length : (int)strnlen(v.field, 10);
    }
  }
  // A known variable whose text is empty is refused just like an unknown name.
  if (!field || length == 0) {
    fprintf(out, "(%s) is an invalid variable name.\n", stmt + starts[1]);
    syntaxError();
    return fin(-2);
  }
  std::string op = tokenAt(stmt, starts, lengths, 2);
  int type = op == "==" ? 1 : op == "!=" ? 2 : op == "has" ? 3 : op == "!has" ? 4 : 0;
  if (type == 0) {
    fprintf(out, "(%s) is an invalid comparison.\n", stmt + starts[2]);
    syntaxError();
    return fin(-2);
  }
  const char* p = stmt + starts[3];
  std::string value;
  if (*p == '\'' || *p == '"') {
    char q = *p++;
    while (*p && *p != q) value += *p++;
  } else {
    while (*p && *p != ' ') value += *p++;
  }
  // 20 is the width of the longest variable, vendor_specific.
  if (value.size() > 20) value.resize(20);
  std::string left(field, (size_t)length);
  // Zero bytes become blanks so that a zero-padded field equals a blank-padded value.
  for (char& c : left)
    if (c == 0) c = ' ';
  std::string right = value;
  // Padding is for equality alone: "AB" against the 8 characters of vendor_id becomes "AB" and six
  // blanks. For "has" the added blanks would become part of the text searched for.
  if ((type == 1 || type == 2) && (int)right.size() < length) right.append((size_t)length - right.size(), ' ');
  ttrace(out, "TTRACE: compare (%s) \n", left.c_str());
  ttrace(out, "TTRACE: length   %d  \n", length);
  ttrace(out, "TTRACE: compare to (%s) \n", right.c_str());
  ttrace(out, "TTRACE: comparison type = %d \n", type);
  // The size test matters because compare looks at length characters at most: a 9-character value
  // whose first 8 match vendor_id would otherwise count as equal.
  bool same = (int)value.size() <= length && left.compare(0, (size_t)length, right, 0, (size_t)length) == 0;
  bool found = left.find(right) != std::string::npos;
  int rc = type == 1 ? same : type == 2 ? !same : type == 3 ? found : !found;
  return fin(rc);
}

// Token first names the setting, the one after it is not looked at, and the value starts at first
// + 2. total is the token count of the whole statement. Gives 1 when the setting was applied and 0
// when it was refused.
int execute_set(const char* stmt, FILE* out, const int* starts, const int* lengths, int first, int count,
                int total) {
  ttrace(out, "TTRACE: execute_set entered (%s).\n", stmt);
  auto fin = [&](int rc) {
    ttrace(out, "TTRACE: execute_set exit.\n");
    return rc;
  };
  std::string setting = count > 0 ? tokenAt(stmt, starts, lengths, first) : "";
  // A missing value counts as 0, so "set block_count" alone sets the count to 0.
  int32_t v = count > 2 ? get_value(stmt + starts[first + 2], lengths[first + 2]) : 0;
  if (setting == "block_size") {
    // A value that is too large is reported and then applied at the limit, not dropped.
    if (v > kDataBufferSize) {
      fprintf(out, "Error: block_size %d > %d , value truncated. \n", v, kDataBufferSize);
      v = kDataBufferSize;
      syntaxError();
    }
    gBlockSize = v;
  } else if (setting == "block_count") {
    gBlockCount = v;
  } else if (setting == "buffer") {
    gp->bufferAddress = (uint32_t)v;
    gp->bufferOverride = 1;
  } else if (setting == "block_id") {
    // Eleven tokens are "set", "block_id", one separator such as "=", and eight byte values, which
    // sit at tokens 3 to 10.
    if (total != 11) {
      fprintf(out, "ERROR execute_set block_id wrong token count\n");
      return fin(0);
    }
    for (int i = 0; i < 8; ++i) {
      std::string b = tokenAt(stmt, starts, lengths, first + 2 + i);
      gBlockId[i] = (unsigned char)stoh(b.c_str());
    }
  } else if (setting == "return_error_when_fail") {
    gp->returnErrorWhenFail = (uint32_t)v;
  } else if (setting == "exit_on_unexpected_result") {
    gp->exitOnUnexpectedResult = (uint32_t)v;
  } else if (setting == "product_id") {
    std::string text;
    if (count > 2) {
      const char* p = stmt + starts[first + 2];
      if (*p == '\'' || *p == '"') {
        // Searching from the end lets the text contain its own quote character: 'a'b' gives a'b.
        const char* close = strrchr(p + 1, *p);
        if (!close) {
          syntaxError();
          return fin(0);
        }
        text.assign(p + 1, close);
      } else {
        // Unquoted text runs to the end of the line, inner and trailing blanks included.
        text = p;
      }
    }
    // The field holds 16 characters: a longer text is cut there.
    memset(gp->vendorBuffer + 20, 0, 16);
    memcpy(gp->vendorBuffer + 20, text.data(), text.size() < 16 ? text.size() : 16);
    fprintf(out, "product_id set to (%s) \n", text.c_str());
  } else {
    fprintf(out, "mtprobe error execute_set unrecognized command\n");
    return fin(0);
  }
  return fin(1);
}

// The clock is read in whole seconds, so the real wait can be up to a second shorter than the
// number given. Zero or less returns at once.
void execute_delay(FILE* out, int32_t seconds) {
  ttrace(out, "TTRACE: execute_delay entered. \n");
  time_t start = time(nullptr);
  while (difftime(time(nullptr), start) < seconds) usleep(20000);
  ttrace(out, "TTRACE: execute_delay exited. \n");
}

// Runs one statement. batch_test_menu calls it for each line not skipped, and it calls itself for
// the tail of an "if".
void process(char* stmt, FILE* out) {
  ttrace(out, "TTRACE: process entered (%s).\n", stmt);
  Parsed p;
  p.count = parse(stmt, out, p.starts, p.lengths, &p.commandPos, &p.resultPos, &p.keywordPos, &p.kind);
  const int n = p.count;
  // The text after the keyword (from its next token).
  auto after = [&](int kw) -> std::string { return kw + 1 < n ? std::string(stmt + p.starts[kw + 1]) : ""; };
  switch (p.kind) {
    case 1: {
      int first = p.commandPos + 1;
      // The command's tokens stop at "result" or at the end of the line. For "command read result
      // rc == 0", first is 1 and count 1; below, cfirst is 3 and ccount 3.
      int count = (p.resultPos >= 0 ? p.resultPos : n) - first;
      int32_t rc, err, cc, resid, data;
      int ran = execute_command(stmt, out, p.starts, p.lengths, first, count, &rc, &err, &cc, &resid, &data);
      ttrace(out, "TTRACE: execute_command returned %d.\n", ran);
      if (!ran) {
        fprintf(out, "korvex process error unable to execute\n");
      } else {
        int cfirst = p.resultPos + 1;
        // With no "result" the count is -1, which analyze takes as nothing to check.
        int ccount = p.resultPos >= 0 ? n - cfirst : -1;
        analyze(stmt, out, p.starts, p.lengths, cfirst, ccount, rc, err, cc, resid, data);
      }
      break;
    }
    case 2:
      execute_set(stmt, out, p.starts, p.lengths, p.keywordPos + 1, n - p.keywordPos - 1, n);
      break;
    case 3:
      fprintf(out, "Symbolic values:\n");
      // The row named UNKNOWN ends the table and is not printed.
      for (const SymbolRow* r = kSymbols; strcmp(r->name, "UNKNOWN") != 0; ++r)
        fprintf(out, " %35.35s = %d (0x%x)\n", r->name, r->value, (unsigned)r->value);
      break;
    case 4:
      printf("%s\n", after(p.keywordPos).c_str());
      break;
    case 5:
      printf("%s:\n", stmt);
      // Blocks until standard input gives a character or ends.
      getchar();
      break;
    case 6:
      // Together these meet the loop's end condition in batch_test_menu: a nonzero runResult with
      // exitOnUnexpectedResult at 1. The file is still closed with the normal footer.
      gp->returnErrorWhenFail = 1;
      gp->exitOnUnexpectedResult = 1;
      gp->runResult = -3;
      break;
    case 7:
      // The tail from token 4 is parsed afresh as a statement of its own, so it may be another
      // "if".
      if (execute_if(stmt, out, p.starts, p.lengths, n) == 1) process(stmt + p.starts[4], out);
      break;
    case 8:
      // Counts lines of the file, so blank and comment lines use up the count too.
      if (n == 2)
        gp->skipCount = (uint32_t)get_value(stmt + p.starts[1], p.lengths[1]);
      else
        syntaxError();
      break;
    case 9: {
      // The option needs a blank before it; batch_test_menu supplies one by turning the line end
      // into a blank.
      std::string cmd = after(p.keywordPos) + "-d " + gp->passthruDevice;
      printf("%s\n", cmd.c_str());
      fprintf(out, "passthru (%s) \n", cmd.c_str());
      // Flushed so that text still buffered here comes out ahead of what the child process writes.
      fflush(out);
      fflush(stdout);
      system(cmd.c_str());
      break;
    }
    case 10: {
      std::string cmd = after(p.keywordPos);
      fprintf(out, "system (%s) \n", cmd.c_str());
      fflush(out);
      fflush(stdout);
      int rc = system(cmd.c_str());
      // The command processor's exit code, as Windows gives it.
      if (rc != -1) rc = WIFEXITED(rc) ? WEXITSTATUS(rc) : 255;
      fprintf(out, "command returned rc %d \n", rc);
      // -1 means system itself failed, so there is no exit code and errno is shown instead.
      if (rc == -1) fprintf(out, "errno was %d (%s)\n", crtErrno(), symbol_name(crtErrno()));
      break;
    }
    case 11:
      if (n == 2)
        execute_delay(out, get_value(stmt + p.starts[1], p.lengths[1]));
      else
        syntaxError();
      break;
    default:
      break;
  }
  ttrace(out, "TTRACE: process exit.\n");
}

// Runs the whole script. If either file cannot be opened, runResult becomes -2 and no statement is
// run.
void batch_test_menu() {
  ttrace(stdout, "TTRACE: batch_test_menu entered.\n");
  gp->lineNumber = 0;
  FILE* in = _fsopen(gp->batchInputFile, "r", _SH_DENYNO);
  if (!in) {
    fprintf(stderr, "Error opening file '%s' \n", gp->batchInputFile);
    gp->runResult = -2;
    ttrace(stdout, "TTRACE: batch_test_menu exit.\n");
    return;
  }
  // An existing report is emptied here, after the input has been opened, so a missing script
  // leaves the old report untouched.
  FILE* out = _fsopen(gp->batchOutputFile, "w+", _SH_DENYNO);
  if (!out) {
    fprintf(stderr, "Error opening file '%s' \n", gp->batchOutputFile);
    fclose(in);
    gp->runResult = -2;
    ttrace(stdout, "TTRACE: batch_test_menu exit.\n");
    return;
  }
  gp->startTime = time(nullptr);
  fprintf(out, "Batch test begin at time %s\n", timeText(gp->startTime).c_str());
  fprintf(out, "Test tool version %.4d \n", 1);
  fprintf(out, "Win NT  test platform,\n");
  if (gp->fGiven) fprintf(out, "batch input   file: %s \n", gp->batchInputFile);
  if (gp->oGiven) fprintf(out, "batch output  file: %s \n", gp->batchOutputFile);
  if (gp->dGiven) fprintf(out, "batch special file: %s \n", gp->specialFile);
  do {
    char line[256];
    memset(line, 0, sizeof line);
    // fgets takes up to 254 characters here; a longer line arrives in pieces, each numbered and
    // run as a line of its own.
    if (!fgets(line, 255, in)) line[0] = 0;
    char* nl = strchr(line, '\n');
    // Replaced, not cut, so a blank line becomes " " and differs from the empty text left by a
    // read that found nothing.
    if (nl) *nl = ' ';
    ++gp->lineNumber;
    std::string now = timeText(time(nullptr));
    // ctime text has the form "Www Mmm dd hh:mm:ss yyyy", so eight characters from offset 11 are
    // the time of day.
    fprintf(out, "%.8s Line %5d >>> %s \n", now.c_str() + 11, gp->lineNumber, line);
    bool atEnd = feof(in) != 0;
    // After a last line that has its line end, one more round reads nothing; it is numbered and
    // echoed, and the run ends here.
    if (atEnd && line[0] == 0) break;
    // A skipped line is echoed and numbered but not parsed, so a "skip" or "exit" on it has no
    // effect.
    if (gp->skipCount > 0) {
      fprintf(out, "   line skipped. \n");
      --gp->skipCount;
    } else {
      process(line, out);
    }
    // Reached when the last line had no line end: it has been run, and another read would find
    // nothing.
    if (atEnd) break;
  } while (!(gp->runResult != 0 && gp->exitOnUnexpectedResult == 1));
  printFooterTotals(out);
  fprintf(out, "Batch test end rc=%d at time %s \n", gp->runResult, timeText(time(nullptr)).c_str());
  if (gp->runResult != 0) printFailedTest();
  fclose(out);
  fclose(in);
  ttrace(stdout, "TTRACE: batch_test_menu exit.\n");
}
