// The delta-compression object: the engine's one way into the subfile
// cache.  A table of 62 operations in fixed slots followed by its private
// block; every operation takes the object first and answers 109 for a
// missing object, private block or argument.  One object per process is
// shared by the backup's consumers (dc_NewDcObj / dc_FreeDcObj); the last
// release saves the cache database.
//
// Cache directory (owner-only, like every file in it):
//   ".client_cache_db"  the database (layout in sfcache.h)
//   "%08X.base"         an entry's base: a full copy, or the block checksums
//   "%08X.meta"         an entry's meta file: "Quib", the base's checksum,
//                       the base epoch, the path
//   ".d%.8x"            delta files
#pragma once
#include <cstddef>
#include <cstdint>
#include "orvawin.h"
#include "psthread.h"

struct sess;

// Cache results.
enum {
  CC_RC_IN_USE = -1000, CC_RC_NOT_ENABLED = -1001, CC_RC_VERSION = -1005, CC_RC_NO_DIR = -1009,
  CC_RC_COMPRESSION = -1010, CC_RC_DELTA_EXISTS = -1011, CC_RC_DIRTY = -1012, CC_RC_DB_CREATE = -1015,
  CC_RC_DB_UNREADABLE = -1016, CC_RC_DB_SAVE = -1017, CC_RC_NO_BASE_NAME = -1020, CC_RC_MAP = -1021,
  CC_RC_OPEN = -1022, CC_RC_READ = -1023, CC_RC_REMOVE = -1024, CC_RC_WRITE = -1025, CC_RC_BAD_HASH = -1030,
  CC_RC_NO_SLOT = -1031, CC_RC_NO_RECORD = -1032, CC_RC_BAD_META = -1033, CC_RC_OLD_ENTRY = -1034,
  CC_RC_DB_SHORT_WRITE = -1035, CC_RC_RECLAIM = -1040, CC_RC_LRU = -1041, CC_RC_NOTHING_LEFT = -1042,
  CC_RC_KEY_EXISTS = -1053, CC_RC_KEY_NOT_FOUND = -1054, CC_RC_NO_DB = -1060, CC_RC_INVALID = -1061,
  CC_RC_MISSING = -1062, CC_RC_TOO_SMALL = -1063, CC_RC_TOO_LARGE = -1064, CC_RC_INCONSISTENT = -1070,
  CC_RC_NOT_FILE = -1080, CC_RC_BAD_KEY_NAME = -1082, CC_RC_BAD_MAGIC = -1083, CC_RC_PERMISSION = -1084,
  CC_RC_SAME_EPOCH = -1090,
};
#define CC_RC_BAD_ARG 109
#define CC_RC_LOGICAL_GROUP 906

#define CC_CACHED_FILE 1
#define CC_BLOCKED_FILE 2
#define CC_DB_VERSION 0x0372
#define CC_DB_HEADER_SIZE 38
#define CC_DB_RECORD_SIZE 51
#define CC_META_HEADER_SIZE 44
#define CC_NAME_SIZE 1400  // a cache file's full name (the directory may be 1,280 bytes)
#define CC_COMPRESSION_LIMIT 0.4

// Attribute numbers of ccGetAttr / ccSetAttr / ccAdjustAttr.
enum {
  CC_ATTR_DB_HANDLE = 2, CC_ATTR_DB_NAME = 3, CC_ATTR_CACHE_DIR = 6, CC_ATTR_BYTES_USED = 8, CC_ATTR_SLOTS = 9,
  CC_ATTR_EPOCH = 10, CC_ATTR_RECORDS = 11, CC_ATTR_CACHE_SIZE = 12, CC_ATTR_LRU_BOTTOM = 13,
  CC_ATTR_LRU_TOP = 14, CC_ATTR_VERSION = 15, CC_ATTR_HEADER = 16, CC_ATTR_HEADER_SIZE = 17,
  CC_ATTR_WINDOW = 18, CC_ATTR_MODULUS = 19, CC_ATTR_HASH_TABLE = 21, CC_ATTR_FSID_LIST = 22,
};

// ccSetEntryFlag values.
enum { CC_FLAG_CLEAN = 1, CC_FLAG_DIRTY = 2, CC_FLAG_IN_USE = 3, CC_FLAG_NOT_IN_USE = 4 };
// ccDeleteEntries values.
enum { CC_DELETE_FSID = 23, CC_DELETE_KEY = 24, CC_DELETE_ALL = 25 };
// ccShouldDeltaEncode answers.
enum { CC_SEND_WHOLE = 0, CC_SEND_DELTA = 1, CC_SEND_NEW_BASE = 2 };
// dc_NewDcObj modes: bit 0 (display) and bit 2 skip the file-space pruning.
#define DC_MODE_BACKUP 2
#define DC_MODE_DISPLAY 9

// The 256-bit checksum, A..H.
struct ccChecksum {
  uint32_t w[8];
};

// The database header in memory (little-endian on disk, 38 bytes).
struct ccDbHeader {
  uint16_t version;
  int32_t records;
  int32_t slots;
  uint64_t cacheSize;
  uint64_t bytesUsed;
  int32_t epoch;
  int32_t lruTop;
  int32_t lruBottom;
};

// One entry in memory: the 51 bytes of its database record, then the path.
struct ccRecord {
  int32_t key;
  int32_t next;  // toward the LRU bottom
  int32_t prev;  // toward the LRU top
  float compression;
  int32_t fsID;
  uint8_t type;
  int32_t dirty;
  int32_t baseEpoch;
  uint64_t baseSize;
  uint64_t fileBytes;
  uint16_t pathLen;  // 0: an empty record
  int32_t inUse;
  char* path;
};

struct ccFsNode {
  int32_t fsID;
  ccFsNode* next;
};

// The holding area of the byte differencer: the last record, kept back so
// that the next copy can absorb it.
#define DC_HOLD_LITERAL 0
#define DC_HOLD_COPY 1
#define DC_HOLD_EMPTY 0xFF
struct dcFixupRec {
  int type;
  uint64_t offset;  // base offset of a copy, version start of a literal
  uint64_t length;
  uint64_t versionPos;
};
struct dcFixup {
  dcFixupRec held;
};

// A delta file being written: records collect in the buffer, a write that
// comes up short is kept as the writer's error.
#define DC_OUT_BUFFER 65536
struct dcOut {
  HANDLE h;
  int32_t error;  // 0, or -1025 after a short write
  uint32_t used;
  unsigned char buf[DC_OUT_BUFFER];
};
// Writes what the buffer holds: 0 or -1025.
int dcOutFlush(dcOut* out);

struct dcPriv;
struct dcObject;

struct dcObject {
  int (*dcBlock2Delta)(dcObject*, const char* checksumPath, const char* versionPath, const char* deltaPath,
                       uint64_t versionSize);                                                          // 0
  int (*ccEmitBlockLiteral)(dcObject*, uint64_t offset, uint64_t length, HANDLE version, dcOut* delta);  // 1
  int (*ccAddFile)(dcObject*, const char* path, int flags, uint64_t size, uint8_t attributes, int32_t fsID,
                   int32_t key, ccChecksum* checksum);                                                  // 2
  int (*ccAllocateHashEntry)(dcObject*, int32_t key);                                                   // 3
  int (*ccTouchBaseName)(dcObject*, int32_t key, char* buffer);                                         // 4
  int (*ccBlockCache)(dcObject*, uint32_t blockSize, const char* source, const char* checksumPath,
                      uint64_t size, uint64_t* bytes);                                                  // 5
  int (*ccBlockCopy)(dcObject*, int32_t key, uint64_t size, const char* path, uint64_t* bytes);         // 6
  int (*ccHashFree)(dcObject*);                                                                          // 7
  int (*ccCacheFileCopy)(dcObject*, int32_t key, const char* path, uint64_t* size);                     // 8
  int (*ccFindKey)(dcObject*, const char* path, int32_t* key);                                          // 9
  int (*ccGetFileType)(dcObject*, int32_t key);                                                         // 10
  int (*ccHashFile)(dcObject*, const char* path, ccChecksum* checksum);                                 // 11
  int (*ccHashInit)(dcObject*, int mode);                                                               // 12
  int (*ccHashEqual)(dcObject*, const ccChecksum* a, const ccChecksum* b);                              // 13
  int (*ccEntryIsEmpty)(dcObject*, const ccRecord* record);                                             // 14
  int (*ccSetEntryFlag)(dcObject*, int32_t key, int what);                                              // 15
  int (*ccLock)(dcObject*, int take);                                                                   // 16
  int (*ccNewEntry)(dcObject*, const char* path, uint64_t size, int32_t fsID, int32_t key);             // 17
  int (*ccNextEpoch)(dcObject*);                                                                         // 18
  int (*ccKeyFromName)(dcObject*, const char* name, int32_t* key);                                      // 19
  int (*ccFreeEntry)(dcObject*, int32_t key);                                                           // 20
  int (*ccRemoveFiles)(dcObject*, int32_t key);                                                         // 21
  int (*ccSetCompression)(dcObject*, uint64_t deltaSize, uint64_t fileSize, int32_t key);               // 22
  int (*ccUpdateMetaFile)(dcObject*, int32_t key, ccChecksum* checksum);                                // 23
  int (*ccCheckMetaFile)(dcObject*, const ccRecord* record, ccChecksum* checksum);                      // 24
  int (*ccDbChangeSize)(dcObject*, uint64_t oldSize, uint64_t newSize);                                 // 25
  int (*ccDbLoad)(dcObject*, unsigned char* header, int size);                                          // 26
  int (*ccDbMakeConsistent)(dcObject*, ccRecord** record, ccChecksum* checksum);                        // 27
  int (*ccDbSave)(dcObject*);                                                                            // 28
  int (*ccDbVerify)(dcObject*);                                                                          // 29
  int (*dcEmitLiteral)(dcObject*, uint64_t start, uint64_t length, const unsigned char* version, dcOut* out);  // 30
  int (*dcEmitCopy)(dcObject*, uint64_t offset, uint64_t length, dcOut* out);                           // 31
  int (*dcEmitEnd)(dcObject*, dcOut* out);                                                              // 32
  int (*fixupQueueCopy)(dcObject*, int type, uint64_t baseOffset, uint64_t length, uint64_t versionPos,
                        const unsigned char* version, const unsigned char* base, dcOut* out, dcFixup* hold);  // 33
  int (*fixupFlush)(dcObject*, const unsigned char* version, dcOut* out, dcFixup* hold);                // 34
  int (*fixupEmit)(dcObject*, dcFixupRec* record, const unsigned char* version, dcOut* out);            // 35
  int (*fixupInit)(dcObject*, dcFixup** hold);                                                          // 36
  int (*fixupFree)(dcObject*, dcFixup* hold);                                                           // 37
  int (*ccDeleteEntries)(dcObject*, int what, int32_t value);                                           // 38
  uint32_t (*ccBlockSize)(dcObject*, uint64_t size);                                                    // 39
  int (*ccGetAttr)(dcObject*, int number, void* out);                                                   // 40
  int (*ccGetAttr64)(dcObject*, int number, uint64_t* out);                                             // 41
  int (*ccNewDeltaName)(dcObject*, char* buffer);                                                       // 42
  ccRecord* (*ccGetEntry)(dcObject*, int32_t key);                                                      // 43
  uint32_t (*ccViewSize)(dcObject*, uint32_t blockSize, uint64_t fileSize);                             // 44
  int (*ccAdjustAttr)(dcObject*, int add, int number, uint64_t value);                                  // 45
  int (*ccSetAttr)(dcObject*, int number, const void* value);                                           // 46
  int (*ccSetEntry)(dcObject*, int32_t key, ccRecord* record);                                          // 47
  int (*ccEntryValid)(dcObject*, int32_t key, const char* path, const ccRecord* record);                // 48
  int (*ccRemoveEntry)(dcObject*, int32_t key, uint64_t* bytes, int keepSlot);                          // 49
  int (*ccLruPush)(dcObject*, int32_t key);                                                             // 50
  int (*ccLruMoveToTop)(dcObject*, int32_t key);                                                        // 51
  int (*ccLruReset)(dcObject*);                                                                          // 52
  int (*ccLruUnlink)(dcObject*, int32_t key);                                                           // 53
  uint64_t (*ccSpaceNeeded)(dcObject*, uint64_t size);                                                  // 54
  int (*ccLruVerify)(dcObject*);                                                                         // 55
  int (*ccReclaim)(dcObject*, uint64_t amount);                                                         // 56
  int (*dcHPCPDiff)(dcObject*, const char* basePath, const char* versionPath, const char* deltaPath);   // 57
  int (*ccFileName)(dcObject*, int32_t key, int kind, char* buffer);                                    // 58
  uint64_t (*ccFileSize)(dcObject*, const char* name);                                                  // 59
  char* (*ccKeyToHex)(dcObject*, int32_t key, char* out);                                               // 60
  int (*ccShouldDeltaEncode)(dcObject*, const char* path, int logicalGroup, int32_t* key, int* rc,
                             ccChecksum* checksum);                                                     // 61
  dcPriv* priv;
};

struct dcPriv {
  ccDbHeader header;
  ccRecord** table;  // one record pointer per slot
  ccFsNode* fsList;
  int32_t windowLen;
  int32_t modulus;
  HANDLE db;  // INVALID_HANDLE_VALUE when closed
  psMutex cacheMutex;
  uint32_t deltaCounter;
  char cacheDir[CC_NAME_SIZE];
  char dbName[CC_NAME_SIZE];
  char deltaPrefix[CC_NAME_SIZE];
  char baseSuffix[8];
  char metaSuffix[8];
};

// The operation table's entries in slot order, for tests and tools that
// walk it.
#define DC_OPERATION_COUNT 62

// ---- the process-wide holder ----
void dc_InitDcGlobal();
void dc_TermDcGlobal();
// The shared object, or null with rc: -1001 when SUBFILEBACKUP is off, 131
// for a damaged holder, 102, or the cache's own codes.
dcObject* dc_NewDcObj(sess* session, int mode, int* rc);
void dc_FreeDcObj(dcObject* obj);
// The users holding the shared object (tests).
int dc_RefCount();

// An object on its own, outside the holder: the operation table and the
// private block with the header for the given cache size and directory,
// nothing loaded.  Null without memory.  dc_NewDcObj builds its object
// with it; tests use it to reach one cache directly.
dcObject* dcCreateObject(const char* cacheDir, uint64_t cacheSize, int32_t windowLen, int32_t modulus);
// Closes the database without saving and frees the object.
void dcDestroyObject(dcObject* obj);

// ---- commands ----
// SHOW CACHE: -1 the summary, 0 the summary and every entry from the LRU
// top, another key that entry.  0 or the object's code.
int dc_ShowCacheInfo(sess* session, int32_t key);
// One entry's lines; the next LRU key, or -1.
int32_t dc_ShowCacheEntry(dcObject* obj, int32_t key);

// ---- what the cache asks of the layers above ----
// Whether the server's file-space table of the session's node holds the
// file-space id (1) or not (0).  Without one installed the server's table
// (ctSrvCreate) is loaded for the session's node; without a session, or
// when it cannot be loaded, no id is pruned.
typedef int (*dcFsManagedFn)(sess* session, int32_t fsID);
void dcSetFsManagedQuery(dcFsManagedFn fn);
