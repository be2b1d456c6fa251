// The device layer over the tape stand-in: names through the device map,
// and the Win32 calls' results.
#include <errno.h>
#include <gtest/gtest.h>
#include <string>
#include "gp.h"
#include "hostfixture.h"
#include "orva/host.h"
#include "orva/hosttape.h"

namespace {

// Checks the device layer on simulated drives: how short names resolve, what open, read, write and
// device requests return, and which errors they leave behind. Each test creates drives at chosen
// SCSI addresses with drive(), opens one and then works through gp->handle. hostFaultSet() makes a
// named Win32 call fail a given number of times, which reaches the retry paths. Resetting the
// settings before and after each test keeps trace and deviceType from carrying over.
class DevLayer : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    gpInit();
  }
  void TearDown() override {
    gpInit();
    HostTest::TearDown();
  }
  // A failed creation returns from this helper alone, and the test goes on without the drive.
  static void drive(const std::string& name, unsigned port, unsigned path, unsigned target, unsigned lun) {
    HostTapeConfig c;
    c.name = name;
    c.port = port;
    c.path = path;
    c.target = target;
    c.lun = lun;
    ASSERT_TRUE(hostTapeCreate(c));
  }
};

TEST_F(DevLayer, ShortNamesResolveThroughTheDeviceMap) {
  drive("Tape0", 0, 0, 3, 0);
  // This drive differs from the first in port and logical unit, so it needs the long name: target
  // 3, unit 1, bus 0, port 2.
  drive("Tape1", 2, 0, 3, 1);
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"MT3", "//./Tape0"},
      {"mt3.1.0.2", "//./Tape1"},
      {"Lb3", "//./Tape0"},
      {"OP3.0", "//./Tape0"},
      {"//./Tape7", "//./Tape7"},        // begins with "/"
      {"\\\\.\\Tape0", "\\\\.\\Tape0"},  // another prefix
      {"XY3", "XY3"},
      {"MT", "MT"},                       // two characters
      {"MTX", "MTX"},                     // no number
      {"MT4", "MT4"},                     // no entry
  };
  for (const Case& c : cases) {
    // The name is rewritten in place, so each case is copied into a buffer of the full 256 bytes.
    char name[256];
    strcpy(name, c.in);
    // The result is 0 for unresolved names too; the text alone shows whether a device was found.
    EXPECT_EQ(NTDeviceName(name), 0);
    EXPECT_STREQ(name, c.out) << c.in;
  }
}

TEST_F(DevLayer, OpenReadWriteAndErrors) {
  drive("Tape0", 0, 0, 3, 0);
  int fd = ntopen("MT3", GENERIC_READ | GENERIC_WRITE);
  ASSERT_GE(fd, 0);
  char block[16] = "abcdefghijklmno";
  EXPECT_EQ(ntwrite(fd, block, 16), 16);
  // The mark and the rewind go directly to Win32 on the handle that ntopen() stored, where 0 means
  // success.
  ASSERT_EQ(WriteTapemark(gp->handle, TAPE_FILEMARKS, 1, FALSE), 0u);
  ASSERT_EQ(SetTapePosition(gp->handle, TAPE_REWIND, 0, 0, 0, FALSE), 0u);
  char in[64] = {};
  // A read of 64 bytes returns the single 16-byte record, since a tape read does not join records.
  EXPECT_EQ(ntread(fd, in, 64), 16);
  EXPECT_EQ(memcmp(in, block, 16), 0);
  // At the filemark: 1101, and the next read is past the mark (end of data).
  EXPECT_EQ(ntread(fd, in, 64), -1);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILEMARK_DETECTED);
  EXPECT_EQ(ntread(fd, in, 64), -1);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_DATA_DETECTED);
  EXPECT_EQ(ntclose(fd), 1);
}

TEST_F(DevLayer, MissingDeviceFailsWithTheCLibraryNumber) {
  // Starting from 0 shows that the 2 below was set by the failing open.
  errno = 0;
  // The name begins with a slash, so it goes to the open untranslated.
  EXPECT_EQ(ntopen("/dev/mt", GENERIC_READ), -1);
  EXPECT_EQ(crtErrno(), 2);  // ENOENT
  EXPECT_EQ(ntopen("\\\\.\\Tape9", GENERIC_READ), -1);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(DevLayer, IoctlTracesOpcodeAndBytes) {
  drive("Tape0", 1, 2, 3, 4);
  // The full name is needed: MT3 would look on port 0, bus 0, unit 0, and this drive is elsewhere.
  ASSERT_GE(ntopen("\\\\.\\Tape0", GENERIC_READ), 0);
  gp->trace = 1;
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  SCSI_ADDRESS a{};
  EXPECT_EQ(ioctl(out, 0, IOCTL_SCSI_GET_ADDRESS, &a, 8), 0);
  // The text and size of a memory stream are valid after it is closed or flushed; the buffer then
  // has to be freed.
  fclose(out);
  // The bytes are traced before the request is sent, so they are all zero although the reply fills
  // the structure. The question mark stands where no symbol name was found.
  EXPECT_EQ(std::string(text),
            "TTRACE: WINNT ioctl, opcode=00041018 \n"
            "TTRACE: WINNT ioctl, opcode=? \n"
            "TTRACE: WINNT ioctl, length=8 \n"
            "TTRACE: ioctl struct= 0 0 0 0 0 0 0 0\n"
            "TTRACE: DeviceIoControl returned rc=0x00000001\n"
            "TTRACE: DeviceIoControl returned 8 bytes \n");
  free(text);
  EXPECT_EQ(a.Length, 8u);
  EXPECT_EQ(a.PortNumber, 1);
  EXPECT_EQ(a.PathId, 2);
  EXPECT_EQ(a.TargetId, 3);
  EXPECT_EQ(a.Lun, 4);
  unsigned word = 0;
  // A null trace stream is allowed, and the unknown request code fails with rc -1 while the last
  // error survives the tracing.
  EXPECT_EQ(ioctl(nullptr, 0, 0x12345678u, &word, 4), -1);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
  ntclose(0);
}

TEST_F(DevLayer, RegistryQueryIsTriedFiveTimes) {
  drive("Tape0", 0, 0, 3, 0);
  gp->trace = 1;
  char name[256] = "MT3";
  // Five failures match the five tries exactly, so the lookup gives up and the name stays MT3.
  hostFaultSet("RegQueryValueEx", ERROR_NOT_ENOUGH_MEMORY, 5);
  testing::internal::CaptureStdout();
  NTDeviceName(name);
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_STREQ(name, "MT3");
  EXPECT_EQ(console,
            "NTDeviceName input name = <MT3>\n"
            "ReadNTRegistry for PortNumber 0 \nReadNTRegistry for PathId     0 \n"
            "ReadNTRegistry for TargetId   3 \nReadNTRegistry for Lun        0 \n"
            "RegQueryValueEx rc = 8 \nRegQueryValueEx rc = 8 \nRegQueryValueEx rc = 8 \n"
            "RegQueryValueEx rc = 8 \nRegQueryValueEx rc = 8 \nDeviceName not found! \n"
            "ReadNTRegistry rc = 1 \nReadNTRegistry work= <> \n");
  // Four failures: the fifth try finds it.
  hostFaultSet("RegQueryValueEx", ERROR_NOT_ENOUGH_MEMORY, 4);
  testing::internal::CaptureStdout();
  NTDeviceName(name);
  // The trace switch is still on, so the output is captured here just to keep it off the console.
  testing::internal::GetCapturedStdout();
  EXPECT_STREQ(name, "//./Tape0");
}

TEST_F(DevLayer, DeviceTypeThreePreparesAndRetries) {
  drive("Tape0", 0, 0, 3, 0);
  int fd = ntopen("MT3", GENERIC_READ | GENERIC_WRITE);
  ASSERT_GE(fd, 0);
  gp->deviceType = 3;
  gp->trace = 1;
  // One failure uses up the first attempt; the drive is prepared and the second attempt writes the
  // four bytes.
  hostFaultSet("WriteFile", ERROR_NOT_READY, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ntwrite(fd, "abcd", 4), 4);
  std::string console = testing::internal::GetCapturedStdout();
  // The order matters: failure, preparation, successful write, then the file pointer move.
  EXPECT_NE(console.find("Error! WINNT WriteFile failed. LastError=21 \n       Error is ERROR DEV NOT READY.\n"
                         "PREPARE_DRIVE: rc = 0 \nWriteFile wrote 4 bytes. \nSetFilePointer = "),
            std::string::npos)
      << console;
  // Two tries at most.
  hostFaultSet("WriteFile", ERROR_NOT_READY, 2);
  testing::internal::CaptureStdout();
  // Both attempts fail this time, and the caller gets the error of the second.
  EXPECT_EQ(ntwrite(fd, "abcd", 4), -1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_READY);
  // A failed read is retried only when the drive was not ready.
  SetTapePosition(gp->handle, TAPE_REWIND, 0, 0, 0, FALSE);
  // An I/O error is not the not-ready case, so the read returns at once and no preparation is
  // traced.
  hostFaultSet("ReadFile", ERROR_IO_DEVICE, 1);
  char b[8];
  testing::internal::CaptureStdout();
  EXPECT_EQ(ntread(fd, b, 8), -1);
  console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console.find("PREPARE_DRIVE"), std::string::npos);
  hostFaultSet("ReadFile", ERROR_NOT_READY, 1);
  testing::internal::CaptureStdout();
  // The result is 4 because the record on the tape is that long; 8 is just the room in the buffer.
  EXPECT_EQ(ntread(fd, b, 8), 4);
  testing::internal::GetCapturedStdout();
  ntclose(fd);
}

TEST(Win32ErrorText, TableAndEndRow) {
  EXPECT_STREQ(win32_error_text(0), "NO ERROR");
  EXPECT_STREQ(win32_error_text(21), "ERROR DEV NOT READY");
  EXPECT_STREQ(win32_error_text(997), "ERROR IO PENDING");
  // A code missing from the table gets the text of the end row, the same as asking for 99999
  // itself.
  EXPECT_STREQ(win32_error_text(1101), "Unknown error");
  EXPECT_STREQ(win32_error_text(99999), "Unknown error");
}

}  // namespace
