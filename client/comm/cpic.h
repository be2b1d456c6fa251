// The CPI-C communication method (code 6): a client session to a server
// over a mapped APPC conversation, through the CPI-C library "WCPIC32.DLL"
// loaded by name at the method's init.  Non-blocking processing mode; a
// call that answers "operation incomplete" is completed through the
// conversation's event and cmwait.  Init, open, read exactly n bytes,
// write, flush, close, abort and term.
#pragma once
#include <cstdint>
#include "commdump.h"
#include "commobj.h"
#include "orvawin.h"

#define CPIC_RC_NOT_USABLE (-217)
#define CPIC_RC_NOT_OPEN (-212)
#define CPIC_RC_NO_PARTNER_LU (-218)
#define CPIC_RC_NO_TP_NAME (-219)
#define CPIC_RC_NO_LIBRARY (-220)
#define CPIC_RC_NOT_LOADED (-221)
#define CPIC_RC_NO_ENTRY (-222)
#define CPIC_RC_STARTUP (-227)

// The method's words in the comm object's connection record.  Bytes
// written and bytes received have buffers of their own, so received bytes
// not yet read survive a write.
struct cpicConn {
  unsigned char convId[8];
  unsigned char* sendBuffer;
  unsigned char* recvBuffer;
  uint32_t bufSize;
  uint32_t fill;          // bytes written and not yet sent
  uint32_t readPos;       // next byte of recvBuffer to hand out
  uint32_t held;          // bytes received and not yet read
  int32_t receiveMode;    // 1: receive the buffer size; 0: only the bytes still wanted
  uint16_t state;         // 1 usable, 0 failed
  uint32_t sinceTurn;     // bytes written since the conversation last turned around
  uint32_t open;
  uint32_t sendState;     // 1 while this side may send
  int32_t dataReceived;
  HANDLE event;
  commHeldSecrets secrets;
};
static_assert(sizeof(cpicConn) <= COMM_CONN_SIZE, "the record fits the commObj's connection area");

inline cpicConn* cpicConnOf(commObj* c) { return reinterpret_cast<cpicConn*>(c->conn); }

int CpicInit(commObj* c, int methodCode);
int CpicOpen(commObj* c);
int CpicRead(commObj* c, void* buffer, int n);
int CpicWrite(commObj* c, const void* buffer, int n);
int CpicFlush(commObj* c);
int CpicClose(commObj* c);
int CpicAbort(commObj* c);
int CpicTerm(commObj* c, int methodCode);
// A CPI-C return code as the method's result (traced under COMM).
int cpicMapRc(int32_t code);
// The text of a CPI-C return code ("CM_OK", or the catalogue's), cut at its
// first line end.
void cpicRcText(int32_t code, char* out, size_t size);
// Whether every entry point is bound (after a successful init) or a stub.
bool cpicLoaded();
const commFunc* cpicMethodOps();
