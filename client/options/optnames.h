// The option vocabulary: every option name of the options files, the
// command line and the server's option records, its shortest accepted
// abbreviation and its option id.  The ids are fixed numbers shared with
// the server and the front end's command table.
#pragma once
#include <cstdint>

// Option ids, spelled from the option names ("." becomes "_").  PP and
// PRESERVEPATH share one id.
enum OptionId : uint16_t {
  OPT_Z90COMMBUFFERBYTES = 111,
  OPT_Z90PARTNERLUNAME = 112,
  OPT_Z90SENDBUFFERBYTES = 113,
  OPT_Z90TPNAME = 114,
  OPT_ACTIVATEKEY = 439,
  OPT_ADMINPROMPTNL = 121,
  OPT_AFSBACKUPMNTPNT = 122,
  OPT_ALL = 401,
  OPT_ALLOWWILDCARDCH = 438,
  OPT_ARCHIVESERVER = 123,
  OPT_ARCHMC = 402,
  OPT_AUTOMOUNT = 124,
  OPT_BACKUP = 452,
  OPT_BACKUPEVENTLOG = 130,
  OPT_BACKUPREGISTRY = 131,
  OPT_BACKUPSERVER = 132,
  OPT_BOOKS = 133,
  OPT_CHANGINGRETRIES = 141,
  OPT_CHECKTHRESHOLDS = 142,
  OPT_CLUSTERNODE = 441,
  OPT_COMMMETHOD = 144,
  OPT_COMMRESTARTDURATION = 145,
  OPT_COMMRESTARTINTERVAL = 146,
  OPT_COMPRESSALWAYS = 148,
  OPT_COMPRESSION = 149,
  OPT_CONFIRMBTWDATAVERB = 150,
  OPT_CONFIRMFILESIZE = 151,
  OPT_CPICBUFFERSIZE = 152,
  OPT_CPICMODENAME = 153,
  OPT_DATEFORMAT = 161,
  OPT_DEFAULTSERVER = 162,
  OPT_DELETEFILES = 403,
  OPT_DESCRIPTION = 404,
  OPT_DETAIL = 405,
  OPT_DFSBACKUPMNTPNT = 163,
  OPT_DFSINCLEXCL = 164,
  OPT_DIRMC = 166,
  OPT_DIRSONLY = 406,
  OPT_DOMAIN = 167,
  OPT_DOMAIN_IMAGE = 465,
  OPT_DOTDIRCHECK = 168,
  OPT_DRECOVER = 449,
  OPT_BXMCDEFAULTCOMMAND = 169,
  OPT_E2AOBJNAME = 440,
  OPT_EDITOR = 181,
  OPT_ENABLELANFREE = 480,
  OPT_ENCRYPTKEY = 466,
  OPT_ENDTXNWAIT = 182,
  OPT_ERRORLOGNAME = 183,
  OPT_ERRORLOGRETENTION = 184,
  OPT_ERRORPROG = 185,
  OPT_EVENTBACKUPDIR = 195,
  OPT_EVENTLOGGING = 186,
  OPT_EVENTRESTOREDIR = 196,
  OPT_EXCLUDE = 187,
  OPT_EXCLUDE_ENCRYPTION = 470,
  OPT_EXCLUDE_ARCHIVE = 463,
  OPT_EXCLUDE_BACKUP = 188,
  OPT_EXCLUDE_DIR = 189,
  OPT_EXCLUDE_FILE = 190,
  OPT_EXCLUDE_FILE_BACKUP = 191,
  OPT_EXCLUDE_FILE_SPACEMGMT = 192,
  OPT_EXCLUDE_FS = 193,
  OPT_EXCLUDE_IMAGE = 464,
  OPT_EXCLUDE_SPACEMGMT = 194,
  OPT_FASTQUERYBACKUP = 437,
  OPT_FILELIST = 429,
  OPT_FILESONLY = 407,
  OPT_FILESPACE = 201,
  OPT_FILTERFS = 202,
  OPT_FOLLOWSYMBOLIC = 203,
  OPT_ARCHSYMLINKASFILE = 205,
  OPT_FROMDATE = 408,
  OPT_FROMNODE = 409,
  OPT_FROMOWNER = 410,
  OPT_FROMTIME = 411,
  OPT_FSTYPES = 204,
  OPT_GROUPS = 211,
  OPT_GUIFILESYSINFO = 212,
  OPT_GUITREEVIEWAFTERBACKUP = 213,
  OPT_HTTPPORT = 434,
  OPT_HTTPSPORT = 435,
  OPT_RBTQNAME = 221,
  OPT_IFNEWER = 412,
  OPT_INACTIVE = 413,
  OPT_INCLEXCL = 222,
  OPT_INCLUDE = 223,
  OPT_INCLUDE_ENCRYPTION = 469,
  OPT_INCLUDE_ARCHIVE = 460,
  OPT_INCLUDE_BACKUP = 461,
  OPT_INCLUDE_FILE = 224,
  OPT_INCLUDE_IMAGE = 462,
  OPT_INCRBYDATE = 414,
  OPT_INCREMENTAL = 453,
  OPT_IPXBUFFERSIZE = 225,
  OPT_IPXSERVERADDRESS = 226,
  OPT_IPXSOCKET = 227,
  OPT_KERNELMESSAGES = 231,
  OPT_LANADAPTER = 241,
  OPT_LANGUAGE = 242,
  OPT_LATEST = 415,
  OPT_LOCATION = 454,
  OPT_LOGO = 243,
  OPT_LARGECOMMBUFFERS = 244,
  OPT_MACHINENAME = 251,
  OPT_MAILPROG = 252,
  OPT_MAKESPARSEFILE = 253,
  OPT_MATCHALLCHAR = 254,
  OPT_MATCHONECHAR = 255,
  OPT_MAXCMDRETRIES = 256,
  OPT_MAXRECALLDAEMONS = 257,
  OPT_MAXRECONCILEPROC = 258,
  OPT_MAXTHRESHOLDPROC = 259,
  OPT_MEMORYEFFICIENTBACKUP = 264,
  OPT_MIGFILEEXPIRATION = 260,
  OPT_MIGRATESERVER = 261,
  OPT_MINMIGFILESIZE = 432,
  OPT_MINRECALLDAEMONS = 262,
  OPT_MODE = 450,
  OPT_NAMEDPIPENAME = 271,
  OPT_NETBIOSBUFFERSIZE = 272,
  OPT_NETBIOSNAME = 273,
  OPT_NETBIOSSERVERNAME = 274,
  OPT_NETBIOSTIMEOUT = 275,
  OPT_NFSTIMEOUT = 282,
  OPT_NOBASE = 448,
  OPT_NODENAME = 276,
  OPT_NOPROMPT = 416,
  OPT_NOTRACE = 417,
  OPT_NUMBERFORMAT = 277,
  OPT_NWIGNORECOMPRESSBIT = 281,
  OPT_NWPWFILE = 278,
  OPT_NWUSER = 279,
  OPT_NWWAITONERROR = 280,
  OPT_OFF = 418,
  OPT_ON = 419,
  OPT_OPTIONFORMAT = 291,
  OPT_OPTFILE = 292,
  OPT_VANDORWENDOKACPSUPPORT = 293,
  OPT_OVERLAPRECALL = 433,
  OPT_PARTNERLUNAME = 301,
  OPT_PASSWORD = 302,
  OPT_PASSWORDACCESS = 303,
  OPT_PASSWORDDIR = 304,
  OPT_PICK = 420,
  OPT_PITDATE = 426,
  OPT_PITTIME = 427,
  OPT_POSTNSCHEDULECMD = 306,
  OPT_POSTSCHEDULECMD = 307,
  OPT_PP = 421,
  OPT_PRENSCHEDULECMD = 308,
  OPT_PRESCHEDULECMD = 309,
  OPT_PRESERVEPATH = 421,
  OPT_PROCESSORUTILIZATION = 310,
  OPT_QUERYSCHEDPERIOD = 321,
  OPT_QUIET = 322,
  OPT_RECONCILEINTERVAL = 331,
  OPT_REGBACKUPDIR = 332,
  OPT_REGSAVEDIR = 333,
  OPT_REPLACE = 334,
  OPT_RESTART = 422,
  OPT_RESTOREMIGSTATE = 335,
  OPT_RESOURCEUTILIZATION = 313,
  OPT_RETRYPERIOD = 336,
  OPT_REVOKEREMOTEACCESS = 436,
  OPT_RUNASSERVICE = 337,
  OPT_SCHEDCOMPLETEACTION = 341,
  OPT_SCHEDLOGNAME = 342,
  OPT_SCHEDLOGRETENTION = 343,
  OPT_SCHEDMODE = 344,
  OPT_SCROLLLINES = 346,
  OPT_SCROLLPROMPT = 347,
  OPT_SERVERNAME = 348,
  OPT_SHMPORT = 349,
  OPT_SHMQUEUENAME = 350,
  OPT_SKIPWENDOKERACP = 351,
  OPT_SKIPNTPERMISSIONS = 430,
  OPT_SKIPNTSECURITYCRC = 431,
  OPT_SLOWINCREMENTAL = 355,
  OPT_SUBDIR = 356,
  OPT_SUBFILEBACKUP = 477,
  OPT_SUBFILECACHEPATH = 478,
  OPT_SUBFILECACHESIZE = 479,
  OPT_SYMBOLICDESTINATION = 357,
  OPT_TAPEPROMPT = 361,
  OPT_TCPBUFFSIZE = 362,
  OPT_TCPCLIENTADDRESS = 363,
  OPT_TCPCLIENTPORT = 364,
  OPT_TCPDEBUG = 365,
  OPT_TCPNODELAY = 366,
  OPT_TCPPORT = 367,
  OPT_TCPSERVERADDRESS = 368,
  OPT_TCPWINDOWSIZE = 369,
  OPT_TESTFLAGS = 370,
  OPT_TFLAGS = 371,
  OPT_TIMEFORMAT = 372,
  OPT_TOC = 451,
  OPT_TODATE = 423,
  OPT_TOTIME = 424,
  OPT_TPNAME = 373,
  OPT_TRACEFILE = 374,
  OPT_TRACEFLAGS = 375,
  OPT_TRACEMAX = 376,
  OPT_TXNBYTELIMIT = 377,
  OPT_USELARGEBUFFERS = 381,
  OPT_USERS = 382,
  OPT_USEUNCNAMES = 383,
  OPT_USEUNICODEFILENAMES = 428,
  OPT_V2ARCHIVE = 481,
  OPT_VERBOSE = 391,
  OPT_VIEWERBUFFSIZE = 392,
  OPT_VIRTUALMOUNTPOINT = 393,
  OPT_VIRTUALNODENAME = 395,
  OPT_VIRTUALROOTUSER = 394,
  OPT_VOLINFORMATION = 425,
  OPT_ZZZLASTENTRY = 999,
  OPT_NONE = 999,
};

#define OPT_ID_NONE 999          // no option; also the end row's id
#define OPT_ID_INDEX_SIZE 1000   // index entries, ids 0 to 999
#define OPT_NAME_TABLE_ROWS 216  // 215 option rows and the end row

// One row of the static table.
struct optNameEntry {
  const char* name;         // upper case
  uint16_t minAbbrev;       // leading characters a word needs to stand for the name
  uint16_t optId;
  uint16_t serverOverride;  // 1: the server's option set may replace the user's value
};

// The rows in their fixed order, the end row ZZZLASTENTRY (never matched)
// last.  The order decides nothing: no word abbreviates two rows.
extern const optNameEntry optNameEntries[OPT_NAME_TABLE_ROWS];

// The id of the row the word matches (table order, first match; the word
// must already be upper case), or 999.  Needs no object.
uint16_t optGetOptionId(const char* word);

// The per-object name table: an index by id and the eight operations.
// The operations by id take a null table or an id of 999 or above and
// answer null or 0; the lookup by name needs no table.
struct optNameTable {
  const optNameEntry** index;  // OPT_ID_INDEX_SIZE entries, owned by the object
  optNameTable* (*new_OptNameTable)();
  void (*delete_OptNameTable)(optNameTable* table);
  uint16_t (*ontGetIdByName)(const optNameTable* table, const char* word);
  const optNameEntry* (*ontGetEntry)(const optNameTable* table, unsigned id);
  const char* (*ontGetName)(const optNameTable* table, unsigned id);
  uint16_t (*ontGetMinAbbrev)(const optNameTable* table, unsigned id);
  uint16_t (*ontCanServerOverride)(const optNameTable* table, unsigned id);
  int (*ontIsAbbrevOf)(const optNameTable* table, const char* word, unsigned id);
};

// Allocates the object and its index from bxmem and fills the index (entry
// n: the last row with id n, or null; entry 999: the end row).  Null when
// either allocation fails, with nothing left allocated.
optNameTable* new_OptNameTable();
// Frees the index and the object; null does nothing.
void delete_OptNameTable(optNameTable* table);
// As optGetOptionId (the table is not consulted, so null is fine).
uint16_t ontGetIdByName(const optNameTable* table, const char* word);
// The index entry of the id; null for a null table or an id of 999 or above.
const optNameEntry* ontGetEntry(const optNameTable* table, unsigned id);
// Fields of the id's row; null or 0 when there is none.
const char* ontGetName(const optNameTable* table, unsigned id);
uint16_t ontGetMinAbbrev(const optNameTable* table, unsigned id);
uint16_t ontCanServerOverride(const optNameTable* table, unsigned id);
// 1 when the id has a row and the word matches its name by the
// abbreviation rule, else 0.
int ontIsAbbrevOf(const optNameTable* table, const char* word, unsigned id);
