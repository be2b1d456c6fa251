// The no-query restore, its option record and restart area, and the
// restartable-restore list's reader over the scripted method.
#include "nqrestore.h"
#include <filesystem>
#include "ctobj.h"
#include "psq.h"
#include "srvseam.h"
#include "rtest.h"
#include "verbs_rtrv.h"

namespace {

using namespace rtest;

// Fixture for the parts that can be checked without a stream: the restart area, the option record,
// the skip by name and the error table. Its request sets options to telling values, so a byte
// written to the wrong place shows.
class NoQueryRestore : public RestoreTest {
 protected:
  rmRestoreSpec* restartable() {
    rmRestoreSpec* r = request(RM_KIND_RESTORE, "\\\\host\\c$", "\\a\\b", "\\*", "\\x", "");
    strcpy(r->serverFsName, "\\\\host\\c$");
    // preservePath, replace and subdirs get 3, 2 and 1 because they are neighbours at the head of
    // the restart area; with three different values a swapped order fails the byte comparison.
    r->preservePath = 3;
    r->replace = 2;
    r->subdirs = 1;
    r->ifNewer = 1;
    // The working directory lives in the context and not in the request, yet it is part of the
    // restart area. Its four characters plus the NUL are the length 5 expected there.
    strcpy(ctx_->workingDirectory, "C:\\w");
    return r;
  }
};

// No NUL is added, so the expected byte strings below spell out each terminator themselves.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Fixes the layout that nqrBuildRestartArea writes and rmParseRestartArea reads. An area already
// stored would be misread if either side changed alone.
TEST_F(NoQueryRestore, TheRestartAreaByteForByte) {
  rmRestoreSpec* r = restartable();
  unsigned char area[512];
  uint16_t len = 0;
  ASSERT_EQ(nqrBuildRestartArea(ctx_, r, area, sizeof area, &len), 0);
  // The source operand has 19 characters: 13 for the quoted file space in braces and 6 for the
  // path. The destination was asked for as \x and is stored complete with its drive and a closing
  // backslash, 5 characters.
  const std::string src = "{\"\\\\host\\c$\"}\\a\\b\\*";
  const std::string dest = "C:\\x\\";
  // Order: three option bytes, source, destination, the ifNewer byte, working directory. A text is
  // a two-byte length, high byte first, that counts the NUL, then the characters and the NUL. Here
  // the source length is 20 and the destination length 6, so the area is 3 + 22 + 8 + 1 + 7 = 41
  // bytes, and the 20 bytes of room offered below do not hold even the source.
  Bytes want = cat({{3, 2, 1}, {0, (unsigned char)(src.size() + 1)}, bytesOf(src), {0},
                    {0, (unsigned char)(dest.size() + 1)}, bytesOf(dest), {0}, {1}, {0, 5}, bytesOf("C:\\w"), {0}});
  EXPECT_EQ(Bytes(area, area + len), want);
  // Too little room is refused, never overrun.
  EXPECT_EQ(nqrBuildRestartArea(ctx_, r, area, 20, &len), 131);
}

// The round trip: a request is written to an area, the area is parsed into a list entry, and the
// entry is turned into a second request that must ask for the same restore.
TEST_F(NoQueryRestore, TheRestartAreaReadBackRebuildsTheRequest) {
  rmRestoreSpec* r = restartable();
  unsigned char area[512];
  uint16_t len = 0;
  ASSERT_EQ(nqrBuildRestartArea(ctx_, r, area, sizeof area, &len), 0);
  rListEntry e{};
  ASSERT_EQ(rmParseRestartArea(&e, area, len), 0);
  EXPECT_EQ(e.preservePath, 3);
  EXPECT_EQ(e.replace, 2);
  EXPECT_EQ(e.subdirs, 1);
  EXPECT_EQ(e.ifNewer, 1);
  EXPECT_STREQ(e.srcOperand, "{\"\\\\host\\c$\"}\\a\\b\\*");
  EXPECT_STREQ(e.destOperand, "C:\\x\\");
  EXPECT_STREQ(e.workingDirectory, "C:\\w");

  // The request rebuilt from it against the server's file spaces.
  fiotest::FakeServer server;
  // The area names the file space by text and holds no number. The id 5 given here must therefore
  // turn up in the rebuilt request through the look-up in the loaded table.
  server.spaces.push_back({"\\\\host\\c$", 5, "NTFS", {0, 0, 0, 0, 0, 0, 0, 0}, '\\'});
  server.install();
  ctObject* table = ctSrvCreate("NODE1");
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->srv->ctSrvLoad(s_, table), 0);
  // Node, message mode and start date are not in the area, so rmParseRestartArea cannot fill them;
  // the test sets them by hand before the entry is turned into a request.
  strcpy(e.node, "NODE1");
  e.msgMode = 1;
  e.startDate.year[1] = 1;
  rmRestoreSpec* back = new rmRestoreSpec;
  requests_.push_back(back);
  rmInitRestoreSpec(ctx_, back, nullptr, nullptr, RM_KIND_RESTORE);
  // restartable() had set the working directory in this same context. Clearing it makes the
  // comparison further down prove that the value came back out of the entry.
  memset(ctx_->workingDirectory, 0, sizeof ctx_->workingDirectory);
  ASSERT_EQ(rmSpecFromRestartEntry(ctx_, back, &e, table), 0);
  ASSERT_NE(back->srcSpec, nullptr);
  EXPECT_EQ(back->srcSpec->fsID, 5u);
  EXPECT_STREQ(back->srcSpec->fs, "\\\\host\\c$");
  // The two halves of the source path are compared joined, so this check does not pin down where
  // the path is divided.
  EXPECT_EQ(std::string(back->srcSpec->hl) + back->srcSpec->ll, "\\a\\b\\*");
  ASSERT_NE(back->destSpec, nullptr);
  EXPECT_EQ(back->preservePath, 3u);
  EXPECT_EQ(back->replace, 2);
  EXPECT_EQ(back->replaceMode, 1);
  EXPECT_EQ(back->subdirs, 1);
  EXPECT_EQ(back->ifNewer, 1);
  EXPECT_EQ(back->restarted, 1);
  EXPECT_EQ(back->pitDateSet, 1);
  EXPECT_EQ(ctx_->mediaWaitMode, RST_WAIT_ASK);
  // Rebuilding the request also switches on this session attribute. The mount tests below show it
  // going back to 0 once the user chooses to wait without being asked.
  EXPECT_EQ(s_->sessGetULong(s_, SA_NOQUERYRESTORE), 1u);
  EXPECT_STREQ(ctx_->workingDirectory, "C:\\w");
  // A destination that no longer parses is refused: the restore would
  // otherwise go back over the originals.
  strcpy(e.destOperand, "C:\\x*\\");
  rmRestoreSpec* bad = new rmRestoreSpec;
  requests_.push_back(bad);
  rmInitRestoreSpec(ctx_, bad, nullptr, nullptr, RM_KIND_RESTORE);
  EXPECT_EQ(rmSpecFromRestartEntry(ctx_, bad, &e, table), 133);
  // The refusal leaves no half-made destination in the request.
  EXPECT_EQ(bad->destSpec, nullptr);
  ctSrvDestroy(table);
  // The fake server is a local of this test, so its verbs are taken out before it goes out of
  // scope.
  fsVerbsInstall(nullptr);
}

// The working directory at the end of an area is optional. These 11 bytes are options 0, 4, 0, the
// source "ab" with length 3, a destination of length 0 that has no NUL either, and ifNewer 1. The
// area may stop there, and the field of the zeroed entry stays empty.
TEST_F(NoQueryRestore, AnAreaEndingAfterTheIfNewerByteKeepsTheWorkingDirectory) {
  const Bytes area = cat({{0, 4, 0}, {0, 3}, bytesOf("ab"), {0}, {0, 0}, {1}});
  rListEntry e{};
  ASSERT_EQ(rmParseRestartArea(&e, area.data(), (uint16_t)area.size()), 0);
  EXPECT_STREQ(e.workingDirectory, "");
  EXPECT_EQ(e.ifNewer, 1);
  EXPECT_STREQ(e.destOperand, "");
}

TEST_F(NoQueryRestore, DamagedAreasAreRefused) {
  // In each non-empty case the first three bytes are the options and the trouble starts at a
  // length. The third case claims 9 bytes where 2 are left. In the last one the length is 0x0402 =
  // 1026 and 1026 bytes do follow, so the end of the area is not what refuses it; the size of the
  // entry's field is.
  const Bytes cases[] = {
      {},                                     // empty
      {0, 0, 0, 0},                           // no room for the length
      {0, 0, 0, 0, 9, 'a', 'b'},              // a source longer than the area
      {0, 0, 0, 0, 3, 'a', 0, 'b'},           // a NUL inside the text
      cat({{0, 0, 0, 0, 2, 'a', 0}, {0, 1}}), // a destination past the end
      cat({{0, 0, 0, 0, 2, 'a', 0, 0, 0}}),   // no ifNewer byte
      cat({{0, 0, 0, 0, 2, 'a', 0, 0, 0, 1, 0, 7, 'w'}}),  // a working directory past the end
      cat({{0, 0, 0, 0x04, 0x02}, Bytes(1026, 'a')}),      // longer than the field
  };
  for (const Bytes& a : cases) {
    rListEntry e{};
    EXPECT_EQ(rmParseRestartArea(&e, a.data(), (uint16_t)a.size()), 131) << a.size();
    // A refused area leaves the entry marked not valid, which is what keeps it from being used as
    // a request.
    EXPECT_EQ(e.valid, 0);
    // An entry that is not valid gives 133 even though no file-space table is passed.
    EXPECT_EQ(rmSpecFromRestartEntry(ctx_, request(RM_KIND_RESTORE, "C:", "", ""), &e, nullptr), 133);
  }
}

TEST_F(NoQueryRestore, TheOptionRecord) {
  rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\*");
  r->msgMode = 2;
  r->replace = 3;
  r->pitDateSet = 1;
  // 0x07 and 0xD1 are the high and low byte of 2001. They are expected unchanged as bytes 7 and 8
  // of the record, followed by the month 2 and zeros up to byte 13.
  r->pitDate.year[0] = 0x07, r->pitDate.year[1] = 0xD1, r->pitDate.mon = 2;
  ctx_->queryType = 255;
  // The two limits have four different bytes each so that their order shows: they must stand high
  // byte first, at bytes 20 to 23 and 24 to 27.
  ob_->maxTxnByteLimit = 0x01020304;
  ob_->comfirmFileSize = 0x0A0B0C0D;
  unsigned char rec[NQR_OPTION_RECORD_SIZE];
  nqrBuildOptions(ctx_, r, rec);
  // The first seven bytes are left zero for the verb builder. Then come the seven date bytes, six
  // single option bytes at 14 to 19, and the two four-byte limits, 28 in all.
  Bytes want = cat({Bytes(7, 0), {0x07, 0xD1, 2, 0, 0, 0, 0}, {5, 2, 2, 1, 0, 0}, {1, 2, 3, 4}, {0x0A, 0x0B, 0x0C, 0x0D}});
  EXPECT_EQ(Bytes(rec, rec + sizeof rec), want);
  // filesOnly and replace are changed together, and the record is built again in the same buffer.
  // Bytes 16 and 17, which were 2 and 1, must be overwritten with 0 and not left from the first
  // call.
  r->filesOnly = 1;
  r->replace = 2;
  nqrBuildOptions(ctx_, r, rec);
  EXPECT_EQ(rec[16], 0);
  EXPECT_EQ(rec[17], 0);
}

// The flag restarting is the state that carries the skip from object to object: it stays 1 while
// objects lie before the last one begun and is cleared by the first that does not, after which the
// stream is restored normally.
TEST_F(NoQueryRestore, TheRestartSkipsObjectsBeforeTheLastOneBegun) {
  nqrRestartState st{};
  st.restarting = 1;
  strcpy(st.lastName, "\\a\\f2");
  EXPECT_EQ(nqrRestartSkip(&st, "\\a\\f1"), 1);
  EXPECT_EQ(st.restarting, 1);
  EXPECT_EQ(nqrRestartSkip(&st, "\\a\\f2"), 0) << "the interrupted object is written again";
  EXPECT_EQ(st.restarting, 0);
  // With no name kept, no object had been begun before the break. There is nothing to skip, so the
  // first object is taken and the restart mode ends with it.
  nqrRestartState none{};
  none.restarting = 1;
  EXPECT_EQ(nqrRestartSkip(&none, "\\a\\f1"), 0);
  EXPECT_EQ(none.restarting, 0);
}

// nqrObjectError decides whether a failure stays with one object or ends the stream. The codes in
// the loop let it go on, 131 ends it, and for -1066 the user's answer to the failure message can
// end it.
TEST_F(NoQueryRestore, TheObjectErrorTable) {
  for (int rc : {104, 110, 116, 119, 122, 128, 130, 137, 150, 164, 167, 172, 274, 935, -250, 144, 159, -1065})
    EXPECT_EQ(nqrObjectError(ctx_, nullptr, rc, 0), 0) << rc;
  EXPECT_EQ(nqrObjectError(ctx_, nullptr, 131, 0), 131);
  EXPECT_EQ(nqrObjectError(ctx_, nullptr, -1066, 0), 0);
  // The same code -1066 gave 0 just above without this scripted answer. An abort given in reply to
  // the message is handed back as the result, which ends the stream.
  answers_[cgMsgFailed] = {RC_ABORT_BY_USER};
  EXPECT_EQ(nqrObjectError(ctx_, nullptr, -1066, 0), RC_ABORT_BY_USER);
}

// Fixture for whole streams: a test scripts the server's verbs with answer(), runs the restore and
// then looks at files, messages and the verbs sent back.
class NoQueryStream : public RestoreTest {
 protected:
  // Restores C:\a\* with its subdirectories to \x. With this preservePath the source directory is
  // kept below the destination, so the object \a\f1 is expected at C:\x\a\f1.
  rmRestoreSpec* wholeTree() {
    rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\*", "\\x", "");
    r->subdirs = 1;
    r->hasWildcard = 1;
    r->preservePath = 2;
    r->noQueryChosen = 1;
    return r;
  }
  // A complete object as the server streams it: the insert with a size that matches the data, one
  // data verb, and an end without error. Tests that need a broken or skipped object put the verbs
  // together themselves.
  Bytes file(const std::string& hl, const std::string& ll, const std::string& bytes) {
    return cat({insNorm(hl, ll, 1, srvRecord(bytes.size(), FIO_OBJTYPE_FILE)), data(bytes), endObj(0, 0)});
  }
};

TEST_F(NoQueryStream, EveryObjectIsWrittenUnderTheDestination) {
  rmRestoreSpec* r = wholeTree();
  // The transaction ends before the stream does. The client has to answer the EndTxn and go on
  // reading until the end of the restore itself.
  answer(cat({file("\\a", "\\f1", "one"), file("\\a\\s", "\\f2", "two"), endTxn(1, 0), endNqr(0)}));
  ASSERT_EQ(nqrNoQryRestore(ctx_, r), 0);
  EXPECT_EQ(readHost("C:\\x\\a\\f1"), "one");
  EXPECT_EQ(readHost("C:\\x\\a\\s\\f2"), "two");
  EXPECT_EQ(count(cgMsgRestored), 2);
  EXPECT_EQ(count(cgMsgWaitForFiles), 1);
  EXPECT_EQ(count(cgMsgFinished), 1);
  // NoQueryRestore first, the EndTxn acknowledged.
  auto v = sentVerbs();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v[0].first, (uint32_t)VB_NoQueryRestore);
  EXPECT_EQ(sentCount(VB_EndTxnResp), 1);
}

TEST_F(NoQueryStream, AHostileNameFailsItsObjectAndTheStreamGoesOn) {
  rmRestoreSpec* r = wholeTree();
  // Three forms of a bad name: climbing in the directory part, a colon in the last part, and
  // climbing written with forward slashes. Under C:\x the first would resolve as C:\x\a\..\..\w,
  // which is C:\w. The data of a refused object still has to be read off the stream before the
  // good one can follow.
  answer(cat({file("\\a\\..\\..\\w", "\\evil", "bad"), file("\\a", "\\c:x", "bad"), file("\\a/../..", "\\w", "bad"),
              file("\\a", "\\ok", "fine"), endNqr(0)}));
  ASSERT_EQ(nqrNoQryRestore(ctx_, r), 0);
  EXPECT_EQ(fake_.written, (std::vector<std::string>{"C:\\x\\a\\ok"}));
  EXPECT_EQ(count(cgMsgFailed), 3);
  EXPECT_FALSE(std::filesystem::exists(fake_.linuxPath("C:\\w")));
}

// A data verb the data path could not take (a header of another version
// on the first one, a failed write on a later one) gives up its object:
// nothing of it is kept or reported restored, and the next object follows.
TEST_F(NoQueryStream, AnObjectWhoseDataFailsIsGivenUpWhole) {
  struct Case {
    const char* what;
    int verb;  // of the object's two data verbs
    int code;
  };
  const Case cases[] = {{"a header of another version", 1, 150}, {"a failed write", 2, 164}, {"a write refused", 2, 106}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    msgs_.clear();
    fake_.written.clear();
    fake_.dropped.clear();
    // The fake counts data verbs to find the one to fail, so the count starts again for each case;
    // otherwise verb 1 or 2 would already lie behind it.
    fake_.dataVerbs = 0;
    fake_.failVerb = c.verb;
    fake_.failCode = c.code;
    // A new name per case, \f0 to \f2, so that the check for a missing file cannot be confused by
    // an earlier case.
    const std::string ll = "\\f" + std::to_string(n++);
    rmRestoreSpec* r = wholeTree();
    answer(cat({insNorm("\\a", ll, 1, srvRecord(4, FIO_OBJTYPE_FILE)), data("ab"), data("cd", false), endObj(0, 0),
                file("\\a", "\\next", "two"), endNqr(0)}));
    ASSERT_EQ(nqrNoQryRestore(ctx_, r), 0);
    EXPECT_EQ(fake_.written, (std::vector<std::string>{"C:\\x\\a\\next"}));
    EXPECT_EQ(count(cgMsgRestored), 1);
    // On the first data verb the destination has not been opened, so there is nothing to drop. On
    // the second, "ab" has already been written and the partial file must be removed.
    if (c.verb == 2) EXPECT_EQ(fake_.dropped, (std::vector<std::string>{"C:\\x\\a" + ll}));
    else EXPECT_TRUE(fake_.dropped.empty());
    EXPECT_FALSE(std::filesystem::exists(fake_.linuxPath("C:\\x\\a" + ll)));
    EXPECT_EQ(readHost("C:\\x\\a\\next"), "two");
  }
}

// With the data path of this build: the second component of a subfile pair
// follows what became of the first (kept out by the user, or by IFNEWER),
// also when another object came between them; nothing is asked twice.
TEST_F(NoQueryStream, TheSecondComponentOfAPairFollowsWhatBecameOfTheFirst) {
  if (!rpDefaultDataPath()) GTEST_SKIP() << "this build has no data path of its own";
  // From here the build's own data path writes, so the results are read from the disk and not from
  // the lists the fake keeps.
  rpInstallDataPath(nullptr);
  fake_.put("C:\\x\\a\\f1", "old");
  // Builds one half of a pair. Both halves carry the same name \a\f1; what ties them together is
  // the pair number, and the object type, 9 then 10, tells them apart.
  auto component = [&](uint8_t objType, uint32_t pair) {
    // The verb structure holds pointers into this buffer, so it must live until build() has copied
    // the bytes into the verb.
    const Bytes attr = srvRecord(4, FIO_OBJTYPE_FILE);
    vbBackInsNorm in{};
    in.ins.fsID = 1;
    in.ins.objType = objType;
    in.ins.name.hl = vbText{"\\a", 2};
    in.ins.name.ll = vbText{"\\f1", 3};
    in.ins.name.delimiter = '\\';
    in.ins.owner = vbText{"", 0};
    in.ins.attr = vbText{(const char*)attr.data(), (uint32_t)attr.size()};
    in.pairLow = pair;
    return build([&](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildBackInsNorm(b, n, 0, &in, true, l); });
  };
  const struct {
    const char* what;
    int ifNewer;
    int questions;  // existing-file questions (108)
  } cases[] = {{"kept by the user", 0, 1}, {"kept by IFNEWER", 1, 0}};
  uint32_t pair = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    msgs_.clear();
    rmRestoreSpec* r = wholeTree();
    r->ifNewer = c.ifNewer;
    // The answer is scripted for both cases, but in the IFNEWER case the decision falls without a
    // question, as the expected count 0 shows.
    answers_[cgMsgFileExists] = {RST_SKIP_THIS};
    // Between the halves stands a directory that has nothing to do with the pair. What was decided
    // about the first half must outlast it.
    answer(cat({component(9, pair), data("dlta"), endObj(0, 0),
                insNorm("\\a", "\\d", 2, srvRecord(0, FIO_OBJTYPE_DIR)), endObj(0, OBJDATA_NO_DATA),
                component(10, pair), data("base"), endObj(0, 0), endNqr(0)}));
    // The next case uses a new pair number, 8 after 7, so a decision remembered for the earlier
    // pair cannot settle it.
    ++pair;
    ASSERT_EQ(nqrNoQryRestore(ctx_, r), 0);
    int questions = 0;
    for (const Msg& m : msgs_) questions += m.type == cgMsgFileExists && m.rc == RC_FIO_FILE_EXISTS;
    EXPECT_EQ(questions, c.questions);
    // The second half arrives without its first having been kept. That is the result of a decision
    // and must not be reported as a missing component.
    EXPECT_EQ(count(cgMsgMissingComponent), 0);
    EXPECT_EQ(readHost("C:\\x\\a\\f1"), "old");
    EXPECT_TRUE(std::filesystem::is_directory(fake_.linuxPath("C:\\x\\a\\d")));
    // The directory for temporary files may be absent or empty, but no component may be left in it
    // after the restore.
    const std::string temp = fake_.linuxPath("C:\\~qvttemp");
    EXPECT_TRUE(!std::filesystem::exists(temp) || std::filesystem::is_empty(temp));
  }
}

// An object whose file cannot be closed is not left behind nor counted
// restored; the stream goes on.
TEST_F(NoQueryStream, AFileThatCannotBeClosedIsNotLeftBehind) {
  rmRestoreSpec* r = wholeTree();
  // The data itself is taken without error and the failure comes at the close, when the file is
  // already complete on disk. It still has to be dropped, and the restore as a whole still returns
  // 0.
  fake_.closeFail = 164;
  answer(cat({file("\\a", "\\f1", "one"), endNqr(0)}));
  EXPECT_EQ(nqrNoQryRestore(ctx_, r), 0);
  EXPECT_EQ(fake_.dropped, (std::vector<std::string>{"C:\\x\\a\\f1"}));
  EXPECT_FALSE(std::filesystem::exists(fake_.linuxPath("C:\\x\\a\\f1")));
  EXPECT_EQ(count(cgMsgRestored), 0);
}

// With the data path of this build: a pair whose final file cannot be
// written (read-only, and the user leaves it) brings its second component
// no further, and nothing is asked about twice.
TEST_F(NoQueryStream, APairWhoseFinalFileCannotBeWrittenIsLeftWhole) {
  if (!rpDefaultDataPath()) GTEST_SKIP() << "this build has no data path of its own";
  rpInstallDataPath(nullptr);
  fake_.put("C:\\x\\a\\f1", "old");
  ASSERT_TRUE(SetFileAttributesA("C:\\x\\a\\f1", FILE_ATTRIBUTE_READONLY));
  auto component = [&](uint8_t objType) {
    const Bytes attr = srvRecord(4, FIO_OBJTYPE_FILE);
    vbBackInsNorm in{};
    in.ins.fsID = 1;
    in.ins.objType = objType;
    in.ins.name.hl = vbText{"\\a", 2};
    in.ins.name.ll = vbText{"\\f1", 3};
    in.ins.name.delimiter = '\\';
    in.ins.owner = vbText{"", 0};
    in.ins.attr = vbText{(const char*)attr.data(), (uint32_t)attr.size()};
    in.pairLow = 11;
    return build([&](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildBackInsNorm(b, n, 0, &in, true, l); });
  };
  rmRestoreSpec* r = wholeTree();
  // Two different questions are scripted: the user agrees to replace the existing file, then gives
  // it up when it proves to be read-only. The second question must come once for the pair and not
  // once per component.
  answers_[cgMsgFileExists] = {RST_REPLACE_THIS};
  answers_[cgMsgAccessDenied] = {RST_SKIP};
  answer(cat({component(9), data("dlta"), endObj(0, 0), component(10), data("base"), endObj(0, 0), endNqr(0)}));
  ASSERT_EQ(nqrNoQryRestore(ctx_, r), 0);
  EXPECT_EQ(count(cgMsgAccessDenied), 1);
  EXPECT_EQ(count(cgMsgMissingComponent), 0);
  EXPECT_EQ(count(cgMsgRestored), 0);
  // Takes the read-only mark off again so that it does not outlast the test.
  SetFileAttributesA("C:\\x\\a\\f1", FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(readHost("C:\\x\\a\\f1"), "old");
  const std::string temp = fake_.linuxPath("C:\\~qvttemp");
  EXPECT_TRUE(!std::filesystem::exists(temp) || std::filesystem::is_empty(temp));
}

// f1 and f2 exist and f3 does not. The answer given for f1 settles f2 without a second question,
// while f3 is still written because there is nothing to replace.
TEST_F(NoQueryStream, SkipAllHoldsForTheRestOfTheRequest) {
  fake_.put("C:\\x\\a\\f1", "old");
  fake_.put("C:\\x\\a\\f2", "old");
  fake_.askAnswer = 905;
  rmRestoreSpec* r = wholeTree();
  answer(cat({file("\\a", "\\f1", "new"), file("\\a", "\\f2", "new"), file("\\a", "\\f3", "new"), endNqr(0)}));
  ASSERT_EQ(nqrNoQryRestore(ctx_, r), 0);
  EXPECT_EQ(fake_.asks, 1);
  EXPECT_EQ(readHost("C:\\x\\a\\f2"), "old");
  EXPECT_EQ(readHost("C:\\x\\a\\f3"), "new");
}

TEST_F(NoQueryStream, AnUnknownVerbEndsTheRestoreWith131) {
  rmRestoreSpec* r = wholeTree();
  // The unknown verb is a bare four-byte one between a complete object and the end of the stream.
  // It fixes the result at 131, but f1 was finished before it and stays.
  answer(cat({file("\\a", "\\f1", "one"), Bytes{0, 4, 77, 0xA5}, endNqr(0)}));
  EXPECT_EQ(nqrNoQryRestore(ctx_, r), 131);
  EXPECT_EQ(readHost("C:\\x\\a\\f1"), "one");
  EXPECT_TRUE(sc_.input.empty()) << "the rest of the stream was read to its end";
}

TEST_F(NoQueryStream, DataSkippedByTheServerIsReportedAndNotKept) {
  rmRestoreSpec* r = wholeTree();
  // The declared three bytes do arrive, so the length cannot tell that the object is bad. The
  // skipped mark in its end verb must cause the written file to be dropped.
  answer(cat({insNorm("\\a", "\\f1", 1, srvRecord(3, FIO_OBJTYPE_FILE)), data("par"), endObj(0, OBJDATA_SKIPPED),
              file("\\a", "\\f2", "two"), endNqr(0)}));
  ASSERT_EQ(nqrNoQryRestore(ctx_, r), 0);
  EXPECT_EQ(fake_.dropped, (std::vector<std::string>{"C:\\x\\a\\f1"}));
  EXPECT_EQ(count(cgMsgDataSkipped), 1);
  EXPECT_EQ(readHost("C:\\x\\a\\f2"), "two");
}

// No data verb comes for such an object, so the usual opening of the file with the first data does
// not take place. The file must be created by the separate path that the fake records in zero.
TEST_F(NoQueryStream, AZeroLengthObjectIsCreatedEmpty) {
  rmRestoreSpec* r = wholeTree();
  answer(cat({insNorm("\\a", "\\empty", 1, srvRecord(0, FIO_OBJTYPE_FILE)), endObj(0, OBJDATA_NO_DATA), endNqr(0)}));
  ASSERT_EQ(nqrNoQryRestore(ctx_, r), 0);
  EXPECT_EQ(fake_.zero, (std::vector<std::string>{"C:\\x\\a\\empty"}));
  EXPECT_EQ(count(cgMsgRestored), 1);
}

TEST_F(NoQueryStream, AServerThatCannotRestartLetsTheUserStartOver) {
  rmRestoreSpec* r = wholeTree();
  r->restarted = 1;
  // The two calls script two separate replies: the first request is refused with 37, and the
  // second, sent after the user's choice to try again, gets the object.
  answer(endNqr(37));
  answer(cat({file("\\a", "\\f1", "one"), endNqr(0)}));
  answers_[cgMsgRestartNotPossible] = {RST_TRY_AGAIN};
  ASSERT_EQ(nqrNoQryRestore(ctx_, r), 0);
  EXPECT_EQ(count(cgMsgRestartNotPossible), 1);
  EXPECT_EQ(readHost("C:\\x\\a\\f1"), "one");
  EXPECT_EQ(sentCount(VB_NoQueryRestore), 2);
}

TEST_F(NoQueryStream, AMediaMountAnsweredWithSkipVolumeSkipsTheSameVolumesAfterwards) {
  rmRestoreSpec* r = wholeTree();
  ob_->tapePrompt = 1;
  ob_->msgMode = 4;
  ctx_->mediaWaitMode = RST_WAIT_ASK;
  vbMediaMount m{vbText{"VOL1", 4}, vbText{"VOL2", 4}, 0, 1};
  Bytes mount = build([&](unsigned char* b, uint32_t room, uint32_t* l) { return vbBuildMediaMount(b, room, 0, &m, l); });
  // Both objects ask for the same pair of volumes. The answer to the first mount is kept with the
  // volume names, so the second mount is answered with a skip too, without a question.
  answer(cat({insNorm("\\a", "\\f1", 1, srvRecord(3, FIO_OBJTYPE_FILE)), mount, endObj(0, OBJDATA_SKIPPED),
              insNorm("\\a", "\\f2", 1, srvRecord(3, FIO_OBJTYPE_FILE)), mount, endObj(0, OBJDATA_SKIPPED), endNqr(0)}));
  answers_[cgMsgWait] = {RST_SKIP_VOLUME};
  ASSERT_EQ(nqrNoQryRestore(ctx_, r), 0);
  EXPECT_EQ(count(cgMsgWait), 1) << "the second mount of the same volumes is not asked";
  int resp = 0;
  for (auto& v : sentVerbs())
    if (v.first == VB_MediaMountResp) {
      resp++;
      EXPECT_EQ(v.second.back(), 3) << "skip";
    }
  EXPECT_EQ(resp, 2);
}

// One MediaMount inside an object, by the context's wait mode and the
// user's answer: the MediaMountResp sent (only while mounts are answered),
// the messages, the mode kept for the next mount and the result.
TEST_F(NoQueryStream, TheMediaMountAnswers) {
  const int kNone = -1;
  // How the rows differ: skipping an object still asks at the next mount, skipping mounts does
  // not, and waiting without asking gives code 4 with no further question. The answer 140 sends
  // nothing and leaves the mode alone, while 101 is answered with code 2 and becomes the result of
  // the restore. Without prompting there is a wait message but no question and no reply.
  const struct {
    int prompting;  // TAPEPROMPT with verbose messages: mounts are answered
    int mode, answer;
    int resp;       // the MediaMountResp code, kNone: none sent
    int asked, waitMsgs, skipped;
    int newMode, result;
  } cases[] = {
      {1, RST_WAIT_ASK, RST_WAIT_ASK, 1, 1, 1, 0, RST_WAIT_ASK, 0},
      {1, RST_WAIT_ASK, RST_WAIT_NOASK, 4, 1, 1, 0, RST_WAIT_NOASK, 0},
      {1, RST_WAIT_ASK, RST_SKIP_OBJECT, 3, 1, 0, 1, RST_SKIP_OBJECT, 0},
      {1, RST_SKIP_OBJECT, RST_SKIP_MOUNT, 3, 1, 0, 1, RST_SKIP_MOUNT, 0},
      {1, RST_WAIT_NOASK, 0, 4, 0, 1, 0, RST_WAIT_NOASK, 0},
      {1, RST_SKIP_MOUNT, 0, 3, 0, 0, 1, RST_SKIP_MOUNT, 0},
      {1, RST_WAIT_ASK, 140, kNone, 1, 0, 0, RST_WAIT_ASK, 0},
      {1, RST_WAIT_ASK, 101, 2, 1, 0, 0, 101, 101},
      {0, RST_WAIT_ASK, 0, kNone, 0, 1, 0, RST_WAIT_ASK, 0},
  };
  vbMediaMount m{vbText{"VOL1", 4}, vbText{"VOL2", 4}, 0, 1};
  const Bytes mount =
      build([&](unsigned char* b, uint32_t room, uint32_t* l) { return vbBuildMediaMount(b, room, 0, &m, l); });
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.mode) + "/" + std::to_string(c.answer);
    // What was sent, what was still unread and the messages are cleared, so that a row is judged
    // by its own traffic even when the row before it ended the restore early.
    sc_.written.clear();
    sc_.input.clear();
    msgs_.clear();
    rmRestoreSpec* r = wholeTree();
    ob_->tapePrompt = c.prompting;
    // The message mode is the same in all rows, so the prompting column alone decides whether
    // mounts are answered.
    ob_->msgMode = 4;
    ctx_->mediaWaitMode = c.mode;
    answers_[cgMsgWait] = {c.answer};
    answer(cat({insNorm("\\a", "\\f1", 1, srvRecord(3, FIO_OBJTYPE_FILE)), mount, endObj(0, OBJDATA_SKIPPED),
                endNqr(0)}));
    EXPECT_EQ(nqrNoQryRestore(ctx_, r), c.result) << what;
    std::vector<int> resps;
    for (auto& v : sentVerbs())
      if (v.first == VB_MediaMountResp) resps.push_back(v.second.back());
    EXPECT_EQ(resps, c.resp == kNone ? std::vector<int>{} : std::vector<int>{c.resp}) << what;
    EXPECT_EQ(count(cgMsgWait), c.asked) << what;
    EXPECT_EQ(count(cgMsgWaitMsg), c.waitMsgs) << what;
    int failed159 = 0;
    for (const Msg& msg : msgs_) failed159 += msg.type == cgMsgFailed && msg.rc == 159;
    EXPECT_EQ(failed159, c.skipped) << what;
    EXPECT_EQ(ctx_->mediaWaitMode, c.newMode) << what;
    if (c.answer == RST_WAIT_NOASK) {
      EXPECT_EQ(s_->sessGetULong(s_, SA_NOQUERYRESTORE), 0u) << "no more mount answers after wait-without-asking";
    }
  }
}

// A mount asked for inside an object and answered with a skip leaves the
// object: its end is not counted a restore.
TEST_F(NoQueryStream, AnObjectWhoseMountIsSkippedIsNotCountedRestored) {
  rmRestoreSpec* r = wholeTree();
  ob_->tapePrompt = 1;
  ob_->msgMode = 4;
  ctx_->mediaWaitMode = RST_WAIT_ASK;
  answers_[cgMsgWait] = {RST_SKIP_MOUNT};
  vbMediaMount m{vbText{"VOL1", 4}, vbText{"VOL2", 4}, 0, 1};
  const Bytes mount =
      build([&](unsigned char* b, uint32_t room, uint32_t* l) { return vbBuildMediaMount(b, room, 0, &m, l); });
  // Unlike the streams above, the server ends the skipped object here without the skipped mark.
  // The client must itself remember that it gave the object up, or it would count two restores.
  answer(cat({insNorm("\\a", "\\f1", 1, srvRecord(3, FIO_OBJTYPE_FILE)), mount, endObj(0, 0),
              file("\\a", "\\f2", "two"), endNqr(0)}));
  ASSERT_EQ(nqrNoQryRestore(ctx_, r), 0);
  EXPECT_EQ(count(cgMsgRestored), 1);
  EXPECT_EQ(fake_.written, (std::vector<std::string>{"C:\\x\\a\\f2"}));
  int failed159 = 0;
  for (const Msg& msg : msgs_) failed159 += msg.type == cgMsgFailed && msg.rc == 159;
  EXPECT_EQ(failed159, 1);
}

TEST_F(NoQueryStream, ABrokenStreamIsReadToItsEndAndLeavesNoPartialFile) {
  rmRestoreSpec* r = wholeTree();
  // The script stops inside f2: two of its three bytes have come, and neither its end nor the end
  // of the stream follows. f1 was complete and is kept, f2 must be dropped.
  answer(cat({file("\\a", "\\f1", "one"), insNorm("\\a", "\\f2", 1, srvRecord(3, FIO_OBJTYPE_FILE)), data("tw")}));
  // The value the scripted connection returns once its input has run out, which stands for the
  // broken session.
  sc_.shortReadResult = -50;
  const int rc = nqrNoQryRestore(ctx_, r);
  EXPECT_EQ(rc, 500) << "no restart is configured";
  EXPECT_EQ(readHost("C:\\x\\a\\f1"), "one");
  EXPECT_EQ(fake_.dropped, (std::vector<std::string>{"C:\\x\\a\\f2"}));
}

// ---- the backup-set and migrated inserts, the destination's file space,
// the class, the volume question ----

Bytes objIns(const std::string& fs, const std::string& hl, const std::string& ll, uint8_t type, const Bytes& attr,
             uint32_t mgmtClass = 0) {
  // Unlike the ordinary insert this one carries the file space as text, so the destination can
  // depend on a name sent with each object. The structure points into the caller's strings, which
  // is enough because the verb is built before the return.
  vbObjectInsNorm in{};
  in.version = 1;
  in.ins.ins.fsID = 1;
  in.ins.ins.objType = type;
  in.ins.ins.name = vbObjName{{hl.c_str(), (uint32_t)hl.size()}, {ll.c_str(), (uint32_t)ll.size()}, '\\'};
  in.ins.ins.owner = vbText{"", 0};
  in.ins.ins.attr = vbText{(const char*)attr.data(), (uint32_t)attr.size()};
  in.ins.ins.mgmtClass = mgmtClass;
  in.fsName = vbText{fs.c_str(), (uint32_t)fs.size()};
  return build([&](unsigned char* b, uint32_t r, uint32_t* l) { return vbBuildObjectInsNorm(b, r, 0, &in, l); });
}
// A migrated object comes with one path in a single text, without file space or class. Splitting
// the path is left to the receiving side.
Bytes migrIns(const std::string& path, const Bytes& attr) {
  vbMigrInsNorm m{1, {path.c_str(), (uint32_t)path.size()}, {(const char*)attr.data(), (uint32_t)attr.size()}, 0, 0};
  return build([&](unsigned char* b, uint32_t r, uint32_t* l) { return vbBuildMigrInsNorm(b, r, &m, l); });
}
Bytes fileRecord(size_t n) { return srvRecord(n, FIO_OBJTYPE_FILE); }

TEST_F(NoQueryStream, BackupSetInsertsAreRestoredAndAFileSpaceEntryIsPassedOver) {
  rmRestoreSpec* r = wholeTree();
  // Four objects, three outcomes: the file-space entry of type 8 is passed over without a message
  // though its data must still be read, the climbing file space is reported as failed, and the
  // last two are written.
  answer(cat({objIns("\\\\host\\c$", "\\a", "\\fs", 8, fileRecord(3)), data("xxx"), endObj(0, 0),
              objIns("C:\\..\\..", "\\a", "\\up", 1, fileRecord(3)), data("bad"), endObj(0, 0),
              objIns("\\\\host\\c$", "\\a", "\\f1", 1, fileRecord(3)), data("one"), endObj(0, 0),
              objIns("\\\\host\\c$", "\\a\\s", "\\f2", 1, fileRecord(3)), data("two"), endObj(0, 0), endNqr(0)}));
  ASSERT_EQ(nqrReceiveObjectSet(ctx_, r), 0);
  EXPECT_EQ(fake_.written, (std::vector<std::string>{"C:\\x\\a\\f1", "C:\\x\\a\\s\\f2"}));
  EXPECT_EQ(readHost("C:\\x\\a\\s\\f2"), "two");
  EXPECT_EQ(count(cgMsgRestored), 2);
  EXPECT_EQ(count(cgMsgFailed), 1) << "a file space that climbs out fails its object";
}

TEST_F(NoQueryStream, AMigratedObjectsPathIsSplitAtItsLastSlash) {
  rmRestoreSpec* r = wholeTree();
  // The path /a/s/f2 becomes directory \a\s and file \f2. "top" has no slash, so its directory
  // part is empty and it lands directly under the destination. The third path is split in the same
  // way and then refused for its climbing parts.
  answer(cat({migrIns("/a/s/f2", fileRecord(3)), data("two"), endObj(0, 0), migrIns("top", fileRecord(1)), data("t"),
              endObj(0, 0), migrIns("/a/../../w", fileRecord(1)), data("w"), endObj(0, 0), endNqr(0)}));
  ASSERT_EQ(nqrNoQryRestore(ctx_, r), 0);
  EXPECT_EQ(fake_.written, (std::vector<std::string>{"C:\\x\\a\\s\\f2", "C:\\x\\top"}));
  EXPECT_EQ(readHost("C:\\x\\a\\s\\f2"), "two");
  EXPECT_EQ(count(cgMsgFailed), 1) << "a path that climbs out fails its object";
}

// Without a destination an object goes to its file space's local name: a
// removable volume's label names the drive that holds it.
TEST_F(NoQueryStream, WithoutADestinationAVolumeLabelGoesToTheDriveThatHoldsIt) {
  const std::string e = host_ + "/removable-e";
  mkdir(e.c_str(), 0700);
  ASSERT_TRUE(hostMapDrive('E', e, DRIVE_REMOVABLE));
  hostSetVolume('E', "BACKUP1", nullptr, nullptr);
  // The table of local file systems is made once and may stem from an earlier test. It is reset
  // after the drive and its label are in place, so that the next look-up finds E:.
  nqrResetLocalFsTable();
  // The request names the volume; then an object of a backup set names it.
  rmRestoreSpec* r = request(RM_KIND_RESTORE, "BACKUP1", "\\a", "\\*");
  r->subdirs = 1;
  answer(cat({insNorm("\\a", "\\f1", 1, fileRecord(3)), data("one"), endObj(0, 0), endNqr(0)}));
  ASSERT_EQ(nqrNoQryRestore(ctx_, r), 0);
  // This request names C:, but with backup-set inserts the file space sent with the object
  // decides: BACKUP1 leads to E:\a\f2 and C: to C:\a\f3 within one stream.
  rmRestoreSpec* c = request(RM_KIND_RESTORE, "C:", "\\a", "\\*");
  answer(cat({objIns("BACKUP1", "\\a", "\\f2", 1, fileRecord(3)), data("two"), endObj(0, 0),
              objIns("C:", "\\a", "\\f3", 1, fileRecord(5)), data("three"), endObj(0, 0), endNqr(0)}));
  ASSERT_EQ(nqrReceiveObjectSet(ctx_, c), 0);
  EXPECT_EQ(fake_.written, (std::vector<std::string>{"E:\\a\\f1", "E:\\a\\f2", "C:\\a\\f3"}));
  EXPECT_EQ(readHost("E:\\a\\f2"), "two");
  // Leaves no table that still lists the extra drive to the tests that follow.
  nqrResetLocalFsTable();
}

using PsBytes = std::vector<uint8_t>;
// One item of a policy set: a two-byte length, high byte first, that includes the four header
// bytes, then a two-byte code and the data. The text "WEEKLY" gives length 10 and a number gives
// 8.
PsBytes item(uint16_t code, const PsBytes& data) {
  PsBytes b{(uint8_t)((data.size() + 4) >> 8), (uint8_t)(data.size() + 4), (uint8_t)(code >> 8), (uint8_t)code};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
PsBytes txt(uint16_t code, const std::string& s) { return item(code, PsBytes(s.begin(), s.end())); }
PsBytes u32(uint16_t code, uint32_t v) {
  return item(code, {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v});
}
// A class is an item that contains items. For "WEEKLY" the inner ones take 10 and 8 bytes, so the
// outer length is 22.
PsBytes mclass(const std::string& name, uint32_t id) {
  return item(PSI_CLASS, cat({txt(PSI_CLASS_NAME, name), u32(PSI_CLASS_ID, id)}));
}

// The inserts carry class ids of the server, while the messages report handles of the session's
// policy set. Ids 20 and 10 must come out as the handles of ALWAYS and WEEKLY, from an ordinary
// and a backup-set insert alike.
TEST_F(NoQueryStream, TheInsertsClassIsLookedUpInTheNodesPolicySet) {
  psqObj* psq = new_PsqObj(ob_);
  ASSERT_NE(psq, nullptr);
  const PsBytes set = cat({txt(PSI_DOMAIN_NAME, "STANDARD"), txt(PSI_SET_NAME, "ACTIVE"),
                           item(PSI_ACTIVATION, {0x07, 0xD1, 3, 4, 10, 20, 30}), txt(PSI_DEFAULT_NAME, "WEEKLY"),
                           u32(PSI_DEFAULT_ID, 10), u32(PSI_GRACE_ID, 99), mclass("WEEKLY", 10), mclass("ALWAYS", 20)});
  ASSERT_EQ(psqSetObjectFromVerbPsDataBuf(psq, SRV_CP_ASCII, set.data(), (uint32_t)set.size()), 0);
  s_->sessSetPolicySet(s_, psq);
  auto insWithClass = [](const std::string& ll, uint32_t cls) {
    vbBackInsNorm in{};
    in.ins.fsID = 1;
    in.ins.objType = 1;
    in.ins.name = vbObjName{{"\\a", 2}, {ll.c_str(), (uint32_t)ll.size()}, '\\'};
    in.ins.owner = vbText{"", 0};
    Bytes attr = fileRecord(1);
    in.ins.attr = vbText{(const char*)attr.data(), (uint32_t)attr.size()};
    in.ins.mgmtClass = cls;
    return build([&](unsigned char* b, uint32_t r, uint32_t* l) { return vbBuildBackInsNorm(b, r, 0, &in, true, l); });
  };
  rmRestoreSpec* r = wholeTree();
  answer(cat({insWithClass("\\f1", 20), data("1"), endObj(0, 0), objIns("C:", "\\a", "\\f2", 1, fileRecord(1), 10),
              data("2"), endObj(0, 0), migrIns("/a/f3", fileRecord(1)), data("3"), endObj(0, 0), endNqr(0)}));
  ASSERT_EQ(nqrNoQryRestore(ctx_, r), 0);
  std::vector<uint32_t> classes;
  for (const Msg& m : msgs_)
    if (m.type == cgMsgRestored) classes.push_back(m.mgmtClass);
  const uint32_t always = psqClassHandle(psqFindMC(psq, "ALWAYS", 0));
  const uint32_t weekly = psqClassHandle(psqFindMCById(psq, 10, 0));  // the default class
  // If a handle were 0 or the two were equal, the comparison below could pass without the look-up
  // working.
  ASSERT_NE(weekly, 0u);
  ASSERT_NE(always, 0u);
  ASSERT_NE(always, weekly);
  // A migrated object's class fields are fixed: none.
  EXPECT_EQ(classes, (std::vector<uint32_t>{always, weekly, 0}));
  // The session must let go of the policy set before it is deleted, or it would keep a pointer to
  // freed memory.
  s_->sessSetPolicySet(s_, nullptr);
  delete_PsqObj(psq);
}

TEST_F(NoQueryStream, TheBackupSetVolumeQuestionIsAnsweredWithTheChosenVolume) {
  const struct {
    uint8_t kind;      // of GetVolumeInfo
    int deviceClass;   // the user's choice
    uint8_t shown;     // the status record's volume type
    uint8_t sent;      // the answer's volume type
  } cases[] = {{1, 1, 1, 2}, {2, 5, 2, 6}, {3, 6, 3, 7}, {7, 0, 2, 1}, {2, 9, 2, 1}};
  int asked = 0;
  // Plays the user: it checks what the status record shows and writes the choice back into the
  // same record, from which the answer verb is then built. It takes the table rows in the order
  // the loop below sends them.
  onStatus_ = [&](int type, restStatusRecord* st) {
    if (type != cgMsgBackupSetGetVolume) return;
    const auto& c = cases[asked++];
    EXPECT_EQ(st->volumeType, c.shown) << (int)c.kind;
    EXPECT_EQ(st->volumeSeq, 4);
    st->deviceClass = c.deviceClass;
    strcpy(st->volumeName, "VOL2");
  };
  rmRestoreSpec* r = wholeTree();
  for (const auto& c : cases) {
    vbGetVolumeInfo q{1, c.kind, 4};
    sc_.written.clear();
    answer(cat({build([&](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildGetVolumeInfo(b, n, &q, l); }),
                file("\\a", "\\f1", "one"), endNqr(0)}));
    ASSERT_EQ(nqrReceiveObjectSet(ctx_, r), 0) << (int)c.kind;
    // 18 fixed bytes, 20 zero bytes and the 4 characters of the name make 42, the number that also
    // stands in the answer's own length field. The name goes without a NUL, and the volume
    // sequence 4 from the question is returned unchanged.
    Bytes want = cat({{0, 0, 8, 0xA5, 0, 1, 0, 1, 0, 0, 0, 42, 1, c.sent, 0, 0, 0, 4}, Bytes(20, 0),
                      Bytes{'V', 'O', 'L', '2'}});
    int answers = 0;
    for (auto& v : sentVerbs())
      if (v.first == VB_GetVolumeInfoResp) {
        answers++;
        EXPECT_EQ(v.second, want) << (int)c.kind;
      }
    EXPECT_EQ(answers, 1);
  }
  EXPECT_EQ(asked, 5);
  // A user who cancels ends the restore; the server still gets its answer.
  answers_[cgMsgBackupSetGetVolume] = {RC_ABORT_BY_USER};
  vbGetVolumeInfo q{1, 2, 4};
  sc_.written.clear();
  answer(cat({build([&](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildGetVolumeInfo(b, n, &q, l); }),
              file("\\a", "\\f1", "one"), endNqr(0)}));
  // The handler has used up its five rows and would index past the table at the next question. It
  // also refers to locals of this test, so it must be gone before they are.
  onStatus_ = nullptr;
  EXPECT_EQ(nqrReceiveObjectSet(ctx_, r), RC_ABORT_BY_USER);
  EXPECT_EQ(sentCount(VB_GetVolumeInfoResp), 1);
}

}  // namespace
