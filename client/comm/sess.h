// The session object: the client's one conversation with a backup server.
// A record of 78 operation slots (slots 13, 57, 58 and 77 are data words),
// the session's memory-pool handle and its private block.  Callers pass the
// session itself first and call through the slots.
//
// 64-bit layout: the private block holds 8-byte pointers, and the prompt
// user word and the activity callback's user word are pointer-sized so that
// they can carry an address.  Nothing on the wire depends on either.
#pragma once
#include <atomic>
#include <cstdint>
#include "datetime.h"
#include "psthread.h"
#include "rc.h"
#include "verbs.h"

struct sess;
struct commObj;
struct optionBlock;
struct LinkedList;

enum sessState : int32_t {
  sUninit = 0,
  sInit = 1,
  sOpened = 2,
  sSignedOn = 3,
  sTRANSERR = 4,
};
const char* sessStateName(int32_t state);  // "sUninit" ... "sTRANSERR", "(unknown)"

// sessLock actions.
#define SESS_TRYLOCK 0
#define SESS_GETLOCK 1
#define SESS_FREELOCK 2

// Activity callback phases.
#define SESS_ACT_DONE 0
#define SESS_ACT_SEND 1
#define SESS_ACT_RECV 2

// Attribute ids.
enum {
  SA_FLAG1 = 1, SA_FLAG2 = 2, SA_WORKAREA = 3,
  SA_NODENAME = 5, SA_LANGUAGE = 6, SA_PLATFORM = 7, SA_OWNER = 8, SA_SERVERADDR = 9,
  SA_SERVERCP = 10, SA_RESP11 = 11, SA_SIGNONBYTE = 12, SA_RESP13 = 13, SA_RESP14 = 14,
  SA_RESP15 = 15, SA_AUTHENTICATION = 16, SA_PSWDFROMSTORE = 17, SA_IDENTIFYBYTE = 18,
  SA_CLIENTTYPE = 19, SA_COMPRESSION = 20, SA_REGISTRATION = 21, SA_SIGNONFORM = 22,
  SA_AUTHVARIANT = 23, SA_PSWDSTOREMODE = 24, SA_OBJSPERTXN = 25, SA_COMMMETHOD = 26,
  SA_SERVERDATE = 27, SA_LASTACCESS = 30, SA_TRANSPORTFAIL = 31, SA_STATE = 32,
  SA_SERVERTYPE = 33, SA_SERVERNAME = 34, SA_SIGNONRESPTEXT = 35, SA_INPROGRESS = 36,
  SA_U37 = 37, SA_FROMNODE = 38, SA_FROMOWNER = 39, SA_LARGEBUFFERS = 40, SA_CLIENTCAPS = 41,
  SA_COMMTIMEOUT = 42, SA_NOQUERYRESTORE = 43, SA_U44 = 44, SA_RESULT19 = 45, SA_RESTARTCOUNT = 46,
  SA_SCHEDOBJ = 47, SA_SERVERCAPS = 48, SA_BANDVALUE = 49, SA_STAMPSUSPEND = 50, SA_U51 = 51,
  SA_AUTHFINAL = 52, SA_SECONDIDSTATE = 53, SA_TWOIDRESULT = 54, SA_PSWDAUTH = 55,
  SA_PSWDSTATE = 56, SA_SECONDID = 57, SA_SECONDARY = 58, SA_SIGNONWORD = 59,
  SA_DELTAMODE = 60, SA_VSMODE = 61,
};

// Client types (attribute 19).
enum {
  SESS_CT_OPENREG = 2, SESS_CT_NODEUPDVERIFIER = 3, SESS_CT_BACKUP = 4, SESS_CT_SCHEDULED = 5,
  SESS_CT_ADMINCONSOLE = 6, SESS_CT_ADMIN = 7, SESS_CT_ADMINUPDVERIFIER = 8, SESS_CT_ADMINMOUNT = 10,
};

// Server capability bits.
enum {
  SRVCAP_DYNAMIC_NODE_TYPES = 0, SRVCAP_ENH_RESTORE_ORDER = 1, SRVCAP_SPACE_MGMT = 2,
  SRVCAP_PARTIAL_RETRIEVE = 3, SRVCAP_UNICODE = 4, SRVCAP_EXTENDED_DATA = 5, SRVCAP_VERSION3 = 6,
  SRVCAP_VERSION32 = 7, SRVCAP_ARCHIVE_EXPIRATION = 9, SRVCAP_VERSION35 = 10,
  SRVCAP_FILENAME_CONVERSION = 11, SRVCAP_BACKUP_RENAME = 12, SRVCAP_DELTA1 = 13, SRVCAP_DELTA = 14,
  SRVCAP_VERSION3730 = 15, SRVCAP_ARCHIVE_UPDATE = 18,
};
// Client capability bits.
enum {
  CLICAP_DYNAMIC_NODE_TYPES = 0, CLICAP_ENH_RESTORE_ORDER = 1, CLICAP_VERSION2 = 3,
  CLICAP_CONFIRM_RESTORE = 4, CLICAP_COMPRESSION_FIX = 5, CLICAP_UNICODE = 6, CLICAP_EXTENDED_DATA = 7,
  CLICAP_ENHANCED_SIGNON = 8, CLICAP_RESTORE_ORDER20 = 9, CLICAP_VERSION35 = 10,
  CLICAP_FILENAME_CONVERSION = 11, CLICAP_DELTA1 = 12, CLICAP_DELTA = 13,
};
// The bits the client announces, in the order they are set.
extern const int clientCapBits[11];

// Delta-compression modes (attribute 60).
#define subfileBackup_No 1
#define subfileBackup_CD 2

// Virtual-server modes (attribute 61).
#define VS_MODE_DIRECT 0
#define VS_MODE_LANFREE 1
#define VS_MODE_OBJECTSET 2
#define COMM_METHOD_QVTEM 14

#define SESS_TEXT_SIZE 65        // node-sized texts, terminator included
#define SESS_WORKAREA_SIZE 1024
#define SESS_EVENT_VECTOR_SIZE 125
#define SESS_PASSWORD_SIZE 65

typedef void (*activityCallback)(int phase, void* userWord);
typedef const char* (*sessVerbNameFn)(uint32_t code);
typedef int (*sessRestartHookFn)(sess* s);

// The sign-on context saved and restored by slots 31 and 32 (from the
// memory manager; free it with sessFreeContext, which wipes the password).
struct sessionContext {
  uint32_t pswdAuth;       // 55
  uint8_t secondIdState;   // 53
  uint8_t twoIdResult;     // 54
  uint16_t signOnWord;     // 59
  void* psq;               // the policy set
  char secondId[SESS_TEXT_SIZE];         // 57
  char password[SESS_PASSWORD_SIZE];
};
void sessFreeContext(sessionContext* context);

struct sessPriv;

struct sess {
  int (*sessInit)(sess* s);                                                  // 0
  int (*sessOpen)(sess* s);                                                  // 1
  int (*sessRecvVerb)(sess* s, unsigned char* buffer);                       // 2
  int (*sessSendVerb)(sess* s, unsigned char* buffer);                       // 3
  int (*sessFlushVerb)(sess* s);                                             // 4
  int (*sessClose)(sess* s);                                                 // 5
  int (*sessTerminate)(sess* s);                                             // 6
  int (*sessCacheEvent)(sess* s, unsigned char* verb);                       // 7
  int (*sessFlushEvent)(sess* s);                                            // 8
  int (*sessGetPassword)(sess* s);                                           // 9 password source
  int (*sessPromptPassword)(sess* s);                                        // 10
  int (*sessSignOn)(sess* s);                                                // 11
  int (*sessRenewPassword)(sess* s);                                         // 12
  sessRestartHookFn restartHook;                                             // 13 data
  int (*sessLock)(sess* s, int action);                                      // 14
  uint8_t (*sessGetFlag)(sess* s, int id);                                   // 15
  const char* (*sessGetStr)(sess* s, int id);                                // 16
  unsigned char* (*sessGetArea)(sess* s, int id);                            // 17
  uint32_t (*sessGetULong)(sess* s, int id);                                 // 18
  uint8_t (*sessGetUChar)(sess* s, int id);                                  // 19
  uint16_t (*sessGetUShort)(sess* s, int id);                                // 20
  int32_t (*sessGetLong)(sess* s, int id);                                   // 21
  DateTime* (*sessGetDate)(DateTime* out, sess* s, int id);                  // 22
  void* (*sessGetSchedObj)(sess* s, int id);                                 // 23
  unsigned char* (*sessGetSessionKey)(sess* s);                              // 24
  uint32_t (*sessGetServerPort)(sess* s);                                    // 25
  unsigned char* (*sessGetVerbBuffer)(sess* s);                              // 26
  void* (*sessGetPromptData)(sess* s);                                       // 27
  commObj* (*sessGetCommObj)(sess* s);                                       // 28
  int (*sessGetPeerAddress)(sess* s, char* buffer);                          // 29
  int (*sessAddSharingThread)(sess* s);                                      // 30
  sessionContext* (*sessSaveContext)(sess* s);                               // 31
  int (*sessRestoreContext)(sess* s, sessionContext* context);               // 32
  int (*sessForceOpened)(sess* s);                                           // 33
  void (*sessSetPromptData)(sess* s, void* userWord);                        // 34
  void (*sessSetStr)(sess* s, int id, const char* value);                    // 35
  void (*sessSetULong)(sess* s, int id, uint32_t value);                     // 36
  void (*sessSetUChar)(sess* s, int id, uint8_t value);                      // 37
  void (*sessSetUShort)(sess* s, int id, uint16_t value);                    // 38
  void (*sessSetLong)(sess* s, int id, int32_t value);                       // 39
  void (*sessSetDate)(sess* s, int id, const DateTime* date);                // 40
  void (*sessSetSchedObj)(sess* s, int id, void* schedObj);                  // 41
  void (*sessSetAuxWord)(sess* s, uint16_t word);                            // 42
  void (*sessSetSessionKey)(sess* s, const unsigned char* key8);             // 43
  void (*sessGetServerVersion)(sess* s, uint16_t* version, uint16_t* release, uint16_t* level,
                               uint16_t* sublevel);                          // 44
  void (*sessSetServerVersion)(sess* s, uint16_t version, uint16_t release, uint16_t level,
                               uint16_t sublevel);                           // 45
  void (*sessSetEventVector)(sess* s, const unsigned char* vector, int size);  // 46
  int (*sessIsMsgEnabled)(sess* s, int messageNumber);                       // 47
  void (*sessSetServerCaps)(sess* s, const unsigned char* vector16);         // 48
  int (*sessServerSupports)(sess* s, int bit);                               // 49
  void (*sessClearClientCap)(sess* s, int bit);                              // 50
  char* (*sessGetPasswordBuf)(sess* s);                                      // 51
  void (*sessSetPassword)(sess* s, const char* text);                        // 52
  void (*sessClearPassword)(sess* s);                                        // 53
  int (*sessInitPasswordSource)(sess* s);                                    // 54
  void* (*sessGetPasswordInfo)(sess* s);                                     // 55
  void (*sessSetActivityCallback)(sess* s, activityCallback cb, void* userWord);  // 56
  activityCallback activityCb;                                               // 57 data
  void* activityUserWord;                                                    // 58 data
  int (*sessAbortConnection)(sess* s);                                       // 59
  void (*sessClearSecondId)(sess* s);                                        // 60
  void (*sessSetSignOnParms)(sess* s, const char* serverAddress, uint32_t serverPort,
                             const char* nodeName, uint16_t commMethod, uint32_t largeBuffers,
                             const char* language);                          // 61
  void (*sessSetSignOnBytes)(sess* s, uint8_t flag1, uint8_t flag2, uint8_t byte12);  // 62
  void (*sessSetSignOnRespValues)(sess* s, uint8_t registration, uint8_t compression, uint8_t byte11,
                                  uint8_t byte13, uint8_t byte14, uint8_t byte15,
                                  uint8_t authentication, uint16_t objectsPerTxn);  // 63
  void (*sessSetCommTimeout)(sess* s, int32_t seconds, uint8_t deltaMode);   // 64
  void (*sessSetSignOnWords)(sess* s, uint16_t w1, uint16_t w2, uint16_t w3);  // 65
  int (*sessIsOpened)(sess* s);                                              // 66
  int (*sessIsInit)(sess* s);                                                // 67
  int (*sessIsSignedOn)(sess* s);                                            // 68
  int (*sessIsUninit)(sess* s);                                              // 69
  int (*sessIsTransErr)(sess* s);                                            // 70
  void* (*sessGetPolicySet)(sess* s);                                        // 71
  void (*sessSetPolicySet)(sess* s, void* psq);                              // 72
  sessVerbNameFn sessVerbName;                                               // 73
  void (*sessSetVerbNameFn)(sess* s, sessVerbNameFn fn);                     // 74
  optionBlock* (*sessGetOptionBlock)(sess* s);                               // 75
  void (*sessPrintCapabilities)(sess* s);                                    // 76
  void* hookWord;                                                            // 77 data, always null

  int32_t poolHandle;
  sessPriv* priv;
};

// A new session in state sUninit made with the option block, or null.
sess* new_SessObj(optionBlock* options);
// Drops one share; the last release signs off, closes, terminates and frees
// everything.  Null is accepted.
void delete_SessObj(sess* s);
// Sessions alive in the process (numServerSessions).
int sessLiveCount();
// The number of live session objects: counted up by new_SessObj, down when
// a session is finally freed.
extern std::atomic<int> numServerSessions;
// The most server sessions the client keeps at once; 5 at start, 1 once a
// session is made whose node password must be prompted for.  The backup
// controller moves it for one backup and puts it back.
#define SESS_THRESHOLD_DEFAULT 5
extern std::atomic<int> sessionThreshold;

// Receives one verb into a buffer of the given room (the slot receives into
// buffers of the verb buffer's room).
int sessRecvVerbN(sess* s, unsigned char* buffer, uint32_t capacity);
// Room of the session's verb buffer.
uint32_t sessGetVerbBufferSize(sess* s);
// The 16 bytes of the client capability vector as sent in SignOn.
const unsigned char* sessGetClientCaps(sess* s);

// The process-wide delta override: while set, attribute 60 reads 2.
void sessSetDeltaOverride(int on);

// ---- operations other units provide ----
// The sign-on control (password prompt, sign-on sequence, renewal) and the
// stored-password and policy-set units fill this table once at start-up;
// new sessions copy its entries into their slots.  An entry left null gives
// the session this unit's fallback: no prompt, no sign-on sequence and no
// renewal answer RC_SEAM_COMM, no password store RC_SEAM_PSWD (no record;
// each traced once, seams.h), no policy set.
struct sessUnitOps {
  int (*promptPassword)(sess* s);        // slot 10, and the initial slot 9
  int (*signOn)(sess* s);                // slot 11
  int (*renewPassword)(sess* s);         // slot 12
  int (*initPasswordSource)(sess* s);    // slot 54
  void* (*newPolicySet)(optionBlock* options);  // the session's psqObj
  void (*deletePolicySet)(void* psq);
};
void sessInstallUnitOps(const sessUnitOps* ops);
// A copy of the table in place, for an installer that fills its own entries.
sessUnitOps sessCurrentUnitOps();
// Where the stored-password unit leaves its record and the record's
// password-store mode (attribute 24); the record lives in the session's pool.
void sessSetPasswordInfo(sess* s, void* info, uint32_t storeMode);
