// What the stand-ins of the system-state backup interfaces share
// (ntdsbak.cpp, certbak.cpp, frsbak.cpp): a small store file per service in
// the host directory, read and written whole under an exclusive flock, so
// every process of the host sees one service; the call log kept in it; and
// the process's live-context count.  Private to the layer.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "win/wintypes.h"

namespace orva::sysbak {

// Lines "key hex(value)": values may hold any byte.
struct Store {
  std::vector<std::pair<std::string, std::string>> items;
  std::vector<std::string> all(std::string_view key) const;
  std::string get(std::string_view key, const std::string& otherwise = "") const;
  void set(std::string_view key, const std::string& value);  // replaces every value of the key
  void add(std::string_view key, const std::string& value);
  void clear(std::string_view key);
};

// The store's copy (empty when the file is missing or unreadable).
Store read(const char* file);
// Runs fn on the store under the lock and writes it back.
void update(const char* file, const std::function<void(Store&)>& fn);
// Appends one line to the store's call log ("call").
void logCall(const char* file, const std::string& text);

// Whether `server` names this computer (null or "" does too).
bool isThisComputer(const char* server);
bool isThisComputer(const WCHAR* server);

std::u16string widen(std::string_view utf8);
std::string narrow(std::u16string_view wide);
std::string hexOf(const void* bytes, size_t size);

}  // namespace orva::sysbak

namespace orva::sysbak {

// A backup or restore context of the directory service or the certificate
// server: the common part of both stand-ins.  Texts are UTF-8.
struct Context {
  static constexpr uint32_t kMagic = 0x4B424453;  // "SDBK"
  uint32_t magic = kMagic;
  bool restore = false;
  HANDLE file = nullptr;  // the file open for reading, or null
};

class Service {
 public:
  Service(const char* storeFile, std::atomic<int>* live) : file_(storeFile), live_(live) {}
  const char* file() const { return file_; }
  bool online() const;
  // A new context (null when out of memory); ends with end().
  Context* begin(bool restore);
  // The context when it is a live one of this process, else null.
  Context* find(void* handle) const;
  void end(Context* c);
  // Opens `path` (a Windows path in UTF-8) of the named lists for reading;
  // a file open before is closed.  0 or a Win32 code.
  DWORD open(Context* c, const std::string& path, const std::vector<const char*>& lists, LARGE_INTEGER* size);
  DWORD readData(Context* c, void* buffer, DWORD size, DWORD* got);
  DWORD close(Context* c);
  void log(const std::string& text) const { logCall(file_, text); }

 private:
  const char* file_;
  std::atomic<int>* live_;
};

// "online" of a store ("1" or "0").
inline bool flag(const Store& s, const char* key, bool otherwise) {
  std::string v = s.get(key, otherwise ? "1" : "0");
  return v == "1";
}

}  // namespace orva::sysbak
