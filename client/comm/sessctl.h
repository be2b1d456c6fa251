// Session control: turns a session into a signed-on conversation with the
// server and keeps it so.  The order of the sign-on verbs, the choice of
// password source, the authentication handshake, the reactions to the
// sign-on results, the password change and the restart of a lost session.
// Everything it keeps lives in the session's attributes and the option
// block; this unit has no state of its own beyond the seams below.
#pragma once
#include <cstdint>

struct sess;

// Result codes this unit produces.
#define RC_SIGNON_REFUSED_SECONDID 61  // SignOnResp result 11
#define RC_SIGNON_REFUSED_NODE 71      // SignOnResp result 21
#define RC_RESTART_RESULT19 69         // result 19 met during a restart
#define RC_TWOID_PSWD_STATE 131        // a password state the change cannot handle
#define RC_NO_RESTART 500              // the session cannot be restarted
#define RC_TWOID_SECONDID_REFUSED 938  // 61 for a node whose second identity was refused
#define RC_TWOID_NODE_UNREGISTERED 940 // 53 for a node not registered, second identity known
#ifndef RC_ABORT_NO_MATCH
#define RC_ABORT_NO_MATCH 2            // optSendQuery: the node has no option set
#endif

// Prompt types handed to the prompt callback.
enum {
  PROMPT_NODE = 1,
  PROMPT_OLD_NEW_PASSWORD = 2,
  PROMPT_PASSWORD = 3,
  PROMPT_CHANGE_PASSWORD = 4,
  PROMPT_REGISTRATION = 5,
  PROMPT_NOTICE = 6,
  PROMPT_SIGNON_INFO = 7,
  PROMPT_SESSION_INFO = 8,
  PROMPT_NODE_USERID = 9,
  PROMPT_NODE_IF_EMPTY = 10,
  PROMPT_NODE_USERID_PASSWORD = 11,
};
// Notice codes (prompt type 6).
enum {
  NOTICE_REGISTRATION_FAILED1 = 1,
  NOTICE_REGISTRATION_FAILED = 2,
  NOTICE_PSWD_CHANGE_FAILED = 4,
  NOTICE_PSWD_CHANGED = 5,
  NOTICE_AUTHENTICATION_OFF = 6,
  NOTICE_CONNECTING = 7,
  NOTICE_AUTH_FAILURE = 10,
  NOTICE_PSWD_STORE_FAILED = 14,
};

// Restart callback codes.
enum {
  RESTART_CB_START = 1,    // asked before anything is done
  RESTART_CB_WAITING = 2,  // once a second; the text is the interval left as "hh:mm:ss"
  RESTART_CB_RESULT19 = 3, // the server answered with result 19: giving up
  RESTART_CB_SUCCESS = 4,
  RESTART_CB_FAILURE = 5,
};
#define RESTART_CB_CONTINUE 140   // the answer that lets the restart go on
#define RESTART_NO_TIME_LIMIT 9999

// callback(sess, code, userData, text): codes 1 and 2 must answer 140 for the
// restart to go on; the answers to 3 to 5 are not read.
typedef int (*restartCallback)(sess* s, int code, void* userData, const char* text);

// ---- the public operations ----
// Makes sure the session is signed on and, with wantServerOptions 1, that the
// server's option set and the policy set are loaded.  0, or a result code
// with the session closed.
int checkSession(sess* s, int wantServerOptions);
// From any state to signed on, with prompts and retries.
int sessEstablish(sess* s);
// sessOpen, then the sign-on sequence (slot 11).
int sessOpenSignOn(sess* s);
// The sign-on sequence (slot 11), on a session sessOpen has just opened.
int sessSignOn(sess* s);
// 1 when the session is signed on and a Ping round trip succeeds.
int sessIsConnected(sess* s);
// Re-establishes a lost session.  0, a positive result, or 500.
int restartSession(sess* s, restartCallback callback, void* userData);
// Shows the session information (prompt type 8).
int sessQueryInfo(sess* s);
// The password-change command; either text may be empty and is then asked for.
int sessChangePassword(sess* s, const char* oldPassword, const char* newPassword);
// A second session for backup-set restore through the virtual server, in
// state sUninit; null on failure.
sess* newObjectSetSession(sess* s);

// Slot 10: asks for the password when the session has none.
int sessPromptPassword(sess* s);
// Slot 12: replaces an expired generated password.
int sessRenewPassword(sess* s);
int sessHandleExpiredPassword(sess* s);
int sessPromptNewPassword(sess* s);
int sessOpenRegistration(sess* s);

// ---- the steps of the sign-on sequence ----
int sessIdentify(sess* s);
int sessGetSignOnIdentity(sess* s);
int sessSignOnStep(sess* s);
int sessAuthenticate(sess* s);
int sessUpdatePassword(sess* s);
int sessHandshake(sess* s);
int sessHandshakeEx(sess* s);

// ---- binding into the session object ----
struct sessUnitOps;
// Puts this unit's entries (password prompt, sign-on sequence, renewal)
// into a table that is then installed with sessInstallUnitOps; the other
// entries are left as they are.
void sessCtlFillUnitOps(sessUnitOps* ops);

// ---- what session control asks of the units above it ----
// The server-option and policy-set units put their operations here when
// they are set up; until then a query answers RC_SEAM_SERVER_OPTIONS or
// RC_SEAM_POLICY (traced once, seams.h), and checkSession with 1 fails
// with it.
struct sessCtlOps {
  // Asks the server for the node's option set and applies it: 0, the
  // server's reason code (2: no option set), or a verb error.
  int (*optSendQuery)(sess* s);
  // Loads the policy set of nodeName (null or empty: the own node).
  int (*psqQuery)(void* psq, sess* s, const char* nodeName);
  // Allow and suspend policy-set queries.
  void (*psqEnable)(void* psq);
  void (*psqDisable)(void* psq);
  // 1 when the client runs as a service on Windows NT (registration is
  // then never offered).  Null: the option block's RUNASSERVICE and the
  // system's platform id.
  int (*runsAsServiceOnNT)(sess* s);
};
// Installs the table (copied; null puts the defaults back).
void sessCtlInstallOps(const sessCtlOps* ops);
