// Compressed object data arrives from the server on restore: the expander
// must stay inside its tables and the caller's buffers whatever the bytes,
// and fed in pieces it must give what it gives fed at once.  The first
// byte chooses the piece sizes; the rest is the stream (behind a valid
// header when the first byte's top bit is set, so the codes get read).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "bxmem.h"
#include "lzw.h"

namespace {

// The bytes the stream expands to, and the result that ended it.
int expand(const std::vector<unsigned char>& s, size_t inPiece, uint32_t outRoom, std::vector<unsigned char>* out) {
  cmLzwObject* e = new_cmLzwExpander();
  if (!e || e->init(e, 12) != 0) abort();
  std::vector<unsigned char> buf(outRoom);
  size_t at = 0, n = inPiece < s.size() ? inPiece : s.size();
  int rc = 0;
  for (int calls = 0; calls < 50000000; ++calls) {
    uint32_t written = 0;
    int status = 0;
    rc = e->process(e, n ? s.data() + at : nullptr, (uint32_t)n, buf.data(), outRoom, &written, &status);
    if (rc != 0) break;
    if (written > outRoom) abort();
    if (status == CM_STATUS_MORE_INPUT) {
      at += n;
      n = inPiece < s.size() - at ? inPiece : s.size() - at;
      continue;
    }
    out->insert(out->end(), buf.begin(), buf.begin() + written);
    if (out->size() > (4u << 20)) break;  // a long run of long strings: enough
  }
  delete_cmLzwObject(e);
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (bxmemInit(), true);
  (void)ready;
  if (size < 1) return 0;
  std::vector<unsigned char> s;
  if (data[0] & 0x80) s = {0xF1, 0xD9, (unsigned char)(0xC0 | (9 + (data[0] & 3)))};
  s.insert(s.end(), data + 1, data + size);
  std::vector<unsigned char> whole, pieces;
  int rcWhole = expand(s, s.size() ? s.size() : 1, 1 << 16, &whole);
  int rcPieces = expand(s, 1 + (data[0] & 7), 1 + ((data[0] >> 3) & 15), &pieces);
  if (rcWhole != rcPieces) abort();
  // What a failing call had written is not handed out, so only streams
  // that end normally must give the same bytes.
  if (rcWhole == 121 && whole.size() <= (4u << 20) && whole != pieces) abort();
  return 0;
}
