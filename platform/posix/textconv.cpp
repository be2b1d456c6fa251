// Text conversions shared by the layer's stores and consoles.
#include <string>
#include "kobject.h"

namespace orva::k {

// Converts strings between UTF-16, the ANSI code page and UTF-8, each time asking for the needed
// length first and then filling a string of that size; ANSI and UTF-8 text meet by way of UTF-16.
std::string utf16ToUtf8(LPCWSTR s, int units) {
  if (!s) return {};
  int m = WideCharToMultiByte(CP_UTF8, 0, s, units, nullptr, 0, nullptr, nullptr);
  if (m <= 0) return {};
  std::string out((size_t)m, '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, units, out.data(), m, nullptr, nullptr);
  // With units at -1 the count m includes the terminating zero: "ab" gives m = 3, and dropping the
  // last byte leaves 2. An explicit count is converted as given.
  if (units < 0 && !out.empty()) out.pop_back();  // the converted terminator
  return out;
}

std::string ansiToUtf8(const char* s) {
  if (!s) return {};
  int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
  if (n <= 0) return {};
  std::u16string w((size_t)n, u'\0');
  MultiByteToWideChar(CP_ACP, 0, s, -1, reinterpret_cast<LPWSTR>(w.data()), n);
  return utf16ToUtf8(reinterpret_cast<LPCWSTR>(w.data()), -1);
}

std::string utf8ToAnsi(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), nullptr, 0);
  std::u16string w((size_t)n, u'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), reinterpret_cast<LPWSTR>(w.data()), n);
  int m = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(w.data()), n, nullptr, 0, nullptr, nullptr);
  std::string out((size_t)m, '\0');
  WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(w.data()), n, out.data(), m, nullptr, nullptr);
  return out;
}

}  // namespace orva::k
