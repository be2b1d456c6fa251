// Prompts of the sign-on.  Session control never talks to the user itself:
// it hands a prompt type and a prompt record to the process's prompt
// callback.  This unit holds the records, the call (sessPrompt), and the
// console form of the callback (conPromptCallback), which reads from the
// console and writes catalogue messages: questions and notices to the
// standard error stream, information to the standard output.
//
// Answers: 0 done, 101 cancelled by the user, 137 no password (or prompting
// not allowed, or the input ended), other values are errors.
//
// 64-bit layout: the prompt user word is pointer-sized, as in the session.
#pragma once
#include <cstddef>
#include <cstdint>
#include "datetime.h"

struct sess;

#define PROMPT_TEXT_CAPACITY 64     // capacity of node, user id and password buffers
#define PROMPT_TEXT_SIZE 65         // bytes of the records' own text fields
#define PROMPT_CONTACT_SIZE 256     // the registration's contact text
#define PROMPT_INFO_TEXT_SIZE 128   // the session information's texts
#define PROMPT_FILE_NAME_SIZE 1040  // the notice's password-file name

// Types 1, 9, 10 and 11.  Buffers hold at least their capacity in bytes; a
// line read into one keeps at most capacity - 1 characters.
struct promptIdentityRec {
  char* nodeName;
  uint16_t nodeNameCapacity;
  char* userId;                     // may be null for type 1
  uint16_t userIdCapacity;
  uint32_t word1;                   // 0
  uint16_t word2, word3;            // 0
  char* password;
  uint16_t passwordCapacity;
  uint32_t notGenerate;             // password access is not GENERATE
  void* userWord;                   // the prompt user word
  uint32_t quietOrTwoId;            // type 1: quiet; types 9 to 11: two identities
  uint32_t pswdStateZero;           // the session's password state is 0
};

// Type 3.  Password capacities (types 2 to 5) count characters: a password
// buffer holds capacity + 1 bytes, so a password of the longest length the
// server keeps can be typed.
struct promptPasswordRec {
  char identity[PROMPT_TEXT_SIZE];
  char* password;
  uint16_t capacity;
  void* userWord;
  uint32_t twoId;
};

// Types 2 and 4.
struct promptChangeRec {
  char identity[PROMPT_TEXT_SIZE];
  char* oldPassword;
  char* newPassword;
  uint16_t capacity;
  uint32_t twoId;
};

// Type 5.  Capacity 0 stands for the fields' own size.
struct promptRegistrationRec {
  char nodeName[PROMPT_TEXT_SIZE];
  char password[PROMPT_TEXT_SIZE];
  uint16_t capacity;
  char contact[PROMPT_CONTACT_SIZE];
};

// Type 6.
struct promptNoticeRec {
  uint16_t code;
  char fileName[PROMPT_FILE_NAME_SIZE];  // code 14 only
};

// Type 7: shown only when flag is 1.
struct promptSignOnInfoRec {
  uint32_t flag;
  char serverName[PROMPT_TEXT_SIZE];
  char serverType[PROMPT_TEXT_SIZE];
  uint16_t version, release, level, sublevel;
  uint8_t compression;              // 1 forced on, 2 forced off
  DateTime serverDate;
  DateTime lastAccess;
};

// Type 8.
struct promptSessionInfoRec {
  char serverName[PROMPT_INFO_TEXT_SIZE];
  char serverType[PROMPT_INFO_TEXT_SIZE];
  char version[PROMPT_INFO_TEXT_SIZE];
  char lastAccess[PROMPT_INFO_TEXT_SIZE];
  char byte14[PROMPT_INFO_TEXT_SIZE];   // SignOnResp byte 14
  char byte13[PROMPT_INFO_TEXT_SIZE];   // SignOnResp byte 13
  char node[PROMPT_INFO_TEXT_SIZE];
  char owner[PROMPT_INFO_TEXT_SIZE];
  char fromNode[PROMPT_INFO_TEXT_SIZE];
  char fromOwner[PROMPT_INFO_TEXT_SIZE];
  char band[PROMPT_INFO_TEXT_SIZE];     // the attribute-49 band
};

// ---- the callback ----
typedef int (*promptCallbackFn)(int type, void* record);
// The program's callback (the set-up program installs its dialogs; tests a
// scripted one); null puts the console form back.  Install before sessions
// run.
void promptSetCallback(promptCallbackFn fn);
promptCallbackFn promptGetCallback();
// Hands the record to the callback: its answer.
int sessPrompt(sess* s, int type, void* record);
// Type 5 with a record whose capacity 0 stands for its fields' size.
int sessPromptRegistration(sess* s, promptRegistrationRec* record);
// An identity record over the caller's buffers (each PROMPT_TEXT_CAPACITY
// bytes or more; userId and password may be null), with the flags taken
// from the session and its options.  quietOrTwoId is left 0 for the caller.
void promptFillIdentity(sess* s, promptIdentityRec* record, char* nodeName, char* userId, char* password);

// ---- the console form ----
int conPromptCallback(int type, void* record);
int conPromptNode(promptIdentityRec* record);
int conPromptNodeIfEmpty(int type, promptIdentityRec* record);
int conPromptUserId(promptIdentityRec* record);
int conPromptPassword(promptPasswordRec* record);
// Asks for a new password (up to capacity characters; the buffer holds
// capacity + 1 bytes) and its confirmation until they agree and are not
// empty: 0, or 137 when the input ends.
int conPromptNewPassword(char* buffer, uint16_t capacity, unsigned msgNum);
int conPromptOldNewPassword(promptChangeRec* record);
int conPromptChangePassword(promptChangeRec* record);
int conPromptRegistration(promptRegistrationRec* record);
int conPromptNotice(promptNoticeRec* record);
int conShowSignOnInfo(promptSignOnInfoRec* record);
int conShowSessionInfo(promptSessionInfoRec* record);

// Console input.  A line: at most capacity - 1 characters, the new line
// dropped.  Hidden: nothing is shown but "*" per character; backspace,
// delete and the left and right keys edit the line, Enter ends it.  Both
// answer 0, or -1 at the end of input (buffer empty then for the hidden
// read; a line cut by the end is kept).
int conReadLine(char* buffer, int capacity);
int conReadHidden(char* buffer, int capacity);
