// RESTORE IMAGE on this platform: the image object needs the server's
// image capability and an image plug-in, and this client loads none; the
// command reports why and names image operations as unavailable.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "bxcmain.h"
#include "bxcparse.h"
#include "clctest.h"
#include "ctobj.h"
#include "rsdrivers.h"
#include "rsimage.h"
#include "rtest.h"
#include "sessctl.h"
#include "verbs_signon.h"

namespace {

using namespace rtest;

int noServerOptions(sess*) { return 0; }
int noPolicy(void*, sess*, const char*) { return 0; }
void psqNothing(void*) {}

class RestoreImage : public RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    saved_ = new bxcCommandRec(bxcCommand);
    sessCtlOps above{noServerOptions, noPolicy, psqNothing, psqNothing, nullptr};
    sessCtlInstallOps(&above);
    s_->sessGetPolicySet = [](sess*) -> void* {
      static int policySet;
      return &policySet;
    };
    bxcCommand.session = s_;
    bxcCommand.cmdCode = BXC_CMD_RESTORE;
    bxcCommand.subCode = BXC_SUB_IMAGE;
    std::strcpy(bxcCommand.fromNode, "NODE1");
    table_ = ctSrvCreate("NODE1");
    bxcCommand.fsTable = table_;
  }
  void TearDown() override {
    ctSrvDestroy(table_);
    bxcCommand = *saved_;
    delete saved_;
    sessCtlInstallOps(nullptr);
    RestoreTest::TearDown();
  }
  void caps(std::initializer_list<int> bits) {
    unsigned char c[16] = {};
    for (int b : bits) c[b / 8] |= (unsigned char)(0x80 >> (b % 8));
    s_->sessSetServerCaps(s_, c);
  }
  int run(std::vector<std::string> ops) {
    ops_ = std::move(ops);
    ptrs_.clear();
    for (std::string& o : ops_) ptrs_.push_back(o.data());
    bxcCommand.operands = ptrs_.data();
    bxcCommand.operandCount = (int32_t)ptrs_.size();
    const Bytes ping = build([](unsigned char* b, uint32_t r, uint32_t* l) { return vbBuildPing(b, r, l); });
    answer(cat({ping, ping}));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = BxcRestoreCmd(s_);
    fflush(stdout);
    fflush(stderr);
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    bxcCommand.operands = nullptr;
    bxcCommand.operandCount = 0;
    return rc;
  }
  bxcCommandRec* saved_ = nullptr;
  ctObject* table_ = nullptr;
  std::vector<std::string> ops_;
  std::vector<char*> ptrs_;
  std::string out_, err_;
};

TEST_F(RestoreImage, WithoutTheImageObjectTheCommandSaysSoAndGivesItsCode) {
  struct Case {
    const char* what;
    std::vector<int> caps;
    int want;
  } cases[] = {
      {"a server without image support", {SRVCAP_VERSION3}, 58},
      {"no image plug-in on this client", {SRVCAP_VERSION3, SRVCAP_VERSION35}, 4004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sc_.written.clear();
    unsigned char v[16] = {};
    for (int b : c.caps) v[b / 8] |= (unsigned char)(0x80 >> (b % 8));
    s_->sessSetServerCaps(s_, v);
    EXPECT_EQ(c.want, run({"C:"}));
    EXPECT_NE(out_.find(clctest::msg(1168)), std::string::npos) << out_ << err_;
    // Both session checks ran and nothing else reached the server.
    std::vector<uint32_t> codes;
    for (auto& v2 : sentVerbs()) codes.push_back(v2.first);
    EXPECT_EQ(codes, (std::vector<uint32_t>{VB_Ping, VB_Ping}));
    EXPECT_EQ(bxcCommand.fsTable, table_) << "the command's table is its own again";
  }
}

}  // namespace
