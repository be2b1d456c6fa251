// The store files of the system-state backup stand-ins (sysbak.h).
#include "sysbak.h"
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cstdio>
#include <strings.h>
#include "fsint.h"
#include "orva/host.h"

namespace orva::sysbak {

namespace {

// Keeps a text store per service and the backup contexts that work over it. read() and update()
// open the file, take a flock and parse its lines into a Store; update() then lets a callback
// change the copy and writes it back before unlocking. On top, Service::begin() registers a
// Context, find() checks a caller's handle against the registered ones, open() admits only paths
// the store lists, readData() and close() use the file open() left in the context, and end()
// releases it. Contexts are per process, in one mutex-guarded set.
int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes pairs and stops at the first bad one, keeping what came before; an odd last digit is
// dropped, so "4142f" gives "AB".
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    int a = digit(h[i]), b = digit(h[i + 1]);
    if (a < 0 || b < 0) break;
    out += (char)(a * 16 + b);
  }
  return out;
}

// Rewinds first, so the result does not depend on the descriptor's position. A read error ends the
// text just as end of file does.
std::string readAll(int fd) {
  std::string text;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, (size_t)n);
  }
  return text;
}

// The key ends at the first blank, so a key must hold neither a blank nor a newline. Lines without
// a blank are skipped, and a last line without a newline still counts.
Store parse(const std::string& text) {
  Store s;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    size_t blank = line.find(' ');
    if (blank != std::string_view::npos)
      s.items.emplace_back(std::string(line.substr(0, blank)), unhex(line.substr(blank + 1)));
    at = end + 1;
  }
  return s;
}

// Hex keeps blanks and newlines in a value from breaking the line format: key "call" with value "a
// b" becomes "call 612062".
std::string format(const Store& s) {
  std::string text;
  for (const auto& [k, v] : s.items) text += k + " " + hexOf(v.data(), v.size()) + "\n";
  return text;
}

}  // namespace

std::vector<std::string> Store::all(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items)
    if (k == key) out.push_back(v);
  return out;
}

std::string Store::get(std::string_view key, const std::string& otherwise) const {
  for (const auto& [k, v] : items)
    if (k == key) return v;
  return otherwise;
}

// The new value goes to the end of the items, so a replaced key loses its old place in the order.
void Store::set(std::string_view key, const std::string& value) {
  clear(key);
  add(key, value);
}

void Store::add(std::string_view key, const std::string& value) { items.emplace_back(std::string(key), value); }

void Store::clear(std::string_view key) {
  std::erase_if(items, [&](const auto& kv) { return kv.first == key; });
}

Store read(const char* file) {
  int fd = ::open(hostPath(file).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // A shared lock lets readers overlap but waits for an update(), which empties the file before
  // refilling it.
  flock(fd, LOCK_SH);
  Store s = parse(readAll(fd));
  flock(fd, LOCK_UN);
  ::close(fd);
  return s;
}

// The exclusive lock spans reading, fn and writing, so two processes changing the store cannot
// lose each other's changes. When the file cannot be opened, fn is not run and the caller is not
// told.
void update(const char* file, const std::function<void(Store&)>& fn) {
  // O_TRUNC would empty the file before the lock is held, so truncation waits until the new text
  // is ready.
  int fd = ::open(hostPath(file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  flock(fd, LOCK_EX);
  Store s = parse(readAll(fd));
  fn(s);
  const std::string text = format(s);
  // Needed because the new text may be shorter than the old, whose tail would otherwise remain. If
  // it fails, the old content is left alone.
  if (ftruncate(fd, 0) == 0) {
    lseek(fd, 0, SEEK_SET);
    size_t done = 0;
    // write() may take only part of the text, so the loop goes on from what was accepted.
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += (size_t)n;
    }
  }
  flock(fd, LOCK_UN);
  ::close(fd);
}

void logCall(const char* file, const std::string& text) {
  update(file, [&](Store& s) { s.add("call", text); });
}

// Leading backslashes are dropped, so "\\HOST" and "host" both match a computer named HOST.
bool isThisComputer(const char* server) {
  if (!server || !*server) return true;
  while (*server == '\\') ++server;
  return strcasecmp(server, hostComputerName().c_str()) == 0;
}

bool isThisComputer(const WCHAR* server) {
  if (!server) return true;
  std::string s = narrow(server);
  return isThisComputer(s.c_str());
}

std::u16string widen(std::string_view utf8) { return orva::fs::fromUtf8(utf8); }
std::string narrow(std::u16string_view wide) { return orva::fs::toUtf8(wide); }

std::string hexOf(const void* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

}  // namespace orva::sysbak

// ---- the contexts ----

#include <mutex>
#include <set>
#include "win/winbase.h"
#include "win/winerror.h"
#include "win/winfile.h"
#include "win/winfs.h"

namespace orva::sysbak {

namespace {
std::mutex gContextsM;
std::set<const void*> gContexts;

// "\\<this computer>\<x>$\..." names the file "<x>:\..." does: the
// administrative share of a local drive.
std::u16string localForm(std::u16string p) {
  // With "\\HOST\C$\a.txt", end is 6 and shareEnd 9, so the share is the two characters "C$" and
  // the result is "C:\a.txt". A bare "\\HOST\C$" gives "C:\". Other servers and longer share names
  // come back unchanged.
  if (p.size() < 3 || p[0] != u'\\' || p[1] != u'\\') return p;
  const size_t end = p.find(u'\\', 2);
  if (end == std::u16string::npos) return p;
  const std::u16string server = p.substr(2, end - 2);
  if (!orva::fs::sameNoCase(server, widen(hostComputerName()))) return p;
  const size_t shareEnd = p.find(u'\\', end + 1);
  const std::u16string share = p.substr(end + 1, shareEnd == std::u16string::npos ? std::u16string::npos
                                                                                   : shareEnd - end - 1);
  if (share.size() != 2 || share[1] != u'$') return p;
  return std::u16string(1, share[0]) + u":" + (shareEnd == std::u16string::npos ? u"\\" : p.substr(shareEnd));
}
}  // namespace

bool Service::online() const { return flag(read(file_), "online", false); }

Context* Service::begin(bool restore) {
  auto* c = new (std::nothrow) Context();
  if (!c) return nullptr;
  c->restore = restore;
  std::lock_guard<std::mutex> g(gContextsM);
  gContexts.insert(c);
  ++*live_;
  return c;
}

Context* Service::find(void* handle) const {
  std::lock_guard<std::mutex> g(gContextsM);
  // Membership is tested on the pointer value alone, before the handle is dereferenced, so a stale
  // or foreign handle is not read through.
  if (!handle || !gContexts.count(handle)) return nullptr;
  auto* c = static_cast<Context*>(handle);
  return c->magic == Context::kMagic ? c : nullptr;
}

void Service::end(Context* c) {
  if (!c) return;
  if (c->file) CloseHandle(c->file);
  {
    std::lock_guard<std::mutex> g(gContextsM);
    // The live count drops only if the context was still registered, which pairs it with the
    // increment in begin().
    if (gContexts.erase(c)) --*live_;
  }
  c->magic = 0;
  delete c;
}

DWORD Service::open(Context* c, const std::string& path, const std::vector<const char*>& lists,
                    LARGE_INTEGER* size) {
  const Store s = read(file_);
  bool listed = false;
  const std::u16string want = localForm(widen(path));
  // A path counts as listed if both sides agree after localForm(), ignoring case, so a share path
  // matches its drive path.
  for (const char* list : lists)
    for (const std::string& e : s.all(list)) {
      // Marked lists carry one marker byte before the path.
      std::string p = std::string(list) == "dynamic" ? e : e.substr(e.empty() ? 0 : 1);
      if (orva::fs::sameNoCase(localForm(widen(p)), want)) listed = true;
    }
  // This returns before the earlier file is closed, so asking for an unlisted path leaves the
  // context as it was.
  if (!listed) return ERROR_FILE_NOT_FOUND;
  if (c->file) CloseHandle(c->file);
  c->file = nullptr;
  HANDLE h = CreateFileW(want.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  if (size) {
    LARGE_INTEGER n{};
    if (!GetFileSizeEx(h, &n)) {
      DWORD e = GetLastError();
      CloseHandle(h);
      return e;
    }
    *size = n;
  }
  // Stored only once the size query has passed; after a failed open or size query the context
  // holds no file.
  c->file = h;
  return 0;
}

DWORD Service::readData(Context* c, void* buffer, DWORD size, DWORD* got) {
  if (!got || (!buffer && size)) return ERROR_INVALID_PARAMETER;
  *got = 0;
  if (!c->file) return ERROR_INVALID_HANDLE;
  DWORD n = 0;
  if (!ReadFile(c->file, buffer, size, &n, nullptr)) return GetLastError();
  *got = n;
  // A read of zero bytes is end of file only if bytes were asked for; a zero-size read succeeds.
  return n == 0 && size > 0 ? ERROR_HANDLE_EOF : 0;
}

DWORD Service::close(Context* c) {
  if (!c->file) return ERROR_INVALID_HANDLE;
  CloseHandle(c->file);
  c->file = nullptr;
  return 0;
}

}  // namespace orva::sysbak
