// Test support for the verb units: byte helpers, a stand-in file
// specification behind the file-specification seam, and a fixture with a
// signed-on session over the scripted method whose error-log lines are
// captured.
#pragma once
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "bxmem.h"
#include "commobj.h"
#include "errlog.h"
#include "fioattrib.h"
#include "fspecseam.h"
#include "hostfixture.h"
#include "mempool.h"
#include "nlseam.h"
#include "optblock.h"
#include "scriptcomm.h"
#include "sess.h"
#include "trace.h"
#include "verbs.h"

namespace verbtest {

using Bytes = std::vector<unsigned char>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes zeros(size_t n) { return Bytes(n, 0); }
inline Bytes u16(unsigned v) { return Bytes{(unsigned char)(v >> 8), (unsigned char)v}; }
inline Bytes u32(uint32_t v) {
  return Bytes{(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8), (unsigned char)v};
}
inline Bytes ref(unsigned off, unsigned len) { return cat({u16(off), u16(len)}); }
// A short header for a verb of `length` bytes.
inline Bytes hdr(unsigned code, unsigned length) {
  return Bytes{(unsigned char)(length >> 8), (unsigned char)length, (unsigned char)code, 0xA5};
}
inline Bytes extHdr(uint32_t code, uint32_t length) { return cat({{0x00, 0x00, 0x08, 0xA5}, u32(code), u32(length)}); }
// A verb from its body (everything after the 4-byte header).
inline Bytes verb(unsigned code, const Bytes& body) { return cat({hdr(code, 4 + (unsigned)body.size()), body}); }
inline std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Hex text of bytes, for readable comparisons.
inline std::string hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += d[b[i] >> 4];
    out += d[b[i] & 15];
  }
  return out;
}
inline std::string str(const vbText& t) { return t.ptr ? std::string(t.ptr, t.len) : std::string(); }

inline DateTime dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  DateTime t;
  t.year[0] = (uint8_t)(y >> 8);
  t.year[1] = (uint8_t)y;
  t.mon = (uint8_t)mo;
  t.day = (uint8_t)d;
  t.hour = (uint8_t)h;
  t.min = (uint8_t)mi;
  t.sec = (uint8_t)s;
  return t;
}
inline Bytes dateBytes(const DateTime& d) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&d);
  return Bytes(p, p + sizeof d);
}
inline bool same(const DateTime& a, const DateTime& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Runs a builder into a buffer of `room` bytes; the verb, or empty on failure.
template <class Build>
Bytes built(Build build, uint32_t room = 4096) {
  Bytes buf(room, 0xEE);
  uint32_t len = 0;
  int rc = build(buf.data(), room, &len);
  EXPECT_EQ(rc, 0);
  buf.resize(rc == 0 ? len : 0);
  return buf;
}

// ---- a stand-in file specification ----
struct TestSpec {
  uint32_t fsID = 1;
  std::string fs = "C:", hl, ll;
  char delimiter = '\\';
  int dirTypeName = 1;
};
inline fileSpec* asSpec(TestSpec* t) { return reinterpret_cast<fileSpec*>(t); }
inline const TestSpec* ofSpec(const fileSpec* s) { return reinterpret_cast<const TestSpec*>(s); }

// Case masks as the file layer applies them: marker 2 lower-cases every
// letter, marker 1 lower-cases the letters whose bits are set.
inline void testApplyCaseMask(char* name, const uint8_t* mask, size_t length) {
  if (!name || !mask || length == 0) return;
  const unsigned marker = mask[0] & 3;
  if (marker == 2) {
    for (char* p = name; *p; ++p)
      if (*p >= 'A' && *p <= 'Z') *p = (char)(*p - 'A' + 'a');
    return;
  }
  if (marker != 1) return;
  size_t bit = 2;
  for (char* p = name; *p; ++p) {
    bool upper = *p >= 'A' && *p <= 'Z', lower = *p >= 'a' && *p <= 'z';
    if (!upper && !lower) continue;
    size_t byte = bit / 8;
    if (byte >= length) return;
    if (upper && (mask[byte] & (1u << (bit % 8)))) *p = (char)(*p - 'A' + 'a');
    ++bit;
  }
}

// The translation stand-in: the dependent part copied, at most its size.
inline void testTrans(const uint8_t*, fioAttrib* attr, const uint8_t* dep, uint32_t depLen) {
  std::memset(attr->dep, 0, sizeof attr->dep);
  std::memcpy(attr->dep, dep, depLen < sizeof attr->dep ? depLen : sizeof attr->dep);
}
// Another platform's part: marks the part with the attribute type and
// header version it was built for.
inline int testBuild(uint8_t* depOut, const uint8_t*, uint32_t, uint32_t, uint32_t, int attribType, int headerVersion) {
  std::memset(depOut, 0, FIO_ATTRIB_DEP_SIZE);
  depOut[0] = 6;
  depOut[1] = (uint8_t)attribType;
  depOut[2] = (uint8_t)headerVersion;
  return attribType == 13 || attribType == 14 ? 0 : 922;
}

inline void installSpecSeams() {
  fspecSeamOps ops{};
  ops.specDelimiter = [](const fileSpec* s) { return ofSpec(s)->delimiter; };
  fspecSeamInstall(&ops);
  fspecVerbOps v{};
  v.specFsId = [](const fileSpec* s) { return ofSpec(s)->fsID; };
  v.specFs = [](const fileSpec* s) { return ofSpec(s)->fs.c_str(); };
  v.specHl = [](const fileSpec* s) { return ofSpec(s)->hl.c_str(); };
  v.specLl = [](const fileSpec* s) { return ofSpec(s)->ll.c_str(); };
  v.isDirTypeName = [](const fileSpec* s) { return ofSpec(s)->dirTypeName; };
  v.applyCaseMask = testApplyCaseMask;
  v.transSrvAttribDep = testTrans;
  v.buildSrvAttribDep = testBuild;
  fspecVerbSeamInstall(&v);
}

// ---- captured messages ----
// The inserts of the catalogue messages the verb units log.
inline const std::map<unsigned, const char*>& msgFormats() {
  static const std::map<unsigned, const char*> m = {
      {20120, "%d"}, {20140, "%d"}, {20461, "%d"}, {20725, "%d"}, {20726, "%d"}, {20731, "%d"},
      {20732, "%d"}, {20103, "%d"}, {20121, "%d"}, {20450, "%d"}, {20462, "%d"}, {20721, "%u %s %s"},
      {20727, "%u %s %s"}, {20729, "%u %s %s"}, {20458, ""},
  };
  return m;
}
inline std::vector<std::string>& logLines() {
  static std::vector<std::string> v;
  return v;
}
inline int testFormat(char* buf, int size, unsigned num, va_list ap) {
  int n = std::snprintf(buf, (size_t)size, "#%u ", num);
  auto it = msgFormats().find(num);
  if (it != msgFormats().end()) n += std::vsnprintf(buf + n, (size_t)(size - n), it->second, ap);
  return n;
}
inline int testPrint(unsigned, va_list) { return 0; }
inline int logSink(const char* t) {
  logLines().push_back(t);
  return 0;
}
inline bool logged(const std::string& piece) {
  for (const std::string& l : logLines())
    if (l.find(piece) != std::string::npos) return true;
  return false;
}

// A session signed on over the scripted method; answers are queued with
// answer(), what the client sent is taken with sent().
class VerbClient : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(bxmemInit(), 0);
    mpInit();
    std::memset(traceFlags, 0, sizeof traceFlags);
    std::memset(testFlags, 0, sizeof testFlags);
    logLines().clear();
    nlSeamInstall(testFormat, testPrint);
    logMsgSetSink(logSink);
    installSpecSeams();
    options_ = std::make_unique<optionBlock>();
    s_ = newSession();
    ASSERT_NE(s_, nullptr);
  }
  void TearDown() override {
    for (sess* s : extra_) delete_SessObj(s);
    delete_SessObj(s_);
    if (optObj_) {
      optSetProcessOptionObject(nullptr);
      delete_OptionObject(optObj_);
    }
    fspecSeamInstall(nullptr);
    fspecVerbSeamInstall(nullptr);
    logMsgSetSink(nullptr);
    nlSeamInstall(nullptr, nullptr);
    mpTerm();
    bxmemTerm();
    HostTest::TearDown();
  }
  // Another session on a script of its own (freed with the fixture).
  sess* newSession(scriptComm* script = nullptr) {
    sess* s = new_SessObj(options_.get());
    if (!s) return nullptr;
    s->sessSetUShort(s, SA_COMMMETHOD, COMM_SCRIPTED);
    scriptCommAttach(s->sessGetCommObj(s), script ? script : &sc_);
    EXPECT_EQ(s->sessInit(s), 0);
    EXPECT_EQ(s->sessOpen(s), 0);
    if (script) extra_.push_back(s);
    return s;
  }
  // The engine's client type, through a process option object.
  void engineType(int ct) {
    if (optObj_) {
      optSetProcessOptionObject(nullptr);
      delete_OptionObject(optObj_);
    }
    optObj_ = new_OptionObject(ct, nullptr);
    ASSERT_NE(optObj_, nullptr);
    optSetProcessOptionObject(optObj_);
  }
  std::string sent() {
    s_->sessFlushVerb(s_);
    return sc_.takeSent();
  }
  Bytes sentBytes() { return B(sent()); }
  void answer(const Bytes& v) { sc_.input += S(v); }
  void caps(std::initializer_list<int> bits) {
    unsigned char v[16] = {};
    for (int b : bits) v[b / 8] |= (unsigned char)(0x80 >> (b % 8));
    s_->sessSetServerCaps(s_, v);
  }

  std::unique_ptr<optionBlock> options_;
  optionObject* optObj_ = nullptr;
  scriptComm sc_;
  scriptComm sc2_;  // for a second session
  sess* s_ = nullptr;
  std::vector<sess*> extra_;
};

// Common verbs.
inline Bytes endTxn(unsigned vote, unsigned reason) { return Bytes{0x00, 0x06, 0x13, 0xA5, (unsigned char)vote, (unsigned char)reason}; }
inline const Bytes kBeginTxn = {0x00, 0x04, 0x12, 0xA5};
inline const Bytes kEndTxnCommit = {0x00, 0x06, 0x13, 0xA5, 0x01, 0x00};
inline const Bytes kPing = {0x00, 0x04, 0x18, 0xA5};

}  // namespace verbtest
