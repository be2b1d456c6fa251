// The simulated Windows host: where its state lives, its clock, and the
// fault-injection switch through which tests drive the layer's error paths.
#pragma once
#include <string>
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
