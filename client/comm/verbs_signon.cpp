// The sign-on verbs: codec for both directions, and the client's operations.
#include "verbs_signon.h"
#include <cstdio>
#include <cstring>
#include "bxmem.h"
#include "byteorder.h"
#include "desseam.h"
#include "nlsstr.h"
#include "optblock.h"
#include "osinfo.h"
#include "parse.h"
#include "verbs_rtrv.h"
#include "psconsole.h"
#include "sess.h"
#include "trace.h"
#include "verbs_txn.h"


namespace {

// Encodes and decodes the sign-on, authentication, password-change and time verbs, and runs the
// client's side of those exchanges. Builders put fixed fields at set offsets and let a vbWriter
// add the texts; readers check code and fixed length first, then return texts that point into the
// verb. The cu operations share the session's one verb buffer, so a received text must be copied
// or used before the next verb. cuIdentifyResp stores the server's code page, which the later
// operations use to convert texts, so the identify exchange comes before sign-on. Results and
// server settings go into session attributes, and failures come back as return codes.
constexpr int kBad = RC_INVALID_SESS_STATE;

// A verb that is its header alone.
int buildBare(unsigned char* buf, uint32_t capacity, uint32_t code, uint32_t hdr, uint32_t* length) {
  if (length) *length = 0;
  if (!buf || capacity < hdr) return kBad;
  // The two header forms have different setters, so the size passed in also selects the form. The
  // length is reported only after the header was written; on failure the caller keeps 0.
  int rc = hdr == VERB_HDR_EXT ? vbSetExtHeader(buf, code, hdr) : vbSetShortHeader(buf, code, hdr);
  if (rc == 0 && length) *length = hdr;
  return rc;
}

// There is no fixed part to check, so a readable header with the expected code is enough.
int readBare(const void* verb, size_t avail, uint32_t code) {
  vbReader r;
  if (vbrOpen(&r, verb, avail) != 0 || r.code != code) return kBad;
  return 0;
}

// Opens a reader on a verb of the expected code whose fixed part arrived.
int openExpect(vbReader* r, const void* verb, size_t avail, uint32_t code, uint32_t fixedEnd,
               uint32_t layoutHdr = VERB_HDR_SHORT) {
  // The callers' offsets are counted from the start of a verb with a header of layoutHdr bytes,
  // which is why the reader has to know that size.
  if (vbrOpen(r, verb, avail, layoutHdr) != 0) return kBad;
  if (r->code != code) return kBad;
  // Once this succeeds, the readers take fixed fields without further checks. A text reference
  // needs its own check, because its offset and length come from the sender.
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
  // This request has the extended header although it carries no data; a short one would not match
  // the form used for its answer.
  return buildBare(buf, capacity, VB_GetClientInfo, VERB_HDR_EXT, length);
}
int vbReadGetClientInfo(const void* verb, size_t avail) { return readBare(verb, avail, VB_GetClientInfo); }

// ---- IdentifyResp ----

int vbBuildIdentifyResp(unsigned char* buf, uint32_t capacity, const vbIdentifyResp* in, uint32_t* length) {
  vbWriter w;
  // The texts are converted to the code page that the verb itself announces in byte 5, so the
  // receiver can decode them without knowing it beforehand.
  vbwOpen(&w, buf, capacity, VB_IDENTIFYRESP_DATA, in->codePage);
  // The fields below are stored straight into buf, so they must wait for vbwOpen to accept the
  // buffer and its capacity.
  if (w.rc == 0) {
    buf[4] = in->identifyByte;
    buf[5] = in->codePage;
    // The date fills the 7 bytes from 6 to 12, just up to the name's reference at 13. A DateTime
    // of another size would overwrite it.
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

// The two texts are left in the server's code page and point into the verb; cuIdentifyResp
// converts them with the code page read here.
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
  // Only the node name is put in upper case; platform, owner and language keep their case and are
  // just converted.
  vbwText(&w, 11, in->node.ptr, in->node.len, VBT_UPPER | VBT_CONVERT);
  vbwText(&w, 15, in->owner.ptr, in->owner.len, VBT_CONVERT);
  vbwText(&w, 20, in->language.ptr, in->language.len, VBT_CONVERT);
  return vbwFinish(&w, VB_SignOn, length);
}

// On a bad text reference the function stops with the fields before it already filled, so the
// caller must not use the structure unless 0 came back.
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
  // The second id is optional, and the mark at 21 is what tells the reader that it is there. The
  // reference and the mark have to be written together.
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
  // The reference at 17 is followed only when the mark matches. With another value there the
  // second id stays empty and the verb is still accepted.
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

// Decodes without judging: the result byte is handed on as it came, and a refused sign-on still
// reads as 0 here. signOnResult turns it into a return code.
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
  // The event vector is binary, so the flags are 0 and its bytes pass unchanged; the code page
  // given to vbwOpen has no conversion to serve here.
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
  // The length is cleared before the size check, since that return comes before vbwFinish could
  // set it.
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
  // The sum is taken in 64 bits. In 32 bits, lengths of 0xFFFFFFFF and 2 would add up to 1 and
  // pass the limit.
  if ((uint64_t)len1 + len2 > VB_SIGNONAUTHEX_MAX) return kBad;
  vbWriter w;
  vbwOpen(&w, buf, capacity, VB_SIGNONAUTHEX_DATA, CP_ASCII);
  vbwText(&w, 4, block1, len1, 0);
  vbwText(&w, 8, block2, len2, 0);
  return vbwFinish(&w, VB_SignOnAuthEx, length);
}

// Both outputs start as empty texts. If the second reference is bad, block1 is already set when
// kBad comes back.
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
  // Clears the start of the buffer before the writer runs, so bytes of an earlier verb do not go
  // out in fields that are not set below. The size is cut to the capacity when the buffer is
  // smaller than the area to clear.
  std::memset(buf, 0, capacity < VB_GETCLIENTINFORESP_ZERO ? capacity : VB_GETCLIENTINFORESP_ZERO);
  vbWriter w;
  vbwOpen(&w, buf, capacity, VB_GETCLIENTINFORESP_DATA, CP_ASCII, VERB_HDR_EXT);
  // The version byte that vbReadGetClientInfoResp hands back from the same offset.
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

// This verb has no data area, so the length check covers the whole of it and the two fields can be
// read at once.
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

// The dates and both result bytes come back raw; cuAuthResultEx maps the results to return codes.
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
  // Both passwords go in without conversion or upper-casing, as vbEncodeVerUpdPassword has done
  // that already. Converting again would damage the encrypted bytes.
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

// Finds the parts of a verb that hold a password or similar text and returns how many spans were
// stored in out, at most max. Verbs that are not in the table give 0. When the exact places cannot
// be worked out, one span covers everything after the header, so the answer errs towards naming
// too much.
int vbSecretSpans(const unsigned char* verb, uint32_t length, vbSpan* out, int max) {
  if (!verb || !out || max < 1 || length < VERB_HDR_SHORT) return 0;
  if (length < vbHeaderSize(verb)) return 0;  // not a verb: nothing of a password
  struct Ref {
    uint32_t code, layoutHdr, dataArea, refs[2];
    int count;
  };
  // Each row gives the verb's code, its header form, the start of its data area, the offsets of
  // its secret references and how many of these count; an unused second offset is 0. A verb that
  // gains a secret text needs a row here.
  static const Ref kRefs[] = {
      {VB_VerUpd, VERB_HDR_SHORT, VB_VERUPD_DATA, {4, 8}, 2},
      {VB_OpenReg, VERB_HDR_SHORT, VB_OPENREG_DATA, {4, 0}, 1},
      {VB_GetClientInfoResp, VERB_HDR_EXT, VB_GETCLIENTINFORESP_DATA, {13, 0}, 1},
  };
  const uint32_t code = vbGetCode(verb);
  for (const Ref& k : kRefs) {
    if (k.code != code) continue;
    int n = 0;
    vbReader r;
    // A verb that cannot be opened has no references to follow, so it goes straight to the wide
    // span.
    bool whole = vbrOpen(&r, verb, length, k.layoutHdr) != 0;
    for (int i = 0; i < k.count && !whole; ++i) {
      vbText t;
      // Running out of room counts like a bad reference. With max 1 and a VerUpd that holds two
      // passwords, the second finds n equal to max and the single span is widened over both.
      if (vbrText(&r, k.refs[i], k.dataArea, &t) != 0 || n == max) {
        whole = true;
        break;
      }
      // An empty text needs no span: a VerUpd with no old password and a new one of 8 bytes gives
      // one span of length 8. The offset is counted from the start of the verb.
      if (t.len) out[n++] = vbSpan{(uint32_t)(reinterpret_cast<const unsigned char*>(t.ptr) - verb), t.len};
    }
    if (whole) {
      // Whatever follows the header may be a password.
      const uint32_t hdr = vbHeaderSize(verb);
      // Replaces whatever exact spans were stored before the trouble was found.
      out[0] = vbSpan{hdr, length - hdr};
      return out[0].length ? 1 : 0;
    }
    return n;
  }
  return 0;
}

// Turns a password into its wire form inside work64, which must have room for CU_PASSWORD_MAX
// bytes: upper case, then the server's code page, then DES when variant is 1. The length does not
// change, so the encoded form is as long as the password.
int vbEncodeVerUpdPassword(void* desObj, const char* password, int codePageType, int variant,
                           const unsigned char* sessionKey8, unsigned char* work64, uint32_t* length) {
  *length = 0;
  size_t n = password ? std::strlen(password) : 0;
  if (n < 1 || n > CU_PASSWORD_MAX) return RC_PASSWORD_LENGTH;
  std::memset(work64, 0, CU_PASSWORD_MAX);
  std::memcpy(work64, password, n);
  // Upper-casing comes before the conversion because it works on the client's characters; after a
  // change to EBCDIC the letters would have other codes.
  strUpperN(reinterpret_cast<char*>(work64), n);
  cuConvertToServerCP(codePageType, work64, n);
  if (variant == 1) {
    unsigned char chain[8];
    // The cipher gets a local copy, so the shared starting value stays as it is. Every password
    // starts from it afresh, and the old and new ones can be decoded independently.
    std::memcpy(chain, cuVerUpdChain, sizeof chain);
    desSeamCipher(desObj, DES_MODE_ENCRYPT, sessionKey8, chain, work64, n);
  }
  *length = (uint32_t)n;
  return 0;
}

// Undoes vbEncodeVerUpdPassword in reverse order: decrypt, then convert back. The result is the
// upper-cased password, as the original case was lost in encoding.
int vbDecodeVerUpdPassword(const vbText& wire, int codePageType, int variant, const unsigned char* sessionKey8,
                           char* out, size_t outSize) {
  if (out && outSize) out[0] = '\0';
  // The output needs one byte more than the wire length for the terminator: 8 bytes on the wire
  // need an outSize of at least 9.
  if (!out || wire.len < 1 || wire.len > CU_PASSWORD_MAX || outSize < wire.len + 1) return kBad;
  unsigned char work[CU_PASSWORD_MAX];
  std::memset(work, 0, sizeof work);
  std::memcpy(work, wire.ptr, wire.len);
  if (variant == 1) {
    void* des = nullptr;
    if (int rc = desSeamNewObj(&des, "vbDecodeVerUpdPassword")) return rc;
    unsigned char chain[8];
    // Must be the same starting value as in the encoder, or the first bytes would not decrypt to
    // what was sent.
    std::memcpy(chain, cuVerUpdChain, sizeof chain);
    desSeamCipher(des, DES_MODE_DECRYPT, sessionKey8, chain, work, wire.len);
    desSeamDelete(des);
  }
  cuConvertFromServerCP(codePageType, work, wire.len);
  std::memcpy(out, work, wire.len);
  out[wire.len] = '\0';
  // The working copy held the password in clear, so it is wiped before the stack space is given
  // up.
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
  // A longer password is cut here, while vbEncodeVerUpdPassword refuses it. Two passwords that
  // differ only after CU_PASSWORD_MAX characters therefore give the same key.
  if (n > CU_PASSWORD_MAX) n = CU_PASSWORD_MAX;
  void* des = nullptr;
  if (int rc = desSeamNewObj(&des, "cuDeriveHandshakeKey")) return rc;
  char work[CU_PASSWORD_MAX];
  std::memcpy(work, password, n);
  // The same preparation as for a password change, so abc and ABC give one key. The server has to
  // start from the same bytes to arrive at it.
  strUpperN(work, n);
  cuConvertToServerCP(codePageType, work, n);
  int rc = gDesSeam->keyFromText(des, work, n, key8);
  // Wiped as soon as the key exists, and on the path where keyFromText fails as well.
  std::memset(work, 0, sizeof work);
  desSeamDelete(des);
  return rc;
}

// ==== client operations ====

namespace {

// Set from the server's identify answer by cuIdentifyResp; texts built or copied earlier than that
// would use whatever value the attribute held.
int cpOf(sess* s) { return s->sessGetUChar(s, SA_SERVERCP); }

unsigned char* verbBuf(sess* s) { return s->sessGetVerbBuffer(s); }
uint32_t verbRoom(sess* s) { return sessGetVerbBufferSize(s); }

// The verb just received in the session's buffer, as a span the codec reads.
size_t received(sess* s) { return vbGetLength(verbBuf(s)); }

// Out-of-sequence: logged with the code that came, then the hook.
int outOfSequence(sess* s, unsigned msg) {
  traceLogErrorMsg(ORVA_FILE, __LINE__, TR_VERBINFO, msg, (int)vbGetCode(verbBuf(s)));
  psVerbErrorHook();
  return RC_INVALID_SESS_STATE;
}

// A received verb of the right code whose layout does not fit what arrived.
int malformed(sess* s, const char* verbName) {
  TRACE_LOG_ERROR(TR_VERBINFO, "%s: malformed verb received: code %X, length %u.\n", verbName,
                  vbGetCode(verbBuf(s)), vbGetLength(verbBuf(s)));
  psVerbErrorHook();
  return RC_INVALID_SESS_STATE;
}

// The session's own options win, and the process-wide block is the fallback. The result can still
// be null, which is why cuSignOn tests it.
optionBlock* optionsOf(sess* s) {
  optionBlock* ob = s->sessGetOptionBlock(s);
  return ob ? ob : optGetCurrentOptionBlock();
}

// Gives -1 when there is no option object, so callers that compare with a certain client type take
// their default branch.
int engineClientType() {
  int ct = -1;
  optionObject* obj = optGetCurrentOptionObject();
  if (obj) optGetClientType(obj, &ct);
  return ct;
}

const char* clientTypeName(int ct) {
  switch (ct) {
    case 4: return "ORVA Backup Client General";
    case 2: return "ORVA Open Registration";
    case 3: return "ORVA Node Update Verifier";
    case 5: return "ORVA Scheduled General";
    case 6: return "ORVA Admin Console";
    case 10: return "ORVA Admin Mount";
    case 7: return "ORVA Admin General";
    case 8: return "ORVA Admin Update Verifier";
    default: return "Unknown";
  }
}

// A copy of a received text in a buffer of length + 1, converted; null
// when memory is short.
char* copyOut(const vbText& t, int cp) {
  char* buf = static_cast<char*>(BXM_ALLOC(t.len + 1));
  if (buf) vbTextCopy(t, cp, buf, t.len + 1);
  return buf;
}

// The sign-on result byte r as the engine sees it.
int signOnResult(sess* s, unsigned char* resultByte) {
  int r = *resultByte;
  if (r == 0) return 0;
  // On a session that is not secondary, 19 counts as success but is remembered in SA_RESULT19. The
  // byte is also zeroed in the verb buffer, so later code that looks there sees a plain success;
  // this is why the function takes a pointer.
  if (r == 19 && s->sessGetULong(s, SA_SECONDARY) == 0) {
    s->sessSetULong(s, SA_RESULT19, 1);
    *resultByte = 0;
    return 0;
  }
  traceLogErrorMsg(ORVA_FILE, __LINE__, TR_VERBINFO, 20436, r + 50);
  // Server results are moved up by 50 to form return codes: a 19 on a secondary session becomes
  // 69.
  return r + 50;
}

// The refreshed OS information record's version text ("%d.%02d").
void osVersionText(char* out, size_t size) {
  psOsInfo* info = psGetOsInfo();
  // Without an information record the text is empty, and the sign-on goes ahead with an empty OS
  // version.
  std::snprintf(out, size, "%s", info ? info->versionText : "");
}

}  // namespace

// Sends the request and returns without waiting; cuIdentifyResp reads the answer and has to be
// called next.
int cuIdentify(sess* s) {
  uint32_t len = 0;
  vbBuildIdentify(verbBuf(s), verbRoom(s), &len);
  int rc = s->sessSendVerb(s, verbBuf(s));
  if (rc != 0) traceLogErrorMsg(ORVA_FILE, __LINE__, TR_VERBINFO, 20414);
  return rc;
}

// Reads the server's introduction and stores it in the session. Attributes are set one after
// another, so a shortage of memory at one of the names leaves the earlier ones changed.
int cuIdentifyResp(sess* s) {
  int rc = s->sessRecvVerb(s, verbBuf(s));
  if (rc != 0) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_VERBINFO, 20410);
    return rc;
  }
  if (vbGetCode(verbBuf(s)) != VB_IdentifyResp) return outOfSequence(s, 20417);
  vbIdentifyResp in;
  if (vbReadIdentifyResp(verbBuf(s), received(s), &in) != 0) return malformed(s, "cuIdentifyResp");

  s->sessSetUChar(s, SA_IDENTIFYBYTE, in.identifyByte);
  // From here on cpOf returns the server's code page, and the texts of later verbs are converted
  // with it.
  s->sessSetUChar(s, SA_SERVERCP, in.codePage);
  DateTime date = in.serverDate;
  // A test setting that shifts the date by a number of days. Both the session and the trace below
  // get the shifted date, while the decoded verb keeps the real one.
  if (TEST_FLAG_ON(TF_BUMPDAYS)) dateAddDays(&in.serverDate, TEST_FLAG_VALUE(TF_BUMPDAYS), &date);
  s->sessSetDate(s, SA_SERVERDATE, &date);

  // The name in the verb has a length but need not end in a NUL, so a terminated and converted
  // copy is made before it is handed to the session.
  char* name = copyOut(in.serverName, in.codePage);
  if (!name) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_VERBINFO, 20443);
    return RC_NO_MEMORY;
  }
  s->sessSetStr(s, SA_SERVERNAME, name);
  BXM_FREE(name);
  char* type = copyOut(in.serverType, in.codePage);
  if (!type) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_VERBINFO, 20444);
    return RC_NO_MEMORY;
  }
  s->sessSetStr(s, SA_SERVERTYPE, type);
  BXM_FREE(type);

  s->sessSetServerVersion(s, in.version, in.release, in.level, in.sublevel);
  s->sessSetServerCaps(s, in.caps);
  if (TRACE_ON(TR_VERBINFO)) {
    char dt[DT_DATETIME_TEXT_SIZE];
    dateTimeToText(&date, dt);
    const char* cp = in.codePage == CP_ASCII ? "ASCII" : in.codePage == CP_EBCDIC ? "EBCDIC" : "????";
    TRACE(TR_VERBINFO, "cuIdentifyResp: server name: %s, date: %s, type: %s, version %d.%d.%d.%d, code page: %s\n",
          s->sessGetStr(s, SA_SERVERNAME), dt, s->sessGetStr(s, SA_SERVERTYPE), in.version, in.release, in.level,
          in.sublevel, cp);
    traceDumpBuffer(in.caps, CAP_VECTOR_SIZE, 2);
  }
  return 0;
}

// Request and answer use the same buffer, and the answer to a Ping is another Ping. Transport
// errors are returned without a message of their own here.
int cuPing(sess* s) {
  unsigned char* b = verbBuf(s);
  uint32_t len = 0;
  vbBuildPing(b, verbRoom(s), &len);
  int rc = s->sessSendVerb(s, b);
  if (rc != 0) return rc;
  rc = s->sessRecvVerb(s, b);
  if (rc != 0) return rc;
  if (vbGetCode(b) != VB_Ping) return outOfSequence(s, 20423);
  return 0;
}

// Builds the sign-on verb from session attributes and sends it; the answer is left to the function
// that reads the response. Form 1 is an administrator's sign-on and the other values are a node's.
int cuSignOn(sess* s) {
  optionBlock* ob = optionsOf(s);
  const int form = s->sessGetUChar(s, SA_SIGNONFORM);
  const int ct = s->sessGetUChar(s, SA_CLIENTTYPE);

  // The owner travels only for an API client that prompts for its password.
  const char* owner = "";
  const char* ownerAttr = s->sessGetStr(s, SA_OWNER);
  // All of these must hold for the owner to be sent. Otherwise the session's attribute is emptied
  // too, so session and server agree that there is no owner.
  if (ob && ob->passwordAccess == 0 && engineClientType() == ctCLAPI && ownerAttr && *ownerAttr) {
    owner = ownerAttr;
  } else {
    s->sessSetStr(s, SA_OWNER, "");
  }

  vbSignOn in{};
  in.kind = form == 1 ? SIGNON_KIND_ADMIN : SIGNON_KIND_NODE;
  in.platform = vbTextOf(s->sessGetStr(s, SA_PLATFORM));
  in.clientType = (uint8_t)ct;
  in.signOnForm = (uint8_t)form;
  in.node = vbTextOf(s->sessGetStr(s, SA_NODENAME));
  // The verb structure holds pointers and not text, so this copy has to live until the verb is
  // built.
  char ownerCopy[SESS_TEXT_SIZE];
  std::snprintf(ownerCopy, sizeof ownerCopy, "%s", owner);
  in.owner = vbTextOf(ownerCopy);
  in.signOnByte = s->sessGetUChar(s, SA_SIGNONBYTE);
  in.language = vbTextOf(s->sessGetStr(s, SA_LANGUAGE));
  // For an administrator the two flags stay 0 from the initialisation above.
  if (form != 1) {
    in.flag1 = s->sessGetFlag(s, SA_FLAG1);
    in.flag2 = s->sessGetFlag(s, SA_FLAG2);
  }
  std::memcpy(in.caps, sessGetClientCaps(s), CAP_VECTOR_SIZE);
  // The capability is withdrawn only in this verb's copy; the session's own vector keeps it.
  // Without large buffers the client must not offer extended data.
  if (s->sessGetULong(s, SA_LARGEBUFFERS) == 0) vbCapClear(in.caps, CLICAP_EXTENDED_DATA);

  uint32_t len = 0;
  int rc = vbBuildSignOn(verbBuf(s), verbRoom(s), cpOf(s), &in, &len);
  if (rc == 0) rc = s->sessSendVerb(s, verbBuf(s));
  if (rc != 0) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_VERBINFO, 20427);
    return rc;
  }
  if (TRACE_ON(TR_VERBINFO)) {
    TRACE(TR_VERBINFO, "cuSignOn: client type: %s, sign-on: %s\n", clientTypeName(ct), form == 1 ? "Admin" : "Node");
    if (form == 1)
      TRACE(TR_VERBINFO, "cuSignOn: language: %s, sign-on byte: %s\n", s->sessGetStr(s, SA_LANGUAGE),
            in.signOnByte == 1 ? "Default" : "???");
    traceDumpBuffer(in.caps, CAP_VECTOR_SIZE, 2);
  }
  return 0;
}

// Sends the client's version, OS level and kind of application as the enhanced form of the
// sign-on. Like cuSignOn it does not wait for the answer.
int cuSignOnEhanched(sess* s) {
  vbSignOnEnhanced in{};
  in.version = CLIENT_VERSION;
  in.release = CLIENT_RELEASE;
  in.level = CLIENT_LEVEL;
  in.sublevel = CLIENT_SUBLEVEL;
  const int ect = engineClientType();
  // 3 for the API client, 2 for space management and 1 for the rest, including the case where the
  // client type is unknown.
  in.appKind = ect == ctCLAPI ? 3 : ect == ctCLSpaceMGT ? 2 : 1;
  char os[16];
  osVersionText(os, sizeof os);
  in.osVersion = vbTextOf(os);
  // The second id is sent only with password authentication, to a server that knows the field, and
  // while its state is not 1. Otherwise hasSecondId stays 0 and the builder leaves out the mark.
  if (s->sessGetULong(s, SA_PSWDAUTH) == 1 && s->sessServerSupports(s, SRVCAP_VERSION35) &&
      s->sessGetUChar(s, SA_SECONDIDSTATE) != 1) {
    in.hasSecondId = 1;
    in.secondId = vbTextOf(s->sessGetStr(s, SA_SECONDID));
  }
  in.signOnWord = s->sessGetUShort(s, SA_SIGNONWORD);
  uint32_t len = 0;
  int rc = vbBuildSignOnEnhanced(verbBuf(s), verbRoom(s), cpOf(s), &in, &len);
  if (rc == 0) rc = s->sessSendVerb(s, verbBuf(s));
  if (rc != 0) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_VERBINFO, 20428);
    return rc;
  }
  if (TRACE_ON(TR_VERBINFO)) {
    traceMsg(ORVA_FILE, __LINE__, 22300, CLIENT_VERSION, CLIENT_RELEASE, CLIENT_LEVEL, CLIENT_SUBLEVEL);
    char kind[8];
    std::snprintf(kind, sizeof kind, "%d", in.appKind);
    traceMsg(ORVA_FILE, __LINE__, 22301, os, kind);
  }
  return 0;
}

// Stores the server's registration and limits before it looks at the result, so these attributes
// are updated even when the sign-on is refused and a code above 50 is returned.
int cuSignOnResp(sess* s) {
  int rc = s->sessRecvVerb(s, verbBuf(s));
  if (rc != 0) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_VERBINFO, 20430);
    return rc;
  }
  if (vbGetCode(verbBuf(s)) != VB_SignOnResp) return outOfSequence(s, 20431);
  vbSignOnResp in;
  if (vbReadSignOnResp(verbBuf(s), received(s), &in) != 0) return malformed(s, "cuSignOnResp");
  char* text = copyOut(in.serverText, cpOf(s));
  if (!text) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_VERBINFO, 20445);
    return RC_NO_MEMORY;
  }
  s->sessSetStr(s, SA_SIGNONRESPTEXT, text);
  BXM_FREE(text);
  s->sessSetSignOnRespValues(s, in.registration, in.compression, in.byte11, in.byte12, in.byte13, in.byte14,
                             in.authentication, in.objsPerTxn);
  // This answer has no such words, so values from an earlier sign-on are cleared and not carried
  // over.
  s->sessSetSignOnWords(s, 0, 0, 0);
  return signOnResult(s, verbBuf(s) + 8);
}

// The enhanced counterpart of cuSignOnResp. It stores the session settings first and returns the
// verdict last.
int cuSignOnEResp(sess* s) {
  int rc = s->sessRecvVerb(s, verbBuf(s));
  if (rc != 0) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_VERBINFO, 20430);
    return rc;
  }
  if (vbGetCode(verbBuf(s)) != VB_SignOnEResp) return outOfSequence(s, 20431);
  vbSignOnEResp in;
  if (vbReadSignOnEResp(verbBuf(s), received(s), &in) != 0) return malformed(s, "cuSignOnEResp");
  // From a server without this capability the two values are ignored and the session keeps what it
  // had.
  if (s->sessServerSupports(s, SRVCAP_VERSION35)) {
    s->sessSetUShort(s, SA_BANDVALUE, in.bandValue);
    s->sessSetUShort(s, SA_SIGNONWORD, in.signOnWord);
  }
  // An empty vector makes no call at all, so one already held by the session stays in place.
  if (in.eventVector.len != 0) {
    auto* v = static_cast<unsigned char*>(BXM_ALLOC(in.eventVector.len));
    if (!v) return RC_NO_MEMORY;
    std::memcpy(v, in.eventVector.ptr, in.eventVector.len);
    s->sessSetEventVector(s, v, (int)in.eventVector.len);
    BXM_FREE(v);
  }
  s->sessSetCommTimeout(s, (int32_t)in.commTimeout, in.deltaMode);
  TRACE(TR_VERBINFO, "cuSignOnEResp: commTimeout: %d, deltacomp: %s\n", (int32_t)in.commTimeout,
        in.deltaMode == subfileBackup_No   ? "subfileBackup_No"
        : in.deltaMode == subfileBackup_CD ? "subfileBackup_CD"
                                           : "Unknown");
  unsigned char* b = verbBuf(s);
  // The result byte comes right after the header. With the short form that is b + 4; with a longer
  // header the place moves by the difference, so the right byte is read and, for a 19, zeroed.
  return signOnResult(s, b + 4 + (vbHeaderSize(b) - VERB_HDR_SHORT));
}

// Built in a local buffer and not in the session's, so data may point into the verb that was just
// received. Data over VB_SIGNONAUTH_MAX is refused before anything is sent.
int cuSignOnAuth(sess* s, const void* data, uint32_t length) {
  unsigned char b[VB_SIGNONAUTH_BUF];
  uint32_t len = 0;
  int rc = vbBuildSignOnAuth(b, sizeof b, data, length, &len);
  if (rc != 0) return rc;
  return s->sessSendVerb(s, b);
}

// The limit applies to both blocks together, as checked by vbBuildSignOnAuthEx; one long block
// leaves less room for the other.
int cuSignOnAuthEx(sess* s, const void* block1, uint32_t length1, const void* block2, uint32_t length2) {
  unsigned char b[VB_SIGNONAUTHEX_BUF];
  uint32_t len = 0;
  int rc = vbBuildSignOnAuthEx(b, sizeof b, block1, length1, block2, length2, &len);
  if (rc != 0) return rc;
  return s->sessSendVerb(s, b);
}

// cuGetSignOnAuth passes the session's password as the text, so the messages here give the return
// code and leave the text out. Keep it that way.
int cuSendGetClientInfoResp(sess* s, const char* text) {
  vbText t = vbTextOf(text);
  uint32_t len = 0;
  int rc = vbBuildGetClientInfoResp(verbBuf(s), verbRoom(s), t.ptr, t.len, &len);
  if (rc == 0) rc = s->sessSendVerb(s, verbBuf(s));
  if (rc != 0) {
    TRACE_LOG_ERROR(TR_VERBINFO, "cuSendGetClientInfoResp: Received rc: %d trying to send GetClientInfoResp verb\n",
                    rc);
    return rc;
  }
  TRACE(TR_VERBINFO, "cuSendGetClientInfoResp: Sent a GetClientInfoResp verb\n");
  return 0;
}

// Receives the server's two authentication blocks. The lengths are in and out: on entry the room
// in each buffer, on success the bytes stored. On failure both lengths and buffers keep their
// values.
int cuGetSignOnAuth(sess* s, void* block1, uint32_t* length1, void* block2, uint32_t* length2) {
  unsigned char* b = verbBuf(s);
  int rc = s->sessRecvVerb(s, b);
  if (rc != 0) {
    TRACE_LOG_ERROR(TR_VERBINFO, "cuGetSignOnAuthEx: Error %d reading SignOnAuthEx verb from server.\n", rc);
    return rc;
  }
  uint32_t code = vbGetCode(b);
  // The password goes only to the in-process proxy that asks for it, never
  // over the network to a peer that has not proved itself.
  if (code == VB_GetClientInfo && s->sessGetUShort(s, SA_COMMMETHOD) == COMM_METHOD_QVTEM) {
    rc = cuSendGetClientInfoResp(s, s->sessGetPasswordBuf(s));
    if (rc != 0) return rc;
    rc = s->sessRecvVerb(s, b);
    if (rc != 0) {
      traceLogErrorMsg(ORVA_FILE, __LINE__, TR_VERBINFO, 20430);
      return rc;
    }
    code = vbGetCode(b);
  }
  if (code != VB_SignOnAuthEx) {
    TRACE_LOG_ERROR(TR_VERBINFO, "cuGetSignOnAuth: Out of sequence verb received. Verb # %hd: %s\n", (short)code,
                    s->sessVerbName(code));
    psVerbErrorHook();
    return RC_INVALID_SESS_STATE;
  }
  vbText b1, b2;
  if (vbReadSignOnAuthEx(b, received(s), &b1, &b2) != 0) return malformed(s, "cuGetSignOnAuth");
  // Both blocks are checked before either is copied, so the caller never gets half an answer. A
  // block of 24 bytes for a buffer of 16 is refused and not cut; a null buffer is accepted when
  // its block is empty.
  if (!length1 || !length2 || b1.len > *length1 || b2.len > *length2 || (b1.len && !block1) ||
      (b2.len && !block2))
    return malformed(s, "cuGetSignOnAuth");
  if (b1.len) std::memcpy(block1, b1.ptr, b1.len);
  if (b2.len) std::memcpy(block2, b2.ptr, b2.len);
  *length1 = b1.len;
  *length2 = b2.len;
  return 0;
}

// Reads the server's verdict on an authentication. Only result 1 succeeds, and the date is stored
// only then.
int cuAuthResult(sess* s, DateTime* date) {
  unsigned char* b = verbBuf(s);
  int rc = s->sessRecvVerb(s, b);
  if (rc != 0) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_VERBINFO, 20410);
    return rc;
  }
  if (vbGetCode(b) != VB_AuthResult) return outOfSequence(s, 20411);
  vbAuthResult in;
  if (vbReadAuthResult(b, received(s), &in) != 0) return malformed(s, "cuAuthResult");
  if (in.result == 1) {
    if (date) *date = in.date;
    return 0;
  }
  traceLogErrorMsg(ORVA_FILE, __LINE__, TR_VERBINFO, 20412, (int)in.result);
  int ct = s->sessGetUChar(s, SA_CLIENTTYPE);
  // Administrator clients learn why they were refused: 3 is an expired password and 4 gives 61.
  // Other clients get the general failure for the same results, and the exact value is found only
  // in the log.
  if (ct == SESS_CT_ADMINCONSOLE || ct == SESS_CT_ADMIN) {
    if (in.result == 4) return 61;
    if (in.result == 3) return RC_PASSWD_EXPIRED;
  }
  return RC_AUTH_FAILURE;
}

// Reads a verdict that covers two authentications at once. The outputs are optional, and the two
// results are zeroed first so that a transport error does not leave old values in them.
int cuAuthResultEx(sess* s, int* result1, int* result2, DateTime* date1, DateTime* date2, void* buffer,
                   uint32_t* length) {
  if (result1) *result1 = 0;
  if (result2) *result2 = 0;
  unsigned char* b = verbBuf(s);
  int rc = s->sessRecvVerb(s, b);
  if (rc != 0) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_VERBINFO, 20410);
    return rc;
  }
  uint32_t code = vbGetCode(b);
  if (code == VB_AuthResultEx) {
    vbAuthResultEx in;
    if (vbReadAuthResultEx(b, received(s), &in) != 0) return malformed(s, "cuAuthResultEx");
    // The same meanings as in cuAuthResult, but applied whatever the client type: 1 is success, 3
    // expired, 4 gives 61 and the rest are failures.
    auto map = [](uint8_t r) { return r == 3 ? RC_PASSWD_EXPIRED : r == 4 ? 61 : r == 1 ? 0 : RC_AUTH_FAILURE; };
    if (date1) *date1 = in.date1;
    if (date2) *date2 = in.date2;
    int r1 = map(in.result1), r2 = map(in.result2);
    if (result1) *result1 = r1;
    if (result2) *result2 = r2;
    // A null buffer means that the caller does not want the block. Dates and results are already
    // stored at this point, so they are set even if the block turns out too large.
    if (buffer) {
      if (!length || in.block.len > *length) return malformed(s, "cuAuthResultEx");
      if (in.block.len) std::memcpy(buffer, in.block.ptr, in.block.len);
      *length = in.block.len;
    }
    // The call fails only when both verdicts are plain failures. Results 1 and 2 return 0 with
    // result2 set to the failure code, so a caller has to look at the two results as well.
    if (r1 == RC_AUTH_FAILURE && r2 == RC_AUTH_FAILURE) {
      traceLogErrorMsg(ORVA_FILE, __LINE__, TR_VERBINFO, 20412, RC_AUTH_FAILURE);
      return RC_AUTH_FAILURE;
    }
    return 0;
  }
  if (s->sessGetUChar(s, SA_AUTHENTICATION) != 0) return outOfSequence(s, 20411);
  if (code == VB_AuthResult) {
    vbAuthResult in;
    if (vbReadAuthResult(b, received(s), &in) != 0) return malformed(s, "cuAuthResultEx");
    if (date1) *date1 = in.date;
    if (date2) *date2 = in.date;
    if (buffer && length) *length = 0;
    return 0;
  }
  psVerbErrorHook();
  return RC_INVALID_SESS_STATE;
}

// Changes the password on the server in one transaction: begin, send the encoded passwords, end,
// and report the server's vote. Both passwords are put in upper case in place, so the caller's
// buffer and, in mode 1, the session's own password change even if a later step fails.
int cuVerUpd(sess* s, char* newPassword, int mode) {
  char* oldPassword = nullptr;
  if (mode == 1) {
    oldPassword = s->sessGetPasswordBuf(s);
    size_t n = nlGetStrTable()->strSafeLen(oldPassword);
    // In mode 1 a session without a stored password stops here, before the server has been asked
    // for anything.
    if (n < 1 || n > CU_PASSWORD_MAX) return RC_PASSWORD_LENGTH;
    strUpperN(oldPassword, n);
  }
  size_t n = newPassword ? nlGetStrTable()->strSafeLen(newPassword) : 0;
  // Checked before the transaction begins, so a password of the wrong length does not open one.
  if (n < 1 || n > CU_PASSWORD_MAX) return RC_PASSWORD_LENGTH;
  strUpperN(newPassword, n);
  traceFlagMsg(ORVA_FILE, __LINE__, TR_VERBINFO, 20437);

  int rc = cuBeginTxn(s);
  if (rc != 0) return rc;
  void* des = nullptr;
  rc = desSeamNewObj(&des, "cuVerUpd");
  if (rc != 0) return rc;

  const int cp = cpOf(s);
  const int variant = s->sessGetUChar(s, SA_AUTHVARIANT);
  const unsigned char* key = s->sessGetSessionKey(s);
  unsigned char oldWork[CU_PASSWORD_MAX], newWork[CU_PASSWORD_MAX];
  uint32_t oldLen = 0, newLen = 0;
  // Without mode 1 there is no old password; oldLen stays 0 and the verb carries an empty first
  // text.
  if (oldPassword) vbEncodeVerUpdPassword(des, oldPassword, cp, variant, key, oldWork, &oldLen);
  vbEncodeVerUpdPassword(des, newPassword, cp, variant, key, newWork, &newLen);
  uint32_t len = 0;
  rc = vbBuildVerUpd(verbBuf(s), verbRoom(s), oldWork, oldLen, newWork, newLen, &len);
  // The verb has its own copy by now. With a variant other than 1 these arrays hold the passwords
  // unencrypted, so they are wiped before the result of the build is looked at.
  std::memset(oldWork, 0, sizeof oldWork);
  std::memset(newWork, 0, sizeof newWork);
  desSeamDelete(des);
  if (rc == 0) rc = s->sessSendVerb(s, verbBuf(s));
  if (rc != 0) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_VERBINFO, 20413);
    return rc;
  }
  uint8_t vote = 1, reason = 0;
  // The server's decision arrives with the end of the transaction; a successful send says nothing
  // about whether the password was accepted.
  rc = cuEndTxn(s, &vote, &reason);
  if (rc != 0) return rc;
  // Vote 2 is an abort, and the server's reason becomes the return code: vote 2 with reason 6
  // returns 6.
  return vote == 2 ? reason : 0;
}

// Uses mode 1, so the session must still hold the current password.
int cuPasswordUpdate(sess* s, char* newPassword) { return cuVerUpd(s, newPassword, 1); }

// Asks for the server's time and waits for the answer in the same buffer. Either output may be
// null.
int cuTimeQryResp(sess* s, DateTime* serverDate, DateTime* gmtDate) {
  unsigned char* b = verbBuf(s);
  uint32_t len = 0;
  vbBuildTimeQry(b, verbRoom(s), &len);
  int rc = s->sessSendVerb(s, b);
  if (rc != 0) return rc;
  rc = s->sessRecvVerb(s, b);
  if (rc != 0) return rc;
  vbTimeQryResp in;
  // The reader checks the code as well as the layout, so a wrong verb and a damaged one give the
  // same return code, and neither is logged here.
  if (vbReadTimeQryResp(b, received(s), &in) != 0) return RC_INVALID_SESS_STATE;
  if (serverDate) *serverDate = in.serverDate;
  if (gmtDate) *gmtDate = in.gmtDate;
  if (TRACE_ON(TR_VERBINFO)) {
    char sd[DT_DATE_TEXT_SIZE], st[DT_TIME_TEXT_SIZE], gd[DT_DATE_TEXT_SIZE], gt[DT_TIME_TEXT_SIZE];
    dateToText(&in.serverDate, sd, st);
    dateToText(&in.gmtDate, gd, gt);
    TRACE(TR_VERBINFO, "cuTimeQryResp:\nserverDate: %s %s\n gmtDate %s %s\n", sd, st, gd, gt);
  }
  return 0;
}
