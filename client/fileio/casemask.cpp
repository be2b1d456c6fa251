// The name case mask: names go to the server upper-cased, and the mask
// stored beside them gives the letters their case back.
#include <cstring>
#include <vector>
#include "fspec.h"
#include "nlsstr.h"

namespace {

// Upper-cases a name in place while noting which letters were lower case, and later restores them
// from that mask. The low two bits of the first byte are a marker; a mixed mask then has one bit
// per letter, from bit 2 on. Both functions must step over multibyte characters and non-letters
// alike, or bits would land on the wrong letters.
constexpr int kRcBadLength = 113;
constexpr uint8_t kAllUpper = 0, kMixed = 1, kAllLower = 2;

inline nlsStrTable* st() { return nlGetStrTable(); }

}  // namespace

int fmGetCaseMask(char* name, uint8_t* mask, size_t maskSize, size_t* length) {
  if (!name || !mask || !length) return 109;
  nlsStrTable* t = st();
  std::vector<uint8_t> bits(1, 0);
  int bit = 2;
  bool mixed = false, anyLower = false, anyUpper = false;
  for (char* p = name; *p;) {
    int n = t->strCharLen(p);
    if (n != 1) {
      mixed = true;
      p += n > 0 ? n : 1;
      continue;
    }
    unsigned c = (unsigned char)*p;
    bool lower = t->isLower(c), upper = !lower && t->isUpper(c);
    if (lower || upper) {
      if (lower) {
        bits.back() |= (uint8_t)(1u << bit);
        *p = (char)t->toUpperChar(c);
        anyLower = true;
      } else {
        anyUpper = true;
      }
      // The next byte is started as soon as bit 7 is written.
      if (++bit > 7) {
        bit = 0;
        bits.push_back(0);
      }
    }
    ++p;
  }
  std::vector<uint8_t> out;
  // A name without letters, such as "123", fits neither short form and is stored as mixed.
  if (!mixed && anyLower && !anyUpper) out.assign(1, kAllLower);
  else if (!mixed && !anyLower && anyUpper) out.assign(1, kAllUpper);
  else {
    out = std::move(bits);
    // For "aBc", a sets bit 2 and c sets bit 4, giving 0x14; the marker makes it 0x15.
    out[0] = (uint8_t)((out[0] & ~3u) | kMixed);
  }
  // On refusal mask and length are untouched, but the name is already upper-cased.
  if (out.size() > maskSize || out.size() > FM_CASEMASK_MAX) return kRcBadLength;
  std::memcpy(mask, out.data(), out.size());
  *length = out.size();
  return 0;
}

void fmApplyCaseMask(char* name, const uint8_t* mask, size_t length) {
  if (!name || !mask || length == 0) return;
  nlsStrTable* t = st();
  uint8_t marker = mask[0] & 3;
  // Marker 3 is never written above, so such a mask leaves the name alone.
  if (marker == kAllUpper || marker == 3) return;
  if (marker == kAllLower) {
    for (char* p = name; *p;) {
      int n = t->strCharLen(p);
      if (n == 1 && t->isUpper((unsigned char)*p)) *p = (char)t->toLowerChar((unsigned char)*p);
      p += n > 0 ? n : 1;
    }
    return;
  }
  size_t byte = 0;
  int bit = 2;
  for (char* p = name; *p && byte < length;) {
    int n = t->strCharLen(p);
    if (n != 1) {
      p += n > 0 ? n : 1;
      continue;
    }
    unsigned c = (unsigned char)*p;
    if (t->isLower(c) || t->isUpper(c)) {
      if (mask[byte] & (1u << bit)) *p = (char)t->toLowerChar(c);
      if (++bit > 7) {
        bit = 0;
        ++byte;
      }
    }
    ++p;
  }
}
