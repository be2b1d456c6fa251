// The verbs of the sign-on conversation: Identify and IdentifyResp, Ping,
// SignOn and SignOnEnhanced with their answers, the authentication exchange
// (SignOnAuth, SignOnAuthEx, GetClientInfo and its answer, AuthResult,
// AuthResultEx), the password update VerUpd and the time query.
//
// Two layers:
// - vbBuild<Verb> / vbRead<Verb>: the codec proper, on plain buffers, for
//   both directions.  The client builds its requests and reads the server's
//   answers with them; the test server reads the client's requests and
//   builds its answers with the same functions.  A builder returns 0 and the
//   verb's length, or 136 when the verb would not fit the buffer.  A reader
//   returns 0, or 136 for a verb of another code or one whose length, text
//   references or fixed part do not fit what arrived; texts it returns point
//   into the verb as they travel (server code page, no terminator): copy
//   them out with vbTextCopy.  Builders taking a code-page type place texts
//   converted to that server code page (the test server passes its own type,
//   so that it can keep its texts in the local code page).
// - cu*: the client's operations on a session, built on the codec.
#pragma once
#include "handshake.h"
#include <cstddef>
#include <cstdint>
#include "datetime.h"
#include "verbs.h"

struct sess;

// ---- shared constants ----
// cuVerUpdChain and cuHandshakeInput: see handshake.h.
// Most password bytes any password verb carries.
#define CU_PASSWORD_MAX 64

// Result codes of this group.
#define RC_PASSWORD_LENGTH 113   // a password of length 0 or above 64

// ---- fixed sizes of the layouts ----
#define VB_IDENTIFYRESP_DATA 45
#define VB_SIGNON_DATA 42
#define VB_SIGNONENH_DATA 33
#define VB_SIGNONRESP_DATA 18
#define VB_SIGNONERESP_DATA 29
#define VB_SIGNONAUTH_DATA 8
#define VB_SIGNONAUTH_BUF 72
#define VB_SIGNONAUTH_MAX 64
#define VB_SIGNONAUTHEX_DATA 32
#define VB_SIGNONAUTHEX_BUF 160
#define VB_SIGNONAUTHEX_MAX 128
#define VB_GETCLIENTINFORESP_DATA 37
#define VB_GETCLIENTINFORESP_ZERO 101   // bytes 0..100 start as zero
#define VB_AUTHRESULT_LEN 12
#define VB_AUTHRESULTEX_DATA 44
#define VB_VERUPD_DATA 12
#define VB_TIMEQRYRESP_LEN 18
#define VB_EVENT_VECTOR_SIZE 125

// SignOn byte 4.
#define SIGNON_KIND_NODE 0x66
#define SIGNON_KIND_ADMIN 0x67
// SignOnEnhanced: the client's version, and the mark of a second identity.
#define CLIENT_VERSION 4
#define CLIENT_RELEASE 1
#define CLIENT_LEVEL 1
#define CLIENT_SUBLEVEL 0
#define SIGNONENH_SECOND_ID_MARK 14

// ---- header-only verbs: Identify, Ping, TimeQry, SignOff, GetClientInfo ----
int vbBuildIdentify(unsigned char* buf, uint32_t capacity, uint32_t* length);
int vbReadIdentify(const void* verb, size_t avail);
int vbBuildPing(unsigned char* buf, uint32_t capacity, uint32_t* length);
int vbReadPing(const void* verb, size_t avail);
int vbBuildTimeQry(unsigned char* buf, uint32_t capacity, uint32_t* length);
int vbReadTimeQry(const void* verb, size_t avail);
int vbBuildSignOff(unsigned char* buf, uint32_t capacity, uint32_t* length);
int vbReadSignOff(const void* verb, size_t avail);
// GetClientInfo: the 12-byte extended header alone.
int vbBuildGetClientInfo(unsigned char* buf, uint32_t capacity, uint32_t* length);
int vbReadGetClientInfo(const void* verb, size_t avail);

// ---- IdentifyResp (30) ----
struct vbIdentifyResp {
  uint8_t identifyByte;   // attribute 18
  uint8_t codePage;       // 21 ASCII, 22 EBCDIC (attribute 10)
  DateTime serverDate;    // attribute 27
  vbText serverName;      // attribute 34
  vbText serverType;      // attribute 33
  uint16_t version, release, level, sublevel;
  uint8_t caps[CAP_VECTOR_SIZE];
};
// The texts are converted to the code page the verb announces.
int vbBuildIdentifyResp(unsigned char* buf, uint32_t capacity, const vbIdentifyResp* in, uint32_t* length);
int vbReadIdentifyResp(const void* verb, size_t avail, vbIdentifyResp* out);

// ---- SignOn (26) ----
struct vbSignOn {
  uint8_t kind;           // SIGNON_KIND_NODE or SIGNON_KIND_ADMIN
  vbText platform;
  uint8_t clientType;
  uint8_t signOnForm;
  vbText node;            // upper-cased by the builder
  vbText owner;
  uint8_t signOnByte;
  vbText language;
  uint8_t flag1, flag2;
  uint8_t caps[CAP_VECTOR_SIZE];
};
int vbBuildSignOn(unsigned char* buf, uint32_t capacity, int codePageType, const vbSignOn* in,
                  uint32_t* length);
int vbReadSignOn(const void* verb, size_t avail, vbSignOn* out);

// ---- SignOnEnhanced (27) ----
struct vbSignOnEnhanced {
  uint16_t version, release, level, sublevel;
  vbText osVersion;
  uint8_t appKind;        // 1, 2 space management, 3 API
  int hasSecondId;        // the second identity is sent
  vbText secondId;        // upper-cased by the builder
  uint16_t secondIdMark;  // read: 14 when the second identity is sent, else 0
  uint16_t signOnWord;    // attribute 59
};
int vbBuildSignOnEnhanced(unsigned char* buf, uint32_t capacity, int codePageType,
                          const vbSignOnEnhanced* in, uint32_t* length);
// hasSecondId is set when the mark is 14.
int vbReadSignOnEnhanced(const void* verb, size_t avail, vbSignOnEnhanced* out);

// ---- SignOnResp (28) ----
struct vbSignOnResp {
  vbText serverText;      // attribute 35
  uint8_t result;         // 0 accepted, else r (engine code r + 50)
  uint8_t registration;   // byte 9: 1 open (attribute 21)
  uint8_t compression;    // byte 10 (attribute 20)
  uint8_t byte11;         // attribute 11
  uint8_t byte12;         // attribute 13
  uint8_t byte13;         // attribute 14
  uint8_t byte14;         // attribute 15
  uint8_t authentication; // byte 15: 1 on (attribute 16)
  uint16_t objsPerTxn;    // attribute 25
};
int vbBuildSignOnResp(unsigned char* buf, uint32_t capacity, int codePageType, const vbSignOnResp* in,
                      uint32_t* length);
int vbReadSignOnResp(const void* verb, size_t avail, vbSignOnResp* out);

// ---- SignOnEResp (31) ----
struct vbSignOnEResp {
  uint8_t result;
  vbText eventVector;     // binary: empty, or 125 bytes
  uint32_t commTimeout;   // seconds (attribute 42)
  uint16_t bandValue;     // attribute 49
  uint16_t signOnWord;    // attribute 59
  uint8_t deltaMode;      // 1 subfileBackup_No, 2 subfileBackup_CD (attribute 60)
};
int vbBuildSignOnEResp(unsigned char* buf, uint32_t capacity, const vbSignOnEResp* in, uint32_t* length);
// Accepts the short or the extended header.
int vbReadSignOnEResp(const void* verb, size_t avail, vbSignOnEResp* out);

// ---- SignOnAuth (22), both directions ----
// 136 for more than 64 bytes of data.
int vbBuildSignOnAuth(unsigned char* buf, uint32_t capacity, const void* data, uint32_t dataLen,
                      uint32_t* length);
int vbReadSignOnAuth(const void* verb, size_t avail, vbText* data);

// ---- SignOnAuthEx (58), both directions ----
// 136 when the blocks together exceed 128 bytes.
int vbBuildSignOnAuthEx(unsigned char* buf, uint32_t capacity, const void* block1, uint32_t len1,
                        const void* block2, uint32_t len2, uint32_t* length);
// Accepts the short or the extended header.
int vbReadSignOnAuthEx(const void* verb, size_t avail, vbText* block1, vbText* block2);

// ---- GetClientInfoResp (extended 0x10003) ----
// The text travels without conversion.
int vbBuildGetClientInfoResp(unsigned char* buf, uint32_t capacity, const char* text, uint32_t textLen,
                             uint32_t* length);
int vbReadGetClientInfoResp(const void* verb, size_t avail, uint8_t* version, vbText* text);

// ---- AuthResult (17) ----
struct vbAuthResult {
  DateTime date;
  uint8_t result;         // 1 accepted
};
int vbBuildAuthResult(unsigned char* buf, uint32_t capacity, const vbAuthResult* in, uint32_t* length);
int vbReadAuthResult(const void* verb, size_t avail, vbAuthResult* out);

// ---- AuthResultEx (59) ----
struct vbAuthResultEx {
  DateTime date1, date2;
  uint8_t result1, result2;  // 1 accepted, 3 expired, 4 refused for the other's reason
  vbText block;
};
int vbBuildAuthResultEx(unsigned char* buf, uint32_t capacity, const vbAuthResultEx* in, uint32_t* length);
int vbReadAuthResultEx(const void* verb, size_t avail, vbAuthResultEx* out);

// ---- VerUpd (218) ----
// The passwords as they travel (upper-cased, converted and, with the
// authentication variant 1, enciphered); an empty old password is not sent.
int vbBuildVerUpd(unsigned char* buf, uint32_t capacity, const void* oldPw, uint32_t oldLen,
                  const void* newPw, uint32_t newLen, uint32_t* length);
int vbReadVerUpd(const void* verb, size_t avail, vbText* oldPw, vbText* newPw);
// The receiving end of one VerUpd password: deciphers it with the session
// key when variant is 1, converts it from the server code page and
// terminates it in out (at least 65 bytes).  0; 136 for an empty or too
// long password; RC_SEAM_DES without a cipher; 102 when memory for a
// cipher object is short.
int vbDecodeVerUpdPassword(const vbText& wire, int codePageType, int variant, const unsigned char* sessionKey8,
                           char* out, size_t outSize);
// The sending end: the password upper-cased into a 64-byte work area,
// converted and, with variant 1, enciphered under the session key with an
// existing cipher object.  0 or 113 for a length outside 1..64.
int vbEncodeVerUpdPassword(void* desObj, const char* password, int codePageType, int variant,
                           const unsigned char* sessionKey8, unsigned char* work64, uint32_t* length);

// ---- passwords in outgoing verbs ----
// The bytes of a verb about to be sent that carry a password: VerUpd's old
// and new password, OpenReg's password, GetClientInfoResp's text.  Up to
// max spans (offsets from the verb's start) into out; returns their
// number, 0 for every other verb.  A verb of those codes whose references
// do not hold within length is covered whole after its header.  The trace
// dumps of the bytes written show these spans masked.
#define VB_MAX_SECRET_SPANS 2
int vbSecretSpans(const unsigned char* verb, uint32_t length, vbSpan* out, int max);

// ---- TimeQryResp (183) ----
struct vbTimeQryResp {
  DateTime serverDate;
  DateTime gmtDate;
};
int vbBuildTimeQryResp(unsigned char* buf, uint32_t capacity, const vbTimeQryResp* in, uint32_t* length);
int vbReadTimeQryResp(const void* verb, size_t avail, vbTimeQryResp* out);

// ---- the handshake key ----
// The DES key both ends derive from the node's password: the password
// upper-cased, converted to the server code page, through the cipher's key
// derivation.  0, 109 for an empty password, RC_SEAM_DES without a
// cipher, 102 when memory for a cipher object is short.
int cuDeriveHandshakeKey(const char* password, int codePageType, unsigned char* key8);

// ---- client operations (the session's verb buffer; results as in the codec, plus
// the session's send and receive results unchanged) ----
int cuIdentify(sess* s);
// Stores the answer in attributes 18, 10, 27, 34, 33, the server version and
// the server capability vector.  136, 102 or a receive result.
int cuIdentifyResp(sess* s);
int cuPing(sess* s);
int cuSignOn(sess* s);
int cuSignOnEhanched(sess* s);
// 0, the server's result + 50, 136 or 102.
int cuSignOnResp(sess* s);
int cuSignOnEResp(sess* s);
// 136 for more than 64 bytes.
int cuSignOnAuth(sess* s, const void* data, uint32_t length);
// 136 when length1 + length2 exceeds 128.
int cuSignOnAuthEx(sess* s, const void* block1, uint32_t length1, const void* block2, uint32_t length2);
// Reads the server's SignOnAuthEx.  *length1 and *length2 give the room of
// block1 and block2 on entry and the lengths copied on return; a block
// larger than its room gives 136.  A GetClientInfo before it is answered
// with the session password, once, and only on the in-process channel
// (communication method 14); elsewhere it is an out-of-sequence verb.
int cuGetSignOnAuth(sess* s, void* block1, uint32_t* length1, void* block2, uint32_t* length2);
int cuSendGetClientInfoResp(sess* s, const char* text);
int cuAuthResult(sess* s, DateTime* date);
// buffer may be null; otherwise *length gives its room on entry (136 when
// the block does not fit) and the block's length on return.
int cuAuthResultEx(sess* s, int* result1, int* result2, DateTime* date1, DateTime* date2, void* buffer,
                   uint32_t* length);
// mode 1 also sends the session's password as the old one.  Upper-cases the
// new password and the session's password in place.
int cuVerUpd(sess* s, char* newPassword, int mode);
int cuPasswordUpdate(sess* s, char* newPassword);
int cuTimeQryResp(sess* s, DateTime* serverDate, DateTime* gmtDate);
