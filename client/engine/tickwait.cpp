#include "tickwait.h"
#include <condition_variable>
#include <mutex>

namespace {
std::mutex gWaitM;
std::condition_variable gWaitCv;
}  // namespace

bool bacWaitUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
  std::unique_lock<std::mutex> g(gWaitM);
  return gWaitCv.wait_until(g, deadline, done);
}

bool bacWaitFor(int ms, const std::function<bool()>& done) {
  return bacWaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms), done);
}

void bacWakeWaiters() {
  // Taking the mutex orders the change before a waiter's next look.
  { std::lock_guard<std::mutex> g(gWaitM); }
  gWaitCv.notify_all();
}
