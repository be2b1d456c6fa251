// Win32 named pipes of the simulated host, and overlapped I/O on them.
//
// Names.  "\\.\pipe\NAME" (the prefix in any case; NAME compared without
// regard to case, at most 256 characters, no further backslash needed).
// Each name is a Unix domain socket in the host directory's "pipes"
// folder, which only the host's own user may enter, so pipes of two hosts
// never meet and every process of one host reaches the same pipe.
//
// A server's reads before a client came fail with ERROR_PIPE_LISTENING
// (536), after DisconnectNamedPipe with ERROR_PIPE_NOT_CONNECTED (233).
//
// Server side.  CreateNamedPipeA makes one instance of the pipe (the first
// one fixes the name's type and instance limit: a later one with another
// limit, or past it, gives ERROR_PIPE_BUSY (231); ERROR_ACCESS_DENIED when
// FILE_FLAG_FIRST_PIPE_INSTANCE asks for the first and the name is served
// already).  All instances of a name live in one process: another
// process's CreateNamedPipeA of a served name gives ERROR_ACCESS_DENIED.  A client may connect to an instance
// as soon as it exists; ConnectNamedPipe waits (without limit) for a
// client, or fails with ERROR_PIPE_CONNECTED (535) when one came first.
// DisconnectNamedPipe ends the client's connection (its reads then fail
// with ERROR_PIPE_NOT_CONNECTED) and leaves the instance unavailable until
// its next ConnectNamedPipe.  Closing the last instance removes the name.
// The server side is synchronous: an OVERLAPPED given to ConnectNamedPipe
// only gets its event set when the call returns.
//
// Client side.  CreateFileA/W with such a name (OPEN_EXISTING) connects to
// a free instance: ERROR_FILE_NOT_FOUND (2) when nobody serves the name,
// ERROR_PIPE_BUSY (231) when every instance has a client,
// ERROR_ACCESS_DENIED when the process serving it runs under another user
// (a pipe is never handed to an impostor).  WaitNamedPipeA waits until an
// instance is free: TRUE, FALSE with ERROR_SEM_TIMEOUT (121) after the
// time-out (NMPWAIT_USE_DEFAULT_WAIT: 50 ms; NMPWAIT_WAIT_FOREVER), or ERROR_FILE_NOT_FOUND when the name is not
// served.  The client handle starts in byte read mode;
// SetNamedPipeHandleState switches it to message read mode.
//
// Data.  Each WriteFile is one message (also on byte pipes, where an empty
// write sends nothing).  A ReadFile gives at most what is left of the
// current message: in message read mode a message longer than the buffer
// gives its first part with ERROR_MORE_DATA (234) and the rest to the next
// reads.  An empty message reads as 0 bytes with success.  After the other
// end closed, ReadFile fails with ERROR_BROKEN_PIPE (109) and WriteFile
// with ERROR_NO_DATA (232).
//
// Overlapped I/O.  A handle opened with FILE_FLAG_OVERLAPPED and given an
// OVERLAPPED completes a ReadFile at once when data are there (TRUE, the
// event set) and otherwise returns FALSE with ERROR_IO_PENDING, the read
// going on in the background until data, the end of the pipe or the
// handle's close (ERROR_OPERATION_ABORTED); its event is set then.
// WriteFile completes at once.  The OVERLAPPED and its buffer must stay
// until the operation completed.  GetOverlappedResult gives the result,
// waiting for it when asked (else ERROR_IO_INCOMPLETE, 996).
//
// Fault injection: every function first asks hostFaultHit with its name
// without the A/W suffix ("CreateNamedPipe", "ConnectNamedPipe",
// "DisconnectNamedPipe", "WaitNamedPipe", "SetNamedPipeHandleState",
// "GetOverlappedResult"; opening goes through "CreateFile", the data
// through "ReadFile" and "WriteFile").
#pragma once
#include "wintypes.h"

struct OVERLAPPED {
  ULONG_PTR Internal;      // the result: STATUS_PENDING, or the Win32 error (0: success)
  ULONG_PTR InternalHigh;  // bytes moved
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;
#define STATUS_PENDING 0x00000103u

#define PIPE_ACCESS_INBOUND  0x00000001u
#define PIPE_ACCESS_OUTBOUND 0x00000002u
#define PIPE_ACCESS_DUPLEX   0x00000003u
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000u

#define PIPE_TYPE_BYTE       0x00000000u
#define PIPE_TYPE_MESSAGE    0x00000004u
#define PIPE_READMODE_BYTE   0x00000000u
#define PIPE_READMODE_MESSAGE 0x00000002u
#define PIPE_WAIT            0x00000000u
#define PIPE_NOWAIT          0x00000001u
#define PIPE_UNLIMITED_INSTANCES 255u

#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000u
#define NMPWAIT_WAIT_FOREVER     0xffffffffu

// Quality-of-service flags of CreateFile on a pipe (accepted; the server
// of this layer never impersonates its clients).
#define SECURITY_ANONYMOUS      0x00000000u
#define SECURITY_IDENTIFICATION 0x00010000u
#define SECURITY_IMPERSONATION  0x00020000u
#define SECURITY_SQOS_PRESENT   0x00100000u

// INVALID_HANDLE_VALUE with the error: ERROR_INVALID_NAME for a name that
// is not a pipe's, ERROR_INVALID_PARAMETER for an instance limit of 0 or
// above 255, ERROR_PIPE_BUSY, ERROR_ACCESS_DENIED (see above).
HANDLE CreateNamedPipeA(LPCSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outSize,
                        DWORD inSize, DWORD defaultTimeout, LPSECURITY_ATTRIBUTES sa);
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);
BOOL DisconnectNamedPipe(HANDLE pipe);
BOOL WaitNamedPipeA(LPCSTR name, DWORD timeoutMs);
// Only the read mode (PIPE_READMODE_BYTE or PIPE_READMODE_MESSAGE, on a
// message pipe) can be set; the other arguments must be null.
BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollection, LPDWORD collectTimeout);
BOOL GetOverlappedResult(HANDLE h, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait);

#define CreateNamedPipe CreateNamedPipeA
#define WaitNamedPipe WaitNamedPipeA
