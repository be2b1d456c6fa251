// The verb unit of the virtual server.
#include "vscu.h"
#include <cstring>
#include "byteorder.h"
#include "bxmem.h"
#include "parse.h"
#include "rc.h"
#include "trace.h"
#include "verbs.h"

namespace {

// Null stands for no session, no verb buffer or a buffer without data, and the methods below
// answer it with RC_NO_MEMORY. Requests and answers share this one buffer, so building a verb
// overwrites the one just parsed; values still needed must be copied out first.
unsigned char* vbuf(vssess* s) {
  DFccBuffer* b = s ? s->getVerbBuffer() : nullptr;
  return b && b->data ? (unsigned char*)b->data : nullptr;
}
int vcap(vssess* s) {
  DFccBuffer* b = s ? s->getVerbBuffer() : nullptr;
  return b && b->data ? b->capacity : 0;
}
// Four bytes: the total length in two, the code in one, then the magic. Builders call it after
// their memset, which would clear these bytes, and after the strings are placed, since only then
// is the length known.
void hdrShort(unsigned char* v, unsigned code, unsigned length) {
  SetTwo(v, (uint16_t)length);
  v[2] = (unsigned char)code;
  v[3] = VS_VERB_MAGIC;
}
// Twelve bytes: the two-byte length stays 0, and VS_VERB_EXTENDED in byte 2 tells the reader to
// take a four-byte code at 4 and a four-byte length at 8. The verb's own fields therefore start at
// offset 12.
void hdrExt(unsigned char* v, uint32_t code, uint32_t length) {
  v[0] = v[1] = 0;
  v[2] = VS_VERB_EXTENDED;
  v[3] = VS_VERB_MAGIC;
  SetFour(v + 4, code);
  SetFour(v + 8, length);
}
// A zero from the session falls back to CP_ASCII, because getStr would take 0 as a request for no
// conversion.
int peerCp(vssess* s) {
  int cp = s->getU8(VSA_PEER_CP);
  return cp ? cp : CP_ASCII;
}

// Traces the start and the end of one call. The destructor prints the rc last passed through
// operator(), so a return that bypasses e(...) would be traced as 0 or as an older code. fn is
// kept as a pointer and must outlive the object, as string literals do.
struct Enter {
  const char* fn;
  int rc = 0;
  explicit Enter(const char* fn) : fn(fn) { TRACE(TR_ENTER, "=========> Entering %s()\n", fn); }
  ~Enter() { TRACE(TR_VERBINFO, "%s(): completed, rc = %d\n", fn, rc); }
  int operator()(int r) { return rc = r; }
};

// A work buffer of one call, from the engine heap.
struct Work {
  char* p;
  int size;
  explicit Work(int size) : p((char*)bxmemAlloc(size, ORVA_FILE, __LINE__)), size(size) {
    if (!p) TRACE_LOG_ERROR(TR_ERROR, "Error allocating %d bytes of memory.\n", size);
  }
  ~Work() {
    if (p) bxmemFree(p, ORVA_FILE, __LINE__);
  }
};

// Places strings one after another in a verb's data area.
struct Writer {
  unsigned char* v;
  // Offset in the verb where string data begins. The string offsets stored in the verb count from
  // here, not from the verb's start.
  int area;
  int used = 0;
  int limit;
  int cp;
  bool ok = true;
  Writer(unsigned char* v, int area, int limit, int cp) : v(v), area(area), limit(limit), cp(cp) {}
  // Stores the string's offset at o and its length at l, then appends its bytes to the data placed
  // so far. The order of the calls therefore sets the order of the strings in the verb.
  void put(int o, int l, const void* bytes, int n, bool convert) {
    // A string that does not fit is recorded as empty and clears ok, which then stays false. The
    // length field is two bytes wide, hence the 0xFFFF bound.
    if (n < 0 || area + used + n > limit || n > 0xFFFF) {
      ok = false;
      n = 0;
    }
    SetTwo(v + o, (uint16_t)used);
    SetTwo(v + l, (uint16_t)n);
    if (n > 0) {
      memcpy(v + area + used, bytes, n);
      // The conversion works in place on the copy in the verb, so the caller's string is unchanged
      // and the length field stays n.
      if (convert) cuConvertToServerCP(cp, v + area + used, n);
    }
    used += n;
  }
  // A null string is sent like an empty one, with length 0 and no bytes.
  void text(int o, int l, const char* t, bool convert = true) { put(o, l, t ? t : "", t ? (int)strlen(t) : 0, convert); }
  int length() const { return area + used; }
};

// With receive 0 the verb is expected to be in the session's buffer already and is parsed as it
// lies there.
int receiveVerb(vssess* s, int receive) {
  if (!receive) return 0;
  int rc = s->recvVerb(vbuf(s));
  if (rc != 0) TRACE(TR_VERBINFO, "Rc from sessRecv() = %d\n", rc);
  return rc;
}

uint32_t verbLength(const unsigned char* v) {
  uint32_t code, length;
  int header;
  vsVerbHeader(v, &code, &length, &header);
  return length;
}

// The bytes of the string at (o, l) in a verb with its data area at area:
// 0 with *text and *n set, 136 when the string lies outside the verb.
int strRef(const unsigned char* v, int o, int l, int area, const unsigned char** text, int* n) {
  uint32_t len = GetTwo(v + l), off = GetTwo(v + o), total = verbLength(v);
  if (len == 0) {
    *text = nullptr;
    *n = 0;
    return 0;
  }
  // The sum is made in 64 bits so that it cannot wrap. With area 45, offset 14 and length 16 the
  // string ends at 75: a verb of 75 bytes passes, one of 74 is refused.
  if ((uint64_t)area + off + len > total) return RC_INVALID_SESS_STATE;
  *text = v + area + off;
  *n = (int)len;
  return 0;
}

// Reads the string at (o, l) through the work buffer into dest (when
// given), converted from code page cp (0: no conversion).
int getStr(const unsigned char* v, int o, int l, int area, Work& w, int cp, DFccString* dest) {
  const unsigned char* t;
  int n;
  if (strRef(v, o, l, area, &t, &n) != 0) return RC_INVALID_SESS_STATE;
  // Without a dest the string's place in the verb has still been checked, so a malformed verb
  // fails in either case.
  if (!dest) return 0;
  if (n == 0) {
    *dest = "";
    return 0;
  }
  // Equality is refused because the terminator needs a byte: a Work of 34 takes a string of up to
  // 33 bytes.
  if (n >= w.size) return RC_INVALID_SESS_STATE;
  memcpy(w.p, t, n);
  w.p[n] = 0;
  if (cp) cuConvertFromServerCP(cp, w.p, n);
  *dest = w.p;
  return 0;
}

int getBlock(const unsigned char* v, int o, int l, int area, DFccBuffer* dest) {
  const unsigned char* t;
  int n;
  if (strRef(v, o, l, area, &t, &n) != 0) return RC_INVALID_SESS_STATE;
  if (!dest) return 0;
  // Emptied before the size check, so a block too long for dest does not leave older contents
  // there. The bytes are then copied raw, with no code page conversion.
  dest->reset();
  if (n > dest->capacity) return RC_INVALID_SESS_STATE;
  if (n) memcpy(dest->data, t, n);
  dest->stored = n;
  return 0;
}

int expectVerb(const unsigned char* v, uint32_t code, const char* fn) {
  uint32_t got = vsVerbCode(v);
  if (got == code) return 0;
  TRACE(TR_VERBINFO, "%s(): Out of sequence verb received. Verb # %u\n", fn, (unsigned)got);
  return RC_INVALID_SESS_STATE;
}

// Header-only verbs and the plain request checks.
int sendEmpty(vssess* s, unsigned code, const char* fn) {
  Enter e(fn);
  unsigned char* v = vbuf(s);
  if (!v) return e(RC_NO_MEMORY);
  hdrShort(v, code, 4);
  return e(s->sendVerb(v));
}
int checkOnly(vssess* s, int receive, uint32_t code, const char* fn) {
  Enter e(fn);
  unsigned char* v = vbuf(s);
  if (!v) return e(RC_NO_MEMORY);
  int rc = receiveVerb(s, receive);
  if (rc != 0) return e(rc);
  return e(expectVerb(v, code, fn));
}

// Upper-cased copy cut to max characters (whole characters).
void upperCut(const char* in, char* out, int outSize, int maxChars) {
  int chars = 0, i = 0, o = 0;
  while (in && in[i] && chars < maxChars) {
    // A double-byte character counts as one towards maxChars and is copied whole or not at all. A
    // lead byte right before the terminator is taken as a single byte, so the scan cannot step
    // over the end.
    int w = IsDBCSLeadByte((BYTE)in[i]) && in[i + 1] ? 2 : 1;
    if (o + w >= outSize) break;
    memcpy(out + o, in + i, w);
    i += w;
    o += w;
    ++chars;
  }
  out[o] = 0;
  strUpper(out);
}

}  // namespace

uint32_t vsVerbCode(const unsigned char* verb) {
  uint32_t code, length;
  int header;
  vsVerbHeader(verb, &code, &length, &header);
  return code;
}

// Works in place on text already converted from the peer's code page, since IsDBCSLeadByte judges
// by the system's ANSI code page. Both bytes of a double-byte character are stepped over, so a
// second byte that equals a wire wildcard is not replaced.
void vsWildcardsFromWire(char* text) {
  for (size_t i = 0; text[i];) {
    unsigned char c = (unsigned char)text[i];
    if (IsDBCSLeadByte(c) && text[i + 1]) {
      i += 2;
      continue;
    }
    if (c == WIRE_ANYCHARS) text[i] = '*';
    else if (c == WIRE_ONECHAR) text[i] = '?';
    ++i;
  }
}

// ---------------------------------------------------------------- builders

int DccVirtualServerCU::vscuSendIdentify(vssess* s) { return sendEmpty(s, vsv::Identify, "vscuSendIdentify"); }
int DccVirtualServerCU::vscuSendPingResp(vssess* s) { return sendEmpty(s, vsv::Ping, "vscuSendPingResp"); }
int DccVirtualServerCU::vscuSendConfirmRequest(vssess* s) {
  return sendEmpty(s, vsv::Confirm, "vscuSendConfirmRequest");
}
int DccVirtualServerCU::vscuSendSignOff(vssess* s) { return sendEmpty(s, vsv::SignOff, "vscuSendSignOff"); }

int DccVirtualServerCU::vscuSendIdentifyResp(vssess* s) {
  Enter e("vscuSendIdentifyResp");
  unsigned char* v = vbuf(s);
  if (!v) return e(RC_NO_MEMORY);
  Work w(141);
  if (!w.p) return e(RC_NO_MEMORY);
  memset(v, 0, 45);
  v[4] = 102;
  // Tells the peer the code page of the strings. vscuGetIdentifyResp decodes with this byte, so it
  // has to match the code page given to Writer.
  v[5] = CP_ASCII;
  Writer wr(v, 45, vcap(s), CP_ASCII);
  // The two names are 14 and 16 bytes long: the first gets offset 0, the second offset 14, and the
  // verb comes to 45 + 30 = 75 bytes.
  wr.text(13, 15, "Virtual Server");
  wr.text(17, 19, "Virtual Platform");
  for (int at : {21, 23, 25, 27}) SetTwo(v + at, 1);
  memcpy(v + 29, s->capabilities, 16);
  hdrShort(v, vsv::IdentifyResp, wr.length());
  return e(s->sendVerb(v));
}

int DccVirtualServerCU::vscuSendSignOnResp(vssess* s) {
  Enter e("vscuSendSignOnResp");
  unsigned char* v = vbuf(s);
  if (!v) return e(RC_NO_MEMORY);
  Work w(34);
  if (!w.p) return e(RC_NO_MEMORY);
  memset(v, 0, 18);
  Writer wr(v, 18, vcap(s), peerCp(s));
  wr.text(4, 6, "null_platform");
  // vscuGetSignOnResp adds 50 to this byte, so the 0 reaches its caller as result 50.
  v[8] = 0;
  v[9] = 2;
  v[10] = 3;
  v[11] = 3;
  v[12] = 1;
  v[13] = 2;
  v[14] = 2;
  v[15] = 0;
  SetTwo(v + 16, 40);
  hdrShort(v, vsv::SignOnResp, wr.length());
  return e(s->sendVerb(v));
}

int DccVirtualServerCU::vscuSendSignOnEnhancedResp(vssess* s) {
  Enter e("vscuSendSignOnEnhancedResp");
  unsigned char* v = vbuf(s);
  if (!v) return e(RC_NO_MEMORY);
  // The cleared bytes count as values: byte 4 becomes result 50 in vscuGetSignOnEnhancedResp, and
  // the zero length at 7 makes the event vector empty.
  memset(v, 0, 29);
  SetFour(v + 9, 60000);
  SetTwo(v + 13, 0xFFFF);
  hdrShort(v, vsv::SignOnEResp, 29);
  return e(s->sendVerb(v));
}

int DccVirtualServerCU::vscuSendAuthResult(vssess* s) {
  Enter e("vscuSendAuthResult");
  unsigned char* v = vbuf(s);
  if (!v) return e(RC_NO_MEMORY);
  memset(v, 0, 12);
  v[11] = 1;
  hdrShort(v, vsv::AuthResult, 12);
  return e(s->sendVerb(v));
}

int DccVirtualServerCU::vscuSendAuthResultEx(vssess* s) {
  Enter e("vscuSendAuthResultEx");
  unsigned char* v = vbuf(s);
  if (!v) return e(RC_NO_MEMORY);
  memset(v, 0, 44);
  v[18] = 1;
  v[19] = 1;
  hdrShort(v, vsv::AuthResultEx, 44);
  return e(s->sendVerb(v));
}

int DccVirtualServerCU::vscuSendEndTxnResp(vssess* s, int reason) {
  Enter e("vscuSendEndTxnResp");
  unsigned char* v = vbuf(s);
  if (!v) return e(RC_NO_MEMORY);
  // Byte 4 is 1 for reason 0 and 2 for any other. All six bytes are written here or by hdrShort,
  // so no memset is needed.
  v[4] = reason == 0 ? 1 : 2;
  v[5] = (unsigned char)reason;
  hdrShort(v, vsv::EndTxn, 6);
  return e(s->sendVerb(v));
}

int DccVirtualServerCU::vscuSendObjectDescQryResp(vssess* s, const char* description, int length) {
  Enter e("vscuSendObjectDescQryResp");
  unsigned char* v = vbuf(s);
  if (!v) return e(RC_NO_MEMORY);
  if (length < 0 || !description) length = 0;
  // The short header's length field bounds the description too.
  if (38 + length > vcap(s) || 38 + length > 0xFFFF) return e(RC_INVALID_SESS_STATE);
  memset(v, 0, 38);
  SetTwo(v + 5, 0);
  SetTwo(v + 7, (uint16_t)length);
  SetTwo(v + 9, (uint16_t)length);  // the second string: empty, after the description
  SetTwo(v + 11, 0);
  if (length) memcpy(v + 38, description, length);
  hdrShort(v, vsv::ObjectDescQryResp, 38 + length);
  return e(s->sendVerb(v));
}

// Builds nothing: the complete verb, header included, has to be in the session's buffer before the
// call.
int DccVirtualServerCU::vscuSendObjectSetQueryResp(vssess* s) {
  Enter e("vscuSendObjectSetQueryResp");
  unsigned char* v = vbuf(s);
  if (!v) return e(RC_NO_MEMORY);
  return e(s->sendVerb(v));
}

int DccVirtualServerCU::vscuSendEndObjectNoQueryResp(vssess* s, int reason) {
  Enter e("vscuSendEndObjectNoQueryResp");
  unsigned char* v = vbuf(s);
  if (!v) return e(RC_NO_MEMORY);
  memset(v, 0, 29);
  v[12] = (unsigned char)reason;
  hdrExt(v, vsv::EndObjNoQryRestore, 29);
  return e(s->sendVerb(v));
}

int DccVirtualServerCU::vscuSendGetVolumeInfoRespVerb(vssess* s, int kind, int sequence) {
  Enter e("vscuSendGetVolumeInfoRespVerb");
  unsigned char* v = vbuf(s);
  if (!v) return e(RC_NO_MEMORY);
  memset(v, 0, 35);
  v[12] = 1;
  v[13] = (unsigned char)kind;
  v[14] = (unsigned char)sequence;
  hdrExt(v, vsv::GetVolumeInfo, 35);
  return e(s->sendVerb(v));
}

int DccVirtualServerCU::vscuSendQueryConfig(vssess* s) {
  Enter e("vscuSendQueryConfig");
  unsigned char* v = vbuf(s);
  if (!v) return e(RC_NO_MEMORY);
  memset(v, 0, 29);
  v[12] = 1;
  hdrExt(v, vsv::QueryConfig, 29);
  return e(s->sendVerb(v));
}

int DccVirtualServerCU::vscuSendGetClientInfo(vssess* s) {
  Enter e("vscuSendGetClientInfo");
  unsigned char* v = vbuf(s);
  if (!v) return e(RC_NO_MEMORY);
  memset(v, 0, 33);
  hdrExt(v, vsv::GetClientInfo, 33);
  return e(s->sendVerb(v));
}

// Bytes 0 to 41 are the fixed part. The four strings follow from 42 in the order platform,
// identity, owner, language, and vscuGetSignOn reads the same offsets.
int DccVirtualServerCU::vscuSendSignOn(vssess* s, int codePage, uint8_t level, uint8_t byte9, uint8_t idType,
                                       uint8_t byte19, uint8_t byte24, uint8_t byte25, const unsigned char* caps,
                                       const char* platform, const char* identity, const char* owner,
                                       const char* language) {
  Enter e("vscuSendSignOn");
  unsigned char* v = vbuf(s);
  if (!v) return e(RC_NO_MEMORY);
  Work w(202);
  if (!w.p) return e(RC_NO_MEMORY);
  memset(v, 0, 42);
  v[4] = level;
  v[9] = byte9;
  v[10] = idType;
  v[19] = byte19;
  v[24] = byte24;
  v[25] = byte25;
  // Bytes 24 and 25 are converted as text for idType 1 and sent as given for other types.
  if (idType == 1) cuConvertToServerCP(codePage, v + 24, 2);
  if (caps) memcpy(v + 26, caps, 16);
  // Upper-casing a copy leaves the caller's identity unchanged. With 202 given as both limits, at
  // most 201 bytes are kept.
  upperCut(identity, w.p, w.size, w.size);
  Writer wr(v, 42, vcap(s), codePage);
  wr.text(5, 7, platform);
  wr.text(11, 13, w.p);
  wr.text(15, 17, owner);
  wr.text(20, 22, language);
  // A string that did not fit stops the sign-on here, before the header is written and anything is
  // sent.
  if (!wr.ok) return e(RC_INVALID_SESS_STATE);
  TRACE(TR_VERBINFO, "vscuSendSignOn: Id Type:          %s(%d)\n", idType == 2 ? "Node" : "Admin", idType);
  TRACE(TR_VERBINFO, "vscuSendSignOn: Platform:         %s\n", platform ? platform : "");
  // w.p still holds unconverted text, since Writer converted only the copy in the verb.
  TRACE(TR_VERBINFO, "vscuSendSignOn: Id:               %s\n", w.p);
  TRACE(TR_VERBINFO, "vscuSendSignOn: Owner:            %s\n", owner ? owner : "");
  TRACE(TR_VERBINFO, "vscuSendSignOn: Language:         %s\n", language ? language : "");
  hdrShort(v, vsv::SignOn, wr.length());
  return e(s->sendVerb(v));
}

int DccVirtualServerCU::vscuSendSignOnEnhanced(vssess* s, int codePage, uint16_t w4, uint16_t w6, uint16_t w8,
                                               uint16_t w10, const char* name1, uint8_t byte16,
                                               const char* name2, uint16_t w21, uint16_t w23) {
  Enter e("vscuSendSignOnEnhanced");
  unsigned char* v = vbuf(s);
  if (!v) return e(RC_NO_MEMORY);
  Work w(117);
  if (!w.p) return e(RC_NO_MEMORY);
  memset(v, 0, 33);
  SetTwo(v + 4, w4);
  SetTwo(v + 6, w6);
  SetTwo(v + 8, w8);
  SetTwo(v + 10, w10);
  v[16] = byte16;
  SetTwo(v + 21, w21);
  SetTwo(v + 23, w23);
  upperCut(name2, w.p, w.size, w.size);
  Writer wr(v, 33, vcap(s), codePage);
  wr.text(12, 14, name1);
  wr.text(17, 19, w.p);
  if (!wr.ok) return e(RC_INVALID_SESS_STATE);
  hdrShort(v, vsv::SignOnEnhanced, wr.length());
  return e(s->sendVerb(v));
}

int DccVirtualServerCU::vscuSendSignOnAuth(vssess* s, const void* block1, int length1, const void* block2,
                                           int length2) {
  Enter e("vscuSendSignOnAuth");
  unsigned char* v = vbuf(s);
  if (!v) return e(RC_NO_MEMORY);
  memset(v, 0, 32);
  // Both blocks go out byte for byte, so no code page is given and convert is false. A null block
  // is sent with length 0.
  Writer wr(v, 32, vcap(s), 0);
  wr.put(4, 6, block1, block1 ? length1 : 0, false);
  wr.put(8, 10, block2, block2 ? length2 : 0, false);
  if (!wr.ok) return e(RC_INVALID_SESS_STATE);
  hdrShort(v, vsv::SignOnAuthEx, wr.length());
  return e(s->sendVerb(v));
}

int DccVirtualServerCU::vscuSendPSQryEnhanced(vssess* s, const char* name1, const char* name2) {
  Enter e("vscuSendPSQryEnhanced");
  unsigned char* v = vbuf(s);
  if (!v) return e(RC_NO_MEMORY);
  // Room for 64 double-byte characters and the terminator: the last character starts at 126, and
  // 126 + 2 is still below 129.
  char n1[2 * 64 + 1], n2[2 * 64 + 1];
  upperCut(name1, n1, sizeof n1, 64);
  upperCut(name2, n2, sizeof n2, 64);
  memset(v, 0, 37);
  v[12] = 1;
  Writer wr(v, 37, vcap(s), peerCp(s));
  wr.text(13, 15, n1);
  wr.text(17, 19, n2);
  hdrExt(v, vsv::PSQryEnhanced, wr.length());
  return e(s->sendVerb(v));
}

// ---------------------------------------------------------------- parsers

int DccVirtualServerCU::vscuGetIdentifyRequest(vssess* s, int receive) {
  return checkOnly(s, receive, vsv::Identify, "vscuGetIdentifyRequest");
}
int DccVirtualServerCU::vscuGetPingRequest(vssess* s, int receive) {
  return checkOnly(s, receive, vsv::Ping, "vscuGetPingRequest");
}
int DccVirtualServerCU::vscuGetBeginTxnRequest(vssess* s, int receive) {
  return checkOnly(s, receive, vsv::BeginTxn, "vscuGetBeginTxnRequest");
}
int DccVirtualServerCU::vscuGetObjectDescQryRequest(vssess* s, int receive) {
  return checkOnly(s, receive, vsv::ObjectDescQry, "vscuGetObjectDescQryRequest");
}
int DccVirtualServerCU::vscuGetObjectSetQueryRequest(vssess* s, int receive) {
  return checkOnly(s, receive, vsv::ObjectSetQuery, "vscuGetObjectSetQueryRequest");
}

// Common start of the parsers. It declares e, v and rc in the function and uses the parameters s
// and receive by name. Each failure returns from the function at once. It expands to several
// statements, so it cannot serve as the body of an if, and the semicolon after its use completes
// the last statement.
#define PARSE_START(fn, code)                    \
  Enter e(fn);                                   \
  unsigned char* v = vbuf(s);                    \
  if (!v) return e(RC_NO_MEMORY);                \
  int rc = receiveVerb(s, receive);              \
  if (rc != 0) return e(rc);                     \
  if ((rc = expectVerb(v, code, fn)) != 0) return e(rc)

int DccVirtualServerCU::vscuGetObjectNoQueryRestoreRequest(vssess* s, int receive, vsNqrRequest* out) {
  PARSE_START("vscuGetObjectNoQueryRestoreRequest", vsv::ObjNoQryRestore);
  // The fixed part has to be complete before its fields are read, as the buffer may hold bytes of
  // an older verb beyond the end of this one.
  if (verbLength(v) < 105) return e(RC_INVALID_SESS_STATE);
  Work w(VS_VERB_BUFFER_SIZE);
  if (!w.p) return e(RC_NO_MEMORY);
  int cp = peerCp(s);
  vsNqrRequest tmp;
  // Without out the verb is still checked in full, against a scratch object. With it, a string
  // that fails leaves the fields read before it already set.
  vsNqrRequest* o = out ? out : &tmp;
  if ((rc = getStr(v, 21, 23, 105, w, cp, &o->objectSetName)) != 0) return e(rc);
  if ((rc = getStr(v, 26, 28, 105, w, cp, &o->node)) != 0) return e(rc);
  if ((rc = getStr(v, 30, 32, 105, w, cp, &o->owner)) != 0) return e(rc);
  o->objType = v[34] == VS_OBJ_NQR_FILESDIRS ? VS_OBJ_ANY : v[34];
  struct {
    int o, l;
    DFccString* d;
  } names[] = {{35, 37, &o->fsName}, {39, 41, &o->hlName}, {43, 45, &o->llName}};
  for (auto& n : names) {
    if ((rc = getStr(v, n.o, n.l, 105, w, cp, n.d)) != 0) return e(rc);
    // the work buffer still holds the converted text
    if (GetTwo(v + n.l) != 0) {
      vsWildcardsFromWire(w.p);
      *n.d = w.p;
    }
  }
  o->lastRequested = v[64];
  return e(0);
}

int DccVirtualServerCU::vscuGetIdentifyResp(vssess* s, int receive, vsIdentifyResp* out) {
  PARSE_START("vscuGetIdentifyResp", vsv::IdentifyResp);
  if (verbLength(v) < 45) return e(RC_INVALID_SESS_STATE);
  Work w(141);
  if (!w.p) return e(RC_NO_MEMORY);
  vsIdentifyResp tmp;
  vsIdentifyResp* o = out ? out : &tmp;
  o->byte4 = v[4];
  o->codePage = v[5];
  memcpy(o->date, v + 6, 7);
  if ((rc = getStr(v, 13, 15, 45, w, v[5], &o->serverName)) != 0) return e(rc);
  if ((rc = getStr(v, 17, 19, 45, w, v[5], &o->platform)) != 0) return e(rc);
  for (int i = 0; i < 4; ++i) o->version[i] = GetTwo(v + 21 + 2 * i);
  memcpy(o->caps, v + 29, 16);
  return e(0);
}

int DccVirtualServerCU::vscuGetSignOn(vssess* s, int receive, int codePage, vsSignOn* out) {
  PARSE_START("vscuGetSignOn", vsv::SignOn);
  if (verbLength(v) < 42) return e(RC_INVALID_SESS_STATE);
  Work w(202);
  if (!w.p) return e(RC_NO_MEMORY);
  vsSignOn tmp;
  vsSignOn* o = out ? out : &tmp;
  o->level = v[4];
  if ((rc = getStr(v, 5, 7, 42, w, codePage, &o->platform)) != 0) return e(rc);
  o->byte9 = v[9];
  o->idType = v[10];
  if ((rc = getStr(v, 11, 13, 42, w, codePage, &o->identity)) != 0) return e(rc);
  if ((rc = getStr(v, 15, 17, 42, w, codePage, &o->owner)) != 0) return e(rc);
  o->byte19 = v[19];
  if ((rc = getStr(v, 20, 22, 42, w, codePage, &o->language)) != 0) return e(rc);
  // Converted in a copy, so the verb in the buffer stays as received and can be parsed again.
  unsigned char b[2] = {v[24], v[25]};
  cuConvertFromServerCP(codePage, b, 2);
  o->byte24 = b[0];
  o->byte25 = b[1];
  memcpy(o->caps, v + 26, 16);
  return e(0);
}

int DccVirtualServerCU::vscuGetSignOnEnhanced(vssess* s, int receive, int codePage, vsSignOnE* out) {
  PARSE_START("vscuGetSignOnEnhanced", vsv::SignOnEnhanced);
  if (verbLength(v) < 33) return e(RC_INVALID_SESS_STATE);
  Work w(117);
  if (!w.p) return e(RC_NO_MEMORY);
  vsSignOnE tmp;
  vsSignOnE* o = out ? out : &tmp;
  o->w4 = GetTwo(v + 4);
  o->w6 = GetTwo(v + 6);
  o->w8 = GetTwo(v + 8);
  o->w10 = GetTwo(v + 10);
  if ((rc = getStr(v, 12, 14, 33, w, codePage, &o->name1)) != 0) return e(rc);
  o->byte16 = v[16];
  if ((rc = getStr(v, 17, 19, 33, w, codePage, &o->name2)) != 0) return e(rc);
  o->w21 = GetTwo(v + 21);
  o->w23 = GetTwo(v + 23);
  return e(0);
}

int DccVirtualServerCU::vscuGetSignOnResp(vssess* s, int receive, int codePage, vsSignOnResp* out) {
  PARSE_START("vscuGetSignOnResp", vsv::SignOnResp);
  if (verbLength(v) < 18) return e(RC_INVALID_SESS_STATE);
  Work w(34);
  if (!w.p) return e(RC_NO_MEMORY);
  vsSignOnResp tmp;
  vsSignOnResp* o = out ? out : &tmp;
  if ((rc = getStr(v, 4, 6, 18, w, codePage, &o->platform)) != 0) return e(rc);
  // Results are offset by 50: byte 0 gives 50, byte 2 gives 52.
  o->result = v[8] + 50;
  memcpy(o->bytes9to15, v + 9, 7);
  o->objsPerTxn = GetTwo(v + 16);
  return e(0);
}

int DccVirtualServerCU::vscuGetSignOnEnhancedResp(vssess* s, int receive, vsSignOnEResp* out) {
  PARSE_START("vscuGetSignOnEnhancedResp", vsv::SignOnEResp);
  if (verbLength(v) < 29) return e(RC_INVALID_SESS_STATE);
  // Value-initialised so that eventVector is null and getBlock only checks the block's place. A
  // caller's own out must have eventVector set to a buffer or to null before the call, since the
  // pointer is read here.
  vsSignOnEResp tmp{};
  vsSignOnEResp* o = out ? out : &tmp;
  o->result = v[4] + 50;
  if ((rc = getBlock(v, 5, 7, 29, o->eventVector)) != 0) return e(rc);
  o->timeout = GetFour(v + 9);
  o->w13 = GetTwo(v + 13);
  o->w15 = GetTwo(v + 15);
  o->byte17 = v[17];
  return e(0);
}

// Takes the same steps as PARSE_START, except that a wrong verb is reported through
// TRACE_LOG_ERROR instead of TRACE. block1 and block2 may be null; their place in the verb is
// checked all the same.
int DccVirtualServerCU::vscuGetSignOnAuthEx(vssess* s, int receive, DFccBuffer* block1, DFccBuffer* block2) {
  Enter e("vscuGetSignOnAuthEx");
  unsigned char* v = vbuf(s);
  if (!v) return e(RC_NO_MEMORY);
  int rc = receiveVerb(s, receive);
  if (rc != 0) return e(rc);
  if (vsVerbCode(v) != vsv::SignOnAuthEx) {
    TRACE_LOG_ERROR(TR_SESSION, "vscuGetSignOnAuthEx: Out of sequence verb received. Verb # %hd: ", (short)v[2]);
    return e(RC_INVALID_SESS_STATE);
  }
  if (verbLength(v) < 32) return e(RC_INVALID_SESS_STATE);
  if ((rc = getBlock(v, 4, 6, 32, block1)) != 0) return e(rc);
  return e(getBlock(v, 8, 10, 32, block2));
}

// Turns a result byte of AuthResultEx into a return code: 1 becomes 0, 3 becomes 52 and 4 becomes
// 61. Any other byte, 0 and 2 included, becomes 137.
static int mapAuth(uint8_t b) {
  switch (b) {
    case 1: return 0;
    case 3: return 52;
    case 4: return 61;
    default: return 137;
  }
}

int DccVirtualServerCU::vscuGetAuthResultEx(vssess* s, int receive, vsAuthResultEx* out) {
  PARSE_START("vscuGetAuthResultEx", vsv::AuthResultEx);
  if (verbLength(v) < 44) return e(RC_INVALID_SESS_STATE);
  Work w(12);
  if (!w.p) return e(RC_NO_MEMORY);
  vsAuthResultEx tmp{};
  vsAuthResultEx* o = out ? out : &tmp;
  memcpy(o->value1, v + 4, 7);
  memcpy(o->value2, v + 11, 7);
  o->result1 = mapAuth(v[18]);
  o->result2 = mapAuth(v[19]);
  return e(getBlock(v, 20, 22, 44, o->data));
}

int DccVirtualServerCU::vscuGetConfirmNumResponse(vssess* s, int receive, int* yes) {
  PARSE_START("vscuGetConfirmNumResponse", vsv::ConfirmRespNum);
  if (verbLength(v) < 5) return e(RC_INVALID_SESS_STATE);
  // Any byte except 2 counts as yes. DccPvrSession::openVolume starts with yes = 0 and turns a no
  // into RC_ABORT_BY_USER.
  if (yes) *yes = v[4] != 2;
  return e(0);
}

int DccVirtualServerCU::vscuGetQueryConfigResp(vssess* s, int receive, vsQueryConfigResp* out) {
  PARSE_START("vscuGetQueryConfigResp", vsv::QueryConfigResp);
  if (verbLength(v) < 41) return e(RC_INVALID_SESS_STATE);
  int cp = peerCp(s);
  struct {
    int o, l;
    char* d;
  } f[] = {{13, 15, out ? out->address : nullptr}, {17, 19, out ? out->port : nullptr},
           {21, 23, out ? out->name3 : nullptr}};
  for (auto& x : f) {
    const unsigned char* t;
    int n;
    // At most 67 bytes pass, so that text and terminator fit the 68 of area; the target must have
    // room for the same 68. The check comes before the test of x.d and so applies without out as
    // well.
    if (strRef(v, x.o, x.l, 41, &t, &n) != 0 || n >= 68) return e(RC_INVALID_SESS_STATE);
    if (!x.d) continue;
    char area[68];
    if (n) memcpy(area, t, n);
    area[n] = 0;
    cuConvertFromServerCP(cp, area, n);
    memcpy(x.d, area, n + 1);
  }
  return e(0);
}

int DccVirtualServerCU::vscuGetGetClientInfoResp(vssess* s, int receive, DFccString* text) {
  PARSE_START("vscuGetGetClientInfoResp", vsv::GetClientInfoResp);
  if (verbLength(v) < 37) return e(RC_INVALID_SESS_STATE);
  Work w(32730);
  if (!w.p) return e(RC_NO_MEMORY);
  return e(getStr(v, 13, 15, 37, w, peerCp(s), text));
}

int DccVirtualServerCU::vscuGetGetVolumeInfoResp(vssess* s, int receive, int* devClass, DFccString* volName) {
  PARSE_START("vscuGetGetVolumeInfoResp", vsv::GetVolumeInfoResp);
  if (verbLength(v) < 38) return e(RC_INVALID_SESS_STATE);
  // Classes 2 to 7 pass and another byte falls back to 1, so 3 stays 3 while 0 or 9 becomes 1.
  if (devClass) *devClass = v[13] >= 2 && v[13] <= 7 ? v[13] : 1;
  // The name goes to the 1,280-byte buffer of the volume object: a longer
  // one is refused here.
  Work w(1280);
  if (!w.p) return e(RC_NO_MEMORY);
  return e(getStr(v, 14, 16, 38, w, peerCp(s), volName));
}

int DccVirtualServerCU::vscuGetPSQry(vssess* s, int receive, DFccString* name) {
  PARSE_START("vscuGetPSQry", vsv::PSQry);
  if (verbLength(v) < 8) return e(RC_INVALID_SESS_STATE);
  Work w(VS_VERB_BUFFER_SIZE);
  if (!w.p) return e(RC_NO_MEMORY);
  return e(getStr(v, 4, 6, 8, w, peerCp(s), name));
}

int DccVirtualServerCU::vscuGetPSQryResp(vssess* s, int receive, DFccBuffer* out) {
  PARSE_START("vscuGetPSQryResp", vsv::PSQryResp);
  if (verbLength(v) < 8) return e(RC_INVALID_SESS_STATE);
  return e(getBlock(v, 4, 6, 8, out));
}

int DccVirtualServerCU::vscuReadMCFromVerb(const unsigned char* verb, uint32_t* mc, uint32_t* cg) {
  uint32_t code = vsVerbCode(verb);
  uint32_t m = 0, c = 0;
  const char* name = code == vsv::ArchIns ? "VB_ArchIns"
                     : code == vsv::BackIns ? "VB_BackIns"
                     : code == vsv::BackInsEnhanced ? "VB_BackInsEnhanced"
                                                  : nullptr;
  // The last field read ends at 21 + 4 = 25. A shorter verb or another code leaves both values at
  // 0, and the method returns 0 either way, so a caller has to look at the values and not at the
  // return code.
  if (name && verbLength(verb) >= 25) {
    m = GetFour(verb + 21);
    c = GetFour(verb + 17);
    TRACE(TR_VERBINFO, "vscuReadMCFromVerb:%s verb has mc=%d cg=%d.\n", name, (int)m, (int)c);
  } else {
    TRACE(TR_VERBINFO, "vscuReadMCFromVerb:Error Do not know verb %d. Set mc=%d cg=%d.\n", (int)code, 0, 0);
  }
  if (mc) *mc = m;
  if (cg) *cg = c;
  return 0;
}
