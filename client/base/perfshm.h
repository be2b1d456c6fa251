// Performance counters of a running backup, archive or restore, published
// on Windows NT in named shared memory for a performance monitor outside
// the client: one counter block per publishing thread, named after its
// thread id, and a thread list through which the monitor finds the blocks.
// The names and both layouts are read by that monitor and must not change.
//
// Also the transfer statistics record whose rates the progress code keeps,
// and the hooks that tie the record to its thread's counter block.
#pragma once
#include <cstdint>
#include "datetime.h"
#include "orvawin.h"

// Counter block: PERFSHM_BLOCK_NAME + thread id in decimal, guarded by
// PERFSHM_BLOCK_MUTEX + the same digits.  Little-endian words:
//   0  u32  PERFSHM_BLOCK_MARK
//   4  u32  0
//   8  u64  first total (low word first)
//  16  u64  second total
//  24  u32  first counter
//  28  u32  second counter
#define PERFSHM_BLOCK_NAME "ORVA_Client_PerfCounter_ShMem_"
#define PERFSHM_BLOCK_MUTEX "ORVA_Client_PerfCounter_Mutex_"
#define PERFSHM_BLOCK_SIZE 32
#define PERFSHM_BLOCK_MARK 3120u
// Thread list: word 0 the number of threads entered, words 1 to 127 their
// ids (0 = free).
#define PERFSHM_LIST_NAME "ORVA_Client_ThreadList_ShMem"
#define PERFSHM_LIST_MUTEX "ORVA_Client_ThreadList_Mutex"
#define PERFSHM_LIST_SIZE 512
#define PERFSHM_LIST_SLOTS 127
// A wait for either mutex that runs out skips the access.
#define PERFSHM_WAIT_MS 1000

// One publishing thread's block and list entry (C run-time allocation).
struct perfShmObject {
  DWORD threadId;
  HANDLE listMutex;
  HANDLE listMapping;
  unsigned char* listView;
  HANDLE blockMutex;
  HANDLE blockMapping;
  unsigned char* blockView;
  int listSlot;  // the list word holding threadId, 0 when not entered
};

// The calling thread's block, new (a block of that name already there is a
// failure), entered in the list when a word is free.  Null when the block or
// the list cannot be had; a list mapping that cannot be created prints
// "\nCreateFileMapping (ThreadList) failed." on standard output.
perfShmObject* perfShmCreate();
// Writes the totals and counters into the block (skipped when its mutex
// cannot be had within the wait).
void perfShmUpdate(perfShmObject* obj, uint64_t total1, uint64_t total2, uint32_t counter1, uint32_t counter2);
// Takes the thread out of the list (when it was entered) and closes the
// block; frees the object.  Null does nothing.
void perfShmDestroy(perfShmObject* obj);

// Transfer statistics record.  The owning progress code fills the totals
// and counters (backup: total1 bytes transferred, total2 bytes before
// compression, counter1 objects backed up; restore: total3 bytes received,
// total4 bytes restored, counter2 objects restored).
struct transferStats {
  int64_t total1;
  int64_t total2;
  uint32_t counter1;
  int64_t total3;
  int64_t total4;
  uint32_t counter2;
  DsTimer* rateTimer;  // owned; only while attached
  double rateTotal1;   // units per second
  double rateTotal2;
  double rateTotal3;
  double rateTotal4;
  double rateCounter1;  // whole units per second
  double rateCounter2;
  int32_t attached;
  perfShmObject* perfObject;
};

// Windows NT only: opens the calling thread's counter block into the
// record; 1, or 0 on another platform or failure.
int perfCounterAttach(transferStats* stats);
// Publishes total1, total3, counter1 and counter2 through the block.
void perfCounterPublish(transferStats* stats);
// Closes the block and clears the pointer.
void perfCounterDetach(transferStats* stats);

// Clears every total, counter and rate and attaches; 1 when attached (the
// rate timer then starts), else 0.
int perfCounterStart(transferStats* stats);
// While attached: rates over the whole seconds since the start (none before
// the first second), then publishes.
void perfCounterUpdate(transferStats* stats);
// While attached: detaches and frees the rate timer; otherwise nothing.
void perfCounterStop(transferStats* stats);
