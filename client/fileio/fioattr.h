// The attribute record of an object (fioAttrib, client/options/fioattrib.h)
// as the file layer fills, stores and compares it, and the small attribute
// and path services around it.
//
// The platform-dependent part is the format the server stores: every field
// of it is read and written here by offset, little-endian, one field at a
// time (never through a cast of the bytes to a structure), and the whole
// record has the same field-by-field byte form (fioAttribEncode).
#pragma once
#include <cstddef>
#include <cstdint>
#include "datetime.h"
#include "fioattrib.h"
#include "orvawin.h"

struct fileSpec;

#define FIO_ATTRIB_SIZE 231
#define FIO_ATTRIB_FIXED_SIZE 36    // the object-independent part

// Object kinds: the low three bits of the object type.
#define FIO_KIND_MASK 0x07
#define FIO_KIND_FILE 1
#define FIO_KIND_DIR 2
#define FIO_KIND_OTHER 4            // handled like a file
#define FIO_KIND_NOTFOUND 6
#define FIO_SCAN_STATE_MASK 0x38    // set by the directory scanner
#define fioKind(a) ((a)->objType & FIO_KIND_MASK)
#define fioIsFileKind(a) (fioKind(a) == FIO_KIND_FILE || fioKind(a) == FIO_KIND_OTHER)

#define FIO_FS_NTFS 27
#define FIO_FS_SYSOBJ 30
#define FIO_ATTRIB_TYPE_PLATFORM 5  // fioGetLocalAttribType

// Offsets in the dependent part (fioAttrib::dep).
enum fioDepOffset {
  DEP_VERSION = 0,          // u8, 6
  DEP_SEC_CRC = 1,          // u32
  DEP_OWNER_SIZE = 5,       // u32 x 4: owner, group, DACL, SACL
  DEP_GROUP_SIZE = 9,
  DEP_DACL_SIZE = 13,
  DEP_SACL_SIZE = 17,
  DEP_ATTRIBUTES = 21,      // u32, the Windows attribute word
  DEP_CREATE_TIME = 25,     // FILETIME, 8 bytes each
  DEP_ACCESS_TIME = 33,
  DEP_WRITE_TIME = 41,
  DEP_DOS_TIME = 49,        // u16, local time
  DEP_DOS_DATE = 51,        // u16
  DEP_SIZE_COPY = 53,       // u32 low, u32 high
  DEP_MAC_SIZES = 61,       // u32 x 5
  DEP_RESERVED_81 = 81,     // u32 x 2
  DEP_SHARE_CRC = 89,       // u32
  DEP_SHARE_SERVER_LEN = 93,  // u32 x 3: server name, share name, definition
  DEP_SHARE_NAME_LEN = 97,
  DEP_SHARE_DATA_LEN = 101,
  DEP_SPARSE_SIZE = 105,    // u32, range data + 6
  DEP_MOUNT_POINT = 109,    // u32
  DEP_REPARSE_SIZE = 113,   // u16, reparse data + 4
  DEP_DFS_SIZE = 115,       // u16, targets x 48 + 4
  DEP_DFS_FLAG = 117,       // u32
  DEP_NTBACKUP = 121,       // u32
  DEP_NTSECURITY = 125,     // u32
  DEP_BACKUP_SIZE = 129,    // u64, all NT backup streams
  DEP_STREAM_COUNT = 137,   // u16
  DEP_STREAM_SIZE = 139,    // u64, named streams
  DEP_SYSOBJ_MARK = 147,    // u8, '!'
  DEP_DRIVE = 148,          // u8
  DEP_RESERVED_149 = 149,   // 43 bytes
  DEP_ENGINE_WORD = 192,    // u16
  DEP_ENGINE_BYTE = 194,    // u8
};

// ---- field access (little-endian, by offset) ----
uint8_t depGet8(const fioAttrib* a, int off);
uint16_t depGet16(const fioAttrib* a, int off);
uint32_t depGet32(const fioAttrib* a, int off);
uint64_t depGet64(const fioAttrib* a, int off);
void depSet8(fioAttrib* a, int off, uint8_t v);
void depSet16(fioAttrib* a, int off, uint16_t v);
void depSet32(fioAttrib* a, int off, uint32_t v);
void depSet64(fioAttrib* a, int off, uint64_t v);
FILETIME depGetTime(const fioAttrib* a, int off);
void depSetTime(fioAttrib* a, int off, const FILETIME& t);
// The Windows attribute word.
inline uint32_t fioAttrWord(const fioAttrib* a) { return depGet32(a, DEP_ATTRIBUTES); }

// The record's 231 bytes, field by field, little-endian; and back.
void fioAttribEncode(const fioAttrib* a, uint8_t out[FIO_ATTRIB_SIZE]);
void fioAttribDecode(const uint8_t in[FIO_ATTRIB_SIZE], fioAttrib* a);

// ---- comparison ----
#define ATTRIBS_BACKUP 1
#define ATTRIBS_EQUAL 0
#define ATTRIBS_UPDATE -1

// ---- results ----
#define RC_FIO_FILE_NOT_FOUND 104
#define RC_FIO_PATH_NOT_FOUND 105
#define RC_FIO_ACCESS_DENIED 106
#define RC_FIO_FILE_EXISTS 108
#define RC_FIO_INVALID_PARM 109
#define RC_FIO_INVALID_HANDLE 110
#define RC_FIO_DISK_FULL 111
#define RC_FIO_NOT_DIRECTORY 126
#define RC_FIO_UNRECOVERABLE 131
#define RC_FIO_BAD_SDB_VERSION 150
#define RC_FIO_READ_ERROR 152
#define RC_FIO_WRITE_ERROR 165
#define RC_FIO_IO_ERROR 164
#define RC_FIO_FILE_TOO_LARGE 166
#define RC_FIO_MKDIR_FAILED 167
#define RC_FIO_NAME_TOO_LONG 206
#define RC_FIO_NOT_DISK_FILE 280
#define RC_FIO_IN_USE 933
#define RC_FIO_BAD_DATA 122
#define RC_FIO_SEC_FAILED 267

// ---- the record from the disk ----
// Fills the record of the object (0 or a code).  unused: ignored.
int fioGetAttrib(fileSpec* spec, fioAttrib* attr, int unused);
// old (server or previous backup) against new (now).
int fioCmpAttribs(const fioAttrib* oldA, const fioAttrib* newA);
int fioCopyAttrib(fioAttrib* dst, const fioAttrib* src);
int fioInitSysObjAttrib(fileSpec* spec, fioAttrib* attr);
int fioGetSysObjExtAttrib(fileSpec* spec, fioAttrib* attr);
int fioGetLocalAttribType(const fioAttrib* attr);

// ---- setting ----
int fioSetAttrib(fileSpec* spec, uint32_t attributes);
int fioSetAttribFlags(fileSpec* spec);                 // attributes normal
int fioSetDirAttrib(fileSpec* spec, const fioAttrib* attr);
int FIOChgAttrib(fileSpec* spec, const fioAttrib* attr);  // always 0
int fioDelete(fileSpec* spec);
int fioMakeDirectory(const char* path);

// ---- existence and access ----
#define FIO_ACCESS_EXISTS 0
#define FIO_ACCESS_WRITE 2
#define FIO_ACCESS_READ 4
#define FIO_ACCESS_DIR 8
#define FIO_ACCESS_DIR_ATTR 16
bool fioFileExists(const char* path, DWORD* win32Error);
int fioAccess(fileSpec* spec, int mode);
int ntObjAccess(const char* path, DWORD* win32Error, int isRoot, int mode);
// The attributes of a drive root; *rc gets 0 or 131.
DWORD getRootAttrib(const char* path, DWORD* attributes, int* rc);

// ---- dates ----
bool fioIsNewer(const fioAttrib* a, const fioAttrib* b);
#define FIO_DATE_WRITE 1
#define FIO_DATE_CREATE 2
#define FIO_DATE_ACCESS 3
int fioGetAttribDate(const fioAttrib* attr, DateTime* out, int which);
bool fioIsModified(const fioAttrib* oldA, const fioAttrib* newA, const DateTime* date);

// ---- names ----
int fioPathCase(fileSpec* spec);
int fioPathCase2(fileSpec* spec);
int fioNameCase(fileSpec* spec);
int NameCase(const char* path, char* name, size_t nameSize, int mode);
int fioCmpNames(const char* a, const char* b, int mode);

// ---- sizes and facts ----
bool fioIsFilesizeSupported(const fioAttrib* attr);
uint64_t fioEstimateStreamSize(const fioAttrib* attr);
// The raw-encryption part of that estimate (without the block's 10 bytes).
uint64_t fioRawEfsEstimate(const fioAttrib* attr);
uint32_t fioGetReparseTag(const fioAttrib* attr);
uint32_t fioAttribIsDfsRoot(const fioAttrib* attr);
int fioDirIsEmpty(const fioAttrib* attr, fileSpec* spec);
void fioSetUnicodeFilenameMode(int on);
int fioGetUnicodeFilenameMode();

// ---- the file-system type of an object ----
// The type code and capability flags of the drive or network name the
// object lies on (cached per process); 0, or -1 when unknown.
int fioLookupFsType(fileSpec* spec, int16_t* typeCode, uint32_t* fsFlags);
// Empties the cache (tests, and a new run).
void fioResetFsTypeCache();

// ---- the file I/O lock ----
int fioLockCreate();
void fioLockDestroy();
// Null outside the engine's global set-up.
struct pkMutex;
pkMutex* fioGetLock();
void fioLock();
void fioUnlock();

// ---- within the layer (the directory scanner shares these) ----
struct ucFindData;
// Fills the record from a find record (or, for a root, its attribute word)
// as fioGetAttrib does.  scanner: no share is read and a security failure
// only sets *secFailed.  0 or a code.
int fioFillAttrib(fileSpec* spec, const char* path, const ucFindData* fd, DWORD rootAttr, bool isRoot,
                  fioAttrib* attr, bool scanner, int* secFailed);
// Takes the three times and the DOS date and time again from a new find.
void fioRereadDirTimes(const char* path, fioAttrib* attr);
