// File-space registration with the server: the local file system is
// checked, refused when it cannot be backed up under the current cluster
// setting or is ambiguous, registered (FSAdd) when the server lacks it and
// updated (FSUpd) when it knows it; a file space an older client named by
// its volume label gets its drive's UNC name.  A file space is registered
// once per command: its local entry's mark then holds the fsID.
#pragma once
#include <cstddef>
#include <cstdint>

struct sess;
struct ctObject;
struct fileSpec;
struct fsStatInfo;
struct fsQueryRecord;
struct serverFsEntry;

// Refusals.
#define FS_RC_DUP_LABEL 600
#define FS_RC_NO_LABEL 601
#define FS_RC_FS_NOT_AVAILABLE 3007
#define FS_RC_ALIAS_DRIVE 3008
#define FS_RC_CLUSTER_NOT_DISK 3018      // CLUSTERNODE on, not a cluster disk (drive letter)
#define FS_RC_CLUSTER_NOT_DISK_UNC 3019
#define FS_RC_CLUSTER_DISK 3020          // CLUSTERNODE off, a cluster disk (drive letter)
#define FS_RC_CLUSTER_DISK_UNC 3021
#define FS_RC_EXTRA_ANSWER 136
#define FS_RC_BAD_DATE_KIND 113

// The server capability the registration tests.
#define FS_SRVCAP_RESTORE_MODE 12

// nameOut holds FS_TEXT_SIZE bytes (fsinfo.h).
int fsPrepareFilespace(sess* s, ctObject* localTable, ctObject* serverTable, fileSpec* spec, char* nameOut,
                       const char* displayName);
int fsPrepareVirtualFS(sess* s, ctObject* localTable, ctObject* serverTable, fileSpec* spec, char* nameOut,
                       const char* displayName, fsStatInfo* info, fsQueryRecord* query);
// 0, or 2 when the server table has no such file space.
int fsPrepareFilespaceForRestore(sess* s, ctObject* serverTable, serverFsEntry* entry, fileSpec* spec,
                                 char* nameOut);
int fsRegisterFilespace(sess* s, fsQueryRecord* query, fileSpec* spec);
int fsRegisterVirtualFS(sess* s, fsQueryRecord* query, fileSpec* spec, fsStatInfo* info);
// dateOut (7 bytes) gets the date the kind names (8, 16, 256) when given.
int fsUpdateFilespace(sess* s, uint32_t fsID, const char* fsName, uint16_t kind, void* dateOut);
int fsMigrateName(sess* s, fileSpec* spec, fsStatInfo* info);
// fioStatFS's result; out (FS_TEXT_SIZE bytes) the UNC name or "".
int fsGetUncName(const char* fsName, char* out);
