// Test support for the restore units: a session over the scripted method,
// a restore context whose status messages are recorded (and answered from
// a script), the server's answers built with the client's codec, and a
// stand-in data path that writes each object's bytes (after a one-byte
// header) to its destination on the simulated host.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include "byteorder.h"
#include "encrypt.h"
#include "fiotest.h"
#include "fioattr.h"
#include "fspec.h"
#include "optblock.h"
#include "rcontext.h"
#include "rlink.h"
#include "rquery.h"
#include "scriptcomm.h"
#include "sess.h"
#include "verbs.h"
#include "verbs_objdata.h"
#include "verbs_query.h"
#include "verbs_restore.h"
#include "verbs_txn.h"

namespace rtest {

using Bytes = std::vector<unsigned char>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A server attribute record of the new layout around a dependent part.
inline Bytes srvRecord(uint64_t size, uint16_t objType, const uint8_t* dep = nullptr) {
  Bytes r = {6, 0, 19, 0, FIO_ATTRIB_DEP_SIZE, 22, 27, 1};
  // The two loops together write the size most significant byte first: 0x0102 becomes six zero
  // bytes, then 1 and 2.
  for (int i = 7; i >= 4; i--) r.push_back((uint8_t)(size >> (8 * i)));
  for (int i = 3; i >= 0; i--) r.push_back((uint8_t)(size >> (8 * i)));
  r.push_back((uint8_t)(objType >> 8));
  r.push_back((uint8_t)objType);
  r.push_back(0);
  Bytes d(FIO_ATTRIB_DEP_SIZE, 0);
  // A given dep must hold at least FIO_ATTRIB_DEP_SIZE bytes, since that many are copied whatever
  // it contains. Without one the part is zero but for its first byte.
  if (dep) memcpy(d.data(), dep, FIO_ATTRIB_DEP_SIZE);
  else d[0] = 6;
  r.insert(r.end(), d.begin(), d.end());
  return r;
}

// The fields a test may vary in one query answer; the rest keep defaults that already make a
// complete answer. An empty attr lets backAnswer build the attribute record itself.
struct Answer {
  uint32_t fsID = 1;
  uint8_t objType = 1;
  std::string hl, ll;
  uint64_t id = 1;
  uint32_t order[5] = {0, 0, 0, 1, 1};
  DateTime ins{};
  Bytes attr;
  uint8_t state = 1;
};

// Hands fn a buffer of room bytes and cuts it to the length fn reports. A nonzero result fails the
// test without stopping it, and the bytes are still returned, none of them if fn left the length
// at 0.
inline Bytes build(std::function<int(unsigned char*, uint32_t, uint32_t*)> fn, uint32_t room = 70000) {
  Bytes b(room);
  uint32_t len = 0;
  EXPECT_EQ(fn(b.data(), room, &len), 0);
  b.resize(len);
  return b;
}

// The vbText fields only point into a and into the local attribute record. Both outlive the
// encoding, because build runs the lambda before this function returns.
inline Bytes backAnswer(const Answer& a, uint32_t code = VB_BackQryRespEnhanced3) {
  vbObjAnswer o{};
  o.code = code;
  o.fsID = a.fsID;
  o.objType = a.objType;
  o.hl = vbText{a.hl.c_str(), (uint32_t)a.hl.size()};
  o.ll = vbText{a.ll.c_str(), (uint32_t)a.ll.size()};
  // The 64-bit id travels as two words: 0x100000002 gives high 1 and low 2.
  o.idHigh = (uint32_t)(a.id >> 32);
  o.idLow = (uint32_t)a.id;
  memcpy(o.order, a.order, sizeof o.order);
  o.insDate = a.ins;
  o.versionState = a.state;
  // The default record says 3 bytes, so a test that relies on it should send three bytes of
  // content if the sizes are to agree.
  Bytes attr = a.attr.empty() ? srvRecord(3, a.objType == 2 ? FIO_OBJTYPE_DIR : FIO_OBJTYPE_FILE) : a.attr;
  o.attr = vbText{(const char*)attr.data(), (uint32_t)attr.size()};
  o.description = vbText{"", 0};
  o.tracedText = vbText{"", 0};
  return build([&](unsigned char* b, uint32_t r, uint32_t* l) { return vbBuildObjAnswer(b, r, 0, code, &o, l); });
}
// rpReceiveObjects takes vote 2 as an abort and returns the reason as its result; with another
// vote the reason is not looked at.
inline Bytes endTxn(uint8_t vote, uint8_t reason) {
  vbEndTxn e{vote, reason};
  return build([&](unsigned char* b, uint32_t r, uint32_t* l) { return vbBuildEndTxn(b, r, &e, l); });
}
inline Bytes beginObj(uint64_t id) {
  vbObjDataId d{(uint32_t)(id >> 32), (uint32_t)id};
  return build([&](unsigned char* b, uint32_t r, uint32_t* l) { return vbBuildBeginObjData(b, r, &d, l); });
}
inline Bytes endObj(uint64_t id, uint8_t status) {
  vbEndObjData d{(uint32_t)(id >> 32), (uint32_t)id, status};
  return build([&](unsigned char* b, uint32_t r, uint32_t* l) { return vbBuildEndObjData(b, r, &d, l); });
}
// A data verb with the old one-byte header (0: not compressed) in front.
inline Bytes data(const std::string& bytes, bool header = true) {
  // FakeData::write strips one byte from the first data verb of an object only, so later verbs of
  // the same object must be built with header false or a stray zero ends up in the content.
  std::string p = header ? std::string(1, '\0') + bytes : bytes;
  return build(
      [&](unsigned char* b, uint32_t r, uint32_t* l) { return vbBuildData(b, r, p.data(), (uint32_t)p.size(), false, l); });
}
// A complete object in a single data verb, ended with status 0. A test of several verbs or of
// another status joins the parts with cat.
inline Bytes object(uint64_t id, const std::string& bytes) { return cat({beginObj(id), data(bytes), endObj(id, 0)}); }
inline Bytes insNorm(const std::string& hl, const std::string& ll, uint8_t objType, const Bytes& attr, uint32_t fsID = 1) {
  vbBackInsNorm in{};
  in.ins.fsID = fsID;
  in.ins.objType = objType;
  in.ins.name.hl = vbText{hl.c_str(), (uint32_t)hl.size()};
  in.ins.name.ll = vbText{ll.c_str(), (uint32_t)ll.size()};
  in.ins.name.delimiter = '\\';
  in.ins.owner = vbText{"", 0};
  in.ins.attr = vbText{(const char*)attr.data(), (uint32_t)attr.size()};
  return build([&](unsigned char* b, uint32_t r, uint32_t* l) { return vbBuildBackInsNorm(b, r, 0, &in, false, l); });
}
inline Bytes endNqr(uint8_t status) {
  return build([&](unsigned char* b, uint32_t r, uint32_t* l) { return vbBuildEndNoQueryRestore(b, r, status, l); });
}

// The verbs in a byte stream: (code, whole verb).
inline std::vector<std::pair<uint32_t, Bytes>> verbsOf(const std::string& s) {
  std::vector<std::pair<uint32_t, Bytes>> out;
  size_t at = 0;
  while (at + 4 <= s.size()) {
    const unsigned char* p = (const unsigned char*)s.data() + at;
    uint32_t len = vbGetLength(p), code = vbGetCode(p);
    // A length below 4 could leave the position standing still for ever, and one beyond the end
    // would read outside the string. Either ends the split, and the verbs found so far are
    // returned.
    if (len < 4 || at + len > s.size()) break;
    out.emplace_back(code, Bytes(p, p + len));
    at += len;
  }
  return out;
}

// One recorded status call. The strings are copies, because the context refills the same status
// record for the next object.
struct Msg {
  int type, rc;
  // The value passed with the message, or the record's own count when that value is 0.
  uint64_t count;
  std::string hl, ll, destHl, destLl;
  int replace;
  uint32_t mgmtClass;    // of the record's attributes
  std::string destFs;
};

// The stand-in data path: every object's payload after its first byte.
struct FakeObject {
  std::string path;  // Windows path of the destination
  std::string bytes;
  bool open = false;
  bool closeFailed = false;  // its close failed: the bytes are on disk
};
// The callbacks are static and get no pointer to the test, so they reach the shared counters and
// lists through current(). What belongs to one object lives in the FakeObject that newState hands
// out.
struct FakeData {
  // Returned by reference so that SetUp can set the pointer and TearDown can clear it; the static
  // local is one object for all units that include this header.
  static FakeData*& current() {
    static FakeData* f = nullptr;
    return f;
  }
  std::string host;
  std::vector<std::string> written;   // paths closed whole
  std::vector<std::string> dropped;
  std::vector<std::string> zero;
  // Returned by ask as it stands, except 905, which plays a "skip all" answer.
  int askAnswer = 0;
  int asks = 0;
  // The data verb (counted from 1 over the whole run) whose write fails
  // with failCode: the object's first one before its file is open, a later
  // one with the file left open, as the data path leaves it.
  int failVerb = 0;
  int failCode = 0;
  // Goes on counting across objects and transactions: with two data verbs in the first object,
  // failVerb 3 hits the first data verb of the second.
  int dataVerbs = 0;
  // A close that fails with this code, the bytes written (0: none fails).
  int closeFail = 0;
  std::string linuxPath(const std::string& win) const { return hostLinuxPath(win); }
  void put(const std::string& win, const std::string& bytes) const {
    std::string p = linuxPath(win);
    // The search starts behind "/drive_c/", nine characters after the host directory, so only
    // directories below the drive are made. For a/b/f these are a and a/b; mkdir on one that
    // exists just fails and is ignored.
    for (size_t s = p.find('/', host.size() + 9); s != std::string::npos; s = p.find('/', s + 1))
      mkdir(p.substr(0, s).c_str(), 0700);
    FILE* f = fopen(p.c_str(), "wb");
    if (!f) return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  static void* newState(rmRestoreCtx*) { return new FakeObject; }
  static void freeState(void* s) { delete static_cast<FakeObject*>(s); }
  static void reset(rmRestoreCtx*, rmRestoreSpec*, void* s) { *static_cast<FakeObject*>(s) = FakeObject{}; }
  // The path is kept as a string because the receive loop deletes dest when the object ends, while
  // close and drop still need the name.
  static void begin(void* s, fileSpec* dest, const fioAttrib*, void*, int) {
    auto* o = static_cast<FakeObject*>(s);
    *o = FakeObject{};
    o->path = fmGetFullPath(dest);
  }
  static int write(rmRestoreCtx*, rmRestoreSpec*, void* s, uint32_t code, const unsigned char* verb, uint32_t len,
                   uint32_t hdr, int last) {
    auto* o = static_cast<FakeObject*>(s);
    // The closing call carries the end verb and no content. It returns before the counter, so
    // failVerb counts data verbs alone.
    if (last) return 0;
    if (code != VB_Data && code != VB_ExtendedData) return 131;
    FakeData* f = current();
    // The counter is raised before the comparison, so the first verb is number 1 and a failVerb of
    // 0 matches none. The open flag is left as it was, which decides whether drop has anything to
    // record.
    if (++f->dataVerbs == f->failVerb) return f->failCode;
    const bool first = !o->open;
    o->open = true;
    const unsigned char* p = verb + hdr;
    uint32_t n = len - hdr;
    // Only the first verb loses its header byte: payloads "\0abc" and "def" add up to "abcdef".
    if (first && n) p++, n--;
    o->bytes.append((const char*)p, n);
    return 0;
  }
  // Content is gathered in memory and reaches the disk only here. A scripted failure comes after
  // the write, so that a test can see whether the caller removes the file.
  static int close(rmRestoreCtx*, void* s) {
    auto* o = static_cast<FakeObject*>(s);
    FakeData* f = current();
    f->put(o->path, o->bytes);
    o->open = false;
    if (f->closeFail) {
      o->closeFailed = true;
      return f->closeFail;
    }
    f->written.push_back(o->path);
    return 0;
  }
  // An object dropped while open has no file yet, so it is only recorded; after a failed close the
  // file is removed too. Clearing both flags makes a second call for the same object do nothing.
  static void drop(rmRestoreCtx*, void* s) {
    auto* o = static_cast<FakeObject*>(s);
    if (o->open || o->closeFailed) current()->dropped.push_back(o->path);
    if (o->closeFailed) remove(current()->linuxPath(o->path).c_str());
    o->open = o->closeFailed = false;
  }
  static int isOpen(void* s) { return static_cast<FakeObject*>(s)->open; }
  // RC_DATA_PRESENT counts as success in the receive loop, just as 0 does.
  static int zeroLength(rmRestoreCtx*, rmRestoreSpec*, void* s) {
    auto* o = static_cast<FakeObject*>(s);
    current()->put(o->path, "");
    current()->zero.push_back(o->path);
    return RC_DATA_PRESENT;
  }
  static int ask(rmRestoreCtx*, rmRestoreSpec* r, void*) {
    FakeData* f = current();
    f->asks++;
    // Replace 3 on the request makes rpRestoreOne skip existing files without asking, and 159
    // marks the current object done in the receive loop.
    if (f->askAnswer == 905) {
      r->replace = 3;
      r->replaceMode = 0;
      return 159;
    }
    return f->askAnswer;
  }
  static const rpDataPath* ops() {
    // The initializers are positional, so their order has to follow the members of rpDataPath.
    static const rpDataPath t = {newState, freeState, reset, begin, write, close, drop, isOpen, zeroLength, ask, nullptr};
    return &t;
  }
};

class RestoreTest : public fiotest::FioTest {
 protected:
  void SetUp() override {
    FioTest::SetUp();
    keyInitKeyRing();
    fioResetFsTypeCache();
    enablePrivilege("SeSecurityPrivilege");
    enablePrivilege("SeBackupPrivilege");
    enablePrivilege("SeRestorePrivilege");
    obj_ = new_OptionObject(ctCLBackup, nullptr);
    ASSERT_NE(obj_, nullptr);
    optSetProcessOptionObject(obj_);
    ob_ = obj_->options;
    ob_->commRestartDuration = 0;
    s_ = new_SessObj(ob_);
    ASSERT_NE(s_, nullptr);
    // The scripted method is chosen and given its script before sessInit and sessOpen, so that the
    // opening already runs over it.
    s_->sessSetUShort(s_, SA_COMMMETHOD, COMM_SCRIPTED);
    scriptCommAttach(s_->sessGetCommObj(s_), &sc_);
    ASSERT_EQ(s_->sessInit(s_), 0);
    ASSERT_EQ(s_->sessOpen(s_), 0);
    s_->sessSetStr(s_, SA_NODENAME, "NODE1");
    s_->sessSetStr(s_, SA_FROMNODE, "NODE1");
    objsPerTxn(256);
    fake_.host = host_;
    // The callbacks dereference current(), so it is set before the table that leads to them is
    // installed.
    FakeData::current() = &fake_;
    rpInstallDataPath(FakeData::ops());
    mkdir((host_ + "/drive_c").c_str(), 0700);
    // Passing this as the user pointer is what lets the static status function find the running
    // test.
    ctx_ = rmNewRestoreCtx(s_, 0, status, this);
    ASSERT_NE(ctx_, nullptr);
  }
  // Takes things down from the users to what they use: the context first, then the requests, the
  // data path, the session and last the options the session was made from.
  void TearDown() override {
    if (HasFailure())
      for (const std::string& l : fiotest::errorLog()) fprintf(stderr, "errorlog: %s", l.c_str());
    rmFreeRestoreCtx(ctx_);
    for (rmRestoreSpec* r : requests_) {
      // rmFreeRestoreSpec releases what the request holds; the structure itself came from new in
      // request() and needs its own delete.
      rmFreeRestoreSpec(r);
      delete r;
    }
    rpInstallDataPath(nullptr);
    FakeData::current() = nullptr;
    delete_SessObj(s_);
    optSetProcessOptionObject(nullptr);
    delete_OptionObject(obj_);
    keyTermKeyRing();
    FioTest::TearDown();
  }
  static int status(int type, restStatusRecord* st, void* user, int rc, void*, void*, uint64_t value, int) {
    auto* t = static_cast<RestoreTest*>(user);
    t->msgs_.push_back(Msg{type, rc, value ? value : st->count, st->hl ? st->hl : "", st->ll ? st->ll : "",
                           st->destHl ? st->destHl : "", st->destLl ? st->destLl : "", st->replace,
                           st->attrib ? st->attrib->mgmtClass : 0, st->destFs ? st->destFs : ""});
    // Runs after the message is recorded and before the answer is looked up, so the hook can still
    // change answers_ for this very message.
    if (t->onStatus_) t->onStatus_(type, st);
    auto it = t->answers_.find(type);
    if (it != t->answers_.end() && !it->second.empty()) {
      int a = it->second.front();
      // The last answer is kept and repeated: a script of {5, 7} answers 5, 7, 7 and so on. A type
      // with no script gets RC_DATA_PRESENT, which means go on.
      if (it->second.size() > 1) it->second.pop_front();
      return a;
    }
    return RC_DATA_PRESENT;
  }
  int count(int type) const {
    int n = 0;
    for (const Msg& m : msgs_) n += m.type == type;
    return n;
  }
  // A request of the kind on the source and destination (null: none).
  rmRestoreSpec* request(int kind, const char* fs, const char* hl, const char* ll, const char* destHl = nullptr,
                         const char* destLl = "") {
    auto* r = new rmRestoreSpec;
    // Listed before it is initialized, so TearDown frees it even when the initialization fails.
    requests_.push_back(r);
    fileSpec* src = fmNewFileSpec(fs, hl, ll);
    src->fsID = 1;
    fileSpec* dest = destHl ? fmNewFileSpec("C:", destHl, destLl) : nullptr;
    EXPECT_EQ(rmInitRestoreSpec(ctx_, r, src, dest, kind), 0);
    fmDeleteFileSpec(src);
    fmDeleteFileSpec(dest);
    return r;
  }
  void objsPerTxn(uint16_t n) { s_->sessSetSignOnRespValues(s_, 0, 0, 0, 0, 0, 0, 0, n); }
  void answer(const Bytes& b) { sc_.input.append((const char*)b.data(), b.size()); }
  std::vector<std::pair<uint32_t, Bytes>> sentVerbs() {
    // Verbs may still wait in the session's buffer; without the flush they would be absent from
    // the written bytes.
    s_->sessFlushVerb(s_);
    return verbsOf(sc_.written);
  }
  // Counts over everything written so far, since the written bytes are not cleared between calls.
  int sentCount(uint32_t code) {
    int n = 0;
    for (auto& v : sentVerbs()) n += v.first == code;
    return n;
  }
  std::string readHost(const std::string& win) {
    return orva::test::readFile(fake_.linuxPath(win));
  }

  optionObject* obj_ = nullptr;
  optionBlock* ob_ = nullptr;
  sess* s_ = nullptr;
  scriptComm sc_;
  rmRestoreCtx* ctx_ = nullptr;
  FakeData fake_;
  std::vector<Msg> msgs_;
  // Scripted answers by message type, used up from the front.
  std::map<int, std::deque<int>> answers_;
  std::function<void(int type, restStatusRecord* st)> onStatus_;  // the display's part, when a test plays it
  std::vector<rmRestoreSpec*> requests_;
};

}  // namespace rtest
