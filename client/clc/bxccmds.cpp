// CANCEL RESTORE, SET PASSWORD and the SHOW subcommands.
#include "bxccmds.h"
#include "bxcaccess.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "bxcmain.h"
#include "bxcparse.h"
#include "clccon.h"
#include "clcutil.h"
#include "dcobj.h"
#include "nlcat.h"
#include "optblock.h"
#include "plugin.h"
#include "rcontext.h"
#include "regutil.h"
#include "rsdrivers.h"
#include "sessctl.h"
#include "sysobj.h"
#include "sysstate.h"
#include "trace.h"
#include "verbs_restore.h"

// Carries out the CANCEL, SET and SHOW commands by branching on the subcommand in the global
// bxcCommand. Branches that need the server sign on through bxcSignOn, which reports its own
// failure, so callers just pass the code on. Cancelling a restore queries the restartable ones
// into a list, lets the user choose an entry and sends that entry's id and date. The credits
// display runs until a key ends it and shares this pause with its key handler.
int bxcCreditsPause = 300;

namespace {

enum {
  MSG_NO_RESTARTABLE = 11046,
};

}  // namespace

int bxcSignOn(sess* s, int wantServerOptions) {
  const int rc = checkSession(s, wantServerOptions);
  if (rc != 0) PROCESS_ERROR(rc, s, nullptr, nullptr, nullptr, nullptr);
  return rc;
}

int BxcCancelCmd(sess* s) {
  int rc = bxcSignOn(s, 0);
  if (rc != 0) return rc;
  // The node has to be in the session before BxcCancelRestore runs, which reads it back to query
  // the list.
  s->sessSetStr(s, SA_FROMNODE, bxcCommand.fromNode);
  if (bxcCommand.subCode == BXC_SUB_RESTORE) return BxcCancelRestore(s);
  return 1;
}

// Returns 0, 102 when no list could be made, 121 when there is nothing to cancel, or the failing
// step's code. Apart from the -1 case, every way out after the list exists must delete it.
int BxcCancelRestore(sess* s) {
  int rc = bxcSignOn(s, 1);
  if (rc != 0) return rc;
  rList* list = rmNewRestartList();
  if (!list) return 102;
  const char* node = s->sessGetStr(s, SA_FROMNODE);
  const char* owner = s->sessGetStr(s, SA_FROMOWNER);
  rc = rmQueryRestartList(s, node ? node : "", owner ? owner : "", list);
  if (rc == -1) return -1;  // the list query has freed the list
  if (rc == 2) {
    rmDeleteRestartList(list);
    nlPrintMsg(MSG_NO_RESTARTABLE);
    return 121;
  }
  if (rc != 0) {
    rmDeleteRestartList(list);
    PROCESS_ERROR(rc, s, nullptr, nullptr, nullptr, nullptr);
    return rc;
  }
  rListEntry* entry = nullptr;
  rc = BxcChooseRestartEntry(list, &entry, 1);
  // The chooser can succeed without an entry; then nothing is sent and the result is 0.
  if (rc == 0 && entry) {
    restartEntry chosen{};
    chosen.restoreId = entry->word41;
    chosen.cancelDate = entry->startDate;
    rc = cuCancelRestore(s, &chosen);
    // A cancel the server refused must not pass for done.
    if (rc != 0) PROCESS_ERROR(rc, s, nullptr, nullptr, nullptr, nullptr);
  }
  // Deleted only now, because the chosen entry belongs to the list and its fields are read above.
  rmDeleteRestartList(list);
  return rc;
}

int BxcSetCmd(sess* s) {
  switch (bxcCommand.subCode) {
    case BXC_SUB_ACCESS:
      return BxcSetAccess();
    case BXC_SUB_PASSWORD: {
      const int rc = bxcSetPassword(bxcCommand.operands, bxcCommand.operandCount, s);
      // The session says that the change failed, not why; 1 (too many
      // operands) and 137 (the server refused the old password) have their
      // own message, 101 is the user's own cancel.
      if (rc != 0 && rc != 1 && rc != 101 && rc != 137) PROCESS_ERROR(rc, s, nullptr, nullptr, nullptr, nullptr);
      return rc;
    }
    default:
      return 1;
  }
}

// Works in two stages: the first switch answers the subcommands that need no sign-on and returns,
// the second runs after it. A new subcommand that must work without a server belongs in the first.
int BxcShowCmd(sess* s) {
  traceReset();
  switch (bxcCommand.subCode) {
    case 27: {  // CLUSTER
      // The cluster layer answers with a code only: said here, not left silent.
      const int rc = psShowClusterInfo(BxcSysObjCode(BXC_SUB_CLUSTERDB));
      if (rc != 0) PROCESS_ERROR(rc, s, nullptr, nullptr, nullptr, nullptr);
      return rc;
    }
    case BXC_SUB_DEVELOPERS:
      BxcShowDevelopers();
      return 0;
    case BXC_SUB_PLUGINS:
      piPrintInfo(1);
      return 0;
    case BXC_SUB_CACHE: {
      // The key stays -1 without an operand; text that is not a number becomes 0 through atol.
      int32_t key = -1;
      if (bxcCommand.operandCount > 0 && bxcCommand.operands[0]) key = (int32_t)std::atol(bxcCommand.operands[0]);
      return dc_ShowCacheInfo(s, key);
    }
    default:
      break;
  }
  const int rc = bxcSignOn(s, 1);
  if (rc != 0) return rc;
  optionObject* obj = optGetCurrentOptionObject();
  switch (bxcCommand.subCode) {
    case BXC_SUB_OPTIONS:
      if (obj && obj->optPrintQuery) obj->optPrintQuery(obj);
      break;
    case BXC_SUB_SESSION:
      if (s->sessPrintCapabilities) s->sessPrintCapabilities(s);
      break;
    case BXC_SUB_INCLEXCL:
      if (obj && obj->optPrintInclExcl)
        obj->optPrintInclExcl(obj, bxcCommand.operandCount > 0 ? bxcCommand.operands[0] : nullptr);
      break;
    default:
      break;
  }
  fflush(stdout);
  return 0;
}

namespace {

constexpr int kPartStart = 36;  // the scrolling part: columns 36 to 75
constexpr int kPartWidth = 40;
const char* const kCredits[] = {
    "Orva Backup Client for Windows ... ",
    "the command line, the scheduler service and the engine ... ",
    "written and tested by the Orva client team ... ",
    "thank you for keeping your data safe ... ",
};

void putChars(const char* text, int n) { clcConWrite(text, (size_t)n); }

// The key a step ends with: 0 to go on, 1 to end the display.
int pollKey() {
  int key = 0;
  if (!psKbHit(&key)) return 0;
  if (key == '-') {
    bxcCreditsPause += 20;
    return 0;
  }
  if (key == '+') {
    // Going straight to 0 from 20 or less keeps the pause from turning negative, which the cast to
    // unsigned before the sleep relies on. From 300, fifteen "+" reach 0.
    bxcCreditsPause = bxcCreditsPause <= 20 ? 0 : bxcCreditsPause - 20;
    return 0;
  }
  return 1;
}

}  // namespace

void BxcShowDevelopers() {
  char title[80];
  // Pads the title to 35 + 41 = 76 characters. Stepping back 1 and erasing 40 then leaves 35 on
  // the line, so the scrolling part starts in column 36.
  std::snprintf(title, sizeof title, "%-*s%*s", kPartStart - 1, "  Orva Backup Client developers:", kPartWidth + 1, "");
  clcConWrite("\n\n");
  clcConWrite(title);
  bxcBackspace(1, 0);
  bxcBackspace(kPartWidth, 1);
  fflush(stdout);
  char part[kPartWidth];
  int filled = 0;
  for (size_t t = 0;; t = (t + 1) % (sizeof kCredits / sizeof kCredits[0])) {
    for (const char* c = kCredits[t]; *c; ++c) {
      if (filled < kPartWidth) {
        part[filled++] = *c;
        putChars(c, 1);
      } else {
        // Once the part is full, its oldest character drops out on the left, the new one goes in
        // on the right and all 40 are written over the old ones.
        std::memmove(part, part + 1, kPartWidth - 1);
        part[kPartWidth - 1] = *c;
        bxcBackspace(kPartWidth, 0);
        putChars(part, kPartWidth);
      }
      if (pollKey()) {
        // Only the characters shown so far are erased; a key after the second step removes two,
        // not 40.
        bxcBackspace(filled, 1);
        clcConWrite("\n  Thank you.\n\n\n");
        fflush(stdout);
        return;
      }
      // There is no pause until the part is full, so the first 40 characters appear at once and
      // the scrolling sets the pace after that.
      if (filled == kPartWidth) {
        psSleepMs((unsigned)bxcCreditsPause);
        fflush(stdout);
      }
    }
  }
}
