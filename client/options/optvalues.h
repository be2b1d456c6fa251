// Option values by option id: the static descriptor table (one row per
// option id, with the sources, clients and environments in which the option
// may be given and how its value is parsed) and the entry through which the
// options files, the command line and the server's option set all pass.
#pragma once
#include <cstddef>
#include <cstdint>
#include "optblock.h"

// Results of option processing.
#define RC_OPT_INVALID 400        // invalid option or value, or wrong source
#define RC_OPT_UNCLOSED_QUOTE 402 // a value with an unclosed quote
#define RC_OPT_NOT_SUPPORTED 403
#define RC_OPT_BAD_NODE_CHARS 407 // a node name with a bad character
#define RC_OPT_SAME_NODE 408      // a node name equal to the current one
#define RC_OPT_INVALID_ARG 109    // unknown option name, no descriptor, no object
#define RC_OPT_OPTFILE 292        // OPTFILE: the caller takes the value

// Messages.
#define MSG_TCPWINDOW_LIMITED 11099
#define MSG_ERRORLOG_NOT_USED 11340
#define MSG_ERRORLOG_IN_USE 11341

// Value types of a descriptor.
enum optValueType : uint32_t {
  OVT_NONE = 0,
  OVT_U8 = 1,
  OVT_I16 = 2,
  OVT_U16 = 3,
  OVT_I32 = 4,
  OVT_U32 = 5,
  OVT_BOOL = 6,     // i32 0 or 1
  OVT_CHARS = 7,    // character array of the row's size
  OVT_TEXT = 9,     // owned text (char*) or list
  OVT_DOMAIN = 12,  // domain list
  OVT_EXCLUDE = 13, // exclude list
  OVT_ACP = 14,     // the VANDORWENDOKACPSUPPORT word
  OVT_PWLIST = 17   // password list
};

// Parse kinds: the branch of the general handler.  Rows whose handler is a
// special one carry OPK_SPECIAL (the handler reads the value itself).
enum optParseKind : uint32_t {
  OPK_REST = 0,         // rest of the line as text (type 9 only; refused otherwise)
  OPK_YESNO = 1,
  OPK_KEYWORD = 2,
  OPK_WORD = 3,
  OPK_DIGITS = 4,
  OPK_RANGE = 6,
  OPK_ZERO_OR_RANGE = 7,
  OPK_TEXT = 8,         // token
  OPK_PROGPATH = 10,
  OPK_COMMMETHOD = 12,
  OPK_NUMLIST = 13,
  OPK_IPXADDRESS = 14,
  OPK_IPXSOCKET = 15,
  OPK_TCPBUFFSIZE = 16,
  OPK_PASSWORDACCESS = 17,
  OPK_ENCRYPTKEY = 18,
  OPK_INCLEXCL = 19,
  OPK_OPTIONFORMAT = 20,
  OPK_GUIFILESYSINFO = 22,
  OPK_ERRORLOGNAME = 23,
  OPK_OPTFILE = 24,
  OPK_END = 25,         // the end row
  OPK_SPECIAL = 26
};

// Extra codes: variants inside a parse kind.
enum optExtra : uint32_t {
  OEX_NONE = 0,
  OEX_CONFIRMSIZE = 1,  // digits: (n + 1) x 1024
  OEX_KB = 2,           // value x 1024
  OEX_MB = 3,           // value x 1048576
  OEX_UPPER_NOT_TAVLIN = 4,
  OEX_BLANKPAD = 5,     // SYMBOLICDESTINATION
  OEX_TCPWINDOW = 6,
  OEX_REPLACE = 7,
  OEX_SCHEDCMD = 8,
  OEX_ASIS = 9,         // TPNAME
  OEX_TRACEMAX = 10,
  OEX_DATEFMT = 11,
  OEX_NUMBERFMT = 12,
  OEX_TIMEFMT = 13,
  OEX_MSGMODE = 14,     // QUIET, VERBOSE
  OEX_SCHEDACTION = 15,
  OEX_SCHEDMODE = 16,
  OEX_RBTQ = 21         // upper case, 8 blank-padded bytes, no terminator
};

#define OPT_NO_FIELD (-1)

struct optDescriptor;
// A value handler: reads the words of the value from *cursor; token is the
// caller's name buffer (tokenSize bytes), which still holds the option name
// as written when the handler starts.  With apply 0 the value is only
// checked.  0 or a result code.
typedef int (*optHandlerFn)(optionObject* obj, const char** cursor, char* token, size_t tokenSize,
                            int lineNumber, const optDescriptor* desc, int apply, uint8_t source);

struct optDescriptor {
  uint16_t optId;
  int32_t field;          // offset in optionBlock, or OPT_NO_FIELD
  uint32_t valueType;     // optValueType
  uint32_t arraySize;     // size of a type-7 field, else 0
  uint32_t envMask;       // environments where the option means something (ENV_ANY: all)
  uint16_t clientMask;    // client-type bits (CLIENT_ANY: all)
  uint8_t validMask;      // valid modes (VALID_ANY: all, 0: none)
  uint32_t parseKind;     // optParseKind
  uint32_t param1;        // minimum, yes-value or include/exclude mode
  uint32_t param2;        // maximum, no-value or include/exclude function
  uint32_t extra;         // optExtra
  optHandlerFn handler;
};

#define OPT_DESCRIPTOR_ROWS 210
// The rows and the end row (id 999, kind 25).
extern const optDescriptor optDescriptors[OPT_DESCRIPTOR_ROWS + 1];

// The descriptor of an id (null when it has none), without an object.
const optDescriptor* optFindDescriptor(unsigned optId);

// ---- handlers ----
int optSetValue(optionObject* obj, const char** cursor, char* token, size_t tokenSize,
                int lineNumber, const optDescriptor* desc, int apply, uint8_t source);
int optSetDomain(optionObject* obj, const char** cursor, char* token, size_t tokenSize,
                 int lineNumber, const optDescriptor* desc, int apply, uint8_t source);
int optSetImageDomain(optionObject* obj, const char** cursor, char* token, size_t tokenSize,
                      int lineNumber, const optDescriptor* desc, int apply, uint8_t source);
int optSetNodeName(optionObject* obj, const char** cursor, char* token, size_t tokenSize,
                   int lineNumber, const optDescriptor* desc, int apply, uint8_t source);
int optSetVirtualNodeName(optionObject* obj, const char** cursor, char* token, size_t tokenSize,
                          int lineNumber, const optDescriptor* desc, int apply, uint8_t source);
int optSetLanguage(optionObject* obj, const char** cursor, char* token, size_t tokenSize,
                   int lineNumber, const optDescriptor* desc, int apply, uint8_t source);
int optSetLogRetention(optionObject* obj, const char** cursor, char* token, size_t tokenSize,
                       int lineNumber, const optDescriptor* desc, int apply, uint8_t source);
int optSetTraceOption(optionObject* obj, const char** cursor, char* token, size_t tokenSize,
                      int lineNumber, const optDescriptor* desc, int apply, uint8_t source);
int optSetRevokeAccess(optionObject* obj, const char** cursor, char* token, size_t tokenSize,
                       int lineNumber, const optDescriptor* desc, int apply, uint8_t source);
int optSetAcpSupport(optionObject* obj, const char** cursor, char* token, size_t tokenSize,
                     int lineNumber, const optDescriptor* desc, int apply, uint8_t source);
int optIgnore(optionObject* obj, const char** cursor, char* token, size_t tokenSize,
              int lineNumber, const optDescriptor* desc, int apply, uint8_t source);

// ---- entry points ----
// One option: name (upper case, any accepted abbreviation; at least 1024
// bytes, reused for the words of the value) and value text (the rest of the
// line).  With apply 0 the value is only checked.  0 or a result code.
int optProcessOption(optionObject* obj, const char* value, char* name, int lineNumber, int apply,
                     uint8_t source);
// The descriptor checks and the handler call for the id; records the
// source when the handler succeeds with apply 1.
int optApplyOption(optionObject* obj, const char* value, char* name, int lineNumber, int apply,
                   uint8_t source, unsigned optId);
// The first word of text is the name (upper-cased), the rest the value.
int optProcessLine(optionObject* obj, const char* text, int apply, uint8_t source);
// As optProcessLine with VALID_ANY and CLIENT_ANY for the call.
int optProcessLineAnyMode(optionObject* obj, const char* text, int apply, uint8_t source);
// An option from a command line (quoting rules for paths with blanks).
int optProcessCmdLineOption(optionObject* obj, const char* value, char* name, int lineNumber,
                            int apply, uint8_t source);
// 1 when text holds a character the code page does not class as letter,
// digit, punctuation or blank, or holds '*' or '#'; else 0.
int optHasBadChars(optionObject* obj, const char* text);
// ALL-LOCAL expansion, when pending: 0, or 1 when an append failed.
int optExpandAllLocal(optionObject* obj);
// ALL-LOCAL beside named file spaces: every local file system joins the
// named ones (each once), after them; 1 when one cannot be added.
int optAddAllLocal(optionObject* obj);
// Appends a copy of text unless an equal one is there: 0, 102 without memory.
int optAddNameToList(optionObject* obj, const char* text, optListNode** head);

// ---- languages ----
#define OPT_LANGUAGE_ROWS 11
struct optLanguage {
  int number;
  const char* code;
  const char* word;
};
// The rows and the end row (11, "ameng").
extern const optLanguage optLanguages[OPT_LANGUAGE_ROWS + 1];
// The language record: the short code.
struct optLangRecord {
  char code[OPT_LANGCODE_SIZE];
};
// Lower-cases word and looks it up: 0 with the code in *record; an unknown
// word gives the end row's code and 0 with defaultFlag 1, else 400.
int optFindLanguage(char* word, optLangRecord* record, int defaultFlag);
// The LANGUAGE of the client options file (path, or the default search):
// 1 when there was none or the last one was known, 0 when it was unknown or
// the file could not be opened.  *record gets "ameng" first.
int optGetLanguage(optLangRecord* record, const char* path);

// ---- communication methods ----
struct optCommMethod {
  int index;
  uint32_t envMask;
  const char* name;
  int minAbbrev;
  int methodCode;
  const char* displayName;
};
#define OPT_COMMMETHOD_ROWS 10
extern const optCommMethod optCommMethods[OPT_COMMMETHOD_ROWS + 1];  // ends with "INVALID"

// ---- seams to later subsystems ----
// The value handlers ask the communication layer, the file-system layer and
// the include/exclude compiler through this table.  Each entry has a
// default that fits a host without those layers; a layer installs its own
// when it is set up (optValueSeamsReset puts the defaults back).
enum optDriveKind { OPT_DRIVE_OTHER = 0, OPT_DRIVE_FIXED = 1, OPT_DRIVE_REMOTE = 2 };
struct optValueSeams {
  // Include/exclude statement (parse kind 19): name holds the option name
  // as written, mode and func come from the descriptor.  Default: 400 (no
  // compiler installed).
  int (*inclExcl)(optionObject* obj, const char** cursor, char* name, size_t nameSize,
                  int lineNumber, uint32_t mode, uint32_t func, int apply, uint8_t source);
  // The TCP/IP layer's window size for a requested one, in KB.  Default:
  // at most 63.
  int (*tcpWindowLimit)(int kb);
  // The kind of a drive letter (upper case).  Default: GetDriveTypeA of
  // its root (fixed, network connection, anything else).
  int (*driveKind)(char letter);
  // For a fixed disk: 1 with the cluster name when the cluster is available
  // and the disk belongs to it, else 0.  Default: the operating-system
  // layer's cluster (psIsClusterDisk, psGetClusterName).
  int (*clusterNameOfDrive)(char letter, char* name, size_t size);
  // For a network drive: 1 with the universal name (or the remote name when
  // no universal name is given), else 0.  Default: psDriveNetworkName.
  int (*networkNameOfDrive)(char letter, char* name, size_t size);
  // The computer name: 1, or 0 when unknown.  Default: GetComputerNameA.
  int (*computerName)(char* name, size_t size);
  // Calls add(obj, name) for every local file system's file-space name;
  // 0, or the first non-zero result of add.  Default: none.
  int (*forEachLocalFs)(optionObject* obj, int (*add)(optionObject* obj, const char* fsName));
};
// The process-wide table (the defaults until a layer installs its own).
optValueSeams* optGetValueSeams();
void optValueSeamsReset();
