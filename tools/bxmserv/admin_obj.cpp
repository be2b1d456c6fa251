// The administration of the object layer: policy, option sets, schedules,
// file spaces, objects, events and expiry.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include "admin_impl.h"
#include "byteorder.h"
#include "config.h"
#include "fioattr.h"
#include "match.h"
#include "netsend.h"
#include "srvattr.h"
#include "optnames.h"
#include "store.h"
#include "verbs.h"
#include "verbs_sched.h"

namespace bxms {
namespace adm {

namespace {

// Works on its own copy, so the caller's string stays as it was. The cast to unsigned char is
// needed because toupper is undefined for negative values, which bytes above 0x7F would give where
// char is signed.
std::string upper(std::string s) {
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

// Policy and schedule names: 1 to 30 characters without blanks, kept upper-cased.
bool policyName(const std::string& n) {
  // The length counts bytes, and bytes above 0x7F pass. This only checks: the callers apply
  // upper() themselves when they hand the name to the store, so a new caller must do the same or
  // its name will not match.
  if (n.empty() || n.size() > 30) return false;
  for (unsigned char c : n)
    if (c <= ' ' || c == 0x7F) return false;
  return true;
}

// Hands back exit code 2, so a command can report a wrong command line and leave with a single
// return statement.
int bad(FILE* err, const std::string& what) {
  fprintf(err, "bxmserv: %s\n", what.c_str());
  return 2;
}

// The exit code 1 counterpart of bad(). The text comes from the store's lastError(), so call it
// straight after the store call that failed, before another call on the same store.
int storeFailed(FILE* err, Store& st) {
  fprintf(err, "bxmserv: %s\n", st.lastError().c_str());
  return 1;
}

// A count or a number of days, or "nolimit".
bool limitValue(const std::string& s, long lo, long* out) {
  // The word is accepted in upper or lower case and skips the range check, so lo bounds numbers
  // only. With lo 1, "0" is refused while "NoLimit" gives kNoLimit.
  if (upper(s) == "NOLIMIT") {
    *out = kNoLimit;
    return true;
  }
  return number(s, lo, 9999, out);
}

// The position in this table is the action number kept in ScheduleRec: "incremental" is 0,
// "command" is 6, "restoreimage" is 9. cmdSchedule both looks names up here and prints them by
// index, so reordering the entries would change the meaning of schedules already stored.
const char* kActions[] = {"incremental", "selective", "archive",  "restore",     "retrieve",
                          "macro",       "command",   "oscommand", "backupimage", "restoreimage"};

// The inverse of limitValue for listings: kNoLimit becomes the word again, any other value its
// digits.
std::string limitText(int v) { return v == kNoLimit ? "nolimit" : std::to_string(v); }

// The option's name in the client's option table.
std::string optionName(uint16_t id) {
  // The first entry with the id wins. Entries carrying OPT_ID_NONE are kept from matching, so that
  // id, like one the table lacks, comes out as its number and the listing still has something to
  // show.
  for (const optNameEntry& e : optNameEntries)
    if (e.optId == id && id != OPT_ID_NONE) return e.name;
  return std::to_string(id);
}

// Options whose values add to the user's: the domain and the include and
// exclude statements.
bool additiveOption(uint16_t id) {
  // The answer goes to setNodeOption as its last argument. Both ends of each range count: 187 and
  // 194 are additive, 195 is not.
  return id == OPT_DOMAIN || id == OPT_INCLEXCL || (id >= 187 && id <= 194) || id == 223 || id == 224 ||
         (id >= 460 && id <= 464) || id == 469 || id == 470;
}

}  // namespace

// Tries the forms in turn: "now", an offset, plain digits, then a calendar date. The target is
// written only on success, so a default that the caller put there survives a failed parse.
bool parseTime(const std::string& t, int64_t now, int64_t* out) {
  if (t == "now") return *out = now, true;
  // Three characters are the least an offset can have: the sign, one digit and the unit. For
  // "+90m" the unit is 'm' and the substring of length 4 - 2 is "90", which gives now + 90 * 60 =
  // now + 5400.
  if (t.size() >= 3 && t[0] == '+') {
    long n = 0;
    const char unit = t.back();
    if (!number(t.substr(1, t.size() - 2), 0, 100000000, &n)) return false;
    // An unknown unit yields 0, which the next line refuses. The multiplier is 64 bits wide so
    // that the largest offset, 100000000 days or 8640000000000 seconds, does not overflow.
    const int64_t mult = unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 0;
    if (!mult) return false;
    return *out = now + n * mult, true;
  }
  // Starts out false for an empty text, which would otherwise pass as all digits because the loop
  // has nothing to reject.
  bool digits = !t.empty();
  for (char c : t) digits &= std::isdigit((unsigned char)c) != 0;
  // The limit of 12 digits keeps strtoll far from overflow. A longer run of digits falls through
  // to the date form and fails there for want of a '-'. Note that "2024" alone means 2024 seconds
  // after the epoch, not a year.
  if (digits && t.size() <= 12) return *out = std::strtoll(t.c_str(), nullptr, 10), true;
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  int y, mo, d, h, mi, sec = 0;
  int used = -1, usedSec = -1;
  // %n stores how many characters have been read so far and does not count in sscanf's result, so
  // 5 means a date without seconds. "2024-05-01T08:30" sets used to 16 and leaves usedSec at -1;
  // with ":15" added usedSec becomes 19. A trailing ':' without digits leaves used at 16 against a
  // length of 17 and is refused.
  if (std::sscanf(t.c_str(), "%d-%d-%dT%d:%d%n:%d%n", &y, &mo, &d, &h, &mi, &used, &sec, &usedSec) < 5) return false;
  // Nothing may follow the minutes, or the seconds.
  if ((size_t)(usedSec >= 0 ? usedSec : used) != t.size()) return false;
  // These ranges are checked first because mktime does not reject odd fields but carries them
  // over: minute 75 would quietly become a quarter past the next hour. The day is only held to 31
  // here; the length of the month is checked after mktime.
  if (y < 1970 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      sec < 0 || sec > 59)
    return false;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // A negative value asks mktime to work out for itself whether daylight saving time applies on
  // that date. Zero, left by the memset, would claim standard time and shift summer times by an
  // hour in zones that change their clocks.
  tm.tm_isdst = -1;
  time_t r = mktime(&tm);
  if (r == (time_t)-1) return false;
  // mktime has normalised tm in place, so a changed day or month betrays an impossible date:
  // 2023-02-30 comes back as 2 March and is refused.
  if (tm.tm_mday != d || tm.tm_mon != mo - 1) return false;  // a day the month does not have
  *out = (int64_t)r;
  return true;
}

// ---- policy ----

int cmdPolicy(const Cmd& c, FILE* out, FILE* err) {
  // "show" does its work and returns by itself. The define commands and "activate" leave their
  // store result in rc and the subject of the message in why, and share the error reporting at the
  // end of the function.
  const auto& w = c.words;
  if (w.size() < 2) return bad(err, "policy needs a command (domain, set, class, copygroup, activate, show)");
  const std::string what = w[1];
  // Checks count words starting at index from. A missing word counts as invalid, so the helper
  // never reads past the end of the words, whatever their number.
  auto names = [&](size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i)
      if (i >= w.size() || !policyName(w[i])) return false;
    return true;
  };
  Store st;
  if (what == "show") {
    if (w.size() > 3) return bad(err, "usage: policy show [DOMAIN]");
    // openStore's result doubles as the exit code: 0 is false and lets the command go on, while 1
    // or 2 is returned as it is. Showing passes false for create; the commands that define or
    // activate pass true.
    if (int rc = openStore(c, &st, false, err)) return rc;
    const std::vector<std::string> domains = st.listDomains();
    // Without this test a misspelt domain would match nothing in the loop below and end with an
    // empty listing and exit code 0.
    if (w.size() > 2 && std::find(domains.begin(), domains.end(), upper(w[2])) == domains.end())
      return fprintf(err, "bxmserv: no domain %s\n", upper(w[2]).c_str()), 1;
    for (const std::string& d : domains) {
      if (w.size() > 2 && upper(w[2]) != d) continue;
      PolicySetRec act;
      // act holds useful values only when the call succeeded, so both the name and the time below
      // are guarded by hasActive.
      bool hasActive = st.activePolicy(d, &act) == ST_OK;
      fprintf(out, "domain %s: active set %s (activated %s)\n", d.c_str(), hasActive ? act.name.c_str() : "-",
              hasActive ? timeText(act.activated).c_str() : "-");
      for (const std::string& set : st.listPolicySets(d)) {
        PolicySetRec p;
        // A set that was listed but cannot be read is left out, and the listing goes on with the
        // next one.
        if (st.getPolicySet(d, set, &p) != ST_OK) continue;
        fprintf(out, "  set %s: default class %s\n", set.c_str(), p.defaultClass.empty() ? "-" : p.defaultClass.c_str());
        for (const MgmtClassRec& m : p.classes) {
          fprintf(out, "    class %s id %u%s\n", m.name.c_str(), m.id, m.name == p.defaultClass ? " (default)" : "");
          if (m.hasBackup)
            fprintf(out, "      backup %s id %u: verexists %s verdeleted %s retextra %s retonly %s frequency %d "
                         "serialization %d mode %d destination %s\n",
                    m.backup.name.c_str(), m.backup.id, limitText(m.backup.verExists).c_str(),
                    limitText(m.backup.verDeleted).c_str(), limitText(m.backup.retExtra).c_str(),
                    limitText(m.backup.retOnly).c_str(), m.backup.frequency, m.backup.serialization, m.backup.mode,
                    m.backup.destination.c_str());
          if (m.hasArchive)
            fprintf(out, "      archive %s id %u: retver %s frequency %d serialization %d mode %d destination %s\n",
                    m.archive.name.c_str(), m.archive.id, limitText(m.archive.retVer).c_str(), m.archive.frequency,
                    m.archive.serialization, m.archive.mode, m.archive.destination.c_str());
        }
      }
    }
    return 0;
  }
  int rc = ST_OK;
  std::string why;
  if (what == "domain" || what == "set" || what == "class") {
    // The number of names that follow "define". Three words come before them, so "policy set
    // define D S" must have 3 + 2 = 5 words, and the indexes 3 to 5 used below exist whenever
    // their command needs them.
    const size_t n = what == "domain" ? 1 : what == "set" ? 2 : 3;
    if (w.size() != 3 + n || w[2] != "define" || !names(3, n))
      return bad(err, "usage: policy " + what + " define " +
                          (what == "domain" ? "DOMAIN" : what == "set" ? "DOMAIN SET" : "DOMAIN SET CLASS") +
                          " (names of 1 to 30 characters)");
    if (int r = openStore(c, &st, true, err)) return r;
    const std::string desc = c.opts.count("description") ? c.opts.at("description") : "";
    if (what == "domain") rc = st.defineDomain(upper(w[3]), desc);
    else if (what == "set") rc = st.definePolicySet(upper(w[3]), upper(w[4]), desc);
    else rc = st.defineClass(upper(w[3]), upper(w[4]), upper(w[5]), desc, c.opts.count("default") != 0);
    // The last word is the name being defined, so "policy set define d1 s1" reports "set S1 exists
    // already".
    why = what + " " + upper(w.back());
  } else if (what == "copygroup") {
    if (w.size() != 7 || w[2] != "define" || !names(3, 3) || (w[6] != "backup" && w[6] != "archive"))
      return bad(err, "usage: policy copygroup define DOMAIN SET CLASS backup|archive [--verexists N ...]");
    if (int r = openStore(c, &st, true, err)) return r;
    const bool backup = w[6] == "backup";
    CopyGroupRec g;
    g.copyKind = backup ? COPY_BACKUP : COPY_ARCHIVE;
    g.destination = backup ? "BACKUPPOOL" : "ARCHIVEPOOL";
    PolicySetRec cur;
    // A copy group that exists already is the starting point, so options that are not given keep
    // their stored values: with only --verexists 5, the other limits stay as they were. A new
    // group starts from the defaults of CopyGroupRec and the destination chosen above.
    if (st.getPolicySet(upper(w[3]), upper(w[4]), &cur) == ST_OK)
      if (const MgmtClassRec* m = cur.findName(upper(w[5])))
        if (backup ? m->hasBackup : m->hasArchive) g = backup ? m->backup : m->archive;
    long v = 0;
    // Each row ties an option to the field of g it fills, its lowest number and the kind of copy
    // group it applies to. Zero is allowed for all of them but verexists, which starts at 1. A new
    // limit needs only a new row.
    struct {
      const char* opt;
      int* field;
      long lo;
      bool backupOnly, archiveOnly;
    } limits[] = {{"verexists", &g.verExists, 1, true, false},
                  {"verdeleted", &g.verDeleted, 0, true, false},
                  {"retextra", &g.retExtra, 0, true, false},
                  {"retonly", &g.retOnly, 0, true, false},
                  {"retver", &g.retVer, 0, false, true}};
    for (auto& l : limits) {
      if (!c.opts.count(l.opt)) continue;
      // An option of the other kind is an error rather than being ignored, so a --retver given for
      // a backup group does not seem to have taken effect.
      if ((l.backupOnly && !backup) || (l.archiveOnly && backup))
        return bad(err, std::string("--") + l.opt + " belongs to the " + (backup ? "archive" : "backup") +
                            " copy group");
      if (!limitValue(c.opts.at(l.opt), l.lo, &v))
        return bad(err, std::string("bad --") + l.opt + " (a number up to 9999, or nolimit)");
      *l.field = (int)v;
    }
    if (c.opts.count("frequency")) {
      if (!number(c.opts.at("frequency"), 0, 9999, &v)) return bad(err, "bad --frequency (0 to 9999)");
      g.frequency = (int)v;
    }
    // The numbers are accepted beside the names because "policy show" prints the number; what it
    // shows can be typed back in. The same goes for --mode.
    if (c.opts.count("serialization")) {
      const std::string s = upper(c.opts.at("serialization"));
      if (s == "STATIC" || s == "1") g.serialization = 1;
      else if (s == "SHRSTATIC" || s == "2") g.serialization = 2;
      else if (s == "SHRDYNAMIC" || s == "3") g.serialization = 3;
      else if (s == "DYNAMIC" || s == "4") g.serialization = 4;
      else return bad(err, "bad --serialization (static, shrstatic, shrdynamic, dynamic)");
    }
    if (c.opts.count("mode")) {
      const std::string m = upper(c.opts.at("mode"));
      if (m == "MODIFIED" || m == "1") g.mode = 1;
      else if (m == "ABSOLUTE" || m == "2") g.mode = 2;
      else return bad(err, "bad --mode (modified, absolute)");
    }
    if (c.opts.count("destination")) {
      if (!policyName(c.opts.at("destination"))) return bad(err, "bad --destination (1 to 30 characters)");
      g.destination = upper(c.opts.at("destination"));
    }
    // The first write of this command. The options have been checked by now, so a bad one returns
    // with the stored group unchanged.
    rc = st.defineCopyGroup(upper(w[3]), upper(w[4]), upper(w[5]), g);
    why = "class " + upper(w[5]);
  } else if (what == "activate") {
    if (w.size() != 4 || !names(2, 2)) return bad(err, "usage: policy activate DOMAIN SET");
    if (int r = openStore(c, &st, true, err)) return r;
    rc = st.activatePolicySet(upper(w[2]), upper(w[3]), (int64_t)time(nullptr), &why);
    // For these two codes activatePolicySet has supplied the whole message in why. They must be
    // handled here, since the shared ending would wrap that text in a message about a missing
    // domain, set or class.
    if (rc == ST_INVALID || rc == ST_NOT_FOUND) {
      fprintf(err, "bxmserv: %s\n", why.c_str());
      return 1;
    }
  } else {
    return bad(err, "unknown policy command '" + what + "'");
  }
  // Shared by the define commands and by "activate" for its remaining codes. The comma expression
  // prints the message and then yields 1 as the exit code.
  if (rc == ST_EXISTS) return fprintf(err, "bxmserv: %s exists already\n", why.c_str()), 1;
  if (rc == ST_NOT_FOUND) return fprintf(err, "bxmserv: no such domain, set or class for %s\n", why.c_str()), 1;
  if (rc != ST_OK) return storeFailed(err, st);
  return 0;
}

// ---- node domain and options ----

int cmdNodeDomain(const Cmd& c, FILE* err) {
  if (c.words.size() != 4 || !validNodeName(c.words[2]) || !policyName(c.words[3]))
    return bad(err, "usage: node domain NODE DOMAIN");
  Store st;
  if (int rc = openStore(c, &st, false, err)) return rc;
  // The two codes tell which name was wrong: ST_NOT_FOUND stands for the node, ST_INVALID for the
  // domain. associateSchedule divides them the same way between node and schedule.
  int rc = st.setNodeDomain(storeNodeName(c.words[2]), upper(c.words[3]));
  if (rc == ST_NOT_FOUND)
    return fprintf(err, "bxmserv: node '%s' is not registered\n", storeNodeName(c.words[2]).c_str()), 1;
  if (rc == ST_INVALID) return fprintf(err, "bxmserv: no domain %s\n", upper(c.words[3]).c_str()), 1;
  return rc == ST_OK ? 0 : storeFailed(err, st);
}

// The words are "node", "option", the command and then the node, so the node is at index 3 for
// list, set and remove alike and can be checked before they part ways.
int cmdNodeOption(const Cmd& c, FILE* out, FILE* err) {
  const auto& w = c.words;
  if (w.size() < 4 || !validNodeName(w[3]))
    return bad(err, "usage: node option set NODE NAME VALUE [--force] | node option remove NODE NAME | "
                    "node option list NODE");
  const std::string node = storeNodeName(w[3]);
  Store st;
  if (w[2] == "list") {
    if (w.size() != 4) return bad(err, "usage: node option list NODE");
    if (int rc = openStore(c, &st, false, err)) return rc;
    // Passing nullptr asks only whether the node exists. Without the question an unknown node
    // would look like one that has no options.
    if (st.getNode(node, nullptr) != ST_OK) return fprintf(err, "bxmserv: no such node\n"), 1;
    fprintf(out, "%-16s %-4s %-5s %s\n", "OPTION", "ID", "FORCE", "VALUE");
    for (const NodeOptionRec& o : st.listNodeOptions(node))
      fprintf(out, "%-16s %-4u %-5s %s\n", optionName(o.id).c_str(), o.id, o.force ? "yes" : "no", o.value.c_str());
    return 0;
  }
  // The exact counts guarantee that w[4] exists for both commands and w[5] for "set"; the code
  // below uses them without further checks.
  if ((w[2] == "set" && w.size() != 6) || (w[2] == "remove" && w.size() != 5) || (w[2] != "set" && w[2] != "remove"))
    return bad(err, "usage: node option set NODE NAME VALUE [--force] | node option remove NODE NAME");
  // Resolved before the store is opened, so an unknown option name ends the command without
  // touching the store.
  const uint16_t id = optGetOptionId(upper(w[4]).c_str());
  if (id == OPT_ID_NONE) return bad(err, "unknown option '" + w[4] + "' (names of the client's option table)");
  if (int rc = openStore(c, &st, false, err)) return rc;
  int rc;
  if (w[2] == "set") {
    if (w[5].size() > 1000) return bad(err, "an option value has at most 1,000 characters");
    // Only the presence of --force counts, not a value given with it.
    rc = st.setNodeOption(node, id, w[5], c.opts.count("force") != 0, additiveOption(id));
  } else {
    // Asked first so that ST_NOT_FOUND from removeNodeOption can be reported as a missing option.
    // For "set" the same code is reported as a missing node, which is why the message below
    // depends on the command.
    if (st.getNode(node, nullptr) != ST_OK) return fprintf(err, "bxmserv: no such node\n"), 1;
    rc = st.removeNodeOption(node, id);
  }
  if (rc == ST_NOT_FOUND)
    return fprintf(err, "bxmserv: %s\n", w[2] == "set" ? "no such node" : "the node has no such option"), 1;
  return rc == ST_OK ? 0 : storeFailed(err, st);
}

// ---- schedules ----

namespace {
// Sends the prompt verb for the node to a client's listening port and
// closes the connection (the client opens its own session to the server).
int sendPrompt(const std::string& node, const std::string& address, int port, int codePage, FILE* err) {
  // The verb is built in this fixed buffer, whose size the builder is told, and len receives the
  // number of bytes to send. A verb that cannot be built gives exit code 2, a failed transmission
  // 1.
  unsigned char buf[128];
  uint32_t len = 0;
  if (vbBuildServerPrompt(buf, sizeof buf, codePage, vbText{node.data(), (uint32_t)node.size()}, &len) != 0)
    return bad(err, "cannot build the prompt verb");
  std::string why;
  if (netSendOnce(address, port, buf, len, &why) != 0) return fprintf(err, "bxmserv: %s\n", why.c_str()), 1;
  return 0;
}
}  // namespace

// The store is declared once but opened by each branch for itself, after the branch has checked
// its words. "define" also checks its options first, and "prompt" can do without a store
// altogether.
int cmdSchedule(const Cmd& c, FILE* out, FILE* err) {
  const auto& w = c.words;
  if (w.size() < 2) return bad(err, "schedule needs a command (define, associate, list, events, prompt)");
  Store st;
  const std::string what = w[1];
  if (what == "define") {
    if (w.size() != 4 || !policyName(w[2]) || !policyName(w[3]))
      return bad(err, "usage: schedule define DOMAIN NAME --action A [--objects T --options T --start T "
                      "--duration M --period M]");
    ScheduleRec s;
    s.domain = upper(w[2]);
    s.name = upper(w[3]);
    if (!c.opts.count("action")) return bad(err, "schedule define needs --action");
    long v = 0;
    // -1 marks "no match", as 0 is a real action. Names must be typed in lower case as in
    // kActions; "command" and "6" both give 6. The loop bound has to follow the length of that
    // table.
    s.action = -1;
    for (int i = 0; i < 10; ++i)
      if (c.opts.at("action") == kActions[i] || (number(c.opts.at("action"), 0, 9, &v) && v == i)) s.action = i;
    if (s.action < 0)
      return bad(err, "bad --action (incremental, selective, archive, restore, retrieve, macro, command, oscommand, "
                      "backupimage, restoreimage or 0 to 9)");
    // The texts are kept as given and handed to the client; the server runs nothing.
    s.objects = c.opts.count("objects") ? c.opts.at("objects") : "";
    s.options = c.opts.count("options") ? c.opts.at("options") : "";
    s.description = c.opts.count("description") ? c.opts.at("description") : "";
    if (s.objects.size() > 511 || s.options.size() > 511 || s.description.size() > 255)
      return bad(err, "objects and options have at most 511 characters, a description 255");
    // The clock is read once, so relative times share one base: --start +1h with --expiration +2h
    // lie exactly 3600 seconds apart. The expiration is counted from now, not from the start.
    const int64_t now = (int64_t)time(nullptr);
    s.start = now;
    if (c.opts.count("start") && !parseTime(c.opts.at("start"), now, &s.start))
      return bad(err, "bad --start (unix seconds, YYYY-MM-DDTHH:MM[:SS], now, +Nm, +Nh, +Nd)");
    if (c.opts.count("expiration") && !parseTime(c.opts.at("expiration"), now, &s.expiration))
      return bad(err, "bad --expiration");
    if (c.opts.count("duration")) {
      // The upper limit is 7 days of 1440 minutes; the one for the period below is 365 such days.
      if (!number(c.opts.at("duration"), 1, 10080, &v)) return bad(err, "bad --duration (1 to 10080 minutes)");
      s.durationMin = (int)v;
    }
    if (c.opts.count("period")) {
      if (!number(c.opts.at("period"), 0, 525600, &v)) return bad(err, "bad --period (0 to 525600 minutes; 0 once)");
      s.periodMin = (int)v;
    }
    if (c.opts.count("priority")) {
      if (!number(c.opts.at("priority"), 1, 10, &v)) return bad(err, "bad --priority (1 to 10)");
      s.priority = (int)v;
    }
    if (c.opts.count("dayofweek")) {
      // The position is the stored number: any is 0, sunday 1, saturday 7. "weekday" and "weekend"
      // are kept as 99 and 100, outside the table, and are therefore matched separately after the
      // loop.
      static const char* const kDays[] = {"any", "sunday", "monday", "tuesday", "wednesday", "thursday", "friday",
                                          "saturday"};
      std::string d = c.opts.at("dayofweek");
      for (char& ch : d) ch = (char)std::tolower((unsigned char)ch);
      // Replaces the record's default by "no match", so that an unknown word can be told from
      // "any". The loop takes the full name or its first three letters: "thu" and "thursday" both
      // give 5.
      s.dayOfWeek = -1;
      for (int i = 0; i < 8; ++i)
        if (d == kDays[i] || d == std::string(kDays[i]).substr(0, 3)) s.dayOfWeek = i;
      if (d == "weekday") s.dayOfWeek = 99;
      if (d == "weekend") s.dayOfWeek = 100;
      if (s.dayOfWeek < 0)
        return bad(err, "bad --dayofweek (any, weekday, weekend, sunday to saturday or their first three letters)");
    }
    if (int rc = openStore(c, &st, true, err)) return rc;
    int rc = st.defineSchedule(s);
    if (rc == ST_EXISTS) return fprintf(err, "bxmserv: schedule %s exists already\n", s.name.c_str()), 1;
    if (rc == ST_NOT_FOUND) return fprintf(err, "bxmserv: no domain %s\n", s.domain.c_str()), 1;
    return rc == ST_OK ? 0 : storeFailed(err, st);
  }
  if (what == "associate") {
    if (w.size() != 5 || !policyName(w[2]) || !policyName(w[3]) || !validNodeName(w[4]))
      return bad(err, "usage: schedule associate DOMAIN NAME NODE");
    if (int rc = openStore(c, &st, false, err)) return rc;
    int rc = st.associateSchedule(upper(w[2]), upper(w[3]), storeNodeName(w[4]));
    if (rc == ST_NOT_FOUND) return fprintf(err, "bxmserv: node '%s' is not registered\n", storeNodeName(w[4]).c_str()), 1;
    if (rc == ST_INVALID) return fprintf(err, "bxmserv: no schedule %s %s\n", upper(w[2]).c_str(), upper(w[3]).c_str()), 1;
    return rc == ST_OK ? 0 : storeFailed(err, st);
  }
  if (what == "list") {
    if (int rc = openStore(c, &st, false, err)) return rc;
    fprintf(out, "%-12s %-16s %-12s %-19s %-8s %-8s %-4s %s\n", "DOMAIN", "NAME", "ACTION", "START", "DURATION",
            "PERIOD", "DAY", "OBJECTS");
    // The action is used as an index into kActions without a check, so stored actions must stay
    // within 0 to 9, as "define" makes sure. The day is printed as its number, 99 and 100
    // included.
    for (const ScheduleRec& s : st.listSchedules(c.opts.count("domain") ? upper(c.opts.at("domain")) : ""))
      fprintf(out, "%-12s %-16s %-12s %-19s %-8d %-8d %-4d %s\n", s.domain.c_str(), s.name.c_str(), kActions[s.action],
              timeText(s.start).c_str(), s.durationMin, s.periodMin, s.dayOfWeek, s.objects.c_str());
    return 0;
  }
  if (what == "events") {
    if (int rc = openStore(c, &st, false, err)) return rc;
    fprintf(out, "%-16s %-16s %-19s %-19s %-19s %s\n", "NODE", "SCHEDULE", "WINDOW", "STARTED", "COMPLETED", "RESULT");
    // A completion time of zero means the run has not reported its end, and the result column then
    // shows "-" instead of a number that could be taken for an outcome.
    for (const ScheduleEventRec& e : st.listScheduleEvents(c.opts.count("node") ? storeNodeName(c.opts.at("node")) : ""))
      fprintf(out, "%-16s %-16s %-19s %-19s %-19s %s\n", e.node.c_str(), e.schedule.c_str(),
              timeText(e.windowStart).c_str(), timeText(e.started).c_str(), timeText(e.completed).c_str(),
              e.completed ? std::to_string(e.result).c_str() : "-");
    return 0;
  }
  if (what == "contacts") {
    if (int rc = openStore(c, &st, false, err)) return rc;
    fprintf(out, "%-20s %-40s %-6s %s\n", "NODE", "ADDRESS", "PORT", "UPDATED");
    for (const SchedContactRec& k : st.listSchedContacts())
      fprintf(out, "%-20s %-40s %-6d %s\n", k.node.c_str(), k.address.c_str(), k.port, timeText(k.updated).c_str());
    return 0;
  }
  if (what == "contact") {
    if (w.size() != 3 || !validNodeName(w[2])) return bad(err, "usage: schedule contact NODE");
    if (int rc = openStore(c, &st, false, err)) return rc;
    SchedContactRec k;
    const std::string node = storeNodeName(w[2]);
    // "contact" takes the address and port from the store, where "prompt" below takes them from
    // the command line. A node without a stored contact cannot be reached this way.
    if (st.getSchedContact(node, &k) != ST_OK)
      return fprintf(err, "bxmserv: node '%s' has not told where it listens (no prompted CSQryPending)\n",
                     node.c_str()),
             1;
    return sendPrompt(node, k.address, k.port, configLoad(st).codePage, err);
  }
  if (what == "prompt") {
    long port = 0;
    // The order of the tests matters: opts.at() throws for a missing key, so the presence of
    // --port must be tested before its value is read. number() then fills port as part of the
    // condition.
    if (w.size() != 3 || !validNodeName(w[2]) || !c.opts.count("address") || !c.opts.count("port") ||
        !number(c.opts.at("port"), 1, 65535, &port))
      return bad(err, "usage: schedule prompt NODE --address A --port P");
    // A prompt needs no store, and the node is then not looked up. --store serves only to take the
    // configured code page in place of CP_ASCII.
    int codePage = CP_ASCII;
    if (c.opts.count("store")) {
      if (int rc = openStore(c, &st, false, err)) return rc;
      codePage = configLoad(st).codePage;
    }
    return sendPrompt(storeNodeName(w[2]), c.opts.at("address"), (int)port, codePage, err);
  }
  return bad(err, "unknown schedule command '" + what + "'");
}

// ---- file spaces, objects, events, expiry ----

namespace {
// A listing of one node's file spaces or objects names a registered node:
// an unknown name is an error, not an empty list.  (Events and session
// logs outlive their node, so their listings take any name.)
int knownNode(const Cmd& c, Store& st, FILE* err) {
  // Without --node there is nothing to check. The store must be open when this is called; the
  // result is used like that of openStore, with anything but 0 returned as the exit code.
  if (!c.opts.count("node")) return 0;
  const std::string node = storeNodeName(c.opts.at("node"));
  if (st.getNode(node, nullptr) == ST_OK) return 0;
  fprintf(err, "bxmserv: node '%s' is not registered\n", node.c_str());
  return 1;
}
}  // namespace

int cmdBackupSet(const Cmd& c, FILE* out, FILE* err) {
  const auto& w = c.words;
  Store st;
  if (w.size() == 2 && w[1] == "list") {
    if (int rc = openStore(c, &st, false, err)) return rc;
    if (int rc = knownNode(c, st, err)) return rc;
    fprintf(out, "%-16s %-30s %-9s %-19s %s\n", "NODE", "NAME", "RETENTION", "CREATED", "DESCRIPTION");
    for (const ObjectSetRec& r : st.listObjectSets(c.opts.count("node") ? storeNodeName(c.opts.at("node")) : ""))
      fprintf(out, "%-16s %-30s %-9s %-19s %s\n", r.node.c_str(), r.name.c_str(),
              r.retention == 10000 ? "nolimit" : std::to_string(r.retention).c_str(), timeText(r.created).c_str(),
              r.description.c_str());
    return 0;
  }
  if (w.size() == 4 && w[1] == "define" && validNodeName(w[2])) {
    ObjectSetRec r;
    r.node = storeNodeName(w[2]);
    // The tests below run on the result of nameKey, not on the typed word, because that result is
    // what is stored.
    r.name = nameKey(w[3]);
    // The client's query holds at most 55 characters and no wildcard.
    if (r.name.empty() || r.name.size() > 55 || r.name.find_first_of("*?") != std::string::npos)
      return bad(err, "a backup-set name is 1 to 55 characters without * or ?");
    if (c.opts.count("description")) r.description = c.opts.at("description");
    if (c.opts.count("filespaces")) r.fsList = c.opts.at("filespaces");
    if (c.opts.count("retention")) {
      long days = 0;
      // "nolimit" is stored as 10000, one above the highest number accepted, so it cannot be
      // confused with a real count of days. "backupset list" turns the same value back into the
      // word; the two must change together.
      if (c.opts.at("retention") == "nolimit")
        days = 10000;
      else if (!number(c.opts.at("retention"), 0, 9999, &days))
        return bad(err, "bad --retention: 0-9999 or nolimit");
      r.retention = days;
    }
    r.created = (int64_t)time(nullptr);
    if (int rc = openStore(c, &st, false, err)) return rc;
    const int rc = st.defineObjectSet(r);
    if (rc == ST_NOT_FOUND) return fprintf(err, "bxmserv: node '%s' is not registered\n", r.node.c_str()), 1;
    if (rc == ST_EXISTS) return fprintf(err, "bxmserv: node %s has a backup set %s already\n", r.node.c_str(), r.name.c_str()), 1;
    return rc == ST_OK ? 0 : storeFailed(err, st);
  }
  return bad(err, "usage: backupset define NODE NAME [--description T] [--retention DAYS|nolimit] [--filespaces T] | "
                  "backupset list [--node N]");
}

int cmdFilespace(const Cmd& c, FILE* out, FILE* err) {
  const auto& w = c.words;
  Store st;
  if (w.size() == 2 && w[1] == "list") {
    if (int rc = openStore(c, &st, false, err)) return rc;
    if (int rc = knownNode(c, st, err)) return rc;
    fprintf(out, "%-16s %-6s %-24s %-8s %-5s %-12s %-12s %-19s %-19s %s\n", "NODE", "FSID", "NAME", "TYPE", "DELIM",
            "CAPACITY", "OCCUPANCY", "BACKUP START", "BACKUP END", "IMAGE");
    // Names and types are kept as the client sent them, in the server's
    // code page: shown in ours.
    const int cp = configLoad(st).codePage;
    // The parameter is a copy, so the conversion in place leaves the record itself alone. The code
    // page is read once and captured, which saves loading the configuration again for every row.
    auto shown = [cp](std::string t) {
      cuConvertFromServerCP(cp, t.data(), t.size());
      return t;
    };
    // The strings made by shown() and timeText() are temporaries that live until fprintf returns,
    // so their c_str() pointers are valid for the call. A delimiter below the blank is shown as
    // '?' to keep control characters out of the table.
    for (const FileSpaceRec& f : st.listFileSpaces(c.opts.count("node") ? storeNodeName(c.opts.at("node")) : ""))
      fprintf(out, "%-16s %-6lld %-24s %-8s %-5c %-12llu %-12llu %-19s %-19s %s\n", f.node.c_str(), (long long)f.fsid,
              shown(f.name).c_str(), shown(f.type).c_str(), f.delimiter >= ' ' ? f.delimiter : '?',
              (unsigned long long)f.capacity, (unsigned long long)f.occupancy, timeText(f.backupStart).c_str(),
              timeText(f.backupEnd).c_str(), timeText(f.imageDate).c_str());
    return 0;
  }
  // Either a name as fourth word or --fsid must be present. When both are given the number decides
  // and the name is not looked at.
  if (w.size() >= 3 && w[1] == "delete" && validNodeName(w[2]) && (w.size() == 4 || c.opts.count("fsid"))) {
    if (int rc = openStore(c, &st, false, err)) return rc;
    const std::string node = storeNodeName(w[2]);
    FileSpaceRec f;
    long id = 0;
    // Finds the record first, by number or by name. A malformed number is turned into ST_INVALID,
    // which is reported below as a bad --fsid. The lambda runs only without --fsid, and the
    // condition above then guarantees that w[3] exists.
    int rc = c.opts.count("fsid") ? (number(c.opts.at("fsid"), 1, 4294967295L, &id)
                                         ? st.getFileSpace(node, id, &f)
                                         : (int)ST_INVALID)
                                  : [&] {
                                      std::string name = w[3];  // as the client sent it, in the server's code page
                                      cuConvertToServerCP(configLoad(st).codePage, name.data(), name.size());
                                      return st.findFileSpace(node, name, &f);
                                    }();
    if (rc == ST_INVALID) return bad(err, "bad --fsid");
    if (rc != ST_OK) return fprintf(err, "bxmserv: node %s has no such file space\n", node.c_str()), 1;
    // Deletes by the number from the record just found, so both ways of naming the file space end
    // in the same call.
    rc = st.deleteFileSpace(node, f.fsid);
    return rc == ST_OK ? 0 : storeFailed(err, st);
  }
  return bad(err, "usage: filespace list [--node N] | filespace delete NODE NAME | filespace delete NODE --fsid N");
}

namespace {

// The platform-dependent part of a planted object: every field of the
// current version set through the client's attribute codec, then laid out
// as the older versions stored it.  The part is always 195 bytes: what lies
// after an old version's last field keeps the current record's bytes, so a
// translation that takes too much shows.
void plantedDep(int version, uint8_t out[FIO_ATTRIB_DEP_SIZE]) {
  // Starts from zeros, so bytes that none of the calls below set are the same in every planted
  // object.
  fioAttrib a = {};
  depSet8(&a, DEP_VERSION, FIO_ATTRIB_DEP_VERSION);
  depSet32(&a, DEP_SEC_CRC, 0xC0FFEE01u);
  depSet32(&a, DEP_OWNER_SIZE, 28);
  depSet32(&a, DEP_GROUP_SIZE, 16);
  depSet32(&a, DEP_DACL_SIZE, 44);
  depSet32(&a, DEP_SACL_SIZE, 20);
  depSet32(&a, DEP_ATTRIBUTES, 0x21);
  // The three times differ by one, so fields that are swapped or read from the wrong place can be
  // told apart. The sizes further down follow the same idea, with 1 to 5 in the loop and then 6
  // and 7.
  depSet64(&a, DEP_CREATE_TIME, 130000000000000000ull);
  depSet64(&a, DEP_ACCESS_TIME, 130000000000000001ull);
  depSet64(&a, DEP_WRITE_TIME, 130000000000000002ull);
  depSet16(&a, DEP_DOS_TIME, 0x6000);
  depSet16(&a, DEP_DOS_DATE, 0x4A21);
  // The same 1000 that cmdObjectPlant gives as the size of a planted file.
  depSet32(&a, DEP_SIZE_COPY, 1000);
  depSet32(&a, DEP_SIZE_COPY + 4, 0);
  for (int i = 0; i < 5; ++i) depSet32(&a, DEP_MAC_SIZES + 4 * i, (uint32_t)(i + 1));
  depSet32(&a, DEP_RESERVED_81, 6);
  depSet32(&a, DEP_RESERVED_81 + 4, 7);
  depSet32(&a, DEP_SHARE_CRC, 0x5EA5Eu);
  depSet32(&a, DEP_SHARE_SERVER_LEN, 3);
  depSet32(&a, DEP_SHARE_NAME_LEN, 5);
  depSet32(&a, DEP_SHARE_DATA_LEN, 40);
  depSet32(&a, DEP_SPARSE_SIZE, 22);
  depSet32(&a, DEP_MOUNT_POINT, 1);
  depSet16(&a, DEP_REPARSE_SIZE, 28);
  depSet16(&a, DEP_DFS_SIZE, 52);
  depSet32(&a, DEP_DFS_FLAG, 1);
  depSet32(&a, DEP_NTBACKUP, 1);
  depSet32(&a, DEP_NTSECURITY, 1);
  depSet64(&a, DEP_BACKUP_SIZE, 4096);
  depSet16(&a, DEP_STREAM_COUNT, 2);
  depSet64(&a, DEP_STREAM_SIZE, 300);
  depSet8(&a, DEP_SYSOBJ_MARK, '!');
  depSet8(&a, DEP_DRIVE, 'C');
  depSet16(&a, DEP_ENGINE_WORD, 0x1234);
  depSet8(&a, DEP_ENGINE_BYTE, 0x56);
  // Must come before the moves below, which rewrite parts of this copy. They read from a.dep,
  // which stays whole, so source and target do not overlap.
  copySrvAttribDep(out, a.dep);
  // Only versions 4 and 5 get a different layout; any other number changes nothing but the version
  // byte. The move for version 4 stops short of DEP_SYSOBJ_MARK, so the fields from there on stay
  // where the current version has them.
  if (version == 4) {
    // No DFS fields: what follows the reparse size moves down by 6.
    std::memmove(out + DEP_DFS_SIZE, a.dep + DEP_NTBACKUP, DEP_SYSOBJ_MARK - DEP_NTBACKUP);
  } else if (version == 5) {
    // Everything from byte 163 on moves down by 2. With 195 bytes in all, 32 are copied to 161
    // through 192, and the last two, 193 and 194, keep the current record's values.
    std::memmove(out + 161, a.dep + 163, FIO_ATTRIB_DEP_SIZE - 163);
  }
  // Set last because the copy above brought the current version's number with it.
  out[DEP_VERSION] = (uint8_t)version;
}

}  // namespace

// An object stored as an older client (or another version number) would
// have left it: the attribute block's fixed part and a dependent part of the
// given version, no data.
int cmdObjectPlant(const Cmd& c, FILE* out, FILE* err) {
  const auto& w = c.words;
  // The -1 is always replaced before use, as --depversion is required. The type stays kTypeFile
  // unless --type is given.
  long version = -1, type = kTypeFile;
  if (w.size() != 6 || !validNodeName(w[2]) || w[3].empty() || w[4].empty() || w[5].empty() ||
      !c.opts.count("depversion") || !number(c.opts.at("depversion"), 0, 255, &version) ||
      (c.opts.count("type") && !number(c.opts.at("type"), 1, 2, &type)))
    return bad(err, "usage: object plant NODE FSNAME HL LL --depversion V [--type 1|2] --store DIR");
  // number() has already limited the value to 0 to 255; this narrows it to the versions that can
  // be planted.
  if (version > 7 && version != 100) return bad(err, "--depversion is 0 to 7 or 100");
  Store st;
  if (int rc = openStore(c, &st, false, err)) return rc;
  const std::string node = storeNodeName(w[2]);
  PolicySetRec pol;
  if (st.nodePolicy(node, &pol) != ST_OK)
    return fprintf(err, "bxmserv: node '%s' is not registered or its domain has no active set\n", node.c_str()), 1;
  // Points into pol, which must therefore live as long as cls is used. The class must have a
  // backup copy group because the object is stored as a backup and carries the ids of both.
  const MgmtClassRec* cls = pol.findName(pol.defaultClass);
  if (!cls || !cls->hasBackup) return fprintf(err, "bxmserv: the default class has no backup copy group\n"), 1;
  const int64_t now = (int64_t)time(nullptr);
  uint8_t reason = 0;
  std::string why;
  FileSpaceRec fs;
  // A missing file space is added in a transaction of its own and then looked up again, since its
  // fsid is needed for the object. If planting fails later, the new file space remains.
  if (st.findFileSpace(node, w[3], &fs) != ST_OK) {
    std::vector<TxnOp> ops(1);
    ops[0].kind = OP_FSADD;
    ops[0].fs.name = w[3];
    ops[0].fs.type = "NTFS";
    if (st.applyTxn(node, ops, now, &reason, &why) != ST_OK || st.findFileSpace(node, w[3], &fs) != ST_OK)
      return fprintf(err, "bxmserv: cannot add file space %s: %s\n", w[3].c_str(), why.c_str()), 1;
  }
  const bool dir = type == 2;
  fioAttrib a = {};
  a.attribType = FIO_ATTRIB_TYPE_LOCAL;
  a.fsType = FIO_FS_NTFS;
  a.version = 1;
  a.size = dir ? 0 : 1000;
  a.objType = dir ? FIO_OBJTYPE_DIR : FIO_OBJTYPE_FILE;
  // The fixed part as the client's sender lays it out, then the stored part.
  uint8_t rec[20 + FIO_ATTRIB_DEP_SIZE] = {};
  // The fixed part takes 20 bytes and the dependent part follows at rec + 20, with its length in
  // bytes 3 and 4. Bytes 18 and 19 are not set below and stay zero from the initialiser.
  rec[0] = 6;
  rec[1] = 6;
  rec[2] = 20;
  SetTwo(rec + 3, FIO_ATTRIB_DEP_SIZE);
  rec[5] = a.attribType;
  rec[6] = a.fsType;
  rec[7] = a.version;
  // The 64-bit size is stored as two 32-bit halves, the high one first: 1000 gives 0 and then
  // 1000.
  SetFour(rec + 8, (uint32_t)(a.size >> 32));
  SetFour(rec + 12, (uint32_t)a.size);
  SetTwo(rec + 16, a.objType);
  plantedDep((int)version, rec + 20);
  std::vector<TxnOp> ops(1);
  ops[0].kind = OP_INSERT;
  // A reference into the vector, so ops must not grow while o is in use.
  ObjectRec& o = ops[0].obj;
  o.fsid = fs.fsid;
  o.copyKind = COPY_BACKUP;
  o.objType = (uint8_t)type;
  o.hl = w[4];
  o.ll = w[5];
  // The length is given explicitly because the record contains zero bytes, at which a plain C
  // string would end.
  o.attrs.assign(reinterpret_cast<const char*>(rec), sizeof rec);
  o.mgmtClass = cls->id;
  o.copyGroup = cls->backup.id;
  // The transaction's own reason is preferred; the store's last error is used when why was left
  // empty.
  if (st.applyTxn(node, ops, now, &reason, &why) != ST_OK)
    return fprintf(err, "bxmserv: cannot plant the object: %s\n", why.empty() ? st.lastError().c_str() : why.c_str()),
           1;
  fprintf(out, "planted %s%s%s (fsid %lld) with dependent attributes of version %ld\n", w[3].c_str(), w[4].c_str(),
          w[5].c_str(), (long long)fs.fsid, version);
  return 0;
}

int cmdObject(const Cmd& c, FILE* out, FILE* err) {
  const auto& w = c.words;
  Store st;
  // Handled before anything else because cmdObjectPlant opens a store of its own; the one declared
  // here stays unopened in that case.
  if (w.size() >= 2 && w[1] == "plant") return cmdObjectPlant(c, out, err);
  if (w.size() == 2 && w[1] == "list") {
    if (int rc = openStore(c, &st, false, err)) return rc;
    if (int rc = knownNode(c, st, err)) return rc;
    long fsid = 0;
    // 0 means that no file space was asked for. The lower limit of 1 keeps a typed 0 from being
    // taken for that.
    if (c.opts.count("fsid") && !number(c.opts.at("fsid"), 1, 4294967295L, &fsid)) return bad(err, "bad --fsid");
    const int64_t now = (int64_t)time(nullptr);
    fprintf(out, "%-12s %-14s %-5s %-4s %-8s %-10s %-19s %-19s %-64s %s\n", "NODE", "ID", "FSID", "TYPE", "KIND",
            "SIZE", "INSERTED", "EXPIRES", "HASH", "NAME");
    // An archive copy is shown as "archive" whatever its active flag says; the flag only divides
    // backup versions into active and inactive. The name column is hl directly followed by ll,
    // with no separator added.
    for (const ObjectRec& o : st.listObjects(c.opts.count("node") ? storeNodeName(c.opts.at("node")) : "", fsid, now))
      fprintf(out, "%-12s %-14lld %-5lld %-4u %-8s %-10llu %-19s %-19s %-64s %s%s\n", o.node.c_str(),
              (long long)o.objid, (long long)o.fsid, o.objType,
              o.copyKind == COPY_ARCHIVE ? "archive" : o.active ? "active" : "inactive",
              (unsigned long long)o.dataSize, timeText(o.inserted).c_str(), timeText(o.expires).c_str(),
              o.dataHash.empty() ? "-" : o.dataHash.c_str(), o.hl.c_str(), o.ll.c_str());
    return 0;
  }
  if (w.size() == 2 && w[1] == "verify") {
    if (int rc = openStore(c, &st, false, err)) return rc;
    std::vector<std::string> problems;
    int files = 0, inRows = 0;
    // Exit code 1 covers two cases: the check itself could not be carried out, or it ran and found
    // problems. In the second case the problems go to out and their number to err, and the closing
    // summary is not printed.
    if (st.verifyData(&problems, &files, &inRows) != ST_OK) return storeFailed(err, st);
    for (const std::string& p : problems) fprintf(out, "%s\n", p.c_str());
    if (!problems.empty()) {
      fprintf(err, "bxmserv: %zu problem%s in the data\n", problems.size(), problems.size() == 1 ? "" : "s");
      return 1;
    }
    fprintf(out, "data verified: %d data file%s, %d kept in the database\n", files, files == 1 ? "" : "s", inRows);
    return 0;
  }
  return bad(err, "usage: object list [--node N] [--fsid N] | object verify | object plant NODE FSNAME HL LL "
                  "--depversion V [--type 1|2]");
}

int cmdEvent(const Cmd& c, FILE* out, FILE* err) {
  if (c.words.size() != 2 || c.words[1] != "list") return bad(err, "usage: event list [--node N]");
  Store st;
  if (int rc = openStore(c, &st, false, err)) return rc;
  fprintf(out, "%-19s %-16s %-7s %-6s %-3s %s\n", "TIME", "NODE", "SESSION", "MSG", "SEV", "TEXT");
  for (const EventRec& e : st.listEvents(c.opts.count("node") ? storeNodeName(c.opts.at("node")) : "")) {
    // Works on a copy in which control characters such as line breaks and tabs become blanks, so
    // that each event stays on one line of the table. The cast keeps bytes above 0x7F from
    // comparing as negative and being blanked as well.
    std::string text = e.text;
    for (char& ch : text)
      if ((unsigned char)ch < ' ') ch = ' ';
    fprintf(out, "%-19s %-16s %-7lld %-6d %-3d %s\n", timeText(e.at).c_str(), e.node.c_str(), (long long)e.session,
            e.msgNo, e.severity, text.c_str());
  }
  // The scheduler's reports (CSStartOp and CSResults) as the server kept them.
  fprintf(out, "\n%-16s %-16s %-19s %-19s %-19s %s\n", "NODE", "SCHEDULE", "WINDOW", "STARTED", "COMPLETED", "RESULT");
  // The same --node filter applies to this second table. As in the first, a run without a
  // completion time shows "-" as its result.
  for (const ScheduleEventRec& e : st.listScheduleEvents(c.opts.count("node") ? storeNodeName(c.opts.at("node")) : ""))
    fprintf(out, "%-16s %-16s %-19s %-19s %-19s %s\n", e.node.c_str(), e.schedule.c_str(),
            timeText(e.windowStart).c_str(), timeText(e.started).c_str(), timeText(e.completed).c_str(),
            e.completed ? std::to_string(e.result).c_str() : "-");
  return 0;
}

int cmdExpire(const Cmd& c, FILE* out, FILE* err) {
  if (c.words.size() != 1) return bad(err, "usage: expire [--now TIME]");
  // The real time remains the base for a relative --now: "+1d" runs the expiry as of real + 86400.
  // Without the option both values are equal.
  const int64_t real = (int64_t)time(nullptr);
  int64_t now = real;
  if (c.opts.count("now") && !parseTime(c.opts.at("now"), real, &now))
    return bad(err, "bad --now (unix seconds, YYYY-MM-DDTHH:MM[:SS], now, +Nm, +Nh, +Nd)");
  Store st;
  if (int rc = openStore(c, &st, false, err)) return rc;
  int versions = 0, files = 0;
  // Fills both counts for the message below. On failure they are not reported and the store's
  // error is printed instead.
  if (st.expire(now, &versions, &files) != ST_OK) return storeFailed(err, st);
  fprintf(out, "expired %d version%s, removed %d data file%s\n", versions, versions == 1 ? "" : "s", files,
          files == 1 ? "" : "s");
  return 0;
}

}  // namespace adm
}  // namespace bxms
