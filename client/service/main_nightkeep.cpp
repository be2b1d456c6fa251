// nightkeep: the scheduler service's program.
#include <unistd.h>
#include <cstdio>
#include "svchost.h"

int main(int argc, char** argv) {
  int rc = SchedSvcProgramMain(argc, argv);
  // As on Windows, the end of main ends the client's threads with it.
  fflush(nullptr);
  _exit(rc);
}
