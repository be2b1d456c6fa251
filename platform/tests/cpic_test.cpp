// CPI-C conversations of the layer's library: side information, states,
// records in parts, non-blocking calls and their events.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

class CpicConv : public orva::test::HostTest {
 protected:
  void TearDown() override {
    hostFaultClear();
    HostTest::TearDown();
  }
  // A conversation from this side (send state) to the served TP, accepted
  // on the other (receive state).
  void pair() {
    // The program has to be served before the allocation, or cmallc fails. The eight blanks given
    // to cminit name no symbolic destination, so the partner LU and the program name are set by
    // hand, and both must be set before cmallc. One len serves both, as each name has three
    // characters.
    ASSERT_TRUE(WinCPICServeTP("LU1", "TP1"));
    CM_INT32 rc = -1, len = 3;
    cminit(a_, (const unsigned char*)"        ", &rc);
    ASSERT_EQ(rc, CM_OK);
    cmspln(a_, (const unsigned char*)"LU1", &len, &rc);
    ASSERT_EQ(rc, CM_OK);
    cmstpn(a_, (const unsigned char*)"TP1", &len, &rc);
    ASSERT_EQ(rc, CM_OK);
    cmallc(a_, &rc);
    ASSERT_EQ(rc, CM_OK);
    // The accept follows only after the incoming allocation has been reported, and it fills b_
    // with the id of the receiving side.
    ASSERT_TRUE(WinCPICIncoming(5000));
    cmaccp(b_, &rc);
    ASSERT_EQ(rc, CM_OK);
  }
  // Sets the send type before each send, because the type stays with the conversation from call to
  // call. The result is that of cmsend; the return code of cmsst is overwritten.
  static CM_INT32 sendOn(unsigned char* id, const std::string& m, CM_INT32 type) {
    CM_INT32 rc = -1, t = type, len = (CM_INT32)m.size(), rts;
    cmsst(id, &t, &rc);
    cmsend(id, (const unsigned char*)m.data(), &len, &rts, &rc);
    return rc;
  }
  // Receives at most want bytes and cuts the result to the length the call reported, so an error
  // gives an empty string. The buffer has at least one byte even when want is 0. What arrived and
  // the status go to the caller, who has to check them apart from the return code.
  static CM_INT32 recvOn(unsigned char* id, CM_INT32 want, std::string* out, CM_INT32* data, CM_INT32* status) {
    std::string b((size_t)std::max(want, 1), '\0');
    CM_INT32 rc = -1, len = 0, rts;
    cmrcv(id, (unsigned char*)b.data(), &want, data, &len, status, &rts, &rc);
    *out = b.substr(0, (size_t)std::max(len, 0));
    return rc;
  }
  // Returns the state, or the negated return code when the state cannot be had. One comparison can
  // thus expect either a state or an error, as in -CM_PROGRAM_PARAMETER_CHECK for an id that is
  // gone.
  static CM_INT32 state(unsigned char* id) {
    CM_INT32 s = -1, rc = -1;
    cmecs(id, &s, &rc);
    return rc == CM_OK ? s : -rc;
  }
  // Conversation ids are 8 bytes without a terminator. After pair(), a_ is the allocating side and
  // b_ the accepting side.
  unsigned char a_[8] = {}, b_[8] = {};
};

TEST_F(CpicConv, ASymbolicDestinationComesFromTheSideInformation) {
  FILE* f = fopen(hostPath("cpic.sideinfo").c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Each row starts with the symbolic name, followed by the partner LU and the mode; "*" stands
  // for no mode. The wanted row comes second, so the lookup has to go by name and cannot just take
  // the first.
  fputs("OTHER LUX MODEX TPX\nMYDEST NET.LU2 * PAYROLL\n", f);
  fclose(f);
  unsigned char id[8];
  CM_INT32 rc = -1;
  // Destination names are padded with blanks to 8 characters: "MYDEST" needs two of them to match
  // the row.
  cminit(id, (const unsigned char*)"MYDEST  ", &rc);
  ASSERT_EQ(rc, CM_OK);
  unsigned char name[32];
  CM_INT32 len = 0;
  cmepln(id, name, &len, &rc);
  EXPECT_EQ(std::string((char*)name, (size_t)len), "NET.LU2");
  cmemn(id, name, &len, &rc);
  EXPECT_EQ(len, 0) << "no mode";
  EXPECT_EQ(state(id), CM_INITIALIZE_STATE);
  cminit(id, (const unsigned char*)"NOSUCH  ", &rc);
  EXPECT_EQ(rc, CM_PROGRAM_PARAMETER_CHECK);
}

TEST_F(CpicConv, CallsInTheWrongStateOrOnNoConversationAreRefused) {
  // An id no call has handed out gives a parameter check; a known id used at the wrong time gives
  // a state check. The rest of the test covers the second kind.
  unsigned char none[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  CM_INT32 rc = -1;
  cmflus(none, &rc);
  EXPECT_EQ(rc, CM_PROGRAM_PARAMETER_CHECK);
  pair();
  EXPECT_EQ(state(a_), CM_SEND_STATE);
  EXPECT_EQ(state(b_), CM_RECEIVE_STATE);
  EXPECT_EQ(sendOn(b_, "x", CM_BUFFER_DATA), CM_PROGRAM_STATE_CHECK) << "the receiving side cannot send";
  CM_INT32 len = 2;
  cmspln(a_, (const unsigned char*)"LU", &len, &rc);
  EXPECT_EQ(rc, CM_PROGRAM_STATE_CHECK) << "names are set before the allocation";
  CM_INT32 rts;
  cmcfm(a_, &rts, &rc);
  EXPECT_EQ(rc, CM_PROGRAM_STATE_CHECK) << "no confirmations at sync level none";
}

TEST_F(CpicConv, ARecordComesInPartsAndThePermissionWithItsEnd) {
  pair();
  // One call sends the ten bytes and passes the permission to send. This side is in receive state
  // at once, while the partner gets the permission only with the last part of the record: 4 bytes
  // with no status, then 6 with CM_SEND_RECEIVED.
  ASSERT_EQ(sendOn(a_, "0123456789", CM_SEND_AND_PREP_TO_RECEIVE), CM_OK);
  EXPECT_EQ(state(a_), CM_RECEIVE_STATE);
  std::string got;
  CM_INT32 data = -1, status = -1;
  ASSERT_EQ(recvOn(b_, 4, &got, &data, &status), CM_OK);
  EXPECT_EQ(got, "0123");
  EXPECT_EQ(data, CM_INCOMPLETE_DATA_RECEIVED);
  EXPECT_EQ(status, CM_NO_STATUS_RECEIVED);
  ASSERT_EQ(recvOn(b_, 100, &got, &data, &status), CM_OK);
  EXPECT_EQ(got, "456789");
  EXPECT_EQ(data, CM_COMPLETE_DATA_RECEIVED);
  EXPECT_EQ(status, CM_SEND_RECEIVED);
  EXPECT_EQ(state(b_), CM_SEND_STATE);
  // A normal end reaches the partner as "deallocated normally".
  CM_INT32 rc = -1;
  // The partner may end the conversation because it holds the permission to send. The other side
  // learns of it from its next receive, and its id is invalid from then on.
  cmdeal(b_, &rc);
  ASSERT_EQ(rc, CM_OK);
  EXPECT_EQ(recvOn(a_, 10, &got, &data, &status), CM_DEALLOCATED_NORMAL);
  EXPECT_EQ(state(a_), -CM_PROGRAM_PARAMETER_CHECK) << "the conversation is gone";
}

TEST_F(CpicConv, ANonBlockingReceiveCompletesThroughItsEventAndCmwait) {
  pair();
  // An auto-reset event: the wait that succeeds also takes the signal away.
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  CM_INT32 rc = -1, mode = CM_NON_BLOCKING;
  cmspm(b_, &mode, &rc);
  WinCPICSetEvent(b_, ev, &rc);
  ASSERT_EQ(rc, CM_OK);
  unsigned char buf[16];
  // These variables and buf must stay alive until the call has completed: cmrcv returns before it
  // has anything to put there, and the results appear in them later.
  CM_INT32 want = 16, data = -1, len = -1, status = -1, rts;
  cmrcv(b_, buf, &want, &data, &len, &status, &rts, &rc);
  ASSERT_EQ(rc, CM_OPERATION_INCOMPLETE);
  CM_INT32 again = -1;
  cmrcv(b_, buf, &want, &data, &len, &status, &rts, &again);
  EXPECT_EQ(again, CM_PROGRAM_STATE_CHECK) << "one outstanding call at a time";
  EXPECT_EQ(WaitForSingleObject(ev, 100), (DWORD)WAIT_TIMEOUT);
  ASSERT_EQ(sendOn(a_, "later", CM_SEND_AND_FLUSH), CM_OK);
  ASSERT_EQ(WaitForSingleObject(ev, 10000), (DWORD)WAIT_OBJECT_0);
  CM_INT32 convRc = -1;
  // Two results come back: rc says whether the wait worked, convRc how the receive itself ended.
  cmwait(b_, &convRc, &rc);
  EXPECT_EQ(rc, CM_OK);
  EXPECT_EQ(convRc, CM_OK);
  EXPECT_EQ(std::string((char*)buf, (size_t)len), "later");
  EXPECT_EQ(data, CM_COMPLETE_DATA_RECEIVED);
  // The event stays with the id after the conversation ended, once.
  CM_INT32 t = CM_DEALLOCATE_ABEND;
  // b_ is the receiving side, and a normal end needs the send state. An abnormal end may come from
  // either side, and the partner sees it as CM_DEALLOCATED_ABEND.
  cmsdt(b_, &t, &rc);
  cmdeal(b_, &rc);
  HANDLE got = nullptr;
  // The first call hands the event back and the second finds nothing under the id. The layer does
  // not close the event here, which is why the test does so at the end.
  WinCPICExtractEvent(b_, &got, &rc);
  EXPECT_EQ(rc, CM_OK);
  EXPECT_EQ(got, ev);
  WinCPICExtractEvent(b_, &got, &rc);
  EXPECT_EQ(rc, CM_PROGRAM_PARAMETER_CHECK);
  std::string s;
  EXPECT_EQ(recvOn(a_, 4, &s, &data, &status), CM_DEALLOCATED_ABEND);
  CloseHandle(ev);
}

TEST_F(CpicConv, AnAllocationWithoutAServedProgramFails) {
  ASSERT_TRUE(WinCPICServeTP("LU1", "TP1"));
  unsigned char id[8];
  CM_INT32 rc = -1, len = 3;
  cminit(id, (const unsigned char*)"        ", &rc);
  cmspln(id, (const unsigned char*)"LU1", &len, &rc);
  // LU1 is served, but not with this program: the partner is found and the program name refused.
  // Below, LU9 is not served at all, which is an allocation failure although TP1 exists elsewhere.
  cmstpn(id, (const unsigned char*)"TPX", &len, &rc);
  cmallc(id, &rc);
  EXPECT_EQ(rc, CM_TPN_NOT_RECOGNIZED);
  cminit(id, (const unsigned char*)"        ", &rc);
  cmspln(id, (const unsigned char*)"LU9", &len, &rc);
  cmstpn(id, (const unsigned char*)"TP1", &len, &rc);
  cmallc(id, &rc);
  EXPECT_EQ(rc, CM_ALLOCATE_FAILURE_NO_RETRY);
}

TEST_F(CpicConv, StartUpChecksItsVersion) {
  WCPICDATA d;
  // The major version is in the low byte, so this asks for 2.0 and is refused. The startup that
  // succeeds below is the one WinCPICCleanup answers.
  EXPECT_EQ(WinCPICStartup(MAKEWORD(2, 0), &d), WCPICVERNOTSUPPORTED);
  EXPECT_EQ(WinCPICStartup(MAKEWORD(1, 0), nullptr), WCPICINVALID);
  ASSERT_EQ(WinCPICStartup(MAKEWORD(1, 0), &d), 0);
  EXPECT_EQ(d.wVersion, MAKEWORD(1, 0));
  EXPECT_TRUE(WinCPICCleanup());
}

}  // namespace
