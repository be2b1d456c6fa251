// The cluster service as a resource library sees it: the resource
// monitor's contract (Startup, the function table, the status and log
// callbacks), the cluster database, cluster workers and the resource
// utilities' property tables and lists.
//
// Cluster database: the host registry's HKLM\Cluster; a resource's key is
// HKLM\Cluster\Resources\<name> (GetClusterResourceKeyW).  The ClusterReg*
// calls are the registry's calls on those keys and return its codes.
//
// Property list (the buffers of the property control codes), little-endian,
// every part padded with zero bytes to a multiple of 4:
//   u32 number of properties, then per property:
//     u32 syntax 0x00040003 (name), u32 length in bytes of the name with its
//     terminator, the UTF-16 name and terminator, padding;
//     u32 value syntax: 0x00010002 number, 0x00010003 string,
//     0x00010004 expandable string; u32 length (4 for a number, the bytes
//     of the text with its terminator), the value, padding;
//     u32 0 (end mark).
// Property names list (enumeration): each UTF-16 name with its terminator,
// then one more terminator.
// Results: ERROR_MORE_DATA (234) when the out buffer is too small, with the
// bytes needed in *required and 0 in *returned; ERROR_INVALID_DATA (13) for
// a list that is short, misframed or holds a string without its
// terminator; ERROR_INVALID_PARAMETER (87) for a known property of the
// wrong format, a read-only property, a number outside a row's bounds
// (when Maximum is not 0) or, unless allowed, an unknown property;
// ERROR_NOT_ENOUGH_MEMORY.  Names compare without case.
//
// Parameter blocks: a row's Offset places its field in the caller's block:
// a DWORD for numbers, an LPWSTR for strings.  Strings in a block are
// allocated by these calls; a call that stores a string frees the one it
// replaces, and ResUtilFreeParameterBlock frees them.
//
// 64-bit layout: the function table's TableSize counts the eleven entry
// pointers of CLRES_V1_FUNCTIONS, 11 x 8 = 88 bytes (44 with 4-byte
// pointers); the whole table is 96 bytes (entries from offset 8).
// RESOURCE_STATUS is 24 bytes (the event handle at offset 16).
//
// Every call starts with the fault switch under its own name
// ("ClusWorkerCreate", "ResUtilVerifyService", ...).
#pragma once
#include <cstdarg>
#include "wintypes.h"
#include "winsvc.h"

#ifndef ERROR_REVISION_MISMATCH
#define ERROR_REVISION_MISMATCH 1306L
#endif
#ifndef ERROR_RESOURCE_PROPERTIES_STORED
#define ERROR_RESOURCE_PROPERTIES_STORED 5024L
#endif

typedef PVOID RESID;
typedef HANDLE RESOURCE_HANDLE;

// Resource states.
#define ClusterResourceInherited     0
#define ClusterResourceInitializing  1
#define ClusterResourceOnline        2
#define ClusterResourceOffline       3
#define ClusterResourceFailed        4
#define ClusterResourcePending       128
#define ClusterResourceOnlinePending 129
#define ClusterResourceOfflinePending 130
typedef DWORD CLUSTER_RESOURCE_STATE;

// Log levels of the log-event callback.
#define LOG_INFORMATION 0
#define LOG_WARNING     1
#define LOG_ERROR       2
#define LOG_SEVERE      3
typedef DWORD LOG_LEVEL;

struct RESOURCE_STATUS {
  CLUSTER_RESOURCE_STATE ResourceState;
  DWORD CheckPoint;
  DWORD WaitHint;
  HANDLE EventHandle;
};
typedef RESOURCE_STATUS* PRESOURCE_STATUS;

// The format has the monitor's inserts: %n is the n-th argument as a wide
// string, %n!u! as an unsigned 32-bit number (arguments in order).
typedef void (*PLOG_EVENT_ROUTINE)(RESOURCE_HANDLE resource, LOG_LEVEL level, LPCWSTR format, ...);
typedef DWORD (*PSET_RESOURCE_STATUS_ROUTINE)(RESOURCE_HANDLE resource, PRESOURCE_STATUS status);
typedef void (*PQUORUM_RESOURCE_LOST)(RESOURCE_HANDLE resource);

typedef RESID (*POPEN_ROUTINE)(LPCWSTR resourceName, HKEY resourceKey, RESOURCE_HANDLE resource);
typedef void (*PCLOSE_ROUTINE)(RESID id);
typedef DWORD (*PONLINE_ROUTINE)(RESID id, LPHANDLE eventHandle);
typedef DWORD (*POFFLINE_ROUTINE)(RESID id);
typedef void (*PTERMINATE_ROUTINE)(RESID id);
typedef BOOL (*PLOOKS_ALIVE_ROUTINE)(RESID id);
typedef BOOL (*PIS_ALIVE_ROUTINE)(RESID id);
typedef DWORD (*PARBITRATE_ROUTINE)(RESID id, PQUORUM_RESOURCE_LOST lost);
typedef DWORD (*PRELEASE_ROUTINE)(RESID id);
typedef DWORD (*PRESOURCE_CONTROL_ROUTINE)(RESID id, DWORD code, PVOID in, DWORD inSize, PVOID out, DWORD outSize,
                                           LPDWORD returned);
typedef DWORD (*PRESOURCE_TYPE_CONTROL_ROUTINE)(LPCWSTR typeName, DWORD code, PVOID in, DWORD inSize, PVOID out,
                                                DWORD outSize, LPDWORD returned);

struct CLRES_V1_FUNCTIONS {
  POPEN_ROUTINE Open;
  PCLOSE_ROUTINE Close;
  PONLINE_ROUTINE Online;
  POFFLINE_ROUTINE Offline;
  PTERMINATE_ROUTINE Terminate;
  PLOOKS_ALIVE_ROUTINE LooksAlive;
  PIS_ALIVE_ROUTINE IsAlive;
  PARBITRATE_ROUTINE Arbitrate;
  PRELEASE_ROUTINE Release;
  PRESOURCE_CONTROL_ROUTINE ResourceControl;
  PRESOURCE_TYPE_CONTROL_ROUTINE ResourceTypeControl;
};

struct CLRES_FUNCTION_TABLE {
  DWORD TableSize;
  DWORD Version;
  CLRES_V1_FUNCTIONS V1Functions;
};
typedef CLRES_FUNCTION_TABLE* PCLRES_FUNCTION_TABLE;

#define CLRES_VERSION_V1_00    0x100
#define CLRES_V1_FUNCTION_SIZE ((DWORD)sizeof(CLRES_V1_FUNCTIONS))
static_assert(sizeof(CLRES_V1_FUNCTIONS) == 88 && sizeof(CLRES_FUNCTION_TABLE) == 96 &&
              sizeof(RESOURCE_STATUS) == 24);

// The one export of a resource library: "Startup".
typedef DWORD (*PSTARTUP_ROUTINE)(LPCWSTR typeName, DWORD minVersion, DWORD maxVersion,
                                  PSET_RESOURCE_STATUS_ROUTINE setStatus, PLOG_EVENT_ROUTINE logEvent,
                                  PCLRES_FUNCTION_TABLE* table);

// Resource control codes.
#define CLUSCTL_RESOURCE_UNKNOWN                   0x01000000
#define CLUSCTL_RESOURCE_ENUM_PRIVATE_PROPERTIES   0x01000079
#define CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES    0x01000081
#define CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES 0x01000089
#define CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES    0x01400086
#define CLUSCTL_RESOURCE_TYPE_UNKNOWN              0x02000000
#define CLUSCTL_RESOURCE_TYPE_ENUM_PRIVATE_PROPERTIES 0x02000079

// ---- the monitor's side ----
// The monitor's formatting of a log line: the inserts above taken from
// `args`, an argument's form given by its first insert (an argument may be
// named again).  Arguments are read in order up to the first number that no
// insert names; an insert past them, or of another form ("%1!s!"), is
// copied as it stands.  Returns the length written (the text is cut to
// cchOut - 1 characters and terminated).
DWORD ClusterFormatLogLineW(LPCWSTR format, va_list args, LPWSTR out, DWORD cchOut);
// The resource's key in the cluster database, created when missing; null
// with the registry's error as the last error.  Closed with
// ClusterRegCloseKey.
HKEY GetClusterResourceKeyW(LPCWSTR resourceName, REGSAM sam);

// ---- cluster database ----
LONG ClusterRegCreateKey(HKEY key, LPCWSTR subKey, DWORD options, REGSAM sam, LPSECURITY_ATTRIBUTES sa,
                         PHKEY result, LPDWORD disposition);
LONG ClusterRegOpenKey(HKEY key, LPCWSTR subKey, REGSAM sam, PHKEY result);
LONG ClusterRegCloseKey(HKEY key);
LONG ClusterRegQueryValue(HKEY key, LPCWSTR name, LPDWORD type, LPBYTE data, LPDWORD cbData);
LONG ClusterRegSetValue(HKEY key, LPCWSTR name, DWORD type, const BYTE* data, DWORD cbData);
LONG ClusterRegDeleteValue(HKEY key, LPCWSTR name);

// ---- cluster workers ----
struct CLUS_WORKER {
  HANDLE hThread;
  BOOL Terminate;
};
typedef CLUS_WORKER* PCLUS_WORKER;
typedef DWORD (*PWORKER_START_ROUTINE)(PCLUS_WORKER worker, LPVOID param);
// Starts the routine on a thread of its own; 0 or the thread's error.
DWORD ClusWorkerCreate(PCLUS_WORKER worker, PWORKER_START_ROUTINE routine, PVOID param);
// TRUE once ClusWorkerTerminate was called for it.
BOOL ClusWorkerCheckTerminate(PCLUS_WORKER worker);
// Asks the routine to end and waits until it has ended, then closes the
// thread; a worker without a thread (never made, or ended before) is left
// as it is.  Called from the worker's own thread it only sets the flag.
void ClusWorkerTerminate(PCLUS_WORKER worker);

// ---- resource utilities: property tables ----
#define CLUSPROP_FORMAT_DWORD     2
#define CLUSPROP_FORMAT_SZ        3
#define CLUSPROP_FORMAT_EXPAND_SZ 4
#define CLUSPROP_SYNTAX_ENDMARK   0x00000000u
#define CLUSPROP_SYNTAX_NAME      0x00040003u
#define CLUSPROP_SYNTAX_LIST_VALUE_DWORD     0x00010002u
#define CLUSPROP_SYNTAX_LIST_VALUE_SZ        0x00010003u
#define CLUSPROP_SYNTAX_LIST_VALUE_EXPAND_SZ 0x00010004u

#define RESUTIL_PROPITEM_READ_ONLY 0x00000001
#define RESUTIL_PROPITEM_REQUIRED  0x00000002

// One row; a table ends with a row whose Name is null.  KeyName: the value
// name in the key (the property name when null).  Default: the number, or
// a pointer to the default text (0 for none) cast to DWORD_PTR.
struct RESUTIL_PROPERTY_ITEM {
  LPCWSTR Name;
  LPCWSTR KeyName;
  DWORD Format;
  DWORD_PTR Default;
  DWORD Minimum;
  DWORD Maximum;
  DWORD Flags;
  DWORD Offset;
};
typedef RESUTIL_PROPERTY_ITEM* PRESUTIL_PROPERTY_ITEM;

// The names of the table's properties.
DWORD ResUtilEnumProperties(const RESUTIL_PROPERTY_ITEM* table, LPWSTR out, DWORD outSize, LPDWORD returned,
                            LPDWORD required);
// A property list of every row, with the key's value or, when the key has
// none, the row's default (an empty text for a string without one).
DWORD ResUtilGetAllProperties(HKEY key, const RESUTIL_PROPERTY_ITEM* table, PVOID out, DWORD outSize,
                              LPDWORD returned, LPDWORD required);
// Reads every row from the key into the block.  A missing value takes the
// default (null for a string without one), unless the row is required and
// checkRequired is set: then ERROR_FILE_NOT_FOUND.  A value of the wrong
// type: ERROR_INVALID_PARAMETER.  On failure *nameInError (when given)
// points at the row's name.
DWORD ResUtilGetPropertiesToParameterBlock(HKEY key, const RESUTIL_PROPERTY_ITEM* table, LPBYTE block,
                                           BOOL checkRequired, LPWSTR* nameInError);
// Copies the block, each string duplicated.
DWORD ResUtilDupParameterBlock(LPBYTE out, const BYTE* in, const RESUTIL_PROPERTY_ITEM* table);
// Frees the block's strings that are not also those of inUse (null: all).
void ResUtilFreeParameterBlock(LPBYTE block, const BYTE* inUse, const RESUTIL_PROPERTY_ITEM* table);
// Checks the list against the table; with outParams, stores its values
// there.  Nothing is stored unless the whole list passes.
DWORD ResUtilVerifyPropertyTable(const RESUTIL_PROPERTY_ITEM* table, PVOID reserved, BOOL allowUnknown,
                                 const void* in, DWORD inSize, LPBYTE outParams);
// Checks the list (unknown properties allowed), then for each row the list
// names writes the value of `params` into the key and, with outParams, into
// outParams.
DWORD ResUtilSetPropertyParameterBlock(HKEY key, const RESUTIL_PROPERTY_ITEM* table, PVOID reserved,
                                       const BYTE* params, const void* in, DWORD inSize, LPBYTE outParams);

// ---- resource utilities: services ----
// 0 when the service runs; a service still start pending is waited for
// (up to 30 s of the host's clock).  ERROR_SERVICE_NOT_ACTIVE when it does not,
// ERROR_INVALID_HANDLE for a null or bad handle, or QueryServiceStatus's
// error.
DWORD ResUtilVerifyService(SC_HANDLE service);
// Sends the stop control and waits (up to 30 s of the host's clock) until
// the service is stopped: 0 (also for one not running), ERROR_TIMEOUT,
// ERROR_INVALID_HANDLE, or the control's error.
DWORD ResUtilStopService(SC_HANDLE service);
