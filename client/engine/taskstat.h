// The status classes between a backup's worker threads and any output.
// Each thread's tasklet status turns the engine's status callback into
// counters and into status messages; the task status queues the messages,
// folds the counters into its statistics accumulator and hands each message
// to the status output on the one thread that runs its message loop.  Wait
// and key messages are answered across threads: the posting thread yields
// until the loop thread clears the message's pending flag.
#pragma once
#include <atomic>
#include <cstdint>
#include "datetime.h"
#include "dfcc.h"
#include "fifoq.h"
#include "perfshm.h"
#include "psthread.h"

struct sess;
class DccTaskletStatus;
class DccTaskStatus;

// ---- the engine status callback ----
// Backup codes 64 to 85; answers 140 go on, 101 cancelled, 102 out of
// memory, 0 after a key (code 84).
enum {
  ENG_STATUS_START = 64, ENG_STATUS_COMMITTED = 65, ENG_STATUS_FAILED = 66, ENG_STATUS_TIMER = 67,
  ENG_STATUS_PROCESSED = 68, ENG_STATUS_SENT = 69, ENG_STATUS_WAIT = 70, ENG_STATUS_71 = 71,
  ENG_STATUS_REOPEN_START = 72, ENG_STATUS_REOPEN_WAITING = 73, ENG_STATUS_REOPEN_RESULT19 = 80,
  ENG_STATUS_REOPENED = 81, ENG_STATUS_REOPEN_FAILED = 82, ENG_STATUS_SYSOBJ = 83, ENG_STATUS_KEY = 84,
  ENG_STATUS_DRCD = 85,
};
#define ENG_GO_ON 140
#define ENG_CANCELLED 101
typedef int (*engStatusCallback)(int code, void* data, void* userData);

// What the callback of codes 64-70, 84 and 85 is handed about the object
// (the transaction entry carries it).
struct engStatusCounter {
  psMutex* mutex;
  uint32_t failures;
};
struct engStatusObject {
  int32_t actionCode;
  uint16_t number;
  uint16_t number2;  // the display number is their sum
  void* fileSpec;    // for the local delete after an archive with deletion
  const char* fsPart;
  const char* pathPart;
  const char* namePart;
  uint64_t size;
  uint16_t typeField;  // low three bits: the object type
  int32_t rc;
  uint64_t bytesBefore;  // before compression
  uint64_t bytesAfter;   // after compression
  engStatusCounter* counter;
  unsigned char* keyBuffer;  // 64 bytes, written after a key prompt
};
// Code 67: kind 16 a verb sent, 18 bytes read.
struct engTimerRecord {
  uint32_t kind;
  uint64_t bytes;
  double usec;
  uint8_t flag;  // 1: the bytes count toward the current object
};
// Code 83: a phase of the system-object staging.
struct engSysObjStatus {
  int32_t phase;
  uint32_t objectCode;
  const char* fsPart;
  const char* pathPart;
  const char* namePart;
  uint32_t value;
  int32_t flag;
};
// Codes 72, 73 and 80-82: the session restart's phase (73 with a text).
struct engRestartStatus {
  const char* text;
};

// restartSession's callback codes 1..5 as status codes 72, 73 (with the
// text), 80, 81 and 82 to an engine status callback.
struct engRestartAdapter {
  engStatusCallback callback;
  void* userData;
};
int engRestartCallback(sess* s, int code, void* userData, const char* text);

// The file layer's delete of a local object (fioDelete); until the layer
// installs it, the call answers the file seam's code.
typedef int (*engFioDeleteFn)(void* fileSpec);
void engSetFioDelete(engFioDeleteFn fn);

// ---- messages ----
enum statusMsgType : uint16_t {
  SMT_START = 1, SMT_SENT = 2, SMT_STATUS = 3, SMT_COMMITTED = 4, SMT_FAILED = 5, SMT_WAIT = 6, SMT_REOPEN = 7,
  SMT_KEY = 8,
};
#define DCC_KEY_BUFFER 64

struct DccStatusMsg {
  DccTaskletStatus* tasklet = nullptr;
  uint16_t type = 0;
  uint16_t kind = 0;
  char* fsPart = nullptr;
  char* pathPart = nullptr;
  char* namePart = nullptr;
  char* extra = nullptr;  // a reopen's text, or the key message's 64-byte buffer
  uint64_t size = 0;
  uint32_t value = 0;
  uint16_t flags = 0;
  int32_t isType4 = 0;
  int32_t isType2 = 0;
  uint16_t displayNumber = 0;
  uint16_t state = 0;
  int32_t rc = 0;
  std::atomic<int32_t> pending{0};
  int32_t answer = 0;
  int32_t statusCode = 0;

  ~DccStatusMsg();
  int ccSetNames(const char* fs, const char* path, const char* name);  // 0 or 102
  int ccSetExtra(const char* text);                                     // 0 or 102
};

// ---- the per-thread display record ----
struct DccTaskletEntry {
  DccTaskletEntry() = default;
  virtual ~DccTaskletEntry();
  uint16_t number = 0;
  uint64_t size = 0;
  char fsPart[513] = {};
  char pathPart[1025] = {};
  char namePart[257] = {};
  char statusText[257] = {};
  uint32_t percent = 0;
  int32_t noPercent = 0;
  int32_t showPercent = 0;
  int32_t spare[2] = {};
};

// ---- the statistics accumulator ----
class DccStatsAccumulator {
 public:
  explicit DccStatsAccumulator(int32_t taskKind);
  virtual ~DccStatsAccumulator();
  virtual void ccAccumulate(DccTaskletStatus* tasklet);
  virtual void ccComputeRates();
  DccTaskletEntry* ccAddTaskletEntry(uint16_t number);
  void ccRemoveTaskletEntry(DccTaskletEntry* entry);

  int32_t taskKind;
  uint32_t objectsInspected = 0;
  uint32_t objectsBackedUp = 0;
  uint32_t objectsFailed = 0;
  uint32_t objectsDeleted = 0;
  DateTime elapsed = {};  // hours, minutes, seconds in its time bytes
  double elapsedUsec = 0;
  double transferUsec = 0;
  int32_t aggregateGauge = 0;
  int32_t networkGauge = 0;
  uint64_t bytesTransferred = 0;
  char text1[64] = {};
  char text2[64] = {};
  uint32_t action5 = 0;
  uint32_t action8 = 0;
  uint32_t action9or27 = 0;
  uint64_t bytesAfter = 0;
  uint64_t bytesBefore = 0;
  int32_t compressPercent = 0;
  DFccList* entries;
  ClockStamp start = {};
  ClockStamp end = {};
};

// The clock the accumulator reads (tests fix it); null: the process clock.
typedef void (*dccClockFn)(ClockStamp* out);
void dccSetClock(dccClockFn fn);

// ---- outputs ----
class DccStatusOutputBase {
 public:
  DccStatusOutputBase() = default;
  virtual ~DccStatusOutputBase();
  virtual int ccProcessMsg(DccStatsAccumulator* acc, DccStatusMsg* msg);
  virtual int ccPeriodicUpdate(DccStatsAccumulator* acc);
  virtual void ccFinalUpdate(DccStatsAccumulator* acc);
  void ccSetKind(int32_t kind) { kind_ = kind; }
  int32_t kind() const { return kind_; }

 protected:
  int32_t kind_ = 0;
};

class DccBStatusOutput : public DccStatusOutputBase {
 public:
  DccBStatusOutput() = default;
  ~DccBStatusOutput() override;
  int ccProcessMsg(DccStatsAccumulator* acc, DccStatusMsg* msg) override;
  virtual int ccMsgSent(DccStatsAccumulator* acc, DccStatusMsg* msg);
  virtual int ccMsgStatus(DccStatsAccumulator* acc, DccStatusMsg* msg);
  virtual int ccMsgStart(DccStatsAccumulator* acc, DccStatusMsg* msg);
  virtual int ccMsgCommitted(DccStatsAccumulator* acc, DccStatusMsg* msg);
  virtual int ccMsgFailed(DccStatsAccumulator* acc, DccStatusMsg* msg);
  virtual int ccMsgWait(DccStatsAccumulator* acc, DccStatusMsg* msg);
  virtual int ccMsgKey(DccStatsAccumulator* acc, DccStatusMsg* msg);
  virtual int ccMsgReopen(DccStatsAccumulator* acc, DccStatusMsg* msg);
  int32_t cancelled = 0;
};

// ---- the tasklet ----
class DccTaskletStatus {
 public:
  DccTaskletStatus(DccTaskStatus* owner, sess* session);
  virtual ~DccTaskletStatus();
  int ccStatusCallbackRoutine(int code, void* data);
  void ccSetStatusText(uint16_t state, uint32_t value, int kind);

  uint32_t processed = 0;
  uint32_t backedUp = 0;
  uint32_t failed = 0;
  uint32_t deleted = 0;
  double transferUsec = 0;
  uint64_t bytesSent = 0;
  uint16_t state = 0;
  uint32_t stateValue = 0;
  DccTaskletEntry* entry = nullptr;
  uint32_t action5 = 0;
  uint32_t action8 = 0;
  uint32_t action9or27 = 0;
  uint64_t bytesAfter = 0;
  uint64_t bytesBefore = 0;
  uint16_t displayNumber = 0;
  psMutex mutex = {};
  int32_t waiting = 0;
  uint64_t currentBytes = 0;
  uint64_t percentThreshold = 32767;
  uint16_t number = 0;
  sess* session;
  DccTaskStatus* owner;

 private:
  int ccMsgStart(engStatusObject* o);
  int ccMsgCommitted(engStatusObject* o);
  int ccMsgFailed(engStatusObject* o);
  int ccMsgTimer(engTimerRecord* t);
  int ccMsgProcessed(engStatusObject* o);
  int cgMsgSent(engStatusObject* o);
  int ccMsgWait(engStatusObject* o);
  int ccMsgReopen(int code, engRestartStatus* r);
  int ccMsgStatus(engSysObjStatus* r);
  int ccMsgKey(engStatusObject* o);
  int ccMsgCreateDRCD(engStatusObject* o);
  DccStatusMsg* newMsg(uint16_t type);
  int post(DccStatusMsg* m);
  int waitForAnswer(DccStatusMsg* m);
};

// The plain function with the callback's signature: user data is the tasklet.
int ccStatusCallback(int code, void* data, void* userData);

// ---- the task status ----
class DccTaskStatus {
 public:
  explicit DccTaskStatus(sess* session);
  virtual ~DccTaskStatus();
  virtual int ccProcessMsg(DccStatusMsg* msg);
  virtual DccTaskletStatus* ccAddTasklet(sess* session, int withEntry);
  virtual void ccDeleteTasklet(DccTaskletStatus* tasklet);
  virtual int ccPostMsg(DccStatusMsg* msg);
  virtual void ccSetOutput(DccStatusOutputBase* output, int showStats, int32_t kind, int scheduled);
  virtual int ccUpdateStats();
  int ccInitTaskStatus(int32_t kind);
  // Drains the queue until *done (or 20 passes unless waitUntilDone), then
  // once more: 101 when cancelled, a drain's 102, else the last drain's.
  int ccMsgLoop(const std::atomic<int>* done, int waitUntilDone);
  int ccDrainMsgs();
  void ccDisplayStats();
  void ccCancel() { cancelled.store(1); }
  int ccIsCancelled() const { return cancelled.load(); }
  int ccNoReopenPending() const { return reopenCount == 0 ? 1 : 0; }

  DccStatsAccumulator* accumulator = nullptr;
  DccStatusOutputBase* output = nullptr;
  DFccList* tasklets = nullptr;
  uint16_t nextTasklet = 1;
  int32_t showStats = 0;
  int32_t taskKind = 0;
  int32_t scheduled = 0;
  int32_t perfFlag = 0;
  transferStats* perf = nullptr;
  sess* session;
  pkMutex* mutex = nullptr;
  FifoQueue* queue = nullptr;
  std::atomic<int32_t> cancelled{0};
  int32_t waitAnswer = 0;
  int32_t reopenCount = 0;
};

// The pause between two drains of the message loop (1,000 ms; tests
// shorten it).
void dccSetLoopPause(int milliseconds);
