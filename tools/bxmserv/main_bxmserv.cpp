// bxmserv: the test backup server, peer of the client's sessions.
#include <cstdio>
#include <string>
#include <vector>
#include "admin.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return bxms::adminMain(args, stdin, stdout, stderr);
}
