// The service control manager of the simulated host (winsvc.h).
//
// Per service the host directory holds "services/<name>/": "status" (the
// current status record, locked with flock), "log" (one line per reported
// status), "args" (StartService's arguments for the dispatcher) and
// "control" (the dispatcher's Unix socket) and "started" (the arguments of
// the last start that went ahead, kept for hostServiceStartArgs).  The record is written with
// plain system calls only, so the monitor process that StartService forks
// can record the end of the service without the parent's locks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "orva/host.h"
#include "procint.h"
// Not orvawin.h: its sockets are not these.
#include "win/wintypes.h"
#include "win/winerror.h"
#include "win/winbase.h"
#include "win/winsync.h"
#include "win/winthread.h"
#include "win/winreg.h"
#include "win/winsys.h"
#include "win/winsvc.h"

// Runs Windows-style services as ordinary processes, with the configuration in the registry and
// the run state in a small record file that controller, monitor and service processes share.
// Starting a service marks the record start-pending, forks a monitor that launches the program,
// and polls until the program's dispatcher has signed in. The dispatcher runs ServiceMain on a
// second thread and answers control requests on a Unix socket, while status reports update both
// the record and the in-process state. Updates of the record are read, changed and written under
// one file lock, and in-process state has its own mutex.
extern char** environ;

// Wide to ANSI text (textconv.cpp); fsint.h brings the socket layer along.
namespace orva::fs {
std::string textOut(std::u16string_view w);
}

namespace {

constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";
constexpr uint32_t kRecordMagic = 0x53565352;  // "RSVS"
// Bounds two waits: StartServiceA's for the dispatcher to connect, and ControlService's for the
// reply.
constexpr int kTimeoutMs = 30000;

// These bytes are the file format, so a change of layout makes existing status files unreadable.
// With 8-byte alignment the fields take 4+4+8+28+4+4+4 = 56 bytes; pad fills the tail, so no
// unnamed padding is written.
struct Record {
  uint32_t magic;
  uint32_t connected;  // the dispatcher has taken its socket
  // Stays 0 between StartServiceA's write and the moment the monitor or the dispatcher fills it
  // in; settle leaves such a record alone.
  int64_t pid;
  uint32_t st[7];      // SERVICE_STATUS in order
  uint32_t startGen;   // StartService calls so far
  uint32_t connectGen; // the start whose dispatcher connected
  uint32_t pad;
};

// Folds ASCII letters only, whatever the locale, so "Spooler" and "SPOOLER" share one directory.
// Other bytes pass unchanged.
std::string lowerName(const std::string& s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return r;
}

// Creates the directories as a side effect, so a mere status query makes them too. The mkdir
// results are ignored because an existing directory is the normal case.
std::string serviceDir(const std::string& name) {
  std::string d = hostPath("services");
  mkdir(d.c_str(), 0700);
  d += "/" + lowerName(name);
  mkdir(d.c_str(), 0700);
  return d;
}

// Stands in for a record that is absent or unreadable and is the base of a new start's record; the
// pid and both counters are zero.
Record stoppedRecord() {
  Record r{};
  r.magic = kRecordMagic;
  r.st[0] = SERVICE_WIN32_OWN_PROCESS;
  r.st[1] = SERVICE_STOPPED;
  return r;
}

// ---- the record, with system calls only ----
int lockRecord(const char* path) {
  // Creates the file when absent, so there is something to lock before the first record exists.
  // The flock belongs to this open, so two threads of one process exclude each other as well.
  int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The helpers below accept -1: reading gives a stopped record, writing and unlocking do nothing.
  if (fd < 0) return -1;
  while (flock(fd, LOCK_EX) < 0 && errno == EINTR) {
  }
  return fd;
}

void unlockRecord(int fd) {
  if (fd >= 0) ::close(fd);  // closing lets go of the lock
}

// A newly created, empty file gives a short read and therefore counts as a stopped service, as
// does a wrong magic.
Record readRecord(int fd) {
  Record r{};
  if (fd < 0 || pread(fd, &r, sizeof r, 0) != (ssize_t)sizeof r || r.magic != kRecordMagic) return stoppedRecord();
  return r;
}

// Overwrites in place. Replacing the file by rename would leave waiting processes with a lock on
// the old inode.
void writeRecord(int fd, const Record& r) {
  if (fd >= 0) {
    ssize_t w = pwrite(fd, &r, sizeof r, 0);
    (void)w;
  }
}

// hostServiceStatusLog parses this line with the same format, so the two must change together. The
// longest line has 62 characters of labels, 70 digits and up to 20 for the pid, well under 256.
// One append write per line keeps the lines of different processes apart.
void appendLog(const char* path, const Record& r) {
  char line[256];
  int n = snprintf(line, sizeof line, "type=%u state=%u accepts=%u win32=%u specific=%u checkpoint=%u hint=%u pid=%lld\n",
                   r.st[0], r.st[1], r.st[2], r.st[3], r.st[4], r.st[5], r.st[6], (long long)r.pid);
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t w = ::write(fd, line, (size_t)n);
  (void)w;
  ::close(fd);
}

// The end of a process that did not report stopped.
void recordAborted(Record& r, const char* logPath) {
  // Changes the caller's copy and writes the log line; the caller holds the lock and must write
  // the record itself. The pid and the start counters stay, so a waiting StartServiceA can still
  // see that its dispatcher had connected.
  r.st[1] = SERVICE_STOPPED;
  r.st[2] = 0;
  r.st[3] = ERROR_PROCESS_ABORTED;
  r.st[4] = 0;
  r.st[5] = 0;
  r.st[6] = 0;
  r.connected = 0;
  appendLog(logPath, r);
}

bool alive(int64_t pid) {
  if (pid <= 0) return false;
  // Only ESRCH proves the process is gone; a permission error means that it exists.
  if (kill((pid_t)pid, 0) != 0 && errno == ESRCH) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/%lld/stat", (long long)pid);
  FILE* f = fopen(path, "r");
  if (!f) return false;
  char buf[512];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  // The signal probe also succeeds for a zombie, so the state letter decides. The command name may
  // itself contain ')', hence the last one: in "12 (a) b) Z 1" the letter two places after it is
  // Z. Text that doesn't parse counts as alive.
  const char* p = strrchr(buf, ')');
  return !(p && p[1] == ' ' && (p[2] == 'Z' || p[2] == 'X'));
}

struct Paths {
  // dir must stay the first member: members are initialised in declaration order and the others
  // are built from it. Constructing a Paths creates the service's directory.
  std::string dir, status, log, args, control, started;
  explicit Paths(const std::string& name)
      : dir(serviceDir(name)), status(dir + "/status"), log(dir + "/log"), args(dir + "/args"),
        control(dir + "/control"), started(dir + "/started") {}
};

// The record now: a service whose process has gone without reporting
// stopped is recorded stopped with ERROR_PROCESS_ABORTED.
Record settle(const Paths& p) {
  // The lock spans the read and the write, so two observers of the same dead process don't both
  // log its end.
  int fd = lockRecord(p.status.c_str());
  Record r = readRecord(fd);
  // A pid of 0 means that a start is under way and its process is not yet known, which must not be
  // taken for a death.
  if (r.st[1] != SERVICE_STOPPED && r.pid && !alive(r.pid)) {
    recordAborted(r, p.log.c_str());
    writeRecord(fd, r);
  }
  unlockRecord(fd);
  return r;
}

// A Unix socket address for a path; long paths go through the directory's
// descriptor (dirFd, closed by the caller).
bool socketAddress(const std::string& path, sockaddr_un* a, int* dirFd) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  *dirFd = -1;
  // Strictly less, to leave room for the terminating NUL.
  if (path.size() < sizeof a->sun_path) {
    memcpy(a->sun_path, path.c_str(), path.size() + 1);
    return true;
  }
  size_t slash = path.rfind('/');
  *dirFd = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (*dirFd < 0) return false;
  // With descriptor 7 this gives "/proc/self/fd/7/control", 23 characters however deep the
  // directory lies. The name resolves through the descriptor, so the caller may close it only
  // after bind or connect.
  std::string alt = "/proc/self/fd/" + std::to_string(*dirFd) + path.substr(slash);
  if (alt.size() >= sizeof a->sun_path) return false;
  memcpy(a->sun_path, alt.c_str(), alt.size() + 1);
  return true;
}

// The time limit covers the whole transfer, not each read, so a peer that sends a byte at a time
// can't extend it. False on timeout, on error, or when the peer closes before n bytes have come.
bool readFull(int fd, void* buf, size_t n, int ms) {
  auto* b = static_cast<char*>(buf);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (n) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd pf{fd, POLLIN, 0};
    int k = poll(&pf, 1, left);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    ssize_t r = ::read(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= (size_t)r;
  }
  return true;
}

bool writeFull(int fd, const void* buf, size_t n) {
  auto* b = static_cast<const char*>(buf);
  while (n) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
    // process. It needs send, so this helper works on sockets only.
    ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= (size_t)w;
  }
  return true;
}

// ---- handles ----
constexpr uint32_t kHandleMagic = 0x48435353;  // "SSCH"
// Both kinds of SC_HANDLE point to one of these, allocated by the open and create calls and freed
// by CloseServiceHandle. The name is empty for a manager and otherwise keeps the caller's
// spelling.
struct ScHandle {
  uint32_t magic = kHandleMagic;
  bool manager;
  std::string name;
};

// Also checks the kind, so a manager handle given to a service call comes back null and the
// callers report ERROR_INVALID_HANDLE.
ScHandle* asHandle(SC_HANDLE h, bool manager) {
  auto* s = static_cast<ScHandle*>(h);
  if (!s || s->magic != kHandleMagic || s->manager != manager) return nullptr;
  return s;
}

std::string keyPath(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

// The service's key, when it is a service (it has a Type).
HKEY openServiceKey(const std::string& name, REGSAM sam) {
  // On success the caller owns the key and must close it.
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath(name).c_str(), 0, sam, &k) != ERROR_SUCCESS) return nullptr;
  DWORD type = 0, v = 0, size = sizeof v;
  if (RegQueryValueExA(k, "Type", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS) {
    RegCloseKey(k);
    return nullptr;
  }
  return k;
}

// A value that is absent, unreadable or not a REG_DWORD gives the default, so a service without
// DeleteFlag reads as unmarked.
DWORD readDword(HKEY k, const char* name, DWORD dflt) {
  DWORD type = 0, v = 0, size = sizeof v;
  if (RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    return dflt;
  return v;
}

std::string readText(HKEY k, const char* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(k, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size == 0) return {};
  std::string v(size, '\0');
  if (RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(v.data()), &size) != ERROR_SUCCESS) return {};
  // The stored size normally counts the terminator, which must not become part of the string;
  // strnlen also copes with a value stored without one.
  v.resize(strnlen(v.data(), size));
  return v;
}

// Works depth first, because RegDeleteKeyA does not remove a key that still has subkeys.
void deleteTree(HKEY parent, const std::string& sub) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(parent, sub.c_str(), 0, KEY_ALL_ACCESS, &k) == ERROR_SUCCESS) {
    for (;;) {
      char name[256];
      DWORD n = sizeof name;
      // Index 0 each time: once a subkey is deleted, the next one takes its place.
      if (RegEnumKeyExA(k, 0, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      deleteTree(k, name);
      HKEY probe = nullptr;
      // A subkey that survived would come up at index 0 again and the loop would never end, so its
      // continued existence stops the enumeration.
      if (RegOpenKeyExA(k, name, 0, KEY_READ, &probe) == ERROR_SUCCESS) {
        RegCloseKey(probe);
        break;  // could not be removed
      }
    }
    RegCloseKey(k);
  }
  RegDeleteKeyA(parent, sub.c_str());
}

// rmdir succeeds only on an empty directory, so the files go first. The next Paths for the name
// creates the directory again.
void removeFiles(const Paths& p) {
  unlink(p.status.c_str());
  unlink(p.log.c_str());
  unlink(p.args.c_str());
  unlink(p.started.c_str());
  unlink(p.control.c_str());
  rmdir(p.dir.c_str());
}

// A stopped service marked for deletion goes now.
bool finishDelete(const std::string& name) {
  // Deletion is deferred while a service runs. Create, open, close and delete all call this, so
  // the first of them after the stop completes it. False covers both an unmarked service and one
  // still running.
  HKEY k = openServiceKey(name, KEY_READ);
  if (!k) return false;
  bool marked = readDword(k, "DeleteFlag", 0) != 0;
  RegCloseKey(k);
  if (!marked) return false;
  Paths p(name);
  // settle comes first so that a service whose process died counts as stopped and doesn't hold up
  // its deletion.
  if (settle(p).st[1] != SERVICE_STOPPED) return false;
  deleteTree(HKEY_LOCAL_MACHINE, keyPath(name));
  removeFiles(p);
  return true;
}

// Lets a BOOL function set the error and return FALSE in one statement.
bool fail(DWORD e) {
  SetLastError(e);
  return false;
}

// ---- the dispatcher of this process ----
constexpr uint32_t kStatusMagic = 0x54535353;  // "SSST"
// One per process, and its address serves as the status handle. The mutex guards active, name,
// handler and last; the two atomics are polled by the dispatcher without it.
struct Dispatch {
  uint32_t magic = kStatusMagic;
  std::mutex m;
  bool active = false;
  std::string name;
  LPHANDLER_FUNCTION handler = nullptr;
  // Start-pending until ServiceMain reports something, so refusal turns away controls that arrive
  // earlier.
  SERVICE_STATUS last{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> mainDone{false};
};
Dispatch gD;

// argv points into the strings of args, so args must not grow once argv is filled. After
// CreateThread succeeds, the new thread owns the object and deletes it.
struct MainArgs {
  LPSERVICE_MAIN_FUNCTIONA fn;
  std::vector<std::string> args;
  std::vector<char*> argv;
};

DWORD serviceMainThread(LPVOID p) {
  auto* a = static_cast<MainArgs*>(p);
  // The count comes from args, because argv has one more entry, its closing null.
  a->fn((DWORD)a->args.size(), a->argv.data());
  delete a;
  gD.mainDone = true;
  return 0;
}

// Whether the last status takes the control: 0 or the error.
DWORD refusal(const SERVICE_STATUS& s, DWORD control) {
  // The state is judged before the control, so a pending service refuses even an interrogate and a
  // stopped one gives ERROR_SERVICE_NOT_ACTIVE whatever the code.
  switch (s.dwCurrentState) {
    case SERVICE_START_PENDING:
    case SERVICE_STOP_PENDING:
    case SERVICE_CONTINUE_PENDING:
    case SERVICE_PAUSE_PENDING:
      return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    case SERVICE_STOPPED:
      return ERROR_SERVICE_NOT_ACTIVE;
    default:
      break;
  }
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return (s.dwControlsAccepted & SERVICE_ACCEPT_STOP) ? 0 : ERROR_INVALID_SERVICE_CONTROL;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return (s.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE) ? 0 : ERROR_INVALID_SERVICE_CONTROL;
    case SERVICE_CONTROL_SHUTDOWN:
      return (s.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) ? 0 : ERROR_INVALID_SERVICE_CONTROL;
    case SERVICE_CONTROL_INTERROGATE:
      return 0;
    default:
      // User-defined codes need no accept bit: 128 passes, 127 is invalid.
      return control >= 128 && control <= 255 ? 0 : ERROR_INVALID_SERVICE_CONTROL;
  }
}

void serveControl(int fd) {
  DWORD control = 0;
  // Requests are served one after another on the dispatcher's thread, so a client that connects
  // and sends nothing delays the others by at most five seconds.
  if (!readFull(fd, &control, sizeof control, 5000)) return;
  SERVICE_STATUS s;
  LPHANDLER_FUNCTION h;
  {
    // The copies let the handler run without the mutex. A handler usually calls SetServiceStatus,
    // which takes the same non-recursive mutex and would deadlock.
    std::lock_guard<std::mutex> g(gD.m);
    s = gD.last;
    h = gD.handler;
  }
  DWORD err = refusal(s, control);
  if (!err && !h) err = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if (!err) {
    h(control);
    std::lock_guard<std::mutex> g(gD.m);
    // Read again so that the reply carries the status the handler has just reported.
    s = gD.last;
  }
  // Eight 32-bit words, 32 bytes: the error first, then the status in the order of Record::st.
  // ControlService reads the same layout.
  DWORD reply[8] = {err, s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                    s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint};
  writeFull(fd, reply, sizeof reply);
}

// Splits at NUL bytes and keeps empty arguments: "a\0\0b\0" gives "a", "" and "b". An absent file
// gives an empty list.
std::vector<std::string> readArgs(const std::string& path) {
  std::vector<std::string> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  fclose(f);
  size_t i = 0;
  while (i < all.size()) {
    size_t z = all.find('\0', i);
    if (z == std::string::npos) z = all.size();
    out.push_back(all.substr(i, z - i));
    i = z + 1;
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------- manager --

SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD) {
  if (DWORD e = hostFaultHit("OpenSCManager")) return SetLastError(e), nullptr;
  if (machine && *machine) {
    const char* m = machine;
    while (*m == '\\') ++m;
    // Null, empty or this host's own name is accepted, with or without leading backslashes and in
    // any case.
    if (strcasecmp(m, hostComputerName().c_str()) != 0) return SetLastError(ERROR_BAD_NETPATH), nullptr;
  }
  if (database && *database && strcasecmp(database, "ServicesActive") != 0)
    return SetLastError(ERROR_DATABASE_DOES_NOT_EXIST), nullptr;
  return new ScHandle{kHandleMagic, true, {}};
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR displayName, DWORD, DWORD serviceType,
                         DWORD startType, DWORD errorControl, LPCSTR binaryPath, LPCSTR, LPDWORD, LPCSTR,
                         LPCSTR serviceStartName, LPCSTR) {
  if (DWORD e = hostFaultHit("CreateService")) return SetLastError(e), nullptr;
  if (!asHandle(manager, true)) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
  // The name becomes both a registry key and a directory name, so separators would lead to another
  // place. 256 characters pass, 257 don't.
  if (!name || !*name || strchr(name, '\\') || strchr(name, '/') || strlen(name) > 256)
    return SetLastError(ERROR_INVALID_NAME), nullptr;
  if ((serviceType & ~SERVICE_INTERACTIVE_PROCESS) != SERVICE_WIN32_OWN_PROCESS || startType > SERVICE_DISABLED ||
      !binaryPath || !*binaryPath)
    return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
  // Frees a name whose service is marked for deletion and has stopped. If it still runs, the key
  // remains and the next check reports ERROR_SERVICE_EXISTS.
  finishDelete(name);
  if (HKEY k = openServiceKey(name, KEY_READ)) {
    RegCloseKey(k);
    return SetLastError(ERROR_SERVICE_EXISTS), nullptr;
  }
  HKEY k = nullptr;
  DWORD disp = 0;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath(name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp);
  if (rc != ERROR_SUCCESS) return SetLastError((DWORD)rc), nullptr;
  auto text = [&](const char* v, const char* s, DWORD type) {
    // The stored size counts the terminating NUL.
    RegSetValueExA(k, v, 0, type, reinterpret_cast<const BYTE*>(s), (DWORD)strlen(s) + 1);
  };
  auto dword = [&](const char* v, DWORD d) {
    RegSetValueExA(k, v, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), sizeof d);
  };
  // This value is what makes the key a service for openServiceKey.
  dword("Type", serviceType);
  dword("Start", startType);
  dword("ErrorControl", errorControl);
  text("ImagePath", binaryPath, REG_EXPAND_SZ);
  text("DisplayName", displayName && *displayName ? displayName : name, REG_SZ);
  text("ObjectName", serviceStartName && *serviceStartName ? serviceStartName : "LocalSystem", REG_SZ);
  RegCloseKey(k);
  Paths p(name);
  // Clears what an earlier service of the same name left, so the new one starts with no status or
  // log.
  removeFiles(p);
  return new ScHandle{kHandleMagic, false, name};
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD) {
  if (DWORD e = hostFaultHit("OpenService")) return SetLastError(e), nullptr;
  if (!asHandle(manager, true)) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
  if (!name || !*name) return SetLastError(ERROR_INVALID_NAME), nullptr;
  finishDelete(name);
  HKEY k = openServiceKey(name, KEY_READ);
  if (!k) return SetLastError(ERROR_SERVICE_DOES_NOT_EXIST), nullptr;
  // finishDelete would have removed a stopped service, so a mark found here normally belongs to
  // one that still runs.
  bool marked = readDword(k, "DeleteFlag", 0) != 0;
  RegCloseKey(k);
  if (marked) return SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE), nullptr;
  return new ScHandle{kHandleMagic, false, name};
}

BOOL CloseServiceHandle(SC_HANDLE h) {
  auto* s = static_cast<ScHandle*>(h);
  if (!s || s->magic != kHandleMagic) return fail(ERROR_INVALID_HANDLE);
  s->magic = 0;
  // Copied before the delete, because finishDelete needs the name afterwards.
  std::string name = s->manager ? std::string() : s->name;
  delete s;
  if (!name.empty()) finishDelete(name);
  return TRUE;
}

BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv) {
  if (DWORD e = hostFaultHit("StartService")) return fail(e);
  ScHandle* s = asHandle(service, false);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  HKEY k = openServiceKey(s->name, KEY_READ);
  if (!k) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  std::string image = readText(k, "ImagePath");
  DWORD start = readDword(k, "Start", SERVICE_DEMAND_START);
  bool marked = readDword(k, "DeleteFlag", 0) != 0;
  RegCloseKey(k);
  if (marked) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (start == SERVICE_DISABLED) return fail(ERROR_SERVICE_DISABLED);
  Paths p(s->name);
  std::string prog = procResolveProgram(image);
  // Held from the check of the state until start-pending is written, so of two simultaneous starts
  // one sees the other's mark and is refused.
  int fd = lockRecord(p.status.c_str());
  Record r = readRecord(fd);
  if (r.st[1] != SERVICE_STOPPED && r.pid && !alive(r.pid)) recordAborted(r, p.log.c_str());
  if (r.st[1] != SERVICE_STOPPED) {
    unlockRecord(fd);
    return fail(ERROR_SERVICE_ALREADY_RUNNING);
  }
  if (prog.empty()) {
    unlockRecord(fd);
    return fail(ERROR_FILE_NOT_FOUND);
  }
  // The arguments for the dispatcher, written only by a start that goes
  // ahead: a refused start must not replace those of the running service.
  {
    std::string all;
    // Each argument ends in a NUL, as readArgs expects; a null entry becomes an empty argument.
    // "a" and "b" take four bytes.
    for (DWORD i = 0; argv && i < argc; ++i) {
      all += argv[i] ? argv[i] : "";
      all += '\0';
    }
    // "args" is taken by the dispatcher; "started" stays for the host's look.
    for (const std::string* path : {&p.started, &p.args}) {
      // Written aside and then renamed into place, so a reader finds either the old list or the
      // new one, not a partial file.
      std::string tmp = *path + ".new";
      FILE* f = fopen(tmp.c_str(), "wb");
      if (!f) {
        unlockRecord(fd);
        return fail(ERROR_ACCESS_DENIED);
      }
      fwrite(all.data(), 1, all.size(), f);
      fclose(f);
      rename(tmp.c_str(), path->c_str());
    }
  }
  Record fresh = stoppedRecord();
  fresh.st[1] = SERVICE_START_PENDING;
  // The counters tell this start from earlier ones. With both at 4, the record now holds 5 and 4,
  // and the wait below ends once the dispatcher raises connectGen to 5.
  fresh.startGen = r.startGen + 1;
  fresh.connectGen = r.connectGen;
  const uint32_t gen = fresh.startGen;
  writeRecord(fd, fresh);
  // Released before the fork: a child's inherited copy of the descriptor would keep the flock held
  // until it was closed too.
  unlockRecord(fd);

  // Everything the children need, made before forking.
  std::string envName = "ORVA_SERVICE_NAME=" + s->name;
  std::string envHost = "ORVA_HOST_DIR=" + hostDirectory();
  std::vector<char*> envp;
  // Inherited settings of the two variables are dropped, so the program finds just the ones added
  // below. 18 and 14 are the lengths of the prefixes with their equals signs.
  for (char** e = environ; e && *e; ++e)
    if (strncmp(*e, "ORVA_SERVICE_NAME=", 18) != 0 && strncmp(*e, "ORVA_HOST_DIR=", 14) != 0) envp.push_back(*e);
  envp.push_back(envName.data());
  envp.push_back(envHost.data());
  envp.push_back(nullptr);
  // argv[0] is the ImagePath text; the start arguments travel through the "args" file instead.
  std::vector<char*> args{image.data(), nullptr};
  const char* statusPath = p.status.c_str();
  const char* logPath = p.log.c_str();
  const char* progPath = prog.c_str();

  // Forks twice: the middle process exits at once and is reaped below, so the monitor is no longer
  // the caller's child and leaves it no zombie to collect.
  pid_t first = fork();
  if (first < 0) return fail(ERROR_NOT_ENOUGH_MEMORY);
  if (first == 0) {
    // The monitor: starts the program and records its end.  It holds none
    // of the caller's descriptors (a tool's output pipe would stay open).
    int nul0 = ::open("/dev/null", O_RDWR);
    if (nul0 >= 0) {
      dup2(nul0, 0);
      dup2(nul0, 1);
      dup2(nul0, 2);
    }
    for (int i = 3; i < 1024; ++i) ::close(i);
    pid_t mon = fork();
    if (mon != 0) _exit(mon < 0 ? 1 : 0);
    pid_t child = fork();
    if (child == 0) {
      setsid();
      // An ignored SIGPIPE would survive execve, so the default is put back for the program.
      signal(SIGPIPE, SIG_DFL);
      execve(progPath, args.data(), envp.data());
      // _exit skips the exit handlers and stdio buffers copied from the caller. The monitor sees
      // the child end and records it as aborted, so the waiting start fails without using up its
      // time limit.
      _exit(127);
    }
    if (child < 0) _exit(1);
    int rfd = lockRecord(statusPath);
    Record rec = readRecord(rfd);
    // The dispatcher may have signed in first, and the pid it wrote must stay.
    if (!rec.pid) rec.pid = child;
    writeRecord(rfd, rec);
    unlockRecord(rfd);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    rfd = lockRecord(statusPath);
    rec = readRecord(rfd);
    // The record may by now belong to a later start, or the service may have reported its own
    // stop; neither is overwritten.
    if (rec.pid == child && rec.st[1] != SERVICE_STOPPED) {
      recordAborted(rec, logPath);
      writeRecord(rfd, rec);
    }
    unlockRecord(rfd);
    _exit(0);
  }
  int st = 0;
  while (waitpid(first, &st, 0) < 0 && errno == EINTR) {
  }
  // Until the program has connected its dispatcher.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    int f2 = lockRecord(p.status.c_str());
    Record now = readRecord(f2);
    unlockRecord(f2);
    // Connected, even when it has ended since.
    if (now.connectGen == gen) return TRUE;
    // The program ended before its dispatcher connected, so there is nothing left to wait for.
    if (now.st[1] == SERVICE_STOPPED) return fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    usleep(5000);
  }
  return fail(ERROR_SERVICE_REQUEST_TIMEOUT);
}

// The wide forms: names and arguments through the ANSI code page, as the
// service's ANSI ServiceMain receives them.
SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access) {
  std::string m = machine ? orva::fs::textOut(machine) : std::string();
  std::string d = database ? orva::fs::textOut(database) : std::string();
  // Null stays null instead of becoming an empty string, so the ANSI form makes the distinction.
  return OpenSCManagerA(machine ? m.c_str() : nullptr, database ? d.c_str() : nullptr, access);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access) {
  std::string n = name ? orva::fs::textOut(name) : std::string();
  return OpenServiceA(manager, name ? n.c_str() : nullptr, access);
}

BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv) {
  std::vector<std::string> args;
  std::vector<LPCSTR> ptrs;
  for (DWORD i = 0; argv && i < argc; ++i) args.push_back(argv[i] ? orva::fs::textOut(argv[i]) : std::string());
  // A second loop, because args may move its strings while it grows, which would leave earlier
  // pointers dangling.
  for (auto& a : args) ptrs.push_back(a.c_str());
  return StartServiceA(service, argv ? argc : 0, argv ? ptrs.data() : nullptr);
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  if (DWORD e = hostFaultHit("ControlService")) return fail(e);
  ScHandle* s = asHandle(service, false);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  if (control > 255 || control == 0) return fail(ERROR_INVALID_PARAMETER);
  if (HKEY k = openServiceKey(s->name, KEY_READ))
    RegCloseKey(k);
  else
    return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  Paths p(s->name);
  Record r = settle(p);
  auto fill = [&](const uint32_t* v) {
    if (status) {
      status->dwServiceType = v[0];
      status->dwCurrentState = v[1];
      status->dwControlsAccepted = v[2];
      status->dwWin32ExitCode = v[3];
      status->dwServiceSpecificExitCode = v[4];
      status->dwCheckPoint = v[5];
      status->dwWaitHint = v[6];
    }
  };
  if (r.st[1] == SERVICE_STOPPED) return fail(ERROR_SERVICE_NOT_ACTIVE);
  if (!r.connected) {
    // The caller gets the recorded status along with the refusal.
    fill(r.st);
    return fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  }
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return fail(ERROR_NOT_ENOUGH_MEMORY);
  sockaddr_un a;
  int dirFd = -1;
  bool ok = socketAddress(p.control, &a, &dirFd) && ::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (dirFd >= 0) ::close(dirFd);
  if (!ok) {
    ::close(sock);
    // A failed connection often means that the process has gone; settling records that now.
    settle(p);
    return fail(ERROR_SERVICE_NOT_ACTIVE);
  }
  DWORD reply[8];
  bool sent = writeFull(sock, &control, sizeof control);
  // The reply comes after the handler has returned, so the limit has to cover the handler's run
  // time too.
  bool got = sent && readFull(sock, reply, sizeof reply, kTimeoutMs);
  ::close(sock);
  if (!got) {
    settle(p);
    return fail(sent ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_SERVICE_NOT_ACTIVE);
  }
  uint32_t v[7];
  for (int i = 0; i < 7; ++i) v[i] = reply[i + 1];
  // Filled before the error is examined, so a refused control still returns the current status.
  fill(v);
  if (reply[0]) return fail(reply[0]);
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  if (DWORD e = hostFaultHit("QueryServiceStatus")) return fail(e);
  ScHandle* s = asHandle(service, false);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  if (!status) return fail(ERROR_INVALID_PARAMETER);
  // Answered from the record alone, without contacting the service; settling makes a crashed one
  // show as stopped.
  Record r = settle(Paths(s->name));
  status->dwServiceType = r.st[0];
  status->dwCurrentState = r.st[1];
  status->dwControlsAccepted = r.st[2];
  status->dwWin32ExitCode = r.st[3];
  status->dwServiceSpecificExitCode = r.st[4];
  status->dwCheckPoint = r.st[5];
  status->dwWaitHint = r.st[6];
  return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
  if (DWORD e = hostFaultHit("DeleteService")) return fail(e);
  ScHandle* s = asHandle(service, false);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  HKEY k = openServiceKey(s->name, KEY_ALL_ACCESS);
  if (!k) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (readDword(k, "DeleteFlag", 0)) {
    RegCloseKey(k);
    return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  }
  DWORD one = 1;
  RegSetValueExA(k, "DeleteFlag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  RegCloseKey(k);
  // Removes a stopped service at once. A running one keeps its mark, which blocks new opens and
  // starts, until a later call finds it stopped.
  finishDelete(s->name);
  return TRUE;
}

// ------------------------------------------------------------- service --

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  if (DWORD e = hostFaultHit("StartServiceCtrlDispatcher")) return fail(e);
  if (!table || !table[0].lpServiceProc) return fail(ERROR_INVALID_PARAMETER);
  // StartServiceA puts this variable in the program's environment; a program run by hand normally
  // lacks it and gets the error below.
  const char* env = getenv("ORVA_SERVICE_NAME");
  if (!env || !*env) return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  std::string name = env;
  {
    std::lock_guard<std::mutex> g(gD.m);
    if (gD.active) return fail(ERROR_SERVICE_ALREADY_RUNNING);
    gD.active = true;
    gD.name = name;
    gD.handler = nullptr;
    gD.last = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
    gD.stopped = false;
    gD.mainDone = false;
  }
  // Undoes the claim made above. It takes the mutex itself, so it must not be called with the
  // mutex held.
  auto leave = [&](DWORD e) {
    std::lock_guard<std::mutex> g(gD.m);
    gD.active = false;
    return fail(e);
  };
  Paths p(name);
  int lsock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lsock < 0) return leave(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  // A socket file left by an earlier run would make bind fail.
  unlink(p.control.c_str());
  sockaddr_un a;
  int dirFd = -1;
  // The socket must be listening before the record says connected, since ControlService connects
  // as soon as it reads that.
  bool bound = socketAddress(p.control, &a, &dirFd) && ::bind(lsock, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
               ::listen(lsock, 8) == 0;
  if (dirFd >= 0) ::close(dirFd);
  if (!bound) {
    ::close(lsock);
    return leave(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  // The socket file is removed at the end only while it is still this one
  // (a new start of the service may have made its own).
  struct stat mine {};
  stat(p.control.c_str(), &mine);
  auto unlinkMine = [&] {
    struct stat now {};
    if (stat(p.control.c_str(), &now) == 0 && now.st_ino == mine.st_ino && now.st_dev == mine.st_dev)
      unlink(p.control.c_str());
  };
  // As on Windows, the service's name is the first argument and those of StartServiceA follow.
  auto* ma = new MainArgs{table[0].lpServiceProc, {name}, {}};
  for (auto& s : readArgs(p.args)) ma->args.push_back(s);
  // Consumed, so a later dispatcher can't pick up old arguments.
  unlink(p.args.c_str());
  // Filled only after args is complete, when its strings no longer move.
  for (auto& s : ma->args) ma->argv.push_back(s.data());
  ma->argv.push_back(nullptr);
  {
    int fd = lockRecord(p.status.c_str());
    Record r = readRecord(fd);
    r.connected = 1;
    // This is the sign StartServiceA is polling for. It remains after the service stops, so even a
    // very short run counts as started.
    r.connectGen = r.startGen;
    r.pid = getpid();
    if (r.st[1] == SERVICE_STOPPED) {
      r.st[1] = SERVICE_START_PENDING;
      r.st[3] = 0;
    }
    writeRecord(fd, r);
    unlockRecord(fd);
  }
  HANDLE th = CreateThread(nullptr, 0, serviceMainThread, ma, 0, nullptr);
  if (!th) {
    // The thread never ran, so the arguments still belong to this function.
    delete ma;
    ::close(lsock);
    unlinkMine();
    int fd = lockRecord(p.status.c_str());
    Record r = readRecord(fd);
    r.connected = 0;
    writeRecord(fd, r);
    unlockRecord(fd);
    return leave(GetLastError());
  }
  while (!gD.stopped.load()) {
    pollfd pf{lsock, POLLIN, 0};
    // The timeout lets the loop notice the stopped flag within about 50 ms when no request
    // arrives.
    int k = poll(&pf, 1, 50);
    if (k <= 0) continue;
    int c = ::accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    serveControl(c);
    ::close(c);
  }
  ::close(lsock);
  unlinkMine();
  // ServiceMain usually returns right after reporting stopped.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!gD.mainDone.load() && std::chrono::steady_clock::now() < end) usleep(2000);
  if (gD.mainDone.load()) CloseHandle(th);
  std::lock_guard<std::mutex> g(gD.m);
  // From here on SetServiceStatus and RegisterServiceCtrlHandlerA are refused, even if ServiceMain
  // is still running after the five-second wait.
  gD.active = false;
  gD.handler = nullptr;
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR name, LPHANDLER_FUNCTION handler) {
  if (DWORD e = hostFaultHit("RegisterServiceCtrlHandler")) return SetLastError(e), nullptr;
  std::lock_guard<std::mutex> g(gD.m);
  // Works only while the dispatcher is active, so in practice it is called from ServiceMain. A
  // second registration replaces the first handler.
  if (!gD.active) return SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT), nullptr;
  if (!name || strcasecmp(name, gD.name.c_str()) != 0) return SetLastError(ERROR_SERVICE_DOES_NOT_EXIST), nullptr;
  if (!handler) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
  gD.handler = handler;
  return &gD;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE h, LPSERVICE_STATUS status) {
  // The pointer is compared first, so an arbitrary handle value is never dereferenced.
  if (h != &gD || gD.magic != kStatusMagic) return fail(ERROR_INVALID_HANDLE);
  if (!status) return fail(ERROR_INVALID_PARAMETER);
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) return fail(ERROR_INVALID_DATA);
  if (DWORD e = hostFaultHit("SetServiceStatus")) return fail(e);
  // The mutex is taken before the record's lock; code that needs both must keep this order to
  // avoid a deadlock.
  std::lock_guard<std::mutex> g(gD.m);
  if (!gD.active) return fail(ERROR_INVALID_HANDLE);
  Paths p(gD.name);
  int fd = lockRecord(p.status.c_str());
  Record r = readRecord(fd);
  r.pid = getpid();
  r.st[0] = status->dwServiceType;
  r.st[1] = status->dwCurrentState;
  r.st[2] = status->dwControlsAccepted;
  r.st[3] = status->dwWin32ExitCode;
  r.st[4] = status->dwServiceSpecificExitCode;
  r.st[5] = status->dwCheckPoint;
  r.st[6] = status->dwWaitHint;
  if (status->dwCurrentState == SERVICE_STOPPED) r.connected = 0;
  writeRecord(fd, r);
  // Logged while the lock is held, so the lines follow the order of the record's changes.
  appendLog(p.log.c_str(), r);
  unlockRecord(fd);
  // The dispatcher judges later controls by this copy and sends it in its replies.
  gD.last = *status;
  // Ends the dispatcher's accept loop, so it comes after the record and the log have been written.
  if (status->dwCurrentState == SERVICE_STOPPED) gD.stopped = true;
  return TRUE;
}

// --------------------------------------------------------------- host --

std::vector<HostServiceStatus> hostServiceStatusLog(const char* service) {
  std::vector<HostServiceStatus> out;
  if (!service || !*service) return out;
  Paths p(service);
  FILE* f = fopen(p.log.c_str(), "r");
  if (!f) return out;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    HostServiceStatus s;
    // A line that doesn't give all eight fields is skipped.
    if (sscanf(line, "type=%u state=%u accepts=%u win32=%u specific=%u checkpoint=%u hint=%u pid=%lld", &s.type,
               &s.state, &s.controls, &s.win32, &s.specific, &s.checkpoint, &s.hint, &s.pid) == 8)
      out.push_back(s);
  }
  fclose(f);
  return out;
}

HostServiceStatus hostServiceStatus(const char* service) {
  HostServiceStatus s;
  s.state = SERVICE_STOPPED;
  if (!service || !*service) return s;
  Record r = settle(Paths(service));
  s.type = r.st[0];
  s.state = r.st[1];
  s.controls = r.st[2];
  s.win32 = r.st[3];
  s.specific = r.st[4];
  s.checkpoint = r.st[5];
  s.hint = r.st[6];
  s.pid = r.pid;
  return s;
}

std::vector<std::string> hostServiceStartArgs(const char* service) {
  if (!service || !*service) return {};
  // Reads "started" because the dispatcher removes "args". The service's name, which ServiceMain
  // gets first, is not in the list.
  return readArgs(Paths(service).started);
}
