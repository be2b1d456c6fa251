// Include/exclude statements: the statement lists of the option block, the
// directory and file-space excludes, the verdicts the backup, archive, space
// management and image code ask for, and the encryption test.
//
// Every list is kept newest first, so the statement added last (the last
// line of an options file) is tested first.  The lists have no lock: they
// are built while options are read and replaced only while no backup thread
// reads them.
#pragma once
#include <cstddef>
#include <cstdint>
#include "optblock.h"

// Statement modes.
#define INCLEXCL_INCLUDE 1u
#define INCLEXCL_EXCLUDE 2u

// Function codes.
#define INCLEXCL_FUNC_ALL 1u
#define INCLEXCL_FUNC_ARCHIVE 2u
#define INCLEXCL_FUNC_BACKUP 3u
#define INCLEXCL_FUNC_HSM 4u            // space management
#define INCLEXCL_FUNC_HSM_IMPL 5u       // implicit space-management exclude
#define INCLEXCL_FUNC_DIR 6u
#define INCLEXCL_FUNC_FILE 7u
#define INCLEXCL_FUNC_FILE_BACKUP 8u
#define INCLEXCL_FUNC_FILE_SPACEMGMT 9u
#define INCLEXCL_FUNC_FS 10u
#define INCLEXCL_FUNC_IMAGE 11u
#define INCLEXCL_FUNC_ENCRYPT 12u

// Verdicts.
#define INCLEXCL_EXCLUDED 0
#define INCLEXCL_INCLUDED 1
#define INCLEXCL_DEFAULT 2         // no statement decided: the default class
#define INCLEXCL_ENCRYPT 3         // inclExclEncryptCheck: encrypt the object
#define INCLEXCL_IMPLICIT_EXCL 4   // implicitly excluded from space management

// optCheckFsIncluded: the file space is not excluded.
#define INCLEXCL_FS_INCLUDED 3

// The list selector that marks DFS mode (dfsFileInExList).
#define INCLEXCL_SELECTOR_DFS 7

// Results of the option processor for a failed compile.
#define RC_INCLEXCL_TOO_LONG 411   // the compiled pattern does not fit
#define RC_INCLEXCL_OPEN 412       // a class or escape left open

// The longest pattern an include/exclude option may give.
#define INCLEXCL_PATTERN_MAX 1024

// ---- the option object's operations ----

// Compiles pattern (in the object's DFS mode when it is in one) and, with
// apply 1, puts a new statement at the head of its list (dfsFileInExList in
// DFS mode, encryptInExList for function 12, else fileInExList).  0; 140
// when an equal statement (mode, function, pattern) is already there (a
// server-forced one is added even then outside DFS mode; a duplicate in DFS
// mode gives 0); 411, 412, 148, 149 or 176 for a pattern that does not
// compile; 102; 109 for an object without its blocks.
int optAddInclExcl(optionObject* obj, int apply, const char* pattern, uint32_t mode, uint32_t func,
                   uint8_t source);
// Compile pattern and put an exclude entry at the head of dirExList
// (dfsDirExList in DFS mode), respectively fsExList.  0, the compile error
// (146 to 176), 102 or 109.
int optAddDirExclude(optionObject* obj, const char* pattern);
int optAddFsExclude(optionObject* obj, const char* pattern);
// 0 when an entry of fsExList matches the file-space name (upper-cased
// first), else 3.
int optCheckFsIncluded(optionObject* obj, const char* fsName);
// The pattern in the form this platform compiles: unchanged.
char* optConvertPattern(optionObject* obj, char* pattern);
// Removes and frees every statement and exclude entry whose source byte
// shares a bit with sourceBits, and frees the whole statement-text list.  0,
// or 109.
int optRemoveInclExclBySource(optionObject* obj, uint8_t sourceBits);
// The head of encryptInExList when flag is 1, else null.
inclExclStmt* optGetEncryptList(optionObject* obj, int flag);

// The include/exclude option (parse kind 19): name holds the option name as
// written, the cursor the value (the pattern, and for an include the
// management class name); mode and func come from the option's descriptor.
// With apply 0 only the pattern is read.  0; 400 for an empty or too long
// pattern or class name, 402 for an unclosed quote, the results of
// optAddInclExcl (an equal statement counts as processed: 0) and
// optAddDirExclude (146 and 147 reported as 411 and 412), or 102.
int optParseInclExcl(optionObject* obj, const char** cursor, char* name, size_t nameSize,
                     int lineNumber, uint32_t mode, uint32_t func, int apply, uint8_t source);

// Fills the option objects' include/exclude slots (optGetForeignOps) and
// the option processor's statement entry (optGetValueSeams).  Called once at
// start-up, before the first option object is made.
void inclExclInstall();

// ---- verdicts ----

// The include/exclude verdict for an object of a kind (0, 1, 3, 7, 10, 11:
// the kinds of the backup-restore engine): the statements of dfsList for
// selector 7, else of fileList, are tested newest first against the name
// (upper-cased first), and the first matching statement that applies to the
// kind decides: 1 included (*outClass = the statement's bound class, or
// defaultClass while it has none), 0 excluded, 4 implicitly excluded (both
// with *outClass = defaultClass), or 2 with defaultClass when none decides.
// The policy set hands in its lists and default class.
int psqMatchInclExclLists(const inclExclStmt* fileList, const inclExclStmt* dfsList,
                          void* defaultClass, const char* name, void** outClass, int objectKind,
                          int selector);

// 3 when the name (upper-cased first) is to be encrypted by the list (the
// encryption statements), else 0: the first matching include decides (3 for
// function 12), the first matching exclude of function 1 or 12 gives 0.
int inclExclEncryptCheck(const inclExclStmt* list, const char* name);

// The front end's simple matcher: byte 24 in the pattern matches any run of
// characters, byte 25 any one character, every other character itself (by
// character code, double-byte characters whole).  1 for a match, else 0.
#define WILDCARD_ANY_RUN 24
#define WILDCARD_ANY_ONE 25
int wildcardMatch(const char* text, size_t textLength, const char* pattern, size_t patternLength);

// ---- names ----
// "Incl", "Excl", or "????".
const char* inclExclModeName(uint32_t mode);
// The function's name as the listings print it ("All      ", "Archive  ",
// ... "File.Backup", "File.Spacemgmt", "FS       ", "Image    ",
// "Encrypt    "), or "unknown  ".
const char* inclExclFuncName(uint32_t func);
