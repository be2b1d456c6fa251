// The restore status display: the answers of each prompt and what each
// answer counts, the every-50 progress messages with and without output,
// types 26-29, the backup-set volume prompt and the stop on an unknown
// type.
#include "rsstatus.h"
#include <gtest/gtest.h>
#include <unistd.h>
#include <memory>
#include <string>
#include "bxcmain.h"
#include "clctest.h"
#include "nlcat.h"
#include "fioattrib.h"
#include "orva/host.h"

namespace {

class RestoreStatus : public clctest::ClcTest {
 protected:
  void SetUp() override {
    ClcTest::SetUp();
    std::memset(&bxcRestStats, 0, sizeof bxcRestStats);
    bxcCommand.cmdCode = BXC_CMD_RESTORE;
    bxcCommand.stdoutRedirected = 1;
    block()->msgMode = 1;
    cgInitRestoreStatus(&d_);
    std::memset(&attr_, 0, sizeof attr_);
    attr_.attribType = 22;
    attr_.version = 1;
    attr_.size = 1234;
    attr_.objType = FIO_OBJTYPE_FILE;
    std::memset(&r_, 0, sizeof r_);
    r_.fsName = "\\\\host\\d$";
    r_.hl = "\\dir";
    r_.ll = "\\f.txt";
    r_.destFs = "\\\\host\\d$";
    r_.destHl = "\\dir";
    r_.destLl = "\\f.txt";
    r_.attrib = &attr_;
  }
  void TearDown() override {
    feed_.reset();
    cgRestoreStatus(cgMsgFinished, &r_, &d_, 0, nullptr, nullptr, 0, 0);
    ClcTest::TearDown();
  }
  void answers(const std::string& text) {
    feed_ = std::make_unique<clctest::StdinFeed>();
    feed_->feed(text);
  }
  int status(int type, int rc = 0) { return cgRestoreStatus(type, &r_, &d_, rc, nullptr, nullptr, 0, 0); }
  bool printed(unsigned num) const { return clctest::captured().find(clctest::msg(num)) != std::string::npos; }

  DcgRestoreStats d_{};
  restStatusRecord r_{};
  fioAttrib attr_{};
  std::unique_ptr<clctest::StdinFeed> feed_;
};

TEST_F(RestoreStatus, AnExistingFileIsAskedAboutOnlyWithReplacePrompt) {
  const struct {
    const char* answer;
    int expected;
  } cases[] = {{"1\n", RST_REPLACE_THIS}, {"2\n", RST_REPLACE_ALL}, {"3\n", RST_SKIP_THIS},
               {"4\n", RST_SKIP_ALL},     {"5\n", 101},             {"", RST_SKIP_THIS}};
  r_.replace = 1;
  for (const auto& c : cases) {
    answers(c.answer);
    clctest::captured().clear();
    EXPECT_EQ(status(cgMsgFileExists), c.expected) << c.answer;
    EXPECT_TRUE(printed(11400)) << c.answer;
  }
  r_.replace = 3;
  clctest::captured().clear();
  EXPECT_EQ(status(cgMsgFileExists), RST_SKIP_THIS);
  EXPECT_NE(clctest::captured().find(clctest::msg(11134, "\\\\host\\d$", "\\dir", "\\f.txt")), std::string::npos)
      << clctest::captured();
  EXPECT_EQ(bxcRestStats.objectsFailed, 0u);
}

// A directory is told by the kind in the low three bits of the object type,
// whatever the scanner's state bits above them hold.
TEST_F(RestoreStatus, ADirectoryIsToldByTheKindBitsOfItsObjectType) {
  const struct {
    uint16_t objType;
    unsigned expected;
  } cases[] = {{FIO_OBJTYPE_FILE, 11134}, {FIO_OBJTYPE_DIR, 11136}, {2, 11136},
               {(uint16_t)((FIO_OBJTYPE_DIR & ~0x38) | 0x10), 11136}, {(uint16_t)((FIO_OBJTYPE_FILE & ~0x38) | 0x10), 11134}};
  r_.replace = 3;
  for (const auto& c : cases) {
    attr_.objType = c.objType;
    for (int type : {cgMsgFileExists, cgMsgFileReadonly}) {
      clctest::captured().clear();
      EXPECT_EQ(status(type), RST_SKIP_THIS) << c.objType;
      EXPECT_NE(clctest::captured().find(clctest::msg(c.expected, "\\\\host\\d$", "\\dir", "\\f.txt")),
                std::string::npos)
          << c.objType << " type " << type << ": " << clctest::captured();
    }
  }
}

TEST_F(RestoreStatus, DiskFullAndAccessDeniedCountOnlyWhatIsGivenUp) {
  const struct {
    int type;
    const char* answer;
    int expected;
    uint32_t failed;
  } cases[] = {
      {cgMsgDiskFull, "1\n", RST_TRY_AGAIN, 0}, {cgMsgDiskFull, "2\n", RST_SKIP, 1},
      {cgMsgDiskFull, "3\n", 101, 1},           {cgMsgAccessDenied, "1\n", RST_TRY_AGAIN, 0},
      {cgMsgAccessDenied, "2\n", RST_REPLACE_ALL, 0}, {cgMsgAccessDenied, "3\n", RST_SKIP, 1},
      {cgMsgAccessDenied, "4\n", RST_SKIP_ALL, 1},    {cgMsgAccessDenied, "5\n", 101, 1},
      // The end of the input stops instead of retrying for ever.
      {cgMsgDiskFull, "", 101, 1},              {cgMsgAccessDenied, "", 101, 1},
  };
  for (const auto& c : cases) {
    bxcRestStats.objectsFailed = 0;
    answers(c.answer);
    EXPECT_EQ(status(c.type), c.expected) << c.type << " " << c.answer;
    EXPECT_EQ(bxcRestStats.objectsFailed, c.failed) << c.type << " " << c.answer;
  }
  // Skip all already chosen: no prompt, the object is counted.
  bxcRestStats.objectsFailed = 0;
  r_.skipAll = 1;
  answers("1\n");
  EXPECT_EQ(status(cgMsgAccessDenied), RST_SKIP);
  EXPECT_EQ(bxcRestStats.objectsFailed, 1u);
}

TEST_F(RestoreStatus, ASkippedObjectIsNotAFailure) {
  EXPECT_EQ(status(cgMsgFailed, 159), 140);
  EXPECT_EQ(bxcRestStats.objectsFailed, 0u);
  EXPECT_NE(clctest::captured().find(clctest::msg(11550, "\\\\host\\d$", "\\dir", "\\f.txt")), std::string::npos);
  EXPECT_EQ(status(cgMsgFailed, 104), 140);
  EXPECT_EQ(bxcRestStats.objectsFailed, 1u);
  EXPECT_TRUE(printed(11122));
}

TEST_F(RestoreStatus, EveryFiftyRestoredObjectsAreReportedAlsoWhenQuiet) {
  const struct {
    uint32_t cmd;
    uint8_t mode;
    unsigned msg;  // 0: none
  } cases[] = {{BXC_CMD_RESTORE, 0, 1896}, {BXC_CMD_RESTORE, 1, 1896}, {BXC_CMD_RETRIEVE, 0, 1897},
               {BXC_CMD_DELETE, 1, 0}};
  for (const auto& c : cases) {
    bxcCommand.cmdCode = c.cmd;
    d_.msgMode = c.mode;
    bxcRestStats.objectsRestored = 0;
    clctest::captured().clear();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(status(cgMsgRestored), 140);
    EXPECT_EQ(bxcRestStats.objectsRestored, 100u);
    const std::string out = clctest::captured();
    for (unsigned m : {1896u, 1897u}) {
      const bool want = m == c.msg;
      EXPECT_EQ(out.find(clctest::msg(m, 50)) != std::string::npos, want) << c.cmd << " " << m;
      EXPECT_EQ(out.find(clctest::msg(m, 100)) != std::string::npos, want) << c.cmd << " " << m;
    }
    EXPECT_EQ(out.find(clctest::msg(11120)) != std::string::npos, c.mode != 0) << c.cmd;
  }
}

TEST_F(RestoreStatus, QuietShowsNoRestoringLine) {
  d_.msgMode = 0;
  EXPECT_EQ(status(cgMsgRestoring), 140);
  EXPECT_EQ(clctest::captured(), "");
  d_.msgMode = 1;
  EXPECT_EQ(status(cgMsgRestoring), 140);
  EXPECT_NE(clctest::captured().find("\\dir\\f.txt"), std::string::npos) << clctest::captured();
}

TEST_F(RestoreStatus, RestartTypesAnswerZeroOr272) {
  EXPECT_EQ(status(26), 0);
  bxcCommand.restartOption = 1;
  EXPECT_EQ(status(26), 272);
  for (int t : {27, 28, 29}) EXPECT_EQ(status(t), 0) << t;
  EXPECT_TRUE(printed(1339));
  EXPECT_TRUE(printed(1338));
  EXPECT_TRUE(printed(1430));
}

TEST_F(RestoreStatus, TheVolumePromptTakesTheCommandsNameFirstAndTwoEmptyAnswersCancel) {
  std::strcpy(bxcCommand.volumeName, "VOL1");
  bxcCommand.location = 4;  // 4MM
  EXPECT_EQ(status(cgMsgBackupSetGetVolume), 140);
  EXPECT_STREQ(r_.volumeName, "VOL1");
  EXPECT_EQ(r_.deviceClass, 2);
  EXPECT_EQ(bxcCommand.volumeName[0], '\0') << "it serves the first request only";
  answers("\n\n");
  EXPECT_EQ(status(cgMsgBackupSetGetVolume), 101);
  answers("\nVOL2\n");
  EXPECT_EQ(status(cgMsgBackupSetGetVolume), 140);
  EXPECT_STREQ(r_.volumeName, "VOL2");
  // LOCATION FILE: a name that does not exist is asked again.
  bxcCommand.location = 2;
  writeFile("C:\\vol.dat", "x");
  answers("C:\\nosuch.dat\nC:\\vol.dat\n");
  EXPECT_EQ(status(cgMsgBackupSetGetVolume), 140);
  EXPECT_STREQ(r_.volumeName, "C:\\vol.dat");
  EXPECT_EQ(r_.deviceClass, 0);
}

// The device class handed back with the volume, from LOCATION: SERVER and
// FILE 0, TAPE/8MM 1, 4MM 2, DLT 3, QL14 4, QL28 5, OTHER 6.
TEST_F(RestoreStatus, TheVolumesDeviceClassByLocation) {
  const struct {
    const char* location;
    int32_t deviceClass;
  } cases[] = {{"server", 0}, {"file", 0}, {"tape", 1}, {"8mm", 1}, {"4mm", 2},
               {"dlt", 3},    {"ql14", 4}, {"ql28", 5}, {"other", 6}};
  for (const auto& c : cases) {
    ASSERT_EQ(parseArgs({"query", "backupset", std::string("-location=") + c.location}), 0) << c.location;
    std::strcpy(bxcCommand.volumeName, "VOL1");
    r_.deviceClass = -1;
    EXPECT_EQ(status(cgMsgBackupSetGetVolume), 140) << c.location;
    EXPECT_EQ(r_.deviceClass, c.deviceClass) << c.location;
  }
}

void exitShowingOutput(int code) {
  std::fputs(clctest::captured().c_str(), stderr);
  fflush(stderr);
  _exit(code);
}

// "Q" twice, once the first second has passed, cancels before the message
// is handled; "Q" then another key goes on; with message mode 0 no key is
// read at all.
TEST_F(RestoreStatus, QPressedTwiceCancelsBeforeTheMessage) {
  const struct {
    const char* keys;
    uint8_t msgMode;
    int expected;
    uint32_t restored;  // the message was handled
    bool asked;         // 11350 shown
    bool keysLeft;
  } cases[] = {{"qQ", 1, 101, 0, true, false},
               {"Qq", 1, 101, 0, true, false},
               {"qx", 1, 140, 1, true, false},
               {"x", 1, 140, 1, false, false},
               {"qq", 0, 140, 1, false, true}};
  for (const auto& c : cases) {
    block()->msgMode = c.msgMode;
    cgInitRestoreStatus(&d_);
    std::memset(&bxcRestStats, 0, sizeof bxcRestStats);
    hostConsoleUseScript(c.keys);
    // The first message makes the one-second timer: no key is read yet.
    EXPECT_EQ(status(cgMsgStart), 140) << c.keys;
    EXPECT_EQ(_kbhit(), 1) << c.keys;
    hostAddClockOffset(2);
    clctest::captured().clear();
    EXPECT_EQ(status(cgMsgRestored), c.expected) << c.keys;
    EXPECT_EQ(bxcRestStats.objectsRestored, c.restored) << c.keys;
    EXPECT_EQ(printed(11350), c.asked) << c.keys;
    EXPECT_EQ(_kbhit(), c.keysLeft ? 1 : 0) << c.keys;
    status(cgMsgFinished);
    hostConsoleUseTerminal();
  }
}

// The types that print, count and answer without a choice, and the restart
// question: what each prints, answers and counts as failed.
TEST_F(RestoreStatus, EachTypesMessageAnswerAndCount) {
  const std::string fs = "\\\\host\\d$", dir = "\\dir", f = "\\f.txt";
  const std::string joined = fs + dir + f;
  char action[64] = "";
  nlGetMsgText(action, 11141);
  const struct {
    int type;
    const char* input;
    std::string expect;
    int answer;
    uint32_t failed;
  } cases[] = {
      {cgMsgDataUnavailable, "", clctest::msg(14035, fs.c_str(), dir.c_str(), f.c_str()), 140, 1},
      {cgMsgFileReadonly, "", clctest::msg(11134, fs.c_str(), dir.c_str(), f.c_str()), RST_SKIP_THIS, 1},
      {cgMsgDirRest, "", clctest::msg(11146, fs.c_str(), dir.c_str(), f.c_str(), '\\'), 140, 0},
      {cgMsgSizeExceeded, "", clctest::msg(14026, fs.c_str(), dir.c_str(), f.c_str(), "1,234"), 140, 1},
      {cgMsgWaitMsg, "", clctest::msg(11121) + clctest::msg(1114), 140, 0},
      {cgMsgWaitForFiles, "", clctest::msg(1247), 140, 0},
      {cgMsgRestartNotPossible, "Y\n", clctest::msg(1250), RST_TRY_AGAIN, 0},
      {cgMsgRestartNotPossible, "N\n", clctest::msg(1250), 101, 0},
      {cgMsgFilesProcessed, "", clctest::msg(1899, "7"), 140, 0},
      {cgMsgNullSymlink, "", clctest::msg(1805, joined.c_str()), 140, 0},
      {20, "", clctest::msg(1809), 140, 0},
      {21, "", clctest::msg(11025, "the notice"), 140, 0},
      {23, "", clctest::msg(11551), 140, 0},
      {24, "", clctest::msg(11552), 140, 0},
      {cgMsgDeleteArchive, "", clctest::msg(11129) + clctest::msg(11167, "1,234", fs.c_str(), dir.c_str(), f.c_str()) +
                                   clctest::msg(11119),
       140, 0},
      {cgMsgDataSkipped, "", clctest::msg(14988, fs.c_str(), dir.c_str(), f.c_str()), 140, 1},
      {cgMsgMissingComponent, "", clctest::msg(1300, "\\x\\y"), 140, 1},
      {cgMsgRestoring, "", clctest::msg(11172, action, "1,234", fs.c_str(), dir.c_str(), f.c_str(), fs.c_str(),
                                        dir.c_str(), f.c_str()),
       140, 0},
  };
  r_.count = 7;
  r_.notice = "the notice";
  r_.missingComponent = "\\x\\y";
  r_.hasDestination = 1;
  for (const auto& c : cases) {
    std::memset(&bxcRestStats, 0, sizeof bxcRestStats);
    answers(c.input);
    clctest::captured().clear();
    ASSERT_GT(c.expect.size(), 1u) << c.type;
    EXPECT_EQ(status(c.type), c.answer) << c.type << " " << c.input;
    EXPECT_NE(clctest::captured().find(c.expect), std::string::npos)
        << c.type << " " << c.input << "\n" << clctest::captured();
    EXPECT_EQ(bxcRestStats.objectsFailed, c.failed) << c.type;
  }
  // Without a missing component's name nothing is counted.
  r_.missingComponent = nullptr;
  std::memset(&bxcRestStats, 0, sizeof bxcRestStats);
  EXPECT_EQ(status(cgMsgMissingComponent), 140);
  EXPECT_EQ(bxcRestStats.objectsFailed, 0u);
}

// The line that starts an object, with and without a destination and a
// subfile note.
TEST_F(RestoreStatus, TheRestoringLineByDestinationAndSubfileNote) {
  const std::string fs = "\\\\host\\d$", dir = "\\dir", f = "\\f.txt";
  char action[64] = "", delta[64] = "", base[64] = "";
  nlGetMsgText(action, 11141);
  nlGetMsgText(delta, 13019);
  nlGetMsgText(base, 13020);
  const struct {
    int32_t hasDestination;
    uint32_t subfile;
    std::string expect;
  } cases[] = {
      {1, 0, clctest::msg(11172, action, "1,234", fs.c_str(), dir.c_str(), f.c_str(), fs.c_str(), dir.c_str(),
                          f.c_str())},
      {1, 2, clctest::msg(11102, action, "1,234", fs.c_str(), dir.c_str(), f.c_str(), fs.c_str(), dir.c_str(),
                          f.c_str(), base)},
      {0, 0, clctest::msg(11171, action, "1,234", fs.c_str(), dir.c_str(), f.c_str())},
      {0, 1, clctest::msg(11103, action, "1,234", fs.c_str(), dir.c_str(), f.c_str(), delta)},
  };
  for (const auto& c : cases) {
    r_.hasDestination = c.hasDestination;
    r_.subfile = c.subfile;
    ASSERT_GT(c.expect.size(), 10u);
    clctest::captured().clear();
    EXPECT_EQ(status(cgMsgRestoring), 140);
    EXPECT_NE(clctest::captured().find(c.expect), std::string::npos) << clctest::captured();
  }
  // A record of unknown size (format byte 2) shows a blank for its size;
  // the attribute type byte is not the format byte.
  attr_.attribType = 22;
  attr_.version = 2;
  r_.hasDestination = 0;
  r_.subfile = 0;
  clctest::captured().clear();
  status(cgMsgRestoring);
  EXPECT_NE(clctest::captured().find(clctest::msg(11171, action, " ", fs.c_str(), dir.c_str(), f.c_str())),
            std::string::npos)
      << clctest::captured();
}

// The image warnings ask yes or no: yes goes on, no cancels.
TEST_F(RestoreStatus, TheImageWarningsAskYesOrNo) {
  const struct {
    int type;
    std::string text;
  } cases[] = {{cgMsgDestLarger, "The destination \\\\host\\d$ is larger than the image ("},
               {cgMsgFBFRestWarning, clctest::msg(24320, "\\\\host\\d$")},
               {cgMsgRebootWarning, clctest::msg(24380)}};
  for (const auto& c : cases)
    for (const char* input : {"y\n", "n\n"}) {
      answers(input);
      clctest::captured().clear();
      const int a = cgRestoreStatus(c.type, &r_, &d_, 0, reinterpret_cast<void*>((uintptr_t)5000), nullptr, 0, 0);
      EXPECT_EQ(a, input[0] == 'y' ? 140 : 101) << c.type << " " << input;
      EXPECT_NE(clctest::captured().find(clctest::msg(11021)), std::string::npos) << clctest::captured();
      EXPECT_NE(clctest::captured().find(c.text), std::string::npos) << c.type << "\n" << clctest::captured();
    }
}

// The progress indicator of the object being restored: shown each time the
// progress timer has run out, in four turning frames, with the percentage
// of the object's bytes, never above 99; bytes counted into the command's
// statistics unless the mode says otherwise.
class RestoreProgress : public RestoreStatus {
 protected:
  void SetUp() override {
    RestoreStatus::SetUp();
    hostConsoleUseScript("");
    bxcCommand.stdoutRedirected = 0;
  }
  void TearDown() override {
    hostSetClockOffset(0);
    RestoreStatus::TearDown();
  }
  // A wakeup with a 64-bit byte count (low word fifth, high word sixth) and
  // a transfer time in microseconds.
  int wake(uint64_t bytes, int mode = 0, double usec = 0) {
    uint64_t value = 0;
    std::memcpy(&value, &usec, sizeof value);
    return cgRestoreStatus(cgMsgWakeup, &r_, &d_, 0, reinterpret_cast<void*>((uintptr_t)(uint32_t)bytes),
                           reinterpret_cast<void*>((uintptr_t)(uint32_t)(bytes >> 32)), value, mode);
  }
  // What the console got since the last call.
  std::string shown() {
    const std::string t = hostConsoleTranscript();
    std::string s = t.substr(seen_);
    seen_ = t.size();
    return s;
  }
  // The next object begins.
  void begin(uint64_t size) {
    attr_.size = size;
    ASSERT_EQ(status(cgMsgRestoring), 140);
    shown();
  }
  static std::string indicator(const char* text) { return std::string(text) + std::string(std::strlen(text), '\b'); }
  size_t seen_ = 0;
};

TEST_F(RestoreProgress, TheIndicatorTurnsAndStopsAt99) {
  ASSERT_EQ(status(cgMsgStart), 140);
  begin(1000);
  EXPECT_EQ(wake(30), 140);
  EXPECT_EQ(shown(), "") << "the timer has not run out";
  const struct {
    uint64_t bytes;
    const char* text;  // with the bytes done so far
  } steps[] = {
      {20, "<05%> [-  ]"},    // 50
      {940, "<99%> [ - ]"},   // 990
      {10, "<99%> [  -]"},    // 1,000: 100 shown as 99
      {1000, "<99%> [ - ]"},  // 2,000
      {0, "<99%> [-  ]"},     // the first frame again
  };
  for (const auto& s : steps) {
    hostAddClockOffset(4);
    EXPECT_EQ(wake(s.bytes), 140);
    EXPECT_EQ(shown(), indicator(s.text)) << s.text;
    EXPECT_EQ(wake(0), 140);
    EXPECT_EQ(shown(), "") << "shown again only after the timer ran out again";
  }
  EXPECT_EQ(bxcRestStats.bytes, 2000u);
  EXPECT_EQ(clctest::captured().find('%'), std::string::npos) << "only on the console";
}

// The line that starts an object stays open for the indicator; when the
// indicator (16 characters with its margin) would not fit behind it on an
// 80-column console, a new line is started first.
TEST_F(RestoreProgress, TheRestoringLineLeavesRoomForTheIndicator) {
  ASSERT_EQ(status(cgMsgStart), 140);
  char action[64] = "";
  nlGetMsgText(action, 11141);
  r_.hasDestination = 0;
  std::string name;
  auto line = [&] { return clctest::msg(11171, action, "1,234", "\\\\host\\d$", "\\dir", name.c_str()); };
  name = "\\f";
  const size_t base = line().size();
  for (size_t end : {62u, 63u, 64u, 78u, 79u, 79u + 63u, 79u + 64u}) {
    const size_t want = end > base % 79 ? end - base % 79 : end + 79 - base % 79;
    name = "\\f" + std::string(want, 'x');
    r_.ll = name.c_str();
    const size_t length = line().size();
    ASSERT_EQ(length % 79, end % 79) << end;
    clctest::captured().clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(status(cgMsgRestoring), 140);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(clctest::captured(), line()) << end;
    EXPECT_EQ(out, length % 79 > 63 ? "\n" : "") << "a line of " << length << " characters";
  }
  // Redirected output: never.
  bxcCommand.stdoutRedirected = 1;
  testing::internal::CaptureStdout();
  status(cgMsgRestoring);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(RestoreProgress, LargeObjectsCountBothWordsOfTheByteCount) {
  ASSERT_EQ(status(cgMsgStart), 140);
  begin(1ull << 33);
  hostAddClockOffset(4);
  EXPECT_EQ(wake((1ull << 32) + (1ull << 30)), 140);
  EXPECT_EQ(shown(), indicator("<62%> [-  ]"));
  EXPECT_EQ(bxcRestStats.bytes, (1ull << 32) + (1ull << 30));
}

TEST_F(RestoreProgress, WhatTheModeAndTheOutputLeaveOut) {
  ASSERT_EQ(status(cgMsgStart), 140);
  begin(1000);
  // Mode 2: shown, not counted into the statistics.
  hostAddClockOffset(4);
  EXPECT_EQ(wake(500, 2, 7.0), 140);
  EXPECT_EQ(shown(), indicator("<50%> [-  ]"));
  EXPECT_EQ(bxcRestStats.bytes, 0u);
  EXPECT_EQ(bxcRestStats.transferTime, 0.0);
  // Mode 3: counted, neither shown nor added to the object's bytes.
  hostAddClockOffset(4);
  EXPECT_EQ(wake(400, 3, 5.0), 140);
  EXPECT_EQ(shown(), "");
  EXPECT_EQ(bxcRestStats.bytes, 400u);
  EXPECT_EQ(bxcRestStats.transferTime, 5.0);
  hostAddClockOffset(4);
  EXPECT_EQ(wake(0), 140);
  EXPECT_EQ(shown(), indicator("<50%> [ - ]")) << "the mode-3 bytes are not the object's";
  // Quiet, redirected, or an object of size 0: nothing shown, still counted.
  const struct {
    const char* what;
    uint8_t msgMode;
    uint8_t redirected;
    uint64_t size;
  } cases[] = {{"quiet", 0, 0, 1000}, {"redirected", 1, 1, 1000}, {"size 0", 1, 0, 0}};
  for (const auto& c : cases) {
    bxcRestStats.bytes = 0;
    begin(c.size);
    d_.msgMode = c.msgMode;
    bxcCommand.stdoutRedirected = c.redirected;
    hostAddClockOffset(4);
    EXPECT_EQ(wake(300), 140);
    EXPECT_EQ(shown(), "") << c.what;
    EXPECT_EQ(bxcRestStats.bytes, 300u) << c.what;
    d_.msgMode = 1;
    bxcCommand.stdoutRedirected = 0;
  }
}

TEST_F(RestoreStatus, AnUnknownTypeStopsTheClientWithExitCode4) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int type : {25, 31, 38, 83, 0, 85}) {
    EXPECT_EXIT(
        {
          bxcSetExitFunction(exitShowingOutput);
          status(type);
        },
        testing::ExitedWithCode(4), "Unknown restore status message")
        << type;
  }
}

}  // namespace

namespace {

// With the performance monitor on, the restore keeps its own figures in the
// transfer statistics: bytes received in total 3, each restored object's size
// in total 4 and its count in counter 2; the backup's total 1 and counter 1
// stay untouched.
TEST_F(RestoreProgress, ThePerformanceRecordKeepsTheRestoresOwnTotals) {
  testFlags[TF_PERFMON].on = 1;
  cgInitRestoreStatus(&d_);
  testFlags[TF_PERFMON].on = 0;
  ASSERT_EQ(d_.perfFlag, 1);
  ASSERT_EQ(d_.perf.attached, 1) << "the host is Windows NT";
  ASSERT_EQ(status(cgMsgStart), 140);
  begin(1000);
  EXPECT_EQ(wake(600), 140);
  EXPECT_EQ(wake(400), 140);
  EXPECT_EQ(status(cgMsgRestored), 140);
  begin(24);
  EXPECT_EQ(wake(24), 140);
  EXPECT_EQ(status(cgMsgRestored), 140);
  EXPECT_EQ(d_.perf.total3, 1024);
  EXPECT_EQ(d_.perf.total4, 1024);
  EXPECT_EQ(d_.perf.counter2, 2u);
  EXPECT_EQ(d_.perf.total1, 0);
  EXPECT_EQ(d_.perf.counter1, 0u);
  EXPECT_EQ(status(cgMsgFinished), 140);
  EXPECT_EQ(d_.perf.attached, 0) << "the finish stopped the record";
}

}  // namespace
