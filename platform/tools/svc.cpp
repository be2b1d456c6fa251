// svc: the simulated host's service control manager from the command line,
// one subcommand per call and control.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include "orva/host.h"
#include "orvawin.h"

namespace {

// Drives the simulated host's service control manager, one call per run. main answers help, log
// and wait itself, the last two from the host's own service records; for the rest it opens the
// manager and passes the handle to managerCommand, which creates a service or opens one, makes the
// call and prints the outcome. failed() turns the last Win32 error into exit code 1, and bad()
// turns a command line mistake into exit code 2 with the usage text.
const char kUsage[] =
    "usage: svc COMMAND NAME [ARGS]\n"
    "The service control manager of the simulated host in $ORVA_HOST_DIR.\n"
    "\n"
    "  svc create NAME IMAGEPATH [DISPLAYNAME [START]]\n"
    "                            CreateService: own process; START auto, demand\n"
    "                            (default) or disabled\n"
    "  svc start NAME [ARG...]   StartService with the arguments\n"
    "  svc stop NAME             ControlService with stop (1)\n"
    "  svc pause NAME            ControlService with pause (2)\n"
    "  svc continue NAME         ControlService with continue (3)\n"
    "  svc interrogate NAME      ControlService with interrogate (4)\n"
    "  svc control NAME CODE     ControlService with any code\n"
    "  svc query NAME            QueryServiceStatus\n"
    "  svc delete NAME           DeleteService\n"
    "  svc log NAME              the service's status log\n"
    "  svc wait NAME STATE [SECONDS]\n"
    "                            waits (10 s by default) for a state: stopped,\n"
    "                            running, paused or a number\n"
    "  svc --help, -h            this text\n"
    "\n"
    "A failed call prints its Win32 error and exits 1; a bad command exits 2.\n";

// Indexed by the Win32 state value, 1 for stopped up to 7 for paused; the empty entry fills index
// 0, which is no state.
const char* const kStates[] = {"", "STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING",
                               "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};

// Guards both ends of the table: 4 gives RUNNING, while 0 and everything from 8 up give UNKNOWN.
const char* stateName(unsigned s) { return s < 8 && s ? kStates[s] : "UNKNOWN"; }

// The type is printed in hex without a prefix, so an own-process service (0x10) shows as 10.
void printStatus(const char* name, unsigned type, unsigned state, unsigned accepts, unsigned win32,
                 unsigned specific, unsigned checkpoint, unsigned hint) {
  printf("SERVICE_NAME: %s\n", name);
  printf("        TYPE               : %x\n", type);
  printf("        STATE              : %u  %s\n", state, stateName(state));
  printf("        CONTROLS_ACCEPTED  : 0x%x\n", accepts);
  printf("        WIN32_EXIT_CODE    : %u\n", win32);
  printf("        SERVICE_EXIT_CODE  : %u\n", specific);
  printf("        CHECKPOINT         : %u\n", checkpoint);
  printf("        WAIT_HINT          : %u\n", hint);
}

void printStatus(const char* name, const SERVICE_STATUS& s) {
  printStatus(name, s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
              s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint);
}

// Has to run straight after the failing call, because another Win32 call in between, such as
// closing a handle, may replace the error. It is fetched before printing for the same reason.
int failed(const char* call) {
  DWORD e = GetLastError();
  fprintf(stderr, "svc: %s failed: %lu\n", call, (unsigned long)e);
  return 1;
}

int bad(const char* what) {
  fprintf(stderr, "svc: %s\n", what);
  fputs(kUsage, stderr);
  return 2;
}

// Base 0 takes decimal, 0x hex and octal, so 128 and 0x80 are the same control code. Null, empty
// text and trailing characters are refused.
bool number(const char* s, unsigned long* v) {
  if (!s || !*s) return false;
  char* end;
  *v = strtoul(s, &end, 0);
  return *end == 0;
}

// The commands that go through the manager.
int managerCommand(SC_HANDLE m, const std::string& cmd, const char* name, int argc, char** argv) {
  int rc = 0;
  if (cmd == "create") {
    if (argc < 4) return bad("no image path");
    DWORD start = SERVICE_DEMAND_START;
    if (argc > 5) {
      std::string s = argv[5];
      if (s == "auto") start = SERVICE_AUTO_START;
      else if (s == "demand") start = SERVICE_DEMAND_START;
      else if (s == "disabled") start = SERVICE_DISABLED;
      else return bad("bad start type");
    }
    // argv[3] is the image path and argv[4] the display name, which falls back to the service name
    // when left out.
    SC_HANDLE h = CreateServiceA(m, name, argc > 4 ? argv[4] : name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 start, SERVICE_ERROR_NORMAL, argv[3], nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!h) return failed("CreateService");
    printf("[SC] CreateService SUCCESS\n");
    CloseServiceHandle(h);
  } else {
    // The control code is settled before the service is opened, so a bad command or code can
    // return without a handle to close. start, query and delete send no control and leave it at 0.
    DWORD control = 0;
    if (cmd == "stop") control = SERVICE_CONTROL_STOP;
    else if (cmd == "pause") control = SERVICE_CONTROL_PAUSE;
    else if (cmd == "continue") control = SERVICE_CONTROL_CONTINUE;
    else if (cmd == "interrogate") control = SERVICE_CONTROL_INTERROGATE;
    else if (cmd == "control") {
      unsigned long c = 0;
      if (argc < 4 || !number(argv[3], &c)) return bad("bad control code");
      control = (DWORD)c;
    } else if (cmd != "start" && cmd != "query" && cmd != "delete") {
      return bad("unknown command");
    }
    SC_HANDLE h = OpenServiceA(m, name, SERVICE_ALL_ACCESS);
    if (!h) return failed("OpenService");
    SERVICE_STATUS s{};
    if (cmd == "start") {
      // Arguments begin after the service name: "svc start X a b" passes two, a and b. With none,
      // the call gets a count of 0 and a null pointer.
      std::vector<LPCSTR> args;
      for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
      if (!StartServiceA(h, (DWORD)args.size(), args.empty() ? nullptr : args.data())) {
        rc = failed("StartService");
      } else {
        // StartService reports no status, so it is asked for separately. The service may still be
        // starting at this point; "svc wait NAME running" waits for it to get there.
        QueryServiceStatus(h, &s);
        printStatus(name, s);
      }
    } else if (cmd == "query") {
      if (!QueryServiceStatus(h, &s)) rc = failed("QueryServiceStatus");
      else printStatus(name, s);
    } else if (cmd == "delete") {
      if (!DeleteService(h)) rc = failed("DeleteService");
      else printf("[SC] DeleteService SUCCESS\n");
    } else {
      // Serves stop, pause, continue, interrogate and control alike. ControlService fills s
      // itself, so no extra query is needed.
      if (!ControlService(h, control, &s)) rc = failed("ControlService");
      else printStatus(name, s);
    }
    // Closed only now, after failed() has read the error of the call above.
    CloseServiceHandle(h);
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return bad("no command");
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h") {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 3) return bad("no service name");
  const char* name = argv[2];
  // log and wait need no manager handle, so they are handled before one is opened.
  if (cmd == "log") {
    for (auto& s : hostServiceStatusLog(name))
      printf("state=%u %s accepts=0x%x win32=%u specific=%u checkpoint=%u hint=%u pid=%lld\n", s.state,
             stateName(s.state), s.controls, s.win32, s.specific, s.checkpoint, s.hint, s.pid);
    return 0;
  }
  if (cmd == "wait") {
    if (argc < 4) return bad("no state");
    unsigned long want = 0;
    std::string st = argv[3];
    // The words stand for the Win32 values, so "running" and 4 wait for the same state.
    if (st == "stopped") want = SERVICE_STOPPED;
    else if (st == "running") want = SERVICE_RUNNING;
    else if (st == "paused") want = SERVICE_PAUSED;
    else if (!number(st.c_str(), &want)) return bad("bad state");
    unsigned long secs = 10;
    if (argc > 4 && !number(argv[4], &secs)) return bad("bad seconds");
    // Checks 50 times a second, with a pause of 20 ms after each miss. Because of the <=, 10
    // seconds make 501 checks and 0 seconds still makes one.
    for (unsigned long i = 0; i <= secs * 50; ++i) {
      HostServiceStatus s = hostServiceStatus(name);
      if (s.state == want) return 0;
      struct timespec ts{0, 20000000};
      nanosleep(&ts, nullptr);
    }
    fprintf(stderr, "svc: %s is not %s after %lu seconds\n", name, st.c_str(), secs);
    return 1;
  }
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!m) return failed("OpenSCManager");
  // The manager handle belongs to main, which closes it whatever the result, so managerCommand may
  // return early.
  int rc = managerCommand(m, cmd, name, argc, argv);
  CloseServiceHandle(m);
  return rc;
}
