/*
 * Tests the status classes with null sessions: engine codes go in through ccStatusCallback, and
 * the effects are read from the tasklet's fields, the accumulator, or an output that records each
 * message as a line of text. The TaskStatus fixture builds one task status with one tasklet. A
 * wait or key that needs the output's answer is posted from a worker thread while the test's
 * thread runs the message loop; other messages are queued directly and drained afterwards. The
 * Statistics fixture adds the message catalogue and a clock that stands still, so that printed
 * reports can be compared whole.
 */
#include "taskstat.h"
#include <gtest/gtest.h>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include "enginetest.h"
#include "errlog.h"
#include "nlcat.h"
#include "perfshm.h"
#include "trace.h"

namespace {

using namespace enginetest;
using namespace std::chrono_literals;

// An output that records what reaches it and answers as told.
class RecordingOutput : public DccBStatusOutput {
 public:
  // Filled without a lock, because the handlers run on the thread that drains the queue, and in
  // these tests that is the test's own thread.
  std::vector<std::string> seen;
  std::atomic<int> periodic{0};
  int waitAnswer = 140;
  const char* key = nullptr;
  int periodicAnswer = 140;
  // Runs once per drain, so the loop tests read the counter as the number of drains.
  int ccPeriodicUpdate(DccStatsAccumulator*) override {
    ++periodic;
    return periodicAnswer;
  }
  int ccMsgStart(DccStatsAccumulator*, DccStatusMsg* m) override { return note("start", m); }
  int ccMsgSent(DccStatsAccumulator*, DccStatusMsg* m) override { return note("sent", m); }
  int ccMsgStatus(DccStatsAccumulator*, DccStatusMsg* m) override { return note("status", m); }
  int ccMsgCommitted(DccStatsAccumulator*, DccStatusMsg* m) override { return note("committed", m); }
  int ccMsgFailed(DccStatsAccumulator*, DccStatusMsg* m) override { return note("failed", m); }
  int ccMsgReopen(DccStatsAccumulator*, DccStatusMsg* m) override { return note("reopen", m); }
  // The answer for the waiting thread travels in the message; the return value goes to the message
  // loop, and 140 keeps that going.
  int ccMsgWait(DccStatsAccumulator*, DccStatusMsg* m) override {
    note("wait", m);
    m->answer = waitAnswer;
    return 140;
  }
  // The message's extra is the 64-byte key buffer, so a longer key is cut to 63 characters and its
  // terminator. With key null the buffer stays as it came, which the poster has to take as no key.
  int ccMsgKey(DccStatsAccumulator*, DccStatusMsg* m) override {
    note("key", m);
    if (key) snprintf(m->extra, DCC_KEY_BUFFER, "%s", key);
    return 140;
  }

 private:
  // Gives lines such as "failed kind=0 rc=185 C:\dir\a.txt". The extra is printed for a reopen
  // only, because in a key message it is the key buffer and not a text. A message with a namePart
  // is taken to have the other two name parts as well.
  int note(const char* what, DccStatusMsg* m) {
    std::string s = what;
    s += " kind=" + std::to_string(m->kind) + " rc=" + std::to_string(m->rc);
    if (m->namePart) s += std::string(" ") + m->fsPart + m->pathPart + m->namePart;
    if (m->extra && m->type == SMT_REOPEN) s += std::string(" '") + m->extra + "'";
    seen.push_back(s);
    return 140;
  }
};

class TaskStatus : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // At the normal pause of 1,000 ms a loop that uses up its 20 passes would take about 20
    // seconds; at 5 ms it takes about a tenth of a second.
    dccSetLoopPause(5);
    ts_ = new DccTaskStatus(nullptr);
    ASSERT_EQ(ts_->ccInitTaskStatus(0), 0);
    ts_->ccSetOutput(&out_, 1, 0, 0);
    t_ = ts_->ccAddTasklet(nullptr, 1);
    ASSERT_NE(t_, nullptr);
  }
  // The pause, the clock and the delete hook are global to the process, so they are put back for
  // whichever test runs next.
  void TearDown() override {
    delete ts_;
    dccSetLoopPause(1000);
    dccSetClock(nullptr);
    engSetFioDelete(nullptr);
    EngineTest::TearDown();
  }
  // Fields not set here are zero: no error, no counter block, no key buffer, no file spec. The
  // name is kept as a pointer, so the caller's string must live as long as the object.
  engStatusObject object(const char* name, uint64_t size = 1000, int action = 1) {
    engStatusObject o{};
    o.actionCode = action;
    o.fsPart = "C:";
    o.pathPart = "\\dir";
    o.namePart = name;
    o.size = size;
    o.typeField = 1;
    return o;
  }
  // Runs fn on a worker thread while this thread drives the loop; the
  // worker's answer, or -999 when it did not finish in time.
  int onWorker(std::function<int()> fn) {
    std::atomic<int> done{0};
    auto f = std::async(std::launch::async, [&] {
      int r = fn();
      done.store(1);
      return r;
    });
    // The loop has to run on this thread while fn blocks on the other: a wait or key message is
    // answered only when it is drained. done is set after fn returns, so the loop doesn't stop
    // early on a worker that still waits.
    ts_->ccMsgLoop(&done, 0);
    if (f.wait_for(5s) != std::future_status::ready) return -999;
    return f.get();
  }
  RecordingOutput out_;
  DccTaskStatus* ts_ = nullptr;
  DccTaskletStatus* t_ = nullptr;
};

TEST_F(TaskStatus, AWaitIsAnsweredAcrossThreadsAndTheAnswerSticks) {
  out_.waitAnswer = 909;
  engStatusObject o = object("\\tape.dat");
  EXPECT_EQ(onWorker([&] { return ccStatusCallback(ENG_STATUS_WAIT, &o, t_); }), 909);
  ASSERT_EQ(out_.seen.size(), 1u);
  EXPECT_EQ(out_.seen[0], "wait kind=0 rc=0 C:\\dir\\tape.dat");
  // The second wait gets 909 without the output being asked.
  out_.waitAnswer = 140;
  EXPECT_EQ(onWorker([&] { return ccStatusCallback(ENG_STATUS_WAIT, &o, t_); }), 909);
  EXPECT_EQ(out_.seen.size(), 1u);
}

TEST_F(TaskStatus, AWaitThatCarriesAnErrorWaitsForMediaAndTheNextCallEndsIt) {
  engStatusObject o = object("\\x");
  // With an rc in the object the wait message changes: it has kind 6, carries neither the rc nor
  // the name, and the call returns 140 whatever the device answer would have been.
  o.rc = 12;
  EXPECT_EQ(onWorker([&] { return ccStatusCallback(ENG_STATUS_WAIT, &o, t_); }), 140);
  EXPECT_EQ(out_.seen[0], "wait kind=6 rc=0");
  EXPECT_EQ(t_->waiting, 1);
  EXPECT_EQ(t_->state, 2);
  // Not every call ends the media wait. These four codes leave waiting at 1; the processed call
  // after the loop clears it.
  for (int code : {ENG_STATUS_START, ENG_STATUS_TIMER, ENG_STATUS_SENT, ENG_STATUS_DRCD}) {
    engTimerRecord tr{16, 1, 1, 0};
    engStatusObject s = object("\\y");
    // The callback gets an untyped pointer and reads it by the code, so code 67 must be given a
    // timer record and the others an object record.
    ccStatusCallback(code, code == ENG_STATUS_TIMER ? (void*)&tr : (void*)&s, t_);
    EXPECT_EQ(t_->waiting, 1) << code;
  }
  engStatusObject p = object("\\z");
  ccStatusCallback(ENG_STATUS_PROCESSED, &p, t_);
  EXPECT_EQ(t_->waiting, 0);
  EXPECT_EQ(t_->state, 3) << "state 1 first, then processed";
}

TEST_F(TaskStatus, AKeyComesBackIntoTheObjectsBuffer) {
  unsigned char key[64];
  // Filled with a visible byte so that the zero at key[63] means something: "my key" ends at index
  // 6, so the last byte can only be zero if the whole buffer was written back.
  memset(key, 'x', sizeof key);
  engStatusObject o = object("\\secret.doc");
  o.keyBuffer = key;
  out_.key = "my key";
  EXPECT_EQ(onWorker([&] { return ccStatusCallback(ENG_STATUS_KEY, &o, t_); }), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(key), "my key");
  EXPECT_EQ(key[63], 0);
  // An output that gives no key: cancelled, not a key of nothing.
  out_.key = nullptr;
  EXPECT_EQ(onWorker([&] { return ccStatusCallback(ENG_STATUS_KEY, &o, t_); }), 101);
  // Nor is a prompt without an object record to put the key in.
  EXPECT_EQ(ccStatusCallback(ENG_STATUS_KEY, nullptr, t_), 101);
}

TEST_F(TaskStatus, ACancelTurnsEveryAnswerInto101) {
  ts_->ccCancel();
  engStatusObject o = object("\\a");
  engTimerRecord tr{16, 10, 5, 1};
  // Code 99 is none of the header's status codes, yet after a cancel it gets 101 like the others.
  // Code 67 is tested apart, since it needs a timer record.
  for (int code : {64, 65, 66, 68, 69, 71, 83, 85, 99}) {
    engSysObjStatus so{};
    EXPECT_EQ(ccStatusCallback(code, code == 83 ? (void*)&so : (void*)&o, t_), 101) << code;
  }
  EXPECT_EQ(ccStatusCallback(ENG_STATUS_TIMER, &tr, t_), 101);
  EXPECT_EQ(ts_->ccMsgLoop(nullptr, 0), 101);
}

TEST_F(TaskStatus, TheLoopEndsAfterTwentyPassesAndOneMoreDrain) {
  std::atomic<int> never{0};
  EXPECT_EQ(ts_->ccMsgLoop(&never, 0), 140);
  EXPECT_EQ(out_.periodic.load(), 21);
  // Done from the start: the body never runs, the final drain does.
  out_.periodic = 0;
  std::atomic<int> done{1};
  // A loop whose body never ran returns 0 although its one drain's update answered 140; the run of
  // 20 passes above returned 140.
  EXPECT_EQ(ts_->ccMsgLoop(&done, 0), 0);
  EXPECT_EQ(out_.periodic.load(), 1);
  // A final drain that runs out of memory says so.
  out_.periodicAnswer = 102;
  EXPECT_EQ(ts_->ccMsgLoop(&done, 0), 102);
  EXPECT_EQ(ts_->ccMsgLoop(&never, 0), 102) << "a drain's 102 ends the loop";
  // An output's cancel stops the task.
  out_.periodicAnswer = 101;
  // The output's 101 sets the task's own cancelled flag, which then turns later answers into 101,
  // so this case has to come last.
  EXPECT_EQ(ts_->ccMsgLoop(&done, 0), 101);
  EXPECT_EQ(ts_->ccIsCancelled(), 1);
}

TEST_F(TaskStatus, MessagesReachTheirHandlersInOrder) {
  engStatusObject a = object("\\a.txt");
  // A start only changes the tasklet and its entry. It posts nothing, which is why five calls lead
  // to four lines below.
  ccStatusCallback(ENG_STATUS_START, &a, t_);
  ccStatusCallback(ENG_STATUS_SENT, &a, t_);
  a.rc = 185;
  ccStatusCallback(ENG_STATUS_FAILED, &a, t_);
  engRestartStatus r{"00:00:30"};
  ccStatusCallback(ENG_STATUS_REOPEN_START, &r, t_);
  // Both restart calls are handed the same text, but only code 73 passes it on, as the message of
  // kind 5.
  ccStatusCallback(ENG_STATUS_REOPEN_WAITING, &r, t_);
  EXPECT_EQ(ts_->ccDrainMsgs(), 140);
  const std::vector<std::string> want = {
      "sent kind=0 rc=0 C:\\dir\\a.txt",
      "failed kind=0 rc=185 C:\\dir\\a.txt",
      "reopen kind=1 rc=0",
      "reopen kind=5 rc=0 '00:00:30'",
  };
  EXPECT_EQ(out_.seen, want);
  EXPECT_EQ(ts_->ccNoReopenPending(), 0);
  // One code 81 ends the restart although two reopen messages, 72 and 73, came before it:
  // reopenCount does not count messages. It changes only when a message is drained, so the drain
  // has to come before the check.
  ccStatusCallback(ENG_STATUS_REOPENED, &r, t_);
  ts_->ccDrainMsgs();
  EXPECT_EQ(ts_->ccNoReopenPending(), 1);
  // 185 is no failure to count.
  EXPECT_EQ(t_->failed, 0u);
  DccStatusMsg unknown;
  unknown.type = 9;
  // The output answers -1 for a type it doesn't know, and the task status turns that into 140, so
  // an unknown message doesn't stop the loop. The message is on the stack, so ccProcessMsg must
  // not free it.
  EXPECT_EQ(out_.DccBStatusOutput::ccProcessMsg(ts_->accumulator, &unknown), -1);
  EXPECT_EQ(ts_->ccProcessMsg(&unknown), 140);
}

TEST_F(TaskStatus, CommittedObjectsCountByActionCode) {
  std::vector<void*> deleted;
  // The delete hook is a plain function pointer, so its lambda can't capture the local vector and
  // reaches it through this static pointer instead.
  static std::vector<void*>* gDeleted;
  gDeleted = &deleted;
  engSetFioDelete([](void* spec) {
    gDeleted->push_back(spec);
    return 0;
  });
  // What one committed object of the given action adds to the tasklet; bytes is the expected
  // bytesBefore.
  struct Case {
    int action;
    uint32_t backedUp, deleted, a5, a8, a927;
    uint64_t bytes;
  };
  // Actions 25, 28 and 32 count as backed up and deleted at once and call the local delete; 7
  // counts as deleted without that call. Action 33 counts as backed up but adds no bytes, and 3
  // counts nowhere.
  const Case cases[] = {
      {1, 1, 0, 0, 0, 0, 100}, {2, 1, 0, 0, 0, 0, 100}, {4, 1, 0, 0, 0, 0, 100}, {6, 1, 0, 0, 0, 0, 100},
      {21, 1, 0, 0, 0, 0, 100}, {23, 1, 0, 0, 0, 0, 100}, {24, 1, 0, 0, 0, 0, 100}, {29, 1, 0, 0, 0, 0, 100},
      {31, 1, 0, 0, 0, 0, 100}, {25, 1, 1, 0, 0, 0, 100}, {28, 1, 1, 0, 0, 0, 100}, {32, 1, 1, 0, 0, 0, 100},
      {33, 1, 0, 0, 0, 0, 0},  {5, 0, 0, 1, 0, 0, 0},    {7, 0, 1, 0, 0, 0, 0},    {8, 0, 0, 0, 1, 0, 0},
      {9, 0, 0, 0, 0, 1, 0},   {27, 0, 0, 0, 0, 1, 0},   {3, 0, 0, 0, 0, 0, 0},
  };
  int spec = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    engStatusObject o = object("\\f", 1000, c.action);
    o.bytesBefore = 100;
    o.bytesAfter = 60;
    o.fileSpec = &spec;
    deleted.clear();
    ccStatusCallback(ENG_STATUS_COMMITTED, &o, t_);
    EXPECT_EQ(t_->backedUp, c.backedUp);
    EXPECT_EQ(t_->deleted, c.deleted);
    EXPECT_EQ(t_->action5, c.a5);
    EXPECT_EQ(t_->action8, c.a8);
    EXPECT_EQ(t_->action9or27, c.a927);
    EXPECT_EQ(t_->bytesBefore, c.bytes);
    EXPECT_EQ(deleted.size(), (size_t)((c.action == 25 || c.action == 28 || c.action == 32) ? 1 : 0));
    // Folded into the accumulator, the tasklet's counters start again.
    ts_->ccUpdateStats();
    EXPECT_EQ(t_->backedUp, 0u);
    EXPECT_EQ(t_->bytesBefore, 0u);
  }
  DccStatsAccumulator* a = ts_->accumulator;
  // The sums of the table: 13 rows back up, and 12 of them bring bytes, so 12 x 100 = 1,200 before
  // and 12 x 60 = 720 after compression. The 480 saved are 40% of 1,200.
  EXPECT_EQ(a->objectsBackedUp, 13u);
  EXPECT_EQ(a->objectsDeleted, 4u);
  EXPECT_EQ(a->action5, 1u);
  EXPECT_EQ(a->action8, 1u);
  EXPECT_EQ(a->action9or27, 2u);
  EXPECT_EQ(a->bytesBefore, 1200u);
  EXPECT_EQ(a->bytesAfter, 720u);
  EXPECT_EQ(a->compressPercent, 40);
}

// A start fills the tasklet's entry (names cut to their fields) and sets
// the display number; the sent message carries the object as it came; a
// disaster-recovery notice stops the percent.
TEST_F(TaskStatus, StartFillsTheEntryAndSentCarriesTheObject) {
  struct SentOutput : DccBStatusOutput {
    uint16_t displayNumber = 0, flags = 0;
    uint32_t value = 0;
    uint64_t size = 0;
    // These start at -1, which the object can't produce here, so a handler that never ran shows up
    // in the checks.
    int32_t isType4 = -1, isType2 = -1, rc = -1;
    std::string name;
    int ccMsgSent(DccStatsAccumulator*, DccStatusMsg* m) override {
      displayNumber = m->displayNumber;
      flags = m->flags;
      value = m->value;
      size = m->size;
      isType4 = m->isType4;
      isType2 = m->isType2;
      rc = m->rc;
      name = m->namePart ? m->namePart : "(none)";
      return 140;
    }
  } sent;
  ts_->ccSetOutput(&sent, 1, 0, 0);
  const std::string longName = "\\" + std::string(600, 'n');
  engStatusObject o = object(longName.c_str(), 5000, 21);
  // The display number is the sum of the two numbers, 3 + 4 = 7.
  o.number = 3;
  o.number2 = 4;
  // Only the low three bits give the type: 0x0104 & 7 is 4, so isType4 is set, while flags keeps
  // the whole 0x0104.
  o.typeField = 0x0104;  // object type 4
  o.rc = 7;
  EXPECT_EQ(ccStatusCallback(ENG_STATUS_START, &o, t_), 140);
  EXPECT_EQ(t_->displayNumber, 7);
  EXPECT_EQ(t_->state, 1);
  // The name has 601 characters and the entry's field 257 bytes, so 256 characters and the
  // terminator fit.
  EXPECT_EQ(std::string(t_->entry->namePart), longName.substr(0, sizeof t_->entry->namePart - 1));
  EXPECT_STREQ(t_->entry->pathPart, "\\dir");
  EXPECT_EQ(t_->entry->size, 5000u);
  EXPECT_EQ(ccStatusCallback(ENG_STATUS_SENT, &o, t_), 140);
  ts_->ccDrainMsgs();
  EXPECT_EQ(sent.displayNumber, 7);
  EXPECT_EQ(sent.value, 21u) << "the action code";
  EXPECT_EQ(sent.flags, 0x0104);
  EXPECT_EQ(sent.size, 5000u);
  EXPECT_EQ(sent.isType4, 1);
  EXPECT_EQ(sent.isType2, 0);
  EXPECT_EQ(sent.rc, 7);
  EXPECT_EQ(sent.name, longName) << "the message keeps the whole name";
  // At 70,000 bytes the size is well above the 32,767 from which a percent is shown, so the
  // noPercent below comes from the code and not from a small size.
  engStatusObject d = object("\\DRCD", 70000);
  EXPECT_EQ(ccStatusCallback(ENG_STATUS_DRCD, &d, t_), 140);
  EXPECT_EQ(t_->state, 13);
  EXPECT_EQ(t_->entry->noPercent, 1);
  EXPECT_STREQ(t_->entry->namePart, "\\DRCD");
  // sent lives in this test's body while the task status is deleted later, in TearDown, so the
  // output is set back before sent goes away.
  ts_->ccSetOutput(&out_, 1, 0, 0);
}

// Under the PERFMON test flag the task status publishes its totals through
// the calling thread's counter block at every drain: bytes transferred and
// objects backed up, as a performance monitor reads them.
TEST_F(TaskStatus, PerformanceCountersFollowTheStatistics) {
  // The flag matters only while ccInitTaskStatus reads it; it is cleared right after so that no
  // later task status publishes counters, and perfFlag keeps the choice for this one.
  testFlags[TF_PERFMON].on = 1;
  auto* ts = new DccTaskStatus(nullptr);
  ASSERT_EQ(ts->ccInitTaskStatus(0), 0);
  testFlags[TF_PERFMON].on = 0;
  ASSERT_EQ(ts->perfFlag, 1);
  DccTaskletStatus* t = ts->ccAddTasklet(nullptr, 0);
  ASSERT_NE(t, nullptr);
  t->bytesSent = 0x123456789ull;
  t->bytesBefore = 99;
  t->backedUp = 3;
  ts->ccDrainMsgs();
  const std::string name = PERFSHM_BLOCK_NAME + std::to_string(GetCurrentThreadId());
  HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  ASSERT_NE(h, nullptr) << name;
  const auto* p = static_cast<const unsigned char*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  // Reads the 32-bit word at index i, low byte first. The top byte is widened to unsigned before
  // the shift so that it can't run into a sign bit.
  auto word = [p](int i) {
    const unsigned char* q = p + 4 * i;
    return q[0] | q[1] << 8 | q[2] << 16 | (uint32_t)q[3] << 24;
  };
  EXPECT_EQ(word(0), PERFSHM_BLOCK_MARK);
  // The 64-bit byte count is split over two words: 0x123456789 gives 0x23456789 in word 2 and 0x1
  // in word 3.
  EXPECT_EQ(word(2), 0x23456789u);
  EXPECT_EQ(word(3), 0x1u);
  EXPECT_EQ(word(6), 3u);
  EXPECT_EQ(ts->perf->total2, 99);
  // The view and the handle have to go before the task status is deleted: a mapping lives as long
  // as anyone holds it, and the last check expects its name to be gone.
  UnmapViewOfFile(p);
  CloseHandle(h);
  delete ts;
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr) << "stopped with the task status";
}

TEST_F(TaskStatus, PercentShownFrom32767BytesAndCappedAt99) {
  struct Case {
    uint64_t size;
    uint16_t type;
    int show;
  };
  // The limit is inclusive: 32,767 shows a percent and 32,766 doesn't. An object of type 2 shows
  // none at any of the sizes tried, even at 100,000 bytes.
  const Case cases[] = {{32767, 1, 1}, {32766, 1, 0}, {100000, 2, 0}, {0, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    engStatusObject o = object("\\p", c.size);
    o.typeField = c.type;
    ccStatusCallback(ENG_STATUS_START, &o, t_);
    EXPECT_EQ(t_->entry->showPercent, c.show);
  }
  engStatusObject o = object("\\p", 40000);
  ccStatusCallback(ENG_STATUS_START, &o, t_);
  // Against a size of 40,000 the running bytes are 20,000 (50%), 40,000 (100%) and 60,000, which
  // would be 150% and shows as 99. Only the kind 16 records add to bytesSent, 20,000 + 500, and to
  // the transfer time, 1,000 + 10.
  engTimerRecord read{18, 20000, 0, 2}, sent{16, 20000, 1000, 1}, counted{16, 500, 10, 3};
  ccStatusCallback(ENG_STATUS_TIMER, &read, t_);
  EXPECT_EQ(t_->entry->percent, 50u);
  ccStatusCallback(ENG_STATUS_TIMER, &sent, t_);
  EXPECT_EQ(t_->entry->percent, 100u) << "exactly the size";
  ccStatusCallback(ENG_STATUS_TIMER, &read, t_);
  EXPECT_EQ(t_->entry->percent, 99u) << "more than the size";
  ccStatusCallback(ENG_STATUS_TIMER, &counted, t_);
  EXPECT_EQ(t_->bytesSent, 20500u) << "kind 16 counts as sent";
  EXPECT_DOUBLE_EQ(t_->transferUsec, 1010.0);
}

TEST_F(TaskStatus, SystemObjectPhases) {
  struct Case {
    int phase;
    uint32_t value;
    int flag;
    int statusCode;
    uint16_t state;
  };
  // Phases 6 and 7 set state 7, the others state 12. In phase 8 a value of 0 gives status 0, while
  // a value of 3 gives -1 with the flag set and 104 without it.
  const Case cases[] = {
      {6, 0, 1, 265, 7}, {7, 0, 1, 0, 7}, {8, 3, 1, -1, 12}, {8, 0, 1, 0, 12}, {8, 3, 0, 104, 12}, {1, 0, 1, 0, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    out_.seen.clear();
    engSysObjStatus s{c.phase, 0x20, "SYSTEM OBJECT", "\\", "REGISTRY", c.value, c.flag};
    EXPECT_EQ(ccStatusCallback(ENG_STATUS_SYSOBJ, &s, t_), 140);
    EXPECT_EQ(t_->state, c.state);
    ts_->ccDrainMsgs();
    ASSERT_EQ(out_.seen.size(), 1u);
    // Searching backwards from position 0 finds only a match at the very start, so this compares
    // the beginning of the line and leaves the name after it open.
    EXPECT_EQ(out_.seen[0].rfind("status kind=0 rc=" + std::to_string(c.statusCode), 0), 0u) << out_.seen[0];
  }
}

TEST_F(TaskStatus, TheRestartAdapterGivesTheReopenCodes) {
  std::vector<int> codes;
  std::vector<std::string> texts;
  struct Rec {
    std::vector<int>* codes;
    std::vector<std::string>* texts;
  } rec{&codes, &texts};
  // Two user data pointers are at work: engRestartCallback gets the adapter as its own, and the
  // adapter's userData, here rec, is what reaches this callback.
  engRestartAdapter a{[](int code, void* data, void* user) {
                        auto* r = static_cast<Rec*>(user);
                        r->codes->push_back(code);
                        const char* t = static_cast<engRestartStatus*>(data)->text;
                        r->texts->push_back(t ? t : "-");
                        return 140;
                      },
                      &rec};
  for (int code = 1; code <= 5; ++code) EXPECT_EQ(engRestartCallback(nullptr, code, &a, "00:01:00"), 140);
  // Code 6 lies outside the range of 1 to 5: it is answered with 140 and not passed on, so the
  // lists below hold five entries.
  EXPECT_EQ(engRestartCallback(nullptr, 6, &a, nullptr), 140);
  EXPECT_EQ(codes, (std::vector<int>{72, 73, 80, 81, 82}));
  EXPECT_EQ(texts, (std::vector<std::string>{"-", "00:01:00", "-", "-", "-"}));
}

TEST_F(TaskStatus, WithoutAQueueAMessageIsHandledAtOnceAndAPendingOneIsLeftToItsPoster) {
  // ccInitTaskStatus is not called, so the queue stays null and ccPostMsg has to handle the
  // message on the calling thread.
  DccTaskStatus bare(nullptr);
  bare.ccSetOutput(&out_, 1, 0, 0);
  auto* m = new DccStatusMsg();
  m->type = SMT_COMMITTED;
  EXPECT_EQ(bare.ccPostMsg(m), 140);
  auto* w = new DccStatusMsg();
  w->type = SMT_WAIT;
  // The poster sets pending before it posts. The flag marks the message as still the poster's, so
  // the test deletes w itself, but not m, which was posted without it.
  w->pending.store(1);
  out_.waitAnswer = 912;
  EXPECT_EQ(bare.ccPostMsg(w), 140);
  EXPECT_EQ(w->pending.load(), 0) << "handed back, not freed";
  EXPECT_EQ(w->answer, 912);
  delete w;
}

// Has the signature of the queue's insert function and answers as if memory had run out, without
// storing the message.
int refuseInsert(FifoQueue*, void*) { return 102; }

// A message the queue cannot take is never answered: the poster of a wait
// goes on (140), a key prompt gives no key (101), nothing is left waiting.
TEST_F(TaskStatus, AMessageTheQueueRefusesIsAnsweredByItsPoster) {
  auto insert = ts_->queue->fifoQinsert;
  ts_->queue->fifoQinsert = refuseInsert;
  engStatusObject o = object("\\tape.dat");
  // Starts with a text so that an empty first byte afterwards shows that the buffer was written
  // and not merely left alone.
  unsigned char key[DCC_KEY_BUFFER] = "left";
  o.keyBuffer = key;
  for (int code : {ENG_STATUS_WAIT, ENG_STATUS_KEY, ENG_STATUS_FAILED, ENG_STATUS_SENT}) {
    SCOPED_TRACE(code);
    // Detached, so that a poster left spinning fails the test instead of
    // hanging it.
    auto answer = std::make_shared<std::promise<int>>();
    // The promise is shared with the thread and code is copied into it, because both would
    // otherwise end with this pass of the loop while a detached thread may still run.
    std::future<int> got = answer->get_future();
    std::thread([&, answer, code] { answer->set_value(ccStatusCallback(code, &o, t_)); }).detach();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready) << "the poster waits for an answer that cannot come";
    const int want = code == ENG_STATUS_KEY ? ENG_CANCELLED : ENG_GO_ON;
    EXPECT_EQ(got.get(), want);
  }
  EXPECT_EQ(key[0], '\0') << "no key came back";
  // The real insert is put back before the queue is used again; the peek then shows that none of
  // the four refused messages got in.
  ts_->queue->fifoQinsert = insert;
  EXPECT_EQ(ts_->queue->fifoQpeek(ts_->queue), nullptr);
}

TEST_F(TaskStatus, TaskletsComeAndGoWithTheirEntries) {
  DccTaskletStatus* second = ts_->ccAddTasklet(nullptr, 0);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(t_->number, 1);
  EXPECT_EQ(second->number, 2);
  EXPECT_EQ(second->entry, nullptr);
  // Only the fixture's tasklet was added with an entry, so two tasklets have one entry between
  // them.
  EXPECT_EQ(ts_->accumulator->entries->count(), 1);
  engStatusObject o = object("\\x");
  ccStatusCallback(ENG_STATUS_PROCESSED, &o, second);
  ts_->ccDeleteTasklet(second);
  EXPECT_EQ(ts_->accumulator->objectsInspected, 1u) << "folded before it went";
  ts_->ccDeleteTasklet(t_);
  // The tasklet is gone after ccDeleteTasklet, so the fixture's pointer is cleared to keep
  // anything from using it.
  t_ = nullptr;
  EXPECT_EQ(ts_->accumulator->entries->count(), 0);
  EXPECT_EQ(ts_->tasklets->count(), 0);
}

// ---- the statistics lines ----

ClockStamp gNow;
void fixedClock(ClockStamp* out) { *out = gNow; }

class Statistics : public TaskStatus {
 protected:
  void SetUp() override {
    // The clock must stand at 1000 before the task status is built, since its start is read from
    // it. A test sets the elapsed time by moving gNow: 1000 + 3723 means 3,723 seconds.
    gNow = ClockStamp{1000, 0};
    dccSetClock(fixedClock);
    // Calls the grandparent's SetUp and not TaskStatus::SetUp, which would build a task status of
    // its own before the catalogue is loaded.
    EngineTest::SetUp();
    ASSERT_NE(nlGlobalInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    catalogue_ = true;
    ASSERT_TRUE(hostMapDrive('Y', ORVA_BIN_DIR));
    ASSERT_EQ(NLInit("Y:\\bxcameng.txt", 10, nullptr), 0);
    dccSetLoopPause(5);
    ts_ = new DccTaskStatus(nullptr);
    ASSERT_EQ(ts_->ccInitTaskStatus(0), 0);
    ts_->ccSetOutput(&out_, 1, 0, 0);
    t_ = ts_->ccAddTasklet(nullptr, 1);
  }
  // The first flush keeps text printed earlier out of the capture; the second pushes the report
  // out of the stdio buffer before the capture is read.
  std::string display() {
    fflush(stdout);
    testing::internal::CaptureStdout();
    ts_->ccDisplayStats();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(Statistics, TheThirteenLinesInOrder) {
  t_->processed = 1234567;
  t_->backedUp = 1200;
  t_->failed = 3;
  t_->deleted = 4;
  t_->action5 = 5;
  t_->action8 = 8;
  t_->action9or27 = 9;
  t_->bytesSent = 5ull << 30;
  // 200 bytes before and 150 after compression: 50 of 200 saved, the 25% in the report.
  t_->bytesBefore = 200;
  t_->bytesAfter = 150;
  t_->transferUsec = 123456789.0;  // 123.46 s
  gNow = ClockStamp{1000 + 3723, 0};  // 1:02:03
  const std::string got = display();
  // Rates: 5,242,880 KB over 123.456789 s and over 3,723 s.
  const std::string want =
      "\n"
      "VQS4952I Total number of objects inspected: 1,234,567\n"
      "VQS4954I Total number of objects backed up: 1,200\n"
      "VQS4958I Total number of objects updated:   9\n"
      "VQS4960I Total number of objects rebound:   8\n"
      "VQS4957I Total number of objects deleted:   4\n"
      "VQS4970I Total number of objects expired:   5\n"
      "VQS4959I Total number of objects failed:    3\n"
      "VQS4961I Total number of bytes transferred: 5.00 GB\n"
      "VQS4963I Data transfer time:                123.45 sec\n"
      "VQS4966I Network data transfer rate:        42,467.33 KB/sec\n"
      "VQS4967I Aggregate data transfer rate:      1,408.24 KB/sec\n"
      "VQS4968I Objects compressed by:             25%\n"
      "VQS4964I Elapsed processing time:           01:02:03\n";
  EXPECT_EQ(got, want);
}

// The tasklet's status text by state (and by reopen kind), from the
// catalogue; the states that have no text of their own leave it alone.
TEST_F(Statistics, StatusTextsByState) {
  ASSERT_NE(t_->entry, nullptr);
  struct Case {
    uint16_t state;
    int kind;
    const char* text;  // null: the text before stays
  };
  // State 4 picks its text by the reopen kind, and kind 2 has none. States 8 and 12 leave the old
  // text alone, whereas state 0 empties it, which is why null and "" are separate cases.
  const Case cases[] = {
      {1, 0, "VQS1576I"}, {2, 0, "VQS1577I"}, {3, 0, "VQS1578I"}, {4, 1, "VQS1584I"}, {4, 3, "VQS1586I"},
      {4, 4, "VQS1587I"}, {4, 5, "VQS1585I"}, {4, 2, nullptr},    {5, 0, "VQS1579I"}, {6, 0, "VQS1580I"},
      {8, 0, nullptr},    {12, 0, nullptr},   {13, 0, "VQS5298I"}, {0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + "/" + std::to_string(c.kind));
    std::snprintf(t_->entry->statusText, sizeof t_->entry->statusText, "%s", "before");
    t_->ccSetStatusText(c.state, 9, c.kind);
    EXPECT_EQ(t_->state, c.state);
    EXPECT_EQ(t_->stateValue, 9u);
    const std::string got = t_->entry->statusText;
    if (!c.text)
      EXPECT_EQ(got, "before");
    else if (!*c.text)
      EXPECT_EQ(got, "");
    else
      EXPECT_EQ(got.rfind(c.text, 0), 0u) << got;
  }
  // Under the thread trace the text names the thread instead.
  traceFlags[TR_THREAD] = 1;
  t_->ccSetStatusText(1, 0, 0);
  traceFlags[TR_THREAD] = 0;
  const std::string tid = " (TID:" + std::to_string((int)GetCurrentThreadId()) + ") ";
  EXPECT_EQ(std::string(t_->entry->statusText).rfind(tid, 0), 0u) << t_->entry->statusText;
}

// A system object's state prints its kind on the console instead.
TEST_F(Statistics, SystemObjectStatePrintsTheObjectsKind) {
  // Each listed code is a single bit with its own message. 0x3 matches none of them and gets the
  // general VQS3013I.
  const std::pair<uint32_t, const char*> cases[] = {
      {0x20, "VQS3008I"},  {0x40, "VQS3004I"},   {0x80, "VQS3009I"},   {0x100, "VQS3010I"},
      {0x200, "VQS3006I"}, {0x1000, "VQS3005I"}, {0x2000, "VQS3007I"}, {0x4000, "VQS3012I"},
      {0x8000, "VQS3011I"}, {0x10000, "VQS3003I"}, {0x3, "VQS3013I"},
  };
  for (const auto& [code, msg] : cases) {
    SCOPED_TRACE(code);
    std::snprintf(t_->entry->statusText, sizeof t_->entry->statusText, "%s", "before");
    fflush(stdout);
    testing::internal::CaptureStdout();
    t_->ccSetStatusText(7, code, 0);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("VQS1568I"), 0u) << out;
    EXPECT_NE(out.find(msg), std::string::npos) << out;
    EXPECT_STREQ(t_->entry->statusText, "before");
    EXPECT_EQ(t_->state, 7);
  }
}

std::mutex gSinkMutex;
std::vector<std::string>* gSinkLines = nullptr;
// The sink is a plain function, so the list is reached through a global. Two threads can log at
// the same time, hence the lock, and a line that comes when no list is set is dropped.
int sinkLine(const char* text) {
  std::lock_guard<std::mutex> g(gSinkMutex);
  if (gSinkLines) gSinkLines->push_back(text);
  return 1;
}

// A failure is counted in the tasklet and in the object's counter block,
// and posted; while it is handled the error log is silent for the failing
// thread (the fallback text of a code without a message goes nowhere) but
// not for the others.  (The catalogue is loaded, so the failure has its
// texts.)
TEST_F(Statistics, AFailureIsCountedAndSilencesOnlyItsOwnThreadsLog) {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> g(gSinkMutex);
    gSinkLines = &lines;
  }
  logMsgSetSink(sinkLine);
  psMutex counterMutex;
  ASSERT_EQ(psMutexCreate(&counterMutex), 0);
  engStatusCounter counter{&counterMutex, 4};
  engStatusObject o = object("\\b.txt");
  o.rc = 19;  // no row: the fallback would write to the error log
  o.counter = &counter;
  // The failing thread waits at the counter block while this one logs.
  psMutexLock(&counterMutex);
  std::atomic<int> answer{-999};
  std::thread worker([&] { answer.store(ccStatusCallback(ENG_STATUS_FAILED, &o, t_)); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::atomic_ref<uint32_t>(t_->failed).load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  // Must not be a fatal check: returning here would leave the counter mutex locked and destroy a
  // thread that was never joined, which ends the process.
  EXPECT_EQ(std::atomic_ref<uint32_t>(t_->failed).load(), 1u) << "the failure was not counted in time";
  // At this point the worker has counted its failure and is held at the counter block's mutex,
  // inside its silent stretch, so this line shows that the silence covers that thread alone.
  LogMsg("another thread's line\n");
  psMutexUnlock(&counterMutex);
  worker.join();
  EXPECT_EQ(answer.load(), 140);
  EXPECT_EQ(counter.failures, 5u);
  EXPECT_EQ(nlThreadErrorLogEnabled(), 1);
  {
    std::lock_guard<std::mutex> g(gSinkMutex);
    EXPECT_EQ(lines, std::vector<std::string>{"another thread's line\n"});
    gSinkLines = nullptr;
  }
  logMsgSetSink(nullptr);
  ts_->ccDrainMsgs();
  EXPECT_EQ(out_.seen, std::vector<std::string>{"failed kind=0 rc=19 C:\\dir\\b.txt"});
  psMutexDestroy(&counterMutex);
}

TEST_F(Statistics, NothingInspectedPrintsNothing) {
  // Not even the blank line that opens the full report is printed.
  EXPECT_EQ(display(), "");
}

TEST_F(Statistics, GaugesAndTheCompressionOfNothing) {
  DccStatsAccumulator* a = ts_->accumulator;
  a->bytesTransferred = 0;
  a->transferUsec = 0;
  a->ccComputeRates();
  EXPECT_EQ(a->compressPercent, 0) << "nothing before compression";
  EXPECT_EQ(a->networkGauge, 0) << "no time";
  a->bytesTransferred = 6000ull * 1024;  // 6,000 KB in one second
  a->transferUsec = 1000000;
  // One second after the start, so the aggregate rate is the same 6,000 KB/s as the network rate
  // and both gauges stop at 99.
  gNow = ClockStamp{1001, 0};
  a->ccComputeRates();
  EXPECT_EQ(a->networkGauge, 99);
  EXPECT_EQ(a->aggregateGauge, 99);
  a->bytesTransferred = 2500ull * 1024;
  a->ccComputeRates();
  // sin(0.785) is about 0.7068; times 100 that is 70.68, and the fraction is dropped.
  EXPECT_EQ(a->networkGauge, 70) << "sin(0.785) x 100";
  // A task of kind 4 starts with -999 as its percent, before any rates are computed, where the
  // fixture's kind 0 showed 0 for no bytes.
  DccStatsAccumulator archive(4);
  EXPECT_EQ(archive.compressPercent, -999);
}

}  // namespace
