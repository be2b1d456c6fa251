// The cluster stand-ins: the monitor's log formatting, the cluster
// database, workers, the property-table utilities over the documented
// property-list bytes, and the service utilities.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"
#include "win/wincluster.h"

namespace {

// Keeps the low byte of each unit, so it is right only for characters up to 0xFF. The pointer must
// not be null, which is why the tests assert on optional strings first.
std::string narrow(const char16_t* s) {
  std::string r;
  for (; *s; ++s) r += (char)*s;
  return r;
}

// Hands its variable arguments on as a va_list. cch is the capacity the formatter is told about
// and must not exceed the 512 units of buf. Every use also checks that the returned count equals
// the length of the text without its terminator.
std::string format(DWORD cch, LPCWSTR f, ...) {
  va_list ap;
  va_start(ap, f);
  WCHAR buf[512];
  DWORD n = ClusterFormatLogLineW(f, ap, buf, cch);
  va_end(ap);
  std::string r = narrow(buf);
  EXPECT_EQ(n, r.size());
  return r;
}

TEST(ClusterLog, InsertsFollowTheMonitorsForms) {
  EXPECT_EQ(format(512, u"Error %1!u! bringing resource online.\n", 1060u), "Error 1060 bringing resource online.\n");
  EXPECT_EQ(format(512, u"Unable to read the '%1' property. Error: %2!u!.\n", u"Service", 2u),
            "Unable to read the 'Service' property. Error: 2.\n");
  // The number in an insert selects the argument, not its place in the text: %2 is printed first
  // although the string is passed first. The largest 32-bit value shows that !u! prints unsigned.
  EXPECT_EQ(format(512, u"%2!u! after %1", u"x", 4294967295u), "4294967295 after x");
  EXPECT_EQ(format(512, u"%1 and %1 again", u"ab"), "ab and ab again");
  // Forms the formatter doesn't handle are copied as they stand, including the doubled percent
  // sign, which isn't reduced to one.
  EXPECT_EQ(format(512, u"100%% %1!s! %3", u"unused"), "100%% %1!s! %3");
  EXPECT_EQ(format(512, u"no inserts"), "no inserts");
  // Six units hold five digits and the terminator, so "12345-long" is cut to "12345" and the count
  // is 5.
  EXPECT_EQ(format(6, u"%1!u!-long", 12345u), "12345");
}

class ClusterTest : public orva::test::HostTest {};

TEST_F(ClusterTest, ResourceKeysLiveUnderTheClusterKey) {
  // No resource of this name was added before; asking for its key is enough to get one.
  HKEY r = GetClusterResourceKeyW(u"Disk Q", KEY_ALL_ACCESS);
  ASSERT_NE(r, nullptr);
  HKEY p = nullptr;
  DWORD disp = 0;
  ASSERT_EQ(ClusterRegCreateKey(r, u"Parameters", 0, KEY_ALL_ACCESS, nullptr, &p, &disp), 0);
  EXPECT_EQ(disp, (DWORD)REG_CREATED_NEW_KEY);
  DWORD v = 7;
  ASSERT_EQ(ClusterRegSetValue(p, u"N", REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), 0);
  ClusterRegCloseKey(p);
  ClusterRegCloseKey(r);
  HKEY k = nullptr;
  // Reads the value back through the plain registry functions, which fixes the place of the
  // cluster's keys under HKEY_LOCAL_MACHINE.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Cluster\\Resources\\Disk Q\\Parameters", 0, KEY_READ, &k), 0);
  DWORD got = 0, cb = 4, type = 0;
  EXPECT_EQ(RegQueryValueExA(k, "N", nullptr, &type, reinterpret_cast<BYTE*>(&got), &cb), 0);
  EXPECT_EQ(got, 7u);
  EXPECT_EQ(ClusterRegDeleteValue(k, u"N"), 0);
  EXPECT_EQ(RegQueryValueExA(k, "N", nullptr, &type, nullptr, &cb), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
  // The fault is bound to the function's name, so fetching the resource key in between doesn't use
  // it up.
  hostFaultSet("ClusterRegCreateKey", 5, 1);
  r = GetClusterResourceKeyW(u"Disk Q", KEY_ALL_ACCESS);
  EXPECT_EQ(ClusterRegCreateKey(r, u"Parameters", 0, KEY_ALL_ACCESS, nullptr, &p, nullptr), 5);
  ClusterRegCloseKey(r);
  EXPECT_EQ(GetClusterResourceKeyW(u"", KEY_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------- workers --

struct WorkerProbe {
  // Written by the worker thread and read by the test thread, hence atomic.
  std::atomic<bool> started{false}, sawTerminate{false}, ended{false};
  // Not atomic itself: the worker sets it before started, so a test that has seen started as true
  // may read it.
  PCLUS_WORKER seen = nullptr;
};

// Runs on the worker's thread: it reports its start, polls until it is asked to end, and records
// what it saw. The ten-second limit turns a lost request into a failed check instead of a hung
// test.
DWORD probeRoutine(PCLUS_WORKER w, LPVOID p) {
  auto* probe = static_cast<WorkerProbe*>(p);
  probe->seen = w;
  probe->started = true;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ClusWorkerCheckTerminate(w) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Asked again after the loop, because the loop also ends on the time limit.
  probe->sawTerminate = ClusWorkerCheckTerminate(w) != FALSE;
  // Delays the end on purpose. If ClusWorkerTerminate returned without waiting for the thread, the
  // test would read ended while it is still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  probe->ended = true;
  return 0;
}

TEST_F(ClusterTest, WorkerTerminateAsksAndWaitsForTheEnd) {
  CLUS_WORKER w{};
  WorkerProbe probe;
  // The thread gets pointers to w and probe on this stack frame, so it must have ended before the
  // test returns.
  ASSERT_EQ(ClusWorkerCreate(&w, probeRoutine, &probe), 0u);
  ASSERT_NE(w.hThread, nullptr);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waiting for started is needed before seen is read, and it makes sure the routine really runs
  // when it is asked to end.
  while (!probe.started && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(probe.seen, &w);
  EXPECT_FALSE(ClusWorkerCheckTerminate(&w));
  ClusWorkerTerminate(&w);
  EXPECT_TRUE(probe.sawTerminate);
  EXPECT_TRUE(probe.ended);
  EXPECT_EQ(w.hThread, nullptr);
  ClusWorkerTerminate(&w);  // nothing left: no effect
  // A zeroed structure that never had a thread must be accepted as well.
  CLUS_WORKER never{};
  ClusWorkerTerminate(&never);
  EXPECT_EQ(never.hThread, nullptr);
  hostFaultSet("ClusWorkerCreate", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(ClusWorkerCreate(&w, probeRoutine, &probe), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(w.hThread, nullptr);
}

// -------------------------------------------------------- property tables --

struct Block {
  // The fields are reached only through the offsets in kTable, so a field's type must match the
  // format of its row. The strings belong to the block and are released with
  // ResUtilFreeParameterBlock.
  LPWSTR name;
  DWORD count;
  LPWSTR path;
  DWORD fixed;
};

// A named array, so that a test can compare addresses and see that a block gets its own copy of
// the default.
const char16_t kDefaultPath[] = u"C:\\def";
// Each row gives the property name, an optional registry value name, the format, default, minimum,
// maximum, flags and field offset. Count is stored as "CountValue", defaults to 5 and accepts 1 to
// 10. A text default is passed as a pointer cast to an integer. No row count is passed to the
// functions, so the row with the null name must stay last.
const RESUTIL_PROPERTY_ITEM kTable[] = {
    {u"Name", nullptr, CLUSPROP_FORMAT_SZ, 0, 0, 0, RESUTIL_PROPITEM_REQUIRED, offsetof(Block, name)},
    {u"Count", u"CountValue", CLUSPROP_FORMAT_DWORD, 5, 1, 10, 0, offsetof(Block, count)},
    {u"Path", nullptr, CLUSPROP_FORMAT_EXPAND_SZ, reinterpret_cast<DWORD_PTR>(kDefaultPath), 0, 0, 0,
     offsetof(Block, path)},
    {u"Fixed", nullptr, CLUSPROP_FORMAT_DWORD, 0, 0, 0, RESUTIL_PROPITEM_READ_ONLY, offsetof(Block, fixed)},
    {nullptr, nullptr, 0, 0, 0, 0, 0, 0},
};

// Includes the terminator, which counts in the stored length: "ab" becomes six bytes, 61 00 62 00
// 00 00.
std::vector<uint8_t> wide(const char* s) {
  std::vector<uint8_t> b;
  for (; *s; ++s) b.insert(b.end(), {(uint8_t)*s, 0});
  b.insert(b.end(), {0, 0});
  return b;
}

// Builds a property list by chained calls; b holds the bytes. The caller writes the property count
// and the end marks itself and nothing checks them, which lets the tests build damaged lists too.
struct List {
  std::vector<uint8_t> b;
  List& u32(uint32_t v) {
    b.insert(b.end(), {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)});
    return *this;
  }
  // The length field holds the size without padding, and zeros then fill up to a multiple of four:
  // "Name" is recorded as 10 bytes and takes 12. Padding by the size of the whole list works
  // because every piece before it ends on such a boundary.
  List& part(uint32_t syntax, const std::vector<uint8_t>& d) {
    u32(syntax).u32((uint32_t)d.size());
    b.insert(b.end(), d.begin(), d.end());
    while (b.size() % 4) b.push_back(0);
    return *this;
  }
  List& name(const char* n) { return part(0x00040003, wide(n)); }
  List& text(const char* v) { return part(0x00010003, wide(v)); }
  List& number(uint32_t v) { return u32(0x00010002).u32(4).u32(v); }
  // Closes the values of one property, not the list; the list's end follows from its leading
  // count.
  List& end() { return u32(0); }
};

class PropertyTest : public ClusterTest {
 protected:
  // Opens the key from which all property tests read and to which they write. It starts without
  // values, so each test sets just those it needs.
  void SetUp() override {
    ClusterTest::SetUp();
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Cluster\\Resources\\R\\Parameters", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key_, nullptr),
              0);
  }
  void TearDown() override {
    RegCloseKey(key_);
    ClusterTest::TearDown();
  }
  // The stored size includes the terminator: "ab" is written as (2 + 1) * 2 = 6 bytes.
  void setText(const char16_t* n, const char16_t* v, DWORD type = REG_SZ) {
    RegSetValueExW(key_, n, 0, type, reinterpret_cast<const BYTE*>(v),
                   (DWORD)((std::char_traits<char16_t>::length(v) + 1) * 2));
  }
  void setNumber(const char16_t* n, DWORD v) {
    RegSetValueExW(key_, n, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
  }
  HKEY key_ = nullptr;
};

TEST_F(PropertyTest, GetAllListsEveryRowWithDefaultsForMissingValues) {
  // Only Name is stored. The other three rows must come from kTable: 5, "C:\def" and 0, with the
  // path in the expandable syntax of its row.
  setText(u"Name", u"ab");
  std::vector<uint8_t> want = List()
                                  .u32(4)
                                  .name("Name").text("ab").end()
                                  .name("Count").number(5).end()
                                  .name("Path").part(0x00010004, wide("C:\\def")).end()
                                  .name("Fixed").number(0).end()
                                  .b;
  // The first words, by hand: four properties, then "Name" (10 bytes, padded to 12).
  const uint8_t head[] = {4, 0, 0, 0, 3, 0, 4, 0, 10, 0, 0, 0, 'N', 0, 'a', 0, 'm', 0, 'e', 0, 0, 0, 0, 0};
  // The expected list comes from the List helper, so its start is compared with bytes written by
  // hand. Otherwise a mistake in the helper could go unnoticed.
  ASSERT_GE(want.size(), sizeof head);
  EXPECT_EQ(memcmp(want.data(), head, sizeof head), 0);
  std::vector<uint8_t> out(want.size());
  DWORD returned = 0, required = 0;
  ASSERT_EQ(ResUtilGetAllProperties(key_, kTable, out.data(), (DWORD)out.size(), &returned, &required), 0u);
  EXPECT_EQ(returned, want.size());
  EXPECT_EQ(out, want);
  // One byte too few yields no partial result: returned is 0 and required gives the full size.
  EXPECT_EQ(ResUtilGetAllProperties(key_, kTable, out.data(), (DWORD)out.size() - 1, &returned, &required), 234u);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(required, want.size());
  // The value name of a row with a key name.
  setNumber(u"CountValue", 9);
  // The buffer still fits, because 9 takes the same four bytes as the default 5. The property is
  // still listed as "Count", though the value is stored under "CountValue".
  ASSERT_EQ(ResUtilGetAllProperties(key_, kTable, out.data(), (DWORD)out.size(), &returned, &required), 0u);
  std::vector<uint8_t> nine = List().name("Count").number(9).b;
  EXPECT_NE(std::search(out.begin(), out.end(), nine.begin(), nine.end()), out.end());
}

TEST_F(PropertyTest, ReadingIntoABlock) {
  // Zeroed so that the string fields start as null, since reading into a block replaces the
  // strings it already holds.
  Block b{};
  LPWSTR failing = nullptr;
  // Required and missing.
  EXPECT_EQ(ResUtilGetPropertiesToParameterBlock(key_, kTable, reinterpret_cast<LPBYTE>(&b), TRUE, &failing), 2u);
  ASSERT_NE(failing, nullptr);
  EXPECT_EQ(narrow(failing), "Name");
  // Not checked: the defaults.
  failing = nullptr;
  ASSERT_EQ(ResUtilGetPropertiesToParameterBlock(key_, kTable, reinterpret_cast<LPBYTE>(&b), FALSE, &failing), 0u);
  // Name has no default in its row, so without the check for required values the field is simply
  // null.
  EXPECT_EQ(b.name, nullptr);
  EXPECT_EQ(b.count, 5u);
  ASSERT_NE(b.path, nullptr);
  EXPECT_EQ(narrow(b.path), "C:\\def");
  // The block needs its own copy of the default, as it will later free its strings.
  EXPECT_NE(b.path, kDefaultPath);
  // Values replace what the block held.
  setText(u"Name", u"first");
  setNumber(u"CountValue", 3);
  setText(u"Path", u"%X%", REG_EXPAND_SZ);
  ASSERT_EQ(ResUtilGetPropertiesToParameterBlock(key_, kTable, reinterpret_cast<LPBYTE>(&b), TRUE, &failing), 0u);
  EXPECT_EQ(narrow(b.name), "first");
  EXPECT_EQ(b.count, 3u);
  // The text is kept as stored; the variable between the percent signs isn't expanded.
  EXPECT_EQ(narrow(b.path), "%X%");
  // A value of the wrong type.
  setText(u"CountValue", u"3");
  EXPECT_EQ(ResUtilGetPropertiesToParameterBlock(key_, kTable, reinterpret_cast<LPBYTE>(&b), TRUE, &failing), 87u);
  // The failing property is reported by its property name, not by the registry value name
  // "CountValue".
  EXPECT_EQ(narrow(failing), "Count");
  // With null as the second argument there is no other block to spare, so every string is freed.
  // The pointers are cleared too.
  ResUtilFreeParameterBlock(reinterpret_cast<LPBYTE>(&b), nullptr, kTable);
  EXPECT_EQ(b.name, nullptr);
  EXPECT_EQ(b.path, nullptr);
}

TEST_F(PropertyTest, DupAndFreeKeepTheBlockInUse) {
  Block live{};
  setText(u"Name", u"live");
  ASSERT_EQ(ResUtilGetPropertiesToParameterBlock(key_, kTable, reinterpret_cast<LPBYTE>(&live), TRUE, nullptr), 0u);
  Block copy{};
  ASSERT_EQ(ResUtilDupParameterBlock(reinterpret_cast<LPBYTE>(&copy), reinterpret_cast<const BYTE*>(&live), kTable),
            0u);
  // The copy must have strings of its own, or freeing one block would leave the other with a
  // dangling pointer.
  EXPECT_NE(copy.name, live.name);
  EXPECT_EQ(narrow(copy.name), "live");
  EXPECT_EQ(copy.count, live.count);
  // A block sharing a string with the live one frees only its own.
  LPWSTR own = copy.name;
  // The copy now borrows the live string, while own holds the only pointer to the one it had.
  copy.name = live.name;
  // A string whose pointer equals the one in the live block is skipped. The copy's path has an
  // address of its own and is freed.
  ResUtilFreeParameterBlock(reinterpret_cast<LPBYTE>(&copy), reinterpret_cast<const BYTE*>(&live), kTable);
  EXPECT_EQ(narrow(live.name), "live");
  // Puts the copy's own string back so that the next call can free it.
  copy.name = own;
  ResUtilFreeParameterBlock(reinterpret_cast<LPBYTE>(&copy), nullptr, kTable);
  ResUtilFreeParameterBlock(reinterpret_cast<LPBYTE>(&live), nullptr, kTable);
}

TEST_F(PropertyTest, VerifyChecksEveryPropertyBeforeStoringAny) {
  // One list and the expected answer. In these rows 87 is the answer to a readable list with a
  // property that is refused, and 13 to bytes that can't be read as a list. allowUnknown lifts
  // only the refusal of unknown names; a read-only property is refused even with it.
  struct Case {
    const char* name;
    std::vector<uint8_t> list;
    BOOL allowUnknown;
    DWORD result;
  } cases[] = {
      {"text and number", List().u32(2).name("name").text("n2").end().name("COUNT").number(10).end().b, FALSE, 0},
      {"expandable text for a text", List().u32(1).name("Name").part(0x00010004, wide("e")).end().b, FALSE, 0},
      {"unknown refused", List().u32(1).name("Other").number(1).end().b, FALSE, 87},
      {"unknown allowed", List().u32(1).name("Other").number(1).end().b, TRUE, 0},
      {"read-only", List().u32(1).name("Fixed").number(1).end().b, TRUE, 87},
      {"below the minimum", List().u32(1).name("Count").number(0).end().b, TRUE, 87},
      {"above the maximum", List().u32(1).name("Count").number(11).end().b, TRUE, 87},
      {"text for a number", List().u32(1).name("Count").text("1").end().b, TRUE, 87},
      {"number of four bytes only", List().u32(1).name("Count").u32(0x00010002).u32(2).u32(1).end().b, TRUE, 13},
      {"second bad, first not stored",
       List().u32(2).name("Name").text("zz").end().name("Count").number(99).end().b, TRUE, 87},
      {"count beyond the data", List().u32(3).name("Name").text("zz").end().b, TRUE, 13},
      {"name not a name", List().u32(1).text("Name").text("zz").end().b, TRUE, 13},
      {"odd text length", List().u32(1).name("Name").u32(0x00010003).u32(3).u32(0x41).end().b, TRUE, 13},
      {"unknown syntax", List().u32(1).name("Name").u32(0x00090003).u32(4).u32(0).end().b, TRUE, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Block b{};
    // A marker that none of the lists contains, so a value stored in spite of an error would show.
    b.count = 7;
    DWORD rc = ResUtilVerifyPropertyTable(kTable, nullptr, c.allowUnknown, c.list.data(), (DWORD)c.list.size(),
                                          reinterpret_cast<LPBYTE>(&b));
    EXPECT_EQ(rc, c.result);
    // A refused list must leave the whole block alone. In the two-property row "zz" is valid for
    // Name, but 99 exceeds Count's maximum of 10, so name has to stay null.
    if (rc != 0) {
      EXPECT_EQ(b.name, nullptr);
      EXPECT_EQ(b.count, 7u);
    }
    ResUtilFreeParameterBlock(reinterpret_cast<LPBYTE>(&b), nullptr, kTable);
  }
  // Property names match without regard to case, so "name" and "COUNT" fill the fields of Name and
  // Count. The number 10 is the maximum itself and still allowed.
  auto ok = List().u32(2).name("name").text("n2").end().name("COUNT").number(10).end().b;
  Block b{};
  ASSERT_EQ(ResUtilVerifyPropertyTable(kTable, nullptr, FALSE, ok.data(), (DWORD)ok.size(), reinterpret_cast<LPBYTE>(&b)),
            0u);
  EXPECT_EQ(narrow(b.name), "n2");
  EXPECT_EQ(b.count, 10u);
  ResUtilFreeParameterBlock(reinterpret_cast<LPBYTE>(&b), nullptr, kTable);
  EXPECT_EQ(ResUtilVerifyPropertyTable(kTable, nullptr, FALSE, nullptr, 8, nullptr), 13u);
  // Three bytes can't even hold the four-byte property count at the start.
  EXPECT_EQ(ResUtilVerifyPropertyTable(kTable, nullptr, FALSE, ok.data(), 3, nullptr), 13u);
}

TEST_F(PropertyTest, SetWritesTheListedRowsFromTheBlock) {
  Block live{};
  setText(u"Name", u"old");
  ASSERT_EQ(ResUtilGetPropertiesToParameterBlock(key_, kTable, reinterpret_cast<LPBYTE>(&live), TRUE, nullptr), 0u);
  // Path is given as plain text although its row is expandable, and Zz has no row at all.
  auto list = List().u32(3).name("Count").number(4).end().name("Path").text("D:\\p").end().name("Zz").number(1).end().b;
  Block params{};
  // The update works on a copy. Verify puts the listed values into params, and only the set call
  // then writes them to the registry and into live. A refused list would thus leave live as it
  // was.
  ASSERT_EQ(ResUtilDupParameterBlock(reinterpret_cast<LPBYTE>(&params), reinterpret_cast<const BYTE*>(&live), kTable),
            0u);
  ASSERT_EQ(ResUtilVerifyPropertyTable(kTable, nullptr, TRUE, list.data(), (DWORD)list.size(),
                                       reinterpret_cast<LPBYTE>(&params)),
            0u);
  ASSERT_EQ(ResUtilSetPropertyParameterBlock(key_, kTable, nullptr, reinterpret_cast<const BYTE*>(&params), list.data(),
                                             (DWORD)list.size(), reinterpret_cast<LPBYTE>(&live)),
            0u);
  // live is passed so that a string it shares with params after the update isn't freed; live.path
  // and live.name are read just below.
  ResUtilFreeParameterBlock(reinterpret_cast<LPBYTE>(&params), reinterpret_cast<const BYTE*>(&live), kTable);
  EXPECT_EQ(live.count, 4u);
  EXPECT_EQ(narrow(live.path), "D:\\p");
  EXPECT_EQ(narrow(live.name), "old");
  BYTE data[64];
  DWORD type = 0, cb = sizeof data;
  ASSERT_EQ(RegQueryValueExA(key_, "CountValue", nullptr, &type, data, &cb), 0);
  EXPECT_EQ(type, (DWORD)REG_DWORD);
  EXPECT_EQ(std::vector<uint8_t>(data, data + cb), (std::vector<uint8_t>{4, 0, 0, 0}));
  // The query replaces cb with the size it found, 4 for the number. Without the reset the ten
  // bytes of "D:\p" would not fit.
  cb = sizeof data;
  ASSERT_EQ(RegQueryValueExW(key_, u"Path", nullptr, &type, data, &cb), 0);
  // The type comes from the table row, not from the plain text syntax in the list.
  EXPECT_EQ(type, (DWORD)REG_EXPAND_SZ);
  EXPECT_EQ(std::vector<uint8_t>(data, data + cb), wide("D:\\p"));
  // Unknown names are not written; an unlisted row keeps its value.
  EXPECT_EQ(RegQueryValueExA(key_, "Zz", nullptr, &type, nullptr, &cb), ERROR_FILE_NOT_FOUND);
  cb = sizeof data;
  ASSERT_EQ(RegQueryValueExW(key_, u"Name", nullptr, &type, data, &cb), 0);
  // Name wasn't in the list, so the value written at the start is still there.
  EXPECT_EQ(std::vector<uint8_t>(data, data + cb), wide("old"));
  ResUtilFreeParameterBlock(reinterpret_cast<LPBYTE>(&live), nullptr, kTable);
}

// --------------------------------------------------------------- services --

class ClusterServiceTest : public ClusterTest {
 protected:
  // Registers a test program as the service "Probe" and opens it again as "probe", which also
  // shows that service names ignore case. The handle from the creation is closed, and s_ serves
  // the tests.
  void SetUp() override {
    ClusterTest::SetUp();
    m_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m_, nullptr);
    SC_HANDLE c = CreateServiceA(m_, "Probe", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, ORVA_TEST_SVCPROG, nullptr, nullptr,
                                 nullptr, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    CloseServiceHandle(c);
    s_ = OpenServiceW(m_, u"probe", SERVICE_ALL_ACCESS);
    ASSERT_NE(s_, nullptr);
  }
  void TearDown() override {
    // TearDown runs even if an ASSERT in SetUp failed, so either handle may still be null. The
    // service is stopped first so that its program doesn't outlive the test; stopping one that
    // isn't running does no harm.
    if (s_) {
      ResUtilStopService(s_);
      CloseServiceHandle(s_);
    }
    if (m_) CloseServiceHandle(m_);
    ClusterTest::TearDown();
  }
  SC_HANDLE m_ = nullptr, s_ = nullptr;
};

TEST_F(ClusterServiceTest, VerifyAndStop) {
  EXPECT_EQ(ResUtilVerifyService(nullptr), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_EQ(ResUtilStopService(nullptr), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_EQ(ResUtilVerifyService(s_), (DWORD)ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(ResUtilStopService(s_), 0u);  // not running: nothing to stop
  // A service still start pending is waited for.
  LPCWSTR args[] = {u"slow", u"-k", u"K\u00e9y"};
  ASSERT_TRUE(StartServiceW(s_, 3, args)) << GetLastError();
  // StartServiceW can return while the service is still starting, so success here means the call
  // waited until it was running.
  EXPECT_EQ(ResUtilVerifyService(s_), 0u);
  // The arguments come back as single bytes: the wide character 0x00E9 arrives as the byte 0xE9.
  EXPECT_EQ(hostServiceStartArgs("Probe"), (std::vector<std::string>{"slow", "-k", "K\xe9y"}));
  // A start refused because it runs keeps the running start's arguments.
  LPCWSTR again[] = {u"other"};
  EXPECT_FALSE(StartServiceW(s_, 1, again));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_ALREADY_RUNNING);
  // Still the three arguments of the first start; the refused one passed a single argument.
  EXPECT_EQ(hostServiceStartArgs("Probe").size(), 3u);
  // The service is running at this point, so the code can come only from the injected fault.
  hostFaultSet("ResUtilVerifyService", 1359, 1);
  EXPECT_EQ(ResUtilVerifyService(s_), 1359u);
  EXPECT_EQ(ResUtilStopService(s_), 0u);
  // The state is read right after the call with no wait, so ResUtilStopService must itself wait
  // until the service has stopped.
  EXPECT_EQ(hostServiceStatus("Probe").state, (unsigned)SERVICE_STOPPED);
  EXPECT_EQ(ResUtilVerifyService(s_), (DWORD)ERROR_SERVICE_NOT_ACTIVE);
}

}  // namespace
