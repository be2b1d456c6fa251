// The service utility library "bxmutil.dll" of the simulated host: the
// client's own library for creating, changing, inspecting and removing its
// Windows services.  Programs load it by name and import every entry point
// by ordinal (GetProcAddress(module, MAKEINTRESOURCEA(n))); the names below
// are ours, the ordinals are the library's.
//
// Session.  Ordinal 107 starts afresh: the value set is emptied and the
// selected service type goes back to 0.  Ordinal 18 (two notification
// routines, kept but never called) opens the session and refreshes the
// environment record: the machine is this computer when target word 0 is
// 1, else the machine named in the target record; the domain is the host's
// (REG_SZ "DomainName" of the key
// HKLM\SYSTEM\CurrentControlSet\Services\Netlogon\Parameters, empty on a
// stand-alone machine).  Ordinal 23 ends the session
// and forgets every handle of ordinal 24.  The two records live as long as
// the process; their fields are at fixed byte offsets (below), texts
// NUL-terminated.
//
// Value set.  One set of texts by value id (105 stores, 101 tests, 106
// copies out at most 1,023 bytes and a terminator into a 1,024-byte
// buffer).  Ids the library gives a meaning: 0 service name, 4 node name,
// 5 node password, 12 "YES"/"NO" start automatically, 23 log-on account,
// 24 that account's password; every other id is kept as given.
//
// Services are services of the host's service manager (winsvc.h), so an
// installed scheduler service can be started and stopped like any other.
// Install (19) creates the service named by value 0 with the image path
// the host gives the service type, start type 2 (automatic) unless value
// 12 is "NO" (then 3), the log-on account of value 23 (LocalSystem when it
// is empty); it keeps every other value of the set, except 5 and 24, as
// REG_SZ values named by their decimal id under the service key's
// "Parameters", with the type as REG_DWORD "ClientServiceType" in the
// service key.  Update (20) writes the set into an installed service of
// that type (start type from value 12 when given; the account is changed
// only by 47).  Value 5 becomes the stored password of the node named by
// value 4: it is kept encrypted under the host's machine secret, never in
// the registry, never in the call log.  Value 24 and the password of 47
// are not kept at all.  Load (21) merges the stored values into the set
// and puts the service's image path into the environment's path field.
// Per-service calls take the machine name: empty or this computer, else
// they fail with BXMU_ERR_MACHINE.
//
// Results.  Every call returns non-zero for success; a call with a status
// out stores 0 there or one of the BXMU_ERR_* codes, and a call with a
// work buffer gets a short text of the failure in it (at most the buffer's
// size).  Enumeration (17) fills at most as many entries as target word 8
// says (the library sets it to 20; values outside 1..20 count as 20), in
// the host's key order.  Ordinal 120 answers 1 on the NT personalities,
// 0 on Windows 95 and 98.
//
// Progress.  Install, update and load report to their progress routine:
// reports that a test queued for that ordinal (orva/bxmutilhost.h) come
// first, then a failure report of the call itself (type 12 with p1 43
// when the service exists, else type 22 for install and 25 for update,
// p1 the error code, level 1).
//
// Faults.  Each ordinal starts with hostFaultHit("bxmutil#<ordinal>"): the
// returned code is the library's error code of that failed call.  The
// call log (orva/bxmutilhost.h) holds every call in order with its
// arguments as texts; password arguments are logged as "(secret)".
#pragma once
#include <cstdint>
#include "wintypes.h"

// Records.  Offsets and sizes in bytes; the records hold no pointers, so
// they are the same on 32-bit and 64-bit hosts.
#define BXMU_ENV_PATH        255   // 1,024 bytes: the service program's path
#define BXMU_ENV_PASSWORD1   3325  // 80 bytes
#define BXMU_ENV_PASSWORD2   3405  // 80 bytes
#define BXMU_ENV_MACHINE     3485  // 1,024 bytes
#define BXMU_ENV_DOMAIN      6039  // 256 bytes
#define BXMU_ENV_SIZE        6400
#define BXMU_TARGET_LOCAL    0     // 32-bit: 1 this machine, 0 the machine at 80
#define BXMU_TARGET_ENUM     8     // 32-bit: the enumeration's entry bound
#define BXMU_TARGET_MACHINE  80    // 1,024 bytes
#define BXMU_TARGET_SIZE     1104
#define BXMU_ENTRY_TYPE      0     // 32-bit service type
#define BXMU_ENTRY_NAME      104   // 512 bytes
#define BXMU_ENTRY_SIZE      616
#define BXMU_ENUM_MAX        20

// Service types.
#define BXMU_TYPE_SCHEDULER 0
#define BXMU_TYPE_ACCEPTOR  1
#define BXMU_TYPE_AGENT     2

// Error codes of the status outs.
#define BXMU_OK              0
#define BXMU_ERR_FAILED      1   // the service manager refused (its code in the buffer)
#define BXMU_ERR_ARGUMENT    8   // a null or out-of-range argument
#define BXMU_ERR_MACHINE     12  // the machine cannot be reached
#define BXMU_ERR_NO_NAME     14  // value 0 is not set
#define BXMU_ERR_NO_PASSWORD 29  // no stored password for the node
#define BXMU_ERR_NOT_FOUND   36  // no such (client) service
#define BXMU_ERR_STOP        39  // the service did not stop
#define BXMU_ERR_EXISTS      43  // the service is already installed

typedef void (*BXMU_NOTIFY)();
// report type, level (0 detail, 1 and 2 for the user), five values
typedef void (*BXMU_PROGRESS)(int type, int level, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                              uint32_t p5);
typedef void* BXMU_HANDLE;

typedef int (*BXMU_NT_AVAILABLE_FN)();                                    // 120
typedef int (*BXMU_RESET_FN)();                                           // 107
typedef int (*BXMU_OPEN_FN)(BXMU_NOTIFY, BXMU_NOTIFY);                    // 18
typedef unsigned char* (*BXMU_RECORD_FN)();                               // 71, 72
typedef int (*BXMU_CLOSE_FN)();                                           // 23
typedef int (*BXMU_SET_VALUE_FN)(int id, const char* text);               // 105
typedef int (*BXMU_HAS_VALUE_FN)(int id);                                 // 101
typedef int (*BXMU_GET_VALUE_FN)(int id, char* buffer);                   // 106
typedef int (*BXMU_SELECT_TYPE_FN)(unsigned short type);                  // 81
typedef int (*BXMU_SET_PROGRESS_FN)(BXMU_PROGRESS);                       // 51
typedef int (*BXMU_APPLY_FN)(int type, BXMU_PROGRESS);                    // 19, 20
typedef int (*BXMU_NEEDS_STOP_FN)(const char* machine, const char* name, char* buffer, int* status);  // 46
typedef int (*BXMU_STOP_FN)(const char* machine, const char* name, BXMU_NOTIFY wait, char* buffer,
                            int* status);                                                       // 45
typedef int (*BXMU_DELETE_FN)(const char* machine, const char* name, char* buffer, int* status);  // 41
typedef int (*BXMU_SET_ACCOUNT_FN)(const char* machine, unsigned char* environment, const char* account,
                                   const char* password, char* buffer, int* status);  // 47
typedef int (*BXMU_OPEN_SERVICE_FN)(const char* name, BXMU_HANDLE* handle, char* buffer);  // 24
// start type, state (winsvc.h SERVICE_* state), account (512 bytes),
// buffer, status
typedef int (*BXMU_QUERY_FN)(const char* machine, const char* name, int* startType, int* state, char* account,
                             char* buffer, int* status);                                // 43
typedef int (*BXMU_LOAD_FN)(int one, BXMU_HANDLE handle, BXMU_PROGRESS);               // 21
typedef int (*BXMU_ENUM_FN)(int bound, unsigned char* entries, int* count, char* buffer);  // 17
typedef int (*BXMU_NODE_PASSWORD_FN)(char* buffer, int* status);                       // 29 (255 bytes)
typedef int (*BXMU_INSTALLED_FN)(const char* machine, const char* name, char* buffer, int* status);  // 48 (255)
typedef int (*BXMU_REG_OPEN_FN)(HKEY key, const char* subkey, HKEY* out, int* status);               // 2
// value name, buffer (1,024 bytes), type out, size out, status (a Win32 code)
typedef int (*BXMU_REG_VALUE_FN)(HKEY key, const char* name, char* buffer, int* type, int* size,
                                 int* status);  // 5
