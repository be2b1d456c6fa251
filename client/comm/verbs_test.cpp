/*
 * Pins the byte layout of verbs by comparing what the library writes and reads with bytes written
 * out by hand. A verb starts with a 4-byte or a 12-byte header, then a fixed part holding text
 * references, then a data area that those references point into. The writer is opened, given its
 * texts and then finished, which stamps the header. The reader is opened, asked whether the fixed
 * part is complete, and then resolves references. Calls that can refuse return 0 or 136. The code
 * pages are shared state, so the tests that may change them run under a fixture that resets them.
 */
#include "verbs.h"
#include <gtest/gtest.h>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "hostfixture.h"
#include "nlsstr.h"
#include "orva/host.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A vector lets one EXPECT_EQ compare length and content together, and googletest prints the bytes
// of both sides on a mismatch.
Bytes bytesOf(const unsigned char* p, size_t n) { return Bytes(p, p + n); }

// ---- headers ----

TEST(VerbHeader, ShortAndExtendedForms) {
  unsigned char b[16] = {};
  ASSERT_EQ(vbSetShortHeader(b, 20, 4), 0);
  // The length comes first as 16 bits, high byte first, then the code (20 is 0x14), then the 0xA5
  // mark.
  EXPECT_EQ(bytesOf(b, 4), (Bytes{0x00, 0x04, 0x14, 0xA5}));

  // The filler makes a byte that the setter leaves untouched show up as 0xEE, which matters
  // because many of the expected bytes are zero.
  std::memset(b, 0xEE, sizeof b);
  ASSERT_EQ(vbSetExtHeader(b, 0x10002, 12), 0);
  // Byte 2 holds 8 in place of a code. The real code follows at 4 and the total length at 8, both
  // 32 bits with the high byte first.
  EXPECT_EQ(bytesOf(b, 12), (Bytes{0x00, 0x00, 0x08, 0xA5, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0C}));

  // The choice: a code above one byte, code 8 or a length above 65535 need
  // the extended form.
  struct Case {
    // The rows sit on the limits: 255 with 65535 is the largest pair that still goes short, while
    // 0x100 and 65536 are each one too many. Code 19 shows that length alone can force the
    // extended form.
    uint32_t code, length;
    bool extended;
  } cases[] = {{29, 4, false}, {255, 65535, false}, {0x100, 12, true}, {8, 12, true}, {19, 65536, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::memset(b, 0, sizeof b);
    ASSERT_EQ(vbSetHeader(b, c.code, c.length), 0);
    EXPECT_EQ(b[3], 0xA5);
    // The value 8 in byte 2 is what marks the extended form, so a real code 8 sent in a short
    // header would be misread. That is why it has to go extended.
    EXPECT_EQ(b[2] == 8, c.extended);
    EXPECT_EQ(vbGetCode(b), c.code);
    EXPECT_EQ(vbGetLength(b), c.length);
    EXPECT_EQ(vbHeaderSize(b), c.extended ? 12u : 4u);
  }

  // The setters called directly refuse instead of switching form. Besides code and length
  // overflow, a length smaller than the header itself is refused: 3 for the short form, 11 for the
  // extended one.
  EXPECT_EQ(vbSetShortHeader(b, 8, 4), 136);
  EXPECT_EQ(vbSetShortHeader(b, 0x100, 4), 136);
  EXPECT_EQ(vbSetShortHeader(b, 24, 3), 136);
  EXPECT_EQ(vbSetShortHeader(b, 24, 65536), 136);
  EXPECT_EQ(vbSetExtHeader(b, 0x100, 11), 136);
}

TEST(VerbHeader, FrameParseChecksEverythingAgainstWhatArrived) {
  struct Case {
    const char* what;
    Bytes verb;
    // The capacity is a limit of its own, apart from the number of bytes that arrived. In the row
    // with capacity 7 all 8 bytes are present, so only the capacity can cause the refusal.
    uint32_t capacity;
    int rc;
    // Compared only in rows that expect success; the zeros in the refused rows are not checked.
    uint32_t code, length, hdr;
  } cases[] = {
      {"ping", {0x00, 0x04, 0x18, 0xA5}, 100, 0, 24, 4, 4},
      {"body", {0x00, 0x06, 0x13, 0xA5, 0x01, 0x00}, 100, 0, 19, 6, 4},
      {"extended", {0x00, 0x00, 0x08, 0xA5, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0C}, 100, 0, 0x10002, 12, 12},
      {"bad magic", {0x00, 0x04, 0x18, 0xA4}, 100, 136, 0, 0, 0},
      {"short length below header", {0x00, 0x03, 0x18, 0xA5}, 100, 136, 0, 0, 0},
      {"extended length below header", {0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x04}, 100, 136, 0, 0, 0},
      {"longer than the buffer", {0x00, 0x08, 0x13, 0xA5, 1, 2, 3, 4}, 7, 136, 0, 0, 0},
      {"longer than what arrived", {0x00, 0x09, 0x13, 0xA5, 1, 2, 3, 4}, 100, 136, 0, 0, 0},
      {"extended header cut", {0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x01}, 100, 136, 0, 0, 0},
      {"three bytes", {0x00, 0x04, 0x18}, 100, 136, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Exactly the bytes that arrived, so that a read past them trips the
    // address sanitizer.
    std::vector<unsigned char> heap(c.verb);
    verbFrame f;
    EXPECT_EQ(vbFrameParse(heap.data(), heap.size(), c.capacity, &f), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(f.code, c.code);
      EXPECT_EQ(f.length, c.length);
      EXPECT_EQ(f.hdrSize, c.hdr);
    }
  }
}

// Four bytes are enough to learn how long the whole header is, so a stream reader can fetch 4
// bytes first and, when told 12, the remaining 8 before parsing the frame.
TEST(VerbHeader, StreamStepsTellTheHeaderSize) {
  uint32_t hdr = 0;
  const unsigned char s[4] = {0x00, 0x04, 0x14, 0xA5};
  const unsigned char e[4] = {0x00, 0x00, 0x08, 0xA5};
  const unsigned char bad[4] = {0x00, 0x04, 0x14, 0x5A};
  EXPECT_EQ(vbFrameStart(s, &hdr), 0);
  EXPECT_EQ(hdr, 4u);
  EXPECT_EQ(vbFrameStart(e, &hdr), 0);
  EXPECT_EQ(hdr, 12u);
  // Length and code equal those of the accepted short header; the last byte alone causes the
  // refusal.
  EXPECT_EQ(vbFrameStart(bad, &hdr), 136);
}

// ---- catalogue ----

// The catalogue as written down for the product, parsed here so that every
// entry is checked.
const char* kCatalogue =
    "3 AuthDel, 4 AuthQry, 7 Data, 9 Confirm, 10 ConfirmResp, 13 ArchQryResp, 14 BackQryResp, 15 "
    "ArchDescQryResp, 17 AuthResult, 18 BeginTxn, 19 EndTxn, 20 SignOff, 22 SignOnAuth, 24 Ping, 26 "
    "SignOn, 27 SignOnEnhanced, 28 SignOnResp, 29 Identify, 30 IdentifyResp, 31 SignOnEResp, 32 "
    "CSQryPending, 33 CSQryPendResp, 34 CSStartOp, 35 CSResults, 36 CSQrySchedules, 37 CSQrySchedResp, "
    "39 SignOnAsAdmin, 40 SignOnAsAdminResp, 48 MigrIns, 49 MigrUpd, 50 MigrRebind, 51 MigrDel, 52 "
    "MigrQryAll, 53 MigrQryItem, 54 MigrQryResp, 55 MigrRtrv, 56 MigrBeginData, 57 MigrEndData, 58 "
    "SignOnAuthEx, 59 AuthResultEx, 60 EndTxnEnhanced, 70 ArchQry, 71 BackQry, 72 ObjRtrv, 73 "
    "ObjRtrvPartial, 74 PITReconQry, 75 PITReconQryResp, 76 PITReconQryRespEnh, 77 BackQryRespEnhanced3, "
    "80 BeginObjData, 81 EndObjData, 82 PartialObjData, 83 NoQueryRestore, 84 EndTxnResp, 85 "
    "EndNoQueryRestore, 86 ConfirmRespNum, 87 MediaMount, 88 MediaMountResp, 89 BackQryRespEnhanced2, 92 "
    "WebConsole, 93 SNMPClient, 94 ProxyClient, 96 BackActiveQry, 97 BackActiveQryResp, 98 "
    "VB_RestoreQry, 99 VB_RestoreQryResp, 100 CancelRestore, 112 XIArchive, 113 XIBackup, 114 XISpaceMg, "
    "115 XIAuth, 116 XIFSImport, 117 XIInsertResp, 118 XIPrepExport, 119 XIPrepExportResp, 120 "
    "XIQryDefn, 121 XIQryDefnResp, 122 XIQryObject, 123 XIQryObjectResp, 136 ArchDel, 137 ArchIns, 138 "
    "ArchUpd, 139 ArchMigr, 140 BackDel, 141 BackIns, 142 BackMigr, 143 BackInsNorm, 144 BackRebind, 145 "
    "BackUpd, 146 ArchInsNorm, 147 MigrInsNorm, 148 BackUpdAttr, 150 BackRename, 153 BeginBaseObjData, "
    "160 PSQry, 161 PSQryResp, 162 OptQry, 163 OptQryResp, 176 FSAdd, 177 FSUpd, 178 FSDel, 179 FSQry, "
    "180 FSQryResp, 181 FSQryRespEnhanced, 182 TimeQry, 183 TimeQryResp, 193 AuthDef, 194 AuthQryResp, "
    "195 ArchQryRespEnhanced2, 196 BeginTxnEnhanced, 197 BackInsNormEnhanced, 198 BackInsEnhanced, 218 "
    "VerUpd, 221 OpenReg, 224 EventLog, 240 AdmCmd, 241 AdmCmdResp";

// Splits the list at commas, so a name may hold neither a comma nor a space. The adjacent literals
// join into one string, which is why an entry broken across two of them needs the space at the end
// of the first.
TEST(VerbCatalogue, EveryOneByteCodeAndTheExtendedNames) {
  std::stringstream in(kCatalogue);
  std::string item;
  std::set<uint32_t> named;
  while (std::getline(in, item, ',')) {
    std::stringstream one(item);
    uint32_t code;
    std::string name;
    one >> code >> name;
    SCOPED_TRACE(item);
    EXPECT_STREQ(sessVerbName(code), name.c_str());
    // Remembering the listed codes lets the next loop check the gaps too, such as 0 and 8, so a
    // name added to the library but not to the list fails here.
    named.insert(code);
  }
  for (uint32_t c = 0; c < 256; ++c)
    if (!named.count(c)) {
      EXPECT_STREQ(sessVerbName(c), "(Unknown)") << c;
    }
  EXPECT_STREQ(sessVerbName(0x100), "ExtendedData");
  EXPECT_STREQ(sessVerbName(0x3E00), "GroupHandler");
  EXPECT_STREQ(sessVerbName(0x3F00), "BackQryEnhanced3");
  // A code without a name can still be carried: 0x10002 is a valid code for the extended header
  // above.
  for (uint32_t c : {0x1400u, 0x1600u, 0x1700u, 0x9100u, 0x9200u, 0x10000u, 0x10002u, 0x10003u})
    EXPECT_STREQ(sessVerbName(c), "(Unknown)") << c;
}

// ---- code pages and wildcards ----

class VerbText : public orva::test::HostTest {
 protected:
  // Puts the pages back before the base class tears down, so that page 932 from the double-byte
  // test does not reach later tests. The pages are set first and psInitCodePage runs after, the
  // same order that test uses.
  void TearDown() override {
    hostSetCodePages(0, 0);
    psInitCodePage();
    HostTest::TearDown();
  }
};

TEST_F(VerbText, EbcdicWorkedExamples) {
  char t[] = "A*B";
  // Wildcards are replaced while the text is still in the local code page. '*' becomes 0x18, which
  // the conversion to the server page then leaves alone, while 'A' and 'B' become 0xC1 and 0xC2.
  cuConvertWildcards(t, 3);
  cuConvertToServerCP(CP_EBCDIC, t, 3);
  EXPECT_EQ(bytesOf((unsigned char*)t, 3), (Bytes{0xC1, 0x18, 0xC2}));

  // On the way back 0x19 stays 0x19; the conversion does not restore the '?' it may stand for.
  unsigned char r[] = {0xC1, 0x19, 0xC2};
  cuConvertFromServerCP(CP_EBCDIC, r, 3);
  EXPECT_EQ(bytesOf(r, 3), (Bytes{0x41, 0x19, 0x42}));
}

// The two directions are not inverses, so a round trip can change a byte: local 0x0A and 0xB4 both
// go out as 0x15, and 0x15 comes back as 0x0A. Each direction therefore needs its own list.
TEST_F(VerbText, TableCellsAndTheirAsymmetry) {
  struct Cell {
    unsigned char from, to;
  };
  // Local to server, read off the table.
  const Cell out[] = {{0x20, 0x40}, {0x30, 0xF0}, {0x39, 0xF9}, {0x41, 0xC1}, {0x5A, 0xE9}, {0x61, 0x81},
                      {0x7A, 0xA9}, {0x2E, 0x4B}, {0x5C, 0xE0}, {0x0A, 0x15}, {0xB4, 0x15}, {0x25, 0x6C},
                      {0x04, 0x37}, {0xFF, 0xFF}, {0x80, 0x43}, {0xC3, 0x0A}};
  for (const Cell& c : out) {
    unsigned char b = c.from;
    cuConvertToServerCP(CP_EBCDIC, &b, 1);
    EXPECT_EQ(b, c.to) << std::hex << (int)c.from;
  }
  // Server to local.
  const Cell in[] = {{0x40, 0x20}, {0xF0, 0x30}, {0xC1, 0x41}, {0x81, 0x61}, {0xE0, 0x5C}, {0x15, 0x0A},
                     {0x25, 0x0A}, {0x4B, 0x2E}, {0x6C, 0x25}, {0x04, 0xCF}, {0xA1, 0x7E}, {0xFF, 0xFF}};
  for (const Cell& c : in) {
    unsigned char b = c.from;
    cuConvertFromServerCP(CP_EBCDIC, &b, 1);
    EXPECT_EQ(b, c.to) << std::hex << (int)c.from;
  }
  // No local byte becomes 0x25; no server byte becomes 0xB4.
  for (int v = 0; v < 256; ++v) {
    // The conversion works in place, so each direction gets its own copy of the value.
    unsigned char a = (unsigned char)v, b = (unsigned char)v;
    cuConvertToServerCP(CP_EBCDIC, &a, 1);
    cuConvertFromServerCP(CP_EBCDIC, &b, 1);
    EXPECT_NE(a, 0x25) << v;
    EXPECT_NE(b, 0xB4) << v;
  }
}

TEST_F(VerbText, AsciiServerChangesNothingAndWildcardBytesAreKept) {
  unsigned char all[256], copy[256];
  for (int i = 0; i < 256; ++i) all[i] = copy[i] = (unsigned char)i;
  cuConvertToServerCP(CP_ASCII, all, 256);
  EXPECT_EQ(0, std::memcmp(all, copy, 256));
  cuConvertFromServerCP(CP_ASCII, all, 256);
  EXPECT_EQ(0, std::memcmp(all, copy, 256));
  // Page 0 behaves like ASCII here: no byte changes.
  cuConvertToServerCP(0, all, 256);
  EXPECT_EQ(0, std::memcmp(all, copy, 256));

  unsigned char w[] = {0x18, 0x19, 0x18};
  cuConvertToServerCP(CP_EBCDIC, w, 3);
  EXPECT_EQ(bytesOf(w, 3), (Bytes{0x18, 0x19, 0x18}));
  cuConvertFromServerCP(CP_EBCDIC, w, 3);
  EXPECT_EQ(bytesOf(w, 3), (Bytes{0x18, 0x19, 0x18}));
}

TEST_F(VerbText, WildcardsStepOverDoubleByteCharacters) {
  // The pages have to be set before psInitCodePage runs, and both before the conversion, for 0x81
  // to count as a lead byte.
  hostSetCodePages(932, 932);
  psInitCodePage();
  // 0x81 is a lead byte on page 932: the '*' after it is its trail.
  char t[] = "\x81*?a*";
  // Traced: 0x81 and '*' are passed over as one character, '?' becomes 0x19, 'a' stays, and the
  // last '*' becomes 0x18. A plain byte-by-byte replacement would have damaged the first
  // character.
  cuConvertWildcards(t, 5);
  EXPECT_EQ(bytesOf((unsigned char*)t, 5), (Bytes{0x81, '*', 0x19, 'a', 0x18}));
  // A lead byte at the very end has no trail inside the text.
  char u[] = "?\x81";
  cuConvertWildcards(u, 2);
  EXPECT_EQ(bytesOf((unsigned char*)u, 2), (Bytes{0x19, 0x81}));
}

TEST_F(VerbText, CopyConvertsTerminatesAndCuts) {
  const char wire[] = {(char)0xD5, (char)0xD6, (char)0xC4, (char)0xC5, (char)0xF1};  // "NODE1"
  char out[4];
  // The size includes the terminator, so 4 leaves room for 3 characters, and the return value
  // counts what was stored, not the 5 available. The source has no terminator; its length comes
  // from the vbText alone.
  EXPECT_EQ(vbTextCopy(vbText{wire, 5}, CP_EBCDIC, out, sizeof out), 3u);
  EXPECT_STREQ(out, "NOD");
  char big[16];
  EXPECT_EQ(vbTextCopy(vbText{wire, 5}, CP_EBCDIC, big, sizeof big), 5u);
  EXPECT_STREQ(big, "NODE1");
  // The buffer still holds "NODE1" from the call before, so this shows that an empty text writes
  // the terminator too.
  EXPECT_EQ(vbTextCopy(vbText{wire, 0}, CP_EBCDIC, big, sizeof big), 0u);
  EXPECT_STREQ(big, "");
}

// ---- writer and reader ----

TEST(VerbWriter, TextsFollowEachOtherFromOffsetZero) {
  unsigned char b[64];
  std::memset(b, 0xEE, sizeof b);
  vbWriter w;
  // The data area starts at 16, right after the 4-byte header and three references of 4 bytes
  // each. A reference is a 16-bit offset counted from the data area, then a 16-bit length.
  ASSERT_EQ(vbwOpen(&w, b, sizeof b, 16, CP_ASCII), 0);
  EXPECT_EQ(vbwText(&w, 4, "abc", 3, VBT_UPPER), 0);
  EXPECT_EQ(vbwText(&w, 8, "", 0, 0), 0);       // empty: offset is the fill position
  EXPECT_EQ(vbwText(&w, 12, "x*?", 3, VBT_WILDCARDS), 0);
  uint32_t len = 0;
  // The length is the data area start plus the text stored: 16 + 3 + 0 + 3 = 22, or 0x16. The
  // third text has offset 3, the same as the empty one, because an empty text takes no room.
  ASSERT_EQ(vbwFinish(&w, 99, &len), 0);
  EXPECT_EQ(len, 22u);
  EXPECT_EQ(bytesOf(b, 22), (Bytes{0x00, 0x16, 0x63, 0xA5, 0x00, 0x00, 0x00, 0x03, 0x00, 0x03, 0x00, 0x00,
                                   0x00, 0x03, 0x00, 0x03, 'A', 'B', 'C', 'x', 0x18, 0x19}));
}

TEST(VerbWriter, RefusesWhatDoesNotFit) {
  unsigned char b[20];
  vbWriter w;
  ASSERT_EQ(vbwOpen(&w, b, sizeof b, 12, CP_ASCII), 0);
  // 12 + 8 = 20 fills the buffer to its last byte, which is still allowed.
  EXPECT_EQ(vbwText(&w, 4, "12345678", 8, 0), 0);
  EXPECT_EQ(vbwText(&w, 8, "9", 1, 0), 136);     // 12 + 8 + 1 > 20
  uint32_t len = 0;
  EXPECT_EQ(vbwFinish(&w, 99, &len), 136);        // the failure sticks

  // Opening again clears the earlier failure, so each refusal below is tested on a fresh writer.
  ASSERT_EQ(vbwOpen(&w, b, sizeof b, 12, CP_ASCII), 0);
  EXPECT_EQ(vbwText(&w, 10, "a", 1, 0), 136);     // reference would reach into the data area
  ASSERT_EQ(vbwOpen(&w, b, sizeof b, 12, CP_ASCII), 0);
  EXPECT_EQ(vbwText(&w, 2, "a", 1, 0), 136);      // reference inside the header
  EXPECT_EQ(vbwOpen(&w, b, sizeof b, 21, CP_ASCII), 136);

  // A short-form layout cannot carry a code above one byte.
  ASSERT_EQ(vbwOpen(&w, b, sizeof b, 12, CP_ASCII), 0);
  EXPECT_EQ(vbwFinish(&w, 0x100, &len), 136);
  // An extended layout gets the 12-byte header.
  ASSERT_EQ(vbwOpen(&w, b, sizeof b, 16, CP_ASCII, VERB_HDR_EXT), 0);
  // With the 12-byte header the first reference can start at 12 at the earliest. Offsets given to
  // an extended layout already count that header, and the total is 16 + 2 = 18, or 0x12.
  EXPECT_EQ(vbwText(&w, 12, "ab", 2, 0), 0);
  ASSERT_EQ(vbwFinish(&w, 0x10003, &len), 0);
  EXPECT_EQ(bytesOf(b, 18), (Bytes{0x00, 0x00, 0x08, 0xA5, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x12,
                                   0x00, 0x00, 0x00, 0x02, 'a', 'b'}));
}

TEST(VerbReader, ReferencesAreCheckedAgainstTheVerb) {
  // Fixed part of 12, data area at 12, references at 4 and 8.
  struct Case {
    const char* what;
    Bytes verb;
    // Expected return codes, in the order of the calls below. In the third row the reference at 4
    // is refused and the one at 8 still resolves, so a bad reference does not stick the way a
    // writer failure does.
    int open, need, ref4, ref8;
    std::string t4, t8;
  } cases[] = {
      {"good", {0x00, 0x0F, 0x63, 0xA5, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x01, 'a', 'b', 'c'}, 0, 0, 0, 0,
       "ab", "c"},
      {"text beyond the verb",
       {0x00, 0x0F, 0x63, 0xA5, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x02, 'a', 'b', 'c'}, 0, 0, 0, 136, "ab",
       ""},
      {"offset beyond the verb",
       {0x00, 0x0F, 0x63, 0xA5, 0xFF, 0xF0, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 'a', 'b', 'c'}, 0, 0, 136, 0, "",
       ""},
      {"fixed part cut", {0x00, 0x0A, 0x63, 0xA5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, 136, 136, 136, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> heap(c.verb);
    vbReader r;
    ASSERT_EQ(vbrOpen(&r, heap.data(), heap.size()), c.open);
    // Opening does not vouch for the fixed part: the last row is a well-formed verb of 10 bytes
    // that opens with 0, and only this call finds that 12 are needed.
    EXPECT_EQ(vbrNeed(&r, 12), c.need);
    vbText t;
    EXPECT_EQ(vbrText(&r, 4, 12, &t), c.ref4);
    if (c.ref4 == 0) {
      // The text is a pointer and a length into the received bytes with no terminator, so the
      // length must always be used.
      EXPECT_EQ(std::string(t.ptr, t.len), c.t4);
    }
    EXPECT_EQ(vbrText(&r, 8, 12, &t), c.ref8);
    if (c.ref8 == 0) {
      EXPECT_EQ(std::string(t.ptr, t.len), c.t8);
    }
  }
}

TEST(VerbReader, ExtendedVerbsShiftShortFormLayouts) {
  // A short-form layout (byte at 4, text reference at 5, data area at 9)
  // carried with the extended header: its body starts at 12.
  Bytes v = {0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x13,
             0x07, 0x00, 0x00, 0x00, 0x02, 'h', 'i'};
  vbReader r;
  ASSERT_EQ(vbrOpen(&r, v.data(), v.size()), 0);
  EXPECT_EQ(r.code, 31u);
  // The shift is the difference between the headers, 12 - 4 = 8, and is added to offsets from the
  // short layout. The byte at 4 is read from 12, the reference at 5 from 13, and the data area at
  // 9 starts at 17, where 'h' is.
  EXPECT_EQ(r.shift, 8u);
  ASSERT_EQ(vbrNeed(&r, 9), 0);
  EXPECT_EQ(vbrU8(&r, 4), 7);
  vbText t;
  ASSERT_EQ(vbrText(&r, 5, 9, &t), 0);
  EXPECT_EQ(std::string(t.ptr, t.len), "hi");
  // The needed size is shifted as well: 12 + 8 = 20 is more than the 19 bytes of this verb, while
  // 9 + 8 = 17 above fitted.
  EXPECT_EQ(vbrNeed(&r, 12), 136);
  // A layout written for the extended header refuses a short verb.
  Bytes s = {0x00, 0x04, 0x18, 0xA5};
  EXPECT_EQ(vbrOpen(&r, s.data(), s.size(), VERB_HDR_EXT), 136);
}

// ---- object names ----

TEST(VerbObjName, DelimiterTravelsWithTheHighLevelName) {
  // The refs are bytes 4 to 11: offset and length of the high-level name, then of the low-level
  // one. For types 1, 2 and 255 the high-level length grows from 4 to 5 and the low-level name
  // starts at 5 with length 4, so the delimiter before "file" counts with the first name.
  struct Case {
    uint8_t type;
    Bytes refs;
  } cases[] = {
      {1, {0x00, 0x00, 0x00, 0x05, 0x00, 0x05, 0x00, 0x04}},    // FILE
      {2, {0x00, 0x00, 0x00, 0x05, 0x00, 0x05, 0x00, 0x04}},    // DIRECTORY
      {255, {0x00, 0x00, 0x00, 0x05, 0x00, 0x05, 0x00, 0x04}},  // QRY FILES+DIRS
      {8, {0x00, 0x00, 0x00, 0x04, 0x00, 0x04, 0x00, 0x05}},    // FILESPACE: as they are
      {4, {0x00, 0x00, 0x00, 0x04, 0x00, 0x04, 0x00, 0x05}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((int)c.type);
    unsigned char b[64];
    vbWriter w;
    ASSERT_EQ(vbwOpen(&w, b, sizeof b, 12, CP_ASCII), 0);
    ASSERT_EQ(vbwObjName(&w, 4, 8, c.type, "\\dir", 4, "\\file", 5, 0), 0);
    uint32_t len;
    ASSERT_EQ(vbwFinish(&w, 99, &len), 0);
    EXPECT_EQ(bytesOf(b + 4, 8), c.refs);
    // The stored text is the same for every type; only the references differ.
    EXPECT_EQ(std::string((char*)b + 12, 9), "\\dir\\file");

    vbReader r;
    ASSERT_EQ(vbrOpen(&r, b, len), 0);
    vbText hl, ll;
    // The reader needs the type the verb was written with, since nothing in the two references
    // tells whether the delimiter was moved.
    ASSERT_EQ(vbrObjName(&r, 4, 8, 12, c.type, &hl, &ll), 0);
    EXPECT_EQ(std::string(hl.ptr, hl.len), "\\dir");
    EXPECT_EQ(std::string(ll.ptr, ll.len), "\\file");
  }
}

TEST(VerbObjName, HostileShiftedReferencesAreRefused) {
  // hl of length 0 and ll at offset 0: undoing the shift would step before
  // the data area.
  Bytes v = {0x00, 0x0D, 0x63, 0xA5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 'x'};
  vbReader r;
  ASSERT_EQ(vbrOpen(&r, v.data(), v.size()), 0);
  vbText hl, ll;
  EXPECT_EQ(vbrObjName(&r, 4, 8, 12, 1, &hl, &ll), 136);
  // The same bytes are accepted for type 8, whose references are taken as they stand: an empty
  // name and "x". So the refusal above comes from undoing the shift alone.
  EXPECT_EQ(vbrObjName(&r, 4, 8, 12, 8, &hl, &ll), 0);
}

// Bits count from the high end of each byte: bit n is in byte n / 8 under the mask 0x80 >> (n %
// 8). Bit 10 is thus 0x20 in byte 1, and bits 0 and 7 together give 0x81.
TEST(VerbCaps, BitNumbering) {
  unsigned char v[16] = {};
  vbCapSet(v, 0);
  vbCapSet(v, 7);
  vbCapSet(v, 10);
  vbCapSet(v, 127);
  EXPECT_EQ(v[0], 0x81);
  EXPECT_EQ(v[1], 0x20);
  EXPECT_EQ(v[15], 0x01);
  EXPECT_EQ(vbCapTest(v, 10), 1);
  EXPECT_EQ(vbCapTest(v, 11), 0);
  // Bit 127 is the last one in 16 bytes; a number beyond it reads as not set.
  EXPECT_EQ(vbCapTest(v, 128), 0);
  vbCapClear(v, 7);
  EXPECT_EQ(v[0], 0x80);
}

}  // namespace
