// Tape drives of the simulated host: a drive is an image file
// "tapes/<name>.tap" in the host directory, entered in the SCSI device map
// of the host's registry (see win/wintape.h for what a drive does).
//
// Image layout (all numbers little-endian):
//   0   8  magic "ORVATAPE"
//   8   4  version 1
//   12  4  flags: 1 write protected, 2 loaded, 4 ECC, 8 compression,
//          16 data padding, 32 report setmarks, 64 vendor driver present
//   16  8  capacity in bytes of records
//   24  4  early-warning zone size in bytes
//   28  4  default block size    32  4 minimum    36  4 maximum
//   40  4  medium block size (0: variable blocks)
//   44  4  features low          48  4 features high (without bit 31)
//   52  4  maximum partition count
//   56  8  position: byte offset of the next record in the image
//   64  4  SCSI address: port, path id, target id, lun (one byte each)
//   68  8  vendor id    76 16 product id    92 4 firmware revision level
//   96  20 vendor specific data
//   116 32 device name ("Tape0"), zero-padded
//   148..511 zero
//   512    the records: a data record is its 32-bit length, the bytes and
//          the length again; a filemark is the single word 0x00000000, a
//          setmark the single word 0xFFFFFFFE; the file's end is the end of
//          data.
#pragma once
#include <string>

struct HostTapeConfig {
  std::string name = "Tape0";          // "TapeN"
  unsigned port = 0, path = 0, target = 0, lun = 0;
  unsigned long long capacity = 64ull << 20;
  unsigned eotWarning = 0;             // early-warning zone in bytes
  unsigned defaultBlock = 1024, minBlock = 1, maxBlock = 262144;
  unsigned blockSize = 0;              // the medium's block size (0 variable)
  bool writeProtected = false, loaded = true;
  bool ecc = true, compression = true, padding = false, reportSetmarks = false;
  bool vendorDriver = true;
  std::string vendor = "ORVA", product = "SIMTAPE", revision = "0100", vendorSpecific = "IMAGE DRIVE";
};

// Makes (or replaces) the drive's image, empty at the beginning of the
// medium, and its device map entry.  false when the name is not "Tape"
// followed by digits, or a file or the registry cannot be written.
bool hostTapeCreate(const HostTapeConfig& cfg);
// The Linux path of a drive's image ("" for a bad name).
std::string hostTapeImagePath(const std::string& name);
