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
// The client's side ("clusapi.dll"): the host is a member of a cluster
// once the host names one (orva/hostcluster.h): the value "ClusterName" of
// HKLM\Cluster.  Its resources are the keys of HKLM\Cluster\Resources, each
// named by the resource, with the value "Type" (REG_SZ, the resource type
// name) and, for a disk, "DiskDrives" (REG_SZ, the drive letters of its
// partitions) and "DiskSignature" (REG_DWORD).
//   OpenCluster (null: the local cluster; else this computer's or the
//   cluster's name) gives null with RPC_S_SERVER_UNAVAILABLE on a host that
//   is not a member, or for another name.
//   GetClusterInformation: *chars in: the buffer's size in characters; out:
//   the name's length without its terminator; ERROR_MORE_DATA when the
//   name and its terminator do not fit.  A version record (may be null)
//   must give at least CLUSTERVERSIONINFO_V1_SIZE in dwVersionInfoSize
//   (ERROR_INVALID_PARAMETER); fields that fit in it are filled (5.0.2195).
//   ClusterOpenEnum lists the resources for CLUSTER_ENUM_RESOURCE (other
//   types list nothing), in name order; ClusterEnum gives
//   ERROR_NO_MORE_ITEMS past the end and ERROR_MORE_DATA (with the length
//   needed, without the terminator) for a short buffer.
//   OpenClusterResource: null with ERROR_RESOURCE_NOT_FOUND.
//   ClusterResourceControl (no input):
//     CLUSCTL_RESOURCE_GET_RESOURCE_TYPE: the type name in UTF-16 with its
//     terminator;
//     CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO: only for a resource with
//     "DiskDrives" (else ERROR_INVALID_FUNCTION): a value list of
//     the disk signature (syntax 0x00050002, length 4), the SCSI address
//     (0x00060002, 4), the disk number (0x00070002, 4), then per drive letter
//     one partition (0x00080001, length 1120: u32 flags, UTF-16 device name
//     "E:\" in 260 characters, volume label in 260, serial number, maximum
//     component length, file-system flags, file-system name in 32), and the
//     end mark (u32 0).  Each entry is u32 syntax, u32 length, data.
//     A short buffer: ERROR_MORE_DATA with the size needed in *returned.
//     Another code: ERROR_INVALID_FUNCTION.
//   BackupClusterDatabase writes the cluster database (the HKLM\Cluster
//   tree) to the file CLUSDB_FILE_NAME in the given directory, replacing
//   it: ERROR_PATH_NOT_FOUND when the directory is missing.
//   RestoreClusterDatabase reads that file back and replaces the tree:
//   ERROR_FILE_NOT_FOUND (no file), ERROR_INVALID_DATA (not such a file).
//
// Every call starts with the fault switch under its own name
// ("ClusWorkerCreate", "ResUtilVerifyService", "OpenCluster", ...): a call
// returning a handle or BOOL then fails with that last error, the others
// return it.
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

// ---- the client's side (clusapi.dll) ----
#ifndef RPC_S_SERVER_UNAVAILABLE
#define RPC_S_SERVER_UNAVAILABLE 1722L
#endif
#ifndef ERROR_INVALID_FUNCTION
#define ERROR_INVALID_FUNCTION 1L
#endif
typedef struct _HCLUSTER* HCLUSTER;
typedef struct _HCLUSENUM* HCLUSENUM;
typedef struct _HRESOURCE* HRESOURCE;
typedef struct _HNODE* HNODE;

#define CLUSTER_ENUM_NODE     0x00000001
#define CLUSTER_ENUM_RESTYPE  0x00000002
#define CLUSTER_ENUM_RESOURCE 0x00000004
#define CLUSTER_ENUM_GROUP    0x00000008

#define CLUSCTL_RESOURCE_GET_RESOURCE_TYPE     0x0100002D
#define CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO 0x01000191
#define CLUSPROP_SYNTAX_DISK_SIGNATURE 0x00050002u
#define CLUSPROP_SYNTAX_SCSI_ADDRESS   0x00060002u
#define CLUSPROP_SYNTAX_DISK_NUMBER    0x00070002u
#define CLUSPROP_SYNTAX_PARTITION_INFO 0x00080001u
// One partition entry: 8 bytes of syntax and length, then 1120 of data;
// the device name starts 12 bytes into the entry.
#define CLUSPROP_PARTITION_INFO_SIZE 1128
#define CLUSPROP_PARTITION_DEVICE_OFFSET 12

#define CLUSDB_FILE_NAME "CLUSDB"

struct CLUSTERVERSIONINFO {
  DWORD dwVersionInfoSize;
  WORD MajorVersion;
  WORD MinorVersion;
  WORD BuildNumber;
  WCHAR szVendorId[64];
  WCHAR szCSDVersion[64];
  DWORD dwClusterHighestVersion;
  DWORD dwClusterLowestVersion;
  DWORD dwFlags;
  DWORD dwReserved;
};
typedef CLUSTERVERSIONINFO* LPCLUSTERVERSIONINFO;
// Up to the end of szCSDVersion, and the whole record without padding.
#define CLUSTERVERSIONINFO_V1_SIZE 266
#define CLUSTERVERSIONINFO_SIZE 282

HCLUSTER OpenCluster(LPCWSTR clusterName);
BOOL CloseCluster(HCLUSTER cluster);
DWORD GetClusterInformation(HCLUSTER cluster, LPWSTR name, LPDWORD chars, LPCLUSTERVERSIONINFO info);
HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, DWORD type);
DWORD ClusterCloseEnum(HCLUSENUM e);
DWORD ClusterEnum(HCLUSENUM e, DWORD index, LPDWORD type, LPWSTR name, LPDWORD chars);
HRESOURCE OpenClusterResource(HCLUSTER cluster, LPCWSTR name);
BOOL CloseClusterResource(HRESOURCE resource);
DWORD ClusterResourceControl(HRESOURCE resource, HNODE node, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                             DWORD outSize, LPDWORD returned);
DWORD BackupClusterDatabase(HCLUSTER cluster, LPCWSTR path);
DWORD RestoreClusterDatabase(LPCWSTR path, BOOL force, LPCWSTR quorumDrive);
