// Helpers of the backup-stream tests: drives of a given file system, files
// by Windows name, and whole streams read and written through the handle.
#pragma once
#include <sys/stat.h>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>
#include "fiotest.h"
#include "fsinfo.h"
#include "optblock.h"
#include "fspec.h"
#include "sdb.h"

namespace fiotest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

class SdbTest : public FioTest {
 protected:
  void SetUp() override {
    FioTest::SetUp();
    fioResetFsTypeCache();
    enablePrivilege("SeSecurityPrivilege");
    enablePrivilege("SeBackupPrivilege");
    enablePrivilege("SeRestorePrivilege");
    opts_ = new_OptionObject(ctCLBackup, nullptr);
    ASSERT_NE(opts_, nullptr);
    optSetProcessOptionObject(opts_);
  }
  void TearDown() override {
    optSetProcessOptionObject(nullptr);
    delete_OptionObject(opts_);
    fioResetFsTypeCache();
    std::memset(testFlags, 0, sizeof testFlags);
    FioTest::TearDown();
  }
  // A fixed drive on a folder of its own with the given file system.
  std::string drive(char letter, const char* fileSystem) {
    std::string folder = host_ + "/vol" + letter;
    mkdir(folder.c_str(), 0700);
    EXPECT_TRUE(hostMapDrive(letter, folder, DRIVE_FIXED));
    hostSetVolume(letter, nullptr, nullptr, fileSystem);
    fioResetFsTypeCache();
    return folder;
  }
  optionObject* opts_ = nullptr;
  optionBlock* opt() { return opts_->options; }
  static std::string lin(const std::string& win) { return hostLinuxPath(win); }
  static void put(const std::string& win, const std::string& data) {
    std::ofstream f(lin(win), std::ios::binary | std::ios::trunc);
    f << data;
  }
  static std::string get(const std::string& win) { return orva::test::readFile(lin(win)); }
  // A local-drive specification: fs "X:", hl the folders, ll "\name".
  static fileSpec* spec(const char* fs, const char* hl, const char* ll) {
    fileSpec* s = fmNewFileSpec(fs, hl, ll);
    fmSetDriveLetter(s, fs[0]);
    fmSetIsLocal(s, 1);
    return s;
  }
  // The whole stream of an open handle, read in pieces of `piece` bytes.
  static int readStream(fioHandle* h, Bytes* out, uint32_t piece) {
    Bytes buf(piece);
    for (int guard = 0; guard < 1000000; ++guard) {
      uint32_t n = 0;
      int rc = fioRead(h, buf.data(), piece, &n);
      out->insert(out->end(), buf.begin(), buf.begin() + n);
      if (rc == RC_NO_MORE) return 0;
      if (rc) return rc;
    }
    return -1;
  }
  // Feeds the stream in pieces of `piece` bytes; the first failure.
  static int writeStream(fioHandle* h, const Bytes& in, size_t piece) {
    for (size_t at = 0; at < in.size(); at += piece) {
      uint32_t n = (uint32_t)std::min(piece, in.size() - at), used = 0;
      int rc = fioWrite(h, in.data() + at, n, &used);
      if (rc) return rc;
      if (used != n) return -2;
    }
    return 0;
  }
  // Reads the object's stream: 0 or the first failure.
  int backup(fileSpec* s, Bytes* out, uint32_t piece = 65536, uint16_t mode = FIO_MODE_READ) {
    fioHandle* h = nullptr;
    int rc = fioOpen(s, nullptr, mode, 0, &h);
    if (rc) return rc;
    rc = readStream(h, out, piece);
    int crc = fioClose(h);
    return rc ? rc : crc;
  }
  // Restores a stream onto the object with the record (may be null).
  int restore(fileSpec* s, fioAttrib* attr, const Bytes& in, size_t piece = 65536,
              uint16_t mode = FIO_MODE_WRITE) {
    fioHandle* h = nullptr;
    int rc = fioOpen(s, attr, mode, 0, &h);
    if (rc) return rc;
    rc = writeStream(h, in, piece);
    int crc = fioClose(h);
    return rc ? rc : crc;
  }
};

// Stream pieces built from the layout.
inline Bytes header9(uint8_t type, uint64_t size) {
  Bytes b = {type};
  for (int i = 7; i >= 0; --i) b.push_back((uint8_t)(size >> (8 * i)));
  return b;
}
inline Bytes header5(uint8_t type, uint32_t size) {
  return {type, (uint8_t)(size >> 24), (uint8_t)(size >> 16), (uint8_t)(size >> 8), (uint8_t)size};
}
// The block types of a version-4 stream, in order (-1 for a stream cut short).
inline std::vector<int> blockTypes(const Bytes& s) {
  std::vector<int> types;
  if (s.empty()) return types;
  size_t at = 1;
  while (at < s.size()) {
    if (at + 9 > s.size()) return {-1};
    uint64_t n = 0;
    for (int i = 1; i <= 8; ++i) n = n << 8 | s[at + i];
    types.push_back(s[at]);
    at += 9 + n;
  }
  if (at != s.size()) return {-1};
  return types;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace fiotest
