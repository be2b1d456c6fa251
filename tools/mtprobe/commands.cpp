// The tape commands of a command statement and their five results.
//
// Sound forms kept here: a command that needs the device while none is
// open, a second open, and a close of a closed device fail (rc -1, err
// EBADF or EBUSY, last error ERROR_INVALID_HANDLE) instead of leaving rc 0,
// which every "rc != -1" check would pass.  The buffer given by "set
// buffer" is an offset into the data buffer, checked against the transfer
// size (a raw address from a batch file would let it read and write any
// memory): an offset that does not leave room fails the transfer with
// EFAULT.
#include <errno.h>
#include <string.h>
#include <string>
#include "gp.h"

namespace {

// These error numbers end up in err, where a result clause can compare them with a number or a
// symbol name.
constexpr int kEbadf = 9, kEbusy = 16, kEfault = 14;

// A view of one command inside a statement. The starts and lengths arrays cover the whole
// statement, and first shifts the index so that token 0 is the command word: "read records = 2"
// has count 4 with the number at token 3. Nothing is copied, so the statement and both arrays must
// outlive it.
struct Tokens {
  const char* stmt;
  const int* starts;
  const int* lengths;
  int first, count;
  // An index outside the command gives an empty string, so callers can ask for optional tokens
  // without checking count first.
  std::string at(int i) const {
    if (i < 0 || i >= count) return "";
    return std::string(stmt + starts[first + i], (size_t)lengths[first + i]);
  }
  bool is(int i, const char* word) const { return i < count && at(i) == word; }
  // Runs to the end of the statement, not of the token, so that messages show everything from the
  // refused place on.
  const char* rest(int i) const { return i < count ? stmt + starts[first + i] : ""; }
  // A missing token reads as 0. A counted tape command given without its count therefore runs with
  // 0.
  int32_t value(int i) const {
    if (i >= count) return 0;
    return get_value(stmt + starts[first + i], lengths[first + i]);
  }
};

// Reads the lowest byte first whatever the byte order of the machine, and shifts unsigned values
// so that the top byte never moves into a sign bit. putWord is the inverse: 5 is stored as 05 00
// 00 00.
int32_t firstWord(const unsigned char* p) {
  return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
}
void putWord(unsigned char* p, int32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)((uint32_t)v >> (8 * i));
}

// Control characters and 127 become dots, so the text keeps one character for each byte. Bytes
// from 128 up are passed through unchanged.
std::string printable(const unsigned char* p, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (p[i] < 32 || p[i] == 127) ? '.' : (char)p[i];
  return s;
}

// Commands test this before they use gp->fd or gp->handle. The value -1 is the closed mark, which
// doOpen sets on failure and close sets afterwards.
bool deviceOpen() { return gp->fd != -1; }

// The result of a command that found no open device.
void closedDevice(FILE* out, const char* msg, int32_t* rc, int32_t* err) {
  fputs(msg, out);
  *rc = -1;
  *err = kEbadf;
  // Sets the last error as well, so that a later return_error or a check on cc sees the failure
  // and not a code left by an earlier call.
  SetLastError(ERROR_INVALID_HANDLE);
}

// The transfer buffer of the next transfer of `size` bytes: the data buffer,
// or once after "set buffer" that offset into it (null when it does not fit).
unsigned char* transferBuffer(FILE* out, int size) {
  if (!gp->bufferOverride) return gp->dataBuffer;
  // The offset serves one transfer. It is cleared before the range check, so a refused offset is
  // used up as well and the next transfer starts at the beginning of the data buffer.
  gp->bufferOverride = 0;
  // Added in 64 bits because a large offset would wrap in 32: 4294967295 + 1024 would become 1023
  // and pass the check.
  if ((uint64_t)gp->bufferAddress + (uint64_t)size > (uint64_t)kDataBufferSize) {
    fprintf(out, "Error: buffer offset %u + %d exceeds %d\n", gp->bufferAddress, size, kDataBufferSize);
    return nullptr;
  }
  return gp->dataBuffer + gp->bufferAddress;
}

// One feature bit and the name printed for it by fprintf_device_info.
struct Feature {
  const char* name;
  DWORD bits;
};
// Makes the printed name and the tested bit from the same word, so the two cannot drift apart.
#define F(n) {#n, n}
// Tested against FeaturesLow, in print order. The high table is kept apart because its constants
// belong to the other feature word; an entry in the wrong table would be tested against unrelated
// bits.
const Feature kLowFeatures[] = {
    F(TAPE_DRIVE_COMPRESSION),    F(TAPE_DRIVE_ECC),          F(TAPE_DRIVE_ERASE_BOP_ONLY),
    F(TAPE_DRIVE_ERASE_LONG),     F(TAPE_DRIVE_ERASE_IMMEDIATE), F(TAPE_DRIVE_ERASE_SHORT),
    F(TAPE_DRIVE_FIXED),          F(TAPE_DRIVE_FIXED_BLOCK),  F(TAPE_DRIVE_INITIATOR),
    F(TAPE_DRIVE_PADDING),        F(TAPE_DRIVE_GET_ABSOLUTE_BLK), F(TAPE_DRIVE_GET_LOGICAL_BLK),
    F(TAPE_DRIVE_REPORT_SMKS),    F(TAPE_DRIVE_SELECT),       F(TAPE_DRIVE_SET_EOT_WZ_SIZE),
    F(TAPE_DRIVE_TAPE_CAPACITY),  F(TAPE_DRIVE_TAPE_REMAINING), F(TAPE_DRIVE_VARIABLE_BLOCK),
    F(TAPE_DRIVE_WRITE_PROTECT),
};
const Feature kHighFeatures[] = {
    F(TAPE_DRIVE_ABS_BLK_IMMED),    F(TAPE_DRIVE_ABSOLUTE_BLK),      F(TAPE_DRIVE_END_OF_DATA),
    F(TAPE_DRIVE_FILEMARKS),        F(TAPE_DRIVE_LOAD_UNLOAD),       F(TAPE_DRIVE_LOAD_UNLD_IMMED),
    F(TAPE_DRIVE_LOCK_UNLOCK),      F(TAPE_DRIVE_LOCK_UNLK_IMMED),   F(TAPE_DRIVE_LOGICAL_BLK),
    F(TAPE_DRIVE_RELATIVE_BLKS),    F(TAPE_DRIVE_REVERSE_POSITION),  F(TAPE_DRIVE_REWIND_IMMEDIATE),
    F(TAPE_DRIVE_SEQUENTIAL_FMKS),  F(TAPE_DRIVE_SEQUENTIAL_SMKS),   F(TAPE_DRIVE_SET_BLOCK_SIZE),
    F(TAPE_DRIVE_SET_COMPRESSION),  F(TAPE_DRIVE_SET_ECC),           F(TAPE_DRIVE_SET_PADDING),
    F(TAPE_DRIVE_SET_REPORT_SMKS),  F(TAPE_DRIVE_SETMARKS),          F(TAPE_DRIVE_SPACE_IMMEDIATE),
    F(TAPE_DRIVE_TENSION),          F(TAPE_DRIVE_TENSION_IMMED),     F(TAPE_DRIVE_WRITE_FILEMARKS),
    F(TAPE_DRIVE_WRITE_LONG_FMKS),
};
#undef F

// Prints what doInquiry has just stored in gScsiAddress and gInquiryData; it does no device access
// itself.
void fprintf_inquiry_data(FILE* out) {
  ttrace(out, "TTRACE: fprintf_inquiry_data entered.\n");
  const unsigned char* d = gInquiryData;
  fprintf(out, "SCSI data:\n");
  fprintf(out, "PortNumber %d, PathId %d \n", gScsiAddress.PortNumber, gScsiAddress.PathId);
  fprintf(out, "TargetId   %d, Lun    %d \n\n", gScsiAddress.TargetId, gScsiAddress.Lun);
  fprintf(out, "INQUIRY data:\n");
  fprintf(out, "  devtype           %3x rmb       %3x\n", d[0], d[1]);
  fprintf(out, "  flags             %3x flags2    %3x\n", d[2], d[3]);
  fprintf(out, "  add_len %3x reserved %3x reserved2 %3x flags3 %3x\n", d[4], d[5], d[6], d[7]);
  fprintf(out, "  vendor id:               ");
  // The text fields have fixed widths and no terminating zero, so they are written by length: 8
  // bytes from 8, 16 from 16 and 4 from 32.
  fwrite(d + 8, 1, 8, out);
  fprintf(out, "\n  product id:              ");
  fwrite(d + 16, 1, 16, out);
  fprintf(out, "\n  firmware revision level: ");
  fwrite(d + 32, 1, 4, out);
  fprintf(out, "\n  vendor specific (bytes 36-55): \n    ");
  // Bytes 36 to 55 are the last 20 of the 56 that doInquiry requests.
  for (int i = 36; i < 56; ++i) fprintf(out, " %2x", d[i]);
  fprintf(out, "\n     (%s) \n", printable(d + 36, 20).c_str());
  ttrace(out, "TTRACE: fprintf_inquiry_data exit.\n");
}

void fprintf_device_info(FILE* out, const TAPE_GET_DRIVE_PARAMETERS& p) {
  ttrace(out, "TTRACE: fprintf_device_info entered.\n");
  fprintf(out, "device information:\n");
  fprintf(out, "  ECC %d, Compression %d, DataPadding %d, ReportSetmarks %d \n", p.ECC, p.Compression, p.DataPadding,
          p.ReportSetmarks);
  fprintf(out, "  DefaultBlockSize %d, MaximumBlockSize %d, MinimumBlockSize %d \n", (int)p.DefaultBlockSize,
          (int)p.MaximumBlockSize, (int)p.MinimumBlockSize);
  fprintf(out, "  MaximumPartitionCount %d, EOTWarningZoneSize %d \n", (int)p.MaximumPartitionCount,
          (int)p.EOTWarningZoneSize);
  fprintf(out, "  FeaturesLow 0x%08X \n\n", (unsigned)p.FeaturesLow);
  // The feature names go to stdout through printf, not to out. Flushing first puts this heading
  // ahead of them when both streams end in the same place.
  fflush(out);
  for (const Feature& f : kLowFeatures)
    if (p.FeaturesLow & f.bits) printf("    %s\n", f.name);
  fprintf(out, "\n  FeaturesHigh 0x%08X \n\n", (unsigned)p.FeaturesHigh);
  fflush(out);
  for (const Feature& f : kHighFeatures)
    if (p.FeaturesHigh & f.bits) printf("    %s\n", f.name);
  ttrace(out, "TTRACE: fprintf_device_info exit.\n");
}

void fprintf_medium_info(FILE* out, const TAPE_GET_MEDIA_PARAMETERS& m) {
  ttrace(out, "TTRACE: fprintf_medium_info entered.\n");
  fprintf(out, "medium info:\n");
  fprintf(out, "  BlockSize %d, PartitionCount %d, WriteProtected %d \n", (int)m.BlockSize, (int)m.PartitionCount,
          m.WriteProtected);
  // Each 64-bit size is printed as two words, the low one first, so 4 GiB appears as 0x00000000
  // 0x00000001.
  fprintf(out, "  Capacity 0x%08X 0x%08X, Remaining 0x%08X 0x%08X\n", (unsigned)m.Capacity.u.LowPart,
          (unsigned)m.Capacity.u.HighPart, (unsigned)m.Remaining.u.LowPart, (unsigned)m.Remaining.u.HighPart);
  ttrace(out, "TTRACE: fprintf_medium_info exit.\n");
}

// Prints the eight bytes in stored order, padded with a blank instead of a zero, so 0x0a shows as
// " a". Both callers use it after success, when err is still the 0 set by execute_command.
void blockIdLine(FILE* out, const char* what, int32_t err) {
  fprintf(out, "%s compcode %d block_id:", what, err);
  for (unsigned char b : gBlockId) fprintf(out, " %2x", b);
  fprintf(out, "\n");
}

// Half 0 is the low word from bytes 0 to 3 and half 1 the high word from bytes 4 to 7. With the
// block id 01 ff 0a 00 00 00 00 80 they are 0x000AFF01 and 0x80000000.
DWORD blockIdHalf(int half) {
  const unsigned char* p = gBlockId + 4 * half;
  return (DWORD)p[0] | (DWORD)p[1] << 8 | (DWORD)p[2] << 16 | (DWORD)p[3] << 24;
}

// Tape control commands: name, operation, whether a count follows.
struct Control {
  const char* name;
  // Selects the case in execute_tape_control, so a change here must be matched in that switch.
  int op;
  bool counted;
};
// Operations 24, 25, 26 and 8182 have no case in execute_tape_control. They end in its default
// branch with rc -1, err 1 and last error ERROR_INVALID_FUNCTION.
const Control kControls[] = {
    {"eject", 5, false},           {"rewind", 6, false},           {"erase", 7, false},
    {"retension", 8, false},       {"write_filemark", 10, true},   {"forward_filemark", 11, true},
    {"reverse_filemark", 12, true}, {"forward_record", 13, true},  {"reverse_record", 14, true},
    {"load", 21, false},           {"flush", 22, false},           {"space_eod", 23, false},
    {"write_setmark", 24, true},   {"forward_setmark", 26, true},  {"reverse_setmark", 25, true},
    {"invalid_ioctl_opcode", 8182, true},
};

// Reads one block, or N with "records = N", and stops at the first failure. rc is the result of
// the last attempt, not a total; the total is added to gp->bytesTransferred. With dump set each
// block gets its own line, otherwise just the first and the last are printed. A count of 0
// transfers nothing and leaves rc at 0.
void doRead(FILE* out, const Tokens& t, int size, bool dump, int32_t* rc, int32_t* err, int32_t* data) {
  int32_t n = 1;
  if (t.count == 4) {
    if (!t.is(1, "records")) {
      fprintf(out, "read, invalid statement at (%s) ", t.rest(1));
      syntaxError();
    }
    n = t.value(3);
  }
  int done = 0;
  for (int32_t i = 0; i < n; ++i) {
    // Asked for again for each record, so an offset from "set buffer" applies to the first one and
    // the others use the start of the data buffer.
    unsigned char* buf = transferBuffer(out, size);
    int r;
    if (!buf) {
      r = -1;
      // Takes the same path as a failed ntread: the error number is collected from errno after the
      // loop.
      errno = kEfault;
    } else {
      r = ntread(gp->fd, buf, size);
    }
    *data = firstWord(gp->dataBuffer);
    // A dump treats a filemark as a block of length 0 and goes on to the next one, while a plain
    // read ends there with an error. The test on buf matters because without a transfer the last
    // error may be an old one.
    if (dump && r < 0 && buf && GetLastError() == ERROR_FILEMARK_DETECTED) r = 0;
    *rc = r;
    if (r < 0) {
      fprintf(out, "Error reading %d bytes, data = %d \n", size, *data);
      break;
    }
    gp->bytesTransferred += r;
    // Remembered for display_block. A filemark met in a dump stores 0, after which display_block
    // prints nothing.
    gLastTransfer = r;
    ++done;
    if (dump) {
      fprintf(out, "block %6d, length %6d, ", i, r);
      if (r == 0) {
        fprintf(out, "FILEMARK ");
      } else {
        fprintf(out, "bytes 0-15: ");
        for (int k = 0; k < 16; ++k) fprintf(out, "%2.2x ", gp->dataBuffer[k]);
        fprintf(out, "  (%s)", printable(gp->dataBuffer, 16).c_str());
      }
      fprintf(out, "\n");
    } else if (i == 0) {
      fprintf(out, "read %d bytes, data = %d  \n", size, *data);
    }
  }
  // The first record was printed in the loop, so this closing line appears when at least two
  // succeeded, also if a later one then failed.
  if (!dump && done > 1) fprintf(out, " ... \nread %d bytes, data = %d  \n", size, *data);
  if (*rc < 0) *err = crtErrno();
}

// Accepts "write", "write records = N" with four tokens and "write records = N data = V" with
// seven. Each record begins with a four-byte value: V if given, otherwise the running
// gWriteCounter, which tells successive records apart. It stops at the first failure, and rc is
// the result of the last attempt.
void doWrite(FILE* out, const Tokens& t, int size, int32_t* rc, int32_t* err) {
  int32_t n = 1, value = 0;
  bool given = false;
  if (t.count >= 4) {
    if (!t.is(1, "records")) {
      fprintf(out, "write, invalid statement at (%s) ", t.rest(1));
      syntaxError();
    }
    n = t.value(3);
  }
  if (t.count == 7) {
    if (!t.is(4, "data")) {
      fprintf(out, "write, invalid statement at (%s) ", t.rest(4));
      syntaxError();
    }
    value = t.value(6);
    given = true;
  }
  int done = 0;
  int32_t last = 0;
  for (int32_t i = 0; i < n; ++i) {
    // Counts each attempt, including failed ones and those with a given value, so the numbering
    // does not depend on which form was used.
    ++gWriteCounter;
    last = given ? value : gWriteCounter;
    // Replaces just the first four bytes; the rest of the block goes out as the data buffer holds
    // it.
    putWord(gp->dataBuffer, last);
    unsigned char* buf = transferBuffer(out, size);
    int r;
    if (!buf) {
      r = -1;
      errno = kEfault;
    } else {
      r = ntwrite(gp->fd, buf, size);
    }
    *rc = r;
    if (r < 0) {
      fprintf(out, "Error writing %d bytes, data = %d \n", size, last);
      break;
    }
    gp->bytesTransferred += r;
    gLastTransfer = r;
    ++done;
    // The blank after the line end indents the "..." line, giving it two blanks in front when a
    // second record follows.
    if (i == 0) fprintf(out, "wrote %d bytes, data = %d  \n ", size, last);
  }
  if (done > 1) fprintf(out, " ... \nwrote %d bytes, data = %d  \n", size, last);
  if (*rc < 0) *err = crtErrno();
}

// Opens the named device and records it in gp->fd. A failure is reported in rc and err, except for
// unknown open flags: those set refused, which makes execute_command return 0.
void doOpen(FILE* out, const Tokens& t, int32_t* rc, int32_t* err, bool* refused) {
  if (deviceOpen()) {
    fprintf(out, "mtprobe error in execute_command, device already open.\n");
    *rc = -1;
    *err = kEbusy;
    return;
  }
  std::string path = t.at(1);
  // Any name that begins with $D is replaced as a whole by the special file from the command line.
  // For a missing name the path is empty, which compare accepts at position 0.
  if (path.compare(0, 2, "$D") == 0) {
    if (gp->dGiven) {
      path = gp->specialFile;
      fprintf(out, "special file (%s) will be opened \n", path.c_str());
    } else {
      fprintf(out, "error, no special file given on command line\n");
      syntaxError();
    }
  }
  if (path.size() > 199) {
    // The path buffer holds 199 characters: a longer name is not cut into
    // the name of some other device.
    fprintf(out, "mtprobe error execute_command path too long\n");
    syntaxError();
    *rc = -1;
    *err = 38;  // ENAMETOOLONG
    return;
  }
  DWORD access;
  if (t.is(2, "RW")) {
    ttrace(out, "TTRACE: open RW.\n");
    access = GENERIC_READ | GENERIC_WRITE;
  } else if (t.is(2, "RO")) {
    ttrace(out, "TTRACE: open RO.\n");
    access = GENERIC_READ;
  } else if (t.is(2, "INVALID")) {
    ttrace(out, "TTRACE: open INVALID.\n");
    // INVALID is a known word, so it is no syntax error: ntopen is called with every access bit
    // set and its outcome is reported like that of any other open.
    access = 0xFFFFFFFFu;
  } else {
    fprintf(out, "mtprobe error execute_command invalid open flags\n");
    syntaxError();
    *refused = true;
    return;
  }
  *rc = ntopen(path.c_str(), access);
  // A failed open stores -1 whatever negative value came back, because deviceOpen() compares with
  // exactly -1.
  gp->fd = *rc < 0 ? -1 : *rc;
  if (*rc < 0) *err = crtErrno();
}

// Works in two steps: the first ioctl fetches the device's SCSI address, the second sends an
// INQUIRY to that address. Either failure ends the command with the ioctl's rc, and gInquiryData
// then keeps the reply of an earlier inquiry.
void doInquiry(FILE* out, int32_t* rc, int32_t* err) {
  gScsiAddress = SCSI_ADDRESS{};
  gScsiAddress.Length = sizeof gScsiAddress;
  *rc = ioctl(out, gp->fd, IOCTL_SCSI_GET_ADDRESS, &gScsiAddress, sizeof gScsiAddress);
  if (*rc != 0) {
    *err = crtErrno();
    return;
  }
  // The pass-through record: the header, a filler word, 32 bytes of sense
  // and 512 of data.
  struct Record {
    SCSI_PASS_THROUGH spt;
    // Moves sense to offset 60 in a 64-bit build, after the 56-byte header. The 32 bytes of sense
    // put data at 92, and its 512 bytes end at 604, which alignment to 8 rounds up to the asserted
    // 608.
    ULONG filler;
    UCHAR sense[32];
    UCHAR data[512];
  };
  static_assert(sizeof(void*) != 8 || (sizeof(Record) == 608 && offsetof(Record, sense) == 60 &&
                                       offsetof(Record, data) == 92),
                "64-bit pass-through record");
  Record r;
  memset(&r, 0, sizeof r);
  r.spt.Length = sizeof(SCSI_PASS_THROUGH);
  r.spt.PathId = gScsiAddress.PathId;
  r.spt.TargetId = gScsiAddress.TargetId;
  r.spt.Lun = gScsiAddress.Lun;
  r.spt.CdbLength = 6;
  r.spt.SenseInfoLength = 24;
  r.spt.DataIn = SCSI_IOCTL_DATA_IN;
  r.spt.DataTransferLength = 56;
  r.spt.TimeOutValue = 5;
  // Offsets count from the start of the record, since request and reply share one buffer.
  r.spt.DataBufferOffset = offsetof(Record, data);
  r.spt.SenseInfoOffset = offsetof(Record, sense);
  // The fifth byte is the allocation length. Its 56 must agree with DataTransferLength, with the
  // buffer size of the call below (92 + 56 = 148 in a 64-bit build) and with the copy into
  // gInquiryData.
  const UCHAR cdb[6] = {0x12, 0, 0, 0, 56, 0};
  memcpy(r.spt.Cdb, cdb, sizeof cdb);
  *rc = ioctl(out, gp->fd, IOCTL_SCSI_PASS_THROUGH, &r, (int)(offsetof(Record, data) + 56));
  if (*rc != 0) {
    *err = crtErrno();
    return;
  }
  memcpy(gInquiryData, r.data, 56);
  fprintf_inquiry_data(out);
}

// Expects exactly "set_mode block_size = N". Another token count is a syntax error and leaves rc
// at 0, with the device untouched.
void doSetMode(FILE* out, const Tokens& t, int32_t* rc, int32_t* err) {
  if (t.count != 4) {
    fprintf(out, "mtprobe error set_mode wrong cmd_count %d\n", t.count);
    syntaxError();
    return;
  }
  if (!t.is(1, "block_size")) {
    fprintf(out, "set_mode, block_size not found at (%s) ", t.rest(1));
    syntaxError();
  }
  int32_t v = t.value(3);
  fprintf(out, "execute set_mode block_size = %ld \n", (long)v);
  TAPE_SET_MEDIA_PARAMETERS p{(DWORD)v};
  DWORD r = SetTapeParameters(gp->handle, SET_TAPE_MEDIA_INFORMATION, &p);
  // The tape call returns its error code directly, so err takes that value and not errno.
  if (r != 0) {
    *rc = -1;
    *err = (int32_t)r;
  } else {
    *rc = 0;
  }
}

// Dumps the last transfer from the start of the data buffer, 16 bytes a row. For 20 bytes it
// prints row 0 to 15 with its text and row 16 to 19 in hex alone, because the text column is
// written for full rows only.
void displayBlock(FILE* out) {
  int n = gLastTransfer;
  if (n > kDataBufferSize) n = kDataBufferSize;
  for (int off = 0; off < n; off += 16) {
    int end = off + 16 < n ? off + 16 : n;
    fprintf(out, "block bytes %.5d - %.5d: ", off, end - 1);
    for (int i = off; i < end; ++i) fprintf(out, "%2.2x ", gp->dataBuffer[i]);
    if (end - off == 16)
      fprintf(out, "  (%s)\n", printable(gp->dataBuffer + off, 16).c_str());
    else
      fprintf(out, "\n");
  }
}

}  // namespace

// Puts the last error into cc and returns 0 itself, so the return_error command shows rc 0 with
// the code in cc. The value is that of the most recent call that set it, so other calls in between
// can replace it.
int return_error(FILE* out, int32_t* cc, int32_t* resid) {
  ttrace(out, "TTRACE: return_error entered.\n");
  *cc = (int32_t)GetLastError();
  *resid = 0;
  ttrace(out, "TTRACE: return_error exit %d.\n", 0);
  return 0;
}

// Runs one operation from kControls and returns 0 or -1. err is written on failure only, so the
// caller must have cleared it before.
int execute_tape_control(FILE* out, int op, int32_t count, int32_t* err) {
  ttrace(out, "TTRACE: execute_tape_control entered %d.\n", op);
  if (!deviceOpen()) {
    fprintf(out, "ERROR execute_tape_control device closed\n");
    *err = kEbadf;
    SetLastError(ERROR_INVALID_HANDLE);
    ttrace(out, "TTRACE: execute_tape_control exit %d.\n", -1);
    return -1;
  }
  HANDLE h = gp->handle;
  DWORD r;
  switch (op) {
    // FALSE, here and in the calls below, asks the driver to return after the operation has
    // finished and not right after starting it.
    case 5: r = PrepareTape(h, TAPE_UNLOAD, FALSE); break;
    case 6: r = SetTapePosition(h, TAPE_REWIND, 0, 0, 0, FALSE); break;
    case 7: r = EraseTape(h, TAPE_ERASE_LONG, FALSE); break;
    case 8: r = PrepareTape(h, TAPE_TENSION, FALSE); break;
    case 10: r = WriteTapemark(h, TAPE_FILEMARKS, (DWORD)count, FALSE); break;
    case 11: r = SetTapePosition(h, TAPE_SPACE_FILEMARKS, 0, (DWORD)count, 0, FALSE); break;
    // Moving back is a negative distance passed as an unsigned word: a count of 3 becomes
    // 0xFFFFFFFD.
    case 12: r = SetTapePosition(h, TAPE_SPACE_FILEMARKS, 0, (DWORD)-count, 0, FALSE); break;
    case 13: r = SetTapePosition(h, TAPE_SPACE_RELATIVE_BLOCKS, 0, (DWORD)count, 0, FALSE); break;
    case 14: r = SetTapePosition(h, TAPE_SPACE_RELATIVE_BLOCKS, 0, (DWORD)-count, 0, FALSE); break;
    case 21: r = PrepareTape(h, TAPE_LOAD, FALSE); break;
    // Zero filemarks puts no mark on the tape but makes the drive write out its buffer.
    case 22: r = WriteTapemark(h, TAPE_FILEMARKS, 0, FALSE); break;
    case 23: r = SetTapePosition(h, TAPE_SPACE_END_OF_DATA, 1, blockIdHalf(0), blockIdHalf(1), FALSE); break;
    default:
      fprintf(out, "ERROR execute_tape_control unknown operation\n");
      // err and the last error get the same value, 1, so checks on err and on cc agree.
      r = 1;
      SetLastError(ERROR_INVALID_FUNCTION);
  }
  int ret = 0;
  if (r != 0) {
    ttrace(out, "TTRACE: execute_tape_control got return code %d.\n", (int)r);
    *err = (int32_t)r;
    ret = -1;
  }
  ttrace(out, "TTRACE: execute_tape_control exit %d.\n", ret);
  return ret;
}

// Runs the command at token first and fills the five results, which are cleared before anything is
// dispatched. It returns 1 even when the command failed or is unknown, so the results can still be
// analyzed; the one case that returns 0 is an open with unknown flags. Commands that use the
// device report a closed one with rc -1.
int execute_command(const char* stmt, FILE* out, const int* starts, const int* lengths, int first, int count,
                    int32_t* rc, int32_t* err, int32_t* cc, int32_t* resid, int32_t* data) {
  ttrace(out, "TTRACE: execute_command entered (%s).\n", stmt);
  Tokens t{stmt, starts, lengths, first, count};
  // A block size of 0 makes the block count the length in bytes: 512 and 2 give 1024 bytes, 0 and
  // 1000 give 1000.
  int size = gBlockSize != 0 ? gBlockSize * gBlockCount : gBlockCount;
  // The 64-bit product is the one that is checked. 262144 times 16384 is 4294967296, which no int
  // can hold.
  int64_t wide = gBlockSize != 0 ? (int64_t)gBlockSize * gBlockCount : gBlockCount;
  bool tooBig = wide > kDataBufferSize || wide < 0;
  // This is reported before any command, even one that moves no data. It holds back read,
  // dump_blocks and write, whose rc then stays 0.
  if (tooBig) {
    fprintf(out, "Data transfer size of %d exceeds max supported %d\n", size, kDataBufferSize);
    syntaxError();
  }
  *rc = *err = *cc = *resid = *data = 0;
  bool refused = false;
  std::string cmd = t.at(0);
  const char* kClosed = "ERROR execute_command device closed\n";

  if (cmd == "open") {
    doOpen(out, t, rc, err, &refused);
  } else if (cmd == "close") {
    if (!deviceOpen()) {
      closedDevice(out, "mtprobe error execute_command already closed\n", rc, err);
    } else {
      *rc = ntclose(gp->fd);
      // Cleared whatever ntclose returned, so a failed close does not make the next open fail as
      // already open.
      gp->fd = -1;
    }
  } else if (cmd == "read" || cmd == "dump_blocks") {
    if (!deviceOpen())
      closedDevice(out, kClosed, rc, err);
    else if (!tooBig)
      doRead(out, t, size, cmd == "dump_blocks", rc, err, data);
  } else if (cmd == "write") {
    if (!deviceOpen())
      closedDevice(out, kClosed, rc, err);
    else if (!tooBig)
      doWrite(out, t, size, rc, err);
  } else if (cmd == "return_error") {
    *rc = return_error(out, cc, resid);
    *err = crtErrno();
  } else if (cmd == "return_error_state") {
    // Differs from return_error in that it needs an open device.
    if (!deviceOpen()) {
      closedDevice(out, kClosed, rc, err);
    } else {
      *rc = return_error(out, cc, resid);
      if (*rc != 0) *err = crtErrno();
    }
  } else if (cmd == "inquiry") {
    if (!deviceOpen())
      closedDevice(out, kClosed, rc, err);
    else
      doInquiry(out, rc, err);
  } else if (cmd == "device_info") {
    if (!deviceOpen()) {
      closedDevice(out, kClosed, rc, err);
    } else {
      TAPE_GET_DRIVE_PARAMETERS p{};
      // Tells the call how large the structure is.
      DWORD sz = sizeof p;
      DWORD r = GetTapeParameters(gp->handle, GET_TAPE_DRIVE_INFORMATION, &sz, &p);
      if (r != 0) {
        fprintf(out, "GetTapeParameters failed with rc %d, last error %d \n", (int)r, (int)GetLastError());
        *rc = -1;
        *err = (int32_t)r;
      } else {
        fprintf_device_info(out, p);
      }
    }
  } else if (cmd == "medium_info") {
    if (!deviceOpen()) {
      closedDevice(out, kClosed, rc, err);
    } else {
      TAPE_GET_MEDIA_PARAMETERS m{};
      DWORD sz = sizeof m;
      DWORD r = GetTapeParameters(gp->handle, GET_TAPE_MEDIA_INFORMATION, &sz, &m);
      if (r != 0) {
        *rc = -1;
        *err = (int32_t)r;
      } else {
        fprintf_medium_info(out, m);
      }
    }
  } else if (cmd == "read_block_id") {
    if (!deviceOpen()) {
      closedDevice(out, kClosed, rc, err);
    } else {
      DWORD part = 0, lo = 0, hi = 0;
      if (GetTapePosition(gp->handle, TAPE_LOGICAL_POSITION, &part, &lo, &hi) != 0) {
        *rc = -1;
        *err = (int32_t)GetLastError();
      } else {
        // Low word first, the order in which blockIdHalf takes the bytes apart. A read_block_id
        // followed later by locate_block_id thus returns to the same block.
        putWord(gBlockId, (int32_t)lo);
        putWord(gBlockId + 4, (int32_t)hi);
        *rc = 0;
        blockIdLine(out, "read_block_id", *err);
      }
    }
  } else if (cmd == "locate_block_id") {
    if (!deviceOpen()) {
      closedDevice(out, kClosed, rc, err);
    } else if (SetTapePosition(gp->handle, TAPE_LOGICAL_BLOCK, 1, blockIdHalf(0), blockIdHalf(1), FALSE) != 0) {
      *rc = -1;
      *err = (int32_t)GetLastError();
    } else {
      *rc = 0;
      blockIdLine(out, "locate_block_id", *err);
    }
  } else if (cmd == "invalid_ioctl") {
    if (!deviceOpen()) {
      closedDevice(out, kClosed, rc, err);
    } else {
      unsigned char* buf = gp->vendorBuffer;
      // transferBuffer is asked only when an offset was set; otherwise it would return the data
      // buffer in place of the vendor buffer.
      if (gp->bufferOverride) buf = transferBuffer(out, sizeof gp->vendorBuffer);
      if (!buf) {
        *rc = -1;
        *err = kEfault;
      } else {
        *rc = ioctl(out, gp->fd, IOCTL_TAPE_VENDOR_IDENTIFY, buf, sizeof gp->vendorBuffer);
        if (*rc != 0) *err = crtErrno();
      }
    }
  } else if (cmd == "set_mode") {
    if (!deviceOpen())
      closedDevice(out, kClosed, rc, err);
    else
      doSetMode(out, t, rc, err);
  } else if (cmd == "display_block") {
    // Needs no open device, as it shows bytes already in memory.
    displayBlock(out);
  } else {
    // The remaining names are looked up in kControls, where each name occurs once, so running the
    // loop to its end cannot change the match.
    const Control* c = nullptr;
    for (const Control& k : kControls)
      if (cmd == k.name) c = &k;
    if (c) {
      int32_t n = c->counted ? t.value(1) : 0;
      *rc = execute_tape_control(out, c->op, n, err);
    } else {
      fprintf(out, "ERROR execute_command unrecognized command\n");
      syntaxError();
    }
  }
  ttrace(out, "TTRACE: execute_command exit.\n");
  return refused ? 0 : 1;
}
