// The server's end of the sign-on verbs: its answers built from its
// configuration, the transaction verbs and OpenReg that the sign-on layer
// needs from the server's side, and the handshake's cipher steps.
#pragma once
#include <cstddef>
#include <cstdint>
#include "config.h"
#include "datetime.h"
#include "verbs.h"
#include "verbs_rtrv.h"
#include "verbs_txn.h"

namespace bxms {

// ---- answers built from the configuration ----
int srvIdentifyResp(const ServerConfig& cfg, const DateTime& now, unsigned char* buf, uint32_t capacity,
                    uint32_t* length);
// archiveDelete false: byte 12 is 2 (the node may not delete archive copies).
int srvSignOnResp(const ServerConfig& cfg, uint8_t result, unsigned char* buf, uint32_t capacity,
                  uint32_t* length, bool archiveDelete = true);
int srvSignOnEResp(const ServerConfig& cfg, uint8_t result, unsigned char* buf, uint32_t capacity,
                   uint32_t* length);
int srvAuthResult(uint8_t result, const DateTime& lastAccess, unsigned char* buf, uint32_t capacity,
                  uint32_t* length);
int srvAuthResultEx(uint8_t nodeResult, uint8_t secondResult, const DateTime& nodeDate,
                    const DateTime& secondDate, unsigned char* buf, uint32_t capacity, uint32_t* length);
int srvTimeQryResp(const DateTime& local, const DateTime& gmt, unsigned char* buf, uint32_t capacity,
                   uint32_t* length);

// ---- transaction verbs (the client's codec: verbs_txn.h, verbs_rtrv.h) ----
// BeginTxn: the bare header.  136 for anything else.
int srvReadBeginTxn(const void* verb, size_t avail);
// EndTxn (both directions): vote at 4, reason at 5.
int srvReadEndTxn(const void* verb, size_t avail, uint8_t* vote, uint8_t* reason);
int srvBuildEndTxn(uint8_t vote, uint8_t reason, unsigned char* buf, uint32_t capacity, uint32_t* length);
// OpenReg (221): password reference at 4, contact reference at 8, data area at 12.
int srvReadOpenReg(const void* verb, size_t avail, vbText* password, vbText* contact);
int srvBuildOpenReg(const char* password, uint32_t pwLen, const char* contact, uint32_t contactLen,
                    unsigned char* buf, uint32_t capacity, uint32_t* length);

// ---- dates ----
void srvDateLocal(int64_t unixSeconds, DateTime* out);
void srvDateGmt(int64_t unixSeconds, DateTime* out);
// The local date as unix seconds: 0 for the all-zero date, -1 for a date
// past the year 9999 (the "highest date" of an open range).
int64_t srvDateToUnix(const DateTime& date);
// 0 gives the all-zero date.
DateTime srvDateOrZero(int64_t unixSeconds);

// ---- the handshake's cipher steps (both ends use the handshake input's
// first 8 bytes as chaining value) ----
// Install the cipher before any of these (srvCipherReady tells whether one
// is): without one they answer RC_SEAM_DES.
bool srvCipherReady();
// The key of a password typed at the server: as the client derives it.
int srvKeyFromPassword(const char* password, int codePage, unsigned char key8[8]);
// The key of a password as it travels (upper-cased, server code page).
int srvKeyFromWire(const void* text, uint32_t len, unsigned char key8[8]);
// A client block E_K(sessionKey | challenge) opened with the identity's key.
int srvOpenAuthBlock(const unsigned char key8[8], const unsigned char block16[16], unsigned char sessionKey8[8],
                     unsigned char challenge8[8]);
// The server's answer E_K(challenge | serverChallenge).
int srvSealAuthBlock(const unsigned char key8[8], const unsigned char challenge8[8],
                     const unsigned char serverChallenge8[8], unsigned char block16[16]);
// E_sessionKey(serverChallenge): what the client must send back.
int srvProof(const unsigned char sessionKey8[8], const unsigned char serverChallenge8[8], unsigned char proof8[8]);
int srvRandom8(unsigned char out8[8]);

}  // namespace bxms
