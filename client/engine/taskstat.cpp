// The task status, its statistics accumulator, the messages and the
// output bases.
#include "taskstat.h"
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include "bxmem.h"
#include "byteorder.h"
#include "errlog.h"
#include "fileprim.h"
#include "evlog.h"
#include "fmt.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "sess.h"
#include "sessctl.h"
#include "tickwait.h"
#include "trace.h"
#include "verbs_opt.h"

namespace {

// Null selects the system clock in readClock; a replacement can be set through dccSetClock.
std::atomic<dccClockFn> gClock{nullptr};
std::atomic<int> gPauseMs{1000};

void readClock(ClockStamp* out) {
  dccClockFn fn = gClock.load();
  if (fn)
    fn(out);
  else
    clockGetStamp(out);
}

// Null in gives null out, so callers must look at the source to tell a missing text from a failed
// allocation.
char* copyText(const char* s) {
  if (!s) return nullptr;
  return nlGetStrTable()->strDup(s);
}

// Takes the pointer by reference and clears it, so freeing the same field again does nothing.
void freeText(char*& s) {
  if (s) BXM_FREE(s);
  s = nullptr;
}

void deleteEntry(void* v) { delete static_cast<DccTaskletEntry*>(v); }
void deleteTasklet(void* v) { delete static_cast<DccTaskletStatus*>(v); }

// Releases the mutex at the end of the scope, and only when it was acquired. A null mutex or a
// failed acquire leaves ok false.
struct MutexHold {
  explicit MutexHold(pkMutex* m) : m_(m) { ok = m_ && pkMutexAcquire(m_) == 0; }
  ~MutexHold() {
    if (ok) pkMutexRelease(m_);
  }
  pkMutex* m_;
  bool ok;
};

// Matches by pointer, not by content, so a search finds exactly the given object.
class SameValue : public DFccListComparator {
 public:
  int compare(void* a, void* b) override { return a == b ? 0 : 1; }
};

}  // namespace

void dccSetClock(dccClockFn fn) { gClock.store(fn); }
// Zero or a negative value selects 1000 ms.
void dccSetLoopPause(int ms) { gPauseMs.store(ms > 0 ? ms : 1000); }

// ---- messages ----

DccStatusMsg::~DccStatusMsg() {
  freeText(fsPart);
  freeText(pathPart);
  freeText(namePart);
  freeText(extra);
}

// Replaces the three names; a null part stays null. If a copy fails, the names already copied stay
// in the message and are freed by its destructor.
int DccStatusMsg::ccSetNames(const char* fs, const char* path, const char* name) {
  freeText(fsPart);
  freeText(pathPart);
  freeText(namePart);
  if ((fs && !(fsPart = copyText(fs))) || (path && !(pathPart = copyText(path))) ||
      (name && !(namePart = copyText(name))))
    return 102;
  return 0;
}

int DccStatusMsg::ccSetExtra(const char* text) {
  freeText(extra);
  if (text && !(extra = copyText(text))) return 102;
  return 0;
}

DccTaskletEntry::~DccTaskletEntry() = default;

// ---- the accumulator ----

DccStatsAccumulator::DccStatsAccumulator(int32_t kind) : taskKind(kind), entries(new DFccList(deleteEntry)) {
  if (kind == 4 || kind == 5 || kind == 6 || kind == 8) compressPercent = -999;
  readClock(&start);
  // Makes the elapsed time start at zero until the rates are first computed.
  end = start;
}

DccStatsAccumulator::~DccStatsAccumulator() { delete entries; }

// Moves the tasklet's counters into the totals: they are added and zeroed under one lock, so
// repeated calls count an object once. If 5 objects are processed before one call and 3 before the
// next, the total is 8.
void DccStatsAccumulator::ccAccumulate(DccTaskletStatus* t) {
  if (!t) return;
  psMutexLock(&t->mutex);
  objectsInspected += t->processed;
  objectsBackedUp += t->backedUp;
  objectsFailed += t->failed;
  objectsDeleted += t->deleted;
  transferUsec += t->transferUsec;
  action5 += t->action5;
  action8 += t->action8;
  action9or27 += t->action9or27;
  bytesTransferred += t->bytesSent;
  bytesAfter += t->bytesAfter;
  bytesBefore += t->bytesBefore;
  t->processed = t->backedUp = t->failed = t->deleted = 0;
  t->transferUsec = 0;
  t->action5 = t->action8 = t->action9or27 = 0;
  t->bytesSent = t->bytesAfter = t->bytesBefore = 0;
  psMutexUnlock(&t->mutex);
}

// Reads the clock anew, so elapsed time and rates cover the span from construction to this call.
void DccStatsAccumulator::ccComputeRates() {
  readClock(&end);
  ClockStamp later = end;
  elapsedUsec = clockDiffUsec(&later, &start);
  // For 3725000000 microseconds this gives 3725 seconds, which split into 1 hour, 2 minutes and 5
  // seconds. Hours are capped at 255 because the field has 8 bits.
  const long secs = (long)(elapsedUsec / 1000000.0);
  const long hours = secs / 3600;
  elapsed.hour = (uint8_t)(hours > 255 ? 255 : hours);
  elapsed.min = (uint8_t)(secs / 60 % 60);
  elapsed.sec = (uint8_t)(secs % 60);
  // The share saved: if the bytes after are 40 percent of those before, the result is 60. It is
  // negative when the data grew.
  compressPercent = 100 - (int32_t)Percent64(bytesAfter, bytesBefore);
  const uint32_t lo = (uint32_t)bytesTransferred, hi = (uint32_t)(bytesTransferred >> 32);
  // The two gauges use the same bytes over different times: transfer time alone here, the whole
  // elapsed time below.
  networkGauge = (int32_t)calcProgressPct(calcDataRate(lo, hi, transferUsec), 5000);
  aggregateGauge = (int32_t)calcProgressPct(calcDataRate(lo, hi, elapsedUsec), 5000);
}

DccTaskletEntry* DccStatsAccumulator::ccAddTaskletEntry(uint16_t number) {
  auto* e = new (std::nothrow) DccTaskletEntry();
  if (!e) return nullptr;
  e->number = number;
  // The list holds the entry once it is added; if that fails, the entry is freed here and the
  // caller gets null.
  if (!entries->addTail(e)) {
    delete e;
    return nullptr;
  }
  return e;
}

void DccStatsAccumulator::ccRemoveTaskletEntry(DccTaskletEntry* e) {
  SameValue same;
  // An entry that is not in the list is ignored.
  if (DFccNode* n = entries->find(e, &same)) entries->remove(n);
}

// ---- outputs ----

DccStatusOutputBase::~DccStatusOutputBase() = default;
int DccStatusOutputBase::ccProcessMsg(DccStatsAccumulator*, DccStatusMsg*) { return ENG_GO_ON; }
int DccStatusOutputBase::ccPeriodicUpdate(DccStatsAccumulator*) { return ENG_GO_ON; }
void DccStatusOutputBase::ccFinalUpdate(DccStatsAccumulator*) {}

DccBStatusOutput::~DccBStatusOutput() = default;

// Returns -1 for a null message or an unknown type, otherwise the handler's result. A cancellation
// also sets a flag on the output, which this method does not reset.
int DccBStatusOutput::ccProcessMsg(DccStatsAccumulator* acc, DccStatusMsg* m) {
  if (!m) return -1;
  int rc;
  switch (m->type) {
    case SMT_START: rc = ccMsgStart(acc, m); break;
    case SMT_SENT: rc = ccMsgSent(acc, m); break;
    case SMT_STATUS: rc = ccMsgStatus(acc, m); break;
    case SMT_COMMITTED: rc = ccMsgCommitted(acc, m); break;
    case SMT_FAILED: rc = ccMsgFailed(acc, m); break;
    case SMT_WAIT: rc = ccMsgWait(acc, m); break;
    case SMT_REOPEN: rc = ccMsgReopen(acc, m); break;
    case SMT_KEY: rc = ccMsgKey(acc, m); break;
    default: return -1;
  }
  if (rc == ENG_CANCELLED) cancelled = 1;
  return rc;
}

// Generates handlers that trace their name and let the task go on, ignoring both arguments.
#define DCC_HANDLER(name)                                                  \
  int DccBStatusOutput::name(DccStatsAccumulator*, DccStatusMsg*) {        \
    TRACE(TR_ENTER, "Entering --> DccBStatusOutput::" #name "\n");        \
    return ENG_GO_ON;                                                      \
  }
DCC_HANDLER(ccMsgSent)
DCC_HANDLER(ccMsgStatus)
DCC_HANDLER(ccMsgStart)
DCC_HANDLER(ccMsgCommitted)
DCC_HANDLER(ccMsgFailed)
DCC_HANDLER(ccMsgWait)
DCC_HANDLER(ccMsgKey)
DCC_HANDLER(ccMsgReopen)
#undef DCC_HANDLER

// ---- the task status ----

DccTaskStatus::DccTaskStatus(sess* s) : session(s) {}

DccTaskStatus::~DccTaskStatus() {
  // The tasklets go first, as they point back to this object.
  delete tasklets;
  if (perf) {
    perfCounterStop(perf);
    BXM_FREE(perf);
  }
  if (mutex) pkMutexDestroy(mutex);
  delete accumulator;
  if (queue) {
    // Messages nobody will read again go with the queue.
    void* e = nullptr;
    // A message still marked pending belongs to the thread waiting on it. Clearing the flag
    // releases that thread, which deletes the message itself; the others are deleted here.
    while (queue->fifoQpeek(queue) && queue->fifoQFlushing(queue, &e) == 0 && e) {
      auto* m = static_cast<DccStatusMsg*>(e);
      if (m->pending.load())
        m->pending.store(0);
      else
        delete m;
    }
    fifoQdestroy(queue);
  }
}

int DccTaskStatus::ccInitTaskStatus(int32_t kind) {
  nextTasklet = 1;
  showStats = 1;
  taskKind = kind;
  tasklets = new (std::nothrow) DFccList(deleteTasklet);
  mutex = pkMutexCreate();
  queue = fifoQcreate();
  accumulator = new (std::nothrow) DccStatsAccumulator(kind);
  // The two lists count as usable only when their locks exist too. On failure every piece is
  // released and set to null, so the destructor finds nothing to free twice.
  if (!tasklets || !tasklets->lock() || !mutex || !queue || !accumulator || !accumulator->entries->lock()) {
    delete tasklets;
    tasklets = nullptr;
    if (mutex) pkMutexDestroy(mutex);
    mutex = nullptr;
    if (queue) fifoQdestroy(queue);
    queue = nullptr;
    delete accumulator;
    accumulator = nullptr;
    return 102;
  }
  // Performance counters are optional: if they cannot be allocated or started, perfFlag stays
  // unset and the initialisation still succeeds.
  if (TEST_FLAG_ON(TF_PERFMON)) {
    perf = static_cast<transferStats*>(BXM_CALLOC(1, sizeof(transferStats)));
    if (perf && perfCounterStart(perf) == 1) perfFlag = 1;
  }
  return 0;
}

// Takes over the message unless it is pending. With a queue it waits there for ccDrainMsgs;
// without one it is processed at once on the caller's thread, and the output's code is returned.
int DccTaskStatus::ccPostMsg(DccStatusMsg* m) {
  if (!m) return ENG_GO_ON;
  if (queue) {
    // After a successful insert the loop thread may already have deleted the message, so the flag
    // is examined only when the insert failed.
    const int rc = queue->fifoQinsert(queue, m);
    // Not queued: a waiting poster keeps its message, any other goes.
    if (rc != 0 && !m->pending.load()) delete m;
    return rc;
  }
  int rc = ccProcessMsg(m);
  // The poster of a wait or key message reads the answer and frees it.
  if (m->pending.load())
    m->pending.store(0);
  else
    delete m;
  return rc;
}

// The output stays with the caller: the destructor does not delete it, so it must live as long as
// messages are processed.
void DccTaskStatus::ccSetOutput(DccStatusOutputBase* out, int show, int32_t kind, int sched) {
  output = out;
  showStats = show;
  taskKind = kind;
  scheduled = sched;
  if (out) out->ccSetKind(kind);
}

int DccTaskStatus::ccProcessMsg(DccStatusMsg* m) {
  TRACE(TR_ENTER, "Entering --> DccTaskStatus::ccProcessMsg\n");
  int rc = ENG_GO_ON;
  if (m && m->type >= SMT_START && m->type <= SMT_KEY) {
    if (m->type == SMT_WAIT) {
      // An answer of 101, 909 or 912 is kept for the rest of the task, and later wait messages
      // receive it without asking the output again. Other answers hold for their own message.
      if (waitAnswer) {
        m->answer = waitAnswer;
      } else {
        rc = output ? output->ccProcessMsg(accumulator, m) : ENG_GO_ON;
        if (m->answer == 101 || m->answer == 909 || m->answer == 912) waitAnswer = m->answer;
      }
      // Makes a kept answer of 101 cancel the task on this and each later wait message.
      if (waitAnswer == 101) rc = ENG_CANCELLED;
    } else {
      if (m->type == SMT_REOPEN) {
        // Kind 1 opens a reconnect, and kinds 2 and 4 end it by success or failure. Kinds 3 and 5
        // are steps in between and leave the count alone.
        if (m->kind == 1) ++reopenCount;
        if (m->kind == 2 || m->kind == 4) --reopenCount;
      }
      rc = output ? output->ccProcessMsg(accumulator, m) : ENG_GO_ON;
    }
  }
  TRACE(TR_ENTER, "Exiting  --> DccTaskStatus::ccProcessMsg\n");
  return rc;
}

// Runs under the mutex, so that numbering and both lists stay consistent between threads. Null
// means the lock or an allocation failed.
DccTaskletStatus* DccTaskStatus::ccAddTasklet(sess* s, int withEntry) {
  MutexHold hold(mutex);
  if (!hold.ok || !tasklets) return nullptr;
  auto* t = new (std::nothrow) DccTaskletStatus(this, s);
  if (!t) return nullptr;
  if (withEntry == 1) {
    t->entry = accumulator->ccAddTaskletEntry(nextTasklet);
    if (!t->entry) {
      delete t;
      return nullptr;
    }
  }
  t->number = nextTasklet;
  if (!tasklets->addTail(t)) {
    // Undoes the display entry, which would otherwise remain in the list without a tasklet.
    if (t->entry) accumulator->ccRemoveTaskletEntry(t->entry);
    delete t;
    return nullptr;
  }
  // Advances after success alone, so a failed attempt leaves no gap in the numbers.
  ++nextTasklet;
  return t;
}

void DccTaskStatus::ccDeleteTasklet(DccTaskletStatus* t) {
  if (!t) return;
  // Collects the tasklet's last counters before it goes; without this they would be lost.
  // ccUpdateStats takes the mutex itself, so the call comes before the hold below.
  ccUpdateStats();
  MutexHold hold(mutex);
  if (t->entry) {
    accumulator->ccRemoveTaskletEntry(t->entry);
    t->entry = nullptr;
  }
  SameValue same;
  if (DFccNode* n = tasklets->find(t, &same)) tasklets->remove(n);
}

int DccTaskStatus::ccUpdateStats() {
  // Keeps tasklets from being added or removed during the walk.
  MutexHold hold(mutex);
  if (!tasklets || !accumulator) return ENG_GO_ON;
  {
    DFccListIterator it(tasklets);
    for (; !it.isDone(); it.next())
      accumulator->ccAccumulate(static_cast<DccTaskletStatus*>(it.currentValue()));
  }
  accumulator->ccComputeRates();
  if (perfFlag && perf) {
    perf->total1 = (int64_t)accumulator->bytesTransferred;
    perf->total2 = (int64_t)accumulator->bytesBefore;
    perf->counter1 = accumulator->objectsBackedUp;
  }
  return ENG_GO_ON;
}

// Empties the queue first and then updates the totals and the display, so the display reflects the
// messages just handled. The update happens even when the queue was empty.
int DccTaskStatus::ccDrainMsgs() {
  int rc = ENG_GO_ON;
  while (queue && queue->fifoQpeek(queue)) {
    void* e = nullptr;
    // A failed or empty fetch goes back to the peek, which decides whether there is more.
    if (queue->fifoQgetNextWait(queue, &e) != 0 || !e) continue;
    auto* m = static_cast<DccStatusMsg*>(e);
    rc = ccProcessMsg(m);
    // A waiting poster owns its message: clearing the flag hands it back.
    if (m->pending.load())
      m->pending.store(0);
    else
      delete m;
    // Recorded at once, because rc is overwritten by the next message in the queue.
    if (rc == ENG_CANCELLED) ccCancel();
  }
  ccUpdateStats();
  if (perfFlag && perf) perfCounterUpdate(perf);
  // Skipped when the last message returned something other than ENG_GO_ON, so that its code is not
  // replaced.
  if (output && rc == ENG_GO_ON) rc = output->ccPeriodicUpdate(accumulator);
  if (rc == ENG_CANCELLED) ccCancel();
  return rc;
}

int DccTaskStatus::ccMsgLoop(const std::atomic<int>* done, int waitUntilDone) {
  // Applies when waitUntilDone is 0: at most 20 passes, about 20 seconds with the default pause.
  // Otherwise the loop runs until the done flag is set or a drain returns 102, so the caller then
  // has to supply the flag.
  int passes = 20;
  int last = 0;
  while ((!done || done->load() == 0) && passes > 0) {
    last = ccDrainMsgs();
    if (last == 102) return 102;
    TRACE(TR_GENERAL, "DccTaskStatus::ccMsgLoop: Before thread delay\n");
    // The second ends early once the task is done.
    bacWaitFor(gPauseMs.load(), [done] { return done && done->load() != 0; });
    TRACE(TR_GENERAL, "DccTaskStatus::ccMsgLoop: After thread delay\n");
    if (!waitUntilDone) --passes;
  }
  // Picks up messages posted between the last drain and the setting of the done flag. Cancellation
  // takes precedence over 102, and both over the loop's last result.
  const int final = ccDrainMsgs();
  if (ccIsCancelled()) return ENG_CANCELLED;
  if (final == 102) return 102;
  return last;
}

// ---- the end-of-task statistics ----

namespace {

// Shows one line (flag 2) and sends it (flag 8) in one formatting, so the
// schedule log gets it once.
void statLine(int flags, sess* s, unsigned msg, const char* insert) {
  if (flags & (LOGEVENT_CONSOLE | LOGEVENT_SERVER)) cuLogEvent(flags & (LOGEVENT_CONSOLE | LOGEVENT_SERVER), s, msg, insert);
}

// Returns a pointer into the given buffer, so the text lives no longer than the buffer.
const char* trimmed(const char* t) {
  if (!t) return "";
  while (*t == ' ') ++t;
  return t;
}

}  // namespace

void DccTaskStatus::ccDisplayStats() {
  char buf[NL_OUTBUF_SIZE];
  if (scheduled == 1) {
    buf[0] = '\0';
    nlSPrintMsg(buf, 11434);
    LogSchedMsg(buf);
  }
  ccUpdateStats();
  DccStatsAccumulator* a = accumulator;
  if (!a) return;
  a->ccComputeRates();
  if (output) output->ccFinalUpdate(a);
  // With nothing inspected there are no statistics lines and no event log record, although the
  // output has had its final update.
  if (a->objectsInspected == 0) return;
  int flags = LOGEVENT_SERVER;
  if (showStats == 1) flags |= 2;
  sess* s = session;
  bool swapped = false;
  // A scheduled client that is not connected acts as a backup client while the statistics are
  // sent; the type is put back at the end.
  if (s && s->sessGetUChar(s, SA_CLIENTTYPE) == SESS_CT_SCHEDULED && sessIsConnected(s) == 0) {
    s->sessSetUChar(s, SA_CLIENTTYPE, SESS_CT_BACKUP);
    swapped = true;
  }
  bool locked = false, checked = false;
  if (s) {
    locked = s->sessLock(s, SESS_GETLOCK) == 0;
    // The session is checked only once its lock is held.
    checked = locked && checkSession(s, 0) == 0;
  }
  // Without a usable session the lines go to the console alone, or nowhere when showStats is off.
  if (!checked) flags &= ~LOGEVENT_SERVER;
  if (showStats == 1) pkFputs("\n", stdout);

  char num[FMT_MAX_NUMBER_TEXT + 2];
  // The results share one buffer, so each must be used before the next call to count.
  auto count = [&](uint32_t v) { return trimmed(fmtLongNum((long)v, num, 35, 0)); };
  const bool backup = taskKind == 0 || taskKind == 1 || taskKind == 2 || taskKind == 10 || taskKind == 11;
  const uint32_t lo = (uint32_t)a->bytesTransferred, hi = (uint32_t)(a->bytesTransferred >> 32);
  char size[FMT_BYTESIZE_SIZE];
  const char* sizeText = fmtByteSize(lo, hi, size, 8);
  char secs[FMT_MAX_NUMBER_TEXT + 2];
  // Dividing by 10000 gives hundredths of a second: 12340000 microseconds become 1234, that is
  // 12.34 seconds.
  const char* secsText = trimmed(fmtUlongNum((unsigned long)(a->transferUsec / 10000.0), secs, 35, 2));
  char net[FMT_RATE_SIZE], agg[FMT_RATE_SIZE];
  fmtDataRate(lo, hi, a->transferUsec, net);
  fmtDataRate(lo, hi, a->elapsedUsec, agg);
  char hms[FMT_TIME_OF_DAY_SIZE];
  fmtTimeOfDay(&a->elapsed, hms);

  statLine(flags, s, 14952, count(a->objectsInspected));
  statLine(flags, s, backup ? 14954 : 14953, count(a->objectsBackedUp));
  statLine(flags, s, 14958, count(a->action9or27));
  statLine(flags, s, 14960, count(a->action8));
  statLine(flags, s, 14957, count(a->objectsDeleted));
  statLine(flags, s, 14970, count(a->action5));
  statLine(flags, s, 14959, count(a->objectsFailed));
  statLine(flags, s, 14961, sizeText ? sizeText : "");
  statLine(flags, s, 14963, secsText);
  statLine(flags, s, 14966, net);
  statLine(flags, s, 14967, agg);
  // This value is a number, while statLine takes text, so the same flag test is repeated here.
  if (flags & (LOGEVENT_CONSOLE | LOGEVENT_SERVER))
    cuLogEvent(flags & (LOGEVENT_CONSOLE | LOGEVENT_SERVER), s, 14968, (int)a->compressPercent);
  statLine(flags, s, 14964, hms);
  if (locked) s->sessLock(s, SESS_FREELOCK);

  if (TRACE_ON(TR_STATS)) {
    char plain[32];
    snprintf(plain, sizeof plain, "%llu", (unsigned long long)a->bytesTransferred);
    tracePrintf(ORVA_FILE, __LINE__, "Total number of bytes transferred: %s\n", plain);
    char pre[FMT_BYTESIZE_SIZE], post[FMT_BYTESIZE_SIZE];
    tracePrintf(ORVA_FILE, __LINE__, "Total number of bytes pre-compress:  %8s\n",
                fmtByteSize((uint32_t)a->bytesBefore, (uint32_t)(a->bytesBefore >> 32), pre, 8));
    tracePrintf(ORVA_FILE, __LINE__, "Total number of bytes post-compress: %8s\n",
                fmtByteSize((uint32_t)a->bytesAfter, (uint32_t)(a->bytesAfter >> 32), post, 8));
    // Guards the division for the average size against a task that backed up nothing.
    if (a->objectsBackedUp) {
      const uint64_t avg = a->bytesBefore / a->objectsBackedUp;
      char avgText[FMT_BYTESIZE_SIZE];
      traceMsg(ORVA_FILE, __LINE__, 14962, fmtByteSize((uint32_t)avg, (uint32_t)(avg >> 32), avgText, 8));
    }
  }
  if (checked) s->sessFlushEvent(s);
  if (scheduled == 1) {
    buf[0] = '\0';
    nlSPrintMsg(buf, 11435);
    LogSchedMsg(buf);
  }
  // The counters named after action codes get their meaning here: 9 and 27 are updated objects, 8
  // rebound and 5 expired.
  evStatsRecord rec = {};
  rec.opType = backup ? 0 : DCC_OP_ARCHIVE;
  rec.objectsInspected = a->objectsInspected;
  rec.objectsDone = a->objectsBackedUp;
  rec.objectsUpdated = a->action9or27;
  rec.objectsRebound = a->action8;
  rec.objectsDeleted = a->objectsDeleted;
  rec.objectsExpired = a->action5;
  rec.objectsFailed = a->objectsFailed;
  rec.bytesTransferred = a->bytesTransferred;
  rec.elapsedUsec = a->elapsedUsec;
  rec.transferUsec = a->transferUsec;
  rec.compressPercent = a->compressPercent;
  rec.elapsed = a->elapsed;
  LogStatsToEventLog(&rec, s);
  // Puts the type back only if it is still the temporary one. A session signed on as a backup
  // client is closed first, so it does not carry on under the scheduled type.
  if (swapped && s->sessGetUChar(s, SA_CLIENTTYPE) == SESS_CT_BACKUP) {
    if (s->sessIsSignedOn(s)) s->sessClose(s);
    s->sessSetUChar(s, SA_CLIENTTYPE, SESS_CT_SCHEDULED);
  }
}
