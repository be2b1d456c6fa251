// The backup command drivers: the spec each operand becomes, the order of
// the calls towards the controller (a recording stand-in), the refusals
// and their messages, and the failure texts.
#include "badrivers.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include "bacontrol.h"
#include "bxcparse.h"
#include "bxmem.h"
#include "bxmservfixture.h"
#include "clcdoubles.h"
#include "commtest.h"
#include "des.h"
#include "desseam.h"
#include "fiosubsys.h"
#include "evlog.h"
#include "fspec.h"
#include "inclexcl.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "optblock.h"
#include "optvalues.h"
#include "orva/host.h"
#include "osinfo.h"
#include "parse.h"
#include "prompt.h"
#include "pswd.h"
#include "sess.h"
#include "sessctl.h"

namespace {

// Guards gOut, which the catalogue callbacks append to and printed() reads, so a message arriving
// on another thread cannot tear the string.
std::mutex gM;
std::string gOut;
void capture(const char* text) {
  std::lock_guard<std::mutex> g(gM);
  gOut += text;
}
// Drops each message number so that tests compare wording alone. The shape is nine characters:
// "VQS", a digit at offset 3, a digit at 6, a capital at 7 and a space at 8. "VQS1234E Selective"
// becomes "Selective", wherever in the text it stands; offsets 4 and 5 are not looked at. The i +
// 9 test comes before the indexed reads, so a short tail is copied as it is.
std::string unprefixed(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, 3, "VQS") == 0 && i + 9 <= s.size() && isdigit((unsigned char)s[i + 3]) &&
        isdigit((unsigned char)s[i + 6]) && isupper((unsigned char)s[i + 7]) && s[i + 8] == ' ') {
      // Going back to the loop head tests the new position too, so two numbers in a row are both
      // dropped.
      i += 9;
      continue;
    }
    out += s[i++];
  }
  return out;
}
// Returns everything caught since SetUp cleared the buffer, not just the last message; a test that
// wants later text takes the length first and cuts there. Stripping the joined text also finds a
// number that arrived split over two callbacks.
std::string printed() {
  std::lock_guard<std::mutex> g(gM);
  return unprefixed(gOut);
}

// The engine pieces the operand parser and the file layer need, with the
// catalogue captured.
class DriverBase : public commtest::CommFixture {
 protected:
  void SetUp() override {
    CommFixture::SetUp();
    traceFlags[TR_COMM] = 0;
    setenv("ORVA_COMPUTERNAME", "HOST", 1);
    // All nine output channels lead to the same capture, so printed() does not depend on which one
    // a message takes. Text that goes to stderr or stdout is caught by gtest's own capture
    // instead.
    ASSERT_NE(nlGlobalInit(capture, capture, capture, capture, capture, capture, capture, capture, capture), nullptr);
    ASSERT_EQ(NLInit(orva::test::hostCopyRepository(ORVA_BIN_DIR).c_str(), 10, nullptr), 0);
    nlStrTableFill();
    psOsInfoReset();
    // The file layer's record is process-wide; it is zeroed before the seams go in so that nothing
    // from an earlier test is taken for set-up state.
    std::memset(fioGetSubSysGlobal(), 0, sizeof(fioGlobalRec));
    fioInstallSeams();
    // Pins the process's current directory, so that nothing resolved relative to it depends on
    // where the test was started.
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\"));
    clcdouble::reset();
    // The drivers read their command from this global. Zeroing it undoes what an earlier test left
    // there, such as schedLogBracket or subCode, and leaves the operand count at 0.
    std::memset(&bxcCommand, 0, sizeof bxcCommand);
    {
      // The block releases the lock before the test body runs, since capture() takes the same
      // non-recursive mutex. Clearing here also discards whatever the set-up itself printed.
      std::lock_guard<std::mutex> g(gM);
      gOut.clear();
    }
  }
  void TearDown() override {
    // The command record outlives the fixture while the operand strings are members of it, so the
    // pointers are taken out of the record first.
    bxcDropOperandsHere();
    fioSubSysFreeLibs();
    std::memset(fioGetSubSysGlobal(), 0, sizeof(fioGlobalRec));
    nlCloseRepository();
    nlGlobalTerm();
    psOsInfoReset();
    CommFixture::TearDown();
  }
  // Installs the operands in the command record. The strings are moved to their final place before
  // their addresses are taken, because a short string keeps its text inside the object and moving
  // it would leave the pointer behind. The pointers stay good until the next call or the end of
  // the test. An empty list gives a null array and count 0.
  void operands(std::vector<std::string> list) {
    bxcDropOperandsHere();
    owned_ = std::move(list);
    ptrs_.clear();
    for (std::string& s : owned_) ptrs_.push_back(s.data());
    bxcCommand.operands = ptrs_.empty() ? nullptr : ptrs_.data();
    bxcCommand.operandCount = (int32_t)ptrs_.size();
  }
  // Only the record's view is cleared; the strings stay in owned_ until operands() replaces them.
  void bxcDropOperandsHere() {
    bxcCommand.operands = nullptr;
    bxcCommand.operandCount = 0;
  }
  std::vector<std::string> owned_;
  std::vector<char*> ptrs_;
};

// ---- the spec table ----

class SpecTable : public DriverBase {};

TEST_F(SpecTable, EachOperandGivesItsFields) {
  struct Case {
    const char* operand;
    int driver;
    // Inputs a case does not name are zero. The expected values follow in declaration order: 2, 1,
    // 0, 1, 1, 0, 0, 0, 0, 2 for a selective "C:\d\*.txt" means type 2, files only, no directory
    // contents, wildcard, parents ensured, then four zeros and tree mode 2. In these cases the
    // parents are ensured where files only is set or the driver is ARCHIVE.
    bxcSpecInputs in;
    // expected
    uint32_t backupType, filesOnly, dirContents, wildcard, ensureParents, subdir, fsRoot, noHl, wholeFs;
    // Tree mode is 1 in a single case, the whole file space for INCREMENTAL without slowIncr; the
    // other cases expect 2. The two whole-space cases also expect subdir 1 although subdirYes is
    // 0.
    uint8_t treeMode;
  } cases[] = {
      // A pattern sends files only; everything in a directory sends its
      // directories too.
      {"C:\\d\\*.txt", BXC_DRV_SELECTIVE, {}, 2, 1, 0, 1, 1, 0, 0, 0, 0, 2},
      {"C:\\d\\*", BXC_DRV_SELECTIVE, {}, 2, 0, 1, 1, 0, 0, 0, 0, 0, 2},
      {"C:\\d\\*.txt", BXC_DRV_INCREMENTAL, {}, 0, 1, 0, 1, 1, 0, 0, 0, 0, 2},
      {"C:\\d\\*", BXC_DRV_INCREMENTAL, {}, 0, 0, 1, 1, 0, 0, 0, 0, 0, 2},
      // DIRSONLY keeps a pattern from meaning files only.
      {"C:\\d\\*.txt", BXC_DRV_SELECTIVE, {.dirsOnly = 1}, 2, 0, 0, 1, 0, 0, 0, 0, 0, 2},
      {"C:\\d\\file", BXC_DRV_SELECTIVE, {.filesOnly = 1}, 2, 1, 0, 0, 1, 0, 0, 0, 0, 2},
      // SUBDIR is 1 for yes only.
      {"C:\\d\\*", BXC_DRV_SELECTIVE, {.subdirYes = 1}, 2, 0, 1, 1, 0, 1, 0, 0, 0, 2},
      {"C:\\d\\f", BXC_DRV_INCREMENTAL, {.incrByDate = 1, .volInformation = 1}, 1, 0, 0, 0, 0, 0, 1, 0, 0, 2},
      // ARCHIVE always makes sure of the parents.
      {"C:\\d\\f", BXC_DRV_ARCHIVE, {.deleteFiles = 1, .v2Archive = 1}, 4, 0, 0, 0, 1, 0, 0, 0, 0, 2},
      // A file at the root: no high-level name.
      {"C:\\f", BXC_DRV_SELECTIVE, {}, 2, 0, 0, 0, 0, 0, 1, 1, 0, 2},
      {"C:\\f", BXC_DRV_INCREMENTAL, {}, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2},
      // A whole file space for INCREMENTAL, quick and slow.
      {"C:", BXC_DRV_INCREMENTAL, {}, 0, 0, 1, 1, 0, 1, 1, 0, 1, 1},
      {"C:", BXC_DRV_INCREMENTAL, {.slowIncr = 1}, 0, 0, 1, 1, 0, 1, 1, 0, 1, 2},
  };
  for (const Case& k : cases) {
    // The parsed operand belongs to the test and is freed at the end of the round. The filled spec
    // holds this same pointer, not a copy, so it must not be used after that.
    fileSpec* fs = ParseBackOperand(k.operand);
    ASSERT_NE(fs, nullptr) << k.operand;
    baSpec spec{};
    // A value no case expects, so a driver path that forgets to set the tree mode is noticed.
    spec.treeMode = 9;
    bxcFillBackupSpec(&spec, fs, k.driver, &k.in);
    const std::string what = std::string(k.operand) + " driver " + std::to_string(k.driver);
    EXPECT_EQ(spec.fileSpec, fs) << what;
    EXPECT_EQ(spec.backupType, k.backupType) << what;
    // File operands are object type 1; the image driver's specs use 16 instead.
    EXPECT_EQ(spec.objectType, 1u) << what;
    EXPECT_EQ(spec.filesOnly, k.filesOnly) << what;
    EXPECT_EQ(spec.dirContents, k.dirContents) << what;
    EXPECT_EQ(spec.wildcard, k.wildcard) << what;
    EXPECT_EQ(spec.ensureParents, k.ensureParents) << what;
    EXPECT_EQ(spec.subdir, k.subdir) << what;
    EXPECT_EQ(spec.fsRoot, k.fsRoot) << what;
    EXPECT_EQ(spec.noHl, k.noHl) << what;
    EXPECT_EQ(spec.wholeFs, k.wholeFs) << what;
    EXPECT_EQ(spec.treeMode, k.treeMode) << what;
    EXPECT_EQ(spec.dirsOnly, (uint32_t)k.in.dirsOnly) << what;
    // Both flags are compared just for ARCHIVE, whose single case sets both inputs to 1.
    if (k.driver == BXC_DRV_ARCHIVE) {
      EXPECT_EQ(spec.deleteFiles, 1u);
      EXPECT_EQ(spec.v2Archive, 1u);
    }
    fmDeleteFileSpec(fs);
  }
}

// For this driver the file spec may be null: the fields are fixed and do not come from the
// operand's names. The dirsOnly input of 1 must not get through, hence the 0 expected below.
TEST_F(SpecTable, ImageByDateSpecsNameWholeVolumes) {
  baSpec spec{};
  bxcSpecInputs in{};
  in.dirsOnly = 1;
  bxcFillBackupSpec(&spec, nullptr, BXC_DRV_IMAGE_BY_DATE, &in);
  EXPECT_EQ(spec.backupType, 10u);
  EXPECT_EQ(spec.objectType, 16u);
  EXPECT_EQ(spec.dirsOnly, 0u);
  EXPECT_EQ(spec.filesOnly, 0u);
  EXPECT_EQ(spec.wildcard, 1u);
  EXPECT_EQ(spec.dirContents, 1u);
  EXPECT_EQ(spec.subdir, 1u);
  EXPECT_EQ(spec.fsRoot, 1u);
  EXPECT_EQ(spec.noHl, 1u);
  EXPECT_EQ(spec.wholeFs, 1u);
  EXPECT_EQ(spec.treeMode, 2);
}

// With operands the iterator walks the array; with a count of 0 it walks the list; with neither,
// the init refuses. Asking again after the end gives the end code again, so a caller may probe
// once more.
TEST_F(SpecTable, TheIteratorWalksOperandsOrTheDomain) {
  BxcOperandIterator it;
  EXPECT_EQ(opIterInit(&it, 0, nullptr, nullptr), -1);
  char a[] = "A:", b[] = "B:";
  char* ops[] = {a, b};
  ASSERT_EQ(opIterInit(&it, 2, ops, nullptr), 0);
  std::vector<std::string> seen;
  while (opIterNext(&it) == 0) seen.push_back(it.current);
  EXPECT_EQ(seen, (std::vector<std::string>{"A:", "B:"}));
  EXPECT_EQ(opIterNext(&it), RC_FINISHED);
  char d1[] = "C:", d2[] = "SYSTEM OBJECT";
  // The members are the next node and the text. n2 comes first because n1 holds its address, which
  // makes the order "C:", then "SYSTEM OBJECT".
  optListNode n2{nullptr, d2}, n1{&n2, d1};
  ASSERT_EQ(opIterInit(&it, 0, nullptr, &n1), 0);
  seen.clear();
  while (opIterNext(&it) == 0) seen.push_back(it.current);
  EXPECT_EQ(seen, (std::vector<std::string>{"C:", "SYSTEM OBJECT"}));
  // The iterator hands out "SYSTEM OBJECT" like any other entry. This flag is how a caller can
  // tell a domain entry from one typed on the command line.
  EXPECT_TRUE(it.fromDomain);
}

// Three groups of codes: fixed texts compared whole with no message number, catalogue messages
// searched for after the number is stripped, and codes that reach the return-code reporter and so
// appear in printed() instead of on stderr.
TEST_F(SpecTable, FailureTextsGoToStandardError) {
  fileSpec* fs = fmNewFileSpec("\\\\host\\c$", "\\d", "\\f");
  // Set in lower case, while the messages below show "C:" in upper case.
  fmSetDriveLetter(fs, 'c');
  baSpec spec{};
  std::strcpy(spec.name1, "HKLM");
  std::strcpy(spec.name2, "SOFTWARE");
  // The object type chooses the name in the 4312 text: 0x40 gives 'Event logs'. The hive and
  // subkey texts come from name1 and name2.
  spec.objectType = 0x40;
  struct Case {
    int rc;
    const char* text;
  } cases[] = {
      {275, "\nRemovable Storage Manager (RSM) is not supported on this OS level.\n"},
      {4300, "\nInvalid Registry Hive 'HKLM'.\n\n"},
      {4301, "\nInvalid Subkey 'SOFTWARE' specified for Registry Hive 'HKLM'.\n\n"},
      {4303, "\nSubkeys may not be specified with ENTIRE.\n\n"},
      {4305, "\nAt least one registry subkey must be specified.\n\n"},
      {4307, "\nAn invalid eventlog was specified.\n\n"},
      {4308, "\nSpecific logs may not be specified with ENTIRE.\n\n"},
      {4312, "\n'Event logs' is not a valid system object type.\n\n"},
      {4313, "\nA system object type must be specified.\n\n"},
      {4315, "\nNot enough arguments specified for NT active directory backup.\n\n"},
      {4316, "\nToo many arguments specified for NT active directory backup.\n\n"},
      {4317, "\nNo NTDS server name specified for NT active directory backup.\n\n"},
      {4318, "\nNT Active Directory is not supported in this OS level.\n\n"},
  };
  for (const Case& k : cases) {
    testing::internal::CaptureStderr();
    // The result is 0 whatever the code, so it says nothing about the backup and a caller must
    // keep its own return code.
    EXPECT_EQ(BxcBackupErrorMsg(k.rc, fs, &spec), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k.text) << k.rc;
  }
  // The type name is the system object's name in the catalogue.
  const struct {
    // Code 0 matches no particular object and falls back to the general name 'System object'.
    uint32_t code;
    const char* text;
  } types[] = {{0x20, "\n'Registry' is not a valid system object type.\n\n"},
               {0x80, "\n'Removable-storage database' is not a valid system object type.\n\n"},
               {0x10000, "\n'Certificate server database' is not a valid system object type.\n\n"},
               {0, "\n'System object' is not a valid system object type.\n\n"}};
  for (const auto& t : types) {
    spec.objectType = t.code;
    testing::internal::CaptureStderr();
    BxcBackupErrorMsg(4312, fs, &spec);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), t.text) << t.code;
  }
  // Codes 3018 and 3020 name the drive letter, 3019 and 3021 the file space, so the spec needs
  // both for this group. In 3008 the same name is filled in twice.
  struct Msg {
    int rc;
    const char* text;
  } msgs[] = {
      {124, "The file system \\\\host\\c$ is not available.\n"},
      {3008, "The file space \\\\host\\c$ is an alias drive; back up \\\\host\\c$ through the drive it stands for.\n"},
      {601, "The removable medium of file space \\\\host\\c$ has no volume label.\n"},
      {3018, "Drive C: is not a cluster disk, but CLUSTERNODE is yes.\n"},
      {3019, "File space \\\\host\\c$ is not on a cluster disk, but CLUSTERNODE is yes.\n"},
      {3020, "Drive C: is a cluster disk, but CLUSTERNODE is no.\n"},
      {3021, "File space \\\\host\\c$ is on a cluster disk, but CLUSTERNODE is no.\n"},
  };
  for (const Msg& m : msgs) {
    testing::internal::CaptureStderr();
    BxcBackupErrorMsg(m.rc, fs, &spec);
    EXPECT_NE(unprefixed(testing::internal::GetCapturedStderr()).find(m.text), std::string::npos) << m.rc;
  }
  // 600 goes to the return-code reporter with the file space's name.
  size_t before = printed().size();
  BxcBackupErrorMsg(600, fs, &spec);
  EXPECT_NE(printed().substr(before).find("The volume label is used by another drive: \\\\host\\c$\n"),
            std::string::npos)
      << printed().substr(before);
  // Anything else goes to the return-code reporter.
  before = printed().size();
  // The spec may be null for a code whose text does not use it.
  BxcBackupErrorMsg(12, fs, nullptr);
  const std::string said = printed().substr(before);
  EXPECT_NE(said.find("reason 12"), std::string::npos) << said;
  fmDeleteFileSpec(fs);
}

// The session is null throughout: each of these subcommands has to return before it touches one.
// Image mode 2 is the one that gives -1, and its message goes through the catalogue, so its
// captured stdout stays empty.
TEST_F(SpecTable, BackupDispatchesBySubcommand) {
  struct Case {
    uint32_t sub;
    int32_t mode;
    int rc;
    const char* out;
  } cases[] = {
      {BXC_SUB_NDS, 0, 0, "This BACKUP object not yet implemented\n"},
      {BXC_SUB_BINDERY, 0, 0, "This BACKUP object not yet implemented\n"},
      {BXC_SUB_SERVERSPECIFICINFO, 0, 0, "This BACKUP object not yet implemented\n"},
      {BXC_SUB_TSA, 0, 0, ""},
      {BXC_SUB_IMAGE, 2, -1, ""},
  };
  for (const Case& k : cases) {
    bxcCommand.subCode = k.sub;
    bxcCommand.imageMode = k.mode;
    testing::internal::CaptureStdout();
    EXPECT_EQ(BxcBackupCmd(nullptr), k.rc) << k.sub;
    // Pushes stdio's buffered text out to the redirected stream before it is read back.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), k.out) << k.sub;
  }
  EXPECT_NE(printed().find("Image operations are not available on this platform.\n"), std::string::npos);
  // The system objects go to their own driver: without the cluster library
  // it stops before any session work.
  bxcCommand.subCode = BXC_SUB_CLUSTERDB;
  testing::internal::CaptureStderr();
  // The library's failure comes back as the engine code itself, not folded into 4 or -1.
  EXPECT_EQ(BxcBackupCmd(nullptr), 922);
  EXPECT_NE(unprefixed(testing::internal::GetCapturedStderr()).find("Cluster"), std::string::npos);
  EXPECT_TRUE(clcdouble::rec().calls.empty());
}

TEST_F(SpecTable, SelectiveAndArchiveNeedOperandsBeforeAnySession) {
  // SetUp left the operand count at 0, and that is tested before the session, which is why a null
  // one works. BxcIncrBack is not in this list because without operands it turns to the domain.
  for (auto driver : {BxcSelBack, BxcArchive}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(driver(nullptr), -1) << "no session is touched";
    EXPECT_NE(unprefixed(testing::internal::GetCapturedStderr()).find("The command needs an operand.\n"),
              std::string::npos);
  }
  EXPECT_TRUE(clcdouble::rec().calls.empty());
}

// ---- the drivers over a signed-on session ----

class DriversE2E : public DriverBase {
 protected:
  // Brings up a real server and a session object for NODE1, while the controller behind the
  // drivers stays the recorder. Node and settings are in place before the server starts, and its
  // port is read after that. No sign-on happens here, so a test may still change the server's
  // policy before its first driver call.
  void SetUp() override {
    DriverBase::SetUp();
    ASSERT_EQ(server_.set("authentication", "off"), 0);
    ASSERT_EQ(server_.registerNode("NODE1", "secret"), 0);
    std::string error;
    ASSERT_EQ(server_.start(&error), 0) << error;
    desInstallSeam();
    ASSERT_EQ(pswdInitLock(), 0);
    // One table is filled in two steps, each unit adding its own entries, and is installed when
    // both are done. It starts zeroed, so an entry neither sets is null.
    sessUnitOps ops{};
    sessCtlFillUnitOps(&ops);
    pswdFillUnitOps(&ops);
    sessInstallUnitOps(&ops);
    commInstallServerUnits();
    // No prompt callback and an empty console script: a driver that asks a question cannot leave
    // the test waiting for a keyboard.
    promptSetCallback(nullptr);
    hostConsoleUseScript("");
    obj_ = new_OptionObject(ctCLBackup, nullptr);
    ASSERT_NE(obj_, nullptr);
    optSetProcessOptionObject(obj_);
    ob_ = obj_->options;
    ob_->commMethod = COMM_TCPIP;
    std::strcpy(ob_->tcpServerAddr, "127.0.0.1");
    ob_->tcpPortNum = server_.port();
    std::strcpy(ob_->machineName, "NODE1");
    std::strcpy(ob_->language, "bxcameng.txt");
    ob_->passwordAccess = 1;
    ob_->msgMode = 4;
    // SUBDIR no, so a test that wants subdirectories has to set 1 itself.
    ob_->subdir = 2;
    s_ = new_SessObj(ob_);
    ASSERT_NE(s_, nullptr);
    s_->sessSetStr(s_, SA_NODENAME, ob_->machineName);
    // The password is on the session just long enough to be stored. After the clear below, the
    // stored copy is the one left for a driver to find.
    s_->sessSetPassword(s_, "secret");
    ASSERT_EQ(psWritePassword(s_), 0);
    s_->sessClearPassword(s_);
    // Gives the drivers an existing C:\d and C:\d\sub. BxcIncrBack refuses an operand whose
    // directory is missing.
    std::filesystem::create_directories(hostLinuxPath("C:\\d\\sub"));
  }
  // Undoes SetUp from the inside out: the session goes first, while its options and units are
  // still there, and the option object is withdrawn as the process's own before it is deleted. The
  // server stops after its client is gone.
  void TearDown() override {
    delete_SessObj(s_);
    hostConsoleUseTerminal();
    sessCtlInstallOps(nullptr);
    sessInstallUnitOps(nullptr);
    desSeamInstall(nullptr);
    optSetProcessOptionObject(nullptr);
    delete_OptionObject(obj_);
    pswdTermLock();
    EXPECT_EQ(server_.stop(), 0) << server_.log();
    DriverBase::TearDown();
  }
  orva::test::BxmServ server_;
  optionObject* obj_ = nullptr;
  // Points into obj_, which owns the block, so it is not freed on its own.
  optionBlock* ob_ = nullptr;
  sess* s_ = nullptr;
};

TEST_F(DriversE2E, SelectiveQueuesASpecPerGoodOperandAndReportsTheRefusedOne) {
  // A wildcard in a directory does not parse; a bare drive is a UNC root
  // here (drives are named by their administrative shares) and becomes
  // everything under it.
  operands({"C:\\d\\*.txt", "C:\\W*K\\FILE", "C:\\d\\*", "C:"});
  testing::internal::CaptureStderr();
  // One bad operand makes the result 4 but does not end the loop: the three good ones, two before
  // it or after it alike, are still queued.
  EXPECT_EQ(BxcSelBack(s_), 4) << "the operand that does not parse";
  const std::string err = unprefixed(testing::internal::GetCapturedStderr());
  EXPECT_NE(err.find("The file specification C:\\W*K\\FILE is not valid.\n"), std::string::npos) << err;
  const auto& r = clcdouble::rec();
  ASSERT_EQ(r.specs.size(), 3u);
  EXPECT_EQ(r.specs[2].hl, "");
  EXPECT_EQ(r.specs[2].ll, "\\*");
  EXPECT_EQ(r.specs[2].spec.fsRoot, 1u);
  // The parser has folded the names to upper case: the operand ended in "*.txt".
  EXPECT_EQ(r.specs[0].ll, "\\*.TXT");
  EXPECT_EQ(r.specs[0].spec.filesOnly, 1u) << "no directories for a pattern";
  EXPECT_EQ(r.specs[1].ll, "\\*");
  EXPECT_EQ(r.specs[1].spec.filesOnly, 0u) << "directories too for everything in it";
  EXPECT_EQ(r.specs[1].spec.dirContents, 1u);
  EXPECT_EQ(r.specs[1].spec.subdir, 0u) << "SUBDIR no";
  // One controller serves the whole command. Every request is queued before the single pump that
  // waits for them, and the delete comes last. The last number of bacInit differs by driver: 0
  // here, 1 for incremental, 3 for archive, 11 for image by date.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"construct", "bacInit 1 0 0", "bacSetStatusOutput 1 0 0",
                                               "bacRequestHandler", "bacRequestHandler", "bacRequestHandler",
                                               "bacFlag 8",
                                               "bacPumpStatus", "delete"}));
  EXPECT_NE(printed().find("Selective backup function invoked.\n"), std::string::npos);
  // The exit handler cleans up through these two fields, so they must be null once the driver has
  // freed the objects, or it would release them a second time.
  EXPECT_EQ(bxcCommand.curController, nullptr);
  EXPECT_EQ(bxcCommand.curStatusOutput, nullptr);
}

TEST_F(DriversE2E, ArchiveDescribesWithTodayAndQuietSetsTheOutputQuiet) {
  operands({"C:\\d\\f"});
  // Message mode 0 and the schedule bracket together turn the last two values of
  // bacSetStatusOutput from 0 0, as in the selective test, to 1 1.
  ob_->msgMode = 0;
  ob_->subdir = 1;
  bxcCommand.schedLogBracket = 1;
  EXPECT_EQ(BxcArchive(s_), 0);
  const auto& r = clcdouble::rec();
  ASSERT_EQ(r.specs.size(), 1u);
  // A search that may match only at position 0 is a prefix test; the date itself is left out
  // because it changes daily.
  EXPECT_EQ(r.specs[0].description.rfind("Today's date: ", 0), 0u) << r.specs[0].description;
  EXPECT_EQ(r.specs[0].spec.subdir, 1u);
  EXPECT_EQ(r.specs[0].spec.ensureParents, 1u);
  EXPECT_EQ(r.specs[0].spec.backupType, 4u);
  EXPECT_NE(std::find(r.calls.begin(), r.calls.end(), "bacInit 1 0 3"), r.calls.end());
  EXPECT_NE(std::find(r.calls.begin(), r.calls.end(), "bacSetStatusOutput 1 1 1"), r.calls.end());
}

TEST_F(DriversE2E, IncrementalSkipsSystemObjectOnlyFromTheDomainAndChecksPaths) {
  optListNode sys{nullptr, const_cast<char*>("SYSTEM OBJECT")};
  optListNode c{&sys, const_cast<char*>("C:")};
  ob_->domainList = &c;
  ob_->allLocal = 0;
  testing::internal::CaptureStderr();
  int rc = BxcIncrBack(s_);
  std::string err = testing::internal::GetCapturedStderr();
  // The list nodes live on this test's stack. They are unhooked before any assertion can return
  // early, so TearDown does not meet them.
  ob_->domainList = nullptr;
  EXPECT_EQ(rc, 0) << err;
  // The reference is kept across the reset below and read again, which relies on the recorder
  // clearing one record in place.
  auto& r = clcdouble::rec();
  ASSERT_EQ(r.specs.size(), 1u) << "SYSTEM OBJECT from the domain is skipped";
  EXPECT_EQ(r.specs[0].spec.wholeFs, 1u);
  // Tree mode 1 is the quick form, chosen for a whole file space when slow incremental is off.
  EXPECT_EQ(r.specs[0].spec.treeMode, 1);
  EXPECT_NE(std::find(r.calls.begin(), r.calls.end(), "bacInit 1 0 1"), r.calls.end());
  EXPECT_NE(printed().find("Incremental backup of C:\n"), std::string::npos) << printed();

  // A directory that is not there is refused; the others still go.
  clcdouble::reset();
  operands({"C:\\nothere\\f", "C:\\d\\*"});
  testing::internal::CaptureStderr();
  rc = BxcIncrBack(s_);
  err = unprefixed(testing::internal::GetCapturedStderr());
  EXPECT_EQ(rc, 4) << err;
  ASSERT_EQ(r.specs.size(), 1u);
  EXPECT_EQ(r.specs[0].ll, "\\*");
}

TEST_F(DriversE2E, ExcludeFsSkipsOnlyAWholeFileSpaceThatMatches) {
  // Asks the parser for the name it gives the bare drive instead of spelling it out, and copies it
  // before the spec is freed. The exclude has to match that form.
  fileSpec* c = ParseBackOperand("C:");
  ASSERT_NE(c, nullptr);
  std::string fsName = c->fs ? c->fs : "";
  fmDeleteFileSpec(c);
  ASSERT_FALSE(fsName.empty());
  // Statements are compiled in upper case, as the options reader has them.
  for (char& ch : fsName) ch = (char)toupper((unsigned char)ch);
  ASSERT_EQ(optAddFsExclude(obj_, fsName.c_str()), 0) << fsName;
  struct Case {
    // The exclude stays in force for all three rounds. In the last one the skipped drive comes
    // first, which shows that the loop carries on to the next operand.
    std::vector<std::string> operands;
    std::vector<std::string> queued;  // the low-level names queued
  } cases[] = {
      {{"C:"}, {}},                    // the whole file space: skipped
      {{"C:\\d\\*"}, {"\\*"}},       // a part of it: backed up
      {{"C:", "C:\\d\\*"}, {"\\*"}},
  };
  for (const Case& k : cases) {
    clcdouble::reset();
    operands(k.operands);
    testing::internal::CaptureStderr();
    const int rc = BxcIncrBack(s_);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << "a skip is no failure";
    EXPECT_EQ(err, "") << "skipped without a message";
    std::vector<std::string> got;
    for (const auto& sp : clcdouble::rec().specs) got.push_back(sp.ll);
    EXPECT_EQ(got, k.queued) << k.operands.size();
  }
}

// The statement as an options file gives it, not compiled by hand.
TEST_F(DriversE2E, AnExcludeFsStatementOfTheOptionsFileSkipsItsFileSpace) {
  fileSpec* c = ParseBackOperand("C:");
  ASSERT_NE(c, nullptr);
  const std::string fsName = c->fs ? c->fs : "";
  fmDeleteFileSpec(c);
  ASSERT_FALSE(fsName.empty());
  inclExclInstall();  // the statement compiler, as the option manager installs it
  // The name goes in as the parser gave it, with no upper-casing here: that is left to the options
  // reader this line passes through.
  ASSERT_EQ(optProcessLine(obj_, ("EXCLUDE.FS " + fsName).c_str(), 1, OPT_SRC_FILE), 0) << fsName;
  clcdouble::reset();
  operands({"C:"});
  testing::internal::CaptureStderr();
  EXPECT_EQ(BxcIncrBack(s_), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(clcdouble::rec().specs.empty()) << "the excluded file space was queued";
}

// The option fields the OS layer reads, as the option manager shows them.
optionBlock* gViewBlock = nullptr;
int32_t gViewClientType = 0;
// Hands out pointers to the live option fields, not copies, so a later change to the block is
// seen. With no block set it returns 0 and fills nothing.
int viewOfBlock(osOptView* v) {
  if (!gViewBlock) return 0;
  v->bRunAsService = &gViewBlock->bRunAsService;
  v->replace = &gViewBlock->replace;
  v->bEventLogging = &gViewBlock->bEventLogging;
  v->bClusterNode = &gViewBlock->bClusterNode;
  v->useUnicodeFileNames = &gViewBlock->useUnicodeFileNames;
  v->clitype = &gViewClientType;
  return 1;
}

TEST_F(DriversE2E, EachIncrementalOperandIsAlsoAnEvent) {
  ob_->bEventLogging = 1;
  gViewBlock = ob_;
  psSetOsOptViewProvider(viewOfBlock);
  // The option, the view that shows it to the OS layer and the switch are all set before the first
  // driver call.
  psSetEventLogSwitch(1);
  struct Case {
    int byDate;
    const char* text;
  } cases[] = {{0, "Incremental backup of C:\\d\\*"}, {1, "Incremental-by-date backup of C:\\d\\*"}};
  for (const Case& k : cases) {
    clcdouble::reset();
    operands({"C:\\d\\*"});
    bxcCommand.incrByDate = k.byDate;
    EXPECT_EQ(BxcIncrBack(s_), 0);
  }
  // These are process-wide and the fixture does not reset them, so they are put back here, before
  // the assertions that can end the test. The view block must be let go before TearDown deletes
  // it.
  bxcCommand.incrByDate = 0;
  psSetEventLogSwitch(0);
  psSetOsOptViewProvider(nullptr);
  gViewBlock = nullptr;
  std::vector<std::string> texts;
  for (const HostEventRecord& r : hostEventRecords())
    if (r.source == "OrvaClientService" && r.eventId == 0x40001001ul && r.strings.size() == 1)
      texts.push_back(unprefixed(r.strings[0]));
  ASSERT_EQ(texts.size(), 2u);
  // The records keep the order of the runs, so text 0 belongs to the plain run and text 1 to the
  // by-date run. Only the beginning is compared.
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(texts[i].rfind(cases[i].text, 0), 0u) << texts[i];
}

TEST_F(DriversE2E, AControllerFailureIsReportedOnceAndCountsAsFailed) {
  operands({"C:\\d\\a", "C:\\d\\b"});
  // The recorder will answer each request with 124. Unlike an operand that does not parse, this
  // ends the loop at once: the second operand is not queued and nothing is pumped, yet the
  // controller is still deleted.
  clcdouble::rec().requestRc = 124;
  testing::internal::CaptureStderr();
  // The controller's 124 picks the message, but the driver returns 4.
  EXPECT_EQ(BxcSelBack(s_), 4);
  const std::string err = unprefixed(testing::internal::GetCapturedStderr());
  const auto& r = clcdouble::rec();
  EXPECT_EQ(r.specs.size(), 1u) << "the first failure ends the operand loop";
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "bacPumpStatus"), 0);
  // The driver asks the controller which file spec failed so that the message can name its file
  // system; once, because the failure is reported once.
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "bacGetFailedFileSpec"), 1);
  EXPECT_NE(err.find("is not available"), std::string::npos) << err;
  EXPECT_EQ(r.calls.back(), "delete");
}

TEST_F(DriversE2E, ImageIncrementalByDateNamesEachVolumesRootWithAllItsFiles) {
  operands({"C:"});
  bxcCommand.subCode = BXC_SUB_IMAGE;
  // Mode 1 leads on to the by-date driver, where mode 2 is turned away by the dispatcher.
  bxcCommand.imageMode = 1;
  EXPECT_EQ(BxcBackupCmd(s_), 0) << printed();
  const auto& r = clcdouble::rec();
  ASSERT_EQ(r.specs.size(), 1u);
  EXPECT_EQ(r.specs[0].ll, "\\*");
  EXPECT_EQ(r.specs[0].spec.backupType, 10u);
  EXPECT_EQ(r.specs[0].spec.objectType, 16u);
  EXPECT_NE(std::find(r.calls.begin(), r.calls.end(), "bacInit 1 0 11"), r.calls.end());
  EXPECT_NE(printed().find("Image backup function invoked.\n"), std::string::npos);
}

TEST_F(DriversE2E, NothingToBackUpWithoutOperandsOrDomain) {
  ob_->domainList = nullptr;
  ob_->allLocal = 0;
  testing::internal::CaptureStderr();
  // With neither operands nor a domain the result is 1, not the -1 that selective and archive give
  // for missing operands.
  EXPECT_EQ(BxcIncrBack(s_), 1);
  EXPECT_NE(unprefixed(testing::internal::GetCapturedStderr()).find("There is nothing to back up"),
            std::string::npos);
  EXPECT_TRUE(clcdouble::rec().calls.empty());
}

TEST_F(DriversE2E, AnIncrementalOperandThatDoesNotParseFailsAloneWith1071) {
  operands({"C:\\W*K\\FILE", "C:\\d\\sub"});
  testing::internal::CaptureStderr();
  EXPECT_EQ(BxcIncrBack(s_), 4);
  const std::string err = unprefixed(testing::internal::GetCapturedStderr());
  // Compared whole, so no second message may follow. The operand is shown as it was typed, while
  // the names queued below are in upper case.
  EXPECT_EQ(err, "C:\\W*K\\FILE is not a valid file space or file specification.\n");
  const auto& r = clcdouble::rec();
  ASSERT_EQ(r.specs.size(), 1u) << "the other operand still goes";
  EXPECT_EQ(r.specs[0].hl, "\\D");
  // Without a trailing wildcard the directory itself is the object: "C:\d\sub" splits into
  // high-level "\D" and low-level "\SUB".
  EXPECT_EQ(r.specs[0].ll, "\\SUB");
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "bacPumpStatus"), 1);
}

// A policy set whose classes lack the copy group a command needs: the
// driver says so and starts nothing.
TEST_F(DriversE2E, WithoutTheCopyGroupNothingStarts) {
  // Builds a policy set whose one default class has an archive copy group and no backup one. It
  // takes effect at the activate step, which comes before this session has signed on.
  ASSERT_EQ(server_.admin({"policy", "set", "define", "STANDARD", "ARCHONLY"}), 0) << server_.log();
  ASSERT_EQ(server_.admin({"policy", "class", "define", "STANDARD", "ARCHONLY", "ONLY", "--default"}), 0);
  ASSERT_EQ(server_.admin({"policy", "copygroup", "define", "STANDARD", "ARCHONLY", "ONLY", "archive"}), 0);
  ASSERT_EQ(server_.admin({"policy", "activate", "STANDARD", "ARCHONLY"}), 0);
  struct Case {
    int (*driver)(sess*);
    int rc;
    const char* text;  // on standard error; null: none of the two
  } cases[] = {
      {BxcIncrBack, -1, "The active policy set has no backup copy group.\n"},
      {BxcSelBack, -1, "The active policy set has no backup copy group.\n"},
      {BxcIncrByImageDate, -1, "The active policy set has no backup copy group.\n"},
      {BxcArchive, 0, nullptr},
  };
  for (const Case& c : cases) {
    clcdouble::reset();
    operands({"C:\\d\\sub"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.driver(s_), c.rc);
    const std::string err = unprefixed(testing::internal::GetCapturedStderr());
    // BxcArchive goes through under this set and may print other things, so for it just the
    // absence of a copy group message is checked.
    if (c.text) {
      EXPECT_EQ(err, c.text);
      EXPECT_TRUE(clcdouble::rec().calls.empty()) << "no controller";
    } else {
      EXPECT_EQ(err.find("copy group"), std::string::npos) << err;
    }
  }
  // And an archive needs an archive copy group.
  ASSERT_EQ(server_.admin({"policy", "set", "define", "STANDARD", "NONE"}), 0);
  ASSERT_EQ(server_.admin({"policy", "class", "define", "STANDARD", "NONE", "EMPTY", "--default"}), 0);
  ASSERT_EQ(server_.admin({"policy", "activate", "STANDARD", "NONE"}), 0);
  // The session signed on while ARCHONLY was active. Ending it makes the next driver sign on again
  // and meet the set NONE.
  s_->sessClose(s_);
  s_->sessTerminate(s_);
  clcdouble::reset();
  testing::internal::CaptureStderr();
  // The operand from the last round is still in the command record, as the recorder's reset does
  // not touch it. The refusal therefore comes from the policy and not from a missing operand.
  EXPECT_EQ(BxcArchive(s_), -1);
  EXPECT_EQ(unprefixed(testing::internal::GetCapturedStderr()), "The active policy set has no archive copy group.\n");
  EXPECT_TRUE(clcdouble::rec().calls.empty());
}

}  // namespace
