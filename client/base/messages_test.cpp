// Checks the shipped message source: its line format, the order of the
// numbers, and that the texts quoted elsewhere in the system are kept exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#ifndef ORVA_SOURCE_DIR
#error ORVA_SOURCE_DIR must name the source tree
#endif

namespace {

// One parsed message line. parseLine fills num, sev, resp and text but writes resp only when the
// line has a response, so a reused object keeps the earlier one. loadSource sets line.
struct SrcMsg {
  unsigned num = 0;
  char sev = 0;
  std::string resp;  // as written, escapes unresolved
  std::string text;  // as written, escapes unresolved
  int line = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Empty when the escapes of s are all valid, else what is wrong.
std::string checkEscapes(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') continue;
    if (i + 1 >= s.size()) return "backslash at the end";
    char e = s[i + 1];
    if (e == 'n' || e == 't' || e == '\\' || e == '"') {
      ++i;
    } else if (e == 'x') {
      // The last digit sits at i + 3, so an escape that ends exactly at the end of the string is
      // accepted, as in a text ending in \x20.
      if (i + 3 >= s.size() || !isHex(s[i + 2]) || !isHex(s[i + 3])) return "\\x needs two hex digits";
      i += 3;
    } else {
      return std::string("unknown escape \\") + e;
    }
  }
  return "";
}

// Empty when every printf conversion of s is well formed, else what is wrong.
std::string checkConversions(const std::string& s) {
  // Both flags cover the whole text, so %1$s followed by a bare %s is refused after the loop; %%
  // sets neither.
  bool positional = false, plain = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    size_t j = i + 1;
    if (j < s.size() && s[j] == '%') {
      i = j;
      continue;
    }
    // Digits after '%' may be an argument number or a width, and only a following '$' tells which.
    // Without one j stays put, and the 5 of %5d is read again below as a width.
    size_t k = j;
    while (k < s.size() && isDigit(s[k])) ++k;
    if (k > j && k < s.size() && s[k] == '$') {
      if (s[j] == '0') return "argument numbers start at 1";
      positional = true;
      j = k + 1;
    } else {
      plain = true;
    }
    while (j < s.size() && strchr("-+ #0", s[j])) ++j;
    if (j < s.size() && s[j] == '*') ++j;
    while (j < s.size() && isDigit(s[j])) ++j;
    if (j < s.size() && s[j] == '.') {
      ++j;
      if (j < s.size() && s[j] == '*') ++j;
      while (j < s.size() && isDigit(s[j])) ++j;
    }
    // Two-letter lengths come first, since h would match the start of hh and leave the second h to
    // be taken for the type.
    static const char* lens[] = {"hh", "ll", "h", "l", "L", "z", "j", "t"};
    for (const char* l : lens) {
      if (s.compare(j, strlen(l), l) == 0) {
        j += strlen(l);
        break;
      }
    }
    if (j >= s.size()) return "conversion without a type";
    if (!strchr("diouxXcspeEfgG", s[j])) return std::string("unknown conversion %") + s[j];
    i = j;
  }
  if (positional && plain) return "positional and plain conversions mixed";
  return "";
}

// Parses one message line; empty result on success, else the reason.
std::string parseLine(const std::string& ln, SrcMsg* m) {
  size_t i = 0;
  while (i < ln.size() && isDigit(ln[i])) ++i;
  // At most five digits keeps the value at 99999 or below, so std::stoul can't throw for range.
  if (i == 0 || i > 5) return "number expected";
  unsigned long n = std::stoul(ln.substr(0, i));
  if (n == 0 || n > 65535) return "number out of range";
  m->num = (unsigned)n;
  if (i + 2 > ln.size() || ln[i] != ' ') return "one blank after the number";
  m->sev = ln[i + 1];
  // strchr also finds the terminating NUL of its list, so a NUL character needs its own test. A
  // second blank after the number lands here too and is refused as a letter.
  if (!strchr("ZTRKIWESL", m->sev) || m->sev == 0) return "bad severity letter";
  i += 2;
  if (i >= ln.size() || ln[i] != ' ') return "one blank after the severity";
  ++i;
  if (i < ln.size() && ln[i] == '{') {
    size_t close = ln.find('}', i);
    if (close == std::string::npos) return "response not closed";
    m->resp = ln.substr(i + 1, close - i - 1);
    // The length counts characters as written, so \x20 takes four of the seven.
    if (m->resp.empty() || m->resp.size() > 7) return "response of 1 to 7 characters";
    if (!checkEscapes(m->resp).empty()) return "bad escape in the response";
    i = close + 1;
    if (i >= ln.size() || ln[i] != ' ') return "one blank after the response";
    ++i;
  }
  m->text = ln.substr(i);
  if (m->text.empty()) return "empty text";
  // A wanted blank at the end must be written as \x20, which passes here because the text still
  // holds the unresolved escape.
  if (m->text.front() == ' ' || m->text.back() == ' ' || m->text.back() == '\t' || m->text.back() == '\r')
    return "raw blank at an end of the text";
  std::string e = checkEscapes(m->text);
  if (!e.empty()) return e;
  e = checkConversions(m->text);
  if (!e.empty()) return e;
  return "";
}

struct SrcFile {
  std::vector<std::string> lines;
  std::vector<SrcMsg> msgs;
  std::vector<std::string> errors;
};

// Sorts the lines into parsed messages and errors, and keeps the raw lines as well. A file that
// can't be opened gives no error, just empty lists, so callers must check for that.
SrcFile loadSource() {
  SrcFile f;
  // Binary mode keeps a carriage return before the newline as part of the line, so parseLine can
  // refuse it.
  std::ifstream in(std::string(ORVA_SOURCE_DIR) + "/client/base/messages/bxcameng.msg", std::ios::binary);
  std::string ln;
  int no = 0;
  while (std::getline(in, ln)) {
    ++no;
    f.lines.push_back(ln);
    if (ln.empty() || ln[0] == '#') continue;
    SrcMsg m;
    std::string e = parseLine(ln, &m);
    m.line = no;
    if (!e.empty())
      f.errors.push_back("line " + std::to_string(no) + ": " + e);
    else
      f.msgs.push_back(m);
  }
  return f;
}

TEST(MessageSource, EveryLineHasTheFormat) {
  SrcFile f = loadSource();
  ASSERT_FALSE(f.lines.empty()) << "bxcameng.msg not found under " << ORVA_SOURCE_DIR;
  EXPECT_EQ(f.lines[0], "#!defaults date=1 time=1 number=1");
  for (const std::string& e : f.errors) ADD_FAILURE() << e;
  EXPECT_GT(f.msgs.size(), 1000u);
}

// Strict less-than between neighbours proves both order and uniqueness. Lines that failed to parse
// aren't in msgs and so aren't compared.
TEST(MessageSource, NumbersAscendAndAreUnique) {
  SrcFile f = loadSource();
  ASSERT_FALSE(f.msgs.empty());
  for (size_t i = 1; i < f.msgs.size(); ++i)
    EXPECT_LT(f.msgs[i - 1].num, f.msgs[i].num) << "line " << f.msgs[i].line;
}

TEST(MessageSource, QuotedTextsAreKeptExactly) {
  // Texts the system quotes word for word (after the "VQSnnnnX " prefix for
  // the ones printed with it), as they stand in the source, escapes unresolved.
  struct Quoted {
    unsigned num;
    char sev;
    const char* text;
  };
  // Raw strings keep \n as a backslash and an n, the form SrcMsg::text has.
  static const Quoted kQuoted[] = {
      {101, 'E', R"(NLInit: Unable to open message repository '%s'.\n)"},
      {103, 'E', R"(NLInit: Error trying to read header record from message repository '%s'.\n)"},
      {105, 'E', R"(ReadIndex: Error trying to read index for message %u from repository '%s'.\n)"},
      {106, 'E', R"(ReadIndex: Message index not found for message %u.\n)"},
      {107, 'E', R"(ReadMsg: Error trying to read header for message %u from repository '%s'.\n)"},
      {108, 'E', R"(ReadMsg: Error trying to read text for message %u from repository '%s'.\n)"},
      {109, 'E', R"(ReadMsg: Insufficient memory for allocation of message structure.\n)"},
      {110, 'E', R"(LogMsg: Unable to open error log file '%s' for output.\n)"},
      {112, 'E', R"(NLInit: Invalid default number format.\n)"},
      {113, 'E', R"(NLInit: Message repository '%s' has an invalid control record.\n)"},
      {118, 'E', R"(LogSchedMsg: Unable to open schedule log file '%s' for output.\n)"},
      {119, 'E', R"(ReadMsg: Error trying to read response string for message %u from repository '%s'.\n)"},
      {1823, 'E', R"(Trace flag '%s' is not a valid trace flag.\n)"},
      {11041, 'I', "Incremental"},
      {11139, 'I', "Restore"},
  };
  SrcFile f = loadSource();
  std::map<unsigned, const SrcMsg*> byNum;
  // The map points into f.msgs, so f must stay alive and unchanged while byNum is used. If a
  // number occurs twice, the later line wins.
  for (const SrcMsg& m : f.msgs) byNum[m.num] = &m;
  for (const Quoted& q : kQuoted) {
    SCOPED_TRACE(q.num);
    auto it = byNum.find(q.num);
    // A missing number ends the whole test, since the lines below would dereference end().
    ASSERT_NE(it, byNum.end());
    EXPECT_EQ(it->second->sev, q.sev);
    EXPECT_EQ(it->second->text, q.text);
  }
}

TEST(MessageSource, CheckerRefusesMalformedLines) {
  // The checks above are only worth something if they catch these.
  static const char* kBad[] = {
      "12 X Bad severity.",
      "12  E Two blanks.",
      "12 E {TOOLONGX} Response too long.",
      "12 E {} Empty response.",
      "12 E {YN Unclosed response.",
      "12 E Bad escape \\q here.",
      "12 E Short hex \\x4 here.",
      "12 E Unknown conversion %y.",
      "12 E Mixed %1$s and %s.",
      "12 E Trailing blank ",
      "12 E  Leading blank",
      "0 E Number zero.",
      "65536 E Number too large.",
      "E Number missing.",
  };
  for (const char* ln : kBad) {
    SrcMsg m;
    EXPECT_NE(parseLine(ln, &m), "") << ln;
  }
  SrcMsg ok;
  EXPECT_EQ(parseLine("11166 R {YN} Continue? (Yes/No)\\x20", &ok), "");
  EXPECT_EQ(ok.resp, "YN");
  // ok is reused, and its resp is still YN afterwards because this line has no response. Inserts
  // may stand in the text in a different order from their numbers.
  EXPECT_EQ(parseLine("20 E %2$s in %1$s.\\n", &ok), "");
}

}  // namespace
