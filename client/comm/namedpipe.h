// The named-pipe communication method (code 9): a client session to a
// server through a pipe "\\.\pipe\NAME", for instance the storage agent's
// "\\.\pipe\lanfree".  Open, read exactly n bytes, write, flush and close;
// no process-wide set-up, no inbound side.  Every pipe error is -190.
#pragma once
#include <cstdint>
#include "commobj.h"
#include "orvawin.h"
#include "psthread.h"

#define NP_RC_FAILED (-190)
#define NP_SEND_BUFFER_SIZE 8192

// The method's words in the comm object's connection record.
struct npConn {
  pkMutex* lock;           // serialises flushes with close
  uint32_t closed;         // 1 after close
  uint32_t bufferedWrite;  // writes gather in the send buffer (left clear after open)
  char* sendBuffer;
  char* fillPtr;           // next free byte of the send buffer
  HANDLE pipe;
  OVERLAPPED writeOv;      // each with its own auto-reset event
  OVERLAPPED readOv;
};
static_assert(sizeof(npConn) <= COMM_CONN_SIZE, "the record fits the commObj's connection area");

inline npConn* npConnOf(commObj* c) { return reinterpret_cast<npConn*>(c->conn); }

// Opens the pipe of the name: 0 or -190 (after the error log's lines).
int NpOpen(commObj* c, const char* pipeName);
// Exactly n bytes: 0 or -190.
int NpRead(commObj* c, void* buffer, int n);
int NpWrite(commObj* c, const void* buffer, int n);
// Writes dataLen (> 0) bytes of the send buffer: 0 or -190.
int NpFlush(commObj* c, const char* data, int dataLen);
int NpClose(commObj* c);
// The operation set commLoad installs for code 9.
const commFunc* npMethodOps();

// The open's waits for a busy pipe, in milliseconds: the sleep before the
// wait (500) and the wait itself (50,000); tests shorten them (0: the
// default again).
void npSetBusyWaits(int sleepMs, int waitMs);
