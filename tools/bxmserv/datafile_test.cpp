// The data writer: bytes and hashes whatever the cut of the writes, failures
// of the writer thread reported to the stream's owner, files of dropped
// streams removed.
#include "datafile.h"
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace bxms {
namespace {

class DataWriterFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bxmserv-datafile-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  size_t temps() const {
    const std::string t = dataTempDir(dir_);
    if (!std::filesystem::exists(t)) return 0;
    return (size_t)std::distance(std::filesystem::directory_iterator(t), std::filesystem::directory_iterator());
  }
  std::string dir_;
};

std::string noise(size_t n, uint64_t seed) {
  std::string b(n, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (char& c : b) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = (char)x;
  }
  return b;
}

std::string hashOf(const std::string& b) {
  Sha256 h;
  h.update(b.data(), b.size());
  return h.hex();
}

std::string fileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Writes b in pieces of `piece` bytes, finishes and checks hash, size and
// (for a file) the bytes; the file is removed after.
void writeAndCheck(const std::string& dir, const std::string& b, size_t piece) {
  DataWriter w;
  std::string why, hash;
  uint64_t size = 0;
  ASSERT_EQ(0, w.open(dir, &why)) << why;
  for (size_t at = 0; at < b.size(); at += piece)
    ASSERT_EQ(0, w.write(b.data() + at, std::min(piece, b.size() - at), &why)) << why;
  ASSERT_EQ(0, w.finish(&hash, &size, &why)) << why;
  EXPECT_EQ(hashOf(b), hash) << b.size() << " in " << piece;
  EXPECT_EQ(b.size(), size);
  EXPECT_EQ(b.size() <= kInlineDataMax, w.inMemory()) << b.size();
  if (w.inMemory()) {
    EXPECT_EQ(b, w.takeBytes());
    return;
  }
  std::string path = w.release();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(b == fileBytes(path)) << b.size() << " in " << piece;
  std::remove(path.c_str());
}

// Sizes around the inline limit and the writer's 128 KiB and 1 MiB buffers,
// each in the server's 32 KiB verbs, in odd pieces and in one write.
TEST_F(DataWriterFiles, BytesAndHashForSizesAroundTheBuffers) {
  const size_t kKi = 1024, kMi = 1024 * 1024;
  const size_t sizes[] = {0,           1,           kInlineDataMax - 1, kInlineDataMax, kInlineDataMax + 1,
                          32 * kKi,    32 * kKi + 1, 128 * kKi - 1,     128 * kKi,      128 * kKi + 1,
                          kMi - 1,     kMi,         kMi + 1,            2 * kMi + 17,   5 * kMi + 3};
  const size_t pieces[] = {32 * kKi, 4093, 1, 0};  // 0: all at once
  for (size_t size : sizes) {
    const std::string b = noise(size, size);
    for (size_t piece : pieces) {
      if (piece == 1 && size > 200 * kKi) continue;  // a byte at a time is slow under the sanitizers
      writeAndCheck(dir_, b, piece ? piece : std::max<size_t>(size, 1));
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_EQ(0u, temps());
}

// Writers on many threads at once, several per thread interleaved: every
// stream keeps its own bytes in order.
TEST_F(DataWriterFiles, ManyWritersAtOnce) {
  constexpr int kThreads = 8, kPerThread = 3;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      std::vector<std::string> data;
      DataWriter w[kPerThread];
      std::string why;
      for (int i = 0; i < kPerThread; ++i) {
        data.push_back(noise((size_t)(300 + 700 * i + 50 * t) * 1024 + (size_t)t, (uint64_t)(t * 10 + i + 1)));
        if (w[i].open(dir_, &why) != 0) failures[t] += why;
      }
      for (size_t at = 0; at < data.back().size(); at += 32 * 1024)
        for (int i = 0; i < kPerThread; ++i)
          if (at < data[i].size() &&
              w[i].write(data[i].data() + at, std::min<size_t>(32 * 1024, data[i].size() - at), &why) != 0)
            failures[t] += why;
      for (int i = 0; i < kPerThread; ++i) {
        std::string hash;
        uint64_t size = 0;
        if (w[i].finish(&hash, &size, &why) != 0) failures[t] += why;
        if (hash != hashOf(data[i]) || size != data[i].size()) failures[t] += " wrong hash or size";
        std::string path = w[i].release();
        if (fileBytes(path) != data[i]) failures[t] += " wrong bytes in " + path;
        std::remove(path.c_str());
      }
    });
  for (std::thread& t : ts) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ("", failures[t]) << "thread " << t;
  EXPECT_EQ(0u, temps());
}

// A writer dropped at any point leaves no file and no thread behind (ASan
// would name a leak or a use after free of the stream).
TEST_F(DataWriterFiles, DroppedWritersRemoveTheirFiles) {
  const std::string b = noise(3u << 20, 7);
  for (size_t upTo : {kInlineDataMax + 1, (size_t)40 * 1024, (size_t)1 << 20, (size_t)3 << 20}) {
    DataWriter w;
    std::string why;
    ASSERT_EQ(0, w.open(dir_, &why));
    for (size_t at = 0; at < upTo; at += 32 * 1024)
      ASSERT_EQ(0, w.write(b.data() + at, std::min<size_t>(32 * 1024, upTo - at), &why)) << why;
  }
  EXPECT_EQ(0u, temps());
  {
    // Reopened in the middle of a stream: the first one's file goes.
    DataWriter w;
    std::string why, hash;
    uint64_t size = 0;
    ASSERT_EQ(0, w.open(dir_, &why));
    ASSERT_EQ(0, w.write(b.data(), 1u << 20, &why));
    ASSERT_EQ(0, w.open(dir_, &why));
    ASSERT_EQ(0, w.write("x", 1, &why));
    ASSERT_EQ(0, w.finish(&hash, &size, &why)) << why;
    EXPECT_EQ(hashOf("x"), hash);
    EXPECT_EQ(0u, temps());
  }
  // Released unfinished: the file holds what was written, the caller's now.
  DataWriter w;
  std::string why;
  ASSERT_EQ(0, w.open(dir_, &why));
  ASSERT_EQ(0, w.write(b.data(), 200 * 1024, &why));
  std::string path = w.release();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(b.substr(0, 200 * 1024) == fileBytes(path));
  EXPECT_EQ(1u, temps());
  std::remove(path.c_str());
}

// A file size limit as a full disk: the stream fails (at a later write or
// at finish, never reported as written) and its file goes with it.
TEST_F(DataWriterFiles, WriteFailureSurfacesByFinish) {
  struct sigaction ign = {}, old = {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(0, sigaction(SIGXFSZ, &ign, &old));
  rlimit was = {};
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &was));
  const std::string b = noise(3u << 20, 9);
  struct Case {
    size_t limit, size;
  } cases[] = {
      {100 * 1024, 3u << 20},      // fails in a buffer the writer thread writes
      {1u << 20, (1u << 20) + 5},  // fails in the tail finish writes
      {20 * 1024, 40 * 1024},      // fails in the first write, with the file made
  };
  for (const Case& c : cases) {
    rlimit lim = was;
    lim.rlim_cur = c.limit;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &lim));
    std::string firstWhy;
    int failedAt = -1;  // the write's number; the count of writes for finish
    {
      DataWriter w;
      std::string why, hash;
      uint64_t size = 0;
      ASSERT_EQ(0, w.open(dir_, &why));
      int k = 0;
      for (size_t at = 0; at < c.size && failedAt < 0; at += 32 * 1024, ++k)
        if (w.write(b.data() + at, std::min<size_t>(32 * 1024, c.size - at), &why) != 0) failedAt = k, firstWhy = why;
      if (failedAt < 0) {
        EXPECT_NE(0, w.finish(&hash, &size, &why)) << c.limit;
        failedAt = k, firstWhy = why;
      }
    }
    setrlimit(RLIMIT_FSIZE, &was);
    EXPECT_NE(std::string::npos, firstWhy.find("cannot write '" + dataTempDir(dir_) + "/")) << firstWhy;
    EXPECT_NE(std::string::npos, firstWhy.find(std::strerror(EFBIG))) << firstWhy;
    EXPECT_GE(failedAt, (int)(c.limit / (32 * 1024)) - 1) << "failed before the limit was reached";
    EXPECT_EQ(0u, temps()) << c.limit;
  }
  ASSERT_EQ(0, sigaction(SIGXFSZ, &old, nullptr));
}

// The temporary file cannot be made (its folder's parent is a file): the stream fails, nothing is left.
TEST_F(DataWriterFiles, CreateFailureSurfacesByFinish) {
  const std::string notDir = dir_ + "/plain";
  { std::ofstream(notDir) << "x"; }
  const std::string b = noise(64 * 1024, 3);
  DataWriter w;
  std::string why, hash;
  uint64_t size = 0;
  ASSERT_EQ(0, w.open(notDir, &why));
  int rc = 0;
  for (size_t at = 0; at < b.size() && rc == 0; at += 32 * 1024) rc = w.write(b.data() + at, 32 * 1024, &why);
  if (rc == 0) rc = w.finish(&hash, &size, &why);
  EXPECT_NE(0, rc);
  EXPECT_NE(std::string::npos, why.find("cannot create '" + notDir + "/tmp/")) << why;
}

}  // namespace
}  // namespace bxms
