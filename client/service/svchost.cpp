/*
 * Hosts the client's scheduler as a Windows service, with one global state block carrying data
 * between the phases. SchedSvcProgramMain works out the program directory, opens the registry and
 * hands SchedSvcMain to the dispatcher. SchedSvcMain registers the control handler, reads the
 * settings, builds the argument slots from them and starts the worker, then sleeps on the stop
 * event. The worker runs the client, waits, re-reads the registry and rebuilds the slots before a
 * restart. A stop control, a reported error or the worker's own end sets that event, and the
 * service thread then reports the service stopped.
 */
#include "svchost.h"
#include <strings.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "clusinfo.h"
#include "evlog.h"
#include "regutil.h"

SchedSvcState gSchedSvc;

namespace {

// A short name for the global state, so the helpers here and the header's users work on the same
// object.
SchedSvcState& S = gSchedSvc;

const char kRefusal[] = "\n\nThis program may only be invoked as an NT Service.\n\n";
// Stands in the start-up report for a setting that is empty, because the client then falls back to
// its own value.
const char kDefault[] = "(default or obtained from client options file)";

// Formats into a fixed field, cut at its end.
__attribute__((format(printf, 3, 4))) void textf(char* out, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(out, size, format, ap);
  va_end(ap);
}

// Copies at most width - 1 bytes and terminates, so width must be at least 1. A null src gives an
// empty field.
void copyCut(char* dst, size_t width, const char* src) {
  size_t n = strnlen(src ? src : "", width - 1);
  if (n) memcpy(dst, src, n);
  dst[n] = '\0';
}

// The text is cut at 1023 characters before it goes to the event log. It takes a va_list so that
// event can forward its own arguments.
void vevent(int eventClass, const char* format, va_list ap) {
  char text[1024];
  vsnprintf(text, sizeof text, format, ap);
  psReportEvent(text, eventClass);
}

__attribute__((format(printf, 2, 3))) void event(int eventClass, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vevent(eventClass, format, ap);
  va_end(ap);
}

bool isOn(const char* v) { return strcasecmp(v, "1") == 0 || strcasecmp(v, "yes") == 0 || strcasecmp(v, "on") == 0; }

// A name in the program directory; a root ("C:\\") already ends in its
// backslash.
std::string joinProgramDir(const char* name) {
  std::string dir = S.programDir;
  if (!dir.empty() && dir.back() != '\\') dir += '\\';
  return dir + name;
}

// A file name of the host: relative names lie in the program directory.
std::string inProgramDir(const char* name) {
  // Absolute means a leading slash of either kind or a drive colon as second character. With
  // programDir "C:\orva", "svcerror.log" becomes "C:\orva\svcerror.log" while "D:\t.trc" stays as
  // it is. With no program directory yet, the name is left relative.
  bool absolute = name[0] == '\\' || name[0] == '/' || (name[0] && name[1] == ':');
  if (absolute || !S.programDir[0]) return name;
  return joinProgramDir(name);
}

// Opens, appends and closes for one record, so no log handle is kept between calls, and the share
// mode lets others have the file open meanwhile. A file that can't be opened loses the record
// silently: logging must not stop the service.
void writeLine(const std::string& file, const char* who, int line, const char* format, va_list ap) {
  FILE* f = _fsopen(file.c_str(), "at+", _SH_DENYNO);
  if (!f) return;
  SYSTEMTIME st;
  GetLocalTime(&st);
  fprintf(f, "%d/%02d %02d:%02d:%02d %s(%d): ", st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, who, line);
  vfprintf(f, format, ap);
  fclose(f);
}

// A registry value as a setting: the bytes up to its first zero, at most
// REG_VALUE_MAX - 1 of them as the registry helpers read, cut to the field.
// 1 when the value is there.
int readSetting(HKEY key, const char* name, char* field, size_t width) {
  // The field is emptied first, so callers can use it as an empty text even when 0 comes back.
  field[0] = '\0';
  DWORD type = 0, size = 0;
  // Asks for the size first, since a value may be longer than the field. The buffer gets one zero
  // byte more, as registry data need not be terminated.
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return 0;
  std::vector<char> buf((size_t)size + 1, '\0');
  DWORD got = size;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) != ERROR_SUCCESS) return 0;
  // Three cuts in turn: the first zero byte, the registry helpers' limit, the field. A value of
  // 5000 characters read into the 140-byte commMethod is cut to 254 and then to 139. The type is
  // not looked at, so a number is taken as raw bytes.
  size_t n = strnlen(buf.data(), got < size ? got : size);
  if (n > REG_VALUE_MAX - 1) n = REG_VALUE_MAX - 1;
  if (n > width - 1) n = width - 1;
  memcpy(field, buf.data(), n);
  field[n] = '\0';
  return 1;
}

// GetRegistryEntries' failure: logged, reported, 0.
int settingsFailed(const char* text) {
  // The logged line number is this helper's own, so the text has to tell the failures apart.
  // ReportServiceError also sets the stop event, which ends the service thread's wait when a
  // re-read fails during a restart.
  SvcErrorLog(__LINE__, "GetRegistryEntries(): %s \n", text);
  ReportServiceError(text);
  return 0;
}

// Fills the next slot, cut at 254 characters, and does nothing once the slots are full.
// BuildCommandLine reserves room beforehand so that this guard does not swallow the arguments
// placed last.
__attribute__((format(printf, 1, 2))) void putArg(const char* format, ...) {
  if (S.argc >= SVC_ARG_SLOTS) return;
  va_list ap;
  va_start(ap, format);
  vsnprintf(S.argv[S.argc], SVC_ARG_SLOT_SIZE, format, ap);
  va_end(ap);
  ++S.argc;
}

// "-SchedLogName='...'" and its kind are all the same to the client.
const char* serverSwitch(const char* method) {
  // An empty or unknown method falls through to the TCP switch, so a server name without a method
  // still reaches the client.
  if (strcasecmp(method, "NETBIOS") == 0) return "NetBiosServer";
  if (strcasecmp(method, "NAMEDPIPE") == 0) return "NamedPipe";
  if (strcasecmp(method, "IPXSPX") == 0) return "IpxServerAddress";
  return "TcpServer";
}

const char* portSwitch(const char* method) { return strcasecmp(method, "IPXSPX") == 0 ? "IpxSocket" : "TcpPort"; }

}  // namespace

// ---------------------------------------------------------------- logs --

void SvcTrace(int line, const char* format, ...) {
  if (!S.tracing) return;
  va_list ap;
  va_start(ap, format);
  writeLine(inProgramDir(S.traceFile[0] ? S.traceFile : "nightkeep.trc"), "nightkeep", line, format, ap);
  va_end(ap);
}

void SvcErrorLog(int line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  writeLine(inProgramDir("svcerror.log"), "bxcsvc", line, format, ap);
  va_end(ap);
  // vfprintf uses up the va_list, so the second file needs a fresh va_start. The same record goes
  // to the trace under the trace's own name.
  if (S.tracing) {
    va_start(ap, format);
    writeLine(inProgramDir(S.traceFile[0] ? S.traceFile : "nightkeep.trc"), "nightkeep", line, format, ap);
    va_end(ap);
  }
}

void SvcMaskArgument(const char* arg, char* out, size_t size) {
  const char* p = arg;
  while (*p == '-' || *p == '/') ++p;
  const char* eq = strchr(p, '=');
  size_t nameLen = eq ? (size_t)(eq - p) : 0;
  static const char kPassword[] = "PASSWORD";
  // The option name must be a prefix of PASSWORD in any case, 3 to 8 letters long. "-PAS=x"
  // matches; "-pa=x" is too short and "-PassWordAccess=GENERATE", with 14 letters, too long.
  // Without an equals sign nameLen is 0 and nothing is masked.
  bool secret = nameLen >= 3 && nameLen <= sizeof kPassword - 1 && strncasecmp(p, kPassword, nameLen) == 0;
  if (!secret) {
    textf(out, size, "%s", arg);
    return;
  }
  // Keeps the text up to and including the equals sign and puts eight asterisks after it, whatever
  // the value's length, so the length doesn't show either.
  textf(out, size, "%.*s********", (int)(eq + 1 - arg), arg);
}

// -------------------------------------------------------------- status --

int ReportStatusToSCMgr(DWORD state, DWORD win32ExitCode, DWORD checkpoint, DWORD waitHint) {
  // Stored before the send, so it holds the state last asked for even if SetServiceStatus fails.
  // SchedSvcCtrl decides on it and reports it again.
  S.currentState = state;
  S.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  S.status.dwCurrentState = state;
  // While starting, no control is accepted: a pause or stop must not arrive before the worker and
  // the stop event exist.
  S.status.dwControlsAccepted =
      state == SERVICE_START_PENDING ? 0 : (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE);
  S.status.dwWin32ExitCode = win32ExitCode;
  S.status.dwServiceSpecificExitCode = 0;
  S.status.dwCheckPoint = checkpoint;
  S.status.dwWaitHint = waitHint;
  SvcTrace(__LINE__,
           "ReportStatusToSCMgr():\n\n  Current State   = %d\n  Win32 Exit Code = %d\n  Checkpoint      = %d\n"
           "  Wait Hint       = %d\n\n",
           (int)state, (int)win32ExitCode, (int)checkpoint, (int)waitHint);
  if (!SetServiceStatus(S.statusHandle, &S.status)) {
    char text[128];
    textf(text, sizeof text, "SetServiceStatus: Win32 RC=%d", (int)GetLastError());
    SvcErrorLog(__LINE__, "%s\n", text);
    ReportServiceError(text);
    return 0;
  }
  return 1;
}

// Writes the error event unless a stop is under way, then wakes the service thread. Before the
// stop event exists it just writes the event.
void ReportServiceError(const char* text) {
  if (!S.stopping) psReportEvent(text, PS_EVENT_CLASS_ERROR);
  if (S.stopEvent) SetEvent(S.stopEvent);
}

void ReportServiceEnd(const char* serviceName, const char* reason, int code) {
  // The field is cleared before the handle is closed, so a failing status report further down,
  // which goes through ReportServiceError, finds no event to set.
  if (S.stopEvent) {
    HANDLE h = S.stopEvent;
    S.stopEvent = nullptr;
    CloseHandle(h);
  }
  if (code == 0)
    event(PS_EVENT_CLASS_INFO, "%s halted.", serviceName);
  else
    event(PS_EVENT_CLASS_ERROR, "%s terminated abnormally: %s.", serviceName, reason);
  // Comes last, after the final event is written, because the dispatcher may return and the
  // program end once the service is stopped. Without a registered handler there is no handle to
  // report on.
  if (S.statusHandle) ReportStatusToSCMgr(SERVICE_STOPPED, (DWORD)code, 0, 0);
}

// ------------------------------------------------------------ settings --

int GetClusterInfo(char* buffer) {
  const char* dll = "clusapi.dll";
  buffer[0] = '\0';
  char path[MAX_PATH];
  char* part = nullptr;
  // A result as large as the buffer means the path did not fit, so it counts as not found, like 0.
  DWORD n = SearchPathA(nullptr, dll, nullptr, sizeof path, path, &part);
  if (n == 0 || n >= sizeof path) {
    event(PS_EVENT_CLASS_ERROR, "Unabled to locate MS Cluster Server DLL '%s'.", dll);
    return 0;
  }
  HMODULE lib = LoadLibraryA(path);
  if (!lib) {
    event(PS_EVENT_CLASS_ERROR, "Error %d loading MS Cluster Server DLL '%s'.", (int)GetLastError(), dll);
    return 0;
  }
  int ok = 0;
  if (clusLoadFunctions(lib) != 0) {
    event(PS_EVENT_CLASS_ERROR, "Function load error %d from MS Cluster Server DLL '%s'.", -1, dll);
  } else if (!clusIsServiceRunning()) {
    event(PS_EVENT_CLASS_ERROR, "The MS Cluster Server isn't running.");
  } else {
    char name[256];
    int rc = clusGetClusterName(name, sizeof name);
    if (rc != 0) {
      event(PS_EVENT_CLASS_ERROR, "Error %d obtaining MS Cluster Server Name.", rc);
    } else {
      // The caller's buffer must be as wide as the clusterName setting, 33 bytes; a longer cluster
      // name is cut to 32 characters.
      copyCut(buffer, sizeof S.settings.clusterName, name);
      ok = 1;
    }
  }
  // Reached on success and on failure alike. The function pointers are dropped before the library
  // that holds their code is freed.
  clusUnloadFunctions();
  FreeLibrary(lib);
  return ok;
}

// Starts from zeroed settings, so a restart takes nothing over from the run before. Order matters:
// cluster mode must be known before the node name, which may default to the cluster's name, and
// the node name before its password is looked up.
int GetRegistryEntries(HKEY localMachine) {
  ServiceSettings& st = S.settings;
  memset(&st, 0, sizeof st);
  char text[600];

  HKEY sched = nullptr;
  LONG rc = 0;
  if (!RegCreatePathEx(localMachine, SVC_KEY_SCHEDSVC, &sched, &rc)) {
    textf(text, sizeof text, "Error Opening/Creating Registry Path '%s'", SVC_KEY_SCHEDSVC);
    return settingsFailed(text);
  }
  setRegValue(sched, S.serviceName, " ", REG_SZ, 2, &rc);
  RegCloseKey(sched);

  char path[600];
  textf(path, sizeof path, "%s\\%s", SVC_KEY_SERVICES, S.serviceName);
  HKEY svc = nullptr;
  if (RegOpenKeyExA(localMachine, path, 0, KEY_READ, &svc) != ERROR_SUCCESS) {
    textf(text, sizeof text, "Error Opening Registry Path '%s'", path);
    return settingsFailed(text);
  }
  HKEY params = nullptr;
  LONG prc = RegOpenKeyExA(svc, "Parameters", 0, KEY_READ, &params);
  RegCloseKey(svc);
  if (prc != ERROR_SUCCESS) {
    textf(text, sizeof text, "Error Opening Registry Path '%s\\Parameters'", path);
    return settingsFailed(text);
  }
  // Closes the Parameters key on each return below, the cluster failures included.
  struct Closer {
    HKEY k;
    ~Closer() { RegCloseKey(k); }
  } closer{params};

  char value[REG_VALUE_MAX];
  if (readSetting(params, "ClusterNode", value, sizeof value)) {
    st.clusterNodePresent = 1;
    st.clusterMode = isOn(value);
  }
  // GetClusterInfo has already written an event with the exact cause, so a failure here leaves two
  // events.
  if (st.clusterMode && !GetClusterInfo(st.clusterName))
    return settingsFailed("MS Cluster Server is unavailable or can't be located - unable to run in cluster mode.");

  readSetting(params, "ClientNodeName", st.nodeName, sizeof st.nodeName);
  // An empty or absent name falls back to the cluster's name in cluster mode and to the computer's
  // name otherwise.
  if (!st.nodeName[0]) copyCut(st.nodeName, sizeof st.nodeName, st.clusterMode ? st.clusterName : S.computerName);
  if (st.clusterMode && strcasecmp(st.nodeName, S.computerName) == 0)
    return settingsFailed("Using the local machine name for a cluster enabled node isn't allowed.");

  // The node's stored password: a warning only.
  textf(path, sizeof path, "%s\\%s", SVC_KEY_NODES, st.nodeName);
  HKEY node = nullptr;
  const char* missing = nullptr;
  if (RegOpenKeyExA(localMachine, path, 0, KEY_READ, &node) != ERROR_SUCCESS) {
    missing = "Unable to open registry entry for node'%s'";
  } else {
    DWORD type = 0, size = 0;
    // A text value of size 1 holds nothing but its terminator and counts as not set; a value of
    // another type needs just one byte.
    if (RegQueryValueExA(node, "Password", nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size == 0 ||
        ((type == REG_SZ || type == REG_EXPAND_SZ) && size <= 1))
      missing = "Registry Password for node '%s' not set";
    RegCloseKey(node);
  }
  if (missing) {
    // The format is one of the two texts above, and each must keep exactly one %s for the node
    // name.
    textf(text, sizeof text, missing, st.nodeName);
    SvcErrorLog(__LINE__, "GetRegistryEntries(): %s \n", text);
    event(PS_EVENT_CLASS_WARNING, "%s, Use BXMCUTIL UPDATEPW  command to update.", text);
  }

  readSetting(params, "ClientCmdLine", st.clientCmdLine, sizeof st.clientCmdLine);
  readSetting(params, "ClientCommMethod", st.commMethod, sizeof st.commMethod);
  readSetting(params, "ServerName", st.serverName, sizeof st.serverName);
  readSetting(params, "ServerPort", st.serverPort, sizeof st.serverPort);
  readSetting(params, "OptionsFile", st.optionsFile, sizeof st.optionsFile);
  readSetting(params, "ScheduleLog", st.scheduleLog, sizeof st.scheduleLog);
  readSetting(params, "ErrorLog", st.errorLog, sizeof st.errorLog);
  if (!st.optionsFile[0]) copyCut(st.optionsFile, sizeof st.optionsFile, joinProgramDir("bxm.opt").c_str());

  // Event logging is on by default: absent and empty both give 1. DebugBreak below works the other
  // way and needs an explicit 1, yes or on.
  if (!readSetting(params, "EventLogging", value, sizeof value) || !value[0])
    st.eventLogging = 1;
  else
    st.eventLogging = isOn(value);
  st.debugBreak = readSetting(params, "DebugBreak", value, sizeof value) && isOn(value);
  return 1;
}

// Rebuilds the slots from S.settings alone, so GetRegistryEntries must have filled them. The fixed
// arguments come first, then the words of ClientCmdLine, then the arguments for the server, logs
// and cluster.
void BuildCommandLine() {
  const ServiceSettings& st = S.settings;
  for (auto& slot : S.argv) memset(slot, 0, 100);
  S.argc = 0;
  S.droppedWords = 0;
  putArg("%s", S.programPath);
  putArg("Schedule");
  putArg("-RunAsService=Yes");
  putArg("-PassWordAccess=GENERATE");
  putArg("-TapePrompt=No");
  if (st.eventLogging) putArg("-EventLogging=Yes");
  putArg("-NodeName=%s", st.nodeName);
  putArg("-OptFile=%s", st.optionsFile);

  // The words take what the arguments after them leave.
  bool cluster = st.clusterNodePresent && st.clusterMode;
  // Counts the later arguments with the same conditions as the putArg calls at the end; the two
  // must change together. With 8 slots used and 2 arguments to come, room is 30 - 8 - 2 = 20, so
  // 25 words lose 5.
  int after = (st.commMethod[0] != 0) + (st.serverName[0] != 0) + (st.serverPort[0] != 0) +
              (st.scheduleLog[0] != 0) + (st.errorLog[0] != 0) + (cluster ? 1 : 0);
  int room = SVC_ARG_SLOTS - S.argc - after;
  if (st.clientCmdLine[0]) {
    const char* w = st.clientCmdLine;
    for (;;) {
      // Each single blank ends a word and quotes mean nothing, so "a  b" gives "a", an empty word
      // and "b". An empty word takes a slot here and is left out by SchedulerThread.
      const char* end = strchr(w, ' ');
      size_t len = end ? (size_t)(end - w) : strlen(w);
      if (room > 0) {
        putArg("%.*s", (int)len, w);
        --room;
      } else {
        ++S.droppedWords;
      }
      if (!end) break;
      w = end + 1;
    }
  }
  if (S.droppedWords)
    event(PS_EVENT_CLASS_WARNING, "ClientCmdLine has more words than the client command line can take: %u dropped.",
          S.droppedWords);

  if (st.commMethod[0]) putArg("-CommMeth=%s", st.commMethod);
  if (st.serverName[0]) putArg("-%s=%s", serverSwitch(st.commMethod), st.serverName);
  if (st.serverPort[0]) putArg("-%s=%s", portSwitch(st.commMethod), st.serverPort);
  if (st.scheduleLog[0]) putArg("-SchedLogName='%s'", st.scheduleLog);
  if (st.errorLog[0]) putArg("-ErrorLogName='%s'", st.errorLog);
  if (cluster) putArg("-ClusterNode='%s'", "Yes");

  if (S.tracing) {
    SvcTrace(__LINE__, "BuildCommandLine(): Built %d command line arguments.\n\n", S.argc);
    for (int i = 0; i < S.argc; ++i) {
      char shown[SVC_ARG_SLOT_SIZE + 8];
      // Traces show the masked form; the slot itself keeps the password for the client.
      SvcMaskArgument(S.argv[i], shown, sizeof shown);
      SvcTrace(__LINE__, "   Argument %d = '%s'\n", i, shown);
    }
  }
}

void ReportStartupParameters() {
  const ServiceSettings& st = S.settings;
  char version[64], ptf[32], cluster[96];
  textf(version, sizeof version, "%s.%s", SVC_VERSION, SVC_RELEASE);
  textf(ptf, sizeof ptf, "%d.%d.%d.%d", 4, 1, 1, 0);
  const char* clusterText = kDefault;
  if (st.clusterMode) {
    textf(cluster, sizeof cluster, "Enabled for MS Cluster Server '%s'", st.clusterName);
    clusterText = cluster;
  } else if (st.clusterNodePresent) {
    clusterText = "Disabled";
  }
  auto orDefault = [](const char* v) { return v && *v ? v : kDefault; };
  // The strings fill the event message by position, so their order must follow its rows. The null
  // ends the list.
  const char* texts[] = {orDefault(S.serviceName), orDefault(version),        orDefault(__DATE__),
                         orDefault(ptf),           orDefault(S.programDir),   orDefault(st.optionsFile),
                         orDefault(st.nodeName),   orDefault(st.commMethod),  orDefault(st.serverName),
                         orDefault(st.serverPort), orDefault(st.scheduleLog), orDefault(st.errorLog),
                         clusterText,              nullptr};
  psReportEventStrings(texts, PS_EVENT_CLASS_INFO, 4);
}

// ------------------------------------------------------------- threads --

DWORD SchedulerThread(LPVOID) {
  // The worker: up to SVC_RUNS runs of the client, with a pause and fresh settings between them.
  // Its return value is the last run's result code.
  event(PS_EVENT_CLASS_INFO, "Starting Scheduler.");
  int rc = 0;
  for (int run = 1;; ++run) {
    // The client gets writable copies made anew for each run, with a null after the last pointer
    // as for any main. Changes it makes to them don't reach the slots.
    std::vector<std::string> args;
    for (int i = 0; i < S.argc; ++i)
      if (S.argv[i][0]) args.emplace_back(S.argv[i]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (S.tracing) {
      SvcTrace(__LINE__, "SchedulerThread(): %d Command Line Parameters:\n", (int)args.size());
      for (size_t i = 0; i < args.size(); ++i) {
        char shown[SVC_ARG_SLOT_SIZE + 8];
        SvcMaskArgument(args[i].c_str(), shown, sizeof shown);
        SvcTrace(__LINE__, "       argv[%d] = %s\n", (int)i, shown);
      }
      SvcTrace(__LINE__, "SchedulerThread(): Calling bxcmain() ...\n");
    }
    if (S.settings.debugBreak) DebugBreak();
    rc = bxcmain((int)args.size(), argv.data());

    const char* node = S.settings.nodeName;
    // No result counts as a normal end, 0 included: the scheduler is meant to keep running, so
    // each return is reported as an error and leads to a restart while runs are left.
    switch (rc) {
      case 52:
        event(PS_EVENT_CLASS_ERROR, "The password for node '%s' has expired, use BXMCUTIL to update.", node);
        break;
      case 53:
        event(PS_EVENT_CLASS_ERROR,
              "Node '%s' is not currently regsitered on the server.\nRegister the node on the server and use "
              "BXMCUTIL to generate the registry password.",
              node);
        break;
      case 137:
        event(PS_EVENT_CLASS_ERROR,
              "The scheduler couldn't validate the generated registry password for node '%s', use BXMCUTIL to update.",
              node);
        break;
      default:
        event(PS_EVENT_CLASS_ERROR, "Scheduler exited unexpectedly with a result code of %d.", rc);
    }
    // Checked before the pause, so four runs have three pauses of twenty minutes between them.
    if (run >= SVC_RUNS) break;
    event(PS_EVENT_CLASS_WARNING, "Scheduler will be restarted in %d minutes.", SVC_RESTART_MINUTES);
    Sleep(SVC_RESTART_MINUTES * 60 * 1000);
    if (!GetRegistryEntries(S.localMachine)) {
      event(PS_EVENT_CLASS_ERROR, "Error refreshing Scheduler Registry Settings.");
      break;
    }
    BuildCommandLine();
  }
  event(PS_EVENT_CLASS_ERROR, "Scheduler Terminated, service ending.");
  SvcTrace(__LINE__, "SchedulerThread(): bxcmain(): exit rc=%d\n", rc);
  SvcTrace(__LINE__, "SchedulerThread(): Exit.\n");
  // Wakes SchedSvcMain, which then reports the service stopped without a stop control having come.
  if (S.stopEvent) SetEvent(S.stopEvent);
  return (DWORD)rc;
}

void SchedSvcCtrl(DWORD control) {
  SvcTrace(__LINE__, "SchedSvcCtrl(): Control code %d received, current state %d.\n", (int)control,
           (int)S.currentState);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // Set first, so errors caused by the shutdown write no error events. Stop-pending is
      // reported before the event is set; the other way round it could overwrite the service
      // thread's stopped status.
      S.stopping = 1;
      ReportStatusToSCMgr(SERVICE_STOP_PENDING, NO_ERROR, 1, 3000);
      if (S.stopEvent) SetEvent(S.stopEvent);
      return;
    case SERVICE_CONTROL_PAUSE:
      // Suspensions are counted by the system, so a second pause must not suspend again: one
      // continue would then not be enough to resume.
      if (S.currentState == SERVICE_RUNNING) {
        event(PS_EVENT_CLASS_INFO, "%s Paused.", S.serviceName);
        SuspendThread(S.workerThread);
        ReportStatusToSCMgr(SERVICE_PAUSED, NO_ERROR, 0, 0);
        return;
      }
      break;
    case SERVICE_CONTROL_CONTINUE:
      if (S.currentState == SERVICE_PAUSED) {
        event(PS_EVENT_CLASS_INFO, "%s Resuming.", S.serviceName);
        ResumeThread(S.workerThread);
        ReportStatusToSCMgr(SERVICE_RUNNING, NO_ERROR, 0, 0);
        return;
      }
      break;
    case SERVICE_CONTROL_INTERROGATE:
      break;
    default:
      SvcErrorLog(__LINE__, "SchedSvcCtrl(): Invalid control code.\n");
      break;
  }
  // Interrogate, unknown codes and a pause or continue in the wrong state are answered with the
  // unchanged state.
  ReportStatusToSCMgr(S.currentState, NO_ERROR, 0, 0);
}

void SchedSvcMain(DWORD argc, LPSTR* argv) {
  // The name the service was started under; it picks the Services key to read and appears in the
  // events.
  copyCut(S.serviceName, sizeof S.serviceName, argc > 0 && argv && argv[0] ? argv[0] : "");
  char text[128];
  auto failed = [&](const char* what, DWORD code) {
    textf(text, sizeof text, "%s: Win32 RC=%d", what, (int)code);
    SvcErrorLog(__LINE__, "SchedSvcMain(): %s\n", text);
    ReportServiceEnd(S.serviceName, text, (int)code);
  };
  auto statusFailed = [&]() { ReportServiceEnd(S.serviceName, "ReportStatusToSCMgr Failed.", -1); };

  S.statusHandle = RegisterServiceCtrlHandlerA(S.serviceName, SchedSvcCtrl);
  if (!S.statusHandle) return failed("RegisterServiceCtrlHandler", GetLastError());
  // The checkpoint rises from 1 to 4 through the start, which tells the control manager that the
  // service is making progress within the wait hint.
  if (!ReportStatusToSCMgr(SERVICE_START_PENDING, NO_ERROR, 1, 2000)) return statusFailed();
  // Manual reset: once set it stays set, so an error reported before the wait below still ends it.
  S.stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!S.stopEvent) return failed("CreateEvent", GetLastError());
  if (!ReportStatusToSCMgr(SERVICE_START_PENDING, NO_ERROR, 2, 5000)) return statusFailed();
  if (!GetRegistryEntries(S.localMachine))
    return ReportServiceEnd(S.serviceName, "Error Obtaining Registry Parameters.", -1);
  if (!ReportStatusToSCMgr(SERVICE_START_PENDING, NO_ERROR, 3, 5000)) return statusFailed();
  BuildCommandLine();
  if (!ReportStatusToSCMgr(SERVICE_START_PENDING, NO_ERROR, 4, 5000)) return statusFailed();
  S.workerThread = CreateThread(nullptr, 0, SchedulerThread, nullptr, 0, &S.workerId);
  if (!S.workerThread) return failed("CreateThread", GetLastError());
  event(PS_EVENT_CLASS_INFO, "%s (Orva Client Service v%s.%s) Started.", S.serviceName, SVC_VERSION, SVC_RELEASE);
  ReportStartupParameters();
  if (!ReportStatusToSCMgr(SERVICE_RUNNING, NO_ERROR, 0, 0)) return statusFailed();
  if (HANDLE stop = S.stopEvent) WaitForSingleObject(stop, INFINITE);
  ReportServiceEnd(S.serviceName, "", 0);
}

// ---------------------------------------------------------------- main --

int SchedSvcProgramMain(int argc, char** argv) {
  if (argc > 1) {
    fputs(kRefusal, stdout);
    fflush(stdout);
    return 0;
  }
  psSetEventLogSwitch(1);
  char text[600];
  auto startFailed = [&]() {
    SvcErrorLog(__LINE__, "main(): %s\n", text);
    psReportEvent(text, PS_EVENT_CLASS_ERROR);
    psReportEvent("Scheduler Service Failed to Start", PS_EVENT_CLASS_ERROR);
    return 1;
  };
  copyCut(S.programPath, sizeof S.programPath, argc > 0 && argv[0] ? argv[0] : "");
  // The program directory; a path without a backslash runs where it is.
  const char* slash = strrchr(S.programPath, '\\');
  if (slash) {
    size_t n = (size_t)(slash - S.programPath);
    // For "C:\nightkeep.exe" the backslash is at index 2. Keeping it gives "C:\", the root, where
    // "C:" would mean the drive's current directory.
    if (n == 2 && S.programPath[1] == ':') ++n;  // "C:\" is a root
    if (n > sizeof S.programDir - 1) n = sizeof S.programDir - 1;
    memcpy(S.programDir, S.programPath, n);
    S.programDir[n] = '\0';
  } else {
    DWORD n = GetCurrentDirectoryA(sizeof S.programDir, S.programDir);
    if (n == 0 || n >= sizeof S.programDir) S.programDir[0] = '\0';
  }
  if (!SetCurrentDirectoryA(S.programDir)) {
    textf(text, sizeof text, "SetCurrentDirectory(%s): Win32 RC=%d", S.programDir, (int)GetLastError());
    return startFailed();
  }
  DWORD n = sizeof S.computerName;
  if (!GetComputerNameA(S.computerName, &n)) {
    textf(text, sizeof text, "GetComputerName: Win32 RC=%d", (int)GetLastError());
    return startFailed();
  }
  LONG rc = 0;
  if (!connectRegistry(nullptr, HKEY_LOCAL_MACHINE, &S.localMachine, &rc)) {
    textf(text, sizeof text, "Error Connecting to Local Machine Registry");
    return startFailed();
  }
  HKEY bc = nullptr;
  if (RegOpenKeyExA(S.localMachine, SVC_KEY_BACKUPCLIENT, 0, KEY_READ, &bc) == ERROR_SUCCESS) {
    // Any value that is not empty turns tracing on, whatever it says.
    DWORD type = 0, size = 0;
    // Size 0 leaves tracing off. The two-byte buffer suffices, as a text counts by its first
    // character; a value of another type turns tracing on even if it is zero.
    if (RegQueryValueExA(bc, "ServiceTracing", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size > 0) {
      char v[2] = {0, 0};
      readSetting(bc, "ServiceTracing", v, sizeof v);
      S.tracing = (type == REG_SZ || type == REG_EXPAND_SZ) ? v[0] != 0 : 1;
    }
    if (!readSetting(bc, "ServiceTraceFile", S.traceFile, sizeof S.traceFile) || !S.traceFile[0])
      copyCut(S.traceFile, sizeof S.traceFile, "nightkeep.trc");
    RegCloseKey(bc);
    SvcTrace(__LINE__, "main(): Scheduler Service Trace Started.\n\n");
  } else {
    textf(text, sizeof text, "Unable to Open Registry path '%s'", SVC_KEY_BACKUPCLIENT);
    SvcErrorLog(__LINE__, "main(): %s\n", text);
    psReportEvent(text, PS_EVENT_CLASS_WARNING);
  }
  SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(""), SchedSvcMain}, {nullptr, nullptr}};
  int result = 0;
  // Blocks until the service has stopped; it fails at once when the program wasn't started by the
  // control manager.
  if (!StartServiceCtrlDispatcherA(table)) {
    DWORD e = GetLastError();
    if (!S.stopping) SvcErrorLog(__LINE__, "main(): StartServiceCtrlDispatcher: Win32 RC=%d.\n", (int)e);
    ReportServiceError("StartServiceCtrlDispatcher failed.");
    result = 1;
  }
  // The service has reported stopped: the program ends with this.
  HKEY hklm = S.localMachine;
  S.localMachine = nullptr;
  RegCloseKey(hklm);
  return result;
}
