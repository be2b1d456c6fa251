// The backup driver: turns one backup spec (a file space or operand) into
// transaction entries for the transaction producer.  One driver per
// producer thread; it is handed every spec that thread takes.
#pragma once
#include <cstdint>
#include "datetime.h"
#include "dirtree.h"
#include "taskstat.h"

struct sess;
struct fileSpec;
struct ctObject;
struct FifoQueue;
struct txnProducer;

// Backup types.
enum {
  BA_INCREMENTAL = 0,
  BA_INCR_BY_DATE = 1,
  BA_SELECTIVE = 2,
  BA_IMAGE = 3,
  BA_ARCHIVE = 4,
  BA_SINGLE_SYSOBJ = 7,
  BA_IMAGE_INCR_BY_DATE = 10,
  BA_IMAGE_NOFS = 12,
  BA_SYSOBJ_ENUM = 18,
  BA_EXPIRE = 21,
};

// Object types of a spec beside the system-object codes.
#define BA_OBJTYPE_FS 1

// One backup spec.  Copied by value into the controller's spec queue;
// fileSpec's ownership goes with the copy.
struct baSpec {
  struct fileSpec* fileSpec;
  uint32_t backupType;
  uint32_t objectType;
  uint32_t dirContents;
  uint32_t wildcard;
  uint32_t subdir;
  uint32_t fsRoot;
  uint32_t dirsOnly;
  uint32_t filesOnly;
  uint32_t ensureParents;
  char* description;
  uint32_t deleteFiles;
  uint32_t touched;
  uint32_t wholeFs;
  uint32_t noHl;
  uint8_t treeMode;  // 1 whole inventory first, 2 directories only
  ctObject* serverFsTable;
  ctObject* localFsTable;
  uint32_t sysObjGroupCount;
  uint8_t sysObjKinds[4];
  uint32_t sysObjGroup;
  struct fileSpec* sysObjFileSpec;
  dirAttrRecord sysObjAttributes;
  uint32_t registryMask;
  uint32_t registryKind;
  char name1[100];
  char name2[100];
  uint32_t eventLogMask;
  uint8_t sysObjScanKind;
  DateTime lastIncrDate;
  uint32_t imageMode;
  uint8_t compression;
  uint32_t compressAlways;
  uint8_t v2Archive;
};

struct incrDriver {
  sess* session;
  engStatusCallback callback;
  void* tasklet;  // the callback's user data
  uint16_t objectCounter;
  txnProducer* producer;
  dirTree* tree;
  char* pattern;  // upper-cased low-level name with wire wildcards
  FifoQueue* txnQueue;
  void* controller;  // the DccBackupController, for the first failure
};

// What a step that is not built yet answers (system-object staging).
#define BA_RC_NOT_BUILT 4312
#define BA_KEEPALIVE_OBJECTS 500  // a ping after this many reported objects
// The wire's wildcard bytes in a name filter.
#define BA_WIRE_ANY '\x18'
#define BA_WIRE_ONE '\x19'

// The system-object staging steps the driver calls: prepare the object
// (may change the spec's backup type and system-object fields), the
// backup step after it, and the registry before an incremental of the
// system drive.  Until the staging is built every step answers
// BA_RC_NOT_BUILT.
enum { BA_SYSOBJ_PREPARE = 1, BA_SYSOBJ_BACKUP = 2, BA_SYSOBJ_SYSDRIVE = 4 };
struct baSysObjSeam {
  int (*step)(int which, sess* s, engStatusCallback callback, void* userData, baSpec* spec);
  // The file list of an object made of many files (backup type 18): a
  // scan by the spec's scan kind; each entry a full path (empty: a
  // sentinel); 1 while entries come, 0 at the end.  Null: not built.
  void* (*beginScan)(int kind);
  int (*nextScan)(void* scan, char* path, unsigned size, int kind);
  void (*endScan)(void* scan, int kind);
};
void baInstallSysObjSeam(const baSysObjSeam* seam);  // null: not built

// The transaction producer's operations the driver calls (tests replace
// entries; null entries or a null table are the producer's own).
struct fileSpec;
struct baProducerOps {
  int (*lockSession)(FifoQueue* q, sess* s);
  int (*txnNew)(txnProducer* p);
  int (*startFuncSpec)(txnProducer* p, const fileSpec* spec, int incremental, int byDate, int image, int imageMode,
                       int wholeFs);
  int (*restartFuncSpec)(txnProducer* p, const fileSpec* spec, int incremental, int byDate, int image,
                         int imageMode, int wholeFs);
  int (*addBackup)(txnProducer* p, uint32_t kind, fileSpec* spec, const dirAttrRecord* attributes);
  int (*addArchive)(txnProducer* p, uint32_t kind, fileSpec* spec, const dirAttrRecord* attributes,
                    const char* description);
  int (*addRebind)(txnProducer* p, fileSpec* spec, const dirAttrRecord* attributes, uint32_t classId);
  int (*backImage)(txnProducer* p, uint32_t kind);
  int (*ensureParents)(txnProducer* p, sess* s, fileSpec* spec, int queryKind, const char* description);
  int (*flush)(txnProducer* p);
  void (*abandon)(txnProducer* p);
  int (*endSpec)(txnProducer* p, int touched);
  void (*setKind)(txnProducer* p, uint16_t kind);
  void (*setV2Archive)(txnProducer* p, uint8_t v2Archive);
  void (*setCompression)(txnProducer* p, int compression, int compressAlways);
  void (*setEnsureParents)(txnProducer* p, int32_t on);
  int (*newSysObj)(txnProducer* p, void* group, fileSpec* leader, dirAttrRecord* leaderAttributes,
                   uint16_t groupCount, uint32_t kinds);
};
void baInstallProducerOps(const baProducerOps* ops);

incrDriver* baCreateDriver(sess* session, engStatusCallback callback, void* tasklet);
void baFreeDriver(incrDriver* driver);
// Gives the driver (and its producer) the transaction queue.
void baSetTxnQueue(incrDriver* driver, FifoQueue* queue);
baSpec* baInitBackupSpec(baSpec* spec, fileSpec* fs, uint32_t backupType);
// 0, 140 when the preparation failed (reported already), or the failure.
int baProcessSpec(incrDriver* driver, baSpec* spec);
int baPrepareBackup(sess* session, baSpec* spec, FifoQueue* txnQueue, engStatusCallback callback,
                    void* tasklet);
int baDispatch(incrDriver* driver, baSpec* spec);

// ---- the steps (exposed for tests) ----
// The upper-cased filter of a low-level name with '*' and '?' as the wire
// bytes; baMatchPattern: 1 when the name passes it (null passes all).
int baBuildPattern(incrDriver* driver, const char* ll);
int baMatchPattern(const char* pattern, const char* name);
// Loads the server's files (kind 1) or directories (kind 2) into the tree.
int FillDirTree(incrDriver* driver, int kind, baSpec* spec);
// One step of the merge of a local name (null: the local side is done)
// with a server name (null: done) in directory dir; pass 1 directories,
// 2 files.  *advance: 0 the server side, 1 both, 2 the local side.
int baCompareIncremental(incrDriver* driver, baSpec* spec, fileSpec* dir, int pass, const char* localName,
                         fioAttrib* local, const char* serverName, dirAttrRecord* server, int* advance);
// The merge of a sorted local list with the tree's current directory: mode
// 0 incremental, 1 by date, other modes selection.
struct fioDirList;
int baProcessEntries(incrDriver* driver, baSpec* spec, fileSpec* dir, int kind, fioDirList* list,
                     const DateTime* date, int mode);
int baSendByKind(incrDriver* driver, fileSpec* spec, const fioAttrib& attributes);
int baExpireObject(incrDriver* driver, fileSpec* spec, const dirAttrRecord* server);
int baSelectObject(incrDriver* driver, baSpec* spec, fileSpec* dir, const char* localName, fioAttrib* local);
int baIncremental(incrDriver* driver, baSpec* spec, const DateTime* referenceDate);
int baSelective(incrDriver* driver, baSpec* spec);
// Backup types 7 (the object itself) and 18 (every file its scan lists).
int baSingleSysObj(incrDriver* driver, baSpec* spec);
int PrivPSObjEnumBack(incrDriver* driver, baSpec* spec);
// The file space's root entry (date: the by-date reference or null).
int baBackupFsRoot(incrDriver* driver, baSpec* spec, const DateTime* date);
void baKeepAlive(incrDriver* driver);
// Puts the policy set's binding into the directory scan (done once by the
// first driver).
void baInstallScanBinding();
