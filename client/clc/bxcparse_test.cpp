// The command parser: every row of the command table by its minimum
// abbreviation, subcommands, the option lists, quotes, operand limits,
// file lists, nested macros, the argument vector and the scheduler's
// commands.
#include "bxcparse.h"
#include <string>
#include <vector>
#include "clctest.h"
#include "optnames.h"

namespace {

using clctest::captured;
using clctest::msg;

// The fixture adds nothing to ClcTest. The tests share the one process-wide bxcCommand, so a test
// that sets a field of it by hand, as the abbreviation test does with cmdRunning, also puts it
// back.
class Parser : public clctest::ClcTest {};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Every command row: the shortest accepted abbreviation selects it, one
// character less does not (or selects an earlier row).
TEST_F(Parser, EveryCommandRowByItsMinimum) {
  struct Row {
    const char* name;
    int min;
    uint32_t code;
  };
  // The order of these rows is part of what is checked, since index i walks this list and
  // bxcCmdTable in step. A row added to the command table needs its row here at the same place, or
  // the name comparisons from there on fail.
  const Row rows[] = {{"?", 1, 2},         {"ARCHIVE", 1, 1},   {"BACKUP", 1, 37},   {"CANCEL", 1, 32},
                      {"DELETE", 1, 10},   {"HELP", 1, 2},      {"INCREMENTAL", 1, 3}, {"LOOP", 4, 9},
                      {"MACRO", 2, 24},    {"QUERY", 1, 7},     {"QUIT", 3, 99},     {"RESTART", 5, 33},
                      {"RESTORE", 3, 4},   {"RETRIEVE", 3, 5},  {"REGBACK", 4, 30},  {"REGREST", 4, 31},
                      {"EVENTBACK", 6, 34}, {"EVENTREST", 6, 35}, {"SCHEDULE", 3, 12}, {"SELECTIVE", 1, 6},
                      {"SET", 3, 11},      {"SHOW", 4, 36}};
  int i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(bxcCmdTable[i].name, r.name);
    EXPECT_EQ(bxcCmdTable[i].minAbbrev, r.min);
    ++i;
    int idx = -1;
    // For RESTORE with minimum 3, shortest is "RES", its lower-case form is "res", and the
    // rejected form one letter shorter is "RE". The full name has to give the same code as its
    // abbreviations.
    std::string full = r.name, shortest = full.substr(0, (size_t)r.min);
    EXPECT_EQ(bxcLookupCommand(full.c_str(), &idx), r.code);
    EXPECT_EQ(bxcLookupCommand(shortest.c_str(), &idx), r.code);
    std::string lower = shortest;
    for (char& c : lower) c = (char)tolower(c);
    EXPECT_EQ(bxcLookupCommand(lower.c_str(), &idx), r.code);
    EXPECT_EQ(bxcLookupCommand((full + "X").c_str(), &idx), 0u) << "longer than the name";
    if (r.min > 1) {
      // Only a different code is asked for, not 0, because a shorter word may belong to another
      // command. "QU" is too short for QUIT but selects QUERY, whose minimum is 1; "REST" is too
      // short for RESTART but is a valid RESTORE.
      EXPECT_NE(bxcLookupCommand(full.substr(0, (size_t)r.min - 1).c_str(), &idx), r.code);
    }
  }
  // i has passed the last expected row here, so the nameless end row must follow at once. An extra
  // command at the end of the table would fail this check.
  EXPECT_EQ(bxcCmdTable[i].name, nullptr);
}

TEST_F(Parser, AbbreviationsResolveByRowOrder) {
  int idx;
  // Two rules work together: the word must be a prefix of the name and have at least the row's
  // minimum length. "q" is enough for QUERY but not for QUIT (minimum 3), while "qui" is no prefix
  // of QUERY and so reaches QUIT.
  EXPECT_EQ(bxcLookupCommand("q", &idx), (uint32_t)BXC_CMD_QUERY);
  EXPECT_EQ(bxcLookupCommand("qui", &idx), (uint32_t)BXC_CMD_QUIT);
  // "res" begins both RESTART and RESTORE, but RESTART asks for five letters, so RESTORE gets it.
  // "resta" no longer fits RESTORE and has the five letters.
  EXPECT_EQ(bxcLookupCommand("res", &idx), (uint32_t)BXC_CMD_RESTORE);
  EXPECT_EQ(bxcLookupCommand("resta", &idx), (uint32_t)BXC_CMD_RESTART);
  EXPECT_EQ(bxcLookupCommand("s", &idx), (uint32_t)BXC_CMD_SELECTIVE);
  // SHOW is the one name that starts with "sh", and it needs all four letters. A failed lookup
  // gives code 0 and also sets the row index to -1, so a caller must not use the index before
  // checking it.
  EXPECT_EQ(bxcLookupCommand("sh", &idx), 0u);
  EXPECT_EQ(idx, -1);
  // The literal is split because a hex escape takes in every hex digit that follows, and the "a"
  // of "anything" would become part of it. The escape character alone decides; the text after it
  // does not matter.
  EXPECT_EQ(bxcLookupCommand("\x1b" "anything", &idx), (uint32_t)BXC_CMD_ESC);
  bxcCommand.cmdRunning = 1;
  EXPECT_EQ(bxcLookupCommand("schedule", &idx), 0u) << "no SCHEDULE while a driver runs";
  bxcCommand.cmdRunning = 0;
}

TEST_F(Parser, SubcommandTables) {
  struct Case {
    std::vector<std::string> args;
    uint32_t code, sub;
  };
  // One numbering serves every table, so "f", "filesy", "dr" and "v" after DELETE all give 4.
  // Where the subcommand is optional, a word that matches none stays an operand: "restore c:\x"
  // gives 33, the code for no subcommand. "query t" gives 10 and the longer "query tsa" gives 14.
  const Case cases[] = {
      {{"backup", "i"}, 37, 15},          {{"backup", "nd"}, 37, 16},           {{"backup", "b"}, 37, 17},
      {{"backup", "se"}, 37, 19},         {{"backup", "activedirectory"}, 37, 30}, {{"backup", "actived"}, 37, 30},
      {{"backup", "certs"}, 37, 24},      {{"backup", "clusterdb"}, 37, 27},    {{"backup", "compl"}, 37, 23},
      {{"backup", "e"}, 37, 25},          {{"backup", "fr"}, 37, 26},           {{"backup", "re"}, 37, 31},
      {{"backup", "rs"}, 37, 32},         {{"backup", "sysf"}, 37, 28},         {{"backup", "sysv"}, 37, 29},
      {{"backup"}, 37, 33},               {{"cancel", "r"}, 32, 8},             {{"delete", "ac"}, 10, 1},
      {{"delete", "ar", "x"}, 10, 2},     {{"delete", "f"}, 10, 4},             {{"delete", "filesy"}, 10, 4},
      {{"delete", "dr"}, 10, 4},          {{"delete", "v"}, 10, 4},             {{"query", "ac"}, 7, 1},
      {{"query", "ar"}, 7, 2},            {{"query", "b"}, 7, 3},               {{"query", "f"}, 7, 4},
      {{"query", "i"}, 7, 15},            {{"query", "m"}, 7, 5},               {{"query", "r"}, 7, 8},
      {{"query", "sc"}, 7, 9},            {{"query", "se"}, 7, 11},             {{"query", "tsa"}, 7, 14},
      {{"query", "t"}, 7, 10},            {{"query", "n"}, 7, 16},              {{"query", "backupset"}, 7, 18},
      {{"query", "serverspecificinfo"}, 7, 19}, {{"query", "sysvol"}, 7, 29},   {{"restart", "r"}, 33, 8},
      {{"restore", "b"}, 4, 17},          {{"restore", "file"}, 4, 21},         {{"restore", "i"}, 4, 15},
      {{"restore", "nd"}, 4, 16},         {{"restore", "backupset"}, 4, 18},    {{"restore", "reg"}, 4, 31},
      {{"restore", "c:\\x"}, 4, 33},      {{"retrieve", "c:\\x"}, 5, 33},       {{"archive", "c:\\x"}, 1, 33},
      {{"set", "a"}, 11, 1},              {{"set", "p"}, 11, 7},                {{"show", "cluster"}, 36, 27},
      {{"show", "developers"}, 36, 12},   {{"show", "inclexcl"}, 36, 13},       {{"show", "o"}, 36, 6},
      {{"show", "plugin"}, 36, 20},       {{"show", "se"}, 36, 11},             {{"show", "cache"}, 36, 22},
      {{"incremental"}, 3, 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    // A failed parse ends the whole test here, so the codes are not compared against a record left
    // half filled; the rows after the failing one are then not tried.
    ASSERT_EQ(parseArgs(c.args), 0) << captured();
    EXPECT_EQ(bxcCommand.cmdCode, c.code);
    EXPECT_EQ(bxcCommand.subCode, c.sub);
  }
}

TEST_F(Parser, RequiredSubcommandsAndMinimums) {
  struct Case {
    std::vector<std::string> args;
    const char* command;
  };
  // For these commands a missing or unmatched subcommand is an error, unlike the bare "backup"
  // accepted above. "backups" is longer than the name it resembles, "developer" is one letter
  // below its minimum, and an option such as -subdir=yes does not count as the subcommand.
  const Case refused[] = {{{"query"}, "QUERY"},          {{"query", "backups"}, "QUERY"},
                          {{"query", "c:\\x"}, "QUERY"},   {{"delete"}, "DELETE"},
                          {{"set", "x"}, "SET"},           {{"show", "clust"}, "SHOW"},
                          {{"show", "developer"}, "SHOW"}, {{"show", "inclexc"}, "SHOW"},
                          {{"cancel"}, "CANCEL"},          {{"restart", "x"}, "RESTART"},
                          {{"query", "-subdir=yes"}, "QUERY"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    EXPECT_EQ(parseArgs(c.args), -1);
    // The whole captured text is compared, so a refused line must report this message once and
    // nothing else. The message carries the full command name.
    EXPECT_EQ(captured(), msg(1138, c.command));
  }
}

TEST_F(Parser, FirstWordUnknownOrEmpty) {
  // Without a command word the first command becomes LOOP, and options alone do not change that:
  // -quiet is processed and the result is still LOOP.
  EXPECT_EQ(parseArgs({}), 0);
  EXPECT_EQ(bxcCommand.cmdCode, (uint32_t)BXC_CMD_LOOP);
  EXPECT_EQ(parseArgs({"-optfile=C:\\x.opt"}), 0) << captured();
  EXPECT_EQ(bxcCommand.cmdCode, (uint32_t)BXC_CMD_LOOP);
  EXPECT_EQ(parseArgs({"-quiet"}), 0) << captured();
  EXPECT_EQ(bxcCommand.cmdCode, (uint32_t)BXC_CMD_LOOP);
  // The word is an operand of LOOP, which takes none.
  EXPECT_EQ(parseArgs({"sh"}), -1);
  // Because the missing command is taken as LOOP, "sh" is reported as a surplus operand with two
  // messages and not as an unknown command. On a later line the same word gives 1141.
  EXPECT_EQ(captured(), msg(1038, "sh") + msg(1820));
  // A later line with an unknown word.
  EXPECT_EQ(parseLine("sh x"), -1);
  // Only the end of the captured text is compared, so other output may stand in front of the
  // message. If the text were shorter than the message, the unsigned subtraction would wrap and
  // substr would throw.
  EXPECT_EQ(captured().substr(captured().size() - msg(1141, "sh").size()), msg(1141, "sh"));
  EXPECT_EQ(parseLine("\x1b"), 0);
  EXPECT_EQ(bxcCommand.cmdCode, (uint32_t)BXC_CMD_ESC);
}

TEST_F(Parser, OptionLists) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    unsigned msgNum;  // 0: none expected
  };
  // Two refusals are told apart: 1108 for an option that exists but does not belong to this
  // command, 1107 for a word that is not accepted as an option at all. The lists go by subcommand
  // too: -latest passes with "restore" and fails with "restore image". -quiet and -dateformat pass
  // although they are not specific to INCREMENTAL.
  const Case cases[] = {
      {{"incr", "-subdir=yes"}, 0, 0},
      {{"incr", "-description=x"}, -1, 1108},
      {{"archive", "-description=x", "c:\\a"}, 0, 0},
      {{"sel", "-incrbydate"}, -1, 1108},
      {{"incr", "-incrbydate"}, 0, 0},
      {{"incr", "-quiet"}, 0, 0},
      {{"incr", "-dateformat=1"}, 0, 0},
      {{"incr", "-tcpport=1600"}, 0, 0},
      {{"incr", "-language=ENU"}, -1, 1107},
      {{"incr", "-nosuchoption"}, -1, 1107},
      {{"incr", "-"}, -1, 1107},
      {{"restore", "-latest", "c:\\a"}, 0, 0},
      {{"restore", "image", "-latest", "c:\\a"}, -1, 1108},
      {{"restore", "image", "-nobase", "c:\\a"}, 0, 0},
      {{"restore", "image", "-drecover"}, -1, 1107},
      {{"query", "tracestatus", "-off"}, 0, 0},
      {{"query", "backup", "-off"}, -1, 1108},
      {{"regrest", "-activatekey=yes"}, 0, 0},
      {{"regback", "-activatekey=yes"}, -1, 1108},
      {{"delete", "archive", "-noprompt", "x"}, 0, 0},
      {{"query", "backupset", "-scrollp=yes"}, 0, 0},
      {{"backup", "image", "-mode=s", "c:"}, 0, 0},
      {{"incr", "-mode=s"}, -1, 1108},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(parseArgs(c.args), c.rc) << captured();
    if (c.msgNum) {
      // Only the first eight characters, which include the message number, are compared, because
      // the inserted texts differ from case to case. The exact wording is checked in the next
      // test.
      EXPECT_EQ(captured().substr(0, 8), msg(c.msgNum, "", "").substr(0, 8)) << captured();
    } else {
      EXPECT_EQ(captured(), "");
    }
  }
}

TEST_F(Parser, OptionNotForCommandNamesOptionAndCommand) {
  EXPECT_EQ(parseArgs({"incremental", "-description=x"}), -1);
  EXPECT_EQ(captured(), msg(1108, "-description=x", "INCREMENTAL"));
  EXPECT_EQ(parseArgs({"incr", "-language=ENU"}), -1);
  EXPECT_EQ(captured(), msg(1107, "-language=ENU"));
}

// Options of the first command only: from the argument vector (and from a
// scheduled command) yes, from a later line no.
TEST_F(Parser, FirstCommandOnlyOptions) {
  EXPECT_EQ(parseArgs({"incr", "-tcpport=1700"}), 0) << captured();
  // The port is written into the option block during the parse. The refused later line must leave
  // 1700 there, which shows that the allowed lists are consulted before the value is stored.
  EXPECT_EQ(block()->tcpPortNum, 1700);
  EXPECT_EQ(parseLine("incr -tcpport=1800"), -1);
  EXPECT_EQ(captured().substr(captured().size() - msg(1108, "-tcpport=1800", "INCREMENTAL").size()),
            msg(1108, "-tcpport=1800", "INCREMENTAL"));
  EXPECT_EQ(block()->tcpPortNum, 1700);
  // Depth 0 closes all open macro files, so the scheduled command below does not start inside one
  // left open by the line before it.
  bxcCloseMacros(&bxcCommand, 0);
  nlGetGlobal()->schedMode = 1;
  std::string text = "incr -tcpport=1900";
  // In scheduler mode the command text comes as one string in argv[0], with argc 0. The parser
  // takes char pointers, so the text lives in a std::string of its own and not in a literal.
  char* argv[] = {text.data(), nullptr};
  EXPECT_EQ(bxcParseCommand(0, argv), 0) << captured();
  EXPECT_EQ(block()->tcpPortNum, 1900);
}

TEST_F(Parser, OptionValues) {
  struct Case {
    std::vector<std::string> args;
    int rc;
  };
  // PRESERVEPATH by its minimums.
  const std::pair<const char*, int> pp[] = {{"c", 2},    {"complete", 2}, {"all", 2}, {"p", 1}, {"sub", 1},
                                            {"subtree", 1}, {"n", 0},     {"flat", 0},    {"nobase", 3}};
  // Several words share a mode: "c", "complete" and "all" give 2, "p", "sub" and "subtree" give 1,
  // "n" and "flat" give 0. "nobase" alone gives 3.
  for (auto [v, mode] : pp) {
    SCOPED_TRACE(v);
    ASSERT_EQ(parseArgs({"restore", std::string("-pp=") + v, "c:\\a"}), 0) << captured();
    EXPECT_EQ(bxcCommand.ppMode, mode);
  }
  // These are too short for their names or match none. "nob" is refused although "n" is accepted:
  // it has left the word that "n" stands for and is still short of NOBASE.
  for (const char* bad : {"al", "su", "fla", "nob", "x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parseArgs({"restore", std::string("-preservepath=") + bad, "c:\\a"}), -1);
    EXPECT_EQ(captured(), msg(1038));
  }
  // LOCATION, first match in its order.
  const std::pair<const char*, int> loc[] = {{"s", 1}, {"f", 2}, {"t", 3}, {"8", 3}, {"4", 4},
                                             {"d", 5}, {"q", 6}, {"ql2", 7}, {"o", 8}};
  // Order settles the ties: "q" fits two names and gives 6, while "ql2" fits only the later one
  // and gives 7. A digit is matched as text and not as the stored number, so "8" gives 3, not 8.
  for (auto [v, l] : loc) {
    SCOPED_TRACE(v);
    ASSERT_EQ(parseArgs({"query", "backupset", std::string("-location=") + v}), 0) << captured();
    EXPECT_EQ(bxcCommand.location, l);
  }
  EXPECT_EQ(parseArgs({"query", "backupset", "-location=x"}), -1);
  EXPECT_EQ(captured(), msg(1107, "-location=x"));
  // MODE.
  ASSERT_EQ(parseArgs({"backup", "image", "-mode=i"}), 0);
  EXPECT_EQ(bxcCommand.imageMode, 1);
  ASSERT_EQ(parseArgs({"backup", "image"}), 0);
  EXPECT_EQ(bxcCommand.imageMode, 2) << "reset for every command";
  EXPECT_EQ(parseArgs({"backup", "image", "-mode=x"}), -1);
  // FROMNODE 1 to 64 characters.
  ASSERT_EQ(parseArgs({"query", "backup", "-fromnode=" + repeat('N', 64)}), 0);
  // The field has 65 bytes, so 64 characters and the ending null just fit. One more is refused,
  // not cut, since a shortened name would address another node.
  EXPECT_EQ(std::string(bxcCommand.fromNode), repeat('N', 64));
  EXPECT_EQ(parseArgs({"query", "backup", "-fromnode=" + repeat('N', 65)}), -1);
  EXPECT_EQ(captured(), msg(1107, repeat('N', 65).c_str()));
  EXPECT_EQ(parseArgs({"query", "backup", "-fromowner="}), -1);
  // Flags and their reset.
  ASSERT_EQ(parseArgs({"restore", "-inactive", "-ifnewer", "-pick", "c:\\a"}), 0);
  // Each flag is 1 when given, so the sum of 3 shows all of them set. The next parse starts from
  // cleared flags, so nothing carries over to a command that did not ask for it.
  EXPECT_EQ(bxcCommand.inactive + bxcCommand.ifNewer + bxcCommand.pick, 3);
  ASSERT_EQ(parseArgs({"restore", "c:\\a"}), 0);
  EXPECT_EQ(bxcCommand.inactive + bxcCommand.ifNewer + bxcCommand.pick, 0);
  // Conflicts at the end of the line.
  EXPECT_EQ(parseArgs({"restore", "-latest", "-pick", "c:\\a"}), -1);
  EXPECT_EQ(captured(), msg(1117));
  EXPECT_EQ(parseArgs({"incr", "-dirsonly", "-filesonly"}), -1);
  EXPECT_EQ(captured(), msg(1143));
  EXPECT_EQ(parseArgs({"archive", "-dirsonly", "-v2archive", "c:\\a"}), -1);
  EXPECT_EQ(captured(), msg(1189));
  // Trace mode.
  ASSERT_EQ(parseArgs({"query", "tracestatus", "-on"}), 0);
  EXPECT_EQ(bxcCommand.traceMode, 'e');
  ASSERT_EQ(parseArgs({"query", "tracestatus"}), 0);
  // Without -on or -off the mode falls back to 'g', so the 'e' of the previous command must not
  // survive.
  EXPECT_EQ(bxcCommand.traceMode, 'g');
  // ARCHMC is kept upper-cased in the option block; it needs a value.
  ASSERT_EQ(parseArgs({"archive", "-archmc=monthly", "c:\\a"}), 0);
  ASSERT_NE(block()->archMC.mcName, nullptr);
  // The name belongs to the option block and is released by the next parse, even one that fails,
  // as the refused line below shows. Code that needs it for longer has to take a copy.
  EXPECT_STREQ(block()->archMC.mcName, "MONTHLY");
  EXPECT_EQ(parseArgs({"archive", "-archmc", "c:\\a"}), -1);
  EXPECT_EQ(block()->archMC.mcName, nullptr) << "every parse frees the previous name";
}

TEST_F(Parser, DescriptionAndDates) {
  ASSERT_EQ(parseArgs({"archive", "-description=two words", "c:\\a"}), 0) << captured();
  EXPECT_STREQ(bxcCommand.description, "two words");
  EXPECT_EQ(bxcCommand.descriptionGiven, 1);
  // "-NAME=" followed by a blank takes the next token as its value.
  ASSERT_EQ(parseArgs({"archive", "-description=", "c:\\a"}), 0);
  // The next token is taken even when it looks like a file name, which leaves the command without
  // operands. With no token left, as in the following case, the parse succeeds with message 1261
  // and the description counts as not given.
  EXPECT_STREQ(bxcCommand.description, "c:\\a");
  EXPECT_EQ(bxcCommand.operandCount, 0);
  ASSERT_EQ(parseArgs({"archive", "c:\\a", "-description="}), 0);
  EXPECT_EQ(captured(), msg(1261));
  EXPECT_EQ(bxcCommand.descriptionGiven, 0);
  ASSERT_EQ(parseArgs({"retrieve", "-description=" + repeat('d', 300), "c:\\a"}), 0);
  // The field holds 255 bytes, so 300 characters are cut to 254 plus the ending null. Unlike a
  // node name, a long description is no error.
  EXPECT_EQ(std::string(bxcCommand.description), repeat('d', 254));
  ASSERT_EQ(parseArgs({"query", "backup", "-todate=+0", "-totime=10:20:30"}), 0) << captured();
  EXPECT_EQ(bxcCommand.toDateGiven, 1);
  EXPECT_EQ(bxcCommand.toDate.hour, 10);
  EXPECT_EQ(bxcCommand.toDate.min, 20);
  EXPECT_EQ(bxcCommand.toDate.sec, 30);
  ASSERT_EQ(parseArgs({"query", "backup"}), 0);
  EXPECT_EQ(bxcCommand.toDateGiven, 0);
  // The default times widen a range to whole days: the end date starts at hour 23 and the start
  // date at hour 0. A -totime from an earlier command would otherwise cut the range of this one
  // short.
  EXPECT_EQ(bxcCommand.toDate.hour, 23) << "the time is reset, the date kept";
  EXPECT_EQ(bxcCommand.fromDate.hour, 0);
  EXPECT_EQ(bxcCommand.pitDate.sec, 59);
  EXPECT_EQ(parseArgs({"query", "backup", "-fromdate=notadate"}), -1);
  EXPECT_EQ(captured(), msg(1107, "-fromdate=notadate"));
  EXPECT_EQ(parseArgs({"query", "backup", "-pittime=99:99:99"}), -1);
}

TEST_F(Parser, QuotesAndOperandsCutInPlace) {
  ASSERT_EQ(parseLine("sel \"c:\\my dir\\*\" 'c:\\o\"dd' plain"), 0) << captured();
  // Quotes are removed and the blank inside them is kept. Inside single quotes a double quote is
  // an ordinary character, so "o\"dd" keeps it.
  EXPECT_EQ(operands(), (std::vector<std::string>{"c:\\my dir\\*", "c:\\o\"dd", "plain"}));
  // The operands point into the line.
  for (int i = 0; i < bxcCommand.operandCount; ++i) {
    // Operands are not copies, so they are valid only until the line buffer is filled again. Code
    // that needs them past the next parse must copy them. Operands read from a file list are the
    // exception, being owned copies.
    EXPECT_GE(bxcCommand.operands[i], bxcCommand.line);
    EXPECT_LT(bxcCommand.operands[i], bxcCommand.line + BXC_LINE_SIZE);
  }
  ASSERT_EQ(parseLine("sel \"\""), 0);
  // An empty pair of quotes is an operand of length 0, not a missing one, so it counts against the
  // operand limit.
  EXPECT_EQ(operands(), (std::vector<std::string>{""}));
  EXPECT_EQ(parseLine("sel \"c:\\open"), -1);
  EXPECT_EQ(captured().substr(captured().size() - msg(1125, "\"c:\\open").size()), msg(1125, "\"c:\\open"));
  EXPECT_EQ(parseLine("sel c:\\a\"b"), -1);
  EXPECT_EQ(parseLine("archive -description=\"open c:\\a"), -1);
  EXPECT_EQ(captured().substr(captured().size() - msg(1125, "-description=\"open").size()),
            msg(1125, "-description=\"open"));
  ASSERT_EQ(parseLine("archive -description=\"a b\" c:\\x"), 0);
  EXPECT_STREQ(bxcCommand.description, "a b");
  EXPECT_EQ(operands(), (std::vector<std::string>{"c:\\x"}));
  // 1,280 bytes is the longest token.
  ASSERT_EQ(parseLine("sel " + repeat('a', 1280)), 0);
  EXPECT_EQ(operands()[0].size(), 1280u);
  EXPECT_EQ(parseLine("sel " + repeat('a', 1281)), -1);
  EXPECT_EQ(captured().substr(captured().size() - msg(1246, 1280).size()), msg(1246, 1280));
  EXPECT_EQ(parseLine("sel -description=" + repeat('a', 1281)), -1);
  EXPECT_EQ(parseLine("sel " + repeat('a', 3000)), -1) << "a line longer than the buffer";
  // A longer line is refused, not run cut; the next line is read as usual.
  bxcCloseMacros(&bxcCommand, 0);
  // The blanks push the operand beyond the 2,048-byte buffer. If the line were cut and run, it
  // would read as plain "incr" and start a different backup from the one written.
  writeFile("C:\\long.mac", "incr" + repeat(' ', 3000) + "c:\\a\nincr c:\\b\n");
  ASSERT_EQ(bxcOpenMacro(&bxcCommand, "C:\\long.mac"), 0);
  captured().clear();
  EXPECT_EQ(bxcParseCommand(0, nullptr), -1);
  EXPECT_EQ(captured(), msg(1246, BXC_LINE_SIZE - 1));
  // This reads the second line of the file, so the rest of the refused line must have been skipped
  // up to its line end and not taken as a command.
  ASSERT_EQ(bxcParseCommand(0, nullptr), 0);
  EXPECT_EQ(operands(), (std::vector<std::string>{"c:\\b"}));
}

TEST_F(Parser, OperandLimits) {
  struct Case {
    std::vector<std::string> args;
    int operands;  // allowed; one more is refused
    unsigned refusal;
  };
  // A command that takes no operands answers 1038 and names the surplus word; one that takes some
  // answers 1102 without naming it. The limit follows the subcommand: "restore" takes two,
  // "restore backupset" three. The general ceiling is BXC_MAX_OPERANDS, 20.
  const Case cases[] = {
      {{"restore"}, 2, 1102},          {{"retrieve"}, 2, 1102},       {{"restore", "backupset"}, 3, 1102},
      {{"query", "backup"}, 1, 1102},  {{"query", "archive"}, 1, 1102}, {{"query", "access"}, 0, 1038},
      {{"query", "filespace"}, 0, 1038}, {{"query", "mgmtclass"}, 0, 1038}, {{"query", "restore"}, 0, 1038},
      {{"query", "schedule"}, 0, 1038}, {{"query", "tracestatus"}, 0, 1038}, {{"delete", "access"}, 0, 1038},
      {{"delete", "filespace"}, 0, 1038}, {{"delete", "archive"}, 1, 1102}, {{"set", "access"}, 4, 1102},
      {{"set", "password"}, 2, 1102},  {{"schedule"}, 1, 1102},       {{"macro"}, 1, 1102},
      {{"cancel", "restore"}, 0, 1038}, {{"restart", "restore"}, 0, 1038}, {{"help"}, 0, 1038},
      {{"loop"}, 0, 1038},             {{"selective"}, 20, 1102},     {{"incremental"}, 20, 1102},
      {{"archive"}, 20, 1102},         {{"show", "options"}, 20, 1102},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    std::vector<std::string> a = c.args;
    // The fillers "op0", "op1" and so on match no subcommand, so after a command such as "restore"
    // they stay operands and the count is exact.
    for (int i = 0; i < c.operands; ++i) a.push_back("op" + std::to_string(i));
    ASSERT_EQ(parseArgs(a), 0) << captured();
    EXPECT_EQ(bxcCommand.operandCount, c.operands);
    a.push_back("extra");
    EXPECT_EQ(parseArgs(a), -1);
    if (c.refusal == 1038) {
      EXPECT_EQ(captured(), msg(1038, "extra") + msg(1820));
    } else {
      EXPECT_EQ(captured(), msg(1102));
    }
  }
}

TEST_F(Parser, FileLists) {
  // One file covers the line rules: a comment and an empty line are skipped, blanks and tabs
  // around a name are trimmed, the blank inside "c:\b b" stays, 2,000 characters are cut to 1,279,
  // and the last line counts without a line end.
  writeFile("C:\\list.txt", "# a comment\n\n  c:\\a  \n\tc:\\b b\t\n" + repeat('x', 2000) + "\nc:\\c");
  ASSERT_EQ(parseArgs({"sel", "-filelist=C:\\list.txt"}), 0) << captured();
  EXPECT_EQ(operands(), (std::vector<std::string>{"c:\\a", "c:\\b b", repeat('x', 1279), "c:\\c"}))
      << "a long line is one operand, its rest dropped";
  EXPECT_EQ(bxcCommand.fileList, 1);
  // Operands before the list are dropped with a warning, after it ignored.
  ASSERT_EQ(parseArgs({"sel", "c:\\before", "-filelist=C:\\list.txt", "c:\\after"}), 0);
  // The first warning comes when the list replaces the operand already collected, the second when
  // a later word finds the list in force. The count of 4 below is therefore the list's own
  // entries.
  EXPECT_EQ(captured(), msg(1492, "c:\\before") + msg(1490, "c:\\after"));
  EXPECT_EQ(bxcCommand.operandCount, 4);
  EXPECT_EQ(parseArgs({"sel", "-filelist=C:\\list.txt", "-filelist=C:\\list.txt"}), -1);
  EXPECT_EQ(captured(), msg(1491));
  EXPECT_EQ(parseArgs({"sel", "-filelist=C:\\missing.txt"}), -1);
  EXPECT_EQ(captured(), msg(1489, "C:\\missing.txt"));
  // More lines than the list's first room.
  std::string many;
  for (int i = 0; i < 95; ++i) many += "c:\\f" + std::to_string(i) + "\n";
  writeFile("C:\\many.txt", many);
  ASSERT_EQ(parseArgs({"sel", "-filelist=C:\\many.txt"}), 0);
  ASSERT_EQ(bxcCommand.operandCount, 95);
  EXPECT_STREQ(bxcCommand.operands[94], "c:\\f94");
  // The operand array has to grow while the file is read. The 20-operand limit does not apply to a
  // list, and the last entry, index 94, shows that the pointers survive the growth.
  EXPECT_GE(bxcCommand.operandCapacity, 95);
  // Bytes of every kind are only text.
  std::string bytes;
  // Zero is left out because it would end the text. The bytes above 127 are negative where char is
  // signed, which the character-class functions must not be given unconverted. The set also
  // contains a line break, so the number of operands is not fixed and only a minimum is checked.
  for (int i = 1; i < 256; ++i) bytes += (char)i;
  writeFile("C:\\bytes.txt", bytes + "\n" + bytes);
  ASSERT_EQ(parseArgs({"sel", "-filelist=C:\\bytes.txt"}), 0);
  EXPECT_GE(bxcCommand.operandCount, 1);
}

TEST_F(Parser, NestedMacrosToTen) {
  // Eleven files for ten levels: the last one exists, so its refusal can come only from the depth
  // limit and not from a failed open.
  for (int i = 0; i < 11; ++i) writeFile("C:\\m" + std::to_string(i) + ".mac", "sel c:\\m" + std::to_string(i) + "\n");
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(bxcOpenMacro(&bxcCommand, ("C:\\m" + std::to_string(i) + ".mac").c_str()), 0);
  captured().clear();
  EXPECT_EQ(bxcOpenMacro(&bxcCommand, "C:\\m10.mac"), -1);
  EXPECT_EQ(captured(), msg(1145));
  EXPECT_EQ(bxcCommand.macroDepth, 10);
  // The innermost is read first; each file ends into the one around it.
  for (int i = 9; i >= 0; --i) {
    // Each file takes two parses, one for its line and one for its end. The end is reported as
    // success with command code 0, and the depth drops by one: after file 9 it is 9, after file 0
    // it is 0.
    ASSERT_EQ(bxcParseCommand(0, nullptr), 0);
    EXPECT_EQ(operands(), (std::vector<std::string>{"c:\\m" + std::to_string(i)}));
    bxcDropOperands(&bxcCommand);
    ASSERT_EQ(bxcParseCommand(0, nullptr), 0) << "the end of a file";
    EXPECT_EQ(bxcCommand.cmdCode, 0u);
    EXPECT_EQ(bxcCommand.macroDepth, i);
  }
  captured().clear();
  EXPECT_EQ(bxcOpenMacro(&bxcCommand, nullptr), -1);
  EXPECT_EQ(captured(), msg(1079));
  captured().clear();
  EXPECT_EQ(bxcOpenMacro(&bxcCommand, "C:\\nothere.mac"), -1);
  EXPECT_EQ(captured(), msg(1146));
}

TEST_F(Parser, MacroLinesEmptyAndBlank) {
  writeFile("C:\\e.mac", "\n   \t\n  sel c:\\a\n");
  ASSERT_EQ(bxcOpenMacro(&bxcCommand, "C:\\e.mac"), 0);
  // Result 1 marks a line with nothing on it, including one of blanks and tabs only. It differs
  // from the end of a macro file, which gives 0 with command code 0, so a caller must check both.
  EXPECT_EQ(bxcParseCommand(0, nullptr), 1);
  EXPECT_EQ(bxcParseCommand(0, nullptr), 1);
  EXPECT_EQ(bxcParseCommand(0, nullptr), 0);
  EXPECT_EQ(bxcCommand.cmdCode, (uint32_t)BXC_CMD_SELECTIVE);
}

// Values of COMPRESSION, REPLACE, SUBDIR, SCROLLPROMPT and SCROLLLINES do
// not outlive their command.
TEST_F(Parser, FiveOptionValuesRestoredForTheNextCommand) {
  // These are set before the first command so that they become the values later commands fall back
  // to.
  block()->subdir = 2;
  block()->compression = 0;
  block()->replace = 1;
  ASSERT_EQ(parseArgs({"sel", "c:\\a"}), 0);
  ASSERT_EQ(parseLine("sel -subdir=yes -compression=yes c:\\a"), 0) << captured();
  EXPECT_EQ(block()->subdir, 1);
  EXPECT_EQ(block()->compression, 1);
  ASSERT_EQ(parseLine("restore -replace=all c:\\a"), 0) << captured();
  // The restore comes before the new line's own options are applied: subdir and compression are
  // back at 2 and 0 while replace already has its new value 4. In the other order the restore
  // would wipe out -replace=all.
  EXPECT_EQ(block()->subdir, 2);
  EXPECT_EQ(block()->compression, 0);
  EXPECT_EQ(block()->replace, 4);
  ASSERT_EQ(parseLine("sel c:\\a"), 0);
  EXPECT_EQ(block()->replace, 1);
}

TEST_F(Parser, ScheduledCommandsNeverTurnIntoLoop) {
  nlGetGlobal()->schedMode = 1;
  // From an argument vector, empty text or options alone would become LOOP. Under the scheduler
  // all of these fail with 1141 and loopMode stays 0, even for an explicit "loop", so a scheduled
  // command never ends up reading the console.
  for (const char* text : {"", "   ", "nosuchcommand", "loop", "-quiet"}) {
    SCOPED_TRACE(text);
    std::string t = text;
    char* argv[] = {t.data(), nullptr};
    EXPECT_EQ(bxcParseCommand(0, argv), -1);
    EXPECT_EQ(bxcCommand.loopMode, 0);
    EXPECT_NE(captured().find(msg(1141, "").substr(0, 8)), std::string::npos) << captured();
    captured().clear();
  }
  std::string t = "sel c:\\a c:\\b";
  char* argv[] = {t.data(), nullptr};
  ASSERT_EQ(bxcParseCommand(0, argv), 0);
  EXPECT_EQ(operands(), (std::vector<std::string>{"c:\\a", "c:\\b"}));
  std::string tooLong(BXC_LINE_SIZE + 10, 'a');
  char* argv2[] = {tooLong.data(), nullptr};
  EXPECT_EQ(bxcParseCommand(0, argv2), -1);
}

// The argument vector joined into a line; the password no longer stands
// in the vector.
TEST_F(Parser, ArgumentVector) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
    std::vector<std::string> after;
  };
  // Quotes go round the value only, after the equals sign, when it holds a blank or a tab, and
  // each word is followed by one blank. A password argument is cut at its equals sign in the
  // vector, with either prefix and from "pas" on; "-pa", "-passwordx" and a word without a prefix
  // are left alone.
  const Case cases[] = {
      {{"sel", "c:\\a"}, "sel c:\\a ", {"sel", "c:\\a"}},
      {{"sel", "c:\\my dir\\*"}, "sel \"c:\\my dir\\*\" ", {"sel", "c:\\my dir\\*"}},
      {{"arch", "-desc=a b", "x"}, "arch -desc=\"a b\" x ", {"arch", "-desc=a b", "x"}},
      {{"arch", "/desc=a\tb"}, "arch /desc=\"a\tb\" ", {"arch", "/desc=a\tb"}},
      {{"sel", "-password=secret"}, "sel -password=secret ", {"sel", "-password"}},
      {{"sel", "-PAS=secret"}, "sel -PAS=secret ", {"sel", "-PAS"}},
      {{"sel", "/passw=x y"}, "sel /passw=\"x y\" ", {"sel", "/passw"}},
      {{"sel", "-pa=secret"}, "sel -pa=secret ", {"sel", "-pa=secret"}},
      {{"sel", "-passwordx=secret"}, "sel -passwordx=secret ", {"sel", "-passwordx=secret"}},
      {{"sel", "password=x"}, "sel password=x ", {"sel", "password=x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> a = c.args;
    a.insert(a.begin(), "bxc");
    std::vector<char*> argv;
    // The pointers refer to the strings in a, so a must not grow or be reassigned after this loop.
    // The program name was put in front before it, which is why the results are read from argv[i +
    // 1].
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    char line[BXC_LINE_SIZE];
    bxcJoinArgs((int)a.size(), argv.data(), line);
    EXPECT_EQ(std::string(line), c.line);
    for (size_t i = 0; i < c.after.size(); ++i) EXPECT_STREQ(argv[i + 1], c.after[i].c_str());
  }
  // A vector that does not fit the line is refused, not cut.
  std::vector<std::string> big(30, repeat('z', 100));
  big.insert(big.begin(), "sel");
  EXPECT_EQ(parseArgs(big), -1);
  EXPECT_EQ(captured(), msg(1246, BXC_LINE_SIZE - 1));
}

TEST_F(Parser, TheServicesQuotedLogNamesReachTheOptions) {
  // As the service host builds them: single quotes, blanks inside.
  EXPECT_EQ(parseArgs({"schedule", "-schedlogname='C:\\my logs\\sched.log'", "-errorlogname='C:\\e.log'"}), 0) << captured();
  // The single quotes hold the blank inside one value and are gone from the stored name.
  EXPECT_STREQ(block()->schedLogName, "C:\\my logs\\sched.log");
  EXPECT_STREQ(block()->error_log, "C:\\e.log");
}

TEST_F(Parser, SecretsAreMaskedInTracesAndEchoes) {
  EXPECT_EQ(bxcMaskLine("sel -password=secret c:\\a"), "sel -password=" OPT_SECRET_MASK " c:\\a");
  // For SET PASSWORD both operands are secrets, so each is masked, also when the subcommand is
  // abbreviated to "pa". After another command "password" is an ordinary operand and is shown.
  EXPECT_EQ(bxcMaskLine("set password old new"), "set password " OPT_SECRET_MASK " " OPT_SECRET_MASK);
  EXPECT_EQ(bxcMaskLine("set pa old"), "set pa " OPT_SECRET_MASK);
  EXPECT_EQ(bxcMaskLine("sel password"), "sel password");
  EXPECT_EQ(bxcMaskLine("q b -subdir=yes"), "q b -subdir=yes");
  // A password taken from the line does not stay in it.
  ASSERT_EQ(parseArgs({"sel", "-password=linesecret", "c:\\a"}), 0) << captured();
  // The whole buffer is searched, beyond the nulls that the parser writes between tokens. Read as
  // a plain C string, the line would end at the first of them and could hide a password left
  // further on.
  EXPECT_EQ(std::string(bxcCommand.line, BXC_LINE_SIZE).find("linesecret"), std::string::npos);
  EXPECT_EQ(operands(), (std::vector<std::string>{"c:\\a"}));
  EXPECT_STREQ(block()->curVerifier, "LINESECRET");
  // The echo of a macro line in verbose mode.
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  int saved = dup(1);
  fflush(stdout);
  // Descriptor 1 is pointed at the temporary file. The flush before it sends earlier output to the
  // real destination, and the one after the parse moves the echo into the file before the
  // descriptor is put back.
  dup2(fileno(out), 1);
  // PASSWORD is for a first command: the line is refused after its echo.
  int rc = parseLine("sel -password=topsecret c:\\a");
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  rewind(out);
  char buf[512] = "";
  size_t n = fread(buf, 1, sizeof buf - 1, out);
  fclose(out);
  EXPECT_EQ(rc, -1);
  std::string echoed(buf, n);
  EXPECT_NE(echoed.find("-password=" OPT_SECRET_MASK), std::string::npos) << echoed;
  // Both checks are needed: without the one for the mask, this one would also pass if nothing had
  // been echoed.
  EXPECT_EQ(echoed.find("topsecret"), std::string::npos) << echoed;
  // The option trace.
  traceFlags[TR_GENERAL] = 1;
  // The line is refused as PASSWORD is not allowed here, but the option is traced before that, so
  // masking cannot depend on the option being accepted. The trace flag is process-wide and is
  // switched off right afterwards.
  EXPECT_EQ(parseLine("sel -password=hidden c:\\a"), -1);
  traceFlags[TR_GENERAL] = 0;
  EXPECT_NE(clctest::traced().find("value: '" OPT_SECRET_MASK "'"), std::string::npos) << clctest::traced();
  EXPECT_EQ(clctest::traced().find("hidden"), std::string::npos) << clctest::traced();
}

}  // namespace
