/*
 * Fills a caller's specification from a path, checks names component by component, reads a
 * hexadecimal generation and copies bounded text. The functions share no state; sobSingleComponent
 * adds its own tests to those of sobSafeComponents.
 */
#include "sobutil.h"
#include <cstring>
#include "fspec.h"
#include "parse.h"

int sobParseInto(fileSpec* spec, const char* path) {
  if (!spec || !path) return 102;
  fileSpec* parsed = ParseBackOperand(path);
  if (!parsed) return 102;
  int rc = fmSetFs(spec, parsed->fs) || fmSetHl(spec, parsed->hl) || fmSetLl(spec, parsed->ll) ? 102 : 0;
  if (rc == 0) {
    fmSetDriveLetter(spec, parsed->driveLetter);
    spec->fullPathValid = spec->dirPathValid = 0;
  }
  fmDeleteFileSpec(parsed);
  return rc;
}

bool sobSafeComponents(const std::string& name) {
  size_t at = 0;
  // With <= the empty part after a trailing backslash is examined too; empty parts pass, and so
  // does an empty name.
  while (at <= name.size()) {
    size_t next = name.find('\\', at);
    if (next == std::string::npos) next = name.size();
    const std::string part = name.substr(at, next - at);
    if (part == "." || part == ".." || part.find_first_of("/:") != std::string::npos) return false;
    at = next + 1;
  }
  return true;
}

bool sobSingleComponent(const char* ll) {
  if (!ll || ll[0] != '\\' || !ll[1]) return false;
  const std::string name = ll + 1;
  return name.find('\\') == std::string::npos && sobSafeComponents(name);
}

bool sobLogGeneration(const char* ll, unsigned* generation) {
  // "\edb0001A.log" gives 0x1A, or 26: characters 4 to 8 are read and the rest is ignored.
  if (!ll || strlen(ll) < 9) return false;
  unsigned g = 0;
  for (int i = 4; i < 9; ++i) {
    const char c = ll[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = (unsigned)(c - '0');
    else if (c >= 'a' && c <= 'f') d = (unsigned)(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = (unsigned)(c - 'A' + 10);
    else return false;
    g = g * 16 + d;
  }
  *generation = g;
  return true;
}

void sobCopy(char* out, size_t size, const char* text) {
  if (!out || size == 0) return;
  // One byte is kept for the terminator: size 4 turns "abcdef" into "abc". Null text gives an
  // empty string.
  const size_t n = text ? strnlen(text, size - 1) : 0;
  if (n) memcpy(out, text, n);
  out[n] = '\0';
}
