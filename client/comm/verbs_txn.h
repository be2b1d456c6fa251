// The transaction verbs: BeginTxn and BeginTxnEnhanced, EndTxn and
// EndTxnEnhanced with the votes, the Confirm handshake, and the short
// answers the client gives to the server's requests (ConfirmResp,
// ConfirmRespNum, MediaMountResp, EndTxnResp).
//
// Codec (vbBuild*/vbRead*) for both directions as in verbs_signon.h: a
// builder returns 0 and the length or 136 when the verb does not fit; a
// reader returns 0 or 136 for another code or a verb shorter than its
// layout.  Then the client's operations on a session.
#pragma once
#include <cstddef>
#include <cstdint>
#include "verbs.h"

struct sess;

#define VB_BEGINTXN_LEN 4
#define VB_BEGINTXNENH_LEN 20
#define VB_ENDTXN_LEN 6
#define VB_ENDTXNENH_LEN 26
#define VB_CONFIRM_LEN 4
#define VB_CONFIRMRESP_LEN 5
#define VB_CONFIRMRESPNUM_LEN 7
#define VB_MEDIAMOUNTRESP_LEN 5
#define VB_ENDTXNRESP_LEN 6

// Votes and reasons.
#define TXN_VOTE_COMMIT 1
#define TXN_VOTE_ABORT 2
#define RC_ABORT_NO_MATCH 2        // the server's reason: nothing matched
// Answer bytes: only 1 is yes; the client refuses with 2.
#define CONFIRM_YES 1
#define CONFIRM_REFUSE 2
#define RC_CONFIRM_REFUSED 157

// Server capability bit that lets BeginTxnEnhanced carry its flag.
#define SRVCAP_TXN_FLAG 18

#define GROUP_LEADER_ID_SIZE 32

// ---- codec ----
int vbBuildBeginTxn(unsigned char* buf, uint32_t capacity, uint32_t* length);
int vbReadBeginTxn(const void* verb, size_t avail);  // the bare header only

struct vbBeginTxnEnhanced {
  uint32_t high, low;   // the 64-bit value's halves
  uint8_t flag;         // byte 12
};
int vbBuildBeginTxnEnhanced(unsigned char* buf, uint32_t capacity, const vbBeginTxnEnhanced* in,
                            uint32_t* length);
int vbReadBeginTxnEnhanced(const void* verb, size_t avail, vbBeginTxnEnhanced* out);

struct vbEndTxn {
  uint8_t vote, reason;
};
int vbBuildEndTxn(unsigned char* buf, uint32_t capacity, const vbEndTxn* in, uint32_t* length);
int vbReadEndTxn(const void* verb, size_t avail, vbEndTxn* out);

struct vbEndTxnEnhanced {
  uint8_t vote, reason;
  uint8_t deferredVote, deferredReason;  // set by the server; the client sends 0
};
int vbBuildEndTxnEnhanced(unsigned char* buf, uint32_t capacity, const vbEndTxnEnhanced* in, uint32_t* length);
int vbReadEndTxnEnhanced(const void* verb, size_t avail, vbEndTxnEnhanced* out);

int vbBuildConfirm(unsigned char* buf, uint32_t capacity, uint32_t* length);
int vbReadConfirm(const void* verb, size_t avail);
int vbBuildConfirmResp(unsigned char* buf, uint32_t capacity, uint8_t answer, uint32_t* length);
int vbReadConfirmResp(const void* verb, size_t avail, uint8_t* answer);
int vbBuildConfirmRespNum(unsigned char* buf, uint32_t capacity, uint8_t answer, uint16_t count, uint32_t* length);
int vbReadConfirmRespNum(const void* verb, size_t avail, uint8_t* answer, uint16_t* count);
int vbBuildMediaMountResp(unsigned char* buf, uint32_t capacity, uint8_t answer, uint32_t* length);
int vbReadMediaMountResp(const void* verb, size_t avail, uint8_t* answer);
int vbBuildEndTxnResp(unsigned char* buf, uint32_t capacity, uint8_t first, uint8_t second, uint32_t* length);
int vbReadEndTxnResp(const void* verb, size_t avail, uint8_t* first, uint8_t* second);

// ---- client operations ----
int cuBeginTxn(sess* s);
// Byte 12 carries flag only toward a server with capability 18.
int cuBeginTxnEnhanced(sess* s, uint32_t low, uint32_t high, uint8_t flag);
// Sends the caller's vote and reason and reads the server's EndTxn into the
// same two bytes.  0 also when the server votes abort: the caller reads
// vote and reason.
int cuEndTxn(sess* s, uint8_t* vote, uint8_t* reason);
// Reads one verb: EndTxn gives its vote and reason and 0; another verb 136.
int cuGetEndTxn(sess* s, uint8_t* vote, uint8_t* reason);
int cuEndTxnEnhanced(sess* s, uint8_t* vote, uint8_t* reason, uint8_t* deferredVote, uint8_t* deferredReason);
// Confirm and its answer: 0 for yes (1), 157 for any other answer, 136 for
// another verb.
int cuConfirm(sess* s);
int cuConfirmResp(sess* s, uint8_t answer);
int cuConfirmRespNum(sess* s, uint8_t answer, uint16_t count);
int cuMediaMountResp(sess* s, uint8_t answer);
int cuEndTxnResp(sess* s, uint8_t first, uint8_t second);
// 1 when id is null or all 32 bytes are zero.
int cuGroupLeaderIsNull(const unsigned char* id);

// One request in a transaction of its own: BeginTxn, the verb built in the
// session's buffer by build (which returns 0 or 136), EndTxn with vote
// commit.  The first failure (each step's error-log message: msgs[0]
// BeginTxn, [1] the verb, [2] sending EndTxn, [3] reading it; 0 for none),
// the server's reason when it votes abort, else 0.  A verb that does not
// fit is refused before the BeginTxn goes out.
struct cuTxnMsgs {
  unsigned begin, verb, endSend, endRecv;
};
int cuTxnRequest(sess* s, int (*build)(sess* s, void* ctx), void* ctx, const cuTxnMsgs& msgs);
