// The LAN-free proxy.
#include "lanfree.h"
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>
#include "anchor.h"
#include "byteorder.h"
#include "datetime.h"
#include "bxmem.h"
#include "des.h"
#include "mempool.h"
#include "osinfo.h"
#include "rc.h"
#include "thrdmgr.h"
#include "trace.h"
#include "verbs.h"

// Relays verbs between one client session and two peers, a server and a storage agent, and picks
// the peer for each transaction. lfRunProtocol creates the relay. ExecuteProtocol then reads
// client verbs on the calling thread, while one listener thread per peer carries the answers back
// through lfSendToClient. The client's first Identify must come first, because it makes DoIdentify
// ask the agent for the server's address and open the server session. Sign-on details are kept on
// the client session and replayed to the agent when a transaction first needs it. A BeginTxn is
// held back until a later verb settles the destination.
const unsigned char lfAuthChain[8] = {0x4C, 0x41, 0x4E, 0x46, 0x52, 0x45, 0x45, 0x21};

namespace {

// Codes the verb unit does not name.
enum : uint32_t {
  kObjRtrv = 72, kObjRtrvPartial = 73, kBeginTxnEnhanced = 196, kEndTxnEnhanced = 60, kSignOnAuth = 22
};

// Pauses passed to psThreadDelay after a sign-off has been sent to the agent: the first before the
// query session is closed, the second at the end of the relay.
std::atomic<int> gAgentQueryPause{3};
std::atomic<int> gAgentSignOffPause{1};
std::atomic<int> gProxies{0};

const char* textOf(const DFccString& s) { return s.isEmpty() ? "" : s.text(); }

// Gives null when the session, its buffer or the buffer's data is missing; ExecuteProtocol turns
// that into RC_NO_MEMORY before it reads anything.
unsigned char* bufOf(vssess* s) {
  DFccBuffer* b = s ? s->getVerbBuffer() : nullptr;
  return b && b->data ? (unsigned char*)b->data : nullptr;
}

// Length of the whole verb, header included.
uint32_t lengthOf(const unsigned char* v) {
  uint32_t code, length;
  int header;
  vsVerbHeader(v, &code, &length, &header);
  return length;
}

// A session's flush after a builder's send.
int flushed(vssess* s, int rc) { return rc != 0 ? rc : s->sessFlush(); }

// Writes through a volatile pointer so the compiler cannot drop the stores, even though the memory
// is not read again.
void wipe(void* p, size_t n) {
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  while (n--) *b++ = 0;
}

}  // namespace

void lfSetPauses(int agentQuerySeconds, int signOffSeconds) {
  gAgentQueryPause = agentQuerySeconds;
  gAgentSignOffPause = signOffSeconds;
}

// Opens no session. A failed pool is only traced here; the two methods that create sessions report
// it later as RC_NO_MEMORY.
DccVsLanFreeProtocol::DccVsLanFreeProtocol() {
  serverAddress = new DFccString();
  serverPort = new DFccString();
  thirdName = new DFccString();
  cu = new DccVirtualServerCU();
  pool = mpCreate(2);
  if (pool == MEMPOOL_INVALID) TRACE_LOG_ERROR(TR_ERROR, "DoIdentify: Error allocating memory pool\n");
  policy = new_PsqObj(nullptr);
  clientSendLock = pkMutexCreate();
  memset(heldTxn, 0, sizeof heldTxn);
}

DccVsLanFreeProtocol::~DccVsLanFreeProtocol() {
  // Set before the abort, so that a listener woken by it sees an intended end and leaves the
  // client session alone.
  closing = 1;
  // Never free what a listener still uses: its peer's end (or the abort
  // of the relay's end) ends it.
  if (serverComm) commAbortConnection(serverComm);
  while (serverListenerRunning.load() || agentListenerRunning.load()) Sleep(10);
  // Freed only after the wait above, because the server listener writes policy data into it.
  delete_PsqObj(policy);
  policy = nullptr;
  // Sessions go before the pool, since they work on comm objects that were made from it.
  for (vssess** s : {&serverSess, &agentSess}) {
    if (!*s) continue;
    (*s)->sessClose();
    (*s)->sessTerm();
    delete *s;
    *s = nullptr;
  }
  if (pool != MEMPOOL_INVALID) mpDestroy(pool);
  delete cu;
  delete serverAddress;
  delete serverPort;
  delete thirdName;
  if (clientSendLock) pkMutexDestroy(clientSendLock);
}

// Only LF_DEST_AGENT selects the agent, so an undecided destination goes to the server too.
int DccVsLanFreeProtocol::lfForward(int dest) {
  return dest == LF_DEST_AGENT ? ProxyVerbToStorageAgent() : ProxyVerbToServer();
}

// Sends the verb still lying in the client session's buffer, so it must run before the next
// receive overwrites that buffer. With no signed-on session it returns -1, which ends the client
// loop.
int DccVsLanFreeProtocol::ProxyVerbToServer() {
  TRACE(TR_VERBINFO, "ProxyVerbToServer: Proxying verb to real server\n");
  if (!serverSess || !serverSess->isSignedOn()) return -1;
  return flushed(serverSess, serverSess->sendVerb(bufOf(clientSess)));
}

int DccVsLanFreeProtocol::ProxyVerbToStorageAgent() {
  TRACE(TR_VERBINFO, "ProxyVerbToStorageAgent: Proxying verb to storage agent\n");
  if (!agentSess || !agentSess->isSignedOn()) return -1;
  return flushed(agentSess, agentSess->sendVerb(bufOf(clientSess)));
}

// Runs until the client signs off, a receive fails or a case leaves a nonzero rc. Each of these
// ends in lfEndRelay, and the last rc is returned.
int DccVsLanFreeProtocol::ExecuteProtocol(vssess* client) {
  TRACE(TR_VERBINFO, "ExecuteProtocol(%p):Starting new LanFree Protocol - Client Listening loop.\n", (void*)this);
  clientSess = client;
  unsigned char* v = bufOf(client);
  int rc = v ? 0 : RC_NO_MEMORY;
  while (rc == 0) {
    // The agent ended a transaction: nothing is under way until the next.
    if (agentTxnEnded.exchange(0) && !deferred && destination.load() == LF_DEST_SERVER)
      destination = LF_DEST_UNDECIDED;
    TRACE(TR_VERBINFO, "ExecuteProtocol(%p): Listening for next Client verb\n", (void*)this);
    rc = client->recvVerb(v);
    if (rc != 0) {
      TRACE(TR_VERBINFO, "ExecuteProtocol: Rc from sessRecv() = %d\n", rc);
      break;
    }
    uint32_t code, length;
    int header;
    vsVerbHeader(v, &code, &length, &header);
    TRACE(TR_VERBINFO,
          "ExecuteProtocol(%p): Received Client verb: verbType = %X, verbLen = %d, verbIsExt = %s, verbSize= %d\n",
          (void*)this, code, (int)length, header == 12 ? "TRUE" : "FALSE", (int)(length - header));
    bool signOff = false;
    // The verb stays in the client session's own buffer throughout, which is why the cases can
    // settle the destination first and forward it afterwards.
    switch (code) {
      case vsv::BeginTxn:
      case kBeginTxnEnhanced:
        // Checked before the copy so that heldTxn cannot overrun. A BeginTxn still held from
        // before goes out first, which keeps the client's order on the server.
        if (length > sizeof heldTxn) {
          // Cannot be held whole: it and its transaction go to the server.
          if (deferred) rc = lfSendHeldBeginTxn(LF_DEST_SERVER);
          destination = LF_DEST_SERVER;
          if (rc == 0) rc = ProxyVerbToServer();
          break;
        }
        // Copied because the next recvVerb reuses v. Neither peer has seen the transaction until
        // lfSendHeldBeginTxn runs.
        memcpy(heldTxn, v, length);
        heldLength = (int)length;
        deferred = 1;
        destination = LF_DEST_UNDECIDED;
        break;
      case vsv::EndTxn:
      case kEndTxnEnhanced:
        // If the BeginTxn is still held, no verb in between called for the agent, so the pair goes
        // to the server. Otherwise the end must follow the transaction to whichever peer holds it.
        if (deferred) rc = lfSendHeldBeginTxn(LF_DEST_SERVER);
        if (rc == 0) rc = lfForward(destination.load());
        // Verbs between transactions belong to the server. This is set after the forward, which
        // still needs the old destination.
        destination = LF_DEST_SERVER;
        break;
      case vsv::SignOff:
        // Only the server gets the client's own sign-off; lfEndRelay sends the agent a separate
        // one.
        rc = ProxyVerbToServer();
        signOff = true;
        break;
      case vsv::SignOn: {
        vsSignOn so;
        // The fields are saved as session attributes because lfSignOnToAgent may need them much
        // later, when this buffer has long been overwritten.
        rc = cu->vscuGetSignOn(client, 0, client->getU8(VSA_PEER_CP), &so);
        if (rc != 0) break;
        client->setString(VSA_PLATFORM, textOf(so.platform));
        client->setString(VSA_NODENAME, textOf(so.identity));
        client->setString(VSA_OWNER, textOf(so.owner));
        client->setString(VSA_LANGUAGE, textOf(so.language));
        client->setU8(VSA_SIGNON_B9, so.byte9);
        client->setU8(VSA_SIGNON_IDTYPE, so.idType);
        client->setU8(VSA_SIGNON_B19, so.byte19);
        client->setU8b(VSA_SIGNON_B24, so.byte24);
        client->setU8b(VSA_SIGNON_B25, so.byte25);
        client->setVector(VSA_CAPS, so.caps);
        rc = ProxyVerbToServer();
        break;
      }
      case vsv::SignOnEnhanced: {
        vsSignOnE se;
        rc = cu->vscuGetSignOnEnhanced(client, 0, client->getU8(VSA_PEER_CP), &se);
        if (rc != 0) break;
        // The second name and its two companion values are also kept for the replay to the agent.
        client->setString(VSA_SIGNON_E_NAME, textOf(se.name2));
        client->setU8(VSA_SIGNON_E_B16, se.byte16);
        client->setU16(VSA_SIGNON_E_U16, se.w21);
        rc = ProxyVerbToServer();
        break;
      }
      case vsv::Identify:
        // The first Identify builds the connections and is then forwarded by DoIdentify itself.
        // Later ones find serverSess set and are simply passed on.
        rc = serverSess ? ProxyVerbToServer() : DoIdentify();
        break;
      case kObjRtrv:
      case kObjRtrvPartial:
        // A retrieve asks for the agent without looking at policy. If the agent cannot be used,
        // destination becomes the server, so the forward reads destination again instead of
        // assuming the agent.
        if (deferred) rc = lfSendHeldBeginTxn(LF_DEST_AGENT);
        if (rc == 0) rc = lfForward(destination.load());
        break;
      case vsv::ArchIns:
      case vsv::BackIns:
      case vsv::BackInsEnhanced:
        // Only the first insert of a held transaction decides. Later inserts find deferred cleared
        // and follow the same destination, so a transaction is not split between peers.
        if (deferred) {
          uint32_t mc = 0, cg = 0;
          cu->vscuReadMCFromVerb(v, &mc, &cg);
          // The policy is filled by the server listener from PSQryResp verbs. Without a match,
          // flag stays 0 and the server is chosen.
          mgmtClass* m = policy ? policy->psqFindMCById(policy, mc, 1) : nullptr;
          uint32_t flag = 0;
          // Archive inserts consult the archive copy group and backup inserts the backup one. For
          // example, a BackIns whose class has backupCG->bLanFreeDest equal to 1 goes to the
          // agent, whatever archiveCG says.
          if (m && code == vsv::ArchIns && m->archiveCG) flag = m->archiveCG->bLanFreeDest;
          if (m && code != vsv::ArchIns && m->backupCG) flag = m->backupCG->bLanFreeDest;
          int d;
          // The test flag is looked at first and overrides the policy, even when no management
          // class was found.
          if (TEST_FLAG_ON(TF_FORCELANFREEDEST)) {
            TRACE(TR_VERBINFO, "ExecuteProtocol(%p):FORCELANFREEDEST test flag set. Forcing dest to StorAgent.\n",
                  (void*)this);
            TRACE(TR_VERBINFO, "ExecuteProtocol(%p):In deferred txn MC has bLanFreeDest=TRUE. Set dest to StorAgent.\n",
                  (void*)this);
            d = LF_DEST_AGENT;
          } else if (flag == 1) {
            TRACE(TR_VERBINFO, "ExecuteProtocol(%p):In deferred txn MC has bLanFreeDest=TRUE. Set dest to StorAgent.\n",
                  (void*)this);
            d = LF_DEST_AGENT;
          } else {
            TRACE(TR_VERBINFO, "ExecuteProtocol(%p):In deferred txn MC has bLanFreeDest=FALSE. Set dest to Server.\n",
                  (void*)this);
            d = LF_DEST_SERVER;
          }
          rc = lfSendHeldBeginTxn(d);
        }
        if (rc == 0) rc = lfForward(destination.load());
        break;
      case vsv::PSQry:
        // DoPSQry always talks to the server, so a held BeginTxn is released there first to keep
        // the order.
        if (deferred) rc = lfSendHeldBeginTxn(LF_DEST_SERVER);
        if (rc == 0) rc = DoPSQry();
        break;
      case vsv::GetClientInfoResp: {
        DFccString text;
        // This answers the request the server listener sends on SignOnAuthEx. The text is kept as
        // the password for the agent sign-on and is not forwarded to either peer.
        rc = cu->vscuGetGetClientInfoResp(client, 0, &text);
        if (rc == 0) client->setString(VSA_CLIENTINFO, textOf(text));
        break;
      }
      default:
        // A verb with no case of its own settles a held transaction on the server.
        if (deferred) rc = lfSendHeldBeginTxn(LF_DEST_SERVER);
        if (rc == 0) rc = lfForward(destination.load());
        break;
    }
    if (signOff) break;
  }
  lfEndRelay();
  TRACE(TR_VERBINFO, "ExecuteProtocol(%p):This LanFree Protocol and Client Listening Loop complete with rc=%d.\n",
        (void*)this, rc);
  return rc;
}

// Ends the server side by an abort and the agent side by a sign-off, then gives both listeners a
// limited time to finish. The destructor waits again without a limit, so a slow listener still
// cannot outlive the object.
void DccVsLanFreeProtocol::lfEndRelay() {
  closing = 1;
  if (serverSess) {
    // The server listener waits in a receive on it: end that first.
    if (serverComm) commAbortConnection(serverComm);
    serverSess->sessClose();
  }
  bool agentOpen = false;
  if (agentSess) {
    agentOpen = true;
    if (agentSess->isSignedOn()) {
      flushed(agentSess, cu->vscuSendSignOff(agentSess));
      psThreadDelay(gAgentSignOffPause.load());
    }
  }
  DsTimer* t = timerCreate();
  // If no timer could be created the loop below is skipped, and the waiting is left to the
  // destructor.
  if (t) timerStart(t, 5);
  while ((serverListenerRunning.load() || agentListenerRunning.load()) && t && !timerExpired(t)) Sleep(50);
  if (t) timerDestroy(t);
  // Closed once its listener has let go of it (or after the wait).
  if (agentOpen) agentSess->sessClose();
}

// Releases the held BeginTxn and fixes the destination. The agent is only a request: a failed
// sign-on or a failed send falls back to the server, which gets the same held bytes. Callers must
// therefore read destination afterwards. It does nothing and returns 0 when no BeginTxn is held.
int DccVsLanFreeProtocol::lfSendHeldBeginTxn(int requested) {
  if (!deferred) return 0;
  int d = requested;
  if (d == LF_DEST_AGENT && lfSignOnToAgent() != 0) d = LF_DEST_SERVER;
  destination = d;
  deferred = 0;
  if (d == LF_DEST_AGENT) {
    if (flushed(agentSess, agentSess->sendVerb(heldTxn)) != 0) destination = LF_DEST_SERVER;
  }
  if (destination.load() != LF_DEST_SERVER) return 0;
  if (!serverSess || !serverSess->isSignedOn()) return -1;
  return flushed(serverSess, serverSess->sendVerb(heldTxn));
}

// Called once for the configuration query and again for the real sign-on. The comm object and
// session are made the first time only; the second call just reopens the session.
int DccVsLanFreeProtocol::CreateSessiontoStorageAgent() {
  if (!agentComm) {
    agentComm = pool != MEMPOOL_INVALID ? new_CommObj(pool) : nullptr;
    if (!agentComm) {
      TRACE_LOG_ERROR(TR_ERROR, "CreateSessiontoStorageAgent: Error: Insufficient memory to allocate comm object.\n");
      return RC_NO_MEMORY;
    }
    strcpy(agentComm->commMethodInfo.pipe.pipeName, LF_AGENT_PIPE);
    int rc = commLoad(agentComm, COMM_NAMEDPIPES);
    if (rc != 0) return rc;
    // Written again so that the name sessInit finds does not depend on what commLoad leaves in
    // commMethodInfo.
    strcpy(agentComm->commMethodInfo.pipe.pipeName, LF_AGENT_PIPE);
    agentSess = new vssess(agentComm);
    if ((rc = agentSess->sessInit()) != 0) return rc;
  }
  return agentSess->sessOpen();
}

// Learns from the agent where the real server is, without signing on. The answers can be read
// directly because the agent listener is not running yet. The session is closed at the end so that
// lfSignOnToAgent can open a new one.
int DccVsLanFreeProtocol::lfQueryAgentConfig() {
  vsIdentifyResp ir;
  int rc = flushed(agentSess, cu->vscuSendIdentify(agentSess));
  if (rc == 0) rc = cu->vscuGetIdentifyResp(agentSess, 1, &ir);
  if (rc != 0) return rc;
  agentSess->setU8(VSA_PEER_CP, ir.codePage);
  vsQueryConfigResp qc;
  rc = flushed(agentSess, cu->vscuSendQueryConfig(agentSess));
  if (rc == 0) rc = cu->vscuGetQueryConfigResp(agentSess, 1, &qc);
  if (rc != 0) return rc;
  *serverAddress = qc.address;
  *serverPort = qc.port;
  *thirdName = qc.name3;
  if ((rc = flushed(agentSess, cu->vscuSendSignOff(agentSess))) != 0) return rc;
  psThreadDelay(gAgentQueryPause.load());
  return agentSess->sessClose();
}

// Needs the address and port that lfQueryAgentConfig stored, so it must run after it.
int DccVsLanFreeProtocol::CreateSessionToServer() {
  serverComm = pool != MEMPOOL_INVALID ? new_CommObj(pool) : nullptr;
  if (!serverComm) {
    TRACE_LOG_ERROR(TR_ERROR, "CreateSessionToServer: Error: Insufficient memory to allocate comm object.\n");
    return RC_NO_MEMORY;
  }
  int rc = commLoad(serverComm, COMM_TCPIP);
  if (rc != 0) return rc;
  commTcpInfo& t = serverComm->commMethodInfo.tcp;
  // Must come after commLoad and before the assignments below, as it clears every TCP setting.
  memset(&t, 0, sizeof t);
  char address[65] = "", port[32] = "";
  if (!serverAddress->isEmpty()) serverAddress->copyTo(address, sizeof address);
  if (!serverPort->isEmpty()) serverPort->copyTo(port, sizeof port);
  strcpy(t.tcpServerAddr, address);
  // The port arrives as text: "1500" gives 1500, while an empty string or one without leading
  // digits gives 0.
  t.tcpPortNum = (uint32_t)strtoul(port, nullptr, 10);
  t.tcpClientPortNum = LF_CLIENT_PORT;
  t.tcpWindowSize = LF_TCP_WINDOW;
  t.tcpBuffSize = LF_TCP_BUFFER;
  t.tcpDebug = 0;
  t.tcpDelay = 0;
  serverSess = new vssess(serverComm);
  if ((rc = serverSess->sessInit()) != 0) return rc;
  return serverSess->sessOpen();
}

// Starts a listener through the process's thread manager if there is one, else as a plain thread.
// The running flag, not a thread handle, is what the rest of the class waits on.
int DccVsLanFreeProtocol::lfStartListener(psThreadRoutine fn, const char* name, std::atomic<int>* running) {
  *running = 1;  // before the thread runs: the end of the relay waits for it
  auto* tm = static_cast<ThreadManager*>(anchorGetSlot(anchorGetProcessAnchor(), ANCHOR_THREAD_MANAGER));
  int rc;
  if (tm) {
    rc = tm->thrdCreate(tm, fn, this, nullptr, name);
  } else {
    HANDLE handle = nullptr;
    psThreadStartBlock sb{};
    sb.routine = fn;
    sb.arg = this;
    sb.handle = &handle;
    rc = psThreadCreate(&sb);
    // Closing the handle does not stop the thread; it only gives up a reference nobody needs.
    if (rc == 0 && handle) CloseHandle(handle);
  }
  // No thread will clear the flag in this case, and the destructor would otherwise wait for it
  // forever.
  if (rc != 0) *running = 0;
  return rc;
}

// The order matters: the agent supplies the server's address, and the server listener must be
// running before the client's Identify goes out, since it is the one that receives the answer. The
// first failure skips the remaining steps and ends the client loop.
int DccVsLanFreeProtocol::DoIdentify() {
  int rc = CreateSessiontoStorageAgent();
  if (rc == 0) rc = lfQueryAgentConfig();
  if (rc == 0) rc = CreateSessionToServer();
  if (rc == 0)
    rc = lfStartListener(ListenOnServerInbound, "VS LanFreeProtocol ListenOnServerInbound", &serverListenerRunning);
  if (rc == 0) rc = ProxyVerbToServer();
  return rc;
}

// Signs on to the agent in the client's name, using the attributes saved by ExecuteProtocol. An
// existing sign-on is reused, so the exchange is not repeated for each transaction. A nonzero
// return makes lfSendHeldBeginTxn choose the server.
int DccVsLanFreeProtocol::lfSignOnToAgent() {
  if (agentSess && agentSess->isSignedOn()) return 0;
  int rc = CreateSessiontoStorageAgent();
  vssess* c = clientSess;
  DFccString node, owner, platform, language, second, password;
  c->getString(VSA_NODENAME, &node);
  c->getString(VSA_OWNER, &owner);
  c->getString(VSA_PLATFORM, &platform);
  c->getString(VSA_LANGUAGE, &language);
  c->getString(VSA_SIGNON_E_NAME, &second);
  c->getString(VSA_CLIENTINFO, &password);
  vsIdentifyResp ir;
  if (rc == 0) rc = flushed(agentSess, cu->vscuSendIdentify(agentSess));
  if (rc == 0) rc = cu->vscuGetIdentifyResp(agentSess, 1, &ir);
  int cp = 0;
  if (rc == 0) {
    cp = ir.codePage;
    agentSess->setU8(VSA_PEER_CP, ir.codePage);
    uint8_t idType = c->getU8(VSA_SIGNON_IDTYPE);
    unsigned char caps[16];
    c->getVector(VSA_CAPS, caps);
    // Not flushed here; the flush after the enhanced sign-on below covers both verbs.
    rc = cu->vscuSendSignOn(agentSess, cp, idType == 1 ? 103 : 102, c->getU8(VSA_SIGNON_B9), idType,
                            c->getU8(VSA_SIGNON_B19), c->getU8b(VSA_SIGNON_B24), c->getU8b(VSA_SIGNON_B25), caps,
                            textOf(platform), textOf(node), textOf(owner), textOf(language));
  }
  if (rc == 0) {
    psOsInfo* os = psGetOsInfo();
    rc = flushed(agentSess, cu->vscuSendSignOnEnhanced(agentSess, cp, 4, 1, 1, 0, os ? os->versionText : "",
                                                      c->getU8(VSA_SIGNON_E_B16), textOf(second),
                                                      c->getU16(VSA_SIGNON_E_U16), 0));
  }
  vsSignOnEResp er{};
  // The answers are read with the enhanced one first, although it was sent second. A result of 50
  // lets the sign-on go on; another such as 51 becomes the return code and stops it.
  if (rc == 0) rc = cu->vscuGetSignOnEnhancedResp(agentSess, 1, &er);
  if (rc == 0 && er.result != 50) rc = er.result;
  vsSignOnResp sr{};
  if (rc == 0) rc = cu->vscuGetSignOnResp(agentSess, 1, cp, &sr);
  if (rc == 0 && sr.result != 50) rc = sr.result;
  // The password exchange runs only if the agent sets this byte to 1. The authentication result
  // below is read in either case.
  if (rc == 0 && sr.bytes9to15[6] == 1)
    rc = lfAuthenticateToAgent(textOf(node), textOf(second), textOf(password), cp);
  if (rc == 0) {
    vsAuthResultEx ar{};
    rc = cu->vscuGetAuthResultEx(agentSess, 1, &ar);
    if (rc == 0 && ar.result1 != 0) rc = ar.result1;
    // The second result counts only if a second name was sent.
    if (rc == 0 && !second.isEmpty() && ar.result2 != 0) rc = ar.result2;
  }
  if (rc != 0) {
    // Refused or broken: the transaction goes to the server instead.
    if (agentSess) agentSess->sessClose();
    return rc;
  }
  // The agent no longer needs the password for this proxy.
  c->setString(VSA_CLIENTINFO, "");
  // Started last, because until now this thread read the agent's answers itself and two readers
  // would take verbs from each other.
  return lfStartListener(ListenOnStorageAgentInbound, "VS LanFreeProtocol ListenOnStorageAgentInbound",
                         &agentListenerRunning);
}

// Proves the password in both directions without sending it. Two random values go out encrypted
// under a key made from the password; the agent must return the second one encrypted under the
// first, along with a challenge of its own, which is then encrypted under the first and sent back.
int DccVsLanFreeProtocol::lfAuthenticateToAgent(const char* node, const char* second, const char* password,
                                                 int codePage) {
  bool useSecond = second && *second;
  // Names are compared as the server does, without regard to case.
  bool same = useSecond && node;
  // Stops at the first difference or at the end of either name. "ABC" and "abc" match, so only the
  // second name is challenged; "ABC" and "ABCD" differ at index 3, so both are.
  for (size_t i = 0; same; ++i) {
    if (toupper((unsigned char)second[i]) != toupper((unsigned char)node[i])) same = false;
    if (!second[i] || !node[i]) break;
  }
  bool useNode = !same;
  desObj* d = new_DesObj();
  if (!d) return RC_NO_MEMORY;
  char pw[71];
  size_t n = 0;
  // At most 70 characters are used, which leaves room for the terminator. Upper-casing comes
  // before the code page conversion, and the key is made from the converted bytes.
  for (; password && password[n] && n < 70; ++n) pw[n] = (char)toupper((unsigned char)password[n]);
  pw[n] = 0;
  cuConvertToServerCP(codePage, pw, n);
  unsigned char key[8], r1[8], r2[8], chain[8];
  int rc = desKeyFromText(d, pw, n, key);
  wipe(pw, sizeof pw);
  unsigned char out1[16], out2[16];
  if (rc == 0) {
    desRandomKey(d, r1);
    desRandomKey(d, r2);
    memcpy(out1, r1, 8);
    memcpy(out1 + 8, r2, 8);
    // The chain is copied afresh before each desCipher call, so nothing left in it by one message
    // carries over to the next.
    memcpy(chain, lfAuthChain, 8);
    rc = desCipher(d, DES_ENCRYPT, key, chain, out1, 16, 16);
    // Both names use the same password and random values, so they share one encrypted block.
    memcpy(out2, out1, 16);
  }
  if (rc == 0)
    rc = flushed(agentSess, cu->vscuSendSignOnAuth(agentSess, useNode ? out1 : nullptr, useNode ? 16 : 0,
                                                   useSecond ? out2 : nullptr, useSecond ? 16 : 0));
  DFccBuffer in1(64), in2(64);
  if (rc == 0) rc = cu->vscuGetSignOnAuthEx(agentSess, 1, &in1, &in2);
  bool proved[2] = {false, false};
  unsigned char answer[2][8];
  if (rc == 0) {
    DFccBuffer* in[2] = {&in1, &in2};
    bool used[2] = {useNode, useSecond};
    for (int b = 0; b < 2 && rc == 0; ++b) {
      if (!used[b]) continue;
      // A challenged name needs an answer of exactly 16 bytes; anything else fails before a reply
      // is sent.
      if (in[b]->stored != 16 || !in[b]->data) {
        rc = RC_AUTH_FAILURE;
        break;
      }
      unsigned char blk[16];
      memcpy(blk, in[b]->data, 16);
      memcpy(chain, lfAuthChain, 8);
      rc = desCipher(d, 0, r1, chain, blk, 16, 16);
      // Bytes 0 to 7 must equal r2, which the agent could learn only by decrypting the first
      // message. Bytes 8 to 15 are its own challenge, encrypted under r1 for the reply.
      proved[b] = memcmp(blk, r2, 8) == 0;
      memcpy(answer[b], blk + 8, 8);
      memcpy(chain, lfAuthChain, 8);
      if (rc == 0) rc = desCipher(d, DES_ENCRYPT, r1, chain, answer[b], 8, 8);
    }
  }
  if (rc == 0)
    rc = flushed(agentSess, cu->vscuSendSignOnAuth(agentSess, useNode ? answer[0] : nullptr, useNode ? 8 : 0,
                                                   useSecond ? answer[1] : nullptr, useSecond ? 8 : 0));
  // Every name challenged must be proved, not just one of them.
  if (rc == 0 && ((useNode && !proved[0]) || (useSecond && !proved[1]))) rc = RC_AUTH_FAILURE;
  // The steps above carry rc instead of returning early, so the wipes and the release of d also
  // happen on failure.
  wipe(key, sizeof key);
  wipe(r1, sizeof r1);
  wipe(r2, sizeof r2);
  delete_DesObj(d);
  return rc;
}

// Adds the third name obtained from the agent's configuration to the client's query. The answer
// arrives on the server listener, which loads the policy from it.
int DccVsLanFreeProtocol::DoPSQry() {
  TRACE(TR_VERBINFO, "DoPSQry: Replacing VB_PSQry from client with VB_PSQryEnhanced verb and proxy to server\n");
  DFccString name;
  int rc = cu->vscuGetPSQry(clientSess, 0, &name);
  if (rc != 0) return rc;
  if (!serverSess || !serverSess->isSignedOn()) return -1;
  return flushed(serverSess, cu->vscuSendPSQryEnhanced(serverSess, textOf(name), textOf(*thirdName)));
}

// Both listeners write to the one client session. The lock covers send and flush together, so
// verbs from the two peers cannot interleave.
int DccVsLanFreeProtocol::lfSendToClient(const unsigned char* verb) {
  pkMutexAcquire(clientSendLock);
  int rc = clientSess->sendVerb(verb);
  if (rc == 0) rc = clientSess->sessFlush();
  pkMutexRelease(clientSendLock);
  return rc;
}

unsigned DccVsLanFreeProtocol::ListenOnServerInbound(void* arg) {
  auto* p = static_cast<DccVsLanFreeProtocol*>(arg);
  p->serverListenerRunning = 1;
  TRACE(TR_VERBINFO, "ListenOnServerInbound(%p):Starting new Server Listening thread.\n", (void*)p);
  // A buffer of its own: the relay thread builds verbs in the session's.
  std::vector<unsigned char> buf(VS_VERB_BUFFER_SIZE);
  unsigned char* v = buf.data();
  int rc = 0;
  bool sendFailed = false;
  for (;;) {
    TRACE(TR_VERBINFO, "ListenOnServerInbound(%p):Listening for next Server verb\n", (void*)p);
    rc = p->serverSess->recvVerb(v);
    if (rc != 0) break;
    uint32_t code = vsVerbCode(v), length = lengthOf(v);
    TRACE(TR_VERBINFO, "ListenOnServerInbound(%p): Received Server verb %X proxying to client\n", (void*)p, code);
    // The length test makes sure byte 5 was received. The code page is needed later to read policy
    // data.
    if (code == vsv::IdentifyResp && length > 5) {
      p->serverSess->setU8(VSA_PEER_CP, v[5]);
    } else if (code == vsv::SignOnAuthEx) {
      // A request built by hand: a 12-byte extended header with the code at offset 4 and the
      // length, 33, at offset 8, followed by 21 zero bytes. It goes to the client ahead of the
      // server's own verb.
      unsigned char ask[33] = {0, 0, VS_VERB_EXTENDED, VS_VERB_MAGIC};
      SetFour(ask + 4, vsv::GetClientInfo);
      SetFour(ask + 8, sizeof ask);
      if ((rc = p->lfSendToClient(ask)) != 0) {
        sendFailed = true;
        break;
      }
    } else if (code == vsv::PSQryResp && length >= 8) {
      // The offset counts from byte 8. With off 0 and n 100 the verb must be at least 108 bytes
      // long, or the policy is left unchanged. Data beyond 32736 bytes is not loaded, though the
      // client still gets the whole verb.
      uint32_t off = GetTwo(v + 4), n = GetTwo(v + 6);
      if (n > 32736) n = 32736;
      if (8 + off + n <= length && p->policy)
        p->policy->psqSetObjectFromVerbPsDataBuf(p->policy, p->serverSess->getU8(VSA_PEER_CP), v + 8 + off, n);
    }
    // Forwarded after the handling above, so the policy is loaded before the client sees the
    // answer and sends inserts that depend on it.
    if ((rc = p->lfSendToClient(v)) != 0) {
      sendFailed = true;
      break;
    }
  }
  if (sendFailed)
    TRACE_LOG_ERROR(TR_VERBINFO, "ListenOnServerInbound(%p): Error %d sending verb to client.\n", (void*)p, rc);
  if (!p->closing.load()) {
    if (!sendFailed) {
      p->serverSess->sessClose();
      if (p->serverSess->sessOpen() == 0) p->serverSess->sessClose();
    }
    // The client waits for an answer that cannot come now.
    p->clientSess->sessAbort();
  }
  TRACE(TR_VERBINFO, "ListenOnServerInbound(%p):Server Listening thread complete with rc=%d (RC=-50 is good).\n",
        (void*)p, rc);
  // Must be the last use of p: once the flag is 0 the destructor may go on and free the object.
  p->serverListenerRunning = 0;
  return 0;
}

// Works like the server listener but holds back the verbs of the sign-on exchange, because the
// relay signed on to the agent itself and the client expects no such answers.
unsigned DccVsLanFreeProtocol::ListenOnStorageAgentInbound(void* arg) {
  auto* p = static_cast<DccVsLanFreeProtocol*>(arg);
  p->agentListenerRunning = 1;
  TRACE(TR_VERBINFO, "ListenOnStorageAgentInbound(%p):Starting new Storage Agent Listening thread.\n", (void*)p);
  std::vector<unsigned char> buf(VS_VERB_BUFFER_SIZE);
  unsigned char* v = buf.data();
  int rc = 0;
  bool sendFailed = false;
  for (;;) {
    TRACE(TR_VERBINFO, "ListenOnStorageAgentInbound(%p):Listening for next verb from storage agent\n", (void*)p);
    rc = p->agentSess->recvVerb(v);
    if (rc != 0) break;
    uint32_t code = vsVerbCode(v);
    switch (code) {
      case vsv::AuthResult:
      case kSignOnAuth:
      case vsv::SignOnResp:
      case vsv::IdentifyResp:
      case vsv::SignOnEResp:
      case vsv::SignOnAuthEx:
      case vsv::AuthResultEx:
        TRACE(TR_VERBINFO, "ListenOnStorageAgentInbound(%p): Received verb %X from Storage Agent NOT proxying to client\n",
              (void*)p, code);
        // Continues the receive loop, whereas the break in the default case only leaves the switch
        // and goes on to the forward.
        continue;
      default:
        break;
    }
    TRACE(TR_VERBINFO, "ListenOnStorageAgentInbound(%p): Received verb %X from Storage Agent proxying to client\n",
          (void*)p, code);
    if ((rc = p->lfSendToClient(v)) != 0) {
      sendFailed = true;
      break;
    }
    // Set only once the client has been sent the verb. The client loop takes and clears the flag
    // before its next receive.
    if (code == vsv::EndTxn || code == kEndTxnEnhanced) p->agentTxnEnded = 1;
  }
  if (sendFailed)
    TRACE_LOG_ERROR(TR_VERBINFO, "ListenOnStorageAgentInbound(%p): Error %d sending verb to client.\n", (void*)p, rc);
  if (!p->closing.load()) {
    if (!sendFailed) {
      p->agentSess->sessClose();
      if (p->agentSess->sessOpen() == 0) p->agentSess->sessClose();
    }
    p->clientSess->sessAbort();
  }
  TRACE(TR_VERBINFO,
        "ListenOnStorageAgentInbound(%p):Storage Agent Listening thread complete with rc=%d (RC=-50 is good).\n",
        (void*)p, rc);
  // As in the server listener, p must not be touched after this.
  p->agentListenerRunning = 0;
  return 0;
}

int lfProxiesRunning() { return gProxies.load(); }

// Blocks until the relay has ended. The client session stays the caller's: the relay may abort it
// but does not delete it. The count drops only after the destructor has waited for the listeners,
// so lfProxiesRunning includes relays that are still shutting down.
int lfRunProtocol(vssess* client) {
  auto* p = new (std::nothrow) DccVsLanFreeProtocol();
  if (!p) return RC_NO_MEMORY;
  ++gProxies;
  int rc = p->ExecuteProtocol(client);
  delete p;
  --gProxies;
  return rc;
}
