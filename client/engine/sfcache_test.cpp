/*
 * Tests a disk cache object through its own function pointers and compares the results with bytes
 * built by hand. The helpers at the top recompute the hash keys and write the database layout
 * independently, so a change of layout shows up as a difference. The fixture owns one cache object
 * at a time over a directory on the emulated C: drive. Tests add entries through it, then save,
 * damage, reload, reclaim or remove them. An entry is made in a fixed order: find a key, allocate
 * its slot, then create the record.
 */
#include <gtest/gtest.h>
#include "dcobj.h"
#include "dcpriv.h"
#include "enginetest.h"
#include "fileprim.h"

namespace {

using namespace enginetest;

// The two keys of a path as the layout defines them.
std::pair<uint32_t, uint32_t> keysOf(const std::string& path, uint32_t slots) {
  uint32_t h = 0;
  for (char c : path) {
    // The signed char matters for bytes above 0x7F. The byte 0xE9 counts as -23 here, added modulo
    // 2^32, so an unsigned char would give other keys for such paths.
    h = (h << 4) + (uint32_t)(int32_t)(signed char)c;
    uint32_t g = h & 0xF0000000u;
    // Folding the top four bits back in clears them, so the next shift by four loses nothing. For
    // example 0x12345678 has g = 0x10000000 and becomes 0x02245678.
    if (g) h = h ^ g ^ (g >> 8);
  }
  // The modulus is one less than the table size, so the first key is never the last slot, and
  // slots must be at least 2.
  uint32_t k1 = h % (slots - 1);
  // The second key depends only on the first key and the path's length. With 64 slots, a first key
  // of 10 and a path of 7 characters it is (10 + 7 * 11) % 64 = 23. Two paths of equal length that
  // share a first key therefore share both keys.
  return {k1, (k1 + (uint32_t)path.size() * (k1 + 1)) % slots};
}

// The integer writers emit the low byte first by shifting, so the expected bytes do not depend on
// the byte order or struct padding of the machine that runs the tests.
void put16(Bytes& b, uint16_t v) {
  b.push_back((unsigned char)v);
  b.push_back((unsigned char)(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((unsigned char)(v >> (8 * i)));
}
void put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back((unsigned char)(v >> (8 * i)));
}

// The fields are packed to 2 + 4 + 4 + 8 + 8 + 4 + 4 + 4 = 38 bytes. The top of the stack begins
// at offset 30 and the bottom at offset 34, which is the byte some damaged cases patch directly.
Bytes dbHeader(uint16_t version, int32_t records, int32_t slots, uint64_t size, uint64_t used, int32_t epoch,
               int32_t top, int32_t bottom) {
  Bytes b;
  put16(b, version);
  put32(b, (uint32_t)records);
  put32(b, (uint32_t)slots);
  put64(b, size);
  put64(b, used);
  put32(b, (uint32_t)epoch);
  put32(b, (uint32_t)top);
  put32(b, (uint32_t)bottom);
  return b;
}

// Appends to b, so records land in the file in call order. The fixed part takes 51 bytes and the
// path follows without a terminating zero. A pathLenOverride of 0 or more replaces only the stored
// length, not the path bytes, which lets a test write a length that disagrees with what follows.
void dbRecord(Bytes& b, int32_t key, int32_t next, int32_t prev, float comp, int32_t fsID, uint8_t type,
              int32_t dirty, int32_t epoch, uint64_t baseSize, uint64_t fileBytes, const std::string& path,
              int32_t inUse, int pathLenOverride = -1) {
  put32(b, (uint32_t)key);
  put32(b, (uint32_t)next);
  put32(b, (uint32_t)prev);
  uint32_t f;
  // Copies the bit pattern of the float. A cast to an integer would turn 0.25 into 0.
  memcpy(&f, &comp, 4);
  put32(b, f);
  put32(b, (uint32_t)fsID);
  b.push_back(type);
  put32(b, (uint32_t)dirty);
  put32(b, (uint32_t)epoch);
  put64(b, baseSize);
  put64(b, fileBytes);
  put16(b, (uint16_t)(pathLenOverride >= 0 ? pathLenOverride : (int)path.size()));
  put32(b, (uint32_t)inUse);
  b.insert(b.end(), path.begin(), path.end());
}

// Holds at most one cache object, which make() creates or replaces. Tests that call make() twice
// use the second object to read what the first left on disk, since the directory outlives the
// object within a test.
class Cache : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The cache directory is made below host_, which the base fixture supplies, so the base SetUp
    // has to run first.
    mkdir((host_ + "/drive_c/cache").c_str(), 0700);
  }
  void TearDown() override {
    // The object goes before the base fixture is torn down, while the environment it works in
    // still exists. A test that never called make() leaves the pointer null.
    if (dc_) dcDestroyObject(dc_);
    EngineTest::TearDown();
  }
  // A new object over C:\cache of that many bytes, its database created.
  void make(uint64_t size = 65536, bool create = true) {
    // The previous object is released before the new one is made. Its database may still be open,
    // and a second object loading the same directory would then be answered with CC_RC_IN_USE.
    if (dc_) dcDestroyObject(dc_);
    dc_ = dcCreateObject("C:\\cache", size, 16, 1048576);
    // A failed ASSERT here returns only from make(), not from the test that called it.
    ASSERT_NE(dc_, nullptr);
    if (create) {
      ASSERT_EQ(DcNewCache(dc_), 0);
    }
  }
  // An entry for the path with a base file of `baseBytes` bytes, in use
  // flags as given; its key.
  int32_t addEntry(const std::string& path, size_t baseBytes, int32_t fsID = 7, int inUse = 0) {
    // The checks in this helper are EXPECT because googletest allows ASSERT only in functions that
    // return void. The path must not be in the cache yet, since the first lookup is expected to
    // miss and to hand back the free slot for the next two calls.
    int32_t key = -1;
    EXPECT_EQ(dc_->ccFindKey(dc_, path.c_str(), &key), CC_RC_KEY_NOT_FOUND);
    EXPECT_EQ(dc_->ccAllocateHashEntry(dc_, key), 0);
    EXPECT_EQ(dc_->ccNewEntry(dc_, path.c_str(), baseBytes, fsID, key), 0);
    char name[CC_NAME_SIZE];
    dc_->ccFileName(dc_, key, 1, name);
    writeFile(name, Bytes(baseBytes, 'b'));
    // Creating the entry does not count its bytes, so they are added here by hand. Without this
    // step the tests of reclaiming and of the bytes used would start from zero.
    dc_->ccAdjustAttr(dc_, 1, CC_ATTR_BYTES_USED, baseBytes);
    dc_->ccSetEntryFlag(dc_, key, inUse ? CC_FLAG_IN_USE : CC_FLAG_NOT_IN_USE);
    return key;
  }
  dcObject* dc_ = nullptr;
};

TEST_F(Cache, ANewDatabaseIsItsHeaderAtEpochOne) {
  make(1 << 20);
  // The new database is still held open by the object, so it is closed before its bytes are read.
  // The field is then reset so that the object does not keep a handle that is already closed.
  psFileClose(dc_->priv->db);
  dc_->priv->db = INVALID_HANDLE_VALUE;
  // An empty cache has -1 for both ends of the stack. A size of 1 << 20 gives 1024 slots, one for
  // each 1024 bytes.
  EXPECT_EQ(readFile("C:\\cache\\.client_cache_db"), dbHeader(0x0372, 0, 1024, 1 << 20, 0, 1, -1, -1));
}

TEST_F(Cache, SaveWritesTheLayoutAndLoadReadsItBack) {
  make(1 << 20);
  const int32_t a = addEntry("C:\\data\\a.txt", 2000, 5);
  const int32_t b = addEntry("C:\\data\\bb.doc", 3000, 6);
  // The two numbers are stored as their ratio, 25 / 100 = 0.25, which is exact in a float and so
  // can be compared byte for byte below.
  dc_->ccSetCompression(dc_, 25, 100, a);
  dc_->ccSetEntryFlag(dc_, b, CC_FLAG_CLEAN);
  ccRecord* ra = dc_->ccGetEntry(dc_, a);
  ra->type = CC_CACHED_FILE;
  ASSERT_EQ(dc_->ccDbSave(dc_), 0);
  // The stack runs from b (the top) to a; the epoch moved on to 2.
  Bytes want = dbHeader(0x0372, 2, 1024, 1 << 20, 5000, 2, b, a);
  // Records are written from the top of the stack down, with next pointing towards the bottom and
  // prev towards the top. They keep epoch 1, in which they were made, while the header already
  // holds 2. Only b has a dirty field of 0, because it was flagged clean.
  dbRecord(want, b, a, -1, 0.0f, 6, 0, 0, 1, 3000, 3000, "C:\\data\\bb.doc", 0);
  dbRecord(want, a, -1, b, 0.25f, 5, 1, 1, 1, 2000, 2000, "C:\\data\\a.txt", 0);
  EXPECT_EQ(hex(readFile("C:\\cache\\.client_cache_db")), hex(want));
  EXPECT_FALSE(exists("C:\\cache\\.client_cache_db.new"));
  EXPECT_EQ(dc_->priv->db, INVALID_HANDLE_VALUE);
  // Loaded again: bytes used counts the database's own bytes, the bases and
  // the meta files (one, of 44 bytes and the path).
  char metaName[CC_NAME_SIZE];
  dc_->ccFileName(dc_, a, 2, metaName);
  writeFile(metaName, Bytes(44 + 13, 'm'));
  make(1 << 20, false);
  unsigned char header[CC_DB_HEADER_SIZE];
  ASSERT_EQ(dc_->ccDbLoad(dc_, header, sizeof header), 0);
  uint64_t used = 0;
  dc_->ccGetAttr64(dc_, CC_ATTR_BYTES_USED, &used);
  // The sum is 5224: 38 for the header, 5000 for the bases, 57 for the one meta file, two fixed
  // record parts of 51, and paths of 13 and 14 characters. The stored header says 5000, so loading
  // works the figure out anew instead of taking it from there.
  EXPECT_EQ(used, 38u + 5000 + (44 + 13) + 2 * 51 + 13 + 14);
  const ccRecord* r = dc_->ccGetEntry(dc_, a);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->path, "C:\\data\\a.txt");
  EXPECT_FLOAT_EQ(r->compression, 0.25f);
  ccFsNode* ids = nullptr;
  dc_->ccGetAttr(dc_, CC_ATTR_FSID_LIST, &ids);
  int n = 0;
  for (; ids; ids = ids->next) ++n;
  // The entries were given file system ids 5 and 6, so the list has one node for each.
  EXPECT_EQ(n, 2);
}

TEST_F(Cache, OnlyEntriesOnTheStackAreSaved) {
  make(1 << 20);
  const int32_t a = addEntry("C:\\one", 1500);
  addEntry("C:\\two", 1500);
  // Unlinking takes the entry off the stack but leaves its record in the table. The save follows
  // the stack, so this entry is lost on reload although it was never removed.
  dc_->ccLruUnlink(dc_, a);
  ASSERT_EQ(dc_->ccDbSave(dc_), 0);
  make(1 << 20, false);
  unsigned char header[CC_DB_HEADER_SIZE];
  ASSERT_EQ(dc_->ccDbLoad(dc_, header, sizeof header), 0);
  int32_t records = 0;
  dc_->ccGetAttr(dc_, CC_ATTR_RECORDS, &records);
  EXPECT_EQ(records, 1);
  EXPECT_EQ(dc_->ccGetEntry(dc_, a), nullptr);
}

TEST_F(Cache, DamagedOrHostileDatabasesAreRefusedAndLeftAsTheyWere) {
  // Builds a header with both ends of the stack at key 0, which suits a single record with key 0.
  // Cases that need another bottom patch the header after adding their records.
  auto withRecords = [](int32_t count, int32_t slots, std::function<void(Bytes&)> records) {
    Bytes b = dbHeader(0x0372, count, slots, 1 << 20, 0, 3, 0, 0);
    records(b);
    return b;
  };
  struct Case {
    const char* name;
    Bytes db;
    int rc;
  };
  // Each case breaks one rule and leaves the rest plausible, so the answer can be traced to it.
  // 1000 records would fit into 1024 slots, for instance, but need at least 51000 bytes that the
  // file does not have. With 1024 slots the valid keys are 0 to 1023, which makes 1024 the first
  // one refused. Faults in a record's own fields answer CC_RC_DB_UNREADABLE, while records that
  // parse but do not form a stack answer CC_RC_LRU.
  const Case cases[] = {
      {"older version", dbHeader(0x0371, 0, 1024, 1 << 20, 0, 3, -1, -1), CC_RC_VERSION},
      {"short header", Bytes(20, 0), CC_RC_DB_UNREADABLE},
      {"more records than the file holds", dbHeader(0x0372, 1000, 1024, 1 << 20, 0, 3, -1, -1), CC_RC_DB_UNREADABLE},
      {"negative count", dbHeader(0x0372, -1, 1024, 1 << 20, 0, 3, -1, -1), CC_RC_DB_UNREADABLE},
      {"no slots", dbHeader(0x0372, 0, 0, 1 << 20, 0, 3, -1, -1), CC_RC_DB_UNREADABLE},
      {"a table no cache has", dbHeader(0x0372, 0, 0x7FFFFFFF, 1 << 20, 0, 3, -1, -1), CC_RC_DB_UNREADABLE},
      {"key out of range", withRecords(1, 1024, [](Bytes& b) {
         dbRecord(b, 1024, -1, -1, 0, 1, 1, 0, 1, 10, 10, "C:\\x", 0);
       }), CC_RC_DB_UNREADABLE},
      {"negative key", withRecords(1, 1024, [](Bytes& b) {
         dbRecord(b, -5, -1, -1, 0, 1, 1, 0, 1, 10, 10, "C:\\x", 0);
       }), CC_RC_DB_UNREADABLE},
      {"a key twice", withRecords(2, 1024, [](Bytes& b) {
         dbRecord(b, 0, 0, -1, 0, 1, 1, 0, 1, 10, 10, "C:\\x", 0);
         dbRecord(b, 0, -1, 0, 0, 1, 1, 0, 1, 10, 10, "C:\\y", 0);
       }), CC_RC_DB_UNREADABLE},
      {"path past the end", withRecords(1, 1024, [](Bytes& b) {
         dbRecord(b, 0, -1, -1, 0, 1, 1, 0, 1, 10, 10, "C:\\x", 0, 60000);
       }), CC_RC_DB_UNREADABLE},
      {"empty path", withRecords(1, 1024, [](Bytes& b) {
         dbRecord(b, 0, -1, -1, 0, 1, 1, 0, 1, 10, 10, "", 0);
       }), CC_RC_DB_UNREADABLE},
      {"a stack that loops", withRecords(2, 1024, [](Bytes& b) {
         dbRecord(b, 0, 1, 1, 0, 1, 1, 0, 1, 10, 10, "C:\\x", 0);
         dbRecord(b, 1, 0, 0, 0, 1, 1, 0, 1, 10, 10, "C:\\y", 0);
         b[34] = 5;  // a bottom the loop never reaches
       }), CC_RC_LRU},
      {"a stack through a missing record", withRecords(1, 1024, [](Bytes& b) {
         dbRecord(b, 0, 9, -1, 0, 1, 1, 0, 1, 10, 10, "C:\\x", 0);
         // Slot 9 is named both as the next entry and as the bottom, so the two ends agree and
         // only the absent record gives the fault away.
         b[34] = 9;
       }), CC_RC_LRU},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("C:\\cache\\.client_cache_db", c.db);
    make(1 << 20, false);
    unsigned char header[CC_DB_HEADER_SIZE];
    EXPECT_EQ(dc_->ccDbLoad(dc_, header, sizeof header), c.rc);
    EXPECT_EQ(dc_->priv->db, INVALID_HANDLE_VALUE) << "closed again";
    ccRecord** table = nullptr;
    dc_->ccGetAttr(dc_, CC_ATTR_HASH_TABLE, &table);
    // A refused load leaves no partly filled table behind, even when the fault is found only after
    // records have been read.
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(readFile("C:\\cache\\.client_cache_db"), c.db);
  }
  // A missing database and one that another holder has open.
  psFileRemove("C:\\cache\\.client_cache_db", nullptr);
  make(1 << 20, false);
  unsigned char header[CC_DB_HEADER_SIZE];
  EXPECT_EQ(dc_->ccDbLoad(dc_, header, sizeof header), CC_RC_NO_DB);
  make(1 << 20);
  // dc_ still has the database it just created open, which is what the second object runs into.
  dcObject* other = dcCreateObject("C:\\cache", 1 << 20, 16, 1048576);
  EXPECT_EQ(other->ccDbLoad(other, header, sizeof header), CC_RC_IN_USE);
  dcDestroyObject(other);
}

TEST_F(Cache, ASaveThatFailsKeepsTheLastDatabase) {
  make(1 << 20);
  addEntry("C:\\kept", 1200);
  ASSERT_EQ(dc_->ccDbSave(dc_), 0);
  const Bytes saved = readFile("C:\\cache\\.client_cache_db");
  make(1 << 20, false);
  unsigned char header[CC_DB_HEADER_SIZE];
  ASSERT_EQ(dc_->ccDbLoad(dc_, header, sizeof header), 0);
  addEntry("C:\\lost", 1200);
  // The fault must be cleared before the file is read back or anything else is written, as it is
  // set for WriteFile as a whole and not for one file.
  hostFaultSet("WriteFile", ERROR_DISK_FULL, -1);
  EXPECT_EQ(dc_->ccDbSave(dc_), CC_RC_DB_SAVE);
  hostFaultClear();
  EXPECT_EQ(readFile("C:\\cache\\.client_cache_db"), saved);
  EXPECT_FALSE(exists("C:\\cache\\.client_cache_db.new"));
  // The failed save has also given up the handle, so trying again without loading first cannot
  // succeed even though writing works again.
  EXPECT_EQ(dc_->ccDbSave(dc_), CC_RC_DB_SAVE) << "no open database any more";
}

TEST_F(Cache, TwoProbesThenNoSlot) {
  make(64 * 1024);  // 64 slots
  // Three paths with one first key: the first takes it, the second its
  // own second key, the third finds both of its keys taken.
  std::string p0, p1, p2;
  uint32_t first = 0, second1 = 0;
  // The search fixes p0 first and then considers only paths that share its first key. p1 needs a
  // second key that differs from that slot, so that it has somewhere to go. p2 needs a second key
  // equal to one of the two slots then taken. The bound ends the loop if no such path turns up,
  // and the ASSERT after it reports that.
  for (int i = 0; i < 500000 && p2.empty(); ++i) {
    std::string p = "C:\\f" + std::to_string(i);
    auto k = keysOf(p, 64);
    if (p0.empty()) {
      if (k.second != k.first) {
        p0 = p;
        first = k.first;
      }
    } else if (k.first != first) {
      continue;
    } else if (p1.empty()) {
      if (k.second != first) {
        p1 = p;
        second1 = k.second;
      }
    } else if (k.second == first || k.second == second1) {
      p2 = p;
    }
  }
  ASSERT_FALSE(p2.empty());
  int32_t key;
  ASSERT_EQ(dc_->ccFindKey(dc_, p0.c_str(), &key), CC_RC_KEY_NOT_FOUND);
  EXPECT_EQ(key, (int32_t)first);
  ASSERT_EQ(dc_->ccAllocateHashEntry(dc_, key), 0);
  ASSERT_EQ(dc_->ccNewEntry(dc_, p0.c_str(), 1, 1, key), 0);
  ASSERT_EQ(dc_->ccFindKey(dc_, p1.c_str(), &key), CC_RC_KEY_NOT_FOUND);
  EXPECT_EQ(key, (int32_t)second1);
  ASSERT_EQ(dc_->ccAllocateHashEntry(dc_, key), 0);
  ASSERT_EQ(dc_->ccNewEntry(dc_, p1.c_str(), 1, 1, key), 0);
  EXPECT_EQ(dc_->ccFindKey(dc_, p1.c_str(), &key), CC_RC_KEY_EXISTS);
  EXPECT_EQ(key, (int32_t)second1);
  EXPECT_EQ(dc_->ccFindKey(dc_, p0.c_str(), &key), CC_RC_KEY_EXISTS);
  EXPECT_EQ(key, (int32_t)first);
  EXPECT_EQ(dc_->ccFindKey(dc_, p2.c_str(), &key), CC_RC_NO_SLOT);
  // A slot that holds a record cannot be allocated again, so a caller has to use the key that
  // ccFindKey reported as free.
  EXPECT_EQ(dc_->ccAllocateHashEntry(dc_, (int32_t)first), CC_RC_BAD_ARG) << "not empty";
}

TEST_F(Cache, LruStackOrderAndVerification) {
  make(64 * 1024);
  const int32_t a = addEntry("C:\\a", 1100), b = addEntry("C:\\b", 1100), c = addEntry("C:\\c", 1100);
  auto order = [&] {
    std::vector<int32_t> o;
    int32_t top = 0;
    dc_->ccGetAttr(dc_, CC_ATTR_LRU_TOP, &top);
    // The limit of 10 ends the walk even if the links form a loop, so a broken stack fails the
    // comparison instead of hanging the test.
    for (int32_t k = top; k != -1 && o.size() < 10; k = dc_->ccGetEntry(dc_, k)->next) o.push_back(k);
    return o;
  };
  // New entries go on top, so the order is the reverse of their creation.
  EXPECT_EQ(order(), (std::vector<int32_t>{c, b, a}));
  EXPECT_EQ(dc_->ccLruMoveToTop(dc_, a), 0);
  EXPECT_EQ(order(), (std::vector<int32_t>{a, c, b}));
  int32_t bottom = 0;
  dc_->ccGetAttr(dc_, CC_ATTR_LRU_BOTTOM, &bottom);
  EXPECT_EQ(bottom, b);
  EXPECT_EQ(dc_->ccLruMoveToTop(dc_, a), 0) << "already the top";
  EXPECT_EQ(dc_->ccLruUnlink(dc_, c), 0);
  EXPECT_EQ(order(), (std::vector<int32_t>{a, b}));
  EXPECT_EQ(dc_->ccLruMoveToTop(dc_, c), CC_RC_LRU) << "not on the stack";
  // Unlike the calls that answer 0 for success, the verification answers 1 for a sound stack and 0
  // for a broken one.
  EXPECT_EQ(dc_->ccLruVerify(dc_), 1);
  dc_->ccGetEntry(dc_, a)->next = a;  // a loop
  EXPECT_EQ(dc_->ccLruVerify(dc_), 0);
}

TEST_F(Cache, ReclaimTakesTheLeastRecentEntryNotInUse) {
  make(64 * 1024);
  const int32_t a = addEntry("C:\\a", 10000, 1, 1);
  const int32_t b = addEntry("C:\\b", 10000, 1, 0);
  const int32_t c = addEntry("C:\\c", 10000, 1, 0);
  // The search starts at the bottom of the stack. It passes over a, which is in use, and removes
  // b, whose 10000 bytes cover the 5000 asked for, so c is left alone.
  EXPECT_EQ(dc_->ccReclaim(dc_, 5000), 0);
  EXPECT_NE(dc_->ccGetEntry(dc_, a), nullptr) << "in use";
  EXPECT_EQ(dc_->ccGetEntry(dc_, b), nullptr);
  EXPECT_NE(dc_->ccGetEntry(dc_, c), nullptr);
  uint64_t used = 0;
  dc_->ccGetAttr64(dc_, CC_ATTR_BYTES_USED, &used);
  EXPECT_EQ(used, 20000u);
  dc_->ccSetEntryFlag(dc_, c, CC_FLAG_IN_USE);
  EXPECT_EQ(dc_->ccReclaim(dc_, 1), CC_RC_NOTHING_LEFT);
  EXPECT_NE(dc_->ccGetEntry(dc_, c), nullptr) << "nothing removed";
  // The space rule keeps a hundredth of the cache free.
  EXPECT_EQ(dc_->ccSpaceNeeded(dc_, 1000), 0u);
  // 20000 bytes used plus 50000 wanted make 70000. The limit is 65536 less a hundredth, rounded
  // down to 655, which is 64881, so 5119 bytes have to be freed. The 1000 bytes asked for before
  // stay well below that limit.
  EXPECT_EQ(dc_->ccSpaceNeeded(dc_, 50000), 70000u - (65536 - 655));
}

TEST_F(Cache, RemovingAnEntryCountsTheFilesThatWereThere) {
  make(64 * 1024);
  const int32_t a = addEntry("C:\\a", 3000);
  char meta[CC_NAME_SIZE];
  dc_->ccFileName(dc_, a, 2, meta);
  writeFile(meta, Bytes(100, 'm'));
  const int32_t b = addEntry("C:\\b", 4000);
  uint64_t freed = 0;
  EXPECT_EQ(dc_->ccRemoveEntry(dc_, a, &freed, 0), 0);
  EXPECT_EQ(freed, 3100u);
  // The last argument of 1 keeps the slot's record but empties it, where 0 removes it. The freed
  // count is set anew by each call: it becomes 4000 here, not 7100.
  EXPECT_EQ(dc_->ccRemoveEntry(dc_, b, &freed, 1), 0) << "meta file already gone";
  EXPECT_EQ(freed, 4000u);
  ASSERT_NE(dc_->ccGetEntry(dc_, b), nullptr) << "an empty record kept";
  EXPECT_EQ(dc_->ccEntryIsEmpty(dc_, dc_->ccGetEntry(dc_, b)), 1);
}

// Touching a base moves its entry to the LRU top and names its file; an
// entry off the stack cannot be touched.  The type of a slot without a
// record is 0xFF.  Removing an entry's files (meta first) lowers the bytes
// used by each and fails with -1024 when one cannot be removed.
TEST_F(Cache, TouchingTypesAndRemovingTheFilesOfAnEntry) {
  make(64 * 1024);
  const int32_t a = addEntry("C:\\a", 1000);
  const int32_t b = addEntry("C:\\b", 2000);
  char name[CC_NAME_SIZE] = {};
  ASSERT_EQ(dc_->ccTouchBaseName(dc_, a, name), 0);
  // This local array hides the hex() helper that other tests use, so the helper cannot be called
  // by its plain name in this test.
  char hex[16];
  snprintf(hex, sizeof hex, "%08X", (unsigned)a);
  EXPECT_EQ(std::string(name), std::string("C:\\cache\\") + hex + ".base");
  int32_t top = -1, bottom = -1;
  dc_->ccGetAttr(dc_, CC_ATTR_LRU_TOP, &top);
  dc_->ccGetAttr(dc_, CC_ATTR_LRU_BOTTOM, &bottom);
  EXPECT_EQ(top, a);
  EXPECT_EQ(bottom, b);
  dc_->ccLruUnlink(dc_, b);
  EXPECT_EQ(dc_->ccTouchBaseName(dc_, b, name), CC_RC_LRU);

  EXPECT_EQ(dc_->ccGetFileType(dc_, a), 0);
  dc_->ccGetEntry(dc_, a)->type = CC_BLOCKED_FILE;
  EXPECT_EQ(dc_->ccGetFileType(dc_, a), CC_BLOCKED_FILE);
  // Looks for a slot without a record. With two entries the answer is at most 2, well inside the
  // 64 slots.
  int32_t none = 0;
  while (none == a || none == b) ++none;
  EXPECT_EQ(dc_->ccGetFileType(dc_, none), 0xFF);

  char meta[CC_NAME_SIZE], base[CC_NAME_SIZE];
  dc_->ccFileName(dc_, b, 2, meta);
  dc_->ccFileName(dc_, b, 1, base);
  writeFile(meta, Bytes(60, 'm'));
  uint64_t used = 0, after = 0;
  dc_->ccGetAttr64(dc_, CC_ATTR_BYTES_USED, &used);
  // b was taken off the stack above, yet its files can still be removed, since this goes by key
  // and not by stack position. The 2000 bytes of the base and 60 of the meta file give the 2060
  // below.
  EXPECT_EQ(dc_->ccRemoveFiles(dc_, b), 0);
  dc_->ccGetAttr64(dc_, CC_ATTR_BYTES_USED, &after);
  EXPECT_EQ(used - after, 2060u);
  EXPECT_FALSE(exists(meta));
  EXPECT_FALSE(exists(base));
  EXPECT_NE(dc_->ccGetEntry(dc_, b), nullptr) << "the record stays";
  // Files already gone are nothing to remove.
  dc_->ccGetAttr64(dc_, CC_ATTR_BYTES_USED, &used);
  EXPECT_EQ(dc_->ccRemoveFiles(dc_, b), 0);
  dc_->ccGetAttr64(dc_, CC_ATTR_BYTES_USED, &after);
  EXPECT_EQ(after, used);
  // A meta file that cannot be removed stops it before the base.
  dc_->ccFileName(dc_, a, 1, base);
  snprintf(hex, sizeof hex, "%08X", (unsigned)a);
  // A directory under the meta file's name makes the removal fail, because removing a file does
  // not remove a directory. Unlike file permissions, this also works when the tests run as root.
  ASSERT_EQ(mkdir((host_ + "/drive_c/cache/" + hex + ".meta").c_str(), 0700), 0);
  EXPECT_EQ(dc_->ccRemoveFiles(dc_, a), CC_RC_REMOVE);
  EXPECT_TRUE(exists(base));
}

TEST_F(Cache, MetaFileBytesAndTheConsistencyCheck) {
  make(64 * 1024);
  const int32_t a = addEntry("C:\\docs\\x.txt", 2048);
  ccChecksum sum;
  ASSERT_EQ(dc_->ccUpdateMetaFile(dc_, a, &sum), 0);
  char base[CC_NAME_SIZE], meta[CC_NAME_SIZE];
  dc_->ccFileName(dc_, a, 1, base);
  dc_->ccFileName(dc_, a, 2, meta);
  ccChecksum want;
  Bytes b = readFile(base);
  // The checksum covers the bytes of the base file. It is computed here separately, so both the
  // stored bytes and the value handed back are compared with an independent result.
  ccHash256(b.data(), b.size(), nullptr, &want);
  Bytes m;
  m.insert(m.end(), {'Q', 'u', 'i', 'b'});
  for (uint32_t w : want.w) put32(m, w);
  put32(m, 1);
  put32(m, 13);
  std::string p = "C:\\docs\\x.txt";
  m.insert(m.end(), p.begin(), p.end());
  EXPECT_EQ(hex(readFile(meta)), hex(m));
  EXPECT_EQ(memcmp(sum.w, want.w, 32), 0);
  const ccRecord* r = dc_->ccGetEntry(dc_, a);
  EXPECT_EQ(dc_->ccCheckMetaFile(dc_, r, &sum), 0);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    int rc;
  };
  // The offsets follow the layout above: magic at 0, checksum at 4, epoch at 36, path length at 40
  // and path at 44. Setting byte 43 changes the length from 13 to 0x7F00000D, which answers as a
  // mismatch with the record, whereas a file cut short of its stated length answers as a bad file.
  const Case cases[] = {
      {"magic", [](Bytes& x) { x[0] = 'q'; }, CC_RC_BAD_MAGIC},
      {"short", [](Bytes& x) { x.resize(30); }, CC_RC_BAD_META},
      {"epoch", [](Bytes& x) { x[36] = 9; }, CC_RC_INCONSISTENT},
      {"checksum", [](Bytes& x) { x[5] ^= 1; }, CC_RC_INCONSISTENT},
      {"path", [](Bytes& x) { x.back() = 'X'; }, CC_RC_INCONSISTENT},
      {"path cut", [](Bytes& x) { x.pop_back();
        x.pop_back(); }, CC_RC_BAD_META},
      {"huge path length", [](Bytes& x) { x[43] = 0x7F; }, CC_RC_INCONSISTENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes x = m;
    c.damage(x);
    writeFile(meta, x);
    EXPECT_EQ(dc_->ccCheckMetaFile(dc_, r, &sum), c.rc);
  }
  // Removed as inconsistent: its files go and the record with them.
  ccRecord* rr = dc_->ccGetEntry(dc_, a);
  // The loop has left its last damaged meta file on disk, and that is what makes the entry
  // inconsistent. The call takes the address of the pointer so that it can set it to null. The
  // older pointer r must not be used after this, as its record is gone.
  EXPECT_EQ(dc_->ccDbMakeConsistent(dc_, &rr, &sum), CC_RC_INVALID);
  EXPECT_EQ(rr, nullptr);
  EXPECT_EQ(dc_->ccGetEntry(dc_, a), nullptr);
  EXPECT_FALSE(exists(base));
  EXPECT_FALSE(exists(meta));
}

TEST_F(Cache, SizeChangesAndEpochs) {
  make(2 << 20);
  // The arguments are the old size and then the new one. The limits tested below are inclusive:
  // 1048576 and 1073741824 are accepted, while one byte less or more is refused.
  EXPECT_EQ(dc_->ccDbChangeSize(dc_, 2 << 20, 1048576), 0);
  uint64_t size = 0;
  dc_->ccGetAttr64(dc_, CC_ATTR_CACHE_SIZE, &size);
  EXPECT_EQ(size, 1048576u);
  EXPECT_EQ(dc_->ccDbChangeSize(dc_, 1048576, 1048575), CC_RC_BAD_ARG);
  EXPECT_EQ(dc_->ccDbChangeSize(dc_, 1048576, 1073741825), CC_RC_BAD_ARG);
  EXPECT_EQ(dc_->ccDbChangeSize(dc_, 1048576, 1073741824), 0);
  // Shrinking below what is used reclaims; entries in use stay, and then it fails.
  addEntry("C:\\big", 900000);
  EXPECT_EQ(dc_->ccDbChangeSize(dc_, 1073741824, 1048576), 0);
  dc_->ccGetAttr64(dc_, CC_ATTR_CACHE_SIZE, &size);
  EXPECT_EQ(size, 1048576u);
  addEntry("C:\\big2", 1100000, 1, 1);
  EXPECT_EQ(dc_->ccDbChangeSize(dc_, 1048576, 1048576), 0) << "equal: nothing";
  // The old size passed in, not the size the object holds, decides whether there is anything to
  // do: the cache is already at 1048576, but 2 << 20 makes the call go ahead. Even without the
  // first entry, the 1100000 bytes in use do not fit.
  EXPECT_EQ(dc_->ccDbChangeSize(dc_, 2 << 20, 1048576), CC_RC_RECLAIM) << "all in use";
  int32_t e = -1;
  dc_->ccSetAttr(dc_, CC_ATTR_EPOCH, &e);
  dc_->ccNextEpoch(dc_);
  dc_->ccGetAttr(dc_, CC_ATTR_EPOCH, &e);
  // The epoch goes from -1 straight to 1 and skips 0.
  EXPECT_EQ(e, 1);
  EXPECT_EQ(dc_->ccDbVerify(dc_), CC_RC_RECLAIM);
}

TEST_F(Cache, NamesOfCacheFiles) {
  make(64 * 1024);
  char name[CC_NAME_SIZE];
  EXPECT_EQ(dc_->ccFileName(dc_, 0x2A, 1, name), 0);
  EXPECT_STREQ(name, "C:\\cache\\0000002A.base");
  EXPECT_EQ(dc_->ccFileName(dc_, 0x2A, 2, name), 0);
  EXPECT_STREQ(name, "C:\\cache\\0000002A.meta");
  EXPECT_EQ(dc_->ccFileName(dc_, 1, 3, name), CC_RC_BAD_ARG);
  EXPECT_EQ(dc_->ccNewDeltaName(dc_, name), 0);
  EXPECT_STREQ(name, "C:\\cache\\.d00000000");
  // The counter moves on with each call, even though the test creates no file under the first
  // name.
  EXPECT_EQ(dc_->ccNewDeltaName(dc_, name), 0);
  EXPECT_STREQ(name, "C:\\cache\\.d00000001");
  // Deltas an earlier run left behind are passed over, not collided with
  // (a delta file is never written over one that exists).
  writeFile("C:\\cache\\.d00000002", {'o', 'l', 'd'});
  writeFile("C:\\cache\\.d00000003", {'o', 'l', 'd'});
  EXPECT_EQ(dc_->ccNewDeltaName(dc_, name), 0);
  EXPECT_STREQ(name, "C:\\cache\\.d00000004");
  EXPECT_EQ(readFile("C:\\cache\\.d00000002"), (Bytes{'o', 'l', 'd'}));
  struct Case {
    const char* name;
    int rc;
    int32_t key;
  };
  // The directory may be left out and hex digits may be lower case. Key 0x40 is 64, one past the
  // last of the 64 slots, so it is refused although it is well formed. A name without an extension
  // gets a different code from one whose key is wrong.
  const Case cases[] = {
      {"C:\\cache\\0000002A.base", 0, 0x2A}, {"0000003f.meta", 0, 0x3F},    {"C:\\cache\\00000040.base", CC_RC_BAD_KEY_NAME, 0},
      {"C:\\cache\\zz.base", CC_RC_BAD_KEY_NAME, 0}, {"C:\\cache\\0000002A", CC_RC_BAD_ARG, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t key = -1;
    EXPECT_EQ(dc_->ccKeyFromName(dc_, c.name, &key), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(key, c.key);
    }
  }
}

TEST_F(Cache, OperationsWithoutAnObjectAnswer109) {
  make(64 * 1024);
  dcPriv* saved = dc_->priv;
  dc_->priv = nullptr;
  int32_t key;
  EXPECT_EQ(dc_->ccFindKey(dc_, "C:\\x", &key), CC_RC_BAD_ARG);
  EXPECT_EQ(dc_->ccDbSave(dc_), CC_RC_BAD_ARG);
  EXPECT_EQ(dc_->ccLock(dc_, 1), CC_RC_BAD_ARG);
  EXPECT_EQ(dc_->ccHashInit(dc_, 0), CC_RC_BAD_ARG);
  // The private part is put back before the remaining checks, which need it, and before TearDown
  // destroys the object, which could not release it otherwise.
  dc_->priv = saved;
  EXPECT_EQ(dc_->ccHashInit(dc_, 2), CC_RC_BAD_ARG);
  EXPECT_EQ(dc_->ccSetEntryFlag(dc_, 3, 9), CC_RC_BAD_ARG);
  EXPECT_EQ(dc_->ccGetAttr(dc_, 99, &key), CC_RC_BAD_ARG);
}

}  // namespace
