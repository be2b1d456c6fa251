/*
 * Checks DccPvrObj from the outside: a test lays out a volume with writeHostFile or makeTape,
 * opens it by device class, and compares the bytes, counts and result numbers of read, seek and
 * rewind. Class 1 leads to a file device, classes 2 to 7 to a tape device. hostFaultSet makes a
 * named Win32 call fail, so that error paths can be run on demand. The captured log and trace
 * texts are compared through logged and traced.
 */
#include "pvrobj.h"
#include "vstest.h"

using namespace vstest;
using commtest::logged;
using commtest::traced;

namespace {

class PvrTest : public commtest::CommFixture {};

TEST_F(PvrTest, FileOf100BytesReadIn64ByteSteps) {
  std::string bytes(100, '\0');
  // Distinct values make a shifted or repeated piece show up.
  for (int i = 0; i < 100; ++i) bytes[i] = (char)i;
  writeHostFile("C:\\vol1.bin", bytes);
  DccPvrObj pvr;
  pvrOpenParms p{"C:\\vol1.bin", 1, 0};
  ASSERT_EQ(pvr.open(&p), 0);
  EXPECT_STREQ(pvr.volName, "C:\\vol1.bin");
  char buf[64];
  uint32_t n = 99;
  EXPECT_EQ(pvr.read(buf, 64, &n), 0);
  EXPECT_EQ(n, 64u);
  EXPECT_EQ(std::string(buf, 64), bytes.substr(0, 64));
  // 64 of the 100 bytes are gone, so 36 remain: they come together with 121, and the read after
  // that gives 121 with none.
  EXPECT_EQ(pvr.read(buf, 64, &n), 121);
  EXPECT_EQ(n, 36u);
  EXPECT_EQ(std::string(buf, 36), bytes.substr(64));
  EXPECT_EQ(pvr.read(buf, 64, &n), 121);
  EXPECT_EQ(n, 0u);
  // Rewind starts the data again.
  EXPECT_EQ(pvr.rewind(), 0);
  EXPECT_EQ(pvr.read(buf, 10, &n), 0);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(buf[0], 0);
  pvr.close();
  EXPECT_STREQ(pvr.volName, "");
}

TEST_F(PvrTest, FileReadErrorIsAnErrorNotTheEnd) {
  writeHostFile("C:\\vol1.bin", std::string(100, 'x'));
  DccPvrObj pvr;
  pvrOpenParms p{"C:\\vol1.bin", 1, 0};
  ASSERT_EQ(pvr.open(&p), 0);
  // The fault hits one ReadFile call. The error path returns before bytesRemaining is lowered, so
  // the next read can still get 64 bytes.
  hostFaultSet("ReadFile", ERROR_CRC, 1);
  char buf[64];
  uint32_t n = 7;
  int rc = pvr.read(buf, 64, &n);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, 121);
  EXPECT_EQ(n, 0u);
  // The volume stays open: the next read works.
  EXPECT_EQ(pvr.read(buf, 64, &n), 0);
  EXPECT_EQ(n, 64u);
}

// The rows take different exits: mode 2 is refused by psPvrFileOpen, a tape in write mode before
// the drive is opened, and classes 9 and 0 when the device is to be created.
TEST_F(PvrTest, OpenResultsByClassAndMode) {
  writeHostFile("C:\\vol1.bin", "abc");
  struct Case {
    const char* name;
    int cls, mode, rc;
    const char* log;
  } cases[] = {
      {"C:\\vol1.bin", 1, 0, 0, ""},
      {"C:\\nothere.bin", 1, 0, 112, ""},
      {"C:\\nothere.bin", 1, 1, 0, ""},  // write mode opens nothing
      {"C:\\vol1.bin", 1, 2, 109, ""},
      {"\\\\.\\Tape0", 3, 1, 906, ""},
      {"C:\\vol1.bin", 9, 0, 102, "DccPvrObj: Internal Error: Invalid device class specified.\n"},
      {"C:\\vol1.bin", 0, 0, 102, "DccPvrObj: Internal Error: Invalid device class specified.\n"},
      {"\\\\.\\Tape7", 2, 0, 4203, ""},  // no such drive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " class " + std::to_string(c.cls) + " mode " + std::to_string(c.mode));
    commtest::clearCapture();
    DccPvrObj pvr;
    pvrOpenParms p{c.name, c.cls, c.mode};
    EXPECT_EQ(pvr.open(&p), c.rc);
    EXPECT_EQ(logged(), c.log);
    // A failed open must give the device back, with devClass at 0, so that the next open starts
    // afresh.
    if (c.rc != 0) {
      EXPECT_EQ(pvr.device, nullptr);
      EXPECT_EQ(pvr.devClass, 0);
    }
  }
}

TEST_F(PvrTest, ReadAndWriteCheckTheMode) {
  DccPvrObj pvr;
  pvrOpenParms p{"C:\\new.bin", 1, 1};
  ASSERT_EQ(pvr.open(&p), 0);
  char buf[4];
  uint32_t n = 9;
  EXPECT_EQ(pvr.read(buf, 4, &n), 131);
  EXPECT_EQ(logged(), "Internal Error: Open mode is 1, but expected 0.\n");
  EXPECT_EQ(pvr.write("ab", 2, &n), 0);
  EXPECT_EQ(n, 0u);
  writeHostFile("C:\\vol1.bin", "abc");
  pvrOpenParms r{"C:\\vol1.bin", 1, 0};
  // The same object changes from write to read mode: open closes the first volume and uses the
  // class 1 device again.
  ASSERT_EQ(pvr.open(&r), 0);
  commtest::clearCapture();
  EXPECT_EQ(pvr.write("ab", 2, &n), 131);
  EXPECT_EQ(logged(), "Internal Error: Open mode is 0, but expected 1.\n");
}

TEST_F(PvrTest, OverlongVolumeNameIsRefused) {
  // 3 + 1,400 = 1,403 characters, more than the 1,279 the buffer holds beside its terminator.
  std::string name = "C:\\" + std::string(1400, 'a');
  DccPvrObj pvr;
  pvrOpenParms p{name.c_str(), 1, 0};
  EXPECT_NE(pvr.open(&p), 0);
  EXPECT_STREQ(pvr.volName, "");
}

TEST_F(PvrTest, FileSeek) {
  writeHostFile("C:\\vol1.bin", "0123456789");
  DccPvrObj pvr;
  pvrOpenParms p{"C:\\vol1.bin", 1, 0};
  ASSERT_EQ(pvr.open(&p), 0);
  uint64_t pos = 0;
  // Three bytes remain after position 7, so an 8-byte read gets 3 with 121.
  ASSERT_EQ(pvr.seek(7, 0, 0, &pos), 0);
  EXPECT_EQ(pos, 7u);
  char buf[8];
  uint32_t n;
  EXPECT_EQ(pvr.read(buf, 8, &n), 121);
  EXPECT_EQ(std::string(buf, n), "789");
  // The halves -4 and -1 join to the 64-bit offset -4; from the end of 10 bytes that is position
  // 6.
  ASSERT_EQ(pvr.seek((uint32_t)-4, -1, 2, &pos), 0);
  EXPECT_EQ(pos, 6u);
  hostFaultSet("SetFilePointerEx", ERROR_INVALID_PARAMETER, 1);
  EXPECT_EQ(pvr.seek(0, 0, 0, &pos), 114);
}

// 1104 maps to a tape error here, though psPvrTapeRead ends the volume on that code before it asks
// for a mapping.
TEST(PvrMap, TapeErrors) {
  struct Case {
    DWORD err;
    int rc;
  } cases[] = {{0, 0},       {1100, 0},    {19, 4216},   {21, 4203}, {1112, 4203},
               {232, 4217},  {1101, 121},  {1110, 4215}, {1111, 4215}, {5, 4206}, {1104, 4206}};
  for (const Case& c : cases) EXPECT_EQ(pvrMapTapeError(c.err), c.rc) << c.err;
}

// ---- tapes ----

std::vector<std::string> labelled(std::vector<std::string> data, bool uhl1 = false) {
  std::vector<std::string> r{label("VOL1"), label("HDR1"), label("HDR2")};
  if (uhl1) r.push_back(label("UHL1"));
  // An empty record stands for a tape mark: one ends the labels, one the data.
  r.push_back("");
  for (auto& d : data) r.push_back(d);
  r.push_back("");
  return r;
}

TEST_F(PvrTest, TapeWithLabelsReadsBlocksNeverMixingTwo) {
  traceFlags[TR_PVR] = 1;
  makeTape("Tape0", labelled({std::string(100, 'a'), std::string(50, 'b')}));
  DccPvrObj pvr;
  pvrOpenParms p{"\\\\.\\Tape0", 3, 0};
  ASSERT_EQ(pvr.open(&p), 0);
  auto* tape = dynamic_cast<pvrTapeDevice*>(pvr.device);
  ASSERT_NE(tape, nullptr);
  EXPECT_EQ(tape->blockSize, 32768u);
  EXPECT_NE(traced().find("pvrDeviceReadLabelBlocks: try to read VOL1\n"), std::string::npos);
  EXPECT_NE(traced().find("pvrDeviceReadLabelBlocks: returning 0\n"), std::string::npos);
  char buf[200];
  uint32_t n;
  // The two blocks hold 150 bytes and would fit the buffer together, yet the reads give 60, 40 and
  // 50.
  EXPECT_EQ(pvr.read(buf, 60, &n), 0);
  EXPECT_EQ(std::string(buf, n), std::string(60, 'a'));
  EXPECT_EQ(pvr.read(buf, 200, &n), 0);  // the rest of block 1 only
  EXPECT_EQ(std::string(buf, n), std::string(40, 'a'));
  EXPECT_EQ(pvr.read(buf, 200, &n), 0);
  EXPECT_EQ(std::string(buf, n), std::string(50, 'b'));
  EXPECT_EQ(pvr.read(buf, 200, &n), 121);  // the tape mark ends the volume
  EXPECT_EQ(n, 0u);
  // Rewind goes back to the first data block.
  ASSERT_EQ(pvr.rewind(), 0);
  EXPECT_EQ(pvr.read(buf, 200, &n), 0);
  EXPECT_EQ(std::string(buf, n), std::string(100, 'a'));
}

TEST_F(PvrTest, TapeLabelGroups) {
  struct Case {
    const char* what;
    std::vector<std::string> records;
    int rc;
  } cases[] = {
      {"VOL1 HDR1 HDR2 mark", labelled({"data"}), 0},
      {"with UHL1 and mark", labelled({"data"}, true), 0},
      {"first label HDR1", {label("HDR1"), label("HDR1"), label("HDR2"), "", "data"}, 4207},
      {"HDR2 missing", {label("VOL1"), label("HDR1"), label("EOF1"), "", "data"}, 4207},
      {"fourth label not UHL1", {label("VOL1"), label("HDR1"), label("HDR2"), label("EOF1"), ""}, 4207},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeTape("Tape0", c.records);
    DccPvrObj pvr;
    pvrOpenParms p{"\\\\.\\Tape0", 2, 0};
    EXPECT_EQ(pvr.open(&p), c.rc);
    if (c.rc == 0) {
      // Getting "data" first shows that the open also read the tape mark after the labels;
      // otherwise this read would give 121.
      char buf[16];
      uint32_t n;
      EXPECT_EQ(pvr.read(buf, 16, &n), 0);
      EXPECT_EQ(std::string(buf, n), "data");
    }
  }
}

TEST_F(PvrTest, TapeBlockSizeByClass) {
  for (int cls : {2, 3, 4, 5, 6, 7}) {
    SCOPED_TRACE(cls);
    makeTape("Tape0", labelled({"x"}));
    DccPvrObj pvr;
    pvrOpenParms p{"\\\\.\\Tape0", cls, 0};
    ASSERT_EQ(pvr.open(&p), 0);
    auto* tape = dynamic_cast<pvrTapeDevice*>(pvr.device);
    ASSERT_NE(tape, nullptr);
    EXPECT_EQ(tape->blockSize, cls == 4 ? 262144u : 32768u);
  }
}

TEST_F(PvrTest, TapeReadErrorIsMappedNotTakenForTheEnd) {
  makeTape("Tape0", labelled({"abc", "def"}));
  DccPvrObj pvr;
  pvrOpenParms p{"\\\\.\\Tape0", 2, 0};
  ASSERT_EQ(pvr.open(&p), 0);
  // Armed after the open, or a label read would meet the fault. A bus reset must come out as 4215,
  // not 121.
  hostFaultSet("ReadFile", ERROR_BUS_RESET, 1);
  char buf[16];
  uint32_t n = 5;
  EXPECT_EQ(pvr.read(buf, 16, &n), 4215);
  EXPECT_EQ(n, 0u);
}

TEST_F(PvrTest, TapeOpenFailures) {
  makeTape("Tape0", labelled({"x"}));
  struct Case {
    const char* call;
    DWORD err;
    int rc;
  } cases[] = {{"CreateFile", ERROR_NOT_READY, 4203}, {"SetTapePosition", ERROR_BUS_RESET, 4204}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // A failed CreateFile gives 4203 whatever its error; a failed rewind gives 4204, not the 4215
    // that a bus reset gives in a read.
    hostFaultSet(c.call, c.err, 1);
    DccPvrObj pvr;
    pvrOpenParms p{"\\\\.\\Tape0", 2, 0};
    EXPECT_EQ(pvr.open(&p), c.rc);
    hostFaultClear();
  }
  // The variable block size is asked for a second time when the first try fails.
  hostFaultSet("SetTapeParameters", ERROR_NOT_READY, 1);
  DccPvrObj pvr;
  pvrOpenParms p{"\\\\.\\Tape0", 2, 0};
  EXPECT_EQ(pvr.open(&p), 0);
}

TEST_F(PvrTest, TapeSeekFromTheBeginning) {
  // The first block has the full size because seek counts skipped blocks as 32,768 bytes. Position
  // 32,778 is one block and 10 bytes, so 90 of the 100 bytes in the second remain.
  makeTape("Tape0", labelled({std::string(32768, 'a'), std::string(100, 'b')}));
  DccPvrObj pvr;
  pvrOpenParms p{"\\\\.\\Tape0", 2, 0};
  ASSERT_EQ(pvr.open(&p), 0);
  uint64_t pos = 0;
  ASSERT_EQ(pvr.seek(32768 + 10, 0, 0, &pos), 0);
  EXPECT_EQ(pos, 32778u);
  char buf[200];
  uint32_t n;
  EXPECT_EQ(pvr.read(buf, 200, &n), 0);
  EXPECT_EQ(std::string(buf, n), std::string(90, 'b'));
  // An offset past the end is refused before the tape moves.
  EXPECT_EQ(pvr.seek(1, 0, 2, &pos), 114);
}

}  // namespace
