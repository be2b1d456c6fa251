/*
 * Runs a backup as a pipeline of threads joined by two queues. bacInit builds the queues and
 * starts the first producer and the monitor; that producer starts the first consumer, and
 * bacRequestThread adds workers within the session and thread limits. bacRequestHandler queues
 * specifications, producers hand them to a driver tied to the transaction queue, and consumers
 * send the queued entries over a session. Workers share the controller's counts, flags and first
 * failure, and stop at an end token or an abort. The caller keeps calling bacPumpStatus for
 * messages and the final result, and the destructor ends what still runs before freeing the
 * queues.
 */
#include "bacontrol.h"
#include <cstring>
#include <new>
#include "bamonitor.h"
#include "bxmem.h"
#include "dcobj.h"
#include "errlog.h"
#include "fspec.h"
#include "nlcat.h"
#include "optblock.h"
#include "psthread.h"
#include "sess.h"
#include "sessctl.h"
#include "tickwait.h"
#include "trace.h"
#include "txncons.h"
#include "txnprod.h"

// Indexed by resource utilization, 0 to 10. bacInit clamps negative values to row 0 and computes
// its own numbers above 10, so the row count and its n <= 10 test must change together.
const bacSessionRow bacSessionsTable[11] = {
    {2, 1, 30}, {1, 0, 45}, {2, 1, 45}, {3, 1, 45}, {3, 1, 30}, {4, 2, 30},
    {4, 2, 20}, {5, 2, 20}, {6, 3, 20}, {7, 3, 20}, {8, 4, 10},
};

namespace {

// Longest single wait, in milliseconds, of the destructor before it looks at the finished flag
// again. bacSetTickMs keeps it above zero.
std::atomic<int> gTickMs{1000};

const bacWorkerOps kDefaultOps = {
    new_SessObj, checkSession, baCreateDriver, baFreeDriver, baProcessSpec,
    txnConCreate, txnConDestroy, txnConSend, tlImageSend, txnRelease,
};
// Read by the worker threads without a lock, so replacements have to be installed before a backup
// starts.
bacWorkerOps gOps = kDefaultOps;

const char* tf(int v) { return v ? "T" : "F"; }

// The token is a marker value and not an entry: whatever comes off either queue must be tested
// here before it is cast and read.
bool isEndToken(const void* e) { return e == BA_END_TOKEN; }

// Clears an in-transit flag on every way out of a thread's start.
struct TransitClear {
  // Set to null once the thread has cleared the flag itself; the destructor then leaves it alone.
  std::atomic<int>* flag;
  ~TransitClear() {
    if (flag) flag->store(0);
  }
};

// A worker's own session: the main session's saved sign-on context,
// attribute 58 (never prompt), sign-on.  *rc the failure.
sess* openWorkerSession(bacThreadStart* start, int* rc) {
  *rc = 0;
  // The callers tell two failures apart by *rc: -1, as when no session object could be made, fails
  // the backup, while any other sign-on code lets an only worker fall back to the main session.
  sess* s = bacOps()->newSession(optGetCurrentOptionBlock());
  if (!s) {
    *rc = -1;
    return nullptr;
  }
  // Must come before checkSession, which signs on with what is restored here.
  if (start->savedContext) s->sessRestoreContext(s, start->savedContext);
  s->sessSetULong(s, SA_SECONDARY, 1);
  *rc = bacOps()->checkSession(s, 0);
  if (*rc != 0) {
    delete_SessObj(s);
    return nullptr;
  }
  return s;
}

// A worker that cannot do its part fails the backup: the result is kept
// (without a name) so that the backup does not end as a success.
unsigned workerFailed(DccBackupController* ctl, int rc) {
  // Stored before the abort wakes the waiting threads, so that they find a result. If an earlier
  // failure is already kept, this one is dropped.
  ctl->bacSetFirstFailure(rc, nullptr);
  ctl->bacAbort();
  return (unsigned)rc;
}

}  // namespace

void bacInstallWorkerOps(const bacWorkerOps* ops) {
  // Starting from the defaults keeps two installs from adding up: a null table restores
  // everything, and a null member keeps its default function.
  gOps = kDefaultOps;
  if (!ops) return;
#define BAC_TAKE(f) \
  if (ops->f) gOps.f = ops->f;
  BAC_TAKE(newSession)
  BAC_TAKE(checkSession)
  BAC_TAKE(createDriver)
  BAC_TAKE(freeDriver)
  BAC_TAKE(processSpec)
  BAC_TAKE(conCreate)
  BAC_TAKE(conDestroy)
  BAC_TAKE(conSend)
  BAC_TAKE(imageSend)
  BAC_TAKE(release)
#undef BAC_TAKE
}
const bacWorkerOps* bacOps() { return &gOps; }

// Gives back the previous value so that a caller can restore it; zero or a negative value selects
// 1000.
int bacSetTickMs(int ms) { return gTickMs.exchange(ms > 0 ? ms : 1000); }
int bacTickMs() { return gTickMs.load(); }

// ==== the controller ====

DccBackupController::DccBackupController() : isBaCFinished(&consumerInError) {}

// Keeps only the first failure of the run. A result of 1 means the controller has taken over spec
// and its destructor frees it; with 0 the caller still owns it. A worker that passes no
// specification therefore also shuts out the name of a later failure.
int DccBackupController::bacSetFirstFailure(int rc, fileSpec* spec) {
  std::lock_guard<std::mutex> g(failMutex);
  if (firstFailureRc.load() != 0) return 0;
  firstFailureRc.store(rc);
  failedFileSpec = spec;
  return 1;
}

fileSpec* DccBackupController::bacGetFailedFileSpec() {
  std::lock_guard<std::mutex> g(failMutex);
  // A failure kept without a name gets an empty specification on first request. The pointer stays
  // the controller's and must not be freed by the caller.
  if (!failedFileSpec) failedFileSpec = fmNewFileSpec("", "", "");
  return failedFileSpec;
}

// Returns the count after the change, taken from the atomic addition itself: two producers
// starting together get 1 and 2, never the same number, and the start functions use this to tell
// whether they are the only worker. A delta of 0 just reads.
int DccBackupController::bacAdjustCount(int kind, int delta) {
  // A worker counted in or out: the monitor and the end-of-task waits look.
  auto moved = [&](int n) {
    // The addition has already been made when this runs, being its argument, so a woken thread
    // sees the new count. Only a worker leaving counts as a state change.
    if (delta < 0) stateChanges++;
    if (delta != 0) bacWakeWaiters();
    return n;
  };
  switch (kind) {
    case BAC_PRODUCERS: return moved(numProducers += delta);
    case BAC_OWNSESSIONS: return producersWithOwnSession += delta;
    case BAC_PRODUCERSESSIONS: return producerSessions += delta;
    case BAC_CONSUMERS: return moved(numConsumers += delta);
    default:
      TRACE_LOG_ERROR(TR_GENERAL, "Assertion failed: %s, file %s, line %d\n", "bFalse", ORVA_FILE, __LINE__);
      return -1;
  }
}

int DccBackupController::bacFlag(int code) {
  switch (code) {
    case 8:
      // The flag is set before the wake-up, or a waiter could look, see the old value and sleep
      // again.
      allSpecsQueued.store(1);
      stateChanges++;
      bacWakeWaiters();
      return 1;
    case 11: return consumerStarted.load();
    case 12: consumerStarted.store(1); bacWakeWaiters(); return 1;
    case 13: return producerStarted.load();
    case 14: producerStarted.store(1); bacWakeWaiters(); return 1;
    case 15: return monitorRunning.load();
    case 16: monitorRunning.store(1); return 1;
    case 17: return consumerReady.load();
    case 18: consumerReady.store(1); return 1;
    case 19: consumerInTransit.store(0); return 0;
    case 20: consumerInError.store(1); return 1;
    case 21: producerInTransit.store(0); return 0;
    case 22: aborted.store(1); bacWakeWaiters(); return 1;
    case 23: return aborted.load();
    // Reading code 7, used by bacPumpStatus and HandleQueue, ends up here, as does any unlisted
    // code.
    default: return allSpecsQueued.load();
  }
}

// Returns 1 when a thread was started and 0 when a limit, a start still in transit or a failed
// creation prevented it. Without a task status, no reopen is taken to be pending.
int DccBackupController::bacRequestThread(int kind) {
  const int reopenFree = taskStatus ? taskStatus->ccNoReopenPending() : 1;
  if (kind == BAC_REQ_PRODUCER) {
    TRACE(TR_PFM,
          "numProducers %d, maxProducerThreads %d, producerInTransit %s, bacInitFlag %x, sharedSessP (%p), "
          "numServerSessions %d, sessionThreshold %d\n",
          numProducers.load(), maxProducerThreads, tf(producerInTransit.load()), bacInitFlag.load(),
          (void*)producerSession, numServerSessions.load(), sessionThreshold.load());
    if (numProducers.load() >= maxProducerThreads || producerInTransit.load() ||
        (bacInitFlag.load() & BAC_INIT_NO_MORE_PRODUCERS) || !reopenFree)
      return 0;
    // Only matters when there is no session to share: the new producer would need one of its own,
    // and the threshold is already reached.
    if (!producerSession && numServerSessions.load() >= sessionThreshold.load()) return 0;
    // Set before the thread is created, because the new thread clears it. Set afterwards, it could
    // overwrite a quick thread's clear and block every later start.
    producerInTransit.store(1);
    // A null session tells the producer to open its own. With producerSessions 2 and one own
    // session in use, 1 < 2 gives null; at two in use the shared session is passed.
    sess* s = producersWithOwnSession.load() < producerSessions.load() ? nullptr : producerSession;
    if (bacStartThread(DccTxnProducerRun, "B/A Txn Producer", s) != 0) {
      producerInTransit.store(0);
      return 0;
    }
    return 1;
  }
  if (kind == BAC_REQ_CONSUMER) {
    TRACE(TR_PFM,
          "numServerSessions %d, sessionThreshold %d, consumerInTransit %s, consumerInError %s, "
          "numConsumersWaiting %d\n",
          numServerSessions.load(), sessionThreshold.load(), tf(consumerInTransit.load()),
          tf(consumerInError.load()), numConsumers.load());
    // Unlike a producer, an added consumer gets no shared session, so the threshold applies to it
    // without exception. consumerInError also stops additions when a consumer has met a limit or
    // has fallen back to the main session.
    if (numServerSessions.load() >= sessionThreshold.load() || consumerInTransit.load() ||
        consumerInError.load() || !reopenFree)
      return 0;
    consumerInTransit.store(1);
    if (bacStartThread(DccTxnConsumerRun, "B/A Txn Consumer", nullptr) != 0) {
      consumerInTransit.store(0);
      return 0;
    }
    return 1;
  }
  return 0;
}

// Gives -1 without a thread manager, 102 when memory runs out, otherwise the result of the
// creation. Once the thread exists the start block belongs to it, and the worker functions below
// free it on every path.
int DccBackupController::bacStartThread(bacThreadFn startFunction, const char* name, sess* session) {
  if (!threadManager) return -1;
  auto* start = static_cast<bacThreadStart*>(BXM_CALLOC(1, sizeof(bacThreadStart)));
  if (!start) return 102;
  start->controller = this;
  start->threadManager = threadManager;
  start->session = session;
  start->mainSession = mainSession;
  start->savedContext = savedContext;
  start->txnQueue = txnQueue;
  start->specQueue = specQueue;
  start->isBaCFinished = isBaCFinished;
  start->monitorPeriod = monitorPeriod;
  // A copy of the flags at this moment; the thread does not see later changes through its start
  // block.
  start->bacInitFlag = bacInitFlag.load();
  start->spare = 0;
  int rc = threadManager->thrdCreate(threadManager, startFunction, start, nullptr, name);
  if (rc != 0) BXM_FREE(start);  // the thread never ran to free it
  return rc;
}

FifoQueue* DccBackupController::bacGetQueue(int which) {
  if (which == 0) return txnQueue;
  if (which == 1) return specQueue;
  return nullptr;
}

void DccBackupController::bacSetStatusOutput(DccStatusOutputBase* output, int showStats, int32_t kind,
                                             int scheduled) {
  if (taskStatus) taskStatus->ccSetOutput(output, showStats, kind, scheduled);
}

// Chooses the limits, builds the shared objects, then starts the first producer and the monitor.
// On failure the pieces already made stay in the controller for the destructor to free.
int DccBackupController::bacInit(ThreadManager* manager, std::atomic<int>* finished, sess* main,
                                 sess* prodSession, uint32_t flags, int resourceUtilization, int32_t statsKind) {
  int threshold = sessionThreshold.load();
  // The threshold outlives this controller and is overwritten below, so the destructor needs the
  // old value to put back.
  savedSessionThreshold = threshold;
  int producers;
  // With room for fewer than two sessions, a single producer works over the main session unless
  // given another, and clearing the flag makes the consumer share it too.
  if (threshold < 2) {
    monitorPeriod = 60;
    producers = 1;
    maxProducerThreads = 1;
    producerSessions.store(1);
    if (!prodSession) prodSession = main;
    flags &= ~BAC_INIT_CONSUMER_OWN_SESSION;
  } else {
    int n = resourceUtilization < 0 ? 0 : resourceUtilization;
    // Values above 2 need a server that supports them; otherwise 5, for example, is treated as 0.
    if (n > 2 && !(main && main->sessServerSupports(main, SRVCAP_VERSION35))) n = 0;
    if (n <= 10) {
      threshold = bacSessionsTable[n].sessionThreshold;
      producers = bacSessionsTable[n].producers;
      monitorPeriod = bacSessionsTable[n].period;
    } else {
      // Above the table the value itself is the threshold and half of it, rounded down, the number
      // of producers: 15 gives 15 sessions and 7 producers.
      threshold = n;
      monitorPeriod = 10;
      producers = n / 2;
    }
    maxProducerThreads = producers;
    producerSessions.store(producers);
    if (TEST_FLAG_ON(TF_SESSTHRESHOLD)) threshold = TEST_FLAG_VALUE(TF_SESSTHRESHOLD);
    if (TEST_FLAG_ON(TF_TIMEOUT)) monitorPeriod = TEST_FLAG_VALUE(TF_TIMEOUT);
    // Changes the limit on threads only; producerSessions keeps the number chosen above.
    if (TEST_FLAG_ON(TF_MAXPRODUCERS)) maxProducerThreads = TEST_FLAG_VALUE(TF_MAXPRODUCERS);
    sessionThreshold.store(threshold);
  }
  TRACE(TR_GENERAL, "ba controller using %d session threshold, %d time, %d producer sessions\n",
        sessionThreshold.load(), monitorPeriod, producerSessions.load());

  mainSession = main;
  producerSession = prodSession;
  bacInitFlag.store(flags);
  threadManager = manager;
  // Has to precede the first thread start, since each start block copies this pointer. Without a
  // caller's flag it stays on consumerInError, where the constructor put it.
  if (finished) {
    finished->store(0);
    isBaCFinished = finished;
  }
  // The context, both queues and the task status must exist before a thread starts: the start
  // block copies the first three, and a producer asks the task status for its tasklet at once.
  if (main) savedContext = main->sessSaveContext(main);
  txnQueue = fifoQcreate();
  specQueue = fifoQcreate();
  taskStatus = new (std::nothrow) DccTaskStatus(main);
  if (!txnQueue || !specQueue || !taskStatus) return 102;
  int rc = taskStatus->ccInitTaskStatus(statsKind);
  if (rc != 0) return rc;

  producerInTransit.store(1);
  if (bacStartThread(DccTxnProducerRun, "B/A Txn Producer", producerSession) != 0) {
    producerInTransit.store(0);
    return 102;
  }
  if (bacStartThread(DccBaPerformanceMonitorRun, "B/A Performance", producerSession) != 0) return 102;
  return 0;
}

int DccBackupController::bacRequestHandler(sess*, const baSpec* spec) {
  TRACE(TR_ENTER, "Entering --> DccBackupController::bacRequestHandler\n");
  if (!specQueue || !spec) return 102;
  // A negative limit means none. With a limit of 10, ten waiting entries give 11 > 10 and the
  // caller pumps status until a producer takes one; at nine the entry goes in. A nonzero status
  // ends the wait and nothing is queued.
  if (specQueueLimit >= 0) {
    while (specQueue->fifoQcount(specQueue) + 1 > specQueueLimit) {
      int rc = bacPumpStatus();
      if (rc != 0) return rc;
    }
  }
  auto* copy = static_cast<baSpec*>(BXM_ALLOC(sizeof(baSpec)));
  if (!copy) return 102;
  // Copies the structure only, so the file specification inside it passes to the queue and is
  // freed by the producer or the destructor. If the insert fails, just the copy is freed and the
  // specification remains the caller's.
  std::memcpy(copy, spec, sizeof *copy);
  int rc = specQueue->fifoQinsert(specQueue, copy);
  if (rc != 0) {
    BXM_FREE(copy);
    return rc;
  }
  return 0;
}

int DccBackupController::bacPumpStatus() {
  // Read before the message loop: if the last specification is announced while the loop runs, the
  // statistics and the final result wait for the next call.
  const int final = bacFlag(7);
  if (!taskStatus) return 102;
  int rc = taskStatus->ccMsgLoop(isBaCFinished, final);
  if (rc == 102) return rc;
  // Only here does the run's own result replace that of the message loop. Before the end, 140
  // counts as success and other codes are passed on.
  if (isBaCFinished->load() == 1 && final == 1) {
    taskStatus->ccDisplayStats();
    return firstFailureRc.load();
  }
  return rc == 140 ? 0 : rc;
}

void DccBackupController::bacAbort() {
  // The exchange lets only the first caller cancel; workers failing at the same moment return at
  // once. No result is recorded here, which is why callers store theirs first.
  if (aborted.exchange(1)) return;
  if (taskStatus) taskStatus->ccCancel();
  bacWakeWaiters();
}

DccBackupController::~DccBackupController() {
  // While the pointer still leads to consumerInError, a 1 there means a consumer problem and not a
  // finished run, hence the address test.
  const bool finished = isBaCFinished != &consumerInError && isBaCFinished->load() == 1;
  TRACE(TR_PFM, "Clean baController, Producers %d, Consumers %d,  isBaCFinished %s\n", numProducers.load(),
        numConsumers.load(), finished ? "true" : "false");
  if (!finished) {
    // One token for each producer still counted, as HandleQueue ends on the first it takes. The
    // bound is read again each time, so a producer leaving meanwhile lowers it; surplus tokens are
    // skipped in the clean-up below.
    for (int i = 0; i < numProducers.load() && specQueue; ++i) {
      TRACE(TR_PFM, "Placing death token on ba Spec Q.\n");
      specQueue->fifoQpush(specQueue, BA_END_TOKEN, 1);
    }
    for (int i = 0; i < numConsumers.load() && txnQueue; ++i) {
      TRACE(TR_PFM, "Placing death token on txn Q.\n");
      txnQueue->fifoQpush(txnQueue, BA_END_TOKEN, 1);
    }
  }
  // The threads hold pointers to this controller and its queues, so with a monitor running nothing
  // is freed before the finished flag is 1.
  if (monitorRunning.load() == 1) {
    while (isBaCFinished->load() != 1) bacWaitFor(bacTickMs(), [this] { return isBaCFinished->load() == 1; });
  }
  TRACE(TR_PFM, "Producers: %d, Consumers: %d, on txnQ: %d, on baSpecQ %d.\n", numProducers.load(),
        numConsumers.load(), txnQueue ? txnQueue->fifoQcount(txnQueue) : 0,
        specQueue ? specQueue->fifoQcount(specQueue) : 0);
  if (specQueue) {
    void* e = nullptr;
    // The peek ends the loop on an empty queue before another entry is asked for.
    while (specQueue->fifoQpeek(specQueue) && specQueue->fifoQFlushing(specQueue, &e) == 0 && e) {
      if (isEndToken(e)) continue;
      TRACE(TR_PFM, "Cleaning baSpecQ litter %lx.\n", (unsigned long)(uintptr_t)e);
      auto* spec = static_cast<baSpec*>(e);
      fmDeleteFileSpec(spec->fileSpec);
      BXM_FREE(spec);
    }
    fifoQdestroy(specQueue);
  }
  if (txnQueue) {
    void* e = nullptr;
    while (txnQueue->fifoQpeek(txnQueue) && txnQueue->fifoQFlushing(txnQueue, &e) == 0 && e) {
      if (isEndToken(e)) continue;
      TRACE(TR_PFM, "Cleaning txnQ litter %lx.\n", (unsigned long)(uintptr_t)e);
      // No consumer is left to name, so the entry is released with a null one.
      bacOps()->release(nullptr, static_cast<txnEntry*>(e), RC_TXN_RELEASED);
    }
    fifoQdestroy(txnQueue);
  }
  if (savedContext) sessFreeContext(savedContext);
  fmDeleteFileSpec(failedFileSpec);
  delete taskStatus;
  // Otherwise the next bacInit would start from this run's threshold, and its test for fewer than
  // two sessions could go the other way.
  if (savedSessionThreshold >= 0) sessionThreshold.store(savedSessionThreshold);
}

// ==== producer threads ====

namespace {

struct DccTxnProducer {
  DccBackupController* controller = nullptr;
  sess* session = nullptr;
  FifoQueue* specQueue = nullptr;
  DccTaskletStatus* tasklet = nullptr;
  FifoQueue* txnQueue = nullptr;
  incrDriver* driver = nullptr;
  ThreadManager* manager = nullptr;
  // Set once the thread is in numProducers, so that CleanupThread takes back only what was added.
  int counted = 0;

  int HandleQueue();
  static void CleanupThread(void* self);
};

// Works through specifications until an end token (0), a queue error or a failing specification.
// Each entry taken is freed here, except a file specification the controller keeps as the failed
// one.
int DccTxnProducer::HandleQueue() {
  TRACE(TR_ENTER, "Entering --> DccTxnProducer::HandleQueue\n");
  for (;;) {
    void* e = nullptr;
    int rc = specQueue->fifoQgetNextWait(specQueue, &e);
    if (rc != 0) return rc;
    TRACE(TR_INCR, "Producer backup Spec entry is: %lx\n", (unsigned long)(uintptr_t)e);
    if (isEndToken(e)) return 0;
    auto* spec = static_cast<baSpec*>(e);
    // The last spec taken: the monitor may hand out the producers' end
    // tokens now rather than at its next second.
    if (controller->bacFlag(7) && !specQueue->fifoQpeek(specQueue)) {
      controller->stateChanges++;
      bacWakeWaiters();
    }
    rc = bacOps()->processSpec(driver, spec);
    // 140 means this specification failed but the backup goes on: it is counted and the next one
    // is taken.
    if (rc == 140) {
      controller->failedSpecs++;
      rc = 0;
    }
    bool stored = false;
    if (rc != 0) {
      TRACE(TR_GENERAL, "Leaving Producer with rc: %d\n", rc);
      stored = controller->bacSetFirstFailure(rc, spec->fileSpec) == 1;
      controller->bacAbort();
    }
    // Freeing a stored specification would leave bacGetFailedFileSpec with a dangling pointer.
    if (!stored) fmDeleteFileSpec(spec->fileSpec);
    BXM_FREE(spec);
    if (rc != 0) return rc;
  }
}

// The driver goes before the session it was created on. delete_SessObj is called for shared
// sessions too, so the start function must clear the pointer when joining one has failed.
void DccTxnProducer::CleanupThread(void* self) {
  auto* p = static_cast<DccTxnProducer*>(self);
  if (!p) return;
  if (p->driver) bacOps()->freeDriver(p->driver);
  if (p->session) delete_SessObj(p->session);
  // Traced before the count drops: the controller may end the run at once.
  TRACE(TR_THREAD, "====> Producer Thread (%lx) destroyed\n", (unsigned long)(uintptr_t)p);
  if (p->counted) p->controller->bacAdjustCount(BAC_PRODUCERS, -1);
  delete p;
}

}  // namespace

unsigned DccTxnProducerRun(void* arg) {
  auto* start = static_cast<bacThreadStart*>(arg);
  DccBackupController* ctl = start->controller;
  // Covers every early return below; without it a failed start would leave the flag set and no
  // further producer could be started.
  TransitClear transit{&ctl->producerInTransit};
  auto* p = new (std::nothrow) DccTxnProducer();
  if (!p) {
    BXM_FREE(start);
    return workerFailed(ctl, 102);
  }
  p->controller = ctl;
  p->session = start->session;
  p->specQueue = start->specQueue;
  p->txnQueue = start->txnQueue;
  p->manager = start->threadManager;
  // Registered before anything else is acquired, so the returns below can leave the object and
  // what it holds to CleanupThread.
  p->manager->thrdSetInfo(p->manager, DccTxnProducer::CleanupThread, p);
  TRACE(TR_ENTER, "Entering --> DccTxnProducer::Run\n");
  const int n = ctl->bacAdjustCount(BAC_PRODUCERS, 1);
  p->counted = 1;
  ctl->bacFlag(14);
  // Counted in and flagged: the in-transit flag keeps a second start out.
  if (p->manager->thrdStarted) p->manager->thrdStarted(p->manager);

  // For use only until the start block is freed further down.
  auto fail = [&](unsigned rc) {
    BXM_FREE(start);
    return rc;
  };
  if (!p->session) {
    int rc = 0;
    sess* own = openWorkerSession(start, &rc);
    if (!own && rc == -1) return fail(workerFailed(ctl, -1));
    if (!own) {
      // Other producers are running, so this one leaves quietly and the backup does not fail.
      if (n > 1) return fail((unsigned)rc);
      // The only producer goes on over the main session.
      if (!start->mainSession || start->mainSession->sessAddSharingThread(start->mainSession) != 0)
        return fail(workerFailed(ctl, -1));
      p->session = start->mainSession;
      // With 0 the comparison in bacRequestThread can no longer choose a null session, so later
      // producers are handed producerSession.
      ctl->producerSessions.store(0);
    } else {
      p->session = own;
      ctl->bacAdjustCount(BAC_OWNSESSIONS, 1);
    }
  } else if (p->session->sessAddSharingThread(p->session) != 0 &&
             p->session->sessAddSharingThread(p->session) != 0) {
    // Both attempts to join failed; CleanupThread must not give up a share that was never taken.
    p->session = nullptr;
    return fail(workerFailed(ctl, -1));
  }

  DccTaskStatus* ts = ctl->bacGetTaskStatus();
  p->tasklet = ts ? ts->ccAddTasklet(p->session, TRACE_ON(TR_THREAD) ? 1 : 0) : nullptr;
  if (!p->tasklet) return fail(workerFailed(ctl, 102));
  p->driver = bacOps()->createDriver(p->session, ccStatusCallback, p->tasklet);
  if (!p->driver) {
    // CleanupThread does not know about the tasklet, so each way out after its creation has to
    // delete it.
    ts->ccDeleteTasklet(p->tasklet);
    p->tasklet = nullptr;
    return fail(workerFailed(ctl, 102));
  }
  p->driver->controller = ctl;
  baSetTxnQueue(p->driver, p->txnQueue);
  // The first consumer is started here and not through bacRequestThread, because it may share this
  // producer's session. It gets its own only if the flag asks for it and the threshold exceeds 1.
  if (ctl->numConsumers.load() == 0) {
    const bool own = (start->bacInitFlag & BAC_INIT_CONSUMER_OWN_SESSION) && sessionThreshold.load() > 1;
    ctl->consumerInTransit.store(1);
    if (ctl->bacStartThread(DccTxnConsumerRun, "B/A Txn Consumer", own ? nullptr : p->session) != 0)
      ctl->consumerInTransit.store(0);
  }
  BXM_FREE(start);
  ctl->bacFlag(21);
  // The flag is already cleared. Left armed, the guard would clear it again when this thread ends,
  // perhaps while another producer is in transit.
  transit.flag = nullptr;
  int rc = p->HandleQueue();
  ts->ccDeleteTasklet(p->tasklet);
  p->tasklet = nullptr;
  return (unsigned)rc;
}

// ==== consumer threads ====

namespace {

struct DccTxnConsumer {
  DccBackupController* controller = nullptr;
  sess* session = nullptr;
  FifoQueue* txnQueue = nullptr;
  DccTaskletStatus* tasklet = nullptr;
  txnConsumer* context = nullptr;
  // Taken from the queue but not yet handed on. It is set to null before another function may
  // release the entry, or Cleanup would release it twice.
  txnEntry* current = nullptr;
  // An entry sent with a deferred vote; its outcome comes with a later conSend, and until then the
  // consumer owns it.
  txnEntry* held = nullptr;
  dcObject* dc = nullptr;
  int counted = 0;

  int ConsumeTxns();
  static void Cleanup(void* self);
};

// Unsettled entries are released first because the release is given the context, which is
// destroyed next. The session goes after the context that uses it.
void DccTxnConsumer::Cleanup(void* self) {
  auto* c = static_cast<DccTxnConsumer*>(self);
  if (!c) return;
  TRACE(TR_ENTER, "Entering --> DccTxnConsumer::Cleanup\n");
  if (c->current && !isEndToken(c->current)) bacOps()->release(c->context, c->current, RC_TXN_RELEASED);
  if (c->held) bacOps()->release(c->context, c->held, RC_TXN_RELEASED);
  c->current = c->held = nullptr;
  if (c->context) {
    bacOps()->conDestroy(c->context);  // frees the delta object with it
  } else if (c->dc) {
    dc_FreeDcObj(c->dc);
  }
  if (c->session) delete_SessObj(c->session);
  TRACE(TR_THREAD, "====> Consumer Thread (%lx) destroyed\n", (unsigned long)(uintptr_t)c);
  if (c->counted) c->controller->bacAdjustCount(BAC_CONSUMERS, -1);
  delete c;
}

// Needs both the queue's lock and the session's lock to take and send an entry. It ends with 0 on
// an end token, otherwise with the code that stopped it.
int DccTxnConsumer::ConsumeTxns() {
  int last = 140;
  int rc = 0;
  bool locked = false;
  // Ended by the queue, the session lock or the session itself: what is
  // left in the queue is not sent, so the backup fails with it.
  bool broken = false;
  sess* s = session;
  for (;;) {
    rc = txnQueue->fifoQtimedWait(txnQueue);
    if (rc != 0) {
      broken = true;
      break;
    }
    int lr = s->sessLock(s, SESS_TRYLOCK);
    if (lr == RC_LOCK_BUSY) {
      if (controller->numConsumers.load() > 1) {
        // Let another consumer take the entry while this one waits.
        txnQueue->fifoQunlock(txnQueue);
        txnQueue->fifoQpostNext(txnQueue);
        if ((rc = s->sessLock(s, SESS_GETLOCK)) != 0) {
          broken = true;
          break;
        }
        // The lock was wanted only as a way to wait. The entry may be gone by now, so the loop
        // starts over.
        s->sessLock(s, SESS_FREELOCK);
        continue;
      }
      // Alone: wait for the session, but not while keeping the queue's
      // lock, which a producer holding the session needs to post an entry.
      txnQueue->fifoQunlock(txnQueue);
      if ((rc = s->sessLock(s, SESS_GETLOCK)) != 0) {
        broken = true;
        break;
      }
      // The session is now held first and the queue second, so the queue's lock is only tried. On
      // success the state is the same as after a free session: both locks held.
      int qr = fifoQlockIfAvailable(txnQueue);
      if (qr != 0) {
        s->sessLock(s, SESS_FREELOCK);
        if (qr == 1) continue;  // another consumer took it meanwhile
        rc = qr;
        broken = true;
        break;
      }
      lr = 0;
    }
    if (lr != 0) {
      txnQueue->fifoQunlock(txnQueue);
      rc = lr;
      broken = true;
      break;
    }
    locked = true;
    rc = bacOps()->checkSession(s, 0);
    if (rc != 0) {
      txnQueue->fifoQunlock(txnQueue);
      broken = true;
      break;
    }
    void* e = nullptr;
    // No unlock of the queue follows on any path from here: the loop relies on this call to end
    // the queue's lock.
    rc = txnQueue->fifoQgetNext(txnQueue, &e);
    if (rc != 0) {
      broken = true;
      break;
    }
    if (!e) {
      s->sessLock(s, SESS_FREELOCK);
      locked = false;
      continue;
    }
    current = static_cast<txnEntry*>(e);
    if (isEndToken(e)) {
      current = nullptr;
      if (held) {
        // An entry still on hold has nothing after it to settle it, so it is sent for with no new
        // entry. The code is then replaced by 0, but a real failure has already been stored by
        // bacHandleTxnResult.
        txnEntry* h = held;
        bacOps()->conSend(context, nullptr, h);
        held = nullptr;
        rc = bacHandleTxnResult(controller, context, h, (int)h->result);
        if (rc == RC_TXN_HOLD) bacOps()->release(context, h, RC_TXN_RELEASED);  // nothing follows it
      }
      rc = 0;
      break;
    }
    TRACE(TR_TXN, "Consumer txn entry is: %p\n", e);
    if (current->txnKind == TXN_KIND_IMAGE) {
      // The image sender releases the entry itself, whatever its outcome.
      rc = bacOps()->imageSend(context, current);
      current = nullptr;
      if (rc != 0 && rc != 140) {
        controller->bacFlag(20);
        controller->bacSetFirstFailure(rc, nullptr);
        controller->bacAbort();
        break;
      }
    } else {
      txnEntry* h = held;
      bacOps()->conSend(context, current, h);
      if (h) {
        held = nullptr;
        last = bacHandleTxnResult(controller, context, h, (int)h->result);
        // Still undecided (the entry after it was empty): keep holding it.
        if (last == RC_TXN_HOLD) {
          held = h;
          last = 140;
        }
      }
      txnEntry* mine = current;
      current = nullptr;
      rc = bacHandleTxnResult(controller, context, mine, (int)mine->result);
      if (rc == RC_TXN_HOLD) {
        held = mine;
      } else if (rc != 140 || last != 140) {
        // Either entry can stop the consumer. If the held one failed with 12 and the current one
        // was settled with 140, the thread ends with 12.
        if (rc == 140) rc = last;
        break;
      }
    }
    s->sessLock(s, SESS_FREELOCK);
    locked = false;
  }
  if (locked) s->sessLock(s, SESS_FREELOCK);
  current = nullptr;
  // Send failures were recorded where they were handled. An entry passed back for another consumer
  // also ends the loop with a code, but must not fail the backup, so broken is tested and not rc
  // alone.
  if (broken && rc != 0) {
    controller->bacFlag(20);
    controller->bacSetFirstFailure(rc, nullptr);
    controller->bacAbort();
  }
  return rc;
}

}  // namespace

// Settles one entry and tells the consumer how to go on: RC_TXN_HOLD leaves the entry with the
// caller, 140 means released and continue, anything else means stop. Except on hold, the caller
// must not touch the entry again.
int bacHandleTxnResult(DccBackupController* ctl, txnConsumer* c, txnEntry* entry, int rc) {
  if (rc == 0 || rc == 140) {
    if (entry->vote == TXN_VOTE_DEFERRED) return RC_TXN_HOLD;
    bacOps()->release(c, entry, rc);
    return 140;
  }
  if (rc == RC_TXN_EXCEED_MAX_MP) {
    // With two consumers the entry goes back to the queue for the other, this one ends, and code
    // 20 stops new ones. With one there is nobody to take it, so the code becomes 12 and fails the
    // backup like any other error.
    if (ctl->numConsumers.load() > 1) {
      ctl->bacFlag(20);
      FifoQueue* q = ctl->bacGetQueue(0);
      if (q && q->fifoQpush(q, entry, 1) == 0) return RC_TXN_EXCEED_MAX_MP;
      bacOps()->release(c, entry, RC_TXN_RELEASED);
      return RC_TXN_EXCEED_MAX_MP;
    }
    TRACE(TR_GENERAL, "Last consumer received ABORT_EXCEED_MAX_MP.\n");
    rc = 12;
  }
  ctl->bacFlag(20);
  ctl->bacSetFirstFailure(rc, nullptr);
  bacOps()->release(c, entry, rc);
  ctl->bacAbort();
  return rc;
}

unsigned DccTxnConsumerRun(void* arg) {
  auto* start = static_cast<bacThreadStart*>(arg);
  DccBackupController* ctl = start->controller;
  TransitClear transit{&ctl->consumerInTransit};
  auto* c = new (std::nothrow) DccTxnConsumer();
  if (!c) {
    BXM_FREE(start);
    return workerFailed(ctl, 102);
  }
  c->controller = ctl;
  c->session = start->session;
  c->txnQueue = start->txnQueue;
  ThreadManager* m = start->threadManager;
  m->thrdSetInfo(m, DccTxnConsumer::Cleanup, c);
  TRACE(TR_ENTER, "Entering --> DccTxnConsumer::Run\n");
  const int n = ctl->bacAdjustCount(BAC_CONSUMERS, 1);
  c->counted = 1;
  ctl->bacFlag(12);
  // Before the wait for work: its creator may be the producer that brings it.
  if (m->thrdStarted) m->thrdStarted(m);

  auto fail = [&](unsigned rc) {
    BXM_FREE(start);
    return rc;
  };
  // Waits for an entry before opening a session, so a consumer that gets no work never signs on.
  // The entry is not taken here, only the lock is released; ConsumeTxns fetches it.
  int rc = c->txnQueue->fifoQgetNextWaitNoTS(c->txnQueue);
  if (rc != 0) return fail((unsigned)rc);
  c->txnQueue->fifoQunlock(c->txnQueue);
  if (isEndToken(c->txnQueue->fifoQpeek(c->txnQueue))) {
    if (c->session) c->session = nullptr;  // never joined
    return fail(0);
  }

  if (!c->session) {
    sess* own = openWorkerSession(start, &rc);
    if (!own && rc == -1) return fail(workerFailed(ctl, -1));
    if (!own) {
      if (n > 1) return fail((unsigned)rc);
      if (!start->mainSession || start->mainSession->sessAddSharingThread(start->mainSession) != 0)
        return fail(workerFailed(ctl, -1));
      c->session = start->mainSession;
      ctl->bacFlag(20);  // no further consumers
    } else {
      c->session = own;
    }
  } else if (c->session->sessAddSharingThread(c->session) != 0) {
    c->session = nullptr;
    return fail(workerFailed(ctl, -1));
  }
  // Freed for good, so the returns below use workerFailed directly and no longer fail().
  BXM_FREE(start);

  DccTaskStatus* ts = ctl->bacGetTaskStatus();
  c->tasklet = ts ? ts->ccAddTasklet(c->session, 1) : nullptr;
  if (!c->tasklet) return workerFailed(ctl, 102);

  optionBlock* ob = optGetCurrentOptionBlock();
  // The delta object is made only when both the client option and the session's mode ask for it.
  if (ob && ob->subfileBackup == 1 && c->session->sessGetUChar(c->session, SA_DELTAMODE) == subfileBackup_CD) {
    int dcRc = 0;
    c->dc = dc_NewDcObj(c->session, 2, &dcRc);
    if (dcRc == 102) {
      ts->ccDeleteTasklet(c->tasklet);
      c->tasklet = nullptr;
      return workerFailed(ctl, 102);
    }
    // Apart from 102, a failure costs only the adaptive subfile backup, and the consumer goes on
    // without the object. -1001 and 922 pass without a message.
    if (dcRc != 0 && dcRc != -1001 && dcRc != 922) {
      LogMsg("Unable to use adaptive subfile backup: \n");
      unsigned msg = 13029;
      if (dcRc == -1006 || dcRc == -1009) msg = 13024;
      else if (dcRc == -1000) msg = 13025;
      else if (dcRc == -1060) msg = 13027;
      // Only the general message takes the code as an insert: -1009 logs 13024 alone, while an
      // unlisted -5 logs 13029 with -5.
      if (msg == 13029) traceLogErrorMsg(ORVA_FILE, __LINE__, TR_GENERAL, msg, dcRc);
      else traceLogErrorMsg(ORVA_FILE, __LINE__, TR_GENERAL, msg);
      if (c->dc) dc_FreeDcObj(c->dc);
      c->dc = nullptr;
    }
  }
  c->context = bacOps()->conCreate(c->session, ccStatusCallback, c->tasklet, 0, c->dc);
  if (!c->context) {
    ts->ccDeleteTasklet(c->tasklet);
    c->tasklet = nullptr;
    return workerFailed(ctl, 102);
  }
  c->dc = nullptr;  // the context owns it now
  // Reported only now that the context exists. The guard is then disarmed so that the end of this
  // thread cannot clear the flag of a consumer started later.
  ctl->bacFlag(18);
  ctl->bacFlag(19);
  transit.flag = nullptr;
  rc = c->ConsumeTxns();
  ts->ccDeleteTasklet(c->tasklet);
  c->tasklet = nullptr;
  return (unsigned)rc;
}
