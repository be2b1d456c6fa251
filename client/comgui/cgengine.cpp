/*
 * Runs the backup engine inside a windowed program and routes what it would print, ask or trace to
 * boxes, dialogs and a sink. cgEngineStart hooks memory, prompts and messages first, starts the
 * services, then creates a session and checks the sign-on; cgEngineStop undoes this. The engine
 * calls back by name, for instance into bxcProcessArgs, which ends in cgParseArgs and changes the
 * process option object. Window work goes through the callback table gUi, which must be set before
 * the start for its prompt callback and sink to count.
 */
#include "cgengine.h"
#include <cstdio>
#include <cstring>
#include <mutex>
#include "anchor.h"
#include "bxmem.h"
#include "cgmsgbox.h"
#include "cgrcmap.h"
#include "cgsetup.h"
#include "commobj.h"
#include "des.h"
#include "engine.h"
#include "engstart.h"
#include "fiosubsys.h"
#include "nlcat.h"
#include "optblock.h"
#include "optmgr.h"
#include "optnames.h"
#include "optvalues.h"
#include "osinfo.h"
#include "parse.h"
#include "prompt.h"
#include "pswd.h"
#include "sess.h"
#include "sessctl.h"
#include "thrdmgr.h"

namespace {

#define MSG_NO_MEMORY_SESSION 1030
#define MSG_BAD_ARGUMENT 11314
#define MSG_STARTING_ENGINE 15123
#define RC_CANCELLED 101
#define RC_OPTFILE_INVALID 109
#define RC_APPLY_SAME_NODE 408

const char* const kProgramCaption = "Backup/Archive Client";
const char* const kAllocFailureText = "Memory is running low (allocation failure). Program will exit.";
const char* const kMemoryLowQuestion =
    "Memory is running low (allocation failure).  Do you wish to abort the program?";

// Options applied from the command line before the options file is read.
const uint16_t kEarlyOptions[] = {OPT_OPTFILE,    OPT_USELARGEBUFFERS, OPT_LARGECOMMBUFFERS,
                                  OPT_TRACEMAX,   OPT_TRACEFILE,       OPT_CLUSTERNODE,
                                  OPT_NODENAME,   OPT_LANGUAGE,        0};
// Pins the numeric ids of the list above, so that renumbering one of these options stops the
// build.
static_assert(OPT_OPTFILE == 292 && OPT_USELARGEBUFFERS == 381 && OPT_LARGECOMMBUFFERS == 244 &&
                  OPT_TRACEMAX == 376 && OPT_TRACEFILE == 374 && OPT_CLUSTERNODE == 441 &&
                  OPT_NODENAME == 276 && OPT_LANGUAGE == 242,
              "option ids of the early list");
// Holds the terminating 0 alone, so no option is applied at this stage.
const uint16_t kLateOptions[] = {0};
tsdCleanUpFn kNoCleanUps[ENG_CLEANUP_ENTRIES] = {};

// Null before cgEngineStart and after cgEngineStop, as are the two below; code that can run
// outside that span has to test them.
DStatusObject* gStatus = nullptr;
DcgBusyCursor* gBusyCursor = nullptr;
// Untyped because only the callbacks in gUi know what it is; it must be released through
// sinkDelete and never with delete.
void* gSink = nullptr;

// ---- the recorder of window calls ----
std::mutex gEventLock;
// Built on first use. It hands out a reference, so the caller must hold gEventLock for as long as
// it uses the list.
std::vector<std::string>& events() {
  static std::vector<std::string> e;
  return e;
}
void note(const std::string& line) {
  std::lock_guard<std::mutex> g(gEventLock);
  events().push_back(line);
}
// Null is a valid splash here: cgEngineStart passes it on to the other splash calls, and the
// recorder's versions ignore it.
void* recSplashCreate() {
  note("splash");
  return nullptr;
}
void recSplashStatus(void*, const char* text) { note(std::string("status ") + (text ? text : "")); }
void recSplashTexts(void*) { note("texts"); }
int recSplashClose(void*) {
  note("close");
  return 1;
}
void recWaitBegin() { note("wait begin"); }
void recWaitAgain() { note("wait again"); }
void recWaitEnd() { note("wait end"); }
void recOptionError(const char* file, const char* lineNumber, const char* line, const char* keyword,
                    const char* message) {
  note(std::string("option error ") + file + "|" + lineNumber + "|" + line + "|" + keyword + "|" + message);
}
// With no sink created, cgEngineStart installs no console sink and the stop has none to delete.
void* recSinkCreate() { return nullptr; }
void recSinkDelete(void*) {}

// The null prompt callback makes cgEngineStart fall back to refusePrompt.
const cgEngineUi kRecorder = {recSplashCreate, recSplashStatus, recSplashTexts, recSplashClose,
                              recWaitBegin,    recWaitAgain,    recWaitEnd,     recOptionError,
                              recSinkCreate,   nullptr,         recSinkDelete,  nullptr};
cgEngineUi gUi = kRecorder;

int refusePrompt(int, void*) { return RC_CANCELLED; }

// A run that ends normally never stops the engine: what the start made is
// deleted when the process ends (the session belongs to the engine).
struct EndOfProcess {
  // After cgEngineStop the pointers are null and this does nothing. Otherwise the trace lets go of
  // the sink before the sink is deleted, so that no trace text can reach a freed object.
  ~EndOfProcess() {
    if (gSink) traceSetConsoleSink(nullptr, nullptr);
    if (gSink && gUi.sinkDelete) gUi.sinkDelete(gSink);
    gSink = nullptr;
    delete gBusyCursor;
    gBusyCursor = nullptr;
    if (gStatus) gStatus->setSession(nullptr);
    delete gStatus;
    gStatus = nullptr;
  }
} gEndOfProcess;

// ---- helpers ----
void errorBoxFor(int rc) { cgMessageBoxMsg(DcgRCMap::cgMap(rc), CG_BOX_ERROR, nullptr); }

template <class... A>
void errorBoxWith(unsigned msg, A... inserts) {
  char text[NL_OUTBUF_SIZE];
  // Starts as an empty string, so the box gets terminated text even if nlGetMsg writes nothing.
  text[0] = '\0';
  nlGetMsg(msg, text, inserts...);
  cgMessageBox(text, CG_BOX_ERROR, nullptr);
}

// Null before the process anchor exists; callers have to test the result.
ThreadManager* threadManager() {
  Anchor* a = anchorGetProcessAnchor();
  return a ? static_cast<ThreadManager*>(anchorGetSlot(a, ANCHOR_THREAD_MANAGER)) : nullptr;
}

// The argument as message 11314 may show it: a password's value masked.
std::string shownArgument(const char* arg) {
  const char* eq = std::strchr(arg, '=');
  // Without a dash, without '=' or with nothing after it there is no value to hide, and the
  // argument is shown as it stands.
  if (!eq || !eq[1] || arg[0] != '-') return arg;
  // The name lies between the dash and '=': in "-pass=abc" the sign is at index 5, so 4 characters
  // are copied.
  std::string name(arg + 1, (size_t)(eq - arg - 1));
  strUpper(name.data());
  if (!parseAbbrevMatch(name.c_str(), "PASSWORD", 3)) return arg;
  // Keeps everything up to and including '=' and puts the mask in place of the value: "-pass=abc"
  // is shown as "-pass=" and the mask.
  return std::string(arg, (size_t)(eq - arg) + 1) + OPT_SECRET_MASK;
}

// Returns -1 so that cgParseArgs can report and leave in one statement.
int badArgument(const char* arg) {
  nlFPrintMsg(stderr, MSG_BAD_ARGUMENT, shownArgument(arg).c_str());
  return -1;
}

}  // namespace

// ---- the seam ----
void cgSetEngineUi(const cgEngineUi* ui) { gUi = ui ? *ui : kRecorder; }
// Points at the live table; a caller who wants to change one entry copies it and passes the copy
// to cgSetEngineUi.
const cgEngineUi* cgGetEngineUi() { return &gUi; }
std::vector<std::string> cgEngineUiEvents() {
  std::lock_guard<std::mutex> g(gEventLock);
  return events();
}
void cgClearEngineUiEvents() {
  std::lock_guard<std::mutex> g(gEventLock);
  events().clear();
}

// ---- busy cursor ----
void DcgBusyCursor::set(int on) {
  // active changes only with a real begin or end, which keeps those two paired: the calls 1, 1, 0,
  // 0 give begin, restore, end and nothing.
  if (on) {
    if (active) {
      if (gUi.restoreWaitCursor) gUi.restoreWaitCursor();
    } else {
      if (gUi.beginWaitCursor) gUi.beginWaitCursor();
      active = 1;
    }
  } else if (active) {
    if (gUi.endWaitCursor) gUi.endWaitCursor();
    active = 0;
  }
}
DcgBusyCursor* cgBusyCursor() { return gBusyCursor; }
void cgBusy(int on) {
  if (gBusyCursor) gBusyCursor->set(on);
}
DStatusObject* cgStatusObject() { return gStatus; }

// ---- seams of the engine ----
void cgInstallSeams() {
  commInstallSeams();
  desInstallSeam();
  pswdInstallEngineSeams();
  // Works on a copy of the current table, so entries that neither fill call sets keep their value.
  // Where both set the same entry, the password version wins because it comes second.
  sessUnitOps ops = sessCurrentUnitOps();
  sessCtlFillUnitOps(&ops);
  pswdFillUnitOps(&ops);
  sessInstallUnitOps(&ops);
  fioInstallSeams();
  engineInstallSeams();
}

// ---- start and stop ----
int cgEngineStart(int argc, char** argv, const char* optFileName) {
  // 1. and 2.
  delete gStatus;
  gStatus = new DStatusObject();
  delete gBusyCursor;
  gBusyCursor = new DcgBusyCursor();
  // Installed ahead of the service start, so that a memory shortage or a prompt during it already
  // arrives here.
  bxmemSetAskHandler(cgMemoryLowAsk);
  bxmemSetExitHandler(cgMemoryLowExit);
  // Chosen once per start: a callback set later through cgSetEngineUi is not used for prompts
  // until the engine starts again.
  promptSetCallback(gUi.promptCallback ? gUi.promptCallback : refusePrompt);

  // 3. Every printed catalogue message becomes a box.
  if (nlsGlobal* g = nlGetGlobal()) {
    // The severities are ordered, so one comparison splits them: indexes 0 to 3 go to the
    // information box, the rest to the error box.
    for (int i = 0; i < NL_SEV_COUNT; ++i) g->outputFn[i] = i <= NL_SEV_K ? cgShowInfoText : cgShowErrorText;
  }

  // 4.
  void* splash = gUi.splashCreate ? gUi.splashCreate() : nullptr;
  if (gUi.splashSetStatus) gUi.splashSetStatus(splash, "Initializing...");

  // 5.
  EngineStartRecord rec{};
  rec.clientType = ctGUIBackup;
  rec.argc = argc;
  rec.argv = argv;
  rec.earlyOptions = kEarlyOptions;
  rec.lateOptions = kLateOptions;
  rec.cleanUpTable = kNoCleanUps;
  // An empty name is turned into null, so the engine sees a single form of "no name given".
  rec.optFileName = optFileName && optFileName[0] ? optFileName : nullptr;
  bool haveOptFile = true;
  if (engStartServices(&rec) != 0) {
    // These two codes mean that there is no usable options file; the start goes on and merely
    // skips the sign-on. Any other code ends the program, as cgInitFailure does not return.
    if (rec.resultCode == RC_OPTFILE_INVALID || rec.resultCode == CG_RC_NO_OPTFILE) haveOptFile = false;
    else cgInitFailure(rec.resultCode);
  }

  // 6. to 8.
  cgEnablePrivileges();
  if (gUi.splashShowTexts) gUi.splashShowTexts(splash);
  gSink = gUi.sinkCreate ? gUi.sinkCreate() : nullptr;
  // Attached only with both a sink and a callback; a table may supply one without the other.
  if (gSink && gUi.sinkCallback) traceSetConsoleSink(gUi.sinkCallback, gSink);

  // 9.
  optionObject* obj = optGetProcessOptionObject();
  if (ThreadManager* tm = threadManager()) tm->thrdSetSpecific(tm, obj, THRD_KEY_OPTIONS);
  optionBlock* block = optGetOptionBlock(obj);
  if (block) block->msgMode = 4;

  // 10.
  char text[NL_OUTBUF_SIZE];
  text[0] = '\0';
  nlGetMsg(MSG_STARTING_ENGINE, text);
  if (gUi.splashSetStatus) gUi.splashSetStatus(splash, text);
  cgBusy(1);

  // 11. and 12.
  sess* s = block ? new_SessObj(block) : nullptr;
  // A missing option block and a failed session allocation both end up here.
  if (!s) {
    // The wait cursor ends before the box appears, since the box waits for the user.
    cgBusy(0);
    cgMessageBoxMsg(MSG_NO_MEMORY_SESSION, CG_BOX_ERROR, nullptr);
    // Does not return; the lines below rely on s not being null.
    DSetupApp::ExitProgram(-1);
  }
  s->sessSetUChar(s, SA_CLIENTTYPE, SESS_CT_BACKUP);
  s->sessSetStr(s, SA_OWNER, "");
  s->sessSetULong(s, SA_PSWDAUTH, 1);
  // Handed over before the sign-on check, so cgEngineStop finds and frees the session even when
  // that check fails.
  gStatus->setSession(s);

  // 13.
  int rc = CG_RC_NO_OPTFILE;
  if (haveOptFile) {
    // A failed sign-on is shown and returned but does not end the program: session and engine stay
    // up, and the names are stored in either case.
    rc = checkSession(s, 1);
    if (rc != 0) errorBoxFor(rc);
    gStatus->setNames(s->sessGetStr(s, SA_NODENAME), s->sessGetStr(s, SA_OWNER));
  }

  // 14.
  if (gUi.splashClose) gUi.splashClose(splash);
  cgBusy(0);
  return rc;
}

int cgEngineStop() {
  if (gStatus) {
    // The session is closed, terminated and freed while the engine still runs; engShutdown comes
    // after it.
    if (sess* s = gStatus->getSession()) {
      s->sessClose(s);
      s->sessTerminate(s);
      delete_SessObj(s);
      // Cleared at once, so that the status object deleted below no longer refers to the freed
      // session.
      gStatus->setSession(nullptr);
    }
  }
  // The trace lets go of the sink before the shutdown, while the sink itself is deleted last.
  if (gSink) traceSetConsoleSink(nullptr, nullptr);
  engShutdown(0);
  delete gStatus;
  gStatus = nullptr;
  delete gBusyCursor;
  gBusyCursor = nullptr;
  if (gSink && gUi.sinkDelete) gUi.sinkDelete(gSink);
  gSink = nullptr;
  return 0;
}

// ---- arguments ----
int cgProcessArgs(int argc, char** argv) { return cgParseArgs(argc, argv); }

// Splits and upper-cases a copy of each argument and keeps the original for messages. It stops at
// the first refused argument, and what earlier ones set stays set.
int cgParseArgs(int argc, char** argv) {
  optionObject* obj = optGetProcessOptionObject();
  for (int i = 1; i < argc; ++i) {
    char* arg = argv ? argv[i] : nullptr;
    // A null entry, or a null argv, is passed over without an error.
    if (!arg) continue;
    // A longer argument would not fit the work buffer: refused, not cut.
    if (std::strlen(arg) >= CG_ARG_BUFFER) return badArgument(arg);
    char work[CG_ARG_BUFFER];
    // The copy may hold a password: wiped on every way out.
    struct Wipe {
      char* p;
      ~Wipe() {
        // Writes through a volatile pointer must really happen; a plain memset on a buffer about
        // to die could be optimised away.
        volatile char* v = p;
        for (size_t n = 0; n < CG_ARG_BUFFER; ++n) v[n] = 0;
      }
    } wipe{work};
    std::strcpy(work, arg);
    // Only the first '=' separates, so "-optfile=a=b" has the value "a=b". Without one, value
    // points at the terminator and is an empty string, never null.
    char* value = std::strchr(work, '=');
    if (value) *value++ = '\0';
    else value = work + std::strlen(work);
    // The name now ends where '=' was, so only the name is changed and the value keeps its case.
    strUpper(work);
    const bool password = work[0] == '-' && parseAbbrevMatch(work + 1, "PASSWORD", 3);
    if (TRACE_ON(TR_GENERAL)) {
      TRACE(TR_GENERAL, "Argument %d is: '%s'", i, work);
      // A password's value is never traced.
      if (*value) TRACE(TR_GENERAL, "   value: %s\n", password ? OPT_SECRET_MASK : value);
      else TRACE(TR_GENERAL, "\n");
    }
    // Tested after the trace, so a refused argument still leaves its trace lines.
    if (work[0] != '-') return badArgument(arg);
    char* name = work + 1;
    // Handled before the option object is needed, so it also works when there is none.
    if (parseAbbrevMatch(name, "NOTRACE", 3)) {
      traceReset();
      continue;
    }
    if (password && *value) {
      // Blank the value in the process's own argument string.
      size_t at = (size_t)(value - work);
      std::memset(arg + at, 0, std::strlen(arg + at));
    }
    // The options file was already chosen during the service start, from the early options, so it
    // is accepted here without effect.
    if (!password && parseAbbrevMatch(name, "OPTFILE", 3)) continue;
    if (!obj) return badArgument(arg);
    int rc = obj->optProcessCmdLineOption ? obj->optProcessCmdLineOption(obj, value, name, 0, 1, OPT_SRC_APPL)
                                          : optProcessCmdLineOption(obj, value, name, 0, 1, OPT_SRC_APPL);
    // RC_APPLY_SAME_NODE counts as success, and the marking below still runs for it.
    if (rc != 0 && rc != RC_APPLY_SAME_NODE) {
      if (password) {
        // The argument string holds no value any more; show the name alone.
        nlFPrintMsg(stderr, MSG_BAD_ARGUMENT, (std::string(arg) + OPT_SECRET_MASK).c_str());
        return -1;
      }
      return badArgument(arg);
    }
    // Compares the first 7 letters, CLUSTER, and below the first 3, NOD. That way "-nod=abc" marks
    // the node name as given on the command line just as "-nodename=abc" does.
    if (std::strncmp(name, "CLUSTERNODE", 7) == 0) {
      if (obj->optSetClusterFromCmdLine) obj->optSetClusterFromCmdLine(obj);
    } else if (std::strncmp(name, "NODENAME", 3) == 0) {
      if (obj->optSetNodeFromCmdLine) obj->optSetNodeFromCmdLine(obj);
    }
  }
  return 0;
}

// ---- failures ----
void cgInitFailure(int rc) {
  if (rc != 610 && rc != 611 && rc != 612 && rc != -303) errorBoxFor(rc);
  DSetupApp::ExitProgram(rc);
}

void cgInitAllocFailure(int) {
  // Text and caption are fixed strings, so this box needs nothing from the message catalogue.
  cgMessageBox(kAllocFailureText, CG_BOX_ERROR, kProgramCaption);
  DSetupApp::ExitProgram(CG_EXIT_NO_MEMORY);
}

int cgMemoryLowAsk() { return cgMessageBox(kMemoryLowQuestion, CG_BOX_YESNO, nullptr) ? 2 : 1; }

void cgMemoryLowExit() { DSetupApp::ExitProgram(CG_EXIT_NO_MEMORY); }

void cgOptionError(optErrObj* err) {
  // Comes before the null test, so the wait cursor is ended even when there is nothing to report.
  cgBusy(0);
  if (!err) return;
  const int rc = err->resultCode;
  // 406 gets two boxes, this one and the one of case 420 below. 421 gets its box here and then the
  // dialog of the default branch.
  if (rc == 406) errorBoxWith(DcgRCMap::cgMap(406), err->filePath);
  if (rc == 421) errorBoxFor(421);
  switch (rc) {
    case 422: errorBoxWith(DcgRCMap::cgMap(422), 422); break;
    case 420:
    case 406: errorBoxWith(DcgRCMap::cgMap(420), err->filePath); break;
    default: {
      char text[NL_OUTBUF_SIZE];
      text[0] = '\0';
      nlGetMsg(DcgRCMap::cgMap(rc), text, rc);
      char lineNumber[16];
      // The dialog takes text only. 16 bytes hold any 32-bit number: at most 11 characters and the
      // terminator.
      std::snprintf(lineNumber, sizeof lineNumber, "%d", (int)err->lineNumber);
      if (gUi.optionErrorDialog) gUi.optionErrorDialog(err->filePath, lineNumber, err->lineText, err->optionWord, text);
      break;
    }
  }
}

void cgNoOp() {}
int cgReturnOne() { return 1; }

int cgEnablePrivileges() {
  // Other Windows systems have no such privileges, so there is nothing to enable.
  if (!psIsWinNT()) return 0;
  for (const char* p : {"SeSecurityPrivilege", "SeBackupPrivilege", "SeRestorePrivilege"}) enablePrivilege(p);
  return 0;
}

// ---- the hooks the engine calls by name ----
int bxcProcessArgs(int argc, char** argv) { return cgProcessArgs(argc, argv); }
void clcInitAllocFailure(int line) { cgInitAllocFailure(line); }
void clcOptionErrorReport(optErrObj* err) { cgOptionError(err); }
void clcOptionsReadHook(optionObject*) {}
// No console here: a prompt that reached the console form reads nothing.
int ReadHiddenInput(char* buffer, int capacity) {
  // Writes the terminator only if there is room for it; the caller then sees an empty answer.
  if (buffer && capacity > 0) buffer[0] = '\0';
  return 0;
}
