/*
 * Translates a Win32 error in two stages: codes below 485 index a table built at compile time, and
 * higher ones go through a chain of comparisons. One code is then corrected for the running
 * system, and the result decides whether the failure goes to the error log or only to the trace.
 * Nothing is changed at run time but those two outputs.
 */
#include "win32rc.h"
#include "osinfo.h"
#include "trace.h"

namespace {

// Pairs of Win32 code and engine code. Of two entries for one code the later would win, and a code
// of 485 or more would stop the build.
constexpr short kMapped[][2] = {
    {0, 0},     {2, 104},   {3, 104},   {4, 107},   {5, 106},   {6, 110},   {8, 102},   {12, 106},
    {14, 102},  {15, 133},  {18, 104},  {19, 158},  {20, 106},  {21, 162},  {23, 164},  {24, 164},
    {25, 164},  {26, 164},  {27, 164},  {29, 165},  {30, 152},  {32, 933},  {33, 106},  {34, 164},
    {35, 164},  {36, 106},  {38, 164},  {39, 111},  {50, 106},  {53, 210},  {54, 162},  {58, 106},
    {59, 210},  {65, 106},  {67, 264},  {80, 108},  {82, 106},  {83, 164},  {88, 165},  {107, 164},
    {108, 120}, {109, 164}, {110, 108}, {111, 151}, {112, 111}, {113, 107}, {123, 935}, {131, 164},
    {142, 106}, {143, 164}, {145, 164}, {148, 106}, {163, 164}, {167, 164}, {183, 108}, {206, 119},
    {212, 106}, {230, 164}, {231, 164}, {232, 152}, {233, 164}, {234, 119}, {240, 211}, {255, 255},
    {275, 165}, {276, 164}, {277, 164}, {278, 164},
};

constexpr std::array<short, WIN32_RC_MAP_SIZE> buildMap() {
  std::array<short, WIN32_RC_MAP_SIZE> v{};
  // The default goes in first, so a code without an entry gives 131 and not 0, which would read as
  // success.
  for (short& x : v) x = WIN32_RC_DEFAULT;
  for (const auto& m : kMapped) v[m[0]] = m[1];
  return v;
}

// Codes above the table.
int byRange(long c) {
  // Both ends count: in(1200, 1214) and in(1216, 1220) leave out just 1215, which falls through to
  // 131.
  auto in = [c](long lo, long hi) { return c >= lo && c <= hi; };
  if (c == 994 || c == 1224) return 106;
  if (c == 995 || c == 1006 || c == 1111 || c == 1117 || in(1122, 1125) || c == 1127 || c == 1128 || c == 1132 ||
      c == 1392 || c == 1393)
    return 164;
  if (c == 1005 || c == 1112) return 162;
  if (in(1009, 1021) || c == 1369) return 263;
  if (c == 1130) return 102;
  if (in(1200, 1214) || in(1216, 1220) || c == 1222 || c == 2202 || c == 2250 || c == 2401 || c == 2404) return 262;
  if (in(1305, 1308) || c == 1313 || in(1333, 1338) || c == 1343 || c == 1361 || c == 1389) return 260;
  if (c == 1314) return 268;
  if (in(1500, 1503)) return 261;
  return WIN32_RC_DEFAULT;
}

}  // namespace

// constexpr alone would keep the table local to this file; the extern declaration in the header
// makes it visible to others.
constexpr std::array<short, WIN32_RC_MAP_SIZE> win32RcMap = buildMap();

int TransWin32RC(long win32Code, const char* callText) {
  int rc;
  // Negative codes must be caught before the table is indexed.
  if (win32Code < 0)
    rc = WIN32_RC_DEFAULT;
  else if (win32Code < WIN32_RC_MAP_SIZE)
    rc = win32RcMap[win32Code];
  else
    rc = byRange(win32Code);
  // The table is fixed at build time and holds 933 for code 32, so the answer for Windows 95 and
  // 98 is put in here.
  if (win32Code == ERROR_SHARING_VIOLATION && !psIsWinNT()) rc = 106;
  const char* call = callText ? callText : "";
  // 104 stands for codes 2, 3 and 18, ordinary answers when looking for a file, so they stay out
  // of the error log. Code 0 is not exempt and would be logged.
  if (rc != 104) {
    TRACE_LOG_ERROR(TR_GENERAL, "TransWin32RC(): Win32 RC %ld from %s\n", win32Code, call);
    TRACE(TR_FS, "TransWin32RC(): Translated Win32 RC %ld to RC %d\n", win32Code, rc);
    if (win32Code == ERROR_PRIVILEGE_NOT_HELD)
      TRACE_LOG_ERROR(TR_GENERAL, "TransWin32RC(): A Required Privilege/User Right is not held.\n");
  } else {
    TRACE(TR_FS, "TransWin32RC(): Win32 RC %ld from %s\n", win32Code, call);
    TRACE(TR_FS, "TransWin32RC(): Translated Win32 RC %ld to RC %d\n", win32Code, rc);
  }
  return rc;
}
