// The removable-storage (RSM) database (system object 0x80) and the COM+
// registration database (0x8000): exported by their owners into files
// before a backup and imported again after a restore.  The libraries
// (ntmsapi, catsrvut) are loaded by the file subsystem; their functions are
// resolved here, from the handles it holds, each time they are needed.
#pragma once
#include "orvawin.h"

struct fileSpec;

#define RSM_RC_EXPORT_FAILED 270
#define RSM_RC_IMPORT_FAILED 271
#define COMPDB_RC_BACKUP_FAILED 278
#define COMPDB_RC_RESTORE_FAILED 279
#define COMPDB_RC_STAGING_FAILED 3029
#define RSM_APPLICATION_NAME "ORVA"
#define COMPDB_FILE_NAME "COMPDBFILE"

int rsmLoadFunctions(HMODULE library);
// The RSM database can be exported here: the object is available and the
// library has its four functions.
int rsmIsAvailable();
int NTBackupRsmDB();
int NTRestoreRsmDB();

int compdbLoadFunctions(HMODULE library);
// "x:\orva.sys\COMPDB\COMPDBFILE" into the object's specification, its
// folder made and the file created empty: 0 or 3029.
int mkCOMPDBDirPath(fileSpec* spec);
int NT5BackupCOMPDB(fileSpec* spec);
int processComPlusDB(fileSpec* spec);
int processRestoreCOMPDB();
