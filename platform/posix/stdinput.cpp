// The C run-time's standard input as the layer's: a stream over descriptor
// 0 whose reads wait in the layer, so a thread blocked in fgets, getc or
// fread on stdin ends there when it is terminated, as it would on Windows.
#include <stdio.h>
#include <unistd.h>
#include <cerrno>
#include "kobject.h"

namespace orva::k {
namespace {

ssize_t readIn(void*, char* buf, size_t n) {
  for (;;) {
    waitReadable(0);
    ssize_t r = ::read(0, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

int seekIn(void*, off64_t* pos, int whence) {
  off64_t r = lseek64(0, *pos, whence);
  if (r < 0) return -1;
  *pos = r;
  return 0;
}

// Descriptor 0 stays open: the process's other users of it keep it.
int closeIn(void*) { return 0; }

}  // namespace

void installStdin() {
  cookie_io_functions_t io{readIn, nullptr, seekIn, closeIn};
  FILE* f = fopencookie(nullptr, "r", io);
  if (!f) return;
  // A terminal's input is line-buffered, as the C library makes it: a read
  // then first writes out a line-buffered standard output (the prompt).
  if (isatty(0)) setvbuf(f, nullptr, _IOLBF, BUFSIZ);
  stdin = f;
}

}  // namespace orva::k
