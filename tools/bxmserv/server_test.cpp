// The socket side of the server against a real bxmserv: verbs read where
// the transport received them, whatever pieces the bytes come in.
#include <gtest/gtest.h>
#include <filesystem>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include "bxmservfixture.h"
#include "datafile.h"
#include "rawclient.h"
#include "rawsignon.h"

namespace {

using orva::test::RawConnection;
using rawc::Bytes;

using rawc::cat;

const std::string kAttrs("\x06\x06\x14\x00\x05\x16\x01", 7);
const std::string kHeader("\x80\x02\x01\x00\x00\x00\x00\x00\x00\x00", 10);

class ServerRecv : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, server_.set("authentication", "off"));
    ASSERT_EQ(0, server_.registerNode("NODE1", "secret"));
    ASSERT_EQ(0, server_.standardPolicyIds(&cls_, &bcg_));
    std::string error;
    ASSERT_EQ(0, server_.start(&error)) << error;
  }
  void TearDown() override {
    if (server_.running()) {
      EXPECT_EQ(0, server_.stop()) << server_.log();
    }
  }
  orva::test::BxmServ server_;
  uint32_t cls_ = 0, bcg_ = 0;
};

// Data verbs below, at and past the size read in place (and past the
// transport's buffer), the stream cut into pieces that end inside headers
// and bodies: every object's data is stored under the hash of exactly the
// bytes sent.  A second transaction after a pause (the transport gives its
// larger buffer back) arrives the same.
TEST_F(ServerRecv, VerbsOfEverySizeInAnyPiecesArriveWhole) {
  RawConnection c;
  uint32_t fs = 0;
  ASSERT_NO_FATAL_FAILURE(orva::test::openFileSpace(c, server_.port(), "NODE1", "\\\\host\\c$", &fs));

  // Payload sizes of one verb each (the first with the data header).
  const size_t sizes[] = {20000, 32754, 65526, 70000, 73718, 74000, 200000, 30000};
  for (int round = 0; round < 2; ++round) {
    if (round) std::this_thread::sleep_for(std::chrono::milliseconds(400));
    Bytes stream = rawc::bare(18);
    std::vector<std::string> wants;
    uint64_t x = 0x9E3779B97F4A7C15ull + (uint64_t)round;
    for (size_t i = 0; i < sizeof sizes / sizeof *sizes; ++i) {
      std::string body = kHeader;
      while (body.size() < sizes[i]) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        body += (char)x;
      }
      // The second object comes in two verbs, a short one behind a long one.
      std::string second = i == 1 ? std::string(5000, 'q') : std::string();
      Bytes ins = rawc::backIns(fs, 1, "\\D", "\\f" + std::to_string(round) + std::to_string(i), cls_, bcg_, kAttrs,
                                (uint32_t)(body.size() + second.size()));
      Bytes d = body.size() + 4 <= 32768 ? rawc::data(body) : rawc::extData(body);
      stream = cat({stream, ins, d});
      if (!second.empty()) stream = cat({stream, rawc::data(second)});
      bxms::Sha256 sha;
      sha.update(body.data(), body.size());
      sha.update(second.data(), second.size());
      wants.push_back(sha.hex() + " " + std::to_string(body.size() + second.size()));
    }
    stream = cat({stream, rawc::endTxn(1)});
    for (size_t at = 0; at < stream.size(); at += 7777) {
      Bytes piece(stream.begin() + (long)at, stream.begin() + (long)std::min(stream.size(), at + 7777));
      ASSERT_TRUE(c.send(piece));
    }
    ASSERT_EQ(rawc::endTxn(1, 0), c.recv()) << server_.log();
    for (const std::string& w : wants) {
      const std::string hash = w.substr(0, 64);
      const std::string path = bxms::dataPath(server_.store() + "/data", hash);
      ASSERT_TRUE(std::filesystem::exists(path)) << w << "\n" << server_.log();
      EXPECT_EQ(std::stoull(w.substr(65)), std::filesystem::file_size(path)) << w;
    }
  }
}

}  // namespace
