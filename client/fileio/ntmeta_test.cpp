// A file with every kind of metadata, backed up through the whole stream
// and restored elsewhere, compared field by field: plainly, in NT backup
// format, and as a raw encrypted file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <map>
#include <string>
#include <vector>
#include "bxmem.h"
#include "fiosubsys.h"
#include "mechs.h"
#include "ntmetatest.h"

namespace {

using fiotest::Bytes;
using fiotest::le16;
using fiotest::le32;

// What a file looks like from outside, taken before the backup, from the restored copy and from
// the source again, so that comparing two of these covers the round trip. Ranges are offset and
// length pairs; an empty reparse means none could be read.
struct Facts {
  std::string data;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::map<std::string, std::string> streams;
  Bytes owner, group, dacl, sacl;
  FILETIME created{}, written{};
  DWORD attributes = 0;
  Bytes reparse;
};

class NtMeta : public fiotest::NtMetaTest {
 protected:
  void SetUp() override {
    NtMetaTest::SetUp();
    windows("2000", "server");
    ASSERT_EQ(fioSubSysInit(), 0);
    ASSERT_EQ(mkdir(lin("C:\\").append("/d").c_str(), 0700), 0);
  }
  // The first call has no buffer and just sets the size; the second reads the descriptor. One byte
  // 0xEE stands for a failure, so a descriptor lost on one side shows up as a difference.
  static Bytes sd(const std::string& win, DWORD kind) {
    DWORD need = 0;
    GetFileSecurityA(win.c_str(), kind, nullptr, 0, &need);
    Bytes b(need);
    if (!need || !GetFileSecurityA(win.c_str(), kind, b.data(), need, &need)) return {0xEE};
    b.resize(need);
    return b;
  }
  static Facts factsOf(const std::string& win, const std::vector<std::string>& streamNames) {
    Facts f;
    f.data = get(win);
    uint8_t* r = nullptr;
    uint32_t bytes = 0;
    if (QueryAllocatedRanges(win.c_str(), &r, &bytes) == 0 && r) {
      // Each range is 16 bytes, two 64-bit values.
      for (uint32_t i = 0; i + 16 <= bytes; i += 16) {
        auto* x = reinterpret_cast<FILE_ALLOCATED_RANGE_BUFFER*>(r + i);
        f.ranges.push_back({(uint64_t)x->FileOffset.QuadPart, (uint64_t)x->Length.QuadPart});
      }
      BXM_FREE(r);
    }
    for (const std::string& n : streamNames) f.streams[n] = getStream(win, n);
    f.owner = sd(win, OWNER_SECURITY_INFORMATION);
    f.group = sd(win, GROUP_SECURITY_INFORMATION);
    f.dacl = sd(win, DACL_SECURITY_INFORMATION);
    f.sacl = sd(win, SACL_SECURITY_INFORMATION);
    WIN32_FILE_ATTRIBUTE_DATA a{};
    GetFileAttributesExA(win.c_str(), GetFileExInfoStandard, &a);
    f.created = a.ftCreationTime;
    f.written = a.ftLastWriteTime;
    f.attributes = a.dwFileAttributes;
    uint8_t* d = nullptr;
    uint16_t len = 0;
    uint32_t mp = 0;
    // A file without a reparse point gives the control's error, and one not found gives 0 with no
    // data; both leave the field empty.
    if (GetReparsePoint(win.c_str(), &d, &len, &mp) == 0 && d) {
      f.reparse.assign(d, d + len);
      BXM_FREE(d);
    }
    return f;
  }
  static void expectSame(const Facts& a, const Facts& b, bool encrypted) {
    // EXPECT_TRUE keeps a mismatch from printing two strings of 300,000 bytes.
    EXPECT_TRUE(a.data == b.data) << "data";
    EXPECT_EQ(a.ranges, b.ranges) << "holes";
    EXPECT_EQ(a.streams, b.streams);
    if (!encrypted) {  // the raw form carries no security
      EXPECT_EQ(a.owner, b.owner);
      EXPECT_EQ(a.group, b.group);
      EXPECT_EQ(a.dacl, b.dacl);
      EXPECT_EQ(a.sacl, b.sacl);
      EXPECT_EQ(a.reparse, b.reparse);
    }
    EXPECT_EQ(a.created.dwLowDateTime, b.created.dwLowDateTime);
    EXPECT_EQ(a.created.dwHighDateTime, b.created.dwHighDateTime);
    EXPECT_EQ(a.written.dwLowDateTime, b.written.dwLowDateTime);
    EXPECT_EQ(a.written.dwHighDateTime, b.written.dwHighDateTime);
    EXPECT_EQ(a.attributes, b.attributes);
  }
  // Data with holes, two named streams, an own descriptor with an audit
  // list, times, hidden, and (unless encrypted) a reparse point.
  void makeObject(const std::string& win, bool encrypted) {
    HANDLE h = CreateFileA(win.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    // Must come before the writes, so that the space they skip becomes holes.
    ASSERT_TRUE(DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &n, nullptr));
    // Two pieces of 5,000 bytes, at 8,192 and 200,000, with different letters (8,192 % 23 = 4
    // gives 'e', 200,000 % 23 = 15 gives 'p'), so swapped pieces would show.
    for (uint64_t off : {uint64_t(8192), uint64_t(200000)}) {
      LARGE_INTEGER p;
      p.QuadPart = (LONGLONG)off;
      std::string piece(5000, (char)('a' + off % 23));
      ASSERT_TRUE(SetFilePointerEx(h, p, nullptr, FILE_BEGIN));
      ASSERT_TRUE(WriteFile(h, piece.data(), (DWORD)piece.size(), &n, nullptr));
    }
    LARGE_INTEGER end;
    // Leaves unwritten space at the end, from 205,000 to 300,000, that has to come back too.
    end.QuadPart = 300000;
    ASSERT_TRUE(SetFilePointerEx(h, end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(h));
    CloseHandle(h);
    ASSERT_TRUE(putStream(win, "alpha", "first stream"));
    // Has to come back as a stream with no bytes, not as "<missing>".
    ASSERT_TRUE(putStream(win, "empty", ""));
    if (!encrypted) {
      // A tag without Microsoft's high bit takes the layout with a GUID: u32 tag, u16 data length,
      // u16 reserved, 16 GUID bytes, then the data. The length counts the two data bytes alone,
      // while the whole buffer is 26 bytes.
      Bytes rp;
      le32(rp, 0x00007777);
      le16(rp, 2);
      le16(rp, 0);
      for (int i = 0; i < 16; ++i) rp.push_back((uint8_t)(0xA0 + i));
      rp.push_back('o');
      rp.push_back('k');
      h = CreateFileA(win.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      ASSERT_TRUE(DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, rp.data(), (DWORD)rp.size(), nullptr, 0, &n, nullptr));
      CloseHandle(h);
      SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
      PSID users = nullptr;
      ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0,
                                           0, &users));
      BYTE dacl[64], sacl[64];
      // An ACE is a 4-byte header, a 4-byte mask and the SID. With two subauthorities the SID
      // takes 16 bytes, so the ACE takes 24 and the ACL 32 of its 64.
      DWORD ace = 8 + GetLengthSid(users);
      ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(dacl), 8 + ace, ACL_REVISION));
      ASSERT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(dacl), ACL_REVISION, FILE_ALL_ACCESS, users));
      ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(sacl), 8 + ace, ACL_REVISION));
      ASSERT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(sacl), ACL_REVISION, FILE_ALL_ACCESS, users));
      ACE_HEADER* a = nullptr;
      GetAce(reinterpret_cast<PACL>(sacl), 0, reinterpret_cast<LPVOID*>(&a));
      // An audit ACE has the same layout as an allowing one, so changing the type in place turns
      // the entry into an audit entry.
      a->AceType = SYSTEM_AUDIT_ACE_TYPE;
      SECURITY_DESCRIPTOR sdesc;
      ASSERT_TRUE(InitializeSecurityDescriptor(&sdesc, SECURITY_DESCRIPTOR_REVISION));
      ASSERT_TRUE(SetSecurityDescriptorGroup(&sdesc, users, FALSE));
      ASSERT_TRUE(SetSecurityDescriptorDacl(&sdesc, TRUE, reinterpret_cast<PACL>(dacl), FALSE));
      ASSERT_TRUE(SetSecurityDescriptorSacl(&sdesc, TRUE, reinterpret_cast<PACL>(sacl), FALSE));
      ASSERT_TRUE(SetFileSecurityA(
          win.c_str(), GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION, &sdesc));
      // The descriptor holds pointers to the SID and the ACLs, so the SID may go only after
      // SetFileSecurityA has used it.
      FreeSid(users);
    } else {
      ASSERT_TRUE(EncryptFileA(win.c_str()));
    }
    // The times come after all the writing, which would move the last-write time.
    h = CreateFileA(win.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME created = {0x11110000, 0x01C00000}, written = {0x22220000, 0x01C10000};
    ASSERT_TRUE(SetFileTime(h, &created, nullptr, &written));
    CloseHandle(h);
    ASSERT_TRUE(SetFileAttributesA(win.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  }
};

TEST_F(NtMeta, EveryKindOfMetadataComesBack) {
  struct Case {
    const char* what;
    bool ntBackup, encrypted;
    std::vector<uint8_t> blocks;  // the block types the stream carries
  };
  const Case cases[] = {
      {"plain", false, false,
       {BLOCK_SECURITY, BLOCK_REPARSE, BLOCK_SPARSE, BLOCK_FILE_DATA, BLOCK_NAMED_STREAMS}},
      {"NT backup format", true, false, {BLOCK_NTBACKUP}},
      {"raw encrypted", false, true, {BLOCK_SECURITY, BLOCK_SPARSE, BLOCK_RAW_EFS}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set in each case, since the global would otherwise keep the value of the case before.
    fioGetSubSysGlobal()->ntBackupFormat = c.ntBackup ? 1 : 0;
    const std::string src = "\\src" + std::to_string(n), dst = "\\dst" + std::to_string(n++);
    makeObject("C:\\d" + src, c.encrypted);
    const std::vector<std::string> names = {"alpha", "empty"};
    Facts before = factsOf("C:\\d" + src, names);
    // Without two separate ranges the file would have no hole between its pieces, and comparing
    // ranges would prove little.
    ASSERT_EQ(before.ranges.size(), 2u);

    fileSpec* s = spec("C:", "\\d", src.c_str());
    fioAttrib attr;
    ASSERT_EQ(fioGetAttrib(s, &attr, 0), 0);
    Bytes stream;
    ASSERT_EQ(backup(s, &stream, 32768), 0);
    auto blocks = fiotest::blocksOf(stream);
    std::vector<uint8_t> types;
    for (const auto& [type, bytes] : blocks) types.push_back(type);
    std::vector<uint8_t> want = c.blocks;
    // blocksOf returns a map, so its types come in ascending order and the wanted ones are sorted
    // to match. A block cut short appears as type 0xFF and fails the comparison.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(types, want);

    fileSpec* t = spec("C:", "\\d", dst.c_str());
    ASSERT_EQ(restore(t, &attr, stream, 10007), 0);
    Facts after = factsOf("C:\\d" + dst, names);
    expectSame(before, after, c.encrypted);
    // The source is as it was: reading changed nothing.
    expectSame(before, factsOf("C:\\d" + src, names), c.encrypted);
    fmDeleteFileSpec(s);
    fmDeleteFileSpec(t);
  }
}

}  // namespace
