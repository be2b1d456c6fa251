// Option values: the descriptor table, every parse kind with good, boundary
// and bad values, the masks and sources, the special handlers, the entry
// points and hostile input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"
#include "nlcat.h"
#include "nlseam.h"
#include "nlsstr.h"
#include "optblock.h"
#include "optnames.h"
#include "optvalues.h"
#include "orva/host.h"
#include "orvawin.h"
#include "parse.h"
#include "trace.h"

namespace {

// One message seen by the print hook: its number and the text made from its arguments, so a test
// can check both.
struct Printed {
  unsigned num;
  std::string text;
};
// Global because the print hook is a plain function pointer and has no access to the test object.
// SetUp empties it, so a test sees only its own messages; a test that provokes several groups
// clears it in between.
std::vector<Printed> gPrinted;

// Stands in for the message printer. The arguments come as a va_list without types, so the message
// number decides how they are read: two ints for 11099, one string for 11340, 11341, 1823 and
// 1826. A number not listed is still recorded, with empty text and its arguments unread. A new
// message needs its own case here before a test can check its text.
int capturePrint(unsigned num, va_list ap) {
  // Must hold the longest text a test compares: the error log test expects a name of 1281
  // characters back in full. snprintf would cut a longer one silently.
  char buf[4096] = "";
  switch (num) {
    case 11099: {
      // Two separate declarators, so the first va_arg is evaluated before the second. Inside a
      // single call's argument list the order would be unspecified and the two numbers could be
      // swapped.
      int a = va_arg(ap, int), b = va_arg(ap, int);
      std::snprintf(buf, sizeof buf, "%d %d", a, b);
      break;
    }
    case 11340:
    case 11341:
    case 1823:
    case 1826:
      std::snprintf(buf, sizeof buf, "%s", va_arg(ap, const char*));
      break;
    default:
      break;
  }
  gPrinted.push_back({num, buf});
  return 1;
}

// Gives each test a fresh backup client object, a captured message list and default seams. Tests
// write to process-wide tables (number and date formats, foreign operations, value seams), so
// SetUp saves or resets these and TearDown puts them back; a new global touched by a test needs
// the same treatment.
class OptValues : public orva::test::HostTest {
 public:
  void SetUp() override {
    HostTest::SetUp();
    // The domain tests build their expected names on this: drive C: must come out as \\node1\c$,
    // with the computer name in lower case.
    setenv("ORVA_COMPUTERNAME", "NODE1", 1);
    gPrinted.clear();
    nlSeamInstall(nullptr, capturePrint);
    // Copies of whole tables, not pointers: DATEFORMAT, TIMEFORMAT and NUMBERFORMAT write into the
    // string table, and the language test replaces an entry of the foreign operations. Without the
    // copies those changes would reach later tests.
    savedTable_ = *nlGetStrTable();
    savedOps_ = *optGetForeignOps();
    optValueSeamsReset();
    obj_ = fresh(ctCLBackup);
    // A shortcut into obj_, not a second block. It is valid only while obj_ lives and must not be
    // freed by itself.
    b_ = obj_->options;
  }
  // The objects are deleted first, while the tables and the print hook they worked with are still
  // in place; only then are the globals restored. The base class comes last, mirroring SetUp,
  // where it came first.
  void TearDown() override {
    delete_OptionObject(obj_);
    for (optionObject* o : extra_) delete_OptionObject(o);
    optValueSeamsReset();
    *optGetForeignOps() = savedOps_;
    *nlGetStrTable() = savedTable_;
    nlSeamInstall(nullptr, nullptr);
    unsetenv("ORVA_COMPUTERNAME");
    HostTest::TearDown();
  }
  // Makes a separate object of the given client type. The caller owns it and must either delete
  // it, as runCases does, or pass it to keep. A null result is only recorded as a failure here,
  // and the null is still returned.
  optionObject* fresh(int type) {
    optionObject* o = new_OptionObject(type, nullptr);
    EXPECT_NE(o, nullptr);
    return o;
  }
  // Hands an object over to the fixture, which deletes it in TearDown, and returns it so that the
  // call can wrap fresh. An object given here must not be deleted by the test or passed twice, or
  // it would be freed twice.
  optionObject* keep(optionObject* o) {
    extra_.push_back(o);
    return o;
  }
  // Starts from 0xEE so that a lookup that writes nothing cannot pass for "no source recorded": a
  // comparison with 0 succeeds only when the call really stored a 0.
  uint8_t source(optionObject* o, unsigned id) {
    uint8_t s = 0xEE;
    optGetSourceFlags(o, id, &s);
    return s;
  }
  // Copies the names in list order, so a comparison with a vector checks content, order and
  // duplicates at once. A null head gives an empty vector.
  std::vector<std::string> domains(optListNode* n) {
    std::vector<std::string> v;
    for (; n; n = n->next) v.push_back(n->data);
    return v;
  }
  nlsStrTable savedTable_;
  optForeignOps savedOps_;
  optionObject* obj_ = nullptr;
  optionBlock* b_ = nullptr;
  std::vector<optionObject*> extra_;
};

// ---- the table ----

TEST_F(OptValues, TableHasARowForEveryNamedIdButFour) {
  // The test compares the descriptor table with the name table in both directions. Ids are
  // collected in sets because several names may share one id, while the descriptor table may hold
  // an id only once.
  std::set<unsigned> descIds;
  for (int i = 0; i < OPT_DESCRIPTOR_ROWS; ++i) {
    const optDescriptor& d = optDescriptors[i];
    SCOPED_TRACE(d.optId);
    // insert reports false in second when the id was already there, so a duplicate row fails at
    // the row itself and not just in the count below.
    EXPECT_TRUE(descIds.insert(d.optId).second) << "one row per id";
    EXPECT_NE(d.handler, nullptr);
    if (d.field != OPT_NO_FIELD) {
      // Checks that the field starts inside the option block; it does not check that the whole
      // field fits. Rows without a field carry OPT_NO_FIELD, which is -1 and would become a huge
      // value after the cast, hence the condition above.
      EXPECT_LT((size_t)d.field, sizeof(optionBlock));
    }
    if (d.valueType == OVT_CHARS) {
      EXPECT_GT(d.arraySize, 0u);
    }
  }
  EXPECT_EQ(descIds.size(), 210u);
  // The array has one element more than OPT_DESCRIPTOR_ROWS, so this index is the end row and not
  // past the array.
  EXPECT_EQ(optDescriptors[OPT_DESCRIPTOR_ROWS].optId, 999);
  EXPECT_EQ(optDescriptors[OPT_DESCRIPTOR_ROWS].parseKind, (uint32_t)OPK_END);

  std::set<unsigned> missing;
  // The last row of the name table is left out here and in the loops further down, so its id does
  // not count as missing.
  for (int i = 0; i < OPT_NAME_TABLE_ROWS - 1; ++i)
    if (!descIds.count(optNameEntries[i].optId)) missing.insert(optNameEntries[i].optId);
  // These four ids have a name but no descriptor. Giving one of them a row, or adding a name
  // without a row, must be matched by a change to this set.
  EXPECT_EQ(missing, (std::set<unsigned>{202, 204, 392, 452}));
  // The other direction: a descriptor whose id has no name could not be reached from an option
  // line.
  for (unsigned id : descIds) {
    bool named = false;
    for (int i = 0; i < OPT_NAME_TABLE_ROWS - 1; ++i) named |= optNameEntries[i].optId == id;
    EXPECT_TRUE(named) << id;
  }
}

TEST_F(OptValues, SampleRowsCarryTheirMasksAndLimits) {
  // Expected values for a few rows with unusual settings. FASTQUERYBACKUP has valid mask 0 and so
  // is refused in each mode, REPLACE uses 2 and 3 as its yes and no values, and LANGUAGE leaves
  // out the UNIX environments. Later tests show the effect of several of these settings.
  struct Row {
    unsigned id;
    uint32_t env;
    uint16_t clients;
    uint8_t valid;
    uint32_t kind, p1, p2, extra;
  } rows[] = {
      {OPT_TCPPORT, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, OPK_RANGE, 1000, 32767, 0},
      {OPT_HTTPPORT, ENV_ANY, CLIENT_GUIBACKUP | CLIENT_DICAD, VALID_COMBINED | VALID_SYSTEM, OPK_RANGE, 1000,
       32767, 0},
      {OPT_TCPWINDOWSIZE, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, OPK_RANGE, 1, 2048, OEX_TCPWINDOW},
      {OPT_FASTQUERYBACKUP, ENV_ANY, CLIENT_API, 0, OPK_YESNO, 1, 2, 0},
      {OPT_REPLACE, ENV_ANY, CLIENT_BACKUP | CLIENT_GUIBACKUP | CLIENT_DIAGENT, VALID_COMBINED | VALID_USER,
       OPK_YESNO, 2, 3, OEX_REPLACE},
      {OPT_EXCLUDE_DIR, ENV_ANY,
       CLIENT_BACKUP | CLIENT_GUIBACKUP | CLIENT_GUISCHED | CLIENT_SPACEMGT | CLIENT_DIAGENT,
       VALID_COMBINED | VALID_SYSTEM | VALID_INCLEXCL | VALID_DFSINCLEXCL, OPK_INCLEXCL, 2, 6, 0},
      {OPT_INCLUDE_ENCRYPTION, ENV_ANY,
       CLIENT_BACKUP | CLIENT_GUIBACKUP | CLIENT_GUISCHED | CLIENT_SPACEMGT | CLIENT_API | CLIENT_DIAGENT,
       VALID_COMBINED | VALID_SYSTEM | VALID_INCLEXCL | VALID_DFSINCLEXCL, OPK_INCLEXCL, 1, 12, 0},
      {OPT_TCPNODELAY, ENV_TAVLIN | ENV_WINNT, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, OPK_YESNO, 1, 0, 0},
      {OPT_LANGUAGE, ENV_ANY & ~ENV_UNIX, CLIENT_ANY, VALID_COMBINED | VALID_USER, OPK_SPECIAL, 0, 0, 0},
      {OPT_TRACEMAX, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_USER, OPK_ZERO_OR_RANGE, 10, 10000,
       OEX_TRACEMAX},
      {OPT_PASSWORD, ENV_ANY,
       CLIENT_BACKUP | CLIENT_GUIBACKUP | CLIENT_GUIADMIN | CLIENT_GUISCHED | CLIENT_SPACEMGT | CLIENT_API |
           CLIENT_DICAD | CLIENT_DIAGENT,
       VALID_ANY, OPK_WORD, 0, 64, 0},
  };
  // The id is put in the trace because a failed comparison would otherwise not tell which row it
  // belongs to. A missing descriptor ends the test, since the comparisons below would go through a
  // null pointer.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    const optDescriptor* d = optFindDescriptor(r.id);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->envMask, r.env);
    EXPECT_EQ(d->clientMask, r.clients);
    EXPECT_EQ(d->validMask, r.valid);
    EXPECT_EQ(d->parseKind, r.kind);
    EXPECT_EQ(d->param1, r.p1);
    EXPECT_EQ(d->param2, r.p2);
    EXPECT_EQ(d->extra, r.extra);
  }
  // FILTERFS is a known name without a row, which is why a line with it gives 109 in a later test.
  // The next check makes sure that the end row, id 999, is not handed out as a descriptor.
  EXPECT_EQ(optFindDescriptor(OPT_FILTERFS), nullptr);
  EXPECT_EQ(optFindDescriptor(999), nullptr);
}

// ---- parse kinds ----

struct Case {
  // Only a pointer is kept, so the text must live until runCases returns. Literals do; text built
  // in a std::string does so only while that string exists.
  const char* line;
  int rc;
  std::function<void(const optionBlock*)> check;  // after a successful apply
};

using B = const optionBlock*;

// Runs each line on an object of its own, so no case depends on an earlier one. An accepted value
// goes through the check of the case; a refused one must leave the block as it was and record no
// source. The creating function is passed as a member pointer and called on t. The ASSERT leaves
// only this helper: the calling test goes on.
void runCases(OptValues* t, optionObject* (OptValues::*make)(int), int clitype, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    optionObject* o = (t->*make)(clitype);
    ASSERT_NE(o, nullptr);
    // A byte copy of the block. For list and text fields it holds the pointers, so the later
    // memcmp notices a replaced pointer but not a change in the data behind it. Process-wide
    // tables are outside this comparison.
    optionBlock before = *o->options;
    int rc = optProcessLine(o, c.line, 1, OPT_SRC_FILE);
    EXPECT_EQ(rc, c.rc);
    if (rc == 0) {
      if (c.check) c.check(o->options);
    } else {
      EXPECT_EQ(std::memcmp(&before, o->options, sizeof before), 0) << "a refused value changes nothing";
      // Takes the name from the line again, in upper case as the line reader does it, because the
      // case holds only the text and the source flags are kept by id.
      const char* cur = c.line;
      char name[1024];
      parseNextWord(&cur, name, sizeof name);
      strUpper(name);
      unsigned id = optGetOptionId(name);
      uint8_t s = 0;
      // Ids from 999 on are not options, so there is no source to look at. The flag test likewise
      // skips an id for which the lookup reports nothing.
      if (id < 999 && optGetSourceFlags(o, id, &s)) {
        EXPECT_EQ(s, 0) << "and records no source";
      }
    }
    delete_OptionObject(o);
  }
}

TEST_F(OptValues, NumbersInRanges) {
  // Tests the values at and next to the limits: for TCPPORT 999 and 32768 are refused while 1000
  // and 32767 are stored. "15OO" ends in two letters O, so it shows that digits followed by other
  // characters are not read as 15. The value of 23 digits must be refused and not wrap into the
  // range.
  runCases(this, &OptValues::fresh, ctCLBackup,
           {
               {"TCPPORT 999", 400, nullptr},
               {"TCPPORT 1000", 0, [](B b) { EXPECT_EQ(b->tcpPortNum, 1000); }},
               {"TCPPORT 1500", 0, [](B b) { EXPECT_EQ(b->tcpPortNum, 1500); }},
               {"TCPPORT 32767", 0, [](B b) { EXPECT_EQ(b->tcpPortNum, 32767); }},
               {"TCPPORT 32768", 400, nullptr},
               {"TCPPORT 15OO", 400, nullptr},
               {"TCPPORT -1500", 400, nullptr},
               {"TCPPORT", 400, nullptr},
               {"TCPPORT 99999999999999999999999", 400, nullptr},
               {"tcpp 1600", 0, [](B b) { EXPECT_EQ(b->tcpPortNum, 1600); }},
               {"MAXCMDRETRIES 9999", 0, [](B b) { EXPECT_EQ(b->maxCmdRetries, 9999); }},
               {"MAXCMDRETRIES 75535", 400, nullptr},
               {"COMMRESTARTINTERVAL 65535", 0, [](B b) { EXPECT_EQ(b->commRestartInterval, 65535); }},
               {"COMMRESTARTINTERVAL 65536", 400, nullptr},
               {"Z90COMMBUFFERBYTES 270", 400, nullptr},
               {"Z90COMMBUFFERBYTES 271", 0, [](B b) { EXPECT_EQ(b->dZ90CommBufSize, 271); }},
               {"LANADAPTER 2", 400, nullptr},
               {"QUERYSCHEDPERIOD 0", 400, nullptr},
               {"NFSTIMEOUT 120", 0, [](B b) { EXPECT_EQ(b->NFStimeout, 120); }},
           });
  // Needs the GUI client: HTTPPORT is masked for the command-line client, where the line would be
  // ignored with 0 instead of refused. The pair also shows two parse kinds: HTTPSPORT takes 0 or a
  // number from the range, HTTPPORT only the range.
  runCases(this, &OptValues::fresh, ctGUIBackup,
           {
               {"HTTPSPORT 0", 0, [](B b) { EXPECT_EQ(b->httpsPort, 0); }},
               {"HTTPSPORT 999", 400, nullptr},
               {"HTTPSPORT 1000", 0, [](B b) { EXPECT_EQ(b->httpsPort, 1000); }},
               {"HTTPPORT 0", 400, nullptr},
           });
}

TEST_F(OptValues, UnitsKbMbAndTheSpecialForms) {
  // Limits apply to the number as typed, before scaling: TXNBYTELIMIT 300 gives 300 x 1024 =
  // 307200, and 2097152 gives 2147483648, which needs the unsigned field. SUBFILECACHESIZE 10
  // counts megabytes: 10485760. CONFIRMFILESIZE adds one first, so 2 gives 3 x 1024 = 3072 and
  // 2097150 gives 2147482624, the last multiple of 1024 in a signed field. TCPBUFFSIZE 512 is the
  // exception: 524287, one below 512 x 1024.
  runCases(this, &OptValues::fresh, ctCLBackup,
           {
               {"TXNBYTELIMIT 300", 0, [](B b) { EXPECT_EQ(b->maxTxnByteLimit, 307200u); }},
               {"TXNBYTELIMIT 299", 400, nullptr},
               {"TXNBYTELIMIT 2097152", 0, [](B b) { EXPECT_EQ(b->maxTxnByteLimit, 2147483648u); }},
               {"TXNBYTELIMIT 2097153", 400, nullptr},
               {"SUBFILECACHESIZE 0", 0, [](B b) { EXPECT_EQ(b->subfileCacheSize, 0u); }},
               {"SUBFILECACHESIZE 10", 0, [](B b) { EXPECT_EQ(b->subfileCacheSize, 10485760u); }},
               {"SUBFILECACHESIZE 1025", 400, nullptr},
               {"CONFIRMFILESIZE 2", 0, [](B b) { EXPECT_EQ(b->comfirmFileSize, 3072); }},
               {"CONFIRMFILESIZE 0", 0, [](B b) { EXPECT_EQ(b->comfirmFileSize, 1024); }},
               {"CONFIRMFILESIZE 2097150", 0, [](B b) { EXPECT_EQ(b->comfirmFileSize, 2147482624); }},
               // (n + 1) x 1024 past the 32-bit field is refused, not wrapped.
               {"CONFIRMFILESIZE 2097151", 400, nullptr},
               {"CONFIRMBTWDATAVERB 65535", 0, [](B b) { EXPECT_EQ(b->confirmBtwDataVerb, 65535); }},
               {"CONFIRMBTWDATAVERB 70000", 400, nullptr},
               {"ENDTXNWAIT 5", 0, [](B b) { EXPECT_EQ(b->endTxnWait, 5); }},
               {"ENDTXNWAIT 5x", 400, nullptr},
               {"NETBIOSBUFFERSIZE 31", 0, [](B b) { EXPECT_EQ(b->netbiosBufSize, 31744); }},
               {"NETBIOSBUFFERSIZE 32", 400, nullptr},
               {"IPXBUFFERSIZE 16", 0, [](B b) { EXPECT_EQ(b->ipxBuffSize, 16384u); }},
               {"MINMIGFILESIZE 4194303", 0, [](B b) { EXPECT_EQ(b->minMigFileSize, 4294966272u); }},
               {"MINMIGFILESIZE 4194304", 400, nullptr},
               {"TCPBUFFSIZE 512", 0, [](B b) { EXPECT_EQ(b->tcpBuffSize, 524287u); }},
               {"TCPBUFFSIZE 511", 0, [](B b) { EXPECT_EQ(b->tcpBuffSize, 523264u); }},
               {"TCPBUFFSIZE 1", 0, [](B b) { EXPECT_EQ(b->tcpBuffSize, 1024u); }},
               {"TCPBUFFSIZE 513", 400, nullptr},
               {"TCPBUFFSIZE 0", 400, nullptr},
               {"TCPWINDOWSIZE 0", 400, nullptr},
               {"TCPWINDOWSIZE 2049", 400, nullptr},
               {"TCPWINDOWSIZE 32", 0, [](B b) { EXPECT_EQ(b->tcpWindowSize, 32768); }},
               {"TRACEMAX 0", 0, [](B b) { EXPECT_EQ(b->maxTraceLength, 0); }},
               {"TRACEMAX 9", 400, nullptr},
               {"TRACEMAX 10001", 400, nullptr},
           });
}

TEST_F(OptValues, TcpWindowIsLimitedTo63WithMessage11099) {
  // 64 lies inside the option's own range of 1 to 2048, so the line succeeds; the seam then lowers
  // it to 63, and 63 x 1024 = 64512 is stored. The message carries the requested and the granted
  // size, both in KB.
  ASSERT_EQ(optProcessLine(obj_, "TCPWINDOWSIZE 64", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(b_->tcpWindowSize, 64512);
  ASSERT_EQ(gPrinted.size(), 1u);
  EXPECT_EQ(gPrinted[0].num, 11099u);
  EXPECT_EQ(gPrinted[0].text, "64 63");
  gPrinted.clear();
  ASSERT_EQ(optProcessLine(obj_, "TCPWINDOWSIZE 63", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(b_->tcpWindowSize, 64512);
  EXPECT_TRUE(gPrinted.empty()) << "an unchanged value says nothing";
  // The TCP/IP layer decides the limit.
  optGetValueSeams()->tcpWindowLimit = [](int kb) { return kb > 1024 ? 1024 : kb; };
  // With the replaced limit 2048 becomes 1024 KB, stored as 1048576 bytes. The message list was
  // empty before this call, so back() is the message of this line.
  ASSERT_EQ(optProcessLine(obj_, "TCPWINDOWSIZE 2048", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(b_->tcpWindowSize, 1024 * 1024);
  EXPECT_EQ(gPrinted.back().text, "2048 1024");
}

TEST_F(OptValues, YesNoWordsAndReplace) {
  // The stored numbers come from the row, not from the word: "yes" is 1 for COMPRESSION but 2 for
  // REPLACE, and "off" is 2 for FOLLOWSYMBOLIC where "0" is 0 for COMPRESSALWAYS. REPLACE knows
  // two more words on top of yes and no, ALL as 4 and PROMPT as 1, and both may be shortened.
  runCases(this, &OptValues::fresh, ctCLBackup,
           {
               {"COMPRESSION YOUBETCHA", 0, [](B b) { EXPECT_EQ(b->compression, 1); }},
               {"COMPRESSION 10-4", 0, [](B b) { EXPECT_EQ(b->compression, 1); }},
               {"COMPRESSION yes", 0, [](B b) { EXPECT_EQ(b->compression, 1); }},
               {"COMPRESSALWAYS nowayman", 0, [](B b) { EXPECT_EQ(b->compressal, 0); }},
               {"COMPRESSALWAYS 0", 0, [](B b) { EXPECT_EQ(b->compressal, 0); }},
               {"COMPRESSION MAYBE", 400, nullptr},
               {"COMPRESSION", 400, nullptr},
               {"FOLLOWSYMBOLIC yes", 0, [](B b) { EXPECT_EQ(b->followsym, 1); }},
               {"FOLLOWSYMBOLIC off", 0, [](B b) { EXPECT_EQ(b->followsym, 2); }},
               {"ADMINPROMPTNL y", 0, [](B b) { EXPECT_EQ(b->adminPromptNl, 1); }},
               {"REPLACE ALL", 0, [](B b) { EXPECT_EQ(b->replace, 4); }},
               {"REPLACE a", 0, [](B b) { EXPECT_EQ(b->replace, 4); }},
               {"REPLACE PROMPT", 0, [](B b) { EXPECT_EQ(b->replace, 1); }},
               {"REPLACE pr", 0, [](B b) { EXPECT_EQ(b->replace, 1); }},
               {"REPLACE yes", 0, [](B b) { EXPECT_EQ(b->replace, 2); }},
               {"REPLACE no", 0, [](B b) { EXPECT_EQ(b->replace, 3); }},
               {"REPLACE xyz", 400, nullptr},
               {"REPLACE", 400, nullptr},
           });
}

TEST_F(OptValues, KeywordKinds) {
  // Words may be shortened only to their own minimum length: SHUT is taken and SHU refused, TCP
  // taken and TC refused. "P" is refused for SCHEDMODE, where "po" and PROMPTED give different
  // values. QUIET and VERBOSE need no value, and a word after VERBOSE is ignored. COMMMETHOD
  // INVALID must fail although the method table ends with a row of that name.
  runCases(this, &OptValues::fresh, ctCLBackup,
           {
               {"QUIET", 0, [](B b) { EXPECT_EQ(b->msgMode, 0); }},
               {"VERBOSE anything", 0, [](B b) { EXPECT_EQ(b->msgMode, 4); }},
               {"SCHEDCOMPLETEACTION q", 0, [](B b) { EXPECT_EQ(b->schedCompleteAction, 1); }},
               {"SCHEDCOMPLETEACTION SHUT", 0, [](B b) { EXPECT_EQ(b->schedCompleteAction, 2); }},
               {"SCHEDCOMPLETEACTION SHU", 400, nullptr},
               {"SCHEDMODE po", 0, [](B b) { EXPECT_EQ(b->schedMode, 1); }},
               {"SCHEDMODE PROMPTED", 0, [](B b) { EXPECT_EQ(b->schedMode, 2); }},
               {"SCHEDMODE P", 400, nullptr},
               {"PASSWORDACCESS g", 0, [](B b) { EXPECT_EQ(b->passwordAccess, 1); }},
               {"PASSWORDACCESS PROMPT", 0, [](B b) { EXPECT_EQ(b->passwordAccess, 0); }},
               {"PASSWORDACCESS store", 400, nullptr},
               {"ENCRYPTKEY s", 0, [](B b) { EXPECT_EQ(b->encryptKey, 1); }},
               {"ENCRYPTKEY p", 0, [](B b) { EXPECT_EQ(b->encryptKey, 0); }},
               {"ENCRYPTKEY x", 400, nullptr},
               {"GUIFILESYSINFO l", 0, [](B b) { EXPECT_EQ(b->guiStatistics, 1); }},
               {"GUIFILESYSINFO ALL", 0, [](B b) { EXPECT_EQ(b->guiStatistics, 0); }},
               {"GUIFILESYSINFO none", 400, nullptr},
               {"COMMMETHOD SHAREDMEM", 400, nullptr},
               {"COMMMETHOD NAMED", 0, [](B b) { EXPECT_EQ(b->commMethod, 9); }},
               {"COMMMETHOD tcpip", 0, [](B b) { EXPECT_EQ(b->commMethod, 1); }},
               {"COMMMETHOD TCP", 0, [](B b) { EXPECT_EQ(b->commMethod, 1); }},
               {"COMMMETHOD TC", 400, nullptr},
               {"COMMMETHOD SNALU6.2", 0, [](B b) { EXPECT_EQ(b->commMethod, 6); }},
               {"COMMMETHOD IPX", 0, [](B b) { EXPECT_EQ(b->commMethod, 7); }},
               {"COMMMETHOD NETB", 0, [](B b) { EXPECT_EQ(b->commMethod, 8); }},
               {"COMMMETHOD QVTEM", 0, [](B b) { EXPECT_EQ(b->commMethod, 14); }},
               {"COMMMETHOD VORAL", 400, nullptr},
               {"COMMMETHOD Z90COMM", 400, nullptr},
               {"COMMMETHOD INVALID", 400, nullptr},
           });
}

TEST_F(OptValues, OptionFormatIsAUserFileOptionOfTheSpaceManager) {
  // OPTIONFORMAT applies to the space management client and needs the user mode, so both are set
  // up before the first line.
  optionObject* hsm = keep(fresh(ctCLSpaceMGT));
  ASSERT_EQ(optSetValidMode(hsm, VALID_USER), 0);
  EXPECT_EQ(optProcessLine(hsm, "OPTIONFORMAT sh", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(hsm->options->ShortOptForm, 1);
  EXPECT_EQ(optProcessLine(hsm, "OPTIONFORMAT ST", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(hsm->options->ShortOptForm, 0);
  // "S" alone fits both accepted forms, "sh" and "ST", and is refused instead of picking one.
  EXPECT_EQ(optProcessLine(hsm, "OPTIONFORMAT S", 1, OPT_SRC_FILE), 400);
  // A client the option does not belong to gets 0 and an unchanged field, whereas the right client
  // in the wrong mode gets 400 in the last check. The two refusals must stay distinct, since an
  // options file may be shared by several clients.
  EXPECT_EQ(optProcessLine(obj_, "OPTIONFORMAT SHORT", 1, OPT_SRC_FILE), 0) << "not this client's option";
  EXPECT_EQ(b_->ShortOptForm, 0);
  ASSERT_EQ(optSetValidMode(hsm, VALID_SYSTEM), 0);
  EXPECT_EQ(optProcessLine(hsm, "OPTIONFORMAT SHORT", 1, OPT_SRC_FILE), 400) << "not in the system file";
}

TEST_F(OptValues, WordsTextsAndPaths) {
  // Case and quoting depend on the option. SERVERNAME is stored in upper case, TPNAME as typed and
  // even empty, SYMBOLICDESTINATION padded with blanks to 8 characters. PARTNERLUNAME may be
  // quoted, but an empty quoted name is 400 and an unclosed quote 402, also when the quote stands
  // inside the word. INCLEXCL takes the rest of the line, so blanks inside the path survive and
  // those at both ends go.
  runCases(this, &OptValues::fresh, ctCLBackup,
           {
               {"SERVERNAME srv_a", 0, [](B b) { EXPECT_STREQ(b->serverName, "SRV_A"); }},
               {"SERVERNAME", 400, nullptr},
               {"TCPSERVERADDRESS host.example", 0, [](B b) { EXPECT_STREQ(b->tcpServerAddr, "HOST.EXAMPLE"); }},
               {"NAMEDPIPENAME \\pipe\\x", 0, [](B b) { EXPECT_STREQ(b->pipeName, "\\PIPE\\X"); }},
               {"NETBIOSNAME abcdefghijklmnopq", 400, nullptr},
               {"TPNAME MixedCase", 0, [](B b) { EXPECT_STREQ(b->TP_name, "MixedCase"); }},
               {"TPNAME", 0, [](B b) { EXPECT_STREQ(b->TP_name, ""); }},
               {"SYMBOLICDESTINATION abc", 0, [](B b) { EXPECT_STREQ(b->sym_dest_name, "abc     "); }},
               {"SYMBOLICDESTINATION abcdefghi", 400, nullptr},
               {"PARTNERLUNAME 'net.lu one'", 0, [](B b) { EXPECT_STREQ(b->partner_LU_name, "net.lu one"); }},
               {"PARTNERLUNAME ''", 400, nullptr},
               {"PARTNERLUNAME 'abc", 402, nullptr},
               {"PARTNERLUNAME ab\"c", 402, nullptr},
               {"PASSWORDDIR \"C:\\pw dir\"", 0, [](B b) { EXPECT_STREQ(b->ds_pw, "C:\\pw dir"); }},
               {"EVENTBACKUPDIR \"C:\\ev\"", 0, [](B b) { EXPECT_STREQ(b->eventBackupRootDir, "C:\\ev"); }},
               {"MAILPROG /bin/mail -s x", 0, [](B b) { EXPECT_STREQ(b->mailprog, "/bin/mail -s x"); }},
               {"MAILPROG mail", 400, nullptr},
               {"INCLEXCL  c:\\my file.txt  ", 0, [](B b) { EXPECT_STREQ(b->inclExcl, "c:\\my file.txt"); }},
               {"DIRMC mgmt1", 0, [](B b) { EXPECT_STREQ(b->dirMC.mcName, "mgmt1"); }},
               {"BXMCDEFAULTCOMMAND query", 0, [](B b) { EXPECT_STREQ(b->bxmcDefaultCommand, "QUERY"); }},
               {"IPXSERVERADDRESS 0123456789abcdef0123", 0,
                [](B b) {
                  // The 20 hex digits are split 8 and 12: the first 8 make the 4 network bytes,
                  // the other 12 the 6 node bytes. Digits may be in either case, but 19 digits or
                  // a letter outside A to F are refused.
                  const uint8_t net[4] = {0x01, 0x23, 0x45, 0x67};
                  const uint8_t node[6] = {0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
                  EXPECT_EQ(std::memcmp(b->ipxServerNet, net, 4), 0);
                  EXPECT_EQ(std::memcmp(b->ipxServerNode, node, 6), 0);
                }},
               {"IPXSERVERADDRESS 0123456789ABCDEF012", 400, nullptr},
               {"IPXSERVERADDRESS 0123456789ABCDEF012G", 400, nullptr},
               {"IPXSOCKET 8523", 0,
                [](B b) {
                  // The four digits become two bytes, high byte first: 8523 is stored as 0x85
                  // 0x23.
                  EXPECT_EQ(b->ipxServerSock0[0], 0x85);
                  EXPECT_EQ(b->ipxServerSock0[1], 0x23);
                  EXPECT_EQ(std::memcmp(b->ipxSocket, "8522", 4), 0) << "the text is left as it was";
                }},
               {"IPXSOCKET 123", 400, nullptr},
               {"IPXSOCKET ZZZZ", 400, nullptr},
           });
}

TEST_F(OptValues, ScheduleCommandsSetWaitAndBlockFlags) {
  // An empty quoted command is a value of its own: it sets the block flag and stores an empty
  // text. The names with an N in them store a command too but clear the wait flag, so the schedule
  // does not wait for it. The pre and post commands have separate flags.
  runCases(this, &OptValues::fresh, ctCLBackup,
           {
               {"PRESCHEDULECMD \"\"", 0,
                [](B b) {
                  EXPECT_EQ(b->blockCmd, 1);
                  EXPECT_EQ(b->waitforPreCmd, 1);
                  EXPECT_STREQ(b->preScheduleCmd, "");
                }},
               {"PRENSCHEDULECMD \"net stop x\"", 0,
                [](B b) {
                  EXPECT_STREQ(b->preNScheduleCmd, "net stop x");
                  EXPECT_EQ(b->waitforPreCmd, 0);
                  EXPECT_EQ(b->blockCmd, 0);
                }},
               {"POSTSCHEDULECMD ''", 0, [](B b) { EXPECT_EQ(b->postBlockCmd, 1); }},
               {"POSTNSCHEDULECMD go", 0,
                [](B b) {
                  EXPECT_STREQ(b->postNScheduleCmd, "go");
                  EXPECT_EQ(b->waitforPostCmd, 0);
                }},
               {"POSTSCHEDULECMD \"unclosed", 402, nullptr},
           });
  std::string longCmd = "PRESCHEDULECMD \"" + std::string(1281, 'x') + "\"";
  // 1281 characters between the quotes are one too many, and 1280 are the longest accepted
  // command. The quotes do not count towards the length.
  EXPECT_EQ(optProcessLine(obj_, longCmd.c_str(), 1, OPT_SRC_FILE), 400);
  std::string maxCmd = "PRESCHEDULECMD \"" + std::string(1280, 'x') + "\"";
  EXPECT_EQ(optProcessLine(obj_, maxCmd.c_str(), 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(std::strlen(b_->preScheduleCmd), 1280u);
}

TEST_F(OptValues, DateTimeAndNumberFormats) {
  ASSERT_EQ(optProcessLine(obj_, "DATEFORMAT 3", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(b_->date_format, 3);
  EXPECT_STREQ(nlGetStrTable()->dateFormat, "%Y-%m-%d");
  // Refused, so format 3 from the line above would remain; valid date formats end at 5.
  EXPECT_EQ(optProcessLine(obj_, "DATEFORMAT 6", 1, OPT_SRC_FILE), 400);
  EXPECT_EQ(optProcessLine(obj_, "DATEFORMAT abc", 1, OPT_SRC_FILE), 0) << "not a number counts as 0";
  EXPECT_EQ(b_->date_format, 0);
  ASSERT_EQ(optProcessLine(obj_, "TIMEFORMAT 4", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(b_->time_format, 4);
  EXPECT_STREQ(nlGetStrTable()->timeFormat, "%I:%M:%S%p");
  EXPECT_EQ(optProcessLine(obj_, "TIMEFORMAT 5", 1, OPT_SRC_FILE), 400);
  struct N {
    // The two separators that each number format stands for. The thousands separator of formats 3
    // and 4 is a blank, and format 2 uses a comma for both.
    const char* v;
    char thousands, decimal;
  } nums[] = {{"1", ',', '.'}, {"2", ',', ','}, {"3", ' ', ','}, {"4", ' ', '.'}, {"5", '.', ','}, {"6", '\'', ','}};
  for (const N& n : nums) {
    SCOPED_TRACE(n.v);
    ASSERT_EQ(optProcessLine(obj_, (std::string("NUMBERFORMAT ") + n.v).c_str(), 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(nlGetStrTable()->thousandsSep, n.thousands);
    EXPECT_EQ(nlGetStrTable()->decimalSep, n.decimal);
    EXPECT_EQ(nlGetStrTable()->decimalSep2, n.decimal);
  }
  EXPECT_EQ(optProcessLine(obj_, "NUMBERFORMAT 0", 1, OPT_SRC_FILE), 400);
  EXPECT_EQ(optProcessLine(obj_, "NUMBERFORMAT 7", 1, OPT_SRC_FILE), 400);
  // Unlike DATEFORMAT, where a word is taken as 0 and 0 is valid, NUMBERFORMAT starts at 1, so
  // both 0 and a word are refused.
  EXPECT_EQ(optProcessLine(obj_, "NUMBERFORMAT x", 1, OPT_SRC_FILE), 400);
  // 6 was the last number accepted in the loop; the three refused values after it must not have
  // replaced it.
  EXPECT_EQ(b_->number_format, 6);
}

TEST_F(OptValues, ErrorLogName) {
  ASSERT_EQ(optProcessLine(obj_, "ERRORLOGNAME \"C:\\my logs\\err.log\"", 1, OPT_SRC_FILE), 0);
  EXPECT_STREQ(b_->error_log, "C:\\my logs\\err.log");
  // One option fills two fields: the full file name and, from it, the directory without the
  // trailing backslash.
  EXPECT_STREQ(b_->ds_log, "C:\\my logs");
  ASSERT_EQ(optProcessLine(obj_, "ERRORLOGNAME \"\"", 1, OPT_SRC_FILE), 0) << "not used, but no error";
  EXPECT_STREQ(b_->error_log, "C:\\my logs\\err.log");
  // A name that cannot be used gives 0 but two messages, in this order: 11340 with the rejected
  // name, then 11341 with the name that stays in use. The caller therefore cannot tell from the
  // result that the value was dropped.
  ASSERT_EQ(gPrinted.size(), 2u);
  EXPECT_EQ(gPrinted[0].num, 11340u);
  EXPECT_EQ(gPrinted[0].text, "");
  EXPECT_EQ(gPrinted[1].num, 11341u);
  EXPECT_EQ(gPrinted[1].text, "C:\\my logs\\err.log");
  gPrinted.clear();
  std::string tooLong = "ERRORLOGNAME " + std::string(1281, 'e');
  ASSERT_EQ(optProcessLine(obj_, tooLong.c_str(), 1, OPT_SRC_FILE), 0);
  EXPECT_STREQ(b_->error_log, "C:\\my logs\\err.log");
  ASSERT_EQ(gPrinted.size(), 2u);
  EXPECT_EQ(gPrinted[0].text, std::string(1281, 'e'));
  // An unclosed quote is the exception among bad names: it is reported with 402 and not by
  // messages.
  EXPECT_EQ(optProcessLine(obj_, "ERRORLOGNAME \"C:\\x", 1, OPT_SRC_FILE), 402);
}

// ---- masks and sources ----

TEST_F(OptValues, MaskedOptionsAreIgnoredAndRecordNoSource) {
  // Environment first: AFS is no environment of this platform, so even a
  // mode that the option does not allow does not count.
  EXPECT_EQ(optProcessLine(obj_, "AFSBACKUPMNTPNT no", 1, OPT_SRC_FILE), 0);
  // The default is still there: the environment mask is tested before the value is used. A result
  // of 0 thus means accepted or ignored, and only the field and the source flags tell which.
  EXPECT_EQ(b_->afsBackUpMntPnt, 1);
  EXPECT_EQ(source(obj_, OPT_AFSBACKUPMNTPNT), 0);
  EXPECT_EQ(optProcessLine(obj_, "DFSINCLEXCL c:\\dfs.lst", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(b_->dfsInclExcl, nullptr);
  EXPECT_EQ(source(obj_, OPT_DFSINCLEXCL), 0);
  EXPECT_EQ(optProcessLine(obj_, "FILESPACE anything at all", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(source(obj_, OPT_FILESPACE), 0);
  // Client type: HTTPPORT belongs to the GUI and the acceptor.
  EXPECT_EQ(optProcessLine(obj_, "HTTPPORT 2000", 1, OPT_SRC_FILE), 0);
  // 1581 is the default. The same line takes effect on the GUI object below, which has its own
  // block.
  EXPECT_EQ(b_->httpPort, 1581);
  EXPECT_EQ(source(obj_, OPT_HTTPPORT), 0);
  optionObject* gui = keep(fresh(ctGUIBackup));
  EXPECT_EQ(optProcessLine(gui, "HTTPPORT 2000", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(gui->options->httpPort, 2000);
  EXPECT_EQ(source(gui, OPT_HTTPPORT), OPT_SRC_FILE);
  // The space manager's environment bit turns RESTOREMIGSTATE on.
  obj_->priv->environment |= ENV_SPACEMGT;
  // Uses another source than the lines before, so the recorded flag can only come from this call.
  EXPECT_EQ(optProcessLine(obj_, "RESTOREMIGSTATE no", 1, OPT_SRC_APPL), 0);
  EXPECT_EQ(b_->restoreMigState, 0);
  EXPECT_EQ(source(obj_, OPT_RESTOREMIGSTATE), OPT_SRC_APPL);
}

TEST_F(OptValues, WrongValidModeGives400) {
  // This row has a valid mask of 0, so no current mode can match it.
  EXPECT_EQ(optProcessLine(obj_, "FASTQUERYBACKUP yes", 1, OPT_SRC_FILE), 400) << "valid nowhere";
  EXPECT_EQ(optProcessLine(obj_, "ALL", 1, OPT_SRC_FILE), 400) << "a command option";
  EXPECT_EQ(optProcessLine(obj_, "DETAIL", 1, OPT_SRC_FILE), 400) << "valid anywhere, but refused";
  ASSERT_EQ(optSetValidMode(obj_, VALID_SYSTEM), 0);
  // The same line is refused in system mode and accepted after the switch to user mode below. Only
  // the mode differs, so the 400 cannot come from the value.
  EXPECT_EQ(optProcessLine(obj_, "ENDTXNWAIT 5", 1, OPT_SRC_FILE), 400);
  EXPECT_EQ(b_->endTxnWait, 0);
  EXPECT_EQ(source(obj_, OPT_ENDTXNWAIT), 0);
  ASSERT_EQ(optSetValidMode(obj_, VALID_USER), 0);
  EXPECT_EQ(optProcessLine(obj_, "ENDTXNWAIT 5", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(b_->endTxnWait, 5);
  ASSERT_EQ(optSetValidMode(obj_, VALID_INCLEXCL), 0);
  EXPECT_EQ(optProcessLine(obj_, "TCPPORT 1600", 1, OPT_SRC_FILE), 400);
}

TEST_F(OptValues, SourcesAccumulateOnlyForAppliedValues) {
  // Sources are bits that add up over successful calls. The refused value from the editor source
  // and the check with apply 0 leave no bit, so exactly the file and server-forced bits remain at
  // the end.
  ASSERT_EQ(optProcessLine(obj_, "TCPPORT 1600", 1, OPT_SRC_FILE), 0);
  ASSERT_EQ(optProcessLine(obj_, "TCPPORT 1601", 1, OPT_SRC_SRVFRCE), 0);
  EXPECT_EQ(optProcessLine(obj_, "TCPPORT 1", 1, OPT_SRC_EDITOR), 400);
  EXPECT_EQ(optProcessLine(obj_, "TCPPORT 1602", 0, OPT_SRC_APPL), 0);
  EXPECT_EQ(b_->tcpPortNum, 1601) << "a check changes nothing";
  EXPECT_EQ(source(obj_, OPT_TCPPORT), OPT_SRC_FILE | OPT_SRC_SRVFRCE);
}

TEST_F(OptValues, CheckOnlyChangesNothing) {
  // With apply 0 a result of 0 does not promise that applying will succeed: TRACEFLAGS NONSENSE
  // passes here, while an unknown flag is refused with 400 when applied. The lines cover handlers
  // with side effects beyond the block, such as messages, lists and formats.
  const char* lines[] = {"TCPPORT 1600", "DOMAIN C: D:", "NODENAME newnode", "LANGUAGE german",
                         "ERRORLOGRETENTION 7,S", "PRESCHEDULECMD \"\"", "ERRORLOGNAME C:\\e.log",
                         "TRACEFLAGS NONSENSE", "REVOKEREMOTEACCESS BOGUS", "PASSWORD abc",
                         "DATEFORMAT 3", "INCLEXCL x", "VIRTUALNODENAME v1", "QUIET"};
  for (const char* l : lines) {
    SCOPED_TRACE(l);
    // Taken anew for each line, so a change is reported at the line that caused it.
    optionBlock before = *b_;
    EXPECT_EQ(optProcessLine(obj_, l, 0, OPT_SRC_FILE), 0);
    EXPECT_EQ(std::memcmp(&before, b_, sizeof before), 0);
  }
  // Goes over each possible id, also those without a descriptor, so a source recorded under a
  // wrong id is found too.
  for (unsigned id = 0; id < 999; ++id) EXPECT_EQ(source(obj_, id), 0) << id;
  EXPECT_TRUE(gPrinted.empty());
}

TEST_F(OptValues, AnyModeLiftsModeAndClientForTheCallOnly) {
  ASSERT_EQ(optSetValidMode(obj_, VALID_SYSTEM), 0);
  // The current mode is system, where an ordinary call with ENDTXNWAIT gives 400. This entry
  // accepts it because it widens the mode for the duration of the call.
  EXPECT_EQ(optProcessLineAnyMode(obj_, "ENDTXNWAIT 7", 1, OPT_SRC_SERVER), 0);
  EXPECT_EQ(b_->endTxnWait, 7);
  EXPECT_EQ(optProcessLineAnyMode(obj_, "HTTPPORT 2100", 1, OPT_SRC_SERVER), 0);
  EXPECT_EQ(b_->httpPort, 2100) << "CLIENT_ANY for the call";
  // Widening the mode cannot help here: the row's mask is 0, and 0 combined with any mode stays 0.
  EXPECT_EQ(optProcessLineAnyMode(obj_, "FASTQUERYBACKUP yes", 1, OPT_SRC_SERVER), 400)
      << "a mask of no mode stays closed";
  // Mode and client type must be back after the calls, including after the refused one just
  // before. Otherwise later options would be accepted where they are not allowed.
  EXPECT_EQ(obj_->priv->validMode, VALID_SYSTEM);
  EXPECT_EQ(obj_->priv->clientType, CLIENT_BACKUP);
  EXPECT_EQ(source(obj_, OPT_HTTPPORT), OPT_SRC_SERVER);
}

TEST_F(OptValues, NamesAndTheCallerHandledOptions) {
  // optProcessOption uses this buffer for the words of the value as well and expects at least 1024
  // bytes, so the name has to be written again before each call.
  char name[1024];
  std::strcpy(name, "");
  // An empty name is a malformed line and gives 400; a well-formed but unknown name gives 109
  // below.
  EXPECT_EQ(optProcessOption(obj_, "x", name, 0, 1, OPT_SRC_FILE), 400);
  std::strcpy(name, "NOSUCHOPTION");
  EXPECT_EQ(optProcessOption(obj_, "x", name, 0, 1, OPT_SRC_FILE), 109);
  std::strcpy(name, "nodename");
  EXPECT_EQ(optProcessOption(obj_, "x", name, 0, 1, OPT_SRC_FILE), 109) << "names are upper case";
  EXPECT_EQ(optProcessLine(obj_, "nodename lower", 1, OPT_SRC_FILE), 0) << "the line reader upper-cases";
  EXPECT_STREQ(b_->machineName, "LOWER");
  EXPECT_EQ(optProcessLine(obj_, "FILTERFS x", 1, OPT_SRC_FILE), 109) << "a name without a descriptor";
  // 292 is no failure: it tells the caller to take the file name and open that file itself, so
  // nothing has been stored at this point.
  EXPECT_EQ(optProcessLine(obj_, "OPTFILE c:\\other.opt", 1, OPT_SRC_FILE), 292);
  EXPECT_EQ(optProcessLine(obj_, "DRECOVER", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(optProcessLine(obj_, "", 1, OPT_SRC_FILE), 400);
  EXPECT_EQ(optProcessLine(nullptr, "TCPPORT 1500", 1, OPT_SRC_FILE), 109);
  // 999 is the id of the end row and has no descriptor, so the call is refused before a handler is
  // chosen. A null object in the line above gives the same code.
  EXPECT_EQ(optApplyOption(obj_, "", name, 0, 1, OPT_SRC_FILE, 999), 109);
  // The OPTFILE handler itself, for callers that pass it on.
  const optDescriptor* d = optFindDescriptor(OPT_OPTFILE);
  // The handler moves this pointer forward over the value, so it has to be a variable and not the
  // literal itself.
  const char* cur = "\"C:\\a b\\x.opt\"";
  EXPECT_EQ(d->handler(obj_, &cur, name, sizeof name, 0, d, 1, OPT_SRC_FILE), 0);
  EXPECT_STREQ(b_->optFileName, "C:\\a b\\x.opt");
}

TEST_F(OptValues, CommandLineNodeAndClusterWin) {
  ASSERT_EQ(optProcessLine(obj_, "NODENAME cmdnode", 1, OPT_SRC_APPL), 0);
  // From here on the node name counts as given on the command line. A later NODENAME from a file
  // still returns 0 but is dropped, so the file is read on without an error.
  optSetNodeFromCmdLine(obj_);
  EXPECT_EQ(optProcessLine(obj_, "NODENAME filenode", 1, OPT_SRC_FILE), 0);
  EXPECT_STREQ(b_->machineName, "CMDNODE");
  optionObject* api = keep(fresh(ctCLAPI));
  optSetNodeFromCmdLine(api);
  EXPECT_EQ(optProcessLine(api, "NODENAME apinode", 1, OPT_SRC_FILE), 0);
  EXPECT_STREQ(api->options->machineName, "APINODE") << "the API client takes it anyway";
  ASSERT_EQ(optProcessLine(obj_, "CLUSTERNODE yes", 1, OPT_SRC_APPL), 0);
  // The cluster setting has its own mark, separate from that of the node name, with the same
  // effect: the later "no" succeeds and changes nothing.
  optSetClusterFromCmdLine(obj_);
  EXPECT_EQ(optProcessLine(obj_, "CLUSTERNODE no", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(b_->bClusterNode, 1);
}

// ---- node names ----

TEST_F(OptValues, NodeNameChecks) {
  // The two long names are temporaries that live until the end of this whole call, which keeps the
  // pointers in the cases valid; moving the list into a variable would leave them dangling. The
  // control-character case is split into two literals because "e" is a hex digit and would
  // otherwise become part of the escape. 64 characters are the longest name, 65 give 400, and a
  // bad character gives 407.
  runCases(this, &OptValues::fresh, ctCLBackup,
           {
               {"NODENAME node*1", 407, nullptr},
               {"NODENAME no#de", 407, nullptr},
               {"NODENAME nod\x01" "e", 407, nullptr},
               {"NODENAME", 400, nullptr},
               {("NODENAME " + std::string(65, 'n')).c_str(), 400, nullptr},
               {("MACHINENAME " + std::string(64, 'm')).c_str(), 0,
                [](B b) { EXPECT_EQ(std::string(b->machineName), std::string(64, 'M')); }},
               {"NODENAME my-node.1", 0, [](B b) { EXPECT_STREQ(b->machineName, "MY-NODE.1"); }},
           });
  EXPECT_EQ(optHasBadChars(obj_, "abc DEF-1.2_x"), 0);
  // '*' is punctuation and would pass the class test, so it has to be refused by name, as does
  // '#'.
  EXPECT_EQ(optHasBadChars(obj_, "a*"), 1);
  EXPECT_EQ(optHasBadChars(obj_, "\x7f"), 1);
  EXPECT_EQ(optHasBadChars(obj_, "caf\xe9"), 0) << "a letter of the code page";
}

TEST_F(OptValues, NodeNamesPerValidMode) {
  ASSERT_EQ(optProcessLine(obj_, "NODENAME first", 1, OPT_SRC_FILE), 0);
  // Records that a node name was given, which is more than the name field alone can show.
  EXPECT_EQ(obj_->priv->nodeNameSet, 1);
  ASSERT_EQ(optSetValidMode(obj_, VALID_USER), 0);
  EXPECT_EQ(optProcessLine(obj_, "NODENAME second", 1, OPT_SRC_FILE), 400) << "not a user-file option";
  // The name is compared after upper-casing, so "first" equals the stored FIRST and gives 408. The
  // check after it makes sure that the refused line has not turned the node into a virtual one.
  EXPECT_EQ(optProcessLine(obj_, "MACHINENAME first", 1, OPT_SRC_FILE), 408);
  EXPECT_EQ(b_->virtualMachine, 0);
  // In user mode MACHINENAME with a different name makes a virtual node: the name is replaced and
  // the flag set.
  EXPECT_EQ(optProcessLine(obj_, "MACHINENAME second", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(b_->virtualMachine, 1);
  EXPECT_STREQ(b_->machineName, "SECOND");
  ASSERT_EQ(optSetValidMode(obj_, VALID_SYSTEM), 0);
  // Accepted with 0 but without effect, because the virtual node flag is already set. The order in
  // which the two options files are read thus does not let the system name win.
  EXPECT_EQ(optProcessLine(obj_, "NODENAME third", 1, OPT_SRC_FILE), 0);
  EXPECT_STREQ(b_->machineName, "SECOND") << "the system file does not override a virtual node";

  optionObject* o = keep(fresh(ctCLBackup));
  // Set directly so that the next line has something to reset; with the value already 0 the test
  // could not tell whether the handler did it.
  o->options->passwordAccess = 1;
  EXPECT_EQ(optProcessLine(o, "VIRTUALNODENAME virt", 1, OPT_SRC_FILE), 0);
  EXPECT_STREQ(o->options->machineName, "VIRT");
  EXPECT_EQ(o->options->virtualMachine, 1);
  EXPECT_EQ(o->options->passwordAccess, 0) << "a virtual node prompts";
  EXPECT_EQ(optProcessLine(o, "VIRTUALNODENAME virt", 1, OPT_SRC_FILE), 408);
  // The line succeeds although the value is turned into 0, so the rule holds in whichever order
  // the two options come.
  EXPECT_EQ(optProcessLine(o, "PASSWORDACCESS generate", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(o->options->passwordAccess, 0) << "GENERATE counts as Prompt for a virtual node";
  ASSERT_EQ(optSetValidMode(o, VALID_SYSTEM), 0);
  EXPECT_EQ(optProcessLine(o, "VIRTUALNODENAME other", 1, OPT_SRC_FILE), 400) << "not valid in the system file";
  // Lifting the mode check for the call gets the option as far as its handler, which then returns
  // 0 without storing the name.
  EXPECT_EQ(optProcessLineAnyMode(o, "VIRTUALNODENAME other", 1, OPT_SRC_SERVER), 0);
  EXPECT_STREQ(o->options->machineName, "VIRT") << "stored only from the user or client options file";
}

// ---- DOMAIN ----

TEST_F(OptValues, DomainDrivesBecomeAdministrativeShares) {
  // The folder must exist before it is mapped as a fixed disk. C: is used below without being
  // mapped here.
  for (char d : {'D', 'E'}) {
    std::string folder = host_ + "/disk_" + d;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(hostMapDrive(d, folder, DRIVE_FIXED));
  }
  ASSERT_EQ(optProcessLine(obj_, "DOMAIN C: D:", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(domains(b_->domainList), (std::vector<std::string>{"\\\\node1\\c$", "\\\\node1\\d$"}));
  EXPECT_EQ(b_->domainDefault, 0);
  ASSERT_EQ(optProcessLine(obj_, "DOMAIN c:", 1, OPT_SRC_FILE), 0);
  // The comparison is made on the finished name: "c:" becomes \\node1\c$, which the list already
  // holds.
  EXPECT_EQ(domains(b_->domainList).size(), 2u) << "no duplicates";
  // The forms refused here are a drive with a path, a bare word and a server without a share.
  // Accepted are a drive letter with a colon, a full share name and the keywords.
  EXPECT_EQ(optProcessLine(obj_, "DOMAIN C:\\", 1, OPT_SRC_FILE), 400);
  EXPECT_EQ(optProcessLine(obj_, "DOMAIN server", 1, OPT_SRC_FILE), 400);
  EXPECT_EQ(optProcessLine(obj_, "DOMAIN \\\\srv", 1, OPT_SRC_FILE), 400);
  // Names may be separated by commas as well as by blanks, and new ones are added behind those
  // already in the list.
  ASSERT_EQ(optProcessLine(obj_, "DOMAIN e:,\\\\srv\\share", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(domains(b_->domainList), (std::vector<std::string>{"\\\\node1\\c$", "\\\\node1\\d$",
                                                               "\\\\node1\\e$", "\\\\srv\\share"}));
  ASSERT_EQ(optProcessLine(obj_, "DOMAIN ALL-LOCAL ALL-NFS", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(b_->allLocal, 1);
  EXPECT_EQ(b_->allNfs, 0) << "a UNIX keyword, ignored here";
  EXPECT_EQ(obj_->priv->GetAllLocal, 0) << "no expansion on this platform";
  EXPECT_EQ(optProcessLine(obj_, "DOMAIN \"C:", 1, OPT_SRC_FILE), 402);
  // Far longer than a domain name may be; it must be refused as a whole and not be cut to fit.
  EXPECT_EQ(optProcessLine(obj_, ("DOMAIN \\\\" + std::string(1030, 's') + "\\x").c_str(), 1, OPT_SRC_FILE), 400);
}

// A refused DOMAIN value adds none of its names, also those before the bad
// token, and leaves the default flag as it was.
TEST_F(OptValues, RefusedDomainValueChangesNothing) {
  // The bad token mostly stands last, after names or a keyword that are valid by themselves. A
  // handler that stored each token as it went would already have changed the list or a flag by
  // then.
  const struct {
    const char* line;
    int rc;
  } cases[] = {
      {"DOMAIN C: server", 400},
      {"DOMAIN \\\\srv\\share,C:\\", 400},
      {"DOMAIN ALL-LOCAL c: \"d:", 402},
      {"DOMAIN.IMAGE c: ALL-LOCAL", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A new object per line, so a null list means that the line added nothing and not that an
    // earlier one was cleaned up.
    optionObject* o = keep(fresh(ctCLBackup));
    EXPECT_EQ(optProcessLine(o, c.line, 1, OPT_SRC_FILE), c.rc);
    EXPECT_EQ(o->options->domainList, nullptr);
    EXPECT_EQ(o->options->imageDomainList, nullptr);
    EXPECT_EQ(o->options->domainDefault, 1);
    EXPECT_EQ(o->options->allLocal, 0);
    EXPECT_EQ(source(o, optGetOptionId("DOMAIN")), 0);
  }
  // What an earlier value added stays.
  ASSERT_EQ(optProcessLine(obj_, "DOMAIN c:", 1, OPT_SRC_FILE), 0);
  // The share is valid and only "x" is wrong; the list must still hold just the name from the line
  // before.
  EXPECT_EQ(optProcessLine(obj_, "DOMAIN \\\\srv\\sh x", 1, OPT_SRC_FILE), 400);
  EXPECT_EQ(domains(b_->domainList), (std::vector<std::string>{"\\\\node1\\c$"}));
}

TEST_F(OptValues, DomainNetworkAndClusterDrives) {
  optValueSeams* s = optGetValueSeams();
  // N and M count as network drives, R as some other kind and the rest as fixed disks, so one line
  // below can cover each branch.
  s->driveKind = [](char l) { return l == 'N' || l == 'M' ? (int)OPT_DRIVE_REMOTE : l == 'R' ? (int)OPT_DRIVE_OTHER : (int)OPT_DRIVE_FIXED; };
  s->networkNameOfDrive = [](char l, char* n, size_t size) {
    // M is a network drive as well but gets no name here, so the handler falls back to the plain
    // letter, "M:".
    if (l != 'N') return 0;
    std::snprintf(n, size, "\\\\fs\\Pub");
    return 1;
  };
  s->clusterNameOfDrive = [](char l, char* n, size_t size) {
    // Only Q belongs to the cluster. Its name is returned in upper case and must appear in lower
    // case in \\clus1\q$, whereas the network name keeps its case as given.
    if (l != 'Q') return 0;
    std::snprintf(n, size, "CLUS1");
    return 1;
  };
  // Fixed disks ask for the cluster first: Q gets the cluster's share and C, which is not in the
  // cluster, that of the computer.
  ASSERT_EQ(optProcessLine(obj_, "DOMAIN n: m: r: q: c:", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(domains(b_->domainList),
            (std::vector<std::string>{"\\\\fs\\Pub", "M:", "R:", "\\\\clus1\\q$", "\\\\node1\\c$"}));
}

// The drives as the host has them: a fixed disk is this machine's
// administrative share, a network drive the share it is connected to (not
// "\\node1\z$"), anything else its letter.
TEST_F(OptValues, DomainDrivesByTheirKindOnTheHost) {
  // Creates a folder below the host directory and returns its path. EXPECT is used because ASSERT
  // needs a function that returns void.
  auto folder = [&](const char* name) {
    std::string p = host_ + "/" + name;
    EXPECT_EQ(mkdir(p.c_str(), 0700), 0);
    return p;
  };
  std::string share = folder("exports");
  ASSERT_TRUE(hostMapShare("FileSrv", "Data", share));
  ASSERT_TRUE(hostMapDrive('Z', share, DRIVE_REMOTE));
  ASSERT_TRUE(hostMapDrive('Y', folder("cd"), DRIVE_CDROM));
  ASSERT_TRUE(hostMapDrive('O', folder("orphan"), DRIVE_REMOTE));  // connected to no share
  // Q: is not mapped at all and is still accepted: an unknown drive goes in by its letter, like
  // the CD drive Y: and the unconnected O:.
  ASSERT_EQ(optProcessLine(obj_, "DOMAIN z: y: o: q: c:", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(domains(b_->domainList),
            (std::vector<std::string>{"\\\\FILESRV\\DATA", "Y:", "O:", "Q:", "\\\\node1\\c$"}));

  // Without a universal name the remote name serves.
  optionObject* o = keep(fresh(ctCLBackup));
  // Makes the lookup of the universal name fail, so the remote name has to be used. A new object
  // is needed because the share is already in the list of obj_, and a duplicate would not be
  // added.
  hostFaultSet("WNetGetUniversalName", ERROR_NOT_SUPPORTED, 1);
  ASSERT_EQ(optProcessLine(o, "DOMAIN z:", 1, OPT_SRC_FILE), 0);
  // Cleared before the check, so that the fault cannot reach later calls.
  hostFaultClear();
  EXPECT_EQ(domains(o->options->domainList), (std::vector<std::string>{"\\\\FILESRV\\DATA"}));
}

TEST_F(OptValues, ImageDomainHasNoKeywords) {
  ASSERT_EQ(optProcessLine(obj_, "DOMAIN.IMAGE c:", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(domains(b_->imageDomainList), (std::vector<std::string>{"\\\\node1\\c$"}));
  EXPECT_EQ(b_->domainList, nullptr);
  // Naming an image domain does not count as naming a domain, so the default flag for the ordinary
  // one stays set.
  EXPECT_EQ(b_->domainDefault, 1);
  EXPECT_EQ(optProcessLine(obj_, "DOMAIN.IMAGE ALL-LOCAL", 1, OPT_SRC_FILE), 400);
}

TEST_F(OptValues, AllLocalExpandsWhereThePlatformAsksForIt) {
  // Replaces the whole environment instead of adding a bit. With the environment the object starts
  // with, ALL-LOCAL sets its flag but is not expanded, as the domain test above shows.
  obj_->priv->environment = ENV_WIN;
  // Reports C: twice on purpose; the result must hold it once. It stops at the first non-zero
  // result of add and passes it on, as the seam requires.
  optGetValueSeams()->forEachLocalFs = [](optionObject* o, int (*add)(optionObject*, const char*)) {
    for (const char* fs : {"C:", "D:", "C:"})
      if (int rc = add(o, fs)) return rc;
    return 0;
  };
  ASSERT_EQ(optProcessLine(obj_, "DOMAIN \\\\srv\\share", 1, OPT_SRC_FILE), 0);
  ASSERT_EQ(optProcessLine(obj_, "DOMAIN ALL-LOCAL", 1, OPT_SRC_FILE), 0);
  // The share named in the earlier line is gone: this expansion replaces the list instead of
  // adding to it. The pending flag is cleared afterwards, so the next call does nothing and
  // returns 0.
  EXPECT_EQ(domains(b_->domainList), (std::vector<std::string>{"C:", "D:"}));
  EXPECT_EQ(obj_->priv->GetAllLocal, 0);
  EXPECT_EQ(optExpandAllLocal(obj_), 0) << "nothing pending";
  EXPECT_EQ(domains(b_->domainList).size(), 2u);
}

// A pending expansion without the file subsystem's table fails: an empty
// domain is not an expanded one.
TEST_F(OptValues, AllLocalWithoutTheFileSubsystemFails) {
  optValueSeamsReset();
  ASSERT_EQ(optProcessLine(obj_, "DOMAIN C:", 1, OPT_SRC_FILE), 0);
  // Set by hand to make an expansion pending, since on this platform the option itself does not do
  // it.
  obj_->priv->GetAllLocal = 1;
  EXPECT_EQ(optExpandAllLocal(obj_), 1);
  // Even the failing expansion has emptied the list, and the flag is cleared too, so a second call
  // would not try again.
  EXPECT_TRUE(domains(b_->domainList).empty());
  EXPECT_EQ(obj_->priv->GetAllLocal, 0);
}

// ---- LANGUAGE ----

TEST_F(OptValues, LanguageWordsGiveTheRepositoryName) {
  ASSERT_EQ(optProcessLine(obj_, "LANGUAGE GeRmAn", 1, OPT_SRC_FILE), 0);
  EXPECT_STREQ(b_->languageCode, "deu");
  // The repository name is built from "bxc", the short code and ".txt". While no directory is set
  // it stands alone; with one it gets the directory and a backslash in front, as below.
  EXPECT_STREQ(b_->language, "bxcdeu.txt");
  std::strcpy(b_->ds_dir, "C:\\ORVA");
  ASSERT_EQ(optProcessLine(obj_, "LANGUAGE bportuguese", 1, OPT_SRC_FILE), 0);
  EXPECT_STREQ(b_->language, "C:\\ORVA\\bxcptb.txt");
  EXPECT_EQ(optProcessLine(obj_, "LANGUAGE klingon", 1, OPT_SRC_FILE), 400);
  EXPECT_EQ(optProcessLine(obj_, "LANGUAGE deu", 1, OPT_SRC_FILE), 400) << "looked up by word, not code";
  // Fills the directory up to its last byte, which leaves no room for the file name. The language
  // must then be refused without being half set, so the code remains "ptb" from the last accepted
  // line.
  std::memset(b_->ds_dir, 'd', sizeof b_->ds_dir - 1);
  EXPECT_EQ(optProcessLine(obj_, "LANGUAGE french", 1, OPT_SRC_FILE), 400) << "a path that cannot fit";
  EXPECT_STREQ(b_->languageCode, "ptb");
  obj_->priv->environment |= ENV_ZELT_MBCS;
  EXPECT_EQ(optProcessLine(obj_, "LANGUAGE klingon", 1, OPT_SRC_FILE), 0) << "ignored there";
}

TEST_F(OptValues, FindLanguage) {
  optLangRecord r;
  // A writable buffer is needed because the lookup lower-cases the word in place; a literal could
  // not be passed.
  char w[32];
  std::strcpy(w, "JAPANESE");
  EXPECT_EQ(optFindLanguage(w, &r, 0), 0);
  EXPECT_STREQ(r.code, "japan");
  EXPECT_STREQ(w, "japanese") << "lower-cased";
  std::strcpy(w, "elvish");
  EXPECT_EQ(optFindLanguage(w, &r, 0), 400);
  // With the default flag an unknown word is no error: the record gets the code of the end row,
  // "ameng".
  EXPECT_EQ(optFindLanguage(w, &r, 1), 0);
  EXPECT_STREQ(r.code, "ameng");
}

// Global because the opener below is installed as a plain function pointer and cannot capture the
// path.
std::string gOptPath;
// Follows the opener's contract: an empty path asks for the default file and gets its name written
// back into the caller's buffer, which must hold OPT_PATH_SIZE bytes. A path already given is
// opened as it is.
FILE* openTestOptions(optionObject*, char* path, const char* mode) {
  if (path[0] == '\0') std::snprintf(path, OPT_PATH_SIZE, "%s", gOptPath.c_str());
  return std::fopen(path, mode);
}

TEST_F(OptValues, GetLanguageReadsTheClientOptionsFile) {
  gOptPath = host_ + "/bxm.opt";
  optGetForeignOps()->optOpenUserOptionFile = openTestOptions;
  optLangRecord r;
  // A file that cannot be opened gives 0, yet the record already holds "ameng", so the caller has
  // a usable language either way.
  EXPECT_EQ(optGetLanguage(&r, nullptr), 0) << "no file";
  EXPECT_STREQ(r.code, "ameng");

  // Rewrites the options file from scratch. The ASSERT leaves only the lambda, not the test, which
  // then goes on with the old file.
  auto write = [&](const char* text) {
    FILE* f = std::fopen(gOptPath.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  };
  // LANG is accepted as a short form of LANGUAGE, and names may be in lower case, as in an
  // ordinary options file.
  write("TCPPORT 1500\nlanguage german\nLANG French\n");
  EXPECT_EQ(optGetLanguage(&r, nullptr), 1);
  EXPECT_STREQ(r.code, "fra") << "the last one counts";
  // The unknown word comes last and decides the result, although the line before was good. The
  // last line has no newline and must still be read.
  write("LANGUAGE french\nLANGUAGE elvish");
  EXPECT_EQ(optGetLanguage(&r, nullptr), 0);
  // A comment line longer than usual line buffers: its remainder must not be taken for an option,
  // and the line after it must still be found. This time the path is passed explicitly.
  write(("* " + std::string(5000, 'c') + "\nLANGUAGE korean\n").c_str());
  EXPECT_EQ(optGetLanguage(&r, gOptPath.c_str()), 1);
  EXPECT_STREQ(r.code, "kor");
  // A re-initialisation switches Unicode names off for another language.
  ASSERT_EQ(optSetDefaults(obj_, 0), 0);
  EXPECT_EQ(b_->useUnicodeFileNames, 0);
  write("TCPPORT 1500\n");
  ASSERT_EQ(optSetDefaults(obj_, 0), 0);
  EXPECT_EQ(b_->useUnicodeFileNames, 1);
}

// ---- retention ----

TEST_F(OptValues, LogRetentionWithTheSaveLetter) {
  // The number may be followed by a letter or word for the disposition, after a comma or a blank;
  // without one it stays 'D'. NO is stored as 10000, one above the largest number accepted, so it
  // cannot be confused with a typed value: 9999 is taken and 10000 refused.
  runCases(this, &OptValues::fresh, ctCLBackup,
           {
               {"ERRORLOGRETENTION 7,S", 0,
                [](B b) {
                  EXPECT_EQ(b->errorLogRetDays, 7);
                  EXPECT_EQ(b->errorLogDisposition, 'S');
                  // The error log and the schedule log share a handler but not their fields, so
                  // setting one must leave the other at 'D'.
                  EXPECT_EQ(b->schedLogDisposition, 'D');
                }},
               {"ERRORLOGRETENTION 7 save", 0, [](B b) { EXPECT_EQ(b->errorLogDisposition, 'S'); }},
               {"ERRORLOGRETENTION 7", 0,
                [](B b) {
                  EXPECT_EQ(b->errorLogRetDays, 7);
                  EXPECT_EQ(b->errorLogDisposition, 'D');
                }},
               {"ERRORLOGRETENTION 7,D", 0, [](B b) { EXPECT_EQ(b->errorLogDisposition, 'D'); }},
               {"ERRORLOGRETENTION NO", 0, [](B b) { EXPECT_EQ(b->errorLogRetDays, 10000); }},
               {"ERRORLOGRETENTION n,s", 0, [](B b) { EXPECT_EQ(b->errorLogRetDays, 10000); }},
               {"ERRORLOGRETENTION 0", 0, [](B b) { EXPECT_EQ(b->errorLogRetDays, 0); }},
               {"ERRORLOGRETENTION 9999", 0, [](B b) { EXPECT_EQ(b->errorLogRetDays, 9999); }},
               {"ERRORLOGRETENTION 10000", 400, nullptr},
               {"ERRORLOGRETENTION yes", 400, nullptr},
               {"ERRORLOGRETENTION -1", 400, nullptr},
               {"ERRORLOGRETENTION 7x", 400, nullptr},
               {"ERRORLOGRETENTION", 400, nullptr},
               {"SCHEDLOGRETENTION 30 s", 0,
                [](B b) {
                  EXPECT_EQ(b->schedLogRetDays, 30);
                  EXPECT_EQ(b->schedLogDisposition, 'S');
                  EXPECT_EQ(b->errorLogDisposition, 'D');
                }},
           });
}

// ---- trace, remote access, ACP, include/exclude, RBTQNAME ----

TEST_F(OptValues, TraceOptionsOpenTheTrace) {
  // The trace has to be set up before an option can open its file, and it is process-wide: the end
  // of the test closes it again.
  ASSERT_EQ(traceInit(), 0);
  std::string file = "C:\\opt.trc";
  EXPECT_EQ(optProcessLine(obj_, ("TRACEFILE " + file).c_str(), 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(std::string(b_->traceFileName), file);
  EXPECT_EQ(std::string(traceGetFile()), file);
  EXPECT_NE(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES) << "made on the simulated C:";
  // Returns 0 but is ignored, since a trace file is already named; moving the trace in the middle
  // of a run is not possible this way.
  EXPECT_EQ(optProcessLine(obj_, "TRACEFILE C:\\elsewhere.trc", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(std::string(b_->traceFileName), file) << "the first name stays";
  EXPECT_EQ(optProcessLine(obj_, "TRACEFLAGS config,fs", 1, OPT_SRC_FILE), 0);
  // The comma of the value is stored as a blank, so the field holds a normalised list and not the
  // text as typed.
  EXPECT_STREQ(b_->traceFlags, "config fs");
  EXPECT_TRUE(TRACE_ON(TR_CONFIG));
  EXPECT_TRUE(TRACE_ON(TR_FS));
  EXPECT_EQ(optProcessLine(obj_, "TFLAGS nosuchflag", 1, OPT_SRC_FILE), 400);
  EXPECT_STREQ(b_->traceFlags, "config fs");
  EXPECT_EQ(optProcessLine(obj_, "TESTFLAGS nodata", 1, OPT_SRC_FILE), 0);
  EXPECT_TRUE(TEST_FLAG_ON(TF_NODATA));
  EXPECT_EQ(optProcessLine(obj_, "TRACEMAX 20", 1, OPT_SRC_FILE), 0);
  // The value counts KB: 20 x 1024 = 20480.
  EXPECT_EQ(b_->maxTraceLength, 20480);

  // A second object is needed because obj_ keeps its first trace file name and would ignore these
  // lines.
  optionObject* o = keep(fresh(ctCLBackup));
  EXPECT_EQ(optProcessLine(o, ("TRACEFILE " + std::string(1100, 't')).c_str(), 1, OPT_SRC_FILE), 400);
  EXPECT_STREQ(o->options->traceFileName, "");
  // A file that cannot be opened is reported by the trace itself.
  gPrinted.clear();
  std::string bad = "C:\\no\\such\\dir\\x.trc";
  // The option itself succeeds although the file cannot be opened; the failure shows only in
  // message 1826. Compare the name of 1100 characters above, which is refused with 400.
  EXPECT_EQ(optProcessLine(o, ("TRACEFILE " + bad).c_str(), 1, OPT_SRC_FILE), 0);
  ASSERT_FALSE(gPrinted.empty());
  EXPECT_EQ(gPrinted.back().num, 1826u);
  traceClose();
  traceTerm();
  // The flag arrays belong to the process and not to the object. Left set, they would switch
  // tracing on for later tests.
  std::memset(traceFlags, 0, sizeof traceFlags);
  std::memset(testFlags, 0, sizeof testFlags);
}

TEST_F(OptValues, TracedValuesOfSecretsAreMasked) {
  ASSERT_EQ(traceInit(), 0);
  // The host's own path of the simulated file, which readFile needs after the trace is closed.
  std::string file = hostLinuxPath("C:\\secret.trc");
  ASSERT_EQ(optProcessLine(obj_, "TRACEFILE C:\\secret.trc", 1, OPT_SRC_FILE), 0);
  ASSERT_EQ(optProcessLine(obj_, "TRACEFLAGS config", 1, OPT_SRC_FILE), 0);
  ASSERT_EQ(optProcessLine(obj_, "PASSWORD hushhush", 1, OPT_SRC_FILE), 0);
  ASSERT_EQ(optProcessLine(obj_, "TCPPORT 1777", 1, OPT_SRC_FILE), 0);
  // Closed before reading, so that the file is complete when its text is searched.
  traceClose();
  std::string text = orva::test::readFile(file);
  // An ordinary value must appear, otherwise the missing password below would prove nothing: an
  // empty trace would pass as well.
  EXPECT_NE(text.find("1777"), std::string::npos) << "the trace shows ordinary values";
  EXPECT_NE(text.find("********"), std::string::npos);
  EXPECT_EQ(text.find("hushhush"), std::string::npos) << text;
  // The password is stored in upper case, so both the typed and the stored form are searched for.
  EXPECT_EQ(text.find("HUSHHUSH"), std::string::npos);
  EXPECT_STREQ(b_->curVerifier, "HUSHHUSH");
  traceTerm();
  std::memset(traceFlags, 0, sizeof traceFlags);
}

TEST_F(OptValues, RevokeRemoteAccess) {
  optionObject* gui = keep(fresh(ctGUIBackup));
  EXPECT_EQ(optProcessLine(gui, "REVOKEREMOTEACCESS access", 1, OPT_SRC_FILE), 0);
  // ACCESS is stored as 0xFFFE and NONE as 0xFFFF, which is also what an object holds when the
  // option was not applied.
  EXPECT_EQ(gui->options->revokeRemoteAccess, 0xFFFE);
  EXPECT_EQ(optProcessLine(gui, "REVOKEREMOTEACCESS NONE", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(gui->options->revokeRemoteAccess, 0xFFFF);
  EXPECT_EQ(optProcessLine(gui, "REVOKEREMOTEACCESS BOGUS", 1, OPT_SRC_FILE), 400);
  EXPECT_EQ(optProcessLine(gui, "REVOKEREMOTEACCESS", 1, OPT_SRC_FILE), 400);
  EXPECT_EQ(optProcessLine(obj_, "REVOKEREMOTEACCESS ACCESS", 1, OPT_SRC_FILE), 0) << "not this client";
  EXPECT_EQ(b_->revokeRemoteAccess, 0xFFFF);
}

TEST_F(OptValues, EnvironmentOnlyOptionsWorkInTheirEnvironment) {
  EXPECT_EQ(optProcessLine(obj_, "VANDORWENDOKACPSUPPORT ALL", 1, OPT_SRC_FILE), 0);
  EXPECT_EQ(b_->acpSupport, 1) << "ZELT only";
  obj_->priv->environment |= ENV_ZELT | ENV_0X100;
  struct A {
    const char* v;
    int rc, value;
  } acp[] = {{"none", 0, 0}, {"HPFS386_LOCAL", 0, 1}, {"ALL_LOCAL", 0, 2}, {"ALL", 0, 3}, {"ALL_", 400, 3}};
  for (const A& a : acp) {
    SCOPED_TRACE(a.v);
    EXPECT_EQ(optProcessLine(obj_, (std::string("VANDORWENDOKACPSUPPORT ") + a.v).c_str(), 1, OPT_SRC_FILE), a.rc);
    EXPECT_EQ(b_->acpSupport, a.value);
  }
  ASSERT_EQ(optProcessLine(obj_, "RBTQNAME abc", 1, OPT_SRC_FILE), 0);
  // Exactly 8 bytes are compared because the field is padded with blanks and has no terminator; a
  // string comparison would read past it.
  EXPECT_EQ(std::memcmp(b_->rbtqServerName, "ABC     ", 8), 0);
  EXPECT_EQ(optProcessLine(obj_, "RBTQNAME abcdefghi", 1, OPT_SRC_FILE), 400);
}

// What the include/exclude seam was called with, copied at the time of the call because the name
// buffer and the cursor belong to the caller.
struct InclCall {
  std::string name, rest;
  uint32_t mode, func;
  int apply;
  uint8_t source;
  int line;
};
std::vector<InclCall> gIncl;
// Records the call, moves the cursor to the end as a real compiler would after reading the
// statement, and returns 411 for a name containing "FS", so that one test covers success and
// failure.
int fakeInclExcl(optionObject*, const char** cur, char* name, size_t, int line, uint32_t mode, uint32_t func,
                 int apply, uint8_t source) {
  gIncl.push_back({name, *cur, mode, func, apply, source, line});
  *cur += std::strlen(*cur);
  return std::strstr(name, "FS") ? 411 : 0;
}

TEST_F(OptValues, IncludeExcludeGoesToTheCompiler) {
  EXPECT_EQ(optProcessLine(obj_, "INCLUDE c:\\*", 1, OPT_SRC_FILE), 400) << "no compiler installed";
  gIncl.clear();
  optGetValueSeams()->inclExcl = fakeInclExcl;
  char name[1024];
  std::strcpy(name, "INCLUDE.ARCH");
  // The value starts with a blank and must arrive with it: the statement is passed on unread,
  // together with the line number for messages.
  ASSERT_EQ(optProcessOption(obj_, " c:\\data\\* MC1", name, 42, 1, OPT_SRC_FILE), 0);
  ASSERT_EQ(optProcessLine(obj_, "EXCLUDE.FS d:", 1, OPT_SRC_SERVER), 411);
  ASSERT_EQ(optProcessLine(obj_, "EXCLUDE.ENCRYPTION *.x", 0, OPT_SRC_FILE), 0);
  ASSERT_EQ(gIncl.size(), 3u);
  EXPECT_EQ(gIncl[0].name, "INCLUDE.ARCH") << "the name as written";
  EXPECT_EQ(gIncl[0].rest, " c:\\data\\* MC1");
  EXPECT_EQ(gIncl[0].mode, 1u);
  EXPECT_EQ(gIncl[0].func, 2u);
  EXPECT_EQ(gIncl[0].line, 42);
  // Mode 1 is include and 2 exclude, and func tells the kind of statement. Both come from the
  // descriptor, not from the name.
  EXPECT_EQ(gIncl[1].mode, 2u);
  EXPECT_EQ(gIncl[1].func, 10u);
  EXPECT_EQ(gIncl[2].func, 12u);
  EXPECT_EQ(gIncl[2].apply, 0);
  EXPECT_EQ(source(obj_, OPT_INCLUDE_ARCHIVE), OPT_SRC_FILE);
  EXPECT_EQ(source(obj_, OPT_EXCLUDE_FS), 0) << "a failed statement records nothing";
}

// ---- the command line ----

TEST_F(OptValues, CommandLineQuotingRules) {
  char name[1024];
  std::strcpy(name, "ERRORLOGNAME");
  // The path has a blank and no quotes, which would end the value in an options file. On the
  // command line the whole text counts for file name options such as this one.
  ASSERT_EQ(optProcessCmdLineOption(obj_, "C:\\my logs\\e.log", name, 0, 1, OPT_SRC_APPL), 0);
  EXPECT_STREQ(b_->error_log, "C:\\my logs\\e.log");
  std::strcpy(name, "SCHEDLOGNAME");
  ASSERT_EQ(optProcessCmdLineOption(obj_, "C:\\a b\\s.log", name, 0, 1, OPT_SRC_APPL), 0);
  EXPECT_STREQ(b_->schedLogName, "C:\\a b\\s.log");
  // The value has 1279 characters, fewer than the 1281 that give 937 below, but it contains a
  // blank, and such a path is refused with 400 at this length.
  EXPECT_EQ(optProcessCmdLineOption(obj_, (std::string(1277, 'a') + " b").c_str(), name, 0, 1, OPT_SRC_APPL), 400);
  std::strcpy(name, "SERVERNAME");
  EXPECT_EQ(optProcessCmdLineOption(obj_, "\"quoted\"", name, 0, 1, OPT_SRC_APPL), 0);
  EXPECT_STREQ(b_->serverName, "QUOTED");
  // For other options quoting is not added, so only TWO is stored. The name is not written again
  // between these calls, so they also rely on the buffer still holding SERVERNAME afterwards.
  EXPECT_EQ(optProcessCmdLineOption(obj_, "two words", name, 0, 1, OPT_SRC_APPL), 0) << "only the first word counts";
  EXPECT_STREQ(b_->serverName, "TWO");
  // The command line has its own codes, raised before the option is looked at: 937 for a value
  // that is too long and 177 for an unclosed quote, where an options file would give 402.
  EXPECT_EQ(optProcessCmdLineOption(obj_, std::string(1281, 's').c_str(), name, 0, 1, OPT_SRC_APPL), 937);
  EXPECT_EQ(optProcessCmdLineOption(obj_, "\"open", name, 0, 1, OPT_SRC_APPL), 177);
  EXPECT_EQ(source(obj_, OPT_SERVERNAME), OPT_SRC_APPL);
}

// ---- hostile input ----

TEST_F(OptValues, HostileValuesGiveNumberedErrorsForEveryOption) {
  std::string huge(20000, 'A');
  // Each byte value but 0, which would end the text early since the value is passed as a C string.
  std::string bin;
  for (int c = 1; c < 256; ++c) bin += (char)c;
  const std::string values[] = {"",
                                huge,
                                bin,
                                "\"" + huge,
                                "'" + huge + "'",
                                huge + " " + huge,
                                std::string(5000, ','),
                                "\xff\xfe\x81\x40,\x82",
                                "99999999999999999999999999999",
                                "C: D: \\\\a\\b " + std::string(3000, 'x')};
  // The codes a handler may return for a bad value. Anything else, such as a code that only the
  // command line or the include/exclude compiler gives, fails the test with the option name.
  const std::set<int> allowed = {0, 400, 402, 407, 408, 109, 102};
  // Accepts each statement, since the default would refuse with 400 before anything was read.
  optGetValueSeams()->inclExcl = [](optionObject*, const char** cur, char*, size_t, int, uint32_t, uint32_t, int,
                                    uint8_t) {
    *cur += std::strlen(*cur);
    return 0;
  };
  for (int i = 0; i < OPT_NAME_TABLE_ROWS - 1; ++i) {
    const optNameEntry& e = optNameEntries[i];
    // Trace options switch the trace around; their parser has its own tests.
    if (e.optId == OPT_TRACEFILE || e.optId == OPT_TRACEFLAGS || e.optId == OPT_TFLAGS ||
        e.optId == OPT_TESTFLAGS)
      continue;
    for (const std::string& v : values) {
      // Checking and applying take different paths through the handlers, so each value goes
      // through both, on a new object each time.
      for (int apply = 0; apply <= 1; ++apply) {
        optionObject* o = new_OptionObject(ctCLBackup, nullptr);
        ASSERT_NE(o, nullptr);
        // With environment, client and mode wide open, the masks no longer filter options out and
        // the values reach the handlers. Rows with a valid mask of 0 are still refused with 400,
        // which the set allows.
        o->priv->environment = ENV_ANY;  // every handler runs
        o->priv->validMode = VALID_ANY;
        o->priv->clientType = CLIENT_ANY;
        char name[1024];
        std::strcpy(name, e.name);
        int rc = optProcessOption(o, v.c_str(), name, 1, apply, OPT_SRC_FILE);
        // OPTFILE answers 292 whatever the value is, because its value is left to the caller.
        if (e.optId == OPT_OPTFILE) EXPECT_EQ(rc, 292);
        else EXPECT_TRUE(allowed.count(rc)) << e.name << " rc " << rc << " value size " << v.size();
        // After each value the node name must still have a terminator inside its array; a long
        // value copied without a limit would lose it.
        ASSERT_EQ(std::memchr(o->options->machineName, 0, sizeof o->options->machineName) != nullptr, true);
        delete_OptionObject(o);
      }
    }
  }
}

}  // namespace
