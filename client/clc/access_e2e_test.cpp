// SET, QUERY and DELETE ACCESS from the command-line client against the
// test backup server.
#include <string>
#include <vector>
#include "bxmservfixture.h"
#include "clchost.h"
#include "clcprog.h"
#include "clctest.h"
#include "orvawin.h"

namespace {

class AccessE2E : public clctest::ClientHostTest {
 protected:
  void SetUp() override {
    ClientHostTest::SetUp();
    ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
    ASSERT_TRUE(CreateDirectoryA("C:\\data\\sub", nullptr));
    writeFile("C:\\data\\a.txt", "alpha");
    writeFile("C:\\data\\sub\\b.txt", "bravo");
    ASSERT_NO_FATAL_FAILURE(startNode1Server(server_));
    // A rule's path must match backed-up directories.
    ASSERT_EQ(run({"selective", "C:\\data\\*", "-subdir=yes"}), 0) << out_ << server_.log();
  }
  void TearDown() override {
    if (server_.running()) server_.stop();
    ClientHostTest::TearDown();
  }
  int run(const std::vector<std::string>& args, const std::string& input = "") {
    out_.clear();
    return clctest::program(args, input, &out_);
  }
  // The listing's rule lines: those naming the node given access.
  std::vector<std::string> rules(const std::string& node) const {
    std::vector<std::string> v;
    size_t at = 0;
    while (at < out_.size()) {
      size_t end = out_.find('\n', at);
      if (end == std::string::npos) end = out_.size();
      const std::string line = out_.substr(at, end - at);
      if (line.find(" " + node + " ") != std::string::npos) v.push_back(line);
      at = end + 1;
    }
    return v;
  }
  orva::test::BxmServ server_;
  std::string out_;
};

TEST_F(AccessE2E, RulesAreDefinedListedAndRevoked) {
  ASSERT_EQ(run({"set", "access", "backup", "C:\\data\\*", "other"}), 0) << out_ << server_.log();
  EXPECT_NE(out_.find("Set Access"), std::string::npos) << out_;
  ASSERT_EQ(run({"set", "access", "b", "*", "third"}), 0) << out_ << server_.log();
  // The same rule again: the server has it already.
  EXPECT_NE(run({"set", "access", "backup", "*", "third"}), 0) << out_;
  ASSERT_EQ(run({"query", "access"}), 0) << out_ << server_.log();
  std::vector<std::string> other = rules("OTHER"), third = rules("THIRD");
  ASSERT_EQ(1u, other.size()) << out_;
  ASSERT_EQ(1u, third.size()) << out_;
  // The operand as the parser gives it: upper-cased.
  EXPECT_NE(other[0].find("\\DATA\\*"), std::string::npos) << other[0];
  // The node's whole data lists as "*".
  EXPECT_EQ('*', third[0].back()) << third[0];
  EXPECT_EQ(' ', third[0][third[0].size() - 2]) << third[0];
  EXPECT_NE(out_.find("Query Access"), std::string::npos) << out_;
  // The first rule listed revoked; a word and a number past the list are
  // refused piece by piece.
  // (The first line answers the sign-on's user-id prompt.)
  ASSERT_EQ(run({"delete", "access"}, "\n1 x 7\n"), 0) << out_ << server_.log();
  EXPECT_NE(out_.find("x is not"), std::string::npos) << out_;
  EXPECT_NE(out_.find("Delete Access"), std::string::npos) << out_;
  ASSERT_EQ(run({"query", "access"}), 0) << out_;
  EXPECT_TRUE(rules("OTHER").empty()) << out_;
  EXPECT_EQ(1u, rules("THIRD").size()) << out_;
  // Q revokes nothing.
  EXPECT_NE(run({"delete", "access"}, "\nq\n"), 0) << out_;
  ASSERT_EQ(run({"query", "access"}), 0) << out_;
  EXPECT_EQ(1u, rules("THIRD").size()) << out_;
  EXPECT_EQ(server_.stop(), 0) << server_.log();
}

}  // namespace
