// Verbs at their size limits end to end against the test backup server:
// names up to the verb buffer's end come back whole, one byte more is
// refused with nothing sent, and the session goes on.
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>
#include "des.h"
#include "sess.h"
#include "sesstest.h"
#include "verbs_fs.h"
#include "verbs_txn.h"

namespace {

class VerbBoundsE2E : public commtest::SignedOnSession {
 protected:
  // The names FSQry answers for pattern, read into buffers of nameSize.
  std::vector<std::string> names(const char* pattern, size_t nameSize, int* endRc, uint32_t* lastId = nullptr) {
    std::vector<std::string> out;
    *endRc = -1;
    if (cuFSQry(s_, nullptr, pattern) != 0) return out;
    std::vector<char> name(nameSize);
    for (int i = 0; i < 50; ++i) {
      uint32_t id = 0;
      char type[64];
      uint8_t info[FS_INFO_SIZE], delim = 0;
      uint16_t infoLen = 0, cp = 0;
      DateTime d1{}, d2{}, img{};
      int rc = cuFSQryResp(s_, name.data(), name.size(), &id, type, sizeof type, info, &infoLen, &delim, &cp, &d1, &d2,
                           &img);
      if (rc != 0) {
        *endRc = rc;
        return out;
      }
      out.push_back(name.data());
      if (lastId) *lastId = id;
    }
    ADD_FAILURE() << "the file-space list did not end";
    return out;
  }
  int add(const std::string& name) { return cuFSAdd(s_, name.c_str(), "NTFS", nullptr, 0, '\\', 0, 1000, 0, 10, 0); }
};

// FSQryRespEnhanced is 76 bytes before its texts: with the type "NTFS" and
// no information block a name of room - 80 bytes fills the answer.  FSAdd is
// 35 bytes before its texts: a name of room - 38 bytes is one too many.
TEST_F(VerbBoundsE2E, FileSpaceNamesUpToTheVerbBuffersEnd) {
  const size_t room = sessGetVerbBufferSize(s_);
  ASSERT_GT(room, 100u);
  struct Case {
    size_t length;
    bool fits;
  };
  for (const Case& c : std::vector<Case>{{1, true}, {64, true}, {1024, true}, {room - 80, true}, {room - 38, false}}) {
    SCOPED_TRACE(c.length);
    std::string name = "\\" + std::string(c.length - 1, 'N');
    name.back() = 'Z';
    const int rc = add(name);
    if (!c.fits) {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(sessIsConnected(s_), 1) << server_.log();
      continue;
    }
    ASSERT_EQ(rc, 0) << server_.log();
    int endRc = 0;
    std::vector<std::string> got = names(name.c_str(), room, &endRc);
    EXPECT_TRUE(endRc == 2 || endRc == 121) << endRc << server_.log();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], name);
    // A caller's smaller buffer gets the name cut, never overrun.
    got = names(name.c_str(), 8, &endRc);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], name.substr(0, 7));
  }
  // Nothing of the refused name reached the server.
  int endRc = 0;
  EXPECT_EQ(names("*", room, &endRc).size(), 4u);
}

// An empty file-space name is an error for the caller, never a success.
TEST_F(VerbBoundsE2E, AnEmptyFileSpaceNameIsAnError) {
  EXPECT_NE(add(""), 0) << server_.log();
  EXPECT_EQ(sessIsConnected(s_), 1) << server_.log();
  int endRc = 0;
  EXPECT_TRUE(names("*", 256, &endRc).empty());
  EXPECT_TRUE(endRc == 2 || endRc == 121) << endRc;
}

// The server refuses each request once: the caller gets its reason, never
// a success, and the same request goes through afterwards.
TEST_F(VerbBoundsE2E, EveryRefusalReachesTheCallerAsAnError) {
  ASSERT_EQ(add("\\FIRST"), 0) << server_.log();
  int endRc = 0;
  uint32_t id = 0;
  ASSERT_EQ(names("\\FIRST", 64, &endRc, &id).size(), 1u);
  ASSERT_NE(id, 0u);
  const uint64_t capacity = 5000, occupancy = 100;
  struct Case {
    const char* verb;
    std::function<int()> call;
  };
  const std::vector<Case> cases = {
      {"FSAdd", [&] { return add("\\SECOND"); }},
      {"FSUpd", [&] { return cuFSUpd(s_, id, 224, nullptr, nullptr, nullptr, 0, &capacity, &occupancy, nullptr); }},
      {"BeginTxn", [&] { return add("\\THIRD"); }},
      {"FSDel", [&] { return cuFSDel(s_, id, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    std::string err;
    ASSERT_EQ(server_.admin({"fault", "set", "--verb", c.verb, "--result", "13", "--times", "1"}, "", nullptr, &err), 0)
        << err;
    const int refused = c.call();
    EXPECT_NE(refused, 0) << server_.log();
    EXPECT_NE(refused, RC_FINISHED);
    EXPECT_EQ(sessIsConnected(s_), 1) << server_.log();
    EXPECT_EQ(c.call(), 0) << server_.log();
  }
  EXPECT_TRUE(names("*", 64, &endRc).size() == 2u) << server_.log();  // SECOND and THIRD; FIRST deleted
}

}  // namespace

namespace {

// With large buffers a file-space name longer than the small verb buffer
// goes out and comes back whole; the short header's 65,535 bytes stay the
// limit of such a verb.
class LargeVerbBoundsE2E : public VerbBoundsE2E {
 protected:
  void SetUp() override {
    VerbBoundsE2E::SetUp();
    if (HasFatalFailure()) return;
    delete_SessObj(s_);
    ob_->useExtendedDataVerb = 1;
    s_ = new_SessObj(ob_);
    ASSERT_NE(s_, nullptr);
    s_->sessSetStr(s_, SA_NODENAME, ob_->machineName);
    ASSERT_EQ(sessEstablish(s_), 0) << server_.log();
  }
};

TEST_F(LargeVerbBoundsE2E, LongFileSpaceNamesComeBackWhole) {
  const size_t room = sessGetVerbBufferSize(s_);
  ASSERT_GT(room, 65536u);
  for (size_t length : {size_t(40000), size_t(65535 - 80)}) {
    SCOPED_TRACE(length);
    std::string name = "\\" + std::string(length - 1, 'L');
    ASSERT_EQ(add(name), 0) << server_.log();
    int endRc = 0;
    std::vector<std::string> got = names(name.c_str(), length + 1, &endRc);
    EXPECT_TRUE(endRc == 2 || endRc == 121) << endRc;
    ASSERT_EQ(got.size(), 1u) << server_.log();
    EXPECT_EQ(got[0], name);
  }
  EXPECT_NE(add("\\" + std::string(65535 - 39, 'M')), 0);
  EXPECT_EQ(sessIsConnected(s_), 1) << server_.log();
}

}  // namespace
