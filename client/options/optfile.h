// Options files: where the client finds its options file and the files
// named by options, and the readers that turn an options file (the client
// options file "bxm.opt", a user or system options file, an include/exclude
// file) into values of the option block.
//
// Format: a text file read line by line, each read taking at most 1023
// characters (a longer line goes on as a line of its own); blanks and tabs
// before the first word are skipped; the first word is the option name in
// any case and accepted abbreviation; a blank line or one whose first word
// begins with "*" is a comment; the rest of the line is the value.  A writer
// puts one option per line, the name, one blank and the value, and encloses
// a value holding blanks in double quotes.  The system options file adds
// stanzas opened by "SERVERNAME name" lines.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include "optblock.h"

// File names.
#define OPT_CLIENT_OPTIONS_FILE "bxm.opt"
#define OPT_SYSTEM_OPTIONS_FILE "bxm.sys"
#define OPT_ERROR_LOG_FILE "bxmerror.log"
#define OPT_API_ERROR_LOG_FILE "bxierror.log"
#define OPT_SCHED_LOG_FILE "bxmsched.log"
#define OPT_REPOSITORY_FILE "bxcameng.txt"
#define OPT_DD_OPTIONS_FILE "DD:BXCOPT"

// Characters one read of a line takes.
#define OPT_LINE_PIECE 1023

// Kinds of optReadOptionFile.
enum {
  OPT_FILE_CLIENT = 0,
  OPT_FILE_USER = 1,
  OPT_FILE_SYSTEM = 2,
  OPT_FILE_PLAIN = 3
};

// Results.
#define RC_OPTFILE_NO_TCPSERVER 405   // a stanza without TCPSERVERADDRESS (UNIX only)
#define RC_OPTFILE_NOT_FOUND 406      // the options file cannot be opened
#define RC_OPTFILE_NO_STANZA 409      // no stanza for the server in use
#define RC_OPTFILE_BEFORE_STANZA 410  // an option not allowed before the first stanza
#define RC_OPTFILE_INCLEXCL 420       // the include/exclude file cannot be opened
#define RC_OPTFILE_NODE_IS_HOST 421   // the node name is the computer name on a cluster node
#define RC_OPTFILE_NO_CLUSTER 422     // CLUSTERNODE yes without an available cluster

// ---- locations ----
// Fills ds_dir, language, ds_log and error_log from the environment (and,
// for the application interface, the registry).  0, or 109.
int optLocateFiles(optionObject* obj, const char* startPath);
int optLocateFilesDefault(optionObject* obj);
int optLocateFilesFrom(optionObject* obj, const char* startPath);
// dir, a backslash when dir is not empty, then name, cut to size bytes.
void optJoinPath(char* out, size_t size, const char* dir, const char* name);

// ---- opening ----
// The client options file: path (OPT_PATH_SIZE bytes) in and out; an empty
// path asks for the default search and receives the path that was tried.
// Null when the file cannot be opened.
FILE* optOpenUserOptionFile(optionObject* obj, char* path, const char* mode);
// The given path, or "bxm.sys" in ds_dir for an empty one; null on failure.
FILE* optOpenSystemOptionFile(optionObject* obj, const char* path, const char* mode);
// Every options file is opened here, by Windows name (drive, UNC or
// relative to the current directory); null for an empty name.
FILE* optFileOpen(const char* path, const char* mode);

// ---- reading ----
// Reads one file of a kind (OPT_FILE_*; others give 109), recording source
// as the source of every value; err (may be null) receives the details of a
// failing line and, at the end, the result.
int optReadOptionFile(optionObject* obj, int kind, char* path, uint8_t source, optErrObj* err);
int optReadClientOptionFile(optionObject* obj, char* path, optErrObj* err);
int optReadUserOptionFile(optionObject* obj, char* path, optErrObj* err);
int optReadSystemOptionFile(optionObject* obj, char* path, optErrObj* err);
int optReadPlainOptionFile(optionObject* obj, char* path, optErrObj* err);
// The file named by INCLEXCL (DFSINCLEXCL with dfs 1): 0, 420 when it
// cannot be opened, or the result of its failing line.
int optReadInclExclFile(optionObject* obj, optErrObj* err, int dfs);

// The line as it may be shown: a secret option's value (PASSWORD and the
// like, see optIsSecret) is replaced by OPT_SECRET_MASK, and a piece that
// continues such a line is masked whole (continuesSecret 1).  out is always
// terminated.  Returns 1 when anything was masked.
int optMaskLine(const char* line, int continuesSecret, char* out, size_t size);

// Puts the readers into the option objects' slots (optGetForeignOps).
// Called before the first option object is made; repeated calls do nothing
// more.
void optFileInstall();
