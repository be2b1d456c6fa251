// Tape drives over image files: the image's bytes, marks, spacing and the
// parameter and pass-through records.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "hostfixture.h"
#include "orva/host.h"
#include "orva/hosttape.h"
#include "orvawin.h"

namespace {

// Fixture that owns one tape handle. Positions in the tests count objects, so a record and a mark
// each take one.
class Tape : public orva::test::HostTest {
 protected:
  // The invalid value means nothing is open, and TearDown relies on it. A test that closes the
  // handle itself must store a new one or the invalid value here.
  HANDLE h = INVALID_HANDLE_VALUE;
  // Creates the drive from the configuration and opens it with read and write access. The drive
  // must exist before the device name can be opened.
  void open(HostTapeConfig c = HostTapeConfig()) {
    ASSERT_TRUE(hostTapeCreate(c));
    h = CreateFileA("\\\\.\\TAPE0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    // The handle is closed before the base class takes the host down.
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    HostTest::TearDown();
  }
  // Writes one record of n bytes that starts with first and is filled up with 'x', so a later read
  // can tell which record it got. n must be at least 4, as four bytes are copied in.
  void put(uint32_t first, DWORD n) {
    std::string b(n, 'x');
    memcpy(b.data(), &first, 4);
    DWORD w = 0;
    ASSERT_TRUE(WriteFile(h, b.data(), n, &w, nullptr));
    ASSERT_EQ(w, n);
  }
  uint32_t logical() {
    // The values start at 9 so that a field the call leaves unwritten shows up as a failure.
    DWORD part = 9, lo = 9, hi = 9;
    EXPECT_EQ(GetTapePosition(h, TAPE_LOGICAL_POSITION, &part, &lo, &hi), 0u);
    EXPECT_EQ(part, 1u);
    EXPECT_EQ(hi, 0u);
    return lo;
  }
};

TEST_F(Tape, ImageHoldsFramedRecordsAndMarks) {
  open();
  put(7, 4);
  put(8, 6);
  ASSERT_EQ(WriteTapemark(h, TAPE_FILEMARKS, 1, FALSE), 0u);
  ASSERT_EQ(WriteTapemark(h, TAPE_SETMARKS, 1, FALSE), 0u);
  std::string img = orva::test::readFile(hostTapeImagePath("Tape0"));
  // A header of 512 bytes, records of 4 and 6 bytes with 4 bytes of length on either side (12 and
  // 14), and two marks of 4 bytes each.
  ASSERT_EQ(img.size(), 512u + 12 + 14 + 4 + 4);
  // Lengths are little-endian and stand before and after the data. A filemark is a lone length of
  // zero and a setmark a lone 0xFFFFFFFE.
  const unsigned char want[] = {4, 0, 0, 0, 7, 0, 0, 0, 4, 0, 0, 0,                    // record 1
                                6, 0, 0, 0, 8, 0, 0, 0, 'x', 'x', 6, 0, 0, 0,        // record 2
                                0, 0, 0, 0,                                          // filemark
                                0xFE, 0xFF, 0xFF, 0xFF};                             // setmark
  EXPECT_EQ(img.substr(512), std::string(reinterpret_cast<const char*>(want), sizeof want));
  EXPECT_EQ(img.substr(0, 8), "ORVATAPE");
  // Two records and two marks: the setmark counts as an object as well.
  EXPECT_EQ(logical(), 4u);
}

TEST_F(Tape, ReadAtFilemarkFailsAndPassesTheMark) {
  open();
  put(1, 100);
  ASSERT_EQ(WriteTapemark(h, TAPE_FILEMARKS, 1, FALSE), 0u);
  put(2, 100);
  ASSERT_EQ(SetTapePosition(h, TAPE_REWIND, 0, 0, 0, FALSE), 0u);
  char b[200];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(h, b, 200, &got, nullptr));
  EXPECT_EQ(got, 100u);
  // The mark fails the read with no data, yet the position moves from 1 to 2, so the next read
  // gets the record behind it.
  EXPECT_FALSE(ReadFile(h, b, 200, &got, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILEMARK_DETECTED);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(logical(), 2u);
  ASSERT_TRUE(ReadFile(h, b, 200, &got, nullptr));
  EXPECT_EQ(b[0], 2);
  // Both records and the mark are used up; the end of the data has its own error, different from a
  // mark.
  EXPECT_FALSE(ReadFile(h, b, 200, &got, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_DATA_DETECTED);
  // A record longer than the buffer: the buffer's worth and 234.
  ASSERT_EQ(SetTapePosition(h, TAPE_REWIND, 0, 0, 0, FALSE), 0u);
  EXPECT_FALSE(ReadFile(h, b, 10, &got, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
  EXPECT_EQ(got, 10u);
  // The position has moved past the whole record, so the 90 bytes that did not fit are not offered
  // to the next read.
  EXPECT_EQ(logical(), 1u);
}

TEST_F(Tape, SpacingCountsAreSignedLow32Bits) {
  open();
  for (int i = 0; i < 3; ++i) put(i, 8);
  ASSERT_EQ(WriteTapemark(h, TAPE_FILEMARKS, 1, FALSE), 0u);
  // Starting at 10 gives the second group values of its own: objects 4, 5 and 6 hold 10, 11 and
  // 12.
  for (int i = 0; i < 3; ++i) put(10 + i, 8);
  ASSERT_EQ(WriteTapemark(h, TAPE_FILEMARKS, 1, FALSE), 0u);
  // Objects: 0 1 2 FM(3) 4 5 6 FM(7), end at 8.
  ASSERT_EQ(logical(), 8u);
  // Back one filemark: -1 in the low half, 0 in the high half.
  EXPECT_EQ(SetTapePosition(h, TAPE_SPACE_FILEMARKS, 0, (DWORD)-1, 0, FALSE), 0u);
  // Spacing backwards stops on the near side of the mark, so the mark itself is the next object.
  EXPECT_EQ(logical(), 7u);  // before the mark
  EXPECT_EQ(SetTapePosition(h, TAPE_SPACE_RELATIVE_BLOCKS, 0, (DWORD)-2, 0, FALSE), 0u);
  EXPECT_EQ(logical(), 5u);
  // Back over the first mark: stops before it with 1101.
  EXPECT_EQ(SetTapePosition(h, TAPE_SPACE_RELATIVE_BLOCKS, 0, (DWORD)-5, 0, FALSE), (DWORD)ERROR_FILEMARK_DETECTED);
  // From 5 the move passes record 4 and meets the mark at 3, with one of the five blocks done.
  EXPECT_EQ(logical(), 3u);
  EXPECT_EQ(SetTapePosition(h, TAPE_SPACE_RELATIVE_BLOCKS, 0, (DWORD)-9, 0, FALSE), (DWORD)ERROR_BEGINNING_OF_MEDIA);
  // The tape calls return their error, and the last error must carry the same code.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_BEGINNING_OF_MEDIA);
  // Nine blocks back from 3 passes three records and then runs out of tape, which leaves the
  // position at 0.
  EXPECT_EQ(logical(), 0u);
  // Forward over blocks meets the mark: past it with 1101.
  EXPECT_EQ(SetTapePosition(h, TAPE_SPACE_RELATIVE_BLOCKS, 0, 5, 0, FALSE), (DWORD)ERROR_FILEMARK_DETECTED);
  // Records 0, 1 and 2 are passed, then the mark at 3 ends the move behind itself. Backwards the
  // position stayed in front of the mark.
  EXPECT_EQ(logical(), 4u);
  // One filemark is left ahead, at 7. The search for a second runs to the end of the data and
  // stays there, at 8.
  EXPECT_EQ(SetTapePosition(h, TAPE_SPACE_FILEMARKS, 0, 2, 0, FALSE), (DWORD)ERROR_NO_DATA_DETECTED);
  EXPECT_EQ(logical(), 8u);
  EXPECT_EQ(SetTapePosition(h, TAPE_LOGICAL_BLOCK, 1, 5, 0, FALSE), 0u);
  EXPECT_EQ(logical(), 5u);
  char b[8];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(h, b, 8, &got, nullptr));
  // Block 5 is the second record of the second group, written with 11.
  EXPECT_EQ(b[0], 11);
  // A write in the middle ends the data there.
  ASSERT_EQ(SetTapePosition(h, TAPE_LOGICAL_BLOCK, 1, 2, 0, FALSE), 0u);
  put(99, 8);
  EXPECT_EQ(SetTapePosition(h, TAPE_SPACE_END_OF_DATA, 0, 0, 0, FALSE), 0u);
  // The new record became object 2 and all that followed, marks included, is gone, so the end is
  // at 3.
  EXPECT_EQ(logical(), 3u);
}

TEST_F(Tape, FixedBlocksAndParameters) {
  HostTapeConfig c;
  // The warning zone is measured back from the end: 4096 - 2500 puts its start at 1596.
  c.capacity = 4096;
  c.eotWarning = 2500;
  c.minBlock = 512;
  c.maxBlock = 65536;
  open(c);
  TAPE_SET_MEDIA_PARAMETERS sm{512};
  ASSERT_EQ(SetTapeParameters(h, SET_TAPE_MEDIA_INFORMATION, &sm), 0u);
  // Below the minimum block of 512. The refusal leaves the earlier size of 512 in force, as the
  // media query at the end shows.
  sm.BlockSize = 100;
  EXPECT_EQ(SetTapeParameters(h, SET_TAPE_MEDIA_INFORMATION, &sm), (DWORD)ERROR_INVALID_PARAMETER);
  std::string b(1024, 'a');
  DWORD w = 0;
  // With fixed blocks a write must be a whole number of them, and 700 is not a multiple of 512.
  EXPECT_FALSE(WriteFile(h, b.data(), 700, &w, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(WriteFile(h, b.data(), 1024, &w, nullptr));  // two records
  EXPECT_EQ(logical(), 2u);
  // 1,040 bytes used; the next 1,040 end inside the warning zone (from 1,596).
  EXPECT_FALSE(WriteFile(h, b.data(), 1024, &w, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_END_OF_MEDIA);
  // The write returns FALSE but all its bytes are on the tape: inside the zone the error is a
  // warning, and the count tells it from a real failure.
  EXPECT_EQ(w, 1024u);
  std::string big(4096, 'b');
  // Eight blocks with their framing need 4160 bytes and 2016 are left, so nothing is written and
  // the count is 0.
  EXPECT_FALSE(WriteFile(h, big.data(), 4096, &w, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_END_OF_MEDIA);
  EXPECT_EQ(w, 0u);

  TAPE_GET_DRIVE_PARAMETERS d;
  DWORD size = sizeof d;
  ASSERT_EQ(GetTapeParameters(h, GET_TAPE_DRIVE_INFORMATION, &size, &d), 0u);
  EXPECT_EQ(d.MinimumBlockSize, 512u);
  EXPECT_EQ(d.MaximumBlockSize, 65536u);
  EXPECT_EQ(d.EOTWarningZoneSize, 2500u);
  EXPECT_EQ(d.FeaturesHigh & 0x80000000u, 0u);
  // The top bit of a TAPE_DRIVE_ constant marks it as belonging to FeaturesHigh and is not a
  // feature, so it is masked off here and must be clear in the reported value.
  EXPECT_NE(d.FeaturesHigh & (TAPE_DRIVE_LOAD_UNLOAD & 0x7FFFFFFFu), 0u);
  TAPE_GET_MEDIA_PARAMETERS m;
  size = 8;
  EXPECT_EQ(GetTapeParameters(h, GET_TAPE_MEDIA_INFORMATION, &size, &m), (DWORD)ERROR_MORE_DATA);
  // The failed call puts the needed size into the same variable, which the next call then passes
  // in.
  EXPECT_EQ(size, 32u);
  ASSERT_EQ(GetTapeParameters(h, GET_TAPE_MEDIA_INFORMATION, &size, &m), 0u);
  EXPECT_EQ(m.Capacity.QuadPart, 4096);
  // Four records of 512 bytes with 8 bytes of framing each; the refused large write took no space.
  EXPECT_EQ(m.Remaining.QuadPart, 4096 - 4 * (512 + 8));
  EXPECT_EQ(m.BlockSize, 512u);
}

TEST_F(Tape, UnloadLoadProtectAndSharing) {
  HostTapeConfig c;
  c.writeProtected = true;
  open(c);
  DWORD w = 0;
  EXPECT_FALSE(WriteFile(h, "abcd", 4, &w, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_WRITE_PROTECT);
  EXPECT_EQ(WriteTapemark(h, TAPE_FILEMARKS, 1, FALSE), (DWORD)ERROR_WRITE_PROTECT);
  // A count of zero writes no mark, so write protection does not stop it.
  EXPECT_EQ(WriteTapemark(h, TAPE_FILEMARKS, 0, FALSE), 0u);  // a flush
  // The forward slashes and the other case name the same drive, which the fixture's handle still
  // holds open without sharing.
  HANDLE again = CreateFileA("//./Tape0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(again, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  EXPECT_EQ(PrepareTape(h, TAPE_UNLOAD, FALSE), 0u);
  char b[4];
  EXPECT_FALSE(ReadFile(h, b, 4, &w, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MEDIA_IN_DRIVE);
  EXPECT_EQ(GetTapeStatus(h), (DWORD)ERROR_NO_MEDIA_IN_DRIVE);
  // The state stays with the drive across a close and an open.
  CloseHandle(h);
  // An access mask with all bits set is refused for the mask itself. h now holds the invalid
  // value, so TearDown would not close the old handle twice.
  h = CreateFileA("//./Tape0", 0xFFFFFFFFu, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  h = CreateFileA("//./Tape0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetTapeStatus(h), (DWORD)ERROR_NO_MEDIA_IN_DRIVE);
  // Loading works through a handle opened for reading alone and brings the medium back.
  EXPECT_EQ(PrepareTape(h, TAPE_LOAD, FALSE), 0u);
  EXPECT_EQ(GetTapeStatus(h), 0u);
  hostFaultSet("SetTapePosition", ERROR_BUS_RESET, 1);
  // The armed fault replaces the result of a rewind on a drive that is loaded and ready.
  EXPECT_EQ(SetTapePosition(h, TAPE_REWIND, 0, 0, 0, FALSE), (DWORD)ERROR_BUS_RESET);
}

TEST_F(Tape, PassThroughInquiryAndVendorRequest) {
  HostTapeConfig c;
  c.vendor = "VEND";
  c.product = "PRODUCT1";
  c.revision = "R123";
  c.vendorSpecific = "SPECIFIC";
  // The strings are shorter than some of their inquiry fields, so the checks below also cover the
  // padding with blanks.
  open(c);
  // The 64-bit header: 56 bytes; sense at 60, data at 92.
  unsigned char rec[608] = {};
  SCSI_PASS_THROUGH sp{};
  sp.Length = sizeof sp;
  sp.CdbLength = 6;
  sp.SenseInfoLength = 24;
  sp.DataIn = SCSI_IOCTL_DATA_IN;
  sp.DataTransferLength = 56;
  sp.TimeOutValue = 5;
  // The offsets count from the start of the record, so the 56 data bytes end at 148, the length
  // passed in and out.
  sp.DataBufferOffset = 92;
  sp.SenseInfoOffset = 60;
  // 0x12 is the SCSI INQUIRY command, and byte 4 of its command block is the length of the reply
  // it allows.
  sp.Cdb[0] = 0x12;
  sp.Cdb[4] = 56;
  memcpy(rec, &sp, sizeof sp);
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, rec, 148, rec, 148, &got, nullptr));
  const unsigned char* d = rec + 92;
  // Device type 1 is sequential access, and 0x80 in the next byte marks the medium as removable.
  EXPECT_EQ(d[0], 0x01);
  EXPECT_EQ(d[1], 0x80);
  EXPECT_EQ(std::string((const char*)d + 8, 8), "VEND    ");
  EXPECT_EQ(std::string((const char*)d + 16, 16), "PRODUCT1        ");
  EXPECT_EQ(std::string((const char*)d + 32, 4), "R123");
  EXPECT_EQ(std::string((const char*)d + 36, 20), "SPECIFIC            ");
  EXPECT_EQ(rec[2], 0);  // status good
  // The 32-bit header length is refused.
  unsigned short small = 44;
  // Overwrites just the record's leading Length field; the rest is still the valid request.
  memcpy(rec, &small, 2);
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, rec, 148, rec, 148, &got, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  // Another CDB: check condition, illegal request.
  memcpy(rec, &sp, sizeof sp);
  rec[36] = 0x1A;  // Cdb[0]
  // The control call itself succeeds, since the request reached the drive. The command's failure
  // is in the record: status 2, then sense data with format 0x70 and key 5.
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, rec, 148, rec, 148, &got, nullptr));
  EXPECT_EQ(rec[2], 2);
  EXPECT_EQ(rec[60], 0x70);
  EXPECT_EQ(rec[62], 0x05);
  unsigned char v[92] = {};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_TAPE_VENDOR_IDENTIFY, v, 92, v, 92, &got, nullptr));
  // The same four fields in a row, padded to 8, 16, 4 and 20 characters, which makes 48, behind 12
  // bytes of header.
  EXPECT_EQ(std::string((const char*)v + 12, 48), "VEND    PRODUCT1        R123SPECIFIC            ");
  EXPECT_FALSE(DeviceIoControl(h, 0x22222222u, v, 92, v, 92, &got, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
}

TEST_F(Tape, DeviceMapEntry) {
  HostTapeConfig c;
  c.name = "Tape3";
  c.port = 1;
  c.target = 5;
  // Creating the drive is enough to make its registry entry. The device is not opened, so h stays
  // invalid and TearDown closes nothing.
  ASSERT_TRUE(hostTapeCreate(c));
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                          "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 1\\Scsi Bus 0\\Target Id 5\\Logical Unit Id 0", 0,
                          KEY_QUERY_VALUE, &k),
            ERROR_SUCCESS);
  char v[32] = {};
  DWORD size = sizeof v, type = 0;
  ASSERT_EQ(RegQueryValueExA(k, "DeviceName", nullptr, &type, (BYTE*)v, &size), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_STREQ(v, "Tape3");
  // Not any name is taken for a drive: "Disk0" is refused.
  EXPECT_FALSE(hostTapeCreate(HostTapeConfig{.name = "Disk0"}));
}

}  // namespace
