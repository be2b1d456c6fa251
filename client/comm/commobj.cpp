// The communication object, its outer operation table, the method loader
// and the process-wide method registry.
#include "commobj.h"
#include <cctype>
#include <cstring>
#include <mutex>
#include "cpic.h"
#include "ipxspx.h"
#include "mempool.h"
#include "netbios.h"
#include "namedpipe.h"
#include "osinfo.h"
#include "parse.h"
#include "psthread.h"
#include "scriptcomm.h"
#include "shmchan.h"
#include "tcpip.h"
#include "trace.h"

namespace {

// A null handle means no lock yet: commInitLock creates it, commTermLock takes it back to null.
psMutex gCommLock{nullptr};
commMethodRegistry gRegistry;
// Guards gOps alone. commLoad picks its operation set under this mutex before it takes commLock.
std::mutex gOpsM;
const commFunc* gOps[COMM_MAX_METHOD + 1];

// Without the lock (single-threaded mode, or before engine start made it)
// there is nobody to keep out.
struct CommLocked {
  // Remembers whether the constructor locked, so a lock created in the meantime is not released by
  // someone who never took it.
  bool held;
  CommLocked() : held(gCommLock.h != nullptr) {
    if (held) psMutexLock(&gCommLock);
  }
  ~CommLocked() {
    if (held) psMutexUnlock(&gCommLock);
  }
};

bool inRegistry(int code) { return code >= 1 && code <= COMM_MAX_METHOD; }

// A missing routine counts as success, so methods without a process-wide set-up or clean-up need
// no stub.
int callEntry(const commMethodEntry& e, commObj* c, int code) {
  if (e.routine && e.flags == 0) return e.routine(c, code);
  return 0;
}

bool windows9x() { return psIsWin9x() != 0; }

// The methods of this folder a code has without a registered set.
const commFunc* builtIn(int code) {
  switch (code) {
    case COMM_QVTEM:
      return qvtMethodOps();
    case COMM_NAMEDPIPES:
      return npMethodOps();
    case COMM_IPXSPX:
      return ipxMethodOps();
    case COMM_NETBIOS:
      return nbMethodOps();
    case COMM_SNALU62:
      return cpicMethodOps();
    default:
      return nullptr;
  }
}

// The operation set for a code, or null (156).
const commFunc* selectMethod(int code) {
  switch (code) {
    case COMM_TCPIP:
    case COMM_TCPIP_SSL:
      return tcpMethodOps();
    case COMM_SCRIPTED:
      return scriptCommOps();
    case COMM_NETBIOS:
      // Refused before the table is consulted, so on Windows 9x even a registered set is not used
      // unless the test flag is on.
      if (windows9x() && !TEST_FLAG_ON(TF_ALLOWNETBIOS)) return nullptr;
      break;
    case COMM_NAMEDPIPES:
      if (windows9x() && !TEST_FLAG_ON(TF_ALLOWNAMEDPIPES)) return nullptr;
      break;
    case COMM_SNALU62:
    case COMM_IPXSPX:
    case COMM_QVTEM:
      break;
    default:
      return nullptr;
  }
  std::lock_guard<std::mutex> g(gOpsM);
  // A registered set goes before the built-in one.
  if (gOps[code]) return gOps[code];
  return builtIn(code);
}

// Copies the full field width whatever the text's length, so the source must be at least that
// large, and the result is terminated only if the source is.
void copyText(char* to, const char* from, size_t size) { memcpy(to, from, size); }

// ---- the outer table's defaults ----

const ::commFunc kOuter = {
    commLoad,         commInitMethod,  commOpen,         commRead,         commReadAvailable,
    commWrite,        commFlush,       commClose,        commAbort,        commTermMethod,
    commInitInbound,  commAcceptInbound, commTermInbound, commGetAddress,   commApplyOptions,
    commSetOption,    commGetOption,   commGetLastError,
};

}  // namespace

// Names are in upper case because commMethodFromName raises its input before comparing. Searches
// run from the top and stop at the row with index 0, which must stay last.
const commMethodValue kMethodValues[] = {
    {"TCPIP", 3, COMM_TCPIP, "TCP/IP", 1, 0},
    {"VORAL", 4, COMM_VORAL, "VORA/L", 2, 0},
    {"KWEN", 4, COMM_KWEN, "KWEN (ADM)", 3, 0},
    {"SNALU6.2", 3, COMM_SNALU62, "SNA LU6.2", 4, 0},
    {"Z90COMM", 3, COMM_Z90COMM, "Z90 APPC Communication", 5, 0},
    {"IPXSPX", 3, COMM_IPXSPX, "IPX/SPX", 6, 0},
    {"NETBIOS", 4, COMM_NETBIOS, "NETBIOS", 7, 0},
    {"NAMEDPIPES", 4, COMM_NAMEDPIPES, "Named Pipe", 8, 0},
    {"SHAREDMEM", 5, COMM_SHAREDMEM, "Shared Memory", 9, 0},
    {"QVTEM", 3, COMM_QVTEM, "Thread Shared Memory", 10, 0},
    {"", 0, 0, "", 0, 0},
};

const commMethodValue* commGetMethodValues() { return kMethodValues; }

int commMethodFromName(const char* value) {
  if (!value) return -1;
  char word[81];
  size_t n = 0;
  // Values longer than 80 characters are cut to fit the buffer. As an example, "tcp" becomes
  // "TCP", which meets the three-letter minimum of the first row and gives code 1.
  for (; value[n] && n < sizeof word - 1; ++n) word[n] = (char)toupper((unsigned char)value[n]);
  word[n] = '\0';
  for (const commMethodValue* v = kMethodValues; v->index != 0; ++v)
    if (parseAbbrevMatch(word, v->name, v->minAbbrev)) return (int)v->methodCode;
  return -1;
}

const char* commMethodDisplayName(int code) {
  for (const commMethodValue* v = kMethodValues; v->index != 0; ++v)
    if ((int)v->methodCode == code) return v->displayName;
  return nullptr;
}

int commGetInfoSize() { return COMM_INFO_SIZE; }

commObj* new_CommObj(int poolHandle) {
  auto* c = static_cast<commObj*>(mpAlloc(poolHandle, (int)sizeof(commObj)));
  if (!c) return nullptr;
  // Zeroing leaves the method table empty, so an operation called before commLoad answers its
  // default instead of jumping through a wild pointer.
  memset(c, 0, sizeof *c);
  c->commFunc = kOuter;
  c->poolHandle = poolHandle;
  return c;
}

// Each case clears the whole block before filling it: the block is a union, and fields of a method
// set earlier would otherwise show through.
int setCommInfo(commObj* c, const optionBlock* ob, int code) {
  TRACE(TR_COMMDETAIL, "setCommInfo: Entry: Getting information for communication method %d.\n", code);
  commMethodInfo& m = c->commMethodInfo;
  switch (code) {
    case COMM_TCPIP:
    case COMM_VORAL:
      memset(&m, 0, sizeof m);
      m.tcp.tcpPortNum = (uint32_t)ob->tcpPortNum;
      m.tcp.tcpClientPortNum = (uint32_t)ob->tcpClientPortNum;
      copyText(m.tcp.tcpClientAddr, ob->tcpClientAddr, sizeof m.tcp.tcpClientAddr);
      copyText(m.tcp.rbtqServerName, ob->rbtqServerName, sizeof m.tcp.rbtqServerName);
      copyText(m.tcp.tcpServerAddr, ob->tcpServerAddr, sizeof m.tcp.tcpServerAddr);
      m.tcp.tcpWindowSize = (uint32_t)ob->tcpWindowSize;
      m.tcp.tcpBuffSize = ob->tcpBuffSize;
      m.tcp.tcpDebug = (uint32_t)ob->tcpDebug;
      m.tcp.tcpDelay = (uint32_t)ob->tcpDelay;
      break;
    case COMM_SNALU62:
      memset(&m, 0, sizeof m);
      copyText(m.cpic.sym_dest_name, ob->sym_dest_name, sizeof m.cpic.sym_dest_name);
      copyText(m.cpic.partner_LU_name, ob->partner_LU_name, sizeof m.cpic.partner_LU_name);
      copyText(m.cpic.TP_name, ob->TP_name, sizeof m.cpic.TP_name);
      copyText(m.cpic.modeName, ob->modeName, sizeof m.cpic.modeName);
      m.cpic.dCPICBufSize = (uint32_t)ob->dCPICBufSize;
      break;
    case COMM_IPXSPX:
      memset(&m, 0, sizeof m);
      // The option's characters are copied as raw bytes, not converted to a number.
      memcpy(&m.ipx.ipxSocket, ob->ipxSocket, sizeof m.ipx.ipxSocket);
      copyText(m.ipx.ipxServerAddress, ob->ipxServerAddress, sizeof m.ipx.ipxServerAddress);
      memcpy(&m.ipx.ipxServerNet, ob->ipxServerNet, sizeof m.ipx.ipxServerNet);
      memcpy(m.ipx.ipxServerNode, ob->ipxServerNode, sizeof m.ipx.ipxServerNode);
      // Both socket bytes come from the one two-byte option field.
      m.ipx.ipxServerSock0 = ob->ipxServerSock0[0];
      m.ipx.ipxServerSock1 = ob->ipxServerSock0[1];
      m.ipx.ipxBuffSize = ob->ipxBuffSize;
      break;
    case COMM_NETBIOS:
      memset(&m, 0, sizeof m);
      copyText(m.netbios.netbiosName, ob->netbiosName, sizeof m.netbios.netbiosName);
      copyText(m.netbios.serverbiosName, ob->serverbiosName, sizeof m.netbios.serverbiosName);
      m.netbios.netbiosBufSize = (uint32_t)ob->netbiosBufSize;
      m.netbios.netbiosTimeout = (uint32_t)ob->netbiosTimeout;
      m.netbios.lanAdapter = (uint32_t)ob->lanAdapter;
      break;
    case COMM_NAMEDPIPES:
      memset(&m, 0, sizeof m);
      copyText(m.pipe.pipeName, ob->pipeName, sizeof m.pipe.pipeName);
      break;
    case COMM_SHAREDMEM:
      memset(&m, 0, sizeof m);
      copyText(m.shm.servqueueName, ob->servqueueName, sizeof m.shm.servqueueName);
      m.shm.shmPortNum = (uint32_t)ob->shmPortNum;
      break;
    case COMM_QVTEM:
      memset(&m, 0, sizeof m);
      // This method takes no setting from the option block; the listener starts out with the fixed
      // default name.
      strcpy(m.qvtem.listenerName, COMM_QVTEM_DEFAULT_NAME);
      break;
    default:
      return RC_BAD_COMM_METHOD;
  }
  TRACE(TR_COMMDETAIL, "setCommInfo: Exit.\n");
  return 0;
}

int commLoad(commObj* c, int code) {
  const commFunc* ops = selectMethod(code);
  if (ops) {
    // The table is copied, so a later commRegisterMethodOps does not change objects already
    // loaded. Slot 0 is emptied because loading is the outer table's business.
    c->methodFunc = *ops;
    c->methodFunc.commLoad = nullptr;
  } else {
    // Clears what an earlier load may have left, so a failed load cannot go on using the old
    // method.
    memset(&c->methodFunc, 0, sizeof c->methodFunc);
    return RC_BAD_COMM_METHOD;
  }
  c->methodCode = (uint16_t)code;
  // The scripted method (100) leaves here; it has no registry slot and indexing with its code
  // would run past the arrays.
  if (!inRegistry(code)) return 0;
  // Under the lock, so that a second session's load cannot pass a first
  // one's start-up still running.
  CommLocked lock;
  commMethodEntry& init = gRegistry.init[code];
  commMethodEntry& term = gRegistry.term[code];
  // Recorded even when the method has no initialiser, so its clean-up still runs at engine
  // termination.
  if (!term.routine) term.routine = c->methodFunc.commTermMethod;
  // A recorded initialiser means that the method has been started in this process: of two sessions
  // loading code 9, only the first runs the start-up.
  if (init.routine || !c->methodFunc.commInitMethod) return 0;
  // Must be stored before the call, because commInitMethod finds the routine through the registry.
  init.routine = c->methodFunc.commInitMethod;
  // commInitMethod takes commLock again on the thread that already holds it, so the mutex has to
  // allow nested locking.
  int rc = c->commFunc.commInitMethod(c, code);
  if (rc != 0) {
    // A start-up that failed is tried again by the next load instead of
    // passing for done.
    init.routine = nullptr;
    // With the terminator withdrawn too, engine termination does not clean up after a start-up
    // that never succeeded.
    if (term.routine == c->methodFunc.commTermMethod) term.routine = nullptr;
  }
  return rc;
}

// Runs the recorded routine on every call; the once-only rule is kept by commLoad, not here.
int commInitMethod(commObj* c, int code) {
  if (!inRegistry(code)) return 0;
  CommLocked lock;
  return callEntry(gRegistry.init[code], c, code);
}

// Leaves the entry in place, so a second call runs the terminator again until the table is
// cleared.
int commTermMethod(commObj* c, int code) {
  if (!inRegistry(code)) return 0;
  CommLocked lock;
  return callEntry(gRegistry.term[code], c, code);
}

int commOpen(commObj* c) {
  if (!c->methodFunc.commOpen) return 0;
  // Held for the whole open, so opens run one at a time and a slow one holds up other opens and
  // loads. Reads, writes and closes do not take the lock.
  CommLocked lock;
  return c->methodFunc.commOpen(c);
}

int commRead(commObj* c, void* buffer, int n) {
  return c->methodFunc.commRead ? c->methodFunc.commRead(c, buffer, n) : 0;
}

int commReadAvailable(commObj* c, void* buffer, int n, int* count) {
  *count = -1;
  if (!c->methodFunc.commReadAvailable) return -1;
  int error = 0;
  // Turns the method's convention into the outer one: a return of 12 becomes *count 12 and result
  // 0, a return of 0 (connection ended) becomes *count 0 and result 0, and -1 with error 5 becomes
  // result 5 with *count left at -1.
  int got = c->methodFunc.commReadAvailable(c, buffer, n, &error);
  if (got < 0) return error ? error : -1;
  *count = got;
  return 0;
}

int commWrite(commObj* c, const void* buffer, int n) {
  return c->methodFunc.commWrite ? c->methodFunc.commWrite(c, buffer, n) : 0;
}

int commFlush(commObj* c) { return c->methodFunc.commFlush ? c->methodFunc.commFlush(c) : 0; }
int commClose(commObj* c) { return c->methodFunc.commClose ? c->methodFunc.commClose(c) : 0; }
int commAbort(commObj* c) { return c->methodFunc.commAbort ? c->methodFunc.commAbort(c) : 0; }

int commInitInbound(commObj* c) {
  return c->methodFunc.commInitInbound ? c->methodFunc.commInitInbound(c) : 0;
}

int commAcceptInbound(commObj* listening, commObj* newObj, int nonBlocking) {
  // The listener's method decides; the table of newObj plays no part in the choice.
  return listening->methodFunc.commAcceptInbound
             ? listening->methodFunc.commAcceptInbound(listening, newObj, nonBlocking)
             : 0;
}

int commTermInbound(commObj* c) {
  return c->methodFunc.commTermInbound ? c->methodFunc.commTermInbound(c) : 0;
}

int commGetAddress(commObj* c, int kind, char* buffer) {
  return c->methodFunc.commGetAddress ? c->methodFunc.commGetAddress(c, kind, buffer) : 1;
}

int commApplyOptions(commObj* c, const commMethodInfo* block) {
  return c->methodFunc.commApplyOptions ? c->methodFunc.commApplyOptions(c, block) : 0;
}

int commSetOption(commObj* c, int optionId, const void* value) {
  return c->methodFunc.commSetOption ? c->methodFunc.commSetOption(c, optionId, value) : 1;
}

int commGetOption(commObj* c, int optionId, void* value) {
  return c->methodFunc.commGetOption ? c->methodFunc.commGetOption(c, optionId, value) : 1;
}

int commGetLastError(commObj* c) {
  return c->methodFunc.commGetLastError ? c->methodFunc.commGetLastError(c) : 0;
}

// Takes no commLock of its own, so another thread can call it while an open holds the lock.
void commAbortConnection(commObj* c) {
  if (c->methodCode == COMM_TCPIP || c->methodCode == COMM_TCPIP_SSL) psTcpAbortSocket(tcpConnOf(c));
  else if (c->methodCode == COMM_SCRIPTED) scriptCommAbortConnection(c);
  else if (c->methodCode == COMM_QVTEM && c->methodFunc.commAbort == &QvtAbort) QvtAbort(c);
}

// ---- process-wide ----

int commInitLock() {
  // A second call keeps the existing lock and reports success.
  if (gCommLock.h) return 0;
  return psMutexCreate(&gCommLock);
}

void commTermLock() {
  if (gCommLock.h) psMutexDestroy(&gCommLock);
  // With the handle null, CommLocked goes back to doing nothing.
  gCommLock.h = nullptr;
}

void commInitMethodTable() {
  CommLocked lock;
  // Also forgets which methods were started, so the next commLoad of each runs its initialiser
  // again.
  memset(&gRegistry, 0, sizeof gRegistry);
}

void commUnloadAllMethods() {
  // There is no connection at this point, so terminators get a null object and must cope with it.
  // The lock is taken anew for each code.
  for (int code = 1; code <= COMM_MAX_METHOD; ++code) commTermMethod(nullptr, code);
}

void commTermMethodTable() {
  // The terminators must run first, since clearing the registry drops the only record of them.
  commUnloadAllMethods();
  commInitMethodTable();
}

commMethodRegistry* commGetMethodRegistry() { return &gRegistry; }

void commRegisterMethodOps(int code, const commFunc* ops) {
  if (!inRegistry(code) || code == COMM_TCPIP || code == COMM_TCPIP_SSL) return;
  std::lock_guard<std::mutex> g(gOpsM);
  // Only the pointer is kept, so the caller's table must live until it is replaced or removed.
  gOps[code] = ops;
}
