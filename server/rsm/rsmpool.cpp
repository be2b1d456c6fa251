// medikor's interface: initialisation, sessions and the media pools.
#include <strings.h>
#include <cstdio>
#include <cstring>
#include <string>
#include "rsmint.h"
#include "win/winbase.h"

namespace medikor {

// Keeps the names given at initialisation, opens sessions with the Windows removable storage
// manager and builds or deletes a library's media pool there. rsmSysInitialize has to come first:
// it fills the one LibraryState behind state(), and the calls that open a session or touch a pool
// refuse to run until then. The caller carries the session handle from rsmLibInitialize through
// the pool calls to rsmTerminate. Pool paths start at the stored root path, and results come back
// twice, as a return code and as a status block naming the step, its result and a location number.
LibraryState& state() {
  static LibraryState s;
  return s;
}

// A null status is accepted, so callers pass theirs on unchecked. strncpy fills the rest of the
// text with zeros, but a text as long as the field or longer is cut and gets no terminator, so
// readers must stay within the field's size.
void setStatus(rsmStatus* status, const char* text, uint32_t apiResult, uint32_t location) {
  if (!status) return;
  strncpy(status->text, text, sizeof status->text);
  status->apiResult = apiResult;
  status->location = location;
}

int rsmCheckInit(rsmStatus* status) {
  if (state().initialised) return RSM_RC_OK;
  setStatus(status, "Interface DLL not initialized", RSM_RC_FAILED, 999);
  return RSM_RC_FAILED;
}

// Joins names below the root path: with root QVTPools\SERVER1, the parts Import and DLT give
// QVTPools\SERVER1\Import\DLT. A null first part counts as an empty name and a null second part
// adds nothing.
std::string poolPath(const char* below1, const char* below2) {
  std::string p = state().rootPath;
  p += '\\';
  p += below1 ? below1 : "";
  if (below2) {
    p += '\\';
    p += below2;
  }
  return p;
}

// The manager reads the structure's size and type before filling it, so this has to run before
// each query, also when the same structure is used again in a loop.
void prepareInfo(NTMS_OBJECTINFORMATIONA& info, DWORD type) {
  memset(&info, 0, sizeof info);
  info.dwSize = sizeof info;
  info.dwType = type;
}

// The buffer comes zeroed from LocalAlloc and must go back through freeIds; null means there was
// no memory.
NTMS_GUID* allocIds(size_t count) { return static_cast<NTMS_GUID*>(LocalAlloc(LPTR, count * sizeof(NTMS_GUID))); }

void freeIds(NTMS_GUID* ids) {
  if (ids) LocalFree(ids);
}

bool isZeroId(const NTMS_GUID& id) {
  for (BYTE b : id.id)
    if (b) return false;
  return true;
}

namespace {

// The top pool and the root pool, made once and accepted when they exist.
int rsmCreateRootPools(HANDLE session, rsmStatus* status) {
  LibraryState& s = state();
  // One byte more than the field, because the stored text may fill it without a terminator.
  char top[sizeof s.record.poolRoot + 1];
  snprintf(top, sizeof top, "%.*s", (int)sizeof s.record.poolRoot, s.record.poolRoot);
  const char* names[2] = {top, s.rootPath};
  // The top pool has to come first, since the root path lies below it.
  for (int i = 0; i < 2; ++i) {
    setStatus(status, "CreateNtmsMediaPool", 0, 500 + i);
    NTMS_GUID id{};
    DWORD rc = CreateNtmsMediaPoolA(session, names[i], nullptr, NTMS_CREATE_NEW, nullptr, &id);
    // The pools are asked for as new ones, so "already exists" is the normal answer from the
    // second build on and counts as success.
    int r = (rc == 0 || rc == ERROR_ALREADY_EXISTS) ? RSM_RC_OK : rc == ERROR_NOT_ENOUGH_MEMORY ? RSM_RC_NO_BUFFER : RSM_RC_FAILED;
    // The block gets the interface's own code here, not the manager's: error 5 is reported as 132
    // and error 8 as 131.
    if (status) status->apiResult = (uint32_t)r;
    if (r) return r;
  }
  return RSM_RC_OK;
}

// root\Import and root\Import\<media type>; writes the status only on failure.
int rsmCreateImportPools(HANDLE session, const char* mediaTypeName, const NTMS_GUID* mediaTypeId, NTMS_GUID* importPool,
                         rsmStatus* status) {
  NTMS_GUID id{};
  DWORD rc = CreateNtmsMediaPoolA(session, poolPath("Import").c_str(), nullptr, NTMS_OPEN_ALWAYS, nullptr, &id);
  uint32_t location = 0;
  if (rc != 0 && rc != ERROR_ALREADY_EXISTS) {
    location = 201;
  } else {
    // Needs the Import pool from the step above as its parent, and unlike that one it is tied to
    // the media type.
    rc = CreateNtmsMediaPoolA(session, poolPath("Import", mediaTypeName).c_str(), mediaTypeId, NTMS_OPEN_ALWAYS,
                              nullptr, importPool);
    if (rc != 0 && rc != ERROR_ALREADY_EXISTS) location = 202;
  }
  if (!location) return RSM_RC_OK;
  setStatus(status, "CreateNtmsMediaPool", RSM_RC_FAILED, location);
  return RSM_RC_FAILED;
}

// The library and media type of the first ready library offering the
// named media type; RSM_RC_OK or the failure's code (status written).
int findLibraryMediaType(HANDLE session, const char* mediaTypeName, NTMS_GUID& mediaTypeId,
                         NTMS_OBJECTINFORMATIONA& mediaType, rsmStatus* status) {
  // A first guess at the number of libraries; the call below replaces it with the real count.
  DWORD count = 10;
  NTMS_GUID* libs = allocIds(count);
  if (!libs) {
    setStatus(status, "LocalAlloc", 0, 61);
    return RSM_RC_NO_BUFFER;
  }
  DWORD rc = EnumerateNtmsObject(session, nullptr, libs, &count, NTMS_LIBRARY, 0);
  setStatus(status, "EnumerateNtmsObject", rc, 6);
  if (rc == ERROR_INSUFFICIENT_BUFFER || rc == ERROR_OBJECT_NOT_FOUND) {
    freeIds(libs);
    // After a short buffer, count holds the number needed, and two more leave room for libraries
    // added meanwhile: 12 libraries give 14. After "not found" it grows from what it was, 10 to
    // 12.
    count += 2;
    libs = allocIds(count);
    if (!libs) {
      setStatus(status, "LocalAlloc", rc == ERROR_INSUFFICIENT_BUFFER ? rc : RSM_RC_NOT_FOUND, 62);
      return RSM_RC_NO_BUFFER;
    }
    rc = EnumerateNtmsObject(session, nullptr, libs, &count, NTMS_LIBRARY, 0);
    setStatus(status, "EnumerateNtmsObject", rc, 7);
  }
  if (rc != 0) {
    freeIds(libs);
    return RSM_RC_FAILED;
  }
  if (count == 0) {
    freeIds(libs);
    setStatus(status, "item not found", 0, 105);
    return RSM_RC_NOT_FOUND;
  }
  // "Not found" doubles as the sign to go on: any other value, success or failure, ends the outer
  // loop.
  int result = RSM_RC_NOT_FOUND;
  for (DWORD i = 0; i < count && result == RSM_RC_NOT_FOUND; ++i) {
    NTMS_OBJECTINFORMATIONA lib;
    prepareInfo(lib, NTMS_LIBRARY);
    rc = GetNtmsObjectInformationA(session, &libs[i], &lib);
    setStatus(status, "GetNtmsObjectInformation", rc, 8);
    if (rc != 0) {
      result = RSM_RC_FAILED;
      break;
    }
    // Two spare entries cover types added since the query; this listing is not repeated if it
    // fails.
    DWORD n = lib.Info.Library.dwNumberOfMediaTypes + 2;
    NTMS_GUID* types = allocIds(n);
    if (!types) {
      setStatus(status, "LocalAlloc", 0, 63);
      result = RSM_RC_NO_BUFFER;
      break;
    }
    rc = EnumerateNtmsObject(session, &libs[i], types, &n, NTMS_MEDIA_TYPE, 0);
    setStatus(status, "EnumerateNtmsObject", rc, 9);
    if (rc != 0) {
      freeIds(types);
      result = RSM_RC_FAILED;
      break;
    }
    for (DWORD j = 0; j < n; ++j) {
      prepareInfo(mediaType, NTMS_MEDIA_TYPE);
      rc = GetNtmsObjectInformationA(session, &types[j], &mediaType);
      setStatus(status, "GetNtmsObjectInformation", rc, 10);
      if (rc != 0) {
        result = RSM_RC_FAILED;
        break;
      }
      // The name is compared without regard to case. A match in a library that is not ready is
      // passed over, so a later ready one can still supply the type. On success mediaType keeps
      // the matched entry, whose name the caller uses.
      if (strncasecmp(mediaType.szName, mediaTypeName, sizeof mediaType.szName) == 0 &&
          lib.dwOperationalState == NTMS_READY) {
        mediaTypeId = types[j];
        result = RSM_RC_OK;
        break;
      }
    }
    freeIds(types);
  }
  freeIds(libs);
  // Replaces the status of the last query, which had succeeded.
  if (result == RSM_RC_NOT_FOUND) setStatus(status, "item not found", 0, 107);
  return result;
}

}  // namespace
}  // namespace medikor

using namespace medikor;

extern "C" {

BOOL DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

// Checks the version before copying anything, so a refused record leaves the earlier names in
// force. A later accepted record replaces them for the whole process.
int rsmSysInitialize(const rsmInitRecord* record, rsmStatus* status) {
  if (!record || record->version != 1) {
    setStatus(status, "rsmInitialize DLL version mismatch", RSM_RC_FAILED, 998);
    return RSM_RC_FAILED;
  }
  LibraryState& s = state();
  memcpy(&s.record, record, sizeof s.record);
  // The record's texts may lack their terminators: each is read within its field.
  const rsmInitRecord& r = s.record;
  // The precision limits each read to its field: QVTPools and SERVER1 give QVTPools\SERVER1.
  snprintf(s.rootPath, sizeof s.rootPath, "%.*s\\%.*s", (int)sizeof r.poolRoot, r.poolRoot,
           (int)sizeof r.instanceName, r.instanceName);
  snprintf(s.applicationName, sizeof s.applicationName, "%.*s_%.*s", (int)sizeof r.applicationName,
           r.applicationName, (int)sizeof r.instanceName, r.instanceName);
  s.initialised = true;
  setStatus(status, "rsmInitialize", 0, 222);
  return RSM_RC_OK;
}

// Opens the session, then looks up the library's pool without creating it. If only the lookup
// fails, the session stays open and in the caller's hands, to be closed with rsmTerminate.
int rsmLibInitialize(HANDLE* session, NTMS_GUID* poolId, const char* libraryName, rsmStatus* status) {
  if (int rc = rsmCheckInit(status)) return rc;
  HANDLE h = OpenNtmsSessionA(nullptr, state().applicationName, 0);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) {
    // Read at once, before another call can overwrite the thread's last error.
    DWORD err = GetLastError();
    setStatus(status, "OpenNtmsSession", err, 21);
    return sessionOpenFailure(err);
  }
  if (session) *session = h;
  NTMS_GUID id{};
  DWORD rc = CreateNtmsMediaPoolA(h, poolPath(libraryName).c_str(), nullptr, NTMS_OPEN_EXISTING, nullptr, &id);
  setStatus(status, "CreateNtmsMediaPool", rc, 22);
  if (rc == 0 && poolId) *poolId = id;
  return rc == 0 ? RSM_RC_OK : rc == ERROR_OBJECT_NOT_FOUND ? RSM_RC_NOT_FOUND : RSM_RC_FAILED;
}

// Returns the manager's own error code rather than one of the interface's, and needs no
// initialisation.
int rsmTerminate(HANDLE session) { return (int)CloseNtmsSession(session); }

// Makes parents before children and accepts pools that exist, so it can be run again after a
// partial failure. libraryName only names the pool; the media type comes from the first ready
// library that offers it.
int rsmBuildMediaPool(HANDLE session, const char* libraryName, const char* mediaTypeName, rsmStatus* status) {
  if (int rc = rsmCheckInit(status)) return rc;
  if (int rc = rsmCreateRootPools(session, status)) return rc;
  std::string libraryPool = poolPath(libraryName);
  NTMS_GUID mediaTypeId{};
  NTMS_OBJECTINFORMATIONA mediaType;
  if (int rc = findLibraryMediaType(session, mediaTypeName ? mediaTypeName : "", mediaTypeId, mediaType, status))
    return rc;
  NTMS_GUID poolId{};
  DWORD rc = CreateNtmsMediaPoolA(session, libraryPool.c_str(), &mediaTypeId, NTMS_OPEN_ALWAYS, nullptr, &poolId);
  setStatus(status, "CreateNtmsMediaPool", rc, 11);
  if (rc != 0) return RSM_RC_FAILED;
  // From here on the block keeps naming the pool's creation unless a step fails.
  NTMS_GUID importPool{};
  // Uses the manager's spelling, so a request for "lto ULTRIUM" still gives an import pool named
  // "LTO Ultrium".
  std::string typeName(mediaType.szName, strnlen(mediaType.szName, sizeof mediaType.szName));
  if (int r = rsmCreateImportPools(session, typeName.c_str(), &mediaTypeId, &importPool, status)) return r;
  NTMS_OBJECTINFORMATIONA pool;
  prepareInfo(pool, NTMS_MEDIA_POOL);
  // The pool's present settings are read first, so that writing them back changes just the
  // description and the two policies.
  rc = GetNtmsObjectInformationA(session, &poolId, &pool);
  if (rc != 0) {
    setStatus(status, "GetNtmsObjectInformation", rc, 12);
    return RSM_RC_FAILED;
  }
  // The description field holds 126 characters: a longer text is cut there.
  const rsmInitRecord& r = state().record;
  snprintf(pool.szDescription, sizeof pool.szDescription, "%.*s created media pool for library %s",
           (int)sizeof r.applicationName, r.applicationName, libraryName ? libraryName : "");
  pool.Info.MediaPool.AllocationPolicy = NTMS_ALLOCATE_FROMSCRATCH;
  pool.Info.MediaPool.DeallocationPolicy = NTMS_DEALLOCATE_TOSCRATCH;
  rc = SetNtmsObjectInformationA(session, &poolId, &pool);
  if (rc != 0) {
    setStatus(status, "SetNtmsObjectInformation", rc, 13);
    return RSM_RC_FAILED;
  }
  return RSM_RC_OK;
}

// Deletion needs the pool's id, so the pool is opened by name first. The root and import pools
// stay.
int rsmDestroyMediaPool(HANDLE session, const char* libraryName, rsmStatus* status) {
  if (int rc = rsmCheckInit(status)) return rc;
  NTMS_GUID id{};
  DWORD rc = CreateNtmsMediaPoolA(session, poolPath(libraryName).c_str(), nullptr, NTMS_OPEN_EXISTING, nullptr, &id);
  setStatus(status, "CreateNtmsMediaPool", rc, 16);
  if (rc == ERROR_ALREADY_EXISTS) return RSM_RC_EXISTS;
  if (rc != 0) return RSM_RC_FAILED;
  rc = DeleteNtmsMediaPool(session, &id);
  setStatus(status, "DeleteNtmsMediaPool", rc, 17);
  return rc == 0 ? RSM_RC_OK : RSM_RC_FAILED;
}

}  // extern "C"
