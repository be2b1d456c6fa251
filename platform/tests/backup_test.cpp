// Backup streams: BackupRead's records byte for byte, BackupWrite's checks,
// the stream enumeration of "bxmntapi.dll" by ordinal, raw encrypted files,
// EncryptFile and DecryptFile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstring>
#include <string>
#include <vector>
#include "hostfixture.h"
#include "owndacl.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

// The bytes are taken straight from memory, so the result is little-endian only on a little-endian
// host; there 516 becomes 04 02 00 00.
std::string le32(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string le64(ULONGLONG v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
// Widens each character by adding a zero byte, which is right for ASCII only. No terminator is
// added, because a record gives its name's length: ":a" becomes the 4 bytes 3A 00 61 00.
std::string utf16(const char* s) {
  std::string r;
  for (; *s; ++s) {
    r += *s;
    r += '\0';
  }
  return r;
}
// One record as the stream holds it.
std::string record(DWORD id, DWORD attrs, const char* name, const std::string& data) {
  // The name is widened first because the header counts it in bytes, not characters: ":a:$DATA"
  // has 8 characters, so its size field holds 16. The 64-bit size counts the data alone. The fixed
  // header is 4 + 4 + 8 + 4 = 20 bytes, and the piece sizes in the tests are chosen around that
  // length.
  std::string n = utf16(name);
  return le32(id) + le32(attrs) + le64(data.size()) + le32((DWORD)n.size()) + n + data;
}

// A self-relative descriptor whose owner SID claims 15 sub-authorities but
// the record ends after its first 8 bytes.
std::string sdPastEnd() {
  // The 20 zero bytes are the fixed header of the descriptor, so the group, SACL and DACL offsets
  // stay 0, meaning absent. Only the owner can therefore be what gets rejected.
  std::string sd(20, '\0');
  sd[0] = 1;
  sd[3] = '\x80';  // SE_SELF_RELATIVE
  sd[4] = 20;      // owner offset
  // The explicit length 8 is needed because the literal holds zero bytes and would otherwise end
  // after two. A SID with 15 sub-authorities takes 8 + 15 * 4 = 68 bytes, but the whole descriptor
  // is only 28 bytes long.
  return sd + std::string("\x01\x0f\0\0\0\0\0\x05", 8);
}

// Runs each test as a Windows 2000 server and gives it helpers: put and get for plain contents,
// readAll and writeAll for whole backup streams in pieces of a chosen size, and streamApi for the
// enumeration functions. The helpers open and close their own handles, so a test can call them
// between its own opens as long as the share modes agree.
class Backup : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The encryption calls need this setting: under "nt4" EncryptFileA fails with
    // ERROR_CALL_NOT_IMPLEMENTED, as the raw file test checks at its end.
    hostSetOs("2000", "server");
    GetLogicalDrives();
  }
  void TearDown() override {
    // Goes back to "nt4" whatever the test left set, and does so before the base class tears down.
    hostSetOs("nt4", nullptr);
    HostTest::TearDown();
  }
  // Writes data at offset `at` and keeps whatever else the file holds, since OPEN_ALWAYS does not
  // truncate. The name may carry a stream, as in "C:\\f:a", and empty data still creates that
  // stream with size 0. Tests build sparse files by calling it again with a large offset.
  static bool put(const char* name, const std::string& data, LONGLONG at = 0) {
    HANDLE h = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER p;
    p.QuadPart = at;
    DWORD n = 0;
    BOOL ok = SetFilePointerEx(h, p, nullptr, FILE_BEGIN) && WriteFile(h, data.data(), (DWORD)data.size(), &n, nullptr);
    CloseHandle(h);
    return ok;
  }
  // A failed open comes back as text such as "<err 2>" in place of the contents, so a failing
  // comparison shows the error code.
  static std::string get(const char* name) {
    HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<err " + std::to_string(GetLastError()) + ">";
    std::string s;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n) s.append(buf, n);
    CloseHandle(h);
    return s;
  }
  // The whole backup stream, read `piece` bytes at a time.
  static std::string readAll(const char* name, BOOL security, DWORD piece, DWORD access = GENERIC_READ) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileA open a folder, so the same helper serves
    // files and folders.
    HANDLE h = CreateFileA(name, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    std::string out;
    // Must start as null. BackupRead hangs its state on this pointer at the first call and finds
    // its position there at each later one, so every call for one stream has to pass the same
    // variable.
    LPVOID ctx = nullptr;
    std::vector<BYTE> buf(piece);
    // The bound turns a stream that never ends into a wrong result instead of a hang. With 1-byte
    // pieces it also limits the stream to fewer than 100,000 bytes.
    for (int guard = 0; guard < 100000; ++guard) {
      DWORD got = 0;
      if (!BackupRead(h, buf.data(), piece, &got, FALSE, security, &ctx)) {
        ADD_FAILURE() << "BackupRead " << GetLastError();
        break;
      }
      // Success with zero bytes is how BackupRead reports the end of the stream.
      if (!got) break;
      out.append(reinterpret_cast<char*>(buf.data()), got);
    }
    // The call with abort set frees the context. It is needed after a complete read as well as
    // after a failed one, and must come before the handle is closed.
    BackupRead(h, nullptr, 0, nullptr, TRUE, FALSE, &ctx);
    CloseHandle(h);
    return out;
  }
  // The stream enumeration of "bxmntapi.dll", by ordinal.
  struct StreamApi {
    HMODULE module;
    BXM_FIND_FIRST_STREAM_FN first;
    BXM_FIND_NEXT_STREAM_FN next;
    BXM_FIND_STREAM_CLOSE_FN close;
  };
  static StreamApi streamApi() {
    // Each call takes its own reference on the module, which the test gives back with FreeLibrary
    // after its last use of the function pointers. If the load fails, all four members are null
    // and the caller's ASSERT_TRUE stops the test.
    HMODULE m = LoadLibraryA("bxmntapi.dll");
    if (!m) return {};
    // MAKEINTRESOURCEA passes the number itself in place of a name pointer, which makes
    // GetProcAddress look up by ordinal.
    return {m, reinterpret_cast<BXM_FIND_FIRST_STREAM_FN>(GetProcAddress(m, MAKEINTRESOURCEA(6))),
            reinterpret_cast<BXM_FIND_NEXT_STREAM_FN>(GetProcAddress(m, MAKEINTRESOURCEA(7))),
            reinterpret_cast<BXM_FIND_STREAM_CLOSE_FN>(GetProcAddress(m, MAKEINTRESOURCEA(8)))};
  }
  static DWORD writeAll(const char* name, const std::string& s, DWORD piece) {
    // CREATE_ALWAYS empties the file, so nothing from an earlier call is left in it. WRITE_DAC and
    // WRITE_OWNER are there because BackupWrite is asked to apply security records below.
    HANDLE h = CreateFileA(name, GENERIC_WRITE | WRITE_DAC | WRITE_OWNER, 0, nullptr, CREATE_ALWAYS,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    LPVOID ctx = nullptr;
    DWORD err = 0;
    // Feeds the stream in pieces and stops at the first refused one. The last piece is cut to what
    // is left: 22 bytes in pieces of 5 go as 5, 5, 5, 5 and 2. The callers pass 5 and 13, both
    // less than the 20-byte header, so headers arrive split over several calls.
    for (size_t at = 0; at < s.size() && !err; at += piece) {
      DWORD len = (DWORD)std::min<size_t>(piece, s.size() - at), put = 0;
      // The cast is needed only because BackupWrite takes a non-const pointer; it reads from the
      // buffer. The error is saved at once, since the closing calls below may change the last
      // error.
      if (!BackupWrite(h, reinterpret_cast<BYTE*>(const_cast<char*>(s.data()) + at), len, &put, FALSE, TRUE, &ctx))
        err = GetLastError();
    }
    // Frees the context, also after an error. Its own result is not looked at, so the first error
    // is what the caller gets.
    BackupWrite(h, nullptr, 0, nullptr, TRUE, TRUE, &ctx);
    CloseHandle(h);
    return err;
  }
};

TEST_F(Backup, RecordsByteForByte) {
  ASSERT_TRUE(put("C:\\f", "abc"));
  ASSERT_TRUE(put("C:\\f:a", "xy"));
  ASSERT_TRUE(put("C:\\f:bb", ""));
  std::string want = record(BACKUP_DATA, 0, "", "abc") + record(BACKUP_ALTERNATE_DATA, 0, ":a:$DATA", "xy") +
                     record(BACKUP_ALTERNATE_DATA, 0, ":bb:$DATA", "");
  // Sizes 1 and 7 cut inside headers and names, 20 ends just at the first header, and 4096 takes
  // the whole stream in one call. The bytes must be the same each time.
  for (DWORD piece : {1u, 7u, 20u, 4096u}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(readAll("C:\\f", FALSE, piece), want);
  }
  // With security: the default descriptor first (owner, group, DACL).
  DWORD need = 0;
  // A size query: with no buffer the call fails but still sets `need`. The 7 is the owner, group
  // and DACL bits, 1 + 2 + 4.
  GetFileSecurityA("C:\\f", 7, nullptr, 0, &need);
  std::string sd(need, '\0');
  ASSERT_TRUE(GetFileSecurityA("C:\\f", 7, sd.data(), need, &need));
  EXPECT_EQ(readAll("C:\\f", TRUE, 64), record(BACKUP_SECURITY_DATA, STREAM_CONTAINS_SECURITY, "", sd) + want);
  // Security needs READ_CONTROL, reading the stream read access.
  HANDLE h = CreateFileA("C:\\f", FILE_READ_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // The buffer, count and context serve both refusals below, each made on a handle that lacks just
  // one needed right.
  BYTE buf[64];
  DWORD got;
  LPVOID ctx = nullptr;
  // FILE_READ_DATA would be enough for the data; asking for security as well is what makes this
  // call fail.
  EXPECT_FALSE(BackupRead(h, buf, sizeof buf, &got, FALSE, TRUE, &ctx));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  CloseHandle(h);
  h = CreateFileA("C:\\f", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // No security is asked for here, so the refusal comes from the missing right to read data.
  EXPECT_FALSE(BackupRead(h, buf, sizeof buf, &got, FALSE, FALSE, &ctx));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  CloseHandle(h);
}

TEST_F(Backup, SparseFilesAndFolders) {
  ASSERT_TRUE(put("C:\\s", "head"));
  // The file has to be marked sparse before the far write below, so that the gap is kept as a hole
  // and not as stored zeros.
  HANDLE h = CreateFileA("C:\\s", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD n;
  ASSERT_TRUE(DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &n, nullptr));
  CloseHandle(h);
  ASSERT_TRUE(put("C:\\s", "tail", 3 << 20));
  ASSERT_TRUE(put("C:\\s", std::string(10, '\0'), (3 << 20) + 4));  // the size grows past the tail
  // The first range is given as a whole 4096-byte block: 4 bytes of "head" and 4092 zeros. The
  // last range stops at the end of the file, so it has 4 + 10 = 14 bytes.
  std::string data0 = "head" + std::string(4092, '\0');
  std::string data1 = "tail" + std::string(10, '\0');
  // The data of a sparse record begins with its 8-byte file offset. The final record has an offset
  // only, equal to the file size 3145728 + 14 = 3145742, and so tells a restore where the file
  // ends.
  std::string want = record(BACKUP_SPARSE_BLOCK, STREAM_SPARSE_ATTRIBUTE, "", le64(0) + data0) +
                     record(BACKUP_SPARSE_BLOCK, STREAM_SPARSE_ATTRIBUTE, "", le64(3 << 20) + data1) +
                     record(BACKUP_SPARSE_BLOCK, STREAM_SPARSE_ATTRIBUTE, "", le64((3 << 20) + 14));
  std::string got = readAll("C:\\s", FALSE, 1000);
  EXPECT_EQ(got, want);
  // Writes the stream back in pieces of 13 bytes, so that headers, offsets and data are all split
  // between calls.
  ASSERT_EQ(writeAll("C:\\r", got, 13), 0u);
  EXPECT_EQ(get("C:\\r"), get("C:\\s"));
  EXPECT_TRUE(GetFileAttributesA("C:\\r") & FILE_ATTRIBUTE_SPARSE_FILE);
  struct stat st;
  // Asks the host's own file system about the file behind drive C, because the next checks are
  // about real disk use.
  ASSERT_EQ(stat((host_ + "/drive_c/r").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, (3 << 20) + 14);
  // st_blocks counts units of 512 bytes. The file is over 3 MiB long, so using less than 1 MiB
  // shows that the gap takes no space.
  EXPECT_LT(st.st_blocks * 512, 1 << 20);  // the hole stayed one
  // A folder gives its security only (and nothing without it).
  ASSERT_TRUE(CreateDirectoryA("C:\\d", nullptr));
  EXPECT_EQ(readAll("C:\\d", FALSE, 64), "");
  EXPECT_EQ(readAll("C:\\d", TRUE, 64).substr(0, 4), le32(BACKUP_SECURITY_DATA));
}

TEST_F(Backup, WriteChecksWhatComes) {
  // One stream and the error it must give, 0 for success. Rows built from le32 and le64 spell out
  // headers that record() cannot make: a name of 3 bytes, which is no whole number of 16-bit
  // units, and a size of 2^63, which is negative as a signed 64-bit number. The 516-byte name is
  // 258 units long. The row that succeeds has to stay last, because the check after the loop reads
  // what it wrote.
  struct Case {
    const char* what;
    std::string stream;
    DWORD err;
  } cases[] = {
      {"odd name size", le32(4) + le32(0) + le64(0) + le32(3) + "abc", ERROR_INVALID_DATA},
      {"name too long", le32(4) + le32(0) + le64(0) + le32(516) + std::string(516, 'a'), ERROR_INVALID_DATA},
      {"no :$DATA", record(BACKUP_ALTERNATE_DATA, 0, ":a", "x"), ERROR_INVALID_DATA},
      {"bad stream name", record(BACKUP_ALTERNATE_DATA, 0, ":a\\b:$DATA", "x"), ERROR_INVALID_DATA},
      {"size too big", le32(1) + le32(0) + le64(1ull << 63) + le32(0), ERROR_INVALID_DATA},
      {"bad descriptor", record(BACKUP_SECURITY_DATA, 2, "", std::string(20, '\x01')), ERROR_INVALID_DATA},
      {"owner past the record", record(BACKUP_SECURITY_DATA, 2, "", sdPastEnd()), ERROR_INVALID_SECURITY_DESCR},
      {"bad reparse data", record(BACKUP_REPARSE_DATA, 0, "", std::string(8, '\0')), ERROR_REPARSE_TAG_INVALID},
      {"unknown ids are passed over", record(0x77, 0, ":x", "zzz") + record(BACKUP_DATA, 0, "", "ok"), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Pieces of 5 bytes spread each 20-byte header over four calls, so a bad header must be
    // recognised once it has been gathered, not just when it comes whole.
    EXPECT_EQ(writeAll("C:\\w", c.stream, 5), c.err);
  }
  // The file holds the last row's result: the "zzz" of the unknown record was skipped along with
  // its header, and only the data record after it was written.
  EXPECT_EQ(get("C:\\w"), "ok");
  // A write handle is needed.
  ASSERT_TRUE(put("C:\\ro", "x"));
  HANDLE h = CreateFileA("C:\\ro", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  LPVOID ctx = nullptr;
  // This variable hides the fixture's put() for the rest of the test, so files have to be made
  // before this point.
  DWORD put = 0;
  std::string r = record(BACKUP_DATA, 0, "", "y");
  EXPECT_FALSE(BackupWrite(h, reinterpret_cast<BYTE*>(r.data()), (DWORD)r.size(), &put, FALSE, FALSE, &ctx));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  CloseHandle(h);
  EXPECT_FALSE(BackupRead(INVALID_HANDLE_VALUE, nullptr, 0, &put, FALSE, FALSE, &ctx));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST_F(Backup, StreamEnumerationByOrdinal) {
  // The names bind to StreamApi's members in the order they are declared: module, first, next,
  // close.
  auto [m, first, next, close] = streamApi();
  ASSERT_TRUE(m && first && next && close);
  // A lookup just past the last known ordinal must fail and set the error, not return some
  // neighbouring function.
  EXPECT_EQ(GetProcAddress(m, MAKEINTRESOURCEA(9)), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
  ASSERT_TRUE(put("C:\\f", "abcd"));
  ASSERT_TRUE(put("C:\\f:a", "xyz"));
  ASSERT_TRUE(put("C:\\f:$MountMgrRemoteDataBase", "12"));
  struct Want {
    DWORD id;
    ULONGLONG size;
    const char* name;
  };
  // Walks the streams of C:\f through a handle with the given access. The names are copied into
  // their own vector, because `r` is filled again for each record; Want's own name stays null. If
  // `first` fails, both lists come back empty and there is nothing to close.
  auto list = [&](DWORD access) {
    std::vector<Want> got;
    std::vector<std::string> names;
    HANDLE h = CreateFileA("C:\\f", access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    BXM_BACKUP_STREAM r;
    LPVOID s = nullptr;
    if (first(h, &r, &s)) {
      do {
        EXPECT_EQ(r.nameSize, strlen(r.name));
        names.push_back(r.name);
        got.push_back(Want{r.streamId, r.size, nullptr});
      } while (next(s, &r));
      // `next` returns false both at the end and on an error; the last error tells them apart, so
      // it is read before any other call.
      EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
      EXPECT_TRUE(close(s));
    }
    CloseHandle(h);
    return std::make_pair(got, names);
  };
  // This access lacks READ_CONTROL, so no security record appears. GENERIC_READ includes that
  // right, which is why the second listing has one record more.
  auto [plain, plainNames] = list(FILE_READ_ATTRIBUTES);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].id, (DWORD)BACKUP_DATA);
  EXPECT_EQ(plain[0].size, 4u);
  EXPECT_EQ(plain[1].id, (DWORD)BACKUP_ALTERNATE_DATA);
  EXPECT_EQ(plain[1].size, 2u);
  EXPECT_EQ(plain[2].size, 3u);
  // Enumerated names lack the leading colon and the ":$DATA" that BackupRead's records carry, and
  // the main stream's name is empty. "$" sorts before "a", so the stream of 2 bytes comes ahead of
  // the one of 3.
  EXPECT_EQ(plainNames, (std::vector<std::string>{"", "$MountMgrRemoteDataBase", "a"}));
  auto [withSd, sdNames] = list(GENERIC_READ);
  ASSERT_EQ(withSd.size(), 4u);
  EXPECT_EQ(withSd[0].id, (DWORD)BACKUP_SECURITY_DATA);
  DWORD need = 0;
  GetFileSecurityA("C:\\f", 7, nullptr, 0, &need);
  EXPECT_EQ(withSd[0].size, need);
  // A folder without security records: none at all.
  ASSERT_TRUE(CreateDirectoryA("C:\\d", nullptr));
  HANDLE d = CreateFileA("C:\\d", FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BXM_BACKUP_STREAM r;
  LPVOID s = nullptr;
  // With nothing to list, it is already `first` that fails, with the same error that ends a normal
  // walk.
  EXPECT_FALSE(first(d, &r, &s));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
  CloseHandle(d);
  EXPECT_FALSE(first(INVALID_HANDLE_VALUE, &r, &s));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  FreeLibrary(m);
}

// A handle opened for attributes and the descriptor only (as the scan's
// stream count opens each file) answers from the file it was opened on as
// it is now: the sparse ranges counted, the size after another write, the
// same file after a rename; data stays closed to it.
TEST_F(Backup, AnAttributeOnlyHandleAnswersForItsFileAsItIsNow) {
  auto [m, first, next, close] = streamApi();
  ASSERT_TRUE(m && first && next && close);
  // Lists id and size of each stream, starting a new walk on the handle every time, so two calls
  // can show what changed between them.
  auto streams = [&](HANDLE h) {
    std::vector<std::pair<DWORD, ULONGLONG>> v;
    BXM_BACKUP_STREAM r;
    LPVOID s = nullptr;
    if (!first(h, &r, &s)) return v;
    do v.push_back({r.streamId, r.size});
    while (next(s, &r));
    close(s);
    return v;
  };
  using Streams = std::vector<std::pair<DWORD, ULONGLONG>>;
  const DWORD attrOnly = FILE_READ_ATTRIBUTES | READ_CONTROL;
  ASSERT_TRUE(put("C:\\s", "head"));
  HANDLE w = CreateFileA("C:\\s", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD n;
  ASSERT_TRUE(DeviceIoControl(w, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &n, nullptr));
  CloseHandle(w);
  // Leaves two ranges. The first is counted as a full 4096-byte block, the second as the 4 bytes
  // up to the end of the file; each size also includes 8 bytes for the offset.
  ASSERT_TRUE(put("C:\\s", "tail", 3 << 20));
  DWORD need = 0;
  GetFileSecurityA("C:\\s", 7, nullptr, 0, &need);
  ASSERT_GT(need, 0u);
  HANDLE h = CreateFileA("C:\\s", attrOnly, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The two ranges with their offsets, and the end.
  EXPECT_EQ(streams(h), (Streams{{BACKUP_SECURITY_DATA, need},
                                 {BACKUP_SPARSE_BLOCK, 8 + 4096},
                                 {BACKUP_SPARSE_BLOCK, 8 + 4},
                                 {BACKUP_SPARSE_BLOCK, 8}}));
  // Grown through another handle after the open: counted as it is now.
  ASSERT_TRUE(put("C:\\s", "more", (3 << 20) + 4));
  // Index 2 is the second range, after the security record and the first block. "tail" and "more"
  // make 8 bytes, plus 8 for the offset.
  EXPECT_EQ(streams(h)[2], (std::pair<DWORD, ULONGLONG>{BACKUP_SPARSE_BLOCK, 8 + 8}));
  BY_HANDLE_FILE_INFORMATION before, after;
  // The file index identifies the file itself, so comparing it before and after the rename shows
  // that the handle did not move to something else.
  ASSERT_TRUE(GetFileInformationByHandle(h, &before));
  // Renamed: the handle still has its file.
  ASSERT_TRUE(MoveFileA("C:\\s", "C:\\t"));
  ASSERT_TRUE(GetFileInformationByHandle(h, &after));
  EXPECT_EQ(after.nFileIndexLow, before.nFileIndexLow);
  EXPECT_EQ(after.nFileIndexHigh, before.nFileIndexHigh);
  EXPECT_EQ(after.nFileSizeLow, (DWORD)((3 << 20) + 8));
  EXPECT_TRUE(after.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE);
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, (3 << 20) + 8);
  DWORD got = 0;
  std::vector<BYTE> sd(need);
  // READ_CONTROL, asked for at the open, is enough for the descriptor even though data access is
  // refused below.
  EXPECT_TRUE(GetKernelObjectSecurity(h, 7, sd.data(), need, &got));
  char c;
  EXPECT_FALSE(ReadFile(h, &c, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_FALSE(WriteFile(h, "x", 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  // Its file pointer still moves, from the start, the pointer and the end.
  LARGE_INTEGER to, at;
  to.QuadPart = 10;
  ASSERT_TRUE(SetFilePointerEx(h, to, &at, FILE_BEGIN));
  EXPECT_EQ(at.QuadPart, 10);
  to.QuadPart = 5;
  ASSERT_TRUE(SetFilePointerEx(h, to, &at, FILE_CURRENT));
  EXPECT_EQ(at.QuadPart, 15);
  // The file is 3145728 + 8 bytes long, so 8 back from the end is exactly 3 << 20. The next call
  // moves by 0 from the current position, which only reads the pointer back.
  EXPECT_EQ(SetFilePointer(h, -8, nullptr, FILE_END), (DWORD)(3 << 20));
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), (DWORD)(3 << 20));
  // A position before the start of the file is refused. The last error is what confirms the
  // failure, since the returned value alone could be a valid low half of a position.
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NEGATIVE_SEEK);
  // It shares with every other open, as attribute-only opens do.
  HANDLE excl = CreateFileA("C:\\t", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(excl, INVALID_HANDLE_VALUE);
  CloseHandle(excl);
  CloseHandle(h);
  FreeLibrary(m);
}

// A handle renamed away from under its name keeps answering for its own
// file: another file made under the old name lends it none of its streams.
TEST_F(Backup, ARenamedFileStillGivesItsOwnStreams) {
  auto [m, first, next, close] = streamApi();
  ASSERT_TRUE(m && first && next && close);
  ASSERT_TRUE(put("C:\\r", "mine"));
  ASSERT_TRUE(put("C:\\r:own", "12"));
  // A descriptor of its own (three entries more than the default's).
  ASSERT_TRUE(giveOwnDacl(reinterpret_cast<LPCWSTR>(u"C:\\r"), 3));
  DWORD mine = 0;
  // The descriptor's size serves as the mark of this file: the extra entries make it differ from
  // the default one.
  GetFileSecurityA("C:\\r", 7, nullptr, 0, &mine);
  // The first pass has attribute access only, the second can read data as well. Both must see the
  // same streams of the renamed file.
  for (DWORD access : {(DWORD)FILE_READ_ATTRIBUTES, (DWORD)GENERIC_READ}) {
    SCOPED_TRACE(access);
    // FILE_SHARE_DELETE is what allows the rename while this handle is open.
    HANDLE h = CreateFileA("C:\\r", access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(MoveFileA("C:\\r", "C:\\moved"));
    ASSERT_TRUE(put("C:\\r", "other file"));
    ASSERT_TRUE(put("C:\\r:theirs", "345"));
    DWORD theirs = 0;
    GetFileSecurityA("C:\\r", 7, nullptr, 0, &theirs);
    // If both descriptors had the same size, the size check in the loop below could not tell which
    // file had answered.
    ASSERT_NE(theirs, mine);
    std::vector<std::string> names;
    BXM_BACKUP_STREAM rec;
    LPVOID s = nullptr;
    if (first(h, &rec, &s)) {
      do
        if (rec.streamId != BACKUP_SECURITY_DATA) names.push_back(std::string(rec.name) + "=" + std::to_string(rec.size));
        else EXPECT_EQ(rec.size, mine);
      while (next(s, &rec));
      close(s);
    }
    // The renamed file has "mine" and "12", so the sizes are 4 and 2. Answers taken from the new
    // file would be "=10" and "theirs=3".
    EXPECT_EQ(names, (std::vector<std::string>{"=4", "own=2"}));
    // BackupRead needs the right to read data, so the full stream is compared only in the second
    // pass.
    if (access == GENERIC_READ) {
      std::string got;
      LPVOID ctx = nullptr;
      BYTE buf[256];
      DWORD n = 0;
      while (BackupRead(h, buf, sizeof buf, &n, FALSE, FALSE, &ctx) && n) got.append(reinterpret_cast<char*>(buf), n);
      BackupRead(h, nullptr, 0, &n, TRUE, FALSE, &ctx);
      EXPECT_EQ(got, record(BACKUP_DATA, 0, "", "mine") + record(BACKUP_ALTERNATE_DATA, 0, ":own:$DATA", "12"));
    }
    CloseHandle(h);
    // Removes the new file and moves the first one back, so the next pass starts from the same
    // state. The handle is closed before this.
    ASSERT_TRUE(DeleteFileA("C:\\r"));
    ASSERT_TRUE(MoveFileA("C:\\moved", "C:\\r"));
  }
  FreeLibrary(m);
}

// Memory that takes the place of a backup medium for the raw file callbacks. Export appends to
// `bytes` and notes each length in `pieces`; import reads from `at` on. Export never moves `at`,
// so one Cache can be filled and then imported from its start.
struct Cache {
  std::string bytes;
  size_t at = 0;
  std::vector<ULONG> pieces;
};
// Returning 0 tells the caller to go on; any other value ends the export with that error.
DWORD exportTo(PBYTE data, PVOID ctx, ULONG len) {
  auto* c = static_cast<Cache*>(ctx);
  c->bytes.append(reinterpret_cast<char*>(data), len);
  c->pieces.push_back(len);
  return 0;
}
// On entry `len` holds the room in the buffer, on return the number of bytes given. The result is
// the least of that room, 999 and what is left, so 2500 bytes go out as 999, 999 and 502. After
// that it gives 0, which marks the end of the data.
DWORD importFrom(PBYTE data, PVOID ctx, PULONG len) {
  auto* c = static_cast<Cache*>(ctx);
  ULONG n = (ULONG)std::min<size_t>(std::min<ULONG>(*len, 999), c->bytes.size() - c->at);
  memcpy(data, c->bytes.data() + c->at, n);
  c->at += n;
  *len = n;
  return 0;
}
DWORD failingExport(PBYTE, PVOID, ULONG) { return ERROR_DISK_FULL; }

TEST_F(Backup, RawEncryptedFiles) {
  ASSERT_TRUE(put("C:\\e", std::string(200000, 'p')));
  ASSERT_TRUE(put("C:\\e:s", "stream"));
  PVOID ctx = nullptr;
  // Flags of 0 open the file for export, and that is refused while the file is not encrypted.
  EXPECT_EQ(OpenEncryptedFileRawA("C:\\e", 0, &ctx), (DWORD)ERROR_FILE_NOT_ENCRYPTED);
  ASSERT_TRUE(EncryptFileA("C:\\e"));
  EXPECT_TRUE(GetFileAttributesA("C:\\e") & FILE_ATTRIBUTE_ENCRYPTED);
  EXPECT_EQ(get("C:\\e"), std::string(200000, 'p'));  // the data stays plain
  ASSERT_EQ(OpenEncryptedFileRawA("C:\\e", 0, &ctx), 0u);
  Cache c;
  ASSERT_EQ(ReadEncryptedFileRaw(exportTo, &c, ctx), 0u);
  // The callback's own error must come back unchanged. It stores nothing, so the bytes gathered by
  // the export before it remain as they were. The same context is read a second time here without
  // being opened again.
  EXPECT_EQ(ReadEncryptedFileRaw(failingExport, &c, ctx), (DWORD)ERROR_DISK_FULL);
  CloseEncryptedFileRaw(ctx);
  // The raw form is one magic word followed by the same records BackupRead gives, with the main
  // stream first.
  std::string want = le32(EFS_RAW_MAGIC) + record(BACKUP_DATA, 0, "", std::string(200000, 'p')) +
                     record(BACKUP_ALTERNATE_DATA, 0, ":s:$DATA", "stream");
  EXPECT_EQ(c.bytes, want);
  for (ULONG p : c.pieces) EXPECT_LE(p, 65536u);
  // Three pieces of 65536 bytes hold only 196608 of the 200000 data bytes, so at least four are
  // needed.
  EXPECT_GT(c.pieces.size(), 3u);
  // Import into a new file, in pieces of 999 bytes.
  ASSERT_EQ(OpenEncryptedFileRawA("C:\\i", CREATE_FOR_IMPORT, &ctx), 0u);
  ASSERT_EQ(WriteEncryptedFileRaw(importFrom, &c, ctx), 0u);
  CloseEncryptedFileRaw(ctx);
  EXPECT_EQ(get("C:\\i"), std::string(200000, 'p'));
  EXPECT_EQ(get("C:\\i:s"), "stream");
  EXPECT_TRUE(GetFileAttributesA("C:\\i") & FILE_ATTRIBUTE_ENCRYPTED);
  // Not a raw form: a wrong magic word, or bytes cut short.
  for (std::string bad : {std::string("XXXX") + want.substr(4), want.substr(0, want.size() - 3), std::string("FR")}) {
    // A new Cache for each bad form, because the import moves `at` and a used one would start in
    // the middle.
    Cache b;
    b.bytes = bad;
    ASSERT_EQ(OpenEncryptedFileRawA("C:\\j", CREATE_FOR_IMPORT, &ctx), 0u);
    EXPECT_EQ(WriteEncryptedFileRaw(importFrom, &b, ctx), (DWORD)ERROR_INVALID_DATA);
    CloseEncryptedFileRaw(ctx);
  }
  // A folder, and the refusals.
  ASSERT_EQ(OpenEncryptedFileRawA("C:\\dir", CREATE_FOR_IMPORT | CREATE_FOR_DIR, &ctx), 0u);
  Cache empty;
  // The magic word alone is a complete raw form without any record, which is enough for a folder.
  empty.bytes = le32(EFS_RAW_MAGIC);
  EXPECT_EQ(WriteEncryptedFileRaw(importFrom, &empty, ctx), 0u);
  CloseEncryptedFileRaw(ctx);
  EXPECT_EQ(GetFileAttributesA("C:\\dir"), (DWORD)(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ENCRYPTED));
  // This replaces the attributes with hidden, the case in which an import needs OVERWRITE_HIDDEN
  // to be let through.
  ASSERT_TRUE(SetFileAttributesA("C:\\i", FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(OpenEncryptedFileRawA("C:\\i", CREATE_FOR_IMPORT, &ctx), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenEncryptedFileRawA("C:\\i", CREATE_FOR_IMPORT | OVERWRITE_HIDDEN, &ctx), 0u);
  CloseEncryptedFileRaw(ctx);
  ASSERT_TRUE(DecryptFileA("C:\\e", 0));
  EXPECT_FALSE(GetFileAttributesA("C:\\e") & FILE_ATTRIBUTE_ENCRYPTED);
  std::string fat = host_ + "/fat";
  ASSERT_EQ(mkdir(fat.c_str(), 0755), 0);
  ASSERT_TRUE(hostMapDrive('F', fat));
  // The volume's file system name decides here: on "FAT", both encrypting a file and opening one
  // for import are refused.
  hostSetVolume('F', nullptr, nullptr, "FAT");
  ASSERT_TRUE(put("F:\\x", "x"));
  EXPECT_FALSE(EncryptFileA("F:\\x"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_VOLUME_NOT_SUPPORT_EFS);
  EXPECT_EQ(OpenEncryptedFileRawA("F:\\y", CREATE_FOR_IMPORT, &ctx), (DWORD)ERROR_VOLUME_NOT_SUPPORT_EFS);
  EXPECT_FALSE(EncryptFileA("C:\\missing"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  // Has to come last, since the calls above need the 2000 setting. C:\e still exists, so the
  // refusal comes from the system version and not from the file.
  hostSetOs("nt4", nullptr);
  EXPECT_FALSE(EncryptFileA("C:\\e"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_CALL_NOT_IMPLEMENTED);
}

TEST_F(Backup, TheAdvapiAndKernelStandIns) {
  HMODULE a = LoadLibraryA("advapi32.dll");
  ASSERT_NE(a, nullptr);
  for (const char* f : {"OpenEncryptedFileRawA", "ReadEncryptedFileRaw", "WriteEncryptedFileRaw",
                        "CloseEncryptedFileRaw", "BuildExplicitAccessWithNameA", "SetNamedSecurityInfoA",
                        "SetEntriesInAclA", "EncryptFileA", "DecryptFileA"})
    EXPECT_NE(GetProcAddress(a, f), nullptr) << f;
  FreeLibrary(a);
  HMODULE w2k = LoadLibraryA("bxmw2k.dll");
  ASSERT_NE(w2k, nullptr);
  // LoadW2KFunction takes a name without the "A" suffix and stores the address of the ANSI
  // function in the slot, as the two comparisons below show.
  auto load = reinterpret_cast<LOAD_W2K_FUNCTION_FN>(GetProcAddress(w2k, "LoadW2KFunction"));
  ASSERT_NE(load, nullptr);
  FARPROC slot = nullptr;
  EXPECT_TRUE(load("GetVolumePathName", &slot));
  EXPECT_EQ(slot, reinterpret_cast<FARPROC>(&GetVolumePathNameA));
  EXPECT_TRUE(load("EncryptFile", &slot));
  EXPECT_EQ(slot, reinterpret_cast<FARPROC>(&EncryptFileA));
  EXPECT_FALSE(load("NoSuchFunction", &slot));
  // The slot still held the address of EncryptFileA, so this proves that a failed lookup clears it
  // and leaves no old pointer to call.
  EXPECT_EQ(slot, nullptr);
  hostSetOs("nt4", nullptr);
  // The library stays loaded across the change of system, so the version is looked at in each call
  // and not just at load time.
  EXPECT_FALSE(load("GetVolumePathName", &slot));
  EXPECT_EQ(slot, nullptr);
  FreeLibrary(w2k);
}

}  // namespace
