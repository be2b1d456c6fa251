/*
 * Turns the progress of a backup or archive task into console text and lets the user stop the task
 * from the keyboard. ccProcessMsg hands each message to the base class, while ccPeriodicUpdate
 * fills the gaps between messages with a count of inspected objects and a turning indicator. Both
 * can end in ccQuitCheck, whose cancelled flag becomes ENG_CANCELLED for the caller. Two timers,
 * started in the constructor, pace the indicator and the key check separately.
 */
#include "bastatus.h"
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include "clccon.h"
#include "clcutil.h"
#include "fmt.h"
#include "nlcat.h"
#include "orvawin.h"
#include "osinfo.h"
#include "parse.h"
#include "rcmsg.h"
#include "regutil.h"
#include "trace.h"

// The mark runs left, middle, right, middle, so the second and fourth frames are alike. The frames
// must stay equally long, because each one is printed over the one before.
const char* const dclIndicatorFrames[BAS_FRAME_COUNT] = {"<%s> [-  ]", "<%s> [ - ]", "<%s> [  -]", "<%s> [ - ]"};

namespace {

#define ENTER_TRACE(name) TRACE(TR_ENTER, "Entering --> DclBStatusOutput::" name "\n")

const char* orEmpty(const char* s) { return s ? s : ""; }

// The object's name as the messages show it: file space for display, path
// and name.
struct ShownName {
  // path and name borrow the message's strings, so a ShownName must be taken after any ccSetNames
  // on that message and not be kept beyond it.
  const char* fs;
  const char* path;
  const char* name;
};
ShownName shownName(const DccStatusMsg* m) {
  const char* path = orEmpty(m->pathPart);
  return {fsNameForDisplay(orEmpty(m->fsPart), path), path, orEmpty(m->namePart)};
}

// The process's standard handles always read as the console; the descriptor
// itself tells whether output goes to a file or a pipe.
bool stdoutIsConsole() { return clcStdoutIsConsole() != 0; }

}  // namespace

DclBStatusOutput::DclBStatusOutput() {
  stdoutRedirected = stdoutIsConsole() ? 0 : 1;
  bxcGetConsoleSize(&rows, &columns);
  // Ten characters of format, with the %s counted as two, plus two give 12; ccMsgSent takes its
  // wrap limit from this.
  indicatorWidth = (int32_t)strlen(dclIndicatorFrames[0]) + 2;
  updateTimer = timerCreate();
  quitTimer = timerCreate();
  if (updateTimer) timerStart(updateTimer, BAS_QUIT_SECONDS);
  if (quitTimer) timerStart(quitTimer, BAS_QUIT_SECONDS);
}

DclBStatusOutput::~DclBStatusOutput() {
  ENTER_TRACE("~DclBStatusOutput");
  timerDestroy(updateTimer);
  timerDestroy(quitTimer);
}

// The timer limits key polling to once every three seconds and is restarted only after the second
// key was read, so time spent at the prompt does not count. The second read holds up the task
// until a key arrives. "qQ" cancels; "Qx" uses up the x and goes on. Once cancelled is set, later
// calls leave the keyboard alone.
int DclBStatusOutput::ccQuitCheck() {
  if (!cancelled && !quiet() && !stdoutRedirected && quitTimer && timerExpired(quitTimer)) {
    int key = 0;
    if (psKbHit(&key) && toupper(key) == 'Q') {
      nlPrintMsg(11350);
      fflush(stdout);
      int again = _getch();
      if (toupper(again) == 'Q') cancelled = 1;
    }
    timerStart(quitTimer, BAS_QUIT_SECONDS);
  }
  return cancelled;
}

int DclBStatusOutput::ccProcessMsg(DccStatsAccumulator* acc, DccStatusMsg* msg) {
  ENTER_TRACE("ccProcessMsg");
  // The message is handled before the keys are looked at, so its line still appears when the user
  // stops the task; the cancel code then replaces rc.
  int rc = DccBStatusOutput::ccProcessMsg(acc, msg);
  // Each message restarts the wait, so the indicator turns only after three seconds without one.
  if (updateTimer) timerStart(updateTimer, BAS_QUIT_SECONDS);
  return ccQuitCheck() ? ENG_CANCELLED : rc;
}

int DclBStatusOutput::ccPeriodicUpdate(DccStatsAccumulator* acc) {
  ENTER_TRACE("ccPeriodicUpdate");
  if (quiet()) return ENG_GO_ON;
  if (acc && acc->objectsInspected >= (uint32_t)lastInspectedShown + BAS_INSPECTED_STEP) {
    // Rounding down keeps the steps at multiples of 500: at 1,200 inspected objects the line says
    // 1,000, and the next one is due at 1,500, not at 1,700.
    lastInspectedShown = (int32_t)(acc->objectsInspected - acc->objectsInspected % BAS_INSPECTED_STEP);
    char num[40];
    const char* text = fmtUInt64Sep((uint32_t)lastInspectedShown, 0, num, sizeof num);
    nlPrintMsg(1898, text ? text : "");
  }
  // Nothing in this method restarts updateTimer, so after it runs out each call turns the frame
  // until ccProcessMsg starts it again.
  if (!stdoutRedirected && updateTimer && timerExpired(updateTimer)) {
    frame = (int16_t)((frame + 1) % BAS_FRAME_COUNT);
    char size[FMT_BYTESIZE_SIZE];
    const uint64_t bytes = acc ? acc->bytesTransferred : 0;
    // The padded text, so that the indicator keeps its width.
    fmtByteSize((uint32_t)bytes, (uint32_t)(bytes >> 32), size, 8);
    char line[128];
    int n = snprintf(line, sizeof line, dclIndicatorFrames[frame], size);
    fputs(line, stdout);
    // The backspaces do not pass through stdout, so the text has to be flushed before the cursor
    // is moved back over it.
    fflush(stdout);
    if (n > 0) bxcBackspace(n, 0);
  }
  return ccQuitCheck() ? ENG_CANCELLED : ENG_GO_ON;
}

int DclBStatusOutput::ccMsgSent(DccStatsAccumulator* acc, DccStatusMsg* m) {
  ENTER_TRACE("ccMsgSent");
  if (quiet()) return ENG_GO_ON;
  uint8_t printed = 0;  // the line's length as the wrap counts it
  auto add = [&printed](int n) {
    if (n > 0) printed = (uint8_t)(printed + n);
  };
  if (m->displayNumber != 0) add(nlPrintMsg(11123, (int)m->displayNumber));
  unsigned word = 0;
  switch (m->value) {
    case 1: case 6: case 23: case 25: word = m->isType4 == 1 ? 11138 : 11124; break;
    case 21: word = 11124; break;
    case 2: case 29: word = 11127; break;
    case 4: case 31: case 32: word = 11126; break;
    case 5: word = 11128; break;
    case 7: word = 11129; break;
    case 8: word = 11130; break;
    case 9: case 26: case 27: word = 11131; break;
    case 24: case 28: word = 11125; break;
    case 30: word = 11132; break;
    case 33: word = 1142; break;
    default: break;
  }
  if (word) add(nlPrintMsg(word));
  char size[40];
  const char* sz = fmtUInt64Sep((uint32_t)m->size, (uint32_t)(m->size >> 32), size, sizeof size);
  // An image line shows the file space as it stands, without fsNameForDisplay, and leaves path and
  // name blank.
  if (m->value == 33) {
    add(nlPrintMsg(11167, sz ? sz : "", orEmpty(m->fsPart), "", ""));
  } else {
    ShownName n = shownName(m);
    add(nlPrintMsg(11167, sz ? sz : "", n.fs, n.path, n.name));
  }
  // With 79 columns the limit is 79 - 12 + 2 = 69: a line of 75 characters gets a line feed before
  // its result, one of 100 characters (100 % 79 = 21) does not. Testing columns first keeps the
  // remainder from dividing by zero.
  if (!stdoutRedirected && columns > 0 && (int)(printed % columns) > columns - indicatorWidth + 2) fputs("\n", stdout);
  unsigned result;
  switch (m->rc) {
    case 0: result = 11119; break;
    case 152: result = 11116; break;
    case 153: result = 11117; break;
    case 155: result = 11118; break;
    default: result = 11122; break;
  }
  if (m->rc != 0 && TRACE_ON(TR_GENERAL)) traceMsg(ORVA_FILE, __LINE__, 21956, (int)m->rc);
  nlPrintMsg(result);
  fflush(stdout);
  return ENG_GO_ON;
}

int DclBStatusOutput::ccMsgStatus(DccStatsAccumulator* acc, DccStatusMsg* m) {
  ENTER_TRACE("ccMsgStatus");
  if (quiet()) return ENG_GO_ON;
  switch (m->state) {
    case 7: {
      // The registry also reports an outcome: a failure prints one text without the heading, a
      // success prints heading and name and goes to the event log.
      if (m->value == 0x20) {
        if (m->statusCode != 0) {
          nlPrintMsg(1435);
        } else {
          nlPrintMsg(11568);
          nlPrintMsg(13008);
          psLogEventMsg(1910, 4, "Registry");
        }
      } else {
        nlPrintMsg(11568);
        unsigned msg;
        // The values are single bits but are compared whole, so a combination of them ends in the
        // default text.
        switch (m->value) {
          case 0x40: msg = 13004; break;
          case 0x80: msg = 13009; break;
          case 0x100: msg = 13010; break;
          case 0x200: msg = 13006; break;
          case 0x1000: msg = 13005; break;
          case 0x2000: msg = 13007; break;
          case 0x4000: msg = 13012; break;
          case 0x8000: msg = 13011; break;
          case 0x10000: msg = 13003; break;
          default: msg = 13013; break;
        }
        nlPrintMsg(msg);
      }
      fputs("\n", stdout);
      break;
    }
    case 8: case 9: case 10: case 11:
      if (m->value == 0x80) {
        // Indexed by state 8 to 11. State 11 takes the lowest number, so the table cannot be
        // replaced by adding the index to 1337.
        static const unsigned kRsm[] = {1337, 1338, 1339, 1336};
        nlPrintMsg(kRsm[m->state - 8]);
      }
      break;
    case 12: {
      const int32_t kind = acc ? acc->taskKind : 0;
      const int32_t status = m->statusCode;
      char name[1800];
      if (kind == 10 || kind == 11) {
        snprintf(name, sizeof name, "%s", orEmpty(m->fsPart));
      } else {
        ShownName n = shownName(m);
        snprintf(name, sizeof name, "%s%s%s", n.fs, n.path, n.name);
      }
      switch (kind) {
        case 0:
          // Status 104 means that nothing matched. Kind 0 prints that reason and still counts the
          // spec as failed, kind 3 prints it before its failure text, and kinds 1, 10, 11 and 12
          // take 104 as success.
          if (status == 104) nlPrintMsg(1092);
          if (status != 0) {
            ++specsFailed;
            nlPrintMsg(1804, name);
            psLogEventMsg(1804, 5, name);
          } else {
            nlPrintMsg(11331);
            psLogEventMsg(11331, 4);
          }
          break;
        case 1:
          if (status == 0 || status == 104) {
            nlPrintMsg(11145);
            psLogEventMsg(11145, 4);
          } else {
            nlPrintMsg(1802, name, (int)m->value);
            psLogEventMsg(1802, 5, name, (int)m->value);
          }
          break;
        case 3:
          if (status == 104) nlPrintMsg(1092);
          nlPrintMsg(status != 0 ? 1803 : 11330);
          break;
        case 10: case 11:
          if (status != 0 && status != 104) nlPrintMsg(1804, name);
          else nlPrintMsg(11331);
          break;
        case 12:
          if (status == 0 || status == 104) {
            nlPrintMsg(1884);
            psLogEventMsg(1884, 4);
          } else {
            nlPrintMsg(1885, name, (int)m->value);
            psLogEventMsg(1885, 5, name, (int)m->value);
          }
          break;
        default: break;
      }
      break;
    }
    default: break;
  }
  return ENG_GO_ON;
}

int DclBStatusOutput::ccMsgFailed(DccStatsAccumulator* acc, DccStatusMsg* m) {
  ENTER_TRACE("ccMsgFailed");
  const int32_t kind = acc ? acc->taskKind : 0;
  if (kind == 10 || kind == 11) {
    // The copy keeps the argument from pointing into the very field that ccSetNames replaces.
    const std::string fs = orEmpty(m->fsPart);
    m->ccSetNames(fs.c_str(), "", "");
  }
  ShownName n = shownName(m);
  // Exclusion is the one outcome here that quiet silences; the other failures are printed even
  // then.
  if (m->rc == 185) {
    if (!quiet()) nlPrintMsg(1115, n.fs, n.path, n.name);
    return ENG_GO_ON;
  }
  nlPrintMsg(1228, n.fs, n.path, n.name);
  switch (m->rc) {
    case 12: nlFPrintMsg(stderr, 1312); break;
    case 153: nlFPrintMsg(stderr, 14037, n.fs, n.path, n.name); break;
    case 159: nlPrintMsg(11550, n.fs, n.path, n.name); break;
    case 175: nlFPrintMsg(stderr, 1136); break;
    default:
      DccRCLog::ccLog(nullptr, m->rc == 118 ? 7 : 3, DccRCMap::ccMap(m->rc), m->rc, n.fs, n.path, n.name, nullptr,
                      __LINE__);
      break;
  }
  return ENG_GO_ON;
}

int DclBStatusOutput::ccMsgWait(DccStatsAccumulator* acc, DccStatusMsg* m) {
  ENTER_TRACE("ccMsgWait");
  if (m->kind == 6) {
    nlPrintMsg(1114);
    return ENG_GO_ON;
  }
  ShownName n = shownName(m);
  char full[1800];
  snprintf(full, sizeof full, "%s%s%s", n.fs, n.path, n.name);
  // The caller finds the user's choice in m->answer, not in the return value.
  m->answer = clcChoiceMenu(full, "N/A", "N/A", 0, 0);
  return ENG_GO_ON;
}

int DclBStatusOutput::ccMsgKey(DccStatsAccumulator* acc, DccStatusMsg* m) {
  ENTER_TRACE("ccMsgKey");
  // The prompt writes the key into m->extra, so the sender must have put a buffer there. A nonzero
  // code, such as 101 for a cancelled prompt, goes back to the caller.
  int rc = bxcPromptNewKey(m->extra);
  return rc != 0 ? rc : ENG_GO_ON;
}

int DclBStatusOutput::ccMsgReopen(DccStatsAccumulator* acc, DccStatusMsg* m) {
  ENTER_TRACE("ccMsgReopen");
  switch (m->kind) {
    case 1:
      fputs("\n", stdout);
      nlPrintMsg(1809);
      fflush(stdout);
      break;
    case 2: nlPrintMsg(11551); reopenPending = 0; break;
    case 3: fputs("\n", stdout); reopenPending = 0; break;
    case 4: nlPrintMsg(11552); reopenPending = 0; break;
    case 5:
      // Repeated kind 5 messages print one text until kind 2, 3 or 4 clears the flag.
      if (!reopenPending) {
        nlPrintMsg(11025, orEmpty(m->extra));
        reopenPending = 1;
        fflush(stdout);
      }
      break;
    default: break;
  }
  return ENG_GO_ON;
}
