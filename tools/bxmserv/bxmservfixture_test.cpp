// The test connection gives up at its deadlines, with a message, rather
// than hang a test.
#include "bxmservfixture.h"
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <chrono>

namespace {

using orva::test::RawConnection;
using Clock = std::chrono::steady_clock;

class RawConnectionTest : public orva::test::BxmServTest {};

TEST_F(RawConnectionTest, AnAnswerThatNeverComesFailsAtTheDeadlineWithAMessage) {
  RawConnection c;
  ASSERT_TRUE(c.connect(server_.port()));
  // Half an Identify: the server waits for the rest, nothing comes back.
  ASSERT_TRUE(c.send({0x00, 0x04}));
  auto t0 = Clock::now();
  std::vector<unsigned char> got;
  EXPECT_NONFATAL_FAILURE(got = c.recv(300), "no whole verb from the server within 300 ms");
  EXPECT_TRUE(got.empty());
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  // A close is no time-out: reported in error(), the caller decides.
  ASSERT_TRUE(c.send({0x1D, 0xA4}));  // bad magic: the server closes
  EXPECT_TRUE(c.recv(3000).empty());
  EXPECT_NE(std::string::npos, c.error().find("closed by the server")) << c.error();
}

}  // namespace
