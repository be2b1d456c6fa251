// msgcomp SOURCE OUTPUT: compiles a message source into a repository file.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "msgcomp.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: msgcomp SOURCE OUTPUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    fprintf(stderr, "msgcomp: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<uint8_t> out;
  msgCompileError err;
  if (msgCompile(ss.str(), &out, &err) != 0) {
    if (err.line)
      fprintf(stderr, "%s:%d: %s\n", argv[1], err.line, err.text.c_str());
    else
      fprintf(stderr, "%s: %s\n", argv[1], err.text.c_str());
    return 1;
  }
  // Written beside the target and renamed, so a failed run leaves no half file.
  std::string tmp = std::string(argv[2]) + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) {
    fprintf(stderr, "msgcomp: cannot write %s\n", tmp.c_str());
    return 1;
  }
  bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(tmp.c_str(), argv[2]) != 0) {
    remove(tmp.c_str());
    fprintf(stderr, "msgcomp: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
