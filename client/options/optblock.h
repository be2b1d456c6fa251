// The option object and the option block.  Every option value of the client
// lives in one optionBlock, reached through an optionObject; engine code
// takes the current block and reads its fields directly, so the field list
// is an interface shared with the engine, the front end and the
// communication methods.
//
// 64-bit layout: pointers are 8 bytes, so the block and the object are laid
// out by the compiler around them; no file or wire layout depends on them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include "optnames.h"

// ---- client types (clitype) and their bits ----
enum {
  ctCLBackup = 0,
  ctCLAdmin = 1,
  ctGUIBackup = 2,
  ctGUIAdmin = 3,
  ctGUISched = 4,
  ctCLAPI = 5,
  ctCLSpaceMGT = 6,
  ctCLDICAD = 7,    // the acceptor
  ctCLDIAGENT = 8,  // the remote agent
  ctCOUNT = 9
};
#define CLIENT_BACKUP 0x1u
#define CLIENT_ADMIN 0x2u
#define CLIENT_GUIBACKUP 0x4u
#define CLIENT_GUIADMIN 0x8u
#define CLIENT_GUISCHED 0x10u
#define CLIENT_SPACEMGT 0x20u
#define CLIENT_API 0x40u
#define CLIENT_DICAD 0x80u
#define CLIENT_DIAGENT 0x100u
#define CLIENT_ANY 0xffffu

// ---- valid modes: the kind of source being read ----
#define VALID_COMBINED 1u     // the client options file (and the command line)
#define VALID_SYSTEM 2u
#define VALID_USER 4u
#define VALID_INCLEXCL 8u     // a file named by INCLEXCL
#define VALID_DFSINCLEXCL 16u // the file named by DFSINCLEXCL
#define VALID_ANY 255u

// ---- environment bits ----
#define ENV_DOS 0x2u
#define ENV_NETWARE 0x4u
#define ENV_ZELT 0x8u
#define ENV_UNIX 0x10u        // printed without a name
#define ENV_WIN 0x20u
#define ENV_WINNT 0x40u
#define ENV_OSZ90 0x80u
#define ENV_0X100 0x100u      // printed without a name
#define ENV_MACOS 0x200u
#define ENV_KELF 0x400u
#define ENV_MBCS 0x40000u
#define ENV_SPACEMGT 0x80000u
#define ENV_ZELT_MBCS 0x100000u
#define ENV_VANDOR_32BIT 0x200000u
#define ENV_SINIX 0x400000u
#define ENV_OEKWR 0x800000u
#define ENV_SLOW_GETCWD 0x1000000u
#define ENV_LARGEBUFFERS 0x4000000u
#define ENV_TAVLIN 0x8000000u
#define ENV_AFSACL 0x10000000u
#define ENV_DFSACL 0x20000000u  // printed without a name
#define ENV_ANY 0xffffffffu
// This platform: Windows NT, multi-byte code pages, large buffers.
#define ENV_THIS_PLATFORM (ENV_WINNT | ENV_MBCS | ENV_LARGEBUFFERS)

// ---- optionSource: one byte per option id, bits OR-ed as values arrive ----
enum optionSource : uint8_t {
  OPT_SRC_DEFAULT = 0,   // nothing recorded
  OPT_SRC_FILE = 1,
  OPT_SRC_SERVER = 2,
  OPT_SRC_SRVFRCE = 4,   // forced by the server
  OPT_SRC_APPL = 8,      // command line or program
  OPT_SRC_EDITOR = 16,
  OPT_SRC_UPDUSR = 32,
  OPT_SRC_UPDSYS = 64,
  OPT_SRC_NONE_GIVEN = 128  // private source byte: the readers then record File
};

#define OPT_NAME_COUNT 216        // rows of the static option-name table
#define OPT_MAX_ID 1000           // source flags and descriptor index entries

// ---- text sizes of the block ----
#define OPT_PATH_SIZE 1281        // 1280 characters and the terminator
#define OPT_DIR_SIZE 1024
#define OPT_NAME_SIZE 65          // node, server and address names
#define OPT_LANGCODE_SIZE 26
#define OPT_LONGTEXT_SIZE 1025

// ---- lists ----
// A text list node (domain lists, file-space and automount lists).
struct optListNode {
  optListNode* next;
  char* data;  // owned (bxmem)
};

// A node of a drive-label list (optAddFsName).
struct optFsNameNode {
  optFsNameNode* next;
  int32_t duplicate;  // 1 once another drive carries the same name
  char drive;         // the drive letter, upper case
  char* name;         // owned (bxmem)
};

// The pattern special characters of a platform type.
struct specialChars {
  char onechar;
  char anychars;
  char dirsep;
  char drivesep;
  char openclass;
  char range;
  char closeclass;
  char literal;   // escape
  char maybedir;  // the directory-wildcard dot
  char unc1;
  char unc2;
  int32_t leading_dirsep;  // 1: a relative pattern matches at any directory depth
};

// One compiled include/exclude statement.  The statement and its compiled
// pattern are one allocation (bxmem); mcName and rawForm are owned.
struct inclExclStmt {
  inclExclStmt* next;
  char* mcName;        // management class named on an include, upper case ("" for none)
  void* mcP;           // the bound management class (the policy set fills it)
  int32_t lineNumber;  // options-file line, for includes
  uint32_t mode;       // 1 include, 2 exclude
  uint32_t func;       // function code
  uint8_t source;      // optionSource bit of the statement
  char* rawForm;       // the pattern as compiled, after upper-casing
  uint8_t pattern[];   // compiled pattern (header, operations, 0)
};

// One directory or file-space exclude.  One allocation with its pattern.
struct excludeEntry {
  excludeEntry* next;
  int32_t word;
  uint8_t source;
  char* rawForm;       // not filled
  uint8_t pattern[];
};

// A management-class binding: the name given and the bound class.
struct optMcRef {
  char* mcName;  // owned text, null when none was given
  void* mcP;     // the bound class (the policy set fills it)
};

// ---- the option block: the fields in their fixed order ----
struct optionBlock {
  int32_t commMethod;              // COMMMETHOD: method code, 1 TCP/IP
  int32_t compression;             // COMPRESSION: 1 yes, 0 no
  int32_t compressal;              // COMPRESSALWAYS
  int32_t subfileBackup;           // SUBFILEBACKUP
  int32_t deltaWindowLen;          // the differencing window, 16 bytes
  int32_t deltaModulus;            // the differencing hash modulus, 1,048,576
  char subfileCachePath[OPT_LONGTEXT_SIZE];  // SUBFILECACHEPATH
  uint32_t subfileCacheSize;       // SUBFILECACHESIZE, bytes (option in MB)
  int32_t lanAdapter;              // LANADAPTER
  char languageCode[OPT_LANGCODE_SIZE];  // LANGUAGE: short code, lower case
  char language[OPT_LONGTEXT_SIZE];      // message repository path
  char error_log[OPT_PATH_SIZE];   // ERRORLOGNAME
  char ds_dir[OPT_DIR_SIZE];       // installation directory (BXM_DIR)
  char ds_log[OPT_DIR_SIZE];       // log directory (BXM_LOG)
  char ds_pw[OPT_DIR_SIZE];        // PASSWORDDIR
  char machineName[OPT_NAME_SIZE]; // NODENAME, MACHINENAME, VIRTUALNODENAME; upper case
  int32_t msgMode;                 // QUIET 0, VERBOSE 4
  char pipeName[64];               // NAMEDPIPENAME
  char netbiosName[17];            // NETBIOSNAME
  char serverbiosName[17];         // NETBIOSSERVERNAME
  int32_t netbiosBufSize;          // NETBIOSBUFFERSIZE, bytes
  int32_t netbiosTimeout;          // NETBIOSTIMEOUT, seconds
  int32_t passwordAccess;          // PASSWORDACCESS: 0 Prompt, 1 Generate
  int32_t encryptKey;              // ENCRYPTKEY: 0 Prompt, 1 Save
  char servqueueName[32];          // SHMQUEUENAME
  int32_t acpSupport;              // VANDORWENDOKACPSUPPORT
  int32_t replace;                 // REPLACE: 1 Prompt, 2 Yes, 3 No, 4 All
  char serverName[OPT_NAME_SIZE];  // SERVERNAME
  char defaultServerName[OPT_NAME_SIZE];
  char backupServerName[OPT_NAME_SIZE];
  char archiveServerName[OPT_NAME_SIZE];
  char migrateServerName[OPT_NAME_SIZE];
  int32_t followsym;               // FOLLOWSYMBOLIC: 1 yes, 2 no
  int32_t archSymLinkAsFile;       // ARCHSYMLINKASFILE: 1 yes, 2 no
  int32_t subdir;                  // SUBDIR: 1 yes, 2 no
  char rbtqServerName[8];          // RBTQNAME: blank-padded, no terminator
  int32_t tcpPortNum;              // TCPPORT
  int32_t shmPortNum;              // SHMPORT
  char tcpServerAddr[OPT_NAME_SIZE];  // TCPSERVERADDRESS
  int32_t tcpWindowSize;           // TCPWINDOWSIZE, bytes
  uint32_t tcpBuffSize;            // TCPBUFFSIZE, bytes
  int32_t tcpDebug;                // TCPDEBUG
  int32_t tcpDelay;                // TCPNODELAY
  char ipxSocket[4];               // IPXSOCKET text, no terminator
  char ipxServerAddress[20];       // IPXSERVERADDRESS text, no terminator
  uint8_t ipxServerNet[4];
  uint8_t ipxServerNode[6];
  uint8_t ipxServerSock0[2];
  uint32_t ipxBuffSize;            // IPXBUFFERSIZE, bytes
  inclExclStmt* fileInExList;      // include/exclude statements, newest first
  inclExclStmt* encryptInExList;   // encryption statements, newest first
  optListNode* inclExclStmtList;   // text of every statement, newest first
  optFsNameNode* fsnameList;
  optListNode* domainList;         // DOMAIN, in order given
  optListNode* imageDomainList;    // DOMAIN.IMAGE, in order given
  int32_t endTxnWait;              // ENDTXNWAIT
  uint32_t maxTxnByteLimit;        // TXNBYTELIMIT, bytes
  int32_t comfirmFileSize;         // CONFIRMFILESIZE, bytes
  uint16_t confirmBtwDataVerb;     // CONFIRMBTWDATAVERB
  int32_t maxRetries;              // CHANGINGRETRIES
  char traceFileName[OPT_LONGTEXT_SIZE];  // TRACEFILE
  char traceFlags[OPT_LONGTEXT_SIZE];     // TRACEFLAGS, TFLAGS as written
  int32_t maxTraceLength;          // TRACEMAX
  int32_t slowIncr;                // SLOWINCREMENTAL, MEMORYEFFICIENTBACKUP
  int32_t doSparseFile;            // MAKESPARSEFILE
  int32_t displayLogo;             // LOGO
  int32_t guiStatistics;           // GUIFILESYSINFO
  char booksExe[OPT_PATH_SIZE];    // viewer program for BOOKS
  int32_t guiTreeViewAfterBackup;  // GUITREEVIEWAFTERBACKUP
  excludeEntry* dirExList;         // EXCLUDE.DIR, newest first
  excludeEntry* fsExList;          // EXCLUDE.FS, newest first
  inclExclStmt* dfsFileInExList;   // statements in DFS mode
  excludeEntry* dfsDirExList;      // EXCLUDE.DIR in DFS mode
  int32_t afsBackUpMntPnt;         // AFSBACKUPMNTPNT
  int32_t dfsBackUpMntPnt;         // DFSBACKUPMNTPNT
  char* dfsInclExcl;               // DFSINCLEXCL file name
  char bxmcDefaultCommand[21];     // BXMCDEFAULTCOMMAND
  optListNode* fileSpaceList;
  optListNode* automountList;
  char* groups;                    // GROUPS
  char* users;                     // USERS
  char mailprog[128];              // MAILPROG
  char errorprog[128];             // ERRORPROG
  char* inclExcl;                  // INCLEXCL file name
  int32_t virtualMachine;          // 1: the node name is a virtual node name
  int32_t virutalRootUser;         // VIRTUALROOTUSER
  int32_t dotDirCheck;             // DOTDIRCHECK
  char MatchAllChar;               // MATCHALLCHAR
  char MatchOneChar;               // MATCHONECHAR
  int32_t tapePrompt;              // TAPEPROMPT
  uint8_t schedCompleteAction;     // SCHEDCOMPLETEACTION: 1 QUIT, 2 SHUTDOWN
  char curVerifier[OPT_NAME_SIZE]; // PASSWORD, upper case (secret: never shown)
  char sym_dest_name[9];           // SYMBOLICDESTINATION, blank-padded
  char partner_LU_name[18];        // PARTNERLUNAME
  char TP_name[OPT_NAME_SIZE];     // TPNAME
  char modeName[9];                // CPICMODENAME
  int32_t dCPICBufSize;            // CPICBUFFERSIZE, bytes
  char dZ90PartnerLu[18];          // Z90PARTNERLUNAME
  char dZ90Tpname[OPT_NAME_SIZE];  // Z90TPNAME
  uint16_t dZ90CommBufSize;        // Z90COMMBUFFERBYTES
  uint16_t dZ90SendBufSize;        // Z90SENDBUFFERBYTES
  uint16_t schedLogRetDays;        // SCHEDLOGRETENTION days, 10000 no pruning
  int32_t schedLogDisposition;     // 'D' discard or 'S' save
  uint16_t errorLogRetDays;        // ERRORLOGRETENTION days
  int32_t errorLogDisposition;     // 'D' or 'S'
  char ds_config[OPT_DIR_SIZE];    // path of the options file that was opened
  char optFileName[OPT_PATH_SIZE]; // OPTFILE
  int32_t allLocal;                // DOMAIN ALL-LOCAL
  int32_t domainDefault;           // 0 after any DOMAIN statement
  int32_t allLofs;                 // DOMAIN ALL-LOFS (UNIX only)
  int32_t allNfs;                  // DOMAIN ALL-NFS (UNIX only)
  int32_t allAutoNfs;              // DOMAIN ALL-AUTO-NFS (UNIX only)
  int32_t allAutoLofs;             // DOMAIN ALL-AUTO-LOFS (UNIX only)
  int32_t date_format;             // DATEFORMAT
  int32_t time_format;             // TIMEFORMAT
  int32_t number_format;           // NUMBERFORMAT
  int32_t editor;                  // EDITOR
  int16_t maxCmdRetries;           // MAXCMDRETRIES
  int16_t retryPeriod;             // RETRYPERIOD, minutes
  int16_t querySchedPeriod;        // QUERYSCHEDPERIOD, hours
  char schedLogName[OPT_PATH_SIZE];  // SCHEDLOGNAME
  int32_t schedMode;               // SCHEDMODE: 1 Polling, 2 Prompted
  int32_t tcpClientPortNum;        // TCPCLIENTPORT
  char tcpClientAddr[OPT_NAME_SIZE];  // TCPCLIENTADDRESS
  char preScheduleCmd[OPT_PATH_SIZE];   // PRESCHEDULECMD
  char preNScheduleCmd[OPT_PATH_SIZE];  // PRENSCHEDULECMD
  char postScheduleCmd[OPT_PATH_SIZE];  // POSTSCHEDULECMD
  char postNScheduleCmd[OPT_PATH_SIZE]; // POSTNSCHEDULECMD
  int32_t waitforPreCmd;           // 1 wait for the pre-schedule command
  int32_t waitforPostCmd;          // 1 wait for the post-schedule command
  int32_t blockCmd;                // 1: empty PRESCHEDULECMD, the server's is not run
  int32_t postBlockCmd;            // 1: empty POSTSCHEDULECMD
  char* S_preScheduleCmd;          // of the schedule being run
  char* S_postScheduleCmd;
  int32_t S_waitforPreCmd;
  int32_t S_waitforPostCmd;
  int32_t S_PreCmd;
  int32_t S_PostCmd;
  char booksCmd[OPT_PATH_SIZE];    // BOOKS
  optMcRef archMC;                 // ARCHMC
  optMcRef dirMC;                  // DIRMC
  optMcRef dirArchMC;
  int32_t nwWaitOnError;           // NWWAITONERROR
  optListNode* nwPasswords;        // NWUSER (secret: never shown)
  int32_t nwpwfile;                // NWPWFILE
  int32_t nwIgnoreCompress;        // NWIGNORECOMPRESSBIT
  int32_t PromptOnScroll;          // SCROLLPROMPT
  int32_t ScrollLines;             // SCROLLLINES
  int32_t ShortOptForm;            // OPTIONFORMAT: 0 Standard, 1 Short
  int32_t checkThresholds;         // CHECKTHRESHOLDS
  int32_t reconcileInterval;       // RECONCILEINTERVAL
  int32_t maxThresholdProc;        // MAXTHRESHOLDPROC
  int32_t maxReconcileProce;       // MAXRECONCILEPROC
  int32_t minRecallDaemons;        // MINRECALLDAEMONS
  int32_t maxRecallDaemons;        // MAXRECALLDAEMONS
  int32_t migFileExpiration;       // MIGFILEEXPIRATION
  int32_t mfsDevFd;                // -1
  int32_t mfsReserved;             // -1; read by no code here
  int32_t migfsck;
  int32_t kernelMessages;          // KERNELMESSAGES
  int32_t restoreMigState;         // RESTOREMIGSTATE
  int32_t overlapRecall;           // OVERLAPRECALL
  uint32_t minMigFileSize;         // MINMIGFILESIZE, bytes
  int32_t skipWendokerACP;         // SKIPWENDOKERACP
  int32_t maxTimeSlice;            // PROCESSORUTILIZATION
  int32_t resourceUtilization;     // RESOURCEUTILIZATION
  int32_t bBackupReg;              // BACKUPREGISTRY
  char* regBackupRootDir;          // REGBACKUPDIR
  char* regSaveRootDir;            // REGSAVEDIR
  int32_t bRunAsService;           // RUNASSERVICE
  int32_t bEventLogging;           // EVENTLOGGING
  int32_t bUseUNCNames;            // USEUNCNAMES
  int32_t skipNTPermissions;       // SKIPNTPERMISSIONS
  int32_t skipNTSecurityCRC;       // SKIPNTSECURITYCRC
  int32_t bActivateKey;            // ACTIVATEKEY
  int32_t bClusterNode;            // CLUSTERNODE
  int32_t bBackupEventLog;         // BACKUPEVENTLOG
  char* eventBackupRootDir;        // EVENTBACKUPDIR
  char* eventRestoreRootDir;       // EVENTRESTOREDIR
  uint16_t commRestartDuration;    // COMMRESTARTDURATION, minutes
  uint16_t commRestartInterval;    // COMMRESTARTINTERVAL, seconds
  int32_t NFStimeout;              // NFSTIMEOUT, seconds
  int32_t useExtendedDataVerb;     // LARGECOMMBUFFERS, USELARGEBUFFERS
  int32_t LargeCommBufSize;        // not set by the defaults
  int32_t recalldSlave;
  int32_t stubNotify;              // -1
  int32_t adminPromptNl;           // ADMINPROMPTNL
  char fromNode[OPT_NAME_SIZE];    // FROMNODE
  char fromOwner[OPT_NAME_SIZE];   // FROMOWNER
  int32_t fastQueryBackup;         // FASTQUERYBACKUP: 1 yes, 2 no
  int32_t allowWildcardCh;         // ALLOWWILDCARDCH: 1 yes, 2 no
  int32_t e2aObjName;              // E2AOBJNAME: 1 yes, 2 no
  int32_t useUnicodeFileNames;     // USEUNICODEFILENAMES
  struct optionObject* ownerObject;  // the owning option object
  int32_t httpPort;                // HTTPPORT
  int32_t httpsPort;               // HTTPSPORT
  uint16_t revokeRemoteAccess;     // REVOKEREMOTEACCESS: classes that keep remote access
  int32_t enableLanFree;           // ENABLELANFREE
};

// ---- the private block ----
struct optDescriptor;  // optvalues.h

struct optionPrivate {
  int32_t clitype;          // 0 to 8
  uint32_t clientType;      // the bit of clitype, or CLIENT_ANY
  uint32_t validMode;       // of the source being read
  uint32_t environment;     // of the platform
  uint8_t source;           // the readers' source byte; 128: none given (File is recorded)
  int32_t optionsAllocated; // 1 when the object allocated its block
  int32_t GetAllLocal;      // 1 while DOMAIN ALL-LOCAL waits for expansion
  int32_t gotSpecChars;     // 1 once specialChars is filled
  int32_t hitInclExcl;      // 1 once an include/exclude statement was added
  struct specialChars specialChars;
  int32_t gotAllLocal;
  optListNode* LastNotAllLocal;  // into the domain list
  int32_t domainExpanded;   // 1 once the client options file's domain was resolved
  int32_t nameCount;        // OPT_NAME_COUNT
  uint8_t* sourceFlags;     // OPT_MAX_ID bytes, owned
  const optDescriptor** descIndex;  // OPT_MAX_ID entries, owned; null: no descriptor
  int32_t nodeNameSet;      // 1 once NODENAME, MACHINENAME or VIRTUALNODENAME was applied
  int32_t nodeFromCmdLine;  // NODENAME came from the command line
  int32_t clusterFromCmdLine;  // CLUSTERNODE came from the command line
};

// ---- the option object ----
struct optionObject;
struct optErrObj;  // the option-error record (option manager)

struct optionObject {
  optionBlock* options;      // owned when priv->optionsAllocated is 1, else shared
  optNameTable* nameTable;   // owned

  // The 50 operations in slot order (empty slots are null).
  optionObject* (*new_OptionObject)(int clientType, optionBlock* block);              // 0
  void (*delete_OptionObject)(optionObject* obj);                                       // 1
  int (*optGetClientType)(optionObject* obj, int* clientType);                          // 2
  int (*optSetClientType)(optionObject* obj, int clientType);                           // 3
  int (*optSetClientAny)(optionObject* obj);                                            // 4
  int (*optGetPrivFlags)(optionObject* obj, uint32_t* flags);                           // 5
  int (*optGetValidMode)(optionObject* obj, uint32_t* mode);                            // 6
  int (*optSetValidMode)(optionObject* obj, uint32_t mode);                             // 7
  optionBlock* (*optGetOptionBlock)(optionObject* obj);                                 // 8
  optNameTable* (*optGetNameTable)(optionObject* obj);                                  // 9
  void* slot10;                                                                         // 10
  int (*optLocateFilesDefault)(optionObject* obj);                                      // 11
  int (*optLocateFilesFrom)(optionObject* obj, const char* startPath);                  // 12
  int (*optPrintQuery)(optionObject* obj);                                              // 13
  int (*optPrintInclExcl)(optionObject* obj, const char* text);                         // 14
  int (*SrvCanOvrRde)(optionObject* obj, uint16_t optId, const char* value, int detail);// 15
  int (*optProcessLine)(optionObject* obj, const char* text, int apply, uint8_t source);        // 16
  int (*optProcessLineAnyMode)(optionObject* obj, const char* text, int apply, uint8_t source); // 17
  int (*optProcessCmdLineOption)(optionObject* obj, const char* value, char* name, int lineNumber,
                                 int apply, uint8_t source);                            // 18
  int (*optProcessOption)(optionObject* obj, const char* value, char* name, int lineNumber,
                          int apply, uint8_t source);                                   // 19
  int (*optSetPassword)(optionObject* obj, char* text);                                 // 20
  int (*optSetDefaults)(optionObject* obj, int clear);                                  // 21
  FILE* (*optOpenUserOptionFile)(optionObject* obj, char* path, const char* mode);      // 22
  FILE* (*optOpenSystemOptionFile)(optionObject* obj, const char* path, const char* mode); // 23
  int (*optReadOptionFile)(optionObject* obj, int kind, char* path, uint8_t source,
                           optErrObj* err);                                             // 24
  int (*optAddInclExcl)(optionObject* obj, int apply, const char* pattern, uint32_t mode,
                        uint32_t func, uint8_t source);                                 // 25
  int (*optExpandAllLocal)(optionObject* obj);                                          // 26
  int (*optDumpPrivate)(optionObject* obj, FILE* stream);                               // 27
  int (*optDumpBlock)(optionObject* obj, FILE* stream);                                 // 28
  int (*optIsServerForced)(optionObject* obj, uint16_t optId, int* forced);             // 29
  int (*optApplyServerOption)(optionObject* obj, uint16_t optId, const char* value,
                              int force);                                               // 30
  int (*optFillTable)(optionObject* obj);                                               // 31
  int (*optGetSourceFlags)(optionObject* obj, unsigned optId, uint8_t* flags);          // 32
  int (*optAddDirExclude)(optionObject* obj, const char* pattern);                      // 33
  int (*optAddFsExclude)(optionObject* obj, const char* pattern);                       // 34
  int (*optCheckFsIncluded)(optionObject* obj, const char* fsName);                     // 35
  int (*optHasBadChars)(optionObject* obj, const char* text);                           // 36
  int (*optNotSupported)(optionObject* obj);                                            // 37
  void* slot38;                                                                         // 38
  void* slot39;                                                                         // 39
  void* slot40;                                                                         // 40
  char* (*optConvertPattern)(optionObject* obj, char* pattern);                         // 41
  int (*optAddFsName)(optionObject* obj, const char* drive, const char* name,
                      optFsNameNode** head);                                            // 42
  int (*optChkDupFsName)(optionObject* obj, const char* drive, const char* name,
                         optFsNameNode* head);                                          // 43
  int (*optRemoveInclExclBySource)(optionObject* obj, uint8_t sourceBits);              // 44
  int (*optReinit)(optionObject* obj);                                                  // 45
  int (*optSetClusterFromCmdLine)(optionObject* obj);                                   // 46
  int (*optSetNodeFromCmdLine)(optionObject* obj);                                      // 47
  inclExclStmt* (*optGetEncryptList)(optionObject* obj, int flag);                      // 48
  int (*optAlwaysTrue)(optionObject* obj);                                              // 49

  optionPrivate* priv;       // owned
};

// ---- operations provided by other option units ----
// The options-file reader, include/exclude, query output and server-option
// units fill their slots here (once, at start-up or in a test's set-up);
// optFillTable copies whatever is set into every new object.  A slot left
// null here stays null in the objects.
struct optForeignOps {
  int (*optLocateFilesDefault)(optionObject* obj);
  int (*optLocateFilesFrom)(optionObject* obj, const char* startPath);
  int (*optPrintQuery)(optionObject* obj);
  int (*optPrintInclExcl)(optionObject* obj, const char* text);
  int (*SrvCanOvrRde)(optionObject* obj, uint16_t optId, const char* value, int detail);
  FILE* (*optOpenUserOptionFile)(optionObject* obj, char* path, const char* mode);
  FILE* (*optOpenSystemOptionFile)(optionObject* obj, const char* path, const char* mode);
  int (*optReadOptionFile)(optionObject* obj, int kind, char* path, uint8_t source, optErrObj* err);
  int (*optAddInclExcl)(optionObject* obj, int apply, const char* pattern, uint32_t mode,
                        uint32_t func, uint8_t source);
  int (*optIsServerForced)(optionObject* obj, uint16_t optId, int* forced);
  int (*optApplyServerOption)(optionObject* obj, uint16_t optId, const char* value, int force);
  int (*optAddDirExclude)(optionObject* obj, const char* pattern);
  int (*optAddFsExclude)(optionObject* obj, const char* pattern);
  int (*optCheckFsIncluded)(optionObject* obj, const char* fsName);
  char* (*optConvertPattern)(optionObject* obj, char* pattern);
  int (*optRemoveInclExclBySource)(optionObject* obj, uint8_t sourceBits);
  inclExclStmt* (*optGetEncryptList)(optionObject* obj, int flag);
};
// The process-wide table (all null until the units fill it).
optForeignOps* optGetForeignOps();

// ---- operations of this unit ----
// Every operation taking an object answers 109 for a null object or one
// without its private block (or, where used, its option block).

// A new object for the client type (0 to 8) over the given block, or over a
// new block of its own when block is null.  Null on any failure.
optionObject* new_OptionObject(int clientType, optionBlock* block);
// Frees the source flags, the descriptor index, the block when the object
// allocated it (with its lists), the name table, the private block and the
// object.  Null does nothing.
void delete_OptionObject(optionObject* obj);
int optGetClientType(optionObject* obj, int* clientType);
// 0 to 8; other values give 109 and change nothing.
int optSetClientType(optionObject* obj, int clientType);
int optSetClientAny(optionObject* obj);
// The environment bits.
int optGetPrivFlags(optionObject* obj, uint32_t* flags);
int optGetValidMode(optionObject* obj, uint32_t* mode);
// 255, or any value with a bit in 0x1f; else 109.
int optSetValidMode(optionObject* obj, uint32_t mode);
// Null for a null object.
optionBlock* optGetOptionBlock(optionObject* obj);
// Null when the object has no option block.
optNameTable* optGetNameTable(optionObject* obj);
// Defaults into every field; with clear the block is zeroed first.  0.
int optSetDefaults(optionObject* obj, int clear);
// Copies the source byte of the id into *flags: 1, or 0 (nothing copied)
// for a null object or out pointer or an id of 999 and above.
int optGetSourceFlags(optionObject* obj, unsigned optId, uint8_t* flags);
// Upper-cases text in place and keeps at most 64 characters in curVerifier.
int optSetPassword(optionObject* obj, char* text);
// Appends {next, 0, drive letter upper-cased, copy of name}: 0, or 1 when no
// memory is left.
int optAddFsName(optionObject* obj, const char* drive, const char* name, optFsNameNode** head);
// Marks nodes of other drives with an equal name (and the given drive's own
// node) as duplicates: 1 when any was found, else 0.
int optChkDupFsName(optionObject* obj, const char* drive, const char* name, optFsNameNode* head);
int optNotSupported(optionObject* obj);  // always 403
int optAlwaysTrue(optionObject* obj);    // always 1
int optSetClusterFromCmdLine(optionObject* obj);
int optSetNodeFromCmdLine(optionObject* obj);
// optInitPrivate with the object's client type, then optSetDefaults without
// clearing.
int optReinit(optionObject* obj);
int optDumpPrivate(optionObject* obj, FILE* stream);
// The dump never shows a secret value (PASSWORD and the like): see optIsSecret.
int optDumpBlock(optionObject* obj, FILE* stream);
int optFillTable(optionObject* obj);
// Clears the private block and fills it for the client type: 0, 109 for a
// bad client type, 102 when the source flags or the index cannot be had.
int optInitPrivate(optionObject* obj, int clientType);
// Frees every list and owned text of the block (the block itself stays)
// and wipes the password.
void optFreeLists(optionBlock* block);

// ---- secrets ----
#define OPT_SECRET_MASK "********"
// 1 for options whose value is secret (a password or key): such values are
// never echoed, logged, traced or dumped.
int optIsSecret(unsigned optId);
// The text to show for a value of the option: the value itself, or
// OPT_SECRET_MASK for a non-empty value of a secret option ("" stays "").
const char* optMaskValue(unsigned optId, const char* value);

// ---- the current option object ----
// Publishes (or, with null, withdraws) the process-wide object; the option
// manager owns it.  The thread clean-ups never free it.
void optSetProcessOptionObject(optionObject* obj);
optionObject* optGetProcessOptionObject();
// Installs obj as the calling thread's own object (thread-specific slot 1 of
// the thread manager in anchor slot 0): 0, 109 without a thread manager, -1
// when the slot cannot be set.  The thread manager frees it at thread end.
int optSetThreadOptionObject(optionObject* obj);
// The thread's own object (its own or an ancestor's slot 1), else the
// process-wide object, else null.
optionObject* optGetCurrentOptionObject();
optionBlock* optGetCurrentOptionBlock();

// Names used by the dumps and the query output.
const char* optClientTypeName(int clitype);   // "ctCLBackup" ... or "unknown"
const char* optClientBitName(uint32_t bit);   // "CLIENT_BACKUP" ... or "unknown"
const char* optValidModeName(uint32_t mode);  // "VALID_COMBINED" ... or "unknown"
