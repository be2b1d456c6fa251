// Win32 event log over a store of the simulated host ("eventlog.db" in the
// host directory, SQLite).  Every report appends one record: the log, its
// record number, the time, type, category, event id, source, the user's SID
// in text form (or empty), the insertion strings and the binary data.  The
// `eventlog` tool lists them.  Registration of a source fails when a test
// injects a fault for "RegisterEventSource" (orva/host.h).
#pragma once
#include "wintypes.h"

#define EVENTLOG_SUCCESS          0x0000
#define EVENTLOG_ERROR_TYPE       0x0001
#define EVENTLOG_WARNING_TYPE     0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS    0x0008
#define EVENTLOG_AUDIT_FAILURE    0x0010

#include "winsec.h"

// server: null or this computer's name; other servers give
// ERROR_BAD_NETPATH.  The log is "Application" unless the source is
// registered under another log in the registry
// (SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source>).
HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source);
HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source);
BOOL DeregisterEventSource(HANDLE h);
BOOL ReportEventA(HANDLE h, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, LPCSTR* strings, LPVOID data);
BOOL ReportEventW(HANDLE h, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, LPVOID data);

// Reading side, for saving a log to a file.  The logs are "Application",
// "Security" and "System" (any case); another name gives
// ERROR_FILE_NOT_FOUND, a server other than this computer ERROR_BAD_NETPATH.
// A log's bytes are the host file "eventlogs/<Log>.evt" (empty when the file
// is missing; hostSetEventLogBytes sets them).  BackupEventLog copies those
// bytes into a new file and refuses an existing one with
// ERROR_ALREADY_EXISTS; a missing folder gives ERROR_PATH_NOT_FOUND.
// Faults: "OpenEventLog", "BackupEventLog", "CloseEventLog", and per log
// "OpenEventLog:<Log>" and "BackupEventLog:<Log>" (e.g.
// "BackupEventLog:Security").
HANDLE OpenEventLogA(LPCSTR server, LPCSTR log);
BOOL BackupEventLogA(HANDLE h, LPCSTR backupFile);
BOOL CloseEventLog(HANDLE h);

#ifdef UNICODE
#define RegisterEventSource RegisterEventSourceW
#define ReportEvent ReportEventW
#else
#define RegisterEventSource RegisterEventSourceA
#define ReportEvent ReportEventA
#endif
#define OpenEventLog OpenEventLogA
#define BackupEventLog BackupEventLogA
