// medikor's media operations: allocation, the volume searches, release,
// mounts, the operator request, bar codes and on-media identifiers.
#include <strings.h>
#include <cstdio>
#include <cstring>
#include <string>
#include "rsmint.h"
#include "win/winbase.h"
#include "win/winlib.h"
#include "win/winnls.h"
#include "win/winsys.h"

namespace medikor {
namespace {

// rsmDismountAllDrives dismounts only media whose partition carries this label type, which leaves
// other applications' media in their drives.
constexpr char kLabelType[] = "QVT Standard Label";
// Handed to the record's operatorMessage callback, which builds the text for it.
constexpr int kOperatorMessageNumber = 28553;
constexpr DWORD kBusyWaitMs = 1500;
constexpr int kDeallocateTries = 5;

// A list of ids from the local heap, freed on every path.
class IdBuffer {
 public:
  IdBuffer() = default;
  ~IdBuffer() { freeIds(p_); }
  // The buffer has one owner; a copy would free the same list a second time.
  IdBuffer(const IdBuffer&) = delete;
  IdBuffer& operator=(const IdBuffer&) = delete;
  // Frees the old list before asking for the new one, so its ids are lost even when the allocation
  // fails. After a failure get() returns null.
  bool allocate(size_t count) {
    freeIds(p_);
    p_ = allocIds(count);
    return p_ != nullptr;
  }
  void release() {
    freeIds(p_);
    p_ = nullptr;
  }
  NTMS_GUID* get() const { return p_; }
  // The index is not checked; callers keep it below the count that the listing returned.
  NTMS_GUID& operator[](size_t i) const { return p_[i]; }

 private:
  NTMS_GUID* p_ = nullptr;
};

// A caller's text read within its room.
std::string bounded(const char* s, size_t room) { return s ? std::string(s, strnlen(s, room)) : std::string(); }

// A partition's on-media label id as text (up to its first NUL).
std::string labelIdOf(const NTMS_PARTITIONINFORMATIONA& p) {
  // The recorded length is capped at the array's size, so a larger value cannot carry the read
  // past the field.
  size_t n = p.dwOmidLabelIdLength < NTMS_OMIDLABELID_LENGTH ? p.dwOmidLabelIdLength : NTMS_OMIDLABELID_LENGTH;
  const char* b = reinterpret_cast<const char*>(p.OmidLabelId);
  return std::string(b, strnlen(b, n));
}

bool sameVolume(const NTMS_PARTITIONINFORMATIONA& p, const std::string& volume) {
  // Case is ignored, so a label "vol001" matches the volume "VOL001", but the whole text has to
  // agree.
  return strcasecmp(labelIdOf(p).c_str(), volume.c_str()) == 0;
}

// Sets the record up anew before each query and leaves the status block alone, so that the caller
// can write it with the location of its own step.
DWORD query(HANDLE session, const NTMS_GUID& id, DWORD type, NTMS_OBJECTINFORMATIONA& info) {
  prepareInfo(info, type);
  return GetNtmsObjectInformationA(session, &id, &info);
}

// The result of an allocation or a move in the import-pool search.
int takeOverResult(DWORD rc) {
  // An unavailable or invalid medium is kept apart from a time-out; an error not listed here
  // becomes RSM_RC_MEDIA_FAILED.
  switch (rc) {
    case 0: return RSM_RC_OK;
    case ERROR_TIMEOUT: return RSM_RC_TIMEOUT;
    case ERROR_INVALID_MEDIA:
    case ERROR_MEDIA_UNAVAILABLE:
    case ERROR_DEVICE_NOT_AVAILABLE: return RSM_RC_UNAVAILABLE;
    case ERROR_NOT_ENOUGH_MEMORY: return RSM_RC_NO_MEMORY;
    default: return RSM_RC_MEDIA_FAILED;
  }
}

// The partition labelled with the volume name inside the container.
int rsmFindVolume(HANDLE session, const std::string& volume, const NTMS_GUID* container, NTMS_GUID* logicalMedia,
                  NTMS_GUID* physicalMedia, NTMS_GUID* partition, rsmStatus* status) {
  // Lists the container's partitions and queries them one by one until a label matches. The first
  // match wins, and the output ids, each of which may be null, are written only then. A failed
  // listing, an empty container and a missing label all give RSM_RC_NO_VOLUME, the code on which
  // rsmGetSpecificVolser turns to the import pool.
  IdBuffer ids;
  DWORD count = 100;
  if (!ids.allocate(count)) {
    setStatus(status, "LocalAlloc", 0, 70);
    // A different code from RSM_RC_NO_VOLUME, so rsmGetSpecificVolser stops here and does not
    // start the import search.
    return RSM_RC_NO_BUFFER;
  }
  DWORD rc = EnumerateNtmsObject(session, container, ids.get(), &count, NTMS_PARTITION, 0);
  setStatus(status, "EnumerateNtmsObject", rc, 37);
  if (rc == ERROR_INSUFFICIENT_BUFFER) {
    // The manager has put the number it needs into count, and the extra four leave room for
    // partitions added between the two calls: 130 partitions lead to a second list of 134. There
    // is no third attempt.
    count += 4;
    if (!ids.allocate(count)) {
      setStatus(status, "LocalAlloc", rc, 71);
      return RSM_RC_NO_VOLUME;
    }
    rc = EnumerateNtmsObject(session, container, ids.get(), &count, NTMS_PARTITION, 0);
    setStatus(status, "EnumerateNtmsObject", rc, 38);
  }
  if (rc != 0 || count == 0) return RSM_RC_NO_VOLUME;
  // A 32-bit index: a container of more than 65,535 partitions is walked to its end.
  for (DWORD i = 0; i < count; ++i) {
    NTMS_OBJECTINFORMATIONA p;
    rc = query(session, ids[i], NTMS_PARTITION, p);
    setStatus(status, "GetNtmsObjectInformation", rc, 39);
    // One partition that cannot be queried ends the search, even if the volume might be further
    // down the list.
    if (rc != 0) return RSM_RC_NO_VOLUME;
    if (!sameVolume(p.Info.Partition, volume)) continue;
    if (logicalMedia) *logicalMedia = p.Info.Partition.LogicalMedia;
    if (physicalMedia) *physicalMedia = p.Info.Partition.PhysicalMedia;
    if (partition) *partition = ids[i];
    return RSM_RC_OK;
  }
  setStatus(status, "item not found", 0, 103);
  return RSM_RC_NO_VOLUME;
}

// Lists the pools inside `container` into `ids` (first room `room`), with the
// retry for a short list; `at` holds the locations of the first listing,
// the second buffer and the second listing.  RSM_RC_OK or the failure's code.
int listPools(HANDLE session, const NTMS_GUID& container, IdBuffer& ids, DWORD room, DWORD& count,
              const uint32_t at[3], rsmStatus* status) {
  // The caller must already have allocated ids with at least this many entries. room is passed by
  // value, so a caller may give the same variable for room and count.
  count = room;
  DWORD rc = EnumerateNtmsObject(session, &container, ids.get(), &count, NTMS_MEDIA_POOL, 0);
  setStatus(status, "EnumerateNtmsObject", rc, at[0]);
  if (rc == ERROR_NOT_ENOUGH_MEMORY) return RSM_RC_NO_MEMORY;
  if (rc == ERROR_INSUFFICIENT_BUFFER) {
    // The second list has two spare entries for pools added meanwhile, and it replaces the
    // caller's buffer, so ids must be read only after the return.
    count += 2;
    if (!ids.allocate(count)) {
      setStatus(status, "LocalAlloc", rc, at[1]);
      return RSM_RC_NO_MEMORY;
    }
    rc = EnumerateNtmsObject(session, &container, ids.get(), &count, NTMS_MEDIA_POOL, 0);
    setStatus(status, "EnumerateNtmsObject", rc, at[2]);
    if (rc == ERROR_NOT_ENOUGH_MEMORY) return RSM_RC_NO_MEMORY;
  }
  // On success count holds the number of pools, which may be 0; the callers test for that
  // themselves.
  return rc == 0 ? RSM_RC_OK : RSM_RC_MOUNT_FAILED;
}

// The volume in the library's "Import" sub-pool of the record pool's media
// type: moved into the record's pool and allocated there.
int rsmFindInImportPool(rsmMediaRecord* record, const std::string& volume, uint32_t timeoutMs, rsmStatus* status) {
  // The path goes from the record's pool up to its parent, down to the "Import" pool beside it,
  // into the sub-pool with the same media type and through that sub-pool's partitions. Each level
  // gives its own location number, 300 to 319, so the status block shows how far the search came.
  HANDLE session = record->session;
  NTMS_OBJECTINFORMATIONA own;
  DWORD rc = query(session, record->poolId, NTMS_MEDIA_POOL, own);
  setStatus(status, "GetNtmsObjectInformation", rc, 300);
  if (rc != 0) return RSM_RC_ALLOCATE_FAILED;
  NTMS_GUID mediaType = own.Info.MediaPool.MediaType, parent = own.Info.MediaPool.Parent;

  IdBuffer pools;
  DWORD count = 50;
  if (!pools.allocate(count)) {
    setStatus(status, "LocalAlloc", 0, 301);
    return RSM_RC_NO_MEMORY;
  }
  static const uint32_t kPoolsAt[3] = {302, 303, 304};
  if (int r = listPools(session, parent, pools, count, count, kPoolsAt, status)) return r;
  if (count == 0) {
    setStatus(status, "item not found", 0, 305);
    return RSM_RC_UNAVAILABLE;
  }
  NTMS_GUID importId{};
  DWORD subPools = 0;
  bool found = false;
  for (DWORD i = 0; i < count && !found; ++i) {
    NTMS_OBJECTINFORMATIONA p;
    rc = query(session, pools[i], NTMS_MEDIA_POOL, p);
    setStatus(status, "GetNtmsObjectInformation", rc, 306);
    if (rc != 0) return RSM_RC_MOUNT_FAILED;
    // Case is ignored and the whole name must match: "IMPORT" is taken, "Import2" is not. The size
    // only bounds the read of a name that fills its field.
    if (strncasecmp(p.szName, "Import", sizeof p.szName) == 0) {
      importId = pools[i];
      // The number of sub-pools sets the room for the next listing; if more have appeared by then,
      // listPools retries.
      subPools = p.Info.MediaPool.dwNumberOfMediaPools;
      found = true;
    }
  }
  if (!found) {
    setStatus(status, "item not found", 0, 307);
    return RSM_RC_UNAVAILABLE;
  }

  IdBuffer subs;
  if (!subs.allocate(subPools)) {
    setStatus(status, "LocalAlloc", 0, 308);
    return RSM_RC_NO_MEMORY;
  }
  static const uint32_t kSubsAt[3] = {309, 310, 311};
  if (int r = listPools(session, importId, subs, subPools, count, kSubsAt, status)) return r;
  if (count == 0) return RSM_RC_UNAVAILABLE;
  NTMS_GUID subId{};
  DWORD media = 0;
  found = false;
  for (DWORD i = 0; i < count && !found; ++i) {
    NTMS_OBJECTINFORMATIONA p;
    rc = query(session, subs[i], NTMS_MEDIA_POOL, p);
    setStatus(status, "GetNtmsObjectInformation", rc, 312);
    if (rc != 0) return RSM_RC_MOUNT_FAILED;
    // The medium can only go into the record's pool if the types agree, so the sub-pool is chosen
    // by media type id and not by its name.
    if (memcmp(&p.Info.MediaPool.MediaType, &mediaType, sizeof mediaType) == 0) {
      subId = subs[i];
      media = p.Info.MediaPool.dwNumberOfPhysicalMedia;
      found = true;
    }
  }
  if (!found) {
    setStatus(status, "item not found", 0, 313);
    return RSM_RC_UNAVAILABLE;
  }
  // Nothing is listed for an empty sub-pool; the status block then still shows the successful
  // query at location 312.
  if (media == 0) return RSM_RC_UNAVAILABLE;

  IdBuffer parts;
  // The room comes from the number of physical media: three media give a list of five partitions.
  // This listing is not repeated, so a list that is too short ends as RSM_RC_MEDIA_FAILED.
  count = media + 2;
  if (!parts.allocate(count)) {
    setStatus(status, "LocalAlloc", 0, 314);
    return RSM_RC_NO_MEMORY;
  }
  rc = EnumerateNtmsObject(session, &subId, parts.get(), &count, NTMS_PARTITION, 0);
  setStatus(status, "EnumerateNtmsObject", rc, 315);
  if (rc == ERROR_NOT_ENOUGH_MEMORY) return RSM_RC_NO_MEMORY;
  if (rc != 0) return RSM_RC_MEDIA_FAILED;
  found = false;
  for (DWORD i = 0; i < count && !found; ++i) {
    NTMS_OBJECTINFORMATIONA p;
    rc = query(session, parts[i], NTMS_PARTITION, p);
    setStatus(status, "GetNtmsObjectInformation", rc, 316);
    if (rc != 0) return RSM_RC_MEDIA_FAILED;
    if (sameVolume(p.Info.Partition, volume)) {
      // Both ids go straight into the caller's record, because the move and the allocation below
      // read them from there. They stay set if either of those fails.
      record->partitionId = parts[i];
      record->physicalMediaId = p.Info.Partition.PhysicalMedia;
      found = true;
    }
  }
  if (!found) {
    setStatus(status, "item not found", 0, 317);
    return RSM_RC_UNAVAILABLE;
  }

  // The move has to come first, since the allocation asks for this partition in the record's own
  // pool.
  rc = MoveToNtmsMediaPool(session, &record->physicalMediaId, &record->poolId);
  setStatus(status, "MoveToNtmsMediaPool", rc, 318);
  if (rc != 0) return takeOverResult(rc);
  rc = AllocateNtmsMedia(session, &record->poolId, &record->partitionId, &record->logicalMediaId,
                         NTMS_ALLOCATE_ERROR_IF_UNAVAILABLE, timeoutMs, nullptr);
  setStatus(status, "AllocateNtmsMedia", rc, 319);
  return takeOverResult(rc);
}

// The drive's device name into the record after a mount.
int rsmGetMountedDrive(rsmMediaRecord* record, rsmStatus* status) {
  // Relies on driveId, which the mount has just filled in.
  NTMS_OBJECTINFORMATIONA d;
  DWORD rc = query(record->session, record->driveId, NTMS_DRIVE, d);
  setStatus(status, "GetNtmsObjectInformation", rc, 40);
  if (rc != 0) return RSM_RC_MEDIA_FAILED;
  // The precision bounds the read of a name that may fill its field without a NUL, and the size
  // bounds the write, so the device name is cut to 63 characters.
  snprintf(record->deviceName, sizeof record->deviceName, "%.*s", (int)sizeof d.Info.Drive.szDeviceName,
           d.Info.Drive.szDeviceName);
  return RSM_RC_OK;
}

// A message to the operator: through the wide form when the manager's
// library has it, else (or when it fails) through the narrow form.
DWORD rsmSubmitOperatorRequest(HANDLE session, DWORD request, const char* text, const NTMS_GUID* first,
                               const NTMS_GUID* second, NTMS_GUID* requestId) {
  // From the system directory, never a searched folder.
  char path[MAX_PATH + 16];
  UINT n = GetSystemDirectoryA(path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) path[0] = '\0';
  else if (path[n - 1] != '\\') strcat(path, "\\");
  // The 16 spare bytes in path are enough for the backslash, the 11 characters of this name and
  // the NUL.
  strcat(path, "NTMSAPI.DLL");
  HMODULE lib = LoadLibraryA(path);
  auto wide = lib ? reinterpret_cast<SUBMIT_NTMS_OPERATOR_REQUEST_W_FN>(GetProcAddress(lib, "SubmitNtmsOperatorRequestW"))
                  : nullptr;
  // Starting from an error means that a missing library, a missing function, a failed allocation
  // and a failed conversion all reach the narrow call below without tests of their own.
  DWORD rc = ERROR_PROC_NOT_FOUND;
  LPWSTR buffer = nullptr;
  if (wide) {
    // One wide character is reserved for each narrow byte, plus the NUL. If the conversion did not
    // fit, it would return 0 and the narrow form would be used.
    size_t chars = strlen(text) + 1;
    buffer = static_cast<LPWSTR>(LocalAlloc(LPTR, chars * sizeof(WCHAR)));
    if (buffer && MultiByteToWideChar(CP_ACP, 0, text, -1, buffer, (int)chars) > 0)
      rc = wide(session, request, buffer, first, second, requestId);
  }
  if (rc != 0) rc = SubmitNtmsOperatorRequestA(session, request, text, first, second, requestId);
  // The library is released only after the last use of wide, which points into it.
  if (lib) FreeLibrary(lib);
  if (buffer) LocalFree(buffer);
  return rc;
}

}  // namespace
}  // namespace medikor

using namespace medikor;

extern "C" {

// Takes a new medium from the record's pool, then looks up its first partition to fill in the
// physical and partition ids. The allocation is undone if any later step fails, so a caller holds
// a medium only when the result is RSM_RC_OK.
int rsmAllocateFromScratch(rsmMediaRecord* record, uint32_t timeoutMs, rsmStatus* status) {
  if (int rc = rsmCheckInit(status)) return rc;
  HANDLE session = record->session;
  // With no partition given, the manager chooses the medium from the pool.
  DWORD rc = AllocateNtmsMedia(session, &record->poolId, nullptr, &record->logicalMediaId, NTMS_ALLOCATE_NEW,
                               timeoutMs, nullptr);
  setStatus(status, "AllocateNtmsMedia", rc, 1);
  switch (rc) {
    case 0: break;
    case ERROR_TIMEOUT: return RSM_RC_TIMEOUT;
    case ERROR_MEDIA_UNAVAILABLE:
    case ERROR_DEVICE_NOT_AVAILABLE: return RSM_RC_UNAVAILABLE;
    case ERROR_NOT_ENOUGH_MEMORY: return RSM_RC_NO_MEMORY;
    default: return RSM_RC_ALLOCATE_FAILED;
  }
  // From here on a medium is allocated, so failures set result and fall through to the release at
  // the end; an early return would leave the medium allocated.
  int result = RSM_RC_OK;
  IdBuffer parts;
  NTMS_OBJECTINFORMATIONA lm;
  rc = query(session, record->logicalMediaId, NTMS_LOGICAL_MEDIA, lm);
  setStatus(status, "GetNtmsObjectInformation", rc, 2);
  if (rc != 0) {
    result = RSM_RC_MEDIA_FAILED;
  } else if (DWORD count = lm.Info.LogicalMedia.dwNumberOfPartitions; !parts.allocate(count)) {
    setStatus(status, "LocalAlloc", 0, 60);
    result = RSM_RC_NO_MEMORY;
  } else {
    // count goes in as the room taken from the logical medium's partition number and comes back as
    // the number of ids listed.
    rc = EnumerateNtmsObject(session, &record->logicalMediaId, parts.get(), &count, NTMS_PARTITION, 0);
    setStatus(status, "EnumerateNtmsObject", rc, 3);
    if (rc != 0 || count == 0) {
      result = RSM_RC_MEDIA_FAILED;
    } else {
      NTMS_OBJECTINFORMATIONA p;
      rc = query(session, parts[0], NTMS_PARTITION, p);
      // The location word takes the information record's size word here.
      setStatus(status, "GetNtmsObjectInformation", rc, p.dwSize);
      if (rc != 0) {
        result = RSM_RC_MEDIA_FAILED;
      } else {
        record->physicalMediaId = p.Info.Partition.PhysicalMedia;
        record->partitionId = parts[0];
      }
    }
  }
  if (result != RSM_RC_OK) {
    // Give the medium back; the caller's block keeps the first failure.
    rsmStatus own{};
    // The call may wait and retry while the medium is busy, and its own result is dropped.
    // logicalMediaId is not cleared, so after a failure the caller must not use it.
    rsmDeleteById(&record->logicalMediaId, session, &own);
  }
  return result;
}

// Looks for the named volume in the record's pool first and in the import pool second. A volume
// found in the record's pool is returned as it is, with no allocation call; timeoutMs matters only
// for the allocation after an import.
int rsmGetSpecificVolser(rsmMediaRecord* record, uint32_t timeoutMs, rsmStatus* status) {
  if (int rc = rsmCheckInit(status)) return rc;
  std::string volume = bounded(record->volumeName, sizeof record->volumeName);
  int rc = rsmFindVolume(record->session, volume, &record->poolId, &record->logicalMediaId, &record->physicalMediaId,
                         &record->partitionId, status);
  // Success and RSM_RC_NO_BUFFER both end here; only "no such volume" leads on to the import pool.
  if (rc != RSM_RC_NO_VOLUME) return rc;
  return rsmFindInImportPool(record, volume, timeoutMs, status);
}

// Finds the volume by its label in the given pool only and releases its logical medium. A busy
// medium is tried once and gives RSM_RC_FAILED, whereas rsmDeleteById waits and tries again.
int rsmDelete(const char* volumeName, HANDLE session, const NTMS_GUID* poolId, rsmStatus* status) {
  if (int rc = rsmCheckInit(status)) return rc;
  NTMS_GUID lm{};
  if (int rc = rsmFindVolume(session, bounded(volumeName, 256), poolId, &lm, nullptr, nullptr, status)) return rc;
  DWORD rc = DeallocateNtmsMedia(session, &lm, 0);
  setStatus(status, "DeallocateNtmsMedia", rc, 14);
  return rc == 0 ? RSM_RC_OK : rc == ERROR_NOT_ENOUGH_MEMORY ? RSM_RC_NO_BUFFER : RSM_RC_FAILED;
}

int rsmDeleteById(const NTMS_GUID* logicalMediaId, HANDLE session, rsmStatus* status) {
  if (int rc = rsmCheckInit(status)) return rc;
  // Only ERROR_BUSY is worth another try. The wait follows each busy answer, the last included, so
  // a medium that stays busy blocks the caller for 5 times 1500 ms, or 7.5 seconds, before
  // RSM_RC_BUSY is returned.
  for (int attempt = 0; attempt < kDeallocateTries; ++attempt) {
    DWORD rc = DeallocateNtmsMedia(session, logicalMediaId, 0);
    setStatus(status, "DeallocateNtmsMedia", rc, 15);
    if (rc == 0) return RSM_RC_OK;
    if (rc == ERROR_NOT_ENOUGH_MEMORY) return RSM_RC_NO_BUFFER;
    if (rc != ERROR_BUSY) return RSM_RC_FAILED;
    Sleep(kBusyWaitMs);
  }
  return RSM_RC_BUSY;
}

int rsmMountMedia(rsmMediaRecord* record, uint32_t mountOptions, uint32_t timeoutMs, rsmStatus* status) {
  if (int rc = rsmCheckInit(status)) return rc;
  // Asks for one medium, and the manager writes the chosen drive into driveId.
  DWORD rc = MountNtmsMedia(record->session, &record->logicalMediaId, &record->driveId, 1, mountOptions, 0, timeoutMs,
                            nullptr);
  setStatus(status, "MountNtmsMedia", rc, 23);
  switch (rc) {
    case 0: break;
    case ERROR_NOT_ENOUGH_MEMORY: return RSM_RC_NO_MEMORY;
    case ERROR_TIMEOUT: return RSM_RC_TIMEOUT;
    case ERROR_INVALID_MEDIA: return RSM_RC_UNAVAILABLE;
    default: return RSM_RC_MOUNT_FAILED;
  }
  // A failure in this lookup is returned as RSM_RC_MEDIA_FAILED although the medium has been
  // mounted.
  return rsmGetMountedDrive(record, status);
}

int rsmDismount(HANDLE session, const NTMS_GUID* logicalMediaId, rsmStatus* status) {
  if (int rc = rsmCheckInit(status)) return rc;
  DWORD rc = DismountNtmsMedia(session, logicalMediaId, 1, 0);
  setStatus(status, "DismountNtmsMedia", rc, 18);
  return rc == 0 ? RSM_RC_OK : rc == ERROR_NOT_ENOUGH_MEMORY ? RSM_RC_NO_BUFFER : RSM_RC_FAILED;
}

// Walks the manager's drives and dismounts the media that carry the server's label type. It takes
// no session from the caller, so it opens one of its own; after that, failures are kept in result
// and no path returns before the session is closed.
int rsmDismountAllDrives(rsmStatus* status) {
  if (int rc = rsmCheckInit(status)) return rc;
  HANDLE session = OpenNtmsSessionA(nullptr, state().applicationName, 0);
  if (session == INVALID_HANDLE_VALUE || session == nullptr) {
    // The error is read first, because a later call could replace it.
    DWORD err = GetLastError();
    setStatus(status, "OpenNtmsSession", err, 400);
    return sessionOpenFailure(err);
  }
  int result = RSM_RC_OK;
  IdBuffer drives;
  DWORD count = 50;
  DWORD rc = 0;
  if (!drives.allocate(count)) {
    setStatus(status, "LocalAlloc", RSM_RC_NO_MEMORY, 401);
    result = RSM_RC_NO_MEMORY;
  } else {
    // With no container given, the listing covers the drives of all libraries and not those of a
    // single one.
    rc = EnumerateNtmsObject(session, nullptr, drives.get(), &count, NTMS_DRIVE, 0);
    setStatus(status, "EnumerateNtmsObject", rc, 402);
    if (rc == ERROR_INSUFFICIENT_BUFFER || rc == ERROR_OBJECT_NOT_FOUND) {
      // The second list gets two entries more than the manager asked for, so 60 drives give room
      // for 62.
      count += 2;
      if (!drives.allocate(count)) {
        setStatus(status, "LocalAlloc", rc, 404);
        result = RSM_RC_NO_BUFFER;
      } else {
        rc = EnumerateNtmsObject(session, nullptr, drives.get(), &count, NTMS_DRIVE, 0);
        setStatus(status, "EnumerateNtmsObject", rc, 405);
        if (rc != 0) result = RSM_RC_FAILED;
      }
    } else if (rc != 0) {
      result = RSM_RC_FAILED;
    }
    if (result == RSM_RC_OK && count == 0) {
      setStatus(status, "item not found", 0, 403);
      result = RSM_RC_NOT_FOUND;
    }
  }
  // rc still holds the result of the last listing, so a failed listing skips the loop. Errors
  // inside it go to q, which lets the loop go on after a single drive has failed.
  for (DWORD i = 0; result != RSM_RC_NOT_FOUND && drives.get() && rc == 0 && i < count; ++i) {
    NTMS_OBJECTINFORMATIONA d;
    DWORD q = query(session, drives[i], NTMS_DRIVE, d);
    if (q != 0) {
      setStatus(status, "GetNtmsObjectInformation", q, 406);
      result = RSM_RC_FAILED;
      // A drive that cannot be queried stops the walk, while a failed partition query or dismount
      // further down is noted and the next drive is tried. The status block then shows the failure
      // written last.
      break;
    }
    DWORD st = d.Info.Drive.State;
    // Only a drive that holds a medium and names its partition can be traced to a logical medium;
    // empty or idle drives are passed over without an error.
    if ((st != NTMS_DRIVESTATE_MOUNTED && st != NTMS_DRIVESTATE_LOADED) || isZeroId(d.Info.Drive.SavedPartitionId))
      continue;
    NTMS_OBJECTINFORMATIONA p;
    q = query(session, d.Info.Drive.SavedPartitionId, NTMS_PARTITION, p);
    if (q != 0) {
      setStatus(status, "GetNtmsObjectInformation", q, 407);
      result = RSM_RC_FAILED;
      continue;
    }
    if (strncasecmp(p.Info.Partition.szOmidLabelType, kLabelType, sizeof p.Info.Partition.szOmidLabelType) != 0)
      continue;
    // The drive record gives only a partition, so the logical medium needed for the dismount comes
    // from the partition's record.
    q = DismountNtmsMedia(session, &p.Info.Partition.LogicalMedia, 1, 0);
    if (q != 0) {
      setStatus(status, "DismountNtmsMedia", q, 408);
      result = RSM_RC_FAILED;
    }
  }
  CloseNtmsSession(session);
  return result;
}

// Ejects nothing itself: it finds the medium's slot and library, has the callback word a message
// and submits that to the operator. The volume is looked up in the given pool only.
int rsmEjectMedia(const char* volumeName, HANDLE session, const NTMS_GUID* poolId, rsmStatus* status) {
  if (int rc = rsmCheckInit(status)) return rc;
  std::string volume = bounded(volumeName, 256);
  NTMS_GUID pmId{};
  if (int rc = rsmFindVolume(session, volume, poolId, nullptr, &pmId, nullptr, status)) return rc;
  // Without the medium's library and slot no request can be made: that is
  // reported, not passed off as a request made.
  NTMS_OBJECTINFORMATIONA pm, lib, slot;
  DWORD rc = query(session, pmId, NTMS_PHYSICAL_MEDIA, pm);
  // Holds the location of the query made last. If the library query fails, rc is set and failedAt
  // is 410, so the slot query is skipped and 410 is reported.
  uint32_t failedAt = 409;
  if (rc == 0) {
    rc = query(session, pm.Info.PhysicalMedia.CurrentLibrary, NTMS_LIBRARY, lib);
    failedAt = 410;
  }
  if (rc == 0) {
    rc = query(session, pm.Info.PhysicalMedia.HomeSlot, NTMS_STORAGESLOT, slot);
    failedAt = 411;
  }
  if (rc != 0) {
    setStatus(status, "GetNtmsObjectInformation", rc, failedAt);
    return RSM_RC_MEDIA_FAILED;
  }
  rsmOperatorMessageFn message = state().record.operatorMessage;
  // With no callback there is no text to send, so the call ends in success without a request; the
  // status block keeps the volume search's last step.
  if (!message) return RSM_RC_OK;
  char text[260] = "";
  std::string libraryName = bounded(lib.szName, sizeof lib.szName);
  message(text, kOperatorMessageNumber, volume.c_str(), slot.Info.StorageSlot.Number, libraryName.c_str());
  // The callback may have filled all 260 bytes, so the end is set here before the text is read as
  // a string.
  text[sizeof text - 1] = '\0';
  // A plain message refers to no medium or drive, so both object ids are zero.
  NTMS_GUID none1{}, none2{}, requestId{};
  rc = rsmSubmitOperatorRequest(session, NTMS_OPREQ_MESSAGE, text, &none1, &none2, &requestId);
  if (rc != 0) {
    setStatus(status, "SubmitNtmsOperatorRequest", rc, 412);
    return RSM_RC_FAILED;
  }
  return RSM_RC_OK;
}

int rsmGetPData(HANDLE session, const NTMS_GUID* physicalMediaId, char* barCode, uint32_t* barCodeLength,
                char* sequenceNumber, rsmStatus* status) {
  if (int rc = rsmCheckInit(status)) return rc;
  // Set before the query, so a failed query or a bar code that is not in the OK state leaves a
  // length of 0. In those cases barCode is not written, and callers should go by the length.
  if (barCodeLength) *barCodeLength = 0;
  NTMS_OBJECTINFORMATIONA pm;
  prepareInfo(pm, NTMS_PHYSICAL_MEDIA);
  DWORD rc = GetNtmsObjectInformationA(session, physicalMediaId, &pm);
  if (rc != 0) {
    setStatus(status, "GetNtmsObjectInformation", rc, 20);
    return RSM_RC_MEDIA_FAILED;
  }
  const NTMS_PMIDINFORMATIONA& p = pm.Info.PhysicalMedia;
  // Fills the caller's whole field, with zeros behind a short number; a number that takes the full
  // length gets no NUL.
  if (sequenceNumber) strncpy(sequenceNumber, p.szSequenceNumber, NTMS_SEQUENCE_LENGTH);
  if (p.BarCodeState == NTMS_BARCODESTATE_OK) {
    if (barCode) strncpy(barCode, p.szBarCode, NTMS_BARCODE_LENGTH);
    // Measured on the manager's field and not on the copy, so a caller can ask for the length
    // alone with a null barCode.
    if (barCodeLength) *barCodeLength = (uint32_t)strnlen(p.szBarCode, NTMS_BARCODE_LENGTH);
  }
  return RSM_RC_OK;
}

// Goes from the volume's label to its physical medium and on to the library that holds it now.
// online is written only when all of these steps succeed, so a caller must check the result first.
int rsmQueryMedia(const char* volumeName, HANDLE session, const NTMS_GUID* poolId, uint32_t* online,
                  rsmStatus* status) {
  if (int rc = rsmCheckInit(status)) return rc;
  NTMS_GUID pmId{};
  if (int rc = rsmFindVolume(session, bounded(volumeName, 256), poolId, nullptr, &pmId, nullptr, status)) return rc;
  NTMS_OBJECTINFORMATIONA pm, lib;
  DWORD rc = query(session, pmId, NTMS_PHYSICAL_MEDIA, pm);
  setStatus(status, "GetNtmsObjectInformation", rc, 24);
  if (rc != 0) return RSM_RC_NO_VOLUME;
  rc = query(session, pm.Info.PhysicalMedia.CurrentLibrary, NTMS_LIBRARY, lib);
  setStatus(status, "GetNtmsObjectInformation", rc, 25);
  if (rc != 0) return RSM_RC_FAILED;
  // Gives 1 for a medium in an online library and 0 for one in a library of any other type.
  if (online) *online = lib.Info.Library.LibraryType == NTMS_LIBRARYTYPE_ONLINE ? 1 : 0;
  return RSM_RC_OK;
}

int rsmUpdateRsmDB(HANDLE session, const NTMS_GUID* logicalMediaId, const NTMS_GUID* partitionId, const char* name,
                   uint32_t byteCount, void* onMediaIdentifier, rsmStatus* status) {
  if (int rc = rsmCheckInit(status)) return rc;
  NTMS_OBJECTINFORMATIONA p;
  prepareInfo(p, NTMS_PARTITION);
  // The whole record is read first because the update below writes it back whole; only the name
  // and description are changed in between.
  DWORD rc = GetNtmsObjectInformationA(session, partitionId, &p);
  if (rc != 0) {
    setStatus(status, "GetNtmsObjectInformation", rc, 41);
    return RSM_RC_MEDIA_FAILED;
  }
  // A longer name is cut to the fields' room (63 and 126 characters).
  const char* n = name ? name : "";
  snprintf(p.szName, sizeof p.szName, "%s", n);
  snprintf(p.szDescription, sizeof p.szDescription, "%s", n);
  rc = SetNtmsObjectInformationA(session, partitionId, &p);
  if (rc != 0) {
    setStatus(status, "SetNtmsObjectInformation", rc, 42);
    return RSM_RC_MEDIA_FAILED;
  }
  // The caller must supply at least byteCount bytes at onMediaIdentifier, as nothing here checks
  // it. The partition's new name is already stored by now and stays if this step fails.
  rc = UpdateNtmsOmidInfo(session, logicalMediaId, NTMS_OMID_TYPE_FILESYSTEM_INFO, byteCount, onMediaIdentifier);
  if (rc != 0) {
    setStatus(status, "UpdateNtmsOmidInfo", rc, 26);
    return RSM_RC_MEDIA_FAILED;
  }
  return RSM_RC_OK;
}

}  // extern "C"
