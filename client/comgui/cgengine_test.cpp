// The engine glue of the set-up program: the argument hook, the
// options-file error reports, the failure and low-memory paths, the busy
// cursor, and whole engine starts (no options file; a test backup server;
// a server nobody answers for).
#include "cgengine.h"
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "anchor.h"
#include "bxmservfixture.h"
#include "cgrcmap.h"
#include "cgtest.h"
#include "engstart.h"
#include "optblock.h"
#include "optmgr.h"
#include "orva/host.h"
#include "orvawin.h"
#include "prompt.h"
#include "sess.h"
#include "sessctl.h"
#include "trace.h"

namespace {

using cgtest::boxes;

// ---- the argument hook ----

class ArgHook : public cgtest::CgTest {
 protected:
  void SetUp() override {
    CgTest::SetUp();
    ASSERT_EQ(traceInit(), 0);
    obj_ = new_OptionObject(ctGUIBackup, nullptr);
    ASSERT_NE(obj_, nullptr);
    // cgParseArgs fetches its option object from the process-wide slot, so the one under test has
    // to be installed there.
    optSetProcessOptionObject(obj_);
  }
  void TearDown() override {
    // Taken out of the slot before it is deleted, so the slot never points at a freed object.
    optSetProcessOptionObject(nullptr);
    delete_OptionObject(obj_);
    // The flags are global; a flag left on would carry over into the next test.
    std::memset(traceFlags, 0, sizeof traceFlags);
    traceTerm();
    CgTest::TearDown();
  }
  // Runs the hook over the arguments (the program name first); keeps the
  // argument strings for a look afterwards.
  int parse(std::vector<std::string> args) {
    args_ = std::move(args);
    // The program name goes in before any pointer is taken, because the insertion can move the
    // strings. The hook skips index 0, so the first real argument is args_[1].
    args_.insert(args_.begin(), "cfgwiz");
    std::vector<char*> argv;
    // These point into args_ itself, so whatever the hook overwrites can be seen there after the
    // call.
    for (auto& a : args_) argv.push_back(a.data());
    testing::internal::CaptureStderr();
    int rc = cgProcessArgs((int)argv.size(), argv.data());
    err_ = testing::internal::GetCapturedStderr();
    return rc;
  }
  optionBlock* block() { return obj_->options; }
  optionObject* obj_ = nullptr;
  std::vector<std::string> args_;
  std::string err_;
};

TEST_F(ArgHook, ThePasswordIsBlankedInTheArgumentAndStillApplied) {
  EXPECT_EQ(parse({"-password=abc123"}), 0) << err_;
  const std::string& a = args_[1];
  // Ten characters of name and '=' plus six of value: the value is overwritten in place and the
  // string keeps its length.
  ASSERT_EQ(a.size(), 16u);
  EXPECT_EQ(a.substr(0, 10), "-password=");
  EXPECT_EQ(a.substr(10), std::string(6, '\0'));
  // The option still gets the password because the hook reads it from its work copy; the capitals
  // show that it went through option processing.
  EXPECT_STREQ(block()->curVerifier, "ABC123");
}

TEST_F(ArgHook, PasswordAccessIsNotTakenForThePassword) {
  EXPECT_EQ(parse({"-passwordaccess=generate"}), 0) << err_;
  // The name runs on beyond PASSWORD, so it is no match and its value must be left alone.
  EXPECT_EQ(args_[1], "-passwordaccess=generate");
}

TEST_F(ArgHook, NodeNameAbbreviationsSetTheNameAndMarkIt) {
  for (const char* arg : {"-nod=abc", "-nodename=abc"}) {
    SCOPED_TRACE(arg);
    // Both marks are reset in each round; otherwise the result of the first spelling would satisfy
    // the checks for the second.
    obj_->priv->nodeFromCmdLine = 0;
    block()->machineName[0] = '\0';
    EXPECT_EQ(parse({arg}), 0) << err_;
    EXPECT_STREQ(block()->machineName, "ABC");
    EXPECT_EQ(obj_->priv->nodeFromCmdLine, 1);
  }
}

TEST_F(ArgHook, OptfileIsSkippedAndBadArgumentsAreRefused) {
  EXPECT_EQ(parse({"-optfile=c:\\x.opt"}), 0);
  // Accepted but not applied: the hook passes over this option and leaves the file name empty.
  EXPECT_STREQ(block()->ds_config, "");
  struct Case {
    const char* arg;
    std::string shown;
  } cases[] = {
      {"optfile=c:\\x.opt", "optfile=c:\\x.opt"},
      {"-nosuchoption=1", "-nosuchoption=1"},
      {"-removeall", "-removeall"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(parse({c.arg}), -1);
    // The whole error output is compared, so exactly one message 11314 was written, with the
    // argument as it was typed.
    EXPECT_EQ(err_, cgtest::msg(11314, c.shown.c_str()));
  }
}

TEST_F(ArgHook, TheParseStopsAtTheFirstBadArgument) {
  // The first name stays applied although the call fails, and the third argument is never reached.
  EXPECT_EQ(parse({"-nodename=first", "bad", "-nodename=second"}), -1);
  EXPECT_STREQ(block()->machineName, "FIRST");
}

TEST_F(ArgHook, AnArgumentLongerThanTheWorkBufferIsRefused) {
  // 10 characters of name plus 1280 make 1290, beyond the 1279 that fit. The empty node name shows
  // that no shortened value was applied.
  std::string longArg = "-nodename=" + std::string(CG_ARG_BUFFER, 'x');
  EXPECT_EQ(parse({longArg}), -1);
  EXPECT_EQ(block()->machineName[0], '\0');
}

TEST_F(ArgHook, NoTraceTurnsTheFlagsOff) {
  traceFlags[TR_GENERAL] = 1;
  traceFlags[TR_ENTER] = 1;
  EXPECT_EQ(parse({"-notrace"}), 0);
  EXPECT_EQ(traceFlags[TR_GENERAL], 0);
  EXPECT_EQ(traceFlags[TR_ENTER], 0);
}

TEST_F(ArgHook, TheTraceOfTheArgumentsNeverShowsAPassword) {
  std::string traced;
  traceSetConsoleSink(
      [](int phase, const char* text, void* out) {
        // Only phase 1 with a text is collected; other calls add nothing to the string.
        if (phase == 1 && text) *static_cast<std::string*>(out) += text;
        return 0;
      },
      &traced);
  ASSERT_EQ(traceOpenFile("CONSOLE"), 0);
  traceNoConsoleEcho();
  traceFlags[TR_GENERAL] = 1;
  EXPECT_EQ(parse({"-pass=topsecret", "-nodename=n1"}), 0);
  // Switched off before the trace closes, so that the collected text covers the arguments alone.
  traceFlags[TR_GENERAL] = 0;
  traceClose();
  traceSetConsoleSink(nullptr, nullptr);
  EXPECT_EQ(traced.find("topsecret"), std::string::npos) << traced;
  // The name is traced in capitals and without its value, so tracing did run and the search for
  // the password means something.
  EXPECT_NE(traced.find("Argument 1 is: '-PASS'"), std::string::npos) << traced;
  EXPECT_NE(traced.find("   value: n1"), std::string::npos) << traced;
}

// ---- reports and failures ----

class Reports : public cgtest::CgTest {
 protected:
  // Each text field gets a different value, so fields passed to the dialog in the wrong order
  // would show up.
  optErrObj* err(int rc) {
    optErrObj* e = new_OptErrObj();
    std::strcpy(e->filePath, "C:\\work\\bxm.opt");
    std::strcpy(e->optionWord, "TCPPORT");
    std::strcpy(e->lineText, "TCPPORT abc");
    e->lineNumber = 7;
    e->resultCode = rc;
    return e;
  }
};

// The table covers each way through cgOptionError: 406 gives two boxes, 420 and 422 one each, 421
// a box and the dialog, and any other code the dialog alone.
TEST_F(Reports, OptionErrorsGetTheirBoxesOrTheDialog) {
  const std::string file = "C:\\work\\bxm.opt";
  struct Case {
    int rc;
    std::vector<std::string> boxes;
    bool dialog;
  } cases[] = {
      {406, {cgtest::msg(DcgRCMap::cgMap(406), file.c_str()), cgtest::msg(DcgRCMap::cgMap(420), file.c_str())}, false},
      {420, {cgtest::msg(DcgRCMap::cgMap(420), file.c_str())}, false},
      {421, {cgtest::msg(DcgRCMap::cgMap(421))}, true},
      {422, {cgtest::msg(DcgRCMap::cgMap(422), 422)}, false},
      {400, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rc);
    boxes().clear();
    // Boxes and events are global lists, so both are emptied before each case.
    cgClearEngineUiEvents();
    optErrObj* e = err(c.rc);
    cgOptionError(e);
    optErrFree(e);
    std::vector<std::string> texts;
    for (auto& b : boxes()) texts.push_back(b.text);
    EXPECT_EQ(texts, c.boxes);
    std::vector<std::string> expected;
    if (c.dialog)
      expected.push_back("option error " + file + "|7|TCPPORT abc|TCPPORT|" +
                         cgtest::msg(DcgRCMap::cgMap(c.rc), c.rc));
    EXPECT_EQ(cgEngineUiEvents(), expected);
  }
}

TEST_F(Reports, TheBusyCursorSwitchesOnlyOnChanges) {
  // A cursor of its own, separate from the process-wide holder; its calls still go through the
  // table to the recorder.
  DcgBusyCursor cursor;
  cursor.set(1);
  cursor.set(1);
  cursor.set(0);
  cursor.set(0);
  EXPECT_EQ(cgEngineUiEvents(), (std::vector<std::string>{"wait begin", "wait again", "wait end"}));
  EXPECT_EQ(cursor.active, 0);
}

TEST_F(Reports, AllocationFailureDuringTheStartEndsWith102) {
  // The exit function of the tests throws instead of ending the process, so a function that never
  // returns can be left and its code read.
  try {
    cgInitAllocFailure(5);
    FAIL() << "returned";
  } catch (const cgtest::Exited& e) {
    EXPECT_EQ(e.code, 102);
  }
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, "Memory is running low (allocation failure). Program will exit.");
  EXPECT_EQ(boxes()[0].caption, "Backup/Archive Client");
  // The low byte of the style holds the button and icon bits; the mask drops the other flags.
  EXPECT_EQ(boxes()[0].style & 0xFFu, CG_MB_ICONERROR | CG_MB_OK);
}

TEST_F(Reports, StartFailuresShowTheirMessageExceptForTheCatalogueCodes) {
  // The first four codes must end without a box, the last two with one; all six must leave with
  // the code itself, not with the mapped message number.
  for (int rc : {610, 611, 612, -303, 109, 102}) {
    SCOPED_TRACE(rc);
    boxes().clear();
    try {
      cgInitFailure(rc);
      FAIL() << "returned";
    } catch (const cgtest::Exited& e) {
      EXPECT_EQ(e.code, rc);
    }
    bool quiet = rc == 610 || rc == 611 || rc == 612 || rc == -303;
    if (quiet) {
      EXPECT_TRUE(boxes().empty());
    } else {
      ASSERT_EQ(boxes().size(), 1u);
      EXPECT_EQ(boxes()[0].text, cgtest::msg(DcgRCMap::cgMap(rc)));
    }
  }
}

TEST_F(Reports, TheLowMemoryQuestion) {
  // Queued answers, one for each question in turn: yes becomes 2 and no becomes 1.
  cgtest::answers() = {CG_ID_YES, CG_ID_NO};
  EXPECT_EQ(cgMemoryLowAsk(), 2);
  EXPECT_EQ(cgMemoryLowAsk(), 1);
  ASSERT_EQ(boxes().size(), 2u);
  EXPECT_EQ(boxes()[0].text, "Memory is running low (allocation failure).  Do you wish to abort the program?");
  EXPECT_EQ(boxes()[0].style & 0xFFu, CG_MB_ICONQUESTION | CG_MB_YESNO);
  // The question passes a null caption, and the box then takes message 15322 as its title.
  EXPECT_EQ(boxes()[0].caption, cgtest::msg(15322));
  try {
    cgMemoryLowExit();
    FAIL() << "returned";
  } catch (const cgtest::Exited& e) {
    EXPECT_EQ(e.code, 102);
  }
}

TEST_F(Reports, SmallRoutines) {
  cgNoOp();
  EXPECT_EQ(cgReturnOne(), 1);
  EXPECT_EQ(cgEnablePrivileges(), 0);
}

// ---- whole starts ----

class EngineStart : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(hostMapDrive('Y', ORVA_BIN_DIR));
    ASSERT_TRUE(hostSetComputerName("NODE1"));
    ASSERT_TRUE(CreateDirectoryA("C:\\work", nullptr));
    SetEnvironmentVariableA("BXM_DIR", "Y:\\");
    SetEnvironmentVariableA("BXM_LOG", "C:\\work");
    // Only the name is set. No file is created here, so a test that does not call writeFile runs
    // without an options file.
    SetEnvironmentVariableA("BXM_CONFIG", "C:\\work\\bxm.opt");
    cgtest::boxes().clear();
    cgtest::answers().clear();
    cgSetBoxDisplay(cgtest::showBox);
    cgSetExitFunction(cgtest::throwingExit);
    // Null puts the recorder back, in case an earlier test installed its own table.
    cgSetEngineUi(nullptr);
    cgClearEngineUiEvents();
    cgInstallSeams();
    ASSERT_EQ(engGlobalInit(ctGUISched), 0);
  }
  void TearDown() override {
    // A test may have stopped the engine already, or left through the exit function; both
    // references are then null and a second stop is avoided.
    if (cgStatusObject() || anchorGetProcessAnchor()) cgEngineStop();
    engGlobalTerm();
    cgSetBoxDisplay(nullptr);
    cgSetExitFunction(nullptr);
    cgSetEngineUi(nullptr);
    // The handlers were installed by cgEngineStart; without this they would stay in force for
    // later tests.
    bxmemSetAskHandler(nullptr);
    bxmemSetExitHandler(nullptr);
    for (const char* v : {"BXM_DIR", "BXM_LOG", "BXM_CONFIG"}) SetEnvironmentVariableA(v, nullptr);
    HostTest::TearDown();
  }
  void writeFile(const std::string& name, const std::string& text) {
    // Binary mode, so the line ends reach the file exactly as the test wrote them.
    FILE* f = _fsopen(name.c_str(), "wb", _SH_DENYNO);
    ASSERT_NE(f, nullptr) << name;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  int start(std::vector<std::string> args = {}) {
    args_ = std::move(args);
    args_.insert(args_.begin(), "cfgwiz");
    argv_.clear();
    for (auto& a : args_) argv_.push_back(a.data());
    // The closing null is not counted: argc comes from args_. Both vectors are members, so the
    // strings outlive the call and can be checked afterwards.
    argv_.push_back(nullptr);
    return cgEngineStart((int)args_.size(), argv_.data(), nullptr);
  }
  std::vector<std::string> args_;
  std::vector<char*> argv_;
};

// Makes up to eight attempts, each on another port, and returns 0 only when the server runs on the
// very port asked for; otherwise -1.
int startInRange(orva::test::BxmServ& server, std::string* error) {
  // Static, so later calls continue the sequence; starting from the process id lets parallel runs
  // try different ports.
  static unsigned seed = (unsigned)getpid() * 7u;
  for (int attempt = 0; attempt < 8; ++attempt) {
    seed = seed * 1103515245u + 12345u;
    // Ports from 20000 to 31999. The low 8 bits are shifted out because they vary least in this
    // kind of generator.
    int port = 20000 + (int)((seed >> 8) % 12000);
    if (server.start(error, {"--port", std::to_string(port)}) == 0 && server.port() == port) return 0;
    // A server that came up on another port is stopped first, so the next attempt starts from a
    // clean state.
    if (server.running()) server.stop();
  }
  return -1;
}

TEST_F(EngineStart, WithoutAnOptionsFileNoSignOnIsTried) {
  EXPECT_EQ(start(), 406);
  // The engine runs: the process option object is in place, in verbose mode.
  optionObject* obj = optGetProcessOptionObject();
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->options->msgMode, 4);
  ASSERT_NE(cgStatusObject(), nullptr);
  sess* s = cgStatusObject()->getSession();
  // The session is created even without an options file; only the sign-on check is left out.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->sessGetUChar(s, SA_CLIENTTYPE), 4);
  EXPECT_EQ(s->sessGetULong(s, SA_PSWDAUTH), 1u);
  EXPECT_EQ(s->sessIsSignedOn(s), 0);
  // The names are stored right after the sign-on check, so without that check there is none.
  EXPECT_EQ(cgStatusObject()->nodeName(), nullptr);
  // The order is that of the steps in cgEngineStart: the splash closes first, then the wait cursor
  // ends.
  const std::vector<std::string> ev = cgEngineUiEvents();
  ASSERT_GE(ev.size(), 6u);
  EXPECT_EQ(ev[0], "splash");
  EXPECT_EQ(ev[1], "status Initializing...");
  EXPECT_EQ(ev[2], "texts");
  EXPECT_EQ(ev[3], "status " + cgtest::msg(15123));
  EXPECT_EQ(ev[4], "wait begin");
  EXPECT_EQ(ev[5], "close");
  EXPECT_EQ(ev.back(), "wait end");
  EXPECT_EQ(cgBusyCursor()->active, 0);
  EXPECT_EQ(cgEngineStop(), 0);
  EXPECT_EQ(cgStatusObject(), nullptr);
  EXPECT_EQ(cgBusyCursor(), nullptr);
}

// Global because the prompt callback gets no pointer through which a test could pass its own list.
std::vector<int> gPromptTypes;
// Fills in the password prompt only. Every other type is recorded and answered with 0, its record
// unchanged.
int answerPassword(int type, void* record) {
  gPromptTypes.push_back(type);
  if (type == PROMPT_PASSWORD) {
    auto* r = static_cast<promptPasswordRec*>(record);
    std::strcpy(r->password, "secret");
  }
  return 0;
}

TEST_F(EngineStart, ASignOnWithTheTestServerPromptsThroughTheWindowLayer) {
  gPromptTypes.clear();
  // Starts from a copy of the recorder's table, so everything except the prompt is still recorded.
  // It has to be in place before start(), which reads the callback once.
  cgEngineUi ui = *cgGetEngineUi();
  ui.promptCallback = answerPassword;
  cgSetEngineUi(&ui);
  orva::test::BxmServ server;
  ASSERT_EQ(0, server.set("authentication", "off"));
  ASSERT_EQ(0, server.registerNode("NODE1", "secret"));
  std::string error;
  ASSERT_EQ(startInRange(server, &error), 0) << error;
  writeFile("C:\\work\\bxm.opt", "COMMMETHOD TCPIP\nTCPSERVERADDRESS 127.0.0.1\nTCPPORT " +
                                     std::to_string(server.port()) + "\nNODENAME NODE1\n");
  EXPECT_EQ(start(), 0) << server.log();
  // Boxes are where errors appear, so a clean sign-on must leave none; printing the text tells
  // what went wrong.
  for (auto& b : cgtest::boxes()) ADD_FAILURE() << "box: " << b.text;
  ASSERT_NE(cgStatusObject(), nullptr);
  sess* s = cgStatusObject()->getSession();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->sessIsSignedOn(s), 1);
  ASSERT_NE(cgStatusObject()->nodeName(), nullptr);
  EXPECT_STREQ(cgStatusObject()->nodeName(), "NODE1");
  // Shows that the sign-on asked through the callback of the table and not through a console.
  EXPECT_NE(std::find(gPromptTypes.begin(), gPromptTypes.end(), (int)PROMPT_NODE_USERID), gPromptTypes.end()) << ::testing::PrintToString(gPromptTypes);
  // Stopped before the server, so the session is closed while the other side still answers.
  EXPECT_EQ(cgEngineStop(), 0);
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST_F(EngineStart, WithoutAPromptDialogTheSignOnIsCancelled) {
  orva::test::BxmServ server;
  ASSERT_EQ(0, server.set("authentication", "off"));
  ASSERT_EQ(0, server.registerNode("NODE1", "secret"));
  std::string error;
  ASSERT_EQ(startInRange(server, &error), 0) << error;
  writeFile("C:\\work\\bxm.opt", "COMMMETHOD TCPIP\nTCPSERVERADDRESS 127.0.0.1\nTCPPORT " +
                                     std::to_string(server.port()) + "\nNODENAME NODE1\n");
  // Nothing reads the console: the recorder refuses as a cancelled dialog.
  EXPECT_EQ(start(), 101);
  // The refusal is an ordinary sign-on failure for cgEngineStart: it is shown in a box and
  // returned, and the program goes on.
  ASSERT_FALSE(cgtest::boxes().empty());
  EXPECT_EQ(cgtest::boxes().back().text, cgtest::msg(DcgRCMap::cgMap(101)));
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST_F(EngineStart, AFailedSignOnIsShownAndReturned) {
  // A port nothing listens on.
  writeFile("C:\\work\\bxm.opt", "COMMMETHOD TCPIP\nTCPSERVERADDRESS 127.0.0.1\nTCPPORT 1001\nNODENAME NODE1\n");
  int rc = start();
  // The exact code is left open. It must be neither success nor the result for a missing file, and
  // the last box has to show the message of that same code.
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, 406);
  ASSERT_FALSE(cgtest::boxes().empty());
  EXPECT_EQ(cgtest::boxes().back().text, cgtest::msg(DcgRCMap::cgMap(rc)));
  // The engine stays started.
  EXPECT_NE(cgStatusObject(), nullptr);
  // Both references are still there after the failure, so TearDown has an engine to stop.
  EXPECT_NE(optGetProcessOptionObject(), nullptr);
}

TEST_F(EngineStart, ABadArgumentEndsTheProgramThroughTheStartFailure) {
  writeFile("C:\\work\\bxm.opt", "NODENAME NODE1\n");
  testing::internal::CaptureStderr();
  try {
    // The argument has no dash, so the hook returns -1 and the service start fails. As -1 is
    // neither 109 nor 406, cgInitFailure ends the program with it.
    start({"nodash"});
    FAIL() << "returned";
  } catch (const cgtest::Exited& e) {
    EXPECT_EQ(e.code, -1);
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("nodash"), std::string::npos) << err;
  // The exit stopped the engine.
  EXPECT_EQ(cgStatusObject(), nullptr);
  EXPECT_EQ(anchorGetProcessAnchor(), nullptr);
  // Starts the process-wide part again, so that the engGlobalTerm in TearDown has something to
  // end.
  ASSERT_EQ(engGlobalInit(ctGUISched), 0);
}

TEST_F(EngineStart, ThePasswordArgumentIsBlankedAndTheEngineMessagesBecomeBoxes) {
  writeFile("C:\\work\\bxm.opt", "COMMMETHOD TCPIP\nTCPSERVERADDRESS 127.0.0.1\nTCPPORT 1001\nNODENAME NODE1\n");
  // The result is not checked: the sign-on cannot succeed on this port, and what matters here
  // happens before it.
  start({"-password=pw1"});
  EXPECT_EQ(args_[1], std::string("-password=") + std::string(3, '\0'));
  nlsGlobal* g = nlGetGlobal();
  ASSERT_NE(g, nullptr);
  for (int i = 0; i < NL_SEV_COUNT; ++i) {
    SCOPED_TRACE(i);
    // The first four severities go to the information box, all later ones to the error box.
    EXPECT_EQ(g->outputFn[i], i < 4 ? &cgShowInfoText : &cgShowErrorText);
  }
}

}  // namespace
