/*
 * Exercises DccPvrSession against a scripted client. Each test writes host files or a tape image,
 * enters them in volumes_ under their sequence number, opens the first volume and pulls verbs
 * through next() into the staging buffer. What comes back is compared byte for byte with what was
 * written, together with the return code. Several tests also compare prompts_, the record of
 * requests the client received, because the order of Confirm and GetVolumeInfo is part of the
 * reader's contract.
 */
#include "pvrsess.h"
#include "vstest.h"

using namespace vstest;

namespace {

class ReaderTest : public VsSessionTest {
 protected:
  // The string is built from data and stored, so zero bytes inside a verb survive the comparison.
  // A nonzero rc gives an empty string.
  std::string next(DccPvrSession& r, int* rc) {
    *rc = r.readVerb(r.getStagingBuffer());
    DFccBuffer* b = r.getStagingBuffer();
    return *rc == 0 ? std::string(b->data, b->stored) : std::string();
  }
};

TEST_F(ReaderTest, OneVolumeFileThenTheEnd) {
  std::string a = objectSetInsNorm("my set"), b = objectInsNorm(1, "\\\\n\\c$", "\\d", "\\f"),
              c = framedData("data!");
  writeHostFile("C:\\vol1.bs", a + b + c);
  volumes_[1] = {1, "C:\\vol1.bs"};
  DccPvrSession r(s_);
  ASSERT_EQ(r.openVolume(s_, nullptr, VS_VOLUME_FIRST, 1), 0);
  int rc;
  EXPECT_EQ(next(r, &rc), a);
  EXPECT_EQ(next(r, &rc), b);
  EXPECT_EQ(next(r, &rc), c);
  EXPECT_EQ(rc, 0) << "a verb ending the volume exactly is still a verb";
  EXPECT_EQ(next(r, &rc), "");
  EXPECT_EQ(rc, 121) << "no next volume between two verbs ends the backup set";
  std::vector<std::string> want{"GetVolumeInfo 1 1", "Confirm"};
  EXPECT_EQ(prompts_, want);
  next(r, &rc);
  // The volume is closed by now, so this answer comes from endOfSet and not from another read.
  EXPECT_EQ(rc, 121) << "the end stays the end";
  // Opening the first volume again reads the set from its start.
  ASSERT_EQ(r.openVolume(s_, nullptr, VS_VOLUME_FIRST, 1), 0);
  EXPECT_EQ(next(r, &rc), a);
}

// With the first cut, 2 header bytes of b lie on volume 1 and the rest on volume 2. The reader
// then reads c ahead before it returns b, so c comes out of carry on the next call. The second
// Confirm belongs to the missing third volume.
TEST_F(ReaderTest, VerbCutByTheEndOfAVolumeIsCompletedFromTheNext) {
  std::string a = objectSetInsNorm("set"), b = objectInsNorm(1, "FS", "\\HL", "\\LL"), c = framedData("tail");
  // Cut inside the header of b, and a second time inside its body.
  for (size_t cut : {a.size() + 2, a.size() + 20}) {
    SCOPED_TRACE(cut);
    std::string all = a + b + c;
    writeHostFile("C:\\vol1.bs", all.substr(0, cut));
    writeHostFile("C:\\vol2.bs", all.substr(cut));
    volumes_[1] = {1, "C:\\vol1.bs"};
    volumes_[2] = {1, "C:\\vol2.bs"};
    prompts_.clear();
    DccPvrSession r(s_);
    ASSERT_EQ(r.openVolume(s_, nullptr, VS_VOLUME_FIRST, 1), 0);
    int rc;
    EXPECT_EQ(next(r, &rc), a);
    EXPECT_EQ(next(r, &rc), b);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(next(r, &rc), c);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(next(r, &rc), "");
    EXPECT_EQ(rc, 121);
    std::vector<std::string> want{"GetVolumeInfo 1 1", "Confirm", "GetVolumeInfo 2 2", "Confirm"};
    EXPECT_EQ(prompts_, want);
  }
}

// The switch happens with no byte of b stored, so b counts as lying wholly on volume 2 and no
// read-ahead is needed.
TEST_F(ReaderTest, VolumeBoundaryBetweenVerbsGoesOnToTheNextVolume) {
  std::string a = objectSetInsNorm("set"), b = objectInsNorm(1, "FS", "\\HL", "\\LL");
  writeHostFile("C:\\vol1.bs", a);
  writeHostFile("C:\\vol2.bs", b);
  volumes_[1] = {1, "C:\\vol1.bs"};
  volumes_[2] = {1, "C:\\vol2.bs"};
  DccPvrSession r(s_);
  ASSERT_EQ(r.openVolume(s_, nullptr, VS_VOLUME_FIRST, 1), 0);
  int rc;
  EXPECT_EQ(next(r, &rc), a);
  EXPECT_EQ(next(r, &rc), b) << "the objects of the next volume are not lost";
  EXPECT_EQ(rc, 0);
}

// Volume 1 holds 30 bytes of b, so the refusal falls inside a verb and gives 101, where the same
// refusal between verbs would give 121.
TEST_F(ReaderTest, DecliningTheNextVolumeInsideAVerbGives101) {
  std::string a = objectSetInsNorm("set"), b = objectInsNorm(1, "FS", "\\HL", "\\LL");
  std::string all = a + b;
  writeHostFile("C:\\vol1.bs", all.substr(0, a.size() + 30));
  volumes_[1] = {1, "C:\\vol1.bs"};
  confirmYes_ = false;
  DccPvrSession r(s_);
  ASSERT_EQ(r.openVolume(s_, nullptr, VS_VOLUME_FIRST, 1), 0);
  int rc;
  EXPECT_EQ(next(r, &rc), a);
  next(r, &rc);
  EXPECT_EQ(rc, 101);
  EXPECT_EQ(prompts_.back(), "Confirm");
}

TEST_F(ReaderTest, InvalidMagicIsRefused) {
  std::string bad = objectSetInsNorm("set");
  bad[3] = 0x5A;
  writeHostFile("C:\\vol1.bs", bad);
  volumes_[1] = {1, "C:\\vol1.bs"};
  DccPvrSession r(s_);
  ASSERT_EQ(r.openVolume(s_, nullptr, VS_VOLUME_FIRST, 1), 0);
  int rc;
  next(r, &rc);
  EXPECT_EQ(rc, 136);
  EXPECT_NE(commtest::logged().find("sessRecvVerb(): Invalid verb received.\n"), std::string::npos);
}

// The extended header announces 40000 bytes while only 12 + 50 are on the volume. The reader
// refuses the length before it reads the body, hence 136 and not an end of volume.
TEST_F(ReaderTest, OverlongVerbOnTheVolumeIsRefused) {
  writeHostFile("C:\\vol1.bs", std::string("\0\0\x08\xA5", 4) + be32(0x1000) + be32(40000) + std::string(50, 'x'));
  volumes_[1] = {1, "C:\\vol1.bs"};
  DccPvrSession r(s_);
  ASSERT_EQ(r.openVolume(s_, nullptr, VS_VOLUME_FIRST, 1), 0);
  int rc;
  next(r, &rc);
  EXPECT_EQ(rc, 136);
}

// A failed open leaves volumeOpen at 0, so the next call asks the client again even though the
// sequence number is the same.
TEST_F(ReaderTest, OpenVolumeErrorsAndTheSameVolumeRewinds) {
  volumes_[1] = {1, "C:\\missing.bs"};
  DccPvrSession r(s_);
  EXPECT_EQ(r.openVolume(s_, nullptr, VS_VOLUME_FIRST, 1), 112);
  EXPECT_EQ(r.volumeOpen, 0);

  std::string a = objectSetInsNorm("set");
  writeHostFile("C:\\vol1.bs", a + framedData("x"));
  volumes_[1] = {1, "C:\\vol1.bs"};
  ASSERT_EQ(r.openVolume(s_, nullptr, VS_VOLUME_FIRST, 1), 0);
  int rc;
  EXPECT_EQ(next(r, &rc), a);
  size_t asked = prompts_.size();
  ASSERT_EQ(r.openVolume(s_, nullptr, VS_VOLUME_FIRST, 1), 0);
  EXPECT_EQ(prompts_.size(), asked) << "the open volume is rewound, not asked for again";
  EXPECT_EQ(next(r, &rc), a);
}

TEST_F(ReaderTest, TapeVolume) {
  std::string a = objectSetInsNorm("tape set"), b = objectInsNorm(1, "FS", "\\HL", "\\LL");
  std::string all = a + b;
  // The data is split at byte 100 without regard to where a ends, so the reader has to join the
  // two blocks itself.
  makeTape("Tape0", {label("VOL1"), label("HDR1"), label("HDR2"), "", all.substr(0, 100), all.substr(100), ""});
  volumes_[1] = {3, "\\\\.\\Tape0"};
  DccPvrSession r(s_);
  ASSERT_EQ(r.openVolume(s_, nullptr, VS_VOLUME_FIRST, 1), 0);
  int rc;
  EXPECT_EQ(next(r, &rc), a);
  EXPECT_EQ(next(r, &rc), b);
}

}  // namespace
