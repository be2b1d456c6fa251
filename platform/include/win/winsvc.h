// Win32 service control manager of the simulated host.
//
// The service database is the host registry's
// HKLM\SYSTEM\CurrentControlSet\Services\<name>: ImagePath, DisplayName,
// Type (16, own process), Start (2 auto, 3 demand, 4 disabled),
// ErrorControl and ObjectName; a service's settings live in its subkeys
// ("Parameters").  Names are compared without case.
//
// StartService runs the ImagePath program (a Windows name through the
// host's drives, or a Linux path; ".exe" may be left off) as a plain
// process in a session of its own: argv[0] is the ImagePath, there is no
// other argument, the standard handles are the null device and
// ORVA_SERVICE_NAME holds the service name.  The arguments given to
// StartService reach ServiceMain through StartServiceCtrlDispatcher, which
// takes controls on a Unix socket in the host directory and runs the
// handler on the dispatcher's thread.  StartService returns once the
// program has connected its dispatcher (ERROR_SERVICE_REQUEST_TIMEOUT when
// it ends first or does not within 30 seconds).
//
// Every SetServiceStatus writes the service's status and appends it to the
// service's status log (orva/host.h: hostServiceStatusLog); a process that
// ends without reporting stopped is recorded stopped with
// ERROR_PROCESS_ABORTED.  Errors are Windows' own: ERROR_INVALID_SERVICE_CONTROL
// (a control the last status does not accept), ERROR_SERVICE_ALREADY_RUNNING,
// ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_CANNOT_ACCEPT_CTRL (start or
// stop pending), ERROR_SERVICE_NOT_ACTIVE, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
// (a dispatcher in a process the manager did not start).  Each call can be
// made to fail through hostFaultSet with its name ("SetServiceStatus", ...).
#pragma once
#include "wintypes.h"

typedef HANDLE SC_HANDLE;
typedef SC_HANDLE* LPSC_HANDLE;
typedef HANDLE SERVICE_STATUS_HANDLE;

#define SC_MANAGER_CONNECT            0x0001
#define SC_MANAGER_CREATE_SERVICE     0x0002
#define SC_MANAGER_ENUMERATE_SERVICE  0x0004
#define SC_MANAGER_ALL_ACCESS         0xF003F
#define SERVICE_QUERY_CONFIG          0x0001
#define SERVICE_CHANGE_CONFIG         0x0002
#define SERVICE_QUERY_STATUS          0x0004
#define SERVICE_START                 0x0010
#define SERVICE_STOP                  0x0020
#define SERVICE_PAUSE_CONTINUE        0x0040
#define SERVICE_INTERROGATE           0x0080
#define SERVICE_USER_DEFINED_CONTROL  0x0100
#define SERVICE_ALL_ACCESS            0xF01FF

#define SERVICE_KERNEL_DRIVER         0x00000001
#define SERVICE_WIN32_OWN_PROCESS     0x00000010
#define SERVICE_WIN32_SHARE_PROCESS   0x00000020
#define SERVICE_INTERACTIVE_PROCESS   0x00000100

#define SERVICE_BOOT_START            0x00000000
#define SERVICE_SYSTEM_START          0x00000001
#define SERVICE_AUTO_START            0x00000002
#define SERVICE_DEMAND_START          0x00000003
#define SERVICE_DISABLED              0x00000004

#define SERVICE_ERROR_IGNORE          0x00000000
#define SERVICE_ERROR_NORMAL          0x00000001

#define SERVICE_STOPPED               0x00000001
#define SERVICE_START_PENDING         0x00000002
#define SERVICE_STOP_PENDING          0x00000003
#define SERVICE_RUNNING               0x00000004
#define SERVICE_CONTINUE_PENDING      0x00000005
#define SERVICE_PAUSE_PENDING         0x00000006
#define SERVICE_PAUSED                0x00000007

#define SERVICE_ACCEPT_STOP           0x00000001
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002
#define SERVICE_ACCEPT_SHUTDOWN       0x00000004

#define SERVICE_CONTROL_STOP          0x00000001
#define SERVICE_CONTROL_PAUSE         0x00000002
#define SERVICE_CONTROL_CONTINUE      0x00000003
#define SERVICE_CONTROL_INTERROGATE   0x00000004
#define SERVICE_CONTROL_SHUTDOWN      0x00000005

#define SERVICE_NO_CHANGE             0xFFFFFFFF

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
typedef SERVICE_STATUS* LPSERVICE_STATUS;

typedef void (*LPSERVICE_MAIN_FUNCTIONA)(DWORD argc, LPSTR* argv);
typedef void (*LPHANDLER_FUNCTION)(DWORD control);

struct SERVICE_TABLE_ENTRYA {
  LPSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};
typedef SERVICE_TABLE_ENTRYA* LPSERVICE_TABLE_ENTRYA;

// ---- the manager's side ----
// machine: null or this computer's name (others: ERROR_BAD_NETPATH);
// database: null or "ServicesActive".
SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access);
// Writes the service's key.  ERROR_SERVICE_EXISTS for a name in use,
// ERROR_INVALID_NAME for an empty name or one with a backslash,
// ERROR_INVALID_PARAMETER for a type other than own process or a start type
// above 4.  The unused arguments are accepted and not kept.
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR displayName, DWORD access, DWORD serviceType,
                         DWORD startType, DWORD errorControl, LPCSTR binaryPath, LPCSTR loadOrderGroup,
                         LPDWORD tagId, LPCSTR dependencies, LPCSTR serviceStartName, LPCSTR password);
// ERROR_SERVICE_DOES_NOT_EXIST; ERROR_SERVICE_MARKED_FOR_DELETE for one
// deleted while it runs.
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access);
// ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED, ERROR_FILE_NOT_FOUND
// (no program at ImagePath), ERROR_SERVICE_REQUEST_TIMEOUT.
BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv);
// The wide forms convert names and arguments through the ANSI code page and
// behave as the ANSI calls (same errors and fault names).
SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access);
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
// Sends the control and waits for the handler (30 seconds, else
// ERROR_SERVICE_REQUEST_TIMEOUT); status gets the status after it.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
// Removes the key at once when the service is stopped, else when it stops.
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);

// ---- the service's side ----
// Runs until the service reports stopped: ServiceMain on a thread of its
// own with the service name and StartService's arguments, every control on
// the calling thread.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
// Null with ERROR_SERVICE_DOES_NOT_EXIST for another name, or with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT outside the dispatcher.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR name, LPHANDLER_FUNCTION handler);
// ERROR_INVALID_HANDLE, ERROR_INVALID_DATA (a state outside 1 to 7).
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);

#define OpenSCManager OpenSCManagerA
#define CreateService CreateServiceA
#define OpenService OpenServiceA
#define StartService StartServiceA
#define StartServiceCtrlDispatcher StartServiceCtrlDispatcherA
#define RegisterServiceCtrlHandler RegisterServiceCtrlHandlerA
#define SERVICE_TABLE_ENTRY SERVICE_TABLE_ENTRYA
#define LPSERVICE_MAIN_FUNCTION LPSERVICE_MAIN_FUNCTIONA
