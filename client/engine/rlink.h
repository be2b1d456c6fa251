// Where the restore transfer meets the per-object receiving side (the data
// path that decrypts, expands and writes one object) and the subfile
// restore list.  Both are reached through these tables, which the data
// path's unit installs at start-up; a missing entry makes the transfer
// refuse the object (131) or skip subfile pairing.
#pragma once
#include <cstdint>

struct rmRestoreCtx;
struct rmRestoreSpec;
struct fileSpec;
struct fioAttrib;
struct dcSubfileRestoreList;
struct rpListEntry;

struct rpDataPath {
  // One receive state per transaction or stream.
  void* (*newState)(rmRestoreCtx* ctx);
  void (*freeState)(void* state);
  void (*reset)(rmRestoreCtx* ctx, rmRestoreSpec* request, void* state);
  // An object begins: its destination (still the caller's) and attributes;
  // subfileRecord is the pair record or null, which 1 for its delta, 0 for
  // its base.
  void (*beginObject)(void* state, fileSpec* dest, const fioAttrib* attrib, void* subfileRecord, int which);
  // One data verb (code, the whole verb, its length and header size), or
  // with last set the end of the object's data (verb may be null).
  int (*writeData)(rmRestoreCtx* ctx, rmRestoreSpec* request, void* state, uint32_t code,
                   const unsigned char* verb, uint32_t length, uint32_t headerSize, int last);
  int (*closeDestination)(rmRestoreCtx* ctx, void* state);
  // Closes and deletes a destination left open.
  void (*dropDestination)(rmRestoreCtx* ctx, void* state);
  // 1 while the object's destination is open with its first data written.
  int (*isOpen)(void* state);
  int (*createZeroLength)(rmRestoreCtx* ctx, rmRestoreSpec* request, void* state);
  // The existing-file prompt of the no-query restore: 0 write it, 159 skip, 101.
  int (*askReplaceExisting)(rmRestoreCtx* ctx, rmRestoreSpec* request, void* state);
  // The subfile temporary path (out, name, suffix).
  int (*subfileTempPath)(char* out, const char* name, const char* suffix);
};

struct rpSubfileOps {
  dcSubfileRestoreList* (*newList)();
  void (*freeList)(dcSubfileRestoreList* list);
  int (*count)(dcSubfileRestoreList* list);
  void (*setMode)(dcSubfileRestoreList* list, uint32_t mode);
  uint32_t (*getMode)(dcSubfileRestoreList* list);
  void (*setRestarting)(dcSubfileRestoreList* list, int value);
  void (*setReconDir)(dcSubfileRestoreList* list, const char* path);
  int (*addDelta)(dcSubfileRestoreList* list, const rpListEntry* delta);
  // The record of an object id, which 1 delta / 0 base; null when none.
  void* (*findComponent)(dcSubfileRestoreList* list, uint64_t objId, int* which);
  // The no-query form: the record of a pair id, made when missing.
  void* (*findOrAddPair)(dcSubfileRestoreList* list, uint64_t pairId, int* which, int isDelta);
  int (*recordHandled)(void* record);
  int (*recordSkipped)(void* record);
  int (*recordFinalFailed)(void* record);
  void (*noteSkippedNewer)(void* record);
  void (*markDone)(dcSubfileRestoreList* list, uint64_t deltaId, int value);
  // A component arrived; when the pair is whole it is rebuilt and moved:
  // 0, 645 or 102.
  int (*componentArrived)(rmRestoreCtx* ctx, dcSubfileRestoreList* list, void* record, int which);
  void (*sortByOrder)(dcSubfileRestoreList* list);
  void (*cleanUp)(rmRestoreCtx* ctx, dcSubfileRestoreList* list);
  // The user chose to keep the existing file of the pair (its base follows).
  void (*noteSkippedByUser)(void* record);
};

void rpInstallDataPath(const rpDataPath* ops);
void rpInstallSubfileOps(const rpSubfileOps* ops);
// The installed tables, else the data path's own (null when this build has
// none).
const rpDataPath* rpGetDataPath();
const rpSubfileOps* rpGetSubfileOps();
const rpDataPath* rpDefaultDataPath();
// The image reconcile's operations over the restore list.
const struct imgReconcileOps* rpDefaultReconcileOps();
const rpSubfileOps* rpDefaultSubfileOps();

// The system-object layer's restore hooks.
struct rpSysObjOps {
  int (*handleRestore)(rmRestoreCtx* ctx, rmRestoreSpec* request);
  int (*prepareObject)(rmRestoreSpec* request);
  int (*setDestSpec)(rmRestoreSpec* request, const char* hl, const char* ll, fileSpec** out, fioAttrib* attrib);
  void (*cleanup)(rmRestoreSpec* request);
  int (*finish)(rmRestoreCtx* ctx, uint32_t mask, rmRestoreSpec* request);
};
// The image object's restore step and the SET ACCESS image match.
struct rpImageOps {
  int (*restoreImage)(rmRestoreCtx* ctx, rmRestoreSpec* request);
  void (*freeImage)(rmRestoreCtx* ctx);
  int (*objectsMatch)(void* session, fileSpec* spec);  // 121 found, 2 none, else a code
};
void rpInstallSysObjOps(const rpSysObjOps* ops);
void rpInstallImageOps(const rpImageOps* ops);
const rpSysObjOps* rpGetSysObjOps();
// The installed table, else the image object's own (null without one).
const rpImageOps* rpGetImageOps();
const rpImageOps* rpDefaultImageOps();
