// Object retrieve, open registration, the drain loops and the object-type
// names.
#include "verbs_rtrv.h"
#include <functional>
#include "verbs_signon.h"
#include "verbtest.h"

namespace {

using namespace verbtest;

// Checks the retrieve and registration calls byte for byte, along with the answers the two waiting
// loops give. Replies are queued with answer() before the call under test, and sent() or
// sentBytes() then empties the record of what went out, which is why some tests call sent() just
// to discard an exchange. The failure test makes its own sessions so that a broken connection does
// not reach the shared one.
class RtrvVerbs : public VerbClient {};

TEST_F(RtrvVerbs, ObjRtrvOfThreeIds) {
  // The initializers give the low word first, so the third id has a full low word and a zero high
  // word. Exchanged halves would show in the bytes expected below.
  const cuObjId ids[3] = {{2, 1}, {4, 3}, {0xFFFFFFFF, 0}};
  ASSERT_EQ(cuObjRtrv(s_, ids, 3, RTRV_BACKUP, 2), 0);
  Bytes v = sentBytes();
  // The 10 fixed bytes and three ids of 8 bytes make 34, the 0x22 in the header.
  EXPECT_EQ(v.size(), 34u);
  EXPECT_EQ(hex(v), hex(cat({{0x00, 0x22, 0x48, 0xA5, 0x0B, 0x02}, ref(0, 24), u32(1), u32(2), u32(3), u32(4), u32(0),
                             u32(0xFFFFFFFF)})));
  vbObjRtrv r;
  ASSERT_EQ(vbReadObjRtrv(v.data(), v.size(), &r), 0);
  ASSERT_EQ(r.count, 3u);
  EXPECT_EQ(vbObjRtrvId(r, 1).low, 4u);
  EXPECT_EQ(vbObjRtrvId(r, 1).high, 3u);
  // More ids than the verb holds.
  std::vector<cuObjId> many(9000);
  // 9,000 ids need 72,000 bytes, more than the two-byte list length can express.
  EXPECT_EQ(cuObjRtrv(s_, many.data(), (uint32_t)many.size(), RTRV_ARCHIVE, 0), 136);
  EXPECT_EQ(sent(), "");
  // The list of 7 bytes lies wholly inside the 17-byte verb, so it is refused for not being a
  // multiple of 8 and not for its bounds.
  const Bytes odd = cat({{0x00, 0x11, 0x48, 0xA5, 0x0B, 0x00}, ref(0, 7), zeros(7)});
  EXPECT_EQ(vbReadObjRtrv(odd.data(), odd.size(), &r), 136);
}

TEST_F(RtrvVerbs, OpenRegistration) {
  // Has to be a writable array, because cuOpenReg upper-cases it in place.
  char pw[] = "secret";
  answer(kEndTxnCommit);
  ASSERT_EQ(cuOpenReg(s_, pw, "Ann"), 0);
  EXPECT_STREQ(pw, "SECRET");
  // The verb is 12 + 6 + 3 = 21 bytes, or 0x15, and sits between the BeginTxn and the commit in
  // one stream.
  EXPECT_EQ(sentBytes(), cat({kBeginTxn, {0x00, 0x15, 0xDD, 0xA5}, ref(0, 6), ref(6, 3), text("SECRETAnn"), kEndTxnCommit}));
  // The password does not stay in the verb buffer.
  const unsigned char* b = s_->sessGetVerbBuffer(s_);
  // The verb had its password at byte 12, well inside the 64 bytes searched.
  EXPECT_EQ(std::string((const char*)b, 64).find("SECRET"), std::string::npos);
  answer(endTxn(2, 19));
  EXPECT_EQ(cuOpenReg(s_, pw, ""), 19);
  // Discards this exchange, so that the empty check below sees just the refused calls.
  sent();
  // Lengths refused before any transaction.
  std::string tooLong(65, 'p');
  std::string contact(256, 'c');
  std::vector<char> longPw(tooLong.begin(), tooLong.end());
  longPw.push_back(0);
  char empty[] = "";
  EXPECT_EQ(cuOpenReg(s_, longPw.data(), "x"), RC_PASSWORD_LENGTH);
  EXPECT_EQ(cuOpenReg(s_, empty, "x"), RC_PASSWORD_LENGTH);
  EXPECT_EQ(cuOpenReg(s_, pw, contact.c_str()), RC_PASSWORD_LENGTH);
  EXPECT_EQ(sent(), "");
  // 255 characters is the longest contact text allowed, one fewer than the text refused above.
  contact.resize(255);
  answer(kEndTxnCommit);
  EXPECT_EQ(cuOpenReg(s_, pw, contact.c_str()), 0);
  sent();
  // A verb other than EndTxn in the answer's place.
  answer(kPing);
  EXPECT_EQ(cuOpenReg(s_, pw, "x"), 136);
  EXPECT_TRUE(logged("#20134"));
}

// A send that fails is returned with its error-log message; OpenReg's
// BeginTxn failing leaves the password out of every send.
TEST_F(RtrvVerbs, SendFailuresAndTheirMessages) {
  const cuObjId ids[1] = {{1, 0}};
  char pw[] = "pw";
  struct Case {
    const char* what;
    std::function<int(sess*)> call;
    const char* msg;
  } cases[] = {
      {"ObjRtrv", [&](sess* s) { return cuObjRtrv(s, ids, 1, RTRV_BACKUP, 0); }, "#20129"},
      {"OpenReg's BeginTxn", [&](sess* s) { return cuOpenReg(s, pw, "x"); }, "#20131"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scriptComm sc;
    sess* s = newSession(&sc);
    ASSERT_NE(s, nullptr);
    // Set after the session exists, so that the failure strikes the call under test and not the
    // setup.
    sc.writeResult = -50;
    // Without this a message from the previous case could satisfy the check.
    logLines().clear();
    EXPECT_EQ(c.call(s), -50);
    EXPECT_TRUE(logged(c.msg));
    // Looks for the upper-case form, since cuOpenReg converts the password before it builds the
    // verb.
    EXPECT_EQ(sc.written.find("PW"), std::string::npos);
    extra_.pop_back();
    delete_SessObj(s);
  }
}

TEST_F(RtrvVerbs, WaitEndTxnRefusesEachConfirm) {
  const Bytes data = verb(VB_Data, text("payload"));
  const Bytes confirm = {0x00, 0x04, 0x09, 0xA5};
  const Bytes mount = verb(VB_MediaMount, zeros(8));
  // Of the four verbs before the end just the confirm is answered; the mount request and the data
  // pass in silence.
  answer(cat({data, confirm, mount, data, endTxn(1, 0)}));
  ASSERT_EQ(cuWaitEndTxn(s_), 0);
  EXPECT_EQ(sentBytes(), (Bytes{0x00, 0x05, 0x0A, 0xA5, 0x02}));
  // The connection ends before the EndTxn: the receive's failure.
  answer(data);
  // With no EndTxn in the stream the loop reads on until the receive fails, and that result is
  // handed back unchanged.
  EXPECT_EQ(cuWaitEndTxn(s_), -50);
}

TEST_F(RtrvVerbs, WaitEndNoQueryRestore) {
  const Bytes confirm = {0x00, 0x04, 0x09, 0xA5};
  const Bytes mount = verb(VB_MediaMount, zeros(8));
  const Bytes endNqr = {0x00, 0x05, 0x55, 0xA5, 0x00};
  struct Case {
    const char* what;
    uint32_t attr43;
    Bytes stream;
    Bytes answers;
  };
  // In the first case the EndTxn is answered with the 6-byte verb 0x54 and does not stop the loop,
  // which goes on to the 0x55 verb. The mount request gets a refusal only where the attribute is
  // 1. The last case ends on the extended verb 0x1700 instead.
  const Case cases[] = {
      {"mount requests unanswered", 0, cat({mount, confirm, endTxn(1, 0), endNqr}),
       {0x00, 0x07, 0x56, 0xA5, 0x02, 0x00, 0x00, 0x00, 0x06, 0x54, 0xA5, 0x02, 0x00}},
      {"mount requests refused", 1, cat({mount, endNqr}), {0x00, 0x05, 0x58, 0xA5, 0x02}},
      {"the end of the stream", 0, cat({confirm, extHdr(0x1700, 13), {0x00}}), {0x00, 0x07, 0x56, 0xA5, 0x02, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The session is shared by the cases, so the attribute has to be set again for each, also back
    // to 0 after the case that used 1.
    s_->sessSetULong(s_, SA_NOQUERYRESTORE, c.attr43);
    answer(c.stream);
    ASSERT_EQ(cuWaitEndNoQueryRestore(s_), 0);
    EXPECT_EQ(hex(sentBytes()), hex(c.answers));
  }
}

TEST(RtrvCodec, ObjectTypeNames) {
  const std::pair<int, const char*> names[] = {
      {1, "FILE"},         {2, "DIRECTORY"},    {4, "VIRT VOLUME"},  {5, "NQR FILES+DIRS"}, {6, "IMAGE"},
      {7, "BACKUPSET"},    {8, "FILESPACE"},    {9, "DELTA"},        {10, "BASE"},          {11, "GROUP LEADER"},
      {12, "GROUP MEMBER"}, {254, "WILDCARD"},  {255, "QRY FILES+DIRS"}, {3, "UNKNOWN"},    {0, "UNKNOWN"},
  };
  char buf[32];
  for (auto [t, name] : names) EXPECT_STREQ(cuObjTypeName(buf, (uint8_t)t), name);
}

}  // namespace
