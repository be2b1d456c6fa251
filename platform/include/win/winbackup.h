// Win32 backup streams and raw encrypted files over the layer's NTFS model
// (winfs.h), and the stream enumeration of the maker's support library
// "bxmntapi.dll".
//
// The backup stream of an object is a run of records, each a WIN32_STREAM_ID
// header (the 20 bytes before cStreamName), the stream's name
// (dwStreamNameSize bytes of UTF-16, no terminator) and Size bytes of data.
// BackupRead gives them in this order:
//  - BACKUP_SECURITY_DATA (3), attribute STREAM_CONTAINS_SECURITY, when
//    processSecurity is set: the self-relative descriptor with owner, group
//    and DACL, and the SACL when the handle has ACCESS_SYSTEM_SECURITY;
//  - the unnamed data of a file: BACKUP_DATA (1), or for a sparse file one
//    BACKUP_SPARSE_BLOCK (9, attribute STREAM_SPARSE_ATTRIBUTE) per
//    allocated range, each an 8-byte offset followed by the range's bytes,
//    and a last one at the file's size with no bytes, which sets the size;
//  - each named stream: BACKUP_ALTERNATE_DATA (4), named ":name:$DATA";
//  - BACKUP_OBJECT_ID (7): a FILE_OBJECTID_BUFFER, when it has an id;
//  - BACKUP_REPARSE_DATA (8): the reparse data, when it has some.
// Directories give only the security, object id and reparse records.
// The bytes come in whatever pieces the caller's buffer takes (a record may
// be split anywhere); 0 bytes read means the end.
#pragma once
#include "wintypes.h"
#include "winfs.h"

#define BACKUP_INVALID        0x00000000
#define BACKUP_DATA           0x00000001
#define BACKUP_EA_DATA        0x00000002
#define BACKUP_SECURITY_DATA  0x00000003
#define BACKUP_ALTERNATE_DATA 0x00000004
#define BACKUP_LINK           0x00000005
#define BACKUP_PROPERTY_DATA  0x00000006
#define BACKUP_OBJECT_ID      0x00000007
#define BACKUP_REPARSE_DATA   0x00000008
#define BACKUP_SPARSE_BLOCK   0x00000009

#define STREAM_NORMAL_ATTRIBUTE    0x00000000
#define STREAM_MODIFIED_WHEN_READ  0x00000001
#define STREAM_CONTAINS_SECURITY   0x00000002
#define STREAM_CONTAINS_PROPERTIES 0x00000004
#define STREAM_SPARSE_ATTRIBUTE    0x00000008

#pragma pack(push, 4)
struct WIN32_STREAM_ID {
  DWORD dwStreamId;
  DWORD dwStreamAttributes;
  LARGE_INTEGER Size;
  DWORD dwStreamNameSize;  // bytes
  WCHAR cStreamName[1];
};
#pragma pack(pop)
typedef WIN32_STREAM_ID* LPWIN32_STREAM_ID;
// The header's size on the wire.
#define WIN32_STREAM_ID_HEADER_SIZE 20

// Reads the next bytes of the object's backup stream.  *context is null on
// the first call; the layer keeps its position there until a call with
// `abort` set (which reads nothing and frees it) or the end.  Needs
// GENERIC_READ (FILE_READ_DATA) on the handle (else 5); processSecurity
// needs READ_CONTROL too (else 5).  ERROR_INVALID_HANDLE for a handle that
// is no file of the layer.  Fault name "BackupRead".
BOOL BackupRead(HANDLE file, LPBYTE buffer, DWORD toRead, LPDWORD read, BOOL abort, BOOL processSecurity,
                LPVOID* context);
// Writes a backup stream to the object of the handle, in pieces of any
// size: the data to the file (a sparse block marks the file sparse and
// writes its range; runs of zeros stay holes), each alternate stream to a
// new or replaced named stream, the descriptor (when processSecurity: the
// parts it holds; WRITE_OWNER, WRITE_DAC and for a SACL
// ACCESS_SYSTEM_SECURITY needed on the handle, else 5), the object id and
// the reparse data.  Other stream ids are skipped.  A header with a name
// size that is odd or over 514 bytes, or a bad stream name, gives
// ERROR_INVALID_DATA; data that does not suit (a reparse record over 16 KB,
// a descriptor that does not parse) gives the error of the call that would
// set it.  Needs GENERIC_WRITE (else 5).  `abort` ends the context.  Fault
// name "BackupWrite".
BOOL BackupWrite(HANDLE file, LPBYTE buffer, DWORD toWrite, LPDWORD written, BOOL abort, BOOL processSecurity,
                 LPVOID* context);

// ---- raw encrypted files ----
// Encryption is a mark here: ENCRYPTED is set, the data stays plain.  The
// raw form of an encrypted file is the 4-byte magic EFS_RAW_MAGIC (in
// little-endian byte order) followed by the file's backup stream without
// security (its data, sparse blocks and named streams; for a directory
// nothing), handed to the export callback in pieces of at most 64 KB.
#define EFS_RAW_MAGIC 0x57415246u  // "FRAW"
#define CREATE_FOR_IMPORT 0x00000001
#define CREATE_FOR_DIR    0x00000002
#define OVERWRITE_HIDDEN  0x00000004

typedef DWORD (*PFE_EXPORT_FUNC)(PBYTE data, PVOID callbackContext, ULONG length);
// Sets *length to the bytes it put into data (at most the *length asked
// for); 0 means the end.
typedef DWORD (*PFE_IMPORT_FUNC)(PBYTE data, PVOID callbackContext, PULONG length);

// Opens for export (flags 0: an encrypted file or directory, else
// ERROR_FILE_NOT_ENCRYPTED) or for import (CREATE_FOR_IMPORT, with
// CREATE_FOR_DIR for a directory: the object is made or replaced and marked
// encrypted; a hidden or system file needs OVERWRITE_HIDDEN, else 5).
// Returns a Win32 code: 2, 3, 5 (read-only target), ERROR_VOLUME_NOT_SUPPORT_EFS
// on volumes without FILE_SUPPORTS_ENCRYPTION.  Fault name
// "OpenEncryptedFileRaw".
DWORD OpenEncryptedFileRawA(LPCSTR fileName, ULONG flags, PVOID* context);
DWORD OpenEncryptedFileRawW(LPCWSTR fileName, ULONG flags, PVOID* context);
// Calls `exportFn` with the raw form until all of it went; a callback's
// non-zero result ends it and is returned.  ERROR_INVALID_PARAMETER for an
// import context.  Fault name "ReadEncryptedFileRaw".
DWORD ReadEncryptedFileRaw(PFE_EXPORT_FUNC exportFn, PVOID callbackContext, PVOID context);
// Calls `importFn` until it gives 0 bytes and writes the object from what
// came: ERROR_INVALID_DATA when the bytes are no raw form (wrong magic, a
// bad record, or a record cut short).  Fault name "WriteEncryptedFileRaw".
DWORD WriteEncryptedFileRaw(PFE_IMPORT_FUNC importFn, PVOID callbackContext, PVOID context);
void CloseEncryptedFileRaw(PVOID context);
// Mark and unmark (files and directories): ERROR_VOLUME_NOT_SUPPORT_EFS,
// 5 for a read-only file, 2 or 3.  Fault names "EncryptFile",
// "DecryptFile".
BOOL EncryptFileA(LPCSTR fileName);
BOOL EncryptFileW(LPCWSTR fileName);
BOOL DecryptFileA(LPCSTR fileName, DWORD reserved);
BOOL DecryptFileW(LPCWSTR fileName, DWORD reserved);

// ---- "bxmntapi.dll": enumeration of an object's backup streams ----
// Exported by ordinal only (GetProcAddress(module, MAKEINTRESOURCEA(6))):
// 6 starts, 7 goes on, 8 ends.  The records are those BackupRead gives with
// processSecurity set (the security record only when the handle has
// READ_CONTROL), each with its data size (not the header's); a named
// stream's name is bare ("a" for ":a:$DATA"), in the file API code page,
// with nameSize its length without the terminator; the unnamed data has the
// name "".  The handle may have any access.  A false result leaves the
// Win32 error: ERROR_NO_MORE_FILES (18) at the end (also from 6 for a
// directory without records), ERROR_INVALID_HANDLE.
struct BXM_BACKUP_STREAM {
  DWORD streamId;
  ULONGLONG size;
  DWORD nameSize;
  char name[256];
};
#define BXMNTAPI_FIND_FIRST_STREAM 6
#define BXMNTAPI_FIND_NEXT_STREAM  7
#define BXMNTAPI_FIND_STREAM_CLOSE 8
typedef BOOL (*BXM_FIND_FIRST_STREAM_FN)(HANDLE file, BXM_BACKUP_STREAM* record, LPVOID* search);
typedef BOOL (*BXM_FIND_NEXT_STREAM_FN)(LPVOID search, BXM_BACKUP_STREAM* record);
typedef BOOL (*BXM_FIND_STREAM_CLOSE_FN)(LPVOID search);

#ifdef UNICODE
#define OpenEncryptedFileRaw OpenEncryptedFileRawW
#define EncryptFile EncryptFileW
#define DecryptFile DecryptFileW
#else
#define OpenEncryptedFileRaw OpenEncryptedFileRawA
#define EncryptFile EncryptFileA
#define DecryptFile DecryptFileA
#endif
