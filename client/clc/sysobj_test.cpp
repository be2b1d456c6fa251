// BACKUP and RESTORE of system objects: the subcommand table, the registry
// and event-log masks, the spec per type (over the recording controller),
// the availability and support checks with their messages, the kind-5
// request (over a recording run) and the version query over a scripted
// server.
#include "sysobj.h"
#include <gtest/gtest.h>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include "bacontrol.h"
#include "badriver.h"
#include "badrivers.h"
#include "bxcparse.h"
#include "clcdoubles.h"
#include "rsstatus.h"
#include "rtest.h"

namespace {

using namespace rtest;

// Held for each access to gOut. It is not recursive, so a test must not hold it while it calls
// code that may print through capture.
std::mutex gM;
std::string gOut;
void capture(const char* text) {
  std::lock_guard<std::mutex> g(gM);
  gOut += text;
}
// Drops each nine-character message prefix wherever it stands in the text, so "VQS4312E Bad"
// becomes "Bad". Only positions 3 and 6 are tested for digits, 7 for a capital letter and 8 for
// the blank. The length test comes before the indexing and keeps s[i + 8] inside the string. A
// prefix cut off at the end of the text is kept as it is.
std::string unprefixed(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, 3, "VQS") == 0 && i + 9 <= s.size() && isdigit((unsigned char)s[i + 3]) &&
        isdigit((unsigned char)s[i + 6]) && isupper((unsigned char)s[i + 7]) && s[i + 8] == ' ') {
      i += 9;
      continue;
    }
    out += s[i++];
  }
  return out;
}

// What the recording steps saw.
struct Seen {
  // The plain int fields up to runRc are answers that a test sets before a run, and their defaults
  // let a command go through to its end. The other fields are what the steps write down.
  std::vector<uint32_t> availableAsked;
  int available = 1;
  int supported = 0;
  int sessionChecks = 0;
  int copyGroup = 1;
  int queryVersionRc = 0;
  int parseRc = 0;
  int setQuery = 0;  // the queued request's sysObjQuery
  int runRc = 0;
  std::vector<std::string> calls;
  rmRestoreSpec queued{};
  // -1 means that the step was not reached, so a test can tell that from a real query type.
  int queryTypeAtQueue = -1, queryTypeAtRun = -1;
  restStatusCallback callbackAtRun = nullptr;
  void* userDataAtRun = nullptr;
};
// The steps are plain function pointers, and a lambda that captures anything cannot become one.
// They therefore reach the fixture's record through this pointer, which is set only between SetUp
// and TearDown.
Seen* gSeen = nullptr;

// Initialized by position, so the entries must stay in the order of the members of bxcSysObjOps.
// The last entry is null on purpose: the restore then uses its default display, which a test below
// checks for. The support and copy group steps leave no trace in calls, so the expected call lists
// do not show them.
const bxcSysObjOps kRecording = {
    [](uint32_t code) {
      gSeen->availableAsked.push_back(code);
      return gSeen->available;
    },
    [](uint32_t, sess*) { return gSeen->supported; },
    [](sess*, int mode) {
      gSeen->calls.push_back("checkSession " + std::to_string(mode));
      return 0;
    },
    [](sess*) { return gSeen->copyGroup; },
    [](sess*, ctObject*) {
      gSeen->calls.push_back("load");
      return 0;
    },
    [](rmRestoreCtx* ctx, rmRestoreSpec* r, int run) {
      gSeen->calls.push_back("request " + std::to_string(run));
      // The driver comes here twice: with run 0 to queue the request and with run 1 to carry it
      // out. The second call records what the context holds by then, which may differ from what it
      // held at the first.
      if (run) {
        gSeen->queryTypeAtRun = ctx->queryType;
        gSeen->callbackAtRun = ctx->statusCallback;
        gSeen->userDataAtRun = ctx->userData;
        return gSeen->runRc;
      }
      // Set in the driver's own request before the copy is taken. The driver reads it after this
      // call to decide whether a version query comes before the run.
      r->sysObjQuery = gSeen->setQuery;
      // Copied by value, so that a test can look at the request after the driver has returned.
      gSeen->queued = *r;
      gSeen->queryTypeAtQueue = ctx->queryType;
      return 0;
    },
    [](sess*, rmRestoreSpec*) {
      gSeen->calls.push_back("version");
      return gSeen->queryVersionRc;
    },
    [](uint32_t code, char**, int count, rmRestoreSpec*) {
      gSeen->calls.push_back("parse " + std::to_string(count));
      return gSeen->parseRc;
    },
    nullptr,
};

class SysObj : public RestoreTest {
 protected:
  // The message layer is taken down and started again with capture in every callback place, so
  // that message text lands in gOut. What the start itself printed is then cleared. The record is
  // in place before the steps that write to it are installed.
  void SetUp() override {
    RestoreTest::SetUp();
    nlCloseRepository();
    nlGlobalTerm();
    ASSERT_NE(nlGlobalInit(capture, capture, capture, capture, capture, capture, capture, capture, capture), nullptr);
    ASSERT_EQ(NLInit(orva::test::hostCopyRepository(ORVA_BIN_DIR).c_str(), 10, nullptr), 0);
    nlStrTableFill();
    {
      std::lock_guard<std::mutex> g(gM);
      gOut.clear();
    }
    clcdouble::reset();
    // The parsed command is a global that the tests fill in field by field. Without this, a
    // from-node or a date set by one test would reach the next.
    std::memset(&bxcCommand, 0, sizeof bxcCommand);
    gSeen = &seen_;
    bxcInstallSysObjOps(&kRecording);
    windows("2000", "server");
  }
  // A null table brings the default steps back before the record they write to goes away. The
  // operand pointers are cleared because they point into strings owned by this fixture.
  void TearDown() override {
    bxcInstallSysObjOps(nullptr);
    gSeen = nullptr;
    bxcCommand.operands = nullptr;
    bxcCommand.operandCount = 0;
    clcdouble::reset();
    RestoreTest::TearDown();
  }
  // The strings are moved into the fixture first and their addresses taken afterwards, since
  // moving a short string can move its characters too. The pointers hold until the next call. An
  // empty list gives a null array and a count of 0, as for a command without operands.
  void operands(std::vector<std::string> list) {
    owned_ = std::move(list);
    ptrs_.clear();
    for (std::string& s : owned_) ptrs_.push_back(s.data());
    bxcCommand.operands = ptrs_.empty() ? nullptr : ptrs_.data();
    bxcCommand.operandCount = (int32_t)ptrs_.size();
  }
  // Runs a driver with everything it prints collected.
  int run(int (*driver)(sess*, uint32_t), uint32_t sub, std::string* out) {
    {
      // Locked only for the clearing. If the lock were still held while the driver ran, the first
      // message through capture would wait on it for good.
      std::lock_guard<std::mutex> g(gM);
      gOut.clear();
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = driver(s_, sub);
    fflush(stdout);
    fflush(stderr);
    std::string text = testing::internal::GetCapturedStdout();
    text += testing::internal::GetCapturedStderr();
    // The result is stdout, then stderr, then the message text, whatever order they were written
    // in. Tests therefore look for pieces of it and not for the order of lines from different
    // channels. Each run replaces *out.
    std::lock_guard<std::mutex> g(gM);
    *out = unprefixed(text + gOut);
    return rc;
  }
  Seen seen_;
  std::vector<std::string> owned_;
  std::vector<char*> ptrs_;
};

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// ---- the tables ----

TEST_F(SysObj, SubcommandCodesAndTypeNames) {
  // A null name means that only a non-empty name is asked for. The row with 0x100 | 27 shows that
  // the bits above the low eight are ignored, and 22 and 33 lie just outside the table at either
  // end.
  struct Case {
    uint32_t sub, code;
    const char* name;
  } cases[] = {
      {23, 0x8000, "COM+ database"}, {24, 0x10000, "Certificate server database"}, {25, 0x40, "Event logs"},
      {26, 0x1000, nullptr},         {27, 0x100, "Cluster database"},             {28, 0x4000, nullptr},
      {29, 0x2000, nullptr},         {30, 0x200, "Active Directory"},              {31, 0x20, nullptr},
      {32, 0x80, nullptr},           {0x100 | 27, 0x100, "Cluster database"},      {22, 0, "System object"},
      {33, 0, "System object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub);
    EXPECT_EQ(BxcSysObjCode(c.sub), c.code);
    char name[64] = "x";
    EXPECT_EQ(BxcSysObjTypeName(name, sizeof name, c.sub), c.code ? 1 : 0);
    // Holds for unknown subcommands too: the call returns 0 but still writes the general name
    // "System object", so the caller has something to print.
    EXPECT_NE(name[0], '\0');
    if (c.name) {
      EXPECT_STREQ(name, c.name);
    }
  }
  // Four bytes hold three characters of "Certificate server database" and the closing null.
  char tiny[4];
  BxcSysObjTypeName(tiny, sizeof tiny, 24);
  EXPECT_STREQ(tiny, "Cer") << "cut to the buffer";
}

struct Queued {
  uint32_t kind, mask;
};
std::vector<Queued> registryQueued() {
  std::vector<Queued> q;
  for (const auto& s : clcdouble::rec().specs) q.push_back({s.spec.registryKind, s.spec.registryMask});
  return q;
}
// Needed by the vector comparison in EXPECT_EQ, because a plain struct has no equality of its own.
bool operator==(const Queued& a, const Queued& b) { return a.kind == b.kind && a.mask == b.mask; }

TEST_F(SysObj, RegistryMasksByPlatform) {
  // MACHINE subkeys queue kind 1, USER subkeys kind 2 and the whole registry kind 3. The whole
  // mask is the OR of the subkey masks: on 2000 0xF000000 for MACHINE and 0xC00000 for USER give
  // 0xFC00000, and on 95 0x1F8 and 0x6 give 510. name1 is the first operand as typed. name2 is the
  // last subkey looked at, even a refused one, so that a message can name it.
  struct Case {
    const char* os;
    std::vector<std::string> ops;
    int rc;
    std::vector<Queued> queued;
    const char* name1;
    const char* name2;
  } cases[] = {
      {"2000", {}, 0, {{3, 0xFC00000}}, "", ""},
      {"2000", {"entire"}, 0, {{3, 0xFC00000}}, "entire", ""},
      {"2000", {"ENTIRE", "SOFTWARE"}, 4303, {}, "ENTIRE", ""},
      {"2000", {"MACHINE"}, 4305, {}, "MACHINE", ""},
      {"2000", {"USER"}, 4305, {}, "USER", ""},
      {"2000", {"FOO"}, 4300, {}, "FOO", ""},
      {"2000", {"MACHINE", "SOFTWARE", "FOO"}, 4301, {{1, 0x8000000}}, "MACHINE", "FOO"},
      {"2000",
       {"machine", "sam", "System", "SECURITY", "SOFTWARE"},
       0,
       {{1, 0x1000000}, {1, 0x4000000}, {1, 0x2000000}, {1, 0x8000000}},
       "machine",
       "SOFTWARE"},
      {"2000", {"USER", ".DEFAULT", "curuser"}, 0, {{2, 0x800000}, {2, 0x400000}}, "USER", "curuser"},
      {"2000", {"MACHINE", "CONFIG"}, 4301, {}, "MACHINE", "CONFIG"},
      {"2000", {"USER", "SYSTEM"}, 4301, {}, "USER", "SYSTEM"},
      {"95", {}, 0, {{3, 510}}, "", ""},
      {"98",
       {"MACHINE", "CONFIG", "ENUM", "HARDWARE", "NETWORK", "SECURITY", "SOFTWARE", "SYSTEM"},
       0,
       {{1, 0x100}, {1, 0xC0}, {1, 0x80}, {1, 0x40}, {1, 0x20}, {1, 0x10}, {1, 0x8}},
       "MACHINE",
       "SYSTEM"},
      {"95", {"USER", ".DEFAULT", "CURUSER"}, 0, {{2, 0x4}, {2, 0x2}}, "USER", "CURUSER"},
      {"95", {"MACHINE", "SAM"}, 4301, {}, "MACHINE", "SAM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " " + std::to_string(c.ops.size()) + (c.ops.empty() ? "" : " " + c.ops.back()));
    windows(c.os, nullptr);
    operands(c.ops);
    clcdouble::reset();
    fileSpec* tmpl = fmNewFileSpec("", "", "");
    baSpec spec{};
    spec.fileSpec = tmpl;
    int queued = 0;
    {
      // The inner block ends the controller's life before the template is freed. A queued spec
      // that shared the template would have it freed twice.
      DccBackupController controller;
      EXPECT_EQ(BxcRegistryOperands(bxcCommand.operands, bxcCommand.operandCount, &spec, s_, &controller, &queued),
                c.rc);
      EXPECT_EQ(registryQueued(), c.queued);
      EXPECT_EQ(queued, (int)c.queued.size());
      EXPECT_STREQ(spec.name1, c.name1);
      EXPECT_STREQ(spec.name2, c.name2);
      EXPECT_EQ(spec.fileSpec, tmpl) << "the template stays the caller's";
      // Compared while the controller still holds the file specs. Once they are freed, an address
      // could be used again and equal addresses would prove nothing.
      const auto& owned = clcdouble::rec().owned;
      for (size_t i = 0; i < owned.size(); ++i) {
        EXPECT_NE(owned[i], tmpl);
        for (size_t j = 0; j < i; ++j) EXPECT_NE(owned[i], owned[j]) << "each queued spec has its own file spec";
      }
    }  // the controller frees what it was given
    fmDeleteFileSpec(tmpl);
  }
}

TEST_F(SysObj, EventLogMasks) {
  // Each operand is a log of its own, with no leading hive word as the registry has. The whole
  // mask 0xE000000 is 0x2000000, 0x4000000 and 0x8000000 together. An unknown name stops the walk,
  // so SECURITY after FOO is not queued although SYSTEM before it was. On 95 and 98 the answer is
  // 4314 even without operands.
  struct Case {
    const char* os;
    std::vector<std::string> ops;
    int rc;
    std::vector<uint32_t> masks;
  } cases[] = {
      {"2000", {}, 0, {0xE000000}},
      {"2000", {"Entire"}, 0, {0xE000000}},
      {"2000", {"ENTIRE", "SYSTEM"}, 4308, {}},
      {"2000", {"SYSTEM", "application"}, 0, {0x2000000, 0x8000000}},
      {"2000", {"SECURITY"}, 0, {0x4000000}},
      {"2000", {"SYSTEM", "FOO", "SECURITY"}, 4307, {0x2000000}},
      {"nt4", {"APPLICATION"}, 0, {0x8000000}},
      {"95", {}, 4314, {}},
      {"98", {"SYSTEM"}, 4314, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " " + std::to_string(c.ops.size()));
    windows(c.os, nullptr);
    operands(c.ops);
    clcdouble::reset();
    fileSpec* tmpl = fmNewFileSpec("", "", "");
    baSpec spec{};
    spec.fileSpec = tmpl;
    int queued = 0;
    {
      DccBackupController controller;
      EXPECT_EQ(BxcEventLogOperands(bxcCommand.operands, bxcCommand.operandCount, &spec, s_, &controller, &queued),
                c.rc);
    }
    std::vector<uint32_t> masks;
    for (const auto& s : clcdouble::rec().specs) masks.push_back(s.spec.eventLogMask);
    EXPECT_EQ(masks, c.masks);
    EXPECT_EQ(queued, (int)c.masks.size());
    fmDeleteFileSpec(tmpl);
  }
}

// ---- BACKUP ----

TEST_F(SysObj, EachTypeQueuesOneSpecWithItsFields) {
  // dirFlags is one column for three fields, dirContents, wildcard and subdir, which go on and off
  // together. No operands are set here, so the registry and the event logs queue their single
  // whole spec like the other types.
  struct Case {
    uint32_t sub, code, backupType, filesOnly, ensureParents, dirFlags;
  } cases[] = {
      {23, 0x8000, 2, 1, 0, 0}, {24, 0x10000, 7, 1, 1, 0}, {25, 0x40, 2, 1, 1, 0}, {26, 0x1000, 18, 1, 1, 0},
      {27, 0x100, 2, 0, 0, 1},  {28, 0x4000, 18, 1, 1, 0}, {29, 0x2000, 2, 0, 0, 1}, {30, 0x200, 7, 1, 1, 0},
      {31, 0x20, 2, 1, 1, 0},   {32, 0x80, 2, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub);
    clcdouble::reset();
    // Overwrites the record in place. gSeen still points at it, so the steps need not be installed
    // again.
    seen_ = Seen{};
    std::string out;
    ob_->msgMode = 4;
    ASSERT_EQ(run(BxcSelSystemObject, c.sub, &out), 0) << out;
    ASSERT_EQ(clcdouble::rec().specs.size(), 1u);
    const baSpec& s = clcdouble::rec().specs[0].spec;
    EXPECT_EQ(s.objectType, c.code);
    EXPECT_EQ(s.backupType, c.backupType);
    EXPECT_EQ(s.filesOnly, c.filesOnly);
    EXPECT_EQ(s.ensureParents, c.ensureParents);
    EXPECT_EQ(s.dirContents, c.dirFlags);
    EXPECT_EQ(s.wildcard, c.dirFlags);
    EXPECT_EQ(s.subdir, c.dirFlags);
    EXPECT_EQ(s.dirsOnly, 0u);
    EXPECT_EQ(s.fsRoot, 0u);
    EXPECT_EQ(s.wholeFs, 0u);
    EXPECT_EQ(s.treeMode, 2);
    EXPECT_NE(s.serverFsTable, nullptr);
    EXPECT_NE(s.localFsTable, nullptr);
    EXPECT_NE(s.sysObjFileSpec, nullptr);
    EXPECT_EQ(clcdouble::rec().specs[0].fs, "");
    // The order counts: the status output is set before anything is queued, and the flag and the
    // pump follow the queueing. The controller is deleted last, even though the pump is what gives
    // the result.
    EXPECT_EQ(clcdouble::rec().calls,
              (std::vector<std::string>{"construct", "bacInit 1 0 0", "bacSetStatusOutput 1 0 0", "bacRequestHandler",
                                        "bacFlag 8", "bacPumpStatus", "delete"}));
    EXPECT_EQ(seen_.calls, (std::vector<std::string>{"checkSession 1"}));
    // Only these four types ask about a library. For the others the list must stay empty, which
    // shows that the question is not put at all.
    const bool needsLibrary = c.code == 0x8000 || c.code == 0x100 || c.code == 0x2000 || c.code == 0x80;
    EXPECT_EQ(seen_.availableAsked, needsLibrary ? std::vector<uint32_t>{c.code} : std::vector<uint32_t>{});
  }
}

TEST_F(SysObj, BackupStopsAtItsChecksWithTheirMessages) {
  std::string out;
  // The four that need a library: 13014 and 922 before any session work.
  seen_.available = 0;
  // The empty call list proves that the library question comes before the session check. After the
  // loop, out holds the text of the last run only, that of 32, which is why the Removable-storage
  // name is looked for there.
  for (uint32_t sub : {23u, 27u, 29u, 32u}) {
    seen_.calls.clear();
    EXPECT_EQ(run(BxcSelSystemObject, sub, &out), 922) << sub;
    EXPECT_TRUE(has(out, "cannot be processed on this machine: the system library it needs is not available.")) << out;
    EXPECT_TRUE(seen_.calls.empty());
  }
  EXPECT_TRUE(has(out, "Removable-storage database cannot be processed")) << out;
  seen_.available = 1;
  // The support check's refusal is reported and returned.
  seen_.supported = 4312;
  EXPECT_EQ(run(BxcSelSystemObject, 26, &out), 4312);
  EXPECT_TRUE(has(out, "The system object type is not valid here")) << out;
  seen_.supported = 0;
  // No backup copy group.
  seen_.copyGroup = 0;
  EXPECT_EQ(run(BxcSelSystemObject, 31, &out), -1);
  EXPECT_TRUE(has(out, "The active policy set has no backup copy group.")) << out;
  // Covers every run in this test, because the recorder has not been reset since SetUp: a
  // controller made at any of the checks would show here.
  EXPECT_TRUE(clcdouble::rec().calls.empty()) << "no controller made";
}

TEST_F(SysObj, BadRegistryOperandsAfterGoodOnesStillBackUpTheGoodOnes) {
  ob_->msgMode = 4;
  std::string out;
  operands({"MACHINE", "SOFTWARE", "FOO"});
  // FOO is refused with 4301, but SOFTWARE was already queued. The driver therefore pumps it to
  // the end and returns 4 for a backup that failed in part, instead of the operand's own code.
  EXPECT_EQ(run(BxcSelSystemObject, 31, &out), 4);
  EXPECT_TRUE(has(out, "\nInvalid Subkey 'FOO' specified for Registry Hive 'MACHINE'.\n\n")) << out;
  EXPECT_EQ(clcdouble::rec().calls,
            (std::vector<std::string>{"construct", "bacInit 1 0 0", "bacSetStatusOutput 1 0 0", "bacRequestHandler",
                                      "bacFlag 8", "bacPumpStatus", "delete"}));
  EXPECT_TRUE(has(out, "Backing up Registry.\n")) << out;
  EXPECT_TRUE(has(out, "Backup of Registry failed.\n")) << out;
  // Nothing queued: released at once, the code returned.
  clcdouble::reset();
  // With no spec queued there is nothing to pump, so the handler, flag and pump calls are absent
  // and the operand's code 4300 comes back unchanged.
  operands({"FOO"});
  EXPECT_EQ(run(BxcSelSystemObject, 31, &out), 4300);
  EXPECT_TRUE(has(out, "\nInvalid Registry Hive 'FOO'.\n\n")) << out;
  EXPECT_EQ(clcdouble::rec().calls,
            (std::vector<std::string>{"construct", "bacInit 1 0 0", "bacSetStatusOutput 1 0 0", "delete"}));
  clcdouble::reset();
  operands({"MACHINE"});
  EXPECT_EQ(run(BxcSelSystemObject, 31, &out), 4305);
  EXPECT_TRUE(has(out, "\nAt least one registry subkey must be specified.\n\n")) << out;
  clcdouble::reset();
  operands({"ENTIRE", "SOFTWARE"});
  EXPECT_EQ(run(BxcSelSystemObject, 31, &out), 4303);
  EXPECT_TRUE(has(out, "\nSubkeys may not be specified with ENTIRE.\n\n")) << out;
}

TEST_F(SysObj, AFailedBackupGivesFourAndASuccessZero) {
  ob_->msgMode = 4;
  std::string out;
  // A failure from the pump is turned into 4, whatever its own code, here 4312. The reset below
  // also takes this answer back, so the second run succeeds.
  clcdouble::rec().pumpRc = 4312;  // what the staging answers for now
  EXPECT_EQ(run(BxcSelSystemObject, 26, &out), 4);
  EXPECT_TRUE(has(out, "Backup of File Replication Service failed.\n")) << out;
  clcdouble::reset();
  EXPECT_EQ(run(BxcSelSystemObject, 26, &out), 0);
  EXPECT_TRUE(has(out, "File Replication Service backed up successfully.\n")) << out;
}

// ---- RESTORE ----

TEST_F(SysObj, RestoreChecksAreInvertedForActiveDirectoryAndTheCertificateServer) {
  // For 30 and 24 a support answer of 0 means that the service is running, which stops the restore
  // with 4320 or 4329, while a nonzero answer lets it go on. For the other types 0 goes on and a
  // nonzero answer is refused as 4312, even when the check said 3030.
  struct Case {
    uint32_t sub;
    int supported, rc;
    const char* text;  // the refusal's message
  } cases[] = {
      {30, 0, 4320, "Active Directory must be stopped for the restore"},
      {30, 4312, 0, nullptr},
      {30, 3030, 0, nullptr},
      {24, 0, 4329, "4329"},
      {24, 4312, 0, nullptr},
      {26, 0, 0, nullptr},
      {26, 4312, 4312, "The system object type is not valid here"},
      {28, 3030, 4312, "The system object type is not valid here"},
      {31, 4312, 4312, "The system object type is not valid here"},
      {25, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sub) + " " + std::to_string(c.supported));
    seen_ = Seen{};
    seen_.supported = c.supported;
    std::string out;
    EXPECT_EQ(run(BxcRestoreSystemObject, c.sub, &out), c.rc);
    if (c.text) {
      EXPECT_TRUE(has(out, c.text)) << out;
      // The mode 0 session check comes before the support check, so it is in the list even for a
      // refused restore. The mode 1 check and the table load are not reached.
      EXPECT_EQ(seen_.calls, (std::vector<std::string>{"checkSession 0"})) << "nothing queued";
    } else {
      ASSERT_FALSE(seen_.calls.empty());
      EXPECT_EQ(seen_.calls.back(), "request 1");
    }
  }
}

TEST_F(SysObj, TheKindFiveRequestAndItsRun) {
  // Only the event logs and the registry have their operands parsed. The other types run with the
  // same operand set and must not call the parser. The replace value is 2 except for 29, which
  // uses 4.
  struct Case {
    uint32_t sub, code;
    uint8_t replace;
    bool parses;
  } cases[] = {
      {23, 0x8000, 2, false}, {25, 0x40, 2, true},   {26, 0x1000, 2, false}, {27, 0x100, 2, false},
      {28, 0x4000, 2, false}, {29, 0x2000, 4, false}, {31, 0x20, 2, true},    {32, 0x80, 2, false},
  };
  strcpy(bxcCommand.fromNode, "OTHER");
  strcpy(bxcCommand.fromOwner, "ME");
  operands({"SYSTEM"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub);
    seen_ = Seen{};
    std::string out;
    ASSERT_EQ(run(BxcRestoreSystemObject, c.sub, &out), 0) << out;
    std::vector<std::string> want = {"checkSession 0", "checkSession 1", "load"};
    if (c.parses) want.push_back("parse 1");
    want.push_back("request 0");
    want.push_back("request 1");
    EXPECT_EQ(seen_.calls, want);
    EXPECT_EQ(seen_.queued.kind, RM_KIND_SYSOBJ);
    EXPECT_EQ(seen_.queued.objectCode, c.code);
    EXPECT_EQ(seen_.queued.replace, c.replace);
    EXPECT_EQ(seen_.queued.replaceMode, 2);
    EXPECT_STREQ(seen_.queued.node, "OTHER");
    EXPECT_STREQ(seen_.queued.owner, "ME");
    EXPECT_NE(seen_.queued.fsTable, nullptr);
    EXPECT_EQ(seen_.queryTypeAtRun, seen_.queryTypeAtQueue) << "no version query";
  }
  // The from-node and from-owner names go into the session as well as into the request.
  EXPECT_STREQ(s_->sessGetStr(s_, SA_FROMNODE), "OTHER");
  EXPECT_STREQ(s_->sessGetStr(s_, SA_FROMOWNER), "ME");
}

// The restore reports through the restore status display with its own
// record, and the request carries the command's options like a file restore.
TEST_F(SysObj, TheRestoreRunsWithTheStatusDisplayAndTheCommandsOptions) {
  bxcCommand.inactive = 1;
  bxcCommand.latest = 1;
  bxcCommand.pitDateGiven = 1;
  dateSetMax(&bxcCommand.pitDate);
  strcpy(bxcCommand.description, "weekly");
  // Message mode 4 reaches the request as 1, and the other two modes tried, 1 and 0, both as 2.
  const struct {
    int msgMode;
    uint8_t expected;
  } modes[] = {{4, 1}, {1, 2}, {0, 2}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.msgMode);
    seen_ = Seen{};
    ob_->msgMode = m.msgMode;
    std::string out;
    ASSERT_EQ(run(BxcRestoreSystemObject, 28, &out), 0) << out;
    // The installed table has a null callback, so this checks the default one.
    EXPECT_EQ(seen_.callbackAtRun, &cgRestoreStatus);
    EXPECT_NE(seen_.userDataAtRun, nullptr);
    EXPECT_EQ(seen_.queued.msgMode, m.expected);
    EXPECT_EQ(seen_.queued.inactive, 1);
    EXPECT_EQ(seen_.queued.latest, 1);
    EXPECT_EQ(seen_.queued.pitDateSet, 1);
    EXPECT_EQ(std::memcmp(&seen_.queued.pitDate, &bxcCommand.pitDate, sizeof bxcCommand.pitDate), 0);
    EXPECT_STREQ(seen_.queued.description, "weekly");
    EXPECT_EQ(seen_.queued.replace, 2) << "the type's replace value wins over the option's";
    EXPECT_EQ(seen_.queued.replaceMode, 2);
  }
}

TEST_F(SysObj, AVersionQueryRunsWhenTheRequestAsksForItAndItsFailureEndsTheCommand) {
  std::string out;
  // Makes the queueing step mark the request, so the version query must fall between the two
  // request calls and the run must see query type 12. When the query fails with 104, its code is
  // returned and the run does not take place.
  seen_.setQuery = 1;
  EXPECT_EQ(run(BxcRestoreSystemObject, 27, &out), 0);
  EXPECT_EQ(seen_.calls, (std::vector<std::string>{"checkSession 0", "checkSession 1", "load", "request 0", "version",
                                                   "request 1"}));
  EXPECT_EQ(seen_.queryTypeAtRun, 12);
  seen_ = Seen{};
  seen_.setQuery = 1;
  seen_.queryVersionRc = 104;
  EXPECT_EQ(run(BxcRestoreSystemObject, 27, &out), 104);
  EXPECT_EQ(seen_.calls.back(), "version");
  // The operand parser's refusal is returned as it is.
  seen_ = Seen{};
  seen_.parseRc = 4312;
  EXPECT_EQ(run(BxcRestoreSystemObject, 31, &out), 4312);
  // No operands were set in this test, hence the count of 0. The refusal comes before the request
  // is queued.
  EXPECT_EQ(seen_.calls.back(), "parse 0");
  // The four that need a library stop first.
  seen_ = Seen{};
  seen_.available = 0;
  EXPECT_EQ(run(BxcRestoreSystemObject, 29, &out), 922);
  EXPECT_TRUE(seen_.calls.empty());
  EXPECT_TRUE(has(out, "cannot be processed on this machine")) << out;
}

TEST_F(SysObj, ActivateKeyIsNamedAfterARegistryRestore) {
  ob_->msgMode = 4;
  ob_->bActivateKey = 1;
  std::string out;
  EXPECT_EQ(run(BxcRestoreSystemObject, 31, &out), 0);
  EXPECT_TRUE(has(out, "Restoring Registry.\n")) << out;
  EXPECT_TRUE(has(out, "The restored data will become active at the next restart of the machine.\n")) << out;
  // The restart message depends on a successful run as well as on the option. With the option
  // still on, a failed run prints the error and leaves the restart message out.
  seen_.runRc = 4312;
  EXPECT_EQ(run(BxcRestoreSystemObject, 31, &out), 4312);
  EXPECT_FALSE(has(out, "become active")) << out;
  EXPECT_TRUE(has(out, "The system object type is not valid here")) << "a failed registry run is reported";
}

// With the system-state layer's own answers the commands stop at their
// checks: the four without their libraries, the rest at the support check
// or the staging.
TEST_F(SysObj, TheSystemStateLayersAnswersStopEachCommand) {
  // Entries left null fall back to the default steps, so only the session, table and copy group
  // steps are replaced and no server is needed for them. The availability and support answers are
  // the real ones.
  bxcSysObjOps ops{};
  ops.checkSession = kRecording.checkSession;
  ops.loadServerTable = kRecording.loadServerTable;
  ops.hasBackupCopyGroup = kRecording.hasBackupCopyGroup;
  bxcInstallSysObjOps(&ops);
  std::string out;
  for (uint32_t sub : {23u, 27u, 29u, 32u}) {
    EXPECT_EQ(run(BxcRestoreSystemObject, sub, &out), 922) << sub;
    EXPECT_EQ(run(BxcSelSystemObject, sub, &out), 922) << sub;
  }
  // Active Directory and the certificate server are refused only while
  // their services run; on this server neither does, so the restore goes on.
  EXPECT_NE(run(BxcRestoreSystemObject, 30, &out), 4320);
  EXPECT_FALSE(has(out, "Active Directory must be stopped for the restore")) << out;
  EXPECT_NE(run(BxcRestoreSystemObject, 24, &out), 4329);
  for (uint32_t sub : {26u, 28u}) {
    EXPECT_EQ(run(BxcRestoreSystemObject, sub, &out), 4312) << sub;
    EXPECT_EQ(run(BxcSelSystemObject, sub, &out), 4312) << sub;
    EXPECT_TRUE(has(out, "The system object type is not valid here")) << out;
  }
  EXPECT_EQ(run(BxcRestoreSystemObject, 31, &out), 4312);
}

// ---- the version query ----

TEST_F(SysObj, OnlyTheFirstVersionCounts) {
  rmRestoreSpec* r = request(RM_KIND_SYSOBJ, "SYSTEM OBJECT", "\\HOST", "\\CLUSTERDB");
  Answer first;
  first.hl = "\\HOST";
  first.ll = "\\CLUSTERDB";
  // The 64-bit id is split into the two version words: 0x500000007 gives 7 in passThrough1 from
  // its low half and 5 in passThrough2 from its high half.
  first.id = 0x500000007ull;
  first.attr = srvRecord(3, FIO_OBJTYPE_FILE);
  // Differs in id and size, so a query that let later answers overwrite the first would show 9 and
  // 99 in the request.
  Answer second = first;
  second.id = 9;
  second.attr = srvRecord(99, FIO_OBJTYPE_FILE);
  answer(cat({backAnswer(first, VB_BackQryResp), backAnswer(second, VB_BackQryResp), endTxn(1, 0)}));
  EXPECT_EQ(BxcQuerySysObjVersion(s_, r), 0);
  EXPECT_EQ(r->passThrough1, 7u);
  EXPECT_EQ(r->passThrough2, 5u);
  // Read into a local first, since EXPECT_EQ takes its arguments by reference and a field of a
  // packed record may not be aligned for that.
  const uint64_t size = r->singleAttrib.size;  // a packed record
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(sentCount(VB_BackQry), 1);
}

TEST_F(SysObj, NoVersionIsNothingFound) {
  // Both transaction ends arrive without an answer before them, and both must give 104 and leave
  // the version word at zero. The second, with 2 and 2, must not come back as a different code.
  for (const Bytes& end : {endTxn(1, 0), endTxn(2, 2)}) {
    rmRestoreSpec* r = request(RM_KIND_SYSOBJ, "SYSTEM OBJECT", "\\HOST", "\\NTDS");
    answer(end);
    EXPECT_EQ(BxcQuerySysObjVersion(s_, r), 104);
    EXPECT_EQ(r->passThrough1, 0u);
  }
}

}  // namespace
