/*
 * Checks the option name table, the lookup by word and the per-object index against a second copy
 * of the rows kept here as text. The fixture parses that text before each test, and the tests
 * either compare it row by row with the code's table or derive words and expected ids from it. An
 * option added, removed or changed in the code therefore has to be changed in the text as well.
 * Other tests use fixed words and ids for the boundary cases, such as minimum lengths, the shared
 * id 421, ids out of range and null arguments.
 */
#include "optnames.h"
#include <gtest/gtest.h>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "bxmem.h"
#include "hostfixture.h"
#include "nlsstr.h"
#include "parse.h"

namespace {

// The option table as published: name, minimum abbreviation, id, 1 where
// the server may override.  Kept apart from the code's table on purpose.
const char kPublishedRows[] = R"(
Z90COMMBUFFERBYTES 4 111 0
Z90PARTNERLUNAME 4 112 0
Z90SENDBUFFERBYTES 4 113 0
Z90TPNAME 4 114 0
ACTIVATEKEY 8 439 0
ADMINPROMPTNL 6 121 0
AFSBACKUPMNTPNT 4 122 0
ALL 2 401 0
ALLOWWILDCARDCH 15 438 0
ARCHIVESERVER 8 123 0
ARCHMC 5 402 0
AUTOMOUNT 5 124 0
BACKUP 6 452 0
BACKUPEVENTLOG 7 130 0
BACKUPREGISTRY 7 131 0
BACKUPSERVER 7 132 0
BOOKS 5 133 1
CHANGINGRETRIES 3 141 1
CHECKTHRESHOLDS 3 142 0
CLUSTERNODE 7 441 0
COMMMETHOD 5 144 0
COMMRESTARTDURATION 12 145 0
COMMRESTARTINTERVAL 12 146 0
COMPRESSALWAYS 9 148 1
COMPRESSION 9 149 1
CONFIRMBTWDATAVERB 8 150 0
CONFIRMFILESIZE 8 151 0
CPICBUFFERSIZE 5 152 0
CPICMODENAME 5 153 0
DATEFORMAT 4 161 0
DEFAULTSERVER 8 162 0
DELETEFILES 3 403 0
DESCRIPTION 3 404 0
DETAIL 3 405 0
DFSBACKUPMNTPNT 4 163 0
DFSINCLEXCL 4 164 0
DIRMC 4 166 1
DIRSONLY 2 406 0
DOMAIN 3 167 1
DOMAIN.IMAGE 9 465 1
DOTDIRCHECK 6 168 1
DRECOVER 2 449 1
BXMCDEFAULTCOMMAND 7 169 1
E2AOBJNAME 11 440 0
EDITOR 2 181 0
ENABLELANFREE 7 480 0
ENCRYPTKEY 8 466 0
ENDTXNWAIT 7 182 0
ERRORLOGNAME 9 183 0
ERRORLOGRETENTION 9 184 0
ERRORPROG 6 185 0
EVENTBACKUPDIR 6 195 0
EVENTLOGGING 6 186 0
EVENTRESTOREDIR 6 196 0
EXCLUDE 7 187 0
EXCLUDE.ENCRYPTION 11 470 0
EXCLUDE.ARCHIVE 9 463 0
EXCLUDE.BACKUP 9 188 0
EXCLUDE.DIR 9 189 0
EXCLUDE.FILE 9 190 0
EXCLUDE.FILE.BACKUP 14 191 0
EXCLUDE.FILE.SPACEMGMT 14 192 0
EXCLUDE.FS 10 193 0
EXCLUDE.IMAGE 9 464 0
EXCLUDE.SPACEMGMT 9 194 0
FASTQUERYBACKUP 5 437 0
FILELIST 5 429 0
FILESONLY 6 407 0
FILESPACE 6 201 0
FILTERFS 4 202 0
FOLLOWSYMBOLIC 3 203 0
ARCHSYMLINKASFILE 8 205 1
FROMDATE 5 408 0
FROMNODE 5 409 0
FROMOWNER 5 410 0
FROMTIME 5 411 0
FSTYPES 6 204 0
GROUPS 2 211 0
GUIFILESYSINFO 4 212 0
GUITREEVIEWAFTERBACKUP 8 213 0
HTTPPORT 4 434 0
HTTPSPORT 5 435 0
RBTQNAME 5 221 0
IFNEWER 3 412 0
INACTIVE 3 413 0
INCLEXCL 5 222 1
INCLUDE 7 223 0
INCLUDE.ENCRYPTION 11 469 0
INCLUDE.ARCHIVE 9 460 0
INCLUDE.BACKUP 9 461 0
INCLUDE.FILE 9 224 0
INCLUDE.IMAGE 9 462 0
INCRBYDATE 4 414 0
INCREMENTAL 5 453 0
IPXBUFFERSIZE 4 225 0
IPXSERVERADDRESS 5 226 0
IPXSOCKET 5 227 0
KERNELMESSAGES 4 231 0
LANADAPTER 4 241 0
LANGUAGE 4 242 0
LATEST 3 415 0
LOCATION 3 454 0
LOGO 4 243 0
LARGECOMMBUFFERS 8 244 0
MACHINENAME 4 251 0
MAILPROG 4 252 0
MAKESPARSEFILE 6 253 0
MATCHALLCHAR 6 254 0
MATCHONECHAR 6 255 0
MAXCMDRETRIES 7 256 1
MAXRECALLDAEMONS 7 257 0
MAXRECONCILEPROC 7 258 0
MAXTHRESHOLDPROC 4 259 0
MEMORYEFFICIENTBACKUP 8 264 1
MIGFILEEXPIRATION 4 260 0
MIGRATESERVER 4 261 0
MINMIGFILESIZE 4 432 0
MINRECALLDAEMONS 4 262 0
MODE 4 450 0
NAMEDPIPENAME 3 271 0
NETBIOSBUFFERSIZE 8 272 0
NETBIOSNAME 8 273 0
NETBIOSSERVERNAME 8 274 0
NETBIOSTIMEOUT 8 275 0
NFSTIMEOUT 7 282 1
NOBASE 3 448 0
NODENAME 3 276 0
NOPROMPT 3 416 0
NOTRACE 3 417 0
NUMBERFORMAT 3 277 0
NWIGNORECOMPRESSBIT 11 281 0
NWPWFILE 5 278 0
NWUSER 4 279 0
NWWAITONERROR 3 280 0
OFF 2 418 0
ON 2 419 0
OPTIONFORMAT 7 291 0
OPTFILE 7 292 0
VANDORWENDOKACPSUPPORT 15 293 0
OVERLAPRECALL 2 433 0
PARTNERLUNAME 3 301 0
PASSWORD 3 302 0
PASSWORDACCESS 9 303 0
PASSWORDDIR 11 304 0
PICK 2 420 0
PITDATE 4 426 0
PITTIME 4 427 0
POSTNSCHEDULECMD 5 306 1
POSTSCHEDULECMD 5 307 1
PP 2 421 0
PRENSCHEDULECMD 4 308 1
PRESCHEDULECMD 4 309 1
PRESERVEPATH 6 421 0
PROCESSORUTILIZATION 9 310 0
QUERYSCHEDPERIOD 8 321 1
QUIET 5 322 1
RECONCILEINTERVAL 4 331 0
REGBACKUPDIR 10 332 0
REGSAVEDIR 8 333 0
REPLACE 3 334 0
RESTART 7 422 0
RESTOREMIGSTATE 4 335 0
RESOURCEUTILIZATION 6 313 1
RETRYPERIOD 6 336 1
REVOKEREMOTEACCESS 6 436 0
RUNASSERVICE 6 337 1
SCHEDCOMPLETEACTION 8 341 0
SCHEDLOGNAME 9 342 0
SCHEDLOGRETENTION 9 343 0
SCHEDMODE 8 344 1
SCROLLLINES 7 346 1
SCROLLPROMPT 7 347 1
SERVERNAME 2 348 0
SHMPORT 4 349 0
SHMQUEUENAME 4 350 0
SKIPWENDOKERACP 2 351 0
SKIPNTPERMISSIONS 7 430 0
SKIPNTSECURITYCRC 7 431 0
SLOWINCREMENTAL 4 355 1
SUBDIR 2 356 1
SUBFILEBACKUP 8 477 1
SUBFILECACHEPATH 13 478 1
SUBFILECACHESIZE 13 479 1
SYMBOLICDESTINATION 3 357 0
TAPEPROMPT 5 361 1
TCPBUFFSIZE 4 362 0
TCPCLIENTADDRESS 10 363 0
TCPCLIENTPORT 10 364 0
TCPDEBUG 4 365 0
TCPNODELAY 4 366 0
TCPPORT 4 367 0
TCPSERVERADDRESS 4 368 0
TCPWINDOWSIZE 4 369 0
TESTFLAGS 2 370 0
TFLAGS 2 371 0
TIMEFORMAT 4 372 0
TOC 3 451 0
TODATE 3 423 0
TOTIME 3 424 0
TPNAME 2 373 0
TRACEFILE 7 374 0
TRACEFLAGS 7 375 1
TRACEMAX 6 376 1
TXNBYTELIMIT 4 377 1
USELARGEBUFFERS 6 381 0
USERS 4 382 0
USEUNCNAMES 6 383 0
USEUNICODEFILENAMES 11 428 0
V2ARCHIVE 2 481 0
VERBOSE 2 391 1
VIEWERBUFFSIZE 4 392 0
VIRTUALMOUNTPOINT 8 393 0
VIRTUALNODENAME 8 395 0
VIRTUALROOTUSER 8 394 0
VOLINFORMATION 3 425 0
ZZZLASTENTRY 3 999 0
)";

// One parsed line of the text, with the fields in the order in which they are read.
struct Row {
  std::string name;
  unsigned minimum, id, server;
};

// Extraction skips white space, so the line break that opens the raw string does no harm. Reading
// stops at the first field that does not parse, which leaves a short list; the row count checked
// in SetUp catches that.
std::vector<Row> publishedRows() {
  std::vector<Row> rows;
  std::istringstream in(kPublishedRows);
  Row r;
  while (in >> r.name >> r.minimum >> r.id >> r.server) rows.push_back(r);
  return rows;
}

class OptNames : public orva::test::HostTest {
 protected:
  // The count covers 215 options and the end row. It is asserted, not just expected, because the
  // tests use positions in rows_ as subscripts into optNameEntries, and a fatal failure here keeps
  // the test body from running.
  void SetUp() override {
    HostTest::SetUp();
    nlStrTableFill();
    rows_ = publishedRows();
    ASSERT_EQ(rows_.size(), 216u);
  }
  std::vector<Row> rows_;
};

// Order is compared along with content, since row i of the text must equal row i of the table, the
// end row included.
TEST_F(OptNames, TableHoldsThePublishedRowsInOrder) {
  for (size_t i = 0; i < rows_.size(); ++i) {
    SCOPED_TRACE(rows_[i].name);
    const optNameEntry& e = optNameEntries[i];
    EXPECT_STREQ(e.name, rows_[i].name.c_str());
    EXPECT_EQ(e.minAbbrev, rows_[i].minimum);
    EXPECT_EQ(e.optId, rows_[i].id);
    EXPECT_EQ(e.serverOverride, rows_[i].server);
  }
  // Reached through OPT_NAME_TABLE_ROWS and not through the text, because the lookup leaves out
  // whichever row stands at that position.
  EXPECT_STREQ(optNameEntries[OPT_NAME_TABLE_ROWS - 1].name, "ZZZLASTENTRY");
  EXPECT_EQ(optNameEntries[OPT_NAME_TABLE_ROWS - 1].optId, 999);
}

// Every row: its minimum abbreviation and its full name give its id, one
// character less never does, and one character more gives nothing.
TEST_F(OptNames, EveryNameByItsAbbreviationRule) {
  // The bound leaves out the end row, whose name must not be found.
  for (size_t i = 0; i + 1 < rows_.size(); ++i) {
    const Row& r = rows_[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(optGetOptionId(r.name.c_str()), r.id);
    // A minimum can exceed the name's length: E2AOBJNAME has ten characters and a minimum of 11.
    // The cut is then at ten, so only the full name is accepted and "E2AOBJNAM" is not.
    size_t m = r.minimum < r.name.size() ? r.minimum : r.name.size();
    std::string shortest = r.name.substr(0, m);
    EXPECT_EQ(optGetOptionId(shortest.c_str()), r.id);
    std::string less = r.name.substr(0, m - 1);
    if (!less.empty()) {
      // One character short may still be a valid word for a different option. INCREMENTAL needs
      // five characters, and its first four, "INCR", give 414 for INCRBYDATE; BACKUPEVENTLOG needs
      // seven, and its first six are the whole name BACKUP, 452.
      uint16_t got = optGetOptionId(less.c_str());
      EXPECT_NE(got, r.id) << less;
      if (got != 999) {
        // It may only stand for another row that it abbreviates.
        bool abbreviates = false;
        // Looks for a row that justifies the answer: it must have the returned id, begin with the
        // word and need no more characters than the word has.
        for (const Row& o : rows_)
          if (o.id == got && o.name.compare(0, less.size(), less) == 0 && less.size() >= o.minimum)
            abbreviates = true;
        EXPECT_TRUE(abbreviates) << less << " gave " << got;
      }
    }
    // A word longer than the name is no abbreviation of it, and no name in the table contains "#",
    // so nothing else can match either.
    EXPECT_EQ(optGetOptionId((r.name + "#").c_str()), 999);
    // Callers fold the case first; the lookup itself does not.
    std::string mixed = r.name;
    // Lowers every second character from the first on, so NODENAME becomes "nOdEnAmE". The cast
    // keeps tolower within its defined range where char is signed.
    for (size_t k = 0; k < mixed.size(); k += 2) mixed[k] = (char)tolower((unsigned char)mixed[k]);
    if (mixed != r.name) {
      EXPECT_EQ(optGetOptionId(mixed.c_str()), 999) << mixed;
    }
    // strUpper changes its argument in place, so it gets a writable copy with its own terminator.
    std::vector<char> folded(mixed.begin(), mixed.end());
    folded.push_back('\0');
    strUpper(folded.data());
    EXPECT_EQ(optGetOptionId(folded.data()), r.id);
  }
}

// No word is an acceptable abbreviation of two rows with different ids, so
// the table order decides nothing.
TEST_F(OptNames, NoWordAbbreviatesTwoRows) {
  // A matching word is a prefix of the name it stands for, so trying every prefix of every name
  // covers all the words that could match two rows.
  for (const Row& r : rows_) {
    if (r.id == 999) continue;
    for (size_t len = 1; len <= r.name.size(); ++len) {
      std::string w = r.name.substr(0, len);
      // Ids are collected, not rows, so two rows sharing an id, as PP and PRESERVEPATH do, would
      // count once. For "BACKUP" the set holds just 452, because the longer names that begin with
      // it need at least seven characters.
      std::set<unsigned> ids;
      for (const Row& o : rows_)
        if (o.id != 999 && parseAbbrevMatch(w.c_str(), o.name.c_str(), o.minimum)) ids.insert(o.id);
      EXPECT_LE(ids.size(), 1u) << w;
    }
  }
}

// Fixed words on both sides of the limits. "PRES" is enough for PRESCHEDULECMD; "PRESE" no longer
// fits that name and is one short of the six that PRESERVEPATH needs, so it gives 999.
// "EXCLUDE.EN" has ten characters where EXCLUDE.ENCRYPTION needs 11, and "EXCLUDE.ENC" just
// reaches them. The end row's name and its abbreviation must give 999 as well.
TEST_F(OptNames, EdgeWords) {
  struct Case {
    const char* word;
    unsigned id;
  } cases[] = {
      {"NODENAME", 276}, {"NODEN", 276},       {"NOD", 276},          {"NO", 999},
      {"NOB", 448},      {"NOP", 416},         {"NOT", 417},          {"PRES", 309},
      {"PRESE", 999},    {"PRESER", 421},      {"PRESERVEPATH", 421}, {"PP", 421},
      {"NODENAMEX", 999}, {"", 999},           {"ZZZLASTENTRY", 999}, {"ZZZ", 999},
      {"nodename", 999}, {"E2AOBJNAM", 999},   {"E2AOBJNAME", 440},   {"FILTERFS", 202},
      {"FSTYPES", 204},  {"VIEWERBUFFSIZE", 392}, {"BACKUP", 452},   {"BACKU", 999},
      {"SERVERNAME", 348}, {"SE", 348},        {"DEFAULTS", 162},     {"DEFAULT", 999},
      {"EXCLUDE.ENCRYPTION", 470}, {"EXCLUDE.E", 999}, {"EXCLUDE.EN", 999}, {"EXCLUDE.ENC", 470}, {"EXCLUDE.A", 463},
      {"EXCLUDE", 187},  {"EXCLUDE.FILE.B", 191}, {"EXCLUDE.FILE", 190}, {"Z90T", 114},
      {"ARCHSYMLINKASFILE", 205}, {"ARCHSYML", 205}, {"RESOURCEUTILIZATION", 313},
      {"ON", 419},       {"OF", 418},          {"OFF", 418},          {"DOMAIN.I", 999},
      {"DOMAIN.IM", 465}, {"DOM", 167},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(optGetOptionId(c.word), c.id);
  }
  EXPECT_EQ(optGetOptionId(nullptr), 999);
}

// The enumerators are written out separately from the table rows, so this samples them against
// literal numbers, including names with a dot and the shared id. As PP and PRESERVEPATH are equal,
// a switch cannot have a case for each.
TEST_F(OptNames, IdsSpelledFromNames) {
  EXPECT_EQ(OPT_NODENAME, 276);
  EXPECT_EQ(OPT_PP, 421);
  EXPECT_EQ(OPT_PRESERVEPATH, 421);
  EXPECT_EQ(OPT_EXCLUDE_FILE_SPACEMGMT, 192);
  EXPECT_EQ(OPT_DOMAIN_IMAGE, 465);
  EXPECT_EQ(OPT_Z90TPNAME, 114);
  EXPECT_EQ(OPT_V2ARCHIVE, 481);
  EXPECT_EQ(OPT_ZZZLASTENTRY, 999);
  EXPECT_EQ(OPT_NONE, 999);
}

// Calls go mostly through the object's own pointers, so a wrong order in the operations template
// shows up here as well as a wrong index.
TEST_F(OptNames, IndexByIdAndOperations) {
  optNameTable* t = new_OptNameTable();
  ASSERT_NE(t, nullptr);
  // Entry n is the last row with id n.
  for (unsigned id = 0; id < 999; ++id) {
    // The scan has no early exit, so a later row replaces an earlier one, just as in the index
    // fill.
    const Row* last = nullptr;
    for (const Row& r : rows_)
      if (r.id == id) last = &r;
    const optNameEntry* e = t->ontGetEntry(t, id);
    // Ids in the gaps must give null or 0 from each accessor.
    if (!last) {
      EXPECT_EQ(e, nullptr) << id;
      EXPECT_EQ(t->ontGetName(t, id), nullptr);
      EXPECT_EQ(t->ontGetMinAbbrev(t, id), 0);
      EXPECT_EQ(t->ontCanServerOverride(t, id), 0);
      continue;
    }
    ASSERT_NE(e, nullptr) << id;
    EXPECT_STREQ(e->name, last->name.c_str());
    EXPECT_STREQ(t->ontGetName(t, id), last->name.c_str());
    EXPECT_EQ(t->ontGetMinAbbrev(t, id), last->minimum);
    EXPECT_EQ(t->ontCanServerOverride(t, id), last->server);
  }
  EXPECT_STREQ(t->ontGetName(t, 421), "PRESERVEPATH");
  EXPECT_STREQ(ontGetEntry(t, 202)->name, "FILTERFS");
  // The end row is in the index but only a direct read shows it; the loop below checks that the
  // accessors refuse the same id.
  EXPECT_EQ(t->index[999], &optNameEntries[OPT_NAME_TABLE_ROWS - 1]);
  // The last value would turn into 421, a valid id, if the id were cut to 16 bits on the way.
  for (unsigned id : {999u, 1000u, 65535u, 65536u + 421u}) {
    EXPECT_EQ(ontGetEntry(t, id), nullptr) << id;
    EXPECT_EQ(ontGetName(t, id), nullptr);
    EXPECT_EQ(ontGetMinAbbrev(t, id), 0);
    EXPECT_EQ(ontIsAbbrevOf(t, "ZZZLASTENTRY", id), 0);
  }
  EXPECT_EQ(t->ontGetIdByName(t, "PRESER"), 421);
  EXPECT_EQ(t->ontIsAbbrevOf(t, "SERVERN", OPT_SERVERNAME), 1);
  EXPECT_EQ(t->ontIsAbbrevOf(t, "DEFAULTS", OPT_DEFAULTSERVER), 1);
  EXPECT_EQ(t->ontIsAbbrevOf(t, "DEFAULT", OPT_DEFAULTSERVER), 0);
  EXPECT_EQ(t->ontIsAbbrevOf(t, "PP", 421), 0);  // 421's row is PRESERVEPATH
  EXPECT_EQ(t->ontIsAbbrevOf(t, "PRESERV", 421), 1);
  // No row has id 500, so even a full option name does not match.
  EXPECT_EQ(t->ontIsAbbrevOf(t, "SERVERNAME", 500), 0);
  EXPECT_EQ(t->ontIsAbbrevOf(t, nullptr, OPT_SERVERNAME), 0);
  EXPECT_EQ(t->ontCanServerOverride(t, OPT_COMPRESSION), 1);
  EXPECT_EQ(t->ontCanServerOverride(t, OPT_NODENAME), 0);
  EXPECT_EQ(t->new_OptNameTable, &new_OptNameTable);
  // The object is released through its own pointer, and t must not be used after this.
  t->delete_OptNameTable(t);
}

// The ids are real ones, so the empty answers come from the null table and not from a missing row:
// 276 has a minimum of 3, and 133 has its override field set to 1.
TEST_F(OptNames, NullTable) {
  EXPECT_EQ(ontGetEntry(nullptr, 276), nullptr);
  EXPECT_EQ(ontGetName(nullptr, 276), nullptr);
  EXPECT_EQ(ontGetMinAbbrev(nullptr, 276), 0);
  EXPECT_EQ(ontCanServerOverride(nullptr, 133), 0);
  EXPECT_EQ(ontIsAbbrevOf(nullptr, "NODENAME", 276), 0);
  delete_OptNameTable(nullptr);
}

}  // namespace
