// The backup controller: one per backup command.  It owns the spec queue
// and the transaction queue, starts the producer threads (specs into
// transactions), the consumer threads (transactions to the server) and the
// performance monitor, and gathers their status.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include "badriver.h"
#include "fifoq.h"
#include "taskstat.h"
#include "thrdmgr.h"

struct sess;
struct sessionContext;
struct fileSpec;
struct txnEntry;
struct txnConsumer;
struct dcObject;
struct optionBlock;
class DccBackupController;

// The queue value that ends the thread that takes it; never freed.
#define BA_END_TOKEN FIFOQ_END_TOKEN

// bacAdjustCount kinds.
enum { BAC_PRODUCERS = 2, BAC_OWNSESSIONS = 3, BAC_PRODUCERSESSIONS = 4, BAC_CONSUMERS = 5 };
// bacRequestThread kinds.
enum { BAC_REQ_PRODUCER = 9, BAC_REQ_CONSUMER = 10 };
// bacInitFlag bits.
#define BAC_INIT_CONSUMER_OWN_SESSION 0x1
#define BAC_INIT_NO_MORE_PRODUCERS 0x2

// Statistics kinds a driver passes to bacInit.
enum { BAC_STATS_SELECTIVE = 0, BAC_STATS_INCREMENTAL = 1, BAC_STATS_ARCHIVE = 3, BAC_STATS_IMAGE = 10,
       BAC_STATS_IMAGE_INCR = 11, BAC_STATS_EXPIRE = 12 };

// What a new worker thread is handed; the thread frees it.
struct bacThreadStart {
  DccBackupController* controller;
  ThreadManager* threadManager;
  sess* session;
  sess* mainSession;
  sessionContext* savedContext;
  FifoQueue* txnQueue;
  FifoQueue* specQueue;
  std::atomic<int>* isBaCFinished;
  int monitorPeriod;
  uint32_t bacInitFlag;
  int spare;
};

typedef unsigned (*bacThreadFn)(void* startRecord);

class DccBackupController {
 public:
  DccBackupController();
  virtual ~DccBackupController();
  virtual int bacSetFirstFailure(int rc, fileSpec* spec);
  virtual fileSpec* bacGetFailedFileSpec();
  virtual int bacAdjustCount(int kind, int delta);
  virtual int bacFlag(int code);
  virtual int bacRequestThread(int kind);
  virtual int bacStartThread(bacThreadFn startFunction, const char* name, sess* session);
  virtual FifoQueue* bacGetQueue(int which);
  virtual void bacSetStatusOutput(DccStatusOutputBase* output, int showStats, int32_t kind, int scheduled);

  int bacInit(ThreadManager* threadManager, std::atomic<int>* finished, sess* mainSession, sess* producerSession,
              uint32_t flags, int resourceUtilization, int32_t statsKind);
  int bacRequestHandler(sess* session, const baSpec* spec);
  int bacPumpStatus();
  DccTaskStatus* bacGetTaskStatus() { return taskStatus; }
  void bacAbort();

  std::atomic<int> firstFailureRc{0};
  std::atomic<int> failedSpecs{0};  // specs whose preparation failed (reported, the backup went on)
  fileSpec* failedFileSpec = nullptr;
  sess* producerSession = nullptr;
  sess* mainSession = nullptr;
  std::atomic<int> numProducers{0};
  int maxProducerThreads = 0;
  std::atomic<int> producersWithOwnSession{0};
  std::atomic<int> producerSessions{0};
  std::atomic<int> numConsumers{0};
  std::atomic<unsigned> stateChanges{0};  // workers counted out, the last spec queued or taken: what the monitor acts on
  int monitorPeriod = 0;
  int specQueueLimit = -1;
  std::atomic<uint32_t> bacInitFlag{0};
  std::atomic<int>* isBaCFinished;
  ThreadManager* threadManager = nullptr;
  FifoQueue* txnQueue = nullptr;
  FifoQueue* specQueue = nullptr;
  sessionContext* savedContext = nullptr;
  std::atomic<int> allSpecsQueued{0};    // flag word 8
  std::atomic<int> consumerStarted{0};   // 11/12
  std::atomic<int> producerStarted{0};   // 13/14
  std::atomic<int> monitorRunning{0};    // 15/16
  std::atomic<int> consumerReady{0};     // 17/18
  std::atomic<int> consumerInTransit{0};
  std::atomic<int> consumerInError{0};
  std::atomic<int> producerInTransit{0};
  std::atomic<int> aborted{0};
  DccTaskStatus* taskStatus = nullptr;

  // The session layer's threshold before bacInit moved it, put back at
  // delete (-1: not moved), so that one backup does not bind the next.
  int savedSessionThreshold = -1;
  std::mutex failMutex;  // firstFailureRc with failedFileSpec
};

// Sessions table row of bacInit.
struct bacSessionRow {
  int sessionThreshold;
  int producers;
  int period;
};
extern const bacSessionRow bacSessionsTable[11];

// The worker threads' start functions (the monitor's is in bamonitor.h).
unsigned DccTxnProducerRun(void* startRecord);
unsigned DccTxnConsumerRun(void* startRecord);

// What the worker threads call of the units around them; tests replace
// entries (null entries, or a null table, are the real operations).
struct bacWorkerOps {
  sess* (*newSession)(optionBlock* options);
  int (*checkSession)(sess* s, int mode);
  incrDriver* (*createDriver)(sess* s, engStatusCallback callback, void* tasklet);
  void (*freeDriver)(incrDriver* driver);
  int (*processSpec)(incrDriver* driver, baSpec* spec);
  txnConsumer* (*conCreate)(sess* s, engStatusCallback callback, void* tasklet, int spare, dcObject* dc);
  void (*conDestroy)(txnConsumer* c);
  void (*conSend)(txnConsumer* c, txnEntry* entry, txnEntry* held);
  int (*imageSend)(txnConsumer* c, txnEntry* entry);
  int (*release)(txnConsumer* c, txnEntry* entry, int result);
};
void bacInstallWorkerOps(const bacWorkerOps* ops);
const bacWorkerOps* bacOps();

// The one-second step of the monitor and of the controller's wait for the
// end (tests shorten it); returns the previous value.
int bacSetTickMs(int ms);
int bacTickMs();

// One transaction's result as the consumer loop handles it: 194 hold, 140
// go on, 41 retire this consumer, anything else end with it.
int bacHandleTxnResult(DccBackupController* controller, txnConsumer* c, txnEntry* entry, int rc);
