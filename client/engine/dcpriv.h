// What the units of the subfile cache share among themselves.
#pragma once
#include <cstdint>
#include "bxmem.h"
#include "dcobj.h"

// A whole file mapped for reading (an empty file maps to no view).
struct dcMapping {
  const unsigned char* data = nullptr;
  uint64_t size = 0;
  void* view = nullptr;
};
// 0, -1021 when the file cannot be mapped, -1064 for 4 GiB or more.
int dcMapWhole(const char* path, dcMapping* m);
void dcUnmap(dcMapping* m);

// Creates a delta file as a new file: the handle with *rc 0; or the
// invalid handle with -1011 (message 1341 on the console) when it exists,
// -1022 when it cannot be made.
HANDLE dcCreateDelta(const char* deltaPath, int* rc, const char* who);

// Frees a block of the memory manager; null is no block (and no error).
#define DC_FREE(p)        \
  do {                    \
    if (p) BXM_FREE(p);   \
  } while (0)

// Gives the file or folder a DACL that lets only this process's user in.
void ccMakeOwnerOnly(const char* path);

// The checksum of n bytes from the state (null: the fixed start state).
void ccHash256(const unsigned char* data, uint64_t n, const uint32_t* state, ccChecksum* out);
#define CC_HASH_START 0x9E3779B9u

// The operations of each unit, in the slots dcobj.cpp fills.
int dcEmitLiteral(dcObject*, uint64_t, uint64_t, const unsigned char*, dcOut*);
int dcEmitCopy(dcObject*, uint64_t, uint64_t, dcOut*);
int dcEmitEnd(dcObject*, dcOut*);
int fixupQueueCopy(dcObject*, int, uint64_t, uint64_t, uint64_t, const unsigned char*, const unsigned char*, dcOut*,
                   dcFixup*);
int fixupFlush(dcObject*, const unsigned char*, dcOut*, dcFixup*);
int fixupEmit(dcObject*, dcFixupRec*, const unsigned char*, dcOut*);
int fixupInit(dcObject*, dcFixup**);
int fixupFree(dcObject*, dcFixup*);
int dcHPCPDiff(dcObject*, const char*, const char*, const char*);

int dcBlock2Delta(dcObject*, const char*, const char*, const char*, uint64_t);
int ccEmitBlockLiteral(dcObject*, uint64_t, uint64_t, HANDLE, dcOut*);
int ccBlockCache(dcObject*, uint32_t, const char*, const char*, uint64_t, uint64_t*);
int ccBlockCopy(dcObject*, int32_t, uint64_t, const char*, uint64_t*);
int ccHashFile(dcObject*, const char*, ccChecksum*);
int ccHashEqual(dcObject*, const ccChecksum*, const ccChecksum*);
uint32_t ccBlockSize(dcObject*, uint64_t);
uint32_t ccViewSize(dcObject*, uint32_t, uint64_t);

int ccHashInit(dcObject*, int);
int ccHashFree(dcObject*);
int ccFindKey(dcObject*, const char*, int32_t*);
int ccAllocateHashEntry(dcObject*, int32_t);
int ccNewEntry(dcObject*, const char*, uint64_t, int32_t, int32_t);
ccRecord* ccGetEntry(dcObject*, int32_t);
int ccSetEntry(dcObject*, int32_t, ccRecord*);
int ccFreeEntry(dcObject*, int32_t);
int ccEntryIsEmpty(dcObject*, const ccRecord*);
int ccEntryValid(dcObject*, int32_t, const char*, const ccRecord*);
int ccLruPush(dcObject*, int32_t);
int ccLruUnlink(dcObject*, int32_t);
int ccLruMoveToTop(dcObject*, int32_t);
int ccLruReset(dcObject*);
int ccLruVerify(dcObject*);
uint64_t ccSpaceNeeded(dcObject*, uint64_t);
int ccReclaim(dcObject*, uint64_t);
int ccRemoveEntry(dcObject*, int32_t, uint64_t*, int);
int ccRemoveFiles(dcObject*, int32_t);
char* ccKeyToHex(dcObject*, int32_t, char*);
int ccFileName(dcObject*, int32_t, int, char*);
uint64_t ccFileSize(dcObject*, const char*);
int ccCacheFileCopy(dcObject*, int32_t, const char*, uint64_t*);
int ccUpdateMetaFile(dcObject*, int32_t, ccChecksum*);
int ccCheckMetaFile(dcObject*, const ccRecord*, ccChecksum*);
int DcNewCache(dcObject*);
int ccDbLoad(dcObject*, unsigned char*, int);
int ccDbSave(dcObject*);
int ccDbChangeSize(dcObject*, uint64_t, uint64_t);
int ccDbMakeConsistent(dcObject*, ccRecord**, ccChecksum*);
int ccDbVerify(dcObject*);
int ccNextEpoch(dcObject*);
int ccLock(dcObject*, int);
int ccGetAttr(dcObject*, int, void*);
int ccGetAttr64(dcObject*, int, uint64_t*);
int ccSetAttr(dcObject*, int, const void*);
int ccAdjustAttr(dcObject*, int, int, uint64_t);
