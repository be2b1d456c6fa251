/*
 * Checks that events reported through the Win32 event log calls come back as they were given. The
 * tests register a source, report, deregister, and then read the Application log, either through
 * hostEventRecords or by running the separate eventlog program on the same host directory.
 * Registrations that must fail and a report on a null handle are covered as well.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

class EventLog : public orva::test::HostTest {};

TEST_F(EventLog, RecordsKeepEveryField) {
  HANDLE h = RegisterEventSourceA(nullptr, "OrvaClientService");
  ASSERT_NE(h, nullptr);
  // S-1-5-21-7-42
  BYTE sid[8 + 12] = {1, 3, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 7, 0, 0, 0, 42, 0, 0, 0};
  LPCSTR texts[] = {"first", "second text"};
  BYTE data[] = {1, 2, 3};
  ASSERT_TRUE(ReportEventA(h, EVENTLOG_WARNING_TYPE, 0, 0x80001002, sid, 2, 3, texts, data));
  ASSERT_TRUE(ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 0x40001001, nullptr, 1, 0, texts, nullptr));
  DeregisterEventSource(h);
  auto recs = hostEventRecords("Application");
  ASSERT_EQ(recs.size(), 2u);
  // Record numbers start at 1 and rise in the order of the reports.
  EXPECT_EQ(recs[0].record, 1);
  EXPECT_EQ(recs[1].record, 2);
  EXPECT_EQ(recs[0].type, 2u);
  EXPECT_EQ(recs[0].eventId, 0x80001002ul);
  EXPECT_EQ(recs[0].source, "OrvaClientService");
  EXPECT_EQ(recs[0].sid, "S-1-5-21-7-42");
  EXPECT_EQ(recs[0].strings, (std::vector<std::string>{"first", "second text"}));
  EXPECT_EQ(recs[0].data, std::string("\1\2\3", 3));
  EXPECT_EQ(recs[1].sid, "");
}

TEST_F(EventLog, RegistrationCanBeMadeToFail) {
  hostFaultSet("RegisterEventSource", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(RegisterEventSourceA(nullptr, "OrvaClientService"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  // The fault was set for one call, so this failure has its own cause, the server name, and its
  // own error.
  EXPECT_EQ(RegisterEventSourceA("\\\\elsewhere", "OrvaClientService"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_NETPATH);
  EXPECT_FALSE(ReportEventA(nullptr, 1, 0, 1, nullptr, 0, 0, nullptr, nullptr));
}

TEST_F(EventLog, ToolListsRecords) {
  HANDLE h = RegisterEventSourceA(nullptr, "OrvaClientService");
  LPCSTR texts[] = {"Scheduler has been started"};
  ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 0x40001001, nullptr, 1, 0, texts, nullptr);
  DeregisterEventSource(h);
  char self[4096];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string tool = std::string(self, n);
  // The tool is expected beside the test program. ORVA_HOST_DIR makes it read this test's host
  // directory.
  tool = tool.substr(0, tool.rfind('/')) + "/eventlog";
  FILE* p = popen(("ORVA_HOST_DIR='" + host_ + "' '" + tool + "' Application").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512] = {0};
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  pclose(p);
  std::string s(line);
  // rfind from position 0 tests for a prefix. In the line below, "-" stands where a user's SID
  // would be.
  EXPECT_EQ(s.rfind("Application 1 ", 0), 0u) << s;
  EXPECT_NE(s.find(" information 0x40001001 OrvaClientService - | Scheduler has been started"), std::string::npos)
      << s;
}

}  // namespace
