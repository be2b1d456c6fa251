// Backup sets on local media through the client program: a volume file
// and a tape image written byte by byte from the backup-set layouts, read
// by the in-process virtual server that the engine's start installs, and
// restored (whole set and a named source) with the bytes checked; QUERY
// BACKUPSET of a volume file; and a whole set of the test backup server.
#include <string>
#include <vector>
#include "bxmservfixture.h"
#include "clchost.h"
#include "clcprog.h"
#include "clctest.h"
#include "orva/hosttape.h"
#include "orvawin.h"
#include "win/wintape.h"

namespace {

std::string be16(unsigned v) { return std::string{(char)(v >> 8), (char)v}; }
std::string be32(unsigned v) { return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v}; }

// A fixed part of `fixed` bytes followed by a data area; strings are
// (offset, length) pairs, offsets counted from the data area's start.
struct Verb {
  std::string fixed;
  std::string data;
  explicit Verb(size_t n) : fixed(n, '\0') {}
  void u8(size_t at, unsigned v) { fixed[at] = (char)v; }
  void u32(size_t at, unsigned v) { fixed.replace(at, 4, be32(v)); }
  void str(size_t at, const std::string& text) {
    fixed.replace(at, 2, be16((unsigned)data.size()));
    fixed.replace(at + 2, 2, be16((unsigned)text.size()));
    data += text;
  }
  // The 12-byte header: 0 0 8 A5, the code, the whole length.
  std::string ext(unsigned code) const {
    std::string v = fixed + data;
    v.replace(0, 12, std::string("\0\0\x08\xA5", 4) + be32(code) + be32((unsigned)v.size()));
    return v;
  }
};

// ObjectSetInsNorm (0x1100): version 1 at 12, node (13), owner (17),
// domain (21), set name (25), type 29, toc flag 30, file-space list (31),
// description (35), command (39), language (43), retention 47, the
// generations date 51-57; data area at 122.
std::string setHeader(const std::string& name, const std::string& description) {
  Verb v(122);
  v.u8(12, 1);
  v.str(13, "NODE1");
  v.str(17, "");
  v.str(21, "STANDARD");
  v.str(25, name);
  v.u8(29, 7);
  v.u8(30, 0);
  v.str(31, "\\\\node1\\c$");
  v.str(35, description);
  v.str(39, "");
  v.str(43, "");
  v.u32(47, 30);
  // 2026-03-14 10:20:30: u16 year, month, day, hour, minute, second.
  v.fixed.replace(51, 7, std::string("\x07\xEA\x03\x0E\x0A\x14\x1E", 7));
  return v.ext(0x1100);
}

// ObjectInsNorm (0x1000): version 1 at 12, file-space id 13, copy group
// 17, class 21, file space (26), owner (30), insert kind 34, object type
// 35, hl (36) and ll (40) side by side (the hl's last character is the
// ll's delimiter), attributes (44), size 56/60, object id 72/76; data
// area at 149.
std::string object(unsigned type, const std::string& hl, const std::string& ll, unsigned size, unsigned id) {
  Verb v(149);
  v.u8(12, 1);
  v.u32(13, 5);
  v.u32(17, 1);
  v.u32(21, 1);
  v.str(26, "\\\\node1\\c$");
  v.str(30, "");
  v.u8(34, 1);
  v.u8(35, type);
  v.str(36, hl);
  v.str(40, ll);
  // The attributes, the short server layout: platform 1, the dependent
  // part's length (53), this platform's attribute type 22, file-system
  // type 1, the size (u32), the object type (u16); then the dependent part
  // of version 1 (its first byte), all else zero.
  v.str(44, std::string("\x01\x35\x16\x01", 4) + be32(size) + be16(type) + "\x01" + std::string(52, '\0'));
  v.u32(56, 0);
  v.u32(60, size);
  v.u32(72, 0);
  v.u32(76, id);
  return v.ext(0x1000);
}

// FramedData (0x200): the payload 0x33 bytes into the data area, which
// starts at 12; the first of an object's data begins with the one-byte
// prefix 0 (neither compressed nor encrypted).
std::string framed(const std::string& payload) {
  return std::string("\0\0\x08\xA5", 4) + be32(0x200) + be32((unsigned)(12 + 0x33 + payload.size())) +
         std::string(0x33, '\0') + payload;
}
// EndFramedData (0x300): status byte at 23 (0: the object is whole).
std::string endFramed() { return std::string("\0\0\x08\xA5", 4) + be32(0x300) + be32(24) + std::string(12, '\0'); }
// ObjectSetTOC (0x1200) ends the objects.
std::string setEnd() { return std::string("\0\0\x08\xA5", 4) + be32(0x1200) + be32(16) + std::string(4, '\0'); }

struct SetFile {
  std::string path;  // below \\host\c$ (= C:)
  std::string bytes;
};

std::string fileObject(const SetFile& f, unsigned id) {
  const size_t cut = f.path.rfind('\\');
  std::string out = object(1, f.path.substr(0, cut + 1), f.path.substr(cut + 1), (unsigned)f.bytes.size(), id);
  // The object's stream: version 4, one file-data block (type 2, size high
  // and low); after the one-byte prefix, sent in pieces of at most 1,000
  // bytes.
  std::string stream = std::string("\0\x04\x02", 3) + be32(0) + be32((unsigned)f.bytes.size()) + f.bytes;
  for (size_t at = 0; at < stream.size(); at += 1000) out += framed(stream.substr(at, 1000));
  return out + endFramed();
}

class LocalSetE2E : public clctest::ClientHostTest {
 protected:
  void SetUp() override {
    ClientHostTest::SetUp();
    std::string big;
    for (uint32_t i = 0; i < 5000; ++i) big += (char)((i * 7919u) >> 3);
    files_ = {{"\\data\\a.txt", "alpha\n"}, {"\\data\\sub\\b.txt", "bravo\r\n"}, {"\\data\\sub\\big.bin", big}};
    // The node's options: no server is reached for a set on local media.
    writeFile("C:\\work\\bxm.opt", "COMMMETHOD TCPIP\nTCPSERVERADDRESS 127.0.0.1\nTCPPORT 1501\nNODENAME NODE1\n"
                                   "REPLACE ALL\n");
  }
  void TearDown() override {
    if (server_.running()) {
      EXPECT_EQ(server_.stop(), 0) << server_.log();
    }
    ClientHostTest::TearDown();
  }
  // The set's whole verb stream: header, the file space, directories and
  // files, the end.
  std::string setStream() {
    std::string s = setHeader("WEEK.1", "weekly set");
    s += object(8, "\\", "", 0, 1);
    s += object(2, "\\", "data", 0, 2);
    s += object(2, "\\data\\", "sub", 0, 3);
    unsigned id = 10;
    for (const SetFile& f : files_) s += fileObject(f, id++);
    return s + setEnd();
  }
  int program(const std::vector<std::string>& args) {
    out_.clear();
    return clctest::program(args, "", &out_, 120);
  }
  void expectFiles(const std::string& root, const std::vector<SetFile>& which) {
    for (const SetFile& f : which) {
      const std::string got = readFile(root + f.path);
      EXPECT_EQ(got.size(), f.bytes.size()) << f.path << "\n" << out_;
      EXPECT_TRUE(got == f.bytes) << f.path << " differs\n" << out_;
    }
  }
  // The node's server, knowing the file space of C: from a backup of one
  // file (the named source's file space is looked up there).
  void serverKnowsC() {
    startNode1Server(server_, "REPLACE ALL\n");
    ASSERT_TRUE(CreateDirectoryA("C:\\seed", nullptr));
    writeFile("C:\\seed\\s.txt", "seed");
    ASSERT_EQ(program({"selective", "C:\\seed\\s.txt"}), 0) << out_ << server_.log();
  }
  void expectMissing(const std::string& path) {
    EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES) << path << "\n" << out_;
  }
  // A tape in drive Tape0: the label group, a tape mark, the set in
  // 32,768-byte blocks, a tape mark.
  void makeTape(const std::string& stream) {
    HostTapeConfig cfg;
    cfg.name = "Tape0";
    ASSERT_TRUE(hostTapeCreate(cfg));
    HANDLE h = CreateFileA("\\\\.\\Tape0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto put = [&](const std::string& block) {
      DWORD n = 0;
      ASSERT_TRUE(WriteFile(h, block.data(), (DWORD)block.size(), &n, nullptr));
      ASSERT_EQ(n, block.size());
    };
    // 80-byte labels, the identifier in EBCDIC and blanks (0x40) after it.
    for (const char* id : {"\xE5\xD6\xD3\xF1", "\xC8\xC4\xD9\xF1", "\xC8\xC4\xD9\xF2"})
      put(std::string(id) + std::string(76, '\x40'));
    ASSERT_EQ(WriteTapemark(h, TAPE_FILEMARKS, 1, FALSE), (DWORD)NO_ERROR);
    for (size_t at = 0; at < stream.size(); at += 32768) put(stream.substr(at, 32768));
    ASSERT_EQ(WriteTapemark(h, TAPE_FILEMARKS, 1, FALSE), (DWORD)NO_ERROR);
    ASSERT_EQ(SetTapePosition(h, TAPE_REWIND, 0, 0, 0, FALSE), (DWORD)NO_ERROR);
    CloseHandle(h);
  }

  std::vector<SetFile> files_;
  orva::test::BxmServ server_;
  std::string out_;
};

TEST_F(LocalSetE2E, AVolumeFileIsListed) {
  ASSERT_TRUE(CreateDirectoryA("C:\\sets", nullptr));
  writeFile("C:\\sets\\week.1", setStream());
  ASSERT_EQ(program({"query", "backupset", "C:\\sets\\week.1", "-location=file"}), 0) << out_;
  // Number, set name, the generations date and time, retention, description.
  EXPECT_NE(out_.find(" 1 WEEK.1                         03/14/2026 10:20:30 30         weekly set\n"),
            std::string::npos)
      << out_;
}

TEST_F(LocalSetE2E, TheWholeSetOfAVolumeFileComesBack) {
  ASSERT_TRUE(CreateDirectoryA("C:\\sets", nullptr));
  writeFile("C:\\sets\\week.1", setStream());
  ASSERT_EQ(program({"restore", "backupset", "C:\\sets\\week.1", "*", "C:\\out\\", "-location=file"}), 0) << out_;
  expectFiles("C:\\out", files_);
}

TEST_F(LocalSetE2E, ANamedSourceOfAVolumeFileComesBackAlone) {
  serverKnowsC();
  ASSERT_TRUE(CreateDirectoryA("C:\\sets", nullptr));
  writeFile("C:\\sets\\week.1", setStream());
  ASSERT_EQ(program({"restore", "backupset", "C:\\sets\\week.1", "C:\\data\\sub\\big.bin", "C:\\out\\",
                     "-location=file"}),
            0)
      << out_;
  // The path below the source's last directory is kept, as for RESTORE.
  expectFiles("C:\\out", {{"\\sub\\big.bin", files_[2].bytes}});
  expectMissing("C:\\out\\sub\\b.txt");
  expectMissing("C:\\out\\a.txt");
  expectMissing("C:\\out\\data");
}

TEST_F(LocalSetE2E, TheWholeSetOfATapeComesBack) {
  makeTape(setStream());
  ASSERT_EQ(program({"restore", "backupset", "\\\\.\\Tape0", "*", "C:\\out\\", "-location=tape"}), 0) << out_;
  expectFiles("C:\\out", files_);
}

TEST_F(LocalSetE2E, ANamedSourceOfATapeComesBackAlone) {
  serverKnowsC();
  makeTape(setStream());
  ASSERT_EQ(program({"restore", "backupset", "\\\\.\\Tape0", "C:\\data\\a.txt", "C:\\out\\", "-location=tape"}), 0)
      << out_;
  expectFiles("C:\\out", {{"\\data\\a.txt", files_[0].bytes}});
  expectMissing("C:\\out\\data\\sub\\big.bin");
  expectMissing("C:\\out\\data\\sub\\b.txt");
}

}  // namespace

namespace {

// A volume file whose first verb is not a set's header holds no backup set:
// the in-process server answers 42 and the command says the set is unknown.
TEST_F(LocalSetE2E, AFileWithoutASetIsReportedUnknown) {
  ASSERT_TRUE(CreateDirectoryA("C:\\sets", nullptr));
  writeFile("C:\\sets\\junk.1", object(8, "\\", "", 0, 1) + setEnd());
  EXPECT_NE(program({"restore", "backupset", "C:\\sets\\junk.1", "*", "C:\\out\\", "-location=file"}), 0) << out_;
  EXPECT_NE(out_.find("VQS1588E The backup set name is not valid or the backup set could not be found."),
            std::string::npos)
      << out_;
  expectMissing("C:\\out\\data");
}

}  // namespace
