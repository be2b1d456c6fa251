// The restore transfer: orders the restore list, asks the server for the
// objects in batches (ObjRtrv), hands each object's data to the data path,
// survives a lost connection, falls back to one object at a time when a
// batch fails; and DELETE ARCHIVE of the same list in grouped transactions.
#pragma once
#include <cstdint>
#include "rcontext.h"

struct sess;

#define RP_MAX_UNAVAILABLE 20

int rpProcessRestoreList(rmRestoreCtx* ctx, rmRestoreSpec* request);
int rpSendBatch(rmRestoreCtx* ctx, rmRestoreSpec* request, rpListEntry** batch, uint32_t count);
int rpRestoreOne(rmRestoreCtx* ctx, rmRestoreSpec* request, rpListEntry* entry);
// The verb loop of one ObjRtrv transaction; *index is where the batch
// stands.  recv is the data path's receive state (may be null without one).
int rpReceiveObjects(rmRestoreCtx* ctx, rmRestoreSpec* request, void* recv, rpListEntry** batch, uint32_t count,
                     uint32_t* index);
int rpMediaWait(rmRestoreCtx* ctx, const char* media);
int rpDeleteArchiveEntries(rmRestoreCtx* ctx, rmRestoreSpec* request);
int rpSessionRestartCallback(sess* s, int phase, void* context, const char* value);
// What each table makes of a batch's result: 0 return it, 1 fall back.
int rpBatchResultFallsBack(int rc);
// The destination spec of an entry (the caller frees it), or null.
fileSpec* rpEntryDestSpec(const rpListEntry* e);
