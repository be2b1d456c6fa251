/*
 * Builds directory trees through the C-style dirtree calls and reads them back in four ways: the
 * current-directory cursor, the stepwise walk, the for-each callback and the trace dump. Reading
 * by cursor takes two steps: dirtreeSetCurrent picks a directory, then repeated dirtreeNext calls
 * deliver its subdirectories (kind 1) or files (kind 2) in order until null. The tests share one
 * fixture tree, and those that need another file space or a clean start destroy and recreate it in
 * place. Attribute sizes serve as labels that show which add an entry's attributes came from.
 */
#include "dirtree.h"
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <vector>
#include "enginetest.h"
#include "fspec.h"

namespace {

using namespace enginetest;

dirAttrRecord attr(uint64_t size) {
  dirAttrRecord a{};
  a.attrib.size = size;
  a.extra16 = 0x1234;
  a.extra8 = 7;
  return a;
}

// Owns the tree in t_. A test may replace it, but must destroy the old one first, because TearDown
// destroys only what t_ points to at the end.
class DirTree : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    t_ = dirtreeCreate(5, "\\\\PC\\C$");
    ASSERT_NE(t_, nullptr);
  }
  void TearDown() override {
    dirtreeDestroy(t_);
    EngineTest::TearDown();
  }
  // The names of the directory's children, or its files, in order.
  std::vector<std::string> list(const char* path, int kind) {
    std::vector<std::string> out;
    // The marker tells a directory that is not in the tree from one that is there but has no
    // entries of this kind, which gives an empty list.
    if (!dirtreeSetCurrent(t_, path)) return {"(none)"};
    dirAttrRecord a;
    while (const char* n = dirtreeNext(t_, kind, &a)) out.push_back(n);
    return out;
  }
  dirTree* t_ = nullptr;
};

TEST_F(DirTree, DirectoriesOnTheWayHaveNoAttributes) {
  dirAttrRecord a = attr(10);
  // This add creates \a on the way without attributes, so \a, not \a\b\c, is the first path
  // reported missing below. Once \a has its own attributes, the search gets as far as \a\b\c,
  // which the tree does not hold at all.
  EXPECT_EQ(dirtreeAddDir(t_, "\\a\\b", &a), 0);
  char missing[64];
  EXPECT_EQ(dirtreeFindMissing(t_, "\\a\\b\\c", missing, sizeof missing), DIRTREE_RC_MISSING);
  EXPECT_STREQ(missing, "\\a");
  dirAttrRecord b = attr(11);
  EXPECT_EQ(dirtreeAddDir(t_, "\\a", &b), 0);
  EXPECT_EQ(dirtreeFindMissing(t_, "\\a\\b\\c", missing, sizeof missing), DIRTREE_RC_MISSING);
  EXPECT_STREQ(missing, "\\a\\b\\c");
  // Lookup ignores case, and with nothing missing the text comes back empty.
  EXPECT_EQ(dirtreeFindMissing(t_, "\\A\\B", missing, sizeof missing), 0);
  EXPECT_STREQ(missing, "");
  // Attributes already there stay.
  dirAttrRecord c = attr(99);
  // The refused add must leave size 10 in place, not 99, which the read below checks together with
  // extra16.
  EXPECT_EQ(dirtreeAddDir(t_, "\\a\\b", &c), DIRTREE_RC_ALREADY);
  ASSERT_EQ(dirtreeSetCurrent(t_, "\\a"), 1);
  dirAttrRecord got;
  ASSERT_STREQ(dirtreeNext(t_, 1, &got), "\\b");
  EXPECT_EQ((uint64_t)got.attrib.size, 10u);
  EXPECT_EQ((int)got.extra16, 0x1234);
  // \a takes three bytes with its terminator, so two are refused, although \a has its attributes
  // by now and nothing is missing.
  EXPECT_EQ(dirtreeFindMissing(t_, "\\a", missing, 2), 102) << "no room for the text";
}

// Each case's names are added twice, first as directories under the root and then as files of \f,
// and both lists must come out in the same order. A name repeated in another case adds no entry
// and keeps its first spelling.
TEST_F(DirTree, NamesStandInCaseInsensitiveOrder) {
  struct Case {
    const char* name;
    std::vector<const char*> adds;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"between", {"\\a", "\\c", "\\B"}, {"\\a", "\\B", "\\c"}},
      {"in order", {"\\a", "\\b", "\\c", "\\d"}, {"\\a", "\\b", "\\c", "\\d"}},
      {"reversed", {"\\d", "\\c", "\\b", "\\a"}, {"\\a", "\\b", "\\c", "\\d"}},
      {"mixed", {"\\m", "\\A", "\\z", "\\k", "\\Q", "\\b", "\\y", "\\n"},
       {"\\A", "\\b", "\\k", "\\m", "\\n", "\\Q", "\\y", "\\z"}},
      {"a name found again in another case", {"\\x", "\\X", "\\y", "\\Y", "\\x"}, {"\\x", "\\y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dirtreeDestroy(t_);
    t_ = dirtreeCreate(5, "fs");
    dirAttrRecord a = attr(1);
    for (const char* p : c.adds) dirtreeAddDir(t_, p, &a);
    // The root is read before the file adds below create \f, which would otherwise stand among its
    // children.
    EXPECT_EQ(list("\\", 1), c.order);
    // Files keep the same order rules.
    for (const char* p : c.adds) dirtreeAddFile(t_, "\\f", p + 1, &a);
    std::vector<std::string> files;
    // The files were added without their leading backslash, so the expected names lose it too: \B
    // becomes B.
    for (const std::string& s : c.order) files.push_back(s.substr(1));
    EXPECT_EQ(list("\\f", 2), files);
  }
}

// Unlike a directory, a file that is already there takes the new attributes. F.TXT matches f.txt,
// so the size turns from 1 to 2 while the first spelling stays and no third entry appears.
TEST_F(DirTree, AFileAddedTwiceKeepsTheSecondAttributes) {
  dirAttrRecord a = attr(1), b = attr(2);
  EXPECT_EQ(dirtreeAddFile(t_, "\\d", "f.txt", &a), 0);
  EXPECT_EQ(dirtreeAddFile(t_, "\\d", "g.txt", &a), 0);
  EXPECT_EQ(dirtreeAddFile(t_, "\\d", "F.TXT", &b), 0);
  ASSERT_EQ(dirtreeSetCurrent(t_, "\\d"), 1);
  dirAttrRecord got;
  EXPECT_STREQ(dirtreeNext(t_, 2, &got), "f.txt");
  EXPECT_EQ((uint64_t)got.attrib.size, 2u);
  EXPECT_STREQ(dirtreeNext(t_, 2, &got), "g.txt");
  EXPECT_EQ(dirtreeNext(t_, 2, &got), nullptr);
}

// A null path makes the root itself the one entry to read, under an empty name; its child \sub is
// not listed.
TEST_F(DirTree, TheRootComesFirstWhenNothingIsCurrent) {
  dirAttrRecord a = attr(42);
  dirtreeAddDir(t_, "\\", &a);
  dirtreeAddDir(t_, "\\sub", &a);
  ASSERT_EQ(dirtreeSetCurrent(t_, nullptr), 1);
  dirAttrRecord got;
  const char* n = dirtreeNext(t_, 1, &got);
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n, "");
  EXPECT_EQ((uint64_t)got.attrib.size, 42u);
  EXPECT_EQ(dirtreeNext(t_, 1, &got), nullptr);
  EXPECT_EQ(dirtreeSetCurrent(t_, "\\none"), 0);
  EXPECT_EQ(dirtreeNext(t_, 1, &got), nullptr);
  EXPECT_EQ(dirtreeNext(t_, 3, &got), nullptr);
}

TEST_F(DirTree, TheRootFileSpaceEscapesItsSeparator) {
  dirtreeDestroy(t_);
  t_ = dirtreeCreate(1, ".[Root]");
  dirAttrRecord a = attr(1);
  ASSERT_EQ(dirtreeAddDir(t_, "/a\\/b", &a), 0);
  // In this file space a backslash before the slash makes the slash part of the name, so the root
  // has one child whose name keeps the escape.
  EXPECT_EQ(list("/", 1), (std::vector<std::string>{"/a\\/b"}));
  ASSERT_EQ(dirtreeAddDir(t_, "/c\\\\/d", &a), 0) << "a doubled escape does not escape";
  EXPECT_EQ(list("/c\\\\", 1), (std::vector<std::string>{"/d"}));
  // In other file spaces the backslash is a character like any other.
  dirtreeDestroy(t_);
  t_ = dirtreeCreate(1, "/home");
  ASSERT_EQ(dirtreeAddDir(t_, "/a\\/b", &a), 0);
  EXPECT_EQ(list("/a\\", 1), (std::vector<std::string>{"/b"}));
}

// Passing the tree starts a walk and passing null continues it, so the position is kept between
// calls and not in the arguments.
TEST_F(DirTree, WalkVisitsInPreOrderWithDepthAndLast) {
  const char* parent;
  const char* name;
  const dirAttrRecord* at;
  void* reserved;
  int depth, last;
  ASSERT_EQ(dirtreeWalk(t_, &parent, &name, &at, &reserved, &depth, &last), 0);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(last, 1);
  EXPECT_EQ(dirtreeWalk(nullptr, &parent, &name, &at, &reserved, &depth, &last), DIRTREE_RC_DONE)
      << "a tree of its root only";
  dirAttrRecord a = attr(3);
  for (const char* p : {"\\a\\x", "\\a\\y", "\\b", "\\a\\x\\deep"}) dirtreeAddDir(t_, p, &a);
  std::vector<std::string> seen;
  int rc = dirtreeWalk(t_, &parent, &name, &at, &reserved, &depth, &last);
  while (rc == 0) {
    // One visit becomes one string: "\a|\x|2+" is \x under \a at depth 2, with attributes and with
    // a sibling still to come. L marks the last sibling. The root and \a lack the plus sign
    // because they were never added themselves.
    seen.push_back(std::string(parent) + "|" + name + "|" + std::to_string(depth) + (last ? "L" : "") +
                   (at ? "+" : ""));
    rc = dirtreeWalk(nullptr, &parent, &name, &at, &reserved, &depth, &last);
  }
  EXPECT_EQ(rc, DIRTREE_RC_DONE);
  const std::vector<std::string> want = {
      "||0L", "|\\a|1", "\\a|\\x|2+", "\\a\\x|\\deep|3L+", "\\a|\\y|2L+", "|\\b|1L+",
  };
  EXPECT_EQ(seen, want);
}

// \top\s2 exists only as a step to \inner, so its contents are visited but it is not reported
// itself, and neither is the starting directory \top. For a subdirectory, hl holds the parent's
// path and ll its own name.
TEST_F(DirTree, ForEachUnderVisitsFilesThenEachSubdirectoryAfterItsContents) {
  dirAttrRecord a = attr(1);
  dirtreeAddDir(t_, "\\top", &a);
  dirtreeAddDir(t_, "\\top\\s1", &a);
  dirtreeAddDir(t_, "\\top\\s2\\inner", &a);  // s2 itself without attributes
  dirtreeAddFile(t_, "\\top", "f2", &a);
  dirtreeAddFile(t_, "\\top", "f1", &a);
  dirtreeAddFile(t_, "\\top\\s1", "g", &a);
  dirtreeAddFile(t_, "\\top\\s2\\inner", "h", &a);
  std::vector<std::string> seen;
  auto fn = [](void* ctx, fileSpec* f, const dirAttrRecord*) {
    static_cast<std::vector<std::string>*>(ctx)->push_back(std::string(f->fs) + "|" + f->hl + "|" + f->ll);
    return 0;
  };
  fileSpec* top = fmNewFileSpec("C:", "", "\\top");
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(dirtreeForEachUnder(t_, top, fn, &seen), 0);
  const std::vector<std::string> want = {
      "C:|\\top|f1",        "C:|\\top|f2", "C:|\\top\\s1|g", "C:|\\top|\\s1", "C:|\\top\\s2\\inner|h",
      "C:|\\top\\s2|\\inner",
  };
  EXPECT_EQ(seen, want);
  // The first non-zero answer stops the walk.
  int calls = 0;
  // Counts the calls through the context and answers 77 on the third, so a count above 3 would
  // mean that the walk went on.
  auto stop = [](void* ctx, fileSpec*, const dirAttrRecord*) { return ++*static_cast<int*>(ctx) == 3 ? 77 : 0; };
  EXPECT_EQ(dirtreeForEachUnder(t_, top, stop, &calls), 77);
  EXPECT_EQ(calls, 3);
  EXPECT_STREQ(top->ll, "\\top") << "the caller's specification is left as it was";
  fmSetLl(top, "\\nowhere");
  // A starting directory that the tree does not hold counts as nothing to visit, not as an error.
  EXPECT_EQ(dirtreeForEachUnder(t_, top, fn, &seen), 0);
  fmDeleteFileSpec(top);
}

TEST_F(DirTree, FilesGoToTheirDirectoryAlsoAfterTheCursorMoved) {
  // Reading a directory (dirtreeSetCurrent) moves the next-directory cursor
  // to its first child; a file added afterwards to that directory still
  // lands in it, not in the child.
  dirAttrRecord a = attr(1);
  dirtreeAddDir(t_, "\\d\\child", &a);
  dirtreeAddFile(t_, "\\d", "one", &a);
  ASSERT_EQ(dirtreeSetCurrent(t_, "\\d"), 1);
  dirtreeAddFile(t_, "\\d", "two", &a);
  EXPECT_EQ(list("\\d", 2), (std::vector<std::string>{"one", "two"}));
  // An empty list, and not "(none)", also proves that the child is still found.
  EXPECT_EQ(list("\\d\\child", 2), (std::vector<std::string>{}));
}

TEST_F(DirTree, DeepAndLongPathsAreBounded) {
  dirAttrRecord a = attr(1);
  std::string deep;
  for (int i = 0; i < 700; ++i) deep += "\\d";
  ASSERT_EQ(dirtreeAddDir(t_, deep.c_str(), &a), 0);
  const char* parent;
  const char* name;
  const dirAttrRecord* at;
  void* reserved;
  int depth, last;
  int rc = dirtreeWalk(t_, &parent, &name, &at, &reserved, &depth, &last);
  int steps = 0;
  // The step limit ends the loop should the walk never return a non-zero code.
  while (rc == 0 && steps < 2000) {
    rc = dirtreeWalk(nullptr, &parent, &name, &at, &reserved, &depth, &last);
    ++steps;
  }
  EXPECT_EQ(rc, 102) << "deeper than the walk's 511 levels";
  std::vector<int> count(1, 0);
  auto fn = [](void* ctx, fileSpec*, const dirAttrRecord*) {
    ++(*static_cast<std::vector<int>*>(ctx))[0];
    return 0;
  };
  fileSpec* root = fmNewFileSpec("C:", "", "\\");
  // Each level adds two bytes, so 700 levels make 1,400 and the limit is passed before the bottom
  // is reached.
  EXPECT_EQ(dirtreeForEachUnder(t_, root, fn, &count), 102) << "a path past 1,280 bytes";
  fmDeleteFileSpec(root);
  std::string longName = "\\" + std::string(2000, 'n');
  // One name of this length is refused when it is added, whereas the 1,400 bytes of short names
  // above were accepted.
  EXPECT_EQ(dirtreeAddDir(t_, longName.c_str(), &a), 102);
}

TEST_F(DirTree, TheLookupModeCollectsTheNamesMatched) {
  dirAttrRecord a = attr(1);
  dirtreeAddDir(t_, "\\Data\\Sub", &a);
  // Case is ignored in both modes; the mode decides whether the path reads back in the tree's
  // spelling or in the caller's.
  dirtreeSetLookupMode(t_, 1);
  ASSERT_EQ(dirtreeSetCurrent(t_, "\\data\\sub"), 1);
  const char* p = nullptr;
  dirtreeCurrentPath(t_, &p);
  EXPECT_STREQ(p, "\\Data\\Sub");
  dirtreeSetLookupMode(t_, 0);
  ASSERT_EQ(dirtreeSetCurrent(t_, "\\data\\sub"), 1);
  dirtreeCurrentPath(t_, &p);
  EXPECT_STREQ(p, "\\data\\sub") << "the cached path as asked for";
}

TEST_F(DirTree, DumpIndentsByLevel) {
  dirAttrRecord a = attr(1);
  dirtreeAddDir(t_, "\\a\\b", &a);
  dirtreeAddDir(t_, "\\c", &a);
  traceFlags[TR_GENERAL] = 1;
  dirtreeDump(t_);
  const std::string t = traced();
  // Each level indents by three spaces, and the newlines in the pattern fix the whole of each
  // line.
  EXPECT_NE(t.find("\n   \\a\n      \\b\n   \\c\n"), std::string::npos) << t;
}

TEST_F(DirTree, TheEntryPoolCanBeExchanged) {
  int scratch = mpCreate(8);
  ASSERT_NE(scratch, MEMPOOL_INVALID);
  int old = dirtreeSetEntryPool(t_, scratch);
  EXPECT_NE(old, MEMPOOL_INVALID);
  dirAttrRecord a = attr(1);
  EXPECT_EQ(dirtreeAddFile(t_, "\\tmp", "x", &a), 0);
  // Each exchange returns the pool that was set before, so the second one must hand back scratch.
  EXPECT_EQ(dirtreeSetEntryPool(t_, old), scratch);
  ASSERT_EQ(dirtreeSetCurrent(t_, "\\tmp"), 1);
  dirAttrRecord got;
  EXPECT_STREQ(dirtreeNext(t_, 2, &got), "x");
  // Destroyed only after the last read, since the entry added while this pool was set is read
  // above.
  mpDestroy(scratch);
}

// Names arriving in any order (the hints serve the sorted order, but every
// order must give the same lists), against a case-insensitive model: the
// first spelling stays, every name is found again.
TEST_F(DirTree, NamesInAnyOrderStandSortedAndAreFound) {
  // A fixed seed repeats the same names on every run, so a failing round can be reproduced.
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    dirtreeDestroy(t_);
    t_ = dirtreeCreate(5, "\\\\PC\\C$");
    std::vector<std::string> names;
    const int n = 1 + (int)(rng() % 40);
    for (int i = 0; i < n; ++i) {
      std::string s = "\\";
      const int len = 1 + (int)(rng() % 3);
      // Four letters in either case and at most three of them allow 4 + 16 + 64 = 84 names that
      // differ beyond case, so up to 40 draws often repeat one in another spelling.
      for (int k = 0; k < len; ++k) s += (char)((rng() % 2 ? 'a' : 'A') + (int)(rng() % 4));
      names.push_back(s);
    }
    std::map<std::string, std::string> want;  // lower -> first spelling
    for (auto& s : names) {
      std::string low = s;
      for (auto& c : low) c = (char)tolower(c);
      // emplace leaves an existing key alone, which models the rule that the first spelling stays.
      want.emplace(low, s);
      dirAttrRecord a = attr(1);
      // The four ways reach the same child by different routes: added itself, made on the way to a
      // file, added before the cursor is moved back to \top, or made on the way to a deeper
      // directory.
      int pick = (int)(rng() % 4);
      if (pick == 0) {
        dirtreeAddDir(t_, ("\\top" + s).c_str(), &a);
      } else if (pick == 1) {
        dirtreeAddFile(t_, ("\\top" + s).c_str(), "\\f", &a);
      } else if (pick == 2) {
        dirtreeAddDir(t_, ("\\top" + s).c_str(), &a);
        dirtreeSetCurrent(t_, "\\top");
      } else {
        dirtreeAddDir(t_, ("\\top" + s + "\\deeper").c_str(), &a);
      }
    }
    std::vector<std::string> exp;
    for (auto& kv : want) exp.push_back(kv.second);
    ASSERT_EQ(list("\\top", 1), exp) << round;
    for (auto& s : names) {
      ASSERT_EQ(dirtreeSetCurrent(t_, ("\\top" + s).c_str()), 1) << s;
    }
    for (auto& s : names) {
      dirAttrRecord a = attr(2);
      dirtreeAddFile(t_, (round % 2) ? "\\files" : "\\files\\x", s.c_str(), &a);
      // Now and then an add elsewhere comes between two files, so the next file has to find its
      // directory again.
      if (rng() % 3 == 0) dirtreeAddDir(t_, "\\other", &a);
    }
    ASSERT_EQ(list((round % 2) ? "\\files" : "\\files\\x", 2), exp) << round;
  }
}

}  // namespace
