// The server's end of the sign-on verbs.
#include "srvverbs.h"
#include <cstring>
#include <ctime>
#include "byteorder.h"
#include "desseam.h"
#include "verbs_signon.h"

namespace bxms {

namespace {
// RAII over a cipher object of the seam.
struct Cipher {
  // The order of the two members matters: obj is set to null first, then the initializer of rc
  // passes its address to desSeamNewObj. Declared the other way round, the null would overwrite
  // the new object's pointer.
  void* obj = nullptr;
  int rc = desSeamNewObj(&obj, "bxmserv");
  // Runs on every way out of a cipher step, the early return after a failed creation included, so
  // no step deletes the object itself.
  ~Cipher() { desSeamDelete(obj); }
};
}  // namespace

// The name and type are handed over as pointer and length into cfg, not as copies, so cfg must
// stay unchanged until the build call returns. With the 7-byte name BXMSERV and the 5-byte type
// Linux the answer has 45 + 7 + 5 = 57 bytes.
int srvIdentifyResp(const ServerConfig& cfg, const DateTime& now, unsigned char* buf, uint32_t capacity,
                    uint32_t* length) {
  vbIdentifyResp r;
  std::memset(&r, 0, sizeof r);
  r.identifyByte = cfg.identifyByte;
  // One byte on the wire: a code page number above 255 would lose its high bits here.
  r.codePage = (uint8_t)cfg.codePage;
  r.serverDate = now;
  r.serverName = {cfg.serverName.data(), (uint32_t)cfg.serverName.size()};
  r.serverType = {cfg.serverType.data(), (uint32_t)cfg.serverType.size()};
  r.version = cfg.version;
  r.release = cfg.release;
  r.level = cfg.level;
  r.sublevel = cfg.sublevel;
  // The size comes from the verb's field, so cfg.caps must hold at least as many bytes.
  std::memcpy(r.caps, cfg.caps, sizeof r.caps);
  return vbBuildIdentifyResp(buf, capacity, &r, length);
}

int srvSignOnResp(const ServerConfig& cfg, uint8_t result, unsigned char* buf, uint32_t capacity,
                  uint32_t* length, bool archiveDelete) {
  vbSignOnResp r;
  std::memset(&r, 0, sizeof r);
  r.serverText = {cfg.signOnText.data(), (uint32_t)cfg.signOnText.size()};
  r.result = result;
  // Open is 1 and closed is 2, unlike the authentication flag below, which uses 1 and 0.
  r.registration = cfg.registrationOpen ? 1 : 2;
  r.compression = cfg.compression;
  // The answer bytes 11 to 14 as the in-process server sends them.
  r.byte11 = 3;
  r.byte12 = archiveDelete ? 1 : 2;
  r.byte13 = 2;
  r.byte14 = 2;
  r.authentication = cfg.authentication ? 1 : 0;
  r.objsPerTxn = cfg.objsPerTxn;
  return vbBuildSignOnResp(buf, capacity, cfg.codePage, &r, length);
}

int srvSignOnEResp(const ServerConfig& cfg, uint8_t result, unsigned char* buf, uint32_t capacity,
                   uint32_t* length) {
  vbSignOnEResp r;
  std::memset(&r, 0, sizeof r);
  r.result = result;
  // An empty vector gives length 0 and the shortest answer, 29 bytes; a full one of 125 bytes
  // makes it 154.
  r.eventVector = {(const char*)cfg.eventVector.data(), (uint32_t)cfg.eventVector.size()};
  r.commTimeout = cfg.commTimeout;
  r.bandValue = cfg.bandValue;
  r.signOnWord = cfg.signOnWord;
  r.deltaMode = cfg.deltaMode;
  return vbBuildSignOnEResp(buf, capacity, &r, length);
}

int srvAuthResult(uint8_t result, const DateTime& lastAccess, unsigned char* buf, uint32_t capacity,
                  uint32_t* length) {
  vbAuthResult r;
  r.date = lastAccess;
  r.result = result;
  return vbBuildAuthResult(buf, capacity, &r, length);
}

// The node's result and date come first, the second identity's after them. Both pairs have the
// same types, so the compiler does not notice swapped arguments.
int srvAuthResultEx(uint8_t nodeResult, uint8_t secondResult, const DateTime& nodeDate,
                    const DateTime& secondDate, unsigned char* buf, uint32_t capacity, uint32_t* length) {
  vbAuthResultEx r;
  std::memset(&r, 0, sizeof r);
  r.date1 = nodeDate;
  r.date2 = secondDate;
  r.result1 = nodeResult;
  r.result2 = secondResult;
  r.block = {nullptr, 0};
  return vbBuildAuthResultEx(buf, capacity, &r, length);
}

int srvTimeQryResp(const DateTime& local, const DateTime& gmt, unsigned char* buf, uint32_t capacity,
                   uint32_t* length) {
  vbTimeQryResp r;
  r.serverDate = local;
  r.gmtDate = gmt;
  return vbBuildTimeQryResp(buf, capacity, &r, length);
}

// ---- transaction verbs ----

int srvReadBeginTxn(const void* verb, size_t avail) { return vbReadBeginTxn(verb, avail); }

int srvReadEndTxn(const void* verb, size_t avail, uint8_t* vote, uint8_t* reason) {
  vbEndTxn e;
  int rc = vbReadEndTxn(verb, avail, &e);
  // On a refused verb the caller's vote and reason keep their old values, so the return code must
  // be looked at first.
  if (rc == 0) {
    *vote = e.vote;
    *reason = e.reason;
  }
  return rc;
}

int srvBuildEndTxn(uint8_t vote, uint8_t reason, unsigned char* buf, uint32_t capacity, uint32_t* length) {
  // Filled by position: this relies on vbEndTxn declaring vote before reason.
  vbEndTxn e{vote, reason};
  return vbBuildEndTxn(buf, capacity, &e, length);
}

int srvReadOpenReg(const void* verb, size_t avail, vbText* password, vbText* contact) {
  return vbReadOpenReg(verb, avail, password, contact);
}

// The server keeps its texts in its own code page: the password is placed
// as given.
int srvBuildOpenReg(const char* password, uint32_t pwLen, const char* contact, uint32_t contactLen,
                    unsigned char* buf, uint32_t capacity, uint32_t* length) {
  return vbBuildOpenReg(buf, capacity, CP_ASCII, vbText{password, pwLen}, vbText{contact, contactLen}, length);
}

// ---- dates ----

void srvDateLocal(int64_t unixSeconds, DateTime* out) {
  time_t t = (time_t)unixSeconds;
  struct tm tm;
  localtime_r(&t, &tm);
  dateFromTm(&tm, out);
}

void srvDateGmt(int64_t unixSeconds, DateTime* out) {
  time_t t = (time_t)unixSeconds;
  struct tm tm;
  gmtime_r(&t, &tm);
  dateFromTm(&tm, out);
}

int64_t srvDateToUnix(const DateTime& date) {
  const unsigned year = dateGetYear(&date);
  // Only year, month and day decide here; a time of day beside a zero date is ignored. It must
  // come before mktime, which would normalize month 0 and day 0 into some real date.
  if (year == 0 && date.mon == 0 && date.day == 0) return 0;
  if (year > 9999) return -1;
  struct tm tm;
  dateToTm(&date, &tm);
  // Lets mktime find out whether summer time applied on that date. A fixed 0 would put summer
  // dates off by the daylight shift.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  // A failed conversion shares its value with a year past 9999, so a caller cannot tell the two
  // apart.
  return t == (time_t)-1 ? -1 : (int64_t)t;
}

// Negative values are treated like 0. The zero date turns back into 0 in srvDateToUnix, so "no
// date" survives the round trip.
DateTime srvDateOrZero(int64_t unixSeconds) {
  DateTime d;
  if (unixSeconds <= 0) dateSetMin(&d);
  else srvDateLocal(unixSeconds, &d);
  return d;
}

// ---- handshake cipher steps ----

bool srvCipherReady() { return desSeamReady() != 0; }

int srvKeyFromPassword(const char* password, int codePage, unsigned char key8[8]) {
  if (int rc = desSeamCheck("bxmserv")) return rc;
  return cuDeriveHandshakeKey(password, codePage, key8);
}

// The length travels with the text, which therefore needs no terminating null. Case and code page
// are not touched here: the caller passes the bytes as received.
int srvKeyFromWire(const void* text, uint32_t len, unsigned char key8[8]) {
  if (int rc = desSeamCheck("bxmserv")) return rc;
  Cipher c;
  if (c.rc != 0) return c.rc;
  return desSeamGet()->keyFromText(c.obj, (const char*)text, len, key8);
}

// Undoes CBC over two blocks: the first plaintext is D(c0) xor the handshake input, the second is
// D(c1) xor c0. A wrong key still gives 0 with meaningless output; this step checks nothing about
// the content.
int srvOpenAuthBlock(const unsigned char key8[8], const unsigned char block16[16], unsigned char sessionKey8[8],
                     unsigned char challenge8[8]) {
  if (int rc = desSeamCheck("bxmserv")) return rc;
  Cipher c;
  if (c.rc != 0) return c.rc;
  unsigned char work[16], chain[8];
  // The cipher works in place, so the caller's const block is decrypted in a copy.
  std::memcpy(work, block16, 16);
  std::memcpy(chain, cuHandshakeInput, 8);
  desSeamCipher(c.obj, DES_MODE_DECRYPT, key8, chain, work, 16);
  std::memcpy(sessionKey8, work, 8);
  std::memcpy(challenge8, work + 8, 8);
  std::memset(work, 0, sizeof work);
  return 0;
}

// Both challenges are laid into block16 and encrypted there. serverChallenge8 must not lie in the
// first half of block16, since the first copy would overwrite it before it is read.
int srvSealAuthBlock(const unsigned char key8[8], const unsigned char challenge8[8],
                     const unsigned char serverChallenge8[8], unsigned char block16[16]) {
  if (int rc = desSeamCheck("bxmserv")) return rc;
  Cipher c;
  if (c.rc != 0) return c.rc;
  unsigned char chain[8];
  std::memcpy(block16, challenge8, 8);
  std::memcpy(block16 + 8, serverChallenge8, 8);
  std::memcpy(chain, cuHandshakeInput, 8);
  desSeamCipher(c.obj, DES_MODE_ENCRYPT, key8, chain, block16, 16);
  return 0;
}

// A single block: the server challenge xor the handshake input, encrypted under the session key.
// The caller compares the result with what the client sent.
int srvProof(const unsigned char sessionKey8[8], const unsigned char serverChallenge8[8], unsigned char proof8[8]) {
  if (int rc = desSeamCheck("bxmserv")) return rc;
  Cipher c;
  if (c.rc != 0) return c.rc;
  unsigned char chain[8];
  std::memcpy(proof8, serverChallenge8, 8);
  std::memcpy(chain, cuHandshakeInput, 8);
  desSeamCipher(c.obj, DES_MODE_ENCRYPT, sessionKey8, chain, proof8, 8);
  return 0;
}

// Draws on the cipher's key generator, so it needs an installed cipher although nothing is
// encrypted. When it returns non-zero, out8 has not been written.
int srvRandom8(unsigned char out8[8]) {
  if (int rc = desSeamCheck("bxmserv")) return rc;
  Cipher c;
  if (c.rc != 0) return c.rc;
  desSeamGet()->randomKey(c.obj, out8);
  return 0;
}

}  // namespace bxms
