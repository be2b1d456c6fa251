// What the policy set and the server's option set need of the session and
// of its query verbs.  Both units sit below the communication layer, so
// they reach the four query verbs, the session's code page, capabilities
// and option block through this one record, which the communication layer
// fills when it is set up (commInstallSeams).
//
// Until then the verbs answer their seam's code (RC_SEAM_SERVER_OPTIONS for
// the option query, RC_SEAM_POLICY for the policy-set query; traced once,
// seams.h), the code page is ASCII (21), no capability is there, no option
// block is known and texts are taken as they come.
#pragma once
#include <cstddef>
#include <cstdint>

struct sess;
struct optionBlock;

// The server's code-page types (session attribute 10).
#define SRV_CP_ASCII 21
#define SRV_CP_EBCDIC 22

// The reader results the units rely on.
#define RC_SRV_DATA_PRESENT 140   // an option answer with records
#define RC_SRV_NO_MORE_DATA 121   // the policy-set answers ended
#define RC_SRV_NO_POLICY_SET 188  // the server holds no policy set for the node

struct optSrvSeam {
  // BeginTxn and OptQry: 0 or the send's error.
  int (*optQry)(sess* s);
  // One answer of the option query: 140 with the records (pointer into the
  // session's verb buffer) and their length; 0 when the server ended the
  // exchange without an option set, its reason when it aborted (2: nothing
  // matched), 136 for a verb out of sequence, or the receive error.
  int (*getOptQryResp)(sess* s, const unsigned char** records, uint16_t* length);
  // BeginTxn and PSQry for the policy name (a node or domain name): 0 or
  // the send's error.
  int (*psQry)(sess* s, const char* name);
  // One answer of the policy-set query: 0 with the policy data (pointer
  // into the verb buffer) and its length; 121 when the answers ended, 188
  // when the server has no policy set, its other reasons, 136, or the
  // receive error.
  int (*getPSQryResp)(sess* s, const unsigned char** data, uint16_t* length);
  // The session's server code-page type (attribute 10).
  int (*serverCodePage)(sess* s);
  // 1 when the server announced the capability bit.
  int (*serverSupports)(sess* s, int bit);
  // The session's option block.
  optionBlock* (*sessOptionBlock)(sess* s);
  // A text of the server's code page into the local one, in place.
  void (*convertFromServerCP)(int codePageType, void* buffer, size_t length);
};

// Installs the record (copied); a null entry, or a null record, keeps the
// default of that entry.
void optSrvSeamInstall(const optSrvSeam* seam);
// The entries in force (never null).
const optSrvSeam* optSrvSeamGet();
