/*
 * Passes entries, held as pointers in a slot list, from producers to consumers in order, and makes
 * producers wait while the list is at its limit. Two condition objects carry the waiting:
 * producers wait on space, consumers on next, and each side signals the other after its own step.
 * A consumer's wait returns with the mutex of next held, and fifoQgetNext or fifoQunlock has to
 * follow to release it. Waiting times of both sides are summed in one balance under a mutex of its
 * own.
 */
#include "fifoq.h"
#include "bxmem.h"
#include "datetime.h"
#include "rc.h"
#include "trace.h"

namespace {

// Trace texts print the queue and its entries in hex, every bit of the
// pointer.
unsigned long hx(const void* p) { return (unsigned long)reinterpret_cast<uintptr_t>(p); }

// Whole milliseconds, with the fraction cut off: 1999 microseconds give 1.
int32_t msSince(const ClockStamp& start) {
  ClockStamp now;
  clockGetStamp(&now);
  return (int32_t)(clockDiffUsec(&now, &start) / 1000.0);
}

bool usable(FifoQueue* q) { return q && q->state; }

}  // namespace

// Returns a queue with its function pointers filled in, or null after undoing whatever had been
// made.
FifoQueue* fifoQcreate() {
  auto* q = static_cast<FifoQueue*>(BXM_CALLOC(1, sizeof(FifoQueue)));
  if (!q) return nullptr;
  auto* s = static_cast<FifoQueueState*>(BXM_CALLOC(1, sizeof(FifoQueueState)));
  if (!s) {
    BXM_FREE(q);
    return nullptr;
  }
  q->fifoQgetWaitTime = fifoQgetWaitTime;
  q->fifoQaddWaitTime = fifoQaddWaitTime;
  q->fifoQraiseLimit = fifoQraiseLimit;
  q->fifoQinsert = fifoQinsert;
  q->fifoQpush = fifoQpush;
  q->fifoQgetNextWait = fifoQgetNextWait;
  q->fifoQtimedWait = fifoQtimedWait;
  q->fifoQgetNextWaitNoTS = fifoQgetNextWaitNoTS;
  q->fifoQunlock = fifoQunlock;
  q->fifoQgetNext = fifoQgetNext;
  q->fifoQFlushing = fifoQFlushing;
  q->fifoQpeek = fifoQpeek;
  q->fifoQcount = fifoQcount;
  q->fifoQpostSpace = fifoQpostSpace;
  q->fifoQpostNext = fifoQpostNext;
  q->state = s;
  s->limit = FIFOQ_DEFAULT_LIMIT;

  // Each step runs only if the one before it worked. The state was allocated zeroed, so space and
  // next stay null when not reached, and the cleanup can tell what exists.
  bool mutexMade = psMutexCreate(&s->balanceMutex) == 0;
  if (mutexMade) s->space = pkCondCreate();
  if (s->space) s->next = pkCondCreate();
  bool listMade = s->next && slotListInit(&s->entries) == 0;
  if (!listMade) {
    if (s->next) pkCondDestroy(s->next);
    if (s->space) pkCondDestroy(s->space);
    if (mutexMade) psMutexDestroy(&s->balanceMutex);
    BXM_FREE(s);
    BXM_FREE(q);
    return nullptr;
  }
  // An empty queue starts with room for producers and nothing for consumers.
  s->space->signalled = 1;
  s->next->signalled = 0;
  return q;
}

// Goes on after a failed step so that the rest is still released, and reports -1 at the end. No
// thread may still be using or waiting on the queue.
int fifoQdestroy(FifoQueue* q) {
  if (!q) return 0;
  int rc = 0;
  if (FifoQueueState* s = q->state) {
    if (psMutexDestroy(&s->balanceMutex) != 0) rc = -1;
    if (pkCondDestroy(s->space) != 0) rc = -1;
    if (pkCondDestroy(s->next) != 0) rc = -1;
    if (slotListDestroy(&s->entries) != 0) rc = -1;
    BXM_FREE(s);
  }
  BXM_FREE(q);
  return rc;
}

// A result of 0 can also mean an unusable queue or a failed lock.
int32_t fifoQgetWaitTime(FifoQueue* q) {
  if (!usable(q)) return 0;
  FifoQueueState* s = q->state;
  if (psMutexLock(&s->balanceMutex) != 0) return 0;
  int32_t v = s->waitBalance;
  psMutexUnlock(&s->balanceMutex);
  return v;
}

// Consumers add their waits and producers subtract theirs: 50 ms of one and 30 ms of the other
// leave 20. A positive balance thus means that consumers waited longer.
int fifoQaddWaitTime(FifoQueue* q, int32_t ms) {
  if (!usable(q)) return -1;
  FifoQueueState* s = q->state;
  if (psMutexLock(&s->balanceMutex) != 0) return -1;
  s->waitBalance += ms;
  return psMutexUnlock(&s->balanceMutex);
}

int fifoQraiseLimit(FifoQueue* q, int32_t n) {
  if (!usable(q)) return -1;
  FifoQueueState* s = q->state;
  // fifoQinsert reads the limit under this same mutex. A producer already waiting sees the new
  // limit only once space is signalled.
  pkMutex* m = pkCondMutex(s->space);
  if (pkMutexAcquire(m) != 0) return -1;
  s->limit += n;
  return pkMutexRelease(m);
}

int fifoQinsert(FifoQueue* q, void* entry) {
  if (!usable(q) || !entry) return -1;
  FifoQueueState* s = q->state;
  pkMutex* m = pkCondMutex(s->space);
  int rc = pkMutexAcquire(m);
  bool waited = false;
  while (rc == 0) {
    rc = slotListInsertBounded(&s->entries, entry, s->limit);
    // Only a full list leads to a wait; success and other errors both leave the loop.
    if (rc != RC_QUEUE_FULL) break;
    s->space->signalled = 0;
    TRACE(TR_INCR, "fifoQinsert(%lx): Producer is waiting on consumer, rc is %d\n", hx(q), rc);
    ClockStamp start;
    clockGetStamp(&start);
    // One wake-up, then the insert is tried again: the slot list itself
    // tells whether there is room.
    rc = pkCondWait(s->space);
    TRACE(TR_INCR, "fifoQinsert(%lx): Producer is done waiting, rc is %d\n", hx(q), rc);
    fifoQaddWaitTime(q, -msSince(start));
    waited = true;
  }
  // Read while the mutex is still held, for use after its release.
  bool roomLeft = rc == 0 && slotListLeading(&s->entries) <= s->limit;
  if (pkMutexRelease(m) != 0 && rc == 0) rc = -1;
  if (rc == 0) {
    TRACE(TR_INCR, "fifoQinsert(%lx): Posting that next object available.\n", hx(q));
    pkCondSignal(s->next);
    // Wake-ups of producers can merge into one; pass it on while room is left.
    if (waited && roomLeft) pkCondSignal(s->space);
  }
  TRACE(TR_INCR, "fifoQinsert(%lx): Queue insert of entry %lx, return rc of %d\n", hx(q), hx(entry), rc);
  return rc;
}

// Puts the entry at the front, ahead of those waiting, without regard to the limit and so without
// ever waiting for room. With lock 0 the mutex of space is neither taken nor released here.
int fifoQpush(FifoQueue* q, void* entry, int lock) {
  if (!usable(q) || !entry) return -1;
  FifoQueueState* s = q->state;
  pkMutex* m = pkCondMutex(s->space);
  int rc = lock ? pkMutexAcquire(m) : 0;
  if (rc == 0) {
    rc = slotListPushFront(&s->entries, entry);
    if (lock && pkMutexRelease(m) != 0 && rc == 0) rc = -1;
  }
  if (rc == 0) pkCondSignal(s->next);
  TRACE(TR_INCR, "fifoQpush(%lx): Queue push of entry %lx, return rc of %d\n", hx(q), hx(entry), rc);
  return rc;
}

// Returns 0 with the mutex of next held, and any other code without it. A set flag is enough to
// return, so the list may turn out to be empty.
int fifoQgetNextWaitNoTS(FifoQueue* q) {
  if (!usable(q)) return -1;
  FifoQueueState* s = q->state;
  pkMutex* m = pkCondMutex(s->next);
  int rc = pkMutexAcquire(m);
  if (rc != 0) {
    TRACE(TR_INCR, "fifoQgetNextWaitNoTS(%lx): Error %d acquiring mutex.\n", hx(q), rc);
    return rc;
  }
  // Entries already there count as available even when the flag was
  // consumed by an earlier wake-up.
  while (!s->next->signalled && slotListLeading(&s->entries) == 0) {
    TRACE(TR_INCR, "fifoQgetNextWaitNoTS(%lx): Waiting for next object.\n", hx(q));
    rc = pkCondWait(s->next);
    if (rc != 0) {
      pkMutexRelease(m);
      return rc;
    }
    // Another consumer may have emptied the list before this one woke; clearing the flag keeps the
    // loop waiting.
    if (slotListLeading(&s->entries) == 0) {
      s->next->signalled = 0;
      TRACE(TR_INCR,
            "fifoQgetNextWaitNoTS(%lx): Returned from wait but no entries in table; continue to wait.\n",
            hx(q));
      continue;
    }
    s->next->signalled = 1;
  }
  TRACE(TR_INCR, "fifoQgetNextWaitNoTS(%lx): Next object is available.\n", hx(q));
  return 0;
}

int fifoQtimedWait(FifoQueue* q) {
  ClockStamp start;
  clockGetStamp(&start);
  int rc = fifoQgetNextWaitNoTS(q);
  // Counts the time even when the wait failed. On success this runs with the mutex of next held,
  // so the balance mutex is taken inside it.
  fifoQaddWaitTime(q, msSince(start));
  return rc;
}

// Call it only with the mutex of next held, as a successful wait leaves it; it is released here,
// also when the pop fails.
int fifoQgetNext(FifoQueue* q, void** entry) {
  if (entry) *entry = nullptr;
  if (!usable(q)) return -1;
  FifoQueueState* s = q->state;
  void* e = nullptr;
  int rc = slotListPopFront(&s->entries, &e);
  int left = slotListLeading(&s->entries);
  if (left == 0) {
    // Cleared before the mutex is released, so that the next consumer waits instead of finding an
    // empty list.
    s->next->signalled = 0;
    TRACE(TR_INCR, "fifoQgetNext(%lx): Retrieved entry %lx, but next entry is NULL.\n", hx(q), hx(e));
  }
  if (pkMutexRelease(pkCondMutex(s->next)) != 0 && rc == 0) rc = -1;
  pkCondSignal(s->space);
  // Wake-ups of consumers can merge into one; pass it on while entries remain.
  if (left > 0) pkCondSignal(s->next);
  TRACE(TR_INCR, "fifoQgetNext(%lx): Returning entry %lx, rc %d.\n", hx(q), hx(e), rc);
  if (entry) *entry = e;
  return rc;
}

int fifoQgetNextWait(FifoQueue* q, void** entry) {
  if (entry) *entry = nullptr;
  for (;;) {
    int rc = fifoQtimedWait(q);
    if (rc != 0) return rc;
    void* e = nullptr;
    rc = fifoQgetNext(q, &e);
    if (rc != 0) return rc;
    // A wake-up can come without an entry, since the flag alone ends the wait; then the wait
    // starts over.
    if (e) {
      if (entry) *entry = e;
      return 0;
    }
  }
}

// For a consumer that holds the mutex after a wait but decides not to take the entry.
int fifoQunlock(FifoQueue* q) {
  if (!usable(q)) return -1;
  return pkMutexRelease(pkCondMutex(q->state->next));
}

// Never waits for an entry: 0 means one is there and the mutex of next is held, 1 means the list
// is empty and the mutex is released again.
int fifoQlockIfAvailable(FifoQueue* q) {
  if (!usable(q)) return -1;
  FifoQueueState* s = q->state;
  pkMutex* m = pkCondMutex(s->next);
  int rc = pkMutexAcquire(m);
  if (rc != 0) return rc;
  if (slotListLeading(&s->entries) > 0) return 0;
  pkMutexRelease(m);
  return 1;
}

// Takes the front entry without touching either condition: no mutex is needed or released, and no
// waiting producer is told of the room.
int fifoQFlushing(FifoQueue* q, void** entry) {
  if (entry) *entry = nullptr;
  if (!usable(q)) return -1;
  void* e = nullptr;
  int rc = slotListPopFront(&q->state->entries, &e);
  TRACE(TR_INCR, "fifoQFlushing(%lx): Returning entry %lx, rc %d\n", hx(q), hx(e), rc);
  if (entry) *entry = e;
  return rc;
}

// The entry stays in the queue, so another consumer may take it at any time after this returns.
void* fifoQpeek(FifoQueue* q) { return usable(q) ? slotListGet(&q->state->entries, 0) : nullptr; }

int fifoQcount(FifoQueue* q) { return usable(q) ? slotListLeading(&q->state->entries) : 0; }

// Wakes the producers' side without any change to the entries; a producer woken this way tries its
// insert again.
int fifoQpostSpace(FifoQueue* q) { return usable(q) ? pkCondSignal(q->state->space) : -1; }

int fifoQpostNext(FifoQueue* q) { return usable(q) ? pkCondSignal(q->state->next) : -1; }
