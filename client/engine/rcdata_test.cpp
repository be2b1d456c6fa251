/*
 * Drives the receiving side of a restore: source files are read as backup streams, packed as a
 * sender would with a header, optional LZW and optional DES, cut into verbs and fed to the
 * receiver, and the restored files are compared with the originals. One fixture holds the receive
 * state, context, request and key object, and its receive() takes an object's verbs through them
 * in the order set, read the data header, write, close. Questions to the user reach a scripted
 * callback through a global pointer, so answers are queued before a receive and messages counted
 * after it.
 */
#include "rcdata.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include "encconst.h"
#include "encrypt.h"
#include "enginetest.h"
#include "errlog.h"
#include "fileprim.h"
#include "fioattr.h"
#include "fiosubsys.h"
#include "fspec.h"
#include "lzw.h"
#include "nlsstr.h"
#include "orva/host.h"
#include "osinfo.h"
#include "rcontext.h"
#include "rsubfile.h"
#include "sdb.h"
#include "verbs.h"

using enginetest::Bytes;

namespace {

// What the status callback saw, and what it answers: a queue of answers
// per message type (140 when the queue is empty).
struct Wakeup {
  uint64_t bytes;
  double usec;
  // Mode 1 is expected once per data verb; the bytes of mode 2 messages are left out of the total
  // in the progress test.
  int mode;
};
struct StatusScript {
  std::vector<std::pair<int, int>> seen;  // (type, rc)
  std::vector<Wakeup> wakeups;
  // An answer is used up when given: with {RST_SKIP} queued for a type, its first message gets
  // RST_SKIP and the second gets 140.
  std::map<int, std::deque<int>> answers;
  // Runs before the answer is taken from the queue, so it can fill in the record that the caller
  // reads back, such as the key text, or arm a fault at a chosen message.
  std::function<void(int type, restStatusRecord*)> onMessage;
  int count(int type) const {
    int n = 0;
    for (auto& s : seen) n += s.first == type;
    return n;
  }
};
// Set by SetUp and cleared by TearDown; the callback uses it without a check, so no message may
// arrive outside that span.
StatusScript* gScript = nullptr;

// A message is logged first, then shown to onMessage, then answered. The log and the queues have
// no lock, so messages must come one at a time; the receiver has to ask on its own thread and not
// on that of the writer.
int scriptedStatus(int type, restStatusRecord* r, void*, int rc, void* fifth, void* sixth, uint64_t value, int mode) {
  gScript->seen.push_back({type, rc});
  if (type == cgMsgWakeup) {
    // The byte count in the fifth and sixth arguments, the time a double.
    Wakeup w{(uint64_t)(uint32_t)(uintptr_t)fifth | ((uint64_t)(uint32_t)(uintptr_t)sixth << 32), 0, mode};
    // The time arrives as the bit pattern of a double held in an integer, so its bytes are copied;
    // a cast would convert the bits as if they were a count. The byte count above is joined from
    // two 32-bit halves: 1 in fifth and 1 in sixth give 4294967297.
    std::memcpy(&w.usec, &value, sizeof w.usec);
    gScript->wakeups.push_back(w);
  }
  if (gScript->onMessage) gScript->onMessage(type, r);
  auto& q = gScript->answers[type];
  if (q.empty()) return 140;
  int a = q.front();
  q.pop_front();
  return a;
}

// The length in the header counts the header's own 4 bytes, so a payload of 32764 bytes gives a
// verb of 32768.
Bytes shortVerb(uint32_t code, const Bytes& payload) {
  Bytes v(4 + payload.size());
  EXPECT_EQ(vbSetShortHeader(v.data(), code, (uint32_t)v.size()), 0);
  std::copy(payload.begin(), payload.end(), v.begin() + 4);
  return v;
}

// The sender's side of the data: the header, then the data as sent (LZW
// when compressing, DES when a key is given), cut into verbs.
struct Sent {
  Bytes payload;
  uint32_t check = 0;
};

// The input is offered unchanged until the compressor asks for more, which means it has taken all
// of it. From then on a null pointer with length 0 tells it that the input is over, and the output
// is drained until 121 or the end status. The guard keeps a compressor that does not finish from
// hanging the test.
Bytes lzw(const Bytes& in) {
  cmLzwObject* c = new_cmLzwCompressor();
  EXPECT_EQ(c->init(c, 12), 0);
  Bytes out;
  unsigned char buf[4096];
  const unsigned char* p = in.data();
  uint32_t left = (uint32_t)in.size();
  for (int guard = 0; guard < 1000000; ++guard) {
    uint32_t w = 0;
    int st = 0;
    int rc = c->process(c, left ? p : nullptr, left, buf, sizeof buf, &w, &st);
    EXPECT_TRUE(rc == 0 || rc == 121) << rc;
    if (st == CM_STATUS_MORE_INPUT) {
      // The output buffer goes on filling: it is taken when full.
      p += left;
      left = 0;
      continue;
    }
    out.insert(out.end(), buf, buf + w);
    if (rc == 121 || st == CM_STATUS_END) break;
  }
  delete_cmLzwObject(c);
  return out;
}

// Encrypts in place, so the buffer gets 16 bytes of room for a result longer than the plain text.
// len goes in as the plain length and comes back as the encrypted one, to which the buffer is then
// cut.
Bytes desEncrypt(const Bytes& plain, const char* key) {
  int rc = 0;
  encObject* e = new_EncObj(key, ENC_TYPE_DES56, &rc);
  EXPECT_NE(e, nullptr);
  e->begin(e, &rc);
  Bytes buf = plain;
  buf.resize(plain.size() + 16);
  size_t len = plain.size();
  EXPECT_NE(e->process(e, ENC_ENCRYPT, buf.data(), buf.size(), 1, &len, &rc), ENC_STATE_ERROR);
  e->finish(e, &rc);
  delete_EncObj(e);
  buf.resize(len);
  return buf;
}

// Ten bytes: the marker 0x80, version, compression, encryption, two zero bytes and the check value
// with its lowest byte first, so 0x11223344 is stored as 44 33 22 11.
Bytes header(uint8_t version, uint8_t comp, uint8_t enc, uint32_t check) {
  return {0x80, version, comp, enc, 0, 0, (uint8_t)check, (uint8_t)(check >> 8), (uint8_t)(check >> 16),
          (uint8_t)(check >> 24)};
}

// The order counts: compress, take the check value, then encrypt. The check value thus belongs to
// the data as it looks after decryption and before expansion, and a receiver can try a key on the
// first ten bytes alone.
Bytes sent(const Bytes& stream, bool compress, const char* key, uint8_t version = 2) {
  Bytes data = compress ? lzw(stream) : stream;
  uint32_t check = 0;
  if (key) {
    // Data shorter than ten bytes is filled up with zeros, so the product is taken over ten bytes
    // whatever the length: 3 bytes of data are followed by 7 zeros.
    Bytes first(data.begin(), data.begin() + std::min<size_t>(10, data.size()));
    first.resize(10, 0);
    check = encCheckProduct(first.data(), 10);
    data = desEncrypt(data, key);
  }
  Bytes out = header(version, compress ? 2 : 0, key ? ENC_TYPE_DES56 : 0, check);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The sizes are payload bytes per verb. The last one repeats until the payload is used up, and an
// empty list means 20000. With {6, 2000} a payload of 4500 bytes is cut into 6, 2000, 2000 and
// 494. The last size must not be 0, or the loop would not move on.
std::vector<Bytes> cut(const Bytes& payload, std::vector<size_t> sizes) {
  std::vector<Bytes> verbs;
  size_t at = 0, i = 0;
  while (at < payload.size()) {
    size_t n = sizes.empty() ? 20000 : sizes[std::min(i, sizes.size() - 1)];
    n = std::min(n, payload.size() - at);
    verbs.push_back(shortVerb(VB_Data, Bytes(payload.begin() + at, payload.begin() + at + n)));
    at += n;
    ++i;
  }
  // The end verb makes receive() close the destination; its four payload bytes are not part of the
  // restored data.
  verbs.push_back(shortVerb(RC_VB_END_OBJDATA, {0, 0, 0, 1}));
  return verbs;
}

class RcData : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_NE(nlGlobalInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    catalogue_ = true;
    ASSERT_EQ(NLInit(orva::test::hostCopyRepository(ORVA_BIN_DIR).c_str(), 10, nullptr), 0);
    nlStrTableFill();
    fioInstallSeams();
    enablePrivilege("SeSecurityPrivilege");
    enablePrivilege("SeBackupPrivilege");
    enablePrivilege("SeRestorePrivilege");
    // The ring is set up before the key object and taken down after it. A test that wants a key
    // found without a prompt puts it on the ring itself.
    keyInitKeyRing();
    int rc = 0;
    key_ = new_KeyObj("NODE", 0, 0, &rc);
    ASSERT_NE(key_, nullptr);
    ctx_.keyObj = key_;
    ctx_.expander = new_cmLzwExpander();
    ctx_.dataBuffer = dataBuffer_;
    ctx_.dataBufferSize = sizeof dataBuffer_;
    ctx_.statusRecord = &record_;
    ctx_.statusCallback = scriptedStatus;
    gScript = &script_;
    // Tests change replace and replaceMode before they call receive(), because the reset at its
    // start is given the request.
    request_.replace = 1;
    mkdir((host_ + "/drive_c/src").c_str(), 0700);
  }
  // The receive state is freed first, while the context it was set up from still has its expander
  // and key object. Clearing the faults keeps one that a failed assertion left armed from reaching
  // the next test.
  void TearDown() override {
    rcFreeRecvState(&st_);
    delete_cmLzwObject(ctx_.expander);
    delete_KeyObj(key_);
    keyTermKeyRing();
    gScript = nullptr;
    fioSubSysFreeLibs();
    hostFaultClear();
    EngineTest::TearDown();
  }
  static fileSpec* spec(const char* hl, const char* ll) {
    fileSpec* s = fmNewFileSpec("C:", hl, ll);
    fmSetDriveLetter(s, 'C');
    fmSetIsLocal(s, 1);
    return s;
  }
  // A file's backup stream and attribute record, as a backup reads them.
  Bytes streamOf(const std::string& name, const Bytes& content, fioAttrib* attr) {
    writeFile("C:\\src\\" + name, content);
    return streamOf(name, attr);
  }
  // Reads the file as it stands, so this is the form to use after a test has added a named stream;
  // the other form writes the file anew first.
  Bytes streamOf(const std::string& name, fioAttrib* attr) {
    fileSpec* s = spec("\\src", ("\\" + name).c_str());
    EXPECT_EQ(fioGetAttrib(s, attr, 0), 0);
    fioHandle* h = nullptr;
    Bytes out;
    EXPECT_EQ(fioOpen(s, attr, FIO_MODE_READ, 0, &h), 0);
    unsigned char buf[8192];
    for (int guard = 0; guard < 100000; ++guard) {
      uint32_t n = 0;
      int rc = fioRead(h, buf, sizeof buf, &n);
      // The bytes are taken before the code is looked at, so data delivered together with
      // RC_NO_MORE is not lost.
      out.insert(out.end(), buf, buf + n);
      if (rc == RC_NO_MORE) break;
      EXPECT_EQ(rc, 0);
      if (rc) break;
    }
    fioClose(h);
    fmDeleteFileSpec(s);
    return out;
  }
  // Runs one object's verbs through the data path as a receiver does; the
  // destination spec belongs to the caller.  0 or the first code.
  int receive(const std::vector<Bytes>& verbs, const fioAttrib& attr, fileSpec* dest, size_t stopAfter = SIZE_MAX,
              bool reset = true) {
    // A stream of several objects resets its state once, not per object.
    if (reset) rcResetRecvState(&ctx_, &request_, &st_);
    rcBeginObject(&st_, &attr, dest);
    encObject* enc = nullptr;
    int rc = 0;
    // A run cut short by stopAfter returns 0 without having seen the end verb, so the destination
    // can still be open. The caller then has to call rcDiscardDestination, and before it frees the
    // spec.
    for (size_t i = 0; i < verbs.size() && i < stopAfter; ++i) {
      // The copy lives for one pass of the loop, so whatever the receiver needs later it must take
      // out before the next verb comes. The length handed over leaves out the slack.
      Bytes v = verbs[i];
      v.resize(v.size() + 8);  // the verb buffer's slack
      rc = rcSetVerb(&st_, v.data(), (uint32_t)verbs[i].size());
      if (rc) break;
      const bool data = st_.verbCode == VB_Data || st_.verbCode == VB_ExtendedData || st_.verbCode == RC_VB_NQR_DATA;
      // A ten-byte header cut into 3, 2 and 4000 bytes comes through here three times. The first
      // two verbs leave it incomplete and have nothing to write; the third completes it and goes
      // on to the write with the data that follows.
      if (data && !st_.fdbValid) {
        rc = trInitDataTransformer(&st_, &ctx_, &enc);
        if (rc) break;
        if (!st_.fdbValid) continue;  // the header's rest comes with the next verb
      }
      // The end verb passes through here as well. The close follows only when this succeeds, so an
      // error from it leaves the destination to the discard below.
      rc = rcWriteData(&ctx_, &request_, &st_, &enc, key_);
      if (rc) break;
      if (!data) rc = rcCloseDestination(&ctx_, &st_);
    }
    // A failed object must leave neither a partial file nor an open handle, since the next object
    // may begin on the same state without a reset.
    if (rc && st_.handle) rcDiscardDestination(&st_);
    delete_EncObj(enc);
    return rc;
  }
  // The same size and seed give the same bytes, so a test can build the expected content again
  // instead of keeping it. A run of 64 equal bytes in a block of 256 gives LZW something to
  // shorten while the rest stays random.
  Bytes content(size_t n, unsigned seed) {
    Bytes b = enginetest::randomBytes(n, seed);
    // Compressible stretches.
    for (size_t i = 0; i + 64 < n; i += 256) std::fill(b.begin() + i, b.begin() + i + 64, 'z');
    return b;
  }
  rmRestoreCtx ctx_{};
  restStatusRecord record_{};
  rmRestoreSpec request_{};
  rcRecvState st_{};
  keyObject* key_ = nullptr;
  StatusScript script_;
  unsigned char dataBuffer_[4096];
};

}  // namespace

TEST_F(RcData, EveryHeaderFormRestoresByteForByte) {
  fioAttrib attr{};
  const Bytes data = content(150000, 1);
  const Bytes stream = streamOf("a.bin", data, &attr);
  struct Case {
    const char* what;
    Bytes payload;
    std::vector<size_t> sizes;
  };
  // The old header is a single byte, 0x00 for stored data and 0x01 for LZW. Cut with {1, 3,
  // 20000}, the first verb holds that byte and no data at all.
  Bytes oldPlain = {0x00};
  oldPlain.insert(oldPlain.end(), stream.begin(), stream.end());
  Bytes oldCompressed = {0x01};
  Bytes packed = lzw(stream);
  oldCompressed.insert(oldCompressed.end(), packed.begin(), packed.end());
  // The sizes put verb edges at the places where header and data meet. {10, 1, 5000} ends the
  // first verb right behind the ten-byte header and sends one byte of compressed data alone; {3,
  // 2, 4000} leaves five header bytes for the third verb.
  const std::vector<Case> cases = {
      {"old header, stored", oldPlain, {1, 3, 20000}},
      {"old header, compressed", oldCompressed, {7000}},
      {"version 2, stored", sent(stream, false, nullptr), {32764}},
      {"version 2, compressed", sent(stream, true, nullptr), {10, 1, 5000}},
      {"header split: 6 bytes, then the rest", sent(stream, true, nullptr), {6, 30000}},
      {"header split over three verbs", sent(stream, false, nullptr), {3, 2, 4000}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string ll = "\\out" + std::to_string(n++) + ".bin";
    fileSpec* dest = spec("\\dst", ll.c_str());
    ASSERT_EQ(receive(cut(c.payload, c.sizes), attr, dest), 0);
    fmDeleteFileSpec(dest);
    Bytes got = readFile("C:\\dst" + ll);
    size_t i = 0;
    while (i < got.size() && i < data.size() && got[i] == data[i]) ++i;
    EXPECT_EQ(got.size(), data.size()) << "first difference at " << i;
    // Comparing to a truth value keeps the failure message to the position of the first
    // difference; EXPECT_EQ on the vectors would list their elements.
    EXPECT_TRUE(got == data) << "first difference at " << i;
  }
}

TEST_F(RcData, ProgressCarriesTheBytesAndATransferTime) {
  fioAttrib attr{};
  const Bytes data = content(70000, 3);
  const Bytes payload = sent(streamOf("p.bin", data, &attr), false, nullptr);
  fileSpec* dest = spec("\\dst", "\\p.bin");
  ASSERT_EQ(receive(cut(payload, {30000}), attr, dest), 0);
  fmDeleteFileSpec(dest);
  uint64_t counted = 0;
  int timed = 0;
  for (const Wakeup& w : script_.wakeups) {
    EXPECT_TRUE(w.usec >= 0 && w.usec < 60e6) << w.usec;  // a plausible time, not bits of a count
    if (w.mode != 2) counted += w.bytes;
    timed += w.mode == 1;
  }
  // The 70000 bytes of content, the stream's own records and the header, cut at 30000, make verbs
  // of 30000, 30000 and a shorter rest.
  EXPECT_EQ(timed, 3);  // one per data verb
  // Every payload byte but the data header's counted once.
  EXPECT_EQ(counted, payload.size() - 10);
}

TEST_F(RcData, ADirectoryWithAStreamComesBackAsADirectory) {
  mkdir(linuxPath("C:\\src\\folder").c_str(), 0700);
  fioAttrib attr{};
  const Bytes stream = streamOf("folder", &attr);
  ASSERT_EQ(fioKind(&attr), FIO_KIND_DIR);
  ASSERT_FALSE(stream.empty()) << "a directory's stream holds its descriptor";
  // The test does not make \dst\deep itself, so the receiver has to create the missing parent
  // along with the folder.
  fileSpec* dest = spec("\\dst\\deep", "\\folder");
  ASSERT_EQ(receive(cut(sent(stream, false, nullptr), {}), attr, dest), 0);
  fmDeleteFileSpec(dest);
  const DWORD a = GetFileAttributesA("C:\\dst\\deep\\folder");
  ASSERT_NE(a, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(a & FILE_ATTRIBUTE_DIRECTORY) << "restored as a file";
  // Writing a file below it shows that the directory can be used and does not merely carry the
  // attribute.
  writeFile("C:\\dst\\deep\\folder\\inside.txt", {'x'});
  EXPECT_EQ(readFile("C:\\dst\\deep\\folder\\inside.txt").size(), 1u);
}

TEST_F(RcData, ExtendedAndNoQueryDataVerbsCarryThePayloadWhereTheySay) {
  fioAttrib attr{};
  const Bytes data = content(50000, 8);
  const Bytes payload = sent(streamOf("x.bin", data, &attr), true, nullptr);
  // The extended header takes 12 bytes, and the length set in it covers the header, the fields and
  // the body.
  auto ext = [](uint32_t code, const Bytes& fields, const Bytes& body) {
    Bytes v(12);
    v.insert(v.end(), fields.begin(), fields.end());
    v.insert(v.end(), body.begin(), body.end());
    EXPECT_EQ(vbSetExtHeader(v.data(), code, (uint32_t)v.size()), 0);
    return v;
  };
  for (uint32_t code : {(uint32_t)VB_ExtendedData, (uint32_t)RC_VB_NQR_DATA}) {
    SCOPED_TRACE(code);
    // The 0xEE filler stands where the no-query verb has its own fields. A receiver that started
    // at a wrong offset would take filler as payload or lose payload, and the comparison would
    // show it.
    const Bytes fields = code == RC_VB_NQR_DATA ? Bytes(RC_NQR_DATA_OFFSET, 0xEE) : Bytes();
    const size_t half = payload.size() / 2;
    std::vector<Bytes> verbs = {ext(code, fields, Bytes(payload.begin(), payload.begin() + half)),
                                ext(code, fields, Bytes(payload.begin() + half, payload.end())),
                                ext(code == RC_VB_NQR_DATA ? RC_VB_NQR_END : RC_VB_END_OBJDATA, {}, {})};
    std::string ll = "\\x" + std::to_string(code);
    fileSpec* dest = spec("\\dst", ll.c_str());
    ASSERT_EQ(receive(verbs, attr, dest), 0);
    fmDeleteFileSpec(dest);
    EXPECT_TRUE(readFile("C:\\dst" + ll) == data);
  }
  // A no-query data verb too short for its own fields.
  fileSpec* dest = spec("\\dst", "\\short");
  EXPECT_EQ(receive({ext(RC_VB_NQR_DATA, Bytes(10, 0), {})}, attr, dest), 136);
  fmDeleteFileSpec(dest);
}

TEST_F(RcData, TheSplitHeadersRestStartsTheNextVerb) {
  // 6 bytes: the marker and five; the next verb starts with the other four.
  fioAttrib attr{};
  const Bytes stream = streamOf("s.bin", Bytes(1000, 'k'), &attr);
  const Bytes payload = sent(stream, false, nullptr);
  rcResetRecvState(&ctx_, &request_, &st_);
  fileSpec* dest = spec("\\dst", "\\s.bin");
  rcBeginObject(&st_, &attr, dest);
  std::vector<Bytes> verbs = cut(payload, {6, 2000});
  // The steps of receive() are done by hand here, because it would run past the state between the
  // two verbs, which is what this test looks at.
  Bytes v0 = verbs[0];
  ASSERT_EQ(rcSetVerb(&st_, v0.data(), (uint32_t)v0.size()), 0);
  encObject* enc = nullptr;
  ASSERT_EQ(trInitDataTransformer(&st_, &ctx_, &enc), 0);
  EXPECT_TRUE(st_.fdbPartial);
  // The marker is not counted: 6 bytes received give a count of 5.
  EXPECT_EQ(st_.fdbCount, 5);
  Bytes v1 = verbs[1];
  ASSERT_EQ(rcSetVerb(&st_, v1.data(), (uint32_t)v1.size()), 0);
  ASSERT_EQ(trInitDataTransformer(&st_, &ctx_, &enc), 0);
  EXPECT_FALSE(st_.fdbPartial);
  EXPECT_EQ(st_.prefixLength, 0);
  // Four bytes of verb header and the four that were left of the data header come first, so the
  // data starts at offset 8 of this verb.
  EXPECT_EQ(st_.data, v1.data() + 4 + 4);
  EXPECT_EQ(st_.data[0], stream[0]);
  fmDeleteFileSpec(dest);
}

TEST_F(RcData, AHeaderOfAnotherVersionGives150) {
  fioAttrib attr{};
  const Bytes stream = streamOf("v.bin", Bytes(100, 'v'), &attr);
  // The header comes whole in one round and cut after four bytes in the other. The wrong version
  // must be refused on both ways of reading it, before a destination file exists.
  for (std::vector<size_t> sizes : {std::vector<size_t>{5000}, std::vector<size_t>{4, 5000}}) {
    fileSpec* dest = spec("\\dst", "\\v.bin");
    EXPECT_EQ(receive(cut(sent(stream, false, nullptr, 1), sizes), attr, dest), RC_BAD_FDB_VERSION);
    fmDeleteFileSpec(dest);
    EXPECT_FALSE(exists("C:\\dst\\v.bin"));
  }
}

TEST_F(RcData, TheKeyRingIsWalkedByCheckValueBeforeAnyPrompt) {
  fioAttrib attr{};
  const Bytes data = content(40000, 2);
  const Bytes stream = streamOf("e.bin", data, &attr);
  {
    keyRing* ring = keyGetKeyRing();
    // The mutex is held across the puts, so the three keys go onto the ring as one step. Two of
    // them do not fit the check value and must be passed over without a question to the user.
    psMutexLock(&ring->mutex);
    PutKeyOnRing("not-this-one");
    PutKeyOnRing("nor-this");
    PutKeyOnRing("the-right-key");
    psMutexUnlock(&ring->mutex);
  }
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "stored");
    script_.seen.clear();
    fileSpec* dest = spec("\\dst", "\\e.bin");
    // The cuts fall inside DES blocks of 8 bytes. The first verb holds 3001 - 10 = 2991 encrypted
    // bytes, which is 373 blocks and 7 bytes over; the 17 of the second make that 24, three whole
    // blocks. The receiver has to carry the odd bytes from verb to verb.
    ASSERT_EQ(receive(cut(sent(stream, compress, "the-right-key"), {3001, 17, 9000}), attr, dest), 0);
    fmDeleteFileSpec(dest);
    EXPECT_EQ(readFile("C:\\dst\\e.bin"), data);
    EXPECT_EQ(script_.count(cgMsgKey), 0);
    EXPECT_STREQ(record_.keyText, "the-right-key");
    // Removed so that the second round cannot pass on the file left by the first.
    unlink(linuxPath("C:\\dst\\e.bin").c_str());
  }
}

TEST_F(RcData, AWrongKeyIsReportedAndTheUsersKeyTried) {
  fioAttrib attr{};
  const Bytes data = content(9000, 3);
  const Bytes stream = streamOf("k.bin", data, &attr);
  {
    keyRing* ring = keyGetKeyRing();
    psMutexLock(&ring->mutex);
    PutKeyOnRing("wrong");
    psMutexUnlock(&ring->mutex);
  }
  // The typed key travels back in the record's keyText; the answer to the message is the default
  // 140.
  script_.onMessage = [](int type, restStatusRecord* r) {
    if (type == cgMsgKey) strcpy(r->keyText, "typed-key");
  };
  fileSpec* dest = spec("\\dst", "\\k.bin");
  ASSERT_EQ(receive(cut(sent(stream, true, "typed-key"), {30000}), attr, dest), 0);
  fmDeleteFileSpec(dest);
  EXPECT_EQ(readFile("C:\\dst\\k.bin"), data);
  // The wrong key is named with -1065 first, then the user is asked.
  bool wrongThenAsked = false;
  // The report and the question must follow each other directly; a message between them would
  // leave the flag unset.
  for (size_t i = 0; i + 1 < script_.seen.size(); ++i)
    if (script_.seen[i] == std::make_pair((int)cgMsgRestoring, RC_WRONG_KEY) && script_.seen[i + 1].first == cgMsgKey)
      wrongThenAsked = true;
  EXPECT_TRUE(wrongThenAsked);
  // A user who gives up: the answer comes back.
  script_.onMessage = nullptr;
  script_.answers[cgMsgKey] = {101};
  // A new ring, so that no key from the first half can open the data and the prompt has to come
  // again.
  keyTermKeyRing();
  keyInitKeyRing();
  fileSpec* again = spec("\\dst", "\\k2.bin");
  EXPECT_EQ(receive(cut(sent(stream, false, "typed-key"), {30000}), attr, again), 101);
  fmDeleteFileSpec(again);
}

TEST_F(RcData, NoKeyAndNoPromptGives1066) {
  fioAttrib attr{};
  const Bytes stream = streamOf("n.bin", Bytes(500, 'n'), &attr);
  // With prompting off and nothing put on the ring there is no source for a key, so the object
  // must end with the code and without a message to the user.
  key_->promptAllowed = 0;
  fileSpec* dest = spec("\\dst", "\\n.bin");
  EXPECT_EQ(receive(cut(sent(stream, false, "some-key"), {}), attr, dest), RC_NO_KEY);
  fmDeleteFileSpec(dest);
  EXPECT_EQ(script_.count(cgMsgKey), 0);
}

TEST_F(RcData, ALockedFileWithReplaceAllGoesThroughATemporaryFileAndTheReboot) {
  fioAttrib attr{};
  const Bytes data = content(20000, 4);
  const Bytes stream = streamOf("l.bin", data, &attr);
  writeFile("C:\\dst\\l.bin", Bytes(10, 'o'));
  DWORD err = 0;
  // The share mode 0 shuts out other opens for as long as the handle lives, which is what makes
  // the file locked.
  HANDLE holder = psFileOpen("C:\\dst\\l.bin", GENERIC_READ, 0, OPEN_EXISTING, 0, &err);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  request_.replace = 4;
  request_.replaceMode = 2;
  fileSpec* dest = spec("\\dst", "\\l.bin");
  ASSERT_EQ(receive(cut(sent(stream, true, nullptr), {5000}), attr, dest), 0);
  EXPECT_STREQ(dest->ll, "\\l.bin");  // the spec names the final file again
  fmDeleteFileSpec(dest);
  // The lock is gone before the old content is read, yet the new data must not show until the
  // reboot: the replacement was scheduled and does not happen at the close.
  psFileClose(holder);
  EXPECT_EQ(script_.count(cgMsgAccessDenied), 0);
  EXPECT_EQ(script_.count(cgMsgRebootWarning), 0) << "nothing is asked once it is scheduled";
  EXPECT_EQ(readFile("C:\\dst\\l.bin"), Bytes(10, 'o'));
  // The same 2 is expected in the next test, where one replacement is pending too, and 0 where the
  // user skipped the locked file.
  EXPECT_EQ(hostReboot(), 2);
  EXPECT_EQ(readFile("C:\\dst\\l.bin"), data);
  // Nothing but the file is left in the folder.
  int entries = 0;
  // An entry adds 1, since its path is not empty; a temporary file left behind would raise the
  // total to 2.
  for (auto& e : std::filesystem::directory_iterator(host_ + "/drive_c/dst")) entries += !e.path().empty();
  EXPECT_EQ(entries, 1);
}

// A locked file given up while its temporary file was written leaves
// nothing behind for the next object of the stream: that one, locked too,
// gets a temporary file of its own and its replacement at reboot.
TEST_F(RcData, AGivenUpReplacementLeavesNothingForTheNextObject) {
  fioAttrib attr{};
  const Bytes stream = streamOf("n.bin", content(20000, 6), &attr);
  writeFile("C:\\dst\\n1.bin", Bytes(5, 'o'));
  writeFile("C:\\dst\\n2.bin", Bytes(6, 'p'));
  DWORD err = 0;
  HANDLE h1 = psFileOpen("C:\\dst\\n1.bin", GENERIC_READ, 0, OPEN_EXISTING, 0, &err);
  HANDLE h2 = psFileOpen("C:\\dst\\n2.bin", GENERIC_READ, 0, OPEN_EXISTING, 0, &err);
  ASSERT_NE(h1, INVALID_HANDLE_VALUE);
  ASSERT_NE(h2, INVALID_HANDLE_VALUE);
  // The first: replace all, and the disk fills while its temporary file
  // is written; the user skips it.
  request_.replace = 4;
  request_.replaceMode = 2;
  script_.answers[cgMsgDiskFull] = {RST_SKIP};
  // One write fails, after the locked file has already sent the data to a temporary file. The skip
  // must then drop both that file and the replacement planned for it.
  hostFaultSet("WriteFile", ERROR_DISK_FULL, 1);
  fileSpec* d1 = spec("\\dst", "\\n1.bin");
  EXPECT_EQ(receive(cut(sent(stream, false, nullptr), {32764}), attr, d1), RC_SKIPPED);
  hostFaultClear();
  fmDeleteFileSpec(d1);
  // The second, asked about: try again.
  request_.replace = 1;
  request_.replaceMode = 1;
  // The second object starts without a reset, so the test sets the record's replace value itself,
  // along with the request's.
  record_.replace = 1;
  script_.answers[cgMsgAccessDenied] = {RST_TRY_AGAIN};
  fileSpec* d2 = spec("\\dst", "\\n2.bin");
  // Passing false for the reset is the point here: the second object meets whatever the first one
  // left in st_.
  EXPECT_EQ(receive(cut(sent(stream, false, nullptr), {32764}), attr, d2, SIZE_MAX, false), 0);
  fmDeleteFileSpec(d2);
  psFileClose(h1);
  psFileClose(h2);
  EXPECT_EQ(script_.count(cgMsgAccessDenied), 1);
  EXPECT_EQ(script_.count(cgMsgRebootWarning), 0);
  EXPECT_EQ(hostReboot(), 2);
  // The five old bytes show that the replacement given up was not carried out at the reboot,
  // although the other one was.
  EXPECT_EQ(readFile("C:\\dst\\n1.bin"), Bytes(5, 'o'));
  EXPECT_EQ(readFile("C:\\dst\\n2.bin"), content(20000, 6));
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(host_ + "/drive_c/dst")) entries += !e.path().empty();
  EXPECT_EQ(entries, 2);
}

TEST_F(RcData, ALockedFileAsksAndASkipLeavesIt) {
  fioAttrib attr{};
  const Bytes stream = streamOf("m.bin", Bytes(300, 'm'), &attr);
  writeFile("C:\\dst\\m.bin", Bytes(3, 'o'));
  DWORD err = 0;
  HANDLE holder = psFileOpen("C:\\dst\\m.bin", GENERIC_READ, 0, OPEN_EXISTING, 0, &err);
  request_.replace = 2;
  request_.replaceMode = 1;
  script_.answers[cgMsgAccessDenied] = {RST_SKIP};
  fileSpec* dest = spec("\\dst", "\\m.bin");
  EXPECT_EQ(receive(cut(sent(stream, false, nullptr), {}), attr, dest), RC_SKIPPED);
  fmDeleteFileSpec(dest);
  psFileClose(holder);
  EXPECT_EQ(script_.count(cgMsgAccessDenied), 1);
  EXPECT_EQ(readFile("C:\\dst\\m.bin"), Bytes(3, 'o'));
  // After a skip nothing may be scheduled, so the reboot finds no work and the file keeps its old
  // three bytes.
  EXPECT_EQ(hostReboot(), 0);
}

// The open mode follows the replace mode: 1 replaces, 2 also replaces a
// read-only file, 0 never overwrites what is there.
TEST_F(RcData, TheOpenModeFollowsTheReplaceMode) {
  fioAttrib attr{};
  const Bytes data(40, 'n');
  const Bytes stream = streamOf("o.bin", data, &attr);
  const struct {
    uint8_t replaceMode;
    bool readOnly;
    bool replaced;
  } cases[] = {{1, false, true}, {2, false, true}, {2, true, true}, {0, false, false}, {1, true, false}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.replaceMode) + (c.readOnly ? " read-only" : "");
    script_.seen.clear();
    script_.answers.clear();
    // Should the receiver ask about a file that its mode does not let it overwrite, the skip ends
    // the object with a code other than 0 and the old bytes stay.
    script_.answers[cgMsgAccessDenied] = {RST_SKIP};
    record_.skipAll = 0;
    request_.replace = 1;
    request_.replaceMode = c.replaceMode;
    const std::string ll = "\\o" + std::to_string(n++) + ".bin";
    writeFile("C:\\dst" + ll, Bytes(3, 'o'));
    if (c.readOnly) {
      ASSERT_TRUE(SetFileAttributesA(("C:\\dst" + ll).c_str(), FILE_ATTRIBUTE_READONLY));
    }
    fileSpec* dest = spec("\\dst", ll.c_str());
    const int rc = receive(cut(sent(stream, false, nullptr), {}), attr, dest);
    fmDeleteFileSpec(dest);
    if (c.readOnly) SetFileAttributesA(("C:\\dst" + ll).c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(readFile("C:\\dst" + ll), c.replaced ? data : Bytes(3, 'o')) << what << " rc " << rc;
    if (c.replaced) {
      EXPECT_EQ(rc, 0) << what;
    } else {
      EXPECT_NE(rc, 0) << what;
    }
  }
}

TEST_F(RcData, AccessDeniedAndDiskFullAnswers) {
  fioAttrib attr{};
  const Bytes data = content(70000, 5);
  const Bytes stream = streamOf("d.bin", data, &attr);
  struct Case {
    const char* what;
    const char* call;
    DWORD error;
    int type;
    int answer;
    int rc;
    bool restored;
  };
  const Case cases[] = {
      {"denied, try again", "CreateFile", ERROR_ACCESS_DENIED, cgMsgAccessDenied, RST_TRY_AGAIN, 0, true},
      {"denied, replace all", "CreateFile", ERROR_ACCESS_DENIED, cgMsgAccessDenied, RST_REPLACE_ALL, 0, true},
      {"denied, skip all", "CreateFile", ERROR_ACCESS_DENIED, cgMsgAccessDenied, RST_SKIP_ALL, RC_SKIPPED, false},
      {"denied, cancel", "CreateFile", ERROR_ACCESS_DENIED, cgMsgAccessDenied, 101, 101, false},
      // A retried full disk writes the same bytes again: nothing is lost.
      {"disk full, try again", "WriteFile", ERROR_DISK_FULL, cgMsgDiskFull, RST_TRY_AGAIN, 0, true},
      {"disk full, skip", "WriteFile", ERROR_DISK_FULL, cgMsgDiskFull, RST_SKIP, RC_SKIPPED, false},
      {"disk full, give up", "WriteFile", ERROR_DISK_FULL, cgMsgDiskFull, RC_FIO_DISK_FULL, RC_FIO_DISK_FULL, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script_.seen.clear();
    script_.answers.clear();
    script_.answers[c.type] = {c.answer};
    // These are set again for each case because the answers change them: skip all sets skipAll to
    // 1 and replace all raises replace to 4, and either could settle a later case without the
    // question it counts on.
    record_.skipAll = 0;
    request_.replace = 1;
    request_.replaceMode = 0;
    std::string ll = "\\f" + std::to_string(n++) + ".bin";
    fileSpec* dest = spec("\\dst", ll.c_str());
    // The fault is good for one call, so a retry goes through. On CreateFile it meets the opening
    // of the destination, on WriteFile the writing of the data.
    hostFaultSet(c.call, c.error, 1);
    int rc = receive(cut(sent(stream, false, nullptr), {20000}), attr, dest);
    hostFaultClear();
    fmDeleteFileSpec(dest);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(script_.count(c.type), 1);
    // A cancelled or given-up object is judged by its code alone; a skipped one must also leave no
    // file.
    if (c.restored) {
      EXPECT_EQ(readFile("C:\\dst" + ll), data);
    } else if (c.rc == RC_SKIPPED) {
      EXPECT_FALSE(exists("C:\\dst" + ll));
    }
    if (c.answer == RST_SKIP_ALL) {
      EXPECT_EQ(record_.skipAll, 1);
    }
    if (c.answer == RST_REPLACE_ALL) {
      EXPECT_EQ(request_.replace, 4);
    }
  }
}

TEST_F(RcData, AStreamCutInsideAnObjectLeavesTheEarlierFiles) {
  std::vector<Bytes> contents;
  std::vector<fioAttrib> attrs(3);
  std::vector<Bytes> payloads;
  for (int i = 0; i < 3; ++i) {
    contents.push_back(content(30000 + 1000 * i, 10 + i));
    payloads.push_back(sent(streamOf("c" + std::to_string(i), contents[i], &attrs[i]), i == 1, nullptr));
  }
  for (int i = 0; i < 3; ++i) {
    fileSpec* dest = spec("\\dst", ("\\c" + std::to_string(i)).c_str());
    std::vector<Bytes> verbs = cut(payloads[i], {4000});
    // The last object's stream breaks after two verbs.
    int rc = receive(verbs, attrs[i], dest, i == 2 ? 2 : SIZE_MAX);
    EXPECT_EQ(rc, 0);
    // Two verbs of 4000 bytes have come out of more than 32000, and receive() saw no error, so it
    // did not discard. This call is what removes the partial file.
    if (i == 2) rcDiscardDestination(&st_);
    fmDeleteFileSpec(dest);
  }
  EXPECT_EQ(readFile("C:\\dst\\c0"), contents[0]);
  EXPECT_EQ(readFile("C:\\dst\\c1"), contents[1]);
  EXPECT_FALSE(exists("C:\\dst\\c2"));
}

TEST_F(RcData, ZeroLengthObjectsGetTheirAttributes) {
  // A read-only hidden empty file and a hidden directory.
  writeFile("C:\\src\\empty", {});
  ASSERT_TRUE(SetFileAttributesA("C:\\src\\empty", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  mkdir(linuxPath("C:\\src\\folder").c_str(), 0700);
  ASSERT_TRUE(SetFileAttributesA("C:\\src\\folder", FILE_ATTRIBUTE_HIDDEN));
  struct Case {
    const char* src;
    const char* dst;
    DWORD want;
  };
  const Case cases[] = {{"\\empty", "\\empty", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN},
                        {"\\folder", "\\folder", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    fileSpec* s = spec("\\src", c.src);
    fioAttrib attr{};
    ASSERT_EQ(fioGetAttrib(s, &attr, 0), 0);
    fmDeleteFileSpec(s);
    fileSpec* dest = spec("\\dst\\deep", c.dst);
    rcResetRecvState(&ctx_, &request_, &st_);
    rcBeginObject(&st_, &attr, dest);
    // There are no verbs for such an object: it is made from its attributes right after reset and
    // begin. The 140 is the script's default answer, so success here is the reply of the status
    // callback and not 0.
    EXPECT_EQ(rcCreateZeroLengthFile(&ctx_, &request_, &st_), 140);
    // Copied into a string, since the spec is freed on the next line and the path is used up to
    // the end of the loop.
    std::string path = fmGetFullPath(dest);
    fmDeleteFileSpec(dest);
    DWORD a = GetFileAttributesA(path.c_str());
    ASSERT_NE(a, INVALID_FILE_ATTRIBUTES) << path;
    // The mask leaves out other bits, such as the archive attribute, which do not matter to this
    // test.
    EXPECT_EQ(a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY), c.want);
    if (!(c.want & FILE_ATTRIBUTE_DIRECTORY)) {
      EXPECT_EQ(readFile("C:\\dst\\deep\\empty").size(), 0u);
    }
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  EXPECT_EQ(script_.count(cgMsgRestoring), 2);
}

TEST_F(RcData, TheExistingFilePromptOfTheNoQueryRestore) {
  struct Case {
    int answer;
    int rc;
    uint8_t replaceMode, replace, recordReplace;
  };
  // The answers for one file leave replace at 1, while the answers for all change it to 2 or 3, so
  // that later files need no question. An answer that is not known, here 12345, counts as a skip;
  // 101 is handed back as it is.
  const Case cases[] = {{RST_REPLACE_THIS, 0, 1, 1, 1},
                        {RST_SKIP_THIS, RC_SKIPPED, 0, 1, 1},
                        {RST_REPLACE_ALL, 0, 1, 2, 2},
                        {RST_SKIP_ALL, RC_SKIPPED, 0, 3, 0},
                        {101, 101, 0, 1, 1},
                        {12345, RC_SKIPPED, 0, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    request_.replace = 1;
    request_.replaceMode = 0;
    // The test does not set record_.replace itself. The case of skip all leaves it at 0 and the
    // next case expects 1, so the reset and the prompt together have to restore it from the
    // request.
    rcResetRecvState(&ctx_, &request_, &st_);
    script_.answers[cgMsgFileExists] = {c.answer};
    EXPECT_EQ(rcAskReplaceExisting(&ctx_, &request_, &st_), c.rc);
    EXPECT_EQ(request_.replaceMode, c.replaceMode);
    EXPECT_EQ(request_.replace, c.replace);
    EXPECT_EQ(record_.replace, c.recordReplace);
  }
}

TEST(RcSubfileTempPath, HashesSubfileWhenNoNameIsGiven) {
  char a[RC_TEMP_PATH_SIZE], b[RC_TEMP_PATH_SIZE], c[RC_TEMP_PATH_SIZE];
  ASSERT_EQ(rcSubfileTempPath(a, nullptr, "C"), 0);
  ASSERT_EQ(rcSubfileTempPath(b, "", "C"), 0);
  ASSERT_EQ(rcSubfileTempPath(c, "SUBFILE", "C"), 0);
  // The first 18 characters are the folder part of 10 and the 8 hex digits of the hash. The
  // comparison stops there because the 8 characters that follow need not agree between two calls.
  EXPECT_EQ(std::string(a).substr(0, 18), std::string(c).substr(0, 18));
  EXPECT_EQ(std::string(b).substr(0, 18), std::string(c).substr(0, 18));
  // The parts are a backslash, the 8 characters of ~qvttemp, another backslash, 16 characters that
  // begin with the hash, and the suffix letter: 27 in all.
  ASSERT_EQ(strlen(a), 1 + 8 + 1 + 16 + 1u);
  EXPECT_EQ(std::string(a).substr(0, 10), "\\~qvttemp\\");
  EXPECT_EQ(a[strlen(a) - 1], 'C');
  // h = 1, then h * byte mod 4294967291 over "SUBFILE".
  uint32_t h = 1;
  // The product wraps at 32 bits before the remainder is taken, and a wider type would give
  // another name. The values run 83, 7055, 465630, 32594100, 2379369300; the next product,
  // 180832066800, wraps to 443440368, and the last step gives 532614320, written as 1fbf0cb0.
  for (const char* p = "SUBFILE"; *p; ++p) h = (uint32_t)(h * (uint32_t)(int32_t)(signed char)*p) % 4294967291u;
  char want[9];
  snprintf(want, sizeof want, "%8.8x", h);
  EXPECT_EQ(std::string(a).substr(10, 8), want);
  EXPECT_EQ(rcSubfileTempPath(nullptr, "x", "N"), 102);
}

TEST(RcPathStaysUnder, NamesThatLeaveTheirRootAreRefused) {
  struct Case {
    const char* root;
    const char* path;
    int sound;
  };
  // A root must end at a separator, so \\srv\sharex is not under \\srv\share. Both kinds of slash
  // separate, which makes a/.. count as a step up and \/ as a doubled separator. Two dots are
  // refused only as a whole component, so a..b passes, and a colon behind the root is refused as a
  // stream name.
  const Case cases[] = {{"C:", "C:\\a\\b", 1},       {"C:", "C:\\a\\..\\b", 0},  {"C:", "C:\\a\\b:stream", 0},
                        {"C:", "D:\\a", 0},          {"C:", "C:\\a\\\\srv\\x", 0}, {"\\\\srv\\share", "\\\\srv\\share\\a", 1},
                        {"\\\\srv\\share", "\\\\srv\\sharex\\a", 0}, {"C:", "C:\\..", 0}, {"C:", "C:\\a..b", 1},
                        {"C:", "C:\\a/..\\..\\b", 0}, {"C:", "C:\\a\\/srv\\x", 0}, {"C:", "C:/a/b", 1}};
  for (const Case& c : cases) EXPECT_EQ(rcPathStaysUnder(c.root, c.path), c.sound) << c.path;
}


TEST_F(RcData, TheSubfilesFinalPathIsCheckedBeforeItsComponentsCome) {
  // A final file that cannot be written.
  writeFile("C:\\dst\\final.bin", Bytes(5, 'f'));
  ASSERT_TRUE(SetFileAttributesA("C:\\dst\\final.bin", FILE_ATTRIBUTE_READONLY));
  fileSpec* final = spec("\\dst", "\\final.bin");
  fileSpec* missing = spec("\\dst", "\\none.bin");
  dcSubfilePair pair{};
  rcResetRecvState(&ctx_, &request_, &st_);
  st_.subfile.pair = &pair;
  request_.replace = 4;
  // With replace at 4 the read-only file passes without a question. The same file is asked about
  // further down, where replace is 1.
  EXPECT_EQ(rcCheckSubFileFinalPath(&ctx_, &request_, &st_, final), 0);
  EXPECT_EQ(script_.count(cgMsgAccessDenied), 0);
  request_.replace = 1;
  EXPECT_EQ(rcCheckSubFileFinalPath(&ctx_, &request_, &st_, missing), 0);
  // A final file that does not exist yet is no obstacle, so the pair must still be free of a
  // failure before the refused path is tried.
  EXPECT_FALSE(pair.finalFailed);
  script_.answers[cgMsgAccessDenied] = {RST_SKIP};
  EXPECT_EQ(rcCheckSubFileFinalPath(&ctx_, &request_, &st_, final), RC_SKIPPED);
  EXPECT_EQ(script_.count(cgMsgAccessDenied), 1);
  // The refusal is kept in the pair as well as returned, so it is still known once this call is
  // over.
  EXPECT_TRUE(pair.finalChecked);
  EXPECT_TRUE(pair.finalFailed);
  SetFileAttributesA("C:\\dst\\final.bin", FILE_ATTRIBUTE_NORMAL);
  fmDeleteFileSpec(final);
  fmDeleteFileSpec(missing);
}

// The first piece is written as its verbs come: a full disk met by one of
// its later verbs is asked about once, and a retry goes on behind what the
// file already holds.
TEST_F(RcData, AFailureInsideTheFirstPieceIsAskedAboutOnce) {
  fioAttrib attr{};
  const Bytes data = content(70000, 6);
  const Bytes stream = streamOf("m.bin", data, &attr);
  struct Case {
    const char* what;
    int skip;  // writes that pass first
    int answer;
    int rc;
    bool restored;
  };
  const Case cases[] = {{"second verb, try again", 1, RST_TRY_AGAIN, 0, true},
                        {"third verb, try again", 2, RST_TRY_AGAIN, 0, true},
                        {"second verb, skip", 1, RST_SKIP, RC_SKIPPED, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script_.seen.clear();
    script_.answers.clear();
    script_.answers[cgMsgDiskFull] = {c.answer};
    request_.replace = 1;
    request_.replaceMode = 0;
    const std::string ll = "\\m" + std::to_string(n++) + ".bin";
    fileSpec* dest = spec("\\dst", ll.c_str());
    // The fault lets c.skip writes pass and then fails one. By then the file holds data from
    // earlier verbs, so a retry that began again from the start of the piece would write those
    // bytes twice.
    hostFaultSetAfter("WriteFile", ERROR_DISK_FULL, c.skip, 1);
    const int rc = receive(cut(sent(stream, false, nullptr), {20000}), attr, dest);
    const bool pending = hostFaultPending("WriteFile");
    hostFaultClear();
    fmDeleteFileSpec(dest);
    // A fault still pending would mean that fewer writes took place than the case assumes and that
    // the failure was not tested.
    EXPECT_FALSE(pending);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(script_.count(cgMsgDiskFull), 1);
    if (c.restored) {
      EXPECT_TRUE(readFile("C:\\dst" + ll) == data);
    } else {
      EXPECT_FALSE(exists("C:\\dst" + ll));
    }
  }
}

// Objects of several MiB: the data goes out in pieces, the later ones
// through the writer thread; a named stream after the data is written by
// the receiver once the data block ends.
TEST_F(RcData, LargeObjectsRestoreByteForByteAcrossThePieces) {
  fioAttrib attr{};
  // 3145728 + 12345 = 3158073 bytes, so the data does not end on a MiB boundary and the last piece
  // is a short one.
  const Bytes data = content((3u << 20) + 12345, 21);
  writeFile("C:\\src\\big.bin", data);
  const std::string side = "a named stream after the data";
  DWORD err = 0;
  HANDLE sh = psFileOpen("C:\\src\\big.bin:side", GENERIC_WRITE, 0, CREATE_ALWAYS, 0, &err);
  ASSERT_NE(sh, INVALID_HANDLE_VALUE) << err;
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(sh, side.data(), (DWORD)side.size(), &put, nullptr));
  psFileClose(sh);
  // This form leaves the file alone; the one that takes content would write big.bin again after
  // the named stream was added.
  const Bytes stream = streamOf("big.bin", &attr);
  {
    keyRing* ring = keyGetKeyRing();
    psMutexLock(&ring->mutex);
    PutKeyOnRing("big-key");
    psMutexUnlock(&ring->mutex);
  }
  struct Case {
    const char* what;
    bool compress;
    const char* key;
  };
  const Case cases[] = {{"stored", false, nullptr}, {"compressed", true, nullptr}, {"encrypted", false, "big-key"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ll = "\\big" + std::to_string(n++) + ".bin";
    fileSpec* dest = spec("\\dst", ll.c_str());
    ASSERT_EQ(receive(cut(sent(stream, c.compress, c.key), {32764}), attr, dest), 0);
    fmDeleteFileSpec(dest);
    const Bytes got = readFile("C:\\dst" + ll);
    size_t i = 0;
    while (i < got.size() && i < data.size() && got[i] == data[i]) ++i;
    EXPECT_EQ(got.size(), data.size()) << "first difference at " << i;
    EXPECT_TRUE(got == data) << "first difference at " << i;
    // The stream is opened by its own name, since comparing the main data alone would not show
    // that it was lost or appended to the file.
    HANDLE h = psFileOpen(("C:\\dst" + ll + ":side").c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, &err);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << err;
    char buf[64] = {};
    DWORD got2 = 0;
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &got2, nullptr));
    psFileClose(h);
    EXPECT_EQ(std::string(buf, got2), side);
  }
}

// A full disk met by the writer thread (a piece after the first) is asked
// about once, on the receiving thread, and its answer holds as it would
// have at once: a retry loses nothing, a skip leaves no file.
TEST_F(RcData, AFailureOfALaterPieceIsAskedAboutInOrder) {
  fioAttrib attr{};
  const Bytes data = content((4u << 20) + 777, 22);
  const Bytes stream = streamOf("late.bin", data, &attr);
  struct Case {
    const char* what;
    int answer;
    int rc;
    bool restored;
  };
  const Case cases[] = {
      {"try again", RST_TRY_AGAIN, 0, true},
      {"skip", RST_SKIP, RC_SKIPPED, false},
      {"give up", RC_FIO_DISK_FULL, RC_FIO_DISK_FULL, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script_.seen.clear();
    script_.answers.clear();
    script_.answers[cgMsgDiskFull] = {c.answer};
    // The disk fills after the first MiB has been written.
    int verbs = 0;
    script_.onMessage = [&](int type, restStatusRecord*) {
      // Counted at one wakeup per verb, 48 verbs carry 48 * 32764 = 1572672 bytes, past the first
      // MiB of 1048576 and well short of the 4 MiB of data, so the fault meets a later piece with
      // more verbs still to come.
      if (type == cgMsgWakeup && ++verbs == 48) hostFaultSet("WriteFile", ERROR_DISK_FULL, 1);
    };
    const std::string ll = "\\late" + std::to_string(n++) + ".bin";
    fileSpec* dest = spec("\\dst", ll.c_str());
    const int rc = receive(cut(sent(stream, false, nullptr), {32764}), attr, dest);
    // The hook refers to the counter of this pass of the loop, so it is taken out before the
    // counter goes.
    script_.onMessage = nullptr;
    hostFaultClear();
    fmDeleteFileSpec(dest);
    // Shows that the message at which the fault is armed was reached and that the object went on
    // after it.
    EXPECT_GT(verbs, 48);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(script_.count(cgMsgDiskFull), 1);
    if (c.restored) {
      EXPECT_TRUE(readFile("C:\\dst" + ll) == data);
    } else if (c.rc == RC_SKIPPED) {
      EXPECT_FALSE(exists("C:\\dst" + ll));
    }
  }
}

// A stream cut while the writer holds pieces: the object is given up
// without waiting forever and leaves no file; the next object restores.
TEST_F(RcData, AnObjectGivenUpWhileItsPiecesAreWrittenLeavesNothing) {
  fioAttrib attr{};
  const Bytes data = content(5u << 20, 23);
  const Bytes payload = sent(streamOf("cut.bin", data, &attr), false, nullptr);
  fileSpec* dest = spec("\\dst", "\\cut.bin");
  // 120 verbs carry 120 * 32764 = 3931680 of the 5242880 bytes, so the receive stops with several
  // pieces handed over and no end verb. The 0 says only that no error had come up to that point.
  EXPECT_EQ(receive(cut(payload, {32764}), attr, dest, 120), 0);
  rcDiscardDestination(&st_);
  fmDeleteFileSpec(dest);
  EXPECT_FALSE(exists("C:\\dst\\cut.bin"));
  // The same receive state is used again after the discard, so a writer left busy or an old piece
  // left in it would show up in this file.
  dest = spec("\\dst", "\\next.bin");
  ASSERT_EQ(receive(cut(payload, {32764}), attr, dest), 0);
  fmDeleteFileSpec(dest);
  EXPECT_TRUE(readFile("C:\\dst\\next.bin") == data);
}
