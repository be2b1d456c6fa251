// NetBIOS: environments, the name table across processes, sessions with
// messages, time-outs and hang-ups, asynchronous completion.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

using namespace std::chrono_literals;

// Fixture whose helpers each build a zeroed NCB, so a field the helper does not set goes in as
// zero. A test calls reset first, because name commands fail on an adapter without an environment.
// Then connect registers both names and leaves the two ends of one session in client_ and server_
// for send and recv.
class NetbiosIface : public orva::test::HostTest {
 protected:
  // Names and sessions belong to the process rather than to the fixture object, so adapter 0 is
  // reset here; otherwise the next test's add("SERVER") would meet a duplicate.
  void TearDown() override {
    NCB r{};
    run(&r, NCBRESET);
    hostFaultClear();
    HostTest::TearDown();
  }
  // For a plain command the return value is the final status. With ASYNCH it only says whether the
  // command was accepted, and the NCB must then stay alive until completion.
  static UCHAR run(NCB* n, UCHAR cmd, UCHAR lana = 0) {
    n->ncb_command = cmd;
    n->ncb_lana_num = lana;
    return Netbios(n);
  }
  static UCHAR reset(UCHAR names = 0) {
    NCB r{};
    // For NCBRESET the third byte of ncb_callname carries the number of names wanted; zero asks
    // for the default.
    r.ncb_callname[2] = names;
    return run(&r, NCBRESET);
  }
  static UCHAR add(const char* name) {
    NCB n{};
    // The name field is 16 bytes and takes no terminator, so longer names must not be passed; the
    // bytes after the name stay zero.
    memcpy(n.ncb_name, name, strlen(name));
    return run(&n, NCBADDNAME);
  }
  // A session from CLIENT to SERVER: both numbers.
  void connect(UCHAR rto = 0) {
    ASSERT_EQ(add("SERVER"), 0);
    ASSERT_EQ(add("CLIENT"), 0);
    // A listen blocks until a caller arrives, so it runs on its own thread while this one places
    // the call.
    auto l = std::async(std::launch::async, [rto] {
      NCB n{};
      memcpy(n.ncb_name, "SERVER", 6);
      // The asterisk accepts a call from whichever name calls.
      n.ncb_callname[0] = '*';
      // The receive time-out is counted in units of 500 ms and zero means no limit; it applies to
      // the server's end only.
      n.ncb_rto = rto;
      UCHAR rc = run(&n, NCBLISTEN);
      // One int carries both outcomes: session 1 comes back as 1, a failure with code 5 as -5, so
      // the caller need only test for a positive value.
      return rc == 0 ? (int)n.ncb_lsn : -(int)rc;
    });
    NCB c{};
    memcpy(c.ncb_name, "CLIENT", 6);
    memcpy(c.ncb_callname, "SERVER", 6);
    ASSERT_EQ(run(&c, NCBCALL), 0);
    client_ = c.ncb_lsn;
    ASSERT_EQ(l.wait_for(10s), std::future_status::ready);
    int s = l.get();
    ASSERT_GT(s, 0);
    server_ = (UCHAR)s;
  }
  static UCHAR send(UCHAR lsn, const std::string& m) {
    NCB n{};
    n.ncb_lsn = lsn;
    n.ncb_buffer = (PUCHAR)m.data();
    // The length field is a WORD, so a message must not exceed 65535 bytes.
    n.ncb_length = (WORD)m.size();
    return run(&n, NCBSEND);
  }
  static UCHAR recv(UCHAR lsn, std::string* out, WORD room) {
    std::string b(room, '\0');
    NCB n{};
    n.ncb_lsn = lsn;
    n.ncb_buffer = (PUCHAR)b.data();
    n.ncb_length = room;
    // On return ncb_length holds the bytes delivered instead of the room offered, for example 2 of
    // 4, and the buffer is cut to that.
    UCHAR rc = run(&n, NCBRECV);
    *out = b.substr(0, n.ncb_length);
    return rc;
  }
  UCHAR client_ = 0, server_ = 0;
};

TEST_F(NetbiosIface, CommandsNeedAResetAndAnAdapterThatExists) {
  NCB n{};
  memcpy(n.ncb_name, "X", 1);
  // Adapter 1 exists but has had no reset, whereas adapter 9 below does not exist at all, hence
  // the different codes.
  EXPECT_EQ(run(&n, NCBADDNAME, 1), NRC_ENVNOTDEF);
  EXPECT_EQ(run(&n, NCBRESET, 9), NRC_BRIDGE);
  ASSERT_EQ(reset(), 0);
  EXPECT_EQ(run(&n, 0x7F), NRC_ILLCMD);
  EXPECT_EQ(n.ncb_retcode, NRC_ILLCMD);
}

TEST_F(NetbiosIface, TheNameTableRefusesDuplicatesWildcardsAndOverflow) {
  // Room for two names: the refused duplicate and wildcard take no slot, so TWO still fits and
  // THREE is the first to overflow. Deleting ONE then makes room for it.
  ASSERT_EQ(reset(2), 0);
  EXPECT_EQ(add("ONE"), 0);
  EXPECT_EQ(add("ONE"), NRC_DUPNAME);
  EXPECT_EQ(add("*ANY"), NRC_NOWILD);
  EXPECT_EQ(add("TWO"), 0);
  EXPECT_EQ(add("THREE"), NRC_NAMTFUL);
  NCB d{};
  memcpy(d.ncb_name, "ONE", 3);
  EXPECT_EQ(run(&d, NCBDELNAME), 0);
  EXPECT_EQ(add("THREE"), 0);
  EXPECT_EQ(run(&d, NCBDELNAME), NRC_NOWILD) << "a name not in the table";
}

TEST_F(NetbiosIface, ANameAnotherProcessHoldsIsInUseUntilItEnds) {
  // Both pipes must exist before the fork so that the two processes share them: one reports that
  // the name is held, the other tells the child to end.
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c = reset() == 0 && add("HELD") == 0 ? 'y' : 'n';
    (void)!write(toParent[1], &c, 1);
    (void)!read(toChild[0], &c, 1);
    // Leaves without running the test framework's exit handlers, and without a reset, so the name
    // is still registered when the process ends.
    _exit(0);
  }
  char c = 0;
  ASSERT_TRUE(orva::test::readByteWithin(toParent[0], &c, 10000));
  ASSERT_EQ(c, 'y');
  ASSERT_EQ(reset(), 0);
  EXPECT_EQ(add("HELD"), NRC_INUSE);
  (void)!write(toChild[1], "x", 1);
  EXPECT_EQ(orva::test::waitChildWithin(pid, 10000), 0);
  EXPECT_EQ(add("HELD"), 0) << "the endpoint of a process that ended is taken over";
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

TEST_F(NetbiosIface, ACallToANameNobodyHasFindsNoAnswer) {
  ASSERT_EQ(reset(), 0);
  ASSERT_EQ(add("CLIENT"), 0);
  NCB c{};
  memcpy(c.ncb_name, "CLIENT", 6);
  memcpy(c.ncb_callname, "NOBODY", 6);
  EXPECT_EQ(run(&c, NCBCALL), NRC_NOCALL);
  // The eight letters overwrite all of CLIENT. The caller's own name is now missing from the local
  // table, which is reported instead of the unanswered call.
  memcpy(c.ncb_name, "STRANGER", 8);
  EXPECT_EQ(run(&c, NCBCALL), NRC_ILLNN);
}

TEST_F(NetbiosIface, AMessageLongerThanTheBufferComesInParts) {
  ASSERT_EQ(reset(), 0);
  connect();
  // Both messages are queued before the first receive. With room for 4, the ten bytes come as 4, 4
  // and 2, and only the last part returns 0; the empty message still needs a receive of its own.
  ASSERT_EQ(send(client_, "0123456789"), 0);
  ASSERT_EQ(send(client_, ""), 0);
  std::string got;
  EXPECT_EQ(recv(server_, &got, 4), NRC_INCOMP);
  EXPECT_EQ(got, "0123");
  EXPECT_EQ(recv(server_, &got, 4), NRC_INCOMP);
  EXPECT_EQ(got, "4567");
  EXPECT_EQ(recv(server_, &got, 4), 0);
  EXPECT_EQ(got, "89");
  EXPECT_EQ(recv(server_, &got, 4), 0);
  EXPECT_EQ(got, "") << "a message of no bytes";
}

TEST_F(NetbiosIface, AReceiveTimesOutAndTheSessionGoesOn) {
  ASSERT_EQ(reset(), 0);
  connect(1);
  std::string got;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(recv(server_, &got, 16), NRC_CMDTMO);
  // One unit is 500 ms; the lower bound of 400 ms leaves slack for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  ASSERT_EQ(send(client_, "late"), 0);
  EXPECT_EQ(recv(server_, &got, 16), 0);
  EXPECT_EQ(got, "late");
}

TEST_F(NetbiosIface, AHangUpClosesThePeersSession) {
  ASSERT_EQ(reset(), 0);
  connect();
  NCB h{};
  h.ncb_lsn = client_;
  ASSERT_EQ(run(&h, NCBHANGUP), 0);
  std::string got;
  // The peer learns of the hang-up once. That receive also retires the session number, so the next
  // one finds no session.
  EXPECT_EQ(recv(server_, &got, 16), NRC_SCLOSED);
  EXPECT_EQ(recv(server_, &got, 16), NRC_SNUMOUT) << "the session is gone";
  EXPECT_EQ(send(client_, "x"), NRC_SNUMOUT);
}

// Atomic because the post routine can run on a thread other than the one that reads the count.
std::atomic<int> gPosted{0};
void posted(NCB*) { ++gPosted; }

TEST_F(NetbiosIface, AnAsynchronousCommandCompletesWithItsEventAndPostRoutine) {
  ASSERT_EQ(reset(), 0);
  connect();
  // A manual-reset event, initially unsignalled, so a successful wait does not clear it.
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::string b(8, '\0');
  NCB n{};
  n.ncb_lsn = server_;
  n.ncb_buffer = (PUCHAR)b.data();
  n.ncb_length = 8;
  n.ncb_event = ev;
  n.ncb_post = posted;
  gPosted = 0;
  ASSERT_EQ(run(&n, NCBRECV | ASYNCH), NRC_GOODRET);
  EXPECT_EQ(n.ncb_cmd_cplt, NRC_PENDING);
  // Nothing has been sent yet, so the receive must still be pending after 100 ms.
  EXPECT_EQ(WaitForSingleObject(ev, 100), (DWORD)WAIT_TIMEOUT);
  ASSERT_EQ(send(client_, "ping"), 0);
  ASSERT_EQ(WaitForSingleObject(ev, 10000), (DWORD)WAIT_OBJECT_0);
  // The acquire load comes first so that the return code, length and buffer read after it are
  // those the completing thread stored.
  EXPECT_EQ(__atomic_load_n(&n.ncb_cmd_cplt, __ATOMIC_ACQUIRE), 0);
  EXPECT_EQ(n.ncb_retcode, 0);
  EXPECT_EQ(b.substr(0, n.ncb_length), "ping");
  // The post routine may run after the event is set, so allow it up to 200 sleeps of 5 ms, about a
  // second.
  for (int i = 0; i < 200 && gPosted.load() == 0; ++i) Sleep(5);
  EXPECT_EQ(gPosted.load(), 1);
  CloseHandle(ev);
}

TEST_F(NetbiosIface, AFaultCompletesACommandWithItsCode) {
  ASSERT_EQ(reset(), 0);
  // The count of 1 makes the fault hit a single command: the first add fails without registering
  // the name, so the second succeeds.
  hostFaultSet("NCBADDNAME", NRC_NAMCONF, 1);
  EXPECT_EQ(add("ONE"), NRC_NAMCONF);
  EXPECT_EQ(add("ONE"), 0);
  // Set under the function's name, the fault also catches a reset. Even with ASYNCH the code is
  // returned at once and stored in ncb_cmd_cplt instead of a pending mark.
  hostFaultSet("Netbios", NRC_SYSTEM, 1);
  NCB n{};
  EXPECT_EQ(run(&n, NCBRESET | ASYNCH), NRC_SYSTEM);
  EXPECT_EQ(n.ncb_cmd_cplt, NRC_SYSTEM);
}

}  // namespace
