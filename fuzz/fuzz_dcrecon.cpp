// A delta file is restored from the server and its instructions copy from
// the base: the rebuild must stay inside the base and the instructions
// whatever the bytes.  The first two bytes give the base's size (a known
// pattern); the rest is the delta file.
#include <cstdint>
#include <cstdlib>
#include <vector>
#include "rsubfile.h"

namespace {
struct Sink {
  uint64_t bytes = 0;
};
int count(void* user, const unsigned char* data, uint32_t length) {
  auto* s = static_cast<Sink*>(user);
  // Touch the first and last byte handed out: a copy from outside the base
  // shows up here under the address sanitizer.
  if (length) {
    volatile unsigned char a = data[0], b = data[length - 1];
    (void)a;
    (void)b;
  }
  s->bytes += length;
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t baseSize = (size_t)data[0] << 4 | (data[1] & 15);
  // The base on the heap, exactly its size, so that a read past it is caught.
  std::vector<unsigned char> base(baseSize);
  for (size_t i = 0; i < baseSize; ++i) base[i] = (unsigned char)(i * 7);
  std::vector<unsigned char> delta(data + 2, data + size);
  Sink sink;
  uint64_t written = 0;
  int rc = dcReconDecode(delta.data(), delta.size(), base.data(), base.size(), count, &sink, &written);
  if (rc != 0 && rc != -1023 && rc != -1045) abort();
  if (written != sink.bytes) abort();
  return 0;
}
