// The subfile restore list: a file backed up as a base and a delta comes
// back as two objects, in either order.  The list pairs them, sends each
// into a private reconstruction directory on the destination's drive,
// rebuilds the file from the two once both are there, moves it to its
// final place and removes whatever is left over.
//
// Reconstruction directory: "<delim>~qvttemp<delim><hash><time><suffix>"
// under the destination's file space, made exclusively and owner-only;
// component files in it are "<delim><base id high>.<base id low>" with
// "D" (delta), "B" (base) or "R" (the delta instructions while rebuilding).
#pragma once
#include <cstdint>
#include "byteorder.h"

struct LinkedList;
struct fileSpec;
struct vbObjAnswer;
struct rmRestoreCtx;

// Restore kinds of a list.
#define SF_MODE_IDLE 0
#define SF_MODE_QUERY 1
#define SF_MODE_NOQUERY 2
#define SF_MODE_BACKUPSET 3

// setPaths / findComponent: which component.
#define SF_BASE 0
#define SF_DELTA 1
#define SF_NONE 2

#define RC_SUBFILE_REBUILD 645   // a pair could not be rebuilt
#define RC_SUBFILE_MISSING 646   // a pair lacks a component

struct dcSubfilePair {
  uint64_t deltaId;
  uint64_t baseId;
  char* finalPath;
  char* deltaPath;
  char* basePath;
  char* rebuildPath;
  int32_t hasFinal;
  int32_t deltaReceived;
  int32_t baseReceived;
  int32_t complete;
  int32_t restored;
  int32_t done;
  int32_t skippedNewer;
  int32_t skippedByUser;
  int32_t asked;
  int32_t finalFailed;
  int32_t finalChecked;
  restOrder order;  // the base's
};

struct dcReconDir {
  char* path;
  int32_t removed;
};

struct dcSubfileRestoreList;
struct dcSubfileRestoreList {
  int (*addDelta)(dcSubfileRestoreList* list, const vbObjAnswer* answer);
  dcSubfilePair* (*addPair)(dcSubfileRestoreList* list, uint64_t baseId);
  dcSubfilePair* (*findComponent)(dcSubfileRestoreList* list, uint64_t objId, int* which);
  dcSubfilePair* (*findByBase)(dcSubfileRestoreList* list, uint64_t baseId);
  int (*markDone)(dcSubfileRestoreList* list, uint64_t deltaId, int value);
  int (*setPaths)(dcSubfileRestoreList* list, dcSubfilePair* pair, fileSpec* dest, int which);
  void (*setReceived)(dcSubfileRestoreList* list, dcSubfilePair* pair, int which, int value);
  void (*cleanUp)(rmRestoreCtx* ctx, dcSubfileRestoreList* list);
  void (*releasePool)(dcSubfileRestoreList* list);
  int (*reconstructDeltaBase)(dcSubfileRestoreList* list, dcSubfilePair* pair);
  int (*renameToFinalLocation)(dcSubfileRestoreList* list, dcSubfilePair* pair);
  int (*setReconDir)(dcSubfileRestoreList* list, const char* path);
  // Comparisons for the linked list (0: a match) and its sort (> 0: a
  // after b).
  int (*cmpDeltaId)(void* pair, void* key);
  int (*cmpBaseId)(void* pair, void* key);
  int (*cmpEitherId)(void* pair, void* key);
  int (*cmpDirPath)(void* dir, void* key);
  int (*cmpRestOrder)(void* a, void* b, void* userData);

  LinkedList* pairs;
  LinkedList* dirs;
  int32_t pool;
  uint32_t mode;
  char* reconDir;      // the directory's name under a file space, or null
  int32_t reconDirMade;
  uint32_t restarting;
};

dcSubfileRestoreList* dcNewSubfileRestoreList();
void dcFreeSubfileRestoreList(dcSubfileRestoreList* list);

// The pool is gone after releasePool: the list starts again empty.
// Sorts the pairs by the base's restore order (the query restore).
void sfSortByRestOrder(dcSubfileRestoreList* list);

// Copies the delta file into a new rebuild file: 0, -1022, 102.
int dcReconCopyToTemplate(const char* deltaPath, const char* rebuildPath);
// Rebuilds outputPath from the base and the delta instructions: 0, 109,
// -1021 (base not mapped), -1022 (a file not opened), -1023 (instructions
// short or pointing outside the base), -1025 (a short write), -1045 (not a
// delta file), 102, or the attribute read's code.  The output keeps its
// time stamps and attributes.
int dcReconstruct(const char* outputPath, const char* basePath, const char* deltaPath);

// The rebuild over memory: the instructions and the base in memory, the
// output to a writer.  The codes of dcReconstruct's decoder; *written gets
// the bytes produced.
typedef int (*dcReconWriteFn)(void* user, const unsigned char* data, uint32_t length);
int dcReconDecode(const unsigned char* delta, uint64_t deltaLength, const unsigned char* base, uint64_t baseSize,
                  dcReconWriteFn write, void* user, uint64_t* written);

#define DC_RC_NOT_DELTA (-1045)
