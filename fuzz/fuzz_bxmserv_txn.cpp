// A signed-on session of the test server in transactions: the input after
// the first byte is the client's stream once it has signed on (the target
// signs on first).  Every verb of the object layer is read from it: inserts
// with data, updates, file-space verbs, queries, retrieves, no-query
// restores with the client's answers, the option, policy and schedule
// verbs.  The first byte picks the answer forms and the restore's groups.
#include <stdlib.h>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include "bxmem.h"
#include "config.h"
#include "datafile.h"
#include "des.h"
#include "session.h"
#include "srvverbs.h"
#include "store.h"

namespace {

class FuzzTransport : public bxms::Transport {
 public:
  FuzzTransport(std::vector<uint8_t> d) : d_(std::move(d)) {}
  int readExact(void* buf, size_t n, int) override {
    if (d_.size() - pos_ < n) {
      pos_ = d_.size();
      return bxms::TR_CLOSED;
    }
    std::memcpy(buf, d_.data() + pos_, n);
    pos_ += n;
    return bxms::TR_OK;
  }
  int writeAll(const void*, size_t) override { return bxms::TR_OK; }
  bool pause(int) override { return true; }

 private:
  std::vector<uint8_t> d_;
  size_t pos_ = 0;
};

void put16(std::vector<uint8_t>& v, size_t at, unsigned x) {
  v[at] = (uint8_t)(x >> 8);
  v[at + 1] = (uint8_t)x;
}

// Identify, SignOn for NODE1 (form 2, client type 4), SignOnEnhanced.
std::vector<uint8_t> signOnPrefix() {
  std::vector<uint8_t> v = {0x00, 0x04, 0x1D, 0xA5};
  std::vector<uint8_t> so(42, 0);
  so[2] = 26, so[3] = 0xA5, so[4] = 0x66, so[9] = 4, so[10] = 2, so[19] = 1;
  so[26] = 0xDD, so[27] = 0xF4;
  const std::string node = "NODE1";
  put16(so, 11, 0);
  put16(so, 13, (unsigned)node.size());
  put16(so, 5, (unsigned)node.size());  // empty platform, owner and language after the node
  put16(so, 15, (unsigned)node.size());
  put16(so, 20, (unsigned)node.size());
  so.insert(so.end(), node.begin(), node.end());
  put16(so, 0, (unsigned)so.size());
  v.insert(v.end(), so.begin(), so.end());
  std::vector<uint8_t> se(33, 0);
  se[2] = 27, se[3] = 0xA5;
  put16(se, 0, 33);
  v.insert(v.end(), se.begin(), se.end());
  return v;
}

struct Fixture {
  bxms::Store store;
  std::string dir;
  uint32_t cls = 0, bcg = 0;
};

Fixture* fixture() {
  static Fixture* f = [] {
    bxmemInit();
    desInstallSeam();
    static char tmpl[] = "/tmp/fuzz-bxmserv-txn-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
    });
    auto* fx = new Fixture;
    fx->dir = tmpl;
    if (fx->store.open(fx->dir + "/store") != bxms::ST_OK) abort();
    bxms::NodeRecord n;
    n.name = "NODE1";
    bxms::srvKeyFromPassword("secret", CP_ASCII, n.key);
    n.registered = n.passwordSet = 1;
    fx->store.addNode(n);
    bxms::PolicySetRec p;
    if (fx->store.nodePolicy("NODE1", &p) != bxms::ST_OK || p.classes.empty()) abort();
    fx->cls = p.classes[0].id;
    fx->bcg = p.classes[0].backup.id;
    return fx;
  }();
  return f;
}

// Every input starts from the same store: file space 1 with two objects.
void reset(Fixture* fx) {
  for (const bxms::FileSpaceRec& f : fx->store.listFileSpaces("NODE1")) fx->store.deleteFileSpace("NODE1", f.fsid);
  for (const bxms::RestoreRec& r : fx->store.listRestores("NODE1")) fx->store.restoreEnd(r.id);
  std::vector<bxms::TxnOp> ops(1);
  ops[0].kind = bxms::OP_FSADD;
  ops[0].fs.name = "\\\\host\\c$";
  uint8_t reason = 0;
  std::string why;
  if (fx->store.applyTxn("NODE1", ops, 1700000000, &reason, &why) != bxms::ST_OK) return;
  const int64_t fs = ops[0].fs.fsid;
  std::vector<bxms::TxnOp> ins;
  for (const char* ll : {"\\a.txt", "\\b.txt"}) {
    bxms::TxnOp op;
    op.kind = bxms::OP_INSERT;
    op.obj.fsid = fs;
    op.obj.hl = "\\DIR";
    op.obj.ll = ll;
    op.obj.mgmtClass = fx->cls;
    op.obj.copyGroup = fx->bcg;
    op.obj.attrs = std::string("\x06\x06\x14\x00", 4);
    bxms::DataWriter w;
    if (w.open(fx->store.dataDir(), &why) == 0 && w.write(ll, 6, &why) == 0 &&
        w.finish(&op.obj.dataHash, &op.obj.dataSize, &why) == 0)
      op.tempPath = w.release();
    ins.push_back(std::move(op));
  }
  fx->store.applyTxn("NODE1", ins, 1700000000, &reason, &why);
  // A subfile delta of a.txt, so that restores send pairs.
  std::vector<bxms::TxnOp> delta(1);
  delta[0].kind = bxms::OP_INSERT;
  delta[0].obj = ins.empty() ? bxms::ObjectRec{} : ins[0].obj;
  delta[0].obj.objType = bxms::kTypeDelta;
  delta[0].obj.dataHash.clear();
  delta[0].obj.dataSize = 0;
  fx->store.applyTxn("NODE1", delta, 1700000060, &reason, &why);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Fixture* fx = fixture();
  reset(fx);
  bxms::ServerConfig cfg;
  const uint8_t pick = data[0];
  cfg.authentication = false;
  cfg.plainAnswers = pick & 1;
  cfg.restoreGroup = pick & 2 ? 1 : 64;
  cfg.confirmEvery = pick & 4 ? 1 : 0;
  cfg.restoreEndStream = pick & 8;
  cfg.objsPerTxn = pick & 16 ? 2 : 256;
  cfg.maxVerb = pick & 32 ? 1024 : 1048584;
  if (pick & 64) bxms::configApply(&cfg, "capabilities", "0,1,6,15");  // no extended data
  cfg.deltaFirst = pick & 128;
  std::vector<uint8_t> in = signOnPrefix();
  in.insert(in.end(), data + 1, data + size);
  FuzzTransport io(std::move(in));
  bxms::Session s(fx->store, cfg, io, nullptr, 1, "fuzz");
  s.setClock(1700000000 + (pick >> 7) * 86400 * 400);
  s.run();
  fx->store.sessionsClear();
  fx->store.verbLogClear();
  fx->store.clearFaults(0, true);
  return 0;
}
