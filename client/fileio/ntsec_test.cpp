#include <gtest/gtest.h>
#include <sys/stat.h>
#include <string>
#include <vector>
#include "fmt.h"
#include "mechs.h"
#include "ntmeta.h"
#include "ntmetatest.h"
#include "win32rc.h"

namespace {

using fiotest::Bytes;
using fiotest::le32;

constexpr DWORD kKinds[] = {OWNER_SECURITY_INFORMATION, GROUP_SECURITY_INFORMATION, DACL_SECURITY_INFORMATION,
                            SACL_SECURITY_INFORMATION};

class NtSec : public fiotest::NtMetaTest {
 protected:
  void SetUp() override {
    NtMetaTest::SetUp();
    ASSERT_EQ(mkdir(lin("C:\\").append("/d").c_str(), 0700), 0);
  }
  // A descriptor of the object's own: owner Users, a DACL that allows
  // Users to read and `extraAces` more ACEs, and an audit SACL.
  static bool setOwnSecurity(const std::string& win, int extraAces = 0) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID users = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0, 0,
                                  &users))
      return false;
    // Lists of just the size their entries take: 8 bytes of header, then
    // 8 bytes and the SID per entry.
    const DWORD ace = 8 + GetLengthSid(users);
    BYTE dacl[512], sacl[256];
    bool ok = InitializeAcl(reinterpret_cast<PACL>(dacl), sizeof(ACL) + ace * (1 + extraAces), ACL_REVISION) &&
              AddAccessAllowedAce(reinterpret_cast<PACL>(dacl), ACL_REVISION, FILE_GENERIC_READ, users) &&
              InitializeAcl(reinterpret_cast<PACL>(sacl), sizeof(ACL) + ace, ACL_REVISION) &&
              AddAccessAllowedAce(reinterpret_cast<PACL>(sacl), ACL_REVISION, FILE_ALL_ACCESS, users);
    for (int i = 0; ok && i < extraAces; ++i)
      ok = AddAccessDeniedAce(reinterpret_cast<PACL>(dacl), ACL_REVISION, FILE_WRITE_DATA << i, users);
    if (ok) {
      // The audit entry: an ACE of the audit type in the SACL.
      ACE_HEADER* ace = nullptr;
      GetAce(reinterpret_cast<PACL>(sacl), 0, reinterpret_cast<LPVOID*>(&ace));
      ace->AceType = SYSTEM_AUDIT_ACE_TYPE;
      ace->AceFlags = 0x40;  // successful access
    }
    SECURITY_DESCRIPTOR sd;
    ok = ok && InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorOwner(&sd, users, FALSE) &&
         SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(dacl), FALSE) &&
         SetSecurityDescriptorSacl(&sd, TRUE, reinterpret_cast<PACL>(sacl), FALSE) &&
         SetFileSecurityA(win.c_str(),
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION, &sd);
    FreeSid(users);
    return ok;
  }
  // The system's descriptor of one kind.
  static Bytes sd(const std::string& win, DWORD kind) {
    DWORD need = 0;
    GetFileSecurityA(win.c_str(), kind, nullptr, 0, &need);
    Bytes b(need);
    if (!need || !GetFileSecurityA(win.c_str(), kind, b.data(), need, &need)) return Bytes{0xEE, (uint8_t)GetLastError()};
    b.resize(need);
    return b;
  }
  static Bytes blockFor(const std::string& win) {
    Bytes parts[4], b;
    for (int i = 0; i < 4; ++i) {
      parts[i] = sd(win, kKinds[i]);
      le32(b, (uint32_t)parts[i].size());
    }
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  }
};

// The block is the four lengths, little-endian, then the owner, group,
// DACL and SACL descriptors as the system gives each kind on its own.
TEST_F(NtSec, BlockHoldsTheFourDescriptors) {
  put("C:\\d\\f", "x");
  ASSERT_TRUE(setOwnSecurity("C:\\d\\f"));
  const Bytes want = blockFor("C:\\d\\f");
  fileSpec* s = spec("C:", "\\d", "\\f");
  Row x = openRead(SDB_ROW_SECURITY, s);
  ASSERT_EQ(x.openRc, 0);
  EXPECT_EQ(x.size, want.size());
  Bytes got;
  ASSERT_EQ(readAll(x, &got), 0);
  EXPECT_EQ(got, want);
  EXPECT_EQ(closeRow(x), 0);

  // The record measures the same four and their checksum over them.
  uint32_t sizes[SEC_PARTS], crc = 0, wantCrc = 0;
  ASSERT_EQ(getFileSecurityInfo("C:\\d\\f", sizes, &crc), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sizes[i], fiotest::get32le(want, 4 * i));
  crc32Calc(want.data() + 16, (unsigned long)(want.size() - 16), &wantCrc);
  EXPECT_EQ(crc, wantCrc);
  options()->skipNTSecurityCRC = 1;
  ASSERT_EQ(getFileSecurityInfo("C:\\d\\f", sizes, &crc), 0);
  EXPECT_EQ(crc, 0u);
  fmDeleteFileSpec(s);
}

// The record's sizes and checksum come from one read of the whole
// descriptor, cut into its parts: they must equal what the system gives
// for each part on its own, for every shape a descriptor can have.
TEST_F(NtSec, MeasuredPartsEqualTheSystemsOwn) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID users = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0,
                                       0, &users));
  BYTE empty[sizeof(ACL)];
  ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(empty), sizeof empty, ACL_REVISION));
  std::vector<BYTE> big(sizeof(ACL) + 200 * (8 + GetLengthSid(users)));
  ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(big.data()), (DWORD)big.size(), ACL_REVISION));
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(big.data()), ACL_REVISION, (DWORD)i + 1, users));
  struct Case {
    const char* name;
    DWORD what;      // parts set (0: the object keeps the default descriptor)
    bool nullDacl;   // DACL present but null
    bool emptyAcls;  // DACL and SACL present, without entries
    BOOL defaulted;  // owner and group marked defaulted
    int extraAces;   // setOwnSecurity's entries, -1: not used
  } cases[] = {
      {"default descriptor", 0, false, false, FALSE, -1},
      {"owner, DACL and SACL", 0, false, false, FALSE, 0},
      {"a few more entries", 0, false, false, FALSE, 5},
      {"DACL over 4 KiB", DACL_SECURITY_INFORMATION, false, false, FALSE, -1},
      {"group only, defaulted", GROUP_SECURITY_INFORMATION, false, false, TRUE, -1},
      {"owner only", OWNER_SECURITY_INFORMATION, false, false, FALSE, -1},
      {"owner and null DACL", OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, true, false, TRUE, -1},
      {"empty lists", DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION, false, true, FALSE, -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string win = "C:\\d\\m" + std::to_string(n++);
    put(win, "x");
    if (c.extraAces >= 0) {
      ASSERT_TRUE(setOwnSecurity(win, c.extraAces));
    } else if (c.what) {
      SECURITY_DESCRIPTOR sd;
      ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
      ASSERT_TRUE(SetSecurityDescriptorOwner(&sd, users, c.defaulted));
      ASSERT_TRUE(SetSecurityDescriptorGroup(&sd, users, c.defaulted));
      PACL dacl = c.nullDacl ? nullptr : reinterpret_cast<PACL>(c.emptyAcls ? empty : big.data());
      ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, dacl, FALSE));
      ASSERT_TRUE(SetSecurityDescriptorSacl(&sd, TRUE, reinterpret_cast<PACL>(empty), FALSE));
      ASSERT_TRUE(SetFileSecurityA(win.c_str(), c.what, &sd));
    }
    const Bytes want = blockFor(win);
    // Each part cut from the whole descriptor is the system's own.
    const Bytes whole = sd(win, kKinds[0] | kKinds[1] | kKinds[2] | kKinds[3]);
    for (int i = 0; i < 4; ++i) {
      Bytes cut(whole.size());
      cut.resize(ntSecCutPart(whole.data(), (uint32_t)whole.size(), i, cut.data(), (uint32_t)cut.size()));
      EXPECT_EQ(cut, sd(win, kKinds[i])) << i;
    }
    if (!c.what && c.extraAces < 0) {
      EXPECT_EQ(fiotest::get32le(want, 8), 20u + 8u + 20u);  // the default's one ACE
    }
    if (c.what == DACL_SECURITY_INFORMATION) {
      EXPECT_GT(fiotest::get32le(want, 8), 4096u);
    }
    uint32_t sizes[SEC_PARTS], crc = 0, wantCrc = 0;
    ASSERT_EQ(getFileSecurityInfo(win.c_str(), sizes, &crc), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(sizes[i], fiotest::get32le(want, 4 * i)) << i;
    crc32Calc(want.data() + 16, (unsigned long)(want.size() - 16), &wantCrc);
    EXPECT_EQ(crc, wantCrc);
    // The block read from the same one read carries the same parts.
    fileSpec* s = spec("C:", "\\d", ("\\m" + std::to_string(n - 1)).c_str());
    Row x = openRead(SDB_ROW_SECURITY, s);
    ASSERT_EQ(x.openRc, 0);
    Bytes got;
    EXPECT_EQ(readAll(x, &got), 0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(closeRow(x), 0);
    fmDeleteFileSpec(s);
  }
  FreeSid(users);
  // What is not a whole self-relative descriptor is not cut.
  const uint8_t absolute[20] = {1, 0, 0x04, 0x00};
  const uint8_t farOwner[20] = {1, 0, 0x00, 0x80, 200};
  EXPECT_EQ(ntSecCutPart(absolute, sizeof absolute, 0, nullptr, 0), 0u);
  EXPECT_EQ(ntSecCutPart(farOwner, sizeof farOwner, 0, nullptr, 0), 0u);
  EXPECT_EQ(ntSecCutPart(farOwner, 19, 2, nullptr, 0), 0u);
  // A missing object and a missing privilege fail as the part-by-part reads do.
  uint32_t sizes[SEC_PARTS], crc = 0;
  EXPECT_EQ(getFileSecurityInfo("C:\\d\\none", sizes, &crc), ERROR_FILE_NOT_FOUND);
  disablePrivilege("SeSecurityPrivilege");
  EXPECT_EQ(getFileSecurityInfo("C:\\d\\m0", sizes, &crc), ERROR_PRIVILEGE_NOT_HELD);
  enablePrivilege("SeSecurityPrivilege");
}

// Backed up and restored elsewhere, the object gets the same four parts,
// written last at the close.
// The collected security block and the streamed ones after it come out the
// same whatever the size of the caller's buffers, down to the 10 bytes of
// the version byte and one header.
TEST_F(NtSec, StreamIsTheSameInAnyOutputBuffers) {
  put("C:\\d\\pieces", std::string(300, 'p'));
  ASSERT_TRUE(setOwnSecurity("C:\\d\\pieces"));
  ASSERT_TRUE(putStream("C:\\d\\pieces", "s", "side data"));
  fileSpec* s = spec("C:", "\\d", "\\pieces");
  Bytes whole;
  ASSERT_EQ(backup(s, &whole), 0);
  auto blocks = fiotest::blocksOf(whole);
  ASSERT_EQ(blocks.count(BLOCK_SECURITY), 1u);
  ASSERT_EQ(blocks.count(BLOCK_NAMED_STREAMS), 1u);
  for (uint32_t piece : {10u, 11u, 13u, 64u, 151u}) {
    SCOPED_TRACE(piece);
    Bytes got;
    ASSERT_EQ(backup(s, &got, piece), 0);
    EXPECT_EQ(got, whole);
  }
  fmDeleteFileSpec(s);
}

TEST_F(NtSec, RoundTripThroughTheStream) {
  put("C:\\d\\src", "payload");
  ASSERT_TRUE(setOwnSecurity("C:\\d\\src"));
  fileSpec* s = spec("C:", "\\d", "\\src");
  fioAttrib attr;
  ASSERT_EQ(fioGetAttrib(s, &attr, 0), 0);
  Bytes stream;
  ASSERT_EQ(backup(s, &stream), 0);
  ASSERT_EQ(fiotest::blocksOf(stream).count(BLOCK_SECURITY), 1u);
  fileSpec* t = spec("C:", "\\d", "\\dst");
  ASSERT_EQ(restore(t, &attr, stream, 7), 0);
  for (DWORD k : kKinds) {
    SCOPED_TRACE(k);
    EXPECT_EQ(sd("C:\\d\\dst", k), sd("C:\\d\\src", k));
  }
  EXPECT_EQ(get("C:\\d\\dst"), "payload");
  fmDeleteFileSpec(s);
  fmDeleteFileSpec(t);
}

// A refusal by name (5) is tried again through a handle that bypasses the
// file system's checks, for reading and for writing.
TEST_F(NtSec, AccessDeniedFallsBackToTheHandle) {
  put("C:\\d\\f", "x");
  ASSERT_TRUE(setOwnSecurity("C:\\d\\f"));
  Bytes want = sd("C:\\d\\f", DACL_SECURITY_INFORMATION);
  Bytes got(want.size());
  uint32_t needed = 0;
  DWORD err = 0;
  hostFaultSet("GetFileSecurity", ERROR_ACCESS_DENIED, 1);
  ASSERT_TRUE(getNTFileSecurity("C:\\d\\f", DACL_SECURITY_INFORMATION, got.data(), (uint32_t)got.size(), &needed,
                                &err));
  EXPECT_EQ(got, want);
  EXPECT_EQ(needed, want.size());
  // Without the privilege the fallback itself is refused.
  disablePrivilege("SeSecurityPrivilege");
  hostFaultSet("GetFileSecurity", ERROR_ACCESS_DENIED, 1);
  EXPECT_FALSE(getNTFileSecurity("C:\\d\\f", DACL_SECURITY_INFORMATION, got.data(), (uint32_t)got.size(), &needed,
                                 &err));
  EXPECT_EQ(err, (DWORD)ERROR_PRIVILEGE_NOT_HELD);
  enablePrivilege("SeSecurityPrivilege");

  put("C:\\d\\g", "y");
  hostFaultSet("SetFileSecurity", ERROR_ACCESS_DENIED, 1);
  ASSERT_TRUE(setNTFileSecurity("C:\\d\\g", DACL_SECURITY_INFORMATION, want.data(), &err));
  EXPECT_EQ(sd("C:\\d\\g", DACL_SECURITY_INFORMATION), want);
}

// The read's results: an owner failure is mapped; a later part gives the
// mapped code for a missing privilege, else 267.
TEST_F(NtSec, ReadFailures) {
  put("C:\\d\\f", "x");
  ASSERT_TRUE(setOwnSecurity("C:\\d\\f"));
  fileSpec* s = spec("C:", "\\d", "\\f");
  {
    Row x = openRead(SDB_ROW_SECURITY, s);
    ASSERT_EQ(x.openRc, 0);
    hostFaultSet("GetFileSecurity", ERROR_INVALID_PARAMETER, 1);
    Bytes got;
    EXPECT_EQ(readAll(x, &got), TransWin32RC(ERROR_INVALID_PARAMETER, "test"));
    closeRow(x);
  }
  {
    Row x = openRead(SDB_ROW_SECURITY, s);
    ASSERT_EQ(x.openRc, 0);
    disablePrivilege("SeSecurityPrivilege");  // the SACL, last, is refused
    Bytes got;
    EXPECT_EQ(readAll(x, &got), TransWin32RC(ERROR_PRIVILEGE_NOT_HELD, "test"));
    enablePrivilege("SeSecurityPrivilege");
    closeRow(x);
  }
  {
    // The DACL grew since it was measured.
    Row x = openRead(SDB_ROW_SECURITY, s);
    ASSERT_EQ(x.openRc, 0);
    ASSERT_TRUE(setOwnSecurity("C:\\d\\f", 3));
    Bytes got;
    EXPECT_EQ(readAll(x, &got), RC_FIO_SEC_FAILED);
    closeRow(x);
  }
  fmDeleteFileSpec(s);
}

// The block is read from the whole descriptor at once: it must still be the
// part-by-part block of the descriptor as it is at the read, when a part
// shrank since it was measured, when the whole is over 4 KiB, and when a
// part was not measured (the size record says 0).
TEST_F(NtSec, TheBlockIsThePartsAsTheyAreWhenRead) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID users = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0,
                                       0, &users));
  std::vector<BYTE> big(sizeof(ACL) + 300 * (8 + GetLengthSid(users)));
  ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(big.data()), (DWORD)big.size(), ACL_REVISION));
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(big.data()), ACL_REVISION, (DWORD)i + 1, users));
  enum Shape { kShrunk, kOver4K, kUnmeasured };
  int n = 0;
  for (Shape shape : {kShrunk, kOver4K, kUnmeasured}) {
    SCOPED_TRACE(shape);
    const std::string win = "C:\\d\\p" + std::to_string(n);
    put(win, "x");
    ASSERT_TRUE(setOwnSecurity(win, shape == kShrunk ? 6 : 0));
    if (shape == kOver4K) {
      SECURITY_DESCRIPTOR sd;
      ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
      ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(big.data()), FALSE));
      ASSERT_TRUE(SetFileSecurityA(win.c_str(), DACL_SECURITY_INFORMATION, &sd));
    }
    fileSpec* s = spec("C:", "\\d", ("\\p" + std::to_string(n++)).c_str());
    Row x;
    x.m = &sdbVector[SDB_ROW_SECURITY];
    x.spec = s;
    ASSERT_EQ(fioGetAttrib(s, &x.attr, 0), 0);
    if (shape == kUnmeasured) depSet32(&x.attr, DEP_GROUP_SIZE, 0);
    uint64_t size = 0;
    ASSERT_EQ(HlOpen(s, &x.attr, FIO_MODE_READ, 0, &size, &x.hl), 0);
    ASSERT_EQ(x.m->open(s, &x.attr, FIO_MODE_READ, &x.size, &x.mech, x.hl), 0);
    if (shape == kShrunk) {
      ASSERT_TRUE(setOwnSecurity(win, 1));
    }
    const Bytes want = blockFor(win);
    if (shape == kOver4K) {
      EXPECT_GT(want.size(), 4096u);
    }
    Bytes got;
    ASSERT_EQ(readAll(x, &got), 0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(closeRow(x), 0);
    fmDeleteFileSpec(s);
  }
  FreeSid(users);
}

// Objects that share a descriptor share its checksum; one whose
// descriptor has the same sizes but other bytes, or whose descriptor
// changed since the last measure, gets its own.
TEST_F(NtSec, ChecksumFollowsTheBytesNotTheLastObject) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                       0, &admins));
  for (const char* f : {"C:\\d\\c1", "C:\\d\\c2", "C:\\d\\c3"}) {
    put(f, "x");
    ASSERT_TRUE(setOwnSecurity(f));
  }
  // c3: another owner of the same length.
  SECURITY_DESCRIPTOR own;
  ASSERT_TRUE(InitializeSecurityDescriptor(&own, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&own, admins, FALSE));
  ASSERT_TRUE(SetFileSecurityA("C:\\d\\c3", OWNER_SECURITY_INFORMATION, &own));
  auto measure = [&](const char* win, uint32_t* crc) {
    uint32_t sizes[SEC_PARTS], want = 0;
    *crc = 0;
    ASSERT_EQ(getFileSecurityInfo(win, sizes, crc), 0);
    const Bytes block = blockFor(win);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(sizes[i], fiotest::get32le(block, 4 * i)) << i;
    crc32Calc(block.data() + 16, (unsigned long)(block.size() - 16), &want);
    EXPECT_EQ(*crc, want) << win;
  };
  ASSERT_EQ(blockFor("C:\\d\\c1").size(), blockFor("C:\\d\\c3").size());
  uint32_t c1 = 0, c2 = 0, c3 = 0, again = 0;
  measure("C:\\d\\c1", &c1);
  measure("C:\\d\\c2", &c2);
  EXPECT_EQ(c2, c1);
  measure("C:\\d\\c3", &c3);
  EXPECT_NE(c3, c1);
  measure("C:\\d\\c1", &again);
  EXPECT_EQ(again, c1);
  // The same object again after its descriptor changed.
  ASSERT_TRUE(SetFileSecurityA("C:\\d\\c1", OWNER_SECURITY_INFORMATION, &own));
  measure("C:\\d\\c1", &again);
  EXPECT_EQ(again, c3);
  FreeSid(admins);
}

// Restore: the block's lengths must fit it; another file system consumes
// the block and keeps nothing; a DACL whose present bit is clear is left
// as the object has it.
TEST_F(NtSec, WriteRules) {
  put("C:\\d\\f", "x");
  ASSERT_TRUE(setOwnSecurity("C:\\d\\f"));
  Bytes block = blockFor("C:\\d\\f");
  fileSpec* s = spec("C:", "\\d", "\\t");
  {
    Bytes bad = block;
    bad[8] = (uint8_t)(bad[8] + 1);  // the DACL one byte longer than carried
    Row x = openWrite(SDB_ROW_SECURITY, s, nullptr);
    ASSERT_NE(x.mech, nullptr);
    EXPECT_EQ(writeAll(x, bad, bad.size()), RC_FIO_BAD_DATA);
    EXPECT_EQ(x.hl->pendingSecurity, nullptr);
    closeRow(x);
  }
  {
    Row x = openWrite(SDB_ROW_SECURITY, s, nullptr);
    ASSERT_NE(x.mech, nullptr);
    EXPECT_EQ(writeAll(x, block, block.size()), 0);
    ASSERT_NE(x.hl->pendingSecurity, nullptr);
    EXPECT_EQ(x.hl->pendingSecurity->len[SEC_DACL], fiotest::get32le(block, 8));
    closeRow(x);
  }
  // FAT: consumed, nothing kept.
  drive('F', "FAT");
  put("F:\\t", "x");
  fileSpec* f = spec("F:", "", "\\t");
  {
    Row x = openWrite(SDB_ROW_SECURITY, f, nullptr);
    EXPECT_EQ(x.openRc, 0);
    EXPECT_EQ(x.mech, nullptr);
    closeRow(x);
  }
  Bytes stream = fiotest::cat({{4}, fiotest::header9(BLOCK_SECURITY, block.size()), block});
  EXPECT_EQ(restore(f, nullptr, stream), 0);
  fmDeleteFileSpec(f);

  // The DACL's present bit clear: the owner is set, the DACL stays.
  put("C:\\d\\keep", "x");
  Bytes before = sd("C:\\d\\keep", DACL_SECURITY_INFORMATION);
  ntSecurityRec rec = {};
  Bytes owner = sd("C:\\d\\f", OWNER_SECURITY_INFORMATION), dacl = sd("C:\\d\\f", DACL_SECURITY_INFORMATION);
  dacl[2] &= (uint8_t)~SE_DACL_PRESENT;
  rec.len[SEC_OWNER] = (uint32_t)owner.size();
  rec.sd[SEC_OWNER] = owner.data();
  rec.len[SEC_DACL] = (uint32_t)dacl.size();
  rec.sd[SEC_DACL] = dacl.data();
  EXPECT_EQ(setFileSecurityInformation("C:\\d\\keep", &rec), 0);
  EXPECT_EQ(sd("C:\\d\\keep", DACL_SECURITY_INFORMATION), before);
  EXPECT_EQ(sd("C:\\d\\keep", OWNER_SECURITY_INFORMATION), owner);
  fmDeleteFileSpec(s);
}

// The system reads a descriptor without its length: one whose parts lie
// outside the bytes the block gives it, or one not in self-relative form
// (which holds pointers), is refused before it gets there.
TEST_F(NtSec, DamagedDescriptorsAreRefused) {
  put("C:\\d\\f", "x");
  ASSERT_TRUE(setOwnSecurity("C:\\d\\f"));
  const Bytes owner = sd("C:\\d\\f", OWNER_SECURITY_INFORMATION), dacl = sd("C:\\d\\f", DACL_SECURITY_INFORMATION);
  auto blockWith = [](const Bytes& o, const Bytes& d) {
    Bytes b;
    le32(b, (uint32_t)o.size());
    le32(b, 0);
    le32(b, (uint32_t)d.size());
    le32(b, 0);
    b.insert(b.end(), o.begin(), o.end());
    b.insert(b.end(), d.begin(), d.end());
    return b;
  };
  auto ownerAt = fiotest::get32le(owner, 4), daclAt = fiotest::get32le(dacl, 16);
  ASSERT_NE(ownerAt, 0u);
  ASSERT_NE(daclAt, 0u);
  struct Case {
    const char* what;
    Bytes o, d;
  };
  Bytes absolute = owner, far = owner, count = owner, aclSize = dacl, shortSd(owner.begin(), owner.begin() + 12);
  absolute[3] &= 0x7F;
  far[4] = 0xF0;
  count[ownerAt + 1] = 200;
  aclSize[daclAt + 2] = 0xFF;
  aclSize[daclAt + 3] = 0x7F;
  const Case cases[] = {
      {"absolute form", absolute, dacl},
      {"owner beyond the descriptor", far, dacl},
      {"SID longer than the descriptor", count, dacl},
      {"ACL longer than the descriptor", owner, aclSize},
      {"shorter than a descriptor's head", shortSd, dacl},
  };
  fileSpec* s = spec("C:", "\\d", "\\t");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = blockWith(c.o, c.d);
    Row x = openWrite(SDB_ROW_SECURITY, s, nullptr);
    ASSERT_NE(x.mech, nullptr);
    EXPECT_EQ(writeAll(x, b, b.size()), RC_FIO_BAD_DATA);
    EXPECT_EQ(x.hl->pendingSecurity, nullptr);
    closeRow(x);
  }
  Bytes good = blockWith(owner, dacl);
  put("C:\\d\\t", "");
  fioAttrib attr;
  ASSERT_EQ(fioGetAttrib(s, &attr, 0), 0);
  Row x = openWrite(SDB_ROW_SECURITY, s, &attr);  // the close applies it with a record
  EXPECT_EQ(writeAll(x, good, good.size()), 0);
  EXPECT_EQ(closeRow(x), 0);
  EXPECT_EQ(sd("C:\\d\\t", DACL_SECURITY_INFORMATION), dacl);
  fmDeleteFileSpec(s);
}

// No block with skipNTPermissions, off NTFS, or for the registry object.
TEST_F(NtSec, NoBlockCases) {
  put("C:\\d\\f", "x");
  fileSpec* s = spec("C:", "\\d", "\\f");
  options()->skipNTPermissions = 1;
  Row x = openRead(SDB_ROW_SECURITY, s);
  EXPECT_EQ(x.openRc, 0);
  EXPECT_EQ(x.size, 0u);
  EXPECT_EQ(x.mech, nullptr);
  closeRow(x);
  options()->skipNTPermissions = 0;
  fmSetSysObjType(s, FIO_SYSOBJ_REGISTRY);
  Row y = openRead(SDB_ROW_SECURITY, s);
  EXPECT_EQ(y.openRc, 0);
  EXPECT_EQ(y.mech, nullptr);
  closeRow(y);
  fmDeleteFileSpec(s);
}

// One kind read on its own: the size alone, the size asked and the read in
// one call, a length given, and a refusal that leaves no buffer behind.
TEST_F(NtSec, OneKindBySizeAndByLength) {
  put("C:\\d\\f", "x");
  ASSERT_TRUE(setOwnSecurity("C:\\d\\f"));
  for (DWORD kind : kKinds) {
    SCOPED_TRACE(kind);
    const Bytes want = sd("C:\\d\\f", kind);
    ASSERT_GT(want.size(), 2u);
    uint8_t* buf = reinterpret_cast<uint8_t*>(1);
    uint32_t len = 0;
    EXPECT_EQ(getFileSecurityDescriptor("C:\\d\\f", kind, &buf, &len, 1), 0);
    EXPECT_EQ(len, want.size());
    EXPECT_EQ(buf, nullptr);
    len = 0;
    ASSERT_EQ(getFileSecurityDescriptor("C:\\d\\f", kind, &buf, &len, 0), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(Bytes(buf, buf + len), want);
    BXM_FREE(buf);
    len = (uint32_t)want.size();
    ASSERT_EQ(getFileSecurityDescriptor("C:\\d\\f", kind, &buf, &len, 0), 0);
    EXPECT_EQ(Bytes(buf, buf + len), want);
    BXM_FREE(buf);
    // Too small a length is the system's answer, not a cut descriptor.
    len = (uint32_t)want.size() - 1;
    EXPECT_EQ(getFileSecurityDescriptor("C:\\d\\f", kind, &buf, &len, 0), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(buf, nullptr);
  }
  uint8_t* buf = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(getFileSecurityDescriptor("C:\\d\\none", OWNER_SECURITY_INFORMATION, &buf, &len, 0),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(buf, nullptr);
  hostFaultSet("GetFileSecurity", ERROR_INVALID_PARAMETER, 1);
  EXPECT_EQ(getFileSecurityDescriptor("C:\\d\\f", DACL_SECURITY_INFORMATION, &buf, &len, 1), ERROR_INVALID_PARAMETER);
  hostFaultClear();
}

// The parts go back owner, group, DACL, SACL: a refused owner stops before
// the DACL; a SACL whose present bit is clear is left as the object has it.
TEST_F(NtSec, SetStopsAtTheFirstRefusalAndHonoursTheSaclBit) {
  put("C:\\d\\f", "x");
  ASSERT_TRUE(setOwnSecurity("C:\\d\\f"));
  Bytes owner = sd("C:\\d\\f", OWNER_SECURITY_INFORMATION), dacl = sd("C:\\d\\f", DACL_SECURITY_INFORMATION),
        sacl = sd("C:\\d\\f", SACL_SECURITY_INFORMATION);
  put("C:\\d\\t", "y");
  const Bytes daclBefore = sd("C:\\d\\t", DACL_SECURITY_INFORMATION), saclBefore = sd("C:\\d\\t", SACL_SECURITY_INFORMATION);
  ASSERT_NE(daclBefore, dacl);
  ASSERT_NE(saclBefore, sacl);
  ntSecurityRec rec = {};
  rec.len[SEC_OWNER] = (uint32_t)owner.size();
  rec.sd[SEC_OWNER] = owner.data();
  rec.len[SEC_DACL] = (uint32_t)dacl.size();
  rec.sd[SEC_DACL] = dacl.data();
  rec.len[SEC_SACL] = (uint32_t)sacl.size();
  rec.sd[SEC_SACL] = sacl.data();
  hostFaultSet("SetFileSecurity", ERROR_INVALID_PARAMETER, 1);
  EXPECT_EQ(setFileSecurityInformation("C:\\d\\t", &rec), ERROR_INVALID_PARAMETER);
  hostFaultClear();
  EXPECT_EQ(sd("C:\\d\\t", DACL_SECURITY_INFORMATION), daclBefore);
  EXPECT_EQ(sd("C:\\d\\t", SACL_SECURITY_INFORMATION), saclBefore);

  sacl[2] &= (uint8_t)~SE_SACL_PRESENT;
  EXPECT_EQ(setFileSecurityInformation("C:\\d\\t", &rec), 0);
  EXPECT_EQ(sd("C:\\d\\t", OWNER_SECURITY_INFORMATION), owner);
  EXPECT_EQ(sd("C:\\d\\t", DACL_SECURITY_INFORMATION), dacl);
  EXPECT_EQ(sd("C:\\d\\t", SACL_SECURITY_INFORMATION), saclBefore);
  sacl[2] |= (uint8_t)SE_SACL_PRESENT;
  EXPECT_EQ(setFileSecurityInformation("C:\\d\\t", &rec), 0);
  EXPECT_EQ(sd("C:\\d\\t", SACL_SECURITY_INFORMATION), sacl);
}

}  // namespace
