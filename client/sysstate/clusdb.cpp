/*
 * Stages the cluster database under the system drive for a backup and hands it back from there
 * after a restore. A backup first fills the object's specification with the staging directory,
 * because the database call then takes its target from that same specification. The restore
 * rebuilds the path from the drive letter and the cluster's name, so both must be the same as at
 * the backup. Two smaller parts print the disk map and work out where a restored file goes.
 */
#include "clusdb.h"
#include <cstdio>
#include <string>
#include "clusinfo.h"
#include "fiosubsys.h"
#include "fspec.h"
#include "osinfo.h"
#include "parse.h"
#include "sdb.h"
#include "sysstate.h"
#include "trace.h"
#include "ucwrap.h"

namespace {

// The staging directory is made only when it is missing.
bool isDirectory(const char* path) {
  DWORD err = 0;
  DWORD a = path ? uc_GetFileAttributes(path, &err) : INVALID_FILE_ATTRIBUTES;
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string stagingRootNT() {
  std::string root = PS_STAGING_ROOT_NT;
  // The constant's first character is a placeholder and gives way to the real system drive's
  // letter.
  root[0] = psSystemDriveLetter();
  return root;
}

// The cluster's name as the file subsystem keeps it.
std::string clusterName() {
  const fioGlobalRec* g = fioGetSubSysGlobal();
  return g->clusterName;
}

// The parsed operand's names and descriptive fields into the object's
// specification; its directory path then cached in the object's pool.
int takeParsed(fileSpec* spec, const fileSpec* parsed) {
  if (fmSetFs(spec, parsed->fs) || fmSetHl(spec, parsed->hl) || fmSetLl(spec, parsed->ll) ||
      fmSetServerName(spec, parsed->serverName) || fmSetVolume(spec, parsed->volume))
    return 102;
  spec->nameForm = parsed->nameForm;
  spec->cmdFlagWord = parsed->cmdFlagWord;
  fmSetTsaType(spec, parsed->tsaType);
  fmSetDriveLetter(spec, parsed->driveLetter);
  // Both cached paths belong to the old names, so they are marked stale before fmGetDirPath builds
  // the directory path anew.
  spec->fullPathValid = spec->dirPathValid = 0;
  return fmGetDirPath(spec) ? 0 : 102;
}

}  // namespace

void clusPrintDiskMap() {
  const int32_t* map = fioGetSubSysGlobal()->clusterDiskMap;
  std::string out = "<<< cluster disk map >>> \n";
  if (!map) {
    out += "cluster disk map unavailable.\n\n";
  } else {
    for (int i = 0; i < CLUS_DISK_MAP_WORDS; ++i) {
      char cell[16];
      // Index 0 is drive a, so a nonzero word at index 4 prints "e:[+] ".
      std::snprintf(cell, sizeof cell, "%c:[%c] ", 'a' + i, map[i] ? '+' : ' ');
      out += cell;
      if ((i + 1) % 6 == 0) out += "\n";
    }
    out += "\n\n";
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

int NT5mkClusDBDirPath(fileSpec* spec) {
  if (!spec) return CLUS_RC_STAGING_FAILED;
  const std::string name = clusterName();
  if (name.empty()) return CLUS_RC_STAGING_FAILED;
  const std::string text = stagingRootNT() + "\\CLUSTERDB\\" + name + "\\*";
  fileSpec* parsed = ParseBackOperand(text.c_str());
  if (!parsed) return CLUS_RC_STAGING_FAILED;
  int rc = takeParsed(spec, parsed);
  fmDeleteFileSpec(parsed);
  if (rc != 0) return CLUS_RC_STAGING_FAILED;
  // A directory that already exists is left as it is, so a repeated backup uses it again.
  if (!isDirectory(fmGetDirPath(spec)) && fioMkDirPath(spec, nullptr) != 0) return CLUS_RC_STAGING_FAILED;
  return 0;
}

int NT5BackupClusterDB(fileSpec* spec) {
  const char* dir = spec ? fmGetDirPath(spec) : nullptr;
  // Without a directory the library is not called; the parameter error is logged instead and the
  // caller gets 276.
  int rc = dir ? clusBackupDatabase(dir) : ERROR_INVALID_PARAMETER;
  if (rc != 0) {
    TRACE_LOG_ERROR(TR_CLUSDB, "NT5BackupClusterDB(): Error, backup the Cluster database files.  Win32 RC=%d.\n", rc);
    return CLUS_RC_BACKUP_FAILED;
  }
  return 0;
}

int processClusterDB(fileSpec* spec) {
  if (!psIsNT5()) return CLUS_RC_STAGING_FAILED;
  // Staging has to come first: it puts into spec the directory that the backup call reads back.
  if (int rc = NT5mkClusDBDirPath(spec)) return rc;
  return NT5BackupClusterDB(spec);
}

int NT5RestoreClusterDB(const char* path) {
  int rc = clusRestoreDatabase(path);
  if (rc != 0)
    TRACE_LOG_ERROR(TR_CLUSDB, "NT5BackupClusterDB(): Error, Restore the Cluster database files.  Win32 RC=%d.\n", rc);
  return rc;
}

int processRestoreClusDB() {
  // Before Windows 2000 there is no database to hand back.
  if (!psIsNT5()) return 0;
  const std::string path = stagingRootNT() + "\\CLUSTERDB\\" + clusterName();
  return NT5RestoreClusterDB(path.c_str());
}

int NT5PrepareClusterDBRestore(psRestoreRequest*) { return clusIsServiceRunning() ? 0 : CLUS_RC_NOT_RUNNING; }

int clusMakeLogicalGroupPath(psRestoreRequest* request, const char* hl, const char* ll, fileSpec* dest) {
  if (!request || !request->srcSpec) return CLUS_RC_NO_RECORD;
  if (!dest) return CLUS_RC_NO_MEMORY;
  std::string text(1, psSystemDriveLetter());
  text += ":\\";
  // The root's own backslash stands for the name's leading one.
  std::string h = hl ? hl : "";
  // All leading backslashes go, and a name of nothing but backslashes becomes empty. On drive C,
  // "\orva.sys\CLUSTERDB\CLUS1" with "\CLUSDB" gives "C:\orva.sys\CLUSTERDB\CLUS1\CLUSDB".
  h.erase(0, h.find_first_not_of('\\') == std::string::npos ? h.size() : h.find_first_not_of('\\'));
  text += h;
  text += ll ? ll : "";
  fileSpec* parsed = ParseBackOperand(text.c_str());
  if (!parsed) return CLUS_RC_NO_MEMORY;
  int rc = fmSetFs(dest, parsed->fs) || fmSetLl(dest, parsed->ll) || fmSetHl(dest, parsed->hl) ? 102 : 0;
  if (rc == 0) fmSetDriveLetter(dest, parsed->driveLetter);
  fmDeleteFileSpec(parsed);
  // The name form comes from the record being restored, not from the parsed text; on failure dest
  // keeps its old one.
  if (rc == 0) dest->nameForm = request->srcSpec->nameForm;
  return rc;
}
