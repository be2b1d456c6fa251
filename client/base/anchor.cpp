/*
 * Builds and frees anchors and tracks the latest in an atomic pointer; slot access itself takes no
 * lock.
 */
#include "anchor.h"
#include <atomic>
#include "bxmem.h"

namespace {
std::atomic<Anchor*> gProcessAnchor{nullptr};
}

Anchor* anchorCreate() {
  auto* a = static_cast<Anchor*>(BXM_CALLOC(1, sizeof(Anchor)));
  if (!a) return nullptr;
  a->setSlot = anchorSetSlot;
  a->getSlot = anchorGetSlot;
  a->exitCode = 0;
  a->slots = a->slot;
  // Stored last, so a thread loading the pointer finds the fields already filled.
  gProcessAnchor.store(a);
  return a;
}

void anchorDestroy(Anchor* anchor) {
  if (!anchor) return;
  Anchor* expected = anchor;
  // Clears the pointer only if it still names this anchor; destroying an older one keeps the newer
  // published.
  gProcessAnchor.compare_exchange_strong(expected, nullptr);
  BXM_FREE(anchor);
}

int anchorSetSlot(Anchor* anchor, void* value, int n) {
  if (!anchor || n < 0 || n >= ANCHOR_SLOT_COUNT) return -1;
  anchor->slots[n] = value;
  return 0;
}

void* anchorGetSlot(Anchor* anchor, int n) {
  if (!anchor || n < 0 || n >= ANCHOR_SLOT_COUNT) return nullptr;
  return anchor->slots[n];
}

Anchor* anchorGetProcessAnchor() { return gProcessAnchor.load(); }
