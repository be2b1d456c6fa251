// The transaction producer: packs the objects a backup driver decides to
// send, expire, update or rebind into transaction entries and queues them
// for the consumers.  A transaction stays within the byte limit, the
// server's group maximum and one storage destination; before an object
// goes in its parent directories are made sure of on the server, and the
// encryption decision is taken.  Each backup spec gets a function spec that
// tells the consumer side when the spec's last transaction was released.
// One producer per producer thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include "dirtree.h"
#include "psthread.h"
#include "taskstat.h"

struct sess;
struct fileSpec;
struct FifoQueue;
struct DsTimer;
struct LinkedList;
struct keyObject;
struct sAttr;
struct fioAttrib;

// Transaction kinds (txnKind).
enum {
  TXN_KIND_INCREMENTAL = 1,
  TXN_KIND_SELECTIVE = 2,
  TXN_KIND_ARCHIVE = 3,
  TXN_KIND_IMAGE = 8,
  TXN_KIND_EXPIRE = 10,
};

// Object kinds in a transaction.
enum {
  TXN_OBJ_FILE = 1,
  TXN_OBJ_DIR = 2,
  TXN_OBJ_CLASS10 = 4,
  TXN_OBJ_EXPIRE = 5,
  TXN_OBJ_ARCHFILE = 6,
  TXN_OBJ_ARCHDEL = 7,
  TXN_OBJ_REBIND = 8,
  TXN_OBJ_UPDATE = 9,
  TXN_OBJ_SYSFILE = 21,
  TXN_OBJ_SYSOBJ22 = 22,
  TXN_OBJ_SYSOBJ23 = 23,
  TXN_OBJ_ARCHSYS24 = 24,
  TXN_OBJ_ARCHDELETE = 25,
  TXN_OBJ_SYSOBJ26 = 26,
  TXN_OBJ_ARCHSYS28 = 28,
  TXN_OBJ_ARCHDIR = 29,
  TXN_OBJ_CLASS28 = 30,
  TXN_OBJ_ARCHCLASS10 = 31,
  TXN_OBJ_ARCHCLASS10DEL = 32,
  TXN_OBJ_IMAGE = 33,
};

// Refusal statuses.
#define RC_TXN_NO_BACKUP_CG 184
#define RC_TXN_NOT_INCLUDED 185
#define RC_TXN_NO_ARCHIVE_CG 186
#define RC_TXN_RELEASED 125      // an entry dropped unsent

#define TXN_DEFAULT_BYTE_LIMIT 2097152u
#define TXN_QUEUE_PING_SECONDS 59
#define TXN_SMALL_OBJECT 1024     // never compressed
#define TXN_FUNCSPEC_MAGIC 0x43068E0Fu
#define TXN_PATH_BUFFER 1281
#define TXN_NAME_BUFFER 257

#define TXN_VALUE_CACHE_ENTRY 0x1

// Object record, one per object, in the transaction's pool.
struct txnFuncSpec;
struct txnObject {
  uint32_t kind;
  uint32_t retries;
  struct fileSpec* fileSpec;
  dirAttrRecord attributes;
  uint32_t value;             // TXN_VALUE_CACHE_ENTRY: a subfile cache entry awaits the vote
  uint32_t classId;           // kind 8: the new class
  uint32_t status;
  uint64_t bytesSent;
  txnFuncSpec* funcSpec;      // set when a failure is reported
  uint64_t bytesRead;
  char* description;
  uint64_t objectId;          // kind 7
  uint8_t compressObject;
  uint8_t encrypt;
  char* keyText;              // wiped when the entry is released
  uint32_t state;             // the consumer's state bits
  uint8_t mountWait;
  uint32_t changes;
  uint8_t serialization;
  uint32_t extraEstimate;
};

// Function spec, one per backup spec.
struct txnFuncSpec {
  uint32_t magic;
  int32_t firstFailure;
  struct fileSpec* fileSpec;
  int32_t incremental;
  int32_t byDate;
  int32_t image;
  int32_t imageMode;
  int32_t wholeFs;
  int32_t lastQueued;
  int32_t outstanding;
  int32_t word;               // handed to the end-of-spec status
  int32_t touched;
  psMutex mutex;
};

// Transaction entry, in the transaction's own pool.
struct txnEntry {
  LinkedList* objects;        // of txnObject*
  uint16_t count;
  int32_t pool;
  uint64_t byteSum;
  uint16_t txnKind;
  int32_t compressAlways;
  uint32_t result;            // written by the consumer
  uint16_t sysObjGroupCount;
  uint32_t sysObjKinds;
  void* sysObjGroup;
  fileSpec* sysObjFileSpec;
  dirAttrRecord* sysObjAttributes;
  uint16_t groupMax;
  uint8_t vote;               // 1 at creation; 4: the server deferred it
  uint8_t reason;
  uint8_t deferredVote;
  uint8_t deferredReason;
  txnFuncSpec* funcSpec;
  uint8_t v2Archive;
  // The consumer's working fields.
  uint16_t remaining;
  uint16_t sentThisPass;
  uint16_t lastIndex;
  uint64_t passBytes;
  uint8_t workingVote;
  uint8_t workingReason;
  uint8_t voteOnly;
  uint8_t endMode;            // 0 normal, 1 ask to defer, 2 close a deferred group
  uint8_t deferFlag;
};

// One pending-directory tree per file space.
struct txnPendingTree {
  txnPendingTree* next;
  uint32_t fsID;
  dirTree* tree;
};

struct txnProducer {
  sess* session;
  engStatusCallback statusCallback;
  void* userData;
  uint16_t txnKind;
  LinkedList* objects;
  uint16_t count;
  uint16_t extraCount;
  uint64_t byteSum;
  int32_t pool;
  char* destination;
  uint16_t sysObjGroupCount;
  uint32_t sysObjKinds;
  void* sysObjGroup;
  fileSpec* sysObjFileSpec;
  dirAttrRecord* sysObjAttributes;
  DsTimer* queueTimer;
  FifoQueue* txnQueue;
  int32_t failStatus[3];
  uint32_t byteLimit;
  uint16_t groupMax;
  int32_t msgMode;
  uint8_t compress;
  int32_t compressAlways;
  txnEntry* current;
  txnFuncSpec* funcSpec;
  uint8_t v2Archive;
  int32_t ensureParents;
  txnPendingTree* pendingTrees;
  int32_t pendingPool;
  char pathBuffer[TXN_PATH_BUFFER];
  char nameBuffer[TXN_NAME_BUFFER];
  // Objects whose record sits in the list (reused at the same index).
  uint16_t records;
};

// ---- the operations ----
txnProducer* txnCreate(sess* session, engStatusCallback callback, int spare, void* userData);
void txnDestroy(txnProducer* p);
void txnSetLimits(txnProducer* p, uint32_t byteLimit, uint16_t groupMax, int32_t msgMode);
void txnSetCompression(txnProducer* p, int specCompression, int specCompressAlways);
void txnSetKind(txnProducer* p, uint16_t kind);
void txnSetV2Archive(txnProducer* p, uint8_t v2Archive);
void txnSetEnsureParents(txnProducer* p, int32_t on);
void txnSetQueue(txnProducer* p, FifoQueue* q);
FifoQueue* txnGetQueue(txnProducer* p);
// GETLOCK on the session; the milliseconds waited come off the queue's
// wait time.
int txnLockSession(FifoQueue* q, sess* session);

int txnNew(txnProducer* p);
int txnNewSysObj(txnProducer* p, void* group, fileSpec* leader, dirAttrRecord* leaderAttributes,
                 uint16_t groupCount, uint32_t kinds);
int txnStartFuncSpec(txnProducer* p, const fileSpec* spec, int incremental, int byDate, int image,
                     int imageMode, int wholeFs);
int txnRestartFuncSpec(txnProducer* p, const fileSpec* spec, int incremental, int byDate, int image,
                       int imageMode, int wholeFs);

int txnAddBackupObject(txnProducer* p, uint32_t kind, fileSpec* spec, const dirAttrRecord* attributes);
int txnAddArchiveObject(txnProducer* p, uint32_t kind, fileSpec* spec, const dirAttrRecord* attributes,
                        const char* description);
int txnAddRebind(txnProducer* p, fileSpec* spec, const dirAttrRecord* attributes, uint32_t classId);
int tlBackImage(txnProducer* p, uint32_t kind);

int txnEnsureParents(txnProducer* p, sess* session, fileSpec* spec, int queryKind, const char* description);
int txnAddPendingDir(txnProducer* p, const fileSpec* spec, const dirAttrRecord* attributes);
int txnFlush(txnProducer* p);
void txnAbandon(txnProducer* p);
int txnEndSpec(txnProducer* p, int touched);

// The queueing step (the last flag marks the spec's last transaction).
int txnQueue(txnProducer* p, int last);

// The encryption decision for one object: 0, -1066 when no key can be had,
// 66 when the key prompt was cancelled (the object is then refused rather
// than sent in clear), or the key object's error.
#define RC_TXN_NO_KEY -1066
#define RC_TXN_KEY_CANCELLED 66
int tlBackObj(sess* session, keyObject** keyObj, fileSpec* spec, txnProducer* p, txnObject* obj,
              const dirAttrRecord* attributes, int traceFlag);

// Reports an object to the status callback with a code of 64 to 70 or 84
// (rc: the status handed along; keyBuffer for 84): the callback's answer,
// 140 without one.
int txnReportObject(engStatusCallback cb, void* userData, int code, txnObject* obj, int32_t rc,
                    unsigned char* keyBuffer = nullptr);
// Code 71 with {0, 0, result}.
int txnReportFailure(engStatusCallback cb, void* userData, int32_t* block, int result);
// Wipes the key texts of an entry's records and frees its list and pool.
void txnFreeObjects(LinkedList* objects, int pool);

// The entry's i-th object (null past the end).
txnObject* txnEntryObject(txnEntry* e, unsigned index);

// The session-restart adapter the producer and consumer share: phases 1..5
// as status codes 72, 73, 80, 81, 82; 140 without a callback.
int txnRestartStatus(sess* s, int code, void* userData, const char* text);

// ---- what the producer asks of the layers beside it (tests replace) ----
struct txnProdOps {
  // The newest version of one object (QueryNewestVersion's signature).
  int (*queryNewest)(sess* s, int kind, fileSpec* spec, uint8_t queryClass, const char* node,
                     const char* owner, uint8_t queryType, sAttr* serverAttr, fioAttrib* attr,
                     const char* description);
  int (*archUpdate)(sess* s, uint16_t action, uint32_t c, uint32_t a, uint32_t b, const char* description,
                    uint32_t e, uint32_t f, const void* buffer);
  // The local attributes of a directory (fioGetAttrib).
  int (*getAttrib)(fileSpec* spec, fioAttrib* attr);
};
void txnInstallProdOps(const txnProdOps* ops);  // null: the defaults
