// Transactions of real files against the test backup server over loopback:
// the producer packs them, the consumer sends them, and the server keeps
// each object's data stream header and backup stream byte for byte.
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sstream>
#include "bxmservfixture.h"
#include "commobj.h"
#include "des.h"
#include "desseam.h"
#include "encrypt.h"
#include "inclexcl.h"
#include "lzw.h"
#include "prompt.h"
#include "pswd.h"
#include "rawclient.h"
#include "sessctl.h"
#include "tcpip.h"
#include "txntest.h"

namespace {

using orva::test::RawConnection;
using rawc::Bytes;
using txntest::TxnTest;

using rawc::cat;

// The seed fixes the generator, so a given size and seed give the same bytes on every run and a
// failure can be repeated.
std::string randomText(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = (char)rng();
  return s;
}

// Feeds the input in pieces of at most 30000 bytes and moves on only when the expander asks for
// more; any other status appends what was written and offers the same piece again. Once the input
// is used up, it passes null with length 0. The first nonzero return code ends the loop, whether
// it means the end or an error, so callers compare the whole result.
std::string expand(const std::string& in) {
  cmLzwObject* e = new_cmLzwExpander();
  EXPECT_EQ(e->init(e, 12), 0);
  std::string out, buf(65536, '\0');
  size_t at = 0, n = std::min<size_t>(30000, in.size());
  // The bound keeps a stream that never finishes from hanging the test.
  for (int guard = 0; guard < 1000000; ++guard) {
    uint32_t written = 0;
    int status = 0;
    int rc = e->process(e, n ? (const unsigned char*)in.data() + at : nullptr, (uint32_t)n, (unsigned char*)&buf[0],
                        (uint32_t)buf.size(), &written, &status);
    if (rc != 0) break;
    if (status == CM_STATUS_MORE_INPUT) {
      at += n;
      n = std::min<size_t>(30000, in.size() - at);
      continue;
    }
    out.append(buf, 0, written);
  }
  delete_cmLzwObject(e);
  return out;
}

struct Stored {
  uint64_t size = 0;
  std::string hash;
  // Active rows seen under one name; size and hash come from the last of them.
  int count = 0;
};

// Runs a real session against a server started for each test. Tests take a producer, add files,
// close the transaction so it lands on q_, then let a consumer send it over s_ and compare what
// the server stored.
class TxnE2E : public TxnTest {
 protected:
  void SetUp() override {
    TxnTest::SetUp();
    // The base fixture's session gives way to one built from the options set below. The pointer is
    // nulled because a failed ASSERT leaves SetUp early and TearDown still runs, which would
    // otherwise delete it twice.
    delete_SessObj(s_);
    s_ = nullptr;
    ASSERT_EQ(commInitLock(), 0);
    commInitMethodTable();
    ASSERT_EQ(srv_.set("authentication", "off"), 0);
    ASSERT_EQ(srv_.registerNode("NODE1", "secret"), 0);
    ASSERT_EQ(srv_.standardPolicyIds(&cls_, &bcg_), 0);
    std::string error;
    ASSERT_EQ(srv_.start(&error), 0) << error;
    desInstallSeam();
    ASSERT_EQ(pswdInitLock(), 0);
    sessUnitOps ops{};
    sessCtlFillUnitOps(&ops);
    pswdFillUnitOps(&ops);
    sessInstallUnitOps(&ops);
    promptSetCallback(nullptr);
    hostConsoleUseScript("");
    opt()->commMethod = COMM_TCPIP;
    std::strcpy(opt()->tcpServerAddr, "127.0.0.1");
    // The port is read after the server has started, and before the session is created from these
    // options.
    opt()->tcpPortNum = srv_.port();
    std::strcpy(opt()->machineName, "NODE1");
    std::strcpy(opt()->language, "bxcameng.txt");
    opt()->msgMode = 4;
    s_ = new_SessObj(opt());
    ASSERT_NE(s_, nullptr);
    s_->sessSetStr(s_, SA_NODENAME, "NODE1");
    s_->sessSetPassword(s_, "secret");
    ASSERT_EQ(sessEstablish(s_), 0) << srv_.log();
    // The file space, registered by a raw client.
    RawConnection raw;
    ASSERT_TRUE(raw.connect(srv_.port()));
    ASSERT_TRUE(raw.send(rawc::bare(29)));
    ASSERT_EQ(30u, rawc::code(raw.recv()));
    ASSERT_TRUE(raw.send(cat({rawc::signOn("NODE1"), rawc::signOnEnhanced()})));
    ASSERT_EQ(31u, rawc::code(raw.recv()));
    ASSERT_EQ(28u, rawc::code(raw.recv()));
    // Takes one more sign-on reply off the connection; left unread, it would be mistaken for the
    // answer to the file space request below.
    raw.recv();
    ASSERT_TRUE(raw.send(cat({rawc::bare(18), rawc::fsAdd("C:"), rawc::endTxn(1)})));
    ASSERT_EQ(rawc::endTxn(1, 0), raw.recv());
    ASSERT_TRUE(raw.send(cat({rawc::bare(18), rawc::fsQry("NODE1", "C:")})));
    Bytes a = raw.recv();
    ASSERT_EQ(rawc::endTxn(1, 0), raw.recv());
    // The id is the four bytes at offset 8, so a shorter reply yields 0 and fails the next check.
    fs_ = a.size() > 12 ? rawc::get32(a, 8) : 0;
    ASSERT_NE(fs_, 0u);
    raw.close();
    q_ = fifoQcreate();
    ASSERT_NE(q_, nullptr);
  }
  void TearDown() override {
    for (fileSpec* f : specs_) fmDeleteFileSpec(f);
    if (q_) fifoQdestroy(q_);
    delete_SessObj(s_);
    s_ = nullptr;
    hostConsoleUseTerminal();
    sessInstallUnitOps(nullptr);
    desSeamInstall(nullptr);
    pswdTermLock();
    keyTermKeyRing();
    EXPECT_EQ(srv_.stop(), 0) << srv_.log();
    commTermMethodTable();
    commTermLock();
    TxnTest::TearDown();
  }
  // A file on C:\w bound to the server's class, in the producer.
  fileSpec* addFile(txnProducer* p, const std::string& name, const std::string& data) {
    dirAttrRecord rec;
    fileSpec* f = file(name, data, &rec);
    f->fsID = fs_;
    rec.attrib.mgmtClassId = cls_;
    rec.attrib.copyGroupId = bcg_;
    specs_.push_back(f);
    EXPECT_EQ(txnAddBackupObject(p, TXN_OBJ_FILE, f, &rec), 0);
    return f;
  }
  // Sends everything queued, as a consumer thread does.
  void consumeAll(txnConsumer* c) {
    // Stops when the queue is empty, a fetch fails or the entry is null. The session lock covers
    // just the send; the entry is released after it, with the result the send left there.
    void* e = nullptr;
    while (fifoQcount(q_) > 0 && fifoQFlushing(q_, &e) == 0 && e) {
      auto* entry = static_cast<txnEntry*>(e);
      ASSERT_EQ(s_->sessLock(s_, SESS_GETLOCK), 0);
      txnConSend(c, entry, nullptr);
      s_->sessLock(s_, SESS_FREELOCK);
      EXPECT_EQ(entry->result, (uint32_t)ENG_GO_ON) << srv_.log();
      ++sent_;
      txnRelease(c, entry, (int)entry->result);
    }
  }
  // The server's objects by name: size, data hash and how many versions.
  std::map<std::string, Stored> objects() {
    std::string out;
    srv_.admin({"object", "list"}, "", &out);
    std::map<std::string, Stored> m;
    std::istringstream in(out);
    std::string line;
    // Drops the heading row. The columns are split on white space, so a name with a space in it
    // would be cut short.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream w(line);
      std::string node, id, fsid, type, kind, size, inserted, expires, hash, name;
      w >> node >> id >> fsid >> type >> kind >> size >> inserted >> expires >> hash >> name;
      // Other kinds of rows are skipped, so a count above 1 means two active objects share a name.
      if (kind != "active") continue;
      Stored& s = m[name];
      s.size = std::stoull(size);
      s.hash = hash;
      ++s.count;
    }
    return m;
  }
  std::string dataOf(const Stored& s) {
    // A hash of "-" or one shorter than two characters counts as no stored data.
    if (s.hash == "-" || s.hash.size() < 2) return "";
    return srv_.storedData(s.hash);
  }
  txnProducer* producer() {
    txnProducer* p = txnCreate(s_, record, 0, this);
    EXPECT_NE(p, nullptr);
    txnSetQueue(p, q_);
    txnSetEnsureParents(p, 0);
    txnSetLimits(p, 64 * 1024, s_->sessGetUShort(s_, SA_OBJSPERTXN), 4);
    fileSpec* fs = spec("C:", "", "");
    fs->fsID = fs_;
    specs_.push_back(fs);
    EXPECT_EQ(txnStartFuncSpec(p, fs, 1, 0, 0, 0, 1), 0);
    return p;
  }

  orva::test::BxmServ srv_;
  uint32_t cls_ = 0, bcg_ = 0, fs_ = 0;
  FifoQueue* q_ = nullptr;
  // Owns the specs made by addFile and producer; TearDown frees them, so tests must not.
  std::vector<fileSpec*> specs_;
  int sent_ = 0;
};

TEST_F(TxnE2E, TheServerKeepsEveryObjectByteForByte) {
  const std::map<std::string, std::string> files = {
      {"empty", ""},
      {"small", "a few bytes"},
      {"medium", randomText(5000, 1)},
      {"large", randomText(100000, 2)},
      {"text", std::string(70000, 'q') + "end"},
  };
  txnProducer* p = producer();
  std::map<std::string, fileSpec*> specs;
  for (const auto& [name, data] : files) specs[name] = addFile(p, name, data);
  ASSERT_EQ(txnEndSpec(p, 1), 0);
  txnConsumer* c = txnConCreate(s_, record, this, 0, nullptr);
  ASSERT_NE(c, nullptr);
  consumeAll(c);
  // The files hold 175014 bytes together, more than two limits of 65536 (131072).
  EXPECT_GE(sent_, 3) << "a 64 KB byte limit makes several transactions";
  EXPECT_EQ(seen(ENG_STATUS_COMMITTED).size(), files.size());
  auto stored = objects();
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(name);
    // The server lists names in upper case: "small" is looked up as \W\SMALL.
    std::string key = "\\W\\" + name;
    for (char& ch : key) ch = (char)toupper((unsigned char)ch);
    ASSERT_EQ(stored.count(key), 1u) << srv_.log();
    const std::string got = dataOf(stored[key]);
    const std::string want = stream(specs[name]);
    // An empty stream is stored without even the ten-byte header, so the checks below don't apply.
    if (want.empty()) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_GE(got.size(), 10u);
    // The length is given because the literal contains zero bytes. The zeros at offsets 2 and 3
    // mark data neither compressed nor encrypted.
    EXPECT_EQ(got.substr(0, 10), std::string("\x80\x02\x00\x00\x00\x00\x00\x00\x00\x00", 10));
    EXPECT_TRUE(got.substr(10) == want) << got.size() << " " << want.size();
  }
  std::string out, err;
  EXPECT_EQ(srv_.admin({"object", "verify"}, "", &out, &err), 0) << out << err;
  txnConDestroy(c);
  txnDestroy(p);
}

// The server aborts a transaction with a reason; the consumer's answer to
// it decides what is stored in the end.
TEST_F(TxnE2E, AbortReasonsFromTheServer) {
  struct Case {
    int reason;
    int result;     // the transaction's
    size_t stored;  // objects the server holds afterwards
  };
  // The fault fires once, so sending again can succeed: reason 2 ends as 140 with all three
  // objects stored, while 41 ends as 41 with none.
  const Case cases[] = {{2, 140, 3}, {0, 140, 3}, {13, 140, 3}, {41, 41, 0}, {5, 5, 0}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // The round is part of each name, so objects kept from earlier rounds aren't counted: round 2
    // counts only names containing \R2_.
    ++round;
    ASSERT_EQ(srv_.admin({"fault", "set", "--verb", "EndTxn", "--result", std::to_string(c.reason), "--times", "1"}),
              0);
    txnProducer* p = producer();
    for (int i = 0; i < 3; ++i) addFile(p, "r" + std::to_string(round) + "_" + std::to_string(i), randomText(3000, i));
    ASSERT_EQ(txnFlush(p), 0);
    txnConsumer* c2 = txnConCreate(s_, record, this, 0, nullptr);
    void* e = nullptr;
    ASSERT_EQ(fifoQFlushing(q_, &e), 0);
    auto* entry = static_cast<txnEntry*>(e);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->count, 3);
    txnConSend(c2, entry, nullptr);
    EXPECT_EQ((int)entry->result, c.result) << srv_.log();
    txnRelease(c2, entry, (int)entry->result);
    size_t n = 0;
    for (const auto& [name, st] : objects())
      if (name.find("\\R" + std::to_string(round) + "_") != std::string::npos) ++n;
    EXPECT_EQ(n, c.stored);
    srv_.admin({"fault", "clear"});
    txnConDestroy(c2);
    txnEndSpec(p, 0);
    void* last = nullptr;
    // Takes off any entry that ending the spec queued, so the next round doesn't fetch it in place
    // of its own.
    if (fifoQFlushing(q_, &last) == 0 && last) txnRelease(nullptr, static_cast<txnEntry*>(last), 0);
    txnDestroy(p);
  }
}

// Both files hold the same text and only "secret" matches the encrypt rule, so the two stored
// headers and bodies show what encryption adds to compression.
TEST_F(TxnE2E, CompressedAndEncryptedObjects) {
  keyInitKeyRing();
  keyRing* ring = keyGetKeyRing();
  psMutexLock(&ring->mutex);
  ASSERT_NE(PutKeyOnRing("ring key"), nullptr);
  psMutexUnlock(&ring->mutex);
  ASSERT_EQ(optAddInclExcl(opts_, 1, "C:\\W\\SECRET*", 1, INCLEXCL_FUNC_ENCRYPT, 1), 0);
  txnProducer* p = producer();
  p->compress = 2;
  const std::string text = std::string(60000, 'z') + "tail";
  fileSpec* plain = addFile(p, "packed", text);
  fileSpec* secret = addFile(p, "secret", text);
  ASSERT_EQ(txnEndSpec(p, 1), 0);
  txnConsumer* c = txnConCreate(s_, record, this, 0, nullptr);
  consumeAll(c);
  auto stored = objects();
  const std::string a = dataOf(stored["\\W\\PACKED"]);
  ASSERT_GT(a.size(), 10u) << srv_.log();
  EXPECT_EQ((uint8_t)a[2], 2);
  EXPECT_EQ((uint8_t)a[3], 0);
  // Under 15001 of 60004 bytes, which shows the data really was compressed.
  EXPECT_LT(a.size(), text.size() / 4);
  EXPECT_TRUE(expand(a.substr(10)) == stream(plain));
  const std::string b = dataOf(stored["\\W\\SECRET"]);
  ASSERT_GT(b.size(), 10u);
  EXPECT_EQ((uint8_t)b[2], 2);
  EXPECT_EQ((uint8_t)b[3], 129);
  int rc = 0;
  encObject* d = new_EncObj("ring key", 0, &rc);
  ASSERT_NE(d, nullptr);
  d->begin(d, &rc);
  std::string body = b.substr(10);
  size_t len = body.size();
  // Decryption works in place with 16 spare bytes; afterwards the body is cut to the length
  // reported in len.
  body.resize(len + 16);
  d->process(d, ENC_DECRYPT, (unsigned char*)&body[0], body.size(), 1, &len, &rc);
  body.resize(len);
  // Header bytes 6 to 9 hold the check value, lowest byte first: 01 02 00 00 reads as 513. It is
  // computed over the first ten decrypted bytes, which are still compressed, so expanding comes
  // last.
  EXPECT_EQ((uint8_t)b[6] | (uint8_t)b[7] << 8 | (uint8_t)b[8] << 16 | (uint32_t)(uint8_t)b[9] << 24,
            d->checkValue(d, (const unsigned char*)body.data(), 10));
  EXPECT_TRUE(expand(body) == stream(secret));
  delete_EncObj(d);
  txnConDestroy(c);
  txnDestroy(p);
}

}  // namespace
