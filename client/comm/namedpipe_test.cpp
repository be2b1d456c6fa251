/*
 * Drives the named-pipe method through the common comm calls against a pipe served by the same
 * process. A test as a rule creates the pipe with serve() and then opens a client object from
 * pipeObj(), since an open finds nothing until the pipe exists. From there it plays the server
 * through nextMessage() and put(), which share the fixture's one server handle. Results are judged
 * by return codes and by the exact trace and log text captured.
 */
#include "namedpipe.h"
#include <gtest/gtest.h>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include "commtest.h"

namespace {

using namespace commtest;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;
const char* const kName = "\\\\.\\pipe\\lanfree";

// A message pipe of one instance the tests serve from their own threads.
class NpTest : public CommFixture {
 protected:
  void SetUp() override {
    CommFixture::SetUp();
    // These are 20 ms of sleep and up to 2000 ms of waiting for a busy pipe. They are set without
    // a commObj and so outlast the test, which is why TearDown sets them again.
    npSetBusyWaits(20, 2000);
  }
  void TearDown() override {
    // Tests that close the handle themselves put INVALID_HANDLE_VALUE back, so it is not closed
    // twice here.
    if (server_ != INVALID_HANDLE_VALUE) CloseHandle(server_);
    npSetBusyWaits(0, 0);
    CommFixture::TearDown();
  }
  // One instance by default, so a second client finds the pipe busy. A client can connect to a
  // newly created instance before ConnectNamedPipe is called, so the tests open right after this.
  void serve(DWORD instances = 1) {
    server_ = CreateNamedPipeA(kName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, instances,
                               8192, 8192, 0, nullptr);
    ASSERT_NE(server_, INVALID_HANDLE_VALUE);
  }
  commObj* pipeObj(const char* name = kName) {
    commObj* c = newObj();
    EXPECT_EQ(commLoad(c, COMM_NAMEDPIPES), 0);
    strcpy(c->commMethodInfo.pipe.pipeName, name);
    return c;
  }
  // The next message the server receives.
  std::string nextMessage() {
    std::string out;
    char b[20000];
    for (;;) {
      DWORD n = 0;
      // A message longer than the buffer makes ReadFile fail with ERROR_MORE_DATA after filling
      // it, so the part is kept and the loop reads on. Any other error ends it with what came so
      // far.
      BOOL ok = ReadFile(server_, b, sizeof b, &n, nullptr);
      out.append(b, n);
      if (ok || GetLastError() != ERROR_MORE_DATA) return out;
    }
  }
  // True only when the whole message went out. An empty string still sends a message, of zero
  // bytes.
  bool put(const std::string& s) {
    DWORD n = 0;
    return WriteFile(server_, s.data(), (DWORD)s.size(), &n, nullptr) && n == s.size();
  }
  HANDLE server_ = INVALID_HANDLE_VALUE;
};

TEST_F(NpTest, ARequestAndItsAnswerRoundTrip) {
  serve();
  commObj* c = pipeObj();
  ASSERT_EQ(commOpen(c), 0);
  EXPECT_EQ(npConnOf(c)->bufferedWrite, 0u) << "writes go to the pipe directly";
  ASSERT_EQ(commWrite(c, "IDENTIFY", 8), 0);
  EXPECT_EQ(nextMessage(), "IDENTIFY");
  ASSERT_TRUE(put("ANSWER"));
  char b[6];
  ASSERT_EQ(commRead(c, b, 6), 0);
  EXPECT_EQ(std::string(b, 6), "ANSWER");
  EXPECT_EQ(commClose(c), 0);
  const std::string t = traced();
  for (const char* line : {"NpOpen : Named Pipe \\\\.\\pipe\\lanfree successfully open\n",
                           "NpOpen: Named Pipe \\\\.\\pipe\\lanfree successfully open\n",
                           "NpWrite: 8 bytes written of 8 requested.\n", "NpRead: issuing read for 6 bytes.\n",
                           "NpRead: 6 bytes read of 6 requested.\n", "NpClose: Np session closed.\n"})
    EXPECT_NE(t.find(line), std::string::npos) << line;
  // A second close does nothing.
  clearCapture();
  EXPECT_EQ(commClose(c), 0);
  EXPECT_EQ(traced().find("NpClose"), std::string::npos);
}

TEST_F(NpTest, AReadOfMoreThanAMessageGoesOnWithTheNext) {
  serve();
  commObj* c = pipeObj();
  ASSERT_EQ(commOpen(c), 0);
  std::string data(10000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = (char)(i * 7);
  // 8192 and 1808 bytes make the 10000. The read takes the first message, then asks for the 1808
  // still missing, while its trace goes on naming the full 10000 as requested.
  ASSERT_TRUE(put(data.substr(0, 8192)));
  ASSERT_TRUE(put(data.substr(8192)));
  std::string got(10000, '\0');
  ASSERT_EQ(commRead(c, got.data(), 10000), 0);
  EXPECT_TRUE(got == data);
  const std::string t = traced();
  EXPECT_NE(t.find("NpRead: 8192 bytes read of 10000 requested.\n"), std::string::npos);
  EXPECT_NE(t.find("NpRead: issuing read for 1808 bytes.\n"), std::string::npos);
  EXPECT_NE(t.find("NpRead: 1808 bytes read of 10000 requested.\n"), std::string::npos);
  // A message longer than the read (ERROR_MORE_DATA in message mode) is
  // taken in parts.
  DWORD mode = PIPE_READMODE_MESSAGE;
  // CreateFile gives a client handle in byte mode, where a short read does not report
  // ERROR_MORE_DATA; this switch brings that case about.
  ASSERT_TRUE(SetNamedPipeHandleState(npConnOf(c)->pipe, &mode, nullptr, nullptr));
  ASSERT_TRUE(put("0123456789"));
  char b[10];
  ASSERT_EQ(commRead(c, b, 4), 0);
  ASSERT_EQ(commRead(c, b + 4, 6), 0);
  EXPECT_EQ(std::string(b, 10), "0123456789");
  commClose(c);
}

TEST_F(NpTest, AWriteGoesInPiecesOfAtMost8192Bytes) {
  serve();
  commObj* c = pipeObj();
  ASSERT_EQ(commOpen(c), 0);
  std::string data(20000, 'w');
  // The reader has to run beside the write: 20000 bytes are more than the pipe's 8192-byte
  // buffers, so a write with nobody reading could block.
  auto reader = std::async(std::launch::async, [&] {
    std::string a = nextMessage(), b = nextMessage(), d = nextMessage();
    return std::to_string(a.size()) + "," + std::to_string(b.size()) + "," + std::to_string(d.size());
  });
  ASSERT_EQ(commWrite(c, data.data(), (int)data.size()), 0);
  ASSERT_EQ(reader.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(reader.get(), "8192,8192,3616");
  commClose(c);
}

TEST_F(NpTest, HeldBytesAreFlushedBeforeAReadAndByAWriteOfNothing) {
  serve();
  commObj* c = pipeObj();
  ASSERT_EQ(commOpen(c), 0);
  // The flag makes the next write stay in the send buffer. A flush clears it, so it is set again
  // before the second held write.
  npConnOf(c)->bufferedWrite = 1;
  ASSERT_EQ(commWrite(c, "REQ", 3), 0);
  EXPECT_NE(traced().find("NpWrite: 3 bytes written ( buffered ) of 3 requested.\n"), std::string::npos);
  // The answer is already in the pipe when the read starts, so the read can end although the
  // server has not yet taken the request.
  ASSERT_TRUE(put("ANS"));
  char b[3];
  ASSERT_EQ(commRead(c, b, 3), 0);
  EXPECT_EQ(nextMessage(), "REQ") << "the read sent the held request first";
  EXPECT_NE(traced().find("NpFlush(): 3 bytes written.\n"), std::string::npos);
  EXPECT_EQ(npConnOf(c)->bufferedWrite, 0u) << "the flush clears the flag";
  npConnOf(c)->bufferedWrite = 1;
  ASSERT_EQ(commWrite(c, "MORE", 4), 0);
  ASSERT_EQ(commWrite(c, "", 0), 0);
  EXPECT_EQ(nextMessage(), "MORE") << "a write of nothing sends what is held, never drops it";
  commClose(c);
}

// An empty message and a closed server both fail the read, but only the closed server reaches the
// error log: 109 is ERROR_BROKEN_PIPE, and the write after it meets 232, ERROR_NO_DATA.
TEST_F(NpTest, AServerThatGoesAwayFailsTheNextRead) {
  struct Case {
    bool emptyMessage;
    const char* log;
    const char* trace;
  } cases[] = {{true, "", "NpRead: Zero byte buffer read.\n"},
               {false, "NpRead: Error reading data, rc=109\n", "NpRead: Error - 0 bytes read.\n"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.trace);
    clearCapture();
    serve();
    commObj* c = pipeObj();
    ASSERT_EQ(commOpen(c), 0);
    if (k.emptyMessage) {
      ASSERT_TRUE(put(""));
    } else {
      CloseHandle(server_);
      server_ = INVALID_HANDLE_VALUE;
    }
    char b[4];
    EXPECT_EQ(commRead(c, b, 4), NP_RC_FAILED);
    EXPECT_NE(traced().find(k.trace), std::string::npos);
    EXPECT_NE(traced().find("NpRead: Error - 0 bytes read.\n"), std::string::npos);
    EXPECT_EQ(logged(), k.log);
    if (!k.emptyMessage) {
      EXPECT_EQ(commWrite(c, "x", 1), NP_RC_FAILED);
      EXPECT_NE(logged().find("NpWrite: Error 232 writing to named pipe\n"), std::string::npos);
    }
    EXPECT_EQ(commClose(c), 0);
    // The pipe allows one instance, so the handle has to be closed before the next case can create
    // the pipe again.
    if (server_ != INVALID_HANDLE_VALUE) CloseHandle(server_);
    server_ = INVALID_HANDLE_VALUE;
  }
}

TEST_F(NpTest, OpenFailuresAreLoggedAndGive190) {
  // Nobody serves the name.
  commObj* c = pipeObj();
  EXPECT_EQ(commOpen(c), NP_RC_FAILED);
  EXPECT_EQ(logged(),
            "NpOpen: Named pipe error connecting to server INVALID HANDLE.\n"
            "NpOpen: call failed with return code:2 pipe name \\\\.\\pipe\\lanfree\n");
  EXPECT_EQ(npConnOf(c)->sendBuffer, nullptr) << "the send buffer of a failed open is freed";
  EXPECT_EQ(commClose(c), 0);
  // Busy, and it stays busy past the wait.
  clearCapture();
  serve();
  // This client takes the only instance and keeps it, so the open below can only wait. The wait is
  // cut to 100 ms, and 121 is ERROR_SEM_TIMEOUT, its expiry.
  HANDLE other = CreateFileA(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  npSetBusyWaits(20, 100);
  commObj* d = pipeObj();
  EXPECT_EQ(commOpen(d), NP_RC_FAILED);
  EXPECT_EQ(logged(),
            "NpOpen: Named pipe error connecting to server WaitOnPipe failed.\n"
            "NpOpen: call failed with return code:121 pipe name \\\\.\\pipe\\lanfree\n");
  EXPECT_EQ(commClose(d), 0) << "the session closes after a failed open";
  CloseHandle(other);
}

TEST_F(NpTest, ABusyPipeIsOpenedAfterTheWait) {
  serve();
  HANDLE other = CreateFileA(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  // The server lets the first client go after a while and waits for the
  // next.
  auto releaser = std::async(std::launch::async, [&] {
    // 150 ms outlasts the open's 20 ms sleep and stays well inside its 2000 ms wait. The instance
    // must be disconnected before it can take another client, and ConnectNamedPipe then offers it
    // to the one waiting.
    std::this_thread::sleep_for(150ms);
    CloseHandle(other);
    DisconnectNamedPipe(server_);
    return ConnectNamedPipe(server_, nullptr);
  });
  commObj* c = pipeObj();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(commOpen(c), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms) << "the open slept before its wait";
  ASSERT_EQ(releaser.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(releaser.get());
  EXPECT_NE(traced().find("NpOpen : Named Pipe \\\\.\\pipe\\lanfree successfully open after wait.\n"),
            std::string::npos);
  ASSERT_EQ(commWrite(c, "hi", 2), 0);
  EXPECT_EQ(nextMessage(), "hi");
  commClose(c);
}

TEST_F(NpTest, TheMethodHasNoReadAvailableNoAbortAndNoInboundSide) {
  commObj* c = pipeObj();
  EXPECT_EQ(c->methodFunc.commInitMethod, nullptr);
  EXPECT_EQ(c->methodFunc.commTermMethod, nullptr);
  EXPECT_EQ(c->methodFunc.commReadAvailable, nullptr);
  EXPECT_EQ(c->methodFunc.commAbort, nullptr);
  EXPECT_EQ(c->methodFunc.commInitInbound, nullptr);
  EXPECT_EQ(c->methodFunc.commAcceptInbound, nullptr);
  char name[64] = "\\\\.\\pipe\\other";
  EXPECT_EQ(commSetOption(c, 0, name), 0);
  EXPECT_STREQ(c->commMethodInfo.pipe.pipeName, name);
  char out[64] = {0};
  EXPECT_EQ(commGetOption(c, 0, out), 0);
  EXPECT_STREQ(out, name);
  // The object was never opened, so this read has to succeed without a pipe.
  EXPECT_EQ(commRead(c, out, 0), 0) << "a read of nothing";
}

TEST_F(NpTest, DumpsMaskSecretBytes) {
  serve();
  commObj* c = pipeObj();
  ASSERT_EQ(commOpen(c), 0);
  traceFlags[TR_COMMFULL] = 1;
  std::string data = "user=NODE1;pass=SECRETPW;";
  // "user=NODE1;" is 11 bytes and "pass=" 5, so the password starts at offset 16 and runs for 8.
  vbSpan secret{16, 8};
  c->secretSpans = &secret;
  c->secretCount = 1;
  ASSERT_EQ(commWrite(c, data.data(), (int)data.size()), 0);
  // The span is a local of this test, so the object must not keep the pointer.
  c->secretSpans = nullptr;
  c->secretCount = 0;
  EXPECT_EQ(nextMessage(), data) << "the bytes go out as they are";
  const std::string dumps = tracedDumps();
  EXPECT_NE(traced().find("NpWrite: data:"), std::string::npos);
  EXPECT_EQ(dumps.find(hexOf("SECRETPW")), std::string::npos);
  EXPECT_NE(dumps.find(hexOf("pass=") + hexOf(std::string(8, '*'))), std::string::npos);
  commClose(c);
}

}  // namespace
