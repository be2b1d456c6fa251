// The NTFS model: what an object keeps beside its data (attributes,
// creation time, named streams, sparse ranges, reparse data, object id,
// a large descriptor) and how it travels with renames, hard links, the
// layer's copy and the backup stream; stream names; reparse points and the
// lookups that pass through mount points; the store entry's lifetime; the
// side tables; injected errors.
#include <gtest/gtest.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <dirent.h>
#include <unistd.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

using Bytes = std::vector<BYTE>;

// Builds a binary SID: revision 1, the count of sub-authorities, a six-byte authority of which
// just the last byte is set, then the sub-authorities in little-endian order. For example
// sidOf({32, 544}, 5) gives 16 bytes, and 544 (0x220) is stored as 20 02 00 00.
Bytes sidOf(std::initializer_list<DWORD> subs, BYTE authority) {
  Bytes s = {1, (BYTE)subs.size(), 0, 0, 0, 0, 0, authority};
  for (DWORD v : subs)
    for (int i = 0; i < 4; ++i) s.push_back((BYTE)(v >> (8 * i)));
  return s;
}

// A self-relative descriptor: owner Administrators, group SYSTEM and a
// DACL of `aces` entries, each for its own domain SID.
Bytes bigDescriptor(int aces) {
  Bytes admins = sidOf({32, 544}, 5), system = sidOf({18}, 5);
  // The list header takes 8 bytes. An entry takes 36: 8 for its header and mask, then a SID of 8 +
  // 5 * 4 bytes. With 200 entries that is 8 + 7200 = 7208. The size has to cover all entries,
  // because AddAccessAllowedAce fails once the list is full.
  DWORD aclSize = 8 + (DWORD)aces * (8 + 8 + 4 * 5);
  std::vector<BYTE> acl(aclSize);
  EXPECT_TRUE(InitializeAcl(reinterpret_cast<PACL>(acl.data()), aclSize, ACL_REVISION));
  for (int i = 0; i < aces; ++i) {
    // Both the last sub-authority and the access mask grow with i, so no two entries are alike. A
    // lost, repeated or reordered entry therefore shows when descriptors are compared byte by
    // byte.
    Bytes s = sidOf({21, 1, 2, 3, (DWORD)(1000 + i)}, 5);
    EXPECT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, 0x1200A9u + (DWORD)i, s.data()));
  }
  // The absolute form holds pointers into admins, system and acl, so those buffers must outlive it
  // until MakeSelfRelativeSD has packed everything into one block.
  SECURITY_DESCRIPTOR a;
  InitializeSecurityDescriptor(&a, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorOwner(&a, admins.data(), FALSE);
  SetSecurityDescriptorGroup(&a, system.data(), FALSE);
  SetSecurityDescriptorDacl(&a, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE);
  DWORD len = 0;
  // The first call has no buffer and is expected to fail; it just sets len. For 200 entries the
  // packed size is 20 (header) + 16 (owner) + 12 (group) + 7208 (DACL) = 7256 bytes.
  MakeSelfRelativeSD(&a, nullptr, &len);
  Bytes out(len);
  EXPECT_TRUE(MakeSelfRelativeSD(&a, out.data(), &len));
  return out;
}

// Reparse data of a tag that is not the system's: header, GUID, data.
std::string guidReparse(DWORD tag, const std::string& data) {
  // The 24 bytes are tag (4), data length (2), a reserved word left zero (2) and the GUID (16).
  // The length counts the data alone: "reparse-data" stores 12, while the whole string is 36
  // bytes.
  std::string r(24, '\0');
  WORD len = (WORD)data.size();
  memcpy(&r[0], &tag, 4);
  memcpy(&r[4], &len, 2);
  for (int i = 0; i < 16; ++i) r[8 + i] = (char)(0xA0 + i);
  return r + data;
}

std::string mountData(const std::u16string& target) {
  std::u16string sub = u"\\??\\" + target;
  // sl counts bytes without the terminator. len covers what follows the 8-byte header: four words,
  // the name, its terminator and the terminator of the empty print name. For C:\t the name has 8
  // characters, so sl is 16, len is 28 and the whole buffer is 36 bytes.
  WORD sl = (WORD)(sub.size() * 2), len = (WORD)(8 + sl + 2 + 2);
  // Filled with zeros, so the reserved word and both name terminators are in place without being
  // written below.
  std::string r(8 + (size_t)len, '\0');
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  // The print name starts behind the substitute name and its terminator, at sl + 2. Both offsets
  // count from the start of the name area at byte 16, not from the start of the buffer.
  WORD po = (WORD)(sl + 2), zero = 0;
  memcpy(&r[0], &tag, 4);
  memcpy(&r[4], &len, 2);
  memcpy(&r[8], &zero, 2);
  memcpy(&r[10], &sl, 2);
  memcpy(&r[12], &po, 2);
  memcpy(&r[14], &zero, 2);
  memcpy(&r[16], sub.data(), sl);
  return r;
}

// A snapshot of one object. makeRich fills one with what it set, capture fills one with what the
// layer reports, and expectSame compares the two. Ranges are pairs of offset and length, streams
// are keyed by name without colon or type, and an empty reparse or objectId means that the object
// has none.
struct Meta {
  DWORD attrs = 0;
  ULONGLONG created = 0;
  std::string data;
  std::vector<std::pair<LONGLONG, LONGLONG>> ranges;
  std::map<std::string, std::string> streams;
  std::string reparse;
  std::string objectId;
  Bytes sd;
};

// The fixture runs each test as Windows 2000 Server with an empty folder C:\m. Tests reach the
// same objects from two sides: through Win32 calls, and through the Linux files below host_, where
// drive_c is the C: drive and ntfs holds the store entries.
class Ntfs : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // Object ids and hard links depend on this: the tests that switch to "nt4" expect both to be
    // refused.
    hostSetOs("2000", "server");
    GetLogicalDrives();
    ASSERT_TRUE(CreateDirectoryA("C:\\m", nullptr));
    HMODULE m = LoadLibraryA("bxmntapi.dll");
    ASSERT_NE(m, nullptr);
    // The three stream search functions are looked up by ordinal, not by name. They work as a set:
    // first_ opens a search, next_ advances it and close_ ends it.
    first_ = reinterpret_cast<BXM_FIND_FIRST_STREAM_FN>(GetProcAddress(m, MAKEINTRESOURCEA(6)));
    next_ = reinterpret_cast<BXM_FIND_NEXT_STREAM_FN>(GetProcAddress(m, MAKEINTRESOURCEA(7)));
    close_ = reinterpret_cast<BXM_FIND_STREAM_CLOSE_FN>(GetProcAddress(m, MAKEINTRESOURCEA(8)));
    ASSERT_TRUE(first_ && next_ && close_);
  }
  void TearDown() override {
    // Puts the system back to "nt4", also for tests that left it at "2000", before the base class
    // takes down the host.
    hostSetOs("nt4", nullptr);
    HostTest::TearDown();
  }

  // Shares reading and writing but not deletion. Inside the fixture this name hides the POSIX
  // open, so an unqualified open(...) in a test is this one.
  static HANDLE open(const char* name, DWORD access, DWORD disp, DWORD flags = 0) {
    return CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disp, flags, nullptr);
  }
  // Writes `data` at offset `at` and reports whether all of it was written. The default
  // disposition keeps an existing file with its metadata and the bytes outside the written span;
  // with empty data the call just makes sure that the file or stream exists.
  static bool put(const char* name, const std::string& data, LONGLONG at = 0, DWORD disp = OPEN_ALWAYS) {
    HANDLE h = open(name, GENERIC_WRITE, disp);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER pos;
    pos.QuadPart = at;
    DWORD n = 0;
    // An offset beyond the end leaves a gap that reads as zeros. makeRich uses this to get its
    // holes.
    BOOL ok = SetFilePointerEx(h, pos, nullptr, FILE_BEGIN) && WriteFile(h, data.data(), (DWORD)data.size(), &n, nullptr);
    CloseHandle(h);
    return ok && n == data.size();
  }
  // Returns the whole contents, or "<err N>" with the error of the failed open. One string
  // comparison can thus check for contents as well as for a particular error, such as "<err 2>"
  // for a missing file.
  static std::string get(const char* name) {
    HANDLE h = open(name, GENERIC_READ, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return "<err " + std::to_string(GetLastError()) + ">";
    std::string s;
    std::vector<char> buf(1 << 16);
    DWORD n = 0;
    while (ReadFile(h, buf.data(), (DWORD)buf.size(), &n, nullptr) && n > 0) s.append(buf.data(), n);
    CloseHandle(h);
    return s;
  }
  static BOOL control(const char* name, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                      DWORD* got = nullptr, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    // The two flags make this work on folders and on the object itself: without
    // FILE_FLAG_OPEN_REPARSE_POINT a mount point would be followed, and the request would reach
    // its target.
    HANDLE h = open(name, access, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    DWORD n = 0;
    BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), inSize, out, outSize, &n, nullptr);
    // The caller checks the error of the control request, so it is saved before CloseHandle can
    // change it and put back afterwards.
    DWORD e = GetLastError();
    CloseHandle(h);
    SetLastError(e);
    // Set after a failed request too: ReparseDataChecks reads the count that comes with
    // ERROR_MORE_DATA. If the open itself fails, *got keeps its old value.
    if (got) *got = n;
    return ok;
  }

  // Every kind of metadata of an object, read through the Win32 calls.
  Meta capture(const char* name) {
    Meta m;
    WIN32_FILE_ATTRIBUTE_DATA fa;
    EXPECT_TRUE(GetFileAttributesExA(name, GetFileExInfoStandard, &fa)) << name;
    m.attrs = fa.dwFileAttributes;
    m.created = ((ULONGLONG)fa.ftCreationTime.dwHighDateTime << 32) | fa.ftCreationTime.dwLowDateTime;
    // Win32 does not open a folder without FILE_FLAG_BACKUP_SEMANTICS, so for a folder this field
    // holds the error text of get. The test that captures folders leaves the field out of its
    // checks.
    m.data = get(name);
    FILE_ALLOCATED_RANGE_BUFFER q{}, r[16];
    // The query spans 1 TiB from offset 0, far more than any file made here, so the answer covers
    // the whole file. There is room for 16 ranges.
    q.Length.QuadPart = 1LL << 40;
    DWORD got = 0;
    // If the request fails, the list of ranges simply stays empty; that is not a test failure
    // here.
    if (control(name, FSCTL_QUERY_ALLOCATED_RANGES, &q, sizeof q, r, sizeof r, &got, GENERIC_READ))
      for (DWORD i = 0; i < got / sizeof *r; ++i) m.ranges.emplace_back(r[i].FileOffset.QuadPart, r[i].Length.QuadPart);
    HANDLE h = open(name, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    BXM_BACKUP_STREAM rec;
    LPVOID search = nullptr;
    // first_ already delivers a record, hence the do-while below. When it finds nothing, there is
    // no search to close and the map stays empty.
    if (first_(h, &rec, &search)) {
      do
        if (rec.streamId == BACKUP_ALTERNATE_DATA) m.streams[rec.name] = get((std::string(name) + ":" + rec.name).c_str());
      while (next_(search, &rec));
      // Tells a finished search from one broken off by an error. The check stands before close_,
      // which could change the last error.
      EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
      close_(search);
    }
    CloseHandle(h);
    std::vector<char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    // Failure means that there is no reparse data, and the field stays empty. The object id below
    // is handled in the same way.
    if (control(name, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), (DWORD)buf.size(), &got, GENERIC_READ))
      m.reparse.assign(buf.data(), got);
    // Of this buffer just the first 16 bytes, the id itself, are kept; the birth ids are not
    // compared.
    FILE_OBJECTID_BUFFER oid;
    if (control(name, FSCTL_GET_OBJECT_ID, nullptr, 0, &oid, sizeof oid, &got, GENERIC_READ))
      m.objectId.assign(reinterpret_cast<char*>(oid.ObjectId), 16);
    DWORD need = 0;
    SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    // With no buffer the call has to fail and report the size in `need`; the second call then
    // fetches the descriptor into a buffer of exactly that size.
    EXPECT_FALSE(GetFileSecurityA(name, what, nullptr, 0, &need));
    m.sd.resize(need);
    EXPECT_TRUE(GetFileSecurityA(name, what, m.sd.data(), need, &need));
    return m;
  }

  // An object with every kind of metadata.
  void makeRich(const char* name, Meta& expect) {
    ASSERT_TRUE(put(name, std::string(100, 'A')));
    // The file is marked sparse before the write at 1 MiB, so the stretch between the two pieces
    // of data is a hole and not allocated zeros.
    ASSERT_TRUE(control(name, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0));
    ASSERT_TRUE(put(name, std::string(100, 'B'), 1 << 20));
    ASSERT_TRUE(put((std::string(name) + ":a").c_str(), "xyz"));
    // The type suffix is not part of the name: the stream is listed as "Big". Its four bytes lie
    // at 2 MiB, so the stream needs holes of its own, which storeStreamHasHoles looks for.
    ASSERT_TRUE(put((std::string(name) + ":Big:$DATA").c_str(), "tail", 2 << 20));
    // A stream without data must still be listed and copied; it would be easy to lose where
    // streams are handled by their contents.
    ASSERT_TRUE(put((std::string(name) + ":empty").c_str(), ""));
    std::string rp = guidReparse(0x00000042u, "reparse-data");
    ASSERT_TRUE(control(name, FSCTL_SET_REPARSE_POINT, rp.data(), (DWORD)rp.size(), nullptr, 0));
    FILE_OBJECTID_BUFFER oid{};
    for (int i = 0; i < 16; ++i) oid.ObjectId[i] = (BYTE)(0x10 + i);
    ASSERT_TRUE(control(name, FSCTL_SET_OBJECT_ID, &oid, sizeof oid, nullptr, 0));
    // 200 entries give 7256 bytes, which the next line checks against 4096 because the tests need
    // a descriptor too large for an extended attribute.
    Bytes sd = bigDescriptor(200);
    ASSERT_GT(sd.size(), 4096u);
    ASSERT_TRUE(SetFileSecurityA(name, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                           DACL_SECURITY_INFORMATION, sd.data()));
    HANDLE h = open(name, FILE_WRITE_ATTRIBUTES, OPEN_EXISTING);
    // The low half comes first, so the time is 0x01C0000012345678, a value that no clock during
    // the test would produce.
    FILETIME created{0x12345678, 0x01C00000};
    ASSERT_TRUE(SetFileTime(h, &created, nullptr, nullptr));
    CloseHandle(h);
    ASSERT_TRUE(SetFileAttributesA(name, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
    // The sparse and reparse bits were not passed to SetFileAttributesA. They come from the two
    // control requests above and must survive the setting of the other attributes.
    expect.attrs = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                   FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_REPARSE_POINT;
    expect.created = ((ULONGLONG)created.dwHighDateTime << 32) | created.dwLowDateTime;
    // 100 bytes, a gap of 1048576 - 100 zeros and 100 more bytes: 1048676 in all.
    expect.data = std::string(100, 'A') + std::string((1 << 20) - 100, '\0') + std::string(100, 'B');
    // The first 100 bytes count as one full block of 4096, while the second range is cut off at
    // the file's end and stays at 100.
    expect.ranges = {{0, 4096}, {1 << 20, 100}};  // up to the end of the file
    expect.streams = {{"a", "xyz"}, {"Big", std::string(2 << 20, '\0') + "tail"}, {"empty", ""}};
    expect.reparse = rp;
    expect.objectId.assign(reinterpret_cast<char*>(oid.ObjectId), 16);
    expect.sd = sd;
  }

  // The Linux files that hold the data of `leaf` (a file on C:\m) and of
  // its streams keep their holes.
  void expectHoles(const char* leaf) {
    struct stat st;
    ASSERT_EQ(stat((host_ + "/drive_c/m/" + leaf).c_str(), &st), 0);
    // st_blocks counts units of 512 bytes whatever the file system's block size. The file is about
    // 1 MiB long but holds 200 bytes of data, so it stays far below half unless the hole was
    // filled with real zeros.
    EXPECT_LT(st.st_blocks * 512, st.st_size / 2) << leaf;
  }

  // The store entries of the host ("ntfs/<id>").
  std::vector<std::string> entries() {
    // A missing directory gives an empty list, the same as an empty one, so the checks for "no
    // entries" hold before the first entry is made too.
    std::vector<std::string> v;
    if (DIR* d = opendir((host_ + "/ntfs").c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') v.push_back(e->d_name);
      closedir(d);
    }
    return v;
  }
  // Whether some stream file of the store is sparse (its holes kept).
  bool storeStreamHasHoles() {
    for (auto& id : entries()) {
      std::string dir = host_ + "/ntfs/" + id + "/s";
      struct stat st;
      // Big is 2097156 bytes long in full. The length check makes sure that a short or cut-off
      // file does not pass for a sparse one.
      if (stat((dir + "/Big").c_str(), &st) == 0 && st.st_size > (1 << 20) && st.st_blocks * 512 < st.st_size / 2)
        return true;
    }
    return false;
  }

  BXM_FIND_FIRST_STREAM_FN first_ = nullptr;
  BXM_FIND_NEXT_STREAM_FN next_ = nullptr;
  BXM_FIND_STREAM_CLOSE_FN close_ = nullptr;
};

// Compares two snapshots. With `times` false the creation time is ignored, and attrMask picks the
// attribute bits that count (~0u for all). Data, ranges, streams, reparse data and descriptor must
// match in any case.
void expectSame(const Meta& got, const Meta& want, bool times, bool objectId, DWORD attrMask) {
  EXPECT_EQ(got.attrs & attrMask, want.attrs & attrMask);
  if (times) {
    EXPECT_EQ(got.created, want.created);
  }
  EXPECT_EQ(got.data, want.data);
  EXPECT_EQ(got.ranges, want.ranges);
  EXPECT_EQ(got.streams, want.streams);
  EXPECT_EQ(got.reparse, want.reparse);
  // Unlike `times`, a false objectId does not skip the check: it demands that the object has no id
  // at all, as is expected of a copy.
  EXPECT_EQ(got.objectId, objectId ? want.objectId : std::string());
  EXPECT_EQ(got.sd, want.sd);
}

// Takes one object through rename, hard link, copy and backup, comparing it with the same
// expectation after each step. The number of store entries is followed alongside: 1 after making,
// renaming and linking, 2 after the copy, 3 after the restore, and 0 once the last name is
// deleted.
TEST_F(Ntfs, EveryKindOfMetadataTravelsAndTheStoreGoesWithTheLastName) {
  Meta want;
  ASSERT_NO_FATAL_FAILURE(makeRich("C:\\m\\orig", want));
  {
    SCOPED_TRACE("as made");
    expectSame(capture("C:\\m\\orig"), want, true, true, ~0u);
  }
  // A descriptor this large lives in the store entry; the extended
  // attribute keeps a marker only.
  char small[4096];
  ssize_t n = getxattr((host_ + "/drive_c/m/orig").c_str(), "user.orva.sd", small, sizeof small);
  // Positive means that the attribute exists and fits the buffer. The descriptor itself has 7256
  // bytes, so anything below 2048 cannot be the whole of it.
  ASSERT_GT(n, 0);
  EXPECT_LT((size_t)n, 2048u);
  // Streams, descriptor and the rest share a single entry per object.
  ASSERT_EQ(entries().size(), 1u);
  expectHoles("orig");
  EXPECT_TRUE(storeStreamHasHoles());

  ASSERT_TRUE(MoveFileA("C:\\m\\orig", "C:\\m\\renamed"));
  {
    SCOPED_TRACE("renamed");
    expectSame(capture("C:\\m\\renamed"), want, true, true, ~0u);
  }
  ASSERT_TRUE(CreateHardLinkA("C:\\m\\link", "C:\\m\\renamed", nullptr));
  {
    SCOPED_TRACE("hard link");
    expectSame(capture("C:\\m\\link"), want, true, true, ~0u);
  }
  EXPECT_EQ(entries().size(), 1u);  // one object, one entry

  // The copy is a new object: its own creation time and no object id.
  ASSERT_TRUE(CopyFileA("C:\\m\\renamed", "C:\\m\\copy", TRUE));
  {
    SCOPED_TRACE("copy");
    // The first false leaves the new creation time unchecked, the second demands that the id was
    // not copied. All attribute bits have to match.
    expectSame(capture("C:\\m\\copy"), want, false, false, ~0u);
  }
  expectHoles("copy");
  EXPECT_EQ(entries().size(), 2u);

  // The backup stream carries data, sparse ranges, streams, descriptor,
  // object id and reparse data (attributes and times are the restorer's).
  HANDLE src = open("C:\\m\\renamed", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(src, INVALID_HANDLE_VALUE);
  std::string stream;
  LPVOID ctx = nullptr;
  // Small pieces of an odd size cut the stream in the middle of headers, names and data, so the
  // position kept in ctx is put to use. The writing side uses 333 bytes, and its cuts fall in
  // other places.
  std::vector<BYTE> piece(777);
  for (;;) {
    DWORD got = 0;
    // The TRUE before &ctx asks for the security data; without it the descriptor would be missing
    // from the stream. A successful call with 0 bytes marks the end.
    ASSERT_TRUE(BackupRead(src, piece.data(), (DWORD)piece.size(), &got, FALSE, TRUE, &ctx));
    if (got == 0) break;
    stream.append(reinterpret_cast<char*>(piece.data()), got);
  }
  // A call with the abort flag frees the context and sets ctx to null. That matters twice: nothing
  // leaks, and the same variable can start the BackupWrite sequence, which needs a null context at
  // first.
  ASSERT_TRUE(BackupRead(src, nullptr, 0, nullptr, TRUE, TRUE, &ctx));
  EXPECT_EQ(ctx, nullptr);
  CloseHandle(src);
  // Restoring the owner and the DACL needs WRITE_OWNER and WRITE_DAC on the handle; GENERIC_WRITE
  // does not include them.
  HANDLE dst = CreateFileA("C:\\m\\restored", GENERIC_WRITE | WRITE_OWNER | WRITE_DAC, 0, nullptr, CREATE_NEW,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(dst, INVALID_HANDLE_VALUE);
  for (size_t at = 0; at < stream.size(); at += 333) {
    // The last piece is shorter when the stream's length is no multiple of 333.
    DWORD len = (DWORD)std::min<size_t>(333, stream.size() - at), put = 0;
    ASSERT_TRUE(BackupWrite(dst, reinterpret_cast<BYTE*>(&stream[at]), len, &put, FALSE, TRUE, &ctx)) << at;
    ASSERT_EQ(put, len);
  }
  // Frees the context of the write sequence. This comes before the handle is closed, as the call
  // still takes that handle.
  ASSERT_TRUE(BackupWrite(dst, nullptr, 0, nullptr, TRUE, TRUE, &ctx));
  CloseHandle(dst);
  {
    SCOPED_TRACE("BackupRead then BackupWrite");
    // Here the object id is expected to come along, unlike with CopyFile. Of the attributes just
    // the sparse and reparse bits are compared, as they follow from the restored data.
    expectSame(capture("C:\\m\\restored"), want, false, true,
               FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_REPARSE_POINT);
  }
  expectHoles("restored");
  EXPECT_EQ(entries().size(), 3u);

  for (const char* name : {"C:\\m\\restored", "C:\\m\\copy", "C:\\m\\renamed"}) {
    // For "renamed" this also clears the attributes seen through "link", since both names lead to
    // one object. From here on want.attrs no longer describes it.
    ASSERT_TRUE(SetFileAttributesA(name, FILE_ATTRIBUTE_NORMAL));
    ASSERT_TRUE(DeleteFileA(name)) << name;
  }
  EXPECT_EQ(entries().size(), 1u);  // the hard link still holds it
  EXPECT_EQ(capture("C:\\m\\link").streams, want.streams);
  ASSERT_TRUE(DeleteFileA("C:\\m\\link"));
  EXPECT_TRUE(entries().empty());
}

// Runs stream names through an open that may create, and checks which are taken as names and which
// are refused with ERROR_INVALID_NAME. Afterwards it checks the length limit and that streams stay
// out of folder listings and renames.
TEST_F(Ntfs, StreamNames) {
  ASSERT_TRUE(put("C:\\m\\f", "main"));
  struct Case {
    const char* name;
    DWORD err;  // of an open that creates; 0: opens the stream "s" or the file
  } cases[] = {
      {"C:\\m\\f:s", 0},
      {"C:\\m\\f:S:$DATA", 0},  // names and the type compare without case
      {"C:\\m\\f:s:$data", 0},
      {"C:\\m\\f::$DATA", 0},
      {"C:\\m\\f:s:$INDEX_ALLOCATION", ERROR_INVALID_NAME},
      {"C:\\m\\f:", ERROR_INVALID_NAME},
      {"C:\\m\\f:a:b:$DATA", ERROR_INVALID_NAME},
      {"C:\\m\\f:a\x01", ERROR_INVALID_NAME},
      {"C:\\m\\f:a/b", ERROR_INVALID_NAME},
      {"C:\\m\\:s", ERROR_INVALID_NAME},
  };
  // The good names are opened with OPEN_ALWAYS, which does not truncate. That is why "main" can
  // still be read after the loop, even though f::$DATA was opened for writing.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE h = open(c.name, GENERIC_WRITE, OPEN_ALWAYS);
    if (c.err) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.err);
    } else {
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      CloseHandle(h);
    }
  }
  // An empty stream name with the type $DATA is the file's own data.
  EXPECT_EQ(get("C:\\m\\f::$DATA"), "main");
  // 255 characters is the longest name.
  std::u16string longest = u"C:\\m\\f:" + std::u16string(255, u'n');
  HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(longest.c_str()), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // One more makes 256 characters. Just the part after the colon counts towards this limit; the
  // path before it was there in the accepted name too.
  longest += u'n';
  h = CreateFileW(reinterpret_cast<LPCWSTR>(longest.c_str()), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
  // A stream is not a file of the folder, and its name is not a file name
  // elsewhere.
  WIN32_FIND_DATAA fd;
  HANDLE fh = FindFirstFileA("C:\\m\\*", &fd);
  ASSERT_NE(fh, INVALID_HANDLE_VALUE);
  int files = 0;
  // Adds 1 for a name that does not begin with a dot, which leaves out "." and "..". By now f has
  // at least two streams, and still a single file is counted.
  do files += fd.cFileName[0] != '.';
  while (FindNextFileA(fh, &fd));
  FindClose(fh);
  EXPECT_EQ(files, 1);
  EXPECT_FALSE(MoveFileA("C:\\m\\f:s", "C:\\m\\g"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
}

// Follows streams through creation, each disposition, sharing, read-only files and deletion. The
// steps build on one another: the file made by the first line is used almost to the end.
TEST_F(Ntfs, StreamsOpenCreateAndDelete) {
  // A stream of a missing file makes the file.
  ASSERT_TRUE(put("C:\\m\\new:s", "data"));
  // An empty string and not an error text: the file exists, with no data of its own.
  EXPECT_EQ(get("C:\\m\\new"), "");
  EXPECT_EQ(get("C:\\m\\new:S"), "data");
  WIN32_FILE_ATTRIBUTE_DATA fa;
  ASSERT_TRUE(GetFileAttributesExA("C:\\m\\new:s", GetFileExInfoStandard, &fa));
  // The four bytes are the length of "data" in the stream; the file itself is empty.
  EXPECT_EQ(fa.nFileSizeLow, 4u);
  EXPECT_EQ(GetFileAttributesA("C:\\m\\new:none"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  // Dispositions on a stream.
  EXPECT_EQ(open("C:\\m\\new:s", GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
  EXPECT_EQ(open("C:\\m\\new:none", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(open("C:\\m\\missing:s", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  // Share modes hold per stream.
  HANDLE a = CreateFileA("C:\\m\\new:s", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  // This second open would share reading, but the first handle shares nothing, so it is refused.
  // The file's own data can still be read meanwhile, two checks further on.
  EXPECT_EQ(CreateFileA("C:\\m\\new:s", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  EXPECT_EQ(get("C:\\m\\new"), "");  // the unnamed data is another stream
  CloseHandle(a);
  // Truncating the file keeps its streams; overwriting it drops them.
  ASSERT_TRUE(put("C:\\m\\new", "x", 0, TRUNCATE_EXISTING));
  EXPECT_EQ(get("C:\\m\\new:s"), "data");
  // Unlike the truncation before it, CREATE_ALWAYS replaces the file, so the stream s goes. The
  // next check would find it again if the store entry had been kept as it was.
  ASSERT_TRUE(put("C:\\m\\new", "y", 0, CREATE_ALWAYS));
  EXPECT_EQ(GetFileAttributesA("C:\\m\\new:s"), INVALID_FILE_ATTRIBUTES);
  // Read-only files keep their streams as they are.
  ASSERT_TRUE(put("C:\\m\\new:t", "t"));
  ASSERT_TRUE(SetFileAttributesA("C:\\m\\new", FILE_ATTRIBUTE_READONLY));
  // The read-only attribute belongs to the file, but it guards the streams as well, against both
  // writing and deletion.
  EXPECT_EQ(open("C:\\m\\new:t", GENERIC_WRITE, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileA("C:\\m\\new:t"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  ASSERT_TRUE(SetFileAttributesA("C:\\m\\new", FILE_ATTRIBUTE_NORMAL));
  // Deleting by a stream name takes away that stream alone; the two checks below see the stream
  // gone and the file still there.
  ASSERT_TRUE(DeleteFileA("C:\\m\\new:t"));
  EXPECT_EQ(GetFileAttributesA("C:\\m\\new:t"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesA("C:\\m\\new"), INVALID_FILE_ATTRIBUTES);
  // Folders have streams too.
  ASSERT_TRUE(put("C:\\m:dirstream", "d"));
  // put and get open without FILE_FLAG_BACKUP_SEMANTICS. A folder needs that flag to be opened
  // itself, but its streams do not.
  EXPECT_EQ(get("C:\\m:dirstream"), "d");
}

// On a volume that reports FAT, a name with a stream part is an invalid name for opening and
// deleting alike, and setting reparse data is a request that the volume does not know.
TEST_F(Ntfs, NoStreamsOnFat) {
  std::string d = host_ + "/fat";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  ASSERT_TRUE(hostMapDrive('F', d));
  // Just the file system's name is given. It must be set before the first use of a stream on F:,
  // since it decides how the names are judged.
  hostSetVolume('F', nullptr, nullptr, "FAT");
  ASSERT_TRUE(put("F:\\f", "x"));
  EXPECT_EQ(open("F:\\f:s", GENERIC_WRITE, OPEN_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
  EXPECT_FALSE(DeleteFileA("F:\\f:s"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
  std::string rp = guidReparse(0x42, "x");
  EXPECT_FALSE(control("F:\\f", FSCTL_SET_REPARSE_POINT, rp.data(), (DWORD)rp.size(), nullptr, 0));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
}

TEST_F(Ntfs, ReparseDataChecks) {
  ASSERT_TRUE(put("C:\\m\\f", "x"));
  ASSERT_TRUE(CreateDirectoryA("C:\\m\\full", nullptr));
  ASSERT_TRUE(put("C:\\m\\full\\inner", "x"));
  ASSERT_TRUE(CreateDirectoryA("C:\\m\\empty", nullptr));
  std::string good = guidReparse(0x42, "abc");
  std::string badLen = good;
  // Overwrites the low byte of the length field: it claims 9 bytes of data where 3 follow, so the
  // header calls for 33 bytes and the buffer has 27.
  badLen[4] = 9;
  // The data alone has the maximum size, so with the 24 bytes in front of it the buffer is over
  // the limit.
  std::string tooBig = guidReparse(0x42, std::string(MAXIMUM_REPARSE_DATA_BUFFER_SIZE, 'x'));
  // The tags 0 and 1 are reserved in Windows and cannot be set by a caller.
  std::string zero = guidReparse(0, "abc"), one = guidReparse(1, "abc");
  std::string mount = mountData(u"C:\\m\\empty");
  std::string mountOutside = mount;
  // Byte 10 is the low byte of the substitute name's length. The name has 14 characters, so the
  // right value is 28; 0xF0 claims 240 bytes in a buffer of 48.
  mountOutside[10] = (char)0xF0;  // substitute name runs past the data
  struct Case {
    const char* name;
    const std::string* data;
    DWORD err;
  } cases[] = {
      {"C:\\m\\f", &badLen, ERROR_INVALID_REPARSE_DATA},
      {"C:\\m\\f", &tooBig, ERROR_INVALID_REPARSE_DATA},
      {"C:\\m\\f", &zero, ERROR_REPARSE_TAG_INVALID},
      {"C:\\m\\f", &one, ERROR_REPARSE_TAG_INVALID},
      {"C:\\m\\f", &mount, ERROR_DIRECTORY},
      {"C:\\m\\full", &good, ERROR_DIR_NOT_EMPTY},
      {"C:\\m\\empty", &mountOutside, ERROR_INVALID_REPARSE_DATA},
      {"C:\\m\\f", &good, 0},
  };
  // The order counts: the valid data for f comes last, so the refused requests meet a file without
  // a reparse point, and afterwards f carries the tag 0x42 that the checks below need.
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.err);
    BOOL ok = control(c.name, FSCTL_SET_REPARSE_POINT, c.data->data(), (DWORD)c.data->size(), nullptr, 0);
    EXPECT_EQ(ok != FALSE, c.err == 0);
    if (c.err) {
      EXPECT_EQ(GetLastError(), c.err);
    }
  }
  // Another tag over it, reading with small buffers, deleting.
  std::string other = guidReparse(0x43, "abc");
  // Same GUID and same data, but tag 0x43: a reparse point cannot be replaced by one of another
  // tag, it has to be deleted first.
  EXPECT_FALSE(control("C:\\m\\f", FSCTL_SET_REPARSE_POINT, other.data(), (DWORD)other.size(), nullptr, 0));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_REPARSE_TAG_MISMATCH);
  char buf[64];
  DWORD got = 0;
  // Four bytes cannot hold even the 8-byte header, so nothing useful can be returned. With 10
  // bytes the header fits: the call still fails, but with ERROR_MORE_DATA and the first 10 bytes
  // filled in.
  EXPECT_FALSE(control("C:\\m\\f", FSCTL_GET_REPARSE_POINT, nullptr, 0, buf, 4, &got));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  EXPECT_FALSE(control("C:\\m\\f", FSCTL_GET_REPARSE_POINT, nullptr, 0, buf, 10, &got));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(std::string(buf, 10), good.substr(0, 10));
  // Deleting takes the 24 bytes of header and GUID without the data. The tag in them must be the
  // one set on the file, which is 0x42 and not 0x43.
  EXPECT_FALSE(control("C:\\m\\f", FSCTL_DELETE_REPARSE_POINT, other.data(), 24, nullptr, 0));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_REPARSE_TAG_MISMATCH);
  EXPECT_TRUE(control("C:\\m\\f", FSCTL_DELETE_REPARSE_POINT, good.data(), 24, nullptr, 0));
  EXPECT_FALSE(control("C:\\m\\f", FSCTL_GET_REPARSE_POINT, nullptr, 0, buf, sizeof buf, &got));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_A_REPARSE_POINT);
  EXPECT_EQ(GetFileAttributesA("C:\\m\\f") & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  // Setting needs write access.
  EXPECT_FALSE(control("C:\\m\\f", FSCTL_SET_REPARSE_POINT, good.data(), (DWORD)good.size(), nullptr, 0, nullptr,
                       GENERIC_READ));
  // The last argument above opened the handle with GENERIC_READ instead of the default read and
  // write access.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
}

// Makes C:\m\j a mount point to C:\target and checks both views of it: as a way into the target,
// and as an object with reparse data of its own.
TEST_F(Ntfs, MountPointFoldersAreFollowedUnlessAskedNotTo) {
  ASSERT_TRUE(CreateDirectoryA("C:\\target", nullptr));
  ASSERT_TRUE(put("C:\\target\\inside", "in target"));
  ASSERT_TRUE(CreateDirectoryA("C:\\m\\j", nullptr));
  std::string mount = mountData(u"C:\\target");
  ASSERT_TRUE(control("C:\\m\\j", FSCTL_SET_REPARSE_POINT, mount.data(), (DWORD)mount.size(), nullptr, 0));
  // Names below it are looked up in the target.
  EXPECT_EQ(get("C:\\m\\j\\inside"), "in target");
  ASSERT_TRUE(put("C:\\m\\j\\made", "new"));
  // The file was made by way of the mount point and is read here by its real path, so it was
  // created in the target and not in the folder j.
  EXPECT_EQ(get("C:\\target\\made"), "new");
  WIN32_FIND_DATAA fd;
  HANDLE fh = FindFirstFileA("C:\\m\\j\\*", &fd);
  ASSERT_NE(fh, INVALID_HANDLE_VALUE);
  std::vector<std::string> names;
  do names.push_back(fd.cFileName);
  while (FindNextFileA(fh, &fd));
  FindClose(fh);
  // The listing shows the target's names, in sorted order after the two dot entries.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "inside", "made"}));
  // The folder itself shows as a reparse point, with its tag in the listing.
  EXPECT_EQ(GetFileAttributesA("C:\\m\\j"), (DWORD)(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  fh = FindFirstFileA("C:\\m\\j", &fd);
  ASSERT_NE(fh, INVALID_HANDLE_VALUE);
  // For a reparse point, FindFirstFile returns the tag in dwReserved0. The search without a
  // wildcard describes j itself and not what it leads to.
  EXPECT_EQ(fd.dwReserved0, IO_REPARSE_TAG_MOUNT_POINT);
  FindClose(fh);
  // Opening it follows to the target unless the flag says not to.
  char buf[512];
  DWORD got = 0;
  // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so the handle belongs to C:\target, which has no
  // reparse data. The `control` call below uses that flag and gets the data of j.
  HANDLE h = open("C:\\m\\j", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_A_REPARSE_POINT);
  CloseHandle(h);
  EXPECT_TRUE(control("C:\\m\\j", FSCTL_GET_REPARSE_POINT, nullptr, 0, buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), mount);
  // Removing the folder removes the mount point, not the target.
  ASSERT_TRUE(RemoveDirectoryA("C:\\m\\j"));
  EXPECT_EQ(get("C:\\target\\inside"), "in target");
  EXPECT_EQ(GetFileAttributesA("C:\\m\\j\\inside"), INVALID_FILE_ATTRIBUTES);
  // The store entry with the mount point's data went with the folder.
  EXPECT_TRUE(entries().empty());
}

// C:\a leads to C:\b and C:\b back to C:\a, so a name below either would be looked up without end.
// The lookup has to give up with its own error, not hang and not report a missing file.
TEST_F(Ntfs, MountPointsThatLoopEndTheLookup) {
  ASSERT_TRUE(CreateDirectoryA("C:\\a", nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\b", nullptr));
  std::string toB = mountData(u"C:\\b"), toA = mountData(u"C:\\a");
  ASSERT_TRUE(control("C:\\a", FSCTL_SET_REPARSE_POINT, toB.data(), (DWORD)toB.size(), nullptr, 0));
  // Both requests reach the folders themselves because `control` does not follow mount points; the
  // first one is already in place here.
  ASSERT_TRUE(control("C:\\b", FSCTL_SET_REPARSE_POINT, toA.data(), (DWORD)toA.size(), nullptr, 0));
  EXPECT_EQ(GetFileAttributesA("C:\\a\\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_CANT_RESOLVE_FILENAME);
}

// Takes an object id through its life: none at first, made on request, read back the same, not to
// be set a second time, deleted.
TEST_F(Ntfs, ObjectIds) {
  ASSERT_TRUE(put("C:\\m\\f", "x"));
  FILE_OBJECTID_BUFFER b{};
  DWORD got = 0;
  EXPECT_FALSE(control("C:\\m\\f", FSCTL_GET_OBJECT_ID, nullptr, 0, &b, sizeof b, &got));
  // A missing id is reported with the same code as a missing file, though the file exists.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(control("C:\\m\\f", FSCTL_CREATE_OR_GET_OBJECT_ID, nullptr, 0, &b, sizeof b, &got));
  EXPECT_EQ(got, sizeof b);
  FILE_OBJECTID_BUFFER again{};
  ASSERT_TRUE(control("C:\\m\\f", FSCTL_GET_OBJECT_ID, nullptr, 0, &again, sizeof again, &got));
  EXPECT_EQ(memcmp(b.ObjectId, again.ObjectId, 16), 0);
  // An id made for a new object is its birth id as well.
  EXPECT_EQ(memcmp(again.BirthObjectId, again.ObjectId, 16), 0);
  EXPECT_FALSE(control("C:\\m\\f", FSCTL_SET_OBJECT_ID, &b, sizeof b, nullptr, 0));
  // An id cannot be overwritten, not even with the same value; it must be deleted first.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(control("C:\\m\\f", FSCTL_DELETE_OBJECT_ID, nullptr, 0, nullptr, 0));
  EXPECT_FALSE(control("C:\\m\\f", FSCTL_GET_OBJECT_ID, nullptr, 0, &b, sizeof b, &got));
  // NT 4.0's NTFS has none.
  hostSetOs("nt4", nullptr);
  EXPECT_FALSE(control("C:\\m\\f", FSCTL_CREATE_OR_GET_OBJECT_ID, nullptr, 0, &b, sizeof b, &got));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
}

// Switches the restore privilege of the process token on or off. It applies to the whole process,
// so a test that turns it on turns it off again when done.
void restorePrivilege(bool on) {
  HANDLE tok;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &tok));
  // The LUID is a placeholder until the next line fills it in.
  TOKEN_PRIVILEGES tp{1, {{{0, 0}, on ? (DWORD)SE_PRIVILEGE_ENABLED : 0}}};
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_RESTORE_NAME, &tp.Privileges[0].Luid));
  ASSERT_TRUE(AdjustTokenPrivileges(tok, FALSE, &tp, sizeof tp, nullptr, nullptr));
  CloseHandle(tok);
}

// Sets descriptors of different sizes on one file and reads each back byte for byte, then returns
// to a small one, which must not leave the large one behind in the store.
TEST_F(Ntfs, LargeDescriptorsAreKeptWhole) {
  ASSERT_TRUE(put("C:\\m\\f", "x"));
  // The descriptors below grant nobody here WRITE_OWNER.
  restorePrivilege(true);
  // 170 entries no longer fit beside the other extended attributes.
  for (int aces : {170, 60, 400}) {
    SCOPED_TRACE(aces);
    // The packed sizes are 6176 bytes for 170 entries, 2216 for 60 and 14456 for 400. A large one
    // is thus followed by a smaller and then a larger one, and remains of the one before would
    // show in the comparison.
    Bytes sd = bigDescriptor(aces);
    ASSERT_TRUE(SetFileSecurityA("C:\\m\\f", OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                 DACL_SECURITY_INFORMATION, sd.data()))
        << GetLastError();
    EXPECT_EQ(capture("C:\\m\\f").sd, sd);
  }
  // Back to a small one: the store file goes.
  Bytes small = bigDescriptor(1);
  // Changes just the DACL; owner and group stay as the last large descriptor set them.
  ASSERT_TRUE(SetFileSecurityA("C:\\m\\f", DACL_SECURITY_INFORMATION, small.data()));
  restorePrivilege(false);
  auto ids = entries();
  // The entry itself may stay, but it must no longer hold a file "sd".
  ASSERT_EQ(ids.size(), 1u);
  struct stat st;
  EXPECT_NE(stat((host_ + "/ntfs/" + ids[0] + "/sd").c_str(), &st), 0);
}

// The names in a host directory ("attrstore", "sdstore").
std::vector<std::string> namesIn(const std::string& dir) {
  // As with entries(), a directory that does not exist counts as empty, so a side table that was
  // not needed yet passes for an empty one.
  std::vector<std::string> v;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') v.push_back(e->d_name);
    closedir(d);
  }
  return v;
}

// A file system without user extended attributes: the side tables keep
// attributes, creation time, object id and a descriptor too large for any
// extended attribute, through set and get, rename and delete.
TEST_F(Ntfs, SideTablesWithoutExtendedAttributes) {
  // With -1 the fault stays on for both cases below; InjectedErrors passes 1 for a failure that
  // happens once.
  hostFaultSet("xattr", ERROR_NOT_SUPPORTED, -1);
  struct Case {
    const char* name;
    const char* renamed;
    bool dir;
  };
  for (const Case& c : {Case{"C:\\m\\f", "C:\\m\\g", false}, Case{"C:\\m\\d", "C:\\m\\e", true}}) {
    SCOPED_TRACE(c.name);
    if (c.dir) {
      ASSERT_TRUE(CreateDirectoryA(c.name, nullptr));
    } else {
      ASSERT_TRUE(put(c.name, "data"));
    }
    Bytes sd = bigDescriptor(200);
    ASSERT_GT(sd.size(), 4096u);
    ASSERT_TRUE(SetFileSecurityA(c.name, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                             DACL_SECURITY_INFORMATION, sd.data()))
        << GetLastError();
    FILE_OBJECTID_BUFFER oid{};
    for (int i = 0; i < 16; ++i) oid.ObjectId[i] = (BYTE)(0x40 + i);
    ASSERT_TRUE(control(c.name, FSCTL_SET_OBJECT_ID, &oid, sizeof oid, nullptr, 0)) << GetLastError();
    // The flag is needed for the second case, where the name is a folder.
    HANDLE h = open(c.name, FILE_WRITE_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME created{0x2468ACE0, 0x01C10000};
    ASSERT_TRUE(SetFileTime(h, &created, nullptr, nullptr));
    CloseHandle(h);
    DWORD attrs = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    ASSERT_TRUE(SetFileAttributesA(c.name, attrs));
    // The directory bit is not set by the caller, but it is reported when attributes are read, so
    // it joins the expected value after the call.
    if (c.dir) attrs |= FILE_ATTRIBUTE_DIRECTORY;
    const ULONGLONG ft = ((ULONGLONG)created.dwHighDateTime << 32) | created.dwLowDateTime;
    const std::string id(reinterpret_cast<char*>(oid.ObjectId), 16);

    // Two rounds: the first looks at the object under its first name, the second renames it and
    // then expects the same answers. Comparing the pointers with == works because the list holds
    // the very pointers of c.
    for (const char* at : {c.name, c.renamed}) {
      if (at == c.renamed) {
        ASSERT_TRUE(MoveFileA(c.name, c.renamed)) << GetLastError();
      }
      SCOPED_TRACE(at);
      Meta m = capture(at);
      EXPECT_EQ(m.attrs, attrs);
      EXPECT_EQ(m.created, ft);
      EXPECT_EQ(m.objectId, id);
      EXPECT_EQ(m.sd, sd);
      // Found again by a search, with the same attributes.
      WIN32_FIND_DATAA fd;
      HANDLE fh = FindFirstFileA(at, &fd);
      ASSERT_NE(fh, INVALID_HANDLE_VALUE);
      // A search must give the same attributes and time as the lookup by name that capture used.
      EXPECT_EQ(fd.dwFileAttributes, attrs);
      EXPECT_EQ(((ULONGLONG)fd.ftCreationTime.dwHighDateTime << 32) | fd.ftCreationTime.dwLowDateTime, ft);
      FindClose(fh);
    }
    // Nothing went to extended attributes: the side tables hold it all.
    std::string onDisk = host_ + "/drive_c/m/" + std::string(c.renamed + 5);
    char names[256];
    errno = 0;
    ssize_t n = listxattr(onDisk.c_str(), names, sizeof names);
    // Either the list of attributes is empty, or the real file system has none to offer. errno is
    // cleared before the call so that an old value cannot pass for ENOTSUP.
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ENOTSUP)) << n;
    // A single entry after the rename: it moved along with the object, and none was left under the
    // old name.
    EXPECT_EQ(namesIn(host_ + "/attrstore").size(), 1u);
    EXPECT_EQ(namesIn(host_ + "/sdstore").size(), 1u);

    ASSERT_TRUE(SetFileAttributesA(c.renamed, FILE_ATTRIBUTE_NORMAL));
    if (c.dir) {
      ASSERT_TRUE(RemoveDirectoryA(c.renamed)) << GetLastError();
    } else {
      ASSERT_TRUE(DeleteFileA(c.renamed)) << GetLastError();
    }
    EXPECT_TRUE(namesIn(host_ + "/attrstore").empty());
    EXPECT_TRUE(namesIn(host_ + "/sdstore").empty());
    EXPECT_TRUE(entries().empty());
  }
}

// Arms a fault for one named call, runs that call and expects the injected error; the same call
// must then succeed, which shows that the fault was used up.
TEST_F(Ntfs, InjectedErrors) {
  ASSERT_TRUE(put("C:\\m\\f", "x"));
  struct Case {
    const char* call;
    DWORD err;
  } cases[] = {
      {"GetFileSecurity", ERROR_ACCESS_DENIED},  {"GetFileSecurity", ERROR_INSUFFICIENT_BUFFER},
      {"GetFileSecurity", ERROR_PRIVILEGE_NOT_HELD}, {"SetFileSecurity", ERROR_PRIVILEGE_NOT_HELD},
      {"CreateFile", ERROR_SHARING_VIOLATION},   {"BackupRead", ERROR_ACCESS_DENIED},
      {"GetKernelObjectSecurity", ERROR_ACCESS_DENIED},
  };
  Bytes sd = bigDescriptor(1);
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.call << " " << c.err);
    hostFaultSet(c.call, c.err, 1);
    // Performs the call named by the case and returns its result, with its error as the last
    // error. Setup that could fail on its own is left to plain calls, so that the injected error
    // is the one seen.
    auto run = [&]() -> BOOL {
      std::string cl = c.call;
      DWORD need = 0;
      if (cl == "GetFileSecurity") {
        BYTE buf[512];
        return GetFileSecurityA("C:\\m\\f", DACL_SECURITY_INFORMATION, buf, sizeof buf, &need);
      }
      if (cl == "SetFileSecurity") return SetFileSecurityA("C:\\m\\f", DACL_SECURITY_INFORMATION, sd.data());
      // For the case "CreateFile" the fault strikes here; for the handle-based calls the open must
      // succeed first.
      HANDLE h = open("C:\\m\\f", GENERIC_READ | READ_CONTROL, OPEN_EXISTING);
      if (h == INVALID_HANDLE_VALUE) return FALSE;
      BOOL ok;
      DWORD e;
      if (cl == "BackupRead") {
        BYTE buf[64];
        LPVOID ctx = nullptr;
        DWORD got = 0;
        ok = BackupRead(h, buf, sizeof buf, &got, FALSE, TRUE, &ctx);
        // Saved at once, since the BackupRead that frees the context and the CloseHandle below may
        // both change it.
        e = GetLastError();
        BackupRead(h, nullptr, 0, nullptr, TRUE, TRUE, &ctx);
      } else if (cl == "GetKernelObjectSecurity") {
        BYTE buf[512];
        ok = GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, buf, sizeof buf, &need);
        e = GetLastError();
      } else {
        // Reached for "CreateFile" when the open succeeded, so the success of that open is the
        // result.
        ok = TRUE;
        e = 0;
      }
      CloseHandle(h);
      SetLastError(e);
      return ok;
    };
    EXPECT_FALSE(run());
    EXPECT_EQ(GetLastError(), c.err);
    EXPECT_TRUE(run());  // once only
  }
}

// Checks the errors of making a hard link, that data and link count are shared, and that the call
// does not exist under "nt4". The table covers a name already taken, a folder as the source, a
// missing source and a missing folder for the link.
TEST_F(Ntfs, HardLinks) {
  ASSERT_TRUE(put("C:\\m\\f", "x"));
  ASSERT_TRUE(CreateDirectoryA("C:\\m\\d", nullptr));
  struct Case {
    const char* link;
    const char* existing;
    DWORD err;
  } cases[] = {
      {"C:\\m\\f", "C:\\m\\f", ERROR_ALREADY_EXISTS},  {"C:\\m\\l", "C:\\m\\d", ERROR_ACCESS_DENIED},
      {"C:\\m\\l", "C:\\m\\none", ERROR_FILE_NOT_FOUND}, {"C:\\m\\no\\l", "C:\\m\\f", ERROR_PATH_NOT_FOUND},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_FALSE(CreateHardLinkA(c.link, c.existing, nullptr));
    EXPECT_EQ(GetLastError(), c.err);
  }
  ASSERT_TRUE(CreateHardLinkA("C:\\m\\l", "C:\\m\\f", nullptr));
  ASSERT_TRUE(put("C:\\m\\l", "shared"));
  // Written through one name and read through the other: both lead to one object.
  EXPECT_EQ(get("C:\\m\\f"), "shared");
  HANDLE h = open("C:\\m\\f", GENERIC_READ, OPEN_EXISTING);
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_EQ(info.nNumberOfLinks, 2u);
  CloseHandle(h);
  hostSetOs("nt4", nullptr);
  EXPECT_FALSE(CreateHardLinkA("C:\\m\\l2", "C:\\m\\f", nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_CALL_NOT_IMPLEMENTED);
}

// Lookups and descriptors are cached; every way of changing what they
// found must still show at once.
// An open that changes nothing takes a cached file unchecked and tells by
// the opened file whether the name still leads to it: another process's
// replacement, removal or change shows at once.
TEST_F(Ntfs, PlainOpensOfCachedFilesSeeChanges) {
  // Returns the size, or the negated error code when the open fails, so one number tells both: 3
  // for a file of three bytes, -2 for a missing one. The open asks for attributes alone and
  // creates nothing.
  auto sizeOf = [&](const char* name) -> long long {
    HANDLE h = CreateFileA(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -(long long)GetLastError();
    LARGE_INTEGER n{};
    GetFileSizeEx(h, &n);
    CloseHandle(h);
    return n.QuadPart;
  };
  ASSERT_TRUE(CreateDirectoryA("C:\\p", nullptr));
  ASSERT_TRUE(put("C:\\p\\f", "one"));
  ASSERT_TRUE(put("C:\\p\\g", "two"));
  ASSERT_TRUE(put("C:\\p\\h", "three"));
  WIN32_FIND_DATAA fd;
  HANDLE find = FindFirstFileA("C:\\p\\*", &fd);  // the listing primes the cache
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // The listing is read to its end so that all names of the folder have been seen, f among them.
  while (FindNextFileA(find, &fd)) {
  }
  FindClose(find);
  EXPECT_EQ(sizeOf("C:\\p\\f"), 3);
  const std::string lin = host_ + "/drive_c/p/f";
  // Replaced behind the layer's back by another file under the name.
  ASSERT_EQ(unlink(lin.c_str()), 0);
  { std::ofstream(lin) << "a longer one"; }
  // The text has 12 characters and the old file had 3, so an answer about the removed file could
  // not pass. The stream above lives in a block of its own so that it is written out and closed
  // before this lookup.
  EXPECT_EQ(sizeOf("C:\\p\\f"), 12);
  // Grown in place.
  { std::ofstream(lin, std::ios::app) << "!"; }
  EXPECT_EQ(sizeOf("C:\\p\\f"), 13);
  // Removed; then a folder in its place.
  ASSERT_EQ(unlink(lin.c_str()), 0);
  EXPECT_EQ(sizeOf("C:\\p\\f"), -(long long)ERROR_FILE_NOT_FOUND);
  // The name is now a folder, made with a raw call. The open below must deliver the folder and not
  // the missing file that was just reported.
  ASSERT_EQ(mkdir(lin.c_str(), 0700), 0);
  HANDLE h = CreateFileA("C:\\p\\f", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_TRUE(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  CloseHandle(h);
}

TEST_F(Ntfs, CachedLookupsSeeChanges) {
  // Returns the bytes of the DACL's descriptor, or "<err N>" when the lookup fails. The first call
  // has no buffer, so ERROR_INSUFFICIENT_BUFFER is the normal case there and gives the size.
  auto sdOf = [&](const char* name) {
    DWORD need = 0;
    if (GetFileSecurityA(name, DACL_SECURITY_INFORMATION, nullptr, 0, &need)) return std::string("<no error>");
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return "<err " + std::to_string(GetLastError()) + ">";
    std::string b(need, '\0');
    GetFileSecurityA(name, DACL_SECURITY_INFORMATION, b.data(), need, &need);
    return b;
  };
  ASSERT_TRUE(put("C:\\m\\f", "x"));
  // The descriptor a new file gets by default. It serves as the reference after the renames and
  // for the new files in C:\t further down.
  std::string def = sdOf("C:\\m\\f");
  // Renamed by the layer, and behind its back.
  ASSERT_TRUE(MoveFileA("C:\\m\\f", "C:\\m\\g"));
  EXPECT_EQ(sdOf("C:\\m\\f"), "<err 2>");
  EXPECT_EQ(sdOf("C:\\m\\g"), def);
  // Another process's change shows at once.
  ASSERT_EQ(rename((host_ + "/drive_c/m/g").c_str(), (host_ + "/drive_c/m/h").c_str()), 0);
  EXPECT_EQ(sdOf("C:\\m\\g"), "<err 2>");
  ASSERT_TRUE(MoveFileA("C:\\m", "C:\\n"));
  // Error 3, path not found, and not 2: the folder C:\m no longer exists under that name. Renaming
  // a folder must therefore drop the cached answers for names below it too.
  EXPECT_EQ(sdOf("C:\\m\\h"), "<err 3>");
  EXPECT_EQ(sdOf("C:\\n\\h"), def);
  // Descriptors written one after the other, however fast.
  restorePrivilege(true);
  // The sizes are 64, 100, 136 and again 100 bytes: 20 for the header, 8 for the list header and
  // 36 per entry. Owner and group are not asked for and add nothing.
  for (int aces : {1, 2, 3, 2}) {
    Bytes sd = bigDescriptor(aces);
    ASSERT_TRUE(SetFileSecurityA("C:\\n\\h", DACL_SECURITY_INFORMATION, sd.data()));
    EXPECT_EQ(sdOf("C:\\n\\h").size(), 20u + 8u + 36u * aces) << aces;
  }
  restorePrivilege(false);
  // Through a mount point, and after it is gone.
  ASSERT_TRUE(CreateDirectoryA("C:\\t", nullptr));
  ASSERT_TRUE(put("C:\\t\\x", "in t"));
  ASSERT_TRUE(CreateDirectoryA("C:\\n\\j", nullptr));
  std::string mount = mountData(u"C:\\t");
  ASSERT_TRUE(control("C:\\n\\j", FSCTL_SET_REPARSE_POINT, mount.data(), (DWORD)mount.size(), nullptr, 0));
  EXPECT_EQ(get("C:\\n\\j\\x"), "in t");
  ASSERT_TRUE(RemoveDirectoryA("C:\\n\\j"));
  // With the mount point gone its folder is gone too, so a cached route into C:\t must not be used
  // any longer. After that an ordinary folder takes the name, and the file made in it must be its
  // own.
  EXPECT_EQ(get("C:\\n\\j\\x"), "<err 3>");
  ASSERT_TRUE(CreateDirectoryA("C:\\n\\j", nullptr));
  ASSERT_TRUE(put("C:\\n\\j\\x", "real"));
  EXPECT_EQ(get("C:\\n\\j\\x"), "real");
  // A drive mapped elsewhere.
  std::string a = host_ + "/a", b = host_ + "/b";
  ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
  ASSERT_TRUE(hostMapDrive('Q', a));
  ASSERT_TRUE(put("Q:\\same", "on a"));
  ASSERT_TRUE(hostMapDrive('Q', b));
  ASSERT_TRUE(put("Q:\\same", "on b"));
  ASSERT_TRUE(hostMapDrive('Q', a));
  // The same name was looked up under two mappings of Q:. Going back to the first must give its
  // file again, so answers cached for a drive cannot outlive its mapping.
  EXPECT_EQ(get("Q:\\same"), "on a");
  // A listing's entries are found, and a deleted one is not.
  WIN32_FIND_DATAA fd;
  HANDLE fh = FindFirstFileA("C:\\t\\*", &fd);
  ASSERT_NE(fh, INVALID_HANDLE_VALUE);
  while (FindNextFileA(fh, &fd)) {
  }
  FindClose(fh);
  // Just listed, so this may come from the cache; the removal by a raw call below must show all
  // the same.
  EXPECT_EQ(sdOf("C:\\t\\x"), def);
  ASSERT_EQ(unlink((host_ + "/drive_c/t/x").c_str()), 0);
  Sleep(3);
  EXPECT_EQ(sdOf("C:\\t\\x"), "<err 2>");
  // The layer's own removals show at once.
  ASSERT_TRUE(put("C:\\t\\y", "y"));
  EXPECT_EQ(sdOf("C:\\t\\y"), def);
  ASSERT_TRUE(DeleteFileA("C:\\t\\y"));
  EXPECT_EQ(sdOf("C:\\t\\y"), "<err 2>");
}


// Cached answers whose folders are watched are checked by the watches'
// events, the others by a stat: either way a change made behind the
// layer's back, by a raw call here or by another process, shows at once.
TEST_F(Ntfs, WatchedAndCheckedLookupsSeeOtherProcessesChanges) {
  // Describes an object in one string: "file 3", "file ro 3" or "dir 0", with the size last, or
  // "<err N>". The wants in the table use this form.
  auto attrs = [&](const std::string& name) -> std::string {
    WIN32_FILE_ATTRIBUTE_DATA fa;
    if (!GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &fa)) return "<err " + std::to_string(GetLastError()) + ">";
    return std::string(fa.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? "dir" : "file") +
           (fa.dwFileAttributes & FILE_ATTRIBUTE_READONLY ? " ro" : "") + " " + std::to_string(fa.nFileSizeLow);
  };
  // Asks for the descriptor without a buffer. ERROR_INSUFFICIENT_BUFFER means that the object was
  // found; other codes are those of the failed lookup. This checks the descriptor's way through
  // the cache beside that of the attributes.
  auto sdErr = [&](const std::string& name) {
    DWORD need = 0;
    GetFileSecurityA(name.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &need);
    return GetLastError();
  };
  // Joins the names of a folder in the order of the listing, each followed by a space, without the
  // two dot entries. An empty folder gives an empty string.
  auto listed = [&](const std::string& dir) {
    std::string names;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return "<err " + std::to_string(GetLastError()) + ">";
    do
      if (strcmp(fd.cFileName, ".") && strcmp(fd.cFileName, "..")) names += std::string(fd.cFileName) + " ";
    while (FindNextFileA(h, &fd));
    FindClose(h);
    return names;
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;  // on the Linux folder of C:\w
    std::vector<std::pair<const char*, std::string>> want;  // name below C:\w, attrs() answer
    const char* listing;                                    // of C:\w
  };
  // Each case starts from the same tree: C:\w with the file f ("one") and the folder sub holding g
  // ("tw"). A change gets the Linux path of C:\w and uses raw calls, so the layer is not told
  // about it.
  const std::vector<Case> cases = {
      {"a file made", [](const std::string& d) { std::ofstream(d + "/new") << "four"; },
       {{"new", "file 4"}, {"f", "file 3"}}, "f new sub "},
      {"a file deleted", [](const std::string& d) { ASSERT_EQ(unlink((d + "/f").c_str()), 0); },
       {{"f", "<err 2>"}, {"sub\\g", "file 2"}}, "sub "},
      {"a file renamed", [](const std::string& d) { ASSERT_EQ(rename((d + "/f").c_str(), (d + "/h").c_str()), 0); },
       {{"f", "<err 2>"}, {"h", "file 3"}}, "h sub "},
      {"a file grown", [](const std::string& d) { std::ofstream(d + "/f", std::ios::app) << "ee"; },
       {{"f", "file 5"}}, "f sub "},
      {"a file made read-only", [](const std::string& d) { ASSERT_EQ(chmod((d + "/f").c_str(), 0444), 0); },
       {{"f", "file ro 3"}}, "f sub "},
      {"a folder renamed",
       [](const std::string& d) { ASSERT_EQ(rename((d + "/sub").c_str(), (d + "/sub2").c_str()), 0); },
       {{"sub\\g", "<err 3>"}, {"sub", "<err 2>"}, {"sub2\\g", "file 2"}}, "f sub2 "},
      {"a folder replaced by a file",
       [](const std::string& d) {
         // rmdir takes just empty folders, so g has to go first.
         ASSERT_EQ(unlink((d + "/sub/g").c_str()), 0);
         ASSERT_EQ(rmdir((d + "/sub").c_str()), 0);
         std::ofstream(d + "/sub") << "s";
       },
       {{"sub\\g", "<err 3>"}, {"sub", "file 1"}}, "f sub "},
      {"the folder above renamed",
       [](const std::string& d) { ASSERT_EQ(rename(d.c_str(), (d + "x").c_str()), 0); },
       {{"f", "<err 3>"}, {"sub\\g", "<err 3>"}}, "<err 3>"},
      {"a hard link made and the file changed through it",
       [](const std::string& d) {
         // The file is changed through its other name in sub. inotify reports such changes for the
         // folder of the name that was used, so a watch on C:\w gets no event for f, and yet f
         // must show 3 + 1 = 4 bytes and read-only.
         ASSERT_EQ(link((d + "/f").c_str(), (d + "/sub/l").c_str()), 0);
         std::ofstream(d + "/sub/l", std::ios::app) << "!";
         ASSERT_EQ(chmod((d + "/sub/l").c_str(), 0444), 0);
       },
       {{"f", "file ro 4"}, {"sub\\l", "file ro 4"}}, "f sub "},
      {"a file made beside a cached one",
       [](const std::string& d) { std::ofstream(d + "/sub/new") << "four"; },
       {{"sub\\new", "file 4"}, {"sub\\g", "file 2"}, {"sub", "dir 0"}}, "f sub "},
      {"the case of a file's name changed",
       [](const std::string& d) { ASSERT_EQ(rename((d + "/f").c_str(), (d + "/F").c_str()), 0); },
       {{"f", "file 3"}, {"F", "file 3"}}, "F sub "},
      {"the case of a folder's name changed",
       [](const std::string& d) { ASSERT_EQ(rename((d + "/sub").c_str(), (d + "/SUB").c_str()), 0); },
       {{"sub\\g", "file 2"}, {"SUB\\g", "file 2"}, {"sub\\none", "<err 2>"}}, "f SUB "},
      {"a folder replaced by another with its children cached",
       [](const std::string& d) {
         // The path sub\g stays valid but now leads to another file: 5 bytes instead of 2. The old
         // one must be found as old\g.
         ASSERT_EQ(rename((d + "/sub").c_str(), (d + "/old").c_str()), 0);
         ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
         std::ofstream(d + "/sub/g") << "fives";
       },
       {{"sub\\g", "file 5"}, {"old\\g", "file 2"}}, "f old sub "},
  };
  const std::string lin = host_ + "/drive_c/w";
  for (bool watched : {true, false}) {
    for (bool child : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (watched ? ", watched" : ", checked by stat") +
                     (child ? ", by another process" : ", by a raw call"));
        // With no watches to be had, the layer has to check its cached answers by stat. The fault
        // is set before C:\w is made, so no watch can exist for it.
        if (!watched) hostFaultSet("inotify", ERROR_TOO_MANY_OPEN_FILES, -1);
        ASSERT_TRUE(CreateDirectoryA("C:\\w", nullptr));
        ASSERT_TRUE(CreateDirectoryA("C:\\w\\sub", nullptr));
        ASSERT_TRUE(put("C:\\w\\f", "one"));
        ASSERT_TRUE(put("C:\\w\\sub\\g", "tw"));
        // Each answer is cached first: by a listing and by lookups.
        EXPECT_EQ(listed("C:\\w"), "f sub ");
        EXPECT_EQ(listed("C:\\w\\sub"), "g ");
        // Also asks for names that do not exist yet, such as new or h, so that an answer "not
        // there" may be cached and has to be given up after the change.
        for (auto& [name, want] : c.want) attrs("C:\\w\\" + std::string(name));
        EXPECT_EQ(attrs("C:\\w\\f"), "file 3");
        EXPECT_EQ(sdErr("C:\\w\\sub\\g"), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        if (child) {
          // The change is made in a real second process. The parent's cache is copied into the
          // child, but nothing the child does can update the parent's.
          pid_t pid = fork();
          ASSERT_GE(pid, 0);
          if (pid == 0) {
            c.change(lin);
            // _exit ends the child without the cleanup of the test program, which belongs to the
            // parent. A failed assertion within the change reaches the parent through the exit
            // status.
            _exit(testing::Test::HasFailure() ? 1 : 0);
          }
          // The checks below must not start before the change is complete, so the child's end is
          // awaited here.
          ASSERT_EQ(orva::test::waitChildWithin(pid, 10000), 0) << "the child failed or did not end";
        } else {
          c.change(lin);
        }
        for (auto& [name, want] : c.want) {
          EXPECT_EQ(attrs("C:\\w\\" + std::string(name)), want) << name;
          // The number stands after the five characters of "<err ", and stoul stops at the closing
          // bracket: "<err 3>" gives 3. For an object that exists, the call without a buffer
          // reports the size error instead.
          DWORD err = want[0] == '<' ? (DWORD)std::stoul(want.substr(5)) : (DWORD)ERROR_INSUFFICIENT_BUFFER;
          EXPECT_EQ(sdErr("C:\\w\\" + std::string(name)), err) << name;
        }
        EXPECT_EQ(listed("C:\\w"), c.listing);
        hostFaultClear("inotify");
        std::string out = host_ + "/drive_c/out";
        // One case leaves the folder as wx instead of w. It is moved away and deleted with raw
        // calls, so the next round's CreateDirectoryA on C:\w also depends on the layer noticing
        // that the name is free.
        rename((access(lin.c_str(), F_OK) == 0 ? lin : lin + "x").c_str(), out.c_str());
        orva::test::removeTree(out);
      }
    }
  }
}

// A folder's times move with the names made in it, also behind the layer's
// back, and its cached answer follows.
TEST_F(Ntfs, CachedFoldersSeeNamesMadeInThem) {
  // The time of the last write as one 64-bit number, or 0 when the lookup fails; the assertion on
  // `before` rules out that 0.
  auto written = [&](const char* name) -> ULONGLONG {
    WIN32_FILE_ATTRIBUTE_DATA fa;
    if (!GetFileAttributesExA(name, GetFileExInfoStandard, &fa)) return 0;
    return ((ULONGLONG)fa.ftLastWriteTime.dwHighDateTime << 32) | fa.ftLastWriteTime.dwLowDateTime;
  };
  for (bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "checked by stat");
    if (!watched) hostFaultSet("inotify", ERROR_TOO_MANY_OPEN_FILES, -1);
    // Each round has its own folder, so nothing cached or watched in the first can help or disturb
    // the second.
    const std::string sub = host_ + (watched ? "/drive_c/m/s1" : "/drive_c/m/s2");
    const char* name = watched ? "C:\\m\\s1" : "C:\\m\\s2";
    ASSERT_TRUE(CreateDirectoryA(name, nullptr));
    // Puts the folder's time far back into the past. Without this, making the folder and making
    // the file in it could fall within one step of the clock, and the time would not differ.
    struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes(sub.c_str(), old), 0);
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA("C:\\m\\*", &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    while (FindNextFileA(h, &fd)) {
    }
    FindClose(h);
    const ULONGLONG before = written(name);
    ASSERT_NE(before, 0u);
    // Asked twice with no change between: the repeated answer must be the same before a change is
    // put to the test.
    EXPECT_EQ(written(name), before);
    std::ofstream(sub + "/theirs") << "x";
    // A new name in a folder moves the folder's own modification time, though nothing touched the
    // folder by its own name.
    EXPECT_NE(written(name), before);
    hostFaultClear("inotify");
  }
}

// Events lost to a full queue are no reason to trust a watched answer.
TEST_F(Ntfs, WatchedLookupsSurviveALostEvent) {
  // The usual length of the queue, used when the setting cannot be read.
  long queued = 16384;
  if (FILE* q = fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (fscanf(q, "%ld", &queued) != 1) queued = 16384;
    fclose(q);
  }
  if (queued > 200000) GTEST_SKIP() << "queue too long to fill here";
  ASSERT_TRUE(put("C:\\m\\a", "a"));
  ASSERT_TRUE(put("C:\\m\\b", "b"));
  ASSERT_TRUE(put("C:\\m\\f", "f"));
  WIN32_FILE_ATTRIBUTE_DATA fa;
  // f is looked up twice so that its answer is cached before the flood. From here to the check
  // after the removal no call goes to the layer, as one could read events and keep the queue from
  // filling up.
  ASSERT_TRUE(GetFileAttributesExA("C:\\m\\f", GetFileExInfoStandard, &fa));
  ASSERT_TRUE(GetFileAttributesExA("C:\\m\\f", GetFileExInfoStandard, &fa));
  const std::string a = host_ + "/drive_c/m/a", b = host_ + "/drive_c/m/b";
  // Alternating changes do not merge: the queue overflows, and the removal
  // that follows is no event of its own.
  for (long i = 0; i <= queued / 2 + 16; ++i) {
    // Each round makes two events. For a queue of 16384 the loop runs 8209 times and makes 16418,
    // so the queue is full before f is removed.
    ASSERT_EQ(chmod(a.c_str(), (i & 1) ? 0644 : 0600), 0);
    ASSERT_EQ(chmod(b.c_str(), (i & 1) ? 0644 : 0600), 0);
  }
  ASSERT_EQ(unlink((host_ + "/drive_c/m/f").c_str()), 0);
  // The removal itself left no event behind. The layer has to take the overflow as a sign that
  // anything may have changed.
  EXPECT_FALSE(GetFileAttributesExA("C:\\m\\f", GetFileExInfoStandard, &fa));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  // Watching goes on afterwards.
  ASSERT_TRUE(put("C:\\m\\g", "g"));
  ASSERT_TRUE(GetFileAttributesExA("C:\\m\\g", GetFileExInfoStandard, &fa));
  ASSERT_TRUE(GetFileAttributesExA("C:\\m\\g", GetFileExInfoStandard, &fa));
  // The same steps with no flood: after the overflow a single raw removal must be noticed again.
  ASSERT_EQ(unlink((host_ + "/drive_c/m/g").c_str()), 0);
  EXPECT_FALSE(GetFileAttributesExA("C:\\m\\g", GetFileExInfoStandard, &fa));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}


// A name that is not there is answered from the folder's kept listing; every
// change to the folder, this process's or another's, shows at once all the
// same.  Each case first misses a name so that the listing is kept.
TEST_F(Ntfs, MissesSeeFolderChanges) {
  const std::string lin = host_ + "/drive_c/q";
  // Changes the Linux folder of C:\q with raw calls: "make" writes a file with the text "theirs",
  // "move" renames a to b, and any other word deletes. Names are given relative to that folder,
  // and `b` is used by "move" alone.
  auto disk = [&](const char* what, const char* a, const char* b = nullptr) {
    std::string p = lin + "/" + a;
    if (!strcmp(what, "make")) {
      std::ofstream(p) << "theirs";
    } else if (!strcmp(what, "move")) {
      ASSERT_EQ(rename(p.c_str(), (lin + "/" + b).c_str()), 0);
    } else {
      ASSERT_EQ(unlink(p.c_str()), 0);
    }
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::pair<const char*, std::string>> want;  // name, contents or error
  };
  // The cases share one folder and run in order, each building on the files left by those before:
  // Mine becomes Moved, then Later, and is then deleted. The wanted names differ in case from
  // those on disk, so an exact Linux lookup would miss them.
  const std::vector<Case> cases = {
      {"another process makes a name of another case", [&] { disk("make", "Other.TXT"); },
       {{"C:\\q\\other.txt", "theirs"}, {"C:\\q\\OTHER.txt", "theirs"}}},
      {"this process makes one", [&] { ASSERT_TRUE(put("C:\\q\\Mine", "mine")); },
       {{"C:\\q\\MINE", "mine"}, {"C:\\q\\minE", "mine"}}},
      {"another process makes one right after this one's",
       [&] {
         ASSERT_TRUE(put("C:\\q\\First", "1"));
         // Comes right behind a change of this process. If the layer brought its kept listing up
         // to date for its own file, it must not take the folder as unchanged because of that.
         disk("make", "Second");
       },
       {{"C:\\q\\first", "1"}, {"C:\\q\\SECOND", "theirs"}}},
      {"this process renames one", [&] { ASSERT_TRUE(MoveFileA("C:\\q\\Mine", "C:\\q\\Moved")); },
       {{"C:\\q\\mine", "<err 2>"}, {"C:\\q\\MOVED", "mine"}}},
      {"another process renames one", [&] { disk("move", "Moved", "Later"); },
       {{"C:\\q\\moved", "<err 2>"}, {"C:\\q\\LATER", "mine"}}},
      {"this process deletes one", [&] { ASSERT_TRUE(DeleteFileA("C:\\q\\Later")); },
       {{"C:\\q\\later", "<err 2>"}, {"C:\\q\\other.TXT", "theirs"}}},
      {"another process deletes one", [&] { disk("delete", "Other.TXT"); },
       {{"C:\\q\\other.txt", "<err 2>"}, {"C:\\q\\first", "1"}}},
      {"this process makes a folder and another a file in it",
       [&] {
         ASSERT_TRUE(CreateDirectoryA("C:\\q\\Sub", nullptr));
         // A miss within the new folder, so that its listing is kept while still empty. The error
         // is 2 and not 3 because Sub itself exists. The file made next must then be found.
         EXPECT_EQ(get("C:\\q\\sub\\inner"), "<err 2>");
         disk("make", "Sub/Inner");
       },
       {{"C:\\q\\SUB\\inner", "theirs"}}},
      {"this process makes names that share a short name's stem",
       [&] {
         // Both names shorten to the stem LONGFI, so the number tells them apart: the first gets
         // ~1, the second ~2. Both short names must lead to the right file even though the
         // folder's listing was kept before they were made.
         ASSERT_TRUE(put("C:\\q\\LongFileName1.txt", "a"));
         ASSERT_TRUE(put("C:\\q\\LongFileName2.txt", "b"));
       },
       {{"C:\\q\\LONGFI~1.TXT", "a"}, {"C:\\q\\longfi~2.txt", "b"}}},
  };
  ASSERT_TRUE(CreateDirectoryA("C:\\q", nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(get("C:\\q\\nothing"), "<err 2>");
    c.change();
    for (auto& [name, want] : c.want) EXPECT_EQ(get(name), want) << name;
  }
}

}  // namespace

// The ways an object ends besides DeleteFile free its store entry too: the
// target of a replacing move, a removed directory, a file a copy replaced.
TEST_F(Ntfs, EveryWayAnObjectEndsFreesItsEntry) {
  // The table holds plain functions that end the object named y by putting x in its place. Both x
  // and y have a stream, so both own a store entry.
  struct Case {
    const char* what;
    bool (*end)();
  } cases[] = {
      {"MoveFileEx replacing", [] { return (bool)MoveFileExA("C:\\m\\x", "C:\\m\\y", MOVEFILE_REPLACE_EXISTING); }},
      {"CopyFile replacing", [] { return (bool)CopyFileA("C:\\m\\x", "C:\\m\\y", FALSE); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(put("C:\\m\\x", "x data"));
    ASSERT_TRUE(put("C:\\m\\x:sx", "stream of x"));
    ASSERT_TRUE(put("C:\\m\\y", "y data"));
    ASSERT_TRUE(put("C:\\m\\y:sy", "stream of y"));
    ASSERT_TRUE(c.end());
    EXPECT_EQ(get("C:\\m\\y"), "x data");
    // y now has the stream of x and, by the next check, none of its own old ones: the replaced
    // object's streams do not mix with the new ones.
    EXPECT_EQ(get("C:\\m\\y:sx"), "stream of x");
    EXPECT_EQ(get("C:\\m\\y:sy").substr(0, 4), "<err");
    // The result is ignored because x is still there after the copy but not after the move.
    DeleteFileA("C:\\m\\x");
    ASSERT_TRUE(DeleteFileA("C:\\m\\y"));
    EXPECT_TRUE(entries().empty()) << entries().size();
  }
  // A replaced name whose object has another name: the object stays whole
  // for that name.
  ASSERT_TRUE(put("C:\\m\\x", "x data"));
  ASSERT_TRUE(put("C:\\m\\x:sx", "stream of x"));
  ASSERT_TRUE(put("C:\\m\\y", "y data"));
  ASSERT_TRUE(put("C:\\m\\y:sy", "stream of y"));
  // With z as a second name, the old object of y lives on when the name y is taken over by x.
  ASSERT_TRUE(CreateHardLinkA("C:\\m\\z", "C:\\m\\y", nullptr));
  ASSERT_TRUE(MoveFileExA("C:\\m\\x", "C:\\m\\y", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(get("C:\\m\\y:sx"), "stream of x");
  EXPECT_EQ(get("C:\\m\\z"), "y data");
  EXPECT_EQ(get("C:\\m\\z:sy"), "stream of y");
  // One entry belongs to the object that came from x, the other to the old one, now reachable as z
  // alone.
  EXPECT_EQ(entries().size(), 2u);
  ASSERT_TRUE(DeleteFileA("C:\\m\\z"));
  ASSERT_TRUE(DeleteFileA("C:\\m\\y"));
  EXPECT_TRUE(entries().empty());
  // A directory with a stream and a descriptor too large for the extended
  // attribute.
  ASSERT_TRUE(CreateDirectoryA("C:\\m\\d", nullptr));
  ASSERT_TRUE(put("C:\\m\\d:sd", "stream of a directory"));
  Bytes sd = bigDescriptor(200);
  ASSERT_TRUE(SetFileSecurityA("C:\\m\\d", DACL_SECURITY_INFORMATION, sd.data()));
  // The directory's stream and its large descriptor share one entry, which RemoveDirectory has to
  // free as DeleteFile does for files.
  EXPECT_EQ(entries().size(), 1u);
  ASSERT_TRUE(RemoveDirectoryA("C:\\m\\d"));
  EXPECT_TRUE(entries().empty());
  // A new object by the old name has none of the old one's metadata.
  ASSERT_TRUE(CreateDirectoryA("C:\\m\\d", nullptr));
  // Finding the stream here would mean that the new directory had picked up what was kept for the
  // removed one.
  EXPECT_EQ(get("C:\\m\\d:sd").substr(0, 4), "<err");
}
