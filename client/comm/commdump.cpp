#include "commdump.h"
#include <algorithm>
#include <cstring>
#include <vector>
#include "trace.h"

namespace {

constexpr int kDumpAll = 192;
constexpr int kDumpPart = 96;
enum : unsigned { MSG_DUMP_FIRST = 20298, MSG_DUMP_LAST = 20299 };

void dump(unsigned headingMsg, const char* headingText, const void* data, int n, const commDumpMask& mask) {
  if (n <= 0 || !commDumpWanted()) return;
  const char* p = static_cast<const char*>(data);
  std::vector<char> shown;
  if (mask.count > 0) {
    shown.assign(p, p + n);
    for (uint32_t i = 0; i < mask.count; ++i) {
      const uint64_t at = mask.spans[i].offset;
      if (at >= (uint64_t)n) continue;
      std::memset(shown.data() + at, COMM_DUMP_MASK,
                  (size_t)std::min<uint64_t>(mask.spans[i].length, (uint64_t)n - at));
    }
    p = shown.data();
  }
  const int flag = TRACE_ON(TR_COMMDETAIL) ? TR_COMMDETAIL : TR_COMMFULL;
  if (headingText)
    TRACE(flag, "%s\n", headingText);
  else
    traceFlagMsg(ORVA_FILE, __LINE__, flag, headingMsg);
  if (flag == TR_COMMDETAIL && n > kDumpAll) {
    traceFlagMsg(ORVA_FILE, __LINE__, flag, MSG_DUMP_FIRST);
    traceDumpBuffer(p, kDumpPart, 3);
    traceFlagMsg(ORVA_FILE, __LINE__, flag, MSG_DUMP_LAST);
    traceDumpBuffer(p + n - kDumpPart, kDumpPart, 3);
  } else {
    traceDumpBuffer(p, n, 3);
  }
}

}  // namespace

bool commDumpWanted() { return TRACE_ON(TR_COMMDETAIL) || TRACE_ON(TR_COMMFULL); }

void commDumpData(unsigned heading, const void* data, int n, const commDumpMask& mask) {
  dump(heading, nullptr, data, n, mask);
}

void commDumpDataText(const char* heading, const void* data, int n, const commDumpMask& mask) {
  dump(0, heading, data, n, mask);
}
