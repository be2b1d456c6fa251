// Data files made through a session's pipe: spans hashed and written by its
// workers, the last write of a released file finished behind the session.
#include "datafile.h"
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

namespace bxms {
namespace {

std::string pattern(size_t n, uint64_t seed) {
  std::string b(n, '\0');
  uint64_t x = seed | 1;
  for (char& c : b) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = (char)x;
  }
  return b;
}

std::string shaOf(const std::string& b) {
  Sha256 s;
  s.update(b.data(), b.size());
  return s.hex();
}

size_t filesIn(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); ++it)
    n += it->is_regular_file();
  return n;
}

class DataPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bxmserv-datapipe-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// Every mix of write sizes gives the stream's hash, and the installed file
// holds the stream byte for byte: spans are hashed in order and written at
// their places, large writes straight from the caller's buffer.
TEST_F(DataPipeTest, WritesOfEveryMixHashAndInstallExactly) {
  const std::string bytes = pattern(5u << 20, 7);
  const std::vector<std::vector<size_t>> cuts = {
      {32764, 32768, 32768},                    // the client's data verbs
      {kInlineDataMax, 1},                      // one byte past memory
      {7, 1u << 20, 3, 300 * 1024, 1u << 20},   // large writes among small ones
      {(1u << 20) - 5, 10, (1u << 20) - 5},     // around a span's end
      {5u << 20},                               // one write
  };
  DataPipe pipe(dir_);
  for (const auto& cut : cuts) {
    size_t total = 0;
    std::vector<size_t> sizes;
    for (size_t n : cut) sizes.push_back(n), total += n;
    sizes.push_back(bytes.size() - total);  // the rest in 64 KiB writes
    DataWriter w;
    std::string why, hash;
    uint64_t size = 0;
    ASSERT_EQ(0, w.open(dir_, &why)) << why;
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      size_t left = sizes[i];
      const size_t step = i + 1 < sizes.size() ? left : 65536;
      while (left > 0) {
        const size_t n = std::min(step, left);
        ASSERT_EQ(0, w.write(bytes.data() + at, n, &why)) << why;
        at += n, left -= n;
      }
    }
    ASSERT_EQ(0, w.finish(&hash, &size, &why)) << why;
    EXPECT_EQ(shaOf(bytes), hash) << cut[0];
    EXPECT_EQ(bytes.size(), size);
    EXPECT_FALSE(w.inMemory());
    const std::string temp = w.release();
    ASSERT_FALSE(temp.empty());
    ASSERT_EQ(0, dataInstall(dir_, temp, hash, &why)) << why;
    std::string fileHash;
    uint64_t fileSize = 0;
    ASSERT_EQ(0, dataHashFile(dataPath(dir_, hash), &fileHash, &fileSize));
    EXPECT_EQ(hash, fileHash) << cut[0];
    EXPECT_EQ(bytes.size(), fileSize);
    std::filesystem::remove(dataPath(dir_, hash));
  }
}

// A file installed right after its release, while its last span (here
// nearly a megabyte) is still being written: the install waits for it, so
// the file under its hash is whole when the install returns.
TEST_F(DataPipeTest, AnInstallRightAfterTheReleaseFindsTheFileWhole) {
  auto pipe = std::make_unique<DataPipe>(dir_);
  for (uint64_t i = 0; i < 12; ++i) {
    const std::string bytes = pattern((2u << 20) - 1 - i, 100 + i);
    DataWriter w;
    std::string why, hash, fileHash;
    uint64_t size = 0, fileSize = 0;
    ASSERT_EQ(0, w.open(dir_, &why));
    for (size_t at = 0; at < bytes.size(); at += 32768)
      ASSERT_EQ(0, w.write(bytes.data() + at, std::min<size_t>(32768, bytes.size() - at), &why)) << why;
    ASSERT_EQ(0, w.finish(&hash, &size, &why)) << why;
    ASSERT_EQ(0, dataInstall(dir_, w.release(), hash, &why)) << why;
    EXPECT_EQ(bytes.size(), std::filesystem::file_size(dataPath(dir_, hash))) << i;  // before anything reads it
    ASSERT_EQ(0, dataHashFile(dataPath(dir_, hash), &fileHash, &fileSize));
    EXPECT_EQ(hash, fileHash) << i;
    EXPECT_EQ(bytes.size(), fileSize) << i;
  }
  pipe.reset();
  EXPECT_EQ(0u, filesIn(dataTempDir(dir_)));
}

// A write that fails is reported, and leaves no file, wherever it happens:
// while the stream is written (the last call that returns), or, for a
// session's last span written behind it, by the install.  Without a pipe
// finish() reports it.  The same when the hash is taken later.
TEST_F(DataPipeTest, AFailedWriteIsReportedAndLeavesNoFile) {
  struct rlimit old;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
  auto* was = signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG instead
  struct Case {
    bool pipe;
    size_t size;       // the stream
    size_t limit;      // the largest file the process may write
    int failsAt;       // 0 write, 1 finish, 2 install
    const char* text;  // in the reason
    bool noDir;        // the data directory is missing: no file can be made
  } cases[] = {
      {true, (2u << 20) + 500000, (2u << 20) + 100000, 2, "cannot write", false},  // the tail, written behind
      {true, 6u << 20, 1u << 20, 0, "cannot write", false},  // an early span: a later write says so
      {false, (2u << 20) + 500000, (2u << 20) + 100000, 1, "cannot write", false},
      {true, 40000, RLIM_INFINITY, 0, "cannot make", true},
      {false, 40000, RLIM_INFINITY, 0, "cannot make", true},
  };
  const std::string bytes = pattern(6u << 20, 3);
  for (bool later : {false, true})
  for (const Case& c : cases) {
    const std::string dir = c.noDir ? dir_ + "/gone" : dir_;
    std::unique_ptr<DataPipe> pipe;
    if (c.pipe) pipe = std::make_unique<DataPipe>(dir);
    struct rlimit lim = old;
    lim.rlim_cur = std::min<rlim_t>(c.limit, old.rlim_max);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &lim));
    int failedAt = -1;
    std::string why, hash;
    {
      DataWriter w;
      uint64_t size = 0;
      ASSERT_EQ(0, w.open(dir, &why));
      for (size_t at = 0; at < c.size && failedAt < 0; at += 32768)
        if (w.write(bytes.data() + at, std::min<size_t>(32768, c.size - at), &why) != 0) failedAt = 0;
      DataHash pending;
      if (failedAt < 0 && (later ? w.finishLater(&pending, &size, &why) : w.finish(&hash, &size, &why)) != 0)
        failedAt = 1;
      if (failedAt < 0) {
        const std::string temp = w.release();
        if (later) {
          ASSERT_EQ(0, pending.take(&hash, &why)) << why;
          EXPECT_EQ(shaOf(bytes.substr(0, c.size)), hash);
        }
        if (temp.empty() || dataInstall(dir, temp, hash, &why) != 0) failedAt = 2;
      }
    }
    pipe.reset();
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &old));
    EXPECT_EQ(c.failsAt, failedAt) << c.pipe << " " << c.size << " " << later;
    EXPECT_NE(std::string::npos, why.find(c.text)) << why;
    EXPECT_EQ(0u, filesIn(dir_)) << c.pipe << " " << c.size << " " << later;
  }
  signal(SIGXFSZ, was);
}

// Streams finished with their hash taken later, as a transaction holds
// them: every size around memory's and a span's bounds, through a session
// pipe and without one, taken in reverse order after all were released and
// later streams reused their spans.  Each hash and file is exact, a
// stream held in memory keeps its bytes, and a hash is given once.
TEST_F(DataPipeTest, HashesTakenLaterAreExact) {
  const size_t sizes[] = {0, 1, kInlineDataMax, kInlineDataMax + 1, 40000, (1u << 20) - 1,
                          1u << 20, (1u << 20) + 1, (3u << 20) + 17};
  const std::string bytes = pattern((3u << 20) + 17, 77);
  for (bool withPipe : {true, false}) {
    std::unique_ptr<DataPipe> pipe;
    if (withPipe) pipe = std::make_unique<DataPipe>(dir_);
    struct Held {
      size_t size;
      DataHash hash;
      std::string temp, mem;
    };
    std::vector<Held> held;  // grows: the hashes move while their jobs may run
    for (int round = 0; round < 3; ++round) {
      for (size_t size : sizes) {
        const std::string part = bytes.substr((size_t)round * 5, std::min(size, bytes.size() - (size_t)round * 5));
        DataWriter w;
        std::string why;
        uint64_t n = 0;
        ASSERT_EQ(0, w.open(dir_, &why));
        for (size_t at = 0; at < part.size(); at += 32768)
          ASSERT_EQ(0, w.write(part.data() + at, std::min<size_t>(32768, part.size() - at), &why)) << why;
        Held h{part.size(), DataHash(), std::string(), std::string()};
        ASSERT_EQ(0, w.finishLater(&h.hash, &n, &why)) << why;
        EXPECT_EQ(part.size(), n);
        EXPECT_EQ(part.size() <= kInlineDataMax, w.inMemory()) << part.size();
        if (w.inMemory()) {
          h.mem = w.takeBytes();
          EXPECT_EQ(part, h.mem);
        } else {
          h.temp = w.release();
          ASSERT_FALSE(h.temp.empty());
        }
        held.push_back(std::move(h));
      }
    }
    for (size_t i = held.size(); i-- > 0;) {
      Held& h = held[i];
      const size_t round = i / (sizeof sizes / sizeof sizes[0]);
      const std::string want = shaOf(bytes.substr(round * 5, h.size));
      std::string why, hash;
      ASSERT_EQ(0, h.hash.take(&hash, &why)) << why;
      EXPECT_EQ(want, hash) << withPipe << " " << h.size << " " << round;
      EXPECT_EQ(-1, h.hash.take(&hash, &why));
      if (h.temp.empty()) continue;
      ASSERT_EQ(0, dataInstall(dir_, h.temp, hash, &why)) << why;
      std::string fileHash;
      uint64_t fileSize = 0;
      ASSERT_EQ(0, dataHashFile(dataPath(dir_, hash), &fileHash, &fileSize));
      EXPECT_EQ(want, fileHash) << withPipe << " " << h.size;
      EXPECT_EQ(h.size, fileSize);
      std::filesystem::remove(dataPath(dir_, hash));
    }
  }
  EXPECT_EQ(0u, filesIn(dataTempDir(dir_)));
}

// A hash never taken (a transaction dropped) may go at any moment: with
// its stream's last span still being hashed, after the file was removed,
// or with the stream discarded and its pipe ended first.  Nothing is left
// and nothing reads freed state (the sanitizers watch).
TEST_F(DataPipeTest, HashesDroppedUntakenLeaveNothing) {
  const std::string bytes = pattern((2u << 20) + 333, 5);
  std::vector<DataHash> kept;
  {
    DataPipe pipe(dir_);
    for (size_t size : {(size_t)40000, (size_t)(1u << 20) - 3, bytes.size()}) {
      for (int how = 0; how < 3; ++how) {
        DataHash h;
        auto w = std::make_unique<DataWriter>();
        std::string why;
        uint64_t n = 0;
        ASSERT_EQ(0, w->open(dir_, &why));
        ASSERT_EQ(0, w->write(bytes.data(), size, &why)) << why;
        ASSERT_EQ(0, w->finishLater(&h, &n, &why)) << why;
        if (how == 0) {  // dropped at once, the file removed after
          const std::string temp = w->release();
          h = DataHash();
          EXPECT_EQ(0, std::remove(temp.c_str()));
        } else if (how == 1) {  // the file removed first
          const std::string temp = w->release();
          EXPECT_EQ(0, std::remove(temp.c_str()));
        } else {  // never released: the writer removes it
          w.reset();
        }
        kept.push_back(std::move(h));
      }
    }
  }
  kept.clear();  // after their pipe ended
  EXPECT_EQ(0u, filesIn(dir_));
}

// A stream dropped while its spans are out leaves nothing, and a stream of
// another data directory than the pipe's is written all the same.
TEST_F(DataPipeTest, ADroppedStreamLeavesNoFile) {
  DataPipe pipe(dir_);
  const std::string bytes = pattern(3u << 20, 11);
  {
    DataWriter w;
    std::string why;
    ASSERT_EQ(0, w.open(dir_, &why));
    for (size_t at = 0; at < bytes.size(); at += 65536)
      ASSERT_EQ(0, w.write(bytes.data() + at, 65536, &why)) << why;
  }
  EXPECT_EQ(0u, filesIn(dir_));
  const std::string other = dir_ + "/other";
  std::filesystem::create_directories(other);
  DataWriter w;
  std::string why, hash;
  uint64_t size = 0;
  ASSERT_EQ(0, w.open(other, &why));
  ASSERT_EQ(0, w.write(bytes.data(), bytes.size(), &why)) << why;
  ASSERT_EQ(0, w.finish(&hash, &size, &why)) << why;
  const std::string temp = w.release();
  std::string fileHash;
  uint64_t fileSize = 0;
  ASSERT_EQ(0, dataHashFile(temp, &fileHash, &fileSize));
  EXPECT_EQ(shaOf(bytes), fileHash);
}

}  // namespace
}  // namespace bxms

namespace bxms {
namespace {

// More streams open at once on one thread than a pipe keeps spans for:
// each still gets one (none comes back while they all fill theirs).
TEST_F(DataPipeTest, StreamsOpenSideBySideEachGetASpan) {
  DataPipe pipe(dir_);
  std::vector<std::unique_ptr<DataWriter>> ws;
  std::vector<std::string> bytes;
  for (uint64_t i = 0; i < 12; ++i) {
    bytes.push_back(pattern(kInlineDataMax + 5000, 900 + i));
    ws.push_back(std::make_unique<DataWriter>());
    std::string why;
    ASSERT_EQ(0, ws.back()->open(dir_, &why));
    ASSERT_EQ(0, ws.back()->write(bytes.back().data(), bytes.back().size(), &why)) << why;
  }
  for (size_t i = 0; i < ws.size(); ++i) {
    std::string why, hash;
    uint64_t size = 0;
    ASSERT_EQ(0, ws[i]->finish(&hash, &size, &why)) << why;
    EXPECT_EQ(shaOf(bytes[i]), hash) << i;
  }
}

}  // namespace
}  // namespace bxms

namespace bxms {
namespace {

// The path a release hands over names a file already (one made ahead by a
// worker, or by the stream), so a removal right after it (a transaction
// dropped at once) leaves nothing behind, whether the stream was finished
// or not and however little of it reached the file.
TEST_F(DataPipeTest, APathRemovedRightAfterItsReleaseLeavesNoFile) {
  const std::string bytes = pattern(3u << 20, 21);
  {
    DataPipe pipe(dir_);
    for (size_t size : {kInlineDataMax + 1, (size_t)40000, (size_t)(1u << 20) + 7, bytes.size()}) {
      for (bool finish : {true, false}) {
        DataWriter w;
        std::string why, hash;
        uint64_t n = 0;
        ASSERT_EQ(0, w.open(dir_, &why));
        ASSERT_EQ(0, w.write(bytes.data(), size, &why)) << why;
        if (finish) {
          ASSERT_EQ(0, w.finish(&hash, &n, &why)) << why;
          EXPECT_EQ(shaOf(bytes.substr(0, size)), hash) << size;
        }
        const std::string temp = w.release();
        ASSERT_FALSE(temp.empty()) << size;
        EXPECT_TRUE(std::filesystem::exists(temp)) << size;
        EXPECT_EQ(0, std::remove(temp.c_str())) << size;
      }
    }
  }
  EXPECT_EQ(0u, filesIn(dir_));
}

// Once a stream went to a file, the next ones' files are made ahead: streams
// opened together after it each get a file of their own, empty at first,
// and holding exactly their bytes; none is left once the pipe ends.
TEST_F(DataPipeTest, FilesMadeAheadServeOneStreamEachAndGoWithThePipe) {
  {
    DataPipe pipe(dir_);
    for (int round = 0; round < 3; ++round) {
      std::vector<std::unique_ptr<DataWriter>> ws;
      std::vector<std::string> bytes;
      for (uint64_t i = 0; i < 5; ++i) {  // more than are made ahead
        bytes.push_back(pattern(kInlineDataMax + 1 + 1000 * i, 50 * (uint64_t)round + i));
        ws.push_back(std::make_unique<DataWriter>());
        std::string why;
        ASSERT_EQ(0, ws.back()->open(dir_, &why));
        ASSERT_EQ(0, ws.back()->write(bytes.back().data(), bytes.back().size(), &why)) << why;
      }
      for (size_t i = 0; i < ws.size(); ++i) {
        std::string why, hash, fileHash;
        uint64_t size = 0, fileSize = 0;
        ASSERT_EQ(0, ws[i]->finish(&hash, &size, &why)) << why;
        ASSERT_EQ(0, dataInstall(dir_, ws[i]->release(), hash, &why)) << why;
        ASSERT_EQ(0, dataHashFile(dataPath(dir_, hash), &fileHash, &fileSize));
        EXPECT_EQ(shaOf(bytes[i]), fileHash) << round << " " << i;
        EXPECT_EQ(bytes[i].size(), fileSize) << round << " " << i;
        std::filesystem::remove(dataPath(dir_, hash));
      }
    }
  }
  EXPECT_EQ(0u, filesIn(dir_));
}

// A kill -9 at any moment of a process storing streams leaves, under
// data/<hh>/, only whole files: each holds the bytes of its name's hash.
TEST_F(DataPipeTest, AKillAtAnyMomentLeavesOnlyWholeDataFiles) {
  for (int round = 0; round < 6; ++round) {
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      DataPipe dp(dir_);
      for (uint64_t i = 0;; ++i) {
        const size_t sizes[] = {kInlineDataMax + 100, 40000, 300000, (3u << 20) + 11};
        const std::string bytes = pattern(sizes[i % 4], 1000 * (uint64_t)round + i);
        DataWriter w;
        std::string why, hash;
        uint64_t n = 0;
        if (w.open(dir_, &why) != 0) _exit(2);
        for (size_t at = 0; at < bytes.size(); at += 32768)
          if (w.write(bytes.data() + at, std::min<size_t>(32768, bytes.size() - at), &why) != 0) _exit(3);
        if (w.finish(&hash, &n, &why) != 0 || dataInstall(dir_, w.release(), hash, &why) != 0) _exit(4);
        if (i == 3 && write(ready[1], "x", 1) != 1) _exit(5);
      }
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));  // a few streams in, then a moment later
    close(ready[0]);
    usleep(1000 * (useconds_t)(round * 7 % 23));
    ASSERT_EQ(0, kill(child, SIGKILL));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
  }
  size_t whole = 0;
  for (const auto& sub : std::filesystem::directory_iterator(dir_)) {
    if (sub.path().filename() == "tmp") continue;
    for (const auto& f : std::filesystem::directory_iterator(sub.path())) {
      std::string hash;
      uint64_t size = 0;
      ASSERT_EQ(0, dataHashFile(f.path().string(), &hash, &size));
      EXPECT_EQ(f.path().filename().string(), hash) << size;
      ++whole;
    }
  }
  EXPECT_GE(whole, 4u);
}

}  // namespace
}  // namespace bxms
