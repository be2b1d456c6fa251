// medikor's interface: the initialisation record, the status block, sessions
// and the media pools.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#include "rsmfixture.h"
#include "win/winbase.h"

using namespace rsmtest;

namespace {

// Exercises the interface against a simulated storage manager and reads the effects back from its
// objects, open sessions and call log. The layout tests pin byte offsets and exported names, and
// one test runs a separate probe program to see the state before initialisation. The remaining
// fixtures derive from RsmTest and work with its session, library and media type. Failures are
// provoked by arming a fault on a named manager call, after which both the return code and the
// status block are compared.
TEST(RsmLayout, RecordsSitWhereTheServerPutsThem) {
  EXPECT_EQ(sizeof(rsmInitRecord), 464u);
  EXPECT_EQ(offsetof(rsmInitRecord, version), 0u);
  EXPECT_EQ(offsetof(rsmInitRecord, poolRoot), 4u);
  EXPECT_EQ(offsetof(rsmInitRecord, applicationName), 133u);
  EXPECT_EQ(offsetof(rsmInitRecord, instanceName), 198u);
  EXPECT_EQ(offsetof(rsmInitRecord, operatorMessage), 456u);
  EXPECT_EQ(sizeof(rsmStatus), 40u);
  EXPECT_EQ(offsetof(rsmStatus, apiResult), 32u);
  EXPECT_EQ(offsetof(rsmStatus, location), 36u);
  EXPECT_EQ(offsetof(rsmMediaRecord, poolId), 8u);
  EXPECT_EQ(offsetof(rsmMediaRecord, logicalMediaId), 24u);
  EXPECT_EQ(offsetof(rsmMediaRecord, physicalMediaId), 40u);
  EXPECT_EQ(offsetof(rsmMediaRecord, partitionId), 56u);
  EXPECT_EQ(offsetof(rsmMediaRecord, driveId), 72u);
  EXPECT_EQ(offsetof(rsmMediaRecord, deviceName), 88u);
  EXPECT_EQ(offsetof(rsmMediaRecord, unused), 152u);
  EXPECT_EQ(offsetof(rsmMediaRecord, volumeName), 156u);
}

TEST(RsmLayout, EveryEntryIsExportedByName) {
  // RTLD_NOW resolves every symbol at load time, so a missing reference fails here with dlerror's
  // text and not at some later call.
  void* lib = dlopen(MEDIKOR_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name :
       {"rsmSysInitialize", "rsmLibInitialize", "rsmTerminate", "rsmBuildMediaPool", "rsmDestroyMediaPool",
        "rsmAllocateFromScratch", "rsmGetSpecificVolser", "rsmDelete", "rsmDeleteById", "rsmMountMedia",
        "rsmDismount", "rsmDismountAllDrives", "rsmEjectMedia", "rsmGetPData", "rsmQueryMedia", "rsmUpdateRsmDB",
        "DllMain"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  // Internal steps are not exports.
  EXPECT_EQ(dlsym(lib, "rsmCheckInit"), nullptr);
  // The handle was only needed for the name lookups.
  dlclose(lib);
}

// Before the first rsmSysInitialize (a process of its own): every export
// that checks answers 132, "Interface DLL not initialized", location 999.
class RsmUninitialised : public orva::test::HostTest {};

// The initialised flag lives as long as the process, and fork alone would copy the parent's memory
// with it. Only exec gives a fresh image in which rsmSysInitialize has not run.
TEST_F(RsmUninitialised, EveryCheckedExportRefuses) {
  std::string out = host_ + "/probe.txt";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(MEDIKOR_PROBE, MEDIKOR_PROBE, out.c_str(), (char*)nullptr);
    // Reached only if exec fails. _exit keeps the child from running the parent's exit handlers,
    // and 127 makes the wait below fail the test.
    _exit(127);
  }
  ASSERT_EQ(orva::test::waitChildWithin(pid, 30000), 0);
  std::string hex;
  // Two hex digits for each byte, so the 40-byte block becomes 80 characters. The unsigned type
  // keeps bytes from 0x80 up, such as 132, from being sign-extended.
  for (unsigned char c : statusBytes("Interface DLL not initialized", 132, 999)) {
    char b[3];
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  std::string expected;
  // The probe has to call the entries in this order, since its output is compared as one text.
  // rsmTerminate is absent because it does no initialisation check.
  for (const char* name : {"rsmLibInitialize", "rsmBuildMediaPool", "rsmDestroyMediaPool", "rsmAllocateFromScratch",
                           "rsmGetSpecificVolser", "rsmDelete", "rsmDeleteById", "rsmMountMedia", "rsmDismount",
                           "rsmDismountAllDrives", "rsmEjectMedia", "rsmGetPData", "rsmQueryMedia", "rsmUpdateRsmDB"})
    expected += std::string(name) + " 132 " + hex + "\n";
  EXPECT_EQ(orva::test::readFile(out), expected);
  // Nothing reached the manager.
  EXPECT_TRUE(hostRsmObjects(NTMS_MEDIA_POOL).empty());
}

class RsmInit : public RsmTest {};

// The last eight bytes are two little-endian numbers: 0x84 is 132, and 0xE6 0x03 is 0x03E6, or
// 998.
TEST_F(RsmInit, WrongVersionIsRefusedWithTheTextCutTo32Bytes) {
  // "rsmInitialize DLL version mismatch" is 34 characters: the block holds
  // its first 32 with no terminator, then 132 and 998.
  const unsigned char expected[40] = {'r', 's', 'm', 'I', 'n', 'i', 't', 'i', 'a', 'l', 'i', 'z', 'e', ' ',
                                      'D', 'L', 'L', ' ', 'v', 'e', 'r', 's', 'i', 'o', 'n', ' ', 'm', 'i',
                                      's', 'm', 'a', 't', 0x84, 0, 0, 0, 0xE6, 0x03, 0, 0};
  // The last value is a 1 with its bytes reversed, which must not pass for version 1.
  for (uint32_t version : {0u, 2u, 0x01000000u}) {
    SCOPED_TRACE(version);
    // Names unlike those in force, so a record copied in spite of its version would show in the
    // session name below.
    rsmInitRecord r = initRecord("Other", "Other", "Other");
    r.version = version;
    rsmStatus st;
    // Filled with a pattern no result contains, so a byte the call fails to write shows up in the
    // comparison.
    memset(&st, 0xCC, sizeof st);
    EXPECT_EQ(rsmSysInitialize(&r, &st), 132);
    EXPECT_EQ(memcmp(&st, expected, 40), 0) << describe(st);
  }
  // The record in force stays the earlier one.
  rsmStatus st;
  HANDLE h = nullptr;
  NTMS_GUID pool{};
  // The result is not checked, as no pool has been built yet; only the name the session was opened
  // under matters.
  rsmLibInitialize(&h, &pool, "Lib1", &st);
  session_ = h;
  ASSERT_EQ(hostRsmSessions().size(), 1u);
  EXPECT_EQ(hostRsmSessions()[0], "QVTServer_SERVER1");
}

// Both derived names must follow the new record: the session name App2_Inst2 and the pool root
// Top2\Inst2.
TEST_F(RsmInit, SuccessNamesTheStepAndALaterCallReplacesTheNames) {
  rsmInitRecord r = initRecord("Top2", "App2", "Inst2");
  rsmStatus st;
  memset(&st, 0xCC, sizeof st);
  EXPECT_EQ(rsmSysInitialize(&r, &st), 0);
  EXPECT_STATUS(st, "rsmInitialize", 0, 222);
  HANDLE h = nullptr;
  NTMS_GUID pool{};
  // The session opens, but nothing has been built below the new root, hence 147.
  EXPECT_EQ(rsmLibInitialize(&h, &pool, "Lib1", &st), 147);
  session_ = h;
  ASSERT_EQ(hostRsmSessions().size(), 1u);
  EXPECT_EQ(hostRsmSessions()[0], "App2_Inst2");
  EXPECT_EQ(rsmBuildMediaPool(h, "Lib1", "LTO Ultrium", &st), 0) << describe(st);
  NTMS_GUID id;
  EXPECT_TRUE(hostRsmFindPool("Top2\\Inst2\\Lib1", &id));
  // The build must not touch the root of the earlier record.
  EXPECT_FALSE(hostRsmFindPool("QVTPools", &id));
}

// The fields lie back to back: applicationName starts at 133 and fills 65 bytes up to instanceName
// at 198. A read past its end would therefore run into the letters i.
TEST_F(RsmInit, FieldsWithoutTerminatorsAreReadWithinTheirRoom) {
  rsmInitRecord r = initRecord();
  memset(r.applicationName, 'a', sizeof r.applicationName);  // 65 letters, no terminator
  memset(r.instanceName, 'i', sizeof r.instanceName);        // 257 letters, no terminator
  // instanceName ends at offset 455 and operatorMessage starts at 456. Filling the byte between
  // them removes a zero that could stop an overrun unnoticed.
  r.alignment = 'X';
  rsmStatus st;
  ASSERT_EQ(rsmSysInitialize(&r, &st), 0);
  HANDLE h = nullptr;
  NTMS_GUID pool{};
  rsmLibInitialize(&h, &pool, "Lib1", &st);
  session_ = h;
  ASSERT_EQ(hostRsmSessions().size(), 1u);
  // 65 letters, the underscore and 257 letters make 323 characters, so nothing may be cut either.
  EXPECT_EQ(hostRsmSessions()[0], std::string(65, 'a') + "_" + std::string(257, 'i'));
}

// Errors 21, 1222 and 2250 mean the manager is not ready and give 130; the others give 132. The
// manager's own code stays in the status block in both cases.
TEST_F(RsmInit, SessionOpenFailuresAreReadinessOrOther) {
  struct Case {
    DWORD err;
    int rc;
  } cases[] = {{21, 130}, {1222, 130}, {2250, 130}, {5, 132}, {8, 132}, {1722, 132}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    hostFaultSet("OpenNtmsSessionA", c.err, 1);
    rsmStatus st;
    // A made-up value that must survive the call, since the caller's handle is written only after
    // a successful open.
    HANDLE h = reinterpret_cast<HANDLE>(0x1234);
    NTMS_GUID pool{};
    EXPECT_EQ(rsmLibInitialize(&h, &pool, "Lib1", &st), c.rc);
    EXPECT_STATUS(st, "OpenNtmsSession", c.err, 21);
    EXPECT_EQ(h, reinterpret_cast<HANDLE>(0x1234));
    EXPECT_TRUE(hostRsmSessions().empty());
  }
  // A stopped manager answers "not ready" by itself.
  hostRsmSetRunning(false);
  rsmStatus st;
  HANDLE h = nullptr;
  NTMS_GUID pool{};
  EXPECT_EQ(rsmLibInitialize(&h, &pool, "Lib1", &st), 130);
  // The two equal numbers are unrelated: the first is the manager's error, the second the location
  // of the open step.
  EXPECT_STATUS(st, "OpenNtmsSession", 21, 21);
}

TEST_F(RsmInit, UnbuiltPoolGives147AndLeavesTheSessionToTheCaller) {
  rsmStatus st;
  HANDLE h = nullptr;
  NTMS_GUID pool{};
  EXPECT_EQ(rsmLibInitialize(&h, &pool, "Lib1", &st), 147);
  // 4312 is ERROR_OBJECT_NOT_FOUND, the one lookup error that becomes 147.
  EXPECT_STATUS(st, "CreateNtmsMediaPool", 4312, 22);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(hostRsmSessions().size(), 1u);
  EXPECT_EQ(rsmTerminate(h), 0);
  EXPECT_TRUE(hostRsmSessions().empty());
  // rsmTerminate hands the manager's code through unchanged, so a second close shows the plain
  // Windows error.
  EXPECT_EQ(rsmTerminate(h), (int)ERROR_INVALID_HANDLE);
  // Any other failure of the open is 132, the session still open.
  hostFaultSet("CreateNtmsMediaPoolA", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(rsmLibInitialize(&h, &pool, "Lib1", &st), 132);
  // The failed call still delivered a new session, which is kept here in place of the one closed
  // above.
  session_ = h;
  EXPECT_STATUS(st, "CreateNtmsMediaPool", 5, 22);
  EXPECT_EQ(hostRsmSessions().size(), 1u);
}

TEST_F(RsmInit, BuiltPoolIsOpenedIntoTheCallersId) {
  open();
  EXPECT_EQ(pool_, pool("QVTPools\\SERVER1\\Lib1"));
  // Action 1 is the open-existing request, and no media type is passed: initialising must look the
  // pool up and never create it.
  EXPECT_TRUE(std::find(hostRsmCallLog().begin(), hostRsmCallLog().end(),
                        "CreateNtmsMediaPoolA name=QVTPools\\SERVER1\\Lib1 mediaType=none action=1") !=
              hostRsmCallLog().end());
}

// Starts each test with an open session but no library pool, so that the build itself is what
// creates it.
class RsmBuild : public RsmTest {
 protected:
  void SetUp() override {
    RsmTest::SetUp();
    open(false);
  }
  int build(const char* mediaType = "LTO Ultrium", const char* library = "Lib1") {
    // Wipes what the previous build left, so a matching status can only come from this call.
    memset(&st_, 0xCC, sizeof st_);
    return rsmBuildMediaPool(session_, library, mediaType, &st_);
  }
  rsmStatus st_;
};

// The type is asked for in odd capitals on purpose: the search ignores case, while the import pool
// must carry the manager's spelling.
TEST_F(RsmBuild, MakesTheFivePoolsAndNamesTheLibraryPoolsCreation) {
  // Drops the calls made during set-up, so that the list compared below holds just the build's
  // own.
  hostRsmClearCallLog();
  ASSERT_EQ(build("lto ULTRIUM"), 0) << describe(st_);
  // Location 11 is the library pool's creation, although the import pools and the description come
  // after it: those steps write the status only when they fail.
  EXPECT_STATUS(st_, "CreateNtmsMediaPool", 0, 11);
  NTMS_GUID top = pool("QVTPools"), root = pool("QVTPools\\SERVER1"), lib = pool("QVTPools\\SERVER1\\Lib1"),
            imp = pool("QVTPools\\SERVER1\\Import"), impType = pool("QVTPools\\SERVER1\\Import\\LTO Ultrium");
  EXPECT_TRUE(zeroId(info(top).Info.MediaPool.MediaType));
  EXPECT_TRUE(zeroId(info(root).Info.MediaPool.MediaType));
  EXPECT_TRUE(zeroId(info(imp).Info.MediaPool.MediaType));
  EXPECT_EQ(info(impType).Info.MediaPool.MediaType, mediaType_);
  NTMS_OBJECTINFORMATIONA l = info(lib);
  EXPECT_EQ(l.Info.MediaPool.MediaType, mediaType_);
  EXPECT_STREQ(l.szDescription, "QVTServer created media pool for library Lib1");
  EXPECT_EQ(l.Info.MediaPool.AllocationPolicy, 1u);
  EXPECT_EQ(l.Info.MediaPool.DeallocationPolicy, 1u);
  // Root pools as new pools, the others opened or created.
  std::vector<std::string> creates;
  // rfind with position 0 matches only at the start of the line, so it works as a prefix test.
  for (const auto& line : hostRsmCallLog())
    if (line.rfind("CreateNtmsMediaPoolA", 0) == 0) creates.push_back(line);
  std::string mt = hexOf(mediaType_);
  // The order matters as much as the content, as each parent comes before its children. Action 2
  // asks for a new pool, 3 opens the pool or creates it.
  EXPECT_EQ(creates, (std::vector<std::string>{
                         "CreateNtmsMediaPoolA name=QVTPools mediaType=none action=2",
                         "CreateNtmsMediaPoolA name=QVTPools\\SERVER1 mediaType=none action=2",
                         "CreateNtmsMediaPoolA name=QVTPools\\SERVER1\\Lib1 mediaType=" + mt + " action=3",
                         "CreateNtmsMediaPoolA name=QVTPools\\SERVER1\\Import mediaType=none action=3",
                         "CreateNtmsMediaPoolA name=QVTPools\\SERVER1\\Import\\LTO Ultrium mediaType=" + mt +
                             " action=3"}));
}

// The second run gets "already exists" for the two root pools and opens the other three, so the
// count stays at five.
TEST_F(RsmBuild, RunTwiceAcceptsWhatExists) {
  ASSERT_EQ(build(), 0) << describe(st_);
  size_t pools = hostRsmObjects(NTMS_MEDIA_POOL).size();
  ASSERT_EQ(build(), 0) << describe(st_);
  EXPECT_STATUS(st_, "CreateNtmsMediaPool", 0, 11);
  EXPECT_EQ(hostRsmObjects(NTMS_MEDIA_POOL).size(), pools);
  EXPECT_EQ(pools, 5u);
}

TEST_F(RsmBuild, MediaTypeOfferedOnlyByALibraryNotReadyIsNotFound) {
  NTMS_GUID dlt = hostRsmAddMediaType("DLT");
  hostRsmAddLibrary("Down", NTMS_LIBRARYTYPE_ONLINE, NTMS_NOT_READY, {dlt});
  // The type exists, but its only library is not ready. The search ends with location 107, before
  // the library pool is made.
  EXPECT_EQ(build("DLT"), 147);
  EXPECT_STATUS(st_, "item not found", 0, 107);
  NTMS_GUID id;
  EXPECT_FALSE(hostRsmFindPool("QVTPools\\SERVER1\\Lib1", &id));
  // A ready library listed later with the type is taken.
  NTMS_GUID up = hostRsmAddLibrary("Up", NTMS_LIBRARYTYPE_ONLINE, NTMS_READY, {mediaType_, dlt});
  (void)up;
  EXPECT_EQ(build("DLT"), 0) << describe(st_);
  EXPECT_EQ(info(pool("QVTPools\\SERVER1\\Lib1")).Info.MediaPool.MediaType, dlt);
  EXPECT_EQ(info(pool("QVTPools\\SERVER1\\Import\\DLT")).Info.MediaPool.MediaType, dlt);
}

// An empty listing has its own location, 105, which tells it apart from 107, where libraries exist
// but none fits.
TEST_F(RsmBuild, NoLibraryAtAll) {
  ASSERT_TRUE(hostRsmRemove(library_));
  hostRsmRemove(drive_);
  hostRsmRemove(slot_);
  EXPECT_EQ(build(), 147);
  EXPECT_STATUS(st_, "item not found", 0, 105);
}

// Eleven more libraries and the fixture's own make 12, which exceeds the first buffer of 10. The
// second listing asks for the 12 needed and two to spare, so 14.
TEST_F(RsmBuild, MoreLibrariesThanTheFirstBufferAreListedAgainWithRoomToSpare) {
  for (int i = 0; i < 11; ++i)
    hostRsmAddLibrary(("Extra" + std::to_string(i)).c_str(), NTMS_LIBRARYTYPE_ONLINE, NTMS_READY, {});
  hostRsmClearCallLog();
  EXPECT_EQ(build(), 0) << describe(st_);
  std::vector<std::string> enums;
  for (const auto& line : hostRsmCallLog())
    if (line.rfind("EnumerateNtmsObject type=9", 0) == 0) enums.push_back(line);
  EXPECT_EQ(enums, (std::vector<std::string>{"EnumerateNtmsObject type=9 container=none count=10",
                                             "EnumerateNtmsObject type=9 container=none count=14"}));
}

// Here the failed call reports no needed size, so count is still 10 and the retry asks for 12.
TEST_F(RsmBuild, ObjectNotFoundOnTheFirstListingAlsoRetries) {
  hostFaultSet("EnumerateNtmsObject", ERROR_OBJECT_NOT_FOUND, 1);
  hostRsmClearCallLog();
  EXPECT_EQ(build(), 0) << describe(st_);
  EXPECT_EQ(countPrefix(hostRsmCallLog(), "EnumerateNtmsObject type=9 container=none count=12"), 1);
}

// Each failing step: the faults (call, error, calls that pass first),
// whether a real short first listing is wanted, the result and the status.
TEST_F(RsmBuild, EachStepFailsWithItsLocation) {
  struct Fault {
    const char* call;
    DWORD err;
    // Picks out one of several calls to the same function. GetNtmsObjectInformationA reads the
    // library with 0 skipped, the media type with 1 and the new pool with 2, which gives locations
    // 8, 10 and 12.
    int skip;
  };
  struct Case {
    std::vector<Fault> faults;
    // Decides which listing the second EnumerateNtmsObject is: with too many libraries it is the
    // repeated library listing, location 7, otherwise the media types, location 9.
    bool manyLibraries;
    int rc;
    const char* text;
    // api is the manager's code for most steps, but the interface's own for the root and import
    // pools: error 5 appears as 132 at 500 and 201, and as 5 at 11.
    uint32_t api, location;
  } cases[] = {
      {{{"CreateNtmsMediaPoolA", 8, 0}}, false, 131, "CreateNtmsMediaPool", 131, 500},
      {{{"CreateNtmsMediaPoolA", 5, 0}}, false, 132, "CreateNtmsMediaPool", 132, 500},
      {{{"CreateNtmsMediaPoolA", 8, 1}}, false, 131, "CreateNtmsMediaPool", 131, 501},
      {{{"CreateNtmsMediaPoolA", 5, 1}}, false, 132, "CreateNtmsMediaPool", 132, 501},
      {{{"LocalAlloc", 8, 0}}, false, 131, "LocalAlloc", 0, 61},
      {{{"EnumerateNtmsObject", 5, 0}}, false, 132, "EnumerateNtmsObject", 5, 6},
      {{{"EnumerateNtmsObject", 122, 0}, {"LocalAlloc", 8, 1}}, false, 131, "LocalAlloc", 122, 62},
      {{{"EnumerateNtmsObject", 4312, 0}, {"LocalAlloc", 8, 1}}, false, 131, "LocalAlloc", 147, 62},
      {{{"EnumerateNtmsObject", 5, 1}}, true, 132, "EnumerateNtmsObject", 5, 7},
      {{{"GetNtmsObjectInformationA", 5, 0}}, false, 132, "GetNtmsObjectInformation", 5, 8},
      {{{"LocalAlloc", 8, 1}}, false, 131, "LocalAlloc", 0, 63},
      {{{"EnumerateNtmsObject", 87, 1}}, false, 132, "EnumerateNtmsObject", 87, 9},
      {{{"GetNtmsObjectInformationA", 5, 1}}, false, 132, "GetNtmsObjectInformation", 5, 10},
      {{{"CreateNtmsMediaPoolA", 5, 2}}, false, 132, "CreateNtmsMediaPool", 5, 11},
      {{{"CreateNtmsMediaPoolA", 5, 3}}, false, 132, "CreateNtmsMediaPool", 132, 201},
      {{{"CreateNtmsMediaPoolA", 8, 4}}, false, 132, "CreateNtmsMediaPool", 132, 202},
      {{{"GetNtmsObjectInformationA", 5, 2}}, false, 132, "GetNtmsObjectInformation", 5, 12},
      {{{"SetNtmsObjectInformationA", 1460, 0}}, false, 132, "SetNtmsObjectInformation", 1460, 13},
  };
  std::vector<NTMS_GUID> extra;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.location));
    hostFaultClear();
    // Back to the fixture's single library, as the skip counts of the other rows assume one
    // library listing.
    for (const NTMS_GUID& l : extra) hostRsmRemove(l);
    extra.clear();
    if (c.manyLibraries)
      for (int i = 0; i < 11; ++i)
        extra.push_back(hostRsmAddLibrary(("Many" + std::to_string(i)).c_str(), NTMS_LIBRARYTYPE_ONLINE, NTMS_READY, {}));
    // One row may arm two faults: the first listing fails so that a second buffer is asked for,
    // and that allocation fails in turn.
    for (const Fault& f : c.faults) hostFaultSetAfter(f.call, f.err, f.skip, 1);
    EXPECT_EQ(build(), c.rc);
    EXPECT_STATUS(st_, c.text, c.api, c.location);
    // A fault still waiting would mean the build never reached the step the row is about.
    for (const Fault& f : c.faults) EXPECT_FALSE(hostFaultPending(f.call)) << f.call;
  }
}

// 64 letters, the 32 characters of " created media pool for library " and 60 letters make 156. The
// field keeps 126, so 30 letters of the library's name remain.
TEST_F(RsmBuild, LongDescriptionIsCutToItsField) {
  rsmInitRecord r = initRecord("QVTPools", std::string(64, 'A').c_str(), "SERVER1");
  rsmStatus st;
  ASSERT_EQ(rsmSysInitialize(&r, &st), 0);
  std::string libName(60, 'L');
  hostRsmAddLibrary(libName.c_str(), NTMS_LIBRARYTYPE_ONLINE, NTMS_READY, {mediaType_});
  ASSERT_EQ(build("LTO Ultrium", libName.c_str()), 0) << describe(st_);
  std::string full = std::string(64, 'A') + " created media pool for library " + libName;
  EXPECT_EQ(std::string(info(pool(("QVTPools\\SERVER1\\" + libName).c_str())).szDescription), full.substr(0, 126));
}

// Only the library's own pool goes; the import branch beside it has to survive.
TEST_F(RsmBuild, DestroyOpensAndDeletesTheLibraryPool) {
  ASSERT_EQ(build(), 0);
  EXPECT_EQ(rsmDestroyMediaPool(session_, "Lib1", &st_), 0);
  EXPECT_STATUS(st_, "DeleteNtmsMediaPool", 0, 17);
  NTMS_GUID id;
  EXPECT_FALSE(hostRsmFindPool("QVTPools\\SERVER1\\Lib1", &id));
  EXPECT_TRUE(hostRsmFindPool("QVTPools\\SERVER1\\Import", &id));
  // Gone: the open fails.
  EXPECT_EQ(rsmDestroyMediaPool(session_, "Lib1", &st_), 132);
  // The second attempt already fails at the lookup, location 16, with the manager's 4312. Unlike
  // rsmLibInitialize, this call turns that into 132 and not 147.
  EXPECT_STATUS(st_, "CreateNtmsMediaPool", 4312, 16);
}

// 183 is ERROR_ALREADY_EXISTS. When the lookup gives it, the call returns at once, so the pool is
// still there for the second half of the test.
TEST_F(RsmBuild, DestroyHandsBack183AndReportsARefusedDeletion) {
  ASSERT_EQ(build(), 0);
  hostFaultSet("CreateNtmsMediaPoolA", ERROR_ALREADY_EXISTS, 1);
  EXPECT_EQ(rsmDestroyMediaPool(session_, "Lib1", &st_), 183);
  EXPECT_STATUS(st_, "CreateNtmsMediaPool", 183, 16);
  // A pool that holds a medium is refused by the manager: its code is kept.
  medium(pool("QVTPools\\SERVER1\\Lib1"), "VOL001");
  EXPECT_EQ(rsmDestroyMediaPool(session_, "Lib1", &st_), 132);
  EXPECT_STATUS(st_, "DeleteNtmsMediaPool", ERROR_DIR_NOT_EMPTY, 17);
  NTMS_GUID id;
  // The refused deletion must leave the pool in place.
  EXPECT_TRUE(hostRsmFindPool("QVTPools\\SERVER1\\Lib1", &id));
}

}  // namespace
