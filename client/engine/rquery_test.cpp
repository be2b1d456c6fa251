// The restore query and restore list over the scripted method.
#include "rquery.h"
#include <sys/stat.h>
#include <algorithm>
#include <cstring>
#include "rtest.h"
#include "verbs_backup.h"

namespace {

using namespace rtest;

// Adds nothing to RestoreTest. Most tests here build a request, prepare it, queue the server's
// answers with answer() and run rpQueryRestoreSpec, then look at ctx_->requestBuffer, msgs_ and
// the verbs sent. The answers have to be queued before the query runs, in the order in which its
// passes will read them.
class RestoreQuery : public RestoreTest {};

// The source is "\a\b\*" and the object "\a\b\c\f". Value 3 keeps what lies below the source
// directory ("\c"), 1 also keeps the source's last directory ("\b\c"), 2 keeps the whole server
// path, and 0 keeps none of it, so that the file lands directly in "\x".
TEST_F(RestoreQuery, PreservePathPlacesAServerObjectUnderTheDestination) {
  struct Case {
    uint32_t preservePath;
    const char* hl;
  } cases[] = {{3, "\\x\\c"}, {1, "\\x\\b\\c"}, {2, "\\x\\a\\b\\c"}, {0, "\\x"}};
  for (const Case& c : cases) {
    rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a\\b", "\\*", "\\x", "");
    r->subdirs = 1;
    r->preservePath = c.preservePath;
    rpDest d;
    ASSERT_EQ(rpDestNames(r, r->destSpec, "\\a\\b\\c", "\\f", &d), 0);
    // Joining the two names checks the full path only, not where it divides between hl and ll.
    EXPECT_EQ(std::string(d.hl) + d.ll, std::string(c.hl) + "\\f") << "PRESERVEPATH " << c.preservePath;
    EXPECT_STREQ(d.fs, "C:");
  }
}

// A low-level name in the destination replaces the server's: "\a\f" goes to "\x\g". With an empty
// one, as in the test above, the object keeps its own name.
TEST_F(RestoreQuery, ADestinationThatNamesTheFileKeepsItsName) {
  rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\f", "\\x", "\\g");
  rpDest d;
  ASSERT_EQ(rpDestNames(r, r->destSpec, "\\a", "\\f", &d), 0);
  EXPECT_STREQ(d.hl, "\\x");
  EXPECT_STREQ(d.ll, "\\g");
  EXPECT_EQ(r->singleObject, 1);
}

// Only a component that is exactly ".." is refused, so "\a..b" and "\..." pass. A ':' is refused
// wherever it stands, and so is a second delimiter straight after the leading one. The empty name
// and a lone delimiter are valid, since the volume root is named that way.
TEST_F(RestoreQuery, ServerNamesThatWouldLeaveTheirRootAreRefused) {
  struct Case {
    const char* name;
    int safe;
  } cases[] = {{"\\a\\b", 1},     {"", 1},          {"\\", 1},        {"\\a\\..\\b", 0}, {"\\..", 0},
               {"\\c:\\x", 0},    {"\\f:stream", 0}, {"\\\\srv\\s", 0}, {"\\a..b", 1},    {"\\...", 1},
               // '/' separates as '\' does.
               {"\\a/../../w", 0}, {"\\a/../b", 0}, {"/..", 0}, {"\\/srv\\s", 0}, {"\\a/b", 1}};
  // The delimiter passed is '\' in every case, so the rows with '/' show that it ends a component
  // even when it is not the file space's delimiter.
  for (const Case& c : cases) EXPECT_EQ(rpServerNameSafe(c.name, '\\'), c.safe) << c.name;
  rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a\\b", "\\*", "\\x", "");
  r->subdirs = 1;
  // With the whole server path kept, "\a\..\..\w" would become "\x\a\..\..\w", which resolves to
  // "\w", outside the destination "\x".
  r->preservePath = 2;
  rpDest d;
  EXPECT_EQ(rpDestNames(r, r->destSpec, "\\a\\..\\..\\w", "\\f", &d), RP_RC_BAD_NAME);
  // The low-level name is checked as well as the high-level one; here "\a" alone would pass.
  EXPECT_EQ(rpDestNames(r, r->destSpec, "\\a", "\\..", &d), RP_RC_BAD_NAME);
  EXPECT_EQ(rpDestNames(r, r->destSpec, "\\a/../../w", "\\f", &d), RP_RC_BAD_NAME);
  EXPECT_EQ(rpDestNames(r, r->destSpec, "\\a", "\\..\\/x", &d), RP_RC_BAD_NAME);
}

TEST_F(RestoreQuery, APreservedPartThatBeginsInsideANameCannotNameASibling) {
  rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\*", "\\x", "");
  r->subdirs = 1;
  r->preservePath = 3;
  rpDest d;
  // Below the source "\a" the server path "\ab\c" would add "b\c" to
  // "\x", naming "\xb": the part is cut to its next delimiter instead.
  ASSERT_EQ(rpDestNames(r, r->destSpec, "\\ab\\c", "\\f", &d), 0);
  EXPECT_STREQ(d.hl, "\\x\\c");
  // Below "\a" the path "\ab" leaves just "b". There is no later delimiter to cut to, so nothing
  // is kept and the object goes into "\x" itself.
  ASSERT_EQ(rpDestNames(r, r->destSpec, "\\ab", "\\f", &d), 0);
  EXPECT_STREQ(d.hl, "\\x");
  // A part that already begins with the delimiter is kept whole, and an empty part stays empty.
  EXPECT_EQ(rpPreservedPart("\\c", '\\'), "\\c");
  EXPECT_EQ(rpPreservedPart("", '\\'), "");
}

// A refused name costs only its own object: the query still returns 0, the other answer is listed,
// and the refusal is reported through a cgMsgFailed message carrying RP_RC_BAD_NAME.
TEST_F(RestoreQuery, AHostileAnswerFailsItsObjectAndTheOthersAreListed) {
  rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\*");
  // With files only, the query asks for no parent directories, so a single run of answers ending
  // in one EndTxn is the whole script.
  r->filesOnly = 1;
  ASSERT_EQ(rmPrepareRestoreSpec(ctx_, r), 0);
  Answer a;
  a.hl = "\\a", a.ll = "\\ok", a.id = 1;
  Answer b = a;
  b.hl = "\\a\\..\\..\\windows", b.ll = "\\evil", b.id = 2;
  answer(cat({backAnswer(a), backAnswer(b), endTxn(1, 0)}));
  ASSERT_EQ(rpQueryRestoreSpec(ctx_, r), 0);
  ASSERT_EQ(ctx_->listCount, 1u);
  EXPECT_STREQ(ctx_->requestBuffer[0]->ll, "\\ok");
  ASSERT_EQ(count(cgMsgFailed), 1);
  // Looking at the last message also requires that nothing is reported after the failure.
  EXPECT_EQ(msgs_.back().rc, RP_RC_BAD_NAME);
}

// Of 2500 answers the 1000th and the 2000th raise a message; the remaining 500 raise none, not
// even at the end. The count is also above twice RP_LIST_STEP (2 * 1024 = 2048), so the list is
// tried well past one step.
TEST_F(RestoreQuery, ProgressEveryThousandAnswers) {
  rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\*");
  r->filesOnly = 1;
  ASSERT_EQ(rmPrepareRestoreSpec(ctx_, r), 0);
  Bytes all;
  for (int i = 0; i < 2500; i++) {
    Answer a;
    a.hl = "\\a", a.ll = "\\f" + std::to_string(i), a.id = (uint64_t)i + 1;
    Bytes v = backAnswer(a);
    all.insert(all.end(), v.begin(), v.end());
  }
  answer(cat({all, endTxn(1, 0)}));
  ASSERT_EQ(rpQueryRestoreSpec(ctx_, r), 0);
  EXPECT_EQ(ctx_->listCount, 2500u);
  std::vector<uint64_t> counts;
  for (const Msg& m : msgs_)
    if (m.type == cgMsgFilesProcessed) counts.push_back(m.count);
  EXPECT_EQ(counts, (std::vector<uint64_t>{1000, 2000}));
}

// The single progress message comes at answer 1000, so 200 answers and the EndTxn are still unread
// when the user cancels. They must be read before the query returns, or the next exchange on the
// session would take them for its own answers.
TEST_F(RestoreQuery, CancelAtTheProgressMessageDrainsToTheEndOfTheAnswers) {
  rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\*");
  r->filesOnly = 1;
  ASSERT_EQ(rmPrepareRestoreSpec(ctx_, r), 0);
  Bytes all;
  for (int i = 0; i < 1200; i++) {
    Answer a;
    a.hl = "\\a", a.ll = "\\f" + std::to_string(i), a.id = (uint64_t)i + 1;
    Bytes v = backAnswer(a);
    all.insert(all.end(), v.begin(), v.end());
  }
  answer(cat({all, endTxn(1, 0)}));
  // The scripted reply to the progress message; the query has to hand this code back unchanged
  // after draining.
  answers_[cgMsgFilesProcessed] = {RC_ABORT_BY_USER};
  EXPECT_EQ(rpQueryRestoreSpec(ctx_, r), RC_ABORT_BY_USER);
  EXPECT_TRUE(sc_.input.empty()) << "the answers after the cancel were read up to EndTxn";
}

// Both server records are built from the attributes of the local "\same", so its date matches
// exactly and an equal date counts as not newer. The name "\older" describes the local file: its
// server copy is the newer one.
TEST_F(RestoreQuery, IfNewerSkipsAFileWhoseLocalCopyIsAsNew) {
  fake_.put("C:\\a\\same", "local");
  fake_.put("C:\\a\\older", "local");
  fileSpec* f = fmNewFileSpec("C:", "\\a", "\\same");
  fioAttrib local;
  ASSERT_EQ(fioGetAttrib(f, &local, 0), 0);
  fmDeleteFileSpec(f);
  rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\*");
  r->filesOnly = 1;
  r->ifNewer = 1;
  ASSERT_EQ(rmPrepareRestoreSpec(ctx_, r), 0);
  Answer same;
  same.hl = "\\a", same.ll = "\\same", same.id = 1;
  same.attr = srvRecord(5, FIO_OBJTYPE_FILE, local.dep);
  fioAttrib newer = local;
  // Raising the packed DOS date by one makes the record later than the local file whatever the
  // time of day.
  depSet16(&newer, DEP_DOS_DATE, (uint16_t)(depGet16(&local, DEP_DOS_DATE) + 1));
  Answer later = same;
  later.ll = "\\older", later.id = 2;
  later.attr = srvRecord(5, FIO_OBJTYPE_FILE, newer.dep);
  answer(cat({backAnswer(same), backAnswer(later), endTxn(1, 0)}));
  ASSERT_EQ(rpQueryRestoreSpec(ctx_, r), 0);
  ASSERT_EQ(ctx_->listCount, 1u) << "only the newer server copy is requested";
  EXPECT_STREQ(ctx_->requestBuffer[0]->ll, "\\older");
  ASSERT_EQ(count(cgMsgFileExists), 1);
  for (const Msg& m : msgs_)
    if (m.type == cgMsgFileExists) {
      EXPECT_EQ(m.ll, "\\same");
      // A file held back by IFNEWER is reported with the value of REPLACE NO, although this
      // request did not ask for that.
      EXPECT_EQ(m.replace, 3);
    }
}

// Which existing files the query keeps out of the list: IFNEWER an older or
// equal server copy, REPLACE NO (3) any existing file, also a newer copy.
TEST_F(RestoreQuery, IfNewerAndReplaceNoKeepExistingFilesOutOfTheList) {
  fake_.put("C:\\a\\f", "local");
  fileSpec* f = fmNewFileSpec("C:", "\\a", "\\f");
  fioAttrib local;
  ASSERT_EQ(fioGetAttrib(f, &local, 0), 0);
  fmDeleteFileSpec(f);
  fioAttrib newer = local;
  depSet16(&newer, DEP_DOS_DATE, (uint16_t)(depGet16(&local, DEP_DOS_DATE) + 1));
  // The fifth row sets both options: REPLACE NO wins, and even a newer server copy is held back.
  // The sixth sets neither, so an equally old copy is listed over the existing file. The last two
  // name a file that does not exist locally, which neither option holds back.
  const struct {
    int ifNewer;
    uint8_t replace;
    // False means the same date as the local file, not an older one.
    bool serverNewer;
    const char* ll;  // the answer's name: "\\f" exists, "\\g" does not
    bool listed;
    uint8_t shownReplace;  // in the file-exists message
  } cases[] = {
      {1, 2, false, "\\f", false, 3}, {1, 2, true, "\\f", true, 0},  {0, 3, false, "\\f", false, 3},
      {0, 3, true, "\\f", false, 3},  {1, 3, true, "\\f", false, 3}, {0, 2, false, "\\f", true, 0},
      {0, 3, false, "\\g", true, 0},  {1, 2, false, "\\g", true, 0},
  };
  for (const auto& c : cases) {
    // Messages pile up over the rows, and the counts below are per row.
    msgs_.clear();
    rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\*");
    r->filesOnly = 1;
    r->ifNewer = c.ifNewer;
    r->replace = c.replace;
    ASSERT_EQ(rmPrepareRestoreSpec(ctx_, r), 0);
    Answer a;
    a.hl = "\\a", a.ll = c.ll, a.id = 1;
    a.attr = srvRecord(5, FIO_OBJTYPE_FILE, c.serverNewer ? newer.dep : local.dep);
    answer(cat({backAnswer(a), endTxn(1, 0)}));
    const int qrc = rpQueryRestoreSpec(ctx_, r);
    // A row that lists nothing may end in 0 or 2, so listCount decides the outcome and not the
    // return code.
    ASSERT_TRUE(qrc == 0 || qrc == 2) << qrc;
    // Answers left over here would be read by the next row's query.
    EXPECT_TRUE(sc_.input.empty()) << "every answer was read";
    EXPECT_EQ(ctx_->listCount, c.listed ? 1u : 0u) << c.ifNewer << " " << (int)c.replace << " " << c.serverNewer;
    EXPECT_EQ(count(cgMsgFileExists), c.listed ? 0 : 1) << c.ifNewer << " " << (int)c.replace;
    for (const Msg& m : msgs_) {
      if (m.type == cgMsgFileExists) {
        EXPECT_EQ(m.replace, c.shownReplace) << c.ifNewer << " " << (int)c.replace;
      }
    }
    // Ends this row's restore, so that its entry is not counted in the next row.
    ASSERT_EQ(rpFinishRestoreSpec(ctx_), 0);
  }
}

// FROMDATE and TODATE keep backup versions inserted outside the range out.
TEST_F(RestoreQuery, TheDateRangeKeepsVersionsOutsideItOut) {
  // June 1 of 2020, 2021 and 2022, which become the insertion dates of "\f0", "\f1" and "\f2".
  DateTime d[3];
  for (int i = 0; i < 3; i++) {
    std::memset(&d[i], 0, sizeof d[i]);
    dateSetYear(&d[i], (uint16_t)(2020 + i));
    d[i].mon = 6;
    d[i].day = 1;
  }
  const struct {
    // Both ends are inclusive: from 1 to 1 still lists "\f1". A range whose start lies after its
    // end, as in the last row, lists nothing and is no error.
    int from, to;  // index into d, -1: not given
    std::vector<std::string> listed;
  } cases[] = {{-1, -1, {"\\f0", "\\f1", "\\f2"}},
               {1, -1, {"\\f1", "\\f2"}},
               {-1, 1, {"\\f0", "\\f1"}},
               {1, 1, {"\\f1"}},
               {2, 0, {}}};
  for (const auto& c : cases) {
    rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\*");
    r->filesOnly = 1;
    if (c.from >= 0) r->fromDateSet = 1, r->fromDate = d[c.from];
    if (c.to >= 0) r->toDateSet = 1, r->toDate = d[c.to];
    ASSERT_EQ(rmPrepareRestoreSpec(ctx_, r), 0);
    // The server script returns all three versions for every range, so it is the client that drops
    // those outside it.
    for (int i = 0; i < 3; i++) {
      Answer a;
      a.hl = "\\a", a.ll = "\\f" + std::to_string(i), a.id = (uint64_t)(i + 1);
      a.ins = d[i];
      answer(backAnswer(a));
    }
    answer(endTxn(1, 0));
    const int qrc = rpQueryRestoreSpec(ctx_, r);
    ASSERT_TRUE(qrc == 0 || qrc == 2) << qrc;
    EXPECT_TRUE(sc_.input.empty()) << "every answer was read";
    std::vector<std::string> got;
    for (uint32_t i = 0; i < ctx_->listCount; i++) got.push_back(ctx_->requestBuffer[i]->ll);
    // Sorted because the order of the list is not under test here.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.listed) << c.from << " " << c.to;
    ASSERT_EQ(rpFinishRestoreSpec(ctx_), 0);
  }
}

// VOLINFORMATION asks for the volume's root directory object too: an empty
// high-level name and the delimiter as low-level name, directories only; it
// is listed under the destination's root.
TEST_F(RestoreQuery, VolumeInformationAsksForTheVolumeRoot) {
  rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\*", "\\x", "");
  r->allInDir = 1;
  r->hasWildcard = 1;
  r->volInformation = 1;
  r->preservePath = 1;
  ASSERT_EQ(rmPrepareRestoreSpec(ctx_, r), 0);
  Answer f;
  f.hl = "\\a", f.ll = "\\f", f.id = 1;
  Answer root;
  root.hl = "", root.ll = "\\", root.id = 2, root.objType = 2;
  // The file's query is answered first, then the root's, each closed by its own EndTxn.
  answer(cat({backAnswer(f), endTxn(1, 0), backAnswer(root, VB_BackQryResp), endTxn(1, 0)}));
  for (int i = 0; i < 4; i++) answer(endTxn(2, 2));  // the parent walk finds nothing more
  ASSERT_EQ(rpQueryRestoreSpec(ctx_, r), 0);
  EXPECT_EQ(r->preservePath, 1u) << "put back after the root's query";
  bool rootListed = false;
  for (uint32_t i = 0; i < ctx_->listCount; i++) {
    const rpListEntry* e = ctx_->requestBuffer[i];
    if (std::string(e->hl).empty() && std::string(e->ll) == "\\") {
      rootListed = true;
      // The root object goes to the destination's root and not into "\x", even though the request
      // names "\x" as its directory.
      EXPECT_STREQ(e->destHl, "");
      EXPECT_STREQ(e->destLl, "\\");
    }
  }
  EXPECT_TRUE(rootListed);
  int rootQueries = 0;
  for (auto& v : sentVerbs()) {
    if (v.first != VB_BackQry) continue;
    vbBackQry q;
    ASSERT_EQ(vbReadBackQry(v.second.data(), v.second.size(), &q), 0);
    // Names in the decoded verb are a pointer and a length, so the one-byte name is compared by
    // its byte and not as a string.
    if (q.name.hl.len == 0 && q.name.ll.len == 1 && q.name.ll.ptr[0] == '\\') {
      rootQueries++;
      EXPECT_EQ(q.objType, 2) << "directories only";
    }
  }
  EXPECT_EQ(rootQueries, 1);
}

TEST_F(RestoreQuery, TheQueryVerbsOfARestoreWithSubdirectories) {
  unsigned char caps[16] = {};
  // Capability bits count from the high end of each byte: number 10, for example, would be byte 1,
  // mask 0x20. With this bit set the first pass goes out as BackQryEnhanced3.
  caps[SRVCAP_VERSION3730 / 8] |= (unsigned char)(0x80 >> (SRVCAP_VERSION3730 % 8));
  s_->sessSetServerCaps(s_, caps);
  rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\*");
  r->subdirs = 1;
  r->allInDir = 1;
  ASSERT_EQ(rmPrepareRestoreSpec(ctx_, r), 0);
  Answer a;
  a.hl = "\\a", a.ll = "\\f", a.id = 1;
  Answer b;
  b.hl = "\\a\\s", b.ll = "\\g", b.id = 2;
  answer(cat({backAnswer(a), endTxn(1, 0), backAnswer(b, VB_BackQryRespEnhanced2), endTxn(1, 0)}));
  // The parent walk asks for \a itself.
  answer(endTxn(2, 2));
  ASSERT_EQ(rpQueryRestoreSpec(ctx_, r), 0);
  EXPECT_EQ(ctx_->listCount, 2u);
  auto v = sentVerbs();
  std::vector<uint32_t> codes;
  for (auto& x : v) codes.push_back(x.first);
  // Checked before the indexing below. More verbs may follow, because the parent walk sends its
  // own query.
  ASSERT_GE(codes.size(), 4u);
  EXPECT_EQ(codes[0], (uint32_t)VB_BeginTxn);
  EXPECT_EQ(codes[1], (uint32_t)VB_BackQryEnhanced3);
  EXPECT_EQ(codes[2], (uint32_t)VB_BeginTxn);
  EXPECT_EQ(codes[3], (uint32_t)VB_BackQry) << "the second pass";
}

// The only file lies in "\a\s", and neither pass returns "\a" or "\a\s", so the walk asks for each
// by itself. It goes from the top down: "\a" is requested and listed before "\a\s".
TEST_F(RestoreQuery, TheTreeWalkAsksForTheDirectoriesTheAnswersLeftOut) {
  rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\*");
  r->subdirs = 1;
  ASSERT_EQ(rmPrepareRestoreSpec(ctx_, r), 0);
  Answer f;
  f.hl = "\\a\\s", f.ll = "\\f", f.id = 1;
  Answer da;
  // A directory is named like a file in its parent: "\a" has an empty high-level name, and "\a\s"
  // is "\s" in "\a".
  da.objType = 2, da.hl = "", da.ll = "\\a", da.id = 2;
  Answer ds;
  ds.objType = 2, ds.hl = "\\a", ds.ll = "\\s", ds.id = 3;
  // First pass, second pass, then one query per directory of the tree.
  answer(cat({backAnswer(f), endTxn(1, 0), endTxn(2, 2), backAnswer(da, VB_BackQryRespEnhanced2), endTxn(1, 0),
              backAnswer(ds, VB_BackQryRespEnhanced2), endTxn(1, 0)}));
  ASSERT_EQ(rpQueryRestoreSpec(ctx_, r), 0);
  EXPECT_TRUE(sc_.input.empty());
  std::vector<std::string> names;
  for (uint32_t i = 0; i < ctx_->listCount; i++)
    names.push_back(std::string(ctx_->requestBuffer[i]->hl) + ctx_->requestBuffer[i]->ll);
  EXPECT_EQ(names, (std::vector<std::string>{"\\a\\s\\f", "\\a", "\\a\\s"}));
  // A server without the enhanced query gets the first pass as BackQry too.
  EXPECT_EQ(sentCount(VB_BackQry), 4) << "both passes and the two directories";
}

TEST_F(RestoreQuery, ADirectoryThatExistsLocallyIsNotAskedFor) {
  // Putting this file makes both "\a" and "\a\s" exist locally, so the walk has nothing to ask for
  // and the script holds answers for the two passes only.
  fake_.put("C:\\a\\s\\keep", "k");
  rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\*");
  r->subdirs = 1;
  ASSERT_EQ(rmPrepareRestoreSpec(ctx_, r), 0);
  Answer f;
  f.hl = "\\a\\s", f.ll = "\\f", f.id = 1;
  answer(cat({backAnswer(f), endTxn(1, 0), endTxn(2, 2)}));
  ASSERT_EQ(rpQueryRestoreSpec(ctx_, r), 0);
  EXPECT_EQ(ctx_->listCount, 1u);
  EXPECT_EQ(sentCount(VB_BackQry), 2) << "only the two passes";
}

TEST_F(RestoreQuery, TheDirectoryFormPutsTheLastSchemaFirst) {
  rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\*");
  const char* names[] = {"\\b", "\\c", "\\d", "\\e"};
  for (int i = 0; i < 4; i++) {
    fioAttrib at{};
    at.objType = FIO_OBJTYPE_DIR;
    sAttr f{};
    f.objType = 2;
    f.objId = (uint64_t)i + 1;
    // The entry is recognised by its destination name, not its server name: the one moved to the
    // front is still "\d" on the server, and the others follow as they were added.
    const char* dl = i == 2 ? ".SCHEMA" : names[i];
    ASSERT_EQ(rpAddEntry(ctx_, r, 1, "\\a", names[i], "C:", "\\a", dl, &at, &f, 0, nullptr), 0);
  }
  rpSortDirectoryForm(ctx_);
  std::vector<std::string> order;
  for (uint32_t i = 0; i < ctx_->listCount; i++) order.push_back(ctx_->requestBuffer[i]->ll);
  EXPECT_EQ(order, (std::vector<std::string>{"\\d", "\\b", "\\c", "\\e"}));
}

TEST_F(RestoreQuery, LatestKeepsTheNewestVersionOfEachName) {
  rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\*");
  for (int i = 0; i < 3; i++) {
    fioAttrib at{};
    at.objType = FIO_OBJTYPE_FILE;
    // Insertion days 3 and 2 for the two versions of "\f", and day 1 for "\other".
    at.insDate.day = (uint8_t)(3 - i);
    sAttr f{};
    f.objType = 1;
    f.objId = (uint64_t)i + 1;
    ASSERT_EQ(rpAddEntry(ctx_, r, 1, "\\a", i == 2 ? "\\other" : "\\f", "C:", "\\a", nullptr, &at, &f, 0, nullptr),
              0);
  }
  rpSortEntriesByName(ctx_);
  // Needs the sort before it, because it keeps whichever entry comes first for a name. The others
  // are not removed: they stay in the list with done set, so listCount does not show how many are
  // kept.
  rpKeepFirstPerName(ctx_, 0);
  int kept = 0;
  for (uint32_t i = 0; i < ctx_->listCount; i++) kept += !ctx_->requestBuffer[i]->done;
  EXPECT_EQ(kept, 2);
  EXPECT_EQ(ctx_->requestBuffer[0]->objId, 1u) << "the later insertion date sorts first";
  EXPECT_EQ(ctx_->requestBuffer[0]->done, 0);
}

// Two backups in one second have the same insertion date: the active
// version is the latest, and of inactive ones the later id.
TEST_F(RestoreQuery, LatestOfVersionsOfOneSecondIsTheActiveOneOrTheLaterId) {
  struct Case {
    const char* name;
    uint8_t states[3];  // version state per answer, in the server's order
    uint64_t latest;    // the id kept (ids 1, 2, 3 in that order)
  } cases[] = {
      {"\\activelast", {2, 2, 1}, 3},
      {"\\activefirst", {1, 2, 2}, 1},
      {"\\allinactive", {2, 2, 2}, 3},
  };
  rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\*");
  // Spaces the ids by ten per name (1 to 3, 11 to 13, 21 to 23), so that an id tells which name
  // and which answer it came from.
  uint64_t base = 0;
  for (const Case& c : cases) {
    for (int i = 0; i < 3; i++) {
      fioAttrib at{};
      at.objType = FIO_OBJTYPE_FILE;
      // The same date for every version leaves only the state, then the id, to decide.
      at.insDate.day = 7;
      sAttr f{};
      f.objType = 1;
      f.objId = base + (uint64_t)i + 1;
      f.versionState = c.states[i];
      ASSERT_EQ(rpAddEntry(ctx_, r, 1, "\\a", c.name, "C:", "\\a", nullptr, &at, &f, 0, nullptr), 0);
    }
    base += 10;
  }
  rpSortEntriesByName(ctx_);
  rpKeepFirstPerName(ctx_, 0);
  base = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> kept;
    for (uint32_t i = 0; i < ctx_->listCount; i++)
      if (!ctx_->requestBuffer[i]->done && std::string(ctx_->requestBuffer[i]->ll) == c.name)
        kept.push_back(ctx_->requestBuffer[i]->objId);
    // Exactly one version per name may remain; for "\allinactive" that is id 20 + 3 = 23.
    EXPECT_EQ(kept, std::vector<uint64_t>{base + c.latest});
    base += 10;
  }
}

// One delta object becomes two entries, the delta followed by its base. Each holds the other's id
// in pairedId, and only the delta counts as an item to pick.
TEST_F(RestoreQuery, ADeltaAnswerBringsItsBaseAndThePickListCountsOnlyTheDelta) {
  rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\f");
  r->filesOnly = 1;  // no parent directories asked for
  fioAttrib at{};
  at.objType = FIO_OBJTYPE_FILE;
  sAttr f{};
  f.objType = 9;
  f.deltaFlag = 1;
  f.objId = 10;
  f.baseObjId = 4;
  InitRestOrder(&f.baseOrder, 4);
  ASSERT_EQ(rpAddSingleObject(ctx_, r, "\\a", "\\f", &at, &f, 0), 0);
  ASSERT_EQ(ctx_->listCount, 2u);
  rpListEntry* d = ctx_->requestBuffer[0];
  rpListEntry* b = ctx_->requestBuffer[1];
  EXPECT_EQ(d->isBase, 0);
  EXPECT_EQ(d->pairedId, 4u);
  EXPECT_EQ(b->isBase, 1);
  EXPECT_EQ(b->objId, 4u);
  EXPECT_EQ(b->pairedId, 10u);
  // The base is listed with the restore order given for it in baseOrder, so that it can be sorted
  // by its own place.
  EXPECT_EQ(b->order.word[4], 4u);
  EXPECT_EQ(rpCountPickItems(ctx_), 1u);
}

// While listBusy is set the list may be neither extended (131) nor finished (113).
TEST_F(RestoreQuery, ABusyListRefusesEntries) {
  rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\*");
  ctx_->listBusy = 1;
  fioAttrib at{};
  EXPECT_EQ(rpAddEntry(ctx_, r, 1, "\\a", "\\f", "C:", "\\a", "\\f", &at, nullptr, 0, nullptr), 131);
  EXPECT_EQ(rpFinishRestoreSpec(ctx_), 113);
  ctx_->listBusy = 0;
}

// With PRESERVEPATH 0 objects go straight into "\x", so the source's directories have no place
// there and are not wanted. A request for directories only wants them all the same.
TEST_F(RestoreQuery, WantDirectoryWithPreservePathNoneAndADestination) {
  rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\*", "\\x", "");
  r->subdirs = 1;
  r->preservePath = 0;
  rpDest d;
  ASSERT_EQ(rpDestNames(r, r->destSpec, "\\a", "\\s", &d), 0);
  EXPECT_EQ(rpWantDirectory(r, r->destSpec, &d, "\\a", "\\s"), 0);
  r->dirsOnly = 1;
  EXPECT_EQ(rpWantDirectory(r, r->destSpec, &d, "\\a", "\\s"), 1);
}

}  // namespace
