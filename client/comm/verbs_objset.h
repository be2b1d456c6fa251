// The object-set (backup-set) verbs: ObjectSetQuery, which lists the
// backup sets of a node, and its answer ObjectSetInsNorm, the first verb
// of a backup set, which a virtual server replays unchanged from the
// volume.  GetVolumeInfo and GetVolumeInfoResp are in verbs_restore.h.
// Both verbs carry the extended header; offsets are from the verb's start.
//   ObjectSetQuery (0x1400), bytes 0-89 zero, data area at 90:
//     12 version 1; 13 node ref (upper, server code page); 17 owner ref
//     (wildcards, code page); 21 set-name ref (upper, wildcards, code page);
//     25 set type; 26 description ref (wildcards, no code page);
//     30, 37 insertion date range; 44, 51 expiration date range; 58-89 zero.
//   ObjectSetInsNorm (0x1100), data area at 122, texts as they stand:
//     12 version; 13 node; 17 owner; 21 domain; 25 set name (refs);
//     29 set type; 30 tocExists; 31 fsNameList; 35 descr; 39 command;
//     43 langAttr (refs); 47 retention u32; 51 generations date; 58-121
//     not read.
#pragma once
#include <cstddef>
#include <cstdint>
#include "datetime.h"
#include "verbs.h"

struct sess;

#define VB_ObjectSetQuery 0x1400u
#define VB_ObjectSetInsNorm 0x1100u
#define VB_OBJECTSETQUERY_DATA 90
#define VB_OBJECTSETINSNORM_DATA 122
#define RC_NEXT_VOLUME 4200   // the server waits for GetVolumeInfoResp

// ---- codec ----
struct vbObjectSetQuery {
  uint8_t version;           // 1
  vbText node, owner, setName;
  uint8_t setType;
  vbText descr;
  DateTime insLower, insUpper, expLower, expUpper;
};
int vbBuildObjectSetQuery(unsigned char* buf, uint32_t capacity, int codePageType, const vbObjectSetQuery* in,
                          uint32_t* length);
// The texts as they travel (wire wildcard bytes and the server's code page).
int vbReadObjectSetQuery(const void* verb, size_t avail, vbObjectSetQuery* out);

struct vbObjectSetInsNorm {
  uint8_t version;
  vbText node, owner, domain, setName;
  uint8_t setType, tocExists;
  vbText fsNameList, descr, command, langAttr;
  uint32_t retention;
  DateTime generationsDate;
};
int vbBuildObjectSetInsNorm(unsigned char* buf, uint32_t capacity, const vbObjectSetInsNorm* in, uint32_t* length);
int vbReadObjectSetInsNorm(const void* verb, size_t avail, vbObjectSetInsNorm* out);

// ---- client operations ----
// Inside a transaction the caller opened; owner may be null (the empty
// text).  The send's result.
int cuObjectSetQuery(sess* s, const char* node, const char* owner, const char* setName, uint8_t setType,
                     const char* descr, const DateTime* insLower, const DateTime* insUpper, const DateTime* expLower,
                     const DateTime* expUpper);

// One answer's texts, each cut to its buffer (terminated): the sizes are
// the caller's, since the texts' lengths are the peer's choice.
struct cuObjectSetBuffers {
  char* node;
  size_t nodeSize;
  char* owner;
  size_t ownerSize;
  char* domain;
  size_t domainSize;
  char* setName;
  size_t setNameSize;
  char* fsNameList;
  size_t fsNameListSize;
  char* descr;
  size_t descrSize;
  char* command;
  size_t commandSize;
  char* langAttr;
  size_t langAttrSize;
};
// 0 with one answer; 121 at the end; the server's reason on abort; 4200
// when the server asks for the next volume (GetVolumeInfo stays in the
// session's verb buffer); 136 for another verb.
int cuObjectSetQryResp(sess* s, const cuObjectSetBuffers* out, uint8_t* setType, uint8_t* tocExists,
                       uint32_t* retention, DateTime* generationsDate);
