// Test help for the set-up program's windows: a fresh host, the memory
// manager, the English catalogue, and a resource bundle holding the
// templates and bitmaps the window tests use, loaded as the resource
// handle.  The window layer records what the code showed.
#pragma once
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>
#include "bxmem.h"
#include "hostfixture.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "orva/host.h"
#include "orvawin.h"
#include "cgmsgbox.h"
#include "cgwinutil.h"
#include "win/winui.h"


namespace cgwintest {

// The templates of the window tests.
inline const char* bundleText() {
  return "dialog 3059 size 200 120\n"
         "control 1777 listbox\ncontrol 1778 button\ncontrol 1776 button\ncontrol 1 button\ncontrol 2 button\n"
         "dialog 110\n"
         "control 1208 static\ncontrol 1006 static\ncontrol 1000 edit\ncontrol 1349 static\n"
         "control 1011 edit password\ncontrol 1004 static\ncontrol 1 button\ncontrol 2 button\ncontrol 1840 button\n"
         "dialog 201\n"
         "control 1374 static\ncontrol 1376 static\ncontrol 1375 static\ncontrol 1378 edit password\n"
         "control 1380 static\ncontrol 1379 edit password\ncontrol 1381 static\ncontrol 1383 edit password\n"
         "control 1382 static\ncontrol 1 button\ncontrol 2 button\ncontrol 1834 button\n"
         "dialog 123\n"
         "control 1209 static\ncontrol 1210 static\ncontrol 1302 static\ncontrol 1211 edit password\n"
         "control 1 button\ncontrol 2 button\ncontrol 1842 button\n"
         "dialog 142\n"
         "control 1290 static\ncontrol 1519 static\ncontrol 1289 static\ncontrol 1293 edit password\n"
         "control 1288 static\ncontrol 1294 edit password\ncontrol 1292 static\ncontrol 1291 edit\n"
         "control 1 button\ncontrol 2 button\ncontrol 1841 button\n"
         "dialog 3058\n"
         "control 1759 static\ncontrol 1760 static\ncontrol 1761 static\ncontrol 1762 static\n"
         "control 1763 static\ncontrol 1764 static\ncontrol 1765 static\ncontrol 1766 static\n"
         "control 1767 static\ncontrol 1768 static\ncontrol 1769 static\ncontrol 1770 static\n"
         "control 1771 static\ncontrol 1772 static\ncontrol 1773 static\ncontrol 1774 static\n"
         "control 1775 static\ncontrol 2336 static\ncontrol 2337 static\ncontrol 2338 static\n"
         "control 2339 static\ncontrol 2340 static\ncontrol 1 button\ncontrol 1835 button\n"
         "dialog 3173\n"
         "control 1208 static\ncontrol 2366 static\ncontrol 2364 edit\ncontrol 1018 edit\n"
         "control 2367 static\ncontrol 2365 edit password\ncontrol 1350 static\n"
         "control 1 button\ncontrol 2 button\ncontrol 2368 button\n"
         "dialog 3124 size 100 60\ncontrol 2277 static\ncontrol 2279 radio\ncontrol 2280 radio\n"
         "dialog 3115 size 100 60\ncontrol 2147 static\n"
         "dialog 3112 size 100 60\ncontrol 2240 edit\ncontrol 2241 listbox\ncontrol 2242 static\n"
         "control 2243 button\ncontrol 2244 check\ncontrol 2245 radio\n"
         "dialog 3137 size 100 60\ncontrol 2075 listbox\n"
         "dialog 3129 size 100 60\n";
}

// Hex of bytes, for a bundle's bitmap line.
inline std::string hexOf(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

class WindowTest : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    bxmemInit();
    ASSERT_NE(nlGlobalInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    ASSERT_EQ(NLInit(orva::test::hostCopyRepository(ORVA_BIN_DIR).c_str(), 10, nullptr), 0);
    uiReset();
    // The program's boxes are shown by the window layer, as in cfgwiz.
    cgSetBoxDisplay(cgWindowBoxDisplay);
    loadBundle("");
  }
  void TearDown() override {
    cgSetBoxDisplay(nullptr);
    uiReset();
    if (bundle_) uiFreeBundle(bundle_);
    hostFaultClear();
    nlCloseRepository();
    nlGlobalTerm();
    HostTest::TearDown();
  }
  // The test bundle and extra lines (bitmaps) of a test.
  void loadBundle(const std::string& extra) {
    if (bundle_) uiFreeBundle(bundle_);
    std::string body = std::string(bundleText()) + extra;
    HANDLE f = CreateFileA("C:\\cgwin.res", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(f, body.data(), (DWORD)body.size(), &put, nullptr));
    CloseHandle(f);
    bundle_ = uiLoadBundle("C:\\cgwin.res");
    ASSERT_NE(bundle_, nullptr);
    AfxSetResourceHandle(bundle_);
  }
  static bool recorded(const std::string& line) {
    const auto& r = uiRecord();
    return std::find(r.begin(), r.end(), line) != r.end();
  }
  static size_t countOf(const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : uiRecord())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  // The catalogue text of a message, as the code shows it.
  static std::string msg(unsigned num) {
    char buf[NL_OUTBUF_SIZE];
    nlGetMsg(num, buf);
    return buf;
  }
  // The record's line of a box with that style and text, whatever its
  // caption (the program's default caption is not the window code's).
  static std::string boxLine(unsigned style, const std::string& text) {
    char head[32];
    snprintf(head, sizeof head, "box 0x%X|", style);
    for (const auto& l : uiRecord())
      if (l.rfind(head, 0) == 0 && l.size() >= text.size() + 1 &&
          l.compare(l.size() - text.size() - 1, std::string::npos, "|" + text) == 0)
        return l;
    return "<no box 0x" + std::to_string(style) + " " + text + ">";
  }
  static std::string errorBox(unsigned num) { return boxLine(0x2010, msg(num)); }
  static std::string infoBox(unsigned num) { return boxLine(0x2040, msg(num)); }
  HINSTANCE bundle_ = nullptr;
};

}  // namespace cgwintest
