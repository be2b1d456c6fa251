// The process anchor: 64 slots through which engine code finds the
// process-wide managers.
#pragma once
#include <cstdint>

#define ANCHOR_SLOT_COUNT 64
#define ANCHOR_THREAD_MANAGER 0  // slot of the ThreadManager
#define ANCHOR_OPTION_MANAGER 1  // slot of the option manager

struct Anchor;
typedef int (*anchorSetSlotFn)(Anchor* anchor, void* value, int n);
typedef void* (*anchorGetSlotFn)(Anchor* anchor, int n);

struct Anchor {
  anchorSetSlotFn setSlot;
  anchorGetSlotFn getSlot;
  int32_t exitCode;  // the program's exit code, 0 until set
  void** slots;      // points at slot
  void* slot[ANCHOR_SLOT_COUNT];
};

// A new anchor with every slot 0, published as the process anchor; null
// without memory.
Anchor* anchorCreate();
// Frees it (null ignored); the process anchor is forgotten with it.
void anchorDestroy(Anchor* anchor);
// 0, or -1 (nothing changed) for n outside 0..63.
int anchorSetSlot(Anchor* anchor, void* value, int n);
// The slot's value; null for n outside 0..63 or a null anchor.
void* anchorGetSlot(Anchor* anchor, int n);
// The anchor published by the last anchorCreate (null when none).
Anchor* anchorGetProcessAnchor();
