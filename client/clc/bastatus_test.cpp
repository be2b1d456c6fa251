// The backup status display: its lines by action and result, the 500
// rounding of the inspected count, the indicator, "Q" twice and QUIET.
#include "bastatus.h"
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include "bxmem.h"
#include "clcdoubles.h"
#include "evlog.h"
#include "hostfixture.h"
#include "mempool.h"
#include "nlcat.h"
#include "orva/host.h"
#include "osinfo.h"
#include "trace.h"

namespace {

std::mutex gM;
// Collects what the catalogue prints. Text written with fputs goes to the real stdout instead,
// which is why some tests also use CaptureStdout.
std::string gOut;
void capture(const char* text) {
  std::lock_guard<std::mutex> g(gM);
  gOut += text;
}
// The texts without the catalogue's "VQSnnnnX " prefixes.
std::string unprefixed(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // A prefix is nine characters long: VQS, four digits, a capital letter and a blank, as in
    // "VQS1898I ". The length test comes before the indexing, so a string that ends inside a
    // prefix is copied as it is.
    if (s.compare(i, 3, "VQS") == 0 && i + 9 <= s.size() && isdigit((unsigned char)s[i + 3]) &&
        isdigit((unsigned char)s[i + 6]) && isupper((unsigned char)s[i + 7]) && s[i + 8] == ' ') {
      i += 9;
      continue;
    }
    out += s[i++];
  }
  return out;
}
// Empties the buffer as it reads it, so each check sees only what was printed since the previous
// take.
std::string take() {
  std::lock_guard<std::mutex> g(gM);
  std::string s;
  s.swap(gOut);
  return unprefixed(s);
}

class StatusDisplay : public orva::test::HostTest {
 protected:
  // The memory pools and the catalogue have to be up before the output object is built and used;
  // TearDown deletes that object first and then closes them.
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(bxmemInit(), 0);
    mpInit();
    ASSERT_NE(nlGlobalInit(capture, capture, capture, capture, capture, capture, capture, capture, capture), nullptr);
    ASSERT_EQ(NLInit(orva::test::hostCopyRepository(ORVA_BIN_DIR).c_str(), 10, nullptr), 0);
    clcdouble::reset();
    hostConsoleUseScript("");
    out_ = new DclBStatusOutput();
    out_->stdoutRedirected = 0;  // a console, whatever the test runner has
    out_->columns = 79;
    // Drops whatever the setup itself printed, so that the first check starts from an empty
    // buffer.
    take();
  }
  void TearDown() override {
    delete out_;
    hostConsoleUseTerminal();
    nlCloseRepository();
    nlGlobalTerm();
    mpTerm();
    HostTest::TearDown();
  }
  // The caller deletes the message. The size 1234 makes the thousands separator visible as
  // "1,234", and the three name parts join to \\host\c$\dir\file.txt.
  DccStatusMsg* sent(uint32_t action, int rc = 0, int type4 = 0) {
    auto* m = new DccStatusMsg();
    m->type = SMT_SENT;
    m->value = action;
    m->rc = rc;
    m->isType4 = type4;
    m->size = 1234;
    m->ccSetNames("\\\\host\\c$", "\\dir", "\\file.txt");
    return m;
  }
  DclBStatusOutput* out_ = nullptr;
  DccStatsAccumulator acc_{0};
};

// Goes through the action values first and the result codes second. The flag in the second column
// switches 1, 6, 23 and 25 to "Device file" but leaves 21 at "Normal file"; 3 and 99 stand for
// values without a word.
TEST_F(StatusDisplay, EachSentLineHasItsActionWordAndResultWord) {
  struct Case {
    uint32_t action;
    int type4;
    const char* word;  // "" for none
  } cases[] = {
      {1, 0, "Normal file-->"},  {6, 1, "Device file-->"}, {23, 0, "Normal file-->"}, {25, 1, "Device file-->"},
      {21, 1, "Normal file-->"}, {2, 0, "Directory-->"},   {29, 0, "Directory-->"},   {4, 0, "Object-->"},
      {31, 0, "Object-->"},      {32, 0, "Object-->"},     {5, 0, "Expiring-->"},     {7, 0, "Deleting"},
      {8, 0, "Rebinding-->"},    {9, 0, "Updating-->"},    {26, 0, "Updating-->"},    {27, 0, "Updating-->"},
      {24, 0, "Special file-->"}, {28, 0, "Special file-->"}, {30, 0, "Stream-->"},   {33, 0, "Image"},
      {3, 0, ""},                {99, 0, ""},
  };
  for (const Case& k : cases) {
    DccStatusMsg* m = sent(k.action, 0, k.type4);
    EXPECT_EQ(out_->ccMsgSent(&acc_, m), ENG_GO_ON);
    delete m;
    const std::string line = take();
    if (*k.word) {
      // rfind with position 0 can match only at the start, so the word must open the line.
      EXPECT_EQ(line.rfind(k.word, 0), 0u) << k.action << ": " << line;
    } else {
      EXPECT_EQ(line.find("-->"), std::string::npos) << k.action << ": " << line;
    }
    // For an image "[Sent]" follows the file space directly, which shows that path and name were
    // left out.
    if (k.action == 33)
      EXPECT_NE(line.find("1,234 \\\\host\\c$ [Sent]"), std::string::npos) << line;
    else
      EXPECT_NE(line.find("1,234 \\\\host\\c$\\dir\\file.txt [Sent]\n"), std::string::npos) << line;
  }
  struct Result {
    int rc;
    const char* text;
  } results[] = {{0, " [Sent]\n"},
                 {152, "The file vanished before it could be sent.\n"},
                 {153, "The file changed while it was being sent.\n"},
                 {155, "Compression made the data larger.\n"},
                 {12, " [Failed]\n"}};
  for (const Result& r : results) {
    DccStatusMsg* m = sent(1, r.rc);
    // A nonzero number puts "7. " in front of the action word; the lines above had 0 and therefore
    // no number.
    m->displayNumber = 7;
    out_->ccMsgSent(&acc_, m);
    delete m;
    const std::string line = take();
    EXPECT_EQ(line.rfind("7. Normal file-->", 0), 0u) << line;
    EXPECT_NE(line.find(r.text), std::string::npos) << r.rc << ": " << line;
  }
}

// The steps build on each other through lastInspectedShown. 499 is below the first step, 1200 is
// shown as 1,000, 1499 is still short of 1,000 + 500, and 1500 prints again.
TEST_F(StatusDisplay, TheInspectedCountShowsInSteps500) {
  struct Step {
    uint32_t inspected;
    const char* shown;  // null: nothing
  } steps[] = {{499, nullptr}, {500, "500 objects inspected so far.\n"}, {1200, "1,000 objects inspected so far.\n"},
               {1499, nullptr}, {1500, "1,500 objects inspected so far.\n"}};
  out_->stdoutRedirected = 1;  // no indicator in the way
  for (const Step& s : steps) {
    acc_.objectsInspected = s.inspected;
    EXPECT_EQ(out_->ccPeriodicUpdate(&acc_), ENG_GO_ON);
    EXPECT_EQ(take(), s.shown ? s.shown : "") << s.inspected;
  }
  EXPECT_EQ(out_->lastInspectedShown, 1500);
}

// Checks the wait, the text, the way back of the cursor and the redirected case, in that order, on
// one output object.
TEST_F(StatusDisplay, TheIndicatorTurnsAfterThreeSecondsOfSilenceOnAConsoleOnly) {
  acc_.bytesTransferred = 2048;
  hostConsoleUseScript("");
  const std::string before = hostConsoleTranscript();
  testing::internal::CaptureStdout();
  out_->ccPeriodicUpdate(&acc_);  // not yet
  // Four seconds is just past the three-second timer that the constructor started.
  hostAddClockOffset(4);
  out_->ccPeriodicUpdate(&acc_);
  std::string shown = testing::internal::GetCapturedStdout();
  const std::string console = hostConsoleTranscript();
  hostConsoleUseTerminal();
  // The size is padded to eight characters before its unit. The mark stands in the middle because
  // the frame is advanced before it is printed, so frame 0 is not the first one seen.
  EXPECT_EQ(shown, "<    2.00 KB> [ - ]") << shown;
  // One backspace is expected per character shown, here 19. The count from before is subtracted so
  // that only this update's backspaces are compared.
  EXPECT_EQ(std::count(console.begin(), console.end(), '\b') - std::count(before.begin(), before.end(), '\b'),
            (long)shown.size())
      << "the cursor goes back over it";
  EXPECT_EQ(out_->frame, 1);
  // Redirected: nothing.
  out_->stdoutRedirected = 1;
  // The timer has run out here as well, so the silence comes from the redirection alone.
  hostAddClockOffset(4);
  testing::internal::CaptureStdout();
  out_->ccPeriodicUpdate(&acc_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(StatusDisplay, QPressedTwiceStopsOnceAndAnyOtherSecondKeyGoesOn) {
  struct Case {
    const char* keys;
    int cancelled;
  } cases[] = {{"qQ", 1}, {"Qx", 0}, {"a", 0}};
  for (const Case& k : cases) {
    // A new object for each case starts with fresh timers and an unset cancelled flag; a shared
    // one would stay cancelled after "qQ".
    DclBStatusOutput o;
    o.stdoutRedirected = 0;
    hostConsoleUseScript(k.keys);
    // The keys are already waiting at this point, so a 0 proves that they are not read before the
    // timer has run out.
    EXPECT_EQ(o.ccQuitCheck(), 0) << "the check waits for its timer";
    hostAddClockOffset(4);
    EXPECT_EQ(o.ccQuitCheck(), k.cancelled) << k.keys;
    // A first key other than Q must not bring up the prompt for the second one.
    if (k.keys[0] == 'a') EXPECT_EQ(take().find("Press 'Q' again"), std::string::npos);
    else EXPECT_NE(take().find("Press 'Q' again"), std::string::npos) << k.keys;
  }
  // The cancelled output ends the task through its message handling.
  hostConsoleUseScript("qq");
  hostAddClockOffset(4);
  DccStatusMsg* m = sent(1);
  EXPECT_EQ(out_->ccProcessMsg(&acc_, m), ENG_CANCELLED);
  delete m;
}

TEST_F(StatusDisplay, QuietShowsNothingAndReadsNoKey) {
  // Any kind other than 0 makes quiet() true.
  out_->ccSetKind(1);
  hostConsoleUseScript("qq");
  hostAddClockOffset(4);
  // Without quiet this count would be far enough past the last step to print a line.
  acc_.objectsInspected = 5000;
  DccStatusMsg* m = sent(1);
  EXPECT_EQ(out_->ccProcessMsg(&acc_, m), ENG_GO_ON);
  delete m;
  testing::internal::CaptureStdout();
  EXPECT_EQ(out_->ccPeriodicUpdate(&acc_), ENG_GO_ON);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  DccStatusMsg st;
  st.type = SMT_STATUS;
  st.state = 7;
  st.value = 0x40;
  out_->ccMsgStatus(&acc_, &st);
  DccStatusMsg ex;
  ex.rc = 185;
  ex.ccSetNames("C:", "\\a", "\\b");
  out_->ccMsgFailed(&acc_, &ex);
  EXPECT_EQ(take(), "");
  EXPECT_EQ(out_->cancelled, 0);
  EXPECT_EQ(_kbhit(), 1) << "the keys are still waiting";
}

// The catalogue's text goes to the capture callback, so the only thing that can reach the captured
// stdout here is the line feed of the wrap. An empty result therefore means that the line was not
// wrapped.
TEST_F(StatusDisplay, LongLinesWrapOnAConsoleOnly) {
  DccStatusMsg* m = sent(1);
  // Whether a line wraps depends on its length modulo the columns: over a
  // range of widths some wrap and some do not, each line at most once.
  auto newlines = [&](int columns, int redirected) {
    out_->columns = columns;
    out_->stdoutRedirected = redirected;
    testing::internal::CaptureStdout();
    out_->ccMsgSent(&acc_, m);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  };
  int wrapped = 0, fitted = 0;
  // The range has to reach from widths shorter than the line to widths well beyond it, or one of
  // the two counters could stay at zero.
  for (int c = 20; c <= 120; ++c) {
    const std::string got = newlines(c, 0);
    EXPECT_TRUE(got == "" || got == "\n") << c;
    (got.empty() ? fitted : wrapped)++;
    EXPECT_EQ(newlines(c, 1), "") << "no wrapping when redirected";
  }
  EXPECT_GT(wrapped, 0);
  EXPECT_GT(fitted, 0);
  // At 250 columns the limit is 240, far more than this line needs.
  EXPECT_EQ(newlines(250, 0), "") << "a short line on a wide console";
  delete m;
}

// The OS layer's option fields: event logging on.
int32_t gOn = 1, gZero = 0;
// The view receives pointers, so the values live at namespace scope and remain valid after the
// function has returned.
int eventsOn(osOptView* v) {
  v->bRunAsService = &gZero;
  v->replace = &gZero;
  v->bEventLogging = &gOn;
  v->bClusterNode = &gZero;
  v->useUnicodeFileNames = &gZero;
  v->clitype = &gZero;
  return 1;
}

// Builds the expected text from the same catalogue the display uses, so the table below checks
// which message is chosen and with what arguments, not its wording.
std::string shown(unsigned num, ...) {
  char buf[NL_OUTBUF_SIZE] = "";
  va_list ap;
  va_start(ap, num);
  nlVSPrintMsg(buf, num, ap);
  va_end(ap);
  return unprefixed(buf);
}

// An object done, by the accumulator's kind: its lines and their event-log
// twins (information for severity 4, warning for 5).
TEST_F(StatusDisplay, AnObjectDoneIsShownAndLoggedByTheTaskKind) {
  psSetOsOptViewProvider(eventsOn);
  psSetEventLogSwitch(1);
  // A destructor undoes the settings on every way out, including the early return of a failed
  // ASSERT, so event logging does not stay on for later tests.
  struct Off {
    ~Off() {
      psSetEventLogSwitch(0);
      psSetOsOptViewProvider(nullptr);
    }
  } off;
  const std::string name = "\\\\host\\c$\\dir\\file.txt";
  // Kinds 10 and 11 name the file space only, although the message carries path and name too.
  const std::string fsOnly = "\\\\host\\c$";
  struct Case {
    int32_t kind, status;
    std::string lines;
    std::vector<std::string> events;  // "I text" or "W text"
  } cases[] = {
      {0, 0, shown(11331), {"I " + shown(11331)}},
      {0, 104, shown(1092) + shown(1804, name.c_str()), {"W " + shown(1804, name.c_str())}},
      {0, 5, shown(1804, name.c_str()), {"W " + shown(1804, name.c_str())}},
      {1, 104, shown(11145), {"I " + shown(11145)}},
      {1, 5, shown(1802, name.c_str(), 7), {"W " + shown(1802, name.c_str(), 7)}},
      {3, 104, shown(1092) + shown(1803), {}},
      {3, 0, shown(11330), {}},
      {10, 5, shown(1804, fsOnly.c_str()), {}},
      {11, 104, shown(11331), {}},
      {12, 0, shown(1884), {"I " + shown(1884)}},
      {12, 5, shown(1885, name.c_str(), 7), {"W " + shown(1885, name.c_str(), 7)}},
      {2, 5, "", {}},
  };
  // The event records pile up across cases, so each case looks only at those added after this
  // mark.
  size_t seen = hostEventRecords().size();
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.kind) + "/" + std::to_string(k.status));
    DccStatsAccumulator acc{k.kind};
    DccStatusMsg st;
    st.state = 12;
    st.statusCode = k.status;
    // The 7 turns up again as the last argument of messages 1802 and 1885.
    st.value = 7;
    st.ccSetNames("\\\\host\\c$", "\\dir", "\\file.txt");
    out_->ccMsgStatus(&acc, &st);
    EXPECT_EQ(take(), k.lines);
    std::vector<HostEventRecord> recs = hostEventRecords();
    std::vector<std::string> events;
    for (size_t i = seen; i < recs.size(); ++i) {
      const HostEventRecord& r = recs[i];
      if (r.strings.size() != 1) continue;
      // The top two bits of an event identifier hold its severity: 0x4 at the front is
      // information, 0x8 a warning.
      const char* cls = r.eventId == 0x40001001ul ? "I " : r.eventId == 0x80001002ul ? "W " : "? ";
      events.push_back(cls + unprefixed(r.strings[0]));
    }
    seen = recs.size();
    // The event log keeps a line feed as a blank.
    std::vector<std::string> want = k.events;
    for (std::string& w : want) std::replace(w.begin(), w.end(), '\n', ' ');
    EXPECT_EQ(events, want);
  }
  // The registry's status: logged when it went well.
  DccStatusMsg reg;
  reg.state = 7;
  reg.value = 0x20;
  out_->ccMsgStatus(&acc_, &reg);
  EXPECT_EQ(take(), shown(11568) + shown(13008));
  reg.statusCode = 12;
  out_->ccMsgStatus(&acc_, &reg);
  EXPECT_EQ(take(), shown(1435));
  std::vector<HostEventRecord> recs = hostEventRecords();
  // Two registry messages were sent but one record is expected: the failed one is shown without
  // being logged.
  ASSERT_EQ(recs.size(), seen + 1);
  EXPECT_EQ(recs.back().eventId, 0x40001001ul);
  std::string want = shown(1910, "Registry");
  std::replace(want.begin(), want.end(), '\n', ' ');
  EXPECT_EQ(unprefixed(recs.back().strings.at(0)), want);
}

TEST_F(StatusDisplay, StatusFailureWaitKeyAndReopenMessages) {
  DccStatusMsg st;
  st.state = 7;
  st.value = 0x200;
  out_->ccMsgStatus(&acc_, &st);
  // No line feed at the end, because that one is written with fputs and does not reach the capture
  // callback.
  EXPECT_EQ(take(), "System object:\nActive Directory");
  st.state = 9;
  st.value = 0x80;
  out_->ccMsgStatus(&acc_, &st);
  EXPECT_EQ(take(), "Removable-storage database: the removable-storage service is being started.\n");
  st.state = 12;
  st.statusCode = 104;
  out_->ccMsgStatus(&acc_, &st);
  // The two blanks after "of" come from the empty name: st never had its names set.
  EXPECT_EQ(take(), "No objects were found that match the request.\nBackup of  ended with failures.\n");
  EXPECT_EQ(out_->specsFailed, 1) << "a spec that found nothing is counted as failed";
  st.statusCode = 0;
  out_->ccMsgStatus(&acc_, &st);
  take();
  EXPECT_EQ(out_->specsFailed, 1) << "a spec that went through is not";
  // A negative status counts as a failure like any other nonzero one.
  st.statusCode = -1;
  out_->ccMsgStatus(&acc_, &st);
  take();
  EXPECT_EQ(out_->specsFailed, 2);

  DccStatusMsg ex;
  ex.rc = 185;
  ex.ccSetNames("C:", "\\a", "\\b");
  out_->ccMsgFailed(&acc_, &ex);
  EXPECT_EQ(take(), "The object is excluded from backup.\n");

  DccStatusMsg w;
  w.kind = 6;
  out_->ccMsgWait(&acc_, &w);
  EXPECT_EQ(take(), "Waiting for media to be mounted...\n");
  w.kind = 0;
  w.ccSetNames("C:", "\\a", "\\b");
  {
    // The menu names the object; with nothing to read it is cancelled.
    int saved = dup(0);
    int null = open("/dev/null", O_RDONLY);
    ASSERT_GE(null, 0);
    dup2(null, 0);
    close(null);
    clearerr(stdin);
    out_->ccMsgWait(&acc_, &w);
    dup2(saved, 0);
    close(saved);
    // Clears the end-of-file mark the menu left on stdin; otherwise later reads could fail
    // although the descriptor is restored.
    clearerr(stdin);
    EXPECT_EQ(w.answer, 101);
    EXPECT_NE(take().find("C:\\a\\b"), std::string::npos);
  }

  char key[DCC_KEY_BUFFER] = {};
  DccStatusMsg k;
  k.extra = key;
  // The key is asked twice, hidden, on the console; two that differ cancel.
  hostConsoleUseScript("newkey\rnewkey\r");
  EXPECT_EQ(out_->ccMsgKey(&acc_, &k), ENG_GO_ON);
  EXPECT_STREQ(key, "newkey");
  EXPECT_EQ(hostConsoleTranscript().find("newkey"), std::string::npos) << "never echoed";
  hostConsoleUseScript("");
  EXPECT_EQ(out_->ccMsgKey(&acc_, &k), 101);
  hostConsoleUseTerminal();
  take();  // the prompts' own lines
  // Takes the local array out of the message before the message is destroyed.
  k.extra = nullptr;

  DccStatusMsg r;
  r.kind = 5;
  r.ccSetExtra("00:01:00");
  out_->ccMsgReopen(&acc_, &r);
  out_->ccMsgReopen(&acc_, &r);
  EXPECT_EQ(take(), "00:01:00") << "shown once while pending";
  // Kind 2 ends the pending state, so a later kind 5 would show its text again.
  r.kind = 2;
  out_->ccMsgReopen(&acc_, &r);
  EXPECT_EQ(take(), "The session has been re-established.\n");
  EXPECT_EQ(out_->reopenPending, 0);
}

}  // namespace
