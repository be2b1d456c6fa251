// The service utility library: loaded by name, imported by ordinal, its
// records at their byte offsets, services made on the host's service
// manager, the node password kept encrypted, progress, faults and the log.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <map>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "hostfixture.h"
#include "orva/bxmutilhost.h"
#include "orva/host.h"
#include "orvawin.h"
#include "win/winbxmutil.h"

namespace {

using orva::test::readFile;

// The part of a progress report that the tests compare: its type, its level and the first
// parameter.
struct Reported {
  int type, level;
  uint32_t p1;
};
std::vector<Reported> gReports;
// Passed to install, update and load as their callback. Reports pile up in gReports until a test
// or SetUp clears them, so a test that counts them clears the list first.
void progress(int type, int level, uint32_t p1, uint32_t, uint32_t, uint32_t, uint32_t) {
  gReports.push_back({type, level, p1});
}
void nothing() {}

// Loads the library for each test and fetches its functions by ordinal into members, so that tests
// call them like plain functions. SetUp also resets the value set and opens a session; a test adds
// its own services and values on top of that.
class Bxmutil : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    gReports.clear();
    lib_ = LoadLibraryA("bxmutil.dll");
    ASSERT_NE(lib_, nullptr);
    reset = fn<BXMU_RESET_FN>(107);
    open = fn<BXMU_OPEN_FN>(18);
    env = fn<BXMU_RECORD_FN>(71);
    target = fn<BXMU_RECORD_FN>(72);
    close = fn<BXMU_CLOSE_FN>(23);
    set = fn<BXMU_SET_VALUE_FN>(105);
    has = fn<BXMU_HAS_VALUE_FN>(101);
    get = fn<BXMU_GET_VALUE_FN>(106);
    select = fn<BXMU_SELECT_TYPE_FN>(81);
    install = fn<BXMU_APPLY_FN>(19);
    update = fn<BXMU_APPLY_FN>(20);
    needsStop = fn<BXMU_NEEDS_STOP_FN>(46);
    stop = fn<BXMU_STOP_FN>(45);
    remove = fn<BXMU_DELETE_FN>(41);
    account = fn<BXMU_SET_ACCOUNT_FN>(47);
    openSvc = fn<BXMU_OPEN_SERVICE_FN>(24);
    query = fn<BXMU_QUERY_FN>(43);
    load = fn<BXMU_LOAD_FN>(21);
    enumerate = fn<BXMU_ENUM_FN>(17);
    nodePw = fn<BXMU_NODE_PASSWORD_FN>(29);
    installed = fn<BXMU_INSTALLED_FN>(48);
    regOpen = fn<BXMU_REG_OPEN_FN>(2);
    regValue = fn<BXMU_REG_VALUE_FN>(5);
    ntAvailable = fn<BXMU_NT_AVAILABLE_FN>(120);
    // The value set is emptied before the session is opened. The call log is cleared after both,
    // so that it holds only what the test itself calls.
    ASSERT_EQ(reset(), 1);
    ASSERT_EQ(open(&nothing, &nothing), 1);
    hostBxmutilClearCalls();
  }
  void TearDown() override {
    // Stops the services that a test started, so that no service process outlives it even if an
    // ASSERT ended the test early. A service already stopped or removed is passed over.
    for (const std::string& n : running_) {
      SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
      SC_HANDLE h = m ? OpenServiceA(m, n.c_str(), SERVICE_ALL_ACCESS) : nullptr;
      SERVICE_STATUS s;
      if (h && QueryServiceStatus(h, &s) && s.dwCurrentState != SERVICE_STOPPED) ControlService(h, SERVICE_CONTROL_STOP, &s);
      if (h) CloseServiceHandle(h);
      if (m) CloseServiceHandle(m);
    }
    if (lib_) FreeLibrary(lib_);
    HostTest::TearDown();
  }
  template <class F>
  F fn(int ordinal) {
    // A missing ordinal is reported with its number, but SetUp goes on with a null pointer.
    FARPROC p = GetProcAddress(lib_, MAKEINTRESOURCEA(ordinal));
    EXPECT_NE(p, nullptr) << ordinal;
    return reinterpret_cast<F>(p);
  }
  // Installs a service of the type from a fresh value set.
  int installAs(int type, const char* name, std::vector<std::pair<int, const char*>> values = {}) {
    // Runs the calls in the order an install needs: empty the set, store the name as value 0, add
    // the other values, select the type, install. Returns what install returns, 1 for success; the
    // reasons for a failure arrive in gReports.
    reset();
    set(0, name);
    for (auto& [id, v] : values) set(id, v);
    select((unsigned short)type);
    return install(type, &progress);
  }
  static DWORD regDword(const std::string& key, const char* value) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return 0xFFFFFFFF;
    DWORD type = 0, v = 0xFFFFFFFF, size = sizeof v;
    // The result is not checked because `v` already holds the answer for a missing value,
    // 0xFFFFFFFF. A missing key gives the same, so neither can be mistaken for a real 0 or 3.
    RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    RegCloseKey(k);
    return v;
  }

  HMODULE lib_ = nullptr;
  std::vector<std::string> running_;
  BXMU_RESET_FN reset;
  BXMU_OPEN_FN open;
  BXMU_RECORD_FN env, target;
  BXMU_CLOSE_FN close;
  BXMU_SET_VALUE_FN set;
  BXMU_HAS_VALUE_FN has;
  BXMU_GET_VALUE_FN get;
  BXMU_SELECT_TYPE_FN select;
  BXMU_APPLY_FN install, update;
  BXMU_NEEDS_STOP_FN needsStop;
  BXMU_STOP_FN stop;
  BXMU_DELETE_FN remove;
  BXMU_SET_ACCOUNT_FN account;
  BXMU_OPEN_SERVICE_FN openSvc;
  BXMU_QUERY_FN query;
  BXMU_LOAD_FN load;
  BXMU_ENUM_FN enumerate;
  BXMU_NODE_PASSWORD_FN nodePw;
  BXMU_INSTALLED_FN installed;
  BXMU_REG_OPEN_FN regOpen;
  BXMU_REG_VALUE_FN regValue;
  BXMU_NT_AVAILABLE_FN ntAvailable;
};

// Ends in a backslash so that a service name can be added directly.
const std::string kSvc = "SYSTEM\\CurrentControlSet\\Services\\";

TEST_F(Bxmutil, RecordsHoldTheirFieldsAtTheirOffsets) {
  hostBxmutilSetDomain("corp");
  unsigned char* e = env();
  unsigned char* t = target();
  ASSERT_NE(e, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(open(&nothing, &nothing), 1);  // the session reads the domain again
  // The records are plain byte blocks whose fields are found by offset: the machine name at 3485
  // and the domain at 6039. A change in the layout breaks these checks.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(e) + 3485), hostComputerName());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(e) + 6039), "corp");
  uint32_t local, bound;
  // Copied out byte by byte with memcpy, which needs no alignment and no struct type for the
  // record.
  memcpy(&local, t + 0, 4);
  memcpy(&bound, t + 8, 4);
  EXPECT_EQ(local, 1u);
  EXPECT_EQ(bound, 20u);

  // Another machine: word 0 cleared and its name at 80 reach the machine field.
  memset(t, 0, 4);
  strcpy(reinterpret_cast<char*>(t) + 80, "FARAWAY");
  ASSERT_EQ(open(&nothing, &nothing), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(e) + 3485, "FARAWAY");
  // installAs resets the value set first, yet the install is still refused, so the other machine's
  // name is not part of what a reset clears.
  EXPECT_EQ(installAs(0, "Sched"), 0);
  ASSERT_FALSE(gReports.empty());
  EXPECT_EQ(gReports.back().type, 22);
  EXPECT_EQ(gReports.back().p1, (uint32_t)BXMU_ERR_MACHINE);
  // State 1 is SERVICE_STOPPED, the state expected here after the refused install.
  EXPECT_EQ(hostServiceStatus("Sched").state, 1u);
}

TEST_F(Bxmutil, InstallMakesAServiceOfTheManager) {
  // Sets the program that type 0 services run; it has to come before the install, which writes it
  // to ImagePath.
  hostBxmutilSetProgram(0, "C:\\ORVA\\baclient\\nightkeep.exe");
  ASSERT_EQ(installAs(0, "Nightly Scheduler",
                      {{4, "NODE1"}, {5, "nodepw"}, {12, "NO"}, {21, "C:\\logs\\sched.log"}, {23, ".\\svc"},
                       {24, "acctpw"}, {28, ""}}),
            1);
  std::string key = kSvc + "Nightly Scheduler";
  EXPECT_EQ(orva::test::hklmText(key, "ImagePath"), "C:\\ORVA\\baclient\\nightkeep.exe");
  // Value 12 was "NO", which gives start type 3, start on demand.
  EXPECT_EQ(regDword(key, "Start"), 3u);
  EXPECT_EQ(regDword(key, "ClientServiceType"), 0u);
  EXPECT_EQ(orva::test::hklmText(key, "ObjectName"), ".\\svc");
  EXPECT_EQ(orva::test::hklmText(key + "\\Parameters", "4"), "NODE1");
  EXPECT_EQ(orva::test::hklmText(key + "\\Parameters", "21"), "C:\\logs\\sched.log");
  EXPECT_EQ(orva::test::hklmText(key + "\\Parameters", "28"), "");
  // Passwords stay out of the registry and out of the log.
  EXPECT_EQ(orva::test::hklmText(key + "\\Parameters", "5"), "<none>");
  EXPECT_EQ(orva::test::hklmText(key + "\\Parameters", "24"), "<none>");
  for (const BxmutilCall& c : hostBxmutilCalls())
    for (const std::string& a : c.args) {
      EXPECT_EQ(a.find("nodepw"), std::string::npos);
      EXPECT_EQ(a.find("acctpw"), std::string::npos);
    }
  // The node password is kept, encrypted.
  std::string pw;
  // The node was given as "NODE1" and is asked for as "node1", so the lookup ignores case.
  ASSERT_TRUE(hostBxmutilNodePassword("node1", &pw));
  EXPECT_EQ(pw, "nodepw");
  std::string file = readFile(hostPath("bxmutil.pwd"));
  // Without this check the search below would also pass on a missing or empty file.
  EXPECT_FALSE(file.empty());
  EXPECT_EQ(file.find("nodepw"), std::string::npos);

  // A second install of that name reports "already installed".
  gReports.clear();
  EXPECT_EQ(installAs(0, "Nightly Scheduler"), 0);
  ASSERT_EQ(gReports.size(), 1u);
  EXPECT_EQ(gReports[0].type, 12);
  EXPECT_EQ(gReports[0].p1, (uint32_t)BXMU_ERR_EXISTS);
}

TEST_F(Bxmutil, QueryLoadAndNodePasswordReadWhatInstallKept) {
  ASSERT_EQ(installAs(1, "QVT Client Acceptor", {{4, "N2"}, {5, "secret2"}, {31, "1581"}, {23, "CORP\\svc"}}), 1);
  // Empties the set, so the values checked further down must have come from the installed service
  // through load.
  reset();
  int start = -1, state = -1, status = -1;
  char acct[512], buf[1024];
  ASSERT_EQ(query("", "QVT Client Acceptor", &start, &state, acct, buf, &status), 1);
  // No value 12 was given this time, and the service of type 1 starts automatically, which is 2.
  EXPECT_EQ(start, 2);
  EXPECT_EQ(state, (int)SERVICE_STOPPED);
  EXPECT_STREQ(acct, "CORP\\svc");
  EXPECT_EQ(status, 0);
  BXMU_HANDLE h = nullptr;
  ASSERT_EQ(openSvc("QVT Client Acceptor", &h, buf), 1);
  ASSERT_EQ(load(1, h, &progress), 1);
  EXPECT_EQ(has(31), 1);
  // The password was never written to the service's parameters, so load cannot bring it back. It
  // comes from nodePw instead.
  EXPECT_EQ(has(5), 0);
  ASSERT_EQ(get(31, buf), 1);
  EXPECT_STREQ(buf, "1581");
  // Load also fills in the record returned by env(), where the program's path stands at offset
  // 255.
  EXPECT_STREQ(reinterpret_cast<char*>(env()) + 255, "C:\\ORVA\\baclient\\morlic.exe");
  char pw[255];
  // Takes the node from the current set, here "N2" as load restored it.
  ASSERT_EQ(nodePw(pw, &status), 1);
  EXPECT_STREQ(pw, "secret2");
  // Without a node in the set there is no password to give.
  reset();
  EXPECT_EQ(nodePw(pw, &status), 0);
  EXPECT_EQ(status, BXMU_ERR_NO_PASSWORD);
  // The buffer still held "secret2", so this shows that a failure wipes the old password from it.
  EXPECT_STREQ(pw, "");
  // An unknown service.
  EXPECT_EQ(openSvc("Nope", &h, buf), 0);
  // The handle was valid from the earlier open; a failed open sets it back to null.
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(query("", "Nope", &start, &state, acct, buf, &status), 0);
  EXPECT_EQ(status, BXMU_ERR_NOT_FOUND);
}

TEST_F(Bxmutil, UpdateAndAccountChangeAnInstalledService) {
  ASSERT_EQ(installAs(0, "Sched", {{12, "YES"}, {21, "a.log"}}), 1);
  reset();
  set(0, "Sched");
  set(12, "NO");
  set(21, "b.log");
  select(0);
  char buf[1024];
  int status = -1;
  // The account is changed first and the update follows. The checks below show that the update
  // keeps the new account while it changes the start type and the log name.
  ASSERT_EQ(account(hostComputerName().c_str(), env(), "CORP\\svc", "pw", buf, &status), 1);
  ASSERT_EQ(update(0, &progress), 1);
  EXPECT_EQ(regDword(kSvc + "Sched", "Start"), 3u);
  EXPECT_EQ(orva::test::hklmText(kSvc + "Sched", "ObjectName"), "CORP\\svc");
  EXPECT_EQ(orva::test::hklmText(kSvc + "Sched\\Parameters", "21"), "b.log");
  // The log keeps the account and hides its password.
  auto calls = hostBxmutilCalls();
  auto it = std::find_if(calls.begin(), calls.end(), [](const BxmutilCall& c) { return c.ordinal == 47; });
  ASSERT_NE(it, calls.end());
  // Each argument is logged as text. The record from env() appears as "env", the output pointers
  // as "ptr", and the password is replaced.
  EXPECT_EQ(it->args, (std::vector<std::string>{hostComputerName(), "env", "CORP\\svc", "(secret)", "ptr", "ptr"}));
  // Update of another type, or of a missing service, fails with a report.
  gReports.clear();
  select(1);
  // "Sched" is of type 0, so an update as type 1 does not find it. A failed update reports type
  // 25, where a failed install reports type 22.
  EXPECT_EQ(update(1, &progress), 0);
  ASSERT_EQ(gReports.size(), 1u);
  EXPECT_EQ(gReports[0].type, 25);
  EXPECT_EQ(gReports[0].p1, (uint32_t)BXMU_ERR_NOT_FOUND);
}

TEST_F(Bxmutil, RemoveStopsARunningServiceFirst) {
  std::string prog = ORVA_TEST_SVCPROG;
  // Splits the path of the test's service program at its last slash. For "/b/svc", drive P becomes
  // "/b" and the service gets "P:\\svc.exe".
  ASSERT_TRUE(hostMapDrive('P', prog.substr(0, prog.rfind('/'))));
  hostBxmutilSetProgram(0, ("P:\\" + prog.substr(prog.rfind('/') + 1) + ".exe").c_str());
  ASSERT_EQ(installAs(0, "Runner"), 1);
  // Noted before the start, so that TearDown stops the service even if one of the checks below
  // ends the test.
  running_.push_back("Runner");
  char buf[1024];
  int status = -1;
  // Installed but not yet started, so there is nothing to stop.
  EXPECT_EQ(needsStop("", "Runner", buf, &status), 0);
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE h = OpenServiceA(m, "Runner", SERVICE_ALL_ACCESS);
  ASSERT_TRUE(StartServiceA(h, 0, nullptr));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The start is only a request, so this waits up to 10 s for the running state. The steady clock
  // is not moved by changes to the system time.
  while (hostServiceStatus("Runner").state != SERVICE_RUNNING && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(hostServiceStatus("Runner").state, (unsigned)SERVICE_RUNNING);
  // Both handles are closed before the removal, because a deleted service stays in the manager
  // while a handle to it is open.
  CloseServiceHandle(h);
  CloseServiceHandle(m);
  EXPECT_EQ(needsStop("", "Runner", buf, &status), 1);
  ASSERT_EQ(stop("", "Runner", &nothing, buf, &status), 1);
  // Checked without waiting, so stop must return only after the service has really stopped.
  EXPECT_EQ(hostServiceStatus("Runner").state, (unsigned)SERVICE_STOPPED);
  ASSERT_EQ(remove("", "Runner", buf, &status), 1);
  EXPECT_EQ(orva::test::hklmText(kSvc + "Runner", "ImagePath"), "<no key>");
  EXPECT_EQ(remove("", "Runner", buf, &status), 0);
  EXPECT_EQ(status, BXMU_ERR_NOT_FOUND);
}

TEST_F(Bxmutil, EnumerationListsClientServicesWithinItsBound) {
  ASSERT_EQ(installAs(0, "S1"), 1);
  ASSERT_EQ(installAs(1, "QVT Client Acceptor"), 1);
  ASSERT_EQ(installAs(2, "QVT Remote Client Agent"), 1);
  // A service that is not the client's is not listed.
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE o = CreateServiceA(m, "Other", "Other", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, 3, 1, "C:\\x.exe",
                               nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(o, nullptr);
  CloseServiceHandle(o);
  CloseServiceHandle(m);
  // The filler 0xEE makes any byte that the call writes visible later.
  std::vector<unsigned char> entries(BXMU_ENTRY_SIZE * 20, 0xEE);
  int count = -1;
  char buf[1024];
  ASSERT_EQ(enumerate(20, entries.data(), &count, buf), 1);
  ASSERT_EQ(count, 3);
  std::map<std::string, uint32_t> seen;
  for (int i = 0; i < count; ++i) {
    // Entries follow each other at 616 bytes, with the type in the first word and the name at
    // offset 104. The map sorts by name, so the order of the listing does not matter.
    uint32_t t;
    memcpy(&t, entries.data() + i * 616, 4);
    seen[reinterpret_cast<char*>(entries.data() + i * 616 + 104)] = t;
  }
  EXPECT_EQ(seen, (std::map<std::string, uint32_t>{{"S1", 0}, {"QVT Client Acceptor", 1}, {"QVT Remote Client Agent", 2}}));
  // A bound of 2 fills two entries and leaves the third untouched.
  std::fill(entries.begin(), entries.end(), 0xEE);
  ASSERT_EQ(enumerate(2, entries.data(), &count, buf), 1);
  EXPECT_EQ(count, 2);
  // Offset 1232 is the start of the third entry; its type and name must still hold the filler.
  EXPECT_EQ(entries[2 * 616], 0xEE);
  EXPECT_EQ(entries[2 * 616 + 104], 0xEE);
}

TEST_F(Bxmutil, ClusterAndRegistryLookups) {
  char buf[255];
  int status = -1;
  EXPECT_EQ(installed(hostComputerName().c_str(), "clussvc", buf, &status), 0);
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE c = CreateServiceA(m, "ClusSvc", "Cluster", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, 2, 1,
                               "C:\\clus.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  CloseServiceHandle(c);
  CloseServiceHandle(m);
  // The service was made as "ClusSvc" and is found as "clussvc", so case is ignored.
  EXPECT_EQ(installed(hostComputerName().c_str(), "clussvc", buf, &status), 1);

  const char* folders = "software\\microsoft\\windows\\currentversion\\explorer\\shell folders";
  HKEY w = nullptr;
  DWORD disp = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, folders, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &w, &disp), 0);
  const char start[] = "C:\\Start Menu\\Startup";
  // sizeof counts the terminator, which a REG_SZ value should include.
  RegSetValueExA(w, "startup", 0, REG_SZ, reinterpret_cast<const BYTE*>(start), sizeof start);
  RegCloseKey(w);
  HKEY k = nullptr;
  ASSERT_EQ(regOpen(HKEY_CURRENT_USER, folders, &k, &status), 1);
  EXPECT_EQ(status, 0);
  char value[1024];
  int type = 0, size = 0;
  ASSERT_EQ(regValue(k, "startup", value, &type, &size, &status), 1);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(value, start);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(regValue(k, "missing", value, &type, &size, &status), 0);
  // The Windows error code comes back through `status`, while the return value only says that the
  // call failed.
  EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
  EXPECT_EQ(regOpen(HKEY_CURRENT_USER, "software\\nothing here", &k, &status), 0);
  EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
}

TEST_F(Bxmutil, FaultsQueuedReportsAndTheLog) {
  // Faults are addressed by ordinal: the next call of 19, which is install, fails with code 17,
  // and only that one.
  hostFaultSet("bxmutil#19", 17, 1);
  BxmutilReport r;
  r.type = 13;
  r.level = 2;
  r.p[0] = 7;
  hostBxmutilQueueReport(19, r);
  // Clears the log so that the list of ordinals below is exactly the four calls of installAs:
  // reset, set, select and install.
  hostBxmutilClearCalls();
  EXPECT_EQ(installAs(0, "Sched"), 0);
  // The queued report is delivered first, then install's own report of type 22 with the injected
  // code.
  ASSERT_EQ(gReports.size(), 2u);
  EXPECT_EQ(gReports[0].type, 13);
  EXPECT_EQ(gReports[0].level, 2);
  EXPECT_EQ(gReports[0].p1, 7u);
  EXPECT_EQ(gReports[1].type, 22);
  EXPECT_EQ(gReports[1].p1, 17u);
  EXPECT_EQ(hostBxmutilOrdinals(), (std::vector<int>{107, 105, 81, 19}));
  auto calls = hostBxmutilCalls();
  // Entry 0 is the reset, so entry 1 is the stored name; numbers are logged as text.
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"0", "Sched"}));
  EXPECT_EQ(calls[2].args, (std::vector<std::string>{"0"}));
  // The fault was for one call.
  gReports.clear();
  EXPECT_EQ(installAs(0, "Sched"), 1);
  EXPECT_TRUE(gReports.empty());
  // A status out carries the injected code.
  hostFaultSet("bxmutil#41", 44, 1);
  char buf[1024];
  int status = -1;
  EXPECT_EQ(remove("", "Sched", buf, &status), 0);
  EXPECT_EQ(status, 44);
  // open has no status argument, so its injected failure shows only in the return value.
  hostFaultSet("bxmutil#18", 1, 1);
  EXPECT_EQ(open(&nothing, &nothing), 0);
}

TEST_F(Bxmutil, ServiceControlOnlyOnNt) {
  EXPECT_EQ(ntAvailable(), 1);
  // The library stays loaded, so the answer must follow the system that is set at the time of the
  // call.
  ASSERT_TRUE(hostSetOs("98", nullptr));
  EXPECT_EQ(ntAvailable(), 0);
  ASSERT_TRUE(hostSetOs("2000", nullptr));
  EXPECT_EQ(ntAvailable(), 1);
}

TEST_F(Bxmutil, ValueSetAndReset) {
  EXPECT_EQ(has(4), 0);
  ASSERT_EQ(set(4, "N"), 1);
  EXPECT_EQ(has(4), 1);
  std::string longText(2000, 'x');
  ASSERT_EQ(set(2, longText.c_str()), 1);
  // Longer than the 1,024 bytes a value may take and filled with "#", so that a write past the
  // limit would show at index 1024.
  std::vector<char> buf(1100, '#');
  ASSERT_EQ(get(2, buf.data()), 1);
  EXPECT_EQ(strlen(buf.data()), 1023u);  // bounded by the 1,024-byte buffer
  EXPECT_EQ(buf[1024], '#');
  // Type 3 is refused; the services installed in these tests are of types 0, 1 and 2.
  EXPECT_EQ(select(3), 0);
  ASSERT_EQ(reset(), 1);
  EXPECT_EQ(has(4), 0);
  EXPECT_TRUE(hostBxmutilValues().empty());
}

}  // namespace
