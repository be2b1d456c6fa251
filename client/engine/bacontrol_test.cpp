// The backup controller: the sessions table of bacInit, the consumer's
// result handling, the monitor's arithmetic and a whole run of producer,
// consumer and monitor threads over test doubles of the driver and the
// transaction consumer.
#include "bacontrol.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include "bamonitor.h"
#include "enginetest.h"
#include "fifoq.h"
#include "fspec.h"
#include "sess.h"
#include "taskstat.h"
#include "thrdmgr.h"
#include "txncons.h"

namespace {

// Ends the process instead of letting a broken wait hang the suite.
class Watchdog {
 public:
  explicit Watchdog(int seconds) {
    thread_ = std::thread([this, seconds] {
      std::unique_lock<std::mutex> g(m_);
      if (!cv_.wait_for(g, std::chrono::seconds(seconds), [this] { return done_; })) {
        fprintf(stderr, "watchdog: the test did not end within %d s\n", seconds);
        std::_Exit(3);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> g(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// ---- doubles ----
struct Recorder {
  std::mutex m;
  std::vector<std::pair<txnEntry*, int>> released;
  std::vector<txnEntry*> sent;
  std::atomic<int> specs{0};
  int entriesPerSpec = 3;
  uint32_t sendResult = 0;
  std::vector<txnEntry*> owned;
  int released125() {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    for (auto& r : released) n += r.second == RC_TXN_RELEASED;
    return n;
  }
};
Recorder* gRec = nullptr;

int okCheck(sess*, int) { return 0; }
int releaseDouble(txnConsumer*, txnEntry* e, int rc) {
  std::lock_guard<std::mutex> g(gRec->m);
  gRec->released.push_back({e, rc});
  return 0;
}
void sendDouble(txnConsumer*, txnEntry* e, txnEntry* held) {
  std::lock_guard<std::mutex> g(gRec->m);
  if (e) {
    e->result = gRec->sendResult;
    gRec->sent.push_back(e);
  }
  if (held) held->result = 0;
}
txnConsumer* conCreateDouble(sess* s, engStatusCallback, void*, int, dcObject*) {
  auto* c = new txnConsumer{};
  c->session = s;
  return c;
}
void conDestroyDouble(txnConsumer* c) { delete c; }
incrDriver* driverDouble(sess* s, engStatusCallback cb, void* tasklet) {
  auto* d = new incrDriver{};
  d->session = s;
  d->callback = cb;
  d->tasklet = tasklet;
  return d;
}
void freeDriverDouble(incrDriver* d) { delete d; }
// Every spec becomes entriesPerSpec transactions on the queue.
int processDouble(incrDriver* d, baSpec*) {
  for (int i = 0; i < gRec->entriesPerSpec; ++i) {
    auto* e = new txnEntry{};
    e->vote = 1;
    {
      std::lock_guard<std::mutex> g(gRec->m);
      gRec->owned.push_back(e);
    }
    if (d->txnQueue->fifoQinsert(d->txnQueue, e) != 0) return 131;
  }
  ++gRec->specs;
  return 0;
}

// A thread manager whose threads never run: bacInit's starts are recorded.
std::vector<std::string> gStarted;
int fakeCreate(ThreadManager*, psThreadRoutine, void* arg, void*, const char* name) {
  gStarted.push_back(name);
  BXM_FREE(arg);
  return 0;
}
int fakeSetInfo(ThreadManager*, thrdExitCallbackFn, void*) { return 0; }

// The worker operations over the doubles above; a test changes the ones
// it is about.
bacWorkerOps workerDoubles() {
  bacWorkerOps ops{};
  ops.checkSession = okCheck;
  ops.release = releaseDouble;
  ops.conSend = sendDouble;
  ops.conCreate = conCreateDouble;
  ops.conDestroy = conDestroyDouble;
  ops.createDriver = driverDouble;
  ops.freeDriver = freeDriverDouble;
  ops.processSpec = processDouble;
  return ops;
}

class BacTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    sessionThreshold.store(SESS_THRESHOLD_DEFAULT);
    rec_ = std::make_unique<Recorder>();
    gRec = rec_.get();
    gStarted.clear();
    fake_.thrdCreate = fakeCreate;
    fake_.thrdSetInfo = fakeSetInfo;
    bacWorkerOps ops = workerDoubles();
    bacInstallWorkerOps(&ops);
    block()->passwordAccess = 1;  // no prompt: the threshold stays
  }
  void TearDown() override {
    for (sess* s : sessions_) delete_SessObj(s);
    bacInstallWorkerOps(nullptr);
    for (txnEntry* e : rec_->owned) delete e;
    gRec = nullptr;
    sessionThreshold.store(SESS_THRESHOLD_DEFAULT);
    EngineTest::TearDown();
  }
  sess* session(bool bit10) {
    sess* s = new_SessObj(block());
    EXPECT_NE(s, nullptr);
    unsigned char caps[16] = {};
    if (bit10) caps[10 / 8] |= (unsigned char)(0x80 >> (10 % 8));
    s->sessSetServerCaps(s, caps);
    EXPECT_EQ(s->sessServerSupports(s, SRVCAP_VERSION35) != 0, bit10);
    sessions_.push_back(s);
    return s;
  }
  std::unique_ptr<Recorder> rec_;
  ThreadManager fake_{};
  std::vector<sess*> sessions_;
};

// ---- bacInit ----

TEST_F(BacTest, SessionsTableByResourceUtilization) {
  struct Row {
    int ru;
    bool bit10;
    int threshold, producers, period;
  };
  const Row rows[] = {
      {0, true, 2, 1, 30},  {1, true, 1, 0, 45},  {2, true, 2, 1, 45},  {3, true, 3, 1, 45},
      {4, true, 3, 1, 30},  {5, true, 4, 2, 30},  {6, true, 4, 2, 20},  {7, true, 5, 2, 20},
      {8, true, 6, 3, 20},  {9, true, 7, 3, 20},  {10, true, 8, 4, 10}, {11, true, 11, 5, 10},
      {12, true, 12, 6, 10}, {15, true, 15, 7, 10},
      // Without capability bit 10 a value above 2 counts as 0.
      {0, false, 2, 1, 30}, {1, false, 1, 0, 45}, {2, false, 2, 1, 45}, {3, false, 2, 1, 30},
      {10, false, 2, 1, 30}, {15, false, 2, 1, 30},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("RESOURCEUTILIZATION " + std::to_string(r.ru) + (r.bit10 ? " bit 10" : " no bit 10"));
    gStarted.clear();
    sess* s = session(r.bit10);
    std::atomic<int> finished{7};
    {
      DccBackupController c;
      ASSERT_EQ(c.bacInit(&fake_, &finished, s, s, 1, r.ru, BAC_STATS_INCREMENTAL), 0);
      EXPECT_EQ(sessionThreshold.load(), r.threshold);
      EXPECT_EQ(c.maxProducerThreads, r.producers);
      EXPECT_EQ(c.producerSessions.load(), r.producers);
      EXPECT_EQ(c.monitorPeriod, r.period);
      EXPECT_EQ(c.bacInitFlag.load(), 1u);
      EXPECT_EQ(finished.load(), 0);
      EXPECT_EQ(gStarted, std::vector<std::string>({"B/A Txn Producer", "B/A Performance"}));
    }
    // The session layer's threshold is back for the next backup.
    EXPECT_EQ(sessionThreshold.load(), SESS_THRESHOLD_DEFAULT);
  }
}

TEST_F(BacTest, TestFlagsOverrideTheTable) {
  struct Row {
    bool threshold, timeout, maxProducers;
    int expThreshold, expPeriod, expMax, expSessions;
  };
  const Row rows[] = {
      {true, false, false, 9, 20, 3, 3},
      {false, true, false, 6, 4, 3, 3},
      {false, false, true, 6, 20, 1, 3},  // producerSessions keeps the row's value
      {true, true, true, 9, 4, 1, 3},
  };
  for (const Row& r : rows) {
    memset(testFlags, 0, sizeof testFlags);
    testFlags[TF_SESSTHRESHOLD] = {(unsigned char)r.threshold, 9};
    testFlags[TF_TIMEOUT] = {(unsigned char)r.timeout, 4};
    testFlags[TF_MAXPRODUCERS] = {(unsigned char)r.maxProducers, 1};
    sess* s = session(true);
    DccBackupController c;
    ASSERT_EQ(c.bacInit(&fake_, nullptr, s, s, 1, 8, BAC_STATS_SELECTIVE), 0);
    EXPECT_EQ(sessionThreshold.load(), r.expThreshold);
    EXPECT_EQ(c.monitorPeriod, r.expPeriod);
    EXPECT_EQ(c.maxProducerThreads, r.expMax);
    EXPECT_EQ(c.producerSessions.load(), r.expSessions);
  }
}

// A node whose password is prompted for: one session for everything.
TEST_F(BacTest, SingleSessionClientSharesTheMainSession) {
  sess* s = session(true);
  sessionThreshold.store(1);
  DccBackupController c;
  ASSERT_EQ(c.bacInit(&fake_, nullptr, s, nullptr, 1, 10, BAC_STATS_INCREMENTAL), 0);
  EXPECT_EQ(c.monitorPeriod, 60);
  EXPECT_EQ(c.maxProducerThreads, 1);
  EXPECT_EQ(c.producerSessions.load(), 1);
  EXPECT_EQ(c.producerSession, s);
  EXPECT_EQ(c.bacInitFlag.load() & BAC_INIT_CONSUMER_OWN_SESSION, 0u);
  EXPECT_EQ(sessionThreshold.load(), 1);
}

int failCreate(ThreadManager*, psThreadRoutine, void* arg, void*, const char*) {
  BXM_FREE(arg);
  return -1;
}

TEST_F(BacTest, FailedStartGives102AndClearsTheTransitFlag) {
  sess* s = session(true);
  fake_.thrdCreate = failCreate;
  DccBackupController c;
  EXPECT_EQ(c.bacInit(&fake_, nullptr, s, s, 1, 5, BAC_STATS_INCREMENTAL), 102);
  EXPECT_EQ(c.producerInTransit.load(), 0);
  // A later request is not blocked by the failed one.
  c.numProducers.store(1);
  EXPECT_EQ(c.bacRequestThread(BAC_REQ_PRODUCER), 0);
  EXPECT_EQ(c.producerInTransit.load(), 0);
}

// ---- the controller's small operations ----

TEST_F(BacTest, FirstFailureAndCountsAndFlags) {
  DccBackupController c;
  fileSpec* a = fmNewFileSpec("\\\\h\\c$", "\\dir", "\\a");
  fileSpec* b = fmNewFileSpec("\\\\h\\c$", "\\dir", "\\b");
  EXPECT_EQ(c.bacSetFirstFailure(13, a), 1);
  EXPECT_EQ(c.bacSetFirstFailure(12, b), 0);
  fmDeleteFileSpec(b);
  EXPECT_EQ(c.firstFailureRc.load(), 13);
  EXPECT_STREQ(c.bacGetFailedFileSpec()->ll, "\\a");

  DccBackupController d;
  fileSpec* empty = d.bacGetFailedFileSpec();
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty->fs, "");
  EXPECT_EQ(d.bacGetFailedFileSpec(), empty);

  EXPECT_EQ(c.bacAdjustCount(BAC_CONSUMERS, 2), 2);
  EXPECT_EQ(c.bacAdjustCount(BAC_CONSUMERS, 0), 2);
  EXPECT_EQ(c.bacAdjustCount(BAC_PRODUCERS, -1), -1);
  EXPECT_EQ(c.bacAdjustCount(7, 1), -1);
  EXPECT_EQ(c.bacFlag(11), 0);
  EXPECT_EQ(c.bacFlag(12), 1);
  EXPECT_EQ(c.bacFlag(11), 1);
  EXPECT_EQ(c.bacFlag(7), 0);
  EXPECT_EQ(c.bacFlag(8), 1);
  EXPECT_EQ(c.bacFlag(99), 1);
  EXPECT_EQ(c.bacFlag(23), 0);
  c.bacAbort();
  EXPECT_EQ(c.bacFlag(23), 1);
  EXPECT_EQ(c.bacGetQueue(2), nullptr);
}

// ---- one transaction's result ----

class ResultTest : public BacTest {
 protected:
  void SetUp() override {
    BacTest::SetUp();
    ctl_ = std::make_unique<DccBackupController>();
    ctl_->txnQueue = fifoQcreate();
    ctl_->taskStatus = new DccTaskStatus(nullptr);
    ASSERT_EQ(ctl_->taskStatus->ccInitTaskStatus(1), 0);
  }
  void TearDown() override {
    // Entries still queued are the test's own.
    void* e = nullptr;
    while (ctl_->txnQueue->fifoQpeek(ctl_->txnQueue)) ctl_->txnQueue->fifoQFlushing(ctl_->txnQueue, &e);
    ctl_.reset();
    BacTest::TearDown();
  }
  txnEntry* entry(uint8_t vote = 1) {
    auto* e = new txnEntry{};
    e->vote = vote;
    rec_->owned.push_back(e);
    return e;
  }
  std::unique_ptr<DccBackupController> ctl_;
};

TEST_F(ResultTest, CommitReleasesAndDeferredVoteHolds) {
  txnEntry* e = entry();
  EXPECT_EQ(bacHandleTxnResult(ctl_.get(), nullptr, e, 0), 140);
  ASSERT_EQ(rec_->released.size(), 1u);
  EXPECT_EQ(rec_->released[0].first, e);
  txnEntry* deferred = entry(TXN_VOTE_DEFERRED);
  EXPECT_EQ(bacHandleTxnResult(ctl_.get(), nullptr, deferred, 140), RC_TXN_HOLD);
  EXPECT_EQ(rec_->released.size(), 1u);  // held, not released
  EXPECT_EQ(ctl_->firstFailureRc.load(), 0);
  EXPECT_EQ(ctl_->aborted.load(), 0);
}

TEST_F(ResultTest, MountPointLimitGoesBackToTheQueueWhileAnotherConsumerRuns) {
  ctl_->numConsumers.store(2);
  txnEntry* other = entry();
  ASSERT_EQ(ctl_->txnQueue->fifoQinsert(ctl_->txnQueue, other), 0);
  txnEntry* e = entry();
  EXPECT_EQ(bacHandleTxnResult(ctl_.get(), nullptr, e, RC_TXN_EXCEED_MAX_MP), RC_TXN_EXCEED_MAX_MP);
  EXPECT_EQ(ctl_->txnQueue->fifoQpeek(ctl_->txnQueue), e);  // at the front, for another consumer
  EXPECT_EQ(ctl_->consumerInError.load(), 1);
  EXPECT_EQ(ctl_->firstFailureRc.load(), 0);
  EXPECT_EQ(ctl_->aborted.load(), 0);
  EXPECT_TRUE(rec_->released.empty());
}

TEST_F(ResultTest, LastConsumerFailsTheBackupWith12) {
  ctl_->numConsumers.store(1);
  txnEntry* e = entry();
  EXPECT_EQ(bacHandleTxnResult(ctl_.get(), nullptr, e, RC_TXN_EXCEED_MAX_MP), 12);
  EXPECT_EQ(ctl_->firstFailureRc.load(), 12);
  EXPECT_EQ(ctl_->aborted.load(), 1);
  EXPECT_EQ(ctl_->taskStatus->ccIsCancelled(), 1);
  ASSERT_EQ(rec_->released.size(), 1u);
  EXPECT_EQ(rec_->released[0].second, 12);
  EXPECT_EQ(ctl_->txnQueue->fifoQcount(ctl_->txnQueue), 0);
}

TEST_F(ResultTest, OtherFailureIsTheFirstFailureWithoutAName) {
  ctl_->numConsumers.store(2);
  EXPECT_EQ(bacHandleTxnResult(ctl_.get(), nullptr, entry(), 13), 13);
  EXPECT_EQ(bacHandleTxnResult(ctl_.get(), nullptr, entry(), 11), 11);
  EXPECT_EQ(ctl_->firstFailureRc.load(), 13);
  EXPECT_STREQ(ctl_->bacGetFailedFileSpec()->ll, "");
  EXPECT_EQ(ctl_->consumerInError.load(), 1);
  EXPECT_EQ(rec_->released.size(), 2u);
}

// What is left on the queues at deletion is released with 125, never
// sent; end tokens are skipped.
TEST_F(BacTest, DeletionDrainsBothQueues) {
  txnEntry* a = new txnEntry{};
  txnEntry* b = new txnEntry{};
  rec_->owned = {a, b};
  {
    DccBackupController c;
    c.txnQueue = fifoQcreate();
    c.specQueue = fifoQcreate();
    c.isBaCFinished->store(0);
    ASSERT_EQ(c.txnQueue->fifoQinsert(c.txnQueue, a), 0);
    ASSERT_EQ(c.txnQueue->fifoQinsert(c.txnQueue, BA_END_TOKEN), 0);
    ASSERT_EQ(c.txnQueue->fifoQinsert(c.txnQueue, b), 0);
    baSpec spec;
    baInitBackupSpec(&spec, fmNewFileSpec("\\\\h\\c$", "\\", "*"), BA_INCREMENTAL);
    ASSERT_EQ(c.bacRequestHandler(nullptr, &spec), 0);  // the copy goes on the queue
    traceFlags[TR_PFM] = 1;
  }
  traceFlags[TR_PFM] = 0;
  EXPECT_EQ(rec_->released125(), 2);
  EXPECT_TRUE(rec_->sent.empty());
  // The litter is traced with every bit of its pointer.
  const std::string t = enginetest::traced();
  for (txnEntry* e : {a, b}) {
    char line[64];
    snprintf(line, sizeof line, "Cleaning txnQ litter %lx.\n", (unsigned long)(uintptr_t)e);
    EXPECT_NE(t.find(line), std::string::npos) << line << t;
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(t, m, std::regex("Cleaning baSpecQ litter ([0-9a-f]+)\\.\n"))) << t;
  EXPECT_GT(std::stoull(m[1].str(), nullptr, 16), 0xFFFFFFFFull) << "a heap address cut to 32 bits";
}

// ---- the monitor's arithmetic ----

class CountingController : public DccBackupController {
 public:
  int bacRequestThread(int kind) override {
    requests.push_back(kind);
    return answer;
  }
  std::vector<int> requests;
  int answer = 1;
};

class MonitorTest : public BacTest {
 protected:
  void SetUp() override {
    BacTest::SetUp();
    ctl_ = std::make_unique<CountingController>();
    ctl_->txnQueue = fifoQcreate();
    ctl_->specQueue = fifoQcreate();
    m_.controller = ctl_.get();
    m_.txnQueue = ctl_->txnQueue;
    m_.specQueue = ctl_->specQueue;
    m_.threadManager = &fake_;
  }
  void TearDown() override {
    m_.controller = nullptr;  // nothing to wait for
    void* e = nullptr;
    while (ctl_->txnQueue->fifoQpeek(ctl_->txnQueue)) ctl_->txnQueue->fifoQFlushing(ctl_->txnQueue, &e);
    ctl_.reset();
    BacTest::TearDown();
  }
  int limit(FifoQueue* q) { return q->state->limit; }
  std::unique_ptr<CountingController> ctl_;
  DccBaPerformanceMonitor m_;
};

TEST_F(MonitorTest, PeriodAndThresholds) {
  struct Row {
    int t, period, consumer, producer;
  };
  for (const Row& r : {Row{60, 12, 60000, -60000}, Row{10, 2, 10000, -10000}, Row{4, 1, 4000, -4000}}) {
    m_.SetPeriod(r.t);
    EXPECT_EQ(m_.period, r.period);
    EXPECT_EQ(m_.consumerThreshold, r.consumer);
    EXPECT_EQ(m_.producerThreshold, r.producer);
  }
}

TEST_F(MonitorTest, WaitTimeDecaysBySevenEighthsTowardZero) {
  m_.SetPeriod(60);
  struct Row {
    int32_t w, after;
  };
  for (const Row& r : {Row{800, 700}, Row{-7, -7}, Row{-800, -700}, Row{7, 7}}) {
    ctl_->txnQueue->fifoQaddWaitTime(ctl_->txnQueue, r.w - ctl_->txnQueue->fifoQgetWaitTime(ctl_->txnQueue));
    m_.prevTxn = BAM_NO_HEAD;
    m_.EvaluateTxnQueue(nullptr, 2);
    EXPECT_EQ(ctl_->txnQueue->fifoQgetWaitTime(ctl_->txnQueue), r.after) << r.w;
  }
  EXPECT_TRUE(ctl_->requests.empty());
}

TEST_F(MonitorTest, AHeadUnchangedForAPeriodAsksForAConsumer) {
  m_.SetPeriod(10);
  txnEntry* e = new txnEntry{};
  rec_->owned.push_back(e);
  ASSERT_EQ(ctl_->txnQueue->fifoQinsert(ctl_->txnQueue, e), 0);
  const int before = limit(ctl_->txnQueue);
  m_.EvaluateTxnQueue(e, 1);
  EXPECT_TRUE(ctl_->requests.empty());
  EXPECT_EQ(m_.prevTxn, e);
  m_.EvaluateTxnQueue(e, 1);  // same head, wait time 0
  EXPECT_EQ(ctl_->requests, std::vector<int>({BAC_REQ_CONSUMER}));
  EXPECT_EQ(limit(ctl_->txnQueue), before + 3);
  EXPECT_EQ(ctl_->txnQueue->fifoQcount(ctl_->txnQueue), 1);  // producers still run: no end token

  // After the producers ended the new consumer gets its end token too.
  m_.first = 0;
  m_.EvaluateTxnQueue(e, 2);
  EXPECT_EQ(ctl_->txnQueue->fifoQcount(ctl_->txnQueue), 2);
  EXPECT_EQ(limit(ctl_->txnQueue), before + 6);
}

TEST_F(MonitorTest, QueueHeadsAreTracedWithWholePointers) {
  m_.SetPeriod(60);
  void* txnHead = reinterpret_cast<void*>((uintptr_t)0x12345678DEADBEEFull);
  void* specHead = reinterpret_cast<void*>((uintptr_t)0x0FEDCBA987654321ull);
  traceFlags[TR_PFM] = 1;
  m_.EvaluateTxnQueue(txnHead, 2);
  m_.EvaluateSpecQueue(specHead, 2);
  traceFlags[TR_PFM] = 0;
  const std::string t = enginetest::traced();
  EXPECT_NE(t.find("Current txn Q entry is 12345678deadbeef, previous entry is fffffffffffffffd\n"), std::string::npos)
      << t;
  EXPECT_NE(t.find("Current ba Spec Q entry is fedcba987654321, previous entry is fffffffffffffffd\n"),
            std::string::npos)
      << t;
  EXPECT_EQ(m_.prevTxn, txnHead);
  EXPECT_EQ(m_.prevSpec, specHead);
}

TEST_F(MonitorTest, ProducersWaitingAsksForAConsumerAndResetsTheWaitTime) {
  m_.SetPeriod(10);
  ctl_->txnQueue->fifoQaddWaitTime(ctl_->txnQueue, -10001);
  ctl_->answer = 0;  // refused: the limit stays
  const int before = limit(ctl_->txnQueue);
  m_.EvaluateTxnQueue(nullptr, 1);
  EXPECT_EQ(ctl_->requests, std::vector<int>({BAC_REQ_CONSUMER}));
  EXPECT_EQ(limit(ctl_->txnQueue), before);
  EXPECT_EQ(ctl_->txnQueue->fifoQgetWaitTime(ctl_->txnQueue), 0);
}

TEST_F(MonitorTest, StarvedConsumersAreRetiredButNeverTheLast) {
  m_.SetPeriod(60);
  ctl_->txnQueue->fifoQaddWaitTime(ctl_->txnQueue, 60001);
  const int before = limit(ctl_->txnQueue);
  m_.EvaluateTxnQueue(nullptr, 1);  // one consumer: kept, the wait time decays
  EXPECT_EQ(ctl_->txnQueue->fifoQcount(ctl_->txnQueue), 0);
  EXPECT_EQ(ctl_->txnQueue->fifoQgetWaitTime(ctl_->txnQueue), 60001 - 60001 / 8);

  ctl_->txnQueue->fifoQaddWaitTime(ctl_->txnQueue, 60001 - ctl_->txnQueue->fifoQgetWaitTime(ctl_->txnQueue));
  m_.EvaluateTxnQueue(nullptr, 2);
  EXPECT_EQ(ctl_->txnQueue->fifoQpeek(ctl_->txnQueue), BA_END_TOKEN);
  EXPECT_EQ(limit(ctl_->txnQueue), before - 3);
  EXPECT_EQ(m_.producerThreshold, -60000 - 12000);
  EXPECT_EQ(ctl_->txnQueue->fifoQgetWaitTime(ctl_->txnQueue), 0);
  EXPECT_EQ(m_.prevTxn, BAM_NO_HEAD);
}

TEST_F(MonitorTest, SpecQueueAddsAndRetiresProducers) {
  m_.SetPeriod(10);
  baSpec* spec = static_cast<baSpec*>(BXM_CALLOC(1, sizeof(baSpec)));
  ASSERT_EQ(ctl_->specQueue->fifoQinsert(ctl_->specQueue, spec), 0);
  m_.EvaluateSpecQueue(spec, 1);
  EXPECT_TRUE(ctl_->requests.empty());
  m_.EvaluateSpecQueue(spec, 1);
  EXPECT_EQ(ctl_->requests, std::vector<int>({BAC_REQ_PRODUCER}));
  void* taken = nullptr;
  ASSERT_EQ(ctl_->specQueue->fifoQFlushing(ctl_->specQueue, &taken), 0);
  BXM_FREE(taken);

  // Empty with producers waiting: one producer is kept.
  ctl_->specQueue->fifoQaddWaitTime(ctl_->specQueue, 10001);
  m_.EvaluateSpecQueue(nullptr, 1);
  EXPECT_EQ(ctl_->specQueue->fifoQcount(ctl_->specQueue), 0);
  EXPECT_EQ(ctl_->specQueue->fifoQgetWaitTime(ctl_->specQueue), 10001 - 1250);
  ctl_->specQueue->fifoQaddWaitTime(ctl_->specQueue, 10001 - ctl_->specQueue->fifoQgetWaitTime(ctl_->specQueue));
  m_.EvaluateSpecQueue(nullptr, 2);
  EXPECT_EQ(ctl_->specQueue->fifoQpeek(ctl_->specQueue), BA_END_TOKEN);
  EXPECT_EQ(ctl_->specQueue->fifoQgetWaitTime(ctl_->specQueue), 0);
}

TEST_F(MonitorTest, LastProducerGoneGivesConsumersPlusOneEndTokens) {
  m_.SetPeriod(60);
  ctl_->numConsumers.store(3);
  const int before = limit(ctl_->txnQueue);
  EXPECT_EQ(m_.Step(), 0);
  EXPECT_EQ(ctl_->txnQueue->fifoQcount(ctl_->txnQueue), 4);
  EXPECT_EQ(limit(ctl_->txnQueue), before + 4);
  EXPECT_EQ(m_.first, 0);
  EXPECT_EQ(m_.Step(), 0);  // only once
  EXPECT_EQ(ctl_->txnQueue->fifoQcount(ctl_->txnQueue), 4);
}

TEST_F(MonitorTest, AllSpecsQueuedEndsTheProducers) {
  m_.SetPeriod(60);
  ctl_->numProducers.store(2);
  ctl_->numConsumers.store(1);
  EXPECT_EQ(m_.Step(), 0);
  EXPECT_EQ(ctl_->specQueue->fifoQcount(ctl_->specQueue), 0);  // not final yet
  ctl_->bacFlag(8);
  EXPECT_EQ(m_.Step(), 0);
  EXPECT_EQ(ctl_->specQueue->fifoQcount(ctl_->specQueue), 2);
}

TEST_F(MonitorTest, ConsumersGoneAbortsAndReleasesWhatWaits) {
  m_.SetPeriod(60);
  ctl_->numProducers.store(1);
  for (int i = 0; i < 3; ++i) {
    auto* e = new txnEntry{};
    rec_->owned.push_back(e);
    ASSERT_EQ(ctl_->txnQueue->fifoQinsert(ctl_->txnQueue, e), 0);
  }
  EXPECT_EQ(m_.Step(), 0);
  EXPECT_EQ(ctl_->aborted.load(), 1);
  EXPECT_EQ(rec_->released125(), 3);
  EXPECT_EQ(ctl_->txnQueue->fifoQcount(ctl_->txnQueue), 0);
}

// A look between seconds (a worker ended) acts on the end of the work but
// neither counts toward the period nor judges the balance.
TEST_F(MonitorTest, AnEarlyLookNeitherCountsNorEvaluates) {
  m_.SetPeriod(5);  // a period of one second
  ctl_->numProducers.store(1);
  ctl_->numConsumers.store(1);
  ctl_->txnQueue->fifoQaddWaitTime(ctl_->txnQueue, -10001);
  EXPECT_EQ(m_.Step(false), 0);
  EXPECT_EQ(m_.Step(false), 0);
  EXPECT_EQ(m_.i, 0);
  EXPECT_TRUE(ctl_->requests.empty());
  EXPECT_EQ(ctl_->txnQueue->fifoQgetWaitTime(ctl_->txnQueue), -10001);
  EXPECT_EQ(m_.Step(true), 0);
  EXPECT_EQ(ctl_->requests, std::vector<int>({BAC_REQ_CONSUMER}));

  ctl_->numProducers.store(0);  // the end tokens do not wait for a second
  EXPECT_EQ(m_.Step(false), 0);
  EXPECT_EQ(ctl_->txnQueue->fifoQcount(ctl_->txnQueue), 2);
  EXPECT_EQ(m_.first, 0);
}

TEST_F(MonitorTest, EndsWhenNoWorkerAndNoChildIsLeft) {
  fake_.thrdHasChildren = [](ThreadManager*) { return 0; };
  m_.first = 0;
  EXPECT_EQ(m_.Step(), 1);
}

// ---- whole runs over the doubles ----

class RunTest : public BacTest {
 protected:
  void SetUp() override {
    BacTest::SetUp();
    tsdCleanUpFn table[THRD_KEY_COUNT] = {};
    thrdSetCreateDelay(1);
    mgr_ = new_ThreadManager(table);
    ASSERT_NE(mgr_, nullptr);
    oldTick_ = bacSetTickMs(5);
    dccSetLoopPause(5);
  }
  void TearDown() override {
    bacSetTickMs(oldTick_);
    dccSetLoopPause(1000);
    tsdCallCleanUps();
    tsdFinalClean();
    delete_ThreadManager(mgr_);
    thrdSetCreateDelay(THRD_CREATE_DELAY_MS);
    BacTest::TearDown();
  }
  // Queues n specs, marks the end and pumps until finished.  The finished
  // word outlives the call: the controller's deletion reads it.
  int run(DccBackupController& c, sess* s, int ru, int specs) {
    std::atomic<int>& finished = finished_;
    int rc = c.bacInit(mgr_, &finished, s, s, 1, ru, BAC_STATS_INCREMENTAL);
    if (rc != 0) return rc;
    for (int i = 0; i < specs; ++i) {
      baSpec spec;
      baInitBackupSpec(&spec, fmNewFileSpec("\\\\h\\c$", "\\", "*"), BA_INCREMENTAL);
      rc = c.bacRequestHandler(s, &spec);
      if (rc != 0) return rc;
    }
    c.bacFlag(8);
    rc = c.bacPumpStatus();
    EXPECT_EQ(finished.load(), 1);
    return rc;
  }
  ThreadManager* mgr_ = nullptr;
  int oldTick_ = 1000;
  std::atomic<int> finished_{0};
};

TEST_F(RunTest, OneSessionRunSendsEveryTransactionOnce) {
  Watchdog dog(60);
  sess* s = session(true);
  {
    DccBackupController c;
    EXPECT_EQ(run(c, s, 1, 2), 0);
    EXPECT_EQ(c.numProducers.load(), 0);
    EXPECT_EQ(c.numConsumers.load(), 0);
  }
  EXPECT_EQ(rec_->specs.load(), 2);
  EXPECT_EQ(rec_->sent.size(), 6u);
  EXPECT_EQ(rec_->released.size(), 6u);
  EXPECT_EQ(rec_->released125(), 0);
  EXPECT_EQ(sessionThreshold.load(), SESS_THRESHOLD_DEFAULT);
}

TEST_F(RunTest, WorkerEndsAreTracedWithWholePointers) {
  Watchdog dog(60);
  sess* s = session(true);
  traceFlags[TR_THREAD] = traceFlags[TR_INCR] = 1;
  {
    DccBackupController c;
    EXPECT_EQ(run(c, s, 1, 1), 0);
  }
  traceFlags[TR_THREAD] = traceFlags[TR_INCR] = 0;
  const std::string t = enginetest::traced();
  for (const char* line : {"====> Producer Thread \\(([0-9a-f]+)\\) destroyed\n",
                           "====> Consumer Thread \\(([0-9a-f]+)\\) destroyed\n",
                           "Producer backup Spec entry is: ([0-9a-f]+)\n"}) {
    SCOPED_TRACE(line);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(t, m, std::regex(line))) << t;
    EXPECT_GT(std::stoull(m[1].str(), nullptr, 16), 0xFFFFFFFFull) << "a heap address cut to 32 bits";
  }
}

// With the full pause after each new thread and long seconds, a backup's
// threads still start and end without waiting out either: each start ends
// its creator's pause, each end wakes the monitor and the waits for the
// finish.
TEST_F(RunTest, StartsAndEndsDoNotWaitOutThePauses) {
  Watchdog dog(60);
  thrdSetCreateDelay(THRD_CREATE_DELAY_MS);
  bacSetTickMs(4000);
  dccSetLoopPause(4000);
  sess* s = session(true);
  const auto t0 = std::chrono::steady_clock::now();
  {
    DccBackupController c;
    EXPECT_EQ(run(c, s, 1, 2), 0);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 3500) << "three thread starts of 2 s and seconds of 4 s were waited out";
  EXPECT_EQ(rec_->sent.size(), 6u);
  EXPECT_EQ(rec_->released125(), 0);
}

TEST_F(RunTest, AFailingTransactionIsTheBackupsResult) {
  Watchdog dog(60);
  sess* s = session(true);
  rec_->sendResult = 13;
  DccBackupController c;
  EXPECT_EQ(run(c, s, 1, 1), 13);
  EXPECT_EQ(c.aborted.load(), 1);
}
txnConsumer* noContext(sess*, engStatusCallback, void*, int, dcObject*) { return nullptr; }

// Every spec becomes one image transaction; the image sender releases
// what it was given, as the image path does.
int processImage(incrDriver* d, baSpec*) {
  auto* e = new txnEntry{};
  e->vote = 1;
  e->txnKind = TXN_KIND_IMAGE;
  {
    std::lock_guard<std::mutex> g(gRec->m);
    gRec->owned.push_back(e);
  }
  if (d->txnQueue->fifoQinsert(d->txnQueue, e) != 0) return 131;
  ++gRec->specs;
  return 0;
}
int imageSendReleases(txnConsumer* c, txnEntry* e) {
  {
    std::lock_guard<std::mutex> g(gRec->m);
    gRec->sent.push_back(e);
  }
  bacOps()->release(c, e, 0);
  return 0;
}

// An image transaction is released once, by the image sender: the
// consumer does not release it a second time.
TEST_F(RunTest, AnImageTransactionIsReleasedOnce) {
  Watchdog dog(60);
  bacWorkerOps ops = workerDoubles();
  ops.processSpec = processImage;
  ops.imageSend = imageSendReleases;
  bacInstallWorkerOps(&ops);
  sess* s = session(true);
  {
    DccBackupController c;
    EXPECT_EQ(run(c, s, 1, 2), 0);
  }
  ASSERT_EQ(rec_->sent.size(), 2u);
  std::lock_guard<std::mutex> g(rec_->m);
  EXPECT_EQ(rec_->released.size(), 2u);
  for (txnEntry* e : rec_->sent) {
    int n = 0;
    for (auto& r : rec_->released) n += r.first == e;
    EXPECT_EQ(n, 1) << "released " << n << " times";
  }
}

int lostSession(sess*, int) { return -50; }

// The consumer's session cannot be brought back before a transaction: the
// transactions left are never sent, so the backup must not end as a
// success.
TEST_F(RunTest, AConsumerWhoseSessionFailsFailsTheBackup) {
  Watchdog dog(60);
  bacWorkerOps ops = workerDoubles();
  ops.checkSession = lostSession;
  bacInstallWorkerOps(&ops);
  sess* s = session(true);
  {
    DccBackupController c;
    EXPECT_EQ(run(c, s, 1, 1), -50);
    EXPECT_EQ(c.aborted.load(), 1);
    EXPECT_EQ(c.consumerInError.load(), 1);
  }
  EXPECT_TRUE(rec_->sent.empty());
  EXPECT_EQ(rec_->released125(), 3);
}


// The only consumer cannot start: the monitor aborts, what the producer
// queued is released unsent, the backup fails with the consumer's result
// and a later consumer could still be asked for.
TEST_F(RunTest, NoConsumerLeftAbortsAndReleasesWhatWasQueued) {
  Watchdog dog(60);
  bacWorkerOps ops = workerDoubles();
  ops.conCreate = noContext;
  ops.conDestroy = nullptr;
  bacInstallWorkerOps(&ops);
  sess* s = session(true);
  {
    DccBackupController c;
    EXPECT_EQ(run(c, s, 1, 1), 102);
    EXPECT_EQ(c.aborted.load(), 1);
    EXPECT_EQ(c.consumerInTransit.load(), 0);
    EXPECT_EQ(c.producerInTransit.load(), 0);
  }
  // By the monitor's drain, or, for what came after it, by the deletion.
  EXPECT_EQ(rec_->released125(), 3);
  EXPECT_TRUE(rec_->sent.empty());
}

// Two consumers on sessions of their own: the first is refused a mount
// point (41) once the second runs, puts its transaction back and ends; the
// second sends it, and the backup succeeds.
DccBackupController* gCtl = nullptr;
std::atomic<int> gRefused{0};
std::atomic<int> gContexts{0};
sess* newSessionDouble(optionBlock* ob) { return new_SessObj(ob); }
txnConsumer* countingConCreate(sess* s, engStatusCallback cb, void* t, int spare, dcObject* dc) {
  ++gContexts;
  return conCreateDouble(s, cb, t, spare, dc);
}
// The first send waits for a second consumer and is refused; the second
// consumer's sends wait until the first has put its transaction back and
// gone.
void sendRefusingOnce(txnConsumer* c, txnEntry* e, txnEntry* held) {
  if (e && gRefused.exchange(1) == 0) {
    for (int i = 0; i < 2000 && gContexts.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    e->result = RC_TXN_EXCEED_MAX_MP;
    return;
  }
  for (int i = 0; i < 2000 && gCtl->numConsumers.load() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  sendDouble(c, e, held);
}

TEST_F(RunTest, MountPointLimitMovesTheTransactionToAnotherConsumer) {
  Watchdog dog(60);
  bacWorkerOps ops = workerDoubles();
  ops.newSession = newSessionDouble;
  ops.conSend = sendRefusingOnce;
  ops.conCreate = countingConCreate;
  bacInstallWorkerOps(&ops);
  testFlags[TF_TIMEOUT] = {1, 1};  // a period of one tick
  gRefused = 0;
  gContexts = 0;
  sess* s = session(true);
  DccBackupController c;
  gCtl = &c;
  EXPECT_EQ(run(c, s, 5, 1), 0);
  gCtl = nullptr;
  EXPECT_EQ(gRefused.load(), 1);
  EXPECT_EQ(c.consumerInError.load(), 1);  // no further consumers after the refusal
  EXPECT_EQ(rec_->sent.size(), 3u);        // the refused one once more, by the other consumer
  EXPECT_EQ(rec_->released.size(), 3u);
  EXPECT_EQ(rec_->released125(), 0);
  EXPECT_EQ(c.firstFailureRc.load(), 0);
}

// Sessions of their own cannot sign on: the first consumer goes on over
// the main session (and no further consumer is asked for); a further
// producer is not the first of its kind, so it ends without one, and the
// backup still succeeds over the threads that have a session.
sess* gMainSess = nullptr;
std::atomic<int> gRefusedSignOns{0};
int mainOnlyCheck(sess* s, int) {
  if (s == gMainSess) return 0;
  ++gRefusedSignOns;
  return 52;
}
std::atomic<int> gSpecsTaken{0};
std::atomic<int> gDrivers{0};
incrDriver* countingDriver(sess* s, engStatusCallback cb, void* tasklet) {
  ++gDrivers;
  return driverDouble(s, cb, tasklet);
}
// The first spec takes long enough for the next one to wait at the head
// of the spec queue for whole periods, so the monitor asks for a producer.
// It waits (up to 20 s, for a loaded machine) until that producer has
// counted itself in, and so is not the first of its kind, and has been
// refused its session: had the first producer ended first, the next one
// would be the first of its kind again.
std::atomic<DccBackupController*> gSlowController{nullptr};
int slowFirstSpec(incrDriver* d, baSpec* spec) {
  if (gSpecsTaken++ == 0) {
    DccBackupController* c = gSlowController.load();
    for (int i = 0; i < 4000 && (gRefusedSignOns.load() < 2 || (c && c->numProducers.load() < 2)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return processDouble(d, spec);
}

TEST_F(RunTest, OnlyTheFirstWorkerOfAKindFallsBackToTheMainSession) {
  Watchdog dog(60);
  bacWorkerOps ops = workerDoubles();
  ops.newSession = newSessionDouble;
  ops.checkSession = mainOnlyCheck;
  ops.createDriver = countingDriver;
  ops.processSpec = slowFirstSpec;
  bacInstallWorkerOps(&ops);
  testFlags[TF_TIMEOUT] = {1, 1};  // a period of one tick
  gRefusedSignOns = 0;
  gSpecsTaken = 0;
  gDrivers = 0;
  sess* s = session(true);
  gMainSess = s;
  DccBackupController c;
  gSlowController = &c;
  EXPECT_EQ(run(c, s, 5, 3), 0);
  gSlowController = nullptr;
  gMainSess = nullptr;
  EXPECT_GE(gRefusedSignOns.load(), 2) << "the consumer's own session and a further producer's";
  EXPECT_EQ(c.consumerInError.load(), 1) << "the consumer joined the main session";
  EXPECT_EQ(gDrivers.load(), 1) << "a further producer without a session of its own ends before it works";
  EXPECT_EQ(c.producersWithOwnSession.load(), 0);
  EXPECT_EQ(c.producerInTransit.load(), 0);
  EXPECT_EQ(c.firstFailureRc.load(), 0);
  EXPECT_EQ(c.aborted.load(), 0);
  EXPECT_EQ(rec_->sent.size(), 9u);
  EXPECT_EQ(rec_->released.size(), 9u);
  EXPECT_EQ(rec_->released125(), 0);
}

// One session for the producer and the consumer: while the producer holds
// the session lock around its own exchange with the server, the consumer
// waits for it (TRYLOCK finds it busy, GETLOCK) and sends nothing
// meanwhile.  Like the driver, the producer queues with the lock free.
std::atomic<int> gProducerHolds{0};
std::atomic<int> gSentWhileHeld{0};
int lockingProcess(incrDriver* d, baSpec* spec) {
  sess* s = d->session;
  int rc = processDouble(d, spec);
  if (s->sessLock(s, SESS_GETLOCK) != 0) return 131;
  gProducerHolds = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  gProducerHolds = 0;
  s->sessLock(s, SESS_FREELOCK);
  return rc;
}
void sendChecking(txnConsumer* c, txnEntry* e, txnEntry* held) {
  if (gProducerHolds.load()) ++gSentWhileHeld;
  sendDouble(c, e, held);
}

TEST_F(RunTest, ASharedSessionIsSentOnOnlyWhileTheProducerDoesNotHoldIt) {
  Watchdog dog(60);
  bacWorkerOps ops = workerDoubles();
  ops.conSend = sendChecking;
  ops.processSpec = lockingProcess;
  bacInstallWorkerOps(&ops);
  gProducerHolds = 0;
  gSentWhileHeld = 0;
  rec_->entriesPerSpec = 2;  // within the queue's limit while nobody takes
  sess* s = session(true);
  {
    DccBackupController c;
    EXPECT_EQ(run(c, s, 1, 3), 0);
  }
  EXPECT_EQ(gSentWhileHeld.load(), 0);
  EXPECT_EQ(rec_->sent.size(), 6u);
  EXPECT_EQ(rec_->released.size(), 6u);
  EXPECT_EQ(rec_->released125(), 0);
}


// A producer may queue while it holds the session lock (the driver does so
// for its first entries when a transaction holds very few objects).  A lone
// consumer that finds the lock busy must not wait for it while it keeps the
// queue's consumer lock, which every insert needs to post its entry.
int queueHoldingTheLock(incrDriver* d, baSpec*) {
  sess* s = d->session;
  // Never wait for room while holding the session the consumer needs.
  FifoQueue* q = d->txnQueue;
  for (int i = 0; i < 500 && q->fifoQcount(q) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (s->sessLock(s, SESS_GETLOCK) != 0) return 131;
  int rc = 0;
  for (int i = 0; i < gRec->entriesPerSpec && rc == 0; ++i) {
    auto* e = new txnEntry{};
    e->vote = 1;
    {
      std::lock_guard<std::mutex> g(gRec->m);
      gRec->owned.push_back(e);
    }
    if (d->txnQueue->fifoQinsert(d->txnQueue, e) != 0) rc = 131;
    // Time for the consumer to wake on the entry and find the lock busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  s->sessLock(s, SESS_FREELOCK);
  ++gRec->specs;
  return rc;
}

TEST_F(RunTest, AProducerQueueingUnderTheSessionLockDoesNotStopTheConsumer) {
  Watchdog dog(30);
  bacWorkerOps ops = workerDoubles();
  ops.conSend = sendChecking;
  ops.processSpec = queueHoldingTheLock;
  bacInstallWorkerOps(&ops);
  gProducerHolds = 0;
  gSentWhileHeld = 0;
  rec_->entriesPerSpec = 2;  // within the queue's smallest limit
  sess* s = session(true);
  {
    DccBackupController c;
    EXPECT_EQ(run(c, s, 1, 4), 0);
  }
  EXPECT_EQ(rec_->sent.size(), 8u);
  EXPECT_EQ(rec_->released.size(), 8u);
  EXPECT_EQ(rec_->released125(), 0);
}

}  // namespace
