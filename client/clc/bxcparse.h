// The command language of the command-line client: the command table with
// its subcommand tables and option lists, the process-wide command record
// that a parse fills, the macro stack and the file-list reader.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include "clcutil.h"
#include "datetime.h"

struct sess;
struct ctObject;
struct bxcLineEditor;
struct schedObject;
class DccBackupController;
class DclBStatusOutput;

// Command codes.
enum bxcCmdCode : uint32_t {
  BXC_CMD_NONE = 0,
  BXC_CMD_ARCHIVE = 1,
  BXC_CMD_HELP = 2,
  BXC_CMD_INCREMENTAL = 3,
  BXC_CMD_RESTORE = 4,
  BXC_CMD_RETRIEVE = 5,
  BXC_CMD_SELECTIVE = 6,
  BXC_CMD_QUERY = 7,
  BXC_CMD_LOOP = 9,
  BXC_CMD_DELETE = 10,
  BXC_CMD_SET = 11,
  BXC_CMD_SCHEDULE = 12,
  BXC_CMD_MACRO = 24,
  BXC_CMD_REGBACK = 30,
  BXC_CMD_REGREST = 31,
  BXC_CMD_CANCEL = 32,
  BXC_CMD_RESTART = 33,
  BXC_CMD_EVENTBACK = 34,
  BXC_CMD_EVENTREST = 35,
  BXC_CMD_SHOW = 36,
  BXC_CMD_BACKUP = 37,
  BXC_CMD_ESC = 98,
  BXC_CMD_QUIT = 99,
};

// Subcommand codes (one numbering for every subcommand table).
enum bxcSubCode : uint32_t {
  BXC_SUB_ACCESS = 1,
  BXC_SUB_ARCHIVE = 2,
  BXC_SUB_BACKUP = 3,
  BXC_SUB_FILESPACE = 4,   // also FILESYSTEM, DRIVE, VOLUME
  BXC_SUB_MGMTCLASS = 5,
  BXC_SUB_OPTIONS = 6,
  BXC_SUB_PASSWORD = 7,
  BXC_SUB_RESTORE = 8,
  BXC_SUB_SCHEDULE = 9,
  BXC_SUB_TRACESTATUS = 10,
  BXC_SUB_SESSION = 11,
  BXC_SUB_DEVELOPERS = 12,
  BXC_SUB_INCLEXCL = 13,
  BXC_SUB_TSA = 14,
  BXC_SUB_IMAGE = 15,
  BXC_SUB_NDS = 16,
  BXC_SUB_BINDERY = 17,
  BXC_SUB_BACKUPSET = 18,
  BXC_SUB_SERVERSPECIFICINFO = 19,
  BXC_SUB_PLUGINS = 20,
  BXC_SUB_FILE = 21,
  BXC_SUB_CACHE = 22,
  BXC_SUB_COMPLUSDB = 23,
  BXC_SUB_CERTSERVERDB = 24,
  BXC_SUB_EVENTLOG = 25,
  BXC_SUB_FRS = 26,
  BXC_SUB_CLUSTERDB = 27,
  BXC_SUB_SYSFILES = 28,
  BXC_SUB_SYSVOL = 29,
  BXC_SUB_ACTIVEDIRECTORY = 30,
  BXC_SUB_REGISTRY = 31,
  BXC_SUB_RSM = 32,
  BXC_SUB_NONE = 33,       // the command has no subcommand
};

// Subcommand modes of a command row.
#define BXC_SUB_MODE_NONE 0
#define BXC_SUB_MODE_OPTIONAL 1
#define BXC_SUB_MODE_REQUIRED 2

// A row of the command table or of a subcommand table; a table ends with a
// row without a name.
struct bxcCmdRow {
  const char* name;
  uint8_t minAbbrev;
  uint32_t code;
  const uint16_t* options;       // option ids ended by 0, or null
  uint32_t subMode;              // 0 in subcommand tables
  const bxcCmdRow* subTable;     // null in subcommand tables
};
extern const bxcCmdRow bxcCmdTable[];
// The option lists that apply besides the command's own (ended by 0).
extern const uint16_t bxcAlwaysAllowed[];
extern const uint16_t bxcFirstCommandOnly[];

#define BXC_LINE_SIZE 2048
#define BXC_TOKEN_MAX 1280           // a token holds at most this many bytes
#define BXC_DESC_SIZE 255
#define BXC_NODE_SIZE 65
#define BXC_VOLUME_SIZE 1281
#define BXC_MAX_MACROS 10
#define BXC_MAX_OPERANDS 20
#define BXC_FILELIST_LINE 1279       // characters kept of a file-list line

// PRESERVEPATH modes.
#define BXC_PP_NONE 0
#define BXC_PP_PARTIAL 1
#define BXC_PP_COMPLETE 2
#define BXC_PP_NOBASE 3

// The front end's command record: one instance, bxcCommand.
struct bxcCommandRec {
  ctObject* fsTable;               // server file-space table of the node
  int32_t loopMode;
  int32_t noMorePrompting;         // the paged printer's flag; cleared after every command
  int32_t verboseOutput;           // message mode 4 (1 at start)
  int32_t cmdRunning;              // a driver is running
  int32_t engineStarted;
  sess* session;
  sess* session2;
  uint32_t cmdCode;
  uint32_t subCode;
  DccBackupController* curController;   // kept by the backup drivers for their clean-up
  DclBStatusOutput* curStatusOutput;
  bxcLineEditor* lineEditor;
  int32_t platformFlag;
  int16_t ppMode;
  char** operands;
  char description[BXC_DESC_SIZE];
  int32_t operandCount;
  int32_t operandCapacity;
  FILE* macroFiles[BXC_MAX_MACROS];  // innermost last
  FILE* input;                     // standard input or the innermost macro file
  int32_t macroDepth;
  char line[BXC_LINE_SIZE];        // operands point into it
  DateTime fromDate, toDate, pitDate;
  char fromNode[BXC_NODE_SIZE];
  char fromOwner[BXC_NODE_SIZE];
  int32_t imageMode;               // MODE: 1 incremental, 2 selective
  int32_t toc;
  int32_t imageIncremental;
  int32_t noBase;
  int32_t inactive;
  int32_t dirsOnly;
  int32_t filesOnly;
  int32_t latest;
  int32_t pick;
  int32_t restartRestore;
  int32_t detail;
  char traceMode;                  // 'g' ALL, 'f' OFF, 'e' ON
  int32_t descriptionGiven;
  int32_t fileList;                // the operands are owned copies
  int32_t fromDateGiven, toDateGiven, pitDateGiven;
  int32_t ifNewer;
  int32_t deleteFiles;
  int32_t incrByDate;
  int32_t volInformation;
  int32_t noPrompt;
  schedObject* schedObj;           // while SCHEDULE runs
  bxcWaitFn waitCallback;
  void* waitData;
  int32_t schedLogBracket;
  int32_t stdoutRedirected;
  int32_t consoleRows, consoleColumns;
  int32_t restartOption;
  int32_t location;                // 1 SERVER ... 8 OTHER
  char volumeName[BXC_VOLUME_SIZE];
  int32_t v2Archive;
  // Kept beside the fields above.
  int32_t pending;                 // cleared after every command
  int32_t firstCommand;            // the command being parsed is a first command
};
extern bxcCommandRec bxcCommand;

// 0 (a command, possibly none, is in the record), -1 (an error, already
// reported), 1 (an empty LOOP or macro line), 102, or the line reader's
// result.
int bxcParseCommand(int argc, char** argv);
// The command code of the word (row index out); 98 for ESC, 0 unknown.
uint32_t bxcLookupCommand(const char* word, int* rowIndex);
// The code of the row the word abbreviates, or 0 with index -1.
uint32_t bxcLookupWord(const char* word, const bxcCmdRow* table, int* rowIndex);
// 0 a line, 1 an empty line, -1 a macro file ended.  At the end of the
// console input it ends the process (code 0).
int bxcReadLine(char* buffer);
void bxcJoinArgs(int argc, char** argv, char* line);
void bxcCheckSession();
// 1 restores the five saved option values, 2 saves them.
void bxcSaveOptionValues(int mode);
void bxcResetCommand(bxcCommandRec* cmd);
int bxcIdInList(const uint16_t* list, unsigned id);
// 1 on success, 0 after a reported error.
int bxcReadFileList(const char* path, bxcCommandRec* cmd);
// MACRO: opens the file as the innermost macro (message 1145 past ten,
// 1079 without an operand, 1146 when it cannot be opened): 0 or -1.
int bxcOpenMacro(bxcCommandRec* cmd, const char* path);
// Closes every macro file deeper than depth (input back to the one left).
void bxcCloseMacros(bxcCommandRec* cmd, int depth);
// Drops the operands (frees them when they are owned); count 0.
void bxcDropOperands(bxcCommandRec* cmd);
// The line as traces and echoes may show it: values of secret options and
// SET PASSWORD's operands masked.
std::string bxcMaskLine(const char* line);
// Frees the parser's own allocations (the saved values) at exit.
void bxcParseTerm();
