// Engine start and shut-down: the order of the set-up and of the stop
// (followed through the services' seams and the program hooks below), each
// client type, refused types, the result flags of each failure, the early
// and late option lists, and starting again in the same process.
#include "engstart.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>
#include "anchor.h"
#include "bxmem.h"
#include "engseams.h"
#include "errlog.h"
#include "hostfixture.h"
#include "inclexcl.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "optblock.h"
#include "optfile.h"
#include "optmgr.h"
#include "optnames.h"
#include "orva/host.h"
#include "orvawin.h"
#include "pitest.h"
#include "plugin.h"
#include "psthread.h"
#include "seams.h"
#include "thrdmgr.h"
#include "trace.h"

#ifndef ORVA_BIN_DIR
#error ORVA_BIN_DIR must name the directory of the compiled repository
#endif

namespace {

// Steps in the order they were called: the seam recorders, the program hooks and the plug-in
// entries append to it. Tests compare it whole or count single steps, so a test that checks only
// its last run has to clear it between runs.
std::vector<std::string> gOrder;
// The record of the current start. The plug-in's query entry reads catalogOpen through it while
// engStart is still running, which no parameter of that entry would allow. record() sets it and
// TearDown clears it.
EngineStartRecord* gRec = nullptr;
// What bxcProcessArgs answers. With -1 engStartServices marks the failure as already reported;
// another non-zero value, such as 5, becomes resultCode with reported left at 0.
int gArgsResult = 0;
// The port in the current option block at the moment bxcProcessArgs runs, or -1 when there is no
// block. It separates what the options file set from what the late list sets afterwards.
int gTcpPortAtArgs = -1;
std::vector<std::string> gArgsSeen;
std::vector<int> gFailLines;
// A copy of what the hook was shown. engStartServices frees its option-error record as soon as the
// hook returns, so the path is kept as a string of its own and not as a pointer into that record.
struct Reported {
  std::string path;
  int rc;
  int lineNumber;
};
std::vector<Reported> gReports;
int gFioInitResult = 0;
int gFioPostResult = 0;
std::vector<std::string> gLogged;

void rec(const std::string& what) { gOrder.push_back(what); }
std::string flag(const char* name, bool on) { return std::string(name) + (on ? "=1" : "=0"); }
// Tells whether the catalogue's process-wide record is set up, not whether a catalogue is open. It
// turns 1 with nlGlobalInit and 0 with nlGlobalTerm, so a step's "nl=" flag places that step
// before or after those two calls, which have no recorder of their own.
bool catalogueUp() { return nlGetGlobal()->priv != nullptr; }

int captureLog(const char* text) {
  gLogged.push_back(text);
  return (int)std::strlen(text);
}

int count(const std::string& what) { return (int)std::count(gOrder.begin(), gOrder.end(), what); }

// The entries are plain function pointers, so the lambdas capture nothing and work on the globals
// above. Calling this again puts back every entry and mark it covers, which the tests that remove
// a seam use to undo the removal of the previous case.
void installRecorders() {
  engSeams* s = engGetSeams();
  s->commInitMethodTable = [] { rec("commInitMethodTable"); };
  s->commInitLock = []() -> int {
    rec("commInitLock");
    return 0;
  };
  // Expected with nl=0: engGlobalTerm unloads the communication methods first, then ends the
  // catalogue's record, and only then ends this lock.
  s->commTermLock = [] { rec("commTermLock " + flag("nl", catalogueUp())); };
  s->commUnloadAllMethods = [] { rec("commUnloadAllMethods " + flag("nl", catalogueUp())); };
  s->fioLockCreate = []() -> int {
    rec("fioLockCreate");
    return 0;
  };
  s->fioLockDestroy = [] { rec("fioLockDestroy"); };
  s->fioSubSysInit = []() -> int {
    // Expected with options=0, because the file subsystem starts before the option manager, which
    // makes the process option object, is created. A later move of this step would turn the flag
    // to 1.
    rec("fioSubSysInit " + flag("options", optGetProcessOptionObject() != nullptr));
    return gFioInitResult;
  };
  s->fioSubSysPostOptions = []() -> int {
    rec("fioSubSysPostOptions");
    return gFioPostResult;
  };
  s->fioSubSysFreeLibs = []() -> int {
    // Expected with anchor=0: engShutdown ends the threads and destroys the anchor before it frees
    // the file subsystem's libraries.
    rec("fioSubSysFreeLibs " + flag("anchor", anchorGetProcessAnchor() != nullptr));
    return 0;
  };
  s->pswdInitLock = []() -> int {
    rec("pswdInitLock " + flag("nl", catalogueUp()));
    return 0;
  };
  s->pswdTermLock = [] { rec("pswdTermLock"); };
  s->dc_InitDcGlobal = [] { rec("dc_InitDcGlobal " + flag("nl", catalogueUp())); };
  s->dc_TermDcGlobal = [] { rec("dc_TermDcGlobal"); };
  s->keyInitKeyRing = [] { rec("keyInitKeyRing"); };
  s->keyTermKeyRing = [] { rec("keyTermKeyRing"); };
  // The cipher, the server options and the policy set live above this
  // library; the start only asks whether they are there and never calls
  // them.
  seamSetInstalled(SEAM_DES, 1);
  seamSetInstalled(SEAM_SERVER_OPTIONS, 1);
  seamSetInstalled(SEAM_POLICY, 1);
}

// Only the seams that exist today, as a program that links them has them.
void installRequiredOnly() {
  // The recorders go onto a reset table, the table is copied, reset again, and the entries below
  // are copied back one by one. An entry that is not in the list therefore ends with its reset
  // value, even if installRecorders sets it. A seam that becomes required needs its entries added
  // here.
  engSeamsReset();
  installRecorders();
  engSeams* s = engGetSeams();
  // A copy by value, since s points at the live table and the next reset overwrites it.
  engSeams d = *s;
  engSeamsReset();
  s->commInitMethodTable = d.commInitMethodTable;
  s->commInitLock = d.commInitLock;
  s->commTermLock = d.commTermLock;
  s->commUnloadAllMethods = d.commUnloadAllMethods;
  s->pswdInitLock = d.pswdInitLock;
  s->pswdTermLock = d.pswdTermLock;
  s->fioLockCreate = d.fioLockCreate;
  s->fioLockDestroy = d.fioLockDestroy;
  s->fioSubSysInit = d.fioSubSysInit;
  s->fioSubSysPostOptions = d.fioSubSysPostOptions;
  s->fioSubSysFreeLibs = d.fioSubSysFreeLibs;
  s->dc_InitDcGlobal = d.dc_InitDcGlobal;
  s->dc_TermDcGlobal = d.dc_TermDcGlobal;
  s->keyInitKeyRing = d.keyInitKeyRing;
  s->keyTermKeyRing = d.keyTermKeyRing;
}

}  // namespace

// ---- the program hooks of this test program ----

int bxcProcessArgs(int argc, char** argv) {
  rec("bxcProcessArgs");
  // Copies argc elements and so stops before the closing null pointer, from which no string could
  // be made. The copies stay valid when a test later changes args_.
  gArgsSeen.assign(argv, argv + argc);
  optionBlock* b = optGetCurrentOptionBlock();
  gTcpPortAtArgs = b ? b->tcpPortNum : -1;
  return gArgsResult;
}

// Unlike a hook that ends the process, this one returns, so failLine goes on to set resultCode 102
// and reported 1, and the tests can check both.
void clcInitAllocFailure(int line) {
  rec("clcInitAllocFailure");
  gFailLines.push_back(line);
}

void clcOptionErrorReport(optErrObj* err) {
  rec("clcOptionErrorReport");
  gReports.push_back({err->filePath, err->resultCode, err->lineNumber});
}

// Runs after each read of the client options file, also after a read that failed: the missing-file
// test counts one call. A count of 0 therefore proves that the start ended before the read.
void clcOptionsReadHook(optionObject*) { rec("afterRead"); }

int ReadHiddenInput(char* buffer, int capacity) {
  if (buffer && capacity > 0) buffer[0] = '\0';
  return 0;
}

namespace {

// The closing 0 is needed, as inList stops at nothing else. TCPPORT is left out on purpose: a port
// on the command line is passed over with this list, so the port in the option block comes from
// the options file.
const uint16_t kNightkeepEarly[] = {OPT_OPTFILE,  OPT_USELARGEBUFFERS, OPT_LARGECOMMBUFFERS, OPT_TRACEMAX,
                                    OPT_TRACEFILE, OPT_CLUSTERNODE,    OPT_NODENAME,         0};
// Accepts no option, but is not the same as a null list: with this one engApplyCmdLineOptions
// still walks the arguments and skips each option, while null makes it return 0 at once.
const uint16_t kEmpty[] = {0};
// TCPPORT matches at the first entry; any other id reaches ENG_ALL_OPTIONS at the second and
// matches there. That includes the id of a name that is no option, which is then refused and not
// passed over.
const uint16_t kAll[] = {OPT_TCPPORT, ENG_ALL_OPTIONS, 0};

// Gives each test a stopped engine with recording seams, a work folder holding an options file
// with port 1600, and a start record for a backup client. A test that needs other arguments
// changes args_ and then calls record(), because the record points into those strings.
class EngStart : public orva::test::HostTest {
 public:
  void SetUp() override {
    HostTest::SetUp();
    gOrder.clear();
    gArgsSeen.clear();
    gFailLines.clear();
    gReports.clear();
    gLogged.clear();
    gArgsResult = 0;
    gTcpPortAtArgs = -1;
    gFioInitResult = 0;
    gFioPostResult = 0;
    savedOps_ = *optGetForeignOps();
    engSeamsReset();
    installRecorders();
    logMsgSetSink(captureLog);
    thrdSetCreateDelay(0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Kept before the current directory moves to the work folder, so that TearDown can go back
    // before the base class does its own clean-up.
    oldCwd_ = cwd;
    ASSERT_TRUE(CreateDirectoryA(work_.c_str(), nullptr));
    workDir_ = hostLinuxPath(work_);
    ASSERT_TRUE(SetCurrentDirectoryA(work_.c_str()));
    // The programs' folder, where the compiled repository is, as a drive.
    ASSERT_TRUE(hostMapDrive('Y', ORVA_BIN_DIR));
    ASSERT_TRUE(hostSetComputerName("NODE1"));
    // Has to come after workDir_ is set, since write() builds the path from it, and before
    // BXM_CONFIG, which takes the name returned here.
    optFile_ = write("bxm.opt", "TCPPORT 1600\n");
    SetEnvironmentVariableA("BXM_DIR", kBinDir);
    SetEnvironmentVariableA("BXM_LOG", work_.c_str());
    SetEnvironmentVariableA("BXM_CONFIG", optFile_.c_str());
    args_ = {"prog"};
    record(ctCLBackup);
  }
  void TearDown() override {
    // Either sign is enough: engGlobalInit alone leaves the engine initialised without an anchor,
    // while a start that failed in its services leaves both. The stop comes before the seams are
    // reset, so it still runs through the recorders.
    if (engIsInitialised() || anchorGetProcessAnchor()) engStop();
    // A test that left early at a failed ASSERT may not have reached its own call, and the fault
    // would then reach the next test.
    hostFaultClear();
    // engGlobalInit sets the thread mode from the client type on each accepted call, so an
    // administrative client run last would leave the process single-threaded for what follows.
    psThreadInit(1);
    nlStrTableFill();
    logMsgSetSink(nullptr);
    engSeamsReset();
    seamSetInstalled(SEAM_DES, 0);
    *optGetForeignOps() = savedOps_;
    thrdSetCreateDelay(THRD_CREATE_DELAY_MS);
    for (const char* v : {"BXM_DIR", "BXM_LOG", "BXM_CONFIG"}) SetEnvironmentVariableA(v, nullptr);
    unsetenv("ORVA_COMPUTERNAME");
    EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
    // It points into this fixture object, which ends with the test.
    gRec = nullptr;
    HostTest::TearDown();
  }
  // Writes a file in the work folder; its Windows name.
  std::string write(const std::string& name, const std::string& text) {
    // The file is made through its Linux path, while the caller gets the Windows name the engine
    // is to be given: "bxm.opt" returns C:\work\bxm.opt. Opening with "wb" empties an existing
    // file, so a second call replaces the options and does not add to them.
    std::string p = workDir_ + "/" + name;
    FILE* f = std::fopen(p.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      std::fputs(text.c_str(), f);
      std::fclose(f);
    }
    return work_ + "\\" + name;
  }
  // A fresh start record over args_.
  void record(int type, const uint16_t* early = kNightkeepEarly, const uint16_t* late = kEmpty) {
    // The pointers go into the strings of args_ itself, hence the loop by reference. Changing
    // args_ afterwards can leave them dangling, so call this again after each change. With
    // {"prog", "-X"} argc is 2 and argv_ has 3 elements, the last one null.
    argv_.clear();
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    // Clears the results of an earlier run, such as the anchor and catalogOpen, and also
    // optFileName. A test that names an options file in the record must therefore do so after this
    // call.
    std::memset(&rec_, 0, sizeof rec_);
    rec_.clientType = type;
    rec_.argc = (int32_t)args_.size();
    rec_.argv = argv_.data();
    rec_.earlyOptions = early;
    rec_.lateOptions = late;
    rec_.cleanUpTable = cleanUps_;
    gRec = &rec_;
  }
  optionBlock* block() {
    optionObject* o = optGetProcessOptionObject();
    return o ? o->options : nullptr;
  }
  // What engShutdown(1) has to leave behind, whether the run succeeded or failed half-way. Tests
  // that stop the engine themselves call it straight after the stop.
  void expectStopped() {
    EXPECT_EQ(engIsInitialised(), 0);
    EXPECT_EQ(anchorGetProcessAnchor(), nullptr);
    EXPECT_EQ(optGetProcessOptionObject(), nullptr);
    EXPECT_EQ(engIsWindowProgram(), 0);
  }
  // Looks inside one logged text at a time; words spread over two calls of the sink are not found.
  bool logged(const std::string& text) {
    for (const std::string& l : gLogged)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  EngineStartRecord rec_{};
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  tsdCleanUpFn cleanUps_[ENG_CLEANUP_ENTRIES] = {};
  static constexpr const char* kBinDir = "Y:\\";
  std::string work_ = "C:\\work";  // Windows name; the current directory
  std::string workDir_;             // its Linux path
  std::string oldCwd_, optFile_;
  optForeignOps savedOps_{};
};

// The flags show the order of steps without a recorder. pswdInitLock has nl=0 and dc_InitDcGlobal
// nl=1, so nlGlobalInit lies between them; in the stop commUnloadAllMethods has nl=1 and
// commTermLock nl=0, so nlGlobalTerm lies between those.
TEST_F(EngStart, OrderOfStartAndStop) {
  ASSERT_EQ(engStart(&rec_), 0);
  EXPECT_EQ(gTcpPortAtArgs, 1600) << "the arguments are processed after the options file";
  ASSERT_EQ(engStop(), 0);
  const std::vector<std::string> expected = {
      "commInitMethodTable",
      "commInitLock",
      "fioLockCreate",
      "pswdInitLock nl=0",
      "dc_InitDcGlobal nl=1",
      "keyInitKeyRing",
      "fioSubSysInit options=0",
      "afterRead",
      "bxcProcessArgs",
      "fioSubSysPostOptions",
      "fioSubSysFreeLibs anchor=0",
      "commUnloadAllMethods nl=1",
      "commTermLock nl=0",
      "fioLockDestroy",
      "pswdTermLock",
      "dc_TermDcGlobal",
      "keyTermKeyRing",
  };
  EXPECT_EQ(gOrder, expected);
  expectStopped();
}

// A stand-in image plug-in that records when the start and the stop reach it.
int engPiQuery(int, PluginQueryRecord* r) {
  // Expected with catalog=1: engStartServices sets catalogOpen just before it creates the plug-in
  // table, and creating the table is what queries the plug-in.
  rec("piQueryApp " + flag("catalog", gRec && gRec->catalogOpen));
  pitest::fillQuery(r->bytes, {"engpi", "piengine.dll", "Engine start plug-in", 1, 0, 0, 0, PI_TYPE_IMAGE});
  return 0;
}
int16_t engPiInit(void*, void*) {
  rec("piImgInit");
  return 0;
}
// Expected with options=1, because engShutdown destroys the plug-in table before it frees the
// process option object.
void engPiTerminate() { rec("piTerminate " + flag("options", optGetProcessOptionObject() != nullptr)); }

// The plug-in table lives from the open catalogue to the stop, which
// terminates the initialised plug-in while the process options still exist.
TEST_F(EngStart, PluginTableFromTheCatalogueToTheStop) {
  // The first run has no plug-in support: the table still exists, but its creation code says so.
  // The second run below turns the support on and places a plug-in.
  ASSERT_EQ(engStart(&rec_), 0);
  ASSERT_NE(piGetTable(), nullptr);
  EXPECT_EQ(piGetTable()->info->creationCode, PI_CODE_NOT_SUPPORTED) << "no plug-ins in this client";
  ASSERT_EQ(engStop(), 0);
  EXPECT_EQ(piGetTable(), nullptr);

  pitest::Supported on;
  ASSERT_TRUE(pitest::setInstallPath(pitest::kInstall));
  pitest::place("piengine.dll", "piengstart.dll",
                {{"piQueryApp", &engPiQuery}, {"piImgInit", &engPiInit}, {"piTerminate", &engPiTerminate}});
  gOrder.clear();
  // A new record is needed here: catalogOpen is still 1 from the first run, and the query entry
  // would record catalog=1 even if the table were created too early.
  record(ctCLBackup);
  ASSERT_EQ(engStart(&rec_), 0);
  PluginTable* t = piGetTable();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->info->creationCode, 0u);
  uint16_t ids[PI_MAX_HANDLES];
  ASSERT_EQ(piQueryPluginIds(t, 0, PI_TYPE_IMAGE, ids), 1);
  int code = -1;
  // Making an object is what calls piImgInit, so that step is recorded after fioSubSysPostOptions,
  // while the query was already recorded during the start.
  PluginObject* o = new_PiObj(t, ids[0], nullptr, nullptr, &code);
  ASSERT_NE(o, nullptr) << code;
  // Freed before the stop, which gives back the heap the object came from when no terminated
  // thread is still running.
  BXM_FREE(o);
  ASSERT_EQ(engStop(), 0);
  EXPECT_EQ(piGetTable(), nullptr);
  const std::vector<std::string> expected = {
      "commInitMethodTable", "commInitLock", "fioLockCreate", "pswdInitLock nl=0", "dc_InitDcGlobal nl=1",
      "keyInitKeyRing", "fioSubSysInit options=0", "piQueryApp catalog=1", "afterRead", "bxcProcessArgs",
      "fioSubSysPostOptions", "piImgInit", "fioSubSysFreeLibs anchor=0", "piTerminate options=1",
      "commUnloadAllMethods nl=1", "commTermLock nl=0", "fioLockDestroy", "pswdTermLock", "dc_TermDcGlobal",
      "keyTermKeyRing",
  };
  EXPECT_EQ(gOrder, expected);
}

// ctCLAPI is missing from the table because the start refuses it. Multi-threaded are the two
// backup clients, ctCLDICAD and ctCLDIAGENT; only ctGUIBackup is a window program.
TEST_F(EngStart, EveryAcceptedClientType) {
  struct Case {
    int type;
    int multiThreaded;
    int window;
  };
  const Case cases[] = {{ctCLBackup, 1, 0}, {ctCLAdmin, 0, 0}, {ctGUIBackup, 1, 1}, {ctGUIAdmin, 0, 0},
                        {ctGUISched, 0, 0}, {ctCLSpaceMGT, 0, 0}, {ctCLDICAD, 1, 0}, {ctCLDIAGENT, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    record(c.type);
    ASSERT_EQ(engStart(&rec_), 0);
    EXPECT_EQ(rec_.resultCode, 0);
    EXPECT_EQ(rec_.catalogOpen, 1);
    EXPECT_EQ(rec_.reported, 0);
    EXPECT_EQ(psThreadIsMultiThreaded(), c.multiThreaded);
    EXPECT_EQ(engIsWindowProgram(), c.window);
    ASSERT_NE(rec_.anchor, nullptr);
    EXPECT_EQ(rec_.anchor, anchorGetProcessAnchor());
    auto* tm = static_cast<ThreadManager*>(anchorGetSlot(rec_.anchor, ANCHOR_THREAD_MANAGER));
    auto* mgr = static_cast<optMgr*>(anchorGetSlot(rec_.anchor, ANCHOR_OPTION_MANAGER));
    ASSERT_NE(tm, nullptr);
    ASSERT_NE(mgr, nullptr);
    optionObject* o = optGetProcessOptionObject();
    // The anchor's option manager and the process-wide pointer must name the same object. The
    // assertion stops the test here because the lines below read through that pointer.
    ASSERT_EQ(o, mgr->data->options);
    EXPECT_EQ(o->priv->clitype, c.type);
    EXPECT_EQ(tm->thrdGetSpecific(tm, THRD_KEY_OPTIONS), o) << "the main thread's slot 1";
    EXPECT_STREQ(tm->thrdGetName(tm), "main");
    EXPECT_EQ(o->options->tcpPortNum, 1600);
    EXPECT_EQ(std::string(mgr->optMgrGetOptFileName(mgr)), optFile_);
    ASSERT_EQ(engStop(), 0);
    expectStopped();
  }
}

TEST_F(EngStart, RefusedClientTypes) {
  // ctCLAPI lies inside the accepted range and is refused by name; 9 is just above the last type,
  // -1 just below the first.
  for (int type : {(int)ctCLAPI, 9, -1, 100}) {
    SCOPED_TRACE(type);
    record(type);
    // A value the start never gives for this case, so the -1 below proves that engStart wrote the
    // refusal into the record.
    rec_.resultCode = 55;
    EXPECT_EQ(engStart(&rec_), -1);
    EXPECT_EQ(rec_.resultCode, -1);
    EXPECT_EQ(rec_.catalogOpen, 0);
    EXPECT_EQ(rec_.reported, 0);
    EXPECT_EQ(rec_.anchor, nullptr);
    EXPECT_TRUE(gOrder.empty()) << "no service was created";
    EXPECT_EQ(engIsInitialised(), 0);
  }
}

TEST_F(EngStart, MissingOptionsFile) {
  std::string missing = work_ + "\\missing.opt";
  SetEnvironmentVariableA("BXM_CONFIG", missing.c_str());
  ASSERT_EQ(engStart(&rec_), -1);
  EXPECT_EQ(rec_.resultCode, 406);
  EXPECT_EQ(rec_.reported, 1);
  EXPECT_EQ(rec_.catalogOpen, 1);
  // The engine makes this report itself: for a missing file engStartServices fills an option-error
  // record with the file's name and passes it to the hook, unless the client is the window
  // program.
  ASSERT_EQ(gReports.size(), 1u);
  EXPECT_EQ(gReports[0].path, missing);
  EXPECT_EQ(gReports[0].rc, 406);
  EXPECT_EQ(count("bxcProcessArgs"), 0);
  EXPECT_EQ(count("afterRead"), 1);
  engStop();
  expectStopped();

  // The window program reopens the catalogue instead of reporting.
  gReports.clear();
  record(ctGUIBackup);
  // The catalogue opens again without trouble here, so 406 stays the result. Had the second
  // opening failed, its code would have replaced 406.
  ASSERT_EQ(engStart(&rec_), -1);
  EXPECT_EQ(rec_.resultCode, 406);
  EXPECT_EQ(rec_.reported, 1);
  EXPECT_TRUE(gReports.empty());
}

TEST_F(EngStart, InvalidOptionsFileLine) {
  write("bxm.opt", "TCPPORT 1600\nTCPPORT 7\n");
  ASSERT_EQ(engStart(&rec_), -1);
  EXPECT_EQ(rec_.resultCode, 400);
  EXPECT_EQ(rec_.reported, 1);
  ASSERT_EQ(gReports.size(), 1u);
  EXPECT_EQ(gReports[0].lineNumber, 2);
  EXPECT_EQ(gReports[0].path, optFile_);
}

TEST_F(EngStart, EarlyListBeforeTheOptionsFile) {
  std::string other = write("other.opt", "TCPPORT 1650\nNODENAME othernode\n");
  // "-NODENAME=" has an empty value and takes "cmdnode", which has no dash and is skipped in its
  // own turn. "-TCPPORT=1700" is not on the early list. "-optfile=" matches although in lower
  // case, since the name is upper-cased and the path is left as it is.
  args_ = {"prog", "-NODENAME=", "cmdnode", "-TCPPORT=1700", "-optfile=" + other, "positional"};
  record(ctCLBackup);
  ASSERT_EQ(engStart(&rec_), 0);
  optionBlock* b = block();
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->machineName, "CMDNODE") << "the next argument is the value, and the command line wins";
  EXPECT_EQ(b->tcpPortNum, 1650) << "OPTFILE named the file read; TCPPORT is not on the list";
  EXPECT_EQ(gArgsSeen.size(), args_.size()) << "the program sees every argument";
  EXPECT_EQ(gArgsSeen[3], "-TCPPORT=1700");
  uint8_t src = 0;
  optGetSourceFlags(optGetProcessOptionObject(), OPT_NODENAME, &src);
  // Masked, because the flags may hold other sources beside the command line's.
  EXPECT_EQ(src & OPT_SRC_APPL, OPT_SRC_APPL);
}

TEST_F(EngStart, OptionsFileNamedInTheRecord) {
  std::string other = write("other.opt", "TCPPORT 1650\n");
  // The start sets this name before it applies the early options, so an OPTFILE among those would
  // replace it. The string must live at least until engStart returns.
  rec_.optFileName = other.c_str();
  ASSERT_EQ(engStart(&rec_), 0);
  EXPECT_EQ(block()->tcpPortNum, 1650);
}

TEST_F(EngStart, EarlyValueIsReplacedByTheFileLateValueIsNot) {
  args_ = {"prog", "-TCPPORT=1700"};
  // Early: 1700 is set first, and reading the file then starts from defaults and leaves 1600.
  // Late: the file gives 1600, which bxcProcessArgs still sees, and the late list then sets 1700.
  record(ctCLBackup, kAll, nullptr);
  ASSERT_EQ(engStart(&rec_), 0);
  EXPECT_EQ(block()->tcpPortNum, 1600) << "the options file starts from defaults";
  engStop();

  record(ctCLBackup, nullptr, kAll);
  ASSERT_EQ(engStart(&rec_), 0);
  EXPECT_EQ(gTcpPortAtArgs, 1600);
  EXPECT_EQ(block()->tcpPortNum, 1700);
}

TEST_F(EngStart, RefusedCommandLineOption) {
  const std::string secret = std::string(80, 's');
  struct Case {
    const char* what;
    std::string arg;
    int rc;
    std::string shown;
    std::string next;  // an argument after it, when there is one
  };
  const std::string dashed = "-" + std::string(20, 's');
  // In the last case "-PASSWORD=" at index 1 takes the argument at index 2, and
  // engApplyCmdLineOptions notes that index. At index 2 the name is unknown and gives 109, and
  // since the index matches the noted one, the message shows the mask alone. In the other password
  // case the value follows the "=", so only that part is masked.
  const Case cases[] = {
      {"bad value", "-TCPPORT=abc", 400, "'-TCPPORT=abc'", ""},
      {"TRACEFILE without = takes the empty value", "-TRACEFILE", 400, "'-TRACEFILE'", ""},
      {"a password is masked", "-PASSWORD=" + secret, 400, "'-PASSWORD=********'", ""},
      // The password taken from the next argument is accepted; that argument
      // is then looked at in its own turn, names no option, and is refused.
      {"a password in the next argument is masked in its own turn", "-PASSWORD=", 109, "'********'",
       dashed},
  };
  // The second secret is kept without its dash, so it is also found in a text that shows the
  // argument without one.
  const std::string secrets[] = {secret, dashed.substr(1)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gLogged.clear();
    gOrder.clear();
    args_ = {"prog", c.arg};
    if (!c.next.empty()) args_.push_back(c.next);
    // A valid option after the refused one: the walk ends at the first refusal, and the code in
    // the record must be that of the refused option.
    args_.push_back("-TCPPORT=1800");
    record(ctCLBackup, kAll);
    ASSERT_EQ(engStart(&rec_), -1);
    EXPECT_EQ(rec_.resultCode, c.rc);
    EXPECT_EQ(rec_.reported, 1);
    EXPECT_EQ(rec_.catalogOpen, 1);
    EXPECT_TRUE(logged("VQS1107E")) << "message 1107";
    EXPECT_TRUE(logged(c.shown));
    for (const std::string& sv : secrets) EXPECT_FALSE(logged(sv));
    EXPECT_EQ(count("afterRead"), 0) << "the start ends before the options file";
    engStop();
  }
}

// The second engStartServices finds the anchor of the first run and calls engShutdown(0), which
// frees the services of the run and keeps the process-wide ones. That is why the file subsystem
// starts twice while the communication table is set up once.
TEST_F(EngStart, SecondStartWithoutStop) {
  args_ = {"prog", "-NODENAME=first"};
  record(ctCLBackup);
  ASSERT_EQ(engStart(&rec_), 0);
  EXPECT_STREQ(block()->machineName, "FIRST");
  args_ = {"prog"};
  record(ctCLBackup);
  ASSERT_EQ(engStart(&rec_), 0);
  EXPECT_EQ(count("commInitMethodTable"), 1) << "the process-wide set-up once";
  EXPECT_EQ(count("fioSubSysInit options=0"), 2) << "the per-run start again";
  EXPECT_EQ(count("fioSubSysFreeLibs anchor=0"), 1) << "after the first run's services went";
  EXPECT_EQ(count("commUnloadAllMethods nl=1"), 0);
  EXPECT_STREQ(block()->machineName, "NODE1") << "nothing of the first run's command line";
  // The thread mode is set on every call, also when the set-up is done.
  EXPECT_EQ(engGlobalInit(ctCLAdmin), 0);
  EXPECT_EQ(psThreadIsMultiThreaded(), 0);
  EXPECT_EQ(engGlobalInit(ctCLBackup), 0);
  EXPECT_EQ(psThreadIsMultiThreaded(), 1);
  EXPECT_EQ(count("commInitMethodTable"), 1);
  engStop();
  expectStopped();
  EXPECT_EQ(count("commUnloadAllMethods nl=1"), 1);
}

// The date, time and number formats of one run's options are that run's:
// the next start, with or without a stop between, takes the repository's
// defaults again unless its own options name formats.
TEST_F(EngStart, FormatsOfARunEndWithIt) {
  // Holds copies of the texts, so values taken in one run can be compared after that run's string
  // table has been filled anew.
  struct Formats {
    int date, time, number;
    std::string dateFmt, timeFmt;
    char thousands, decimal;
  };
  // Reads through the process option object, so it may be called only between a successful start
  // and its stop.
  auto now = [&] {
    nlsStrTable* t = nlGetStrTable();
    return Formats{block()->date_format, block()->time_format, block()->number_format,
                   t->dateFormat, t->timeFormat, t->thousandsSep, t->decimalSep};
  };
  auto same = [](const Formats& a, const Formats& b) {
    EXPECT_EQ(a.date, b.date);
    EXPECT_EQ(a.time, b.time);
    EXPECT_EQ(a.number, b.number);
    EXPECT_EQ(a.dateFmt, b.dateFmt);
    EXPECT_EQ(a.timeFmt, b.timeFmt);
    EXPECT_EQ(a.thousands, b.thousands);
    EXPECT_EQ(a.decimal, b.decimal);
  };
  ASSERT_EQ(engStart(&rec_), 0);
  const Formats plain = now();
  ASSERT_EQ(engStop(), 0);

  // Both ways pass through engShutdown, which clears the marks for given formats: without a stop
  // between, the next start calls it with 0. With those marks left set, the formats 3, 2 and 6
  // could carry over into the plain run.
  for (bool stopBetween : {false, true}) {
    SCOPED_TRACE(stopBetween ? "with a stop between" : "second start without a stop");
    write("bxm.opt", "DATEFORMAT 3\nTIMEFORMAT 2\nNUMBERFORMAT 6\n");
    record(ctCLBackup);
    ASSERT_EQ(engStart(&rec_), 0);
    const Formats given = now();
    EXPECT_EQ(given.date, 3);
    EXPECT_EQ(given.dateFmt, "%Y-%m-%d");
    EXPECT_EQ(given.thousands, '\'');
    if (stopBetween) {
      ASSERT_EQ(engStop(), 0);
    }
    write("bxm.opt", "TCPPORT 1600\n");
    record(ctCLBackup);
    ASSERT_EQ(engStart(&rec_), 0);
    same(now(), plain);
    // Ends each round with a stopped engine, so the second round does not begin on top of the
    // first.
    ASSERT_EQ(engStop(), 0);
  }
}

TEST_F(EngStart, StartStopStartSetsEverythingUpAgain) {
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    std::string node = "CYCLE" + std::to_string(cycle);
    write("bxm.opt", "NODENAME " + node + "\nTCPPORT " + std::to_string(1600 + cycle) + "\n");
    args_ = {"prog"};
    // Only the middle run has this option, so the check below shows both that the flag is set from
    // the command line and that it is gone in the run after it.
    if (cycle == 1) args_.push_back("-CLUSTERNODE=no");
    record(cycle == 2 ? ctGUISched : ctCLBackup);
    ASSERT_EQ(engStart(&rec_), 0);
    // The recorded steps are not cleared between the runs, so the count grows by one per cycle:
    // each full stop makes the next start do the process-wide set-up again.
    EXPECT_EQ(count("commInitMethodTable"), cycle + 1);
    EXPECT_EQ(engIsInitialised(), 1);
    optionObject* o = optGetProcessOptionObject();
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->options->machineName, node.c_str());
    EXPECT_EQ(o->options->tcpPortNum, 1600 + cycle);
    EXPECT_EQ(o->priv->clusterFromCmdLine, cycle == 1 ? 1 : 0);
    char text[NL_OUTBUF_SIZE] = "";
    nlGetMsg(1107, text, "-X");
    EXPECT_NE(std::strstr(text, "'-X'"), nullptr) << "the catalogue is open: " << text;
    ASSERT_EQ(engStop(), 0);
    expectStopped();
    EXPECT_EQ(count("keyTermKeyRing"), cycle + 1);
  }
}

TEST_F(EngStart, FailuresSetTheirFlags) {
  struct Case {
    const char* what;
    // A plain function pointer, so its lambda cannot capture; the fixture is passed in for the
    // case that needs the work folder.
    void (*arrange)(EngStart*);
    int rc;
    int reported;
    int catalogOpen;
    const char* lastStep;  // the last recorded step
  };
  const Case cases[] = {
      {"file subsystem", [](EngStart*) { gFioInitResult = 77; }, 77, 0, 0, "fioSubSysInit options=0"},
      {"no repository", [](EngStart* t) { SetEnvironmentVariableA("BXM_DIR", t->work_.c_str()); }, NL_RC_OPEN_REPOS,
       1, 0, "fioSubSysInit options=0"},
      {"arguments, reported", [](EngStart*) { gArgsResult = -1; }, -1, 1, 1, "bxcProcessArgs"},
      {"arguments, not reported", [](EngStart*) { gArgsResult = 5; }, 5, 0, 1, "bxcProcessArgs"},
      {"after the options", [](EngStart*) { gFioPostResult = 9; }, 9, 0, 1, "fioSubSysPostOptions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gOrder.clear();
    // Undoes what the previous case arranged. Otherwise its failure would come again, and first if
    // its step lies earlier in the start.
    gFioInitResult = gFioPostResult = gArgsResult = 0;
    SetEnvironmentVariableA("BXM_DIR", kBinDir);
    record(ctCLBackup);
    c.arrange(this);
    ASSERT_EQ(engStart(&rec_), -1);
    EXPECT_EQ(rec_.resultCode, c.rc);
    EXPECT_EQ(rec_.reported, c.reported);
    EXPECT_EQ(rec_.catalogOpen, c.catalogOpen);
    // The table is created right after the catalogue opens, so it exists exactly in the failures
    // that come later than that.
    EXPECT_EQ(piGetTable() != nullptr, c.catalogOpen == 1) << "the plug-in table follows the catalogue";
    ASSERT_FALSE(gOrder.empty());
    // Checked before the stop, which appends steps of its own.
    EXPECT_EQ(gOrder.back(), c.lastStep);
    EXPECT_TRUE(gFailLines.empty());
    engStop();
    expectStopped();
  }
}

// Ending the catalogue's record after the process-wide set-up brings engStartServices to its first
// failLine call. By then the anchor and the thread manager exist, so the stop has real work to do
// although the start failed early.
TEST_F(EngStart, MissingCatalogueRecordGoesToTheFailureHook) {
  ASSERT_EQ(engGlobalInit(ctCLBackup), 0);
  nlGlobalTerm();
  EXPECT_EQ(engStartServices(&rec_), -1);
  ASSERT_EQ(gFailLines.size(), 1u);
  EXPECT_EQ(gFailLines[0], 332);
  EXPECT_EQ(rec_.resultCode, 102);
  EXPECT_EQ(rec_.reported, 1);
  EXPECT_EQ(rec_.catalogOpen, 0);
  engStop();
  expectStopped();
}

TEST_F(EngStart, ServicesThatCannotBeCreated) {
  // Without mutexes the memory manager cannot start.
  hostFaultSet("CreateMutex", ERROR_NOT_ENOUGH_MEMORY, -1);
  // bxmemInit is the first service created, ahead of the communication steps, so nothing is
  // recorded.
  EXPECT_EQ(engStart(&rec_), -1);
  EXPECT_EQ(rec_.resultCode, 102);
  EXPECT_EQ(rec_.reported, 0);
  EXPECT_TRUE(gOrder.empty());
  hostFaultClear();
  engStop();
  expectStopped();

  // Nor the thread manager once the process-wide services are up.
  ASSERT_EQ(engGlobalInit(ctCLBackup), 0);
  hostFaultSet("CreateMutex", ERROR_NOT_ENOUGH_MEMORY, -1);
  record(ctCLBackup);
  // The memory manager is already up, so now the thread manager is the first to fail. The anchor
  // was stored in the record before that and stays set, and the stop has to remove it. This
  // failure does not go through failLine, so the hook is not called.
  EXPECT_EQ(engStartServices(&rec_), -1);
  hostFaultClear();
  EXPECT_EQ(rec_.resultCode, 102);
  EXPECT_EQ(rec_.reported, 0);
  EXPECT_NE(rec_.anchor, nullptr);
  EXPECT_TRUE(gFailLines.empty());
  engStop();
  expectStopped();
  // And a start after all that works.
  record(ctCLBackup);
  EXPECT_EQ(engStart(&rec_), 0) << rec_.resultCode;
}

// The entries as engSeamsReset leaves them.
engSeams defaultSeams() {
  // Takes the default entries without disturbing the live table: it is saved, reset, copied and
  // put back. A case can then return one entry to its default while the others keep their
  // recorders.
  engSeams saved = *engGetSeams();
  engSeamsReset();
  engSeams d = *engGetSeams();
  *engGetSeams() = saved;
  return d;
}

// The search goes on one character after each hit, so overlapping matches count separately.
int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A program without one of the seams that exist today does not start: the
// message names the seam, the code is the seam's own, nothing is set up.
TEST_F(EngStart, RequiredSeamMissingRefusesTheStart) {
  struct Case {
    const char* what;
    int kind;
    void (*remove)();
    const char* name;
  };
  // Some cases put back the default entry and others set null: engSeamInstalled must answer no for
  // both, and one such entry is enough to make the whole seam count as missing.
  const Case cases[] = {
      {"comm lock", SEAM_COMM, [] { engGetSeams()->commInitLock = defaultSeams().commInitLock; }, "communication"},
      {"comm unload", SEAM_COMM, [] { engGetSeams()->commUnloadAllMethods = defaultSeams().commUnloadAllMethods; },
       "communication"},
      {"comm lock null", SEAM_COMM, [] { engGetSeams()->commTermLock = nullptr; }, "communication"},
      {"cipher", SEAM_DES, [] { seamSetInstalled(SEAM_DES, 0); }, "DES cipher"},
      {"password lock", SEAM_PSWD, [] { engGetSeams()->pswdTermLock = defaultSeams().pswdTermLock; },
       "stored passwords"},
      {"file I/O lock", SEAM_FIO, [] { engGetSeams()->fioLockCreate = defaultSeams().fioLockCreate; },
       "file subsystem"},
      {"file subsystem start", SEAM_FIO, [] { engGetSeams()->fioSubSysInit = nullptr; }, "file subsystem"},
      {"key ring", SEAM_BACKUP_ENGINE, [] { engGetSeams()->keyInitKeyRing = defaultSeams().keyInitKeyRing; },
       "backup-restore engine"},
  };
  for (int type : {(int)ctCLBackup, (int)ctCLAdmin}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", client type " + std::to_string(type));
      // Puts back the entry that the previous case removed, so that just one seam is missing at a
      // time and the message can name no other.
      installRecorders();
      c.remove();
      ASSERT_FALSE(engSeamInstalled(c.kind));
      gOrder.clear();
      record(type);
      // The message goes to the standard error stream and not through the log sink, because this
      // check runs before the catalogue is set up.
      testing::internal::CaptureStderr();
      EXPECT_EQ(engStart(&rec_), -1);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(rec_.resultCode, seamRc(c.kind));
      EXPECT_EQ(rec_.reported, 0);
      EXPECT_NE(err.find(std::string("the ") + c.name + " services are not installed"), std::string::npos) << err;
      EXPECT_TRUE(gOrder.empty()) << "nothing was set up";
      EXPECT_EQ(engIsInitialised(), 0);
      EXPECT_EQ(rec_.anchor, nullptr);
    }
  }
}

// The server-option and policy-set units are needed by every client but
// the administrative ones.
TEST_F(EngStart, ServerUnitsAreNeededByTheBackupClientsOnly) {
  for (int kind : {(int)SEAM_SERVER_OPTIONS, (int)SEAM_POLICY}) {
    SCOPED_TRACE(seamName(kind));
    // Marks both units as installed again, so each round lacks only its own.
    installRecorders();
    seamSetInstalled(kind, 0);
    record(ctCLAdmin);
    ASSERT_EQ(engStart(&rec_), 0) << rec_.resultCode;
    ASSERT_EQ(engStop(), 0);
    expectStopped();
    gOrder.clear();
    record(ctCLBackup);
    testing::internal::CaptureStderr();
    EXPECT_EQ(engStart(&rec_), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rec_.resultCode, seamRc(kind));
    EXPECT_NE(err.find(std::string("the ") + seamName(kind) + " services are not installed"), std::string::npos)
        << err;
    EXPECT_TRUE(gOrder.empty()) << "nothing was set up";
  }
  installRecorders();
}

// With the seams that exist today installed, every step runs and the trace
// names no seam as pending, in any run.
TEST_F(EngStart, RequiredSeamsAloneLeaveNothingPending) {
  installRequiredOnly();
  seamResetTraced();
  // The administrative client (first run) uses neither server options nor
  // policy sets; two backup client runs follow.
  const int types[] = {ctCLAdmin, ctCLBackup, ctCLBackup};
  std::vector<std::string> traces;
  for (int type : types) {
    // Each run writes a trace file of its own, named by the number of runs before it, so the texts
    // are not mixed.
    std::string name = "trace" + std::to_string(traces.size()) + ".out";
    std::string trace = workDir_ + "/" + name;
    write("bxm.opt", "TCPPORT 1600\nTRACEFILE " + work_ + "\\" + name + "\nTRACEFLAGS GENERAL\n");
    // Cleared in each run, so the comparison after the loop covers the last one, a backup client.
    gOrder.clear();
    record(type);
    ASSERT_EQ(engStart(&rec_), 0) << rec_.resultCode;
    ASSERT_EQ(engStop(), 0);
    expectStopped();
    // Read after the stop, which closes the trace.
    traces.push_back(orva::test::readFile(trace));
  }
  const std::vector<std::string> expected = {
      "commInitMethodTable",       "commInitLock",      "fioLockCreate",   "pswdInitLock nl=0",
      "dc_InitDcGlobal nl=1",      "keyInitKeyRing",    "fioSubSysInit options=0",   "afterRead",
      "bxcProcessArgs",            "fioSubSysPostOptions", "fioSubSysFreeLibs anchor=0", "commUnloadAllMethods nl=1",
      "commTermLock nl=0",         "fioLockDestroy",    "pswdTermLock",    "dc_TermDcGlobal",   "keyTermKeyRing",
  };
  EXPECT_EQ(gOrder, expected);
  struct Case {
    const char* name;
    int perRun[3];
  };
  const Case cases[] = {
      {"file subsystem", {0, 0, 0}},  {"plug-in table", {0, 0, 0}}, {"backup-restore engine", {0, 0, 0}},
      {"server options", {0, 0, 0}},  {"policy set", {0, 0, 0}},    {"communication", {0, 0, 0}},
      {"stored passwords", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
      EXPECT_EQ(countOf(traces[run], std::string("Pending: the ") + c.name + " seam is not installed"), c.perRun[run])
          << traces[run];
    }
  }
}

// An entry nobody installed answers its seam's code instead of success.
TEST_F(EngStart, EntriesOfMissingSeamsAnswerTheirCodes) {
  engSeamsReset();
  struct Case {
    const char* what;
    // Looks the entry up in the table at the time of the call, so it gets what the reset left
    // there.
    int (*call)();
    int rc;
  };
  const Case cases[] = {
      {"commInitLock", [] { return engGetSeams()->commInitLock(); }, RC_SEAM_COMM},
      {"pswdInitLock", [] { return engGetSeams()->pswdInitLock(); }, RC_SEAM_PSWD},
      {"fioLockCreate", [] { return engGetSeams()->fioLockCreate(); }, RC_SEAM_FIO},
      {"fioSubSysInit", [] { return engGetSeams()->fioSubSysInit(); }, RC_SEAM_FIO},
      {"fioSubSysPostOptions", [] { return engGetSeams()->fioSubSysPostOptions(); }, RC_SEAM_FIO},
      {"fioSubSysFreeLibs", [] { return engGetSeams()->fioSubSysFreeLibs(); }, RC_SEAM_FIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.rc);
  }
  for (int k : {SEAM_COMM, SEAM_PSWD, SEAM_FIO, SEAM_BACKUP_ENGINE}) EXPECT_FALSE(engSeamInstalled(k));
  installRecorders();
  for (int k : {SEAM_COMM, SEAM_DES, SEAM_PSWD, SEAM_FIO, SEAM_BACKUP_ENGINE})
    EXPECT_TRUE(engSeamInstalled(k)) << k;
  seamSetInstalled(SEAM_SERVER_OPTIONS, 0);
  EXPECT_FALSE(engSeamInstalled(SEAM_SERVER_OPTIONS)) << "marked by its installer only";
}

// The option object some other registered thread holds in its slot 1.
optionObject* otherThreadsOptions(ThreadManager* tm, optionObject* processObject) {
  // Walks the options key over all thread slots. The main thread's slot holds the process object,
  // which is passed over, so a hit means another thread has installed its own.
  for (int slot = 0; slot < TSD_MAX_THREADS; ++slot) {
    auto* o = static_cast<optionObject*>(tsdGetSpecificOf(tm->keys[THRD_KEY_OPTIONS], slot));
    if (o && o != processObject) return o;
  }
  return nullptr;
}

unsigned worker(void*) {
  // The thread does not free this object: the shut-down must do so through the clean-up function
  // registered for thread options. The endless sleep gives the termination a wait at which it can
  // end the thread.
  optionObject* own = new_OptionObject(ctCLBackup, nullptr);
  if (own) optSetThreadOptionObject(own);
  for (;;) Sleep(20);
}

TEST_F(EngStart, ShutDownEndsTheOtherThreads) {
  std::string trace = workDir_ + "/trace.out";
  write("bxm.opt", "TRACEFILE " + work_ + "\\trace.out\nTRACEFLAGS THREAD\n");
  ASSERT_EQ(engStart(&rec_), 0);
  auto* tm = static_cast<ThreadManager*>(anchorGetSlot(rec_.anchor, ANCHOR_THREAD_MANAGER));
  ASSERT_EQ(tm->thrdCreate(tm, worker, nullptr, nullptr, "worker"), 0);
  optionObject* processObject = optGetProcessOptionObject();
  bool ready = false;
  // Waits up to 3 seconds (300 times 10 ms) for the worker. Stopping earlier could end it before
  // it has an object, and the count of freed objects would be 1.
  for (int i = 0; i < 300 && !ready; ++i) {
    ready = otherThreadsOptions(tm, processObject) != nullptr;
    if (!ready) Sleep(10);
  }
  ASSERT_TRUE(ready) << "the worker installed an option object of its own";
  ASSERT_EQ(engStop(), 0);
  expectStopped();
  std::string text = orva::test::readFile(trace);
  size_t frees = 0;
  for (size_t at = text.find("Freeing options object at"); at != std::string::npos;
       at = text.find("Freeing options object at", at + 1))
    ++frees;
  EXPECT_EQ(frees, 2u) << "the worker's object and then the process's\n" << text;
}

// A terminated thread that never waits in the layer outlives the
// shut-down; it goes on writing to its heap block, which must stay (freed,
// the sanitizer would stop the process at the next write).
std::atomic<bool> gCrunching{false}, gStopCrunching{false};
unsigned cruncher(void*) {
  // The block is volatile so that the writes really take place, and i % 64 stays inside its 64
  // bytes.
  auto* block = static_cast<volatile char*>(BXM_ALLOC(64));
  gCrunching = true;
  // There is no wait in this loop, so the termination cannot end the thread here; it runs until
  // the test sets the flag. The block is freed after that and before the sleep, while the heap is
  // still there.
  for (unsigned i = 0; !gStopCrunching.load(); ++i) block[i % 64] = (char)i;
  BXM_FREE((void*)block);
  for (;;) Sleep(20);  // a wait: the termination ends it here
}

TEST_F(EngStart, ShutDownKeepsTheHeapForAThreadThatRunsOn) {
  gCrunching = false;
  gStopCrunching = false;
  // Shortens the time the stop waits for a terminated thread, as this one will not end in it. The
  // earlier value is put back at the end.
  int before = thrdSetTerminateWait(200);
  ASSERT_EQ(engStart(&rec_), 0);
  auto* tm = static_cast<ThreadManager*>(anchorGetSlot(rec_.anchor, ANCHOR_THREAD_MANAGER));
  ASSERT_EQ(tm->thrdCreate(tm, cruncher, nullptr, nullptr, "cruncher"), 0);
  for (int i = 0; i < 500 && !gCrunching.load(); ++i) Sleep(10);
  ASSERT_TRUE(gCrunching.load());
  ASSERT_EQ(engStop(), 0);
  expectStopped();
  EXPECT_TRUE(logged("Thread cruncher is still running after it was terminated.\n"));
  // This count is what makes engGlobalTerm leave out mpTerm and bxmemTerm, although the engine
  // counts as stopped.
  EXPECT_EQ(thrdStillRunning(), 1);
  bxmemStats st{};
  bxmemValidate();
  bxmemGetStats(&st);
  EXPECT_GT(st.segments, 0) << "the heap was kept";
  Sleep(50);  // it goes on writing meanwhile
  gStopCrunching = true;
  // The heap may be given back only when no terminated thread is running, so the test waits, at
  // most 5 seconds, before it starts and stops the engine again.
  for (int i = 0; i < 500 && thrdStillRunning() > 0; ++i) Sleep(10);
  ASSERT_EQ(thrdStillRunning(), 0);

  // With the thread gone the next stop gives the heap back.
  ASSERT_EQ(engStart(&rec_), 0);
  ASSERT_EQ(engStop(), 0);
  bxmemValidate();
  bxmemGetStats(&st);
  EXPECT_EQ(st.segments, 0);
  thrdSetTerminateWait(before);
}

// A thread ended at its wait leaves its thread data behind; with it gone
// there is nobody to wait a second for.  One that runs on is waited for.
std::atomic<bool> gWaiting{false};
unsigned waiter(void*) {
  gWaiting = true;
  for (;;) Sleep(20);
}

TEST_F(EngStart, ShutDownWaitsOnlyForThreadsStillEnding) {
  std::string trace = workDir_ + "/trace.out";
  write("bxm.opt", "TRACEFILE " + work_ + "\\trace.out\nTRACEFLAGS THREAD\n");
  ASSERT_EQ(engStart(&rec_), 0);
  auto* tm = static_cast<ThreadManager*>(anchorGetSlot(rec_.anchor, ANCHOR_THREAD_MANAGER));
  gWaiting = false;
  ASSERT_EQ(tm->thrdCreate(tm, waiter, nullptr, nullptr, "waiter"), 0);
  for (int i = 0; i < 500 && !gWaiting.load(); ++i) Sleep(10);
  ASSERT_TRUE(gWaiting.load());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(engStop(), 0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  expectStopped();
  // The delay in engShutdown lasts one second, so a stop that took it could not stay under 900 ms.
  EXPECT_LT(ms, 900);
  std::string text = orva::test::readFile(trace);
  EXPECT_NE(text.find("Terminating thread waiter.\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("delaying for 1 seconds"), std::string::npos) << text;
  // Shows that the short stop was not due to an empty thread table: data was left, and the delay
  // was skipped because the terminated thread had gone and no other was alive.
  EXPECT_EQ(text.find("TSD clean, i is 0\n"), std::string::npos) << "its data was left\n" << text;
}

TEST_F(EngStart, ShutDownTracesCleanThreadData) {
  std::string trace = workDir_ + "/trace.out";
  write("bxm.opt", "TRACEFILE " + work_ + "\\trace.out\nTRACEFLAGS THREAD\n");
  ASSERT_EQ(engStart(&rec_), 0);
  ASSERT_EQ(engStop(), 0);
  std::string text = orva::test::readFile(trace);
  EXPECT_NE(text.find("TSD clean, i is 0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Freeing options object at"), text.rfind("Freeing options object at"))
      << "the process object once, after the thread data was cleaned\n" << text;
  // Also shows that the trace is still open when the process object is freed; engShutdown closes
  // it only after that.
  EXPECT_LT(text.find("TSD clean"), text.find("Freeing options object at"));
}

}  // namespace

namespace {

// Callers stop the engine on their failure paths too: a stop after a refused
// start, or a second stop, is harmless and the next start is whole.
TEST_F(EngStart, StopAfterARefusedStartOrTwiceIsHarmless) {
  // The refused start leaves no anchor, so engShutdown passes over the thread part, yet still goes
  // through engGlobalTerm with nothing set up. The second stop takes the same way again, and the
  // full start that follows shows that neither left anything behind that hinders it.
  record(ctCLAPI);
  EXPECT_EQ(engStart(&rec_), -1);
  EXPECT_EQ(engStop(), 0);
  EXPECT_EQ(engStop(), 0);
  record(ctCLBackup);
  ASSERT_EQ(engStart(&rec_), 0);
  EXPECT_EQ(engStop(), 0);
  EXPECT_EQ(engStop(), 0);
  record(ctCLBackup);
  ASSERT_EQ(engStart(&rec_), 0);
  EXPECT_NE(optGetProcessOptionObject(), nullptr);
  EXPECT_EQ(engStop(), 0);
}

}  // namespace
