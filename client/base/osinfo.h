// Which Windows this is and who runs the client: one process-wide record
// built once and refreshed from the options on every request, the version
// predicates over a cached GetVersion, the token privileges, the runner of
// operating-system commands, the forced reboot, the engine's event-log entry
// points, the recovery share's path and the node key.
#pragma once
#include <cstddef>
#include <cstdint>
#include "orvawin.h"

#define PS_OS_NAME_SIZE 255
#define PS_OS_PATH_SIZE 1024
#define PS_OS_VERSION_TEXT_SIZE 14

// One static record for the process, fields in this order.
struct psOsInfo {
  int32_t initialised;                     // 1 once built
  char versionText[PS_OS_VERSION_TEXT_SIZE];  // "%d.%02d"
  char** argv;
  int32_t argc;
  int32_t runAsService;                    // the option block's bRunAsService, every request
  int32_t localSystem;                     // the process user is LocalSystem
  int32_t administrator;                   // the token is in the local Administrators
  int32_t win9x;
  int32_t win98;
  int32_t winNT;
  int32_t win2000;                         // Windows 2000 or later
  int32_t workstation;                     // product type 1 (Windows 2000 and later only)
  int32_t server;                          // product type 3
  int32_t domainController;                // product type 2
  uint16_t suiteMask;                      // Windows 2000 and later
  char userName[PS_OS_NAME_SIZE];
  char computerName[PS_OS_NAME_SIZE];
  char userSid[PS_OS_NAME_SIZE];           // text form of the process user's SID
  char systemDir[PS_OS_PATH_SIZE];
  char catRootPath[PS_OS_PATH_SIZE];       // "<system dir>\CatRoot"
  char dllCachePath[PS_OS_PATH_SIZE];      // "<system dir>\DllCache"
  uint16_t majorVersion;
  uint16_t minorVersion;
};

// OS kinds of psGetOsVersion.
#define PS_OS_WINNT 0
#define PS_OS_WIN32S 1
#define PS_OS_WIN95 2
#define PS_OS_WIN98 3

// ---- what these functions need of the layers above ----
// The option layer sits above this library, so the option manager installs
// a provider that points these at the current option block's fields (the
// calling thread's option object, else the process's): bRunAsService,
// replace (1 Prompt, 2 Yes, 3 No, 4 All; psGetOsInfo writes it),
// bEventLogging, bClusterNode (CLUSTERNODE), useUnicodeFileNames, and the
// option object's client type.
struct osOptView {
  int32_t* bRunAsService;
  int32_t* replace;
  int32_t* bEventLogging;
  int32_t* bClusterNode;
  int32_t* useUnicodeFileNames;
  int32_t* clitype;
};
// Fills every pointer and returns 1, or returns 0 when there is no option
// object.
typedef int (*osOptViewFn)(osOptView* view);
void psSetOsOptViewProvider(osOptViewFn fn);  // null: no option object
// 1 with the view filled, 0 without an option object.
int psGetOsOptView(osOptView* view);

// The file layer's Unicode file-name switch (fioSetUnicodeFilenameMode),
// installed by the file subsystem; psGetOsInfo hands it the option's value.
typedef void (*psUnicodeModeFn)(int on);
void psSetUnicodeModeHook(psUnicodeModeFn fn);

// The cluster as the cluster support sees it, installed by it: the name
// (1 with the name stored when the cluster service runs, else 0) and
// whether a drive is a disk of the cluster (1 or 0).  Until then there is
// no cluster.
typedef int (*psClusterNameFn)(char* name, size_t size);
typedef int (*psClusterDiskFn)(char driveLetter);
void psSetClusterHooks(psClusterNameFn name, psClusterDiskFn disk);
// The cluster name into name (1), or 0 when there is none.
int psGetClusterName(char* name, size_t size);
int psIsClusterDisk(char driveLetter);

// ---- the record and the version ----
psOsInfo* psGetOsInfo();
// Process start-up: nothing when the anchor's option-manager slot is filled;
// otherwise stores the arguments when an option object exists, enables the
// security, backup, restore and debug privileges on Windows NT (results not
// checked) and registers the console trace sink.  Returns 0.
int psProcessInit(int argc, char** argv);
void psSetArgs(int argc, char** argv);
// The OS kind (PS_OS_*); major and minor version when the pointers are set.
int psGetOsVersion(uint16_t* major, uint16_t* minor);
// "WinNT", "Windows", "Win95" or "Win98".
const char* psGetOsName();
int psIsWin9x();
int psIsWin98();   // Windows 9x with a minor version above 9
int psIsWinNT();
int psIsNT5();     // Windows NT with a major version above 4
int psIsWorkstation();
int psIsServer();
int psIsDomainController();
uint16_t psGetSuiteMask();
// Forgets the record and the version cache, for tests that switch the
// host's personality inside one process.
void psOsInfoReset();

// -1 when the client runs as a service (callers answer 137 instead of
// prompting), else 0.
int psIsPromptDisabled();
// The buffer, made empty.
char* psClearString(char* buffer);

// ---- commands and reboot ----
// The command text after the interpreter's switch holds at most this many
// characters.
#define PS_COMMAND_MAX 1280
#define PS_RC_CANNOT_START 901
#define PS_RC_COMMAND_TOO_LONG 113
// Mode 1: runs the command through the C run-time's system() and returns
// the command's exit code (-1 when it could not run).  Any other mode starts the command interpreter that ComSpec
// names with " /c" and the command, and returns at once: 0, 901 when it
// cannot be started, 113 (with an error-log line) for a command longer
// than PS_COMMAND_MAX.
int psRunCommand(const char* command, int mode);
// Enables the shut-down privilege and forces a reboot: 0, -1 when the token
// cannot be opened or the reboot is refused, or the privilege's Win32
// error.  The simulated host only records the request.
int psRebootSystem();

// ---- event log ----
// Writes the text to the event log when the option EVENTLOGGING is on and
// the system is Windows NT: a warning for severity 5 (W), an error for 6
// (E) and 7 (S), information otherwise.  Returns 0.
int psLogEventText(int severity, const char* text);
// The catalogue message with its inserts (at most 1023 characters) under the
// same rule: its length, or -1 when event logging is off or the system is
// not Windows NT.
int psLogEventMsg(unsigned msgNum, int severity, ...);

// ---- names and keys ----
// "\\<machine name in lower case>\QVTDR"; the buffer holds
// PS_DR_SHARE_PATH_SIZE bytes.
#define PS_DR_SHARE_PATH_SIZE (2 + PS_OS_NAME_SIZE + 7)
void psBuildDrSharePath(char* buffer);
// The 8 key characters ("%8d") for the node, where a text key is needed:
// from the machine's keyed hash (MachineKeyedHash) of "%s@%s" with the node
// name and the machine name (the cluster name when CLUSTERNODE is on).  0,
// or -1 (out untouched) when the machine cannot give the hash.
#define PS_NODE_KEY_SIZE 8
int psDeriveNodeKey(char out[PS_NODE_KEY_SIZE], const char* nodeName);
// The 8-byte cipher key for the node, taken directly from the same keyed
// hash (bytes the text key does not use), for values stored under a DES
// key: 0, or -1 (out untouched).
int psDeriveNodeCipherKey(unsigned char out[PS_NODE_KEY_SIZE], const char* nodeName);

// ---- privileges and identity ----
// 0, 8 (no memory) or the Win32 error.  A privilege the token does not hold
// leaves the token as it is and gives 0.
int enablePrivilege(const char* name);
int disablePrivilege(const char* name);
// The process user's SID as text, allocated (bxmem; the caller frees it):
// 0 or the Win32 error.
int getCurrentUserSid(char** text);
int psIsAdmin();
int psIsLocalSystem();
// "S-1-5-..." into text (*size bytes): 1, or 0 for an invalid SID or a
// buffer too small (then *size is the size needed).
int psSidToText(PSID sid, char* text, DWORD* size);
