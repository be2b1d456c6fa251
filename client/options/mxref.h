// A plain exhaustive reading of a compiled include/exclude program: every
// extent of every wildcard, without the matcher's short cuts.  Tests and the
// fuzz target check mxMatch against it.
#pragma once
#include <cstdint>
#include <cstring>
#include "mxmatch.h"
#include "nlsstr.h"

namespace mxref {

// A lead byte right before the terminator counts as one character, so stepping by clen never jumps
// past the end of the name.
inline bool leadAt(const char* s) { return psIsLeadByte((unsigned char)s[0]) && s[1] != 0; }
inline size_t clen(const char* s) { return leadAt(s) ? 2 : 1; }

// Tells whether the operations from op on match the name from pos to its end; op must point past
// the header. '*' and "..." recurse once per extent, so the cost can grow exponentially and inputs
// must stay small.
inline bool reference(const unsigned char* op, const char* name, size_t len, size_t pos,
               const specialChars* sc) {
  auto sep = [&](size_t k) { return sc->dirsep && name[k] == sc->dirsep; };
  switch (*op) {
    case MX_OP_END:
      return pos == len;
    case MX_OP_LITERAL: {
      uint16_t n;
      std::memcpy(&n, op + 1, 2);
      return len - pos >= n && std::memcmp(name + pos, op + 3, n) == 0 &&
             reference(op + 3 + n, name, len, pos + n, sc);
    }
    case MX_OP_CLASS: {
      unsigned char c = (unsigned char)name[pos];
      return pos < len && !leadAt(name + pos) && ((op[1 + (c >> 3)] >> (c & 7)) & 1) &&
             reference(op + 1 + MX_CLASS_BYTES, name, len, pos + 1, sc);
    }
    case MX_OP_ONE:
      return pos < len && !sep(pos) && reference(op + 1, name, len, pos + clen(name + pos), sc);
    case MX_OP_ANY:
      // The rest is tried before the separator check, so '*' may stop at a separator but not take
      // it in.
      for (size_t e = pos;; e += clen(name + e)) {
        if (reference(op + 1, name, len, e, sc)) return true;
        if (e >= len || sep(e)) return false;
      }
    case MX_OP_DIRWILD:
      // Starting one back lets the separator before "..." serve as the one after it: for C:\...\X
      // on C:\X, pos is 3 and the try at 2 finds \X.
      for (size_t e = pos > 0 ? pos - 1 : pos;; e += clen(name + e)) {
        if (reference(op + 1, name, len, e, sc)) return true;
        if (e >= len) return false;
      }
    case MX_OP_DRIVE: {
      if (pos >= len) return false;
      if (name[pos] != sc->unc1) {
        if (!sc->drivesep) return false;
        for (size_t k = pos + clen(name + pos); k < len && !sep(k); k += clen(name + k))
          if (name[k] == sc->drivesep && reference(op + 1, name, len, k + 1, sc)) return true;
        return false;
      }
      if (pos + 1 >= len || name[pos + 1] != sc->unc2) return false;
      size_t k = pos + 2;
      while (k < len && !sep(k)) k += clen(name + k);
      if (k >= len) return false;
      // The server must end at a separator, but the share may run to the end of the name.
      for (++k; k < len && !sep(k);) k += clen(name + k);
      return reference(op + 1, name, len, k, sc);
    }
  }
  return false;
}

}  // namespace mxref
