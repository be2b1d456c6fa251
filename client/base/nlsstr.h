// The process-wide string table: every text operation of the engine goes
// through it so that double-byte code pages are handled in one place, and it
// carries the locale's date, time and number conventions.  Also the process
// code pages and the ANSI/OEM conversions.
//
// Texts are byte strings in the process ANSI code page; a "character" is one
// byte, or a lead byte and its trail byte on a double-byte page.  Functions
// taking a character (chr, isSpace, ...) take its code: the byte, or
// (lead << 8) | trail.
#pragma once
#include <cstddef>
#include <cstdint>

// The value of codePageClass: the multi-byte function set.
#define NLS_CP_CLASS_MBCS 3

// Lengths of the format texts, terminator not counted.
#define NLS_FORMAT_MAX 12
#define NLS_AMPM_MAX 6

struct nlsStrTable {
  int32_t codePageClass;
  char dateSep;
  char timeSep;
  char thousandsSep;
  char decimalSep;
  char decimalSep2;
  char dateFormat[NLS_FORMAT_MAX + 1];  // strftime format
  char timeFormat[NLS_FORMAT_MAX + 1];
  char amText[NLS_AMPM_MAX + 1];        // used by the 12-hour format only
  char pmText[NLS_AMPM_MAX + 1];
  uint32_t flags;                       // consulted by nlGlobalTerm

  size_t (*strLen)(const char* s);                     // bytes before the terminator
  size_t (*strSafeLen)(const char* s);                 // 0 for null
  size_t (*strCharCount)(const char* s);               // characters; 0 for null
  int (*strIsEmpty)(const char* s);                    // 1 for null or ""
  char* (*strCat)(char* dst, const char* src);
  char* (*strNCat)(char* dst, const char* src, size_t n);   // at most n bytes of whole characters
  char* (*strCpy)(char* dst, const char* src);         // returns dst
  char* (*strNCpy)(char* dst, const char* src, size_t n);   // as strncpy, characters kept whole
  int (*strCmp)(const char* a, const char* b);         // -1, 0, 1 by character codes
  int (*strNCmp)(const char* a, const char* b, size_t n);   // n characters
  char* (*strChr)(const char* s, unsigned int c);      // first character c
  char* (*strRChr)(const char* s, unsigned int c);     // last character c
  size_t (*strSpn)(const char* s, const char* set);    // bytes of the prefix
  size_t (*strCSpn)(const char* s, const char* set);   // bytes of the prefix
  char* (*strPBrk)(const char* s, const char* set);
  char* (*strStr)(const char* s, const char* find);
  char* (*strTok)(char* s, const char* delims);        // state is per thread
  char* (*strDup)(const char* s);                      // from bxmem; null for null
  int (*strICmp)(const char* a, const char* b);        // single-byte letters folded to lower
  int (*strNICmp)(const char* a, const char* b, size_t n);  // n characters
  char* (*strRev)(char* s);                            // in place, DBCS kept whole
  char* (*strUpr)(char* s);                            // in place, single-byte characters
  char* (*strLwr)(char* s);                            // in place, single-byte characters
  char* (*strNextChar)(const char* s);                 // null at the terminator or for null
  char* (*strPrevChar)(const char* start, const char* cur);  // null when cur is start
  int (*strCharLen)(const char* s);                    // 1 at the terminator, 0 for null
  int (*isSpace)(unsigned int c);
  int (*strIsSingleByte)(const char* s);               // 1 when no double-byte character
  int (*noOpZero)(void);                               // returns 0
  int (*noOpMinusOne)(void);                           // returns -1
  int (*isLeadByteAt)(const char* s, size_t n);        // 1 lead, 0 not, 2 inside a character,
                                                       // -1 beyond the terminator
  int (*setDateFormat)(int fmt);                       // the options' date-format number
  int (*setTimeFormat)(int fmt);                       // the options' time-format number
  int (*isAlpha)(unsigned int c);                      // single-byte characters only
  int (*isLower)(unsigned int c);
  int (*isUpper)(unsigned int c);
  unsigned int (*toLowerChar)(unsigned int c);         // double-byte codes come back as they are
  unsigned int (*toUpperChar)(unsigned int c);
};

// The table: one static record, filled from the start so that code running
// before the catalogue's set-up can use it; callers use
// nlGetStrTable()->slot(...).
nlsStrTable* nlGetStrTable();
// Clears the table (all fields and slots zero).
void nlStrTableInit();
// Fills it: class, "%m/%d/%Y" / "%H:%M:%S", separators '/', ':', ',', '.',
// '.', and every slot.  The number format then sets the separators.
void nlStrTableFill();

// Date format by number (the option manager passes its date-format number):
// 0,1 "%m/%d/%Y"  2 "%d-%m-%Y"  3 "%Y-%m-%d"  4 "%d.%m.%Y"  5 "%Y.%m.%d";
// other numbers keep the format.  The separator is the format's third char.
int nlSetDateFormat(int fmt);
// Time format by number: AM/PM cleared first; 0,1 "%H:%M:%S" 2 "%H,%M,%S"
// 3 "%H.%M.%S" 4 "%I:%M:%S%p" with "AM"/"PM"; other numbers keep the format
// (a kept 12-hour format keeps "AM"/"PM").
int nlSetTimeFormat(int fmt);

// Code pages of the process.
// Sets the C run-time locale to the system default and fixes the process
// ANSI and OEM pages (OEM becomes 850 when it differs from ANSI and is not
// 850).  Returns the class NLS_CP_CLASS_MBCS.
int psInitCodePage();
// The pages fixed by psInitCodePage (the system's until it ran).
unsigned int psGetAnsiCodePage();
unsigned int psGetOemCodePage();
// Lead-byte test on the process ANSI page (the one every slot uses).
int psIsLeadByte(unsigned char b);

// Repository text from the OEM page (or test flag OEMNLSREPOS's value) to the
// ANSI page (or ANSINLSREPOS's value), in place, never longer than it was.
// Returns the text.
char* psReposTextToAnsi(char* text);
// Whole-text conversions into dst (which has room for strlen(src) + 1, the
// conversion never growing the text); null arguments do nothing.
void psOemToAnsi(char* dst, const char* src);
void psAnsiToOem(char* dst, const char* src);
// Converts text in place to the OEM page and writes it to standard output.
// Returns 0, or -1 when nothing could be written.
int psPrintOem(char* text);
// Converts text in place to the OEM page; returns it.
char* psToOem(char* text);
