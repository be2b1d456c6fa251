// The attribute record of one object as this client sees it, shared by the
// file layer that fills it from the disk and the verb readers that fill it
// from the server's answers.  231 bytes, packed, native byte order: the
// object-independent part, then the platform-dependent part whose layout is
// also what the server stores.
//
// The management class travels in a 4-byte field that cannot hold a
// pointer on a 64-bit build: it holds the 32-bit handle the policy set
// hands out for a class (0: none), and the policy set turns it back into
// its class.
#pragma once
#include <cstdint>
#include "datetime.h"

#define FIO_ATTRIB_TYPE_LOCAL 22    // this platform's records
#define FIO_ATTRIB_DEP_SIZE 195     // the platform-dependent part
#define FIO_ATTRIB_DEP_VERSION 6

// Object type words.
#define FIO_OBJTYPE_FILE 585
#define FIO_OBJTYPE_DIR 586
#define FIO_OBJTYPE_NOTFOUND 134

// Flags word.
#define FIO_FLAG_QUERIED 0x03         // set by the query readers before decoding
#define FIO_FLAG_OLD_FORMAT 0x08      // from the server's old format: refresh the attributes
#define FIO_FLAG_SPARSE 0x80
#define FIO_FLAG_SERVER_SHIFT 5       // the server's object flags, bits 5 to 10
#define FIO_FLAG_SERVER_MASK 0x7E0u

#pragma pack(push, 1)
struct fioAttrib {
  uint8_t attribType;       // 22 for this platform's records
  uint8_t fsType;           // file-system type code
  uint8_t version;          // 1, or the server record's version
  uint64_t size;
  uint16_t objType;         // FIO_OBJTYPE_*
  // Filled from the server's answers (zero when built from the disk).
  uint32_t mgmtClass;       // the policy set's class handle
  uint32_t mgmtClassId;
  uint32_t copyGroupId;
  DateTime insDate;
  uint32_t flags;           // FIO_FLAG_*
  uint8_t dep[FIO_ATTRIB_DEP_SIZE];
};
#pragma pack(pop)
static_assert(sizeof(fioAttrib) == 231, "fioAttrib is 231 bytes");
