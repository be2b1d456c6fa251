// The tasklet status: one worker thread's side of the engine status
// callback.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include "anchor.h"
#include "errlog.h"
#include "bxmem.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "parse.h"
#include "rcmsg.h"
#include "seams.h"
#include "taskstat.h"
#include "thrdmgr.h"
#include "trace.h"

namespace {

// Null until engSetFioDelete is called. Atomic, so it can be exchanged while worker threads read
// it.
std::atomic<engFioDeleteFn> gFioDelete{nullptr};

// Copies with truncation and keeps the terminating zero; a null source gives an empty string.
void cut(char* dst, size_t size, const char* src) { snprintf(dst, size, "%s", src ? src : ""); }

// The calling thread's name in the thread manager, "" when it has none.
const char* threadName() {
  Anchor* a = anchorGetProcessAnchor();
  auto* tm = a ? static_cast<ThreadManager*>(anchorGetSlot(a, ANCHOR_THREAD_MANAGER)) : nullptr;
  const char* n = tm ? thrdGetName(tm) : nullptr;
  return n ? n : "";
}

// The "(TID:%d) %s" text of the test trace flag in place of the names.
bool threadText(char* out, size_t size) {
  // A false return leaves out untouched, and the caller then uses the object's names.
  if (!TRACE_ON(TR_TID)) return false;
  snprintf(out, size, "(TID:%d) %s", (int)GetCurrentThreadId(), threadName());
  return true;
}

int fioDelete(void* fileSpec) {
  // Loaded once, so the pointer that is tested is also the one that is called.
  engFioDeleteFn fn = gFioDelete.load();
  return fn ? fn(fileSpec) : seamMissing(SEAM_FIO, "fioDelete");
}

}  // namespace

void engSetFioDelete(engFioDeleteFn fn) { gFioDelete.store(fn); }

// Turns restart codes 1 to 5 into engine status codes. Code 4, for example, picks index 3,
// ENG_STATUS_REOPENED. Codes outside the range, or an adapter without a callback, let the engine
// go on.
int engRestartCallback(sess*, int code, void* userData, const char* text) {
  auto* a = static_cast<engRestartAdapter*>(userData);
  // The order is part of the mapping: the index is the restart code minus one.
  static const int kCodes[] = {ENG_STATUS_REOPEN_START, ENG_STATUS_REOPEN_WAITING, ENG_STATUS_REOPEN_RESULT19,
                               ENG_STATUS_REOPENED, ENG_STATUS_REOPEN_FAILED};
  if (!a || !a->callback || code < 1 || code > 5) return ENG_GO_ON;
  // Just the waiting step, code 2, carries text; for the others the pointer is null.
  engRestartStatus r{code == 2 ? text : nullptr};
  return a->callback(kCodes[code - 1], &r, a->userData);
}

int ccStatusCallback(int code, void* data, void* userData) {
  auto* t = static_cast<DccTaskletStatus*>(userData);
  return t ? t->ccStatusCallbackRoutine(code, data) : ENG_GO_ON;
}

DccTaskletStatus::DccTaskletStatus(DccTaskStatus* o, sess* s) : session(s), owner(o) { psMutexCreate(&mutex); }

DccTaskletStatus::~DccTaskletStatus() { psMutexDestroy(&mutex); }

// The message takes a snapshot of the current state, so a handler that changes the state
// afterwards has to set the message's state again. Null means out of memory.
DccStatusMsg* DccTaskletStatus::newMsg(uint16_t type) {
  auto* m = new (std::nothrow) DccStatusMsg();
  if (!m) return nullptr;
  m->tasklet = this;
  m->type = type;
  m->state = state;
  m->value = stateValue;
  return m;
}

// Gives the message away unless its pending flag is set. After posting a message that is not
// pending, the caller must not touch it, as it may already be deleted.
int DccTaskletStatus::post(DccStatusMsg* m) {
  if (owner) return owner->ccPostMsg(m);
  // Nobody to answer: a waiting poster keeps its message.
  if (m->pending.load()) return -1;
  delete m;
  return ENG_GO_ON;
}

// Unlocked, the poster yields until the loop thread clears the pending flag;
// a message that could not be posted is never answered: not 0.
int DccTaskletStatus::waitForAnswer(DccStatusMsg* m) {
  // The caller holds the mutex. It must be released here because the loop thread locks it in
  // ccAccumulate to collect counters; keeping it while waiting would leave both threads waiting
  // for each other.
  psMutexUnlock(&mutex);
  const int rc = post(m);
  // Still pending after a failed post: it is in no queue.
  const bool answered = rc == 0 || !m->pending.load();
  if (answered)
    while (m->pending.load()) psThreadYield();
  m->pending.store(0);
  psMutexLock(&mutex);
  return answered ? 0 : -1;
}

int DccTaskletStatus::ccStatusCallbackRoutine(int code, void* data) {
  TRACE(TR_ENTER, "Entering --> DccTaskletStatus::ccStatusCallbackRoutine\n");
  // Held while the handlers run, because the loop thread reads and clears the same counters under
  // this lock. waitForAnswer gives it up for the length of its wait.
  psMutexLock(&mutex);
  // The first event that shows progress ends a wait and puts the text back to state 1. The four
  // exempt codes leave the wait standing; ccMsgStart shows the waiting text itself.
  if (waiting == 1 && code != ENG_STATUS_START && code != ENG_STATUS_TIMER && code != ENG_STATUS_SENT &&
      code != ENG_STATUS_DRCD) {
    waiting = 0;
    ccSetStatusText(1, stateValue, 0);
  }
  // This cast holds for the object events alone. The timer, reopen and system-object cases go back
  // to data and cast it to their own record.
  auto* o = static_cast<engStatusObject*>(data);
  int rc = ENG_GO_ON;
  switch (code) {
    case ENG_STATUS_START: rc = o ? ccMsgStart(o) : ENG_GO_ON; break;
    case ENG_STATUS_COMMITTED: rc = o ? ccMsgCommitted(o) : ENG_GO_ON; break;
    case ENG_STATUS_FAILED: rc = o ? ccMsgFailed(o) : ENG_GO_ON; break;
    case ENG_STATUS_TIMER: rc = data ? ccMsgTimer(static_cast<engTimerRecord*>(data)) : ENG_GO_ON; break;
    case ENG_STATUS_PROCESSED: rc = o ? ccMsgProcessed(o) : ENG_GO_ON; break;
    case ENG_STATUS_SENT: rc = o ? cgMsgSent(o) : ENG_GO_ON; break;
    case ENG_STATUS_WAIT: rc = o ? ccMsgWait(o) : ENG_GO_ON; break;
    case ENG_STATUS_REOPEN_START:
    case ENG_STATUS_REOPEN_WAITING:
    case ENG_STATUS_REOPEN_RESULT19:
    case ENG_STATUS_REOPENED:
    case ENG_STATUS_REOPEN_FAILED: rc = ccMsgReopen(code, static_cast<engRestartStatus*>(data)); break;
    case ENG_STATUS_SYSOBJ: rc = data ? ccMsgStatus(static_cast<engSysObjStatus*>(data)) : ENG_GO_ON; break;
    case ENG_STATUS_KEY: rc = o ? ccMsgKey(o) : ENG_CANCELLED; break;  // no record, no key
    case ENG_STATUS_DRCD: rc = o ? ccMsgCreateDRCD(o) : ENG_GO_ON; break;
    default: break;
  }
  // Cancellation overrides the handler's result but comes after it, so the event has still been
  // counted.
  if (owner && owner->ccIsCancelled()) rc = ENG_CANCELLED;
  psMutexUnlock(&mutex);
  TRACE(TR_ENTER, "Exiting  --> DccTaskletStatus::ccStatusCallbackRoutine\n");
  return rc;
}

int DccTaskletStatus::ccMsgStart(engStatusObject* o) {
  TRACE(TR_ENTER, "Entering --> DccTaskletStatus::ccMsgStart\n");
  if (entry) {
    cut(entry->fsPart, sizeof entry->fsPart, fsNameForDisplay(o->fsPart, o->pathPart));
    cut(entry->pathPart, sizeof entry->pathPart, o->pathPart);
    cut(entry->namePart, sizeof entry->namePart, o->namePart);
    entry->size = o->size;
    entry->percent = 0;
    entry->noPercent = 0;
    // A percentage is shown when the low three bits of typeField are not 2 and the object reaches
    // the threshold size.
    entry->showPercent = (o->typeField & 7) != 2 && o->size >= percentThreshold ? 1 : 0;
  }
  currentBytes = 0;
  // Kept to 16 bits, so the sum wraps at 65536. cgMsgSent puts this number into its messages.
  displayNumber = (uint16_t)(o->number + o->number2);
  if (waiting == 1)
    ccSetStatusText(2, stateValue, 0);
  else if (state != 1)
    ccSetStatusText(1, stateValue, 0);
  return ENG_GO_ON;
}

int DccTaskletStatus::ccMsgProcessed(engStatusObject* o) {
  TRACE(TR_ENTER, "Entering --> DccTaskletStatus::ccMsgProcessed\n");
  ++processed;
  TRACE(TR_INCR, "Processed %s%s%s\n", o->fsPart ? o->fsPart : "", o->pathPart ? o->pathPart : "",
        o->namePart ? o->namePart : "");
  // Sets the text on the change to state 3 and not again for later objects in the same state.
  if (state != 3) ccSetStatusText(3, stateValue, 0);
  return ENG_GO_ON;
}

int DccTaskletStatus::cgMsgSent(engStatusObject* o) {
  TRACE(TR_ENTER, "Entering --> DccTaskletStatus::cgMsgSent\n");
  DccStatusMsg* m = newMsg(SMT_SENT);
  if (!m) return 102;
  m->displayNumber = displayNumber;
  // Replaces the state value that newMsg filled in; in a sent message this field carries the
  // action code.
  m->value = (uint32_t)o->actionCode;
  m->flags = o->typeField;
  m->size = o->size;
  m->isType4 = (o->typeField & 7) == 4;
  m->isType2 = (o->typeField & 7) == 2;
  m->rc = o->rc;
  if (m->ccSetNames(o->fsPart, o->pathPart, o->namePart) != 0) {
    delete m;
    return 102;
  }
  post(m);
  return ENG_GO_ON;
}

// Updates counters without posting a message; ccAccumulate later moves them to the task's totals.
// An action code not listed in the switch changes no counter.
int DccTaskletStatus::ccMsgCommitted(engStatusObject* o) {
  TRACE(TR_ENTER, "Entering --> DccTaskletStatus::ccMsgCommitted\n");
  TRACE(TR_TXN, "Committed %s%s%s\n", o->fsPart ? o->fsPart : "", o->pathPart ? o->pathPart : "",
        o->namePart ? o->namePart : "");
  auto backedUpWithBytes = [&] {
    ++backedUp;
    bytesAfter += o->bytesAfter;
    bytesBefore += o->bytesBefore;
  };
  switch (o->actionCode) {
    case 1: case 2: case 4: case 6: case 21: case 23: case 24: case 29: case 31:
      backedUpWithBytes();
      break;
    case 25: case 28: case 32:
      // Archived with deletion: the local object goes once the server has it.
      ++deleted;
      // A failed delete is traced and nothing more: the object still counts as deleted and backed
      // up, and the result stays ENG_GO_ON.
      if (int rc = fioDelete(o->fileSpec)) TRACE(TR_TXN, "fioDelete of a committed object: rc=%d\n", rc);
      backedUpWithBytes();
      break;
    // Counted as backed up, but its byte counts are left out of the totals.
    case 33: ++backedUp; break;
    case 5: ++action5; break;
    case 7: ++deleted; break;
    case 8: ++action8; break;
    case 9: case 27: ++action9or27; break;
    default: break;
  }
  return ENG_GO_ON;
}

int DccTaskletStatus::ccMsgFailed(engStatusObject* o) {
  TRACE(TR_ENTER, "Entering --> DccTaskletStatus::ccMsgFailed\n");
  // The error log's and schedule log's own line would repeat the message
  // logged below; silenced for this thread only.
  nlSetThreadErrorLogEnabled(0);
  const char* fs = o->fsPart ? o->fsPart : "";
  const char* path = o->pathPart ? o->pathPart : "";
  const char* name = o->namePart ? o->namePart : "";
  // Code 185 marks an excluded object. It is traced but neither counted as failed nor logged, yet
  // the message further down is still posted.
  if (o->rc == 185) {
    TRACE(TR_TXN, "Excluded %s%s%s\n", fs, path, name);
    TRACE(TR_TXN, "     Failed rc = %d\n", (int)o->rc);
  } else {
    TRACE(TR_TXN, "Failed %s%s%s\n", fs, path, name);
    TRACE(TR_TXN, "     Failed rc = %d\n", (int)o->rc);
    ++failed;
    // This counter has a mutex of its own, since the tasklet's lock does not cover a counter that
    // lives outside the tasklet.
    if (o->counter && o->counter->mutex) {
      psMutexLock(o->counter->mutex);
      ++o->counter->failures;
      psMutexUnlock(o->counter->mutex);
    }
    const uint16_t msg = DccRCMap::ccMap(o->rc);
    DccRCLog::ccLog(session, 13, msg, o->rc, o->fsPart, o->pathPart, o->namePart, nullptr, __LINE__);
  }
  // From here errors are collected in rc instead of returned at once, so that each path reaches
  // the call that turns this thread's error log on again.
  int rc = ENG_GO_ON;
  DccStatusMsg* m = newMsg(SMT_FAILED);
  if (!m) {
    rc = 102;
  } else {
    m->rc = o->rc;
    if (m->ccSetNames(o->fsPart, o->pathPart, o->namePart) != 0) {
      delete m;
      rc = 102;
    } else {
      post(m);
    }
  }
  nlSetThreadErrorLogEnabled(1);
  return rc;
}

int DccTaskletStatus::ccMsgTimer(engTimerRecord* t) {
  // Kind 16 feeds the transfer totals. Progress on the current object comes from kind 18, or from
  // kind 16 with flag 1, so a record can count for one, both or neither.
  if (t->kind == 16) {
    bytesSent += t->bytes;
    transferUsec += t->usec;
  }
  if (entry && entry->showPercent && !entry->noPercent && (t->kind == 18 || (t->kind == 16 && t->flag == 1))) {
    currentBytes += t->bytes;
    if (entry->size == 0) {
      entry->percent = 0;
    } else {
      const uint64_t pct = currentBytes * 100 / entry->size;
      // Above 100 the display holds at 99: 1500 bytes of an object of size 1000 give 150 and show
      // 99, while exactly 1000 bytes show 100. An object can deliver more bytes than the size
      // noted at its start.
      entry->percent = pct > 100 ? 99 : (uint32_t)pct;
    }
  }
  return ENG_GO_ON;
}

// Sets the state before creating the message, so the message carries the new state. Phase 6
// reports 265 and phase 7 reports 0.
int DccTaskletStatus::ccMsgStatus(engSysObjStatus* r) {
  TRACE(TR_ENTER, "Entering --> DccTaskletStatus::ccMsgStatus\n");
  int32_t code = 0;
  switch (r->phase) {
    case 6:
      ccSetStatusText(7, r->objectCode, 0);
      code = 265;
      break;
    case 7:
      ccSetStatusText(7, r->objectCode, 0);
      break;
    case 8:
      ccSetStatusText(12, r->value, 0);
      // Flag 0 gives 104 whatever the value; with the flag set, a value of 3 gives -1 and a value
      // of 0 gives 0.
      code = r->flag == 0 ? 104 : r->value > 0 ? -1 : 0;
      break;
    default: break;
  }
  DccStatusMsg* m = newMsg(SMT_STATUS);
  if (!m) return 102;
  m->rc = code;
  m->statusCode = code;
  if (r->phase == 8 && m->ccSetNames(r->fsPart, r->pathPart, r->namePart) != 0) {
    delete m;
    return 102;
  }
  post(m);
  return ENG_GO_ON;
}

int DccTaskletStatus::ccMsgWait(engStatusObject* o) {
  TRACE(TR_ENTER, "Entering --> DccTaskletStatus::ccMsgWait\n");
  TRACE(TR_TXN, "Wait for Tape ==> %s%s%s\n", o->fsPart ? o->fsPart : "", o->pathPart ? o->pathPart : "",
        o->namePart ? o->namePart : "");
  DccStatusMsg* m = newMsg(SMT_WAIT);
  if (!m) return ENG_GO_ON;
  // Set before posting, so that whoever handles the message leaves it for this thread to read and
  // delete.
  m->pending.store(1);
  // A nonzero rc makes this a notice: the thread waits until it has been handled but ignores the
  // answer. With rc 0 it is a question, and the answer is returned.
  if (o->rc != 0) {
    m->kind = 6;
    waiting = 1;
    ccSetStatusText(2, stateValue, 0);
    // newMsg copied the state before the line above changed it.
    m->state = state;
  } else {
    char tid[64];
    const bool byThread = threadText(tid, sizeof tid);
    int r = byThread ? m->ccSetNames(tid, "", "") : m->ccSetNames(o->fsPart, o->pathPart, o->namePart);
    if (r != 0) {
      delete m;
      return ENG_GO_ON;
    }
  }
  const bool answered = waitForAnswer(m) == 0;
  // The answer is read before the message is deleted; an unanswered question counts as go on.
  const int answer = o->rc != 0 || !answered ? ENG_GO_ON : m->answer;
  delete m;
  return answer;
}

int DccTaskletStatus::ccMsgKey(engStatusObject* o) {
  TRACE(TR_ENTER, "Entering --> DccTaskletStatus::ccMsgKey\n");
  TRACE(TR_TXN, "Wait for Tape ==> %s%s%s\n", o->fsPart ? o->fsPart : "", o->pathPart ? o->pathPart : "",
        o->namePart ? o->namePart : "");
  DccStatusMsg* m = newMsg(SMT_KEY);
  if (!m) return ENG_CANCELLED;
  // The output writes the key into this zeroed buffer, so a first byte of zero afterwards means
  // that no key came. It is allocated with BXM_CALLOC because the message's destructor frees it
  // with BXM_FREE.
  m->extra = static_cast<char*>(BXM_CALLOC(1, DCC_KEY_BUFFER));
  char tid[64];
  const bool byThread = threadText(tid, sizeof tid);
  if (!m->extra || (byThread ? m->ccSetNames(tid, "", "") : m->ccSetNames(o->fsPart, o->pathPart, o->namePart))) {
    delete m;
    return ENG_CANCELLED;
  }
  m->pending.store(1);
  waitForAnswer(m);
  // No key back (an output that asks nothing, a cancelled prompt) is no
  // answer the caller can go on with.
  const bool gotKey = m->extra[0] != '\0';
  // Copies the full length even without a key, so the caller's buffer must hold DCC_KEY_BUFFER
  // bytes.
  if (o->keyBuffer) std::memcpy(o->keyBuffer, m->extra, DCC_KEY_BUFFER);
  // Clears the key from memory before the message is freed.
  std::memset(m->extra, 0, DCC_KEY_BUFFER);
  delete m;
  return gotKey ? 0 : ENG_CANCELLED;
}

int DccTaskletStatus::ccMsgReopen(int code, engRestartStatus* r) {
  TRACE(TR_ENTER, "Entering --> DccTaskletStatus::ccMsgReopen\n");
  // Kind 0 selects no text, so this changes the state and leaves the old text until the kind is
  // known.
  ccSetStatusText(4, stateValue, 0);
  uint16_t kind = 0;
  switch (code) {
    case ENG_STATUS_REOPEN_START: kind = 1; break;
    case ENG_STATUS_REOPEN_WAITING: kind = 5; break;
    case ENG_STATUS_REOPEN_RESULT19: kind = 3; break;
    case ENG_STATUS_REOPENED: kind = 2; break;
    default: kind = 4; break;
  }
  DccStatusMsg* m = newMsg(SMT_REOPEN);
  if (!m) return 102;
  // DccTaskStatus counts open reconnects by this kind: 1 opens one, 2 and 4 close one.
  m->kind = kind;
  if (kind == 5 && m->ccSetExtra(r ? r->text : nullptr) != 0) {
    delete m;
    return 102;
  }
  if (kind != 2) ccSetStatusText(4, stateValue, kind);
  m->state = state;
  post(m);
  return ENG_GO_ON;
}

int DccTaskletStatus::ccMsgCreateDRCD(engStatusObject* o) {
  TRACE(TR_ENTER, "Entering --> DccTaskletStatus::ccMsgCreateDRCD\n");
  if (entry) {
    cut(entry->fsPart, sizeof entry->fsPart, o->fsPart);
    cut(entry->pathPart, sizeof entry->pathPart, o->pathPart);
    cut(entry->namePart, sizeof entry->namePart, o->namePart);
    // Stops ccMsgTimer from updating the percentage until the next ccMsgStart clears the flag.
    entry->noPercent = 1;
  }
  ccSetStatusText(13, stateValue, 0);
  return ENG_GO_ON;
}

// Records the state first, so it changes even when no text follows. State 7 prints to the output
// and needs no entry; the other states write into the tasklet's entry, if there is one.
void DccTaskletStatus::ccSetStatusText(uint16_t st, uint32_t value, int kind) {
  state = st;
  stateValue = value;
  if (st == 7) {
    nlPrintMsg(11568);
    // Used for an object code that the switch does not list.
    unsigned msg = 13013;
    switch (value) {
      case 0x20: msg = 13008; break;
      case 0x40: msg = 13004; break;
      case 0x80: msg = 13009; break;
      case 0x100: msg = 13010; break;
      case 0x200: msg = 13006; break;
      case 0x1000: msg = 13005; break;
      case 0x2000: msg = 13007; break;
      case 0x4000: msg = 13012; break;
      case 0x8000: msg = 13011; break;
      case 0x10000: msg = 13003; break;
      default: break;
    }
    nlPrintMsg(msg);
    return;
  }
  if (!entry) return;
  char text[NL_OUTBUF_SIZE];
  if (TRACE_ON(TR_THREAD)) {
    snprintf(text, sizeof text, " (TID:%d) %s", (int)GetCurrentThreadId(), threadName());
    cut(entry->statusText, sizeof entry->statusText, text);
    return;
  }
  unsigned msg = 0;
  switch (st) {
    case 0: entry->statusText[0] = '\0'; return;
    case 1: msg = 11576; break;
    case 2: msg = 11577; break;
    case 3: msg = 11578; break;
    case 4:
      // Kinds 0 and 2 give 0, which leaves the entry's text as it was.
      msg = kind == 1 ? 11584 : kind == 3 ? 11586 : kind == 4 ? 11587 : kind == 5 ? 11585 : 0;
      break;
    case 5: msg = 11579; break;
    case 6: msg = 11580; break;
    case 13: msg = 15298; break;
    // A state without a text of its own, such as 12 from ccMsgStatus, keeps the previous text.
    default: return;
  }
  if (!msg) return;
  text[0] = '\0';
  nlSPrintMsg(text, msg, "");
  cut(entry->statusText, sizeof entry->statusText, text);
}
