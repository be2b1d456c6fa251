// Inside the store: the cached statement wrapper the store's source files
// share.  Not for use outside Store's own files.
#pragma once
#include <sqlite3.h>
#include <cstdint>
#include <cstring>
#include <string>

namespace bxms {

// Data hashes are kept as their 32 bytes; every text outside the store
// shows them as 64 lower-case hex digits.
constexpr int kDigestSize = 32;
// false for anything but 64 hex digits.
inline bool digestOfHex(const std::string& hex, unsigned char out[kDigestSize]) {
  if (hex.size() != 2 * kDigestSize) return false;
  auto nib = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (int i = 0; i < kDigestSize; ++i) {
    const int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = (unsigned char)(hi << 4 | lo);
  }
  return true;
}
inline std::string hexOfBytes(const void* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '\0');
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 15];
  }
  return out;
}

// A statement from the store's cache: reset and unbound when it goes out
// of scope, so the next use of the same text skips the preparation.
class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* st) : st_(st) {}
  // allBound: every use binds every parameter, so none is left to clear.
  Stmt(sqlite3_stmt* st, bool allBound) : st_(st), allBound_(allBound) {}
  ~Stmt() {
    if (st_) {
      sqlite3_reset(st_);
      if (!allBound_) sqlite3_clear_bindings(st_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return st_ != nullptr; }
  Stmt& text(int i, const std::string& v) {
    sqlite3_bind_text(st_, i, v.data(), (int)v.size(), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& i64(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& blob(int i, const void* p, int n) {
    sqlite3_bind_blob(st_, i, p, n, SQLITE_TRANSIENT);
    return *this;
  }
  // The bytes stay the caller's until the statement has stepped.
  Stmt& blobStatic(int i, const void* p, int n) {
    sqlite3_bind_blob(st_, i, p, n, SQLITE_STATIC);
    return *this;
  }
  sqlite3_stmt* raw() { return st_; }
  // Bytes of a client (names, attribute blocks): bound as a blob, so that
  // SQLite never reads them as text.
  Stmt& bytes(int i, const std::string& v) {
    sqlite3_bind_blob(st_, i, v.data(), (int)v.size(), SQLITE_TRANSIENT);
    return *this;
  }
  // The same, not copied: the string stays as it is until the statement
  // has stepped.
  Stmt& bytesKept(int i, const std::string& v) {
    sqlite3_bind_blob(st_, i, v.data(), (int)v.size(), SQLITE_STATIC);
    return *this;
  }
  Stmt& textKept(int i, const std::string& v) {
    sqlite3_bind_text(st_, i, v.data(), (int)v.size(), SQLITE_STATIC);
    return *this;
  }
  Stmt& null(int i) {
    sqlite3_bind_null(st_, i);
    return *this;
  }
  int step() { return sqlite3_step(st_); }
  // For the next row of a loop.
  void reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  bool colNull(int i) { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
  std::string colBytes(int i) {
    const void* p = sqlite3_column_blob(st_, i);
    return p ? std::string((const char*)p, (size_t)sqlite3_column_bytes(st_, i)) : std::string();
  }
  int64_t col64(int i) { return sqlite3_column_int64(st_, i); }
  std::string colText(int i) {
    const unsigned char* p = sqlite3_column_text(st_, i);
    return p ? std::string((const char*)p, (size_t)sqlite3_column_bytes(st_, i)) : std::string();
  }
  // A data hash column as hex (empty for NULL).
  std::string colDigest(int i) {
    const void* p = sqlite3_column_blob(st_, i);
    return p ? hexOfBytes(p, (size_t)sqlite3_column_bytes(st_, i)) : std::string();
  }
  int colBlob(int i, void* out, int room) {
    int n = sqlite3_column_bytes(st_, i);
    const void* p = sqlite3_column_blob(st_, i);
    if (!p || n > room) return -1;
    std::memcpy(out, p, (size_t)n);
    return n;
  }

 private:
  sqlite3_stmt* st_ = nullptr;
  bool allBound_ = false;
};

}  // namespace bxms
