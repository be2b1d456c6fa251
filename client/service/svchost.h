// The scheduler service host: runs the client's command-line main with the
// Schedule command as a Windows service, its arguments made from the
// service's registry settings, restarting it a bounded number of times.
#pragma once
#include <cstddef>
#include "orvawin.h"

// The client front end's main (a result code), bound at link time.
int bxcmain(int argc, char** argv);

#define SVC_ARG_SLOTS 30
#define SVC_ARG_SLOT_SIZE 255
#define SVC_RUNS 4                 // runs of the client before the service ends
#define SVC_RESTART_MINUTES 20
#define SVC_VERSION "3"
#define SVC_RELEASE "1.0.7.a"

// What GetRegistryEntries reads and BuildCommandLine turns into arguments.
// Texts are cut at their fields' widths (terminator included).
struct ServiceSettings {
  char clientCmdLine[255];
  char nodeName[130];
  char commMethod[140];
  char serverName[100];
  char serverPort[10];
  char optionsFile[512];
  char scheduleLog[512];
  char errorLog[512];
  char clusterName[33];
  int clusterNodePresent;   // the ClusterNode value is there
  int clusterMode;
  int eventLogging;
  int debugBreak;
};

// The host's process-wide state (one instance, shared by the dispatcher,
// the service thread and the worker without a lock).
struct SchedSvcState {
  char programPath[512];
  char programDir[256];
  char computerName[255];
  char serviceName[256];
  int tracing;
  char traceFile[260];
  SERVICE_STATUS_HANDLE statusHandle;
  HANDLE stopEvent;
  HANDLE workerThread;
  DWORD workerId;
  volatile int stopping;
  volatile DWORD currentState;
  SERVICE_STATUS status;
  HKEY localMachine;
  ServiceSettings settings;
  char argv[SVC_ARG_SLOTS][SVC_ARG_SLOT_SIZE];
  int argc;
  unsigned droppedWords;    // ClientCmdLine words the last build could not place
};
extern SchedSvcState gSchedSvc;

// The program's entry (main calls it).
int SchedSvcProgramMain(int argc, char** argv);
void SchedSvcMain(DWORD argc, LPSTR* argv);
void SchedSvcCtrl(DWORD control);
DWORD SchedulerThread(LPVOID unused);
// 1 when the status was sent, 0 after the failure was reported.
int ReportStatusToSCMgr(DWORD state, DWORD win32ExitCode, DWORD checkpoint, DWORD waitHint);
void ReportServiceError(const char* text);
void ReportServiceEnd(const char* serviceName, const char* reason, int code);
// 1 when the settings were read, 0 after a reported error.
int GetRegistryEntries(HKEY localMachine);
void BuildCommandLine();
void ReportStartupParameters();
// 1 with the cluster's name in buffer (33 bytes), 0 after an error event.
int GetClusterInfo(char* buffer);
void SvcTrace(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));
void SvcErrorLog(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));

// An argument as it may be traced: the value of an option that names the
// password (-password=..., any abbreviation of three letters or more) is
// replaced by asterisks.  Into out (size bytes).
void SvcMaskArgument(const char* arg, char* out, size_t size);

// Registry paths below HKEY_LOCAL_MACHINE.
#define SVC_KEY_BACKUPCLIENT "SOFTWARE\\Velmar\\ORVA\\CurrentVersion\\BackupClient"
#define SVC_KEY_SCHEDSVC SVC_KEY_BACKUPCLIENT "\\Scheduler Service"
#define SVC_KEY_NODES SVC_KEY_BACKUPCLIENT "\\Nodes"
#define SVC_KEY_SERVICES "SYSTEM\\CurrentControlSet\\Services"
