// DccPvrSession: the backup-set reader of one object-set session.  It
// assembles verbs from the byte stream of the backup set's volumes, asks
// the client for each volume (Confirm before every volume after the first,
// then GetVolumeInfo), and continues a verb cut by the end of a volume on
// the next one.
//
// readVerb results: 0 a verb in the buffer; 121 the end of the backup set
// (the volume ended at a verb boundary and the client has no next volume);
// 101 the client declined to mount the next volume inside a verb; 102 no
// volume object; 136 an invalid verb that re-mounting did not mend; the
// volume errors of pvrobj.h.
#pragma once
#include <cstdint>
#include "dfcc.h"
#include "pvrobj.h"
#include "vscu.h"
#include "vssess.h"

#define VS_VOLUME_FIRST 1  // GetVolumeInfo kinds
#define VS_VOLUME_NEXT 2
#define VS_MAX_REMOUNTS 3

class DccPvrSession {
 public:
  explicit DccPvrSession(vssess* session);
  virtual ~DccPvrSession();                                                          // 0
  virtual int readVerb(DFccBuffer* dest);                                            // 1
  virtual int unused() { return -1; }                                                // 2
  virtual int openVolume(vssess* session, const char* volName, int kind, int seq);   // 3
  virtual int closeVolume();                                                         // 4
  virtual DFccBuffer* getStagingBuffer() { return staging; }                         // 5

  DccPvrSession(const DccPvrSession&) = delete;
  DccPvrSession& operator=(const DccPvrSession&) = delete;

  DccPvrObj* pvr;
  int volumeOpen;
  uint8_t seqNum;
  vssess* sess;
  DccVirtualServerCU* cu;
  DFccBuffer* staging;
  DFccBuffer* carry;

 private:
  int readVerbPass(DFccBuffer* dest, bool nested);
  int readFromVolumes(DFccBuffer* buf, int wanted, int* fromThisVolume, bool* switched);
  int endOfSet = 0;
};

// Printed name of a backup-set content verb.
const char* vsContentVerbName(uint32_t code);
