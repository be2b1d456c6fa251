// DFS services over the network functions and the volume-mount-point
// search, both found at run time.
#include "dfsmnt.h"
#include <cstring>
#include <string>
#include <vector>
#include "bxmem.h"
#include "fionet.h"
#include "fsinfo.h"
#include "nlsstr.h"
#include "rc.h"
#include "trace.h"
#include "win32rc.h"

namespace {

constexpr DWORD kLevel4 = 4;
constexpr int kNotAvailable = ERROR_PROC_NOT_FOUND;

inline nlsStrTable* st() { return nlGetStrTable(); }

void putU16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = (uint8_t)x;
  v[at + 1] = (uint8_t)(x >> 8);
}
void putU32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = (uint8_t)(x >> (8 * i));
}
uint32_t getU32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// A name into a zero-padded field, cut to leave its terminator.
void putName(std::vector<uint8_t>& v, size_t at, const std::string& s) {
  size_t n = s.size() < DFS_NAME_FIELD - 1 ? s.size() : DFS_NAME_FIELD - 1;
  std::memcpy(v.data() + at, s.data(), n);
}
std::string getName(const uint8_t* p) { return std::string((const char*)p, strnlen((const char*)p, DFS_NAME_FIELD)); }

std::string lower(std::string s) {
  if (!s.empty()) st()->strLwr(s.data());
  return s;
}

// The last component of a path.
std::string lastComponent(const std::string& path) {
  size_t at = path.find_last_of('\\');
  return at == std::string::npos ? path : path.substr(at + 1);
}

}  // namespace

void fioDfsFree(void* buffer) {
  if (!buffer) return;
  if (auto f = fioFn<fnNetApiBufferFree>(fioEntries()->NetApiBufferFree)) f(buffer);
}

int GetDfsInfo(const char* entryPath, const char* server, const char* share, DFS_INFO_4** info) {
  if (!info) return ERROR_INVALID_PARAMETER;
  *info = nullptr;
  auto f = fioFn<fnNetDfsGetInfo>(fioEntries()->NetDfsGetInfo);
  if (!f) return kNotAvailable;
  fioWide path(entryPath), srv(server), shr(share);
  LPBYTE buf = nullptr;
  NET_API_STATUS rc =
      f(path.p(), server ? srv.p() : nullptr, share ? shr.p() : nullptr, kLevel4, &buf);
  if (rc != NERR_Success) {
    TRACE(TR_FILEOPS, "GetDfsInfo(): %s Network RC=%d.\n", entryPath ? entryPath : "", (int)rc);
    fioDfsFree(buf);
    return (int)rc;
  }
  *info = reinterpret_cast<DFS_INFO_4*>(buf);
  if (TRACE_ON(TR_FILEOPS))
    for (DWORD i = 0; i < (*info)->NumberOfStorages; ++i) {
      const DFS_STORAGE_INFO& s = (*info)->Storage[i];
      TRACE(TR_FILEOPS, "GetDfsInfo(): %s points to \\\\%s\\%s %s\n", entryPath, fioToNarrow(s.ServerName).c_str(),
            fioToNarrow(s.ShareName).c_str(), s.State == DFS_STORAGE_STATE_OFFLINE ? "Offline" : "Online ");
    }
  return 0;
}

int GetDfsEnum(const char* dfsName, DFS_INFO_4** buffer, unsigned long* count, unsigned long* resume) {
  if (!buffer || !count) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  *count = 0;
  auto f = fioFn<fnNetDfsEnum>(fioEntries()->NetDfsEnum);
  if (!f) return kNotAvailable;
  fioWide name(dfsName);
  LPBYTE buf = nullptr;
  DWORD read = 0, res = resume ? (DWORD)*resume : 0;
  NET_API_STATUS rc = f(name.p(), kLevel4, MAX_PREFERRED_LENGTH, &buf, &read, &res);
  if (resume) *resume = res;
  if (rc != NERR_Success) {
    TRACE(TR_FILEOPS, "MSDfsEnum(): Win32 RC=%d.\n", (int)rc);
    fioDfsFree(buf);
    return (int)rc;
  }
  *buffer = reinterpret_cast<DFS_INFO_4*>(buf);
  *count = read;
  if (TRACE_ON(TR_FILEOPS))
    for (DWORD i = 0; i < read; ++i) {
      const DFS_INFO_4& d = (*buffer)[i];
      TRACE(TR_FILEOPS, "GetDfsEnum():junction  %-30s%u\n", fioToNarrow(d.EntryPath).c_str(),
            (unsigned)d.NumberOfStorages);
      for (DWORD j = 0; j < d.NumberOfStorages; ++j)
        TRACE(TR_FILEOPS, "GetDfsEnum():Path = \\\\%s\\%s %s\n", fioToNarrow(d.Storage[j].ServerName).c_str(),
              fioToNarrow(d.Storage[j].ShareName).c_str(), fioToNarrow(d.Comment).c_str());
    }
  return 0;
}

int AddDfsJunction(const char* entryPath, const char* server, const char* share, const char* comment) {
  auto f = fioFn<fnNetDfsAdd>(fioEntries()->NetDfsAdd);
  if (!f) return kNotAvailable;
  fioWide path(entryPath), srv(server), shr(share), com(comment);
  NET_API_STATUS rc = f(path.p(), srv.p(), shr.p(), comment ? com.p() : nullptr, DFS_ADD_VOLUME);
  if (rc != NERR_Success) TRACE(TR_FILEOPS, "AddDfsJunction(): Win32 RC=%d.\n", (int)rc);
  return (int)rc;
}

int AddDfsStorage(const char* entryPath, const char* server, const char* share) {
  auto f = fioFn<fnNetDfsAdd>(fioEntries()->NetDfsAdd);
  if (!f) return kNotAvailable;
  fioWide path(entryPath), srv(server), shr(share);
  NET_API_STATUS rc = f(path.p(), srv.p(), shr.p(), nullptr, 0);
  if (rc != NERR_Success) TRACE(TR_FILEOPS, "AddDfsJunction(): Win32 RC=%d.\n", (int)rc);
  return (int)rc;
}

int IsMSDfsRoot(const char* server, const char* share) {
  auto f = fioFn<fnNetShareGetInfo>(fioEntries()->NetShareGetInfo);
  if (!f) return -1;
  fioWide srv(server), shr(share);
  LPBYTE buf = nullptr;
  NET_API_STATUS rc = f(srv.p(), shr.p(), 1005, &buf);
  if (rc != NERR_Success) {
    TransWin32RC((long)rc, "IsMSDfsRoot(): NetShareGetInfo");
    fioDfsFree(buf);
    return -1;
  }
  DWORD flags = reinterpret_cast<SHARE_INFO_1005*>(buf)->shi1005_flags;
  fioDfsFree(buf);
  return flags == (SHI1005_FLAGS_DFS | SHI1005_FLAGS_DFS_ROOT) ? 0 : -1;
}

int fioGetDfsSize(const char* path, uint16_t* size) {
  if (size) *size = 0;
  DFS_INFO_4* info = nullptr;
  int rc = GetDfsInfo(path, nullptr, nullptr, &info);
  if (rc == DFS_RC_NO_SUCH_VOLUME) return -1;
  if (rc != 0) return rc;
  DWORD n = info->NumberOfStorages;
  fioDfsFree(info);
  if (size) *size = (uint16_t)(n * 48 > 0xFFFF ? 0xFFFF : n * 48);
  return 0;
}

int fioGetDfsTable(fioDfsTable** table) {
  if (!table) return ERROR_INVALID_PARAMETER;
  *table = nullptr;
  char machine[FS_TEXT_SIZE];
  fsMachineName(machine, sizeof machine);
  std::string name = std::string("\\\\") + machine;
  DFS_INFO_4* entries = nullptr;
  unsigned long count = 0, resume = 0;
  int rc = GetDfsEnum(name.c_str(), &entries, &count, &resume);
  if (rc != 0) return rc;
  std::vector<uint8_t> bytes(DFS_TABLE_HEAD_SIZE, 0);
  putU16(bytes, 0, 1);
  uint32_t junctions = count > 0 ? (uint32_t)(count - 1) : 0;
  putU32(bytes, 4, junctions);
  std::string rootServer, rootShare;
  if (count > 0 && entries[0].NumberOfStorages > 0) {
    rootServer = fioToNarrow(entries[0].Storage[0].ServerName);
    rootShare = fioToNarrow(entries[0].Storage[0].ShareName);
  }
  putName(bytes, 8, rootServer);
  putName(bytes, 8 + DFS_NAME_FIELD, rootShare);
  for (unsigned long i = 1; i < count; ++i) {
    const DFS_INFO_4& d = entries[i];
    size_t at = bytes.size();
    bytes.resize(at + 4 + DFS_NAME_FIELD + (size_t)d.NumberOfStorages * DFS_STORAGE_SIZE, 0);
    putU32(bytes, at, d.NumberOfStorages);
    putName(bytes, at + 4, fioToNarrow(d.EntryPath));
    for (DWORD j = 0; j < d.NumberOfStorages; ++j) {
      size_t s = at + 4 + DFS_NAME_FIELD + (size_t)j * DFS_STORAGE_SIZE;
      putName(bytes, s, fioToNarrow(d.Storage[j].ServerName));
      putName(bytes, s + DFS_NAME_FIELD, fioToNarrow(d.Storage[j].ShareName));
    }
  }
  if (TRACE_ON(TR_FILEOPS)) {
    TRACE(TR_FILEOPS, "Query MSDfs(); Server Name = %s Dfs root = %s junctions = %d\n", rootServer.c_str(),
          rootShare.c_str(), (int)junctions);
    for (unsigned long i = 1; i < count; ++i) {
      TRACE(TR_FILEOPS, "Query MSDfs();Entry path = %s,  Number of Storages = %d \n",
            fioToNarrow(entries[i].EntryPath).c_str(), (int)entries[i].NumberOfStorages);
      for (DWORD j = 0; j < entries[i].NumberOfStorages; ++j)
        TRACE(TR_FILEOPS, "Query MSDfs();point to = \\\\%s\\%s\n",
              fioToNarrow(entries[i].Storage[j].ServerName).c_str(),
              fioToNarrow(entries[i].Storage[j].ShareName).c_str());
    }
  }
  fioDfsFree(entries);
  auto* t = static_cast<fioDfsTable*>(BXM_ALLOC(sizeof(fioDfsTable)));
  auto* data = static_cast<uint8_t*>(BXM_ALLOC(bytes.size()));
  if (!t || !data) {
    if (t) BXM_FREE(t);
    if (data) BXM_FREE(data);
    return RC_NO_MEMORY;
  }
  std::memcpy(data, bytes.data(), bytes.size());
  t->data = data;
  t->size = bytes.size();
  t->state = 1;
  t->counter = 0;
  t->junctions = junctions;
  *table = t;
  return 0;
}

void fioFreeDfsTable(fioDfsTable* table) {
  if (!table) return;
  BXM_FREE(table->data);
  BXM_FREE(table);
}

int fioNextDfsName(fioDfsTable* t, const char* serverName, char* out, int* kind) {
  if (out) out[0] = '\0';
  if (kind) *kind = 0;
  if (!t || !out) return RC_FINISHED;
  std::string server = getName(t->data + 8), share = getName(t->data + 8 + DFS_NAME_FIELD);
  auto give = [&](const std::string& s, int k) {
    size_t n = s.size() < DFS_NAME_FIELD ? s.size() : DFS_NAME_FIELD;
    std::memcpy(out, s.data(), n);
    out[n] = '\0';
    if (kind) *kind = k;
  };
  if (!serverName || st()->strICmp(server.c_str(), serverName) != 0) {
    t->state = 1;
    t->counter = 0;
    return RC_FINISHED;
  }
  if (t->state == 1) {
    give(share, 1);
    t->state = 3;
    t->counter = 0;
    return RC_DATA_PRESENT;
  }
  if (t->counter >= t->junctions) {
    t->counter = 0;
    return RC_FINISHED;
  }
  // Walk to the junction whose number is the counter.
  size_t at = DFS_TABLE_HEAD_SIZE;
  for (uint32_t i = 0; i < t->counter && at + 4 <= t->size; ++i)
    at += 4 + DFS_NAME_FIELD + (size_t)getU32(t->data + at) * DFS_STORAGE_SIZE;
  if (at + 4 + DFS_NAME_FIELD > t->size) {
    t->counter = 0;
    return RC_FINISHED;
  }
  std::string path = getName(t->data + at + 4);
  give(share + "\\" + lower(lastComponent(path)), 2);
  ++t->counter;
  return t->counter >= t->junctions ? RC_FINISHED : RC_DATA_PRESENT;
}

// ---- volume mount points ----

int IsNewMountLoop(const fioMountPoint* list, const char* mountPath, const char* volumeName,
                   const char* rootVolume) {
  if (!mountPath || !volumeName) return 1;
  if (rootVolume && st()->strICmp(volumeName, rootVolume) == 0) {
    TRACE_LOG_ERROR(TR_FS, "IsNewMountLoop(): New mount point %s mapped to the root drive. End querying.\n",
                    mountPath);
    return 1;
  }
  for (const fioMountPoint* e = list; e; e = e->next) {
    if (st()->strICmp(e->volumeName, volumeName) != 0) continue;
    std::string path = lower(mountPath), known = lower(e->mountPath);
    if (path.find(known) != std::string::npos) {
      TRACE_LOG_ERROR(TR_FS, "IsNewMountLoop(): New mount point %s mapped to a nested root. End querying.\n",
                      mountPath);
      return 1;
    }
  }
  return 0;
}

void QueryVolMountPoints(fioMountPoint** list, const char* rootPath, void* search, const char* rootVolume) {
  fioGlobalRec* g = fioGetSubSysGlobal();
  auto first = fioFn<fnFindFirstVolumeMountPoint>(g->FindFirstVolumeMountPoint);
  auto next = fioFn<fnFindNextVolumeMountPoint>(g->FindNextVolumeMountPoint);
  auto close = fioFn<fnFindVolumeMountPointClose>(g->FindVolumeMountPointClose);
  auto volName = fioFn<fnGetVolumeNameForVolumeMountPoint>(g->GetVolumeNameForVolumeMountPoint);
  if (!list || !rootPath || !first || !next || !close || !volName) return;
  HANDLE h = search ? static_cast<HANDLE>(search) : INVALID_HANDLE_VALUE;
  char name[MAX_PATH + 1];
  for (bool started = h != INVALID_HANDLE_VALUE;; started = true) {
    BOOL ok;
    if (!started) {
      h = first(rootPath, name, sizeof name);
      ok = h != INVALID_HANDLE_VALUE;
    } else {
      ok = next(h, name, sizeof name);
    }
    if (!ok) {
      DWORD err = GetLastError();
      if (err != ERROR_NO_MORE_FILES) {
        if (!started) TRACE_LOG_ERROR(TR_FS, "QueryVolMountPoints(%s): FindFirstVolumeMountPoint: Win32 RC=%d\n",
                                      rootPath, (int)err);
        else TRACE_LOG_ERROR(TR_FS, "QueryVolMountPoints(%s): FindNextVolumeMountPoint: Win32 RC=%d\n", rootPath,
                             (int)err);
      }
      if (h != INVALID_HANDLE_VALUE) close(h);
      return;
    }
    // One backslash at the end, as the volume functions take it.
    std::string mountName = name;
    while (!mountName.empty() && mountName.back() == '\\') mountName.pop_back();
    std::string mountPath = std::string(rootPath) + mountName + "\\";
    char volume[MNT_VOLUME_SIZE] = {};
    if (mountPath.size() >= MNT_PATH_SIZE || !volName(mountPath.c_str(), volume, sizeof volume)) {
      TRACE_LOG_ERROR(TR_FS, "QueryVolMountPoints(): GetVolumeNameForVolumeMountPoint for %s: Win32 RC=%d\n",
                      mountPath.c_str(), (int)GetLastError());
      TRACE_LOG_ERROR(TR_FS, "QueryVolMountPoints(): Volume mount points are skipped.\n");
      close(h);
      return;
    }
    if (IsNewMountLoop(*list, mountPath.c_str(), volume, rootVolume)) {
      close(h);
      return;
    }
    auto* e = static_cast<fioMountPoint*>(BXM_ALLOC(sizeof(fioMountPoint)));
    if (!e) {
      TRACE_LOG_ERROR(TR_FS, "QueryVolMountPoints(): No memory to allocate new mount point entry.\n");
      close(h);
      return;
    }
    std::memset(e, 0, sizeof *e);
    std::memcpy(e->mountPath, mountPath.c_str(), mountPath.size());
    std::memcpy(e->volumeName, volume, strnlen(volume, MNT_VOLUME_SIZE - 1));
    e->next = *list;
    *list = e;
    DWORD flags = 0;
    if (GetVolumeInformationA(mountPath.c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
        (flags & FILE_SUPPORTS_REPARSE_POINTS))
      QueryVolMountPoints(list, e->mountPath, nullptr, e->volumeName);
  }
}

void fioFreeMountPoints(fioMountPoint* list) {
  while (list) {
    fioMountPoint* n = list->next;
    BXM_FREE(list);
    list = n;
  }
}
