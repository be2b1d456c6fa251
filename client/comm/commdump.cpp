/*
 * Writes the traced dumps and works out which of their bytes to hide. A method gets the spans for
 * a piece of the current write from commPieceSecrets; one that gathers writes in a buffer records
 * them with commHeldSecrets::note and asks mask for them at dump time. Both dump calls end in one
 * routine, which masks a copy.
 */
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
      // Clamped to the data: with n = 100, a span at 90 of length 20 masks 10 bytes.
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
  // COMMDETAIL wins when both flags are on. For 193 bytes the two parts leave out just byte 96.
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

uint32_t commPieceSecrets(const commObj* c, uint32_t from, uint32_t n, vbSpan* out, uint32_t room) {
  uint32_t k = 0;
  for (uint32_t i = 0; c && c->secretSpans && i < c->secretCount; ++i) {
    const uint64_t lo = std::max<uint64_t>(c->secretSpans[i].offset, from);
    const uint64_t hi =
        std::min<uint64_t>((uint64_t)c->secretSpans[i].offset + c->secretSpans[i].length, (uint64_t)from + n);
    if (lo >= hi) continue;
    if (k == room) {
      // Too many spans hide the whole piece rather than leave one showing, so out needs at least
      // one element.
      out[0] = vbSpan{0, n};
      return 1;
    }
    // For the piece from 100 of length 50, a span at 90 of length 20 becomes {0, 10}.
    out[k++] = vbSpan{(uint32_t)(lo - from), (uint32_t)(hi - lo)};
  }
  return k;
}

void commHeldSecrets::note(const commObj* c, uint32_t srcFrom, uint32_t k, uint32_t at) {
  vbSpan piece[kRoom];
  const uint32_t got = commPieceSecrets(c, srcFrom, k, piece, kRoom);
  for (uint32_t i = 0; i < got; ++i) {
    const uint32_t start = at + piece[i].offset;
    if (count < kRoom) {
      spans[count++] = vbSpan{start, piece[i].length};
    } else if (!tail || start < from) {
      // The tail starts at the lowest offset that found no room.
      tail = true;
      from = start;
    }
  }
}

// scratch needs kRoom + 1 elements and must outlive the mask, which points into it.
commDumpMask commHeldSecrets::mask(vbSpan* scratch, uint32_t n) const {
  uint32_t k = 0;
  for (uint32_t i = 0; i < count; ++i) scratch[k++] = spans[i];
  if (tail && from < n) scratch[k++] = vbSpan{from, n - from};
  commDumpMask m;
  m.spans = scratch;
  m.count = k;
  return m;
}
