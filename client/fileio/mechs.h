// The mechanisms of the backup stream's table (sdb.h) and the services the
// attribute code and the high-level close take from them.  Every open, read,
// write and close follows the contract in sdb.h; each keeps its own state
// behind its handle, whose first word is its magic (checked first: 110; set
// to 0xffffffff at close), and takes names and open flags from the
// high-level handle (hlfile.h).
#pragma once
#include <cstdint>
#include "hlfile.h"
#include "sdb.h"

// Handle magics.
#define MECH_MAGIC_FILE 0x34395450u
#define MECH_MAGIC_AFP 0x3171962u
#define MECH_MAGIC_SECURITY 0x6F6C7552u
#define MECH_MAGIC_SHARE 0x45645650u
#define MECH_MAGIC_SPARSE 0x56238947u
#define MECH_MAGIC_NTBACKUP 0x56238948u
#define MECH_MAGIC_STREAMS 0x56238949u
#define MECH_MAGIC_REPARSE 0x56238951u
#define MECH_MAGIC_DFS 0x56238952u
#define MECH_MAGIC_RAWEFS 0x56238952u

#define MECH_DECL(P)                                                                                \
  int P##Open(fileSpec* spec, fioAttrib* attr, uint16_t mode, uint64_t* size, void** mech, hlHandle* hl); \
  int P##Read(void* mech, uint8_t* buf, uint32_t len, uint32_t* got);                               \
  int P##Write(void* mech, const uint8_t* buf, uint32_t len, uint32_t* written);                    \
  int P##Close(void* mech);

// ---- file data and Macintosh streams (filedata.cpp) ----
MECH_DECL(File)
int AfpAfpInfoOpen(fileSpec*, fioAttrib*, uint16_t, uint64_t*, void**, hlHandle*);
int AfpInfoOpen(fileSpec*, fioAttrib*, uint16_t, uint64_t*, void**, hlHandle*);
int AfpResourceOpen(fileSpec*, fioAttrib*, uint16_t, uint64_t*, void**, hlHandle*);
int AfpDeskTopOpen(fileSpec*, fioAttrib*, uint16_t, uint64_t*, void**, hlHandle*);
int AfpIndIndexOpen(fileSpec*, fioAttrib*, uint16_t, uint64_t*, void**, hlHandle*);
int AltStreamOpen(fileSpec*, fioAttrib*, uint16_t, uint64_t*, void**, hlHandle*, uint16_t streamId);
int AltStreamRead(void* mech, uint8_t* buf, uint32_t len, uint32_t* got);
int AltStreamWrite(void* mech, const uint8_t* buf, uint32_t len, uint32_t* written);
int AltStreamClose(void* mech);
// A Macintosh stream's size: 0 on this platform.
uint64_t GetStreamSize(const char* path, uint16_t streamId);

// The system-object hooks of the file-data open (Active Directory 512,
// certificate server 0x10000): their result becomes the open's.  Installed
// by the system-state code; none installed: 0.
typedef int (*fioFileOpenHookFn)(fileSpec* spec, hlHandle* hl, uint16_t mode);
void fioSetFileOpenHook(int32_t sysObjType, fioFileOpenHookFn fn);

// ---- NT security, block 14 (ntsec.cpp) ----
MECH_DECL(NtSecurity)
// The four descriptor sizes and the CRC-32 over the four descriptors end to
// end (0 with skipNTSecurityCRC): 0, 102, or the Windows error.
int getFileSecurityInfo(const char* path, uint32_t sizes[SEC_PARTS], uint32_t* checksum);
// One part's descriptor (owner, group, DACL, SACL: 0 to 3) as the system
// gives that part on its own, cut from a self-relative descriptor with
// every part: its length (at most `room` bytes written), or 0 when `sd` is
// not laid out so.  getFileSecurityInfo measures with it.
uint32_t ntSecCutPart(const uint8_t* sd, uint32_t len, int part, uint8_t* out, uint32_t room);
// Writes the parts present (owner, group, DACL when its descriptor has
// 0x0004, SACL when 0x0010): 0 or the Windows error.
int setFileSecurityInformation(const char* path, const ntSecurityRec* rec);

// ---- shares, block 26 (ntshare.cpp) ----
MECH_DECL(NtShare)
struct ntShareRec {
  uint32_t reserved;
  uint32_t serverLen, shareLen, dataLen;
  uint32_t valueType;
  char* server;
  char* share;
  uint8_t* data;
};
// The share definition of a file-space root: with summary set the three
// lengths (server name, share name, definition) and the CRC-32 of the
// definition; else copies into rec.  Always 0 (failures are logged).
int getFileShareInfo(fileSpec* spec, uint32_t lengths[3], uint32_t* checksum, ntShareRec* rec, int summary);
int setFileShareInfo(fileSpec* spec, const ntShareRec* rec);

// ---- NT streams (ntstream.cpp) ----
MECH_DECL(NTReparse)
MECH_DECL(NTSparse)
MECH_DECL(NTNamedStream)
MECH_DECL(RawEfs)
MECH_DECL(NTBackup)
// A named stream of a backup-stream enumeration.
struct ntStreamName {
  ntStreamName* next;
  uint32_t nameLen;
  uint64_t size;
  char* name;
};
void ntFreeStreamNames(ntStreamName* list);
// Measures an object's backup streams: the number (id 4; the stream
// "$MountMgrRemoteDataBase" only at a root) and aggregate size (size + name
// size) of its named streams, the aggregate of all its streams, and their
// list.  Out pointers may be null where the caller needs nothing.  TRUE,
// or FALSE with the Windows error set.
BOOL GetBackupStreamSize(const char* path, int isRoot, int unused, uint32_t* count, uint64_t* namedSize,
                         uint64_t* aggregate, ntStreamName** list);
// The allocated ranges of a file (16 bytes each): *byteSize, and when ranges
// is given and there are some, a bxmem buffer.  0 (also when the file is not
// found) or a return code.
int QueryAllocatedRanges(const char* path, uint8_t** ranges, uint32_t* byteSize);
// The reparse data of an object: *length, *mountPoint (tag 0xA0000003), and
// when data is given a bxmem buffer.  0 (also when not found), 102, or the
// Windows error.
int GetReparsePoint(const char* path, uint8_t** data, uint16_t* length, uint32_t* mountPoint);

// ---- DFS junctions, block 34 (ntdfs.cpp) ----
MECH_DECL(NTMSDfs)

// ---- Active Directory 33 and certificate server 37 (sysobjmech.cpp) ----
MECH_DECL(NTDS)
MECH_DECL(CERTSRV)
// The system-state code installs the real four; until then both rows
// answer "no block" and their writes take nothing.
struct sdbSysObjOps {
  sdbOpenFn open;
  sdbReadFn read;
  sdbCloseFn close;
};
void fioSetSysObjMechanism(int32_t sysObjType, const sdbSysObjOps* ops);

#undef MECH_DECL
