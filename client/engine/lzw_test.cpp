#include "lzw.h"
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>
#include "bxmem.h"
#include "hostfixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Compresses data fed in pieces of `inPiece` bytes into output buffers of
// `outRoom` bytes, following the statuses as a sender does.
Bytes compressAll(const Bytes& data, size_t inPiece, uint32_t outRoom, int bits = 12) {
  cmLzwObject* c = new_cmLzwCompressor();
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(c->init(c, bits), 0);
  Bytes out, buf(outRoom);
  size_t at = 0;
  size_t n = std::min(inPiece, data.size());
  const unsigned char* in = data.data();
  for (int guard = 0; guard < 10000000; ++guard) {
    uint32_t written = 0;
    int status = 0;
    int rc = c->process(c, n ? in : nullptr, (uint32_t)n, buf.data(), outRoom, &written, &status);
    if (rc != 0 && rc != 121) {
      ADD_FAILURE() << "rc " << rc;
      break;
    }
    if (status == CM_STATUS_MORE_INPUT) {
      at += n;
      in = data.data() + at;
      n = std::min(inPiece, data.size() - at);
      continue;
    }
    EXPECT_LE(written, outRoom);
    out.insert(out.end(), buf.begin(), buf.begin() + written);
    if (status == CM_STATUS_END) break;
  }
  delete_cmLzwObject(c);
  return out;
}

struct Expanded {
  int rc = 0;
  Bytes data;
};

// Expands a stream fed in pieces of `inPiece` bytes into output buffers of
// `outRoom` bytes; the end is told by a call without input.
Expanded expandAll(const Bytes& stream, size_t inPiece, uint32_t outRoom, int bits = 12) {
  Expanded r;
  cmLzwObject* e = new_cmLzwExpander();
  EXPECT_NE(e, nullptr);
  EXPECT_EQ(e->init(e, bits), 0);
  Bytes buf(outRoom);
  size_t at = 0;
  size_t n = std::min(inPiece, stream.size());
  for (int guard = 0; guard < 100000000; ++guard) {
    uint32_t written = 0;
    int status = 0;
    int rc = e->process(e, n ? stream.data() + at : nullptr, (uint32_t)n, buf.data(), outRoom, &written, &status);
    if (rc != 0) {
      r.rc = rc;
      break;
    }
    if (status == CM_STATUS_MORE_INPUT) {
      at += n;
      n = std::min(inPiece, stream.size() - at);
      continue;
    }
    r.data.insert(r.data.end(), buf.begin(), buf.begin() + written);
  }
  delete_cmLzwObject(e);
  return r;
}

Bytes textLike(size_t n, unsigned seed) {
  static const char* words[] = {"backup", "restore", "server", "node", "file", "space", "policy", "archive"};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    for (const char* w = words[rng() % 8]; *w; ++w) out.push_back((unsigned char)*w);
    out.push_back(rng() % 10 == 0 ? '\n' : ' ');
  }
  out.resize(n);
  return out;
}

Bytes randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = (unsigned char)rng();
  return out;
}

// Bytes in which no pair of neighbours repeats: every code of the stream
// stands for one byte and makes one new table entry.
Bytes distinctPairs(size_t n) {
  Bytes out;
  for (int a = 0; a < 256 && out.size() < n + 1; ++a)
    for (int b = a; b < 256 && out.size() < n + 1; ++b) {
      out.push_back((unsigned char)a);
      if (b != a) out.push_back((unsigned char)b);
    }
  out.resize(n);
  return out;
}

// Reads `count` codes of `width` bits, least significant bit first, from
// one group at p.
std::vector<int> unpack(const unsigned char* p, int width, int count) {
  std::vector<int> codes;
  for (int k = 0; k < count; ++k) {
    int code = 0;
    for (int bit = 0; bit < width; ++bit) {
      int at = k * width + bit;
      if (p[at / 8] >> (at % 8) & 1) code |= 1 << bit;
    }
    codes.push_back(code);
  }
  return codes;
}

class Lzw : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(bxmemInit(), 0);
  }
};

TEST_F(Lzw, OneByteIsTheHeaderAndOneNineBitCode) {
  EXPECT_EQ(compressAll({'A'}, 1, 12), (Bytes{0xF1, 0xD9, 0xCC, 0x41, 0x00}));
  // The calls: status 2 for the byte, 3 with the last bytes, then 121 and 4.
  cmLzwObject* c = new_cmLzwCompressor();
  ASSERT_EQ(c->init(c, 12), 0);
  unsigned char in = 'A', out[12];
  uint32_t written = 99;
  int status = 0;
  EXPECT_EQ(c->process(c, &in, 1, out, 12, &written, &status), 0);
  EXPECT_EQ(status, CM_STATUS_MORE_INPUT);
  EXPECT_EQ(c->process(c, nullptr, 0, out, 12, &written, &status), 0);
  EXPECT_EQ(status, CM_STATUS_OUTPUT_FULL);
  EXPECT_EQ(written, 5u);
  EXPECT_EQ(c->process(c, nullptr, 0, out, 12, &written, &status), 121);
  EXPECT_EQ(status, CM_STATUS_END);
  EXPECT_EQ(written, 0u);
  delete_cmLzwObject(c);
}

TEST_F(Lzw, EmptyInputMakesNoStream) {
  cmLzwObject* c = new_cmLzwCompressor();
  ASSERT_EQ(c->init(c, 12), 0);
  unsigned char out[12];
  uint32_t written = 99;
  int status = 0;
  EXPECT_EQ(c->process(c, nullptr, 0, out, 12, &written, &status), 121);
  EXPECT_EQ(status, CM_STATUS_END);
  EXPECT_EQ(written, 0u);
  delete_cmLzwObject(c);
  // An expander told at once that the stream ended has nothing to give.
  Expanded e = expandAll({}, 1, 12);
  EXPECT_EQ(e.rc, 121);
  EXPECT_TRUE(e.data.empty());
}

TEST_F(Lzw, WidthWidthsGroupsAndTheClearWhenTheTableIsFull) {
  // 3,840 single-byte codes fill the table up to code 4,095; the next code
  // is the clear, alone in a padded 12-bit group; then 9 bits again.
  const Bytes data = distinctPairs(3840 + 16);
  const Bytes s = compressAll(data, data.size(), 1 << 16);
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s[0], 0xF1);
  EXPECT_EQ(s[1], 0xD9);
  EXPECT_EQ(s[2], 0xCC);
  const unsigned char* p = s.data() + 3;
  size_t next = 0;  // data byte each code stands for
  struct Stage {
    int width, groups;
  };
  for (Stage st : {Stage{9, 32}, Stage{10, 64}, Stage{11, 128}, Stage{12, 256}}) {
    for (int g = 0; g < st.groups; ++g, p += st.width) {
      std::vector<int> codes = unpack(p, st.width, 8);
      for (int code : codes) {
        ASSERT_EQ(code, data[next]) << "width " << st.width << " group " << g;
        ++next;
      }
    }
  }
  ASSERT_EQ(next, 3840u);
  std::vector<int> clear = unpack(p, 12, 8);
  EXPECT_EQ(clear[0], 256);
  for (int k = 1; k < 8; ++k) EXPECT_EQ(clear[k], 0) << "padding";
  p += 12;
  // After the clear the codes are 9 bits wide and the table starts anew.
  std::vector<int> after = unpack(p, 9, 8);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(after[k], data[3840 + k]);
  // And the expander follows it.
  EXPECT_EQ(expandAll(s, s.size(), 1 << 16).data, data);
}

TEST_F(Lzw, PiecesOfAnySizeGiveTheSameStreamAndTheSameData) {
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      {"text", textLike(300000, 1)},
      {"random", randomBytes(70000, 2)},
      {"one value", Bytes(100000, 'x')},
      {"two bytes", {'a', 'b'}},
      {"many clears", distinctPairs(20000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes whole = compressAll(c.data, c.data.size(), 1 << 20);
    EXPECT_EQ(compressAll(c.data, 1, 12), whole) << "one-byte inputs, 12-byte outputs";
    EXPECT_EQ(compressAll(c.data, 4093, 13), whole);
    EXPECT_EQ(compressAll(c.data, 32764, 32764), whole);
    EXPECT_EQ(expandAll(whole, whole.size(), 1 << 20).data, c.data);
    EXPECT_EQ(expandAll(whole, 1, 1).data, c.data) << "one byte in, one byte out";
    EXPECT_EQ(expandAll(whole, 5, 12).data, c.data);
    // Strings that began in an earlier output buffer are rebuilt, not copied.
    EXPECT_EQ(expandAll(whole, 777, 4099).data, c.data);
  }
}

TEST_F(Lzw, NarrowerWidthsRoundTripAndAreReadByAWiderExpander) {
  const Bytes data = textLike(50000, 3);
  for (int bits : {9, 10, 11}) {
    SCOPED_TRACE(bits);
    const Bytes s = compressAll(data, 777, 12, bits);
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(s[2], 0xC0 | bits);
    EXPECT_EQ(expandAll(s, 100, 64, 12).data, data);
  }
  // Widths outside 9..12 are clamped.
  EXPECT_EQ(compressAll({'A'}, 1, 12, 16)[2], 0xCC);
  EXPECT_EQ(compressAll({'A'}, 1, 12, 4)[2], 0xC9);
}

TEST_F(Lzw, HeadersTheExpanderRefuses) {
  struct Case {
    const char* name;
    Bytes stream;
    int configured;
    int rc;
  };
  const Case cases[] = {
      {"13 bits", {0xF1, 0xD9, 0xCD, 0x41, 0x00}, 12, CM_RC_TOO_WIDE},
      {"12 bits for a 10-bit expander", {0xF1, 0xD9, 0xCC, 0x41, 0x00}, 10, CM_RC_TOO_WIDE},
      {"first magic byte", {0xF0, 0xD9, 0xCC, 0x41, 0x00}, 12, CM_RC_BAD_HEADER},
      {"second magic byte", {0xF1, 0x9D, 0xCC, 0x41, 0x00}, 12, CM_RC_BAD_HEADER},
      {"a header cut short", {0xF1, 0xD9}, 12, CM_RC_BAD_HEADER},
      {"8 bits", {0xF1, 0xD9, 0xC8, 0x41, 0x00}, 12, CM_RC_BAD_HEADER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expandAll(c.stream, 1, 12, c.configured).rc, c.rc);
  }
}

TEST_F(Lzw, AHeaderSplitOverCallsIsHeldUntilItIsWhole) {
  const Bytes data = textLike(5000, 4);
  const Bytes s = compressAll(data, data.size(), 1 << 16);
  cmLzwObject* e = new_cmLzwExpander();
  ASSERT_EQ(e->init(e, 12), 0);
  Bytes out(1 << 16);
  uint32_t written = 0;
  int status = 0;
  // Two bytes, then one: both calls want more.
  ASSERT_EQ(e->process(e, s.data(), 2, out.data(), (uint32_t)out.size(), &written, &status), 0);
  EXPECT_EQ(status, CM_STATUS_MORE_INPUT);
  ASSERT_EQ(e->process(e, s.data() + 2, 1, out.data(), (uint32_t)out.size(), &written, &status), 0);
  EXPECT_EQ(status, CM_STATUS_MORE_INPUT);
  EXPECT_EQ(written, 0u);
  ASSERT_EQ(e->process(e, s.data() + 3, (uint32_t)s.size() - 3, out.data(), (uint32_t)out.size(), &written,
                       &status),
            0);
  EXPECT_EQ(status, CM_STATUS_MORE_INPUT);
  uint32_t total = written;
  ASSERT_EQ(e->process(e, nullptr, 0, out.data() + total, (uint32_t)out.size() - total, &written, &status), 0);
  EXPECT_EQ(status, CM_STATUS_OUTPUT_FULL);
  total = written;
  EXPECT_EQ(Bytes(out.begin(), out.begin() + total), data);
  EXPECT_EQ(e->process(e, nullptr, 0, out.data(), 12, &written, &status), 121);
  EXPECT_EQ(status, CM_STATUS_END);
  delete_cmLzwObject(e);
}

TEST_F(Lzw, ACodePastTheNextFreeOneIsTakenAsTheNextFreeOne) {
  // 'a' then code 300 while 257 is the next free code: read as 257 ("aa").
  Bytes s = {0xF1, 0xD9, 0xCC};
  const int codes[] = {'a', 300};
  unsigned char g[9] = {};
  for (int k = 0; k < 2; ++k)
    for (int bit = 0; bit < 9; ++bit)
      if (codes[k] >> bit & 1) g[(k * 9 + bit) / 8] |= (unsigned char)(1 << ((k * 9 + bit) % 8));
  s.insert(s.end(), g, g + 3);
  Expanded e = expandAll(s, s.size(), 64);
  EXPECT_EQ(e.rc, 121);
  EXPECT_EQ(e.data, (Bytes{'a', 'a', 'a'}));
}

TEST_F(Lzw, DamagedStreamsEndWithAnError) {
  // A first code that is no byte, and a code chain through entries never
  // made (which read as empty and end at once).
  EXPECT_EQ(expandAll({0xF1, 0xD9, 0xCC, 0x01, 0x3D, 0xBA, 0xAD, 0x01}, 4, 1).rc, CM_RC_BAD_STATE);
  EXPECT_EQ(expandAll({0xF1, 0xD9, 0xCC, 0x01, 0x3D, 0xBA, 0xAD, 0x01}, 8, 1 << 16).rc, CM_RC_BAD_STATE);
}

TEST_F(Lzw, AStreamWithoutTheCurrentFlagIsReadByTheCompatibilityReader) {
  // Without a clear code the compatibility reader reads what the current one does.
  const Bytes data = textLike(20000, 5);
  Bytes s = compressAll(data, data.size(), 1 << 16);
  s[2] = 0x8C;
  EXPECT_EQ(expandAll(s, 3, 40).data, data);
}

TEST_F(Lzw, CompatibilityReaderReplaysTheSavedGroupAtAClear) {
  // The saved group is the 256th of the 12-bit groups.  The clear's group
  // (the clear and its zero padding) differs from it after its first two
  // bytes, so those bytes are read again in front of the bytes that follow
  // the clear: what comes after the clear changes, what comes before does
  // not.
  const Bytes data = distinctPairs(3840 + 40);
  Bytes s = compressAll(data, data.size(), 1 << 16);
  Expanded current = expandAll(s, s.size(), 1 << 16);
  ASSERT_EQ(current.data, data);
  s[2] = 0x8C;
  Expanded compat = expandAll(s, s.size(), 1 << 16);
  ASSERT_EQ(compat.rc, 121);
  // Everything up to the clear is the same.
  ASSERT_GE(compat.data.size(), 3840u);
  EXPECT_EQ(Bytes(compat.data.begin(), compat.data.begin() + 3840), Bytes(data.begin(), data.begin() + 3840));
  EXPECT_NE(compat.data, data) << "the replayed bytes change what follows the clear";
}

// Debian's ncompress writes the same packing under another magic; its
// third byte lacks 0x40 and is replaced with ours.
TEST_F(Lzw, ReadsCompressOutputAndCompressReadsOurs) {
  std::string dir = orva::test::makeTempDir("lzw");
  const Bytes data = textLike(400000, 6);
  {
    FILE* f = fopen((dir + "/in").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  }
  std::string cmd = "compress -b 12 -c " + dir + "/in > " + dir + "/in.Z";
  ASSERT_EQ(system(cmd.c_str()), 0) << "compress (Debian ncompress) must be installed: scripts/deps.sh";
  std::string z = orva::test::readFile(dir + "/in.Z");
  ASSERT_GT(z.size(), 3u);
  ASSERT_EQ((unsigned char)z[0], 0x1F);
  ASSERT_EQ((unsigned char)z[1], 0x9D);
  Bytes s(z.begin(), z.end());
  s[0] = 0xF1;
  s[1] = 0xD9;
  s[2] = 0xCC;
  EXPECT_EQ(expandAll(s, 1000, 4096).data, data);

  Bytes ours = compressAll(data, 32764, 32764);
  ours[0] = 0x1F;
  ours[1] = 0x9D;
  ours[2] = 0x8C;
  {
    FILE* f = fopen((dir + "/ours.Z").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(ours.data(), 1, ours.size(), f);
    fclose(f);
  }
  cmd = "compress -d -c " + dir + "/ours.Z > " + dir + "/back";
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::string back = orva::test::readFile(dir + "/back");
  EXPECT_EQ(Bytes(back.begin(), back.end()), data);
  orva::test::removeTree(dir);
}

TEST_F(Lzw, AnObjectWithoutItsTablesRefusesToWork) {
  unsigned char buf[12] = {'A'};
  uint32_t written;
  int status;
  cmLzwObject* c = new_cmLzwCompressor();
  EXPECT_EQ(c->process(c, buf, 1, buf, 12, &written, &status), CM_RC_BAD_STATE);
  delete_cmLzwObject(c);
  cmLzwObject* e = new_cmLzwExpander();
  EXPECT_EQ(e->process(e, buf, 1, buf, 12, &written, &status), CM_RC_BAD_STATE);
  delete_cmLzwObject(e);
  delete_cmLzwObject(nullptr);
}

// Streams of the other widths, with the clears compress sends when the
// ratio drops (text, then noise, then text), in small pieces.
TEST_F(Lzw, ReadsCompressOutputOfTheNarrowerWidths) {
  std::string dir = orva::test::makeTempDir("lzwp");
  Bytes data = textLike(200000, 9);
  Bytes r = randomBytes(150000, 4);
  data.insert(data.end(), r.begin(), r.end());
  Bytes t2 = textLike(100000, 10);
  data.insert(data.end(), t2.begin(), t2.end());
  FILE* f = fopen((dir + "/in").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  for (int bits = 10; bits <= 12; ++bits) {
    SCOPED_TRACE(bits);
    std::string cmd = "compress -b " + std::to_string(bits) + " -c " + dir + "/in > " + dir + "/in.Z";
    ASSERT_EQ(system(cmd.c_str()), 0) << "compress (Debian ncompress) must be installed: scripts/deps.sh";
    std::string z = orva::test::readFile(dir + "/in.Z");
    ASSERT_GT(z.size(), 3u);
    Bytes s(z.begin(), z.end());
    s[0] = 0xF1;
    s[1] = 0xD9;
    s[2] = (unsigned char)(0xC0 | bits);
    EXPECT_EQ(expandAll(s, 777, 12).data, data);
    EXPECT_EQ(expandAll(s, 1, 1).data, data);
  }
  orva::test::removeTree(dir);
}

}  // namespace
