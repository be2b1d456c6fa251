// Security descriptors of files: the stored self-relative bytes, the
// default descriptor, size queries, the access checks on reading and
// writing them, owners, explicit-entry lists and the 95/98 personality.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes sid(std::initializer_list<DWORD> subs, BYTE authority) {
  Bytes s = {1, (BYTE)subs.size(), 0, 0, 0, 0, 0, authority};
  for (DWORD v : subs)
    for (int i = 0; i < 4; ++i) s.push_back((BYTE)(v >> (8 * i)));
  return s;
}
const Bytes kAdmins = sid({32, 544}, 5);
const Bytes kSystem = sid({18}, 5);
const Bytes kEveryone = sid({0}, 1);

class SecFile : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    GetLogicalDrives();
    ASSERT_TRUE(put("C:\\f.txt"));
  }
  void TearDown() override {
    hostSetOs("nt4", nullptr);
    hostSetAdmin(true);
    for (const char* p : {SE_TAKE_OWNERSHIP_NAME, SE_RESTORE_NAME, SE_SECURITY_NAME}) privilege(p, false);
    HostTest::TearDown();
  }
  static bool put(const char* name) {
    HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
  }
  static void privilege(const char* name, bool on) {
    HANDLE tok;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &tok));
    TOKEN_PRIVILEGES tp{1, {{{0, 0}, on ? (DWORD)SE_PRIVILEGE_ENABLED : 0}}};
    ASSERT_TRUE(LookupPrivilegeValueA(nullptr, name, &tp.Privileges[0].Luid));
    ASSERT_TRUE(AdjustTokenPrivileges(tok, FALSE, &tp, sizeof tp, nullptr, nullptr));
    CloseHandle(tok);
  }
  // The file's descriptor parts, or an empty vector with the error in err_.
  Bytes get(const char* name, SECURITY_INFORMATION what) {
    DWORD need = 0;
    if (GetFileSecurityA(name, what, nullptr, 0, &need)) return {};
    err_ = GetLastError();
    if (err_ != ERROR_INSUFFICIENT_BUFFER) return {};
    Bytes b(need);
    if (!GetFileSecurityA(name, what, b.data(), need, &need)) {
      err_ = GetLastError();
      return {};
    }
    return b;
  }
  // An absolute descriptor with one list of the given ACEs and an owner.
  struct Abs {
    SECURITY_DESCRIPTOR sd;
    std::vector<BYTE> acl = std::vector<BYTE>(256);
    Bytes owner;
  };
  static void build(Abs& a, const std::vector<std::pair<bool, std::pair<DWORD, Bytes>>>& aces, const Bytes& owner) {
    ASSERT_TRUE(InitializeSecurityDescriptor(&a.sd, SECURITY_DESCRIPTOR_REVISION));
    auto* acl = reinterpret_cast<PACL>(a.acl.data());
    ASSERT_TRUE(InitializeAcl(acl, (DWORD)a.acl.size(), ACL_REVISION));
    for (auto& [allow, ms] : aces) {
      Bytes s = ms.second;
      ASSERT_TRUE(allow ? AddAccessAllowedAce(acl, ACL_REVISION, ms.first, s.data())
                        : AddAccessDeniedAce(acl, ACL_REVISION, ms.first, s.data()));
    }
    ASSERT_TRUE(SetSecurityDescriptorDacl(&a.sd, TRUE, acl, FALSE));
    a.owner = owner;
    if (!owner.empty()) {
      ASSERT_TRUE(SetSecurityDescriptorOwner(&a.sd, a.owner.data(), FALSE));
    }
  }
  // Puts the descriptor on the file through the restore privilege.
  void force(const char* name, Abs& a, SECURITY_INFORMATION what) {
    privilege(SE_RESTORE_NAME, true);
    ASSERT_TRUE(SetFileSecurityA(name, what, &a.sd)) << GetLastError();
    privilege(SE_RESTORE_NAME, false);
  }
  DWORD err_ = 0;
};

// Bytes from the self-relative layout: 20-byte header (revision 1, control
// SE_SELF_RELATIVE | SE_DACL_PRESENT, offsets of owner, group, SACL, DACL),
// then the parts.
TEST_F(SecFile, DefaultDescriptorBytes) {
  Bytes b = get("C:\\f.txt", OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  const Bytes golden = {
      0x01, 0x00, 0x04, 0x80,  // revision, control 0x8004
      0x30, 0x00, 0x00, 0x00,  // owner at 48
      0x40, 0x00, 0x00, 0x00,  // group at 64
      0x00, 0x00, 0x00, 0x00,  // no SACL
      0x14, 0x00, 0x00, 0x00,  // DACL at 20
      // DACL: revision 2, size 28, one ACE
      0x02, 0x00, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x00,
      // allow, no flags, 20 bytes, FILE_ALL_ACCESS, S-1-1-0
      0x00, 0x00, 0x14, 0x00, 0xFF, 0x01, 0x1F, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
      0x00, 0x00,
      // owner S-1-5-32-544
      0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x20, 0x00, 0x00, 0x00, 0x20, 0x02, 0x00, 0x00,
      // group S-1-5-18
      0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x00, 0x00, 0x00};
  EXPECT_EQ(b, golden);
  EXPECT_EQ(GetSecurityDescriptorLength(b.data()), golden.size());
}

TEST_F(SecFile, SizeQueryAndMissingNames) {
  DWORD need = 0;
  BYTE small[8];
  EXPECT_FALSE(GetFileSecurityA("C:\\f.txt", DACL_SECURITY_INFORMATION, small, sizeof small, &need));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(need, 20u + 28u) << "header and the DACL only";
  EXPECT_FALSE(GetFileSecurityA("C:\\none.txt", DACL_SECURITY_INFORMATION, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(GetFileSecurityA("C:\\nodir\\x", DACL_SECURITY_INFORMATION, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(GetFileSecurityA("C:\\f.txt", SACL_SECURITY_INFORMATION, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PRIVILEGE_NOT_HELD);
}

TEST_F(SecFile, NotOnWindows9x) {
  hostSetOs("98", nullptr);
  DWORD need = 0;
  Abs a;
  build(a, {}, {});
  EXPECT_FALSE(GetFileSecurityA("C:\\f.txt", DACL_SECURITY_INFORMATION, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_FALSE(SetFileSecurityW(u"C:\\f.txt", DACL_SECURITY_INFORMATION, &a.sd));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_CALL_NOT_IMPLEMENTED);
}

// A set list is what a later read gives back, also through the W names and
// after the file is renamed; a new file at the old name has the default.
TEST_F(SecFile, StoredListFollowsTheFile) {
  Abs a;
  build(a, {{false, {FILE_WRITE_DATA, kEveryone}}, {true, {FILE_ALL_ACCESS, kEveryone}}}, {});
  ASSERT_TRUE(SetFileSecurityA("C:\\f.txt", DACL_SECURITY_INFORMATION, &a.sd)) << GetLastError();
  Bytes set = get("C:\\f.txt", DACL_SECURITY_INFORMATION);
  ASSERT_EQ(set.size(), 20u + 256u) << "the list keeps its allotted size";
  EXPECT_EQ(set[20 + 8], ACCESS_DENIED_ACE_TYPE);
  ASSERT_TRUE(MoveFileA("C:\\f.txt", "C:\\g.txt"));
  EXPECT_EQ(get("C:\\g.txt", DACL_SECURITY_INFORMATION), set);
  ASSERT_TRUE(put("C:\\f.txt"));
  EXPECT_EQ(get("C:\\f.txt", DACL_SECURITY_INFORMATION).size(), 48u);
  // The owner part was left alone.
  Bytes o = get("C:\\g.txt", OWNER_SECURITY_INFORMATION);
  ASSERT_EQ(o.size(), 20u + 16u);
  EXPECT_EQ(Bytes(o.begin() + 20, o.end()), kAdmins);
}

// A list too large for the extended attribute lives in the object's store
// entry behind a marker; a small one put over it, by name or by handle,
// goes back into the attribute and empties the entry.
TEST_F(SecFile, LargeListsMoveBetweenStoreAndAttribute) {
  const std::string file = host_ + "/drive_c/f.txt";
  auto attr = [&] {
    char b[4096];
    ssize_t n = getxattr(file.c_str(), "user.orva.sd", b, sizeof b);
    return n < 0 ? std::string() : std::string(b, (size_t)n);
  };
  auto storeSd = [&] {
    std::string out;
    if (DIR* d = opendir((host_ + "/ntfs").c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
          if (FILE* f = fopen((host_ + "/ntfs/" + e->d_name + "/sd").c_str(), "rb")) {
            char b[8192];
            size_t k;
            while ((k = fread(b, 1, sizeof b, f)) > 0) out.append(b, k);
            fclose(f);
          }
      closedir(d);
    }
    return out;
  };
  SECURITY_DESCRIPTOR big;
  ASSERT_TRUE(InitializeSecurityDescriptor(&big, SECURITY_DESCRIPTOR_REVISION));
  std::vector<BYTE> acl(4096);
  ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(acl.data()), (DWORD)acl.size(), ACL_REVISION));
  Bytes everyone = kEveryone;
  for (DWORD i = 0; i < 150; ++i)
    ASSERT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, FILE_GENERIC_READ | i,
                                    everyone.data()));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&big, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE));
  Abs small;
  build(small, {{true, {FILE_ALL_ACCESS, kEveryone}}}, {});
  HANDLE h = CreateFileA("C:\\f.txt", READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const SECURITY_INFORMATION all = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  for (bool byHandle : {false, true}) {
    SCOPED_TRACE(byHandle ? "by handle" : "by name");
    ASSERT_TRUE(SetFileSecurityA("C:\\f.txt", DACL_SECURITY_INFORMATION, &big)) << GetLastError();
    Bytes got = get("C:\\f.txt", all);
    ASSERT_GT(got.size(), 4096u);
    EXPECT_EQ(attr().compare(0, 17, "orva:sd-in-store:"), 0);
    EXPECT_TRUE(storeSd() == std::string(got.begin(), got.end()));
    ASSERT_TRUE(byHandle ? SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, &small.sd)
                         : SetFileSecurityA("C:\\f.txt", DACL_SECURITY_INFORMATION, &small.sd))
        << GetLastError();
    got = get("C:\\f.txt", all);
    ASSERT_LT(got.size(), 2048u);
    EXPECT_TRUE(attr() == std::string(got.begin(), got.end()));
    EXPECT_EQ(storeSd().size(), 0u);
    // A second small change starts from the attribute's own bytes.
    ASSERT_TRUE(SetFileSecurityA("C:\\f.txt", DACL_SECURITY_INFORMATION, &small.sd)) << GetLastError();
    EXPECT_TRUE(attr() == std::string(got.begin(), got.end()));
    EXPECT_EQ(get("C:\\f.txt", all), got);
  }
  CloseHandle(h);
}

// A descriptor that leaves the file with the default one stores nothing
// (the file has no attribute, as before the call) and reads back exactly as
// when it was stored; any other one, or the default put over another, is
// stored as before.
TEST_F(SecFile, TheDefaultDescriptorIsNotStoredAndReadsTheSame) {
  const std::string file = host_ + "/drive_c/f.txt";
  auto attr = [&] {
    char b[4096];
    ssize_t n = getxattr(file.c_str(), "user.orva.sd", b, sizeof b);
    return n < 0 ? std::string("<none>") : std::string(b, (size_t)n);
  };
  const SECURITY_INFORMATION all = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  ASSERT_TRUE(put("C:\\g.txt"));  // never given a descriptor
  const Bytes asDefault = get("C:\\f.txt", all);
  ASSERT_EQ(asDefault.size(), 76u);
  // The default's parts: owner, group and a list of exactly one entry.
  SECURITY_DESCRIPTOR d;
  ASSERT_TRUE(InitializeSecurityDescriptor(&d, SECURITY_DESCRIPTOR_REVISION));
  Bytes owner = kAdmins, group = kSystem, everyone = kEveryone, fit(28), roomy(64);
  for (Bytes* acl : {&fit, &roomy}) {
    ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(acl->data()), (DWORD)acl->size(), ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(acl->data()), ACL_REVISION, FILE_ALL_ACCESS, everyone.data()));
  }
  ASSERT_TRUE(SetSecurityDescriptorOwner(&d, owner.data(), FALSE));
  ASSERT_TRUE(SetSecurityDescriptorGroup(&d, group.data(), FALSE));
  Abs other;
  build(other, {{false, {FILE_WRITE_DATA, kEveryone}}, {true, {FILE_ALL_ACCESS, kEveryone}}}, kAdmins);
  struct Case {
    const char* name;
    SECURITY_INFORMATION what;
    Bytes* acl;
    BOOL daclDefaulted;
    bool stored;  // the bytes differ from the default's
  } cases[] = {
      {"all parts", all, &fit, FALSE, false},
      {"list only", DACL_SECURITY_INFORMATION, &fit, FALSE, false},
      {"owner only", OWNER_SECURITY_INFORMATION, &fit, FALSE, false},
      {"owner and group", OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, &fit, FALSE, false},
      {"a list with room to spare", DACL_SECURITY_INFORMATION, &roomy, FALSE, true},
      {"a list marked defaulted", DACL_SECURITY_INFORMATION, &fit, TRUE, true},
  };
  privilege(SE_RESTORE_NAME, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetSecurityDescriptorDacl(&d, TRUE, reinterpret_cast<PACL>(c.acl->data()), c.daclDefaulted));
    ASSERT_EQ(removexattr(file.c_str(), "user.orva.sd") == 0 || errno == ENODATA, true);
    ASSERT_TRUE(SetFileSecurityA("C:\\f.txt", c.what, &d)) << GetLastError();
    const Bytes got = get("C:\\f.txt", all);
    if (c.stored) {
      EXPECT_NE(got, asDefault);
      EXPECT_TRUE(attr() == std::string(got.begin(), got.end()));
    } else {
      EXPECT_EQ(attr(), "<none>");
      EXPECT_EQ(got, asDefault);
      EXPECT_EQ(get("C:\\f.txt", c.what), get("C:\\g.txt", c.what));
    }
    // Over another stored descriptor the default is written, and read so.
    ASSERT_TRUE(SetFileSecurityA("C:\\f.txt", OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &other.sd))
        << GetLastError();
    ASSERT_NE(get("C:\\f.txt", all), asDefault);
    ASSERT_TRUE(SetSecurityDescriptorDacl(&d, TRUE, reinterpret_cast<PACL>(fit.data()), FALSE));
    ASSERT_TRUE(SetFileSecurityA("C:\\f.txt", all, &d)) << GetLastError();
    EXPECT_EQ(get("C:\\f.txt", all), asDefault);
    EXPECT_TRUE(attr() == std::string(asDefault.begin(), asDefault.end()));
  }
  privilege(SE_RESTORE_NAME, false);
}

// A file found with no descriptor attribute is remembered so while its
// ctime stands: one stored behind the layer right after is what the next
// change starts from.
TEST_F(SecFile, AChangeStartsFromADescriptorStoredBehindTheLayer) {
  const std::string file = host_ + "/drive_c/f.txt";
  Abs theirs, list;
  build(theirs, {{true, {FILE_GENERIC_READ, kEveryone}}}, kEveryone);
  Bytes fit(28), everyone = kEveryone;
  ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(fit.data()), (DWORD)fit.size(), ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(fit.data()), ACL_REVISION, FILE_ALL_ACCESS, everyone.data()));
  ASSERT_TRUE(InitializeSecurityDescriptor(&list.sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&list.sd, TRUE, reinterpret_cast<PACL>(fit.data()), FALSE));
  // Their bytes, as the layer stores them, taken from another file.
  ASSERT_TRUE(put("C:\\g.txt"));
  ASSERT_TRUE(put("C:\\h.txt"));  // keeps the default
  privilege(SE_RESTORE_NAME, true);
  ASSERT_TRUE(SetFileSecurityA("C:\\g.txt", OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &theirs.sd));
  char b[4096];
  ssize_t n = getxattr((host_ + "/drive_c/g.txt").c_str(), "user.orva.sd", b, sizeof b);
  ASSERT_GT(n, 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(removexattr(file.c_str(), "user.orva.sd") == 0 || errno == ENODATA, true);
    // Twice: the second call finds the file as the first left it.
    ASSERT_TRUE(SetFileSecurityA("C:\\f.txt", DACL_SECURITY_INFORMATION, &list.sd)) << GetLastError();
    ASSERT_TRUE(SetFileSecurityA("C:\\f.txt", DACL_SECURITY_INFORMATION, &list.sd)) << GetLastError();
    ASSERT_LT(getxattr(file.c_str(), "user.orva.sd", nullptr, 0), 0);
    ASSERT_EQ(setxattr(file.c_str(), "user.orva.sd", b, (size_t)n, 0), 0);
    ASSERT_TRUE(SetFileSecurityA("C:\\f.txt", DACL_SECURITY_INFORMATION, &list.sd)) << GetLastError();
    Bytes owner = get("C:\\f.txt", OWNER_SECURITY_INFORMATION);
    ASSERT_EQ(owner.size(), 20u + kEveryone.size());
    EXPECT_EQ(Bytes(owner.begin() + 20, owner.end()), kEveryone);
    EXPECT_EQ(get("C:\\f.txt", DACL_SECURITY_INFORMATION), get("C:\\h.txt", DACL_SECURITY_INFORMATION));
  }
  privilege(SE_RESTORE_NAME, false);
}

// Reading needs READ_CONTROL from the list unless the token owns the file;
// a handle opened for READ_CONTROL reads it whatever the list says.
TEST_F(SecFile, ReadingIsChecked) {
  Abs a;
  build(a, {{true, {FILE_READ_DATA, kEveryone}}}, kSystem);
  force("C:\\f.txt", a, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION);
  DWORD need = 0;
  EXPECT_FALSE(GetFileSecurityA("C:\\f.txt", DACL_SECURITY_INFORMATION, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);

  HANDLE h = CreateFileA("C:\\f.txt", READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(GetKernelObjectSecurity(h, OWNER_SECURITY_INFORMATION, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  Bytes b(need);
  ASSERT_TRUE(GetKernelObjectSecurity(h, OWNER_SECURITY_INFORMATION, b.data(), need, &need));
  EXPECT_EQ(Bytes(b.begin() + 20, b.end()), kSystem);
  CloseHandle(h);
  h = CreateFileA("C:\\f.txt", FILE_READ_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(GetKernelObjectSecurity(h, OWNER_SECURITY_INFORMATION, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  CloseHandle(h);

  // Owned by Administrators (the user is one): allowed again.
  build(a, {{true, {FILE_READ_DATA, kEveryone}}}, kAdmins);
  force("C:\\f.txt", a, OWNER_SECURITY_INFORMATION);
  EXPECT_FALSE(GetFileSecurityA("C:\\f.txt", DACL_SECURITY_INFORMATION, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
}

// Owners: WRITE_OWNER or the take-ownership privilege, and only an owner
// the token has, unless the restore privilege is on.
TEST_F(SecFile, OwnerRules) {
  Abs a;
  build(a, {{true, {FILE_READ_DATA, kEveryone}}}, kSystem);
  force("C:\\f.txt", a, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION);
  Bytes admins = kAdmins, system = kSystem;
  char name[] = "C:\\f.txt";
  EXPECT_EQ(SetNamedSecurityInfoA(name, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, admins.data(), nullptr, nullptr,
                                  nullptr),
            (DWORD)ERROR_ACCESS_DENIED);
  privilege(SE_TAKE_OWNERSHIP_NAME, true);
  EXPECT_EQ(SetNamedSecurityInfoA(name, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, system.data(), nullptr, nullptr,
                                  nullptr),
            (DWORD)ERROR_INVALID_OWNER);
  EXPECT_EQ(SetNamedSecurityInfoA(name, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, admins.data(), nullptr, nullptr,
                                  nullptr),
            0u);
  privilege(SE_TAKE_OWNERSHIP_NAME, false);
  Bytes o = get("C:\\f.txt", OWNER_SECURITY_INFORMATION);
  EXPECT_EQ(Bytes(o.begin() + 20, o.end()), kAdmins);
  privilege(SE_RESTORE_NAME, true);
  EXPECT_EQ(SetNamedSecurityInfoA(name, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, system.data(), nullptr, nullptr,
                                  nullptr),
            0u);
}

// Writing the list needs WRITE_DAC (the owner has it); a handle opened with
// WRITE_DAC writes it whatever the list says.
TEST_F(SecFile, WritingTheListIsChecked) {
  Abs deny, open;
  build(deny, {{true, {FILE_READ_DATA | READ_CONTROL, kEveryone}}}, kSystem);
  build(open, {{true, {FILE_ALL_ACCESS, kEveryone}}}, {});
  force("C:\\f.txt", deny, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION);
  EXPECT_FALSE(SetFileSecurityA("C:\\f.txt", DACL_SECURITY_INFORMATION, &open.sd));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  HANDLE h = CreateFileA("C:\\f.txt", WRITE_DAC, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(SetKernelObjectSecurity(h, OWNER_SECURITY_INFORMATION, &open.sd)) << "WRITE_OWNER not held";
  EXPECT_TRUE(SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, &open.sd)) << GetLastError();
  CloseHandle(h);
  EXPECT_TRUE(SetFileSecurityA("C:\\f.txt", DACL_SECURITY_INFORMATION, &open.sd)) << GetLastError();
}

TEST_F(SecFile, EntriesInAcl) {
  char user[UNLEN + 1];
  DWORD n = sizeof user;
  ASSERT_TRUE(GetUserNameA(user, &n));
  char everyone[] = "Everyone";
  char nobody[] = "no such account";
  EXPLICIT_ACCESS_A e[3];
  BuildExplicitAccessWithNameA(&e[0], user, GENERIC_READ, GRANT_ACCESS, NO_INHERITANCE);
  BuildExplicitAccessWithNameA(&e[1], everyone, FILE_WRITE_DATA, DENY_ACCESS, NO_INHERITANCE);
  PACL first = nullptr;
  ASSERT_EQ(SetEntriesInAclA(2, e, nullptr, &first), 0u);
  ASSERT_TRUE(IsValidAcl(first));
  EXPECT_EQ(first->AceCount, 2u);
  LPVOID ace = nullptr;
  ASSERT_TRUE(GetAce(first, 0, &ace));
  EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_DENIED_ACE_TYPE) << "denials go first";
  // SET_ACCESS replaces the user's own entries and keeps the others.
  BuildExplicitAccessWithNameA(&e[2], user, 0xFFFF, SET_ACCESS, NO_INHERITANCE);
  PACL second = nullptr;
  ASSERT_EQ(SetEntriesInAclA(1, &e[2], first, &second), 0u);
  EXPECT_EQ(second->AceCount, 2u);
  ASSERT_TRUE(GetAce(second, 1, &ace));
  EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, 0xFFFFu);
  LocalFree(first);
  LocalFree(second);
  BuildExplicitAccessWithNameA(&e[0], nobody, 1, SET_ACCESS, NO_INHERITANCE);
  PACL none = reinterpret_cast<PACL>(1);
  EXPECT_EQ(SetEntriesInAclA(1, e, nullptr, &none), (DWORD)ERROR_NONE_MAPPED);
  EXPECT_EQ(none, nullptr);
}

TEST_F(SecFile, DescriptorForms) {
  Abs a;
  build(a, {{true, {FILE_ALL_ACCESS, kEveryone}}}, kAdmins);
  DWORD len = 0;
  EXPECT_FALSE(MakeSelfRelativeSD(&a.sd, nullptr, &len));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(len, 20u + 256u + 16u);
  Bytes rel(len);
  ASSERT_TRUE(MakeSelfRelativeSD(&a.sd, rel.data(), &len));
  EXPECT_TRUE(IsValidSecurityDescriptor(rel.data()));
  EXPECT_FALSE(MakeSelfRelativeSD(rel.data(), rel.data(), &len));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_DESCRIPTOR_FORMAT);
  PSID owner = nullptr;
  BOOL def = TRUE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(rel.data(), &owner, &def));
  EXPECT_EQ(Bytes((BYTE*)owner, (BYTE*)owner + 16), kAdmins);
  EXPECT_FALSE(def);
  EXPECT_FALSE(SetSecurityDescriptorDacl(rel.data(), TRUE, nullptr, FALSE)) << "self-relative";
  Bytes bad = rel;
  bad[0] = 7;  // no such revision
  EXPECT_FALSE(SetFileSecurityA("C:\\f.txt", DACL_SECURITY_INFORMATION, bad.data()));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_SECURITY_DESCR);
  EXPECT_FALSE(InitializeSecurityDescriptor(&a.sd, 2));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_UNKNOWN_REVISION);
}

// A change that leaves the stored bytes as they are writes nothing (no
// attribute change is reported for the file), by name and by handle; one
// that differs from what another process put there meanwhile is written.
TEST_F(SecFile, UnchangedDescriptorsAreNotWrittenAgain) {
  const std::string file = host_ + "/drive_c/f.txt";
  const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(inotify_add_watch(in, (host_ + "/drive_c").c_str(), IN_ATTRIB), 0);
  auto changed = [&] {  // attribute changes reported since the last call
    alignas(struct inotify_event) char b[4096];
    bool any = false;
    while (read(in, b, sizeof b) > 0) any = true;
    return any;
  };
  auto attr = [&] {
    char b[4096];
    ssize_t n = getxattr(file.c_str(), "user.orva.sd", b, sizeof b);
    return n < 0 ? std::string("<none>") : std::string(b, (size_t)n);
  };
  auto ctimeOf = [&] {
    struct stat st {};
    stat(file.c_str(), &st);
    return st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
  };
  Abs one, two;
  build(one, {{true, {FILE_ALL_ACCESS, kEveryone}}}, {});
  build(two, {{true, {FILE_GENERIC_READ, kEveryone}}}, {});
  HANDLE h = CreateFileA("C:\\f.txt", READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(attr(), "<none>");
  ASSERT_TRUE(SetFileSecurityA("C:\\f.txt", DACL_SECURITY_INFORMATION, &one.sd)) << GetLastError();
  const std::string stored = attr();
  ASSERT_NE(stored, "<none>");
  for (bool byHandle : {false, true}) {
    SCOPED_TRACE(byHandle ? "by handle" : "by name");
    const long long before = ctimeOf();
    changed();
    ASSERT_TRUE(byHandle ? SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, &one.sd)
                         : SetFileSecurityA("C:\\f.txt", DACL_SECURITY_INFORMATION, &one.sd))
        << GetLastError();
    EXPECT_FALSE(changed());
    EXPECT_EQ(ctimeOf(), before);
    EXPECT_TRUE(attr() == stored);
    // Another process stores another list; the same call now writes.
    Bytes other = get("C:\\f.txt", DACL_SECURITY_INFORMATION);
    ASSERT_TRUE(SetFileSecurityA("C:\\f.txt", DACL_SECURITY_INFORMATION, &two.sd)) << GetLastError();
    const std::string theirs = attr();
    ASSERT_TRUE(SetFileSecurityA("C:\\f.txt", DACL_SECURITY_INFORMATION, &one.sd)) << GetLastError();
    ASSERT_EQ(setxattr(file.c_str(), "user.orva.sd", theirs.data(), theirs.size(), 0), 0);
    ASSERT_TRUE(byHandle ? SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, &one.sd)
                         : SetFileSecurityA("C:\\f.txt", DACL_SECURITY_INFORMATION, &one.sd))
        << GetLastError();
    EXPECT_TRUE(changed());
    EXPECT_TRUE(attr() == stored);
    EXPECT_EQ(get("C:\\f.txt", DACL_SECURITY_INFORMATION), other);
  }
  CloseHandle(h);
  close(in);
}

}  // namespace
