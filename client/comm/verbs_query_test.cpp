// Query answers: answers written byte by byte from the layouts, read by
// the three readers; the server's attribute record in both layouts.
#include "verbs_query.h"
#include "fioattrib.h"
#include "optblock.h"
#include "verbtest.h"

namespace {

using namespace verbtest;

// ---- answers, written from the layouts ----

// A fixed part of `data` bytes; fields put at their offsets; texts
// appended in the order given with their references.
struct AnswerBytes {
  // The verb as it grows: the fixed part first, then the texts in the order they are appended.
  Bytes v;
  // Size of the fixed part. References count from its end, so in a 66-byte layout a text at offset
  // 0 starts at verb byte 66.
  uint32_t data;
  // The fixed part starts zeroed, so a field no test puts reads as 0 and an unset reference as
  // offset 0, length 0. The length in bytes 0 and 1 is left for done(), since it is not known
  // until the last text is appended.
  AnswerBytes(unsigned code, uint32_t dataArea) : v(dataArea, 0), data(dataArea) {
    v[2] = (unsigned char)code;
    v[3] = 0xA5;
  }
  // Overwrites bytes in place and never grows v, so at plus the size of b must stay within what is
  // already there.
  AnswerBytes& put(size_t at, const Bytes& b) {
    std::copy(b.begin(), b.end(), v.begin() + (long)at);
    return *this;
  }
  // A text at the fill position with its reference at refAt.
  AnswerBytes& textAt(size_t refAt, const Bytes& t) {
    // The reference has to be taken before the insert: v.size() - data is the text's offset only
    // while the text is not yet appended.
    put(refAt, ref((unsigned)(v.size() - data), (unsigned)t.size()));
    v.insert(v.end(), t.begin(), t.end());
    return *this;
  }
  // hl and ll with the delimiter moved to hl.
  AnswerBytes& names(size_t hlRef, size_t llRef, const std::string& hl, const std::string& ll) {
    // For "\D" and "\F" as the first texts, the bytes are \D\F, hl's reference is offset 0, length
    // 3 and ll's is offset 3, length 1. The reader has to undo this by shortening hl to 2 bytes
    // and starting ll at offset 2. Needs an ll of at least its delimiter, or the length would
    // wrap.
    unsigned at = (unsigned)(v.size() - data);
    put(hlRef, ref(at, (unsigned)hl.size() + 1));
    put(llRef, ref(at + (unsigned)hl.size() + 1, (unsigned)ll.size() - 1));
    Bytes t = text(hl + ll);
    v.insert(v.end(), t.begin(), t.end());
    return *this;
  }
  Bytes done() {
    // Total length, high byte first. Call this last: text appended afterwards would not be
    // counted.
    v[0] = (unsigned char)(v.size() >> 8);
    v[1] = (unsigned char)v.size();
    return v;
  }
};

// A new-layout attribute record: platform byte, the dependent part at 19.
Bytes newRecord(const Bytes& dep, uint8_t flags = 0, uint8_t version = 1, uint8_t attrType = 22,
                const Bytes& masks = {}, uint8_t platform = 6) {
  // Bytes 1 and 2 give the dependent part's offset and 3 and 4 its length. Then come attribute
  // type, file system type and version (5 to 7), the size as high and low words (8 to 15), the
  // object type (16) and the flags (18), which makes 19 bytes. The masks directly follow the
  // dependent part.
  return cat({{platform, 0x00, 19}, u16((unsigned)dep.size()), {attrType, 27, version}, u32(0), u32(1234), u16(585),
              {flags}, dep, masks});
}

// Two different dates, so that a reader swapping the insertion and expiration fields would be
// noticed.
const DateTime kIns = dt(2004, 5, 6, 7, 8, 9), kExp = dt(2005, 1, 1);

// The id's high word is fixed at 1, so the expected object id is 2^32 + idLow, which also proves
// that both halves are joined in the right order. The attribute record is appended last, so it
// ends exactly where the verb ends; the malformed cases rely on that.
Bytes backQryResp(const std::string& hl, const std::string& ll, const Bytes& attr, uint32_t idLow = 42,
                  uint8_t type = 1) {
  return AnswerBytes(VB_BackQryResp, 66)
      .put(4, u32(7)).put(8, {type}).put(17, u32(9)).put(21, u32(3)).put(29, u32(1)).put(33, u32(idLow))
      .put(37, u32(4)).put(41, u32(5)).put(45, {0x10}).put(46, {0x01}).put(47, dateBytes(kIns))
      .put(54, dateBytes(kExp)).put(61, {0x02})
      .names(9, 13, hl, ll).textAt(25, text("t")).textAt(62, attr)
      .done();
}

class QueryReaders : public VerbClient {
 protected:
  int back() { return cuBackQryResp(s_, &fsID_, hl_, sizeof hl_, ll_, sizeof ll_, &attr_, &base_, &facts_); }
  int arch() { return cuArchQryResp(s_, &fsID_, hl_, sizeof hl_, ll_, sizeof ll_, &attr_, &facts_, desc_, sizeof desc_); }
  int pit() { return cuPITReconQryResp(s_, &fsID_, hl_, sizeof hl_, ll_, sizeof ll_, &attr_, &base_, &facts_, &state_); }
  uint32_t fsID_ = 0;
  // Deliberately small: a name of 64 characters or more does not fit with its terminator, which
  // the skipping test uses.
  char hl_[64], ll_[64], desc_[64];
  fioAttrib attr_, base_;
  sAttr facts_;
  uint8_t state_ = 0;
};

TEST_F(QueryReaders, BackupAnswersWithAnUnknownLayoutBetweenThem) {
  engineType(ctCLBackup);
  const Bytes dep = {6, 0xDE, 0xAD};
  // The flags 0x21 have the lowest and the highest of the six server bits set, so both ends of the
  // shift are checked.
  answer(backQryResp("\\DIR", "\\A.TXT", newRecord(dep, 0x21)));
  answer(backQryResp("\\DIR", "\\B.TXT", cat({{3}, zeros(20)}), 43));  // platform byte 3
  answer(backQryResp("\\DIR", "\\C.TXT", newRecord(dep), 44));
  answer(endTxn(1, 0));

  ASSERT_EQ(back(), 0);
  EXPECT_EQ(fsID_, 7u);
  EXPECT_STREQ(hl_, "\\DIR");
  EXPECT_STREQ(ll_, "\\A.TXT");
  EXPECT_EQ(facts_.objId, (1ull << 32) + 42);
  EXPECT_EQ(facts_.versionState, 1);
  EXPECT_TRUE(same(facts_.insDate, kIns));
  EXPECT_TRUE(same(facts_.expDate, kExp));
  EXPECT_EQ(facts_.objType, 1);
  // This layout carries two order words, 4 and 5, and they land in the last two places of the
  // five, with zeros before them.
  const uint32_t order[5] = {0, 0, 0, 4, 5};
  EXPECT_EQ(std::memcmp(facts_.order.word, order, sizeof order), 0);
  EXPECT_EQ(+attr_.attribType, 22);
  EXPECT_EQ(+attr_.fsType, 27);
  EXPECT_EQ(+attr_.version, 1);
  EXPECT_EQ(+attr_.size, 1234u);
  EXPECT_EQ(+attr_.objType, FIO_OBJTYPE_FILE);
  EXPECT_EQ(+attr_.mgmtClassId, 3u);
  EXPECT_EQ(+attr_.copyGroupId, 9u);
  EXPECT_TRUE(same(attr_.insDate, kIns));
  // Bits 0 and 1 set, the server's flags 0x21 moved to bits 5 and 10.
  EXPECT_EQ(+attr_.flags, 0x3u | (0x21u << 5));
  // dep keeps the platform byte 6 at index 0, so index 1 is the first byte of real content.
  EXPECT_EQ(+attr_.dep[1], 0xDE);

  // Cleared so that the message found below must come from the second call, the one that passes
  // over B.
  logLines().clear();
  ASSERT_EQ(back(), 0);  // B is skipped
  EXPECT_STREQ(ll_, "\\C.TXT");
  EXPECT_EQ(facts_.objId, (1ull << 32) + 44);
  EXPECT_TRUE(logged("#20727 7 \\DIR \\B.TXT"));
  EXPECT_EQ(back(), 121);
}

TEST_F(QueryReaders, TheEndOfTheList) {
  struct Case {
    Bytes verb;
    int rc;
    const char* log;
  };
  // A first argument of 1 to endTxn ends the list normally, 2 aborts it with the reason given
  // second. A null log means that nothing may be logged: reason 2 only says that nothing matched.
  // An abort with reason 0 cannot be passed on as it is, because the caller would take 0 for an
  // object.
  const Case cases[] = {
      {endTxn(1, 0), 121, nullptr},
      {endTxn(2, 2), 2, nullptr},
      {endTxn(2, 5), 5, "#20731 5"},
      // An abort without a reason is no object.
      {endTxn(2, 0), 136, "cuBackQryResp: malformed"},
      {kPing, 136, "#20732 24"},
  };
  for (const Case& c : cases) {
    logLines().clear();
    answer(c.verb);
    EXPECT_EQ(back(), c.rc);
    if (c.log) EXPECT_TRUE(logged(c.log));
    else EXPECT_TRUE(logLines().empty());
  }
  // The archive reader follows the same rules but logs under its own message numbers.
  answer(endTxn(2, 9));
  EXPECT_EQ(arch(), 9);
  EXPECT_TRUE(logged("#20725 9"));
  answer(kPing);
  EXPECT_EQ(arch(), 136);
  EXPECT_TRUE(logged("#20726 24"));
}

Bytes enh3(uint8_t type, uint8_t delta, const Bytes& attr, const Bytes& baseAttr) {
  AnswerBytes a(VB_BackQryRespEnhanced3, 131);
  a.put(4, u32(7)).put(8, {type}).put(17, u32(9)).put(21, u32(3)).put(29, u32(0)).put(33, u32(50));
  // Order words 10 to 14 here and 20 to 24 for the base below, so a value shows which of the two
  // it was read from.
  for (int i = 0; i < 5; ++i) a.put(37 + 4 * i, u32(10 + i));
  a.put(57, {0x20}).put(58, {0x02}).put(59, dateBytes(kIns)).put(66, dateBytes(kExp)).put(78, {delta});
  a.put(79, u32(0)).put(83, u32(49));
  for (int i = 0; i < 5; ++i) a.put(87 + 4 * i, u32(20 + i));
  // The traced text is empty: its reference holds the current fill offset with length 0, which the
  // reader must accept.
  a.names(9, 13, "\\D", "\\F").textAt(25, {}).textAt(74, attr).textAt(107, baseAttr);
  return a.done();
}

TEST_F(QueryReaders, ADeltaVersionCarriesItsBase) {
  // The dependent bytes 1 and 2 tell the two records apart after decoding. The base also uses
  // platform 5, so each record has to be decoded by its own platform byte.
  const Bytes rec = newRecord({6, 1}), baseRec = newRecord({6, 2}, 0, 1, 22, {}, 5);
  answer(enh3(9, 1, rec, baseRec));
  ASSERT_EQ(back(), 0);
  EXPECT_EQ(facts_.deltaFlag, 1);
  EXPECT_EQ(facts_.baseObjId, 49u);
  EXPECT_EQ(facts_.baseOrder.word[4], 24u);
  EXPECT_EQ(facts_.order.word[0], 10u);
  EXPECT_EQ(+base_.dep[1], 2);
  // The answer has one pair of class ids, and the base record receives the same pair as the
  // version. The insertion date belongs to the version alone, so the base's stays zero.
  EXPECT_EQ(+base_.mgmtClassId, 3u);
  EXPECT_EQ(+base_.copyGroupId, 9u);
  EXPECT_TRUE(same(base_.insDate, dt(0, 0, 0)));
  EXPECT_EQ(base_.flags & 0xF, 0x3u);
  EXPECT_EQ(facts_.versionState, 2);

  // The same answer of type 1 is no delta: the base stays zero.
  answer(enh3(1, 1, rec, baseRec));
  // base_ and facts_ still hold the first answer's base (id 49, order word 24), so the zeros below
  // prove that the reader clears them and does not merely leave them alone.
  ASSERT_EQ(back(), 0);
  EXPECT_EQ(facts_.baseObjId, 0u);
  EXPECT_EQ(facts_.baseOrder.word[4], 0u);
  EXPECT_EQ(+base_.mgmtClassId, 0u);
  EXPECT_EQ(+base_.dep[1], 0);
  // A base record of an unknown layout skips the answer.
  answer(enh3(9, 1, rec, {3, 0, 0}));
  answer(enh3(1, 0, rec, {}));
  ASSERT_EQ(back(), 0);
  EXPECT_EQ(facts_.deltaFlag, 0);
  EXPECT_TRUE(logged("#20727"));
}

TEST_F(QueryReaders, BackActiveQryRespFillsNoServerFacts) {
  const Bytes v = AnswerBytes(VB_BackActiveQryResp, 36)
                      .put(12, u32(9)).put(16, u32(3)).put(24, dateBytes(kIns))
                      .names(4, 8, "\\D", "\\F").textAt(20, text("x")).textAt(32, newRecord({6}))
                      .done();
  answer(v);
  fsID_ = 77;
  // Filled with a non-zero pattern so that the zeros expected below must have been written by the
  // reader. The layout has no object id or version state to offer, while the classes and the
  // insertion date still reach attr_.
  std::memset(&facts_, 0xAB, sizeof facts_);
  // A null fsID is allowed here; this layout carries no file space id.
  ASSERT_EQ(cuBackQryResp(s_, nullptr, hl_, sizeof hl_, ll_, sizeof ll_, &attr_, &base_, &facts_), 0);
  EXPECT_STREQ(ll_, "\\F");
  EXPECT_EQ(facts_.objId, 0u);
  EXPECT_EQ(facts_.versionState, 0);
  EXPECT_EQ(+attr_.mgmtClassId, 3u);
  EXPECT_TRUE(same(attr_.insDate, kIns));
}

TEST_F(QueryReaders, ArchiveAnswerWithAnHlReferenceOfOneByte) {
  // hl's reference covers only the delimiter: hl is empty, ll starts one
  // byte before its reference.
  AnswerBytes a(VB_ArchQryResp, 69);
  a.put(4, u32(7)).put(8, {2}).put(17, u32(9)).put(21, u32(3)).put(33, u32(5)).put(45, {0x30})
      .put(46, dateBytes(kIns)).put(53, dateBytes(kExp));
  // The text is the four bytes \SUB. hl's length 1 less the delimiter gives 0, and ll's offset 1,
  // length 3 becomes offset 0, length 4, the whole text.
  a.put(9, ref(0, 1)).put(13, ref(1, 3));
  a.v.insert(a.v.end(), {'\\', 'S', 'U', 'B'});
  a.textAt(60, text("my desc")).textAt(65, newRecord({6}));
  answer(a.done());
  ASSERT_EQ(arch(), 0);
  EXPECT_STREQ(hl_, "");
  EXPECT_STREQ(ll_, "\\SUB");
  EXPECT_STREQ(desc_, "my desc");
  // The archive layout has no state field; the reader supplies the 1.
  EXPECT_EQ(facts_.versionState, 1);
  EXPECT_EQ(facts_.objId, 5u);
}

TEST_F(QueryReaders, MalformedAnswersAreRefused) {
  struct Case {
    const char* what;
    Bytes verb;
  };
  Bytes hlEmpty = backQryResp("\\D", "\\F", newRecord({6}));
  // A reference is a two-byte offset and a two-byte length, so +3 is the low byte of the length.
  // With length 0 there is no delimiter to take off hl.
  hlEmpty[9 + 3] = 0;  // hl reference of length 0
  Bytes llAtZero = backQryResp("\\D", "\\F", newRecord({6}));
  // The offset was 3, so clearing its low byte makes it 0, and ll would have to begin one byte
  // before the text area.
  llAtZero[13 + 1] = 0;  // ll reference at offset 0
  Bytes attrPast = backQryResp("\\D", "\\F", newRecord({6}));
  attrPast[62 + 3] += 1;  // the block one byte past the verb
  // The verb's stated length agrees with its bytes, 40, but the layout needs 66.
  Bytes shortFixed = cat({hdr(VB_BackQryResp, 40), zeros(36)});
  const Case cases[] = {
      {"hl reference of length 0", hlEmpty},
      {"ll reference at offset 0", llAtZero},
      {"attribute block past the end", attrPast},
      {"fixed part cut short", shortFixed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answer(c.verb);
    EXPECT_EQ(back(), 136);
  }
}

TEST_F(QueryReaders, NamesThatCannotBeHandedOnAreSkipped) {
  Bytes withNul = backQryResp("\\D", "\\F", newRecord({6}));
  // The text area starts at 66 and holds \D\F, so 66 + 3 is the F.
  withNul[66 + 3] = 0;  // ll "\F" becomes "\0"
  answer(withNul);
  answer(backQryResp("\\" + std::string(70, 'x'), "\\F", newRecord({6})));  // longer than hl_
  answer(backQryResp("\\D", "\\OK", newRecord({6})));
  // A single call passes over both unusable answers and returns the third.
  ASSERT_EQ(back(), 0);
  EXPECT_STREQ(ll_, "\\OK");
}

Bytes pitResp(uint8_t state, const Bytes& attr) {
  return AnswerBytes(VB_PITReconQryResp, 61).put(4, {state}).put(13, u32(0)).put(17, u32(8))
      .names(5, 9, "\\D", "\\F").textAt(41, attr).done();
}

TEST_F(QueryReaders, PointInTimeState1ReturnsBeforeTheRecord) {
  // Platform byte 3 is an unknown layout, which in a state 2 answer would cause a skip.
  answer(pitResp(1, {3, 3, 3}));  // not decoded, so not skipped
  fsID_ = 55;
  ASSERT_EQ(pit(), 0);
  EXPECT_EQ(state_, 1);
  EXPECT_EQ(fsID_, 55u);
  EXPECT_EQ(facts_.objId, 8u);
  EXPECT_STREQ(ll_, "\\F");
  EXPECT_EQ(+attr_.size, 0u);
  answer(pitResp(2, newRecord({6})));
  ASSERT_EQ(pit(), 0);
  EXPECT_EQ(state_, 2);
  EXPECT_EQ(+attr_.size, 1234u);
  // The point-in-time layout carries no class ids, so they stay 0 even when the record is decoded.
  EXPECT_EQ(+attr_.mgmtClassId, 0u);
}

TEST_F(QueryReaders, CaseMasksAndApiClients) {
  // hl "\Dir": mixed, bits for i and r; ll "\file": all lower.
  const Bytes masks = {1, 0x01 | (1 << 3) | (1 << 4), 1, 0x02};
  // In a mask, bit 0 means mixed case and bit 1 all lower; letters count from bit 2, without the
  // delimiter, so i and r of "\Dir" are bits 3 and 4. ll's mask has a length byte here. Read
  // without it, 1 would mean mixed and 2 would set bit 9, past the four letters, leaving "\FILE"
  // in upper case.
  answer(backQryResp("\\DIR", "\\FILE", newRecord({6}, 0, 1, 22, masks)));
  ASSERT_EQ(back(), 0);
  EXPECT_STREQ(hl_, "\\Dir");
  EXPECT_STREQ(ll_, "\\file");
  // For an API client the names are returned as the server sent them, and the masks are not
  // applied.
  engineType(ctCLAPI);
  answer(backQryResp("\\DIR", "\\FILE", newRecord({6}, 0, 1, 22, masks)));
  ASSERT_EQ(back(), 0);
  EXPECT_STREQ(ll_, "\\FILE");
}

TEST_F(QueryReaders, TheClassHandleComesFromThePolicySet) {
  // Static because the look-up is a plain function pointer: a lambda converts to one only if it
  // captures nothing, and a static can be used without capture.
  static int archiveSeen;
  // Neither 0 nor 1, so the check below fails if the look-up was never called.
  archiveSeen = -1;
  cuSetMgmtClassLookup([](sess*, uint32_t id, int archive) -> uint32_t {
    archiveSeen = archive;
    return id + 1000;
  });
  answer(backQryResp("\\D", "\\F", newRecord({6})));
  ASSERT_EQ(back(), 0);
  EXPECT_EQ(+attr_.mgmtClass, 1003u);
  EXPECT_EQ(archiveSeen, 0);
  // The look-up is shared by the whole process; taking it out returns later tests to class handle
  // 0.
  cuSetMgmtClassLookup(nullptr);
}

// ---- the attribute record ----

TEST(SrvAttrib, Layouts) {
  struct Case {
    const char* what;
    Bytes rec;
    int clientType;
    int rc;
  };
  // Each refused record breaks one rule. The cut-short new record has 18 bytes of 19 and the old
  // one 9 of 10. In the old layout byte 1 is the dependent part's length, so 9 with a single byte
  // left runs past the end. A record may end without masks, but once an hl mask is present an ll
  // mask must follow.
  const Case cases[] = {
      {"new layout, version 1", newRecord({6}), ctCLBackup, 0},
      {"new layout, platform 5", newRecord({6}, 0, 1, 22, {}, 5), ctCLBackup, 0},
      {"version 2", newRecord({6}, 0, 2), ctCLBackup, 0},
      {"version 2 for client type 2", newRecord({6}, 0, 2), ctGUIBackup, 122},
      {"version 3", newRecord({6}, 0, 3), ctCLBackup, 122},
      {"platform byte 3", cat({{3}, zeros(30)}), ctCLBackup, 122},
      {"new layout cut short", cat({{6, 0, 19}, u16(0), {22, 27, 1}, zeros(10)}), ctCLBackup, 122},
      {"dependent part past the end", cat({{6, 0, 19}, u16(5), {22, 27, 1}, zeros(11), {6, 6}}), ctCLBackup, 122},
      {"dependent part inside the fixed part", cat({{6, 0, 10}, u16(1), {22, 27, 1}, zeros(11), {6}}), ctCLBackup, 122},
      {"an hl mask past the end", newRecord({6}, 0, 1, 22, {4, 1}), ctCLBackup, 122},
      {"an ll mask missing", newRecord({6}, 0, 1, 22, {1, 1}), ctCLBackup, 122},
      {"old layout, platform 1", cat({{1, 2, 22, 27}, u32(99), u16(586), {6, 7}}), ctCLBackup, 0},
      {"old layout cut short", Bytes{1, 0, 22, 27, 0, 0, 0, 9, 2}, ctCLBackup, 122},
      {"old layout, part past the end", cat({{2, 9, 22, 27}, u32(99), u16(586), {6}}), ctCLBackup, 122},
      {"empty", {}, ctCLBackup, 122},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    srvAttribLayout l;
    EXPECT_EQ(cuParseSrvAttrib(c.rec.data(), (uint32_t)c.rec.size(), c.clientType, &l), c.rc);
  }
}

class SrvAttribDecode : public VerbClient {};

TEST_F(SrvAttribDecode, FlagsAndTheOldLayout) {
  fioAttrib a{};
  // All six server bits start set, so record bit 3, which is clear, must clear flag bit 8. Merely
  // or-ing the record's flags in would leave it set.
  a.flags = 0x1 | 0x7E0;
  const Bytes rec = newRecord({6, 9}, 0x3F ^ 0x08);
  ASSERT_EQ(cuGetObjAttribs(&a, rec.data(), (uint32_t)rec.size()), 0);
  // Record bits 0-5 to flag bits 5-10; the others kept.
  EXPECT_EQ(+a.flags, 0x1u | ((0x3Fu ^ 0x08u) << 5));
  EXPECT_EQ(+a.dep[1], 9);

  a = fioAttrib{};
  // The old layout has no server flags: bits 5 to 10 are cleared, while 0x800, just above them, is
  // kept.
  a.flags = 0x7E0 | 0x800;
  const Bytes old = cat({{1, 2, 22, 20}, u32(99), u16(586), {6, 7}});
  ASSERT_EQ(cuGetObjAttribs(&a, old.data(), (uint32_t)old.size()), 0);
  EXPECT_EQ(+a.flags, 0x800u | FIO_FLAG_OLD_FORMAT);
  // The old record has no version field, so the decoder supplies 1.
  EXPECT_EQ(+a.version, 1);
  EXPECT_EQ(+a.size, 99u);
  EXPECT_EQ(+a.objType, FIO_OBJTYPE_DIR);
  EXPECT_EQ(+a.fsType, 20);
  EXPECT_EQ(+a.dep[1], 7);

  // Another platform's attributes are built, not translated.
  a = fioAttrib{};
  const Bytes other = cat({{2, 1, 14, 20}, u32(5), u16(585), {0x33}});
  ASSERT_EQ(cuGetObjAttribs(&a, other.data(), (uint32_t)other.size()), 0);
  // The built part holds the record's attribute type, 14, at index 1 and its platform, 2, at index
  // 2; the record's own byte 0x33 is not carried over there.
  EXPECT_EQ(+a.dep[1], 14);
  EXPECT_EQ(+a.dep[2], 2);

  // A refused record leaves the record as it was.
  a = fioAttrib{};
  a.size = 77;
  const Bytes bad = {7, 0, 0};
  EXPECT_EQ(cuGetObjAttribs(&a, bad.data(), 3), 122);
  EXPECT_EQ(+a.size, 77u);
}

TEST_F(SrvAttribDecode, NamesFromTheCaseMasks) {
  char hl[16], ll[16];
  struct Case {
    const char* what;
    Bytes rec;
    int attribType;
    const char* hl;
    const char* ll;
  };
  // Mask 2 is all lower, and 0x01 with bit 3 is mixed with the second letter lower, giving "\Xy".
  // The first two cases differ only in the length byte before the ll mask and must give the same
  // names.
  const Case cases[] = {
      {"new layout masks", newRecord({6}, 0, 1, 22, {1, 2, 1, 0x01 | (1 << 3)}), 22, "\\abc", "\\Xy"},
      {"the sender's form: the ll mask to the end", newRecord({6}, 0, 1, 22, {1, 2, 0x01 | (1 << 3)}), 22, "\\abc",
       "\\Xy"},
      {"no masks", newRecord({6}), 22, "\\ABC", "\\XY"},
      {"attribute type 14 upper-cases", newRecord({6}), 14, "\\ABC", "\\XY"},
      {"old layout, platform 2", cat({{2, 1, 22, 27}, u32(1), u16(585), {6}, {1, 2, 1, 2}}), 22, "\\abc", "\\xy"},
      {"old layout, platform 1: no masks", cat({{1, 1, 22, 27}, u32(1), u16(585), {6}}), 22, "\\ABC", "\\XY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The starting case is the opposite of what type 14 produces, so its upper-casing shows; the
    // other cases start in upper case, as masks only mark the lower-case letters.
    std::strcpy(hl, c.attribType == 14 ? "\\abc" : "\\ABC");
    std::strcpy(ll, c.attribType == 14 ? "\\xy" : "\\XY");
    cuGetAttrNames(c.rec.data(), (uint32_t)c.rec.size(), hl, sizeof hl, ll, sizeof ll, c.attribType);
    EXPECT_STREQ(hl, c.hl);
    EXPECT_STREQ(ll, c.ll);
  }
}

TEST_F(SrvAttribDecode, ATwoByteMaskThatLooksLikeALengthByteIsTheSenders) {
  // "\README.txt": nine letters, the last three lower; the mask's first
  // byte (0x01) could also be read as the length of a one-byte mask.
  char hl[8] = "\\", ll[16] = "\\README.TXT";
  // Nine letters after two mode bits need 11 bits, so two bytes. T, X and T are letters 7 to 9,
  // bits 8 to 10, which is 0x07 in the second byte. Taken as a length byte and a one-byte mask,
  // the same bytes could not cover nine letters.
  const Bytes rec = newRecord({6}, 0, 1, 22, {1, 0x00, 0x01, 0x07});
  cuGetAttrNames(rec.data(), (uint32_t)rec.size(), hl, sizeof hl, ll, sizeof ll, 22);
  EXPECT_STREQ(ll, "\\README.txt");
}

TEST(SrvAttrib, MediaClassNames) {
  // Values are matched whole: 0x11 is unknown although 0x10 is "fixed".
  const std::pair<uint8_t, const char*> names[] = {{0x10, "fixed"},   {0x20, "library"},     {0x30, "network"},
                                                   {0x40, "shelf"},   {0x50, "offsite"},     {0xF0, "unavailable"},
                                                   {0x11, "UNKNOWN"}, {0x00, "UNKNOWN"}};
  for (auto [mc, name] : names) EXPECT_STREQ(cuMediaClassName(mc), name);
}

TEST(QueryCodec, AnswersBuiltAreReadBack) {
  // The server's side: every layout through the builder and the reader.
  const uint32_t codes[] = {VB_BackQryResp, VB_BackQryRespEnhanced2, VB_BackQryRespEnhanced3, VB_BackActiveQryResp,
                            VB_ArchQryResp, VB_ArchQryRespEnhanced2, VB_PITReconQryResp,    VB_PITReconQryRespEnh};
  for (uint32_t code : codes) {
    SCOPED_TRACE(code);
    // One input serves all eight layouts; the builder writes what the chosen layout has room for.
    vbObjAnswer in{};
    in.fsID = 7;
    in.objType = 9;
    in.hl = vbTextOf("\\D");
    in.ll = vbTextOf("\\F");
    in.copyGroup = 3;
    in.idLow = 5;
    for (int i = 0; i < 5; ++i) in.order[i] = 10 + i;
    in.versionState = 2;
    in.attr = vbTextOf("rec");
    in.description = vbTextOf("desc");
    in.deltaFlag = 1;
    in.baseIdLow = 6;
    in.baseAttr = vbTextOf("base");
    Bytes v = built([&](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildObjAnswer(b, n, CP_ASCII, code, &in, l); });
    vbObjAnswer out;
    ASSERT_EQ(vbReadObjAnswer(v.data(), v.size(), &out), 0);
    EXPECT_EQ(str(out.hl), "\\D");
    EXPECT_EQ(str(out.ll), "\\F");
    EXPECT_EQ(str(out.attr), "rec");
    EXPECT_EQ(out.idLow, code == VB_BackActiveQryResp ? 0u : 5u);
    // Short layouts carry only the last two order words, so index 4 is the one that survives in
    // each layout that has an order.
    EXPECT_EQ(out.order[4], code == VB_BackActiveQryResp ? 0u : 14u);
    // The expected base follows from the answer as read back, since the same input is a delta in
    // one layout and not in another.
    EXPECT_EQ(str(out.baseAttr), vbAnswerIsDelta(out) ? "base" : "");
  }
  vbObjAnswer none{};
  none.hl = vbTextOf("\\D");
  // An empty ll has no delimiter that could be moved to hl, so the names cannot be written.
  none.ll = vbTextOf("");
  unsigned char buf[256];
  uint32_t len = 0;
  EXPECT_EQ(vbBuildObjAnswer(buf, sizeof buf, CP_ASCII, VB_BackQryResp, &none, &len), 136);
  EXPECT_EQ(vbBuildObjAnswer(buf, sizeof buf, CP_ASCII, VB_BackQry, &none, &len), 136);
}

}  // namespace
