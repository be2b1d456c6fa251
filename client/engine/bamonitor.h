// The backup performance monitor: one thread per backup that watches the
// spec and transaction queues once a tick, adds or retires producer and
// consumer threads from the queues' wait times every period, hands out the
// end tokens and, after every worker ended, sets the controller's finished
// word.
#pragma once
#include <atomic>
#include <cstdint>

class DccBackupController;
struct FifoQueue;
struct ThreadManager;
struct bacThreadStart;

// The queue value the monitor uses for "nothing seen at the head".
#define BAM_NO_HEAD ((void*)(intptr_t)-3)
// What baPfmThread takes off the transaction queue's limit (100,000 to 4).
#define BAM_TXNQ_LIMIT_DROP (-99996)

class DccBaPerformanceMonitor {
 public:
  DccBaPerformanceMonitor() = default;
  virtual ~DccBaPerformanceMonitor();

  static unsigned Run(void* startRecord);
  unsigned baPfmThread(bacThreadStart* start);
  int Monitor();
  static void CleanupThread(void* monitor);

  // One look of Monitor (without its wait); tick: a whole second has
  // passed, which counts toward the period.  1 when the monitor ends.
  int Step(bool tick = true);
  // The two evaluations of a period.
  void EvaluateTxnQueue(void* txnHead, int consumers);
  void EvaluateSpecQueue(void* specHead, int producers);

  DccBackupController* controller = nullptr;
  int32_t consumerThreshold = 0;
  int32_t producerThreshold = 0;
  int32_t period = 1;
  std::atomic<int>* isBaCFinished = nullptr;
  ThreadManager* threadManager = nullptr;
  FifoQueue* txnQueue = nullptr;
  FifoQueue* specQueue = nullptr;

  // Loop state.
  int i = 0;
  int first = 1;
  void* prevTxn = BAM_NO_HEAD;
  void* prevSpec = BAM_NO_HEAD;
  // Set the thresholds and period from T (seconds).
  void SetPeriod(int t);
};

unsigned DccBaPerformanceMonitorRun(void* startRecord);
