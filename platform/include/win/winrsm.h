// The removable-storage manager of the simulated host ("ntmsapi.dll"):
// sessions, its object database, media pools, media allocation, mounts and
// operator requests.
//
// Objects are named by 16-byte ids (NTMS_GUID) and have a type: drive (5),
// library (9), logical media (11), media pool (12), media type (13),
// partition (14), physical media (15), storage slot (16).  The database is
// kept in "rsm.db" in the host directory, so every session of every process
// of the host sees one database; the host (orva/hostrsm.h) puts libraries,
// drives, slots, media types and media into it.
//
// Sessions: OpenNtmsSessionA gives INVALID_HANDLE_VALUE and the last error
// ERROR_INVALID_PARAMETER (null application), ERROR_BAD_NETPATH (a server
// other than this computer), ERROR_NOT_READY (the host's manager is
// stopped).  Every other call answers ERROR_INVALID_HANDLE for a handle that
// is not an open session of this process.
//
// Pools: named by paths whose parts are joined by '\' ("Top\Inst\Lib"),
// compared without case; each part holds at most 63 characters
// (ERROR_INVALID_NAME).  A pool's parent must exist (ERROR_OBJECT_NOT_FOUND).
// CreateNtmsMediaPoolA opens (NTMS_OPEN_EXISTING: ERROR_OBJECT_NOT_FOUND
// when missing), creates (NTMS_CREATE_NEW: ERROR_ALREADY_EXISTS, id kept,
// when there) or does either (NTMS_OPEN_ALWAYS).  New pools are application
// pools; a pool keeps the media type it was made with.  DeleteNtmsMediaPool
// refuses a pool with sub-pools or media (ERROR_DIR_NOT_EMPTY) and one that
// is not an application pool (ERROR_ACCESS_DENIED).
//
// Enumeration lists the ids of one type inside a container: drives, slots
// and media types of a library; sub-pools of a pool (no container: the top
// pools); physical media, partitions and logical media of a pool;
// partitions of a physical or a logical medium; without a container every
// object of the type.  A short list gets ERROR_INSUFFICIENT_BUFFER with
// *count set to the number needed; an unknown container
// ERROR_OBJECT_NOT_FOUND.
//
// Object information: one 896-byte record whose dwSize must be 896 and
// whose dwType must be the object's type (else ERROR_INVALID_PARAMETER);
// ERROR_OBJECT_NOT_FOUND for an unknown id.  Counts (drives, slots, media
// types, sub-pools, media, partitions) are filled from the database.
// SetNtmsObjectInformationA writes the name, the description, Enabled, and
// for a pool its allocation and deallocation policies.
//
// Media: AllocateNtmsMedia takes an available partition of the pool's own
// media, or with the pool's NTMS_ALLOCATE_FROMSCRATCH policy one of a
// scratch pool of the same media type (its medium moves into the pool), or
// the partition named (which must be in the pool and available); it makes
// a logical medium.  None available: ERROR_MEDIA_UNAVAILABLE, or with a
// time-out ERROR_TIMEOUT (nothing can arrive while it would wait, so it
// does not wait).  DeallocateNtmsMedia gives ERROR_BUSY for a medium in a
// drive; with the pool's NTMS_DEALLOCATE_TOSCRATCH policy a medium whose
// partitions are all free goes back to a scratch pool of its type.
// MoveToNtmsMediaPool refuses a pool of another media type
// (ERROR_INVALID_MEDIA).  MountNtmsMedia puts each logical medium into a
// free drive of its library (the drive it is in already, else an empty
// one, else a loaded one, which is unloaded): the drive becomes
// NTMS_DRIVESTATE_MOUNTED with the partition as its saved partition; a
// library offline or not ready gives ERROR_DEVICE_NOT_AVAILABLE, no drive
// free ERROR_DEVICE_NOT_AVAILABLE (no time-out, or
// NTMS_MOUNT_ERROR_NOT_AVAILABLE) or ERROR_TIMEOUT.  DismountNtmsMedia
// empties the drive (NTMS_DISMOUNT_DEFERRED: leaves it loaded); a medium in
// no drive is left as it is.  UpdateNtmsOmidInfo with
// NTMS_OMID_TYPE_FILESYSTEM_INFO takes an NTMS_FILESYSTEM_INFOA (at least
// its size, at most 65,536 bytes; else ERROR_INVALID_PARAMETER): the
// partitions of the logical medium get its FileSystemType as label type
// and its VolumeName as label id.  Operator
// requests (types 1 to 5) are recorded in the database with their text.
//
// Export and import: ExportNtmsDatabase writes the whole database into the
// export folder, the system directory followed by "\NtmsData\Export" (made
// when missing), as the file RSM_EXPORT_FILE_NAME, replacing it;
// ImportNtmsDatabase makes that file's contents the database (the
// manager's running state stays): ERROR_FILE_NOT_FOUND without the file,
// ERROR_INVALID_DATA for a file that is not an export.  Both give
// ERROR_NOT_READY while the manager is stopped.
//
// Faults: every function first asks the fault switch under its own name
// ("OpenNtmsSessionA", "EnumerateNtmsObject", ...); OpenNtmsSessionA then
// fails with INVALID_HANDLE_VALUE and that last error, the others return it.
#pragma once
#include "wintypes.h"
#include "winerror.h"

#ifndef ERROR_NO_NETWORK
#define ERROR_NO_NETWORK          1222L
#endif
#ifndef ERROR_INVALID_MEDIA
#define ERROR_INVALID_MEDIA       4300L
#endif
#ifndef ERROR_MEDIA_UNAVAILABLE
#define ERROR_MEDIA_UNAVAILABLE   4308L
#endif
#ifndef ERROR_OBJECT_NOT_FOUND
#define ERROR_OBJECT_NOT_FOUND    4312L
#endif
#ifndef ERROR_DEVICE_NOT_AVAILABLE
#define ERROR_DEVICE_NOT_AVAILABLE 4319L
#endif

struct NTMS_GUID {
  BYTE id[16];
};
typedef NTMS_GUID* LPNTMS_GUID;

// Object types.
#define NTMS_DRIVE          5
#define NTMS_LIBRARY        9
#define NTMS_LOGICAL_MEDIA  11
#define NTMS_MEDIA_POOL     12
#define NTMS_MEDIA_TYPE     13
#define NTMS_PARTITION      14
#define NTMS_PHYSICAL_MEDIA 15
#define NTMS_STORAGESLOT    16

// CreateNtmsMediaPoolA actions.
#define NTMS_OPEN_EXISTING 1
#define NTMS_CREATE_NEW    2
#define NTMS_OPEN_ALWAYS   3

#define NTMS_POOLTYPE_SCRATCH     1
#define NTMS_POOLTYPE_FOREIGN     2
#define NTMS_POOLTYPE_IMPORT      3
#define NTMS_POOLTYPE_APPLICATION 1000
#define NTMS_ALLOCATE_FROMSCRATCH 1
#define NTMS_DEALLOCATE_TOSCRATCH 1

#define NTMS_LIBRARYTYPE_OFFLINE    1
#define NTMS_LIBRARYTYPE_ONLINE     2
#define NTMS_LIBRARYTYPE_STANDALONE 3
// dwOperationalState of every object.
#define NTMS_READY    0
#define NTMS_NOT_READY 1

#define NTMS_DRIVESTATE_DISMOUNTED 0
#define NTMS_DRIVESTATE_MOUNTED    1
#define NTMS_DRIVESTATE_LOADED     2

#define NTMS_PARTSTATE_AVAILABLE 1
#define NTMS_PARTSTATE_ALLOCATED 2

#define NTMS_BARCODESTATE_OK         1
#define NTMS_BARCODESTATE_UNREADABLE 2

// AllocateNtmsMedia options.
#define NTMS_ALLOCATE_NEW                   1
#define NTMS_ALLOCATE_ERROR_IF_UNAVAILABLE  4
// MountNtmsMedia options.
#define NTMS_MOUNT_READ                1
#define NTMS_MOUNT_WRITE               2
#define NTMS_MOUNT_ERROR_NOT_AVAILABLE 4
// DismountNtmsMedia options.
#define NTMS_DISMOUNT_DEFERRED 1

#define NTMS_OMID_TYPE_FILESYSTEM_INFO 1

// Operator request types.
#define NTMS_OPREQ_NEWMEDIA      1
#define NTMS_OPREQ_CLEANER       2
#define NTMS_OPREQ_DEVICESERVICE 3
#define NTMS_OPREQ_MOVEMEDIA     4
#define NTMS_OPREQ_MESSAGE       5

#define NTMS_OBJECTNAME_LENGTH  64
#define NTMS_DESCRIPTION_LENGTH 127
#define NTMS_DEVICENAME_LENGTH  64
#define NTMS_BARCODE_LENGTH     64
#define NTMS_SEQUENCE_LENGTH    32
#define NTMS_OMIDLABELID_LENGTH 255
#define NTMS_OMIDLABELTYPE_LENGTH 64

struct NTMS_DRIVEINFORMATIONA {
  DWORD Number;
  DWORD State;                       // NTMS_DRIVESTATE_*
  NTMS_GUID DriveType;
  CHAR szDeviceName[NTMS_DEVICENAME_LENGTH];
  CHAR szSerialNumber[32];
  NTMS_GUID Library;
  NTMS_GUID SavedPartitionId;        // the partition in the drive (all zero: none)
  DWORD dwMountCount;
};
struct NTMS_LIBRARYINFORMATION {
  DWORD LibraryType;                 // NTMS_LIBRARYTYPE_*
  DWORD dwNumberOfDrives;
  DWORD dwNumberOfSlots;
  DWORD dwNumberOfMediaTypes;
};
struct NTMS_MEDIATYPEINFORMATION {
  DWORD MediaType;
  DWORD NumberOfSides;
  DWORD ReadWriteCharacteristics;
  DWORD DeviceType;
};
struct NTMS_MEDIAPOOLINFORMATION {
  DWORD PoolType;                    // NTMS_POOLTYPE_*
  NTMS_GUID MediaType;               // all zero: any
  NTMS_GUID Parent;                  // all zero: a top pool
  DWORD AllocationPolicy;
  DWORD DeallocationPolicy;
  DWORD dwMaxAllocates;
  DWORD dwNumberOfPhysicalMedia;
  DWORD dwNumberOfLogicalMedia;
  DWORD dwNumberOfMediaPools;        // sub-pools
};
struct NTMS_LMIDINFORMATION {
  NTMS_GUID MediaPool;
  DWORD dwNumberOfPartitions;
};
struct NTMS_PARTITIONINFORMATIONA {
  NTMS_GUID PhysicalMedia;
  NTMS_GUID LogicalMedia;            // all zero while available
  DWORD State;                       // NTMS_PARTSTATE_*
  WORD Side;
  DWORD dwOmidLabelIdLength;
  BYTE OmidLabelId[NTMS_OMIDLABELID_LENGTH];
  CHAR szOmidLabelType[NTMS_OMIDLABELTYPE_LENGTH];
  DWORD dwMountCount;
  DWORD dwAllocateCount;
};
struct NTMS_PMIDINFORMATIONA {
  NTMS_GUID MediaType;
  NTMS_GUID MediaPool;
  NTMS_GUID CurrentLibrary;
  NTMS_GUID HomeSlot;
  NTMS_GUID Location;                // the slot, or the drive it is in
  DWORD LocationType;                // NTMS_STORAGESLOT or NTMS_DRIVE
  CHAR szBarCode[NTMS_BARCODE_LENGTH];
  DWORD BarCodeState;                // NTMS_BARCODESTATE_*
  CHAR szSequenceNumber[NTMS_SEQUENCE_LENGTH];
  DWORD dwNumberOfPartitions;
};
struct NTMS_STORAGESLOTINFORMATION {
  DWORD Number;
  DWORD State;
  NTMS_GUID Library;
};

// The object-information record: 896 bytes, the type's part at offset 256.
struct NTMS_OBJECTINFORMATIONA {
  DWORD dwSize;                      // 896
  DWORD dwType;                      // NTMS_* object type
  SYSTEMTIME Created;
  SYSTEMTIME Modified;
  NTMS_GUID ObjectGuid;
  BOOL Enabled;
  DWORD dwOperationalState;          // NTMS_READY, NTMS_NOT_READY
  CHAR szName[NTMS_OBJECTNAME_LENGTH];
  CHAR szDescription[NTMS_DESCRIPTION_LENGTH];
  union {
    NTMS_DRIVEINFORMATIONA Drive;
    NTMS_LIBRARYINFORMATION Library;
    NTMS_MEDIATYPEINFORMATION MediaType;
    NTMS_MEDIAPOOLINFORMATION MediaPool;
    NTMS_LMIDINFORMATION LogicalMedia;
    NTMS_PARTITIONINFORMATIONA Partition;
    NTMS_PMIDINFORMATIONA PhysicalMedia;
    NTMS_STORAGESLOTINFORMATION StorageSlot;
    BYTE Reserved[640];
  } Info;
};
typedef NTMS_OBJECTINFORMATIONA* LPNTMS_OBJECTINFORMATIONA;
static_assert(sizeof(NTMS_OBJECTINFORMATIONA) == 896, "object information record");

// The on-media identifier in file-system form (UpdateNtmsOmidInfo), 324 bytes.
struct NTMS_FILESYSTEM_INFOA {
  CHAR FileSystemType[64];           // becomes the label type
  CHAR VolumeName[256];              // becomes the label id
  DWORD SerialNumber;
};

// INVALID_HANDLE_VALUE on failure (GetLastError).  `server` null or this
// computer; `options` is not looked at.
HANDLE OpenNtmsSessionA(LPCSTR server, LPCSTR application, DWORD options);
DWORD CloseNtmsSession(HANDLE session);
DWORD CreateNtmsMediaPoolA(HANDLE session, LPCSTR poolName, const NTMS_GUID* mediaType, DWORD action,
                           LPSECURITY_ATTRIBUTES sa, LPNTMS_GUID poolId);
DWORD DeleteNtmsMediaPool(HANDLE session, const NTMS_GUID* poolId);
DWORD EnumerateNtmsObject(HANDLE session, const NTMS_GUID* container, LPNTMS_GUID list, LPDWORD count,
                          DWORD type, DWORD options);
DWORD GetNtmsObjectInformationA(HANDLE session, const NTMS_GUID* id, LPNTMS_OBJECTINFORMATIONA info);
DWORD SetNtmsObjectInformationA(HANDLE session, const NTMS_GUID* id, LPNTMS_OBJECTINFORMATIONA info);
// `partition` null: any available one.  The new logical medium's id goes
// to *logicalMedia.  `allocationInfo` may be null and is not filled.
DWORD AllocateNtmsMedia(HANDLE session, const NTMS_GUID* pool, const NTMS_GUID* partition,
                        LPNTMS_GUID logicalMedia, DWORD options, DWORD timeoutMs, LPVOID allocationInfo);
DWORD DeallocateNtmsMedia(HANDLE session, const NTMS_GUID* logicalMedia, DWORD options);
DWORD MoveToNtmsMediaPool(HANDLE session, const NTMS_GUID* physicalMedia, const NTMS_GUID* pool);
// Mounts `count` logical media; drive i's id goes to drives[i].
// `mountInfo` may be null and is not filled.
DWORD MountNtmsMedia(HANDLE session, const NTMS_GUID* media, LPNTMS_GUID drives, DWORD count, DWORD options,
                     int priority, DWORD timeoutMs, LPVOID mountInfo);
DWORD DismountNtmsMedia(HANDLE session, const NTMS_GUID* media, DWORD count, DWORD options);
DWORD UpdateNtmsOmidInfo(HANDLE session, const NTMS_GUID* logicalMedia, DWORD labelType, DWORD numberOfBytes,
                         LPVOID labelInfo);
// The request's id goes to *requestId (may be null); the ids may be null.
DWORD SubmitNtmsOperatorRequestA(HANDLE session, DWORD request, LPCSTR message, const NTMS_GUID* arg1,
                                 const NTMS_GUID* arg2, LPNTMS_GUID requestId);
DWORD SubmitNtmsOperatorRequestW(HANDLE session, DWORD request, LPCWSTR message, const NTMS_GUID* arg1,
                                 const NTMS_GUID* arg2, LPNTMS_GUID requestId);

#define RSM_EXPORT_FILE_NAME "NTMSDATA.EXP"
DWORD ExportNtmsDatabase(HANDLE session);
DWORD ImportNtmsDatabase(HANDLE session);

typedef DWORD (*SUBMIT_NTMS_OPERATOR_REQUEST_W_FN)(HANDLE, DWORD, LPCWSTR, const NTMS_GUID*, const NTMS_GUID*,
                                                    LPNTMS_GUID);
