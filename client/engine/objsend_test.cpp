// The object sender over the scripted session: the attribute block and the
// data stream header byte for byte, both data verb forms, the payload and
// announced-size rules, compression with its fallbacks, encryption, change
// detection and the confirm settings.
#include <gtest/gtest.h>
#include "mechs.h"
#include <chrono>
#include <random>
#include <thread>
#include <sys/stat.h>
#include <sys/time.h>
#include "dcobj.h"
#include "encrypt.h"
#include "lzw.h"
#include "txntest.h"
#include "verbs_backup.h"

namespace {

using txntest::TxnTest;
using txntest::Verb;

// Makes the same bytes on every run for a given seed, since mt19937's sequence is fixed by the
// standard. The cast keeps the low 8 bits of each number, so NUL bytes occur too. Data this random
// gives LZW nothing to shorten, which the compression tests rely on.
std::string randomText(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = (char)rng();
  return s;
}
// Repeats a 44-character phrase until it reaches n bytes and cuts off the overshoot, so 100 takes
// three copies (132) and drops 32. The repetition is what makes it compress well.
std::string textOf(size_t n) {
  std::string s;
  while (s.size() < n) s += "the quick brown fox jumps over the lazy dog ";
  s.resize(n);
  return s;
}

// Equal bytes, or where they part.
testing::AssertionResult same(const std::string& a, const std::string& b) {
  if (a == b) return testing::AssertionSuccess();
  // The scan stops at the shorter string's end, so when one string is a prefix of the other the
  // index reported is the shorter length. Reporting sizes and a position keeps large binary
  // buffers out of the test log.
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size() << ", first difference at " << i;
}

// The LZW stream expanded, the way a restoring reader feeds it.
std::string expand(const std::string& in) {
  cmLzwObject* e = new_cmLzwExpander();
  EXPECT_EQ(e->init(e, 12), 0);
  std::string out, buf(65536, '\0');
  // Input goes in as chunks of up to 30000 bytes. The same chunk is offered again until the
  // expander reports CM_STATUS_MORE_INPUT, so the expander itself has to remember its place in it.
  // At the end n is 0 and a null pointer is passed. The loop leaves on a nonzero rc, with the
  // guard bounding it if none comes.
  size_t at = 0, n = std::min<size_t>(30000, in.size());
  for (int guard = 0; guard < 1000000; ++guard) {
    uint32_t written = 0;
    int status = 0;
    int rc = e->process(e, n ? (const unsigned char*)in.data() + at : nullptr, (uint32_t)n, (unsigned char*)&buf[0],
                        (uint32_t)buf.size(), &written, &status);
    if (rc != 0) break;
    if (status == CM_STATUS_MORE_INPUT) {
      // The offset moves on here and nowhere else, once the whole chunk is used up. Advancing
      // after an output call would skip input that had not been expanded yet.
      at += n;
      n = std::min<size_t>(30000, in.size() - at);
      continue;
    }
    out.append(buf, 0, written);
  }
  delete_cmLzwObject(e);
  return out;
}

class ObjSend : public TxnTest {
 protected:
  // Builds a zeroed transaction object, so compression, encryption, retries and key stay off until
  // a test sets them. The record is copied, so what a send writes back shows in o.attributes and
  // not in the caller's rec. The fileSpec is only pointed to, and the test still has to delete it
  // after the send.
  txnObject object(fileSpec* f, const dirAttrRecord& rec, uint32_t kind = 1) {
    txnObject o{};
    o.kind = kind;
    o.fileSpec = f;
    o.attributes = rec;
    o.state = 1;
    o.mountWait = 1;
    return o;
  }
  // Sends without confirm settings, delta cache or group leader, and with the fixture's recorder
  // as the callback. Tests that need confirms or subfiles call sdSendObj themselves.
  int send(txnObject* o, int compressAlways = 0) {
    int rc = sdSendObj(s_, o, record, this, nullptr, compressAlways, nullptr, nullptr, 0);
    // Verbs may still sit in the session's buffer when sdSendObj returns, so they are flushed
    // before the test looks at what the server got. This also happens after a failed send, and the
    // code returned is still that of the send.
    s_->sessFlushVerb(s_);
    return rc;
  }
};

TEST_F(ObjSend, TheAttributeBlockByteForByte) {
  fioAttrib a{};
  a.attribType = 22;
  a.fsType = 27;
  a.version = 1;
  a.size = 0x0000000123456789ull;
  a.objType = 0x0249;
  // The binding bits 0-2 are set on purpose, to show that they do not leak into the flag byte of
  // the header.
  a.flags = 0x7C0 | 0x7;  // bits 6-10 all set, binding bits too
  for (int i = 0; i < FIO_ATTRIB_DEP_SIZE; ++i) a.dep[i] = (uint8_t)(i + 1);
  uint8_t fixed[SD_ATTRIB_FIXED];
  sdBuildAttribHeader(fixed, &a);
  // Multi-byte fields are big-endian: 0x00C3 is 195, the value of SD_SRV_ATTRIB, and the size
  // fills bytes 8 to 15. The flag byte holds flags bits 6-10 moved down by five, so 0x7C0 becomes
  // 0x3E and the binding bits drop out.
  const uint8_t want[SD_ATTRIB_FIXED] = {6, 6, 20, 0x00, 0xC3, 22, 27, 1, 0x00, 0x00, 0x00, 0x01,
                                         0x23, 0x45, 0x67, 0x89, 0x02, 0x49, 0x3E, 0};
  EXPECT_EQ(0, memcmp(fixed, want, sizeof want));
  a.flags = 0x40;  // bit 6 alone lands in bit 1
  sdBuildAttribHeader(fixed, &a);
  EXPECT_EQ(fixed[18], 0x02);

  uint8_t block[SD_ATTRIB_MAX];
  EXPECT_EQ(sdBuildAttribBlock(block, &a, nullptr, 0, nullptr, 0, 0), 215u);
  EXPECT_EQ(0, memcmp(block + 20, a.dep, 195));
  const uint8_t hl[] = {1, 0x40}, ll[] = {2};
  // With masks the block is 215 bytes, one length byte, then both masks: 215 + 1 + 2 + 1 = 219.
  // The length byte at 215 covers the high-level mask alone. The low-level mask has no length of
  // its own, so a reader takes it from what remains of the block.
  EXPECT_EQ(sdBuildAttribBlock(block, &a, hl, 2, ll, 1, 1), 216u + 3);
  EXPECT_EQ(block[215], 2);
  EXPECT_EQ(block[216], 1);
  EXPECT_EQ(block[217], 0x40);
  EXPECT_EQ(block[218], 2);
}

TEST_F(ObjSend, AnInsertCarriesTheBlockWithCaseMasksAndTheNamesUpperCased) {
  dirAttrRecord rec;
  mkdir(lin("C:\\Dir").c_str(), 0700);
  fileSpec* f = file("Mixed.txt", "hello", &rec);
  // The spec is pointed at the mixed-case directory, and the file is then written there as well,
  // so that the path the sender opens exists under its new name.
  fmSetHl(f, "\\Dir");
  put("C:\\Dir\\Mixed.txt", "hello");
  txnObject o = object(f, rec);
  ASSERT_EQ(send(&o), 0);
  auto ins = server_.of(VB_BackInsEnhanced);
  // Either form of the backup insert will do here, because the test is about the names and the
  // block.
  if (ins.empty()) ins = server_.of(VB_BackIns);
  ASSERT_EQ(ins.size(), 1u);
  vbBackIns in{};
  ASSERT_EQ(vbReadBackIns(ins[0].bytes.data(), ins[0].bytes.size(), &in), 0);
  EXPECT_EQ(std::string(in.name.hl.ptr, in.name.hl.len), "\\DIR");
  EXPECT_EQ(std::string(in.name.ll.ptr, in.name.ll.len), "\\MIXED.TXT");
  // Without this check a block sent without masks would let the reads at 215 and beyond run past
  // the attribute.
  ASSERT_GT(in.attr.len, 215u);
  const uint8_t* blk = (const uint8_t*)in.attr.ptr;
  uint8_t fixed[SD_ATTRIB_FIXED];
  sdBuildAttribHeader(fixed, &rec.attrib);
  EXPECT_EQ(0, memcmp(blk, fixed, SD_ATTRIB_FIXED));
  // The masks as the file layer makes them.
  char h[] = "\\Dir", l[] = "\\Mixed.txt";
  uint8_t hm[8], lm[8];
  size_t hn = 0, ln = 0;
  fmGetCaseMask(h, hm, sizeof hm, &hn);
  fmGetCaseMask(l, lm, sizeof lm, &ln);
  // The server sees upper-cased names, so the original case survives only in these masks. The
  // length must come to exactly the 216 bytes in front plus both masks, with nothing trailing.
  ASSERT_EQ(in.attr.len, 216u + hn + ln);
  EXPECT_EQ(blk[215], hn);
  EXPECT_EQ(0, memcmp(blk + 216, hm, hn));
  EXPECT_EQ(0, memcmp(blk + 216 + hn, lm, ln));
  EXPECT_STREQ(f->hl, "\\Dir") << "the object's own names keep their case";
  fmDeleteFileSpec(f);
}

TEST_F(ObjSend, ShortDataVerbsCarryTheHeaderThenTheStream) {
  dirAttrRecord rec;
  // 70000 bytes do not fit in two payloads of 32764 (65528 together), so at least three verbs must
  // go out.
  const std::string data = randomText(70000, 1);
  fileSpec* f = file("big", data, &rec);
  txnObject o = object(f, rec);
  ASSERT_EQ(send(&o), 0);
  auto verbs = server_.of(VB_Data);
  ASSERT_GE(verbs.size(), 3u);
  for (const Verb& v : verbs) {
    ASSERT_EQ((uint8_t)v.bytes[3], 0xA5);
    // The short form keeps its length in the first two bytes, high byte first, and counts its own
    // 4-byte header. A full verb is therefore 32764 + 4 = 32768 bytes.
    EXPECT_EQ(((uint8_t)v.bytes[0] << 8 | (uint8_t)v.bytes[1]), (int)v.bytes.size());
    EXPECT_LE(v.payload().size(), 32764u);
  }
  EXPECT_EQ(verbs[0].payload().size(), 32764u) << "whole verbs while data lasts";
  const std::string got = server_.data();
  // The explicit length is needed because the header contains NUL bytes; without it the string
  // would end after two. Zeros behind the mark and the version mean no compression, no encryption
  // and no check value.
  const std::string fdb("\x80\x02\x00\x00\x00\x00\x00\x00\x00\x00", 10);
  EXPECT_EQ(got.substr(0, 10), fdb);
  EXPECT_TRUE(same(got.substr(10), stream(f)));
  // The count takes in the 10-byte stream header but not the verb headers. Without compression the
  // bytes read are counted the same way, header included, so the two totals agree.
  EXPECT_EQ(o.bytesSent, got.size());
  EXPECT_EQ(o.bytesRead, o.bytesSent);
  // Timing records: kind 16 with the whole verb length, flag 1.
  auto t = seen(ENG_STATUS_TIMER);
  ASSERT_EQ(t.size(), verbs.size());
  EXPECT_EQ(t[0].kind, 16u);
  EXPECT_EQ(t[0].value, verbs[0].bytes.size());
  fmDeleteFileSpec(f);
}

TEST_F(ObjSend, ExtendedDataVerbsWhenTheSessionHasLargeBuffers) {
  // Opens the session again with large buffers, which is what switches the sender to the extended
  // data verb.
  openSession(true);
  dirAttrRecord rec;
  const std::string data = randomText(150000, 2);
  fileSpec* f = file("big", data, &rec);
  txnObject o = object(f, rec);
  ASSERT_EQ(send(&o), 0);
  auto verbs = server_.of(VB_ExtendedData);
  ASSERT_GE(verbs.size(), 3u);
  const Verb& v = verbs[0];
  // In the extended form the two-byte length is zero and the real length is a big-endian 32-bit
  // number at offset 8, again counting the header. The header thus takes 12 bytes in place of 4.
  EXPECT_EQ(v.bytes.substr(0, 8), std::string("\x00\x00\x08\xA5\x00\x00\x01\x00", 8));
  EXPECT_EQ(txntest::be32(v.bytes, 8), v.bytes.size());
  EXPECT_EQ(v.payload().size(), 65536u);
  EXPECT_TRUE(same(server_.data().substr(10), stream(f)));
  fmDeleteFileSpec(f);
}

TEST_F(ObjSend, PayloadSizes) {
  struct Case {
    bool large;
    int flag;  // SENDVERBSIZE in KB, -1 off
    uint32_t want;
  };
  // SENDVERBSIZE counts in KB and matters only with large buffers: 1023 gives 1023 * 1024 =
  // 1047552 and 4 gives 4096. 1024 is out of range and falls back to the default of 65536. A
  // session without large buffers stays at 32764 even with the flag on.
  const Case cases[] = {{false, -1, 32764}, {false, 1023, 32764}, {true, -1, 65536},
                        {true, 1023, 1047552}, {true, 1024, 65536}, {true, 4, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.large) + " " + std::to_string(c.flag));
    openSession(c.large);
    testFlags[TF_SENDVERBSIZE].on = c.flag >= 0;
    testFlags[TF_SENDVERBSIZE].value = c.flag >= 0 ? c.flag : 0;
    EXPECT_EQ(sdPayloadSize(s_), c.want);
  }
}

TEST_F(ObjSend, AnnouncedSizeRoundsUpPastTheEstimate) {
  // Records whose estimate ends at each side of a 1,024 boundary.
  fioAttrib a{};
  a.objType = 0x0249;
  bool below = false, at = false;
  // The estimate's overhead is not assumed. The loop tries sizes until it has met an estimate just
  // below a 1,024 boundary and one exactly on it, and the check after the loop fails if either was
  // not found.
  for (uint64_t size = 1; size < 5000 && !(below && at); ++size) {
    a.size = size;
    const uint64_t est = fioEstimateStreamSize(&a);
    if (est % 1024 == 1023 && !below) {
      below = true;
      EXPECT_EQ(sdAnnouncedSize(&a, 0), est + 1);
    }
    if (est % 1024 == 0 && !at) {
      at = true;
      // An estimate already on the boundary still moves up a whole step: 2047 gives 2048, but 2048
      // gives 3072. The announced size is therefore greater than the estimate in both cases.
      EXPECT_EQ(sdAnnouncedSize(&a, 0), est + 1024);
      // The second argument works as a switch and not as an amount: passing 1 adds the whole
      // SD_EXTRA_ESTIMATE of 102400 bytes.
      EXPECT_EQ(sdAnnouncedSize(&a, 1), est + 1024 + 102400);
    }
  }
  EXPECT_TRUE(below && at);
  // NODATA overrides the rest, so even the extra estimate asked for here is left out of the
  // result.
  testFlags[TF_NODATA].on = 1;
  EXPECT_EQ(sdAnnouncedSize(&a, 1), 0u);
}

TEST_F(ObjSend, AnEmptyObjectAnnouncesNothingAndSendsNoData) {
  dirAttrRecord rec{};
  fileSpec* f = spec("C:", "\\w", "\\none");
  f->fsID = 5;
  bind(&rec);
  rec.attrib.objType = 0x024A;  // a directory: no stream
  txnObject o = object(f, rec, 2);
  // Stale counts are planted so that the zeros checked below prove the send resets them, even when
  // there is no data to count.
  o.bytesSent = o.bytesRead = 77;
  ASSERT_EQ(send(&o), 0);
  EXPECT_TRUE(server_.of(VB_Data).empty());
  EXPECT_EQ(o.bytesSent, 0u);
  EXPECT_EQ(o.bytesRead, 0u);
  fmDeleteFileSpec(f);
}

TEST_F(ObjSend, CompressionAndItsFallbacks) {
  struct Case {
    const char* what;
    std::string data;
    int always;
    uint8_t wantComp;
  };
  // The 5000 random bytes fit in the first verb, so the sender can see that compression does not
  // pay before anything has gone out, and the header then says 0. With COMPRESSALWAYS the header
  // stays at 2 although the data does not shrink.
  const Case cases[] = {{"compressible", textOf(100000), 0, 2},
                        {"random falls back at the first verb", randomText(5000, 3), 0, 0},
                        {"random kept compressed with COMPRESSALWAYS", randomText(100000, 4), 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.clear();
    dirAttrRecord rec;
    fileSpec* f = file("c", c.data, &rec);
    txnObject o = object(f, rec);
    o.compressObject = 2;
    ASSERT_EQ(send(&o, c.always), 0);
    const std::string got = server_.data();
    ASSERT_GE(got.size(), 10u);
    EXPECT_EQ((uint8_t)got[0], 0x80);
    EXPECT_EQ((uint8_t)got[1], 2);
    EXPECT_EQ((uint8_t)got[2], c.wantComp);
    EXPECT_EQ(got.substr(3, 7), std::string(7, '\0'));
    const std::string body = got.substr(10);
    if (c.wantComp) {
      EXPECT_TRUE(same(expand(body), stream(f)));
      // With compression the two counts part: bytesSent is the compressed stream plus the 10-byte
      // header, while bytesRead is the plain stream without the header. In the uncompressed branch
      // both include the header.
      EXPECT_EQ(o.bytesSent, got.size());
      EXPECT_EQ(o.bytesRead, stream(f).size());
    } else {
      EXPECT_TRUE(same(body, stream(f)));
      EXPECT_EQ(o.bytesRead, o.bytesSent);
    }
    fmDeleteFileSpec(f);
  }
}

TEST_F(ObjSend, CompressionThatGrowsLaterGives155) {
  // Compressible first, then random: the first verb pays, the total does not.
  dirAttrRecord rec;
  // By the time the random part arrives, verbs announcing compressed data have already gone out,
  // so falling back within this send is no longer possible. The 600000 random bytes then grow by
  // more than the text saved, and the send ends with RC_SD_COMPRESS_GREW.
  const std::string data = textOf(200000) + randomText(600000, 5);
  fileSpec* f = file("grow", data, &rec);
  txnObject o = object(f, rec);
  o.compressObject = 2;
  EXPECT_EQ(send(&o), RC_SD_COMPRESS_GREW);
  EXPECT_GT(o.bytesSent, o.bytesRead);
  EXPECT_FALSE(server_.of(VB_Data).empty());
  fmDeleteFileSpec(f);
}

TEST_F(ObjSend, EncryptedDataWithTheCheckValue) {
  struct Case {
    int comp;         // asked for
    bool small;       // a small random file: compression falls back at once
    int wantComp;     // in the header
  };
  // The last case asks for compression but expects 0 in the header: the fallback has to work with
  // encryption on too, leaving plain data under the cipher.
  const Case cases[] = {{0, false, 0}, {2, false, 2}, {2, true, 0}};
  for (const Case& k : cases) {
    const int comp = k.wantComp;
    SCOPED_TRACE(std::to_string(k.comp) + (k.small ? " small" : ""));
    server_.clear();
    dirAttrRecord rec;
    fileSpec* f = file("secret", k.small ? randomText(3000, 14) : textOf(50000) + randomText(5000, 9), &rec);
    txnObject o = object(f, rec);
    o.encrypt = 1;
    o.compressObject = (uint8_t)k.comp;
    char key[] = "pass word";
    o.keyText = key;
    ASSERT_EQ(send(&o), 0);
    const std::string got = server_.data();
    ASSERT_GT(got.size(), 20u);
    EXPECT_EQ((uint8_t)got[2], comp);
    EXPECT_EQ((uint8_t)got[3], 129);
    // Decrypted with the same key, the data behind the header.
    int rc = 0;
    encObject* d = new_EncObj(key, 0, &rc);
    ASSERT_NE(d, nullptr);
    d->begin(d, &rc);
    std::string body = got.substr(10);
    // The buffer gets 16 bytes of room beyond the ciphertext. len goes in as the ciphertext length
    // and comes back as the length of the decrypted data, to which the body is then cut.
    body.resize(body.size() + 16, '\0');
    size_t len = got.size() - 10;
    d->process(d, ENC_DECRYPT, (unsigned char*)&body[0], body.size(), 1, &len, &rc);
    body.resize(len);
    // The check value covers the first 10 bytes as they were just before encryption, so for
    // compressed data it is taken over LZW output and not over the file's stream. It is stored low
    // byte first at offsets 6 to 9, unlike the big-endian attribute block.
    const uint32_t check = d->checkValue(d, (const unsigned char*)body.data(), 10);
    EXPECT_EQ((uint8_t)got[6] | (uint8_t)got[7] << 8 | (uint8_t)got[8] << 16 | (uint32_t)(uint8_t)got[9] << 24,
              check);
    EXPECT_TRUE(same(comp ? expand(body) : body, stream(f)));
    delete_EncObj(d);
    fmDeleteFileSpec(f);
  }
}

TEST_F(ObjSend, AFileThatChangesWhileItIsSentGives153AndItsNewRecord) {
  dirAttrRecord rec;
  fileSpec* f = file("moving", randomText(100000, 6), &rec);
  bool changed = false;
  answer_ = [&](int code, void*) {
    // The timer status arrives once a data verb has gone out, so the file is rewritten in the
    // middle of its own send. The flag limits this to one rewrite.
    if (code == ENG_STATUS_TIMER && !changed) {
      changed = true;
      put("C:\\w\\moving", randomText(120000, 7));
    }
    return ENG_GO_ON;
  };
  txnObject o = object(f, rec);
  EXPECT_EQ(send(&o), RC_SD_CHANGED);
  // On a change the object's record is replaced by the fresh one, so a retry can start from the
  // new size of 120000. The policy binding does not come from the file and has to be carried over
  // from the old record.
  const uint64_t newSize = o.attributes.attrib.size;
  EXPECT_EQ(newSize, 120000u);
  const uint32_t cls = o.attributes.attrib.mgmtClass, cg = o.attributes.attrib.copyGroupId;
  EXPECT_EQ(cls, 1u) << "the binding is kept";
  EXPECT_EQ(cg, 11u);
  // Class 0x28 never reports a change.
  changed = false;
  dirAttrRecord r2;
  fileSpec* g = file("moving2", randomText(100000, 8), &r2);
  txnObject o2 = object(g, r2, 30);
  // Replaces the bits under mask 0x38 of the object type and leaves the others alone. The file
  // shrinks to one byte during the send, and the result is still 0.
  o2.attributes.attrib.objType = (uint16_t)((o2.attributes.attrib.objType & ~0x38) | 0x28);
  answer_ = [&](int code, void*) {
    if (code == ENG_STATUS_TIMER && !changed) {
      changed = true;
      put("C:\\w\\moving2", "x");
    }
    return ENG_GO_ON;
  };
  EXPECT_EQ(send(&o2), 0);
  fmDeleteFileSpec(f);
  fmDeleteFileSpec(g);
}

TEST_F(ObjSend, ALargeSharedDynamicFileIsReadAgainBeforeItIsSent) {
  // The file changes between the scan and the send. Only a shared dynamic
  // file above 10,000,000 bytes takes a fresh record before its data goes,
  // so only it goes out as unchanged.
  struct Row {
    uint8_t serialization;
    size_t size;
    int rc;
  };
  // The limit is exclusive: at exactly 10,000,000 bytes the old record is kept and the final
  // comparison finds the difference. One byte more brings the fresh read, but not for
  // SD_SER_DYNAMIC.
  const Row rows[] = {
      {SD_SER_SHARED_DYNAMIC, 10000000, RC_SD_CHANGED},
      {SD_SER_SHARED_DYNAMIC, 10000001, 0},
      {SD_SER_DYNAMIC, 10000001, RC_SD_CHANGED},
  };
  const std::string data = textOf(10000001);
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "serialization " << (int)r.serialization << ", size " << r.size);
    backupCG_.serialization = r.serialization;
    dirAttrRecord rec;
    fileSpec* f = file("big", data.substr(0, r.size), &rec);
    const std::string host = lin("C:\\w\\big");
    struct stat st {};
    ASSERT_EQ(stat(host.c_str(), &st), 0);
    // Setting the time back a day after the record was taken leaves the size as it was, so the
    // modification time is what gives the change away. A whole day also keeps the result clear of
    // timestamp rounding.
    struct timeval tv[2] = {{st.st_mtime - 86400, 0}, {st.st_mtime - 86400, 0}};
    ASSERT_EQ(utimes(host.c_str(), tv), 0);
    txnObject o = object(f, rec);
    EXPECT_EQ(send(&o), r.rc);
    // This holds for the rows that report a change as well: the difference is found after the data
    // has been sent, not in place of sending it.
    EXPECT_GE(o.bytesSent, (uint64_t)r.size) << "the data went out";
    fmDeleteFileSpec(f);
  }
}

TEST_F(ObjSend, AFileThatVanishesGives152) {
  dirAttrRecord rec;
  fileSpec* f = file("gone", randomText(40000, 10), &rec);
  answer_ = [&](int code, void*) {
    // On Linux an unlinked file stays readable through a handle that is already open, so the data
    // still goes out. It is the later read of the attributes by name that fails and gives 152.
    // Further calls of unlink simply fail.
    if (code == ENG_STATUS_TIMER) unlink(lin("C:\\w\\gone").c_str());
    return ENG_GO_ON;
  };
  txnObject o = object(f, rec);
  EXPECT_EQ(send(&o), RC_SD_VANISHED);
  fmDeleteFileSpec(f);
}

TEST_F(ObjSend, ACallbackAnswerStopsTheSend) {
  dirAttrRecord rec;
  fileSpec* f = file("stop", randomText(100000, 11), &rec);
  // The callback is asked after a verb has been sent, so cancelling at the first question leaves
  // exactly one data verb on the server. The callback's answer becomes the result of the send.
  answer_ = [](int code, void*) { return code == ENG_STATUS_TIMER ? ENG_CANCELLED : ENG_GO_ON; };
  txnObject o = object(f, rec);
  EXPECT_EQ(send(&o), ENG_CANCELLED);
  EXPECT_EQ(server_.of(VB_Data).size(), 1u);
  fmDeleteFileSpec(f);
}

TEST_F(ObjSend, AnUpdateSendsTheBlockAndARename) {
  dirAttrRecord rec;
  fileSpec* f = file("Name", "abc", &rec);
  // Differs from the current name in case alone. Names are compared as they would be sent,
  // upper-cased, so no rename results, while \Other further down does cause one.
  fmSetNewNames(f, "\\w", "\\NAME");
  txnObject o = object(f, rec, 9);
  ASSERT_EQ(send(&o), 0);
  EXPECT_EQ(server_.codes(), (std::vector<uint32_t>{VB_BackUpd}))
      << "upper-cased, old and new names are the same: no rename verb";
  server_.clear();
  fmSetNewNames(f, "\\w", "\\Other");
  txnObject o2 = object(f, rec, 9);
  ASSERT_EQ(send(&o2), 0);
  EXPECT_EQ(server_.codes(), (std::vector<uint32_t>{VB_BackUpd, VB_BackRename}));
  fmDeleteFileSpec(f);
}

// A certificate-server object goes in with the file-space name in front
// of its high-level name; any other system object, and the spec itself,
// keep their names.
TEST_F(ObjSend, TheCertificateServerInsertCarriesTheFileSpaceInItsName) {
  // The names, not the block: without its record the installed
  // certificate-server block would refuse the object.
  fioSetSysObjMechanism(FM_SYSOBJ_CERTSRV, nullptr);
  struct Case {
    int32_t sysObj;
    int32_t type;
    const char* wantHl;
  };
  // Both conditions must hold, the system object mark and the certificate-server type. The other
  // two rows each break one of them and keep the plain high-level name.
  const Case cases[] = {{1, FM_SYSOBJ_CERTSRV, "C:\\W"}, {1, 0x4000, "\\W"}, {0, FM_SYSOBJ_CERTSRV, "\\W"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    server_.clear();
    dirAttrRecord rec;
    fileSpec* f = file("db", "data", &rec);
    f->isSystemObject = c.sysObj;
    f->sysObjType = c.type;
    txnObject o = object(f, rec);
    ASSERT_EQ(send(&o), 0);
    auto ins = server_.of(VB_BackInsEnhanced);
    if (ins.empty()) ins = server_.of(VB_BackIns);
    ASSERT_EQ(ins.size(), 1u);
    vbBackIns in{};
    ASSERT_EQ(vbReadBackIns(ins[0].bytes.data(), ins[0].bytes.size(), &in), 0);
    EXPECT_EQ(std::string(in.name.hl.ptr, in.name.hl.len), c.wantHl);
    EXPECT_EQ(std::string(in.name.ll.ptr, in.name.ll.len), "\\DB");
    EXPECT_STREQ(f->hl, "\\w");
    fmDeleteFileSpec(f);
  }
}

TEST_F(ObjSend, ArchiveKindsUseArchIns) {
  struct Case {
    uint32_t kind;
    bool migrateDiffers;
    uint32_t want;
  };
  // Kind 24 depends on the server names: a migrateServerName that differs from serverName makes it
  // an archive insert, an equal one a backup insert. Kind 1 stays a backup insert even when the
  // names differ.
  const Case cases[] = {{6, false, VB_ArchIns},  {25, false, VB_ArchIns},         {29, false, VB_ArchIns},
                        {24, true, VB_ArchIns},  {24, false, VB_BackInsEnhanced}, {1, true, VB_BackInsEnhanced},
                        {28, true, VB_ArchIns}};
  caps({SRVCAP_GROUPING});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    server_.clear();
    std::strcpy(opt()->serverName, "SRV");
    std::strcpy(opt()->migrateServerName, c.migrateDiffers ? "OTHER" : "SRV");
    dirAttrRecord rec;
    fileSpec* f = file("a", "", &rec);
    txnObject o = object(f, rec, c.kind);
    ASSERT_EQ(send(&o), 0);
    ASSERT_FALSE(server_.codes().empty());
    // Only the first verb is compared, since data verbs may follow the insert.
    EXPECT_EQ(server_.codes()[0], c.want);
    fmDeleteFileSpec(f);
  }
}

TEST_F(ObjSend, ConfirmIntervals) {
  struct Case {
    int commTimeout;
    int init, txnTime;  // test flags, -1 off
    int wantInitial, wantMax;
  };
  // The longest interval is the communication timeout less 10 seconds, capped at 45: 60 gives 45,
  // 30 gives 20 and 10 gives 0. A timeout of 0 also gives 45, and 5 gives -5, as there is no lower
  // bound. CONFIRMTXNTIME replaces this result, with its own 0 standing for 45.
  const Case cases[] = {{60, -1, -1, 10, 45}, {30, -1, -1, 10, 20}, {0, -1, -1, 10, 45}, {10, -1, -1, 10, 0},
                        {5, -1, -1, 10, -5},  {30, 3, 0, 3, 45},    {30, 3, 7, 3, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commTimeout);
    testFlags[TF_CONFIRMINIT].on = c.init >= 0;
    testFlags[TF_CONFIRMINIT].value = c.init;
    testFlags[TF_CONFIRMTXNTIME].on = c.txnTime >= 0;
    testFlags[TF_CONFIRMTXNTIME].value = c.txnTime;
    dsTxnConfirmSettings* s = dsNewTxnConfirms(0, c.commTimeout, 0);
    ASSERT_NE(s, nullptr);
    dsSetupConfirmThesholds(s);
    EXPECT_EQ(s->initialDelay, c.wantInitial);
    EXPECT_EQ(s->maxInterval, c.wantMax);
    dsRestartConfirmTimer(s);
    // A longest interval of 0 must leave the timer unpopped even right after a restart, or a
    // confirm would be due straight away.
    if (c.wantMax == 0) {
      EXPECT_EQ(dsTimerPopped(s), 0);
    }
    dsDestroyConfirmSettings(s);
  }
  // Without settings every operation answers 0 and does nothing.
  EXPECT_EQ(dsGetTxnConfirms(nullptr), 0);
  EXPECT_EQ(dsTimerPopped(nullptr), 0);
  dsBumpConfirmCount(nullptr);
}

TEST_F(ObjSend, AConfirmGoesOutWhenTheTimerRunsOut) {
  testFlags[TF_CONFIRMINIT].on = 1;
  testFlags[TF_CONFIRMINIT].value = 1;
  dsTxnConfirmSettings* c = dsNewTxnConfirms(0, 60, 0);
  dsSetupConfirmThesholds(c);
  dsRestartConfirmTimer(c);
  dirAttrRecord rec;
  fileSpec* f = file("slow", randomText(100000, 12), &rec);
  bool slept = false;
  answer_ = [&](int code, void*) {
    if (code == ENG_STATUS_TIMER && !slept) {
      slept = true;
      // Sleeping 2.1 seconds outlasts the initial delay of 1 second, so the timer has run out when
      // the sender next looks. Sleeping once keeps the expected number of confirms at one, and
      // 100000 bytes leave more verbs to send afterwards.
      std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    }
    return ENG_GO_ON;
  };
  txnObject o = object(f, rec);
  ASSERT_EQ(sdSendObj(s_, &o, record, this, c, 0, nullptr, nullptr, 0), 0);
  EXPECT_EQ(server_.confirms, 1);
  EXPECT_EQ(dsGetTxnConfirms(c), 1);
  EXPECT_EQ(c->popped, 1);
  // The reset clears the count of the current transaction, while totalConfirms runs on across
  // transactions.
  dsResetTxnConfirms(c);
  EXPECT_EQ(dsGetTxnConfirms(c), 0);
  EXPECT_EQ(c->totalConfirms, 1);
  dsDestroyConfirmSettings(c);
  fmDeleteFileSpec(f);
}

TEST_F(ObjSend, BindingSurvivesAFreshRead) {
  fioAttrib a{};
  a.mgmtClass = 3;
  a.mgmtClassId = 4;
  a.copyGroupId = 5;
  a.insDate.mon = 6;
  // 0x85 is bits 0, 2 and 7, which belong to the binding; bit 6 does not. The fresh record brings
  // its own bit 6, so the restore has to merge: 0x85 | 0x40 = 0xC5. A plain overwrite of the flags
  // would lose what the fresh read found.
  a.flags = 0x85 | 0x40;
  sdBinding b;
  sdSaveBinding(&b, &a);
  fioAttrib fresh{};
  fresh.flags = 0x40;
  sdRestoreBinding(&fresh, &b);
  const uint32_t c1 = fresh.mgmtClass, c2 = fresh.mgmtClassId, c3 = fresh.copyGroupId, fl = fresh.flags;
  EXPECT_EQ(c1, 3u);
  EXPECT_EQ(c2, 4u);
  EXPECT_EQ(c3, 5u);
  EXPECT_EQ(fresh.insDate.mon, 6);
  EXPECT_EQ(fl, 0xC5u);
}

// The subfile step against the cache: a first run stores the base, the
// next run sends a delta (object type 9), whose file is gone afterwards;
// three retries send the file whole.
TEST_F(ObjSend, SubfileSecondRunSendsADelta) {
  opt()->subfileBackup = 1;
  snprintf(opt()->subfileCachePath, sizeof opt()->subfileCachePath, "C:\\cache");
  opt()->subfileCacheSize = 10485760;
  dc_InitDcGlobal();
  // Answers yes for any file space, so the cache can be opened with a null session. The last line
  // of the test puts the normal query back for later tests.
  dcSetFsManagedQuery([](sess*, int32_t) { return 1; });
  int rc = -1;
  dcObject* dc = dc_NewDcObj(nullptr, DC_MODE_BACKUP, &rc);
  ASSERT_NE(dc, nullptr) << rc;
  s_->sessSetCommTimeout(s_, 0, subfileBackup_CD);
  caps({SRVCAP_GROUPING});
  std::string data = randomText(300000, 13);
  dirAttrRecord rec;
  fileSpec* f = file("sub", data, &rec);
  txnObject o = object(f, rec);
  ASSERT_EQ(sdSendObj(s_, &o, record, this, nullptr, 0, dc, nullptr, 0), 0);
  s_->sessFlushVerb(s_);
  EXPECT_EQ(f->deltaFileType, 2) << "the file became the base";
  ASSERT_TRUE(o.value & TXN_VALUE_CACHE_ENTRY);
  const int32_t key = f->deltaCacheKey;
  // The entry is marked clean and released by hand, as this test has no transaction end to do it.
  // The same pair comes before each later send that should find the base usable again.
  dc->ccSetEntryFlag(dc, key, CC_FLAG_CLEAN);
  dc->ccSetEntryFlag(dc, key, CC_FLAG_NOT_IN_USE);
  dc_FreeDcObj(dc);
  dc = dc_NewDcObj(nullptr, DC_MODE_BACKUP, &rc);
  ASSERT_NE(dc, nullptr) << rc;
  // One changed byte in 300000 makes a delta far smaller than the file, which the size check below
  // depends on.
  data[1000] ^= 0x55;
  dirAttrRecord rec2;
  fileSpec* g = file("sub", data, &rec2);
  server_.clear();
  // Renamed too: the rename after the data names a file, not a delta.
  ASSERT_EQ(fmSetNewNames(g, g->hl, "\\SUB2"), 0);
  txnObject o2 = object(g, rec2);
  ASSERT_EQ(sdSendObj(s_, &o2, record, this, nullptr, 0, dc, nullptr, 0), 0);
  s_->sessFlushVerb(s_);
  // The same spec is sent twice more, and a rename flag left on would add a rename verb to those
  // sends.
  g->renameFlag = 0;
  auto ins = server_.of(VB_BackInsEnhanced);
  ASSERT_EQ(ins.size(), 1u);
  vbBackIns in{};
  ASSERT_EQ(vbReadBackInsEnhanced(ins[0].bytes.data(), ins[0].bytes.size(), &in), 0);
  EXPECT_EQ(in.objType, 9);
  auto ren = server_.of(VB_BackRename);
  ASSERT_EQ(ren.size(), 1u) << "the rename follows the data";
  vbBackRename rn{};
  ASSERT_EQ(vbReadBackRename(ren[0].bytes.data(), ren[0].bytes.size(), &rn), 0);
  EXPECT_EQ(rn.objType, 1);
  EXPECT_NE(in.groupLeader, nullptr) << "the base's checksum travels with the insert";
  EXPECT_LT(server_.data().size(), data.size() / 2) << "a delta, not the file";
  EXPECT_EQ(g->deltaFileType, 0) << "the delta file is gone";
  ASSERT_FALSE(std::string(g->deltaBasePath).empty());
  struct stat st;
  // The path stays in the spec after the delta file is removed, which is what lets the test look
  // for it. A nonzero stat means it is gone.
  EXPECT_NE(stat(hostLinuxPath(g->deltaBasePath).c_str(), &st), 0);
  // Retries of 3: whole.
  server_.clear();
  dc->ccSetEntryFlag(dc, key, CC_FLAG_CLEAN);
  dc->ccSetEntryFlag(dc, key, CC_FLAG_NOT_IN_USE);
  txnObject o3 = object(g, rec2);
  // The base is usable again at this point, so the retry count alone is what makes the sender give
  // up on a delta and send the whole file as type 1.
  o3.retries = 3;
  ASSERT_EQ(sdSendObj(s_, &o3, record, this, nullptr, 0, dc, nullptr, 0), 0);
  s_->sessFlushVerb(s_);
  ins = server_.of(VB_BackInsEnhanced);
  ASSERT_EQ(ins.size(), 1u);
  ASSERT_EQ(vbReadBackInsEnhanced(ins[0].bytes.data(), ins[0].bytes.size(), &in), 0);
  EXPECT_EQ(in.objType, 1);
  EXPECT_TRUE(same(server_.data().substr(10), stream(g)));
  // With SAVEDELTAFILE the next delta stays in the cache directory.
  testFlags[TF_SAVEDELTAFILE].on = 1;
  server_.clear();
  dc->ccSetEntryFlag(dc, key, CC_FLAG_CLEAN);
  dc->ccSetEntryFlag(dc, key, CC_FLAG_NOT_IN_USE);
  txnObject o4 = object(g, rec2);
  ASSERT_EQ(sdSendObj(s_, &o4, record, this, nullptr, 0, dc, nullptr, 0), 0);
  s_->sessFlushVerb(s_);
  ins = server_.of(VB_BackInsEnhanced);
  ASSERT_EQ(ins.size(), 1u);
  ASSERT_EQ(vbReadBackInsEnhanced(ins[0].bytes.data(), ins[0].bytes.size(), &in), 0);
  EXPECT_EQ(in.objType, 9);
  ASSERT_FALSE(std::string(g->deltaBasePath).empty());
  EXPECT_EQ(stat(hostLinuxPath(g->deltaBasePath).c_str(), &st), 0) << "the delta file is kept";
  testFlags[TF_SAVEDELTAFILE].on = 0;
  fmDeleteFileSpec(f);
  fmDeleteFileSpec(g);
  // The cache object goes before the global state it was created under, and the replaced query is
  // taken out last.
  dc_FreeDcObj(dc);
  dc_TermDcGlobal();
  dcSetFsManagedQuery(nullptr);
}

}  // namespace
