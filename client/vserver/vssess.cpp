// Sessions of the virtual server.
#include "vssess.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include "byteorder.h"
#include "errlog.h"
#include "pvrsess.h"
#include "rc.h"
#include "trace.h"

namespace {
// Each row is indexed by the current state (0 sUninit to 4 sTRANSERR) and holds the next one,
// where 4 means refused. This is the only row that leads out of sTRANSERR.
constexpr signed char kInitRow[5] = {1, 4, 4, 4, 1};
// Opening takes two steps: this row leads from sInit to sOpened before commOpen, and the next from
// sOpened to sSignedOn once it has succeeded.
constexpr signed char kOpenBeforeRow[5] = {4, 2, 4, 4, 4};
constexpr signed char kOpenAfterRow[5] = {4, 4, 3, 4, 4};
// Input and output leave the state as it is and are refused in sUninit and sTRANSERR.
constexpr signed char kIoRow[5] = {4, 1, 2, 3, 4};
constexpr signed char kCloseRow[5] = {0, 1, 1, 1, 4};
// An open session is refused here, so sessClose has to come before sessTerm.
constexpr signed char kTermRow[5] = {0, 0, 4, 4, 4};
constexpr signed char kAbortRow[5] = {0, 1, 1, 1, 4};

// Releases the mutex on every return path. A null mutex is accepted and means that no lock is
// taken.
struct LockGuard {
  pkMutex* m;
  explicit LockGuard(pkMutex* m) : m(m) {
    if (m) pkMutexAcquire(m);
  }
  ~LockGuard() {
    if (m) pkMutexRelease(m);
  }
};
}  // namespace

const char* DFccSessStateName(int state) {
  static const char* const kNames[] = {"sUninit", "sInit", "sOpened", "sSignedOn", "sTRANSERR"};
  return state >= 0 && state <= 4 ? kNames[state] : "unknown";
}

// The session starts in sUninit, from where a send or an open is refused, so sessInit has to come
// first.
DFccSession::DFccSession(commObj* comm, int bufferCapacity)
    : comm(comm), verbBuffer(new_BufferObj(bufferCapacity)), transportError(0), state(sUninit),
      lock(pkMutexCreate()) {}

// Frees what the constructor made. The communication object is neither closed nor deleted here.
DFccSession::~DFccSession() {
  if (lock) pkMutexDestroy(lock);
  delete verbBuffer;
}

// A refusal also changes the session. A send in sUninit reads kIoRow[0] = 4, logs the error and
// leaves the state at sTRANSERR, so later operations are refused until sessInit. Further refusals
// in that state are not logged again. An allowed step is only looked up here, and the caller makes
// it with moveTo when its work is done.
int DFccSession::guard(const char* op, const signed char* row) {
  int next = row[state];
  if (next == sTRANSERR) {
    if (state != sTRANSERR) {
      TRACE_LOG_ERROR(TR_SESSION, "%s: Session state transition error, sessState: %s.\n", op,
                      DFccSessStateName(state));
      TRACE_LOG_ERROR(TR_SESSION, "%s: Transitioning: %s state ===> %s state.\n", op, DFccSessStateName(state),
                      DFccSessStateName(sTRANSERR));
      state = sTRANSERR;
    }
  }
  return next;
}

// Sets the state without checking it, so callers take the value from a row first. setOpened is the
// exception.
void DFccSession::moveTo(const char* op, int next) {
  TRACE(TR_SESSION, "%s: Transitioning: %s state ===> %s state.\n", op, DFccSessStateName(state),
        DFccSessStateName(next));
  state = next;
}

int DFccSession::sessInit() {
  LockGuard g(lock);
  int next = guard("sessInit", kInitRow);
  if (next == sTRANSERR) return RC_INVALID_SESS_STATE;
  moveTo("sessInit", next);
  return 0;
}

int DFccSession::sessTerm() {
  LockGuard g(lock);
  int next = guard("sessTerm", kTermRow);
  if (next == sTRANSERR) return RC_INVALID_SESS_STATE;
  moveTo("sessTerm", next);
  return 0;
}

int DFccSession::sessOpen() {
  LockGuard g(lock);
  int next = guard("sessOpen", kOpenBeforeRow);
  if (next == sTRANSERR) return RC_INVALID_SESS_STATE;
  moveTo("sessOpen", next);
  // Besides the constructor, this is the only place that clears the flag, so a session that was
  // aborted or lost its transport must be opened again before it can send.
  transportError = 0;
  int rc = comm ? commOpen(comm) : -1;
  if (rc != 0) {
    TRACE_LOG_ERROR(TR_SESSION, "Error %d opening session\n", rc);
    // Only negative codes count as a broken transport. A positive one is returned, but the flag
    // stays clear.
    if (rc < 0) transportError = 1;
  }
  // A failed open must not leave the session looking signed on: it goes
  // back to sInit, from where it may be opened again.
  next = rc != 0 ? (int)sInit : guard("sessOpen", kOpenAfterRow);
  if (next == sTRANSERR) return RC_INVALID_SESS_STATE;
  moveTo("sessOpen", next);
  return rc;
}

int DFccSession::sessClose() {
  LockGuard g(lock);
  int next = guard("sessClose", kCloseRow);
  if (next == sTRANSERR) return RC_INVALID_SESS_STATE;
  int rc = 0;
  // In sUninit and sInit there is no open connection, so closing succeeds without calling the
  // communication object.
  if (state != sUninit && state != sInit) {
    rc = comm ? commClose(comm) : 0;
    if (rc != 0) {
      TRACE_LOG_ERROR(TR_SESSION, "Error %d closing session\n", rc);
      if (rc < 0) transportError = 1;
    }
  }
  // The state moves on even when commClose failed. The caller learns of the failure only from the
  // result.
  moveTo("sessClose", next);
  return rc;
}

int DFccSession::sessSend(const void* bytes, int n) {
  int next = guard("sessSend", kIoRow);
  if (next == sTRANSERR) return RC_INVALID_SESS_STATE;
  // After a transport error the communication object is not touched again, and the state stays as
  // it was.
  if (transportError) return -1;
  int rc = commWrite(comm, bytes, n);
  if (rc != 0) {
    TRACE_LOG_ERROR(TR_SESSION, "Error %d sending request\n", rc);
    if (rc < 0) transportError = 1;
  }
  moveTo("sessSend", next);
  return rc;
}

// Like sessSend this runs without the lock, so a receive that is waiting for data does not hold up
// sessAbort, which needs it.
int DFccSession::sessRecv(void* bytes, int n) {
  int next = guard("sessRecv", kIoRow);
  if (next == sTRANSERR) return RC_INVALID_SESS_STATE;
  if (transportError) return -1;
  // A length of 0 succeeds without a read. recvVerb relies on this for verbs that consist of a
  // header only.
  int rc = n > 0 ? commRead(comm, bytes, n) : 0;
  if (rc != 0) {
    TRACE_LOG_ERROR(TR_SESSION, "Error %d receiving request\n", rc);
    if (rc < 0) transportError = 1;
  }
  moveTo("sessRecv", next);
  return rc;
}

int DFccSession::sessFlush() {
  LockGuard g(lock);
  int next = guard("sessFlush", kIoRow);
  if (next == sTRANSERR) return RC_INVALID_SESS_STATE;
  if (transportError) return -1;
  int rc = commFlush(comm);
  if (rc != 0) {
    TRACE_LOG_ERROR(TR_SESSION, "Error %d flushing response\n", rc);
    if (rc < 0) transportError = 1;
  }
  moveTo("sessFlush", next);
  return rc;
}

int DFccSession::sessAbort() {
  LockGuard g(lock);
  int next = guard("sessAbort", kAbortRow);
  if (next == sTRANSERR) return RC_INVALID_SESS_STATE;
  // Set before commAbort, so that later sends, receives and flushes return -1 until the session is
  // opened again.
  transportError = 1;
  if (comm) commAbort(comm);
  moveTo("sessAbort", next);
  return 0;
}

// Goes to sOpened from whatever state the session is in, without commOpen and without clearing
// transportError. isSignedOn() stays false afterwards.
void DFccSession::setOpened() {
  LockGuard g(lock);
  moveTo("sessSetOpened", sOpened);
}

DFccBuffer* DFccSession::getVerbBuffer() { return verbBuffer; }

// ---------------------------------------------------------------- vssess

static const int kCapBits[] = {0, 1, 2, 3, 5, 6, 7, 9, 10, 12, 126};

vssess::vssess(commObj* comm) : DFccSession(comm, VS_VERB_BUFFER_SIZE), u8s{}, vector{}, u16(0), words{} {
  memset(capabilities, 0, sizeof capabilities);
  // Bit 0 is the highest bit of byte 0. Bits 0 to 3 and 5 to 7 give 0xF7 in byte 0, bits 9, 10 and
  // 12 give 0x68 in byte 1, and bit 126 gives 0x02 in byte 15. A bit number must stay below 128.
  for (int bit : kCapBits) capabilities[bit / 8] |= (unsigned char)(0x80 >> (bit % 8));
}

// Runs before the base destructor, so the verb buffer still exists while the reader is deleted.
// The pattern list is freed through patternFree, which therefore has to be set by whoever stores a
// list.
vssess::~vssess() {
  delete static_cast<DccPvrSession*>(words[1]);
  words[1] = nullptr;
  if (patternFree && words[0]) patternFree(words[0]);
  words[0] = nullptr;
}

static int stringSlot(int id) {
  switch (id) {
    case 0: case 1: case 2: case 3: case 4: return id;
    case 8: return 5;
    default: return -1;
  }
}
// Both accessor pairs share the array u8s, but each takes only its own ids: getU8b(9) reads slot
// 3, while getU8(9) gets -1 and ends the process.
static int u8Slot(int id, bool second) {
  if (!second) {
    switch (id) {
      case 5: return 0;
      case 6: return 1;
      case 7: return 2;
      case 12: return 5;
      case 13: return 6;
    }
  } else {
    if (id == 9) return 3;
    if (id == 10) return 4;
  }
  return -1;
}
// An accessor given an id of another kind: a programming error that ends
// the process, as the engine's assertions do.
[[noreturn]] static void wrongKind() {
  char text[128];
  snprintf(text, sizeof text, "Assertion failed: %s, file %s, line %d\n", "bFalse", "vssess", __LINE__);
  fputs(text, stderr);
  LogMsg(text);
  abort();
}

int vssess::setString(int id, const char* text) {
  int s = stringSlot(id);
  if (s < 0) wrongKind();
  strings[s] = text ? text : "";
  return 0;
}
int vssess::getString(int id, DFccString* out) {
  int s = stringSlot(id);
  if (s < 0) wrongKind();
  // A null target is accepted, but the id is checked all the same.
  if (out) *out = strings[s];
  return 0;
}
int vssess::setWord(int id, void* value) {
  if (id != VSA_PATTERNS && id != VSA_PVRSESS) wrongKind();
  // Only overwrites the pointer, so the caller has to release an earlier value. Id 15 is slot 0
  // and id 16 slot 1.
  words[id - VSA_PATTERNS] = value;
  return 0;
}
void* vssess::getWord(int id) {
  if (id != VSA_PATTERNS && id != VSA_PVRSESS) wrongKind();
  return words[id - VSA_PATTERNS];
}
int vssess::setU8(int id, uint8_t value) {
  int s = u8Slot(id, false);
  if (s < 0) wrongKind();
  u8s[s] = value;
  return 0;
}
uint8_t vssess::getU8(int id) {
  int s = u8Slot(id, false);
  if (s < 0) wrongKind();
  return u8s[s];
}
int vssess::setU8b(int id, uint8_t value) {
  int s = u8Slot(id, true);
  if (s < 0) wrongKind();
  u8s[s] = value;
  return 0;
}
uint8_t vssess::getU8b(int id) {
  int s = u8Slot(id, true);
  if (s < 0) wrongKind();
  return u8s[s];
}
int vssess::setU16(int id, uint16_t value) {
  if (id != VSA_SIGNON_E_U16) wrongKind();
  u16 = value;
  return 0;
}
uint16_t vssess::getU16(int id) {
  if (id != VSA_SIGNON_E_U16) wrongKind();
  return u16;
}
int vssess::setVector(int id, const unsigned char* v16) {
  if (id != VSA_CAPS) wrongKind();
  // The caller's array must hold 16 bytes. The server's own capabilities are kept apart and are
  // not changed.
  memcpy(vector, v16, 16);
  return 0;
}
int vssess::getVector(int id, unsigned char* v16) {
  if (id != VSA_CAPS) wrongKind();
  memcpy(v16, vector, 16);
  return 0;
}

// The length counts the header too. The bytes 00 06 13 A5 give code 19, length 6 and header size
// 4. When byte 2 is 8, all 12 header bytes must already be in the buffer. The magic is not checked
// here.
void vsVerbHeader(const unsigned char* verb, uint32_t* code, uint32_t* length, int* headerSize) {
  if (verb[2] == VS_VERB_EXTENDED) {
    *code = GetFour(verb + 4);
    *length = GetFour(verb + 8);
    *headerSize = 12;
  } else {
    *code = verb[2];
    *length = GetTwo(verb);
    *headerSize = 4;
  }
}

// Reads a verb in up to three steps: 4 header bytes, 8 more for an extended verb, then the body.
// The limit comes from verbBuffer, not from the argument, so the buffer passed in must be at least
// as large as verbBuffer's capacity.
int vssess::recvVerb(unsigned char* buffer) {
  int capacity = verbBuffer ? verbBuffer->capacity : 0;
  if (!buffer || capacity < 12) return RC_NO_MEMORY;
  int rc = sessRecv(buffer, 4);
  if (rc != 0) return rc;
  TRACE(TR_SESSION, "sessRecvVerb(): length=%04x, verb=%02x, magic=%02x\n", GetTwo(buffer), buffer[2], buffer[3]);
  // Checked before the length is used, because without the magic the length means nothing. The
  // rest of the verb stays unread.
  if (buffer[3] != VS_VERB_MAGIC) {
    TRACE_LOG_ERROR(TR_SESSVERB, "sessRecvVerb(): Invalid verb received.\n");
    TRACE_LOG_ERROR(TR_SESSION, "sessRecvVerb(): length=%04x, verb=%02x,magic=%02x\n", GetTwo(buffer), buffer[2],
                    buffer[3]);
    return RC_INVALID_SESS_STATE;
  }
  int header = 4;
  uint32_t length;
  if (buffer[2] == VS_VERB_EXTENDED) {
    rc = sessRecv(buffer + 4, 8);
    if (rc != 0) return rc;
    header = 12;
    length = GetFour(buffer + 8);
  } else {
    length = GetTwo(buffer);
  }
  // A verb the buffer cannot hold (or shorter than its header) is refused
  // before a byte of its body is read.
  if (length < (uint32_t)header || length > (uint32_t)capacity) {
    TRACE_LOG_ERROR(TR_SESSION, "sessRecvVerb(): verb length %u does not fit the %d byte buffer.\n",
                    (unsigned)length, capacity);
    return RC_INVALID_SESS_STATE;
  }
  // The check above keeps this difference between 0 and the capacity less the header, so the cast
  // cannot overflow.
  rc = sessRecv(buffer + header, (int)length - header);
  if (rc != 0) return rc;
  if (TRACE_ON(TR_INSTR_CLIENT)) traceInstrClient(4);
  return 0;
}

// The number of bytes sent comes from the verb's own header, so that length must be filled in
// before the call. The verb is written but not flushed.
int vssess::sendVerb(const unsigned char* buffer) {
  uint32_t code, length;
  int header;
  vsVerbHeader(buffer, &code, &length, &header);
  if (TRACE_ON(TR_INSTR_CLIENT)) traceInstrClient(1);
  int rc = sessSend(buffer, (int)length);
  if (TRACE_ON(TR_INSTR_CLIENT)) traceInstrClient(2);
  return rc;
}
