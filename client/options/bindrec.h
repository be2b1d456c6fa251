// The engine's per-object binding record: the engine sets the selector,
// the policy set's binding fills the rest, and the engine reads it after
// the call.
#pragma once
#include <cstdint>

struct mgmtClass;

#define BIND_VERDICT_MASK 0x7u   // low three bits of the binding word
#define BIND_VERDICT_DIR 2       // directory binding

struct bindRecord {
  uint8_t selector;              // which include/exclude lists the match consults (7: also DFS)
  const struct mgmtClass* mgmtClass;  // the bound class (belongs to the session's policy set)
  uint32_t classId;
  uint32_t copyGroupId;
  uint32_t bindWord;             // low three bits: the include/exclude verdict
};
