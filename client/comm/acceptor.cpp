/*
 * Listens for inbound connections and starts a session thread for each one. An acceptor holds one
 * listening comm object in its own memory pool; acceptorInit loads it, applies the settings and
 * starts listening, and must succeed before anything is accepted. acceptLoop then builds a new
 * comm object in a new pool for each connection and hands both to the session function, while
 * acceptOne accepts into an object the caller supplies. acceptorTerm ends the listening and must
 * come before delete_AcceptorObj, which destroys the pool the listener lives in.
 */
#include "acceptor.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include "bxmem.h"
#include "errlog.h"
#include "mempool.h"
#include "rc.h"
#include "thrdmgr.h"
#include "trace.h"

namespace {

// The extra room a connection's pool needs besides the method block.
constexpr int kPoolRoom = 3240;

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments against the format. Text beyond 255 characters is cut.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logf(const char* fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  LogMsg(text);
}

// Writes to stderr as well as the log before aborting, and never returns, so callers need no path
// after it.
[[noreturn]] void fatalAssert(const char* expr, const char* source, int line) {
  char text[256];
  snprintf(text, sizeof text, "Assertion failed: %s, file %s, line %d\n", expr, source, line);
  fputs(text, stderr);
  LogMsg(text);
  abort();
}

// These three methods share one settings layout, so a single commApplyOptions call serves them
// all.
bool isTcpCode(int code) { return code == COMM_TCPIP || code == COMM_VORAL || code == COMM_TCPIP_SSL; }

// The method's settings: from the block when there is one, else from the
// option block.
int applySettings(const AcceptorPriv* p, commObj* c, const commMethodInfo* block) {
  // A block wins over the option block. With a block, methods other than the TCP group and
  // COMM_QVTEM are refused.
  if (block) {
    if (isTcpCode(p->methodCode)) {
      commApplyOptions(c, block);
      return 0;
    }
    if (p->methodCode == COMM_QVTEM) {
      memcpy(c->commMethodInfo.qvtem.listenerName, block->qvtem.listenerName,
             sizeof c->commMethodInfo.qvtem.listenerName);
      // The copy fills the whole array and may bring no terminator, so the last byte is forced to
      // NUL.
      c->commMethodInfo.qvtem.listenerName[sizeof c->commMethodInfo.qvtem.listenerName - 1] = '\0';
      return 0;
    }
    return RC_BAD_COMM_METHOD;
  }
  if (p->optP == nullptr) fatalAssert("privDataP->optP != NULL", ORVA_FILE, __LINE__);
  return setCommInfo(c, p->optP, p->methodCode);
}

}  // namespace

// Converts bytes to whole kilobytes, dropping the remainder: an info size of 5000 gives 8240 /
// 1024 = 8.
int acceptorPoolKB() { return (commGetInfoSize() + kPoolRoom) / 1024; }

// Returns null on failure, with everything made so far released. The option block and user word
// are kept as pointers, not copied, so they must outlive the acceptor.
AcceptorObj* new_AcceptorObj(acceptSessionFn sessionFn, void* userWord, int methodCode, int acceptFlag,
                             int perConnection, const optionBlock* ob) {
  int pool = mpCreate(acceptorPoolKB());
  if (pool == MEMPOOL_INVALID) {
    logf("new_AcceptorObj: Error allocating memory pool\n");
    return nullptr;
  }
  auto* a = static_cast<AcceptorObj*>(BXM_CALLOC(1, sizeof(AcceptorObj)));
  if (!a) {
    mpDestroy(pool);
    return nullptr;
  }
  a->acceptorInit = acceptorInit;
  a->acceptOne = acceptOne;
  a->acceptLoop = acceptLoop;
  a->acceptorTerm = acceptorTerm;
  a->acceptorGetAddress = acceptorGetAddress;
  // Points into the object itself, so an acceptor must not be copied byte for byte.
  a->privDataP = &a->privData;
  AcceptorPriv* p = a->privDataP;
  p->sessionFn = sessionFn;
  p->userWord = userWord;
  p->poolHandle = pool;
  p->methodCode = (uint16_t)methodCode;
  p->acceptFlag = acceptFlag;
  p->perConnection = perConnection;
  p->optP = ob;
  p->listenComm = new_CommObj(pool);
  if (!p->listenComm) {
    logf("new_AcceptorObj: Error: Insufficient memory to allocate comm object.\n");
    mpDestroy(pool);
    BXM_FREE(a);
    return nullptr;
  }
  return a;
}

// Accepts null. Destroying the pool also frees the listening comm object, which was allocated from
// it.
void delete_AcceptorObj(AcceptorObj* a) {
  if (!a) return;
  if (a->privDataP->poolHandle != MEMPOOL_INVALID) mpDestroy(a->privDataP->poolHandle);
  BXM_FREE(a);
}

// The order matters: the method is loaded, then given its settings, then set listening. On failure
// the comm object stays in the pool until the acceptor is deleted.
int acceptorInit(AcceptorObj* a, const commMethodInfo* block) {
  AcceptorPriv* p = a->privDataP;
  int rc = commLoad(p->listenComm, p->methodCode);
  if (rc != 0) {
    logf("acceptorInit: Error %d loading comm object.\n", rc);
    return rc;
  }
  rc = applySettings(p, p->listenComm, block);
  if (rc != 0) return rc;
  rc = commInitInbound(p->listenComm);
  if (rc != 0) {
    logf("acceptorInit: Error %d initializing comm object.\n", rc);
    return rc;
  }
  return 0;
}

int acceptOne(AcceptorObj* a, commObj* target) {
  AcceptorPriv* p = a->privDataP;
  int rc = commAcceptInbound(p->listenComm, target, p->acceptFlag);
  if (rc != 0) logf("acceptOne: Error %d accepting inbound connection\n", rc);
  return rc;
}

// The outputs are set only on success; on failure they stay null and MEMPOOL_INVALID and the pool
// is already gone. On success the caller owns the pool, and destroying it frees the comm object.
int createInboundCommObject(AcceptorPriv* p, commObj** comm, int* poolHandle, const commMethodInfo* block) {
  *comm = nullptr;
  *poolHandle = MEMPOOL_INVALID;
  int pool = mpCreate(acceptorPoolKB());
  if (pool == MEMPOOL_INVALID) {
    logf("createInboundCommObject: Error allocating memory pool\n");
    return RC_NO_MEMORY;
  }
  commObj* c = new_CommObj(pool);
  if (!c) {
    logf("createInboundCommObject: Error: Insufficient memory to allocate comm object.\n");
    mpDestroy(pool);
    return RC_NO_MEMORY;
  }
  int rc = commLoad(c, p->methodCode);
  if (rc != 0) {
    logf("createInboundCommObject: Error %d loading comm object.\n", rc);
    mpDestroy(pool);
    return rc;
  }
  rc = applySettings(p, c, block);
  if (rc != 0) {
    mpDestroy(pool);
    return rc;
  }
  *comm = c;
  *poolHandle = pool;
  return 0;
}

// Runs until the accept reports RC_FINISHED, which answers 0, or until no connection object can be
// made. A failed accept or thread start costs only that connection.
int acceptLoop(AcceptorObj* a, ThreadManager* tm, const commMethodInfo* block) {
  AcceptorPriv* p = a->privDataP;
  for (;;) {
    commObj* conn = nullptr;
    int pool = MEMPOOL_INVALID;
    if (p->perConnection == 1) {
      int rc = createInboundCommObject(p, &conn, &pool, block);
      if (rc != 0) return rc;
    } else {
      // Nothing to accept into: every caller of the loop asks for a
      // connection object of its own.
      return RC_BAD_COMM_METHOD;
    }
    int rc = commAcceptInbound(p->listenComm, conn, p->acceptFlag);
    if (rc == RC_FINISHED) {
      TRACE(TR_COMM, "Accept thread ending; Shutdown signaled\n");
      mpDestroy(pool);
      return 0;
    }
    if (rc != 0) {
      logf("Error %d accepting inbound connection\n", rc);
      mpDestroy(pool);
      continue;
    }
    TRACE(TR_COMM, "Incoming connection accepted\n");
    // Allocated from the heap, not the pool. Once the thread has started, the record, connection
    // and pool belong to the session function, and the loop no longer touches them.
    auto* rec = static_cast<acceptStartRecord*>(BXM_ALLOC(sizeof(acceptStartRecord)));
    if (!rec) {
      logf("Error allocating %d bytes of memory.\n", (int)sizeof(acceptStartRecord));
      commClose(conn);
      mpDestroy(pool);
      continue;
    }
    rec->comm = conn;
    rec->poolHandle = pool;
    rec->userWord = p->userWord;
    if (tm) {
      rc = tm->thrdCreate(tm, p->sessionFn, rec, nullptr, "Session Function");
    } else {
      // Nobody joins a session thread: its handle is let go at once.
      HANDLE handle = nullptr;
      psThreadStartBlock sb{};
      sb.routine = p->sessionFn;
      sb.arg = rec;
      sb.handle = &handle;
      rc = psThreadCreate(&sb);
      if (rc == 0 && handle) CloseHandle(handle);
    }
    // No thread took the record, so the loop still owns all three. The connection is closed before
    // its pool is destroyed, because it lives in that pool.
    if (rc != 0) {
      commClose(conn);
      mpDestroy(pool);
      BXM_FREE(rec);
      logf("Error %d starting session thread.\n", rc);
    }
  }
}

int acceptorTerm(AcceptorObj* a) {
  int rc = commTermInbound(a->privDataP->listenComm);
  if (rc != 0) logf("acceptorTerm: Error %d terminating connection\n", rc);
  return rc;
}

// Other kinds answer 0 and leave the buffer untouched, so 0 alone does not show that an address
// was written.
int acceptorGetAddress(AcceptorObj* a, int kind, char* buffer) {
  if (kind != COMM_ADDR_CLIENT && kind != COMM_ADDR_PORT) return 0;
  return commGetAddress(a->privDataP->listenComm, kind, buffer);
}
