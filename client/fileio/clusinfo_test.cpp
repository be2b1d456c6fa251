// The cluster library as the client binds it: the disk map from the
// resources' value lists, the cluster name, and the file subsystem's
// cluster record.
#include "clusinfo.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "fiosubsys.h"
#include "fiotest.h"
#include "orva/hostcluster.h"

namespace {

// Appends the value with its lowest byte first, the order in which clusAddDiskInfo reads it.
void le32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((uint8_t)(v >> (8 * i)));
}
// Makes a 12-byte entry: the syntax, the length 4 of its value, and the value itself.
void word(std::vector<uint8_t>& b, uint32_t syntax, uint32_t value) {
  le32(b, syntax), le32(b, 4), le32(b, value);
}
// A partition entry: syntax, length 1120, flags, then the device name.
void partition(std::vector<uint8_t>& b, char letter) {
  // The 12 bytes here and the 1116 that follow make 1128: an 8-byte head and the 1120 bytes its
  // length field announces.
  le32(b, 0x00080001), le32(b, 1120), le32(b, 0);
  std::vector<uint8_t> rest(1116, 0);
  // The name is in two-byte characters, so the letter, colon and backslash sit on even offsets and
  // the odd bytes stay zero.
  rest[0] = (uint8_t)letter, rest[2] = ':', rest[4] = '\\';
  b.insert(b.end(), rest.begin(), rest.end());
}
// Turns a map back into its letters, in order; any word other than 0 counts as set.
std::vector<int> letters(const int32_t* map) {
  std::vector<int> on;
  for (int i = 0; i < 26; ++i)
    if (map[i]) on.push_back('A' + i);
  return on;
}

class ClusInfo : public fiotest::FioTest {
 protected:
  void SetUp() override {
    FioTest::SetUp();
    // Set before a test binds the functions, since clusLoadFunctions asks for the database pair
    // only on Windows 2000 and later.
    windows("2000", "server");
    ASSERT_TRUE(hostClusterSetName("CLUS1"));
    lib_ = LoadLibraryA("clusapi.dll");
    ASSERT_NE(lib_, nullptr);
  }
  void TearDown() override {
    // The table is emptied before the library goes, so no slot is left pointing into freed code.
    clusUnloadFunctions();
    FreeLibrary(lib_);
    FioTest::TearDown();
  }
  HMODULE lib_ = nullptr;
};

TEST_F(ClusInfo, TheValueListWalkTakesPartitionsAndStopsAtWhatDoesNotFit) {
  struct Case {
    const char* name;
    std::vector<uint8_t> list;
    std::vector<int> expect;
  };
  std::vector<Case> cases;
  {
    Case c{"disk words then two partitions", {}, {'E', 'G'}};
    // These three entries, 36 bytes together, carry no letter; the walk has to step over them
    // exactly to reach the partitions.
    word(c.list, 0x00050002, 7), word(c.list, 0x00060002, 0), word(c.list, 0x00070002, 1);
    partition(c.list, 'E'), partition(c.list, 'g');
    // A zero syntax is none of the known ones and so ends the walk, like the other unknown value
    // below.
    le32(c.list, 0);
    cases.push_back(c);
  }
  {
    Case c{"an unknown syntax ends the walk", {}, {'E'}};
    partition(c.list, 'E');
    // The walk cannot tell how long this entry is, so F behind it is not reached.
    word(c.list, 0x00010002, 5);
    partition(c.list, 'F');
    cases.push_back(c);
  }
  {
    Case c{"a partition cut short is not read", {}, {'E'}};
    partition(c.list, 'E'), partition(c.list, 'F');
    // Leaves 1127 of the 1128 bytes for F, which is enough to read its syntax but not to accept
    // the entry.
    c.list.pop_back();
    cases.push_back(c);
  }
  {
    Case c{"a device name that is no letter", {}, {}};
    partition(c.list, '\\');
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t map[26] = {};
    clusAddDiskInfo(c.list.data(), c.list.size(), map);
    EXPECT_EQ(letters(map), c.expect);
  }
}

TEST_F(ClusInfo, TheMapHasTheDisksButNotTheLocalQuorum) {
  // One resource with two partitions has to give two letters.
  ASSERT_TRUE(hostClusterAddResource("Disk E:", "Physical Disk", "EF"));
  ASSERT_TRUE(hostClusterAddResource("Quorum", "Local Quorum", "Q"));
  ASSERT_TRUE(hostClusterAddResource("IP", "IP Address"));
  ASSERT_EQ(clusLoadFunctions(lib_), 0);
  int32_t map[26];
  // Filled with a value other than 0, so the result also shows that the map is cleared first.
  std::fill(map, map + 26, 7);
  clusBuildDiskMap(map);
  EXPECT_EQ(letters(map), (std::vector<int>{'E', 'F'}));
  // Outside a cluster the map is empty.
  ASSERT_TRUE(hostClusterSetName(nullptr));
  // The map still holds E and F here; opening the cluster now fails, and the clearing done before
  // that is what empties it.
  clusBuildDiskMap(map);
  EXPECT_TRUE(letters(map).empty());
}

TEST_F(ClusInfo, ALongNameIsAskedForAgain) {
  // More than the 255 characters of the first request, so the name arrives only through the second
  // call with 301.
  const std::string name(300, 'N');
  ASSERT_TRUE(hostClusterSetName(name.c_str()));
  ASSERT_EQ(clusLoadFunctions(lib_), 0);
  char out[512];
  ASSERT_EQ(clusGetClusterName(out, sizeof out), 0);
  EXPECT_EQ(std::string(out), name);
  char small[8];
  ASSERT_EQ(clusGetClusterName(small, sizeof small), 0);
  // Seven characters and the terminator fill the eight bytes, and the cut is no error.
  EXPECT_STREQ(small, "NNNNNNN");
  ASSERT_TRUE(hostClusterSetName(nullptr));
  // out still held the long name, so the empty string checks that a failed call clears the buffer.
  EXPECT_EQ(clusGetClusterName(out, sizeof out), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_STREQ(out, "");
}

TEST_F(ClusInfo, AMissingFunctionLeavesOnlyItsOwnSlotEmpty) {
  // The load reports -1 but still publishes the other slots, which is why the name can be read
  // below.
  hostHideFunction("clusapi.dll", "ClusterEnum", true);
  EXPECT_EQ(clusLoadFunctions(lib_), -1);
  char out[64];
  EXPECT_EQ(clusGetClusterName(out, sizeof out), 0) << "the name's functions are bound";
  EXPECT_STREQ(out, "CLUS1");
  // The empty slot is found before the arguments are used, so the nulls never reach the library.
  EXPECT_EQ(clusEnum(nullptr, 0, nullptr, nullptr, nullptr), ERROR_PROC_NOT_FOUND);
  hostHideFunction("clusapi.dll", "ClusterEnum", false);
  // Before Windows 2000 the database functions are not asked for.
  windows("nt4", "server");
  // Hidden to show that the load does not look for it: the result is 0, and only the wrapper
  // notices the empty slot.
  hostHideFunction("clusapi.dll", "BackupClusterDatabase", true);
  EXPECT_EQ(clusLoadFunctions(lib_), 0);
  EXPECT_EQ(clusBackupDatabase("C:\\x"), ERROR_PROC_NOT_FOUND);
  hostHideFunction("clusapi.dll", "BackupClusterDatabase", false);
}

TEST_F(ClusInfo, ThePathOfTheDatabaseHasALimit) {
  ASSERT_EQ(clusLoadFunctions(lib_), 0);
  ASSERT_TRUE(CreateDirectoryA("C:\\d", nullptr));
  EXPECT_EQ(clusBackupDatabase("C:\\d"), 0);
  // 3 + 252 is 255 characters, just within the limit, so the error comes from the backup itself;
  // with 253 the path is refused before the cluster is opened.
  EXPECT_EQ(clusBackupDatabase(("C:\\" + std::string(252, 'x')).c_str()), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(clusBackupDatabase(("C:\\" + std::string(253, 'x')).c_str()), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(clusRestoreDatabase("C:\\d"), 0);
  EXPECT_EQ(clusRestoreDatabase("C:\\nothing"), ERROR_FILE_NOT_FOUND);
}

// The file subsystem's start takes the disk map from the cluster; without
// the cluster service the machine is no member and has no name.
TEST_F(ClusInfo, TheSubsystemStartFillsTheClusterRecord) {
  ASSERT_TRUE(hostClusterAddResource("Disk S:", "Physical Disk", "S"));
  ASSERT_EQ(fioSubSysInit(), 0);
  fioGlobalRec* g = fioGetSubSysGlobal();
  ASSERT_NE(g->clusterDiskMap, nullptr);
  EXPECT_EQ(letters(g->clusterDiskMap), (std::vector<int>{'S'}));
  EXPECT_EQ(fioIsClusterDisk('S'), 1);
  // The disk map above is filled although the service is not running: the one does not depend on
  // the other.
  EXPECT_EQ(g->clusterRunning, 0);
  EXPECT_EQ(g->clusterMember, 0);
  EXPECT_STREQ(g->clusterName, "");
  EXPECT_EQ(fioIsSysObjAvailable(SYSOBJ_CLUSTERDB), 0);
  fioSubSysFreeLibs();
  EXPECT_EQ(g->clusterDiskMap, nullptr);
  hostHideLibrary("clusapi.dll", true);
  // Wipes the results of the first start, so the null map below belongs to the second one.
  std::memset(g, 0, sizeof *g);
  ASSERT_EQ(fioSubSysInit(), 0);
  EXPECT_EQ(g->clusterDiskMap, nullptr) << "a machine without the library has no map";
  hostHideLibrary("clusapi.dll", false);
}

}  // namespace
