// Parsing of a path by its form into the file space the server knows and
// the rest of the path inside it: drive paths, UNC paths (this machine's
// administrative shares, network drives found by their share), volume mount
// points, paths under a DFS root, and for restores a file-space name in
// braces.  Machine names are taken in lower case.
#pragma once
#include <cstddef>

struct nameParseRecord;
struct sess;
struct ctObject;

#define FS_PARSE_NAME_SIZE 1025   // a file-space name and its terminator
#define FS_PARSE_RC_TOO_LONG 113  // an output does not fit its buffer
#define FS_PARSE_RC_NO_DFS_LINK 124  // a DFS path under no DFS link
#define FS_PARSE_RC_BAD_BRACE -1  // a braced name malformed or unknown

// fsOut (fsSize bytes) gets the file-space name, restOut (optional) the rest
// of the path; the record is filled.  0, or a code with empty outputs.
int psParseFileSpec(const char* path, char* fsOut, size_t fsSize, char* restOut, size_t restSize,
                    nameParseRecord* rec);
// A restore source: 0, -1 (a braced name malformed or unknown to the
// server), 102, 113, or the server table's load error.
int psParseRestOperand(nameParseRecord* rec, sess* s, ctObject* serverTable, const char* nodeName,
                       const char* operand, char* fsNameOut, size_t fsSize, char* localFsOut, size_t localSize,
                       char* restOut, size_t restSize);
