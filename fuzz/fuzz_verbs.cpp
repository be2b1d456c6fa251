// Verbs arrive from the network: the framing and every sign-on reader, on
// both sides of the conversation, must take any bytes without reading or
// writing outside what arrived.
#include <cstdint>
#include <cstring>
#include <vector>
#include "bxmem.h"
#include "commobj.h"
#include "des.h"
#include "mempool.h"
#include "optblock.h"
#include "scriptcomm.h"
#include "sess.h"
#include "verbs.h"
#include "verbs_signon.h"

namespace {

volatile unsigned gSink;

// Touches every byte a reader hands back, so that a text outside the verb
// shows at once.
unsigned sink(const vbText& t) {
  unsigned sum = 0;
  for (uint32_t i = 0; i < t.len; ++i) sum += (unsigned char)t.ptr[i];
  char copy[66];
  vbTextCopy(t, CP_EBCDIC, copy, sizeof copy);
  return sum + (unsigned char)copy[0];
}

void readAll(const uint8_t* data, size_t size) {
  unsigned sum = 0;
  verbFrame f;
  vbFrameParse(data, size, VERB_BUF_SIZE, &f);

  vbIdentifyResp ir;
  if (vbReadIdentifyResp(data, size, &ir) == 0) sum += sink(ir.serverName) + sink(ir.serverType);
  vbSignOn so;
  if (vbReadSignOn(data, size, &so) == 0) sum += sink(so.platform) + sink(so.node) + sink(so.owner) + sink(so.language);
  vbSignOnEnhanced se;
  if (vbReadSignOnEnhanced(data, size, &se) == 0) sum += sink(se.osVersion) + sink(se.secondId);
  vbSignOnResp sr;
  if (vbReadSignOnResp(data, size, &sr) == 0) sum += sink(sr.serverText);
  vbSignOnEResp er;
  if (vbReadSignOnEResp(data, size, &er) == 0) sum += sink(er.eventVector);
  vbText a, b;
  if (vbReadSignOnAuth(data, size, &a) == 0) sum += sink(a);
  if (vbReadSignOnAuthEx(data, size, &a, &b) == 0) sum += sink(a) + sink(b);
  uint8_t version;
  if (vbReadGetClientInfoResp(data, size, &version, &a) == 0) sum += sink(a);
  vbAuthResult ar;
  sum += (unsigned)vbReadAuthResult(data, size, &ar);
  vbAuthResultEx ax;
  if (vbReadAuthResultEx(data, size, &ax) == 0) sum += sink(ax.block);
  if (vbReadVerUpd(data, size, &a, &b) == 0) {
    const unsigned char key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    char pw[65];
    vbDecodeVerUpdPassword(a, CP_EBCDIC, 1, key, pw, sizeof pw);
    vbDecodeVerUpdPassword(b, CP_ASCII, 0, key, pw, sizeof pw);
    sum += sink(a) + sink(b);
  }
  vbTimeQryResp tr;
  sum += (unsigned)vbReadTimeQryResp(data, size, &tr);
  sum += (unsigned)vbReadIdentify(data, size) + (unsigned)vbReadPing(data, size) +
         (unsigned)vbReadTimeQry(data, size) + (unsigned)vbReadSignOff(data, size) +
         (unsigned)vbReadGetClientInfo(data, size);

  // The password spans of the bytes as a verb to be sent (a relayed verb
  // came from a peer): each lies within what is there.
  vbSpan spans[VB_MAX_SECRET_SPANS];
  const uint32_t avail = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)size;
  const int n = vbSecretSpans(data, avail, spans, VB_MAX_SECRET_SPANS);
  for (int i = 0; i < n; ++i) {
    if ((uint64_t)spans[i].offset + spans[i].length > size) __builtin_trap();
    for (uint32_t k = 0; k < spans[i].length; ++k) sum += data[spans[i].offset + k];
  }

  // The object-name rule on whatever references the verb carries.
  vbReader r;
  if (vbrOpen(&r, data, size) == 0) {
    vbText hl, ll;
    if (vbrObjName(&r, 4, 8, 12, 1, &hl, &ll) == 0) sum += sink(hl) + sink(ll);
  }
  gSink = sum;
}

// The client's readers, each on a session whose scripted connection
// delivers the bytes: the session's framing checks run first.
void readOnSession(const uint8_t* data, size_t size) {
  static optionBlock options{};
  static scriptComm script;
  static sess* s = [] {
    sess* x = new_SessObj(&options);
    x->sessSetUShort(x, SA_COMMMETHOD, COMM_SCRIPTED);
    scriptCommAttach(x->sessGetCommObj(x), &script);
    x->sessInit(x);
    return x;
  }();
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (int reader = 0; reader < 10; ++reader) {
    script.written.clear();
    script.sent.clear();
    script.sends.clear();
    script.input = input;
    if (!s->sessIsSignedOn(s)) {
      if (s->sessIsTransErr(s)) s->sessInit(s);
      s->sessSetUShort(s, SA_COMMMETHOD, COMM_SCRIPTED);
      if (s->sessOpen(s) != 0) continue;
    }
    unsigned char b1[64], b2[64], block[128];
    uint32_t l1 = sizeof b1, l2 = sizeof b2, lb = sizeof block;
    int r1, r2;
    DateTime d1, d2;
    switch (reader) {
      case 0: cuIdentifyResp(s); break;
      case 1: cuSignOnResp(s); break;
      case 2: cuSignOnEResp(s); break;
      case 3:
        s->sessSetUShort(s, SA_COMMMETHOD, COMM_METHOD_QVTEM);
        cuGetSignOnAuth(s, b1, &l1, b2, &l2);
        break;
      case 4: cuAuthResult(s, &d1); break;
      case 5:
        s->sessSetUChar(s, SA_AUTHENTICATION, 0);
        cuAuthResultEx(s, &r1, &r2, &d1, &d2, block, &lb);
        break;
      case 6:
        s->sessSetUChar(s, SA_AUTHENTICATION, 1);
        cuAuthResultEx(s, &r1, &r2, &d1, &d2, nullptr, nullptr);
        break;
      case 7: cuTimeQryResp(s, &d1, &d2); break;
      case 8: cuPing(s); break;
      case 9: {
        char pw[] = "NEWPW";
        s->sessSetPassword(s, "OLDPW");
        cuVerUpd(s, pw, 1);
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    bxmemInit();
    mpInit();
    desInstallSeam();
    return true;
  }();
  (void)ready;
  // An exactly sized copy: a read one byte past the verb is caught.
  std::vector<uint8_t> verb(data, data + size);
  readAll(verb.data(), verb.size());
  readOnSession(data, size);
  return 0;
}
