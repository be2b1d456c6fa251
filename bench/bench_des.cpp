// DES in CBC mode against OpenSSL's on the same 64 MiB: the same key,
// chaining value and plaintext must give the same ciphertext (checked before
// timing).  The two sides alternate over several rounds; the ratio (our time
// / OpenSSL's) is printed per round and as the median of the rounds.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <benchmark/benchmark.h>
#include <openssl/des.h>
#include "ratioreporter.h"
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "bxmem.h"
#include "des.h"

namespace {

constexpr size_t kBytes = size_t(64) << 20;
constexpr int kRounds = 5;
const unsigned char kKey[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
const unsigned char kChain[8] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xAB, 0xCD, 0xEF};

std::vector<unsigned char> gPlain;

void openSslCbc(unsigned char* data, size_t n) {
  DES_cblock key, iv;
  std::memcpy(key, kKey, 8);
  std::memcpy(iv, kChain, 8);
  DES_key_schedule ks;
  DES_set_key_unchecked(&key, &ks);
  DES_ncbc_encrypt(data, data, (long)n, &ks, &iv, DES_ENCRYPT);
}

bool oursCbc(desObj* obj, unsigned char* data, size_t n) {
  unsigned char chain[8];
  std::memcpy(chain, kChain, 8);
  return desCipher(obj, DES_ENCRYPT, kKey, chain, data, n, n) == 0;
}

// Each pass encrypts the whole buffer again, in place, as a caller would.
void BM_OpenSslDesCbc(benchmark::State& state) {
  std::vector<unsigned char> buf(gPlain);
  for (auto _ : state) {
    openSslCbc(buf.data(), buf.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)kBytes);
}

void BM_DesCbc(benchmark::State& state) {
  std::vector<unsigned char> buf(gPlain);
  desObj* obj = new_DesObj();
  for (auto _ : state) {
    if (!oursCbc(obj, buf.data(), buf.size())) {
      state.SkipWithError("desCipher failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  delete_DesObj(obj);
  state.SetBytesProcessed(state.iterations() * (int64_t)kBytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (bxmemInit() != 0) {
    fprintf(stderr, "bxmemInit failed\n");
    return 1;
  }
  gPlain.resize(kBytes);
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < kBytes; i += 8) {
    uint64_t v = rng();
    std::memcpy(&gPlain[i], &v, 8);
  }
  {
    std::vector<unsigned char> a(gPlain), b(gPlain);
    openSslCbc(a.data(), a.size());
    desObj* obj = new_DesObj();
    bool ok = obj && oursCbc(obj, b.data(), b.size());
    delete_DesObj(obj);
    if (!ok || a != b) {
      fprintf(stderr, "bench_des: the ciphertexts of the 64 MiB differ\n");
      return 1;
    }
    fprintf(stderr, "bench_des: 64 MiB, the same ciphertext from both\n");
  }
  for (int r = 1; r <= kRounds; ++r) {
    const std::string round = "/round:" + std::to_string(r);
    benchmark::RegisterBenchmark(("BM_OpenSslDesCbc" + round).c_str(), BM_OpenSslDesCbc)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_DesCbc" + round).c_str(), BM_DesCbc)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  int rc = runWithRatios(argc, argv, {{"BM_DesCbc", "BM_OpenSslDesCbc"}});
  bxmemTerm();
  return rc;
}
