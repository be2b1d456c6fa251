// QUERY FILESPACE and DELETE FILESPACE: the node's file spaces on the
// server, listed by name and picked by number.
#include "bxcfs.h"
#include <cstdio>
#include <cstring>
#include <string>
#include "bxccmds.h"
#include "bxcparse.h"
#include "bxmem.h"
#include "clcutil.h"
#include "ctobj.h"
#include "datetime.h"
#include "nlcat.h"
#include "optblock.h"
#include "sessctl.h"
#include "trace.h"
#include "verbs_fs.h"

namespace {

enum {
  MSG_CANCELLED = 1074,
  MSG_BAD_CHOICE = 1118,
  MSG_DELETING = 1119,
  MSG_NOT_DELETED = 1120,
  MSG_DELETED = 1121,
  MSG_IN_USE = 1122,
  MSG_NOT_ALLOWED = 1126,
  MSG_HEADER1 = 11002,
  MSG_HEADER2 = 11003,
  MSG_PICK = 11004,
  MSG_WILL_DELETE = 11317,
  MSG_NONE = 11318,
  MSG_MORE = 11320,
  MSG_NO_MORE_PROMPTS = 11322,
};

const char* nodeOf(sess* s) {
  const char* n = s ? s->sessGetStr(s, SA_FROMNODE) : nullptr;
  return n ? n : "";
}

// The table loaded for the node of attribute 38: 0, 1 after message 11318
// (no entry), -1 when it cannot be loaded or sorted.
int loadSorted(sess* s, ctObject* t, serverFsEntry*** sorted) {
  *sorted = nullptr;
  if (!t || !t->srv) return -1;
  if (ctSrvSetNodeName(t, nodeOf(s)) != 0 || t->srv->ctSrvLoad(s, t) != 0) return -1;
  if (t->srv->ctSrvCount(t) <= 0) {
    nlPrintMsg(MSG_NONE, nodeOf(s));
    return 1;
  }
  *sorted = t->srv->ctSrvSortedEntries(t);
  return *sorted ? 0 : -1;
}

void header() {
  nlPrintMsg(MSG_HEADER1);
  nlPrintMsg(MSG_HEADER2);
}

// The number of console lines message 11320's text takes at a width.
int promptLines(int width) {
  char text[NL_OUTBUF_SIZE] = "";
  nlSPrintMsg(text, MSG_MORE);
  return width > 0 ? (int)std::strlen(text) / width : 0;
}

}  // namespace

int BxcListFilespaces(ctObject* t, serverFsEntry** sorted) {
  if (!t || !t->srv) return 124;
  header();
  const optionBlock* ob = optGetCurrentOptionBlock();
  const bool scrollPrompt = ob && ob->PromptOnScroll == 1;
  const int scrollLines = ob ? ob->ScrollLines : 0;
  bool prompting = true;
  int count = 0;
  const int n = t->srv->ctSrvCount(t);
  for (int i = 1; i <= n; ++i) {
    serverFsEntry* e = sorted ? sorted[i - 1] : nullptr;
    if (!e) break;
    DateTime d{};
    t->srv->ctSrvGetDate2(&d, t, e);
    char dateText[DT_DATE_TEXT_SIZE] = "", timeText[DT_TIME_TEXT_SIZE] = "";
    dateToText(&d, dateText, timeText);
    const char* type = t->srv->ctSrvGetFsType(t, e);
    const char* name = t->srv->ctSrvGetName(t, e);
    char buf[64];
    std::string line;
    std::snprintf(buf, sizeof buf, "%3d   ", i);
    line = buf;
    line += dateText;
    line += ' ';
    line += timeText;
    line += "  ";
    std::snprintf(buf, sizeof buf, "%-6s", type ? type : "");
    line += buf;
    line += "   ";
    std::string shownName = name ? name : "";
    if (shownName.size() < 12) shownName.resize(12, ' ');
    line += shownName;
    if (TRACE_ON(TR_INCR) || TRACE_ON(TR_FIOATTRIBS)) {
      std::snprintf(buf, sizeof buf, " fsID: %u", (unsigned)t->srv->ctSrvGetFsID(t, e));
      line += buf;
    }
    // Printed in pieces of the console's width, each counted.
    size_t at = 0;
    do {
      int rows = 0, cols = 0;
      bxcGetConsoleSize(&rows, &cols);
      const int width = cols > 0 ? cols : 79;
      if (scrollPrompt && prompting &&
          (count >= scrollLines || count >= rows - promptLines(width) - 4)) {
        nlPrintMsg(MSG_MORE);
        const int a = bxcPromptChoice(MSG_MORE);
        if (a == 1 || a == 101) return 0;
        if (a == 2) {
          nlPrintMsg(MSG_NO_MORE_PROMPTS);
          prompting = false;
        }
        count = 0;
        bxcClearScreen();
        header();
      }
      std::printf("%s\n", line.substr(at, (size_t)width).c_str());
      at += (size_t)width;
      ++count;
    } while (at < line.size());
  }
  fflush(stdout);
  return 0;
}

namespace {

// The session checked and the server's file spaces loaded and sorted; else
// false with the command's result in *result (the failure reported).
bool signedOnSorted(sess* s, ctObject** table, serverFsEntry*** sorted, int* result) {
  int rc = bxcSignOn(s, 0);
  if (rc != 0) {
    *result = rc;
    return false;
  }
  *table = bxcCommand.fsTable;
  *sorted = nullptr;
  rc = loadSorted(s, *table, sorted);
  *result = rc < 0 ? -1 : 0;
  return rc == 0;
}

}  // namespace

int BxcQueryFilespace(sess* s) {
  ctObject* t = nullptr;
  serverFsEntry** sorted = nullptr;
  if (int rc = 0; !signedOnSorted(s, &t, &sorted, &rc)) return rc;
  BxcListFilespaces(t, sorted);
  BXM_FREE(sorted);
  return 0;
}

int BxcDeleteFilespace(sess* s) {
  ctObject* t = nullptr;
  serverFsEntry** sorted = nullptr;
  if (int rc = 0; !signedOnSorted(s, &t, &sorted, &rc)) return rc;
  const int n = t->srv->ctSrvCount(t);
  int result = 0;
  for (;;) {
    if (BxcListFilespaces(t, sorted) != 0) {
      result = -1;
      break;
    }
    nlPrintMsg(MSG_PICK, n);
    fflush(stdout);
    const int a = bxcPromptChoice(MSG_PICK);
    // The end of input answers 101: the same as quitting.
    if (a == 1 || a == 101) {
      nlPrintMsg(MSG_CANCELLED);
      result = 1;
      break;
    }
    if (a <= 0 && -a >= 1 && -a <= n) {
      serverFsEntry* e = sorted[-a - 1];
      const char* name = t->srv->ctSrvGetName(t, e);
      nlPrintMsg(MSG_WILL_DELETE, name);
      if (!bxcAskYesNo()) {
        nlPrintMsg(MSG_CANCELLED);
        result = 0;
        break;
      }
      nlPrintMsg(MSG_DELETING, name);
      const int rc = cuFSDel(s, t->srv->ctSrvGetFsID(t, e), 1);
      if (rc == 0) {
        nlPrintMsg(MSG_DELETED, name);
        result = 0;
      } else {
        nlPrintMsg(MSG_NOT_DELETED, name);
        if (rc == 27) {
          nlPrintMsg(MSG_NOT_ALLOWED);
        } else if (rc == 20) {
          nlPrintMsg(MSG_IN_USE, name);
        } else {
          PROCESS_ERROR(rc, s, name, nullptr, nullptr, nullptr);
        }
        result = rc;
      }
      break;
    }
    nlPrintMsg(MSG_BAD_CHOICE);
  }
  BXM_FREE(sorted);
  return result;
}
