// The no-query restore: one NoQueryRestore verb describes the request and
// the server streams every matching object; the client decides per object
// whether and where to write it.  A broken connection restarts the session
// and the server continues the same restore, objects already begun before
// the last one skipped by name.  The same receive loop serves backup-set
// restores (ObjNoQryRestore).
#pragma once
#include <cstddef>
#include <cstdint>
#include "rcontext.h"

struct nqrOptions;

#define NQR_OPTION_RECORD_SIZE 28
#define NQR_RESTART_AREA_MAX 3200
#define NQR_VB_MIGRINSNORM 147
#define NQR_VB_OBJECT 0x1000
#define NQR_VB_DATA 0x200
#define NQR_VB_ENDOBJ 0x300
#define NQR_VB_GETVOLUMEINFO 0x10000

// What the stream keeps from one attempt to the next.
struct nqrRestartState {
  uint32_t restartCount;
  char lastName[2 * RST_NAME_SIZE];  // high- plus low-level name of the last object begun
  int32_t restarting;
  char volume1[RST_MEDIA_TEXT_SIZE];  // the volumes a 911 answer skips
  char volume2[RST_MEDIA_TEXT_SIZE];
  int32_t streamEnded;
};

int nqrNoQryRestore(rmRestoreCtx* ctx, rmRestoreSpec* request);
int nqrSendObjectSetRequest(rmRestoreCtx* ctx, rmRestoreSpec* request, int last);
int nqrReceiveObjectSet(rmRestoreCtx* ctx, rmRestoreSpec* request);
// The receive loop up to the end of the stream.
int nqrReceive(rmRestoreCtx* ctx, rmRestoreSpec* request, nqrRestartState* state);

// The option record's 28 bytes (bytes 0-6 are the verb builder's) and the
// form the verb builder takes.
void nqrBuildOptions(rmRestoreCtx* ctx, rmRestoreSpec* request, unsigned char record[NQR_OPTION_RECORD_SIZE]);
void nqrOptionsFromRecord(const unsigned char record[NQR_OPTION_RECORD_SIZE], nqrOptions* out);
// The restart area into out (room bytes): 0, or 131 when it does not fit.
int nqrBuildRestartArea(rmRestoreCtx* ctx, rmRestoreSpec* request, unsigned char* out, size_t room, uint16_t* length);
// What an error of one object means for the stream: 0 go on, else the end.
int nqrObjectError(rmRestoreCtx* ctx, void* recv, int code, int destinationOpen);
// 1 when the object (its full name) lies before the restart point.
int nqrRestartSkip(nqrRestartState* state, const char* fullName);
// The local file-system table of the destinations is made once; the next
// look-up after this makes it again (tests that change the drives).
void nqrResetLocalFsTable();
// Reads one restart area into an entry (the reader of the restart list):
// 0, or 131 for lengths that do not fit the area or the fields.
int rmParseRestartArea(rListEntry* entry, const unsigned char* area, uint16_t length);
