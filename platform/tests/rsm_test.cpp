// "ntmsapi.dll": sessions, pools, enumeration, object information, media
// allocation and mounts of the simulated removable-storage manager.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>
#include "hostfixture.h"
#include "orva/host.h"
#include "orva/hostrsm.h"
#include "orvawin.h"
#include "win/winrsm.h"

namespace {

// Runs the NTMS calls against a small simulated store with one media type, one online library, one
// drive and one slot, set up anew for each test. The hostRsm functions build or change the
// simulated hardware from outside, and the Ntms calls then act on it through the session s_. Media
// follow a fixed path: a medium lies in a pool, a partition of it is allocated as logical media,
// and only that logical id is mounted, dismounted and deallocated. OpenNtmsSessionA leaves its
// error in GetLastError, while the other Ntms calls return theirs directly.
class Rsm : public orva::test::HostTest {
 protected:
  // The order matters: the library lists type_, and the drive and slot are added to lib_, so each
  // id must exist before the next call uses it. A failed session open ends the setup here, and
  // gtest then skips the test body.
  void SetUp() override {
    HostTest::SetUp();
    s_ = OpenNtmsSessionA(nullptr, "App_Inst", 0);
    ASSERT_NE(s_, INVALID_HANDLE_VALUE);
    type_ = hostRsmAddMediaType("LTO");
    lib_ = hostRsmAddLibrary("L1", NTMS_LIBRARYTYPE_ONLINE, NTMS_READY, {type_});
    drive_ = hostRsmAddDrive(lib_, "D0", "\\\\.\\Tape0");
    slot_ = hostRsmAddSlot(lib_, 3);
  }
  // gtest also runs this after a failed SetUp, when s_ is still INVALID_HANDLE_VALUE, so the
  // result of the close is not checked.
  void TearDown() override {
    CloseNtmsSession(s_);
    HostTest::TearDown();
  }
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value; a
  // failed create is reported with the pool's name and the test goes on with whatever id holds.
  // The default action also accepts a pool that already exists.
  NTMS_GUID pool(const char* name, DWORD action = NTMS_OPEN_ALWAYS, const NTMS_GUID* type = nullptr) {
    NTMS_GUID id{};
    EXPECT_EQ(CreateNtmsMediaPoolA(s_, name, type, action, nullptr, &id), 0u) << name;
    return id;
  }
  // Each medium made here names the same slot and bar code, so tests tell media apart by the
  // returned id and by the partition ids put in parts.
  NTMS_GUID medium(const NTMS_GUID& inPool, std::vector<NTMS_GUID>* parts = nullptr, DWORD sides = 1) {
    HostRsmMedium m;
    m.pool = inPool;
    m.mediaType = type_;
    m.library = lib_;
    m.slot = slot_;
    m.sides = sides;
    m.barCode = "B1";
    return hostRsmAddMedium(m, parts);
  }
  // Size and type are filled in first because the call checks both against the object. The record
  // is returned by value, so a test can edit its copy and hand it to SetNtmsObjectInformationA.
  NTMS_OBJECTINFORMATIONA get(const NTMS_GUID& id, DWORD type) {
    NTMS_OBJECTINFORMATIONA i;
    memset(&i, 0, sizeof i);
    i.dwSize = sizeof i;
    i.dwType = type;
    EXPECT_EQ(GetNtmsObjectInformationA(s_, &id, &i), 0u);
    return i;
  }
  HANDLE s_ = INVALID_HANDLE_VALUE;
  NTMS_GUID type_{}, lib_{}, drive_{}, slot_{};
};

TEST_F(Rsm, ReachedThroughTheLoaderByItsSystemName) {
  HMODULE m = LoadLibraryA("NTMSAPI.DLL");
  ASSERT_NE(m, nullptr);
  auto w = reinterpret_cast<SUBMIT_NTMS_OPERATOR_REQUEST_W_FN>(GetProcAddress(m, "SubmitNtmsOperatorRequestW"));
  ASSERT_NE(w, nullptr);
  // The exported address must be the directly linked function itself, so that a caller using the
  // loader and one using the import reach the same code.
  EXPECT_EQ(reinterpret_cast<void*>(w), reinterpret_cast<void*>(&SubmitNtmsOperatorRequestW));
  EXPECT_NE(GetProcAddress(m, "OpenNtmsSessionA"), nullptr);
  // Only the narrow session call is exported; looking up the wide name must give null.
  EXPECT_EQ(GetProcAddress(m, "OpenNtmsSessionW"), nullptr);
  NTMS_GUID req{};
  // U+00C4 goes in as one UTF-16 unit and is kept as the two UTF-8 bytes C3 84.
  EXPECT_EQ(w(s_, NTMS_OPREQ_MESSAGE, u"Take out \u00c4", nullptr, nullptr, &req), 0u);
  EXPECT_TRUE(FreeLibrary(m));
  auto reqs = hostRsmOperatorRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].wide);
  EXPECT_EQ(reqs[0].text, "Take out \xC3\x84");
  EXPECT_EQ(reqs[0].id, req);
  // The narrow form converts from the ANSI page (1252: 0xC4 is A-umlaut).
  EXPECT_EQ(SubmitNtmsOperatorRequestA(s_, NTMS_OPREQ_MESSAGE, "\xC4", nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(hostRsmOperatorRequests()[1].text, "\xC3\x84");
  EXPECT_FALSE(hostRsmOperatorRequests()[1].wide);
  EXPECT_EQ(SubmitNtmsOperatorRequestA(s_, 6, "x", nullptr, nullptr, nullptr), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(Rsm, SessionsAndTheirRefusals) {
  EXPECT_EQ(OpenNtmsSessionA(nullptr, nullptr, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OpenNtmsSessionA("ELSEWHERE", "a", 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_NETPATH);
  // The machine's own name behind two backslashes counts as local, as a null server does.
  std::string me = "\\\\" + hostComputerName();
  HANDLE h = OpenNtmsSessionA(me.c_str(), "a", 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CloseNtmsSession(h), 0u);
  // A closed handle stays refused, both for a second close and for the pool call below.
  EXPECT_EQ(CloseNtmsSession(h), (DWORD)ERROR_INVALID_HANDLE);
  NTMS_GUID id{};
  EXPECT_EQ(CreateNtmsMediaPoolA(h, "P", nullptr, NTMS_OPEN_ALWAYS, nullptr, &id), (DWORD)ERROR_INVALID_HANDLE);
  hostRsmSetRunning(false);
  EXPECT_EQ(OpenNtmsSessionA(nullptr, "a", 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_READY);
  // Running again before the fault is planted, so that the next failure can only come from the
  // fault and not from the stopped manager.
  hostRsmSetRunning(true);
  hostFaultSet("OpenNtmsSessionA", ERROR_NO_NETWORK, 1);
  EXPECT_EQ(OpenNtmsSessionA(nullptr, "a", 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_NETWORK);
  // No medium exists in this test and the timeout passed is 0, so ERROR_TIMEOUT can only be the
  // planted error, given before the id is looked up.
  hostFaultSet("MountNtmsMedia", ERROR_TIMEOUT, 1);
  NTMS_GUID d{};
  EXPECT_EQ(MountNtmsMedia(s_, &id, &d, 1, 0, 0, 0, nullptr), (DWORD)ERROR_TIMEOUT);
}

TEST_F(Rsm, PoolCreateOptions) {
  NTMS_GUID id{}, again{};
  EXPECT_EQ(CreateNtmsMediaPoolA(s_, "Top", nullptr, NTMS_OPEN_EXISTING, nullptr, &id), (DWORD)ERROR_OBJECT_NOT_FOUND);
  EXPECT_EQ(CreateNtmsMediaPoolA(s_, "Top", nullptr, NTMS_CREATE_NEW, nullptr, &id), 0u);
  // Pool names ignore case: "TOP" collides with "Top", and "top" below opens the same id.
  EXPECT_EQ(CreateNtmsMediaPoolA(s_, "TOP", nullptr, NTMS_CREATE_NEW, nullptr, &again), (DWORD)ERROR_ALREADY_EXISTS);
  EXPECT_EQ(CreateNtmsMediaPoolA(s_, "top", nullptr, NTMS_OPEN_EXISTING, nullptr, &again), 0u);
  EXPECT_EQ(again, id);
  // NTMS_OPEN_ALWAYS creates the last component only; a missing parent is an error and is not
  // created on the way.
  EXPECT_EQ(CreateNtmsMediaPoolA(s_, "Top\\Missing\\Leaf", nullptr, NTMS_OPEN_ALWAYS, nullptr, &again),
            (DWORD)ERROR_OBJECT_NOT_FOUND);
  // Two backslashes in a row leave an empty component, which is a bad name and not a missing
  // object.
  EXPECT_EQ(CreateNtmsMediaPoolA(s_, "Top\\\\x", nullptr, NTMS_OPEN_ALWAYS, nullptr, &again), (DWORD)ERROR_INVALID_NAME);
  // The parent exists, so it is the 64-character leaf that is refused.
  EXPECT_EQ(CreateNtmsMediaPoolA(s_, ("Top\\" + std::string(64, 'n')).c_str(), nullptr, NTMS_OPEN_ALWAYS, nullptr, &again),
            (DWORD)ERROR_INVALID_NAME);
  EXPECT_EQ(CreateNtmsMediaPoolA(s_, "Top\\x", nullptr, 4, nullptr, &again), (DWORD)ERROR_INVALID_PARAMETER);
  NTMS_GUID child = pool("Top\\Child", NTMS_OPEN_ALWAYS, &type_);
  NTMS_OBJECTINFORMATIONA c = get(child, NTMS_MEDIA_POOL);
  EXPECT_EQ(c.Info.MediaPool.Parent, id);
  EXPECT_EQ(c.Info.MediaPool.MediaType, type_);
  EXPECT_EQ(c.Info.MediaPool.PoolType, (DWORD)NTMS_POOLTYPE_APPLICATION);
  // The record holds the leaf name, not the path; the place in the tree is given by Parent.
  EXPECT_STREQ(c.szName, "Child");
  EXPECT_EQ(get(id, NTMS_MEDIA_POOL).Info.MediaPool.dwNumberOfMediaPools, 1u);
  // Pools are deleted from the leaf up: the parent is refused while it holds Child and goes once
  // Child is gone.
  EXPECT_EQ(DeleteNtmsMediaPool(s_, &id), (DWORD)ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(DeleteNtmsMediaPool(s_, &child), 0u);
  EXPECT_EQ(DeleteNtmsMediaPool(s_, &id), 0u);
  EXPECT_EQ(DeleteNtmsMediaPool(s_, &id), (DWORD)ERROR_OBJECT_NOT_FOUND);
}

TEST_F(Rsm, ShortListGivesTheCountNeeded) {
  hostRsmAddLibrary("L2", NTMS_LIBRARYTYPE_OFFLINE, NTMS_READY, {});
  hostRsmAddLibrary("L3", NTMS_LIBRARYTYPE_ONLINE, NTMS_READY, {});
  NTMS_GUID ids[3];
  // The count is the capacity on the way in and the number of objects on the way out. With lib_
  // there are three libraries, so 2 fails and comes back as 3, which the second call uses
  // unchanged.
  DWORD n = 2;
  EXPECT_EQ(EnumerateNtmsObject(s_, nullptr, ids, &n, NTMS_LIBRARY, 0), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(EnumerateNtmsObject(s_, nullptr, ids, &n, NTMS_LIBRARY, 0), 0u);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(ids[0], lib_);
  // The last call left its result in n, so the capacity is set again before each new listing.
  n = 3;
  // With a container given, only what belongs to it is listed: here the one media type lib_ was
  // created with.
  EXPECT_EQ(EnumerateNtmsObject(s_, &lib_, ids, &n, NTMS_MEDIA_TYPE, 0), 0u);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(ids[0], type_);
  n = 3;
  NTMS_GUID nobody{};
  nobody.id[0] = 0x77;
  EXPECT_EQ(EnumerateNtmsObject(s_, &nobody, ids, &n, NTMS_DRIVE, 0), (DWORD)ERROR_OBJECT_NOT_FOUND);
  EXPECT_EQ(EnumerateNtmsObject(s_, nullptr, ids, &n, 99, 0), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(Rsm, InformationRecordChecksItsSizeAndType) {
  NTMS_OBJECTINFORMATIONA i;
  memset(&i, 0, sizeof i);
  // One byte short of the 896-byte record, so the size must match even though the type is right.
  i.dwSize = 895;
  i.dwType = NTMS_LIBRARY;
  EXPECT_EQ(GetNtmsObjectInformationA(s_, &lib_, &i), (DWORD)ERROR_INVALID_PARAMETER);
  i.dwSize = 896;
  // The size is now right but lib_ is no drive, so the type must be that of the object named by
  // the id.
  i.dwType = NTMS_DRIVE;
  EXPECT_EQ(GetNtmsObjectInformationA(s_, &lib_, &i), (DWORD)ERROR_INVALID_PARAMETER);
  i = get(lib_, NTMS_LIBRARY);
  EXPECT_EQ(i.dwSize, 896u);
  EXPECT_EQ(i.ObjectGuid, lib_);
  EXPECT_STREQ(i.szName, "L1");
  EXPECT_EQ(i.Info.Library.LibraryType, (DWORD)NTMS_LIBRARYTYPE_ONLINE);
  EXPECT_EQ(i.Info.Library.dwNumberOfDrives, 1u);
  EXPECT_EQ(i.Info.Library.dwNumberOfSlots, 1u);
  EXPECT_EQ(i.Info.Library.dwNumberOfMediaTypes, 1u);
  // Pins the layout callers rely on: the description starts at 128 and the union of per-type data
  // at 256, in a record of 896 bytes.
  EXPECT_EQ(offsetof(NTMS_OBJECTINFORMATIONA, szDescription), 128u);
  EXPECT_EQ(offsetof(NTMS_OBJECTINFORMATIONA, Info), 256u);
  // Written back: name, description, policies; the rest stays the manager's.
  NTMS_GUID p = pool("P");
  NTMS_OBJECTINFORMATIONA pi = get(p, NTMS_MEDIA_POOL);
  snprintf(pi.szDescription, sizeof pi.szDescription, "about P");
  pi.Info.MediaPool.AllocationPolicy = NTMS_ALLOCATE_FROMSCRATCH;
  // The pool type is not the caller's to change: the call still succeeds, and the read below shows
  // the application type unchanged.
  pi.Info.MediaPool.PoolType = NTMS_POOLTYPE_IMPORT;
  EXPECT_EQ(SetNtmsObjectInformationA(s_, &p, &pi), 0u);
  pi = get(p, NTMS_MEDIA_POOL);
  EXPECT_STREQ(pi.szDescription, "about P");
  EXPECT_EQ(pi.Info.MediaPool.AllocationPolicy, 1u);
  EXPECT_EQ(pi.Info.MediaPool.PoolType, (DWORD)NTMS_POOLTYPE_APPLICATION);
}

TEST_F(Rsm, AnotherProcessSeesTheDatabase) {
  NTMS_GUID p = pool("Shared");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens a session of its own and must find the parent's pool under the same id.
    HANDLE h = OpenNtmsSessionA(nullptr, "child", 0);
    NTMS_GUID id{};
    DWORD rc = CreateNtmsMediaPoolA(h, "Shared", nullptr, NTMS_OPEN_EXISTING, nullptr, &id);
    NTMS_GUID made{};
    DWORD rc2 = CreateNtmsMediaPoolA(h, "FromChild", nullptr, NTMS_CREATE_NEW, nullptr, &made);
    // Leaves by _exit so the child runs neither the fixture's teardown nor the rest of gtest. The
    // exit code carries the combined result, since a failed expectation in the child would not
    // reach the parent's report.
    _exit(rc == 0 && id == p && rc2 == 0 ? 0 : 1);
  }
  // Waiting first makes sure the child's pool was created before it is looked up here.
  ASSERT_EQ(orva::test::waitChildWithin(pid, 30000), 0);
  NTMS_GUID id{};
  EXPECT_EQ(CreateNtmsMediaPoolA(s_, "FromChild", nullptr, NTMS_OPEN_EXISTING, nullptr, &id), 0u);
}

TEST_F(Rsm, AllocationFromScratchMountAndRelease) {
  // Made by the host function because a pool created through the session gets the application
  // type.
  NTMS_GUID scratch = hostRsmAddPool("Free", NTMS_POOLTYPE_SCRATCH, &type_);
  std::vector<NTMS_GUID> parts;
  NTMS_GUID pm = medium(scratch, &parts);
  NTMS_GUID app = pool("App", NTMS_OPEN_ALWAYS, &type_);
  NTMS_GUID lm{};
  // App is empty and its policy does not yet draw on scratch pools. With a timeout of 0 the call
  // fails at once as unavailable; with 500 the same lack is reported as a timeout.
  EXPECT_EQ(AllocateNtmsMedia(s_, &app, nullptr, &lm, NTMS_ALLOCATE_NEW, 0, nullptr), (DWORD)ERROR_MEDIA_UNAVAILABLE);
  EXPECT_EQ(AllocateNtmsMedia(s_, &app, nullptr, &lm, NTMS_ALLOCATE_NEW, 500, nullptr), (DWORD)ERROR_TIMEOUT);
  // Read, change and write back, so the fields not touched here keep their values.
  NTMS_OBJECTINFORMATIONA pi = get(app, NTMS_MEDIA_POOL);
  pi.Info.MediaPool.AllocationPolicy = NTMS_ALLOCATE_FROMSCRATCH;
  pi.Info.MediaPool.DeallocationPolicy = NTMS_DEALLOCATE_TOSCRATCH;
  ASSERT_EQ(SetNtmsObjectInformationA(s_, &app, &pi), 0u);
  ASSERT_EQ(AllocateNtmsMedia(s_, &app, nullptr, &lm, NTMS_ALLOCATE_NEW, 0, nullptr), 0u);
  // Allocation moved the whole medium from Free into App, not just its partition.
  EXPECT_EQ(get(pm, NTMS_PHYSICAL_MEDIA).Info.PhysicalMedia.MediaPool, app);
  NTMS_OBJECTINFORMATIONA part = get(parts[0], NTMS_PARTITION);
  EXPECT_EQ(part.Info.Partition.LogicalMedia, lm);
  EXPECT_EQ(part.Info.Partition.State, (DWORD)NTMS_PARTSTATE_ALLOCATED);
  EXPECT_EQ(get(lm, NTMS_LOGICAL_MEDIA).Info.LogicalMedia.dwNumberOfPartitions, 1u);

  NTMS_GUID d{};
  ASSERT_EQ(MountNtmsMedia(s_, &lm, &d, 1, NTMS_MOUNT_WRITE, 0, 1000, nullptr), 0u);
  EXPECT_EQ(d, drive_);
  NTMS_OBJECTINFORMATIONA di = get(drive_, NTMS_DRIVE);
  EXPECT_EQ(di.Info.Drive.State, (DWORD)NTMS_DRIVESTATE_MOUNTED);
  EXPECT_EQ(di.Info.Drive.SavedPartitionId, parts[0]);
  EXPECT_STREQ(di.Info.Drive.szDeviceName, "\\\\.\\Tape0");
  // Mounted media cannot be given back; they must be dismounted first.
  EXPECT_EQ(DeallocateNtmsMedia(s_, &lm, 0), (DWORD)ERROR_BUSY);
  // A deferred dismount leaves the medium in the drive, which goes from mounted to loaded. The
  // second, plain dismount empties the drive and returns the medium to its slot.
  ASSERT_EQ(DismountNtmsMedia(s_, &lm, 1, NTMS_DISMOUNT_DEFERRED), 0u);
  EXPECT_EQ(get(drive_, NTMS_DRIVE).Info.Drive.State, (DWORD)NTMS_DRIVESTATE_LOADED);
  ASSERT_EQ(DismountNtmsMedia(s_, &lm, 1, 0), 0u);
  di = get(drive_, NTMS_DRIVE);
  EXPECT_EQ(di.Info.Drive.State, (DWORD)NTMS_DRIVESTATE_DISMOUNTED);
  EXPECT_EQ(get(pm, NTMS_PHYSICAL_MEDIA).Info.PhysicalMedia.Location, slot_);

  NTMS_FILESYSTEM_INFOA fs{};
  snprintf(fs.FileSystemType, sizeof fs.FileSystemType, "Label Kind");
  snprintf(fs.VolumeName, sizeof fs.VolumeName, "VOL9");
  // The size must be exactly that of the record; one byte less is refused.
  EXPECT_EQ(UpdateNtmsOmidInfo(s_, &lm, NTMS_OMID_TYPE_FILESYSTEM_INFO, sizeof fs - 1, &fs), (DWORD)ERROR_INVALID_PARAMETER);
  ASSERT_EQ(UpdateNtmsOmidInfo(s_, &lm, NTMS_OMID_TYPE_FILESYSTEM_INFO, sizeof fs, &fs), 0u);
  part = get(parts[0], NTMS_PARTITION);
  EXPECT_STREQ(part.Info.Partition.szOmidLabelType, "Label Kind");
  // The label id is compared by its stored length, not as a terminated string: the volume name
  // "VOL9" gives 4 bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(part.Info.Partition.OmidLabelId), part.Info.Partition.dwOmidLabelIdLength),
            "VOL9");
  EXPECT_EQ(hostRsmOmidInfo(lm).size(), sizeof fs);

  // The policy set on App sends the medium back to Free and makes its partition available again.
  // The logical id ceases to exist, so a second deallocation finds nothing.
  ASSERT_EQ(DeallocateNtmsMedia(s_, &lm, 0), 0u);
  EXPECT_EQ(get(pm, NTMS_PHYSICAL_MEDIA).Info.PhysicalMedia.MediaPool, scratch);
  EXPECT_EQ(get(parts[0], NTMS_PARTITION).Info.Partition.State, (DWORD)NTMS_PARTSTATE_AVAILABLE);
  EXPECT_EQ(DeallocateNtmsMedia(s_, &lm, 0), (DWORD)ERROR_OBJECT_NOT_FOUND);
}

TEST_F(Rsm, NamedPartitionMoveAndMountRefusals) {
  NTMS_GUID imp = pool("Imp", NTMS_OPEN_ALWAYS, &type_);
  NTMS_GUID app = pool("App", NTMS_OPEN_ALWAYS, &type_);
  NTMS_GUID other = hostRsmAddMediaType("DLT");
  NTMS_GUID wrong = pool("Wrong", NTMS_OPEN_ALWAYS, &other);
  std::vector<NTMS_GUID> parts;
  NTMS_GUID pm = medium(imp, &parts);
  NTMS_GUID lm{};
  // The named partition lies in Imp, so it cannot be allocated from App; the same call succeeds
  // once the medium has been moved there.
  EXPECT_EQ(AllocateNtmsMedia(s_, &app, &parts[0], &lm, NTMS_ALLOCATE_ERROR_IF_UNAVAILABLE, 0, nullptr),
            (DWORD)ERROR_INVALID_MEDIA);
  // Wrong takes DLT and the medium is LTO, so the move is refused and the medium stays free to go
  // to App.
  EXPECT_EQ(MoveToNtmsMediaPool(s_, &pm, &wrong), (DWORD)ERROR_INVALID_MEDIA);
  ASSERT_EQ(MoveToNtmsMediaPool(s_, &pm, &app), 0u);
  ASSERT_EQ(AllocateNtmsMedia(s_, &app, &parts[0], &lm, NTMS_ALLOCATE_ERROR_IF_UNAVAILABLE, 0, nullptr), 0u);
  NTMS_GUID lm2{};
  // The partition already carries lm, and one partition cannot be allocated twice.
  EXPECT_EQ(AllocateNtmsMedia(s_, &app, &parts[0], &lm2, NTMS_ALLOCATE_ERROR_IF_UNAVAILABLE, 0, nullptr),
            (DWORD)ERROR_MEDIA_UNAVAILABLE);
  // A second medium finds the one drive taken.
  std::vector<NTMS_GUID> parts2;
  medium(app, &parts2);
  ASSERT_EQ(AllocateNtmsMedia(s_, &app, &parts2[0], &lm2, NTMS_ALLOCATE_ERROR_IF_UNAVAILABLE, 0, nullptr), 0u);
  NTMS_GUID d{};
  ASSERT_EQ(MountNtmsMedia(s_, &lm, &d, 1, 0, 0, 0, nullptr), 0u);
  // Without a timeout a busy drive is reported at once; with 100 the call ends in a timeout
  // instead.
  EXPECT_EQ(MountNtmsMedia(s_, &lm2, &d, 1, 0, 0, 0, nullptr), (DWORD)ERROR_DEVICE_NOT_AVAILABLE);
  EXPECT_EQ(MountNtmsMedia(s_, &lm2, &d, 1, 0, 0, 100, nullptr), (DWORD)ERROR_TIMEOUT);
  // Mounted again: the same drive.
  EXPECT_EQ(MountNtmsMedia(s_, &lm, &d, 1, 0, 0, 0, nullptr), 0u);
  EXPECT_EQ(d, drive_);
  // A library gone offline mounts nothing.
  ASSERT_TRUE(hostRsmSetLibraryType(lib_, NTMS_LIBRARYTYPE_OFFLINE));
  // The timeout is again 100, yet the answer is not ERROR_TIMEOUT: an offline library is refused
  // outright and not waited for.
  EXPECT_EQ(MountNtmsMedia(s_, &lm2, &d, 1, 0, 0, 100, nullptr), (DWORD)ERROR_DEVICE_NOT_AVAILABLE);
}

}  // namespace
