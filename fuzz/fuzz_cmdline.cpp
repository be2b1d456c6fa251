// Command lines come from schedules the server defines: the reading of a
// line that names the command interpreter must hand the shell the command
// exactly as written, and never read past the line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>
#include "kobject.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the form: the program apart or in the line.
  bool apart = data[0] & 1;
  std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
  line = line.substr(0, line.find('\0'));
  std::vector<std::string> args;
  bool named = orva::k::interpreterCommand(apart ? "C:\\WINNT\\system32\\cmd.exe" : nullptr, line.c_str(), &args);
  if (apart && !named) abort();
  if (!named) return 0;
  if (args.empty() || args[0] != "sh") abort();
  if (args.size() == 3) {
    if (args[1] != "-c" || args[2].size() > line.size()) abort();
    if (line.compare(line.size() - args[2].size(), args[2].size(), args[2]) != 0) abort();
  } else if (args.size() != 1) {
    abort();
  }
  return 0;
}
