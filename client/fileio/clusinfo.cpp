/*
 * Binds the cluster library's exports at run time and uses them to answer questions about the
 * local cluster. clusLoadFunctions fills one process-wide table under a mutex; the wrappers take a
 * copy of it through fns and turn an empty slot into ERROR_PROC_NOT_FOUND, so loading has to come
 * before the calls that need the library. The name and disk-map functions are built on those
 * wrappers: open the cluster, query it, close what was opened. The disk map goes from cluster to
 * resource enumeration to each resource's disk-information list, which clusAddDiskInfo decodes
 * byte by byte into drive letters. The service check stands apart and asks the service control
 * manager instead of the table.
 */
#include "clusinfo.h"
#include <cstring>
#include <mutex>
#include <new>
#include <vector>
#include "osinfo.h"
#include "trace.h"

namespace {

// bind casts a found address to these types unchecked, so each parameter list has to agree with
// the export it is bound to.
typedef HCLUSTER (*OpenClusterFn)(LPCWSTR name);
typedef BOOL (*CloseClusterFn)(HCLUSTER cluster);
typedef DWORD (*GetClusterInformationFn)(HCLUSTER cluster, LPWSTR name, LPDWORD chars, LPCLUSTERVERSIONINFO info);
typedef HCLUSENUM (*ClusterOpenEnumFn)(HCLUSTER cluster, DWORD type);
typedef DWORD (*ClusterCloseEnumFn)(HCLUSENUM e);
typedef DWORD (*ClusterEnumFn)(HCLUSENUM e, DWORD index, LPDWORD type, LPWSTR name, LPDWORD chars);
typedef HRESOURCE (*OpenClusterResourceFn)(HCLUSTER cluster, LPCWSTR name);
typedef BOOL (*CloseClusterResourceFn)(HRESOURCE resource);
typedef DWORD (*ClusterResourceControlFn)(HRESOURCE resource, HNODE node, DWORD code, LPVOID in, DWORD inSize,
                                          LPVOID out, DWORD outSize, LPDWORD returned);
typedef DWORD (*BackupClusterDatabaseFn)(HCLUSTER cluster, LPCWSTR path);
typedef DWORD (*RestoreClusterDatabaseFn)(LPCWSTR path, BOOL force, LPCWSTR quorumDrive);

// A null slot means the function is not bound, and a default-made object is therefore the whole
// unbound state, which clusUnloadFunctions assigns back.
struct ClusFunctions {
  OpenClusterFn openCluster = nullptr;
  CloseClusterFn closeCluster = nullptr;
  GetClusterInformationFn getClusterInformation = nullptr;
  ClusterOpenEnumFn openEnum = nullptr;
  ClusterCloseEnumFn closeEnum = nullptr;
  ClusterEnumFn clusterEnum = nullptr;
  OpenClusterResourceFn openResource = nullptr;
  CloseClusterResourceFn closeResource = nullptr;
  ClusterResourceControlFn resourceControl = nullptr;
  BackupClusterDatabaseFn backupDatabase = nullptr;
  RestoreClusterDatabaseFn restoreDatabase = nullptr;
};
// Guards gClus for the length of a copy or an assignment; it is not held while a cluster function
// runs, so a slow cluster call does not block other callers.
std::mutex gClusM;
ClusFunctions gClus;

// Returns a copy, so one operation sees one consistent set of slots even if the table is replaced
// meanwhile. The copy does not keep the library loaded: calls have to be finished before it is
// freed.
ClusFunctions fns() {
  std::lock_guard<std::mutex> g(gClusM);
  return gClus;
}

// Must run directly after the failed call, before another API call can change the thread's last
// error. A last error of 0 becomes the fallback, so that a failure is not reported as 0, which
// callers read as success.
int lastError(DWORD fallback = ERROR_INVALID_HANDLE) {
  DWORD e = GetLastError();
  return (int)(e ? e : fallback);
}

template <class F>
// 1 or 0, so the results combine with & and every slot is tried.
int bind(HMODULE library, const char* name, F& slot) {
  // GetProcAddress gives null for a name the library lacks, which is just the empty slot the
  // wrappers test for.
  slot = reinterpret_cast<F>(GetProcAddress(library, name));
  return slot != nullptr ? 1 : 0;
}

// Assembles a little-endian value byte by byte, so p needs no alignment: 02 00 05 00 gives
// 0x00050002.
uint32_t rd32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Wide text of at most CLUS_MAX_WIDE_PATH characters.
int widePath(const char* path, std::vector<WCHAR>& out) {
  if (!path) return ERROR_INVALID_PARAMETER;
  // With a length of -1 the count includes the terminating zero, hence n - 1 below: 255 characters
  // give n = 256 and pass, 256 characters give 257 and are refused.
  int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
  if (n <= 0) return ERROR_INVALID_PARAMETER;
  if (n - 1 > CLUS_MAX_WIDE_PATH) return ERROR_FILENAME_EXCED_RANGE;
  try {
    out.assign((size_t)n, 0);
  } catch (...) {
    return 102;
  }
  MultiByteToWideChar(CP_ACP, 0, path, -1, out.data(), n);
  return 0;
}

const char16_t kLocalQuorum[] = u"Local Quorum";  // 13 characters with the end

// The disks of one resource into the map.
void addResourceDisks(HRESOURCE r, int32_t* map) {
  // The type query only serves to leave out the local quorum. If it fails, the resource is still
  // asked for its disks.
  uint8_t type[1024] = {};
  DWORD got = 0;
  // The compare covers 26 bytes, terminator included, so a longer type name that merely begins
  // with this text does not match. The check of got keeps a shorter answer from being compared.
  if (clusResourceControl(r, CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, type, sizeof type, &got) == 0 &&
      got >= sizeof kLocalQuorum && std::memcmp(type, kLocalQuorum, sizeof kLocalQuorum) == 0)
    return;
  std::vector<uint8_t> info(1024);
  got = 0;
  int rc = clusResourceControl(r, CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO, info.data(), (DWORD)info.size(), &got);
  // The first answer told how many bytes are needed; one retry with that size follows, and a
  // second failure leaves the map as it was.
  if (rc == ERROR_MORE_DATA && got > info.size()) {
    try {
      info.assign(got, 0);
    } catch (...) {
      return;
    }
    rc = clusResourceControl(r, CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO, info.data(), (DWORD)info.size(), &got);
  }
  if (rc != 0) return;
  // Only the bytes actually returned are walked, and never more than the buffer holds.
  clusAddDiskInfo(info.data(), got < info.size() ? got : info.size(), map);
}

}  // namespace

int clusLoadFunctions(HMODULE library) {
  // The slots are filled in a local table and published in one assignment, so other threads do not
  // see a half-bound one. It is published even when a function is missing, and a null library
  // publishes an empty table and gives -1.
  ClusFunctions f;
  bool ok = library != nullptr;
  if (ok) {
    ok = bind(library, "OpenCluster", f.openCluster) & bind(library, "CloseCluster", f.closeCluster) &
         bind(library, "GetClusterInformation", f.getClusterInformation) &
         bind(library, "ClusterOpenEnum", f.openEnum) & bind(library, "ClusterCloseEnum", f.closeEnum) &
         bind(library, "ClusterEnum", f.clusterEnum) & bind(library, "OpenClusterResource", f.openResource) &
         bind(library, "CloseClusterResource", f.closeResource) &
         bind(library, "ClusterResourceControl", f.resourceControl);
    // On older systems these two slots stay null without counting as missing, so the load can
    // still give 0 while backup and restore answer ERROR_PROC_NOT_FOUND.
    if (psIsNT5())
      ok = bind(library, "BackupClusterDatabase", f.backupDatabase) &
           bind(library, "RestoreClusterDatabase", f.restoreDatabase) & ok;
  }
  std::lock_guard<std::mutex> g(gClusM);
  gClus = f;
  return ok ? 0 : -1;
}

void clusUnloadFunctions() {
  std::lock_guard<std::mutex> g(gClusM);
  gClus = ClusFunctions{};
}

bool clusIsServiceRunning() {
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!m) return false;
  bool running = false;
  if (SC_HANDLE s = OpenServiceA(m, "clussvc", SERVICE_QUERY_STATUS)) {
    SERVICE_STATUS st{};
    // Only the running state counts; a service that is starting, stopping or paused gives false,
    // as does a query that fails.
    running = QueryServiceStatus(s, &st) && st.dwCurrentState == SERVICE_RUNNING;
    CloseServiceHandle(s);
  }
  CloseServiceHandle(m);
  return running;
}

// ---- wrappers ----

int clusOpen(HCLUSTER* cluster) {
  // A null name asks for the local cluster. The handle is cleared before the slot is tested, so on
  // failure the caller holds null, which clusClose accepts.
  ClusFunctions f = fns();
  if (!cluster) return ERROR_INVALID_PARAMETER;
  *cluster = nullptr;
  if (!f.openCluster) return ERROR_PROC_NOT_FOUND;
  *cluster = f.openCluster(nullptr);
  return *cluster ? 0 : lastError();
}

int clusClose(HCLUSTER cluster) {
  if (!cluster) return 0;
  ClusFunctions f = fns();
  if (!f.closeCluster) return ERROR_PROC_NOT_FOUND;
  return f.closeCluster(cluster) ? 0 : lastError();
}

int clusOpenResourceEnum(HCLUSTER cluster, HCLUSENUM* e) {
  ClusFunctions f = fns();
  if (!e) return ERROR_INVALID_PARAMETER;
  *e = nullptr;
  if (!f.openEnum) return ERROR_PROC_NOT_FOUND;
  *e = f.openEnum(cluster, CLUSTER_ENUM_RESOURCE);
  return *e ? 0 : lastError();
}

int clusCloseEnum(HCLUSENUM e) {
  if (!e) return 0;
  ClusFunctions f = fns();
  if (!f.closeEnum) return ERROR_PROC_NOT_FOUND;
  // This function returns its error code directly, unlike the two BOOL closers, so the last error
  // is not consulted.
  return (int)f.closeEnum(e);
}

int clusEnum(HCLUSENUM e, DWORD index, DWORD* type, WCHAR* name, DWORD* chars) {
  ClusFunctions f = fns();
  if (!f.clusterEnum) return ERROR_PROC_NOT_FOUND;
  // The library's code passes through unchanged, including the one for the end of the list, on
  // which clusBuildDiskMap stops.
  return (int)f.clusterEnum(e, index, type, name, chars);
}

int clusOpenResource(HCLUSTER cluster, const WCHAR* name, HRESOURCE* resource) {
  ClusFunctions f = fns();
  if (!resource) return ERROR_INVALID_PARAMETER;
  *resource = nullptr;
  if (!f.openResource) return ERROR_PROC_NOT_FOUND;
  *resource = f.openResource(cluster, name);
  return *resource ? 0 : lastError();
}

int clusCloseResource(HRESOURCE resource) {
  if (!resource) return 0;
  ClusFunctions f = fns();
  if (!f.closeResource) return ERROR_PROC_NOT_FOUND;
  return f.closeResource(resource) ? 0 : lastError();
}

int clusResourceControl(HRESOURCE resource, DWORD code, void* out, DWORD size, DWORD* returned) {
  ClusFunctions f = fns();
  if (!f.resourceControl) return ERROR_PROC_NOT_FOUND;
  // The null node leaves the request to the node that owns the resource. There is no input buffer:
  // the codes used here only read.
  return (int)f.resourceControl(resource, nullptr, code, nullptr, 0, out, size, returned);
}

int clusBackupDatabase(const char* path) {
  ClusFunctions f = fns();
  if (!f.backupDatabase) return ERROR_PROC_NOT_FOUND;
  std::vector<WCHAR> wide;
  // The path is converted before the cluster is opened, so a bad path returns with no handle to
  // close.
  if (int rc = widePath(path, wide)) return rc;
  HCLUSTER c = nullptr;
  if (int rc = clusOpen(&c)) return rc;
  int rc = (int)f.backupDatabase(c, wide.data());
  int closed = clusClose(c);
  // An error of the backup itself wins; a failed close is reported only after a good backup.
  return rc ? rc : closed;
}

int clusRestoreDatabase(const char* path) {
  ClusFunctions f = fns();
  if (!f.restoreDatabase) return ERROR_PROC_NOT_FOUND;
  std::vector<WCHAR> wide;
  if (int rc = widePath(path, wide)) return rc;
  // Restore takes no cluster handle, so nothing is opened. TRUE forces the restore, and the null
  // drive names no replacement quorum disk.
  return (int)f.restoreDatabase(wide.data(), TRUE, nullptr);
}

// ---- name and disks ----

int clusGetClusterName(char* buffer, size_t size) {
  if (!buffer || size == 0) return ERROR_INVALID_PARAMETER;
  // Emptied first, so that a failure further on leaves an empty string and not old text.
  buffer[0] = '\0';
  ClusFunctions f = fns();
  if (!f.getClusterInformation) return ERROR_PROC_NOT_FOUND;
  HCLUSTER c = nullptr;
  if (int rc = clusOpen(&c)) return rc;
  std::vector<WCHAR> name;
  DWORD chars = 255;
  CLUSTERVERSIONINFO version{};
  version.dwVersionInfoSize = CLUSTERVERSIONINFO_SIZE;
  DWORD rc;
  try {
    name.assign(chars, 0);
  } catch (...) {
    clusClose(c);
    return 102;
  }
  rc = f.getClusterInformation(c, name.data(), &chars, &version);
  if (rc == ERROR_MORE_DATA) {
    // The length returned leaves out the end of the text.
    try {
      name.assign((size_t)chars + 1, 0);
    } catch (...) {
      clusClose(c);
      return 102;
    }
    chars = (DWORD)name.size();
    rc = f.getClusterInformation(c, name.data(), &chars, &version);
  }
  if (rc == ERROR_SUCCESS) {
    // Leaves room for the terminator whatever length came back, so the conversion below stays
    // inside name.
    if (chars >= name.size()) chars = (DWORD)name.size() - 1;
    int n = WideCharToMultiByte(CP_ACP, 0, name.data(), (int)chars, nullptr, 0, nullptr, nullptr);
    // An explicit input length makes the conversion write no terminator; the extra zero byte
    // supplies it and ends the copy loop.
    std::vector<char> ansi((size_t)(n > 0 ? n : 0) + 1, '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, name.data(), (int)chars, ansi.data(), n, nullptr, nullptr);
    size_t k = 0;
    // A name too long is cut and still counts as success: with size 8, seven bytes are copied and
    // the eighth is the terminator.
    for (; k + 1 < size && ansi[k]; ++k) buffer[k] = ansi[k];
    buffer[k] = '\0';
  }
  int closed = clusClose(c);
  return rc ? (int)rc : closed;
}

void clusAddDiskInfo(const uint8_t* list, size_t size, int32_t* map) {
  if (!list || !map) return;
  size_t at = 0;
  // at never passes size, because an entry's length is checked before it is added; the unsigned
  // subtraction therefore cannot wrap.
  while (size - at >= 4) {
    const uint32_t syntax = rd32(list + at);
    size_t len;
    if (syntax == CLUSPROP_SYNTAX_DISK_SIGNATURE || syntax == CLUSPROP_SYNTAX_SCSI_ADDRESS ||
        syntax == CLUSPROP_SYNTAX_DISK_NUMBER)
      len = 12;
    else if (syntax == CLUSPROP_SYNTAX_PARTITION_INFO)
      len = CLUSPROP_PARTITION_INFO_SIZE;
    else
      break;
    // The length comes from the syntax, not from the length field in the entry. An entry cut short
    // ends the walk before its contents are read.
    if (size - at < len) break;
    if (syntax == CLUSPROP_SYNTAX_PARTITION_INFO) {
      const uint8_t* dev = list + at + CLUSPROP_PARTITION_DEVICE_OFFSET;
      char16_t letter = (char16_t)(dev[0] | dev[1] << 8);
      // Lower case is folded so that 'g' and 'G' both set word 6. A device name that starts with
      // something else sets nothing, but the walk goes on.
      if (letter >= u'a' && letter <= u'z') letter = (char16_t)(letter - u'a' + u'A');
      if (letter >= u'A' && letter <= u'Z') map[letter - u'A'] = 1;
    }
    at += len;
  }
}

void clusBuildDiskMap(int32_t* map) {
  if (!map) return;
  // Cleared before the first call that can fail, so each early return leaves an empty map.
  std::memset(map, 0, CLUS_DISK_MAP_WORDS * sizeof(int32_t));
  HCLUSTER c = nullptr;
  if (clusOpen(&c) != 0) return;
  HCLUSENUM e = nullptr;
  if (clusOpenResourceEnum(c, &e) != 0) {
    clusClose(c);
    return;
  }
  for (DWORD i = 0;; ++i) {
    WCHAR name[256] = {};
    // One less than the array, so the last element of name stays zero.
    DWORD chars = 255, type = 0;
    // Any error ends the loop, the end of the list among them; letters found so far stay in the
    // map.
    if (clusEnum(e, i, &type, name, &chars) != 0) break;
    HRESOURCE r = nullptr;
    // A resource that cannot be opened is passed over, while one that cannot be closed ends the
    // walk.
    if (clusOpenResource(c, name, &r) == 0) {
      addResourceDisks(r, map);
      if (clusCloseResource(r) != 0) break;
    }
  }
  clusCloseEnum(e);
  clusClose(c);
}
