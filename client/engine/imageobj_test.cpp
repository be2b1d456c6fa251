#include "imageobj.h"
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "enginetest.h"
#include "fiosubsys.h"
#include "fiotest.h"
#include "fspec.h"
#include "linklist.h"
#include "optblock.h"
#include "orva/host.h"
#include "orvawin.h"
#include "osinfo.h"
#include "pitest.h"
#include "plugin.h"
#include "rcontext.h"
#include "sess.h"

namespace {

// ---- a stand-in image plug-in, registered as a library of the host ----
struct StandIn {
  // Raised on each init call before the result is returned, so failed attempts count too.
  int inits = 0, terminates = 0;
  int16_t initResult = 0;
  std::string dsDir, errorLog;
  std::string options;
  std::string openNode, openPassword;
  // Handed out one by one by piImgGetQueryResp; next is the index of the one due.
  std::vector<piImgAnswer> answers;
  size_t next = 0;
  // -1 means no query has begun; the record's filter is a byte, so a real value cannot be
  // negative.
  int queryFilter = -1;
  // Final results of piImgGet and piImgSend. The one for a restore is reached only when no
  // callback asked to stop.
  int getResult = 0, sendResult = 0;
  piImgGetRecord lastGet{};
  std::vector<std::string> listFs;
  std::vector<int> callbackAnswers;
  std::vector<std::string> calls;
  // Given out at open. The engine has to carry it in the head of later records, which is how the
  // tests recognise the session.
  uint32_t handle = 77;
  std::vector<piImgProgress> before;  // events sent ahead of the usual ones
};
StandIn* gPi = nullptr;

int16_t piImgInit(void* start, void*) {
  auto* r = static_cast<piImgInitRecord*>(start);
  ++gPi->inits;
  gPi->dsDir = r->dsDir;
  gPi->errorLog = r->errorLog;
  return gPi->initResult;
}
void piTerminate() { ++gPi->terminates; }
// Copies the strings out during the call, so the tests can compare them after the request record
// is gone.
int16_t piImgOpen(void* req, piImgReply* reply) {
  auto* r = static_cast<piImgOpenRecord*>(req);
  gPi->calls.push_back("open");
  gPi->options = r->options;
  gPi->openNode = r->node;
  gPi->openPassword = r->password;
  reply->head.handle = gPi->handle;
  return 0;
}
// Reads the request as a bare head, which works because the plug-in records begin with one. The
// handle goes into the call text, so a close with the wrong session shows up as a different
// string.
int16_t piImgClose(void* req, piImgReply*) {
  gPi->calls.push_back("close " + std::to_string(static_cast<piImgHead*>(req)->handle));
  return 0;
}
// Rewinds to the first answer, so one set of answers serves several queries in the same test.
int16_t piImgBeginQuery(void* req, piImgReply*) {
  auto* q = static_cast<piImgQueryRecord*>(req);
  gPi->calls.push_back(std::string("query ") + q->fsName);
  gPi->queryFilter = q->filter;
  gPi->next = 0;
  return 0;
}
int16_t piImgGetQueryResp(void* req, piImgReply*) {
  auto* r = static_cast<piImgQueryReply*>(req);
  // The end code comes without an answer, and the last answer still comes with the "more" code:
  // three answers take four calls.
  if (gPi->next >= gPi->answers.size()) return PI_IMG_END;
  std::memcpy(r->answer, &gPi->answers[gPi->next++], IMG_ANSWER_SIZE);
  return PI_IMG_MORE;
}
int16_t piImgEndQuery(void*, piImgReply*) {
  gPi->calls.push_back("endquery");
  return 0;
}
// A restore: the object starts, two progress steps, done; each answer of
// the engine's callback is kept.
int16_t piImgGet(void* req, piImgReply*) {
  auto* g = static_cast<piImgGetRecord*>(req);
  gPi->calls.push_back("get");
  // A shallow copy: list in the kept record still points at the engine's memory. The file-space
  // names are therefore copied out below, while the call is running.
  gPi->lastGet = *g;
  for (uint32_t i = 0; i < g->listCount; ++i)
    gPi->listFs.push_back(reinterpret_cast<const char*>(g->list + (size_t)i * IMG_LIST_ENTRY_SIZE));
  // Each event is taken by value, so the callback gets a copy and the prepared events stay as the
  // test wrote them.
  for (piImgProgress p : gPi->before) {
    int a = g->callback(&p, g->userData);
    gPi->callbackAnswers.push_back(a);
    // A nonzero answer means stop: the remaining events are not sent, and 1003 is the code the
    // tests expect back from rpRestoreImage.
    if (a) return 1003;
  }
  const uint32_t events[] = {PI_EV_OBJECT_START, PI_EV_PROGRESS, PI_EV_PROGRESS, PI_EV_DONE};
  for (uint32_t e : events) {
    piImgProgress p{IMG_RECORD_VERSION, e, 0, 4096, 8192, 0, 1.0};
    int a = g->callback(&p, g->userData);
    gPi->callbackAnswers.push_back(a);
    if (a) return 1003;
  }
  return (int16_t)gPi->getResult;
}
// Reports a size of 1,048,576 bytes once and ignores the callback's answer, so a backup here ends
// with sendResult whatever the engine replies.
int16_t piImgSend(void* req, piImgReply*) {
  auto* s = static_cast<piImgSendRecord*>(req);
  gPi->calls.push_back(std::string("send ") + s->fsName + " " + std::to_string(s->bufferSize));
  piImgProgress p{IMG_RECORD_VERSION, PI_EV_BACKUP_SIZE, 1, 0, 1u << 20, 0, 0};
  s->callback(&p, s->userData);
  return (int16_t)gPi->sendResult;
}

// What the stand-in tells the plug-in manager about itself.
int piQueryApp(int, PluginQueryRecord* r) {
  pitest::QueryFacts f;
  f.name = "imgtest";
  f.library = "piimgtest.dll";
  f.description = "Stand-in image plug-in";
  f.version = 1;
  f.type = PI_TYPE_IMAGE;
  pitest::fillQuery(r->bytes, f);
  return 0;
}

// ---- a session that only answers what the image object asks ----
std::map<int, std::string> gStrings;
// Capability bits, numbered from the high end of each byte: bit 10 is byte 1 (10 / 8), third bit
// from the top (10 % 8 = 2), so 0x80 >> 2 = 0x20.
unsigned char gCaps[16];
optionBlock* gBlock = nullptr;
char gPassword[65] = "s3cret";
// An id without an entry gives null. The pointer belongs to the map and lasts until that entry is
// changed or removed.
const char* getStr(sess*, int id) {
  auto it = gStrings.find(id);
  return it == gStrings.end() ? nullptr : it->second.c_str();
}
int supports(sess*, int bit) { return bit == 10 ? gCaps[1] & 0x20 : 0; }
optionBlock* block(sess*) { return gBlock; }
char* password(sess*) { return gPassword; }

// Message type and result code of each restore status call, in order of arrival.
std::vector<std::pair<int, int>> gSeen;
// The reply to a wakeup message: 140 lets the restore go on, 101 stops it.
int gAnswerWakeup = 140;
uint64_t gDestLargerBytes = 0;
int gAnswerDestLarger = 140;
int restStatus(int type, restStatusRecord*, void*, int rc, void* fifth, void* sixth, uint64_t, int) {
  gSeen.push_back({type, rc});
  if (type == cgMsgDestLarger) {
    // The size arrives split over two pointer arguments, low half first. Each is cut to 32 bits
    // before joining, so stray upper bits of a 64-bit pointer cannot spill into the other half:
    // 0x1234 and 5 give 0x500001234.
    gDestLargerBytes = (uint64_t)(uint32_t)(uintptr_t)fifth | ((uint64_t)(uint32_t)(uintptr_t)sixth << 32);
    return gAnswerDestLarger;
  }
  return type == cgMsgWakeup ? gAnswerWakeup : 140;
}
std::vector<int> gBackup;
int backupStatus(int code, void*, void*) {
  gBackup.push_back(code);
  return 140;
}

// Fields not set here stay zero, and a name too long for the field is cut with its ending 0 kept.
piImgAnswer answer(const char* fs, uint32_t idLow, uint64_t size, uint32_t selected) {
  piImgAnswer a{};
  a.idLow = idLow;
  a.size = size;
  a.selected = selected;
  std::snprintf(a.fsName, sizeof a.fsName, "%s", fs);
  return a;
}

class Image : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    nlStrTableFill();
    fioInstallSeams();
    // The server knows C: under id 5, which a restore later reports as its fsID. No other drive is
    // listed, so Q: can serve as the unknown one.
    server_.spaces.push_back({"C:", 5, "NTFS", std::vector<uint8_t>(8, 0), '\\'});
    server_.install();
    // The stand-in installed in the plug-in directory, found by the real
    // plug-in manager.
    ASSERT_TRUE(pitest::setInstallPath(pitest::kInstall));
    // The file name agrees with the library name that piQueryApp reports, and the strings are the
    // entry names under which the functions can be found.
    pitest::place("piimgtest.dll", "piimgtest.dll", {{"piQueryApp", &piQueryApp},
                                          {"piImgInit", &piImgInit},
                                          {"piTerminate", &piTerminate},
                                          {"piImgBeginQuery", &piImgBeginQuery},
                                          {"piImgClose", &piImgClose},
                                          {"piImgEndQuery", &piImgEndQuery},
                                          {"piImgGet", &piImgGet},
                                          {"piImgGetQueryResp", &piImgGetQueryResp},
                                          {"piImgOpen", &piImgOpen},
                                          {"piImgSend", &piImgSend}});
    gPi = &pi_;
    gStrings = {{5, "NODE1"}, {8, "owner1"}, {7, "SERVER1"}};
    std::memset(gCaps, 0, sizeof gCaps);
    gCaps[1] = 0x20;  // bit 10
    // Inside the fixture the unqualified name finds the base class's member, which takes no
    // argument. The session function of the same name needs the leading :: a few lines below.
    gBlock = block();
    snprintf(gBlock->ds_dir, sizeof gBlock->ds_dir, "C:\\orva");
    gBlock->passwordAccess = 0;
    session_.sessGetStr = getStr;
    session_.sessServerSupports = supports;
    session_.sessGetOptionBlock = ::block;
    session_.sessGetPasswordBuf = password;
    gSeen.clear();
    gBackup.clear();
    gAnswerWakeup = 140;
    gAnswerDestLarger = 140;
    gDestLargerBytes = 0;
    static char a0[] = "bxc", a1[] = "restore", a2[] = "-subdir=yes", a3[] = "-password=hunter2",
                a4[] = "-PASSW=short", a5[] = "-replace=all";
    // Static, so the strings and the array outlive SetUp; the arguments matter later, when a
    // session is opened. The first two lack a "-" and must stay out of the option text, as must
    // both spellings of the password option, the full one and the upper-case short one.
    static char* argv[] = {a0, a1, a2, a3, a4, a5};
    psSetArgs(6, argv);
    piTableCreate();
    ctx_.session = &session_;
    ctx_.statusCallback = restStatus;
  }
  void TearDown() override {
    // The order matters: the image object goes before the table it was made from, and destroying
    // the table calls piTerminate, which writes through gPi, so that pointer is cleared
    // afterwards.
    rpFreeImageObject(&ctx_);
    piTableDestroy();
    psSetArgs(0, nullptr);
    fsVerbsInstall(nullptr);
    gPi = nullptr;
    fioSubSysFreeLibs();
    EngineTest::TearDown();
  }
  int seen(int type) const {
    int n = 0;
    for (auto& s : gSeen) n += s.first == type;
    return n;
  }
  pitest::Supported plugins_;
  StandIn pi_;
  fiotest::FakeServer server_;
  sess session_{};
  rmRestoreCtx ctx_{};
};

}  // namespace

// Tells the two refusals apart: 4004 when no image plug-in can be had, 58 when the server lacks
// the capability. The table built in SetUp has to be destroyed before another setting can take
// effect.
TEST_F(Image, WithoutAPluginOrServerSupportNothingIsMade) {
  int rc = 0;
  // This client's own table: plug-ins not supported, none installed.
  piTableDestroy();
  piSetPluginsSupported(nullptr);
  piTableCreate();
  EXPECT_EQ(new_ImageObject(&session_, &rc), nullptr);
  EXPECT_EQ(rc, RC_IMG_NO_PLUGIN);
  // No table at all.
  piTableDestroy();
  EXPECT_EQ(new_ImageObject(&session_, &rc), nullptr);
  EXPECT_EQ(rc, RC_IMG_NO_PLUGIN);
  gCaps[1] = 0;
  piSetPluginsSupported(pitest::supported);
  piTableCreate();
  EXPECT_EQ(new_ImageObject(&session_, &rc), nullptr);
  EXPECT_EQ(rc, RC_IMG_NOT_SUPPORTED);
  // The missing server support was noticed before the plug-in's init was called.
  EXPECT_EQ(pi_.inits, 0);
}

// The plug-in is initialised by the first image object alone; an init that
// fails gives its code and is tried again by the next object.
TEST_F(Image, ThePluginIsInitialisedOnceThroughThePluginTable) {
  int rc = 0;
  pi_.initResult = -7;
  EXPECT_EQ(new_ImageObject(&session_, &rc), nullptr);
  EXPECT_EQ(rc, -7);
  EXPECT_EQ(pi_.inits, 1);
  pi_.initResult = 0;
  imgObject* a = new_ImageObject(&session_, &rc);
  ASSERT_NE(a, nullptr) << rc;
  imgObject* b = new_ImageObject(&session_, &rc);
  ASSERT_NE(b, nullptr) << rc;
  // One failed init and one good one; the second object added none.
  EXPECT_EQ(pi_.inits, 2);
  EXPECT_STREQ(a->plugin->info.name, "imgtest");
  EXPECT_EQ(a->plugin->entries.piImgOpen, b->plugin->entries.piImgOpen);
  delete_ImageObject(a);
  delete_ImageObject(b);
  EXPECT_EQ(pi_.terminates, 0) << "the plug-in stays for the process";
  piTableDestroy();
  EXPECT_EQ(pi_.terminates, 1);
}

TEST_F(Image, ARestoreRequestRunsThroughTheStandInWhole) {
  rmRestoreSpec request{};
  request.imageForm = 0;
  request.srcSpec = fmNewFileSpec("C:", "", "");
  piImgAnswer a = answer("C:", 1234, 1u << 30, 1);
  // The entry is a raw byte array of the same size as the answer, so the whole structure is copied
  // as it stands.
  std::memcpy(request.imageEntry, &a, sizeof a);
  gStrings[38] = "OTHERNODE";
  ASSERT_EQ(rpRestoreImage(&ctx_, &request), 0);
  fmDeleteFileSpec(request.srcSpec);
  EXPECT_EQ(pi_.inits, 1);
  EXPECT_EQ(pi_.dsDir, "C:\\orva");
  EXPECT_EQ(pi_.errorLog, "bxmerror.log");
  // The option text: each "-" argument but the password, the fixed ones.
  EXPECT_EQ(pi_.options, "-IGNOREFAIL=YES  -subdir=yes -replace=all -TAPEPROMPT=NO -FROMNODE=OTHERNODE");
  EXPECT_EQ(pi_.options.find("hunter2"), std::string::npos);
  EXPECT_EQ(pi_.openNode, "NODE1");
  EXPECT_EQ(pi_.lastGet.idLow, 1234u);
  EXPECT_EQ(pi_.lastGet.drive, 'C');
  EXPECT_EQ(pi_.lastGet.bufferSize, 262144u);
  EXPECT_EQ(pi_.lastGet.head.handle, 77u);
  EXPECT_EQ(pi_.calls, (std::vector<std::string>{"open", "get", "close 77"}));
  // The two wakeups stand for the two progress steps. The vector comparison checks order as well
  // as number, so an added or moved message fails here.
  const std::vector<std::pair<int, int>> want = {{cgMsgStart, 0},    {cgMsgRestoring, 0}, {cgMsgRestoring, 0},
                                                 {cgMsgWakeup, 0},   {cgMsgWakeup, 0},    {cgMsgRestored, 0},
                                                 {cgMsgRestored, 0}, {cgMsgFinished, 0}};
  EXPECT_EQ(gSeen, want);
  ASSERT_NE(ctx_.imageObject, nullptr);
  EXPECT_EQ(ctx_.imageObject->restRecord->fsID, 5u);  // the server's id of C:
  // A second request reuses the object: the plug-in is initialised once.
  rmRestoreSpec again{};
  std::memcpy(again.imageEntry, &a, sizeof a);
  ASSERT_EQ(rpRestoreImage(&ctx_, &again), 0);
  EXPECT_EQ(pi_.inits, 1);
}

// The object start is answered 0 and the first progress step, which raises the wakeup message, is
// answered 1. The plug-in then gives 1003, which must reach the caller along with one failed
// message.
TEST_F(Image, AStopFromTheUserStopsThePlugIn) {
  gAnswerWakeup = 101;
  rmRestoreSpec request{};
  piImgAnswer a = answer("C:", 1, 10, 1);
  std::memcpy(request.imageEntry, &a, sizeof a);
  EXPECT_EQ(rpRestoreImage(&ctx_, &request), 1003);
  EXPECT_EQ(pi_.callbackAnswers, (std::vector<int>{0, 1}));
  EXPECT_EQ(seen(cgMsgFailed), 1);
}

// A destination larger than the image is asked about with the size in the
// fifth and sixth arguments; a no stops the plug-in.
TEST_F(Image, ALargerDestinationIsAskedAboutWithItsSize) {
  const uint64_t size = (5ull << 32) | 0x1234u;
  // With 140 the question and the four usual events are each answered 0, making five. With 101 the
  // question itself is answered 1 and nothing follows.
  const struct {
    int answer;
    int expectedRc;
    std::vector<int> callbackAnswers;
  } cases[] = {{140, 0, {0, 0, 0, 0, 0}}, {101, 1003, {1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    pi_.before = {piImgProgress{IMG_RECORD_VERSION, PI_EV_DEST_LARGER, 0, 0, size, 0, 0}};
    pi_.callbackAnswers.clear();
    gAnswerDestLarger = c.answer;
    gDestLargerBytes = 0;
    rmRestoreSpec request{};
    piImgAnswer a = answer("C:", 1, 10, 1);
    std::memcpy(request.imageEntry, &a, sizeof a);
    EXPECT_EQ(rpRestoreImage(&ctx_, &request), c.expectedRc);
    EXPECT_EQ(gDestLargerBytes, size);
    EXPECT_EQ(pi_.callbackAnswers, c.callbackAnswers);
  }
}

TEST_F(Image, ADisasterRecoveryImageGoesToDrimageIsoAndUnknownDrivesGive266) {
  int rc = 0;
  imgObject* img = new_ImageObject(&session_, &rc);
  ASSERT_NE(img, nullptr) << rc;
  img->kind = IMG_KIND_DRFILE;
  img->src = fmNewFileSpec("C:", "", "");
  img->dest = fmNewFileSpec("C:", "", "");
  piImgAnswer a = answer("C:", 9, 100, 1);
  std::memcpy(img->entry, &a, sizeof a);
  // rpRestoreImage opens and closes the session itself; calling imgRestorePick directly, the test
  // opens it first.
  ASSERT_EQ(imgOpen(img), 0);
  EXPECT_EQ(imgRestorePick(img), 0);
  EXPECT_STREQ(pi_.lastGet.outFile, "C:\\DRIMAGE.ISO");
  fmSetFs(img->dest, "Q:");
  EXPECT_EQ(imgRestorePick(img), RC_IMG_FS_UNKNOWN);
  fmDeleteFileSpec(img->src);
  fmDeleteFileSpec(img->dest);
  delete_ImageObject(img);
}

TEST_F(Image, QueriesListAndFilterTheImages) {
  pi_.answers = {answer("C:", 1, 10, 1), answer("C:", 2, 20, 0), answer("C:", 3, 30, 1)};
  int rc = 0;
  imgObject* img = new_ImageObject(&session_, &rc);
  ASSERT_NE(img, nullptr);
  img->src = fmNewFileSpec("C:", "", "");
  LinkedList* all = nullptr;
  ASSERT_EQ(imgBuildImageList(img, &all), 0);
  EXPECT_EQ(lnkCount(all), 3);
  EXPECT_EQ(pi_.queryFilter, 1);
  LinkedList* picked = nullptr;
  ASSERT_EQ(imgBuildImageListFiltered(img, &picked, 1), 0);
  // Of the three answers, numbers 1 and 3 have selected set, so two remain.
  EXPECT_EQ(lnkCount(picked), 2);
  // A point-in-time date asks for every version.
  img->pitDate = DateTime{{0x07, 0xD0}, 1, 1, 0, 0, 0};
  ASSERT_EQ(imgGetImageInfo(img), 0);
  // The date's year is two bytes, high first: 0x07D0 is 2000. A date that is set changes the
  // filter from 1 to 255.
  EXPECT_EQ(pi_.queryFilter, 255);
  piImgAnswer last;
  std::memcpy(&last, img->entry, sizeof last);
  EXPECT_EQ(last.idLow, 3u);  // the last answer
  // The list restore hands the plug-in one entry per image.
  imgSetCallback(img, restStatus, nullptr, nullptr);
  EXPECT_EQ(imgRestoreList(img, picked), 0);
  EXPECT_EQ(pi_.lastGet.listCount, 2u);
  EXPECT_EQ(pi_.listFs, (std::vector<std::string>{"C:", "C:"}));
  EXPECT_EQ(seen(cgMsgFinished), 1);
  lnkDestroy(all);
  lnkDestroy(picked);
  fmDeleteFileSpec(img->src);
  delete_ImageObject(img);
}

// A warning is not a failure: the object is still reported as sent and committed, the session is
// closed, and the warning code is returned unchanged.
TEST_F(Image, ABackupEndingWithAWarningIsSentCommittedAndGives4135) {
  pi_.sendResult = PI_IMG_BACKUP_WARNING;
  testFlags[TF_IMGREADSIZE].on = 1;
  testFlags[TF_IMGREADSIZE].value = 512;
  int rc = 0;
  imgObject* img = new_ImageObject(&session_, &rc);
  ASSERT_NE(img, nullptr);
  img->src = fmNewFileSpec("C:", "", "");
  fmSetDriveLetter(img->src, 'C');
  imgSetBackupCallback(img, backupStatus);
  EXPECT_EQ(imgSelective(img), PI_IMG_BACKUP_WARNING);
  EXPECT_EQ(pi_.calls.back(), "close 77");
  // The flag's value is in kilobytes: 512 * 1024 = 524,288.
  EXPECT_NE(std::find(pi_.calls.begin(), pi_.calls.end(), "send C: 524288"), pi_.calls.end());
  EXPECT_EQ(gBackup, (std::vector<int>{ENG_STATUS_PROCESSED, ENG_STATUS_START, ENG_STATUS_PROCESSED, ENG_STATUS_START,
                                       ENG_STATUS_SENT, ENG_STATUS_COMMITTED}));
  fmDeleteFileSpec(img->src);
  delete_ImageObject(img);
}

TEST(ImageBuffer, TheWriteSizeTestFlag) {
  struct Case {
    int on;
    int32_t kb;
    uint32_t want;
  };
  // A value counts only while the flag is on and the size stays within IMG_BUFFER_MAX. 2048 KB is
  // over that limit and falls back to the default of 262,144 instead of being cut to the maximum,
  // while 1024 KB is exactly the limit and is accepted.
  for (Case c : {Case{0, 0, 262144}, Case{1, 2048, 262144}, Case{1, 512, 524288}, Case{1, 1024, 1048576}}) {
    testFlags[TF_IMGWRITESIZE].on = c.on;
    testFlags[TF_IMGWRITESIZE].value = c.kb;
    EXPECT_EQ(imgBufferSize(1), c.want) << c.kb;
  }
  // The flags are global, so this one is switched off again for the tests that follow.
  testFlags[TF_IMGWRITESIZE].on = 0;
}
