// The plug-in manager: the table as this client builds it (no plug-ins),
// and, with the platform hook switched on, the search, loading and binding
// of stand-in plug-in libraries, plug-in objects, the report and the end.
#include "plugin.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "bxmem.h"
#include "errlog.h"
#include "hostfixture.h"
#include "optblock.h"
#include "orva/host.h"
#include "orvawin.h"
#include "pitest.h"
#include "psthread.h"
#include "trace.h"

namespace {

// ---- stand-in plug-ins: N picks the record each one answers ----
struct Fake {
  // queryApp copies these into the record when piTableCreate loads the library, so a test must
  // change them before that call.
  pitest::QueryFacts facts;
  int queries = 0, inits = 0, terminates = 0;
  // Starts at -1 so that a 0 found here proves queryApp was called with 0.
  int zeroSeen = -1;
  int16_t initResult = 0;
  // Slows both the init and the terminate entry, to widen the time in which threads can meet.
  int initDelayMs = 0;
  void* arg1 = nullptr;
  void* arg2 = nullptr;
};
// Global because the exports are plain function pointers that carry no context. The template
// argument N picks the element, and SetUp resets them all.
Fake gFake[8];

template <int N>
int queryApp(int zero, PluginQueryRecord* r) {
  ++gFake[N].queries;
  gFake[N].zeroSeen = zero;
  pitest::fillQuery(r->bytes, gFake[N].facts);
  return 0;
}
// The sleep comes before the count, so a second thread that wrongly got past the initialised test
// would do so while the first is still sleeping, and inits would end above 1.
template <int N>
int16_t imgInit(void* a, void* b) {
  if (gFake[N].initDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(gFake[N].initDelayMs));
  ++gFake[N].inits;
  gFake[N].arg1 = a;
  gFake[N].arg2 = b;
  return gFake[N].initResult;
}
template <int N>
void terminate() {
  if (gFake[N].initDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(gFake[N].initDelayMs));
  ++gFake[N].terminates;
}
// Each image entry answers its own number, so a swapped binding shows.
template <int N, int E>
int16_t entry(void*, piImgReply*) {
  // entry<1, 5> gives 105 and entry<0, 5> gives 5, so the result shows both the plug-in and the
  // entry.
  return (int16_t)(N * 100 + E);
}

template <int N>
std::vector<HostExport> imageExports(bool withInit = true) {
  // The numbers 2 to 8 follow the order of the image entries in PluginImageEntries.
  // TwoImagePluginsLoadInSearchOrder relies on this to work out the result it expects.
  std::vector<HostExport> e = {{"piQueryApp", &queryApp<N>},          {"piTerminate", &terminate<N>},
                               {"piImgBeginQuery", &entry<N, 2>},     {"piImgClose", &entry<N, 3>},
                               {"piImgEndQuery", &entry<N, 4>},       {"piImgGet", &entry<N, 5>},
                               {"piImgGetQueryResp", &entry<N, 6>},   {"piImgOpen", &entry<N, 7>},
                               {"piImgSend", &entry<N, 8>}};
  if (withInit) e.push_back({"piImgInit", &imgInit<N>});
  return e;
}

// Gives version 2.1.7 and function map bits 0 and 1. The expected texts and masks in the tests are
// built on these values, so a change here must be carried into them.
pitest::QueryFacts imageFacts(const char* name, const char* library, const char* description) {
  pitest::QueryFacts f;
  f.name = name;
  f.library = library;
  f.description = description;
  f.version = 2;
  f.release = 1;
  f.level = 7;
  f.functionMap = 0x3;
  f.type = PI_TYPE_IMAGE;
  return f;
}

// Filled through captureLog, which is installed as the message sink in SetUp.
// BadLibrariesAreSkipped uses it to show that skipping a library logs no message.
std::vector<std::string> gLogged;
int captureLog(const char* text) {
  gLogged.emplace_back(text);
  return 0;
}

class Plugins : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    psThreadInit(1);
    // Objects are made and freed on several threads: the heap's lock.
    ASSERT_EQ(bxmemInit(), 0);
    // gFake outlives each test, so counters, delays and results are put back before the first two
    // elements get their facts.
    for (Fake& f : gFake) f = Fake{};
    gFake[0].facts = imageFacts("imgone", "piimgone.dll", "Image plug-in one");
    gFake[1].facts = imageFacts("imgtwo", "piimgtwo.dll", "Image plug-in two");
    ASSERT_EQ(traceInit(), 0);
    // The trace is opened by its Windows path but read back through the Linux path of the same
    // file.
    tracePath_ = hostLinuxPath("C:\\") + "/pi.trc";
    ASSERT_EQ(traceOpenFile("C:\\pi.trc"), 0);
    // With the flags clear, the "Enter:" lines of the manager stay out of the text the tests
    // compare. Tests that want those lines set the flag themselves.
    std::memset(traceFlags, 0, sizeof traceFlags);
    gLogged.clear();
    logMsgSetSink(captureLog);
  }
  void TearDown() override {
    // The table goes first, because its end may still call a fake piTerminate and frees with
    // BXM_FREE, which must come before bxmemTerm. Where a Supported object has already destroyed
    // the table, this call does nothing.
    piTableDestroy();
    piSetPluginsSupported(nullptr);
    logMsgSetSink(nullptr);
    // The process pointer is cleared before the object it refers to is deleted.
    optSetProcessOptionObject(nullptr);
    if (options_) delete_OptionObject(options_);
    traceClose();
    traceTerm();
    std::memset(traceFlags, 0, sizeof traceFlags);
    bxmemTerm();
    HostTest::TearDown();
  }
  // What the trace got since the last call.
  std::string printed() {
    // A null argument flushes all output streams of the process, so buffered trace text reaches
    // the file before it is read.
    std::fflush(nullptr);
    std::string all = orva::test::readFile(tracePath_);
    // With 30 bytes seen earlier and 75 now in the file, this gives the last 45. The file must
    // only grow during a test, or substr would start beyond its end.
    std::string fresh = all.substr(seen_);
    seen_ = all.size();
    return fresh;
  }
  // The two image plug-ins, placed and the install path set.
  void installTwo() {
    ASSERT_TRUE(pitest::setInstallPath(pitest::kInstall));
    // The placed file, the registered library and the library name in the record all differ
    // (pione.dll, pimgr-one.dll, piimgone.dll), so a test can tell which of them a field of
    // PluginInfo holds.
    pitest::place("pione.dll", "pimgr-one.dll", imageExports<0>());
    pitest::place("pitwo.dll", "pimgr-two.dll", imageExports<1>());
  }
  // The names the search gives, in its order.
  std::vector<std::string> searchOrder() {
    // Uses the same calls and pattern as the manager. The tests take the order from here because a
    // directory search promises no sorting.
    std::vector<std::string> names;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA("C:\\orva\\plugins\\pi*.dll", &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    do names.push_back(fd.cFileName);
    while (FindNextFileA(h, &fd));
    FindClose(h);
    return names;
  }
  void useClientType(int type) {
    // Kept in options_, so that TearDown, or the next case of a loop, can delete it.
    options_ = new_OptionObject(type, nullptr);
    ASSERT_NE(options_, nullptr);
    optSetProcessOptionObject(options_);
  }
  std::string tracePath_;
  size_t seen_ = 0;
  optionObject* options_ = nullptr;
};

}  // namespace

// This client has no plug-ins: an empty table that answers none, whatever
// is installed.
TEST_F(Plugins, NotSupportedGivesAnEmptyTable) {
  // Two good plug-ins are in place, so the empty table can only come from the platform hook.
  installTwo();
  EXPECT_EQ(piPluginsSupported(), 0);
  EXPECT_EQ(piGetTable(), nullptr);
  piTableCreate();
  PluginTable* t = piGetTable();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->info->creationCode, 0xFFFFFFFFu);
  EXPECT_NE(t->magic, PI_TABLE_MAGIC);
  EXPECT_EQ(t->first, nullptr);
  EXPECT_EQ(gFake[0].queries + gFake[1].queries, 0) << "nothing is loaded";
  uint16_t ids[PI_MAX_HANDLES];
  EXPECT_EQ(piQueryPluginIds(t, 0, 0, ids), 0);
  EXPECT_EQ(piImagePluginAvailable(), 0);
  int code = 0;
  EXPECT_EQ(new_PiObj(t, PI_FIRST_HANDLE, nullptr, nullptr, &code), nullptr);
  EXPECT_EQ(code, 4001);
  // count starts at 99 so that the 0 expected below must have been written by the call.
  uint8_t levels[PI_TYPE_COUNT], count = 99;
  piGetServerLevels(t, levels, &count);
  EXPECT_EQ(count, 0);
  PluginInfo info;
  EXPECT_EQ(piGetInfo(t, PI_FIRST_HANDLE, &info), 0);
  // The hook is asked before the table is looked at, so asking for details adds nothing to the one
  // line.
  for (int details : {0, 1}) {
    SCOPED_TRACE(details);
    piPrintInfo(details);
    EXPECT_EQ(printed(), "Plug-ins are not supported on this platform.\n");
  }
}

TEST_F(Plugins, SecondCreateBuildsNothing) {
  // Its destructor runs at the end of the test body, so the table is destroyed and the hook put
  // back before TearDown starts.
  pitest::Supported on;
  installTwo();
  piTableCreate();
  PluginTable* t = piGetTable();
  ASSERT_NE(t, nullptr);
  piTableCreate();
  EXPECT_EQ(piGetTable(), t);
  // One query for each library, even after two creates: the second call returned before any search
  // or load.
  EXPECT_EQ(gFake[0].queries, 1);
  EXPECT_EQ(gFake[1].queries, 1);
  uint16_t ids[PI_MAX_HANDLES];
  EXPECT_EQ(piQueryPluginIds(t, 0, 0, ids), 2);
}

// Where nothing matches "pi*.dll", the table stays incomplete with
// 0xC1020000 and the report says so.
TEST_F(Plugins, NoLibraryInThePluginDirectory) {
  // Each case arranges a different reason for finding no library. All of them must end in the same
  // creation code, and only the directory shown in the report differs.
  struct Case {
    const char* what;
    void (*arrange)();
    const char* directory;  // as the report shows it
  };
  const Case cases[] = {
      {"no directory", [] { pitest::setInstallPath(pitest::kInstall); }, "C:\\orva\\plugins"},
      {"other files only",
       [] {
         // Three near misses: a library whose name does not begin with "pi", a matching name with
         // another extension, and a directory whose name does match the pattern.
         pitest::setInstallPath(pitest::kInstall);
         hostRegisterLibrary("pimgr-other.dll", imageExports<0>());
         hostPlaceLibrary("C:\\orva\\plugins\\other.dll", "pimgr-other.dll");
         hostPlaceLibrary("C:\\orva\\plugins\\pione.txt", "pimgr-other.dll");
         CreateDirectoryA("C:\\orva\\plugins\\pidir.dll", nullptr);
       },
       "C:\\orva\\plugins"},
      {"no install path", [] {}, ".\\plugins"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All the cases run in one host, so the registry value and files of the case before must go
    // first.
    pitest::clearInstall();
    // Declared inside the loop so that its destructor ends this case's table. Otherwise the next
    // piTableCreate would find a table and return at once.
    pitest::Supported on;
    c.arrange();
    piTableCreate();
    PluginTable* t = piGetTable();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->info->creationCode, 0xC1020000u);
    EXPECT_NE(t->magic, PI_TABLE_MAGIC);
    EXPECT_EQ(gFake[0].queries, 0);
    uint16_t ids[PI_MAX_HANDLES];
    EXPECT_EQ(piQueryPluginIds(t, 0, 0, ids), 0);
    int code = 0;
    EXPECT_EQ(new_PiObj(t, PI_FIRST_HANDLE, nullptr, nullptr, &code), nullptr);
    EXPECT_EQ(code, 4001) << "an incomplete table is no table";
    // Throws away earlier trace text, so the next call gives the report alone.
    printed();
    piPrintInfo(1);
    // The "no install path" case still shows ".\plugins", although that directory is not searched.
    // The table is incomplete, so its server levels are reported as none.
    EXPECT_EQ(printed(), std::string("No plug-ins currently installed.\n\n"
                                     "<<< Plug-in table information >>>\n"
                                     "Plug-in directory search path       : ") +
                             c.directory +
                             "\n"
                             "Plug-in name criteria               : pi*.dll\n"
                             "Plug-in load member name            : n/a\n"
                             "Supported plug-in type/server level : none\n"
                             "Return code from piTable creation   : 0xc1020000\n\n");
  }
}

// Two image plug-ins: handles from 1313 in search order, the description
// from each record, the nine entries bound by name, server level 10.
TEST_F(Plugins, TwoImagePluginsLoadInSearchOrder) {
  pitest::Supported on;
  installTwo();
  const std::vector<std::string> order = searchOrder();
  ASSERT_EQ(order.size(), 2u);
  piTableCreate();
  PluginTable* t = piGetTable();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->magic, PI_TABLE_MAGIC);
  // The number 0x62697551 lies in memory as 51 75 69 62 on a little-endian machine, which are the
  // letters Q, u, i, b.
  EXPECT_EQ(std::memcmp(&t->magic, "Quib", 4), 0);
  EXPECT_EQ(t->info->creationCode, 0u);
  EXPECT_EQ(gFake[0].zeroSeen, 0);
  uint16_t ids[PI_MAX_HANDLES] = {};
  ASSERT_EQ(piQueryPluginIds(t, 0, PI_TYPE_IMAGE, ids), 2);
  // Handles follow the search position, whichever of the two files comes first.
  EXPECT_EQ(ids[0], 1313);
  EXPECT_EQ(ids[1], 1314);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(order[i]);
    // The search may give either file first, so the position is mapped back to the fake that
    // answered for that file.
    const int n = order[i] == "pione.dll" ? 0 : 1;
    PluginInfo info;
    ASSERT_EQ(piGetInfo(t, ids[i], &info), 1);
    EXPECT_STREQ(info.name, gFake[n].facts.name.c_str());
    EXPECT_STREQ(info.libraryName, gFake[n].facts.library.c_str());
    EXPECT_STREQ(info.description, gFake[n].facts.description.c_str());
    EXPECT_EQ(info.libraryPath, "C:\\orva\\plugins\\" + order[i]);
    EXPECT_EQ(info.type, PI_TYPE_IMAGE);
    EXPECT_EQ(info.version, 2);
    EXPECT_EQ(info.release, 1);
    EXPECT_EQ(info.level, 7);
    EXPECT_EQ(info.functionMap, 3u);
  }
  int code = -1;
  PluginObject* o = new_PiObj(t, ids[0], nullptr, nullptr, &code);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(code, 0);
  const int n = order[0] == "pione.dll" ? 0 : 1;
  ASSERT_TRUE(o->entries.piImgInit && o->entries.piTerminate);
  // Listed in the order of the entry numbers, starting at 2. For plug-in 1 and e = 3, which is
  // piImgGet, the expected result is 100 + 3 + 2 = 105. Two swapped bindings, or an entry taken
  // from the other library, would give another number.
  const piImgEntryFn entries[] = {o->entries.piImgBeginQuery, o->entries.piImgClose,        o->entries.piImgEndQuery,
                                  o->entries.piImgGet,        o->entries.piImgGetQueryResp, o->entries.piImgOpen,
                                  o->entries.piImgSend};
  for (int e = 0; e < 7; ++e) {
    SCOPED_TRACE(e);
    ASSERT_NE(entries[e], nullptr);
    EXPECT_EQ(entries[e](nullptr, nullptr), n * 100 + e + 2);
  }
  EXPECT_STREQ(o->info.name, gFake[n].facts.name.c_str());
  BXM_FREE(o);
  uint8_t levels[PI_TYPE_COUNT], count = 0;
  piGetServerLevels(t, levels, &count);
  ASSERT_EQ(count, 32);
  // The value is written only to the slot of the image type. The other 31 keep the 255 that
  // piTableCreate filled in.
  for (int type = 0; type < 32; ++type) EXPECT_EQ(levels[type], type == 5 ? 10 : 255) << type;
  EXPECT_EQ(piImagePluginAvailable(), 1);
}

// Which handles a query gives: by type (0 any) and by every bit of the mask.
TEST_F(Plugins, QueriesByTypeAndMask) {
  pitest::Supported on;
  installTwo();
  // The three maps are now 0x5, 0x3 and 0x1. All share bit 0, only pione.dll has bit 2 and only
  // pitwo.dll has bit 1, so mask 0x6 matches none. They must be set before piTableCreate, which
  // reads each record once.
  gFake[0].facts.functionMap = 0x5;
  gFake[2].facts = imageFacts("crypt", "picrypt.dll", "Encryption plug-in");
  gFake[2].facts.type = PI_TYPE_ENCRYPTION;
  gFake[2].facts.functionMap = 0x1;
  // piQueryApp alone is enough here, because entries are bound only for the image type.
  pitest::place("picrypt.dll", "pimgr-crypt.dll", {{"piQueryApp", &queryApp<2>}});
  const std::vector<std::string> order = searchOrder();
  ASSERT_EQ(order.size(), 3u);
  piTableCreate();
  PluginTable* t = piGetTable();
  // Turns a file into the handle it must have got: the third file of the search gets 1313 + 2 =
  // 1315. A file that is not in the search gives 0, which is never a handle.
  auto handleOf = [&](const std::string& file) {
    for (size_t i = 0; i < order.size(); ++i)
      if (order[i] == file) return (uint16_t)(1313 + i);
    return (uint16_t)0;
  };
  struct Case {
    uint32_t mask;
    uint8_t type;
    std::vector<std::string> files;  // in load order
  };
  const Case cases[] = {
      {0, 0, {"pione.dll", "pitwo.dll", "picrypt.dll"}}, {0, 5, {"pione.dll", "pitwo.dll"}},
      {0, 4, {"picrypt.dll"}},                           {0x1, 0, {"pione.dll", "pitwo.dll", "picrypt.dll"}},
      {0x4, 0, {"pione.dll"}},                           {0x5, 5, {"pione.dll"}},
      {0x2, 5, {"pitwo.dll"}},                           {0x6, 0, {}},
      {0, 7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mask " << c.mask << " type " << (int)c.type);
    std::vector<uint16_t> want;
    for (const auto& f : c.files) want.push_back(handleOf(f));
    // The files of a case are written in a fixed order, while the query answers in load order.
    // Handles rise in load order, so sorting brings the two together.
    std::sort(want.begin(), want.end());
    uint16_t ids[PI_MAX_HANDLES] = {};
    const uint8_t n = piQueryPluginIds(t, c.mask, c.type, ids);
    EXPECT_EQ(std::vector<uint16_t>(ids, ids + n), want);
  }
  // Three plug-ins match, but the array has room for one, so a count above 1 would mean a write
  // past its end.
  uint16_t one[1];
  EXPECT_EQ(piQueryPluginIds(t, 0, 0, one, 1), 1) << "never past the caller's room";
  uint8_t levels[PI_TYPE_COUNT], count = 0;
  piGetServerLevels(t, levels, &count);
  EXPECT_EQ(levels[4], 255) << "only image plug-ins have a server level";
  PluginInfo info;
  ASSERT_EQ(piGetInfo(t, handleOf("picrypt.dll"), &info), 1);
  EXPECT_EQ(info.type, PI_TYPE_ENCRYPTION);
  int code = 0;
  EXPECT_EQ(new_PiObj(t, handleOf("picrypt.dll"), nullptr, nullptr, &code), nullptr);
  // The handle is known, so the refusal comes from the type and not from the lookup, which would
  // give 4004.
  EXPECT_EQ(code, 4005);
}

// A library that cannot be loaded or lacks piQueryApp is skipped without a
// message; the others still get the next handles.
TEST_F(Plugins, BadLibrariesAreSkipped) {
  pitest::Supported on;
  ASSERT_TRUE(pitest::setInstallPath(pitest::kInstall));
  pitest::place("pigood.dll", "pimgr-good.dll", imageExports<0>());
  // It exports an init entry but no piQueryApp, so it can be loaded and is then released again.
  pitest::place("pinoquery.dll", "pimgr-noquery.dll", {{"piImgInit", &imgInit<1>}});
  pitest::place("pihidden.dll", "pimgr-hidden.dll", imageExports<2>());
  // Here the loading itself is made to fail. For the next library the file loads, but its
  // piQueryApp cannot be found.
  hostHideLibrary("pimgr-hidden.dll", true);
  pitest::place("pihiddenquery.dll", "pimgr-hiddenquery.dll", imageExports<3>());
  hostHideFunction("pimgr-hiddenquery.dll", "piQueryApp", true);
  // A placed file whose library was never registered, followed by a plain text file with a
  // matching name. Both are found by the search and fail when loaded.
  ASSERT_TRUE(hostPlaceLibrary("C:\\orva\\plugins\\pimissing.dll", "pimgr-neverregistered.dll"));
  std::FILE* f = std::fopen((hostLinuxPath("C:\\orva\\plugins") + "/pitext.dll").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("not a library\n", f);
  std::fclose(f);
  // Messages from placing the files do not count. Only those from building the table do.
  gLogged.clear();
  piTableCreate();
  PluginTable* t = piGetTable();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->magic, PI_TABLE_MAGIC);
  EXPECT_EQ(t->info->creationCode, 0u);
  uint16_t ids[PI_MAX_HANDLES];
  ASSERT_EQ(piQueryPluginIds(t, 0, 0, ids), 1);
  // Five of the six files are skipped, and none of them uses up a number, wherever the search puts
  // them.
  EXPECT_EQ(ids[0], 1313) << "the only plug-in loaded is the first";
  PluginInfo info;
  ASSERT_EQ(piGetInfo(t, 1313, &info), 1);
  EXPECT_EQ(std::string(info.libraryPath), "C:\\orva\\plugins\\pigood.dll");
  EXPECT_EQ(piGetInfo(t, 1314, &info), 0);
  EXPECT_EQ(gFake[2].queries + gFake[3].queries, 0);
  // The text after << is evaluated only when the check fails. The list then has an element, so
  // front() is valid.
  EXPECT_TRUE(gLogged.empty()) << gLogged.front();
}

// A record whose texts lack their terminator is cut at the field's end, and
// the numbers are read little-endian at their offsets whatever else the
// record holds.
int rawQuery(int, PluginQueryRecord* r) {
  // Filling the whole record leaves no zero byte in the text fields, so textField has to stop by
  // size alone.
  std::memset(r->bytes, 'x', sizeof r->bytes);
  // These bytes cover offsets 1300 to 1310: version 34 12, release 02 00, level FF FF, function
  // map 78 56 34 12 and type 05. The first pair reads as 0x1234. The bytes after them stay 'x' and
  // must have no effect.
  const unsigned char tail[] = {0x34, 0x12, 0x02, 0x00, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12, 0x05};
  std::memcpy(r->bytes + 1300, tail, sizeof tail);
  return 0;
}
TEST_F(Plugins, RecordFieldsAreReadAtTheirOffsets) {
  pitest::Supported on;
  ASSERT_TRUE(pitest::setInstallPath(pitest::kInstall));
  pitest::place("piraw.dll", "pimgr-raw.dll", {{"piQueryApp", &rawQuery}});
  piTableCreate();
  PluginInfo info;
  ASSERT_EQ(piGetInfo(piGetTable(), 1313, &info), 1);
  // Each text loses one place to the terminator: the fields of 17, 256 and 1,025 bytes give 16,
  // 255 and 1,024 characters.
  EXPECT_EQ(std::string(info.name), std::string(16, 'x'));
  EXPECT_EQ(std::string(info.libraryName), std::string(255, 'x'));
  EXPECT_EQ(std::string(info.description), std::string(1024, 'x'));
  EXPECT_EQ(info.version, 0x1234);
  EXPECT_EQ(info.release, 2);
  EXPECT_EQ(info.level, 0xFFFF);
  EXPECT_EQ(info.functionMap, 0x12345678u);
  EXPECT_EQ(info.type, 5);
  // An image plug-in without entries: each one empty, and no init counts as
  // initialised.
  int code = -1;
  // With no piImgInit to call, PiInitPlugin gives 0, which new_PiObj takes as success.
  PluginObject* o = new_PiObj(piGetTable(), 1313, nullptr, nullptr, &code);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(o->entries.piImgInit, nullptr);
  EXPECT_EQ(o->entries.piImgSend, nullptr);
  EXPECT_EQ(piGetTable()->first->initialised, 1);
  BXM_FREE(o);
}

TEST_F(Plugins, ObjectsAndTheOneTimeInit) {
  pitest::Supported on;
  ASSERT_TRUE(pitest::setInstallPath(pitest::kInstall));
  pitest::place("pione.dll", "pimgr-one.dll", imageExports<0>());
  piTableCreate();
  PluginTable* t = piGetTable();
  int code = 0;
  // No plug-in has these handles: 0 is never given out, 1312 and 1314 lie on either side of the
  // only one, and the last is 1314 again in its low 16 bits.
  for (int bad : {0, 1312, 1314, 1313 + 65536 + 1}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(new_PiObj(t, bad, nullptr, nullptr, &code), nullptr);
    EXPECT_EQ(code, 4004);
  }
  PluginInfo info;
  EXPECT_EQ(piGetInfo(t, 0, &info), 0);
  // Prefix and time stamp are switched off so that the trace line can be compared as a whole.
  traceSetFlags("ENTER -PREFIX -TIMESTAMP");
  printed();
  // The line is traced before the lookup, so an unknown handle appears in it too.
  EXPECT_EQ(new_PiObj(t, 1400, nullptr, nullptr, &code), nullptr);
  EXPECT_EQ(printed(), "Enter: new_PiObj: handle(1400)\n");
  std::memset(traceFlags, 0, sizeof traceFlags);
  // The handle compares in 16 bits.
  int start = 1, own = 2;
  // This is the first object for the plug-in, so its two arguments are the ones the init entry
  // receives.
  PluginObject* a = new_PiObj(t, 1313 + 65536, &start, &own, &code);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(gFake[0].inits, 1);
  EXPECT_EQ(gFake[0].arg1, &start);
  EXPECT_EQ(gFake[0].arg2, &own);
  PluginObject* b = new_PiObj(t, 1313, nullptr, nullptr, &code);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(gFake[0].inits, 1) << "later objects share the first one's init";
  // Each call allocates its own object, so each has to be freed, while the function pointers in
  // both lead to the same library.
  EXPECT_NE(a, b);
  EXPECT_EQ(a->entries.piImgOpen, b->entries.piImgOpen);
  EXPECT_STREQ(b->info.description, "Image plug-in one");
  BXM_FREE(a);
  BXM_FREE(b);
}

// A failing init: its code, sign-extended, no object, the plug-in left
// uninitialised and the lock free, so the next object tries again.
TEST_F(Plugins, FailedInitIsTriedAgain) {
  pitest::Supported on;
  ASSERT_TRUE(pitest::setInstallPath(pitest::kInstall));
  pitest::place("pione.dll", "pimgr-one.dll", imageExports<0>());
  piTableCreate();
  PluginTable* t = piGetTable();
  struct Case {
    int16_t result;
    int code;
  };
  // 0x8001 as a signed 16-bit number is -32767, which must arrive as that int and not as 32769.
  // The positive 4123 shows that failure does not depend on the sign.
  const Case cases[] = {{-3, -3}, {(int16_t)0x8001, -32767}, {4123, 4123}};
  int tries = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    gFake[0].initResult = c.result;
    int code = 0;
    EXPECT_EQ(new_PiObj(t, 1313, nullptr, nullptr, &code), nullptr);
    EXPECT_EQ(code, c.code);
    // The count rises by one for each case, so every call really ran the init entry again.
    EXPECT_EQ(gFake[0].inits, ++tries);
    EXPECT_EQ(t->first->initialised, 0);
  }
  // Another thread takes the lock at once.
  gFake[0].initResult = 0;
  std::atomic<int> done{0};
  std::atomic<PluginObject*> made{nullptr};
  // The thread is detached and watched with a time limit. If the failed calls had left the lock
  // taken, a join would hang, while this way the test fails after five seconds.
  std::thread([&] {
    int code = -1;
    // made is stored before done, so once done is seen as 1 the pointer can be read.
    made = new_PiObj(t, 1313, nullptr, nullptr, &code);
    done = 1;
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(done.load(), 1) << "the table lock was left taken";
  ASSERT_NE(made.load(), nullptr);
  EXPECT_EQ(t->first->initialised, 1);
  BXM_FREE(made.load());
}

// Objects made at once by several threads: the init runs once.
TEST_F(Plugins, InitRunsOnceUnderConcurrentObjects) {
  pitest::Supported on;
  ASSERT_TRUE(pitest::setInstallPath(pitest::kInstall));
  pitest::place("pione.dll", "pimgr-one.dll", imageExports<0>());
  piTableCreate();
  PluginTable* t = piGetTable();
  // Keeps the first thread inside the init entry for 30 ms, long enough for the others to reach
  // the lock while the flag is still 0.
  gFake[0].initDelayMs = 30;
  constexpr int kThreads = 4;
  std::atomic<int> done{0}, made{0};
  for (int i = 0; i < kThreads; ++i)
    std::thread([&] {
      int code = -1;
      if (PluginObject* o = new_PiObj(t, 1313, nullptr, nullptr, &code)) {
        BXM_FREE(o);
        // Counted before done, so when all four are done, made is final as well.
        ++made;
      }
      ++done;
    }).detach();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (done < kThreads && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(done.load(), kThreads);
  EXPECT_EQ(made.load(), kThreads);
  // All four got an object, yet the three that waited found the flag set.
  EXPECT_EQ(gFake[0].inits, 1);
}

// PiInitPlugin works only on the entries it is given, so this test needs no table and no installed
// library.
TEST_F(Plugins, InitEntryRules) {
  // The empty braces set every entry to null.
  PluginImageEntries none{};
  int a = 0;
  EXPECT_EQ(PiInitPlugin(&none, PI_TYPE_IMAGE, &a, &a), 0) << "no init entry";
  EXPECT_EQ(PiInitPlugin(&none, PI_TYPE_ENCRYPTION, &a, &a), 0) << "no init entry, any type";
  PluginImageEntries e{};
  e.piImgInit = imgInit<4>;
  gFake[4].initResult = -2;
  // The type is refused before the entry is called, which the unchanged count of inits confirms.
  EXPECT_EQ(PiInitPlugin(&e, PI_TYPE_ENCRYPTION, &a, &a), 4005);
  EXPECT_EQ(gFake[4].inits, 0);
  EXPECT_EQ(PiInitPlugin(&e, PI_TYPE_IMAGE, &a, nullptr), -2);
  EXPECT_EQ(gFake[4].arg1, &a);
  EXPECT_EQ(gFake[4].arg2, nullptr);
  traceSetFlags("ENTER");
  printed();
  PiInitPlugin(&none, PI_TYPE_IMAGE, nullptr, nullptr);
  // The prefix is left on here, so the line is searched for instead of compared as a whole.
  EXPECT_NE(printed().find("Enter: PiInitPlugin\n"), std::string::npos);
}

TEST_F(Plugins, TypeNames) {
  const struct {
    int type;
    const char* name;
  } cases[] = {{4, "Encryption"}, {5, "Image"}, {0, "Invalid"}, {6, "Invalid"}, {255, "Invalid"}, {-1, "Invalid"}};
  for (const auto& c : cases) {
    char out[32] = "?";
    piTypeName(c.type, out, sizeof out);
    EXPECT_STREQ(out, c.name) << c.type;
  }
  // Four bytes hold three characters and the terminator.
  char small[4];
  piTypeName(4, small, sizeof small);
  EXPECT_STREQ(small, "Enc");
}

// The whole report with two image plug-ins and the table's details.
TEST_F(Plugins, ReportOfTwoImagePlugins) {
  pitest::Supported on;
  installTwo();
  // The top bit and the largest 16-bit level show that both are printed as unsigned: 0x80000001
  // and 65535, not negative numbers.
  gFake[1].facts.functionMap = 0x80000001;
  gFake[1].facts.version = 10;
  gFake[1].facts.release = 0;
  gFake[1].facts.level = 65535;
  const std::vector<std::string> order = searchOrder();
  ASSERT_EQ(order.size(), 2u);
  piTableCreate();
  // Builds the text expected for one plug-in from its file name, so the two blocks can be put
  // together in whichever order the search gives.
  auto block = [&](const std::string& file) {
    const bool one = file == "pione.dll";
    return std::string(one ? "Image plug-in one\n" : "Image plug-in two\n") +
           (one ? "plug-in name : imgone\n" : "plug-in name : imgtwo\n") +
           (one ? "library name : piimgone.dll\n" : "library name : piimgtwo.dll\n") + "library path : C:\\orva\\plugins\\" +
           file + "\n" + (one ? "function map : 0x00000003\n" : "function map : 0x80000001\n") +
           "plug-in type : Image\n" + (one ? "plug-in ver. : 2.1.7\n" : "plug-in ver. : 10.0.65535\n") + "\n";
  };
  const std::string installed = "<<< Installed plug-ins: >>>\n" + block(order[0]) + block(order[1]);
  printed();
  piPrintInfo(0);
  EXPECT_EQ(printed(), installed);
  piPrintInfo(1);
  // The plug-in blocks come again unchanged, followed by the table part. Only type 5 has a level,
  // so a single level line appears. A creation code of zero prints without the 0x prefix.
  EXPECT_EQ(printed(), installed +
                           "<<< Plug-in table information >>>\n"
                           "Plug-in directory search path       : C:\\orva\\plugins\n"
                           "Plug-in name criteria               : pi*.dll\n"
                           "Plug-in load member name            : n/a\n"
                           "Supported plug-in type/server level : 0x05, 0x0000000a\n"
                           "Return code from piTable creation   : 00000000\n\n");
}

// Trace output is on while the report runs and as it was afterwards; for the
// space-management client it is off afterwards.
TEST_F(Plugins, ReportLeavesTraceOutputAsItWas) {
  struct Case {
    int clientType;  // -1: no process option object
    bool onBefore;
    bool onAfter;
  };
  // The fifth case is the special one: output was on, yet it must be off afterwards because of the
  // client type. The other cases end as they began.
  const Case cases[] = {{-1, false, false}, {-1, true, true},          {ctCLBackup, true, true},
                        {ctCLBackup, false, false}, {ctCLSpaceMGT, true, false}, {ctCLSpaceMGT, false, false}};
  // The hook stays off in this test, so each report is a single line and only the trace state
  // varies.
  piTableCreate();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.clientType << " " << c.onBefore);
    // The object of the case before is detached from the process first and deleted after that.
    optSetProcessOptionObject(nullptr);
    if (options_) delete_OptionObject(options_);
    options_ = nullptr;
    if (c.clientType >= 0) useClientType(c.clientType);
    if (c.onBefore) traceEnable();
    else traceDisable();
    // Reads away what came before, so the next comparison sees this report only.
    printed();
    piPrintInfo(1);
    EXPECT_EQ(printed(), "Plug-ins are not supported on this platform.\n") << "printed with output off too";
    EXPECT_EQ(traceIsEnabled() != 0, c.onAfter);
  }
}

// The end: each initialised plug-in's piTerminate, the libraries left
// loaded, no table; a second end does nothing.
TEST_F(Plugins, DestroyTerminatesInitialisedPluginsOnly) {
  pitest::Supported on;
  installTwo();
  piTableCreate();
  PluginTable* t = piGetTable();
  int code = 0;
  const std::vector<std::string> order = searchOrder();
  // Handle 1313 belongs to whichever file the search gives first, so the fake to watch is worked
  // out from the order.
  const int first = order[0] == "pione.dll" ? 0 : 1;
  PluginObject* o = new_PiObj(t, 1313, nullptr, nullptr, &code);
  ASSERT_NE(o, nullptr);
  // Freeing an object does not terminate the plug-in. That happens only when the table ends.
  BXM_FREE(o);
  piTableDestroy();
  EXPECT_EQ(piGetTable(), nullptr);
  EXPECT_EQ(gFake[first].terminates, 1);
  EXPECT_EQ(gFake[1 - first].terminates, 0) << "never initialised";
  // GetModuleHandleA finds only modules that are loaded in the process and does not load one
  // itself.
  EXPECT_NE(GetModuleHandleA("C:\\orva\\plugins\\pione.dll"), nullptr) << "libraries stay loaded";
  EXPECT_NE(GetModuleHandleA("C:\\orva\\plugins\\pitwo.dll"), nullptr);
  piTableDestroy();
  // The second call finds no table to take, so the count stays at 1.
  EXPECT_EQ(gFake[first].terminates, 1);
  int again = 0;
  // The table pointer is null now, which gives the same code as an incomplete table.
  EXPECT_EQ(new_PiObj(piGetTable(), 1313, nullptr, nullptr, &again), nullptr);
  EXPECT_EQ(again, 4001);
  EXPECT_EQ(piImagePluginAvailable(), 0);
  // A new table starts the handles from 1313 again and initialises afresh.
  piTableCreate();
  ASSERT_NE(piGetTable(), nullptr);
  o = new_PiObj(piGetTable(), 1313, nullptr, nullptr, &code);
  ASSERT_NE(o, nullptr);
  // The flag lived in the freed record, so the new record starts at 0 and the same library is
  // initialised a second time.
  EXPECT_EQ(gFake[first].inits, 2);
  BXM_FREE(o);
}

// The console handler's end and the shut-down's may meet: the table ends
// once.
TEST_F(Plugins, EndsThatMeetEndTheTableOnce) {
  pitest::Supported on;
  ASSERT_TRUE(pitest::setInstallPath(pitest::kInstall));
  pitest::place("pione.dll", "pimgr-one.dll", imageExports<0>());
  piTableCreate();
  int code = 0;
  PluginObject* o = new_PiObj(piGetTable(), 1313, nullptr, nullptr, &code);
  ASSERT_NE(o, nullptr);
  BXM_FREE(o);
  // Set only after the object was made, so the init is not slowed. The 50 ms keep one call inside
  // piTerminate while the other arrives.
  gFake[0].initDelayMs = 50;  // a slow piTerminate
  std::atomic<int> done{0};
  std::thread([&] {
    piTableDestroy();
    ++done;
  }).detach();
  // Either call may win the exchange of the table pointer. The loser gets null and returns at
  // once, without waiting for the winner, so the test waits for the thread before it checks the
  // count.
  piTableDestroy();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(done.load(), 1);
  EXPECT_EQ(gFake[0].terminates, 1);
  EXPECT_EQ(piGetTable(), nullptr);
}

// The console handler ends the table before the process ends.
TEST_F(Plugins, ConsoleEventDestroysTheTable) {
  pitest::Supported on;
  ASSERT_TRUE(pitest::setInstallPath(pitest::kInstall));
  pitest::place("pione.dll", "pimgr-one.dll", imageExports<0>());
  piTableCreate();
  int code = 0;
  PluginObject* o = new_PiObj(piGetTable(), 1313, nullptr, nullptr, &code);
  ASSERT_NE(o, nullptr);
  BXM_FREE(o);
  // The handler is called directly, so no real event is raised. FALSE tells Windows that the event
  // was not handled, and the next handler in line gets it.
  EXPECT_EQ(ConsoleEventHandler(CTRL_C_EVENT), FALSE);
  EXPECT_EQ(piGetTable(), nullptr);
  EXPECT_EQ(gFake[0].terminates, 1);
}

// Libraries load from an absolute directory only: a relative install path,
// or the ".\plugins" fallback, never loads what a current directory holds.
TEST_F(Plugins, RelativeDirectoriesAreNotSearched) {
  struct Case {
    const char* what;
    const char* installPath;  // null: none
    const char* shown;
  };
  // "C:orva" names a drive but no root, so it still depends on a current directory and must be
  // refused like the other two.
  const Case cases[] = {{"fallback", nullptr, ".\\plugins"},
                        {"relative install path", "orva", "orva\\plugins"},
                        {"drive-relative install path", "C:orva", "C:orva\\plugins"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pitest::clearInstall();
    pitest::Supported on;
    if (c.installPath) {
      ASSERT_TRUE(pitest::setInstallPath(c.installPath));
    }
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\"));
    hostRegisterLibrary("pimgr-planted.dll", imageExports<5>());
    ASSERT_TRUE(hostPlaceLibrary("C:\\plugins\\piplanted.dll", "pimgr-planted.dll"));
    ASSERT_TRUE(hostPlaceLibrary("C:\\orva\\plugins\\piplanted.dll", "pimgr-planted.dll"));
    piTableCreate();
    EXPECT_EQ(piGetTable()->info->creationCode, 0xC1020000u);
    // The count covers all cases so far, since gFake is not reset between them: a load in any case
    // would show.
    EXPECT_EQ(gFake[5].queries, 0);
    printed();
    piPrintInfo(1);
    // The report names the directory as it was put together, although the search left it out.
    EXPECT_NE(printed().find(std::string("Plug-in directory search path       : ") + c.shown + "\n"), std::string::npos);
  }
}
