// Access rules: the listing shared by QUERY ACCESS and DELETE ACCESS, the
// revocation by number, and SET ACCESS.
#include "bxcaccess.h"
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include "bxcmain.h"
#include "bxcparse.h"
#include "bxmem.h"
#include "clcutil.h"
#include "ctobj.h"
#include "fileprim.h"
#include "fspec.h"
#include "nlcat.h"
#include "query.h"
#include "rcontext.h"
#include "sess.h"
#include "sessctl.h"
#include "parse.h"
#include "trace.h"
#include "verbs_auth.h"
#include "verbs_rtrv.h"

namespace {

enum {
  MSG_CANCELLED = 1074,
  MSG_ARCH_NO_FS = 1083,
  MSG_BACK_NO_FS = 1084,
  MSG_SEND_FAILED = 1091,
  MSG_NO_ANSWER = 1116,
  MSG_EXISTS = 1132,
  MSG_BAD_PICK = 1137,
  MSG_USAGE = 1140,
  MSG_DONE = 1148,
  MSG_TYPE_BACKUP = 11013,
  MSG_TYPE_ARCHIVE = 11014,
  MSG_PICK_RULES = 11319,
  MSG_QUIT_DRAIN = 11323,
  MSG_QUIT_DRAINED = 11324,
  MSG_QUERY_FAILED = 21550,
};

constexpr int kIdGrowth = 100;
// The answer buffer adds two to this, for the line feed and the closing null character.
constexpr int kAnswerLine = 128;
// The code from cuAuthDef for a rule that is already there; BxcSetAccess turns it into a message
// and a return code of 1.
constexpr int kRuleExists = 28;

sess* session() { return bxcCommand.session; }

// A missing session and a missing attribute both read as an empty string, so callers need no null
// test.
const char* attr(sess* s, int id) {
  const char* v = s ? s->sessGetStr(s, id) : nullptr;
  return v ? v : "";
}

std::string body(unsigned num) {
  char buf[NL_OUTBUF_SIZE] = "";
  nlGetMsgBody(buf, num);
  // The line ends are cut off because the text becomes a column inside a listing line.
  std::string t = buf;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

// The ids of the listed rules, in listing order.
struct RuleIds {
  uint32_t* ids = nullptr;
  int count = 0, room = 0;
  ~RuleIds() { BXM_FREE(ids); }
  // Grows in steps of 100. When memory runs out the old array is untouched and still owned by the
  // struct. The rule shown as number n is ids[n - 1], so entries must be added in the order in
  // which they are listed.
  bool add(uint32_t id) {
    if (count == room) {
      auto* more = static_cast<uint32_t*>(BXM_ALLOC(sizeof(uint32_t) * (size_t)(room + kIdGrowth)));
      if (!more) return false;
      if (count) std::memcpy(more, ids, sizeof(uint32_t) * (size_t)count);
      BXM_FREE(ids);
      ids = more;
      room += kIdGrowth;
    }
    ids[count++] = id;
    return true;
  }
};

// The closing step of every exit.
int accessDone(int rc, int deleteMode, fileSpec* spec) {
  // 101 means the user quit, which ends with the normal closing message but is still returned. The
  // spec is released here, so callers must not use it afterwards.
  if (rc != 0 && rc != 101)
    PROCESS_ERROR(rc, session(), nullptr, nullptr, nullptr, nullptr);
  else
    nlPrintMsg(MSG_DONE, deleteMode ? "Delete Access" : "Query Access");
  fmDeleteFileSpec(spec);
  return rc;
}

// The rule's path as the listing shows it.
void shapePath(fileSpec* spec, const cuAuthRule& r, ctObject* t) {
  const char delimiter = spec->delimiter ? spec->delimiter : '\\';
  const std::string allLl = std::string(1, delimiter) + "*";
  // File space id 0 stands for a rule over all file spaces. A rule with "*" and "\*" is shortened
  // to a single "*" instead of showing "*\*".
  if (r.fsID == 0) {
    fmSetFsID(spec, 0);
    fmSetFs(spec, "");
    fmSetHl(spec, "*");
    fmSetLl(spec, std::strcmp(r.hl, "*") == 0 && r.ll == allLl ? "" : r.ll);
    return;
  }
  fmSetFsID(spec, r.fsID);
  fmSetHl(spec, r.hl);
  fmSetLl(spec, r.ll);
  // Without a table, or when the id is not in it, the path is shown with no file space in front.
  serverFsEntry* e = t && t->srv ? t->srv->ctSrvFind(t, r.fsID, nullptr) : nullptr;
  const char* name = e ? t->srv->ctSrvGetName(t, e) : nullptr;
  if (name && name[0] == '\\') {
    fmSetFs(spec, name);
  } else if (e) {
    char drive[4] = "";
    fmSetFs(spec, t->srv->ctSrvGetDrive(t, e, drive));
  } else {
    fmSetFs(spec, "");
  }
}

bool allDigits(const char* p) {
  if (!*p) return false;
  // The cast matters: isdigit is undefined for negative values, which a plain char above 127 can
  // have.
  for (; *p; ++p)
    if (!std::isdigit((unsigned char)*p)) return false;
  return true;
}

// Reads the answer and revokes the rules it names: 0 when one was revoked,
// 121 when none, 101 after Q, or the server's code.
int revokePicked(sess* s, const RuleIds& ids) {
  nlPrintMsg(MSG_PICK_RULES);
  fflush(stdout);
  char line[kAnswerLine + 2] = "";
  if (!pkFgets(line, (int)sizeof line, bxcCommand.input ? bxcCommand.input : stdin)) {
    nlPrintMsg(MSG_NO_ANSWER);
    return 121;
  }
  bool revoked = false;
  // The pieces are acted on one at a time, so "1 2 Q" has already revoked rules 1 and 2 when it
  // returns 101. A server error likewise leaves the earlier revocations in place.
  for (char* save = nullptr, *piece = strtok_r(line, " ,\t\n", &save); piece;
       piece = strtok_r(nullptr, " ,\t\n", &save)) {
    if (piece[0] == 'Q' || piece[0] == 'q') {
      nlPrintMsg(MSG_CANCELLED);
      return 101;
    }
    // Only a number names a rule: "5x" is not rule 5.
    const long n = allDigits(piece) && std::strlen(piece) <= 9 ? std::strtol(piece, nullptr, 10) : 0;
    // Anything that is not a number, or is longer than nine digits, arrives here as 0 and fails
    // the range test. With 40 rules listed, 0 and 41 are reported and the remaining pieces are
    // still tried.
    if (n >= 1 && n <= ids.count) {
      const int rc = cuAuthDel(s, ids.ids[n - 1]);
      if (rc != 0) return rc;
      revoked = true;
    } else {
      nlPrintMsg(MSG_BAD_PICK, piece);
    }
  }
  return revoked ? 0 : 121;
}

}  // namespace

int BxcAccessRules(int deleteMode) {
  sess* s = session();
  int rc = checkSession(s, 0);
  if (rc != 0) return accessDone(rc, deleteMode, nullptr);
  ctObject* t = bxcCommand.fsTable;
  if (t && t->srv) {
    // The table is loaded before the query starts, because shapePath looks up file space names
    // while the rules are being read.
    ctSrvSetNodeName(t, attr(s, SA_FROMNODE));
    rc = t->srv->ctSrvLoad(s, t);
    if (rc != 0) return accessDone(rc, deleteMode, nullptr);
  }
  rc = cuAuthQry(s);
  if (rc != 0) {
    traceFlagMsg(ORVA_FILE, __LINE__, TR_GENERAL, MSG_QUERY_FAILED, rc);
    return accessDone(rc, deleteMode, nullptr);
  }
  RuleIds ids;
  // One spec serves the whole listing; shapePath sets all its parts again for each rule.
  fileSpec* spec = fmNewFileSpec("", "", "");
  if (!spec) {
    // The query is already under way, so its remaining answers are read off before leaving.
    cuWaitEndTxn(s);
    return accessDone(102, deleteMode, nullptr);
  }
  const std::string backupText = body(MSG_TYPE_BACKUP), archiveText = body(MSG_TYPE_ARCHIVE);
  int state = 0, number = 0;
  for (;;) {
    cuAuthRule r{};
    rc = cuAuthQryResp(s, &r);
    if (rc != 0) break;
    shapePath(spec, r, t);
    std::string line;
    char buf[BXC_LINE_SIZE * 2];
    if (deleteMode) {
      std::snprintf(buf, sizeof buf, "%3d   ", ++number);
      line = buf;
    }
    std::snprintf(buf, sizeof buf, "%-8s %-10s  %-10s  %s",
                  (r.type == AUTH_TYPE_BACKUP ? backupText : archiveText).c_str(), r.node, r.user,
                  fmGetFullPath(spec));
    line += buf;
    const int pr = bxcPageLine(line.c_str(), &state);
    if (pr == BXC_PAGE_QUIT) {
      nlPrintMsg(MSG_QUIT_DRAIN);
      cuWaitEndTxn(s);
      nlPrintMsg(MSG_QUIT_DRAINED);
      // With 101 instead of 121 the step after the loop is skipped, so quitting the listing never
      // leads to the revocation prompt.
      rc = 101;
      break;
    }
    // The number was printed before the id is stored; if the id cannot be stored, the listing ends
    // so that numbers and ids do not drift apart.
    if (deleteMode && !ids.add(r.ruleId)) {
      cuWaitEndTxn(s);
      rc = 102;
      break;
    }
  }
  std::fputs("\n", stdout);
  fflush(stdout);
  // 121 is how the query reports the end of the list. A plain listing turns it into success, while
  // delete mode goes on to ask which rules to revoke.
  if (rc == 121) rc = deleteMode ? revokePicked(s, ids) : 0;
  return accessDone(rc, deleteMode, spec);
}

int BxcSetAccess() {
  bxcCommandRec* cmd = &bxcCommand;
  sess* s = session();
  int rc = checkSession(s, 1);
  if (rc != 0) return rc;
  // A fourth operand would read as a user name and be granted to every
  // user instead: it is refused as a usage error.
  if (cmd->operandCount != 3 || !cmd->operands) {
    nlPrintMsg(MSG_USAGE);
    return 1;
  }
  char type[32] = "";
  // The upper-casing works on a copy, so the operand itself stays as typed.
  std::snprintf(type, sizeof type, "%s", cmd->operands[0]);
  strUpper(type);
  const size_t n = std::strlen(type);
  uint8_t kind = 0;
  // Any leading part of the word will do: "b" and "back" both give BACKUP, and "a" gives ARCHIVE.
  // The two words start with different letters, so even one letter is unambiguous.
  if (n >= 1 && std::strncmp("BACKUP", type, n) == 0 && n <= 6)
    kind = AUTH_TYPE_BACKUP;
  else if (n >= 1 && std::strncmp("ARCHIVE", type, n) == 0 && n <= 7)
    kind = AUTH_TYPE_ARCHIVE;
  if (!kind) {
    nlPrintMsg(MSG_USAGE);
    return 1;
  }
  fileSpec* spec = nullptr;
  const int verified = rmVerifyAccessFileSpec(s, kind, &spec, cmd->fsTable, cmd->operands[1]);
  const unsigned noFs = kind == AUTH_TYPE_BACKUP ? MSG_BACK_NO_FS : MSG_ARCH_NO_FS;
  switch (verified) {
    case 0:
      // A verified operand without a spec is treated as out of memory, code 102.
      rc = spec ? cuAuthDef(s, kind, cmd->operands[2], "*", spec) : 102;
      if (rc == kRuleExists) {
        nlPrintMsg(MSG_EXISTS, kind == AUTH_TYPE_BACKUP ? "Backup" : "Archive", cmd->operands[2]);
        rc = 1;
      } else if (rc == 0) {
        nlPrintMsg(MSG_DONE, "Set Access");
      } else if (rc == 102) {
        PROCESS_ERROR(rc, s, nullptr, nullptr, nullptr, nullptr);
      }
      break;
    case 1:
      nlFPrintMsg(stderr, noFs, cmd->operands[1]);
      rc = 1;
      break;
    case 2: {
      std::string joined;
      // Each part may be null, and a std::string must not be built from a null pointer.
      if (spec) joined = std::string(spec->fs ? spec->fs : "") + (spec->hl ? spec->hl : "") + (spec->ll ? spec->ll : "");
      nlFPrintMsg(stderr, noFs, joined.c_str());
      rc = 1;
      break;
    }
    case 3:
      nlFPrintMsg(stderr, MSG_SEND_FAILED);
      rc = 1;
      break;
    default:
      nlFPrintMsg(stderr, MSG_USAGE);
      rc = 1;
      break;
  }
  // All results of the verification meet here, so the spec is released whether or not the rule was
  // set.
  fmDeleteFileSpec(spec);
  return rc;
}
