// quorix: the cluster resource library of the resource type "QVT Server".
//
// The resource monitor loads it, calls Startup and drives each resource
// through the function table.  Bringing a resource online starts the backup
// server's service with "-k <ServerKey> -c <map name>" and then tells the
// server through a request channel of four named objects what the cluster
// does: "<map>.SharedMem" (2,048-byte page-file mapping; the first 8 bytes
// are the request block: the marker word, then the request code, both
// 32-bit little-endian), "<map>.Mutex" (guards the block), "<map>.ExecEvent"
// (set by us when a request stands) and "<map>.DoneEvent" (set by the
// server when it has dealt with it).
//
// 64-bit notes: the resource identifier is the entry's 64-bit address; the
// map name carries it as an unsigned decimal number of up to 20 digits, the
// log inserts (%1!u!, 32-bit) its low 32 bits.  The function table's size
// field is 88 (eleven 8-byte entries; 44 with 4-byte pointers).
#include "quorix.h"
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <vector>
#include "orvawin.h"
#include "win/wincluster.h"

namespace {

// Every string here belongs to the block that holds it and is released by
// ResUtilFreeParameterBlock; a null pointer means the property has no value. The resource utility
// calls reach the fields by the byte offsets in kPrivateProperties.
struct ServerParams {
  LPWSTR Service;
  LPWSTR ServerKey;
  LPWSTR ConsoleLogFile;
  DWORD LogToFile;
};

// The row with the null name ends the table. Row order matters: OnlineThread names a missing
// service by row 0 and a missing key by row 1, and enumeration lists the names in this order.
const RESUTIL_PROPERTY_ITEM kPrivateProperties[] = {
    {u"Service", nullptr, CLUSPROP_FORMAT_SZ, 0, 0, 0, 0, offsetof(ServerParams, Service)},
    {u"ServerKey", nullptr, CLUSPROP_FORMAT_SZ, 0, 0, 0, 0, offsetof(ServerParams, ServerKey)},
    {u"ConsoleLogFile", nullptr, CLUSPROP_FORMAT_SZ, 0, 0, 0, 0, offsetof(ServerParams, ConsoleLogFile)},
    {nullptr, nullptr, 0, 0, 0, 0, 0, 0},
};

// OnlineThread refuses map names of 256 characters or more, so the longest is 255. With the dot
// and a nine-letter suffix an object name has at most 265 characters, well under kObjectNameChars.
constexpr size_t kMapNameChars = 256;  // with the terminator
constexpr size_t kObjectNameChars = 512;

// One entry stands for one opened resource, and its address is the identifier the cluster hands
// back. It is built by placement new in GlobalAlloc memory, so it must go through freeEntry and
// never through delete.
struct ResourceEntry {
  // Holds the entry's own address from the end of Open until Close; checkId accepts an identifier
  // only on this match.
  ResourceEntry* self;
  ServerParams params;
  HKEY parametersKey;
  RESOURCE_HANDLE resourceHandle;
  // Null until a first start succeeds. Read it through serviceHandle, since StartServerService
  // replaces it under handleLock while polls may run on other threads.
  SC_HANDLE service;
  LPWSTR name;
  CLUS_WORKER worker;
  std::atomic<DWORD> state;  // set by the monitor's threads and the worker
  // Written by OnlineThread under exchangeLock before CreateSharedMemory derives the four object
  // names from it.
  WCHAR mapName[kMapNameChars];
  HANDLE doneEvent, execEvent, mutex, mapping;
  // Two words: view[0] takes the marker and view[1] the request code. Volatile, because another
  // process reads what is written here.
  volatile DWORD* view;
  // Not shared with the server: the parameter block against a set while the
  // online thread reads it, the handles against their replacement, and one
  // exchange at a time, so that two requests never share the block and a
  // late answer cannot be taken for the next request's.
  std::mutex paramsLock;
  std::mutex handleLock;
  std::timed_mutex exchangeLock;
  std::vector<SC_HANDLE> retiredServices;  // of earlier starts, closed at Close
};

// Guards the two callback pointers below. Users copy a pointer out under the lock and call it
// after letting go, so a callback never runs with this lock held.
std::mutex gCallbacksLock;
PLOG_EVENT_ROUTINE gLogEvent;
PSET_RESOURCE_STATUS_ROUTINE gSetResourceStatus;

// The arguments pass through a C variadic call, so each must be a plain pointer or 32-bit number
// matching its insert; a string object has to be given as c_str(). Until Startup has stored a
// callback, lines are dropped.
template <class... A>
void logLine(RESOURCE_HANDLE h, LPCWSTR format, A... args) {
  PLOG_EVENT_ROUTINE log;
  {
    std::lock_guard<std::mutex> g(gCallbacksLock);
    log = gLogEvent;
  }
  if (log) log(h, LOG_ERROR, format, args...);
}

// Keeps the low 32 bits only: an entry at 0x100004242 is logged as 16962 (0x4242).
DWORD idNumber(RESID id) { return (DWORD)(uintptr_t)id; }

// Null: the line on standard output; an identifier whose entry does not
// point to itself: the log line.  Either way no entry.
ResourceEntry* checkId(RESID id, const char* outLine, LPCWSTR logText) {
  if (!id) {
    printf(outLine, (unsigned long long)(uintptr_t)id);
    // Standard output may be fully buffered when it is redirected; the flush makes the line appear
    // at once.
    fflush(stdout);
    return nullptr;
  }
  auto* e = static_cast<ResourceEntry*>(id);
  if (e->self != e) {
    logLine(nullptr, logText, idNumber(id));
    return nullptr;
  }
  return e;
}

// Turns a property without a value into an empty string, so that callers need no null check of
// their own.
std::u16string text(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// Returns a copy made under the lock, because a set may free and replace the entry's string as
// soon as the lock is gone.
std::u16string serviceName(ResourceEntry* e) {
  std::lock_guard<std::mutex> g(e->paramsLock);
  return text(e->params.Service);
}

// The lock covers only the fetch. The handle stays usable afterwards because a replaced one moves
// to retiredServices and is not closed before Close.
SC_HANDLE serviceHandle(ResourceEntry* e) {
  std::lock_guard<std::mutex> g(e->handleLock);
  return e->service;
}

// Placement new needs the explicit destructor call, which releases the vector's storage;
// GlobalFree alone would only return the entry's own memory.
void freeEntry(ResourceEntry* e) {
  e->~ResourceEntry();
  GlobalFree(e);
}

// ---- the request channel ----

void closeHandleIf(HANDLE& h) {
  if (h) CloseHandle(h);
  h = nullptr;
}

// Callers hold the exchange lock.
void closeChannel(ResourceEntry* e) {
  // Each step copes with a null, so this also clears up after a CreateSharedMemory that stopped
  // half way, and a second call does nothing.
  closeHandleIf(e->mutex);
  closeHandleIf(e->execEvent);
  closeHandleIf(e->doneEvent);
  if (e->mapping) {
    if (e->view) UnmapViewOfFile(const_cast<DWORD*>(e->view));
    e->view = nullptr;
    closeHandleIf(e->mapping);
  }
}

// Joins map name and suffix: "SRV1.4096" and "Mutex" give "SRV1.4096.Mutex".
std::u16string objectName(const ResourceEntry* e, const char16_t* suffix) {
  std::u16string n = e->mapName;
  n += u'.';
  n += suffix;
  if (n.size() >= kObjectNameChars) n.resize(kObjectNameChars - 1);
  return n;
}

// Returns 0 or 1, not a system error code. On failure the objects made so far stay in the entry
// until the next closeChannel. An object that already exists under its name is opened, which is
// how a server started earlier ends up on the same channel.
DWORD CreateSharedMemory(ResourceEntry* e) {
  std::lock_guard<std::timed_mutex> g(e->exchangeLock);
  // The objects of an earlier online are let go before they are replaced.
  closeChannel(e);
  e->mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kRequestChannelBytes,
                                  objectName(e, u"SharedMem").c_str());
  if (!e->mapping) return 1;
  e->view = static_cast<volatile DWORD*>(MapViewOfFile(e->mapping, FILE_MAP_WRITE, 0, 0, kRequestBlockBytes));
  if (!e->view) return 1;
  e->mutex = CreateMutexW(nullptr, FALSE, objectName(e, u"Mutex").c_str());
  if (!e->mutex) return 1;
  // Both events reset themselves when one wait is satisfied and start unsignalled, so a single
  // SetEvent stands for a single request or answer.
  e->execEvent = CreateEventW(nullptr, FALSE, FALSE, objectName(e, u"ExecEvent").c_str());
  e->doneEvent = CreateEventW(nullptr, FALSE, FALSE, objectName(e, u"DoneEvent").c_str());
  if (!e->execEvent || !e->doneEvent) return 1;
  return 0;
}

void CloseSharedMemory(ResourceEntry* e) {
  std::lock_guard<std::timed_mutex> g(e->exchangeLock);
  closeChannel(e);
}

// An abandoned mutex is owned by the waiter just like a free one, here after a server died holding
// it. Its leftovers in the block do no harm, as each request rewrites both words.
bool obtained(DWORD wait) { return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED; }

// Gives the service's error code if it does not verify, 1 if the channel is missing or a wait runs
// out, and 0 once the server has answered. The waits add up to at most 250 + 250 + 60,000 + 250
// ms, so a call can block its thread for about a minute.
DWORD ExecServerRequest(DWORD code, ResourceEntry* e) {
  if (!e) return 0;
  // Verified before any lock or wait, so that a stopped server costs no minute of waiting for an
  // answer.
  DWORD status = ResUtilVerifyService(serviceHandle(e));
  if (status != ERROR_SUCCESS) {
    logLine(e->resourceHandle, u"ExecServerRequest: Verification of the '%1' service failed. Error: %2!u!.\n",
            serviceName(e).c_str(), status);
    return status;
  }
  // Another request of this resource in flight counts as a mutex not had.
  std::unique_lock<std::timed_mutex> exchange(e->exchangeLock, std::chrono::milliseconds(kMutexWaitMs));
  if (!exchange.owns_lock()) return 1;
  if (!e->mutex || !e->view || !e->execEvent || !e->doneEvent) return 1;
  if (!obtained(WaitForSingleObject(e->mutex, kMutexWaitMs))) return 1;
  // An answer that came after its request had given up is not this one's.
  WaitForSingleObject(e->doneEvent, 0);
  e->view[0] = kRequestMarker;
  e->view[1] = code;
  // Released before the event is set, so that the server, once woken, can take the mutex and read
  // the block.
  ReleaseMutex(e->mutex);
  SetEvent(e->execEvent);
  if (WaitForSingleObject(e->doneEvent, kAnswerWaitMs) != WAIT_OBJECT_0) return 1;
  // The server may signal the answer while it still holds the mutex; getting it once more means
  // the server has let go of the block before this request ends.
  if (!obtained(WaitForSingleObject(e->mutex, kMutexWaitMs))) return 1;
  ReleaseMutex(e->mutex);
  return 0;
}

BOOL CheckIsAlive(ResourceEntry* e) {
  DWORD status = ResUtilVerifyService(serviceHandle(e));
  if (status == ERROR_SUCCESS) return TRUE;
  logLine(e->resourceHandle, u"CheckIsAlive: Verification of the '%1' service failed. Error: %2!u!.\n",
          serviceName(e).c_str(), status);
  return FALSE;
}

// ---- starting the server ----

DWORD UpdateRegistry(ResourceEntry* e, const ServerParams& p) {
  // The key "SRV1" leads to "...\Server\SRV1\Service". The key is opened, not created, so a server
  // key without it ends here with an error.
  std::u16string path = u"SOFTWARE\\Velmar\\ORVA\\CurrentVersion\\Server\\";
  path += text(p.ServerKey);
  path += u"\\Service";
  HKEY key = nullptr;
  LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (status != ERROR_SUCCESS) {
    logLine(e->resourceHandle, u"UpdateRegistry: OpenKey '%1' failed. Error: %2!u!.\n", path.c_str(),
            (DWORD)status);
    return (DWORD)status;
  }
  std::u16string logFile = text(p.ConsoleLogFile);
  // The size is in bytes and includes the terminator: "C:\srv\console.log" has 18 characters,
  // which makes (18 + 1) * 2 = 38.
  status = RegSetValueExW(key, u"LogFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(logFile.c_str()),
                          (DWORD)((logFile.size() + 1) * sizeof(WCHAR)));
  if (status != ERROR_SUCCESS) {
    logLine(e->resourceHandle, u"UpdateRegistry: SetSzValue '%1' failed. Error: %2!u!.\n", logFile.c_str(),
            (DWORD)status);
  } else {
    DWORD v = p.LogToFile;
    status = RegSetValueExW(key, u"LogOutputToFile", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    if (status != ERROR_SUCCESS)
      logLine(e->resourceHandle, u"UpdateRegistry: SetDwValue '%1!u!' failed. Error: %2!u!.\n", v, (DWORD)status);
  }
  RegCloseKey(key);
  return (DWORD)status;
}

// Writes the log settings, then starts the service with the four arguments. On success, or if it
// was already running, the entry takes over the service handle, which the polls and the stop need;
// otherwise the handle is closed here.
DWORD StartServerService(ResourceEntry* e, const ServerParams& p, LPCWSTR mapName) {
  // The result is dropped on purpose of the flow: UpdateRegistry logs its own failures, and the
  // start goes on without the log settings.
  UpdateRegistry(e, p);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return GetLastError();
  SC_HANDLE service = OpenServiceW(manager, p.Service, SERVICE_ALL_ACCESS);
  if (!service) {
    DWORD status = GetLastError();
    CloseServiceHandle(manager);
    return status;
  }
  LPCWSTR args[4] = {u"-k", p.ServerKey, u"-c", mapName};
  DWORD status = ERROR_SUCCESS;
  // The error is read straight after the call, before another system call can overwrite it.
  if (!StartServiceW(service, 4, args)) status = GetLastError();
  if (status == ERROR_SUCCESS || status == ERROR_SERVICE_ALREADY_RUNNING) {
    std::lock_guard<std::mutex> g(e->handleLock);
    // A call on another thread may still use the old handle.
    if (e->service) e->retiredServices.push_back(e->service);
    e->service = service;
  } else {
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return status;
}

// The worker is ended first, so that it cannot start the service or change the state after the
// stop. An entry without a service handle has nothing to stop and counts as stopped.
DWORD StopServer(ResourceEntry* e) {
  ClusWorkerTerminate(&e->worker);
  DWORD status = ERROR_SUCCESS;
  if (SC_HANDLE s = serviceHandle(e)) status = ResUtilStopService(s);
  // A server that would not stop is not reported offline: the cluster
  // must not bring it online elsewhere while it still runs.
  e->state = status == ERROR_SUCCESS ? ClusterResourceOffline : ClusterResourceFailed;
  return status;
}

// Reads the properties, builds the channel, starts the server and posts the online request. The
// report begins as failed and one branch alone turns it to online; every path then runs through
// the same end, which frees the copy and reports once.
DWORD OnlineThread(PCLUS_WORKER, LPVOID param) {
  auto* e = static_cast<ResourceEntry*>(param);
  RESOURCE_STATUS report{ClusterResourceFailed, 1, 0, nullptr};
  ServerParams p{};
  LPWSTR failing = nullptr;
  DWORD status;
  {
    // One lock spans the read, the two checks and the copy, so that a set cannot change a string
    // between them.
    std::lock_guard<std::mutex> g(e->paramsLock);
    status = ResUtilGetPropertiesToParameterBlock(e->parametersKey, kPrivateProperties,
                                                  reinterpret_cast<LPBYTE>(&e->params), TRUE, &failing);
    // No row is marked required, but neither the service nor the key can
    // be done without.
    if (status == ERROR_SUCCESS && !e->params.Service) {
      status = ERROR_FILE_NOT_FOUND;
      failing = const_cast<LPWSTR>(kPrivateProperties[0].Name);
    } else if (status == ERROR_SUCCESS && !e->params.ServerKey) {
      status = ERROR_FILE_NOT_FOUND;
      failing = const_cast<LPWSTR>(kPrivateProperties[1].Name);
    }
    // The thread works on a copy: a set may replace the entry's strings.
    if (status == ERROR_SUCCESS)
      status = ResUtilDupParameterBlock(reinterpret_cast<LPBYTE>(&p), reinterpret_cast<const BYTE*>(&e->params),
                                        kPrivateProperties);
  }
  if (status != ERROR_SUCCESS) {
    logLine(e->resourceHandle, u"Unable to read the '%1' property. Error: %2!u!.\n", failing ? failing : u"",
            status);
    logLine(e->resourceHandle, u"Error %1!u! bringing resource online.\n", status);
  } else {
    // The entry's address keeps two resources with the same server key apart: key "SRV1" and an
    // entry at address 4096 give "SRV1.4096".
    std::string number = std::to_string((unsigned long long)(uintptr_t)e);
    std::u16string map = text(p.ServerKey) + u"." + std::u16string(number.begin(), number.end());
    if (map.size() >= kMapNameChars) {
      // The name would not fit the channel's names: refused, not cut.
      status = ERROR_INVALID_PARAMETER;
      logLine(e->resourceHandle, u"Error %1!u! bringing resource online.\n", status);
    } else {
      {
        // The scope ends before CreateSharedMemory, which takes the same lock; it is not
        // recursive, so holding it longer would block this thread on itself.
        std::lock_guard<std::timed_mutex> g(e->exchangeLock);
        std::char_traits<char16_t>::copy(e->mapName, map.c_str(), map.size() + 1);
      }
      logLine(e->resourceHandle, u"Value of MapName: '%1'.\n", map.c_str());
      status = CreateSharedMemory(e);
      if (status != 0) {
        logLine(e->resourceHandle, u"Unable to create shared memory: Error %1!u!.\n", status);
        logLine(e->resourceHandle, u"Error %1!u! bringing resource online.\n", status);
      } else {
        std::u16string logFile = text(p.ConsoleLogFile);
        logLine(e->resourceHandle, u"Value of ConsoleLogToFile property: '%1'.\n", logFile.c_str());
        logLine(e->resourceHandle, u"Value of LogToFile property: '%1!u!'.\n", p.LogToFile);
        logLine(e->resourceHandle, u"Value of ServiceName property: '%1'.\n", p.Service);
        logLine(e->resourceHandle, u"Value of ServerKey property: '%1'.\n", p.ServerKey);
        status = StartServerService(e, p, map.c_str());
        if (status == ERROR_SUCCESS || status == ERROR_SERVICE_ALREADY_RUNNING) {
          status = ERROR_SUCCESS;
          // The result does not count: a server that fails to answer delays the report by up to a
          // minute but still goes online.
          ExecServerRequest(kRequestOnline, e);
          report.ResourceState = ClusterResourceOnline;
        } else {
          logLine(e->resourceHandle, u"Error %1!u! bringing resource online.\n", status);
        }
      }
    }
  }
  // The copy starts out zeroed, so this one call serves every path, including those that failed
  // before it was filled.
  ResUtilFreeParameterBlock(reinterpret_cast<LPBYTE>(&p), nullptr, kPrivateProperties);
  PSET_RESOURCE_STATUS_ROUTINE setStatus;
  {
    std::lock_guard<std::mutex> g(gCallbacksLock);
    setStatus = gSetResourceStatus;
  }
  if (setStatus) setStatus(e->resourceHandle, &report);
  e->state = report.ResourceState;
  return status;
}

// ---- properties ----

DWORD ValidatePrivateProperties(ResourceEntry* e, const void* in, DWORD inSize, ServerParams* params) {
  // A property list begins with its 32-bit count, so fewer than four bytes cannot be one.
  if (!in || inSize < sizeof(DWORD)) return ERROR_INVALID_DATA;
  ServerParams local;
  ServerParams* block = params ? params : &local;
  *block = ServerParams{};
  DWORD status;
  {
    std::lock_guard<std::mutex> g(e->paramsLock);
    // The check starts from a copy of the current values, so the block ends up with the present
    // properties overlaid by those in the list.
    status = ResUtilDupParameterBlock(reinterpret_cast<LPBYTE>(block), reinterpret_cast<const BYTE*>(&e->params),
                                      kPrivateProperties);
  }
  if (status != ERROR_SUCCESS) {
    ResUtilFreeParameterBlock(reinterpret_cast<LPBYTE>(block), nullptr, kPrivateProperties);
    return status;
  }
  status = ResUtilVerifyPropertyTable(kPrivateProperties, nullptr, TRUE, in, inSize, reinterpret_cast<LPBYTE>(block));
  // Only the local block is freed here; after the check a caller's block stays filled, and the
  // caller must free it whatever the result.
  if (block == &local) ResUtilFreeParameterBlock(reinterpret_cast<LPBYTE>(&local), nullptr, kPrivateProperties);
  return status;
}

// The whole list is validated before anything is written, so one bad entry keeps the good ones
// from being stored as well. The key and the entry's block are then updated together under
// paramsLock.
DWORD SetPrivateProperties(ResourceEntry* e, const void* in, DWORD inSize) {
  ServerParams local{};
  DWORD status = ValidatePrivateProperties(e, in, inSize, &local);
  if (status != ERROR_SUCCESS) {
    ResUtilFreeParameterBlock(reinterpret_cast<LPBYTE>(&local), nullptr, kPrivateProperties);
    return status;
  }
  {
    std::lock_guard<std::mutex> g(e->paramsLock);
    status = ResUtilSetPropertyParameterBlock(e->parametersKey, kPrivateProperties, nullptr,
                                              reinterpret_cast<const BYTE*>(&local), in, inSize,
                                              reinterpret_cast<LPBYTE>(&e->params));
  }
  ResUtilFreeParameterBlock(reinterpret_cast<LPBYTE>(&local), nullptr, kPrivateProperties);
  if (status != ERROR_SUCCESS) return status;
  // The new values are stored either way; the different code tells the caller that a running
  // server keeps the old ones until the next online.
  DWORD state = e->state;
  if (state == ClusterResourceOnline || state == ClusterResourceOnlinePending) return ERROR_RESOURCE_PROPERTIES_STORED;
  return ERROR_SUCCESS;
}

// Shared by the resource and the type control call. With a short buffer the count returned is the
// size needed: 67 bytes for the 68-byte list give ERROR_MORE_DATA and 68.
DWORD enumProperties(PVOID out, DWORD outSize, LPDWORD returned) {
  DWORD got = 0, required = 0;
  DWORD status = ResUtilEnumProperties(kPrivateProperties, static_cast<LPWSTR>(out), outSize, &got, &required);
  if (returned) *returned = status == ERROR_MORE_DATA ? required : got;
  return status;
}

// ---- entry points ----

RESID WINAPI Open(LPCWSTR resourceName, HKEY resourceKey, RESOURCE_HANDLE resourceHandle) {
  HKEY parameters = nullptr;
  // Opens the key if it exists and creates it otherwise, so a resource without properties can be
  // opened too.
  LONG status = ClusterRegCreateKey(resourceKey, u"Parameters", 0, KEY_ALL_ACCESS, nullptr, &parameters, nullptr);
  if (status != ERROR_SUCCESS) {
    logLine(resourceHandle, u"Unable to open Parameters key. Error: %1!u!.\n", (DWORD)status);
    SetLastError((DWORD)status);
    return nullptr;
  }
  void* mem = GlobalAlloc(GPTR, sizeof(ResourceEntry));
  ResourceEntry* e = mem ? new (mem) ResourceEntry() : nullptr;
  DWORD error = ERROR_SUCCESS;
  if (!e) {
    error = GetLastError();
    logLine(resourceHandle, u"Unable to allocate resource entry structure. Error: %1!u!.\n", error);
  } else {
    size_t n = std::char_traits<char16_t>::length(resourceName ? resourceName : u"");
    // The memory comes zeroed and has room for n + 1 characters, so copying n of them leaves the
    // terminator in place.
    e->name = static_cast<LPWSTR>(GlobalAlloc(GPTR, (n + 1) * sizeof(WCHAR)));
    if (!e->name) {
      error = GetLastError();
      logLine(resourceHandle, u"Unable to allocate resource entry name. Error: %1!u!.\n", error);
      freeEntry(e);
      e = nullptr;
    } else if (n) {
      std::char_traits<char16_t>::copy(e->name, resourceName, n);
    }
  }
  if (!e) {
    // Any failed allocation ends here, whatever the code says.
    if (error == ERROR_SUCCESS) error = ERROR_NOT_ENOUGH_MEMORY;
    ClusterRegCloseKey(parameters);
    SetLastError(error);
    return nullptr;
  }
  e->self = e;
  e->resourceHandle = resourceHandle;
  e->parametersKey = parameters;
  e->state = ClusterResourceOffline;
  return e;
}

void WINAPI Close(RESID id) {
  ResourceEntry* e = checkId(id, "QvtSvrRsc: Close request for a nonexistent resource id %llu\n",
                             u"Close resource sanity check failed! ResourceId = %1!u!.\n");
  if (!e) return;
  // The cluster ends the online first; a worker still there would use the
  // entry after it is freed.
  ClusWorkerTerminate(&e->worker);
  if (e->parametersKey) ClusterRegCloseKey(e->parametersKey);
  e->parametersKey = nullptr;
  CloseSharedMemory(e);
  ResUtilFreeParameterBlock(reinterpret_cast<LPBYTE>(&e->params), nullptr, kPrivateProperties);
  if (e->service) CloseServiceHandle(e->service);
  for (SC_HANDLE s : e->retiredServices) CloseServiceHandle(s);
  e->retiredServices.clear();
  GlobalFree(e->name);
  e->self = nullptr;
  freeEntry(e);
}

// Starts the worker and returns at once; the outcome comes later through the status callback. A
// direct error means that no worker ran and no report will follow.
DWORD WINAPI Online(RESID id, LPHANDLE) {
  ResourceEntry* e = checkId(id, "QvtSvrRsc: Online request for a nonexistent resource id %llu.\n",
                             u"Online service sanity check failed! ResourceId = %1!u!.\n");
  if (!e) return ERROR_RESOURCE_NOT_FOUND;
  e->state = ClusterResourceOffline;
  // The entry has room for one worker, so an earlier one must have ended before the next is
  // created in its place.
  ClusWorkerTerminate(&e->worker);
  DWORD status = ClusWorkerCreate(&e->worker, OnlineThread, e);
  if (status != ERROR_SUCCESS) {
    e->state = ClusterResourceFailed;
    logLine(e->resourceHandle, u"Online: Unable to start thread, status %1!u!.\n", status);
    return status;
  }
  return ERROR_IO_PENDING;
}

// Stops the server within the call and returns the result itself, not ERROR_IO_PENDING.
DWORD WINAPI Offline(RESID id) {
  ResourceEntry* e = checkId(id, "QvtSvrRsc: Offline request for a nonexistent resource id %llu\n",
                             u"Offline resource sanity check failed! ResourceId = %1!u!.\n");
  if (!e) return ERROR_RESOURCE_NOT_FOUND;
  return StopServer(e);
}

void WINAPI Terminate(RESID id) {
  ResourceEntry* e = checkId(id, "QvtSvrRsc: Terminate request for a nonexistent resource id %llu\n",
                             u"Terminate resource sanity check failed! ResourceId = %1!u!.\n");
  if (!e) return;
  StopServer(e);
  // Terminate cannot fail: the resource is offline whatever the stop said.
  e->state = ClusterResourceOffline;
}

// The service check alone decides the answer. The request only tells the server of the poll, and
// its failure or timeout does not change the result.
BOOL WINAPI LooksAlive(RESID id) {
  ResourceEntry* e = checkId(id, "QvtSvrRsc: LooksAlive request for a nonexistent resource id %llu\n",
                             u"LooksAlive sanity check failed! ResourceId = %1!u!.\n");
  if (!e) return FALSE;
  BOOL alive = CheckIsAlive(e);
  ExecServerRequest(kRequestLooksAlive, e);
  return alive;
}

BOOL WINAPI IsAlive(RESID id) {
  ResourceEntry* e = checkId(id, "QvtSvrRsc: IsAlive request for a nonexistent resource id %llu\n",
                             u"IsAlive sanity check failed! ResourceId = %1!u!.\n");
  if (!e) return FALSE;
  BOOL alive = CheckIsAlive(e);
  ExecServerRequest(kRequestIsAlive, e);
  return alive;
}

DWORD WINAPI ResourceControl(RESID id, DWORD code, PVOID in, DWORD inSize, PVOID out, DWORD outSize,
                             LPDWORD returned) {
  ResourceEntry* e = checkId(id, "QvtSvrRsc: ResourceControl request for a nonexistent resource id %llu\n",
                             u"ResourceControl sanity check failed! ResourceId = %1!u!.\n");
  if (!e) return ERROR_RESOURCE_NOT_FOUND;
  switch (code) {
    case CLUSCTL_RESOURCE_UNKNOWN:
      if (returned) *returned = 0;
      return ERROR_SUCCESS;
    case CLUSCTL_RESOURCE_ENUM_PRIVATE_PROPERTIES:
      return enumProperties(out, outSize, returned);
    case CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES: {
      DWORD got = 0, required = 0;
      // Reads the key and not the entry's block, so it shows values stored since the last online.
      DWORD status = ResUtilGetAllProperties(e->parametersKey, kPrivateProperties, out, outSize, &got, &required);
      if (returned) *returned = status == ERROR_MORE_DATA ? required : got;
      return status;
    }
    case CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES:
      return ValidatePrivateProperties(e, in, inSize, nullptr);
    case CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES:
      return SetPrivateProperties(e, in, inSize);
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

// Speaks for the type and has no resource identifier, so there is no entry to check.
DWORD WINAPI ResourceTypeControl(LPCWSTR, DWORD code, PVOID, DWORD, PVOID out, DWORD outSize, LPDWORD returned) {
  switch (code) {
    case CLUSCTL_RESOURCE_TYPE_UNKNOWN:
      if (returned) *returned = 0;
      return ERROR_SUCCESS;
    case CLUSCTL_RESOURCE_TYPE_ENUM_PRIVATE_PROPERTIES:
      return enumProperties(out, outSize, returned);
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

// The entries are matched by position; the two nulls are the arbitrate and release calls, which
// this library does not offer.
CLRES_FUNCTION_TABLE gFunctionTable = {
    CLRES_V1_FUNCTION_SIZE,
    CLRES_VERSION_V1_00,
    {Open, Close, Online, Offline, Terminate, LooksAlive, IsAlive, nullptr, nullptr, ResourceControl,
     ResourceTypeControl},
};

// Ignores case for the letters a to z only. A shorter name differs at its terminator, as "QVT"
// does at index 3, so nothing is read beyond it; a longer one is caught by the final test.
bool isResourceType(LPCWSTR name) {
  static const char16_t kType[] = u"QVT Server";
  if (!name) return false;
  size_t i = 0;
  for (; kType[i]; ++i) {
    char16_t a = name[i], b = kType[i];
    if (a >= u'a' && a <= u'z') a = (char16_t)(a - u'a' + u'A');
    if (b >= u'a' && b <= u'z') b = (char16_t)(b - u'a' + u'A');
    if (a != b) return false;
  }
  return name[i] == u'\0';
}

}  // namespace

extern "C" {

QUORIX_EXPORT BOOL DllMain(HMODULE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(module);
  return TRUE;
}

// Checks the version range first, then the type name, and stores the callbacks only if both fit.
// The first pair stays in force, so a later call cannot redirect the reports of resources already
// open.
QUORIX_EXPORT DWORD Startup(LPCWSTR resourceType, DWORD minVersion, DWORD maxVersion,
                            PSET_RESOURCE_STATUS_ROUTINE setResourceStatus, PLOG_EVENT_ROUTINE logEvent,
                            PCLRES_FUNCTION_TABLE* functionTable) {
  if (minVersion > CLRES_VERSION_V1_00 || maxVersion < CLRES_VERSION_V1_00) return ERROR_REVISION_MISMATCH;
  if (!isResourceType(resourceType)) return ERROR_MOD_NOT_FOUND;
  {
    std::lock_guard<std::mutex> g(gCallbacksLock);
    if (!gLogEvent) {
      gLogEvent = logEvent;
      gSetResourceStatus = setResourceStatus;
    }
  }
  if (!functionTable) return ERROR_INVALID_PARAMETER;
  *functionTable = &gFunctionTable;
  return ERROR_SUCCESS;
}

}  // extern "C"
