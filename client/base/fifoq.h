// A blocking first-in first-out queue of non-zero words for any number of
// producer and consumer threads, keeping a signed balance of who waited.
#pragma once
#include <cstdint>
#include "psthread.h"
#include "thrdmgr.h"

#define FIFOQ_DEFAULT_LIMIT 100000
// Put on a queue in place of an entry to end its reader.
#define FIFOQ_END_TOKEN ((void*)(uintptr_t)0xDEADBEEFu)

struct FifoQueueState {
  int32_t waitBalance;   // ms: consumers' waits add, producers' waits subtract
  psMutex balanceMutex;  // guards waitBalance only
  int32_t limit;         // the highest slot index an insert may fill
  int32_t spare;
  pkCond* space;  // flag: space is available
  pkCond* next;   // flag (cbCanProceed): an entry is available
  SlotList entries;  // entry 0 is the head
};

struct FifoQueue {
  int32_t (*fifoQgetWaitTime)(FifoQueue* q);
  int (*fifoQaddWaitTime)(FifoQueue* q, int32_t ms);
  int (*fifoQraiseLimit)(FifoQueue* q, int32_t n);
  int (*fifoQinsert)(FifoQueue* q, void* entry);
  int (*fifoQpush)(FifoQueue* q, void* entry, int lock);
  int (*fifoQgetNextWait)(FifoQueue* q, void** entry);
  int (*fifoQtimedWait)(FifoQueue* q);
  int (*fifoQgetNextWaitNoTS)(FifoQueue* q);
  int (*fifoQunlock)(FifoQueue* q);
  int (*fifoQgetNext)(FifoQueue* q, void** entry);
  int (*fifoQFlushing)(FifoQueue* q, void** entry);
  void* (*fifoQpeek)(FifoQueue* q);
  int (*fifoQcount)(FifoQueue* q);
  int (*fifoQpostSpace)(FifoQueue* q);
  int (*fifoQpostNext)(FifoQueue* q);
  FifoQueueState* state;
};

// The queue, or null when its balance mutex, a condition or the entry list
// cannot be made (what was made is destroyed).
FifoQueue* fifoQcreate();
int fifoQdestroy(FifoQueue* q);

int32_t fifoQgetWaitTime(FifoQueue* q);
int fifoQaddWaitTime(FifoQueue* q, int32_t ms);
// Adds n (which may be negative) to the limit.
int fifoQraiseLimit(FifoQueue* q, int32_t n);
// Producer: stores the entry at the tail, waiting while the queue is full.
// 0, or an error (-1 for a null entry, which could not be told from a free
// slot).
int fifoQinsert(FifoQueue* q, void* entry);
// Puts the entry at the head, past the limit; lock: take the producers'
// lock for it.
int fifoQpush(FifoQueue* q, void* entry, int lock);
// Consumer: waits for an entry and takes it (null entries are skipped).
int fifoQgetNextWait(FifoQueue* q, void** entry);
// fifoQgetNextWaitNoTS, adding the time it waited to the balance.
int fifoQtimedWait(FifoQueue* q);
// Waits until an entry is available and returns holding the consumers'
// lock (release it with fifoQgetNext or fifoQunlock).
int fifoQgetNextWaitNoTS(FifoQueue* q);
int fifoQunlock(FifoQueue* q);
// The consumers' lock taken only while an entry is there, never waiting
// for one: 0 holding it, 1 when the queue is empty (the lock is not held).
int fifoQlockIfAvailable(FifoQueue* q);
// Takes the head entry (null when empty) and releases the consumers' lock.
int fifoQgetNext(FifoQueue* q, void** entry);
// Takes the head entry without the consumers' and producers' locks.
int fifoQFlushing(FifoQueue* q, void** entry);
void* fifoQpeek(FifoQueue* q);
// The number of entries (leading occupied slots).
int fifoQcount(FifoQueue* q);
int fifoQpostSpace(FifoQueue* q);
int fifoQpostNext(FifoQueue* q);
