// The NetBIOS communication method (code 8): a client session to a server
// over a NetBIOS session of the platform's Netbios interface.  Init, open,
// read exactly n bytes, write, flush, close and term; no readAvailable,
// abort or inbound side.
#pragma once
#include <cstdint>
#include "commdump.h"
#include "commobj.h"
#include "orvawin.h"

#define NB_RC_FAILED (-151)
#define NB_RC_NOT_OPEN (-155)
#define NB_RC_NO_NAME (-158)
#define NB_RC_SESSION (-159)

enum { NB_STATE_CLOSED = 2, NB_STATE_OPEN = 3 };

// The most generated names an open tries after a name conflict ("NAME0"
// to "NAME99").
#define NB_NAME_TRIES 100
// Attempts of a send or receive that timed out (NRC_CMDTMO).
#define NB_TIMEOUT_TRIES 19

// The method's words in the comm object's connection record.  Bytes
// written and bytes received have buffers of their own, so received bytes
// not yet read survive a write.
struct nbConn {
  uint32_t state;
  uint32_t bufSize;
  unsigned char* sendBuffer;
  uint32_t fill;        // bytes written and not yet sent
  unsigned char* recvBuffer;
  uint32_t readPos;     // next byte of recvBuffer to hand out
  uint32_t held;        // bytes received and not yet read
  NCB* ncb;
  UCHAR lsn;            // the session
  UCHAR num;            // the local name's number
  commHeldSecrets secrets;
};
static_assert(sizeof(nbConn) <= COMM_CONN_SIZE, "the record fits the commObj's connection area");

inline nbConn* nbConnOf(commObj* c) { return reinterpret_cast<nbConn*>(c->conn); }

int NetbiosInit(commObj* c, int methodCode);
int NetbiosOpen(commObj* c);
int NetbiosRead(commObj* c, void* buffer, int n);
int NetbiosWrite(commObj* c, const void* buffer, int n);
int NetbiosFlush(commObj* c);
int NetbiosClose(commObj* c);
int NetbiosTerm(commObj* c, int methodCode);
// Issues one command (the asynchronous bit set), polling every millisecond
// until it completes; its return code.
UCHAR osNetbios(NCB* ncb);
// The text of an NCB return code.
const char* nbReturnCodeText(int code);
const commFunc* nbMethodOps();
// Forgets that the adapter was reset (the next open resets it again).
void nbResetForget();
