// A backup server stand-in for quorix's tests, run as a service of the
// simulated host.  It takes "-k <key> -c <map>", opens the four channel
// objects named from the map name and serves requests until stopped.
//
// What it does is read from "fakesrv.mode" in the host directory at each
// request: "answer" (or no file) reads the request block under the mutex
// and sets DoneEvent; "silent" reads it and never answers; "hold" takes the
// mutex at start and keeps it; "crash" ends the process at the first
// request without answering or reporting stopped.  It writes its arguments to "fakesrv.args"
// (one a line) and, per request seen, one line to "fakesrv.log": the eight
// bytes of the block in hex.
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>
#include "orva/host.h"
#include "orvawin.h"

namespace {
SERVICE_STATUS_HANDLE gH;
SERVICE_STATUS gS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
HANDLE gStop;

void report(DWORD state, DWORD accepts) {
  gS.dwCurrentState = state;
  gS.dwControlsAccepted = accepts;
  SetServiceStatus(gH, &gS);
}

void handler(DWORD c) {
  if (c == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING, 0);
    SetEvent(gStop);
  } else {
    report(gS.dwCurrentState, gS.dwControlsAccepted);
  }
}

std::string mode() {
  std::string m;
  if (FILE* f = fopen(hostPath("fakesrv.mode").c_str(), "r")) {
    char buf[64];
    size_t n = fread(buf, 1, sizeof buf, f);
    m.assign(buf, n);
    fclose(f);
  }
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ')) m.pop_back();
  return m.empty() ? "answer" : m;
}

void append(const char* file, const std::string& line) {
  FILE* f = fopen(hostPath(file).c_str(), "a");
  if (!f) return;
  fputs(line.c_str(), f);
  fclose(f);
}

void serviceMain(DWORD argc, LPSTR* argv) {
  std::string map, args;
  for (DWORD i = 1; i < argc; ++i) {
    args += std::string(argv[i]) + "\n";
    if (strcmp(argv[i], "-c") == 0 && i + 1 < argc) map = argv[i + 1];
  }
  gH = RegisterServiceCtrlHandlerA(argv[0], handler);
  if (!gH) return;
  gStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 2048,
                                      (map + ".SharedMem").c_str());
  auto* view = mapping ? static_cast<volatile unsigned char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 2048))
                       : nullptr;
  HANDLE mutex = CreateMutexA(nullptr, FALSE, (map + ".Mutex").c_str());
  HANDLE exec = CreateEventA(nullptr, FALSE, FALSE, (map + ".ExecEvent").c_str());
  HANDLE done = CreateEventA(nullptr, FALSE, FALSE, (map + ".DoneEvent").c_str());
  FILE* f = fopen(hostPath("fakesrv.args").c_str(), "w");
  if (f) {
    fputs(args.c_str(), f);
    fclose(f);
  }
  if (!view || !mutex || !exec || !done) {
    report(SERVICE_STOPPED, 0);
    return;
  }
  bool holding = false;
  if (mode() == "hold") holding = WaitForSingleObject(mutex, 1000) == WAIT_OBJECT_0;
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
  HANDLE both[2] = {gStop, exec};
  for (;;) {
    DWORD w = WaitForMultipleObjects(2, both, FALSE, 120000);
    if (w == WAIT_TIMEOUT) continue;
    if (w != WAIT_OBJECT_0 + 1) break;
    std::string m = mode();
    if (m == "crash") _exit(3);
    if (m == "hold") continue;
    if (WaitForSingleObject(mutex, 5000) != WAIT_OBJECT_0) continue;
    char line[64];
    snprintf(line, sizeof line, "%02x %02x %02x %02x %02x %02x %02x %02x\n", view[0], view[1], view[2], view[3],
             view[4], view[5], view[6], view[7]);
    ReleaseMutex(mutex);
    append("fakesrv.log", line);
    if (m == "answer") SetEvent(done);
  }
  if (holding) ReleaseMutex(mutex);
  report(SERVICE_STOPPED, 0);
}
}  // namespace

int main() {
  SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>("fakesrv"), serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table) ? 0 : 6;
}
