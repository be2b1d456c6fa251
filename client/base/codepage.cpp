// The process code pages and the conversions between the ANSI and OEM
// pages (console output, message repository texts).
#include <atomic>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>
#include "nlsstr.h"
#include "orvawin.h"
#include "trace.h"

namespace {

std::atomic<unsigned> gAnsiCp{0};  // 0 until psInitCodePage
std::atomic<unsigned> gOemCp{0};

// Lead bytes of the ANSI page, rebuilt when the page changes.
std::atomic<unsigned char> gLead[256];
std::atomic<unsigned> gLeadCp{0};
std::mutex gLeadM;

void buildLeadTable(unsigned cp) {
  bool lead[256] = {};
  CPINFO info;
  if (GetCPInfo(cp, &info))
    for (int i = 0; i + 1 < MAX_LEADBYTES && (info.LeadByte[i] || info.LeadByte[i + 1]); i += 2)
      for (int b = info.LeadByte[i]; b <= info.LeadByte[i + 1]; ++b) lead[b] = true;
  for (int b = 0; b < 256; ++b) gLead[b].store(lead[b] ? 1 : 0, std::memory_order_relaxed);
  gLeadCp.store(cp, std::memory_order_release);
}

unsigned repositoryPage(int flag, unsigned dflt) {
  if (TEST_FLAG_ON(flag) && TEST_FLAG_VALUE(flag) != 0) return (unsigned)TEST_FLAG_VALUE(flag);
  return dflt;
}

// Bytes of the character at out[i] on page cp.
size_t charStep(unsigned cp, const char* out, size_t i, size_t n) {
  unsigned char b = (unsigned char)out[i];
  size_t step = 1;
  if (cp == CP_UTF8) step = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  else if (IsDBCSLeadByteEx(cp, b)) step = 2;
  return i + step <= n ? step : n - i;
}

// src from page `from` into dst in page `to`, through UTF-16.  The result
// keeps only the whole characters that fit in strlen(src) bytes, so an
// in-place conversion never runs past its text.  A text the pages cannot
// convert is copied unchanged, and the answer is false.
bool convertThrough(char* dst, const char* src, size_t len, unsigned from, unsigned to) {
  int wn = MultiByteToWideChar(from, 0, src, (int)len, nullptr, 0);
  if (wn > 0) {
    std::vector<WCHAR> wide((size_t)wn);
    wn = MultiByteToWideChar(from, 0, src, (int)len, wide.data(), wn);
    int on = wn > 0 ? WideCharToMultiByte(to, 0, wide.data(), wn, nullptr, 0, nullptr, nullptr) : 0;
    if (on > 0) {
      std::vector<char> out((size_t)on);
      on = WideCharToMultiByte(to, 0, wide.data(), wn, out.data(), on, nullptr, nullptr);
      if (on > 0) {
        size_t keep = 0;
        while (keep < (size_t)on) {
          size_t step = charStep(to, out.data(), keep, (size_t)on);
          if (keep + step > len) break;
          keep += step;
        }
        std::memcpy(dst, out.data(), keep);
        dst[keep] = '\0';
        return true;
      }
    }
  }
  if (dst != src) std::memmove(dst, src, len + 1);
  return false;
}

// Whether every ASCII text comes out of the pages' conversion as it went
// in: found once for a pair by converting all of ASCII.
std::atomic<uint64_t> gAsciiPair{0};  // from << 33 | to << 1 | kept; 0 none yet
bool asciiKept(unsigned from, unsigned to) {
  const uint64_t key = (uint64_t)from << 33 | (uint64_t)to << 1;
  const uint64_t known = gAsciiPair.load(std::memory_order_acquire);
  if (known && (known & ~1ull) == key) return known & 1;
  char all[128], out[128] = {};
  for (int i = 1; i < 128; ++i) all[i - 1] = (char)i;
  all[127] = '\0';
  const bool kept = convertThrough(out, all, 127, from, to) && std::memcmp(out, all, 128) == 0;
  gAsciiPair.store(key | (kept ? 1 : 0), std::memory_order_release);
  return kept;
}

void convertText(char* dst, const char* src, unsigned from, unsigned to) {
  size_t len = std::strlen(src);
  if (from == to || len == 0 || len > INT_MAX / 4) {
    if (dst != src) std::memmove(dst, src, len + 1);
    return;
  }
  // Console lines are mostly plain ASCII: no round through UTF-16 for them.
  if (from <= INT_MAX && to <= INT_MAX) {
    size_t i = 0;
    while (i < len && (unsigned char)src[i] < 0x80) ++i;
    if (i == len && asciiKept(from, to)) {
      if (dst != src) std::memmove(dst, src, len + 1);
      return;
    }
  }
  convertThrough(dst, src, len, from, to);
}

}  // namespace

int psInitCodePage() {
  std::setlocale(LC_ALL, "");
  unsigned ansi = GetACP();
  unsigned oem = GetOEMCP();
  // The console and message texts are made for 850; a different OEM page
  // of a single-byte system would garble them.
  if (oem != ansi && oem != 850) oem = 850;
  gAnsiCp = ansi;
  gOemCp = oem;
  {
    std::lock_guard<std::mutex> g(gLeadM);
    buildLeadTable(ansi);
  }
  return NLS_CP_CLASS_MBCS;
}

unsigned int psGetAnsiCodePage() {
  unsigned cp = gAnsiCp.load(std::memory_order_relaxed);
  return cp ? cp : GetACP();
}

unsigned int psGetOemCodePage() {
  unsigned cp = gOemCp.load(std::memory_order_relaxed);
  return cp ? cp : GetOEMCP();
}

int psIsLeadByte(unsigned char b) {
  unsigned cp = psGetAnsiCodePage();
  if (gLeadCp.load(std::memory_order_acquire) != cp) {
    std::lock_guard<std::mutex> g(gLeadM);
    if (gLeadCp.load(std::memory_order_relaxed) != cp) buildLeadTable(cp);
  }
  return gLead[b].load(std::memory_order_relaxed);
}

char* psReposTextToAnsi(char* text) {
  if (!text) return text;
  unsigned from = repositoryPage(TF_OEMNLSREPOS, psGetOemCodePage());
  unsigned to = repositoryPage(TF_ANSINLSREPOS, psGetAnsiCodePage());
  if (from != to) convertText(text, text, from, to);
  return text;
}

void psOemToAnsi(char* dst, const char* src) {
  if (!dst || !src) return;
  convertText(dst, src, psGetOemCodePage(), psGetAnsiCodePage());
}

void psAnsiToOem(char* dst, const char* src) {
  if (!dst || !src) return;
  convertText(dst, src, psGetAnsiCodePage(), psGetOemCodePage());
}

char* psToOem(char* text) {
  if (text) convertText(text, text, psGetAnsiCodePage(), psGetOemCodePage());
  return text;
}

int psPrintOem(char* text) {
  if (!text) return 0;
  psToOem(text);
  int rc = std::fputs(text, stdout) < 0 ? -1 : 0;
  std::fflush(stdout);
  return rc;
}
