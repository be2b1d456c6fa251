// The command-line client's main loop and the dispatch of each command.
#include "bxcmain.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "anchor.h"
#include "badrivers.h"
#include "rsdrivers.h"
#include "bxccmds.h"
#include "bxced.h"
#include "bxchelp.h"
#include "bxmem.h"
#include "clccon.h"
#include "clcutil.h"
#include "commobj.h"
#include "ctobj.h"
#include "dcobj.h"
#include "des.h"
#include "engine.h"
#include "engstart.h"
#include "errlog.h"
#include "evlog.h"
#include "fiosubsys.h"
#include "fmt.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "optblock.h"
#include "optmgr.h"
#include "optnames.h"
#include "orvawin.h"
#include "osinfo.h"
#include "pswd.h"
#include "query.h"
#include "schedobj.h"
#include "sess.h"
#include "sessctl.h"
#include "srvquery.h"
#include "sysstate.h"
#include "thrdmgr.h"
#include "trace.h"
#include "verbs_opt.h"
#include "verbs_sched.h"



// Runs the command-line client from start to exit. bxcmain installs the hooks between modules,
// bxcInit starts the engine and opens the session, and bxcMainLoop dispatches the waiting command,
// then parses and dispatches more while loop mode is on or a macro is open. Nearly all state sits
// in the global bxcCommand, which the parser, the drivers and the exit handler share. Under the
// scheduler, schedRun gets bxcSchedCallback, which parses an event's text and goes through the
// same bxcDispatch. bxcDispatch resets this statistics record before each driver runs, and reports
// from it after a restore or retrieve.
bxcRestStatsRec bxcRestStats;

namespace {

// Message numbers passed to the catalogue functions. The restore statistics use theirs as plain
// numbers in bxcPrintRestoreStats.
enum {
  MSG_SESSION_MEMORY = 1030,
  MSG_NO_MEMORY = 1075,
  MSG_UNKNOWN = 1141,
  MSG_SCHEDULE_IN_LOOP = 1818,
  MSG_BANNER = 11000,
  MSG_SIGNAL = 11159,
  MSG_TCPDEBUG = 11290,
  MSG_LEAVE_LOOP = 11325,
  MSG_BACK_TO_PROMPT = 11326,
  MSG_BRACKET_BEGIN = 11432,
  MSG_BRACKET_END = 11433,
  MSG_STATS_BEGIN = 11434,
  MSG_STATS_END = 11435,
  MSG_TITLE = 7416,
  MSG_TITLE_SCHED = 7417,
};

// The closing 0 is an end mark, not an option: a new entry goes before it.
const uint16_t kEarlyOptions[] = {OPT_OPTFILE,  OPT_USELARGEBUFFERS, OPT_LARGECOMMBUFFERS, OPT_TRACEMAX,
                                  OPT_TRACEFILE, OPT_CLUSTERNODE,    OPT_NODENAME,         0};
const uint16_t kLateOptions[] = {0};

// gCleanUps and gStart are static because engStart receives pointers to them, which must stay
// valid after bxcInit returns.
tsdCleanUpFn gCleanUps[ENG_CLEANUP_ENTRIES];
EngineStartRecord gStart;
bool gTitled = false;
// Creates the session in bxcInit; bxcSetSessionFactory replaces it, so a call to that must come
// before bxcInit to have an effect.
bxcNewSessFn gNewSession = new_SessObj;

// Drivers set by tests, by command code.
bxcDriverFn gOverride[100];

// Rows of the dispatch table.
int helpCmd(sess*) { return bxcHelp(1); }
int queryCmd(sess* s) { return BxcQueryCmd(s); }
int setCmd(sess* s) { return BxcSetCmd(s); }
int regCmd(sess* s, int restore) {
  return psIsWinNT() ? BxcProcessRegistry(s, restore) : BxcProcess95Registry(s, restore);
}
int regBackCmd(sess* s) { return regCmd(s, 0); }
int regRestCmd(sess* s) { return regCmd(s, 1); }
int cancelCmd(sess* s) { return BxcCancelCmd(s); }
int eventBackCmd(sess* s) { return BxcProcessEventLog(s, 0); }
int eventRestCmd(sess* s) { return BxcProcessEventLog(s, 1); }

// The registry and event-log commands hand their staged files to the
// drivers through the command's operand list.
char** cmdOperands(int* count) {
  if (count) *count = bxcCommand.operandCount;
  return bxcCommand.operands;
}
// Empties the operand list and makes room for at least `slots` entries. The count is not set here:
// the caller fills the slots and then reports it through cmdSetOperandCount. Returns null when the
// list cannot grow.
char** cmdResetOperands(int slots) {
  bxcCommandRec* cmd = &bxcCommand;
  bxcDropOperands(cmd);
  while (!cmd->operands || cmd->operandCapacity < slots) {
    // The capacity is passed as the fill count, so the list counts as full and grows in each round
    // although its operands were just dropped.
    int full = cmd->operandCapacity;
    if (clcGrowList(&cmd->operands, &full, &cmd->operandCapacity, 0) != 0) {
      // Without a usable list the record must not claim any slots.
      cmd->operandCapacity = 0;
      return nullptr;
    }
  }
  return cmd->operands;
}
void cmdSetOperandCount(int count) { bxcCommand.operandCount = count; }
void cmdSetCode(uint32_t code) { bxcCommand.cmdCode = code; }
void cmdSetFilesOnly(int on) { bxcCommand.filesOnly = on; }
void cmdSetPreservePath(int mode) { bxcCommand.ppMode = (int16_t)mode; }
// The initialisers are positional: their order must follow the members of psCommandHooks.
const psCommandHooks kCommandHooks = {BxcSelBack,         BxcRestore, cmdOperands, cmdResetOperands,
                                      cmdSetOperandCount, cmdSetCode, cmdSetFilesOnly, cmdSetPreservePath};
int showCmd(sess* s) { return BxcShowCmd(s); }

bool scheduleMode() {
  nlsGlobal* g = nlGetGlobal();
  return g && g->schedMode;
}

// Only switches loop mode on. The reading of further commands happens in bxcMainLoop, which does
// not leave while loopMode is set.
int loopCmd(sess*) {
  // Under the scheduler nothing may wait for console lines.
  if (scheduleMode()) {
    nlPrintMsg(MSG_UNKNOWN, "LOOP");
    return -1;
  }
  bxcCommand.loopMode = 1;
  return 0;
}

// Only opens the macro, and passes null when no file was named. Its lines are run by whoever
// dispatched this command: bxcMainLoop and bxcSchedCallback both go on parsing while macroDepth is
// above their own level.
int macroCmd(sess*) {
  bxcCommandRec* cmd = &bxcCommand;
  return bxcOpenMacro(cmd, cmd->operandCount > 0 ? cmd->operands[0] : nullptr);
}

int escCmd(sess*) {
  nlPrintMsg(MSG_LEAVE_LOOP);
  // Pushes the question out before the prompt waits for its answer.
  fflush(stdout);
  if (bxcPromptChoice(MSG_LEAVE_LOOP) == 1) bxcCommand.loopMode = 0;
  nlPrintMsg(MSG_BACK_TO_PROMPT);
  return 0;
}

// Does not exit by itself: bxcMainLoop returns after a command once loopMode is 0 and macroDepth
// is 0 too.
int quitCmd(sess*) {
  bxcCommand.loopMode = 0;
  return 0;
}

// 1 when either of the first two 32-bit words of the OS record is 1.
uint32_t osRecordFlag() {
  const psOsInfo* os = psGetOsInfo();
  if (!os) return 0;
  int32_t words[2];
  // Copies the bytes instead of casting the pointer, so the words can be read without breaking the
  // aliasing rules. The record must be at least 8 bytes long.
  std::memcpy(words, os, sizeof words);
  return words[0] == 1 || words[1] == 1 ? 1 : 0;
}

unsigned signalThread(void* anchor) {
  // The anchor is all it needs: its creator's pause may end.
  auto* a = static_cast<Anchor*>(anchor);
  auto* tm = a ? static_cast<ThreadManager*>(anchorGetSlot(a, ANCHOR_THREAD_MANAGER)) : nullptr;
  if (tm && tm->thrdStarted) tm->thrdStarted(tm);
  bxcSignalWait(anchor);
  return 0;
}

const char* schedName(schedObject* obj) {
  schedRecord* r = obj ? schedGetSchedule(obj) : nullptr;
  return r ? r->name : "";
}

// Formats the catalogue message with its inserts and hands the finished text to the schedule log.
// The buffer starts as an empty string, so it is valid text even if nothing is written to it.
void logSched(unsigned msg, ...) {
  char text[NL_OUTBUF_SIZE] = "";
  va_list ap;
  va_start(ap, msg);
  nlVSPrintMsg(text, msg, ap);
  va_end(ap);
  LogSchedMsg(text);
}

// Skips leading blanks and turns null into "". The result points into the argument, so "   42"
// gives its own tail "42", which must be used before that buffer is filled again.
const char* trimmed(const char* t) {
  if (!t) return "";
  while (*t == ' ') ++t;
  return t;
}

// The operands as the trace shows them: SET PASSWORD's are masked.
bool secretOperands(const bxcCommandRec* cmd) {
  return cmd->cmdCode == BXC_CMD_SET && cmd->subCode == BXC_SUB_PASSWORD;
}

}  // namespace

int bxcNotAvailable(const char* command) {
  std::fprintf(stdout, "\nThe %s command is not available in this client.\n\n", command);
  fflush(stdout);
  return BXC_RC_NOT_AVAILABLE;
}

// Searched from the top until code 0, so no command may have code 0 and new rows go before the
// last one. SCHEDULE has no row because bxcMainLoop handles it before dispatching.
const bxcDispatchRow bxcDispatchTable[] = {
    {BXC_CMD_ARCHIVE, BxcArchive},       {BXC_CMD_HELP, helpCmd},
    {BXC_CMD_INCREMENTAL, BxcIncrBack},  {BXC_CMD_RESTORE, BxcRestoreCmd},
    {BXC_CMD_RETRIEVE, BxcRetrieve},     {BXC_CMD_SELECTIVE, BxcSelBack},
    {BXC_CMD_QUERY, queryCmd},           {BXC_CMD_LOOP, loopCmd},
    {BXC_CMD_DELETE, BxcDeleteCmd},       {BXC_CMD_SET, setCmd},
    {BXC_CMD_MACRO, macroCmd},           {BXC_CMD_REGBACK, regBackCmd},
    {BXC_CMD_REGREST, regRestCmd},       {BXC_CMD_CANCEL, cancelCmd},
    {BXC_CMD_RESTART, BxcRestartCmd},     {BXC_CMD_EVENTBACK, eventBackCmd},
    {BXC_CMD_EVENTREST, eventRestCmd},   {BXC_CMD_SHOW, showCmd},
    {BXC_CMD_BACKUP, BxcBackupCmd},      {BXC_CMD_ESC, escCmd},
    {BXC_CMD_QUIT, quitCmd},             {0, nullptr}};

// Returns the driver in force until now, the table's if none was set, so a caller can put it back
// later. Passing null for fn makes the table's row count again. Codes from 100 up do not fit
// gOverride and are refused with null.
bxcDriverFn bxcSetDriver(uint32_t code, bxcDriverFn fn) {
  if (code >= 100) return nullptr;
  bxcDriverFn old = gOverride[code];
  if (!old)
    for (const bxcDispatchRow* r = bxcDispatchTable; r->code; ++r)
      if (r->code == code) old = r->driver;
  gOverride[code] = fn;
  return old;
}

// Null brings back the normal session constructor.
void bxcSetSessionFactory(bxcNewSessFn fn) { gNewSession = fn ? fn : new_SessObj; }

// Connects modules that call each other through function pointers. bxcmain calls this before
// bxcInit, so the pointers are in place when the engine starts.
void bxcInstallSeams() {
  commInstallSeams();
  desInstallSeam();
  pswdInstallEngineSeams();
  // Starts from the operations now installed, so members that neither fill function sets keep
  // their value.
  sessUnitOps ops = sessCurrentUnitOps();
  sessCtlFillUnitOps(&ops);
  pswdFillUnitOps(&ops);
  sessInstallUnitOps(&ops);
  fioInstallSeams();
  engineInstallSeams();
  psInstallCommandHooks(&kCommandHooks);
}

// The clean-up runs even after a failed bxcInit. That works because bxcInit zeroes the command
// record first, so what was never created is null and is skipped.
int bxcmain(int argc, char** argv) {
  bxcInstallSeams();
  int rc = bxcInit(argc, argv);
  if (rc == 0) rc = bxcMainLoop(argc, argv);
  bxcExitHandler(&bxcCommand);
  engStop();
  return rc;
}

// Returns 0 with engine, signal thread, line editor and session ready, or the engine's result code
// if it did not start. If the thread or the session cannot be created, it cleans up itself and
// ends through bxcExit.
int bxcInit(int argc, char** argv) {
  bxcCommandRec* cmd = &bxcCommand;
  std::memset(cmd, 0, sizeof *cmd);
  bxcResetCommand(cmd);
  cmd->loopMode = 0;
  cmd->input = stdin;
  // The console prompts read their answers from the same input as the
  // command lines: a redirected input must not be read ahead into the
  // stream's buffer, or a prompt would miss its answer and the answer (a
  // password) would run, and be logged, as a command.
  if (bxcStdinRedirected()) setvbuf(stdin, nullptr, _IONBF, 0);
  cmd->macroDepth = 0;
  cmd->operandCount = 0;
  cmd->ppMode = BXC_PP_PARTIAL;
  cmd->verboseOutput = 1;
  cmd->platformFlag = 1;
  cmd->waitCallback = bxcWaitStatusCallback;
  cmd->waitData = cmd;
  cmd->stdoutRedirected = bxcStdoutRedirected();
  bxcGetConsoleSize(&cmd->consoleRows, &cmd->consoleColumns);
  gTitled = false;

  std::memset(&gStart, 0, sizeof gStart);
  std::memset(gCleanUps, 0, sizeof gCleanUps);
  gStart.clientType = ctCLBackup;
  gStart.argc = argc;
  gStart.argv = argv;
  gStart.earlyOptions = kEarlyOptions;
  gStart.lateOptions = kLateOptions;
  gStart.cleanUpTable = gCleanUps;
  // A failed start is reported once: not at all here if the engine already did so, through the
  // catalogue if that is open, and otherwise as fixed text on stderr.
  if (engStart(&gStart) != 0) {
    int rc = gStart.resultCode;
    if (gStart.reported) return rc;
    if (gStart.catalogOpen) PROCESS_ERROR(rc, nullptr, nullptr, nullptr, nullptr, nullptr);
    else std::fprintf(stderr, ENG_INIT_ERROR_TEXT, rc);
    return rc;
  }
  cmd->engineStarted = 1;
  Anchor* anchor = gStart.anchor;
  auto* tm = static_cast<ThreadManager*>(anchorGetSlot(anchor, ANCHOR_THREAD_MANAGER));
  // Registers the exit handler before the signal thread exists, so that the thread manager knows
  // the clean-up by the time that thread can run.
  if (tm) tm->thrdSetInfo(tm, bxcExitHandler, cmd);
  // A missing thread manager gives -1 and so ends the same way as a thread that could not be
  // created.
  int rc = tm ? tm->thrdCreate(tm, signalThread, anchor, nullptr, "Signal waiting thread") : -1;
  if (rc != 0) {
    bxcExitHandler(cmd);
    engStop();
    bxcExit(rc);
  }
  auto* mgr = static_cast<optMgr*>(anchorGetSlot(anchor, ANCHOR_OPTION_MANAGER));
  optionObject* options = mgr && mgr->data ? mgr->data->options : optGetProcessOptionObject();
  if (tm && options) tm->thrdSetSpecific(tm, options, THRD_KEY_OPTIONS);

  nlPrintMsg(MSG_BANNER, 4, 1, 1, 0, "");
  bxcEdNew(cmd, bxcUsePlainInput());

  // Uses the options found above, or the current block when there are none. The block may still be
  // null, which is why machineName is guarded below.
  optionBlock* block = options ? optGetOptionBlock(options) : optGetCurrentOptionBlock();
  sess* s = gNewSession ? gNewSession(block) : nullptr;
  if (!s) {
    nlFPrintMsg(stderr, MSG_SESSION_MEMORY);
    bxcExitHandler(cmd);
    engStop();
    bxcExit(11);
  }
  cmd->session = s;
  s->sessSetStr(s, SA_OWNER, "");
  s->sessSetULong(s, SA_PSWDAUTH, 1);
  s->sessSetULong(s, SA_U44, osRecordFlag());
  // By now cmdCode holds the start-up command that bxcMainLoop will run first, so this setting is
  // left out for a client that starts in loop mode.
  if (cmd->cmdCode != BXC_CMD_LOOP) s->sessSetULong(s, SA_AUTHFINAL, 1);
  cmd->fsTable = ctSrvCreate(block ? block->machineName : "");
  return 0;
}

// Runs the command already in bxcCommand before it parses another one, so bxcInit must have
// succeeded first. Returns the result of the last command run.
int bxcMainLoop(int argc, char** argv) {
  bxcCommandRec* cmd = &bxcCommand;
  int result = 0;
  for (;;) {
    sess* s = cmd->session;
    optionBlock* b = s && s->sessGetOptionBlock ? s->sessGetOptionBlock(s) : optGetCurrentOptionBlock();
    // Filled only while empty, so a node name that the command gave is kept.
    if (!cmd->fromNode[0] && b) {
      std::snprintf(cmd->fromNode, BXC_NODE_SIZE, "%.*s", BXC_NODE_SIZE - 1, b->machineName);
    }
    if (TRACE_ON(TR_GENERAL)) {
      TRACE(TR_GENERAL, "\nCommand line operands are:\n");
      for (int i = 0; i < cmd->operandCount; ++i)
        TRACE(TR_GENERAL, "\toperand[%d] is '%s'\n", i, secretOperands(cmd) ? OPT_SECRET_MASK : cmd->operands[i]);
    }
    if (b && b->tcpDebug) nlPrintMsg(MSG_TCPDEBUG);
    // The title is set once, by the first command; bxcInit resets the flag.
    if (!gTitled) {
      gTitled = true;
      char title[NL_OUTBUF_SIZE] = "";
      // The message's text alone: a title carries no message number.
      nlGetMsgBody(title, cmd->cmdCode == BXC_CMD_SCHEDULE ? MSG_TITLE_SCHED : MSG_TITLE);
      psToOem(title);
      SetConsoleTitleA(title);
    }
    if (cmd->cmdCode == BXC_CMD_SCHEDULE) {
      if (cmd->loopMode) {
        nlPrintMsg(MSG_SCHEDULE_IN_LOOP);
        result = 0;
      } else {
        schedObject* obj = schedCreate(s, bxcSchedCallback, cmd, cmd->waitCallback, cmd->waitData);
        if (!obj) {
          nlPrintMsg(MSG_NO_MEMORY);
          result = CLC_RC_NO_MEMORY;
        } else {
          // From here on LOOP is refused, and bxcDispatch can bracket the event's commands in the
          // schedule log.
          if (nlsGlobal* g = nlGetGlobal()) g->schedMode = 1;
          // Must be set before schedRun, because the commands that run inside it find the
          // schedule's name through this pointer.
          cmd->schedObj = obj;
          if (schedInit(obj) == 0 && cmd->operandCount > 0) schedSetNextFile(obj, cmd->operands[0]);
          result = schedRun(obj);
          schedDestroy(obj);
          // Cleared so that bxcExitHandler does not destroy the object a second time.
          cmd->schedObj = nullptr;
        }
      }
    } else if (cmd->cmdCode != 0) {
      // Without a command (a macro ran out) nothing runs: the result stays
      // the last command's.
      result = bxcDispatch(cmd);
    }
    if (TRACE_ON(TR_INSTR_CLIENT)) traceInstrClient(5);
    if (TRACE_ON(TR_INSTR_CLIENT_DETAIL) && cmd->cmdCode != BXC_CMD_LOOP && cmd->cmdCode != BXC_CMD_QUIT &&
        cmd->cmdCode != BXC_CMD_SCHEDULE)
      traceInstrClientDetail(19);
    // An open macro keeps the loop going even without loop mode, until its lines are used up.
    if (!cmd->loopMode && cmd->macroDepth == 0) break;
    // Clears what belongs to one command before the next is parsed. Lines that fail to parse are
    // passed over until one succeeds, so `result` is not changed by them.
    bxcEndCommand();
    while (bxcParseCommand(0, nullptr) != 0) {
    }
  }
  return result;
}

// Runs one parsed command with what surrounds it: fresh statistics, the schedule log's brackets,
// the driver, then the restore report. Both bxcMainLoop and bxcSchedCallback come through here.
int bxcDispatch(bxcCommandRec* cmd) {
  schedObject* obj = cmd->schedObj;
  std::memset(&bxcRestStats, 0, sizeof bxcRestStats);
  cmd->schedLogBracket = 0;
  const char* name = "";
  char when[DT_DATETIME_TEXT_SIZE + 2] = "";
  uint32_t code = cmd->cmdCode;
  // Needs both the global mode and a schedule object; without them name and time stay empty and no
  // bracket is logged.
  const bool scheduled = scheduleMode() && obj;
  if (scheduled) {
    name = schedName(obj);
    if (schedRecord* r = schedGetSchedule(obj)) {
      char d[DT_DATE_TEXT_SIZE] = "", t[DT_TIME_TEXT_SIZE] = "";
      dateToText(&r->windowStart, d, t);
      std::snprintf(when, sizeof when, "%s %s", trimmed(d), t);
      while (std::strlen(when) && when[std::strlen(when) - 1] == ' ') when[std::strlen(when) - 1] = '\0';
    }
    // Only these five commands get begin and end lines in the schedule log; others run in an event
    // without them.
    if (code == BXC_CMD_ARCHIVE || code == BXC_CMD_INCREMENTAL || code == BXC_CMD_RESTORE ||
        code == BXC_CMD_RETRIEVE || code == BXC_CMD_SELECTIVE)
      cmd->schedLogBracket = 1;
  }
  if (cmd->schedLogBracket) logSched(MSG_BRACKET_BEGIN, name, when);
  if (TRACE_ON(TR_INSTR_CLIENT)) traceInstrClient(0);
  if (TRACE_ON(TR_INSTR_CLIENT_DETAIL)) traceInstrClientDetail(0);
  clockGetStamp(&bxcRestStats.startStamp);
  cmd->cmdRunning = 1;

  // A driver set by bxcSetDriver goes before the table. The range check keeps larger codes from
  // reading past the array.
  bxcDriverFn driver = code < 100 ? gOverride[code] : nullptr;
  if (!driver)
    for (const bxcDispatchRow* r = bxcDispatchTable; r->code; ++r)
      if (r->code == code) driver = r->driver;
  // Stays 0 when no driver is found for the code.
  int result = 0;
  if (driver) {
    // The date is in force only while this driver runs; it is cleared right after, or later
    // queries would still use it.
    const bool pit = code == BXC_CMD_RESTORE && cmd->toDateGiven;
    if (pit) setQueryPitDate(&cmd->toDate);
    // Keeps the low 16 bits as a signed number: 4 stays 4, and 65535 would become -1.
    result = (int)(int16_t)driver(cmd->session);
    if (pit) clearQueryPitDate();
  }

  if (cmd->schedLogBracket) logSched(MSG_BRACKET_END, name, when);
  // RESTART RESTORE runs as a RESTORE and has its statistics.
  code = cmd->cmdCode;
  if (code == BXC_CMD_RESTORE || code == BXC_CMD_RETRIEVE) {
    if (cmd->schedLogBracket) logSched(MSG_STATS_BEGIN);
    bxcPrintRestoreStats(&bxcRestStats, cmd->session, code);
    if (cmd->schedLogBracket) logSched(MSG_STATS_END);
    sess* s = cmd->session;
    const optionBlock* b = s && s->sessGetOptionBlock ? s->sessGetOptionBlock(s) : optGetCurrentOptionBlock();
    if (b && b->bEventLogging) BxcReportScheduleSummary(&bxcRestStats, scheduled ? name : nullptr);
  }
  cmd->cmdRunning = 0;
  cmd->schedLogBracket = 0;
  return result;
}

// Runs one event's command text, including the lines of macros it opens, and returns one result
// for all of it. A null `data` means the global command record.
int bxcSchedCallback(const char* commandText, void* data) {
  auto* cmd = data ? static_cast<bxcCommandRec*>(data) : &bxcCommand;
  if (TRACE_ON(TR_GENERAL)) {
    std::string shown = bxcMaskLine(commandText);
    TRACE(TR_GENERAL, "Arrived at bxc callback, cmd = %s\n", shown.c_str());
  }
  // Macros deeper than this level were opened by the event; those at or below it were open before
  // and are left alone.
  const int depth = cmd->macroDepth;
  // A copy of its own, because argv needs writable characters.
  std::string text = commandText ? commandText : "";
  char* argv[2] = {text.data(), nullptr};
  int result = 0;
  // A macro's command that failed some objects (4) leaves its mark on the
  // event even when a later line succeeds.
  bool partial = false;
  // Inside the event's macro, lines that fail to parse are skipped; outside it, a parse failure
  // becomes the result. Results 0 and 4 let the macro go on, and any other value stops it. Lines
  // giving 4 and then 0 return 4, while 4 and then 8 return 8.
  for (;;) {
    int rc = bxcParseCommand(0, argv);
    while (rc != 0 && cmd->macroDepth > depth) rc = bxcParseCommand(0, argv);
    if (rc == 0 && cmd->cmdCode == 0) {
      // A macro ran out: nothing to run, the event's result stays that of
      // its last command.
    } else if (rc == 0) {
      if (!cmd->fromNode[0] && cmd->session) {
        const char* node = cmd->session->sessGetStr(cmd->session, SA_NODENAME);
        if (node) {
          std::strncpy(cmd->fromNode, node, BXC_NODE_SIZE - 1);
          // strncpy writes no terminator when the name fills the space.
          cmd->fromNode[BXC_NODE_SIZE - 1] = '\0';
        }
      }
      result = bxcDispatch(cmd);
    } else {
      result = rc;
    }
    bxcEndCommand();
    if (result == 4) partial = true;
    if ((result == 0 || result == 4) && cmd->macroDepth > depth) continue;
    break;
  }
  if (result == 0 && partial) result = 4;
  // The macros the event opened end with it: the next event runs its own
  // command, not their remaining lines.
  bxcCloseMacros(cmd, depth);
  return result;
}

// Called after each command, before the next is parsed. Carries the session's node and owner over
// as the "from" values, then clears the per-command fields and drops the operands.
void bxcEndCommand() {
  bxcCommandRec* cmd = &bxcCommand;
  if (sess* s = cmd->session) {
    const char* node = s->sessGetStr(s, SA_NODENAME);
    if (node && *node) s->sessSetStr(s, SA_FROMNODE, node);
    // An empty owner is not copied, so the earlier SA_FROMOWNER stays.
    const char* owner = s->sessGetStr(s, SA_OWNER);
    if (owner && *owner) s->sessSetStr(s, SA_FROMOWNER, owner);
  }
  cmd->description[0] = '\0';
  cmd->pending = 0;
  cmd->noMorePrompting = 0;
  if (cmd->fsTable && cmd->fsTable->srv && cmd->fsTable->srv->ctSrvClear) cmd->fsTable->srv->ctSrvClear(cmd->fsTable);
  bxcDropOperands(cmd);
}

// Prints nothing when no object was restored or failed. Otherwise it sets endStamp and elapsedTime
// in the record, so the time includes everything since bxcDispatch took startStamp.
void bxcPrintRestoreStats(bxcRestStatsRec* st, sess* session, uint32_t cmdCode) {
  if (!st || (st->objectsRestored == 0 && st->objectsFailed == 0)) return;
  const bool connected = session && sessIsConnected(session) == 1;
  if (connected && session->sessFlushEvent) session->sessFlushEvent(session);
  // The server is added as a target only when the session is connected; otherwise the lines stay
  // local.
  const int flags = connected ? (LOGEVENT_SERVER | 2) : 2;
  clockGetStamp(&st->endStamp);
  st->elapsedTime = clockDiffUsec(&st->endStamp, &st->startStamp);
  std::fputs("\n", stdout);

  // Shown and sent in one formatting, so that the schedule log gets each
  // line once.
  auto line = [&](unsigned msg, const char* insert) { cuLogEvent(flags, session, msg, insert); };
  char num[FMT_MAX_NUMBER_TEXT + 2];
  // The formatters take the 64-bit count in two halves: 5,368,709,120 bytes become hi 1 and lo
  // 1,073,741,824.
  const uint32_t lo = (uint32_t)st->bytes, hi = (uint32_t)(st->bytes >> 32);
  line(cmdCode == BXC_CMD_RETRIEVE ? 14956 : 14955, trimmed(fmtUlongNum(st->objectsRestored, num, 35, 0)));
  line(14959, trimmed(fmtUlongNum(st->objectsFailed, num, 35, 0)));
  char size[FMT_BYTESIZE_SIZE];
  const char* sizeText = fmtByteSize(lo, hi, size, 8);
  line(14961, sizeText ? sizeText : "");
  // The time is in microseconds, so dividing by 10,000 gives hundredths of a second: 2,500,000
  // becomes 250.
  line(14963, trimmed(fmtUlongNum((unsigned long)(st->transferTime / 10000.0), num, 35, 2)));
  char rate[FMT_RATE_SIZE];
  // The first rate is measured over the transfer time alone, the second over the whole elapsed
  // time.
  line(14966, fmtDataRate(lo, hi, st->transferTime, rate));
  line(14967, fmtDataRate(lo, hi, st->elapsedTime, rate));
  const unsigned long secs = (unsigned long)(st->elapsedTime / 1000000.0);
  const nlsStrTable* t = nlGetStrTable();
  const char sep = t && t->timeSep ? t->timeSep : ':';
  char hms[48];
  // 3,725 seconds come out as 01:02:05 with ':' as separator; the hours are not wrapped at 24.
  std::snprintf(hms, sizeof hms, "%02lu%c%02lu%c%02lu", secs / 3600, sep, (secs / 60) % 60, sep, secs % 60);
  line(14964, hms);
  TRACE(TR_STATS, "Restore statistics: restored %u, failed %u, bytes %llu, transfer %.0f us, elapsed %.0f us\n",
        st->objectsRestored, st->objectsFailed, (unsigned long long)st->bytes, st->transferTime, st->elapsedTime);
  if (connected && session->sessFlushVerb) session->sessFlushVerb(session);
}

namespace {

// A byte count as the statistics event shows it: the plain number below
// 10,240 bytes, else KB, MB or GB with one decimal; the number in `width`.
std::string bxcFormatSize(uint64_t bytes, int width) {
  char num[48], out[64];
  const char* unit = "";
  if (bytes < 10240ull) {
    std::snprintf(num, sizeof num, "%llu", (unsigned long long)bytes);
  } else {
    double v;
    // KB is used up to 10 MB, not 1 MB: 1,572,864 bytes show as 1536.0 KB, and 15,728,640 as 15.0
    // MB.
    if (bytes < (10ull << 20)) {
      v = (double)bytes / 1024.0;
      unit = " KB";
    } else if (bytes < (1ull << 30)) {
      v = (double)bytes / (double)(1ull << 20);
      unit = " MB";
    } else {
      v = (double)bytes / (double)(1ull << 30);
      unit = " GB";
    }
    std::snprintf(num, sizeof num, "%.1f", v);
  }
  std::snprintf(out, sizeof out, "%*s%s", width, num, unit);
  return out;
}

}  // namespace

// Writes the restore's totals to the Windows event log; on other than NT systems it does nothing.
// The elapsed time is measured afresh up to this call, so it works even if bxcPrintRestoreStats
// returned early.
void BxcReportScheduleSummary(const bxcRestStatsRec* st, const char* scheduleName) {
  if (!st || !psIsWinNT()) return;
  ClockStamp now;
  clockGetStamp(&now);
  ClockStamp start = st->startStamp;
  const unsigned long secs = (unsigned long)(clockDiffUsec(&now, &start) / 1000000.0);
  const nlsStrTable* t = nlGetStrTable();
  const char sep = t && t->timeSep ? t->timeSep : ':';
  std::string forSched = scheduleName && *scheduleName ? std::string("for Schedule ") + scheduleName : " ";
  char restored[24], failed[24], elapsed[48];
  std::snprintf(restored, sizeof restored, "%lu", (unsigned long)st->objectsRestored);
  std::snprintf(failed, sizeof failed, "%lu", (unsigned long)st->objectsFailed);
  const std::string bytes = bxcFormatSize(st->bytes, 8);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  // Hours are not padded here, unlike in the printed statistics: 3,725 seconds give 1:02:05 and a
  // line end.
  std::snprintf(elapsed, sizeof elapsed, "%0.1lu%c%.2lu%c%.2lu\n", secs / 3600, sep, (secs / 60) % 60, sep, secs % 60);
#pragma GCC diagnostic pop
  // The array ends with null, and its entries point into local strings that must live until the
  // report call is done.
  const char* texts[] = {forSched.c_str(), restored, failed, bytes.c_str(), elapsed, nullptr};
  psReportEventStrings(texts, PS_EVENT_CLASS_INFO, 3);
}

// Blocks the signal thread until the thread manager announces shutdown, then stops the engine and
// ends the process.
void bxcSignalWait(void* arg) {
  auto* anchor = static_cast<Anchor*>(arg);
  auto* tm = anchor ? static_cast<ThreadManager*>(anchorGetSlot(anchor, ANCHOR_THREAD_MANAGER)) : nullptr;
  if (tm) tm->thrdWaitForShutdown(tm);
  if (bxcCommand.engineStarted) nlFPrintMsg(stderr, MSG_SIGNAL);
  // Read before engStop, while the anchor is still in use.
  int code = anchor ? anchor->exitCode : 0;
  engStop();
  bxcExit(code);
}

// Releases what the command record owns. Each pointer is set to null once freed, so a second call
// skips it; this matters because bxcInit, bxcmain and the thread manager all have this handler.
void bxcExitHandler(void* arg) {
  auto* cmd = arg ? static_cast<bxcCommandRec*>(arg) : &bxcCommand;
  if (cmd->lineEditor) {
    bxcEdFree(cmd->lineEditor);
    cmd->lineEditor = nullptr;
  }
  // An unfinished backup is cleaned up first, while the sessions still exist.
  if (cmd->curController || cmd->curStatusOutput)
    BxcBackupCleanup(cmd->curController, cmd->curStatusOutput, -1, nullptr, nullptr);
  cmd->curController = nullptr;
  cmd->curStatusOutput = nullptr;
  if (cmd->session2) {
    delete_SessObj(cmd->session2);
    cmd->session2 = nullptr;
  }
  if (cmd->session) {
    delete_SessObj(cmd->session);
    cmd->session = nullptr;
  }
  if (cmd->fsTable) {
    ctSrvDestroy(cmd->fsTable);
    cmd->fsTable = nullptr;
  }
  if (cmd->schedObj) {
    schedDestroy(cmd->schedObj);
    cmd->schedObj = nullptr;
  }
  bxcDropOperands(cmd);
  // Dropping removes the operands; this frees the list that held them, so the capacity must go
  // back to 0 with it.
  clcFreeList(&cmd->operands, 0, 0);
  cmd->operandCapacity = 0;
  // Depth 0 closes every open macro, where bxcSchedCallback closes only those of its event.
  bxcCloseMacros(cmd, 0);
  bxcParseTerm();
}
