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
#include "mxref.h"
#include "nlsstr.h"
#include "orva/host.h"

namespace {

using mxref::reference;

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
