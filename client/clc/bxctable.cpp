// The command table, its subcommand tables and the option lists.
#include "bxcparse.h"
#include "optnames.h"

namespace {

// An option list is a run of option codes closed by 0. Its length is stored nowhere, so a new code
// goes before the 0, and a scan would run off the array without it. ARCHIVE uses this list, which
// is kSelective plus OPT_ARCHSYMLINKASFILE, OPT_ARCHMC, OPT_DELETEFILES, OPT_DESCRIPTION and
// OPT_V2ARCHIVE.
const uint16_t kArchive[] = {OPT_ARCHSYMLINKASFILE, OPT_ARCHMC, OPT_CHANGINGRETRIES, OPT_COMPRESSION,
                             OPT_COMPRESSALWAYS, OPT_DELETEFILES, OPT_DESCRIPTION, OPT_DIRSONLY, OPT_FILESONLY,
                             OPT_SKIPNTPERMISSIONS, OPT_SKIPNTSECURITYCRC, OPT_SUBDIR, OPT_TAPEPROMPT,
                             OPT_USEUNICODEFILENAMES, OPT_VOLINFORMATION, OPT_V2ARCHIVE, 0};
// Holds the eleven codes of kSelective and four more: OPT_DOMAIN, OPT_INCRBYDATE,
// OPT_MEMORYEFFICIENTBACKUP and OPT_SLOWINCREMENTAL. An option meant for both kinds of backup has
// to be added to both lists.
const uint16_t kIncremental[] = {OPT_CHANGINGRETRIES, OPT_COMPRESSION, OPT_COMPRESSALWAYS, OPT_DOMAIN,
                                 OPT_DIRSONLY, OPT_FILESONLY, OPT_INCRBYDATE, OPT_MEMORYEFFICIENTBACKUP,
                                 OPT_SKIPNTPERMISSIONS, OPT_SKIPNTSECURITYCRC, OPT_SLOWINCREMENTAL, OPT_SUBDIR,
                                 OPT_TAPEPROMPT, OPT_USEUNICODEFILENAMES, OPT_VOLINFORMATION, 0};
// Differs from kRestoreFile by having OPT_DESCRIPTION and by lacking OPT_INACTIVE, OPT_LATEST,
// OPT_PITDATE and OPT_PITTIME. The other twenty codes are the same, though not in the same order.
const uint16_t kRetrieve[] = {OPT_DESCRIPTION, OPT_DIRSONLY, OPT_FILESONLY, OPT_FOLLOWSYMBOLIC, OPT_FROMNODE,
                              OPT_FROMOWNER, OPT_FROMDATE, OPT_FROMTIME, OPT_IFNEWER, OPT_PICK, OPT_PRESERVEPATH,
                              OPT_REPLACE, OPT_RESTOREMIGSTATE, OPT_SKIPNTPERMISSIONS, OPT_SKIPNTSECURITYCRC,
                              OPT_SUBDIR, OPT_TAPEPROMPT, OPT_TODATE, OPT_TOTIME, OPT_USEUNICODEFILENAMES,
                              OPT_VOLINFORMATION, 0};
const uint16_t kSelective[] = {OPT_CHANGINGRETRIES, OPT_COMPRESSION, OPT_COMPRESSALWAYS, OPT_DIRSONLY,
                               OPT_FILESONLY, OPT_SKIPNTPERMISSIONS, OPT_SKIPNTSECURITYCRC, OPT_SUBDIR,
                               OPT_TAPEPROMPT, OPT_USEUNICODEFILENAMES, OPT_VOLINFORMATION, 0};
// Shared by the REGREST command and by the REGISTRY row of kRestoreSub, so a change here reaches
// both ways of restoring the registry.
const uint16_t kRegRest[] = {OPT_ACTIVATEKEY, 0};
// Used twice: by the RESTORE command row itself and by its FILE subcommand, so RESTORE with and
// without the word FILE has one set of options.
const uint16_t kRestoreFile[] = {OPT_DIRSONLY, OPT_FILESONLY, OPT_FROMDATE, OPT_FROMNODE, OPT_FROMOWNER,
                                 OPT_FROMTIME, OPT_FOLLOWSYMBOLIC, OPT_IFNEWER, OPT_INACTIVE, OPT_LATEST, OPT_PICK,
                                 OPT_PITDATE, OPT_PITTIME, OPT_PRESERVEPATH, OPT_REPLACE, OPT_RESTOREMIGSTATE,
                                 OPT_SKIPNTPERMISSIONS, OPT_SKIPNTSECURITYCRC, OPT_SUBDIR, OPT_TAPEPROMPT,
                                 OPT_TODATE, OPT_TOTIME, OPT_USEUNICODEFILENAMES, OPT_VOLINFORMATION, 0};
const uint16_t kBackupImage[] = {OPT_DRECOVER, OPT_MODE, 0};
const uint16_t kDeleteArchive[] = {OPT_DESCRIPTION, OPT_PICK, OPT_SUBDIR, OPT_NOPROMPT, 0};
// Has OPT_DESCRIPTION, which kQueryBackup lacks, but none of the point-in-time or inactive options
// found there.
const uint16_t kQueryArchive[] = {OPT_DESCRIPTION, OPT_DIRSONLY, OPT_FILESONLY, OPT_FROMDATE, OPT_FROMNODE,
                                  OPT_FROMOWNER, OPT_FROMTIME, OPT_SUBDIR, OPT_TODATE, OPT_TOTIME, 0};
const uint16_t kQueryBackup[] = {OPT_DIRSONLY, OPT_FILESONLY, OPT_FROMDATE, OPT_FROMNODE, OPT_FROMOWNER,
                                 OPT_FROMTIME, OPT_PITDATE, OPT_PITTIME, OPT_SUBDIR, OPT_TODATE, OPT_TOTIME,
                                 OPT_INACTIVE, 0};
// Shared by the FILESPACE, FILESYSTEM, DRIVE and VOLUME rows of kQuerySub, which are four names
// for one subcommand code.
const uint16_t kFromNode[] = {OPT_FROMNODE, 0};
const uint16_t kQueryImage[] = {OPT_BACKUP, OPT_DRECOVER, OPT_FROMNODE, OPT_FROMOWNER, OPT_INACTIVE, OPT_PITDATE,
                                OPT_PITTIME, 0};
const uint16_t kQueryMgmtClass[] = {OPT_FROMNODE, OPT_DETAIL, 0};
const uint16_t kQueryTrace[] = {OPT_ALL, OPT_OFF, OPT_ON, 0};
const uint16_t kQueryBackupSet[] = {OPT_DESCRIPTION, OPT_LOCATION, OPT_SUBDIR, OPT_SCROLLPROMPT, OPT_SCROLLLINES, 0};
// Unlike kQueryImage, this list takes OPT_FROMDATE and OPT_FROMTIME, and it adds OPT_INCREMENTAL,
// OPT_NOBASE, OPT_DELETEFILES and OPT_PICK.
const uint16_t kRestoreImage[] = {OPT_DELETEFILES, OPT_DRECOVER, OPT_FROMDATE, OPT_FROMNODE, OPT_FROMOWNER,
                                  OPT_FROMTIME, OPT_INACTIVE, OPT_INCREMENTAL, OPT_NOBASE, OPT_PICK, OPT_PITDATE,
                                  OPT_PITTIME, 0};
const uint16_t kRestoreBackupSet[] = {OPT_DIRSONLY, OPT_FILESONLY, OPT_IFNEWER, OPT_LOCATION, OPT_PRESERVEPATH,
                                      OPT_QUIET, OPT_REPLACE, OPT_SKIPNTPERMISSIONS, OPT_SUBDIR, 0};

// The system objects, with the same minimum and code in three tables.
#define SYSTEM_OBJECTS(registryOptions)                                                              \
  {"ACTIVEDIRECTORY", 7, BXC_SUB_ACTIVEDIRECTORY, nullptr, 0, nullptr},                              \
      {"CERTSERVERDB", 5, BXC_SUB_CERTSERVERDB, nullptr, 0, nullptr},                                \
      {"CLUSTERDB", 9, BXC_SUB_CLUSTERDB, nullptr, 0, nullptr},                                      \
      {"COMPLUSDB", 4, BXC_SUB_COMPLUSDB, nullptr, 0, nullptr},                                      \
      {"EVENTLOG", 1, BXC_SUB_EVENTLOG, nullptr, 0, nullptr}, {"FRS", 2, BXC_SUB_FRS, nullptr, 0, nullptr}, \
      {"REGISTRY", 2, BXC_SUB_REGISTRY, registryOptions, 0, nullptr},                                \
      {"RSM", 2, BXC_SUB_RSM, nullptr, 0, nullptr}, {"SYSFILES", 4, BXC_SUB_SYSFILES, nullptr, 0, nullptr}, \
      {"SYSVOL", 4, BXC_SUB_SYSVOL, nullptr, 0, nullptr}

// A table with nothing but its end row. ARCHIVE and RETRIEVE have the optional subcommand mode but
// no subcommand names, so they point here and a search finds a valid, empty table instead of a
// null pointer.
const bxcCmdRow kEmptyTable[] = {{nullptr, 0, 0, nullptr, 0, nullptr}};

// A row holds the name, the minimum length, the code, the option list or null, and then the
// subcommand mode and table, which stay 0 and null here because subcommands nest no further. The
// row with the null name ends the table. SYSTEM_OBJECTS expands to ten rows without a trailing
// comma, so the comma after its use is needed. Its argument becomes the option list of the
// REGISTRY row, null here because that subcommand has no options of its own.
const bxcCmdRow kBackupSub[] = {
    {"BINDERY", 1, BXC_SUB_BINDERY, nullptr, 0, nullptr},
    {"IMAGE", 1, BXC_SUB_IMAGE, kBackupImage, 0, nullptr},
    {"NDS", 2, BXC_SUB_NDS, nullptr, 0, nullptr},
    {"SERVERSPECIFICINFO", 1, BXC_SUB_SERVERSPECIFICINFO, nullptr, 0, nullptr},
    SYSTEM_OBJECTS(nullptr),
    {nullptr, 0, 0, nullptr, 0, nullptr}};

const bxcCmdRow kCancelSub[] = {{"RESTORE", 1, BXC_SUB_RESTORE, nullptr, 0, nullptr},
                                {nullptr, 0, 0, nullptr, 0, nullptr}};

// ACCESS and ARCHIVE need two letters because they share the first: "AC" and "AR" tell them apart,
// while "A" is too short for either. The last four names give the same code, so code acting on
// BXC_SUB_FILESPACE cannot tell from it which word was typed.
const bxcCmdRow kDeleteSub[] = {{"ACCESS", 2, BXC_SUB_ACCESS, nullptr, 0, nullptr},
                                {"ARCHIVE", 2, BXC_SUB_ARCHIVE, kDeleteArchive, 0, nullptr},
                                {"FILESPACE", 1, BXC_SUB_FILESPACE, nullptr, 0, nullptr},
                                {"FILESYSTEM", 1, BXC_SUB_FILESPACE, nullptr, 0, nullptr},
                                {"DRIVE", 1, BXC_SUB_FILESPACE, nullptr, 0, nullptr},
                                {"VOLUME", 1, BXC_SUB_FILESPACE, nullptr, 0, nullptr},
                                {nullptr, 0, 0, nullptr, 0, nullptr}};

// Row order matters where minimums overlap. "B" is long enough for BACKUP and BINDERY, "SE" for
// SESSION and SERVERSPECIFICINFO, and "RE" for RESTORE and the REGISTRY row of the macro, so a
// search from the top meets BACKUP, SESSION and RESTORE first. "FILES" fits both FILESPACE and
// FILESYSTEM, which is harmless as their code and options are equal. BACKUPSET has all nine
// letters as its minimum, so "BACKUP" stays with BACKUP.
const bxcCmdRow kQuerySub[] = {{"ACCESS", 2, BXC_SUB_ACCESS, nullptr, 0, nullptr},
                               {"ARCHIVE", 2, BXC_SUB_ARCHIVE, kQueryArchive, 0, nullptr},
                               {"BACKUP", 1, BXC_SUB_BACKUP, kQueryBackup, 0, nullptr},
                               {"FILESPACE", 1, BXC_SUB_FILESPACE, kFromNode, 0, nullptr},
                               {"FILESYSTEM", 1, BXC_SUB_FILESPACE, kFromNode, 0, nullptr},
                               {"DRIVE", 1, BXC_SUB_FILESPACE, kFromNode, 0, nullptr},
                               {"VOLUME", 1, BXC_SUB_FILESPACE, kFromNode, 0, nullptr},
                               {"IMAGE", 1, BXC_SUB_IMAGE, kQueryImage, 0, nullptr},
                               {"MGMTCLASS", 1, BXC_SUB_MGMTCLASS, kQueryMgmtClass, 0, nullptr},
                               {"RESTORE", 1, BXC_SUB_RESTORE, nullptr, 0, nullptr},
                               {"SCHEDULE", 2, BXC_SUB_SCHEDULE, nullptr, 0, nullptr},
                               {"SESSION", 2, BXC_SUB_SESSION, nullptr, 0, nullptr},
                               {"TSA", 3, BXC_SUB_TSA, nullptr, 0, nullptr},
                               {"TRACESTATUS", 1, BXC_SUB_TRACESTATUS, kQueryTrace, 0, nullptr},
                               {"NDS", 1, BXC_SUB_NDS, nullptr, 0, nullptr},
                               {"BINDERY", 1, BXC_SUB_BINDERY, nullptr, 0, nullptr},
                               {"BACKUPSET", 9, BXC_SUB_BACKUPSET, kQueryBackupSet, 0, nullptr},
                               {"SERVERSPECIFICINFO", 1, BXC_SUB_SERVERSPECIFICINFO, nullptr, 0, nullptr},
                               SYSTEM_OBJECTS(nullptr),
                               {nullptr, 0, 0, nullptr, 0, nullptr}};

const bxcCmdRow kRestartSub[] = {{"RESTORE", 1, BXC_SUB_RESTORE, nullptr, 0, nullptr},
                                 {nullptr, 0, 0, nullptr, 0, nullptr}};

// FILE and BACKUPSET have their full length as the minimum, so "F" fits neither FILE nor FRS, and
// "B" means BINDERY. This is the one use of SYSTEM_OBJECTS with a real list: REGISTRY gets
// kRegRest and so accepts OPT_ACTIVATEKEY, as REGREST does.
const bxcCmdRow kRestoreSub[] = {{"BINDERY", 1, BXC_SUB_BINDERY, nullptr, 0, nullptr},
                                 {"FILE", 4, BXC_SUB_FILE, kRestoreFile, 0, nullptr},
                                 {"IMAGE", 1, BXC_SUB_IMAGE, kRestoreImage, 0, nullptr},
                                 {"NDS", 2, BXC_SUB_NDS, nullptr, 0, nullptr},
                                 {"BACKUPSET", 9, BXC_SUB_BACKUPSET, kRestoreBackupSet, 0, nullptr},
                                 {"SERVERSPECIFICINFO", 1, BXC_SUB_SERVERSPECIFICINFO, nullptr, 0, nullptr},
                                 SYSTEM_OBJECTS(kRegRest),
                                 {nullptr, 0, 0, nullptr, 0, nullptr}};

const bxcCmdRow kSetSub[] = {{"ACCESS", 1, BXC_SUB_ACCESS, nullptr, 0, nullptr},
                             {"PASSWORD", 1, BXC_SUB_PASSWORD, nullptr, 0, nullptr},
                             {nullptr, 0, 0, nullptr, 0, nullptr}};

// Most names here must be written out or nearly so: DEVELOPERS needs all 10 letters, INCLEXCL all
// 8 and PLUGINS 6 of 7. CLUSTER reuses the code of the CLUSTERDB system object, so the command
// code is needed to tell the two apart.
const bxcCmdRow kShowSub[] = {{"CLUSTER", 7, BXC_SUB_CLUSTERDB, nullptr, 0, nullptr},
                              {"DEVELOPERS", 10, BXC_SUB_DEVELOPERS, nullptr, 0, nullptr},
                              {"INCLEXCL", 8, BXC_SUB_INCLEXCL, nullptr, 0, nullptr},
                              {"OPTIONS", 1, BXC_SUB_OPTIONS, nullptr, 0, nullptr},
                              {"PLUGINS", 6, BXC_SUB_PLUGINS, nullptr, 0, nullptr},
                              {"SESSION", 2, BXC_SUB_SESSION, nullptr, 0, nullptr},
                              {"CACHE", 5, BXC_SUB_CACHE, nullptr, 0, nullptr},
                              {nullptr, 0, 0, nullptr, 0, nullptr}};

}  // namespace

// The minimums keep abbreviations apart. "QU" is long enough for QUERY (1) but not for QUIT (3);
// "REST" fits RESTORE (3) but not RESTART (5), which needs "RESTA"; "SE" fits SELECTIVE (1) but
// not SET (3). Check a new name against these before choosing its minimum. Rows with
// BXC_SUB_MODE_NONE have a null table, and the other modes have a real one. Where a subcommand is
// required, the option list is null here and the lists sit on the subcommand rows.
const bxcCmdRow bxcCmdTable[] = {
    {"?", 1, BXC_CMD_HELP, nullptr, BXC_SUB_MODE_NONE, nullptr},
    {"ARCHIVE", 1, BXC_CMD_ARCHIVE, kArchive, BXC_SUB_MODE_OPTIONAL, kEmptyTable},
    {"BACKUP", 1, BXC_CMD_BACKUP, nullptr, BXC_SUB_MODE_OPTIONAL, kBackupSub},
    {"CANCEL", 1, BXC_CMD_CANCEL, nullptr, BXC_SUB_MODE_REQUIRED, kCancelSub},
    {"DELETE", 1, BXC_CMD_DELETE, nullptr, BXC_SUB_MODE_REQUIRED, kDeleteSub},
    {"HELP", 1, BXC_CMD_HELP, nullptr, BXC_SUB_MODE_NONE, nullptr},
    {"INCREMENTAL", 1, BXC_CMD_INCREMENTAL, kIncremental, BXC_SUB_MODE_NONE, nullptr},
    {"LOOP", 4, BXC_CMD_LOOP, nullptr, BXC_SUB_MODE_NONE, nullptr},
    {"MACRO", 2, BXC_CMD_MACRO, nullptr, BXC_SUB_MODE_NONE, nullptr},
    {"QUERY", 1, BXC_CMD_QUERY, nullptr, BXC_SUB_MODE_REQUIRED, kQuerySub},
    {"QUIT", 3, BXC_CMD_QUIT, nullptr, BXC_SUB_MODE_NONE, nullptr},
    {"RESTART", 5, BXC_CMD_RESTART, nullptr, BXC_SUB_MODE_REQUIRED, kRestartSub},
    {"RESTORE", 3, BXC_CMD_RESTORE, kRestoreFile, BXC_SUB_MODE_OPTIONAL, kRestoreSub},
    {"RETRIEVE", 3, BXC_CMD_RETRIEVE, kRetrieve, BXC_SUB_MODE_OPTIONAL, kEmptyTable},
    {"REGBACK", 4, BXC_CMD_REGBACK, nullptr, BXC_SUB_MODE_NONE, nullptr},
    {"REGREST", 4, BXC_CMD_REGREST, kRegRest, BXC_SUB_MODE_NONE, nullptr},
    {"EVENTBACK", 6, BXC_CMD_EVENTBACK, nullptr, BXC_SUB_MODE_NONE, nullptr},
    {"EVENTREST", 6, BXC_CMD_EVENTREST, nullptr, BXC_SUB_MODE_NONE, nullptr},
    {"SCHEDULE", 3, BXC_CMD_SCHEDULE, nullptr, BXC_SUB_MODE_NONE, nullptr},
    {"SELECTIVE", 1, BXC_CMD_SELECTIVE, kSelective, BXC_SUB_MODE_NONE, nullptr},
    {"SET", 3, BXC_CMD_SET, nullptr, BXC_SUB_MODE_REQUIRED, kSetSub},
    {"SHOW", 4, BXC_CMD_SHOW, nullptr, BXC_SUB_MODE_REQUIRED, kShowSub},
    {nullptr, 0, 0, nullptr, 0, nullptr}};

// Kept apart from the command rows so that these codes need not be repeated in each option list.
// It ends with 0 like the others.
const uint16_t bxcAlwaysAllowed[] = {OPT_DATEFORMAT, OPT_NOTRACE,    OPT_NUMBERFORMAT, OPT_QUIET,
                                     OPT_SCROLLLINES, OPT_SCROLLPROMPT, OPT_TESTFLAGS,  OPT_TFLAGS,
                                     OPT_TIMEFORMAT,  OPT_TRACEFLAGS,  OPT_VERBOSE,      0};

// Not the complement of the other lists: OPT_NUMBERFORMAT is also in bxcAlwaysAllowed, and
// OPT_TAPEPROMPT and OPT_VOLINFORMATION are also in command lists such as kArchive. Code that
// consults several lists therefore gets a result that depends on which it asks first.
const uint16_t bxcFirstCommandOnly[] = {
    OPT_BACKUPEVENTLOG, OPT_BACKUPREGISTRY, OPT_CLUSTERNODE, OPT_COMMMETHOD, OPT_CPICBUFFERSIZE,
    OPT_CPICMODENAME, OPT_EDITOR, OPT_ERRORLOGNAME, OPT_ERRORLOGRETENTION, OPT_EVENTLOGGING, OPT_FILESPACE,
    OPT_IPXBUFFERSIZE, OPT_IPXSERVERADDRESS, OPT_IPXSOCKET, OPT_LANADAPTER, OPT_LANGUAGE, OPT_LARGECOMMBUFFERS,
    OPT_MACHINENAME, OPT_MAXCMDRETRIES, OPT_NAMEDPIPENAME, OPT_NETBIOSBUFFERSIZE, OPT_NETBIOSNAME,
    OPT_NETBIOSSERVERNAME, OPT_NETBIOSTIMEOUT, OPT_NFSTIMEOUT, OPT_NODENAME, OPT_NUMBERFORMAT, OPT_NWPWFILE,
    OPT_NWUSER, OPT_OPTFILE, OPT_PARTNERLUNAME, OPT_PASSWORD, OPT_PASSWORDACCESS, OPT_POSTNSCHEDULECMD,
    OPT_POSTSCHEDULECMD, OPT_PRENSCHEDULECMD, OPT_PRESCHEDULECMD, OPT_QUERYSCHEDPERIOD, OPT_RETRYPERIOD,
    OPT_RUNASSERVICE, OPT_SCHEDCOMPLETEACTION, OPT_SCHEDLOGNAME, OPT_SCHEDLOGRETENTION, OPT_SCHEDMODE,
    OPT_SERVERNAME, OPT_SYMBOLICDESTINATION, OPT_TAPEPROMPT, OPT_TCPBUFFSIZE, OPT_TCPCLIENTADDRESS,
    OPT_TCPCLIENTPORT, OPT_TCPPORT, OPT_TCPSERVERADDRESS, OPT_TCPWINDOWSIZE, OPT_TPNAME, OPT_TRACEFILE,
    OPT_TRACEMAX, OPT_TXNBYTELIMIT, OPT_USELARGEBUFFERS, OPT_USEUNCNAMES, OPT_VIRTUALMOUNTPOINT,
    OPT_VIRTUALNODENAME, OPT_VIRTUALROOTUSER, OPT_VOLINFORMATION, 0};
