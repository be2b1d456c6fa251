// The message catalogue: every text a user sees is a numbered message read
// from the repository file, formatted with its inserts, prefixed with its
// number and severity letter and sent to the output of its severity, to the
// error log and, in schedule mode, to the schedule log.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include "nlsstr.h"

// Severity indexes; the letters are "ZTRKIWESL".
enum {
  NL_SEV_Z = 0, NL_SEV_T = 1, NL_SEV_R = 2, NL_SEV_K = 3, NL_SEV_I = 4,
  NL_SEV_W = 5, NL_SEV_E = 6, NL_SEV_S = 7, NL_SEV_L = 8,
  NL_SEV_COUNT = 9
};
#define NL_SEV_LETTERS "ZTRKIWESL"

#define NL_OUTBUF_SIZE 3600     // every formatted message fits in this, terminator included
#define NL_INSERT_AREA 3600     // formatted inserts of one message
#define NL_MAX_INSERTS 255      // inserts of an encoded body
#define NL_RESP_MAX 7           // response characters
#define NL_PREFIX_LEN 9         // "VQS%04u%c "
#define NL_CTLREC_SIZE 64
#define NL_RECORD_SIZE 64
#define NL_REPOS_MAGIC 0x63554126u

// Catalogue results.
#define NL_RC_OPEN_REPOS 610
#define NL_RC_READ_HEADER 611
#define NL_RC_BAD_CONTROL 612
#define NL_RC_NUMBER_FORMAT 615

// An output callback takes the finished text.
typedef void (*nlOutputFn)(const char* text);

struct nlsCacheEntry;

// Private data of the catalogue, allocated zeroed by nlGlobalInit.
struct nlsPrivData {
  nlsCacheEntry* cacheHead;           // most recently used first; a ring
  FILE* errLogStream;                 // open only while a line is written
  void* spare;
  FILE* reposStream;
  char* reposPath;
  char outBuf[NL_OUTBUF_SIZE];        // messages are built here
  int cacheSize;
  char* errLogName;                   // private copy; null: no error log
  unsigned char ctlRecord[NL_CTLREC_SIZE];
  int errLogEnabled;                  // also gates the schedule log
  char insertArea[NL_INSERT_AREA];
  char* insertText[NL_MAX_INSERTS];
  int errLogOpenReported;             // the open failure was written once
  int errLogPruned;                   // pruned in this catalogue session
  int schedLineDone;                  // the last schedule-log piece ended its line
  // Kept beside the fields above.
  unsigned curMsgNum;                 // message being printed (0 for none)
  long reposSize;                     // bytes of the open repository
  long indexEnd;                      // the index ends where the first message begins
  int depth;                          // prints in progress on the owning thread
};

// The process-wide catalogue record: 30 pointer-sized words.
struct nlsGlobal {
  intptr_t unused[11];
  intptr_t schedMode;                 // 1: every printed message also goes to the schedule log
  intptr_t quiet;                     // 1: nlFPrintMsg, nlSPrintMsg, nlVSPrintMsg, nlGetMsg give nothing
  intptr_t numFmtGiven;               // set by the options: keep the repository's
  intptr_t dateFmtGiven;              //   defaults off
  intptr_t timeFmtGiven;
  nlOutputFn outputFn[NL_SEV_COUNT];  // by severity; null: standard output
  nlsStrTable* strTable;
  intptr_t logInOem;                  // test flag OEMLOGMSGS
  intptr_t convertRepos;              // repository texts OEM -> ANSI
  intptr_t displayInOem;
  nlsPrivData* priv;
};
static_assert(sizeof(nlsGlobal) == 30 * sizeof(void*), "nlsGlobal is 30 words");

// Clears the record, builds the string table, the private data and the
// mutex and stores the callbacks (in severity order).  The record, or null
// when memory or the mutex cannot be had.
nlsGlobal* nlGlobalInit(nlOutputFn z, nlOutputFn t, nlOutputFn r, nlOutputFn k, nlOutputFn i,
                        nlOutputFn w, nlOutputFn e, nlOutputFn s, nlOutputFn l);
// Frees the cache and the private data, clears the string table, destroys
// the mutex.
void nlGlobalTerm();
// The record (its private data is null before nlGlobalInit).
nlsGlobal* nlGetGlobal();

// Opens (or reopens) the repository; 0 or 610, 611, 612, 615.
int NLInit(const char* reposPath, int cacheSize, const char* errLogName);
// Closes the repository and the error-log stream, frees the error-log name,
// clears the cache size.
void nlCloseRepository();
// Replaces the private copy of the error-log name (null leaves it).
void nlSetErrorLogName(const char* path);
// 0 stops writing to the error log and the schedule log, 1 resumes.
void nlSetErrorLogEnabled(int flag);
// The same for the calling thread only (other threads keep writing).
void nlSetThreadErrorLogEnabled(int flag);
int nlThreadErrorLogEnabled();

// Print operations.  Buffers given to nlSPrintMsg, nlVSPrintMsg, nlGetMsg
// and nlGetMsgText hold NL_OUTBUF_SIZE bytes; responses NL_RESP_MAX + 1.
int nlPrintMsg(unsigned num, ...);
int nlVPrintMsg(FILE* stream, unsigned num, va_list ap);
int nlFPrintMsg(FILE* stream, unsigned num, ...);
int nlSPrintMsg(char* buf, unsigned num, ...);
int nlVSPrintMsg(char* buf, unsigned num, va_list ap);
char* nlGetMsg(unsigned num, char* buf, ...);
// The raw text with its prefix (inserts not filled in): 0, or -1 when missing.
int nlGetMsgText(char* buf, unsigned num);
// The same without the "VQSnnnnX " prefix: a message used as a word.
int nlGetMsgBody(char* buf, unsigned num);
// The response text: 0, or -1 when missing.
int nlGetMsgResponse(unsigned num, char* buf);
// Prints a format as a severity T message; its first character stands in
// for the form byte and is not printed.
int nlPrintText(FILE* stream, const char* fmt, va_list ap);

// Event-log messages for the server: the control record and its flags.
#define NL_LOG_NEWLINE 0x01   // append a line feed
#define NL_LOG_PRINT 0x02     // also print the text
#define NL_LOG_ERRLOG 0x04    // also write it to the error log
#define NL_LOG_ITEMS 0x08     // build the insert items
#define NL_LOG_CALLBACK 0x20  // also send it to the severity's callback
struct nlLogCtl {
  uint32_t msgNum;     // in
  uint32_t textLen;    // out: bytes of the message text
  uint32_t severity;   // out: server severity (7 T, 2 I, 3 W, 4 E, 5 S, else 0)
  uint32_t itemCount;  // out: insert items written
  uint32_t flags;      // in: NL_LOG_*
};
// Appends the insert items (with NL_LOG_ITEMS) and then the message text at
// *cursor, advancing it; space is the room left there.  The number of bytes
// added; 0 (nothing written) when the message does not fit.
int nlLogPrintf(nlLogCtl* ctl, char** cursor, int space, ...);
int nlVLogPrintf(nlLogCtl* ctl, char** cursor, int space, va_list ap);

// Insert item kinds.
#define NL_ITEM_BYTE 1   // one byte
#define NL_ITEM_U16 2    // 16 bits big-endian
#define NL_ITEM_U32 3    // 32 bits big-endian
#define NL_ITEM_TEXT 5   // the text, no terminator
// Appends one item: 16-bit big-endian total length (value + 4), 16-bit
// big-endian kind, the value (the number for kinds 1 to 3, a const char*
// for kind 5).  Other kinds append an empty item.  Returns the bytes added.
int nlInsertItem(char** cursor, int kind, uintptr_t value);
// The bytes nlInsertItem would add.
int nlInsertItemSize(int kind, uintptr_t value);

// Used by the error log: the catalogue's recursive mutex (no-ops before
// nlGlobalInit), and the writer of catalogue failures (the E callback, else
// the standard error stream, traced under NLS).
void nlCatLock();
void nlCatUnlock();
void nlReportText(const char* text);

// For tests: the cached message numbers, most recently used first; returns
// how many are cached.
int nlCacheList(unsigned* nums, int max);
