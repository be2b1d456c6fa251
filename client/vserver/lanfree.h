// The LAN-free proxy: relays a client session that reached the virtual
// server as "VS_LANFreeMode" to the storage agent (named pipe
// "\\.\pipe\lanfree") and to the backup server (TCP/IP, address and port
// from the agent's QueryConfigResp).  A transaction's BeginTxn is held
// until its first verb shows where the transaction goes: an insert whose
// management class has the LAN-free destination flag (or the test flag
// FORCELANFREEDEST) goes to the agent, everything else to the server.
// Answers come back on two listener threads, one per peer.
//
// Results: 0 after the client's SignOff; otherwise the code that ended the
// relay (a receive error, -1 for a peer that is not signed on, 102 memory).
//
// Sound forms kept here beyond the plain relay:
// - the storage agent's sign-on result is what decides the route (a
//   refused sign-on sends the transaction to the server);
// - the agent must prove the password for every name it was challenged
//   with;
// - only the relay thread changes the destination (the agent listener's
//   end of a transaction is applied by the relay before its next verb);
// - the listeners' sends to the client are serialised;
// - a listener whose session fails always aborts the client session
//   (unless the proxy is closing), so the client is never left waiting;
// - the proxy is not destroyed while a listener still runs;
// - a begin-transaction verb longer than the held area goes to the server
//   unheld;
// - the node password learned from the client is cleared once the agent
//   sign-on no longer needs it.
#pragma once
#include <atomic>
#include <cstdint>
#include "dfcc.h"
#include "psq.h"
#include "psthread.h"
#include "vscu.h"
#include "vssess.h"

#define LF_AGENT_PIPE "\\\\.\\pipe\\lanfree"
#define LF_HELD_TXN_SIZE 20
#define LF_CLIENT_PORT 1501
#define LF_TCP_WINDOW 32768
#define LF_TCP_BUFFER 31744

// The chaining value of the agent sign-on's cipher, shared with the agent.
extern const unsigned char lfAuthChain[8];

enum { LF_DEST_UNDECIDED = 0, LF_DEST_SERVER = 1, LF_DEST_AGENT = 2 };

class DccVsLanFreeProtocol {
 public:
  DccVsLanFreeProtocol();
  virtual ~DccVsLanFreeProtocol();
  virtual int ExecuteProtocol(vssess* client);

  DccVsLanFreeProtocol(const DccVsLanFreeProtocol&) = delete;
  DccVsLanFreeProtocol& operator=(const DccVsLanFreeProtocol&) = delete;

  int destinationNow() const { return destination.load(); }

  std::atomic<int> closing{0};
  std::atomic<int> serverListenerRunning{0};
  std::atomic<int> agentListenerRunning{0};
  DccVirtualServerCU* cu;
  DFccString* serverAddress;
  DFccString* serverPort;
  DFccString* thirdName;
  int pool;
  commObj* agentComm = nullptr;
  vssess* agentSess = nullptr;
  commObj* serverComm = nullptr;
  vssess* serverSess = nullptr;
  vssess* clientSess = nullptr;
  std::atomic<int> destination{LF_DEST_SERVER};
  int deferred = 0;
  unsigned char heldTxn[LF_HELD_TXN_SIZE];
  int heldLength = 0;
  psqObj* policy;

  // Set by the agent listener when it passed an EndTxn on; the relay
  // thread turns it into destination 0.
  std::atomic<int> agentTxnEnded{0};
  pkMutex* clientSendLock;
  // Ids of the listener threads started (for the destructor's wait).
  std::atomic<int> listenersStarted{0};

  int DoIdentify();
  int CreateSessiontoStorageAgent();
  int CreateSessionToServer();
  int ProxyVerbToServer();
  int ProxyVerbToStorageAgent();
  int DoPSQry();
  static unsigned ListenOnServerInbound(void* self);
  static unsigned ListenOnStorageAgentInbound(void* self);

  int lfSendHeldBeginTxn(int requested);
  int lfSignOnToAgent();
  int lfAuthenticateToAgent(const char* node, const char* second, const char* password, int codePage);
  int lfQueryAgentConfig();
  int lfForward(int dest);
  int lfStartListener(psThreadRoutine fn, const char* name, std::atomic<int>* running);
  int lfSendToClient(const unsigned char* verb);
  void lfEndRelay();
};

// The protocol the virtual server runs on a LAN-free connection: one
// proxy for the session, destroyed at the end.
int lfRunProtocol(vssess* client);
// Proxies whose relay or clean-up has not ended yet.
int lfProxiesRunning();
// The pauses after the agent's configuration query (3 s) and after the
// SignOff at the end of the relay (1 s); tests shorten them.
void lfSetPauses(int agentQuerySeconds, int signOffSeconds);
