// The simulated Windows host: where its state lives, its clock, and the
// fault-injection switch through which tests drive the layer's error paths.
#pragma once
#include <string>
#include <vector>
#include "../win/wintypes.h"

// The host directory: $ORVA_HOST_DIR, else $XDG_STATE_HOME/orva/host, else
// ~/.local/state/orva/host.  Created (owner-only) on first use.
const std::string& hostDirectory();
// Forgets the cached directory so the next call reads the environment again
// (tests that switch hosts inside one process).
void hostReset();
// A path inside the host directory ("registry.db", "drives/c", ...).
std::string hostPath(const std::string& relative);

// Clock: the host's wall clock is the real one plus an offset in seconds.
void hostSetClockOffset(long long seconds);
long long hostClockOffset();

// Fault injection.  hostFaultSet("CreateThread", ERROR_NOT_ENOUGH_MEMORY, 1)
// makes the next call of that Win32 function fail with that error; times -1
// makes every call fail until hostFaultClear.  Functions of the layer call
// hostFaultHit(name) first and fail with the returned error when it is not 0.
void hostFaultSet(const char* call, DWORD err, int times);
void hostFaultClear(const char* call = nullptr);
DWORD hostFaultHit(const char* call);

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

// The system's ANSI and OEM code pages (GetACP, GetOEMCP).  The host's own
// are $ORVA_HOST_ACP and $ORVA_HOST_OEMCP when they name a known page, else
// 1252 and 437; 0 for either argument goes back to the host's own.
void hostSetCodePages(UINT acp, UINT oemcp);

// Registry: a key path ("HKEY_LOCAL_MACHINE\\SECURITY" or "HKLM\\...") that
// ordinary opens and creates are refused with ERROR_ACCESS_DENIED, while
// opens with REG_OPTION_BACKUP_RESTORE pass (as for a holder of the backup
// privilege).  Kept in the store, so other processes see it too.
void hostRegDenyKey(const char* path, bool deny);
// The computer's name on the simulated host ($ORVA_COMPUTERNAME, else the
// Linux host name, upper-cased).
std::string hostComputerName();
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

// Personality of the simulated Windows: "nt4" (default), "2000", "95" or "98";
// product "workstation" (default), "server" or "dc".  Defaults come from
// $ORVA_HOST_OS and $ORVA_HOST_PRODUCT.
void hostSetOs(const char* os, const char* product);
// The process runs as a service (its user is LocalSystem); default from
// $ORVA_HOST_SERVICE=1.
void hostSetServiceMode(bool service);
// Whether the user is in Administrators (default yes; $ORVA_HOST_ADMIN=0).
void hostSetAdmin(bool admin);
// The user's name (default $ORVA_HOST_USER, else the Linux user).
void hostSetUserName(const char* name);
// A privilege left out of the token (tests of refused privileges).
void hostDenyPrivilege(const char* name, bool deny);
// The ExitWindowsEx calls made so far (their flags).
std::vector<unsigned> hostShutdownRequests();
