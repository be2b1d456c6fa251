// Provisional: flags and the error print only, until the trace facility
// proper replaces this file.
#include "trace.h"
#include <cstdio>
#include <cstring>
#include "errlog.h"
#include "nlseam.h"

unsigned char traceFlags[TR_FLAG_COUNT];
TestFlag testFlags[TF_FLAG_COUNT];

int traceVPrintf(const char* file, unsigned line, const char* fmt, va_list ap) {
  char buf[4096];
  int n = snprintf(buf, sizeof buf, "%-20s(%4u): ", file, line);
  n += vsnprintf(buf + n, sizeof buf - n, fmt, ap);
  fputs(buf, stderr);
  return n;
}

int tracePrintf(const char* file, unsigned line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = traceVPrintf(file, line, fmt, ap);
  va_end(ap);
  return n;
}

int traceLogError(const char* file, unsigned line, int flag, const char* fmt, ...) {
  char buf[4096];
  int n = snprintf(buf, sizeof buf, "%-20s(%4u): ", file, line);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf + n, sizeof buf - n, fmt, ap);
  va_end(ap);
  LogMsg(buf);
  if (traceFlags[TR_ERROR] || (flag >= 0 && flag < TR_FLAG_COUNT && traceFlags[flag])) fputs(buf, stderr);
  return 0;
}

int traceLogErrorMsg(const char* file, unsigned line, int flag, unsigned msgNum, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, msgNum);
  nlSeamFormatV(buf, sizeof buf, msgNum, ap);
  va_end(ap);
  if (msgNum >= 10000) LogMsg(buf);
  return 0;
}

int traceMsg(const char* file, unsigned line, unsigned msgNum, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, msgNum);
  int n = nlSeamFormatV(buf, sizeof buf, msgNum, ap);
  va_end(ap);
  return tracePrintf(file, line, "%s", buf) * 0 + n;
}

int traceFlagMsg(const char* file, unsigned line, int flag, unsigned msgNum, ...) {
  if (flag < 0 || flag >= TR_FLAG_COUNT || !traceFlags[flag]) return 0;
  char buf[4096];
  va_list ap;
  va_start(ap, msgNum);
  int n = nlSeamFormatV(buf, sizeof buf, msgNum, ap);
  va_end(ap);
  tracePrintf(file, line, "%s", buf);
  return n;
}
