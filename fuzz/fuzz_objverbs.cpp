// The verbs of the object conversation arrive from the network: every
// reader of the transaction, backup, archive, query, file-space, restore,
// retrieve, option, event-log, policy-set and schedule verbs, on both sides
// of the conversation, and the server's attribute record, must take any
// bytes without reading or writing outside what arrived.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include "bxmem.h"
#include "fioattrib.h"
#include "fspecseam.h"
#include "mempool.h"
#include "optblock.h"
#include "scriptcomm.h"
#include "sess.h"
#include "verbs.h"
#include "verbs_archive.h"
#include "verbs_auth.h"
#include "verbs_backup.h"
#include "verbs_fs.h"
#include "verbs_objdata.h"
#include "verbs_objset.h"
#include "verbs_opt.h"
#include "verbs_query.h"
#include "verbs_restore.h"
#include "verbs_rtrv.h"
#include "verbs_sched.h"
#include "verbs_txn.h"

namespace {

// Sends each input down two routes. readCodec hands the raw bytes to the vbRead functions and the
// attribute-record parsers directly, while readOnSession delivers them through a scripted
// connection to sixteen readers that work on a session. Texts found by the codec are summed byte
// by byte and end in gSink, a volatile, so the compiler can't drop the reads and a field reaching
// outside the verb is really touched. The callbacks trans and mask are installed once, before
// either route runs; the session and its script also live on between inputs.
volatile unsigned gSink;

// Goes by the length and not by a terminator, so a text whose length runs past the verb is read
// there. A null pointer gives 0 whatever the length; the text "AB" gives 65 + 66 = 131.
unsigned sink(const vbText& t) {
  unsigned sum = 0;
  if (!t.ptr) return 0;
  for (uint32_t i = 0; i < t.len; ++i) sum += (unsigned char)t.ptr[i];
  return sum;
}

// The dependent part taken as the file layer does, within its size.
void trans(const uint8_t*, fioAttrib* attr, const uint8_t* dep, uint32_t depLen) {
  // Cleared in full first, so a dependent part shorter than the array is followed by zeros and not
  // by bytes of an earlier record.
  std::memset(attr->dep, 0, sizeof attr->dep);
  std::memcpy(attr->dep, dep, depLen < sizeof attr->dep ? depLen : sizeof attr->dep);
}
// Leaves the name as it was. The name must be terminated, as the second loop stops only at its
// NUL.
void mask(char* name, const uint8_t* m, size_t length) {
  // Touch every mask byte and the name.
  unsigned sum = 0;
  for (size_t i = 0; i < length; ++i) sum += m[i];
  for (char* p = name; *p; ++p) sum += (unsigned char)*p;
  gSink = sum;
}

// Every reader gets the same bytes, whatever verb they claim to be, so most calls test the
// refusal. The result structures start uninitialised: their fields may be read only after their
// reader returned 0, and a new reader added here must keep to that.
void readCodec(const uint8_t* data, size_t size) {
  unsigned sum = 0;
  vbBeginTxnEnhanced bte;
  vbEndTxn et;
  vbEndTxnEnhanced ete;
  uint8_t a, b;
  uint16_t c;
  // Only the return codes are summed here; what the readers store in their out parameters is not
  // looked at.
  sum += vbReadBeginTxn(data, size) + vbReadBeginTxnEnhanced(data, size, &bte) + vbReadEndTxn(data, size, &et) +
         vbReadEndTxnEnhanced(data, size, &ete) + vbReadConfirm(data, size) + vbReadConfirmResp(data, size, &a) +
         vbReadConfirmRespNum(data, size, &a, &c) + vbReadMediaMountResp(data, size, &a) +
         vbReadEndTxnResp(data, size, &a, &b);

  vbBackActiveQry baq;
  sum += vbReadBackActiveQry(data, size, &baq);
  vbBackDel bd;
  if (vbReadBackDel(data, size, &bd) == 0) sum += sink(bd.name.hl) + sink(bd.name.ll);
  vbBackIns bi;
  if (vbReadBackIns(data, size, &bi) == 0) sum += sink(bi.name.hl) + sink(bi.name.ll) + sink(bi.owner) + sink(bi.attr);
  if (vbReadBackInsEnhanced(data, size, &bi) == 0) {
    sum += sink(bi.name.ll) + sink(bi.attr);
    // Index 31 is the 32nd byte, so a group leader accepted with fewer bytes left in the verb is
    // read past its end.
    if (bi.groupLeader) sum += bi.groupLeader[31];
  }
  vbBackRebind br;
  if (vbReadBackRebind(data, size, &br) == 0) sum += sink(br.name.hl);
  vbBackUpd bu;
  if (vbReadBackUpd(data, size, &bu) == 0) sum += sink(bu.owner) + sink(bu.attr) + sink(bu.name.ll);
  vbBackRename bn;
  if (vbReadBackRename(data, size, &bn) == 0) sum += sink(bn.oldName.ll) + sink(bn.newName.hl);
  vbBackQry bq;
  if (vbReadBackQry(data, size, &bq) == 0) sum += sink(bq.node) + sink(bq.owner) + sink(bq.name.ll);
  if (vbReadBackQryEnhanced3(data, size, &bq) == 0) sum += sink(bq.node) + sink(bq.name.hl);
  vbPITReconQry pq;
  if (vbReadPITReconQry(data, size, &pq) == 0) sum += sink(pq.node);
  vbGroupHandler gh;
  sum += vbReadGroupHandler(data, size, &gh);

  vbArchDel ad;
  sum += vbReadArchDel(data, size, &ad);
  vbArchIns ai;
  if (vbReadArchIns(data, size, &ai) == 0) sum += sink(ai.description) + sink(ai.attr) + sink(ai.name.ll);
  vbArchQry aq;
  if (vbReadArchQry(data, size, &aq) == 0) sum += sink(aq.description) + sink(aq.owner) + sink(aq.name.hl);
  vbArchUpd au;
  if (vbReadArchUpd(data, size, &au) == 0) sum += sink(au.description) + sink(au.attr) + sink(au.second);

  vbObjAnswer oa;
  if (vbReadObjAnswer(data, size, &oa) == 0) {
    sum += sink(oa.hl) + sink(oa.ll) + sink(oa.tracedText) + sink(oa.description) + sink(oa.baseAttr);
    // Zeroed because attribType is passed on below even if cuGetObjAttribs refuses the record and
    // sets nothing.
    fioAttrib attr{};
    srvAttribLayout l;
    const auto* rec = reinterpret_cast<const unsigned char*>(oa.attr.ptr);
    // Only the layout depends on this result; the two calls that follow get the record even when
    // the parse fails, so each has to check the length itself.
    if (cuParseSrvAttrib(rec, oa.attr.len, ctCLBackup, &l) == 0) sum += l.depLen;
    cuGetObjAttribs(&attr, rec, oa.attr.len);
    // The answer's names can be longer than these buffers, so the copies have to respect the 64
    // bytes they are given.
    char hl[64], ll[64];
    vbTextCopy(oa.hl, CP_ASCII, hl, sizeof hl);
    vbTextCopy(oa.ll, CP_ASCII, ll, sizeof ll);
    cuGetAttrNames(rec, oa.attr.len, hl, sizeof hl, ll, sizeof ll, attr.attribType);
  }
  // The whole input as an attribute record, too.
  {
    // Here no verb reader has checked anything beforehand, so the record's own length is all the
    // parsers have to go by.
    fioAttrib attr{};
    cuGetObjAttribs(&attr, data, (uint32_t)size);
    // Each name takes 5 of the 8 bytes with its terminator, which leaves room for 3 more
    // characters: a name that grows further must be cut or refused.
    char hl[8] = "\\ABC", ll[8] = "\\DEF";
    cuGetAttrNames(data, (uint32_t)size, hl, sizeof hl, ll, sizeof ll, 22);
    sum += attr.dep[0];
  }

  vbFSAdd fa;
  if (vbReadFSAdd(data, size, &fa) == 0) sum += sink(fa.name) + sink(fa.type) + sink(fa.info);
  vbFSDel fd;
  sum += vbReadFSDel(data, size, &fd);
  vbFSUpd fu;
  if (vbReadFSUpd(data, size, &fu) == 0) sum += sink(fu.text1) + sink(fu.text2) + sink(fu.info);
  vbFSQry fq;
  if (vbReadFSQry(data, size, &fq) == 0) sum += sink(fq.node) + sink(fq.pattern);
  vbFSQryResp fr;
  if (vbReadFSQryResp(data, size, &fr) == 0) sum += sink(fr.name) + sink(fr.type) + sink(fr.info);

  vbNoQueryRestore nq;
  if (vbReadNoQueryRestore(data, size, &nq) == 0) sum += sink(nq.hl) + sink(nq.ll) + sink(nq.block) + sink(nq.owner);
  vbObjNoQryRestore on;
  if (vbReadObjNoQryRestore(data, size, &on) == 0) sum += sink(on.setNode) + sink(on.fsName) + sink(on.ll);
  vbRestoreQry rq;
  if (vbReadRestoreQry(data, size, &rq) == 0) sum += sink(rq.node) + sink(rq.owner);
  vbRestoreQryResp rr;
  if (vbReadRestoreQryResp(data, size, &rr) == 0) sum += sink(rr.node) + sink(rr.owner) + sink(rr.block);
  vbCancelRestore cr;
  sum += vbReadCancelRestore(data, size, &cr);
  vbGetVolumeInfo gv;
  sum += vbReadGetVolumeInfo(data, size, &gv);
  vbGetVolumeInfoResp gvr;
  if (vbReadGetVolumeInfoResp(data, size, &gvr) == 0) sum += sink(gvr.volumeName);
  vbObjectInsNorm oin;
  if (vbReadObjectInsNorm(data, size, &oin) == 0)
    sum += sink(oin.fsName) + sink(oin.ins.ins.name.hl) + sink(oin.ins.ins.name.ll) + sink(oin.ins.ins.attr) +
           sink(oin.ins.ins.owner);
  vbMigrInsNorm min;
  if (vbReadMigrInsNorm(data, size, &min) == 0) sum += sink(min.path) + sink(min.attr);

  vbObjRtrv ort;
  // The count comes from the verb, so a count accepted without the bytes to back it makes a later
  // vbObjRtrvId read past the end.
  if (vbReadObjRtrv(data, size, &ort) == 0)
    for (uint32_t i = 0; i < ort.count; ++i) sum += vbObjRtrvId(ort, i).low;
  // Both are used again by the single-text readers further down; each use follows a success of its
  // own reader, so no text left by an earlier one is summed.
  vbText t1, t2;
  if (vbReadOpenReg(data, size, &t1, &t2) == 0) sum += sink(t1) + sink(t2);

  sum += vbReadOptQry(data, size);
  if (vbReadOptQryResp(data, size, &t1) == 0) sum += sink(t1);
  vbEventLog ev;
  if (vbReadEventLog(data, size, &ev) == 0) sum += sink(ev.inserts) + sink(ev.text);

  if (vbReadPSQry(data, size, &t1) == 0) sum += sink(t1);
  if (vbReadPSQryResp(data, size, &t1) == 0) sum += sink(t1);
  vbCSQryPending qp;
  if (vbReadCSQryPending(data, size, &qp) == 0) sum += sink(qp.node) + sink(qp.first) + sink(qp.second);
  vbCSQryPendResp pr;
  if (vbReadCSQryPendResp(data, size, &pr) == 0) sum += sink(pr.name) + sink(pr.options) + sink(pr.objects);
  vbCSStartOp so;
  if (vbReadCSStartOp(data, size, &so) == 0) sum += sink(so.node) + sink(so.schedule);
  if (vbReadCSResults(data, size, &so) == 0) sum += sink(so.schedule);
  if (vbReadCSQrySchedules(data, size, &t1) == 0) sum += sink(t1);
  vbCSQrySchedResp sr;
  if (vbReadCSQrySchedResp(data, size, &sr) == 0) sum += sink(sr.name) + sink(sr.description) + sink(sr.objects);
  if (vbReadServerPrompt(data, size, &t1) == 0) sum += sink(t1);
  vbObjectSetQuery osq;
  if (vbReadObjectSetQuery(data, size, &osq) == 0) sum += sink(osq.node) + sink(osq.owner) + sink(osq.setName) + sink(osq.descr);
  vbObjectSetInsNorm osi;
  if (vbReadObjectSetInsNorm(data, size, &osi) == 0)
    sum += sink(osi.node) + sink(osi.domain) + sink(osi.setName) + sink(osi.fsNameList) + sink(osi.descr) +
           sink(osi.command) + sink(osi.langAttr);
  vbAuthDef adef;
  if (vbReadAuthDef(data, size, &adef) == 0) sum += sink(adef.node) + sink(adef.user) + sink(adef.hl) + sink(adef.ll);
  uint32_t ruleId = 0;
  sum += vbReadAuthDel(data, size, &ruleId);
  vbAuthQryResp arule;
  if (vbReadAuthQryResp(data, size, &arule) == 0) sum += sink(arule.node) + sink(arule.user) + sink(arule.hl) + sink(arule.ll);
  // One store at the end is enough, since every sum above feeds into it.
  gSink = sum;
}

// The client's readers on a session whose scripted connection delivers
// the bytes: the session's framing checks run first.
void readOnSession(const uint8_t* data, size_t size) {
  // The order of these statics matters: the session's initialiser uses options and script, so both
  // must exist before it runs. It also picks the scripted method and attaches the script before
  // sessInit.
  static optionBlock options{};
  static scriptComm script;
  static sess* s = [] {
    sess* x = new_SessObj(&options);
    x->sessSetUShort(x, SA_COMMMETHOD, COMM_SCRIPTED);
    scriptCommAttach(x->sessGetCommObj(x), &script);
    x->sessInit(x);
    x->sessSetStr(x, SA_NODENAME, "NODE1");
    return x;
  }();
  // Built with an explicit size, so NUL bytes in the input stay part of the stream.
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Each reader gets the whole input again from its first byte, whatever the one before it
  // consumed. The session itself is shared, so its state does carry over from reader to reader.
  for (int reader = 0; reader < 16; ++reader) {
    script.written.clear();
    script.sent.clear();
    script.sends.clear();
    // Set ahead of the sign-on check, so whatever sessOpen reads comes from the input too, and the
    // reader below gets what is left.
    script.input = input;
    if (!s->sessIsSignedOn(s)) {
      // An earlier reader may have left the session in a transmission error, which is cleared by
      // sessInit before the session is opened again. If opening fails, only this reader is
      // skipped; the next one tries again with a fresh copy of the input.
      if (s->sessIsTransErr(s)) s->sessInit(s);
      s->sessSetUShort(s, SA_COMMMETHOD, COMM_SCRIPTED);
      if (s->sessOpen(s) != 0) continue;
    }
    // Kept small, so that long texts from the stream run into the sizes passed along. Nothing
    // reads these results afterwards, and return codes are ignored: any answer will do as long as
    // memory is respected.
    char hl[64], ll[64], desc[32], name[32], type[16];
    uint32_t fsID;
    fioAttrib attr, base;
    sAttr facts;
    uint8_t state, info[8], delim, vote = 1, reason = 0;
    uint16_t len16, cp;
    DateTime d1, d2, d3;
    const unsigned char* p;
    restartEntry entry;
    schedRecord rec;
    schedListRecord list;
    switch (reader) {
      case 0: cuBackQryResp(s, &fsID, hl, sizeof hl, ll, sizeof ll, &attr, &base, &facts); break;
      case 1: cuArchQryResp(s, &fsID, hl, sizeof hl, ll, sizeof ll, &attr, &facts, desc, sizeof desc); break;
      case 2: cuPITReconQryResp(s, &fsID, hl, sizeof hl, ll, sizeof ll, &attr, &base, &facts, &state); break;
      case 3:
        cuFSQryResp(s, name, sizeof name, &fsID, type, sizeof type, info, &len16, &delim, &cp, &d1, &d2, &d3);
        break;
      case 4: cuRestoreQryResp(s, name, sizeof name, desc, sizeof desc, &entry, &p, &len16); break;
      case 5: cuGetOptQryResp(s, &p, &len16); break;
      case 6: cuGetPSQryResp(s, &p, &len16); break;
      case 7: GetSchedCmd(s, &rec, SCHED_QUERY_SPECIFIC, "1501", "host"); break;
      case 8: cuCSQrySchedResp(s, &list); break;
      case 9: cuGetServerPrompt(s); break;
      case 10: cuWaitEndTxn(s); break;
      case 11:
        // Set on the shared session before the wait; no other case here sets it back.
        s->sessSetULong(s, SA_NOQUERYRESTORE, 1);
        cuWaitEndNoQueryRestore(s);
        break;
      case 12: cuEndTxn(s, &vote, &reason); break;
      case 13: cuConfirm(s); break;
      case 14: {
        cuAuthRule rule;
        cuAuthQryResp(s, &rule);
        break;
      }
      case 15: {
        char small[8];
        // Three texts share the same eight bytes. They overwrite one another, which does no harm
        // because only the bounds matter, and even a short name tests the size limit.
        cuObjectSetBuffers b{small, sizeof small, small, sizeof small, small, sizeof small, name, sizeof name,
                             hl, sizeof hl, desc, sizeof desc, ll, sizeof ll, type, sizeof type};
        cuObjectSetQryResp(s, &b, &state, &delim, &fsID, &d1);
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
    // Zeroed, so any callback other than the two set below stays null.
    fspecVerbOps ops{};
    ops.transSrvAttribDep = trans;
    ops.applyCaseMask = mask;
    fspecVerbSeamInstall(&ops);
    return true;
  }();
  (void)ready;
  // An exactly sized copy: a read one byte past the verb is caught.
  std::vector<uint8_t> verb(data, data + size);
  // An empty input is passed on as well: the readers then get size 0 and a pointer that may be
  // null, and must refuse before reading a header.
  readCodec(verb.data(), verb.size());
  // The drain loops read until an ending verb: feed a bounded stream.
  if (size <= 65536) readOnSession(data, size);
  return 0;
}
