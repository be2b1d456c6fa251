// The server query transactions against the test backup server: versions
// stored by a raw client, found by the engine's query on a session of its
// own.
#include <gtest/gtest.h>
#include <chrono>
#include <regex>
#include <thread>
#include "des.h"
#include "e2etest.h"
#include "fioattrib.h"
#include "fspec.h"
#include "fspecseam.h"
#include "rawclient.h"
#include "sess.h"
#include "srvattr.h"
#include "srvquery.h"
#include "verbs_query.h"
#include "verbs_txn.h"
#include "verbtest.h"

namespace {

using orva::test::RawConnection;
using rawc::Bytes;

using rawc::cat;

// A new-layout attribute record: platform byte, the dependent part at 19.
std::string attrRecord() {
  std::string dep(30, 'd');
  std::string r = {6, 0x00, 19, 0x00, (char)dep.size(), 22, 27, 1, 0, 0, 0, 0, 0, 0, 0x04, (char)0xD2, 0x02, 0x49, 0};
  return r + dep;
}
const std::string kAttrs = attrRecord();

class ServerQueriesE2E : public enginetest::StoredVersionsSession {
 protected:
  void storeDirectory() {
    ASSERT_TRUE(raw_.send(cat({rawc::bare(18), rawc::backIns(fs_, 2, "\\D", "\\dir", cls_, bcg_, kAttrs, 0),
                               rawc::endTxn(1)})));
    ASSERT_EQ(rawc::endTxn(1, 0), raw_.recv());
  }
};

// The test server takes the "active and inactive" class (255) for a point
// in time of its own, so the newest active version is asked for here; the
// point-in-time skip is tested against scripted answers.
TEST_F(ServerQueriesE2E, TheNewestActiveVersionWithItsNames) {
  storeDirectory();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // dates have whole seconds
  storeDirectory();
  std::string list;
  ASSERT_EQ(0, server_.admin({"object", "list"}, "", &list));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(list, m, std::regex("NODE1 +([0-9]+) +[0-9]+ +2 +active"))) << list;
  const uint64_t activeId = std::stoull(m[1]);
  fioAttrib attr;
  sAttr facts;
  ASSERT_EQ(QueryNewestVersion(s_, QRY_KIND_BACKUP, spec_, 1, "NODE1", "", 1, &facts, &attr, nullptr), 0)
      << server_.log();
  EXPECT_EQ(facts.objId, activeId);
  EXPECT_NE(dateGetYear(&attr.insDate), 0) << "the version's insertion date";
  EXPECT_STREQ(spec_->ll, "\\dir");
  EXPECT_EQ(sessIsConnected(s_), 1) << "the transaction was closed";
}

TEST_F(ServerQueriesE2E, AnArchivedObjectsUpdate) {
  ASSERT_TRUE(raw_.send(cat({rawc::bare(18), rawc::archIns(fs_, "\\A", "\\kept", cls_, acg_, "old", kAttrs, 0),
                             rawc::endTxn(1)})));
  ASSERT_EQ(rawc::endTxn(1, 0), raw_.recv());
  std::string list;
  ASSERT_EQ(0, server_.admin({"object", "list"}, "", &list));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(list, m, std::regex("NODE1 +([0-9]+) "))) << list;
  const uint64_t id = std::stoull(m[1]);
  EXPECT_EQ(ArchUpdateTxn(s_, 8, 0, (uint32_t)id, (uint32_t)(id >> 32), "new", 0, 0, nullptr), 0) << server_.log();
  // An object the server does not hold: its abort reason.
  const int rc = ArchUpdateTxn(s_, 8, 0, (uint32_t)id + 99, (uint32_t)(id >> 32), "x", 0, 0, nullptr);
  EXPECT_GT(rc, 0) << server_.log();
  EXPECT_EQ(sessIsConnected(s_), 1);
}

TEST_F(ServerQueriesE2E, NothingStoredLeavesTheRecordZero) {
  fioAttrib attr;
  memset(&attr, 0x5A, sizeof attr);
  ASSERT_EQ(QueryNewestVersion(s_, QRY_KIND_BACKUP, spec_, 255, "NODE1", "", 1, nullptr, &attr, nullptr), 0)
      << server_.log();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&attr), sizeof attr), std::string(sizeof attr, '\0'));
}

// The dependent part the server's `object plant` stores, at its current
// offsets (little-endian), written here from the server's documented
// values rather than through the codec that made it.
std::vector<uint8_t> plantedCurrent() {
  std::vector<uint8_t> d(FIO_ATTRIB_DEP_SIZE, 0);
  auto put = [&](int off, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) d[off + i] = (uint8_t)(v >> (8 * i));
  };
  put(0, 6, 1);
  put(1, 0xC0FFEE01u, 4);
  put(5, 28, 4);
  put(9, 16, 4);
  put(13, 44, 4);
  put(17, 20, 4);
  put(21, 0x21, 4);
  put(25, 130000000000000000ull, 8);
  put(33, 130000000000000001ull, 8);
  put(41, 130000000000000002ull, 8);
  put(49, 0x6000, 2);
  put(51, 0x4A21, 2);
  put(53, 1000, 4);
  for (int i = 0; i < 5; ++i) put(61 + 4 * i, i + 1, 4);
  put(81, 6, 4);
  put(85, 7, 4);
  put(89, 0x5EA5E, 4);
  put(93, 3, 4);
  put(97, 5, 4);
  put(101, 40, 4);
  put(105, 22, 4);
  put(109, 1, 4);
  put(113, 28, 2);
  put(115, 52, 2);
  put(117, 1, 4);
  put(121, 1, 4);
  put(125, 1, 4);
  put(129, 4096, 8);
  put(137, 2, 2);
  put(139, 300, 8);
  put(147, '!', 1);
  put(148, 'C', 1);
  put(192, 0x1234, 2);
  put(194, 0x56, 1);
  return d;
}

// Objects planted with every version of the stored dependent part come back
// through the query verbs translated into the current form.
TEST_F(ServerQueriesE2E, StoredDependentPartsOfEveryVersionAreTranslated) {
  fspecVerbOps v = *fspecVerbSeam();
  v.transSrvAttribDep = transSrvAttribDep;
  fspecVerbSeamInstall(&v);
  const std::vector<uint8_t> cur = plantedCurrent();
  // [from, to) ranges of the current part each version keeps.
  struct Row {
    int version;
    std::vector<std::pair<int, int>> kept;
    bool oldFormat;
  };
  const Row rows[] = {
      {0, {{0, 53}}, true},
      {1, {{0, 53}}, true},
      {2, {{0, 89}}, true},
      {3, {{0, 105}}, true},
      {4, {{0, 115}, {121, 147}}, true},  // no DFS size and flag
      {5, {{0, 147}, {163, 195}}, true},
      {6, {{0, 195}}, false},
      {7, {}, false},                     // unknown: cleared
      {100, {{0, 195}}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("version " + std::to_string(r.version));
    const std::string ll = "\\v" + std::to_string(r.version);
    std::string out, err;
    ASSERT_EQ(0, server_.admin({"object", "plant", "NODE1", "\\\\host\\c$", "\\P", ll, "--depversion",
                                std::to_string(r.version), "--type", "2"},
                               "", &out, &err))
        << err;
    std::vector<uint8_t> want(FIO_ATTRIB_DEP_SIZE, 0);
    for (auto [from, to] : r.kept) std::copy(cur.begin() + from, cur.begin() + to, want.begin() + from);
    if (!r.kept.empty()) want[0] = r.version == 100 ? 100 : 6;
    fileSpec* spec = fmNewFileSpec("\\\\host\\c$", "\\P", ll.c_str());
    spec->fsID = fs_;
    fioAttrib attr;
    std::memset(&attr, 0, sizeof attr);
    sAttr facts = {};
    ASSERT_EQ(QueryNewestVersion(s_, QRY_KIND_BACKUP, spec, 1, "NODE1", "", 1, &facts, &attr, nullptr), 0)
        << server_.log();
    fmDeleteFileSpec(spec);
    EXPECT_NE(facts.objId, 0u) << "the planted version was found";
    EXPECT_EQ(attr.attribType, FIO_ATTRIB_TYPE_LOCAL);
    EXPECT_EQ(+attr.objType, FIO_OBJTYPE_DIR);
    EXPECT_EQ(+attr.size, 0u);
    EXPECT_EQ(std::vector<uint8_t>(attr.dep, attr.dep + FIO_ATTRIB_DEP_SIZE), want);
    EXPECT_EQ((attr.flags & FIO_FLAG_OLD_FORMAT) != 0, r.oldFormat);
  }
  // A file by default (the query above asks for directories only).
  ASSERT_EQ(0, server_.admin({"object", "plant", "NODE1", "\\\\host\\c$", "\\P", "\\file", "--depversion", "6"}));
  std::string list;
  ASSERT_EQ(0, server_.admin({"object", "list"}, "", &list));
  EXPECT_TRUE(std::regex_search(list, std::regex("NODE1 +[0-9]+ +[0-9]+ +1 +active .*\\\\P\\\\file"))) << list;
}

TEST_F(ServerQueriesE2E, PlantRefusesWhatItCannotStore) {
  const std::vector<std::vector<std::string>> bad = {
      {"object", "plant", "NODE1", "\\\\host\\c$", "\\P", "\\x", "--depversion", "8"},
      {"object", "plant", "NODE1", "\\\\host\\c$", "\\P", "\\x", "--depversion", "99"},
      {"object", "plant", "NODE1", "\\\\host\\c$", "\\P", "\\x"},
      {"object", "plant", "NODE1", "\\\\host\\c$", "\\P", "\\x", "--depversion", "6", "--type", "3"},
  };
  for (const auto& args : bad) EXPECT_EQ(2, server_.admin(args)) << args.back();
  std::string err;
  EXPECT_EQ(1, server_.admin({"object", "plant", "NOSUCH", "\\\\host\\c$", "\\P", "\\x", "--depversion", "6"}, "",
                             nullptr, &err));
  EXPECT_NE(err.find("not registered"), std::string::npos) << err;
}

}  // namespace
