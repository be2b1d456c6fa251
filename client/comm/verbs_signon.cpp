// The sign-on verbs: codec for both directions, and the client's operations.
#include "verbs_signon.h"
#include <cstdio>
#include <cstring>
#include "bxmem.h"
#include "byteorder.h"
#include "desseam.h"
#include "nlsstr.h"
#include "optblock.h"
#include "parse.h"
#include "sess.h"
#include "trace.h"

const unsigned char cuVerUpdChain[8] = {0x5A, 0x3C, 0x96, 0x0F, 0xE1, 0x27, 0x4B, 0xD8};
const unsigned char cuHandshakeInput[16] = {0xC7, 0x19, 0x62, 0xAE, 0x3B, 0x80, 0x5D, 0xF4,
                                            0x0E, 0x93, 0x71, 0x2A, 0xB6, 0x48, 0xE5, 0x1D};

namespace {

constexpr int kBad = RC_INVALID_SESS_STATE;

// A verb that is its header alone.
int buildBare(unsigned char* buf, uint32_t capacity, uint32_t code, uint32_t hdr, uint32_t* length) {
  if (length) *length = 0;
  if (!buf || capacity < hdr) return kBad;
  int rc = hdr == VERB_HDR_EXT ? vbSetExtHeader(buf, code, hdr) : vbSetShortHeader(buf, code, hdr);
  if (rc == 0 && length) *length = hdr;
  return rc;
}

int readBare(const void* verb, size_t avail, uint32_t code) {
  vbReader r;
  if (vbrOpen(&r, verb, avail) != 0 || r.code != code) return kBad;
  return 0;
}

// Opens a reader on a verb of the expected code whose fixed part arrived.
int openExpect(vbReader* r, const void* verb, size_t avail, uint32_t code, uint32_t fixedEnd,
               uint32_t layoutHdr = VERB_HDR_SHORT) {
  if (vbrOpen(r, verb, avail, layoutHdr) != 0) return kBad;
  if (r->code != code) return kBad;
  return vbrNeed(r, fixedEnd);
}

}  // namespace

// ---- header-only verbs ----

int vbBuildIdentify(unsigned char* buf, uint32_t capacity, uint32_t* length) {
  return buildBare(buf, capacity, VB_Identify, VERB_HDR_SHORT, length);
}
int vbReadIdentify(const void* verb, size_t avail) { return readBare(verb, avail, VB_Identify); }
int vbBuildPing(unsigned char* buf, uint32_t capacity, uint32_t* length) {
  return buildBare(buf, capacity, VB_Ping, VERB_HDR_SHORT, length);
}
int vbReadPing(const void* verb, size_t avail) { return readBare(verb, avail, VB_Ping); }
int vbBuildTimeQry(unsigned char* buf, uint32_t capacity, uint32_t* length) {
  return buildBare(buf, capacity, VB_TimeQry, VERB_HDR_SHORT, length);
}
int vbReadTimeQry(const void* verb, size_t avail) { return readBare(verb, avail, VB_TimeQry); }
int vbBuildSignOff(unsigned char* buf, uint32_t capacity, uint32_t* length) {
  return buildBare(buf, capacity, VB_SignOff, VERB_HDR_SHORT, length);
}
int vbReadSignOff(const void* verb, size_t avail) { return readBare(verb, avail, VB_SignOff); }
int vbBuildGetClientInfo(unsigned char* buf, uint32_t capacity, uint32_t* length) {
  return buildBare(buf, capacity, VB_GetClientInfo, VERB_HDR_EXT, length);
}
int vbReadGetClientInfo(const void* verb, size_t avail) { return readBare(verb, avail, VB_GetClientInfo); }

// ---- IdentifyResp ----

int vbBuildIdentifyResp(unsigned char* buf, uint32_t capacity, const vbIdentifyResp* in, uint32_t* length) {
  vbWriter w;
  vbwOpen(&w, buf, capacity, VB_IDENTIFYRESP_DATA, in->codePage);
  if (w.rc == 0) {
    buf[4] = in->identifyByte;
    buf[5] = in->codePage;
    std::memcpy(buf + 6, &in->serverDate, sizeof(DateTime));
    SetTwo(buf + 21, in->version);
    SetTwo(buf + 23, in->release);
    SetTwo(buf + 25, in->level);
    SetTwo(buf + 27, in->sublevel);
    std::memcpy(buf + 29, in->caps, CAP_VECTOR_SIZE);
  }
  vbwText(&w, 13, in->serverName.ptr, in->serverName.len, VBT_CONVERT);
  vbwText(&w, 17, in->serverType.ptr, in->serverType.len, VBT_CONVERT);
  return vbwFinish(&w, VB_IdentifyResp, length);
}

int vbReadIdentifyResp(const void* verb, size_t avail, vbIdentifyResp* out) {
  *out = vbIdentifyResp{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_IdentifyResp, VB_IDENTIFYRESP_DATA) != 0) return kBad;
  out->identifyByte = vbrU8(&r, 4);
  out->codePage = vbrU8(&r, 5);
  vbrDate(&r, 6, &out->serverDate);
  if (vbrText(&r, 13, VB_IDENTIFYRESP_DATA, &out->serverName) != 0) return kBad;
  if (vbrText(&r, 17, VB_IDENTIFYRESP_DATA, &out->serverType) != 0) return kBad;
  out->version = vbrU16(&r, 21);
  out->release = vbrU16(&r, 23);
  out->level = vbrU16(&r, 25);
  out->sublevel = vbrU16(&r, 27);
  std::memcpy(out->caps, vbrAt(&r, 29), CAP_VECTOR_SIZE);
  return 0;
}

// ---- SignOn ----

int vbBuildSignOn(unsigned char* buf, uint32_t capacity, int codePageType, const vbSignOn* in,
                  uint32_t* length) {
  vbWriter w;
  vbwOpen(&w, buf, capacity, VB_SIGNON_DATA, codePageType);
  if (w.rc == 0) {
    buf[4] = in->kind;
    buf[9] = in->clientType;
    buf[10] = in->signOnForm;
    buf[19] = in->signOnByte;
    buf[24] = in->flag1;
    buf[25] = in->flag2;
    std::memcpy(buf + 26, in->caps, CAP_VECTOR_SIZE);
  }
  vbwText(&w, 5, in->platform.ptr, in->platform.len, VBT_CONVERT);
  vbwText(&w, 11, in->node.ptr, in->node.len, VBT_UPPER | VBT_CONVERT);
  vbwText(&w, 15, in->owner.ptr, in->owner.len, VBT_CONVERT);
  vbwText(&w, 20, in->language.ptr, in->language.len, VBT_CONVERT);
  return vbwFinish(&w, VB_SignOn, length);
}

int vbReadSignOn(const void* verb, size_t avail, vbSignOn* out) {
  *out = vbSignOn{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_SignOn, VB_SIGNON_DATA) != 0) return kBad;
  out->kind = vbrU8(&r, 4);
  out->clientType = vbrU8(&r, 9);
  out->signOnForm = vbrU8(&r, 10);
  out->signOnByte = vbrU8(&r, 19);
  out->flag1 = vbrU8(&r, 24);
  out->flag2 = vbrU8(&r, 25);
  std::memcpy(out->caps, vbrAt(&r, 26), CAP_VECTOR_SIZE);
  if (vbrText(&r, 5, VB_SIGNON_DATA, &out->platform) != 0) return kBad;
  if (vbrText(&r, 11, VB_SIGNON_DATA, &out->node) != 0) return kBad;
  if (vbrText(&r, 15, VB_SIGNON_DATA, &out->owner) != 0) return kBad;
  if (vbrText(&r, 20, VB_SIGNON_DATA, &out->language) != 0) return kBad;
  return 0;
}

// ---- SignOnEnhanced ----

int vbBuildSignOnEnhanced(unsigned char* buf, uint32_t capacity, int codePageType,
                          const vbSignOnEnhanced* in, uint32_t* length) {
  vbWriter w;
  vbwOpen(&w, buf, capacity, VB_SIGNONENH_DATA, codePageType);
  if (w.rc == 0) {
    SetTwo(buf + 4, in->version);
    SetTwo(buf + 6, in->release);
    SetTwo(buf + 8, in->level);
    SetTwo(buf + 10, in->sublevel);
    buf[16] = in->appKind;
    SetTwo(buf + 23, in->signOnWord);
  }
  vbwText(&w, 12, in->osVersion.ptr, in->osVersion.len, VBT_CONVERT);
  if (in->hasSecondId) {
    vbwText(&w, 17, in->secondId.ptr, in->secondId.len, VBT_UPPER | VBT_CONVERT);
    if (w.rc == 0) SetTwo(buf + 21, SIGNONENH_SECOND_ID_MARK);
  }
  return vbwFinish(&w, VB_SignOnEnhanced, length);
}

int vbReadSignOnEnhanced(const void* verb, size_t avail, vbSignOnEnhanced* out) {
  *out = vbSignOnEnhanced{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_SignOnEnhanced, VB_SIGNONENH_DATA) != 0) return kBad;
  out->version = vbrU16(&r, 4);
  out->release = vbrU16(&r, 6);
  out->level = vbrU16(&r, 8);
  out->sublevel = vbrU16(&r, 10);
  out->appKind = vbrU8(&r, 16);
  out->secondIdMark = vbrU16(&r, 21);
  out->signOnWord = vbrU16(&r, 23);
  if (vbrText(&r, 12, VB_SIGNONENH_DATA, &out->osVersion) != 0) return kBad;
  out->hasSecondId = out->secondIdMark == SIGNONENH_SECOND_ID_MARK;
  if (out->hasSecondId && vbrText(&r, 17, VB_SIGNONENH_DATA, &out->secondId) != 0) return kBad;
  return 0;
}

// ---- SignOnResp ----

int vbBuildSignOnResp(unsigned char* buf, uint32_t capacity, int codePageType, const vbSignOnResp* in,
                      uint32_t* length) {
  vbWriter w;
  vbwOpen(&w, buf, capacity, VB_SIGNONRESP_DATA, codePageType);
  if (w.rc == 0) {
    buf[8] = in->result;
    buf[9] = in->registration;
    buf[10] = in->compression;
    buf[11] = in->byte11;
    buf[12] = in->byte12;
    buf[13] = in->byte13;
    buf[14] = in->byte14;
    buf[15] = in->authentication;
    SetTwo(buf + 16, in->objsPerTxn);
  }
  vbwText(&w, 4, in->serverText.ptr, in->serverText.len, VBT_CONVERT);
  return vbwFinish(&w, VB_SignOnResp, length);
}

int vbReadSignOnResp(const void* verb, size_t avail, vbSignOnResp* out) {
  *out = vbSignOnResp{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_SignOnResp, VB_SIGNONRESP_DATA) != 0) return kBad;
  if (vbrText(&r, 4, VB_SIGNONRESP_DATA, &out->serverText) != 0) return kBad;
  out->result = vbrU8(&r, 8);
  out->registration = vbrU8(&r, 9);
  out->compression = vbrU8(&r, 10);
  out->byte11 = vbrU8(&r, 11);
  out->byte12 = vbrU8(&r, 12);
  out->byte13 = vbrU8(&r, 13);
  out->byte14 = vbrU8(&r, 14);
  out->authentication = vbrU8(&r, 15);
  out->objsPerTxn = vbrU16(&r, 16);
  return 0;
}

// ---- SignOnEResp ----

int vbBuildSignOnEResp(unsigned char* buf, uint32_t capacity, const vbSignOnEResp* in, uint32_t* length) {
  vbWriter w;
  vbwOpen(&w, buf, capacity, VB_SIGNONERESP_DATA, CP_ASCII);
  if (w.rc == 0) {
    buf[4] = in->result;
    SetFour(buf + 9, in->commTimeout);
    SetTwo(buf + 13, in->bandValue);
    SetTwo(buf + 15, in->signOnWord);
    buf[17] = in->deltaMode;
  }
  vbwText(&w, 5, in->eventVector.ptr, in->eventVector.len, 0);
  return vbwFinish(&w, VB_SignOnEResp, length);
}

int vbReadSignOnEResp(const void* verb, size_t avail, vbSignOnEResp* out) {
  *out = vbSignOnEResp{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_SignOnEResp, VB_SIGNONERESP_DATA) != 0) return kBad;
  out->result = vbrU8(&r, 4);
  if (vbrText(&r, 5, VB_SIGNONERESP_DATA, &out->eventVector) != 0) return kBad;
  out->commTimeout = vbrU32(&r, 9);
  out->bandValue = vbrU16(&r, 13);
  out->signOnWord = vbrU16(&r, 15);
  out->deltaMode = vbrU8(&r, 17);
  return 0;
}

// ---- SignOnAuth ----

int vbBuildSignOnAuth(unsigned char* buf, uint32_t capacity, const void* data, uint32_t dataLen,
                      uint32_t* length) {
  if (length) *length = 0;
  if (dataLen > VB_SIGNONAUTH_MAX) return kBad;
  vbWriter w;
  vbwOpen(&w, buf, capacity, VB_SIGNONAUTH_DATA, CP_ASCII);
  vbwText(&w, 4, data, dataLen, 0);
  return vbwFinish(&w, VB_SignOnAuth, length);
}

int vbReadSignOnAuth(const void* verb, size_t avail, vbText* data) {
  *data = vbText{"", 0};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_SignOnAuth, VB_SIGNONAUTH_DATA) != 0) return kBad;
  return vbrText(&r, 4, VB_SIGNONAUTH_DATA, data);
}

// ---- SignOnAuthEx ----

int vbBuildSignOnAuthEx(unsigned char* buf, uint32_t capacity, const void* block1, uint32_t len1,
                        const void* block2, uint32_t len2, uint32_t* length) {
  if (length) *length = 0;
  if ((uint64_t)len1 + len2 > VB_SIGNONAUTHEX_MAX) return kBad;
  vbWriter w;
  vbwOpen(&w, buf, capacity, VB_SIGNONAUTHEX_DATA, CP_ASCII);
  vbwText(&w, 4, block1, len1, 0);
  vbwText(&w, 8, block2, len2, 0);
  return vbwFinish(&w, VB_SignOnAuthEx, length);
}

int vbReadSignOnAuthEx(const void* verb, size_t avail, vbText* block1, vbText* block2) {
  *block1 = vbText{"", 0};
  *block2 = vbText{"", 0};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_SignOnAuthEx, VB_SIGNONAUTHEX_DATA) != 0) return kBad;
  if (vbrText(&r, 4, VB_SIGNONAUTHEX_DATA, block1) != 0) return kBad;
  return vbrText(&r, 8, VB_SIGNONAUTHEX_DATA, block2);
}

// ---- GetClientInfoResp ----

int vbBuildGetClientInfoResp(unsigned char* buf, uint32_t capacity, const char* text, uint32_t textLen,
                             uint32_t* length) {
  if (length) *length = 0;
  if (!buf || capacity < VB_GETCLIENTINFORESP_DATA) return kBad;
  std::memset(buf, 0, capacity < VB_GETCLIENTINFORESP_ZERO ? capacity : VB_GETCLIENTINFORESP_ZERO);
  vbWriter w;
  vbwOpen(&w, buf, capacity, VB_GETCLIENTINFORESP_DATA, CP_ASCII, VERB_HDR_EXT);
  if (w.rc == 0) buf[12] = 1;
  vbwText(&w, 13, text, textLen, 0);
  return vbwFinish(&w, VB_GetClientInfoResp, length);
}

int vbReadGetClientInfoResp(const void* verb, size_t avail, uint8_t* version, vbText* text) {
  *text = vbText{"", 0};
  if (version) *version = 0;
  vbReader r;
  if (openExpect(&r, verb, avail, VB_GetClientInfoResp, VB_GETCLIENTINFORESP_DATA, VERB_HDR_EXT) != 0)
    return kBad;
  if (version) *version = vbrU8(&r, 12);
  return vbrText(&r, 13, VB_GETCLIENTINFORESP_DATA, text);
}

// ---- AuthResult ----

int vbBuildAuthResult(unsigned char* buf, uint32_t capacity, const vbAuthResult* in, uint32_t* length) {
  vbWriter w;
  vbwOpen(&w, buf, capacity, VB_AUTHRESULT_LEN, CP_ASCII);
  if (w.rc == 0) {
    std::memcpy(buf + 4, &in->date, sizeof(DateTime));
    buf[11] = in->result;
  }
  return vbwFinish(&w, VB_AuthResult, length);
}

int vbReadAuthResult(const void* verb, size_t avail, vbAuthResult* out) {
  *out = vbAuthResult{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_AuthResult, VB_AUTHRESULT_LEN) != 0) return kBad;
  vbrDate(&r, 4, &out->date);
  out->result = vbrU8(&r, 11);
  return 0;
}

// ---- AuthResultEx ----

int vbBuildAuthResultEx(unsigned char* buf, uint32_t capacity, const vbAuthResultEx* in, uint32_t* length) {
  vbWriter w;
  vbwOpen(&w, buf, capacity, VB_AUTHRESULTEX_DATA, CP_ASCII);
  if (w.rc == 0) {
    std::memcpy(buf + 4, &in->date1, sizeof(DateTime));
    std::memcpy(buf + 11, &in->date2, sizeof(DateTime));
    buf[18] = in->result1;
    buf[19] = in->result2;
  }
  vbwText(&w, 20, in->block.ptr, in->block.len, 0);
  return vbwFinish(&w, VB_AuthResultEx, length);
}

int vbReadAuthResultEx(const void* verb, size_t avail, vbAuthResultEx* out) {
  *out = vbAuthResultEx{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_AuthResultEx, VB_AUTHRESULTEX_DATA) != 0) return kBad;
  vbrDate(&r, 4, &out->date1);
  vbrDate(&r, 11, &out->date2);
  out->result1 = vbrU8(&r, 18);
  out->result2 = vbrU8(&r, 19);
  return vbrText(&r, 20, VB_AUTHRESULTEX_DATA, &out->block);
}

// ---- VerUpd ----

int vbBuildVerUpd(unsigned char* buf, uint32_t capacity, const void* oldPw, uint32_t oldLen,
                  const void* newPw, uint32_t newLen, uint32_t* length) {
  vbWriter w;
  vbwOpen(&w, buf, capacity, VB_VERUPD_DATA, CP_ASCII);
  vbwText(&w, 4, oldPw, oldLen, 0);
  vbwText(&w, 8, newPw, newLen, 0);
  return vbwFinish(&w, VB_VerUpd, length);
}

int vbReadVerUpd(const void* verb, size_t avail, vbText* oldPw, vbText* newPw) {
  *oldPw = vbText{"", 0};
  *newPw = vbText{"", 0};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_VerUpd, VB_VERUPD_DATA) != 0) return kBad;
  if (vbrText(&r, 4, VB_VERUPD_DATA, oldPw) != 0) return kBad;
  return vbrText(&r, 8, VB_VERUPD_DATA, newPw);
}

int vbEncodeVerUpdPassword(void* desObj, const char* password, int codePageType, int variant,
                           const unsigned char* sessionKey8, unsigned char* work64, uint32_t* length) {
  *length = 0;
  size_t n = password ? std::strlen(password) : 0;
  if (n < 1 || n > CU_PASSWORD_MAX) return RC_PASSWORD_LENGTH;
  std::memset(work64, 0, CU_PASSWORD_MAX);
  std::memcpy(work64, password, n);
  strUpperN(reinterpret_cast<char*>(work64), n);
  cuConvertToServerCP(codePageType, work64, n);
  if (variant == 1) {
    unsigned char chain[8];
    std::memcpy(chain, cuVerUpdChain, sizeof chain);
    desSeamCipher(desObj, DES_MODE_ENCRYPT, sessionKey8, chain, work64, n);
  }
  *length = (uint32_t)n;
  return 0;
}

int vbDecodeVerUpdPassword(const vbText& wire, int codePageType, int variant, const unsigned char* sessionKey8,
                           char* out, size_t outSize) {
  if (out && outSize) out[0] = '\0';
  if (!out || wire.len < 1 || wire.len > CU_PASSWORD_MAX || outSize < wire.len + 1) return kBad;
  unsigned char work[CU_PASSWORD_MAX];
  std::memset(work, 0, sizeof work);
  std::memcpy(work, wire.ptr, wire.len);
  if (variant == 1) {
    void* des = desSeamNew();
    if (!des) return RC_NO_MEMORY;
    unsigned char chain[8];
    std::memcpy(chain, cuVerUpdChain, sizeof chain);
    desSeamCipher(des, DES_MODE_DECRYPT, sessionKey8, chain, work, wire.len);
    desSeamDelete(des);
  }
  cuConvertFromServerCP(codePageType, work, wire.len);
  std::memcpy(out, work, wire.len);
  out[wire.len] = '\0';
  std::memset(work, 0, sizeof work);
  return 0;
}

// ---- TimeQryResp ----

int vbBuildTimeQryResp(unsigned char* buf, uint32_t capacity, const vbTimeQryResp* in, uint32_t* length) {
  vbWriter w;
  vbwOpen(&w, buf, capacity, VB_TIMEQRYRESP_LEN, CP_ASCII);
  if (w.rc == 0) {
    std::memcpy(buf + 4, &in->serverDate, sizeof(DateTime));
    std::memcpy(buf + 11, &in->gmtDate, sizeof(DateTime));
  }
  return vbwFinish(&w, VB_TimeQryResp, length);
}

int vbReadTimeQryResp(const void* verb, size_t avail, vbTimeQryResp* out) {
  *out = vbTimeQryResp{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_TimeQryResp, VB_TIMEQRYRESP_LEN) != 0) return kBad;
  vbrDate(&r, 4, &out->serverDate);
  vbrDate(&r, 11, &out->gmtDate);
  return 0;
}

// ---- handshake key ----

int cuDeriveHandshakeKey(const char* password, int codePageType, unsigned char* key8) {
  size_t n = password ? std::strlen(password) : 0;
  if (n == 0) return 109;
  if (n > CU_PASSWORD_MAX) n = CU_PASSWORD_MAX;
  void* des = desSeamNew();
  if (!des || !gDesSeam->keyFromText) {
    desSeamDelete(des);
    return RC_NO_MEMORY;
  }
  char work[CU_PASSWORD_MAX];
  std::memcpy(work, password, n);
  strUpperN(work, n);
  cuConvertToServerCP(codePageType, work, n);
  int rc = gDesSeam->keyFromText(des, work, n, key8);
  std::memset(work, 0, sizeof work);
  desSeamDelete(des);
  return rc;
}
