// Console services of the command-line client: hidden input, answer
// prompts driven by the catalogue's response strings, number parsing, the
// console size, the process exit, the error reporter, the wait callback of
// the schedule object, the growable operand list and the choice menu.
#pragma once
#include <cstdint>
#include "datetime.h"

struct sess;
struct optErrObj;

// Results of the prompts and callbacks.
#define CLC_RC_CONTINUE 140     // the wait goes on
#define CLC_RC_CANCEL 101       // the user stopped (or the input ended)
#define CLC_RC_NO_MEMORY 102

// The choice menu's answers.
#define CLC_CHOICE_1 908
#define CLC_CHOICE_2 909
#define CLC_CHOICE_3 910
#define CLC_CHOICE_4 911
#define CLC_CHOICE_5 912

#define CLC_HIDDEN_MAX 64       // hidden input ends after this many characters
#define CLC_LIST_STEP 20        // the operand list grows by this many entries
#define CLC_ANSWER_LINE 80      // an answer line is read up to this many characters
#define CLC_KEY_SIZE 64         // bxcPromptNewKey's buffer

// Phases of bxcWaitStatusCallback (datetime.h names 0 to 2).
#define CLC_WAIT_START 0
#define CLC_WAIT_POLL 1
#define CLC_WAIT_AFTER_POLL 2
#define CLC_WAIT_STOPPED 3
#define CLC_WAIT_NEXT_ROUND 5

// The wait callback a schedule object polls: (phase, timer, data) -> 140
// or 101.
typedef timerWaitCallback bxcWaitFn;

// Reads a line without echoing it, each character shown as "*"; the
// result is upper-cased.  Always 0; an empty buffer at the end of input.
int ReadHiddenInput(char* buffer, int length);
// The same, keeping the case as typed.
int ReadHiddenKey(char* buffer, int length);

// Visible rows and columns of the console, each less one (79 x 23 for a
// window that reads inverted, 9999 x 9999 when standard output is not a
// console).  Returns the rows.
int bxcGetConsoleSize(int* rows, int* columns);
int bxcGetConsoleSize2(int* rows, int* columns);

// Ends the process with the code; -1 becomes 4.
[[noreturn]] void bxcExit(int code);
// How bxcExit ends the process (tests put a throwing or recording one in;
// null puts exit back).  The function must not return.
typedef void (*bxcExitFn)(int code);
void bxcSetExitFunction(bxcExitFn fn);

// Writes count backspaces; with erase each is backspace, blank, backspace.
void bxcBackspace(int count, int erase);
// Writes the text character by character; the number written.
int bxcPutText(const char* text);

// Reports an engine return code: silent for 0, 121, 144 and 159; 168 as
// message 1503 with the server name; else the code's message through the
// return-code log.  The message number of the code.
int ProcessError2(int rc, sess* session, const char* text1, const char* text2, const char* text3,
                  const char* text4, const char* sourceFile, int line);
#define PROCESS_ERROR(rc, s, t1, t2, t3, t4) ProcessError2((rc), (s), (t1), (t2), (t3), (t4), __FILE__, __LINE__)

// Asks twice for a new encryption key (64-byte buffer): 0, 101 cancelled,
// 102 no memory.
int bxcPromptNewKey(char* key);
// Message 11166 and its answers: 1 for yes.
int bxcAskYesNo();
// Reads one answer line into buffer (at most length characters kept, then
// terminated); leading blanks skipped.  0, or -1 at the end of input.
int bxcReadAnswer(char* buffer, int length);
// Asks with the response string of the message: the 1-based position of
// the answer, the answer's first character + 256 for "*", minus the number
// for "#"; 101 at the end of input.
int bxcPromptChoice(unsigned msgNum);
// Clears the console screen (through the console, no shell).
void bxcClearScreen();
// 0 when the text is a valid non-negative decimal number (value set).
int bxcParseNumber(const char* text, long* value);
// The wait callback; data is the command record.  140 or 101.
int bxcWaitStatusCallback(int phase, DsTimer* timer, void* data);
// SET PASSWORD: 1 with more than two operands (message 1102), else the
// result of the password change.
int bxcSetPassword(char** operands, int count, sess* session);

// The engine's hook for a failure during initialisation: reports the
// line and ends the process.
void clcInitAllocFailure(int line);
// The option-error reporter (the record's code decides the messages).
void clcOptionError(optErrObj* err);
// The engine's hook names (engstart.h).
void clcOptionErrorReport(optErrObj* err);
void clcOptionsReadHook(struct optionObject* obj);

// Makes room for one more entry: 0, or 102 (the list freed, owned texts
// with it, *list null, *count 0).
int clcGrowList(char*** list, int* count, int* capacity, int owned);
// Frees the list (and its texts when owned); *list null.
void clcFreeList(char*** list, int count, int owned);

// The numbered menu of the status displays: 908 to 912 for the choices 1
// to 5 (3 and 4 only when allowed), 101 for 6 or the end of input.
int clcChoiceMenu(const char* text1, const char* text2, const char* text3, int allow3, int allow4);
