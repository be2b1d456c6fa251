// The cluster database as a system object: staging it for a backup,
// handing it back after a restore, the destination of its restored files,
// and SHOW CLUSTER's disk map.  The cluster library's own wrappers are the
// file layer's (clusinfo.h).
#pragma once
#include <cstdint>

struct fileSpec;
struct psRestoreRequest;

#define CLUS_RC_NO_MEMORY 102
#define CLUS_RC_NO_RECORD 109
#define CLUS_RC_BACKUP_FAILED 276
#define CLUS_RC_STAGING_FAILED 3029
#define CLUS_RC_NOT_RUNNING 4334

// SHOW CLUSTER: the file subsystem's disk map on standard output.
void clusPrintDiskMap();
// "x:\orva.sys\CLUSTERDB\<cluster>\*" into the object's specification, and
// its directory made: 0 or 3029.
int NT5mkClusDBDirPath(fileSpec* spec);
// The database into the staged directory: 0 or 276 (logged).
int NT5BackupClusterDB(fileSpec* spec);
int processClusterDB(fileSpec* spec);
// The database back from its staging directory: 0 or the Win32 error
// (logged); before Windows 2000 nothing is done (0).
int NT5RestoreClusterDB(const char* path);
int processRestoreClusDB();
int NT5PrepareClusterDBRestore(psRestoreRequest* request);
// The destination of one restored file: the system drive, "\" and the
// given names; 0, 102, or 109 without a record.
int clusMakeLogicalGroupPath(psRestoreRequest* request, const char* hl, const char* ll, fileSpec* dest);
