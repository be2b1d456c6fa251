// Engine start and shut-down.  Every program that carries the client engine
// fills an EngineStartRecord, calls engStart, and calls engStop when its run
// ends.  The start sets up the process-wide services once (engGlobalInit)
// and then, for each run, the services that depend on the options
// (engStartServices), ending with the options of the options file and of
// the command line in place; the stop undoes both in a fixed order, so a
// program may start and stop the engine again in the same process.
#pragma once
#include <cstdint>
#include "psthread.h"

struct Anchor;
struct optMgr;
struct optionObject;
struct optErrObj;

// An option list: 16-bit option ids ended by 0; a list that reaches
// ENG_ALL_OPTIONS before its 0 accepts every option.
#define ENG_ALL_OPTIONS 1000
#define ENG_CLEANUP_ENTRIES 9

// Filled by the caller; resultCode, catalogOpen and reported are results.
struct EngineStartRecord {
  int32_t clientType;         // 0 to 8 (ctCLBackup ... the remote agent, optblock.h)
  Anchor* anchor;             // set to the process anchor
  int32_t argc;
  char** argv;                // element 0 is the program
  int32_t resultCode;         // engine return code of a failed start
  int32_t catalogOpen;        // 1 once the message catalogue is open
  int32_t reported;           // 1 when the failure was already reported
  const uint16_t* earlyOptions;  // applied before the options file is read
  const uint16_t* lateOptions;   // applied after the arguments were processed
  tsdCleanUpFn* cleanUpTable;    // ENG_CLEANUP_ENTRIES entries (3..8 the program's)
  const char* optFileName;       // names the client options file, or null
};

// 0; -1 with resultCode (and catalogOpen, reported) set.
int engStart(EngineStartRecord* record);
// 0, -1 for a refused client type, 102 when a service cannot be created,
// or the RC_SEAM_* code of a required seam the type uses that is not
// installed (named on the standard error stream; nothing is set up).
// Seams still pending (seams.h) are skipped by the start and the stop, and
// engStartServices traces them once when it succeeds.
int engGlobalInit(int clientType);
// 0 or -1 (resultCode in the record).
int engStartServices(EngineStartRecord* record);
// Applies the command-line options of the list: 0 or the code of the first
// refused option (message 1107 printed with the argument).
int engApplyCmdLineOptions(EngineStartRecord* record, const uint16_t* list, optMgr* mgr);
// engShutdown(1); 0.
int engStop();
// Ends the other threads and frees the per-run services; with final 1
// also the process-wide ones (engGlobalTerm).  0.
int engShutdown(int final);
// Frees the process-wide services; 0.  The heap and the memory pools stay
// while a thread that a shut-down terminated is still running.
int engGlobalTerm();

// 1 while the engine's process-wide services are set up.
int engIsInitialised();
// 1 when the run was started as a window program (client type 2).
int engIsWindowProgram();

// The line in the failure report of a start whose failure was neither
// reported nor printable as a catalogue message.
#define ENG_INIT_ERROR_TEXT "\nInitialization error, RC = %d\n"

// ---- program hooks ----
// Each program that links the engine start defines these (the client's
// front end, the configuration wizard and the tests each have their own).

// Processes the program's arguments after the options file was read: 0, -1
// when the failure has already been reported, or an engine return code.
int bxcProcessArgs(int argc, char** argv);
// A service could not be created during the start; line is the start's
// source line.  The client's front end reports it and ends the process; a
// hook that returns lets the start fail with 102.
void clcInitAllocFailure(int line);
// Reports a failing options-file read from its option-error record.
void clcOptionErrorReport(optErrObj* err);
// Called by the option manager after each read of the client options file.
void clcOptionsReadHook(optionObject* obj);
// Reads one line from the console without showing it (the sign-on
// prompts): each typed character echoes "*", at most capacity - 1 are
// kept; 0.
int ReadHiddenInput(char* buffer, int capacity);
