/*
 * Checks the simulated system's answers about its version, the process token, privileges, accounts
 * and its own directory. The tests turn host settings such as the operating system, administrator
 * rights, service mode and withheld privileges, then ask through the Win32 calls and compare.
 * Those settings are shared by the whole process, so the fixture puts them back after each test.
 * Privileges are read in two ways, through the token calls and through the layer's own check, and
 * one test holds the two together.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "hostfixture.h"
#include "kobject.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

class System : public orva::test::HostTest {
 protected:
  // Runs after a failed assertion too, so a broken test does not leak its settings into the next
  // one. Of the privileges just SeBackupPrivilege is given back here; a test that withholds
  // another must restore it itself.
  void TearDown() override {
    hostSetOs("nt4", "workstation");
    hostSetServiceMode(false);
    hostSetAdmin(true);
    hostDenyPrivilege("SeBackupPrivilege", false);
    HostTest::TearDown();
  }
  // Sets one privilege's attributes in the process token; attr 0 disables it. Returns true when
  // the token really took the change.
  static bool enable(const char* name, DWORD attr = SE_PRIVILEGE_ENABLED) {
    HANDLE t;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &t)) return false;
    TOKEN_PRIVILEGES tp{1, {{{0, 0}, attr}}};
    LookupPrivilegeValueA(nullptr, name, &tp.Privileges[0].Luid);
    AdjustTokenPrivileges(t, FALSE, &tp, 0, nullptr, nullptr);
    // AdjustTokenPrivileges succeeds even when the token lacks the privilege and tells so through
    // the last error, ERROR_NOT_ALL_ASSIGNED. The error is read before CloseHandle, which could
    // change it.
    bool ok = GetLastError() == ERROR_SUCCESS;
    CloseHandle(t);
    return ok;
  }
};

TEST_F(System, Personalities) {
  struct Case {
    const char* os;
    const char* product;
    DWORD major, minor, platform;
    // Whether GetVersionExA takes the larger OSVERSIONINFOEXA. Where it does not, productType is
    // unused and stays 0.
    bool extended;
    BYTE productType;
  } cases[] = {
      {"nt4", "workstation", 4, 0, VER_PLATFORM_WIN32_NT, false, 0},
      {"2000", "workstation", 5, 0, VER_PLATFORM_WIN32_NT, true, VER_NT_WORKSTATION},
      {"2000", "dc", 5, 0, VER_PLATFORM_WIN32_NT, true, VER_NT_DOMAIN_CONTROLLER},
      {"2000", "server", 5, 0, VER_PLATFORM_WIN32_NT, true, VER_NT_SERVER},
      {"95", "workstation", 4, 0, VER_PLATFORM_WIN32_WINDOWS, false, 0},
      {"98", "workstation", 4, 10, VER_PLATFORM_WIN32_WINDOWS, false, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " " + c.product);
    hostSetOs(c.os, c.product);
    DWORD v = GetVersion();
    // GetVersion packs its answer: major in the low byte, minor in the next, and the top bit set
    // on the Windows 95 family. For "98" the low word is 0x0A04, giving 4 and 10.
    EXPECT_EQ(v & 0xFF, c.major);
    EXPECT_EQ((v >> 8) & 0xFF, c.minor);
    EXPECT_EQ((v & 0x80000000u) != 0, c.platform == VER_PLATFORM_WIN32_WINDOWS);
    OSVERSIONINFOEXA x{};
    x.dwOSVersionInfoSize = sizeof x;
    EXPECT_EQ(sizeof x, 156u);
    // The size field tells the call which structure it was given. Systems without the extended
    // form must refuse 156 bytes, not fill part of it.
    ASSERT_EQ(GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&x)) != FALSE, c.extended);
    if (c.extended) {
      EXPECT_EQ(x.wProductType, c.productType);
    }
    OSVERSIONINFOA o{};
    o.dwOSVersionInfoSize = sizeof o;
    // The smaller structure must work on each system in the table, including those that have just
    // refused the larger one.
    ASSERT_TRUE(GetVersionExA(&o));
    EXPECT_EQ(o.dwPlatformId, c.platform);
    EXPECT_EQ(o.dwMajorVersion, c.major);
  }
}

TEST_F(System, TokenGroupsFollowServiceAndAdmin) {
  // Opens the token anew on each call, so the answer follows the host settings of that moment. The
  // first query has no buffer and must fail while giving the size for the second.
  auto groupsHave = [](DWORD rid) {
    HANDLE t;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t);
    DWORD need = 0;
    EXPECT_FALSE(GetTokenInformation(t, TokenGroups, nullptr, 0, &need));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    std::string buf(need, '\0');
    EXPECT_TRUE(GetTokenInformation(t, TokenGroups, buf.data(), need, &need));
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID want;
    // Two subauthorities, 32 and rid, build S-1-5-32-rid: 544 is Administrators and 545 is Users.
    AllocateAndInitializeSid(&nt, 2, 32, rid, 0, 0, 0, 0, 0, 0, &want);
    auto* g = reinterpret_cast<TOKEN_GROUPS*>(buf.data());
    bool found = false;
    for (DWORD i = 0; i < g->GroupCount; ++i) found = found || EqualSid(g->Groups[i].Sid, want);
    FreeSid(want);
    CloseHandle(t);
    return found;
  };
  EXPECT_TRUE(groupsHave(544));
  hostSetAdmin(false);
  // Losing administrator rights takes away group 544 but leaves 545.
  EXPECT_FALSE(groupsHave(544));
  EXPECT_TRUE(groupsHave(545));
  hostSetServiceMode(true);
  HANDLE t;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t);
  char buf[256];
  DWORD n = 0;
  // The SID lies inside buf behind the structure and User.Sid points to it, so buf must stay alive
  // while the SID is used.
  ASSERT_TRUE(GetTokenInformation(t, TokenUser, buf, sizeof buf, &n));
  LPSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text));
  EXPECT_STREQ(text, "S-1-5-18") << "a service runs as LocalSystem";
  LocalFree(text);
  CloseHandle(t);
  char user[64];
  DWORD un = sizeof user;
  ASSERT_TRUE(GetUserNameA(user, &un));
  // The user name has to change together with the token's SID; service mode alone switches both.
  EXPECT_STREQ(user, "SYSTEM");
}

TEST_F(System, PrivilegesAdjustAndDeny) {
  LUID luid;
  EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &luid));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_SUCH_PRIVILEGE);
  EXPECT_TRUE(enable(SE_BACKUP_NAME));
  hostDenyPrivilege(SE_BACKUP_NAME, true);
  EXPECT_FALSE(enable(SE_BACKUP_NAME)) << "ERROR_NOT_ALL_ASSIGNED for a withheld privilege";
  // The shutdown privilege is not enabled yet, so this refusal must be tested before the enable
  // below.
  EXPECT_EQ(ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0), FALSE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_TRUE(enable(SE_SHUTDOWN_NAME));
  EXPECT_TRUE(ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0));
  auto reqs = hostShutdownRequests();
  // Guards the back() that follows, which is undefined on an empty list.
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back(), (unsigned)(EWX_REBOOT | EWX_FORCE));
}

// The token's answer the long way, as a caller outside the layer reads it.
bool tokenSays(const char* name) {
  HANDLE tok = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok)) return false;
  DWORD need = 0;
  GetTokenInformation(tok, TokenPrivileges, nullptr, 0, &need);
  // At least one byte, so the buffer is not empty even when the sizing call gave no size.
  std::vector<BYTE> buf(need ? need : 1);
  LUID luid{};
  bool on = false;
  if (need && GetTokenInformation(tok, TokenPrivileges, buf.data(), need, &need) &&
      LookupPrivilegeValueA(nullptr, name, &luid)) {
    auto* tp = reinterpret_cast<TOKEN_PRIVILEGES*>(buf.data());
    // A LUID is matched on both halves. A privilege the token does not hold matches no entry and
    // leaves the answer false.
    for (DWORD i = 0; i < tp->PrivilegeCount; ++i)
      if (tp->Privileges[i].Luid.LowPart == luid.LowPart && tp->Privileges[i].Luid.HighPart == luid.HighPart)
        on = (tp->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0;
  }
  CloseHandle(tok);
  return on;
}

// The layer's own privilege check says what the token says, in every state
// the token can be put in, and meets the same fault points.
TEST_F(System, ThePrivilegeCheckAgreesWithTheToken) {
  struct Case {
    const char* what;
    // A plain function pointer: the lambdas below capture nothing, and enable is static, so they
    // need no fixture object.
    void (*set)();
    bool securityOn;
  };
  const Case cases[] = {
      {"nothing enabled", [] {}, false},
      {"enabled", [] { enable(SE_SECURITY_NAME); }, true},
      {"enabled, then disabled", [] { enable(SE_SECURITY_NAME); enable(SE_SECURITY_NAME, 0); }, false},
      {"enabled, then withheld", [] { enable(SE_SECURITY_NAME); hostDenyPrivilege(SE_SECURITY_NAME, true); }, false},
      {"enabled, then not an administrator", [] { enable(SE_SECURITY_NAME); hostSetAdmin(false); }, false},
      {"a service that is not an administrator", [] { hostSetAdmin(false); hostSetServiceMode(true); enable(SE_SECURITY_NAME); }, true},
      {"all disabled", [] {
         enable(SE_SECURITY_NAME);
         HANDLE t;
         OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &t);
         // TRUE disables all privileges at once and makes the call ignore the list, which is why
         // it may be null.
         AdjustTokenPrivileges(t, TRUE, nullptr, 0, nullptr, nullptr);
         CloseHandle(t);
       }, false},
  };
  // The lower-case spelling and the unknown name are there for agreement: whatever the token calls
  // make of them, the layer's check must say the same.
  const char* names[] = {SE_SECURITY_NAME, "sesecurityprivilege", SE_RESTORE_NAME, SE_BACKUP_NAME, "SeNoSuchPrivilege"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the same state. Rights are restored before the privileges are
    // disabled, since a withheld privilege cannot be adjusted.
    hostSetAdmin(true);
    hostSetServiceMode(false);
    hostDenyPrivilege(SE_SECURITY_NAME, false);
    enable(SE_SECURITY_NAME, 0);
    enable(SE_RESTORE_NAME, 0);
    c.set();
    EXPECT_EQ(orva::k::privilegeEnabled(SE_SECURITY_NAME), c.securityOn);
    for (const char* n : names) EXPECT_EQ(orva::k::privilegeEnabled(n), tokenSays(n)) << n;
  }
  hostDenyPrivilege(SE_SECURITY_NAME, false);
  hostSetAdmin(true);
  hostSetServiceMode(false);
  // A fault in either call the check stands for makes it fail once.
  enable(SE_SECURITY_NAME);
  for (const char* call : {"OpenProcessToken", "LookupPrivilegeValue"}) {
    SCOPED_TRACE(call);
    hostFaultSet(call, ERROR_ACCESS_DENIED, 1);
    EXPECT_FALSE(orva::k::privilegeEnabled(SE_SECURITY_NAME));
    // The second check succeeds without enabling again: the fault lasts for one call and the
    // failed answer is not kept.
    EXPECT_TRUE(orva::k::privilegeEnabled(SE_SECURITY_NAME));
  }
  DWORD need = 0;
  hostFaultSet("OpenProcessToken", ERROR_ACCESS_DENIED, 1);
  // Reading a SACL needs SE_SECURITY_NAME, enabled above. The fault hits the privilege check
  // inside this call and shows up as a privilege not held, not as access denied.
  EXPECT_FALSE(GetFileSecurityA("C:\\", SACL_SECURITY_INFORMATION, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_FALSE(GetFileSecurityA("C:\\", SACL_SECURITY_INFORMATION, nullptr, 0, &need));
  // With the fault used up, the call passes the privilege check and gets as far as the ordinary
  // complaint about the empty buffer.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(System, AccountsAndSidText) {
  BYTE sid[64];
  DWORD cb = sizeof sid;
  char dom[64];
  DWORD cd = sizeof dom;
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountNameA(nullptr, "Administrators", sid, &cb, dom, &cd, &use));
  EXPECT_EQ(use, SidTypeAlias);
  EXPECT_STREQ(dom, "BUILTIN");
  LPSTR text;
  ConvertSidToStringSidA(sid, &text);
  EXPECT_STREQ(text, "S-1-5-32-544");
  LocalFree(text);
  cb = 2;
  EXPECT_FALSE(LookupAccountNameA(nullptr, "SYSTEM", sid, &cb, dom, &cd, &use));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  // S-1-5-18 has one subauthority: 8 bytes of header and 4 for it make 12.
  EXPECT_EQ(cb, 12u);
  // Both sizes are in and out parameters that the earlier calls have changed, so they are set
  // again.
  cb = sizeof sid;
  cd = sizeof dom;
  EXPECT_FALSE(LookupAccountNameA(nullptr, "nobody-here", sid, &cb, dom, &cd, &use));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NONE_MAPPED);
  char sys[64];
  EXPECT_EQ(GetSystemDirectoryA(sys, sizeof sys), strlen("C:\\WINNT\\system32"));
  // Success returns the length without the NUL, 17; a buffer that is too small returns the size
  // needed with it, 18.
  EXPECT_EQ(GetSystemDirectoryA(sys, 4), strlen("C:\\WINNT\\system32") + 1);
}

}  // namespace
