/*
 * Runs a client's schedule events as a state machine. schedCreate builds the object, schedInit
 * ties it to the session and the option block, and schedRun repeats schedStep until the running
 * flag drops. A normal round asks the server for the pending event, waits or listens for a prompt,
 * executes the event, reports its result and goes back to the query. The steps share schedState:
 * the current record, the wait length, the timer, the acceptor and copies of the retry and polling
 * options. After an event the schedule log is pruned; listing the schedules on the server is a
 * separate path that needs just a session.
 */
#include "schedobj.h"
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <string>
#include "acceptor.h"
#include "bxmem.h"
#include "errlog.h"
#include "evlog.h"
#include "nlcat.h"
#include "optblock.h"
#include "orvawin.h"
#include "osinfo.h"
#include "parse.h"
#include "rc.h"
#include "sess.h"
#include "sessctl.h"
#include "srvopt.h"
#include "trace.h"
#include "verbs_opt.h"
#include "verbs_txn.h"

namespace {

// Pause between closing the acceptor and initialising it again when acceptOne has answered
// kAcceptRenew.
constexpr int kSleepBeforeRelisten = 5000;  // ms
constexpr int kAcceptRenew = -50;
constexpr int kWaitPhaseShowSchedule = 6;

schedState* st(schedObject* o) { return o->priv; }

optionBlock* options() { return optGetCurrentOptionBlock(); }

void schedLogMsg(unsigned num, ...) {
  char text[NL_OUTBUF_SIZE];
  va_list ap;
  va_start(ap, num);
  int n = nlVSPrintMsg(text, num, ap);
  va_end(ap);
  if (n > 0) LogSchedMsg(text);
}

bool eventReporting() { return psEventLogSwitch() != 0; }

void reportEvent(int eventClass, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void reportEvent(int eventClass, const char* fmt, ...) {
  if (!eventReporting()) return;
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  psReportEvent(text, eventClass);
}

// A record counts as an event only while its name has a length, so nameLen has to be 0 when the
// server has nothing to run.
bool pending(const schedState* p) { return p->sched.nameLen != 0; }

// Reads the unsigned 16-bit field as signed, so that 0xFFFF becomes -1. schedTakeServerValues
// takes a negative value to mean that the client keeps its own setting.
int16_t serverValue(uint16_t v) { return (int16_t)v; }

// Close comes before terminate, and only for a session that got as far as being opened; terminate
// runs in either case. The session object itself stays, and a later checkSession is expected to
// bring it up again.
void schedEndSession(sess* s) {
  // Open means any state from opened on (signed on included).
  if (s->sessIsOpened(s) || s->sessIsSignedOn(s) || s->sessIsTransErr(s)) s->sessClose(s);
  s->sessTerminate(s);
}

// The listening address and port are blanked together with the acceptor, because
// QueryPendingSchedule hands both to GetSchedCmd and must not announce an endpoint that is gone.
void destroyAcceptor(schedState* p) {
  if (!p->acceptor) return;
  p->acceptor->acceptorTerm(p->acceptor);
  delete_AcceptorObj(p->acceptor);
  p->acceptor = nullptr;
  p->listenAddr[0] = p->listenPort[0] = '\0';
}

// Runs an operating-system command.  A command that cannot be started
// answers 0, except as the event's own action, whose result goes to the
// server: there it stays 901.
int schedRunOsCommand(const char* command, int wait, bool isAction) {
  nlPrintMsg(11282, command);
  int rc = psRunCommand(command, wait ? 1 : 0);
  if (rc == PS_RC_CANNOT_START) {
    nlPrintMsg(1821, command);
    if (!isAction) rc = 0;
  }
  // The return code is printed only for a command that was waited for.
  if (wait) nlPrintMsg(11283, rc);
  return rc;
}

void schedShowSchedule(schedState* p) {
  optionBlock* ob = options();
  sess* s = p->session;
  // The event log record needs all of these at once: Windows NT, the event log switch and the
  // option. The console messages below appear regardless.
  if (psIsWinNT() && eventReporting() && ob && ob->bEventLogging) {
    schedEventRecord ev{p->sched.name, p->sched.action, p->sched.objects, p->sched.options, p->sched.windowStart};
    LogScheduleToEventLog(s->sessGetStr(s, SA_SERVERNAME), s->sessGetStr(s, SA_SERVERTYPE), &ev);
  }
  char dateText[DT_DATE_TEXT_SIZE], timeText[DT_TIME_TEXT_SIZE];
  psDateTimeText(&p->sched.windowStart, dateText, timeText);
  nlPrintMsg(11247);
  nlPrintMsg(11248);
  nlPrintMsg(11249, p->sched.name);
  nlPrintMsg(11250, p->sched.action);
  nlPrintMsg(11251, p->sched.objects);
  nlPrintMsg(11252, p->sched.options);
  nlPrintMsg(11253, timeText, dateText);
  nlPrintMsg(11248);
  if (p->waitCallback) p->waitCallback(kWaitPhaseShowSchedule, nullptr, p->waitData);
}

void writeNextFile(schedState* p) {
  FILE* f = nlFileOpen(p->nextFilePath, "w");
  if (!f) return;
  char dateText[DT_DATE_TEXT_SIZE], timeText[DT_TIME_TEXT_SIZE];
  psDateTimeText(&p->sched.windowStart, dateText, timeText);
  // The first line is the wait in minutes, with the mark added when the event is due after it: "15
  // EXECUTE" for an event in 15 minutes, plain "720" for a query in 12 hours.
  fprintf(f, "%lu%s\n", (unsigned long)p->waitMinutes, p->executeFlag ? " EXECUTE" : "");
  fprintf(f, "%s\n%s\n%s\n%s\n%s %s\n", p->sched.name, p->sched.action, p->sched.objects, p->sched.options,
          timeText, dateText);
  fclose(f);
}

// States 1 to 3: the first step starts the wait; the state moves on once
// it has run out.
void waitState(schedObject* o, unsigned msg, int next) {
  schedState* p = st(o);
  // A missing timer means the wait has not begun, so the message appears once and not on each
  // poll.
  if (!p->waitTimer) {
    nlPrintMsg(msg);
    p->waitTimer = timerCreate();
    if (p->waitTimer) timerStart(p->waitTimer, (double)p->waitMinutes * 60.0);
    // In-place waiting blocks here for the whole period. If it is stopped, the state still moves
    // on to next, but running is 0, so schedRun ends and schedStep's execute case skips the event.
    if (p->waitInPlace) {
      if (!schedWaitMinutes(o, (long)p->waitMinutes)) p->running = 0;
      timerDestroy(p->waitTimer);
      p->waitTimer = nullptr;
      p->state = next;
      return;
    }
  }
  // Reached on every step when waits are not in place. A timer that could not be created ends the
  // wait at once instead of leaving the state stuck.
  if (!p->waitTimer || p->waitMinutes == 0 || timerExpired(p->waitTimer)) {
    timerDestroy(p->waitTimer);
    p->waitTimer = nullptr;
    p->state = next;
  }
}

// Asks the server once and picks the next state from the answer. Success leads to executing,
// prompted waiting, a timed wait or writing the next-action file; three sign-on failures stop the
// scheduler, and other errors lead to a wait and a new query.
int queryState(schedObject* o) {
  schedState* p = st(o);
  optionBlock* ob = options();
  nlPrintMsg(11235);
  int rc = QueryPendingSchedule(o);
  switch (rc) {
    case RC_SCHED_NOT_POLLING: nlPrintMsg(11336); break;
    case RC_SCHED_NOT_PROMPTED: nlPrintMsg(11337); break;
    case RC_SCHED_MODE_BOTH: nlPrintMsg(1819); break;
    case RC_PASSWD_EXPIRED: nlPrintMsg(11344); break;
    default: break;
  }
  if (rc == 0) {
    if (pending(p)) schedShowSchedule(p);
    else nlPrintMsg(11246);
    // The options are copied again because the query may have changed them. Values the server sent
    // were already stored in both places by schedTakeServerValues, so this copy does not undo
    // them.
    if (ob) {
      p->querySchedPeriod = ob->querySchedPeriod;
      p->maxCmdRetries = ob->maxCmdRetries;
      p->retryPeriod = ob->retryPeriod;
    }
    // An execute mark with nothing pending has nothing to run.
    if (p->executeFlag && !pending(p)) p->executeFlag = 0;
    // value1 is the number of minutes until the event is due, so 0 means now. The execute mark
    // overrides it and is cleared before the event runs, so it serves one event only.
    if ((pending(p) && p->sched.value1 == 0) || p->executeFlag) {
      p->executeFlag = 0;
      p->state = SCHED_EXECUTE;
    } else if (p->effectiveMode == SCHED_MODE_PROMPTED) {
      p->state = SCHED_PROMPTED_WAIT;
    } else {
      schedEndSession(p->session);
      // The query period is in hours, the waits are in minutes: 12 becomes 720. A negative period
      // counts as 0.
      const uint32_t period = p->querySchedPeriod > 0 ? (uint32_t)p->querySchedPeriod * 60u : 0u;
      // The event is waited for only if it falls due within one query period. With 720 minutes, an
      // event due in 300 sets a wait of 300 and then executes; one due in 900 waits 720 and asks
      // the server again.
      if (pending(p) && p->sched.value1 <= period) {
        p->waitMinutes = p->sched.value1;
        // In next-file mode nobody waits here: the wait and the mark go to the file, and the
        // scheduler stops after writing it.
        if (p->nextFileMode) {
          p->executeFlag = 1;
          p->state = SCHED_WRITE_NEXT_FILE;
        } else {
          p->state = SCHED_WAIT_WINDOW;
        }
      } else {
        p->waitMinutes = period;
        if (p->nextFileMode) {
          p->executeFlag = 0;
          p->state = SCHED_WRITE_NEXT_FILE;
        } else {
          // With no period there is nothing to wait for, so the next step queries again directly.
          p->state = period == 0 ? SCHED_QUERY : SCHED_WAIT_QUERY;
        }
      }
    }
    return 0;
  }
  // These failures end the scheduler instead of leading to a retry. The code is returned, and as
  // running is 0, it also becomes the result of schedRun.
  if (rc == RC_PASSWD_EXPIRED || rc == RC_NODE_NOT_REGISTERED || rc == RC_AUTH_FAILURE) {
    ProcessGetSchedErr(p->state, rc);
    p->running = 0;
    p->state = SCHED_STOP;
    return rc;
  }
  ProcessGetSchedErr(p->state, rc);
  schedEndSession(p->session);
  // The retry period is already in minutes. The wait is unsigned, so a negative period is turned
  // into 0 first.
  p->waitMinutes = p->retryPeriod > 0 ? (uint32_t)p->retryPeriod : 0u;
  p->state = SCHED_WAIT_RETRY;
  return rc;
}

// A wait of RETRYPERIOD between tries: false when it was stopped.
bool retryWait(schedObject* o) {
  schedState* p = st(o);
  // The session is not held over the wait; the caller's next checkSession has to set it up again.
  schedEndSession(p->session);
  nlPrintMsg(11240);
  if (!schedWaitMinutes(o, p->retryPeriod)) return false;
  nlPrintMsg(11241, p->sched.name);
  return true;
}

// Sends the event's result until the server takes it: 1, or 0 when a wait
// was stopped.
int schedReportResult(schedObject* o, int result) {
  schedState* p = st(o);
  sess* s = p->session;
  // Any non-zero result is logged as a failure, including 4, which the retry loop in
  // schedRunSchedule does not repeat.
  if (result != 0) {
    nlPrintMsg(1512, p->sched.name, result);
    reportEvent(PS_EVENT_CLASS_ERROR, "Failure Executing Schedule %s, RC=%d.", p->sched.name, result);
  } else {
    nlPrintMsg(11266, p->sched.name);
    reportEvent(PS_EVENT_CLASS_INFO, "Schedule %s Successfully Completed.", p->sched.name);
  }
  nlPrintMsg(11267, p->sched.name);
  // There is no limit on the tries: the loop ends when the server has the result or when a wait is
  // stopped. The session is ended after each failure, so each round starts with checkSession.
  for (;;) {
    int rc = checkSession(s, 0);
    if (rc == 0) rc = cuCSResults(s, &p->sched, (uint32_t)result);
    if (rc == 0) break;
    schedEndSession(s);
    nlPrintMsg(11242, p->sched.name);
    // Waits one query period between tries, converted from hours to minutes.
    if (!schedWaitMinutes(o, (long)p->querySchedPeriod * 60)) return 0;
    nlPrintMsg(11243, p->sched.name);
  }
  schedEndSession(s);
  nlPrintMsg(11333, p->sched.name);
  return 1;
}

// The pre- or post-schedule command by precedence: the schedule's own,
// else the waiting option, else the not-waiting one.
void runPrePost(optionBlock* ob, bool pre) {
  // With both block options set, no pre- or post-schedule command runs at all, whether it comes
  // from the schedule or from the options.
  if (!ob || (ob->blockCmd && ob->postBlockCmd)) return;
  const int given = pre ? ob->S_PreCmd : ob->S_PostCmd;
  const char* own = pre ? ob->S_preScheduleCmd : ob->S_postScheduleCmd;
  const int ownWait = pre ? ob->S_waitforPreCmd : ob->S_waitforPostCmd;
  const char* waiting = pre ? ob->preScheduleCmd : ob->postScheduleCmd;
  const char* noWait = pre ? ob->preNScheduleCmd : ob->postNScheduleCmd;
  // A schedule command that was given but is empty does not count, and the choice falls through to
  // the options. The command's return code is dropped, so it has no influence on the event's
  // result.
  if (given && own && own[0]) schedRunOsCommand(own, ownWait, false);
  else if (waiting[0]) schedRunOsCommand(waiting, 1, false);
  else if (noWait[0]) schedRunOsCommand(noWait, 0, false);
}

// The schedule's own pre/post switches out of the command text.
int takeScheduleSwitches(schedState* p, optionBlock* ob, const char* command) {
  // Each event carries its own: an earlier event's do not run again.
  p->preCmd[0] = p->postCmd[0] = '\0';
  if (ob) ob->S_PreCmd = ob->S_PostCmd = 0;
  // The entries are addressed by position below: 0 and 2 are the not-waiting forms, 1 and 3 the
  // waiting ones. Changing the order means changing the two take calls.
  parseSwitch table[] = {{"PRENSCHEDULECMD", nullptr, 4},
                         {"PRESCHEDULECMD", nullptr, 4},
                         {"POSTNSCHEDULECMD", nullptr, 5},
                         {"POSTSCHEDULECMD", nullptr, 5},
                         {nullptr, nullptr, 0}};
  int rc = parseSwitches(table, command);
  // After a failed parse both given marks are still 0, so runPrePost falls back to the commands in
  // the options.
  if (rc != 0) {
    parseSwitchesFree(table);
    return rc;
  }
  if (!ob) {
    parseSwitchesFree(table);
    return 0;
  }
  // These set the wait flags from the options; a switch found in the schedule's text then
  // overwrites them in take.
  if (ob->waitforPreCmd) ob->S_waitforPreCmd = ob->waitforPreCmd;
  if (ob->waitforPostCmd) ob->S_waitforPostCmd = ob->waitforPostCmd;
  // Copies one command into the object's buffer, cut to its size. If both forms are present the
  // waiting one wins; if neither is, the buffer, the mark and the wait flag stay as they are.
  auto take = [](char* buffer, const char* waitForm, const char* noWaitForm, int32_t* given, int32_t* wait) {
    const char* text = waitForm ? waitForm : noWaitForm;
    if (!text) return;
    *given = 1;
    *wait = waitForm ? 1 : 0;
    snprintf(buffer, SCHED_CMD_BUF_SIZE, "%s", text);
  };
  // The option block points into this object's buffers, which is why schedDestroy has to withdraw
  // the pointers.
  ob->S_preScheduleCmd = p->preCmd;
  ob->S_postScheduleCmd = p->postCmd;
  take(p->preCmd, table[1].value, table[0].value, &ob->S_PreCmd, &ob->S_waitforPreCmd);
  take(p->postCmd, table[3].value, table[2].value, &ob->S_PostCmd, &ob->S_waitforPostCmd);
  // The switch values may be freed only now that take has copied them.
  parseSwitchesFree(table);
  return 0;
}

// Runs the event: 1 to go on, 0 when a wait was stopped.
int schedRunSchedule(schedObject* o) {
  schedState* p = st(o);
  sess* s = p->session;
  optionBlock* ob = options();
  // For this action the objects field holds the operating-system command line itself. Other
  // actions go to the callback as one text.
  const bool osCommand = strcmp(p->sched.action, "Command") == 0;
  const char* opts = p->sched.options;
  while (*opts == ' ') ++opts;
  std::string command = p->sched.action;
  command += ' ';
  command += opts;
  command += ' ';
  // An Incremental event with options "-subdir=yes" and objects "C:\data" gives "Incremental
  // -subdir=yes C:\data". An operating-system command is left out, so its own arguments are not
  // parsed as schedule switches.
  if (!osCommand) command += p->sched.objects;
  if (command.size() >= SCHED_COMMAND_SIZE) command.resize(SCHED_COMMAND_SIZE - 1);
  // Options must be empty or begin with a switch character. Otherwise the event is reported with
  // result 4, and neither the action nor a pre- or post-schedule command runs.
  if (opts[0] != '\0' && opts[0] != '\n' && opts[0] != '-' && opts[0] != '/') {
    nlPrintMsg(1038, opts);
    nlPrintMsg(1820);
    return schedReportResult(o, 4);
  }
  takeScheduleSwitches(p, ob, command.c_str());
  runPrePost(ob, true);

  int result = 0;
  bool stopped = false;
  if (osCommand) {
    if (p->sched.objects[0] && !(ob && ob->blockCmd && ob->postBlockCmd)) {
      // Retries here cover only getting a session; the command itself runs once. With
      // maxCmdRetries at 2 there are up to three tries with two waits between them.
      int retries = p->maxCmdRetries;
      int rc;
      for (;;) {
        rc = checkSession(s, 0);
        if (rc == 0 || retries-- <= 0) break;
        if (!retryWait(o)) {
          stopped = true;
          break;
        }
      }
      if (!stopped) {
        if (rc == 0) {
          // If the start is not accepted, the event is dropped: no action, no post-schedule
          // command and no result sent. Answering 1 keeps the scheduler going to its next query.
          if (cuCSStartOp(s, &p->sched) != 0) {
            schedEndSession(s);
            nlPrintMsg(1814, p->sched.name);
            nlPrintMsg(1815);
            return 1;
          }
          result = schedRunOsCommand(p->sched.objects, 1, true);
        } else {
          // The session could not be had, so its error code becomes the event's result.
          result = rc;
        }
      }
    }
  } else {
    // Here a failed session and a failed action draw on the same counter. With 2 retries the
    // action is tried at most three times, and the last failure is not followed by a wait.
    int counter = p->maxCmdRetries;
    for (;;) {
      int rc = checkSession(s, 0);
      if (rc != 0) {
        result = rc;
        if (counter > 0 && !retryWait(o)) stopped = true;
      } else {
        if (cuCSStartOp(s, &p->sched) != 0) {
          schedEndSession(s);
          nlPrintMsg(1814, p->sched.name);
          nlPrintMsg(1815);
          return 1;
        }
        // Without a callback there is nothing to run and the event counts as successful.
        result = p->callback ? p->callback(command.c_str(), p->callbackData) : 0;
        // schedRestartHook may have switched the session to the backup type during the action.
        // That session is ended and the type restored, so that a retry or the result report works
        // as a scheduled client again.
        if (s->sessGetUChar(s, SA_CLIENTTYPE) == SESS_CT_BACKUP) {
          schedEndSession(s);
          s->sessSetUChar(s, SA_CLIENTTYPE, SESS_CT_SCHEDULED);
        }
        if (result != 0 && result != 4 && counter > 0 && !retryWait(o)) stopped = true;
      }
      --counter;
      // 0 and 4 both end the loop; any other result is tried again until the counter falls below
      // 0.
      if (result == 0 || result == 4 || counter < 0 || stopped) break;
    }
  }
  // The post-schedule command also runs after a stopped wait, but then no result is reported.
  runPrePost(ob, false);
  if (stopped) return 0;
  return schedReportResult(o, result);
}

// Listens for the server until one prompt has been received, then returns so that schedStep can
// query for the event. The session is reset first because each accepted connection is attached to
// its communication object.
void schedPromptedWait(schedObject* o) {
  schedState* p = st(o);
  sess* s = p->session;
  schedEndSession(s);
  cuSchedSessInit(s);
  for (;;) {
    if (!p->acceptor) return;
    int rc = p->acceptor->acceptOne(p->acceptor, s->sessGetCommObj(s));
    // Renewing takes the acceptor down and up again after a pause. If it cannot be initialised, rc
    // still holds kAcceptRenew and the error branch below returns to the query.
    while (rc == kAcceptRenew) {
      p->acceptor->acceptorTerm(p->acceptor);
      Sleep(kSleepBeforeRelisten);
      if (p->acceptor->acceptorInit(p->acceptor, nullptr) != 0) break;
      rc = p->acceptor->acceptOne(p->acceptor, s->sessGetCommObj(s));
    }
    if (rc == RC_ABORT_BY_USER) {
      p->running = 0;
      return;
    }
    if (rc != 0) {
      // No connection to serve: the next query decides again.
      schedEndSession(s);
      return;
    }
    LogSchedMsg("TCP/IP accepted connection from server.\n");
    // The connection came from the server and was not opened by this session, so the opened state
    // has to be set by hand before the prompt is read.
    s->sessForceOpened(s);
    rc = cuGetServerPrompt(s);
    s->sessSetUChar(s, SA_TRANSPORTFAIL, 1);
    s->sessClose(s);
    if (rc == 0) {
      schedEndSession(s);
      return;
    }
    // The connection brought no usable prompt; the session is made ready for the next one.
    cuSchedSessInit(s);
  }
}

// ---- the operation table ----

schedRecord* getScheduleOp(schedObject* o) { return &o->priv->sched; }

// The event log's name of the schedule a session runs for.
const char* sessionScheduleName(sess* s) {
  auto* o = s ? static_cast<schedObject*>(s->sessGetSchedObj(s, SA_SCHEDOBJ)) : nullptr;
  return o && o->priv && o->priv->sched.nameLen ? o->priv->sched.name : "";
}
int getStateOp(schedObject* o) { return o->priv->state; }

}  // namespace

// Returns an object owned by the caller, to be released with schedDestroy, or null when memory
// runs out. The state starts zeroed, so timer, acceptor and file path are null. The session is
// borrowed and must outlive the object. schedInit has to be called before schedRun, as it loads
// the options and sets the client mode.
schedObject* schedCreate(sess* s, schedCmdCallback callback, void* callbackData, timerWaitCallback waitCallback,
                         void* waitData) {
  auto* o = static_cast<schedObject*>(BXM_CALLOC(1, sizeof(schedObject)));
  if (!o) return nullptr;
  auto* p = static_cast<schedState*>(BXM_CALLOC(1, sizeof(schedState)));
  if (!p) {
    BXM_FREE(o);
    return nullptr;
  }
  o->schedInit = schedInit;
  o->schedRun = schedRun;
  o->schedStep = schedStep;
  o->schedExecute = schedExecute;
  o->QueryPendingSchedule = QueryPendingSchedule;
  o->schedGetSchedule = getScheduleOp;
  o->schedGetState = getStateOp;
  o->schedSetWaitInPlace = schedSetWaitInPlace;
  o->schedSetNextFile = schedSetNextFile;
  o->schedQuerySchedules = schedQuerySchedules;
  o->priv = p;
  p->state = SCHED_QUERY;
  p->running = 1;
  p->waitInPlace = 1;
  p->session = s;
  p->callback = callback;
  p->callbackData = callbackData;
  p->waitCallback = waitCallback;
  p->waitData = waitData;
  p->self = o;
  return o;
}

void schedDestroy(schedObject* o) {
  if (!o) return;
  schedState* p = o->priv;
  if (p) {
    optionBlock* ob = options();
    // Only pointers into this object's buffers are withdrawn; those set by another schedule object
    // are left alone.
    if (ob && ob->S_preScheduleCmd == p->preCmd) ob->S_preScheduleCmd = nullptr;
    if (ob && ob->S_postScheduleCmd == p->postCmd) ob->S_postScheduleCmd = nullptr;
    // The same care for the session: its links are cleared only if it still refers to this object,
    // otherwise they would point to freed memory.
    if (p->session && p->session->sessGetSchedObj(p->session, SA_SCHEDOBJ) == o) {
      p->session->sessSetSchedObj(p->session, SA_SCHEDOBJ, nullptr);
      if (p->session->restartHook == schedRestartHook) p->session->restartHook = nullptr;
      evSetSessionScheduleHook(nullptr);
    }
    if (p->nextFilePath) BXM_FREE(p->nextFilePath);
    destroyAcceptor(p);
    timerDestroy(p->waitTimer);
    BXM_FREE(p);
  }
  BXM_FREE(o);
}

schedRecord* schedGetSchedule(schedObject* o) { return getScheduleOp(o); }
int schedGetState(schedObject* o) { return getStateOp(o); }
// Non-zero makes a waiting step block until its time is up; zero makes schedStep return at once,
// so that the caller polls by calling it again.
void schedSetWaitInPlace(schedObject* o, int flag) { o->priv->waitInPlace = flag; }

// Links the session, the options and this object to each other. A failure to set up prompted mode
// does not show in the result, because schedSetMode then falls back to polling.
int schedInit(schedObject* o) {
  schedState* p = st(o);
  optionBlock* ob = options();
  sess* s = p->session;
  if (ob) {
    ob->tapePrompt = 0;
    p->querySchedPeriod = ob->querySchedPeriod;
    p->maxCmdRetries = ob->maxCmdRetries;
    p->retryPeriod = ob->retryPeriod;
    ob->S_preScheduleCmd = p->preCmd;
    ob->S_postScheduleCmd = p->postCmd;
  }
  s->sessSetUChar(s, SA_CLIENTTYPE, SESS_CT_SCHEDULED);
  s->sessSetSchedObj(s, SA_SCHEDOBJ, o);
  s->restartHook = schedRestartHook;
  evSetSessionScheduleHook(sessionScheduleName);
  schedSetMode(o, ob);
  // Remembers the mode that was asked for, which can differ from clientMode after a fallback;
  // QueryPendingSchedule compares against both.
  if (ob) p->lastSchedMode = ob->schedMode;
  p->state = SCHED_QUERY;
  return 0;
}

int schedSetMode(schedObject* o, const optionBlock* ob) {
  schedState* p = st(o);
  // Without an option block the mode is polling, so the prompted branch can rely on ob.
  const int mode = ob ? ob->schedMode : SCHED_MODE_POLLING;
  if (mode == SCHED_MODE_POLLING) {
    destroyAcceptor(p);
    p->clientMode = SCHED_MODE_POLLING;
    return 0;
  }
  if (mode == SCHED_MODE_PROMPTED) {
    if (ob->commMethod == COMM_TCPIP || ob->commMethod == COMM_VORAL) {
      // The previous acceptor has to go first, since its pointer is replaced below.
      destroyAcceptor(p);
      AcceptorObj* a = new_AcceptorObj(nullptr, nullptr, ob->commMethod, 1, 0, ob);
      int rc = a ? a->acceptorInit(a, nullptr) : RC_NO_MEMORY;
      if (rc != 0) {
        // The failed acceptor was not yet stored in the state, so it is released here and the
        // state keeps none.
        if (a) delete_AcceptorObj(a);
        nlPrintMsg(11335);
        p->clientMode = SCHED_MODE_POLLING;
        return rc;
      }
      p->acceptor = a;
      p->clientMode = SCHED_MODE_PROMPTED;
      a->acceptorGetAddress(a, COMM_ADDR_CLIENT, p->listenAddr);
      // acceptorGetAddress is given no length, so the port goes into a full-size address buffer
      // first and is then cut to the smaller field.
      char port[SCHED_ADDR_SIZE] = {0};
      a->acceptorGetAddress(a, COMM_ADDR_PORT, port);
      port[sizeof p->listenPort - 1] = '\0';
      memcpy(p->listenPort, port, sizeof p->listenPort);
      return 0;
    }
    nlPrintMsg(11334);
    nlPrintMsg(11335);
    p->clientMode = SCHED_MODE_POLLING;
    return 0;
  }
  destroyAcceptor(p);
  nlPrintMsg(1816);
  nlPrintMsg(11335);
  p->clientMode = SCHED_MODE_POLLING;
  return 0;
}

int schedRun(schedObject* o) {
  // Holds the code of the last step only. A failed query that is retried is overwritten by the
  // wait that follows it.
  int rc = 0;
  while (st(o)->running) rc = schedStep(o);
  nlPrintMsg(11276);
  return rc;
}

// Performs one step for the current state and sets the next one. schedRun loops over it; with
// in-place waiting off, a caller can drive it from its own loop.
int schedStep(schedObject* o) {
  schedState* p = st(o);
  switch (p->state) {
    case SCHED_WAIT_QUERY: waitState(o, 11239, SCHED_QUERY); return 0;
    case SCHED_WAIT_WINDOW: waitState(o, 11237, SCHED_EXECUTE); return 0;
    case SCHED_WAIT_RETRY: waitState(o, 11236, SCHED_QUERY); return 0;
    case SCHED_QUERY: return queryState(o);
    case SCHED_EXECUTE:
      // running can be 0 here when the wait before the event was stopped; the event must not start
      // then.
      if (p->running) schedExecute(o);
      p->state = SCHED_QUERY;
      return 0;
    case SCHED_PROMPTED_WAIT:
      nlPrintMsg(11338);
      schedPromptedWait(o);
      p->state = SCHED_QUERY;
      return 0;
    case SCHED_WRITE_NEXT_FILE:
      writeNextFile(p);
      // The file tells when to start again, so this run ends: the following step clears running.
      p->state = SCHED_STOP;
      return 0;
    case SCHED_STOP:
    default:
      p->running = 0;
      return 0;
  }
}

int schedExecute(schedObject* o) {
  schedState* p = st(o);
  nlPrintMsg(11238);
  reportEvent(PS_EVENT_CLASS_INFO, "Execution of Schedule %s Started.", p->sched.name);
  // The answer doubles as the loop flag: 0 after a stopped wait ends schedRun, 1 lets it go on.
  p->running = schedRunSchedule(o);
  optionBlock* ob = options();
  if (ob) schedPruneLog(ob);
  if (p->running && ob) {
    // Action 1 stops the scheduler after the event, 2 merely ends the session; other values change
    // nothing. A scheduler that was already stopped is left as it is.
    if (ob->schedCompleteAction == 1) p->running = 0;
    else if (ob->schedCompleteAction == 2) schedEndSession(p->session);
  }
  return 0;
}

// Gets the server's options first, then the pending event, then the scheduling values sent with
// it. The order matters because the option query can change the mode that GetSchedCmd announces.
int QueryPendingSchedule(schedObject* o) {
  schedState* p = st(o);
  sess* s = p->session;
  int rc = checkSession(s, 0);
  if (rc != 0) return rc;
  optionBlock* ob = options();
  if (s->sessServerSupports(s, SRVCAP_VERSION3)) {
    rc = optSendQuery(s);
    // RC_ABORT_NO_MATCH is accepted as a normal outcome of the option query; other errors end this
    // attempt.
    if (rc != 0 && rc != RC_ABORT_NO_MATCH) {
      TRACE(TR_GENERAL, "Scheduler: optSendQuery reason %d\n", rc);
      return rc;
    }
  }
  if (ob) {
    // The mode is set up again only when the option has really changed. After prompted mode failed
    // and fell back to polling, clientMode differs from the option but lastSchedMode does not, so
    // the failed set-up is not repeated at each query.
    if (ob->schedMode != p->clientMode && ob->schedMode != p->lastSchedMode) schedSetMode(o, ob);
    p->lastSchedMode = ob->schedMode;
  }
  schedLogMsg(11430);
  rc = GetSchedCmd(s, &p->sched, p->clientMode, p->listenPort, p->listenAddr);
  if (rc == 0) rc = schedTakeServerValues(o, ob);
  if (rc != 0) TRACE(TR_GENERAL, "Scheduler: Return code from GetSchedCmd is %d\n", rc);
  schedLogMsg(11431);
  return rc;
}

// Takes over the retry and period values sent by the server, then checks that the two sides' modes
// fit. The values are stored before the check, so a mismatch is already retried at the server's
// retry period.
int schedTakeServerValues(schedObject* o, optionBlock* ob) {
  schedState* p = st(o);
  const int16_t retries = serverValue(p->sched.value3);
  const int16_t retry = serverValue(p->sched.value4);
  const int16_t query = serverValue(p->sched.value5);
  if (retries >= 0) {
    p->maxCmdRetries = retries;
    // The option block has to be updated too, as queryState copies these options back into the
    // state after a good query.
    if (ob) ob->maxCmdRetries = retries;
  }
  if (retry >= 0) {
    p->retryPeriod = retry;
    if (ob) ob->retryPeriod = retry;
  }
  if (query >= 0) {
    p->querySchedPeriod = query;
    if (ob) ob->querySchedPeriod = query;
  }
  // 0 fits either client mode, 1 only polling and 2 only prompted. On a mismatch effectiveMode
  // keeps its old value and the code tells queryState which message to print.
  const uint32_t serverMode = p->sched.value6;
  if (p->clientMode == SCHED_MODE_POLLING) {
    if (serverMode == 0 || serverMode == 1) p->effectiveMode = SCHED_MODE_POLLING;
    else if (serverMode == 3) return RC_SCHED_MODE_BOTH;
    else return RC_SCHED_NOT_POLLING;
  } else {
    if (serverMode == 0 || serverMode == 2) p->effectiveMode = SCHED_MODE_PROMPTED;
    else return RC_SCHED_NOT_PROMPTED;
  }
  return 0;
}

// Prints the length of the wait and then waits; 0 means it was stopped. 125 minutes are announced
// as 2 hours (11269) and 5 minutes (11271), with separate messages for exactly one hour or minute.
// A negative length counts as 0.
int schedWaitMinutes(schedObject* o, long minutes) {
  schedState* p = st(o);
  if (minutes < 0) minutes = 0;
  if (minutes >= 60) {
    const long hours = minutes / 60, rest = minutes % 60;
    if (hours == 1) nlPrintMsg(11268);
    else nlPrintMsg(11269, (int)hours);
    if (rest == 0) nlPrintMsg(11272);
    else if (rest == 1) nlPrintMsg(11270);
    else nlPrintMsg(11271, (int)rest);
  } else if (minutes == 1) {
    nlPrintMsg(11244);
  } else {
    nlPrintMsg(11245, (int)minutes);
  }
  return timerWaitLoop(minutes * 60, p->waitCallback, p->waitData);
}

// Answers 1 if the first word of the first line is EXECUTE in any case. "  execute now" passes,
// "EXECUTED" fails on its length. The data needs no terminator, and leading blanks count towards
// the SCHED_NEXT_WORD_MAX bytes looked at.
int schedNextFileSaysExecute(const char* data, size_t length) {
  char word[SCHED_NEXT_WORD_MAX + 1];
  size_t n = 0;
  for (; n < length && n < SCHED_NEXT_WORD_MAX && data[n] != '\n' && data[n] != '\0'; ++n) word[n] = data[n];
  word[n] = '\0';
  const char* w = word;
  while (*w == ' ' || *w == '\t') ++w;
  size_t len = 0;
  while (w[len] && w[len] != ' ' && w[len] != '\t' && w[len] != '\r') ++len;
  static const char kExecute[] = "EXECUTE";
  if (len != sizeof kExecute - 1) return 0;
  for (size_t i = 0; i < len; ++i)
    if (toupper((unsigned char)w[i]) != kExecute[i]) return 0;
  return 1;
}

void schedSetNextFile(schedObject* o, const char* path) {
  schedState* p = st(o);
  if (p->nextFilePath) BXM_FREE(p->nextFilePath);
  // The object keeps its own copy of the path, freed here on a second call or in schedDestroy.
  // Next-file mode is switched on only once the copy exists.
  p->nextFilePath = BXM_STRDUP(path ? path : "");
  if (!p->nextFilePath) return;
  p->nextFileMode = 1;
  FILE* f = nlFileOpen(p->nextFilePath, "r");
  // A file that cannot be opened is no error; the execute mark simply stays as it was.
  if (f) {
    char head[SCHED_NEXT_WORD_MAX];
    size_t n = fread(head, 1, sizeof head, f);
    fclose(f);
    if (schedNextFileSaysExecute(head, n)) p->executeFlag = 1;
  }
}

void ProcessGetSchedErr(int state, int rc) {
  TRACE(TR_GENERAL, "ProcessGetSchedErr: rc=%d\n", rc);
  unsigned msg;
  // The numbers mostly run in parallel, but 64 and 65 are crossed and 67 and 70 break the pattern,
  // so the message cannot be computed from the code. Codes without a case get 1029.
  switch (rc) {
    case 51: msg = 1351; break;
    case 52: msg = 1352; break;
    case 53: msg = 1353; break;
    case 54: msg = 1354; break;
    case 55: msg = 1355; break;
    case 56: msg = 1356; break;
    case 57: msg = 1357; break;
    case 58: msg = 1358; break;
    case 59: msg = 1359; break;
    case 61: msg = 1361; break;
    case 62: msg = 1362; break;
    case 63: msg = 1363; break;
    case 64: msg = 1365; break;
    case 65: msg = 1364; break;
    case 66: msg = 1366; break;
    case 67: msg = 1368; break;
    case 69: msg = 1369; break;
    case 70: msg = 1367; break;
    case 174: msg = 1023; break;
    case -50: msg = 1017; break;
    default: msg = 1029; break;
  }
  nlFPrintMsg(stderr, msg);
}

// Hook that schedInit places on the session: it gets the session up and announces the running
// event to the server again. If the server does not accept the start, the session is reopened as a
// backup client, so the action can go on without the schedule. A session with no schedule object
// answers 0.
int schedRestartHook(sess* s) {
  auto* o = static_cast<schedObject*>(s->sessGetSchedObj(s, SA_SCHEDOBJ));
  if (!o) return 0;
  int rc = checkSession(s, 0);
  if (rc != 0) return rc;
  if (cuCSStartOp(s, &o->priv->sched) != 0) {
    // The session must be closed before its type changes, so that the new sign-on uses the backup
    // type.
    s->sessClose(s);
    s->sessSetUChar(s, SA_CLIENTTYPE, SESS_CT_BACKUP);
    rc = sessOpenSignOn(s);
    if (rc != 0) {
      // Sign-on failed, so the type goes back to what schedRunSchedule expects.
      s->sessSetUChar(s, SA_CLIENTTYPE, SESS_CT_SCHEDULED);
      return rc;
    }
    cuLogEvent(LOGEVENT_SERVER, s, 14900, o->priv->sched.name);
    s->sessFlushEvent(s);
  }
  return 0;
}

// ---- schedule-log pruning ----

namespace {

// Keeps the separator so that a file name can be appended directly: "C:\logs\a.log" gives
// "C:\logs\" and "D:a.log" gives "D:". A bare name gives an empty string, meaning the current
// directory.
std::string dirOf(const char* path) {
  const char* cut = strrchr(path, '\\');
  if (!cut) cut = strrchr(path, ':');
  return cut ? std::string(path, (size_t)(cut - path + 1)) : std::string();
}

// Common exit for failures. The files are closed before the removal, since Windows does not
// normally delete an open file. An empty work name means there is no work file of this run to
// remove.
int pruneFailed(FILE* a, FILE* b, FILE* c, const std::string& work) {
  for (FILE* f : {a, b, c})
    if (f) fclose(f);
  if (!work.empty()) nlFileRemove(work.c_str());
  nlPrintMsg(1485);
  return -1;
}

int schedPruneLogImpl(const optionBlock* ob) {
  if (ob->schedLogRetDays == ERRLOG_NO_PRUNING) return 0;
  nlPrintMsg(1483);
  const char* log = ob->schedLogName;
  FILE* in = nlFileOpen(log, "r");
  if (!in) return pruneFailed(nullptr, nullptr, nullptr, "");
  const std::string dir = dirOf(log);
  const std::string workPath = dir + SCHED_PRUNE_FILE;
  const std::string savePath = dir + SCHED_SAVE_FILE;
  const bool save = ob->schedLogDisposition == 'S';
  // A leftover work file is removed first, because mode "wx" refuses to open a file that already
  // exists.
  nlFileRemove(workPath.c_str());
  FILE* work = nlFileOpen(workPath.c_str(), "wx");
  if (!work) return pruneFailed(in, nullptr, nullptr, "");
  FILE* saveFile = nullptr;
  if (save) {
    // Append mode keeps what earlier prunings have saved.
    saveFile = nlFileOpen(savePath.c_str(), "a");
    if (!saveFile) return pruneFailed(in, work, nullptr, workPath);
  }
  DateTime today;
  dateNow(&today);
  long read = 0, pruned = 0;
  // keeping carries the decision of the last dated line on to the undated lines after it. It
  // starts false, so undated lines ahead of the first date are pruned.
  bool keeping = false, failed = false;
  // A line is at most 511 bytes; it is read and written by its length, so
  // that a zero byte in it loses nothing of it.
  std::string line;
  // Reads up to a newline or 511 bytes; a longer line arrives in several pieces, each judged like
  // a line. False means that nothing was left to read.
  auto nextLine = [&]() {
    line.clear();
    int c;
    while (line.size() < 511 && (c = fgetc(in)) != EOF) {
      line += (char)c;
      if (c == '\n') break;
    }
    return !line.empty();
  };
  auto put = [&](FILE* f) { return fwrite(line.data(), 1, line.size(), f) == line.size(); };
  while (nextLine()) {
    ++read;
    DateTime d = today;
    bool dated = false;
    if (line.size() >= 10) {
      // dateParse needs a terminated string, so the first ten bytes are copied out of the line.
      char key[11];
      memcpy(key, line.data(), 10);
      key[10] = '\0';
      dated = dateParse(key, &d) == 0;
    }
    bool keep = dated ? dateDaysBetween(&today, &d) < (long)ob->schedLogRetDays : keeping;
    keeping = keep;
    if (keep) {
      if (!put(work)) failed = true;
    } else {
      ++pruned;
      if (saveFile && !put(saveFile)) failed = true;
    }
  }
  // fgetc reports a read error just like the end of the file. Without this check a half-read log
  // would replace the whole one.
  if (ferror(in)) failed = true;
  fclose(in);
  // Buffered data may not reach the disk until the flush or close, so both are checked before the
  // old log is given up.
  if (fflush(work) != 0) failed = true;
  if (fclose(work) != 0) failed = true;
  long saveSize = -1;
  if (saveFile) {
    if (fflush(saveFile) != 0) failed = true;
    if (fseek(saveFile, 0, SEEK_END) == 0) saveSize = ftell(saveFile);
    if (fclose(saveFile) != 0) failed = true;
    // A save file under 8 bytes is removed and not announced below. If its size could not be found
    // out, saveSize is -1 and the file stays.
    if (saveSize >= 0 && saveSize < 8) nlFileRemove(savePath.c_str());
  }
  // The new log replaces the old in one step; until then the old one stays
  // whole, and a failure leaves it as it was.
  if (failed || nlFileRename(workPath.c_str(), log) != 0) return pruneFailed(nullptr, nullptr, nullptr, workPath);
  char text[NL_OUTBUF_SIZE];
  nlGetMsgBody(text, 11081);
  nlPrintMsg(11082, text, (int)read, (int)pruned);
  if (save && saveSize >= 8) nlPrintMsg(1488, savePath.c_str());
  nlPrintMsg(1484);
  return 0;
}

}  // namespace

// Without options there is no log name to work with, which answers -1 like a failed pruning.
int schedPruneLog(const optionBlock* ob) { return ob ? schedPruneLogImpl(ob) : -1; }

// ---- QUERY SCHEDULE ----

namespace {

// A catalogue text cut to the 64 bytes of the texts' buffers.
char* copyCut(char* buffer, const char* text) {
  size_t n = strnlen(text, 63);
  memcpy(buffer, text, n);
  buffer[n] = '\0';
  return buffer;
}

}  // namespace

// Writes a period such as a count with its unit into buffer, which must hold 64 bytes. Units 0 to
// 6 index the two tables, and every count except 1 takes the plural, 0 included.
char* schedPeriodText(long count, int unit, char* buffer) {
  static const unsigned kSingular[] = {11063, 11066, 11069, 11072, 11049, 11052, 11032};
  static const unsigned kPlural[] = {11065, 11068, 11071, 11048, 11051, 11031, 11034};
  char word[NL_OUTBUF_SIZE];
  if (unit >= 0 && unit <= 6) {
    nlGetMsgBody(word, count == 1 ? kSingular[unit] : kPlural[unit]);
    word[40] = '\0';
    // The 40-byte cut leaves room in the 64 bytes for the number and blanks. A count of 1 in unit
    // 3 gets a second trailing blank.
    snprintf(buffer, 64, unit == 3 && count == 1 ? "%ld %.40s  " : "%ld %.40s ", count, word);
  } else if (unit == 7 || unit == 8) {
    // These two units are texts of their own, and the count is not shown.
    nlGetMsgBody(word, unit == 7 ? 11037 : 11035);
    copyCut(buffer, word);
  } else {
    // An unknown unit shows its number after the text, so it can still be identified.
    nlGetMsgBody(word, 11039);
    word[40] = '\0';
    snprintf(buffer, 64, "%.40s%d)", word, unit);
  }
  return buffer;
}

// Days 2 to 6 follow each other in the catalogue, so day 4 gives 11055; 0 and 1 lie outside that
// run. The codes 99 to 101 have their own texts, and any other number gets 11062.
char* schedDayText(int day, char* buffer) {
  unsigned msg;
  if (day == 0) msg = 11058;
  else if (day == 1) msg = 11023;
  else if (day >= 2 && day <= 6) msg = (unsigned)(11053 + day - 2);
  else if (day == 99) msg = 11059;
  else if (day == 100) msg = 11060;
  else if (day == 101) msg = 11061;
  else msg = 11062;
  char word[NL_OUTBUF_SIZE];
  nlGetMsgBody(word, msg);
  return copyCut(buffer, word);
}

char* schedDateText(const DateTime* date, char* buffer) {
  const uint16_t year = dateGetYear(date);
  // Year 0 and year 0xFFFF both stand for no date and give a text instead. Other dates look like
  // "03/09/2001 14:05", month first.
  if (year == 0 || year == 0xFFFF) {
    char word[NL_OUTBUF_SIZE];
    nlGetMsgBody(word, 11040);
    copyCut(buffer, word);
  } else {
    snprintf(buffer, 64, "%02d/%02d/%4d %02d:%02d", date->mon, date->day, year, date->hour, date->min);
  }
  return buffer;
}

// Prints all schedules the server lists for this client; 0 also when there are none, -1 on any
// error.
int schedQuerySchedules(sess* s) {
  int rc = checkSession(s, 0);
  if (rc == 0) rc = cuPSQry(s, "");
  if (rc == 0) {
    const unsigned char* data;
    uint16_t length;
    // The policy reply is read to its end and its data ignored, so that no part of it is left on
    // the session when the next request goes out. RC_NO_POLICY_SET is as good an ending as
    // RC_FINISHED.
    while ((rc = cuGetPSQryResp(s, &data, &length)) == 0) {
    }
    if (rc == RC_FINISHED || rc == RC_NO_POLICY_SET) rc = 0;
  }
  if (rc == 0) rc = cuBeginTxn(s);
  if (rc == 0) rc = cuCSQrySchedules(s);
  if (rc != 0) {
    TRACE(TR_GENERAL, "schedQuerySchedules: rc=%d\n", rc);
    return -1;
  }
  int count = 0;
  schedListRecord r;
  while ((rc = cuCSQrySchedResp(s, &r)) == 0) {
    ++count;
    char a[64], b[64];
    nlPrintMsg(11254, r.name);
    nlPrintMsg(11255, r.description);
    nlPrintMsg(11256, r.action);
    nlPrintMsg(11257, r.options);
    nlPrintMsg(11258, r.objects);
    nlPrintMsg(11259, (int)r.value);
    // The duration is split as in schedWaitMinutes: 90 prints one hour (11277) and 30 minutes
    // (11280).
    const uint32_t minutes = r.value16;
    if (minutes >= 60) {
      const uint32_t hours = minutes / 60, rest = minutes % 60;
      if (hours == 1) nlPrintMsg(11277);
      else nlPrintMsg(11278, (int)hours);
      if (rest == 0) nlPrintMsg(11281);
      else if (rest == 1) nlPrintMsg(11279);
      else nlPrintMsg(11280, (int)rest);
    } else if (minutes == 1) {
      nlPrintMsg(11260);
    } else {
      nlPrintMsg(11261, (int)minutes);
    }
    // values holds pairs of count and unit, then the day code. The two buffers can be reused
    // because each text is printed before the next one is made.
    nlPrintMsg(11262, schedPeriodText((long)r.values[0], (int)r.values[1], a));
    nlPrintMsg(11263, schedPeriodText((long)r.values[2], (int)r.values[3], b));
    nlPrintMsg(11264, schedDayText((int)r.values[4], a));
    nlPrintMsg(11265, schedDateText(&r.date, b));
  }
  // Only RC_FINISHED is a complete list. After another code the schedules already printed may be
  // just part of it, so the answer is -1.
  if (rc == RC_FINISHED) {
    if (count == 0) nlPrintMsg(11273);
    return 0;
  }
  TRACE(TR_GENERAL, "schedQuerySchedules: CSQrySchedResp rc=%d\n", rc);
  return -1;
}
