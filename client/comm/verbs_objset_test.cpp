// Object-set verbs: the query's layout, the answer's reading and what the
// reader gives for the other verbs a backup-set query can meet.
#include "verbs_objset.h"
#include "verbs_restore.h"
#include "verbs_txn.h"
#include "verbtest.h"

namespace {

using namespace verbtest;

// Checks the object-set calls from both ends: the bytes a query puts on the wire, and what the
// reader makes of a scripted reply. A session test queues a verb with answer() or lets the client
// send one, then looks at the return code, the caller's buffers or sentBytes(). Expected verbs are
// put together by hand from header, references, fixed fields and text data, so they do not lean on
// the builder under test. The last test needs no session and runs the query builder against the
// query reader.
class ObjSetVerbs : public VerbClient {};

// An ObjectSetInsNorm from the layout: the texts in the order given, the
// fixed part's unread tail filled with a marker.
Bytes insNorm(const std::vector<std::string>& texts, uint8_t type, uint8_t toc, uint32_t retention,
              const DateTime& gen) {
  // node, owner, domain, set name, fsNameList, descr, command, langAttr
  Bytes data;
  // A reference is an offset from the start of the text data and a length, so it is taken before
  // its own text is appended. "NODE1" and "own" give (0,5) and (5,3); an empty text gets length 0
  // at the current offset.
  std::vector<Bytes> refs;
  for (const std::string& t : texts) {
    refs.push_back(ref((unsigned)data.size(), (unsigned)t.size()));
    data.insert(data.end(), t.begin(), t.end());
  }
  // The 122 fixed bytes are 12 of header, 1 single byte, 16 for four references, 2 for type and
  // toc, 16 for the other references, 4 of retention, 7 of date and 64 of marker. The header
  // carries the total, so a change to a part must change the sum too.
  return cat({extHdr(0x1100, 122 + (uint32_t)data.size()), {1}, refs[0], refs[1], refs[2], refs[3], {type, toc},
              refs[4], refs[5], refs[6], refs[7], u32(retention), dateBytes(gen), Bytes(64, 0x5A), data});
}

TEST_F(ObjSetVerbs, QueryCarriesEachRangeAtItsOffsetAndTreatsEachText) {
  // The server's code page has to be set before the query is built, since it decides how node,
  // owner and set name are converted.
  s_->sessSetUChar(s_, SA_SERVERCP, CP_EBCDIC);
  // Four different dates, so that two of them swapped in the verb would show.
  const DateTime il = dt(2001, 2, 3, 4, 5, 6), iu = dt(2002, 3, 4, 5, 6, 7), el = dt(2010, 1, 1), eu = dt(2020, 12, 31);
  ASSERT_EQ(0, cuObjectSetQuery(s_, "n1", "o*", "s?", 7, "d*", &il, &iu, &el, &eu));
  // node upper-cased and converted; owner wildcards and converted; set name
  // all three; the description wildcards only.
  const Bytes data = {0xD5, 0xF1, 0x96, 0x18, 0xE2, 0x19, 'd', 0x18};
  // Two bytes per text put the references at 0, 2, 4 and 6, counted from byte 90 where the data
  // begins. The set type 7 stands between the references of the set name and the description.
  const Bytes want = cat({extHdr(0x1400, 90 + 8), {1}, ref(0, 2), ref(2, 2), ref(4, 2), {7}, ref(6, 2),
                          dateBytes(il), dateBytes(iu), dateBytes(el), dateBytes(eu), zeros(32), data});
  EXPECT_EQ(hex(want), hex(sentBytes()));
}

TEST_F(ObjSetVerbs, QueryWithoutOwnerSendsAnEmptyText) {
  const DateTime lo = dt(1900, 1, 1), hi = dt(2099, 12, 31, 23, 59, 59);
  ASSERT_EQ(0, cuObjectSetQuery(s_, "node", nullptr, "*", 7, "*", &lo, &hi, &lo, &hi));
  // The null owner travels as (4,0): it takes no data, so the set name starts at the same offset 4
  // and the description at 5.
  const Bytes want = cat({extHdr(0x1400, 90 + 6), {1}, ref(0, 4), ref(4, 0), ref(4, 1), {7}, ref(5, 1),
                          dateBytes(lo), dateBytes(hi), dateBytes(lo), dateBytes(hi), zeros(32),
                          text("NODE"), {0x18, 0x18}});
  EXPECT_EQ(hex(want), hex(sentBytes()));
}

TEST_F(ObjSetVerbs, AnswerFieldsAreReadAsTheyStand) {
  // An EBCDIC server: the answer's texts are still not converted.
  s_->sessSetUChar(s_, SA_SERVERCP, CP_EBCDIC);
  const DateTime gen = dt(2003, 4, 5, 6, 7, 8);
  answer(insNorm({"NODE1", "own", "DOM", "WEEKLY.1", "\\\\m\\c$", "weekly", "gen cmd", "en"}, 7, 1, 10000, gen));
  char node[65], owner[65], domain[31], name[64], fs[128], descr[64], cmd[64], lang[16];
  cuObjectSetBuffers b{node, sizeof node, owner, sizeof owner, domain, sizeof domain, name, sizeof name,
                       fs, sizeof fs, descr, sizeof descr, cmd, sizeof cmd, lang, sizeof lang};
  uint8_t type = 0, toc = 0;
  uint32_t retention = 0;
  DateTime g{};
  ASSERT_EQ(0, cuObjectSetQryResp(s_, &b, &type, &toc, &retention, &g));
  EXPECT_STREQ("NODE1", node);
  EXPECT_STREQ("own", owner);
  EXPECT_STREQ("DOM", domain);
  EXPECT_STREQ("WEEKLY.1", name);
  EXPECT_STREQ("\\\\m\\c$", fs);
  EXPECT_STREQ("weekly", descr);
  EXPECT_STREQ("gen cmd", cmd);
  EXPECT_STREQ("en", lang);
  EXPECT_EQ(7, type);
  EXPECT_EQ(1, toc);
  EXPECT_EQ(10000u, retention);
  EXPECT_TRUE(same(gen, g));
}

TEST_F(ObjSetVerbs, AnswerTextsAreCutToTheCallersBuffers) {
  const std::string longName(3000, 'N');
  answer(insNorm({"NODE", "", "", longName, std::string(5000, 'f'), "d", "", ""}, 7, 0, 30, dt(2004, 1, 1)));
  // Sizes at the edge: descr has room for "d" and its NUL exactly, cmd and lang for the NUL alone.
  char node[8], owner[4], domain[4], name[16], fs[10], descr[2], cmd[1], lang[1];
  // Filled with a non-zero byte, so the comparison below holds only if the reader writes the
  // terminator itself.
  std::memset(name, 'X', sizeof name);
  cuObjectSetBuffers b{node, sizeof node, owner, sizeof owner, domain, sizeof domain, name, sizeof name,
                       fs, sizeof fs, descr, sizeof descr, cmd, sizeof cmd, lang, sizeof lang};
  ASSERT_EQ(0, cuObjectSetQryResp(s_, &b, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(std::string(15, 'N'), std::string(name));
  EXPECT_EQ(std::string(9, 'f'), std::string(fs));
  EXPECT_STREQ("d", descr);
  EXPECT_STREQ("", cmd);
}

TEST_F(ObjSetVerbs, AnswerWhoseTextLiesOutsideTheVerbIsRefused) {
  // The text data is "NODE" and "S", five bytes. The node's reference starts at byte 13, two bytes
  // of offset before two of length, so byte 16 is the low byte of the length. 40 bytes from offset
  // 0 run past those five.
  Bytes v = insNorm({"NODE", "", "", "S", "", "", "", ""}, 7, 0, 0, dt(2004, 1, 1));
  v[16] = 40;  // the node's length past the end
  answer(v);
  char node[65] = "";
  cuObjectSetBuffers b{};
  b.node = node;
  b.nodeSize = sizeof node;
  EXPECT_EQ(136, cuObjectSetQryResp(s_, &b, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(ObjSetVerbs, TheOtherVerbsOfTheAnswerStream) {
  // endTxn takes the vote and the reason. An abort without a reason must give 136, because handing
  // on its 0 would read as an answer received.
  struct Case {
    const char* what;
    Bytes verb;
    int want;
  } cases[] = {
      {"commit after the last answer", endTxn(1, 0), 121},
      {"nothing matched", endTxn(2, 2), 2},
      {"aborted with a reason", endTxn(2, 42), 42},
      {"aborted without a reason", endTxn(2, 0), 136},
      {"another verb", kBeginTxn, 136},
      {"the volume question", cat({extHdr(0x10000, 35), {1, 1, 1}, zeros(20)}), 4200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answer(c.verb);
    // Null outputs will do, because none of these verbs carries an object set.
    EXPECT_EQ(c.want, cuObjectSetQryResp(s_, nullptr, nullptr, nullptr, nullptr, nullptr));
  }
}

TEST_F(ObjSetVerbs, VolumeQuestionStaysInTheBufferForTheAnswer) {
  answer(cat({extHdr(0x10000, 35), {1, 2, 3}, zeros(20)}));
  ASSERT_EQ(4200, cuObjectSetQryResp(s_, nullptr, nullptr, nullptr, nullptr, nullptr));
  vbGetVolumeInfo q{};
  // The 4200 return leaves the question where it was received, so it is decoded from the session's
  // buffer before the reply is sent.
  const unsigned char* b = s_->sessGetVerbBuffer(s_);
  ASSERT_EQ(0, vbReadGetVolumeInfo(b, vbGetLength(b), &q));
  EXPECT_EQ(2, q.kind);
  EXPECT_EQ(3, q.sequence);
  ASSERT_EQ(0, cuSendGetVolumeInfoResp(s_, 2, "TAPE01"));
  EXPECT_EQ(hex(cat({extHdr(0x10001, 38 + 6), {1, 2}, ref(0, 6), zeros(20), text("TAPE01")})), hex(sentBytes()));
}

TEST(ObjSetCodec, QueryReadBackAsItTravels) {
  unsigned char buf[256];
  uint32_t len = 0;
  vbObjectSetQuery q{};
  q.version = 1;
  q.node = vbTextOf("nd");
  q.setName = vbTextOf("a*");
  q.setType = 7;
  q.descr = vbTextOf("x");
  q.insLower = dt(2000, 1, 1);
  ASSERT_EQ(0, vbBuildObjectSetQuery(buf, sizeof buf, CP_ASCII, &q, &len));
  vbObjectSetQuery r{};
  ASSERT_EQ(0, vbReadObjectSetQuery(buf, len, &r));
  EXPECT_EQ("ND", str(r.node));
  // The builder upper-cases the name and turns the * into 0x18; the reader hands the text back as
  // it travelled and undoes neither.
  EXPECT_EQ(std::string("A\x18"), str(r.setName));
  EXPECT_EQ(7, r.setType);
  EXPECT_TRUE(same(dt(2000, 1, 1), r.insLower));
  // 80 available bytes are fewer than the query's 90 fixed ones, so the read is refused although
  // the buffer holds a good verb.
  EXPECT_EQ(136, vbReadObjectSetQuery(buf, 80, &r));
}

}  // namespace
