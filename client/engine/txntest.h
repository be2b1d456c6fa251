// Test support for the transaction units: a session over the scripted
// method with a small server behind it (votes, deferred votes and confirms
// answered from a script, every verb recorded), a policy class of the
// test's making, files on the simulated host and a status callback that
// records what it is told.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include "byteorder.h"
#include "commobj.h"
#include "errlog.h"
#include "fifoq.h"
#include "fioattr.h"
#include "fspec.h"
#include "objsend.h"
#include "optblock.h"
#include "psq.h"
#include "scriptcomm.h"
#include "sdbtest.h"
#include "sess.h"
#include "taskstat.h"
#include "trace.h"
#include "txncons.h"
#include "txnprod.h"
#include "verbs.h"
#include "verbs_txn.h"

namespace txntest {

using Bytes = std::vector<uint8_t>;

struct Verb {
  uint32_t code;
  std::string bytes;  // the whole verb
  size_t headerSize() const { return bytes.size() > 2 && (uint8_t)bytes[2] == VERB_EXT_MARK ? 12 : 4; }
  std::string payload() const { return bytes.substr(headerSize()); }
};

inline uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t)(uint8_t)s[at] << 24 | (uint32_t)(uint8_t)s[at + 1] << 16 | (uint32_t)(uint8_t)s[at + 2] << 8 |
         (uint8_t)s[at + 3];
}

// Splits a byte stream into verbs; what is left over stays in *rest.
inline std::vector<Verb> splitVerbs(std::string* rest) {
  std::vector<Verb> out;
  size_t at = 0;
  while (rest->size() - at >= 4) {
    const std::string& s = *rest;
    uint32_t len, code;
    if ((uint8_t)s[at + 2] == VERB_EXT_MARK) {
      if (s.size() - at < 12) break;
      code = be32(s, at + 4);
      len = be32(s, at + 8);
    } else {
      len = (uint32_t)(uint8_t)s[at] << 8 | (uint8_t)s[at + 1];
      code = (uint8_t)s[at + 2];
    }
    if (len < 4 || s.size() - at < len) break;
    out.push_back({code, s.substr(at, len)});
    at += len;
  }
  rest->erase(0, at);
  return out;
}

// One EndTxn answer: vote, reason and, for EndTxnEnhanced, the deferred pair.
struct Vote {
  uint8_t vote = 1, reason = 0, deferredVote = 0, deferredReason = 0;
  bool wrongVerb = false;  // answered with a Ping instead
};

struct Server {
  std::mutex m;
  std::vector<Verb> verbs;
  std::deque<Vote> votes;      // default: commit
  std::vector<Vote> received;  // the client's votes
  std::string carry;
  int confirms = 0;
  // Called for each verb before it is answered (may change the script).
  std::function<void(const Verb&)> onVerb;
  // The EndTxn after which the connection breaks (1 = the first; 0 never).
  int dropAtEnd = 0;
  int ends = 0;

  void handle(scriptComm& sc, const std::string& flushed) {
    std::vector<Verb> vs;
    {
      std::lock_guard<std::mutex> g(m);
      carry += flushed;
      vs = splitVerbs(&carry);
    }
    for (const Verb& v : vs) {
      if (onVerb) onVerb(v);
      std::lock_guard<std::mutex> g(m);
      verbs.push_back(v);
      if (v.code == VB_EndTxn || v.code == VB_EndTxnEnhanced) {
        Vote in;
        in.vote = (uint8_t)v.bytes[4];
        in.reason = (uint8_t)v.bytes[5];
        received.push_back(in);
        ++ends;
        if (dropAtEnd && ends == dropAtEnd) {
          sc.input.clear();
          continue;  // no answer: the read breaks
        }
        Vote a;
        if (!votes.empty()) {
          a = votes.front();
          votes.pop_front();
        } else if (in.vote == 2) {
          a.vote = 2;  // the client's abort stands
          a.reason = in.reason;
        }
        unsigned char b[64];
        uint32_t len = 0;
        if (a.wrongVerb) {
          sc.input.append("\x00\x04\x18\xA5", 4);
          continue;
        }
        if (v.code == VB_EndTxn) {
          vbEndTxn e{a.vote, a.reason};
          vbBuildEndTxn(b, sizeof b, &e, &len);
        } else {
          vbEndTxnEnhanced e{a.vote, a.reason, a.deferredVote, a.deferredReason};
          vbBuildEndTxnEnhanced(b, sizeof b, &e, &len);
        }
        sc.input.append((const char*)b, len);
      } else if (v.code == VB_Confirm) {
        ++confirms;
        unsigned char b[16];
        uint32_t len = 0;
        vbBuildConfirmResp(b, sizeof b, CONFIRM_YES, &len);
        sc.input.append((const char*)b, len);
      }
    }
  }
  std::vector<uint32_t> codes() {
    std::lock_guard<std::mutex> g(m);
    std::vector<uint32_t> c;
    for (const Verb& v : verbs) c.push_back(v.code);
    return c;
  }
  std::vector<Verb> of(uint32_t code) {
    std::lock_guard<std::mutex> g(m);
    std::vector<Verb> c;
    for (const Verb& v : verbs)
      if (v.code == code) c.push_back(v);
    return c;
  }
  // The payloads of the data verbs, in order, joined.
  std::string data() {
    std::string d;
    for (const Verb& v : verbs)
      if (v.code == VB_Data || v.code == VB_ExtendedData) d += v.payload();
    return d;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m);
    verbs.clear();
    received.clear();
    ends = 0;
  }
};

// What a status callback was told.
struct Seen {
  int code;
  int32_t rc;
  uint32_t kind;
  std::string name;
  uint64_t value;  // code 67: bytes; others: bytes after
};

class TxnTest : public fiotest::SdbTest {
 protected:
  void SetUp() override {
    SdbTest::SetUp();
    ASSERT_EQ(mkdir(lin("C:\\").append("/w").c_str(), 0700), 0);
    logLines().clear();
    logMsgSetSink(logSink);
    backupCG_.serialization = 4;
    backupCG_.destination = const_cast<char*>("DISKPOOL");
    backupCG_.id = 11;
    archiveCG_.serialization = 4;
    archiveCG_.destination = const_cast<char*>("DISKPOOL");
    archiveCG_.id = 12;
    class_.backupCG = &backupCG_;
    class_.archiveCG = &archiveCG_;
    class_.id = 7;
    current() = this;
    sdSetClassLookup([](sess*, const fioAttrib* a) -> mgmtClass* {
      TxnTest* t = current();
      if (!t || a->mgmtClass == 0) return nullptr;
      if (a->mgmtClass == 2) return &t->class2_;
      return &t->class_;
    });
    class2_ = class_;
    openSession(false);
  }
  void TearDown() override {
    delete_SessObj(s_);
    s_ = nullptr;
    sdSetClassLookup(nullptr);
    txnInstallConsOps(nullptr);
    txnInstallProdOps(nullptr);
    logMsgSetSink(nullptr);
    current() = nullptr;
    SdbTest::TearDown();
  }
  void openSession(bool large) {
    if (s_) delete_SessObj(s_);
    opt()->useExtendedDataVerb = large ? 1 : 0;
    s_ = new_SessObj(opt());
    ASSERT_NE(s_, nullptr);
    s_->sessSetUShort(s_, SA_COMMMETHOD, COMM_SCRIPTED);
    s_->sessSetULong(s_, SA_LARGEBUFFERS, large ? 1 : 0);
    s_->sessSetStr(s_, SA_NODENAME, "NODE1");
    sc_.onSend = [this](scriptComm& sc, const std::string& f) { server_.handle(sc, f); };
    scriptCommAttach(s_->sessGetCommObj(s_), &sc_);
    ASSERT_EQ(s_->sessInit(s_), 0);
    ASSERT_EQ(s_->sessOpen(s_), 0);
  }
  void caps(std::initializer_list<int> bits) {
    unsigned char v[16] = {};
    for (int b : bits) v[b / 8] |= (unsigned char)(0x80 >> (b % 8));
    s_->sessSetServerCaps(s_, v);
  }
  // A file on C:\w with its record as the file layer reads it, bound to
  // the test's class.
  fileSpec* file(const std::string& name, const std::string& data, dirAttrRecord* rec, uint32_t cls = 1) {
    put("C:\\w\\" + name, data);
    fileSpec* f = spec("C:", "\\w", ("\\" + name).c_str());
    f->fsID = 5;
    std::memset(rec, 0, sizeof *rec);
    EXPECT_EQ(fioGetAttrib(f, &rec->attrib, 0), 0);
    bind(rec, cls);
    return f;
  }
  static void bind(dirAttrRecord* rec, uint32_t cls = 1) {
    rec->attrib.mgmtClass = cls;
    rec->attrib.mgmtClassId = 7;
    rec->attrib.copyGroupId = cls ? 11 : 0;
    rec->attrib.flags |= cls ? 1 : 0;
  }
  // The object's backup stream as the file layer gives it.
  std::string stream(fileSpec* f) {
    Bytes out;
    EXPECT_EQ(backup(f, &out), 0);
    return std::string(out.begin(), out.end());
  }
  static int record(int code, void* data, void* ud) {
    auto* t = static_cast<TxnTest*>(ud);
    Seen s{code, 0, 0, "", 0};
    if (code == ENG_STATUS_TIMER) {
      auto* r = static_cast<engTimerRecord*>(data);
      s.kind = r->kind;
      s.value = r->bytes;
    } else if (code != ENG_STATUS_71 && code != ENG_STATUS_SYSOBJ && code < 72) {
      auto* o = static_cast<engStatusObject*>(data);
      s.rc = o->rc;
      s.kind = (uint32_t)o->actionCode;
      s.name = std::string(o->pathPart ? o->pathPart : "") + (o->namePart ? o->namePart : "");
      s.value = o->bytesAfter;
    } else if (code == ENG_STATUS_71) {
      s.rc = static_cast<int32_t*>(data)[2];
    }
    {
      std::lock_guard<std::mutex> g(t->seenMutex_);
      t->seen_.push_back(s);
    }
    if (t->answer_) return t->answer_(code, data);
    return ENG_GO_ON;
  }
  std::vector<Seen> seen(int code) {
    std::lock_guard<std::mutex> g(seenMutex_);
    std::vector<Seen> out;
    for (const Seen& s : seen_)
      if (s.code == code) out.push_back(s);
    return out;
  }
  static std::vector<std::string>& logLines() {
    static std::vector<std::string> v;
    return v;
  }
  static int logSink(const char* t) {
    logLines().push_back(t ? t : "");
    return 0;
  }
  static bool logged(const std::string& piece) {
    for (const std::string& l : logLines())
      if (l.find(piece) != std::string::npos) return true;
    return false;
  }
  static TxnTest*& current() {
    static TxnTest* t = nullptr;
    return t;
  }

  scriptComm sc_;
  Server server_;
  sess* s_ = nullptr;
  backupCopyGroup backupCG_{};
  archiveCopyGroup archiveCG_{};
  mgmtClass class_{};
  mgmtClass class2_{};
  std::mutex seenMutex_;
  std::vector<Seen> seen_;
  std::function<int(int, void*)> answer_;
};

}  // namespace txntest
