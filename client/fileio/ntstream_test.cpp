#include <gtest/gtest.h>
#include <sys/stat.h>
#include <dirent.h>
#include <functional>
#include <string>
#include <vector>
#include "mechs.h"
#include "ntmeta.h"
#include "ntmetatest.h"

namespace {

using fiotest::Bytes;
using fiotest::le32;
using fiotest::text;

class NtStream : public fiotest::NtMetaTest {
 protected:
  void SetUp() override {
    NtMetaTest::SetUp();
    windows("2000", "server");
    ASSERT_EQ(mkdir(lin("C:\\").append("/d").c_str(), 0700), 0);
  }
  // The block's 16-byte stream header.
  static void streamHead(Bytes& b, uint32_t nameLen, uint64_t size) {
    le32(b, 0x56238949);
    le32(b, nameLen);
    le32(b, (uint32_t)size);
    le32(b, (uint32_t)(size >> 32));
  }
  static Bytes twoStreams() {
    Bytes b = {1, 0};
    le32(b, 2);
    streamHead(b, 1, 3);
    text(b, std::string("a\0xyz", 5));
    streamHead(b, 2, 0);
    text(b, std::string("bc\0", 3));
    return b;
  }
};

// Two streams of names 1 and 2 characters long and sizes 3 and 0 make a
// block of 6 + (17 + 1 + 3) + (17 + 2 + 0) = 46 bytes, in any read pieces.
TEST_F(NtStream, TwoStreamsGiveTheFortySixByteBlock) {
  put("C:\\d\\f", "data");
  ASSERT_TRUE(putStream("C:\\d\\f", "a", "xyz"));
  ASSERT_TRUE(putStream("C:\\d\\f", "bc", ""));
  const Bytes want = twoStreams();
  ASSERT_EQ(want.size(), 46u);
  for (uint32_t piece : {1u, 5u, 17u, 64u}) {
    SCOPED_TRACE(piece);
    fileSpec* s = spec("C:", "\\d", "\\f");
    Row x = openRead(SDB_ROW_NAMED_STREAMS, s);
    ASSERT_EQ(x.openRc, 0);
    EXPECT_EQ(x.size, 46u);
    Bytes got;
    ASSERT_EQ(readAll(x, &got, piece), 0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(closeRow(x), 0);
    fmDeleteFileSpec(s);
  }
  // Through the whole stream: the block after the file data.
  fileSpec* s = spec("C:", "\\d", "\\f");
  Bytes all;
  ASSERT_EQ(backup(s, &all), 0);
  EXPECT_EQ(fiotest::blocksOf(all)[BLOCK_NAMED_STREAMS], want);
  fmDeleteFileSpec(s);
}

// Restoring the block, one byte per call, recreates both streams, the
// second empty.
TEST_F(NtStream, RestoreRecreatesStreamsFromAnyPieces) {
  for (size_t piece : {size_t(1), size_t(7), size_t(46)}) {
    SCOPED_TRACE(piece);
    put("C:\\d\\g", "x");
    fileSpec* s = spec("C:", "\\d", "\\g");
    Row x = openWrite(SDB_ROW_NAMED_STREAMS, s, nullptr);
    ASSERT_EQ(x.openRc, 0);
    ASSERT_NE(x.mech, nullptr);
    EXPECT_EQ(writeAll(x, twoStreams(), piece), 0);
    EXPECT_EQ(closeRow(x), 0);
    EXPECT_EQ(getStream("C:\\d\\g", "a"), "xyz");
    EXPECT_EQ(getStream("C:\\d\\g", "bc"), "");
    fmDeleteFileSpec(s);
  }
}

// A file whose stream starts with its named streams gets its (empty)
// unnamed data first, so the streams have a file to attach to and a file
// that was there is replaced, not kept; with a record saying it has streams
// but no data, the close keeps them.
TEST_F(NtStream, StreamsFirstRestoreMakesTheFileFirst) {
  put("C:\\d\\src", "");
  ASSERT_TRUE(putStream("C:\\d\\src", "a", "xyz"));
  ASSERT_TRUE(putStream("C:\\d\\src", "bc", ""));
  fileSpec* src = spec("C:", "\\d", "\\src");
  fioAttrib rec;
  ASSERT_EQ(fioGetAttrib(src, &rec, 0), 0);
  fmDeleteFileSpec(src);
  const Bytes stream = fiotest::cat({{4}, fiotest::header9(BLOCK_NAMED_STREAMS, 46), twoStreams()});
  struct Case {
    const char* what;
    const char* name;
    fioAttrib* attr;
    bool there;
  };
  const Case cases[] = {{"new, no record", "\\n1", nullptr, false},
                        {"new, record of an empty file with streams", "\\n2", &rec, false},
                        {"replacing, no record", "\\n3", nullptr, true},
                        {"replacing, record", "\\n4", &rec, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string win = std::string("C:\\d") + c.name;
    if (c.there) put(win, "old contents");
    fileSpec* s = spec("C:", "\\d", c.name);
    EXPECT_EQ(restore(s, c.attr, stream, 7), 0);
    EXPECT_EQ(get(win), "");
    EXPECT_EQ(getStream(win, "a"), "xyz");
    EXPECT_EQ(getStream(win, "bc"), "");
    fmDeleteFileSpec(s);
  }
}

// Bad blocks are refused with 122; names that would leave the object are
// never opened.
TEST_F(NtStream, BadBlocksAreRefused) {
  auto withName = [](const std::string& name, uint32_t nameLen) {
    Bytes b = {1, 0};
    le32(b, 1);
    streamHead(b, nameLen, 1);
    text(b, name);
    b.push_back(0);
    b.push_back('z');
    return b;
  };
  Bytes version2 = twoStreams();
  version2[0] = 2;
  Bytes badMagic = twoStreams();
  badMagic[6] ^= 1;
  Bytes extra = twoStreams();
  extra.push_back(0);
  struct Case {
    const char* what;
    Bytes block;
  };
  const Case cases[] = {
      {"version word 2", version2},
      {"stream magic", badMagic},
      {"bytes past the last stream", extra},
      {"backslash", withName("..\\..\\evil", 10)},
      {"slash", withName("x/y", 3)},
      {"colon", withName("a:b", 3)},
      {"dot dot", withName("..", 2)},
      {"NUL inside", withName(std::string("a\0b", 3), 3)},
      {"empty name", withName("", 0)},
      {"256 characters", withName(std::string(256, 'n'), 256)},
      {"name length past the terminator", withName("ab", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("C:\\d\\h", "x");
    fileSpec* s = spec("C:", "\\d", "\\h");
    Row x = openWrite(SDB_ROW_NAMED_STREAMS, s, nullptr);
    ASSERT_EQ(x.openRc, 0);
    EXPECT_EQ(writeAll(x, c.block, 1), RC_FIO_BAD_DATA);
    closeRow(x);
    fmDeleteFileSpec(s);
  }
  // Nothing was made beside the objects.
  DIR* d = opendir(lin("C:\\").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) EXPECT_STRNE(e->d_name, "evil");
  closedir(d);
  // 255 characters are a name.
  EXPECT_TRUE(ntStreamNameValid(std::string(255, 'n').c_str(), 255));
  EXPECT_TRUE(ntStreamNameValid("a.b", 3));
  EXPECT_FALSE(ntStreamNameValid(std::string(256, 'n').c_str(), 256));
  // In Unicode file-name mode they are counted as UTF-8 characters.
  std::string o255;
  for (int i = 0; i < 255; ++i) o255 += "\xC3\xB6";
  EXPECT_FALSE(ntStreamNameValid(o255.c_str(), (uint32_t)o255.size()));
  fioSetUnicodeFilenameMode(1);
  EXPECT_TRUE(ntStreamNameValid(o255.c_str(), (uint32_t)o255.size()));
  std::string o256 = o255 + "\xC3\xB6";
  EXPECT_FALSE(ntStreamNameValid(o256.c_str(), (uint32_t)o256.size()));
  fioSetUnicodeFilenameMode(0);
}

// A block that ends before the streams it announced fails at its close.
TEST_F(NtStream, BlockCutShortFailsAtClose) {
  Bytes cut = twoStreams();
  cut.resize(30);
  put("C:\\d\\k", "x");
  fileSpec* s = spec("C:", "\\d", "\\k");
  Row x = openWrite(SDB_ROW_NAMED_STREAMS, s, nullptr);
  ASSERT_EQ(x.openRc, 0);
  EXPECT_EQ(writeAll(x, cut, 4), 0);
  EXPECT_EQ(x.m->close(x.mech), RC_FIO_BAD_DATA);
  x.mech = nullptr;
  EXPECT_TRUE(fiotest::logged("ended early"));
  closeRow(x);
  fmDeleteFileSpec(s);

  // Through the stream, the restore's result says so too.
  fileSpec* t = spec("C:", "\\d", "\\k2");
  Bytes stream = fiotest::cat({{4}, fiotest::header9(BLOCK_NAMED_STREAMS, cut.size()), cut});
  EXPECT_EQ(restore(t, nullptr, stream), RC_FIO_BAD_DATA);
  fmDeleteFileSpec(t);
}

// A stream that shrinks after it was measured is padded with zeros, so the
// next stream's header stays where the block says.
TEST_F(NtStream, ShrunkStreamIsPaddedKeepingTheNextHeader) {
  put("C:\\d\\s", "x");
  ASSERT_TRUE(putStream("C:\\d\\s", "a", "12345"));
  ASSERT_TRUE(putStream("C:\\d\\s", "b", "Q"));
  fileSpec* s = spec("C:", "\\d", "\\s");
  Row x = openRead(SDB_ROW_NAMED_STREAMS, s);
  ASSERT_EQ(x.openRc, 0);
  ASSERT_TRUE(putStream("C:\\d\\s", "a", "12"));
  Bytes got;
  ASSERT_EQ(readAll(x, &got, 4096), 0);
  Bytes want = {1, 0};
  le32(want, 2);
  streamHead(want, 1, 5);
  text(want, std::string("a\0" "12\0\0\0", 7));
  streamHead(want, 1, 1);
  text(want, std::string("b\0Q", 3));
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), x.size);
  EXPECT_EQ(closeRow(x), 0);
  fmDeleteFileSpec(s);
}

// What the system's backup read gives for an object, security included.
uint64_t backupReadBytes(const char* win) {
  HANDLE h = CreateFileA(win, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ~0ull;
  uint8_t buf[4096];
  DWORD n = 0;
  uint64_t total = 0;
  LPVOID ctx = nullptr;
  while (BackupRead(h, buf, sizeof buf, &n, FALSE, TRUE, &ctx) && n) total += n;
  BackupRead(h, nullptr, 0, &n, TRUE, TRUE, &ctx);
  CloseHandle(h);
  return total;
}

// The measure of an object's streams: named streams counted with their name
// lengths, the mount manager's stream only at a root, and an aggregate that
// is exactly what the system's backup read gives.
TEST_F(NtStream, BackupStreamSizes) {
  put("C:\\d\\m", "0123456789");
  ASSERT_TRUE(putStream("C:\\d\\m", "one", "abc"));
  ASSERT_TRUE(putStream("C:\\d\\m", "$MountMgrRemoteDataBase", "mm"));
  struct Case {
    int root;
    uint32_t count;
    uint64_t named;
  };
  for (const Case& c : {Case{0, 1, 3 + 3}, Case{1, 2, 3 + 3 + 2 + 23}}) {
    SCOPED_TRACE(c.root);
    uint32_t count = 0;
    uint64_t named = 0, all = 0;
    ntStreamName* list = nullptr;
    ASSERT_TRUE(GetBackupStreamSize("C:\\d\\m", c.root, 0, &count, &named, &all, &list));
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(named, c.named);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->name, c.root ? "$MountMgrRemoteDataBase" : "one");
    ntFreeStreamNames(list);
    EXPECT_EQ(all, backupReadBytes("C:\\d\\m"));
  }
  EXPECT_FALSE(GetBackupStreamSize("C:\\d\\none", 0, 0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

// Every kind of object measures the same with and without its list: the
// count and sizes of its named streams and the list's names; the aggregate
// is the backup read's byte count, descriptor included.  A stream added after a
// measure shows in the next one.
TEST_F(NtStream, BackupStreamSizesByKind) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID users = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0, 0,
                                       &users));
  struct Case {
    const char* what;
    const char* path;
    int root;
    std::function<void()> make;
    uint32_t count;
    uint64_t named;
    const char* first;  // the list's first name ("" for none)
  };
  const std::vector<Case> cases = {
      {"plain", "C:\\d\\plain", 0, [&] { put("C:\\d\\plain", "plain data"); }, 0, 0, ""},
      {"folder", "C:\\d\\dir", 0,
       [&] { ASSERT_TRUE(CreateDirectoryA("C:\\d\\dir", nullptr)); }, 0, 0, ""},
      {"named streams", "C:\\d\\named", 0,
       [&] {
         put("C:\\d\\named", "x");
         ASSERT_TRUE(putStream("C:\\d\\named", "ab", "12345"));
         ASSERT_TRUE(putStream("C:\\d\\named", "empty", ""));
       },
       2, 2 + 5 + 5, "ab"},
      {"sparse", "C:\\d\\sparse", 0,
       [&] {
         HANDLE h = CreateFileA("C:\\d\\sparse", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
         ASSERT_NE(h, INVALID_HANDLE_VALUE);
         DWORD n = 0;
         EXPECT_TRUE(DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &n, nullptr));
         LARGE_INTEGER at;
         at.QuadPart = 1 << 20;
         EXPECT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
         EXPECT_TRUE(WriteFile(h, "tail", 4, &n, nullptr));
         CloseHandle(h);
         ASSERT_TRUE(putStream("C:\\d\\sparse", "s", "zz"));
       },
       1, 1 + 2, "s"},
      {"reparse", "C:\\d\\reparse", 0,
       [&] {
         put("C:\\d\\reparse", "r");
         Bytes rp;
         le32(rp, 0x00004321);
         le32(rp, 3);
         for (int i = 0; i < 16; ++i) rp.push_back((uint8_t)i);
         text(rp, "rp!");
         HANDLE h = CreateFileA("C:\\d\\reparse", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
         ASSERT_NE(h, INVALID_HANDLE_VALUE);
         DWORD n = 0;
         EXPECT_TRUE(DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, rp.data(), (DWORD)rp.size(), nullptr, 0, &n, nullptr));
         CloseHandle(h);
       },
       0, 0, ""},
      {"large descriptor", "C:\\d\\sd", 0,
       [&] {
         put("C:\\d\\sd", "s");
         const DWORD ace = 8 + GetLengthSid(users), aces = 300;
         std::vector<BYTE> dacl(8 + aces * ace);
         ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(dacl.data()), (DWORD)dacl.size(), ACL_REVISION));
         for (DWORD i = 0; i < aces; ++i)
           ASSERT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(dacl.data()), ACL_REVISION, 0x100000 | i, users));
         SECURITY_DESCRIPTOR sd;
         ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
         ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(dacl.data()), FALSE));
         ASSERT_TRUE(SetFileSecurityA("C:\\d\\sd", DACL_SECURITY_INFORMATION, &sd));
         ASSERT_TRUE(putStream("C:\\d\\sd", "q", "1"));
       },
       1, 1 + 1, "q"},
      {"mount manager, not a root", "C:\\d\\mm", 0,
       [&] {
         put("C:\\d\\mm", "m");
         ASSERT_TRUE(putStream("C:\\d\\mm", "$MountMgrRemoteDataBase", "mmm"));
       },
       0, 0, ""},
      {"mount manager at a root", "C:\\d\\mm", 1, [] {}, 1, 3 + 23, "$MountMgrRemoteDataBase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    if (::testing::Test::HasFatalFailure()) break;
    uint32_t count = 99, countL = 99;
    uint64_t named = 99, namedL = 99, all = 0;
    EXPECT_TRUE(GetBackupStreamSize(c.path, c.root, 0, &count, &named, nullptr, nullptr));
    ntStreamName* list = nullptr;
    EXPECT_TRUE(GetBackupStreamSize(c.path, c.root, 0, &countL, &namedL, nullptr, &list));
    EXPECT_TRUE(GetBackupStreamSize(c.path, c.root, 0, nullptr, nullptr, &all, nullptr));
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(named, c.named);
    EXPECT_EQ(countL, c.count);
    EXPECT_EQ(namedL, c.named);
    EXPECT_EQ(list ? std::string(list->name) : std::string(), c.first);
    ntFreeStreamNames(list);
    EXPECT_EQ(all, backupReadBytes(c.path));
  }
  FreeSid(users);
  uint32_t count = 0;
  uint64_t named = 0;
  ASSERT_TRUE(putStream("C:\\d\\plain", "late", "abcd"));
  EXPECT_TRUE(GetBackupStreamSize("C:\\d\\plain", 0, 0, &count, &named, nullptr, nullptr));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(named, 4u + 4u);
}

// Off NTFS, or in NT backup format, there is no block and a restore drops
// the bytes.
TEST_F(NtStream, NoBlockOffNtfs) {
  drive('F', "FAT");
  put("F:\\f", "x");
  fileSpec* s = spec("F:", "", "\\f");
  Row x = openWrite(SDB_ROW_NAMED_STREAMS, s, nullptr);
  EXPECT_EQ(x.openRc, 0);
  EXPECT_EQ(x.mech, nullptr);
  closeRow(x);
  Bytes stream = fiotest::cat({{4}, fiotest::header9(BLOCK_NAMED_STREAMS, 46), twoStreams()});
  EXPECT_EQ(restore(s, nullptr, stream), 0);
  fmDeleteFileSpec(s);
}

}  // namespace
