// The administration commands, as scripts run them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fstream>
#include <sstream>
#include "bxmservfixture.h"
#include "config.h"

namespace {

using orva::test::BxmServ;

// Runs the bxmserv binary one command at a time and checks what a script would see: the exit code,
// standard output and standard error. Each test builds its own BxmServ and so starts from a fresh
// store directory; most then call registerNode or set, which go through the same command path and
// give later commands something to act on. The tables pair a command line with its expected
// outcome, and their rows run in order against one shared store. The helper slurp returns a file's
// bytes, or an empty string when the file cannot be opened, so a database without a write-ahead
// file can be searched the same way.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(BxmServAdmin, RegisterReadsThePasswordFromStandardInputAndKeepsOnlyItsKey) {
  BxmServ s;
  std::string out, err;
  // The password is the line on standard input and never an argument. The name goes in as alpha
  // and the list is searched for ALPHA, so this also pins the folding of node names to upper case.
  ASSERT_EQ(0, s.admin({"node", "register", "alpha", "--contact", "Ann"}, "TopSecret99\n", &out, &err)) << err;
  ASSERT_EQ(0, s.admin({"node", "list"}, "", &out, &err)) << err;
  EXPECT_NE(std::string::npos, out.find("ALPHA")) << out;
  EXPECT_NE(std::string::npos, out.find("Ann")) << out;
  std::string db = s.store() + "/bxmserv.db";
  struct stat st;
  ASSERT_EQ(0, stat(db.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, stat(s.store().c_str(), &st));
  // The mask 077 keeps only the group and other bits, so any owner mode passes: 0700 gives 0,
  // while 0750 would leave 050 and fail.
  EXPECT_EQ(0u, st.st_mode & 077);
  // In SQLite's write-ahead mode, fresh pages can sit in the -wal file until a checkpoint moves
  // them, so a search of the main file alone could miss a password that was just written.
  std::string bytes = slurp(db) + slurp(db + "-wal");
  EXPECT_EQ(std::string::npos, bytes.find("TopSecret99"));
  // Catches a password that was folded to upper case before it was stored, which the search for
  // the typed spelling would not find.
  EXPECT_EQ(std::string::npos, bytes.find("TOPSECRET99"));
}

TEST(BxmServAdmin, CommandErrorsArePlainMessagesWithANonZeroExit) {
  BxmServ s;
  // Gives the first row its clash: node1 in the table and NODE1 here must count as the same name.
  ASSERT_EQ(0, s.registerNode("NODE1", "pw"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    // In these rows 2 goes with a command line that is refused as written, such as a bad name,
    // value or option, and 1 with a well-formed command that fails on its input, its files or the
    // state of the store.
    int exitCode;
    // A fragment looked for anywhere in standard error, so the rest of the wording may change
    // without breaking the row.
    const char* message;
  } cases[] = {
      {"registered twice", {"node", "register", "node1"}, "pw\n", 1, "registered already"},
      {"password on the command line", {"node", "register", "X", "--password", "pw"}, "", 2, "standard input"},
      {"no password", {"node", "register", "NODE2"}, "", 1, "no password"},
      {"password too long", {"node", "register", "NODE2"}, std::string(65, 'p') + "\n", 1, "1 to 64"},
      {"unknown node", {"node", "lock", "NOBODY"}, "", 1, "not registered"},
      {"name with a blank", {"node", "register", "A B"}, "pw\n", 2, "bad node name"},
      {"bad setting value", {"set", "authentication", "maybe"}, "", 2, "on or off"},
      {"unknown setting", {"set", "colour", "blue"}, "", 2, "unknown setting"},
      {"fault on a verb without a result", {"fault", "set", "--verb", "Identify", "--result", "3"}, "", 2,
       "carries no result"},
      {"fault on an unknown verb", {"fault", "drop-after", "--verb", "Nonsense"}, "", 2, "unknown verb"},
      {"delay without ms", {"fault", "delay", "--verb", "SignOn"}, "", 2, "--ms"},
      {"unknown command", {"frobnicate"}, "", 2, "unknown command"},
      {"connect without a CA", {"connect", "--address", "127.0.0.1", "--port", "1", "--tls-cert", "c", "--tls-key", "k"},
       "pw\n", 2, "connect needs --tls-ca"},
      {"connect to a bad port", {"connect", "--address", "127.0.0.1", "--port", "0", "--tls-ca", "a", "--tls-cert", "c",
       "--tls-key", "k"}, "pw\n", 2, "bad port"},
      {"connect without the key's password",
       {"connect", "--address", "127.0.0.1", "--port", "1", "--tls-ca", "a", "--tls-cert", "c", "--tls-key", "k"}, "",
       1, "no password"},
      {"connect with files that are not there",
       {"connect", "--address", "127.0.0.1", "--port", "1", "--tls-ca", "a", "--tls-cert", "/nonexistent/c",
        "--tls-key", "k"}, "pw\n", 1, "cannot use the certificate '/nonexistent/c'"},
  };
  // No row is expected to succeed, so none changes what the next one finds; NODE2, for instance,
  // is still unregistered each time it is used.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    EXPECT_EQ(c.exitCode, s.admin(c.args, c.input, &out, &err));
    EXPECT_NE(std::string::npos, err.find(c.message)) << err;
    // A find result of 0 means that the text begins with the program's name; a message without the
    // prefix gives npos, and one with text before it a larger position.
    EXPECT_EQ(0u, err.find("bxmserv: ")) << err;
  }
}

// An option the command does not take is refused, not ignored: `expire
// --node N` must not expire every node's versions; and a command line
// missing its command says so on its first line before the usage.
TEST(BxmServAdmin, OptionsACommandDoesNotTakeAreRefused) {
  BxmServ s;
  // The rows that must pass name NODE1, and a list for a node that is not registered ends with
  // code 1, so it has to exist before the loop.
  ASSERT_EQ(0, s.registerNode("NODE1", "pw"));
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    // The whole first line with its newline, compared exactly, so that usage text may follow it
    // but not come before it. The rows that succeed expect an empty string.
    const char* firstLine;
  } cases[] = {
      {{"expire", "--node", "NODE1"}, 2, "bxmserv: expire takes no option --node\n"},
      {{"object", "verify", "--node", "NODE1"}, 2, "bxmserv: object takes no option --node\n"},
      {{"node", "list", "--verexists", "3"}, 2, "bxmserv: node takes no option --verexists\n"},
      {{"node", "register", "N2", "--force"}, 2, "bxmserv: node register takes no option --force\n"},
      {{"filespace", "list", "--fsid", "3"}, 2, "bxmserv: filespace list takes no option --fsid\n"},
      {{"policy", "activate", "STANDARD", "STANDARD", "--default"}, 2, "bxmserv: policy takes no option --default\n"},
      {{"policy", "copygroup", "define", "STANDARD", "STANDARD", "STANDARD", "backup", "--retention", "5"}, 2,
       "bxmserv: policy copygroup takes no option --retention\n"},
      {{"backupset", "list", "--retention", "5"}, 2, "bxmserv: backupset list takes no option --retention\n"},
      {{"fault", "delay", "--verb", "SignOn", "--ms", "5", "--result", "3"}, 2,
       "bxmserv: fault delay takes no option --result\n"},
      {{"schedule", "associate", "STANDARD", "S", "NODE1", "--start", "now"}, 2,
       "bxmserv: schedule takes no option --start\n"},
      {{"serve", "--now", "+1d"}, 2, "bxmserv: serve takes no option --now\n"},
      {{"set", "lockafter", "3", "--node", "NODE1"}, 2, "bxmserv: set takes no option --node\n"},
      {{"object", "list", "--node", "NOBODY"}, 1, "bxmserv: node 'NOBODY' is not registered\n"},
      {{"filespace", "list", "--node", "nobody"}, 1, "bxmserv: node 'NOBODY' is not registered\n"},
      {{"node", "domain", "nobody", "STANDARD"}, 1, "bxmserv: node 'NOBODY' is not registered\n"},
      {{}, 2, "bxmserv: no command given\n"},
      {{"node"}, 2, "bxmserv: node needs a command\n"},
      {{"session"}, 2, "bxmserv: session takes list or log\n"},
      {{"show", "nothing"}, 2, "bxmserv: show takes settings\n"},
      {{"fault"}, 2, "bxmserv: fault takes one command (set, drop-after, delay, mount, cut, status, clear, list)\n"},
      // What each command does take still passes.
      {{"event", "list", "--node", "NODE1"}, 0, ""},
      {{"object", "list", "--node", "NODE1", "--fsid", "1"}, 0, ""},
      {{"policy", "class", "define", "STANDARD", "STANDARD", "C2", "--default", "--description", "d"}, 0, ""},
      {{"schedule", "define", "STANDARD", "S", "--action", "incremental", "--start", "now", "--dayofweek", "mon"}, 0, ""},
      {{"expire", "--now", "+1d"}, 0, ""},
  };
  for (const Case& c : cases) {
    std::string what;
    // These rows carry no label, so the joined arguments serve as one in a failure message.
    for (const std::string& a : c.args) what += a + " ";
    SCOPED_TRACE(what);
    std::string out, err;
    // The fixture appends --store and the directory to the arguments, so the row with no arguments
    // still runs with that option and tests a missing command, not a bare program name.
    EXPECT_EQ(c.exitCode, s.admin(c.args, "", &out, &err)) << err;
    // For an error text "abc\nusage", find gives 3 and the count becomes 4, which keeps the
    // newline. For empty text npos is passed on as it is, and the result is empty too.
    EXPECT_EQ(c.firstLine, err.substr(0, err.find('\n') + (err.empty() ? 0 : 1)));
  }
}

TEST(BxmServAdmin, NodeStatesShowInTheList) {
  BxmServ s;
  ASSERT_EQ(0, s.registerNode("NODE1", "pw"));
  ASSERT_EQ(0, s.registerNode("NODE2", "pw"));
  ASSERT_EQ(0, s.admin({"node", "lock", "NODE1"}));
  // The lower-case spelling must reach the node registered as NODE2; the row read below shows it
  // did.
  ASSERT_EQ(0, s.admin({"node", "expire", "node2"}));
  std::string out;
  ASSERT_EQ(0, s.admin({"node", "list"}, "", &out));
  std::istringstream in(out);
  std::string header, l1, l2;
  // The checks below rely on the order of the output: one header line, then NODE1, then NODE2.
  std::getline(in, header);
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_EQ(0u, header.find("NAME"));
  std::istringstream f1(l1), f2(l2);
  std::string name, locked, expired;
  // Extraction splits on blanks, so the widths of the columns do not matter, only that name,
  // locked and expired are the first three.
  f1 >> name >> locked >> expired;
  EXPECT_EQ("NODE1", name);
  EXPECT_EQ("yes", locked);
  EXPECT_EQ("no", expired);
  f2 >> name >> locked >> expired;
  EXPECT_EQ("NODE2", name);
  EXPECT_EQ("no", locked);
  EXPECT_EQ("yes", expired);
  // A new password clears the expiry.
  ASSERT_EQ(0, s.admin({"node", "update", "NODE2"}, "other\n"));
  // NODE1 held the only other yes, in its locked column. With it gone, a list without any yes
  // shows that the new password cleared the expiry of NODE2.
  ASSERT_EQ(0, s.admin({"node", "remove", "NODE1"}));
  ASSERT_EQ(0, s.admin({"node", "list"}, "", &out));
  EXPECT_EQ(std::string::npos, out.find("NODE1"));
  EXPECT_EQ(std::string::npos, out.find("yes")) << out;
}

TEST(BxmServAdmin, SettingsAreStoredAndShown) {
  BxmServ s;
  // Given in capitals and expected back as off, so values are checked for case folding as well as
  // for storage.
  ASSERT_EQ(0, s.set("authentication", "OFF"));
  ASSERT_EQ(0, s.set("registration", "open"));
  // Out of order and with 6 twice on purpose: the settings must show 5,6,10, sorted and without
  // the duplicate.
  ASSERT_EQ(0, s.set("capabilities", "10,6,5,6"));
  std::string out;
  ASSERT_EQ(0, s.admin({"show", "settings"}, "", &out));
  EXPECT_NE(std::string::npos, out.find("authentication off\n")) << out;
  EXPECT_NE(std::string::npos, out.find("registration open\n")) << out;
  EXPECT_NE(std::string::npos, out.find("capabilities 5,6,10\n")) << out;
  // Nothing above sets lockafter, so this line shows that settings left alone are listed with
  // their default.
  EXPECT_NE(std::string::npos, out.find("lockafter 5\n")) << out;
}

TEST(BxmServAdmin, AMissingStoreIsReported) {
  BxmServ s;  // nothing created yet
  std::string err;
  EXPECT_EQ(1, s.admin({"node", "list"}, "", nullptr, &err));
  EXPECT_NE(std::string::npos, err.find("no store")) << err;
}

TEST(BxmServAdmin, ServeReportsAPortInUse) {
  BxmServ a;
  ASSERT_EQ(0, a.start());
  BxmServ b;
  std::string err;
  // The port is held by the first server, so this serve has to end by itself with code 1. If it
  // did listen, admin would wait for its limit, kill it and fail the test.
  EXPECT_EQ(1, b.admin({"serve", "--port", std::to_string(a.port())}, "", nullptr, &err));
  EXPECT_NE(std::string::npos, err.find("cannot listen")) << err;
  EXPECT_EQ(0, a.stop());
}

TEST(BxmServAdmin, HelpShowsEveryCommandSettingAndFault) {
  BxmServ s;
  const char* commands[] = {"serve --store", "node register", "node update", "node lock|unlock|expire|remove",
                            "node list", "session list", "set NAME VALUE", "show settings", "fault set --verb",
                            "fault drop-after", "fault delay", "fault clear", "fault list"};
  // The last two literals have no comma between them and join into one string, so the array has
  // three entries and the verb names must appear as one unbroken list.
  const char* faults[] = {"drop-after  the connection", "delay       the answer", "SignOn, SignOnEnhanced, SignOnAuth, "
                          "SignOnAuthEx, BeginTxn, VerUpd, OpenReg, EndTxn"};
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    SCOPED_TRACE(args[0]);
    std::string out, err;
    ASSERT_EQ(0, s.admin(args, "", &out, &err)) << err;
    for (const char* c : commands) EXPECT_NE(std::string::npos, out.find(std::string("bxmserv ") + c)) << c;
    // The names come from the configuration table itself, so a setting added there without a help
    // line fails here. The leading newline and indent tie the match to the start of a line, and
    // the trailing blank keeps a name from matching a longer one that begins with it.
    for (const std::string& name : bxms::configNames())
      EXPECT_NE(std::string::npos, out.find("\n  " + name + " ")) << name;
    for (const char* f : faults) EXPECT_NE(std::string::npos, out.find(f)) << f;
    EXPECT_EQ("", err);
  }
  // A command's own help: its lines, and the settings or faults it takes.
  struct Case {
    std::vector<std::string> args;
    // Texts that the command's own help must contain, and texts of other commands that must stay
    // out of it.
    std::vector<std::string> has, hasNot;
  } cases[] = {
      {{"set", "--help"}, {"bxmserv set NAME VALUE", "\n  maxperaddress ", "\n  verbtimeout "}, {"fault list"}},
      {{"fault", "-h"}, {"bxmserv fault drop-after", "drop-after  the connection"}, {"\n  maxverb "}},
      {{"node", "lock", "--help"}, {"bxmserv node register"}, {"fault list", "\n  maxverb "}},
      {{"help", "serve"}, {"bxmserv serve --store", "\n  sendtimeout "}, {"bxmserv node register"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::string out, err;
    ASSERT_EQ(0, s.admin(c.args, "", &out, &err)) << err;
    for (const std::string& t : c.has) EXPECT_NE(std::string::npos, out.find(t)) << t << "\n" << out;
    for (const std::string& t : c.hasNot) EXPECT_EQ(std::string::npos, out.find(t)) << t;
  }
}

}  // namespace

namespace {

// Backup sets: defined once per node and name, names a query can carry,
// listed with their retention.
TEST(BxmServAdmin, BackupSetsAreDefinedOncePerNodeAndName) {
  orva::test::BxmServ s;
  ASSERT_EQ(0, s.registerNode("NODE1", "pw"));
  std::string out, err;
  ASSERT_EQ(0, s.admin({"backupset", "define", "node1", "weekly.1", "--retention", "nolimit", "--description", "w"},
                       "", &out, &err))
      << err;
  struct Case {
    std::vector<std::string> args;
    // Here too 1 means that the store refused a well-formed request, and 2 that an argument was
    // unacceptable in itself.
    int rc;
  } cases[] = {
      {{"backupset", "define", "NODE1", "WEEKLY.1"}, 1},                 // exists (names compare upper-cased)
      {{"backupset", "define", "NODE2", "X"}, 1},                        // unknown node
      {{"backupset", "define", "NODE1", "WEEK*"}, 2},                    // a wildcard
      {{"backupset", "define", "NODE1", std::string(56, 'S')}, 2},       // longer than a query holds
      {{"backupset", "define", "NODE1", "Y", "--retention", "10000"}, 2},
  };
  for (const Case& c : cases) {
    // Each row has the set's name as its fourth argument, so this index is valid for every row; a
    // new row must keep that.
    SCOPED_TRACE(c.args[3]);
    EXPECT_EQ(c.rc, s.admin(c.args, "", &out, &err)) << err;
  }
  ASSERT_EQ(0, s.admin({"backupset", "list", "--node", "NODE1"}, "", &out, &err)) << err;
  EXPECT_NE(out.find("WEEKLY.1"), std::string::npos) << out;
  EXPECT_NE(out.find("nolimit"), std::string::npos) << out;
  // The definition for NODE2 was refused above and the list is limited to NODE1, so the name must
  // not appear.
  EXPECT_EQ(out.find("NODE2"), std::string::npos) << out;
}

}  // namespace
