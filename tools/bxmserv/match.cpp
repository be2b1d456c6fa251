// Name keys and the wildcard matcher.
#include "match.h"

namespace bxms {

namespace {
inline unsigned char up(unsigned char c) { return c >= 'a' && c <= 'z' ? (unsigned char)(c - 32) : c; }
}  // namespace

std::string nameKey(const std::string& name) {
  std::string k = name;
  for (char& c : k) c = (char)up((unsigned char)c);
  return k;
}

// The greedy matcher with one back-track point: the last 0x18 seen.
bool wildMatch(const std::string& pattern, const std::string& text) {
  // The pattern of a whole file space matches any text.
  if (pattern.size() == 1 && pattern[0] == '\x18') return true;
  size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '\x18') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() &&
               (pattern[p] == '\x19' || up((unsigned char)pattern[p]) == up((unsigned char)text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '\x18') ++p;
  return p == pattern.size();
}

}  // namespace bxms
