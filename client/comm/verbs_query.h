// The answers to the backup, archive and point-in-time queries: one verb
// per matching object, the list closed by EndTxn.  The codec reads and
// builds the eight answer layouts; the client's readers turn one answer
// into the names, the attribute record (fioAttrib) and the server facts of
// the version (sAttr), skip answers they cannot use, and report the end of
// the list.  Also the decoding of the server's object-attribute record and
// the media-class names.
#pragma once
#include <cstddef>
#include <cstdint>
#include "byteorder.h"
#include "datetime.h"
#include "verbs.h"

struct sess;
struct fioAttrib;

// ---- answer layouts ----
#define VB_BACKQRYRESP_DATA 66
#define VB_BACKQRYRESPENH2_DATA 94
#define VB_BACKQRYRESPENH3_DATA 131
#define VB_BACKACTIVEQRYRESP_DATA 36
#define VB_ARCHQRYRESP_DATA 69
#define VB_ARCHQRYRESPENH2_DATA 97
#define VB_PITRECONQRYRESP_DATA 61
#define VB_PITRECONQRYRESPENH_DATA 99

// One answer of any of the eight layouts.  Names: the separator rule is
// undone whatever the object type (hl one byte shorter than its reference,
// ll one byte longer, starting one byte earlier).  Fields a layout does not
// carry stay zero; a short answer's restore order fills words 4 and 5.
struct vbObjAnswer {
  uint32_t code;
  uint32_t fsID;
  uint8_t objType;
  vbText hl, ll;
  uint32_t copyGroup, mgmtClass;
  vbText tracedText;
  uint32_t idHigh, idLow;
  uint32_t order[5];
  uint8_t mediaClass;
  uint8_t versionState;
  DateTime insDate, expDate;
  uint8_t tracedByte;
  vbText attr;
  vbText description;        // archive answers
  uint8_t deltaFlag;
  uint32_t baseIdHigh, baseIdLow;
  uint32_t baseOrder[5];
  vbText baseAttr;
};
// Whether an answer carries a delta version's base fields (they are read
// only then).
bool vbAnswerIsDelta(const vbObjAnswer& a);
// Builds the answer of layout `code` (one of the eight answer codes): 136
// for another code, a verb that does not fit, or an ll that does not begin
// with the delimiter the rule moves (ll empty).
int vbBuildObjAnswer(unsigned char* buf, uint32_t capacity, int codePageType, uint32_t code, const vbObjAnswer* in,
                     uint32_t* length);
// Reads any of the eight answers.  136 for another code, a verb shorter
// than its layout, references outside it, an hl reference of length 0 or
// an ll reference at offset 0.
int vbReadObjAnswer(const void* verb, size_t avail, vbObjAnswer* out);
// The answer codes of each reader.
bool vbIsBackAnswer(uint32_t code);
bool vbIsArchAnswer(uint32_t code);
bool vbIsPITAnswer(uint32_t code);

// ---- server facts of one version ----
struct sAttr {
  uint64_t objId;
  uint8_t versionState;     // archive answers: 1
  DateTime insDate;
  DateTime expDate;
  uint8_t objType;
  restOrder order;
  uint8_t deltaFlag;        // 1: a delta version stored against a base
  uint64_t baseObjId;
  restOrder baseOrder;
};

// ---- the server's object-attribute record ----
#define SRVATTR_NEW_MIN 19        // the fixed part of the new layout
#define SRVATTR_OLD_MIN 10
#define RC_UNKNOWN_LAYOUT 122
// What a record holds and where, every offset and length checked against
// the record's length.  122 for an unknown layout or parts outside it.
struct srvAttribLayout {
  bool newLayout;
  uint8_t platform;
  uint8_t attribType, fsType, version;
  uint64_t size;
  uint16_t objType;
  uint8_t flags;                // new layout: the server's object flags
  uint32_t depAt, depLen;       // the platform-dependent part
  bool hasMasks;
  // The sender writes the low-level mask to the end of the record; a
  // record with a length byte before it is read too (llAlt*).
  uint32_t hlMaskAt, hlMaskLen, llMaskAt, llMaskLen;
  bool hasLlAlt;
  uint32_t llAltAt, llAltLen;
};
// clientType: the engine's (version 2 is refused for client type 2).
int cuParseSrvAttrib(const unsigned char* rec, uint32_t recLen, int clientType, srvAttribLayout* out);
// Decodes the record into attr: 0, or 122 (attr's decoded fields then
// unchanged).
int cuGetObjAttribs(fioAttrib* attr, const unsigned char* rec, uint32_t recLen);
// Gives hl and ll (terminated, hlSize and llSize bytes) their letter case
// from the record's case masks; attribute type 14 upper-cases both.
void cuGetAttrNames(const unsigned char* rec, uint32_t recLen, char* hl, size_t hlSize, char* ll, size_t llSize,
                    int attribType);
void cuTransSrvAttrib(const unsigned char* rec, fioAttrib* attr, const unsigned char* dep, uint32_t depLen);
// "fixed", "library", "network", "shelf", "offsite", "unavailable", "UNKNOWN".
const char* cuMediaClassName(uint8_t mediaClass);

// The policy set's look-up of a class by id, answering the 32-bit handle
// the attribute record keeps (0: none); archive is 1 for archive answers,
// whose archive classes are looked at first.  Installed with the server
// units (commInstallServerUnits); until then every class is 0.
typedef uint32_t (*cuMgmtClassLookupFn)(sess* s, uint32_t classId, int archive);
void cuSetMgmtClassLookup(cuMgmtClassLookupFn fn);

// ---- the client's readers ----
// Each returns 0 for one object, 121 at the end of the list, the server's
// reason when it aborted the list (logged unless it is 2, nothing
// matched), 136 for another verb or a malformed answer, or the receive's
// result.  Names are copied into hl and ll (hlSize and llSize bytes,
// terminated).  Answers whose attribute record cannot be decoded, whose
// names do not fit the buffers or hold a NUL are skipped with an error-log
// message and the next one is read.
int cuBackQryResp(sess* s, uint32_t* fsID, char* hl, size_t hlSize, char* ll, size_t llSize, fioAttrib* attr,
                  fioAttrib* baseAttr, sAttr* facts);
// desc may be null.
int cuArchQryResp(sess* s, uint32_t* fsID, char* hl, size_t hlSize, char* ll, size_t llSize, fioAttrib* attr,
                  sAttr* facts, char* desc, size_t descSize);
// fsID is not written.  A version of state 1 returns with the names and
// facts, its record not decoded.
int cuPITReconQryResp(sess* s, uint32_t* fsID, char* hl, size_t hlSize, char* ll, size_t llSize, fioAttrib* attr,
                      fioAttrib* baseAttr, sAttr* facts, uint8_t* versionState);
