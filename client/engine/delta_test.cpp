/*
 * Exercises both ways of making a delta, the byte-level search and the comparison by block
 * checksums, through a cache object and files on the C: drive. A fixture helper writes the inputs,
 * clears leftovers, runs the call and reads the result back; applyDelta then decodes it without
 * using the emitters' code, and the rebuilt bytes are compared with the version. Where the exact
 * encoding matters, tests compare hex text instead. Leftovers have to go first, because the calls
 * under test refuse to replace an existing output file.
 */
#include <gtest/gtest.h>
#include "dcobj.h"
#include "dcpriv.h"
#include "enginetest.h"
#include "fileprim.h"
#include "osinfo.h"
#include "ucwrap.h"

namespace {

using namespace enginetest;

// The delta format read as its layout says: the rebuilt version, or a
// failure text.
struct Rebuilt {
  bool ok = false;
  std::string why;
  Bytes data;
  int literals = 0, copies = 0;
  size_t longestLiteral = 0;
};

Rebuilt applyDelta(const Bytes& base, const Bytes& d) {
  Rebuilt r;
  if (d.size() < 2 || d[0] != 0xC5 || d[1] != 0x01) {
    r.why = "magic";
    return r;
  }
  size_t i = 2;
  // Tests against the current i, which it captures by reference, so a payload is checked before it
  // is read.
  auto need = [&](size_t n) { return i + n <= d.size(); };
  while (need(1)) {
    const unsigned char b = d[i++];
    if (b == 0) {
      r.ok = i == d.size();
      if (!r.ok) r.why = "bytes after the end record";
      return r;
    }
    if (b < 0x80) {
      if (!need(b)) break;
      r.data.insert(r.data.end(), d.begin() + (long)i, d.begin() + (long)(i + b));
      i += b;
      ++r.literals;
      r.longestLiteral = std::max(r.longestLiteral, (size_t)b);
      continue;
    }
    // The first byte gives the low five length bits; the wider forms add theirs from bit 5 up. For
    // A4 01 54 03 that is 4 | 3 << 5 = 100 at offset 340.
    uint64_t off = 0, len = b & 31;
    switch (b & 0x60) {
      case 0x00:
        if (!need(2)) return r;
        off = (uint64_t)d[i] << 8 | d[i + 1];
        i += 2;
        break;
      case 0x20:
        if (!need(3)) return r;
        off = (uint64_t)d[i] << 8 | d[i + 1];
        len |= (uint64_t)d[i + 2] << 5;
        i += 3;
        break;
      case 0x40:
        if (!need(4)) return r;
        off = (uint64_t)d[i] << 16 | (uint64_t)d[i + 1] << 8 | d[i + 2];
        len |= (uint64_t)d[i + 3] << 5;
        i += 4;
        break;
      default:
        if (!need(7)) return r;
        off = (uint64_t)d[i] << 24 | (uint64_t)d[i + 1] << 16 | (uint64_t)d[i + 2] << 8 | d[i + 3];
        len |= (uint64_t)d[i + 4] << 21 | (uint64_t)d[i + 5] << 13 | (uint64_t)d[i + 6] << 5;
        i += 7;
        break;
    }
    // A copy may name base bytes only, not rebuilt ones, and one that ends exactly at the end of
    // the base is allowed.
    if (off + len > base.size()) {
      r.why = "copy beyond the base";
      return r;
    }
    r.data.insert(r.data.end(), base.begin() + (long)off, base.begin() + (long)(off + len));
    ++r.copies;
  }
  r.why = "cut short";
  return r;
}

class Delta : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    mkdir((host_ + "/drive_c/cache").c_str(), 0700);
    dc_ = dcCreateObject("C:\\cache", 10485760, 16, 1048576);
    ASSERT_NE(dc_, nullptr);
  }
  void TearDown() override {
    dcDestroyObject(dc_);
    EngineTest::TearDown();
  }
  // The records one emitter call writes, without magic and end.
  Bytes emitted(const std::function<int(dcOut*)>& call) {
    DWORD err = 0;
    HANDLE h = psFileOpen("C:\\out.bin", GENERIC_WRITE, 0, CREATE_ALWAYS, 0, &err);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    auto* out = new dcOut{};
    out->h = h;
    EXPECT_EQ(call(out), 0);
    // dcEmitLiteral and dcEmitCopy leave their last bytes in the buffer, so without this flush
    // they would be missing when the file is read back.
    EXPECT_EQ(dcOutFlush(out), 0);
    delete out;
    psFileClose(h);
    return readFile("C:\\out.bin");
  }
  // Returns the decoded delta and keeps the raw bytes in delta_ for tests that compare them. The
  // old delta is removed first, since dcHPCPDiff would otherwise return CC_RC_DELTA_EXISTS.
  Rebuilt diff(const Bytes& base, const Bytes& version, int* rc) {
    writeFile("C:\\base.bin", base);
    writeFile("C:\\version.bin", version);
    psFileRemove("C:\\cache\\.d00000000", nullptr);
    *rc = dc_->dcHPCPDiff(dc_, "C:\\base.bin", "C:\\version.bin", "C:\\cache\\.d00000000");
    Bytes d = readFile("C:\\cache\\.d00000000");
    delta_ = d;
    return applyDelta(base, d);
  }
  dcObject* dc_ = nullptr;
  Bytes delta_;
};

TEST_F(Delta, IdenticalKilobyteIsOneCopyRecord) {
  const Bytes data = randomBytes(1024, 1);
  int rc;
  Rebuilt r = diff(data, data, &rc);
  ASSERT_EQ(rc, 0);
  // 1,024 is 32 << 5 with no low bits, which gives A0, offset 00 00 and length byte 20; the last
  // 00 is the end record.
  EXPECT_EQ(hex(delta_), "C5 01 A0 00 00 20 00");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.data, data);
}

TEST_F(Delta, CopyRecordsTakeTheSmallestForm) {
  struct Case {
    uint64_t offset, length;
    const char* bytes;
  };
  // The cases sit at or just past the limits of the forms, such as length 8,191 against 8,192 and
  // offset 65,535 against 65,536. For 16 and 67 the length splits into 2 << 5 and 3, hence A3 and
  // 02. In the last case the second record copies one byte from offset 0x1FFFFFFF and takes the
  // widest form for its offset alone.
  const Case cases[] = {
      {16, 3, "83 00 10"},
      {65535, 31, "9F FF FF"},
      {16, 67, "A3 00 10 02"},
      {65535, 8191, "BF FF FF FF"},
      {65536, 31, "DF 01 00 00 00"},
      {0xFFFFFF, 8191, "DF FF FF FF FF"},
      {0, 8192, "E0 00 00 00 00 00 01 00"},
      {0x1000000, 5, "E5 01 00 00 00 00 00 00"},
      {0x12345678, (1u << 29) - 1, "FF 12 34 56 78 FF FF FF"},
      // Longer than 29 length bits: two records.
      {0, 1u << 29, "FF 00 00 00 00 FF FF FF E1 1F FF FF FF 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(hex(emitted([&](dcOut* o) { return dc_->dcEmitCopy(dc_, c.offset, c.length, o); })), c.bytes);
  }
  DWORD err;
  dcOut o{};
  o.h = psFileOpen("C:\\x.bin", GENERIC_WRITE, 0, CREATE_ALWAYS, 0, &err);
  EXPECT_EQ(dc_->dcEmitCopy(dc_, 1ull << 32, 5, &o), CC_RC_WRITE);
  psFileClose(o.h);
}

TEST_F(Delta, LiteralsAreAtMost127BytesAndNeverEmpty) {
  const Bytes v = randomBytes(300, 2);
  Bytes got = emitted([&](dcOut* o) { return dc_->dcEmitLiteral(dc_, 0, 300, v.data(), o); });
  // 300 bytes split into 127, 127 and 46, each with a count byte, so the counts stand at 0, 128
  // and 256 and the total is 303.
  ASSERT_EQ(got.size(), 303u);
  EXPECT_EQ(got[0], 127);
  EXPECT_EQ(got[128], 127);
  EXPECT_EQ(got[256], 46);
  EXPECT_EQ(Bytes(got.begin() + 257, got.end()), Bytes(v.begin() + 254, v.end()));
  EXPECT_EQ(emitted([&](dcOut* o) { return dc_->dcEmitLiteral(dc_, 5, 0, v.data(), o); }).size(), 0u)
      << "a zero-length literal would read as the end";
  EXPECT_EQ(emitted([&](dcOut* o) { return dc_->dcEmitLiteral(dc_, 0, 127, v.data(), o); })[0], 127);
}

TEST_F(Delta, EditsRebuildFromBaseAndDelta) {
  const Bytes base = randomBytes(200000, 3);
  auto edit = [&](std::function<void(Bytes&)> f) {
    Bytes v = base;
    f(v);
    return v;
  };
  struct Case {
    const char* name;
    Bytes version;
    int maxRecords;  // a bound that only a real match search meets
  };
  // An insert of 500 bytes needs a copy, four literals (127, 127, 127, 119) and a copy, six
  // records against a bound of 8. The append of 1,000 bytes needs one copy and eight literals,
  // nine against 12. Literals alone would take over 1,500 records for 200,000 bytes.
  const Case cases[] = {
      {"unchanged", base, 1},
      {"insert in the middle", edit([](Bytes& v) { v.insert(v.begin() + 100000, 500, 'i'); }), 8},
      {"delete in the middle", edit([](Bytes& v) { v.erase(v.begin() + 5000, v.begin() + 9000); }), 4},
      {"replace a run", edit([](Bytes& v) { std::fill(v.begin() + 70000, v.begin() + 70100, 'r'); }), 6},
      {"prepend", edit([](Bytes& v) { v.insert(v.begin(), 33, 'p'); }), 3},
      {"append", edit([](Bytes& v) { v.insert(v.end(), 1000, 'a'); }), 12},
      {"truncate", edit([](Bytes& v) { v.resize(150000); }), 1},
      {"moved halves", edit([&](Bytes& v) {
         v.assign(base.begin() + 100000, base.end());
         v.insert(v.end(), base.begin(), base.begin() + 100000);
       }), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int rc;
    Rebuilt r = diff(base, c.version, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(r.ok) << r.why;
    EXPECT_EQ(r.data, c.version);
    EXPECT_LE(r.copies + r.literals, c.maxRecords) << "copies " << r.copies << " literals " << r.literals;
  }
}

TEST_F(Delta, ShortOrUnrelatedVersionsAreLiteralsOnly) {
  const Bytes base = randomBytes(5000, 4);
  struct Case {
    const char* name;
    Bytes version;
  };
  // The search needs a version longer than the window, so the first two cases go out as literals
  // although their bytes are in the base. Unrelated data may hit a slot of the index, but the byte
  // comparison turns it down. The empty version gives no records before the end.
  const Case cases[] = {
      {"16 bytes of the base", Bytes(base.begin(), base.begin() + 16)},
      {"fewer", Bytes(base.begin() + 7, base.begin() + 12)},
      {"unrelated", randomBytes(3000, 5)},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int rc;
    Rebuilt r = diff(base, c.version, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(r.ok) << r.why;
    EXPECT_EQ(r.data, c.version);
    EXPECT_EQ(r.copies, 0);
    EXPECT_LE(r.longestLiteral, 127u);
  }
}

TEST_F(Delta, HeldCopiesAbsorbTheirNeighbours) {
  // Base Y Q Y W, version Y W: the first match takes the first Y (its first
  // occurrence) and the second W; the held copy of Y equals the bytes just
  // before W's source, so one copy of Y W from the second Y remains.
  const Bytes y = randomBytes(40, 6), q = randomBytes(300, 7), w = randomBytes(60, 8);
  Bytes base = y;
  base.insert(base.end(), q.begin(), q.end());
  base.insert(base.end(), y.begin(), y.end());
  base.insert(base.end(), w.begin(), w.end());
  Bytes version = y;
  version.insert(version.end(), w.begin(), w.end());
  int rc;
  // After 40 bytes the held copy is offset 0, length 40, and the next match is offset 380, length
  // 60. The merge gives offset 340, which is 0x154, and length 100, which is 3 << 5 plus 4, hence
  // A4 and 03.
  Rebuilt r = diff(base, version, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(r.ok) << r.why;
  EXPECT_EQ(r.data, version);
  EXPECT_EQ(r.copies, 1) << hex(delta_);
  EXPECT_EQ(r.literals, 0);
  // The one copy: offset 340, length 100 (0xA0 form).
  EXPECT_EQ(hex(delta_), "C5 01 A4 01 54 03 00");
}

TEST_F(Delta, AnExistingDeltaFileIsLeftAlone) {
  writeFile("C:\\base.bin", randomBytes(2000, 8));
  writeFile("C:\\version.bin", randomBytes(2000, 8));
  writeFile("C:\\cache\\.d00000001", {'o', 'l', 'd'});
  // Both inputs come from the same seed, so a diff of them would otherwise succeed. The cleanup
  // must leave the old file, for this call did not create it.
  EXPECT_EQ(dc_->dcHPCPDiff(dc_, "C:\\base.bin", "C:\\version.bin", "C:\\cache\\.d00000001"), CC_RC_DELTA_EXISTS);
  EXPECT_EQ(readFile("C:\\cache\\.d00000001"), (Bytes{'o', 'l', 'd'}));
}

TEST_F(Delta, FailuresLeaveNoDeltaFile) {
  writeFile("C:\\base.bin", randomBytes(200000, 9));
  writeFile("C:\\version.bin", randomBytes(200000, 10));
  // The base is mapped before the delta is created, so this failure comes before there is a file
  // to remove.
  EXPECT_EQ(dc_->dcHPCPDiff(dc_, "C:\\missing.bin", "C:\\version.bin", "C:\\cache\\.d1"), CC_RC_MAP);
  EXPECT_FALSE(exists("C:\\cache\\.d1"));
  // Here the delta has been created when the writes fail, so dcHPCPDiff has to remove it again.
  hostFaultSet("WriteFile", ERROR_DISK_FULL, -1);
  EXPECT_EQ(dc_->dcHPCPDiff(dc_, "C:\\base.bin", "C:\\version.bin", "C:\\cache\\.d2"), CC_RC_WRITE);
  hostFaultClear();
  EXPECT_FALSE(exists("C:\\cache\\.d2"));
}

// ---- block checksums and block deltas ----

TEST_F(Delta, Hash256Vectors) {
  Bytes b(32);
  for (int i = 0; i < 32; ++i) b[i] = (unsigned char)(7 * i + 3);
  struct Case {
    size_t n;
    uint32_t want[8];
  };
  const Case cases[] = {
      {32, {0x77b31998, 0x130fd9c3, 0x1980a0e3, 0x67969912, 0x200de4ce, 0xfbc4dba3, 0x1a877990, 0xd21291c7}},
      {31, {0x9d75cdb1, 0xd5c07ab8, 0x8528e64e, 0xb79f3d68, 0xd7b080fc, 0x38361829, 0x51cfce8a, 0xeae8ed2e}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    ccChecksum got;
    ccHash256(b.data(), c.n, nullptr, &got);
    for (int w = 0; w < 8; ++w) EXPECT_EQ(got.w[w], c.want[w]) << w;
  }
  // ccHashFile is the same over a file's bytes.
  writeFile("C:\\h.bin", Bytes(b.begin(), b.begin() + 31));
  ccChecksum f;
  ASSERT_EQ(dc_->ccHashFile(dc_, "C:\\h.bin", &f), 0);
  EXPECT_EQ(f.w[0], 0x9d75cdb1u);
  EXPECT_EQ(dc_->ccHashFile(dc_, "C:\\nothere.bin", &f), CC_RC_MAP);
  EXPECT_EQ(dc_->ccHashEqual(dc_, &f, nullptr), 0);
}

TEST_F(Delta, BlockAndViewSizes) {
  // The expected sizes below are rounded to 65,536, so the test stops at once where the
  // granularity differs.
  ASSERT_EQ(psGetAllocGranularity(), 65536u);
  struct Case {
    uint64_t size;
    int testFlag;
    uint32_t block, view;
  };
  const Case cases[] = {
      {4 << 20, 0, 4096, 65536},
      {100ull << 20, 0, 65536, 65536},  // 51,201 fitted to the granularity
      {65536, 0, 4096, 65536},
      {65537, 0, 4096, 65536},
      {1000, 0, 4096, 1000},
      {300ull << 20, 0, 65536, 65536},
      {10 << 20, 8192, 8192, 65536},
      {1 << 20, 100000, 65536, 65536},    // rounded down to the granularity
      {1 << 20, 131072, 131072, 131072},  // a block larger than a view is its own view
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Set anew for each case, with 0 marking the flag as off; otherwise a block size forced by one
    // case would carry over to the next.
    testFlags[TF_DELTABLOCKSIZE] = TestFlag{(unsigned char)(c.testFlag ? 1 : 0), c.testFlag};
    const uint32_t bs = dc_->ccBlockSize(dc_, c.size);
    EXPECT_EQ(bs, c.block);
    EXPECT_EQ(dc_->ccViewSize(dc_, bs, c.size), c.view);
  }
}

// Adds the two-step path to the fixture: ccBlockCache writes a checksum file for the base, and
// dcBlock2Delta is then given only that file and the version, not the base.
class BlockDelta : public Delta {
 protected:
  // Checksums the base, diffs the version against them; the delta's bytes.
  Bytes blockDiff(const Bytes& base, const Bytes& version, uint32_t blockSize, int* rc) {
    writeFile("C:\\base.bin", base);
    writeFile("C:\\version.bin", version);
    psFileRemove("C:\\cache\\sums", nullptr);
    psFileRemove("C:\\cache\\.dblock", nullptr);
    uint64_t bytes = 0;
    *rc = dc_->ccBlockCache(dc_, blockSize, "C:\\base.bin", "C:\\cache\\sums", base.size(), &bytes);
    if (*rc) return {};
    // Four bytes of block size and 32 per block, counted upwards: 10,000 bytes in blocks of 4,096
    // make 3 blocks and 100 bytes.
    EXPECT_EQ(bytes, 4 + 32 * ((base.size() + blockSize - 1) / blockSize));
    *rc = dc_->dcBlock2Delta(dc_, "C:\\cache\\sums", "C:\\version.bin", "C:\\cache\\.dblock", version.size());
    return readFile("C:\\cache\\.dblock");
  }
};

TEST_F(BlockDelta, TheChecksumFileHoldsTheBlockSizeAndOneChecksumPerBlock) {
  const Bytes base = randomBytes(10000, 11);
  uint64_t bytes = 0;
  writeFile("C:\\base.bin", base);
  ASSERT_EQ(dc_->ccBlockCache(dc_, 4096, "C:\\base.bin", "C:\\cache\\sums", base.size(), &bytes), 0);
  Bytes f = readFile("C:\\cache\\sums");
  ASSERT_EQ(f.size(), 4u + 3 * 32);
  EXPECT_EQ(bytes, f.size());
  EXPECT_EQ(hex(Bytes(f.begin(), f.begin() + 4)), "00 10 00 00");
  for (int b = 0; b < 3; ++b) {
    ccChecksum c;
    // The last block is hashed at its real length, 1,808 bytes, not padded to 4,096.
    const size_t len = b < 2 ? 4096 : 10000 - 8192;
    ccHash256(base.data() + 4096 * b, len, nullptr, &c);
    for (int w = 0; w < 8; ++w) {
      const unsigned char* p = f.data() + 4 + 32 * b + 4 * w;
      // Rebuilds each word low byte first, whatever the host's order. The cast on p[3] keeps the
      // shift by 24 out of the sign bit of int.
      EXPECT_EQ((uint32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24), c.w[w]);
    }
  }
  // A checksum file that exists is not replaced.
  EXPECT_EQ(dc_->ccBlockCache(dc_, 4096, "C:\\base.bin", "C:\\cache\\sums", base.size(), &bytes), CC_RC_OPEN);
  // A source that cannot be read leaves none behind.
  EXPECT_EQ(dc_->ccBlockCache(dc_, 4096, "C:\\gone.bin", "C:\\cache\\sums2", 10000, &bytes), CC_RC_MAP);
  EXPECT_FALSE(exists("C:\\cache\\sums2"));
}

TEST_F(BlockDelta, BlocksAreComparedByPosition) {
  const Bytes base = randomBytes(200000, 12);  // 49 blocks, the last of 3,392 bytes
  struct Case {
    const char* name;
    Bytes version;
    int copies, literalBlocks;
  };
  auto edit = [&](std::function<void(Bytes&)> f) {
    Bytes v = base;
    f(v);
    return v;
  };
  // Byte 4096 * 7 + 9 lies in the eighth block and dirties that one alone. The longer version has
  // 210,000 bytes in 52 blocks: the short last base block no longer matches a full one, and three
  // more have no checksum, which makes 4 literal blocks. One inserted byte shifts everything after
  // it, so no block matches at its own position.
  const Case cases[] = {
      {"unchanged", base, 49, 0},
      {"one byte changed", edit([](Bytes& v) { v[4096 * 7 + 9] ^= 1; }), 48, 1},
      {"last block changed", edit([](Bytes& v) { v.back() ^= 1; }), 48, 1},
      {"longer than the base", edit([](Bytes& v) { v.insert(v.end(), 10000, 'x'); }), 48, 4},
      {"an early insertion", edit([](Bytes& v) { v.insert(v.begin() + 10, 'i'); }), 0, 49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int rc;
    Bytes d = blockDiff(base, c.version, 4096, &rc);
    ASSERT_EQ(rc, 0);
    Rebuilt r = applyDelta(base, d);
    ASSERT_TRUE(r.ok) << r.why;
    EXPECT_EQ(r.data, c.version);
    // Exact, because equal neighbouring blocks stay separate copies: an unchanged file gives 49
    // and not one. Literals have only a lower bound, as one block takes many records.
    EXPECT_EQ(r.copies, c.copies);
    // Every literal block is 32 literals of 127 and one of 32 bytes (4,096 bytes).
    EXPECT_GE(r.literals, c.literalBlocks);
  }
}

TEST_F(BlockDelta, TheDeltaSizeFollowsTheFormat) {
  // Unchanged 64 KiB blocks are one 4-byte copy each (offset below 64 KiB,
  // length 65,536 needs the widest form beyond), changed ones literals.
  const Bytes base = randomBytes(4 * 65536, 13);
  Bytes version = base;
  // Dirties the second block alone. Its 65,536 bytes are 516 * 127 + 4, so they cost 65,536 + 517
  // bytes, and the whole delta 2 + 24 + 66,053 + 1 = 66,080.
  version[65536 + 5] ^= 0xFF;
  int rc;
  Bytes d = blockDiff(base, version, 65536, &rc);
  ASSERT_EQ(rc, 0);
  // Magic, three copies of 65,536 bytes (8 bytes each: the length needs bits
  // 13-20), 517 literals (516 of 127 bytes and one of 4), end.
  EXPECT_EQ(d.size(), 2u + 3 * 8 + (517 + 65536) + 1);
  EXPECT_TRUE(applyDelta(base, d).ok);
}

TEST_F(BlockDelta, BadChecksumFilesAndExistingDeltas) {
  const Bytes base = randomBytes(20000, 14);
  writeFile("C:\\version.bin", base);
  struct Case {
    const char* name;
    Bytes sums;
    int rc;
  };
  // Block size 4,096 with the low byte first, and no checksums after it. By itself this is
  // accepted; the 20 bytes added to its copy are a checksum cut off before 32.
  Bytes goodHead = {0x00, 0x10, 0x00, 0x00};
  Bytes shortSum = goodHead;
  shortSum.insert(shortSum.end(), 20, 0xAB);
  const Case cases[] = {
      {"no block size", {0x00, 0x10}, CC_RC_READ},
      {"block size 0", {0, 0, 0, 0}, CC_RC_READ},
      {"a short checksum", shortSum, CC_RC_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("C:\\cache\\sums", c.sums);
    psFileRemove("C:\\cache\\.dx", nullptr);
    EXPECT_EQ(dc_->dcBlock2Delta(dc_, "C:\\cache\\sums", "C:\\version.bin", "C:\\cache\\.dx", base.size()), c.rc);
    EXPECT_FALSE(exists("C:\\cache\\.dx"));
  }
  writeFile("C:\\cache\\sums", goodHead);
  writeFile("C:\\cache\\.dx", {'k'});
  EXPECT_EQ(dc_->dcBlock2Delta(dc_, "C:\\cache\\sums", "C:\\version.bin", "C:\\cache\\.dx", base.size()),
            CC_RC_DELTA_EXISTS);
  EXPECT_EQ(readFile("C:\\cache\\.dx"), Bytes{'k'});
  EXPECT_EQ(dc_->dcBlock2Delta(dc_, "C:\\cache\\none", "C:\\version.bin", "C:\\cache\\.dy", base.size()), CC_RC_OPEN);
  // Checksums that end early: the rest are literals.
  writeFile("C:\\cache\\sums", goodHead);
  psFileRemove("C:\\cache\\.dx", nullptr);
  ASSERT_EQ(dc_->dcBlock2Delta(dc_, "C:\\cache\\sums", "C:\\version.bin", "C:\\cache\\.dx", base.size()), 0);
  Rebuilt r = applyDelta(base, readFile("C:\\cache\\.dx"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.copies, 0);
  EXPECT_EQ(r.data, base);
}

// The one entry of a file's access list names the owner: nobody else may
// read a delta, whose literals are the file's own bytes.
void expectOwnerOnly(const char* path) {
  SCOPED_TRACE(path);
  std::vector<unsigned char> sd(4096);
  DWORD need = 0, err = 0;
  ASSERT_TRUE(uc_GetFileSecurity(path, DACL_SECURITY_INFORMATION, sd.data(), (DWORD)sd.size(), &need, &err)) << err;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted));
  // A descriptor without a DACL, or with a null one, lets everybody in, so both are ruled out
  // before the entries are counted.
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  char* user = nullptr;
  ASSERT_EQ(getCurrentUserSid(&user), 0);
  char aceSid[256];
  DWORD size = sizeof aceSid;
  // SidStart is the first word of the SID, which is stored in place, so its address is the address
  // of the whole SID.
  ASSERT_TRUE(psSidToText(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, aceSid, &size));
  EXPECT_STREQ(aceSid, user);
  BXM_FREE(user);
}

TEST_F(BlockDelta, DeltaFilesAreTheOwnersOnly) {
  const Bytes base = randomBytes(10000, 21);
  Bytes version = base;
  version[5000] ^= 1;
  int rc = 0;
  blockDiff(base, version, 4096, &rc);
  ASSERT_EQ(rc, 0);
  expectOwnerOnly("C:\\cache\\.dblock");
  expectOwnerOnly("C:\\cache\\sums");
  writeFile("C:\\base.bin", base);
  psFileRemove("C:\\cache\\.d00000000", nullptr);
  ASSERT_EQ(dc_->dcHPCPDiff(dc_, "C:\\base.bin", "C:\\version.bin", "C:\\cache\\.d00000000"), 0);
  expectOwnerOnly("C:\\cache\\.d00000000");
}

// Empty files and a file of exactly one block (and one byte more), byte for
// byte.
TEST_F(BlockDelta, EmptyFilesAndOneBlockGiveTheseBytes) {
  int rc = 0;
  Bytes v(300);
  for (int i = 0; i < 300; ++i) v[i] = (unsigned char)(i * 7 + 1);
  writeFile("C:\\base.bin", {});
  writeFile("C:\\version.bin", v);
  // The empty base puts nothing into the index, so the 300 bytes go out as literals of 127, 127
  // and 46.
  ASSERT_EQ(dc_->dcHPCPDiff(dc_, "C:\\base.bin", "C:\\version.bin", "C:\\cache\\.p1"), 0);
  Bytes d = readFile("C:\\cache\\.p1");
  Bytes want = {0xC5, 0x01, 127};
  want.insert(want.end(), v.begin(), v.begin() + 127);
  want.push_back(127);
  want.insert(want.end(), v.begin() + 127, v.begin() + 254);
  want.push_back(46);
  want.insert(want.end(), v.begin() + 254, v.end());
  want.push_back(0);
  EXPECT_EQ(hex(d), hex(want));
  writeFile("C:\\version.bin", {});
  writeFile("C:\\base.bin", v);
  ASSERT_EQ(dc_->dcHPCPDiff(dc_, "C:\\base.bin", "C:\\version.bin", "C:\\cache\\.p2"), 0);
  EXPECT_EQ(hex(readFile("C:\\cache\\.p2")), "C5 01 00");
  Bytes b4(4096, 'q');
  Bytes dd = blockDiff(b4, {}, 4096, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(hex(dd), "C5 01 00");
  dd = blockDiff(b4, b4, 4096, &rc);
  EXPECT_EQ(hex(dd), "C5 01 A0 00 00 80 00");
  Bytes b5 = b4;
  b5.push_back('z');
  dd = blockDiff(b5, b5, 4096, &rc);
  // The second block is one byte at offset 4,096, or 0x1000, and takes the shortest form: 81 10
  // 00.
  EXPECT_EQ(hex(dd), "C5 01 A0 00 00 80 81 10 00 00");
  dd = blockDiff(b4, b5, 4096, &rc);
  // The base has no second block, so the extra byte is the literal 01 7A.
  EXPECT_EQ(hex(dd), "C5 01 A0 00 00 80 01 7A 00");
}

// Repetitive data matches in many places, so copies meet and are merged
// all the time: every delta must still rebuild its version.
TEST_F(Delta, RandomEditsOfRepetitiveDataRebuild) {
  // The fixed seed repeats the same 300 rounds in every run, so a round named in a failure can be
  // reproduced.
  std::mt19937 rng(77);
  for (int round = 0; round < 300; ++round) {
    Bytes base;
    const int n = (int)(rng() % 5000);
    // Few symbols and repeats, so that windows match in many places.
    for (int i = 0; i < n; ++i) base.push_back((unsigned char)("abcab"[rng() % 5]));
    if (rng() % 2 && n > 100) base.insert(base.end(), base.begin(), base.begin() + 50);
    Bytes v = base;
    const int edits = (int)(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      // An edit may have emptied v, or n may be 0, and a remainder by 0 is undefined; inserting
      // works at 0 all the same.
      const size_t at = v.empty() ? 0 : rng() % v.size();
      const unsigned what = rng() % 3;
      if (what == 0) {
        v.insert(v.begin() + (long)at, (size_t)(rng() % 40), (unsigned char)('a' + rng() % 26));
      } else if (!v.empty() && what == 1) {
        // The end is clamped to the size, because at plus up to 39 bytes can pass it.
        v.erase(v.begin() + (long)at, v.begin() + (long)std::min(v.size(), at + rng() % 40));
      } else if (!v.empty()) {
        // Flips the case bit, so a lower-case letter becomes one that the base does not contain.
        v[at] ^= 0x20;
      }
    }
    int rc = 0;
    Rebuilt r = diff(base, v, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(r.ok) << r.why << " round " << round;
    ASSERT_EQ(r.data, v) << "round " << round;
  }
}

}  // namespace
