// Stored passwords and keys.  With password access GENERATE the client keeps
// the node's password itself, DES-encrypted in the registry under
// HKEY_LOCAL_MACHINE "SOFTWARE\Velmar\ORVA\CurrentVersion\BackupClient\Nodes\<node>":
// "Password" (REG_BINARY, 64 bytes: the zero-padded text as eight CBC blocks
// under the node key) and "Encrypt" (the backup-restore engine's
// file-encryption key text, the same way under the caller's key).  The
// node key is taken from the machine's keyed hash (psDeriveNodeCipherKey),
// so a copy of the values is of no use on another machine; "KeyRule"
// (REG_DWORD 2) beside the password says it was stored so.  A password
// without it was stored under the first rule's key, the 8 characters of
// psDeriveNodeKey, and is rewritten under the present one when read.
//
// Also here: the per-session password-information record, the random
// password generator, the password-file name rule, the process-wide
// passwordLock, and three small platform answers of the same module.
#pragma once
#include <cstddef>
#include <cstdint>
#include "psthread.h"

struct sess;
struct sessUnitOps;

#define PSWD_REG_NODES_PATH "SOFTWARE\\Velmar\\ORVA\\CurrentVersion\\BackupClient\\Nodes"
#define PSWD_REG_API_PATH "SOFTWARE\\Velmar\\ORVA\\CurrentVersion\\Api"
#define PSWD_VALUE_PASSWORD "Password"
#define PSWD_VALUE_ENCRYPT "Encrypt"
#define PSWD_VALUE_KEY_RULE "KeyRule"
#define PSWD_KEY_RULE_HASH 2         // the key is 8 bytes of the keyed hash
#define PSWD_BLOB_SIZE 64            // bytes of each stored value
#define PSWD_NODE_KEY_SIZE 8
#define PSWD_FILE_NAME_EXTRA 12      // room for the 8 digits and ".PWD"
// A password-file name with its terminator fits this; longer names are cut.
#define PSWD_FILE_NAME_SIZE (1024 + PSWD_FILE_NAME_EXTRA + 1)
#define PSWD_GENERATED_LENGTH 8
#define PSWD_ALPHABET "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-+&"

// Results.
#define RC_PSWD_NOT_STORED 168       // nothing stored (or the store cannot be read)
#define RC_PSWD_REG_FAILED 104       // a registry read failed
#define RC_PSWD_FILE_USABLE 104      // psCheckFileName: the path is usable
#define MSG_PSWD_NO_MEMORY 1075

typedef int (*pswdPromptFn)(sess* s);

// In the session's pool, fields in this order.
struct pswdInfo {
  char* fileName;                 // pool text with room for 12 more characters
  char* mailProg;                 // pool copy of MAILPROG, null when not set
  unsigned char nodeKey[PSWD_NODE_KEY_SIZE];
  pswdPromptFn promptFn;          // the session's sessPromptPassword
  uint32_t words[3];              // not read on this platform
  uint32_t mode;                  // password-store mode (attribute 24)
  uint32_t obtained;              // a password was obtained in this sign-on: store it
  uint32_t generated;             // that password was generated
  uint32_t flagWord;              // not read on this platform
};

// The lock taken around creating a record and reading the stored password.
extern psMutex passwordLock;
// Engine start and termination: 0 or -1; destroy returns nothing.
int pswdInitLock();
void pswdTermLock();

// A new record in the pool, or null when the pool is exhausted.
pswdInfo* pswdNewInfo(sess* s, int pool, const char* fileName, const char* mailProg, const unsigned char* nodeKey8,
                      uint32_t mode, uint32_t word1, uint32_t word2, uint32_t word3, uint32_t flagWord);
// These take the record as the session hands it out (sessGetPasswordInfo).
uint32_t pswdGetMode(void* info);          // 0 for null
void pswdSetObtained(void* info);          // null accepted
void pswdSetGenerated(void* info);         // null accepted
void pswdSetPromptFn(void* info, pswdPromptFn fn);
// The session record's file name into out (size bytes, terminated; "" when
// there is no record).
void pswdGetFileName(sess* s, char* out, size_t size = PSWD_FILE_NAME_SIZE);

// Session slot 54: creates the session's record and, unless its mode is 1,
// makes pswdGetPassword the password source (slot 9) with the session's
// prompt behind it.  0, 102 when the pool is exhausted, -1 when the node
// key cannot be made (the session then keeps prompting).
int pswdInitPasswordSource(sess* s);
// Puts pswdInitPasswordSource into the session units' table (the other
// entries are left as they are).
void pswdFillUnitOps(sessUnitOps* ops);
// Puts the lock and psGetApiPath into the engine start's seams.
void pswdInstallEngineSeams();

// Session slot 9: 0 with the password in the session, 137, 102, or the
// prompt's answer.
int pswdGetPassword(sess* s);
// After sign-on: stores a newly obtained password, drops one read from the
// store.  0, or -1 when storing failed.
int pswdCommit(sess* s);
// Before every SignOn: a file name that ends with a backslash gets the
// server name's 8 digits and ".PWD".
void pswdBuildFileName(sess* s);
// 8 characters of PSWD_ALPHABET and a terminator (buffer of at least 9
// bytes): 0, or -1 (buffer made empty) when the random source fails.
int pswdGenerate(char* buffer);

// The node's stored password into the session's password buffer: 0, 168
// (nothing stored, or unreadable), 102 (no memory).  One stored under the
// first rule is stored again under the present one.
int psReadPassword(sess* s);
// The session's password into the store: 0 or -1.
int psWritePassword(sess* s);
// Removes the node's subkey and with it both stored values: 0 or -1.
int psDeletePasswordFile(sess* s);
// The stored file-encryption key text (64 bytes, zero-padded): 0, 168, 102.
int psGetStoredEncryptKey(const char* nodeName, const unsigned char* key8, unsigned char* out64);
// Stores a key text (at most 64 bytes): 0, -1, or 102 without memory.
int psStoreEncryptKey(const char* nodeName, const unsigned char* key8, const char* text);
// The warning event of a generated password, when the client runs as a service.
void psLogPasswordGenerated(sess* s);

// The raw 64-byte values: 0, or 104 with an error-log line.
int ReadPswdFromRegistry(const char* nodeName, unsigned char* out64);
int ReadEncrFromRegistry(const char* nodeName, unsigned char* out64);
// 1 written, 0 not (with an error-log line).
int WritePswdToRegistry(const char* nodeName, const unsigned char* data64);
int WriteEncrToRegistry(const char* nodeName, const unsigned char* data64);

// ---- platform answers of the module ----
// A new session's pool of incrementKB kilobyte chunks; the flag is ignored.
int psCreateSessionPool(int incrementKB, int flag);
// Value "Path" of HKEY_LOCAL_MACHINE PSWD_REG_API_PATH, or "".
void psGetApiPath(char* out, size_t size);
// Always 104 here: the path is usable.
int psCheckFileName(const char* path, char* work);
// The module's code-page set-up, psInitCodePage, is the string layer's
// (nlsstr.h).
