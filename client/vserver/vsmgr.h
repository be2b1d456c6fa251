// The virtual-server session manager: serves one object-set session (a
// client restoring from a backup set on local media) with a table-driven
// verb state machine: sign-on, then the object-set description query, the
// object-set query and the no-query restore, which streams the matching
// objects of the backup set back to the client.
#pragma once
#include <cstdint>
#include "vscu.h"
#include "vssess.h"

#define VS_STATE_END 8
#define VS_STATE_ROWS 8
#define VS_PATH_SIZE 1792
#define VS_NAME_SIZE 1793
#define VS_PATTERN_WORK 1025
#define VS_PATTERN_COMPILED 2048

struct vsStateEntry {
  uint32_t verb;
  uint32_t nextState;
  uint32_t spare;  // equal to nextState; not read
};
struct vsStateRow {
  int count;
  const vsStateEntry* entries;
};
// The table (8 rows by state).
const vsStateRow* vsStateTable();

// Restore pattern list of a session (attribute 15), newest first.
struct vsPattern {
  vsPattern* next;
  uint8_t mode;              // 1 include, 2 exclude
  char* text;                // own copy
  unsigned char* compiled;   // mxCompile form
};
#define VS_PATTERN_INCLUDE 1
#define VS_PATTERN_EXCLUDE 2

// 0, 102, or a pattern error (411, 412, 148, 149, 176).  A pattern equal
// in mode and text to one in the list is dropped.
int vsAddPattern(vsPattern** list, const char* pattern, int mode);
// 1 when the first matching pattern includes, 0 when it excludes or none
// matches.
int vsMatchPatterns(vsPattern* list, const char* objectName);
void vsFreePatterns(void* list);

int vsMapEndTxnReason(int code);

// The restore pattern a no-query restore request asks for ("" and 0 when
// it does not fit the path buffer): file space, ":" unless a UNC name that
// does not end in "*", high-level name (a trailing "*" becomes "...\"),
// low-level name, upper-cased.
int vsBuildRestorePattern(const char* fs, const char* hl, const char* ll, char* out, int outSize);

// 0 after SignOff; 113 a verb the state does not take outside a
// transaction; 102 no verb buffer; or the receive error.
int vsSessionManager(DccVirtualServerCU* mgr, vssess* s);
