// The IPX/SPX communication method (code 7): a client session to a server
// over an SPX stream connection of Windows Sockets 1.1.  Writes gather in a
// send buffer of the configured size and go out on flush, when the buffer
// is full, before a read and at close.  No readAvailable, abort or inbound
// side.
#pragma once
#include <cstdint>
#include "commdump.h"
#include "commobj.h"
#include "orvawin.h"

#define IPX_RC_FAILED (-301)
#define IPX_RC_REFUSED (-305)
#define IPX_RC_TIMEDOUT (-306)
#define IPX_RC_UNREACHABLE (-307)

// The method's words in the comm object's connection record.
struct ipxConn {
  SOCKET socket;        // INVALID_SOCKET (-1) when none
  char* sendBuffer;
  uint32_t bufSize;
  uint32_t fill;        // bytes held: counted in 32 bits, so buffers past 64 KB stay right
  commHeldSecrets held; // where secret bytes lie in the send buffer
};
static_assert(sizeof(ipxConn) <= COMM_CONN_SIZE, "the record fits the commObj's connection area");

inline ipxConn* ipxConnOf(commObj* c) { return reinterpret_cast<ipxConn*>(c->conn); }

int IpxInit(commObj* c, int methodCode);   // 0 or -301
int IpxOpen(commObj* c);                   // 0, 102, -301, -305, -306, -307
int IpxRead(commObj* c, void* buffer, int n);  // exactly n: 0 or -301
int IpxWrite(commObj* c, const void* buffer, int n);
int IpxFlush(commObj* c);
int IpxClose(commObj* c);
int IpxEnd(commObj* c, int methodCode);
// The operation set commLoad installs for code 7.
const commFunc* ipxMethodOps();
// The 14-byte server address of the comm information.
void ipxServerSockaddr(const commObj* c, sockaddr_ipx* out);
