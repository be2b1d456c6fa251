/*
 * Sends one file system object to the server: first an attribute block inside an insert or update
 * verb, then the file's bytes as a run of data verbs. sdSendObj drives the sequence and settles
 * names, object type and announced size. SendFileData opens the file, runs the plain or the
 * compressing sender and then checks whether the file changed meanwhile. Both senders build their
 * verbs in the session's verb buffer, put a stream header before the first payload and encrypt in
 * place. Confirm settings must be created and then set up before they can trigger a confirm during
 * a long send.
 */
#include "objsend.h"
#include <algorithm>
#include <cstring>
#include <string>
#include "bxmem.h"
#include "byteorder.h"
#include "dcobj.h"
#include "encrypt.h"
#include "fileprim.h"
#include "fioattr.h"
#include "fspec.h"
#include "lzw.h"
#include "nlsstr.h"
#include "optblock.h"
#include "psq.h"
#include "sdb.h"
#include "sess.h"
#include "srvattr.h"
#include "trace.h"
#include "verbs.h"
#include "verbs_archive.h"
#include "verbs_backup.h"
#include "verbs_objdata.h"
#include "verbs_txn.h"

namespace {

// Prints once even when both trace classes are on. The message arguments are evaluated only when
// one of them is on, so they must not carry side effects the send relies on.
#define TRACE_MSG2(a, b, ...)                                              \
  do {                                                                     \
    if (TRACE_ON(a) || TRACE_ON(b)) traceMsg(ORVA_FILE, __LINE__, __VA_ARGS__); \
  } while (0)
#define TRACE_MSG1(a, ...)                                       \
  do {                                                           \
    if (TRACE_ON(a)) traceMsg(ORVA_FILE, __LINE__, __VA_ARGS__); \
  } while (0)

// With the 4-byte short header this makes 32,768, which still fits the 16-bit length field that
// writeVerbHeader fills.
constexpr uint32_t kShortPayload = VB_DATA_MAX;    // 32,764
constexpr uint32_t kExtPayload = 65536;
// Used twice: as the upper limit for a payload size set by test flag, and as the size of one file
// read ahead of the compressor.
constexpr uint32_t kLargeRead = VB_EXTDATA_MAX;    // 1,048,564
constexpr int kCompressBits = 12;

// One hook for the whole process, not per session; while it is null, sdClassOf searches the
// session's policy set.
sdClassLookupFn gClassLookup = nullptr;

// Keeps bits 3 to 5 of the type and drops the low three: 0x2A gives 0x28, 0x0A gives 0x08.
inline int objClass(const fioAttrib* a) { return a->objType & 0x38; }

// Calls come in pairs, an odd number before a step and the next even number after it. A return
// between the two must issue the closing number too, as confirmCheck does on its error path.
void instr(unsigned state) {
  if (TRACE_ON(TR_INSTR_CLIENT_DETAIL)) traceInstrClientDetail(state);
}

int largeVerbs(sess* s) { return s->sessGetULong(s, SA_LARGEBUFFERS) != 0 ? 1 : 0; }

// The total counts the header as well as the payload, in both forms.
void writeVerbHeader(sess* s, unsigned char* buf, uint32_t total) {
  if (largeVerbs(s)) {
    // The extended form leaves the short length field at zero and puts a mark where the short form
    // has its verb type; the real type and a 32-bit length follow in bytes 4 to 11.
    buf[0] = buf[1] = 0;
    buf[2] = VERB_EXT_MARK;
    buf[3] = VERB_MAGIC;
    SetFour(buf + 4, VB_ExtendedData);
    SetFour(buf + 8, total);
  } else {
    SetTwo(buf, (uint16_t)total);
    buf[2] = (unsigned char)VB_Data;
    buf[3] = VERB_MAGIC;
  }
}

// The timing record of status code 67; the callback's answer.
int timing(engStatusCallback cb, void* ud, uint32_t kind, uint64_t bytes, double usec, uint8_t flag) {
  // Without a callback the answer is to go on, so the senders need no null test of their own.
  if (!cb) return ENG_GO_ON;
  engTimerRecord r{kind, bytes, usec, flag};
  instr(5);
  int answer = cb(ENG_STATUS_TIMER, &r, ud);
  instr(6);
  return answer;
}

// The confirm exchange when the timer has run out: 0 or the exchange's error.
int confirmCheck(sess* s, dsTxnConfirmSettings* c, const char* who, bool logAlso) {
  if (!dsTimerPopped(c)) return 0;
  instr(15);
  // Counted before the exchange, so a confirm that fails is in the totals too.
  dsBumpConfirmCount(c);
  TRACE(TR_CONFIRM, "%s(): Txn Confirm Timer Pop.\n", who);
  int rc = cuConfirm(s);
  TRACE(TR_CONFIRM, "%s(): cuConfirm: rc=%d.\n", who, rc);
  if (rc != 0) {
    if (logAlso)
      traceLogErrorMsg(ORVA_FILE, __LINE__, TRACE_ON(TR_TXN) ? TR_TXN : TR_GENERAL, 21712);
    else
      TRACE_MSG2(TR_TXN, TR_GENERAL, 21718);
    instr(16);
    return rc;
  }
  TRACE(TR_CONFIRM, "%s(): Restarting txn confirm timer.\n", who);
  // Restarted only after the exchange has succeeded, so the next interval runs from the end of
  // this confirm, not from its start.
  dsRestartConfirmTimer(c);
  instr(16);
  return 0;
}

// The payload must already stand behind the space for the header, which is filled in here. The
// elapsed time is stored even when the send fails.
int sendVerb(sess* s, unsigned char* buf, uint32_t total, double* usec) {
  writeVerbHeader(s, buf, total);
  TRACE_MSG1(TR_VERBINFO, 21716, total);
  ClockStamp t0, t1;
  clockGetStamp(&t0);
  instr(13);
  int rc = s->sessSendVerb(s, buf);
  instr(14);
  clockGetStamp(&t1);
  *usec = clockDiffUsec(&t1, &t0);
  return rc;
}

// Gives -1 when there is no option object or the type is not filled in.
int clientType() {
  optionObject* o = optGetProcessOptionObject();
  int ct = -1;
  if (o) optGetClientType(o, &ct);
  return ct;
}

// Writes eight 32-bit words, 32 bytes in all, so the output array must hold at least that many.
void checksumBytes(const ccChecksum& c, unsigned char out[GROUP_LEADER_ID_SIZE]) {
  for (int i = 0; i < 8; ++i) SetFour(out + 4 * i, c.w[i]);
}

// Works in place; a null or empty name is left as it is.
void upper(char* text) {
  if (text && *text) nlGetStrTable()->strUpr(text);
}

}  // namespace

// ---- the attribute block ----
void sdBuildAttribHeader(uint8_t out[SD_ATTRIB_FIXED], const fioAttrib* a) {
  out[0] = 6;
  out[1] = 6;
  out[2] = SD_ATTRIB_FIXED;
  SetTwo(out + 3, SD_SRV_ATTRIB);
  out[5] = a->attribType;
  out[6] = a->fsType;
  out[7] = a->version;
  // The 64-bit size goes out as two 32-bit halves, the high one first.
  SetFour(out + 8, (uint32_t)(a->size >> 32));
  SetFour(out + 12, (uint32_t)a->size);
  SetTwo(out + 16, a->objType);
  // Moves flag bits 6 to 10 to bits 1 to 5 of this byte, leaving bit 0 clear: flags 0x40 give
  // 0x02, and 0x7C0 gives 0x3E. The other flag bits are not sent here.
  out[18] = (uint8_t)(((a->flags >> 6) & 0x1F) << 1);
  out[19] = 0;
}

// Returns the number of bytes used, which the caller must pass on with the block. Without masks it
// ends right after the dependent attributes and lacks even the mask length byte.
size_t sdBuildAttribBlock(uint8_t* out, const fioAttrib* attr, const uint8_t* hlMask, size_t hlLen,
                          const uint8_t* llMask, size_t llLen, int withMasks) {
  sdBuildAttribHeader(out, attr);
  copySrvAttribDep(out + SD_ATTRIB_FIXED, attr->dep);
  if (!withMasks) return SD_ATTRIB_NOMASK;
  // Longer masks are cut, which keeps the block within bounds for callers that size their buffer
  // with SD_ATTRIB_MAX.
  hlLen = std::min<size_t>(hlLen, FM_CASEMASK_MAX);
  llLen = std::min<size_t>(llLen, FM_CASEMASK_MAX);
  // Only the first mask has a length byte. The second follows directly and its end is known only
  // from the returned total: masks of 3 and 2 bytes add 1 + 3 + 2 = 6.
  out[SD_ATTRIB_NOMASK] = (uint8_t)hlLen;
  if (hlLen) std::memcpy(out + SD_ATTRIB_NOMASK + 1, hlMask, hlLen);
  if (llLen) std::memcpy(out + SD_ATTRIB_NOMASK + 1 + hlLen, llMask, llLen);
  return SD_ATTRIB_NOMASK + 1 + hlLen + llLen;
}

// ---- the data stream header ----
void sdWriteFDB(uint8_t out[SD_FDB_SIZE], uint8_t compression, uint8_t encType, uint32_t checkValue) {
  out[0] = SD_FDB_MARK;
  out[1] = SD_FDB_VERSION;
  out[2] = compression;
  out[3] = encType;
  out[4] = out[5] = 0;
  // The check field counts only when bit 7 of the encryption type is set; otherwise it is forced
  // to zero. It is stored low byte first, so 0x11223344 becomes 44 33 22 11.
  if (!(encType & 0x80)) checkValue = 0;
  out[6] = (uint8_t)checkValue;
  out[7] = (uint8_t)(checkValue >> 8);
  out[8] = (uint8_t)(checkValue >> 16);
  out[9] = (uint8_t)(checkValue >> 24);
}

// Computes the value over the first ten bytes of data, padded with zeros if there are fewer. The
// senders must call it before encrypting, because encryption overwrites those bytes in the same
// buffer.
uint32_t sdCheckValue(encObject* enc, const uint8_t* data, size_t n) {
  uint8_t ten[SD_FDB_SIZE] = {};
  if (data && n) std::memcpy(ten, data, std::min<size_t>(n, SD_FDB_SIZE));
  return enc ? enc->checkValue(enc, ten, SD_FDB_SIZE) : 0;
}

// ---- sizes ----
uint32_t sdVerbHeaderSize(sess* s) { return largeVerbs(s) ? VERB_HDR_EXT : VERB_HDR_SHORT; }

// Payload bytes per data verb, header not included. The senders subtract the stream header and any
// encryption reserve from this themselves.
uint32_t sdPayloadSize(sess* s) {
  uint32_t payload = kShortPayload;
  if (largeVerbs(s)) {
    payload = kExtPayload;
    if (TEST_FLAG_ON(TF_SENDVERBSIZE)) {
      // The flag value is in KB and is widened to 64 bits before multiplying so that it cannot
      // wrap. 1023 gives 1,047,552 and is taken; 1024 gives 1,048,576, which is over the limit, so
      // the default of 65,536 stays.
      uint64_t v = (uint64_t)(uint32_t)TEST_FLAG_VALUE(TF_SENDVERBSIZE) * 1024u;
      // A payload of 0 would send nothing forever.
      if (v != 0 && v <= kLargeRead) payload = (uint32_t)v;
    }
  }
  // Never more than the session's buffer holds behind the header.
  const uint32_t room = sessGetVerbBufferSize(s);
  const uint32_t hdr = sdVerbHeaderSize(s);
  // The first test keeps the unsigned subtraction from wrapping when the buffer is no larger than
  // the header.
  if (room > hdr && payload > room - hdr) payload = room - hdr;
  return payload;
}

uint64_t sdAnnouncedSize(const fioAttrib* attr, uint32_t extraEstimate) {
  // Zero means that no data will follow: sdSendObj then stops after the insert.
  if (TEST_FLAG_ON(TF_NODATA)) return 0;
  uint64_t est = fioEstimateStreamSize(attr);
  if (est == 0) return 0;
  // Rounds to the next multiple of 1024 strictly above the estimate: 1 gives 1024, and 1024 gives
  // 2048. A non-empty object is therefore announced with more than its estimate.
  uint64_t size = (est + 1024) & ~(uint64_t)1023;
  if (extraEstimate == 1) size += SD_EXTRA_ESTIMATE;
  return size;
}

// ---- binding ----
void sdSaveBinding(sdBinding* out, const fioAttrib* a) {
  out->mgmtClass = a->mgmtClass;
  out->classId = a->mgmtClassId;
  out->copyGroupId = a->copyGroupId;
  out->insDate = a->insDate;
  // These low three flag bits and bit 7 belong to the binding; the remaining flag bits describe
  // the file and are not saved.
  out->bindingBits = a->flags & 0x07;
  out->bit7 = a->flags & 0x80;
}

void sdRestoreBinding(fioAttrib* a, const sdBinding* b) {
  a->mgmtClass = b->mgmtClass;
  a->mgmtClassId = b->classId;
  a->copyGroupId = b->copyGroupId;
  a->insDate = b->insDate;
  // Clears exactly the saved bits, 0x87, before putting them back. Flags 0x185 with saved bits
  // 0x02 and no bit 7 become 0x100 | 0x02 = 0x102.
  a->flags = (a->flags & ~0x87u) | b->bindingBits | b->bit7;
}

// ---- classes ----
void sdSetClassLookup(sdClassLookupFn fn) { gClassLookup = fn; }

mgmtClass* sdClassOf(sess* s, const fioAttrib* attr) {
  // The hook is asked before any check of the session, so with a hook set it must cope with
  // whatever session the caller passes.
  if (gClassLookup) return gClassLookup(s, attr);
  if (!s || !attr->mgmtClass) return nullptr;
  auto* psq = static_cast<psqObj*>(s->sessGetPolicySet(s));
  return psq ? psqClassFromHandle(psq, attr->mgmtClass) : nullptr;
}

// The kind decides which copy group's setting applies: the backup group in the first list, the
// archive group in the second. A missing class, a missing group or a kind in neither list gives 0.
uint8_t sdSerialization(sess* s, const fioAttrib* attr, uint32_t kind) {
  mgmtClass* c = sdClassOf(s, attr);
  if (!c) return 0;
  switch (kind) {
    case 1: case 2: case 4: case 8: case 9: case 23: case 30:
      return c->backupCG ? c->backupCG->serialization : 0;
    case 6: case 24: case 25: case 28: case 29: case 31: case 32:
      return c->archiveCG ? c->archiveCG->serialization : 0;
    default:
      return 0;
  }
}

// The returned text belongs to the class's copy group and must not be freed by the caller; null
// means that no class or copy group was found.
const char* sdDestination(sess* s, const fioAttrib* attr, int archive) {
  mgmtClass* c = sdClassOf(s, attr);
  if (!c) return nullptr;
  if (archive) return c->archiveCG ? c->archiveCG->destination : nullptr;
  return c->backupCG ? c->backupCG->destination : nullptr;
}

// ---- confirm settings ----
dsTxnConfirmSettings* dsNewTxnConfirms(int compression, int commTimeout, int largeVerbs) {
  // Zeroed memory leaves the timer null and the settings unarmed, so dsTimerPopped answers 0 until
  // dsSetupConfirmThesholds has run.
  auto* c = static_cast<dsTxnConfirmSettings*>(BXM_CALLOC(1, sizeof(dsTxnConfirmSettings)));
  if (!c) return nullptr;
  c->compression = compression;
  c->commTimeout = commTimeout;
  c->largeVerbs = largeVerbs;
  return c;
}

// Prepares for a transaction: clears its confirm count and the popped mark but keeps the running
// total. It does not start the timer; dsRestartConfirmTimer does.
void dsSetupConfirmThesholds(dsTxnConfirmSettings* c) {
  if (!c) return;
  c->txnConfirms = 0;
  c->armed = 1;
  c->popped = 0;
  // Reuses the timer on a repeated setup; creating another would lose the one already held.
  if (!c->timer) c->timer = timerCreate();
  c->initialDelay = TEST_FLAG_ON(TF_CONFIRMINIT) ? (int32_t)TEST_FLAG_VALUE(TF_CONFIRMINIT) : 10;
  if (TEST_FLAG_ON(TF_CONFIRMTXNTIME)) {
    int32_t v = (int32_t)TEST_FLAG_VALUE(TF_CONFIRMTXNTIME);
    c->maxInterval = v == 0 ? 45 : v;
    TRACE(TR_CONFIRM, "dsSetupConfirmThesholds(): Time betwen Txn cuConfirms = %d Seconds.\n", c->maxInterval);
  } else {
    // A short communication timeout pulls the interval ten seconds below it, so that a confirm
    // goes out before the timeout: 30 gives 20. A timeout of 55 or more, or none, gives 45.
    c->maxInterval = c->commTimeout > 0 && c->commTimeout < 55 ? c->commTimeout - 10 : 45;
  }
  TRACE(TR_CONFIRM,
        "dsSetupConfirmThesholds(): Confirm Parameters: \n\n   Calculation Method               : Total Txn Time\n"
        "   Compression Mode                 : %s\n   Extended Verbs Used              : %s\n"
        "   Server Comm Timeout              : %d Seconds\n   Time Before Initial cuConfirm    : %d Seconds\n"
        "   Maximum cuConfirm/cuEndtxn Time  : %d Seconds\n",
        c->compression ? "On" : "Off", c->largeVerbs ? "Yes" : "No", c->commTimeout, c->initialDelay,
        c->maxInterval);
}

void dsDestroyConfirmSettings(dsTxnConfirmSettings* c) {
  if (!c) return;
  timerDestroy(c->timer);
  TRACE(TR_CONFIRM, "dsDestroyConfirmSettings(): Total cuConfirms issued: %d .\n", c->totalConfirms);
  BXM_FREE(c);
}

void dsBumpConfirmCount(dsTxnConfirmSettings* c) {
  if (!c) return;
  ++c->txnConfirms;
  ++c->totalConfirms;
}

int dsGetTxnConfirms(dsTxnConfirmSettings* c) { return c ? c->txnConfirms : 0; }

void dsResetTxnConfirms(dsTxnConfirmSettings* c) {
  if (c) c->txnConfirms = 0;
}

// Does nothing for an interval of 0, which turns the periodic confirm off.
void dsRestartConfirmTimer(dsTxnConfirmSettings* c) {
  if (!c || c->maxInterval == 0 || !c->timer) return;
  // The first wait of a transaction uses the initial delay. Once the timer has popped, the mark
  // stays set until the next setup, and later waits use the longer-term interval.
  timerStart(c->timer, c->popped ? c->maxInterval : c->initialDelay);
  c->armed = 1;
}

// Accepts null, so a sender can be run without confirm settings; confirmCheck then does nothing.
int dsTimerPopped(dsTxnConfirmSettings* c) {
  if (!c || !c->armed || !c->timer) return 0;
  if (timerExpired(c->timer)) {
    c->popped = 1;
    return 1;
  }
  return 0;
}

// ---- the senders ----
int UncompressedFileSend(sess* s, encObject* enc, fioHandle* h, unsigned char* verbBuffer,
                         engStatusCallback callback, void* userData, uint64_t* bytesSent, uint32_t payloadSize,
                         dsTxnConfirmSettings* confirm) {
  *bytesSent = 0;
  const uint32_t hdr = sdVerbHeaderSize(s);
  // File data is read straight into the verb buffer behind the header space, so plain data goes
  // out without another copy.
  unsigned char* payload = verbBuffer + hdr;
  // Room for the stream header, which only the first verb carries; set to 0 once that verb's
  // length includes it.
  uint32_t pending = SD_FDB_SIZE;
  int letter = 0;
  int32_t r = 0;
  uint8_t type = 0;
  int rc = 0;
  if (enc) {
    letter = enc->begin(enc, &rc);
    if (letter == ENC_STATE_ERROR) return rc ? rc : ENC_RC_MISUSE;
    enc->getReserve(enc, &r);
    enc->getType(enc, &type);
  }
  bool endSeen = false;
  for (;;) {
    const uint32_t room = payloadSize - pending;
    uint32_t readLen = room;
    if (enc) {
      enc->getReserve(enc, &r);
      // The final block has been produced and the file is at its end, so there is nothing left to
      // read or encrypt.
      if (endSeen && letter == ENC_STATE_LAST_DONE) break;
      // Leaves space for the cipher to add bytes in place, with a multiple of 8 as the base. With
      // a payload of 32,764 the first room is 32,754; a reserve of 8 gives 32,746, rounded down to
      // 32,744, less 8 = 32,736 bytes to read.
      int64_t l = ((int64_t)room - r) / 8 * 8 - r;
      readLen = l > 0 ? (uint32_t)l : 0;
    }
    uint32_t n = 0;
    instr(9);
    rc = fioRead(h, payload + pending, readLen, &n);
    instr(10);
    if (rc == RC_FINISHED) {
      // Plain data is complete here. An encrypted stream needs its closing block first, so unless
      // that was already made the loop goes round once more with zero bytes.
      if (!enc || letter == ENC_STATE_LAST_DONE) break;
      endSeen = true;
      n = 0;
    } else if (rc != 0) {
      return rc;
    }
    if (pending) {
      // Taken from the plain bytes, before process() below encrypts them where they stand.
      uint32_t check = (type & 0x80) ? sdCheckValue(enc, payload + pending, n) : 0;
      sdWriteFDB(payload, 0, type, check);
      TRACE(TR_FDB, "FDB: vers(%d) comp(%d) encr(%d) checksum(%#8.8x)\n", SD_FDB_VERSION, 0, type, check);
    }
    size_t len = n;
    if (enc) {
      int erc = 0;
      // A read no longer than the reserve is passed as the last piece. At end of file n is 0, so
      // that call closes the stream.
      letter = enc->process(enc, ENC_ENCRYPT, payload + pending, room, n <= (uint32_t)r ? 1 : 0, &len, &erc);
      if (erc != 0) return erc;
      if (letter == ENC_STATE_ERROR) return ENC_RC_MISUSE;
    }
    len += pending;
    pending = 0;
    TRACE_MSG1(TR_TXN, 21717, (unsigned)len);
    // The cipher may hold data back and give nothing out; no empty verb is sent.
    if (len == 0) continue;
    *bytesSent += len;
    double usec = 0;
    rc = sendVerb(s, verbBuffer, (uint32_t)len + hdr, &usec);
    if (rc != 0) return rc;
    // An answer other than ENG_GO_ON ends the send and becomes its return code. The size reported
    // includes the verb header, while bytesSent does not.
    int answer = timing(callback, userData, 16, len + hdr, usec, 1);
    if (answer != ENG_GO_ON) {
      TRACE_MSG2(TR_TXN, TR_GENERAL, 21711);
      return answer;
    }
    rc = confirmCheck(s, confirm, "UncompressedFileSend", false);
    if (rc != 0) return rc;
  }
  if (enc) {
    int frc = 0;
    if (enc->finish(enc, &frc) != ENC_STATE_FINISHED) return ENC_RC_MISUSE;
  }
  return 0;
}

// Reads into a buffer of its own and compresses into the verb buffer, sending a verb when the
// output is full or the stream ends. RC_SD_COMPRESS_GREW tells the caller that compression did not
// pay; a bytesSent of 0 with it asks for a fresh start without compression.
int CompressedFileSend(sess* s, encObject* enc, fioHandle* h, unsigned char* verbBuffer, uint8_t compress,
                       int compressAlways, engStatusCallback callback, void* userData, uint64_t* bytesRead,
                       uint64_t* bytesSent, uint32_t payloadSize, dsTxnConfirmSettings* confirm) {
  *bytesRead = *bytesSent = 0;
  const uint32_t hdr = sdVerbHeaderSize(s);
  unsigned char* payload = verbBuffer + hdr;
  // All the space behind the verb header, which can be more than the payload size; it is the hard
  // limit for encrypted output.
  const uint32_t bufRoom = sessGetVerbBufferSize(s) - hdr;
  uint32_t pending = SD_FDB_SIZE;
  const uint32_t readSize = largeVerbs(s) ? kLargeRead : kShortPayload;
  cmLzwObject* cm = new_cmLzwCompressor();
  if (!cm) return RC_SD_NO_COMPRESS_MEMORY;
  unsigned char* readBuf = nullptr;
  int rc = cm->init(cm, kCompressBits);
  // Single way out once the compressor exists: frees the read buffer, if there is one, and the
  // compressor.
  auto out = [&](int result) {
    if (readBuf) BXM_FREE(readBuf);
    delete_cmLzwObject(cm);
    return result;
  };
  if (rc == RC_NO_MEMORY) return out(RC_SD_NO_COMPRESS_MEMORY);
  if (rc != 0) return out(rc);
  readBuf = static_cast<unsigned char*>(BXM_ALLOC(readSize));
  if (!readBuf) return out(RC_SD_NO_COMPRESS_MEMORY);

  uint32_t n = 0;
  instr(9);
  rc = fioRead(h, readBuf, readSize, &n);
  instr(10);
  bool eof = false;
  // An empty file is not an error: the compressor is run with no input, and its end output is
  // still handled by the loop.
  if (rc == RC_FINISHED) {
    eof = true;
    n = 0;
  } else if (rc != 0) {
    TRACE_MSG2(TR_TXN, TR_GENERAL, 21710);
    return out(rc);
  }
  int answer = timing(callback, userData, 18, n, 0, 2);
  if (answer != ENG_GO_ON) {
    TRACE_MSG2(TR_TXN, TR_GENERAL, 21711);
    return out(answer);
  }
  uint64_t readTotal = n, compTotal = 0;
  uint32_t inLen = n;
  int letter = 0;
  int32_t r = 0;
  uint8_t type = 0;
  if (enc) {
    letter = enc->begin(enc, &rc);
    if (letter == ENC_STATE_ERROR) return out(rc ? rc : ENC_RC_MISUSE);
    enc->getReserve(enc, &r);
    enc->getType(enc, &type);
  }
  bool first = true;
  int status = 0;
  while (status != CM_STATUS_END) {
    // Holds back the encryption reserve, so the compressed bytes can grow in place. The stream
    // header's space is taken off until the first verb is built.
    const uint32_t outRoom = payloadSize - pending - (uint32_t)r;
    uint32_t written = 0;
    instr(11);
    // After a full output the same buffer and length are passed again, so the compressor must
    // remember how far it has read. The buffer may be refilled only once it asks for more input.
    rc = cm->process(cm, readBuf, inLen, payload + pending, outRoom, &written, &status);
    instr(12);
    if (rc == RC_FINISHED) rc = 0;
    if (rc != 0) return out(rc);
    if (status == CM_STATUS_MORE_INPUT) {
      // No input left: a length of 0 tells the compressor to flush and move on to its end status.
      if (eof) {
        inLen = 0;
        continue;
      }
      instr(9);
      rc = fioRead(h, readBuf, readSize, &n);
      instr(10);
      if (rc == 0) {
        readTotal += n;
        inLen = n;
        answer = timing(callback, userData, 18, n, 0, 2);
        if (answer != ENG_GO_ON) {
          TRACE_MSG2(TR_TXN, TR_GENERAL, 21711);
          return out(answer);
        }
        // The confirm timer is checked after a read rather than after a send, because a file that
        // compresses well can be read for a long time between two verbs.
        rc = confirmCheck(s, confirm, "CompressedFileSend", true);
        if (rc != 0) return out(rc);
      } else if (rc == RC_FINISHED) {
        eof = true;
        inLen = 0;
      } else {
        TRACE_MSG2(TR_TXN, TR_GENERAL, 21713);
        return out(rc);
      }
      continue;
    }
    if (status != CM_STATUS_OUTPUT_FULL && status != CM_STATUS_END) return out(CM_RC_BAD_STATE);
    size_t len = written;
    if (pending) {
      uint32_t check = (type & 0x80) ? sdCheckValue(enc, payload + pending, written) : 0;
      sdWriteFDB(payload, compress, type, check);
      TRACE(TR_FDB, "FDB: vers(%#2.2x) comp(%#2.2x) encr(%#2.2x) checksum(%#8.8x)\n", SD_FDB_VERSION, compress, type,
            check);
    }
    // Counted before encryption, so this total and the bytesSent made from it measure compression
    // and leave out what the cipher adds.
    compTotal += pending + len;
    if (enc) {
      if (len > payloadSize - pending - (uint32_t)r) {
        TRACE(TR_ENCRYPT, "Data size to be encrypted exceeds the buffer Size\n");
        return out(ENC_RC_MISUSE);
      }
      // The cipher may go past the payload size by the reserve, but not past the end of the verb
      // buffer.
      const uint32_t room = std::min<uint32_t>(payloadSize - pending + (uint32_t)r, bufRoom - pending);
      int erc = 0;
      letter = enc->process(enc, ENC_ENCRYPT, payload + pending, room, status == CM_STATUS_END ? 1 : 0, &len, &erc);
      if (erc != 0 || letter == ENC_STATE_ERROR) {
        TRACE(TR_ENCRYPT, "EncryptData() with compression failed with rc = %d\n", erc ? erc : ENC_RC_MISUSE);
        return out(erc ? erc : ENC_RC_MISUSE);
      }
    }
    if (first) {
      first = false;
      // Judges the first piece alone, without the stream header, against what has been read so
      // far. The counters are zeroed so that SendFileData starts again uncompressed.
      if (len > readTotal && !compressAlways) {
        TRACE_MSG2(TR_COMPRESS, TR_TXN, 21714);
        *bytesRead = *bytesSent = 0;
        return out(RC_SD_COMPRESS_GREW);
      }
    }
    len += pending;
    pending = 0;
    if (len != 0) {
      // Judges the running totals, stream header included: 100 bytes read and 95 compressed pass
      // the first test, but 10 + 95 = 105 stops here. bytesSent is then not zero, so SendFileData
      // returns the code to its caller instead of starting over.
      if (compTotal > readTotal && !compressAlways) {
        TRACE_MSG2(TR_COMPRESS, TR_TXN, 21715);
        *bytesRead = readTotal;
        *bytesSent = compTotal;
        return out(RC_SD_COMPRESS_GREW);
      }
      double usec = 0;
      rc = sendVerb(s, verbBuffer, (uint32_t)len + hdr, &usec);
      if (rc != 0) return out(rc);
      answer = timing(callback, userData, 16, len + hdr, usec, 3);
      if (answer != ENG_GO_ON) {
        TRACE_MSG2(TR_TXN, TR_GENERAL, 21711);
        return out(answer);
      }
    }
  }
  // The final verb has gone out in the loop's last turn; finishing only ends the encryption state.
  if (enc) {
    int frc = 0;
    if (enc->finish(enc, &frc) != ENC_STATE_FINISHED) return out(ENC_RC_MISUSE);
  }
  *bytesRead = readTotal;
  *bytesSent = compTotal;
  return out(0);
}

// Expects the insert verb to have been sent already. Returns 0 when the file was unchanged,
// RC_SD_CHANGED with the record refreshed when it was not, or the error or callback answer that
// ended the send.
int SendFileData(sess* s, fileSpec* spec, dirAttrRecord* attr, uint8_t compress, int compressAlways, int encrypt,
                 const char* keyText, engStatusCallback callback, void* userData, uint64_t size,
                 uint64_t* bytesRead, uint64_t* bytesSent, uint32_t kind, dsTxnConfirmSettings* confirm) {
  (void)size;
  *bytesRead = *bytesSent = 0;
  encObject* enc = nullptr;
  int rc = 0;
  if (encrypt) {
    enc = new_EncObj(keyText, 0, &rc);
    if (!enc) {
      TRACE(TR_ENCRYPT, "error %d creating encrypt object.\n", rc);
      return rc;
    }
  }
  fioHandle* h = nullptr;
  // Closes the file if it is still open and drops the encryption object. After a close elsewhere,
  // h must be set to null or it would be closed twice.
  auto out = [&](int result) {
    if (h) fioClose(h);
    delete_EncObj(enc);
    return result;
  };
  const uint8_t ser = sdSerialization(s, &attr->attrib, kind);
  // Kind 21 takes precedence over the class's serialization in choosing the open mode.
  const uint16_t mode = kind == 21 ? 16 : ser == SD_SER_STATIC ? 8 : 1;
  rc = fioOpen(spec, &attr->attrib, mode, 0, &h);
  if (rc != 0) {
    h = nullptr;
    TRACE_MSG2(TR_TXN, TR_GENERAL, 21705);
    return out(rc == 116 ? RC_FIO_ACCESS_DENIED : rc);
  }
  const uint32_t payload = sdPayloadSize(s);
  TRACE(TR_TXN, "SendFileData(): DataVerbSize is %d Byte, %d KByte.\n", (int)payload, (int)(payload / 1024));
  // For a larger shared dynamic file the attributes are taken again just before reading, so the
  // comparison at the end covers changes during the send and not those since the object was
  // queued. The binding is put back even if the read fails.
  if (ser == SD_SER_SHARED_DYNAMIC && attr->attrib.size > SD_PRE_READ_SIZE) {
    sdBinding b;
    sdSaveBinding(&b, &attr->attrib);
    rc = fioGetAttrib(spec, &attr->attrib, 0);
    sdRestoreBinding(&attr->attrib, &b);
    if (rc != 0) return out(rc);
  }
  unsigned char* verbBuffer = s->sessGetVerbBuffer(s);
  if (compress) {
    rc = CompressedFileSend(s, enc, h, verbBuffer, compress, compressAlways, callback, userData, bytesRead, bytesSent,
                            payload, confirm);
    // Only a start that left the counter at 0 may be repeated. After other failures part of the
    // data may already be with the server.
    if (rc == RC_SD_COMPRESS_GREW && *bytesSent == 0) {
      // Nothing went out: the same open file goes again from its start,
      // uncompressed, with an encryption state of its own.
      if (enc) {
        int frc = 0;
        enc->finish(enc, &frc);
      }
      rc = fioReopen(h);
      if (rc == 0) {
        rc = UncompressedFileSend(s, enc, h, verbBuffer, callback, userData, bytesSent, payload, confirm);
        *bytesRead = *bytesSent;
      }
    }
  } else {
    rc = UncompressedFileSend(s, enc, h, verbBuffer, callback, userData, bytesSent, payload, confirm);
    *bytesRead = *bytesSent;
  }
  if (rc != 0) return out(rc);
  rc = fioClose(h);
  h = nullptr;
  if (rc != 0) return out(rc);
  fioAttrib now;
  // Attributes that the query does not fill in are compared as zero rather than as stray memory.
  std::memset(&now, 0, sizeof now);
  sdBinding b;
  sdSaveBinding(&b, &attr->attrib);
  rc = fioGetAttrib(spec, &now, 0);
  if (rc != 0) {
    TRACE_MSG2(TR_TXN, TR_GENERAL, 21706);
    return out(rc == RC_FIO_FILE_NOT_FOUND ? RC_SD_VANISHED : rc);
  }
  // The binding is policy data, not file state. Without this step it could count as a change, and
  // the refreshed record would lose its class.
  sdRestoreBinding(&now, &b);
  const char* path = fmGetFullPath(spec);
  TRACE_MSG1(TR_TXN, 21707, path, (unsigned long long)*bytesRead, (unsigned long long)*bytesSent,
             100 - (int)Percent64(*bytesSent, *bytesRead));
  TRACE_MSG1(TR_FIOATTRIBS, 21708, path);
  // Objects whose class bits are 0x28, before or after the send, are accepted even if their
  // attributes differ.
  if (fioCmpAttribs(&attr->attrib, &now) == ATTRIBS_EQUAL || objClass(&attr->attrib) == 0x28 ||
      objClass(&now) == 0x28)
    return out(0);
  if (ser == SD_SER_SHARED_STATIC && now.size < attr->attrib.size) TRACE_MSG1(TR_TXN, 21709, path);
  // The caller's record now holds the new attributes, so a resend announces and compares against
  // the current file.
  attr->attrib = now;
  attr->extra16 = 0;
  attr->extra8 = 0;
  return out(RC_SD_CHANGED);
}

// ---- one object ----
namespace {

// The subfile step: the object type for a kind-1 object, or a failure
// (642, 643).  *checksum is filled when a delta is sent.
int subfileStep(sess* s, txnObject* obj, fileSpec* sendSpec, dcObject* dc, int grouped, uint8_t* objType,
                unsigned char checksum[GROUP_LEADER_ID_SIZE], bool* haveChecksum) {
  *objType = 1;
  optionBlock* ob = optGetCurrentOptionBlock();
  const int deltacomp = ob ? ob->subfileBackup : 0;
  const uint8_t mode = s->sessGetUChar(s, SA_DELTAMODE);
  TRACE(TR_DELTA, "sdSendObj: deltacomp = %s, SESS_DELTACOMP = %s\n", deltacomp ? "ON" : "OFF",
        mode == subfileBackup_No ? "SUBFILEBACKUP_NO" : mode == subfileBackup_CD ? "SUBFILEBACKUP_CD" : "UNKNOWN");
  // A return of 0 from here on with type 1 means that the whole file is sent; doing without a
  // delta is not an error.
  if (!deltacomp || !dc || mode != subfileBackup_CD) return 0;
  if (obj->retries >= 3) {
    TRACE(TR_DELTA, "Too many retries, set object type to OBJ_FILE for transmit.\n");
    return 0;
  }
  fileSpec* spec = obj->fileSpec;
  const std::string version = fmGetFullPath(spec);
  int32_t key = spec->deltaCacheKey;
  int crc = 0;
  ccChecksum sum{};
  const int answer = dc->ccShouldDeltaEncode(dc, version.c_str(), grouped, &key, &crc, &sum);
  // The caller may pass a copy as sendSpec, so the key and the later delta fields are set on both.
  spec->deltaCacheKey = key;
  sendSpec->deltaCacheKey = key;
  const uint64_t fileSize = obj->attributes.attrib.size;
  if (answer == CC_SEND_DELTA) {
    std::string base(CC_NAME_SIZE, '\0'), delta(CC_NAME_SIZE, '\0');
    // Without a usable base file there is nothing to compare against, so the whole file is sent.
    if (dc->ccTouchBaseName(dc, key, &base[0]) != 0) return 0;
    base.resize(std::strlen(base.c_str()));
    dc->ccNewDeltaName(dc, &delta[0]);
    delta.resize(std::strlen(delta.c_str()));
    TRACE(TR_DELTA, "Initiating file delta compression processing.\n");
    TRACE(TR_DELTA, "   version file: %s\n", version.c_str());
    TRACE(TR_DELTA, "   base file   : %s\n", base.c_str());
    TRACE(TR_DELTA, "   delta file  : %s\n", delta.c_str());
    ClockStamp t0, t1;
    clockGetStamp(&t0);
    int rc;
    const bool blocked = dc->ccGetFileType(dc, key) == CC_BLOCKED_FILE;
    if (blocked)
      rc = dc->dcBlock2Delta(dc, base.c_str(), version.c_str(), delta.c_str(), fileSize);
    else
      rc = dc->dcHPCPDiff(dc, base.c_str(), version.c_str(), delta.c_str());
    clockGetStamp(&t1);
    const double us = clockDiffUsec(&t1, &t0);
    // Whole seconds and the microsecond remainder are printed separately: 2,500,000 microseconds
    // appear as 2.500000.
    TRACE(TR_DELTASTAT, blocked ? "Time to run Block Delta %d.%.6d secs\n"
                                : "Time to run file differencing algorithm %d.%.6d secs\n",
          (int)(us / 1e6), (int)((uint64_t)us % 1000000));
    if (rc != 0) {
      traceLogError(ORVA_FILE, __LINE__, TR_DELTA, "DELTA: Error generating the delta file. %d\n", rc);
      return RC_SD_DELTA_FAILED;
    }
    const uint64_t deltaSize = dc->ccFileSize(dc, delta.c_str());
    spec->deltaFileSize = deltaSize;
    sendSpec->deltaFileSize = deltaSize;
    rc = dc->ccSetCompression(dc, deltaSize, fileSize, key);
    // The two numbers are the high and low 32-bit halves, not a decimal fraction: 5,368,709,120
    // bytes appear as 1.1073741824.
    TRACE(TR_DELTASTAT, "DELTASTAT: Cache hit. File size %d.%d\n", (int)(fileSize >> 32), (int)(uint32_t)fileSize);
    if (rc < 0) {
      traceLogError(ORVA_FILE, __LINE__, TR_DELTA, "Failed to update cache database %d\n", rc);
      psFileRemove(delta.c_str(), nullptr);
      return RC_SD_DELTA_CACHE;
    }
    // Type 1 marks a delta file on disk; sdSendObj's exit step looks for it to clean up.
    spec->deltaFileType = 1;
    sendSpec->deltaFileType = 1;
    if (fmSetAltPath(spec, delta.c_str()) != 0 || fmSetAltPath(sendSpec, delta.c_str()) != 0) {
      psFileRemove(delta.c_str(), nullptr);
      spec->deltaFileType = sendSpec->deltaFileType = 0;
      return RC_NO_MEMORY;
    }
    TRACE(TR_DELTA, "Created delta file of size %d.%d. File size was %d.%d.\n", (int)(deltaSize >> 32),
          (int)(uint32_t)deltaSize, (int)(fileSize >> 32), (int)(uint32_t)fileSize);
    // The checksum reaches the server with the insert and is passed only for a delta.
    checksumBytes(sum, checksum);
    *haveChecksum = true;
    obj->value |= TXN_VALUE_CACHE_ENTRY;
    *objType = 9;
    return 0;
  }
  if (answer == CC_SEND_NEW_BASE) {
    int rc = dc->ccAddFile(dc, version.c_str(), 1, fileSize, (uint8_t)obj->attributes.attrib.objType,
                           (int32_t)spec->fsID, key, &sum);
    // Failing to record a new base costs only later deltas; this backup goes on with the whole
    // file.
    if (rc != 0) {
      TRACE(TR_DELTA, "ccAddFile() failed, error = %d\n", rc);
      spec->deltaFileType = sendSpec->deltaFileType = 0;
    } else {
      spec->deltaFileType = sendSpec->deltaFileType = 2;
      obj->value |= TXN_VALUE_CACHE_ENTRY;
    }
  }
  return 0;
}

}  // namespace

// Runs in a fixed order: attribute block, alternate names, object type, insert, data, rename. The
// flags for alternate names and rename are read once at the start. Besides error codes it can
// return what SendFileData gives, including RC_SD_CHANGED and a callback answer.
int sdSendObj(sess* s, txnObject* obj, engStatusCallback callback, void* userData, dsTxnConfirmSettings* confirm,
              int compressAlways, dcObject* dc, fileSpec* groupLeader, int grouped) {
  fileSpec* spec = obj->fileSpec;
  fioAttrib* a = &obj->attributes.attrib;
  const bool altFlag = spec->altNamesActive != 0;
  const bool rename = spec->renameFlag != 0;
  uint8_t block[SD_ATTRIB_MAX];
  size_t blockLen;

  // 1-2: the attribute block and the names as they are sent.
  const bool withMasks = clientType() != ctCLAPI && fmIsDirTypeName(spec) != 0;
  // With masks the names are altered for the verbs, so a copy is used and spec keeps the names
  // under which the file is opened. Without masks both pointers mean the same object.
  fileSpec* send = spec;
  if (withMasks) {
    send = fmCopyFileSpec(spec);
    if (!send) return RC_NO_MEMORY;
    uint8_t hlMask[FM_CASEMASK_MAX], llMask[FM_CASEMASK_MAX];
    size_t hlLen = 0, llLen = 0;
    auto mask = [&](char* own, char* fromRename, char* fromAlt, uint8_t* m, size_t* len) {
      // The mask is taken from the new name on a rename, else from the alternate name if active,
      // else from the object's own name.
      char* from = rename ? fromRename : altFlag ? fromAlt : own;
      int rc = fmGetCaseMask(from, m, FM_CASEMASK_MAX, len);
      if (from != own) upper(own);
      return rc;
    };
    int rc = mask(send->hl, send->newHl, send->altHl, hlMask, &hlLen);
    if (rc == 0) rc = mask(send->ll, send->newLl, send->altLl, llMask, &llLen);
    if (rc != 0) return rc;
    blockLen = sdBuildAttribBlock(block, a, hlMask, hlLen, llMask, llLen, 1);
  } else {
    blockLen = sdBuildAttribBlock(block, a, nullptr, 0, nullptr, 0, 0);
  }

  // 3: the alternate names for the verbs.
  bool swapped = false;
  auto swapIn = [&]() -> int {
    // The swap is a toggle, so the flag keeps a repeated call from undoing it; swapBack uses the
    // same function to reverse it.
    if (!altFlag || swapped) return 0;
    int rc = fmSwapAltNames(send);
    if (rc == 0) swapped = true;
    return rc;
  };
  auto swapBack = [&]() {
    if (swapped) fmSwapAltNames(send);
    swapped = false;
  };
  // 9: every way out after the kind step.
  auto done = [&](int rc) {
    swapBack();
    if (spec->deltaFileType == 1) {
      if (!TEST_FLAG_ON(TF_SAVEDELTAFILE) && spec->deltaBasePath && *spec->deltaBasePath)
        psFileRemove(spec->deltaBasePath, nullptr);
      // The delta is gone (or kept for inspection): a resend decides anew.
      spec->deltaFileType = 0;
      send->deltaFileType = 0;
    }
    return rc;
  };
  int rc = swapIn();
  if (rc != 0) return done(rc);

  // 4: the object type by kind.  A rename names the object as stored, a
  // file or a directory, whatever form (a delta) its data took.
  const uint8_t renameType = (a->objType & 7) == 2 && (a->objType & 0x38) == 8 ? 2 : 1;
  uint8_t objType = 1;
  unsigned char checksum[GROUP_LEADER_ID_SIZE] = {};
  bool haveChecksum = false;
  switch (obj->kind) {
    case 1:
      rc = subfileStep(s, obj, send, dc, grouped, &objType, checksum, &haveChecksum);
      if (rc != 0) return done(rc);
      break;
    case 2: case 29:
      objType = 2;
      break;
    case 6: case 21: case 23: case 24: case 25: case 28:
      objType = 1;
      break;
    case 9: {
      // Kind 9 changes only the stored attributes, and the name if asked; it returns without an
      // insert or data.
      rc = cuBackUpd(s, send, renameType, a->copyGroupId, nullptr, block, (uint32_t)blockLen, 2);
      if (rc == 0 && rename)
        rc = cuBackRename(s, send->fsID, renameType, send->hl, send->ll, send->newHl, send->newLl);
      return done(rc);
    }
    default:
      TRACE_MSG1(TR_TXN, 21704, (int)obj->kind);
      objType = (a->objType & 7) == 2 ? 2 : 1;
      break;
  }
  switch (obj->kind) {
    case 1: case 2: case 6: case 21: case 23: case 24: case 25: case 28: case 29:
      TRACE_MSG1(TR_TXN, 21702, (unsigned long long)a->size, fmGetFullPath(spec));
      break;
    default:
      break;
  }

  // 5: the announced size.
  const uint64_t size = sdAnnouncedSize(a, obj->extraEstimate);
  const uint32_t lo = (uint32_t)size, hi = (uint32_t)(size >> 32);

  // 6: the insert.
  bool archive = obj->kind == 6 || obj->kind == 25 || obj->kind == 29 || obj->kind == 32;
  if (obj->kind == 24 || obj->kind == 28) {
    optionBlock* ob = optGetCurrentOptionBlock();
    // These two kinds go to archive only when the migration server and the current server have
    // different names; without an option block they go to backup.
    archive = ob && nlGetStrTable()->strCmp(ob->migrateServerName, ob->serverName) != 0;
  }
  if (archive) {
    rc = cuArchIns(s, send, objType, a->mgmtClassId, a->copyGroupId, "", obj->description, block,
                   (uint32_t)blockLen, lo, hi, obj->mountWait);
  } else {
    fileSpec* insSpec = send;
    if (spec->isSystemObject && spec->sysObjType == FM_SYSOBJ_CERTSRV) {
      // The file space name is put in front of the high-level name, on another copy so that the
      // later rename and swap still see the unprefixed name.
      insSpec = fmCopyFileSpec(send);
      if (!insSpec) return done(RC_NO_MEMORY);
      std::string hl = std::string(send->fs) + send->hl;
      if (fmSetHl(insSpec, hl.c_str()) != 0) return done(RC_NO_MEMORY);
    }
    rc = cuBackInsEnhanced(s, insSpec, objType, a->mgmtClassId, a->copyGroupId, "", block, (uint32_t)blockLen, lo, hi,
                           obj->mountWait, haveChecksum ? checksum : nullptr, groupLeader, grouped);
  }
  if (rc != 0) return done(rc);

  // 7-8: the data, then the rename.
  swapBack();
  // The insert alone stands for an object announced with no data.
  if (size == 0) {
    obj->bytesSent = obj->bytesRead = 0;
    return done(0);
  }
  ClockStamp t0, t1;
  clockGetStamp(&t0);
  rc = SendFileData(s, spec, &obj->attributes, obj->compressObject, compressAlways, obj->encrypt, obj->keyText,
                    callback, userData, size, &obj->bytesRead, &obj->bytesSent, obj->kind, confirm);
  clockGetStamp(&t1);
  const double us = clockDiffUsec(&t1, &t0);
  TRACE(TR_DELTASTAT, "Time to send file data %d.%.6d secs\n", (int)(us / 1e6), (int)((uint64_t)us % 1000000));
  // Renames only after the data has gone through without error or change, and needs the alternate
  // names in place again, as the insert did.
  if (rc == 0 && rename) {
    rc = swapIn();
    if (rc == 0) rc = cuBackRename(s, send->fsID, renameType, send->hl, send->ll, send->newHl, send->newLl);
  }
  return done(rc);
}

// Writes the given byte count into the caller's attribute record, so the size travels in the
// attribute block while the insert itself announces 0 and no data follows.
int sdSendGroupLeader(sess* s, fileSpec* leader, dirAttrRecord* attr, uint64_t bytes) {
  attr->attrib.size = bytes;
  uint8_t block[SD_ATTRIB_MAX];
  size_t len = sdBuildAttribBlock(block, &attr->attrib, nullptr, 0, nullptr, 0, 0);
  // The group is closed first; if that fails, the leader is not inserted.
  int rc = cuGroupHandler(s, GROUP_CLOSE, GROUP_TYPE_PEER);
  if (rc != 0) return rc;
  const char* owner = s->sessGetStr(s, SA_FROMOWNER);
  return cuBackInsEnhanced(s, leader, 11, attr->attrib.mgmtClassId, attr->attrib.copyGroupId, owner ? owner : "",
                           block, (uint32_t)len, 0, 0, 1, nullptr, leader, 1);
}
