/*
 * Runs the CPI-C method through the comm object's own calls while the test plays the server with
 * direct cm* calls on srv_. A conversation test calls serve() first, then commOpen, then accept(),
 * because the server can accept only what the client has allocated. After that, client calls and
 * server receives and sends alternate. Hidden libraries or entry points and injected faults force
 * the error paths, and the captured message numbers show which path ran.
 */
#include "cpic.h"
#include <gtest/gtest.h>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>
#include "commtest.h"
#include "orva/host.h"

namespace {

using namespace commtest;
using namespace std::chrono_literals;

// The test serves the transaction program TESTTP of LU TESTLU itself.
class CpicTest : public CommFixture {
 protected:
  // srv_ holds a conversation only while served_ is set, so only then is it deallocated. The abend
  // type is used because it is allowed in whatever state the test left the conversation. The hide
  // switches are reset here because they are not members of the fixture and would carry over into
  // the next test.
  void TearDown() override {
    if (served_) {
      CM_INT32 rc, t = CM_DEALLOCATE_ABEND;
      cmsdt(srv_, &t, &rc);
      cmdeal(srv_, &rc);
    }
    CpicTerm(nullptr, COMM_SNALU62);
    hostHideLibrary("wcpic32.dll", false);
    hostHideFunction("wcpic32.dll", "cmsend", false);
    hostHideFunction("wcpic32.dll", "WinCPICExtractEvent", false);
    CommFixture::TearDown();
  }
  // The defaults name the same LU and TP that serve() offers. The load is checked with EXPECT
  // because a fatal gtest assertion cannot be used in a function that returns a value.
  commObj* cpicObj(uint32_t bufSize = 512, const char* lu = "TESTLU", const char* tp = "TESTTP") {
    commObj* c = newObj();
    EXPECT_EQ(commLoad(c, COMM_SNALU62), 0);
    commCpicInfo& i = c->commMethodInfo.cpic;
    strcpy(i.partner_LU_name, lu);
    strcpy(i.TP_name, tp);
    i.dCPICBufSize = bufSize;
    return c;
  }
  void serve() { ASSERT_TRUE(WinCPICServeTP("TESTLU", "TESTTP")); }
  // A failed ASSERT here leaves only this helper, not the test that called it. served_ is set
  // last, so TearDown never touches an id that cmaccp did not deliver.
  void accept() {
    ASSERT_TRUE(WinCPICIncoming(10000));
    CM_INT32 rc = -1;
    cmaccp(srv_, &rc);
    ASSERT_EQ(rc, CM_OK);
    served_ = true;
  }
  // One receive of the server (blocking): the bytes, and its status.
  std::string serverRecv(CM_INT32* status, CM_INT32* data = nullptr, CM_INT32* rcOut = nullptr) {
    std::vector<unsigned char> b(70000);
    // len starts at 0, so a receive that brings no data, such as one that reports the
    // deallocation, gives an empty string.
    CM_INT32 want = (CM_INT32)b.size(), dr = 0, len = 0, rts = 0, rc = -1;
    cmrcv(srv_, b.data(), &want, &dr, &len, status, &rts, &rc);
    if (data) *data = dr;
    if (rcOut) *rcOut = rc;
    return std::string(reinterpret_cast<char*>(b.data()), len > 0 ? (size_t)len : 0);
  }
  // The result is the code of cmsend. The type decides who may send next:
  // CM_SEND_AND_PREP_TO_RECEIVE passes the permission along with the data, CM_BUFFER_DATA keeps it
  // with the server.
  CM_INT32 serverSend(const std::string& m, CM_INT32 type) {
    CM_INT32 rc = -1, t = type, len = (CM_INT32)m.size(), rts = 0;
    cmsst(srv_, &t, &rc);
    cmsend(srv_, reinterpret_cast<const unsigned char*>(m.data()), &len, &rts, &rc);
    return rc;
  }
  unsigned char srv_[8] = {};
  bool served_ = false;
};

TEST_F(CpicTest, InitWithoutTheLibraryLeavesEveryEntryAStub) {
  hostHideLibrary("wcpic32.dll", true);
  EXPECT_EQ(CpicInit(nullptr, COMM_SNALU62), CPIC_RC_NO_LIBRARY);
  EXPECT_FALSE(cpicLoaded());
  EXPECT_EQ(countMsgs(20216), 1);
  commObj* c = newObj();
  EXPECT_EQ(commLoad(c, COMM_SNALU62), CPIC_RC_NO_LIBRARY);
}

TEST_F(CpicTest, AMissingEntryPointFailsTheInitExceptTheTwoEventCalls) {
  hostHideFunction("wcpic32.dll", "cmsend", true);
  EXPECT_EQ(CpicInit(nullptr, COMM_SNALU62), CPIC_RC_NO_ENTRY);
  EXPECT_FALSE(cpicLoaded());
  std::vector<Msg> missing = msgsOf(20205);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].texts, std::vector<std::string>{"cmsend"});
  hostHideFunction("wcpic32.dll", "cmsend", false);
  hostHideFunction("wcpic32.dll", "WinCPICExtractEvent", true);
  // Drops the messages of the failed init, so that the counts below belong to the second one
  // alone.
  clearCapture();
  EXPECT_EQ(CpicInit(nullptr, COMM_SNALU62), 0);
  EXPECT_TRUE(cpicLoaded());
  EXPECT_EQ(countMsgs(22250), 1);
  EXPECT_EQ(countMsgs(20204), 37);
}

TEST_F(CpicTest, ARefusedStartUpIsLoggedByItsCode) {
  struct Case {
    DWORD code;
    unsigned msg;
  } cases[] = {{WCPICSYSNOTREADY, 22245}, {WCPICVERNOTSUPPORTED, 22243}, {WCPICINVALID, 22244}, {0xF00F, 22246}};
  // Each fault is armed for one call. 0xF00F is none of the three named codes and gets 22246,
  // while 22242 and 22247 are expected whatever the code.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.msg);
    clearCapture();
    hostFaultSet("WinCPICStartup", k.code, 1);
    EXPECT_EQ(CpicInit(nullptr, COMM_SNALU62), CPIC_RC_STARTUP);
    EXPECT_EQ(countMsgs(22242), 1);
    EXPECT_EQ(countMsgs(k.msg), 1);
    EXPECT_EQ(countMsgs(22247), 1);
    EXPECT_FALSE(cpicLoaded());
  }
}

TEST_F(CpicTest, AConversationNeedsAPartnerLuAndATpNameWithoutASymbolicDestination) {
  commObj* a = cpicObj(512, "", "TESTTP");
  EXPECT_EQ(commOpen(a), CPIC_RC_NO_PARTNER_LU);
  EXPECT_EQ(countMsgs(20183), 1);
  commObj* b = cpicObj(512, "TESTLU", "");
  EXPECT_EQ(commOpen(b), CPIC_RC_NO_TP_NAME);
  EXPECT_EQ(countMsgs(20184), 1);
}

// Several codes share a result: 1 and 2 both give -201. The last two pairs are the method's own
// results, which pass through unchanged.
TEST_F(CpicTest, ReturnCodesMapToResults) {
  const std::pair<int, int> cases[] = {{0, 0},       {1, -201},   {2, -201},   {3, -202},   {5, -203},
                                       {6, -204},    {7, -205},   {8, -205},   {9, -206},   {10, -207},
                                       {11, -207},   {17, -212},  {18, -212},  {19, -208},  {20, -209},
                                       {21, -210},   {23, -210},  {24, -215},  {25, -214},  {26, -211},
                                       {27, -211},   {28, -216},  {30, -212},  {31, -212},  {32, -213},
                                       {34, -213},   {35, -217},  {4, -217},   {-218, -218}, {-219, -219}};
  for (auto [code, result] : cases) EXPECT_EQ(cpicMapRc(code), result) << code;
}

// Message numbers run on without gaps while the codes do not, so the number is not 20800 plus the
// code: 3 gives 20803, 4 has no text of its own, and 5 gives 20804. Codes without a text share
// MSG20837.
TEST_F(CpicTest, ReturnCodeTextsComeFromTheCatalogueInCodeOrder) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {{0, "CM_OK"},      {1, "MSG20801"},  {3, "MSG20803"},  {5, "MSG20804"},
               {17, "MSG20811"},  {35, "MSG20828"}, {37, "MSG20829"}, {4, "MSG20837"},
               {12, "MSG20837"},  {29, "MSG20837"}, {36, "MSG20837"}, {99, "MSG20837"}};
  for (const Case& k : cases) {
    char t[64];
    cpicRcText(k.code, t, sizeof t);
    EXPECT_STREQ(t, k.text) << k.code;
  }
}

TEST_F(CpicTest, AWriteAndAReadTurnTheConversationAroundWithOneSend) {
  serve();
  commObj* c = cpicObj();
  ASSERT_EQ(commOpen(c), 0);
  accept();
  EXPECT_GE(countMsgs(22254), 1) << "the allocation was completed through the event";
  ASSERT_EQ(commWrite(c, "request", 7), 0);
  // The server needs its own thread because commRead does not return until the reply is there. The
  // 7 bytes fit the 512-byte buffer and wait until the read sends them together with the turn.
  auto server = std::async(std::launch::async, [this] {
    CM_INT32 status = -1, data = -1;
    std::string r = serverRecv(&status, &data);
    CM_INT32 more = -1;
    if (status != CM_SEND_RECEIVED) serverRecv(&more);  // the permission as an item of its own
    serverSend("reply", CM_SEND_AND_PREP_TO_RECEIVE);
    return r + (status == CM_SEND_RECEIVED || more == CM_SEND_RECEIVED ? "+turn" : "") +
           (data == CM_COMPLETE_DATA_RECEIVED ? "+complete" : "");
  });
  char b[5];
  ASSERT_EQ(commRead(c, b, 5), 0);
  ASSERT_EQ(server.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(server.get(), "request+turn+complete");
  EXPECT_EQ(std::string(b, 5), "reply");
  EXPECT_EQ(countMsgs(20288), 1) << "send and prepare to receive";
  EXPECT_EQ(countMsgs(20174), 1) << "one send";
  EXPECT_EQ(cpicConnOf(c)->sendState, 1u) << "the reply gave the permission back";
  // The next request goes at once, in send state.
  ASSERT_EQ(commWrite(c, "again", 5), 0);
  ASSERT_EQ(commFlush(c), 0);
  CM_INT32 status = -1;
  EXPECT_EQ(serverRecv(&status), "again");
  EXPECT_EQ(commClose(c), 0);
}

TEST_F(CpicTest, BytesPendingAtCloseGoWithTheDeallocation) {
  serve();
  commObj* c = cpicObj();
  ASSERT_EQ(commOpen(c), 0);
  accept();
  ASSERT_EQ(commWrite(c, "bye", 3), 0);
  EXPECT_EQ(commClose(c), 0);
  EXPECT_EQ(countMsgs(20292), 1);
  CM_INT32 status = -1, rc = -1;
  EXPECT_EQ(serverRecv(&status, nullptr, &rc), "bye");
  // The second receive collects the end of the conversation. After it the server side has nothing
  // left to deallocate, hence served_ is cleared.
  serverRecv(&status, nullptr, &rc);
  EXPECT_EQ(rc, CM_DEALLOCATED_NORMAL);
  served_ = false;
}

TEST_F(CpicTest, AnAllocationToRetryIsTriedOnceMoreWithANewConversation) {
  serve();
  hostFaultSet("cmallc", CM_ALLOCATE_FAILURE_RETRY, 1);
  commObj* c = cpicObj();
  ASSERT_EQ(commOpen(c), 0);
  EXPECT_EQ(countMsgs(20161), 1);
  accept();
  EXPECT_EQ(commClose(c), 0);
  // Twice in a row: the open fails with the mapped code.
  clearCapture();
  // With one fault the second attempt succeeds; with two both attempts fail, giving two 20161
  // messages and the result for a failed allocation.
  hostFaultSet("cmallc", CM_ALLOCATE_FAILURE_RETRY, 2);
  commObj* d = cpicObj();
  EXPECT_EQ(commOpen(d), -201);
  EXPECT_EQ(countMsgs(20161), 2);
  EXPECT_EQ(cpicConnOf(d)->state, 0);
}

// A known LU with an unknown program gives -206, whereas an unknown LU already fails the
// allocation with -201.
TEST_F(CpicTest, AnUnknownTransactionProgramFailsTheOpen) {
  serve();
  commObj* c = cpicObj(512, "TESTLU", "OTHERTP");
  EXPECT_EQ(commOpen(c), -206);
  commObj* d = cpicObj(512, "NOSUCHLU", "TESTTP");
  EXPECT_EQ(commOpen(d), -201);
}

TEST_F(CpicTest, WithoutTheEventCallCmwaitCompletesAlone) {
  // Must come before cpicObj, since the entry points are bound when the method is loaded.
  hostHideFunction("wcpic32.dll", "WinCPICExtractEvent", true);
  serve();
  commObj* c = cpicObj();
  ASSERT_EQ(commOpen(c), 0);
  accept();
  EXPECT_GE(countMsgs(22254), 1);
  EXPECT_EQ(commClose(c), 0);
}

TEST_F(CpicTest, ReceiveModeZeroAsksNoMoreThanTheBufferAndKeepsBytesAcrossAWrite) {
  for (int mode : {1, 0}) {
    SCOPED_TRACE(mode);
    // Set before the open, after which receiveMode is checked: the flag turned on gives mode 0.
    testFlags[TF_NOREADBUFF].on = mode == 0 ? 1 : 0;
    serve();
    commObj* c = cpicObj(512);
    ASSERT_EQ(commOpen(c), 0);
    accept();
    EXPECT_EQ(cpicConnOf(c)->receiveMode, mode);
    ASSERT_EQ(commWrite(c, "go", 2), 0);
    ASSERT_EQ(commFlush(c), 0);
    CM_INT32 status = -1;
    ASSERT_EQ(serverRecv(&status), "go");
    std::string big(2000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = (char)(i * 11 + mode);
    ASSERT_EQ(serverSend(big, CM_SEND_AND_PREP_TO_RECEIVE), 0);
    std::string got(2000, '\0');
    // In mode 1 a receive may fill the 512-byte buffer, so a read of 100 can leave 412 bytes held
    // for the next read; mode 0 asks only for the 100. Both must return the same 2000 bytes.
    ASSERT_EQ(commRead(c, got.data(), 100), 0);
    ASSERT_EQ(commRead(c, got.data() + 100, 1900), 0);
    EXPECT_EQ(got, big);
    EXPECT_EQ(commClose(c), 0);
    CM_INT32 rc;
    serverRecv(&status, nullptr, &rc);
    served_ = false;
  }
}

TEST_F(CpicTest, AFlushWithoutTheSendPermissionTakesItWithASendError) {
  serve();
  commObj* c = cpicObj();
  ASSERT_EQ(commOpen(c), 0);
  accept();
  ASSERT_EQ(commWrite(c, "q", 1), 0);
  ASSERT_EQ(commFlush(c), 0);
  CM_INT32 status = -1;
  ASSERT_EQ(serverRecv(&status), "q");
  // The server sends without giving the permission back.
  ASSERT_EQ(serverSend("unwanted", CM_BUFFER_DATA), 0);
  ASSERT_EQ(commWrite(c, "x", 1), 0);
  ASSERT_EQ(commFlush(c), 0);
  EXPECT_EQ(countMsgs(20284), 1) << "the send error was sent";
  // The server learns of the send error from its next call, so this send has to fail before the
  // receive below can get "x".
  EXPECT_EQ(serverSend("more", CM_BUFFER_DATA), CM_PROGRAM_ERROR_PURGING);
  EXPECT_EQ(serverRecv(&status), "x") << "the server receives now";
  EXPECT_EQ(commClose(c), 0);
}

// The object is loaded but never opened, so its state is not usable. Read and write answer -217,
// close answers -212.
TEST_F(CpicTest, AReadOrWriteOnAFailedConversationIsRefused) {
  commObj* c = cpicObj();
  char b[2];
  EXPECT_EQ(commRead(c, b, 2), CPIC_RC_NOT_USABLE);
  EXPECT_EQ(commWrite(c, "a", 1), CPIC_RC_NOT_USABLE);
  EXPECT_EQ(commClose(c), CPIC_RC_NOT_OPEN);
  EXPECT_EQ(countMsgs(20291), 1);
}

}  // namespace
