/*
 * Steers the worker threads of one backup from a loop on a thread of its own. Run builds the
 * object; baPfmThread takes over the start record, waits for the controller's start flags and
 * enters Monitor, which calls Step on a tick or a state change. Step reads the thread counts and
 * queue heads, deals out end tokens and, once a period, lets the two Evaluate methods ask for or
 * retire workers by queue wait time. The counts live in the controller. The destructor, reached
 * through CleanupThread, waits for both counts to be zero before it reports the finish.
 */
#include "bamonitor.h"
#include <chrono>
#include <new>
#include "bacontrol.h"
#include "bxmem.h"
#include "fifoq.h"
#include "psthread.h"
#include "thrdmgr.h"
#include "tickwait.h"
#include "trace.h"
#include "txncons.h"

namespace {
bool headGone(void* e) { return !e || e == BA_END_TOKEN; }
// Every bit of the pointer: a 32-bit word would lose the upper half.
unsigned long hx(const void* p) { return (unsigned long)(uintptr_t)p; }
}  // namespace

unsigned DccBaPerformanceMonitorRun(void* startRecord) { return DccBaPerformanceMonitor::Run(startRecord); }

// The start record belongs to this call chain: it is freed here when the allocation fails,
// otherwise by baPfmThread.
unsigned DccBaPerformanceMonitor::Run(void* startRecord) {
  TRACE(TR_ENTER, "Entering --> DccBaPerformanceMonitor::Run\n");
  auto* start = static_cast<bacThreadStart*>(startRecord);
  auto* m = new (std::nothrow) DccBaPerformanceMonitor();
  if (!m) {
    BXM_FREE(start);
    return 102;
  }
  return m->baPfmThread(start);
}

// With t = 30 the period is 6 ticks and the thresholds are 30000 and -30000. A t below 5 divides
// to 0 and is lifted to 1.
void DccBaPerformanceMonitor::SetPeriod(int t) {
  period = t / 5 < 1 ? 1 : t / 5;
  consumerThreshold = t * 1000;
  producerThreshold = -t * 1000;
}

unsigned DccBaPerformanceMonitor::baPfmThread(bacThreadStart* start) {
  TRACE(TR_ENTER, "Entering --> DccBaPerformanceMonitor::baPfmThread\n");
  SetPeriod(start->monitorPeriod);
  controller = start->controller;
  isBaCFinished = start->isBaCFinished;
  threadManager = start->threadManager;
  txnQueue = start->txnQueue;
  specQueue = start->specQueue;
  BXM_FREE(start);
  // Registered before the waits below, because CleanupThread holds the one delete of this object.
  threadManager->thrdSetInfo(threadManager, CleanupThread, this);
  txnQueue->fifoQraiseLimit(txnQueue, BAM_TXNQ_LIMIT_DROP);
  if (threadManager->thrdStarted) threadManager->thrdStarted(threadManager);
  // Flags 11 and 13 together, or 23 alone, end the wait.
  auto started = [this] { return (controller->bacFlag(11) && controller->bacFlag(13)) || controller->bacFlag(23); };
  while (!started()) bacWaitFor(bacTickMs(), started);
  controller->bacFlag(16);
  return (unsigned)Monitor();
}

int DccBaPerformanceMonitor::Monitor() {
  TRACE(TR_ENTER, "Entering --> DccBaPerformanceMonitor::Monitor\n");
  auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(bacTickMs());
  // Changes seen by the last look; those made before the first wait count.
  unsigned seen = 0;
  for (;;) {
    // A second, or less when a worker ends or the last spec is queued in
    // it: the end tokens and the finish need not wait for the next second.
    bacWaitUntil(next, [&] { return controller->stateChanges.load() != seen; });
    // Read before Step, so that a change made while Step runs differs from seen and ends the next
    // wait at once.
    seen = controller->stateChanges.load();
    const bool tick = std::chrono::steady_clock::now() >= next;
    // Counted from now and not from the old deadline, so a late look is not followed by a burst of
    // ticks.
    if (tick) next = std::chrono::steady_clock::now() + std::chrono::milliseconds(bacTickMs());
    if (Step(tick)) return 0;
  }
}

int DccBaPerformanceMonitor::Step(bool tick) {
  if (tick) ++i;
  const int consumers = controller->bacAdjustCount(BAC_CONSUMERS, 0);
  const int producers = controller->bacAdjustCount(BAC_PRODUCERS, 0);
  // The evaluations get these heads, taken before the code below inserts or removes anything.
  void* txnHead = txnQueue->fifoQpeek(txnQueue);
  void* specHead = specQueue->fifoQpeek(specQueue);
  TRACE(TR_PFM, "consumers: %d, producers: %d, on txnQ: %d, on baSpecQ %d.\n", consumers, producers,
        txnQueue->fifoQcount(txnQueue), specQueue->fifoQcount(specQueue));

  if (consumers == 0 && producers == 0) {
    if (!threadManager->thrdHasChildren(threadManager)) return 1;
    TRACE(TR_PFM, "ERROR - lost track of number of threads.\n");
    if (!txnHead) {
      txnQueue->fifoQraiseLimit(txnQueue, 1);
      txnQueue->fifoQinsert(txnQueue, BA_END_TOKEN);
    }
    if (!specHead) specQueue->fifoQinsert(specQueue, BA_END_TOKEN);
  }
  if (producers == 0 && first == 1) {
    first = 0;
    if (consumers >= 0) {
      // One token for each consumer and one over: 3 consumers get 4. The limit grows by one before
      // each insert to make room, and first keeps this from happening twice.
      for (int k = 0; k < consumers + 1; ++k) {
        TRACE(TR_PFM, "Placing death token on txn Q.\n");
        txnQueue->fifoQraiseLimit(txnQueue, 1);
        txnQueue->fifoQinsert(txnQueue, BA_END_TOKEN);
        txnQueue->fifoQpostNext(txnQueue);
      }
    }
  }
  bool skipDrain = false;
  if (!specHead && controller->bacFlag(7)) {
    if (producers <= 0) {
      skipDrain = true;
    } else {
      // One token per producer, dealt again on a later look that finds the queue empty while
      // producers remain.
      for (int k = 0; k < producers; ++k) {
        TRACE(TR_PFM, "Placing death token on ba Spec Q.\n");
        specQueue->fifoQinsert(specQueue, BA_END_TOKEN);
        specQueue->fifoQpostNext(specQueue);
      }
    }
  }
  if (!skipDrain && producers > 0 && consumers == 0) {
    // Nobody sends any more: free what waits so that blocked producers end.
    controller->bacAbort();
    // The peek comes first so that the waiting get is not entered on an empty queue. Entries are
    // released, end tokens just dropped.
    while (txnQueue->fifoQpeek(txnQueue)) {
      void* e = nullptr;
      if (txnQueue->fifoQgetNextWait(txnQueue, &e) != 0) break;
      if (e && e != BA_END_TOKEN) bacOps()->release(nullptr, static_cast<txnEntry*>(e), RC_TXN_RELEASED);
    }
  }
  // The balance is judged on whole seconds only.
  if (!tick || i < period) return 0;
  i = 0;
  EvaluateTxnQueue(txnHead, consumers);
  EvaluateSpecQueue(specHead, producers);
  return 0;
}

void DccBaPerformanceMonitor::EvaluateTxnQueue(void* txnHead, int consumers) {
  int32_t w = txnQueue->fifoQgetWaitTime(txnQueue);
  TRACE(TR_PFM, "Txn queue wait time is: %d, consumer threshold: %d, producer threshold: %d.\n", w,
        consumerThreshold, producerThreshold);
  TRACE(TR_PFM, "Current txn Q entry is %lx, previous entry is %lx\n", hx(txnHead), hx(prevTxn));
  // An unchanged head since the last period means nothing was taken, which counts like a wait time
  // below the producer threshold.
  if (w < producerThreshold || txnHead == prevTxn) {
    if (controller->bacRequestThread(BAC_REQ_CONSUMER) == 1) {
      txnQueue->fifoQraiseLimit(txnQueue, 3);
      // The end tokens were dealt out before this consumer existed, so it needs one of its own.
      if (first == 0) txnQueue->fifoQinsert(txnQueue, BA_END_TOKEN);
    }
  } else if (w > consumerThreshold && first == 1 && consumers > 1) {
    txnQueue->fifoQraiseLimit(txnQueue, -3);
    txnQueue->fifoQinsert(txnQueue, BA_END_TOKEN);
    // Retiring a consumer makes adding one harder: with t = 30 the threshold goes from -30000 to
    // -36000.
    producerThreshold -= 1000 * period;
  } else {
    // Without a change of threads an eighth is taken off: 800 loses 100. The other branches take
    // off the whole value read.
    w = w / 8;
  }
  TRACE(TR_PFM, "Txn queue change is %d\n", -w);
  txnQueue->fifoQaddWaitTime(txnQueue, -w);
  // An empty queue is stored as BAM_NO_HEAD, so a null head in the next period does not pass for a
  // stuck one.
  prevTxn = headGone(txnHead) ? BAM_NO_HEAD : txnHead;
}

void DccBaPerformanceMonitor::EvaluateSpecQueue(void* specHead, int producers) {
  int32_t s = specQueue->fifoQgetWaitTime(specQueue);
  TRACE(TR_PFM, "Current ba Spec Q entry is %lx, previous entry is %lx\n", hx(specHead), hx(prevSpec));
  if (specHead) {
    if (specHead == prevSpec) controller->bacRequestThread(BAC_REQ_PRODUCER);
    prevSpec = specHead == BA_END_TOKEN ? BAM_NO_HEAD : specHead;
  } else {
    // The last producer is not retired here, however long the queue has been idle.
    if (s > consumerThreshold && producers > 1) specQueue->fifoQinsert(specQueue, BA_END_TOKEN);
    else s = s / 8;
    prevSpec = BAM_NO_HEAD;
  }
  specQueue->fifoQaddWaitTime(specQueue, -s);
  specQueue->fifoQpostNext(specQueue);
  txnQueue->fifoQpostSpace(txnQueue);
  if (controller->bacFlag(17) == 1) txnQueue->fifoQpostNext(txnQueue);
}

DccBaPerformanceMonitor::~DccBaPerformanceMonitor() {
  // No controller means baPfmThread did not get to run, so there are no workers to wait for.
  if (!controller) return;
  for (;;) {
    const int consumers = controller->bacAdjustCount(BAC_CONSUMERS, 0);
    const int producers = controller->bacAdjustCount(BAC_PRODUCERS, 0);
    if (consumers == 0 && producers == 0) break;
    TRACE(TR_PFM, "consumers: %d, producers: %d.\n", consumers, producers);
    bacWaitFor(bacTickMs(), [this] {
      return controller->bacAdjustCount(BAC_CONSUMERS, 0) == 0 && controller->bacAdjustCount(BAC_PRODUCERS, 0) == 0;
    });
  }
  TRACE(TR_PFM, "Setting isBaCFinishedP to true\n");
  // Stored after the workers are gone and before the wake-up, so that a woken waiter finds the
  // word set.
  if (isBaCFinished) isBaCFinished->store(1);
  bacWakeWaiters();
}

void DccBaPerformanceMonitor::CleanupThread(void* monitor) {
  TRACE(TR_ENTER, "Entering --> DccBaPerformanceMonitor::CleanupThread\n");
  delete static_cast<DccBaPerformanceMonitor*>(monitor);
}
