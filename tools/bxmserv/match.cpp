// Name keys and the wildcard matcher.
#include "match.h"

namespace bxms {

namespace {
// As the client upper-cases its patterns in its code page (1252 unless
// told otherwise): the ASCII letters, the accented letters of 0xE0 to 0xFE
// (not the division sign 0xF7), and s, oe, z with caron and y with
// diaeresis.  Folding both sides alike keeps names of any code page
// matching their own upper-cased patterns.
inline unsigned char up(unsigned char c) {
  if (c >= 'a' && c <= 'z') return (unsigned char)(c - 32);
  if (c >= 0xE0 && c != 0xF7 && c != 0xFF) return (unsigned char)(c - 32);
  switch (c) {
    case 0x9A: return 0x8A;
    case 0x9C: return 0x8C;
    case 0x9E: return 0x8E;
    case 0xFF: return 0x9F;
  }
  return c;
}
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
