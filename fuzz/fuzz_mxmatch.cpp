// Include/exclude patterns come from options files and from the server;
// the names they are matched against come from the file system.
//
// Input: one control byte (bit 0 DFS mode, bit 1 code page 932, bits 2-3
// the platform type: 22, 12, 23 or 11), the pattern up to the first NUL,
// then names separated by NUL.  Every buffer is sized exactly, so a read
// past a pattern, a program or a name is caught; short names are also
// checked against a plain exhaustive reading of the program.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "bxmem.h"
#include "mxmatch.h"
#include "nlsstr.h"
#include "orva/host.h"

namespace {

bool leadAt(const char* s) { return psIsLeadByte((unsigned char)s[0]) && s[1] != 0; }
size_t clen(const char* s) { return leadAt(s) ? 2 : 1; }

// Every extent of every wildcard, without the matcher's short cuts.
bool reference(const unsigned char* op, const char* name, size_t len, size_t pos,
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
      for (size_t e = pos;; e += clen(name + e)) {
        if (reference(op + 1, name, len, e, sc)) return true;
        if (e >= len || sep(e)) return false;
      }
    case MX_OP_DIRWILD:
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
      for (++k; k < len && !sep(k);) k += clen(name + k);
      return reference(op + 1, name, len, k, sc);
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    bxmemInit();
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const uint8_t control = data[0];
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t cut = rest.find('\0');
  std::string pattern = rest.substr(0, cut);

  static unsigned page = 0;
  unsigned want = (control & 2) ? 932 : 1252;
  if (page != want) {
    hostSetCodePages(want, want);
    psInitCodePage();
    page = want;
  }
  static const int types[] = {22, 12, 23, 11};
  specialChars sc{};
  mxGetSpecialChars(types[(control >> 2) & 3], &sc);
  const int platform = (control & 1) ? MX_PLATFORM_DFS : 0;

  std::unique_ptr<char[]> text(new char[pattern.size() + 1]);
  std::memcpy(text.get(), pattern.c_str(), pattern.size() + 1);
  std::vector<unsigned char> buf(MX_MAX_PATTERN);
  uint32_t len = 0;
  int rc = mxCompile(text.get(), buf.data(), (uint32_t)buf.size(), &len, &sc, platform);
  if (rc != 0) {
    if (rc != RC_MX_NO_ROOM && rc != RC_MX_OPEN && rc != RC_MX_NO_SEP_AFTER &&
        rc != RC_MX_NO_SEP_BEFORE && rc != RC_MX_DBCS_IN_CLASS)
      abort();
    return 0;
  }
  if (len < MX_HEADER_SIZE + 1 || len > buf.size()) abort();
  std::unique_ptr<unsigned char[]> prog(new unsigned char[len]);
  std::memcpy(prog.get(), buf.data(), len);

  // The text back, in a roomy and in a tight buffer.
  char shown[8192];
  int drc = mxDecompile(prog.get(), shown, sizeof shown);
  if (drc != 0 && drc != RC_MX_NO_ROOM) abort();
  char tight[8];
  drc = mxDecompile(prog.get(), tight, sizeof tight);
  if ((drc != 0 && drc != RC_MX_NO_ROOM) || std::memchr(tight, 0, sizeof tight) == nullptr) abort();

  const uint16_t minLen = mxMinLength(prog.get());
  size_t at = cut == std::string::npos ? rest.size() : cut + 1;
  while (at <= rest.size()) {
    size_t end = rest.find('\0', at);
    if (end == std::string::npos) end = rest.size();
    std::string n = rest.substr(at, end - at);
    std::unique_ptr<char[]> name(new char[n.size() + 1]);
    std::memcpy(name.get(), n.c_str(), n.size() + 1);
    int m = mxMatch(prog.get(), name.get(), &sc);
    if (m != 0 && m != 1) abort();
    if (m && n.size() < minLen) abort();
    if (n.size() <= 16 && mxWildcardCount(prog.get()) <= 8 &&
        reference(prog.get() + MX_HEADER_SIZE, name.get(), n.size(), 0, &sc) != (m == 1))
      abort();
    at = end + 1;
  }
  return 0;
}
