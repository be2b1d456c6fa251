// The glue that runs the client engine inside the set-up program: the
// engine start with its splash window, the engine stop, and the hooks the
// engine calls by name (argument processing, failures during the start,
// options-file errors, the low-memory question).  The program has no
// console: every catalogue message the engine prints becomes a message box
// (cgmsgbox.h), severities Z, T, R and K as information, the rest as errors.
//
// Process-wide references (the status object, the busy cursor and the
// output sink) are set by cgEngineStart and cleared by cgEngineStop.
//
// Window pieces the start-up shows (the splash, the option-error dialog,
// the wait cursor, the trace output window) are reached through the one
// record of cgSetEngineUi.  Until the window layer installs its own, a
// recorder stands in: it notes each call as a line of text
// (cgEngineUiEvents) and creates nothing.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "trace.h"

struct sess;
struct optErrObj;
class DStatusObject;

#define CG_EXIT_NO_MEMORY 102
#define CG_ARG_BUFFER 1280

// Start-up result for a run without an options file: no sign-on is tried.
#define CG_RC_NO_OPTFILE 406

// ---- engine start and stop ----
// 0 when the engine runs and the sign-on check passed; 406 without an
// options file (the engine runs, nobody signed on); otherwise the sign-on
// check's return code, already shown.  A failing engine start ends the
// program (cgInitFailure).  optFileName: null or empty for none.
int cgEngineStart(int argc, char** argv, const char* optFileName);
// Closes and frees the session, shuts the engine down (not the process-wide
// part) and frees the three process-wide objects; 0.
int cgEngineStop();

// The services the engine start needs from the subsystems (communication,
// cipher, passwords, files, the backup engine), installed once.
void cgInstallSeams();

// ---- hooks ----
int cgProcessArgs(int argc, char** argv);
// Applies the arguments from the second on, after the options file was
// read: 0, or -1 after message 11314 on the standard error stream.
int cgParseArgs(int argc, char** argv);
[[noreturn]] void cgInitAllocFailure(int rc);
// Reports an engine start failure (no box for 610, 611, 612 and -303) and
// ends the program with the code.
[[noreturn]] void cgInitFailure(int rc);
void cgOptionError(optErrObj* err);
void cgNoOp();
int cgReturnOne();
// The memory manager's low-memory question: 2 abort, 1 let the allocation
// fail.
int cgMemoryLowAsk();
[[noreturn]] void cgMemoryLowExit();
// "SeSecurityPrivilege", "SeBackupPrivilege", "SeRestorePrivilege" on
// Windows NT; failures ignored; 0.
int cgEnablePrivileges();

// ---- process-wide references ----
DStatusObject* cgStatusObject();

// The wait cursor: on while off begins it, on while on shows it again, off
// while on ends it, off while off does nothing.
class DcgBusyCursor {
 public:
  DcgBusyCursor() : active(0) {}
  virtual ~DcgBusyCursor() = default;
  void set(int on);
  int32_t active;
};
// The holder of the running start, or null.
DcgBusyCursor* cgBusyCursor();
// Switches the holder's cursor when there is one.
void cgBusy(int on);

// ---- the window layer's seam ----
struct cgEngineUi {
  // The splash (the about dialog in splash mode, modeless); null when none
  // is shown (a remote session, or no window layer).
  void* (*splashCreate)();
  void (*splashSetStatus)(void* splash, const char* text);
  void (*splashShowTexts)(void* splash);
  int (*splashClose)(void* splash);
  // The application's wait cursor.
  void (*beginWaitCursor)();
  void (*restoreWaitCursor)();
  void (*endWaitCursor)();
  // The modal option-error dialog (template 3005) with its five fields.
  void (*optionErrorDialog)(const char* file, const char* lineNumber, const char* line, const char* keyword,
                            const char* message);
  // The output sink that receives the engine's console trace: created at
  // the start, its callback installed, deleted at the stop.
  void* (*sinkCreate)();
  traceConsoleSinkFn sinkCallback;
  void (*sinkDelete)(void* sink);
  // The sign-on prompt callback (types 1 to 11); null refuses every prompt
  // with 101, as a cancelled dialog does.
  int (*promptCallback)(int type, void* record);
};
// Copies the record (null puts the recorder back).
void cgSetEngineUi(const cgEngineUi* ui);
const cgEngineUi* cgGetEngineUi();
// What the recorder was asked, oldest first, one line each ("splash",
// "status Initializing...", "texts", "close", "wait begin", "wait again",
// "wait end", "option error <file>|<line number>|<line>|<keyword>|<text>").
std::vector<std::string> cgEngineUiEvents();
void cgClearEngineUiEvents();
