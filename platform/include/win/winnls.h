// Win32 national-language services: code pages, conversions between code
// pages and UTF-16, double-byte character stepping, and the ANSI character
// tests and case mappings.
//
// Pages known to the layer: the Windows ANSI pages 1250-1258, the OEM pages
// 437, 737, 775, 850, 852, 855, 857, 860-863, 865, 866 and 869, ISO 8859-1 (28591)
// and 8859-15 (28605), the double-byte page 932 (lead bytes 0x81-0x9F and
// 0xE0-0xFC), and UTF-8 (65001).  A single-byte page maps each of its 256
// bytes to one UTF-16 unit; a byte the page leaves undefined maps to U+00xx.
// Conversion to a page does no "best fit": a character the page lacks
// becomes the default character, as with WC_NO_BEST_FIT_CHARS.
//
// The system code pages come from the simulated host (hostSetCodePages in
// orva/host.h; by default 1252 and 437).
#pragma once
#include "wintypes.h"

#define CP_ACP        0
#define CP_OEMCP      1
#define CP_MACCP      2
#define CP_THREAD_ACP 3
#define CP_UTF7       65000
#define CP_UTF8       65001

// MultiByteToWideChar flags.  MB_PRECOMPOSED, MB_COMPOSITE and
// MB_USEGLYPHCHARS are accepted; the layer composes nothing and maps
// control bytes to controls.
#define MB_PRECOMPOSED       0x00000001
#define MB_COMPOSITE         0x00000002
#define MB_USEGLYPHCHARS     0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

// WideCharToMultiByte flags.
#define WC_DISCARDNS         0x00000010
#define WC_SEPCHARS          0x00000020
#define WC_DEFAULTCHAR       0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_COMPOSITECHECK    0x00000200
#define WC_NO_BEST_FIT_CHARS 0x00000400

#define MAX_LEADBYTES   12
#define MAX_DEFAULTCHAR 2

struct CPINFO {
  UINT MaxCharSize;                  // 1, 2 (double-byte) or 4 (UTF-8)
  BYTE DefaultChar[MAX_DEFAULTCHAR]; // '?' on every page of the layer
  BYTE LeadByte[MAX_LEADBYTES];      // pairs of lead-byte ranges, ended by 0,0
};
typedef CPINFO* LPCPINFO;

// The system's ANSI and OEM code pages.
UINT GetACP();
UINT GetOEMCP();
// FALSE with ERROR_INVALID_PARAMETER for a page the layer does not know.
BOOL GetCPInfo(UINT codePage, LPCPINFO info);
BOOL IsValidCodePage(UINT codePage);

// srcLen -1: src is terminated and the terminator is converted (and
// counted).  dstLen 0: returns the number of UTF-16 units needed, dst is not
// touched.  Returns the units written, or 0 with GetLastError:
//   ERROR_INVALID_PARAMETER   unknown page, null src, srcLen 0 or < -1,
//                             dstLen < 0, dst null with dstLen > 0, or dst
//                             overlapping src;
//   ERROR_INVALID_FLAGS       unknown flags, MB_PRECOMPOSED with
//                             MB_COMPOSITE, or flags other than
//                             MB_ERR_INVALID_CHARS for UTF-8;
//   ERROR_INSUFFICIENT_BUFFER dst too small (dst holds what fitted);
//   ERROR_NO_UNICODE_TRANSLATION  an invalid sequence with
//                             MB_ERR_INVALID_CHARS.
// Without MB_ERR_INVALID_CHARS an invalid sequence becomes U+FFFD on UTF-8
// and U+30FB (the page's Unicode default) on 932.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst, int dstLen);

// The reverse.  Characters the page lacks become defaultChar's first
// character (the page's '?' when null) and set *usedDefault.  For UTF-8,
// defaultChar and usedDefault must be null (ERROR_INVALID_PARAMETER) and
// flags 0 or WC_ERR_INVALID_CHARS (ERROR_INVALID_FLAGS); a lone surrogate
// becomes U+FFFD, or fails with ERROR_NO_UNICODE_TRANSLATION under
// WC_ERR_INVALID_CHARS.  Lengths, size query and the other errors as for
// MultiByteToWideChar.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst, int dstLen,
                        LPCSTR defaultChar, LPBOOL usedDefault);

// Lead-byte tests: the ANSI page, or the given one (CP_ACP and CP_OEMCP
// allowed).  FALSE on single-byte pages and UTF-8.
BOOL IsDBCSLeadByte(BYTE b);
BOOL IsDBCSLeadByteEx(UINT codePage, BYTE b);

// Character stepping on the ANSI page (Ex: the given page, 0 = ANSI; flags
// must be 0).  CharNext does not move past the terminator; a lead byte
// followed by the terminator is one character.  CharPrev walks from start
// and returns start when cur is start.
LPSTR CharNextA(LPCSTR p);
LPSTR CharPrevA(LPCSTR start, LPCSTR cur);
LPSTR CharNextExA(WORD codePage, LPCSTR p, DWORD flags);
LPSTR CharPrevExA(WORD codePage, LPCSTR start, LPCSTR cur, DWORD flags);

// Case mapping by the Windows rules on the ANSI page, in place.  When the
// high word of the argument is 0 it is one character in the low byte and the
// mapped character is returned the same way.  Double-byte characters are
// mapped too (full-width letters) when the result keeps two bytes.
LPSTR CharUpperA(LPSTR s);
LPSTR CharLowerA(LPSTR s);
// Maps len bytes (terminators included) and returns len.
DWORD CharUpperBuffA(LPSTR s, DWORD len);
DWORD CharLowerBuffA(LPSTR s, DWORD len);

// Character tests of one ANSI-page byte.
BOOL IsCharAlphaA(CHAR c);
BOOL IsCharAlphaNumericA(CHAR c);
BOOL IsCharLowerA(CHAR c);
BOOL IsCharUpperA(CHAR c);

// OEM page <-> ANSI page.  src and dst may be the same buffer.  The
// terminated forms return FALSE with ERROR_INVALID_PARAMETER for a null
// argument.  Characters the target lacks become '?'.  On a double-byte page
// the result can be shorter than the source, never longer.
BOOL OemToCharA(LPCSTR src, LPSTR dst);
BOOL CharToOemA(LPCSTR src, LPSTR dst);
BOOL OemToCharBuffA(LPCSTR src, LPSTR dst, DWORD len);
BOOL CharToOemBuffA(LPCSTR src, LPSTR dst, DWORD len);

// 0 for null.
int lstrlenA(LPCSTR s);

// The user's default language identifier: primary language in the low 10
// bits, sub-language above.  The host's is 0x0409 (English, United States)
// unless hostSetUserDefaultLangID chose another.  Never fails.
typedef WORD LANGID;
LANGID GetUserDefaultLangID();

