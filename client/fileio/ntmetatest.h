// Helpers of the metadata mechanisms' tests: named streams by Windows name,
// one mechanism driven straight through its row (open, read or write in
// pieces, close) over a real high-level handle, and the blocks of a whole
// backup stream.
#pragma once
#include <map>
#include <string>
#include "fioattr.h"
#include "hlfile.h"
#include "mechs.h"
#include "optblock.h"
#include "sdbtest.h"

namespace fiotest {

// The blocks of a version 2-4 stream by type (the stream must be whole).
inline std::map<uint8_t, Bytes> blocksOf(const Bytes& s) {
  std::map<uint8_t, Bytes> out;
  size_t at = 1;
  while (at + 9 <= s.size()) {
    uint8_t type = s[at];
    uint64_t n = 0;
    for (int i = 1; i <= 8; ++i) n = n << 8 | s[at + i];
    at += 9;
    if (at + n > s.size()) {
      out[0xFF] = Bytes();  // a block cut short
      break;
    }
    out[type] = Bytes(s.begin() + (long)at, s.begin() + (long)(at + n));
    at += n;
  }
  return out;
}

inline void le16(Bytes& b, uint16_t v) {
  b.push_back((uint8_t)v);
  b.push_back((uint8_t)(v >> 8));
}
inline void le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((uint8_t)(v >> (8 * i)));
}
inline void le64(Bytes& b, uint64_t v) {
  le32(b, (uint32_t)v);
  le32(b, (uint32_t)(v >> 32));
}
inline uint32_t get32le(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}
inline void text(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

class NtMetaTest : public SdbTest {
 protected:
  void TearDown() override {
    if (opt_) {
      optSetProcessOptionObject(nullptr);
      delete_OptionObject(opt_);
      opt_ = nullptr;
    }
    SdbTest::TearDown();
  }
  // The process option block, made on first use.
  optionBlock* options() {
    if (!opt_) {
      opt_ = new_OptionObject(ctCLBackup, nullptr);
      optSetProcessOptionObject(opt_);
    }
    return opt_->options;
  }
  optionObject* opt_ = nullptr;

  // Writes a named stream ("C:\d\f", "a") through the layer.
  static bool putStream(const std::string& win, const std::string& name, const std::string& data) {
    HANDLE h = CreateFileA((win + ":" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    bool ok = data.empty() || (WriteFile(h, data.data(), (DWORD)data.size(), &n, nullptr) && n == data.size());
    CloseHandle(h);
    return ok;
  }
  // The named stream's bytes, or "<missing>".
  static std::string getStream(const std::string& win, const std::string& name) {
    HANDLE h = CreateFileA((win + ":" + name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string out;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n) out.append(buf, n);
    CloseHandle(h);
    return out;
  }

  // One row's mechanism over a high-level handle of its own.
  struct Row {
    const sdbMechanism* m = nullptr;
    fileSpec* spec = nullptr;
    fioAttrib attr = {};
    hlHandle* hl = nullptr;
    void* mech = nullptr;
    uint64_t size = 0;
    int openRc = -1;
  };
  // Opens row `r` for reading: the record from the disk, HlOpen, the open.
  Row openRead(int r, fileSpec* s) {
    Row x;
    x.m = &sdbVector[r];
    x.spec = s;
    if (fioGetAttrib(s, &x.attr, 0) != 0) return x;
    uint64_t size = 0;
    if (HlOpen(s, &x.attr, FIO_MODE_READ, 0, &size, &x.hl) != 0) return x;
    x.openRc = x.m->open(s, &x.attr, FIO_MODE_READ, &x.size, &x.mech, x.hl);
    return x;
  }
  // Opens row `r` for restore with the record (null: none).
  Row openWrite(int r, fileSpec* s, const fioAttrib* attr, uint16_t mode = FIO_MODE_WRITE) {
    Row x;
    x.m = &sdbVector[r];
    x.spec = s;
    if (attr) x.attr = *attr;
    if (HlOpen(s, attr ? &x.attr : nullptr, mode, 0, nullptr, &x.hl) != 0) return x;
    x.openRc = x.m->open(s, attr ? &x.attr : nullptr, mode, nullptr, &x.mech, x.hl);
    return x;
  }
  // Reads the whole block `piece` bytes at a time (a collected row's one
  // read gets the 256 KB buffer): 0 or the failure.
  static int readAll(Row& x, Bytes* out, uint32_t piece = SDB_COLLECT_SIZE) {
    Bytes buf(piece);
    for (int guard = 0; guard < 10000000; ++guard) {
      uint32_t got = 0;
      int rc = x.m->read(x.mech, buf.data(), piece, &got);
      out->insert(out->end(), buf.begin(), buf.begin() + got);
      if (rc == RC_NO_MORE || (rc == 0 && got == 0)) return 0;
      if (rc) return rc;
    }
    return -1;
  }
  // Feeds the block `piece` bytes at a time (collected rows: all at once).
  static int writeAll(Row& x, const Bytes& in, size_t piece) {
    if (in.empty()) return 0;
    for (size_t at = 0; at < in.size(); at += piece) {
      uint32_t n = (uint32_t)std::min(piece, in.size() - at), used = 0;
      int rc = x.m->write(x.mech, in.data() + at, n, &used);
      if (rc) return rc;
      if (used != n) return -2;
    }
    return 0;
  }
  // Closes the mechanism, then the high-level handle: the first failure.
  static int closeRow(Row& x) {
    int rc = x.mech ? x.m->close(x.mech) : 0;
    x.mech = nullptr;
    int hrc = x.hl ? HlClose(x.hl) : 0;
    x.hl = nullptr;
    return rc ? rc : hrc;
  }
};

}  // namespace fiotest
