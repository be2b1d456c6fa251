// The in-process shared-memory channel QVTEM (method code 14): joins a
// client session and the in-process virtual server.  Servers listen under
// a name ("VS_ObjectSetMode", "VS_LANFreeMode"); a client connects by
// naming the listener.  Data moves in three 256 KB buffers per channel,
// handed between the two ends through FIFO queues: a writer that runs three
// buffers ahead of its reader waits for one to come back, and the end
// token on a queue ends a reader (-72), a writer waiting for a free buffer
// (-71) or an accept (121).
#pragma once
#include <cstdint>
#include "commobj.h"
#include "dfcc.h"
#include "fifoq.h"
#include "linklist.h"
#include "psthread.h"
#include "verbs.h"

#define QVT_RC_NOT_OPEN (-1)        // not open, or no listener of that name
#define QVT_RC_NO_BUFFER (-71)      // no write buffer obtainable (peer gone)
#define QVT_RC_TERMINATED (-72)     // the peer ended the stream
#define QVT_RC_LISTENER_DOWN 121    // the accept's listener was shut down

#define QVT_BUFFER_SIZE 0x40000     // bytes of each of a channel's buffers
#define QVT_BUFFER_COUNT 3
#define QVT_NAME_MAX 63             // characters of a listener name
#define QVT_MAX_SECRETS 8           // secret spans a buffer keeps for its dump

enum { QVT_STATE_CLOSED = 0, QVT_STATE_BROKEN = 1, QVT_STATE_OPEN = 2 };
enum { QVT_SIDE_ACCEPTING = 0, QVT_SIDE_OPENING = 1 };

// One of a channel's buffers.  The flag is set while it serves as a read
// buffer, clear while it serves as a write buffer.  The spans of secret
// bytes written into it travel with it, so the reader's dump masks them
// as the writer's does.
class QvtBuffer : public DFccBuffer {
 public:
  QvtBuffer(int capacity, int number) : DFccBuffer(capacity), number(number) {}
  int number;           // 1 to 3 within its channel
  DWORD threadId = 0;   // the thread that last took it
  vbSpan secrets[QVT_MAX_SECRETS] = {};
  uint32_t secretCount = 0;
  uint32_t maskTail = 0;  // 1: everything from maskFrom on is secret
  uint32_t maskFrom = 0;
};

// One listening name.  Its record lives while the registry or a waiting
// accept holds it.
struct QvtListener {
  char name[QVT_NAME_MAX + 1];
  FifoQueue* pending;   // QvtChannel pointers, or the end token
  int refs;             // under the registry lock
};

// One connection, shared by both ends.  Queue A carries data from the
// accepting side to the opening side, queue B the other way.
struct QvtChannel {
  pkMutex* lock;
  // The opener, the accepter, and, until it is accepted, the listener's
  // pending queue, which holds the channel for the accept to come.
  uint16_t refCount;
  FifoQueue* freeQueue;
  FifoQueue* queueA;
  FifoQueue* queueB;
};

// The method's words in the comm object's connection record.
struct qvtConn {
  uint32_t side;
  volatile uint32_t state;
  QvtBuffer* readBuffer;
  QvtBuffer* writeBuffer;
  pkMutex* lock;           // serialises flushes
  QvtChannel* channel;
  LinkedNode* listenerNode;  // listening handles only
  int32_t session;         // the number traces show
  // The secret spans of the last piece QvtReadAvailable copied, relative
  // to the piece (set only while data dumps are traced).
  vbSpan pieceSecrets[QVT_MAX_SECRETS + 1];
  uint32_t pieceSecretCount;
};
static_assert(sizeof(qvtConn) <= COMM_CONN_SIZE, "the record fits the commObj's connection area");

inline qvtConn* qvtConnOf(commObj* c) { return reinterpret_cast<qvtConn*>(c->conn); }

// The method's operations (method table order).
int QvtInit(commObj* c, int methodCode);
int QvtOpen(commObj* c);
int QvtRead(commObj* c, void* buffer, int n);
// The bytes copied (up to n) from the current buffer; -72 when the peer
// ended the stream, -1 when the handle is not open or the flush before it
// failed (its code in *rc).
int QvtReadAvailable(commObj* c, void* buffer, int n, int* rc);
int QvtWrite(commObj* c, const void* buffer, int n);
int QvtFlush(commObj* c);
int QvtClose(commObj* c);
int QvtAbort(commObj* c);
int QvtTerm(commObj* c, int methodCode);
int QvtInitInbound(commObj* c);
int QvtAcceptInbound(commObj* listening, commObj* newObj, int nonBlocking);
int QvtTermInbound(commObj* c);
// Deletes each buffer on the queue (entries that are neither null nor the
// end token).
void FreeBuffersOnQueue(FifoQueue* q);
// The operation set commLoad installs for code 14.
const commFunc* qvtMethodOps();

// The virtual server the method's process-wide set-up starts and its
// clean-up stops; installed by the virtual server (none: nothing runs).
struct qvtVirtualServerHooks {
  int (*vsStart)();
  void (*vsStop)();
};
void qvtSetVirtualServerHooks(const qvtVirtualServerHooks* hooks);
// Stops the virtual server, if one runs (the engine's shut-down does, before
// it ends the threads left: its acceptors must end on their own).
void qvtStopVirtualServer();

// The length of the second that QvtTermInbound waits after waking its
// accept thread, in milliseconds: 1000 unless a test shortens it.
void qvtSetSecondLength(int milliseconds);
// Whether the listener registry exists (QvtInit ran, QvtTerm did not).
bool qvtRegistryExists();
