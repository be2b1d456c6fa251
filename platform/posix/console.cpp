// Console control handlers and the console's standard handles.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <string>
#include <vector>
#include "kobject.h"
#include "orva/host.h"

namespace orva::k {
namespace {

// Delivers console control events to registered handlers and keeps the console title. The first
// handler added installs signal handlers and a dispatcher thread: a signal puts its number into a
// pipe, and the dispatcher reads it, maps it to an event and runs the handlers. An event that none
// accepts gets the signal's default action. hostRaiseConsoleEvent runs the same handlers without a
// signal.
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
    // Handlers run on a copy, outside the lock, so that one of them may call SetConsoleCtrlHandler
    // without a deadlock.
    hs = gHandlers;
  }
  // The newest handler goes first, and the first to return TRUE ends the search.
  for (auto it = hs.rbegin(); it != hs.rend(); ++it)
    if ((*it)(ev)) return TRUE;
  return FALSE;
}

void onSignal(int sig) {
  // write may change errno, which the interrupted code could be about to read.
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
      // With the default action restored, the raised signal takes effect instead of returning to
      // the pipe.
      signal(b, SIG_DFL);
      raise(b);
    }
  }
}

void install() {
  if (gInstalled) return;
  gInstalled = true;
  if (pipe(gPipe) != 0) return;
  // Keeps both pipe ends out of programs started through exec.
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
      // A reverse iterator's base() points one element further on, hence the next. With A, B, A
      // registered, removing A erases the last one.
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


namespace {
std::mutex gTitleM;
std::string gTitle;
}  // namespace

BOOL SetConsoleTitleA(LPCSTR title) {
  if (!title) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  {
    std::lock_guard<std::mutex> g(gTitleM);
    gTitle = title;
  }
  if (isatty(1)) {
    // The terminal takes the text between ESC ]0; and BEL as its window title.
    std::string seq = std::string("\033]0;") + title + "\007";
    ssize_t w = ::write(1, seq.data(), seq.size());
    (void)w;
  }
  return TRUE;
}

DWORD GetConsoleTitleA(LPSTR buf, DWORD size) {
  std::lock_guard<std::mutex> g(gTitleM);
  if (buf && size) {
    // One byte is kept for the terminator: "hello" with size 4 stores "hel" and still returns 5.
    size_t n = gTitle.size() < size - 1 ? gTitle.size() : size - 1;
    memcpy(buf, gTitle.data(), n);
    buf[n] = '\0';
  }
  return (DWORD)gTitle.size();
}
