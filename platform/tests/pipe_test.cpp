// Named pipes: instances, busy and waits, message and byte reads, the ends
// of a connection, overlapped reads.
#include <gtest/gtest.h>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

using namespace std::chrono_literals;

// Twice the 5000 ms that the busy test gives WaitNamedPipeA, so that call's own timeout runs out
// before the wait on its future does.
constexpr auto kDeadline = 10s;
// The tests share this one name, so a test closes its server handles before it ends. With a limit
// of one, an instance left over would make the next server() fail with ERROR_PIPE_BUSY.
const char* const kName = "\\\\.\\pipe\\lanfree";

class NamedPipe : public orva::test::HostTest {
 protected:
  // A fault that a failed ASSERT left unused would otherwise hit a call in a later test.
  void TearDown() override {
    hostFaultClear();
    HostTest::TearDown();
  }
  // The limit of one is what lets a single client make the pipe busy. Without FILE_FLAG_OVERLAPPED
  // the calls on this end block, and in message read mode a buffer too small for a message gives
  // ERROR_MORE_DATA.
  static HANDLE server(DWORD instances = 1, DWORD mode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE) {
    return CreateNamedPipeA(kName, PIPE_ACCESS_DUPLEX, mode, instances, 4096, 4096, 0, nullptr);
  }
  // A client handle starts in byte read mode whatever mode the server end has;
  // SetNamedPipeHandleState changes it.
  static HANDLE client(const char* name = kName, DWORD flags = 0) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  }
  // A short write counts as a failure. There is no OVERLAPPED here, so this is for handles opened
  // without FILE_FLAG_OVERLAPPED.
  static bool put(HANDLE h, const std::string& s) {
    DWORD n = 0;
    return WriteFile(h, s.data(), (DWORD)s.size(), &n, nullptr) && n == s.size();
  }
};

TEST_F(NamedPipe, ANameNobodyServesIsNotFound) {
  EXPECT_EQ(client(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  // Without an instance there is nothing to wait for, so the error is not the ERROR_SEM_TIMEOUT
  // that a busy pipe gives.
  EXPECT_FALSE(WaitNamedPipeA(kName, 50));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  // A name gone with its last instance is not found again.
  HANDLE s = server();
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  CloseHandle(s);
  EXPECT_EQ(client(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedPipe, CreatingInstancesChecksNameLimitAndFirstInstance) {
  struct Case {
    const char* name;
    DWORD instances;
    DWORD error;
  } bad[] = {{"\\\\.\\pipe\\", 1, ERROR_INVALID_NAME}, {"C:\\pipe\\x", 1, ERROR_INVALID_NAME},
             {kName, 0, ERROR_INVALID_PARAMETER},     {kName, 256, ERROR_INVALID_PARAMETER}};
  // The limit runs from 1 to 255, so 0 and 256 are the nearest values outside it. The bad names
  // are the bare pipe prefix and a path on a drive.
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CreateNamedPipeA(c.name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, c.instances, 0, 0, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  HANDLE a = server(1);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  EXPECT_EQ(server(1), INVALID_HANDLE_VALUE) << "one instance allowed";
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PIPE_BUSY);
  // Both the limit of one and the first-instance flag stand against this call; ERROR_ACCESS_DENIED
  // shows that the flag is answered first.
  EXPECT_EQ(CreateNamedPipeA("\\\\.\\PIPE\\LanFree", PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                             PIPE_TYPE_MESSAGE, 1, 0, 0, 0, nullptr),
            INVALID_HANDLE_VALUE)
      << "the same name in another case";
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  CloseHandle(a);
  // With the instance closed a plain server() would succeed, so the failure comes from the set
  // fault alone.
  hostFaultSet("CreateNamedPipe", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(server(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(NamedPipe, MessagesGoBothWaysAndALongOneIsReadInParts) {
  HANDLE s = server();
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  HANDLE c = client();
  ASSERT_NE(c, INVALID_HANDLE_VALUE);
  // The client came before the server's connect.
  EXPECT_FALSE(ConnectNamedPipe(s, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PIPE_CONNECTED);
  ASSERT_TRUE(put(c, "0123456789abcdef"));
  char b[32];
  DWORD n = 0;
  // Message read mode: the first part with ERROR_MORE_DATA, then the rest.
  EXPECT_FALSE(ReadFile(s, b, 10, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
  EXPECT_EQ(std::string(b, n), "0123456789");
  ASSERT_TRUE(ReadFile(s, b, sizeof b, &n, nullptr));
  EXPECT_EQ(std::string(b, n), "abcdef");
  // The client reads in byte mode: a short read, no error; never past
  // the message.
  ASSERT_TRUE(put(s, "HELLO"));
  // WORLD queues behind HELLO. The byte reads give HEL and LO, and the 32-byte buffer takes
  // nothing from WORLD, which is still whole when the read mode changes: WO with ERROR_MORE_DATA,
  // then RLD.
  ASSERT_TRUE(put(s, "WORLD"));
  ASSERT_TRUE(ReadFile(c, b, 3, &n, nullptr));
  EXPECT_EQ(std::string(b, n), "HEL");
  ASSERT_TRUE(ReadFile(c, b, sizeof b, &n, nullptr));
  EXPECT_EQ(std::string(b, n), "LO");
  // In message mode the client sees the boundary as the server does.
  DWORD mode = PIPE_READMODE_MESSAGE;
  ASSERT_TRUE(SetNamedPipeHandleState(c, &mode, nullptr, nullptr));
  EXPECT_FALSE(ReadFile(c, b, 2, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
  ASSERT_TRUE(ReadFile(c, b, sizeof b, &n, nullptr));
  EXPECT_EQ(std::string(b, n), "RLD");
  // An empty message reads as 0 bytes.
  ASSERT_TRUE(WriteFile(s, "", 0, &n, nullptr));
  // Success with a count of 0 is a message, not the end of the pipe; a closed peer gives FALSE and
  // ERROR_BROKEN_PIPE.
  ASSERT_TRUE(ReadFile(c, b, sizeof b, &n, nullptr));
  EXPECT_EQ(n, 0u);
  CloseHandle(c);
  CloseHandle(s);
}

TEST_F(NamedPipe, ABusyPipeIsWaitedForUntilAnInstanceIsFree) {
  HANDLE s = server();
  // A new instance can be opened at once, without ConnectNamedPipe, and this client uses up the
  // only one.
  HANDLE c1 = client();
  ASSERT_NE(c1, INVALID_HANDLE_VALUE);
  EXPECT_EQ(client(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PIPE_BUSY);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitNamedPipeA(kName, 100));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SEM_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  // The server lets its client go and waits for the next.
  auto waiter = std::async(std::launch::async, [] { return WaitNamedPipeA(kName, 5000); });
  // Gives the waiter time to block first. Should it start late, it still finds a free instance,
  // because c2 is opened after it has returned.
  std::this_thread::sleep_for(50ms);
  CloseHandle(c1);
  ASSERT_TRUE(DisconnectNamedPipe(s));
  // Disconnecting does not free the instance; listening again does. The call blocks until c2
  // arrives, so it needs a thread of its own.
  auto connect = std::async(std::launch::async, [s] { return ConnectNamedPipe(s, nullptr); });
  ASSERT_EQ(waiter.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  // WaitNamedPipeA reserves nothing. Opening c2 before the waiter is done would take the instance
  // away from it.
  HANDLE c2 = client();
  ASSERT_NE(c2, INVALID_HANDLE_VALUE);
  ASSERT_EQ(connect.wait_for(kDeadline), std::future_status::ready);
  // TRUE this time, since the client came after the connect had begun or, at least, the call
  // reports no early client.
  EXPECT_TRUE(connect.get());
  CloseHandle(c2);
  CloseHandle(s);
}

TEST_F(NamedPipe, TheEndsOfAConnectionAreReported) {
  HANDLE s = server();
  HANDLE c = client();
  char b[4];
  DWORD n = 9;
  // A disconnect leaves both handles open but unconnected, so both ends get the same error, unlike
  // the close further down.
  ASSERT_TRUE(DisconnectNamedPipe(s));
  EXPECT_FALSE(ReadFile(c, b, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PIPE_NOT_CONNECTED);
  EXPECT_FALSE(ReadFile(s, b, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PIPE_NOT_CONNECTED);
  CloseHandle(c);
  // A server closed: broken pipe for reads, no data for writes.
  EXPECT_EQ(client(), INVALID_HANDLE_VALUE) << "the instance is free again only after ConnectNamedPipe";
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PIPE_BUSY);
  CloseHandle(s);
  // A fresh instance listens from its creation, hence ERROR_PIPE_LISTENING without a
  // ConnectNamedPipe.
  s = server();
  HANDLE listening = s;
  EXPECT_FALSE(ReadFile(listening, b, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PIPE_LISTENING);
  c = client();
  ASSERT_NE(c, INVALID_HANDLE_VALUE);
  CloseHandle(s);
  EXPECT_FALSE(ReadFile(c, b, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_BROKEN_PIPE);
  EXPECT_FALSE(WriteFile(c, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_DATA);
  CloseHandle(c);
}

TEST_F(NamedPipe, AnOverlappedReadCompletesThroughItsEvent) {
  HANDLE s = server();
  HANDLE c = client(kName, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(c, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  // Auto-reset: a successful wait clears the event, so one event serves the three reads and a
  // stale signal cannot pass for a new completion.
  ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  char b[16];
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(c, b, sizeof b, &n, &ov));
  ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
  EXPECT_FALSE(GetOverlappedResult(c, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_INCOMPLETE);
  ASSERT_TRUE(put(s, "late"));
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 10000), WAIT_OBJECT_0);
  // The wait has already reset the event, so this must return from the finished state in ov and
  // not wait for another signal.
  ASSERT_TRUE(GetOverlappedResult(c, &ov, &n, TRUE));
  EXPECT_EQ(std::string(b, n), "late");
  // Data already there: done at once, the event set.
  ASSERT_TRUE(put(s, "now"));
  // Lets the data arrive first, so that the read finishes at once instead of going pending.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(ReadFile(c, b, sizeof b, &n, &ov));
  EXPECT_EQ(std::string(b, n), "now");
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
  // A pending read ends when the handle closes under it.
  EXPECT_FALSE(ReadFile(c, b, sizeof b, &n, &ov));
  ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
  CloseHandle(c);
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 10000), WAIT_OBJECT_0);
  // The handle is closed, so the outcome is taken from ov itself, where the host leaves a Win32
  // error code.
  EXPECT_EQ(ov.Internal, (ULONG_PTR)ERROR_OPERATION_ABORTED);
  CloseHandle(ov.hEvent);
  CloseHandle(s);
}

}  // namespace
