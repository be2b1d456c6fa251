// Windows names over the host's Linux folders: text conversion, parsing and
// normalisation, drive links, shares, the current directory, and the
// name and volume functions of winfs.h.
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <pthread.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include "builtin.h"
#include "fsint.h"
#include "orva/host.h"

namespace orva::fs {

// ---------------------------------------------------------------- text --

std::u16string fromUtf8(std::string_view s) {
  std::u16string w;
  w.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = (unsigned char)s[i];
    char32_t cp = 0;
    size_t len = 0;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    }
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char d = (unsigned char)s[i + k];
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF do not decode.
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
               (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF))
      ok = false;
    if (!ok) {
      w += (char16_t)(0xDC00 + c);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      w += (char16_t)(0xD800 + (cp >> 10));
      w += (char16_t)(0xDC00 + (cp & 0x3FF));
    } else {
      w += (char16_t)cp;
    }
    i += len;
  }
  return w;
}

std::string toUtf8(std::u16string_view w) {
  std::string s;
  s.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    char32_t cp = w[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
      s += (char)(cp - 0xDC00);  // a byte that was not UTF-8
      continue;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      s += (char)cp;
    } else if (cp < 0x800) {
      s += (char)(0xC0 | (cp >> 6));
      s += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += (char)(0xE0 | (cp >> 12));
      s += (char)(0x80 | ((cp >> 6) & 0x3F));
      s += (char)(0x80 | (cp & 0x3F));
    } else {
      s += (char)(0xF0 | (cp >> 18));
      s += (char)(0x80 | ((cp >> 12) & 0x3F));
      s += (char)(0x80 | ((cp >> 6) & 0x3F));
      s += (char)(0x80 | (cp & 0x3F));
    }
  }
  return s;
}

namespace {
std::atomic<bool> gOemApis{false};
std::atomic<UINT> gErrorMode{0};
}  // namespace

UINT fileApiCodePage() { return gOemApis.load() ? CP_OEMCP : CP_ACP; }

std::u16string textIn(LPCSTR s) {
  std::u16string w;
  if (!s || !*s) return w;
  int n = MultiByteToWideChar(fileApiCodePage(), 0, s, -1, nullptr, 0);
  if (n <= 0) return w;
  w.resize((size_t)n);
  MultiByteToWideChar(fileApiCodePage(), 0, s, -1, reinterpret_cast<LPWSTR>(w.data()), n);
  w.resize((size_t)n - 1);
  return w;
}

DWORD nameIn(LPCSTR s, std::u16string& out) {
  if (!s) return ERROR_PATH_NOT_FOUND;
  // The A functions convert into a buffer of MAX_PATH characters.
  out = textIn(s);
  return out.size() >= MAX_PATH ? ERROR_FILENAME_EXCED_RANGE : 0;
}

std::string textOut(std::u16string_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(fileApiCodePage(), 0, reinterpret_cast<LPCWSTR>(w.data()), (int)w.size(), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return {};
  std::string s((size_t)n, '\0');
  WideCharToMultiByte(fileApiCodePage(), 0, reinterpret_cast<LPCWSTR>(w.data()), (int)w.size(), s.data(), n, nullptr,
                      nullptr);
  return s;
}

char16_t upcase(char16_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? (char16_t)(c - 32) : c;
  auto pairEvenUpper = [](char16_t x) { return (x & 1) ? (char16_t)(x - 1) : x; };
  auto pairOddUpper = [](char16_t x) { return (x & 1) ? x : (char16_t)(x - 1); };
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return (char16_t)(c - 32);
  if (c == 0xFF) return 0x178;
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return pairEvenUpper(c);
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return pairOddUpper(c);
  if ((c >= 0x1CD && c <= 0x1DC)) return pairOddUpper(c);
  if ((c >= 0x1DE && c <= 0x1EF) || (c >= 0x1F8 && c <= 0x21F) || (c >= 0x222 && c <= 0x233) ||
      (c >= 0x246 && c <= 0x24F))
    return pairEvenUpper(c);
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return (char16_t)(c - 32);
  if (c == 0x3C2) return 0x3A3;
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return (char16_t)(c - 37);
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return (char16_t)(c - 63);
  if (c >= 0x3D8 && c <= 0x3EF) return pairEvenUpper(c);
  if (c >= 0x430 && c <= 0x44F) return (char16_t)(c - 32);
  if (c >= 0x450 && c <= 0x45F) return (char16_t)(c - 80);
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
    return pairEvenUpper(c);
  if (c >= 0x4C1 && c <= 0x4CE) return pairOddUpper(c);
  if (c == 0x4CF) return 0x4C0;
  if (c >= 0x561 && c <= 0x586) return (char16_t)(c - 48);
  if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return pairEvenUpper(c);
  if (c >= 0x2170 && c <= 0x217F) return (char16_t)(c - 16);
  if (c >= 0x24D0 && c <= 0x24E9) return (char16_t)(c - 26);
  if (c >= 0xFF41 && c <= 0xFF5A) return (char16_t)(c - 32);
  return c;
}

std::u16string upper(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r) c = upcase(c);
  return r;
}

bool sameNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upcase(a[i]) != upcase(b[i])) return false;
  return true;
}

bool isNt() { return (GetVersion() & 0x80000000u) == 0; }

DWORD putText(std::u16string_view s, LPWSTR buf, DWORD size) {
  if (!buf || size <= s.size()) return (DWORD)s.size() + 1;
  std::copy(s.begin(), s.end(), reinterpret_cast<char16_t*>(buf));
  buf[s.size()] = 0;
  return (DWORD)s.size();
}

DWORD putText(std::string_view s, LPSTR buf, DWORD size) {
  if (!buf || size <= s.size()) return (DWORD)s.size() + 1;
  memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  return (DWORD)s.size();
}

std::string parentOf(const std::string& path) {
  size_t p = path.rfind('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

std::string leafOf(const std::string& path) {
  size_t p = path.rfind('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

// ---------------------------------------------------- current directory --

namespace {
std::mutex gCwdM;
bool gCwdInit = false;
std::u16string gCwd;                          // full name, no trailing separator but for roots
std::map<char16_t, std::u16string> gDriveCwd;  // other drives' current directories

void resetPaths() {
  std::lock_guard<std::mutex> g(gCwdM);
  gCwdInit = false;
  gCwd.clear();
  gDriveCwd.clear();
}
const int gResetHook = (hostOnReset(&resetPaths), 0);

std::u16string currentDirectory() {
  std::lock_guard<std::mutex> g(gCwdM);
  if (!gCwdInit) {
    gCwdInit = true;
    char buf[PATH_MAX];
    std::string w = getcwd(buf, sizeof buf) ? hostWindowsPath(buf) : std::string();
    gCwd = w.empty() ? u16("C:\\") : fromUtf8(w);
  }
  return gCwd;
}

std::u16string driveDirectory(char16_t letter) {
  std::u16string cur = currentDirectory();
  if (cur.size() >= 2 && cur[1] == ':' && upcase(cur[0]) == letter) return cur;
  std::lock_guard<std::mutex> g(gCwdM);
  auto it = gDriveCwd.find(letter);
  if (it != gDriveCwd.end()) return it->second;
  std::u16string r;
  r += letter;
  r += u":\\";
  return r;
}

bool isAlpha(char16_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool badChar(char16_t c, bool wild) {
  if (c < 0x20) return true;
  switch (c) {
    case '"': case '<': case '>': case '*': case '?':
      return !wild;
    case ':': case '|': case '/': case '\\':
      return true;
    default:
      return false;
  }
}

// The base name of a DOS device in the last part ("nul", "NUL.txt", "nul ").
bool dosDevice(std::u16string_view part, std::u16string& dev) {
  std::u16string base(part.substr(0, std::min(part.find(u'.'), part.size())));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  std::u16string up = upper(base);
  if (up == u"NUL" || up == u"CON" || up == u"AUX" || up == u"PRN" ||
      (up.size() == 4 && (up.compare(0, 3, u"COM") == 0 || up.compare(0, 3, u"LPT") == 0) && up[3] >= '1' &&
       up[3] <= '9')) {
    dev = up;
    return true;
  }
  return false;
}

std::vector<std::u16string> split(std::u16string_view s) {
  std::vector<std::u16string> v;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(u'\\', i);
    if (j == std::u16string_view::npos) j = s.size();
    v.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return v;
}

// Appends the segments of `rest` to `parts`, resolving "." and "..".
void addSegments(std::vector<std::u16string>& parts, std::u16string_view rest, bool keepLast, bool& trailing) {
  trailing = !rest.empty() && rest.back() == '\\';
  // Empty segments at the end are skipped; the last real one is the last
  // of what stays once the closing separators are cut.
  std::u16string_view t = rest;
  while (!t.empty() && t.back() == '\\') t.remove_suffix(1);
  for (size_t at = 0; at < t.size();) {
    size_t j = t.find(u'\\', at);
    const bool end = j == std::u16string_view::npos;
    if (end) j = t.size();
    std::u16string_view seg = t.substr(at, j - at);
    at = j + 1;
    if (seg.empty() || seg == u".") continue;
    if (seg == u"..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    const bool last = end && !trailing;
    if (last && keepLast) {
      parts.emplace_back(seg);
      continue;
    }
    if (last) {
      while (!seg.empty() && (seg.back() == '.' || seg.back() == ' ')) seg.remove_suffix(1);
    } else if (seg.back() == '.') {
      seg.remove_suffix(1);
    }
    if (seg.empty() || seg == u"." || seg == u"..") continue;
    parts.emplace_back(seg);
  }
}

DWORD checkParts(const WinName& n, bool wild) {
  for (size_t i = 0; i < n.parts.size(); ++i) {
    const auto& p = n.parts[i];
    bool last = i + 1 == n.parts.size();
    if (p.size() > 255) return ERROR_FILENAME_EXCED_RANGE;
    if (n.prefixed && (p.empty() || p == u"." || p == u"..")) return ERROR_INVALID_NAME;
    for (char16_t c : p)
      if (badChar(c, wild && last)) return ERROR_INVALID_NAME;
  }
  return 0;
}

// "file:stream[:$DATA]" and "file::$DATA" in the last part.
DWORD splitStream(WinName& n, unsigned flags) {
  if (!(flags & kStream) || n.parts.empty()) return 0;
  std::u16string& last = n.parts.back();
  size_t colon = last.find(u':');
  if (colon == std::u16string::npos) return 0;
  if (colon == 0 || n.trailingSep) return ERROR_INVALID_NAME;
  std::u16string rest = last.substr(colon + 1);
  size_t second = rest.find(u':');
  std::u16string name = rest.substr(0, second);
  if (second != std::u16string::npos && !sameNoCase(std::u16string_view(rest).substr(second + 1), u"$DATA"))
    return ERROR_INVALID_NAME;
  if (second == std::u16string::npos && name.empty()) return ERROR_INVALID_NAME;
  if (!name.empty() && !validStreamName(name)) return ERROR_INVALID_NAME;
  last.resize(colon);
  while (!last.empty() && (last.back() == '.' || last.back() == ' ')) last.pop_back();
  if (last.empty()) return ERROR_INVALID_NAME;
  n.hasStream = true;
  n.stream = name;
  return 0;
}

DWORD parseUnc(std::u16string_view s, WinName& out, bool literal, bool keepLast) {
  // s: "server\share\rest"
  size_t a = s.find(u'\\');
  out.kind = WinName::Unc;
  out.server = std::u16string(s.substr(0, a));
  if (a == std::u16string_view::npos || out.server.empty()) return ERROR_BAD_PATHNAME;
  size_t b = s.find(u'\\', a + 1);
  out.share = std::u16string(s.substr(a + 1, b == std::u16string_view::npos ? std::u16string_view::npos : b - a - 1));
  if (out.share.empty()) return ERROR_BAD_PATHNAME;
  for (char16_t c : out.server + out.share)
    if (badChar(c, false)) return ERROR_INVALID_NAME;
  std::u16string_view rest = b == std::u16string_view::npos ? std::u16string_view() : s.substr(b + 1);
  if (literal) {
    out.trailingSep = !rest.empty() && rest.back() == '\\';
    if (!rest.empty()) {
      out.parts = split(rest);
      if (out.trailingSep) out.parts.pop_back();
    }
  } else {
    addSegments(out.parts, rest, keepLast, out.trailingSep);
  }
  return 0;
}
}  // namespace

std::u16string WinName::root() const {
  std::u16string r;
  if (kind == Volume) {
    r = u"\\\\?\\" + volume + u"\\";
  } else if (kind == Unc) {
    r = u"\\\\" + server + u"\\" + share + u"\\";
  } else if (kind == Drive) {
    r += drive;
    r += u":\\";
  }
  return r;
}

std::u16string WinName::full() const {
  if (kind == Device) return u"\\\\.\\" + device;
  std::u16string r = root();
  size_t len = r.size() + parts.size() + 1;
  for (const auto& p : parts) len += p.size();
  r.reserve(len);
  if (kind == Unc && parts.empty() && !trailingSep) r.pop_back();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) r += u'\\';
    r += parts[i];
  }
  if (trailingSep && !parts.empty()) r += u'\\';
  return r;
}

namespace {
DWORD parseNow(std::u16string_view in, WinName& out, unsigned flags);

// Full and literal names on a drive ("C:\...", "\\?\C:\..."), parsed last on
// this thread: a listing and the calls by name that follow it parse each
// name several times.  Such a name parses to the same whatever the state (no
// current directory, no drive directory), so its answer can be given again.
struct ParseMemo {
  std::u16string in;
  unsigned flags = 0;
  DWORD err = 0;
  WinName n;
  std::u16string full;  // n.full(), "" when the name did not parse or is a device
  unsigned long long gen = 0;  // moves on with each name the slot takes
};
thread_local unsigned long long tMemoGen = 0;
constexpr unsigned kParseMemos = 4;
thread_local ParseMemo tParsed[kParseMemos];
thread_local unsigned tParsedNext = 0;
// The entry a listing reached last (rememberParsed), and its listing's serial.
thread_local ParseMemo tListed;
thread_local unsigned tListedSerial = 0;

// Names of one folder share their start: compared from the end.
bool sameText(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = a.size(); i-- > 0;)
    if (a[i] != b[i]) return false;
  return true;
}

// Names that parse the same whatever the state: full names on a drive and
// literal ones ("\\?\C:\...").  Where the drive's colon is, 0 for others.
size_t driveColon(std::u16string_view in) {
  if (in.size() > 1024) return 0;
  if (in.size() >= 3 && isAlpha(in[0]) && in[1] == ':' && in[2] == '\\') return 1;
  if (in.size() >= 7 && in[0] == '\\' && in[1] == '\\' && in[2] == '?' && in[3] == '\\' && isAlpha(in[4]) &&
      in[5] == ':' && in[6] == '\\')
    return 5;
  return 0;
}

bool memoable(std::u16string_view in) { return driveColon(in) != 0; }

// parseName, and with `full` given, n.full() too ("" when the name is no
// drive's, its error aside): a memo's answer then needs no rebuilding.

unsigned memoFlags(std::u16string_view in, unsigned flags) {
  flags &= kWild | kLenient | kStream;
  // Nothing for kStream to split past the drive's colon.
  if (in.find(u':', driveColon(in) + 1) == std::u16string_view::npos) flags &= ~(unsigned)kStream;
  return flags;
}

// The memo of a name parsed before on this thread (with memoFlags), or null.
// The listed entry first: a walk asks most for it.  A name in two slots
// holds the same parse in both.
const ParseMemo* memoOf(std::u16string_view in, unsigned flags) {
  if (tListed.flags == flags && sameText(tListed.in, in)) return &tListed;
  for (const ParseMemo& m : tParsed)
    if (m.flags == flags && sameText(m.in, in)) return &m;
  return nullptr;
}

DWORD parseMemo(std::u16string_view in, WinName& out, unsigned flags, std::u16string* full) {
  if (!memoable(in)) return parseNow(in, out, flags);
  flags = memoFlags(in, flags);
  if (const ParseMemo* hit = memoOf(in, flags)) {
    const ParseMemo& m = *hit;
    out = m.n;
      if (full) {
        full->reserve(m.full.size() + 1);  // room for the cache key's mark
        full->assign(m.full);
      }
      return m.err;
    }
  DWORD e = parseNow(in, out, flags);
  ParseMemo& m = tParsed[tParsedNext++ % kParseMemos];
  m.gen = ++tMemoGen;
  m.in.assign(in);
  m.flags = flags;
  m.err = e;
  m.n = out;
  if (e == 0 && out.kind == WinName::Drive)
    m.full = out.full();
  else
    m.full.clear();
  if (full) {
    full->reserve(m.full.size() + 1);
    full->assign(m.full);
  }
  return e;
}
}  // namespace

DWORD parseName(std::u16string_view in, WinName& out, unsigned flags) { return parseMemo(in, out, flags, nullptr); }

namespace {
// A part that a parse keeps as it is: no separators, no characters it
// refuses; unless literal, no trailing dot (and for the last part no
// trailing space).
bool plainPart(std::u16string_view p, bool last, bool literal) {
  if (p.empty() || p.size() > 255) return false;
  if (literal ? (p == u"." || p == u"..") : (p.back() == '.' || (last && p.back() == ' '))) return false;
  for (char16_t c : p)
    if (badChar(c, false)) return false;
  return true;
}
}  // namespace

unsigned parsesAsItself(const WinName& dir) {
  if (dir.kind != WinName::Drive || dir.hasStream || dir.trailingSep) return 0;
  for (const auto& p : dir.parts)
    if (!plainPart(p, false, dir.prefixed)) return 0;
  static std::atomic<unsigned> serial{0};
  unsigned s = ++serial;
  return s ? s : ++serial;
}

void rememberParsed(const WinName& dir, unsigned serial, std::u16string_view full, std::u16string_view leaf) {
  if (!plainPart(leaf, true, dir.prefixed)) return;
  if (!dir.prefixed) {
    // A device name's base has 3 or 4 letters before its dot and spaces.
    size_t base = std::min(leaf.find(u'.'), leaf.size());
    while (base > 0 && leaf[base - 1] == ' ') --base;
    std::u16string dev;
    if ((base == 3 || base == 4) && dosDevice(leaf, dev)) return;
  }
  // A folder listed by its literal name has its entries named so too.
  const std::u16string_view prefix = dir.prefixed ? std::u16string_view(u"\\\\?\\") : std::u16string_view();
  if (prefix.size() + full.size() > 1024 || full.size() < 3) return;
  // A slot of its own: the folder's parse is copied once per listing, each
  // entry then only changes the last part.
  ParseMemo& m = tListed;
  m.gen = ++tMemoGen;
  m.in.assign(prefix);
  m.in.append(full);
  m.flags = 0;
  m.err = 0;
  if (tListedSerial == serial && !m.n.parts.empty()) {
    m.n.parts.back().assign(leaf);
  } else {
    m.n = dir;
    m.n.parts.emplace_back(leaf);
    tListedSerial = serial;
  }
  m.full.assign(full);
}

namespace {
DWORD parseNow(std::u16string_view in, WinName& out, unsigned flags) {
  out = WinName();
  if (in.empty()) return ERROR_PATH_NOT_FOUND;
  bool wild = (flags & kWild) != 0;
  std::u16string s(in);
  auto startsWith = [&](std::u16string_view p) {
    if (s.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (upcase(s[i]) != upcase(p[i])) return false;
    return true;
  };
  if (startsWith(u"\\\\?\\")) {
    out.prefixed = true;
    std::u16string_view rest = std::u16string_view(s).substr(4);
    if (rest.size() >= 4 && sameNoCase(rest.substr(0, 4), u"UNC\\")) {
      if (DWORD e = parseUnc(rest.substr(4), out, true, wild)) return e;
    } else if (rest.size() >= 2 && isAlpha(rest[0]) && rest[1] == ':' && (rest.size() == 2 || rest[2] == '\\')) {
      out.drive = upcase(rest[0]);
      std::u16string_view tail = rest.size() > 3 ? rest.substr(3) : std::u16string_view();
      out.trailingSep = !tail.empty() && tail.back() == '\\';
      if (!tail.empty()) {
        out.parts = split(tail);
        if (out.trailingSep) out.parts.pop_back();
      }
    } else if (rest.size() >= 8 && sameNoCase(rest.substr(0, 7), u"Volume{")) {
      size_t close = rest.find(u'}');
      if (close == std::u16string_view::npos || (close + 1 < rest.size() && rest[close + 1] != '\\'))
        return ERROR_INVALID_NAME;
      out.kind = WinName::Volume;
      out.volume = std::u16string(rest.substr(0, close + 1));
      std::u16string_view tail = close + 2 < rest.size() ? rest.substr(close + 2) : std::u16string_view();
      out.trailingSep = !tail.empty() && tail.back() == '\\';
      if (!tail.empty()) {
        out.parts = split(tail);
        if (out.trailingSep) out.parts.pop_back();
      }
    } else {
      return ERROR_PATH_NOT_FOUND;
    }
    if (DWORD e = splitStream(out, flags)) return e;
    return (flags & kLenient) ? 0 : checkParts(out, wild);
  }
  for (auto& c : s)
    if (c == '/') c = '\\';
  if (startsWith(u"\\\\.\\")) {
    std::u16string rest = s.substr(4);
    if (rest.size() > 2 && isAlpha(rest[0]) && rest[1] == ':' && rest[2] == '\\') {
      s = rest;  // "\\.\C:\dir" names a file like "C:\dir"
    } else {
      out.kind = WinName::Device;
      out.device = rest;
      return rest.empty() ? ERROR_PATH_NOT_FOUND : 0;
    }
  }
  if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') {
    if (DWORD e = parseUnc(std::u16string_view(s).substr(2), out, false, wild)) return e;
  } else {
    std::u16string base;
    std::u16string_view rest;
    if (s.size() >= 2 && isAlpha(s[0]) && s[1] == ':') {
      char16_t d = upcase(s[0]);
      if (s.size() >= 3 && s[2] == '\\') {
        base = std::u16string(1, d) + u":\\";
        rest = std::u16string_view(s).substr(3);
      } else {
        base = driveDirectory(d);
        rest = std::u16string_view(s).substr(2);
      }
    } else if (s[0] == '\\') {
      std::u16string cur = currentDirectory();
      WinName c;
      parseName(cur, c);
      base = c.root();
      rest = std::u16string_view(s).substr(1);
    } else {
      base = currentDirectory();
      rest = s;
    }
    // base is a full name without relative parts.
    if (base.size() >= 2 && base[0] == '\\') {
      if (DWORD e = parseUnc(std::u16string_view(base).substr(2), out, false, false)) return e;
    } else {
      out.kind = WinName::Drive;
      out.drive = upcase(base[0]);
      bool t;
      addSegments(out.parts, std::u16string_view(base).substr(std::min<size_t>(3, base.size())), false, t);
    }
    bool trailing = false;
    addSegments(out.parts, rest, wild, trailing);
    out.trailingSep = trailing && !rest.empty();
  }
  if (!out.parts.empty()) {
    std::u16string dev;
    if (!hasWild(out.parts.back()) && dosDevice(out.parts.back(), dev)) {
      out = WinName();
      out.kind = WinName::Device;
      out.device = dev;
      return 0;
    }
  }
  if (DWORD e = splitStream(out, flags)) return e;
  return (flags & kLenient) ? 0 : checkParts(out, wild);
}
}  // namespace

DWORD checkLength(std::u16string_view in, const WinName& n, bool createDir) {
  if (n.prefixed) return in.size() > 32767 ? ERROR_FILENAME_EXCED_RANGE : 0;
  if (n.kind == WinName::Device) return 0;
  size_t len = n.full().size();
  if (createDir && len > MAX_PATH - 12) return ERROR_FILENAME_EXCED_RANGE;
  return len >= MAX_PATH ? ERROR_PATH_NOT_FOUND : 0;
}

// ------------------------------------------------------- drives, shares --

namespace {
std::string devDir() { return hostPath("dosdevices"); }

std::string linkName(char16_t letter) {
  std::string s = devDir() + "/";
  s += (char)(letter - 'A' + 'a');
  s += ':';
  return s;
}

// Lexical clean-up of an absolute Linux path ("a/../b", "//").
std::string cleanLinux(const std::string& p) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (auto& s : parts) r += "/" + s;
  return r.empty() ? "/" : r;
}

std::string absLinux(const std::string& p) {
  if (!p.empty() && p[0] == '/') return cleanLinux(p);
  char buf[PATH_MAX];
  std::string cwd = getcwd(buf, sizeof buf) ? buf : "/";
  return cleanLinux(cwd + "/" + p);
}

void mkdirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

// The first use of a host makes its drive table with C: on "drive_c".
std::atomic<bool> gDrivesMade{false};

void ensureDrives() {
  if (gDrivesMade) return;
  struct stat st;
  std::string dd = devDir();
  if (lstat(dd.c_str(), &st) == 0) {
    gDrivesMade = true;
    return;
  }
  std::string c = hostPath("drive_c");
  mkdir(c.c_str(), 0755);
  mkdir((c + "/TEMP").c_str(), 0755);
  std::string tmp = dd + ".new" + std::to_string(getpid());
  mkdir(tmp.c_str(), 0755);
  if (symlink("../drive_c", (tmp + "/c:").c_str()) == 0 && rename(tmp.c_str(), dd.c_str()) == 0) return;
  unlink((tmp + "/c:").c_str());
  rmdir(tmp.c_str());
}

// The volume table "volumes" of the host directory, one line per volume:
// key (a drive letter, or "{guid}" for a volume without one), drive type,
// serial, file system, flags, total and free bytes, label set, maximum
// component length, volume GUID, Linux folder (letterless volumes), label.
// Lines of 9 fields (before letterless volumes) end with the label.
struct VolProps {
  unsigned type = DRIVE_FIXED;
  bool hasSerial = false;
  DWORD serial = 0;
  bool hasLabel = false, hasFs = false;
  std::string label, fs;
  DWORD flags = 0;
  ULONGLONG total = 0, free = 0;
  DWORD maxComponent = 0;
  std::string guid;    // "xxxxxxxx-xxxx-...", "" until asked for
  std::string folder;  // letterless volumes
};
std::mutex gVolM;

std::vector<std::string> splitTabs(const std::string& l, size_t max) {
  std::vector<std::string> fld;
  size_t i = 0;
  for (;;) {
    size_t j = l.find('\t', i);
    if (fld.size() + 1 == max || j == std::string::npos) {
      fld.push_back(l.substr(i));
      break;
    }
    fld.push_back(l.substr(i, j - i));
    i = j + 1;
  }
  return fld;
}

// The table as last read, with the file's identity then: most calls only
// stat the file.
struct VolCache {
  bool valid = false;
  struct timespec checked {};
  ino_t ino = 0;
  struct timespec mtime {};
  off_t size = 0;
  std::string path;
  std::map<std::string, VolProps> m;
  unsigned gen = 0;  // moves on whenever m does
};
VolCache gVolCache;

std::map<std::string, VolProps> readVolumes();
const std::map<std::string, VolProps>& loadVolumes();

// With gVolM held.  The file is looked at again at most every 50 ms unless
// this process changed it.
const std::map<std::string, VolProps>& loadVolumes() {
  static const std::map<std::string, VolProps> none;
  const std::string& host = hostDirectory();
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  long long ms = (now.tv_sec - gVolCache.checked.tv_sec) * 1000LL + (now.tv_nsec - gVolCache.checked.tv_nsec) / 1000000;
  // The path is the host directory's "volumes": compared without building it.
  if (gVolCache.valid && ms >= 0 && ms < 50 && gVolCache.path.size() == host.size() + 8 &&
      gVolCache.path.compare(0, host.size(), host) == 0 && gVolCache.path.compare(host.size(), 8, "/volumes") == 0)
    return gVolCache.m;
  std::string path = hostPath("volumes");
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    gVolCache.valid = true;
    gVolCache.path = path;
    gVolCache.checked = now;
    gVolCache.ino = 0;
    gVolCache.m.clear();
    ++gVolCache.gen;
    return none;
  }
  gVolCache.checked = now;
  if (gVolCache.valid && gVolCache.path == path && gVolCache.ino == st.st_ino && gVolCache.ino != 0 &&
      gVolCache.size == st.st_size && gVolCache.mtime.tv_sec == st.st_mtim.tv_sec &&
      gVolCache.mtime.tv_nsec == st.st_mtim.tv_nsec)
    return gVolCache.m;
  gVolCache.m = readVolumes();
  ++gVolCache.gen;
  gVolCache.valid = true;
  gVolCache.path = path;
  gVolCache.ino = st.st_ino;
  gVolCache.size = st.st_size;
  gVolCache.mtime = st.st_mtim;
  return gVolCache.m;
}

std::map<std::string, VolProps> readVolumes() {
  std::map<std::string, VolProps> m;
  FILE* f = fopen(hostPath("volumes").c_str(), "r");
  if (!f) return m;
  char line[4096];
  while (fgets(line, sizeof line, f)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    std::vector<std::string> fld = splitTabs(l, 12);
    bool wide = fld.size() == 12;
    if (!wide) fld = splitTabs(l, 9);
    if (fld.size() < 9 || fld[0].empty()) continue;
    VolProps v;
    v.type = (unsigned)strtoul(fld[1].c_str(), nullptr, 10);
    v.hasSerial = fld[2] != "-";
    v.serial = (DWORD)strtoul(fld[2].c_str(), nullptr, 16);
    v.hasFs = fld[3] != "-";
    v.fs = v.hasFs ? fld[3] : "";
    v.flags = (DWORD)strtoul(fld[4].c_str(), nullptr, 16);
    v.total = strtoull(fld[5].c_str(), nullptr, 10);
    v.free = strtoull(fld[6].c_str(), nullptr, 10);
    v.hasLabel = fld[7] == "1";
    if (wide) {
      v.maxComponent = (DWORD)strtoul(fld[8].c_str(), nullptr, 10);
      v.guid = fld[9] == "-" ? "" : fld[9];
      v.folder = fld[10] == "-" ? "" : fld[10];
      v.label = fld[11];
    } else {
      v.label = fld[8];
    }
    m[fld[0]] = v;
  }
  fclose(f);
  return m;
}

void saveVolumes(const std::map<std::string, VolProps>& m) {
  std::string path = hostPath("volumes");
  std::string tmp = path + ".new" + std::to_string(getpid());
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return;
  for (auto& [k, v] : m) {
    char serial[16] = "-";
    if (v.hasSerial) snprintf(serial, sizeof serial, "%08x", v.serial);
    fprintf(f, "%s\t%u\t%s\t%s\t%x\t%llu\t%llu\t%d\t%u\t%s\t%s\t%s\n", k.c_str(), v.type, serial,
            v.hasFs ? v.fs.c_str() : "-", v.flags, (unsigned long long)v.total, (unsigned long long)v.free,
            v.hasLabel ? 1 : 0, (unsigned)v.maxComponent, v.guid.empty() ? "-" : v.guid.c_str(),
            v.folder.empty() ? "-" : v.folder.c_str(), v.label.c_str());
  }
  fclose(f);
  rename(tmp.c_str(), path.c_str());
  gVolCache.valid = false;
}

std::string letterKey(char16_t letter) { return std::string(1, (char)(upcase(letter) - 'A' + 'a')); }

VolProps volProps(const std::string& key) {
  std::lock_guard<std::mutex> g(gVolM);
  const auto& m = loadVolumes();
  auto it = m.find(key);
  return it == m.end() ? VolProps() : it->second;
}
VolProps volProps(char16_t letter) { return volProps(letterKey(letter)); }

template <class F>
void editVolume(const std::string& key, F fn) {
  std::lock_guard<std::mutex> g(gVolM);
  auto m = loadVolumes();
  fn(m[key]);
  saveVolumes(m);
}
template <class F>
void editVolume(char letter, F fn) {
  editVolume(letterKey((char16_t)(unsigned char)letter), fn);
}

std::string newGuid() {
  unsigned char r[16];
  FILE* f = fopen("/dev/urandom", "rb");
  size_t got = f ? fread(r, 1, sizeof r, f) : 0;
  if (f) fclose(f);
  if (got != sizeof r) {
    static unsigned counter = 0;
    unsigned long long v[2] = {(unsigned long long)time(nullptr), ((unsigned long long)getpid() << 32) | ++counter};
    memcpy(r, v, sizeof r);
  }
  char b[40];
  snprintf(b, sizeof b, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3],
           r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13], r[14], r[15]);
  return b;
}

DWORD hash32(const std::string& s) {
  DWORD h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

DWORD defaultFlags(const std::u16string& fs) {
  if (sameNoCase(fs, u"NTFS")) return (GetVersion() & 0xFF) >= 5 ? 0x000700FFu : 0x0000001Fu;
  if (sameNoCase(fs, u"CDFS")) return FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_READ_ONLY_VOLUME;
  return FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
}

std::string uncDir() { return hostPath("unc"); }
std::string uncKey(const std::string& s) { return toUtf8(upper(fromUtf8(s))); }

std::string readLinkAbs(const std::string& link) {
  char buf[PATH_MAX];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return {};
  std::string t(buf, (size_t)n);
  if (t.empty()) return {};
  if (t[0] != '/') t = parentOf(link) + "/" + t;
  return cleanLinux(t);
}

}  // namespace

bool isThisComputer(const std::u16string& server) {
  return sameNoCase(server, fromUtf8(hostComputerName())) || sameNoCase(server, u"localhost") ||
         server == u"127.0.0.1";
}

bool isKnownServer(const std::u16string& server) {
  if (server.empty()) return false;
  struct stat st;
  return stat((uncDir() + "/" + toUtf8(upper(server))).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

DWORD shareFolder(const std::u16string& server, const std::u16string& share, std::string& out) {
  std::string sdir = uncDir() + "/" + toUtf8(upper(server));
  struct stat st;
  bool known = stat(sdir.c_str(), &st) == 0;
  if (known) {
    std::string t = readLinkAbs(sdir + "/" + toUtf8(upper(share)));
    if (!t.empty()) {
      out = t;
      return stat(t.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ERROR_BAD_NET_NAME;
    }
  }
  if (isThisComputer(server)) {
    // Administrative shares of the drives.
    if (share.size() == 2 && share[1] == '$' && isAlpha(share[0])) {
      DWORD e;
      out = driveFolder(upcase(share[0]), &e);
      if (!out.empty()) return 0;
    }
    return ERROR_BAD_NET_NAME;
  }
  return known ? ERROR_BAD_NET_NAME : ERROR_BAD_NETPATH;
}

std::string driveLink(char16_t letter) {
  ensureDrives();
  return readLinkAbs(linkName(upcase(letter)));
}

namespace {
// The short-name search only runs for names that look like one.
bool maybeShort(std::u16string_view n) { return n.find(u'~') != std::u16string_view::npos && n.size() <= 12; }
}  // namespace

std::string driveFolder(char16_t letter, DWORD* err) {
  letter = upcase(letter);
  if (letter < 'A' || letter > 'Z') {
    if (err) *err = ERROR_PATH_NOT_FOUND;
    return {};
  }
  ensureDrives();
  std::string t = readLinkAbs(linkName(letter));
  if (t.empty()) {
    if (err) *err = ERROR_PATH_NOT_FOUND;
    return {};
  }
  struct stat st;
  if (stat(t.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (err) *err = ERROR_NOT_READY;
    return {};
  }
  return t;
}

unsigned driveType(char16_t letter) {
  letter = upcase(letter);
  if (letter < 'A' || letter > 'Z') return DRIVE_NO_ROOT_DIR;
  ensureDrives();
  struct stat st;
  if (lstat(linkName(letter).c_str(), &st) != 0) return DRIVE_NO_ROOT_DIR;
  return volProps(letter).type;
}

namespace {
// The volume answered last: most calls in a row ask for the same one.
struct VolumeMemo {
  bool valid = false;
  unsigned gen = 0;
  DWORD version = 0;
  std::string key, host;
  Volume v;
};
VolumeMemo gVolumeMemo;  // with gVolM held

Volume volumeOfKey(const std::string& key) {
  const std::string& host = hostDirectory();
  const DWORD version = GetVersion();
  std::lock_guard<std::mutex> g(gVolM);
  const auto& m = loadVolumes();
  VolumeMemo& memo = gVolumeMemo;
  if (memo.valid && memo.gen == gVolCache.gen && memo.version == version && memo.key == key && memo.host == host)
    return memo.v;
  auto at = m.find(key);
  const VolProps p = at == m.end() ? VolProps() : at->second;
  Volume v;
  std::string salt = host + ":";
  salt += key.size() == 1 ? (char)(key[0] - 'a' + 'A') : '?';
  if (key.size() != 1) salt += key;
  v.key = key;
  v.type = p.type;
  v.serial = p.hasSerial ? p.serial : hash32(salt);
  v.label = fromUtf8(p.label);
  v.fileSystem = p.hasFs ? fromUtf8(p.fs) : (isNt() ? u"NTFS" : u"FAT");
  v.flags = p.flags ? p.flags : defaultFlags(v.fileSystem);
  v.maxComponent = p.maxComponent ? p.maxComponent : 255;
  memo.valid = true;
  memo.gen = gVolCache.gen;
  memo.version = version;
  memo.key = key;
  memo.host = host;
  memo.v = v;
  return v;
}

// A drive whose folder lies inside another drive's is that drive's alias
// (SUBST): the other drive's letter and the folders below, else 0.
char16_t substOf(char16_t letter, std::u16string* below) {
  DWORD e;
  std::string mine = driveFolder(letter, &e);
  if (mine.empty()) return 0;
  for (char16_t o = 'A'; o <= 'Z'; ++o) {
    if (o == letter) continue;
    std::string other = driveFolder(o, &e);
    if (other.empty() || other == "/") continue;
    if (mine.size() > other.size() && mine.compare(0, other.size(), other) == 0 && mine[other.size()] == '/') {
      if (below) {
        *below = fromUtf8(mine.substr(other.size()));
        for (auto& c : *below)
          if (c == '/') c = '\\';
      }
      return o;
    }
  }
  return 0;
}

struct MountTarget {
  std::string folder;  // Linux folder to go on from
  std::string vol;     // its volume, "" when unchanged
  bool volumeRoot = false;
};

// The target of a mount-point folder: 0, ERROR_NOT_A_REPARSE_POINT when it
// is no mount point, or the lookup's error.
DWORD mountTarget(const std::string& dir, int depth, MountTarget& t);
DWORD findAt(const WinName& n, Found& f, bool followLast, int depth);
}  // namespace

Volume volumeOf(const WinName& n) {
  if (n.kind == WinName::Drive) return volumeOfKey(letterKey(n.drive));
  if (n.kind == WinName::Volume) {
    std::string k = volumeKey(n.volume);
    if (!k.empty()) return volumeOfKey(k);
  }
  Volume v;
  v.type = DRIVE_REMOTE;
  v.serial = hash32(toUtf8(upper(n.server + u"\\" + n.share)));
  v.fileSystem = u"NTFS";
  v.flags = defaultFlags(v.fileSystem);
  return v;
}

Volume volumeOf(const WinName& n, const Found& f) {
  if (!f.vol.empty()) return volumeOfKey(f.vol);
  if (f.dfsTarget.empty()) return volumeOf(n);
  // Below a DFS link: the volume of the target share.
  WinName t = n;
  size_t cut = f.dfsTarget.find(u'\\');
  t.server = f.dfsTarget.substr(0, cut);
  t.share = f.dfsTarget.substr(cut + 1);
  return volumeOf(t);
}

bool isNtfs(const Volume& v) { return sameNoCase(v.fileSystem, u"NTFS"); }

std::string volumeKeyOfDrive(char16_t letter) { return letterKey(letter); }

bool driveHasVolume(char16_t letter) {
  unsigned t = driveType(letter);
  return t != DRIVE_NO_ROOT_DIR && t != DRIVE_REMOTE && t != DRIVE_UNKNOWN && !substOf(upcase(letter), nullptr);
}

std::string volumeKey(std::u16string_view name) {
  std::u16string v(name);
  if (v.size() >= 4 && v.compare(0, 4, u"\\\\?\\") == 0) v = v.substr(4);
  while (!v.empty() && v.back() == '\\') v.pop_back();
  if (v.size() != 44 || !sameNoCase(std::u16string_view(v).substr(0, 7), u"Volume{") || v.back() != u'}') return {};
  std::string guid = toUtf8(upper(std::u16string_view(v).substr(7, 36)));
  std::lock_guard<std::mutex> g(gVolM);
  for (auto& [k, p] : loadVolumes())
    if (toUtf8(upper(fromUtf8(p.guid))) == guid) return k;
  return {};
}

std::string volumeFolder(const std::string& key, DWORD* err) {
  if (key.size() == 1) return driveFolder((char16_t)(key[0] - 'a' + 'A'), err);
  VolProps p = volProps(key);
  struct stat st;
  if (p.folder.empty() || stat(p.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (err) *err = p.folder.empty() ? ERROR_PATH_NOT_FOUND : ERROR_NOT_READY;
    return {};
  }
  return p.folder;
}

std::u16string volumeName(const std::string& key) {
  std::string guid;
  {
    std::lock_guard<std::mutex> g(gVolM);
    auto m = loadVolumes();
    VolProps& p = m[key];
    if (p.guid.empty()) {
      p.guid = newGuid();
      saveVolumes(m);
    }
    guid = p.guid;
  }
  return u"\\\\?\\Volume{" + fromUtf8(guid) + u"}\\";
}

// ---- mount table: "mounts" in the host directory, one line per mount
// point: the folder's volume, the mounted volume, the path below the root.
std::vector<MountEntry> mountTable() {
  std::vector<MountEntry> v;
  FILE* f = fopen(hostPath("mounts").c_str(), "r");
  if (!f) return v;
  char line[8192];
  while (fgets(line, sizeof line, f)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    std::vector<std::string> fld = splitTabs(l, 3);
    if (fld.size() != 3) continue;
    v.push_back(MountEntry{fld[0], fromUtf8(fld[2]), fld[1]});
  }
  fclose(f);
  return v;
}

namespace {
void saveMounts(const std::vector<MountEntry>& v) {
  std::string path = hostPath("mounts");
  std::string tmp = path + ".new" + std::to_string(getpid());
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return;
  for (auto& m : v) fprintf(f, "%s\t%s\t%s\n", m.onVolume.c_str(), m.target.c_str(), toUtf8(m.path).c_str());
  fclose(f);
  rename(tmp.c_str(), path.c_str());
}
}  // namespace

void addMount(const MountEntry& m) {
  dropLookupCache();
  std::lock_guard<std::mutex> g(gVolM);
  auto v = mountTable();
  for (auto& x : v)
    if (x.onVolume == m.onVolume && sameNoCase(x.path, m.path)) {
      x = m;
      saveMounts(v);
      return;
    }
  v.push_back(m);
  saveMounts(v);
}

void removeMount(const std::string& onVolume, std::u16string_view path) {
  dropLookupCache();
  std::lock_guard<std::mutex> g(gVolM);
  auto v = mountTable();
  std::vector<MountEntry> kept;
  for (auto& x : v)
    if (!(x.onVolume == onVolume && sameNoCase(x.path, path))) kept.push_back(x);
  saveMounts(kept);
}

std::vector<std::string> letterlessVolumes() {
  std::vector<std::string> v;
  std::lock_guard<std::mutex> g(gVolM);
  for (auto& [k, p] : loadVolumes())
    if (k.size() > 1 && !p.folder.empty()) v.push_back(k);
  return v;
}

bool moveVolumeKey(const std::string& from, const std::string& to, const std::string& folder) {
  unsigned type = DRIVE_FIXED;
  std::string newKey;
  {
    std::lock_guard<std::mutex> g(gVolM);
    auto m = loadVolumes();
    auto it = m.find(from);
    if (it == m.end() && from.size() > 1) return false;
    VolProps p = it == m.end() ? VolProps() : it->second;
    if (it != m.end()) m.erase(it);
    if (p.guid.empty()) p.guid = newGuid();
    type = p.type;
    if (to.empty()) {
      p.folder = folder;
      newKey = "{" + p.guid + "}";
    } else {
      p.folder.clear();
      newKey = to;
    }
    m[newKey] = p;
    saveVolumes(m);
    auto mounts = mountTable();
    for (auto& x : mounts) {
      if (x.onVolume == from) x.onVolume = newKey;
      if (x.target == from) x.target = newKey;
    }
    saveMounts(mounts);
  }
  dropLookupCache();
  if (to.empty()) {
    ensureDrives();
    return unlink(linkName((char16_t)(from[0] - 'a' + 'A')).c_str()) == 0;
  }
  return hostMapDrive((char)(to[0] - 'a' + 'A'), folder, type);
}

bool isCurrentDirectory(const std::string& path) {
  std::u16string cur = currentDirectory();
  WinName n;
  Found f;
  if (parseName(cur, n) != 0 || findName(n, f) != 0 || !f.exists) return false;
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_dev == f.st.st_dev && st.st_ino == f.st.st_ino;
}

namespace {
constexpr int kMaxMountDepth = 31;

DWORD mountTarget(const std::string& dir, int depth, MountTarget& t) {
  Stored s = readStored(dir);
  if (s.tag != IO_REPARSE_TAG_MOUNT_POINT || s.id.empty()) return ERROR_NOT_A_REPARSE_POINT;
  std::string data;
  if (!readEntryFile(s.id, "reparse", data) || data.size() < 16) return ERROR_NOT_A_REPARSE_POINT;
  WORD off, len;
  memcpy(&off, data.data() + 8, 2);
  memcpy(&len, data.data() + 10, 2);
  if ((size_t)16 + off + len > data.size() || (len & 1)) return ERROR_NOT_A_REPARSE_POINT;
  std::u16string sub((size_t)len / 2, u'\0');
  memcpy(sub.data(), data.data() + 16 + off, len);
  if (sub.size() >= 4 && sub.compare(0, 4, u"\\??\\") == 0) sub = sub.substr(4);
  if (depth >= kMaxMountDepth) return ERROR_CANT_RESOLVE_FILENAME;
  std::string key = volumeKey(sub);
  if (!key.empty()) {
    DWORD e = 0;
    t.folder = volumeFolder(key, &e);
    if (t.folder.empty()) return e;
    t.vol = key;
    t.volumeRoot = true;
    return 0;
  }
  WinName n;
  Found f;
  if (parseName(sub, n) != 0 || n.kind == WinName::Device) return ERROR_PATH_NOT_FOUND;
  if (DWORD e = findAt(n, f, true, depth + 1)) return e;
  if (!f.exists || !S_ISDIR(f.st.st_mode)) return ERROR_PATH_NOT_FOUND;
  t.folder = f.path;
  t.vol = f.vol;
  t.volumeRoot = false;
  return 0;
}

DWORD findAt(const WinName& n, Found& f, bool followLast, int depth) {
  f = Found();
  if (n.kind == WinName::Device) {
    if (n.device == u"NUL") {
      f.root = f.path = "/dev/null";
      f.exists = f.parentExists = true;
      stat(f.path.c_str(), &f.st);
      return 0;
    }
    return ERROR_FILE_NOT_FOUND;
  }
  DWORD err = 0;
  if (n.kind == WinName::Drive) {
    f.root = driveFolder(n.drive, &err);
    f.vol = letterKey(n.drive);
  } else if (n.kind == WinName::Volume) {
    f.vol = volumeKey(n.volume);
    if (f.vol.empty()) return ERROR_PATH_NOT_FOUND;
    f.root = volumeFolder(f.vol, &err);
  } else {
    err = shareFolder(n.server, n.share, f.root);
  }
  size_t first = 0;
  std::u16string tServer, tShare;
  std::string target;
  if (n.kind == WinName::Unc && !n.parts.empty() && dfsLinkTarget(n.server, n.share, n.parts[0], tServer, tShare)) {
    // The rest of the path lies on the link's target share.  A link whose
    // targets are all out of reach is still its folder in the root.
    DWORD te = shareFolder(tServer, tShare, target);
    if (te && (n.parts.size() > 1 || err)) return te;
    if (!te) {
      f.root = target;
      f.dfsTarget = tServer + u"\\" + tShare;
      f.atDfsLink = n.parts.size() == 1;
      first = 1;
      err = 0;
    }
  }
  if (err) return err;
  f.volRoot = n.root();  // the volume path of a DFS path is its root's
  f.direct = first == 0 && n.kind != WinName::Unc;
  std::string cur = f.root == "/" ? "" : f.root;
  for (size_t i = first; i < n.parts.size(); ++i) {
    bool last = i + 1 == n.parts.size();
    std::string part = toUtf8(n.parts[i]);
    std::string cand = cur + "/" + part;
    struct stat st;
    bool found = lstat(cand.c_str(), &st) == 0;
    if (!found && errno == ENOENT) {
      std::string m = matchEntry(cur.empty() ? "/" : cur, n.parts[i]);
      if (!m.empty()) {
        cand = cur + "/" + m;
        found = lstat(cand.c_str(), &st) == 0;
      }
    }
    if (!found) {
      f.path = cand;
      f.parentExists = last;
      for (size_t k = i + 1; k < n.parts.size(); ++k) f.path += "/" + toUtf8(n.parts[k]);
      return 0;
    }
    // Folders with the mount-point tag carry the sticky bit, so that only
    // they cost a look at their stored record.
    if (S_ISLNK(st.st_mode)) f.direct = false;
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && (!last || followLast)) {
      MountTarget t;
      DWORD e = mountTarget(cand, depth, t);
      if (e == 0) {
        f.direct = false;
        cand = t.folder;
        if (!t.vol.empty()) f.vol = t.vol;
        std::u16string here = n.root();
        for (size_t k = 0; k <= i; ++k) here += n.parts[k] + u"\\";
        if (t.volumeRoot) f.volRoot = here;
        f.atMountPoint = last && t.volumeRoot;
      } else if (e != ERROR_NOT_A_REPARSE_POINT) {
        return e;
      }
    }
    if (!last && (stat(cand.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      f.path = cand;
      for (size_t k = i + 1; k < n.parts.size(); ++k) f.path += "/" + toUtf8(n.parts[k]);
      f.parentIsFile = i + 2 == n.parts.size();
      return 0;
    }
    cur = cand;
  }
  f.path = cur.empty() ? "/" : cur;
  f.parentExists = true;
  if (stat(f.path.c_str(), &f.st) == 0) {
    f.exists = true;
  } else {
    // A dangling link: the name is there, what it names is not.
    struct stat st;
    f.exists = lstat(f.path.c_str(), &st) == 0;
    f.st = st;
  }
  if (n.hasStream && f.exists && !n.stream.empty()) {
    std::string id;
    storeIdOf(f.path, false, id);
    f.streamPath = id.empty() ? std::string() : streamFileOf(id, n.stream, &f.streamExists);
  }
  return 0;
}
}  // namespace

// ---- the lookup cache ----
// Names of existing objects on drives and volumes, as found last, instead
// of a look at every part.  The drive links and the volume table are
// checked at most every 50 ms (changes made by this process drop the cache
// at once).  A change made behind the layer's back (by another process)
// must show at once: an answer whose folders are watched (inotify, every
// folder from "/" down to the object's) is dropped by the events they
// report, which the kernel queues within the changing call, and the queue
// is read before each hit; any other answer (hard links, links or mount
// points on the way, no watch to be had, a lost event) is checked by a
// stat of its Linux path.
namespace {
// Kept listings of watched folders follow the folder's name events
// (below, with the listings).
bool missTracked(const std::string& dir, std::u16string_view name, int wd, unsigned serial);
bool missTold(const std::string& dir, std::u16string_view name, int wd, unsigned serial);
void trackNames(const std::string& dir, int wd, unsigned serial, const std::string& disk, bool made);
void untrackListings();

struct CacheEntry {
  Found f;
  unsigned names;  // gNames when checked
  bool watched;    // the events of its folders tell its changes
  bool stale = false;  // the name still holds, the times and size are to be read again
  bool indexed = false;  // in gCache's indexes (else waiting to join them)
};
std::mutex gCacheM;
// The answers by key, with two indexes kept beside them: by Linux path
// (sorted, so that what lies below a folder is one range) and by inode, so
// that an event costs a look at the answers it touches and not at all.
class AnswerCache {
 public:
  using Map = std::unordered_map<std::u16string, CacheEntry>;
  using iterator = Map::iterator;
  using Item = Map::value_type;
  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  size_t size() const { return map_.size(); }
  iterator find(const std::u16string& k) { return map_.find(k); }
  // Moves on whenever an answer leaves: until then a pointer to one holds.
  unsigned long long epoch() const { return epoch_; }
  void clear() {
    ++epoch_;
    // The nodes are kept for the answers that follow (a walk fills the
    // cache over and over): their texts keep their room.
    while (!map_.empty() && spare_.size() < kSpare) spare_.push_back(map_.extract(map_.begin()));
    map_.clear();
    byPath_.clear();
    byIno_.clear();
    pending_.clear();
  }
  iterator erase(iterator it) {
    ++epoch_;
    unindex(&*it);
    return map_.erase(it);
  }
  void erase(const std::u16string& k) {
    auto it = map_.find(k);
    if (it != map_.end()) erase(it);
  }
  // New answers join the indexes when an event first needs them: a walk
  // that meets no events pays nothing for them.
  void put(std::u16string&& k, CacheEntry&& e) {
    // One look for the key: a new one takes both over, a known one only the
    // answer.
    auto [it, fresh] = map_.try_emplace(std::move(k), std::move(e));
    if (!fresh) {
      unindex(&*it);
      it->second = std::move(e);
    }
    it->second.indexed = false;
    pending_.push_back(&*it);
  }
  // The same from copies, into a kept node when there is one.
  void putCopy(const std::u16string& k, const Found& f, unsigned names, bool watched) {
    if (spare_.empty()) {
      put(std::u16string(k), CacheEntry{f, names, watched});
      return;
    }
    Map::node_type nh = std::move(spare_.back());
    spare_.pop_back();
    nh.key().assign(k);
    CacheEntry& e = nh.mapped();
    e.f = f;
    e.names = names;
    e.watched = watched;
    e.stale = false;
    auto r = map_.insert(std::move(nh));
    if (!r.inserted) {
      unindex(&*r.position);
      r.position->second.f = f;
      r.position->second.names = names;
      r.position->second.watched = watched;
      r.position->second.stale = false;
      spare_.push_back(std::move(r.node));
    }
    r.position->second.indexed = false;
    pending_.push_back(&*r.position);
  }
  // A new stat of an answer's object (its inode may be another now).
  void restat(iterator it, const struct stat& st) { restat(&*it, st); }
  void restat(Item* it, const struct stat& st) {
    const bool indexed = it->second.indexed && it->second.f.exists;
    if (indexed) eraseFrom(byIno_, inoKey(it->second.f.st), &*it);
    it->second.f.st = st;
    if (indexed) byIno_.emplace(inoKey(st), &*it);
  }
  // The answers whose path is `p`, or lies below it (`below`), or both.
  std::vector<Item*> at(const std::string& p, bool self, bool below) {
    std::vector<Item*> r;
    if (self && !below) {
      // One path: the answers still waiting are looked through instead of
      // indexed (a walk's own reads of its folders tell of them one by one).
      for (auto [a, b] = byPath_.equal_range(std::string_view(p)); a != b; ++a) r.push_back(a->second);
      for (Item* i : pending_)
        if (samePath(i->second.f.path, p)) r.push_back(i);
      return r;
    }
    flush();
    if (self)
      for (auto [a, b] = byPath_.equal_range(std::string_view(p)); a != b; ++a) r.push_back(a->second);
    if (below) {
      const std::string from = p == "/" ? p : p + "/";
      std::string to = from;
      to.back() = '/' + 1;
      for (auto a = byPath_.lower_bound(std::string_view(from)), b = byPath_.lower_bound(std::string_view(to)); a != b;
           ++a)
        r.push_back(a->second);
    }
    return r;
  }
  std::vector<Item*> withInode(dev_t dev, ino_t ino) {
    flush();
    std::vector<Item*> r;
    for (auto [a, b] = byIno_.equal_range(std::pair<dev_t, ino_t>(dev, ino)); a != b; ++a) r.push_back(a->second);
    return r;
  }
  void erase(const std::vector<Item*>& items) {
    for (Item* i : items) erase(i->first);
  }

 private:
  struct InoHash {
    size_t operator()(const std::pair<dev_t, ino_t>& k) const {
      return std::hash<unsigned long long>()((unsigned long long)k.second * 0x9E3779B97F4A7C15ull ^ k.first);
    }
  };
  static std::pair<dev_t, ino_t> inoKey(const struct stat& st) { return {st.st_dev, st.st_ino}; }
  // Paths in one folder share their start (and often their length):
  // compared from the end, most differ within a few bytes.
  static bool samePath(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = a.size(); i-- > 0;)
      if (a[i] != b[i]) return false;
    return true;
  }
  template <class M, class K>
  static void eraseFrom(M& m, const K& k, Item* i) {
    for (auto [a, b] = m.equal_range(k); a != b; ++a)
      if (a->second == i) {
        m.erase(a);
        return;
      }
  }
  void flush() {
    for (Item* i : pending_) {
      byPath_.emplace(std::string_view(i->second.f.path), i);
      if (i->second.f.exists) byIno_.emplace(inoKey(i->second.f.st), i);
      i->second.indexed = true;
    }
    pending_.clear();
  }
  void unindex(Item* i) {
    if (!i->second.indexed) {
      auto at = std::find(pending_.begin(), pending_.end(), i);
      if (at != pending_.end()) {
        *at = pending_.back();
        pending_.pop_back();
      }
      return;
    }
    eraseFrom(byPath_, std::string_view(i->second.f.path), i);
    if (i->second.f.exists) eraseFrom(byIno_, inoKey(i->second.f.st), i);
  }
  Map map_;
  unsigned long long epoch_ = 0;
  std::multimap<std::string_view, Item*> byPath_;  // views of the entries' own paths
  std::unordered_multimap<std::pair<dev_t, ino_t>, Item*, InoHash> byIno_;
  std::vector<Item*> pending_;  // in the map, not yet in the indexes
  static constexpr size_t kSpare = 512;
  std::vector<Map::node_type> spare_;  // out of the map, for putCopy
};
AnswerCache gCache;
std::atomic<unsigned> gCacheGen{0};
std::atomic<unsigned> gNames{0};
std::atomic<unsigned> gFromDisk{0};
unsigned gCacheSeen = 0;
struct timespec gCacheChecked {};
struct timespec gDevMtime {}, gVolMtime {};
constexpr size_t kCacheMax = 512;

// The watches, all with gCacheM held.  Folders within a root report every
// change of their entries; those above a root only what moves the way to it.
// A read moves the access time, which answers carry.
constexpr uint32_t kInnerMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ATTRIB | IN_MODIFY | IN_ACCESS | IN_ONLYDIR | IN_MASK_ADD;
constexpr uint32_t kOuterMask = IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
constexpr size_t kMaxWatches = 4096;
struct Watch {
  std::string dir;
  bool inner = false;
  unsigned names = 0;             // name events read (inner watches)
  std::vector<std::string> kids;  // above a root: the names on the way to one
};
int gIn = -1;
bool gInFailed = false;               // no instance to be had (tried again every 50 ms)
std::atomic<bool> gInStale{false};    // in a forked child: the instance is the parent's
std::unordered_map<int, Watch> gWatches;
std::map<std::string, int> gWatchOf;
unsigned gWatchGen = 0;               // moves on when a watch goes
std::atomic<unsigned> gEvents{0};     // events read so far
std::string gLastParent, gLastRoot;   // the folder whose way was watched last
unsigned gLastGen = ~0u;
const int gForkHook = (pthread_atfork(nullptr, nullptr, [] { gInStale = true; }), 0);

// Every answer goes back to being checked by a stat.
void unwatchLocked() {
  if (gIn >= 0) close(gIn);
  gIn = -1;
  gWatches.clear();
  gWatchOf.clear();
  ++gWatchGen;
  untrackListings();
  // A miss holds only while its folder is watched.
  for (auto it = gCache.begin(); it != gCache.end();) {
    it->second.watched = false;
    it = it->second.f.exists ? std::next(it) : gCache.erase(it);
  }
}

bool inotifyLocked() {
  if (gInStale.exchange(false)) {
    // The parent's answers and instance are not this process's to use.
    if (gIn >= 0) close(gIn);
    gIn = -1;
    gWatches.clear();
    gWatchOf.clear();
    ++gWatchGen;
    gCache.clear();
    untrackListings();
  }
  if (hostFaultHit("inotify")) {
    unwatchLocked();
    return false;
  }
  if (gIn >= 0) return true;
  if (gInFailed) return false;
  gIn = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  gInFailed = gIn < 0;
  return gIn >= 0;
}

void dropWatchesUnder(const std::string& at) {
  auto drop = [](std::map<std::string, int>::iterator it) {
    inotify_rm_watch(gIn, it->second);
    gWatches.erase(it->second);
    ++gWatchGen;
    return gWatchOf.erase(it);
  };
  auto self = gWatchOf.find(at);
  if (self != gWatchOf.end()) drop(self);
  std::string from = at == "/" ? at : at + "/", to = from;
  to.back() = '/' + 1;
  for (auto it = gWatchOf.lower_bound(from); it != gWatchOf.end() && it->first < to;) it = drop(it);
}

void dropEntriesUnder(const std::string& at) { gCache.erase(gCache.at(at, true, true)); }

// The name of `p` right below folder `dir` (p lies below it).
std::string_view partBelow(const std::string& p, const std::string& dir) {
  size_t from = dir == "/" ? 1 : dir.size() + 1, to = p.find('/', from);
  return std::string_view(p).substr(from, to == std::string::npos ? std::string::npos : to - from);
}

bool ascii(std::string_view s) {
  for (char c : s)
    if ((unsigned char)c >= 0x80) return false;
  return true;
}

// Two on-disk names that a lookup takes for the same name.
bool sameNameNoCase(std::string_view a, std::string_view b, const std::u16string& bWide) {
  if (ascii(a) && ascii(b)) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (upcase((unsigned char)a[i]) != upcase((unsigned char)b[i])) return false;
    return true;
  }
  return sameNoCase(fromUtf8(a), bWide);
}

// The name looked at last for the events of one read, and what it was.
std::string gBatchAt;
struct stat gBatchSt;
bool gBatchFound = false;
int gBatchErr = 0;
// The name a name event of this read took every answer at and below, and
// its watch: what the name's object-only events that follow in the read
// would do (with the read's look still the name's) is done.
std::string gBatchGone;
int gBatchGoneWd = -1;

void eventLocked(const struct inotify_event& ev) {
  gEvents++;
  if (ev.mask & IN_Q_OVERFLOW) {
    // Events were lost: nothing watched can be trusted.
    for (auto it = gCache.begin(); it != gCache.end();) it = it->second.watched ? gCache.erase(it) : std::next(it);
    untrackListings();
    return;
  }
  auto it = gWatches.find(ev.wd);
  if (it == gWatches.end()) return;
  const std::string dir = it->second.dir;
  if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
    dropEntriesUnder(dir);
    dropWatchesUnder(dir);
    return;
  }
  const bool names = (ev.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0;
  // Nothing is added while the queue is read: a write or attribute change
  // right after the name was made (a file being written) finds nothing left.
  if (!names && ev.len && ev.wd == gBatchGoneWd && it->second.inner && !gBatchAt.empty() &&
      !(ev.mask & ~(uint32_t)(IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_ISDIR)) && gBatchAt == gBatchGone) {
    const size_t len = strnlen(ev.name, ev.len);
    const size_t base = dir == "/" ? 1 : dir.size() + 1;
    if (gBatchGone.size() == base + len && gBatchGone.compare(base, len, ev.name, len) == 0) return;
  }
  const std::string name = ev.len ? std::string(ev.name) : std::string();
  if (name.empty()) return;
  const std::string at = (dir == "/" ? std::string() : dir) + "/" + name;
  if (!it->second.inner) {
    auto& kids = it->second.kids;
    if (std::find(kids.begin(), kids.end(), name) == kids.end()) return;
    dropEntriesUnder(at);
    dropWatchesUnder(at);
    return;
  }
  const bool made = (ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
  if (names) trackNames(dir, ev.wd, ++it->second.names, name, made);
  // A read or a write changes the object only, and so does a new mode,
  // owner or attribute of a file; a folder's may also bar the way below it.
  const uint32_t objectOnly = IN_ACCESS | IN_MODIFY | IN_ISDIR | ((ev.mask & IN_ISDIR) ? 0u : (uint32_t)IN_ATTRIB);
  const bool below = (ev.mask & ~objectOnly) != 0;
  // A name made or gone in a folder moves only its times and size: the way
  // to it still stands.
  if (names)
    for (auto* e : gCache.at(dir, true, false))
      if (e->second.f.exists) e->second.stale = true;
  const struct stat* known = nullptr;  // the name's object, as its watched answer holds it
  struct stat knownSt;
  std::vector<AnswerCache::Item*> gone;
  for (auto* e : gCache.at(at, true, below)) {
    CacheEntry& c = e->second;
    const bool here = c.f.path == at;
    if (here && c.watched && c.f.exists && !known) {
      knownSt = c.f.st;
      known = &knownSt;
    }
    // A read or write of an object moves its times and size only; a miss
    // of that very name no longer holds.
    if (here && !below && c.f.exists)
      c.stale = true;
    else
      gone.push_back(e);
  }
  gCache.erase(gone);
  if (made) {
    // A new name that differs only in case now wins over the one found, and
    // over a miss.
    const std::u16string wname = fromUtf8(name);
    gone.clear();
    std::string_view last;
    bool lastSame = false;
    for (auto* e : gCache.at(dir, false, true)) {
      std::string_view part = partBelow(e->second.f.path, dir);
      if (part != last || last.data() == nullptr) {
        last = part;
        lastSame = sameNameNoCase(part, name, wname);
      }
      if (lastSame) gone.push_back(e);
    }
    gCache.erase(gone);
  }
  if (names) {
    dropWatchesUnder(at);
    gBatchGone = at;
    gBatchGoneWd = ev.wd;
  }
  // A hard link made to a file found under another name, or a change
  // through one: that name's answer goes too.
  // A name already watched is the object its answer holds (a new object
  // under it would have been told first): no look at it.
  struct stat st;
  if (known && !made) {
    if (!S_ISREG(known->st_mode)) return;
    gone.clear();
    for (auto* e : gCache.withInode(known->st_dev, known->st_ino))
      if (e->second.f.path != at) gone.push_back(e);
    gCache.erase(gone);
    return;
  }
  if (!(ev.mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_MODIFY)) || (ev.mask & IN_ISDIR)) return;
  // A look taken after the events were read shows what they did: the name's
  // next events in the same read need no look of their own.
  if (at != gBatchAt) {
    gBatchAt = at;
    gBatchFound = lstat(at.c_str(), &gBatchSt) == 0;
    gBatchErr = gBatchFound ? 0 : errno;
  }
  st = gBatchSt;
  if (gBatchFound && S_ISREG(st.st_mode) && st.st_nlink > 1) gCache.erase(gCache.withInode(st.st_dev, st.st_ino));
}

// One lookup reads the queue once: what it would find later in the same
// call is as concurrent with the call as what it found first.  The look
// that events of the name took serves the lookup as well.
struct ScopeState {
  int depth = 0;
  bool drained = false;
  std::string lookAt;  // "" none
  struct stat lookSt;
  int lookErr = 0;     // 0: found
};
thread_local ScopeState tScope;
struct LookupScope {
  LookupScope() {
    if (tScope.depth++ == 0) {
      tScope.drained = false;
      tScope.lookAt.clear();
    }
  }
  ~LookupScope() { --tScope.depth; }
  LookupScope(const LookupScope&) = delete;
  LookupScope& operator=(const LookupScope&) = delete;
};
}  // namespace

CallScope::CallScope() {
  if (tScope.depth++ == 0) {
    tScope.drained = false;
    tScope.lookAt.clear();
  }
}
CallScope::~CallScope() { --tScope.depth; }

namespace {

bool drainNow();
// Reads what the watches reported: false when nothing is watched.
bool drainLocked() {
  if (!inotifyLocked()) return false;
  if (tScope.depth && tScope.drained) return true;
  gBatchAt.clear();
  gBatchGoneWd = -1;
  const bool r = drainNow();
  if (tScope.depth && r) {
    tScope.drained = true;
    if (!gBatchAt.empty()) {
      tScope.lookAt = gBatchAt;
      tScope.lookSt = gBatchSt;
      tScope.lookErr = gBatchFound ? 0 : gBatchErr;
    }
  }
  return r;
}

std::atomic<bool> gChangesQueued{false};

bool drainNow() {
  int queued = 0;
  // Asking for the length is cheaper than a read that finds none, dearer
  // than none when events are there.
  if (!gChangesQueued.exchange(false, std::memory_order_relaxed) && ioctl(gIn, FIONREAD, &queued) == 0 &&
      queued == 0)
    return true;
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = read(gIn, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      unwatchLocked();
      return false;
    }
    if (n <= 0) return true;
    gBatchAt.clear();
    gBatchGoneWd = -1;
    for (ssize_t i = 0; i + (ssize_t)sizeof(struct inotify_event) <= n;) {
      struct inotify_event ev;
      memcpy(&ev, buf + i, sizeof ev);
      if (i + (ssize_t)sizeof ev + (ssize_t)ev.len > n) break;
      struct inotify_event* full = reinterpret_cast<struct inotify_event*>(buf + i);
      eventLocked(*full);
      i += (ssize_t)sizeof ev + (ssize_t)ev.len;
    }
    // A read that left room for another event emptied the queue.
    if ((size_t)n + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof buf) return gIn >= 0;
  }
}

// Whether folder `dir` is watched for its names, with the events read: its
// watch and the count of name events read from it.
bool folderWatch(const std::string& dir, int& wd, unsigned& serial) {
  std::lock_guard<std::mutex> g(gCacheM);
  if (!drainLocked()) return false;
  auto w = gWatchOf.find(dir);
  if (w == gWatchOf.end()) return false;
  const Watch& watch = gWatches[w->second];
  if (!watch.inner) return false;
  wd = w->second;
  serial = watch.names;
  return true;
}

// 1 already watched, 2 a watch was added, 0 none to be had.
int watchLocked(const std::string& dir, bool inner, std::string_view kid) {
  auto at = gWatchOf.find(dir);
  if (at != gWatchOf.end()) {
    Watch& w = gWatches[at->second];
    if (w.inner) return 1;
    if (inner) {
      if (inotify_add_watch(gIn, dir.c_str(), kInnerMask) != at->second) return 0;
      w.inner = true;
      return 2;
    }
    if (std::find(w.kids.begin(), w.kids.end(), kid) == w.kids.end()) w.kids.emplace_back(kid);
    return 1;
  }
  if (gWatches.size() >= kMaxWatches) return 0;
  int wd = inotify_add_watch(gIn, dir.c_str(), inner ? kInnerMask : kOuterMask);
  if (wd < 0) return 0;
  if (gWatches.count(wd)) return 0;  // the same folder by another way: not this one's
  Watch w;
  w.dir = dir;
  w.inner = inner;
  if (!inner) w.kids.emplace_back(kid);
  gWatches.emplace(wd, std::move(w));
  gWatchOf.emplace(dir, wd);
  return 2;
}

// Whether the device's file system tells every change to the watches:
// local ones do; a network one is changed by other hosts unseen.
std::unordered_map<dev_t, bool> gLocalDevs;
bool localDeviceLocked(dev_t dev, const std::string& path) {
  auto it = gLocalDevs.find(dev);
  if (it != gLocalDevs.end()) return it->second;
  struct statfs sf;
  bool local = false;
  if (statfs(path.c_str(), &sf) == 0)
    switch ((unsigned long)sf.f_type) {
      case 0xEF53:      // ext2, ext3, ext4
      case 0x58465342:  // xfs
      case 0x9123683E:  // btrfs
      case 0x01021994:  // tmpfs
      case 0xF2F52010:  // f2fs
      case 0x2FC12FC1:  // zfs
      case 0x794C7630:  // overlay
        local = true;
        break;
      default:
        break;
    }
  gLocalDevs.emplace(dev, local);
  return local;
}

// Whether the answer can be watched, its folders watched from "/" down.
bool watchFoundLocked(const Found& f) {
  if (!f.direct || !f.exists || S_ISLNK(f.st.st_mode)) return false;
  if (!S_ISDIR(f.st.st_mode) && f.st.st_nlink != 1) return false;  // a change by another name shows nowhere here
  const std::string& root = f.root;
  const std::string& p = f.path;
  const size_t base = root == "/" ? 0 : root.size();
  if (root.empty() || root[0] != '/' || p.size() <= base + 1 || p.compare(0, base, root, 0, base) != 0 || p[base] != '/')
    return false;
  const size_t slash = p.rfind('/');
  if (!localDeviceLocked(f.st.st_dev, p)) return false;
  // A walk through many folders starts over rather than run out of watches.
  if (gWatches.size() + 64 >= kMaxWatches) unwatchLocked();
  if (!inotifyLocked()) return false;
  if (!S_ISDIR(f.st.st_mode) && gLastGen == gWatchGen && gLastRoot == root && gLastParent.size() == slash &&
      p.compare(0, slash, gLastParent) == 0)
    return true;
  bool added = false;
  for (size_t at = 0; at < base;) {
    size_t next = root.find('/', at + 1);
    if (next == std::string::npos) next = root.size();
    int r = watchLocked(at == 0 ? std::string("/") : root.substr(0, at), false,
                        std::string_view(root).substr(at + 1, next - at - 1));
    if (!r) return false;
    added = added || r == 2;
    at = next;
  }
  for (size_t at = base; at != std::string::npos && at <= slash; at = p.find('/', at + 1)) {
    int r = watchLocked(at == 0 ? std::string("/") : p.substr(0, at), true, {});
    if (!r) return false;
    added = added || r == 2;
  }
  if (S_ISDIR(f.st.st_mode)) {
    // A folder's own stamp moves with the names made in it.
    int r = watchLocked(p, true, {});
    if (!r) return false;
    added = added || r == 2;
  }
  if (added) {
    // What was found before the watch began must still be so.
    struct stat st;
    if (stat(p.c_str(), &st) != 0 || st.st_dev != f.st.st_dev || st.st_ino != f.st.st_ino ||
        st.st_mode != f.st.st_mode || st.st_nlink != f.st.st_nlink || st.st_size != f.st.st_size ||
        st.st_mtim.tv_sec != f.st.st_mtim.tv_sec || st.st_mtim.tv_nsec != f.st.st_mtim.tv_nsec ||
        st.st_ctim.tv_sec != f.st.st_ctim.tv_sec || st.st_ctim.tv_nsec != f.st.st_ctim.tv_nsec)
      return false;
  }
  gLastParent.assign(p, 0, slash);
  gLastRoot = root;
  gLastGen = gWatchGen;
  return true;
}

std::u16string cacheKey(const WinName& n, bool followLast, const std::u16string* full = nullptr) {
  std::u16string k = full ? *full : n.full();
  k += followLast ? u'\1' : u'\2';
  return k;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// With gCacheM held: drops the cache when the drive links or the volume
// table changed.
void checkCacheLocked() {
  unsigned gen = gCacheGen.load();
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  long long ms = (now.tv_sec - gCacheChecked.tv_sec) * 1000LL + (now.tv_nsec - gCacheChecked.tv_nsec) / 1000000;
  if (gen == gCacheSeen && ms < 50 && ms >= 0) return;
  struct stat a {}, b {};
  stat(devDir().c_str(), &a);
  stat(hostPath("volumes").c_str(), &b);
  if (gen != gCacheSeen || !sameTime(a.st_mtim, gDevMtime) || !sameTime(b.st_mtim, gVolMtime)) gCache.clear();
  gCacheSeen = gen;
  gDevMtime = a.st_mtim;
  gVolMtime = b.st_mtim;
  gCacheChecked = now;
  gInFailed = false;  // an instance may be free again
}

void resetCache() {
  std::lock_guard<std::mutex> g(gCacheM);
  gCache.clear();
  unwatchLocked();
  gInFailed = false;
  gCacheGen++;
  gDrivesMade = false;
}
const int gCacheResetHook = (hostOnReset(&resetCache), 0);

// `events`: gEvents before the object was looked at; events read since
// (by another thread) may have been about it, so it is checked by a stat.
void store(std::u16string&& key, Found&& f, unsigned events) {
  if (gCache.size() >= kCacheMax) gCache.clear();
  bool watched = events == gEvents.load() && watchFoundLocked(f);
  gCache.put(std::move(key), CacheEntry{std::move(f), gNames.load(), watched});
}

// A miss below a folder whose watched answer gave it: `events` and `watches`
// as the folder's answer was taken; any event read since may be the name's.
void storeMiss(std::u16string&& key, Found&& f, unsigned events, unsigned watches) {
  if (events != gEvents.load() || watches != gWatchGen || gIn < 0) return;
  if (gCache.size() >= kCacheMax) gCache.clear();
  gCache.put(std::move(key), CacheEntry{std::move(f), gNames.load(), true});
}
}  // namespace

void dropLookupCache() { gCacheGen++; }
void noteChangesQueued() { gChangesQueued.store(true, std::memory_order_relaxed); }
unsigned lookupsFromDisk() { return gFromDisk.load(); }
void noteNameChange() { gNames++; }

void rememberFound(const WinName& n, const Found& f) {
  if ((n.kind != WinName::Drive && n.kind != WinName::Volume) || n.hasStream || !f.exists) return;
  std::lock_guard<std::mutex> g(gCacheM);
  checkCacheLocked();
  store(cacheKey(n, false), Found(f), gEvents.load() - 1);
}

unsigned watchEvents() { return gEvents.load(); }

void rememberFoundAs(const std::u16string& full, const Found& f, unsigned events) {
  if (!f.exists) return;
  thread_local std::u16string key;
  key.assign(full);
  key += u'\2';
  std::lock_guard<std::mutex> g(gCacheM);
  checkCacheLocked();
  if (gCache.size() >= kCacheMax) gCache.clear();
  const bool watched = events == gEvents.load() && watchFoundLocked(f);
  gCache.putCopy(key, f, gNames.load(), watched);
}

namespace {
// A sticky folder found without following is no answer for a lookup that
// follows mount points.
bool wrongForFollow(const Found& f, bool followLast, const std::u16string& key) {
  return S_ISDIR(f.st.st_mode) && (f.st.st_mode & S_ISVTX) && followLast && !f.atMountPoint && key.back() == u'\2';
}

// From the answer of the name's folder, when its way is watched and still
// stands: one look at the last part instead of a walk from the root.
// `events`, `watches`: gEvents and gWatchGen as the parent was taken.
bool fromParent(const WinName& n, const std::u16string& key, Found& f, unsigned& events, unsigned& watches) {
  if (n.parts.size() < 2 || n.trailingSep) return false;
  const std::u16string& last = n.parts.back();
  if (key.size() < last.size() + 3) return false;
  const size_t cut = key.size() - 1 - last.size();
  if (key[cut - 1] != u'\\' || key.compare(cut, last.size(), last) != 0) return false;
  Found p;
  int wd = -1;
  unsigned serial = 0;
  {
    std::lock_guard<std::mutex> g(gCacheM);
    if (!drainLocked()) return false;
    std::u16string pk = key.substr(0, cut - 1);
    pk += u'\1';
    auto it = gCache.find(pk);
    if (it == gCache.end()) {
      pk.back() = u'\2';
      it = gCache.find(pk);
      // Not followed: a mount point's own folder, not what lies in it.
      if (it != gCache.end() && (it->second.f.st.st_mode & S_ISVTX)) return false;
    }
    if (it == gCache.end() || !it->second.watched || !it->second.f.direct || !S_ISDIR(it->second.f.st.st_mode))
      return false;
    p = it->second.f;
    events = gEvents.load();
    watches = gWatchGen;
    auto w = gWatchOf.find(p.path);
    if (w != gWatchOf.end() && gWatches[w->second].inner) {
      wd = w->second;
      serial = gWatches[wd].names;
    }
  }
  std::string cand = p.path + "/" + toUtf8(last);
  f = Found();
  struct stat st;
  bool there, told = false;
  if (tScope.depth && cand == tScope.lookAt) {
    there = tScope.lookErr == 0;
    st = tScope.lookSt;
    errno = tScope.lookErr;
  } else if (wd >= 0 && missTold(p.path, last, wd, serial)) {
    // The folder's listing, kept by its watch, has every name: no look.
    there = false;
    told = true;
  } else {
    there = lstat(cand.c_str(), &st) == 0;
  }
  if (there) {
    // Links, and folders that may be mount points, take the long way.
    if (!S_ISREG(st.st_mode) && !(S_ISDIR(st.st_mode) && !(st.st_mode & S_ISVTX))) return false;
    f.exists = true;
    f.st = st;
  } else {
    if (!told && errno != ENOENT) return false;
    if (!told && (wd >= 0 ? !missTracked(p.path, last, wd, serial) : !matchEntry(p.path, last).empty())) return false;
    f.exists = false;
  }
  f.root = std::move(p.root);
  f.path = std::move(cand);
  f.parentExists = true;
  f.vol = std::move(p.vol);
  f.volRoot = std::move(p.volRoot);
  f.direct = true;
  return true;
}

// `full`: n.full(), when the caller has it (taken over).
DWORD findCached(const WinName& n, Found& f, bool followLast, bool checkedByOpen = false,
                 std::u16string* full = nullptr, bool folderWay = false) {
  LookupScope scope;
  bool cacheable = (n.kind == WinName::Drive || n.kind == WinName::Volume) && !n.hasStream;
  std::u16string key;
  if (cacheable) {
    if (full) {
      key = std::move(*full);
      key += followLast ? u'\1' : u'\2';
    } else {
      key = cacheKey(n, followLast);
    }
    std::unique_lock<std::mutex> g(gCacheM);
    checkCacheLocked();
    auto find = [&]() {
      auto it = gCache.find(key);
      if (it == gCache.end()) {
        // What is no mount point reads the same either way; so does a miss.
        // The other key is this one with its mark turned (and back when it
        // is not taken).
        const char16_t mark = key.back();
        key.back() = mark == u'\1' ? u'\2' : u'\1';
        it = gCache.find(key);
        if (it != gCache.end() && it->second.f.exists &&
            (!followLast || (S_ISDIR(it->second.f.st.st_mode) && (it->second.f.st.st_mode & S_ISVTX))))
          it = gCache.end();
        if (it == gCache.end()) key.back() = mark;
      }
      return it;
    };
    auto it = find();
    if (it != gCache.end() && checkedByOpen && it->second.f.exists && !S_ISDIR(it->second.f.st.st_mode)) {
      f = it->second.f;
      f.unchecked = true;
      return 0;
    }
    if (it != gCache.end() && it->second.watched) {
      // Only events (or a new instance) change the cache while draining.
      const unsigned seen = gEvents.load();
      const size_t held = gCache.size();
      bool watching = drainLocked();
      if (seen != gEvents.load() || held != gCache.size()) it = find();
      // A folder's answer goes stale only by its times and size: a change of
      // its mode, owner or record drops it.
      if (it != gCache.end() && watching && it->second.watched &&
          (!it->second.stale || (folderWay && S_ISDIR(it->second.f.st.st_mode)))) {
        if (!wrongForFollow(it->second.f, followLast, key)) {
          f = it->second.f;
          return 0;
        }
        gCache.erase(it);
        it = gCache.end();
      }
    }
    if (it != gCache.end() && !it->second.f.exists) {
      // A miss no watch stands for any more: looked for afresh.
      gCache.erase(it);
      it = gCache.end();
    }
    if (it != gCache.end()) {
      f = it->second.f;
      const unsigned seen = gEvents.load();
      g.unlock();
      if (stat(f.path.c_str(), &f.st) == 0 && !wrongForFollow(f, followLast, key)) {
        g.lock();
        auto again = gCache.find(key);
        if (again != gCache.end()) {
          gCache.restat(again, f.st);
          again->second.names = gNames.load();
          if (seen == gEvents.load()) again->second.stale = false;
          // A file that gained a name may change by it unseen: checked by a
          // stat from now on.
          if (!S_ISDIR(f.st.st_mode) && f.st.st_nlink != 1) again->second.watched = false;
        }
        return 0;
      }
      g.lock();
      gCache.erase(key);
    }
  }
  unsigned names = gNames.load(), events = gEvents.load(), watches = 0;
  if (cacheable) gFromDisk.fetch_add(1, std::memory_order_relaxed);
  const bool viaParent = cacheable && fromParent(n, key, f, events, watches);
  DWORD e = viaParent ? 0 : findAt(n, f, followLast, 0);
  // Links that dangle, and mount points passed into, are looked up afresh.
  if (e == 0 && cacheable && f.exists && !f.atMountPoint && !S_ISLNK(f.st.st_mode)) {
    std::lock_guard<std::mutex> g(gCacheM);
    if (names == gNames.load()) store(cacheKey(n, followLast), Found(f), events);
  } else if (viaParent && !f.exists) {
    // A miss in a watched folder holds until a name is made there.
    std::lock_guard<std::mutex> g(gCacheM);
    if (names == gNames.load()) storeMiss(cacheKey(n, followLast), Found(f), events, watches);
  }
  return e;
}
}  // namespace

DWORD findName(const WinName& n, Found& f, bool followLast, bool folderWay) {
  return findCached(n, f, followLast, false, nullptr, folderWay);
}

namespace {
// The answer the name a memo holds led to last on this thread, with the
// cache's epoch then: the calls that follow by that name (a listing's
// entry is asked for several times) find it again without a key.
struct LastHit {
  const ParseMemo* m = nullptr;
  unsigned long long gen = 0, epoch = 0;
  AnswerCache::Item* item = nullptr;
  bool followed = false;  // the answer that follows the last part
};
thread_local LastHit tLastHit;

// With gCacheM held: the answer for m's name, or null.  Following the last
// part, the following answer when there is one, else the plain one (what
// is no mount point reads the same either way: findCached's rule).
AnswerCache::Item* answerOf(const ParseMemo* m, bool followLast = false) {
  LastHit& h = tLastHit;
  if (h.m == m && h.gen == m->gen && h.epoch == gCache.epoch() && (followLast || !h.followed)) return h.item;
  thread_local std::u16string key;
  key.assign(m->full);
  key += followLast ? u'\1' : u'\2';
  auto it = gCache.find(key);
  if (it == gCache.end() && followLast) {
    key.back() = u'\2';
    it = gCache.find(key);
  }
  if (it == gCache.end()) return nullptr;
  h = LastHit{m, m->gen, gCache.epoch(), &*it, key.back() == u'\1'};
  return &*it;
}
}  // namespace

bool lookupHit(std::u16string_view in, std::string& path, struct stat& st, DWORD& err) {
  if (!memoable(in)) return false;
  const unsigned flags = memoFlags(in, 0);
  const ParseMemo* m = memoOf(in, flags);
  if (!m) {
    // Parsed into the memo once; the name's calls that follow find it there.
    thread_local WinName scratch;
    parseMemo(in, scratch, flags, nullptr);
    m = memoOf(in, flags);
  }
  if (!m || m->err || m->full.empty() || m->full.size() >= MAX_PATH || m->n.hasStream) return false;
  std::unique_lock<std::mutex> g(gCacheM);
  checkCacheLocked();
  AnswerCache::Item* it = answerOf(m);
  if (!it) return false;
  if (!it->second.watched || !drainLocked()) {
    // findCached's check of an answer no watch stands for: a stat of its
    // path, without rebuilding the name or copying the answer.
    if (!it->second.f.exists) return false;
    path.assign(it->second.f.path);
    const unsigned seen = gEvents.load();
    g.unlock();
    if (stat(path.c_str(), &st) != 0) return false;
    g.lock();
    it = answerOf(m);
    if (it && it->second.f.exists && it->second.f.path == path) {
      gCache.restat(it, st);
      it->second.names = gNames.load();
      if (seen == gEvents.load()) it->second.stale = false;
      if (!S_ISDIR(st.st_mode) && st.st_nlink != 1) it->second.watched = false;
    }
    err = 0;
    return true;
  }
  it = answerOf(m);  // the same one unless the events took answers away
  if (!it || !it->second.watched || it->second.stale) return false;
  const Found& f = it->second.f;
  if (!f.exists) {
    err = missingError(f);
    return true;
  }
  path.assign(f.path);
  st = f.st;
  err = 0;
  return true;
}

bool lookupOpenHit(std::u16string_view in, bool followLast, Found& f) {
  if (!memoable(in)) return false;
  const ParseMemo* m = memoOf(in, memoFlags(in, kStream));
  if (!m || m->err || m->full.empty() || m->n.kind != WinName::Drive || m->n.hasStream || m->n.trailingSep) return false;
  if (m->n.prefixed ? checkLength(in, m->n) != 0 : m->full.size() >= MAX_PATH) return false;
  std::lock_guard<std::mutex> g(gCacheM);
  checkCacheLocked();
  // A folder never comes back here, so the plain answer serves a following
  // open too.
  const AnswerCache::Item* it = answerOf(m, followLast);
  if (!it) return false;
  const Found& c = it->second.f;
  if (!c.exists || S_ISDIR(c.st.st_mode) || c.vol.empty() || !c.dfsTarget.empty()) return false;
  f.path.assign(c.path);
  f.st = c.st;
  f.vol.assign(c.vol);
  f.exists = f.parentExists = true;
  f.unchecked = true;
  return true;
}

DWORD lookup(std::u16string_view in, WinName& n, Found& f, unsigned flags, bool createDir, bool followLast) {
  std::u16string full;
  const bool folderWay = (flags & kFolderWay) != 0;
  flags &= ~(unsigned)kFolderWay;
  if (DWORD e = parseMemo(in, n, flags, &full)) return e;
  if (n.prefixed || n.kind == WinName::Device) {
    if (DWORD e = checkLength(in, n, createDir)) return e;
    return findCached(n, f, followLast, (flags & kCheckedByOpen) != 0, nullptr, folderWay);
  }
  // checkLength's rule, with the full name kept for the cache's key.
  if (full.empty()) {
    full = n.full();
    full.reserve(full.size() + 1);
  }
  if (createDir && full.size() > MAX_PATH - 12) return ERROR_FILENAME_EXCED_RANGE;
  if (full.size() >= MAX_PATH) return ERROR_PATH_NOT_FOUND;
  return findCached(n, f, followLast, (flags & kCheckedByOpen) != 0, &full, folderWay);
}

// ------------------------------------------------------ folder listings --

namespace {
// A folder's listing with the folder's stamp when read.  It stands for the
// folder while the stamp is unchanged and was older than the time stamps'
// granularity when read (a change in the same clock tick would not move
// it), or while it only differs by names this process made itself.
struct Listing {
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime, ctime;
  bool trusted;      // complete for as long as the stamp stays
  bool shortsStale;  // names added since the short names were made
  // Read while the folder was watched: complete while every name event of
  // watch `wd` after the `serial`th has been applied to it.
  int wd = -1;
  unsigned serial = 0;
  std::vector<DirEntry> entries;
};
std::mutex gListM;  // guards the listings and their entries
std::vector<std::pair<std::string, std::unique_ptr<Listing>>> gLists;  // most recent last

void makeShortNames(std::vector<DirEntry>& v) {
  // Most folders hold 8.3 names only: nothing to make.
  std::vector<bool> valid(v.size());
  bool anyLong = false;
  for (size_t i = 0; i < v.size(); ++i) {
    valid[i] = is83(v[i].name);
    anyLong = anyLong || !valid[i];
  }
  if (!anyLong) return;
  std::vector<std::u16string> taken;
  for (size_t i = 0; i < v.size(); ++i)
    if (valid[i]) taken.push_back(v[i].up);
  // A listing comes sorted by these very names.
  if (!std::is_sorted(taken.begin(), taken.end())) std::sort(taken.begin(), taken.end());
  auto isTaken = [&](const std::u16string& s) { return std::binary_search(taken.begin(), taken.end(), s); };
  std::map<std::u16string, int> next;
  for (size_t i = 0; i < v.size(); ++i) {
    if (valid[i]) continue;
    DirEntry& e = v[i];
    std::u16string base, ext;
    size_t dot = e.name.rfind(u'.');
    std::u16string_view b = e.name, x;
    if (dot != std::u16string::npos && dot > 0) {
      b = std::u16string_view(e.name).substr(0, dot);
      x = std::u16string_view(e.name).substr(dot + 1);
    }
    auto clean = [](std::u16string_view s, size_t max) {
      std::u16string r;
      for (char16_t c : s) {
        if (r.size() >= max) break;
        if (c == ' ' || c == '.') continue;
        if (c >= 0x80 || c == '+' || c == ',' || c == ';' || c == '=' || c == '[' || c == ']')
          r += u'_';
        else
          r += upcase(c);
      }
      return r;
    };
    base = clean(b, 6);
    ext = clean(x, 3);
    if (base.empty()) base = u"_";
    std::u16string stem = base + u"." + ext;
    int k = next.count(stem) ? next[stem] : 1;
    for (;; ++k) {
      std::u16string num = u"~" + fromUtf8(std::to_string(k));
      std::u16string cand = base.substr(0, std::min(base.size(), 8 - num.size())) + num;
      if (!ext.empty()) cand += u"." + ext;
      if (!isTaken(cand)) {
        e.shortName = cand;
        taken.insert(std::upper_bound(taken.begin(), taken.end(), cand), cand);
        break;
      }
    }
    next[stem] = k + 1;
  }
}

DWORD readFolder(const std::string& dir, std::vector<DirEntry>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return errno == ENOTDIR ? ERROR_DIRECTORY : orva::k::errnoToWin32(errno);
  out.clear();
  while (struct dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    DirEntry de;
    de.disk = e->d_name;
    de.name = fromUtf8(de.disk);
    de.up = upper(de.name);
    out.push_back(std::move(de));
  }
  closedir(d);
  // Sorted through an index, the entries moved once: by the upper-cased
  // names, then the disk names.  All-ASCII upper-cased names compare as
  // their bytes do, which the disk name's bytes then stand for.
  std::vector<uint32_t> order(out.size());
  std::vector<std::string> keys(out.size());
  bool ascii = true;
  for (size_t i = 0; i < out.size() && ascii; ++i) {
    order[i] = (uint32_t)i;
    const std::u16string& up = out[i].up;
    keys[i].resize(up.size());
    for (size_t j = 0; j < up.size(); ++j) {
      if (up[j] >= 0x80) {
        ascii = false;
        break;
      }
      keys[i][j] = (char)up[j];
    }
  }
  if (ascii) {
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      const int c = keys[a].compare(keys[b]);
      return c != 0 ? c < 0 : out[a].disk < out[b].disk;
    });
  } else {
    for (size_t i = 0; i < out.size(); ++i) order[i] = (uint32_t)i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      const int c = out[a].up.compare(out[b].up);
      return c != 0 ? c < 0 : out[a].disk < out[b].disk;
    });
  }
  std::vector<DirEntry> sorted;
  sorted.reserve(out.size());
  for (uint32_t i : order) sorted.push_back(std::move(out[i]));
  out = std::move(sorted);
  makeShortNames(out);
  return 0;
}

bool sameStamp(const Listing& l, const struct stat& st) {
  return l.dev == st.st_dev && l.ino == st.st_ino && l.size == st.st_size && l.mtime.tv_sec == st.st_mtim.tv_sec &&
         l.mtime.tv_nsec == st.st_mtim.tv_nsec && l.ctime.tv_sec == st.st_ctim.tv_sec &&
         l.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

void setStamp(Listing& l, const struct stat& st) {
  l.dev = st.st_dev;
  l.ino = st.st_ino;
  l.size = st.st_size;
  l.mtime = st.st_mtim;
  l.ctime = st.st_ctim;
}

// Whether a stamp read now is older than what one clock tick of the file
// system's time stamps could hide.
bool settled(const struct stat& st) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Whole-second stamps are taken for a file system that keeps no finer.
  long long gran = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0 ? 2000000000LL : 20000000LL;
  auto ns = [](const struct timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; };
  long long n = ns(now) - gran;
  return ns(st.st_mtim) < n && ns(st.st_ctim) < n;
}

Listing* keptLocked(const std::string& dir) {
  for (auto& [p, l] : gLists)
    if (p == dir) return l.get();
  return nullptr;
}

void keepLocked(const std::string& dir, std::unique_ptr<Listing> l) {
  gLists.erase(std::remove_if(gLists.begin(), gLists.end(), [&](auto& x) { return x.first == dir; }), gLists.end());
  gLists.emplace_back(dir, std::move(l));
  if (gLists.size() > 32) gLists.erase(gLists.begin());
}

void shortsLocked(Listing& l) {
  if (!l.shortsStale) return;
  for (auto& e : l.entries) e.shortName.clear();
  makeShortNames(l.entries);
  l.shortsStale = false;
}

// With gListM held: the folder's listing, read again unless the kept one
// stands for the folder.
Listing* listingLocked(const std::string& dir, bool fresh, DWORD* err) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    if (err) *err = orva::k::errnoToWin32(errno);
    return nullptr;
  }
  Listing* old = keptLocked(dir);
  if (!fresh && old && old->trusted && sameStamp(*old, st)) return old;
  auto l = std::make_unique<Listing>();
  setStamp(*l, st);
  l->trusted = settled(st);
  l->shortsStale = false;
  DWORD e = readFolder(dir, l->entries);
  if (e) {
    if (err) *err = e;
    return nullptr;
  }
  // Read now, it holds every name event the kept one followed.
  if (old && old->wd >= 0 && old->dev == st.st_dev && old->ino == st.st_ino) {
    l->wd = old->wd;
    l->serial = old->serial;
  }
  Listing* r = l.get();
  keepLocked(dir, std::move(l));
  return r;
}

bool entryLess(const DirEntry& a, const DirEntry& b) { return a.up != b.up ? a.up < b.up : a.disk < b.disk; }

const DirEntry* findIn(Listing& l, std::u16string_view name) {
  std::u16string up = upper(name);
  auto it = std::lower_bound(l.entries.begin(), l.entries.end(), up,
                             [](const DirEntry& e, const std::u16string& u) { return e.up < u; });
  if (it != l.entries.end() && it->up == up) return &*it;
  if (maybeShort(up)) {
    shortsLocked(l);
    for (auto& e : l.entries)
      if (!e.shortName.empty() && e.shortName == up) return &e;
  }
  return nullptr;
}

bool missTold(const std::string& dir, std::u16string_view name, int wd, unsigned serial) {
  std::lock_guard<std::mutex> g(gListM);
  Listing* l = keptLocked(dir);
  return l && l->wd == wd && l->serial == serial && findIn(*l, name) == nullptr;
}

bool missTracked(const std::string& dir, std::u16string_view name, int wd, unsigned serial) {
  std::lock_guard<std::mutex> g(gListM);
  Listing* l = keptLocked(dir);
  if (!l || l->wd != wd || l->serial != serial) {
    // Read after `serial` was taken: events since are applied to it, or
    // leave it untracked when one was read before it was kept.
    l = listingLocked(dir, true, nullptr);
    if (!l) return false;
    l->wd = wd;
    l->serial = serial;
  }
  return findIn(*l, name) == nullptr;
}

void trackNames(const std::string& dir, int wd, unsigned serial, const std::string& disk, bool made) {
  std::lock_guard<std::mutex> g(gListM);
  Listing* l = keptLocked(dir);
  if (!l || l->wd != wd) return;
  if (l->serial + 1 != serial) {
    l->wd = -1;
    return;
  }
  l->serial = serial;
  DirEntry de;
  de.disk = disk;
  de.name = fromUtf8(disk);
  de.up = upper(de.name);
  auto it = std::lower_bound(l->entries.begin(), l->entries.end(), de, entryLess);
  const bool there = it != l->entries.end() && it->disk == disk;
  if (made && !there) {
    l->entries.insert(it, std::move(de));
    l->shortsStale = true;
  } else if (!made && there) {
    l->entries.erase(it);
    l->shortsStale = true;
  }
}

// With gListM held: the kept listing of `dir` when its watch has told every
// name since, else the folder read again unless its stamp stands.
Listing* currentListingLocked(const std::string& dir, bool watched, int wd, unsigned serial) {
  Listing* l = keptLocked(dir);
  if (watched && l && l->wd == wd && l->serial == serial) return l;
  l = listingLocked(dir, false, nullptr);
  if (l && watched) {
    l->wd = wd;
    l->serial = serial;
  }
  return l;
}

void untrackListings() {
  std::lock_guard<std::mutex> g(gListM);
  for (auto& [p, l] : gLists) l->wd = -1;
}
}  // namespace

bool listingCurrent(const std::string& dir) {
  std::lock_guard<std::mutex> g(gListM);
  Listing* l = keptLocked(dir);
  // A listing a watch keeps takes the new name from its event: no stamp
  // needed (its users check the watch's count of names first).
  if (!l || !l->trusted || l->wd >= 0) return false;
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && sameStamp(*l, st);
}

void noteMade(const std::string& dir, const std::string& disk, bool current) {
  std::lock_guard<std::mutex> g(gListM);
  Listing* l = keptLocked(dir);
  if (!l) return;
  struct stat st;
  if (!current || stat(dir.c_str(), &st) != 0) {
    l->trusted = false;
    return;
  }
  DirEntry de;
  de.disk = disk;
  de.name = fromUtf8(disk);
  de.up = upper(de.name);
  auto it = std::lower_bound(l->entries.begin(), l->entries.end(), de, entryLess);
  if (it == l->entries.end() || it->disk != disk) l->entries.insert(it, std::move(de));
  l->shortsStale = true;
  setStamp(*l, st);
}

void noteNewFolder(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return;
  auto l = std::make_unique<Listing>();
  setStamp(*l, st);
  l->trusted = true;
  l->shortsStale = false;
  std::lock_guard<std::mutex> g(gListM);
  keepLocked(dir, std::move(l));
}

DWORD listFolder(const std::string& dir, std::vector<DirEntry>& out) {
  DWORD err = 0;
  std::lock_guard<std::mutex> g(gListM);
  Listing* l = listingLocked(dir, true, &err);
  if (!l) return err;
  out = l->entries;
  return 0;
}

std::string matchEntry(const std::string& dir, std::u16string_view name) {
  std::string disk;
  int wd = -1;
  unsigned serial = 0;
  const bool watched = folderWatch(dir, wd, serial);
  {
    std::lock_guard<std::mutex> g(gListM);
    Listing* l = currentListingLocked(dir, watched, wd, serial);
    if (!l) return {};
    if (const DirEntry* e = findIn(*l, name)) disk = e->disk;
  }
  struct stat st;
  if (!disk.empty() && lstat((dir + "/" + disk).c_str(), &st) == 0) return disk;
  if (disk.empty()) return {};
  // Gone behind the layer's back since the listing: ask the folder itself.
  std::lock_guard<std::mutex> g(gListM);
  Listing* l = listingLocked(dir, true, nullptr);
  const DirEntry* e = l ? findIn(*l, name) : nullptr;
  return e && lstat((dir + "/" + e->disk).c_str(), &st) == 0 ? e->disk : std::string();
}

std::u16string shortNameIn(const std::string& dir, std::u16string_view name) {
  int wd = -1;
  unsigned serial = 0;
  const bool watched = folderWatch(dir, wd, serial);
  std::lock_guard<std::mutex> g(gListM);
  if (Listing* l = currentListingLocked(dir, watched, wd, serial)) {
    shortsLocked(*l);
    for (auto& e : l->entries)
      if (e.name == name) return e.shortName;
  }
  return is83(name) ? std::u16string() : std::u16string(name);
}

bool is83(std::u16string_view n) {
  if (n == u"." || n == u"..") return true;
  if (n.empty() || n.size() > 12) return false;
  size_t dot = n.find(u'.');
  if (dot == 0) return false;
  std::u16string_view base = n.substr(0, dot), ext;
  if (dot != std::u16string_view::npos) {
    ext = n.substr(dot + 1);
    if (ext.empty() || ext.find(u'.') != std::u16string_view::npos) return false;
  }
  if (base.size() > 8 || ext.size() > 3) return false;
  for (char16_t c : n) {
    if (c == '.') continue;
    if (c >= 0x80 || c <= ' ' || c == '+' || c == ',' || c == ';' || c == '=' || c == '[' || c == ']') return false;
  }
  return true;
}

bool hasWild(std::u16string_view s) {
  return s.find_first_of(u"*?<>\"") != std::u16string_view::npos;
}

bool wildMatch(std::u16string_view pattern, std::u16string_view name) {
  enum : char16_t { LIT, STAR, QM, DOT, DSTAR };
  struct Tok {
    char16_t kind, c;
  };
  // The usual pattern of a whole listing matches every name.
  if (pattern == u"*" || pattern == u"*.*") return true;
  std::vector<Tok> p;
  if (pattern == u"*.*") {
    p.push_back({STAR, 0});
  } else {
    for (size_t i = 0; i < pattern.size(); ++i) {
      char16_t c = pattern[i];
      char16_t nx = i + 1 < pattern.size() ? pattern[i + 1] : 0;
      if (c == '?' || c == '>')
        p.push_back({QM, 0});
      else if (c == '"' || (c == '.' && (nx == '?' || nx == '*' || nx == 0)))
        p.push_back({DOT, 0});
      else if (c == '<' || (c == '*' && nx == '.'))
        p.push_back({DSTAR, 0});
      else if (c == '*')
        p.push_back({STAR, 0});
      else
        p.push_back({LIT, upcase(c)});
    }
  }
  std::u16string n = upper(name);
  size_t lastDot = n.rfind(u'.');
  const size_t P = p.size(), N = n.size();
  // memo: 0 unknown, 1 false, 2 true
  std::vector<unsigned char> memo((P + 1) * (N + 1), 0);
  auto rec = [&](auto& self, size_t pi, size_t ni) -> bool {
    unsigned char& m = memo[pi * (N + 1) + ni];
    if (m) return m == 2;
    bool r = false;
    if (pi == P) {
      r = ni == N;
    } else {
      const Tok& t = p[pi];
      switch (t.kind) {
        case LIT:
          r = ni < N && n[ni] == t.c && self(self, pi + 1, ni + 1);
          break;
        case STAR:
          r = self(self, pi + 1, ni) || (ni < N && self(self, pi, ni + 1));
          break;
        case QM:
          r = (ni == N || n[ni] == '.') ? self(self, pi + 1, ni) : self(self, pi + 1, ni + 1);
          break;
        case DOT:
          r = ni < N && n[ni] == '.' ? self(self, pi + 1, ni + 1) : (ni == N && self(self, pi + 1, ni));
          break;
        case DSTAR:
          r = self(self, pi + 1, ni) ||
              (ni < N && (lastDot == std::u16string::npos || ni < lastDot) && self(self, pi, ni + 1));
          break;
      }
    }
    m = r ? 2 : 1;
    return r;
  };
  return rec(rec, 0, 0);
}

}  // namespace orva::fs

using namespace orva::fs;

// ------------------------------------------------------------ host side --

bool hostMapDrive(char letter, const std::string& folder, unsigned type) {
  char l = (char)toupper((unsigned char)letter);
  if (l < 'A' || l > 'Z' || folder.empty() || type < DRIVE_REMOVABLE || type > DRIVE_RAMDISK) return false;
  ensureDrives();
  std::string link = linkName((char16_t)l);
  std::string tmp = link + ".new";
  unlink(tmp.c_str());
  if (symlink(absLinux(folder).c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  editVolume(l, [&](VolProps& v) { v.type = type; });
  dropLookupCache();
  return true;
}

bool hostUnmapDrive(char letter) {
  char l = (char)toupper((unsigned char)letter);
  if (l < 'A' || l > 'Z') return false;
  ensureDrives();
  if (unlink(linkName((char16_t)l).c_str()) != 0) return false;
  std::lock_guard<std::mutex> g(gVolM);
  auto m = loadVolumes();
  m.erase(letterKey((char16_t)l));
  saveVolumes(m);
  dropLookupCache();
  return true;
}

void hostSetDriveType(char letter, unsigned type) {
  editVolume(letter, [&](VolProps& v) { v.type = type; });
}

void hostSetVolume(char letter, const char* label, const DWORD* serial, const char* fs, DWORD flags,
                   DWORD maxComponent) {
  editVolume(letter, [&](VolProps& v) {
    if (maxComponent) v.maxComponent = maxComponent;
    if (label) {
      v.label = label;
      v.hasLabel = true;
    }
    if (serial) {
      v.serial = *serial;
      v.hasSerial = true;
    }
    if (fs) {
      v.fs = fs;
      v.hasFs = true;
    }
    v.flags = flags;
  });
}

void hostSetDiskSpace(char letter, ULONGLONG total, ULONGLONG free) {
  editVolume(letter, [&](VolProps& v) {
    v.total = total;
    v.free = free;
  });
}

std::string hostAddVolume(const std::string& folder, unsigned type, const char* label, const char* fs) {
  std::string abs = absLinux(folder);
  struct stat st;
  if (stat(abs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  std::string guid = newGuid();
  editVolume("{" + guid + "}", [&](VolProps& v) {
    v.type = type;
    v.guid = guid;
    v.folder = abs;
    if (label) {
      v.label = label;
      v.hasLabel = true;
    }
    if (fs) {
      v.fs = fs;
      v.hasFs = true;
    }
  });
  return "\\\\?\\Volume{" + guid + "}\\";
}

bool hostMapShare(const std::string& server, const std::string& share, const std::string& folder,
                  const std::string& remark, unsigned type) {
  if (server.empty() || share.empty() || folder.empty()) return false;
  std::string sdir = uncDir() + "/" + uncKey(server);
  mkdirs(sdir);
  std::string link = sdir + "/" + uncKey(share);
  std::string tmp = link + ".new";
  unlink(tmp.c_str());
  if (symlink(absLinux(folder).c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  noteShare(server, share, absLinux(folder), remark, type);
  return true;
}

bool hostUnmapShare(const std::string& server, const std::string& share) {
  std::string sdir = uncDir() + "/" + uncKey(server);
  if (unlink((sdir + "/" + uncKey(share)).c_str()) != 0) return false;
  forgetShare(server, share);
  rmdir(sdir.c_str());  // the server is gone with its last share
  return true;
}

std::string hostLinuxPath(const std::string& windowsPath) {
  std::u16string w = fromUtf8(windowsPath);
  WinName n;
  Found f;
  if (parseName(w, n) != 0 || findName(n, f) != 0) return {};
  return f.path;
}

std::string hostWindowsPath(const std::string& linuxPath) {
  if (linuxPath.empty()) return {};
  std::string p = absLinux(linuxPath);
  char buf[PATH_MAX];
  if (realpath(p.c_str(), buf)) p = buf;
  ensureDrives();
  std::string best;
  char bestLetter = 0;
  for (char l = 'A'; l <= 'Z'; ++l) {
    std::string t = readLinkAbs(linkName((char16_t)l));
    if (t.empty()) continue;
    if (realpath(t.c_str(), buf)) t = buf;
    bool inside = p == t || t == "/" || (p.size() > t.size() && p.compare(0, t.size(), t) == 0 && p[t.size()] == '/');
    if (inside && (bestLetter == 0 || t.size() > best.size())) {
      best = t;
      bestLetter = l;
    }
  }
  if (!bestLetter) return {};
  std::string rest = p.substr(best == "/" ? 0 : best.size());
  std::string r(1, bestLetter);
  r += ":";
  if (rest.empty()) rest = "/";
  for (char& c : rest)
    if (c == '/') c = '\\';
  return r + rest;
}

// ------------------------------------------------------ Win32 functions --

namespace {
BOOL fail(DWORD e) {
  SetLastError(e);
  return FALSE;
}

// The drive or share root a volume function was given: "C:\" or
// "\\srv\share\" (null: the current directory's).  0 or the error.
DWORD rootOf(const std::u16string* in, WinName& n, bool requireSlash) {
  std::u16string r = in ? *in : std::u16string();
  if (!in) {
    WinName c;
    parseName(currentDirectory(), c);
    r = c.root();
  }
  if (requireSlash && (r.empty() || (r.back() != '\\' && r.back() != '/'))) return ERROR_INVALID_NAME;
  if (DWORD e = parseName(r, n)) return e;
  if (n.kind == WinName::Device) return ERROR_INVALID_NAME;
  return 0;
}

ULONGLONG capped(ULONGLONG v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFull : v; }

struct Space {
  ULONGLONG total, free, avail, cluster;
};
DWORD spaceOf(const std::string& vol, const std::string& path, Space& s) {
  struct statvfs vf;
  if (statvfs(path.c_str(), &vf) != 0) return orva::k::errnoToWin32(errno);
  ULONGLONG frag = vf.f_frsize ? vf.f_frsize : vf.f_bsize;
  s.cluster = frag < 512 ? 512 : frag;
  s.total = (ULONGLONG)vf.f_blocks * frag;
  s.free = (ULONGLONG)vf.f_bfree * frag;
  s.avail = (ULONGLONG)vf.f_bavail * frag;
  if (!vol.empty()) {
    VolProps p = volProps(vol);
    if (p.total || p.free) {
      s.total = p.total;
      s.free = s.avail = std::min(p.free, p.total);
    }
  }
  return 0;
}

std::u16string deviceName(char16_t letter) {
  unsigned t = driveType(letter);
  if (t == DRIVE_NO_ROOT_DIR) return {};
  std::u16string below;
  if (char16_t o = substOf(letter, &below)) return u"\\DosDevices\\" + std::u16string(1, o) + u":" + below;
  std::u16string num = fromUtf8(std::to_string(letter - 'A' + 1));
  switch (t) {
    case DRIVE_CDROM: return u"\\Device\\CdRom" + fromUtf8(std::to_string(letter - 'A'));
    case DRIVE_REMOVABLE: return u"\\Device\\Floppy" + fromUtf8(std::to_string(letter - 'A'));
    case DRIVE_REMOTE: return u"\\Device\\LanmanRedirector\\;" + std::u16string(1, letter) + u":0";
    case DRIVE_RAMDISK: return u"\\Device\\Ramdisk" + num;
    default: return u"\\Device\\HarddiskVolume" + num;
  }
}

DWORD queryDosDevice(const std::u16string* dev, std::u16string& out) {
  out.clear();
  if (!dev) {
    for (char16_t l = 'A'; l <= 'Z'; ++l)
      if (driveType(l) != DRIVE_NO_ROOT_DIR) {
        out += l;
        out += u':';
        out += u'\0';
      }
    out += u'\0';
    return 0;
  }
  if (dev->size() != 2 || (*dev)[1] != ':' || !isAlpha((*dev)[0])) return ERROR_FILE_NOT_FOUND;
  std::u16string d = deviceName(upcase((*dev)[0]));
  if (d.empty()) return ERROR_FILE_NOT_FOUND;
  out = d;
  out += u'\0';
  out += u'\0';
  return 0;
}

bool looksWindows(const std::string& v) {
  return (v.size() >= 3 && isalpha((unsigned char)v[0]) && v[1] == ':' && (v[2] == '\\' || v[2] == '/')) ||
         (v.size() >= 2 && v[0] == '\\' && v[1] == '\\');
}

std::u16string tempPath() {
  for (const char* var : {"TMP", "TEMP"}) {
    const char* v = getenv(var);
    if (v && looksWindows(v)) {
      WinName n;
      if (parseName(fromUtf8(v), n) == 0) {
        std::u16string r = n.full();
        if (r.back() != '\\') r += u'\\';
        return r;
      }
    }
  }
  DWORD e;
  std::string c = driveFolder('C', &e);
  if (!c.empty()) mkdir((c + "/TEMP").c_str(), 0755);
  return u"C:\\TEMP\\";
}

DWORD fullPath(const std::u16string& in, std::u16string& out, size_t* filePart) {
  if (in.empty()) return ERROR_INVALID_NAME;
  if (in.size() >= 4 && in.compare(0, 4, u"\\\\?\\") == 0) {
    out = in;
  } else {
    // Names are only put together here; bad characters are the opener's
    // business.
    WinName n;
    unsigned flags = kLenient | (hasWild(in) ? (unsigned)kWild : 0u);
    if (DWORD e = parseName(in, n, flags)) return e;
    out = n.full();
  }
  size_t p = out.rfind(u'\\');
  *filePart = (out.empty() || out.back() == '\\' || p == std::u16string::npos) ? std::u16string::npos : p + 1;
  return 0;
}

DWORD setCurrent(const std::u16string& in) {
  WinName n;
  Found f;
  if (DWORD e = parseName(in, n)) return e;
  if (n.kind == WinName::Device) return ERROR_DIRECTORY;
  std::u16string full = n.full();
  if (!n.parts.empty() && full.back() == '\\') full.pop_back();
  if (full.size() > MAX_PATH - 2) return ERROR_FILENAME_EXCED_RANGE;
  if (DWORD e = findName(n, f)) return e;
  if (!f.exists) return missingError(f);
  if (!S_ISDIR(f.st.st_mode)) return ERROR_DIRECTORY;
  if (chdir(f.path.c_str()) != 0) return orva::k::errnoToWin32(errno);
  std::lock_guard<std::mutex> g(gCwdM);
  gCwdInit = true;
  if (n.kind == WinName::Drive) gDriveCwd[n.drive] = full;
  gCwd = full;
  return 0;
}
}  // namespace

DWORD GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buf, LPWSTR* filePart) {
  if (DWORD e = hostFaultHit("GetFullPathName")) return SetLastError(e), 0;
  if (!name) return SetLastError(ERROR_INVALID_PARAMETER), 0;
  std::u16string out;
  size_t fp;
  if (DWORD e = fullPath(std::u16string(reinterpret_cast<const char16_t*>(name)), out, &fp)) return SetLastError(e), 0;
  DWORD r = putText(out, buf, size);
  if (filePart && r == out.size()) *filePart = fp == std::u16string::npos ? nullptr : buf + fp;
  return r;
}

DWORD GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buf, LPSTR* filePart) {
  if (DWORD e = hostFaultHit("GetFullPathName")) return SetLastError(e), 0;
  if (!name) return SetLastError(ERROR_INVALID_PARAMETER), 0;
  std::u16string out;
  size_t fp;
  if (DWORD e = fullPath(textIn(name), out, &fp)) return SetLastError(e), 0;
  std::string a = textOut(out);
  DWORD r = putText(a, buf, size);
  if (filePart && r == a.size())
    *filePart = fp == std::u16string::npos ? nullptr : buf + textOut(std::u16string_view(out).substr(0, fp)).size();
  return r;
}

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buf) {
  if (DWORD e = hostFaultHit("GetCurrentDirectory")) return SetLastError(e), 0;
  return putText(currentDirectory(), buf, size);
}

DWORD GetCurrentDirectoryA(DWORD size, LPSTR buf) {
  if (DWORD e = hostFaultHit("GetCurrentDirectory")) return SetLastError(e), 0;
  return putText(textOut(currentDirectory()), buf, size);
}

BOOL SetCurrentDirectoryW(LPCWSTR name) {
  if (DWORD e = hostFaultHit("SetCurrentDirectory")) return fail(e);
  if (!isNt()) return fail(ERROR_CALL_NOT_IMPLEMENTED);
  if (!name) return fail(ERROR_INVALID_PARAMETER);
  DWORD e = setCurrent(reinterpret_cast<const char16_t*>(name));
  return e ? fail(e) : TRUE;
}

BOOL SetCurrentDirectoryA(LPCSTR name) {
  if (DWORD e = hostFaultHit("SetCurrentDirectory")) return fail(e);
  std::u16string w;
  if (DWORD e = nameIn(name, w)) return fail(e);
  DWORD e = setCurrent(w);
  return e ? fail(e) : TRUE;
}

UINT GetDriveTypeW(LPCWSTR root) {
  if (DWORD e = hostFaultHit("GetDriveType")) return SetLastError(e), DRIVE_UNKNOWN;
  std::u16string r;
  if (root) {
    r = reinterpret_cast<const char16_t*>(root);
    if (r.size() == 2 && r[1] == ':') r += u'\\';
  }
  WinName n;
  if (rootOf(root ? &r : nullptr, n, true) != 0) return DRIVE_NO_ROOT_DIR;
  if (n.kind == WinName::Unc) {
    std::string f;
    std::u16string ts, tsh;
    if (n.parts.size() == 1 && dfsLinkTarget(n.server, n.share, n.parts[0], ts, tsh))
      return shareFolder(ts, tsh, f) == 0 ? DRIVE_REMOTE : DRIVE_NO_ROOT_DIR;
    if (!n.parts.empty()) return DRIVE_NO_ROOT_DIR;
    return shareFolder(n.server, n.share, f) == 0 ? DRIVE_REMOTE : DRIVE_NO_ROOT_DIR;
  }
  if (n.kind == WinName::Drive && n.parts.empty()) return driveType(n.drive);
  // A volume name, or a folder holding a volume mount point: the root of
  // the volume mounted there.
  Found f;
  if (findName(n, f, true) != 0 || !f.exists) return DRIVE_NO_ROOT_DIR;
  if (!n.parts.empty() && !f.atMountPoint) return DRIVE_NO_ROOT_DIR;
  return volumeOf(n, f).type;
}

UINT GetDriveTypeA(LPCSTR root) {
  if (!root) return GetDriveTypeW(nullptr);
  std::u16string w = textIn(root);
  return GetDriveTypeW(reinterpret_cast<LPCWSTR>(w.c_str()));
}

DWORD GetLogicalDrives() {
  if (DWORD e = hostFaultHit("GetLogicalDrives")) return SetLastError(e), 0;
  DWORD m = 0;
  for (char16_t l = 'A'; l <= 'Z'; ++l)
    if (driveType(l) != DRIVE_NO_ROOT_DIR) m |= 1u << (l - 'A');
  return m;
}

DWORD GetLogicalDriveStringsW(DWORD size, LPWSTR buf) {
  if (DWORD e = hostFaultHit("GetLogicalDriveStrings")) return SetLastError(e), 0;
  std::u16string s;
  DWORD m = GetLogicalDrives();
  for (int i = 0; i < 26; ++i)
    if (m & (1u << i)) {
      s += (char16_t)('A' + i);
      s += u":\\";
      s += u'\0';
    }
  // The closing NUL is the terminator putText adds.
  return putText(s, buf, size);
}

DWORD GetLogicalDriveStringsA(DWORD size, LPSTR buf) {
  if (DWORD e = hostFaultHit("GetLogicalDriveStrings")) return SetLastError(e), 0;
  std::string s;
  DWORD m = GetLogicalDrives();
  for (int i = 0; i < 26; ++i)
    if (m & (1u << i)) {
      s += (char)('A' + i);
      s += ":\\";
      s += '\0';
    }
  return putText(s, buf, size);
}

namespace {
BOOL volumeInformation(const std::u16string* root, std::u16string* label, DWORD labelSize, LPDWORD serial,
                       LPDWORD maxComp, LPDWORD flags, std::u16string* fsName, DWORD fsSize) {
  WinName n;
  if (DWORD e = rootOf(root, n, true)) return fail(e);
  Found f;
  if (DWORD e = findName(n, f, true)) return fail(e);
  if (!n.parts.empty() && !f.atMountPoint && !f.atDfsLink) {
    if (!f.exists) return fail(missingError(f));
    return fail(S_ISDIR(f.st.st_mode) ? ERROR_DIR_NOT_ROOT : ERROR_DIRECTORY);
  }
  Volume v = volumeOf(n, f);
  if (label) {
    if (labelSize && labelSize <= v.label.size()) return fail(ERROR_BAD_LENGTH);
    *label = v.label;
  }
  if (fsName) {
    if (fsSize && fsSize <= v.fileSystem.size()) return fail(ERROR_BAD_LENGTH);
    *fsName = v.fileSystem;
  }
  if (serial) *serial = v.serial;
  if (maxComp) *maxComp = v.maxComponent;
  if (flags) *flags = v.flags;
  return TRUE;
}
}  // namespace

BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR volumeName, DWORD volumeNameSize, LPDWORD serial, LPDWORD maxComp,
                           LPDWORD fsFlags, LPWSTR fsName, DWORD fsNameSize) {
  if (DWORD e = hostFaultHit("GetVolumeInformation")) return fail(e);
  if (!isNt()) return fail(ERROR_CALL_NOT_IMPLEMENTED);
  std::u16string r = root ? std::u16string(reinterpret_cast<const char16_t*>(root)) : std::u16string();
  std::u16string label, fs;
  if (!volumeInformation(root ? &r : nullptr, volumeName ? &label : nullptr, volumeNameSize, serial, maxComp, fsFlags,
                         fsName ? &fs : nullptr, fsNameSize))
    return FALSE;
  if (volumeName && volumeNameSize) putText(label, volumeName, volumeNameSize);
  if (fsName && fsNameSize) putText(fs, fsName, fsNameSize);
  return TRUE;
}

BOOL GetVolumeInformationA(LPCSTR root, LPSTR volumeName, DWORD volumeNameSize, LPDWORD serial, LPDWORD maxComp,
                           LPDWORD fsFlags, LPSTR fsName, DWORD fsNameSize) {
  if (DWORD e = hostFaultHit("GetVolumeInformation")) return fail(e);
  std::u16string r = root ? textIn(root) : std::u16string();
  std::u16string label, fs;
  if (!volumeInformation(root ? &r : nullptr, volumeName ? &label : nullptr, 0, serial, maxComp, fsFlags,
                         fsName ? &fs : nullptr, 0))
    return FALSE;
  std::string la = textOut(label), fa = textOut(fs);
  if (volumeName && volumeNameSize && volumeNameSize <= la.size()) return fail(ERROR_BAD_LENGTH);
  if (fsName && fsNameSize && fsNameSize <= fa.size()) return fail(ERROR_BAD_LENGTH);
  if (volumeName && volumeNameSize) putText(la, volumeName, volumeNameSize);
  if (fsName && fsNameSize) putText(fa, fsName, fsNameSize);
  return TRUE;
}

namespace {
BOOL diskFree(const std::u16string* root, LPDWORD spc, LPDWORD bps, LPDWORD freeC, LPDWORD totalC) {
  WinName n;
  if (DWORD e = rootOf(root, n, true)) return fail(e);
  Found f;
  if (DWORD e = findName(n, f, true)) return fail(e);
  // Windows NT 4.0 asks for a root; later ones take any folder.
  if (!n.parts.empty() && !f.atMountPoint && !f.atDfsLink && (GetVersion() & 0xFF) < 5) return fail(ERROR_DIR_NOT_ROOT);
  if (!f.exists) return fail(missingError(f));
  Space s;
  if (DWORD e = spaceOf(f.vol, f.path, s)) return fail(e);
  if (bps) *bps = 512;
  if (spc) *spc = (DWORD)(s.cluster / 512);
  if (freeC) *freeC = (DWORD)capped(s.avail / s.cluster);
  if (totalC) *totalC = (DWORD)capped(s.total / s.cluster);
  return TRUE;
}

BOOL diskFreeEx(const std::u16string* dir, PULARGE_INTEGER caller, PULARGE_INTEGER total, PULARGE_INTEGER free) {
  WinName n;
  std::u16string d = dir ? *dir : std::u16string();
  if (dir && !d.empty() && d.back() != '\\' && d.back() != '/') d += u'\\';
  if (DWORD e = rootOf(dir ? &d : nullptr, n, false)) return fail(e);
  Found f;
  if (DWORD e = findName(n, f, true)) return fail(e);
  if (!f.exists) return fail(missingError(f));
  if (!S_ISDIR(f.st.st_mode)) return fail(ERROR_DIRECTORY);
  Space s;
  if (DWORD e = spaceOf(f.vol, f.path, s)) return fail(e);
  if (caller) caller->QuadPart = s.avail;
  if (total) total->QuadPart = s.total;
  if (free) free->QuadPart = s.free;
  return TRUE;
}
}  // namespace

BOOL GetDiskFreeSpaceW(LPCWSTR root, LPDWORD spc, LPDWORD bps, LPDWORD freeC, LPDWORD totalC) {
  if (DWORD e = hostFaultHit("GetDiskFreeSpace")) return fail(e);
  if (!isNt()) return fail(ERROR_CALL_NOT_IMPLEMENTED);
  std::u16string r = root ? std::u16string(reinterpret_cast<const char16_t*>(root)) : std::u16string();
  return diskFree(root ? &r : nullptr, spc, bps, freeC, totalC);
}

BOOL GetDiskFreeSpaceA(LPCSTR root, LPDWORD spc, LPDWORD bps, LPDWORD freeC, LPDWORD totalC) {
  if (DWORD e = hostFaultHit("GetDiskFreeSpace")) return fail(e);
  std::u16string r = root ? textIn(root) : std::u16string();
  return diskFree(root ? &r : nullptr, spc, bps, freeC, totalC);
}

BOOL GetDiskFreeSpaceExW(LPCWSTR dir, PULARGE_INTEGER caller, PULARGE_INTEGER total, PULARGE_INTEGER free) {
  if (DWORD e = hostFaultHit("GetDiskFreeSpaceEx")) return fail(e);
  if (!isNt()) return fail(ERROR_CALL_NOT_IMPLEMENTED);
  std::u16string d = dir ? std::u16string(reinterpret_cast<const char16_t*>(dir)) : std::u16string();
  return diskFreeEx(dir ? &d : nullptr, caller, total, free);
}

BOOL GetDiskFreeSpaceExA(LPCSTR dir, PULARGE_INTEGER caller, PULARGE_INTEGER total, PULARGE_INTEGER free) {
  if (DWORD e = hostFaultHit("GetDiskFreeSpaceEx")) return fail(e);
  std::u16string d = dir ? textIn(dir) : std::u16string();
  return diskFreeEx(dir ? &d : nullptr, caller, total, free);
}

DWORD QueryDosDeviceW(LPCWSTR device, LPWSTR buf, DWORD size) {
  if (DWORD e = hostFaultHit("QueryDosDevice")) return SetLastError(e), 0;
  if (!isNt()) return SetLastError(ERROR_CALL_NOT_IMPLEMENTED), 0;
  std::u16string d = device ? std::u16string(reinterpret_cast<const char16_t*>(device)) : std::u16string();
  std::u16string out;
  if (DWORD e = queryDosDevice(device ? &d : nullptr, out)) return SetLastError(e), 0;
  if (!buf || size < out.size()) return SetLastError(ERROR_INSUFFICIENT_BUFFER), 0;
  std::copy(out.begin(), out.end(), reinterpret_cast<char16_t*>(buf));
  return (DWORD)out.size();
}

DWORD QueryDosDeviceA(LPCSTR device, LPSTR buf, DWORD size) {
  if (DWORD e = hostFaultHit("QueryDosDevice")) return SetLastError(e), 0;
  std::u16string d = device ? textIn(device) : std::u16string();
  std::u16string out;
  if (DWORD e = queryDosDevice(device ? &d : nullptr, out)) return SetLastError(e), 0;
  std::string a;
  // Each name converts on its own; the NULs stay.
  size_t i = 0;
  while (i < out.size()) {
    size_t j = out.find(u'\0', i);
    a += textOut(std::u16string_view(out).substr(i, j - i));
    a += '\0';
    i = j + 1;
  }
  if (!buf || size < a.size()) return SetLastError(ERROR_INSUFFICIENT_BUFFER), 0;
  memcpy(buf, a.data(), a.size());
  return (DWORD)a.size();
}

DWORD GetTempPathW(DWORD size, LPWSTR buf) {
  if (DWORD e = hostFaultHit("GetTempPath")) return SetLastError(e), 0;
  if (!isNt()) return SetLastError(ERROR_CALL_NOT_IMPLEMENTED), 0;
  return putText(tempPath(), buf, size);
}

DWORD GetTempPathA(DWORD size, LPSTR buf) {
  if (DWORD e = hostFaultHit("GetTempPath")) return SetLastError(e), 0;
  return putText(textOut(tempPath()), buf, size);
}

void SetFileApisToOEM() { gOemApis = true; }
void SetFileApisToANSI() { gOemApis = false; }
BOOL AreFileApisANSI() { return gOemApis.load() ? FALSE : TRUE; }

UINT SetErrorMode(UINT mode) { return gErrorMode.exchange(mode); }

// ------------------------------------------------------------ SearchPath --

namespace {
bool isFile(const std::u16string& name) {
  WinName n;
  Found f;
  return lookup(name, n, f) == 0 && n.kind != WinName::Device && f.exists && !S_ISDIR(f.st.st_mode);
}

std::vector<std::u16string> searchFolders() {
  std::vector<std::u16string> v;
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    std::string exe(buf, (size_t)n);
    std::string w = hostWindowsPath(parentOf(exe));
    if (!w.empty()) v.push_back(fromUtf8(w));
  }
  v.push_back(currentDirectory());
  char sys[MAX_PATH];
  if (UINT k = GetSystemDirectoryA(sys, sizeof sys); k && k < sizeof sys) v.push_back(textIn(sys));
  if (UINT k = GetWindowsDirectoryA(sys, sizeof sys); k && k < sizeof sys) v.push_back(textIn(sys));
  if (const char* p = getenv("PATH")) {
    std::string all(p);
    size_t i = 0;
    while (i <= all.size()) {
      size_t j = all.find(';', i);
      if (j == std::string::npos) j = all.size();
      std::string d = all.substr(i, j - i);
      if (looksWindows(d)) v.push_back(fromUtf8(d));
      i = j + 1;
    }
  }
  return v;
}
}  // namespace

DWORD SearchPathA(LPCSTR path, LPCSTR fileName, LPCSTR extension, DWORD size, LPSTR buffer, LPSTR* filePart) {
  if (DWORD e = hostFaultHit("SearchPath")) return SetLastError(e), 0;
  if (!fileName || !*fileName) return SetLastError(ERROR_INVALID_PARAMETER), 0;
  std::u16string name = textIn(fileName);
  size_t lastSep = name.find_last_of(u"\\/:");
  std::u16string leaf = lastSep == std::u16string::npos ? name : name.substr(lastSep + 1);
  if (extension && *extension && leaf.find(u'.') == std::u16string::npos) name += textIn(extension);
  std::u16string found;
  if (lastSep != std::u16string::npos) {
    if (isFile(name)) found = name;
  } else {
    std::vector<std::u16string> dirs;
    if (path) {
      std::u16string all = textIn(path);
      size_t i = 0;
      while (i <= all.size()) {
        size_t j = all.find(u';', i);
        if (j == std::u16string::npos) j = all.size();
        if (j > i) dirs.push_back(all.substr(i, j - i));
        i = j + 1;
      }
    } else {
      dirs = searchFolders();
    }
    for (auto& d : dirs) {
      std::u16string cand = d;
      if (!cand.empty() && cand.back() != '\\' && cand.back() != '/') cand += u'\\';
      cand += name;
      if (isFile(cand)) {
        found = cand;
        break;
      }
    }
    char sys[MAX_PATH];
    if (found.empty() && !path && standInLibrary(textOut(name).c_str())) {
      UINT k = GetSystemDirectoryA(sys, sizeof sys);
      if (k && k < sizeof sys) found = textIn(sys) + u"\\" + name;
    }
  }
  if (found.empty()) return SetLastError(ERROR_FILE_NOT_FOUND), 0;
  std::u16string full;
  size_t fp = 0;
  if (DWORD e = fullPath(found, full, &fp)) return SetLastError(e), 0;
  std::string a = textOut(full);
  DWORD r = putText(a, buffer, size);
  if (filePart && r == a.size())
    *filePart = fp == std::u16string::npos ? nullptr : buffer + textOut(std::u16string_view(full).substr(0, fp)).size();
  return r;
}
