// The virtual server and its acceptors.
#include "vserver.h"
#include <cstring>
#include <new>
#include "anchor.h"
#include "bxmem.h"
#include "lanfree.h"
#include "mempool.h"
#include "rc.h"
#include "shmchan.h"
#include "thrdmgr.h"
#include "trace.h"
#include "vsmgr.h"

namespace {

VirtualServer* gVs = nullptr;
// The server being started: the acceptors' first load of the channel runs
// the channel's set-up, which asks for the server again.
VirtualServer* gStarting = nullptr;
std::atomic<vsLanFreeProtocolFn> gLanFree{nullptr};
std::atomic<int> gStopDelay{3};

struct CondLock {
  pkMutex* m;
  explicit CondLock(pkCond* c) : m(pkCondMutex(c)) { pkMutexAcquire(m); }
  ~CondLock() { pkMutexRelease(m); }
};

// Starts a thread through the thread manager when there is one.
int startThread(ThreadManager* tm, psThreadRoutine fn, void* arg, const char* name) {
  if (tm) return tm->thrdCreate(tm, fn, arg, nullptr, name);
  HANDLE handle = nullptr;
  psThreadStartBlock sb{};
  sb.routine = fn;
  sb.arg = arg;
  sb.handle = &handle;
  int rc = psThreadCreate(&sb);
  if (rc == 0 && handle) CloseHandle(handle);
  return rc;
}

// Thread "Virtual Server": reports that it runs, then waits for the stop
// request.  It touches the object only under the conditions' mutexes, so
// the stopper may free it once it has seen state 3.
unsigned serverLoop(void* arg) {
  auto* vs = static_cast<VirtualServer*>(arg);
  {
    CondLock g(vs->startStopDone);
    vs->loopState = 1;
    pkCondSignal(vs->startStopDone);
  }
  {
    CondLock g(vs->stopRequest);
    while (vs->loopState.load() != 2) pkCondWait(vs->stopRequest);
  }
  CondLock g(vs->startStopDone);
  vs->loopState = 3;
  pkCondSignal(vs->startStopDone);
  return 0;
}

std::atomic<int> gAcceptThreads{0};
// Set on the accept threads: a load of the channel there (after a stop,
// when the method registry was cleared) must not start a server again.
thread_local bool tlsAcceptThread = false;

unsigned acceptThread(void* arg) {
  auto* rec = static_cast<VsAcceptRecord*>(arg);
  tlsAcceptThread = true;
  // The thread holds a reference of its own on the record: a stop that
  // finds it between two accepts (waiting for the communication lock the
  // stopper holds) must not free the acceptor under it.  With a thread
  // manager the reference is dropped when the thread's record is released
  // (also when the engine's termination ends the thread).
  bool registered = rec->tm && thrdSetInfo(rec->tm, vsAcceptCleanup, rec) == 0;
  rec->acceptor->acceptLoop(rec->acceptor, rec->tm, rec->name);
  if (!registered) vsAcceptCleanup(rec);
  --gAcceptThreads;
  return 0;
}

void freeRecord(VsAcceptRecord* rec) {
  if (rec->acceptor) delete_AcceptorObj(rec->acceptor);
  if (rec->name) BXM_FREE(rec->name);
  rec->~VsAcceptRecord();
  BXM_FREE(rec);
}

void freeServer(VirtualServer* vs, bool condsToo) {
  if (condsToo) {
    if (vs->startStopDone) pkCondDestroy(vs->startStopDone);
    if (vs->stopRequest) pkCondDestroy(vs->stopRequest);
  }
  delete vs->manager;
  vs->~VirtualServer();
  BXM_FREE(vs);
}

int qvtStartHook() {
  if (tlsAcceptThread) return RC_NO_MEMORY;
  return vsStart() ? 0 : RC_NO_MEMORY;
}
void qvtStopHook() { vsStop(); }
const qvtVirtualServerHooks kHooks = {qvtStartHook, qvtStopHook};

}  // namespace

int vsAcceptThreadsRunning() { return gAcceptThreads.load(); }

void vsInstallQvtHooks() {
  qvtSetVirtualServerHooks(&kHooks);
  vsSetLanFreeProtocol(lfRunProtocol);
}
void vsSetStopDelay(int seconds) { gStopDelay = seconds; }
void vsSetLanFreeProtocol(vsLanFreeProtocolFn fn) { gLanFree = fn; }
VirtualServer* vsGetVirtualServer() { return gVs; }

DccVirtualServerCU* vsGetSessionManager(VirtualServer* vs) {
  return vs && vs->manager ? &vs->manager->unit : nullptr;
}

int vsStartAcceptor(ThreadManager* tm, const char* listener, acceptSessionFn handler, VsAcceptRecord** out) {
  *out = nullptr;
  void* mem = BXM_ALLOC(sizeof(VsAcceptRecord));
  if (!mem) return -1;
  auto* rec = new (mem) VsAcceptRecord();
  rec->tm = tm;
  rec->name = nullptr;
  rec->acceptor = nullptr;
  rec->refs = 2;  // the stopper and the accept thread
  rec->termDone = 0;
  rec->name = static_cast<commMethodInfo*>(BXM_ALLOC(sizeof(commMethodInfo)));
  if (!rec->name) {
    freeRecord(rec);
    return -1;
  }
  memset(rec->name, 0, sizeof(commMethodInfo));
  strncpy(rec->name->qvtem.listenerName, listener, VS_NAME_BUFFER - 1);
  rec->acceptor = new_AcceptorObj(handler, nullptr, COMM_QVTEM, 0, 1, nullptr);
  if (!rec->acceptor || rec->acceptor->acceptorInit(rec->acceptor, rec->name) != 0) {
    if (rec->acceptor) rec->acceptor->acceptorTerm(rec->acceptor);
    freeRecord(rec);
    return -1;
  }
  ++gAcceptThreads;
  if (startThread(tm, acceptThread, rec, "Virtual Server QVT Acceptor") != 0) {
    --gAcceptThreads;
    rec->acceptor->acceptorTerm(rec->acceptor);
    freeRecord(rec);
    return -1;
  }
  *out = rec;
  return 0;
}

void vsAcceptCleanup(void* record) {
  auto* rec = static_cast<VsAcceptRecord*>(record);
  if (!rec) return;
  if (rec->termDone.exchange(1) == 0) {
    TRACE(TR_THREAD, "Cleaning up accept thread args.\n");
    rec->acceptor->acceptorTerm(rec->acceptor);
  }
  if (--rec->refs == 0) freeRecord(rec);
}

int vsStartAcceptors(ThreadManager* tm, VsAcceptRecord** objectSet, VsAcceptRecord** lanFree) {
  *objectSet = *lanFree = nullptr;
  int rc = vsStartAcceptor(tm, VS_OBJECTSET_LISTENER, vsObjectSetHandler, objectSet);
  if (rc != 0) {
    TRACE_LOG_ERROR(TR_SESSION, "Error %d starting object set accept thread.\n", rc);
    return rc;
  }
  rc = vsStartAcceptor(tm, VS_LANFREE_LISTENER, vsLanFreeHandler, lanFree);
  if (rc != 0) {
    TRACE_LOG_ERROR(TR_SESSION, "Error %d starting lanfree accept thread.\n", rc);
    vsAcceptCleanup(*objectSet);
    *objectSet = nullptr;
    return rc;
  }
  return 0;
}

void vsStopAcceptors(VsAcceptRecord* objectSet, VsAcceptRecord* lanFree) {
  vsAcceptCleanup(objectSet);
  vsAcceptCleanup(lanFree);
}

VirtualServer* vsStart() {
  if (gVs) return gVs;
  if (gStarting) return gStarting;
  void* mem = BXM_ALLOC(sizeof(VirtualServer));
  if (!mem) return nullptr;
  auto* vs = new (mem) VirtualServer();
  vs->manager = new (std::nothrow) VsManager();
  vs->stopRequest = pkCondCreate();
  vs->startStopDone = pkCondCreate();
  vs->tm = static_cast<ThreadManager*>(anchorGetSlot(anchorGetProcessAnchor(), ANCHOR_THREAD_MANAGER));
  vs->objectSet = vs->lanFree = nullptr;
  vs->loopState = 0;
  if (!vs->manager || !vs->stopRequest || !vs->startStopDone) {
    freeServer(vs, true);
    return nullptr;
  }
  // The acceptors are set up here, not on the server thread: the starter
  // (the channel's set-up) holds the communication lock their loads take.
  gStarting = vs;
  int arc = vsStartAcceptors(vs->tm, &vs->objectSet, &vs->lanFree);
  gStarting = nullptr;
  if (arc != 0) {
    freeServer(vs, true);
    return nullptr;
  }
  {
    CondLock g(vs->startStopDone);
    if (startThread(vs->tm, serverLoop, vs, "Virtual Server") != 0) {
      vsStopAcceptors(vs->objectSet, vs->lanFree);
      vs->loopState = 3;
    } else {
      while (vs->loopState.load() == 0) pkCondWait(vs->startStopDone);
    }
  }
  if (vs->loopState.load() != 1) {
    freeServer(vs, true);
    return nullptr;
  }
  gVs = vs;
  return vs;
}

void vsStop() {
  VirtualServer* vs = gVs;
  if (!vs) return;
  gVs = nullptr;
  {
    CondLock g(vs->stopRequest);
    vs->loopState = 2;
    pkCondSignal(vs->stopRequest);
  }
  vsStopAcceptors(vs->objectSet, vs->lanFree);
  // The server thread answers at once unless the engine's termination
  // ended it; it is never left waiting on freed conditions: without its
  // answer they are kept.
  bool answered = false;
  for (int i = 0; i < 500 && !answered; ++i) {
    {
      CondLock g(vs->startStopDone);
      answered = vs->loopState.load() == 3;
    }
    if (!answered) Sleep(10);
  }
  freeServer(vs, answered);
  if (gStopDelay > 0) psThreadDelay(gStopDelay);
}

namespace {
void endConnection(acceptStartRecord* r, vssess* s) {
  delete s;
  if (r->poolHandle != MEMPOOL_INVALID) mpDestroy(r->poolHandle);
  BXM_FREE(r);
}

// A session on the accepted connection: initialised and open, or null
// after the failure is logged and the connection closed.
vssess* openSession(acceptStartRecord* r) {
  vssess* s = new (std::nothrow) vssess(r->comm);
  if (s && s->verbBuffer && s->verbBuffer->data && s->lock && s->sessInit() == 0) {
    s->setOpened();
    return s;
  }
  TRACE_LOG_ERROR(TR_SESSION, "Error: Insufficient memory\n");
  int rc = commClose(r->comm);
  if (rc != 0) TRACE_LOG_ERROR(TR_SESSION, "Error %d closing session\n", rc);
  delete s;
  return nullptr;
}
}  // namespace

unsigned vsObjectSetHandler(void* arg) {
  auto* r = static_cast<acceptStartRecord*>(arg);
  int rc = RC_NO_MEMORY;
  vssess* s = openSession(r);
  if (s) {
    // The unit is stateless: the session works with its own copy, so a
    // session that outlasts the server's stop uses nothing freed.
    if (DccVirtualServerCU* mgr = vsGetSessionManager(vsGetVirtualServer())) {
      DccVirtualServerCU unit(*mgr);
      rc = vsSessionManager(&unit, s);
    }
    s->sessClose();
  }
  endConnection(r, s);
  return (unsigned)rc;
}

unsigned vsLanFreeHandler(void* arg) {
  auto* r = static_cast<acceptStartRecord*>(arg);
  vssess* s = openSession(r);
  if (s) {
    if (vsLanFreeProtocolFn fn = gLanFree.load()) fn(s);
    s->sessClose();
  }
  endConnection(r, s);
  return 0;
}
