// The session object: slots, private block, state machine, verb transport
// and typed attributes.
#include "sess.h"
#include <atomic>
#include <cstdio>
#include <cstring>
#include "bxmem.h"
#include "byteorder.h"
#include "commobj.h"
#include "linklist.h"
#include "mempool.h"
#include "nlsstr.h"
#include "optblock.h"
#include "orvawin.h"
#include "osinfo.h"
#include "seams.h"
#include "trace.h"
#include "verbs_signon.h"

// Builds session objects whose operations are function pointers over a private block, and drives a
// session through a five-state table with one connection underneath. Init loads the communication
// method, open takes the state to sSignedOn, verbs are then sent, flushed and received, and close
// sends a SignOff and goes back to sInit. A failed transfer sets transportFail and closes the
// connection; an operation the table refuses leaves the session in sTRANSERR, from which init is
// the table's way out. The private block lives in a memory pool of the session, which
// delete_SessObj destroys when the last sharer leaves.
const int clientCapBits[11] = {0, 1, 3, 4, 8, 5, 7, 9, 10, 13, 11};

// new_SessObj zeroes this block, so a field it does not set starts as 0, an empty text or a null
// pointer. Node name, platform, language and server address are pointers to copies in the
// session's pool; the other texts are arrays that cut a longer value to their size.
struct sessPriv {
  uint32_t poolSegment;
  int32_t poolHandle;
  void* promptData;                    // 27, 34
  pkMutex* sessLock;
  pkMutex* shareLock;
  // Number of holders, guarded by shareLock. It starts at 1 for the creator, and delete_SessObj
  // takes the session down when it reaches 0.
  int32_t shareCount;
  char* nodeName;                      // 5
  char* platform;                      // 7
  char* language;                      // 6
  void* spare1;
  char* serverAddr;                    // 9
  void* pswdInfo;
  unsigned char* verbBuf;
  commObj* comm;
  void* spare2;
  char serverName[65];                 // 34
  char serverType[33];                 // 33
  char signOnRespText[17];             // 35
  char fromNode[SESS_TEXT_SIZE];       // 38
  char fromOwner[SESS_TEXT_SIZE];      // 39
  char owner[SESS_TEXT_SIZE];          // 8
  uint32_t pswdAuth;                   // 55
  uint8_t pswdState;                   // 56
  uint8_t secondIdState;               // 53
  uint8_t twoIdResult;                 // 54
  char secondId[SESS_TEXT_SIZE];       // 57
  uint32_t serverPort;
  uint8_t signOnForm;                  // 22
  uint8_t clientType;                  // 19
  uint16_t commMethod;                 // 26
  uint8_t signOnByte;                  // 12
  uint8_t flag1, flag2;                // 1, 2
  uint32_t pswdStoreMode;              // 24
  uint32_t pswdFromStore;              // 17
  // Zero-filled behind the text and upper-cased by sessSetPassword; wiped before the pool is
  // destroyed.
  char password[SESS_PASSWORD_SIZE];
  uint8_t clientCaps[CAP_VECTOR_SIZE];
  uint8_t identifyByte;                // 18
  uint8_t serverCp;                    // 10
  DateTime serverDate;                 // 27
  uint16_t srvVersion, srvRelease, srvLevel, srvSublevel;
  uint16_t signOnWord;                 // 59
  uint8_t serverCaps[CAP_VECTOR_SIZE];
  uint8_t registration;                // 21
  uint8_t compression;                 // 20
  uint8_t deltaMode;                   // 60
  uint8_t resp11, resp13, resp14, resp15;  // 11, 13, 14, 15
  uint8_t authentication;              // 16
  uint16_t objsPerTxn;                 // 25
  uint16_t bandValue;                  // 49
  uint8_t eventVector[SESS_EVENT_VECTOR_SIZE];
  int32_t commTimeout;                 // 42
  DateTime lastAccess;                 // 30
  uint32_t largeBuffers;               // 40
  uint8_t authVariant;                 // 23
  uint8_t sessionKey[8];
  int32_t state;                       // 32
  // Set after a failed load, transfer or close. While it is set, sessClose sends no SignOff, and
  // the value is handed to the method as abortFlag. A successful init or open resets it.
  uint8_t transportFail;               // 31
  uint16_t auxWord;                    // slot 42
  ClockStamp opStart;                  // 36 (i32)
  uint32_t inProgress;                 // 36 (u32)
  uint32_t stampSuspend;               // 50
  uint32_t spare3;
  uint32_t u37;                        // 37
  uint32_t noQueryRestore;             // 43
  uint32_t u44;                        // 44
  LinkedList* cachedEvents;
  uint32_t result19;                   // 45
  int32_t restartCount;                // 46
  void* schedObj;                      // 47
  void* psq;
  optionBlock* options;
  void* spare4;
  uint8_t u51;                         // 51
  uint8_t workArea[SESS_WORKAREA_SIZE];  // 3
  uint32_t authFinal;                  // 52
  uint32_t secondary;                  // 58
  uint16_t signOnWords[3];             // slot 65
  uint8_t vsMode;                      // 61
  // Kept beside the fields above.
  uint32_t verbBufSize;
  // Kept apart from state because sessRefuse moves to sTRANSERR without closing, and this flag
  // alone then shows that a connection is left to drop. Both places that call commClose clear it
  // first, so one connection is not closed twice.
  int connected;                       // a connection is open (sOpened, sSignedOn)
};

// Raised as the last step of new_SessObj and lowered at the end of delete_SessObj, so a creation
// that failed is not counted.
std::atomic<int> numServerSessions{0};
std::atomic<int> sessionThreshold{SESS_THRESHOLD_DEFAULT};
namespace {
std::atomic<int> gDeltaOverride{0};
// A copy of the installed table, not a pointer to the caller's. It is a plain structure without a
// lock, so it has to be installed before other threads create or use sessions.
sessUnitOps gUnitOps{};

constexpr int kRefused = -1;

// Operation rows of the state table.
enum Row { ROW_INIT, ROW_OPEN1, ROW_OPEN2, ROW_IO, ROW_CLOSE, ROW_TERMINATE };

// Next state by row and current state; kRefused ends in sTRANSERR.
const int kNext[6][5] = {
    //  sUninit   sInit     sOpened    sSignedOn  sTRANSERR
    {sInit, kRefused, kRefused, kRefused, sInit},            // sessInit
    {kRefused, sOpened, kRefused, kRefused, kRefused},       // sessOpen, first step
    {kRefused, kRefused, sSignedOn, kRefused, kRefused},     // sessOpen, second step
    {kRefused, sInit, sOpened, sSignedOn, kRefused},         // send, receive, flush
    {sUninit, sInit, sInit, sInit, kRefused},                // sessClose
    {sUninit, sUninit, kRefused, kRefused, kRefused},        // sessTerminate
};

void sessAssertFailed(const char* text, const char* file, int line) {
  traceLogError(file, (unsigned)line, TR_SESSION, "Assertion failed: %s, file %s, line %d\n", text, file, line);
}
// Gives the truth of the condition, so it can stand inside an if. A failed check is logged and
// execution goes on: where it stands as a statement of its own, the lines after it still run.
#define SESS_ASSERT(cond, text) \
  ((cond) ? true : (sessAssertFailed((text), ORVA_FILE, __LINE__), false))
#define SESS_BAD_ID() sessAssertFailed("bFalse", ORVA_FILE, __LINE__)

sessPriv* P(sess* s) { return s->priv; }

int stateOf(sess* s) { return P(s)->state; }

int nextState(sess* s, Row row) {
  int cur = stateOf(s);
  // sessSetUChar can store an arbitrary byte as the state, for example 200, which would index far
  // outside the row. Such a state refuses every operation.
  if (cur < sUninit || cur > sTRANSERR) return kRefused;
  return kNext[row][cur];
}

// A refused operation: logged once on the way into sTRANSERR; always 136.
int sessRefuse(sess* s, const char* opName, unsigned refusalMsg) {
  int cur = stateOf(s);
  // Further refused calls in sTRANSERR return the same code without another log line, so the first
  // message keeps naming the state the trouble started in.
  if (cur != sTRANSERR) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_SESSION, refusalMsg, sessStateName(cur));
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_SESSION, 20051, opName, sessStateName(cur), "sTRANSERR");
    // The connection is not closed here. The connected flag stays set, and the next sessInit or
    // delete_SessObj drops it through closeConnection.
    P(s)->state = sTRANSERR;
  }
  return RC_INVALID_SESS_STATE;
}

void setState(sess* s, const char* opName, int next) {
  // Traced before the store, since the message shows the old state beside the new one.
  traceFlagMsg(ORVA_FILE, __LINE__, TR_SESSION, 20051, opName, sessStateName(stateOf(s)), sessStateName(next));
  P(s)->state = next;
}

void activity(sess* s, int phase) {
  if (s->activityCb) s->activityCb(phase, s->activityUserWord);
}

void stampStart(sess* s) {
  sessPriv* p = P(s);
  // While stampSuspend is set, neither the start time nor the in-progress flag changes, so verbs
  // sent meanwhile do not disturb the values a reader of the attributes sees.
  if (p->stampSuspend) return;
  clockGetStamp(&p->opStart);
  p->inProgress = 1;
}

void copyText(char* field, size_t size, const char* value) {
  // The result is terminated even when the value is cut: the 65 bytes of serverName hold 64
  // characters. A null value stores an empty text.
  std::snprintf(field, size, "%s", value ? value : "");
}

const char* orEmpty(const char* p) { return p ? p : ""; }

// Fallbacks of the slots other units fill.
// The slots of units nobody installed answer their seam's code.
int noPrompt(sess*) { return seamMissing(SEAM_COMM, "sessPromptPassword"); }
int noSignOn(sess*) {
  TRACE(TR_SESSION, "sessSignOn(): no sign-on sequence is installed.\n");
  return seamMissing(SEAM_COMM, "sessSignOn");
}
int noRenewal(sess*) { return seamMissing(SEAM_COMM, "sessRenewPassword"); }
int noPasswordStore(sess*) { return seamMissing(SEAM_PSWD, "sessInitPasswordSource"); }

// ---- the communication object ----

// Method set-up shared by sessInit and sessOpen.
void methodSetUp(sess* s) {
  sessPriv* p = P(s);
  // These two modes replace whatever method was chosen by COMM_METHOD_QVTEM and name a fixed
  // listener, so the options are not consulted for them.
  if (p->vsMode == VS_MODE_LANFREE || p->vsMode == VS_MODE_OBJECTSET) {
    p->commMethod = COMM_METHOD_QVTEM;
    copyText(p->comm->commMethodInfo.qvtem.listenerName, sizeof p->comm->commMethodInfo.qvtem.listenerName,
             p->vsMode == VS_MODE_LANFREE ? "VS_LANFreeMode" : "VS_ObjectSetMode");
    return;
  }
  if (setCommInfo(p->comm, p->options, p->commMethod) != 0)
    TRACE(TR_SESSION, "Error returned from setCommInfo().\n");
}

// Closes an open connection without a SignOff.
void closeConnection(sess* s) {
  sessPriv* p = P(s);
  if (!p->connected) return;
  // Cleared before the method is called, so that a second call returns at the check above.
  p->connected = 0;
  p->comm->abortFlag = 1;
  if (p->comm->commFunc.commClose) p->comm->commFunc.commClose(p->comm);
}

// ---- state-changing operations ----

int sessInitOp(sess* s) {
  sessPriv* p = P(s);
  SESS_ASSERT(p->comm->commFunc.commLoad != nullptr, "commObj->commFunc.commLoad != NULL");
  // The table is asked before anything is touched: a refused init must not drop the connection of
  // a session that is in use.
  int next = nextState(s, ROW_INIT);
  if (next == kRefused) return sessRefuse(s, "sessInit", 20052);
  traceFlagMsg(ORVA_FILE, __LINE__, TR_SESSION, 20001);
  // Out of sTRANSERR a connection may still be open: it is dropped before
  // the method is loaded again.
  closeConnection(s);
  methodSetUp(s);
  p->comm->largeBuffers = p->largeBuffers;
  // After a failed transfer the flag is still set here, so the method learns on loading that the
  // previous connection broke.
  p->comm->abortFlag = p->transportFail;
  int rc = p->comm->commFunc.commLoad ? p->comm->commFunc.commLoad(p->comm, p->commMethod) : RC_BAD_COMM_METHOD;
  if (rc != 0) {
    TRACE_LOG_ERROR(TR_SESSION, "sessInit(): commLoad returned %d.\n", rc);
    // The state stays as it was, sUninit or sTRANSERR, and the table allows sessInit from both, so
    // the caller may try again.
    p->transportFail = 1;
    return rc;
  }
  p->transportFail = 0;
  setState(s, "sessInit", next);
  traceFlagMsg(ORVA_FILE, __LINE__, TR_SESSION, 20006);
  return 0;
}

// Declared ahead because sessOpenOp and transportFailed call it, while it sends its SignOff
// through sessSendVerb, which can itself end in transportFailed. The transportFail flag breaks
// that circle: the inner close sees it set and sends no second SignOff.
int sessCloseOp(sess* s);

int sessOpenOp(sess* s) {
  sessPriv* p = P(s);
  SESS_ASSERT(p->comm->commFunc.commOpen != nullptr, "commObj->commFunc.commOpen != NULL");
  int next = nextState(s, ROW_OPEN1);
  if (next == kRefused) return sessRefuse(s, "sessOpen", 20007);
  traceFlagMsg(ORVA_FILE, __LINE__, TR_SESSION, 20009);
  // Done again although sessInit did it, because the options and vsMode may have changed in
  // between.
  methodSetUp(s);
  int rc = p->comm->commFunc.commOpen ? p->comm->commFunc.commOpen(p->comm) : 0;
  if (rc != 0) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_SESSION, 20010, rc);
    // The state is still sInit and connected still 0, so this close sends no SignOff and does not
    // call commClose. The session stays in sInit and can be opened again.
    sessCloseOp(s);
    return rc;
  }
  p->connected = 1;
  setState(s, "sessOpen", next);
  traceFlagMsg(ORVA_FILE, __LINE__, TR_SESSION, 20012);
  traceFlagMsg(ORVA_FILE, __LINE__, TR_SESSION, 20022);
  // sSignedOn is reached without a verb being exchanged: the state says that the connection is
  // ready, not that the server accepted a sign-on. That exchange belongs to the sessSignOn slot.
  setState(s, "sessOpen", nextState(s, ROW_OPEN2));
  p->transportFail = 0;
  return 0;
}

// A send, receive or flush that found no open connection: refused without
// touching the method, whose buffers are gone after a close.
int noConnection(sess* s, const char* opName) {
  // Unlike sessRefuse this leaves the state alone, so a session in sInit can still be opened after
  // a transfer that came too early.
  TRACE_LOG_ERROR(TR_SESSION, "%s(): no connection is open (state %s).\n", opName, sessStateName(stateOf(s)));
  return RC_INVALID_SESS_STATE;
}

// A failed transfer: the connection is closed at once and attribute 31 set.
int transportFailed(sess* s, int rc) {
  P(s)->inProgress = 0;
  // Must be set before the close, which would otherwise try to send a SignOff over the broken
  // connection. The caller gets the code of the transfer, not that of the close.
  P(s)->transportFail = 1;
  sessCloseOp(s);
  return rc;
}

// Reads one verb in up to three steps: the short header, the rest of an extended header, and the
// body. The capacity is checked before the step that needs it. Once past the connection check, a
// failure ends in transportFailed, because after a partial read the start of the next verb in the
// stream is no longer known.
int recvInto(sess* s, unsigned char* buffer, uint32_t capacity) {
  sessPriv* p = P(s);
  SESS_ASSERT(p->comm->commFunc.commRead != nullptr, "commObj->commFunc.commRead != NULL");
  int next = nextState(s, ROW_IO);
  if (next == kRefused) return sessRefuse(s, "sessRecvVerb", 20023);
  if (!p->connected || !buffer) return noConnection(s, "sessRecvVerb");
  stampStart(s);
  if (TRACE_ON(TR_INSTR_CLIENT)) traceInstrClient(3);
  if (TRACE_ON(TR_SESSVERB)) traceMsg(ORVA_FILE, __LINE__, traceCommFlagsOn() ? 20762 : 20761);
  activity(s, SESS_ACT_RECV);

  // Shared by the three reads: traces, logs the method's code with the message of that step, then
  // closes the connection and passes the code on.
  auto readFailed = [&](int rc, unsigned msg, unsigned traceMsgNum) {
    if (TRACE_ON(TR_SESSVERB)) {
      traceMsg(ORVA_FILE, __LINE__, 20762);
      traceMsg(ORVA_FILE, __LINE__, traceMsgNum);
    }
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_SESSION, msg, rc);
    return transportFailed(s, rc);
  };

  if (capacity < VERB_HDR_SHORT) return transportFailed(s, RC_INVALID_SESS_STATE);
  int rc = p->comm->commFunc.commRead(p->comm, buffer, (int)VERB_HDR_SHORT);
  if (rc != 0) return readFailed(rc, 20024, 20763);
  TRACE(TR_SESSION, "sessRecvVerb(): length=%04x, verb=%02x, magic=%02x\n", GetTwo(buffer), buffer[2], buffer[3]);
  uint32_t hdr = 0;
  // The first four bytes decide how the verb is framed: two of length, the verb code and the magic
  // byte. If they do not form a header, no length can be relied on and the connection is given up.
  if (vbFrameStart(buffer, &hdr) != 0) {
    TRACE_LOG_ERROR(TR_SESSION, "sessRecvVerb(): Invalid verb received.\n");
    TRACE_LOG_ERROR(TR_SESSION, "sessRecvVerb(): length=%04x, verb=%02x,magic=%02x\n", GetTwo(buffer), buffer[2],
                    buffer[3]);
    return transportFailed(s, RC_INVALID_SESS_STATE);
  }
  if (hdr == VERB_HDR_EXT) {
    if (capacity < VERB_HDR_EXT) {
      TRACE_LOG_ERROR(TR_SESSION, "sessRecvVerb(): an extended verb does not fit the buffer of %u bytes.\n", capacity);
      return transportFailed(s, RC_INVALID_SESS_STATE);
    }
    // Appended behind the short header, so that vbFrameFinish finds the extended header in one
    // piece.
    rc = p->comm->commFunc.commRead(p->comm, buffer + VERB_HDR_SHORT, (int)(VERB_HDR_EXT - VERB_HDR_SHORT));
    if (rc != 0) return readFailed(rc, 20024, 20763);
  }
  verbFrame f;
  if (vbFrameFinish(buffer, capacity, &f) != 0) {
    // A length below its header or beyond the buffer is never read.
    TRACE_LOG_ERROR(TR_SESSION, "sessRecvVerb(): Invalid verb length %u for verb %X (buffer %u bytes).\n", f.length,
                    f.code, capacity);
    return transportFailed(s, RC_INVALID_SESS_STATE);
  }
  // A verb can be its header alone. A SignOff starts with 00 04, a length of 4 that equals the
  // short header, so no further read is made; a read for 0 bytes is avoided.
  if (f.length > f.hdrSize) {
    rc = p->comm->commFunc.commRead(p->comm, buffer + f.hdrSize, (int)(f.length - f.hdrSize));
    if (rc != 0) return readFailed(rc, 20025, 20764);
  }
  if (TRACE_ON(TR_INSTR_CLIENT)) traceInstrClient(4);
  p->inProgress = 0;
  if (TRACE_ON(TR_SESSVERB)) traceMsg(ORVA_FILE, __LINE__, 20765, f.length, f.code, s->sessVerbName(f.code));
  activity(s, SESS_ACT_DONE);
  // For a transfer the table gives back the current state, so this leaves a trace line rather than
  // a change.
  setState(s, "sessRecvVerb", next);
  return 0;
}

// The capacity assumed is the session's own buffer size, whatever buffer is passed. A caller with
// a smaller buffer must use sessRecvVerbN and give the real size.
int sessRecvVerbOp(sess* s, unsigned char* buffer) { return recvInto(s, buffer, P(s)->verbBufSize); }

// Hands a complete verb to the method in one write. The bytes may stay gathered in the method
// until sessFlushVerb or the next read, as the scripted method does. A failed write closes the
// connection before the code is returned.
int sessSendVerbOp(sess* s, unsigned char* buffer) {
  sessPriv* p = P(s);
  SESS_ASSERT(p->comm->commFunc.commWrite != nullptr, "commObj->commFunc.commWrite != NULL");
  int next = nextState(s, ROW_IO);
  if (next == kRefused) return sessRefuse(s, "sessSendVerb", 20027);
  if (!p->connected || !buffer) return noConnection(s, "sessSendVerb");
  activity(s, SESS_ACT_SEND);
  stampStart(s);
  if (TRACE_ON(TR_INSTR_CLIENT)) traceInstrClient(1);
  uint32_t code = vbGetCode(buffer);
  uint32_t length = vbGetLength(buffer);
  if (length < vbHeaderSize(buffer)) {
    // A header that does not describe a verb is never written.
    TRACE_LOG_ERROR(TR_SESSION, "sessSendVerb(): Invalid verb length %u for verb %X.\n", length, code);
    // Nothing has been written yet, so the connection remains usable and is not closed. The flag
    // set by stampStart has to be taken back here, as transportFailed is not run.
    p->inProgress = 0;
    return RC_INVALID_SESS_STATE;
  }
  if (TRACE_ON(TR_SESSVERB)) traceMsg(ORVA_FILE, __LINE__, 20768, length, code, s->sessVerbName(code));
  // One write per verb: the method's dumps mask the verb's passwords.
  vbSpan secrets[VB_MAX_SECRET_SPANS];
  // Marks the places of the verb's passwords for the duration of this write, so that the method
  // can mask them in its dumps. With no such place the pointer is null.
  p->comm->secretCount = (uint32_t)vbSecretSpans(buffer, length, secrets, VB_MAX_SECRET_SPANS);
  p->comm->secretSpans = p->comm->secretCount ? secrets : nullptr;
  int rc = p->comm->commFunc.commWrite(p->comm, buffer, (int)length);
  // The spans are in an array of this call. The pointer must be gone before the function returns,
  // on success as on failure, or a later write would look at dead stack memory.
  p->comm->secretSpans = nullptr;
  p->comm->secretCount = 0;
  if (TRACE_ON(TR_INSTR_CLIENT)) traceInstrClient(2);
  p->inProgress = 0;
  if (rc != 0) {
    if (TRACE_ON(TR_SESSVERB)) {
      traceMsg(ORVA_FILE, __LINE__, 20772);
      traceMsg(ORVA_FILE, __LINE__, 20773);
    }
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_SESSION, 20028, rc);
    return transportFailed(s, rc);
  }
  if (TRACE_ON(TR_SESSVERB))
    traceMsg(ORVA_FILE, __LINE__, traceCommFlagsOn() ? 20770 : 20771, length, code, s->sessVerbName(code));
  activity(s, SESS_ACT_DONE);
  setState(s, "sessSendVerb", next);
  return 0;
}

// Follows the same path as a send: table, connection check, time stamp, and transportFailed on an
// error, so a failed flush also leaves the session closed in sInit.
int sessFlushVerbOp(sess* s) {
  sessPriv* p = P(s);
  SESS_ASSERT(p->comm->commFunc.commFlush != nullptr, "commObj->commFunc.commFlush != NULL");
  int next = nextState(s, ROW_IO);
  if (next == kRefused) return sessRefuse(s, "sessFlushVerb", 20030);
  if (!p->connected) return noConnection(s, "sessFlushVerb");
  activity(s, SESS_ACT_SEND);
  stampStart(s);
  int rc = p->comm->commFunc.commFlush(p->comm);
  if (rc != 0) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_SESSION, 20031, rc);
    return transportFailed(s, rc);
  }
  p->inProgress = 0;
  traceFlagMsg(ORVA_FILE, __LINE__, TR_SESSION, 20032);
  activity(s, SESS_ACT_DONE);
  setState(s, "sessFlushVerb", next);
  return 0;
}

// Ends the connection but keeps the session ready for another sessOpen. In sUninit and sInit there
// is nothing to close and only the table's state is stored. In sOpened and sSignedOn the SignOff
// goes out first, then the state changes, then the method is closed.
int sessCloseOp(sess* s) {
  sessPriv* p = P(s);
  int next = nextState(s, ROW_CLOSE);
  if (next == kRefused) return sessRefuse(s, "sessClose", 20033);
  activity(s, SESS_ACT_DONE);
  int cur = stateOf(s);
  if (cur == sOpened || cur == sSignedOn) {
    // After a failed transfer the SignOff is left out, since it would go over a connection known
    // to be broken.
    if (p->transportFail == 0) {
      traceFlagMsg(ORVA_FILE, __LINE__, TR_SESSION, 20034);
      unsigned char signOff[VERB_HDR_SHORT] = {0x00, 0x04, VB_SignOff, VERB_MAGIC};
      s->sessSendVerb(s, signOff);
      // A SignOff that could not be sent has already closed the connection through
      // transportFailed, and a flush would then be refused.
      if (p->connected) s->sessFlushVerb(s);
      if (p->vsMode == VS_MODE_LANFREE) Sleep(2000);
    }
    // A failed SignOff has already closed the connection.
    if (stateOf(s) == cur) setState(s, "sessClose", next);
    if (p->connected) {
      p->connected = 0;
      // Tells the method whether it closes an orderly connection (0) or one that failed.
      p->comm->abortFlag = p->transportFail;
      int rc = p->comm->commFunc.commClose ? p->comm->commFunc.commClose(p->comm) : 0;
      if (rc != 0) {
        traceLogErrorMsg(ORVA_FILE, __LINE__, TR_SESSION, 20035, rc);
        // The session already counts as closed: the state is sInit and connected is 0. The code
        // reports the failed close, and the next successful open resets the flag.
        p->transportFail = 1;
        return rc;
      }
    }
  } else {
    setState(s, "sessClose", next);
  }
  traceFlagMsg(ORVA_FILE, __LINE__, TR_SESSION, 20036);
  return 0;
}

int sessTerminateOp(sess* s) {
  // The table allows this from sUninit and sInit alone, so an open session must be closed first;
  // otherwise the call puts it into sTRANSERR.
  int next = nextState(s, ROW_TERMINATE);
  if (next == kRefused) return sessRefuse(s, "sessTerminate", 20037);
  traceFlagMsg(ORVA_FILE, __LINE__, TR_SESSION, 20038);
  traceFlagMsg(ORVA_FILE, __LINE__, TR_SESSION, 20040);
  setState(s, "sessTerminate", next);
  P(s)->restartCount = 0;
  return 0;
}

int sessForceOpenedOp(sess* s) {
  P(s)->state = sOpened;
  // Set together with the state, because sends and receives test this flag and a close would
  // otherwise skip commClose. Neither the table nor commOpen is used, so the method must already
  // have a connection.
  P(s)->connected = 1;
  return 0;
}

// ---- cached event verbs ----

int sessCacheEventOp(sess* s, unsigned char* verb) {
  TRACE(TR_ENTER, "Entering function: sessCacheEvent()\n");
  // Appended at the tail, so sessFlushEvent sends the verbs in the order they were cached.
  return lnkAddTail(P(s)->cachedEvents, verb) ? 0 : RC_NO_MEMORY;
}

int sessFlushEventOp(sess* s) {
  TRACE(TR_ENTER, "Entering function: sessFlushEvent()\n");
  LinkedList* list = P(s)->cachedEvents;
  if (lnkIsEmpty(list)) return 0;
  for (LinkedNode* n = lnkNext(list, nullptr); n; n = lnkNext(list, n)) {
    // The first failure has closed the connection: the rest would only be
    // refused.
    if (s->sessSendVerb(s, static_cast<unsigned char*>(lnkGetData(list, n))) != 0) break;
  }
  // Also done after a failed send: verbs that did not go out are dropped, not kept for the next
  // connection, and the caller still gets 0. The sends are not followed by a flush here.
  lnkClear(list);
  return 0;
}

// ---- lock and shares ----

int sessLockOp(sess* s, int action) {
  switch (action) {
    case SESS_TRYLOCK: return pkMutexTry(P(s)->sessLock);
    case SESS_GETLOCK: return pkMutexAcquire(P(s)->sessLock);
    case SESS_FREELOCK: return pkMutexRelease(P(s)->sessLock);
    default:
      SESS_BAD_ID();
      return -1;
  }
}

int sessAddSharingThreadOp(sess* s) {
  // A successful call adds a holder that must be matched by its own delete_SessObj. With a creator
  // and two added threads the count is 3, and the third delete frees the session. On failure
  // nothing was added.
  int rc = pkMutexAcquire(P(s)->shareLock);
  if (rc == 0) {
    P(s)->shareCount++;
    pkMutexRelease(P(s)->shareLock);
  }
  return rc;
}

// ---- attributes ----

#define CHECK_SESS(s, neutral)                   \
  do {                                           \
    if (!SESS_ASSERT((s) != nullptr && (s)->priv != nullptr, "sessP != NULL")) return neutral; \
  } while (0)

uint8_t sessGetFlagOp(sess* s, int id) {
  // A null session or private block is logged and answered with the neutral value: 0 here, 255
  // from sessGetUChar, -1 from sessGetLong. The caller cannot tell such an answer from a stored
  // value that is equal.
  CHECK_SESS(s, 0);
  if (id == SA_FLAG1) return P(s)->flag1;
  if (id == SA_FLAG2) return P(s)->flag2;
  SESS_BAD_ID();
  return 0;
}

// Returns pointers into the session, not copies, so they end with it. The four texts kept in the
// pool may be unset and are then given as an empty text; a null result means a bad id or no
// session.
const char* sessGetStrOp(sess* s, int id) {
  CHECK_SESS(s, nullptr);
  sessPriv* p = P(s);
  switch (id) {
    case SA_NODENAME: return orEmpty(p->nodeName);
    case SA_LANGUAGE: return orEmpty(p->language);
    case SA_PLATFORM: return orEmpty(p->platform);
    case SA_OWNER: return p->owner;
    case SA_SERVERADDR: return orEmpty(p->serverAddr);
    case SA_SERVERTYPE: return p->serverType;
    case SA_SERVERNAME: return p->serverName;
    case SA_SIGNONRESPTEXT: return p->signOnRespText;
    case SA_FROMNODE: return p->fromNode;
    case SA_FROMOWNER: return p->fromOwner;
    // Both capability vectors are raw bits of CAP_VECTOR_SIZE bytes, not text: a zero byte inside
    // them is data, so string functions must not be used on the result.
    case SA_CLIENTCAPS: return reinterpret_cast<const char*>(p->clientCaps);
    case SA_SERVERCAPS: return reinterpret_cast<const char*>(p->serverCaps);
    case SA_SECONDID: return p->secondId;
    default:
      SESS_BAD_ID();
      return nullptr;
  }
}

void sessSetStrOp(sess* s, int id, const char* v) {
  CHECK_SESS(s, );
  sessPriv* p = P(s);
  auto poolCopy = [&](char** field) {
    if (!v) return;
    // Every sign-on sets these again: the same text keeps its copy, so that
    // a session that signs on for days does not fill its pool.
    if (*field && std::strcmp(*field, v) == 0) return;
    char* copy = mpStrdup(p->poolHandle, v);
    // If the pool has no room the old text stays. A replaced copy is not released here; it goes
    // when the pool is destroyed.
    if (copy) *field = copy;
  };
  switch (id) {
    case SA_NODENAME:
      poolCopy(&p->nodeName);
      // A new node name also resets fromNode. A caller that wants a different fromNode must set it
      // after the node name, and in the same way fromOwner after the owner.
      if (v) copyText(p->fromNode, sizeof p->fromNode, v);
      return;
    case SA_LANGUAGE: poolCopy(&p->language); return;
    case SA_PLATFORM: poolCopy(&p->platform); return;
    case SA_SERVERADDR: poolCopy(&p->serverAddr); return;
    case SA_OWNER:
      // This case comes before the null check further down, so a null owner empties both texts,
      // whereas null leaves the texts handled below as they were.
      copyText(p->owner, sizeof p->owner, v);
      copyText(p->fromOwner, sizeof p->fromOwner, v);
      return;
    default: break;
  }
  if (!v) {
    if (id == SA_SERVERTYPE || id == SA_SERVERNAME || id == SA_SIGNONRESPTEXT || id == SA_FROMNODE ||
        id == SA_FROMOWNER || id == SA_SECONDID)
      return;
  }
  switch (id) {
    case SA_SERVERTYPE: copyText(p->serverType, sizeof p->serverType, v); return;
    case SA_SERVERNAME: copyText(p->serverName, sizeof p->serverName, v); return;
    case SA_SIGNONRESPTEXT: copyText(p->signOnRespText, sizeof p->signOnRespText, v); return;
    case SA_FROMNODE: copyText(p->fromNode, sizeof p->fromNode, v); return;
    case SA_FROMOWNER: copyText(p->fromOwner, sizeof p->fromOwner, v); return;
    case SA_SECONDID: copyText(p->secondId, sizeof p->secondId, v); return;
    default: SESS_BAD_ID(); return;
  }
}

unsigned char* sessGetAreaOp(sess* s, int id) {
  CHECK_SESS(s, nullptr);
  if (id == SA_WORKAREA) return P(s)->workArea;
  SESS_BAD_ID();
  return nullptr;
}

uint32_t sessGetULongOp(sess* s, int id) {
  CHECK_SESS(s, 0);
  sessPriv* p = P(s);
  switch (id) {
    case SA_PSWDFROMSTORE: return p->pswdFromStore;
    case SA_PSWDSTOREMODE: return p->pswdStoreMode;
    case SA_INPROGRESS: return p->inProgress;
    case SA_U37: return p->u37;
    case SA_LARGEBUFFERS: return p->largeBuffers;
    case SA_NOQUERYRESTORE: return p->noQueryRestore;
    case SA_U44: return p->u44;
    case SA_RESULT19: return p->result19;
    case SA_STAMPSUSPEND: return p->stampSuspend;
    case SA_AUTHFINAL: return p->authFinal;
    case SA_PSWDAUTH: return p->pswdAuth;
    case SA_SECONDARY: return p->secondary;
    default: SESS_BAD_ID(); return 0;
  }
}

// SA_PSWDSTOREMODE can be read but not set here: sessSetPasswordInfo stores it together with the
// password information. An id that is not listed is logged and changes nothing.
void sessSetULongOp(sess* s, int id, uint32_t v) {
  CHECK_SESS(s, );
  sessPriv* p = P(s);
  switch (id) {
    case SA_PSWDFROMSTORE: p->pswdFromStore = v; return;
    case SA_INPROGRESS: p->inProgress = v; return;
    case SA_U37: p->u37 = v; return;
    case SA_LARGEBUFFERS: p->largeBuffers = v; return;
    case SA_NOQUERYRESTORE: p->noQueryRestore = v; return;
    case SA_U44: p->u44 = v; return;
    case SA_RESULT19: p->result19 = v; return;
    case SA_STAMPSUSPEND: p->stampSuspend = v; return;
    case SA_AUTHFINAL: p->authFinal = v; return;
    case SA_PSWDAUTH: p->pswdAuth = v; return;
    case SA_SECONDARY: p->secondary = v; return;
    default: SESS_BAD_ID(); return;
  }
}

uint8_t sessGetUCharOp(sess* s, int id) {
  CHECK_SESS(s, 255);
  sessPriv* p = P(s);
  switch (id) {
    case SA_SERVERCP: return p->serverCp;
    case SA_RESP11: return p->resp11;
    case SA_SIGNONBYTE: return p->signOnByte;
    case SA_RESP13: return p->resp13;
    case SA_RESP14: return p->resp14;
    case SA_RESP15: return p->resp15;
    case SA_AUTHENTICATION: return p->authentication;
    case SA_IDENTIFYBYTE: return p->identifyByte;
    case SA_CLIENTTYPE: return p->clientType;
    case SA_COMPRESSION: return p->compression;
    case SA_REGISTRATION: return p->registration;
    case SA_SIGNONFORM: return p->signOnForm;
    case SA_AUTHVARIANT: return p->authVariant;
    case SA_TRANSPORTFAIL: return p->transportFail;
    case SA_STATE: return (uint8_t)p->state;
    case SA_U51: return p->u51;
    case SA_SECONDIDSTATE: return p->secondIdState;
    case SA_TWOIDRESULT: return p->twoIdResult;
    case SA_PSWDSTATE: return p->pswdState;
    // The override hides the stored mode without changing it, so once it is switched off the
    // session reports its own deltaMode again.
    case SA_DELTAMODE: return gDeltaOverride.load() ? (uint8_t)subfileBackup_CD : p->deltaMode;
    case SA_VSMODE: return p->vsMode;
    default: SESS_BAD_ID(); return 255;
  }
}

// Values of the sign-on response such as compression and registration have no case here;
// sessSetSignOnRespValues stores them as a group.
void sessSetUCharOp(sess* s, int id, uint8_t v) {
  CHECK_SESS(s, );
  sessPriv* p = P(s);
  switch (id) {
    case SA_SERVERCP: p->serverCp = v; return;
    case SA_AUTHENTICATION: p->authentication = v; return;
    case SA_IDENTIFYBYTE: p->identifyByte = v; return;
    case SA_CLIENTTYPE: p->clientType = v; return;
    case SA_SIGNONFORM: p->signOnForm = v; return;
    case SA_AUTHVARIANT: p->authVariant = v; return;
    case SA_TRANSPORTFAIL: p->transportFail = v; return;
    // Written past the state table, with no trace line and no change to connected. nextState
    // checks the range when the value is next used.
    case SA_STATE: p->state = v; return;
    case SA_U51: p->u51 = v; return;
    case SA_SECONDIDSTATE: p->secondIdState = v; return;
    case SA_TWOIDRESULT: p->twoIdResult = v; return;
    case SA_PSWDSTATE: p->pswdState = v; return;
    case SA_VSMODE: p->vsMode = v; return;
    default: SESS_BAD_ID(); return;
  }
}

uint16_t sessGetUShortOp(sess* s, int id) {
  CHECK_SESS(s, 0);
  sessPriv* p = P(s);
  switch (id) {
    case SA_OBJSPERTXN: return p->objsPerTxn;
    case SA_COMMMETHOD: return p->commMethod;
    case SA_BANDVALUE: return p->bandValue;
    case SA_SIGNONWORD: return p->signOnWord;
    default: SESS_BAD_ID(); return 0;
  }
}

void sessSetUShortOp(sess* s, int id, uint16_t v) {
  CHECK_SESS(s, );
  sessPriv* p = P(s);
  switch (id) {
    case SA_COMMMETHOD: p->commMethod = v; return;
    case SA_BANDVALUE: p->bandValue = v; return;
    case SA_SIGNONWORD: p->signOnWord = v; return;
    default: SESS_BAD_ID(); return;
  }
}

int32_t sessGetLongOp(sess* s, int id) {
  CHECK_SESS(s, -1);
  sessPriv* p = P(s);
  switch (id) {
    // The same id has two meanings: here it gives the seconds of the last start stamp, while
    // sessGetULong gives the flag that a transfer is running.
    case SA_INPROGRESS: return (int32_t)p->opStart.sec;
    case SA_COMMTIMEOUT: return p->commTimeout;
    case SA_RESTARTCOUNT: return p->restartCount;
    default: SESS_BAD_ID(); return -1;
  }
}

void sessSetLongOp(sess* s, int id, int32_t v) {
  CHECK_SESS(s, );
  if (id == SA_RESTARTCOUNT) {
    P(s)->restartCount = v;
    return;
  }
  SESS_BAD_ID();
}

DateTime* sessGetDateOp(DateTime* out, sess* s, int id) {
  // Cleared before the session is checked, so that a null session or an unknown id gives a date of
  // zeros rather than the caller's old contents. The out pointer itself must not be null.
  std::memset(out, 0, sizeof *out);
  CHECK_SESS(s, out);
  if (id == SA_SERVERDATE) *out = P(s)->serverDate;
  else if (id == SA_LASTACCESS) *out = P(s)->lastAccess;
  return out;
}

void sessSetDateOp(sess* s, int id, const DateTime* date) {
  CHECK_SESS(s, );
  if (!date) return;
  if (id == SA_SERVERDATE) P(s)->serverDate = *date;
  else if (id == SA_LASTACCESS) P(s)->lastAccess = *date;
  else SESS_BAD_ID();
}

void* sessGetSchedObjOp(sess* s, int id) {
  CHECK_SESS(s, nullptr);
  if (id == SA_SCHEDOBJ) return P(s)->schedObj;
  SESS_BAD_ID();
  return nullptr;
}

void sessSetSchedObjOp(sess* s, int id, void* obj) {
  CHECK_SESS(s, );
  // The session just keeps the pointer: delete_SessObj does not free the object, which stays with
  // whoever set it.
  if (id == SA_SCHEDOBJ) P(s)->schedObj = obj;
  else SESS_BAD_ID();
}

// ---- simple accessors ----

unsigned char* sessGetSessionKeyOp(sess* s) { return P(s)->sessionKey; }
// The key is exactly 8 bytes, copied without regard to a terminator; null sets it to zeros.
void sessSetSessionKeyOp(sess* s, const unsigned char* key8) {
  if (key8) std::memcpy(P(s)->sessionKey, key8, 8);
  else std::memset(P(s)->sessionKey, 0, 8);
}
// The accessors from here on use the private block without the check made for the typed
// attributes, so the session must be a live one.
uint32_t sessGetServerPortOp(sess* s) { return P(s)->serverPort; }
unsigned char* sessGetVerbBufferOp(sess* s) { return P(s)->verbBuf; }
void* sessGetPromptDataOp(sess* s) { return P(s)->promptData; }
void sessSetPromptDataOp(sess* s, void* w) { P(s)->promptData = w; }
commObj* sessGetCommObjOp(sess* s) { return P(s)->comm; }
void sessSetAuxWordOp(sess* s, uint16_t w) { P(s)->auxWord = w; }

int sessGetPeerAddressOp(sess* s, char* buffer) {
  commObj* c = P(s)->comm;
  return c->commFunc.commGetAddress ? c->commFunc.commGetAddress(c, 3, buffer) : 1;
}

// Meant to be called from a thread other than the one transferring. It changes neither state nor
// connected: the blocked call fails on its own thread, which then closes the connection through
// transportFailed. Methods outside the list below run their own commAbort instead.
int sessAbortConnectionOp(sess* s) {
  commObj* c = P(s)->comm;
  c->abortFlag = 1;
  // Another thread may be blocked in a read or write on this connection:
  // only its socket goes, the buffers and the lock stay with their owner,
  // who closes the connection when the blocked call returns -58.
  if (c->methodCode == COMM_TCPIP || c->methodCode == COMM_TCPIP_SSL || c->methodCode == COMM_SCRIPTED) {
    commAbortConnection(c);
    return 0;
  }
  return c->commFunc.commAbort ? c->commFunc.commAbort(c) : 0;
}

void sessGetServerVersionOp(sess* s, uint16_t* v, uint16_t* r, uint16_t* l, uint16_t* sl) {
  sessPriv* p = P(s);
  if (v) *v = p->srvVersion;
  if (r) *r = p->srvRelease;
  if (l) *l = p->srvLevel;
  if (sl) *sl = p->srvSublevel;
}

void sessSetServerVersionOp(sess* s, uint16_t v, uint16_t r, uint16_t l, uint16_t sl) {
  sessPriv* p = P(s);
  p->srvVersion = v;
  p->srvRelease = r;
  p->srvLevel = l;
  p->srvSublevel = sl;
}

void sessSetEventVectorOp(sess* s, const unsigned char* vector, int size) {
  // Cleared first, so a null vector or a wrong size leaves the messages disabled instead of
  // keeping the previous selection.
  std::memset(P(s)->eventVector, 0, sizeof P(s)->eventVector);
  if (size == SESS_EVENT_VECTOR_SIZE && vector) {
    std::memcpy(P(s)->eventVector, vector, SESS_EVENT_VECTOR_SIZE);
    return;
  }
  TRACE(TR_SESSION, "Unable to set event vector, vector size %d does not agree with passed size %d\n",
        SESS_EVENT_VECTOR_SIZE, size);
}

int sessIsMsgEnabledOp(sess* s, int n) {
  if (n < 14000 || n > 14999) return 0;
  unsigned k = (unsigned)(n - 14000);
  // Bits count from the high end of a byte. Message 14011 gives k = 11, so byte 1 is tested with
  // 0x80 >> 3 = 0x10. Message 14999 gives k = 999 and reaches byte 124, so the vector must hold at
  // least 125 bytes.
  return (P(s)->eventVector[k / 8] & (0x80u >> (k % 8))) ? 1 : 0;
}

void sessSetServerCapsOp(sess* s, const unsigned char* v16) {
  // Copies CAP_VECTOR_SIZE bytes, so the caller's array must be that long. A null pointer keeps
  // the vector as it was.
  if (v16) std::memcpy(P(s)->serverCaps, v16, CAP_VECTOR_SIZE);
}
// A negative bit is turned away before the cast, which would make it a huge bit number.
int sessServerSupportsOp(sess* s, int bit) { return bit >= 0 ? vbCapTest(P(s)->serverCaps, (unsigned)bit) : 0; }
void sessClearClientCapOp(sess* s, int bit) {
  if (bit >= 0) vbCapClear(P(s)->clientCaps, (unsigned)bit);
}

char* sessGetPasswordBufOp(sess* s) { return P(s)->password; }

void sessSetPasswordOp(sess* s, const char* text) {
  sessPriv* p = P(s);
  // At most 64 characters up to the terminator: a shorter caller's buffer is
  // never read past its end.
  std::memset(p->password, 0, sizeof p->password);
  if (text) {
    size_t n = strnlen(text, sizeof p->password - 1);
    std::memcpy(p->password, text, n);
  }
  // Done in place on the bounded copy, so the caller's text keeps its case and later readers of
  // the buffer see upper case.
  nlGetStrTable()->strUpr(p->password);
}

void sessClearPasswordOp(sess* s) {
  std::memset(P(s)->password, 0, sizeof P(s)->password);
  // Reset with the password, since the flag describes where the text that was just wiped came
  // from.
  P(s)->pswdFromStore = 0;
}

void sessClearSecondIdOp(sess* s) { std::memset(P(s)->secondId, 0, sizeof P(s)->secondId); }

int sessInitPasswordSourceOp(sess* s) {
  return gUnitOps.initPasswordSource ? gUnitOps.initPasswordSource(s) : noPasswordStore(s);
}
void* sessGetPasswordInfoOp(sess* s) { return P(s)->pswdInfo; }

void sessSetActivityCallbackOp(sess* s, activityCallback cb, void* userWord) {
  // Called with a phase and this user word at the start and end of transfers and on a close, on
  // the thread doing that work. A null callback turns the reports off.
  s->activityCb = cb;
  s->activityUserWord = userWord;
}

void sessSetSignOnParmsOp(sess* s, const char* serverAddress, uint32_t serverPort, const char* nodeName,
                          uint16_t commMethod, uint32_t largeBuffers, const char* language) {
  sessPriv* p = P(s);
  s->sessSetStr(s, SA_SERVERADDR, serverAddress);
  p->serverPort = serverPort;
  s->sessSetStr(s, SA_NODENAME, nodeName);
  // A session already set to COMM_METHOD_QVTEM by its vsMode keeps that method; the one given with
  // the sign-on values is ignored.
  if (p->commMethod != COMM_METHOD_QVTEM) p->commMethod = commMethod;
  p->largeBuffers = largeBuffers;
  s->sessSetStr(s, SA_LANGUAGE, language);
}

void sessSetSignOnBytesOp(sess* s, uint8_t flag1, uint8_t flag2, uint8_t byte12) {
  P(s)->flag1 = flag1;
  P(s)->flag2 = flag2;
  P(s)->signOnByte = byte12;
}

void sessSetSignOnRespValuesOp(sess* s, uint8_t registration, uint8_t compression, uint8_t byte11, uint8_t byte13,
                               uint8_t byte14, uint8_t byte15, uint8_t authentication, uint16_t objectsPerTxn) {
  sessPriv* p = P(s);
  p->registration = registration;
  p->compression = compression;
  p->resp11 = byte11;
  p->resp13 = byte13;
  p->resp14 = byte14;
  p->resp15 = byte15;
  p->authentication = authentication;
  p->objsPerTxn = objectsPerTxn;
}

void sessSetCommTimeoutOp(sess* s, int32_t seconds, uint8_t deltaMode) {
  P(s)->commTimeout = seconds;
  P(s)->deltaMode = deltaMode;
}

void sessSetSignOnWordsOp(sess* s, uint16_t w1, uint16_t w2, uint16_t w3) {
  P(s)->signOnWords[0] = w1;
  P(s)->signOnWords[1] = w2;
  P(s)->signOnWords[2] = w3;
}

int sessIsOpenedOp(sess* s) { return stateOf(s) == sOpened; }
int sessIsInitOp(sess* s) { return stateOf(s) == sInit; }
int sessIsSignedOnOp(sess* s) { return stateOf(s) == sSignedOn; }
int sessIsUninitOp(sess* s) { return stateOf(s) == sUninit; }
int sessIsTransErrOp(sess* s) { return stateOf(s) == sTRANSERR; }

void* sessGetPolicySetOp(sess* s) { return P(s)->psq; }
void sessSetPolicySetOp(sess* s, void* psq) { P(s)->psq = psq; }
// Null puts the standard function back, because the transfers call this slot without testing it.
void sessSetVerbNameFnOp(sess* s, sessVerbNameFn fn) { s->sessVerbName = fn ? fn : sessVerbName; }
optionBlock* sessGetOptionBlockOp(sess* s) { return P(s)->options; }

// ---- sign-on context ----

sessionContext* sessSaveContextOp(sess* s) {
  // The context is a heap block of its own and outlives the session's pool. It holds a copy of the
  // password, so it must be released with sessFreeContext, which wipes it.
  auto* c = static_cast<sessionContext*>(BXM_CALLOC(1, sizeof(sessionContext)));
  if (!c) return nullptr;
  sessPriv* p = P(s);
  c->pswdAuth = p->pswdAuth;
  c->secondIdState = p->secondIdState;
  c->twoIdResult = p->twoIdResult;
  c->signOnWord = p->signOnWord;
  // Only the pointer is taken: session and context now refer to one policy set, and freeing the
  // context does not delete it.
  c->psq = p->psq;
  std::memcpy(c->secondId, p->secondId, sizeof c->secondId);
  std::memcpy(c->password, p->password, sizeof c->password);
  return c;
}

int sessRestoreContextOp(sess* s, sessionContext* c) {
  if (!c) return RC_INVALID_SESS_STATE;
  sessPriv* p = P(s);
  p->pswdAuth = c->pswdAuth;
  p->secondIdState = c->secondIdState;
  p->twoIdResult = c->twoIdResult;
  p->signOnWord = c->signOnWord;
  // A context saved from this same session holds the session's own policy
  // set: destroying it would leave the session a freed object.
  if (p->psq && p->psq != c->psq && gUnitOps.deletePolicySet) gUnitOps.deletePolicySet(p->psq);
  // From here the set belongs to the session again. The context still holds the same pointer and
  // is not freed, so the caller frees the context without deleting the set.
  p->psq = c->psq;
  std::memcpy(p->secondId, c->secondId, sizeof p->secondId);
  // The context is copied as raw bytes, so the last byte is forced to zero to keep the text
  // bounded whatever the context held.
  p->secondId[sizeof p->secondId - 1] = '\0';
  std::memcpy(p->password, c->password, sizeof p->password);
  p->password[sizeof p->password - 1] = '\0';
  return 0;
}

// ---- capability print ----

struct CapLabel {
  int bit;
  const char* label;
};
// A bit may occur more than once, because one bit can announce several features: bit 6 prints four
// lines. An entry is added without touching the others.
const CapLabel kServerLabels[] = {
    {0, "dynamic node types"},
    {1, "enhanced restore order"},
    {2, "space management"},
    {3, "partial retrieve"},
    {4, "unicode enabled"},
    {5, "extended data"},
    {6, "server version 3"},
    {6, "no query restore"},
    {6, "enhanced signon"},
    {6, "enhanced begin txn"},
    {7, "server version 3.2"},
    {8, "THIS FLAG IS NOT SUPPOSED TO BE USED"},
    {9, "archive expiration"},
    {10, "server version 3.5"},
    {11, "host-system client file-name conversion"},
    {12, "backup rename"},
    {13, "delta compression (first variant)"},
    {14, "delta compression"},
    {15, "server versiion 3.7.3.0"},
    {15, "logical file grouping"},
};
// Client bits are numbered independently of the server's: bit 4 is "confirm on restore" here and
// "unicode enabled" in the table above, so the two tables cannot be merged.
const CapLabel kClientLabels[] = {
    {0, "dynamic node types"},
    {1, "enhanced restore order"},
    {3, "client version 2"},
    {4, "confirm on restore"},
    {5, "ORVA version 1 compression fix"},
    {6, "unicode enabled"},
    {7, "extended data"},
    {8, "enhanced signon"},
    {8, "point in time restore"},
    {9, "20 byte restore order"},
    {10, "client version 3.5"},
    {10, "image backup"},
    {11, "host-system client file-name conversion"},
    {12, "delta compression (first variant)"},
    {13, "delta compression"},
    {13, "multiple policy query responses"},
};

template <size_t N>
void printBit(int bit, const CapLabel (&labels)[N]) {
  // The whole table is scanned instead of stopping at the first match, so that bits with several
  // labels print them all. A bit without a label prints once as unknown; bit 5 appears as 05.
  bool any = false;
  for (const CapLabel& l : labels) {
    if (l.bit != bit) continue;
    traceRawPrintf("   %2.2d - %s\n", bit, l.label);
    any = true;
  }
  if (!any) traceRawPrintf("   %2.2d - %s\n", bit, "<unknown>");
}

void sessPrintCapabilitiesOp(sess* s) {
  // The print needs tracing on, so the earlier setting is kept here and tracing is switched off
  // again at the end if it had been off. For client type ctCLSpaceMGT it ends switched off either
  // way.
  int wasOn = traceIsEnabled();
  traceEnable();
  traceRawPrintf("Current Server Connection Supports:\n");
  for (int bit = 0; bit < CAP_VECTOR_SIZE * 8; ++bit)
    if (vbCapTest(P(s)->serverCaps, (unsigned)bit)) printBit(bit, kServerLabels);
  traceRawPrintf("\nClient Supports:\n");
  for (int bit : clientCapBits) printBit(bit, kClientLabels);
  // Stays -1 when there is no option block or owner object, so the comparison at the end then
  // rests on the earlier trace setting.
  int engineType = -1;
  optionBlock* ob = P(s)->options;
  if (ob && ob->ownerObject) optGetClientType(ob->ownerObject, &engineType);
  if (!wasOn || engineType == ctCLSpaceMGT) traceDisable();
}

// The prompt routine and the sign-on control, installed or fallbacks.
int promptSlot(sess* s) { return gUnitOps.promptPassword ? gUnitOps.promptPassword(s) : noPrompt(s); }
int signOnSlot(sess* s) { return gUnitOps.signOn ? gUnitOps.signOn(s) : noSignOn(s); }
int renewSlot(sess* s) { return gUnitOps.renewPassword ? gUnitOps.renewPassword(s) : noRenewal(s); }

void fillSlots(sess* s) {
  s->sessInit = sessInitOp;
  s->sessOpen = sessOpenOp;
  s->sessRecvVerb = sessRecvVerbOp;
  s->sessSendVerb = sessSendVerbOp;
  s->sessFlushVerb = sessFlushVerbOp;
  s->sessClose = sessCloseOp;
  s->sessTerminate = sessTerminateOp;
  s->sessCacheEvent = sessCacheEventOp;
  s->sessFlushEvent = sessFlushEventOp;
  // An installed routine is put into the slot directly and stays there for this session's life.
  // Without one the slot gets a forwarder that looks in gUnitOps at each call, so a routine
  // installed later is still found by sessions created before. Both password slots share one
  // routine.
  s->sessGetPassword = gUnitOps.promptPassword ? gUnitOps.promptPassword : promptSlot;
  s->sessPromptPassword = gUnitOps.promptPassword ? gUnitOps.promptPassword : promptSlot;
  s->sessSignOn = gUnitOps.signOn ? gUnitOps.signOn : signOnSlot;
  s->sessRenewPassword = gUnitOps.renewPassword ? gUnitOps.renewPassword : renewSlot;
  s->restartHook = nullptr;
  s->sessLock = sessLockOp;
  s->sessGetFlag = sessGetFlagOp;
  s->sessGetStr = sessGetStrOp;
  s->sessGetArea = sessGetAreaOp;
  s->sessGetULong = sessGetULongOp;
  s->sessGetUChar = sessGetUCharOp;
  s->sessGetUShort = sessGetUShortOp;
  s->sessGetLong = sessGetLongOp;
  s->sessGetDate = sessGetDateOp;
  s->sessGetSchedObj = sessGetSchedObjOp;
  s->sessGetSessionKey = sessGetSessionKeyOp;
  s->sessGetServerPort = sessGetServerPortOp;
  s->sessGetVerbBuffer = sessGetVerbBufferOp;
  s->sessGetPromptData = sessGetPromptDataOp;
  s->sessGetCommObj = sessGetCommObjOp;
  s->sessGetPeerAddress = sessGetPeerAddressOp;
  s->sessAddSharingThread = sessAddSharingThreadOp;
  s->sessSaveContext = sessSaveContextOp;
  s->sessRestoreContext = sessRestoreContextOp;
  s->sessForceOpened = sessForceOpenedOp;
  s->sessSetPromptData = sessSetPromptDataOp;
  s->sessSetStr = sessSetStrOp;
  s->sessSetULong = sessSetULongOp;
  s->sessSetUChar = sessSetUCharOp;
  s->sessSetUShort = sessSetUShortOp;
  s->sessSetLong = sessSetLongOp;
  s->sessSetDate = sessSetDateOp;
  s->sessSetSchedObj = sessSetSchedObjOp;
  s->sessSetAuxWord = sessSetAuxWordOp;
  s->sessSetSessionKey = sessSetSessionKeyOp;
  s->sessGetServerVersion = sessGetServerVersionOp;
  s->sessSetServerVersion = sessSetServerVersionOp;
  s->sessSetEventVector = sessSetEventVectorOp;
  s->sessIsMsgEnabled = sessIsMsgEnabledOp;
  s->sessSetServerCaps = sessSetServerCapsOp;
  s->sessServerSupports = sessServerSupportsOp;
  s->sessClearClientCap = sessClearClientCapOp;
  s->sessGetPasswordBuf = sessGetPasswordBufOp;
  s->sessSetPassword = sessSetPasswordOp;
  s->sessClearPassword = sessClearPasswordOp;
  s->sessInitPasswordSource = sessInitPasswordSourceOp;
  s->sessGetPasswordInfo = sessGetPasswordInfoOp;
  s->sessSetActivityCallback = sessSetActivityCallbackOp;
  // Cleared until sessSetActivityCallback is called; activity() tests for null before it calls.
  s->activityCb = nullptr;
  s->activityUserWord = nullptr;
  s->sessAbortConnection = sessAbortConnectionOp;
  s->sessClearSecondId = sessClearSecondIdOp;
  s->sessSetSignOnParms = sessSetSignOnParmsOp;
  s->sessSetSignOnBytes = sessSetSignOnBytesOp;
  s->sessSetSignOnRespValues = sessSetSignOnRespValuesOp;
  s->sessSetCommTimeout = sessSetCommTimeoutOp;
  s->sessSetSignOnWords = sessSetSignOnWordsOp;
  s->sessIsOpened = sessIsOpenedOp;
  s->sessIsInit = sessIsInitOp;
  s->sessIsSignedOn = sessIsSignedOnOp;
  s->sessIsUninit = sessIsUninitOp;
  s->sessIsTransErr = sessIsTransErrOp;
  s->sessGetPolicySet = sessGetPolicySetOp;
  s->sessSetPolicySet = sessSetPolicySetOp;
  s->sessVerbName = sessVerbName;
  s->sessSetVerbNameFn = sessSetVerbNameFnOp;
  s->sessGetOptionBlock = sessGetOptionBlockOp;
  s->sessPrintCapabilities = sessPrintCapabilitiesOp;
  s->hookWord = nullptr;
}

}  // namespace

const char* sessStateName(int32_t state) {
  switch (state) {
    case sUninit: return "sUninit";
    case sInit: return "sInit";
    case sOpened: return "sOpened";
    case sSignedOn: return "sSignedOn";
    case sTRANSERR: return "sTRANSERR";
    default: return "(unknown)";
  }
}

void sessFreeContext(sessionContext* context) {
  if (!context) return;
  // The context contains a password, so it is wiped before the memory goes back to the heap.
  std::memset(context, 0, sizeof *context);
  BXM_FREE(context);
}

sess* new_SessObj(optionBlock* options) {
  const bool large = options && options->useExtendedDataVerb;
  // The pool is created first because the private block, the verb buffer and the text copies are
  // allocated from it. Sessions with the extended data verb ask for a larger one to suit their
  // larger verb buffer.
  int pool = mpCreate(large ? 1033 : 41);
  if (!SESS_ASSERT(pool != MEMPOOL_INVALID, "mempool != MEMPOOL_INVALID")) return nullptr;

  // Undoes a creation from whatever point it reached. The list and the locks go before the pool,
  // because their pointers are in the private block that the pool holds; the session itself is a
  // separate heap block and goes last.
  auto fail = [&](sess* s) -> sess* {
    if (s && s->priv) {
      if (s->priv->cachedEvents) lnkDestroy(s->priv->cachedEvents);
      if (s->priv->sessLock) pkMutexDestroy(s->priv->sessLock);
      if (s->priv->shareLock) pkMutexDestroy(s->priv->shareLock);
    }
    mpDestroy(pool);
    if (s) BXM_FREE(s);
    return nullptr;
  };

  auto* s = static_cast<sess*>(BXM_CALLOC(1, sizeof(sess)));
  if (!s) return fail(nullptr);
  auto* p = static_cast<sessPriv*>(mpAlloc(pool, (int)sizeof(sessPriv)));
  if (!p) return fail(s);
  // Must come before the block is attached to the session: fail() tests the list and lock pointers
  // for null, and would otherwise act on leftover bytes.
  std::memset(p, 0, sizeof *p);
  s->priv = p;
  s->poolHandle = pool;
  // Needed before the platform is set below, which already goes through a slot. The pool handle
  // must be in the private block by then too, as the text copy is allocated from it.
  fillSlots(s);
  p->poolHandle = pool;
  p->poolSegment = (uint32_t)mpGetSegment(pool);
  p->sessLock = pkMutexCreate();
  p->shareLock = pkMutexCreate();
  p->cachedEvents = lnkCreate(nullptr);
  if (!p->sessLock || !p->shareLock || !p->cachedEvents) return fail(s);
  p->shareCount = 1;
  p->state = sUninit;
  p->options = options;

  p->clientType = SESS_CT_BACKUP;
  p->signOnForm = 2;
  p->secondIdState = 1;
  p->twoIdResult = 0;
  p->pswdAuth = 0;
  p->pswdState = 1;
  s->sessSetStr(s, SA_PLATFORM, psGetOsName());
  // Turns the list of bit numbers into the vector the session offers; sessClearClientCap may later
  // take single bits out again.
  for (int bit : clientCapBits) vbCapSet(p->clientCaps, (unsigned)bit);

  p->verbBufSize = large ? VERB_BUF_LARGE : VERB_BUF_SIZE;
  p->verbBuf = static_cast<unsigned char*>(mpAlloc(pool, (int)p->verbBufSize));
  if (!p->verbBuf) return fail(s);
  p->comm = new_CommObj(pool);
  if (!p->comm) return fail(s);

  p->psq = gUnitOps.newPolicySet ? gUnitOps.newPolicySet(options) : nullptr;
  if (options && options->passwordAccess == 1) s->sessInitPasswordSource(s);
  // A password that must be typed in can be asked for on one session only.
  if (options && options->passwordAccess == 0 && options->curVerifier[0] == 0) sessionThreshold.store(1);
  numServerSessions.fetch_add(1);
  return s;
}

void delete_SessObj(sess* s) {
  if (!s || !s->priv) return;
  sessPriv* p = P(s);
  pkMutexAcquire(p->shareLock);
  // The new count is kept in a local variable, because after the unlock another holder may delete
  // the session. A holder that was not the last returns without touching the block again.
  int left = --p->shareCount;
  pkMutexRelease(p->shareLock);
  if (left > 0) return;

  // Sends the SignOff when a connection is open, and has to come before the locks and the pool
  // with the verb buffer go. sessTerminate follows because the table refuses it for an open
  // session.
  s->sessClose(s);
  s->sessTerminate(s);
  // A session left in sTRANSERR refuses both: its connection still goes.
  closeConnection(s);
  s->sessLock(s, SESS_FREELOCK);
  s->sessLock(s, SESS_FREELOCK);
  pkMutexDestroy(p->sessLock);
  pkMutexDestroy(p->shareLock);
  // A session marked secondary leaves the policy set alone; otherwise the set is deleted here,
  // while the pointer to it can still be read.
  if (!p->secondary && p->psq && gUnitOps.deletePolicySet) gUnitOps.deletePolicySet(p->psq);
  lnkDestroy(p->cachedEvents);
  // Password and session key are wiped while the block still exists, since destroying the pool
  // gives the memory back for other use.
  std::memset(p->password, 0, sizeof p->password);
  std::memset(p->sessionKey, 0, sizeof p->sessionKey);
  int pool = s->poolHandle;
  s->priv = nullptr;
  // Takes the private block and what was allocated beside it, so p must not be used after this
  // line. The handle was copied out of the session beforehand.
  mpDestroy(pool);
  BXM_FREE(s);
  numServerSessions.fetch_sub(1);
}

int sessLiveCount() { return numServerSessions.load(); }

// For callers with a buffer of their own: a verb longer than the capacity is not read but closes
// the connection.
int sessRecvVerbN(sess* s, unsigned char* buffer, uint32_t capacity) { return recvInto(s, buffer, capacity); }

uint32_t sessGetVerbBufferSize(sess* s) { return P(s)->verbBufSize; }

const unsigned char* sessGetClientCaps(sess* s) { return P(s)->clientCaps; }

// One switch for the process: it changes what sessions report for SA_DELTAMODE, not what they
// store.
void sessSetDeltaOverride(int on) { gDeltaOverride.store(on ? 1 : 0); }

// Null empties the table, which brings back the fallbacks for new sessions. Sessions that took a
// routine directly into a slot keep it.
void sessInstallUnitOps(const sessUnitOps* ops) { gUnitOps = ops ? *ops : sessUnitOps{}; }
sessUnitOps sessCurrentUnitOps() { return gUnitOps; }

void sessSetPasswordInfo(sess* s, void* info, uint32_t storeMode) {
  // Stored as a pointer and not freed by delete_SessObj, so the information must live as long as
  // the session uses it.
  P(s)->pswdInfo = info;
  P(s)->pswdStoreMode = storeMode;
}
