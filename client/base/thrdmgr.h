// The thread manager: the engine's named threads with their parents,
// thread-specific data keys and shut-down; and the growable slot list it
// keeps them in (the FIFO queue stores its entries in one too).
#pragma once
#include <cstdint>
#include "psthread.h"

// ---- SlotList ----
// A slot holds one word; 0 is a free slot, SLOT_CLAIMED a claimed one.
#define SLOT_CLAIMED ((void*)(intptr_t)-1)
#define SLOT_LIST_GROWTH 20

struct SlotList {
  pkMutex* mutex;
  int count;     // number of slots
  void** slots;  // the array (from bxmem); logical slot i is slots[base + i]
  // Bookkeeping so that pop-front and the free-slot search stay cheap on
  // long queues; the logical slots behave as one array shifted on pop.
  int base;
  int capacity;   // words allocated
  int firstFree;  // index of the first free slot (count when none)
};

// 0, or -1 when the mutex or the first slots cannot be made.
int slotListInit(SlotList* list);
int slotListDestroy(SlotList* list);
// The first free slot marked SLOT_CLAIMED (growing when full): its index, or
// -1.
int slotListClaim(SlotList* list);
// Frees slot index; 0 or -1 (index outside the list).
int slotListClear(SlotList* list, int index);
// Stores value into the first free slot, growing when none is free, unless
// that slot's index is above limit: then nothing is stored and the result is
// 931.  0 or -1 for the other failures.
int slotListInsertBounded(SlotList* list, void* value, int limit);
// Shifts the occupied prefix up by one and stores value in slot 0.
int slotListPushFront(SlotList* list, void* value);
// *out = slot 0's value (null for an empty list); the rest shift down and
// the last slot is cleared.
int slotListPopFront(SlotList* list, void** out);
// Slot access under the list's mutex; null outside the list.
void* slotListGet(SlotList* list, int index);
int slotListSet(SlotList* list, int index, void* value);
// The number of leading occupied slots.
int slotListLeading(SlotList* list);

// ---- thread manager ----
#define THRD_MAX_THREADS 40
#define THRD_NAME_MAX 32
#define THRD_KEY_COUNT 9
#define THRD_FREE_RECORDS_MAX 8
#define THRD_CREATE_DELAY_MS 2000  // the creator's pause after a new thread
#define THRD_TERMINATE_WAIT_MS 1000  // how long thrdTerminateOthers waits for the ended threads

// TSD key numbers of the manager.
#define THRD_KEY_RECORD 0   // the ThreadRecord
#define THRD_KEY_OPTIONS 1  // the thread's option object
#define THRD_KEY_DATA 2     // data freed with bxmem
// 3..8 belong to the program

// The exit callback stored by thrdSetInfo; runs when the record is released.
typedef void (*thrdExitCallbackFn)(void* arg);

struct ThreadRecord {
  int index;        // registry slot
  int parentIndex;  // registry slot of the creator, -1 for none
  DWORD threadId;
  int joinable;
  void* userData;
  int waiter;
  int detached;  // 1
  int finished;  // set when the thread exits or is ended
  psCond cond;   // event; opens the new thread once its handle is known
  void* words[16];
  ThreadRecord* nextFree;
  void* info1;  // exit callback
  void* info2;  // its argument
  char name[THRD_NAME_MAX + 1];
  HANDLE handle;  // the thread's handle (closed by psThreadExit or psThreadKill)
  uint64_t startId;  // its creator's pause (thrdStarted), 0 when none waits
};

struct ThreadManager;

struct ThreadManager {
  int (*thrdCreate)(ThreadManager* m, psThreadRoutine start, void* arg, void* attributes,
                    const char* name);
  int (*thrdHasChildren)(ThreadManager* m);
  void (*thrdExit)(ThreadManager* m, unsigned result);
  int (*thrdSetSpecific)(ThreadManager* m, void* value, int keyNum);
  void* (*thrdGetSpecific)(ThreadManager* m, int keyNum);
  void* (*thrdGetSpecificOf)(ThreadManager* m, int keyNum, int threadSlot);
  int (*thrdFindBySpecific)(ThreadManager* m, int keyNum, const char* text);
  int (*thrdFreeSpecific)(ThreadManager* m, int keyNum);
  const char* (*thrdGetName)(ThreadManager* m);
  int (*thrdGetIndex)(ThreadManager* m);
  void* (*thrdGetUserData)(ThreadManager* m);
  int (*thrdSetUserData)(ThreadManager* m, void* data);
  int (*thrdWaitForShutdown)(ThreadManager* m);
  int (*thrdTerminateOthers)(ThreadManager* m);
  int (*thrdSetInfo)(ThreadManager* m, thrdExitCallbackFn fn, void* arg);
  void (*thrdStarted)(ThreadManager* m);

  // private
  int keys[THRD_KEY_COUNT];  // TSD keys for key numbers 0..8
  pkMutex* mutex;            // live count, free list, parents
  int liveCount;
  int finishedCount;
  int spare[2];
  ThreadRecord* freeList;
  int freeCount;
  SlotList registry;  // ThreadRecord* by index
};

// table: nine clean-up functions, one per key number; entries 0..2 are
// filled here, 3..8 are the program's (0 for none).  Null on failure.
ThreadManager* new_ThreadManager(tsdCleanUpFn* table);
void delete_ThreadManager(ThreadManager* m);

// 0, or -1 at the thread limit, or the platform error.
int thrdCreate(ThreadManager* m, psThreadRoutine start, void* arg, void* attributes,
               const char* name);
int thrdHasChildren(ThreadManager* m);
[[noreturn]] void thrdExit(ThreadManager* m, unsigned result);
int thrdSetSpecific(ThreadManager* m, void* value, int keyNum);
void* thrdGetSpecific(ThreadManager* m, int keyNum);
void* thrdGetSpecificOf(ThreadManager* m, int keyNum, int threadSlot);
int thrdFindBySpecific(ThreadManager* m, int keyNum, const char* text);
int thrdFreeSpecific(ThreadManager* m, int keyNum);
const char* thrdGetName(ThreadManager* m);
int thrdGetIndex(ThreadManager* m);
void* thrdGetUserData(ThreadManager* m);
int thrdSetUserData(ThreadManager* m, void* data);
int thrdWaitForShutdown(ThreadManager* m);
// Ends every other registered thread and waits (THRD_TERMINATE_WAIT_MS in
// all) for them to go.  0, or how many still run (each reported by name):
// what they use, the heap above all, must then be left alone.  -1 on
// failure.
int thrdTerminateOthers(ThreadManager* m);
// How many threads that thrdTerminateOthers ended are running still (in
// this process, whatever manager ended them).
int thrdStillRunning();
int thrdSetInfo(ThreadManager* m, thrdExitCallbackFn fn, void* arg);
// Called by a new thread once it has taken from its creator all it needs:
// the creator's pause after thrdCreate ends there instead of running its
// full length.  Nothing for a thread whose creator no longer waits.
void thrdStarted(ThreadManager* m);

// The clean-up of key 1 (a thread's own option object).  The option manager
// sits above this library and installs optMgrFreeOptions here.
void thrdSetOptionsCleanUp(tsdCleanUpFn fn);
// The creator's pause after a successful thrdCreate, in milliseconds
// (THRD_CREATE_DELAY_MS unless a test shortens it).
void thrdSetCreateDelay(int ms);
int thrdGetCreateDelay();
// How long thrdTerminateOthers waits, in milliseconds (tests shorten it);
// returns the previous value.
int thrdSetTerminateWait(int ms);
