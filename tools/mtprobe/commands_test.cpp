// The tape commands over the image drive: results, report lines and the
// bytes that reach the medium.
#include <errno.h>
#include <string.h>
#include "mtprobetest.h"

namespace {

using mtprobetest::Mt;

// Runs tape statements as text against a simulated drive and checks each from three sides: the
// returned result, the printed report and the bytes in the drive's image. command() executes one
// statement, take() hands over the text printed since the last call, and image() reads the medium
// back. Tape position, write counter, stored block id and block size live in shared globals, so an
// expectation often depends on the statements before it. A take() whose value is dropped clears
// the text so that the next comparison starts clean.
class Commands : public Mt {
 protected:
  // A failed ASSERT returns from this helper alone, so the calling test carries on; the final
  // take() keeps the text of the open out of the next comparison.
  void openRw() {
    auto r = command("open MT3 RW");
    ASSERT_GE(r.rc, 0);
    ASSERT_NE(gp->fd, -1);
    take();
  }
};

// With data = 7 every record starts with 7. Without it the write counter is used, and it has also
// counted the two earlier records, so the next two carry 3 and 4.
TEST_F(Commands, WriteRecordsCarryTheValueOrTheCounter) {
  openRw();
  auto r = command("write records = 2 data = 7");
  EXPECT_EQ(r.rc, 1024);
  // The report shows the first and the last record with dots between them, so two records give two
  // lines.
  EXPECT_EQ(take(), "wrote 1024 bytes, data = 7  \n  ... \nwrote 1024 bytes, data = 7  \n");
  EXPECT_EQ(command("write_filemark 1").rc, 0);
  r = command("write records = 2");
  EXPECT_EQ(take(), "wrote 1024 bytes, data = 3  \n  ... \nwrote 1024 bytes, data = 4  \n");
  std::string img = image();
  // A 512-byte header, four records of 1024 bytes with a 4-byte length before and after, and a
  // 4-byte filemark: 512 + 4128 + 4 = 4644.
  ASSERT_EQ(img.size(), 512u + 4 * (1024 + 8) + 4);
  // Each record: length 1024 (00 04 00 00), the value, the pseudo-random rest.
  const size_t rec = 1032;
  // The values are stored low byte first; the null entry marks where the filemark lies between the
  // two writes.
  const char* firsts[] = {"\x07\x00\x00\x00", "\x07\x00\x00\x00", nullptr, "\x03\x00\x00\x00", "\x04\x00\x00\x00"};
  size_t at = 512;
  for (int i = 0; i < 5; ++i) {
    if (!firsts[i]) {
      EXPECT_EQ(img.substr(at, 4), std::string("\0\0\0\0", 4));  // the filemark
      at += 4;
      continue;
    }
    EXPECT_EQ(img.substr(at, 4), std::string("\x00\x04\x00\x00", 4));
    // The length 4 must be given, because the strings contain zero bytes and would otherwise end
    // at the first one.
    EXPECT_EQ(img.substr(at + 4, 4), std::string(firsts[i], 4));
    // A write replaces just the first four data bytes, so the other 1020 still match the buffer.
    // The closing length then sits at 4 + 1024 = 1028.
    EXPECT_EQ(img.substr(at + 8, 1020), std::string((const char*)gp->dataBuffer + 4, 1020));
    EXPECT_EQ(img.substr(at + 1028, 4), std::string("\x00\x04\x00\x00", 4));
    at += rec;
  }
}

TEST_F(Commands, ReadStopsAtFilemarkAndDumpGoesOn) {
  openRw();
  command("write records = 3 data = 5");
  command("write_filemark 1");
  command("write records = 1 data = 9");
  command("rewind");
  take();
  // Three reads use up the records before the mark and leave the tape directly in front of it.
  auto r = command("read records = 3");
  EXPECT_EQ(r.rc, 1024);
  EXPECT_EQ(r.data, 5);
  EXPECT_EQ(take(), "read 1024 bytes, data = 5  \n ... \nread 1024 bytes, data = 5  \n");
  // The failing read still moves the tape over the mark, which is why the read after it finds 9.
  // Its error line repeats 5, the value of the last good record.
  r = command("read");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILEMARK_DETECTED);
  EXPECT_EQ(take(), "Error reading 1024 bytes, data = 5 \n");
  r = command("read");  // past the mark
  EXPECT_EQ(r.data, 9);
  command("rewind");
  // Three records forward from the start puts the tape before the mark again, so the dump meets
  // the mark first.
  command("forward_record 3");
  take();
  r = command("dump_blocks records = 2");
  EXPECT_EQ(r.rc, 1024);
  // The dump numbers blocks from its own start, not from the tape position. The bytes after the
  // value are pseudo-random, so only this beginning is compared.
  std::string want = "block      0, length      0, FILEMARK \nblock      1, length   1024, bytes 0-15: 09 00 00 00 ";
  std::string got = take();
  EXPECT_EQ(got.substr(0, want.size()), want);
  // The reads are three before the mark, one after it and one in the dump; the mark and the failed
  // read add no bytes.
  EXPECT_EQ(gp->bytesTransferred, 9 * 1024.0);  // four blocks written, five read
}

// Positions count records and marks alike: records 0 to 3, the mark at 4, end of data at 5.
TEST_F(Commands, ReverseSpacingMovesBack) {
  openRw();
  command("write records = 4");
  command("write_filemark 1");
  take();
  EXPECT_EQ(command("reverse_filemark 1").rc, 0);  // before the mark
  // From position 4 in front of the mark, two records back gives 2, which read_block_id prints low
  // byte first and stores in gBlockId.
  EXPECT_EQ(command("reverse_record 2").rc, 0);
  auto r = command("read_block_id");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(take(), "read_block_id compcode 0 block_id:  2  0  0  0  0  0  0  0\n");
  // Only two records lie behind position 2, so the spacing runs into the start of the tape. The
  // stored block id stays 2 for the locate that follows.
  r = command("reverse_record 9");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, ERROR_BEGINNING_OF_MEDIA);
  // locate to the stored block id, then space to the end of data.
  EXPECT_EQ(command("locate_block_id").rc, 0);
  EXPECT_EQ(take(), "locate_block_id compcode 0 block_id:  2  0  0  0  0  0  0  0\n");
  // The counter starts its records at 1, so the record at position 2 holds 3.
  EXPECT_EQ(command("read").data, 3);
  EXPECT_EQ(command("space_eod").rc, 0);
  command("read_block_id");
  EXPECT_EQ(gBlockId[0], 5);
  // Back over records meets the mark: stops before it, 1101.
  r = command("reverse_record 2");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, ERROR_FILEMARK_DETECTED);
  command("read_block_id");
  // Four records precede the mark, so 4 is the position just before it.
  EXPECT_EQ(gBlockId[0], 4);
}

TEST_F(Commands, UnknownOperationsAndClosedDevice) {
  openRw();
  // The device is open here, so these statements get as far as the operation lookup and are not
  // refused as closed.
  struct Case {
    const char* cmd;
  } unknown[] = {{"forward_setmark 1"}, {"reverse_setmark 1"}, {"write_setmark 1"}, {"invalid_ioctl_opcode 1"}};
  for (const Case& c : unknown) {
    auto r = command(c.cmd);
    EXPECT_EQ(r.rc, -1) << c.cmd;
    EXPECT_EQ(r.err, 1) << c.cmd;
    EXPECT_EQ(take(), "ERROR execute_tape_control unknown operation\n") << c.cmd;
  }
  // The refused second open leaves the first one in place, and the close below still succeeds.
  auto r = command("open MT3 RW");
  EXPECT_EQ(take(), "mtprobe error in execute_command, device already open.\n");
  EXPECT_EQ(r.rc, -1);
  // A successful close gives 1, not 0, as ntclose() does.
  EXPECT_EQ(command("close").rc, 1);
  EXPECT_EQ(gp->fd, -1);
  take();
  // After close: the closed device is reported and the check fails.
  r = command("rewind");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, 9);
  EXPECT_EQ(take(), "ERROR execute_tape_control device closed\n");
  // Statements outside the tape control group have their own closed-device text, though rc is -1
  // in both.
  r = command("read");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(take(), "ERROR execute_command device closed\n");
  r = command("close");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(take(), "mtprobe error execute_command already closed\n");
}

TEST_F(Commands, OpenFlagsAndSpecialFile) {
  // $D stands for the special file. With none given, the open is still tried with the literal name
  // and runResult becomes -2.
  auto r = command("open $D RW");
  EXPECT_EQ(r.ran, 1);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, 2);  // "$D" itself is not found
  EXPECT_EQ(take(), "error, no special file given on command line\n");
  EXPECT_EQ(gp->runResult, -2);
  // Clears the failure left by the first open, then supplies the name together with the flag that
  // says it was given.
  gp->runResult = 0;
  strcpy(gp->specialFile, "mt3");
  gp->dGiven = 1;
  r = command("open $D RO");
  EXPECT_GE(r.rc, 0);
  EXPECT_EQ(take(), "special file (mt3) will be opened \n");
  // A read-only handle cannot write.
  r = command("write");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, 13);  // EACCES
  // An open device would refuse the opens below, so it has to be closed first.
  command("close");
  take();
  // An unknown flag word is turned down before anything runs, hence ran is 0. INVALID is a known
  // word: it does run, and the open itself fails with ERROR_INVALID_PARAMETER.
  r = command("open MT3 WRONG");
  EXPECT_EQ(r.ran, 0);
  EXPECT_EQ(take(), "mtprobe error execute_command invalid open flags\n");
  r = command("open MT3 INVALID");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(Commands, TransferSizeLimit) {
  openRw();
  // The limit applies to size times count: 262144 * 2 = 524288. The write is refused with rc 0 and
  // runResult -2, and the image keeps its bare 512-byte header.
  gBlockSize = 262144;
  gBlockCount = 2;
  auto r = command("write");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(take(), "Data transfer size of 524288 exceeds max supported 262144\n");
  EXPECT_EQ(gp->runResult, -2);
  EXPECT_EQ(image().size(), 512u);
  // Block size 0: variable blocks of block count bytes.
  gBlockSize = 0;
  gBlockCount = 100;
  EXPECT_EQ(command("write").rc, 100);
}

TEST_F(Commands, BufferOffsetIsBoundsChecked) {
  openRw();
  // The override makes the next write take its data from this offset. It holds for one write,
  // which clears the flag.
  gp->bufferAddress = 16;
  gp->bufferOverride = 1;
  memcpy(gp->dataBuffer + 16, "OFFSETDATA", 10);
  EXPECT_EQ(command("write").rc, 1024);
  EXPECT_EQ(gp->bufferOverride, 0u);
  // 512 for the header plus 4 for the length gives 516, the first data byte. The text is intact,
  // so no value was stamped over an overridden buffer.
  EXPECT_EQ(image().substr(516, 10), "OFFSETDATA");
  // 262044 + 1024 = 263068 passes the end of the buffer by 924 bytes, so the write must fail
  // before any transfer.
  gp->bufferAddress = 262144 - 100;
  gp->bufferOverride = 1;
  take();
  auto r = command("write");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, 14);
  EXPECT_EQ(take(), "Error: buffer offset 262044 + 1024 exceeds 262144\nError writing 1024 bytes, data = 2 \n");
}

TEST_F(Commands, InquiryPrintsTheDrivesData) {
  openRw();
  auto r = command("inquiry");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(take(),
            "SCSI data:\n"
            "PortNumber 0, PathId 0 \n"
            "TargetId   3, Lun    0 \n\n"
            "INQUIRY data:\n"
            "  devtype             1 rmb        80\n"
            "  flags               2 flags2      2\n"
            "  add_len  33 reserved   0 reserved2   0 flags3   0\n"
            "  vendor id:               ORVA    \n"
            "  product id:              SIMTAPE         \n"
            "  firmware revision level: 0100\n"
            "  vendor specific (bytes 36-55): \n"
            "     49 4d 41 47 45 20 44 52 49 56 45 20 20 20 20 20 20 20 20 20\n"
            "     (IMAGE DRIVE         ) \n");
  r = command("invalid_ioctl");
  EXPECT_EQ(r.rc, 0);
  // The vendor id is at byte 8 of standard INQUIRY data, so finding it at 12 means four bytes come
  // before that data in the buffer.
  EXPECT_EQ(std::string((const char*)gp->vendorBuffer + 12, 8), "ORVA    ");
}

TEST_F(Commands, DeviceAndMediumInfo) {
  openRw();
  // The feature names go to standard output rather than the report, so both have to be collected
  // for the one command.
  testing::internal::CaptureStdout();
  auto r = command("device_info");
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.rc, 0);
  std::string out = take();
  EXPECT_NE(out.find("device information:\n  ECC 1, Compression 1, DataPadding 0, ReportSetmarks 0 \n"
                     "  DefaultBlockSize 1024, MaximumBlockSize 262144, MinimumBlockSize 1 \n"
                     "  MaximumPartitionCount 1, EOTWarningZoneSize 0 \n"),
            std::string::npos);
  EXPECT_NE(out.find("\n  FeaturesHigh 0x"), std::string::npos);
  // The names go to the console, low word then high word, in table order.
  EXPECT_NE(console.find("    TAPE_DRIVE_COMPRESSION\n    TAPE_DRIVE_ECC\n    TAPE_DRIVE_ERASE_LONG\n"),
            std::string::npos);
  EXPECT_NE(console.find("    TAPE_DRIVE_ABSOLUTE_BLK\n    TAPE_DRIVE_END_OF_DATA\n"), std::string::npos);
  // Features the drive does not have must be missing from the list.
  EXPECT_EQ(console.find("TAPE_DRIVE_SPACE_IMMEDIATE"), std::string::npos);
  EXPECT_EQ(console.find("TAPE_DRIVE_ABS_BLK_IMMED"), std::string::npos);
  // One record takes 1024 + 8 = 0x408 bytes, so remaining falls from 0x04000000 to 0x03FFFBF8. The
  // low word is printed first.
  command("write");
  take();
  r = command("medium_info");
  EXPECT_EQ(take(),
            "medium info:\n  BlockSize 0, PartitionCount 1, WriteProtected 0 \n"
            "  Capacity 0x04000000 0x00000000, Remaining 0x03FFFBF8 0x00000000\n");
  EXPECT_EQ(command("set_mode block_size = 512").rc, 0);
  EXPECT_EQ(take(), "execute set_mode block_size = 512 \n");
  // 300000 lies above the drive's maximum of 262144, and err carries the Win32 code here.
  r = command("set_mode block_size = 300000");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, ERROR_INVALID_PARAMETER);
  take();
  // Without "= value" the statement has two words, and that is the count in the message.
  command("set_mode block_size");
  EXPECT_EQ(take(), "mtprobe error set_mode wrong cmd_count 2\n");
  command("eject");
  r = command("medium_info");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, ERROR_NO_MEDIA_IN_DRIVE);
}

TEST_F(Commands, DisplayBlockAndReturnError) {
  openRw();
  // Size 0 with count 20 writes one 20-byte record, enough for a full display line of 16 bytes and
  // a short one of 4.
  gBlockSize = 0;
  gBlockCount = 20;
  memcpy(gp->dataBuffer, "ABCDEFGHIJKLMNOPQRST", 20);
  command("write");
  take();
  command("display_block");
  // The write counter, 1, has replaced ABCD in the buffer. The short last line has no text column.
  EXPECT_EQ(take(),
            "block bytes 00000 - 00015: 01 00 00 00 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50   (....EFGHIJKLMNOP)\n"
            "block bytes 00016 - 00019: 51 52 53 54 \n");
  // The two error sources get different values to show which field each one reaches: the last
  // error goes to cc, errno to err.
  SetLastError(ERROR_BUS_RESET);
  errno = ENOENT;
  auto r = command("return_error");
  EXPECT_EQ(r.cc, ERROR_BUS_RESET);
  EXPECT_EQ(r.err, 2);
  EXPECT_EQ(r.resid, 0);
  take();
  command("bogus");
  EXPECT_EQ(take(), "ERROR execute_command unrecognized command\n");
}

}  // namespace
