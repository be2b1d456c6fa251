// RESTORE BACKUPSET over a signed-on scripted session: the refusals before
// anything is sent, the whole set with subdirectories, the set's request
// and what the command makes of the stream's end.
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
#include "rtest.h"
#include "sessctl.h"
#include "verbs_objdata.h"
#include "verbs_restore.h"
#include "verbs_signon.h"

namespace {

using namespace rtest;

int noServerOptions(sess*) { return 0; }
int noPolicy(void*, sess*, const char*) { return 0; }
void psqNothing(void*) {}

// Puts a signed-on scripted session behind the real BxcRestoreBackupSet. The command takes its
// operands, location and sessions from the global bxcCommand, so SetUp fills that record and
// TearDown puts the saved copy back.
class RestoreBackupSet : public RestoreTest {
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
    unsigned char c[16] = {};
    // Capabilities count from the high bit of each byte: number 10 would be byte 1, mask 0x80 >> 2
    // = 0x20. With this bit missing, a set on the server is refused before a request is built.
    c[SRVCAP_VERSION35 / 8] |= (unsigned char)(0x80 >> (SRVCAP_VERSION35 % 8));
    s_->sessSetServerCaps(s_, c);
    server_.spaces.push_back({"\\\\host\\c$", 5, "NTFS", {0, 0, 0, 0, 0, 0, 0, 3}, '\\'});
    server_.install();
    bxcCommand.fsTable = ctSrvCreate("NODE1");
    bxcCommand.session = s_;
    bxcCommand.session2 = nullptr;
    bxcCommand.cmdCode = BXC_CMD_RESTORE;
    bxcCommand.subCode = BXC_SUB_BACKUPSET;
    bxcCommand.location = 1;
    std::strcpy(bxcCommand.fromNode, "NODE1");
    bxcCommand.volumeName[0] = '\0';
  }
  void TearDown() override {
    // The table has to go first: the assignment below overwrites bxcCommand.fsTable, and the
    // pointer would be lost.
    ctSrvDestroy(bxcCommand.fsTable);
    bxcCommand = *saved_;
    delete saved_;
    fsVerbsInstall(nullptr);
    sessCtlInstallOps(nullptr);
    RestoreTest::TearDown();
  }
  void ping() {
    answer(build([](unsigned char* b, uint32_t r, uint32_t* l) { return vbBuildPing(b, r, l); }));
  }
  // The status byte in this closing verb is what the command gets back as the restore's result, so
  // a test picks the outcome by choosing it.
  void streamEnd(uint8_t status) {
    answer(build([status](unsigned char* b, uint32_t r, uint32_t* l) { return vbBuildEndNoQueryRestore(b, r, status, l); }));
  }
  int run(std::vector<std::string> ops) {
    // The operand array points into these strings, so they live in a member and are complete
    // before the first pointer is taken; a string moved later could leave its pointer dangling.
    ops_ = std::move(ops);
    ptrs_.clear();
    for (std::string& o : ops_) ptrs_.push_back(o.data());
    bxcCommand.operands = ptrs_.data();
    bxcCommand.operandCount = (int32_t)ptrs_.size();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = BxcRestoreBackupSet(s_);
    // Text still in the stdio buffers would miss the capture, so both streams are flushed before
    // it is read.
    fflush(stdout);
    fflush(stderr);
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    bxcCommand.operands = nullptr;
    bxcCommand.operandCount = 0;
    return rc;
  }
  // The ObjNoQryRestore requests sent.
  std::vector<vbObjNoQryRestore> requests() {
    std::vector<vbObjNoQryRestore> v;
    // The parsed requests carry their text as pointer and length. Keeping the verbs' bytes in
    // sent_ lets a test read that text after this returns, up to the next call.
    sent_ = sentVerbs();
    for (auto& s : sent_) {
      if (s.first != VB_ObjNoQryRestore) continue;
      vbObjNoQryRestore q{};
      EXPECT_EQ(0, vbReadObjNoQryRestore(s.second.data(), s.second.size(), &q));
      v.push_back(q);
    }
    return v;
  }
  bxcCommandRec* saved_ = nullptr;
  fiotest::FakeServer server_;
  std::vector<std::string> ops_;
  std::vector<char*> ptrs_;
  std::vector<std::pair<uint32_t, Bytes>> sent_;
  std::string out_, err_;
};

// Operands are judged before checkSession, so no ping is scripted here. A server name may have 55
// characters, which makes 56 the first refused length; names on local media may run to 1,280.
TEST_F(RestoreBackupSet, RefusalsBeforeTheSessionIsTouched) {
  struct Case {
    const char* what;
    int32_t location;
    std::vector<std::string> ops;
    unsigned msg;
  } cases[] = {
      {"no operand, on the server", 1, {}, 11569},
      {"no operand, on a file", 2, {}, 11589},
      {"a server name of 56 characters", 1, {std::string(56, 'S')}, 11570},
      {"a wildcard on the server", 1, {"WEEK*"}, 11570},
      {"a wildcard in a file name", 2, {"C:\\s?.bks"}, 11588},
      {"a tape name of 1,282 characters", 3, {std::string(1282, 'T')}, 11588},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bxcCommand.location = c.location;
    EXPECT_EQ(-1, run(c.ops));
    EXPECT_NE(out_.find(clctest::msg(c.msg)), std::string::npos) << out_ << err_;
    EXPECT_TRUE(sentVerbs().empty());
  }
}

TEST_F(RestoreBackupSet, TheWholeSetIsRestoredWithSubdirectoriesAndSubdirComesBack) {
  // Starts from 0 because the command sets SUBDIR to 1 for a whole set; finding 0 again afterwards
  // shows that the old value was put back.
  ob_->subdir = 0;
  ping();
  streamEnd(0);
  ASSERT_EQ(0, run({"weekly.1", "*"})) << out_ << err_;
  EXPECT_EQ(0, ob_->subdir);
  const std::vector<vbObjNoQryRestore> r = requests();
  ASSERT_EQ(1u, r.size());
  // The request carries the name in upper case, while bxcCommand.volumeName, checked further down,
  // keeps it as typed.
  EXPECT_EQ("WEEKLY.1", std::string(r[0].setName.ptr, r[0].setName.len));
  EXPECT_EQ(7, r[0].setType);
  // Subdirectories asked for: the match-all below the empty path.
  EXPECT_NE(std::string(r[0].hl.ptr, r[0].hl.len).find('\x18'), std::string::npos)
      << std::string(r[0].hl.ptr, r[0].hl.len);
  EXPECT_STREQ("weekly.1", bxcCommand.volumeName);
  EXPECT_TRUE(sc_.input.empty());
}

// One operand means the whole set. Status 2 prints its message yet counts as success, and 42
// becomes 4213 because location 1 is the server; on local media the same status would give 4212.
TEST_F(RestoreBackupSet, WhatTheCommandMakesOfTheRestoresResult) {
  struct Case {
    const char* what;
    uint8_t status;
    int want;
    const char* shown;  // a catalogue message expected in the output, or null
  } cases[] = {
      {"done", 0, 0, nullptr},
      {"nothing matched", 2, 0, "1092"},
      {"the set is unknown", 42, 4213, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ping();
    streamEnd(c.status);
    EXPECT_EQ(c.want, run({"SET.1"}));
    if (c.shown) {
      EXPECT_NE(out_.find(clctest::msg((unsigned)std::stoi(c.shown))), std::string::npos) << out_;
    }
    requests();
  }
}

TEST_F(RestoreBackupSet, AServerWithoutTheLevel) {
  unsigned char none[16] = {};
  s_->sessSetServerCaps(s_, none);
  // The level is looked at after the session check, so the ping has to be there even though the
  // command goes no further.
  ping();
  EXPECT_EQ(-1, run({"SET.1"}));
  EXPECT_TRUE(requests().empty());
}

// parseDestination refuses a file name only when the source has a wildcard. The whole set's source
// is an empty file spec, so the command's own test for the whole set has to catch this one.
TEST_F(RestoreBackupSet, ADestinationWithAFileNameIsRefusedForTheWholeSet) {
  ping();
  EXPECT_EQ(-1, run({"SET.1", "*", "C:\\out\\file.txt"}));
  EXPECT_NE(out_.find(clctest::msg(1082, "C:\\out\\file.txt")), std::string::npos) << out_;
  EXPECT_TRUE(requests().empty());
}

TEST_F(RestoreBackupSet, ASetOnALocalFileGoesThroughTheSecondSession) {
  scriptComm sc2;
  sess* s2 = new_SessObj(ob_);
  ASSERT_NE(s2, nullptr);
  s2->sessSetUShort(s2, SA_COMMMETHOD, COMM_SCRIPTED);
  scriptCommAttach(s2->sessGetCommObj(s2), &sc2);
  ASSERT_EQ(s2->sessInit(s2), 0);
  ASSERT_EQ(s2->sessOpen(s2), 0);
  s2->sessSetStr(s2, SA_FROMNODE, "NODE1");
  bxcCommand.session2 = s2;
  bxcCommand.location = 2;
  // For location 2 the command looks for the file before it picks a session, so an empty one is
  // enough; the set's content comes from the script.
  const std::string file = "C:\\set.bks";
  FILE* f = _fsopen(file.c_str(), "wb", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  fclose(f);
  const Bytes ping = build([](unsigned char* b, uint32_t r, uint32_t* l) { return vbBuildPing(b, r, l); });
  const Bytes end = build([](unsigned char* b, uint32_t r, uint32_t* l) { return vbBuildEndNoQueryRestore(b, r, 0, l); });
  // Order matters: the session check comes before the request whose stream the end verb closes.
  for (const Bytes* b : {&ping, &end}) sc2.input.append((const char*)b->data(), b->size());
  EXPECT_EQ(0, run({file})) << out_ << err_;
  // Pushes out what the session still buffers, so that the count below sees the request in
  // sc2.written.
  s2->sessFlushVerb(s2);
  int sets = 0;
  for (auto& v : verbsOf(sc2.written)) sets += v.first == VB_ObjNoQryRestore;
  EXPECT_EQ(1, sets);
  EXPECT_TRUE(requests().empty()) << "nothing on the main session";
  // Cleared before the delete, so that the global record does not keep a pointer to a freed
  // session.
  bxcCommand.session2 = nullptr;
  delete_SessObj(s2);
}

}  // namespace
