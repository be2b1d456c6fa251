// The wildcard pattern compiler and matcher of include/exclude statements,
// directory and file-space excludes and the virtual server's restore lists.
//
// A pattern is compiled once into a small program: a header of two 16-bit
// values in machine byte order (the fixed characters a matching name needs,
// the wildcard count that sizes the matcher's backtracking stack), then
// operations, each an opcode byte with its operands, ending with MX_OP_END.
// Names and patterns are byte strings in the process ANSI code page; every
// scan steps whole characters, so on a double-byte page a trail byte is never
// taken for a separator or a special character.
#pragma once
#include <cstddef>
#include <cstdint>
#include "optblock.h"  // specialChars

// Opcodes of the compiled form.
#define MX_OP_END 0
#define MX_OP_DIRWILD 4    // zero or more whole directory levels ("...")
#define MX_OP_ANY 8        // '*': zero or more characters within one name
#define MX_OP_DRIVE 16     // a drive up to its separator, or \\server\share
#define MX_OP_ONE 32       // '?': one character, never the directory separator
#define MX_OP_CLASS 64     // followed by a 256-bit set (bit n of byte n/8)
#define MX_OP_LITERAL 128  // followed by a u16 length and that many bytes

#define MX_HEADER_SIZE 4
#define MX_CLASS_BYTES 32
#define MX_MAX_PATTERN 2048  // compiled size of a statement pattern

// Platform flag of mxCompile: 0, or MX_PLATFORM_DFS in DFS mode (the
// directory wildcard is four dots and may end the pattern).
#define MX_PLATFORM_DFS 7

// The platform type every caller on this system uses.
#define MX_PLATFORM_TYPE_THIS 22

// Results.
#define RC_MX_INVALID_ARG 109    // unknown platform type or opcode, null argument
#define RC_MX_NO_ROOM 146        // the compiled pattern (or the text) does not fit
#define RC_MX_OPEN 147           // class or escape left open, "..." at the end
#define RC_MX_NO_SEP_AFTER 148   // no directory separator after "..."
#define RC_MX_NO_SEP_BEFORE 149  // no directory separator before "..."
#define RC_MX_DBCS_IN_CLASS 176  // a double-byte character in a class

// Fills *out with the special characters of a platform type (11, 12, 13,
// 14, 18, 20, 21, 22, 23): 0, or 109 for any other type (out unchanged).
// Types 11 and 21 leave leading_dirsep as it was.
int mxGetSpecialChars(int platformType, specialChars* out);

// Compiles pattern into buffer (bufferSize bytes); *length gets the bytes
// written.  0, or 146/147/148/149/176 (nothing usable in buffer then), 109
// for a null argument.  The pattern is first brought into the file layer's
// naming form through the hook below.
int mxCompile(const char* pattern, unsigned char* buffer, uint32_t bufferSize, uint32_t* length,
              const specialChars* sc, int platform);

// 1 when name matches the compiled pattern, else 0.  Exact byte comparison:
// callers upper-case both sides.  Never reads past the name's terminator.
int mxMatch(const unsigned char* compiled, const char* name, const specialChars* sc);

// The pattern text of a compiled pattern in the characters of platform type
// 22 ("..." "*" "#" "?" "[set]" and the literal bytes), terminated, into out
// (size bytes): 0, 146 when it does not fit, 109 for an unknown opcode.
int mxDecompile(const unsigned char* compiled, char* out, uint32_t size);

// The two header values of a compiled pattern.
uint16_t mxMinLength(const unsigned char* compiled);
uint16_t mxWildcardCount(const unsigned char* compiled);

// How the file layer names the object a pattern stands for: writes the
// rewritten pattern into out and returns its length, or returns 0 when the
// pattern is to be used as it is (out untouched).  The default is
// GetUncNameForPath (evlog.h): this machine's administrative share of a
// fixed drive becomes the drive, a network drive its network name.
typedef uint16_t (*mxUncNameFn)(const char* source, char* out, size_t outSize,
                                const specialChars* sc);
// Null puts the default back.
void mxSetUncNameHook(mxUncNameFn fn);
// The name in the form mxCompile brings a pattern to (through the hook or
// GetUncNameForPath): its length in out, or 0 when the name stays as it is.
uint16_t mxUncNameForm(const char* name, char* out, size_t outSize, const specialChars* sc);
