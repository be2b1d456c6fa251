// Sending one object inside an open transaction: the attribute block that
// travels with the insert or update, the subfile decision, the insert
// verb, the object's backup stream in Data or ExtendedData verbs behind
// the 10-byte data stream header (compressed and encrypted or not), the
// confirm timer that keeps a long transaction alive, and the re-read of
// the attributes that tells a file that changed while it was sent.
#pragma once
#include <cstddef>
#include <cstdint>
#include "datetime.h"
#include "fioattrib.h"
#include "taskstat.h"
#include "txnprod.h"

struct sess;
struct fileSpec;
struct dcObject;
struct encObject;
struct fioHandle;
struct mgmtClass;

// ---- the attribute block ----
#define SD_ATTRIB_FIXED 20
#define SD_SRV_ATTRIB 195
#define SD_ATTRIB_NOMASK (SD_ATTRIB_FIXED + SD_SRV_ATTRIB)  // 215
#define SD_ATTRIB_MAX (SD_ATTRIB_NOMASK + 1 + 2 * 255)
void sdBuildAttribHeader(uint8_t out[SD_ATTRIB_FIXED], const fioAttrib* attr);
// The whole block: the fixed part, the server record and, with masks, the
// high- and low-level masks.  Its length.
size_t sdBuildAttribBlock(uint8_t* out, const fioAttrib* attr, const uint8_t* hlMask, size_t hlLen,
                          const uint8_t* llMask, size_t llLen, int withMasks);

// ---- the data stream header ----
#define SD_FDB_SIZE 10
#define SD_FDB_MARK 0x80
#define SD_FDB_VERSION 2
void sdWriteFDB(uint8_t out[SD_FDB_SIZE], uint8_t compression, uint8_t encType, uint32_t checkValue);
// The check value over the 10 bytes at data (n of them there; the rest
// counted as zeros).
uint32_t sdCheckValue(encObject* enc, const uint8_t* data, size_t n);

// ---- sizes ----
// The payload of one data verb for the session (short or extended form,
// SENDVERBSIZE).
uint32_t sdPayloadSize(sess* s);
// The size the insert announces.
uint64_t sdAnnouncedSize(const fioAttrib* attr, uint32_t extraEstimate);
// The header room of a data verb in the session's form (4 or 12).
uint32_t sdVerbHeaderSize(sess* s);

// ---- binding kept across a fresh read of the attributes ----
struct sdBinding {
  uint32_t mgmtClass, classId, copyGroupId;
  DateTime insDate;
  uint32_t bindingBits;   // flags bits 0-2
  uint32_t bit7;          // flags bit 7
};
void sdSaveBinding(sdBinding* out, const fioAttrib* attr);
void sdRestoreBinding(fioAttrib* attr, const sdBinding* binding);

// ---- confirm settings ----
struct dsTxnConfirmSettings {
  int32_t maxInterval;
  int32_t initialDelay;
  DsTimer* timer;
  int32_t armed;
  int32_t compression;
  int32_t largeVerbs;
  int32_t popped;
  int32_t txnConfirms;
  int32_t totalConfirms;
  int32_t commTimeout;
};
dsTxnConfirmSettings* dsNewTxnConfirms(int compression, int commTimeout, int largeVerbs);
void dsSetupConfirmThesholds(dsTxnConfirmSettings* c);
void dsDestroyConfirmSettings(dsTxnConfirmSettings* c);
void dsBumpConfirmCount(dsTxnConfirmSettings* c);
int dsGetTxnConfirms(dsTxnConfirmSettings* c);
void dsResetTxnConfirms(dsTxnConfirmSettings* c);
void dsRestartConfirmTimer(dsTxnConfirmSettings* c);
int dsTimerPopped(dsTxnConfirmSettings* c);

// ---- sending ----
int sdSendObj(sess* s, txnObject* obj, engStatusCallback callback, void* userData, dsTxnConfirmSettings* confirm,
              int compressAlways, dcObject* dc, fileSpec* groupLeader, int grouped);
int SendFileData(sess* s, fileSpec* spec, dirAttrRecord* attr, uint8_t compress, int compressAlways, int encrypt,
                 const char* keyText, engStatusCallback callback, void* userData, uint64_t size,
                 uint64_t* bytesRead, uint64_t* bytesSent, uint32_t kind, dsTxnConfirmSettings* confirm);
int CompressedFileSend(sess* s, encObject* enc, fioHandle* h, unsigned char* verbBuffer, uint8_t compress,
                       int compressAlways, engStatusCallback callback, void* userData, uint64_t* bytesRead,
                       uint64_t* bytesSent, uint32_t payloadSize, dsTxnConfirmSettings* confirm);
int UncompressedFileSend(sess* s, encObject* enc, fioHandle* h, unsigned char* verbBuffer,
                         engStatusCallback callback, void* userData, uint64_t* bytesSent, uint32_t payloadSize,
                         dsTxnConfirmSettings* confirm);
int sdSendGroupLeader(sess* s, fileSpec* leader, dirAttrRecord* attr, uint64_t bytes);

// The serialization of the object's copy group by kind (0 without one),
// and the copy group's destination (null without one).
uint8_t sdSerialization(sess* s, const fioAttrib* attr, uint32_t kind);
const char* sdDestination(sess* s, const fioAttrib* attr, int archive);

// The management class of a record (tests replace the lookup; null puts
// back the session's policy set).
typedef mgmtClass* (*sdClassLookupFn)(sess* s, const fioAttrib* attr);
void sdSetClassLookup(sdClassLookupFn fn);
mgmtClass* sdClassOf(sess* s, const fioAttrib* attr);

// Serializations.
#define SD_SER_STATIC 1
#define SD_SER_SHARED_STATIC 2
#define SD_SER_SHARED_DYNAMIC 3
#define SD_SER_DYNAMIC 4

// Results.
#define RC_SD_VANISHED 152
#define RC_SD_CHANGED 153
#define RC_SD_NO_COMPRESS_MEMORY 154
#define RC_SD_COMPRESS_GREW 155
#define RC_SD_DELTA_FAILED 642
#define RC_SD_DELTA_CACHE 643
#define SD_PRE_READ_SIZE 10000000u
#define SD_EXTRA_ESTIMATE 102400u
