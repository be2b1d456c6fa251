// The server's log.
#include "srvlog.h"
#include <sys/time.h>
#include <ctime>

namespace bxms {

void SrvLog::line(const char* fmt, ...) {
  if (!out_) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // Names come from clients: a control byte in one must not start a line
  // of its own or drive the terminal.
  for (char* p = text; *p; ++p)
    if ((unsigned char)*p < 0x20 || *p == 0x7F) *p = '?';
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::lock_guard<std::mutex> g(mu_);
  fprintf(out_, "%s.%03d bxmserv: %s\n", stamp, (int)(tv.tv_usec / 1000), text);
  fflush(out_);
}

}  // namespace bxms
