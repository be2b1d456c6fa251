// The restore verbs: NoQueryRestore, ObjNoQryRestore (a restore from a
// backup set), the list of restartable restores (VB_RestoreQry and its
// answers) and CancelRestore.  Codec as in verbs_backup.h, then the
// client's operations; with the engine's restore-options record and its
// restart-list entry.
#pragma once
#include <cstddef>
#include <cstdint>
#include "datetime.h"
#include "verbs.h"

struct sess;
struct fileSpec;

#define VB_NOQUERYRESTORE_DATA 58
#define VB_OBJNOQRYRESTORE_DATA 105
#define VB_OBJNOQRYRESTORE_ZERO 2719   // the verb buffer is cleared this far first
#define OBJNQR_HL_WORK 1280            // the hl pattern's work area
#define VB_RESTOREQRY_DATA 20
#define VB_RESTOREQRYRESP_DATA 65
#define VB_CANCELRESTORE_LEN 26
#define NQR_MOUNT_PROMPT 1             // the client answers MediaMount
#define NQR_NO_MOUNT_PROMPT 2

// The engine's restore options for one no-query restore.
struct nqrOptions {
  uint8_t objType;          // 255 is stored as 5
  uint8_t mountPrompt;      // NQR_MOUNT_PROMPT when tapePrompt and msgMode are both set, else 2
  uint8_t restoreAsked;     // 1 for the restores that ask for it, else 0
  uint8_t restoreMode;      // 0 or 2
  uint8_t zero1, zero2;     // always 0
  uint32_t maxTxnByteLimit;
  uint32_t comfirmFileSize;
  DateTime date;
};

#define RESTART_TEXT_SIZE 65
// One restartable restore of the restart list.  The server names it by its
// id (the answer's first word) and its start date when it is cancelled.
struct restartEntry {
  char node[RESTART_TEXT_SIZE];
  char owner[RESTART_TEXT_SIZE];
  DateTime startDate;        // answer bytes 24 to 30
  DateTime lastDate;         // answer bytes 17 to 23
  uint8_t queryType;         // byte 12
  uint8_t msgMode;           // byte 34
  uint8_t byte39, byte32, byte31, byte33;
  uint32_t wordA, wordB, wordC;   // bytes 41, 45, 53
  const unsigned char* block;     // the stored request block (in the verb buffer until the next verb)
  uint16_t blockLen;
  uint32_t restoreId;        // = wordA
  DateTime cancelDate;       // = startDate
};

// ---- codec ----
struct vbNoQueryRestore {
  vbText node;               // upper-cased, server code page
  uint32_t fsID;
  uint8_t objType;
  vbText owner;              // pattern: wildcards, server code page
  DateTime pitDate;
  uint8_t opt24, opt25, opt26;
  uint8_t mountPrompt;       // byte 27
  uint16_t nameCount;        // read: the name list's pairs (built: 1)
  vbText hl, ll;             // the name pair as it travels (read)
  uint8_t opt32, flag33;
  uint32_t maxTxnByteLimit, comfirmFileSize;
  vbText block;              // the caller's request block
};
// Builds from hl and ll patterns as the file specification holds them:
// hl with the delimiter appended unless it ends with '*' (an empty hl is
// the delimiter alone), ll without its leading delimiter; nameFlags
// (VBT_UPPER or 0) and wildcards applied to both.
int vbBuildNoQueryRestore(unsigned char* buf, uint32_t capacity, int codePageType, const vbNoQueryRestore* in,
                          const vbText& hl, const vbText& ll, char delimiter, unsigned nameFlags, uint32_t* length);
// 136 also for a name list that does not hold one pair or lies outside
// the verb.
int vbReadNoQueryRestore(const void* verb, size_t avail, vbNoQueryRestore* out);

struct vbObjNoQryRestore {
  uint8_t version;           // 1
  vbText setNode, setOwner, setName;
  uint8_t setType;
  vbText node, owner;
  uint8_t objType;
  vbText fsName, hl, ll;     // read: as they travel
  uint8_t includeTopDir, confirmsRequested;
  uint32_t minFileSize, maxTxnByteLimit;
  uint8_t lastRequested;
};
// hl and ll as the file specification holds them: hl gets the delimiter
// unless it ends in '*' or the delimiter (an empty hl is the delimiter
// alone; 136 when the result passes the 1,280-byte work area), ll loses a
// leading delimiter; both upper-cased.
int vbBuildObjNoQryRestore(unsigned char* buf, uint32_t capacity, int codePageType, const vbObjNoQryRestore* in,
                           const vbText& hl, const vbText& ll, char delimiter, uint32_t* length);
int vbReadObjNoQryRestore(const void* verb, size_t avail, vbObjNoQryRestore* out);

struct vbRestoreQry {
  vbText node;               // upper-cased, server code page
  vbText owner;              // pattern
};
int vbBuildRestoreQry(unsigned char* buf, uint32_t capacity, int codePageType, const vbRestoreQry* in,
                      uint32_t* length);
int vbReadRestoreQry(const void* verb, size_t avail, vbRestoreQry* out);

struct vbRestoreQryResp {
  vbText node, owner;        // server code page
  uint8_t optA, optB, optC, optD, optE, optF;   // bytes 12, 31, 32, 33, 34, 39
  DateTime date1, date2;     // bytes 17, 24
  uint32_t wordA, wordB, wordC;                 // bytes 41, 45, 53
  vbText block;
};
int vbBuildRestoreQryResp(unsigned char* buf, uint32_t capacity, int codePageType, const vbRestoreQryResp* in,
                          uint32_t* length);
int vbReadRestoreQryResp(const void* verb, size_t avail, vbRestoreQryResp* out);

struct vbCancelRestore {
  uint32_t restoreId;
  DateTime date;
};
int vbBuildCancelRestore(unsigned char* buf, uint32_t capacity, const vbCancelRestore* in, uint32_t* length);
int vbReadCancelRestore(const void* verb, size_t avail, vbCancelRestore* out);

// The backup-set volume question and its answer (extended verbs):
//   GetVolumeInfo (0x10000), length 35: 12 version 1, 13 kind (1 first
//     volume, 2 next volume), 14 volume sequence number, 15-34 zero.
//   GetVolumeInfoResp (0x10001), data area at 38: 12 version 1, 13 volume
//     type (the device class), 14 volume name reference (server code page),
//     18-37 zero.
#define VB_GetVolumeInfo 0x10000u
#define VB_GetVolumeInfoResp 0x10001u
#define VB_GETVOLUMEINFO_LEN 35
#define VB_GETVOLUMEINFORESP_DATA 38
struct vbGetVolumeInfo {
  uint8_t version, kind, sequence;
};
int vbBuildGetVolumeInfo(unsigned char* buf, uint32_t capacity, const vbGetVolumeInfo* in, uint32_t* length);
int vbReadGetVolumeInfo(const void* verb, size_t avail, vbGetVolumeInfo* out);
struct vbGetVolumeInfoResp {
  uint8_t version, volumeType;
  vbText volumeName;
};
int vbBuildGetVolumeInfoResp(unsigned char* buf, uint32_t capacity, int codePageType, const vbGetVolumeInfoResp* in,
                             uint32_t* length);
int vbReadGetVolumeInfoResp(const void* verb, size_t avail, vbGetVolumeInfoResp* out);

// ---- client operations ----
// pitDate may be null.  109 for a zero file-space id.
int cuNoQueryRestore(sess* s, const fileSpec* spec, const char* node, const char* owner, const nqrOptions* options,
                     int flag, const void* block, uint16_t blockLen, const DateTime* pitDate);
int cuObjNoQryRestore(sess* s, const char* setNode, const char* setOwner, const char* setName, uint8_t setType,
                      const char* node, const char* owner, uint8_t objType, const fileSpec* spec,
                      uint8_t includeTopDir, uint8_t confirmsRequested, uint32_t minFileSize,
                      uint32_t maxTxnByteLimit, uint8_t lastRequested);
int cuRestoreQry(sess* s, const char* node, const char* owner);
// GetVolumeInfoResp naming the volume the user chose; the send's result.
int cuSendGetVolumeInfoResp(sess* s, uint8_t volumeType, const char* volumeName);
// One answer into entry (and its node and owner into the buffers, when
// given, of nodeSize and ownerSize bytes): 0, 121 at the end, the server's
// reason on abort, 136 for another verb.
int cuRestoreQryResp(sess* s, char* node, size_t nodeSize, char* owner, size_t ownerSize, restartEntry* entry,
                     const unsigned char** block, uint16_t* blockLen);
// BeginTxn, CancelRestore, the server's EndTxn: its reason when it votes
// abort, else 0.
int cuCancelRestore(sess* s, const restartEntry* entry);
