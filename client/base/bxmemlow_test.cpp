// The memory manager's low-memory handlers.
#include <gtest/gtest.h>
#include <cstdlib>
#include <vector>
#include "bxmem.h"
#include "hostfixture.h"

namespace {

// The C heap refuses the next gRefusals requests, then serves them again.
int gRefusals = 0;
int gHeapCalls = 0;
void* refusingHeap(size_t n) {
  ++gHeapCalls;
  if (gRefusals > 0) {
    --gRefusals;
    return nullptr;
  }
  return malloc(n);
}

std::vector<int> gAnswers;  // the question handler's answers, in order
std::vector<char> gEvents;  // 'a' asked, 'x' exit handler ran
int askHandler() {
  gEvents.push_back('a');
  if (gAnswers.empty()) return 1;
  int a = gAnswers.front();
  gAnswers.erase(gAnswers.begin());
  // The handler may itself allocate (a dialog does): the heap is unlocked.
  void* p = bxmemAlloc(32, "ask.cpp", 1);
  if (p) bxmemFree(p, "ask.cpp", 2);
  return a;
}
void exitHandler() { gEvents.push_back('x'); }

class BxmemLowTest : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(bxmemInit(), 0);
    bxmemSetThreadCache(0);
    // A live small block keeps a segment, so the handler's own small
    // allocations never need the C heap.
    keep_ = bxmemAlloc(16, "t.cpp", 0);
    ASSERT_NE(keep_, nullptr);
    gRefusals = 0;
    gHeapCalls = 0;
    gAnswers.clear();
    gEvents.clear();
    bxmemSetHeapAlloc(refusingHeap);
  }
  void TearDown() override {
    bxmemSetHeapAlloc(nullptr);
    bxmemSetAskHandler(nullptr);
    bxmemSetExitHandler(nullptr);
    if (keep_) bxmemFree(keep_, "t.cpp", 0);
    bxmemSetThreadCache(1);
    bxmemTerm();
    HostTest::TearDown();
  }
  void* keep_ = nullptr;
};

// A direct block (above the segment limit) always goes to the C heap.
constexpr long kBig = 100000;

TEST_F(BxmemLowTest, WithoutAQuestionHandlerARefusalFailsAtOnce) {
  gRefusals = 1;
  EXPECT_EQ(bxmemAlloc(kBig, "t.cpp", 1), nullptr);
  EXPECT_EQ(gHeapCalls, 1);
  // The exit handler alone is never called.
  bxmemSetExitHandler(exitHandler);
  gRefusals = 1;
  EXPECT_EQ(bxmemAlloc(kBig, "t.cpp", 2), nullptr);
  EXPECT_TRUE(gEvents.empty());
}

TEST_F(BxmemLowTest, AnswersDecideBetweenRetryExitAndFailure) {
  struct Case {
    const char* name;
    int refusals;
    std::vector<int> answers;
    bool succeeds;
    std::vector<char> events;
  };
  const Case cases[] = {
      {"1 gives up", 1, {1}, false, {'a'}},
      {"2 runs the exit handler and tries again", 1, {2}, true, {'a', 'x'}},
      {"another answer tries again", 1, {0}, true, {'a'}},
      {"asked again after each refusal", 3, {7, 2, 0}, true, {'a', 'a', 'x', 'a'}},
      {"retrying until the user gives up", 5, {0, 0, 1}, false, {'a', 'a', 'a'}},
  };
  bxmemSetAskHandler(askHandler);
  bxmemSetExitHandler(exitHandler);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gRefusals = c.refusals;
    gAnswers = c.answers;
    gEvents.clear();
    void* p = bxmemAlloc(kBig, "t.cpp", 3);
    EXPECT_EQ(p != nullptr, c.succeeds);
    EXPECT_EQ(gEvents, c.events);
    if (p) bxmemFree(p, "t.cpp", 4);
    gRefusals = 0;
  }
}

TEST_F(BxmemLowTest, CallocAsksTooAndANewSegmentCounts) {
  bxmemSetAskHandler(askHandler);
  gRefusals = 1;
  gAnswers = {0};
  auto* p = static_cast<unsigned char*>(bxmemCalloc(2, kBig / 2, "t.cpp", 5));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[kBig - 1], 0);
  bxmemFree(p, "t.cpp", 6);
  EXPECT_EQ(gEvents, (std::vector<char>{'a'}));

  // A small block that needs a fresh segment: fill the heap's segments
  // first by taking blocks until the C heap is called.
  std::vector<void*> held;
  int before = gHeapCalls;
  while (gHeapCalls == before && held.size() < 10000) held.push_back(bxmemAlloc(4000, "t.cpp", 7));
  ASSERT_GT(gHeapCalls, before) << "a new segment was asked for";
  gEvents.clear();
  gAnswers = {1};
  gRefusals = 1;
  // The next segment request is refused and the user gives up.
  void* q = nullptr;
  for (int i = 0; i < 40 && gEvents.empty(); ++i) {
    q = bxmemAlloc(4000, "t.cpp", 8);
    if (q) held.push_back(q);
  }
  EXPECT_EQ(gEvents, (std::vector<char>{'a'}));
  EXPECT_EQ(q, nullptr);
  for (void* h : held) bxmemFree(h, "t.cpp", 9);
}

TEST_F(BxmemLowTest, RequestsTheManagerRefusesAreNotAsked) {
  bxmemSetAskHandler(askHandler);
  EXPECT_EQ(bxmemAlloc(0x7FFFFFFFL, "t.cpp", 10), nullptr);
  EXPECT_EQ(bxmemCalloc(0x10000, 0x10000, "t.cpp", 11), nullptr);
  EXPECT_TRUE(gEvents.empty());
}

TEST_F(BxmemLowTest, HandlersSurviveARestart) {
  bxmemSetAskHandler(askHandler);
  bxmemSetHeapAlloc(nullptr);
  bxmemTerm();
  keep_ = nullptr;
  ASSERT_EQ(bxmemInit(), 0);
  keep_ = bxmemAlloc(16, "t.cpp", 0);
  bxmemSetHeapAlloc(refusingHeap);
  gRefusals = 1;
  gAnswers = {0};
  void* p = bxmemAlloc(kBig, "t.cpp", 12);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(gEvents, (std::vector<char>{'a'}));
  bxmemFree(p, "t.cpp", 13);
}

}  // namespace
