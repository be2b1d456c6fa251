// The restore data path: the receiving side of one object at a time.  An
// object's data comes as data verbs whose payload is its backup stream,
// LZW-compressed and DES-encrypted or not, behind the data stream header
// the sender writes.  Here the header is read (also when it is split over
// two verbs), the expander and the decryption are set up (walking the key
// ring by check value before asking the user), the destination is opened
// (with the prompts for a file in use, locked or a full disk) and every
// payload goes through the transformer into the file layer.  Also the
// zero-length objects, the existing-file prompt of the no-query restore
// and the temporary names of the subfile restore.
//
// Data stream header as read: a first payload byte without 0x80 is the old
// one-byte header (the compression flag, nothing encrypted).  With 0x80 it
// is 10 bytes: marker, version (must be 2), compression, encryption type
// (bit 0x80: a check value is present), 2 bytes not read here, the check
// value (u32, least significant byte first).
#pragma once
#include <cstddef>
#include <cstdint>
#include "datetime.h"
#include "fioattrib.h"

struct sess;
struct fileSpec;
struct fioHandle;
struct encObject;
struct keyObject;
struct rmRestoreCtx;
struct rmRestoreSpec;
struct dcSubfilePair;

#define RC_FDB_SIZE 10
#define RC_FDB_KEPT 9          // bytes 1-9 of the header
#define RC_FDB_VERSION 2
#define RC_FDB_MARK 0x80
#define RC_FDB_HAS_CHECK 0x80  // in the encryption type byte
#define RC_NQR_DATA_OFFSET 0x33  // the no-query data verb's payload in its data area
#define RC_VB_NQR_DATA 0x200
#define RC_VB_NQR_END 0x300
#define RC_VB_END_OBJDATA 81
#define RC_CHECK_MAX 24        // bytes decrypted to test a key

#define RC_BAD_FDB_VERSION 150
#define RC_WRONG_KEY (-1065)
#define RC_NO_KEY (-1066)
#define RC_SKIPPED 159         // the object is left (skip)

// The subfile record of the object in progress (subfile mode).
struct rcSubfileRecord {
  dcSubfilePair* pair;
  int32_t which;        // SF_BASE or SF_DELTA
  int32_t kindRestore;  // the record belongs to a restore (not a retrieve)
  int32_t skipped;
  int32_t asked;
  int32_t checked;
  int32_t failed;
};

struct rcRecvState {
  sess* session;
  // the current verb
  uint32_t verbCode;
  unsigned char* verb;        // the session's verb buffer unless set otherwise
  uint32_t verbLength;
  int32_t extended;
  uint32_t headerSize;
  ClockStamp before, after;
  double elapsed;
  uint8_t prefixLength;       // header bytes still at the front of the payload
  unsigned char* data;        // the current payload
  uint32_t dataLength;
  int32_t expandStatus;       // 3: an output buffer is full
  int32_t writeState;
  int32_t compressed;
  fioAttrib attrib;
  fioHandle* handle;
  fileSpec* destSpec;
  int32_t firstData;
  int32_t inObject;
  int32_t skipped;
  uint64_t bytesReceived;
  uint64_t bytesWritten;
  int32_t announce;
  int32_t reported;
  uint32_t shortDataPos, extDataPos, nqrDataPos;
  int32_t endFlush;
  int32_t subfileMode;
  rcSubfileRecord subfile;
  unsigned char fdb[RC_FDB_KEPT];
  uint8_t fdbCount;
  int32_t fdbPartial;
  int32_t fdbValid;
  // decryption
  int32_t encBegun;
  unsigned char* work;        // payload copy with room for the reserve
  uint32_t workSize;
  // the object's data gathered into large writes, and their writer
  struct rcPendingWrites* pending;
};

// Clears the state for a new transaction or stream: the session's verb
// buffer, announce 1, the status record's replace byte from the request,
// the temporary and saved names and the reboot and access flags cleared.
void rcResetRecvState(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* state);
// Frees what the state holds (its work buffer, its writer thread); the
// destination must be closed already.
void rcFreeRecvState(rcRecvState* state);
// Makes the verb at buffer (avail bytes there) the current one: 0, or 136
// when its header or length does not fit.
int rcSetVerb(rcRecvState* state, unsigned char* buffer, uint32_t avail);
// A new object: the attribute record and destination, first data pending.
void rcBeginObject(rcRecvState* state, const fioAttrib* attrib, fileSpec* dest);

// On the first data verb of an object: reads the header, prepares expansion
// and decryption.  0 (also while a split header waits for its rest), 150,
// 102, -1066, or a callback's or constructor's code.
int trInitDataTransformer(rcRecvState* state, rmRestoreCtx* ctx, encObject** enc);
// One data verb, or the end marker (EndObjData, 0x300), through decryption
// and expansion into the file; opens the file on the first data.  *enc may
// be freed here (then null).
int rcWriteData(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* state, encObject** enc, keyObject* key);
int rcOpenDestination(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* state);
// Closes it; a temporary name in the status record becomes the next
// destination, a pending reboot replacement is scheduled.
int rcCloseDestination(rmRestoreCtx* ctx, rcRecvState* state);
// Closes and deletes a partly written destination.
void rcDiscardDestination(rcRecvState* state);
int rcCreateZeroLengthFile(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* state);
int rcAccessDenied(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* state, int rc);
int rcFileLocked(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* state);
int rcDiskFull(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* state, int rc);
void rcMarkProcessed(rmRestoreSpec* request);
int rcAskReplaceExisting(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* state);
// The folder under which reconstruction folders are made.
#define RC_TEMP_DIR "~qvttemp"
// After a reconstruction folder (its full path) was removed: the temporary
// folder holding it goes too when nothing else is in it.
void rcRemoveTempDirAbove(const char* reconDir);
// "<d>~qvttemp<d><hash 8 hex><seconds 8 hex><suffix>": 0, or 102 without
// a buffer.  The name hashed is "SUBFILE" when none is given.  out must
// hold RC_TEMP_PATH_SIZE bytes.
#define RC_TEMP_PATH_SIZE 64
int rcSubfileTempPath(char* out, const char* name, const char* suffix);
// The same with the delimiter and seconds added to the time (a retry).
int rcSubfileTempPathAt(char* out, const char* name, const char* suffix, char delimiter, uint32_t addSeconds);
int rcCheckSubFileFinalPath(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* state, fileSpec* finalSpec);
// Finds the key whose check value matches the header's: *valid 1 with the
// status record holding it.  0, or a code.
int CheckKeyValidity(rmRestoreCtx* ctx, rcRecvState* state, keyObject* key, int* valid);

// The subfile list's report of a pair left with one component (646).
void rcReportMissingComponent(rmRestoreCtx* ctx, const char* finalPath);
// A destination path that stays under its root: no "..", no drive or
// stream colon after the root, no second UNC prefix.  1 when sound.
int rcPathStaysUnder(const char* root, const char* path);
// Whether a path holds a ".." component.  Components are separated by the
// delimiter, and by '/' as well when the delimiter is '\' (as Windows does).
int rcPathClimbs(const char* path, char delimiter);
// Whether the object is being written under a temporary name beside its
// original (a replacement at reboot): the original stays, whatever the
// close of the temporary file gives.
bool rcWritesBesideOriginal(const rmRestoreCtx* ctx);
