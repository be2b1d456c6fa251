// Active Directory (system object 0x200), backed up online through the
// directory service's backup client library "ntdsbcli.dll", whose 17
// functions are resolved from the library the file subsystem loaded.  Each
// database and log file the library names is sent as an object whose
// backup stream carries the NTDS block (33), read through the library; on
// restore the files come back as ordinary files into the locations the
// library names, and the restore is registered with the lowest and highest
// log generation restored so the service replays the logs at its next start.
//
// The expiry token of the backup travels in the object's attributes: in the
// platform-dependent area of the record (fioAttrib::dep), the marker byte
// 100, the token size (u32, little-endian as every field of the record) and
// the token (at most 190 bytes: 1 + 4 + 190 = the area's 195 bytes).
//
// Names from the server are checked before they become local paths: a log
// or database file's low-level name must be one component, and no
// component may be "." or "..".  A read of fewer than 4096 bytes over a
// method other than TCP/IP is passed on as asked (rounding it down would
// read nothing and stall the caller).
#pragma once
#include <cstddef>
#include <cstdint>
#include "orvawin.h"
#include "sysstate.h"

#define NTDS_TOKEN_MARK 100
#define NTDS_TOKEN_MAX 190
#define NTDS_NAME_SIZE 1025
#define NTDS_RC_NOT_ONLINE 4319
#define NTDS_RC_ONLINE 4320

// RestorePrivObject_t of Active Directory.  Pointers into the library's
// buffers are shared by the record's copies; the buffers belong to the
// record that the object's file specification carries.
struct ntdsRecord {
  void* context;                 // the library's backup or restore context
  void* token;                   // expiry token (backup)
  uint32_t tokenSize;
  char* locations;               // database-locations buffer (restore)
  const char* checkpointDir;     // texts in that buffer (restore)
  const char* logDir;
  const char* databasePath;      // the restore map's old and new name
  const char* newDatabasePath;
  char serverName[NTDS_NAME_SIZE];
  char backupKind;               // 'F'
  char restoreKind;              // 'C'
  int32_t one;                   // 1
  uint32_t lowGeneration, highGeneration, logCount;
};

// 0, or -1 when the library or any of its functions is missing.
int ntdsLoadFunctions(HMODULE library);
// 1 when the directory service on this computer answers that it is online.
int isNtdsAvailable();

// ---- backup ----
int ntdsPrepareForBackup(fileSpec* object);
int NtdsSetAttrib(fileSpec* object, fioAttrib* attributes);
int psNtdsCleanup(fileSpec* spec, int truncate);
// The NTDS block's mechanism (installed with fioSetSysObjMechanism).
int ntdsOpen(fileSpec* spec, fioAttrib* attr, uint16_t mode, uint64_t* size, void** mech, struct hlHandle* hl);
int ntdsRead(void* mech, uint8_t* buf, uint32_t len, uint32_t* got);
int ntdsClose(void* mech);
// Scan kinds 6 (database files) and 7 (log files).
void* ntdsBeginScan(int kind);
int GetNextNTDSFile(void* state, psSysObjScanEntry* entry, int kind);
void ntdsEndScan(void* state);

// ---- restore ----
int ntdsPrepareForRestore(psRestoreRequest* request);
int psSetNtdsDestFileSpec(psRestoreRequest* request, const char* hl, const char* ll, fileSpec* dest,
                          const fioAttrib* entry);
int ntdsCheckDirEntry(fileSpec* spec, const fioAttrib* attributes);
int ntdsAttachRecord(fileSpec* spec, const ntdsRecord* record);
int ntdsCleanupForRestore(fileSpec* spec);

// Installs the record copier and the NTDS block's mechanism.
void ntdsInstall();
