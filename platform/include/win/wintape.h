// Win32 tape drives over tape image files of the simulated host.
//
// Names.  A drive is opened with CreateFile("\\.\TapeN") (either
// separator, any case); its medium is the image "tapes/TapeN.tap" in the
// host directory, made with hostTapeCreate (orva/hosttape.h), which also
// enters the drive in the SCSI device map: HKLM
// "HARDWARE\DEVICEMAP\Scsi\Scsi Port P\Scsi Bus B\Target Id T\Logical Unit
// Id L", value "DeviceName" = "TapeN".  A "\\.\TapeN" without an image:
// ERROR_FILE_NOT_FOUND.  Opens take OPEN_EXISTING or OPEN_ALWAYS (else
// ERROR_INVALID_PARAMETER); an access mask with reserved bits set (all bits
// set, say) is refused with ERROR_INVALID_PARAMETER.  A drive has one
// handle at a time among all processes of the host: a second open gives
// ERROR_SHARING_VIOLATION (32).  Handles are closed with CloseHandle, which
// writes nothing to the medium.
//
// Medium.  Records of 1 to MAXIMUM block size bytes, filemarks and setmarks,
// then the end of data.  The position and the loaded state live in the
// image, so they stay across closes, opens and processes.  The logical
// position counts every record and every mark before it (partition 1).
//
// Transfers.  ReadFile reads one record (variable blocks, medium block size
// 0) or count / block size records (fixed blocks; a count that is not a
// multiple: ERROR_INVALID_PARAMETER).  Failures, FALSE with the last error:
//   ERROR_FILEMARK_DETECTED 1101   at a filemark; the position is past it
//   ERROR_SETMARK_DETECTED 1103    at a setmark; the position is past it
//   ERROR_NO_DATA_DETECTED 1104    at the end of data
//   ERROR_MORE_DATA 234            a record longer than the buffer: the
//                                  buffer's worth is read, the record passed
//   ERROR_INVALID_BLOCK_LENGTH 1106 fixed blocks: a record of another size
//   ERROR_NO_MEDIA_IN_DRIVE 1112   after an unload, until the next load
//   ERROR_ACCESS_DENIED 5          a read on a handle opened without read
// A fixed-block read that meets a mark after some blocks returns those
// blocks (TRUE) and stops before the mark.  WriteFile writes the records at
// the position and ends the data there (everything after is gone):
// ERROR_WRITE_PROTECT 19 on a protected medium; ERROR_END_OF_MEDIA 1100 for
// a write that ends inside the early-warning zone (written, count set) or
// past the capacity (nothing written).
//
// Tape functions return the Win32 result and leave it as the last error too
// (NO_ERROR on success).  The immediate flags are accepted and ignored.
// SetTapePosition's relative counts (TAPE_SPACE_RELATIVE_BLOCKS,
// TAPE_SPACE_FILEMARKS, TAPE_SPACE_SETMARKS) are the signed low 32 bits; the
// high half is not looked at.  Spacing blocks stops at a mark with 1101 or
// 1103, the mark passed (forwards: past it, backwards: before it); spacing
// reaches the end of data with 1104 and the beginning with 1102.  Spacing
// marks passes records (and the other kind of mark).  TAPE_LOGICAL_BLOCK
// and TAPE_ABSOLUTE_BLOCK take the 64-bit object number of both halves; past
// the end of data: 1104 at the end.  TAPE_SPACE_SEQUENTIAL_*:
// ERROR_INVALID_FUNCTION.  WriteTapemark with count 0 only flushes.
// EraseTape (short or long) ends the data at the position.  PrepareTape
// TAPE_LOAD loads and rewinds, TAPE_UNLOAD unloads, TAPE_TENSION rewinds,
// TAPE_LOCK/UNLOCK do nothing; TAPE_FORMAT ERROR_INVALID_FUNCTION.
// Parameters: GET_TAPE_DRIVE_INFORMATION needs no medium; a size below the
// record gives ERROR_MORE_DATA with the size set.  FeaturesHigh is reported
// without its marker bit 31 (the TAPE_DRIVE_* high constants carry it).
// SetTapeParameters(SET_TAPE_MEDIA_INFORMATION): 0 for variable blocks,
// else within the drive's minimum and maximum (ERROR_INVALID_PARAMETER).
//
// Device requests (DeviceIoControl on a tape handle), ERROR_INVALID_FUNCTION
// for any other code:
//   IOCTL_SCSI_GET_ADDRESS     the 8-byte SCSI_ADDRESS
//   IOCTL_SCSI_PASS_THROUGH    SCSI_PASS_THROUGH with its sense and data in
//                              the same buffer at the given offsets;
//                              INQUIRY and TEST UNIT READY are answered,
//                              other CDBs get CHECK CONDITION with fixed
//                              sense ILLEGAL REQUEST / invalid op code
//   IOCTL_TAPE_VENDOR_IDENTIFY the vendor driver's 92-byte identity
//   IOCTL_TAPE_VENDOR_PREPARE  the vendor driver's prepare (4-byte word)
// The two vendor requests answer ERROR_INVALID_FUNCTION on a drive made
// without the vendor driver.
//
// 64-bit.  SCSI_PASS_THROUGH holds DataBufferOffset as a ULONG_PTR: on this
// 64-bit layer it is 8 bytes at offset 24 (after 4 bytes of padding), so
// SenseInfoOffset is at 32, Cdb at 36 and the header is 56 bytes (44 with
// 32-bit pointers: DataBufferOffset 20, SenseInfoOffset 24, Cdb 28).  The
// tape parameter records have no pointers and keep their 32 bytes.
//
// Fault injection: every function first asks hostFaultHit with its name
// ("SetTapePosition", "GetTapePosition", "PrepareTape", "EraseTape",
// "WriteTapemark", "GetTapeParameters", "SetTapeParameters",
// "GetTapeStatus"; "CreateFile", "ReadFile", "WriteFile" and
// "DeviceIoControl" as for every file).
#pragma once
#include <stddef.h>
#include "wintypes.h"

// ---- operations ----
#define TAPE_ERASE_SHORT 0
#define TAPE_ERASE_LONG 1

#define TAPE_LOAD 0
#define TAPE_UNLOAD 1
#define TAPE_TENSION 2
#define TAPE_LOCK 3
#define TAPE_UNLOCK 4
#define TAPE_FORMAT 5

#define TAPE_SETMARKS 0
#define TAPE_FILEMARKS 1
#define TAPE_SHORT_FILEMARKS 2
#define TAPE_LONG_FILEMARKS 3

#define TAPE_ABSOLUTE_POSITION 0
#define TAPE_LOGICAL_POSITION 1
#define TAPE_PSEUDO_LOGICAL_POSITION 2

#define TAPE_REWIND 0
#define TAPE_ABSOLUTE_BLOCK 1
#define TAPE_LOGICAL_BLOCK 2
#define TAPE_PSEUDO_LOGICAL_BLOCK 3
#define TAPE_SPACE_END_OF_DATA 4
#define TAPE_SPACE_RELATIVE_BLOCKS 5
#define TAPE_SPACE_FILEMARKS 6
#define TAPE_SPACE_SEQUENTIAL_FMKS 7
#define TAPE_SPACE_SETMARKS 8
#define TAPE_SPACE_SEQUENTIAL_SMKS 9

#define GET_TAPE_MEDIA_INFORMATION 0
#define GET_TAPE_DRIVE_INFORMATION 1
#define SET_TAPE_MEDIA_INFORMATION 0
#define SET_TAPE_DRIVE_INFORMATION 1

// ---- drive features: low word ----
#define TAPE_DRIVE_FIXED            0x00000001u
#define TAPE_DRIVE_SELECT           0x00000002u
#define TAPE_DRIVE_INITIATOR        0x00000004u
#define TAPE_DRIVE_ERASE_SHORT      0x00000010u
#define TAPE_DRIVE_ERASE_LONG       0x00000020u
#define TAPE_DRIVE_ERASE_BOP_ONLY   0x00000040u
#define TAPE_DRIVE_ERASE_IMMEDIATE  0x00000080u
#define TAPE_DRIVE_TAPE_CAPACITY    0x00000100u
#define TAPE_DRIVE_TAPE_REMAINING   0x00000200u
#define TAPE_DRIVE_FIXED_BLOCK      0x00000400u
#define TAPE_DRIVE_VARIABLE_BLOCK   0x00000800u
#define TAPE_DRIVE_WRITE_PROTECT    0x00001000u
#define TAPE_DRIVE_EOT_WZ_SIZE      0x00002000u
#define TAPE_DRIVE_ECC              0x00010000u
#define TAPE_DRIVE_COMPRESSION      0x00020000u
#define TAPE_DRIVE_PADDING          0x00040000u
#define TAPE_DRIVE_REPORT_SMKS      0x00080000u
#define TAPE_DRIVE_GET_ABSOLUTE_BLK 0x00100000u
#define TAPE_DRIVE_GET_LOGICAL_BLK  0x00200000u
#define TAPE_DRIVE_SET_EOT_WZ_SIZE  0x00400000u
#define TAPE_DRIVE_EJECT_MEDIA      0x01000000u
#define TAPE_DRIVE_CLEAN_REQUESTS   0x02000000u
#define TAPE_DRIVE_SET_CMP_BOP_ONLY 0x04000000u
#define TAPE_DRIVE_RESERVED_BIT     0x80000000u

// ---- drive features: high word (each with the marker bit 31) ----
#define TAPE_DRIVE_HIGH_FEATURES     0x80000000u
#define TAPE_DRIVE_LOAD_UNLOAD       0x80000001u
#define TAPE_DRIVE_TENSION           0x80000002u
#define TAPE_DRIVE_LOCK_UNLOCK       0x80000004u
#define TAPE_DRIVE_REWIND_IMMEDIATE  0x80000008u
#define TAPE_DRIVE_SET_BLOCK_SIZE    0x80000010u
#define TAPE_DRIVE_LOAD_UNLD_IMMED   0x80000020u
#define TAPE_DRIVE_TENSION_IMMED     0x80000040u
#define TAPE_DRIVE_LOCK_UNLK_IMMED   0x80000080u
#define TAPE_DRIVE_SET_ECC           0x80000100u
#define TAPE_DRIVE_SET_COMPRESSION   0x80000200u
#define TAPE_DRIVE_SET_PADDING       0x80000400u
#define TAPE_DRIVE_SET_REPORT_SMKS   0x80000800u
#define TAPE_DRIVE_ABSOLUTE_BLK      0x80001000u
#define TAPE_DRIVE_ABS_BLK_IMMED     0x80002000u
#define TAPE_DRIVE_LOGICAL_BLK       0x80004000u
#define TAPE_DRIVE_LOG_BLK_IMMED     0x80008000u
#define TAPE_DRIVE_END_OF_DATA       0x80010000u
#define TAPE_DRIVE_RELATIVE_BLKS     0x80020000u
#define TAPE_DRIVE_FILEMARKS         0x80040000u
#define TAPE_DRIVE_SEQUENTIAL_FMKS   0x80080000u
#define TAPE_DRIVE_SETMARKS          0x80100000u
#define TAPE_DRIVE_SEQUENTIAL_SMKS   0x80200000u
#define TAPE_DRIVE_REVERSE_POSITION  0x80400000u
#define TAPE_DRIVE_SPACE_IMMEDIATE   0x80800000u
#define TAPE_DRIVE_WRITE_SETMARKS    0x81000000u
#define TAPE_DRIVE_WRITE_FILEMARKS   0x82000000u
#define TAPE_DRIVE_WRITE_SHORT_FMKS  0x84000000u
#define TAPE_DRIVE_WRITE_LONG_FMKS   0x88000000u
#define TAPE_DRIVE_WRITE_MARK_IMMED  0x90000000u
#define TAPE_DRIVE_FORMAT            0xA0000000u
#define TAPE_DRIVE_FORMAT_IMMEDIATE  0xC0000000u

// ---- parameter records (32 bytes each) ----
struct TAPE_GET_DRIVE_PARAMETERS {
  BOOLEAN ECC;
  BOOLEAN Compression;
  BOOLEAN DataPadding;
  BOOLEAN ReportSetmarks;
  DWORD DefaultBlockSize;
  DWORD MaximumBlockSize;
  DWORD MinimumBlockSize;
  DWORD MaximumPartitionCount;
  DWORD FeaturesLow;
  DWORD FeaturesHigh;
  DWORD EOTWarningZoneSize;
};
typedef TAPE_GET_DRIVE_PARAMETERS* PTAPE_GET_DRIVE_PARAMETERS;

struct TAPE_GET_MEDIA_PARAMETERS {
  LARGE_INTEGER Capacity;
  LARGE_INTEGER Remaining;
  DWORD BlockSize;
  DWORD PartitionCount;
  BOOLEAN WriteProtected;
};
typedef TAPE_GET_MEDIA_PARAMETERS* PTAPE_GET_MEDIA_PARAMETERS;

struct TAPE_SET_MEDIA_PARAMETERS {
  DWORD BlockSize;
};

struct TAPE_SET_DRIVE_PARAMETERS {
  BOOLEAN ECC;
  BOOLEAN Compression;
  BOOLEAN DataPadding;
  BOOLEAN ReportSetmarks;
  DWORD EOTWarningZoneSize;
};

static_assert(sizeof(TAPE_GET_DRIVE_PARAMETERS) == 32, "drive parameters are 32 bytes");
static_assert(sizeof(TAPE_GET_MEDIA_PARAMETERS) == 32, "media parameters are 32 bytes");

DWORD SetTapePosition(HANDLE h, DWORD method, DWORD partition, DWORD offsetLow, DWORD offsetHigh, BOOL immediate);
DWORD GetTapePosition(HANDLE h, DWORD type, LPDWORD partition, LPDWORD offsetLow, LPDWORD offsetHigh);
DWORD PrepareTape(HANDLE h, DWORD operation, BOOL immediate);
DWORD EraseTape(HANDLE h, DWORD type, BOOL immediate);
DWORD WriteTapemark(HANDLE h, DWORD type, DWORD count, BOOL immediate);
DWORD GetTapeParameters(HANDLE h, DWORD operation, LPDWORD size, LPVOID info);
DWORD SetTapeParameters(HANDLE h, DWORD operation, LPVOID info);
DWORD GetTapeStatus(HANDLE h);

// ---- device requests ----
#define IOCTL_SCSI_GET_ADDRESS     0x00041018u
#define IOCTL_SCSI_PASS_THROUGH    0x0004D004u
#define IOCTL_TAPE_VENDOR_IDENTIFY 0x8401C004u
#define IOCTL_TAPE_VENDOR_PREPARE  0x8403C078u

#define SCSI_IOCTL_DATA_OUT 0
#define SCSI_IOCTL_DATA_IN 1
#define SCSI_IOCTL_DATA_UNSPECIFIED 2

struct SCSI_ADDRESS {
  ULONG Length;
  UCHAR PortNumber;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
};
static_assert(sizeof(SCSI_ADDRESS) == 8, "SCSI address is 8 bytes");

struct SCSI_PASS_THROUGH {
  USHORT Length;
  UCHAR ScsiStatus;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR CdbLength;
  UCHAR SenseInfoLength;
  UCHAR DataIn;
  ULONG DataTransferLength;
  ULONG TimeOutValue;
  ULONG_PTR DataBufferOffset;
  ULONG SenseInfoOffset;
  UCHAR Cdb[16];
};
static_assert(sizeof(void*) != 8 || (sizeof(SCSI_PASS_THROUGH) == 56 && offsetof(SCSI_PASS_THROUGH, DataBufferOffset) == 24 &&
                                     offsetof(SCSI_PASS_THROUGH, SenseInfoOffset) == 32 &&
                                     offsetof(SCSI_PASS_THROUGH, Cdb) == 36),
              "64-bit pass-through header");

// The vendor driver's identity request: 92 bytes in and out; bytes 12-19
// vendor id, 20-35 product id, 36-39 firmware revision level, 40-59 vendor
// specific data.
#define TAPE_VENDOR_IDENTIFY_SIZE 92
