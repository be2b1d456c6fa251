/*
 * Tests the delta-compression cache through its operation table, against real files and a cache
 * directory under C:\cache. The fixture configures the cache and its process-wide holder. Tests
 * open the shared object, ask ccShouldDeltaEncode about a path, store the file with ccAddFile
 * under the key and checksum that call returned, and clear the entry's flags as a finished
 * transaction would. Releasing the last reference saves the database and begins a new epoch, so a
 * release followed by an open stands for the next backup run. The later tests cover pruning,
 * deletion, file permissions and the SHOW CACHE text, which is compared in full.
 */
#include "dcobj.h"
#include <gtest/gtest.h>
#include "dcpriv.h"
#include "enginetest.h"
#include "fileprim.h"
#include "osinfo.h"
#include "ucwrap.h"

namespace {

using namespace enginetest;

constexpr uint8_t kPlainFile = 0x41;  // permission bit and object type 1

// File-space ids that fsManaged reports as gone from the server. While the list is empty no id is
// pruned; SetUp empties it so one test's ids do not carry into the next.
std::vector<int32_t> gUnmanaged;
int fsManaged(sess*, int32_t fsID) {
  for (int32_t id : gUnmanaged)
    if (id == fsID) return 0;
  return 1;
}

// Tests may return with the shared object still open, since TearDown releases what is left.
// Options are changed through block() before open(), because dc_NewDcObj looks at them when it is
// called.
class DeltaObject : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    block()->subfileBackup = 1;
    snprintf(block()->subfileCachePath, sizeof block()->subfileCachePath, "C:\\cache");
    block()->subfileCacheSize = 10485760;
    dc_InitDcGlobal();
    gUnmanaged.clear();
    dcSetFsManagedQuery(fsManaged);
  }
  // Drops the remaining references before the holder is terminated. The loop relies on
  // dc_FreeDcObj counting down even for a null argument; otherwise it would not end.
  void TearDown() override {
    while (dc_RefCount() > 0) dc_FreeDcObj(nullptr);
    dc_TermDcGlobal();
    dcSetFsManagedQuery(nullptr);
    EngineTest::TearDown();
  }
  dcObject* open(int mode = DC_MODE_BACKUP) {
    int rc = -1;
    dcObject* o = dc_NewDcObj(nullptr, mode, &rc);
    EXPECT_EQ(rc, 0);
    return o;
  }
  // A new run: the last release saves (a new epoch), the next open loads.
  dcObject* nextRun(dcObject* o, int mode = DC_MODE_BACKUP) {
    // This is a new run only if o was the last reference; with a second user the count merely
    // drops and no save happens. The old object and record pointers taken from it must not be used
    // afterwards, so callers assign the result back to o.
    dc_FreeDcObj(o);
    return open(mode);
  }
  // Asks for the file and, on answer 2, stores it as the new base.
  int backUp(dcObject* o, const std::string& path, uint64_t size, int32_t* key, int* rc = nullptr,
             int32_t fsID = 3) {
    // The key and checksum filled in by the decision are what ccAddFile needs, so the two calls
    // belong together. With another answer nothing is stored, and the caller still gets the key.
    // The entry stays dirty until committed() is called.
    int r = 0;
    ccChecksum sum;
    int answer = o->ccShouldDeltaEncode(o, path.c_str(), 0, key, &r, &sum);
    if (rc) *rc = r;
    if (answer == CC_SEND_NEW_BASE) {
      EXPECT_EQ(o->ccAddFile(o, path.c_str(), 0, size, kPlainFile, fsID, *key, &sum), 0);
    }
    return answer;
  }
  // After the transaction: committed.
  void committed(dcObject* o, int32_t key) {
    // Both flags have to go: the decision marks an entry dirty and in use, and one left dirty is
    // answered with CC_RC_DIRTY the next time.
    o->ccSetEntryFlag(o, key, CC_FLAG_CLEAN);
    o->ccSetEntryFlag(o, key, CC_FLAG_NOT_IN_USE);
  }
};

TEST_F(DeltaObject, NeedsTheOptionAndAHolder) {
  int rc = 0;
  block()->subfileBackup = 0;
  EXPECT_EQ(dc_NewDcObj(nullptr, DC_MODE_BACKUP, &rc), nullptr);
  EXPECT_EQ(rc, CC_RC_NOT_ENABLED);
  block()->subfileBackup = 1;
  dc_TermDcGlobal();
  EXPECT_EQ(dc_NewDcObj(nullptr, DC_MODE_BACKUP, &rc), nullptr);
  EXPECT_EQ(rc, 131);
  // The holder has to exist again here, or the directory case would also stop at 131.
  dc_InitDcGlobal();
  // Only the last directory of the path can be created, so a missing parent makes the open fail.
  snprintf(block()->subfileCachePath, sizeof block()->subfileCachePath, "C:\\no\\such\\parent");
  EXPECT_EQ(dc_NewDcObj(nullptr, DC_MODE_BACKUP, &rc), nullptr);
  EXPECT_EQ(rc, CC_RC_NO_DIR) << "one level only";
}

TEST_F(DeltaObject, OneSharedObjectSavedByTheLastRelease) {
  dcObject* a = open();
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(exists("C:\\cache\\.client_cache_db"));
  dcObject* b = open();
  EXPECT_EQ(a, b);
  EXPECT_EQ(dc_RefCount(), 2);
  int32_t epoch = 0;
  a->ccGetAttr(a, CC_ATTR_EPOCH, &epoch);
  EXPECT_EQ(epoch, 1);
  dc_FreeDcObj(b);
  EXPECT_EQ(dc_RefCount(), 1);
  dc_FreeDcObj(a);
  EXPECT_EQ(dc_RefCount(), 0);
  Bytes db = readFile("C:\\cache\\.client_cache_db");
  // An empty cache saves its header alone, with no records after it.
  ASSERT_EQ(db.size(), 38u);
  // Byte 26 is the low byte of the epoch: version 2, records 4, slots 4, cache size 8 and bytes
  // used 8 come before it.
  EXPECT_EQ(db[26], 2) << "the save began a new epoch";
  dcObject* c = open();
  c->ccGetAttr(c, CC_ATTR_EPOCH, &epoch);
  EXPECT_EQ(epoch, 2);
  int32_t slots = 0;
  c->ccGetAttr(c, CC_ATTR_SLOTS, &slots);
  // One slot per KiB of cache: 10485760 / 1024 = 10240.
  EXPECT_EQ(slots, 10240);
}

TEST_F(DeltaObject, TheDecisionFollowsFlagsEpochAndCompression) {
  const std::string path = "C:\\data\\report.doc";
  writeFile(path, randomBytes(5000, 1));
  dcObject* o = open();
  int32_t key = -1;
  int rc = 0;
  // Unknown: sent whole, stored as the base (an empty record first).
  EXPECT_EQ(backUp(o, path, 5000, &key, &rc), CC_SEND_NEW_BASE);
  EXPECT_EQ(rc, CC_RC_KEY_NOT_FOUND);
  const ccRecord* r = o->ccGetEntry(o, key);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type, CC_CACHED_FILE);
  EXPECT_EQ(r->dirty, 1) << "until the transaction commits";
  char name[CC_NAME_SIZE];
  o->ccFileName(o, key, 1, name);
  // A cached file's base is a full copy, so its bytes equal the source.
  EXPECT_EQ(readFile(name), readFile(path));
  // Same run, not committed: dirty.
  ccChecksum sum;
  EXPECT_EQ(o->ccShouldDeltaEncode(o, path.c_str(), 0, &key, &rc, &sum), CC_SEND_NEW_BASE);
  EXPECT_EQ(rc, CC_RC_DIRTY);
  // Committed, still the base's epoch.
  committed(o, key);
  EXPECT_EQ(o->ccShouldDeltaEncode(o, path.c_str(), 0, &key, &rc, &sum), CC_SEND_NEW_BASE);
  EXPECT_EQ(rc, CC_RC_SAME_EPOCH);
  committed(o, key);
  // The next run sends a delta against it, with the base's checksum.
  o = nextRun(o);
  ccChecksum want;
  o->ccFileName(o, key, 1, name);
  ASSERT_EQ(o->ccHashFile(o, name, &want), 0);
  // Cleared because sum may still hold this checksum from an earlier call; the comparison below
  // must prove that this call filled it in.
  memset(&sum, 0, sizeof sum);
  EXPECT_EQ(o->ccShouldDeltaEncode(o, path.c_str(), 0, &key, &rc, &sum), CC_SEND_DELTA);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(o->ccHashEqual(o, &sum, &want), 1);
  EXPECT_EQ(o->ccGetEntry(o, key)->dirty, 1);
  EXPECT_EQ(o->ccGetEntry(o, key)->inUse, 1);
  committed(o, key);
  // The compression limit lies strictly below 0.4.
  struct Case {
    uint64_t delta, file;
    int answer, rc;
  };
  // The ratio is delta size over file size: 39 / 100 = 0.39 still earns a delta, while 40 / 100 =
  // 0.40 is already at the limit and asks for a new base.
  const Case cases[] = {{39, 100, CC_SEND_DELTA, 0}, {40, 100, CC_SEND_NEW_BASE, CC_RC_COMPRESSION}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta);
    o->ccSetCompression(o, c.delta, c.file, key);
    EXPECT_EQ(o->ccShouldDeltaEncode(o, path.c_str(), 0, &key, &rc, &sum), c.answer);
    EXPECT_EQ(rc, c.rc);
    committed(o, key);
  }
  // The last case left the ratio at 0.40; setting it back to 0 keeps the compression limit from
  // deciding the checks that follow.
  o->ccSetCompression(o, 0, 100, key);
  // A logical file group never.
  EXPECT_EQ(o->ccShouldDeltaEncode(o, path.c_str(), 1, &key, &rc, &sum), CC_SEND_WHOLE);
  EXPECT_EQ(rc, CC_RC_LOGICAL_GROUP);
  // A base whose meta file disagrees is dropped: whole again, a fresh record.
  o->ccFileName(o, key, 2, name);
  Bytes meta = readFile(name);
  // The magic takes 4 bytes and the checksum 32, so offset 36 falls in the base epoch. Magic and
  // checksum still match; the epoch alone disagrees with the record.
  meta[36] ^= 1;
  writeFile(name, meta);
  EXPECT_EQ(o->ccShouldDeltaEncode(o, path.c_str(), 0, &key, &rc, &sum), CC_SEND_NEW_BASE);
  EXPECT_EQ(rc, CC_RC_INCONSISTENT);
  // The key keeps its slot with an empty record, ready for ccAddFile, while the files of the old
  // base are removed.
  ASSERT_NE(o->ccGetEntry(o, key), nullptr);
  EXPECT_EQ(o->ccEntryIsEmpty(o, o->ccGetEntry(o, key)), 1);
  EXPECT_FALSE(exists(name));
}

TEST_F(DeltaObject, WhatCanBeStoredAndHow) {
  struct Case {
    const char* name;
    uint32_t cacheSize;
    int blockLimitKb;  // 0: no test flag
    uint64_t size;
    uint8_t attributes;
    int rc;
    int type;
  };
  // Attribute 0x01 is a plain file without the 0x40 permission bit; 0x42 has the bit but object
  // type 2. The full-copy limit is the smaller of 3 MiB and a third of the cache: a 10 MiB cache
  // is held to 3145728, a 6 MiB cache to 6291456 / 3 = 2097152. A BLOCKLIMIT of 2 means 2048
  // bytes, so 3000 goes by blocks.
  const Case cases[] = {
      {"no permission", 10485760, 0, 5000, 0x01, CC_RC_PERMISSION, 0},
      {"not a plain file", 10485760, 0, 5000, 0x42, CC_RC_NOT_FILE, 0},
      {"1,023 bytes", 10485760, 0, 1023, kPlainFile, CC_RC_TOO_SMALL, 0},
      {"1,024 bytes", 10485760, 0, 1024, kPlainFile, 0, CC_CACHED_FILE},
      {"3 MiB boundary", 10485760, 0, 3145728, kPlainFile, 0, CC_CACHED_FILE},
      {"one byte more", 10485760, 0, 3145729, kPlainFile, 0, CC_BLOCKED_FILE},
      {"6 MiB cache: its third", 6291456, 0, 2097152, kPlainFile, 0, CC_CACHED_FILE},
      {"6 MiB cache: one byte more", 6291456, 0, 2097153, kPlainFile, 0, CC_BLOCKED_FILE},
      {"BLOCKLIMIT in KiB", 10485760, 2, 3000, kPlainFile, 0, CC_BLOCKED_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    block()->subfileCacheSize = c.cacheSize;
    testFlags[TF_BLOCKLIMIT] = TestFlag{(unsigned char)(c.blockLimitKb ? 1 : 0), c.blockLimitKb};
    const std::string path = std::string("C:\\files\\") + std::to_string(c.size) + ".bin";
    writeFile(path, randomBytes(c.size, (unsigned)c.size));
    dcObject* o = open();
    int32_t key = -1;
    int rc;
    ccChecksum sum;
    ASSERT_EQ(o->ccShouldDeltaEncode(o, path.c_str(), 0, &key, &rc, &sum), CC_SEND_NEW_BASE);
    EXPECT_EQ(o->ccAddFile(o, path.c_str(), 0, c.size, c.attributes, 3, key, &sum), c.rc);
    if (c.rc == 0) {
      const ccRecord* r = o->ccGetEntry(o, key);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->type, c.type);
      char base[CC_NAME_SIZE];
      o->ccFileName(o, key, 1, base);
      // A blocked base is 4 bytes plus a 32-byte checksum for each started 4096-byte block. For
      // 3145729 bytes that is 769 blocks, the last holding one byte, so 4 + 32 * 769 = 24612.
      const uint64_t baseSize = c.type == CC_CACHED_FILE ? c.size : 4 + 32 * ((c.size + 4095) / 4096);
      EXPECT_EQ(r->baseSize, baseSize);
      EXPECT_EQ(o->ccFileSize(o, base), baseSize);
      EXPECT_EQ(r->fileBytes, c.size);
    }
    // Released inside the loop so that the next case opens a new object with its own cache size.
    dc_FreeDcObj(o);
    testFlags[TF_BLOCKLIMIT] = TestFlag{0, 0};
  }
}

TEST_F(DeltaObject, LimitsOfTheBlockMethodAndOverwriting) {
  dcObject* o = open();
  int32_t key = -1;
  int rc;
  ccChecksum sum;
  // The file is never created: the decision for an unknown path does not need it to exist.
  ASSERT_EQ(o->ccShouldDeltaEncode(o, "C:\\huge.bin", 0, &key, &rc, &sum), CC_SEND_NEW_BASE);
  // Above 2 GiB is refused before the file is read; 2 GiB itself goes by
  // blocks (here the missing file fails its mapping, which only that method
  // does before anything is copied), and its entry is taken back.
  EXPECT_EQ(o->ccAddFile(o, "C:\\huge.bin", 0, 2147483649ull, kPlainFile, 3, key, &sum), CC_RC_TOO_LARGE);
  EXPECT_EQ(o->ccAddFile(o, "C:\\huge.bin", 0, 2147483648ull, kPlainFile, 3, key, &sum), CC_RC_MAP);
  EXPECT_EQ(o->ccGetEntry(o, key), nullptr);
  // A key that holds a path is replaced only when asked.
  writeFile("C:\\one.bin", randomBytes(3000, 2));
  ASSERT_EQ(o->ccShouldDeltaEncode(o, "C:\\one.bin", 0, &key, &rc, &sum), CC_SEND_NEW_BASE);
  ASSERT_EQ(o->ccAddFile(o, "C:\\one.bin", 0, 3000, kPlainFile, 3, key, &sum), 0);
  // Flags 0 refuses a key that already holds a path; flags 1 below replaces its base.
  EXPECT_EQ(o->ccAddFile(o, "C:\\one.bin", 0, 3000, kPlainFile, 3, key, &sum), CC_RC_KEY_EXISTS);
  writeFile("C:\\one.bin", randomBytes(4000, 3));
  EXPECT_EQ(o->ccAddFile(o, "C:\\one.bin", 1, 4000, kPlainFile, 3, key, &sum), 0);
  EXPECT_EQ(o->ccGetEntry(o, key)->baseSize, 4000u);
  uint64_t used = 0;
  o->ccGetAttr64(o, CC_ATTR_BYTES_USED, &used);
  // The total is 4000, not 3000 + 4000.
  EXPECT_EQ(used, 4000u) << "the replaced base no longer counts";
}

TEST_F(DeltaObject, FileSpacesTheServerDropsLeaveTheCache) {
  writeFile("C:\\a.bin", randomBytes(2000, 4));
  writeFile("C:\\b.bin", randomBytes(2000, 5));
  dcObject* o = open();
  int32_t ka, kb;
  backUp(o, "C:\\a.bin", 2000, &ka, nullptr, 5);
  backUp(o, "C:\\b.bin", 2000, &kb, nullptr, 6);
  committed(o, ka);
  committed(o, kb);
  // Only b.bin's file space is dropped. Pruning happens on opening, so each check needs a new run.
  gUnmanaged = {6};
  // The display keeps everything.
  o = nextRun(o, DC_MODE_DISPLAY);
  EXPECT_NE(o->ccGetEntry(o, kb), nullptr);
  o = nextRun(o);
  EXPECT_NE(o->ccGetEntry(o, ka), nullptr);
  EXPECT_EQ(o->ccGetEntry(o, kb), nullptr);
  char base[CC_NAME_SIZE];
  // The name is built from the key, so it can still be asked for after the entry has gone.
  o->ccFileName(o, kb, 1, base);
  EXPECT_FALSE(exists(base));
}

TEST_F(DeltaObject, DeletingEntries) {
  dcObject* o = open();
  int32_t k[4];
  for (int i = 0; i < 4; ++i) {
    std::string p = "C:\\d" + std::to_string(i);
    writeFile(p, randomBytes(1500, (unsigned)i));
    // Entries 0 and 1 are in file space 10, 2 and 3 in 11. They are never committed, so deletion
    // is exercised on entries still dirty and in use.
    backUp(o, p, 1500, &k[i], nullptr, i < 2 ? 10 : 11);
  }
  traceFlags[TR_DELTA] = 1;
  EXPECT_EQ(o->ccDeleteEntries(o, CC_DELETE_KEY, k[3]), 0);
  EXPECT_EQ(o->ccGetEntry(o, k[3]), nullptr);
  EXPECT_NE(traced().find("* DELETING CACHE ENTRY "), std::string::npos);
  EXPECT_EQ(o->ccDeleteEntries(o, CC_DELETE_FSID, 10), 0);
  EXPECT_EQ(o->ccGetEntry(o, k[0]), nullptr);
  EXPECT_EQ(o->ccGetEntry(o, k[1]), nullptr);
  EXPECT_NE(o->ccGetEntry(o, k[2]), nullptr);
  EXPECT_EQ(o->ccDeleteEntries(o, CC_DELETE_ALL, 0), 0);
  EXPECT_EQ(o->ccGetEntry(o, k[2]), nullptr);
  // 26 is one past CC_DELETE_ALL, the highest selector.
  EXPECT_EQ(o->ccDeleteEntries(o, 26, 0), CC_RC_BAD_ARG);
}

TEST_F(DeltaObject, TheCacheIsTheOwnersOnly) {
  writeFile("C:\\a.bin", randomBytes(2000, 6));
  dcObject* o = open();
  int32_t key;
  backUp(o, "C:\\a.bin", 2000, &key);
  char base[CC_NAME_SIZE], meta[CC_NAME_SIZE];
  o->ccFileName(o, key, 1, base);
  o->ccFileName(o, key, 2, meta);
  // The casts give the list a single element type; arrays of different kinds would not deduce one.
  for (const char* path : {"C:\\cache", "C:\\cache\\.client_cache_db", (const char*)base, (const char*)meta}) {
    SCOPED_TRACE(path);
    std::vector<unsigned char> sd(4096);
    DWORD need = 0, err = 0;
    ASSERT_TRUE(uc_GetFileSecurity(path, DACL_SECURITY_INFORMATION, sd.data(), (DWORD)sd.size(), &need, &err))
        << err;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    // A descriptor can be present with a null DACL, which in Windows grants everyone full access,
    // so presence alone is not enough.
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 1) << "one entry: the owner";
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    char* user = nullptr;
    ASSERT_EQ(getCurrentUserSid(&user), 0);
    char aceSid[256];
    DWORD size = sizeof aceSid;
    // SidStart is the first word of the SID stored inside the entry, so its address serves as the
    // SID pointer. It points into sd, which must stay alive until here.
    ASSERT_TRUE(psSidToText(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, aceSid, &size));
    EXPECT_STREQ(aceSid, user);
    BXM_FREE(user);
  }
}

// ---- SHOW CACHE ----

class ShowCache : public DeltaObject {
 protected:
  // Runs the command and returns what it printed. The flush before capturing keeps earlier
  // buffered output out of the result. The command opens and releases an object itself, so when no
  // other user holds one, each call moves the epoch on by one.
  std::string show(int32_t key) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dc_ShowCacheInfo(nullptr, key), 0);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(ShowCache, SummaryAndEntries) {
  const std::string head =
      "delta compression client cache information\n"
      "------------------------------------------\n";
  auto summary = [&](int records, const char* used, int epoch, int top, int bottom) {
    char b[1024];
    snprintf(b, sizeof b,
             "Cache Path    : C:\\cache\n"
             "Cache Version : 0x0372\n"
             "Cache Entries : 10240\n"
             "Num. Records  : %d\n"
             "Cache Size    : 10.00 MB\n"
             "Bytes Used    : %s\n"
             "Current Epoch : %d\n"
             "LRU Stack Top : %d\n"
             "LRU Stack Bot : %d\n"
             "\n",
             records, used, epoch, top, bottom);
    return std::string(b);
  };
  EXPECT_EQ(show(0), head + summary(0, "0", 1, -1, -1)) << "an empty cache: the summary only";
  writeFile("C:\\a.bin", randomBytes(2000, 7));
  // 3200000 bytes exceed the 3 MiB limit, so this file is stored by blocks: 782 of them, giving a
  // base of 4 + 32 * 782 = 25028 bytes, shown as 24.44 KB.
  writeFile("C:\\b.bin", randomBytes(3000000 + 200000, 8));
  dcObject* o = open();
  int32_t ka, kb;
  backUp(o, "C:\\a.bin", 2000, &ka, nullptr, 4);
  backUp(o, "C:\\b.bin", 3200000, &kb, nullptr, 9);
  committed(o, ka);
  o->ccSetCompression(o, 1, 4, kb);
  committed(o, kb);
  // Marked dirty again after the commit so that the display shows both values of the Dirty line.
  o->ccSetEntryFlag(o, kb, CC_FLAG_DIRTY);
  // Must be the last reference: the release writes the entries and lets the displays below count
  // as runs of their own.
  dc_FreeDcObj(o);
  char entryA[512], entryB[512];
  snprintf(entryA, sizeof entryA,
           "Hash Index    : %d (%#8.8x)\n"
           "Next Index    : -1\n"
           "Prev Index    : %d\n"
           "Dirty         : no\n"
           "Compression   : 0.000000\n"
           "fsID          : 4\n"
           "Base Epoch    : 2\n"
           "File Type     : CC_CACHED_FILE\n"
           "Base Size     : 1.95 KB\n"
           "File Bytes    : 1.95 KB\n"
           "Path Name     : C:\\a.bin\n"
           "\n",
           ka, ka, kb);
  snprintf(entryB, sizeof entryB,
           "Hash Index    : %d (%#8.8x)\n"
           "Next Index    : %d\n"
           "Prev Index    : -1\n"
           "Dirty         : YES\n"
           "Compression   : 0.250000\n"
           "fsID          : 9\n"
           "Base Epoch    : 2\n"
           "File Type     : CC_BLOCKED_FILE\n"
           "Block Size    : 4096\n"
           "Base Size     : 24.44 KB\n"
           "File Bytes    : 3.05 MB\n"
           "Path Name     : C:\\b.bin\n"
           "\n",
           kb, kb, ka);
  // Each display is a run of its own, saved at its end: a new epoch each time.
  EXPECT_EQ(show(-1), head + summary(2, "26.64 KB", 3, kb, ka));
  // Key 0 walks from the LRU top, so b.bin, stored last, comes before a.bin.
  EXPECT_EQ(show(0), head + summary(2, "26.64 KB", 4, kb, ka) + entryB + entryA);
  EXPECT_EQ(show(ka), head + entryA);
  // Without the option the object cannot be made.
  block()->subfileBackup = 0;
  // Captured by hand because show() expects the command to return 0.
  fflush(stdout);
  testing::internal::CaptureStdout();
  EXPECT_EQ(dc_ShowCacheInfo(nullptr, 0), CC_RC_NOT_ENABLED);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to create delta compression object.\n");
}

}  // namespace
