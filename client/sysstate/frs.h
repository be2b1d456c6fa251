// The File Replication Service's replica sets (system object 0x1000, every
// set that is not SYSVOL) and SYSVOL (0x2000), found through the service's
// backup interface "ntfrsapi.dll" (resolved by the file subsystem).  FRS is
// backed up as the list of files found by walking each set's directory (scan
// kind 8); SYSVOL as the ordinary directory tree below the SYSVOL set's
// directory.
//
// The walk's table of files grows as needed (a set may hold any number of
// files), a path that does not fit an entry (1,023 bytes) is left out and
// traced, and reparse points are not walked into (a junction back up the
// tree would never end).  A SYSVOL backup with no SYSVOL set fails instead
// of backing up a name that is not SYSVOL.
#pragma once
#include <cstddef>
#include "fileprim.h"
#include "sysstate.h"

#define FRS_ANSI_DIR_SIZE 1025
#define FRS_SCAN_PATH_MAX 1023

// The context record: the library's context, the current set, its
// directory, and (SYSVOL restore) the SYSVOL directory in the client's code
// page.
struct frsRecord {
  frsContext ctx;
  char sysvolDir[FRS_ANSI_DIR_SIZE];
};

int processFrs(fileSpec* spec);
// object: the object's file specification (replaced by the SYSVOL tree's
// for a backup), or null; dir: out SYSVOL directory (FRS_ANSI_DIR_SIZE
// bytes) or null.  With neither: 1 when a SYSVOL set exists, else 0.  With
// an object: 0, or a code (102, -1, a mapped Win32 code, ERROR_NO_MORE_ITEMS
// when no set is SYSVOL); *attached gets the record attached to the object.
int processSysvol(fileSpec** object, char* dir, int backup, frsRecord** attached = nullptr);
int isSysvolAvailable();
int isFrsAvailable();
// Scan kind 8.
void* frsBeginScan();
int GetNextFrsFile(void* state, psSysObjScanEntry* entry);
void EndFrsFileScan(void* state);
int GetFrsDirEntries(const char* directory, void* state);
int frsSysvolDestFileSpec(psRestoreRequest* request, const char* hl, const char* ll, fileSpec* dest);
int NtFrsDestroy(fileSpec* spec);
int frsAttachRecord(fileSpec* spec, const frsRecord* record);

void frsInstall();
