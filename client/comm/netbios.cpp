// The NetBIOS communication method.
#include "netbios.h"
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include "bxmem.h"
#include "psthread.h"
#include "rc.h"
#include "trace.h"

namespace {

enum : unsigned {
  MSG_INIT = 20642,
  MSG_RESET_FAILED = 20644,
  MSG_NO_NCB = 20645,
  MSG_ADDNAME_FAILED = 20646,
  MSG_NO_BUFFER = 20647,
  MSG_CALL_FAILED = 20648,
  MSG_CALLED = 20649,
  MSG_RECV_FAILED = 20651,
  MSG_RECV_EMPTY = 20652,
  MSG_RECEIVED = 20653,
  MSG_READ_DUMP = 20654,
  MSG_WRITE_COPIED = 20655,
  MSG_WRITE_DUMP = 20656,
  MSG_SEND_FAILED = 20657,
  MSG_SENT = 20658,
  MSG_FLUSH_DUMP = 20659,
  MSG_CLOSED = 20660,
  MSG_TERM = 20661,
  MSG_NCB_COMMAND = 20669,
  MSG_NCB_RETCODE = 20670,
  MSG_NCB_LSN = 20671,
  MSG_NCB_NUM = 20672,
  MSG_NCB_LENGTH = 20673,
  MSG_NCB_CALLNAME = 20674,
  MSG_NCB_NAME = 20675,
  MSG_NCB_RTO = 20676,
  MSG_NCB_STO = 20677,
  MSG_NCB_LANA = 20678,
  MSG_NCB_CPLT = 20679,
  MSG_NOT_OPEN = 20680,
  MSG_READING = 20692
};

#define TRACE_MSG(flag, ...) traceFlagMsg(ORVA_FILE, __LINE__, (flag), __VA_ARGS__)
#define LOG_MSG(...) traceLogErrorMsg(ORVA_FILE, __LINE__, TR_COMM, __VA_ARGS__)
#define LOG_TEXT(...) traceLogError(ORVA_FILE, __LINE__, TR_COMM, __VA_ARGS__)

constexpr uint32_t kMinBuffer = 512;
constexpr uint32_t kMaxBuffer = 65535;  // a message's length is 16 bits

// NCBRESET drops the names and sessions the process has on an adapter. A process with several
// threads may have other sessions open, so there an open skips the reset once one has succeeded.
std::atomic<bool> gAdapterReset{false};

struct CodeText {
  int code;
  const char* text;
};
// Searched by code from the top; an absent code gets the default text. The text of 57 ends in a
// newline of its own, which the tests expect.
const CodeText kTexts[] = {
    {0, "The operation succeeded."},
    {1, "An illegal buffer length was supplied."},
    {3, "An illegal command was supplied."},
    {5, "The command was timed out."},
    {6, "The message was incomplete. The application is to issue another command."},
    {7, "The buffer address was illegal."},
    {8, "The session number was out of range."},
    {9, "No resource was available."},
    {10, "The session was closed."},
    {11, "The command was canceled."},
    {13, "A duplicate name existed in the local name table."},
    {14, "The name table was full."},
    {15, "The command finished; the name has active sessions and is no longer registered."},
    {17, "The local session table was full."},
    {18, "The remote session table was full. The request to open a session was rejected."},
    {19, "An illegal name number was specified."},
    {20, "The system did not find the name that was called."},
    {21, "Wildcards are not permitted in the ncb_name member."},
    {22, "The name was already in use on the remote adapter."},
    {23, "The name was deleted."},
    {24, "The session ended abnormally."},
    {25, "A name conflict was detected."},
    {33, "The interface was busy."},
    {34, "Too many commands were outstanding; the application can retry the command later."},
    {35, "The ncb_lana_num member did not specify a valid network number."},
    {36, "The command finished while a cancel operation was occurring."},
    {38, "The NCBCANCEL command was not valid; the command was not canceled."},
    {48, "The name was defined by another local process."},
    {52, "The environment was not defined. A reset command must be issued."},
    {53, "Operating system resources were exhausted. The application can retry the command later."},
    {54, "The maximum number of applications was exceeded."},
    {55, "No service access points (SAPs) were available for NetBIOS."},
    {56, "The requested resources were not available."},
    {57, "The NCB address was not valid.\n"},
    {59, "The NCB DDID was invalid."},
    {60, "The attempt to lock the user area failed."},
    {63, "An error occurred during an open operation being performed by the device driver. This return code is not "
         "part of the Velmar NetBIOS 3.0 specification."},
    {64, "A system error occurred."},
    {255, "An asynchronous operation is not yet finished."},
};

// Codes that mean the name itself is taken, so that another name may still be accepted.
bool isConflict(int rc) { return rc == NRC_DUPNAME || rc == NRC_INUSE || rc == NRC_NAMCONF || rc == NRC_DUPENV; }

// At most 16 characters, the rest zero, and the sixteenth byte always 0.
void setName(UCHAR* to, const char* from) {
  memset(to, 0, NCBNAMSZ);
  // The source is read for at most 16 bytes and needs no terminator within them. Zeroing the last
  // byte leaves 15 usable characters: "ABCDEFGHIJKLMNOP" loses its P.
  size_t n = strnlen(from, NCBNAMSZ);
  memcpy(to, from, n);
  to[NCBNAMSZ - 1] = 0;
}

std::string nameText(const UCHAR* n) { return std::string(reinterpret_cast<const char*>(n), strnlen((const char*)n, NCBNAMSZ)); }

void dumpNcb(const NCB* n) {
  if (!TRACE_ON(TR_COMM)) return;
  TRACE_MSG(TR_COMM, MSG_NCB_COMMAND, (unsigned)n->ncb_command);
  TRACE_MSG(TR_COMM, MSG_NCB_RETCODE, (int)n->ncb_retcode);
  TRACE_MSG(TR_COMM, MSG_NCB_LSN, (int)n->ncb_lsn);
  TRACE_MSG(TR_COMM, MSG_NCB_NUM, (int)n->ncb_num);
  TRACE_MSG(TR_COMM, MSG_NCB_LENGTH, (int)n->ncb_length);
  TRACE_MSG(TR_COMM, MSG_NCB_CALLNAME, nameText(n->ncb_callname).c_str());
  TRACE_MSG(TR_COMM, MSG_NCB_NAME, nameText(n->ncb_name).c_str());
  TRACE_MSG(TR_COMM, MSG_NCB_RTO, (int)n->ncb_rto);
  TRACE_MSG(TR_COMM, MSG_NCB_STO, (int)n->ncb_sto);
  TRACE_MSG(TR_COMM, MSG_NCB_LANA, (int)n->ncb_lana_num);
  TRACE_MSG(TR_COMM, MSG_NCB_CPLT, (int)n->ncb_cmd_cplt);
}

// A command of the open connection: the NCB cleared and filled with the
// adapter and session.
void prepare(nbConn* b, const commObj* c, UCHAR command) {
  // Clearing wipes the results of the command before, so a caller must have saved what it needs of
  // them, and must set names, buffer and length after this call. The session and name number come
  // from the record and are zero until the open has learned them.
  memset(b->ncb, 0, sizeof *b->ncb);
  b->ncb->ncb_command = command;
  b->ncb->ncb_lana_num = (UCHAR)c->commMethodInfo.netbios.lanAdapter;
  b->ncb->ncb_lsn = b->lsn;
  b->ncb->ncb_num = b->num;
}

void dumpData(unsigned heading, const void* data, int n, const commDumpMask& m = commDumpMask{}) {
  if (n > 0 && commDumpWanted()) commDumpData(heading, data, n, m);
}

// Serves failed opens as well as the close, so a buffer may be null here. Deleting the name and
// hanging up need the NCB and have to come first.
void freeAll(nbConn* b) {
  if (b->sendBuffer) BXM_FREE(b->sendBuffer);
  if (b->recvBuffer) BXM_FREE(b->recvBuffer);
  if (b->ncb) BXM_FREE(b->ncb);
  b->sendBuffer = b->recvBuffer = nullptr;
  b->ncb = nullptr;
  b->fill = b->readPos = b->held = 0;
  b->secrets.clear();
}

// Uses the name in the options, which addName overwrites with the generated one, so what is
// deleted is what was registered. The result is ignored because the callers are giving the session
// up anyway.
void deleteName(nbConn* b, const commObj* c) {
  prepare(b, c, NCBDELNAME);
  setName(b->ncb->ncb_name, c->commMethodInfo.netbios.netbiosName);
  osNetbios(b->ncb);
}

// Runs before the record has an NCB and so uses one of its own. With ncb_lsn at 0 the command also
// allocates the sessions and names asked for; a nonzero value would only free. A single-threaded
// process resets at every open, and a failed reset leaves the flag as it was.
int resetAdapter(commObj* c) {
  const bool multi = psThreadIsMultiThreaded() != 0;
  if (multi && gAdapterReset.load()) return 0;
  NCB ncb;
  memset(&ncb, 0, sizeof ncb);
  ncb.ncb_command = NCBRESET;
  ncb.ncb_lsn = 0;
  ncb.ncb_lana_num = (UCHAR)c->commMethodInfo.netbios.lanAdapter;
  ncb.ncb_callname[0] = multi ? 16 : 1;  // sessions
  ncb.ncb_callname[2] = multi ? 16 : 1;  // names
  ncb.ncb_callname[3] = 1;               // name number 1 wanted
  UCHAR rc = osNetbios(&ncb);
  if (rc != 0) {
    LOG_MSG(MSG_RESET_FAILED, (int)c->commMethodInfo.netbios.lanAdapter, (int)rc);
    return NB_RC_FAILED;
  }
  gAdapterReset.store(true);
  return 0;
}

int addNameFailed(commObj* c, const char* name, int rc) {
  LOG_MSG(MSG_ADDNAME_FAILED, name, rc);
  (void)c;
  return rc == NRC_NAMTFUL || rc == NRC_NOCALL ? NB_RC_NO_NAME : NB_RC_FAILED;
}

// Registers the local name, or a generated one after a conflict.
int addName(commObj* c) {
  nbConn* b = nbConnOf(c);
  char* local = c->commMethodInfo.netbios.netbiosName;
  const size_t size = sizeof c->commMethodInfo.netbios.netbiosName;
  char base[sizeof c->commMethodInfo.netbios.netbiosName];
  // A copy, because each try prints into the same array the base name came from.
  memcpy(base, local, size);
  base[size - 1] = '\0';
  prepare(b, c, NCBADDNAME);
  setName(b->ncb->ncb_name, local);
  int rc = osNetbios(b->ncb);
  if (rc == 0) {
    b->num = b->ncb->ncb_num;
    return 0;
  }
  if (!isConflict(rc)) return addNameFailed(c, local, rc);
  // Bounded: names of 14 characters or more repeat once the counter needs
  // more digits than the name has room for.
  for (int counter = 0; counter < NB_NAME_TRIES; ++counter) {
    // "NODE1" becomes "NODE10", then "NODE11". A base of 14 characters has room for one digit: at
    // counter 10 the second digit is the sixteenth character, setName cuts it, and the name of
    // counter 1 comes round again.
    snprintf(local, size, "%.*s%d", 14, base, counter);
    prepare(b, c, NCBADDNAME);
    setName(b->ncb->ncb_name, local);
    rc = osNetbios(b->ncb);
    if (rc == 0) {
      b->num = b->ncb->ncb_num;
      return 0;
    }
    if (!isConflict(rc)) return addNameFailed(c, local, rc);
  }
  LOG_MSG(MSG_ADDNAME_FAILED, local, rc);
  return NB_RC_NO_NAME;
}

// Sends or receives with the retries of a timed-out command.
UCHAR withRetries(nbConn* b, const commObj* c, UCHAR command, unsigned char* buf, uint32_t len) {
  UCHAR rc = 0;
  // Only a time-out is tried again. Each attempt prepares the NCB afresh, since the one before has
  // written its results into it; after the last, the time-out code itself is returned. The cast of
  // len loses nothing because bufSize is at most 65535.
  for (int attempt = 0; attempt < NB_TIMEOUT_TRIES; ++attempt) {
    prepare(b, c, command);
    b->ncb->ncb_buffer = buf;
    b->ncb->ncb_length = (WORD)len;
    rc = osNetbios(b->ncb);
    if (rc != NRC_CMDTMO) break;
  }
  return rc;
}

int nbInit(commObj* c, int code) { return NetbiosInit(c, code); }
int nbOpen(commObj* c) { return NetbiosOpen(c); }
int nbRead(commObj* c, void* buf, int n) { return NetbiosRead(c, buf, n); }
int nbWrite(commObj* c, const void* buf, int n) { return NetbiosWrite(c, buf, n); }
int nbFlush(commObj* c) { return NetbiosFlush(c); }
int nbClose(commObj* c) { return NetbiosClose(c); }
int nbTerm(commObj* c, int code) { return NetbiosTerm(c, code); }
int nbApplyOptions(commObj* c, const commMethodInfo* block) {
  c->commMethodInfo.netbios = block->netbios;
  return 0;
}

// The entries go by position, so their order has to match the members of commFunc; null marks an
// operation the method does not have.
const commFunc kNbOps = {
    nullptr, nbInit,  nbOpen,  nbRead,  nullptr,        nbWrite, nbFlush, nbClose, nullptr,
    nbTerm,  nullptr, nullptr, nullptr, nullptr, nbApplyOptions, nullptr, nullptr, nullptr,
};

}  // namespace

const commFunc* nbMethodOps() { return &kNbOps; }
void nbResetForget() { gAdapterReset.store(false); }

const char* nbReturnCodeText(int code) {
  for (const CodeText& t : kTexts)
    if (t.code == code) return t.text;
  return "Unknown netbios error.";
}

UCHAR osNetbios(NCB* ncb) {
  TRACE(TR_COMM, "osNetbios(): Issuing netbios command 0x%04x ...\n", (unsigned)ncb->ncb_command);
  // With this bit Netbios returns once the command is queued, and ncb_cmd_cplt stays NRC_PENDING
  // until it ends.
  ncb->ncb_command |= ASYNCH;
  UCHAR rc = Netbios(ncb);
  // A command accepted for processing has its final code in ncb_retcode; one refused at once gives
  // it as the return value. The acquire load makes sure the other fields are read after the
  // completion is seen.
  if (rc == NRC_GOODRET) {
    while (__atomic_load_n(&ncb->ncb_cmd_cplt, __ATOMIC_ACQUIRE) == NRC_PENDING) Sleep(1);
    rc = ncb->ncb_retcode;
  }
  ncb->ncb_command &= (UCHAR)~ASYNCH;
  TRACE(TR_COMM, "osNetbios(): netbios command completed, rc=%d\n", (int)rc);
  if (rc != 0 && TRACE_ON(TR_COMM)) {
    LOG_TEXT("osNetbios(): netbios command failed, %s\n", nbReturnCodeText(rc));
    dumpNcb(ncb);
  }
  return rc;
}

// Neither this nor NetbiosTerm holds anything: name, session and buffers are taken by the open and
// given up by the close.
int NetbiosInit(commObj*, int) {
  TRACE_MSG(TR_COMM, MSG_INIT);
  return 0;
}

int NetbiosTerm(commObj*, int) {
  TRACE_MSG(TR_COMM, MSG_TERM);
  return 0;
}

// Takes its resources in a fixed order: adapter reset, NCB, local name, buffers, session. A
// failure undoes the steps before it, apart from the reset, and leaves the state closed. The
// record is cleared without freeing what it points to, so the object must not be open already.
int NetbiosOpen(commObj* c) {
  nbConn* b = nbConnOf(c);
  memset(static_cast<void*>(b), 0, sizeof *b);
  b->state = NB_STATE_CLOSED;
  if (resetAdapter(c) != 0) return NB_RC_FAILED;
  b->ncb = static_cast<NCB*>(BXM_ALLOC(sizeof(NCB)));
  if (!b->ncb) {
    LOG_MSG(MSG_NO_NCB);
    return RC_NO_MEMORY;
  }
  if (int rc = addName(c)) {
    freeAll(b);
    return rc;
  }
  uint32_t size = c->commMethodInfo.netbios.netbiosBufSize;
  size = std::min(std::max(size, kMinBuffer), kMaxBuffer);
  b->bufSize = size;
  b->sendBuffer = static_cast<unsigned char*>(BXM_ALLOC(size));
  b->recvBuffer = static_cast<unsigned char*>(BXM_ALLOC(size));
  if (!b->sendBuffer || !b->recvBuffer) {
    deleteName(b, c);
    LOG_MSG(MSG_NO_BUFFER);
    freeAll(b);
    return RC_NO_MEMORY;
  }
  memset(b->sendBuffer, 0, size);
  memset(b->recvBuffer, 0, size);
  prepare(b, c, NCBCALL);
  setName(b->ncb->ncb_callname, c->commMethodInfo.netbios.serverbiosName);
  setName(b->ncb->ncb_name, c->commMethodInfo.netbios.netbiosName);
  const uint32_t t = c->commMethodInfo.netbios.netbiosTimeout * 2;
  // ncb_rto and ncb_sto count half seconds, so an option of 10 gives 20 and a limit of 10 seconds.
  // One byte holds at most 255, which caps the limit at 127.5 seconds; 0 means no time-out.
  b->ncb->ncb_rto = b->ncb->ncb_sto = (UCHAR)std::min<uint32_t>(t, 255);
  UCHAR rc = osNetbios(b->ncb);
  if (rc != 0) {
    // rc is kept in a local: deleteName reuses the NCB and freeAll releases it.
    deleteName(b, c);
    freeAll(b);
    LOG_MSG(MSG_CALL_FAILED, (int)rc);
    return rc == NRC_NOCALL || rc == NRC_NAMCONF || rc == NRC_DUPENV ? NB_RC_NO_NAME : NB_RC_FAILED;
  }
  // Saved before any other command, because prepare clears the NCB and fills in the session from
  // the record.
  b->lsn = b->ncb->ncb_lsn;
  TRACE_MSG(TR_COMM, MSG_CALLED);
  b->state = NB_STATE_OPEN;
  return 0;
}

int NetbiosFlush(commObj* c) {
  nbConn* b = nbConnOf(c);
  if (b->state != NB_STATE_OPEN) return NB_RC_NOT_OPEN;
  if (b->fill == 0) return 0;
  UCHAR rc = withRetries(b, c, NCBSEND, b->sendBuffer, b->fill);
  // On failure the bytes and fill stay as they are, so another flush, the one in the close
  // included, sends them again. The state stays open too, and the caller still has to close.
  if (rc != 0) {
    LOG_MSG(MSG_SEND_FAILED);
    return rc == NRC_CMDTMO || rc == NRC_SABORT ? NB_RC_SESSION : NB_RC_NOT_OPEN;
  }
  TRACE_MSG(TR_COMM, MSG_SENT);
  vbSpan scratch[commHeldSecrets::kRoom + 1];
  // The dump needs both the bytes and the noted secrets, so it precedes the clearing of either.
  dumpData(MSG_FLUSH_DUMP, b->sendBuffer, (int)b->fill, b->secrets.mask(scratch, b->fill));
  memset(b->sendBuffer, 0, b->bufSize);
  b->fill = 0;
  b->secrets.clear();
  return 0;
}

int NetbiosWrite(commObj* c, const void* buffer, int n) {
  nbConn* b = nbConnOf(c);
  if (b->state != NB_STATE_OPEN) {
    TRACE_MSG(TR_COMM, MSG_NOT_OPEN);
    return NB_RC_NOT_OPEN;
  }
  const unsigned char* src = static_cast<const unsigned char*>(buffer);
  const uint32_t want = n > 0 ? (uint32_t)n : 0;
  uint32_t done = 0;
  while (done < want) {
    if (b->fill == b->bufSize) {
      if (int rc = NetbiosFlush(c)) {
        TRACE(TR_COMM, "NetbiosWrite(): NetbiosFlush(): rc=%d\n", rc);
        return rc;
      }
    }
    // With 500 of 512 bytes filled, a write of 100 copies 12, sends the buffer and copies the
    // other 88.
    const uint32_t k = std::min(b->bufSize - b->fill, want - done);
    memcpy(b->sendBuffer + b->fill, src + done, k);
    // Notes where the caller's secrets land in the send buffer, for the dump at the flush. It
    // takes the old fill as the start of the piece and so comes before fill grows.
    b->secrets.note(c, done, k, b->fill);
    TRACE_MSG(TR_COMM, MSG_WRITE_COPIED);
    if (commDumpWanted()) {
      vbSpan piece[commHeldSecrets::kRoom];
      commDumpMask m;
      m.spans = piece;
      m.count = commPieceSecrets(c, done, k, piece, commHeldSecrets::kRoom);
      dumpData(MSG_WRITE_DUMP, src + done, (int)k, m);
    }
    b->fill += k;
    done += k;
  }
  return 0;
}

int NetbiosRead(commObj* c, void* buffer, int n) {
  nbConn* b = nbConnOf(c);
  if (b->state != NB_STATE_OPEN) return NB_RC_NOT_OPEN;
  // The server cannot answer a request still held here, so it goes out before the read waits.
  if (b->fill > 0) {
    if (int rc = NetbiosFlush(c)) {
      TRACE(TR_COMM, "NetbiosRead(): NetbiosFlush(): rc=%d\n", rc);
      return rc;
    }
  }
  TRACE_MSG(TR_COMM, MSG_READING);
  unsigned char* at = static_cast<unsigned char*>(buffer);
  uint32_t want = n > 0 ? (uint32_t)n : 0;
  uint32_t got = 0;
  while (got < want) {
    if (b->held >= want - got) {
      memcpy(at + got, b->recvBuffer + b->readPos, want - got);
      b->readPos += want - got;
      b->held -= want - got;
      got = want;
      break;
    }
    // Fewer bytes are held than wanted, so all are handed out before the receive overwrites the
    // buffer from its start.
    if (b->held) {
      memcpy(at + got, b->recvBuffer + b->readPos, b->held);
      got += b->held;
    }
    b->held = 0;
    b->readPos = 0;
    UCHAR rc = withRetries(b, c, NCBRECV, b->recvBuffer, b->bufSize);
    // NRC_INCOMP means the message was longer than the buffer. The part received counts as usual
    // and the next receive brings the rest.
    if (rc != 0 && rc != NRC_INCOMP) {
      LOG_MSG(MSG_RECV_FAILED);
      return rc == NRC_CMDTMO || rc == NRC_SABORT ? NB_RC_SESSION : NB_RC_NOT_OPEN;
    }
    const uint32_t len = b->ncb->ncb_length;
    // An empty message brings the read no nearer to n bytes and is taken as a failure.
    if (len == 0) {
      LOG_MSG(MSG_RECV_EMPTY);
      return NB_RC_NOT_OPEN;
    }
    TRACE_MSG(TR_COMM, MSG_RECEIVED, (int)len);
    b->held = len;
  }
  dumpData(MSG_READ_DUMP, at, (int)want);
  return 0;
}

int NetbiosClose(commObj* c) {
  nbConn* b = nbConnOf(c);
  if (b->state != NB_STATE_OPEN) {
    TRACE_MSG(TR_COMM, MSG_NOT_OPEN);
    return NB_RC_NOT_OPEN;
  }
  // A failed last send does not stop the close. The session is hung up before the name is deleted,
  // since a name with active sessions would stay in use until they end.
  NetbiosFlush(c);
  prepare(b, c, NCBHANGUP);
  osNetbios(b->ncb);
  deleteName(b, c);
  freeAll(b);
  TRACE_MSG(TR_COMM, MSG_CLOSED);
  b->state = NB_STATE_CLOSED;
  return 0;
}
