// The settings writer: every option whose setting differs from the
// document's baseline is rewritten, appended or deleted in the options
// file's line list, in a fixed order; the files are written only when every
// option went through.
//
// The walk works on a copy of the baseline that replaces it only once the
// files are written, so an option that failed half way is written again by
// the next attempt.  PASSWORD is never written into a file (a changed
// password removes the option's lines; the password itself is kept by the
// stored-password service).
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <tuple>
#include "dfcc.h"
#include "bxmem.h"
#include "optclass.h"
#include "optmgr.h"
#include "optnames.h"

namespace {

// Flags without a write bit make a setting read-only for the writer: cgWriteLine and cgAddLine
// then report success without touching a line, and the walk goes on.
bool writable(uint8_t flags) { return (flags & CG_WRITE_ANY) != 0; }

// A value that holds a double quote cannot be written between quotes.
bool quotable(const char* text) { return std::strchr(text, '"') == nullptr; }

// An empty value leaves the name and one blank. For NODENAME, TRACEFILE and TRACEFLAGS in
// capitals, that is the form cgSetOption takes as a request to delete the line.
std::string line(const char* name, const char* value) { return std::string(name) + " " + value; }
// long long holds signed and unsigned 32-bit values alike, which unum relies on.
std::string lineNum(const char* name, long long v) { return std::string(name) + " " + std::to_string(v); }
std::string lineQuoted(const char* name, const char* value) {
  return std::string(name) + " \"" + value + "\"";
}

template <size_t N>
void copyText(cgText<N>& to, const cgText<N>& from) {
  std::memcpy(to.text, from.text, N);
}

const char* languageWord(int n) {
  // Index 0 and numbers outside 1 to 10 give "ameng"; 1 gives "german" and 10 "bportuguese". A new
  // word needs the upper bound in the return raised as well.
  static const char* const words[] = {"ameng",    "german",   "french",   "spanish", "italian",    "swedish",
                                      "japanese", "schinese", "tchinese", "korean",  "bportuguese"};
  return n >= 1 && n <= 10 ? words[n] : "ameng";
}

const char* commMethodWord(int n) {
  switch (n) {
    case 1: return "VORAL";
    case 2: return "KWEN";
    case 3: return "SNALU6.2";
    case 4: return "Z90COMM";
    case 5: return "IPXSPX";
    case 6: return "NETBIOS";
    case 7: return "NAMEDPIPES";
    case 8: return "SHAREDMEM";
    default: return "TCPIP";
  }
}

}  // namespace

const char* DcgOptionDocument::nameOf(unsigned optId) const {
  // An empty string stands in for a missing name, since the callers build std::string values from
  // the result and a null pointer is not allowed there.
  const char* n = ontGetName(optionObject ? optGetNameTable(optionObject) : nullptr, optId);
  return n ? n : "";
}

// ---- the writer's steps ----

int DcgOptionDocument::cgWriteLine(DcgOptionSettings* settings, uint8_t flags, const char* text) {
  if (!writable(flags)) return 1;
  // Without a system file, a writable option goes into the user file, even when its flags name
  // just the system one.
  if (!withSystemFile || !systemFile) return userFile->cgSetOption(text);
  int ok = 1;
  if (flags & CG_WRITE_USER) ok = userFile->cgSetOption(text);
  // The system file is tried once the user file has accepted the line. There the option belongs to
  // the stanza of the server named in the settings, so serverName must be in its final state
  // before other options are written.
  if (ok && (flags & CG_WRITE_SYSTEM)) ok = systemFile->cgSetStanzaOption(settings->serverName.text, text);
  return ok;
}

int DcgOptionDocument::cgWriteText(DcgOptionSettings* settings, const char* name, const char* text, char* baseText,
                                   uint8_t flags, int size, int quote) {
  // Compares first and touches the file's lines only on a difference. The baseline text is brought
  // up to date after the line was accepted; a refused line returns 0 and leaves baseText as it
  // was, so the difference is still there for a later attempt.
  if (std::strcmp(text, baseText) == 0) return 1;
  if (quote && !quotable(text)) return 0;
  std::string l = quote ? lineQuoted(name, text) : line(name, text);
  if (!cgWriteLine(settings, flags, l.c_str())) return 0;
  // size is the capacity of baseText. At most size - 1 characters are copied, which leaves room
  // for the terminator.
  size_t n = strnlen(text, (size_t)size - 1);
  std::memcpy(baseText, text, n);
  baseText[n] = '\0';
  return 1;
}

void DcgOptionDocument::cgDeleteOption(uint8_t flags, const char* name, int always) {
  // always overrides the flags, so lines can be removed even for an option that is not writable.
  // As elsewhere, without a system file the user file stands for both.
  if (!withSystemFile || !systemFile) {
    if (writable(flags) || always) userFile->cgRemoveOption(name);
    return;
  }
  if ((flags & CG_WRITE_USER) || always) userFile->cgRemoveOption(name);
  if ((flags & CG_WRITE_SYSTEM) || always) systemFile->cgRemoveOption(name);
}

// Adds a line beside those already there, where cgWriteLine would rewrite an existing one. Options
// with several lines are therefore deleted with cgDeleteOption first and then built up again
// through this call.
int DcgOptionDocument::cgAddLine(DcgOptionSettings* settings, uint8_t flags, const char* text) {
  if (!writable(flags)) return 1;
  if (!withSystemFile || !systemFile) return userFile->cgAppendLine(text);
  int ok = 1;
  if (flags & CG_WRITE_USER) ok = userFile->cgAppendLine(text);
  if (ok && (flags & CG_WRITE_SYSTEM)) ok = systemFile->cgAddStanzaLine(settings->serverName.text, text);
  return ok;
}

int DcgOptionDocument::cgWriteWordList(DcgOptionSettings* settings, const char* name, uint8_t flags,
                                       const char* text) {
  // Splits at blanks and adds one line per word: "ann  bob" under USERS gives "USERS ann" and
  // "USERS bob". Runs of blanks count as one, and an empty text adds nothing and succeeds.
  const char* c = text;
  for (;;) {
    while (*c == ' ') ++c;
    if (!*c) return 1;
    const char* e = c;
    while (*e && *e != ' ') ++e;
    std::string l = std::string(name) + " " + std::string(c, (size_t)(e - c));
    if (!cgAddLine(settings, flags, l.c_str())) return 0;
    c = e;
  }
}

// ---- the walk ----

#define OPT(id) nameOf(id)
// Leaves the enclosing function with 0, so a failed step ends the whole walk. The do-while makes
// it a single statement, which writeDomain needs where an else follows directly.
#define FAIL_UNLESS(x) \
  do { \
    if (!(x)) return 0; \
  } while (0)

namespace {
// Compares the current settings s with b, the working copy of the baseline. The scalar helpers
// share one pattern: equal values return 1 at once, a difference is written as a line, and the
// base value follows only after that line was accepted.
struct Walk {
  DcgOptionDocument* d;
  DcgOptionSettings* s;
  DcgOptionSettings* b;
  const char* name(unsigned id) const { return ontGetName(optGetNameTable(d->optionObject), id); }
  // Just the value 1 is written as YES, and other values become NO. word() differs here: it takes
  // its first word for any value but 0.
  int yn(unsigned id, cgYesNo& cur, cgYesNo& base) {
    if (cur.value == base.value) return 1;
    FAIL_UNLESS(d->cgWriteLine(s, cur.flags, line(name(id), cur.value == 1 ? "YES" : "NO").c_str()));
    base.value = cur.value;
    return 1;
  }
  int word(unsigned id, cgYesNo& cur, cgYesNo& base, const char* yes, const char* no) {
    if (cur.value == base.value) return 1;
    FAIL_UNLESS(d->cgWriteLine(s, cur.flags, line(name(id), cur.value ? yes : no).c_str()));
    base.value = cur.value;
    return 1;
  }
  int num(unsigned id, cgNumber& cur, cgNumber& base) {
    if (cur.value == base.value) return 1;
    FAIL_UNLESS(d->cgWriteLine(s, cur.flags, lineNum(name(id), cur.value).c_str()));
    base.value = cur.value;
    return 1;
  }
  // The value is printed as 32-bit unsigned, so a stored -1 comes out as 4294967295 and not with a
  // minus sign.
  int unum(unsigned id, cgNumber& cur, cgNumber& base) {
    if (cur.value == base.value) return 1;
    FAIL_UNLESS(d->cgWriteLine(s, cur.flags, lineNum(name(id), (uint32_t)cur.value).c_str()));
    base.value = cur.value;
    return 1;
  }
  int num16(unsigned id, cgNumber16& cur, cgNumber16& base) {
    if (cur.value == base.value) return 1;
    FAIL_UNLESS(d->cgWriteLine(s, cur.flags, lineNum(name(id), cur.value).c_str()));
    base.value = cur.value;
    return 1;
  }
  template <size_t N>
  int text(unsigned id, cgText<N>& cur, cgText<N>& base, int quote, bool onlyWhenSet = false) {
    // Ends the text before strcmp can run past the buffer.
    cur.text[N - 1] = '\0';
    // With onlyWhenSet, an emptied field leaves the existing line in the file and the base
    // unchanged. Without it, the empty value is written like another one.
    if (onlyWhenSet && !cur.text[0]) return 1;
    return d->cgWriteText(s, name(id), cur.text, base.text, cur.flags, (int)N, quote);
  }
  int retention(unsigned id, cgRetention& cur, cgRetention& base) {
    // The three parts form one line, so a change in one rewrites it. With 30 days the value is "30
    // S" when save is set and "30" when it is not; with prune off it is "N", whatever days and
    // save hold.
    if (cur.prune == base.prune && cur.days == base.days && cur.save == base.save) return 1;
    std::string l;
    if (!cur.prune) l = line(name(id), "N");
    else if (cur.save) l = lineNum(name(id), cur.days) + " S";
    else l = lineNum(name(id), cur.days);
    FAIL_UNLESS(d->cgWriteLine(s, cur.flags, l.c_str()));
    base.prune = cur.prune;
    base.days = cur.days;
    base.save = cur.save;
    return 1;
  }
  template <size_t N>
  int wordList(unsigned id, cgText<N>& cur, cgText<N>& base) {
    cur.text[N - 1] = '\0';
    if (std::strcmp(cur.text, base.text) == 0) return 1;
    // The lines from the last write must go first, because cgWriteWordList adds without looking
    // for existing ones. An emptied text thus ends with no line for the option.
    d->cgDeleteOption(cur.flags, name(id), 0);
    FAIL_UNLESS(d->cgWriteWordList(s, name(id), cur.flags, cur.text));
    copyText(base, cur);
    return 1;
  }
  // Deletes the option's lines and appends one "name entry" line per entry.
  int listLines(unsigned id, cgList& cur, cgList& base, bool quote) {
    // No comparison is made here, so the caller decides whether the list needs writing. A failure
    // after this deletion leaves the lines in memory incomplete; cgWriteSettings then drops them
    // without writing.
    d->cgDeleteOption(cur.flags, name(id), 0);
    for (optListNode* n = cur.head; n; n = n->next) {
      const char* v = n->data ? n->data : "";
      if (quote && !quotable(v)) return 0;
      FAIL_UNLESS(d->cgAddLine(s, cur.flags, (quote ? lineQuoted(name(id), v) : line(name(id), v)).c_str()));
    }
    return cgListAssign(&base.head, cur.head);
  }
};
}  // namespace

// One command is spread over two options, one that waits and one that does not, and at most one of
// them should keep a line. With waitKind 1 the command x is written as waitId "x"; with another
// kind it goes under noWaitId, using nflags.
int DcgOptionDocument::writeSchedCmd(DcgOptionSettings* s, cgSchedCmd& cmd, cgSchedCmd& base, unsigned waitId, unsigned noWaitId) {
  cmd.text[sizeof cmd.text - 1] = '\0';
  if (cmd.empty == base.empty && cmd.waitKind == base.waitKind && std::strcmp(cmd.text, base.text) == 0) return 1;
  // The empty flag means the option stands without a value, so the bare name is written. This
  // differs from an empty text with the flag off, where both options are removed and nothing is
  // written.
  if (cmd.empty) {
    cgDeleteOption(cmd.nflags, OPT(noWaitId), 0);
    FAIL_UNLESS(cgWriteLine(s, cmd.flags, OPT(waitId)));
  } else {
    cgDeleteOption(cmd.flags, OPT(waitId), 0);
    cgDeleteOption(cmd.nflags, OPT(noWaitId), 0);
    base.text[0] = '\0';
    if (cmd.text[0]) {
      if (!quotable(cmd.text)) return 0;
      bool wait = cmd.waitKind == 1;
      std::string l = lineQuoted(OPT(wait ? waitId : noWaitId), cmd.text);
      // A deleted line is appended again by the set.
      FAIL_UNLESS(cgWriteLine(s, wait ? cmd.flags : cmd.nflags, l.c_str()));
    }
  }
  base.empty = cmd.empty;
  std::memcpy(base.text, cmd.text, sizeof base.text);
  base.waitKind = cmd.waitKind;
  return 1;
}

int DcgOptionDocument::writeInclExcl(DcgOptionSettings* s, DcgOptionSettings* b, int changed) {
  // Without a list to write the statements stay as read.
  const optListNode* toWrite = s->inclExclWrite.head ? s->inclExclWrite.head : s->inclExclRead.head;
  bool same = s->inclExclWrite.head == nullptr || s->inclExclWrite.head == s->inclExclRead.head ||
              cgSameList(s->inclExclWrite.head, s->inclExclRead.head);
  // The block is rewritten when the edited list differs from the one read, or when changed says
  // that INCLEXCL or DFSINCLEXCL was altered. In the second case an unedited list is written again
  // from what was read.
  if (!(same && !changed) && writable(s->inclExclWrite.flags)) {
    // The emptied lines mark where the block stood, so the new statements take the same place
    // among the other lines. When there were none, at is null and they go to the end. The user
    // file alone is concerned.
    DcgOptionLine* at = userFile->cgRemoveInclExcl();
    FAIL_UNLESS(userFile->cgInsertLines(at, toWrite));
  }
  return cgListAssign(&b->inclExclWrite.head, s->inclExclWrite.head);
}

// The drive list and the five ALL- switches share the DOMAIN option, so a change in one of them
// removes the lines and writes the whole set again. With C: and D: listed and allNfs on, the
// result is DOMAIN "C:", DOMAIN "D:" and DOMAIN ALL-NFS.
int DcgOptionDocument::writeDomain(DcgOptionSettings* s, DcgOptionSettings* b) {
  if (cgSameList(s->domain.head, b->domain.head) && s->allLocal == b->allLocal && s->allLofs == b->allLofs &&
      s->allAutoLofs == b->allAutoLofs && s->allAutoNfs == b->allAutoNfs && s->allNfs == b->allNfs)
    return 1;
  uint8_t f = s->domain.flags;
  const char* dn = OPT(OPT_DOMAIN);
  cgDeleteOption(f, dn, 0);
  for (optListNode* n = s->domain.head; n; n = n->next) {
    const char* v = n->data ? n->data : "";
    if (!quotable(v)) return 0;
    FAIL_UNLESS(cgAddLine(s, f, lineQuoted(dn, v).c_str()));
  }
  // With neither ALL-LOCAL nor a list, a DOMAIN line with an empty value is added, so the option
  // still has a line.
  if (s->allLocal) FAIL_UNLESS(cgAddLine(s, f, line(dn, "ALL-LOCAL").c_str()));
  else if (!s->domain.head) FAIL_UNLESS(cgAddLine(s, f, line(dn, "").c_str()));
  if (s->allLofs) FAIL_UNLESS(cgAddLine(s, f, line(dn, "ALL-LOFS").c_str()));
  if (s->allAutoLofs) FAIL_UNLESS(cgAddLine(s, f, line(dn, "ALL-AUTO-LOFS").c_str()));
  if (s->allAutoNfs) FAIL_UNLESS(cgAddLine(s, f, line(dn, "ALL-AUTO-NFS").c_str()));
  if (s->allNfs) FAIL_UNLESS(cgAddLine(s, f, line(dn, "ALL-NFS").c_str()));
  // The baseline follows after the last line went through, list and switches together.
  FAIL_UNLESS(cgListAssign(&b->domain.head, s->domain.head));
  b->allLocal = s->allLocal;
  b->allLofs = s->allLofs;
  b->allAutoLofs = s->allAutoLofs;
  b->allAutoNfs = s->allAutoNfs;
  b->allNfs = s->allNfs;
  return 1;
}

int DcgOptionDocument::writeGroups1(DcgOptionSettings* s, DcgOptionSettings* b) {
  Walk w{this, s, b};
  // SERVERNAME: into the user file whatever its flags say.
  if (std::strcmp(s->serverName.text, b->serverName.text) != 0 || s->newServer == 1) {
    s->newServer = 0;
    FAIL_UNLESS(userFile->cgSetOption(line(OPT(OPT_SERVERNAME), s->serverName.text).c_str()));
    if (withSystemFile && systemFile && !systemFile->cgFindStanza(s->serverName.text)) {
      // cgAddStanzaLine creates a stanza together with an option line, so an address line is
      // supplied to start it. The options that follow then find the stanza in place.
      std::string addr = line(OPT(OPT_TCPSERVERADDRESS), "127.0.0.1");
      FAIL_UNLESS(systemFile->cgAddStanzaLine(s->serverName.text, addr.c_str()));
    }
    copyText(b->serverName, s->serverName);
  }
  FAIL_UNLESS(w.text(OPT_NODENAME, s->nodeName, b->nodeName, 0));
  FAIL_UNLESS(w.yn(OPT_TAPEPROMPT, s->tapePrompt, b->tapePrompt));
  FAIL_UNLESS(w.yn(OPT_SKIPNTSECURITYCRC, s->skipNTSecurityCrc, b->skipNTSecurityCrc));
  FAIL_UNLESS(w.yn(OPT_SKIPNTPERMISSIONS, s->skipNTPermissions, b->skipNTPermissions));
  FAIL_UNLESS(w.text(OPT_BOOKS, s->books, b->books, 1));
  FAIL_UNLESS(w.yn(OPT_GUITREEVIEWAFTERBACKUP, s->guiTreeViewAfterBackup, b->guiTreeViewAfterBackup));
  FAIL_UNLESS(w.unum(OPT_TXNBYTELIMIT, s->txnByteLimit, b->txnByteLimit));
  FAIL_UNLESS(w.text(OPT_ERRORLOGNAME, s->errorLogName, b->errorLogName, 1, true));
  FAIL_UNLESS(w.retention(OPT_ERRORLOGRETENTION, s->errorLogRetention, b->errorLogRetention));
  // VERBOSE and QUIET are two options for one setting. The opposite one is deleted before the new
  // one is written, so the file does not hold both.
  if (s->verbose.value != b->verbose.value) {
    if (s->verbose.value) {
      cgDeleteOption(s->verbose.flags, OPT(OPT_QUIET), 0);
      FAIL_UNLESS(cgWriteLine(s, s->verbose.flags, OPT(OPT_VERBOSE)));
    } else {
      cgDeleteOption(s->verbose.flags, OPT(OPT_VERBOSE), 0);
      FAIL_UNLESS(cgWriteLine(s, s->verbose.flags, OPT(OPT_QUIET)));
    }
    b->verbose.value = s->verbose.value;
  }
  // A change in either value writes both lines, each under its own flags, and both baselines move
  // together.
  if (s->scrollPrompt.value != b->scrollPrompt.value || s->scrollLines.value != b->scrollLines.value) {
    FAIL_UNLESS(cgWriteLine(s, s->scrollPrompt.flags,
                            line(OPT(OPT_SCROLLPROMPT), s->scrollPrompt.value == 1 ? "YES" : "NO").c_str()));
    FAIL_UNLESS(cgWriteLine(s, s->scrollLines.flags, lineNum(OPT(OPT_SCROLLLINES), s->scrollLines.value).c_str()));
    b->scrollPrompt.value = s->scrollPrompt.value;
    b->scrollLines.value = s->scrollLines.value;
  }
  FAIL_UNLESS(w.num(OPT_HTTPPORT, s->httpPort, b->httpPort));
  FAIL_UNLESS(w.num(OPT_HTTPSPORT, s->httpsPort, b->httpsPort));
  if (s->revokeRemoteAccess.value != b->revokeRemoteAccess.value) {
    // Where the option already stands.
    uint8_t f = s->revokeRemoteAccess.flags;
    // The line is changed in the file where it is already found. With both write bits set and a
    // line in the user file alone, where becomes CG_WRITE_USER and the system file is left as it
    // is. If neither file has the line, the setting's own flags decide.
    if (withSystemFile && systemFile && writable(f)) {
      const char* rn = OPT(OPT_REVOKEREMOTEACCESS);
      uint8_t where = 0;
      if (userFile->cgFindOption(rn, nullptr)) where |= CG_WRITE_USER;
      if (systemFile->cgFindStanzaOption(s->serverName.text, rn)) where |= CG_WRITE_SYSTEM;
      // Just the write bits are exchanged; other bits in the flags are kept.
      if (where) f = (uint8_t)((f & ~CG_WRITE_ANY) | where);
    }
    std::string l = line(OPT(OPT_REVOKEREMOTEACCESS), s->revokeRemoteAccess.value == 1 ? "ACCESS" : "NONE");
    FAIL_UNLESS(cgWriteLine(s, f, l.c_str()));
    b->revokeRemoteAccess.value = s->revokeRemoteAccess.value;
  }
  FAIL_UNLESS(w.word(OPT_PASSWORDACCESS, s->passwordAccess, b->passwordAccess, "GENERATE", "PROMPT"));
  s->password.text[sizeof s->password.text - 1] = '\0';
  if (std::strcmp(s->password.text, b->password.text) != 0) {
    // Never in clear into the file: a stale one goes.
    cgDeleteOption(s->password.flags, OPT(OPT_PASSWORD), 0);
    copyText(b->password, s->password);
  }
  FAIL_UNLESS(w.text(OPT_PASSWORDDIR, s->passwordDir, b->passwordDir, 0));
  // USERS and GROUPS hold several names in one text, separated by blanks, and become one line per
  // name.
  FAIL_UNLESS(w.wordList(OPT_USERS, s->users, b->users));
  FAIL_UNLESS(w.wordList(OPT_GROUPS, s->groups, b->groups));
  FAIL_UNLESS(w.text(OPT_MAILPROG, s->mailProg, b->mailProg, 0));
  FAIL_UNLESS(w.word(OPT_ENCRYPTKEY, s->encryptKey, b->encryptKey, "SAVE", "PROMPT"));
  // Remembers whether one of the two options below was altered, because writeInclExcl must then
  // write the statements again even if their list is the same.
  int changed = 0;
  for (auto [id, cur, base] : {std::tuple<unsigned, cgText<1281>*, cgText<1281>*>{OPT_INCLEXCL, &s->inclExcl, &b->inclExcl},
                               {OPT_DFSINCLEXCL, &s->dfsInclExcl, &b->dfsInclExcl}}) {
    cur->text[sizeof cur->text - 1] = '\0';
    if (std::strcmp(cur->text, base->text) == 0) continue;
    changed = 1;
    // An emptied value removes the option's lines instead of leaving a name without a value.
    if (!cur->text[0]) {
      cgDeleteOption(cur->flags, OPT(id), 0);
      copyText(*base, *cur);
    } else {
      FAIL_UNLESS(w.text(id, *cur, *base, 0));
    }
  }
  FAIL_UNLESS(writeInclExcl(s, b, changed));
  return 1;
}

int DcgOptionDocument::writeGroups2(DcgOptionSettings* s, DcgOptionSettings* b) {
  Walk w{this, s, b};
  FAIL_UNLESS(w.yn(OPT_COMPRESSION, s->compression, b->compression));
  // COMPRESSALWAYS is looked at while compression is on. Otherwise its baseline stays as it was,
  // so the difference is still found once compression is switched on.
  if (s->compression.value == 1) FAIL_UNLESS(w.yn(OPT_COMPRESSALWAYS, s->compressAlways, b->compressAlways));
  FAIL_UNLESS(w.yn(OPT_MEMORYEFFICIENTBACKUP, s->memoryEfficientBackup, b->memoryEfficientBackup));
  FAIL_UNLESS(w.yn(OPT_BACKUPREGISTRY, s->backupRegistry, b->backupRegistry));
  FAIL_UNLESS(w.num(OPT_CHANGINGRETRIES, s->changingRetries, b->changingRetries));
  FAIL_UNLESS(w.text(OPT_DIRMC, s->dirMc, b->dirMc, 0, true));
  FAIL_UNLESS(writeDomain(s, b));
  // The image list needs a non-empty DOMAIN list as well as a change. When the second condition
  // fails, the baseline keeps its old list and the comparison is made again at the next write.
  if (!cgSameList(s->imageDomain.head, b->imageDomain.head) && s->domain.head)
    FAIL_UNLESS(w.listLines(OPT_DOMAIN_IMAGE, s->imageDomain, b->imageDomain, false));
  FAIL_UNLESS(w.yn(OPT_AFSBACKUPMNTPNT, s->afsBackupMntPnt, b->afsBackupMntPnt));
  FAIL_UNLESS(w.yn(OPT_DFSBACKUPMNTPNT, s->dfsBackupMntPnt, b->dfsBackupMntPnt));
  FAIL_UNLESS(w.yn(OPT_ARCHSYMLINKASFILE, s->archSymLinkAsFile, b->archSymLinkAsFile));
  // The flag takes the place of a list comparison, and it is cleared once the lines went through,
  // so a failed attempt leaves it set.
  if (s->virtualMountPointChanged) {
    FAIL_UNLESS(w.listLines(OPT_VIRTUALMOUNTPOINT, s->virtualMountPoint, b->virtualMountPoint, false));
    s->virtualMountPointChanged = 0;
  }
  FAIL_UNLESS(w.yn(OPT_SUBFILEBACKUP, s->subfileBackup, b->subfileBackup));
  if (s->subfileBackup.value == 1) {
    FAIL_UNLESS(w.text(OPT_SUBFILECACHEPATH, s->subfileCachePath, b->subfileCachePath, 1));
    FAIL_UNLESS(w.num(OPT_SUBFILECACHESIZE, s->subfileCacheSize, b->subfileCacheSize));
  }
  // REPLACE joins two fields: mode 1 gives NO, mode 2 gives ALL when replaceAll is 1 and YES
  // otherwise, and other modes give PROMPT. A change in either field writes the line.
  if (s->replaceMode.value != b->replaceMode.value || s->replaceAll != b->replaceAll) {
    const char* v = s->replaceMode.value == 1 ? "NO" : s->replaceMode.value == 2 ? (s->replaceAll == 1 ? "ALL" : "YES")
                                                                                  : "PROMPT";
    FAIL_UNLESS(cgWriteLine(s, s->replaceMode.flags, line(OPT(OPT_REPLACE), v).c_str()));
    b->replaceMode.value = s->replaceMode.value;
    b->replaceAll = s->replaceAll;
  }
  // The schedule mode with what it needs.
  s->tcpClientAddress.text[sizeof s->tcpClientAddress.text - 1] = '\0';
  DFccString addr(s->tcpClientAddress.text);
  // The last condition looks at the address itself and not at a change: with a client address
  // other than localhost, in whatever letter case, the schedule mode line is written at each save.
  if (s->schedMode.value != b->schedMode.value || s->querySchedPeriod.value != b->querySchedPeriod.value ||
      s->tcpClientPort.value != b->tcpClientPort.value ||
      (addr.buf && addr.compareNoCase(DFccString("localhost")) != 0)) {
    // Mode 1 is written as PROMPTED together with the client address and port; other modes are
    // written as POLLING with the query period. The mode line comes last, after the values that
    // belong to it were accepted.
    if (s->schedMode.value == 1) {
      FAIL_UNLESS(w.text(OPT_TCPCLIENTADDRESS, s->tcpClientAddress, b->tcpClientAddress, 0, true));
      FAIL_UNLESS(w.num(OPT_TCPCLIENTPORT, s->tcpClientPort, b->tcpClientPort));
      FAIL_UNLESS(cgWriteLine(s, s->schedMode.flags, line(OPT(OPT_SCHEDMODE), "PROMPTED").c_str()));
    } else {
      FAIL_UNLESS(w.num16(OPT_QUERYSCHEDPERIOD, s->querySchedPeriod, b->querySchedPeriod));
      FAIL_UNLESS(cgWriteLine(s, s->schedMode.flags, line(OPT(OPT_SCHEDMODE), "POLLING").c_str()));
    }
    b->schedMode.value = s->schedMode.value;
    b->querySchedPeriod.value = s->querySchedPeriod.value;
    copyText(b->tcpClientAddress, s->tcpClientAddress);
    b->tcpClientPort.value = s->tcpClientPort.value;
  }
  FAIL_UNLESS(w.num16(OPT_RETRYPERIOD, s->retryPeriod, b->retryPeriod));
  FAIL_UNLESS(w.num16(OPT_MAXCMDRETRIES, s->maxCmdRetries, b->maxCmdRetries));
  FAIL_UNLESS(writeSchedCmd(s, s->postSchedCmd, b->postSchedCmd, OPT_POSTSCHEDULECMD, OPT_POSTNSCHEDULECMD));
  FAIL_UNLESS(writeSchedCmd(s, s->preSchedCmd, b->preSchedCmd, OPT_PRESCHEDULECMD, OPT_PRENSCHEDULECMD));
  FAIL_UNLESS(w.yn(OPT_RUNASSERVICE, s->runAsService, b->runAsService));
  FAIL_UNLESS(w.text(OPT_SCHEDLOGNAME, s->schedLogName, b->schedLogName, 1, true));
  FAIL_UNLESS(w.retention(OPT_SCHEDLOGRETENTION, s->schedLogRetention, b->schedLogRetention));
  return 1;
}

int DcgOptionDocument::writeGroups3(DcgOptionSettings* s, DcgOptionSettings* b) {
  Walk w{this, s, b};
  if (s->commMethod.value != b->commMethod.value) {
    // commMethodWord turns numbers outside 1 to 8 into TCPIP, so 0 is written as TCPIP too, while
    // the baseline keeps the number itself.
    FAIL_UNLESS(cgWriteLine(s, s->commMethod.flags, line(OPT(OPT_COMMMETHOD), commMethodWord(s->commMethod.value)).c_str()));
    b->commMethod.value = s->commMethod.value;
  }
  FAIL_UNLESS(w.num16(OPT_COMMRESTARTDURATION, s->commRestartDuration, b->commRestartDuration));
  FAIL_UNLESS(w.num16(OPT_COMMRESTARTINTERVAL, s->commRestartInterval, b->commRestartInterval));
  FAIL_UNLESS(w.yn(OPT_LARGECOMMBUFFERS, s->largeCommBuffers, b->largeCommBuffers));
  FAIL_UNLESS(w.text(OPT_NAMEDPIPENAME, s->namedPipeName, b->namedPipeName, 0, true));
  FAIL_UNLESS(w.num(OPT_SHMPORT, s->shmPort, b->shmPort));
  FAIL_UNLESS(w.text(OPT_SHMQUEUENAME, s->shmQueueName, b->shmQueueName, 0, true));
  FAIL_UNLESS(w.num(OPT_TCPBUFFSIZE, s->tcpBuffSize, b->tcpBuffSize));
  FAIL_UNLESS(w.yn(OPT_TCPNODELAY, s->tcpNoDelay, b->tcpNoDelay));
  FAIL_UNLESS(w.num(OPT_TCPPORT, s->tcpPort, b->tcpPort));
  FAIL_UNLESS(w.text(OPT_TCPSERVERADDRESS, s->tcpServerAddress, b->tcpServerAddress, 0, true));
  FAIL_UNLESS(w.num(OPT_TCPWINDOWSIZE, s->tcpWindowSize, b->tcpWindowSize));
  FAIL_UNLESS(w.num(OPT_CPICBUFFERSIZE, s->cpicBufferSize, b->cpicBufferSize));
  FAIL_UNLESS(w.text(OPT_CPICMODENAME, s->cpicModeName, b->cpicModeName, 0, true));
  FAIL_UNLESS(w.text(OPT_SYMBOLICDESTINATION, s->symbolicDestination, b->symbolicDestination, 0, true));
  FAIL_UNLESS(w.text(OPT_TPNAME, s->tpName, b->tpName, 0));
  FAIL_UNLESS(w.text(OPT_PARTNERLUNAME, s->partnerLuName, b->partnerLuName, 1, true));
  FAIL_UNLESS(w.num16(OPT_Z90COMMBUFFERBYTES, s->z90CommBufferBytes, b->z90CommBufferBytes));
  FAIL_UNLESS(w.text(OPT_Z90PARTNERLUNAME, s->z90PartnerLuName, b->z90PartnerLuName, 1, true));
  FAIL_UNLESS(w.num16(OPT_Z90SENDBUFFERBYTES, s->z90SendBufferBytes, b->z90SendBufferBytes));
  FAIL_UNLESS(w.text(OPT_Z90TPNAME, s->z90TpName, b->z90TpName, 1, true));
  FAIL_UNLESS(w.num(OPT_IPXBUFFERSIZE, s->ipxBufferSize, b->ipxBufferSize));
  for (auto [id, cur, base] : {std::tuple<unsigned, cgText<21>*, cgText<21>*>{OPT_IPXSERVERADDRESS, &s->ipxServerAddress, &b->ipxServerAddress},
                               {OPT_IPXSOCKET, &s->ipxSocket, &b->ipxSocket}}) {
    cur->text[20] = '\0';
    // Compares 20 bytes and does not stop at a terminator, so bytes left behind a shorter text can
    // cause the same value to be written again. The line that results is the same.
    if (std::memcmp(cur->text, base->text, 20) == 0) continue;
    FAIL_UNLESS(cgWriteLine(s, cur->flags, line(OPT(id), cur->text).c_str()));
    copyText(*base, *cur);
  }
  FAIL_UNLESS(w.num(OPT_NETBIOSBUFFERSIZE, s->netbiosBufferSize, b->netbiosBufferSize));
  FAIL_UNLESS(w.text(OPT_NETBIOSNAME, s->netbiosName, b->netbiosName, 0, true));
  FAIL_UNLESS(w.text(OPT_NETBIOSSERVERNAME, s->netbiosServerName, b->netbiosServerName, 0, true));
  FAIL_UNLESS(w.num(OPT_NETBIOSTIMEOUT, s->netbiosTimeout, b->netbiosTimeout));
  FAIL_UNLESS(w.num(OPT_LANADAPTER, s->lanAdapter, b->lanAdapter));
  if (s->language.value != b->language.value) {
    FAIL_UNLESS(cgWriteLine(s, s->language.flags, line(OPT(OPT_LANGUAGE), languageWord(s->language.value)).c_str()));
    b->language.value = s->language.value;
  }
  // top is the highest setting that has its own number in the file.
  struct Fmt {
    unsigned id;
    cgNumber* cur;
    cgNumber* base;
    int top;
  };
  for (const Fmt& f : {Fmt{OPT_DATEFORMAT, &s->dateFormat, &b->dateFormat, 4},
                       Fmt{OPT_TIMEFORMAT, &s->timeFormat, &b->timeFormat, 3},
                       Fmt{OPT_NUMBERFORMAT, &s->numberFormat, &b->numberFormat, 5}}) {
    if (f.cur->value == f.base->value) continue;
    // The file counts one higher than the setting, and 1 covers what lies outside the range. For
    // DATEFORMAT with top 4, setting 1 is written as 2 and 4 as 5, while 0 and 7 both give 1. The
    // baseline takes the setting, not the written number, or the next comparison would see a
    // change.
    int v = f.cur->value >= 1 && f.cur->value <= f.top ? f.cur->value + 1 : 1;
    FAIL_UNLESS(cgWriteLine(s, f.cur->flags, lineNum(OPT(f.id), v).c_str()));
    f.base->value = f.cur->value;
  }
  // TRACEFILE and, further down, TRACEFLAGS are passed without onlyWhenSet, so clearing the field
  // reaches cgSetOption as a deletion request instead of being skipped.
  FAIL_UNLESS(w.text(OPT_TRACEFILE, s->traceFile, b->traceFile, 0));
  FAIL_UNLESS(w.num(OPT_CHECKTHRESHOLDS, s->checkThresholds, b->checkThresholds));
  FAIL_UNLESS(w.num(OPT_RECONCILEINTERVAL, s->reconcileInterval, b->reconcileInterval));
  FAIL_UNLESS(w.num(OPT_MAXRECALLDAEMONS, s->maxRecallDaemons, b->maxRecallDaemons));
  FAIL_UNLESS(w.num(OPT_MINRECALLDAEMONS, s->minRecallDaemons, b->minRecallDaemons));
  FAIL_UNLESS(w.num(OPT_MAXRECONCILEPROC, s->maxReconcileProc, b->maxReconcileProc));
  FAIL_UNLESS(w.num(OPT_MAXTHRESHOLDPROC, s->maxThresholdProc, b->maxThresholdProc));
  FAIL_UNLESS(w.num(OPT_MIGFILEEXPIRATION, s->migFileExpiration, b->migFileExpiration));
  FAIL_UNLESS(w.word(OPT_OPTIONFORMAT, s->optionFormat, b->optionFormat, "STANDARD", "SHORT"));
  FAIL_UNLESS(w.yn(OPT_KERNELMESSAGES, s->kernelMessages, b->kernelMessages));
  FAIL_UNLESS(w.yn(OPT_RESTOREMIGSTATE, s->restoreMigState, b->restoreMigState));
  FAIL_UNLESS(w.text(OPT_TRACEFLAGS, s->traceFlags, b->traceFlags, 0));
  return 1;
}

int DcgOptionDocument::writeAll(DcgOptionSettings* s, DcgOptionSettings* b) {
  // The first group has to run first, since it settles the server name and the stanza that later
  // system file lines go into. The first failure stops the rest.
  return writeGroups1(s, b) && writeGroups2(s, b) && writeGroups3(s, b) ? 1 : 0;
}

// The private object parses the files just written; the caller's object
// takes the fresh values in its own block (which others may point at), and
// the old values go with the private object.
int DcgOptionDocument::followWrite() {
  // With no separate caller's object there is nothing to bring up to date, and that counts as
  // success.
  if (!sourceOption || !sourceOption->options || sourceOption == optionObject) return 1;
  optErrObj* err = new_OptErrObj();
  if (!err) return 0;
  // The private object is reset before parsing, so settings left from the earlier parse do not mix
  // with the new ones.
  if (optionObject->optReinit) optionObject->optReinit(optionObject);
  else optReinit(optionObject);
  optionBlock* fresh = cgParseFiles(err);
  int ok = fresh && err->resultCode == 0 ? 1 : 0;
  if (fresh) {
    // The two blocks exchange their contents and not their addresses, so pointers into the
    // caller's block stay valid and now see the fresh values.
    optionBlock* keep = sourceOption->options;
    optionBlock tmp;
    std::memcpy(static_cast<void*>(&tmp), keep, sizeof tmp);
    std::memcpy(static_cast<void*>(keep), fresh, sizeof tmp);
    std::memcpy(static_cast<void*>(fresh), &tmp, sizeof tmp);
    // The byte copy carried the owner pointers across as well; each block gets its own object back
    // here.
    keep->ownerObject = tmp.ownerObject;
    fresh->ownerObject = optionObject;
  }
  userFile->cgClear();
  if (systemFile) systemFile->cgClear();
  optErrFree(err);
  return ok;
}

// Reads the files into line lists, runs the walk over them in memory, and writes once the whole
// walk has passed. A failure up to then returns 0 with the baseline untouched. After the baseline
// has been replaced, a 0 comes from followWrite and concerns the caller's object, not the writing
// of the files.
int DcgOptionDocument::cgWriteSettings(DcgOptionSettings* settings) {
  if (!settings || !userFile || !baseline || (withSystemFile && !systemFile)) return 0;
  int userWrite = userFile->cgRead("r+");
  // "r+" fails for a file that cannot be written. Reading it with "r" still gives the walk its
  // lines to search, but userWrite stays 0 and cgWrite is not called for it. When both fail, the
  // walk starts from an empty list.
  if (!userWrite && !userFile->cgRead("r")) userFile->cgClear();
  int systemWrite = 0;
  if (withSystemFile) {
    systemWrite = systemFile->cgRead("r+");
    if (!systemWrite && !systemFile->cgRead("r")) systemFile->cgClear();
  }
  // The walk advances this copy as lines are accepted, so it may be ahead of the files until they
  // are written.
  DcgOptionSettings* work = cgCopySettings(baseline);
  int ok = work && writeAll(settings, work);
  if (ok && userWrite) ok = userFile->cgWrite();
  // If this write fails, the user file has already been replaced. The old baseline is kept, so the
  // next attempt finds the same differences and sets the same lines again.
  if (ok && systemWrite) ok = systemFile->cgWrite();
  // The lists are not needed any more, whether the write succeeded or not; this also closes
  // handles that cgRead left open.
  userFile->cgClear();
  if (systemFile) systemFile->cgClear();
  if (!ok) {
    cgFreeSettings(work);
    return 0;
  }
  // Ownership moves here: the old baseline is freed and the working copy takes its place.
  cgFreeSettings(baseline);
  baseline = work;
  return followWrite();
}
