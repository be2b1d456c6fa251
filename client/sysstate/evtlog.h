// The Windows NT event logs: saving each log to a file in the staging
// directory ("\EventLog" under the NT staging root), for the EVENTBACK
// command and for the event-log system object, and the operands of RESTORE
// EVENTLOG.  A restore never writes into the live logs: the saved files come
// back into a directory ("\EventLog.Res" under the staging root by default).
//
// Every path handed out is a bxmem text owned by the caller.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct psRestoreRequest;

// Event-log mask.
#define EVLOG_APPLICATION 0x8000000u
#define EVLOG_SECURITY 0x4000000u
#define EVLOG_SYSTEM 0x2000000u
#define EVLOG_ALL 0xe000000u

#define EVLOG_DIR "\\EventLog"
#define EVLOG_RESTORE_DIR "\\EventLog.Res"

// Progress phases of the command stager.
enum { EVLOG_SAVE_BEGIN = 0, EVLOG_SAVED = 1, EVLOG_SAVE_FAILED = 2 };
typedef void (*evLogHook)(const char* logName, const char* filePath, int phase, void* userData);

// Staged names of the command stager, in staging order (5 slots at first);
// the caller frees them with evLogFreeList.
typedef std::vector<char*> evLogFileList;
void evLogFreeList(evLogFileList* list);

// Makes stagingRoot + dir (the 'x' replaced by the system drive) and its
// parents; 0, 102 or the directory-creation error.
int NTmkEventLogDirPath(const char* stagingRoot, const char* dir, char** path);
// The command's file of one mask value ("<dir>\Application.Evt", ...;
// "<dir>\*.*" for all); null for another value.
char* buildEventLogFilePath(uint32_t mask, const char* dir);
// Saves one log of this computer into the file: 1, or 0 on failure.
int backupEventLogFile(const char* logName, const char* filePath);
// EVENTBACK: Application, Security, System, stopping at the first failure;
// 0, 102 or 131.
int NTBackupEventLog(uint32_t mask, const char* dir, evLogFileList* staged, evLogHook hook, void* userData);
// The system object: System, Application, Security, going on after a
// failure; 0, 4325 or the directory error.  stagedPath gets the staged
// file (or the pattern for all logs).
int stageEventLogs(uint32_t mask, char* stagedPath, size_t size);
// RESTORE EVENTLOG operands: 0, 4307, 4309, 4314 or the directory error.
int parseEventLogRestoreArgs(char** operands, int count, psRestoreRequest* request);
// The staging directory's path for the system-state layer.
int evLogMkDir(char* dir, size_t size);
