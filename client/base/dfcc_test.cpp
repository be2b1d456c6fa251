// The small classes: list, comparator, iterator, buffer, string.
#include "dfcc.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "bxmem.h"
#include "errlog.h"
#include "hostfixture.h"
#include "nlsstr.h"
#include "orva/host.h"

namespace {

// The list stores untyped pointers, so these tests pack plain integers into them: w wraps a number
// and v unwraps it. The tests treat such pointers as numbers and don't dereference them.
void* w(intptr_t v) { return reinterpret_cast<void*>(v); }
intptr_t v(void* p) { return reinterpret_cast<intptr_t>(p); }

// Guards gLog; the append in captureLog, the clear in SetUp and the search in the buffer test all
// take it.
std::mutex gLogM;
std::vector<std::string> gLog;
// Installed as the LogMsg sink, which LogMsg calls before it opens any log file. The 0 becomes
// LogMsg's own result.
int captureLog(const char* text) {
  std::lock_guard<std::mutex> g(gLogM);
  gLog.emplace_back(text);
  return 0;
}

class DFccTest : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    {
      std::lock_guard<std::mutex> g(gLogM);
      gLog.clear();
    }
    // The sink goes in before the memory and table set-up, so anything logged through it from
    // there on lands in gLog.
    logMsgSetSink(&captureLog);
    ASSERT_EQ(bxmemInit(), 0);
    psInitCodePage();
    nlStrTableFill();
  }
  void TearDown() override {
    // Resets the host's code pages and reads them again, so a page picked by useCodePage isn't
    // carried into the next test.
    hostSetCodePages(0, 0);
    psInitCodePage();
    bxmemTerm();
    logMsgSetSink(nullptr);
    HostTest::TearDown();
  }
  // The order matters: the host's pages are set first, then read by the process, then the string
  // table is filled. Strings that already cached a character count keep it, so build strings after
  // the switch.
  static void useCodePage(unsigned cp) {
    hostSetCodePages(cp, cp);
    psInitCodePage();
    nlStrTableFill();
  }
};

// Values in the order the list freed them. The fixture doesn't clear it, so a test that checks it
// must do so first.
std::vector<intptr_t> gFreed;
void recordFree(void* value) { gFreed.push_back(v(value)); }

// The iterator lives until the return, so the list stays locked for the whole walk. An empty list
// is done right after first() and gives an empty vector.
std::vector<intptr_t> values(DFccList& l) {
  std::vector<intptr_t> out;
  DFccListIterator it(&l);
  for (it.first(); !it.isDone(); it.next()) out.push_back(v(it.currentValue()));
  return out;
}

// ---- list ----

TEST_F(DFccTest, ListAddGetRemoveClear) {
  gFreed.clear();
  {
    // The inner block ends the list's life before gFreed is checked, so the destructor's free of 7
    // is included.
    DFccList l(recordFree);
    EXPECT_EQ(l.isEmpty(), 1);
    EXPECT_EQ(l.getAt(0), nullptr);
    DFccNode* b = l.addTail(w(2));
    DFccNode* a = l.addHead(w(1));
    EXPECT_EQ(l.count(), 2);
    EXPECT_EQ(l.getAt(0), a);
    EXPECT_EQ(l.getAt(1), b);
    EXPECT_EQ(l.getAt(2), nullptr) << "position 2 of two nodes";
    EXPECT_EQ(l.nodeValue(b), w(2));
    DFccNode* c = l.addTail(w(3));
    EXPECT_EQ(l.remove(c), 1);
    DFccNode* d = l.addTail(w(4));
    EXPECT_EQ(l.getAt(2), d) << "the tail followed the removal";
    // A node that was never linked in: remove must refuse it with 0 and must not free it, since it
    // lives on the stack.
    DFccNode stray{w(9), nullptr};
    EXPECT_EQ(l.remove(&stray), 0);
    EXPECT_EQ(l.remove(a), 1);
    EXPECT_EQ(l.remove(b), 1);
    EXPECT_EQ(l.remove(d), 1);
    EXPECT_EQ(l.isEmpty(), 1);
    EXPECT_EQ(l.getAt(0), nullptr);
    l.addTail(w(5));
    EXPECT_EQ(values(l), (std::vector<intptr_t>{5})) << "an emptied list has no stale ends";
    l.addTail(w(6));
    EXPECT_EQ(l.clear(), 1);
    EXPECT_EQ(l.count(), 0);
    l.addHead(w(7));
  }
  // 3 comes from removing c, then 1, 2 and 4 from a, b and d, 5 and 6 from clear, and 7 from the
  // destructor. The refused 9 is absent.
  EXPECT_EQ(gFreed, (std::vector<intptr_t>{3, 1, 2, 4, 5, 6, 7})) << "the destructor clears";
}

// The result is 0 for equal, 1 when the first is greater and 2 when it is smaller. Values compare
// as unsigned, so -1 against 1 gives 1.
TEST_F(DFccTest, ComparatorConvention) {
  DFccListComparator c;
  struct Case {
    intptr_t a, b;
    int want;
  };
  const Case cases[] = {{5, 5, 0}, {6, 5, 1}, {5, 6, 2}, {-1, 1, 1}, {1, -1, 2}, {0, 0, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.a) + " vs " + std::to_string(k.b));
    EXPECT_EQ(c.compare(w(k.a), w(k.b)), k.want);
  }
}

// Orders by tens only (equal keys keep their order).
class ByTens : public DFccListComparator {
 public:
  int compare(void* a, void* b) override {
    // Integer division drops the units: 25 and 21 both become 2 and compare equal.
    intptr_t x = v(a) / 10, y = v(b) / 10;
    return x == y ? 0 : (x > y ? 1 : 2);
  }
};

TEST_F(DFccTest, FindAndSort) {
  DFccList l;
  for (intptr_t x : {31, 12, 25, 11, 40, 33, 21, 5}) l.addTail(w(x));
  ByTens tens;
  // Key 20 falls in the twenties, where 25 was added before 21, so 25 is found.
  EXPECT_EQ(l.nodeValue(l.find(w(20), &tens)), w(25)) << "the first node comparing equal";
  EXPECT_EQ(l.find(w(99), &tens), nullptr);
  DFccListComparator plain;
  EXPECT_EQ(l.nodeValue(l.find(w(40), &plain)), w(40));
  l.sort(&tens);
  // Within a group the insertion order survives: 12 stays before 11, and 25 before 21.
  EXPECT_EQ(values(l), (std::vector<intptr_t>{5, 12, 11, 25, 21, 31, 33, 40}));
  l.sort(&plain);
  EXPECT_EQ(values(l), (std::vector<intptr_t>{5, 11, 12, 21, 25, 31, 33, 40}));
  EXPECT_EQ(l.nodeValue(l.getAt(7)), w(40));
  l.addTail(w(1));
  EXPECT_EQ(l.nodeValue(l.getAt(8)), w(1)) << "the tail is the last node after a sort";
  EXPECT_EQ(l.getAt(9), nullptr);
}

TEST_F(DFccTest, IteratorOverEmptyAndFullList) {
  DFccList l;
  {
    DFccListIterator it(&l);
    it.first();
    EXPECT_EQ(it.isDone(), 1);
    EXPECT_EQ(it.currentNode(), nullptr);
  }
  DFccNode* a = l.addTail(w(1));
  l.addTail(w(2));
  DFccListIterator it(&l);
  it.first();
  EXPECT_EQ(it.currentNode(), a);
  EXPECT_EQ(it.isDone(), 0);
  // The result is a position counted from 1: first() stands on 1, so the two steps give 2 and then
  // 3, one past the last node.
  EXPECT_EQ(it.next(), 2);
  EXPECT_EQ(it.currentValue(), w(2));
  EXPECT_EQ(it.next(), 3);
  EXPECT_EQ(it.isDone(), 1);
  // The holder of the lock can still use the list.
  EXPECT_NE(l.addTail(w(3)), nullptr);
  // The iterator had run off the end, but the new third node sits at its position, so isDone goes
  // by the list as it is now, not by a snapshot.
  EXPECT_EQ(it.isDone(), 0);
}

// The iterator holds the list's mutex: another thread's iterator (or any
// list operation) waits until the first one is destroyed.
TEST_F(DFccTest, SecondIteratorWaitsForTheFirst) {
  DFccList l;
  l.addTail(w(1));
  // 0 means the thread hasn't started, 1 that it is about to take the lock, 2 that it has it.
  std::atomic<int> stage{0};
  // On the heap so that the lock can be released at a chosen point in the test by deleting it.
  auto* first = new DFccListIterator(&l);
  std::thread other([&] {
    stage = 1;
    DFccListIterator it(&l);
    stage = 2;
    l.addTail(w(2));
  });
  while (stage.load() == 0) std::this_thread::yield();
  // Stage 1 is set before the constructor runs, so the pause gives the other thread time to get
  // past a lock that doesn't hold; stage 2 would then show.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(stage.load(), 1);
  EXPECT_EQ(l.count(), 1);
  delete first;
  other.join();
  EXPECT_EQ(stage.load(), 2);
  EXPECT_EQ(l.count(), 2);
}

// ---- buffer ----

TEST_F(DFccTest, BufferCursorAndFlag) {
  DFccBuffer* b = new_BufferObj(16);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b->data, nullptr);
  EXPECT_EQ(b->cursor, b->data);
  EXPECT_EQ(b->capacity, 16);
  EXPECT_EQ(b->bytesToRead(), 0);
  EXPECT_EQ(b->spaceLeft(), 16);
  // With 10 bytes stored and the cursor at 4, 10 - 4 = 6 remain to be read. The space left is
  // measured from the cursor, 16 - 4 = 12, not from the stored count.
  b->stored = 10;
  b->cursor += 4;
  EXPECT_EQ(b->bytesToRead(), 6);
  EXPECT_EQ(b->spaceLeft(), 12);
  EXPECT_EQ(b->isFlagSet(), 0);
  b->setFlag();
  EXPECT_EQ(b->isFlagSet(), 1);
  b->clearFlag();
  EXPECT_EQ(b->isFlagSet(), 0);
  b->reset();
  EXPECT_EQ(b->cursor, b->data);
  EXPECT_EQ(b->bytesToRead(), 0);
  EXPECT_EQ(b->spaceLeft(), 16);
  delete b;
}

TEST_F(DFccTest, BufferWithoutMemoryHasNoDataArea) {
  // The largest int, 2147483647 bytes, is expected to be refused. The object is still constructed,
  // with a null data area and a logged message.
  DFccBuffer b(0x7FFFFFFF);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.spaceLeft(), 0) << "nothing may be written";
  // Taken only after b is built: captureLog locks the same non-recursive mutex, so holding it
  // during construction would deadlock.
  std::lock_guard<std::mutex> g(gLogM);
  bool found = false;
  for (auto& s : gLog)
    found |= s.find("new_BufferObj: Error: Insufficient memory to allocate 2147483647 byte buffer.\n") !=
             std::string::npos;
  EXPECT_TRUE(found);
}

// ---- string ----

TEST_F(DFccTest, StringsShareBodies) {
  DFccString a("abc");
  ASSERT_NE(a.buf, nullptr);
  EXPECT_EQ(a.buf->ref.load(), 1);
  EXPECT_EQ(a.buf->charCount, -1) << "not counted yet";
  EXPECT_EQ(a.length(), 3);
  EXPECT_EQ(a.buf->charCount, 3);
  DFccString b;
  EXPECT_EQ(b.isEmpty(), 1);
  b = a;
  // Both already share one body here, so assigning back must leave the count at 2 and must not
  // release the text.
  a = b;
  EXPECT_EQ(a.buf, b.buf);
  EXPECT_EQ(a.buf->ref.load(), 2);
  EXPECT_EQ(a.compare(b), 0);
  {
    DFccString c(a);
    EXPECT_EQ(a.buf->ref.load(), 3);
  }
  EXPECT_EQ(a.buf->ref.load(), 2);
  auto* d = new DFccString(a);
  // With d the body had three holders; a moves to a new body and d is then deleted, which leaves b
  // as the only one.
  a = "other";
  EXPECT_NE(a.buf, b.buf);
  delete d;
  EXPECT_STREQ(b.text(), "abc") << "destroying one sharer leaves the text";
  EXPECT_EQ(b.buf->ref.load(), 1);
  EXPECT_LT(b.compare(a), 0);
  EXPECT_GT(a.compare(b), 0);
  DFccString e;
  b = e;
  EXPECT_EQ(b.buf, nullptr) << "an empty source leaves no body";
  // An empty text still gets a body, so length() works and returns 0, whereas on e it would be
  // fatal.
  DFccString f("");
  EXPECT_EQ(f.isEmpty(), 1);
  EXPECT_EQ(f.length(), 0);
}

TEST_F(DFccTest, UpperMakesANewBody) {
  DFccString a("mixed Case 1");
  DFccString u = a.upper();
  EXPECT_NE(u.buf, a.buf);
  EXPECT_STREQ(u.text(), "MIXED CASE 1");
  EXPECT_STREQ(a.text(), "mixed Case 1");
  EXPECT_EQ(u.buf->ref.load(), 1);
}

TEST_F(DFccTest, AdoptedBodyKeepsItsReference) {
  auto* body = new DFccStringPriv("kept");
  {
    // The string takes over the count of 1 set by new and adds none. It releases the body at the
    // end of the block, so body must not be used afterwards.
    DFccString s(body);
    EXPECT_EQ(s.buf, body);
    EXPECT_EQ(body->ref.load(), 1);
    EXPECT_STREQ(s.text(), "kept");
  }
}

TEST_F(DFccTest, SharedAcrossThreads) {
  DFccString shared("shared text");
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Each round takes and drops two references. Threads write only to their own strings, so a
        // lost update to the shared count would show as a final value other than 1 or as text
        // freed early.
        DFccString copy(shared);
        DFccString other;
        other = copy;
        ASSERT_STREQ(other.text(), "shared text");
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(shared.buf->ref.load(), 1);
}

// Whole characters only, never past size bytes.
TEST_F(DFccTest, CopyToIsBoundedByBytes) {
  struct Case {
    const char* name;
    unsigned cp;
    const char* text;
    int size;
    const char* want;
    int rc;
  };
  // On 932 "\x82\xA0" and "\x82\xA2" are single characters of two bytes.
  const Case cases[] = {
      {"three into 3", 1252, "abc", 3, "ab", 0},
      {"three into 4", 1252, "abc", 4, "abc", 1},
      {"three into 1", 1252, "abc", 1, "", 0},
      {"empty into 1", 1252, "", 1, "", 1},
      {"two dbcs into 3", 932, "\x82\xA0\x82\xA2", 3, "\x82\xA0", 0},
      {"two dbcs into 4", 932, "\x82\xA0\x82\xA2", 4, "\x82\xA0", 0},
      {"two dbcs into 5", 932, "\x82\xA0\x82\xA2", 5, "\x82\xA0\x82\xA2", 1},
      {"cut inside", 932, "a\x82\xA0\x82\xA2z", 3, "a", 0},
      {"cut after", 932, "a\x82\xA0\x82\xA2z", 4, "a\x82\xA0", 0},
      {"cut inside second", 932, "a\x82\xA0\x82\xA2z", 5, "a\x82\xA0", 0},
      {"all but one", 932, "a\x82\xA0\x82\xA2z", 6, "a\x82\xA0\x82\xA2", 0},
      {"whole", 932, "a\x82\xA0\x82\xA2z", 7, "a\x82\xA0\x82\xA2z", 1},
      {"1252 high bytes are single", 1252, "\x82\xA0\x82", 3, "\x82\xA0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useCodePage(c.cp);
    DFccString s(c.text);
    // Exactly size bytes on the heap, so a write past them is caught.
    std::vector<char> heap(c.size + 1, '\x7F');
    char* out = heap.data();
    // The size includes the terminator, and 1 means the whole text fitted. In "cut inside second",
    // size 5 leaves 4 bytes for text: "a" and the first pair use 3, the next pair needs 2, so the
    // copy stops at 3 bytes.
    EXPECT_EQ(s.copyTo(out, c.size), c.rc);
    EXPECT_STREQ(out, c.want);
    EXPECT_EQ(heap[c.size], '\x7F') << "nothing written past size bytes";
  }
}

TEST_F(DFccTest, LengthCountsDoubleByteCharactersOnce) {
  useCodePage(932);
  DFccString s("a\x82\xA0\x82\xA2z");
  EXPECT_EQ(s.length(), 4);
  EXPECT_EQ(s.buf->length, 6);
  // A new string is needed after the switch, because s has already cached its count of 4. The same
  // six bytes now count as six characters.
  useCodePage(1252);
  DFccString t("a\x82\xA0\x82\xA2z");
  EXPECT_EQ(t.length(), 6);
}

using DFccDeathTest = DFccTest;

TEST_F(DFccDeathTest, BodyReadersNeedABody) {
  // This style runs each death test in a freshly started process instead of continuing in a plain
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DFccString empty;
  DFccString full("x");
  char buf[4];
  EXPECT_DEATH(empty.length(), "buf != NULL");
  EXPECT_DEATH(empty.text(), "buf != NULL");
  EXPECT_DEATH(empty.copyTo(buf, 4), "buf != NULL");
  EXPECT_DEATH(empty.upper(), "buf != NULL");
  EXPECT_DEATH(full.compare(empty), "buf && str.buf");
  EXPECT_DEATH(empty.compare(full), "buf && str.buf");
  EXPECT_EQ(empty.isEmpty(), 1);
}

TEST_F(DFccDeathTest, BodyFreedWhileReferencedIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A new body starts with a count of 1, so deleting it directly trips the destructor's check.
  // Code that discards an unused body must set the count to 0 first, as keepBody does.
  EXPECT_DEATH(
      {
        auto* body = new DFccStringPriv("x");
        delete body;  // still counted 1
      },
      "ref == 0");
}

}  // namespace
