// The backup verbs: BackActiveQry, BackDel, BackIns, BackInsEnhanced,
// BackRebind, BackUpd, BackRename, BackQry, BackQryEnhanced3, PITReconQry
// and GroupHandler; with the placing of an object's high- and low-level
// names that the archive and restore verbs share.
//
// Codec as in verbs_signon.h.  Object names travel without code-page
// conversion; owner and node names are converted (node names upper-cased).
// Builders refuse (136, nothing written that counts) a verb that does not
// fit, a text of 65,536 bytes or more, and, for the object types whose
// low-level name gives its delimiter to the high-level name, a low-level
// name that is empty or does not begin with the delimiter, except in the
// query builders, which add the delimiter.  Readers return the names with
// that shift undone.
#pragma once
#include <cstddef>
#include <cstdint>
#include "datetime.h"
#include "verbs.h"

struct sess;
struct fileSpec;

// ---- object names ----
struct vbObjName {
  vbText hl, ll;
  char delimiter;    // builders only
};
// An optional text: ptr null means not given (its reference stays zero).
inline bool vbTextGiven(const vbText& t) { return t.ptr != nullptr; }

// Places hl and ll with the separator rule; flags as vbwText's.  For a
// shifted type ll must begin with the delimiter.
int vbwObjNames(vbWriter* w, uint32_t hlRefAt, uint32_t llRefAt, uint8_t objType, const vbObjName& n,
                unsigned flags);
// The query form: for a shifted type whose ll does not begin with the
// delimiter, the delimiter is placed after hl (hl's reference counts it)
// and ll is placed whole.
int vbwQueryNames(vbWriter* w, uint32_t hlRefAt, uint32_t llRefAt, uint8_t objType, const vbObjName& n,
                  unsigned flags);
// Appends raw bytes to the data area without a reference of their own.
int vbwAppend(vbWriter* w, const void* bytes, uint32_t len);
// An optional text: not given leaves the reference zero and takes no room.
int vbwOptText(vbWriter* w, uint32_t refAt, const vbText& t, unsigned flags);
// Reads an optional text: a reference of length 0 gives {null, 0}.
int vbrOptText(const vbReader* r, uint32_t refAt, uint32_t dataArea, vbText* out);

// ---- layouts ----
#define VB_BACKACTIVEQRY_LEN 9
#define VB_BACKDEL_DATA 21
#define VB_BACKINS_DATA 43
#define VB_BACKINSENH_DATA 79
#define VB_BACKREBIND_DATA 25
#define VB_BACKUPD_DATA 31
#define VB_BACKRENAME_DATA 25
#define VB_BACKQRY_DATA 43
#define VB_BACKQRYENH3_DATA 80
#define VB_PITRECONQRY_DATA 44
#define VB_GROUPHANDLER_LEN 47

// Version selectors.
#define BACKQRY_ACTIVE 1
#define BACKQRY_INACTIVE 2
#define BACKQRY_ANY 3
#define BACKQRY_PIT 0xFF           // forced when a point-in-time date is given

// GroupHandler.
#define GROUP_BEGIN 1
#define GROUP_OPEN 2
#define GROUP_CLOSE 3
#define GROUP_TYPE_PEER 2
#define RC_SERVER_DOWNLEVEL 58

// Capability bit of logical file grouping (BackInsEnhanced, BackQryEnhanced3, GroupHandler).
#define SRVCAP_GROUPING 15

struct vbBackActiveQry {
  uint32_t fsID;
  uint8_t objType;
};
int vbBuildBackActiveQry(unsigned char* buf, uint32_t capacity, const vbBackActiveQry* in, uint32_t* length);
int vbReadBackActiveQry(const void* verb, size_t avail, vbBackActiveQry* out);

struct vbBackDel {
  uint32_t fsID;
  uint8_t objType;
  vbObjName name;
  uint32_t copyGroup;
};
int vbBuildBackDel(unsigned char* buf, uint32_t capacity, const vbBackDel* in, unsigned nameFlags, uint32_t* length);
int vbReadBackDel(const void* verb, size_t avail, vbBackDel* out);

// BackIns and BackInsEnhanced.
struct vbBackIns {
  uint32_t fsID;
  uint8_t objType;
  vbObjName name;
  uint32_t copyGroup, mgmtClass;
  vbText owner;                      // server code page
  vbText attr;                       // the attribute block as it is
  uint32_t sizeHigh, sizeLow;
  uint8_t insertKind;
  const unsigned char* groupLeader;  // Enhanced: 32 bytes, or null (none)
};
int vbBuildBackIns(unsigned char* buf, uint32_t capacity, int codePageType, const vbBackIns* in,
                   unsigned nameFlags, uint32_t* length);
int vbReadBackIns(const void* verb, size_t avail, vbBackIns* out);
int vbBuildBackInsEnhanced(unsigned char* buf, uint32_t capacity, int codePageType, const vbBackIns* in,
                           unsigned nameFlags, uint32_t* length);
int vbReadBackInsEnhanced(const void* verb, size_t avail, vbBackIns* out);

struct vbBackRebind {
  uint32_t fsID;
  uint8_t objType;
  vbObjName name;
  uint32_t copyGroup, newMgmtClass;
};
int vbBuildBackRebind(unsigned char* buf, uint32_t capacity, const vbBackRebind* in, unsigned nameFlags,
                      uint32_t* length);
int vbReadBackRebind(const void* verb, size_t avail, vbBackRebind* out);

struct vbBackUpd {
  uint32_t fsID;
  uint8_t objType;
  vbObjName name;
  uint32_t copyGroup;
  uint16_t selector;
  vbText owner;   // optional, server code page
  vbText attr;    // optional
};
int vbBuildBackUpd(unsigned char* buf, uint32_t capacity, int codePageType, const vbBackUpd* in,
                   unsigned nameFlags, uint32_t* length);
int vbReadBackUpd(const void* verb, size_t avail, vbBackUpd* out);

struct vbBackRename {
  uint32_t fsID;
  uint8_t objType;
  vbObjName oldName, newName;
};
int vbBuildBackRename(unsigned char* buf, uint32_t capacity, const vbBackRename* in, unsigned nameFlags,
                      uint32_t* length);
int vbReadBackRename(const void* verb, size_t avail, vbBackRename* out);

// BackQry and BackQryEnhanced3.
struct vbBackQry {
  vbText node;            // upper-cased, server code page
  uint32_t fsID;
  uint8_t objType;
  vbObjName name;         // patterns: wildcards converted by the builder
  uint32_t copyGroup, mgmtClass;
  vbText owner;           // pattern, server code page (empty when none)
  uint8_t selector;       // BACKQRY_*; the builder forces 0xFF with a date
  uint8_t ordering;
  DateTime pitDate;       // all zero: none
  uint32_t versionHigh, versionLow;  // Enhanced3
  uint8_t groupMember;    // read: Enhanced3 byte 57 (2 for type 12)
};
int vbBuildBackQry(unsigned char* buf, uint32_t capacity, int codePageType, const vbBackQry* in,
                   unsigned nameFlags, uint32_t* length);
int vbReadBackQry(const void* verb, size_t avail, vbBackQry* out);
int vbBuildBackQryEnhanced3(unsigned char* buf, uint32_t capacity, int codePageType, const vbBackQry* in,
                            unsigned nameFlags, uint32_t* length);
int vbReadBackQryEnhanced3(const void* verb, size_t avail, vbBackQry* out);

struct vbPITReconQry {
  vbText node;
  uint32_t fsID;
  uint8_t objType;
  uint8_t selector;
  DateTime date1, date2;
};
int vbBuildPITReconQry(unsigned char* buf, uint32_t capacity, int codePageType, const vbPITReconQry* in,
                       uint32_t* length);
int vbReadPITReconQry(const void* verb, size_t avail, vbPITReconQry* out);

struct vbGroupHandler {
  uint16_t action;
  uint8_t groupType;
};
int vbBuildGroupHandler(unsigned char* buf, uint32_t capacity, const vbGroupHandler* in, uint32_t* length);
int vbReadGroupHandler(const void* verb, size_t avail, vbGroupHandler* out);

// ---- client operations: the send's result, 136 for a verb that does not
// fit, 109 for a zero file-space id, class or copy group ----
// The names of a file specification as the builders take them.
vbObjName cuSpecNames(const fileSpec* spec);
// VBT_UPPER unless the file specification keeps its names' case or the client
// is an API client (BackDel and the queries).
unsigned cuQueryNameFlags(const fileSpec* spec);

int cuBackActiveQry(sess* s, uint32_t fsID, uint8_t objType);
int cuBackDel(sess* s, const fileSpec* spec, uint8_t objType, uint32_t copyGroup);
int cuBackIns(sess* s, const fileSpec* spec, uint8_t objType, uint32_t mgmtClass, uint32_t copyGroup,
              const char* owner, const void* attr, uint32_t attrLen, uint32_t sizeLow, uint32_t sizeHigh,
              uint8_t insertKind);
// BackIns toward a server without capability 15; with useAlt the file-space
// id is alt's.
int cuBackInsEnhanced(sess* s, const fileSpec* spec, uint8_t objType, uint32_t mgmtClass, uint32_t copyGroup,
                      const char* owner, const void* attr, uint32_t attrLen, uint32_t sizeLow, uint32_t sizeHigh,
                      uint8_t insertKind, const unsigned char* groupLeader, const fileSpec* alt, int useAlt);
int cuBackRebind(sess* s, const fileSpec* spec, uint8_t objType, uint32_t copyGroup, uint32_t newMgmtClass);
// owner and attr may be null (not sent).
int cuBackUpd(sess* s, const fileSpec* spec, uint8_t objType, uint32_t copyGroup, const char* owner,
              const void* attr, uint32_t attrLen, uint16_t selector);
// 0 and nothing sent when the new names equal the old ones.
int cuBackRename(sess* s, uint32_t fsID, uint8_t objType, const char* oldHl, const char* oldLl, const char* newHl,
                 const char* newLl);
// pitDate may be null (none).
int cuBackQry(sess* s, const char* node, const fileSpec* spec, uint8_t objType, uint32_t mgmtClass,
              uint32_t copyGroup, const char* owner, uint8_t selector, uint8_t ordering, const DateTime* pitDate);
// BackQry toward a server without capability 15.
int cuBackQryEnh(sess* s, const char* node, const fileSpec* spec, uint8_t objType, uint32_t mgmtClass,
                 uint32_t copyGroup, const char* owner, uint8_t selector, uint8_t ordering, const DateTime* pitDate,
                 uint32_t versionLow, uint32_t versionHigh);
int cuPITReconQry(sess* s, const char* node, uint32_t fsID, uint8_t objType, uint8_t selector, const DateTime* date1,
                  const DateTime* date2);
// 109 for an action other than 1 to 3 or a type other than 2; 58 toward a
// server without capability 15.
int cuGroupHandler(sess* s, uint16_t action, uint8_t groupType);
