// The names of a restored Active Directory, certificate-server or SYSVOL file
// come from the server: the checks that keep them inside their directories
// and the log-generation reader must answer on any bytes without reading
// past the name.
#include <cstdint>
#include <cstring>
#include <string>
#include "sobutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string name = text.substr(0, text.find('\0'));
  sobSafeComponents(text);
  sobSingleComponent(name.c_str());
  unsigned generation = 0;
  if (sobLogGeneration(name.c_str(), &generation) && generation > 0xFFFFF) __builtin_trap();
  char out[16];
  sobCopy(out, sizeof out, name.c_str());
  if (std::strlen(out) >= sizeof out) __builtin_trap();
  return 0;
}
