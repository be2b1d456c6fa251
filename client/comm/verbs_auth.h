// The access-rule verbs: AuthDef defines a rule that lets another node
// (and a user of it) restore or retrieve this node's copies below a path,
// AuthQry lists the node's rules (one AuthQryResp each, closed by EndTxn)
// and AuthDel deletes one by its id.
//   AuthDef (193), data area at 25: 4 access type; 5 node ref (upper,
//     wildcards, server code page); 9 user ref (wildcards, code page);
//     13 fsID; 17 hl ref, 21 ll ref (wildcards only).  hl and ll lie one
//     after the other and hl's reference covers ll's first byte (the
//     delimiter), whatever the object.
//   AuthDel (3), length 8: 4 rule id.   AuthQry (4): the header alone.
//   AuthQryResp (194), data area at 29: 4 rule id; 8 access type; 9 node
//     ref; 13 user ref; 17 fsID; 21 hl ref, 25 ll ref (shifted as above).
#pragma once
#include <cstddef>
#include <cstdint>
#include "verbs.h"

struct sess;
struct fileSpec;

#define VB_AuthDel 3u
#define VB_AuthQry 4u
#define VB_AuthDef 193u
#define VB_AuthQryResp 194u
#define AUTH_TYPE_BACKUP 11
#define AUTH_TYPE_ARCHIVE 10
#define VB_AUTHDEF_DATA 25
#define VB_AUTHDEL_LEN 8
#define VB_AUTHQRYRESP_DATA 29

// ---- codec ----
struct vbAuthDef {
  uint8_t type;
  vbText node, user;
  uint32_t fsID;
  vbText hl, ll;     // as the file specification holds them; read: unshifted
};
int vbBuildAuthDef(unsigned char* buf, uint32_t capacity, int codePageType, const vbAuthDef* in, uint32_t* length);
int vbReadAuthDef(const void* verb, size_t avail, vbAuthDef* out);
int vbBuildAuthDel(unsigned char* buf, uint32_t capacity, uint32_t ruleId, uint32_t* length);
int vbReadAuthDel(const void* verb, size_t avail, uint32_t* ruleId);
int vbBuildAuthQry(unsigned char* buf, uint32_t capacity, uint32_t* length);

struct vbAuthQryResp {
  uint32_t ruleId;
  uint8_t type;
  vbText node, user;
  uint32_t fsID;
  vbText hl, ll;     // built: hl and ll as stored; read: the shift undone
};
int vbBuildAuthQryResp(unsigned char* buf, uint32_t capacity, int codePageType, const vbAuthQryResp* in,
                       uint32_t* length);
// 136 also for a shifted pair whose hl reference is empty.
int vbReadAuthQryResp(const void* verb, size_t avail, vbAuthQryResp* out);

// ---- client operations ----
// BeginTxn, AuthDef, EndTxn voting commit: 0, the server's reason when it
// votes abort, or the first failure.
int cuAuthDef(sess* s, uint8_t type, const char* node, const char* user, const fileSpec* spec);
// The same with AuthDel.
int cuAuthDel(sess* s, uint32_t ruleId);
// BeginTxn and AuthQry: the send's result.
int cuAuthQry(sess* s);

// One rule.  Texts are cut to their buffers; node and user come back from
// the server's code page, and every text gets its wildcard characters back.
struct cuAuthRule {
  uint32_t ruleId;
  uint8_t type;
  char node[65];
  char user[65];
  uint32_t fsID;
  char hl[1025];
  char ll[257];
};
// 0 with one rule; 121 at the end; the server's reason on abort; 136 for
// another verb.
int cuAuthQryResp(sess* s, cuAuthRule* rule);
