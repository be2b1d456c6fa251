// The file-space verbs: FSAdd, FSDel and FSUpd, each in a transaction of
// its own, and FSQry with its answers FSQryResp and FSQryRespEnhanced.
// Codec as in verbs_signon.h, then the client's operations (with the
// signatures the file layer's table of file-space verbs takes).
#pragma once
#include <cstddef>
#include <cstdint>
#include "datetime.h"
#include "verbs.h"

struct sess;

#define VB_FSADD_DATA 35
#define VB_FSDEL_LEN 9
#define VB_FSUPD_DATA 39
#define VB_FSQRY_DATA 12
#define VB_FSQRYRESP_DATA 53
#define VB_FSQRYRESPENH_DATA 76
#define FS_INFO_SIZE 8          // the information block the reader copies
#define FS_TYPE_WORK 36         // the type text's work area, terminator included

// FSDel kinds.
#define FSDEL_ALL 1
#define FSDEL_ARCHIVE 10
#define FSDEL_BACKUP 11
#define FSDEL_ANYMATCH 12
#define FSDEL_DISASTERBACKUP 13

struct vbFSAdd {
  vbText name;            // server code page
  vbText type;            // server code page
  vbText info;            // as given
  uint8_t delimiter;
  uint16_t codePage;
  uint32_t occupancyHigh, occupancyLow;
  uint32_t capacityHigh, capacityLow;
};
int vbBuildFSAdd(unsigned char* buf, uint32_t capacity, int codePageType, const vbFSAdd* in, uint32_t* length);
int vbReadFSAdd(const void* verb, size_t avail, vbFSAdd* out);

struct vbFSDel {
  uint32_t fsID;
  uint8_t kind;
};
int vbBuildFSDel(unsigned char* buf, uint32_t capacity, const vbFSDel* in, uint32_t* length);
int vbReadFSDel(const void* verb, size_t avail, vbFSDel* out);

struct vbFSUpd {
  uint32_t fsID;
  uint16_t kind;
  vbText text1, text2;    // optional, server code page
  vbText info;            // optional
  uint8_t delimiter;      // 0 when not given
  uint32_t occupancyHigh, occupancyLow;
  uint32_t capacityHigh, capacityLow;
};
int vbBuildFSUpd(unsigned char* buf, uint32_t capacity, int codePageType, const vbFSUpd* in, uint32_t* length);
int vbReadFSUpd(const void* verb, size_t avail, vbFSUpd* out);

struct vbFSQry {
  vbText node;            // optional: upper-cased, server code page
  vbText pattern;         // wildcards, server code page
};
int vbBuildFSQry(unsigned char* buf, uint32_t capacity, int codePageType, const vbFSQry* in, uint32_t* length);
int vbReadFSQry(const void* verb, size_t avail, vbFSQry* out);

// FSQryResp and FSQryRespEnhanced (enhanced: the incremental image date).
struct vbFSQryResp {
  bool enhanced;
  vbText name;            // server code page
  uint32_t fsID;
  vbText type;            // server code page
  vbText info;
  uint8_t delimiter;
  uint16_t codePage;
  DateTime backup1, backup2;
  DateTime imageDate;
};
int vbBuildFSQryResp(unsigned char* buf, uint32_t capacity, int codePageType, const vbFSQryResp* in,
                     uint32_t* length);
int vbReadFSQryResp(const void* verb, size_t avail, vbFSQryResp* out);

// ---- client operations ----
// BeginTxn, the verb, EndTxn with vote commit: the first failure, the
// server's reason when it votes abort, else 0.
int cuFSAdd(sess* s, const char* name, const char* type, const uint8_t* info, uint16_t infoLength, uint8_t delimiter,
            uint16_t codePage, uint32_t capacityLo, uint32_t capacityHi, uint32_t occupancyLo, uint32_t occupancyHi);
int cuFSDel(sess* s, uint32_t fsID, uint8_t kind);
// Null arguments are not given.
int cuFSUpd(sess* s, uint32_t fsID, uint16_t kind, const char* text1, const char* text2, const uint8_t* info,
            uint16_t infoLength, const uint64_t* capacity, const uint64_t* occupancy, const uint8_t* delimiter);
// BeginTxn and FSQry; clears the session's answer-seen mark.
int cuFSQry(sess* s, const char* nodeName, const char* pattern);
// One answer: 0 with the outputs that are given filled (texts converted
// and cut to their buffers; the type text also to its 36-byte work area;
// at most 8 bytes of the information block, *infoLength its full length),
// 2 when the list ends before any answer since cuFSQry on this session,
// 121 when it ends after one, the server's reason when it aborts, 136 for
// another verb.
int cuFSQryResp(sess* s, char* name, size_t nameSize, uint32_t* fsID, char* type, size_t typeSize, uint8_t* info,
                uint16_t* infoLength, uint8_t* delimiter, uint16_t* codePage, DateTime* date1, DateTime* date2,
                DateTime* imageDate);
