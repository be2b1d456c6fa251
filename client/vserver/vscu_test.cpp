/*
 * Pins the byte layout of the virtual server's verbs in both directions. The builder tests send
 * through the fixture's session and compare what reached the scripted connection, while the parser
 * tests lay a verb in the session's buffer and parse it in place with `receive` 0. One case feeds
 * a verb through the connection instead, to cover the receive path. The session and its buffer are
 * shared within a test, so a verb has to be placed before the parser that reads it, and a shorter
 * verb leaves the tail of a longer one behind it.
 */
#include "vscu.h"
#include "vstest.h"

using namespace vstest;
using commtest::logged;

namespace {

// Bytes from hex pairs ("00 4B 1E A5"); blanks are ignored.
std::string hx(const char* text) {
  std::string out;
  // The high digit waiting for its partner, or -1 when none is. "1E" sets it to 1, then adds 1 *
  // 16 + 14 = 30. A last digit without a partner is dropped.
  int hi = -1;
  for (const char* p = text; *p; ++p) {
    int d = *p >= '0' && *p <= '9' ? *p - '0' : *p >= 'A' && *p <= 'F' ? *p - 'A' + 10 : -1;
    // Lowercase letters are skipped just as blanks are, so the tables must use uppercase digits or
    // bytes go missing.
    if (d < 0) continue;
    if (hi < 0) hi = d;
    else {
      out += (char)(hi * 16 + d);
      hi = -1;
    }
  }
  return out;
}
// Zero runs are made by count because a C literal turned into a std::string ends at its first NUL.
std::string z(size_t n) { return std::string(n, '\0'); }

class CuTest : public VsSessionTest {
 protected:
  DccVirtualServerCU cu_;
  unsigned char* buf() { return (unsigned char*)s_->getVerbBuffer()->data; }
  // Puts a verb into the session's buffer as if received.
  void place(const std::string& v) { memcpy(buf(), v.data(), v.size()); }
};

// A short verb starts with its u16 length and one code byte. An extended verb has 0 for the length
// and 08 for the code, then a four-byte code and a four-byte length. The end of restore row thus
// carries code 0x1700 and length 0x1D, which is 13 + 16 = 29 bytes.
TEST_F(CuTest, BuiltVerbsAsLaidOut) {
  // Serves as the expected bytes of IdentifyResp and as the input of SignOn. The builder gets a
  // bare pointer with no length, so all 16 bytes must be there.
  const std::string caps = hx("F7 68 00 00 00 00 00 00 00 00 00 00 00 00 00 02");
  struct Case {
    const char* what;
    std::function<int()> build;
    std::string bytes;
  } cases[] = {
      {"IdentifyResp", [&] { return cu_.vscuSendIdentifyResp(s_); },
       hx("00 4B 1E A5 66 15") + z(7) + hx("00 00 00 0E 00 0E 00 10 00 01 00 01 00 01 00 01") + caps +
           "Virtual ServerVirtual Platform"},
      {"SignOnResp", [&] { return cu_.vscuSendSignOnResp(s_); },
       hx("00 1F 1C A5 00 00 00 0D 00 02 03 03 01 02 02 00 00 28") + "null_platform"},
      {"SignOnEResp", [&] { return cu_.vscuSendSignOnEnhancedResp(s_); },
       hx("00 1D 1F A5 00 00 00 00 00 00 00 EA 60 FF FF 00 00 00") + z(11)},
      {"AuthResult", [&] { return cu_.vscuSendAuthResult(s_); }, hx("00 0C 11 A5") + z(7) + hx("01")},
      {"AuthResultEx", [&] { return cu_.vscuSendAuthResultEx(s_); },
       hx("00 2C 3B A5") + z(14) + hx("01 01") + z(24)},
      {"Ping", [&] { return cu_.vscuSendPingResp(s_); }, hx("00 04 18 A5")},
      {"Identify", [&] { return cu_.vscuSendIdentify(s_); }, hx("00 04 1D A5")},
      {"Confirm", [&] { return cu_.vscuSendConfirmRequest(s_); }, hx("00 04 09 A5")},
      {"SignOff", [&] { return cu_.vscuSendSignOff(s_); }, hx("00 04 14 A5")},
      {"EndTxn 0", [&] { return cu_.vscuSendEndTxnResp(s_, 0); }, hx("00 06 13 A5 01 00")},
      {"EndTxn 42", [&] { return cu_.vscuSendEndTxnResp(s_, 42); }, hx("00 06 13 A5 02 2A")},
      {"end of restore", [&] { return cu_.vscuSendEndObjectNoQueryResp(s_, 2); },
       hx("00 00 08 A5 00 00 17 00 00 00 00 1D 02") + z(16)},
      {"GetVolumeInfo", [&] { return cu_.vscuSendGetVolumeInfoRespVerb(s_, 2, 3); },
       hx("00 00 08 A5 00 01 00 00 00 00 00 23 01 02 03") + z(20)},
      {"QueryConfig", [&] { return cu_.vscuSendQueryConfig(s_); },
       hx("00 00 08 A5 00 00 92 00 00 00 00 1D 01") + z(16)},
      {"GetClientInfo", [&] { return cu_.vscuSendGetClientInfo(s_); },
       hx("00 00 08 A5 00 01 00 02 00 00 00 21") + z(21)},
      {"PSQryEnhanced", [&] { return cu_.vscuSendPSQryEnhanced(s_, "abc", "de"); },
       hx("00 00 08 A5 00 00 91 00 00 00 00 2A 01 00 00 00 03 00 03 00 02") + z(16) + "ABCDE"},
      {"ObjectDescQryResp", [&] { return cu_.vscuSendObjectDescQryResp(s_, "hello", 5); },
       hx("00 2B B9 A5 00 00 00 00 05 00 05 00 00") + z(25) + "hello"},
      {"SignOnAuthEx", [&] { return cu_.vscuSendSignOnAuth(s_, "ab", 2, "xyz", 3); },
       hx("00 25 3A A5 00 00 00 02 00 02 00 03") + z(20) + "abxyz"},
      {"SignOn", [&] {
         // The identity goes out in upper case, while platform and language keep theirs. The empty
         // owner takes no room: it and the language both have offset 10, after the 5 + 5
         // characters before them.
         return cu_.vscuSendSignOn(s_, 21, 5, 1, 2, 0, 'a', 'b', (const unsigned char*)caps.data(), "WinNT",
                                   "node1", "", "en");
       },
       hx("00 36 1A A5 05 00 00 00 05 01 02 00 05 00 05 00 0A 00 00 00 00 0A 00 02 61 62") + caps +
           "WinNTNODE1en"},
      {"SignOnEnhanced", [&] {
         // Only the second name is raised to upper case. The last two values have differing
         // halves, so a swapped byte order would show.
         return cu_.vscuSendSignOnEnhanced(s_, 21, 1, 2, 3, 4, "one", 7, "two", 0x0102, 0x0304);
       },
       hx("00 27 1B A5 00 01 00 02 00 03 00 04 00 00 00 03 07 00 03 00 03 01 02 03 04") + z(8) + "oneTWO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written bytes pile up across sends, so without this each row would be compared with all the
    // verbs before it too.
    sc_.written.clear();
    ASSERT_EQ(c.build(), 0);
    EXPECT_EQ(commtest::hexOf(sc_.written), commtest::hexOf(c.bytes));
  }
}

TEST_F(CuTest, PSQryEnhancedCutsNamesTo64Characters) {
  std::string longName(70, 'n');
  ASSERT_EQ(cu_.vscuSendPSQryEnhanced(s_, longName.c_str(), "x"), 0);
  // 37 is the fixed part, 21 bytes of header and fields plus 16 zeros. The 64 kept characters
  // follow, then the second name directly behind them.
  ASSERT_EQ(sc_.written.size(), 37u + 64 + 1);
  EXPECT_EQ(sc_.written.substr(37), std::string(64, 'N') + "X");
}

TEST_F(CuTest, RequestChecksRefuseOtherVerbs) {
  struct Case {
    std::function<int()> check;
    std::string right, wrong;
  } cases[] = {
      {[&] { return cu_.vscuGetIdentifyRequest(s_, 0); }, hx("00 04 1D A5"), hx("00 04 18 A5")},
      {[&] { return cu_.vscuGetPingRequest(s_, 0); }, hx("00 04 18 A5"), hx("00 04 1D A5")},
      {[&] { return cu_.vscuGetBeginTxnRequest(s_, 0); }, hx("00 04 12 A5"), hx("00 04 13 A5")},
      {[&] { return cu_.vscuGetObjectDescQryRequest(s_, 0); }, hx("00 04 B8 A5"), hx("00 04 B9 A5")},
      {[&] { return cu_.vscuGetObjectSetQueryRequest(s_, 0); }, extVerb(0x1400, z(78)), extVerb(0x1600, z(93))},
  };
  for (const Case& c : cases) {
    place(c.right);
    EXPECT_EQ(c.check(), 0);
    place(c.wrong);
    EXPECT_EQ(c.check(), 136);
  }
}

// Builds a restore request with a fixed part of 105 bytes. The two numbers given to `str` are the
// positions of the string's offset and length fields, so the type at 34 sits between the owner and
// the file space.
std::string nqrRequest(unsigned type, const std::string& fs, const std::string& hl, const std::string& ll) {
  VerbBuilder b(105);
  b.str(21, 23, "SET1");
  b.str(26, 28, "NODE1");
  b.str(30, 32, "");
  b.put8(34, type);
  b.str(35, 37, fs);
  b.str(39, 41, hl);
  b.str(43, 45, ll);
  b.put8(64, 1);
  return b.ext(0x1600);
}

TEST_F(CuTest, NoQueryRestoreRequest) {
  // The \x19 escape ends before "le" only because l is not a hex digit. A letter from a to f there
  // would be taken into the escape.
  sc_.addInput(nqrRequest(5, "\\\\node1\\c$", "\\dir\x18", "\\f\x19le"));
  vsNqrRequest r{};
  ASSERT_EQ(cu_.vscuGetObjectNoQueryRestoreRequest(s_, 1, &r), 0);
  EXPECT_EQ(r.objType, 255) << "type 5 is served as any type";
  EXPECT_STREQ(r.objectSetName.text(), "SET1");
  EXPECT_STREQ(r.node.text(), "NODE1");
  EXPECT_STREQ(r.fsName.text(), "\\\\node1\\c$");
  EXPECT_STREQ(r.hlName.text(), "\\dir*");
  EXPECT_STREQ(r.llName.text(), "\\f?le");
  EXPECT_EQ(r.lastRequested, 1);
  // Parsed into the same struct, so the 2 must replace the 255 left by the first request.
  place(nqrRequest(2, "a", "b", "c"));
  ASSERT_EQ(cu_.vscuGetObjectNoQueryRestoreRequest(s_, 0, &r), 0);
  EXPECT_EQ(r.objType, 2);
}

TEST_F(CuTest, StringOutsideTheVerbIsRefused) {
  std::string v = nqrRequest(1, "fs", "hl", "ll");
  // Byte 38 is the low byte of the file space length, the u16 at 37, which goes from 2 to 64. The
  // strings of this verb come to 15 characters in all, so 64 cannot lie inside it.
  v[38] = 0x40;  // high-level name offset far past the verb's end
  place(v);
  vsNqrRequest r{};
  EXPECT_EQ(cu_.vscuGetObjectNoQueryRestoreRequest(s_, 0, &r), 136);
}

// Classes 1, 2, 3 and 7 come through unchanged, while 0, 8 and 9 are reported as 1.
TEST_F(CuTest, GetVolumeInfoRespClasses) {
  struct Case {
    unsigned cls;
    int want;
  } cases[] = {{1, 1}, {2, 2}, {3, 3}, {7, 7}, {8, 1}, {9, 1}, {0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls);
    place(getVolumeInfoResp(c.cls, "C:\\vol.1"));
    // Starts at a value no row expects, so a class the parser failed to store would show.
    int cls = -1;
    DFccString name;
    ASSERT_EQ(cu_.vscuGetGetVolumeInfoResp(s_, 0, &cls, &name), 0);
    EXPECT_EQ(cls, c.want);
    EXPECT_STREQ(name.text(), "C:\\vol.1");
  }
  // A name the 1,280-byte volume buffer cannot hold is refused.
  place(getVolumeInfoResp(1, std::string(1300, 'v')));
  int cls;
  DFccString name;
  EXPECT_EQ(cu_.vscuGetGetVolumeInfoResp(s_, 0, &cls, &name), 136);
}

TEST_F(CuTest, ConfirmAndAuthAndSignOnResults) {
  int yes = -1;
  place(confirmRespNum(false));
  ASSERT_EQ(cu_.vscuGetConfirmNumResponse(s_, 0, &yes), 0);
  EXPECT_EQ(yes, 0);
  // The answer is brought down to 0 or 1: a byte of 7 gives 1, not 7.
  place(shortVerb(86, "\x07"));
  ASSERT_EQ(cu_.vscuGetConfirmNumResponse(s_, 0, &yes), 0);
  EXPECT_EQ(yes, 1);

  // Bytes 18 and 19 are translated separately. The two rows cover the three known codes and one
  // unknown, 9, which becomes 137.
  struct Auth {
    unsigned char b18, b19;
    int r1, r2;
  } auths[] = {{1, 3, 0, 52}, {4, 9, 61, 137}};
  for (const Auth& a : auths) {
    VerbBuilder b(44);
    b.put8(18, a.b18);
    b.put8(19, a.b19);
    b.str(20, 22, "blk");
    place(b.shortv(59));
    // The caller supplies the buffer and the parser fills it. The result is compared by its stored
    // count, not as a terminated string.
    DFccBuffer data(16);
    vsAuthResultEx r{};
    r.data = &data;
    ASSERT_EQ(cu_.vscuGetAuthResultEx(s_, 0, &r), 0);
    EXPECT_EQ(r.result1, a.r1);
    EXPECT_EQ(r.result2, a.r2);
    EXPECT_EQ(std::string(data.data, data.stored), "blk");
  }

  // The result is byte 8 plus 50, so 3 gives 53. Byte 15 is the last of the seven copied from byte
  // 9, hence index 6 below.
  VerbBuilder so(18);
  so.str(4, 6, "plat");
  so.put8(8, 3);
  so.put8(15, 1);
  so.put16(16, 40);
  place(so.shortv(28));
  vsSignOnResp r{};
  ASSERT_EQ(cu_.vscuGetSignOnResp(s_, 0, 21, &r), 0);
  EXPECT_EQ(r.result, 53);
  EXPECT_EQ(r.bytes9to15[6], 1);
  EXPECT_EQ(r.objsPerTxn, 40);
  EXPECT_STREQ(r.platform.text(), "plat");
}

TEST_F(CuTest, QueryConfigRespStringsAreBoundedBy68Bytes) {
  VerbBuilder b(41);
  b.str(13, 15, "10.0.0.1");
  b.str(17, 19, "1500");
  b.str(21, 23, "AGENT");
  place(b.ext(0x9300));
  vsQueryConfigResp r{};
  ASSERT_EQ(cu_.vscuGetQueryConfigResp(s_, 0, &r), 0);
  EXPECT_STREQ(r.address, "10.0.0.1");
  EXPECT_STREQ(r.port, "1500");
  EXPECT_STREQ(r.name3, "AGENT");
  // The fields hold 67 characters and a terminator, so 68 is the shortest length that must fail.
  // The other two strings fit, which leaves the first as the cause.
  VerbBuilder big(41);
  big.str(13, 15, std::string(68, 'a'));
  big.str(17, 19, "1");
  big.str(21, 23, "x");
  place(big.ext(0x9300));
  EXPECT_EQ(cu_.vscuGetQueryConfigResp(s_, 0, &r), 136);
}

TEST_F(CuTest, SignOnParsedFromTheClient) {
  // Same layout as the SignOn row of the builder test: 26 bytes of fields, then the 16 capability
  // bytes from 26 to 41.
  VerbBuilder b(42);
  b.put8(4, 5);
  b.put8(10, 2);
  b.str(5, 7, "WinNT");
  b.str(11, 13, "NODE1");
  b.str(15, 17, "me");
  b.str(20, 22, "en");
  b.put8(24, 'x');
  b.put8(26, 0xF0);
  place(b.shortv(26));
  vsSignOn so{};
  ASSERT_EQ(cu_.vscuGetSignOn(s_, 0, 21, &so), 0);
  EXPECT_EQ(so.level, 5);
  EXPECT_EQ(so.idType, 2);
  EXPECT_STREQ(so.platform.text(), "WinNT");
  EXPECT_STREQ(so.identity.text(), "NODE1");
  EXPECT_STREQ(so.owner.text(), "me");
  EXPECT_STREQ(so.language.text(), "en");
  EXPECT_EQ(so.byte24, 'x');
  EXPECT_EQ(so.caps[0], 0xF0);
  // Only four bytes are overwritten and the old sign-on fields stay behind them, so the refusal
  // has to come from the header.
  place(hx("00 04 1D A5"));
  EXPECT_EQ(cu_.vscuGetSignOn(s_, 0, 21, &so), 136);
}

TEST_F(CuTest, SignOnAuthExOutOfSequenceIsLogged) {
  place(hx("00 04 18 A5"));
  DFccBuffer b1(16), b2(16);
  // Empties the capture so that the comparison below sees this call's message alone. The 24 in it
  // is the placed code, 0x18.
  commtest::clearCapture();
  EXPECT_EQ(cu_.vscuGetSignOnAuthEx(s_, 0, &b1, &b2), 136);
  EXPECT_EQ(logged(), "vscuGetSignOnAuthEx: Out of sequence verb received. Verb # 24: ");
}

TEST_F(CuTest, ManagementClassOfInsertVerbs) {
  DccVirtualServerCU cu;
  // Code 0x8D is 141, a backup insert. The copy group comes first, at byte 17, and the management
  // class follows at 21, the reverse of the parameter order.
  std::string ins = hx("00 20 8D A5") + z(13) + hx("00 00 00 07 00 00 00 09") + z(3);
  uint32_t mc = 99, cg = 99;
  EXPECT_EQ(cu.vscuReadMCFromVerb((const unsigned char*)ins.data(), &mc, &cg), 0);
  EXPECT_EQ(mc, 9u);
  EXPECT_EQ(cg, 7u);
  // Another verb is no error: the call still returns 0, and both outputs must be set to 0 over the
  // 9 and 7 from before.
  std::string other = hx("00 04 18 A5");
  EXPECT_EQ(cu.vscuReadMCFromVerb((const unsigned char*)other.data(), &mc, &cg), 0);
  EXPECT_EQ(mc, 0u);
  EXPECT_EQ(cg, 0u);
}

}  // namespace
