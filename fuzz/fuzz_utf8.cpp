// File names arrive from the server as UTF-8: the decoder must never spell a
// separator or a dot that the bytes do not hold, nor run past its buffers.
#include <cstdint>
#include <cstdlib>
#include <vector>
#include "byteorder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> in(data, data + size);
  std::vector<WCHAR> out(size + 1);
  const unsigned char* src = in.data();
  WCHAR* dst = out.data();
  int rc = psUtf8ToUtf16Conv(&src, in.data() + in.size(), &dst, out.data() + out.size());
  if (rc < 0 || rc > 2) abort();
  for (WCHAR* p = out.data(); p < dst; ++p) {
    if (*p == u'/' || *p == u'\\' || *p == u'.' || *p == 0) {
      bool literal = false;
      for (unsigned char b : in) literal = literal || b == (unsigned char)*p;
      if (!literal) abort();
    }
  }
  // And back: the encoder stays inside a target of four bytes per unit.
  std::vector<unsigned char> back((size_t)(dst - out.data()) * 4 + 1);
  const WCHAR* s2 = out.data();
  unsigned char* d2 = back.data();
  psUtf16ToUtf8Conv(&s2, dst, &d2, back.data() + back.size());
  return 0;
}
