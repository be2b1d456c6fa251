// A service program for the manager's tests.  Its start arguments say what
// it does: "slow" stays start pending for a while, "crash" ends without
// reporting stopped once running; it writes the arguments ServiceMain got,
// its argv[0] and its standard output's target to "svcprog.out" in the
// host directory.
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "orva/host.h"
#include "orvawin.h"

namespace {
SERVICE_STATUS_HANDLE gH;
SERVICE_STATUS gS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
HANDLE gStop;
std::string gArgv0;

void report(DWORD state, DWORD accepts, DWORD checkpoint) {
  gS.dwCurrentState = state;
  gS.dwControlsAccepted = accepts;
  gS.dwCheckPoint = checkpoint;
  SetServiceStatus(gH, &gS);
}

void handler(DWORD c) {
  switch (c) {
    case SERVICE_CONTROL_STOP:
      report(SERVICE_STOP_PENDING, 0, 1);
      SetEvent(gStop);
      break;
    case SERVICE_CONTROL_PAUSE:
      report(SERVICE_PAUSED, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE, 0);
      break;
    case SERVICE_CONTROL_CONTINUE:
      report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE, 0);
      break;
    default:
      report(gS.dwCurrentState, gS.dwControlsAccepted, gS.dwCheckPoint);
  }
}

void serviceMain(DWORD argc, LPSTR* argv) {
  bool slow = false, crash = false;
  std::string out = "argv0=" + gArgv0 + "\n";
  char link[256] = {0};
  ssize_t n = readlink("/proc/self/fd/1", link, sizeof link - 1);
  out += std::string("stdout=") + (n > 0 ? link : "?") + "\n";
  for (DWORD i = 0; i < argc; ++i) {
    out += std::string("arg=") + argv[i] + "\n";
    if (strcmp(argv[i], "slow") == 0) slow = true;
    if (strcmp(argv[i], "crash") == 0) crash = true;
  }
  FILE* f = fopen(hostPath("svcprog.out").c_str(), "w");
  if (f) {
    fputs(out.c_str(), f);
    fclose(f);
  }
  gH = RegisterServiceCtrlHandlerA(argv[0], handler);
  if (!gH) return;
  gStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  report(SERVICE_START_PENDING, 0, 1);
  if (slow) usleep(1500000);
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE, 0);
  if (crash) _exit(3);
  WaitForSingleObject(gStop, INFINITE);
  report(SERVICE_STOPPED, 0, 0);
}
}  // namespace

int main(int argc, char** argv) {
  gArgv0 = argv[0];
  if (argc > 1) return 5;
  SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>("svcprog"), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) return 6;
  return 0;
}
