/*
 * Backs up and restores the Active Directory database and logs through function pointers taken
 * from the ntdsbcli library. A backup starts in ntdsPrepareForBackup, which keeps the library's
 * context in a record on the object; the scan gives its entries copies of that record, ntdsOpen,
 * ntdsRead and ntdsClose use the context, and psNtdsCleanup ends it. A restore starts in
 * ntdsPrepareForRestore, psSetNtdsDestFileSpec picks local paths and tracks log generations, and
 * ntdsCleanupForRestore registers the result. The resolved pointers are shared, and functions()
 * copies them out under a mutex.
 */
#include "ntds.h"
#include <cstring>
#include <mutex>
#include <string>
#include "bxmem.h"
#include "fioattr.h"
#include "fiosubsys.h"
#include "fspec.h"
#include "hlfile.h"
#include "mechs.h"
#include "mempool.h"
#include "optblock.h"
#include "osinfo.h"
#include "sdb.h"
#include "sobutil.h"
#include "trace.h"
#include "win/winntdsbak.h"
#include "win32rc.h"

namespace {

#define W2K_TRACE(...) TRACE(TR_WIN2K, __VA_ARGS__)

typedef HRESULT (*IsOnlineFn)(LPCSTR, BOOL*);
typedef HRESULT (*BackupPrepareFn)(LPCSTR, ULONG, ULONG, PVOID*, LPDWORD, HBC*);
typedef HRESULT (*ListFn)(HBC, LPSTR*, LPDWORD);
typedef HRESULT (*OpenFileFn)(HBC, LPCSTR, DWORD, LARGE_INTEGER*);
typedef HRESULT (*ReadFn)(HBC, PVOID, DWORD, PDWORD);
typedef HRESULT (*ContextFn)(HBC);
typedef void (*FreeFn)(PVOID);
typedef HRESULT (*RestorePrepareFn)(LPCSTR, ULONG, PVOID, DWORD, HBC*);
typedef HRESULT (*RestoreRegisterFn)(HBC, LPCSTR, LPCSTR, EDB_RSTMAPA*, DWORD, LPCSTR, ULONG, ULONG);
typedef HRESULT (*RegisterCompleteFn)(HBC, HRESULT);
typedef HRESULT (*SetLogFn)(LPCSTR, DWORD);
typedef HRESULT (*SetAuthFn)(LPCSTR, LPCSTR, LPCSTR);

// The library's entry points, each in its own pointer.
struct Functions {
  FreeFn bxmDsBackupFree;
  ContextFn bxmDsBackupClose, bxmDsBackupEnd;
  ListFn bxmDsBackupGetBackupLogs, bxmDsBackupGetDatabaseNames;
  OpenFileFn bxmDsBackupOpenFile;
  BackupPrepareFn bxmDsBackupPrepare;
  ReadFn bxmDsBackupRead;
  ContextFn bxmDsBackupTruncateLogs, bxmDsRestoreEnd;
  ListFn bxmDsRestoreGetDatabaseLocations;
  RestorePrepareFn bxmDsRestorePrepare;
  RestoreRegisterFn bxmDsRestoreRegister;
  RegisterCompleteFn bxmDsRestoreRegisterComplete;
  SetLogFn bxmDsSetCurrentBackupLog;
  IsOnlineFn bxmDsIsNTDSOnline;
  SetAuthFn bxmDsSetAuthIdentity;
};

std::mutex gFnM;
Functions gFn{};
HMODULE gFnLibrary = nullptr;
// Starts as a failure, so the first functions() call resolves the pointers even when the library
// handle is null and equals the initial gFnLibrary.
int gFnRc = -1;

template <class T>
bool take(HMODULE lib, const char* name, T& slot) {
  FARPROC p = nullptr;
  const bool ok = psGetProcAddress(lib, name, &p) == 0;
  // The slot is written after a failed lookup too, so callers go by the returned flag and not by
  // the pointer.
  slot = reinterpret_cast<T>(reinterpret_cast<void*>(p));
  return ok;
}

// The table of the library the file subsystem holds now (resolved again
// when that changes).
bool functions(Functions* out) {
  HMODULE lib = fioGetSubSysGlobal()->ntdsbcli;
  std::lock_guard<std::mutex> g(gFnM);
  // A failed load is tried again on the next call, while a good table is kept until the subsystem
  // holds a different handle.
  if (lib != gFnLibrary || gFnRc != 0) {
    gFnLibrary = lib;
    gFnRc = ntdsLoadFunctions(lib);
  }
  *out = gFn;
  // The caller has its own copy and can use it after the lock is released. On false the copy may
  // hold null entries and must not be called through.
  return gFnRc == 0;
}

int mapped(long rc, const char* label) {
  W2K_TRACE("%s RC %ld\n", label, rc);
  return TransWin32RC(rc, label);
}

// Gives null both for a null spec and for one without a record, so callers need a single test. The
// cast is unchecked: spec must not carry another system object's record.
ntdsRecord* recordOf(const fileSpec* spec) {
  return spec ? static_cast<ntdsRecord*>(spec->systemObjectSpec) : nullptr;
}

// Copies the bytes only. Clearing a pointer in one record, as the clean-ups do, leaves it set in
// the copies.
void* copyRecord(int pool, const void* record) {
  auto* copy = static_cast<ntdsRecord*>(mpAlloc(pool, (int)sizeof(ntdsRecord)));
  if (copy) std::memcpy(copy, record, sizeof(ntdsRecord));
  return copy;
}

// A cleared record in the object's pool, attached to it.
ntdsRecord* newRecord(fileSpec* object) {
  auto* rec = static_cast<ntdsRecord*>(mpAlloc(object->poolHandle, (int)sizeof(ntdsRecord)));
  if (!rec) return nullptr;
  // The null context matters: the clean-ups and ntdsOpen take it to mean that nothing is open,
  // which also covers a preparation that fails half way.
  std::memset(rec, 0, sizeof *rec);
  psOsInfo* os = psGetOsInfo();
  sobCopy(rec->serverName, sizeof rec->serverName, os ? os->computerName : "");
  rec->backupKind = 'F';
  rec->restoreKind = 'C';
  rec->one = 1;
  object->systemObjectSpec = rec;
  return rec;
}

// The mechanism's handle.
struct ntdsHandle {
  // Borrowed from the record. ntdsClose closes the file opened in it, but ending the context is
  // left to psNtdsCleanup.
  HBC context;
  std::string fs, hl, ll;
};

// One scan's progress: the kind decides which of the two buffers is filled, and next walks through
// that buffer.
struct ScanState {
  char* databaseNames;
  char* logNames;
  const char* next;
  int fetched;
};

// Widens the range that ntdsCleanupForRestore registers. For generations 12, 10 and 11 the first
// sets both ends to 12, the second lowers the low end to 10 and the third changes neither, giving
// 10 to 12 with a count of 3. A name without a generation is skipped and is no error.
void recordLog(ntdsRecord* rec, const char* ll) {
  unsigned g = 0;
  if (!sobLogGeneration(ll, &g)) {
    W2K_TRACE("ntdsCheckDirEntry(): no generation in '%s'\n", ll ? ll : "");
    return;
  }
  // The first log must set both ends, because comparing with the cleared low value of 0 would keep
  // it at 0.
  if (rec->logCount == 0) {
    rec->lowGeneration = rec->highGeneration = g;
  } else {
    if (g < rec->lowGeneration) rec->lowGeneration = g;
    if (g > rec->highGeneration) rec->highGeneration = g;
  }
  ++rec->logCount;
}

}  // namespace

int ntdsLoadFunctions(HMODULE lib) {
  // Cleared first, so no pointer of an earlier library survives a failed load.
  gFn = Functions{};
  if (!lib) return -1;
  bool ok = true;
  // The &= does not short-circuit: the other names are still looked up after one is missing.
  ok &= take(lib, "DsBackupFree", gFn.bxmDsBackupFree);
  ok &= take(lib, "DsBackupClose", gFn.bxmDsBackupClose);
  ok &= take(lib, "DsBackupEnd", gFn.bxmDsBackupEnd);
  ok &= take(lib, "DsBackupGetBackupLogsA", gFn.bxmDsBackupGetBackupLogs);
  ok &= take(lib, "DsBackupGetDatabaseNamesA", gFn.bxmDsBackupGetDatabaseNames);
  ok &= take(lib, "DsBackupOpenFileA", gFn.bxmDsBackupOpenFile);
  ok &= take(lib, "DsBackupPrepareA", gFn.bxmDsBackupPrepare);
  ok &= take(lib, "DsBackupRead", gFn.bxmDsBackupRead);
  ok &= take(lib, "DsBackupTruncateLogs", gFn.bxmDsBackupTruncateLogs);
  ok &= take(lib, "DsRestoreEnd", gFn.bxmDsRestoreEnd);
  ok &= take(lib, "DsRestoreGetDatabaseLocationsA", gFn.bxmDsRestoreGetDatabaseLocations);
  ok &= take(lib, "DsRestorePrepareA", gFn.bxmDsRestorePrepare);
  ok &= take(lib, "DsRestoreRegisterA", gFn.bxmDsRestoreRegister);
  ok &= take(lib, "DsRestoreRegisterComplete", gFn.bxmDsRestoreRegisterComplete);
  ok &= take(lib, "DsSetCurrentBackupLogA", gFn.bxmDsSetCurrentBackupLog);
  ok &= take(lib, "DsIsNTDSOnlineA", gFn.bxmDsIsNTDSOnline);
  ok &= take(lib, "DsSetAuthIdentityA", gFn.bxmDsSetAuthIdentity);
  return ok ? 0 : -1;
}

int isNtdsAvailable() {
  Functions f;
  if (!functions(&f)) return 0;
  psOsInfo* os = psGetOsInfo();
  BOOL online = FALSE;
  HRESULT rc = f.bxmDsIsNTDSOnline(os ? os->computerName : "", &online);
  if (rc != 0) {
    W2K_TRACE("isNtdsAvailable():bxmDsIsNTDSOnline RC %ld\n", (long)rc);
    return 0;
  }
  return online ? 1 : 0;
}

// Attaches the record, asks whether the service is online, and opens the backup context last.
// Returns 109 without an object and 102 without memory.
int ntdsPrepareForBackup(fileSpec* object) {
  if (!object) return 109;
  Functions f;
  if (!functions(&f)) return mapped(ERROR_PROC_NOT_FOUND, "ntdsPrepareForBackup():bxmDsIsNTDSOnline");
  ntdsRecord* rec = newRecord(object);
  if (!rec) return 102;
  BOOL online = FALSE;
  HRESULT rc = f.bxmDsIsNTDSOnline(rec->serverName, &online);
  if (rc != 0) return mapped(rc, "ntdsPrepareForBackup():bxmDsIsNTDSOnline");
  if (!online) {
    W2K_TRACE("ntdsPrepareForBackup(): directory service not online\n");
    return NTDS_RC_NOT_ONLINE;
  }
  PVOID token = nullptr;
  DWORD size = 0;
  HBC context = nullptr;
  rc = f.bxmDsBackupPrepare(rec->serverName, 0, DS_BACKUP_FULL, &token, &size, &context);
  if (rc != 0) return mapped(rc, "ntdsPrepareForBackup():bxmDsBackupPrepare");
  // From here on psNtdsCleanup has a context to end and a token to free.
  rec->token = token;
  rec->tokenSize = size;
  rec->context = context;
  return 0;
}

int NtdsSetAttrib(fileSpec* object, fioAttrib* attr) {
  ntdsRecord* rec = recordOf(object);
  if (!rec || !attr) {
    W2K_TRACE("NtdsSetAttrib(): no NTDS record\n");
    return 109;
  }
  // Checked before anything is written, since the copy below has no bound of its own.
  if (rec->tokenSize > NTDS_TOKEN_MAX) {
    W2K_TRACE("NtdsSetAttrib(): token of %u bytes\n", rec->tokenSize);
    return 102;
  }
  depSet8(attr, 0, NTDS_TOKEN_MARK);
  depSet32(attr, 1, rec->tokenSize);
  if (rec->tokenSize) std::memcpy(attr->dep + 5, rec->token, rec->tokenSize);
  return 0;
}

int psNtdsCleanup(fileSpec* spec, int truncate) {
  ntdsRecord* rec = recordOf(spec);
  if (!rec || !rec->context) {
    W2K_TRACE("psNtdsCleanup(): nothing to end\n");
    return 0;
  }
  Functions f;
  if (!functions(&f)) return 0;
  int result = 0;
  // Truncating needs the open context, so it comes before the end call. If it fails the backup is
  // still ended, and its error is the one returned.
  if (truncate) {
    HRESULT rc = f.bxmDsBackupTruncateLogs(rec->context);
    if (rc != 0) result = mapped(rc, "psNtdsCleanup():bxmDsBackupTruncateLogs");
  }
  HRESULT rc = f.bxmDsBackupEnd(rec->context);
  if (rc != 0 && result == 0) result = mapped(rc, "psNtdsCleanup():bxmDsBackupEnd");
  if (rec->token) f.bxmDsBackupFree(rec->token);
  rec->token = nullptr;
  // Makes a second clean-up return 0 without calling the library.
  rec->context = nullptr;
  return result;
}

// Clears the outputs first, so a failed open leaves size 0 and a null mechanism. The spec needs a
// record with an open context, such as the copy the scan attaches; otherwise the result is 109.
int ntdsOpen(fileSpec* spec, fioAttrib* attr, uint16_t, uint64_t* size, void** mech, hlHandle*) {
  if (size) *size = 0;
  if (mech) *mech = nullptr;
  ntdsRecord* rec = recordOf(spec);
  if (!rec || !rec->context) {
    W2K_TRACE("NTDSOpen(): no NTDS record\n");
    return 109;
  }
  Functions f;
  if (!functions(&f)) return mapped(ERROR_PROC_NOT_FOUND, "NTDSOpen():bxmDsBackupOpenFile");
  const char* full = fmGetFullPath(spec);
  LARGE_INTEGER libSize{};
  HRESULT rc = f.bxmDsBackupOpenFile(rec->context, full ? full : "", 0x8000, &libSize);
  if (rc != 0) return mapped(rc, "NTDSOpen():bxmDsBackupOpenFile");
  auto* h = new (std::nothrow) ntdsHandle{rec->context, spec->fs, spec->hl, spec->ll};
  // The library has already opened the file, so it must be closed again when no handle can be
  // made.
  if (!h) {
    f.bxmDsBackupClose(rec->context);
    return 102;
  }
  // A size in the attributes takes precedence over the one the library reports.
  if (size) *size = attr ? attr->size : (uint64_t)libSize.QuadPart;
  // With nowhere to return the handle, the file could not be closed later, so it is closed at once
  // and the call still succeeds.
  if (mech) *mech = h;
  else {
    f.bxmDsBackupClose(rec->context);
    delete h;
  }
  return 0;
}

int ntdsRead(void* mech, uint8_t* buf, uint32_t len, uint32_t* got) {
  if (got) *got = 0;
  auto* h = static_cast<ntdsHandle*>(mech);
  if (!h) return 109;
  Functions f;
  if (!functions(&f)) return mapped(ERROR_PROC_NOT_FOUND, "NTDSRead():bxmDsBackupRead");
  const optionBlock* ob = optGetCurrentOptionBlock();
  uint32_t ask = len;
  // Rounds down to whole 4096-byte pages: 10000 % 4096 is 1808, so 10000 becomes 8192.
  if (!(ob && ob->commMethod == 1) && ask >= 4096) ask -= ask % 4096;
  DWORD n = 0;
  HRESULT rc = f.bxmDsBackupRead(h->context, buf, ask, &n);
  // The end-of-file code and a successful read of zero bytes both become RC_NO_MORE. Skipping
  // mapped() keeps a normal end out of the error trace.
  if (rc == ERROR_HANDLE_EOF) return RC_NO_MORE;
  if (rc != 0) {
    W2K_TRACE("NTDSRead(): %s%s%s\n", h->fs.c_str(), h->hl.c_str(), h->ll.c_str());
    return mapped(rc, "NTDSRead():bxmDsBackupRead");
  }
  if (got) *got = n;
  return n == 0 ? RC_NO_MORE : 0;
}

int ntdsClose(void* mech) {
  auto* h = static_cast<ntdsHandle*>(mech);
  if (!h) return 109;
  Functions f;
  int result = 0;
  // The handle is deleted even when the library is gone or the close fails, so it must not be used
  // after this call.
  if (functions(&f)) {
    HRESULT rc = f.bxmDsBackupClose(h->context);
    if (rc != 0) result = mapped(rc, "NTDSClose():bxmDsBackupClose");
  }
  delete h;
  return result;
}

// The zeroed state is a valid start: nothing fetched and no lists to free.
void* ntdsBeginScan(int kind) {
  if (kind != 6 && kind != 7) return nullptr;
  return BXM_CALLOC(1, sizeof(ScanState));
}

// Returns 1 with an entry filled in, and 0 both at the end and on failure. The first call fetches
// the whole list and later calls step through it, so kind matters only on the first.
int GetNextNTDSFile(void* state, psSysObjScanEntry* entry, int kind) {
  auto* s = static_cast<ScanState*>(state);
  if (!s || !entry) return 0;
  auto* rec = static_cast<ntdsRecord*>(entry->privRecord);
  Functions f;
  if (!s->fetched) {
    // Set before the library is asked, so a refused list is not requested again.
    s->fetched = 1;
    if (!rec || !rec->context || !functions(&f)) return 0;
    char** list = kind == 6 ? &s->databaseNames : &s->logNames;
    DWORD size = 0;
    HRESULT rc = kind == 6 ? f.bxmDsBackupGetDatabaseNames(rec->context, list, &size)
                           : f.bxmDsBackupGetBackupLogs(rec->context, list, &size);
    if (rc != 0) {
      mapped(rc, kind == 6 ? "GetNextNTDSFile():bxmDsBackupGetDatabaseNames"
                           : "GetNextNTDSFile():bxmDsBackupGetBackupLogs");
      *list = nullptr;
      return 0;
    }
    s->next = *list;
  }
  if (!s->next || !*s->next) return 0;
  // Each text is a marker byte followed by a path: "DC:\NTDS\ntds.dit" gives D and
  // C:\NTDS\ntds.dit. An empty text ends the list.
  const char marker = s->next[0];
  const char* path = s->next + 1;
  s->next = path + strlen(path) + 1;
  fileSpec* spec = entry->fileSpec;
  const bool made = spec == nullptr;
  // A specification supplied by the caller is reused and not deleted here. One made here is
  // deleted if the path does not parse; otherwise it passes to the caller in the entry.
  if (made && !(spec = fmNewFileSpec("", "", ""))) return 0;
  if (sobParseInto(spec, path) != 0) {
    if (made) fmDeleteFileSpec(spec);
    return 0;
  }
  spec->isSystemObject = 1;
  fmSetSysObjType(spec, FM_SYSOBJ_NTDS);
  // The copy lets ntdsOpen find the backup context from the entry's specification alone.
  ntdsAttachRecord(spec, rec);
  entry->fileSpec = spec;
  if (entry->attrib) {
    fioGetAttrib(spec, entry->attrib, 0);
    depSet8(entry->attrib, DEP_SYSOBJ_MARK, (uint8_t)marker);
  }
  W2K_TRACE("GetNextNTDSFile(): added entry %s(%c)\n", path, marker);
  return 1;
}

void ntdsEndScan(void* state) {
  auto* s = static_cast<ScanState*>(state);
  if (!s) return;
  Functions f;
  if (functions(&f)) {
    // The lists are the library's memory and go back through its own free function; the state
    // itself came from BXM_CALLOC.
    if (s->databaseNames) f.bxmDsBackupFree(s->databaseNames);
    if (s->logNames) f.bxmDsBackupFree(s->logNames);
  }
  BXM_FREE(s);
}

int ntdsPrepareForRestore(psRestoreRequest* r) {
  if (!r || !r->srcSpec) return 109;
  Functions f;
  if (!functions(&f)) return mapped(ERROR_PROC_NOT_FOUND, "ntdsPrepareForRestore():bxmDsIsNTDSOnline");
  ntdsRecord* rec = newRecord(r->srcSpec);
  if (!rec) return 102;
  // The request and the source specification share one record. Generations noted through the
  // request are therefore seen by ntdsCleanupForRestore, which gets only the specification.
  r->privRecord = rec;
  BOOL online = FALSE;
  HRESULT rc = f.bxmDsIsNTDSOnline(rec->serverName, &online);
  if (rc != 0) return mapped(rc, "ntdsPrepareForRestore():bxmDsIsNTDSOnline");
  if (online) {
    W2K_TRACE("ntdsPrepareForRestore(): directory service online\n");
    return NTDS_RC_ONLINE;
  }
  // The token the server kept with the object; a size beyond the area is
  // not passed on.
  PVOID token = nullptr;
  DWORD tokenSize = 0;
  const fioAttrib* a = r->objectAttrib;
  if (a && depGet8(a, 0) == NTDS_TOKEN_MARK) {
    tokenSize = depGet32(a, 1);
    if (tokenSize > NTDS_TOKEN_MAX) {
      W2K_TRACE("ntdsPrepareForRestore(): token of %u bytes refused\n", (unsigned)tokenSize);
      return 102;
    }
    token = tokenSize ? const_cast<uint8_t*>(a->dep + 5) : nullptr;
  }
  HBC context = nullptr;
  rc = f.bxmDsRestorePrepare(rec->serverName, DS_RESTORE_CATCHUP, token, tokenSize, &context);
  if (rc != 0) return mapped(rc, "ntdsPrepareForRestore():bxmDsRestorePrepare");
  // Stored before the locations are asked for, so ntdsCleanupForRestore still finds a context to
  // end if that call fails.
  rec->context = context;
  char* locations = nullptr;
  DWORD size = 0;
  rc = f.bxmDsRestoreGetDatabaseLocations(context, &locations, &size);
  if (rc != 0) return mapped(rc, "ntdsPrepareForRestore():bxmDsRestoreGetDatabaseLocations");
  rec->locations = locations;
  for (const char* p = locations; p && *p; p += strlen(p) + 1) {
    const char* path = p + 1;
    // Without the cast, 0x82 and 0x83 would be negative where char is signed and would miss their
    // cases.
    switch ((unsigned char)p[0]) {
      case 0x82: rec->logDir = path; break;
      case 0x83: rec->checkpointDir = path; break;
      case 'D': rec->databasePath = rec->newDatabasePath = path; break;
      default: break;
    }
  }
  return 0;
}

int psSetNtdsDestFileSpec(psRestoreRequest* r, const char* hl, const char* ll, fileSpec* dest,
                          const fioAttrib* entry) {
  if (!r) {
    W2K_TRACE("psSetNtdsDestFileSpec(): no restore record\n");
    return 109;
  }
  auto* rec = static_cast<ntdsRecord*>(r->privRecord);
  if (!rec) {
    W2K_TRACE("psSetNtdsDestFileSpec(): no NTDS record\n");
    return 109;
  }
  if (!dest) {
    W2K_TRACE("psSetNtdsDestFileSpec(): no destination\n");
    return 109;
  }
  const char marker = entry ? (char)depGet8(entry, DEP_SYSOBJ_MARK) : 0;
  std::string path;
  // The check must come before a path is built, because ll is appended unchanged. Other markers
  // yield no path and leave dest as it is.
  if (marker == DSBFT_LOG || marker == DSBFT_PATCH || marker == DSBFT_DATABASE) {
    if (!sobSingleComponent(ll) || !sobSafeComponents(hl ? hl : "")) {
      TRACE_LOG_ERROR(TR_WIN2K, "psSetNtdsDestFileSpec(): name '%s%s' refused\n", hl ? hl : "", ll ? ll : "");
      return PS_RC_BAD_NAME;
    }
  }
  if (marker == DSBFT_LOG || marker == DSBFT_PATCH) {
    if (!rec->logDir) return 109;
    path = std::string(rec->logDir) + ll;
  } else if (marker == DSBFT_DATABASE) {
    if (!rec->databasePath) return 109;
    path = rec->databasePath;
    const size_t cut = path.find_last_of('\\');
    // Keeps the directory of the local database and takes the server's file name:
    // "C:\NTDS\ntds.dit" is cut at index 7, and "C:\NTDS" plus "\new.dit" gives "C:\NTDS\new.dit".
    // The separator comes from ll.
    path = (cut == std::string::npos ? std::string() : path.substr(0, cut)) + ll;
  } else {
    return 0;
  }
  int rc = sobParseInto(dest, path.c_str());
  if (rc != 0) return rc;
  if (marker == DSBFT_LOG) recordLog(rec, ll);
  return 0;
}

// Counts a log without choosing a destination. The range reaches the registration only if spec
// carries the same record that ntdsCleanupForRestore is given.
int ntdsCheckDirEntry(fileSpec* spec, const fioAttrib* attr) {
  ntdsRecord* rec = recordOf(spec);
  if (!rec || !attr) return 109;
  if ((char)depGet8(attr, DEP_SYSOBJ_MARK) == DSBFT_LOG) recordLog(rec, spec->ll);
  return 0;
}

// A null record detaches the present one. When memory runs out, the present record stays attached
// and the result is 102.
int ntdsAttachRecord(fileSpec* spec, const ntdsRecord* record) {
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

// Belongs after the last restored log has been recorded, because the generation range is read
// here.
int ntdsCleanupForRestore(fileSpec* spec) {
  ntdsRecord* rec = recordOf(spec);
  if (!rec || !rec->context) {
    W2K_TRACE("ntdsCleanupForRestore(): nothing to register\n");
    return 0;
  }
  Functions f;
  if (!functions(&f)) return 0;
  EDB_RSTMAPA map{const_cast<char*>(rec->databasePath ? rec->databasePath : ""),
                  const_cast<char*>(rec->newDatabasePath ? rec->newDatabasePath : "")};
  int result = 0;
  HRESULT rc = f.bxmDsRestoreRegister(rec->context, rec->checkpointDir, rec->logDir, &map, 1, rec->logDir,
                                      rec->lowGeneration, rec->highGeneration);
  if (rc != 0) result = mapped(rc, "ntdsCleanupForRestore():bxmDsRestoreRegister");
  // Completion is reported only after a successful registration.
  if (result == 0) {
    rc = f.bxmDsRestoreRegisterComplete(rec->context, 0);
    if (rc != 0) result = mapped(rc, "ntdsCleanupForRestore():bxmDsRestoreRegisterComplete");
  }
  // Runs after a failed registration too, so the context is ended; the earlier error is kept.
  rc = f.bxmDsRestoreEnd(rec->context);
  if (rc != 0 && result == 0) result = mapped(rc, "ntdsCleanupForRestore():bxmDsRestoreEnd");
  rec->context = nullptr;
  if (rec->locations) f.bxmDsBackupFree(rec->locations);
  rec->locations = nullptr;
  // These pointed into the locations buffer just freed.
  rec->checkpointDir = rec->logDir = rec->databasePath = rec->newDatabasePath = nullptr;
  return result;
}

void ntdsInstall() {
  fmSetSysObjCopier(FM_SYSOBJ_NTDS, copyRecord);
  // Static, so the pointer handed over stays valid after this function returns.
  static const sdbSysObjOps kOps = {ntdsOpen, ntdsRead, ntdsClose};
  fioSetSysObjMechanism(FM_SYSOBJ_NTDS, &kOps);
}
