// medikor: the backup server's library for removable media through the
// removable-storage manager (win/winrsm.h).  The server hands it an
// initialisation record once (rsmSysInitialize), opens a session through it
// (rsmLibInitialize), has it build the server's media pools, and asks it to
// allocate, find, mount, dismount, release and label media.  Every export
// returns one of the RSM_RC_* codes and fills the caller's 40-byte status
// block with the step it performed last, that step's manager result and a
// location number.  The library keeps no state but the record and two names
// built from it, takes no locks and starts no threads.
//
// 64-bit layouts: the record's callback and the media record's session are
// pointers of 8 bytes here, so the initialisation record is 464 bytes
// (callback at 456) and every field of the media record after the session
// sits 4 bytes later than with a 4-byte handle: pool id 8, logical media id
// 24, physical media id 40, partition id 56, drive id 72, device name 88,
// unused 152, volume name 156 (the record is 416 bytes with a 256-byte
// volume name).  The status block has no pointer and stays 40 bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include "win/wintypes.h"
#include "win/winrsm.h"

// Result codes of the exports.
#define RSM_RC_OK              0
#define RSM_RC_TIMEOUT         2    // the manager's time-out (allocation, move, mount)
#define RSM_RC_UNAVAILABLE     3    // medium or device unavailable, invalid medium, volume not imported
#define RSM_RC_MEDIA_FAILED    4    // a found medium, partition or drive could not be queried or updated
#define RSM_RC_NO_MEMORY       20
#define RSM_RC_MOUNT_FAILED    21
#define RSM_RC_ALLOCATE_FAILED 30
#define RSM_RC_NOT_READY       130  // the manager is not ready or not reachable
#define RSM_RC_NO_BUFFER       131
#define RSM_RC_FAILED          132
#define RSM_RC_NOT_FOUND       147
#define RSM_RC_BUSY            156
#define RSM_RC_EXISTS          183
#define RSM_RC_NO_VOLUME       187

#define MEDIKOR_API __attribute__((visibility("default")))

extern "C" {

// Builds the text of an operator message into `text` (260 bytes, empty on
// entry); its result is not used.
typedef int (*rsmOperatorMessageFn)(char* text, int messageNumber, const char* volumeName, uint32_t slotNumber,
                                    const char* libraryName);

struct rsmInitRecord {
  uint32_t version;                   // 0: must be 1
  char poolRoot[129];                 // 4: the server's top media pool
  char applicationName[65];           // 133
  char instanceName[257];             // 198
  char alignment;                     // 455
  rsmOperatorMessageFn operatorMessage;  // 456: may be null
};

struct rsmStatus {
  char text[32];                      // the step; NUL-terminated when shorter
  uint32_t apiResult;                 // 32
  uint32_t location;                  // 36
};

struct rsmMediaRecord {
  HANDLE session;                     // 0
  NTMS_GUID poolId;                   // 8 (input)
  NTMS_GUID logicalMediaId;           // 24
  NTMS_GUID physicalMediaId;          // 40
  NTMS_GUID partitionId;              // 56
  NTMS_GUID driveId;                  // 72
  char deviceName[64];                // 88
  uint32_t unused;                    // 152: not read or written
  char volumeName[256];               // 156: NUL-terminated
};

MEDIKOR_API int rsmSysInitialize(const rsmInitRecord* record, rsmStatus* status);
MEDIKOR_API int rsmLibInitialize(HANDLE* session, NTMS_GUID* poolId, const char* libraryName, rsmStatus* status);
MEDIKOR_API int rsmTerminate(HANDLE session);
MEDIKOR_API int rsmBuildMediaPool(HANDLE session, const char* libraryName, const char* mediaTypeName, rsmStatus* status);
MEDIKOR_API int rsmDestroyMediaPool(HANDLE session, const char* libraryName, rsmStatus* status);

MEDIKOR_API int rsmAllocateFromScratch(rsmMediaRecord* record, uint32_t timeoutMs, rsmStatus* status);
MEDIKOR_API int rsmGetSpecificVolser(rsmMediaRecord* record, uint32_t timeoutMs, rsmStatus* status);
MEDIKOR_API int rsmDelete(const char* volumeName, HANDLE session, const NTMS_GUID* poolId, rsmStatus* status);
MEDIKOR_API int rsmDeleteById(const NTMS_GUID* logicalMediaId, HANDLE session, rsmStatus* status);
MEDIKOR_API int rsmMountMedia(rsmMediaRecord* record, uint32_t mountOptions, uint32_t timeoutMs, rsmStatus* status);
MEDIKOR_API int rsmDismount(HANDLE session, const NTMS_GUID* logicalMediaId, rsmStatus* status);
MEDIKOR_API int rsmDismountAllDrives(rsmStatus* status);
MEDIKOR_API int rsmEjectMedia(const char* volumeName, HANDLE session, const NTMS_GUID* poolId, rsmStatus* status);
// barCode 64 bytes, sequenceNumber 32 bytes.
MEDIKOR_API int rsmGetPData(HANDLE session, const NTMS_GUID* physicalMediaId, char* barCode, uint32_t* barCodeLength,
                char* sequenceNumber, rsmStatus* status);
MEDIKOR_API int rsmQueryMedia(const char* volumeName, HANDLE session, const NTMS_GUID* poolId, uint32_t* online,
                  rsmStatus* status);
MEDIKOR_API int rsmUpdateRsmDB(HANDLE session, const NTMS_GUID* logicalMediaId, const NTMS_GUID* partitionId, const char* name,
                   uint32_t byteCount, void* onMediaIdentifier, rsmStatus* status);

// The entry point: does nothing.
MEDIKOR_API BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

}  // extern "C"

static_assert(sizeof(rsmInitRecord) == 464 && offsetof(rsmInitRecord, poolRoot) == 4 &&
                  offsetof(rsmInitRecord, applicationName) == 133 && offsetof(rsmInitRecord, instanceName) == 198 &&
                  offsetof(rsmInitRecord, operatorMessage) == 456,
              "initialisation record");
static_assert(sizeof(rsmStatus) == 40, "status block");
static_assert(offsetof(rsmMediaRecord, poolId) == 8 && offsetof(rsmMediaRecord, deviceName) == 88 &&
                  offsetof(rsmMediaRecord, volumeName) == 156,
              "media record");
