// The backup stream of an object and the mechanism table that produces and
// consumes it.
//
// Stream: one version byte (written 4; 1 to 4 read), then typed blocks.  A
// block header is 5 bytes in version 1 (type u8, size u32 big-endian) and 9
// bytes otherwise (type u8, size high u32, size low u32, both big-endian),
// followed by exactly that many data bytes.  At most one block per type, in
// the table's order; an unknown type is read and dropped; a type-0 header
// (BLOCK_EOF) may end the stream when nothing follows it in that buffer.
// An object without any block gives an empty stream (no version byte).
//
// Output: a header is never split across two buffers, so every block starts
// only with 9 bytes free; the caller's buffers are at least 10 bytes long.
// Input: a header may come split over any number of buffers.
//
// Mechanisms: each table row names the open, read, write and close of the
// code that carries one block type.  An open that reports size 0 on read
// means "no block of this type" and leaves nothing open (it is not closed).
// Streamed rows (op 2) move data straight between the caller's buffer and
// the object; collected rows (op 3) see their whole block at once through a
// 262,144-byte buffer (one read on backup, one write on restore).
#pragma once
#include <cstddef>
#include <cstdint>
#include "fioattr.h"

struct fileSpec;
struct hlHandle;

#define SDB_VERSION 4
#define SDB_HEADER_V1 5
#define SDB_HEADER 9
#define SDB_COLLECT_SIZE 262144

// Block types.
#define BLOCK_EOF 0
#define BLOCK_LANDING 1
#define BLOCK_FILE_DATA 2
#define BLOCK_SECURITY 14
#define BLOCK_AFP_AFPINFO 19
#define BLOCK_AFP_INFO 20
#define BLOCK_AFP_RESOURCE 21
#define BLOCK_AFP_DESKTOP 22
#define BLOCK_AFP_INDINDEX 23
#define BLOCK_SHARE 26
#define BLOCK_SPARSE 29
#define BLOCK_REPARSE 30
#define BLOCK_NTBACKUP 31
#define BLOCK_NAMED_STREAMS 32
#define BLOCK_NTDS 33
#define BLOCK_DFS 34
#define BLOCK_RAW_EFS 36
#define BLOCK_CERTSRV 37

// Applicability.
#define SDB_APPLY_ALL 0
#define SDB_APPLY_FILES 1      // kind 1 or 4
#define SDB_APPLY_DIRS 2
#define SDB_APPLY_SYSOBJ 3

// Operation types.
#define SDB_OP_END 0
#define DONT_PERFORM 1
#define SDB_OP_STREAMED 2
#define SDB_OP_COLLECTED 3

// Open modes.
#define FIO_MODE_READ 1          // shared read and write
#define FIO_MODE_WRITE 2         // replace
#define FIO_MODE_WRITE_NEW 4     // do not replace
#define FIO_MODE_READ_RO 8       // shared read only
#define FIO_MODE_MFS_READ 16
#define FIO_MODE_MFS_WRITE 32
#define FIO_MODE_WRITE_RO 64     // replace after clearing read-only
#define FIO_MODE_READ_X 128
#define FIO_MODE_WRITE_X 256
inline bool fioIsReadMode(unsigned m) { return m == 1 || m == 8 || m == 16 || m == 128; }
inline bool fioIsWriteMode(unsigned m) { return m == 2 || m == 4 || m == 32 || m == 256; }

// Return codes of the stream.
#define RC_NO_MORE 121
#define RC_INVALID_PARM 109
#define RC_INVALID_HANDLE 110
#define RC_BAD_SDB_VERSION 150
#define RC_UNRECOVERABLE 131
#define RC_DISK_FULL 111
#define RC_FILE_TOO_LARGE 166
#define RC_FILE_EXISTS 108

// ---- the mechanism contract ----
// open: attr may be null (no record); size is null on write, else it gets
// the block's byte count (0: no block; for collected rows any non-zero
// value only says there is a block).  *mech receives the mechanism's handle
// (may stay null for a mechanism that has nothing to do).
typedef int (*sdbOpenFn)(fileSpec* spec, fioAttrib* attr, uint16_t mode, uint64_t* size, void** mech,
                         hlHandle* hl);
// read: 0, or 121 when the mechanism has no more; *got 0 ends the block too.
typedef int (*sdbReadFn)(void* mech, uint8_t* buf, uint32_t len, uint32_t* got);
typedef int (*sdbWriteFn)(void* mech, const uint8_t* buf, uint32_t len, uint32_t* written);
typedef int (*sdbCloseFn)(void* mech);

struct sdbMechanism {
  uint32_t blockType;
  uint32_t applicability;
  uint32_t readOp;
  uint32_t writeOp;
  sdbOpenFn open;
  sdbCloseFn close;
  sdbReadFn read;
  sdbWriteFn write;
};

// Rows, in order.
enum sdbRow {
  SDB_ROW_DFS = 0, SDB_ROW_SHARE = 1, SDB_ROW_SECURITY = 2, SDB_ROW_REPARSE = 3, SDB_ROW_SPARSE = 4,
  SDB_ROW_FILE = 5, SDB_ROW_AFP_AFPINFO = 6, SDB_ROW_AFP_INFO = 7, SDB_ROW_AFP_RESOURCE = 8,
  SDB_ROW_AFP_DESKTOP = 9, SDB_ROW_AFP_INDINDEX = 10, SDB_ROW_NAMED_STREAMS = 11, SDB_ROW_RAW_EFS = 12,
  SDB_ROW_NTBACKUP = 13, SDB_ROW_NTDS = 14, SDB_ROW_CERTSRV = 15, SDB_ROW_EOF = 16, SDB_ROW_LANDING = 17,
  SDB_ROW_COUNT = 18
};
// The SDB vector (mechtable.cpp).
extern const sdbMechanism sdbVector[SDB_ROW_COUNT];

// ---- the stream handle ----
#define FIO_HANDLE_MAGIC 0x89abcdefu
#define FIO_MAGIC_CLOSED 0xffffffffu

#define FIOH_NO_ATTRIB 0x01
#define FIOH_MECH_OPEN 0x02
#define FIOH_HL_OPEN 0x04
#define FIOH_DMH_DONE 0x08
#define FIOH_HEADER_DONE 0x10
#define FIOH_DATA_PENDING 0x20

struct fioHandle {
  uint32_t magic;
  uint16_t mode;
  fioAttrib attrib;
  int32_t row;
  uint32_t flags;
  hlHandle* hl;
  void* mech;
  uint64_t remaining;
  uint8_t* collect;          // SDB_COLLECT_SIZE bytes, on first use
  uint32_t collectOffset;
  uint64_t processed;
  uint64_t announced;        // the current block's size as its header said
  int32_t padding;           // the block ended early: zeros follow
  int32_t collectEnd;        // the collected read said it has no more
  uint8_t header[SDB_HEADER];
  uint16_t version;
  uint16_t headerSize;
  int32_t gathered;
  fileSpec* spec;
};

// ---- the five operations ----
int fioOpen(fileSpec* spec, fioAttrib* attr, uint16_t mode, int unused, fioHandle** out);
// The caller has just found nothing at spec's path (nullptr: forget it): the
// next fioOpen of that path for a new file, soon after, skips asking again.
// Any fioOpen ends the note; the create itself still refuses a file made since.
void fioNoteAbsent(fileSpec* spec);
int fioRead(fioHandle* h, uint8_t* buf, uint32_t len, uint32_t* produced);
int fioWrite(fioHandle* h, const uint8_t* buf, uint32_t len, uint32_t* consumed);
int fioReopen(fioHandle* h);
int fioClose(fioHandle* h);
// Creates every missing directory of the specification's directory path.
// failedPath (FIO_MKDIR_PATH_SIZE bytes, or null) gets the path that failed.
#define FIO_MKDIR_PATH_SIZE 1025
int fioMkDirPath(fileSpec* spec, char* failedPath);
#define RC_FIO_PATH_TOO_LONG 128
#define RC_FIO_NO_DRIVE 124

// A process-wide switch (off by default): mode 64 also clears a directory's
// read-only attribute.
void fioSetDirReadOnlyReset(int on);
