/*
 * Runs the NetBIOS method against a server that the test plays with NetBIOS commands of its own in
 * the same process. SetUp spends the adapter reset on an open that is meant to fail, because a
 * reset during a test would drop the server's name. A test with a server then calls serve(), opens
 * a client from nbObj() and waits in accepted() before it uses the server's session, since the
 * listening thread fills that in. Failures that are hard to bring about are armed with
 * hostFaultSet().
 */
#include "netbios.h"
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

// The test's own NetBIOS server "TESTSRV" on adapter 0 of this process.
class NbTest : public CommFixture {
 protected:
  void SetUp() override {
    CommFixture::SetUp();
    nbResetForget();
    // The method's first open resets the adapter (it fails: nobody has the
    // name); from then on the test's names stay.
    commObj* c = nbObj("PRIMER", "NOBODY");
    ASSERT_EQ(commOpen(c), NB_RC_NO_NAME);
    clearCapture();
  }
  void TearDown() override {
    nbResetForget();
    CommFixture::TearDown();
  }
  // 512 is the smallest buffer the method uses, so short test data is enough to fill several.
  commObj* nbObj(const char* name = "NODE1", const char* server = "TESTSRV", uint32_t bufSize = 512) {
    commObj* c = newObj();
    EXPECT_EQ(commLoad(c, COMM_NETBIOS), 0);
    commNetbiosInfo& n = c->commMethodInfo.netbios;
    strcpy(n.netbiosName, name);
    strcpy(n.serverbiosName, server);
    n.netbiosBufSize = bufSize;
    n.netbiosTimeout = 10;
    n.lanAdapter = 0;
    return c;
  }
  // No ASYNCH bit, so Netbios returns when the command has ended and the value is its final code.
  static UCHAR command(NCB* n, UCHAR cmd) {
    n->ncb_command = cmd;
    n->ncb_lana_num = 0;
    return Netbios(n);
  }
  // Some tests also use this as a probe: 0 shows that the name is free, as a name still registered
  // would conflict.
  static UCHAR addName(const char* name) {
    NCB n{};
    memcpy(n.ncb_name, name, strlen(name));
    return command(&n, NCBADDNAME);
  }
  // Serves: adds the server name and waits for one call on a thread.
  void serve() {
    // The name must exist before the client calls, so it is added here and not on the thread.
    ASSERT_EQ(addName("TESTSRV"), 0);
    listen_ = std::async(std::launch::async, [this] {
      NCB n{};
      memcpy(n.ncb_name, "TESTSRV", 7);
      // A first byte of '*' listens for a call from any name. The receive time-out of 1 is half a
      // second, so the four tries of serverRecv() make up its 2 seconds.
      n.ncb_callname[0] = '*';
      n.ncb_rto = 1;
      UCHAR rc = command(&n, NCBLISTEN);
      if (rc == 0) {
        lsn_ = n.ncb_lsn;
        caller_.assign(reinterpret_cast<char*>(n.ncb_callname), strnlen((char*)n.ncb_callname, 16));
      }
      return rc;
    });
  }
  void accepted() {
    // lsn_ and caller_ are written on the listening thread; getting its result here makes them
    // ready to read.
    ASSERT_EQ(listen_.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(listen_.get(), 0);
  }
  // The next message the server receives (within 2 s), or "<rc N>".
  std::string serverRecv() {
    std::vector<unsigned char> b(70000);
    for (int i = 0; i < 4; ++i) {
      NCB n{};
      n.ncb_lsn = lsn_;
      n.ncb_buffer = b.data();
      n.ncb_length = 65535;
      UCHAR rc = command(&n, NCBRECV);
      if (rc == NRC_CMDTMO) continue;
      if (rc != 0) return "<rc " + std::to_string(rc) + ">";
      return std::string(reinterpret_cast<char*>(b.data()), n.ncb_length);
    }
    return "<none>";
  }
  UCHAR serverSend(const std::string& m) {
    NCB n{};
    n.ncb_lsn = lsn_;
    n.ncb_buffer = (PUCHAR)m.data();
    n.ncb_length = (WORD)m.size();
    return command(&n, NCBSEND);
  }
  std::future<UCHAR> listen_;
  UCHAR lsn_ = 0;
  std::string caller_;
};

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = (char)(i * 13 + seed);
  return s;
}

TEST_F(NbTest, ARequestAndItsAnswerRoundTrip) {
  serve();
  commObj* c = nbObj();
  ASSERT_EQ(commOpen(c), 0);
  accepted();
  EXPECT_EQ(caller_, "NODE1");
  ASSERT_EQ(commWrite(c, "question", 8), 0);
  // The server answers on a thread of its own because the read blocks, and it answers only after
  // its receive of the question has ended.
  auto answered = std::async(std::launch::async, [this] {
    std::string q = serverRecv();
    serverSend("answer");
    return q;
  });
  char b[6];
  ASSERT_EQ(commRead(c, b, 6), 0) << "the read flushes the question first";
  EXPECT_EQ(answered.get(), "question");
  EXPECT_EQ(std::string(b, 6), "answer");
  EXPECT_EQ(commClose(c), 0);
  EXPECT_EQ(serverRecv(), "<rc 10>") << "the client hung up";
  EXPECT_EQ(addName("NODE1"), 0) << "the close deleted the name";
}

TEST_F(NbTest, ATakenNameIsReplacedByGeneratedOnes) {
  serve();
  ASSERT_EQ(addName("NODE1"), 0);
  ASSERT_EQ(addName("NODE10"), 0);
  // NODE1 conflicts, counter 0 gives NODE10, which is taken as well, and counter 1 gives NODE11.
  commObj* c = nbObj("NODE1");
  ASSERT_EQ(commOpen(c), 0);
  accepted();
  EXPECT_EQ(caller_, "NODE11");
  EXPECT_STREQ(c->commMethodInfo.netbios.netbiosName, "NODE11");
  EXPECT_EQ(commClose(c), 0);
}

TEST_F(NbTest, TheNameRetryIsBoundedWhenEveryNameConflicts) {
  // Every add fails here, even those of free names. The 15-letter name is cut to 14 and a digit,
  // so its generated names soon repeat and only the limit on tries ends the open.
  hostFaultSet("NCBADDNAME", NRC_DUPNAME, -1);
  commObj* c = nbObj("ABCDEFGHIJKLMNO");
  EXPECT_EQ(commOpen(c), NB_RC_NO_NAME);
  hostFaultClear();
  EXPECT_GE(countMsgs(20646), 1);
}

TEST_F(NbTest, NamesAreCutToFifteenCharacters) {
  serve();
  commObj* c = nbObj("ABCDEFGHIJKLMNOP");
  ASSERT_EQ(commOpen(c), 0);
  accepted();
  EXPECT_EQ(caller_, "ABCDEFGHIJKLMNO");
  EXPECT_EQ(commClose(c), 0);
}

TEST_F(NbTest, AServerNobodyAnswersGivesNoNameAndLeavesNothingRegistered) {
  commObj* c = nbObj("NODE1", "NOSUCHSRV");
  EXPECT_EQ(commOpen(c), NB_RC_NO_NAME);
  std::vector<Msg> m = msgsOf(20648);
  ASSERT_EQ(m.size(), 1u);
  ASSERT_EQ(m[0].ints.size(), 1u);
  EXPECT_EQ(m[0].ints[0], 20);
  EXPECT_EQ(addName("NODE1"), 0) << "the failed open deleted its name";
  EXPECT_EQ(nbConnOf(c)->sendBuffer, nullptr);
  EXPECT_EQ(nbConnOf(c)->ncb, nullptr);
  EXPECT_EQ(nbConnOf(c)->state, (uint32_t)NB_STATE_CLOSED);
}

TEST_F(NbTest, AResetFailureGivesTheAdapterAndCode) {
  // SetUp's open has already reset the adapter; without this the open could skip the reset and
  // never meet the fault.
  nbResetForget();
  hostFaultSet("NCBRESET", NRC_BRIDGE, 1);
  commObj* c = nbObj();
  EXPECT_EQ(commOpen(c), NB_RC_FAILED);
  std::vector<Msg> m = msgsOf(20644);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].ints, (std::vector<long long>{0, NRC_BRIDGE}));
}

TEST_F(NbTest, ThreeBuffersWrittenSendTwoDuringTheWriteAndTheThirdOnFlush) {
  serve();
  commObj* c = nbObj("NODE1", "TESTSRV", 512);
  ASSERT_EQ(commOpen(c), 0);
  accepted();
  const std::string data = pattern(3 * 512, 1);
  // The write sends only when the buffer is full and more is to come, so of 1536 bytes the last
  // 512 stay behind.
  ASSERT_EQ(commWrite(c, data.data(), (int)data.size()), 0);
  EXPECT_EQ(serverRecv(), data.substr(0, 512));
  EXPECT_EQ(serverRecv(), data.substr(512, 512));
  EXPECT_EQ(nbConnOf(c)->fill, 512u) << "the third buffer waits";
  ASSERT_EQ(commFlush(c), 0);
  EXPECT_EQ(serverRecv(), data.substr(1024));
  EXPECT_EQ(commClose(c), 0);
}

TEST_F(NbTest, AMessageLongerThanTheBufferIsReceivedInPartsAndNothingIsLost) {
  serve();
  commObj* c = nbObj("NODE1", "TESTSRV", 512);
  ASSERT_EQ(commOpen(c), 0);
  accepted();
  const std::string m = pattern(1500, 3);
  ASSERT_EQ(serverSend(m), 0);
  std::string got(1500, '\0');
  // 1500 bytes arrive as 512, 512 and 476. After this read 472 of the first part are held, and the
  // second read is made up of 472 + 512 + 476 = 1460.
  ASSERT_EQ(commRead(c, got.data(), 40), 0);
  // Bytes received and not read survive a write in between.
  ASSERT_EQ(commWrite(c, "x", 1), 0);
  ASSERT_EQ(commFlush(c), 0);
  ASSERT_EQ(commRead(c, got.data() + 40, 1460), 0);
  EXPECT_EQ(got, m);
  EXPECT_EQ(serverRecv(), "x");
  EXPECT_EQ(commClose(c), 0);
}

TEST_F(NbTest, TimedOutSendsAreTriedNineteenTimesInAll) {
  // Time-outs armed: 18 leave the nineteenth attempt to succeed; of 20,
  // the twentieth is never tried.
  struct Case {
    int timeouts;
    int expect;
    bool leftOver;
  } cases[] = {{18, 0, false}, {20, NB_RC_SESSION, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.timeouts);
    serve();
    commObj* c = nbObj();
    ASSERT_EQ(commOpen(c), 0);
    accepted();
    ASSERT_EQ(commWrite(c, "abc", 3), 0);
    hostFaultSet("NCBSEND", NRC_CMDTMO, k.timeouts);
    EXPECT_EQ(commFlush(c), k.expect);
    EXPECT_EQ(hostFaultPending("NCBSEND"), k.leftOver);
    // Cleared before the close, which sends the held bytes again after the failed flush.
    hostFaultClear();
    if (k.expect == 0) {
      EXPECT_EQ(serverRecv(), "abc");
    }
    commClose(c);
    // The server's name goes too, or serve() could not add it for the next case.
    NCB d{};
    memcpy(d.ncb_name, "TESTSRV", 7);
    command(&d, NCBDELNAME);
  }
}

TEST_F(NbTest, AServerThatHangsUpEndsTheNextRead) {
  serve();
  commObj* c = nbObj();
  ASSERT_EQ(commOpen(c), 0);
  accepted();
  NCB h{};
  h.ncb_lsn = lsn_;
  ASSERT_EQ(command(&h, NCBHANGUP), 0);
  char b[4];
  // The receive ends with code 10, which is neither a time-out nor an abort.
  EXPECT_EQ(commRead(c, b, 4), NB_RC_NOT_OPEN) << "a session closed is not a session failure";
  EXPECT_EQ(countMsgs(20651), 1);
  EXPECT_NE(logged().find("osNetbios(): netbios command failed, The session was closed.\n"), std::string::npos)
      << logged();
  // The failed read leaves the client's state open, so the close still succeeds and frees the
  // buffers.
  EXPECT_EQ(commClose(c), 0);
}

TEST_F(NbTest, ASessionNotOpenRefusesEveryOperation) {
  commObj* c = nbObj();
  char b[4];
  EXPECT_EQ(commWrite(c, "a", 1), NB_RC_NOT_OPEN);
  EXPECT_EQ(commRead(c, b, 4), NB_RC_NOT_OPEN);
  EXPECT_EQ(commFlush(c), NB_RC_NOT_OPEN);
  EXPECT_EQ(commClose(c), NB_RC_NOT_OPEN);
  // The write and the close trace this message; the read and the flush only return the code.
  EXPECT_GE(countMsgs(20680), 2);
}

TEST_F(NbTest, ReturnCodesHaveTheirTexts) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {{0, "The operation succeeded."},
               {20, "The system did not find the name that was called."},
               {57, "The NCB address was not valid.\n"},
               {255, "An asynchronous operation is not yet finished."},
               {2, "Unknown netbios error."},
               {99, "Unknown netbios error."}};
  for (const Case& k : cases) EXPECT_STREQ(nbReturnCodeText(k.code), k.text) << k.code;
}

TEST_F(NbTest, ACommandIsSubmittedAsynchronouslyAndPolledToItsEnd) {
  serve();
  NCB n{};
  n.ncb_command = NCBCALL;
  // TESTSRV calls itself, its name being already registered by serve(), so the command needs no
  // open object.
  memcpy(n.ncb_name, "TESTSRV", 7);
  memcpy(n.ncb_callname, "TESTSRV", 7);
  traceFlags[TR_COMM] = 1;
  EXPECT_EQ(osNetbios(&n), 0);
  EXPECT_EQ(n.ncb_command, NCBCALL) << "the asynchronous bit is taken off again";
  EXPECT_NE(traced().find("osNetbios(): Issuing netbios command 0x0010 ...\n"), std::string::npos);
  EXPECT_NE(traced().find("osNetbios(): netbios command completed, rc=0\n"), std::string::npos);
  accepted();
}

}  // namespace
