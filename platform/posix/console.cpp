// Console control handlers and the console's standard handles.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>
#include <mutex>
#include <thread>
#include <string>
#include <vector>
#include "kobject.h"
#include "orva/host.h"

namespace orva::k {
namespace {

struct KStdFile : KObject {
  int fd;
  explicit KStdFile(int f) : KObject(KType::File), fd(f) { refs = 1 << 30; }
};
KStdFile gStdIn(0), gStdOut(1), gStdErr(2);

std::mutex gCtrlM;
std::vector<PHANDLER_ROUTINE> gHandlers;
bool gIgnoreCtrlC = false;
int gPipe[2] = {-1, -1};
bool gInstalled = false;

DWORD eventOf(int sig) {
  switch (sig) {
    case SIGINT: return CTRL_C_EVENT;
    case SIGQUIT: return CTRL_BREAK_EVENT;
    case SIGHUP: return CTRL_CLOSE_EVENT;
    default: return CTRL_SHUTDOWN_EVENT;
  }
}

BOOL runHandlers(DWORD ev) {
  std::vector<PHANDLER_ROUTINE> hs;
  {
    std::lock_guard<std::mutex> g(gCtrlM);
    if (ev == CTRL_C_EVENT && gIgnoreCtrlC) return TRUE;
    hs = gHandlers;
  }
  for (auto it = hs.rbegin(); it != hs.rend(); ++it)
    if ((*it)(ev)) return TRUE;
  return FALSE;
}

void onSignal(int sig) {
  int saved = errno;
  unsigned char b = (unsigned char)sig;
  if (write(gPipe[1], &b, 1) < 0) {
  }
  errno = saved;
}

// Handlers run here, not in the signal handler: they take locks, free
// memory and write logs.
void dispatcher() {
  for (;;) {
    unsigned char b;
    ssize_t n = read(gPipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!runHandlers(eventOf(b))) {
      signal(b, SIG_DFL);
      raise(b);
    }
  }
}

void install() {
  if (gInstalled) return;
  gInstalled = true;
  if (pipe(gPipe) != 0) return;
  fcntl(gPipe[0], F_SETFD, FD_CLOEXEC);
  fcntl(gPipe[1], F_SETFD, FD_CLOEXEC);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaction(s, &sa, nullptr);
  std::thread(dispatcher).detach();
}

}  // namespace
}  // namespace orva::k

using namespace orva::k;

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  std::lock_guard<std::mutex> g(gCtrlM);
  if (!handler) {
    gIgnoreCtrlC = add != FALSE;
    return TRUE;
  }
  if (add) {
    if (DWORD e = hostFaultHit("SetConsoleCtrlHandler")) {
      SetLastError(e);
      return FALSE;
    }
    install();
    gHandlers.push_back(handler);
    return TRUE;
  }
  for (auto it = gHandlers.rbegin(); it != gHandlers.rend(); ++it)
    if (*it == handler) {
      gHandlers.erase(std::next(it).base());
      return TRUE;
    }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL hostRaiseConsoleEvent(DWORD ev) {
  BOOL handled = FALSE;
  std::thread t([&] { handled = runHandlers(ev); });
  t.join();
  return handled;
}

HANDLE GetStdHandle(DWORD which) {
  switch (which) {
    case STD_INPUT_HANDLE: return &gStdIn;
    case STD_OUTPUT_HANDLE: return &gStdOut;
    case STD_ERROR_HANDLE: return &gStdErr;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
}

namespace {
BOOL writeFd(HANDLE out, const char* p, size_t n, LPDWORD written, DWORD units) {
  KObject* o = fromHandle(out);
  if (!o || o->type != KType::File) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int fd = static_cast<KStdFile*>(o)->fd;
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return FALSE;
    }
    done += (size_t)w;
  }
  if (written) *written = units;
  return TRUE;
}
}  // namespace

BOOL WriteConsoleA(HANDLE out, const void* buf, DWORD chars, LPDWORD written, LPVOID) {
  return writeFd(out, static_cast<const char*>(buf), chars, written, chars);
}

BOOL WriteConsoleW(HANDLE out, const void* buf, DWORD chars, LPDWORD written, LPVOID) {
  // The terminal speaks UTF-8.
  const auto* w = static_cast<const WCHAR*>(buf);
  std::string s;
  for (DWORD i = 0; i < chars; ++i) {
    uint32_t c = w[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < chars && w[i + 1] >= 0xDC00 && w[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (w[++i] - 0xDC00);
    if (c < 0x80) s += (char)c;
    else if (c < 0x800) { s += (char)(0xC0 | (c >> 6)); s += (char)(0x80 | (c & 0x3F)); }
    else if (c < 0x10000) { s += (char)(0xE0 | (c >> 12)); s += (char)(0x80 | ((c >> 6) & 0x3F)); s += (char)(0x80 | (c & 0x3F)); }
    else { s += (char)(0xF0 | (c >> 18)); s += (char)(0x80 | ((c >> 12) & 0x3F)); s += (char)(0x80 | ((c >> 6) & 0x3F)); s += (char)(0x80 | (c & 0x3F)); }
  }
  return writeFd(out, s.data(), s.size(), written, chars);
}
