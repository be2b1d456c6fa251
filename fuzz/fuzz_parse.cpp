// Option values, switches and paths come from options files, command lines
// and schedules: every text routine must stay inside its buffers on any
// bytes, on a single- and a double-byte code page.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include "bxmem.h"
#include "nlsstr.h"
#include "optnames.h"
#include "orva/host.h"
#include "parse.h"

namespace {

// Small buffers on purpose: the cut paths are what is under test.
void readers(const char* text) {
  char small[8], raw[PARSE_RAW_TOKEN_MAX + 1];
  const char* p = text;
  for (int i = 0; i < 64 && *p; ++i) {
    const char* before = p;
    parseNextWord(&p, small, sizeof small);
    if (p == before) break;
  }
  p = text;
  for (int i = 0; i < 64 && *p; ++i) {
    const char* before = p;
    parseNextToken(&p, small, sizeof small);
    if (p == before) ++p;  // stopped at a quote
  }
  p = text;
  for (int i = 0; i < 64 && *p; ++i) {
    const char* before = p;
    parseNextTokenRaw(&p, raw, sizeof raw);
    if (p == before) ++p;
  }
  char a[6], b[6];
  const char* cur = nullptr;
  parseSplitName(text, a, sizeof a, b, sizeof b, &cur);
  parseSplitName(text, a, sizeof a, b, sizeof b, nullptr);
}

void words(const std::string& s) {
  std::vector<char> w(s.begin(), s.end());
  w.push_back('\0');
  parseYesNo(w.data(), 1, 0);
  optGetOptionId(w.data());
  parseAbbrevMatch(w.data(), "PRESCHEDULECMD", 4);
  char digits[CRC_DIGITS_SIZE];
  crcNameToDigits(w.data(), digits);
  strLower(w.data());
  strUpperN(w.data(), s.size() / 2);
  strReplaceChar(w.data(), '/', '\\', s.size());
  fsNameForDisplay(w.data(), w.data());
}

void switches(const char* text) {
  parseSwitch table[] = {{"OPTFILE", nullptr, 3}, {"PRESCHEDULECMD", nullptr, 4}, {"X", nullptr, 1},
                         {nullptr, nullptr, 0}};
  parseSwitches(table, text);
  parseSwitchesFree(table);
}

void paths(const std::string& s) {
  for (char sep : {'\\', '/', '.'}) {
    std::vector<char> p(s.begin(), s.end());
    p.push_back('\0');
    size_t before = std::strlen(p.data());
    parseNormalizePath(p.data(), sep);
    if (std::strlen(p.data()) > before) __builtin_trap();  // must never grow
  }
  static parsePathIter it;
  it.escape = '^';
  parsePath(&it, s.c_str());
  for (int i = 0; i < 2048 && parsePath(&it, nullptr); ++i) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    bxmemInit();
    nlStrTableFill();
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  // The first byte picks the code page; the rest is the text (up to a NUL).
  static unsigned current = 0;
  unsigned page = (data[0] & 1) ? 932 : 1252;
  if (page != current) {
    hostSetCodePages(page, page);
    psInitCodePage();
    current = page;
  }
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.substr(0, text.find('\0'));
  readers(text.c_str());
  words(text);
  switches(text.c_str());
  paths(text);
  return 0;
}
