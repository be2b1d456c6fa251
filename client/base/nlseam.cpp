/*
 * Forwards numbered-message calls to whichever formatter and printer were installed last, the
 * variadic forms through their va_list twins; without them, calls return 0.
 */
#include "nlseam.h"
#include <cstdio>

namespace {
nlFormatFn gFormat = nullptr;
nlPrintFn gPrint = nullptr;
}  // namespace

void nlSeamInstall(nlFormatFn format, nlPrintFn print) {
  gFormat = format;
  gPrint = print;
}

int nlSeamFormatV(char* buf, int size, unsigned num, va_list ap) {
  // Terminated before the formatter check, so buf reads as an empty text even when nothing is
  // installed.
  if (size > 0) buf[0] = '\0';
  if (!gFormat || size <= 0) return 0;
  return gFormat(buf, size, num, ap);
}

int nlSeamFormat(char* buf, int size, unsigned num, ...) {
  va_list ap;
  va_start(ap, num);
  int n = nlSeamFormatV(buf, size, num, ap);
  va_end(ap);
  return n;
}

int nlSeamPrintV(unsigned num, va_list ap) { return gPrint ? gPrint(num, ap) : 0; }

int nlSeamPrint(unsigned num, ...) {
  va_list ap;
  va_start(ap, num);
  int n = nlSeamPrintV(num, ap);
  va_end(ap);
  return n;
}
