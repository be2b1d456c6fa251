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

incrDriver* baCreateDriver(sess* session, engStatusCallback callback, void* tasklet);
void baFreeDriver(incrDriver* driver);
// Gives the driver (and its producer) the transaction queue.
void baSetTxnQueue(incrDriver* driver, FifoQueue* queue);
baSpec* baInitBackupSpec(baSpec* spec, fileSpec* fs, uint32_t backupType);
int baProcessSpec(incrDriver* driver, baSpec* spec);
int baPrepareBackup(sess* session, baSpec* spec, FifoQueue* txnQueue, engStatusCallback callback,
                    void* tasklet);
int baDispatch(incrDriver* driver, baSpec* spec);
