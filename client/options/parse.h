// Text routines shared by the option processor and the rest of the engine
// (word and token readers, the abbreviation test, yes/no words, switches,
// case folding, the path iterator and normaliser, the password-file name
// hash) and the parsers that turn file operands into file specifications.
//
// Every routine steps through text with the process string table
// (nlGetStrTable), so on a double-byte code page a trail byte is never taken
// for a blank, a quote or a separator.  Routines that write into a caller's
// buffer take its size (terminator included) and never write past it.
#pragma once
#include <cstddef>
#include <cstdint>
#include "rc.h"

struct fileSpec;
struct ctObject;
struct sess;

#define PARSE_RAW_TOKEN_MAX 1280 // characters the raw token reader takes
#define PARSE_PATH_MAX 1024      // path copy of the iterator; destination path limit
#define PARSE_NAME_PART_MAX 256  // a name part / path component
#define PARSE_NO_MATCH (-9999)   // parseYesNo: neither a yes- nor a no-word
#define CRC_NAME_MAX 64          // bytes of the name the password-file hash takes
#define CRC_DIGITS_SIZE 9        // 8 digits and the terminator

// ---- word and token readers ----
// Each skips white space first and leaves *cursor after what it read.  The
// out buffer (outSize bytes, at least 1) is always terminated.

// The characters up to the next white space; an empty text gives an empty
// word.  0, or RC_TOKEN_TOO_LONG when the word did not fit: out then holds
// its first whole characters and the cursor is past the whole word.
int parseNextWord(const char** cursor, char* out, size_t outSize);
// A token: in double or single quotes (the other quote is an ordinary
// character inside; the closing quote is consumed) or up to the next white
// space.  Quotes are not copied.  0; RC_UNCLOSED_QUOTE for an unclosed quote
// (out holds the rest of the text) or a quote inside an unquoted token (the
// copy stops before it; the cursor stays on it); RC_TOKEN_TOO_LONG as above.
int parseNextToken(const char** cursor, char* out, size_t outSize);
// The same scan, the token copied in one piece; at most PARSE_RAW_TOKEN_MAX
// characters (and outSize - 1 bytes), else RC_TOKEN_TOO_LONG with out empty.
// The cursor then also skips the closing quote or the separating blank
// (never the terminator).
int parseNextTokenRaw(const char** cursor, char* out, size_t outSize);

inline int parseNextWord(char** cursor, char* out, size_t outSize) {
  return parseNextWord(const_cast<const char**>(cursor), out, outSize);
}
inline int parseNextToken(char** cursor, char* out, size_t outSize) {
  return parseNextToken(const_cast<const char**>(cursor), out, outSize);
}
inline int parseNextTokenRaw(char** cursor, char* out, size_t outSize) {
  return parseNextTokenRaw(const_cast<const char**>(cursor), out, outSize);
}

// ---- words ----
// 1 when word is not empty, not longer than name and its first
// max(strlen(word), minimum) characters (its terminator counting) equal the
// name's; else 0.  Case-sensitive: callers upper-case first.
int parseAbbrevMatch(const char* word, const char* name, size_t minimum);
// Upper-cases word in place; yesValue for a yes-word, noValue for a no-word,
// else PARSE_NO_MATCH.  A null word gives PARSE_NO_MATCH.
int parseYesNo(char* word, int yesValue, int noValue);

// One switch of parseSwitches; the table ends with a row whose name is null.
struct parseSwitch {
  const char* name;  // upper case
  char* value;       // out: a bxmem copy of the value (BXM_FREE), or null
  int minAbbrev;
};
// Reads /name[=value] and -name[=value] switches out of text.  Every value is
// cleared (set null) first; a switch given twice keeps its last value.  0; 1
// for a bad quoted value (message 1125 with the value on standard error);
// RC_NO_MEMORY (102) when a copy cannot be had.
int parseSwitches(parseSwitch* table, const char* text);
// Frees every value of the table and sets it null.
void parseSwitchesFree(parseSwitch* table);

// Splits text at its first backslash: first = the text before it; second =
// the rest (cursor null) or the text up to the next backslash, *cursor then
// pointing at that backslash (or the terminator).  Both parts lower-cased.
// 0, or RC_TOKEN_TOO_LONG when a part was cut to its buffer.
int parseSplitName(const char* text, char* first, size_t firstSize, char* second,
                   size_t secondSize, const char** cursor);

// ---- case and small text helpers ----
// Fold single-byte letters in place, stepping over double-byte characters;
// return text (null stays null).  strUpperN touches at most length bytes.
char* strUpper(char* text);
char* strLower(char* text);
char* strUpperN(char* buffer, size_t length);
// 1 for null or an empty text.
int strIsEmpty(const char* text);
// The string table's case-insensitive, multi-byte-aware compare, as a
// comparison callback (<0, 0, >0).
int strCompareCb(const char* a, const char* b);
// Replaces the single-byte character from by to within the first count
// characters of text.  Returns text.
char* strReplaceChar(char* text, char from, char to, size_t count);
// The text to print in front of path: fsName, or "" when fsName is ":" and
// the path is empty or begins with a backslash.  Null fsName gives "".
const char* fsNameForDisplay(const char* fsName, const char* path);

// ---- password-file name ----
// CRC-32/BZIP2 over the name in 64 zero-padded bytes; out (CRC_DIGITS_SIZE
// bytes) gets the eight lowest decimal digits, least significant first.
void crcNameToDigits(const char* name, char out[CRC_DIGITS_SIZE]);
// The CRC core (same parameters) over any bytes; for tests and callers that
// need the number.
uint32_t crcNameCrc(const void* data, size_t length);

// ---- paths ----
// Resolves "." and ".." in place: a leading "{" with two separators, "{" with
// a double quote and one or two separators, or one or two leading separators
// are kept as they are; then empty and "." components go, ".." drops the
// component before it (ignored with none before); a path that ended with a
// separator keeps one (when a component is left).  Never grows the text.
char* parseNormalizePath(char* path, char separator);

// The path iterator.  Set escape (0 for none) before loading; a separator
// right after the escape character does not end a component.
struct parsePathIter {
  char separator;                          // the first character of the loaded path
  char escape;
  char path[PARSE_PATH_MAX + 1];           // copy of the path (longer paths are cut)
  size_t cursor;
  char component[PARSE_PATH_MAX + 2];      // the last component, after its separator
};
// With a path: loads the iterator (an empty path loads an empty one) and
// returns null.  With null: the next component with its leading separator,
// or null at the end.  Empty components (doubled separators) are skipped.
char* parsePath(parsePathIter* it, const char* path);

// ---- operand parsers ----
// Each returns a new fileSpec (the caller frees it with the file
// specification code) or null on any failure.  They work through the
// file-specification seam (fspecseam.h).

// A backup operand.
fileSpec* ParseBackOperand(const char* operand);
// The same; the name the front end's commands call.
fileSpec* psParseOperand(const char* operand);
// A restore source: the server's file-space table (given the node name and
// loaded) names the file space; fsNameOut (PARSE_PATH_MAX + 1 bytes) gets
// the server's name of it and the result its file-space id.
fileSpec* parseRestOperand(const char* operand, const char* nodeName, char* fsNameOut,
                           ctObject* serverTable, sess* session);
// A restore destination, relative to the source specification.
fileSpec* parseDestOperand(const fileSpec* source, const char* operand);
