// The option name table and the per-object index by option id.
#include "optnames.h"
#include "bxmem.h"
#include "parse.h"

// Rows stay in this order: it is the order the names have always had, and
// the query output and the command table rely on the ids, not on sorting.
const optNameEntry optNameEntries[OPT_NAME_TABLE_ROWS] = {
    {"Z90COMMBUFFERBYTES", 4, 111, 0},
    {"Z90PARTNERLUNAME", 4, 112, 0},
    {"Z90SENDBUFFERBYTES", 4, 113, 0},
    {"Z90TPNAME", 4, 114, 0},
    {"ACTIVATEKEY", 8, 439, 0},
    {"ADMINPROMPTNL", 6, 121, 0},
    {"AFSBACKUPMNTPNT", 4, 122, 0},
    {"ALL", 2, 401, 0},
    {"ALLOWWILDCARDCH", 15, 438, 0},
    {"ARCHIVESERVER", 8, 123, 0},
    {"ARCHMC", 5, 402, 0},
    {"AUTOMOUNT", 5, 124, 0},
    {"BACKUP", 6, 452, 0},
    {"BACKUPEVENTLOG", 7, 130, 0},
    {"BACKUPREGISTRY", 7, 131, 0},
    {"BACKUPSERVER", 7, 132, 0},
    {"BOOKS", 5, 133, 1},
    {"CHANGINGRETRIES", 3, 141, 1},
    {"CHECKTHRESHOLDS", 3, 142, 0},
    {"CLUSTERNODE", 7, 441, 0},
    {"COMMMETHOD", 5, 144, 0},
    {"COMMRESTARTDURATION", 12, 145, 0},
    {"COMMRESTARTINTERVAL", 12, 146, 0},
    {"COMPRESSALWAYS", 9, 148, 1},
    {"COMPRESSION", 9, 149, 1},
    {"CONFIRMBTWDATAVERB", 8, 150, 0},
    {"CONFIRMFILESIZE", 8, 151, 0},
    {"CPICBUFFERSIZE", 5, 152, 0},
    {"CPICMODENAME", 5, 153, 0},
    {"DATEFORMAT", 4, 161, 0},
    {"DEFAULTSERVER", 8, 162, 0},
    {"DELETEFILES", 3, 403, 0},
    {"DESCRIPTION", 3, 404, 0},
    {"DETAIL", 3, 405, 0},
    {"DFSBACKUPMNTPNT", 4, 163, 0},
    {"DFSINCLEXCL", 4, 164, 0},
    {"DIRMC", 4, 166, 1},
    {"DIRSONLY", 2, 406, 0},
    {"DOMAIN", 3, 167, 1},
    {"DOMAIN.IMAGE", 9, 465, 1},
    {"DOTDIRCHECK", 6, 168, 1},
    {"DRECOVER", 2, 449, 1},
    {"BXMCDEFAULTCOMMAND", 7, 169, 1},
    {"E2AOBJNAME", 11, 440, 0},
    {"EDITOR", 2, 181, 0},
    {"ENABLELANFREE", 7, 480, 0},
    {"ENCRYPTKEY", 8, 466, 0},
    {"ENDTXNWAIT", 7, 182, 0},
    {"ERRORLOGNAME", 9, 183, 0},
    {"ERRORLOGRETENTION", 9, 184, 0},
    {"ERRORPROG", 6, 185, 0},
    {"EVENTBACKUPDIR", 6, 195, 0},
    {"EVENTLOGGING", 6, 186, 0},
    {"EVENTRESTOREDIR", 6, 196, 0},
    {"EXCLUDE", 7, 187, 0},
    {"EXCLUDE.ENCRYPTION", 11, 470, 0},
    {"EXCLUDE.ARCHIVE", 9, 463, 0},
    {"EXCLUDE.BACKUP", 9, 188, 0},
    {"EXCLUDE.DIR", 9, 189, 0},
    {"EXCLUDE.FILE", 9, 190, 0},
    {"EXCLUDE.FILE.BACKUP", 14, 191, 0},
    {"EXCLUDE.FILE.SPACEMGMT", 14, 192, 0},
    {"EXCLUDE.FS", 10, 193, 0},
    {"EXCLUDE.IMAGE", 9, 464, 0},
    {"EXCLUDE.SPACEMGMT", 9, 194, 0},
    {"FASTQUERYBACKUP", 5, 437, 0},
    {"FILELIST", 5, 429, 0},
    {"FILESONLY", 6, 407, 0},
    {"FILESPACE", 6, 201, 0},
    {"FILTERFS", 4, 202, 0},
    {"FOLLOWSYMBOLIC", 3, 203, 0},
    {"ARCHSYMLINKASFILE", 8, 205, 1},
    {"FROMDATE", 5, 408, 0},
    {"FROMNODE", 5, 409, 0},
    {"FROMOWNER", 5, 410, 0},
    {"FROMTIME", 5, 411, 0},
    {"FSTYPES", 6, 204, 0},
    {"GROUPS", 2, 211, 0},
    {"GUIFILESYSINFO", 4, 212, 0},
    {"GUITREEVIEWAFTERBACKUP", 8, 213, 0},
    {"HTTPPORT", 4, 434, 0},
    {"HTTPSPORT", 5, 435, 0},
    {"RBTQNAME", 5, 221, 0},
    {"IFNEWER", 3, 412, 0},
    {"INACTIVE", 3, 413, 0},
    {"INCLEXCL", 5, 222, 1},
    {"INCLUDE", 7, 223, 0},
    {"INCLUDE.ENCRYPTION", 11, 469, 0},
    {"INCLUDE.ARCHIVE", 9, 460, 0},
    {"INCLUDE.BACKUP", 9, 461, 0},
    {"INCLUDE.FILE", 9, 224, 0},
    {"INCLUDE.IMAGE", 9, 462, 0},
    {"INCRBYDATE", 4, 414, 0},
    {"INCREMENTAL", 5, 453, 0},
    {"IPXBUFFERSIZE", 4, 225, 0},
    {"IPXSERVERADDRESS", 5, 226, 0},
    {"IPXSOCKET", 5, 227, 0},
    {"KERNELMESSAGES", 4, 231, 0},
    {"LANADAPTER", 4, 241, 0},
    {"LANGUAGE", 4, 242, 0},
    {"LATEST", 3, 415, 0},
    {"LOCATION", 3, 454, 0},
    {"LOGO", 4, 243, 0},
    {"LARGECOMMBUFFERS", 8, 244, 0},
    {"MACHINENAME", 4, 251, 0},
    {"MAILPROG", 4, 252, 0},
    {"MAKESPARSEFILE", 6, 253, 0},
    {"MATCHALLCHAR", 6, 254, 0},
    {"MATCHONECHAR", 6, 255, 0},
    {"MAXCMDRETRIES", 7, 256, 1},
    {"MAXRECALLDAEMONS", 7, 257, 0},
    {"MAXRECONCILEPROC", 7, 258, 0},
    {"MAXTHRESHOLDPROC", 4, 259, 0},
    {"MEMORYEFFICIENTBACKUP", 8, 264, 1},
    {"MIGFILEEXPIRATION", 4, 260, 0},
    {"MIGRATESERVER", 4, 261, 0},
    {"MINMIGFILESIZE", 4, 432, 0},
    {"MINRECALLDAEMONS", 4, 262, 0},
    {"MODE", 4, 450, 0},
    {"NAMEDPIPENAME", 3, 271, 0},
    {"NETBIOSBUFFERSIZE", 8, 272, 0},
    {"NETBIOSNAME", 8, 273, 0},
    {"NETBIOSSERVERNAME", 8, 274, 0},
    {"NETBIOSTIMEOUT", 8, 275, 0},
    {"NFSTIMEOUT", 7, 282, 1},
    {"NOBASE", 3, 448, 0},
    {"NODENAME", 3, 276, 0},
    {"NOPROMPT", 3, 416, 0},
    {"NOTRACE", 3, 417, 0},
    {"NUMBERFORMAT", 3, 277, 0},
    {"NWIGNORECOMPRESSBIT", 11, 281, 0},
    {"NWPWFILE", 5, 278, 0},
    {"NWUSER", 4, 279, 0},
    {"NWWAITONERROR", 3, 280, 0},
    {"OFF", 2, 418, 0},
    {"ON", 2, 419, 0},
    {"OPTIONFORMAT", 7, 291, 0},
    {"OPTFILE", 7, 292, 0},
    {"VANDORWENDOKACPSUPPORT", 15, 293, 0},
    {"OVERLAPRECALL", 2, 433, 0},
    {"PARTNERLUNAME", 3, 301, 0},
    {"PASSWORD", 3, 302, 0},
    {"PASSWORDACCESS", 9, 303, 0},
    {"PASSWORDDIR", 11, 304, 0},
    {"PICK", 2, 420, 0},
    {"PITDATE", 4, 426, 0},
    {"PITTIME", 4, 427, 0},
    {"POSTNSCHEDULECMD", 5, 306, 1},
    {"POSTSCHEDULECMD", 5, 307, 1},
    {"PP", 2, 421, 0},
    {"PRENSCHEDULECMD", 4, 308, 1},
    {"PRESCHEDULECMD", 4, 309, 1},
    {"PRESERVEPATH", 6, 421, 0},
    {"PROCESSORUTILIZATION", 9, 310, 0},
    {"QUERYSCHEDPERIOD", 8, 321, 1},
    {"QUIET", 5, 322, 1},
    {"RECONCILEINTERVAL", 4, 331, 0},
    {"REGBACKUPDIR", 10, 332, 0},
    {"REGSAVEDIR", 8, 333, 0},
    {"REPLACE", 3, 334, 0},
    {"RESTART", 7, 422, 0},
    {"RESTOREMIGSTATE", 4, 335, 0},
    {"RESOURCEUTILIZATION", 6, 313, 1},
    {"RETRYPERIOD", 6, 336, 1},
    {"REVOKEREMOTEACCESS", 6, 436, 0},
    {"RUNASSERVICE", 6, 337, 1},
    {"SCHEDCOMPLETEACTION", 8, 341, 0},
    {"SCHEDLOGNAME", 9, 342, 0},
    {"SCHEDLOGRETENTION", 9, 343, 0},
    {"SCHEDMODE", 8, 344, 1},
    {"SCROLLLINES", 7, 346, 1},
    {"SCROLLPROMPT", 7, 347, 1},
    {"SERVERNAME", 2, 348, 0},
    {"SHMPORT", 4, 349, 0},
    {"SHMQUEUENAME", 4, 350, 0},
    {"SKIPWENDOKERACP", 2, 351, 0},
    {"SKIPNTPERMISSIONS", 7, 430, 0},
    {"SKIPNTSECURITYCRC", 7, 431, 0},
    {"SLOWINCREMENTAL", 4, 355, 1},
    {"SUBDIR", 2, 356, 1},
    {"SUBFILEBACKUP", 8, 477, 1},
    {"SUBFILECACHEPATH", 13, 478, 1},
    {"SUBFILECACHESIZE", 13, 479, 1},
    {"SYMBOLICDESTINATION", 3, 357, 0},
    {"TAPEPROMPT", 5, 361, 1},
    {"TCPBUFFSIZE", 4, 362, 0},
    {"TCPCLIENTADDRESS", 10, 363, 0},
    {"TCPCLIENTPORT", 10, 364, 0},
    {"TCPDEBUG", 4, 365, 0},
    {"TCPNODELAY", 4, 366, 0},
    {"TCPPORT", 4, 367, 0},
    {"TCPSERVERADDRESS", 4, 368, 0},
    {"TCPWINDOWSIZE", 4, 369, 0},
    {"TESTFLAGS", 2, 370, 0},
    {"TFLAGS", 2, 371, 0},
    {"TIMEFORMAT", 4, 372, 0},
    {"TOC", 3, 451, 0},
    {"TODATE", 3, 423, 0},
    {"TOTIME", 3, 424, 0},
    {"TPNAME", 2, 373, 0},
    {"TRACEFILE", 7, 374, 0},
    {"TRACEFLAGS", 7, 375, 1},
    {"TRACEMAX", 6, 376, 1},
    {"TXNBYTELIMIT", 4, 377, 1},
    {"USELARGEBUFFERS", 6, 381, 0},
    {"USERS", 4, 382, 0},
    {"USEUNCNAMES", 6, 383, 0},
    {"USEUNICODEFILENAMES", 11, 428, 0},
    {"V2ARCHIVE", 2, 481, 0},
    {"VERBOSE", 2, 391, 1},
    {"VIEWERBUFFSIZE", 4, 392, 0},
    {"VIRTUALMOUNTPOINT", 8, 393, 0},
    {"VIRTUALNODENAME", 8, 395, 0},
    {"VIRTUALROOTUSER", 8, 394, 0},
    {"VOLINFORMATION", 3, 425, 0},
    {"ZZZLASTENTRY", 3, 999, 0},
};

namespace {

// Index 215, the last row. Both loops over the rows stop short of it, so the end row must stay
// last: with an option row after it, ZZZLASTENTRY would become a matchable word and the new last
// row would not be matched or indexed as an option.
constexpr int kEndRow = OPT_NAME_TABLE_ROWS - 1;

// Walks the rows from the top and returns at the first match, at most 215 comparisons for an
// unknown word. "PRES" stops at PRESCHEDULECMD, which needs four characters, and gives 309;
// "PRESER" fails there, goes on to PRESERVEPATH, which needs six, and gives 421.
uint16_t lookUp(const char* word) {
  // A null word counts as no option and never reaches parseAbbrevMatch.
  if (!word) return OPT_ID_NONE;
  // The end row is never tested.
  for (int i = 0; i < kEndRow; ++i) {
    const optNameEntry& e = optNameEntries[i];
    // The minimum is the row's own, so a word can be a prefix of several names and still match
    // none: "NO" begins NOBASE, NODENAME, NOPROMPT and NOTRACE, but each of them needs three
    // characters.
    if (parseAbbrevMatch(word, e.name, e.minAbbrev)) return e.optId;
  }
  // 999 lies above every option id in the table, so a caller can tell a failed lookup by comparing
  // with OPT_ID_NONE.
  return OPT_ID_NONE;
}

// Template copied into each new object. The initializers are positional and must follow the member
// order of optNameTable: ontGetMinAbbrev and ontCanServerOverride have the same type, so swapping
// them would still compile and give wrong answers. The index starts null because each object gets
// its own.
const optNameTable kOps = {
    nullptr,          new_OptNameTable, delete_OptNameTable,  ontGetIdByName, ontGetEntry,
    ontGetName,       ontGetMinAbbrev,  ontCanServerOverride, ontIsAbbrevOf,
};

}  // namespace

uint16_t optGetOptionId(const char* word) { return lookUp(word); }

// Builds the object in two allocations, the struct and then its index, and undoes the first if the
// second fails. The caller owns the result and releases it with delete_OptNameTable.
optNameTable* new_OptNameTable() {
  auto* t = static_cast<optNameTable*>(BXM_ALLOC(sizeof(optNameTable)));
  if (!t) return nullptr;
  *t = kOps;
  // The index holds pointers into the static table, not copies of rows. An option id serves
  // directly as a subscript, so each id in the table must stay below OPT_ID_INDEX_SIZE, or the
  // fill below would write past the end.
  t->index = static_cast<const optNameEntry**>(BXM_ALLOC(sizeof(const optNameEntry*) * OPT_ID_INDEX_SIZE));
  if (!t->index) {
    BXM_FREE(t);
    return nullptr;
  }
  // The ids have gaps, for example between 114 and 121, and the fill sets only the ids in use. The
  // rest must be null, because ontGetEntry passes an entry on as it is and the accessors take null
  // to mean that the id has no row.
  for (int id = 0; id < OPT_ID_INDEX_SIZE; ++id) t->index[id] = nullptr;
  // A later row with the same id replaces an earlier one (PRESERVEPATH over PP).
  for (int i = 0; i < kEndRow; ++i) t->index[optNameEntries[i].optId] = &optNameEntries[i];
  // The loop above leaves out the end row, so its entry is set here. It can be reached only by
  // reading the index directly, since ontGetEntry refuses 999.
  t->index[OPT_ID_NONE] = &optNameEntries[kEndRow];
  return t;
}

// Frees only what new_OptNameTable allocated. The rows are static, so an entry or name obtained
// through the table stays valid after the table is gone.
void delete_OptNameTable(optNameTable* table) {
  if (!table) return;
  // The index goes first, because its pointer is read from the object that the next step frees.
  if (table->index) BXM_FREE(table->index);
  BXM_FREE(table);
}

// Goes through the same scan as optGetOptionId, not through the index, which is keyed by id and
// cannot help with a name.
uint16_t ontGetIdByName(const optNameTable* table, const char* word) { return lookUp(word); }

// The one bounds-checked way into the index; the accessors by id below all go through it and so
// share its handling of a null table and unknown ids.
const optNameEntry* ontGetEntry(const optNameTable* table, unsigned id) {
  // The id is a full unsigned, so 65536 + 421 is refused and not cut down to 421, and a negative
  // int passed in arrives as a large value and is refused too.
  if (!table || !table->index || id >= OPT_ID_NONE) return nullptr;
  return table->index[id];
}

// For the shared id 421 this gives PRESERVEPATH, even when the user's word was PP.
const char* ontGetName(const optNameTable* table, unsigned id) {
  const optNameEntry* e = ontGetEntry(table, id);
  return e ? e->name : nullptr;
}

// Zero can only mean that there is no row, as the smallest minimum in the table is 2.
uint16_t ontGetMinAbbrev(const optNameTable* table, unsigned id) {
  const optNameEntry* e = ontGetEntry(table, id);
  return e ? e->minAbbrev : 0;
}

// Zero has two meanings here: the row forbids the override, or the id has no row. A caller that
// must tell them apart has to ask ontGetEntry.
uint16_t ontCanServerOverride(const optNameTable* table, unsigned id) {
  const optNameEntry* e = ontGetEntry(table, id);
  return e ? e->serverOverride : 0;
}

// Tests the word against the single row indexed for the id, so it can differ from a lookup by
// name: "PP" looks up as 421, but this answers 0 for "PP" and 421, because the indexed row is
// PRESERVEPATH.
int ontIsAbbrevOf(const optNameTable* table, const char* word, unsigned id) {
  const optNameEntry* e = ontGetEntry(table, id);
  if (!e || !word) return 0;
  return parseAbbrevMatch(word, e->name, e->minAbbrev);
}
