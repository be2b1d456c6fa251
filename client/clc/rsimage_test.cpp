// RESTORE IMAGE on this platform: the image object needs the server's
// image capability and an image plug-in, and this client loads none; the
// command reports why and names image operations as unavailable.
#include <gtest/gtest.h>
#include <algorithm>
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
#include "imageobj.h"
#include "pitest.h"
#include "plugin.h"
#include "schedobj.h"

namespace {

using namespace rtest;

int noServerOptions(sess*) { return 0; }
int noPolicy(void*, sess*, const char*) { return 0; }
void psqNothing(void*) {}

// Runs the command through BxcRestoreCmd against a scripted session. The command record is global,
// so SetUp keeps a copy and TearDown puts it back, which lets a test change options without
// affecting the next one.
class RestoreImage : public RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    saved_ = new bxcCommandRec(bxcCommand);
    sessCtlOps above{noServerOptions, noPolicy, psqNothing, psqNothing, nullptr};
    sessCtlInstallOps(&above);
    // The address of a static gives a policy set that is not null; its content has no meaning
    // here.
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
  // Queues the server's answers, runs the command and leaves its output in out_ and err_.
  // Capability bits, options and standard input must be set before the call.
  int run(std::vector<std::string> ops) {
    ops_ = std::move(ops);
    ptrs_.clear();
    // The pointers are taken after the strings have reached ops_, because moving a short string
    // can change where its characters lie. Both vectors are members so that the operands outlive
    // this loop.
    for (std::string& o : ops_) ptrs_.push_back(o.data());
    bxcCommand.operands = ptrs_.data();
    bxcCommand.operandCount = (int32_t)ptrs_.size();
    const Bytes ping = build([](unsigned char* b, uint32_t r, uint32_t* l) { return vbBuildPing(b, r, l); });
    // Two answers are queued because BxcRestoreImage checks the session twice, before and after it
    // sets the node name.
    answer(cat({ping, ping}));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = BxcRestoreCmd(s_);
    fflush(stdout);
    fflush(stderr);
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    // The global record must not keep pointing into ptrs_, which the next run clears and refills.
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

// Both cases end while the image object is being made, so message 1168 follows and the server
// table has not yet been swapped. The second capability bit moves the failure from code 58 to
// 4004.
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
    // Verbs sent by the previous case are dropped, so the count below covers one run.
    sc_.written.clear();
    unsigned char v[16] = {};
    // Bits are numbered from the high end of each byte: bit 10 falls in byte 1 with mask 0x80 >>
    // 2, which is 0x20.
    for (int b : c.caps) v[b / 8] |= (unsigned char)(0x80 >> (b % 8));
    s_->sessSetServerCaps(s_, v);
    EXPECT_EQ(c.want, run({"{\"\\\\host\\c$\"}\\*"}));
    EXPECT_NE(out_.find(clctest::msg(1168)), std::string::npos) << out_ << err_;
    // Both session checks ran and nothing else reached the server.
    std::vector<uint32_t> codes;
    for (auto& v2 : sentVerbs()) codes.push_back(v2.first);
    EXPECT_EQ(codes, (std::vector<uint32_t>{VB_Ping, VB_Ping}));
    EXPECT_EQ(bxcCommand.fsTable, table_) << "the command's table is its own again";
  }
}


// ---- a stand-in image plug-in ----
struct StandIn {
  // Records the calls in order so a test can look for one by name. The answers are what each query
  // hands out, next is the position in them, and getRc is what a restore returns.
  std::vector<std::string> calls;
  std::vector<piImgAnswer> answers;
  size_t next = 0;
  std::string getSrc, getDst;
  uint32_t getId = 0;
  int16_t getRc = 0;
};
// The plug-in entry points are plain functions with no place for a test's own data, so they reach
// the current StandIn through this pointer. It must be set before one of them that uses it is
// called.
StandIn* gPi = nullptr;

int16_t piImgInit(void*, void*) { return 0; }
void piTerminate() {}
int16_t piImgOpen(void*, piImgReply* reply) {
  gPi->calls.push_back("open");
  reply->head.handle = 5;
  return 0;
}
int16_t piImgClose(void*, piImgReply*) {
  gPi->calls.push_back("close");
  return 0;
}
int16_t piImgBeginQuery(void* req, piImgReply*) {
  gPi->calls.push_back(std::string("query ") + static_cast<piImgQueryRecord*>(req)->fsName);
  // Each query starts again at the first answer. The file space name is logged but does not filter
  // the answers.
  gPi->next = 0;
  return 0;
}
int16_t piImgGetQueryResp(void* req, piImgReply*) {
  auto* r = static_cast<piImgQueryReply*>(req);
  // The end is told by a call of its own: with one answer the first call gives PI_IMG_MORE and the
  // second PI_IMG_END.
  if (gPi->next >= gPi->answers.size()) return PI_IMG_END;
  std::memcpy(r->answer, &gPi->answers[gPi->next++], IMG_ANSWER_SIZE);
  return PI_IMG_MORE;
}
int16_t piImgEndQuery(void*, piImgReply*) { return 0; }
// Keeps what the restore asked for, so that a test can check which image was chosen, and returns
// the code the test has set.
int16_t piImgGet(void* req, piImgReply*) {
  auto* g = static_cast<piImgGetRecord*>(req);
  gPi->calls.push_back("get");
  gPi->getSrc = g->srcFs;
  gPi->getId = g->idLow;
  gPi->getDst = g->dstFs;
  return gPi->getRc;
}
int16_t piImgSend(void*, piImgReply*) { return 0; }
int piQueryApp(int, PluginQueryRecord* r) {
  pitest::QueryFacts f;
  f.name = "imgtest";
  f.library = "piimgtest.dll";
  f.description = "Stand-in image plug-in";
  f.version = 1;
  f.type = PI_TYPE_IMAGE;
  pitest::fillQuery(r->bytes, f);
  return 0;
}

class RestoreImageWithPlugin : public RestoreImage {
 protected:
  void SetUp() override {
    RestoreImage::SetUp();
    ASSERT_TRUE(pitest::setInstallPath(pitest::kInstall));
    pitest::place("piimgtest.dll", "piimgtest.dll",
                  {{"piQueryApp", &piQueryApp}, {"piImgInit", &piImgInit}, {"piTerminate", &piTerminate},
                   {"piImgBeginQuery", &piImgBeginQuery}, {"piImgClose", &piImgClose},
                   {"piImgEndQuery", &piImgEndQuery}, {"piImgGet", &piImgGet},
                   {"piImgGetQueryResp", &piImgGetQueryResp}, {"piImgOpen", &piImgOpen},
                   {"piImgSend", &piImgSend}});
    gPi = &pi_;
    piTableCreate();
    unsigned char v[16] = {};
    // Both bits are needed: with SRVCAP_VERSION3 alone the command ends with code 58, as the test
    // above shows.
    for (int b : {SRVCAP_VERSION3, SRVCAP_VERSION35}) v[b / 8] |= (unsigned char)(0x80 >> (b % 8));
    s_->sessSetServerCaps(s_, v);
    server_.spaces.push_back({"\\\\host\\c$", 5, "NTFS", std::vector<uint8_t>(8, 0), '\\'});
    server_.install();
    piImgAnswer a{};
    a.idLow = 9;
    a.size = 8192;
    // The name matches the server's file space and the operand used in the tests. The answer's
    // words stay 0, so it counts as neither a base image nor one followed by incremental data.
    std::snprintf(a.fsName, sizeof a.fsName, "\\\\host\\c$");
    pi_.answers.push_back(a);
  }
  void TearDown() override {
    fsVerbsInstall(nullptr);
    // pi_ goes away with the fixture, so the pointer must not outlive it.
    gPi = nullptr;
    RestoreImage::TearDown();
  }
  pitest::Supported plugins_;
  StandIn pi_;
  fiotest::FakeServer server_;
};

TEST_F(RestoreImageWithPlugin, AScheduledRestoreAsksNothingAndRestoresTheVolume) {
  // namedPath only tests this pointer for null, so the address of another object is enough to make
  // the run count as scheduled.
  bxcCommand.schedObj = reinterpret_cast<schedObject*>(&pi_);
  const int rc = run({"{\"\\\\host\\c$\"}\\*"});
  bxcCommand.schedObj = nullptr;
  EXPECT_EQ(0, rc) << out_ << err_;
  EXPECT_EQ(out_.find(clctest::msg(11021)), std::string::npos) << out_;
  ASSERT_NE(std::find(pi_.calls.begin(), pi_.calls.end(), "get"), pi_.calls.end()) << out_ << err_;
  EXPECT_EQ("\\\\host\\c$", pi_.getSrc);
  EXPECT_EQ(bxcCommand.fsTable, table_);
}

// A restore that fails is reported and is the command's result, so a
// schedule does not count it as done.
TEST_F(RestoreImageWithPlugin, AFailedRestoreIsTheCommandsResult) {
  bxcCommand.schedObj = reinterpret_cast<schedObject*>(&pi_);
  pi_.getRc = 9;
  const int rc = run({"{\"\\\\host\\c$\"}\\*"});
  bxcCommand.schedObj = nullptr;
  ASSERT_NE(std::find(pi_.calls.begin(), pi_.calls.end(), "get"), pi_.calls.end()) << out_ << err_;
  EXPECT_NE(0, rc) << out_ << err_;
  // A result of -1 would mean a refusal. The test asks for some other nonzero code without fixing
  // which one.
  EXPECT_NE(-1, rc) << out_ << err_;
  EXPECT_EQ(bxcCommand.fsTable, table_);
}

// Any answer but yes makes confirmBase print 1074, and namedPath then returns before it calls the
// plug-in's restore. A cancelled command still gives 0.
TEST_F(RestoreImageWithPlugin, ANoAtTheConfirmationRestoresNothing) {
  clctest::StdinFeed in;
  in.feed("n\n");
  bxcCommand.input = stdin;
  EXPECT_EQ(0, run({"{\"\\\\host\\c$\"}\\*"}));
  EXPECT_NE(out_.find(clctest::msg(11021)), std::string::npos) << out_;
  EXPECT_NE(out_.find(clctest::msg(1074)), std::string::npos) << out_;
  EXPECT_EQ(std::find(pi_.calls.begin(), pi_.calls.end(), "get"), pi_.calls.end());
  EXPECT_EQ(bxcCommand.fsTable, table_);
}

TEST_F(RestoreImageWithPlugin, NoBaseWithIncrementalOnlyReadsTheImageInformation) {
  bxcCommand.noBase = 1;
  bxcCommand.imageIncremental = 0;
  // NOBASE alone still wants the base image: asked, and refused here.
  clctest::StdinFeed in;
  in.feed("n\n");
  bxcCommand.input = stdin;
  EXPECT_EQ(0, run({"{\"\\\\host\\c$\"}\\*"}));
  EXPECT_NE(out_.find(clctest::msg(11021)), std::string::npos) << out_;
  // Cleared so that the query found below must come from the second run, the one with both options
  // set.
  pi_.calls.clear();
  bxcCommand.imageIncremental = 1;
  run({"{\"\\\\host\\c$\"}\\*"});
  bxcCommand.noBase = bxcCommand.imageIncremental = 0;
  EXPECT_EQ(std::find(pi_.calls.begin(), pi_.calls.end(), "get"), pi_.calls.end());
  EXPECT_NE(std::find(pi_.calls.begin(), pi_.calls.end(), "query \\\\host\\c$"), pi_.calls.end());
}

// Picked images: two of one volume and the same kind are refused (1059);
// of different kinds the base (kind 1) is restored; several onto one
// destination are refused before anything is restored.
TEST_F(RestoreImageWithPlugin, PickedImagesOfOneVolume) {
  // Ids follow the position in the list, 1 and 2. For kinds 2 and 1 the base is therefore id 2,
  // which shows that the choice goes by kind and not by order.
  struct Case {
    const char* what;
    uint32_t kinds[2];
    bool destination;
    int gets;
    uint32_t restoredId;  // the id the restore asked for
    unsigned msg;         // 0: none expected
  } cases[] = {
      {"two images of the same kind", {1, 1}, false, 0, 0, 1059},
      {"a base and an increment: the base", {2, 1}, false, 1, 2, 0},
      {"two images onto one destination", {1, 2}, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pi_.answers.clear();
    for (uint32_t i = 0; i < 2; ++i) {
      piImgAnswer a{};
      a.idLow = i + 1;
      a.size = 4096;
      a.words[0] = c.kinds[i];
      std::snprintf(a.fsName, sizeof a.fsName, "\\\\host\\c$");
      pi_.answers.push_back(a);
    }
    pi_.calls.clear();
    bxcCommand.pick = 1;
    // The pick path asks its question even for a scheduled command, so the input below still needs
    // its yes.
    bxcCommand.schedObj = reinterpret_cast<schedObject*>(&pi_);
    hostConsoleUseScript("");
    clctest::StdinFeed in;
    // Both images picked; the base image's confirmation answered yes.
    in.feed("1 2\nO\ny\n");
    bxcCommand.input = stdin;
    std::vector<std::string> ops = {"{\"\\\\host\\c$\"}\\*"};
    // A second operand is enough for the refusal: pickPath counts operands and picked images and
    // does not compare the names.
    if (c.destination) ops.push_back("{\"\\\\host\\c$\"}\\*");
    const int rc = run(ops);
    bxcCommand.pick = 0;
    bxcCommand.schedObj = nullptr;
    // Refusals give 0 as well, because the command's result holds only restore failures.
    EXPECT_EQ(0, rc) << out_ << err_;
    EXPECT_EQ(c.gets, (int)std::count(pi_.calls.begin(), pi_.calls.end(), "get")) << out_ << err_;
    if (c.gets) {
      EXPECT_EQ(c.restoredId, pi_.getId);
    }
    if (c.msg) {
      EXPECT_NE(out_.find(clctest::msg(c.msg)), std::string::npos) << out_;
    }
    if (c.destination) {
      EXPECT_NE((out_ + err_).find("VQS"), std::string::npos) << "the refusal is reported\n" << out_ << err_;
    }
    EXPECT_EQ(bxcCommand.fsTable, table_);
  }
}
}  // namespace
