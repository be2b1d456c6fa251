// The server's settings.
#include "config.h"
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "store.h"

namespace bxms {
namespace adm {
// Declared here by hand, so the signature has to stay identical to the definition; a mismatch
// shows up only at link time. configCheck relies on it for the fixed-time form of the setting
// "now".
bool parseTime(const std::string& text, int64_t now, int64_t* out);  // admin_impl.h
}

// Bit numbers, counted from the high bit of byte 0. configApply turns this list into D7 69 in the
// first two capability bytes: 0,1,3,5,6,7 give 0xD7 and 9,10,12,15 give 0x69. Both the table row
// and the ServerConfig constructor use this one text, so they cannot drift apart.
const char* const kDefaultCaps = "0,1,3,5,6,7,9,10,12,15";

namespace {

// The kind picks the syntax of a value. A new kind needs a case in configUsage, which otherwise
// prints an unset buffer, and one in configCheck, which otherwise refuses every value.
enum Kind { K_ONOFF, K_OPENCLOSED, K_CODEPAGE, K_CAPS, K_TEXT, K_VERSION, K_NUM, K_COMPRESSION, K_EVENTS, K_ANSWERS,
            K_RESTOREEND, K_NOW, K_SCHEDMODE, K_NUMORNONE, K_SUBFILEORDER,
            K_INSERTS };

// One row per setting. The name must be lower case, because lookups lower the caller's spelling
// before comparing. The default text serves the usage text and configList only: configLoad never
// applies it, so it has to agree with what a fresh ServerConfig holds.
struct Desc {
  const char* name;
  Kind kind;
  const char* def;
  // Both ends are inclusive. Kinds whose syntax carries its own limits, such as the lists with
  // 0-127 or 14000-14999, leave these at 0 and ignore them.
  long lo, hi;  // numbers: range; texts: length range
};

// The row order is the order of the usage text, configNames and configList. A new row also needs a
// branch in configApply; without one its values pass the check and then change nothing.
const Desc kDescs[] = {
    {"authentication", K_ONOFF, "on", 0, 0},
    {"registration", K_OPENCLOSED, "closed", 0, 0},
    {"codepage", K_CODEPAGE, "ascii", 0, 0},
    {"capabilities", K_CAPS, kDefaultCaps, 0, 0},
    {"servername", K_TEXT, "BXMSERV", 1, 64},
    {"servertype", K_TEXT, "Linux", 1, 32},
    {"signontext", K_TEXT, "BXMSERV", 0, 16},
    {"version", K_VERSION, "5.1.0.0", 0, 0},
    {"identifybyte", K_NUM, "102", 0, 255},
    {"lockafter", K_NUM, "5", 0, 1000},
    {"passexp", K_NUM, "0", 0, 9999},
    {"commtimeout", K_NUM, "60", 0, 4294967295L},
    {"deltamode", K_NUM, "1", 0, 255},
    {"compression", K_COMPRESSION, "client", 0, 0},
    {"objspertxn", K_NUM, "256", 1, 65535},
    {"bandvalue", K_NUM, "0", 0, 65535},
    {"signonword", K_NUM, "0", 0, 65535},
    {"eventvector", K_EVENTS, "none", 0, 0},
    {"getclientinfo", K_ONOFF, "off", 0, 0},
    {"updatewithoutold", K_ONOFF, "off", 0, 0},
    {"idletimeout", K_NUM, "900", 1, 86400},
    {"maxsessions", K_NUM, "256", 1, 10000},
    {"maxperaddress", K_NUM, "128", 1, 10000},
    {"verbtimeout", K_NUM, "60", 1, 3600},
    {"sendtimeout", K_NUM, "60", 1, 3600},
    {"maxverb", K_NUM, "1048584", 1024, 1048584},
    {"answers", K_ANSWERS, "enhanced", 0, 0},
    {"confirmevery", K_NUM, "0", 0, 65535},
    {"restoregroup", K_NUM, "64", 1, 65535},
    {"restoreend", K_RESTOREEND, "short", 0, 0},
    {"now", K_NOW, "clock", 0, 0},
    {"schedmode", K_SCHEDMODE, "any", 0, 0},
    {"maxcmdretries", K_NUMORNONE, "none", 0, 9999},
    {"retryperiod", K_NUMORNONE, "none", 0, 9999},
    {"queryschedperiod", K_NUMORNONE, "none", 0, 9999},
    {"subfileorder", K_SUBFILEORDER, "base", 0, 0},
    {"inserts", K_INSERTS, "backins", 0, 0},
    {"datarows", K_ONOFF, "on", 0, 0},
};

// What each setting does, for the usage text.  A setting without a line
// here is still listed, with its values and default.
const struct {
  // Must match a name in kDescs exactly; text under any other name is never printed.
  const char* name;
  const char* what;
} kHelp[] = {
    {"authentication", "SignOnResp byte 15; off accepts a registered node without a handshake"},
    {"registration", "SignOnResp byte 9; open lets an unknown node register (client type 2, OpenReg)"},
    {"codepage", "IdentifyResp byte 5; every text and password key uses it"},
    {"capabilities", "the server capability vector of IdentifyResp"},
    {"servername", "IdentifyResp server name"},
    {"servertype", "IdentifyResp server type"},
    {"signontext", "SignOnResp text"},
    {"version", "IdentifyResp version numbers"},
    {"identifybyte", "IdentifyResp byte 4"},
    {"lockafter", "failed authentications in a row that lock the node; 0 never"},
    {"passexp", "password lifetime in days, set at registration and update; 0 never expires"},
    {"commtimeout", "SignOnEResp time-out in seconds"},
    {"deltamode", "SignOnEResp byte 17 (1 no subfile backup, 2 subfile backup)"},
    {"compression", "SignOnResp byte 10 (yes 1, no 2, client 3)"},
    {"objspertxn", "SignOnResp objects per transaction"},
    {"bandvalue", "SignOnEResp word"},
    {"signonword", "SignOnEResp word"},
    {"eventvector", "SignOnEResp event vector (125 bytes when any)"},
    {"getclientinfo", "ask a two-identity client for GetClientInfo before answering its SignOnAuthEx"},
    {"updatewithoutold", "with authentication off, accept a VerUpd that carries no old password"},
    {"idletimeout", "seconds a session may wait between verbs before it is ended"},
    {"maxsessions", "connections at once; at the limit a new one takes the place of the oldest not signed on, "
                    "or is closed when every one is signed on"},
    {"maxperaddress", "connections at once from one client address, with the same rule"},
    {"verbtimeout", "seconds for the whole of a verb to arrive once its first byte came"},
    {"sendtimeout", "seconds the client has to take each answer before the session is ended"},
    {"maxverb", "the largest verb in bytes a client may send; a longer one ends the session"},
    {"answers", "the forms of the answers: BackQryResp, ArchQryResp, PITReconQryResp, FSQryResp, BackInsNorm "
                "(plain) or their enhanced forms"},
    {"confirmevery", "a no-query restore sends Confirm every N objects and waits for ConfirmRespNum; 0 never"},
    {"restoregroup", "objects of a no-query restore between its EndTxns (each waits for EndTxnResp)"},
    {"restoreend", "a no-query restore ends with EndNoQueryRestore (short) or the extended end verb (extended)"},
    {"now", "the schedules' clock: the real one (clock), moved by +N or -N (s, m, h or d), or fixed at a time"},
    {"schedmode", "CSQryPendResp value 6, the server's schedule mode: any (0), polling (1), prompted (2), 3"},
    {"maxcmdretries", "CSQryPendResp value 3 (MAXCMDRETRIES); none: not sent (0xFFFF)"},
    {"retryperiod", "CSQryPendResp value 4 (RETRYPERIOD, minutes); none: not sent"},
    {"queryschedperiod", "CSQryPendResp value 5 (QUERYSCHEDPERIOD, hours); none: not sent"},
    {"subfileorder", "which component of a subfile pair a restore sends first: base or delta"},
    {"datarows", "keep a data stream of up to 16 KiB in its database row (on) or as a file like larger ones (off)"},
    {"inserts", "the insert verb of no-query and backup-set restores: BackInsNorm or BackInsNormEnhanced by "
                "`answers` (backins), ObjectInsNorm with the file-space name (object), MigrInsNorm with one "
                "path (migr)"},
};

// Linear search with an exact comparison, so callers pass a name already in lower case. The
// pointer refers to the static table and stays valid; null means no such setting.
const Desc* find(const std::string& name) {
  for (const Desc& d : kDescs)
    if (name == d.name) return &d;
  return nullptr;
}

// The cast to unsigned char matters: tolower on a negative char, as bytes above 127 can be, is
// undefined.
std::string lower(std::string s) {
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

// Strict decimal: no sign, blank or unit is accepted, so "-1", " 5" and "5s" all fail, while "007"
// gives 7. *out is written only on success.
bool parseNum(const std::string& s, long lo, long hi, long* out) {
  // Twelve digits always fit a long long, so the conversion below cannot overflow before the range
  // is tested.
  if (s.empty() || s.size() > 12) return false;
  for (char c : s)
    if (!std::isdigit((unsigned char)c)) return false;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (v < lo || v > hi) return false;
  *out = (long)v;
  return true;
}

// A comma list of numbers in [lo, hi], sorted and without repeats; "none" is empty.
bool parseList(const std::string& s, long lo, long hi, std::vector<long>* out) {
  // Cleared first, so "none" leaves it empty. After a failure it may hold the items read before
  // the bad one, and callers should not use it.
  out->clear();
  if (lower(s) == "none") return true;
  size_t p = 0;
  // The test is <= so that an empty last item is still looked at: for "5," the second round starts
  // at p = 2, the length, and parseNum refuses the empty text. An empty string fails the same way,
  // as does "1,,2"; only "none" means an empty list.
  while (p <= s.size()) {
    size_t q = s.find(',', p);
    if (q == std::string::npos) q = s.size();
    long v;
    if (!parseNum(s.substr(p, q - p), lo, hi, &v)) return false;
    bool seen = false;
    // Repeats are dropped rather than refused, so "9,3,3,1" is collected as 9,3,1.
    for (long x : *out) seen |= x == v;
    if (!seen) out->push_back(v);
    p = q + 1;
  }
  // Insertion sort, turning 9,3,1 into 1,3,9. With the repeats gone, two spellings of one set get
  // the same canonical text.
  for (size_t i = 1; i < out->size(); ++i)
    for (size_t j = i; j > 0 && (*out)[j - 1] > (*out)[j]; --j) std::swap((*out)[j - 1], (*out)[j]);
  return true;
}

// The reverse of parseList: an empty list becomes "none", since parseList would refuse an empty
// string when configApply reads the canonical text again.
std::string joinList(const std::vector<long>& v) {
  if (v.empty()) return "none";
  std::string s;
  for (long x : v) {
    if (!s.empty()) s += ',';
    s += std::to_string(x);
  }
  return s;
}

}  // namespace

// Capabilities go through configApply so that the bit vector is built in one place. This depends
// only on constant tables, not on a store.
ServerConfig::ServerConfig() { configApply(this, "capabilities", kDefaultCaps); }

// Two parts per setting: a line with name, accepted values and default, then the help text if
// kHelp has one.
std::string configUsage() {
  std::string out;
  for (const Desc& d : kDescs) {
    // Filled by the switch below, which has no default branch, so each kind must write it before
    // it is printed.
    char values[96];
    switch (d.kind) {
      case K_ONOFF: std::snprintf(values, sizeof values, "on|off"); break;
      case K_OPENCLOSED: std::snprintf(values, sizeof values, "open|closed"); break;
      case K_CODEPAGE: std::snprintf(values, sizeof values, "ascii|ebcdic"); break;
      case K_CAPS: std::snprintf(values, sizeof values, "bit numbers 0-127, or none"); break;
      case K_EVENTS: std::snprintf(values, sizeof values, "message numbers 14000-14999, or none"); break;
      case K_TEXT: std::snprintf(values, sizeof values, "text of %ld-%ld characters", d.lo, d.hi); break;
      case K_VERSION: std::snprintf(values, sizeof values, "v.r.l.s"); break;
      case K_NUM: std::snprintf(values, sizeof values, "%ld-%ld", d.lo, d.hi); break;
      case K_COMPRESSION: std::snprintf(values, sizeof values, "yes|no|client"); break;
      case K_ANSWERS: std::snprintf(values, sizeof values, "plain|enhanced"); break;
      case K_RESTOREEND: std::snprintf(values, sizeof values, "short|extended"); break;
      case K_NOW: std::snprintf(values, sizeof values, "clock|+N[smhd]|-N[smhd]|TIME"); break;
      case K_SCHEDMODE: std::snprintf(values, sizeof values, "any|polling|prompted|3"); break;
      case K_NUMORNONE: std::snprintf(values, sizeof values, "none|%ld-%ld", d.lo, d.hi); break;
      case K_SUBFILEORDER: std::snprintf(values, sizeof values, "base|delta"); break;
      case K_INSERTS: std::snprintf(values, sizeof values, "backins|object|migr"); break;
    }
    char line[200];
    std::snprintf(line, sizeof line, "  %-14s %s (default %s)\n", d.name, values, d.def);
    out += line;
    // The help text is appended as a string and not through the fixed line buffer, because several
    // of these texts would come close to its size or be cut.
    for (const auto& h : kHelp)
      if (std::strcmp(h.name, d.name) == 0) out += std::string("                 ") + h.what + "\n";
  }
  return out;
}

std::vector<std::string> configNames() {
  std::vector<std::string> v;
  for (const Desc& d : kDescs) v.push_back(d.name);
  return v;
}

// Checks a value without changing any configuration. Returns 0 with the normal form in *canonical,
// or 1 with a message in *error; the other string is left alone, and both pointers must be valid.
// configApply reads only the canonical form, so each alias has to be resolved here.
int configCheck(const std::string& name, const std::string& value, std::string* canonical,
                std::string* error) {
  const Desc* d = find(lower(name));
  if (!d) {
    *error = "unknown setting '" + name + "'";
    return 1;
  }
  // Keywords are compared in lower case. Free text, numbers and times use the original value, so a
  // server name keeps its capitals.
  std::string v = lower(value);
  // Builds the message and returns 1, so a case can refuse a value in one statement. It quotes the
  // value as typed, not the lowered copy.
  auto bad = [&](const char* want) {
    *error = "bad value '" + value + "' for " + d->name + " (expected " + want + ")";
    return 1;
  };
  switch (d->kind) {
    case K_ONOFF:
      if (v != "on" && v != "off") return bad("on or off");
      *canonical = v;
      return 0;
    case K_OPENCLOSED:
      if (v != "open" && v != "closed") return bad("open or closed");
      *canonical = v;
      return 0;
    case K_CODEPAGE:
      // The numbers are the ones configApply stores in codePage, accepted as aliases; "22" comes
      // back as "ebcdic".
      if (v == "ascii" || v == "21") *canonical = "ascii";
      else if (v == "ebcdic" || v == "22") *canonical = "ebcdic";
      else return bad("ascii or ebcdic");
      return 0;
    case K_CAPS: {
      std::vector<long> bits;
      if (!parseList(value, 0, 127, &bits)) return bad("bit numbers 0..127 separated by commas, or none");
      *canonical = joinList(bits);
      return 0;
    }
    case K_EVENTS: {
      std::vector<long> msgs;
      if (!parseList(value, 14000, 14999, &msgs))
        return bad("message numbers 14000..14999 separated by commas, or none");
      *canonical = joinList(msgs);
      return 0;
    }
    case K_TEXT:
      // Length is counted in bytes. The lower limit decides whether empty text is allowed:
      // signontext has 0 and may be empty, servername has 1 and may not.
      if ((long)value.size() < d->lo || (long)value.size() > d->hi) {
        char want[48];
        std::snprintf(want, sizeof want, "%ld to %ld characters", d->lo, d->hi);
        return bad(want);
      }
      *canonical = value;
      return 0;
    case K_VERSION: {
      unsigned a, b, c, e;
      char tail;
      if (std::sscanf(value.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &e, &tail) != 4 || a > 65535 ||
          b > 65535 || c > 65535 || e > 65535)
        return bad("version.release.level.sublevel");
      *canonical = std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
                   std::to_string(e);
      return 0;
    }
    case K_NUM: {
      long n;
      if (!parseNum(value, d->lo, d->hi, &n)) {
        char want[64];
        std::snprintf(want, sizeof want, "a number from %ld to %ld", d->lo, d->hi);
        return bad(want);
      }
      *canonical = std::to_string(n);
      return 0;
    }
    case K_COMPRESSION:
      if (v == "yes" || v == "1") *canonical = "yes";
      else if (v == "no" || v == "2") *canonical = "no";
      else if (v == "client" || v == "3") *canonical = "client";
      else return bad("yes, no or client");
      return 0;
    case K_ANSWERS:
      if (v != "plain" && v != "enhanced") return bad("plain or enhanced");
      *canonical = v;
      return 0;
    case K_RESTOREEND:
      if (v != "short" && v != "extended") return bad("short or extended");
      *canonical = v;
      return 0;
    case K_NOW: {
      if (v == "clock") return *canonical = v, 0;
      // A sign needs at least one character after it. A lone "+" falls through to the time parser
      // instead.
      if (v.size() >= 2 && (v[0] == '+' || v[0] == '-')) {
        std::string digits = v.substr(1);
        long mult = 1;
        // A last character that is not a digit is taken as the unit; without one the number is
        // seconds.
        if (!digits.empty() && !std::isdigit((unsigned char)digits.back())) {
          const char u = digits.back();
          // An unknown unit gives 0, which the test below refuses.
          mult = u == 's' ? 1 : u == 'm' ? 60 : u == 'h' ? 3600 : u == 'd' ? 86400 : 0;
          digits.pop_back();
        }
        long n = 0;
        // The limit applies to the number before the unit is multiplied in. "+2h" gives n = 2 and
        // mult = 3600, stored as "+7200"; "-1d" becomes "-86400". "+h" fails because no digits are
        // left. The product is taken in long long, as 100000000 days in seconds exceed 32 bits.
        if (!mult || !parseNum(digits, 0, 100000000, &n)) return bad("clock, +N or -N (s, m, h, d) or a time");
        *canonical = (v[0] == '-' ? "-" : "+") + std::to_string((long long)n * mult);
        return 0;
      }
      int64_t t = 0;
      // Zero is refused along with negative times because configApply leaves nowFixed at 0 when no
      // fixed time is set.
      if (!adm::parseTime(value, 0, &t) || t <= 0) return bad("clock, +N or -N (s, m, h, d) or a time");
      *canonical = std::to_string((long long)t);
      return 0;
    }
    case K_SCHEDMODE:
      // Each number is the schedMode value configApply assigns for that word; 3 has no word and is
      // its own canonical form.
      if (v == "any" || v == "0") *canonical = "any";
      else if (v == "polling" || v == "1") *canonical = "polling";
      else if (v == "prompted" || v == "2") *canonical = "prompted";
      else if (v == "3") *canonical = "3";
      else return bad("any, polling, prompted or 3");
      return 0;
    case K_SUBFILEORDER:
      if (v != "base" && v != "delta") return bad("base or delta");
      *canonical = v;
      return 0;
    case K_INSERTS:
      if (v != "backins" && v != "object" && v != "migr") return bad("backins, object or migr");
      *canonical = v;
      return 0;
    case K_NUMORNONE: {
      long n;
      if (v == "none") return *canonical = v, 0;
      if (!parseNum(value, d->lo, d->hi, &n)) return bad("none or a number from 0 to 9999");
      *canonical = std::to_string(n);
      return 0;
    }
  }
  // Reached only by a kind without a case above, since every case returns.
  return bad("a value");
}

// Sets one field from a setting's text. The value is checked again here, so callers may pass raw
// text, but a bad one is dropped silently and the field keeps its value. A caller that wants to
// report an error has to call configCheck itself.
void configApply(ServerConfig* cfg, const std::string& name, const std::string& value) {
  std::string canon, err;
  if (configCheck(name, value, &canon, &err) != 0) return;
  const std::string n = lower(name);
  // Converted once for all the numeric branches. It is 0 for words such as "on" or "none", so
  // branches that accept words must test canon first.
  long num = std::strtol(canon.c_str(), nullptr, 10);
  if (n == "authentication") cfg->authentication = canon == "on";
  else if (n == "registration") cfg->registrationOpen = canon == "open";
  else if (n == "codepage") cfg->codePage = canon == "ebcdic" ? 22 : 21;
  else if (n == "capabilities") {
    std::vector<long> bits;
    parseList(canon, 0, 127, &bits);
    // The new list replaces the old bits, so a capability missing from it is switched off,
    // including the defaults set by the constructor.
    std::memset(cfg->caps, 0, sizeof cfg->caps);
    // Bit 0 is the high bit of byte 0: bit 10 lands in byte 1 as 0x20. Bit 127 lands in byte 15,
    // so caps needs at least 16 bytes.
    for (long b : bits) cfg->caps[b / 8] |= (unsigned char)(0x80 >> (b % 8));
  } else if (n == "eventvector") {
    std::vector<long> msgs;
    parseList(canon, 14000, 14999, &msgs);
    cfg->eventVector.clear();
    // With "none" the vector stays empty instead of becoming 125 zero bytes; the two are different
    // states.
    if (!msgs.empty()) {
      // One bit for each of the 1000 numbers from 14000 to 14999, hence 125 bytes.
      cfg->eventVector.assign(125, 0);
      for (long m : msgs) {
        // Message 14010 gives k = 10, byte 1, mask 0x20; 14999 gives k = 999, the lowest bit of
        // byte 124.
        long k = m - 14000;
        cfg->eventVector[(size_t)(k / 8)] |= (unsigned char)(0x80 >> (k % 8));
      }
    }
  } else if (n == "servername") cfg->serverName = canon;
  else if (n == "servertype") cfg->serverType = canon;
  else if (n == "signontext") cfg->signOnText = canon;
  else if (n == "version") {
    unsigned a, b, c, e;
    // The result needs no test: canon was rebuilt by configCheck from four numbers of at most
    // 65535, so all four variables are set and the casts lose nothing.
    std::sscanf(canon.c_str(), "%u.%u.%u.%u", &a, &b, &c, &e);
    cfg->version = (uint16_t)a;
    cfg->release = (uint16_t)b;
    cfg->level = (uint16_t)c;
    cfg->sublevel = (uint16_t)e;
  } else if (n == "identifybyte") cfg->identifyByte = (uint8_t)num;
  else if (n == "lockafter") cfg->lockAfter = (int)num;
  else if (n == "passexp") cfg->passExpDays = (int)num;
  else if (n == "commtimeout") cfg->commTimeout = (uint32_t)std::strtoul(canon.c_str(), nullptr, 10);
  else if (n == "deltamode") cfg->deltaMode = (uint8_t)num;
  else if (n == "compression") cfg->compression = canon == "yes" ? 1 : canon == "no" ? 2 : 3;
  else if (n == "objspertxn") cfg->objsPerTxn = (uint16_t)num;
  else if (n == "bandvalue") cfg->bandValue = (uint16_t)num;
  else if (n == "signonword") cfg->signOnWord = (uint16_t)num;
  else if (n == "getclientinfo") cfg->getClientInfo = canon == "on";
  else if (n == "updatewithoutold") cfg->updateWithoutOld = canon == "on";
  else if (n == "idletimeout") cfg->idleTimeout = (int)num;
  else if (n == "maxsessions") cfg->maxSessions = (int)num;
  else if (n == "maxperaddress") cfg->maxPerAddress = (int)num;
  else if (n == "verbtimeout") cfg->verbTimeout = (int)num;
  else if (n == "sendtimeout") cfg->sendTimeout = (int)num;
  else if (n == "maxverb") cfg->maxVerb = (uint32_t)num;
  else if (n == "answers") cfg->plainAnswers = canon == "plain";
  else if (n == "confirmevery") cfg->confirmEvery = (int)num;
  else if (n == "restoregroup") cfg->restoreGroup = (int)num;
  else if (n == "restoreend") cfg->restoreEndStream = canon == "extended";
  else if (n == "datarows") cfg->dataRows = canon == "on";
  else if (n == "now") {
    // Both are reset first so that at most one of them is in force; otherwise an earlier fixed
    // time would survive a change to an offset. Both at 0 means the real clock.
    cfg->nowFixed = cfg->nowOffset = 0;
    // The sign tells an offset from a fixed time, which is why configCheck keeps the "+" in
    // "+7200". strtoll reads either sign.
    if (canon[0] == '+' || canon[0] == '-') cfg->nowOffset = std::strtoll(canon.c_str(), nullptr, 10);
    else if (canon != "clock") cfg->nowFixed = std::strtoll(canon.c_str(), nullptr, 10);
  } else if (n == "schedmode") {
    cfg->schedMode = canon == "polling" ? 1 : canon == "prompted" ? 2 : canon == "3" ? 3 : 0;
  } else if (n == "subfileorder") {
    cfg->deltaFirst = canon == "delta";
  } else if (n == "inserts") {
    cfg->inserts = canon == "object" ? INSERTS_OBJECT : canon == "migr" ? INSERTS_MIGR : INSERTS_BACKINS;
  } else if (n == "maxcmdretries" || n == "retryperiod" || n == "queryschedperiod") {
    // 0xFFFF stands for "none" and cannot clash with a real value, as these settings end at 9999.
    // Zero is a value of its own, not the same as none.
    uint16_t val = canon == "none" ? (uint16_t)0xFFFF : (uint16_t)num;
    (n == "maxcmdretries" ? cfg->maxCmdRetries : n == "retryperiod" ? cfg->retryPeriod : cfg->querySchedPeriod) = val;
  }
}

// Starts from a fresh ServerConfig and lays the stored settings over it. Stored names or values
// that no longer pass the check are skipped without a message, leaving what the constructor gave.
ServerConfig configLoad(Store& store) {
  ServerConfig cfg;
  for (const auto& [name, value] : store.listSettings()) configApply(&cfg, name, value);
  return cfg;
}

// Lists every known setting in table order, with the stored text where there is one and the
// table's default otherwise. Stored text is shown as it is, without a check, so an invalid value
// appears here although configLoad ignores it. Stored names not in the table are left out.
std::vector<std::pair<std::string, std::string>> configList(Store& store) {
  std::vector<std::pair<std::string, std::string>> out;
  auto stored = store.listSettings();
  for (const Desc& d : kDescs) {
    std::string v = d.def;
    // The comparison is exact, so a stored name is found only in the table's lower-case spelling.
    for (const auto& [name, value] : stored)
      if (name == d.name) v = value;
    out.emplace_back(d.name, v);
  }
  return out;
}

}  // namespace bxms
