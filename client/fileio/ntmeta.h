// Services of the metadata mechanisms beyond the table's contract: the
// security calls with their access fallback, the named-stream open, the
// raw-encryption callbacks, and the block sizes.
#pragma once
#include <cstdint>
#include "hlfile.h"
#include "orvawin.h"

// System-object code of the registry, which has no NT security of its own.
#define FIO_SYSOBJ_REGISTRY 0x20

// ---- NT security ----
// The kind (1 owner, 2 group, 4 DACL, 8 SACL) of the file's descriptor.
// Size only (or *length 0): *length gets the size (0), 1903 when the call
// needed no buffer, or the Windows error.  Otherwise a bxmem buffer of
// *length bytes is read (8 when it cannot be had) and *length becomes the
// descriptor's own length.
int getFileSecurityDescriptor(const char* path, uint32_t kind, uint8_t** buf, uint32_t* length, int sizeOnly);
// By name; a refusal with 5 is tried again through a handle opened with
// access to the system security list (and, to set, write owner and write
// DACL).  true on success, else *err holds the Windows error.
bool getNTFileSecurity(const char* path, uint32_t kind, uint8_t* buf, uint32_t len, uint32_t* needed, DWORD* err);
bool setNTFileSecurity(const char* path, uint32_t kind, uint8_t* sd, DWORD* err);

// ---- named streams ----
// Stream names longer than this (in characters: UTF-8 ones in Unicode
// file-name mode), or with '\', '/', ':', NUL or "..", are refused (a name
// is joined to the object's path).
#define NT_STREAM_NAME_MAX 255
// The bytes such a name may take (three per character in UTF-8).
#define NT_STREAM_NAME_BYTES (3 * NT_STREAM_NAME_MAX)
#define NT_STREAM_BLOCK_HEAD 6
#define NT_STREAM_HEAD 16
bool ntStreamNameValid(const char* name, uint32_t length);
// Opens "path:name": 0 or the mapped error ("openNamedStream(): CreateFile").
int openNamedStream(const char* path, const char* name, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                    HANDLE* out);

// ---- NT backup streams ----
// The bytes the system's backup read gives through `file` (the security
// record only when `security`): 0 or the Windows error.
int ntMeasureBackupStream(HANDLE file, bool security, uint64_t* total);

// ---- sparse ranges ----
// A block holds at most this many ranges; more are joined (the holes
// between them are then written as the zeros they read as).
#define NT_SPARSE_MAX_RANGES ((262144 - 6) / 16)

// ---- raw encrypted files ----
DWORD RawEfsBackupCallback(PBYTE data, PVOID context, ULONG length);
DWORD RawEfsRestoreCallback(PBYTE data, PVOID context, PULONG length);
#define RAWEFS_MEMORY_CACHE 65536
#define RAWEFS_GROWTH 32768

// ---- DFS ----
#define DFS_ENTRY_SIZE 3076
// The u16 length of a block holds at most this many entries.
#define DFS_MAX_STORAGES (0xFFFF / DFS_ENTRY_SIZE)
