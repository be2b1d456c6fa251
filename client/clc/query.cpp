// QUERY: what the server keeps for the node, listed through the paged line
// printer.
#include "query.h"
#include "bxcfs.h"
#include "bxcaccess.h"
#include <cstdio>
#include <cstring>
#include <string>
#include "bxcmain.h"
#include "bxcparse.h"
#include "clcutil.h"
#include "ctobj.h"
#include "datetime.h"
#include "fioattr.h"
#include "fioattrib.h"
#include "fmt.h"
#include "fsinfo.h"
#include "fspec.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "optblock.h"
#include "parse.h"
#include "psq.h"
#include "rcontext.h"
#include "schedobj.h"
#include "sess.h"
#include "sessctl.h"
#include "trace.h"
#include "verbs_archive.h"
#include "verbs_backup.h"
#include "verbs_query.h"
#include "sysobj.h"
#include "verbs_rtrv.h"
#include "verbs_txn.h"
#include "linklist.h"
#include "mempool.h"
#include "srvquery.h"


namespace {

enum {
  MSG_NO_OPERAND = 1079,
  MSG_BAD_OPERAND = 1081,
  MSG_ARCH_NO_FS = 1083,
  MSG_BACK_NO_FS = 1084,
  MSG_SEND_FAILED = 1091,
  MSG_NOTHING_FOUND = 1092,
  MSG_NO_PIT = 1093,
  MSG_NO_CLASS = 1103,
  MSG_NO_IMAGE = 1168,
  MSG_NEVER_EXPIRES = 11040,
  MSG_NO_RESTARTABLE = 11046,
  MSG_SCROLL = 11320,
  MSG_NO_MORE_PROMPTS = 11322,
  MSG_QUIT_DRAIN = 11323,
  MSG_QUIT_DRAINED = 11324,
  MSG_RESTART_NUMBER = 11561,
  MSG_RESTART_DATE = 11562,
  MSG_RESTART_SOURCE = 11564,
  MSG_RESTART_DEST = 11565,
  MSG_RESTART_NO_DEST = 11566,
  MSG_TSA = 11567,
  MSG_SET_NAME_LONG = 11570,
  MSG_SET_NAME_BAD = 11588,
};

// Not a failure: the callers treat it like an answer list without entries.
constexpr int kNothingMatched = 2;
// Ends the answer loop normally. BxcQueryRestart also returns it as its own result when there is
// nothing to restart.
constexpr int kEndOfList = 121;
constexpr int kNoMemory = 102;
constexpr int kFsUnknown = 4312;
constexpr int kBadArgument = 109;

constexpr char kMatchAll[] = "*";
constexpr int kSysObjQueryType = 11;
// The limit also covers the ".*" that BxcQueryBackupSet may add on a second try.
constexpr int kSetNameServerMax = 55;
constexpr int kSetPoolKB = 4;
constexpr uint8_t kSetType = 7;
constexpr int kNoSuchSet = 42;
constexpr int kSetUnknownServer = 4213;
constexpr int kSetUnknownVolume = 4212;
constexpr int kLevelTooOld = 58;

// A clear-screen owed to the next header after a scroll prompt.
bool gClearBeforeHeader = false;

sess* session() { return bxcCommand.session; }

// A message's text as an insert of another: without its prefix.
std::string msgText(unsigned num) {
  // A message that cannot be read gives an empty string, so the message it is inserted into still
  // prints. The prefix goes only when the text starts with VQS and has a blank at the prefix's
  // last place; a message without one stays whole.
  char buf[NL_OUTBUF_SIZE] = "";
  if (nlGetMsgText(buf, num) != 0) return "";
  std::string t = buf;
  if (t.size() >= NL_PREFIX_LEN && t.compare(0, 3, "VQS") == 0 && t[NL_PREFIX_LEN - 1] == ' ') t.erase(0, NL_PREFIX_LEN);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

// Prefers the session's own option block and falls back on the current one when there is no
// session or it has no block. Callers still test the result for null.
optionBlock* options() {
  sess* s = session();
  optionBlock* ob = s ? s->sessGetOptionBlock(s) : nullptr;
  return ob ? ob : optGetCurrentOptionBlock();
}

// Turns a missing session or attribute into "", so the result can go straight into a query call or
// a comparison.
const char* attr(sess* s, int id) {
  const char* v = s ? s->sessGetStr(s, id) : nullptr;
  return v ? v : "";
}
const char* attr(int id) { return attr(session(), id); }

// Hands rc back unchanged, so that a caller can report and return in one statement.
int report(int rc, const char* text) {
  PROCESS_ERROR(rc, session(), text, nullptr, nullptr, nullptr);
  return rc;
}

// The header messages of the running command; false for a command that has
// none (its lines are dropped).
bool headerOf(unsigned* first, unsigned* second) {
  const uint32_t cmd = bxcCommand.cmdCode, sub = bxcCommand.subCode;
  *first = *second = 0;
  // A second number left at 0 means a header of one line, as here, where restarting and cancelling
  // a restore share the restartable list's header.
  if (cmd == BXC_CMD_RESTORE || (cmd == BXC_CMD_RESTART && sub == BXC_SUB_RESTORE) ||
      (cmd == BXC_CMD_CANCEL && sub == BXC_SUB_RESTORE)) {
    *first = 11560;
    return true;
  }
  if (cmd == BXC_CMD_DELETE && sub == BXC_SUB_ACCESS) {
    *first = 11011, *second = 11012;
    return true;
  }
  if (cmd != BXC_CMD_QUERY) return false;
  switch (sub) {
    // The system objects take the backup header because BxcQuerySysObj lists its answers in the
    // backup line format.
    case BXC_SUB_BACKUP:
    case BXC_SUB_COMPLUSDB:
    case BXC_SUB_CERTSERVERDB:
    case BXC_SUB_FRS:
    case BXC_SUB_CLUSTERDB:
    case BXC_SUB_SYSFILES:
    case BXC_SUB_SYSVOL:
    case BXC_SUB_ACTIVEDIRECTORY:
      *first = 11017, *second = 11018;
      return true;
    case BXC_SUB_ARCHIVE:
      *first = 11015, *second = 11016;
      return true;
    case BXC_SUB_ACCESS:
      *first = 11009, *second = 11010;
      return true;
    case BXC_SUB_RESTORE:
      *first = 11560;
      return true;
    case BXC_SUB_BACKUPSET:
      *first = 1176;
      return true;
    default:
      return false;
  }
}

// 0 to go on, 101 to stop.
int scrollCheck(int* state) {
  const optionBlock* ob = options();
  // state counts the lines since the last prompt, without the headers. With ScrollLines 20, twenty
  // lines go out and the prompt comes before the twenty-first. A value other than 1 for
  // PromptOnScroll, or an earlier answer of 2, switches the prompt off.
  if (!ob || ob->PromptOnScroll != 1 || bxcCommand.noMorePrompting || *state < ob->ScrollLines) return 0;
  nlPrintMsg(MSG_SCROLL);
  fflush(stdout);
  const int answer = bxcPromptChoice(MSG_SCROLL);
  // 1 quits, 2 prints the rest without stopping, and another answer shows the next page. Setting
  // state back to 0 makes bxcPageLine repeat the header, except after answer 2, since
  // noMorePrompting suppresses it there.
  if (answer == 1) return BXC_PAGE_QUIT;
  if (answer == 2) {
    nlPrintMsg(MSG_NO_MORE_PROMPTS);
    bxcCommand.noMorePrompting = 1;
  } else {
    gClearBeforeHeader = true;
  }
  *state = 0;
  return 0;
}

// The ArchQry date bounds.
DateTime earliest() {
  DateTime d;
  dateSetMin(&d);
  return d;
}
DateTime latest() {
  DateTime d;
  dateSetMax(&d);
  return d;
}

// Version 2 attributes get the API form of the size; for others the 64-bit value is passed to the
// formatter as its low and high halves. The result is copied into a string because the text sits
// in the local buffer.
std::string sizeColumn(const fioAttrib& a) {
  char buf[40] = "";
  if (a.version == 2) return bxcApiSizeText(a.size, buf);
  const char* t = fmtUInt64Sep((uint32_t)a.size, (uint32_t)(a.size >> 32), buf, (int)sizeof buf);
  return t ? t : "";
}

}  // namespace

// The flag outlives a listing. Without this reset, a prompt answered at the end of one query could
// clear the screen before the next query's header.
void bxcPageReset() { gClearBeforeHeader = false; }

// Prints one logical line as pieces of the console's width and counts each piece as a line towards
// the scroll prompt. The caller starts state at 0 and passes the same variable for the whole
// listing, since 0 is what brings out the header. A null or empty text prints nothing and gives
// BXC_PAGE_EMPTY.
int bxcPageLine(const char* text, int* state) {
  if (!text || !*text) return BXC_PAGE_EMPTY;
  int rows = 0, cols = 0;
  bxcGetConsoleSize(&rows, &cols);
  std::string line(text, strnlen(text, BXC_PAGE_TEXT_MAX));
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  // A reported width of 0 becomes 1, which keeps the division below valid. The division rounds up:
  // 200 characters on 79 columns make (200 + 78) / 79 = 3 pieces, of 79, 79 and 42.
  const size_t width = cols > 0 ? (size_t)cols : 1;
  // A text of new lines and blanks alone still prints its (empty) line.
  const size_t pieces = line.empty() ? 1 : (line.size() + width - 1) / width;
  unsigned first = 0, second = 0;
  const bool hasHeader = headerOf(&first, &second);
  for (size_t i = 0; i < pieces; ++i) {
    // A console reported with 9999 rows is never prompted. The check comes before the piece is
    // printed, so no prompt follows the last line of a listing.
    if (rows != 9999 && scrollCheck(state) == BXC_PAGE_QUIT) return BXC_PAGE_QUIT;
    // True for the first line and for the first one after a continued scroll prompt. The owed
    // clear-screen comes before the header, or it would wipe the header out.
    if (*state == 0 && !bxcCommand.noMorePrompting) {
      if (!hasHeader) return 0;
      if (gClearBeforeHeader) {
        bxcClearScreen();
        gClearBeforeHeader = false;
      }
      nlPrintMsg(first);
      if (second) nlPrintMsg(second);
      fflush(stdout);
    }
    std::string piece = line.substr(i * width, width) + "\n";
    psPrintOem(piece.data());
    ++*state;
  }
  return 0;
}

// Writes 17 characters, the width of the size column in the query lines: 500 becomes "API", the
// number right-aligned in 11 places after a blank, and " B". out must hold BXC_API_SIZE_TEXT
// bytes.
char* bxcApiSizeText(uint64_t v, char* out) {
  char number[40] = "UNKNOWN";
  char unit = ' ';
  // Both the 32-bit and the 64-bit all-ones values mean that the size is not known; they keep the
  // word UNKNOWN and a blank unit.
  if (v != 0xFFFFFFFFull && v != ~0ull) {
    uint64_t q = v;
    // The largest limit is tried first, and each comparison is strict: 99,614,720 is still shown
    // in bytes, while 100,000,000 is divided by 1000 and shown as 100,000 K.
    if (v > (1ull << 56)) {
      q = v / 999999999968ull, unit = 'T';
    } else if (v > (1ull << 46)) {
      q = v / 1000000000ull, unit = 'G';
    } else if (v > (1ull << 40)) {
      q = v / 1000000ull, unit = 'M';
    } else if (v > 99614720ull) {
      q = v / 1000ull, unit = 'K';
    } else {
      unit = 'B';
    }
    // A quotient whose separated text would pass the 10-character field (K
    // from 10^11 bytes on) is shown without separators: at most 10 digits.
    if (!fmtUInt64Sep((uint32_t)q, (uint32_t)(q >> 32), number, 11))
      std::snprintf(number, sizeof number, "%llu", (unsigned long long)q);
  }
  std::snprintf(out, BXC_API_SIZE_TEXT, "API %11.11s %c", number, unit);
  return out;
}

// Receives the answers of a query already sent on the session and prints each as one line, until
// the end-of-list code turns into 0. Another code from the receiving call is returned as it came.
// state is left above 0 once a line was printed, which is how the callers tell whether something
// was found.
int BxcQueryBackArchAnswers(fileSpec* spec, int mode, int* state) {
  sess* s = session();
  auto* psq = static_cast<psqObj*>(s->sessGetPolicySet(s));
  const bool backup = mode == BXC_QUERY_BACKUP;
  for (;;) {
    // The fields are cleared for each answer, so that nothing from the previous object can appear
    // in a line.
    uint32_t fsID = 0;
    char hl[1025] = "", ll[257] = "", desc[256] = "";
    fioAttrib a{};
    fioAttrib base{};
    sAttr facts{};
    const int rc = backup ? cuBackQryResp(s, &fsID, hl, sizeof hl, ll, sizeof ll, &a, &base, &facts)
                          : cuArchQryResp(s, &fsID, hl, sizeof hl, ll, sizeof ll, &a, &facts, desc, sizeof desc);
    if (rc == kEndOfList) return 0;
    if (rc != 0) return rc;
    // For backups the from and to dates are applied here, both ends included; the archive query
    // sends them to the server instead. A skipped answer leaves state alone, so a list filtered
    // down to nothing counts as nothing found.
    if (backup && ((bxcCommand.fromDateGiven && dateCompare(&facts.insDate, &bxcCommand.fromDate) < 0) ||
                   (bxcCommand.toDateGiven && dateCompare(&facts.insDate, &bxcCommand.toDate) > 0)))
      continue;
    char dateText[DT_DATE_TEXT_SIZE + 4] = "", timeText[DT_TIME_TEXT_SIZE + 4] = "";
    dateToText(&facts.insDate, dateText, timeText);
    // For version 2 objects the name is looked up by file space id and set in the spec. This has
    // to come before fs is read below, because fmSetFs may replace the string.
    if (a.version == 2 && bxcCommand.fsTable && bxcCommand.fsTable->srv) {
      ctObject* t = bxcCommand.fsTable;
      if (serverFsEntry* e = t->srv->ctSrvFind(t, spec->fsID, nullptr)) fmSetFs(spec, t->srv->ctSrvGetName(t, e));
    }
    const std::string size = sizeColumn(a);
    const char* fs = spec->fs ? spec->fs : "";
    char line[BXC_LINE_SIZE * 2];
    if (backup) {
      // The class name stays blank without a policy set or when the id has no name in it.
      const char* cls = psq ? psq->psqGetMCName(psq, a.mgmtClassId, 1) : nullptr;
      std::snprintf(line, sizeof line, "%17s  %10s %-10s  %-10.10s  %c  %s%s%s", size.c_str(), dateText, timeText,
                    cls ? cls : "", facts.versionState == 1 ? 'A' : 'I', fs, hl, ll);
    } else {
      char expText[DT_DATE_TEXT_SIZE + 4] = "";
      // The year 65535 marks an archive copy that does not expire; the message text then stands
      // where the date would be. It is kept in a named string so that its characters are still
      // there for the snprintf.
      const std::string never = dateGetYear(&facts.expDate) == 65535 ? msgText(MSG_NEVER_EXPIRES) : "";
      if (dateGetYear(&facts.expDate) != 65535) {
        dateToText(&facts.expDate, expText, nullptr);
      }
      std::snprintf(line, sizeof line, "%17s  %10s %-10s  %s%s%s %s %s", size.c_str(), dateText, timeText, fs, hl,
                    ll, dateGetYear(&facts.expDate) == 65535 ? never.c_str() : expText, desc);
    }
    const int pr = bxcPageLine(line, state);
    // An empty line is no reason to stop. On a quit the transaction's end is awaited first, so
    // that the session is not left in the middle of the answers.
    if (pr != 0 && pr != BXC_PAGE_EMPTY) {
      nlPrintMsg(MSG_QUIT_DRAIN);
      cuWaitEndTxn(s);
      nlPrintMsg(MSG_QUIT_DRAINED);
      return pr;
    }
  }
}

// Returns 0 when the query ran, even if it found nothing, 1 when there is no usable session and -1
// for the other failures. Once the spec is parsed, each way out deletes it.
int BxcQueryBackArch(int mode) {
  bxcCommandRec* cmd = &bxcCommand;
  const bool backup = mode == BXC_QUERY_BACKUP;
  if (cmd->operandCount < 1 || !cmd->operands || !cmd->operands[0]) {
    nlFPrintMsg(stderr, MSG_NO_OPERAND);
    return -1;
  }
  const char* operand = cmd->operands[0];
  sess* s = session();
  int rc = checkSession(s, 1);
  if (rc != 0) {
    report(rc, nullptr);
    return 1;
  }
  // A point in time can only be asked of a server with the version 3 capability, so the command
  // stops here before a transaction is begun.
  if (!s->sessServerSupports(s, SRVCAP_VERSION3) && cmd->pitDateGiven) {
    nlFPrintMsg(stderr, MSG_NO_PIT);
    return -1;
  }
  char fsName[PARSE_PATH_MAX + 1] = "";
  fileSpec* spec = parseRestOperand(operand, attr(SA_FROMNODE), fsName, cmd->fsTable, s);
  // A file space named but unknown to the server gives no file spec either: the
  // name it was given tells the two apart.
  if (!spec || spec->fsID == 0) {
    nlFPrintMsg(stderr, fsName[0] ? (backup ? MSG_BACK_NO_FS : MSG_ARCH_NO_FS) : MSG_BAD_OPERAND, operand);
    fmDeleteFileSpec(spec);
    return -1;
  }
  // 1 asks for files, 2 for directories and 255 for both; filesOnly wins if both flags are set. In
  // the same way, active is 1 for active versions alone and 255 to include the inactive ones.
  const uint8_t objType = cmd->filesOnly ? 1 : cmd->dirsOnly ? 2 : 255;
  const uint8_t active = cmd->inactive ? 255 : 1;
  const optionBlock* ob = options();
  if (ob && ob->subdir == 1) fmAppendName(spec, kMatchAll, 1);
  cuBeginTxn(s);
  // These open bounds stand in for dates the user did not give. They are named variables because
  // the query calls take their addresses.
  const DateTime lo = earliest(), hi = latest();
  if (backup) {
    rc = cuBackQry(s, attr(SA_FROMNODE), spec, objType, 0, 0, attr(SA_FROMOWNER), active, 2,
                   cmd->pitDateGiven ? &cmd->pitDate : &lo);
  } else {
    // A missing description becomes "*" to match all of them, but an empty one that was given
    // explicitly is kept empty. The change is made in the command record itself.
    if (!cmd->description[0] && !cmd->descriptionGiven) std::strcpy(cmd->description, kMatchAll);
    rc = cuArchQry(s, attr(SA_FROMNODE), spec, objType, 0, 0, attr(SA_FROMOWNER), 2,
                   cmd->fromDateGiven ? &cmd->fromDate : &lo, cmd->toDateGiven ? &cmd->toDate : &hi, &lo, &hi,
                   cmd->description);
  }
  if (rc != 0) {
    nlFPrintMsg(stderr, MSG_SEND_FAILED);
    fmDeleteFileSpec(spec);
    return -1;
  }
  int state = 0;
  rc = BxcQueryBackArchAnswers(spec, mode, &state);
  if (rc != 0 && rc != kNothingMatched) {
    report(rc, fsName);
    fmDeleteFileSpec(spec);
    return -1;
  }
  // Also reached when answers did come but the date filter dropped them all.
  if (state == 0) nlFPrintMsg(stderr, MSG_NOTHING_FOUND);
  fmDeleteFileSpec(spec);
  return 0;
}

// Works like the backup query, but the operand is replaced by the file space name derived from the
// object's code. That name must be turned into a server id before the query can be sent.
int BxcQuerySysObj(uint32_t subCode) {
  sess* s = session();
  int rc = checkSession(s, 1);
  if (rc != 0) {
    report(rc, nullptr);
    return -1;
  }
  const uint32_t code = BxcSysObjCode(subCode);
  if (code == 0) return kBadArgument;
  fileSpec* spec = fmNewFileSpec("", "", "");
  if (!spec) return kNoMemory;
  psSysObjFsName(spec, code);
  const char* fs = spec->fs ? spec->fs : "";
  ctObject* t = bxcCommand.fsTable;
  serverFsEntry* e = nullptr;
  // The table is loaded for the from-node just before the search, which goes by name, with 0 in
  // place of the id.
  if (t && t->srv) {
    ctSrvSetNodeName(t, attr(SA_FROMNODE));
    t->srv->ctSrvLoad(s, t);
    e = t->srv->ctSrvFind(t, 0, fs);
  }
  // A missing table ends here too, so t is known to be valid below. The report comes before the
  // delete because fs may point into the spec; the later error paths keep the same order.
  if (!e) {
    rc = report(kFsUnknown, fs);
    fmDeleteFileSpec(spec);
    return rc;
  }
  fmSetFsID(spec, t->srv->ctSrvGetFsID(t, e));
  const DateTime lo = earliest();
  cuBeginTxn(s);
  // Asks for active versions alone: the 1 is fixed here, and the command's inactive flag is not
  // looked at.
  rc = cuBackQry(s, attr(SA_FROMNODE), spec, kSysObjQueryType, 0, 0, attr(SA_FROMOWNER), 1, 2,
                 bxcCommand.pitDateGiven ? &bxcCommand.pitDate : &lo);
  if (rc != 0) {
    report(rc, fs);
    fmDeleteFileSpec(spec);
    return rc;
  }
  int state = 0;
  rc = BxcQueryBackArchAnswers(spec, BXC_QUERY_BACKUP, &state);
  if (rc != 0 && rc != kNothingMatched) {
    report(rc, fs);
    fmDeleteFileSpec(spec);
    return rc;
  }
  if (state == 0) nlFPrintMsg(stderr, MSG_NOTHING_FOUND);
  fmDeleteFileSpec(spec);
  return 0;
}

// Prints four lines and an empty one for each restore. The user's numbers start at 1 while the
// list is indexed from 0, hence the i - 1.
void BxcListRestartable(rList* list) {
  if (!list) return;
  int state = 0;
  const int n = list->rlCount(list);
  for (int i = 1; i <= n; ++i) {
    const rListEntry* e = list->rlGetEntry(list, i - 1);
    if (!e) break;
    char dateText[DT_DATE_TEXT_SIZE + 4] = "", timeText[DT_TIME_TEXT_SIZE + 4] = "";
    dateToText(&e->lastDate, dateText, timeText);
    char buf[BXC_LINE_SIZE] = "";
    char text[NL_OUTBUF_SIZE] = "";
    // Copies at most the buffer's size less one, prints through the pager and is true only for a
    // quit, so each step can end the listing at once.
    const auto put = [&](const char* t) {
      const size_t n = strnlen(t, sizeof buf - 1);
      std::memcpy(buf, t, n);
      buf[n] = '\0';
      return bxcPageLine(buf, &state) == BXC_PAGE_QUIT;
    };
    nlSPrintMsg(text, MSG_RESTART_NUMBER, i);
    if (put(text)) return;
    nlSPrintMsg(text, MSG_RESTART_DATE, dateText, timeText);
    if (put(text)) return;
    nlSPrintMsg(text, MSG_RESTART_SOURCE, e->srcOperand);
    if (put(text)) return;
    if (e->destOperand[0])
      nlSPrintMsg(text, MSG_RESTART_DEST, e->destOperand);
    else
      nlSPrintMsg(text, MSG_RESTART_NO_DEST);
    if (put(text)) return;
    // The newline matters: the pager strips it and prints an empty line, whereas an empty string
    // would print nothing.
    if (put("\n")) return;
  }
}

int BxcQueryRestart() {
  sess* s = session();
  int rc = checkSession(s, 1);
  if (rc != 0) {
    report(rc, nullptr);
    return 1;
  }
  // From here the list belongs to this function and is deleted on each way out, apart from the -1
  // case below.
  rList* list = rmNewRestartList();
  if (!list) return kNoMemory;
  rc = rmQueryRestartList(s, attr(SA_FROMNODE), attr(SA_FROMOWNER), list);
  if (rc == 0) {
    BxcListRestartable(list);
    rmDeleteRestartList(list);
    return 0;
  }
  // -1: the list query has already deleted the list.
  if (rc == -1) return -1;
  rmDeleteRestartList(list);
  // Nothing to restart gets its own message, but the caller sees the end-of-list code rather than
  // 0.
  if (rc == kNothingMatched) {
    nlPrintMsg(MSG_NO_RESTARTABLE);
    return kEndOfList;
  }
  return rc;
}

// Numbers the sets as they are printed; a node without data is skipped and uses up no number.
// Stops as soon as the user quits at a scroll prompt.
void BxcListBackupSets(LinkedList* list) {
  if (!list) return;
  int state = 0, number = 0;
  for (LinkedNode* n = list->lnkNext(list, nullptr); n; n = list->lnkNext(list, n)) {
    const auto* e = static_cast<const objectSetEntry*>(list->lnkGetData(list, n));
    if (!e) continue;
    char dateText[DT_DATE_TEXT_SIZE + 4] = "", timeText[DT_TIME_TEXT_SIZE + 4] = "";
    dateToText(&e->generationsDate, dateText, timeText);
    char retention[32] = "NO LIMIT";
    const char* shown = retention;
    // If the number cannot be formatted the column stays blank rather than reading NO LIMIT.
    if (e->retention != OBJSET_NO_LIMIT) {
      // The number comes right-aligned in the buffer.
      shown = fmtUlongNum(e->retention, retention, (int)sizeof retention, 0);
      if (!shown) shown = "";
      while (*shown == ' ') ++shown;
    }
    char line[BXC_LINE_SIZE * 2];
    // The widths pad but do not cut, so a name longer than 30 characters moves the columns after
    // it to the right.
    std::snprintf(line, sizeof line, "%2d %-30s %5s %5s %-10s %s", ++number, e->objectSetName ? e->objectSetName : "",
                  dateText, timeText, shown, e->descr ? e->descr : "");
    if (bxcPageLine(line, &state) == BXC_PAGE_QUIT) return;
  }
}

namespace {

// The volume type of a backup-set location.
uint8_t volumeTypeOf(int32_t location) {
  switch (location) {
    case 3: return 2;
    case 4: return 3;
    case 5: return 4;
    case 6: return 5;
    case 7: return 6;
    case 8: return 7;
    default: return 1;   // SERVER and FILE
  }
}

// 0 counts as the server just as 1 does; the other values make the operand a volume name.
bool serverLocation(int32_t location) { return location == 1 || location == 0; }

}  // namespace

// Works in two ways. On the server the operand is the name of a set and the volume is "*"; for a
// local location the operand is the volume and the set name is "*". The local way needs a session
// of its own type, either the command's session2 or one made here.
int BxcQueryBackupSet() {
  bxcCommandRec* cmd = &bxcCommand;
  const char* given = cmd->operandCount > 0 && cmd->operands && cmd->operands[0] ? cmd->operands[0] : "*";
  const size_t len = std::strlen(given);
  const bool onServer = serverLocation(cmd->location);
  sess* s = session();
  sess* local = nullptr;
  if (onServer) {
    if (len > (size_t)kSetNameServerMax) {
      nlFPrintMsg(stderr, MSG_SET_NAME_LONG);
      return -1;
    }
  } else {
    // The name goes into the 1,281-byte volume name with its terminator.
    if (len >= BXC_VOLUME_SIZE || strHasWildcard(given, (int)len)) {
      nlFPrintMsg(stderr, MSG_SET_NAME_BAD);
      return -1;
    }
    // A file must exist before a session is created for it. 104 stands in when the check fails
    // without a system error code.
    if (cmd->location == 2) {
      DWORD err = 0;
      if (!fioFileExists(given, &err)) {
        report(err ? (int)err : 104, given);
        return -1;
      }
    }
    if (cmd->session2) {
      s = cmd->session2;
    } else {
      local = newObjectSetSession(cmd->session);
      if (!local) {
        report(kNoMemory, nullptr);
        return -1;
      }
      s = local;
    }
  }
  // Closes a session made here on each return from this point on. s is null for the server and for
  // session2, which therefore stay open. The returns above need no cleanup, because none of them
  // happens with a local session in hand.
  struct LocalSession {
    sess* s;
    ~LocalSession() {
      if (s) delete_SessObj(s);
    }
  } closeAtEnd{local};
  // BxcQueryCmd leaves these attributes unset for backup sets, as the session is only chosen here.
  // Without a from-owner, the session's own owner is used.
  s->sessSetStr(s, SA_FROMNODE, cmd->fromNode);
  if (cmd->fromOwner[0]) s->sessSetStr(s, SA_FROMOWNER, cmd->fromOwner);
  const char* owner = s->sessGetStr(s, SA_FROMOWNER);
  if (!owner || !*owner) {
    const char* own = s->sessGetStr(s, SA_OWNER);
    s->sessSetStr(s, SA_FROMOWNER, own ? own : "");
  }
  int rc = checkSession(s, onServer ? 1 : 0);
  if (rc != 0) {
    PROCESS_ERROR(rc, s, nullptr, nullptr, nullptr, nullptr);
    return 1;
  }
  if (onServer && !s->sessServerSupports(s, SRVCAP_VERSION35)) {
    PROCESS_ERROR(kLevelTooOld, s, nullptr, nullptr, nullptr, nullptr);
    return 1;
  }
  std::string setName = onServer ? given : "*";
  if (onServer) {
    std::strcpy(cmd->volumeName, "*");
  } else {
    // Copies the terminator as well; the length check above makes sure that it fits.
    std::memcpy(cmd->volumeName, given, len + 1);
  }
  const uint8_t volType = volumeTypeOf(cmd->location);
  const char* descr = cmd->description[0] ? cmd->description : "*";
  const int pool = mpCreate(kSetPoolKB);
  LinkedList* list = lnkCreate(nullptr);
  if (pool < 0 || !list) {
    lnkDestroy(list);
    if (pool >= 0) mpDestroy(pool);
    report(kNoMemory, nullptr);
    return -1;
  }
  rc = BxcQueryObjectSet(s, list, pool, attr(s, SA_FROMNODE), attr(s, SA_FROMOWNER), setName.c_str(), kSetType, descr,
                         nullptr, nullptr, nullptr, nullptr, cmd->volumeName, volType);
  if (rc == kNoSuchSet && onServer) {
    // A set named without its generation suffix.
    const std::string retry = setName + ".*";
    // NAME is tried again as NAME.*, which takes two more characters: 53 still fit within the
    // limit of 55. A name of 54 or 55 is not retried and keeps the no-such-set code.
    if (retry.size() <= (size_t)kSetNameServerMax)
      rc = BxcQueryObjectSet(s, list, pool, attr(s, SA_FROMNODE), attr(s, SA_FROMOWNER), retry.c_str(), kSetType,
                             descr, nullptr, nullptr, nullptr, nullptr, cmd->volumeName, volType);
  }
  if (rc != 0 && rc != kNothingMatched) {
    // The same code is turned into a server or a volume error, and the insert names what was
    // searched for.
    if (rc == kNoSuchSet) rc = onServer ? kSetUnknownServer : kSetUnknownVolume;
    report(rc, onServer ? given : cmd->volumeName);
    lnkDestroy(list);
    mpDestroy(pool);
    return -1;
  }
  std::fputs("\n", stdout);
  fflush(stdout);
  if (list->lnkCount(list) == 0)
    nlFPrintMsg(stderr, MSG_NOTHING_FOUND);
  else
    BxcListBackupSets(list);
  lnkDestroy(list);
  mpDestroy(pool);
  return 0;
}

// Name and description are printed for each class, the settings and copy groups only when detail
// was asked for.
int BxcPrintMgmtClass(const mgmtClass* mc) {
  if (!mc) {
    nlFPrintMsg(stderr, MSG_NO_CLASS);
    return -1;
  }
  nlPrintMsg(11175, mc->name ? mc->name : "");
  nlPrintMsg(11176, mc->description ? mc->description : "");
  if (!bxcCommand.detail) return 0;
  const unsigned technique[] = {11211, 11212, 11213};
  // Values 1 to 3 index the table, so 2 gives message 11212; a value outside it gets 11214 instead
  // of an index past the end.
  nlPrintMsg(11207, msgText(mc->technique >= 1 && mc->technique <= 3 ? technique[mc->technique - 1] : 11214).c_str());
  nlPrintMsg(11208, (unsigned)mc->value);
  nlPrintMsg(11209, msgText(mc->flag2 ? 11088 : 11089).c_str());
  nlPrintMsg(11210, mc->text ? mc->text : "<NULL>");
  const std::string noLimit = msgText(11206);
  // 10000 stands for no limit and selects the next message number, which takes a text instead of a
  // number. With 11183 as msg, a value of 3 prints 11183 and 10000 prints 11184, so each message
  // passed here needs its partner right after it.
  const auto limit = [&](unsigned msg, uint16_t value) {
    if (value == 10000)
      nlPrintMsg(msg + 1, noLimit.c_str());
    else
      nlPrintMsg(msg, (unsigned)value);
  };
  // The codes 1 to 4 give messages 11189 to 11192, and the modes below give 11193 and 11194. A
  // code outside its range prints no line.
  const auto serial = [](uint8_t v) {
    if (v >= 1 && v <= 4) nlPrintMsg(11188u + v);
  };
  const auto modeMsg = [](uint8_t v) {
    if (v == 1 || v == 2) nlPrintMsg(11192u + v);
  };
  nlPrintMsg(11177);
  if (const backupCopyGroup* g = mc->backupCG) {
    nlPrintMsg(11178, g->name ? g->name : "");
    nlPrintMsg(11179);
    nlPrintMsg(11180, (unsigned)g->frequency);
    limit(11181, g->values[0]);
    limit(11183, g->values[1]);
    limit(11185, g->values[2]);
    limit(11187, g->values[3]);
    serial(g->serialization);
    modeMsg(g->mode);
    nlPrintMsg(11195, g->destination ? g->destination : "");
  }
  // A class has a single backup group but a chain of archive groups, so these repeat their whole
  // block.
  for (const archiveCopyGroup* g = mc->archiveCG; g; g = g->next) {
    nlPrintMsg(11178, g->name ? g->name : "");
    nlPrintMsg(11196);
    nlPrintMsg(11197, (unsigned)g->frequency);
    limit(11198, g->value);
    serial(g->serialization);
    modeMsg(g->mode);
    nlPrintMsg(11195, g->destination ? g->destination : "");
  }
  return 0;
}

int BxcQueryMgmtClass() {
  sess* s = session();
  auto* psq = s ? static_cast<psqObj*>(s->sessGetPolicySet(s)) : nullptr;
  int rc = checkSession(s, 1);
  if (rc != 0) return report(rc, nullptr);
  // The policy set is asked for again because it may only be there once checkSession has
  // succeeded.
  if (!psq) psq = static_cast<psqObj*>(s->sessGetPolicySet(s));
  policySet* ps = psq ? psq->psqGetPolicySet(psq, 1) : nullptr;
  if (!ps) return kNoMemory;
  char dateText[DT_DATE_TEXT_SIZE + 4] = "", timeText[DT_TIME_TEXT_SIZE + 4] = "";
  dateToText(&ps->activation, dateText, timeText);
  nlPrintMsg(11200, ps->domainName ? ps->domainName : "");
  nlPrintMsg(11201, ps->setName ? ps->setName : "");
  nlPrintMsg(11202, dateText, timeText);
  nlPrintMsg(11203, ps->defaultClassName ? ps->defaultClassName : "");
  nlPrintMsg(11204, (unsigned)ps->value1);
  nlPrintMsg(11205, (unsigned)ps->value2);
  rc = 0;
  for (const mgmtClass* c = ps->classes; c; c = c->next) {
    rc = BxcPrintMgmtClass(c);
    if (rc != 0) break;
  }
  return rc;
}

// The original code goes into the report; the caller gets 1 for whatever failed.
int BxcQuerySchedule() {
  const int rc = schedQuerySchedules(session());
  if (rc != 0) {
    report(rc, nullptr);
    return 1;
  }
  return 0;
}

int BxcQueryImage() {
  nlPrintMsg(MSG_NO_IMAGE);
  return -1;
}

// Runs the query chosen by the subcode. A session passed in is stored in the command record,
// because the functions called from here fetch it from there; a null one leaves the stored session
// in use.
int BxcQueryCmd(sess* s) {
  bxcCommandRec* cmd = &bxcCommand;
  if (s) cmd->session = s;
  s = cmd->session;
  const uint32_t sub = cmd->subCode;
  bxcPageReset();
  // Backup sets are left out because they may be read from a local volume, so their function picks
  // and checks its own session. For the others the from-node and from-owner must be set before the
  // dispatch, since the queries read them back from the session.
  if (sub != BXC_SUB_BACKUPSET) {
    const int rc = checkSession(s, 1);
    if (rc != 0) return report(rc, nullptr);
    s->sessSetStr(s, SA_FROMNODE, cmd->fromNode);
    s->sessSetStr(s, SA_FROMOWNER, cmd->fromOwner);
  }
  switch (sub) {
    case BXC_SUB_ARCHIVE:
      return BxcQueryBackArch(BXC_QUERY_ARCHIVE);
    case BXC_SUB_BACKUP:
      return BxcQueryBackArch(BXC_QUERY_BACKUP);
    case BXC_SUB_MGMTCLASS:
      return BxcQueryMgmtClass();
    case BXC_SUB_RESTORE:
      return BxcQueryRestart();
    case BXC_SUB_SCHEDULE:
      return BxcQuerySchedule();
    case BXC_SUB_TRACESTATUS:
      return traceListFlags(cmd->traceMode);
    case BXC_SUB_SESSION:
      sessQueryInfo(s);
      return 0;
    case BXC_SUB_TSA:
      nlPrintMsg(MSG_TSA);
      return 0;
    case BXC_SUB_IMAGE:
      return BxcQueryImage();
    case BXC_SUB_NDS:
    case BXC_SUB_BINDERY:
    case BXC_SUB_EVENTLOG:
    case BXC_SUB_REGISTRY:
    case BXC_SUB_RSM:
      std::fputs("This QUERY object not yet implemented\n", stdout);
      fflush(stdout);
      return 0;
    case BXC_SUB_BACKUPSET:
      return BxcQueryBackupSet();
    case BXC_SUB_COMPLUSDB:
    case BXC_SUB_CERTSERVERDB:
    case BXC_SUB_FRS:
    case BXC_SUB_CLUSTERDB:
    case BXC_SUB_SYSFILES:
    case BXC_SUB_SYSVOL:
    case BXC_SUB_ACTIVEDIRECTORY:
      return BxcQuerySysObj(sub);
    case BXC_SUB_FILESPACE:
      return BxcQueryFilespace(bxcCommand.session);
    case BXC_SUB_ACCESS:
      return BxcAccessRules(0);
    default:
      return 0;
  }
}
