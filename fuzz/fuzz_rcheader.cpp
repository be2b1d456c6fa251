// Restored data verbs come from the server: the data stream header reader
// must locate payloads inside their verbs, keep a header split over verbs
// within its nine bytes, and never point past what arrived.  The first
// byte cuts the rest into up to three verbs and picks their codes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "bxmem.h"
#include "lzw.h"
#include "rcdata.h"
#include "rcontext.h"
#include "verbs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (bxmemInit(), true);
  (void)ready;
  if (size < 2) return 0;
  static cmLzwObject* expander = new_cmLzwExpander();
  rmRestoreCtx ctx{};
  restStatusRecord record{};
  ctx.statusRecord = &record;
  ctx.expander = expander;
  rcRecvState st{};
  rcResetRecvState(&ctx, nullptr, &st);
  const uint8_t how = data[0];
  const uint8_t* rest = data + 1;
  size_t left = size - 1;
  static const uint32_t codes[4] = {VB_Data, VB_ExtendedData, RC_VB_NQR_DATA, RC_VB_END_OBJDATA};
  for (int v = 0; v < 3 && left > 0; ++v) {
    size_t n = v == 2 ? left : (size_t)((how >> (v * 3)) & 7) * (left / 8 + 1);
    if (n > left) n = left;
    const uint32_t code = codes[(how >> (6 - v)) & 3];
    // A verb of the payload's bytes behind a proper header, or, with the
    // header's own bytes taken from the input, whatever came.
    std::vector<unsigned char> verb;
    if (code == VB_Data && n + 4 <= 0xFFFF) {
      verb.resize(4 + n);
      vbSetShortHeader(verb.data(), code, (uint32_t)verb.size());
    } else {
      verb.resize(12 + n);
      vbSetExtHeader(verb.data(), code, (uint32_t)verb.size());
    }
    memcpy(verb.data() + verb.size() - n, rest, n);
    rest += n;
    left -= n;
    if (rcSetVerb(&st, verb.data(), (uint32_t)verb.size()) != 0) continue;
    // As a receiver does: the header is read until it is complete.
    if (st.fdbValid) continue;
    encObject* enc = nullptr;
    int rc = trInitDataTransformer(&st, &ctx, &enc);
    if (enc) abort();  // no key object: never an encryption object
    if (st.fdbCount > RC_FDB_KEPT) abort();
    if (st.data) {
      if (st.data < verb.data() || st.data + st.dataLength > verb.data() + verb.size()) {
        abort();
      }
      if (st.prefixLength > st.dataLength && rc == 0 && st.fdbValid) abort();
    }
    if (rc != 0) break;
  }
  rcFreeRecvState(&st);
  return 0;
}
