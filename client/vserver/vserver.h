// The virtual server: an in-process substitute for a backup server that
// answers sessions reaching it over the shared-memory channel.  Two
// listening names, each with an acceptor and an accept thread:
// "VS_ObjectSetMode" (restores from a backup set on local media, served by
// the session manager) and "VS_LANFreeMode" (sessions of the LAN-free
// proxy).  A process-wide singleton, started by the channel's process-wide
// set-up and stopped by its clean-up (vsInstallQvtHooks).
//
// The listeners can be reached only from inside the process: sign-on there
// accepts any node.  Never put them behind a real transport.
#pragma once
#include <atomic>
#include "acceptor.h"
#include "psthread.h"
#include "vscu.h"
#include "vssess.h"

#define VS_OBJECTSET_LISTENER "VS_ObjectSetMode"
#define VS_LANFREE_LISTENER "VS_LANFreeMode"
#define VS_NAME_BUFFER 64

struct ThreadManager;

struct VsAcceptRecord {
  ThreadManager* tm;
  // The listener's name: the first 64 bytes of a whole method option block
  // (the acceptor reads the block in full).
  commMethodInfo* name;
  AcceptorObj* acceptor;
  std::atomic<int> refs;       // the stopper and the accept thread
  std::atomic<int> termDone;
};

class VsManager {
 public:
  DccVirtualServerCU unit;
};

struct VirtualServer {
  pkCond* startStopDone;
  VsManager* manager;
  pkCond* stopRequest;
  ThreadManager* tm;
  VsAcceptRecord* objectSet;
  VsAcceptRecord* lanFree;
  // 0 starting, 1 running, 2 stop requested, 3 stopped (under the mutex of
  // startStopDone / stopRequest).
  std::atomic<int> loopState;
};

VirtualServer* vsStart();
void vsStop();
DccVirtualServerCU* vsGetSessionManager(VirtualServer* vs);
// The running singleton, or null.
VirtualServer* vsGetVirtualServer();

int vsStartAcceptors(ThreadManager* tm, VsAcceptRecord** objectSet, VsAcceptRecord** lanFree);
void vsStopAcceptors(VsAcceptRecord* objectSet, VsAcceptRecord* lanFree);
// 0 with *out set, or -1 (nothing left behind).
int vsStartAcceptor(ThreadManager* tm, const char* listener, acceptSessionFn handler, VsAcceptRecord** out);
void vsAcceptCleanup(void* record);

unsigned vsObjectSetHandler(void* acceptStart);
unsigned vsLanFreeHandler(void* acceptStart);

// The LAN-free proxy's protocol on an accepted session (installed by the
// proxy; without one a LAN-free session is closed at once).
typedef int (*vsLanFreeProtocolFn)(vssess* session);
void vsSetLanFreeProtocol(vsLanFreeProtocolFn fn);

// Accept threads that have not ended yet (each ends within the channel's
// second after its server stopped, or once the communication lock its
// next load waits for is free).
int vsAcceptThreadsRunning();

// Makes the shared-memory channel's set-up start the server and its
// clean-up stop it.
void vsInstallQvtHooks();
// The pause at the end of vsStop, in seconds (3 unless a test shortens it).
void vsSetStopDelay(int seconds);
