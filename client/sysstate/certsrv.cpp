#include "certsrv.h"
#include <strings.h>
#include <cstring>
#include <string>
#include "bxmem.h"
#include "fioattr.h"
#include "fiosubsys.h"
#include "fspec.h"
#include "hlfile.h"
#include "mechs.h"
#include "mempool.h"
#include "osinfo.h"
#include "sdb.h"
#include "sobutil.h"
#include "trace.h"
#include "ucwrap.h"
#include "win/wincertbak.h"
#include "win32rc.h"

namespace {

#define W2K_TRACE(...) TRACE(TR_WIN2K, __VA_ARGS__)

typedef HRESULT (*IsOnlineFn)(LPCWSTR, BOOL*);
typedef HRESULT (*BackupPrepareFn)(LPCWSTR, ULONG, ULONG, HCSBC*);
typedef HRESULT (*ListFn)(HCSBC, WCHAR**, DWORD*);
typedef HRESULT (*OpenFileFn)(HCSBC, LPCWSTR, DWORD, LARGE_INTEGER*);
typedef HRESULT (*ReadFn)(HCSBC, PVOID, DWORD, DWORD*);
typedef HRESULT (*ContextFn)(HCSBC);
typedef void (*FreeFn)(PVOID);
typedef HRESULT (*RestorePrepareFn)(LPCWSTR, ULONG, HCSBC*);
typedef HRESULT (*RestoreRegisterFn)(HCSBC, LPCWSTR, LPCWSTR, CSEDB_RSTMAPW*, LONG, LPCWSTR, ULONG, ULONG);
typedef HRESULT (*RegisterCompleteFn)(HCSBC, HRESULT);

// The file subsystem's certificate-server group, typed; false unless every
// entry point is there.
struct Functions {
  IsOnlineFn isOnline;
  BackupPrepareFn backupPrepare;
  ListFn locations, databaseNames, backupLogs, dynamicFiles;
  OpenFileFn openFile;
  ReadFn read;
  ContextFn close, truncateLogs, backupEnd, restoreEnd;
  FreeFn free;
  RestorePrepareFn restorePrepare;
  RestoreRegisterFn restoreRegister;
  RegisterCompleteFn registerComplete;
};

template <class T>
T as(FARPROC p) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(p));
}

bool functions(Functions* f) {
  const fioEntryPoints* e = fioGetSubSysGlobal()->entryPoints;
  if (!e || !e->certHandle) return false;
  *f = Functions{as<IsOnlineFn>(e->CertSrvIsServerOnlineW),
                 as<BackupPrepareFn>(e->CertSrvBackupPrepareW),
                 as<ListFn>(e->CertSrvRestoreGetDatabaseLocationsW),
                 as<ListFn>(e->CertSrvBackupGetDatabaseNamesW),
                 as<ListFn>(e->CertSrvBackupGetBackupLogsW),
                 as<ListFn>(e->CertSrvBackupGetDynamicFileListW),
                 as<OpenFileFn>(e->CertSrvBackupOpenFileW),
                 as<ReadFn>(e->CertSrvBackupRead),
                 as<ContextFn>(e->CertSrvBackupClose),
                 as<ContextFn>(e->CertSrvBackupTruncateLogs),
                 as<ContextFn>(e->CertSrvBackupEnd),
                 as<ContextFn>(e->CertSrvRestoreEnd),
                 as<FreeFn>(e->CertSrvBackupFree),
                 as<RestorePrepareFn>(e->CertSrvRestorePrepareW),
                 as<RestoreRegisterFn>(e->CertSrvRestoreRegisterW),
                 as<RegisterCompleteFn>(e->CertSrvRestoreRegisterComplete)};
  return f->isOnline && f->backupPrepare && f->locations && f->databaseNames && f->backupLogs && f->dynamicFiles &&
         f->openFile && f->read && f->close && f->truncateLogs && f->backupEnd && f->restoreEnd && f->free &&
         f->restorePrepare && f->restoreRegister && f->registerComplete && e->CertSrvServerControlW;
}

int mapped(long rc, const char* label) {
  W2K_TRACE("%s RC %ld\n", label, rc);
  return TransWin32RC(rc, label);
}

std::u16string wide(const char* text, int limit = CERT_WIDE_NAME) {
  std::u16string w((size_t)limit + 1, u'\0');
  int n = MultiByteToWideChar(CP_ACP, 0, text ? text : "", -1, w.data(), limit + 1);
  w.resize(n > 0 ? (size_t)n - 1 : 0);
  return w;
}

std::string narrow(const WCHAR* text, int size = CERT_ENTRY_BYTES) {
  std::string out((size_t)size, '\0');
  if (!psWideToAnsi(out.data(), text, size)) return "";
  out.resize(strlen(out.c_str()));
  return out;
}

WCHAR* poolWide(int pool, const std::u16string& w) {
  auto* p = static_cast<WCHAR*>(mpAlloc(pool, (int)((w.size() + 1) * sizeof(WCHAR))));
  if (p) std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
  return p;
}

certSrvRecord* recordOf(const fileSpec* spec) {
  return spec ? static_cast<certSrvRecord*>(spec->systemObjectSpec) : nullptr;
}

void* copyRecord(int pool, const void* record) {
  auto* copy = static_cast<certSrvRecord*>(mpAlloc(pool, (int)sizeof(certSrvRecord)));
  if (copy) std::memcpy(copy, record, sizeof(certSrvRecord));
  return copy;
}

certSrvRecord* newRecord(fileSpec* object) {
  auto* rec = static_cast<certSrvRecord*>(mpAlloc(object->poolHandle, (int)sizeof(certSrvRecord)));
  if (!rec) return nullptr;
  std::memset(rec, 0, sizeof *rec);
  rec->backupKind = 'F';
  psOsInfo* os = psGetOsInfo();
  sobCopy(rec->serverName, sizeof rec->serverName, os ? os->computerName : "");
  object->systemObjectSpec = rec;
  return rec;
}

std::u16string serverOf(const certSrvRecord* rec) { return wide(rec->serverName, 256); }

struct certHandle {
  HCSBC context;
  std::string fs, hl, ll;
};

struct ScanState {
  WCHAR* lists[3];  // database, logs, dynamic
  const WCHAR* next;
  int fetched;
};

size_t wlen(const WCHAR* w) { return w ? std::char_traits<char16_t>::length(w) : 0; }

void recordLog(certSrvRecord* rec, const char* ll) {
  unsigned g = 0;
  if (!sobLogGeneration(ll, &g)) {
    W2K_TRACE("certSrvCheckDirEntry(): no generation in '%s'\n", ll ? ll : "");
    return;
  }
  if (rec->logCount == 0) {
    rec->lowGeneration = rec->highGeneration = g;
  } else {
    if (g < rec->lowGeneration) rec->lowGeneration = g;
    if (g > rec->highGeneration) rec->highGeneration = g;
  }
  ++rec->logCount;
}

// The local location of a marker kind (its path, ANSI), or "".
std::string localLocation(const certSrvRecord* rec, unsigned marker) {
  for (const WCHAR* p = rec->locations; p && *p; p += wlen(p) + 1)
    if ((unsigned)p[0] == marker) return narrow(p + 1);
  return "";
}

std::string dirOf(const std::string& path) {
  size_t cut = path.find_last_of('\\');
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

std::string trimmed(std::string s) {
  while (s.size() > 3 && s.back() == '\\') s.pop_back();
  return s;
}

bool sameDir(const std::string& a, const std::string& b) {
  return !a.empty() && strcasecmp(trimmed(a).c_str(), trimmed(b).c_str()) == 0;
}

}  // namespace

int isCertSrvAvailable() {
  Functions f;
  if (!functions(&f)) return 0;
  psOsInfo* os = psGetOsInfo();
  std::u16string server = wide(os ? os->computerName : "", 256);
  BOOL online = FALSE;
  HRESULT rc = f.isOnline(server.c_str(), &online);
  if (rc != 0) {
    W2K_TRACE("isCertSrvAvailable(): CertSrvIsServerOnline RC %ld\n", (long)rc);
    return 0;
  }
  return online ? 1 : 0;
}

int certSrvPrepareForBackup(fileSpec* object) {
  if (!object) return 109;
  Functions f;
  if (!functions(&f)) return mapped(ERROR_PROC_NOT_FOUND, "certSrvPrepareForBackup(): CertSrvIsServerOnline");
  certSrvRecord* rec = newRecord(object);
  if (!rec) return 102;
  const std::u16string server = serverOf(rec);
  BOOL online = FALSE;
  HRESULT rc = f.isOnline(server.c_str(), &online);
  if (rc != 0) return mapped(rc, "certSrvPrepareForBackup(): CertSrvIsServerOnline");
  if (!online) {
    W2K_TRACE("certSrvPrepareForBackup(): certificate server not online\n");
    return CERT_RC_NOT_ONLINE;
  }
  HCSBC context = nullptr;
  rc = f.backupPrepare(server.c_str(), 0, CSBACKUP_TYPE_FULL, &context);
  if (rc != 0) return mapped(rc, "certSrvPrepareForBackup(): CertSrvBackupPrepare");
  rec->context = context;
  WCHAR* list = nullptr;
  DWORD size = 0;
  rc = f.locations(context, &list, &size);
  if (rc != 0) return mapped(rc, "certSrvPrepareForBackup(): CertSrvRestoreGetDatabaseLocations");
  rec->locations = list;
  rec->locationsSize = size;
  return 0;
}

int certSrvCleanupForBackup(fileSpec* spec, int truncate) {
  certSrvRecord* rec = recordOf(spec);
  if (!rec || !rec->context) {
    W2K_TRACE("certSrvCleanupForBackup(): no CertSrv record or context\n");
    return 0;
  }
  Functions f;
  if (!functions(&f)) return 0;
  int result = 0;
  if (truncate) {
    HRESULT rc = f.truncateLogs(rec->context);
    if (rc != 0) result = mapped(rc, "certSrvCleanupForBackup(): CertSrvBackupTruncateLogs");
  }
  if (rec->locations) f.free(rec->locations);
  rec->locations = nullptr;
  HRESULT rc = f.backupEnd(rec->context);
  if (rc != 0 && result == 0) result = mapped(rc, "certSrvCleanupForBackup(): CertSrvBackupEnd");
  rec->context = nullptr;
  return result;
}

int certSrvOpen(fileSpec* spec, fioAttrib* attr, uint16_t, uint64_t* size, void** mech, hlHandle*) {
  if (size) *size = 0;
  if (mech) *mech = nullptr;
  certSrvRecord* rec = recordOf(spec);
  if (!rec || !rec->context) {
    W2K_TRACE("CERTSRVOpen(): no CertSrv record\n");
    return 109;
  }
  Functions f;
  if (!functions(&f)) return mapped(ERROR_PROC_NOT_FOUND, "CERTSRVOpen(): CertSrvBackupOpenFile");
  const char* full = fmGetFullPath(spec);
  const std::u16string name = wide(full ? full : "");
  LARGE_INTEGER libSize{};
  HRESULT rc = f.openFile(rec->context, name.c_str(), 0, &libSize);
  if (rc != 0) return mapped(rc, "CERTSRVOpen(): CertSrvBackupOpenFile");
  auto* h = new (std::nothrow) certHandle{rec->context, spec->fs, spec->hl, spec->ll};
  if (!h || !mech) {
    f.close(rec->context);
    delete h;
    return h ? 0 : 102;
  }
  if (size) *size = attr ? attr->size : (uint64_t)libSize.QuadPart;
  *mech = h;
  return 0;
}

int certSrvRead(void* mech, uint8_t* buf, uint32_t len, uint32_t* got) {
  if (got) *got = 0;
  auto* h = static_cast<certHandle*>(mech);
  if (!h) return 109;
  Functions f;
  if (!functions(&f)) return mapped(ERROR_PROC_NOT_FOUND, "CERTSRVRead(): CertSrvBackupRead");
  DWORD n = 0;
  HRESULT rc = f.read(h->context, buf, len, &n);
  if (rc == ERROR_HANDLE_EOF) return RC_NO_MORE;
  if (rc != 0) {
    W2K_TRACE("CERTSRVRead(): %s%s%s\n", h->fs.c_str(), h->hl.c_str(), h->ll.c_str());
    return mapped(rc, "CERTSRVRead(): CertSrvBackupRead");
  }
  if (got) *got = n;
  return n == 0 ? RC_NO_MORE : 0;
}

int certSrvClose(void* mech) {
  auto* h = static_cast<certHandle*>(mech);
  if (!h) return 109;
  Functions f;
  int result = 0;
  if (functions(&f)) {
    HRESULT rc = f.close(h->context);
    if (rc != 0) result = mapped(rc, "CERTSRVClose(): CertSrvBackupClose");
  }
  delete h;
  return result;
}

void* certSrvBeginScan(int kind) {
  if (kind < 9 || kind > 11) return nullptr;
  return BXM_CALLOC(1, sizeof(ScanState));
}

int GetNextCertSrvFile(void* state, psSysObjScanEntry* entry, int kind) {
  auto* s = static_cast<ScanState*>(state);
  if (!s || !entry || kind < 9 || kind > 11) return 0;
  auto* rec = static_cast<certSrvRecord*>(entry->privRecord);
  Functions f;
  if (!s->fetched) {
    s->fetched = 1;
    if (!rec || !rec->context || !functions(&f)) return 0;
    WCHAR** list = &s->lists[kind - 9];
    DWORD size = 0;
    ListFn get = kind == 9 ? f.databaseNames : kind == 10 ? f.backupLogs : f.dynamicFiles;
    HRESULT rc = get(rec->context, list, &size);
    if (rc != 0) {
      mapped(rc, kind == 9    ? "GetNextCertSrvFile(): CertSrvBackupGetDatabaseNames"
                 : kind == 10 ? "GetNextCertSrvFile(): CertSrvBackupGetBackupLogs"
                              : "GetNextCertSrvFile(): CertSrvBackupGetDynamicFileList");
      *list = nullptr;
      return 0;
    }
    s->next = *list;
  }
  if (!s->next || !*s->next) return 0;
  const std::string text = narrow(s->next);
  s->next += wlen(s->next) + 1;
  if (text.empty()) return 0;
  char marker = 0;
  std::string path = text;
  if (kind != 11) {
    marker = text[0];
    path = text.substr(1);
  }
  fileSpec* spec = entry->fileSpec;
  const bool made = spec == nullptr;
  if (made && !(spec = fmNewFileSpec("", "", ""))) return 0;
  if (sobParseInto(spec, path.c_str()) != 0) {
    if (made) fmDeleteFileSpec(spec);
    return 0;
  }
  spec->isSystemObject = 1;
  fmSetSysObjType(spec, FM_SYSOBJ_CERTSRV);
  certSrvAttachRecord(spec, rec);
  entry->fileSpec = spec;
  if (entry->attrib) {
    fioGetAttrib(spec, entry->attrib, 0);
    depSet8(entry->attrib, DEP_SYSOBJ_MARK, (uint8_t)marker);
    depSet8(entry->attrib, DEP_DRIVE, (uint8_t)spec->driveLetter);
  }
  W2K_TRACE("GetNextCertSrvFile(): added entry %s(%c)\n", path.c_str(), marker ? marker : ' ');
  return 1;
}

void certSrvEndScan(void* state) {
  auto* s = static_cast<ScanState*>(state);
  if (!s) return;
  Functions f;
  if (functions(&f))
    for (WCHAR* l : s->lists)
      if (l) f.free(l);
  BXM_FREE(s);
}

int certSrvAttachRecord(fileSpec* spec, const certSrvRecord* record) {
  if (!spec) return 109;
  if (!record) {
    spec->systemObjectSpec = nullptr;
    return 0;
  }
  void* copy = copyRecord(spec->poolHandle, record);
  if (!copy) return 102;
  spec->systemObjectSpec = copy;
  return 0;
}

int certSrvPrepareForRestore(psRestoreRequest* r) {
  if (!r || !r->srcSpec) return 109;
  Functions f;
  if (!functions(&f)) return mapped(ERROR_PROC_NOT_FOUND, "certSrvPrepareForRestore(): CertSrvIsServerOnline");
  certSrvRecord* rec = newRecord(r->srcSpec);
  if (!rec) return 102;
  r->privRecord = rec;
  const std::u16string server = serverOf(rec);
  BOOL online = FALSE;
  HRESULT rc = f.isOnline(server.c_str(), &online);
  if (rc != 0) return mapped(rc, "certSrvPrepareForRestore(): CertSrvIsServerOnline");
  if (online) {
    W2K_TRACE("certSrvPrepareForRestore(): certificate server online\n");
    return CERT_RC_ONLINE;
  }
  HCSBC context = nullptr;
  rc = f.restorePrepare(server.c_str(), CSRESTORE_TYPE_FULL, &context);
  if (rc != 0) return mapped(rc, "certSrvPrepareForRestore(): CertSrvRestorePrepare");
  rec->context = context;
  // Where the local server keeps its files: the only directories a restore
  // may empty.
  WCHAR* list = nullptr;
  DWORD size = 0;
  rc = f.locations(context, &list, &size);
  if (rc != 0) return mapped(rc, "certSrvPrepareForRestore(): CertSrvRestoreGetDatabaseLocations");
  rec->locations = list;
  rec->locationsSize = size;
  return 0;
}

int certSrvMakeLogicalGroupPath(psRestoreRequest* r, const char* hl, const char* ll, fileSpec* dest,
                                const fioAttrib* entry) {
  if (!r) {
    W2K_TRACE("certSrvMakeLogicalGroupPath(): NULL restore object pointer\n");
    return 109;
  }
  auto* rec = static_cast<certSrvRecord*>(r->privRecord);
  if (!rec) {
    W2K_TRACE("certSrvMakeLogicalGroupPath(): NULL CertSrv handler pointer\n");
    return 109;
  }
  if (!dest) {
    W2K_TRACE("certSrvMakeLogicalGroupPath(): NULL destination pointer\n");
    return 109;
  }
  const std::string h = hl ? hl : "", l = ll ? ll : "";
  if (!sobSafeComponents(h) || !sobSingleComponent(l.c_str())) {
    TRACE_LOG_ERROR(TR_WIN2K, "certSrvMakeLogicalGroupPath(): name '%s%s' refused\n", h.c_str(), l.c_str());
    return PS_RC_BAD_NAME;
  }
  const unsigned marker = entry ? depGet8(entry, DEP_SYSOBJ_MARK) : 0;
  char letter = entry ? (char)depGet8(entry, DEP_DRIVE) : 0;
  if (!letter) letter = psSystemDriveLetter();
  const char drive[3] = {letter, ':', 0};
  const std::string dir = std::string(drive) + h;
  const std::string text = dir + l;
  const int pool = r->srcSpec ? r->srcSpec->poolHandle : -1;
  auto keep = [&](WCHAR*& slot, const std::string& value) -> int {
    if (pool < 0) return 102;
    slot = poolWide(pool, wide(value.c_str()));
    return slot ? 0 : 102;
  };
  int rc = 0;
  switch (marker) {
    case 0x83:
      if (!rec->checkpointDir) rc = keep(rec->checkpointDir, dir);
      break;
    case '!':
    case '%':
      if (!rec->logDir) {
        if (!sameDir(dir, localLocation(rec, 0x82))) {
          TRACE_LOG_ERROR(TR_WIN2K, "certSrvMakeLogicalGroupPath(): '%s' is not the log directory\n", dir.c_str());
          return PS_RC_BAD_NAME;
        }
        rc = keep(rec->logDir, dir);
        if (rc == 0) rc = keep(rec->backupLogDir, dir);
        if (rc == 0) rc = cleanupDir(dir.c_str());
      }
      break;
    case 'D':
      if (!rec->databasePath) {
        if (!sameDir(dir, dirOf(localLocation(rec, 'D')))) {
          TRACE_LOG_ERROR(TR_WIN2K, "certSrvMakeLogicalGroupPath(): '%s' is not the database directory\n",
                          dir.c_str());
          return PS_RC_BAD_NAME;
        }
        rc = keep(rec->databasePath, text);
        if (rc == 0) rc = keep(rec->newDatabasePath, text);
        if (rc == 0) rc = cleanupDir(dir.c_str());
      }
      break;
    default: break;
  }
  if (rc != 0) return rc;
  rc = sobParseInto(dest, text.c_str());
  if (rc != 0) return rc;
  if (marker == '!') recordLog(rec, ll);
  return 0;
}

int certSrvCheckDirEntry(fileSpec* spec, const fioAttrib* attr) {
  certSrvRecord* rec = recordOf(spec);
  if (!rec || !attr) return 109;
  if (depGet8(attr, DEP_SYSOBJ_MARK) == '!') recordLog(rec, spec->ll);
  return 0;
}

int cleanupDir(const char* directory) {
  const std::string dir = trimmed(directory ? directory : "");
  const DWORD attrs = GetFileAttributesA(dir.c_str());
  if (dir.empty() || attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    TRACE_LOG_ERROR(TR_WIN2K, "cleanupDir(): SetCurrentDirectory(%s)\n", dir.c_str());
    return 131;
  }
  const std::string base = dir.back() == '\\' ? dir : dir + "\\";
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA((base + "*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    // A directory with nothing in it (a drive's root lists no "." either).
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return 0;
    TRACE_LOG_ERROR(TR_WIN2K, "cleanupDir(): FindFirstFile, rc = INVALID_HANDLE_VALUE\n");
    return 131;
  }
  do {
    if (!strcmp(fd.cFileName, ".") || !strcmp(fd.cFileName, "..")) continue;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::string path = base + fd.cFileName;
    if (!DeleteFileA(path.c_str())) W2K_TRACE("cleanupDir(): DeleteFile(%s) rc %u\n", path.c_str(), (unsigned)GetLastError());
  } while (FindNextFileA(h, &fd));
  FindClose(h);
  return 0;
}

int certSrvCleanupForRestore(fileSpec* spec) {
  certSrvRecord* rec = recordOf(spec);
  if (!rec || !rec->context) {
    W2K_TRACE("certSrvCleanupForRestore(): nothing to register\n");
    return 0;
  }
  Functions f;
  if (!functions(&f)) return 0;
  CSEDB_RSTMAPW map{rec->databasePath, rec->newDatabasePath};
  int result = 0;
  HRESULT rc = f.restoreRegister(rec->context, rec->checkpointDir, rec->logDir, &map, 1, rec->backupLogDir,
                                 rec->lowGeneration, rec->highGeneration);
  if (rc != 0) result = mapped(rc, "certSrvCleanupForRestore():CertSrvRestoreRegister");
  if (result == 0) {
    rc = f.registerComplete(rec->context, 0);
    if (rc != 0) result = mapped(rc, "certSrvCleanupForRestore():CertSrvRestoreRegister");
  }
  rc = f.restoreEnd(rec->context);
  if (rc != 0 && result == 0) result = mapped(rc, "certSrvCleanupForRestore():CertSrvRestoreEnd");
  rec->context = nullptr;
  rec->checkpointDir = rec->logDir = rec->backupLogDir = rec->databasePath = rec->newDatabasePath = nullptr;
  if (rec->locations) f.free(rec->locations);
  rec->locations = nullptr;
  return result;
}

void certSrvInstall() {
  fmSetSysObjCopier(FM_SYSOBJ_CERTSRV, copyRecord);
  static const sdbSysObjOps kOps = {certSrvOpen, certSrvRead, certSrvClose};
  fioSetSysObjMechanism(FM_SYSOBJ_CERTSRV, &kOps);
}
