/*
 * Checks basic behaviour of the platform layer: the per-thread last error, time conversion and the
 * movable clock, environment variables, console control events, and heap allocation with an
 * injected failure. Most tests stand alone, but the two console tests share `gSeen` and the
 * process-wide list of handlers. Each of them therefore removes the handlers it added before it
 * ends.
 */
#include <gtest/gtest.h>
#include <csignal>
#include <cstring>
#include <thread>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

TEST(LastError, IsPerThread) {
  SetLastError(123);
  DWORD other = 0;
  // The new thread must see 0, not the 123 set here. Joining first makes `other` readable without
  // a race.
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), 123u);
}

TEST(FileTime, KnownInstantRoundTrips) {
  // 2000-03-01 12:34:56.789 UTC
  SYSTEMTIME st{2000, 3, 0, 1, 12, 34, 56, 789};
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  ULONGLONG v = ((ULONGLONG)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
  // (951914096 s since 1970 + 11644473600) * 10^7 + 789 * 10^4
  EXPECT_EQ(v, (951914096ULL + 11644473600ULL) * 10000000ULL + 7890000ULL);
  SYSTEMTIME back;
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(back.wYear, 2000);
  EXPECT_EQ(back.wMonth, 3);
  EXPECT_EQ(back.wDay, 1);
  // The weekday passed in was 0, so this value is worked out from the date.
  EXPECT_EQ(back.wDayOfWeek, 3);  // a Wednesday
  EXPECT_EQ(back.wMilliseconds, 789);
  SYSTEMTIME bad{2000, 13, 0, 1, 0, 0, 0, 0};
  EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
}

class HostClock : public orva::test::HostTest {};

TEST_F(HostClock, OffsetMovesTheWallClock) {
  FILETIME a, b;
  GetSystemTimeAsFileTime(&a);
  hostSetClockOffset(86400);
  GetSystemTimeAsFileTime(&b);
  ULONGLONG va = ((ULONGLONG)a.dwHighDateTime << 32) | a.dwLowDateTime;
  ULONGLONG vb = ((ULONGLONG)b.dwHighDateTime << 32) | b.dwLowDateTime;
  // One day is 86400 s in units of 100 ns. The upper bound leaves 10 s for the time between the
  // two readings.
  EXPECT_GE(vb - va, 86400ULL * 10000000ULL);
  EXPECT_LT(vb - va, 86410ULL * 10000000ULL);
}

TEST_F(HostClock, DirectoryFollowsEnvironment) {
  EXPECT_EQ(hostDirectory(), host_);
  EXPECT_EQ(hostPath("registry.db"), host_ + "/registry.db");
}

TEST(Environment, LengthsAndMissing) {
  SetEnvironmentVariableA("ORVA_T1", "abc");
  char buf[8];
  EXPECT_EQ(GetEnvironmentVariableA("ORVA_T1", buf, sizeof buf), 3u);
  EXPECT_STREQ(buf, "abc");
  // The text needs 3 characters and a terminator, so a buffer of 3 is too small.
  EXPECT_EQ(GetEnvironmentVariableA("ORVA_T1", buf, 3), 4u) << "size needed with terminator";
  SetEnvironmentVariableA("ORVA_T1", nullptr);
  EXPECT_EQ(GetEnvironmentVariableA("ORVA_T1", buf, sizeof buf), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ENVVAR_NOT_FOUND);
}

BOOL refuse(DWORD) { return FALSE; }
DWORD gSeen = 99;
BOOL accept(DWORD ev) {
  gSeen = ev;
  return TRUE;
}

TEST(Console, HandlersRunNewestFirst) {
  ASSERT_TRUE(SetConsoleCtrlHandler(accept, TRUE));
  ASSERT_TRUE(SetConsoleCtrlHandler(refuse, TRUE));
  // `refuse` was added last and runs first; its FALSE passes the event on to `accept`.
  EXPECT_TRUE(hostRaiseConsoleEvent(CTRL_LOGOFF_EVENT));
  EXPECT_EQ(gSeen, (DWORD)CTRL_LOGOFF_EVENT);
  SetConsoleCtrlHandler(accept, FALSE);
  EXPECT_FALSE(hostRaiseConsoleEvent(CTRL_C_EVENT));
  SetConsoleCtrlHandler(refuse, FALSE);
}

TEST(Console, SigtermBecomesShutdownEvent) {
  gSeen = 99;
  ASSERT_TRUE(SetConsoleCtrlHandler(accept, TRUE));
  raise(SIGTERM);
  // The event may come after raise() returns, so this polls for up to 200 * 10 ms, about 2 s.
  for (int i = 0; i < 200 && gSeen == 99; ++i) Sleep(10);
  EXPECT_EQ(gSeen, (DWORD)CTRL_SHUTDOWN_EVENT);
  SetConsoleCtrlHandler(accept, FALSE);
}

TEST(GlobalHeap, ZeroInitAndInjectedFailure) {
  auto* p = static_cast<unsigned char*>(GlobalAlloc(GPTR, 64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(GlobalFree(p), nullptr);
  // The last argument limits the failure to one call.
  hostFaultSet("GlobalAlloc", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(GlobalAlloc(GMEM_FIXED, 8), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
  hostFaultClear();
}

}  // namespace
