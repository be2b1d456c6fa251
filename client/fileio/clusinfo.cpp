#include "clusinfo.h"
#include <mutex>
#include <vector>
#include "osinfo.h"

namespace {

typedef HANDLE (*OpenClusterFn)(LPCWSTR name);
typedef BOOL (*CloseClusterFn)(HANDLE cluster);
typedef DWORD (*GetClusterInformationFn)(HANDLE cluster, LPWSTR name, LPDWORD chars, void* info);

struct ClusFunctions {
  OpenClusterFn openCluster = nullptr;
  CloseClusterFn closeCluster = nullptr;
  GetClusterInformationFn getClusterInformation = nullptr;
  void* others[8] = {};
};
std::mutex gClusM;
ClusFunctions gClus;

const char* const kAlways[] = {"ClusterOpenEnum", "ClusterCloseEnum", "ClusterEnum", "OpenClusterResource",
                               "CloseClusterResource", "ClusterResourceControl"};
const char* const kNt5[] = {"BackupClusterDatabase", "RestoreClusterDatabase"};

}  // namespace

int clusLoadFunctions(HMODULE library) {
  ClusFunctions f;
  bool ok = library != nullptr;
  if (ok) {
    f.openCluster = reinterpret_cast<OpenClusterFn>(GetProcAddress(library, "OpenCluster"));
    f.closeCluster = reinterpret_cast<CloseClusterFn>(GetProcAddress(library, "CloseCluster"));
    f.getClusterInformation =
        reinterpret_cast<GetClusterInformationFn>(GetProcAddress(library, "GetClusterInformation"));
    ok = f.openCluster && f.closeCluster && f.getClusterInformation;
    size_t i = 0;
    for (const char* n : kAlways) ok = (f.others[i++] = reinterpret_cast<void*>(GetProcAddress(library, n))) && ok;
    if (psIsNT5())
      for (const char* n : kNt5) ok = (f.others[i++] = reinterpret_cast<void*>(GetProcAddress(library, n))) && ok;
  }
  std::lock_guard<std::mutex> g(gClusM);
  gClus = ok ? f : ClusFunctions{};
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
    running = QueryServiceStatus(s, &st) && st.dwCurrentState == SERVICE_RUNNING;
    CloseServiceHandle(s);
  }
  CloseServiceHandle(m);
  return running;
}

int clusGetClusterName(char* buffer, size_t size) {
  ClusFunctions f;
  {
    std::lock_guard<std::mutex> g(gClusM);
    f = gClus;
  }
  if (!buffer || size == 0) return ERROR_INVALID_PARAMETER;
  buffer[0] = '\0';
  if (!f.openCluster) return ERROR_PROC_NOT_FOUND;
  HANDLE c = f.openCluster(nullptr);
  if (!c) {
    DWORD e = GetLastError();
    return e ? (int)e : ERROR_INVALID_HANDLE;
  }
  std::vector<WCHAR> name;
  DWORD chars = 64;
  DWORD rc;
  for (;;) {
    try {
      name.assign(chars + 1, 0);
    } catch (...) {
      f.closeCluster(c);
      return 102;
    }
    DWORD have = chars + 1;
    rc = f.getClusterInformation(c, name.data(), &have, nullptr);
    if (rc != ERROR_MORE_DATA || have <= chars) break;
    chars = have;
  }
  f.closeCluster(c);
  if (rc != ERROR_SUCCESS) return (int)rc;
  int n = WideCharToMultiByte(CP_ACP, 0, name.data(), -1, buffer, (int)size, nullptr, nullptr);
  if (n <= 0) {
    // Too long for the buffer: what fits.
    std::vector<char> all((size_t)WideCharToMultiByte(CP_ACP, 0, name.data(), -1, nullptr, 0, nullptr, nullptr) + 1);
    WideCharToMultiByte(CP_ACP, 0, name.data(), -1, all.data(), (int)all.size(), nullptr, nullptr);
    size_t k = 0;
    for (; k + 1 < size && all[k]; ++k) buffer[k] = all[k];
    buffer[k] = '\0';
  }
  return 0;
}
