#include "sdb.h"
#include <gtest/gtest.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <thread>
#include "hlfile.h"
#include "mechs.h"
#include "sdbtest.h"

namespace {

using fiotest::Bytes;
using fiotest::bytesOf;
using fiotest::cat;
using fiotest::header5;
using fiotest::header9;

class Sdb : public fiotest::SdbTest {
 protected:
  void SetUp() override {
    SdbTest::SetUp();
    drive('F', "FAT");
    ASSERT_EQ(mkdir(lin("F:\\").append("/d").c_str(), 0700), 0);
  }
};

// The vector's rows are the order of blocks in every stored stream: type,
// applicability and the two operation types of each, in order.
TEST_F(Sdb, VectorRowsInOrder) {
  const uint32_t want[][4] = {{34, 2, 3, 3}, {26, 2, 3, 3}, {14, 0, 3, 3}, {30, 0, 3, 3}, {29, 1, 3, 3},
                              {2, 1, 2, 2},  {19, 0, 2, 2}, {20, 0, 2, 2}, {21, 0, 2, 2}, {22, 0, 2, 2},
                              {23, 0, 2, 2}, {32, 0, 2, 2}, {36, 0, 2, 2}, {31, 0, 2, 2}, {33, 3, 2, 2},
                              {37, 3, 2, 2}, {0, 0, 0, 0},  {1, 0, 1, 1}};
  ASSERT_EQ(sizeof want / sizeof want[0], (size_t)SDB_ROW_COUNT);
  for (int r = 0; r < SDB_ROW_COUNT; ++r) {
    SCOPED_TRACE(r);
    const sdbMechanism& m = sdbVector[r];
    EXPECT_EQ(m.blockType, want[r][0]);
    EXPECT_EQ(m.applicability, want[r][1]);
    EXPECT_EQ(m.readOp, want[r][2]);
    EXPECT_EQ(m.writeOp, want[r][3]);
    const bool mechanism = r < 16;
    EXPECT_EQ(m.open != nullptr && m.read != nullptr && m.write != nullptr && m.close != nullptr, mechanism);
  }
  // The Macintosh rows differ only in their open.
  for (int r = 7; r <= 10; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(sdbVector[r].read, sdbVector[6].read);
    EXPECT_EQ(sdbVector[r].write, sdbVector[6].write);
    EXPECT_EQ(sdbVector[r].close, sdbVector[6].close);
    EXPECT_NE(sdbVector[r].open, sdbVector[6].open);
  }
}

TEST_F(Sdb, FileDataGoldenBytes) {
  put("F:\\d\\hi.txt", "HI");
  fileSpec* s = spec("F:", "\\d", "\\hi.txt");
  Bytes got;
  ASSERT_EQ(backup(s, &got), 0);
  EXPECT_EQ(got, (Bytes{0x04, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x48, 0x49}));
  fmDeleteFileSpec(s);
}

TEST_F(Sdb, EmptyFileGivesAnEmptyStream) {
  put("F:\\d\\empty", "");
  fileSpec* s = spec("F:", "\\d", "\\empty");
  fioHandle* h = nullptr;
  ASSERT_EQ(fioOpen(s, nullptr, FIO_MODE_READ, 0, &h), 0);
  uint8_t buf[64];
  uint32_t n = 99;
  EXPECT_EQ(fioRead(h, buf, sizeof buf, &n), RC_NO_MORE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(fioClose(h), 0);
  fmDeleteFileSpec(s);
}

// A header is never split: a buffer with fewer than 9 bytes free returns at
// once, and each later block starts in a fresh buffer when it must.
TEST_F(Sdb, HeaderNeverSplitAcrossOutputBuffers) {
  put("F:\\d\\f", std::string(30, 'x'));
  fileSpec* s = spec("F:", "\\d", "\\f");
  Bytes whole, pieces;
  ASSERT_EQ(backup(s, &whole), 0);
  ASSERT_EQ(whole.size(), 1u + 9 + 30);
  fioHandle* h = nullptr;
  ASSERT_EQ(fioOpen(s, nullptr, FIO_MODE_READ, 0, &h), 0);
  uint8_t buf[16];
  uint32_t n = 0;
  // Under 9 free bytes nothing starts, not even the version byte; a first
  // buffer of exactly one header is refused before anything is written.
  std::memset(buf, 0xEE, sizeof buf);
  for (uint32_t small : {1u, 8u}) {
    SCOPED_TRACE(small);
    n = 99;
    EXPECT_EQ(fioRead(h, buf, small, &n), 0);
    EXPECT_EQ(n, 0u);
  }
  EXPECT_EQ(fioRead(h, buf, 9, &n), RC_INVALID_PARM);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(Bytes(buf, buf + sizeof buf), Bytes(sizeof buf, 0xEE));
  ASSERT_EQ(fioRead(h, buf, 10, &n), 0);  // version byte and header only
  EXPECT_EQ(n, 10u);
  pieces.insert(pieces.end(), buf, buf + n);
  ASSERT_EQ(fioRead(h, buf, 8, &n), 0);  // under 9 free: nothing
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(fiotest::SdbTest::readStream(h, &pieces, 13), 0);
  EXPECT_EQ(pieces, whole);
  EXPECT_EQ(fioClose(h), 0);
  fmDeleteFileSpec(s);
}

// Restore of streams built from the layout, fed in pieces of every size
// down to one byte per call.
TEST_F(Sdb, ConsumerTakesStreamsInAnyPieces) {
  struct Case {
    const char* what;
    Bytes stream;
    std::string data;
  };
  const Case cases[] = {
      {"version 4", cat({{4}, header9(2, 5), bytesOf("hello")}), "hello"},
      {"version 1, 5-byte headers", cat({{1}, header5(2, 3), bytesOf("abc")}), "abc"},
      {"version 2", cat({{2}, header9(2, 2), bytesOf("xy")}), "xy"},
      {"unknown type 99 dropped", cat({{4}, header9(99, 4), bytesOf("zzzz"), header9(2, 2), bytesOf("ok")}), "ok"},
      {"BLOCK_EOF as the last bytes", cat({{4}, header9(2, 2), bytesOf("ab"), header9(0, 7)}), "ab"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t(1), size_t(2), size_t(7), size_t(4096)}) {
      SCOPED_TRACE(std::string(c.what) + " piece " + std::to_string(piece));
      fileSpec* s = spec("F:", "\\d", "\\out");
      ASSERT_EQ(restore(s, nullptr, c.stream, piece), 0);
      EXPECT_EQ(get("F:\\d\\out"), c.data);
      fmDeleteFileSpec(s);
      unlink(lin("F:\\d\\out").c_str());
    }
  }
}

TEST_F(Sdb, ConsumerRefusals) {
  struct Case {
    const char* what;
    Bytes stream;
    int rc;
  };
  const Case cases[] = {
      {"version 0", {0, 2, 0, 0, 0, 0, 0, 0, 0, 0}, RC_BAD_SDB_VERSION},
      {"version 5", {5}, RC_BAD_SDB_VERSION},
      {"a byte after BLOCK_EOF", cat({{4}, header9(0, 0), {0x41}}), RC_UNRECOVERABLE},
      // A collected block may hold at most 262,144 bytes.
      {"collected block too large", cat({{4}, header9(14, 262145)}), RC_UNRECOVERABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fiotest::errorLog().clear();
    fileSpec* s = spec("F:", "\\d", "\\bad");
    fioHandle* h = nullptr;
    ASSERT_EQ(fioOpen(s, nullptr, FIO_MODE_WRITE, 0, &h), 0);
    uint32_t used = 0;
    EXPECT_EQ(fioWrite(h, c.stream.data(), (uint32_t)c.stream.size(), &used), c.rc);
    EXPECT_FALSE(fiotest::errorLog().empty());
    if (c.rc == RC_BAD_SDB_VERSION) {
      EXPECT_TRUE(fiotest::logged("The backup data of F:\\d\\bad has an unknown stream version."));
    }
    if (c.rc == RC_UNRECOVERABLE && c.stream.size() == 11) {
      EXPECT_TRUE(fiotest::logged("1 Bytes left in receive buffer with a BLOCK_EOF sdb type."));
    }
    fioClose(h);
    fmDeleteFileSpec(s);
  }
}

// A collected block of exactly 262,144 bytes still fits the collect buffer.
TEST_F(Sdb, CollectedBlockOfTheWholeBufferIsTaken) {
  fileSpec* s = spec("F:", "\\d", "\\full");
  const Bytes stream = cat({{4}, header9(26, 262144), Bytes(262144, 0x5A), header9(2, 2), bytesOf("ok")});
  EXPECT_EQ(restore(s, nullptr, stream, 65536), 0);
  EXPECT_EQ(get("F:\\d\\full"), "ok");
  fmDeleteFileSpec(s);
}

// A file that received no data block is created empty at close.
TEST_F(Sdb, FileWithoutDataBlockIsCreatedEmpty) {
  fileSpec* s = spec("F:", "\\d", "\\none");
  put("F:\\d\\none", "old contents");
  ASSERT_EQ(restore(s, nullptr, Bytes{4}), 0);
  EXPECT_EQ(get("F:\\d\\none"), "");
  fmDeleteFileSpec(s);
}

// The file shrinks between the attribute scan and the read: the block still
// carries the size its header announced.
TEST_F(Sdb, ShrinkingFileIsPaddedToTheAnnouncedSize) {
  put("F:\\d\\sh", std::string(100, 'a'));
  fileSpec* s = spec("F:", "\\d", "\\sh");
  fioHandle* h = nullptr;
  ASSERT_EQ(fioOpen(s, nullptr, FIO_MODE_READ, 0, &h), 0);
  ASSERT_EQ(truncate(lin("F:\\d\\sh").c_str(), 40), 0);
  Bytes got;
  ASSERT_EQ(fiotest::SdbTest::readStream(h, &got, 32), 0);
  ASSERT_EQ(got.size(), 1u + 9 + 100);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 10), cat({{4}, header9(2, 100)}));
  EXPECT_EQ(std::string(got.begin() + 10, got.begin() + 50), std::string(40, 'a'));
  EXPECT_EQ(Bytes(got.begin() + 50, got.end()), Bytes(60, 0));
  EXPECT_EQ(fioClose(h), 0);
  fmDeleteFileSpec(s);
}

// A file that grows is sent at the size the header gave.
TEST_F(Sdb, GrowingFileIsCutAtTheAnnouncedSize) {
  put("F:\\d\\gr", "12345");
  fileSpec* s = spec("F:", "\\d", "\\gr");
  fioHandle* h = nullptr;
  ASSERT_EQ(fioOpen(s, nullptr, FIO_MODE_READ, 0, &h), 0);
  put("F:\\d\\gr", "1234567890");
  Bytes got;
  ASSERT_EQ(fiotest::SdbTest::readStream(h, &got, 4096), 0);
  EXPECT_EQ(got, cat({{4}, header9(2, 5), bytesOf("12345")}));
  EXPECT_EQ(fioClose(h), 0);
  fmDeleteFileSpec(s);
}

TEST_F(Sdb, OpenModes) {
  put("F:\\d\\x", "x");
  struct Case {
    uint16_t mode;
    int rc;
  };
  const Case cases[] = {{FIO_MODE_MFS_READ, RC_INVALID_PARM}, {FIO_MODE_MFS_WRITE, RC_INVALID_PARM},
                        {FIO_MODE_READ_X, RC_INVALID_PARM},   {FIO_MODE_WRITE_X, RC_INVALID_PARM},
                        {FIO_MODE_WRITE_NEW, RC_FILE_EXISTS}, {3, RC_INVALID_PARM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fileSpec* s = spec("F:", "\\d", "\\x");
    fioHandle* h = nullptr;
    EXPECT_EQ(fioOpen(s, nullptr, c.mode, 0, &h), c.rc);
    EXPECT_EQ(h, nullptr);
    fmDeleteFileSpec(s);
  }
}

// On Windows 95 a file of 2 GB or more is refused for backup with 166 and
// an error-log line; Windows 98 takes it.
TEST_F(Sdb, TooLargeForWindows95) {
  put("F:\\d\\big", "");
  ASSERT_EQ(truncate(lin("F:\\d\\big").c_str(), 1ll << 31), 0);
  struct Case {
    const char* os;
    int rc;
  };
  for (const Case& c : {Case{"95", RC_FILE_TOO_LARGE}, Case{"98", 0}}) {
    SCOPED_TRACE(c.os);
    windows(c.os, nullptr);
    fiotest::errorLog().clear();
    fileSpec* s = spec("F:", "\\d", "\\big");
    fioHandle* h = nullptr;
    EXPECT_EQ(fioOpen(s, nullptr, FIO_MODE_READ, 0, &h), c.rc);
    EXPECT_EQ(fiotest::logged("fioOpen(): File 'F:\\d\\big' is too large to be backed up, size exceeds the maximum "
                              "supported by the filesystem."),
              c.rc != 0);
    if (h) {
      EXPECT_EQ(fioClose(h), 0);
    }
    fmDeleteFileSpec(s);
  }
}

// A note that nothing is at a path spares the next open of a new file there
// its own look, only for that path, on that thread, soon after and once.  A
// file made since is still refused, by the create, and kept as it was.
TEST_F(Sdb, AbsentNoteSparesOneLookOnly) {
  enum Between { kNothing, kOtherPath, kForgotten, kOtherOpen, kTooLate, kOtherThread };
  struct Case {
    Between between;
    int openRc;
  };
  const Case cases[] = {{kNothing, 0},
                        {kOtherPath, RC_FILE_EXISTS},
                        {kForgotten, RC_FILE_EXISTS},
                        {kOtherOpen, RC_FILE_EXISTS},
                        {kTooLate, RC_FILE_EXISTS},
                        {kOtherThread, RC_FILE_EXISTS}};
  const Bytes stream = cat({{4}, header9(2, 3), bytesOf("new")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.between);
    fileSpec* s = spec("F:", "\\d", "\\n");
    fileSpec* other = spec("F:", "\\d", "\\o");
    if (c.between == kOtherThread)
      std::thread([&] { fioNoteAbsent(s); }).join();
    else
      fioNoteAbsent(c.between == kOtherPath ? other : s);
    if (c.between == kForgotten) fioNoteAbsent(nullptr);
    if (c.between == kOtherOpen) {
      fioHandle* o = nullptr;
      ASSERT_EQ(fioOpen(other, nullptr, FIO_MODE_WRITE_NEW, 0, &o), 0);
      EXPECT_EQ(fioClose(o), 0);
    }
    if (c.between == kTooLate) std::this_thread::sleep_for(std::chrono::milliseconds(650));
    put("F:\\d\\n", "old");  // made by someone else meanwhile
    fioHandle* h = nullptr;
    EXPECT_EQ(fioOpen(s, nullptr, FIO_MODE_WRITE_NEW, 0, &h), c.openRc);
    EXPECT_EQ(h != nullptr, c.openRc == 0);
    if (h) {
      EXPECT_EQ(writeStream(h, stream, 4096), RC_FILE_EXISTS);
      fioClose(h);
    }
    EXPECT_EQ(get("F:\\d\\n"), "old");
    // The note went with that open: the next one looks again.
    h = nullptr;
    EXPECT_EQ(fioOpen(s, nullptr, FIO_MODE_WRITE_NEW, 0, &h), RC_FILE_EXISTS);
    EXPECT_EQ(h, nullptr);
    std::filesystem::remove(lin("F:\\d\\n"));
    std::filesystem::remove(lin("F:\\d\\o"));
    fmDeleteFileSpec(other);
    fmDeleteFileSpec(s);
  }
}

// Mode 64 replaces a read-only file after clearing the attribute; mode 2
// alone is refused.
TEST_F(Sdb, ReadOnlyTargetNeedsMode64) {
  put("F:\\d\\ro", "old");
  ASSERT_TRUE(SetFileAttributesA("F:\\d\\ro", FILE_ATTRIBUTE_READONLY));
  fileSpec* s = spec("F:", "\\d", "\\ro");
  Bytes stream = cat({{4}, header9(2, 3), bytesOf("new")});
  EXPECT_EQ(restore(s, nullptr, stream, 4096, FIO_MODE_WRITE), RC_FIO_ACCESS_DENIED);
  EXPECT_EQ(restore(s, nullptr, stream, 4096, FIO_MODE_WRITE_RO), 0);
  EXPECT_EQ(get("F:\\d\\ro"), "new");
  fmDeleteFileSpec(s);
}

// Names from the server with "." or ".." components never reach the disk.
TEST_F(Sdb, WriteModeRefusesDotComponents) {
  const char* const bad[][2] = {{"\\d\\..", "\\esc"}, {"\\d", "\\.."}, {"\\d\\.\\x", "\\f"}, {"\\d/../..", "\\f"}};
  for (const auto& n : bad) {
    SCOPED_TRACE(std::string(n[0]) + n[1]);
    fileSpec* s = spec("F:", n[0], n[1]);
    fioHandle* h = nullptr;
    EXPECT_EQ(fioOpen(s, nullptr, FIO_MODE_WRITE, 0, &h), RC_INVALID_PARM);
    EXPECT_EQ(fioOpen(s, nullptr, FIO_MODE_WRITE_NEW, 0, &h), RC_INVALID_PARM);
    fmDeleteFileSpec(s);
  }
  EXPECT_FALSE(std::filesystem::exists(lin("F:\\esc")));
}

// Restore into a missing directory creates the path first.
TEST_F(Sdb, MissingDirectoriesAreMade) {
  fileSpec* s = spec("F:", "\\d\\a\\b\\c", "\\f");
  ASSERT_EQ(restore(s, nullptr, cat({{4}, header9(2, 1), bytesOf("z")})), 0);
  EXPECT_EQ(get("F:\\d\\a\\b\\c\\f"), "z");
  fmDeleteFileSpec(s);
}

TEST_F(Sdb, MkDirPathResults) {
  put("F:\\d\\plain", "p");
  char failed[FIO_MKDIR_PATH_SIZE] = {};
  fileSpec* notDir = spec("F:", "\\d\\plain", "\\f");
  EXPECT_EQ(fioMkDirPath(notDir, failed), RC_FIO_NOT_DIRECTORY);
  EXPECT_STREQ(failed, "F:\\d\\plain");
  fmDeleteFileSpec(notDir);

  std::string longHl;
  while (longHl.size() <= 1030) longHl += "\\abcdefghij";
  fileSpec* tooLong = spec("F:", longHl.c_str(), "\\f");
  EXPECT_EQ(fioMkDirPath(tooLong, failed), RC_FIO_PATH_TOO_LONG);
  EXPECT_EQ(std::string(failed), ("F:" + longHl).substr(0, FIO_MKDIR_PATH_SIZE - 1));
  fmDeleteFileSpec(tooLong);

  fileSpec* ok = spec("F:", "\\d\\n1\\n2", "\\f");
  EXPECT_EQ(fioMkDirPath(ok, failed), 0);
  EXPECT_TRUE(std::filesystem::is_directory(lin("F:\\d\\n1\\n2")));
  EXPECT_EQ(fioMkDirPath(ok, failed), 0);  // all there already
  fmDeleteFileSpec(ok);
}

TEST_F(Sdb, BadHandles) {
  fioHandle fake = {};
  uint8_t buf[16];
  uint32_t n = 0;
  fiotest::errorLog().clear();
  EXPECT_EQ(fioRead(&fake, buf, sizeof buf, &n), RC_INVALID_HANDLE);
  EXPECT_EQ(fioWrite(&fake, buf, 1, &n), RC_INVALID_HANDLE);
  EXPECT_EQ(fioReopen(&fake), RC_INVALID_HANDLE);
  EXPECT_EQ(fioClose(&fake), RC_INVALID_HANDLE);
  // The wrong direction for the mode.
  put("F:\\d\\w", "w");
  fileSpec* s = spec("F:", "\\d", "\\w");
  fioHandle* h = nullptr;
  ASSERT_EQ(fioOpen(s, nullptr, FIO_MODE_READ, 0, &h), 0);
  EXPECT_EQ(fioWrite(h, buf, 1, &n), RC_FIO_ACCESS_DENIED);
  EXPECT_EQ(fioClose(h), 0);
  h = nullptr;
  ASSERT_EQ(fioOpen(s, nullptr, FIO_MODE_WRITE, 0, &h), 0);
  EXPECT_EQ(fioRead(h, buf, sizeof buf, &n), RC_FIO_ACCESS_DENIED);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(fioClose(h), 0);
  fmDeleteFileSpec(s);
}

// fioReopen starts the stream again from its first block.
TEST_F(Sdb, ReopenStartsAgain) {
  put("F:\\d\\r", "abcdef");
  fileSpec* s = spec("F:", "\\d", "\\r");
  fioHandle* h = nullptr;
  ASSERT_EQ(fioOpen(s, nullptr, FIO_MODE_READ, 0, &h), 0);
  uint8_t buf[12];
  uint32_t n = 0;
  ASSERT_EQ(fioRead(h, buf, sizeof buf, &n), 0);
  EXPECT_EQ(n, 12u);
  ASSERT_EQ(fioReopen(h), 0);
  Bytes again;
  ASSERT_EQ(fiotest::SdbTest::readStream(h, &again, 4096), 0);
  EXPECT_EQ(again, cat({{4}, header9(2, 6), bytesOf("abcdef")}));
  EXPECT_EQ(fioClose(h), 0);
  fmDeleteFileSpec(s);
}

// A staged Active Directory file carries only its own block type; on
// restore that block is written as file data into the staged file.
int gSysReads = 0;
int sysOpen(fileSpec*, fioAttrib*, uint16_t, uint64_t* size, void** mech, hlHandle*) {
  static int token;
  *size = 5;
  *mech = &token;
  gSysReads = 0;
  return 0;
}
int sysRead(void*, uint8_t* buf, uint32_t len, uint32_t* got) {
  if (gSysReads++ || len < 5) {
    *got = 0;
    return RC_NO_MORE;
  }
  std::memcpy(buf, "ntds!", 5);
  *got = 5;
  return 0;
}
int sysClose(void*) { return 0; }

TEST_F(Sdb, SystemObjectsCarryOnlyTheirBlock) {
  const sdbSysObjOps ops = {sysOpen, sysRead, sysClose};
  fioSetSysObjMechanism(FM_SYSOBJ_NTDS, &ops);
  put("F:\\d\\ntds.dit", "plain file data");
  fileSpec* s = spec("F:", "\\d", "\\ntds.dit");
  s->isSystemObject = 1;
  fmSetSysObjType(s, FM_SYSOBJ_NTDS);
  Bytes out;
  EXPECT_EQ(backup(s, &out), 0);
  EXPECT_EQ(out, cat({{4}, header9(BLOCK_NTDS, 5), bytesOf("ntds!")}));
  fioSetSysObjMechanism(FM_SYSOBJ_NTDS, nullptr);
  EXPECT_EQ(restore(s, nullptr, out), 0);
  EXPECT_EQ(get("F:\\d\\ntds.dit"), "ntds!");
  fmSetSysObjType(s, FM_SYSOBJ_CERTSRV);
  EXPECT_EQ(restore(s, nullptr, cat({{4}, header9(BLOCK_CERTSRV, 4), bytesOf("cert")})), 0);
  EXPECT_EQ(get("F:\\d\\ntds.dit"), "cert");
  fmDeleteFileSpec(s);
}

TEST_F(Sdb, MkDirPathRefused) {
  fileSpec* s = spec("F:", "\\d\\x\\y", "\\f");
  char failed[FIO_MKDIR_PATH_SIZE] = {};
  hostFaultSet("CreateDirectory", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(fioMkDirPath(s, failed), RC_FIO_MKDIR_FAILED);
  hostFaultClear();
  EXPECT_STREQ(failed, "F:\\d\\x");
  fmDeleteFileSpec(s);
}

// A path whose every level is missing, up to a first component without a
// delimiter before it (the server form: the file space is no prefix of
// the path, so nothing of it is known to exist): 124, and nothing is
// made, neither on the drive nor beside the process.
TEST_F(Sdb, MkDirPathWithNothingThereGives124) {
  const std::string cwd = std::filesystem::current_path().string();
  for (const char* fs : {"F:", "VOL"}) {
    SCOPED_TRACE(fs);
    fileSpec* s = spec(fs, "\\nosuch\\x\\y", "\\f");
    ASSERT_EQ(fmSetTsaType(s, FM_TSA_SERVER), 0);
    ASSERT_EQ(fmSetServerName(s, "SRVNOSUCH"), 0);
    ASSERT_EQ(std::string(fmGetDirPath(s)), "SRVNOSUCH\\" + std::string(fs) + "\\nosuch\\x\\y");
    char failed[FIO_MKDIR_PATH_SIZE] = {};
    EXPECT_EQ(fioMkDirPath(s, failed), RC_FIO_NO_DRIVE);
    EXPECT_FALSE(std::filesystem::exists(lin("F:\\nosuch")));
    for (const auto& e : std::filesystem::directory_iterator(cwd))
      EXPECT_EQ(e.path().filename().string().find("SRVNOSUCH"), std::string::npos) << e.path();
    fmDeleteFileSpec(s);
  }
}


// A mechanism's read failure reaches the caller with what the call already
// produced (the version byte and the header); the handle still closes.
int failOpen(fileSpec*, fioAttrib*, uint16_t, uint64_t* size, void** mech, hlHandle*) {
  static int token;
  *size = 5;
  *mech = &token;
  return 0;
}
int failRead(void*, uint8_t*, uint32_t, uint32_t* got) {
  *got = 0;
  return RC_FIO_IO_ERROR;
}

TEST_F(Sdb, MechanismReadFailureIsReturned) {
  const sdbSysObjOps ops = {failOpen, failRead, sysClose};
  fioSetSysObjMechanism(FM_SYSOBJ_NTDS, &ops);
  put("F:\\d\\ntds.dit", "plain");
  fileSpec* s = spec("F:", "\\d", "\\ntds.dit");
  s->isSystemObject = 1;
  fmSetSysObjType(s, FM_SYSOBJ_NTDS);
  fioHandle* h = nullptr;
  ASSERT_EQ(fioOpen(s, nullptr, FIO_MODE_READ, 0, &h), 0);
  uint8_t buf[64];
  uint32_t n = 0;
  EXPECT_EQ(fioRead(h, buf, sizeof buf, &n), RC_FIO_IO_ERROR);
  ASSERT_EQ(n, 10u);
  EXPECT_EQ(Bytes(buf, buf + n), cat({{4}, header9(BLOCK_NTDS, 5)}));
  EXPECT_EQ(fioClose(h), 0);
  fioSetSysObjMechanism(FM_SYSOBJ_NTDS, nullptr);
  fmDeleteFileSpec(s);
}

// Version 1 ends with a 5-byte BLOCK_EOF too; a byte after it is refused.
// An empty first buffer consumes nothing, and blocks of size 0 (unknown or
// file data) come and go without harm.
TEST_F(Sdb, VersionOneEndAndEmptyPieces) {
  fileSpec* s = spec("F:", "\\d", "\\v1");
  EXPECT_EQ(restore(s, nullptr, cat({{1}, header5(2, 2), bytesOf("ab"), header5(0, 0), {0x41}})), RC_UNRECOVERABLE);
  EXPECT_EQ(restore(s, nullptr, cat({{1}, header5(2, 2), bytesOf("ab"), header5(0, 0)}), 1), 0);
  EXPECT_EQ(get("F:\\d\\v1"), "ab");
  fioHandle* h = nullptr;
  ASSERT_EQ(fioOpen(s, nullptr, FIO_MODE_WRITE, 0, &h), 0);
  uint32_t used = 9;
  EXPECT_EQ(fioWrite(h, nullptr, 0, &used), 0);
  EXPECT_EQ(used, 0u);
  const Bytes st = cat({{4}, header9(99, 0), header9(2, 0), header9(2, 3), bytesOf("xyz")});
  EXPECT_EQ(writeStream(h, st, 3), 0);
  EXPECT_EQ(fioClose(h), 0);
  EXPECT_EQ(get("F:\\d\\v1"), "xyz");
  fmDeleteFileSpec(s);
}

}  // namespace
