// The file-space verbs as the tables and the registration call them: one
// table, holding the session's verbs unless a test installs others.
// Output buffers carry their sizes: a name or type longer than its buffer
// is cut, never overrun.
#pragma once
#include <cstddef>
#include <cstdint>
#include "datetime.h"

struct sess;

#define FS_RC_NO_MATCH 2         // FSQryResp: nothing matched
#define FS_RC_EXISTS 19          // FSAdd: the server already has it

// FSUpd kinds.
#define FS_UPD_RENAME 1
#define FS_UPD_DATE1 8
#define FS_UPD_DATE2 16
#define FS_UPD_STATS 224
#define FS_UPD_IMAGE_DATE 256

struct fsVerbOps {
  // BeginTxn and FSQry for the node (null: none) and the name pattern.
  int (*cuFSQry)(sess* s, const char* nodeName, const char* pattern);
  // One answer: 0 (fields filled where given), 2 nothing matched, 121 the
  // end after at least one answer, or a code.  *infoLength gets the full
  // length of the information block, of which at most 8 bytes are copied.
  int (*cuFSQryResp)(sess* s, char* name, size_t nameSize, uint32_t* fsID, char* type, size_t typeSize,
                     uint8_t* info, uint16_t* infoLength, uint8_t* delimiter, uint16_t* codePage,
                     DateTime* date1, DateTime* date2, DateTime* imageDate);
  int (*cuFSAdd)(sess* s, const char* name, const char* type, const uint8_t* info, uint16_t infoLength,
                 uint8_t delimiter, uint16_t codePage, uint32_t capacityLo, uint32_t capacityHi,
                 uint32_t occupancyLo, uint32_t occupancyHi);
  // Null arguments are not given.
  int (*cuFSUpd)(sess* s, uint32_t fsID, uint16_t kind, const char* text1, const char* text2,
                 const uint8_t* info, uint16_t infoLength, const uint64_t* capacity, const uint64_t* occupancy,
                 const uint8_t* delimiter);
};

// Installs the verbs (null slots and null ops: the defaults).
void fsVerbsInstall(const fsVerbOps* ops);
const fsVerbOps* fsVerbs();
