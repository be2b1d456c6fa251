#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <string>
#include <vector>
#include "fiosubsys.h"
#include "mechs.h"
#include "ntmeta.h"
#include "ntmetatest.h"
#include "trace.h"

namespace {

using fiotest::Bytes;

class RawEfs : public fiotest::NtMetaTest {
 protected:
  void SetUp() override {
    NtMetaTest::SetUp();
    windows("2000", "server");
    ASSERT_EQ(fioSubSysInit(), 0);
    ASSERT_EQ(mkdir(lin("C:\\").append("/d").c_str(), 0700), 0);
  }
  // An encrypted file with data and a named stream.
  void encrypted(const std::string& win, const std::string& data) {
    put(win, data);
    ASSERT_TRUE(putStream(win, "side", "stream bytes"));
    ASSERT_TRUE(EncryptFileA(win.c_str()));
  }
  // The raw export as the system gives it.
  static Bytes exportOf(const std::string& win) {
    PVOID ctx = nullptr;
    Bytes out;
    if (OpenEncryptedFileRawA(win.c_str(), 0, &ctx)) return {0xEE};
    ReadEncryptedFileRaw(
        [](PBYTE data, PVOID c, ULONG n) -> DWORD {
          static_cast<Bytes*>(c)->insert(static_cast<Bytes*>(c)->end(), data, data + n);
          return 0;
        },
        &out, ctx);
    CloseEncryptedFileRaw(ctx);
    return out;
  }
  // The cache files in the file subsystem's temporary folder.
  std::vector<std::string> cacheFiles() {
    std::vector<std::string> v;
    std::string dir = lin(fioGetSubSysGlobal()->tempDir);
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).compare(0, 3, "Efs") == 0) v.push_back(fioGetSubSysGlobal()->tempDir + std::string(e->d_name));
      closedir(d);
    }
    return v;
  }
};

// The block is the byte 1 and the raw export; the export goes through the
// cache the flags and the file's size choose, and every byte comes back in
// order on restore.
TEST_F(RawEfs, RoundTripThroughEachCache) {
  struct Case {
    const char* what;
    size_t size;
    int toFile;       // EFSCACHETOFILE
    int cacheKb;      // EFSCACHESIZE, 0 off
    bool fileCache;
  };
  const Case cases[] = {
      {"small file, memory", 1000, 0, 0, false},
      {"large file, file", 70000, 0, 0, true},
      // 60,000 bytes and their estimate of a fifth more pass 65,536.
      {"size and estimate past 64 KB, file", 60000, 0, 0, true},
      {"size and estimate under 64 KB, memory", 54000, 0, 0, false},
      {"EFSCACHETOFILE", 1000, 1, 0, true},
      {"EFSCACHESIZE 1 KB grows", 300000, 0, 1, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(testFlags, 0, sizeof testFlags);
    testFlags[TF_EFSCACHETOFILE].on = (unsigned char)c.toFile;
    testFlags[TF_EFSCACHESIZE].on = c.cacheKb ? 1 : 0;
    testFlags[TF_EFSCACHESIZE].value = c.cacheKb;
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = (char)('a' + (i * 7 + i / 251) % 26);
    const std::string src = "\\src" + std::to_string(n), dst = "\\dst" + std::to_string(n++);
    encrypted("C:\\d" + src, data);
    const Bytes raw = exportOf("C:\\d" + src);
    ASSERT_GT(raw.size(), c.size);

    fileSpec* s = spec("C:", "\\d", src.c_str());
    Row x = openRead(SDB_ROW_RAW_EFS, s);
    ASSERT_EQ(x.openRc, 0);
    EXPECT_EQ(x.size, raw.size() + 1);
    EXPECT_EQ(cacheFiles().size(), c.fileCache ? 1u : 0u);
    Bytes got;
    ASSERT_EQ(readAll(x, &got, 4096), 0);
    EXPECT_EQ(got.size(), raw.size() + 1);
    EXPECT_TRUE(got.size() > 1 && got[0] == 1 && Bytes(got.begin() + 1, got.end()) == raw);
    EXPECT_EQ(closeRow(x), 0);
    EXPECT_TRUE(cacheFiles().empty());

    // The whole object: only the raw block carries its data.
    fioAttrib attr;
    ASSERT_EQ(fioGetAttrib(s, &attr, 0), 0);
    Bytes stream;
    ASSERT_EQ(backup(s, &stream), 0);
    auto blocks = fiotest::blocksOf(stream);
    EXPECT_EQ(blocks.count(BLOCK_FILE_DATA), 0u);
    EXPECT_EQ(blocks[BLOCK_RAW_EFS], got);
    fileSpec* t = spec("C:", "\\d", dst.c_str());
    ASSERT_EQ(restore(t, &attr, stream, 3000), 0);
    EXPECT_EQ(get("C:\\d" + dst), data);
    EXPECT_EQ(getStream("C:\\d" + dst, "side"), "stream bytes");
    EXPECT_TRUE(GetFileAttributesA(("C:\\d" + dst).c_str()) & FILE_ATTRIBUTE_ENCRYPTED);
    EXPECT_TRUE(cacheFiles().empty());
    fmDeleteFileSpec(s);
    fmDeleteFileSpec(t);
  }
}

// The cache file is a new file of its own name, open to its owner only.
TEST_F(RawEfs, CacheFileIsNewAndOwnerOnly) {
  testFlags[TF_EFSCACHETOFILE].on = 1;
  encrypted("C:\\d\\f", "secret");
  fileSpec* s = spec("C:", "\\d", "\\f");
  Row x = openRead(SDB_ROW_RAW_EFS, s);
  ASSERT_EQ(x.openRc, 0);
  std::vector<std::string> files = cacheFiles();
  ASSERT_EQ(files.size(), 1u);
  DWORD need = 0;
  GetFileSecurityA(files[0].c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &need);
  std::vector<BYTE> sd(need);
  ASSERT_TRUE(GetFileSecurityA(files[0].c_str(), DACL_SECURITY_INFORMATION, sd.data(), need, &need));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  ACCESS_ALLOWED_ACE* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<LPVOID*>(&ace)));
  HANDLE tok = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok));
  BYTE user[256];
  DWORD n = sizeof user;
  ASSERT_TRUE(GetTokenInformation(tok, TokenUser, user, n, &n));
  CloseHandle(tok);
  EXPECT_TRUE(EqualSid(&ace->SidStart, reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
  // A second export at once takes a name of its own.
  Row y = openRead(SDB_ROW_RAW_EFS, s);
  ASSERT_EQ(y.openRc, 0);
  EXPECT_EQ(cacheFiles().size(), 2u);
  closeRow(y);
  closeRow(x);
  EXPECT_TRUE(cacheFiles().empty());
  fmDeleteFileSpec(s);
}

// A volume without encryption takes the block and keeps no data; a block
// that does not start with 1 is refused.
TEST_F(RawEfs, RestoreRefusals) {
  encrypted("C:\\d\\f", "secret data");
  fileSpec* s = spec("C:", "\\d", "\\f");
  fioAttrib attr;
  ASSERT_EQ(fioGetAttrib(s, &attr, 0), 0);
  Bytes stream;
  ASSERT_EQ(backup(s, &stream), 0);
  fmDeleteFileSpec(s);

  drive('F', "FAT");
  fileSpec* f = spec("F:", "", "\\f");
  EXPECT_EQ(restore(f, &attr, stream), 0);
  EXPECT_TRUE(fiotest::logged("Destination file system 'FAT' doesn't support encryption"));
  EXPECT_EQ(get("F:\\f"), "");
  fmDeleteFileSpec(f);

  // The raw block's first byte, after its header.
  size_t at = 1;
  while (at + 9 <= stream.size() && stream[at] != BLOCK_RAW_EFS) {
    uint64_t n = 0;
    for (int i = 1; i <= 8; ++i) n = n << 8 | stream[at + i];
    at += 9 + n;
  }
  ASSERT_LT(at + 9, stream.size());
  Bytes bad = stream;
  bad[at + 9] = 2;
  fileSpec* t = spec("C:", "\\d", "\\t");
  EXPECT_EQ(restore(t, &attr, bad), RC_FIO_BAD_DATA);
  EXPECT_TRUE(fiotest::logged("RawEfsWrite(): Invalid SDB Header Version Byte."));
  fmDeleteFileSpec(t);
}

std::string gTrace;
int traceSink(int phase, const char* text, void*) {
  if (phase == 1 && text) gTrace += text;
  return 0;
}

// A restore cache in memory grows as the pieces come: by four times a piece
// of 32 KB or more, else by 32 KB, and every byte reaches the import in
// order.
TEST_F(RawEfs, MemoryCacheGrowsByThePieceRule) {
  std::string data(150000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = (char)('a' + (i * 11 + i / 509) % 26);
  encrypted("C:\\d\\src", data);
  const Bytes raw = exportOf("C:\\d\\src");
  ASSERT_GT(raw.size(), data.size());
  Bytes block{1};
  block.insert(block.end(), raw.begin(), raw.end());
  fileSpec* s = spec("C:", "\\d", "\\src");
  fioAttrib attr;
  ASSERT_EQ(fioGetAttrib(s, &attr, 0), 0);
  fmDeleteFileSpec(s);
  ASSERT_EQ(traceInit(), 0);
  traceSetConsoleSink(traceSink, nullptr);
  ASSERT_EQ(traceOpenFile("CONSOLE"), 0);
  traceNoConsoleEcho();
  int n = 0;
  for (size_t piece : {size_t(4096), size_t(40000), size_t(32768)}) {
    SCOPED_TRACE(piece);
    testFlags[TF_EFSCACHESIZE].on = 1;
    testFlags[TF_EFSCACHESIZE].value = 64;
    traceFlags[TR_FILEOPS] = 1;
    gTrace.clear();
    const std::string dst = "C:\\d\\dst" + std::to_string(n++);
    fileSpec* t = spec("C:", "\\d", dst.substr(4).c_str());
    Row x = openWrite(SDB_ROW_RAW_EFS, t, &attr);
    ASSERT_EQ(x.openRc, 0);
    ASSERT_NE(x.mech, nullptr);
    ASSERT_EQ(writeAll(x, block, piece), 0);
    // The growth the rule gives for these pieces (the first one less its
    // header byte).
    std::string want;
    uint64_t cap = 65536, count = 0;
    for (size_t at = 0; at < block.size(); at += piece) {
      uint64_t more = std::min(piece, block.size() - at) - (at == 0 ? 1 : 0);
      while (count + more > cap) {
        uint64_t next = cap + (more >= 32768 ? 4 * more : 32768);
        want += "RawEfsWrite(): Reallocating raw encryption buffer, old size=" + std::to_string(cap) +
                ", new size=" + std::to_string(next) + " .\n";
        cap = next;
      }
      count += more;
    }
    std::string got;
    for (size_t at = 0; (at = gTrace.find("RawEfsWrite(): Reallocating", at)) != std::string::npos;) {
      size_t end = gTrace.find('\n', at);
      got += gTrace.substr(at, end + 1 - at);
      at = end;
    }
    EXPECT_EQ(got, want);
    EXPECT_NE(want, "");
    traceFlags[TR_FILEOPS] = 0;
    ASSERT_EQ(closeRow(x), 0);
    EXPECT_EQ(get(dst), data);
    EXPECT_TRUE(cacheFiles().empty());
    fmDeleteFileSpec(t);
  }
  traceClose();
  traceTerm();
}

}  // namespace
