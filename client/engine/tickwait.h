// The backup's one-second waits (the monitor's step, the end-of-task waits):
// each lasts its full time unless what it waits for has happened first.
#pragma once
#include <chrono>
#include <functional>

// Waits until `done` answers true (checked at once, then at every wake) or
// the deadline passes.  True when `done` ended the wait.  `done` runs under
// the waiters' lock: it only reads (it must not call bacWakeWaiters).
bool bacWaitUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);
// The same for `ms` milliseconds from now.
bool bacWaitFor(int ms, const std::function<bool()>& done);
// Wakes every such wait to look at its condition again; called after a
// change one may wait for (a worker counted in or out, a flag, the finished
// word).
void bacWakeWaiters();
