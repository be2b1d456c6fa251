// Platform threads, the console control handler and the process shutdown
// event.
#include <atomic>
#include <cstdint>
#include "osinfo.h"
#include "psthread.h"
#include "trace.h"

namespace {

// Read by the console handler, which runs on the platform's dispatcher.
std::atomic<HANDLE> gShutdownEvent{nullptr};
// Used by psConsoleInit alone, so it is a plain bool, unlike the atomics beside it, which the
// handler reads.
bool gHandlerInstalled = false;
std::atomic<psShutdownHookFn> gShutdownHook{nullptr};

const char* consoleEventName(DWORD ctrlType) {
  switch (ctrlType) {
    case CTRL_C_EVENT: return "Ctrl-C";
    case CTRL_BREAK_EVENT: return "Ctrl-Break";
    case CTRL_CLOSE_EVENT: return "Close";
    case CTRL_LOGOFF_EVENT: return "Logoff";
    case CTRL_SHUTDOWN_EVENT: return "Shutdown";
    default: return "Unknown";
  }
}

// Widens a thread id to pointer size so that it can be printed with %p.
void* asPtr(uintptr_t v) { return reinterpret_cast<void*>(v); }

}  // namespace

int psThreadCreate(psThreadStartBlock* sb) {
  unsigned tid = 0;
  uintptr_t h = _beginthreadex(nullptr, 0, sb->routine, sb->arg, 0, &tid);
  if (h == 0) {
    int err = (int)GetLastError();
    // A failure must not return 0, which means success, so a missing error code becomes
    // ERROR_NOT_ENOUGH_MEMORY.
    if (err == 0) err = ERROR_NOT_ENOUGH_MEMORY;
    TRACE_LOG_ERROR(TR_GENERAL, "Error %d creating new thread.\n", err);
    return err;
  }
  // The thread is already running here, so its routine cannot rely on the id or handle having been
  // stored yet.
  if (sb->threadId) *sb->threadId = tid;
  if (sb->handle) *sb->handle = reinterpret_cast<HANDLE>(h);
  if (sb->joinable) *sb->joinable = 0;
  return 0;
}

void psThreadExit(unsigned result, HANDLE handle) {
  TRACE(TR_THREAD, "Thread %p exit called.\n", handle);
  // Must run on the ending thread itself, since it releases the caller's slot. _endthreadex does
  // not close the handle, hence the close before it.
  tsdCallCleanUps();
  if (handle) CloseHandle(handle);
  _endthreadex(result);
}

int psThreadEqual(DWORD a, DWORD b) { return a == b ? 1 : 0; }

void psThreadYield() {
  TRACE(TR_THREAD, "Thread %d is yielding.\n", (int)GetCurrentThreadId());
  SwitchToThread();
}

void psThreadDelay(int seconds) {
  void* self = asPtr(GetCurrentThreadId());
  TRACE(TR_THREAD, "Thread %p delaying for %d seconds.\n", self, seconds);
  // Zero or a negative count gives Sleep(0). Unchecked, -1 would become 4294966296 ms, about 49
  // days.
  Sleep(seconds > 0 ? (DWORD)seconds * 1000u : 0u);
  TRACE(TR_THREAD, "Thread %p awakened.\n", self);
}

int psThreadKill(DWORD threadId, HANDLE handle) {
  // On failure the handle stays open and still belongs to the caller.
  if (!TerminateThread(handle, 0)) {
    int err = (int)GetLastError();
    TRACE_LOG_ERROR(TR_GENERAL, "Error %d killing thread %d.\n", err, (int)threadId);
    return err;
  }
  CloseHandle(handle);
  return 0;
}

BOOL ConsoleEventHandler(DWORD ctrlType) {
  TRACE_LOG_ERROR(TR_GENERAL, "ConsoleEventHandler(): Caught %s console event .\n", consoleEventName(ctrlType));
  // On Windows NT a logoff ends another user's session, not this process.
  if (ctrlType == CTRL_LOGOFF_EVENT && psIsWinNT()) {
    TRACE_LOG_ERROR(TR_GENERAL, "ConsoleEventHandler(): Process Detached.\n");
    return TRUE;
  }
  TRACE_LOG_ERROR(TR_GENERAL, "ConsoleEventHandler(): Cleaning up and terminating Process ...\n");
  // The hook runs before the event is set, so a thread woken from psWaitShutdown finds the
  // clean-up already done.
  if (psShutdownHookFn hook = gShutdownHook.load()) hook();
  if (HANDLE ev = gShutdownEvent.load()) SetEvent(ev);
  return FALSE;
}

void psSetShutdownHook(psShutdownHookFn fn) { gShutdownHook.store(fn); }

int psConsoleInit() {
  if (!gHandlerInstalled) {
    // After a failure the flag stays false, so a later call tries again.
    if (SetConsoleCtrlHandler(ConsoleEventHandler, TRUE))
      gHandlerInstalled = true;
    else
      TRACE_LOG_ERROR(TR_GENERAL, "SetConsoleCtrlHandler() failed; reason %d.\n", (int)GetLastError());
  }
  if (!gShutdownEvent.load()) {
    // Auto-reset and initially unset: a shutdown signalled before anyone waits is kept, and one
    // waiter consumes it.
    HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!ev) {
      int err = (int)GetLastError();
      TRACE_LOG_ERROR(TR_GENERAL, "Error creating shutdown semaphore; reason %d.\n", err);
      return err;
    }
    gShutdownEvent.store(ev);
  }
  return 0;
}

int psWaitShutdown() {
  HANDLE ev = gShutdownEvent.load();
  // Without an event the test stops at the null check and reports failure instead of waiting.
  if (!ev || WaitForSingleObject(ev, INFINITE) != WAIT_OBJECT_0) {
    TRACE_LOG_ERROR(TR_GENERAL, "Wait for shutdown failed.\n");
    return -1;
  }
  return 0;
}
