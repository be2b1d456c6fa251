// The verbs of an object's data as the server sends them in a restore:
// BeginObjData and EndObjData around the data of one object (ObjRtrv), the
// insert verbs of a no-query restore stream (BackInsNorm, BackInsNormEnhanced),
// MediaMount, the ends of a no-query restore (EndNoQueryRestore and the
// extended end of the stream), and the data verbs themselves (Data and
// ExtendedData), which carry an object's bytes in both directions.
//
// Codec as in verbs_signon.h.  These layouts are fixed here once:
//   BeginObjData (80), length 12: 4 u32 object id high, 8 u32 object id low.
//   EndObjData (81), length 13: 4 id high, 8 id low, 12 status byte.
//   EndNoQueryRestore (85), length 5: 4 status byte.
//   end of the no-query stream (extended 0x1700), length 29: 12 status byte,
//     13-28 zero.
//   BackInsNorm (143): the layout of BackIns (data area at 43).
//   BackInsNormEnhanced (197): the layout of BackInsEnhanced (data area at
//     79) with the subfile pair id in its reserved bytes: 47 u32 pair id
//     high, 51 u32 pair id low, 55-78 zero.
//   MediaMount (87), data area at 20: 4 volume name reference, 8 second
//     volume text reference, 12 u32 object id high, 16 u32 object id low.
//   Data (7): the bytes from 4, at most 32,764; ExtendedData (extended
//     0x100): the bytes from 12, at most 1,048,564.
//   ObjectInsNorm (extended 0x1000), the insert of a backup-set stream,
//     data area at 149: 12 version 1, 13 u32 file-space id, 17 u32 copy
//     group, 21 u32 class id, 25 zero, 26 file-space name reference, 30
//     owner reference (server code page), 34 insert kind, 35 object type,
//     36 hl reference, 40 ll reference (placed as BackIns places them), 44
//     attribute block reference, 48-51 zero, 52 fourth text reference (not
//     used: zero), 56 u32 size high, 60 size low, 64 u32 subfile pair id
//     high, 68 low, 72 u32 object id high, 76 low, 80-148 zero.
//   MigrInsNorm (147), data area at 21: 4 object type, 5 full path
//     reference (one text, hl and ll split at its last '/'), 9 attribute
//     block reference, 13 u32 size high, 17 size low.
#pragma once
#include <cstddef>
#include <cstdint>
#include "verbs.h"
#include "verbs_backup.h"

enum : uint32_t {
  VB_BeginObjData = 80,
  VB_EndObjData = 81,
  VB_BackInsNorm = 143,
  VB_BackInsNormEnhanced = 197,
  VB_MigrInsNorm = 147,
  VB_ObjectInsNorm = 0x1000,
};

#define VB_BEGINOBJDATA_LEN 12
#define VB_ENDOBJDATA_LEN 13
#define VB_ENDNOQUERYRESTORE_LEN 5
#define VB_ENDNQRSTREAM_LEN 29
#define VB_MEDIAMOUNT_DATA 20
#define VB_OBJECTINSNORM_DATA 149
#define VB_MIGRINSNORM_DATA 21
#define VB_DATA_MAX 32764          // a Data verb's bytes
#define VB_EXTDATA_MAX 1048564     // an ExtendedData verb's bytes

// EndObjData status bytes.
#define OBJDATA_OK 0
#define OBJDATA_UNAVAILABLE 14     // the server cannot reach the object (unknown id or another node's)
#define OBJDATA_NO_DATA 5          // no stored bytes: the restore creates the object empty
#define OBJDATA_SKIPPED 40         // the server skipped the object's data
#define OBJDATA_FAILED 106         // the stored bytes failed their check
// EndNoQueryRestore status bytes.
#define NQR_END_OK 0
#define NQR_END_CANNOT_RESTART 37

struct vbObjDataId {
  uint32_t idHigh, idLow;
};
int vbBuildBeginObjData(unsigned char* buf, uint32_t capacity, const vbObjDataId* in, uint32_t* length);
int vbReadBeginObjData(const void* verb, size_t avail, vbObjDataId* out);

struct vbEndObjData {
  uint32_t idHigh, idLow;
  uint8_t status;
};
int vbBuildEndObjData(unsigned char* buf, uint32_t capacity, const vbEndObjData* in, uint32_t* length);
int vbReadEndObjData(const void* verb, size_t avail, vbEndObjData* out);

int vbBuildEndNoQueryRestore(unsigned char* buf, uint32_t capacity, uint8_t status, uint32_t* length);
int vbReadEndNoQueryRestore(const void* verb, size_t avail, uint8_t* status);
int vbBuildEndNqrStream(unsigned char* buf, uint32_t capacity, uint8_t status, uint32_t* length);
int vbReadEndNqrStream(const void* verb, size_t avail, uint8_t* status);

// The insert of a no-query restore stream; the names as BackIns places them.
struct vbBackInsNorm {
  vbBackIns ins;
  uint32_t pairHigh, pairLow;        // Enhanced only
};
int vbBuildBackInsNorm(unsigned char* buf, uint32_t capacity, int codePageType, const vbBackInsNorm* in,
                       bool enhanced, uint32_t* length);
// Either code; *enhanced tells which came.
int vbReadBackInsNorm(const void* verb, size_t avail, vbBackInsNorm* out, bool* enhanced);

// The backup-set insert: BackInsNormEnhanced's fields with the file-space
// name and the object id.
struct vbObjectInsNorm {
  uint8_t version;                   // 1
  vbBackInsNorm ins;                 // groupLeader not carried
  vbText fsName;
  uint32_t idHigh, idLow;
};
int vbBuildObjectInsNorm(unsigned char* buf, uint32_t capacity, int codePageType, const vbObjectInsNorm* in,
                         uint32_t* length);
int vbReadObjectInsNorm(const void* verb, size_t avail, vbObjectInsNorm* out);

// The insert of a migrated object: one full path.
struct vbMigrInsNorm {
  uint8_t objType;
  vbText path;
  vbText attr;
  uint32_t sizeHigh, sizeLow;
};
int vbBuildMigrInsNorm(unsigned char* buf, uint32_t capacity, const vbMigrInsNorm* in, uint32_t* length);
int vbReadMigrInsNorm(const void* verb, size_t avail, vbMigrInsNorm* out);

struct vbMediaMount {
  vbText volume, second;             // server code page
  uint32_t idHigh, idLow;
};
int vbBuildMediaMount(unsigned char* buf, uint32_t capacity, int codePageType, const vbMediaMount* in,
                      uint32_t* length);
int vbReadMediaMount(const void* verb, size_t avail, vbMediaMount* out);

// Data or, with extended, ExtendedData holding n bytes (136 past the form's
// largest).
int vbBuildData(unsigned char* buf, uint32_t capacity, const void* bytes, uint32_t n, bool extended,
                uint32_t* length);
// Either form: the bytes it carries (pointing into the verb).
int vbReadData(const void* verb, size_t avail, vbText* bytes);
