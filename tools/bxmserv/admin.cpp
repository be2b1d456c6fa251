// The command line of bxmserv.
#include "admin.h"
#include "admin_impl.h"
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include "bxmem.h"
#include "config.h"
#include "des.h"
#include "server.h"
#include "srvlog.h"
#include "srvverbs.h"
#include "store.h"
#include "tlsconn.h"
#include "verbs.h"

namespace bxms {

namespace adm {

// Takes plain decimal digits: a sign, a blank or an empty text is refused, while "007" gives 7.
// The limit of ten characters keeps strtol within a 64-bit long, and it also means that nothing
// above 9999999999 gets through, whatever hi says. *out is written on success only, so callers can
// put a default there first.
bool number(const std::string& s, long lo, long hi, long* out) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (!std::isdigit((unsigned char)c)) return false;
  long v = std::strtol(s.c_str(), nullptr, 10);
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

std::string timeText(int64_t t) {
  // Zero stands for a time that was never set, and shows as a dash instead of 1970.
  if (t == 0) return "-";
  time_t tt = (time_t)t;
  struct tm tm;
  localtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// A node name as the client sends it: 1 to 64 characters, no blanks or
// control characters.
bool validNodeName(const std::string& n) {
  // The length counts bytes. The loop variable is unsigned because bytes from 0x80 up would be
  // negative as signed char, and would then fail the test against the blank.
  if (n.empty() || n.size() > 64) return false;
  for (unsigned char c : n)
    if (c <= ' ' || c == 0x7F) return false;
  return true;
}

// The return value is the command's exit code, which callers pass straight on: 2 for a missing or
// empty --store, 1 when the store does not open, 0 when it is ready. With create false a command
// needs a store that exists, so a mistyped directory is reported.
int openStore(const Cmd& c, Store* st, bool create, FILE* err) {
  auto it = c.opts.find("store");
  if (it == c.opts.end() || it->second.empty()) {
    fprintf(err, "bxmserv: --store DIR is required\n");
    return 2;
  }
  if (st->open(it->second, create) != ST_OK) {
    fprintf(err, "bxmserv: %s\n", st->lastError().c_str());
    return 1;
  }
  return 0;
}

}  // namespace adm

namespace {

using namespace adm;

// The usage lines by command; `bxmserv COMMAND --help` shows its own.
const struct {
  // Compared with the first word of the command line, exactly and with case.
  const char* command;
  const char* lines;
} kUsageOf[] = {
    {"serve", "  bxmserv serve --store DIR [--port N] [--address A] [--capture DIR]\n"
              "        [--netbios NAME [--lana N]] [--ipx NET:NODE:SOCKET] [--cpic LU/TP]\n"},
    {"connect",
     "  bxmserv connect --address A --port P --tls-ca FILE --tls-cert FILE --tls-key FILE --store DIR\n"
     "        (serves one session over TLS on a connection to a client that listens; the key's password\n"
     "        on standard input)\n"},
    {"node",
     "  bxmserv node register NAME --store DIR [--contact TEXT]   (password on standard input)\n"
     "  bxmserv node update NAME --store DIR                      (new password on standard input)\n"
     "  bxmserv node lock|unlock|expire|remove NAME --store DIR\n"
     "  bxmserv node list --store DIR\n"
     "  bxmserv node domain NAME DOMAIN --store DIR\n"
     "  bxmserv node option set NAME OPTION VALUE [--force] --store DIR\n"
     "  bxmserv node option remove NAME OPTION --store DIR | bxmserv node option list NAME --store DIR\n"
     "  bxmserv node mountpoints NAME N --store DIR              (sessions storing data at once; 0 no limit)\n"
     "  bxmserv node permit NAME [--archdelete yes|no] [--fsdelete yes|no] --store DIR\n"},
    {"session",
     "  bxmserv session list --store DIR\n"
     "  bxmserv session log [--session ID] [--node N] --store DIR\n"},
    {"set",
     "  bxmserv set authentication on|off --store DIR\n"
     "  bxmserv set registration open|closed --store DIR\n"
     "  bxmserv set NAME VALUE --store DIR\n"},
    {"show", "  bxmserv show settings --store DIR\n"},
    {"fault",
     "  bxmserv fault set --verb V --result N [--second N] [--object K] [--times N] [--after N] --store DIR\n"
     "  bxmserv fault drop-after --verb V [--times N] [--after N] --store DIR\n"
     "  bxmserv fault delay --verb V --ms N [--times N] [--after N] --store DIR\n"
     "  bxmserv fault mount [--verb NoQueryRestore|ObjRtrv|ObjNoQryRestore] [--object K] [--times N] [--after N] --store DIR\n"
     "  bxmserv fault cut --verb NoQueryRestore|ObjRtrv|ObjNoQryRestore (--objects N | --bytes N) [--times N]\n"
     "        [--after N] --store DIR\n"
     "  bxmserv fault status --verb NoQueryRestore|ObjRtrv|ObjNoQryRestore --status S [--object K] [--times N]\n"
     "        [--after N] --store DIR\n"
     "  bxmserv fault clear [--verb V] --store DIR\n"
     "  bxmserv fault list --store DIR\n"},
    {"policy",
     "  bxmserv policy domain define DOMAIN --store DIR [--description T]\n"
     "  bxmserv policy set define DOMAIN SET --store DIR\n"
     "  bxmserv policy class define DOMAIN SET CLASS --store DIR [--default] [--description T]\n"
     "  bxmserv policy copygroup define DOMAIN SET CLASS backup|archive --store DIR [--verexists N] [--verdeleted N]\n"
     "         [--retextra D] [--retonly D] [--retver D] [--frequency N] [--serialization S] [--mode M]\n"
     "         [--destination T]          (N and D: 0-9999 or nolimit)\n"
     "  bxmserv policy activate DOMAIN SET --store DIR   (refused without a default class)\n"
     "  bxmserv policy show [DOMAIN] --store DIR\n"},
    {"schedule",
     "  bxmserv schedule define DOMAIN NAME --action A --store DIR [--objects T] [--options T] [--start T]\n"
     "         [--duration M] [--period M] [--priority N] [--description T] [--expiration T] [--dayofweek D]\n"
     "  bxmserv schedule associate DOMAIN NAME NODE --store DIR\n"
     "  bxmserv schedule list [--domain D] --store DIR\n"
     "  bxmserv schedule events [--node N] --store DIR\n"
     "  bxmserv schedule prompt NODE --address A --port P [--store DIR]\n"
     "  bxmserv schedule contact NODE --store DIR   (prompts the node where its CSQryPending said it listens)\n"
     "  bxmserv schedule contacts --store DIR\n"},
    {"filespace",
     "  bxmserv filespace list [--node N] --store DIR\n"
     "  bxmserv filespace delete NODE NAME --store DIR | bxmserv filespace delete NODE --fsid N --store DIR\n"},
    {"backupset",
     "  bxmserv backupset define NODE NAME --store DIR [--description T] [--retention DAYS|nolimit]\n"
     "         [--filespaces T]\n"
     "  bxmserv backupset list [--node N] --store DIR\n"},
    {"object",
     "  bxmserv object list [--node N] [--fsid N] --store DIR\n  bxmserv object verify --store DIR\n"
     "  bxmserv object plant NODE FSNAME HL LL --depversion V [--type 1|2] --store DIR\n"},
    {"event", "  bxmserv event list [--node N] --store DIR\n"},
    {"expire", "  bxmserv expire [--now TIME] --store DIR\n"},
    {"help", "  bxmserv help [COMMAND] | bxmserv [COMMAND] --help | -h\n"},
};

// The verbs named here repeat what hasResult and cmdFault accept, so a change there belongs in
// this text too.
const char* kFaultHelp =
    "faults (applied to the named client verb as it arrives; --times N: N times, else until cleared;\n"
    "--after N: the first N-1 arrivals of the verb pass, the fault applies from the N-th):\n"
    "  set         the answer's result byte is N (--second N: AuthResultEx byte 19); verbs:\n"
    "              SignOn, SignOnEnhanced, SignOnAuth, SignOnAuthEx, BeginTxn, VerUpd, OpenReg, EndTxn\n"
    "              (also EndTxnEnhanced), EndTxnEnhanced; a verb a transaction carries (BackIns, ArchIns,\n"
    "              ArchDel, FSDel, ...): the transaction is aborted with reason N; Confirm, CSStartOp,\n"
    "              CSResults: the ConfirmResp answer byte is N; ObjRtrv: the batch ends with EndTxn 2/N\n"
    "              after its K-th object (--object K, default 1)\n"
    "  drop-after  the connection is closed as soon as the verb arrives, unanswered\n"
    "  delay       the answer to the verb waits N ms (0-600000)\n"
    "  mount       NoQueryRestore (default): a client that answers media mounts (byte 27 is 1) is asked\n"
    "              for one before the K-th object (default 1); ObjRtrv: a batch whose client does not\n"
    "              wait for mounts (mount mode 1) ends with EndTxn 2/9 before its K-th object\n"
    "              ObjNoQryRestore: the client is asked for the next backup-set volume (GetVolumeInfo, kind 2,\n"
    "              sequence K+1) before the K-th object and its GetVolumeInfoResp is logged\n"
    "  cut         the restore's connection is closed after N objects (--objects) or N data bytes (--bytes)\n"
    "  status      the restore's K-th object ends with EndObjData status S (5, 14, 40, ...) and no data\n"
    "  clear       removes the faults of one verb, or all\n"
    "  list        shows the faults in force\n"
    "  Verbs are named as the verb catalogue names them (SignOn, Identify, ...) or by number.\n";

// The usage of one command, or of all (command empty or unknown).
std::string usage(const std::string& command) {
  // An unknown command leaves `one` false, which prints the lines of every command together with
  // the settings and the fault help. A known one gets its own lines, and these extras only where
  // they concern it.
  std::string out = "usage:\n";
  bool one = false;
  for (const auto& u : kUsageOf)
    if (command == u.command) out += u.lines, one = true;
  if (!one)
    for (const auto& u : kUsageOf) out += u.lines;
  if (!one || command == "set" || command == "show" || command == "serve")
    out += "\nsettings (bxmserv set NAME VALUE; a session reads them when it starts):\n" + configUsage();
  if (!one || command == "fault") out += "\n" + std::string(kFaultHelp);
  return out;
}


// Options that take a value; every option does.
const std::set<std::string> kOptions = {"store", "port", "address", "tls-ca", "tls-cert", "tls-key", "contact", "verb", "result", "second",
                                        "times", "ms", "capture", "object", "description", "verexists",
                                        "verdeleted", "retextra", "retonly", "retver", "frequency",
                                        "serialization", "mode", "destination", "action", "objects", "options",
                                        "start", "duration", "period", "priority", "expiration", "node", "domain",
                                        "fsid", "now", "after", "objects", "bytes", "status",
                                        "session", "archdelete", "fsdelete", "dayofweek", "depversion",
                                        "type", "retention", "filespaces", "netbios", "lana", "ipx", "cpic"};
// Options that take no value.
const std::set<std::string> kFlags = {"force", "default"};

// The options each command takes besides --store: one it does not take is
// refused, never ignored (`expire --node N` would expire every node's
// versions).
struct CommandOptions {
  const char *first, *second;  // second null: any
  // The unused places are null, and checkOptions stops at the first null. At most eleven names may
  // therefore stand here; the longest row, schedule define, has ten.
  const char* const opts[12];
};

// The first row that matches wins, so a row with a second word must stand before the row of the
// same command with null. If the null row of node came first, `node register NAME --contact X`
// would be refused.
const CommandOptions kCommandOptions[] = {
    {"serve", nullptr, {"port", "address", "capture", "netbios", "lana", "ipx", "cpic"}},
    {"connect", nullptr, {"port", "address", "tls-ca", "tls-cert", "tls-key"}},
    {"node", "register", {"contact"}},
    {"node", "option", {"force"}},
    {"node", "permit", {"archdelete", "fsdelete"}},
    {"node", nullptr, {}},
    {"session", "log", {"session", "node"}},
    {"session", nullptr, {}},
    {"set", nullptr, {}},
    {"show", nullptr, {}},
    {"fault", "set", {"verb", "result", "second", "object", "times", "after"}},
    {"fault", "drop-after", {"verb", "times", "after"}},
    {"fault", "delay", {"verb", "ms", "times", "after"}},
    {"fault", "mount", {"verb", "object", "times", "after"}},
    {"fault", "cut", {"verb", "objects", "bytes", "times", "after"}},
    {"fault", "status", {"verb", "status", "object", "times", "after"}},
    {"fault", "clear", {"verb"}},
    {"fault", "list", {}},
    {"policy", "domain", {"description"}},
    {"policy", "set", {"description"}},
    {"policy", "class", {"default", "description"}},
    {"policy", "copygroup", {"verexists", "verdeleted", "retextra", "retonly", "retver", "frequency",
                             "serialization", "mode", "destination"}},
    {"policy", nullptr, {}},
    {"schedule", "define", {"action", "objects", "options", "start", "duration", "period", "priority",
                            "description", "expiration", "dayofweek"}},
    {"schedule", "list", {"domain"}},
    {"schedule", "events", {"node"}},
    {"schedule", "prompt", {"address", "port"}},
    {"schedule", nullptr, {}},
    {"filespace", "list", {"node"}},
    {"filespace", "delete", {"fsid"}},
    {"backupset", "define", {"description", "retention", "filespaces"}},
    {"backupset", "list", {"node"}},
    {"backupset", nullptr, {}},
    {"object", "list", {"node", "fsid"}},
    {"object", "plant", {"depversion", "type"}},
    {"object", nullptr, {}},
    {"event", nullptr, {"node"}},
    {"expire", nullptr, {"now"}},
};

// A command line whose command is not in the table is left to the command,
// which refuses it.
int checkOptions(const Cmd& c, FILE* err) {
  // Finds the row for the command and then tests the given options against it. The answer is 0 to
  // go on, or 2 after a message. It runs before the command does, so a refused option has opened
  // or changed nothing.
  const auto& w = c.words;
  const CommandOptions* cmd = nullptr;
  for (const auto& e : kCommandOptions)
    if (!w.empty() && w[0] == e.first && (!e.second || (w.size() > 1 && w[1] == e.second))) {
      cmd = &e;
      break;
    }
  if (!cmd) return 0;
  for (const auto& [name, value] : c.opts) {
    // --store is left out of the rows because it is accepted with every command.
    if (name == "store") continue;
    bool ok = false;
    for (const char* const* a = cmd->opts; *a && !ok; ++a) ok = name == *a;
    if (!ok) {
      fprintf(err, "bxmserv: %s%s%s takes no option --%s\n", cmd->first, cmd->second ? " " : "",
              cmd->second ? cmd->second : "", name.c_str());
      return 2;
    }
  }
  return 0;
}

// Sorts the arguments into words and options, which may be mixed in any order: `node --store d
// list` and `node list --store d` give the same Cmd. An option given twice keeps its last value. A
// lone "--" and single-dash arguments other than -h become words. The result is 0, or 2 after a
// message.
int parse(const std::vector<std::string>& args, Cmd* cmd, FILE* err) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      cmd->help = true;
      continue;
    }
    // The whole text after the dashes must be the flag's name. "--force=yes" does not match here,
    // goes on to the options with values, and is refused there as unknown.
    if (a.size() > 2 && a.compare(0, 2, "--") == 0 && kFlags.count(a.substr(2))) {
      cmd->opts[a.substr(2)] = "1";
      continue;
    }
    if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      std::string name = a.substr(2), value;
      size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      } else {
        if (i + 1 >= args.size()) {
          fprintf(err, "bxmserv: option --%s needs a value\n", name.c_str());
          return 2;
        }
        // The next argument is the value whatever it looks like: in "--address --port 5" the
        // address becomes "--port" and 5 becomes a word. The loop index moves too, so the value is
        // not read again as an argument.
        value = args[++i];
      }
      // Tested ahead of the table of known options, so the user learns where the password belongs
      // instead of reading "unknown option".
      if (name == "password") {
        fprintf(err, "bxmserv: a password is never given on the command line; it is read from standard input\n");
        return 2;
      }
      if (!kOptions.count(name)) {
        fprintf(err, "bxmserv: unknown option --%s\n", name.c_str());
        return 2;
      }
      cmd->opts[name] = value;
    } else {
      cmd->words.push_back(a);
    }
  }
  return 0;
}




// The password from standard input (first line).  A terminal gets a prompt
// and no echo.
int readPassword(FILE* in, FILE* err, const char* prompt, std::string* out) {
  // A stream without a descriptor, such as one over memory, gives a negative fd and is read
  // without a prompt.
  int fd = fileno(in);
  bool tty = fd >= 0 && isatty(fd);
  struct termios saved;
  if (tty) {
    // The prompt goes to the error stream, which keeps standard output free for results.
    fprintf(err, "%s", prompt);
    fflush(err);
    if (tcgetattr(fd, &saved) == 0) {
      struct termios quiet = saved;
      quiet.c_lflag &= ~(tcflag_t)ECHO;
      // TCSAFLUSH also discards what was typed before the prompt appeared.
      tcsetattr(fd, TCSAFLUSH, &quiet);
    }
  }
  char buf[1024];
  bool got = fgets(buf, sizeof buf, in) != nullptr;
  if (tty) {
    tcsetattr(fd, TCSAFLUSH, &saved);
    fprintf(err, "\n");
  }
  if (!got) {
    fprintf(err, "bxmserv: no password on standard input\n");
    return 1;
  }
  size_t n = std::strlen(buf);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = 0;
  // Line endings are cut but blanks stay, so they count as part of the password. A line longer
  // than the buffer arrives cut to 1023 characters and is still refused by the length test below.
  out->assign(buf, n);
  std::memset(buf, 0, sizeof buf);
  if (n < 1 || n > 64) {
    fprintf(err, "bxmserv: a password has 1 to 64 characters\n");
    return 1;
  }
  return 0;
}

void wipe(std::string* s) {
  // Overwrites the characters first, because clear() by itself only sets the length to zero.
  for (char& c : *s) c = 0;
  s->clear();
}

// Process-wide set-up the codec needs: the heap's lock (sessions run on many
// threads) and the cipher.
void setUp() {
  // Makes later calls do nothing. The flag has no lock of its own, so the first call must come
  // before other threads start: adminMain calls this ahead of serve and connect, and cmdNode does
  // so before it derives a key.
  static bool done = false;
  if (done) return;
  bxmemInit();
  desInstallSeam();
  done = true;
}


// The names are those of the fault subcommands, except that `fault set` makes a "result".
const char* kindName(int k) {
  return k == FAULT_RESULT ? "result" : k == FAULT_DROP ? "drop-after" : k == FAULT_DELAY ? "delay"
       : k == FAULT_MOUNT  ? "mount" : k == FAULT_CUT ? "cut" : k == FAULT_STATUS ? "status"
                           : "?";
}

// ---- serve ----

Server* gServer = nullptr;

// A signal handler receives no context, so it finds the server through gServer. The pointer is
// null unless cmdServe is between installing the handlers and the end of run(), and a signal
// outside that time does nothing.
void onStopSignal(int) {
  if (gServer) gServer->stop();
}

// Runs a server until a stop signal. The order is what keeps it correct: take the store's lock,
// clear what an earlier server left, listen, install the signal handlers, announce the port, run.
// Failures after the lock was taken close lockFd, which releases it even when the calling process
// lives on. Returns 0 after a normal stop, 1 when something fails and 2 for bad usage.
int cmdServe(const Cmd& c, FILE* out, FILE* err) {
  long port = 1500;
  auto p = c.opts.find("port");
  // Port 0 is accepted, which for TCP means a port chosen by the system. That is why the messages
  // below print server.port() and not this value.
  if (p != c.opts.end() && !number(p->second, 0, 65535, &port)) {
    fprintf(err, "bxmserv: bad port '%s'\n", p->second.c_str());
    return 2;
  }
  std::string address = c.opts.count("address") ? c.opts.at("address") : "127.0.0.1";
  Store store;
  if (int rc = openStore(c, &store, true, err)) return rc;
  // One server per store: the lock lasts as long as the process.
  std::string lockPath = store.dir() + "/bxmserv.lock";
  // Close-on-exec matters here: a flock belongs to the open file, so a program started by the
  // server would otherwise inherit it and keep the store locked.
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) {
    fprintf(err, "bxmserv: cannot open '%s': %s\n", lockPath.c_str(), std::strerror(errno));
    return 1;
  }
  // The lock decides, not the file. The kernel drops it when the process ends, so a lock file left
  // by a crash does not stop the next start. LOCK_NB makes a second server fail at once instead of
  // waiting for the first.
  if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    char pid[32] = {};
    // The number is read without the lock and serves the message only; an empty file shows as "?".
    ssize_t n = pread(lockFd, pid, sizeof pid - 1, 0);
    while (n > 0 && (pid[n - 1] == '\n' || pid[n - 1] == ' ')) pid[--n] = 0;
    fprintf(err, "bxmserv: the store '%s' is served already (process %s)\n", store.dir().c_str(),
            n > 0 ? pid : "?");
    close(lockFd);
    return 1;
  }
  std::string pidText = std::to_string((long)getpid()) + "\n";
  // Done after the lock is won, so a server that is turned away cannot erase the running one's
  // number. A failure is reported and the start goes on, because the lock does not depend on the
  // text.
  if (ftruncate(lockFd, 0) != 0 || pwrite(lockFd, pidText.data(), pidText.size(), 0) != (ssize_t)pidText.size())
    fprintf(err, "bxmserv: cannot write '%s'\n", lockPath.c_str());
  // No other server runs on this store: rows left are of one that is gone,
  // and so are its temporary files, data files no row names, and the claim
  // of its sessions on restores (which stay restartable).
  store.sessionsClear();
  // Must stay behind the lock: with another server alive this would take away claims that are in
  // use.
  store.restoresDetachAll();
  int temps = 0, orphans = 0;
  // A failed cleaning does not stop the start; the counts then stay as far as cleanData set them.
  if (store.cleanData(&temps, &orphans) != ST_OK)
    fprintf(err, "bxmserv: cannot clean the data: %s\n", store.lastError().c_str());
  SrvLog log(err);
  if (store.startCheckpointer() != ST_OK) log.line("checkpoints stay with the commits: %s", store.lastError().c_str());
  if (temps || orphans)
    log.line("removed %d temporary file%s and %d data file%s no version names", temps, temps == 1 ? "" : "s", orphans,
             orphans == 1 ? "" : "s");
  // A transaction's staged streams are freed at its commit and taken again
  // by the next: the freed memory is kept, not given back and faulted in
  // afresh for each transaction.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Declared after the store and the log, so it is destroyed before them.
  Server server(store, log);
  if (c.opts.count("capture")) {
    const std::string& dir = c.opts.at("capture");
    // A directory that exists already is fine. mkdir makes one level, so the parent must be there.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      fprintf(err, "bxmserv: cannot make '%s': %s\n", dir.c_str(), std::strerror(errno));
      close(lockFd);
      return 1;
    }
    server.setCapture(dir);
  }
  std::string why;
  if (server.listen(address, (int)port, &why) != 0) {
    fprintf(err, "bxmserv: %s\n", why.c_str());
    close(lockFd);
    return 1;
  }
  // The other methods' listeners, over the platform layer's networks.
  if (c.opts.count("netbios")) {
    int lana = 0;
    if (c.opts.count("lana")) lana = atoi(c.opts.at("lana").c_str());
    auto l = sideListenNetbios(c.opts.at("netbios"), lana, &why);
    if (!l) {
      fprintf(err, "bxmserv: %s\n", why.c_str());
      close(lockFd);
      return 1;
    }
    // The server owns the listener from here on; l is empty afterwards.
    server.addSide(std::move(l));
  }
  if (c.opts.count("ipx")) {
    auto l = sideListenIpx(c.opts.at("ipx"), &why);
    if (!l) {
      fprintf(err, "bxmserv: %s\n", why.c_str());
      close(lockFd);
      return 1;
    }
    server.addSide(std::move(l));
  }
  if (c.opts.count("cpic")) {
    const std::string& v = c.opts.at("cpic");
    const size_t slash = v.find('/');
    // Splits at the first slash: "LU1/TP1" gives "LU1" and "TP1". Without a slash no listener is
    // tried and `why` has no text for it, so the message below is chosen by the slash and not by
    // `why`.
    auto l = slash == std::string::npos ? nullptr : sideListenCpic(v.substr(0, slash), v.substr(slash + 1), &why);
    if (!l) {
      fprintf(err, "bxmserv: %s\n", slash == std::string::npos ? "--cpic takes LU/TP" : why.c_str());
      close(lockFd);
      return 1;
    }
    server.addSide(std::move(l));
  }
  // Set before the handlers are installed, so that the first signal already finds the server.
  gServer = &server;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A client that goes away in the middle of an answer then shows as a failed write (EPIPE) and
  // does not end the whole server.
  signal(SIGPIPE, SIG_IGN);
  log.line("store %s, listening on %s port %d", store.dir().c_str(), address.c_str(), server.port());
  // A parent process can read the port from this line. It is flushed because output to a pipe is
  // held back in a buffer, and it comes after the handlers, so the reader may send SIGTERM as soon
  // as it has the line.
  fprintf(out, "listening on port %d\n", server.port());
  fflush(out);
  server.run();
  // Cleared while the server still exists; a late signal would otherwise call an object that is
  // gone.
  gServer = nullptr;
  store.sessionsClearPid((int64_t)getpid());
  log.line("stopped");
  close(lockFd);
  return 0;
}

// ---- connect ----

int cmdConnect(const Cmd& c, FILE* in, FILE* err) {
  // Reports the first option that is missing. The comma operator makes the return value 2 after
  // the message is printed.
  for (const char* need : {"address", "port", "tls-ca", "tls-cert", "tls-key"})
    if (!c.opts.count(need)) return fprintf(err, "bxmserv: connect needs --%s\n%s", need, usage("connect").c_str()), 2;
  long port = 0;
  if (!number(c.opts.at("port"), 1, 65535, &port)) {
    fprintf(err, "bxmserv: bad port '%s'\n", c.opts.at("port").c_str());
    return 2;
  }
  TlsFiles files{c.opts.at("tls-ca"), c.opts.at("tls-cert"), c.opts.at("tls-key"), ""};
  // The password is read before the store is opened, so a store that fails to open is reported
  // only after the password was given.
  if (readPassword(in, err, "Key password: ", &files.keyPassword)) return 1;
  Store store;
  if (int rc = openStore(c, &store, false, err)) {
    // This return does not reach the wipe that follows the session, so it needs one of its own.
    wipe(&files.keyPassword);
    return rc;
  }
  ServerConfig cfg = configLoad(store);
  SrvLog log(err);
  signal(SIGPIPE, SIG_IGN);
  std::string why;
  int rc = serveTlsTo(store, cfg, log, c.opts.at("address"), (int)port, files, &why);
  wipe(&files.keyPassword);
  // `why` is printed for any result but 0, and the same number becomes the exit code.
  if (rc != 0) fprintf(err, "bxmserv: %s\n", why.c_str());
  return rc;
}

// ---- node ----

int cmdNode(const Cmd& c, FILE* in, FILE* out, FILE* err) {
  // words[0] exists here because adminMain refuses an empty command line. The subcommands domain,
  // option, mountpoints, permit and list are handled one by one first; the six that take exactly
  // one node name share the code after them.
  if (c.words.size() < 2) {
    fprintf(err, "bxmserv: node needs a command\n%s", usage(c.words[0]).c_str());
    return 2;
  }
  const std::string& verb = c.words[1];
  if (verb == "domain") return cmdNodeDomain(c, err);
  if (verb == "option") return cmdNodeOption(c, out, err);
  if (verb == "mountpoints" || verb == "permit") {
    long n = 0;
    // permit has three words and mountpoints four, the last being the number. The count is tested
    // first, so words[2] and words[3] are read only when they are there.
    if (c.words.size() != (verb == "permit" ? 3u : 4u) || !validNodeName(c.words[2]) ||
        (verb == "mountpoints" && !number(c.words[3], 0, 10000, &n)))
      return fprintf(err, "%s", usage("node").c_str()), 2;
    const std::string name = storeNodeName(c.words[2]);
    Store st;
    if (int rc = openStore(c, &st, false, err)) return rc;
    NodeRecord rec;
    if (st.getNode(name, &rec) != ST_OK) return fprintf(err, "bxmserv: node '%s' is not registered\n", name.c_str()), 1;
    int rc;
    if (verb == "mountpoints") {
      rc = st.setNodeMountPoints(name, (int)n);
    } else {
      // The record was just read from the store, so an option that is absent keeps the present
      // permission: `--archdelete yes` alone leaves fsDelete as it was. Anything but yes or no
      // returns before the store is written.
      auto yesNo = [&](const char* opt, bool* v) {
        if (!c.opts.count(opt)) return true;
        const std::string& t = c.opts.at(opt);
        if (t != "yes" && t != "no") return false;
        *v = t == "yes";
        return true;
      };
      if (!yesNo("archdelete", &rec.archiveDelete) || !yesNo("fsdelete", &rec.fsDelete))
        return fprintf(err, "bxmserv: --archdelete and --fsdelete take yes or no\n"), 2;
      rc = st.setNodePermission(name, rec.archiveDelete, rec.fsDelete);
    }
    if (rc != ST_OK) return fprintf(err, "bxmserv: %s\n", st.lastError().c_str()), 1;
    return 0;
  }
  if (verb == "list") {
    if (c.words.size() != 2) return fprintf(err, "bxmserv: node list takes no name\n"), 2;
    Store st;
    if (int rc = openStore(c, &st, false, err)) return rc;
    // Taken once, so all rows are judged for expiry at the same moment.
    int64_t now = (int64_t)time(nullptr);
    fprintf(out, "%-20s %-6s %-7s %-6s %-19s %-19s %-6s %-7s %-7s %s\n", "NAME", "LOCKED", "EXPIRED", "FAILED",
            "REGISTERED", "LASTACCESS", "MAXMP", "ARCHDEL", "FSDEL", "CONTACT");
    for (const NodeRecord& n : st.listNodes())
      fprintf(out, "%-20s %-6s %-7s %-6d %-19s %-19s %-6d %-7s %-7s %s\n", n.name.c_str(), n.locked ? "yes" : "no",
              n.expiredAt(now) ? "yes" : "no", n.failedSignOns, timeText(n.registered).c_str(),
              timeText(n.lastAccess).c_str(), n.maxMountPoints, n.archiveDelete ? "allow" : "deny",
              n.fsDelete ? "allow" : "deny", n.contact.c_str());
    return 0;
  }
  // Checked before the store is opened, and the reason why the chain of branches below needs no
  // last else.
  static const std::set<std::string> kVerbs = {"register", "update", "lock", "unlock", "expire", "remove"};
  if (!kVerbs.count(verb)) {
    fprintf(err, "bxmserv: unknown node command '%s'\n%s", verb.c_str(), usage("node").c_str());
    return 2;
  }
  if (c.words.size() != 3) {
    fprintf(err, "bxmserv: node %s needs one node name\n", verb.c_str());
    return 2;
  }
  if (!validNodeName(c.words[2])) {
    fprintf(err, "bxmserv: bad node name '%s' (1 to 64 characters, no blanks)\n", c.words[2].c_str());
    return 2;
  }
  const std::string name = storeNodeName(c.words[2]);
  Store st;
  // Only register may make a new store; the other commands work on a node that must be there
  // already.
  if (int rc = openStore(c, &st, verb == "register", err)) return rc;
  ServerConfig cfg = configLoad(st);
  int64_t now = (int64_t)time(nullptr);
  // With a limit of 90 days this adds 90 * 86400 = 7776000 seconds to now. A limit of 0 or less
  // gives 0 instead of a date.
  int64_t expires = cfg.passExpDays > 0 ? now + (int64_t)cfg.passExpDays * 86400 : 0;
  int rc = ST_OK;
  if (verb == "register" || verb == "update") {
    // Looked up before the prompt, so nobody types a password for nothing. Another process can
    // still add or remove the node in the meantime, and the tests of rc at the end catch that.
    if (verb == "register" && st.getNode(name, nullptr) == ST_OK) {
      fprintf(err, "bxmserv: node '%s' is registered already\n", name.c_str());
      return 1;
    }
    if (verb == "update" && st.getNode(name, nullptr) != ST_OK) {
      fprintf(err, "bxmserv: node '%s' is not registered\n", name.c_str());
      return 1;
    }
    std::string pw;
    if (readPassword(in, err, verb == "register" ? "Password: " : "New password: ", &pw)) return 1;
    // The key derivation needs the cipher. adminMain does this set-up for serve and connect only,
    // so it happens here for the node commands.
    setUp();
    unsigned char key[8];
    // The code page takes part in the derivation, so it is stored next to the key: the key by
    // itself would not tell how it was made.
    int krc = srvKeyFromPassword(pw.c_str(), cfg.codePage, key);
    // Wiped before krc is looked at, so the failure path is covered as well.
    wipe(&pw);
    if (krc != 0) {
      fprintf(err, "bxmserv: cannot derive the password key (%d)\n", krc);
      return 1;
    }
    if (verb == "register") {
      NodeRecord n;
      n.name = name;
      std::memcpy(n.key, key, 8);
      n.keyCodePage = cfg.codePage;
      n.contact = c.opts.count("contact") ? c.opts.at("contact") : "";
      n.registered = n.passwordSet = now;
      n.passwordExpires = expires;
      rc = st.addNode(n);
      std::memset(n.key, 0, 8);
    } else {
      rc = st.setNodeKey(name, key, cfg.codePage, now, expires);
    }
    std::memset(key, 0, 8);
  } else if (verb == "lock" || verb == "unlock") {
    rc = st.setNodeLocked(name, verb == "lock");
  } else if (verb == "expire") {
    // Sets the moment of expiry to now; the key itself is not touched.
    rc = st.setNodeExpires(name, now);
  } else if (verb == "remove") {
    rc = st.removeNode(name);
  }
  // lock, unlock, expire and remove do no lookup of their own, so for them this is where an
  // unknown node is reported.
  if (rc == ST_NOT_FOUND) {
    fprintf(err, "bxmserv: node '%s' is not registered\n", name.c_str());
    return 1;
  }
  if (rc == ST_EXISTS) {
    fprintf(err, "bxmserv: node '%s' is registered already\n", name.c_str());
    return 1;
  }
  if (rc != ST_OK) {
    fprintf(err, "bxmserv: %s\n", st.lastError().c_str());
    return 1;
  }
  return 0;
}

// ---- session ----

int cmdSession(const Cmd& c, FILE* out, FILE* err) {
  if (c.words.size() != 2 || (c.words[1] != "list" && c.words[1] != "log")) {
    fprintf(err, "bxmserv: session takes list or log\n%s", usage(c.words[0]).c_str());
    return 2;
  }
  Store st;
  if (int rc = openStore(c, &st, false, err)) return rc;
  if (c.words[1] == "log") {
    long id = 0;
    // The lower limit of 1 keeps 0 free to mean that no --session was given.
    if (c.opts.count("session") && !number(c.opts.at("session"), 1, 1L << 62, &id))
      return fprintf(err, "bxmserv: bad --session\n"), 2;
    // Brought into the stored form of node names, so that the comparison with the peaks below can
    // match.
    const std::string node = c.opts.count("node") ? storeNodeName(c.opts.at("node")) : "";
    fprintf(out, "%-8s %-20s %-3s %-24s %-8s %s\n", "SESSION", "NODE", "DIR", "VERB", "CODE", "SIZE");
    for (const VerbLogRec& r : st.listVerbLog(id, node))
      fprintf(out, "%-8lld %-20s %-3c %-24s %-8u %u\n", (long long)r.session, r.node.empty() ? "-" : r.node.c_str(),
              r.dir, verbNameOf(r.code).c_str(), r.code, r.size);
    // A second table with the highest session count of each node. --node narrows it here in the
    // loop, while --session has no effect on it.
    fprintf(out, "\n%-20s %s\n", "NODE", "PEAK");
    for (const auto& [n, peak] : st.listSessionPeaks())
      if (node.empty() || n == node) fprintf(out, "%-20s %d\n", n.c_str(), peak);
    return 0;
  }
  fprintf(out, "%-6s %-8s %-22s %-20s %-4s %-15s %-19s %s\n", "ID", "PID", "PEER", "NODE", "TYPE", "STATE",
          "STARTED", "LASTVERB");
  for (const SessionRecord& s : st.listSessions())
    fprintf(out, "%-6lld %-8lld %-22s %-20s %-4d %-15s %-19s %s\n", (long long)s.id, (long long)s.serverPid,
            s.peer.c_str(), s.node.empty() ? "-" : s.node.c_str(), s.clientType, s.state.c_str(),
            timeText(s.started).c_str(), s.lastVerb.empty() ? "-" : s.lastVerb.c_str());
  return 0;
}

// ---- set / show ----

int cmdSet(const Cmd& c, FILE* err) {
  if (c.words.size() != 3) {
    fprintf(err, "bxmserv: set takes a name and a value\n%s", usage("set").c_str());
    return 2;
  }
  std::string canon, why;
  // Checked before the store is opened, so a bad name or value does not leave a new store behind.
  // `canon` is the form that gets stored, in place of the text as typed.
  if (configCheck(c.words[1], c.words[2], &canon, &why) != 0) {
    fprintf(err, "bxmserv: %s\n", why.c_str());
    return 2;
  }
  Store st;
  // May create the store, so settings can be made before the server's first start.
  if (int rc = openStore(c, &st, true, err)) return rc;
  std::string name = c.words[1];
  // Stored in lower case, so the same setting typed as "Port" or "PORT" lands in one row and not
  // in two.
  for (char& ch : name) ch = (char)std::tolower((unsigned char)ch);
  if (st.setSetting(name, canon) != ST_OK) {
    fprintf(err, "bxmserv: %s\n", st.lastError().c_str());
    return 1;
  }
  return 0;
}

int cmdShow(const Cmd& c, FILE* out, FILE* err) {
  if (c.words.size() != 2 || c.words[1] != "settings") {
    fprintf(err, "bxmserv: show takes settings\n%s", usage(c.words[0]).c_str());
    return 2;
  }
  Store st;
  if (int rc = openStore(c, &st, false, err)) return rc;
  for (const auto& [name, value] : configList(st)) fprintf(out, "%s %s\n", name.c_str(), value.c_str());
  return 0;
}

// ---- fault ----

// Verbs whose answer carries a result the fault can set: the sign-on
// answers, the server's EndTxn (of a password transaction, or of the
// transaction that carries the verb), ConfirmResp, and the end of a
// retrieve batch.
bool hasResult(uint32_t code) {
  // A code that is not listed makes `fault set` refuse the verb. The other kinds of fault do not
  // ask this function.
  switch (code) {
    case VB_SignOn: case VB_SignOnEnhanced: case VB_SignOnAuth: case VB_SignOnAuthEx:
    case VB_BeginTxn: case VB_VerUpd: case VB_OpenReg: case VB_EndTxn: case VB_EndTxnEnhanced:
    case VB_BackIns: case VB_BackInsEnhanced: case VB_ArchIns: case VB_BackUpd: case VB_BackDel:
    case VB_BackRename: case VB_BackRebind: case VB_ArchDel: case VB_ArchUpd: case VB_GroupHandler:
    case VB_FSAdd: case VB_FSUpd: case VB_FSDel: case VB_CancelRestore:
    case VB_Confirm: case VB_CSStartOp: case VB_CSResults: case VB_ObjRtrv:
      return true;
  }
  return false;
}

// The verbs that cut and status faults can act on; the mount branch of cmdFault tests for the same
// three.
bool isRestoreVerb(uint32_t code) {
  return code == VB_NoQueryRestore || code == VB_ObjRtrv || code == VB_ObjNoQryRestore;
}

// Collects the options into one FaultRecord: first those that several kinds share, then those of
// the kind named by the second word. The store is opened for writing only after the checks have
// passed, so a refused command leaves no half-made fault. v is reused for each number and copied
// out at once.
int cmdFault(const Cmd& c, FILE* out, FILE* err) {
  if (c.words.size() != 2) {
    fprintf(err, "bxmserv: fault takes one command (set, drop-after, delay, mount, cut, status, clear, list)\n%s",
            usage(c.words[0]).c_str());
    return 2;
  }
  const std::string& verb = c.words[1];
  uint32_t code = 0;
  if (c.opts.count("verb")) {
    code = verbCodeOf(c.opts.at("verb"));
    // verbCodeOf answers 0 for a name it does not know, so code 0 can go on to mean that no --verb
    // was given.
    if (code == 0) {
      fprintf(err, "bxmserv: unknown verb '%s'\n", c.opts.at("verb").c_str());
      return 2;
    }
  }
  FaultRecord f;
  f.verb = code;
  long v = 0;
  if (c.opts.count("times")) {
    if (!number(c.opts.at("times"), 0, 1000000, &v)) return fprintf(err, "bxmserv: bad --times\n"), 2;
    // 0 has the same effect as leaving --times out: the fault stays until it is cleared, and the
    // list shows "always".
    f.remaining = (int)v;
  }
  if (c.opts.count("after")) {
    if (!number(c.opts.at("after"), 1, 1000000, &v)) return fprintf(err, "bxmserv: bad --after (1 or more)\n"), 2;
    // Turns a position that counts from 1 into the number of arrivals to let pass: --after 3 gives
    // skip 2. The list adds the 1 back.
    f.skip = (int)v - 1;
  }
  if (c.opts.count("object")) {
    if (!number(c.opts.at("object"), 1, 1000000, &v)) return fprintf(err, "bxmserv: bad --object\n"), 2;
    f.object = (int)v;
  }
  // list and clear stand before the test for a missing verb, since both work without one.
  if (verb == "list") {
    Store st;
    if (int rc = openStore(c, &st, false, err)) return rc;
    fprintf(out, "%-18s %-10s %-6s %-6s %-6s %-6s %-10s %s\n", "VERB", "KIND", "VALUE", "SECOND", "OBJECT", "AFTER",
            "BYTES", "TIMES");
    for (const FaultRecord& r : st.listFaults())
      fprintf(out, "%-18s %-10s %-6d %-6s %-6s %-6d %-10lld %s\n", verbNameOf(r.verb).c_str(), kindName(r.kind),
              r.value, r.value2 < 0 ? "-" : std::to_string(r.value2).c_str(),
              r.object ? std::to_string(r.object).c_str() : "-", r.skip + 1, (long long)r.bytes,
              r.remaining ? std::to_string(r.remaining).c_str() : "always");
    return 0;
  }
  if (verb == "clear") {
    Store st;
    if (int rc = openStore(c, &st, true, err)) return rc;
    // Without --verb the code is 0, and the second argument then asks for all faults to be
    // removed.
    return st.clearFaults(code, code == 0) == ST_OK ? 0 : (fprintf(err, "bxmserv: %s\n", st.lastError().c_str()), 1);
  }
  // Must come before the test for code 0, which would otherwise demand --verb.
  if (verb == "mount" && code == 0) f.verb = code = VB_NoQueryRestore;
  if (c.opts.count("object") && verb != "set" && verb != "mount" && verb != "status")
    return fprintf(err, "bxmserv: --object goes with fault set, mount and status\n"), 2;
  if (code == 0) {
    fprintf(err, "bxmserv: fault %s needs --verb\n", verb.c_str());
    return 2;
  }
  if (verb == "set") {
    if (!c.opts.count("result") || !number(c.opts.at("result"), 0, 255, &v)) {
      fprintf(err, "bxmserv: fault set needs --result N (0 to 255)\n");
      return 2;
    }
    // at("verb") cannot throw here: outside mount, a code other than 0 can only have come from
    // --verb.
    if (!hasResult(code)) {
      fprintf(err, "bxmserv: the answer to %s carries no result\n", c.opts.at("verb").c_str());
      return 2;
    }
    f.kind = FAULT_RESULT;
    f.value = (int)v;
    if (c.opts.count("second")) {
      // The second byte exists in one answer only, so it is refused with other verbs. Left out,
      // value2 keeps its default, and the list prints a dash for a negative one.
      if (code != VB_SignOnAuthEx || !number(c.opts.at("second"), 0, 255, &v)) {
        fprintf(err, "bxmserv: --second N (0 to 255) goes with SignOnAuthEx only\n");
        return 2;
      }
      f.value2 = (int)v;
    }
  } else if (verb == "drop-after") {
    f.kind = FAULT_DROP;
  } else if (verb == "mount") {
    if (code != VB_NoQueryRestore && code != VB_ObjRtrv && code != VB_ObjNoQryRestore) {
      fprintf(err, "bxmserv: a mount fault goes with NoQueryRestore, ObjRtrv or ObjNoQryRestore\n");
      return 2;
    }
    f.kind = FAULT_MOUNT;
    // A mount fault carries the object's number in value as well, with 1 when --object was not
    // given.
    f.value = f.object ? f.object : 1;
  } else if (verb == "cut") {
    if (!isRestoreVerb(code)) return fprintf(err, "bxmserv: a cut goes with NoQueryRestore, ObjRtrv or ObjNoQryRestore\n"), 2;
    f.kind = FAULT_CUT;
    const bool objs = c.opts.count("objects") != 0, bytes = c.opts.count("bytes") != 0;
    // Equal means both or neither was given; exactly one is wanted.
    if (objs == bytes) return fprintf(err, "bxmserv: fault cut needs --objects N or --bytes N\n"), 2;
    if (objs) {
      if (!number(c.opts.at("objects"), 1, 100000000, &v)) return fprintf(err, "bxmserv: bad --objects\n"), 2;
      // For a cut this is how many objects go out before the connection closes, while for status
      // and set it is the position of a single object.
      f.object = (int)v;
    } else {
      // number() would refuse counts of more than ten digits, so the text is parsed here. The
      // first character must be a digit, which rules out signs and blanks, and *end must be the
      // terminating zero, which rules out "10k".
      char* end = nullptr;
      const std::string& t = c.opts.at("bytes");
      long long n = std::strtoll(t.c_str(), &end, 10);
      if (t.empty() || !std::isdigit((unsigned char)t[0]) || *end || n < 1) return fprintf(err, "bxmserv: bad --bytes\n"), 2;
      f.bytes = n;
      f.object = 0;
    }
  } else if (verb == "status") {
    if (!isRestoreVerb(code)) return fprintf(err, "bxmserv: a status fault goes with NoQueryRestore, ObjRtrv or ObjNoQryRestore\n"), 2;
    if (!c.opts.count("status") || !number(c.opts.at("status"), 0, 255, &v))
      return fprintf(err, "bxmserv: fault status needs --status S (0 to 255)\n"), 2;
    f.kind = FAULT_STATUS;
    f.value = (int)v;
    // The first object is the default, as with mount.
    if (!f.object) f.object = 1;
  } else if (verb == "delay") {
    if (!c.opts.count("ms") || !number(c.opts.at("ms"), 0, 600000, &v)) {
      fprintf(err, "bxmserv: fault delay needs --ms N (0 to 600000)\n");
      return 2;
    }
    f.kind = FAULT_DELAY;
    // Milliseconds; the upper limit of 600000 is ten minutes.
    f.value = (int)v;
  } else {
    fprintf(err, "bxmserv: unknown fault command '%s'\n%s", verb.c_str(), usage("fault").c_str());
    return 2;
  }
  Store st;
  // May create the store, so faults can be laid down before a server first runs on it.
  if (int rc = openStore(c, &st, true, err)) return rc;
  if (st.setFault(f) != ST_OK) {
    fprintf(err, "bxmserv: %s\n", st.lastError().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

// Looks in the small table first and then asks sessVerbName. A name from there that begins with
// "(" is replaced by the decimal code, which verbCodeOf reads back as a number.
std::string verbNameOf(uint32_t code) {
  static const struct { const char* name; uint32_t code; } kExtended[] = {
      {"ExtendedData", VB_ExtendedData}, {"GetClientInfo", VB_GetClientInfo},
      {"GetClientInfoResp", VB_GetClientInfoResp}, {"GroupHandler", 0x3E00}, {"BackQryEnhanced3", 0x3F00},
      {"ObjNoQryRestore", VB_ObjNoQryRestore}};
  for (const auto& e : kExtended)
    if (e.code == code) return e.name;
  const char* n = sessVerbName(code);
  if (n[0] == '(') return std::to_string(code);
  return n;
}

// The reverse of verbNameOf, for names in any case and for numbers. Base 0 lets strtoul read
// decimal, hexadecimal and octal: "18", "0x12" and "022" all give 18. The answer is 0 for a text
// that is neither, so the number 0 looks the same as an unknown verb.
uint32_t verbCodeOf(const std::string& s) {
  if (s.empty()) return 0;
  char* end = nullptr;
  unsigned long n = std::strtoul(s.c_str(), &end, 0);
  // The first character must be a digit, because strtoul would also take "-1" and wrap it to a
  // huge number.
  if (end && *end == 0 && std::isdigit((unsigned char)s[0])) return (uint32_t)n;
  auto same = [&](const char* name) { return strcasecmp(name, s.c_str()) == 0; };
  // Goes through the one-byte codes by name, leaving out the mark value.
  for (uint32_t code = 1; code < 256; ++code)
    if (code != VERB_EXT_MARK && same(sessVerbName(code))) return code;
  // The same table as in verbNameOf. The two have to be changed together, or a name that `fault
  // list` prints would no longer be accepted by --verb.
  static const struct { const char* name; uint32_t code; } kExtended[] = {
      {"ExtendedData", VB_ExtendedData}, {"GetClientInfo", VB_GetClientInfo},
      {"GetClientInfoResp", VB_GetClientInfoResp}, {"GroupHandler", 0x3E00}, {"BackQryEnhanced3", 0x3F00},
      {"ObjNoQryRestore", VB_ObjNoQryRestore}};
  for (const auto& e : kExtended)
    if (same(e.name)) return e.code;
  return 0;
}

// Runs one command and returns the exit code: 0 for success, 1 when the work failed, 2 for a wrong
// command line. The steps are parse, help, option check, dispatch. The streams are parameters, so
// a caller can run commands inside its own process and collect the output.
int adminMain(const std::vector<std::string>& args, FILE* in, FILE* out, FILE* err) {
  Cmd c;
  if (int rc = parse(args, &c, err)) return rc;
  // Help is answered before the options are checked, so `node list --port 1 --help` still prints
  // the usage. An option that parse itself refuses is reported first.
  if (c.help || (!c.words.empty() && c.words[0] == "help")) {
    // `help node` and `node --help` both pick "node"; `help` or `--help` alone gives an empty
    // name, which usage answers with everything.
    std::string command = c.words.empty() ? "" : c.words[0] == "help" ? (c.words.size() > 1 ? c.words[1] : "") : c.words[0];
    fprintf(out, "%s", usage(command).c_str());
    return 0;
  }
  if (c.words.empty()) {
    fprintf(err, "bxmserv: no command given\n%s", usage("").c_str());
    return 2;
  }
  if (int rc = checkOptions(c, err)) return rc;
  const std::string& w = c.words[0];
  if (w == "serve") {
    if (c.words.size() != 1) return fprintf(err, "bxmserv: serve takes options only\n"), 2;
    // Comes before cmdServe, because the server's sessions use the heap lock and the cipher from
    // several threads.
    setUp();
    return cmdServe(c, out, err);
  }
  if (w == "connect") {
    if (c.words.size() != 1) return fprintf(err, "bxmserv: connect takes options only\n"), 2;
    setUp();
    return cmdConnect(c, in, err);
  }
  if (w == "node") return cmdNode(c, in, out, err);
  if (w == "session") return cmdSession(c, out, err);
  if (w == "set") return cmdSet(c, err);
  if (w == "show") return cmdShow(c, out, err);
  if (w == "fault") return cmdFault(c, out, err);
  if (w == "policy") return cmdPolicy(c, out, err);
  if (w == "schedule") return cmdSchedule(c, out, err);
  if (w == "filespace") return cmdFilespace(c, out, err);
  if (w == "object") return cmdObject(c, out, err);
  if (w == "backupset") return cmdBackupSet(c, out, err);
  if (w == "event") return cmdEvent(c, out, err);
  if (w == "expire") return cmdExpire(c, out, err);
  // Reached when no name above matched. checkOptions lets such a command line pass, so the message
  // names the command and not one of its options.
  fprintf(err, "bxmserv: unknown command '%s'\n%s", w.c_str(), usage("").c_str());
  return 2;
}

}  // namespace bxms
