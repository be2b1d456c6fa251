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

// Compares the builders' output with bytes put together by hand, then feeds the readers. BUILT
// cuts buf to the reported length, so a wrong length fails the comparison just as a wrong byte
// does.
TEST(VerbsObjData, FixedLayoutsAgainstTheirBytes) {
  unsigned char buf[64];
  uint32_t len = 0;
  vbObjDataId id{0x00000001, 0x00000002};
  EXPECT_EQ(cat({hdr(80, 12), u32(1), u32(2)}), BUILT(vbBuildBeginObjData(buf, sizeof buf, &id, &len)));
  // A low id of 0xFFFFFFFE shows that the top bit survives both building and reading.
  vbEndObjData e{0x00000001, 0xFFFFFFFE, OBJDATA_NO_DATA};
  EXPECT_EQ(cat({hdr(81, 13), u32(1), u32(0xFFFFFFFE), {5}}),
            BUILT(vbBuildEndObjData(buf, sizeof buf, &e, &len)));
  EXPECT_EQ(cat({hdr(85, 5), {37}}), BUILT(vbBuildEndNoQueryRestore(buf, sizeof buf, 37, &len)));
  EXPECT_EQ(cat({extHdr(0x1700, 29), {9}, zeros(16)}), BUILT(vbBuildEndNqrStream(buf, sizeof buf, 9, &len)));

  // And back; a verb one byte short is refused.
  vbObjDataId id2{};
  // buf holds the last verb built above, so this one has to be built again.
  vbBuildBeginObjData(buf, sizeof buf, &id, &len);
  ASSERT_EQ(0, vbReadBeginObjData(buf, len, &id2));
  EXPECT_EQ(1u, id2.idHigh);
  EXPECT_EQ(2u, id2.idLow);
  vbEndObjData e2{};
  vbBuildEndObjData(buf, sizeof buf, &e, &len);
  ASSERT_EQ(0, vbReadEndObjData(buf, len, &e2));
  EXPECT_EQ(0xFFFFFFFEu, e2.idLow);
  EXPECT_EQ(5, e2.status);
  // Header and buffer agree on 12 bytes, so it is the layout's minimum of 13 that refuses the
  // verb.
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
  // The 10 name bytes \Dir\a.txt are shared out as 5 and 5: the separator that leads ll moves to
  // the end of the first reference.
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
  // 43 bytes of common layout, 4 of empty group leader reference, 8 of pair id and 24 zeros make
  // up the 79.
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
  // isEnh is still true from the read above, so false afterwards shows that the reader sets it for
  // the plain form too.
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
  // buf still holds the extended form built just before, 12 + 3 bytes.
  ASSERT_EQ(0, vbReadData(buf, len, &t));
  EXPECT_EQ("abc", str(t));
  // One byte more than the largest Data verb needs. The next call therefore has room enough, 4 +
  // 32765 = 32769, and is refused for its count alone. The source is big.data() + 4, the very
  // place the bytes go to, which the memmove in vbBuildData allows.
  std::vector<unsigned char> big(4 + VB_DATA_MAX + 1);
  EXPECT_EQ(136, vbBuildData(big.data(), (uint32_t)big.size(), big.data() + 4, VB_DATA_MAX + 1, false, &len));
  EXPECT_EQ(0, vbBuildData(big.data(), (uint32_t)big.size(), big.data() + 4, VB_DATA_MAX, false, &len));
  EXPECT_EQ(32768u, len);
}

TEST(VerbsObjData, TheBackupSetAndMigratedInsertsAgainstTheirBytes) {
  unsigned char buf[512];
  uint32_t len = 0;
  vbObjectInsNorm in{};
  in.version = 1;
  in.ins.ins.fsID = 3;
  in.ins.ins.objType = 1;
  in.ins.ins.name = vbObjName{{"\\Dir", 4}, {"\\a.txt", 6}, '\\'};
  in.ins.ins.copyGroup = 11;
  in.ins.ins.mgmtClass = 10;
  in.ins.ins.owner = {"", 0};
  in.ins.ins.attr = {"\x06\x06", 2};
  in.ins.ins.sizeLow = 5;
  in.ins.ins.insertKind = 2;
  in.ins.pairHigh = 7;
  in.ins.pairLow = 8;
  in.fsName = {"FS1", 3};
  in.idHigh = 9;
  in.idLow = 10;
  // The 15 data bytes are 3 of file-space name, none of owner, 5 and 5 of object name and 2 of
  // attributes. The 8 zeros fill bytes 48 to 55, the 69 zeros bytes 80 to 148.
  const Bytes want = cat({extHdr(0x1000, 149 + 15), {1}, u32(3), u32(11), u32(10), {0}, ref(0, 3), ref(3, 0), {2}, {1},
                          ref(3, 5), ref(8, 5), ref(13, 2), zeros(8), u32(0), u32(5), u32(7), u32(8), u32(9), u32(10),
                          zeros(69), text("FS1\\Dir\\a.txt"), {6, 6}});
  EXPECT_EQ(want, BUILT(vbBuildObjectInsNorm(buf, sizeof buf, CP_ASCII, &in, &len)));
  vbObjectInsNorm back{};
  ASSERT_EQ(0, vbReadObjectInsNorm(want.data(), want.size(), &back));
  EXPECT_EQ("FS1", str(back.fsName));
  EXPECT_EQ("\\Dir", str(back.ins.ins.name.hl));
  EXPECT_EQ("\\a.txt", str(back.ins.ins.name.ll));
  EXPECT_EQ(10u, back.ins.ins.mgmtClass);
  EXPECT_EQ(11u, back.ins.ins.copyGroup);
  EXPECT_EQ(8u, back.ins.pairLow);
  EXPECT_EQ(10u, back.idLow);
  EXPECT_EQ("\x06\x06", str(back.ins.ins.attr));

  vbMigrInsNorm m{1, {"/Dir/a.txt", 10}, {"\x06\x06", 2}, 0, 5};
  // One reference covers the whole path of 10 bytes; with 2 attribute bytes the verb is 21 + 12 =
  // 33 long.
  const Bytes mig = cat({hdr(147, 21 + 12), {1}, ref(0, 10), ref(10, 2), u32(0), u32(5), text("/Dir/a.txt"), {6, 6}});
  EXPECT_EQ(mig, BUILT(vbBuildMigrInsNorm(buf, sizeof buf, &m, &len)));
  vbMigrInsNorm mb{};
  ASSERT_EQ(0, vbReadMigrInsNorm(mig.data(), mig.size(), &mb));
  EXPECT_EQ("/Dir/a.txt", str(mb.path));
  EXPECT_EQ(5u, mb.sizeLow);

  // References past the verb, a short fixed part, the other form's code.
  Bytes farFs = want;
  // Byte 29 is the low byte of the length in the reference at 26; 200 runs far beyond the 15 data
  // bytes.
  farFs[29] = 200;  // the file-space name's length
  Bytes farPath = mig;
  // Byte 8 ends the path reference that starts at 5, so the path claims 40 bytes where the data
  // area has 12.
  farPath[8] = 40;
  // The header still says 33 while only 20 bytes are there.
  const Bytes shortMig(mig.begin(), mig.begin() + 20);
  Bytes asShort = mig;
  // Byte 2 is the code, so all else in this verb fits and only the code is foreign to the reader.
  asShort[2] = 143;
  EXPECT_EQ(136, vbReadObjectInsNorm(farFs.data(), farFs.size(), &back));
  EXPECT_EQ(136, vbReadMigrInsNorm(farPath.data(), farPath.size(), &mb));
  EXPECT_EQ(136, vbReadMigrInsNorm(shortMig.data(), shortMig.size(), &mb));
  EXPECT_EQ(136, vbReadMigrInsNorm(asShort.data(), asShort.size(), &mb));
  // A short header where the extended one is expected.
  EXPECT_EQ(136, vbReadObjectInsNorm(mig.data(), mig.size(), &back));
}

}  // namespace
