// The restore data verbs against their bytes.
#include "verbs_objdata.h"
#include <gtest/gtest.h>
#include "verbtest.h"

namespace {

using namespace verbtest;

// The bytes a builder wrote into buf (len set by the call).
#define BUILT(call)              \
  ([&] {                         \
    len = 0;                     \
    EXPECT_EQ(0, (call));        \
    return Bytes(buf, buf + len); \
  }())

TEST(VerbsObjData, FixedLayoutsAgainstTheirBytes) {
  unsigned char buf[64];
  uint32_t len = 0;
  vbObjDataId id{0x00000001, 0x00000002};
  EXPECT_EQ(cat({hdr(80, 12), u32(1), u32(2)}), BUILT(vbBuildBeginObjData(buf, sizeof buf, &id, &len)));
  vbEndObjData e{0x00000001, 0xFFFFFFFE, OBJDATA_NO_DATA};
  EXPECT_EQ(cat({hdr(81, 13), u32(1), u32(0xFFFFFFFE), {5}}),
            BUILT(vbBuildEndObjData(buf, sizeof buf, &e, &len)));
  EXPECT_EQ(cat({hdr(85, 5), {37}}), BUILT(vbBuildEndNoQueryRestore(buf, sizeof buf, 37, &len)));
  EXPECT_EQ(cat({extHdr(0x1700, 29), {9}, zeros(16)}), BUILT(vbBuildEndNqrStream(buf, sizeof buf, 9, &len)));

  // And back; a verb one byte short is refused.
  vbObjDataId id2{};
  vbBuildBeginObjData(buf, sizeof buf, &id, &len);
  ASSERT_EQ(0, vbReadBeginObjData(buf, len, &id2));
  EXPECT_EQ(1u, id2.idHigh);
  EXPECT_EQ(2u, id2.idLow);
  vbEndObjData e2{};
  vbBuildEndObjData(buf, sizeof buf, &e, &len);
  ASSERT_EQ(0, vbReadEndObjData(buf, len, &e2));
  EXPECT_EQ(0xFFFFFFFEu, e2.idLow);
  EXPECT_EQ(5, e2.status);
  Bytes shortEnd = cat({hdr(81, 12), u32(1), u32(2)});
  EXPECT_EQ(136, vbReadEndObjData(shortEnd.data(), shortEnd.size(), &e2));
  uint8_t st = 0;
  Bytes stream = cat({extHdr(0x1700, 29), {37}, zeros(16)});
  ASSERT_EQ(0, vbReadEndNqrStream(stream.data(), stream.size(), &st));
  EXPECT_EQ(37, st);
  Bytes end = cat({hdr(85, 5), {0}});
  EXPECT_EQ(136, vbReadEndNqrStream(end.data(), end.size(), &st));  // the short end is another verb
  ASSERT_EQ(0, vbReadEndNoQueryRestore(end.data(), end.size(), &st));
}

TEST(VerbsObjData, BackInsNormCarriesTheBackInsLayoutAndThePairId) {
  unsigned char buf[256];
  uint32_t len = 0;
  vbBackInsNorm in{};
  in.ins.fsID = 3;
  in.ins.objType = 1;
  in.ins.name = vbObjName{{"\\Dir", 4}, {"\\a.txt", 6}, '\\'};
  in.ins.copyGroup = 11;
  in.ins.mgmtClass = 10;
  in.ins.owner = {"", 0};
  in.ins.attr = {"\x06\x06", 2};
  in.ins.sizeHigh = 0;
  in.ins.sizeLow = 5;
  in.ins.insertKind = 2;
  in.pairHigh = 7;
  in.pairLow = 8;
  // Plain: BackIns's bytes under code 143; the names with the separator rule.
  Bytes plain = cat({hdr(143, 43 + 10 + 2), u32(3), {1}, ref(0, 5), ref(5, 5), u32(11), u32(10), ref(10, 0),
                     ref(10, 2), u32(0), u32(5), {0, 2}, text("\\Dir\\a.txt"), {6, 6}});
  EXPECT_EQ(plain, BUILT(vbBuildBackInsNorm(buf, sizeof buf, CP_ASCII, &in, false, &len)));
  // Enhanced: data at 79, the pair id at 47 and 51.
  Bytes enh = cat({hdr(197, 79 + 10 + 2), u32(3), {1}, ref(0, 5), ref(5, 5), u32(11), u32(10), ref(10, 0),
                   ref(10, 2), u32(0), u32(5), {0, 2}, zeros(4), u32(7), u32(8), zeros(24), text("\\Dir\\a.txt"),
                   {6, 6}});
  EXPECT_EQ(enh, BUILT(vbBuildBackInsNorm(buf, sizeof buf, CP_ASCII, &in, true, &len)));
  vbBackInsNorm out{};
  bool isEnh = false;
  ASSERT_EQ(0, vbReadBackInsNorm(enh.data(), enh.size(), &out, &isEnh));
  EXPECT_TRUE(isEnh);
  EXPECT_EQ("\\Dir", str(out.ins.name.hl));
  EXPECT_EQ("\\a.txt", str(out.ins.name.ll));
  EXPECT_EQ(7u, out.pairHigh);
  EXPECT_EQ(8u, out.pairLow);
  EXPECT_EQ(10u, out.ins.mgmtClass);
  ASSERT_EQ(0, vbReadBackInsNorm(plain.data(), plain.size(), &out, &isEnh));
  EXPECT_FALSE(isEnh);
  EXPECT_EQ("\x06\x06", str(out.ins.attr));
  Bytes ins = plain;
  ins[2] = 141;  // a BackIns is not a restore insert
  EXPECT_EQ(136, vbReadBackInsNorm(ins.data(), ins.size(), &out, &isEnh));
}

TEST(VerbsObjData, MediaMountAndDataVerbs) {
  unsigned char buf[128];
  uint32_t len = 0;
  vbMediaMount m{{"VOL001", 6}, {"LIB", 3}, 1, 2};
  Bytes want = cat({hdr(87, 20 + 9), ref(0, 6), ref(6, 3), u32(1), u32(2), text("VOL001LIB")});
  EXPECT_EQ(want, BUILT(vbBuildMediaMount(buf, sizeof buf, CP_ASCII, &m, &len)));
  vbMediaMount back{};
  ASSERT_EQ(0, vbReadMediaMount(want.data(), want.size(), &back));
  EXPECT_EQ("VOL001", str(back.volume));
  EXPECT_EQ(2u, back.idLow);

  EXPECT_EQ(cat({hdr(7, 7), text("abc")}), BUILT(vbBuildData(buf, sizeof buf, "abc", 3, false, &len)));
  EXPECT_EQ(cat({extHdr(0x100, 15), text("abc")}), BUILT(vbBuildData(buf, sizeof buf, "abc", 3, true, &len)));
  vbText t{};
  ASSERT_EQ(0, vbReadData(buf, len, &t));
  EXPECT_EQ("abc", str(t));
  std::vector<unsigned char> big(4 + VB_DATA_MAX + 1);
  EXPECT_EQ(136, vbBuildData(big.data(), (uint32_t)big.size(), big.data() + 4, VB_DATA_MAX + 1, false, &len));
  EXPECT_EQ(0, vbBuildData(big.data(), (uint32_t)big.size(), big.data() + 4, VB_DATA_MAX, false, &len));
  EXPECT_EQ(32768u, len);
}

}  // namespace
