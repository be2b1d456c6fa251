// The backup-set reader.
#include "pvrsess.h"
#include <cstring>
#include <new>
#include "byteorder.h"
#include "rc.h"
#include "trace.h"

// The names are string literals, so nothing is to be freed. A code outside the switch gives
// "Unknown" and never null, which keeps the result fit for a %s in a trace.
const char* vsContentVerbName(uint32_t code) {
  switch (code) {
    case vsv::FramedData: return "FramedData";
    case vsv::EndFramedData: return "EndFramedData";
    case vsv::ObjectInsNorm: return "ObjectInsNorm";
    case vsv::ObjectSetInsNorm: return "ObjectSetInsNorm";
    case vsv::ObjectSetTOC: return "ObjectSetTOC";
    case vsv::ObjectSetTOCIndex: return "ObjectSetTOCIndex";
    default: return "Unknown";
  }
}

// No volume is opened here: openVolume has to run before readVerb, or readFromVolumes answers
// RC_PVR_WRONG_MODE. A failed allocation of pvr or cu leaves a null pointer, which openVolume
// turns into RC_NO_MEMORY once it needs the object.
DccPvrSession::DccPvrSession(vssess* session)
    : pvr(new (std::nothrow) DccPvrObj()), volumeOpen(0), seqNum(0), sess(session),
      cu(new (std::nothrow) DccVirtualServerCU()), staging(new_BufferObj(VS_VERB_BUFFER_SIZE)),
      carry(new_BufferObj(VS_VERB_BUFFER_SIZE)) {}

DccPvrSession::~DccPvrSession() {
  delete cu;
  delete staging;
  delete carry;
  // The volume is closed while pvr still exists, since closeVolume calls through it. Within a
  // destructor the virtual call runs this class's closeVolume, not an override.
  closeVolume();
  if (pvr) pvr->releaseDevice();
  delete pvr;
}

int DccPvrSession::openVolume(vssess* session, const char* volName, int kind, int seq) {
  if (session) sess = session;
  if (kind == VS_VOLUME_FIRST) {
    // The backup set is read from its start again.
    endOfSet = 0;
    if (carry) carry->reset();
  }
  // An open volume with this sequence number is only rewound, with no request to the client. To
  // have it mounted again, as the re-mount in readVerbPass needs, closeVolume must be called
  // first.
  if (volumeOpen && seqNum == (uint8_t)seq) return pvr->rewind();
  closeVolume();
  // Declared at function level because volName may point into it until pvr->open has returned.
  DFccString name;
  int devClass = PVR_DEVCLASS_FILE;
  if (!volName) {
    if (!cu || !sess) return RC_NO_MEMORY;
    int rc;
    if (seq > 1) {
      if ((rc = cu->vscuSendConfirmRequest(sess)) != 0) return rc;
      int yes = 0;
      if ((rc = cu->vscuGetConfirmNumResponse(sess, 1, &yes)) != 0) return rc;
      if (!yes) return RC_ABORT_BY_USER;
    }
    if ((rc = cu->vscuSendGetVolumeInfoRespVerb(sess, kind, seq)) != 0) return rc;
    if ((rc = cu->vscuGetGetVolumeInfoResp(sess, 1, &devClass, &name)) != 0) return rc;
    volName = name.buf ? name.text() : "";
  }
  if (!pvr) return RC_NO_MEMORY;
  pvrOpenParms p{volName, devClass, PVR_MODE_READ};
  int rc = pvr->open(&p);
  if (rc == 0) rc = pvr->rewind();
  if (rc != 0) {
    pvr->close();
    return rc;
  }
  volumeOpen = 1;
  seqNum = (uint8_t)seq;
  return 0;
}

int DccPvrSession::closeVolume() {
  if (volumeOpen) {
    pvr->close();
    volumeOpen = 0;
  }
  return 0;
}

// Reads wanted bytes into buf at its cursor, going on to the next volume
// when one ends first.  Bytes read before a volume switch count as from
// this volume; a switch before the verb's first byte makes the new volume
// the verb's own.
int DccPvrSession::readFromVolumes(DFccBuffer* buf, int wanted, int* fromThisVolume, bool* switched) {
  *fromThisVolume = 0;
  int rc = 0;
  if (!volumeOpen) return RC_PVR_WRONG_MODE;
  while (wanted > 0) {
    uint32_t got = 0;
    rc = pvr->read(buf->cursor, (uint32_t)wanted, &got);
    if (rc != 0 && rc != RC_FINISHED) return rc;
    buf->cursor += got;
    buf->stored += (int)got;
    if (!*switched) *fromThisVolume += (int)got;
    wanted -= (int)got;
    // A volume that ends exactly with the last wanted byte causes no switch: the loop ends with
    // RC_FINISHED and a full count, which readVerbPass accepts as data.
    if (wanted > 0 && rc == RC_FINISHED) {
      bool atBoundary = buf->stored == 0;
      closeVolume();
      // The request for the next volume is built and answered in the session's verb buffer, so a
      // partly read verb must lie in another buffer, such as staging.
      int orc = openVolume(sess, nullptr, VS_VOLUME_NEXT, seqNum + 1);
      if (orc != 0) {
        // No next volume between two verbs is the end of the backup set.
        if (atBoundary && orc == RC_ABORT_BY_USER) {
          endOfSet = 1;
          return RC_FINISHED;
        }
        return orc;
      }
      if (!atBoundary) *switched = true;
      rc = 0;
    }
  }
  return rc;
}

int DccPvrSession::readVerb(DFccBuffer* dest) { return readVerbPass(dest, false); }

int DccPvrSession::readVerbPass(DFccBuffer* dest, bool nested) {
  if (!dest || !dest->data) return RC_NO_MEMORY;
  if (!pvr) return RC_NO_MEMORY;
  dest->reset();
  if (endOfSet && !(carry && carry->stored > 0)) return RC_FINISHED;
  int T = 0;
  bool first = true;
  int remounts = 0;
  unsigned char* v = (unsigned char*)dest->data;
  for (;;) {
    bool shortVerb = false, bad = false;
    int rc = 0;
    // The kept verb passed its header checks when it was read ahead. Adding its whole size to T
    // lets the comparison after the reads end the loop.
    if (!nested && carry && carry->stored > 0) {
      memcpy(dest->cursor, carry->data, carry->stored);
      dest->cursor += carry->stored;
      dest->stored += carry->stored;
      T += dest->stored;
      carry->reset();
    } else {
      int from = 0;
      bool sw = false;
      rc = readFromVolumes(dest, 4 - dest->stored, &from, &sw);
      if (rc != 0 && rc != RC_FINISHED) return rc;
      if (rc == RC_FINISHED && dest->stored == 0) return RC_FINISHED;  // end of the backup set
      // T counts the verb's bytes that came from the volume it began on. A header cut after 2
      // bytes gives T = 2 while stored reaches 4.
      if (first) T += from;
      if (sw) shortVerb = true;
      if (dest->stored < 4) return rc == 0 ? RC_INVALID_SESS_STATE : rc;
      if (v[3] != VS_VERB_MAGIC) {
        TRACE_LOG_ERROR(TR_SESSVERB, "sessRecvVerb(): Invalid verb received.\n");
        TRACE_LOG_ERROR(TR_SESSION, "sessRecvVerb(): length=%04x, verb=%02x,magic=%02x\n", GetTwo(v), v[2], v[3]);
        // Only a verb that crossed a volume switch gets another try, as its later bytes came from
        // the newly mounted volume. On a single volume the error is final.
        if (!shortVerb) return RC_INVALID_SESS_STATE;
        bad = true;
      }
      if (!bad) {
        int header = 4;
        uint32_t length = GetTwo(v);
        if (v[2] == VS_VERB_EXTENDED) {
          header = 12;
          if (dest->stored < 12) {
            sw = false;
            rc = readFromVolumes(dest, 12 - dest->stored, &from, &sw);
            if (rc != 0 && rc != RC_FINISHED) return rc;
            if (first && !shortVerb) T += from;
            if (sw) shortVerb = true;
            if (dest->stored < 12) return RC_INVALID_SESS_STATE;
          }
          length = GetFour(v + 8);
        }
        // A verb the buffer cannot hold is refused, never read past it.
        if (length < (uint32_t)header || length > (uint32_t)dest->capacity) {
          TRACE_LOG_ERROR(TR_SESSION, "readVerb(): verb length %u does not fit the %d byte buffer.\n",
                          (unsigned)length, dest->capacity);
          if (!shortVerb) return RC_INVALID_SESS_STATE;
          bad = true;
        } else if ((uint32_t)dest->stored < length) {
          sw = false;
          from = 0;
          rc = readFromVolumes(dest, (int)length - dest->stored, &from, &sw);
          if (rc != 0 && rc != RC_FINISHED) return rc;
          if ((uint32_t)dest->stored < length) return RC_INVALID_SESS_STATE;
          if (first && !shortVerb) T += from;
          if (sw) shortVerb = true;
        }
      }
    }
    dest->cursor = dest->data;
    if (T == dest->stored && !bad) break;
    if (!bad) {
      if (nested) break;
      // The verb spans two volumes: the next verb is read ahead and kept
      // for the next call.
      carry->reset();
      int crc = readVerbPass(carry, true);
      if (crc == 0) break;
      // An end found while reading ahead belongs to the next call: this verb is still returned
      // with 0, and endOfSet makes the next call return RC_FINISHED.
      if (crc == RC_FINISHED) {
        carry->reset();
        endOfSet = 1;
        break;
      }
    }
    // Re-mount the current volume and read the verb's rest again.
    if (++remounts > VS_MAX_REMOUNTS) return RC_INVALID_SESS_STATE;
    carry->reset();
    closeVolume();
    int orc = openVolume(sess, nullptr, VS_VOLUME_NEXT, seqNum);
    if (orc != 0) return orc;
    // The first T bytes stay and the rest is read again from the start of the re-mounted volume.
    // With T = 2 the next pass asks for the 2 missing header bytes; with T = 20 the count 4 - 20
    // is negative and readFromVolumes reads nothing for the header.
    dest->stored = T;
    dest->cursor = dest->data + T;
    first = false;
  }
  TRACE(TR_SESSION, "readVerb(): length=%04x, verb=%02x, magic=%02x\n", GetTwo(v), v[2], v[3]);
  if (TRACE_ON(TR_INSTR_CLIENT)) traceInstrClient(4);
  return 0;
}
