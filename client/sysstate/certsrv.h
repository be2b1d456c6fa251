// The certificate server's database (system object 0x10000), backed up
// online through the certificate services' administration library
// "certadm.dll", whose 17 entry points the file subsystem resolved.  As
// Active Directory (ntds.h): the database, log and dynamic files the library
// names are sent as objects carrying the certificate-server block (37), and
// on restore the files are written into the server's directories and the
// restore is registered.
//
// A restore empties the log directory (first log or patch file) and the
// database directory (first database file) before writing into them.  Those
// directories are named by the server's high-level names, so a directory is
// emptied only when it is the local certificate server's own (its restore
// locations, asked when the restore is prepared); any other name is refused
// with PS_RC_BAD_NAME and nothing is deleted.  A directory is emptied by its
// full path: the process's current directory is never changed.
#pragma once
#include <cstddef>
#include <cstdint>
#include "orvawin.h"
#include "sysstate.h"

#define CERT_NAME_SIZE 1025
#define CERT_WIDE_NAME 2560
#define CERT_ENTRY_BYTES 1280
#define CERT_RC_NOT_ONLINE 4328
#define CERT_RC_ONLINE 4329

// RestorePrivObject_t of the certificate server.
struct certSrvRecord {
  void* context;
  WCHAR* checkpointDir;     // restore: set the first time each kind is seen
  WCHAR* logDir;
  WCHAR* backupLogDir;
  WCHAR* databasePath;      // the restore map's one entry
  WCHAR* newDatabasePath;
  WCHAR* locations;         // the library's database locations and size
  uint32_t locationsSize;
  char serverName[CERT_NAME_SIZE];
  char backupKind;          // 'F'
  uint32_t lowGeneration, highGeneration, logCount;
};

int isCertSrvAvailable();

// ---- backup ----
int certSrvPrepareForBackup(fileSpec* object);
int certSrvCleanupForBackup(fileSpec* spec, int truncate);
int certSrvOpen(fileSpec* spec, fioAttrib* attr, uint16_t mode, uint64_t* size, void** mech, struct hlHandle* hl);
int certSrvRead(void* mech, uint8_t* buf, uint32_t len, uint32_t* got);
int certSrvClose(void* mech);
// Scan kinds 9 (database), 10 (logs) and 11 (dynamic files).
void* certSrvBeginScan(int kind);
int GetNextCertSrvFile(void* state, psSysObjScanEntry* entry, int kind);
void certSrvEndScan(void* state);
int certSrvAttachRecord(fileSpec* spec, const certSrvRecord* record);

// ---- restore ----
int certSrvPrepareForRestore(psRestoreRequest* request);
int certSrvMakeLogicalGroupPath(psRestoreRequest* request, const char* hl, const char* ll, fileSpec* dest,
                                const fioAttrib* entry);
int certSrvCheckDirEntry(fileSpec* spec, const fioAttrib* attributes);
int certSrvCleanupForRestore(fileSpec* spec);
// Deletes every file of the directory (its full path): 0 or 131.
int cleanupDir(const char* directory);

// Installs the record copier and the certificate-server block's mechanism.
void certSrvInstall();
