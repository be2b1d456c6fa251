// The counter blocks and thread list as a monitor in another process sees
// them, the list's count rules, and the rates of the statistics record.
#include "perfshm.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "hostfixture.h"
#include "orva/host.h"
#include "osinfo.h"

namespace {

// A read-only look at a named section, as the monitor has it.
struct Peek {
  // Both stay null when the section does not exist. word and bytes do not check p, so they need a
  // section that was opened.
  HANDLE h = nullptr;
  const unsigned char* p = nullptr;
  // While a Peek lives, its handle and view keep the section alive even after the publisher has
  // closed it. The tests scope their Peeks with this in mind.
  explicit Peek(const std::string& name) {
    h = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    if (h) p = static_cast<const unsigned char*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0));
  }
  ~Peek() {
    if (p) UnmapViewOfFile(p);
    if (h) CloseHandle(h);
  }
  // Only the top byte needs the cast: the lower three fit in an int after their shifts.
  uint32_t word(int i) const {
    const unsigned char* q = p + 4 * i;
    return q[0] | q[1] << 8 | q[2] << 16 | (uint32_t)q[3] << 24;
  }
  std::vector<unsigned char> bytes(size_t n) const { return std::vector<unsigned char>(p, p + n); }
};

// to_string gives the same plain decimal digits as the %lu in openBlock, so the names match.
std::string blockName(DWORD tid) { return PERFSHM_BLOCK_NAME + std::to_string(tid); }
std::string blockMutexName(DWORD tid) { return PERFSHM_BLOCK_MUTEX + std::to_string(tid); }

// The block after perfShmUpdate(obj, 0x1122334455667788, 0x0102030405060708,
// 0xA1B2C3D4, 7), byte by byte from the layout.
const std::vector<unsigned char> kUpdated = {
    0x30, 0x0C, 0x00, 0x00,  0x00, 0x00, 0x00, 0x00,                          // 3120, 0
    0x88, 0x77, 0x66, 0x55,  0x44, 0x33, 0x22, 0x11,                          // first total
    0x08, 0x07, 0x06, 0x05,  0x04, 0x03, 0x02, 0x01,                          // second total
    0xD4, 0xC3, 0xB2, 0xA1,  0x07, 0x00, 0x00, 0x00,                          // counters
};

void updateKnown(perfShmObject* o) { perfShmUpdate(o, 0x1122334455667788ull, 0x0102030405060708ull, 0xA1B2C3D4u, 7); }

// ---- the publishing process for the two-process test ----

int rolePublish() {
  // Each failure has its own exit code, so the parent's check of the code shows which step went
  // wrong.
  perfShmObject* o = perfShmCreate();
  if (!o) return 11;
  updateKnown(o);
  // These calls only open the events; the parent must have created both before it starts this
  // process.
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, "orva-perf-ready");
  HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, "orva-perf-go");
  if (!ready || !go) return 12;
  // Signalled after the update, so the parent finds the block already filled.
  SetEvent(ready);
  // Waiting here keeps the block and the list entry in place while the parent looks. The limit
  // lets the process end by itself if the parent never signals.
  if (WaitForSingleObject(go, 30000) != WAIT_OBJECT_0) return 13;
  perfShmDestroy(o);
  CloseHandle(ready);
  CloseHandle(go);
  return 0;
}

// Global environments are set up before the first test runs. In a process started by
// spawnPublisher this turns the test program into the publisher, and no test is run there.
class PublisherRole : public ::testing::Environment {
 public:
  void SetUp() override {
    char host[4096];
    // Zero means the variable is unset, as in an ordinary test run, which then goes on to the
    // tests.
    if (GetEnvironmentVariableA("ORVA_PERF_ROLE_HOST", host, sizeof host) == 0) return;
    SetEnvironmentVariableA("ORVA_HOST_DIR", host);
    hostReset();
    int rc = rolePublish();
    // _exit does not flush the C streams, so they are flushed here first.
    fflush(nullptr);
    _exit(rc);
  }
};
::testing::Environment* const kRole = ::testing::AddGlobalTestEnvironment(new PublisherRole);

// Starts this same program again and returns the process handle, which the caller must close, or
// null on failure. The filter names the running test.
HANDLE spawnPublisher() {
  char self[4096];
  if (GetModuleFileNameA(nullptr, self, sizeof self) == 0) return nullptr;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string cmd = std::string("\"") + self + "\" --gtest_filter=" + info->test_suite_name() + "." + info->name();
  // The child copies the environment when it is created, so the variable is needed only around
  // that call. It is removed again even when the creation fails.
  SetEnvironmentVariableA("ORVA_PERF_ROLE_HOST", hostDirectory().c_str());
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableA("ORVA_PERF_ROLE_HOST", nullptr);
  if (!ok) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

class PerfShm : public orva::test::HostTest {};

TEST_F(PerfShm, AnotherProcessSeesTheCounters) {
  // Created before the child starts, because the child only opens them. They are manual-reset, so
  // a signal stays set until someone waits for it.
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "orva-perf-ready");
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, "orva-perf-go");
  HANDLE child = spawnPublisher();
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);
  {
    // Stays open past the child's exit, so that the list can still be read once the publisher has
    // left it.
    Peek list(PERFSHM_LIST_NAME);
    ASSERT_NE(list.p, nullptr);
    EXPECT_EQ(list.word(0), 1u);
    // Takes the thread id from the list and builds the block's name from it, the way a monitor has
    // to find a block.
    DWORD tid = list.word(1);
    ASSERT_NE(tid, 0u);
    {
      // This inner scope must end before the last check below: an open Peek would keep the block's
      // section alive, and opening it by name would still succeed.
      Peek block(blockName(tid));
      ASSERT_NE(block.p, nullptr);
      EXPECT_EQ(block.bytes(PERFSHM_BLOCK_SIZE), kUpdated);
    }
    HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, blockMutexName(tid).c_str());
    ASSERT_NE(m, nullptr) << "the block's mutex is named after the same thread";
    EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_OBJECT_0) << "released after the update";
    ReleaseMutex(m);
    CloseHandle(m);
    SetEvent(go);
    DWORD code = 0xDEAD;
    // The child must have ended before its exit code is final and before the list can be expected
    // to be empty.
    ASSERT_EQ(WaitForSingleObject(child, 60000), WAIT_OBJECT_0);
    GetExitCodeProcess(child, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(list.word(0), 0u) << "the publisher left the list";
    EXPECT_EQ(list.word(1), 0u);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, blockName(tid).c_str()), nullptr) << "and closed its block";
  }
  CloseHandle(child);
  CloseHandle(ready);
  CloseHandle(go);
}

TEST_F(PerfShm, NewBlockAndListEntry) {
  perfShmObject* o = perfShmCreate();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->threadId, GetCurrentThreadId());
  {
    Peek block(blockName(o->threadId));
    ASSERT_NE(block.p, nullptr);
    // A new block is all zero except for the mark: 3120 is 0x0C30, so the first two bytes are 0x30
    // and 0x0C.
    std::vector<unsigned char> fresh(PERFSHM_BLOCK_SIZE, 0);
    fresh[0] = 0x30;
    fresh[1] = 0x0C;
    EXPECT_EQ(block.bytes(PERFSHM_BLOCK_SIZE), fresh);
    updateKnown(o);
    EXPECT_EQ(block.bytes(PERFSHM_BLOCK_SIZE), kUpdated);
    Peek list(PERFSHM_LIST_NAME);
    ASSERT_NE(list.p, nullptr);
    EXPECT_EQ(list.word(0), 1u);
    EXPECT_EQ(list.word(1), o->threadId);
    for (int i = 2; i <= PERFSHM_LIST_SLOTS; ++i) ASSERT_EQ(list.word(i), 0u) << i;
    // A second publishing thread takes the next word.
    perfShmObject* other = nullptr;
    // The object outlives the thread that made it. Joining here only makes sure that other is set
    // before it is read.
    std::thread([&] { other = perfShmCreate(); }).join();
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other->threadId, o->threadId);
    EXPECT_EQ(list.word(0), 2u);
    EXPECT_EQ(list.word(2), other->threadId);
    // Leaving frees word 1 but does not move the later entries up, so the second thread stays in
    // word 2.
    perfShmDestroy(o);
    EXPECT_EQ(list.word(0), 1u);
    EXPECT_EQ(list.word(1), 0u);
    EXPECT_EQ(list.word(2), other->threadId);
    // Runs on a thread other than the one that created the object. This works because the entry is
    // matched against the stored threadId, not the caller's.
    perfShmDestroy(other);
    EXPECT_EQ(list.word(0), 0u) << "destroying the only entered thread";
    EXPECT_EQ(list.word(2), 0u);
  }
  // Both Peeks are closed by now, so a section that still opens would mean a handle left behind by
  // perfShmDestroy.
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, PERFSHM_LIST_NAME), nullptr) << "nobody has the list open";
  perfShmDestroy(nullptr);
}

// The list as a monitor (or other publishers) left it.
struct ListFixture {
  // Made before perfShmCreate, this mapping lets openList find an existing list, which it must not
  // clear. It also keeps the list readable after the publisher is gone. A new section starts out
  // as zeros.
  HANDLE h;
  unsigned char* p;
  ListFixture() {
    h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, PERFSHM_LIST_SIZE, PERFSHM_LIST_NAME);
    p = static_cast<unsigned char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  }
  ~ListFixture() {
    UnmapViewOfFile(p);
    CloseHandle(h);
  }
  // Writes without the list's mutex, so it may be used only while no other thread works on the
  // list.
  void set(int i, uint32_t v) {
    for (int b = 0; b < 4; ++b) p[4 * i + b] = (unsigned char)(v >> (8 * b));
  }
  uint32_t word(int i) const {
    const unsigned char* q = p + 4 * i;
    return q[0] | q[1] << 8 | q[2] << 16 | (uint32_t)q[3] << 24;
  }
};

TEST_F(PerfShm, FullListLeavesTheThreadOutAndItsCountAlone) {
  ListFixture list;
  ASSERT_NE(list.p, nullptr);
  // The count is 127 and the words hold 50001 to 50127, so openList finds no zero word and changes
  // nothing.
  list.set(0, PERFSHM_LIST_SLOTS);
  for (int i = 1; i <= PERFSHM_LIST_SLOTS; ++i) list.set(i, 50000 + i);
  perfShmObject* o = perfShmCreate();
  ASSERT_NE(o, nullptr) << "the block works without a list entry";
  // Slot 0 is the sign of a thread that was not entered, and perfShmDestroy relies on it.
  EXPECT_EQ(o->listSlot, 0);
  EXPECT_EQ(list.word(0), 127u);
  {
    Peek block(blockName(o->threadId));
    updateKnown(o);
    EXPECT_EQ(block.bytes(PERFSHM_BLOCK_SIZE), kUpdated);
  }
  perfShmDestroy(o);
  EXPECT_EQ(list.word(0), 127u) << "a thread never counted in is not counted out";
  for (int i = 1; i <= PERFSHM_LIST_SLOTS; ++i) ASSERT_EQ(list.word(i), 50000u + i);
}

TEST_F(PerfShm, DestroyLeavesAWordTakenOverAlone) {
  ListFixture list;
  perfShmObject* o = perfShmCreate();
  ASSERT_NE(o, nullptr);
  // In an empty list the first free word is word 1, the one overwritten below.
  ASSERT_EQ(o->listSlot, 1);
  // The list was reset behind our back and another thread entered.
  list.set(0, 1);
  // Word 1 no longer matches the object's threadId, so perfShmDestroy must neither clear it nor
  // lower the count.
  list.set(1, 777);
  perfShmDestroy(o);
  EXPECT_EQ(list.word(0), 1u);
  EXPECT_EQ(list.word(1), 777u);
}

TEST_F(PerfShm, ExistingListIsKeptAndFirstFreeWordTaken) {
  // Words 1 and 3 are taken and word 2 is a gap. The new thread goes into the gap and the count
  // runs 2, 3 and back to 2.
  ListFixture list;
  list.set(0, 2);
  list.set(1, 501);
  list.set(3, 503);
  perfShmObject* o = perfShmCreate();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(list.word(0), 3u);
  EXPECT_EQ(list.word(1), 501u);
  EXPECT_EQ(list.word(2), o->threadId);
  EXPECT_EQ(list.word(3), 503u);
  perfShmDestroy(o);
  EXPECT_EQ(list.word(0), 2u);
  EXPECT_EQ(list.word(2), 0u);
}

TEST_F(PerfShm, BlockThatAlreadyExistsIsAFailure) {
  std::string name = blockName(GetCurrentThreadId());
  // perfShmCreate builds the same name, since it runs on this same thread.
  HANDLE taken = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 32, name.c_str());
  ASSERT_NE(taken, nullptr);
  auto* p = static_cast<unsigned char*>(MapViewOfFile(taken, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  // A marker byte: had openBlock written its block here, this byte would read 0x30.
  p[0] = 0x5A;
  EXPECT_EQ(perfShmCreate(), nullptr);
  EXPECT_EQ(p[0], 0x5A) << "not written";
  // openBlock fails first, so openList is never reached.
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, PERFSHM_LIST_NAME), nullptr) << "no list entry either";
  UnmapViewOfFile(p);
  CloseHandle(taken);
  HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, blockMutexName(GetCurrentThreadId()).c_str());
  EXPECT_EQ(m, nullptr) << "its mutex was closed";
}

TEST_F(PerfShm, ListThatCannotBeCreatedIsReported) {
  // The list's name taken by an object of another kind.
  HANDLE squatter = CreateEventA(nullptr, TRUE, FALSE, PERFSHM_LIST_NAME);
  ASSERT_NE(squatter, nullptr);
  testing::internal::CaptureStdout();
  perfShmObject* o = perfShmCreate();
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(out, "\nCreateFileMapping (ThreadList) failed.");
  // perfShmCreate has to undo the block itself, because openList closes only the list's handles.
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, blockName(GetCurrentThreadId()).c_str()), nullptr)
      << "the block was closed";
  CloseHandle(squatter);
}

TEST_F(PerfShm, MappingFailureGivesNoObject) {
  // The first mapping made is the block's, and its mutex exists by then. The null from OpenMutexA
  // below shows that the mutex was closed again.
  hostFaultSet("CreateFileMapping", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(perfShmCreate(), nullptr);
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, blockMutexName(GetCurrentThreadId()).c_str()), nullptr);
  perfShmObject* o = perfShmCreate();
  EXPECT_NE(o, nullptr) << "the next attempt works";
  perfShmDestroy(o);
}

// Holds a named mutex from another thread for a while.
struct Holder {
  // Set by the holding thread and polled by the constructor, hence atomic.
  std::atomic<bool> held{false};
  std::thread t;
  // Returns only once the other thread has the mutex, so the code under test is sure to meet it
  // busy.
  Holder(const std::string& name, DWORD ms) {
    t = std::thread([this, name, ms] {
      HANDLE m = CreateMutexA(nullptr, FALSE, name.c_str());
      WaitForSingleObject(m, INFINITE);
      held = true;
      Sleep(ms);
      ReleaseMutex(m);
      CloseHandle(m);
    });
    while (!held) Sleep(1);
  }
  // Waits for the release, so after the Holder's scope the mutex is free.
  ~Holder() { t.join(); }
};

TEST_F(PerfShm, UpdateSkippedWhileTheMonitorHoldsTheBlock) {
  perfShmObject* o = perfShmCreate();
  ASSERT_NE(o, nullptr);
  Peek block(blockName(o->threadId));
  {
    // 1600 ms outlasts the update's wait of 1000 ms, so that wait runs out while the mutex is
    // still held.
    Holder monitor(blockMutexName(o->threadId), 1600);
    DWORD t0 = GetTickCount();
    updateKnown(o);
    DWORD spent = GetTickCount() - t0;
    // A little under the 1000 ms wait, to allow for the coarse steps of GetTickCount.
    EXPECT_GE(spent, 900u) << "the update waited for the mutex";
    // Words 2 and 6 hold the low half of the first total and the first counter. A write would have
    // left 0x55667788 and 0xA1B2C3D4 there.
    EXPECT_EQ(block.word(2), 0u) << "not written";
    EXPECT_EQ(block.word(6), 0u);
  }
  updateKnown(o);
  EXPECT_EQ(block.bytes(PERFSHM_BLOCK_SIZE), kUpdated);
  perfShmDestroy(o);
}

TEST_F(PerfShm, BusyListMutexAtCreateGivesNoObject) {
  // The block opens normally, then openList gives up after 1000 ms of the 1500, so perfShmCreate
  // must take the finished block down again.
  Holder monitor(PERFSHM_LIST_MUTEX, 1500);
  EXPECT_EQ(perfShmCreate(), nullptr);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, blockName(GetCurrentThreadId()).c_str()), nullptr)
      << "the block was closed";
}

// ---- the statistics record ----

class PerfCounter : public orva::test::HostTest {
 protected:
  transferStats s;
  void SetUp() override {
    HostTest::SetUp();
    // With every byte set, the pointers and the attached flag are nonzero too, so a field that
    // perfCounterStart forgot to clear would show.
    memset(&s, 0x5A, sizeof s);  // what an unset record may hold
  }
};

TEST_F(PerfCounter, StartClearsAndAttaches) {
  ASSERT_EQ(perfCounterStart(&s), 1);
  EXPECT_EQ(s.attached, 1);
  EXPECT_NE(s.rateTimer, nullptr);
  ASSERT_NE(s.perfObject, nullptr);
  EXPECT_EQ(s.perfObject->threadId, GetCurrentThreadId());
  // The combined value is zero only if all four totals are.
  EXPECT_EQ(s.total1 | s.total2 | s.total3 | s.total4, 0);
  EXPECT_EQ(s.counter1 | s.counter2, 0u);
  for (double r : {s.rateTotal1, s.rateTotal2, s.rateTotal3, s.rateTotal4, s.rateCounter1, s.rateCounter2})
    EXPECT_EQ(r, 0.0);
  perfCounterStop(&s);
}

TEST_F(PerfCounter, UpdatePublishesTotalsOneAndThreeAndBothCounters) {
  ASSERT_EQ(perfCounterStart(&s), 1);
  // The values behind kUpdated, with total1 as the first total and total3 as the second. The 5 and
  // the 9 must not turn up in the block.
  s.total1 = 0x1122334455667788;
  s.total2 = 5;
  s.total3 = 0x0102030405060708;
  s.total4 = 9;
  s.counter1 = 0xA1B2C3D4;
  s.counter2 = 7;
  perfCounterUpdate(&s);
  Peek block(blockName(GetCurrentThreadId()));
  EXPECT_EQ(block.bytes(PERFSHM_BLOCK_SIZE), kUpdated);
  for (double r : {s.rateTotal1, s.rateTotal2, s.rateTotal3, s.rateTotal4, s.rateCounter1, s.rateCounter2})
    EXPECT_EQ(r, 0.0) << "no rates within the first second";
  perfCounterStop(&s);
}

TEST_F(PerfCounter, RatesOverWholeSeconds) {
  ASSERT_EQ(perfCounterStart(&s), 1);
  // Moving the start back gives ten elapsed seconds without sleeping.
  s.rateTimer->start -= 10;  // ten seconds ago
  s.total1 = 1005;
  s.total2 = 0;
  s.total3 = 7;
  s.total4 = 20;
  s.counter1 = 9;
  s.counter2 = 25;
  perfCounterUpdate(&s);
  // 1005 / 10 keeps its fraction, whereas the counters below lose theirs.
  EXPECT_DOUBLE_EQ(s.rateTotal1, 100.5);
  EXPECT_EQ(s.rateTotal2, 0.0);
  EXPECT_DOUBLE_EQ(s.rateTotal3, 0.7);
  EXPECT_DOUBLE_EQ(s.rateTotal4, 2.0);
  EXPECT_EQ(s.rateCounter1, 0.0) << "9 / 10 in whole units";
  EXPECT_EQ(s.rateCounter2, 2.0) << "25 / 10 in whole units";
  Peek block(blockName(GetCurrentThreadId()));
  // The low words of total1 and total3 are words 2 and 4; the two counters are words 6 and 7.
  EXPECT_EQ(block.word(2), 1005u);
  EXPECT_EQ(block.word(4), 7u);
  EXPECT_EQ(block.word(6), 9u);
  EXPECT_EQ(block.word(7), 25u);
  perfCounterStop(&s);
}

TEST_F(PerfCounter, StopDetachesOnce) {
  ASSERT_EQ(perfCounterStart(&s), 1);
  DWORD tid = GetCurrentThreadId();
  perfCounterStop(&s);
  EXPECT_EQ(s.attached, 0);
  EXPECT_EQ(s.rateTimer, nullptr);
  EXPECT_EQ(s.perfObject, nullptr);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, blockName(tid).c_str()), nullptr);
  // The first stop cleared attached, so this one returns before it touches the timer or the block.
  perfCounterStop(&s);
  EXPECT_EQ(s.attached, 0);
  // A record that was never attached.
  transferStats idle{};
  // A zeroed record has attached at 0, so both calls return without using its null timer.
  perfCounterStop(&idle);
  perfCounterUpdate(&idle);
  EXPECT_EQ(idle.rateCounter1, 0.0);
}

TEST_F(PerfCounter, NothingOutsideWindowsNt) {
  // Makes psIsWinNT answer no, so that attaching stops before anything is created. The end of the
  // test sets an NT system again.
  hostSetOs("95", nullptr);
  psOsInfoReset();
  EXPECT_EQ(perfCounterStart(&s), 0);
  EXPECT_EQ(s.attached, 0);
  EXPECT_EQ(s.rateTimer, nullptr);
  EXPECT_EQ(s.perfObject, nullptr);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, blockName(GetCurrentThreadId()).c_str()), nullptr);
  // A nonzero counter shows that the update really did nothing, since a zero one would give a zero
  // rate anyway.
  s.counter2 = 25;
  perfCounterUpdate(&s);
  EXPECT_EQ(s.rateCounter2, 0.0);
  perfCounterStop(&s);
  EXPECT_EQ(perfCounterAttach(&s), 0);
  hostSetOs("nt4", nullptr);
  psOsInfoReset();
}

TEST_F(PerfCounter, FailedAttachStartsNoTimer) {
  // The block's mutex is the first thing perfShmCreate opens, so nothing is left to undo. The
  // record stays unattached and needs no stop.
  hostFaultSet("CreateMutex", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(perfCounterStart(&s), 0);
  EXPECT_EQ(s.attached, 0);
  EXPECT_EQ(s.rateTimer, nullptr);
  EXPECT_EQ(s.perfObject, nullptr);
}

}  // namespace
