// The simulated Windows host: where its state lives, its clock, and the
// fault-injection switch through which tests drive the layer's error paths.
//
// Everything a host is lives in its directory, so every process of the host
// (a service, the set-up wizard, the reg, eventlog and host tools, a test's
// child) sees one machine: the drives, the registry and the event log in
// their stores, and the machine's own state (personality, account, computer
// name, clock offset, code pages, recorded shut-downs) in "host.state".  The
// environment variables named below describe a new host: the first process
// to use a host directory makes its state from them, and from then on the
// host keeps what was set.  The token's enabled privileges are the
// process's own, as on Windows.
#pragma once
#include <string>
#include <vector>
#include "../win/wintypes.h"

// The host directory: $ORVA_HOST_DIR, else $XDG_STATE_HOME/orva/host, else
// ~/.local/state/orva/host.  Created (owner-only) on first use.
const std::string& hostDirectory();
// Forgets the cached directory so the next call reads the environment again
// (tests that switch hosts inside one process); the state of the host left
// stays in its directory.
void hostReset();
// A path inside the host directory ("registry.db", "drives/c", ...).
std::string hostPath(const std::string& relative);

// Clock: the host's wall clock is the real one plus an offset in seconds
// (0 for a new host).
void hostSetClockOffset(long long seconds);
long long hostClockOffset();
// Moves the clock by the seconds, in one step for all processes; the new
// offset.
long long hostAddClockOffset(long long seconds);

// Fault injection.  hostFaultSet("CreateThread", ERROR_NOT_ENOUGH_MEMORY, 1)
// makes the next call of that Win32 function fail with that error; times -1
// makes every call fail until hostFaultClear.  Functions of the layer call
// hostFaultHit(name) first and fail with the returned error when it is not 0.
void hostFaultSet(const char* call, DWORD err, int times);
void hostFaultClear(const char* call = nullptr);
// As hostFaultSet, but the first `skip` calls pass: a test can fail the n-th
// call of a path.  hostFaultPending tells whether the fault is still armed
// (the path made fewer calls).
void hostFaultSetAfter(const char* call, DWORD err, int skip, int times);
bool hostFaultPending(const char* call);
DWORD hostFaultHit(const char* call);

// Sockets: the largest SO_SNDBUF/SO_RCVBUF the host grants, in bytes; a
// larger size set reads back as this one (0: no cap, the default; hostReset
// clears it).
void hostSetSocketBufferCap(long bytes);

// Raises a console control event as if the system had sent it; returns once
// the handlers ran (TRUE when one handled it).
BOOL hostRaiseConsoleEvent(DWORD ctrlType);

// Console back end for tests: from now on the console reads its keys from
// `keys` (bytes as typed; extended keys as 0xE0 + scan code) and keeps what is
// written as a transcript and a 80x25 screen, instead of using the terminal.
void hostConsoleUseScript(const std::string& keys);
// Adds keys to the script.
void hostConsoleAddKeys(const std::string& keys);
// Back to the terminal back end.
void hostConsoleUseTerminal();
// Everything written to the scripted console since it was set up.
std::string hostConsoleTranscript();
// One row of the scripted screen (trailing blanks kept).
std::string hostConsoleScreenRow(int row);
// true while the scripted back end is in use (the console is then a console
// whatever the process's descriptors are).
bool hostConsoleIsScripted();

// The system's ANSI and OEM code pages (GetACP, GetOEMCP).  The host's own
// are $ORVA_HOST_ACP and $ORVA_HOST_OEMCP (when they name a known page, else
// 1252 and 437) of the process that made the host; 0 for either argument
// goes back to the host's own.
void hostSetCodePages(UINT acp, UINT oemcp);
// The user's default language (GetUserDefaultLangID) for this process;
// 0 goes back to 0x0409.
void hostSetUserDefaultLangID(WORD langId);

// Registry: a key path ("HKEY_LOCAL_MACHINE\\SECURITY" or "HKLM\\...") that
// ordinary opens and creates are refused with ERROR_ACCESS_DENIED, while
// opens with REG_OPTION_BACKUP_RESTORE pass (as for a holder of the backup
// privilege).  Kept in the store, so other processes see it too.
void hostRegDenyKey(const char* path, bool deny);
// A user's profile: the ProfileList entry (ProfileImagePath, REG_EXPAND_SZ)
// of the SID text and its loaded key in HKEY_USERS.  false when either
// cannot be written.
bool hostAddUserProfile(const char* sidText, const char* profilePath);
// The hive replacements RegReplaceKey recorded for the next restart, in
// order: the key's path from its root ("HKEY_USERS\S-1-5-21-..."), the new
// and the old file.  hostReboot carries them out and clears the list.
struct HostHiveReplacement {
  std::string key, newFile, oldFile;
};
std::vector<HostHiveReplacement> hostPendingHiveReplacements();
// The computer's name on the simulated host (upper-cased; a new host takes
// $ORVA_COMPUTERNAME, else the Linux host name up to its first dot).
std::string hostComputerName();
// Renames the computer: letters, digits, '-' and '_', at most 63.  false
// (name kept) for another name.
bool hostSetComputerName(const char* name);
// Runs `fn` whenever hostReset runs (layer services drop cached state).
void hostOnReset(void (*fn)());

// Event log records as the store keeps them (for tests and the eventlog tool).
struct HostEventRecord {
  std::string log;
  long long record;
  long long time;          // seconds since 1970
  unsigned type, category;
  unsigned long eventId;
  std::string source, sid;
  std::vector<std::string> strings;  // UTF-8
  std::string data;
};
std::vector<HostEventRecord> hostEventRecords(const char* log = nullptr);
// The bytes BackupEventLog saves for a log ("Application", "Security" or
// "System"); false for another name.
bool hostSetEventLogBytes(const char* log, const std::string& bytes);

// Personality of the simulated Windows: "nt4" (default), "2000", "95" or "98";
// product "workstation" (default), "server" or "dc"; null keeps it.  A new
// host takes $ORVA_HOST_OS and $ORVA_HOST_PRODUCT.  false (nothing changed)
// for another name.
bool hostSetOs(const char* os, const char* product);
// Processes run as a service (their user is LocalSystem); a new host takes
// $ORVA_HOST_SERVICE=1.
void hostSetServiceMode(bool service);
// Whether the user is in Administrators (default yes; $ORVA_HOST_ADMIN=0).
void hostSetAdmin(bool admin);
// The user's name ("" or null: the Linux user; a new host takes
// $ORVA_HOST_USER).
void hostSetUserName(const char* name);
// A privilege left out of the token (refused privileges); false for a name
// the host does not know.
bool hostDenyPrivilege(const char* name, bool deny);
// The ExitWindowsEx calls made so far (their flags; the latest 64), and
// forgetting them.
std::vector<unsigned> hostShutdownRequests();
void hostClearShutdownRequests();

// The machine as the host tool shows it.
struct HostMachine {
  std::string os, product, computerName, userName;
  bool service = false, admin = true;
  long long clockOffset = 0;
  unsigned acp = 0, oemcp = 0;
  std::vector<std::string> privileges;  // every privilege an administrator's token holds
  std::vector<std::string> withheld;    // those the host leaves out
  std::vector<unsigned> shutdowns;
};
HostMachine hostMachine();

// Stand-in libraries (winlib.h).  Registers the library's exports, or adds
// them to those it has: hostRegisterLibrary("clusapi.dll", {{"OpenCluster",
// &fakeOpenCluster}}).  The name as LoadLibrary takes it (case and ".dll"
// do not matter).
struct HostExport {
  std::string name;
  void* proc;
  template <class F>
  HostExport(const char* n, F* f) : name(n), proc(reinterpret_cast<void*>(f)) {}
};
void hostRegisterLibrary(const char* library, const std::vector<HostExport>& exports);
// Whether the loaded module called DisableThreadLibraryCalls.
bool hostLibraryThreadCallsOff(HMODULE module);
// Puts a file at the Windows path (folders made) that stands for the
// registered library on disk: a search lists it as any file, and
// LoadLibrary of its path loads that stand-in (ERROR_MOD_NOT_FOUND while the
// stand-in is not registered or hidden).  false when the file cannot be
// made.
bool hostPlaceLibrary(const char* windowsPath, const char* library);
// The host lacks the library (LoadLibrary and GetModuleHandle give
// ERROR_MOD_NOT_FOUND) or one of its functions (GetProcAddress gives
// ERROR_PROC_NOT_FOUND), until shown again or hostReset.
void hostHideLibrary(const char* library, bool hide);
void hostHideFunction(const char* library, const char* function, bool hide);

// ---- drives, shares and files of the simulated host (winfs.h) ----
// Drive letters are links "dosdevices/<letter>:" in the host directory to
// Linux folders.  The first use of the host makes "drive_c" and links C: to
// it; after that the table holds what the host set.  Maps a letter (either
// case) to a folder, replacing its link; the type is one of winfs.h's
// DRIVE_REMOVABLE (2), DRIVE_FIXED (3), DRIVE_REMOTE (4), DRIVE_CDROM (5),
// DRIVE_RAMDISK (6).  false for a bad letter or when the link cannot be made.
bool hostMapDrive(char letter, const std::string& linuxFolder, unsigned driveType = 3);
bool hostUnmapDrive(char letter);
// A drive's type, and its volume: label and serial number (null: keep),
// file-system name (null: keep; "NTFS" by default, "FAT" on 95/98) and
// GetVolumeInformation flags (0: those of the file-system name and the OS).
void hostSetDriveType(char letter, unsigned driveType);
void hostSetVolume(char letter, const char* label, const DWORD* serial, const char* fileSystem,
                   DWORD flags = 0, DWORD maxComponentLength = 0);
// Maximum component length: 255 unless set (0 keeps what is set).
// The sizes GetDiskFreeSpace(Ex) report for the drive (both 0: the Linux
// file system's own).
void hostSetDiskSpace(char letter, ULONGLONG totalBytes, ULONGLONG freeBytes);
// UNC names: "\\server\share\..." goes to the Linux folder (names without
// case).  An unknown server gives ERROR_BAD_NETPATH, an unknown share on a
// known one ERROR_BAD_NET_NAME.
// The share's remark and type (winnetapi.h's STYPE_*) are what NetShareEnum
// and NetShareGetInfo report.  A share is also written to its server's
// registry (this computer's, or the server's own one that
// RegConnectRegistry reaches), under
// HKLM\SYSTEM\CurrentControlSet\Services\LanmanServer\Shares as a
// REG_MULTI_SZ value named as the share: "MaxUses=4294967295",
// "Path=<its Windows name>", "Permissions=0", "Remark=<remark>", "Type=<type>",
// and on Windows 2000 "CSCFlags=0" first (so "Path=" is the second string,
// or the third on 2000; the personality in force when it is mapped
// decides); hostUnmapShare removes the value.
bool hostMapShare(const std::string& server, const std::string& share, const std::string& linuxFolder,
                  const std::string& remark = "", unsigned type = 0);
bool hostUnmapShare(const std::string& server, const std::string& share);
// Remembered network connections (WNetOpenEnum with RESOURCE_REMEMBERED):
// the drive letter and its remote name ("\\SRV\Pub"); an empty name
// forgets it.
void hostRememberConnection(char letter, const std::string& remoteName);
// A DFS root: the share `share` of `server` (which should be in the share
// table) becomes a root of the host's DFS table (winnetapi.h); its links
// come with NetDfsAdd.  false when it is one already.
bool hostAddDfsRoot(const std::string& server, const std::string& share);
// A volume without a drive letter on a Linux folder: its volume name
// ("\\?\Volume{...}\"), "" when the folder is missing.  The label and file
// system (null: none and "NTFS") are its volume information; it is reached
// through its volume name or a mount point (SetVolumeMountPoint).
std::string hostAddVolume(const std::string& linuxFolder, unsigned driveType = 3, const char* label = nullptr,
                          const char* fileSystem = nullptr);
// A Windows name (UTF-8; relative names start from the current directory)
// as a Linux path: existing parts in their on-disk case, the rest as given.
// "" when the name does not map (bad name, unknown drive or share).
std::string hostLinuxPath(const std::string& windowsPath);
// The Windows name of a Linux path on one of the drives (the drive whose
// folder holds it most closely), "" when none does.
std::string hostWindowsPath(const std::string& linuxPath);
// Sets every stored attribute of an existing file or folder, also those
// SetFileAttributes leaves alone (COMPRESSED, ENCRYPTED, SPARSE_FILE,
// REPARSE_POINT); DIRECTORY is ignored.  false when the name is not found.
bool hostSetFileAttributes(const std::string& windowsPath, DWORD attributes);
// The simulated restart: carries out the moves and deletes that
// MoveFileEx(MOVEFILE_DELAY_UNTIL_REBOOT) recorded, in order, and clears the
// list, then the hive replacements of RegReplaceKey.  Returns how many
// succeeded.
int hostReboot();

// ---- the host's machine secret ----
// 32 random bytes kept in "host.secret" in the host directory (owner-only),
// made from the kernel's random source on first use and read back by every
// later call and process.  false when it can be neither read nor made (a
// file of the wrong size is not replaced).  Never logged.
bool hostSecret(unsigned char out[32]);
// HMAC-SHA-256 of the data under the machine secret, so callers can derive
// per-host values without holding the secret itself.  false when the secret
// cannot be had.
bool hostKeyedHash(const void* data, size_t length, unsigned char out[32]);

// ---- services (winsvc.h) ----
// One record of a service's status log: what SetServiceStatus reported, in
// order, and the stopped record (win32 ERROR_PROCESS_ABORTED) the manager
// writes for a process that ended without reporting stopped.
struct HostServiceStatus {
  unsigned type = 0, state = 0, controls = 0, win32 = 0, specific = 0, checkpoint = 0, hint = 0;
  long long pid = 0;
};
std::vector<HostServiceStatus> hostServiceStatusLog(const char* service);
// The status as the manager holds it now (state 1 for an unknown service).
HostServiceStatus hostServiceStatus(const char* service);
// The arguments of the last StartService that started the service (a start
// refused because it runs does not replace them); empty when none.
std::vector<std::string> hostServiceStartArgs(const char* service);

// ---- time scale ----
// Every process of the host runs the layer's clocks (GetTickCount,
// QueryPerformanceCounter, the system and local time) and its waits and
// sleeps `factor` times faster, from the moment it is set; 1 (the default)
// is real time.  Clocks go on from where they stood, never back.
void hostSetTimeScale(unsigned factor);
unsigned hostTimeScale();

// ---- debugger ----
// The DebugBreak calls of this process that found no debugger attached.
unsigned hostDebugBreaks();

// ---- message tables of event sources ----
// The text an event viewer shows for a record: the message of its source's
// table with the record's strings inserted (%1 ... %99, with or without
// "!s!"; %n a line break "\r\n", %t a tab, %% a percent sign; every line of
// the table ends in "\r\n").  false when the source has no table or the
// table no such message.
bool hostEventMessage(const HostEventRecord& record, std::string* text);
