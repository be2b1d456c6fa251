// quorix under a resource-monitor harness: the library is loaded by name,
// Startup hands out the table, the two callbacks are recorded, and the
// backup server is a real service process (fakesrv) that opens the four
// channel objects and answers (or not) as the test says.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"
#include "win/wincluster.h"

namespace {

// Holds the finished text, since the strings a log call passes as inserts may be gone once it
// returns.
struct LogRec {
  RESOURCE_HANDLE handle;
  DWORD level;
  std::u16string text;
};
// Holds the report by value, because the library's own report is a local variable of the online
// thread.
struct StatusRec {
  RESOURCE_HANDLE handle;
  RESOURCE_STATUS status;
};

// Guards all the records below, which the online thread and the test thread both touch. The
// callbacks are plain functions and so need global state; SetUp empties it for each test.
std::mutex gM;
std::condition_variable gCv;
// The second list, like gOtherStatus, belongs to the callbacks of a second Startup and has to stay
// empty.
std::vector<LogRec> gLogs, gOtherLogs;
std::vector<StatusRec> gStatus;
int gOtherStatus = 0;

// Expands the inserts while the caller's arguments are still alive, and takes the lock only to
// append the finished line.
void record(std::vector<LogRec>& to, RESOURCE_HANDLE h, LOG_LEVEL level, LPCWSTR format, va_list ap) {
  WCHAR buf[2048];
  ClusterFormatLogLineW(format, ap, buf, 2048);
  std::lock_guard<std::mutex> g(gM);
  to.push_back({h, level, buf});
}

void logEvent(RESOURCE_HANDLE h, LOG_LEVEL level, LPCWSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  record(gLogs, h, level, format, ap);
  va_end(ap);
}

void otherLogEvent(RESOURCE_HANDLE h, LOG_LEVEL level, LPCWSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  record(gOtherLogs, h, level, format, ap);
  va_end(ap);
}

// Stores a copy of the report and wakes waitStatus, which may be waiting for it on the test
// thread.
DWORD setStatus(RESOURCE_HANDLE h, PRESOURCE_STATUS s) {
  std::lock_guard<std::mutex> g(gM);
  gStatus.push_back({h, *s});
  gCv.notify_all();
  return 0;
}

DWORD otherSetStatus(RESOURCE_HANDLE, PRESOURCE_STATUS) {
  std::lock_guard<std::mutex> g(gM);
  ++gOtherStatus;
  return 0;
}

// Widens byte by byte, and narrow below does the reverse by dropping the high byte; both keep
// ASCII text intact and nothing else.
std::u16string w(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string narrow(const std::u16string& s) {
  std::string r;
  for (char16_t c : s) r += (char)c;
  return r;
}

// Returns a copy, so that callers can compare without the lock. It must not be called with gM
// held, since the mutex is not recursive.
std::vector<std::string> logTexts() {
  std::lock_guard<std::mutex> g(gM);
  std::vector<std::string> r;
  for (auto& l : gLogs) r.push_back(narrow(l.text));
  return r;
}

bool hasLine(const std::string& line) {
  for (auto& l : logTexts())
    if (l == line) return true;
  return false;
}

// The bytes of a wide text with its terminator, little-endian.
std::vector<uint8_t> wideBytes(const char* s) {
  std::vector<uint8_t> b;
  // The high byte is a fixed zero, which is right for ASCII only: "S" becomes 53 00 00 00.
  for (; *s; ++s) b.insert(b.end(), {(uint8_t)*s, 0});
  b.insert(b.end(), {0, 0});
  return b;
}

// Property-list pieces written from the layout: u32 words, padded parts.
struct ListBytes {
  // Builds lists without the library's own helpers, so that a mistake there cannot hide in the
  // test data. Each call returns the object, and a list reads as one chain: count, then name,
  // value and end mark for each property.
  std::vector<uint8_t> b;
  ListBytes& u32(uint32_t v) {
    // Written out from the low byte up, so the result does not depend on the byte order of the
    // machine.
    b.insert(b.end(), {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)});
    return *this;
  }
  // Fills up to a multiple of four. The size word before it counts the bytes without the filling:
  // "Key1" is given as 10 and takes 12.
  ListBytes& padded(const std::vector<uint8_t>& d) {
    b.insert(b.end(), d.begin(), d.end());
    while (b.size() % 4) b.push_back(0);
    return *this;
  }
  // The syntax word, the size and the padded text: the name "K" gives 0x00040003, then 4, then 4B
  // 00 00 00.
  ListBytes& name(const char* n) { return u32(0x00040003).u32((uint32_t)wideBytes(n).size()).padded(wideBytes(n)); }
  ListBytes& text(const char* v) { return u32(0x00010003).u32((uint32_t)wideBytes(v).size()).padded(wideBytes(v)); }
  ListBytes& number(uint32_t v) { return u32(0x00010002).u32(4).u32(v); }
  // Closes the values of one property, not the whole list, so it is needed after each of them.
  ListBytes& end() { return u32(0); }
};

constexpr const char* kService = "QvtSrv";
constexpr const char* kKey = "SRV1";
// A made-up value that is compared but never followed; it shows that the library hands the
// monitor's handle back unchanged.
const RESOURCE_HANDLE kResHandle = reinterpret_cast<RESOURCE_HANDLE>(0x4242);

// Each test gets the library loaded and started, with empty records. What else it needs, such as
// the service, the server's key and the properties, it sets up itself, so that the failure tests
// can leave out a part.
class QuorixTest : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    {
      std::lock_guard<std::mutex> g(gM);
      gLogs.clear();
      gOtherLogs.clear();
      gStatus.clear();
      gOtherStatus = 0;
    }
    lib_ = LoadLibraryA("quorix.dll");
    ASSERT_NE(lib_, nullptr) << GetLastError();
    startup_ = reinterpret_cast<PSTARTUP_ROUTINE>(GetProcAddress(lib_, "Startup"));
    ASSERT_NE(startup_, nullptr);
    // Each test passes the same pair of callbacks, so it makes no difference whether the library
    // still holds them from the test before.
    ASSERT_EQ(startup_(u"QVT Server", 0x100, 0x100, setStatus, logEvent, &table_), 0u);
    ASSERT_NE(table_, nullptr);
    fn_ = &table_->V1Functions;
  }

  // The order matters: the entry is closed while the function table is still loaded, then the
  // server is stopped, and the library goes last. The time scale is put back so that the next test
  // starts at normal speed.
  void TearDown() override {
    if (id_) fn_->Close(id_);
    id_ = nullptr;
    stopService();
    if (lib_) FreeLibrary(lib_);
    hostSetTimeScale(1);
    HostTest::TearDown();
  }

  // Registers the fake server for start on demand, so it stays stopped until an online starts it.
  void installService() {
    SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m, nullptr);
    SC_HANDLE s = CreateServiceA(m, kService, "Backup server", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, QUORIX_FAKESRV, nullptr, nullptr,
                                 nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr) << GetLastError();
    CloseServiceHandle(s);
    CloseServiceHandle(m);
    installed_ = true;
  }

  // Sends the stop and waits up to ten seconds for the service to end, so that no server process
  // runs on into the next test. Does nothing if the test installed no service.
  void stopService() {
    if (!installed_) return;
    SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = m ? OpenServiceA(m, kService, SERVICE_ALL_ACCESS) : nullptr;
    if (s) {
      SERVICE_STATUS st{};
      ControlService(s, SERVICE_CONTROL_STOP, &st);
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < end && hostServiceStatus(kService).state != SERVICE_STOPPED)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      CloseServiceHandle(s);
    }
    if (m) CloseServiceHandle(m);
  }

  // The library opens this key but does not create it, so a test that expects no registry error
  // has to make it first.
  void makeServerKey() {
    HKEY k = nullptr;
    std::string path = std::string("SOFTWARE\\Velmar\\ORVA\\CurrentVersion\\Server\\") + kKey + "\\Service";
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              0);
    RegCloseKey(k);
  }

  // Writes straight to the cluster's key, past the control call. An open resource notices the
  // value only when the next online or a get reads the key.
  void setParam(const char* name, const char* value) {
    HKEY res = GetClusterResourceKeyW(u"Res1", KEY_ALL_ACCESS);
    ASSERT_NE(res, nullptr);
    HKEY p = nullptr;
    ASSERT_EQ(ClusterRegCreateKey(res, u"Parameters", 0, KEY_ALL_ACCESS, nullptr, &p, nullptr), 0);
    std::u16string v = w(value), n = w(name);
    ASSERT_EQ(ClusterRegSetValue(p, n.c_str(), REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                                 (DWORD)((v.size() + 1) * 2)),
              0);
    ClusterRegCloseKey(p);
    ClusterRegCloseKey(res);
  }

  std::u16string param(const char* name) {
    HKEY res = GetClusterResourceKeyW(u"Res1", KEY_ALL_ACCESS);
    HKEY p = nullptr;
    ClusterRegOpenKey(res, u"Parameters", KEY_ALL_ACCESS, &p);
    WCHAR buf[256] = {0};
    DWORD type = 0, cb = sizeof buf;
    std::u16string n = w(name);
    LONG rc = ClusterRegQueryValue(p, n.c_str(), &type, reinterpret_cast<LPBYTE>(buf), &cb);
    ClusterRegCloseKey(p);
    ClusterRegCloseKey(res);
    // The marker text keeps a value that is missing apart from one that is stored but empty.
    return rc == 0 ? std::u16string(buf) : u"<none>";
  }

  // All that a successful online needs: the service, the server's registry key and the three
  // properties.
  void fullSetUp() {
    installService();
    makeServerKey();
    setParam("Service", kService);
    setParam("ServerKey", kKey);
    setParam("ConsoleLogFile", "C:\\srv\\console.log");
  }

  void open() {
    HKEY res = GetClusterResourceKeyW(u"Res1", KEY_ALL_ACCESS);
    ASSERT_NE(res, nullptr);
    id_ = fn_->Open(u"Res1", res, kResHandle);
    // Open has made its own handle to the Parameters key by now, so the resource's key can be
    // closed at once.
    ClusterRegCloseKey(res);
    ASSERT_NE(id_, nullptr) << GetLastError();
  }

  // Repeats the library's formula of server key, dot and entry address. It needs an open resource,
  // so tests that close theirs take the name beforehand.
  std::string mapName() const { return std::string(kKey) + "." + std::to_string((unsigned long long)(uintptr_t)id_); }

  // The n-th status report, within 20 s.
  bool waitStatus(size_t n, RESOURCE_STATUS* out) {
    // Counts from 1. The condition looks at the number of reports, so one that came before the
    // wait began is found as well.
    std::unique_lock<std::mutex> g(gM);
    bool ok = gCv.wait_for(g, std::chrono::seconds(20), [&] { return gStatus.size() >= n; });
    if (ok && out) *out = gStatus[n - 1].status;
    return ok;
  }

  // The count is taken before Online is called, so a report that arrives before the call returns
  // is not missed. If the online is refused outright there is no report to wait for, and the code
  // comes back directly.
  DWORD onlineAndWait(RESOURCE_STATUS* out) {
    size_t before;
    {
      std::lock_guard<std::mutex> g(gM);
      before = gStatus.size();
    }
    HANDLE ev = nullptr;
    DWORD rc = fn_->Online(id_, &ev);
    if (rc != ERROR_IO_PENDING) return rc;
    EXPECT_TRUE(waitStatus(before + 1, out)) << "no status report";
    return rc;
  }

  // The tests expect one line per request, with the eight bytes of the request block in hex, and
  // an empty text if there was none.
  std::string serverLog() { return orva::test::readFile(hostPath("fakesrv.log")); }
  // Has to be written before the online that starts the server whose behaviour it chooses.
  void serverMode(const char* m) {
    FILE* f = fopen(hostPath("fakesrv.mode").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(m, f);
    fclose(f);
  }

  HMODULE lib_ = nullptr;
  PSTARTUP_ROUTINE startup_ = nullptr;
  PCLRES_FUNCTION_TABLE table_ = nullptr;
  CLRES_V1_FUNCTIONS* fn_ = nullptr;
  // Tests that close the resource themselves set this back to null, so that TearDown does not
  // close it a second time.
  RESID id_ = nullptr;
  bool installed_ = false;
};

// ---------------------------------------------------------------- Startup --

TEST_F(QuorixTest, StartupChecksVersionsAndTypeName) {
  // The accepted range must include 0x100: 0x101 to 0x200 starts just above it and 0 to 0xFF ends
  // just below, and both give 1306. Wrong names, one longer and one shorter than the right one
  // among them, give 126.
  struct Case {
    const char16_t* type;
    DWORD low, high, result;
  } cases[] = {
      {u"QVT Server", 0x100, 0x100, 0},    {u"qvt server", 0x100, 0x100, 0}, {u"qVt SeRvEr", 0x000, 0x200, 0},
      {u"QVT Server", 0x101, 0x200, 1306}, {u"QVT Server", 0, 0xFF, 1306},   {u"QVT Servers", 0x100, 0x100, 126},
      {u"QVT", 0x100, 0x100, 126},         {u"Generic Service", 0x100, 0x100, 126},
      // The versions are checked before the name.
      {u"Other", 0x101, 0x101, 1306},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.type));
    PCLRES_FUNCTION_TABLE t = nullptr;
    EXPECT_EQ(startup_(c.type, c.low, c.high, setStatus, logEvent, &t), c.result);
    // The pointer starts null and must still be null after a refusal.
    EXPECT_EQ(t != nullptr, c.result == 0);
  }
}

// Reads the table as raw bytes, as a monitor built separately would see it. The size 88 is eleven
// entries of eight bytes, and entries 7 and 8 are the two left empty.
TEST_F(QuorixTest, FunctionTableIsVersionOneWithArbitrateAndReleaseEmpty) {
  const auto* raw = reinterpret_cast<const uint8_t*>(table_);
  // Size field: eleven 8-byte entries; then the version 0x100.
  const uint8_t head[8] = {88, 0, 0, 0, 0x00, 0x01, 0, 0};
  EXPECT_EQ(memcmp(raw, head, 8), 0);
  void* entries[11];
  memcpy(entries, raw + 8, sizeof entries);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(entries[i] == nullptr, i == 7 || i == 8) << "entry " << i;
  EXPECT_NE(fn_->ResourceTypeControl, nullptr);
}

TEST_F(QuorixTest, DllMainTurnsOffThreadNotifications) { EXPECT_TRUE(hostLibraryThreadCallsOff(lib_)); }

TEST_F(QuorixTest, LaterStartupKeepsTheFirstCallbacks) {
  PCLRES_FUNCTION_TABLE t = nullptr;
  // This second Startup succeeds and gives the same table, but its callbacks must not be used; the
  // online that follows makes both log lines and a status report to prove it.
  ASSERT_EQ(startup_(u"QVT Server", 0x100, 0x100, otherSetStatus, otherLogEvent, &t), 0u);
  EXPECT_EQ(t, table_);
  fullSetUp();
  open();
  RESOURCE_STATUS st{};
  ASSERT_EQ(onlineAndWait(&st), (DWORD)ERROR_IO_PENDING);
  std::lock_guard<std::mutex> g(gM);
  EXPECT_FALSE(gLogs.empty());
  EXPECT_TRUE(gOtherLogs.empty());
  EXPECT_EQ(gOtherStatus, 0);
}

// ------------------------------------------------------ identifier checks --

TEST_F(QuorixTest, EveryEntryPointRefusesABadIdentifier) {
  // Stands for memory that is no entry: its first word is null and so cannot be its own address.
  // The rest gives it room, so that reads behind the first word would stay inside the object.
  struct Foreign {
    void* first;
    char rest[4096];
  } foreign{nullptr, {}};
  RESID bad = &foreign;
  // The log insert takes 32 bits, so only the low half of the address can be expected in the line.
  DWORD low = (DWORD)(uintptr_t)bad;
  struct Case {
    const char* name;
    std::function<DWORD(RESID)> call;
    DWORD result;
    const char* out;
    const char* log;
  } cases[] = {
      {"Close", [&](RESID i) { fn_->Close(i); return 0u; }, 0,
       "QvtSvrRsc: Close request for a nonexistent resource id 0\n", "Close resource sanity check failed! ResourceId = "},
      {"Online", [&](RESID i) { HANDLE h; return fn_->Online(i, &h); }, 5007,
       "QvtSvrRsc: Online request for a nonexistent resource id 0.\n",
       "Online service sanity check failed! ResourceId = "},
      {"Offline", [&](RESID i) { return fn_->Offline(i); }, 5007,
       "QvtSvrRsc: Offline request for a nonexistent resource id 0\n",
       "Offline resource sanity check failed! ResourceId = "},
      {"Terminate", [&](RESID i) { fn_->Terminate(i); return 0u; }, 0,
       "QvtSvrRsc: Terminate request for a nonexistent resource id 0\n",
       "Terminate resource sanity check failed! ResourceId = "},
      {"LooksAlive", [&](RESID i) { return (DWORD)fn_->LooksAlive(i); }, 0,
       "QvtSvrRsc: LooksAlive request for a nonexistent resource id 0\n", "LooksAlive sanity check failed! ResourceId = "},
      {"IsAlive", [&](RESID i) { return (DWORD)fn_->IsAlive(i); }, 0,
       "QvtSvrRsc: IsAlive request for a nonexistent resource id 0\n", "IsAlive sanity check failed! ResourceId = "},
      {"ResourceControl",
       [&](RESID i) { DWORD r = 0; return fn_->ResourceControl(i, CLUSCTL_RESOURCE_UNKNOWN, nullptr, 0, nullptr, 0, &r); },
       5007, "QvtSvrRsc: ResourceControl request for a nonexistent resource id 0\n",
       "ResourceControl sanity check failed! ResourceId = "},
  };
  // Each entry point is called twice. A null identifier must give the line on standard output and
  // no log; the foreign address must give the log line and no output. The result is the same both
  // times.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    DWORD r = c.call(nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(logTexts().empty());

    // Capturing again proves that the second kind of refusal prints nothing.
    testing::internal::CaptureStdout();
    r = c.call(bad);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(out, "");
    auto logs = logTexts();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], std::string(c.log) + std::to_string(low) + ".\n");
    std::lock_guard<std::mutex> g(gM);
    EXPECT_EQ(gLogs[0].level, (DWORD)LOG_ERROR);
    // Emptied for the next round, which starts by expecting no log lines.
    gLogs.clear();
  }
}

// ------------------------------------------------------------------- Open --

TEST_F(QuorixTest, OpenMakesTheParametersKeyAndAnOfflineEntry) {
  open();
  HKEY res = GetClusterResourceKeyW(u"Res1", KEY_ALL_ACCESS);
  HKEY p = nullptr;
  EXPECT_EQ(ClusterRegOpenKey(res, u"Parameters", KEY_READ, &p), 0);
  ClusterRegCloseKey(p);
  ClusterRegCloseKey(res);
  // The first word of an entry is its own address, which is what the identifier check relies on.
  EXPECT_EQ(*static_cast<void**>(id_), id_);
  // Offline: a set does not answer "stored, in force at the next online".
  auto list = ListBytes().u32(1).name("ServerKey").text("K").end().b;
  EXPECT_EQ(fn_->ResourceControl(id_, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list.data(), (DWORD)list.size(),
                                 nullptr, 0, nullptr),
            0u);
  EXPECT_TRUE(logTexts().empty());
}

// Fails each step of Open in turn. The skip count picks the call: the first GlobalAlloc makes the
// entry, the second the copy of its name.
TEST_F(QuorixTest, OpenFailures) {
  struct Case {
    const char* call;
    int skip;
    DWORD error;
    const char* line;
  } cases[] = {
      {"ClusterRegCreateKey", 0, 5, "Unable to open Parameters key. Error: 5.\n"},
      {"GlobalAlloc", 0, 8, "Unable to allocate resource entry structure. Error: 8.\n"},
      {"GlobalAlloc", 1, 14, "Unable to allocate resource entry name. Error: 14.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    {
      std::lock_guard<std::mutex> g(gM);
      gLogs.clear();
    }
    HKEY res = GetClusterResourceKeyW(u"Res1", KEY_ALL_ACCESS);
    hostFaultSetAfter(c.call, c.error, c.skip, 1);
    // Cleared first, so that the error read afterwards must have been set by Open.
    SetLastError(0);
    RESID id = fn_->Open(u"Res1", res, kResHandle);
    DWORD e = GetLastError();
    hostFaultClear();
    ClusterRegCloseKey(res);
    EXPECT_EQ(id, nullptr);
    EXPECT_EQ(e, c.error);
    auto logs = logTexts();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], c.line);
    std::lock_guard<std::mutex> g(gM);
    EXPECT_EQ(gLogs[0].handle, kResHandle);
  }
}

// ----------------------------------------------------------------- Online --

TEST_F(QuorixTest, OnlineStartsTheServerAndPostsTheOnlineRequest) {
  fullSetUp();
  open();
  RESOURCE_STATUS st{};
  ASSERT_EQ(onlineAndWait(&st), (DWORD)ERROR_IO_PENDING);
  // The report fields are compared one by one, as the library must fill the whole structure.
  EXPECT_EQ(st.ResourceState, (DWORD)ClusterResourceOnline);
  EXPECT_EQ(st.CheckPoint, 1u);
  EXPECT_EQ(st.WaitHint, 0u);
  EXPECT_EQ(st.EventHandle, nullptr);
  {
    std::lock_guard<std::mutex> g(gM);
    ASSERT_EQ(gStatus.size(), 1u);
    EXPECT_EQ(gStatus[0].handle, kResHandle);
    for (auto& l : gLogs) {
      EXPECT_EQ(l.handle, kResHandle);
      EXPECT_EQ(l.level, (DWORD)LOG_ERROR);
    }
  }
  std::string map = mapName();
  std::vector<std::string> expectLogs = {
      "Value of MapName: '" + map + "'.\n",
      "Value of ConsoleLogToFile property: 'C:\\srv\\console.log'.\n",
      "Value of LogToFile property: '0'.\n",
      "Value of ServiceName property: 'QvtSrv'.\n",
      "Value of ServerKey property: 'SRV1'.\n",
  };
  // The full list is compared in order, so an extra line, such as a registry failure, would break
  // the test too.
  EXPECT_EQ(logTexts(), expectLogs);
  EXPECT_EQ(hostServiceStartArgs(kService), (std::vector<std::string>{"-k", "SRV1", "-c", map}));
  // ... as the server's ServiceMain got them.
  EXPECT_EQ(orva::test::readFile(hostPath("fakesrv.args")), "-k\nSRV1\n-c\n" + map + "\n");
  EXPECT_EQ(hostServiceStatus(kService).state, (unsigned)SERVICE_RUNNING);
  // The server saw the marker and code 115 in the block.
  EXPECT_EQ(serverLog(), "53 54 56 51 73 00 00 00\n");
  HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, (map + ".SharedMem").c_str());
  ASSERT_NE(m, nullptr);
  auto* v = static_cast<const uint8_t*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 2048));
  ASSERT_NE(v, nullptr);
  const uint8_t block[8] = {0x53, 0x54, 0x56, 0x51, 115, 0, 0, 0};
  // The block still holds the request, since neither side clears it after the answer.
  EXPECT_EQ(memcmp(v, block, 8), 0);
  UnmapViewOfFile(v);
  CloseHandle(m);
  // The other three objects exist under their names.
  for (const char* s : {".Mutex", ".ExecEvent", ".DoneEvent"}) {
    // The first letter after the dot tells the mutex from the two events, which need a different
    // call.
    HANDLE h = s[1] == 'M' ? OpenMutexA(SYNCHRONIZE, FALSE, (map + s).c_str())
                           : OpenEventA(SYNCHRONIZE, FALSE, (map + s).c_str());
    EXPECT_NE(h, nullptr) << s;
    if (h) CloseHandle(h);
  }
  // The registry values the server reads.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmar\\ORVA\\CurrentVersion\\Server\\SRV1\\Service", 0,
                          KEY_READ, &k),
            0);
  BYTE data[256];
  DWORD type = 0, cb = sizeof data;
  ASSERT_EQ(RegQueryValueExW(k, u"LogFile", nullptr, &type, data, &cb), 0);
  EXPECT_EQ(type, (DWORD)REG_SZ);
  auto want = wideBytes("C:\\srv\\console.log");
  // The comparison includes the terminator: 19 characters of two bytes, 38 in all.
  EXPECT_EQ(std::vector<uint8_t>(data, data + cb), want);
  cb = sizeof data;
  ASSERT_EQ(RegQueryValueExW(k, u"LogOutputToFile", nullptr, &type, data, &cb), 0);
  EXPECT_EQ(type, (DWORD)REG_DWORD);
  EXPECT_EQ(std::vector<uint8_t>(data, data + cb), (std::vector<uint8_t>{0, 0, 0, 0}));
  RegCloseKey(k);
}

TEST_F(QuorixTest, PollsVerifyTheServiceAndPostTheirCodes) {
  fullSetUp();
  open();
  RESOURCE_STATUS st{};
  ASSERT_EQ(onlineAndWait(&st), (DWORD)ERROR_IO_PENDING);
  ASSERT_EQ(st.ResourceState, (DWORD)ClusterResourceOnline);
  EXPECT_TRUE(fn_->LooksAlive(id_));
  EXPECT_TRUE(fn_->IsAlive(id_));
  // The codes 119 and 123 show as 77 and 7b. The order of the lines shows that each poll ended its
  // exchange before the next began.
  EXPECT_EQ(serverLog(), "53 54 56 51 73 00 00 00\n53 54 56 51 77 00 00 00\n53 54 56 51 7b 00 00 00\n");

  // Offline stops the server; the polls then answer false and post nothing.
  EXPECT_EQ(fn_->Offline(id_), 0u);
  EXPECT_EQ(hostServiceStatus(kService).state, (unsigned)SERVICE_STOPPED);
  {
    std::lock_guard<std::mutex> g(gM);
    gLogs.clear();
  }
  EXPECT_FALSE(fn_->LooksAlive(id_));
  EXPECT_FALSE(fn_->IsAlive(id_));
  std::vector<std::string> want;
  // Each poll verifies the service twice, once for its answer and once before posting, so each
  // leaves two lines. 1062 says that the service is not running.
  for (int i = 0; i < 2; ++i) {
    want.push_back("CheckIsAlive: Verification of the 'QvtSrv' service failed. Error: 1062.\n");
    want.push_back("ExecServerRequest: Verification of the 'QvtSrv' service failed. Error: 1062.\n");
  }
  EXPECT_EQ(logTexts(), want);
  // The same three lines as before: the polls after the stop reached no server.
  EXPECT_EQ(serverLog(), "53 54 56 51 73 00 00 00\n53 54 56 51 77 00 00 00\n53 54 56 51 7b 00 00 00\n");
}

TEST_F(QuorixTest, OnlineWithTheServiceAlreadyRunningGoesOnline) {
  fullSetUp();
  open();
  // The server was started before, with the same channel name.
  std::string map = mapName();
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE s = OpenServiceA(m, kService, SERVICE_ALL_ACCESS);
  // The fifth argument marks this start; the library passes four, so a start of its own would be
  // recognised.
  LPCSTR args[] = {"-k", kKey, "-c", map.c_str(), "early"};
  ASSERT_TRUE(StartServiceA(s, 5, args)) << GetLastError();
  CloseServiceHandle(s);
  CloseServiceHandle(m);
  RESOURCE_STATUS st{};
  ASSERT_EQ(onlineAndWait(&st), (DWORD)ERROR_IO_PENDING);
  EXPECT_EQ(st.ResourceState, (DWORD)ClusterResourceOnline);
  for (auto& l : logTexts()) EXPECT_EQ(l.find("bringing resource online"), std::string::npos) << l;
  auto started = hostServiceStartArgs(kService);
  ASSERT_EQ(started.size(), 5u);
  // The recorded arguments are still those of the early start, so the library's attempt did not
  // replace them.
  EXPECT_EQ(started.back(), "early");
  // The one line shows that the channel made by the library and the one the early server uses are
  // the same objects.
  EXPECT_EQ(serverLog(), "53 54 56 51 73 00 00 00\n");
  // The kept handle verifies the running service.
  EXPECT_TRUE(fn_->LooksAlive(id_));
  EXPECT_TRUE(fn_->IsAlive(id_));
}

// Runs through the failures in the order in which an online would meet them. The list of lines
// shows how far each one got: no map name if the properties fail, no property values if the
// channel fails.
TEST_F(QuorixTest, OnlineFailuresReportFailed) {
  struct Case {
    const char* name;
    bool service, serverKey, params;
    const char* fault;
    DWORD error;
    std::vector<std::string> lines;  // every line, in order, with "<map>" for the map name
  } cases[] = {
      {"no properties", true, true, false, nullptr, 0,
       {"Unable to read the 'Service' property. Error: 2.\n", "Error 2 bringing resource online.\n"}},
      {"reading fails", true, true, true, "ResUtilGetPropertiesToParameterBlock", 1359,
       {"Unable to read the '' property. Error: 1359.\n", "Error 1359 bringing resource online.\n"}},
      {"mapping fails", true, true, true, "CreateFileMapping", 8,
       {"Value of MapName: '<map>'.\n", "Unable to create shared memory: Error 1.\n",
        "Error 1 bringing resource online.\n"}},
      {"mutex fails", true, true, true, "CreateMutex", 8,
       {"Value of MapName: '<map>'.\n", "Unable to create shared memory: Error 1.\n",
        "Error 1 bringing resource online.\n"}},
      {"event fails", true, true, true, "CreateEvent", 8,
       {"Value of MapName: '<map>'.\n", "Unable to create shared memory: Error 1.\n",
        "Error 1 bringing resource online.\n"}},
      {"no manager", true, true, true, "OpenSCManager", 5,
       {"Value of MapName: '<map>'.\n", "Value of ConsoleLogToFile property: 'C:\\srv\\console.log'.\n",
        "Value of LogToFile property: '0'.\n", "Value of ServiceName property: 'QvtSrv'.\n",
        "Value of ServerKey property: 'SRV1'.\n", "Error 5 bringing resource online.\n"}},
      {"start refused", true, true, true, "StartService", 1058,
       {"Value of MapName: '<map>'.\n", "Value of ConsoleLogToFile property: 'C:\\srv\\console.log'.\n",
        "Value of LogToFile property: '0'.\n", "Value of ServiceName property: 'QvtSrv'.\n",
        "Value of ServerKey property: 'SRV1'.\n", "Error 1058 bringing resource online.\n"}},
      // Last: it removes the service.
      {"no such service", false, true, true, nullptr, 0,
       {"Value of MapName: '<map>'.\n", "Value of ConsoleLogToFile property: 'C:\\srv\\console.log'.\n",
        "Value of LogToFile property: '0'.\n", "Value of ServiceName property: 'QvtSrv'.\n",
        "Value of ServerKey property: 'SRV1'.\n", "Error 1060 bringing resource online.\n"}},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (first) {
      installService();
      makeServerKey();
      open();
      first = false;
    }
    HKEY res = GetClusterResourceKeyW(u"Res1", KEY_ALL_ACCESS);
    HKEY p = nullptr;
    ClusterRegOpenKey(res, u"Parameters", KEY_ALL_ACCESS, &p);
    // Removes what the last case stored, so that each one starts without properties and gets them
    // only if it asks for them.
    for (const char16_t* n : {u"Service", u"ServerKey", u"ConsoleLogFile"}) ClusterRegDeleteValue(p, n);
    ClusterRegCloseKey(p);
    ClusterRegCloseKey(res);
    if (c.params) {
      setParam("Service", c.service ? kService : "QvtSrv");
      setParam("ServerKey", kKey);
      setParam("ConsoleLogFile", "C:\\srv\\console.log");
    }
    if (!c.service) {
      SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
      SC_HANDLE s = OpenServiceA(m, kService, SERVICE_ALL_ACCESS);
      if (s) {
        DeleteService(s);
        CloseServiceHandle(s);
      }
      CloseServiceHandle(m);
      // Keeps TearDown from looking for a service that has just been deleted.
      installed_ = false;
    }
    {
      std::lock_guard<std::mutex> g(gM);
      gLogs.clear();
    }
    // The fault hits a single call, so the steps before it run normally and the next case is not
    // affected.
    if (c.fault) hostFaultSet(c.fault, c.error, 1);
    RESOURCE_STATUS st{};
    EXPECT_EQ(onlineAndWait(&st), (DWORD)ERROR_IO_PENDING);
    hostFaultClear();
    EXPECT_EQ(st.ResourceState, (DWORD)ClusterResourceFailed);
    EXPECT_EQ(st.CheckPoint, 1u);
    std::vector<std::string> want;
    for (auto l : c.lines) {
      // Replaces the five characters of "<map>" by the real name, which is known only after Open.
      if (auto at = l.find("<map>"); at != std::string::npos) l.replace(at, 5, mapName());
      want.push_back(l);
    }
    EXPECT_EQ(logTexts(), want);
    // None of these failures may let a request reach the server, not even those that come after
    // the channel was made.
    EXPECT_EQ(serverLog(), "");
    // Failed is what the entry now holds: a set answers 0, not 5024.
    auto list = ListBytes().u32(1).name("ConsoleLogFile").text("C:\\srv\\console.log").end().b;
    EXPECT_EQ(fn_->ResourceControl(id_, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list.data(), (DWORD)list.size(),
                                   nullptr, 0, nullptr),
              0u);
  }
}

TEST_F(QuorixTest, RegistryFailuresAreLoggedAndTheStartGoesOn) {
  struct Case {
    const char* name;
    bool key;
    int skip;
    std::string line;
  } cases[] = {
      {"no server key", false, 0,
       "UpdateRegistry: OpenKey 'SOFTWARE\\Velmar\\ORVA\\CurrentVersion\\Server\\SRV1\\Service' failed. Error: 2.\n"},
      {"log file", true, 0, "UpdateRegistry: SetSzValue 'C:\\srv\\console.log' failed. Error: 5.\n"},
      {"log flag", true, 1, "UpdateRegistry: SetDwValue '0' failed. Error: 5.\n"},
  };
  installService();
  setParam("Service", kService);
  setParam("ServerKey", kKey);
  setParam("ConsoleLogFile", "C:\\srv\\console.log");
  open();
  // The case without the key has to come first, as the later ones create it and nothing removes it
  // again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.key) makeServerKey();
    {
      std::lock_guard<std::mutex> g(gM);
      gLogs.clear();
    }
    // The library writes the log file first and the flag second, so skipping no call fails the one
    // and skipping one call fails the other.
    if (c.key) hostFaultSetAfter("RegSetValueEx", 5, c.skip, 1);
    RESOURCE_STATUS st{};
    ASSERT_EQ(onlineAndWait(&st), (DWORD)ERROR_IO_PENDING);
    hostFaultClear();
    EXPECT_EQ(st.ResourceState, (DWORD)ClusterResourceOnline);
    auto logs = logTexts();
    // Five lines with the values and one for the registry. A failed log file ends the update, so
    // it does not add a second line for the flag.
    ASSERT_EQ(logs.size(), 6u);
    EXPECT_EQ(logs[5], c.line);
    // Stops the server, so that the next case starts it again and does not find it running.
    EXPECT_EQ(fn_->Offline(id_), 0u);
  }
}

// Without a worker nobody could report later, so the error has to come from the call itself and no
// status may arrive. No properties are needed, since the online thread does not run.
TEST_F(QuorixTest, WorkerThatCannotStartFailsTheOnline) {
  open();
  hostFaultSet("ClusWorkerCreate", 8, 1);
  HANDLE ev = nullptr;
  EXPECT_EQ(fn_->Online(id_, &ev), 8u);
  EXPECT_EQ(logTexts(), std::vector<std::string>{"Online: Unable to start thread, status 8.\n"});
  std::lock_guard<std::mutex> g(gM);
  EXPECT_TRUE(gStatus.empty());
}

TEST_F(QuorixTest, ServerKeyTooLongForTheMapNameFailsTheOnline) {
  installService();
  setParam("Service", kService);
  // 250 letters, a dot and an address of at least five digits make 256 characters or more, one
  // over the 255 that fit.
  setParam("ServerKey", std::string(250, 'K').c_str());
  setParam("ConsoleLogFile", "x");
  open();
  RESOURCE_STATUS st{};
  ASSERT_EQ(onlineAndWait(&st), (DWORD)ERROR_IO_PENDING);
  EXPECT_EQ(st.ResourceState, (DWORD)ClusterResourceFailed);
  // The single line shows that the name is refused before it is logged and before any channel
  // object is made.
  EXPECT_EQ(logTexts(), std::vector<std::string>{"Error 87 bringing resource online.\n"});
  EXPECT_EQ(hostServiceStatus(kService).state, (unsigned)SERVICE_STOPPED);
}

// --------------------------------------------------- the request's waits --

TEST_F(QuorixTest, ServerThatNeverAnswersCostsSixtySecondsAndChangesNothing) {
  // The full minute still shows on GetTickCount, while the test itself passes in a fraction of
  // that time.
  hostSetTimeScale(100);
  // The host clock ticks coarser than the scaled wait: a little slack.
  constexpr DWORD kMinute = 59900;
  fullSetUp();
  serverMode("silent");
  open();
  RESOURCE_STATUS st{};
  DWORD t0 = GetTickCount();
  ASSERT_EQ(onlineAndWait(&st), (DWORD)ERROR_IO_PENDING);
  DWORD online = GetTickCount() - t0;
  // A missing answer delays the online but does not make it fail.
  EXPECT_EQ(st.ResourceState, (DWORD)ClusterResourceOnline);
  EXPECT_GE(online, kMinute);
  t0 = GetTickCount();
  EXPECT_TRUE(fn_->LooksAlive(id_));
  DWORD poll = GetTickCount() - t0;
  EXPECT_GE(poll, kMinute);
  // Less than two minutes, so the poll waited for one answer and did not try again.
  EXPECT_LT(poll, 120000u);
  EXPECT_EQ(serverLog(), "53 54 56 51 73 00 00 00\n53 54 56 51 77 00 00 00\n");
  // A late answer to the last request does not answer the next one.
  std::string map = mapName();
  HANDLE done = OpenEventA(EVENT_MODIFY_STATE, FALSE, (map + ".DoneEvent").c_str());
  ASSERT_NE(done, nullptr);
  // Leaves the event signalled with no request standing. Were it not cleared before the next
  // request, IsAlive would take it for its answer and return at once.
  SetEvent(done);
  CloseHandle(done);
  t0 = GetTickCount();
  EXPECT_TRUE(fn_->IsAlive(id_));
  // The full wait shows that the old signal was thrown away.
  EXPECT_GE(GetTickCount() - t0, kMinute);
}

// The server keeps the mutex, so the request cannot be posted; the resource still goes online and
// the poll still answers true, because only the service check counts.
TEST_F(QuorixTest, MutexHeldByTheServerGivesUpAfterAQuarterSecond) {
  hostSetTimeScale(10);
  fullSetUp();
  serverMode("hold");
  open();
  RESOURCE_STATUS st{};
  ASSERT_EQ(onlineAndWait(&st), (DWORD)ERROR_IO_PENDING);
  EXPECT_EQ(st.ResourceState, (DWORD)ClusterResourceOnline);
  DWORD t0 = GetTickCount();
  EXPECT_TRUE(fn_->IsAlive(id_));
  DWORD took = GetTickCount() - t0;
  EXPECT_GE(took, 240u);  // the host clock ticks coarser than the wait
  // Far less than the minute of the answer wait, so the request gave up at the mutex and did not
  // go on to wait.
  EXPECT_LT(took, 5000u);
  // Nothing was written while the server held the mutex.
  HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, (mapName() + ".SharedMem").c_str());
  ASSERT_NE(m, nullptr);
  auto* v = static_cast<const uint8_t*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 8));
  ASSERT_NE(v, nullptr);
  const uint8_t zero[8] = {0};
  // A new page-file mapping starts as zeros, so any write by the library would show here.
  EXPECT_EQ(memcmp(v, zero, 8), 0);
  UnmapViewOfFile(v);
  CloseHandle(m);
  EXPECT_EQ(serverLog(), "");
}

TEST_F(QuorixTest, ServerThatDiesMakesThePollsAnswerFalse) {
  hostSetTimeScale(100);
  fullSetUp();
  serverMode("crash");
  open();
  RESOURCE_STATUS st{};
  ASSERT_EQ(onlineAndWait(&st), (DWORD)ERROR_IO_PENDING);
  // The request got no answer; the online stands all the same.
  EXPECT_EQ(st.ResourceState, (DWORD)ClusterResourceOnline);
  // The wait for an answer can end before the service manager has seen the process go, so the test
  // waits for the stopped state before it polls.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (hostServiceStatus(kService).state != SERVICE_STOPPED && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(hostServiceStatus(kService).state, (unsigned)SERVICE_STOPPED);
  {
    std::lock_guard<std::mutex> g(gM);
    gLogs.clear();
  }
  // The same answer and lines as after an orderly stop: the poll looks at the service state, not
  // at how it came about.
  EXPECT_FALSE(fn_->IsAlive(id_));
  EXPECT_EQ(logTexts(), (std::vector<std::string>{
                            "CheckIsAlive: Verification of the 'QvtSrv' service failed. Error: 1062.\n",
                            "ExecServerRequest: Verification of the 'QvtSrv' service failed. Error: 1062.\n"}));
  EXPECT_EQ(serverLog(), "");
}

// ---------------------------------------------------- Offline, Terminate --

TEST_F(QuorixTest, TerminateStopsTheServerAndAFailedStopIsNotOffline) {
  fullSetUp();
  open();
  RESOURCE_STATUS st{};
  ASSERT_EQ(onlineAndWait(&st), (DWORD)ERROR_IO_PENDING);
  ASSERT_EQ(st.ResourceState, (DWORD)ClusterResourceOnline);
  // A stop that fails is the result of Offline, and the resource is failed
  // (a set answers 0), not offline with the server still running.
  hostFaultSet("ResUtilStopService", 1061, 1);
  EXPECT_EQ(fn_->Offline(id_), 1061u);
  hostFaultClear();
  // The injected fault replaced the stop, so the server must still be running, ready for Terminate
  // to end it.
  EXPECT_EQ(hostServiceStatus(kService).state, (unsigned)SERVICE_RUNNING);
  fn_->Terminate(id_);
  EXPECT_EQ(hostServiceStatus(kService).state, (unsigned)SERVICE_STOPPED);
  EXPECT_FALSE(fn_->IsAlive(id_));
  // Offline of a resource never started has nothing to stop.
  fn_->Close(id_);
  id_ = nullptr;
  open();
  // A new entry has no service handle, so the stop is skipped and the result is success.
  EXPECT_EQ(fn_->Offline(id_), 0u);
  fn_->Terminate(id_);
}

TEST_F(QuorixTest, SecondOnlineAfterOfflineStartsAgain) {
  fullSetUp();
  open();
  RESOURCE_STATUS st{};
  ASSERT_EQ(onlineAndWait(&st), (DWORD)ERROR_IO_PENDING);
  ASSERT_EQ(fn_->Offline(id_), 0u);
  // Changed between the two onlines: the online thread reads the key anew each time, so the second
  // one has to log this value.
  setParam("ConsoleLogFile", "C:\\other.log");
  ASSERT_EQ(onlineAndWait(&st), (DWORD)ERROR_IO_PENDING);
  EXPECT_EQ(st.ResourceState, (DWORD)ClusterResourceOnline);
  EXPECT_TRUE(hasLine("Value of ConsoleLogToFile property: 'C:\\other.log'.\n"));
  // Two online requests, one per start. The second went through objects made again under the same
  // names, since the entry and the server key stayed the same.
  EXPECT_EQ(serverLog(), "53 54 56 51 73 00 00 00\n53 54 56 51 73 00 00 00\n");
}

// ------------------------------------------------------ channel lifetime --

TEST_F(QuorixTest, CloseReleasesTheChannelObjects) {
  fullSetUp();
  open();
  RESOURCE_STATUS st{};
  ASSERT_EQ(onlineAndWait(&st), (DWORD)ERROR_IO_PENDING);
  ASSERT_EQ(fn_->Offline(id_), 0u);
  // Taken now, because the name comes from the identifier, which is lost after Close.
  std::string map = mapName();
  // The server has gone; the library still holds the objects until Close.
  HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, (map + ".SharedMem").c_str());
  EXPECT_NE(m, nullptr);
  if (m) CloseHandle(m);
  fn_->Close(id_);
  id_ = nullptr;
  // Tries to open the object until that fails because the name is unknown. Other holders may let
  // go a little later, hence the ten seconds.
  auto gone = [&](const std::string& name, bool mutex) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      HANDLE h = name.find("SharedMem") != std::string::npos ? OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str())
                 : mutex ? OpenMutexA(SYNCHRONIZE, FALSE, name.c_str())
                         : OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
      if (!h) return GetLastError() == ERROR_FILE_NOT_FOUND;
      // The handle has to be closed in every round, or the test itself would keep the object
      // alive.
      CloseHandle(h);
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  EXPECT_TRUE(gone(map + ".SharedMem", false));
  EXPECT_TRUE(gone(map + ".Mutex", true));
  EXPECT_TRUE(gone(map + ".ExecEvent", false));
  EXPECT_TRUE(gone(map + ".DoneEvent", false));
}

TEST_F(QuorixTest, CloseWaitsForAnOnlineStillRunning) {
  hostSetTimeScale(100);
  fullSetUp();
  serverMode("silent");
  open();
  HANDLE ev = nullptr;
  ASSERT_EQ(fn_->Online(id_, &ev), (DWORD)ERROR_IO_PENDING);
  // The online thread is in its wait for the server's answer.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The line appears once the server has read the request, which puts the online thread in its
  // wait for an answer that does not come.
  while (serverLog().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(serverLog(), "53 54 56 51 73 00 00 00\n");
  fn_->Close(id_);
  id_ = nullptr;
  std::lock_guard<std::mutex> g(gM);
  // Looks at the count without waiting: the report must already be there when Close returns.
  ASSERT_EQ(gStatus.size(), 1u) << "the worker ended before the entry went";
  EXPECT_EQ(gStatus[0].status.ResourceState, (DWORD)ClusterResourceOnline);
}

TEST_F(QuorixTest, OverlappingPollsEachReachTheServer) {
  // A lost request would cost a scaled minute and miss from the log.
  hostSetTimeScale(100);
  fullSetUp();
  open();
  RESOURCE_STATUS st{};
  ASSERT_EQ(onlineAndWait(&st), (DWORD)ERROR_IO_PENDING);
  ASSERT_EQ(st.ResourceState, (DWORD)ClusterResourceOnline);
  constexpr int kRounds = 5;
  for (int i = 0; i < kRounds; ++i) {
    // The two polls run at the same time on one resource. The second has to wait for the first
    // exchange to finish; if they shared the block, one code would overwrite the other and its
    // line would be missing.
    std::thread a([&] { EXPECT_TRUE(fn_->LooksAlive(id_)); });
    std::thread b([&] { EXPECT_TRUE(fn_->IsAlive(id_)); });
    a.join();
    b.join();
  }
  std::string log = serverLog();
  // Counts how often a line occurs. The order is left open, as either thread may go first.
  auto count = [&](const std::string& line) {
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  // The online request stands alone, so neither poll repeated or damaged it.
  EXPECT_EQ(count("53 54 56 51 73 00 00 00\n"), 1u);
  EXPECT_EQ(count("53 54 56 51 77 00 00 00\n"), (size_t)kRounds);
  EXPECT_EQ(count("53 54 56 51 7b 00 00 00\n"), (size_t)kRounds);
}

// ------------------------------------------------------- control codes --

TEST_F(QuorixTest, EnumeratePropertiesGivesTheThreeNames) {
  open();
  std::vector<uint8_t> want;
  for (const char* n : {"Service", "ServerKey", "ConsoleLogFile"}) {
    auto b = wideBytes(n);
    want.insert(want.end(), b.begin(), b.end());
  }
  want.insert(want.end(), {0, 0});
  // Two bytes per character with terminators: 16 for Service, 20 for ServerKey, 30 for
  // ConsoleLogFile, and 2 for the empty text that ends the list.
  ASSERT_EQ(want.size(), 68u);
  struct Case {
    const char* name;
    std::function<DWORD(void*, DWORD, DWORD*)> call;
  } cases[] = {
      {"resource",
       [&](void* o, DWORD n, DWORD* r) {
         return fn_->ResourceControl(id_, CLUSCTL_RESOURCE_ENUM_PRIVATE_PROPERTIES, nullptr, 0, o, n, r);
       }},
      {"type",
       [&](void* o, DWORD n, DWORD* r) {
         // Any type name will do here, since the call does not look at it.
         return fn_->ResourceTypeControl(u"anything", CLUSCTL_RESOURCE_TYPE_ENUM_PRIVATE_PROPERTIES, nullptr, 0, o,
                                         n, r);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[128];
    // The filling shows writes beyond the list: the byte after the 68 must keep its value.
    memset(out, 0xEE, sizeof out);
    DWORD returned = 0;
    EXPECT_EQ(c.call(out, sizeof out, &returned), 0u);
    EXPECT_EQ(returned, 68u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 68), want);
    EXPECT_EQ(out[68], 0xEE);
    returned = 0;
    // One byte less than needed, the closest case that has to be refused; the count still tells
    // the full size.
    EXPECT_EQ(c.call(out, 67, &returned), 234u);
    EXPECT_EQ(returned, 68u);
  }
}

TEST_F(QuorixTest, GetPropertiesGivesTheListFromTheParametersKey) {
  // Stored before Open and with no online afterwards, so the values can only come from the key
  // itself.
  setParam("Service", "Svc");
  setParam("ServerKey", "Key1");
  open();
  // ConsoleLogFile has no value and no default: an empty text.
  std::vector<uint8_t> want = {
      3, 0, 0, 0,                                                  // three properties
      0x03, 0x00, 0x04, 0x00, 16, 0, 0, 0,                         // name, 16 bytes
      'S', 0, 'e', 0, 'r', 0, 'v', 0, 'i', 0, 'c', 0, 'e', 0, 0, 0,
      0x03, 0x00, 0x01, 0x00, 8, 0, 0, 0,                          // string, 8 bytes
      'S', 0, 'v', 0, 'c', 0, 0, 0,
      0, 0, 0, 0,                                                  // end mark
      0x03, 0x00, 0x04, 0x00, 20, 0, 0, 0,
      'S', 0, 'e', 0, 'r', 0, 'v', 0, 'e', 0, 'r', 0, 'K', 0, 'e', 0, 'y', 0, 0, 0,
      0x03, 0x00, 0x01, 0x00, 10, 0, 0, 0,
      'K', 0, 'e', 0, 'y', 0, '1', 0, 0, 0, 0, 0,                  // 10 bytes, padded to 12
      0, 0, 0, 0,
      0x03, 0x00, 0x04, 0x00, 30, 0, 0, 0,
      'C', 0, 'o', 0, 'n', 0, 's', 0, 'o', 0, 'l', 0, 'e', 0, 'L', 0, 'o', 0, 'g', 0, 'F', 0, 'i', 0, 'l', 0, 'e', 0,
      0, 0, 0, 0,                                                  // 30 bytes, padded to 32
      0x03, 0x00, 0x01, 0x00, 2, 0, 0, 0,
      0, 0, 0, 0,
      0, 0, 0, 0,
  };
  uint8_t out[512];
  DWORD returned = 0;
  EXPECT_EQ(fn_->ResourceControl(id_, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0, out, sizeof out, &returned),
            0u);
  // 156 bytes: 4 for the count, then 44, 52 and 56 for the three properties with their end marks.
  ASSERT_EQ(returned, want.size());
  EXPECT_EQ(std::vector<uint8_t>(out, out + returned), want);
  returned = 0;
  // Ten bytes do not hold the first property; the size returned must still be that of the whole
  // list.
  EXPECT_EQ(fn_->ResourceControl(id_, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0, out, 10, &returned), 234u);
  EXPECT_EQ(returned, want.size());
}

TEST_F(QuorixTest, ValidateChecksTheListAgainstTheTable) {
  open();
  // ServerKey = "K2", written byte by byte.
  const std::vector<uint8_t> good = {
      1, 0, 0, 0, 0x03, 0x00, 0x04, 0x00, 20, 0, 0, 0,
      'S', 0, 'e', 0, 'r', 0, 'v', 0, 'e', 0, 'r', 0, 'K', 0, 'e', 0, 'y', 0, 0, 0,
      0x03, 0x00, 0x01, 0x00, 6, 0, 0, 0, 'K', 0, '2', 0, 0, 0, 0, 0, 0, 0, 0, 0,
  };
  // The good list has 52 bytes. Cut to 40 it ends right after the header of the value, which
  // promises six more bytes. The lower-case "service" has to match its row: taken as unknown it
  // would be allowed, and the result 0 and not 87.
  struct Case {
    const char* name;
    std::vector<uint8_t> list;
    bool null;
    DWORD size;  // 0: the list's size
    DWORD result;
  } cases[] = {
      {"good", good, false, 0, 0},
      {"null buffer", good, true, 52, 13},
      {"three bytes", good, false, 3, 13},
      {"cut short", good, false, 40, 13},
      {"empty list", {0, 0, 0, 0}, false, 0, 0},
      {"unknown property allowed", ListBytes().u32(1).name("Other").number(7).end().b, false, 0, 0},
      {"number for a text", ListBytes().u32(1).name("service").number(7).end().b, false, 0, 87},
      {"no end mark", ListBytes().u32(1).name("Service").text("S").u32(5).b, false, 0, 13},
      {"text without terminator", ListBytes().u32(1).name("Service").u32(0x00010003).u32(2).u32(0x41).end().b, false, 0,
       13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A size of its own lets a case claim less than the buffer holds.
    DWORD size = c.size ? c.size : (DWORD)c.list.size();
    EXPECT_EQ(fn_->ResourceControl(id_, CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES,
                                   c.null ? nullptr : const_cast<uint8_t*>(c.list.data()), size, nullptr, 0, nullptr),
              c.result);
  }
  // A validate stores nothing.
  EXPECT_EQ(param("ServerKey"), u"<none>");
}

TEST_F(QuorixTest, SetStoresTheListAndTellsWhenItTakesEffectLater) {
  fullSetUp();
  open();
  auto list = ListBytes().u32(2).name("ServerKey").text("SRV2").end().name("ConsoleLogFile").text("D:\\c.log").end().b;
  EXPECT_EQ(fn_->ResourceControl(id_, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list.data(), (DWORD)list.size(), nullptr,
                                 0, nullptr),
            0u);
  EXPECT_EQ(param("ServerKey"), u"SRV2");
  EXPECT_EQ(param("ConsoleLogFile"), u"D:\\c.log");
  // A property that is not in the list keeps its stored value.
  EXPECT_EQ(param("Service"), u"QvtSrv");
  // A list that fails the check stores nothing.
  auto bad = ListBytes().u32(2).name("ServerKey").text("SRV9").end().name("Service").number(1).end().b;
  EXPECT_EQ(fn_->ResourceControl(id_, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, bad.data(), (DWORD)bad.size(), nullptr,
                                 0, nullptr),
            87u);
  EXPECT_EQ(param("ServerKey"), u"SRV2");

  // Back to the key for which the registry entry exists and from which mapName builds the name.
  setParam("ServerKey", kKey);
  RESOURCE_STATUS st{};
  ASSERT_EQ(onlineAndWait(&st), (DWORD)ERROR_IO_PENDING);
  ASSERT_EQ(st.ResourceState, (DWORD)ClusterResourceOnline);
  std::string map = mapName();
  auto again = ListBytes().u32(1).name("ServerKey").text("NEW").end().b;
  EXPECT_EQ(fn_->ResourceControl(id_, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, again.data(), (DWORD)again.size(),
                                 nullptr, 0, nullptr),
            5024u);
  EXPECT_EQ(param("ServerKey"), u"NEW");
  // The running server keeps the arguments it was started with.
  EXPECT_EQ(hostServiceStartArgs(kService), (std::vector<std::string>{"-k", "SRV1", "-c", map}));
  // The get reads the stored values.
  uint8_t out[512];
  DWORD returned = 0;
  ASSERT_EQ(fn_->ResourceControl(id_, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0, out, sizeof out, &returned),
            0u);
  auto newBytes = wideBytes("NEW");
  // The search for the wide text, terminator included, spares the test from working out where in
  // the list the value stands.
  EXPECT_NE(std::search(out, out + returned, newBytes.begin(), newBytes.end()), out + returned);
}

TEST_F(QuorixTest, OtherControlCodesAreInvalidFunctions) {
  open();
  // Starts at a value the library would not return, so the zero afterwards must have been written
  // by the call.
  DWORD returned = 99;
  EXPECT_EQ(fn_->ResourceControl(id_, CLUSCTL_RESOURCE_UNKNOWN, nullptr, 0, nullptr, 0, &returned), 0u);
  EXPECT_EQ(returned, 0u);
  returned = 99;
  EXPECT_EQ(fn_->ResourceTypeControl(nullptr, CLUSCTL_RESOURCE_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, &returned), 0u);
  EXPECT_EQ(returned, 0u);
  // Each of these has to end in the default branch with ERROR_INVALID_FUNCTION, which is 1, even
  // on an open resource with a usable buffer.
  for (DWORD code : {0x01000085u, 0x02000081u, 0x01000001u, 0u, 0x01400087u}) {
    SCOPED_TRACE(code);
    uint8_t out[64];
    EXPECT_EQ(fn_->ResourceControl(id_, code, nullptr, 0, out, sizeof out, &returned), 1u);
  }
  for (DWORD code : {0x02000081u, 0x01000079u, 0x02000089u}) {
    SCOPED_TRACE(code);
    uint8_t out[128];
    EXPECT_EQ(fn_->ResourceTypeControl(u"QVT Server", code, nullptr, 0, out, sizeof out, &returned), 1u);
  }
}

}  // namespace
