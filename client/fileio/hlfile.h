// The high-level open and close of one object for backup or restore.
//
// HlOpen opens nothing itself: it checks what must hold, decides how the
// mechanisms open the object (access, sharing, disposition, flags) and
// returns the handle they all share.  On restore the mechanisms leave the
// object's metadata here (security, sparse ranges, reparse data, DFS data)
// and HlClose applies it after all data is written, in a fixed order:
// directory encryption bit; times with compression and reparse point;
// attributes (after the times, so read-only cannot block them); security.
// The records below are bxmem allocations; HlClose frees the pending ones
// with hlFree*.
#pragma once
#include <cstdint>
#include "fioattr.h"
#include "orvawin.h"

struct fileSpec;
struct optionBlock;

#define HL_HANDLE_MAGIC 0x11112222u

// Owner, group, DACL, SACL: each a self-relative descriptor holding only
// its part (len 0 and null when absent).
enum { SEC_OWNER = 0, SEC_GROUP = 1, SEC_DACL = 2, SEC_SACL = 3, SEC_PARTS = 4 };
struct ntSecurityRec {
  uint32_t len[SEC_PARTS];
  uint8_t* sd[SEC_PARTS];
};

struct fioRange {
  uint64_t offset;
  uint64_t length;
};
// Allocated ranges of a sparse file; `current` is the range the file-data
// writer is in (starts at 0).
struct ntSparseRec {
  uint32_t word;
  uint32_t count;
  fioRange* ranges;
  uint32_t current;
};

// Reparse data as the get-reparse-point control gives it, or a DFS block's
// entries.
struct ntBlobRec {
  uint32_t word;
  uint16_t length;
  uint8_t* data;
};

void hlFreeSecurity(ntSecurityRec* rec);
void hlFreeSparse(ntSparseRec* rec);
void hlFreeBlob(ntBlobRec* rec);

struct hlHandle {
  uint32_t magic;
  int32_t seqNum;
  HANDLE fileHandle;           // set by the file-data mechanism
  uint16_t mode;
  fioAttrib attrib;
  int32_t flags;               // 0x01: no attribute record
  uint16_t fsType;
  int32_t isDir;
  uint32_t desiredAccess;
  uint32_t shareMode;
  uint32_t disposition;
  uint32_t flagsAndAttribs;
  int32_t ntfsSecurity;        // NTFS under Windows NT
  int32_t macStreams;          // the same condition
  int32_t isNT;
  int32_t isRoot;
  int32_t ntBackupFormat;
  int32_t rawEncrypted;        // read modes: an encrypted file
  uint32_t fsCaps;
  UINT savedErrorMode;
  int32_t hasData;
  int32_t hasNamedStreams;
  fileSpec* spec;
  ntSecurityRec* pendingSecurity;
  ntSparseRec* pendingSparse;
  uint32_t reserved;
  ntBlobRec* pendingReparse;
  ntBlobRec* pendingDfs;
  optionBlock* opt;
};
#define HL_FLAG_NO_ATTRIB 0x01
// The object's last close is under way: the file-data mechanism may leave
// its handle open for HlClose (0x02); it did so (0x04).
#define HL_FLAG_CLOSING 0x02
#define HL_FLAG_DATA_KEPT 0x04

// Capability bits of the file system (GetVolumeInformation's flags).
#define HL_CAP_ACLS 0x8
#define HL_CAP_SPARSE 0x40
#define HL_CAP_REPARSE 0x80
#define HL_CAP_ENCRYPTION 0x20000

// size: read modes get the object's size (null allowed on write).
int HlOpen(fileSpec* spec, fioAttrib* attr, uint16_t mode, int unused, uint64_t* size, hlHandle** out);
int HlClose(hlHandle* hl);

// Whether the file-data mechanism's handle, written and at its end, serves
// HlClose's times as well as a new open would: a restored plain file with
// data whose close needs no control of the object (compression, reparse
// point).  HlClose then sets the times on it and closes it, and does not
// open the object again by name.
bool hlKeepsDataHandle(const hlHandle* hl);
