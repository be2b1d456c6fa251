// medikor's media operations against the simulated removable-storage manager.
#include <algorithm>
#include "rsmfixture.h"
#include "win/winbase.h"

using namespace rsmtest;

namespace {

// Runs medikor's calls against a simulated manager and checks the return code together with the
// status block, whose text, API error and location number tell which step finished or failed.
// Setup opens the library, adds a scratch pool and looks up the import pool, so a test can place a
// medium in the pool where a search should find it. Failures come either from armed faults, which
// make a chosen occurrence of a call fail, or from the simulated manager's own state. The host's
// call log then shows which manager calls were made and with what arguments. The operator-request
// tests derive from this fixture and add a recording callback.
class RsmMedia : public RsmTest {
 protected:
  void SetUp() override {
    RsmTest::SetUp();
    open();
    scratch_ = hostRsmAddPool("Free", NTMS_POOLTYPE_SCRATCH, &mediaType_);
    import_ = pool("QVTPools\\SERVER1\\Import\\LTO Ultrium");
    // The 0xCC fill makes an unwritten status recognisable: the success cases of rsmGetPData and
    // rsmUpdateRsmDB compare all 40 bytes with it.
    memset(&st_, 0xCC, sizeof st_);
    // Clears the log last, so that the calls made by the setup itself don't count in a test.
    hostRsmClearCallLog();
  }
  // Everything but session, pool and volume name starts as zero, so an identifier that is non-zero
  // afterwards was filled in by the call under test. A name too long for the field is cut and
  // still terminated.
  rsmMediaRecord record(const char* volume = "") {
    rsmMediaRecord r;
    memset(&r, 0, sizeof r);
    r.session = session_;
    r.poolId = pool_;
    snprintf(r.volumeName, sizeof r.volumeName, "%s", volume);
    return r;
  }
  // A medium of the library pool with the label, allocated: its record.
  rsmMediaRecord allocated(const char* volume, const std::string& labelType = "QVT Standard Label") {
    medium(pool_, volume, labelType);
    rsmMediaRecord r = record(volume);
    rsmStatus st;
    EXPECT_EQ(rsmGetSpecificVolser(&r, 0, &st), 0) << describe(st);
    // The search succeeds on a medium already in the pool without allocating it, which leaves the
    // logical identifier zero. The partition identifier it did fill in is then used to allocate
    // exactly that medium. Without this step, tests that mount or delete by identifier would have
    // nothing to work with.
    if (zeroId(r.logicalMediaId)) {
      EXPECT_EQ(AllocateNtmsMedia(session_, &pool_, &r.partitionId, &r.logicalMediaId, 4, 0, nullptr), 0u);
    }
    return r;
  }
  // Compares whole lines, so the expected text must give every argument. Tests that care only
  // about the start of a line use countPrefix instead.
  bool logHas(const std::string& line) {
    auto l = hostRsmCallLog();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // Each tuple is call, error and skip: skip calls pass, then one fails. {"LocalAlloc", 8, 1} lets
  // the first LocalAlloc succeed and fails the second with 8. Earlier faults are dropped first, so
  // one that was not reached in the previous case can't fire in this one.
  void armFaults(const std::vector<std::tuple<const char*, DWORD, int>>& faults) {
    hostFaultClear();
    for (const auto& [call, err, skip] : faults) hostFaultSetAfter(call, err, skip, 1);
  }
  NTMS_GUID scratch_{}, import_{};
  rsmStatus st_;
};

// ---- allocation from scratch ----

TEST_F(RsmMedia, AllocateFromScratchTakesAScratchMediumIntoThePool) {
  std::vector<NTMS_GUID> parts;
  NTMS_GUID pm = medium(scratch_, "", "", &parts);
  rsmMediaRecord r = record();
  ASSERT_EQ(rsmAllocateFromScratch(&r, 5000, &st_), 0) << describe(st_);
  // The last step is the partition's query, whose location is the record's size word.
  EXPECT_STATUS(st_, "GetNtmsObjectInformation", 0, 896);
  EXPECT_FALSE(zeroId(r.logicalMediaId));
  EXPECT_EQ(r.physicalMediaId, pm);
  EXPECT_EQ(r.partitionId, parts[0]);
  EXPECT_EQ(info(pm).Info.PhysicalMedia.MediaPool, pool_);
  EXPECT_EQ(info(parts[0]).Info.Partition.LogicalMedia, r.logicalMediaId);
  // The pool's medium is the manager's choice here, hence no partition in the call; the search by
  // volume name passes options=4 and a partition instead.
  EXPECT_TRUE(logHas("AllocateNtmsMedia options=1 timeout=5000 partition=none"));
  EXPECT_EQ(r.session, session_);
  EXPECT_EQ(r.poolId, pool_);
}

TEST_F(RsmMedia, AllocateFromScratchMapsTheManagersRefusal) {
  struct Case {
    // The first column is the manager's error and the second the expected return code. Errors
    // outside the first four rows share the general code 30. 4300 is among them here, although the
    // allocation that ends the import search turns it into 3.
    DWORD err;
    int rc;
  } cases[] = {{1460, 2}, {4308, 3}, {4319, 3}, {8, 20}, {4300, 30}, {5, 30}, {4312, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    hostFaultSet("AllocateNtmsMedia", c.err, 1);
    rsmMediaRecord r = record();
    EXPECT_EQ(rsmAllocateFromScratch(&r, 0, &st_), c.rc);
    EXPECT_STATUS(st_, "AllocateNtmsMedia", c.err, 1);
  }
  // No medium at all: the manager's own answers.
  rsmMediaRecord r = record();
  // The scratch pool is empty, and the timeout decides the answer: with 0 the manager refuses at
  // once with 4308, giving 3; with 100 it ends in 1460, giving 2.
  EXPECT_EQ(rsmAllocateFromScratch(&r, 0, &st_), 3);
  EXPECT_STATUS(st_, "AllocateNtmsMedia", 4308, 1);
  EXPECT_EQ(rsmAllocateFromScratch(&r, 100, &st_), 2);
  EXPECT_STATUS(st_, "AllocateNtmsMedia", 1460, 1);
}

TEST_F(RsmMedia, AllocateFromScratchGivesTheMediumBackAfterALaterFailure) {
  std::vector<NTMS_GUID> parts;
  NTMS_GUID pm = medium(scratch_, "", "", &parts);
  struct Case {
    const char* call;
    // The skip separates two queries made through the same function: 0 fails the first one,
    // reported at location 2, and 1 lets that pass and fails the partition's query, reported at
    // 896.
    int skip;
    int rc;
    const char* text;
    uint32_t api, location;
  } cases[] = {
      {"GetNtmsObjectInformationA", 0, 4, "GetNtmsObjectInformation", 5, 2},
      {"LocalAlloc", 0, 20, "LocalAlloc", 0, 60},
      {"EnumerateNtmsObject", 0, 4, "EnumerateNtmsObject", 5, 3},
      {"GetNtmsObjectInformationA", 1, 4, "GetNtmsObjectInformation", 5, 896},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.location));
    // Picks the error by the call's first letter: LocalAlloc fails with 8, the manager's calls
    // with 5. The status shows that 5 as its API error, but 0 for LocalAlloc.
    armFaults({{c.call, c.call[0] == 'L' ? 8u : 5u, c.skip}});
    hostRsmClearCallLog();
    rsmMediaRecord r = record();
    EXPECT_EQ(rsmAllocateFromScratch(&r, 0, &st_), c.rc);
    EXPECT_STATUS(st_, c.text, c.api, c.location);
    // One deallocation must undo the one allocation. The next case depends on it too, since all
    // four take the same single scratch medium.
    EXPECT_EQ(countPrefix(hostRsmCallLog(), "DeallocateNtmsMedia options=0"), 1);
    EXPECT_TRUE(hostRsmObjects(NTMS_LOGICAL_MEDIA).empty());
    EXPECT_EQ(info(parts[0]).Info.Partition.State, (DWORD)NTMS_PARTSTATE_AVAILABLE);
    // Returned to scratch by the pool's policy.
    EXPECT_EQ(info(pm).Info.PhysicalMedia.MediaPool, scratch_);
  }
}

// ---- the volume searches ----

TEST_F(RsmMedia, SpecificVolserAlreadyInThePoolAllocatesNothing) {
  rsmMediaRecord a = allocated("VOL001");
  // The helper has itself allocated the medium, so the log must be emptied before counting
  // allocations.
  hostRsmClearCallLog();
  // The lower-case name must find VOL001: volume names are compared without regard to case.
  rsmMediaRecord r = record("vol001");
  ASSERT_EQ(rsmGetSpecificVolser(&r, 0, &st_), 0) << describe(st_);
  EXPECT_STATUS(st_, "GetNtmsObjectInformation", 0, 39);
  EXPECT_EQ(r.logicalMediaId, a.logicalMediaId);
  EXPECT_EQ(r.physicalMediaId, a.physicalMediaId);
  EXPECT_EQ(r.partitionId, a.partitionId);
  EXPECT_EQ(countPrefix(hostRsmCallLog(), "AllocateNtmsMedia"), 0);
  EXPECT_EQ(countPrefix(hostRsmCallLog(), "MoveToNtmsMediaPool"), 0);
}

TEST_F(RsmMedia, SpecificVolserInTheImportPoolIsMovedAndAllocated) {
  // A medium with another label, so the search has to compare names rather than take the first one
  // in the import pool.
  medium(import_, "OTHER1");
  std::vector<NTMS_GUID> parts;
  NTMS_GUID pm = medium(import_, "VOL002", "QVT Standard Label", &parts);
  rsmMediaRecord r = record("VOL002");
  ASSERT_EQ(rsmGetSpecificVolser(&r, 777, &st_), 0) << describe(st_);
  EXPECT_STATUS(st_, "AllocateNtmsMedia", 0, 319);
  EXPECT_EQ(r.physicalMediaId, pm);
  EXPECT_EQ(r.partitionId, parts[0]);
  EXPECT_EQ(info(pm).Info.PhysicalMedia.MediaPool, pool_);
  EXPECT_EQ(info(parts[0]).Info.Partition.LogicalMedia, r.logicalMediaId);
  EXPECT_FALSE(zeroId(r.logicalMediaId));
  // The allocation names the partition that was found, so the manager can't hand out a different
  // medium of the pool. The caller's timeout is passed through unchanged.
  EXPECT_TRUE(logHas("AllocateNtmsMedia options=4 timeout=777 partition=" + hexOf(parts[0])));
}

TEST_F(RsmMedia, SpecificVolserNotFoundAnywhere) {
  rsmMediaRecord r = record("NOPE");
  // An empty import sub-pool: 3, the block naming the sub-pool's query.
  EXPECT_EQ(rsmGetSpecificVolser(&r, 0, &st_), 3);
  EXPECT_STATUS(st_, "GetNtmsObjectInformation", 0, 312);
  // The import pool now holds a medium, so the search gets past its query at 312 and fails on the
  // name comparison at 317. The steps below take the pool tree apart from the bottom up, and the
  // location falls accordingly: 317, 313, 307.
  medium(import_, "OTHER1");
  EXPECT_EQ(rsmGetSpecificVolser(&r, 0, &st_), 3);
  EXPECT_STATUS(st_, "item not found", 0, 317);
  // No import sub-pool of the media type.
  NTMS_GUID dlt = hostRsmAddMediaType("DLT");
  NTMS_GUID imp = pool("QVTPools\\SERVER1\\Import");
  // Keeps Import from being empty while its only sub-pool belongs to another media type, so the
  // sub-pools are really compared by type before the search gives up at 313.
  NTMS_GUID dltPool = hostRsmAddPool("QVTPools\\SERVER1\\Import\\DLT", NTMS_POOLTYPE_APPLICATION, &dlt);
  ASSERT_FALSE(zeroId(dltPool));
  for (const NTMS_GUID& m : hostRsmObjects(NTMS_PHYSICAL_MEDIA)) hostRsmRemove(m);
  hostRsmRemove(import_);
  EXPECT_EQ(rsmGetSpecificVolser(&r, 0, &st_), 3);
  EXPECT_STATUS(st_, "item not found", 0, 313);
  // No "Import" pool beside the library's pool.
  hostRsmRemove(dltPool);
  hostRsmRemove(imp);
  EXPECT_EQ(rsmGetSpecificVolser(&r, 0, &st_), 3);
  EXPECT_STATUS(st_, "item not found", 0, 307);
}

// Calls in order with an empty library pool: LocalAlloc (volume search),
// EnumerateNtmsObject (37), then the import search: query 300, LocalAlloc
// 301, listing 302, queries 306 (the library pool, "Import"), LocalAlloc
// 308, listing 309, query 312, LocalAlloc 314, listing 315, query 316,
// move 318, allocation 319.
TEST_F(RsmMedia, ImportSearchStepsFailWithTheirLocations) {
  struct Case {
    // The skip counts calls from the start of rsmGetSpecificVolser, the volume search included.
    // For EnumerateNtmsObject, 0 is the listing at 37, 1 that at 302, 2 that at 309 and 3 that at
    // 315. The library pool is empty, so the volume search makes no query and skip 0 of
    // GetNtmsObjectInformationA is already the one at 300.
    std::vector<std::tuple<const char*, DWORD, int>> faults;
    // Fifty extra pools make the first listing of pools too small, so it is repeated at 304. That
    // moves the count by one: skip 2 of EnumerateNtmsObject then hits 304 instead of 309.
    bool manyPools;
    // An error 122 from a listing of pools leads to a larger buffer, and if that buffer can't be
    // had the status keeps the 122, as at 303 and 310. The media listing at 315 is not repeated,
    // so there 122 is reported as it is, with code 4.
    int rc;
    const char* text;
    uint32_t api, location;
  } cases[] = {
      {{{"GetNtmsObjectInformationA", 5, 0}}, false, 30, "GetNtmsObjectInformation", 5, 300},
      {{{"LocalAlloc", 8, 1}}, false, 20, "LocalAlloc", 0, 301},
      {{{"EnumerateNtmsObject", 8, 1}}, false, 20, "EnumerateNtmsObject", 8, 302},
      {{{"EnumerateNtmsObject", 5, 1}}, false, 21, "EnumerateNtmsObject", 5, 302},
      {{{"EnumerateNtmsObject", 122, 1}, {"LocalAlloc", 8, 2}}, false, 20, "LocalAlloc", 122, 303},
      {{{"EnumerateNtmsObject", 5, 2}}, true, 21, "EnumerateNtmsObject", 5, 304},
      {{{"EnumerateNtmsObject", 8, 2}}, true, 20, "EnumerateNtmsObject", 8, 304},
      {{{"GetNtmsObjectInformationA", 5, 1}}, false, 21, "GetNtmsObjectInformation", 5, 306},
      {{{"GetNtmsObjectInformationA", 5, 2}}, false, 21, "GetNtmsObjectInformation", 5, 306},
      {{{"LocalAlloc", 8, 2}}, false, 20, "LocalAlloc", 0, 308},
      {{{"EnumerateNtmsObject", 5, 2}}, false, 21, "EnumerateNtmsObject", 5, 309},
      {{{"EnumerateNtmsObject", 8, 2}}, false, 20, "EnumerateNtmsObject", 8, 309},
      {{{"EnumerateNtmsObject", 122, 2}, {"LocalAlloc", 8, 3}}, false, 20, "LocalAlloc", 122, 310},
      {{{"GetNtmsObjectInformationA", 5, 3}}, false, 21, "GetNtmsObjectInformation", 5, 312},
      {{{"LocalAlloc", 8, 3}}, false, 20, "LocalAlloc", 0, 314},
      {{{"EnumerateNtmsObject", 8, 3}}, false, 20, "EnumerateNtmsObject", 8, 315},
      {{{"EnumerateNtmsObject", 122, 3}}, false, 4, "EnumerateNtmsObject", 122, 315},
      {{{"GetNtmsObjectInformationA", 5, 4}}, false, 4, "GetNtmsObjectInformation", 5, 316},
      {{{"MoveToNtmsMediaPool", 1460, 0}}, false, 2, "MoveToNtmsMediaPool", 1460, 318},
      {{{"MoveToNtmsMediaPool", 4300, 0}}, false, 3, "MoveToNtmsMediaPool", 4300, 318},
      {{{"MoveToNtmsMediaPool", 4308, 0}}, false, 3, "MoveToNtmsMediaPool", 4308, 318},
      {{{"MoveToNtmsMediaPool", 4319, 0}}, false, 3, "MoveToNtmsMediaPool", 4319, 318},
      {{{"MoveToNtmsMediaPool", 8, 0}}, false, 20, "MoveToNtmsMediaPool", 8, 318},
      {{{"MoveToNtmsMediaPool", 4312, 0}}, false, 4, "MoveToNtmsMediaPool", 4312, 318},
      {{{"AllocateNtmsMedia", 1460, 0}}, false, 2, "AllocateNtmsMedia", 1460, 319},
      {{{"AllocateNtmsMedia", 4300, 0}}, false, 3, "AllocateNtmsMedia", 4300, 319},
      {{{"AllocateNtmsMedia", 4308, 0}}, false, 3, "AllocateNtmsMedia", 4308, 319},
      {{{"AllocateNtmsMedia", 4319, 0}}, false, 3, "AllocateNtmsMedia", 4319, 319},
      {{{"AllocateNtmsMedia", 8, 0}}, false, 20, "AllocateNtmsMedia", 8, 319},
      {{{"AllocateNtmsMedia", 5, 0}}, false, 4, "AllocateNtmsMedia", 5, 319},
  };
  std::vector<NTMS_GUID> parts;
  NTMS_GUID pm = medium(import_, "VOL002", "QVT Standard Label", &parts);
  std::vector<NTMS_GUID> extra;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.location) + " " + std::to_string(c.api));
    // Must come before the calls that reset the medium, or a fault left over from the previous
    // case could fail them.
    hostFaultClear();
    // Start each case from the medium in the import pool, unallocated.
    for (const NTMS_GUID& l : hostRsmObjects(NTMS_LOGICAL_MEDIA)) ASSERT_EQ(DeallocateNtmsMedia(session_, &l, 0), 0u);
    // A case that fails at 319 has already moved the medium into the library pool. Left there, the
    // volume search would find it at once and the import steps would not run.
    ASSERT_EQ(MoveToNtmsMediaPool(session_, &pm, &import_), 0u);
    for (const NTMS_GUID& p : extra) hostRsmRemove(p);
    extra.clear();
    if (c.manyPools)
      for (int i = 0; i < 50; ++i)
        extra.push_back(hostRsmAddPool(("QVTPools\\SERVER1\\P" + std::to_string(i)).c_str(),
                                       NTMS_POOLTYPE_APPLICATION, nullptr));
    armFaults(c.faults);
    rsmMediaRecord r = record("VOL002");
    memset(&st_, 0xCC, sizeof st_);
    EXPECT_EQ(rsmGetSpecificVolser(&r, 0, &st_), c.rc);
    EXPECT_STATUS(st_, c.text, c.api, c.location);
    // A fault still pending means the search failed for some other reason before it reached the
    // intended call.
    for (const auto& f : c.faults) EXPECT_FALSE(hostFaultPending(std::get<0>(f))) << std::get<0>(f);
  }
}

TEST_F(RsmMedia, VolumeSearchFailures) {
  medium(pool_, "VOL001");
  // Delete, eject and query start with the same volume search, so one table holds for all three. A
  // failed first buffer gives 131; a failed listing or query gives 187, the same code as a volume
  // that isn't there.
  struct Case {
    const char* call;
    DWORD err;
    int skip;
    int rc;
    const char* text;
    uint32_t api, location;
  } cases[] = {
      {"LocalAlloc", 8, 0, 131, "LocalAlloc", 0, 70},
      {"EnumerateNtmsObject", 5, 0, 187, "EnumerateNtmsObject", 5, 37},
      {"EnumerateNtmsObject", 4312, 0, 187, "EnumerateNtmsObject", 4312, 37},
      {"GetNtmsObjectInformationA", 5, 0, 187, "GetNtmsObjectInformation", 5, 39},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    for (auto* op : {"delete", "eject", "query"}) {
      SCOPED_TRACE(op);
      hostFaultClear();
      hostFaultSetAfter(c.call, c.err, c.skip, 1);
      // The operations take a non-const pointer, so they get a copy and the fixture's pool
      // identifier can't change between rounds.
      NTMS_GUID p = pool_;
      uint32_t online = 9;
      int rc = op[0] == 'd'   ? rsmDelete("VOL001", session_, &p, &st_)
               : op[0] == 'e' ? rsmEjectMedia("VOL001", session_, &p, &st_)
                              : rsmQueryMedia("VOL001", session_, &p, &online, &st_);
      EXPECT_EQ(rc, c.rc);
      EXPECT_STATUS(st_, c.text, c.api, c.location);
    }
  }
  hostFaultClear();
  NTMS_GUID p = pool_;
  // Here the search itself ran without error, so the API error is 0 and only the text and location
  // 103 set this apart from the failures above, which also give 187.
  EXPECT_EQ(rsmDelete("VOL999", session_, &p, &st_), 187);
  EXPECT_STATUS(st_, "item not found", 0, 103);
}

TEST_F(RsmMedia, VolumeSearchListsAgainWhenThePoolHoldsMoreThanAHundred) {
  // V0 to V100 are 101 media, one more than the first buffer of 100 can hold. V100 is the last one
  // added.
  for (int i = 0; i < 101; ++i) medium(pool_, "V" + std::to_string(i));
  hostRsmClearCallLog();
  uint32_t online = 9;
  NTMS_GUID p = pool_;
  ASSERT_EQ(rsmQueryMedia("V100", session_, &p, &online, &st_), 0) << describe(st_);
  EXPECT_EQ(online, 1u);
  std::string c = hexOf(pool_);
  EXPECT_TRUE(logHas("EnumerateNtmsObject type=14 container=" + c + " count=100"));
  // The second listing has room for 105, four more than the 101 media in the pool.
  EXPECT_TRUE(logHas("EnumerateNtmsObject type=14 container=" + c + " count=105"));
  // The second buffer failing ends the search as "not found".
  armFaults({{"LocalAlloc", 8, 1}});
  // Differs from the first buffer, whose failure gives 131 at location 70. The API error is the
  // 122 of the listing that proved too small, not the 8 of the allocation.
  EXPECT_EQ(rsmQueryMedia("V100", session_, &p, &online, &st_), 187);
  EXPECT_STATUS(st_, "LocalAlloc", 122, 71);
  hostFaultClear();
  armFaults({{"EnumerateNtmsObject", 5, 1}});
  EXPECT_EQ(rsmQueryMedia("V100", session_, &p, &online, &st_), 187);
  EXPECT_STATUS(st_, "EnumerateNtmsObject", 5, 38);
}

// ---- release ----

TEST_F(RsmMedia, DeleteByVolumeNameDeallocates) {
  rsmMediaRecord a = allocated("VOL001");
  NTMS_GUID p = pool_;
  ASSERT_EQ(rsmDelete("VOL001", session_, &p, &st_), 0);
  EXPECT_STATUS(st_, "DeallocateNtmsMedia", 0, 14);
  NTMS_OBJECTINFORMATIONA i;
  // The logical medium must be gone from the manager altogether, not just be marked as free.
  EXPECT_FALSE(hostRsmObject(a.logicalMediaId, &i));
  EXPECT_TRUE(logHas("DeallocateNtmsMedia options=0"));
  struct Case {
    DWORD err;
    int rc;
  } cases[] = {{8, 131}, {5, 132}, {170, 132}};
  allocated("VOL003");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // The fault is good for one call, so a second try would succeed and return 0. The 132 for
    // error 170 therefore shows that deleting by name doesn't retry a busy medium, unlike
    // rsmDeleteById.
    hostFaultSet("DeallocateNtmsMedia", c.err, 1);
    EXPECT_EQ(rsmDelete("VOL003", session_, &p, &st_), c.rc);
    EXPECT_STATUS(st_, "DeallocateNtmsMedia", c.err, 14);
  }
}

TEST_F(RsmMedia, DeleteByIdRetriesABusyMediumFiveTimes) {
  rsmMediaRecord a = allocated("VOL001");
  // Speeds up the host's clock so the retry waits don't hold up the test. GetTickCount64 is read
  // on the same clock, so the bounds below stay in its milliseconds.
  hostSetTimeScale(100);
  // A count of -1 keeps the fault armed for every call until it is cleared.
  hostFaultSet("DeallocateNtmsMedia", ERROR_BUSY, -1);
  hostRsmClearCallLog();
  ULONGLONG t0 = GetTickCount64();
  EXPECT_EQ(rsmDeleteById(&a.logicalMediaId, session_, &st_), 156);
  ULONGLONG waited = GetTickCount64() - t0;
  EXPECT_STATUS(st_, "DeallocateNtmsMedia", 170, 15);
  EXPECT_EQ(countPrefix(hostRsmCallLog(), "DeallocateNtmsMedia options=0"), 5);
  // Five waits of 1,500 ms on the host's clock.
  EXPECT_GE(waited, 7500u);
  EXPECT_LT(waited, 7500u + 60000u);
  // Busy twice, then released.
  hostFaultClear();
  hostFaultSet("DeallocateNtmsMedia", ERROR_BUSY, 2);
  hostRsmClearCallLog();
  EXPECT_EQ(rsmDeleteById(&a.logicalMediaId, session_, &st_), 0);
  EXPECT_STATUS(st_, "DeallocateNtmsMedia", 0, 15);
  // Two busy answers and the release that succeeds make three calls; there is no further try after
  // a success.
  EXPECT_EQ(countPrefix(hostRsmCallLog(), "DeallocateNtmsMedia options=0"), 3);
  hostSetTimeScale(1);
}

TEST_F(RsmMedia, DeleteByIdOfAMountedMediumStaysBusy) {
  rsmMediaRecord a = allocated("VOL001");
  ASSERT_EQ(rsmMountMedia(&a, 0, 0, &st_), 0) << describe(st_);
  hostSetTimeScale(100);
  // No fault is armed here. The manager itself refuses to release a mounted medium, and the
  // retries end with the same 156.
  EXPECT_EQ(rsmDeleteById(&a.logicalMediaId, session_, &st_), 156);
  EXPECT_STATUS(st_, "DeallocateNtmsMedia", 170, 15);
  hostSetTimeScale(1);
  // Only the busy error is retried. The medium is still mounted, so a second try after one of
  // these one-shot faults would meet the real busy state and end in 156 rather than 131 or 132.
  struct Case {
    DWORD err;
    int rc;
  } cases[] = {{8, 131}, {4312, 132}, {5, 132}};
  for (const Case& c : cases) {
    hostFaultSet("DeallocateNtmsMedia", c.err, 1);
    EXPECT_EQ(rsmDeleteById(&a.logicalMediaId, session_, &st_), c.rc);
    EXPECT_STATUS(st_, "DeallocateNtmsMedia", c.err, 15);
  }
}

// ---- mounts ----

TEST_F(RsmMedia, MountCopiesTheDrivesDeviceName) {
  rsmMediaRecord a = allocated("VOL001");
  // Filling the field with 'x' shows that the device name is copied with its terminator; without
  // one the string comparison would run on into the filler.
  memset(a.deviceName, 'x', sizeof a.deviceName);
  // A marker that the mount must leave as it is.
  a.unused = 0xDEADBEEF;
  hostRsmClearCallLog();
  ASSERT_EQ(rsmMountMedia(&a, NTMS_MOUNT_READ | NTMS_MOUNT_WRITE, 900, &st_), 0) << describe(st_);
  EXPECT_STATUS(st_, "GetNtmsObjectInformation", 0, 40);
  EXPECT_EQ(a.driveId, drive_);
  EXPECT_STREQ(a.deviceName, "\\\\.\\Tape0");
  EXPECT_EQ(a.unused, 0xDEADBEEFu);
  EXPECT_TRUE(logHas("MountNtmsMedia count=1 options=3 priority=0 timeout=900"));
  EXPECT_EQ(info(drive_).Info.Drive.State, (DWORD)NTMS_DRIVESTATE_MOUNTED);

  ASSERT_EQ(rsmDismount(session_, &a.logicalMediaId, &st_), 0);
  EXPECT_STATUS(st_, "DismountNtmsMedia", 0, 18);
  EXPECT_EQ(info(drive_).Info.Drive.State, (DWORD)NTMS_DRIVESTATE_DISMOUNTED);
  EXPECT_TRUE(logHas("DismountNtmsMedia count=1 options=0"));
  // The medium is already dismounted by now. That doesn't matter, because the armed fault answers
  // in place of the manager.
  for (auto [err, rc] : {std::pair<DWORD, int>{8, 131}, {5, 132}}) {
    hostFaultSet("DismountNtmsMedia", err, 1);
    EXPECT_EQ(rsmDismount(session_, &a.logicalMediaId, &st_), rc);
    EXPECT_STATUS(st_, "DismountNtmsMedia", err, 18);
  }
}

TEST_F(RsmMedia, MountFailures) {
  rsmMediaRecord a = allocated("VOL001");
  // The mapping is the mount's own: 4300 gives 3, but 4308 and 4319 fall under the general code
  // 21, where an allocation turns both into 3.
  struct Case {
    DWORD err;
    int rc;
  } cases[] = {{8, 20}, {1460, 2}, {4300, 3}, {4319, 21}, {4308, 21}, {5, 21}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    hostFaultSet("MountNtmsMedia", c.err, 1);
    EXPECT_EQ(rsmMountMedia(&a, 0, 0, &st_), c.rc);
    EXPECT_STATUS(st_, "MountNtmsMedia", c.err, 23);
  }
  hostFaultClear();
  // Mounted, but the drive cannot be queried.
  armFaults({{"GetNtmsObjectInformationA", 4312, 0}});
  // The mount itself went through, so VOL001 stays in the only drive although the call returned 4.
  // The busy-drive check below relies on that.
  EXPECT_EQ(rsmMountMedia(&a, 0, 0, &st_), 4);
  EXPECT_STATUS(st_, "GetNtmsObjectInformation", 4312, 40);
  // The one drive taken by another medium: the manager's own answers.
  hostFaultClear();
  rsmMediaRecord b = allocated("VOL002");
  EXPECT_EQ(rsmMountMedia(&b, 0, 100, &st_), 2);
  EXPECT_STATUS(st_, "MountNtmsMedia", 1460, 23);
}

TEST_F(RsmMedia, DismountAllDrivesLeavesOtherLabelsMounted) {
  NTMS_GUID drive2 = hostRsmAddDrive(library_, "Drive 1", "\\\\.\\Tape1");
  NTMS_GUID drive3 = hostRsmAddDrive(library_, "Drive 2", "\\\\.\\Tape2");
  rsmMediaRecord ours = allocated("VOL001");
  rsmMediaRecord theirs = allocated("FOREIGN", "Another Label");
  // The label type is spelled in another case and must still count as the server's own.
  rsmMediaRecord loaded = allocated("VOL002", "qvt standard LABEL");
  ASSERT_EQ(rsmMountMedia(&ours, 0, 0, &st_), 0);
  ASSERT_EQ(rsmMountMedia(&theirs, 0, 0, &st_), 0);
  ASSERT_EQ(rsmMountMedia(&loaded, 0, 0, &st_), 0);
  // A deferred dismount leaves the medium in its drive, in state loaded rather than mounted.
  // rsmDismountAllDrives must clear such a drive as well.
  ASSERT_EQ(DismountNtmsMedia(session_, &loaded.logicalMediaId, 1, NTMS_DISMOUNT_DEFERRED), 0u);
  ASSERT_EQ(info(loaded.driveId).Info.Drive.State, (DWORD)NTMS_DRIVESTATE_LOADED);
  auto sessions = hostRsmSessions();
  hostRsmClearCallLog();
  memset(&st_, 0xCC, sizeof st_);
  ASSERT_EQ(rsmDismountAllDrives(&st_), 0) << describe(st_);
  EXPECT_STATUS(st_, "EnumerateNtmsObject", 0, 402);
  EXPECT_EQ(info(ours.driveId).Info.Drive.State, (DWORD)NTMS_DRIVESTATE_DISMOUNTED);
  EXPECT_EQ(info(loaded.driveId).Info.Drive.State, (DWORD)NTMS_DRIVESTATE_DISMOUNTED);
  EXPECT_EQ(info(theirs.driveId).Info.Drive.State, (DWORD)NTMS_DRIVESTATE_MOUNTED);
  // One dismount each for VOL001 and VOL002. The deferred one above came before the log was
  // cleared.
  EXPECT_EQ(countPrefix(hostRsmCallLog(), "DismountNtmsMedia count=1 options=0"), 2);
  EXPECT_TRUE(logHas("OpenNtmsSessionA application=QVTServer_SERVER1"));
  // The operation opens a session of its own, and the unchanged session state shows that it was
  // closed again.
  EXPECT_EQ(hostRsmSessions(), sessions);
  (void)drive2;
  (void)drive3;
}

TEST_F(RsmMedia, DismountAllDrivesFailures) {
  rsmMediaRecord ours = allocated("VOL001");
  ASSERT_EQ(rsmMountMedia(&ours, 0, 0, &st_), 0);
  auto sessions = hostRsmSessions();
  struct Case {
    std::vector<std::tuple<const char*, DWORD, int>> faults;
    // Codes depend on the step, not just the error: the first buffer gives 20 and records 20 as
    // its API error too, while the second gives 131 and keeps the error of the listing before it.
    // A dismount failing with 8 gives 132 here, though rsmDismount turns the same error into 131.
    int rc;
    const char* text;
    uint32_t api, location;
  } cases[] = {
      {{{"OpenNtmsSessionA", 1222, 0}}, 130, "OpenNtmsSession", 1222, 400},
      {{{"OpenNtmsSessionA", 21, 0}}, 130, "OpenNtmsSession", 21, 400},
      {{{"OpenNtmsSessionA", 5, 0}}, 132, "OpenNtmsSession", 5, 400},
      {{{"LocalAlloc", 8, 0}}, 20, "LocalAlloc", 20, 401},
      {{{"EnumerateNtmsObject", 5, 0}}, 132, "EnumerateNtmsObject", 5, 402},
      {{{"EnumerateNtmsObject", 122, 0}, {"LocalAlloc", 8, 1}}, 131, "LocalAlloc", 122, 404},
      {{{"EnumerateNtmsObject", 4312, 0}, {"LocalAlloc", 8, 1}}, 131, "LocalAlloc", 4312, 404},
      {{{"GetNtmsObjectInformationA", 5, 0}}, 132, "GetNtmsObjectInformation", 5, 406},
      {{{"GetNtmsObjectInformationA", 5, 1}}, 132, "GetNtmsObjectInformation", 5, 407},
      {{{"DismountNtmsMedia", 8, 0}}, 132, "DismountNtmsMedia", 8, 408},
  };
  // All cases share one mounted medium. None of them gets as far as a successful dismount, so it
  // is still in the drive for the next case and for the repeated listing below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    armFaults(c.faults);
    memset(&st_, 0xCC, sizeof st_);
    EXPECT_EQ(rsmDismountAllDrives(&st_), c.rc);
    EXPECT_STATUS(st_, c.text, c.api, c.location);
    // The session must be closed on the failing paths too.
    EXPECT_EQ(hostRsmSessions(), sessions);
  }
  // A "not found" listing is listed again.
  hostFaultClear();
  // The fault covers only the first listing, so the repeated one succeeds. Success is reported at
  // 405 instead of 402, which tells the two paths apart.
  armFaults({{"EnumerateNtmsObject", 4312, 0}});
  EXPECT_EQ(rsmDismountAllDrives(&st_), 0);
  EXPECT_STATUS(st_, "EnumerateNtmsObject", 0, 405);
  EXPECT_EQ(info(drive_).Info.Drive.State, (DWORD)NTMS_DRIVESTATE_DISMOUNTED);
  // No drive at all.
  hostFaultClear();
  hostRsmRemove(drive_);
  EXPECT_EQ(rsmDismountAllDrives(&st_), 147);
  EXPECT_STATUS(st_, "item not found", 0, 403);
}

// ---- the operator request ----

struct Seen {
  // The callback has no context argument, so what it was given is kept in a global for the test to
  // read.
  int calls = 0;
  std::string textOnEntry, volume, library;
  int number = 0;
  uint32_t slot = 0;
} gSeen;
// Used as a format string with volume, slot and library, in that order. A replacement must take
// %s, %u and %s in the same order.
const char* gReply = "Please remove %s from slot %u of %s";
bool gFill = false;

// Stands in for the server's operator callback: it records its arguments and writes the message
// into the caller's buffer of 260 bytes. An eject still returns 0 after it returned 77, so that
// value is not taken for an error.
int operatorMessage(char* text, int number, const char* volume, uint32_t slot, const char* library) {
  ++gSeen.calls;
  gSeen.textOnEntry = text;
  gSeen.number = number;
  gSeen.volume = volume;
  gSeen.slot = slot;
  gSeen.library = library;
  // Fills the whole buffer, leaving the caller to end the text itself.
  if (gFill)
    memset(text, 'M', 260);  // no terminator
  else
    snprintf(text, 260, gReply, volume, slot, library);
  return 77;
}

// Registers the callback by initialising a second time after the base setup has opened the
// library. The three globals outlive a test, so they are reset here; otherwise the counts and
// reply format of one test would carry over into the next.
class RsmEject : public RsmMedia {
 protected:
  void SetUp() override {
    RsmMedia::SetUp();
    gSeen = Seen();
    gFill = false;
    gReply = "Please remove %s from slot %u of %s";
    rsmInitRecord r = initRecord("QVTPools", "QVTServer", "SERVER1", &operatorMessage);
    rsmStatus st;
    ASSERT_EQ(rsmSysInitialize(&r, &st), 0);
    medium(pool_, "VOL001");
  }
  int eject(const char* volume = "VOL001") {
    NTMS_GUID p = pool_;
    return rsmEjectMedia(volume, session_, &p, &st_);
  }
};

TEST_F(RsmEject, AsksTheOperatorThroughTheWideForm) {
  ASSERT_EQ(eject("vol001"), 0) << describe(st_);
  EXPECT_EQ(gSeen.calls, 1);
  EXPECT_EQ(gSeen.textOnEntry, "");
  EXPECT_EQ(gSeen.number, 28553);
  // The operator is shown the name as the caller spelled it, not the label VOL001 that it matched.
  EXPECT_EQ(gSeen.volume, "vol001");
  EXPECT_EQ(gSeen.slot, 7u);
  EXPECT_EQ(gSeen.library, "Lib1");
  auto reqs = hostRsmOperatorRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].type, 5u);
  EXPECT_TRUE(reqs[0].wide);
  EXPECT_EQ(reqs[0].text, "Please remove vol001 from slot 7 of Lib1");
  EXPECT_TRUE(zeroId(reqs[0].arg1));
  EXPECT_TRUE(zeroId(reqs[0].arg2));
  EXPECT_TRUE(logHas("SubmitNtmsOperatorRequestW request=5"));
  EXPECT_FALSE(logHas("SubmitNtmsOperatorRequestA request=5"));
  // The block still names the volume search.
  EXPECT_STATUS(st_, "GetNtmsObjectInformation", 0, 39);
}

TEST_F(RsmEject, AnsiTextIsWidenedAndALongMessageIsCutAt259) {
  // The space after \xC4 is needed: a hex escape takes in every hex digit that follows. The byte
  // is one ANSI character, and the request reads back as its two-byte UTF-8 form, so the text
  // really went through a conversion to wide characters.
  gReply = "Entnehmen Sie \xC4 %s %u %s";
  ASSERT_EQ(eject(), 0);
  EXPECT_EQ(hostRsmOperatorRequests().back().text, "Entnehmen Sie \xC3\x84 VOL001 7 Lib1");
  gFill = true;
  // The callback wrote 260 bytes without a terminator. The last byte has to give way to one, which
  // leaves 259 letters.
  ASSERT_EQ(eject(), 0);
  EXPECT_EQ(hostRsmOperatorRequests().back().text, std::string(259, 'M'));
}

TEST_F(RsmEject, FallsBackToTheNarrowForm) {
  struct Case {
    // The text is more than a label: its first and fourth characters select the fault below. The
    // fourth is l, f, e and b in turn, and only "wide fails" starts with w, so rewording an entry
    // can silently turn its fault off.
    const char* what;
  } cases[] = {{"no library"}, {"no function"}, {"wide fails"}, {"no buffer"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hostFaultClear();
    // Runs for every case with true or false, so it also undoes the hiding done by the case
    // before.
    hostHideLibrary("ntmsapi.dll", c.what[3] == 'l');
    hostHideFunction("ntmsapi.dll", "SubmitNtmsOperatorRequestW", c.what[3] == 'f');
    if (c.what[0] == 'w') hostFaultSet("SubmitNtmsOperatorRequestW", 5, 1);
    // The buffer is the second local block after the search's.
    if (c.what[3] == 'b') hostFaultSetAfter("LocalAlloc", 8, 1, 1);
    hostRsmClearCallLog();
    // Requests add up over the cases, so the check is for exactly one more: the failed wide
    // attempt must not leave a request of its own.
    size_t before = hostRsmOperatorRequests().size();
    ASSERT_EQ(eject(), 0) << describe(st_);
    auto reqs = hostRsmOperatorRequests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_FALSE(reqs.back().wide);
    EXPECT_EQ(reqs.back().text, "Please remove VOL001 from slot 7 of Lib1");
    EXPECT_TRUE(logHas("SubmitNtmsOperatorRequestA request=5"));
  }
  hostHideLibrary("ntmsapi.dll", false);
  hostHideFunction("ntmsapi.dll", "SubmitNtmsOperatorRequestW", false);
}

TEST_F(RsmEject, NoCallbackNoRequest) {
  // Initialising again with the default record replaces the one that carried the callback.
  rsmInitRecord r = initRecord();
  rsmStatus st;
  ASSERT_EQ(rsmSysInitialize(&r, &st), 0);
  EXPECT_EQ(eject(), 0);
  EXPECT_EQ(gSeen.calls, 0);
  EXPECT_TRUE(hostRsmOperatorRequests().empty());
  // Even with no one to ask, the volume is still searched for, and a missing one is reported.
  EXPECT_EQ(eject("NOPE"), 187);
  EXPECT_STATUS(st_, "item not found", 0, 103);
}

// A query after the search, or the request itself, failing is reported:
// the server is not told the operator was asked.
TEST_F(RsmEject, FailuresAfterTheSearchAreReported) {
  struct Case {
    const char* call;
    DWORD err;
    // Skip 0 would be the search's own query at 39. The values 1 to 3 fail the three queries that
    // follow it, at 409, 410 and 411.
    int skip;
    int rc;
    const char* text;
    uint32_t location;
  } cases[] = {
      {"GetNtmsObjectInformationA", 5, 1, 4, "GetNtmsObjectInformation", 409},
      {"GetNtmsObjectInformationA", 4312, 2, 4, "GetNtmsObjectInformation", 410},
      {"GetNtmsObjectInformationA", 5, 3, 4, "GetNtmsObjectInformation", 411},
      {"SubmitNtmsOperatorRequestA", 5, 0, 132, "SubmitNtmsOperatorRequest", 412},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    hostFaultClear();
    hostFaultSetAfter(c.call, c.err, c.skip, 1);
    // The narrow form is tried only after the wide one has failed, so both need a fault for the
    // request as a whole to fail.
    if (c.call[0] == 'S') hostFaultSet("SubmitNtmsOperatorRequestW", 5, 1);
    gSeen.calls = 0;
    EXPECT_EQ(eject(), c.rc);
    EXPECT_STATUS(st_, c.text, c.err, c.location);
    // The callback runs after the three queries and before the request is submitted, so it has
    // been called only when the submission is what failed.
    EXPECT_EQ(gSeen.calls, c.call[0] == 'S' ? 1 : 0);
  }
  EXPECT_TRUE(hostRsmOperatorRequests().empty());
}

// ---- bar codes, online state, names ----

TEST_F(RsmMedia, PhysicalDataWithAndWithoutAReadableBarCode) {
  NTMS_GUID pm = medium(pool_, "VOL001", "QVT Standard Label", nullptr, "BARCODE77");
  char bar[64], seq[32];
  memset(bar, 'z', sizeof bar);
  memset(seq, 'z', sizeof seq);
  uint32_t len = 99;
  ASSERT_EQ(rsmGetPData(session_, &pm, bar, &len, seq, &st_), 0);
  // The length is that of the text without its terminator: BARCODE77 has 9 characters.
  EXPECT_EQ(len, 9u);
  EXPECT_STREQ(bar, "BARCODE77");
  EXPECT_STREQ(seq, "SEQ-42");
  // No status is written on success.
  EXPECT_EQ(bytesOf(st_), std::string(40, '\xCC'));

  HostRsmMedium m;
  m.pool = pool_;
  m.mediaType = mediaType_;
  m.library = library_;
  m.slot = slot_;
  m.barCode = "SMUDGED";
  m.barCodeReadable = false;
  m.sequenceNumber = "S2";
  NTMS_GUID pm2 = hostRsmAddMedium(m);
  memset(bar, 'z', sizeof bar);
  len = 99;
  ASSERT_EQ(rsmGetPData(session_, &pm2, bar, &len, seq, &st_), 0);
  // A bar code that can't be read is no error. The length is 0 and the buffer keeps its old
  // content, so a caller must look at the length before using the text. The sequence number is
  // still delivered.
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(std::string(bar, sizeof bar), std::string(64, 'z'));
  EXPECT_STREQ(seq, "S2");

  // An identifier that is not zero but belongs to no object, so the manager itself answers 4312.
  NTMS_GUID nothing{};
  nothing.id[3] = 1;
  len = 99;
  EXPECT_EQ(rsmGetPData(session_, &nothing, bar, &len, seq, &st_), 4);
  // The length is set to 0 on failure too, so the 99 from before the call can't be taken for a
  // result.
  EXPECT_EQ(len, 0u);
  EXPECT_STATUS(st_, "GetNtmsObjectInformation", 4312, 20);
}

TEST_F(RsmMedia, QueryMediaTellsWhetherTheLibraryIsOnline) {
  NTMS_GUID pm = medium(pool_, "VOL001");
  NTMS_GUID p = pool_;
  // 9 is neither of the two answers, so a result that was not written would show.
  uint32_t online = 9;
  ASSERT_EQ(rsmQueryMedia("VOL001", session_, &p, &online, &st_), 0);
  EXPECT_EQ(online, 1u);
  EXPECT_STATUS(st_, "GetNtmsObjectInformation", 0, 25);
  for (DWORD type : {NTMS_LIBRARYTYPE_OFFLINE, NTMS_LIBRARYTYPE_STANDALONE}) {
    ASSERT_TRUE(hostRsmSetLibraryType(library_, type));
    online = 9;
    ASSERT_EQ(rsmQueryMedia("VOL001", session_, &p, &online, &st_), 0);
    EXPECT_EQ(online, 0u);
  }
  // The medium's query (after the search's) and its library's.
  armFaults({{"GetNtmsObjectInformationA", 5, 1}});
  EXPECT_EQ(rsmQueryMedia("VOL001", session_, &p, &online, &st_), 187);
  EXPECT_STATUS(st_, "GetNtmsObjectInformation", 5, 24);
  hostFaultClear();
  hostRsmRemove(library_);
  EXPECT_EQ(rsmQueryMedia("VOL001", session_, &p, &online, &st_), 132);
  EXPECT_STATUS(st_, "GetNtmsObjectInformation", 4312, 25);
  (void)pm;
}

TEST_F(RsmMedia, UpdateNamesThePartitionAndRecordsTheIdentifier) {
  std::vector<NTMS_GUID> parts;
  medium(scratch_, "", "", &parts);
  rsmMediaRecord r = record();
  ASSERT_EQ(rsmAllocateFromScratch(&r, 0, &st_), 0);
  NTMS_FILESYSTEM_INFOA omid{};
  // This is the label type by which rsmDismountAllDrives recognises the server's media, so the
  // dismount further down works only if the identifier was really recorded.
  snprintf(omid.FileSystemType, sizeof omid.FileSystemType, "QVT Standard Label");
  snprintf(omid.VolumeName, sizeof omid.VolumeName, "VOL003");
  omid.SerialNumber = 0x01020304;
  memset(&st_, 0xCC, sizeof st_);
  hostRsmClearCallLog();
  ASSERT_EQ(rsmUpdateRsmDB(session_, &r.logicalMediaId, &r.partitionId, "VOL003", sizeof omid, &omid, &st_), 0);
  EXPECT_EQ(bytesOf(st_), std::string(40, '\xCC'));
  NTMS_OBJECTINFORMATIONA p = info(r.partitionId);
  EXPECT_STREQ(p.szName, "VOL003");
  EXPECT_STREQ(p.szDescription, "VOL003");
  EXPECT_TRUE(logHas("UpdateNtmsOmidInfo labelType=1 bytes=324"));
  // The identifier must be stored byte for byte over its full size, the 324 bytes seen in the log.
  EXPECT_EQ(hostRsmOmidInfo(r.logicalMediaId), std::string(reinterpret_cast<char*>(&omid), sizeof omid));
  // Found again by its new label, and dismounted as the server's own.
  rsmMediaRecord again = record("VOL003");
  ASSERT_EQ(rsmGetSpecificVolser(&again, 0, &st_), 0);
  EXPECT_EQ(again.logicalMediaId, r.logicalMediaId);
  ASSERT_EQ(rsmMountMedia(&again, 0, 0, &st_), 0);
  ASSERT_EQ(rsmDismountAllDrives(&st_), 0);
  EXPECT_EQ(info(drive_).Info.Drive.State, (DWORD)NTMS_DRIVESTATE_DISMOUNTED);

  // A long name is cut to each field.
  std::string longName(200, 'N');
  ASSERT_EQ(rsmUpdateRsmDB(session_, &r.logicalMediaId, &r.partitionId, longName.c_str(), sizeof omid, &omid, &st_), 0);
  p = info(r.partitionId);
  // Of the 200 letters, 63 fit the name and 126 the description; both fields stay terminated.
  EXPECT_EQ(std::string(p.szName), longName.substr(0, 63));
  EXPECT_EQ(std::string(p.szDescription), longName.substr(0, 126));

  // All three steps fail with the same code 4, so only the text and location tell which one it
  // was.
  struct Case {
    const char* call;
    DWORD err;
    const char* text;
    uint32_t location;
  } cases[] = {{"GetNtmsObjectInformationA", 4312, "GetNtmsObjectInformation", 41},
               {"SetNtmsObjectInformationA", 5, "SetNtmsObjectInformation", 42},
               {"UpdateNtmsOmidInfo", 87, "UpdateNtmsOmidInfo", 26}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    hostFaultSet(c.call, c.err, 1);
    EXPECT_EQ(rsmUpdateRsmDB(session_, &r.logicalMediaId, &r.partitionId, "X", sizeof omid, &omid, &st_), 4);
    EXPECT_STATUS(st_, c.text, c.err, c.location);
  }
  // The manager's own refusal of a short identifier.
  EXPECT_EQ(rsmUpdateRsmDB(session_, &r.logicalMediaId, &r.partitionId, "X", 10, &omid, &st_), 4);
  EXPECT_STATUS(st_, "UpdateNtmsOmidInfo", 87, 26);
}

}  // namespace
