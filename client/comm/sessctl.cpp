// Session control and sign-on.
#include "sessctl.h"
#include <cstdio>
#include <cstring>
#include "datetime.h"
#include "desseam.h"
#include "errlog.h"
#include "nlcat.h"
#include "nlseam.h"
#include "nlsstr.h"
#include "optblock.h"
#include "orvawin.h"
#include "osinfo.h"
#include "prompt.h"
#include "pswd.h"
#include "seams.h"
#include "sess.h"
#include "trace.h"
#include "verbs_rtrv.h"
#include "verbs_signon.h"

namespace {

// ---- the units above ----
sessCtlOps gOps{};

// The option has to be on and the platform has to be NT; a session without an option block counts
// as not running as a service.
int defaultRunsAsServiceOnNT(sess* s) {
  optionBlock* ob = s->sessGetOptionBlock(s);
  if (!ob || !ob->bRunAsService) return 0;
  return psIsWinNT() ? 1 : 0;
}

// Without the unit above, a query answers its seam's code: the caller
// asked for options or a policy set and must not take nothing for them.
int optSendQueryOp(sess* s) {
  return gOps.optSendQuery ? gOps.optSendQuery(s) : seamMissing(SEAM_SERVER_OPTIONS, "optSendQuery");
}
// A session without a policy-set object had no unit to make one.
int psqQueryOp(void* psq, sess* s, const char* node) {
  return gOps.psqQuery && psq ? gOps.psqQuery(psq, s, node) : seamMissing(SEAM_POLICY, "psqQuery");
}
// The caller gets no result from this or from psqDisableOp: a lacking unit is passed to
// seamMissing and the flow goes on. restartSession relies on that, since it calls both whether or
// not there is a policy set.
void psqEnableOp(void* psq) {
  if (gOps.psqEnable && psq) gOps.psqEnable(psq);
  else seamMissing(SEAM_POLICY, "psqEnable");
}
void psqDisableOp(void* psq) {
  if (gOps.psqDisable && psq) gOps.psqDisable(psq);
  else seamMissing(SEAM_POLICY, "psqDisable");
}
// An installed operation replaces the default completely; the two answers are not combined.
int runsAsServiceOnNT(sess* s) {
  return gOps.runsAsServiceOnNT ? gOps.runsAsServiceOnNT(s) : defaultRunsAsServiceOnNT(s);
}

// ---- small helpers over the session ----
uint8_t u8(sess* s, int id) { return s->sessGetUChar(s, id); }
void setU8(sess* s, int id, uint8_t v) { s->sessSetUChar(s, id, v); }
uint32_t u32(sess* s, int id) { return s->sessGetULong(s, id); }
void setU32(sess* s, int id, uint32_t v) { s->sessSetULong(s, id, v); }
// A null attribute becomes an empty string, so callers can look at the first character or use
// strcmp without a null check.
const char* str(sess* s, int id) {
  const char* t = s->sessGetStr(s, id);
  return t ? t : "";
}
bool has(sess* s, int bit) { return s->sessServerSupports(s, bit) != 0; }
int clientType(sess* s) { return u8(s, SA_CLIENTTYPE); }
optionBlock* options(sess* s) { return s->sessGetOptionBlock(s); }
bool empty(const char* t) { return !t || !*t; }

// The engine client type of the current option object.
int engineClientType(int* ct) {
  *ct = -1;
  // The output is preset to -1 for callers that do not look at the return code, such as
  // sessGetSignOnIdentity; they then compare a defined value.
  return optGetClientType(optGetCurrentOptionObject(), ct);
}

// Closes the session, whatever its state allows.
void closeSession(sess* s) { s->sessClose(s); }

// Copies text into a fixed field, cut to fit.
void copyField(char* field, size_t size, const char* text) {
  // snprintf cuts the text to the field and ends it with a zero byte, so a text that is too long
  // is shortened without notice. A null text gives an empty field.
  std::snprintf(field, size, "%s", text ? text : "");
}

// The writes go through a volatile pointer because a plain memset of a buffer that is about to go
// out of scope may be optimised away, leaving the password in memory.
void wipe(void* p, size_t n) {
  volatile unsigned char* q = static_cast<volatile unsigned char*>(p);
  while (n--) *q++ = 0;
}

// Error-log and trace lines by catalogue number.
template <class... A>
void logMsg(unsigned num, A... inserts) {
  // File and line are those of this helper and not of its caller, so the message number is what
  // tells the steps apart in the log.
  traceLogErrorMsg(ORVA_FILE, __LINE__, TR_SESSION, num, inserts...);
}
template <class... A>
void traceNum(int flag, unsigned num, A... inserts) {
  if (TRACE_ON(flag)) traceFlagMsg(ORVA_FILE, __LINE__, flag, num, inserts...);
}
// Catalogue messages below 10000 go to the error log as their text.
template <class... A>
void logCatalogue(unsigned num, A... inserts) {
  char text[NL_OUTBUF_SIZE];
  // A message that formats to nothing, or fails to format, is not logged at all.
  if (nlSeamFormat(text, sizeof text, num, inserts...) > 0) LogMsg(text);
}
// A message's text without its "VQSnnnnX " prefix.
template <class... A>
void msgText(char* out, size_t size, unsigned num, A... inserts) {
  char text[NL_OUTBUF_SIZE];
  // Set to empty first, so that a failed format yields an empty field and not stack contents.
  text[0] = 0;
  nlSeamFormat(text, sizeof text, num, inserts...);
  const char* body = text;
  if (std::strncmp(text, "VQS", 3) == 0) {
    const char* p = text + 3;
    while (*p >= '0' && *p <= '9') ++p;
    if (p > text + 3 && *p && p[1] == ' ') body = p + 2;
  }
  // Trailing newlines are dropped by shortening the printed length, so the text itself is not
  // changed.
  size_t n = std::strlen(body);
  while (n && (body[n - 1] == '\n')) --n;
  std::snprintf(out, size, "%.*s", (int)n, body);
}

// Two-identity mode as most steps test it: password sign-on and capability 10.
bool twoIdMode(sess* s) { return u32(s, SA_PSWDAUTH) == 1 && has(s, SRVCAP_VERSION35); }
// As the sign-on identity and the authentication test it: capability 10
// and a backup or scheduled session.
bool twoIdSession(sess* s) {
  // This does not look at SA_PSWDAUTH, while twoIdMode does not look at the client type. The two
  // can differ for the same session and are not interchangeable.
  int ct = clientType(s);
  return has(s, SRVCAP_VERSION35) && (ct == SESS_CT_BACKUP || ct == SESS_CT_SCHEDULED);
}

// ---- prompts ----
int notice(sess* s, int code) {
  promptNoticeRec rec{};
  rec.code = (uint16_t)code;
  return sessPrompt(s, PROMPT_NOTICE, &rec);
}

// Storing the password failed: the notice names the password file.
void storeFailedNotice(sess* s) {
  promptNoticeRec rec{};
  rec.code = NOTICE_PSWD_STORE_FAILED;
  pswdGetFileName(s, rec.fileName, sizeof rec.fileName);
  sessPrompt(s, PROMPT_NOTICE, &rec);
}

// Null means that the session keeps no password information. The flows branch on that: with it
// they renew or delete the stored password, without it they ask the user.
pswdInfo* infoOf(sess* s) { return static_cast<pswdInfo*>(s->sessGetPasswordInfo(s)); }

// The identity the password prompts show.
const char* promptIdentity(sess* s, bool twoId) {
  optionBlock* ob = options(s);
  // The second identity goes first in two-identity mode; while it is still empty the node name
  // stands in for it.
  if (twoId && !empty(str(s, SA_SECONDID))) return str(s, SA_SECONDID);
  return ob ? ob->machineName : "";
}

}  // namespace

// ==== binding ====

void sessCtlInstallOps(const sessCtlOps* ops) {
  // The table is copied, so the caller's may go away afterwards. A null argument removes all
  // operations, and the wrappers above then answer for the missing units.
  gOps = ops ? *ops : sessCtlOps{};
  seamSetInstalled(SEAM_SERVER_OPTIONS, gOps.optSendQuery != nullptr);
  // The policy seam counts as installed only with all three operations, although each wrapper
  // tests just the pointer it calls.
  seamSetInstalled(SEAM_POLICY, gOps.psqQuery && gOps.psqEnable && gOps.psqDisable);
}

// Only these three entries are written, and a null table is ignored.
void sessCtlFillUnitOps(sessUnitOps* ops) {
  if (!ops) return;
  ops->promptPassword = sessPromptPassword;
  ops->signOn = sessSignOn;
  ops->renewPassword = sessRenewPassword;
}

// ==== the connection test ====

int sessIsConnected(sess* s) {
  // A session that is not signed on is answered without a Ping. A result of 0 therefore covers
  // both a session that was not signed on and one whose Ping failed, and checkSession establishes
  // it anew in either case.
  if (!s->sessIsSignedOn(s)) return 0;
  if (cuPing(s) == 0) return 1;
  // A Ping answered by another verb leaves the connection open but out of
  // step: close it without a SignOff, so that it can be opened again.
  if (s->sessIsSignedOn(s) || s->sessIsOpened(s)) {
    setU8(s, SA_TRANSPORTFAIL, 1);
    closeSession(s);
  }
  return 0;
}

// ==== checkSession ====

int checkSession(sess* s, int wantServerOptions) {
  // Connects if needed and then, only when wantServerOptions is exactly 1, fetches the server's
  // options and the policy set. A failure of either query closes the session, so that the next
  // call starts with a new sign-on and does not take a half-prepared session for a ready one.
  optionObject* obj = optGetCurrentOptionObject();
  optionBlock* ob = options(s);
  void* psq = s->sessGetPolicySet(s);

  if (!sessIsConnected(s)) {
    int rc = sessEstablish(s);
    // Only negative codes lead to the direct connection; a positive code is returned as it is.
    // Changing the mode to VS_MODE_DIRECT also keeps the next call from taking this path again.
    if (rc < 0 && u8(s, SA_VSMODE) == VS_MODE_LANFREE) {
      TRACE_LOG_ERROR(TR_SESSION, "Error connecting through VS; Trying direct connection.\n");
      s->sessClose(s);
      // sessEstablish hands over the connection parameters only for an uninitialised session, so
      // the session is terminated before the method is changed and the second attempt made.
      s->sessTerminate(s);
      setU8(s, SA_VSMODE, VS_MODE_DIRECT);
      s->sessSetUShort(s, SA_COMMMETHOD, ob ? (uint16_t)ob->commMethod : 1);
      rc = sessEstablish(s);
    }
    if (rc != 0) return rc;
  }

  if (has(s, SRVCAP_VERSION3) && clientType(s) <= SESS_CT_SCHEDULED && wantServerOptions == 1) {
    if (obj && obj->optRemoveInclExclBySource) obj->optRemoveInclExclBySource(obj, 2 | 4);
    int rc = optSendQueryOp(s);
    // No match is a valid answer: it is traced, the session stays open and the policy query below
    // still runs.
    if (rc == RC_ABORT_NO_MATCH) {
      TRACE(TR_CONFIG, "checkSession(): optSendQuery(): RC_ABORT_NO_MATCH\n");
    } else if (rc != 0) {
      TRACE_LOG_ERROR(TR_SESSION, "checkSession(): optSendQuery(): reasoncode = %d \n", rc);
      closeSession(s);
      return rc;
    }
  }
  if (TRACE_ON(TR_CONFIG) && obj && obj->optPrintQuery) obj->optPrintQuery(obj);

  // The policy query depends on wantServerOptions alone, not on the capability and client type
  // that the option query also needs.
  if (wantServerOptions != 1) return 0;

  int rc = psqQueryOp(psq, s, str(s, SA_FROMNODE));
  if (rc != 0) {
    closeSession(s);
    return rc;
  }
  return 0;
}

// ==== sessEstablish ====

namespace {

// The sign-on information shown after a successful establishment.
void showSignOnInfo(sess* s) {
  promptSignOnInfoRec rec{};
  rec.flag = 1;
  copyField(rec.serverName, sizeof rec.serverName, str(s, SA_SERVERNAME));
  copyField(rec.serverType, sizeof rec.serverType, str(s, SA_SERVERTYPE));
  s->sessGetServerVersion(s, &rec.version, &rec.release, &rec.level, &rec.sublevel);
  rec.compression = u8(s, SA_COMPRESSION);
  s->sessGetDate(&rec.serverDate, s, SA_SERVERDATE);
  s->sessGetDate(&rec.lastAccess, s, SA_LASTACCESS);
  sessPrompt(s, PROMPT_SIGNON_INFO, &rec);
}

// Node not registered: the registration choices of the attempt loop.
int notRegistered(sess* s, int engineCt) {
  // State 2 is a second identity that differs from the node. It is dropped here, while one equal
  // to the node (state 3) is kept.
  if (u32(s, SA_PSWDAUTH) == 1 && u8(s, SA_SECONDIDSTATE) == 2) s->sessClearSecondId(s);
  // State 5 was set by sessSignOnStep when the enhanced sign-on reported the node as unknown. It
  // gets its own code and is tested before registration is offered.
  if (u8(s, SA_PSWDSTATE) == 5) return RC_TWOID_NODE_UNREGISTERED;
  if (u8(s, SA_REGISTRATION) != 1) return RC_NODE_NOT_REGISTERED;
  // These engine types, and a client running as a service, get the plain code back without a
  // registration prompt.
  if (engineCt == ctCLAPI || engineCt == ctCLDICAD || engineCt == ctCLDIAGENT || runsAsServiceOnNT(s))
    return RC_NODE_NOT_REGISTERED;
  return sessOpenRegistration(s);
}

}  // namespace

// Prepares the session if that has not been done, then calls sessOpenSignOn in a loop that decides
// by return code whether to try again. A return of 0 means signed on; a failure in the loop ends
// with the session closed. The returns before the loop do not close anything, because nothing has
// been opened by then.
int sessEstablish(sess* s) {
  int engineCt;
  int rc = engineClientType(&engineCt);
  if (rc != 0) return rc;
  optionBlock* ob = options(s);
  if (!ob) return RC_INVALID_SESS_STATE;

  if (s->sessIsUninit(s)) {
    char password[SESS_PASSWORD_SIZE];
    copyField(password, sizeof password, ob->curVerifier);
    // With the copy emptied, no password from the option block is set below, and the sign-on has
    // to obtain one through the session's own source.
    if (clientType(s) == SESS_CT_ADMIN && engineCt == ctGUIAdmin) password[0] = 0;

    // A backup worker's session (attribute 58) signs on with the saved
    // context and never asks anything.
    const bool secondary = u32(s, SA_SECONDARY) != 0;
    if (!secondary && (u32(s, SA_PSWDAUTH) == 0 || (engineCt == ctCLBackup && !empty(ob->machineName)))) {
      promptIdentityRec rec{};
      promptFillIdentity(s, &rec, ob->machineName, nullptr, nullptr);
      rec.quietOrTwoId = 0;
      rc = sessPrompt(s, PROMPT_NODE, &rec);
      // Only a cancel by the user ends the flow here; other results of the prompt are passed over
      // and the sign-on goes on.
      if (rc == RC_ABORT_BY_USER) {
        wipe(password, sizeof password);
        return rc;
      }
    }
    // The option block's password is used only when passwordAccess is 0. In the other modes the
    // session's password source supplies it.
    if (ob->passwordAccess == 0 && password[0]) s->sessSetPassword(s, password);
    wipe(password, sizeof password);

    // The parameters have to be in place before sessInit, and they are read after the node prompt
    // has run.
    s->sessSetSignOnParms(s, ob->tcpServerAddr, (uint32_t)ob->tcpPortNum, ob->machineName,
                          (uint16_t)ob->commMethod, (uint32_t)ob->useExtendedDataVerb, ob->language);
    rc = s->sessInit(s);
    if (rc != 0) return rc;
  } else if (s->sessIsTransErr(s)) {
    // Only sessInit leaves sTRANSERR; the open lets go of what the
    // connection still holds.
    rc = s->sessInit(s);
    if (rc != 0) return rc;
  }

  if (u32(s, SA_SECONDARY) == 0) notice(s, NOTICE_CONNECTING);

  // Attempts that ask for a retry are counted; the renewal's retries after
  // an authentication failure are not, but are bounded too, so that a
  // caller that cannot be prompted does not loop for ever.
  const int kMaxAttempts = 3;
  // Both counters allow three rounds. Three authentication failures in a row take counted from 1
  // to 3 and the third ends the loop; likewise the third renewal that ends in RC_AUTH_FAILURE
  // finds uncounted at 3 and breaks.
  int counted = 0, uncounted = 0;
  for (;;) {
    rc = sessOpenSignOn(s);
    if (rc == RC_PASSWD_EXPIRED) {
      rc = sessHandleExpiredPassword(s);
      if (rc == RC_AUTH_FAILURE && ++uncounted < kMaxAttempts) continue;
      break;
    }
    if (rc == RC_NODE_NOT_REGISTERED) {
      // Client types below the administrator console go to open registration, whose result is
      // final. The others may name another node and try again.
      if (clientType(s) < SESS_CT_ADMINCONSOLE) {
        rc = notRegistered(s, engineCt);
        break;
      }
      promptRegistrationRec rec{};
      copyField(rec.nodeName, sizeof rec.nodeName, ob->machineName);
      copyField(rec.password, sizeof rec.password, s->sessGetPasswordBuf(s));
      // The administrator's answer: 0 keeps the node unknown, a cancel
      // ends the flow, anything else names the node to try next.
      int answer = sessPromptRegistration(s, &rec);
      if (answer == 0 || answer == RC_ABORT_BY_USER) {
        wipe(&rec, sizeof rec);
        // With an answer of 0, rc keeps RC_NODE_NOT_REGISTERED, so the caller still learns why the
        // sign-on failed.
        if (answer == RC_ABORT_BY_USER) rc = answer;
        break;
      }
      s->sessSetStr(s, SA_NODENAME, rec.nodeName);
      // An empty password in the answer leaves the session's present password in place for the
      // next node.
      if (rec.password[0]) s->sessSetPassword(s, rec.password);
      wipe(&rec, sizeof rec);
      if (++counted >= kMaxAttempts) break;
      continue;
    }
    if (rc == RC_SIGNON_REFUSED_SECONDID) {
      // State 6 is set where the second identity was refused. It turns the general code into the
      // one for two-identity mode.
      if (twoIdMode(s) && u8(s, SA_PSWDSTATE) == 6) rc = RC_TWOID_SECONDID_REFUSED;
      break;
    }
    if (rc == RC_SIGNON_REFUSED_NODE) {
      if (u32(s, SA_PSWDAUTH) == 1) s->sessClearSecondId(s);
      break;
    }
    if (rc == RC_AUTH_FAILURE) {
      // Must come before the next attempt: sessPromptPassword returns at once while the buffer
      // holds a password, so the rejected one would be sent again without asking.
      s->sessClearPassword(s);
      // With stored password information the stored password is deleted and one more sign-on is
      // made. Its result is final, so this branch does not loop.
      if (s->sessGetPasswordInfo(s)) {
        psDeletePasswordFile(s);
        rc = sessOpenSignOn(s);
        break;
      }
      notice(s, NOTICE_AUTH_FAILURE);
      // The session can mark an authentication failure as final; the notice has been shown, but no
      // further attempt is made.
      if (u32(s, SA_AUTHFINAL) == 1) break;
      if (++counted >= kMaxAttempts) break;
      continue;
    }
    break;
  }

  TRACE(TR_TRUSTED, "Eff uid after disable = %d, rc=%d. \n", 0, rc);
  if (rc != 0) {
    closeSession(s);
    return rc;
  }
  // Worker sessions stay silent, and so do sessions with the method that newObjectSetSession gives
  // its result.
  if (u32(s, SA_SECONDARY) == 0 && s->sessGetUShort(s, SA_COMMMETHOD) != COMM_METHOD_QVTEM) showSignOnInfo(s);
  return 0;
}

// ==== open and sign on ====

int sessOpenSignOn(sess* s) {
  // Opens the connection and runs the sign-on over it. After a failed sign-on the connection is no
  // longer open, which lets sessEstablish and restartSession call this again without cleaning up
  // first.
  int rc = s->sessOpen(s);
  if (rc != 0) return rc;
  rc = s->sessSignOn(s);
  if (rc != 0) {
    // Steps that stop without closing (a cancelled prompt, a refused
    // password update) leave no half-signed-on connection behind.
    if (s->sessIsSignedOn(s) || s->sessIsOpened(s)) closeSession(s);
    return rc;
  }
  // The owner is filled in only after a successful sign-on and only when none was set, so an
  // explicit choice survives repeated sign-ons.
  if (empty(str(s, SA_FROMOWNER))) s->sessSetStr(s, SA_FROMOWNER, str(s, SA_OWNER));
  return 0;
}

// The order matters because the steps pass results through attributes. sessGetSignOnIdentity sets
// SA_SECONDIDSTATE, which sessSignOnStep reads; sessAuthenticate sets SA_TWOIDRESULT, which
// decides whether sessUpdatePassword does anything. The first non-zero code stops the chain.
int sessSignOn(sess* s) {
  int rc = sessIdentify(s);
  if (rc == 0) rc = sessGetSignOnIdentity(s);
  if (rc == 0) rc = sessSignOnStep(s);
  if (rc == 0) rc = sessAuthenticate(s);
  if (rc == 0) rc = sessUpdatePassword(s);
  return rc;
}

int sessIdentify(sess* s) {
  int rc = cuIdentify(s);
  if (rc != 0) {
    logMsg(20013);
    closeSession(s);
    return rc;
  }
  rc = cuIdentifyResp(s);
  if (rc != 0) {
    logMsg(20014);
    closeSession(s);
    return rc;
  }
  return 0;
}

// Settles node name, second identity and password before the SignOn verb is sent, and prompts only
// for what is lacking. It leaves SA_SECONDIDSTATE at 1 for no second identity, 2 for one that
// differs from the node and 3 for one equal to it.
int sessGetSignOnIdentity(sess* s) {
  if (u32(s, SA_PSWDAUTH) != 1) {
    setU8(s, SA_SECONDIDSTATE, 1);
    return 0;
  }
  optionBlock* ob = options(s);
  if (!ob) return RC_INVALID_SESS_STATE;
  const bool twoId = twoIdSession(s);
  int engineCt;
  engineClientType(&engineCt);

  char userId[SESS_TEXT_SIZE] = "";
  if (twoId) copyField(userId, sizeof userId, str(s, SA_SECONDID));
  char password[SESS_PASSWORD_SIZE];
  copyField(password, sizeof password, s->sessGetPasswordBuf(s));

  const int state = u8(s, SA_PSWDSTATE);
  const int ct = clientType(s);
  const bool nodeEmpty = empty(ob->machineName);
  bool ask = false;
  // Without a password in state 0 only missing names matter. For two identities, a node N1 with no
  // user id asks; N1 with user id U1 does not, and the password is left to the later steps.
  if (!password[0] && state == 0) ask = twoId ? (nodeEmpty || !userId[0]) : nodeEmpty;
  if (!password[0] && state != 0 && (ct == SESS_CT_BACKUP || ct == SESS_CT_SCHEDULED) &&
      u8(s, SA_TWOIDRESULT) == 0)
    ask = true;
  // A password without a node cannot be used, so the name is asked for whatever the state.
  if (password[0] && nodeEmpty) ask = true;

  bool askedInState0 = false;
  if (ask) {
    // The GUI clients are offered the node name as the user id, which the user can accept or
    // overwrite.
    if (twoId && !userId[0] && (engineCt == ctGUIBackup || engineCt == ctGUISched))
      copyField(userId, sizeof userId, ob->machineName);
    int type = PROMPT_NODE_IF_EMPTY;
    if (twoId)
      type = (engineCt == ctGUIBackup || engineCt == ctGUISched) && nodeEmpty ? PROMPT_NODE_USERID_PASSWORD
                                                                             : PROMPT_NODE_USERID;
    promptIdentityRec rec{};
    promptFillIdentity(s, &rec, ob->machineName, userId, password);
    rec.quietOrTwoId = twoId ? 1 : 0;
    int answer = sessPrompt(s, type, &rec);
    if (answer == RC_ABORT_BY_USER) {
      wipe(password, sizeof password);
      return answer;
    }
    askedInState0 = state == 0;
  }

  // password began as a copy of the session's own buffer. It is written back when passwordAccess
  // is 0 or when the user was asked in state 0; otherwise the password source stays in charge.
  if (password[0] && (ob->passwordAccess == 0 || askedInState0)) s->sessSetPassword(s, password);
  wipe(password, sizeof password);

  if (!twoId) {
    setU8(s, SA_SECONDIDSTATE, 1);
  } else {
    // A user id alone serves for both names. In state 0, an empty node and the user id "node1"
    // give machineName "node1", both are raised to "NODE1", the comparison below matches and the
    // state becomes 3.
    if (empty(ob->machineName)) copyField(ob->machineName, sizeof ob->machineName, userId);
    if (ob->passwordAccess == 0 || state == 0) {
      // Both names are raised to upper case because the strcmp below is case-sensitive; "n1" and
      // "N1" would otherwise count as two identities.
      nlGetStrTable()->strUpr(ob->machineName);
      nlGetStrTable()->strUpr(userId);
      s->sessSetStr(s, SA_SECONDID, userId[0] ? userId : ob->machineName);
    }
    const char* second = str(s, SA_SECONDID);
    uint8_t idState = !second[0] ? 1 : std::strcmp(second, ob->machineName) == 0 ? 3 : 2;
    setU8(s, SA_SECONDIDSTATE, idState);
    if (ob->passwordAccess == 1 && state == 0 && idState == 3) pswdSetObtained(infoOf(s));
  }

  if (ct == SESS_CT_NODEUPDVERIFIER || ct == SESS_CT_ADMINUPDVERIFIER) {
    // The update verifiers keep a node name that is already set. The password flows put the second
    // identity there, and overwriting it would sign on as the node and change the wrong password.
    if (empty(str(s, SA_NODENAME))) s->sessSetStr(s, SA_NODENAME, ob->machineName);
  } else {
    s->sessSetStr(s, SA_NODENAME, ob->machineName);
  }
  return 0;
}

int sessSignOnStep(sess* s) {
  // Large buffers need the extended data capability. The setting is cleared before the SignOn verb
  // goes out, so the rest of the session runs without them.
  if (!has(s, SRVCAP_EXTENDED_DATA) && u32(s, SA_LARGEBUFFERS) != 0) {
    traceNum(TR_SESSION, 20777);
    setU32(s, SA_LARGEBUFFERS, 0);
  }
  pswdBuildFileName(s);

  int rc = cuSignOn(s);
  if (rc != 0) {
    logMsg(20015);
    closeSession(s);
    return rc;
  }

  // Common end for a refused sign-on: log the code, mark the transport, close, and hand the code
  // back unchanged, since sessEstablish chooses its next step by it.
  auto refuse = [s](int result) {
    logMsg(20016, result);
    setU8(s, SA_TRANSPORTFAIL, 1);
    closeSession(s);
    return result;
  };

  // Stays 0 when no enhanced sign-on is sent, so that the tests at the end then depend on the
  // ordinary response alone.
  int e = 0;
  if (u8(s, SA_SIGNONFORM) == 2 && has(s, SRVCAP_VERSION3)) {
    rc = cuSignOnEhanched(s);
    if (rc != 0) {
      logMsg(20015);
      closeSession(s);
      return rc;
    }
    e = cuSignOnEResp(s);
    if (u32(s, SA_PSWDAUTH) == 1 && has(s, SRVCAP_VERSION35)) {
      // A second identity equal to the node adds nothing, so its refusal is no error. The state
      // falls back to 1 and the ordinary response decides.
      if (u8(s, SA_SECONDIDSTATE) == 3 && (e == RC_NODE_NOT_REGISTERED || e == RC_SIGNON_REFUSED_NODE)) {
        setU8(s, SA_SECONDIDSTATE, 1);
        e = 0;
      } else if (e == RC_NODE_NOT_REGISTERED) {
        setU8(s, SA_PSWDSTATE, 5);
      } else if (e == RC_SIGNON_REFUSED_SECONDID) {
        setU8(s, SA_PSWDSTATE, 6);
      } else if (e == RC_SIGNON_REFUSED_NODE) {
        setU8(s, SA_PSWDSTATE, 7);
      } else if (e == RC_PASSWD_EXPIRED) {
        setU8(s, SA_PSWDSTATE, 3);
      }
    }
    // These codes end the exchange at once. Other results wait until the ordinary response has
    // been read as well.
    if (e < 0 || e == RC_INVALID_SESS_STATE || e == RC_NO_MEMORY) return refuse(e);
  }

  int r = cuSignOnResp(s);
  // Combines the two answers on expiry: 2 when only the ordinary response reports it, 4 when both
  // do. State 3, set above, stays when only the enhanced one does. sessPromptNewPassword picks the
  // passwords to change from these values.
  if (r == RC_PASSWD_EXPIRED) setU8(s, SA_PSWDSTATE, e == RC_PASSWD_EXPIRED ? 4 : 2);
  if (r == 0 && e == 0) return 0;
  // The ordinary response has precedence; the enhanced result is returned only when the ordinary
  // one was 0.
  return refuse(r != 0 ? r : e);
}

// ==== authentication ====

namespace {

// The key material of one handshake, wiped when it goes.
struct handshakeKeys {
  void* des = nullptr;
  unsigned char key[8] = {};         // from the password
  unsigned char sessionKey[8] = {};
  // Random for each handshake. The server has to send it back, which shows that it could open the
  // block sealed with the password's key.
  unsigned char challenge[8] = {};
  ~handshakeKeys() {
    desSeamDelete(des);
    wipe(key, sizeof key);
    wipe(sessionKey, sizeof sessionKey);
    wipe(challenge, sizeof challenge);
  }
};

// Commits the password information when the handshake ends, once the
// password was obtained.  A password the handshake did not prove right is
// not stored: only one read from the store is dropped from memory.
struct commitOnExit {
  sess* s;
  // Set once a password has been obtained. If obtaining it failed, the destructor commits nothing.
  bool armed = false;
  bool proved = false;
  ~commitOnExit() {
    if (!armed) return;
    pswdInfo* info = infoOf(s);
    // Clearing obtained before the commit is what keeps an unproved password out of the store.
    if (info && !proved) info->obtained = 0;
    pswdCommit(s);
  }
};

// Obtains the password through the session's source and prepares the keys.
int handshakeStart(sess* s, handshakeKeys* k, commitOnExit* commit) {
  int rc = s->sessGetPassword(s);
  if (rc != 0) return rc;
  // Armed straight after the password arrives, so that a later failure, even in creating the
  // cipher object, still goes through the commit.
  commit->armed = true;
  char password[SESS_PASSWORD_SIZE];
  copyField(password, sizeof password, s->sessGetPasswordBuf(s));
  rc = desSeamNewObj(&k->des, "sessHandshake");
  if (rc != 0) {
    wipe(password, sizeof password);
    return rc;
  }
  rc = cuDeriveHandshakeKey(password, u8(s, SA_SERVERCP), k->key);
  wipe(password, sizeof password);
  if (rc != 0) return rc;
  desSeamGet()->randomKey(k->des, k->sessionKey);
  desSeamGet()->randomKey(k->des, k->challenge);
  s->sessSetSessionKey(s, k->sessionKey);
  return 0;
}

// Called before every cipher operation in this file, because each message is a chain of its own.
// openAnswer resets it between decrypting the answer and encrypting the proof.
void chainStart(unsigned char chain[8]) { std::memcpy(chain, cuHandshakeInput, 8); }

// E_K(sessionKey | challenge) as the client sends it.
void sealBlock(handshakeKeys* k, unsigned char out[16]) {
  std::memcpy(out, k->sessionKey, 8);
  std::memcpy(out + 8, k->challenge, 8);
  unsigned char chain[8];
  chainStart(chain);
  desSeamCipher(k->des, DES_MODE_ENCRYPT, k->key, chain, out, 16);
}

// Opens the server's answer: 1 when it carries our challenge; the server's
// challenge answered under the session key goes to proof.
bool openAnswer(handshakeKeys* k, const unsigned char in[16], unsigned char proof[8]) {
  unsigned char plain[16];
  std::memcpy(plain, in, 16);
  unsigned char chain[8];
  chainStart(chain);
  desSeamCipher(k->des, DES_MODE_DECRYPT, k->key, chain, plain, 16);
  // The first 8 decrypted bytes have to equal our challenge; the last 8 are the server's. The
  // proof is made even when the check fails, since the callers send it before they look at the
  // result.
  bool ok = std::memcmp(plain, k->challenge, 8) == 0;
  std::memcpy(proof, plain + 8, 8);
  chainStart(chain);
  desSeamCipher(k->des, DES_MODE_ENCRYPT, k->sessionKey, chain, proof, 8);
  wipe(plain, sizeof plain);
  return ok;
}

// Reads the result verb after a failed handshake, so that the conversation
// ends where the server expects it.
void drainAuthResult(sess* s, bool twoId) {
  DateTime d1, d2;
  if (twoId) {
    int n, u;
    cuAuthResultEx(s, &n, &u, &d1, &d2, nullptr, nullptr);
  } else {
    cuAuthResult(s, &d1);
  }
}

// The AuthResultEx rules; returns the result.
int judgeTwoIdResult(sess* s, int result, int n, int u, const DateTime& d1, const DateTime& d2) {
  // Turns the two codes n and u into one result and sets SA_TWOIDRESULT: 1 when only n is 0, 2
  // when only u is, 3 when both are. If both are expired, both are reset to 0, SA_PSWDSTATE
  // becomes 4, SA_TWOIDRESULT becomes 3 and RC_PASSWD_EXPIRED is returned.
  bool secondDate = false;
  bool viaRule1 = false;
  if (u == RC_PASSWD_EXPIRED) {
    if (n == RC_PASSWD_EXPIRED) {
      n = 0;
      u = 0;
      setU8(s, SA_PSWDSTATE, 4);
    } else {
      setU8(s, SA_PSWDSTATE, n == 0 ? 4 : 3);
      u = 0;
    }
    result = RC_PASSWD_EXPIRED;
    viaRule1 = true;
  }
  // With n expired and u a failure, n is reset, so the rules below give SA_TWOIDRESULT 1 and the
  // first date. With u at 0 this rule does not apply and the pair ends as 2, the value on which
  // sessUpdatePassword acts.
  if (!viaRule1 && n == RC_PASSWD_EXPIRED && u != 0) {
    setU8(s, SA_PSWDSTATE, 2);
    result = RC_PASSWD_EXPIRED;
    n = 0;
  }
  if (n == RC_SIGNON_REFUSED_SECONDID) {
    setU8(s, SA_PSWDSTATE, 0);
    setU8(s, SA_TWOIDRESULT, 0);
    return RC_AUTH_FAILURE;
  }
  bool toRule6 = false;
  if (u == RC_SIGNON_REFUSED_SECONDID) {
    // If n failed too, clearing u leads the rules below to SA_TWOIDRESULT 2 and the second date,
    // while the result stays the refusal. If n is 0, the value is set here and those rules are
    // skipped.
    if (n != 0) {
      setU8(s, SA_PSWDSTATE, 6);
      result = RC_SIGNON_REFUSED_SECONDID;
      u = 0;
    } else {
      setU8(s, SA_TWOIDRESULT, 1);
      toRule6 = true;
    }
  }
  if (!toRule6) {
    if (n == 0) {
      setU8(s, SA_TWOIDRESULT, u != 0 ? 1 : 3);
    } else if (u != 0) {
      // Both codes failed, so neither identity is proved. The state goes back to 0 and the last
      // access date is left as it was.
      setU8(s, SA_PSWDSTATE, 0);
      setU8(s, SA_TWOIDRESULT, 0);
      return RC_AUTH_FAILURE;
    } else {
      setU8(s, SA_TWOIDRESULT, 2);
      secondDate = true;
    }
  }
  s->sessSetDate(s, SA_LASTACCESS, secondDate ? &d2 : &d1);
  return result;
}

}  // namespace

int sessHandshake(sess* s) {
  // Declared before the keys, so it is destroyed after them: the key material is wiped first and
  // then the password information is committed, on every return from here on.
  commitOnExit commit{s};
  handshakeKeys k;
  traceNum(TR_TRUSTED, 20041);
  int rc = handshakeStart(s, &k, &commit);
  if (rc != 0) return rc;

  unsigned char block[16];
  sealBlock(&k, block);
  rc = cuSignOnAuth(s, block, sizeof block);
  if (rc != 0) {
    logMsg(20042);
    logMsg(20043);
    return rc;
  }

  unsigned char* verb = s->sessGetVerbBuffer(s);
  rc = s->sessRecvVerb(s, verb);
  if (rc != 0) {
    logMsg(20044);
    return rc;
  }
  if (vbGetCode(verb) != VB_SignOnAuth) {
    logMsg(20045);
    return RC_INVALID_SESS_STATE;
  }
  vbText data;
  // Exactly 16 bytes are accepted, because the copy and openAnswer below work on a fixed block of
  // that size.
  if (vbReadSignOnAuth(verb, vbGetLength(verb), &data) != 0 || data.len != 16) {
    logMsg(20045);
    return RC_INVALID_SESS_STATE;
  }
  traceNum(TR_TRUSTED, 20046);
  unsigned char answer[16];
  std::memcpy(answer, data.ptr, 16);
  unsigned char proof[8];
  bool ok = openAnswer(&k, answer, proof);

  // The proof goes out before ok is tested, so the exchange runs its full length even when the
  // server's answer was wrong.
  rc = cuSignOnAuth(s, proof, sizeof proof);
  wipe(proof, sizeof proof);
  if (rc != 0) {
    logMsg(20048);
    logMsg(20049);
    return rc;
  }
  traceNum(TR_TRUSTED, 20047);

  if (!ok) {
    traceNum(TR_SESSION, 20050);
    // This flag makes sessAuthenticate read the pending result verb before it closes the
    // connection.
    setU8(s, SA_TRANSPORTFAIL, 1);
    setU8(s, SA_PSWDSTATE, 0);
    return RC_AUTH_FAILURE;
  }
  // Set only after the server's answer was found right and the proof was sent; returns before this
  // leave the password unproved.
  commit.proved = true;
  setU8(s, SA_AUTHVARIANT, 1);
  setU8(s, SA_PSWDSTATE, 1);
  return 0;
}

int sessHandshakeEx(sess* s) {
  commitOnExit commit{s};
  handshakeKeys k;
  traceNum(TR_TRUSTED, 20041);
  int rc = handshakeStart(s, &k, &commit);
  if (rc != 0) return rc;

  const char* second = str(s, SA_SECONDID);
  const bool sendSecond = second[0] != 0;
  // The node part is left out only for a second identity that differs from the node. No second
  // identity sends the node part alone, N1 with N1 sends both, and U1 with N1 sends only the
  // second. Both parts carry the same block because there is one password.
  const bool sendNode = !(sendSecond && std::strcmp(second, str(s, SA_NODENAME)) != 0);
  unsigned char block[16];
  sealBlock(&k, block);
  rc = cuSignOnAuthEx(s, block, sendNode ? 16 : 0, block, sendSecond ? 16 : 0);
  if (rc != 0) {
    logMsg(20042);
    logMsg(20043);
    return rc;
  }

  unsigned char a1[16], a2[16];
  // The lengths go in as buffer sizes and come back as what was received. A length of 0 means that
  // this part was not answered; anything but 0 or 16 is refused below.
  uint32_t l1 = sizeof a1, l2 = sizeof a2;
  rc = cuGetSignOnAuth(s, a1, &l1, a2, &l2);
  if (rc != 0) {
    logMsg(20044);
    return rc;
  }
  if ((l1 != 0 && l1 != 16) || (l2 != 0 && l2 != 16)) {
    logMsg(20045);
    return RC_INVALID_SESS_STATE;
  }
  traceNum(TR_TRUSTED, 20046);
  unsigned char p1[8] = {}, p2[8] = {};
  bool ok = false;
  // One matching answer is enough. openAnswer stands before the "|| ok" so that it runs for the
  // second answer too; turned round, a good first answer would skip it and p2 would be sent as
  // zeros.
  if (l1 == 16) ok = openAnswer(&k, a1, p1) || ok;
  if (l2 == 16) ok = openAnswer(&k, a2, p2) || ok;
  rc = cuSignOnAuthEx(s, p1, l1 ? 8 : 0, p2, l2 ? 8 : 0);
  wipe(p1, sizeof p1);
  wipe(p2, sizeof p2);
  if (rc != 0) {
    logMsg(20048);
    logMsg(20049);
    return rc;
  }
  traceNum(TR_TRUSTED, 20047);
  if (!ok) {
    traceNum(TR_SESSION, 20050);
    setU8(s, SA_PSWDSTATE, 0);
    return RC_AUTH_FAILURE;
  }
  commit.proved = true;
  setU8(s, SA_AUTHVARIANT, 1);
  setU8(s, SA_PSWDSTATE, 1);
  return 0;
}

// An authentication value of 0 skips the handshake, 1 runs it and any other value ends the
// session. In the first two cases the server's result verb is read next. Open registration returns
// at once, without a handshake or a result verb.
int sessAuthenticate(sess* s) {
  if (clientType(s) == SESS_CT_OPENREG) return 0;
  const bool twoId = twoIdSession(s);

  const int auth = u8(s, SA_AUTHENTICATION);
  if (auth == 0) {
    traceNum(TR_SESSION, 20017);
    if (u32(s, SA_PSWDAUTH) == 1) setU8(s, SA_TWOIDRESULT, u8(s, SA_SECONDIDSTATE));
    setU8(s, SA_AUTHVARIANT, 0);
  } else if (auth != 1) {
    logMsg(20020);
    closeSession(s);
    return RC_INVALID_SESS_STATE;
  } else {
    // Drops the key of an earlier sign-on before the handshake sets its own.
    s->sessSetSessionKey(s, nullptr);
    traceNum(TR_SESSION, 20018);
    int rc = twoId ? sessHandshakeEx(s) : sessHandshake(s);
    if (rc != 0) {
      if (rc == RC_AUTH_FAILURE && u8(s, SA_TRANSPORTFAIL) == 1 && s->sessIsSignedOn(s))
        drainAuthResult(s, twoId);
      logMsg(20019);
      closeSession(s);
      return rc;
    }
  }

  int result;
  if (!twoId) {
    DateTime date{};
    result = cuAuthResult(s, &date);
    if (result == 0) {
      // With a single identity the state is 1, so sessUpdatePassword, which needs a result of 2,
      // does nothing.
      setU8(s, SA_TWOIDRESULT, u8(s, SA_SECONDIDSTATE));
      s->sessSetDate(s, SA_LASTACCESS, &date);
    } else {
      setU8(s, SA_PSWDSTATE, 0);
      setU8(s, SA_TWOIDRESULT, 0);
    }
  } else {
    int n = 0, u = 0;
    DateTime d1{}, d2{};
    result = cuAuthResultEx(s, &n, &u, &d1, &d2, nullptr, nullptr);
    // The rules judge a reply that arrived; a failure to read one stands.
    if (result == 0 || result == RC_AUTH_FAILURE) result = judgeTwoIdResult(s, result, n, u, d1, d2);
  }
  if (result != 0) {
    logMsg(20021);
    closeSession(s);
    return result;
  }
  return 0;
}

// Acts when the sign-on ended with SA_TWOIDRESULT 2, sending the server a password through
// cuVerUpd. It also needs passwordAccess 1 or a second identity equal to the node; in other cases
// it returns 0 without traffic.
int sessUpdatePassword(sess* s) {
  optionBlock* ob = options(s);
  if (!ob || ob->virtualMachine == 1 || u8(s, SA_TWOIDRESULT) != 2) return 0;
  if (!(ob->passwordAccess == 1 || u8(s, SA_SECONDIDSTATE) == 3)) return 0;

  char newPassword[SESS_PASSWORD_SIZE];
  // Different names get a newly generated password. When they are the same, the password just used
  // for the sign-on is sent.
  if (std::strcmp(ob->machineName, str(s, SA_SECONDID)) != 0) {
    if (pswdGenerate(newPassword) != 0) return RC_NO_MEMORY;
  } else {
    copyField(newPassword, sizeof newPassword, s->sessGetPasswordBuf(s));
  }
  int rc = cuVerUpd(s, newPassword, 0);
  if (rc == 0) {
    // The new password is put into the session for the commit and the former one is put back
    // afterwards, whether or not the commit worked. The current session goes on with the password
    // it signed on with.
    char kept[SESS_PASSWORD_SIZE];
    copyField(kept, sizeof kept, s->sessGetPasswordBuf(s));
    s->sessSetPassword(s, newPassword);
    pswdSetObtained(infoOf(s));
    rc = pswdCommit(s);
    s->sessSetPassword(s, kept);
    wipe(kept, sizeof kept);
  }
  wipe(newPassword, sizeof newPassword);
  return rc;
}

// ==== password prompts and renewal ====

int sessPromptPassword(sess* s) {
  // The prompt writes straight into the session's buffer, with one byte held back for the end of
  // the string. A password that is already there is kept and nobody is asked.
  char* buf = s->sessGetPasswordBuf(s);
  if (buf[0]) return 0;
  const bool twoId = twoIdMode(s);
  promptPasswordRec rec{};
  copyField(rec.identity, sizeof rec.identity, promptIdentity(s, twoId));
  rec.password = buf;
  rec.capacity = SESS_PASSWORD_SIZE - 1;
  rec.userWord = s->sessGetPromptData(s);
  rec.twoId = twoId ? 1 : 0;
  int rc = sessPrompt(s, PROMPT_PASSWORD, &rec);
  // Passwords are compared without case: keep it as the server stores it.
  if (rc == 0) nlGetStrTable()->strUpr(buf);
  return rc;
}

// With stored information the password is renewed without asking; otherwise the user is prompted.
// Both ways change it over a verifier connection, so on success that is closed and a normal
// sign-on follows, whose code is returned.
int sessHandleExpiredPassword(sess* s) {
  int rc = s->sessGetPasswordInfo(s) ? s->sessRenewPassword(s) : sessPromptNewPassword(s);
  if (rc == 0) {
    notice(s, NOTICE_PSWD_CHANGED);
    closeSession(s);
    return sessOpenSignOn(s);
  }
  notice(s, NOTICE_PSWD_CHANGE_FAILED);
  // A refused update leaves the update verifier's connection open: the
  // caller's next attempt opens anew.
  if (s->sessIsSignedOn(s) || s->sessIsOpened(s)) closeSession(s);
  return rc;
}

// Signs on as an update verifier, replaces the password by a generated one and stores it. There is
// no return between changing the client type and restoring it, and one added there would leave the
// session with the verifier's type.
int sessRenewPassword(sess* s) {
  const uint8_t savedCt = (uint8_t)clientType(s);
  setU8(s, SA_CLIENTTYPE, SESS_CT_NODEUPDVERIFIER);
  int rc = sessOpenSignOn(s);
  if (rc != 0) {
    s->sessClearPassword(s);
    // A broken connection says nothing about the stored password: a
    // service could not ask for another one.
    if (rc > 0) psDeletePasswordFile(s);
  } else {
    char newPassword[SESS_PASSWORD_SIZE];
    rc = pswdGenerate(newPassword) == 0 ? 0 : RC_NO_MEMORY;
    if (rc == 0) rc = s->sessGetPassword(s);
    if (rc == 0) rc = cuPasswordUpdate(s, newPassword);
    if (rc == 0) {
      pswdInfo* info = infoOf(s);
      // The session takes the new password only after the server has accepted the change; before
      // that the old one is still valid.
      s->sessSetPassword(s, newPassword);
      // The store must not drop the new password as one it read.
      setU32(s, SA_PSWDFROMSTORE, 0);
      pswdSetObtained(info);
      pswdSetGenerated(info);
      // A failed store is announced but does not change rc, because the server already holds the
      // new password and the session can go on with it.
      if (pswdCommit(s) != 0) {
        storeFailedNotice(s);
      }
    }
    wipe(newPassword, sizeof newPassword);
  }
  setU8(s, SA_CLIENTTYPE, savedCt);
  return rc;
}

namespace {

// The saved sign-on form, node name and client type of the password flows.
struct savedIdentity {
  uint8_t clientType, signOnForm;
  char nodeName[SESS_TEXT_SIZE];
  bool nodeChanged = false;
  void save(sess* s) {
    // The :: is needed: inside the struct the plain name means the member, not the helper
    // function.
    clientType = (uint8_t)::clientType(s);
    signOnForm = u8(s, SA_SIGNONFORM);
    copyField(nodeName, sizeof nodeName, str(s, SA_NODENAME));
  }
  void restoreFormAndNode(sess* s) {
    setU8(s, SA_SIGNONFORM, signOnForm);
    // The node name is written back only if a flow replaced it. Clearing the flag lets restore
    // follow an earlier restoreFormAndNode without writing it twice.
    if (nodeChanged) s->sessSetStr(s, SA_NODENAME, nodeName);
    nodeChanged = false;
  }
  void restore(sess* s) {
    restoreFormAndNode(s);
    setU8(s, SA_CLIENTTYPE, clientType);
  }
};

// The second identity is the node itself (attribute 53 is 3).
bool sameIdentity(sess* s) { return u8(s, SA_SECONDIDSTATE) == 3; }

// The password-change record of prompt types 2 and 4.
void fillChangeRecord(sess* s, promptChangeRec* rec, bool twoId, char* newPassword) {
  copyField(rec->identity, sizeof rec->identity, promptIdentity(s, twoId));
  // Points at the session's own buffer, so an old password entered in the prompt is the one the
  // next sign-on uses. The new one stays in the caller's buffer, which the caller has to wipe.
  rec->oldPassword = s->sessGetPasswordBuf(s);
  rec->newPassword = newPassword;
  rec->capacity = SESS_PASSWORD_SIZE - 1;
  rec->twoId = twoId ? 1 : 0;
}

}  // namespace

// Asks for the old and new password and then changes one or two passwords on the server.
// SA_PSWDSTATE selects them: 2 is the node's, 3 the second identity's and 4 both. It does not
// store the result; that is left to the sign-on that follows.
int sessPromptNewPassword(sess* s) {
  int engineCt;
  int rc = engineClientType(&engineCt);
  if (rc != 0) return rc;
  optionBlock* ob = options(s);
  const bool twoId = twoIdMode(s);
  if (twoId && empty(str(s, SA_SECONDID)) && ob) s->sessSetStr(s, SA_SECONDID, ob->machineName);

  // The application interface's callback gets the same record as the
  // others: it may use it or ignore it.
  char newPassword[SESS_PASSWORD_SIZE] = "";
  promptChangeRec rec{};
  fillChangeRecord(s, &rec, twoId, newPassword);
  rc = sessPrompt(s, PROMPT_OLD_NEW_PASSWORD, &rec);
  if (rc != 0) {
    wipe(newPassword, sizeof newPassword);
    return rc;
  }

  savedIdentity saved;
  saved.save(s);
  bool nodeToo = false;
  if (!twoId) {
    setU8(s, SA_CLIENTTYPE, clientType(s) >= SESS_CT_ADMINCONSOLE ? SESS_CT_ADMINUPDVERIFIER : SESS_CT_NODEUPDVERIFIER);
  } else {
    const int state = u8(s, SA_PSWDSTATE);
    if (state == 2) {
      setU8(s, SA_CLIENTTYPE, SESS_CT_NODEUPDVERIFIER);
    } else if (state == 3 || state == 4) {
      // The second identity's password is changed by signing on under its name.
      // sessGetSignOnIdentity leaves that name alone for this client type.
      setU8(s, SA_CLIENTTYPE, SESS_CT_ADMINUPDVERIFIER);
      setU8(s, SA_SIGNONFORM, 1);
      s->sessSetStr(s, SA_NODENAME, str(s, SA_SECONDID));
      saved.nodeChanged = true;
      // A second identity that is the node itself has one password: the
      // first update changed it, and a second would present the old one.
      nodeToo = state == 4 && !sameIdentity(s);
    } else {
      wipe(newPassword, sizeof newPassword);
      // Nothing has been altered on the session in this branch, so there is nothing to restore.
      return RC_TWOID_PSWD_STATE;
    }
  }

  rc = sessOpenSignOn(s);
  if (rc == 0) rc = cuPasswordUpdate(s, newPassword);
  // In state 4 with node N1 and second identity U1, the first pass changed U1. This one closes,
  // puts N1 back and repeats the update for the node with the same new password.
  if (rc == 0 && nodeToo) {
    closeSession(s);
    setU8(s, SA_CLIENTTYPE, SESS_CT_NODEUPDVERIFIER);
    saved.restoreFormAndNode(s);
    rc = sessOpenSignOn(s);
    if (rc == 0) rc = cuPasswordUpdate(s, newPassword);
  }
  // Set only after the last pass, because the second sign-on still has to present the old
  // password.
  if (rc == 0) s->sessSetPassword(s, newPassword);
  wipe(newPassword, sizeof newPassword);
  saved.restore(s);
  return rc;
}

int sessOpenRegistration(sess* s) {
  optionBlock* ob = options(s);
  if (!ob) return RC_INVALID_SESS_STATE;
  promptRegistrationRec rec{};
  copyField(rec.nodeName, sizeof rec.nodeName, ob->machineName);
  copyField(rec.password, sizeof rec.password, s->sessGetPasswordBuf(s));
  int rc = sessPromptRegistration(s, &rec);
  if (rc != 0) {
    wipe(&rec, sizeof rec);
    closeSession(s);
    // A cancel also terminates the session; other prompt results only close it.
    if (rc == RC_ABORT_BY_USER) s->sessTerminate(s);
    return rc;
  }
  s->sessSetPassword(s, rec.password);

  const uint8_t savedCt = (uint8_t)clientType(s);
  // With this client type sessAuthenticate returns at once, as the node cannot prove a password
  // before it is registered. The former type is restored before the final sign-on, which
  // authenticates normally.
  setU8(s, SA_CLIENTTYPE, SESS_CT_OPENREG);
  rc = sessOpenSignOn(s);
  if (rc == 0) rc = cuOpenReg(s, s->sessGetPasswordBuf(s), rec.contact);
  wipe(&rec, sizeof rec);
  setU8(s, SA_CLIENTTYPE, savedCt);
  closeSession(s);
  if (rc != 0) {
    notice(s, NOTICE_REGISTRATION_FAILED);
    return rc;
  }
  pswdSetObtained(infoOf(s));
  // Failing to store the password is announced, but the registration stands and the sign-on goes
  // ahead.
  if (pswdCommit(s) == -1) {
    storeFailedNotice(s);
  }
  return sessOpenSignOn(s);
}

// ==== the password-change command ====

int sessChangePassword(sess* s, const char* oldPassword, const char* newPassword) {
  // Changes the password at the user's request: it prompts, closes the current connection, updates
  // one or two identities over verifier connections and then, except for the command-line backup
  // client, establishes the session again.
  int engineCt;
  int rc = engineClientType(&engineCt);
  if (rc != 0) return rc;
  optionBlock* ob = options(s);
  if (!ob) return RC_INVALID_SESS_STATE;
  const bool twoId = twoIdMode(s);

  // A password the server cannot keep is refused before anything is sent,
  // and said so as any refused change is.
  const bool tooLong = (!empty(oldPassword) && std::strlen(oldPassword) > CU_PASSWORD_MAX) ||
                       (!empty(newPassword) && std::strlen(newPassword) > CU_PASSWORD_MAX);
  if (tooLong) {
    notice(s, NOTICE_PSWD_CHANGE_FAILED);
    return RC_PASSWORD_LENGTH;
  }
  if (!empty(oldPassword)) {
    s->sessSetPassword(s, oldPassword);
  } else {
    // No password left from an earlier sign-on may pass for the old one the user has to give.
    s->sessClearPassword(s);
  }
  char newBuf[SESS_PASSWORD_SIZE] = "";
  if (!empty(newPassword)) {
    copyField(newBuf, sizeof newBuf, newPassword);
  }

  if (twoId && empty(str(s, SA_SECONDID))) s->sessSetStr(s, SA_SECONDID, ob->machineName);
  char identity[SESS_TEXT_SIZE];
  copyField(identity, sizeof identity, promptIdentity(s, twoId));
  promptChangeRec rec{};
  fillChangeRecord(s, &rec, twoId, newBuf);
  rc = sessPrompt(s, PROMPT_CHANGE_PASSWORD, &rec);
  if (rc != 0) {
    wipe(newBuf, sizeof newBuf);
    return rc;
  }

  closeSession(s);
  savedIdentity saved;
  saved.save(s);
  bool nodeToo = false;
  if (!twoId) {
    setU8(s, SA_CLIENTTYPE, clientType(s) >= SESS_CT_ADMINCONSOLE ? SESS_CT_ADMINUPDVERIFIER : SESS_CT_NODEUPDVERIFIER);
  } else {
    // The choice rests on the last sign-on's result: 2 changes the second identity, 3 both, any
    // other value the node. It is read before the sign-ons below, which set this attribute anew.
    const int result = u8(s, SA_TWOIDRESULT);
    if (result == 2 || result == 3) {
      setU8(s, SA_CLIENTTYPE, SESS_CT_ADMINUPDVERIFIER);
      setU8(s, SA_SIGNONFORM, 1);
      s->sessSetStr(s, SA_NODENAME, identity);
      saved.nodeChanged = true;
      nodeToo = result == 3 && !sameIdentity(s);
    } else {
      setU8(s, SA_CLIENTTYPE, SESS_CT_NODEUPDVERIFIER);
    }
  }

  if (s->sessIsUninit(s)) {
    // The password source becomes the prompt, which returns at once when the buffer is filled. The
    // old password given for this command is therefore used, not a stored one.
    s->sessGetPassword = s->sessPromptPassword;
    s->sessSetSignOnParms(s, ob->tcpServerAddr, (uint32_t)ob->tcpPortNum, ob->machineName,
                          (uint16_t)ob->commMethod, (uint32_t)ob->useExtendedDataVerb, ob->language);
    rc = s->sessInit(s);
    if (rc != 0) {
      wipe(newBuf, sizeof newBuf);
      saved.restore(s);
      return rc;
    }
  }

  const bool apiLike = engineCt == ctCLAPI || engineCt == ctCLDIAGENT;
  int changeRc = 0;
  bool final137 = false;
  if (clientType(s) == SESS_CT_ADMINUPDVERIFIER) {
    rc = sessOpenSignOn(s);
    if (rc == 0) rc = cuPasswordUpdate(s, newBuf);
    if (rc == 0) {
      if (!nodeToo) {
        s->sessSetPassword(s, newBuf);
        notice(s, NOTICE_PSWD_CHANGED);
        if (u8(s, SA_AUTHENTICATION) == 0) notice(s, NOTICE_AUTHENTICATION_OFF);
      } else {
        closeSession(s);
        // Switching the type is what makes the second block below run. After a failed first change
        // the type stays as it was and the node's password is not touched.
        setU8(s, SA_CLIENTTYPE, SESS_CT_NODEUPDVERIFIER);
      }
    } else {
      // A refused change must not end as a success of the command.
      notice(s, NOTICE_PSWD_CHANGE_FAILED);
      changeRc = rc;
      if (apiLike) final137 = true;
    }
  }
  // Has to come before the node's pass, which would otherwise still sign on under the second
  // identity's name.
  saved.restoreFormAndNode(s);

  if (clientType(s) == SESS_CT_NODEUPDVERIFIER) {
    rc = sessOpenSignOn(s);
    if (rc == 0) rc = cuPasswordUpdate(s, newBuf);
    if (rc == 0) {
      s->sessSetPassword(s, newBuf);
      pswdSetObtained(infoOf(s));
      if (pswdCommit(s) == -1) {
        storeFailedNotice(s);
      }
      notice(s, NOTICE_PSWD_CHANGED);
      if (u8(s, SA_AUTHENTICATION) == 0) notice(s, NOTICE_AUTHENTICATION_OFF);
    } else {
      s->sessClearPassword(s);
      notice(s, NOTICE_PSWD_CHANGE_FAILED);
      changeRc = rc;
      if (apiLike) final137 = true;
    }
  }
  wipe(newBuf, sizeof newBuf);

  closeSession(s);
  // Form and node name are already back, so only the client type is left to restore before the
  // session is established again.
  setU8(s, SA_CLIENTTYPE, saved.clientType);
  if (engineCt == ctCLBackup) {
    s->sessTerminate(s);
    return changeRc;
  }
  rc = sessEstablish(s);
  // The API and agent clients are told of a refused change even when the new establishment
  // succeeded.
  if (final137) return RC_AUTH_FAILURE;
  return rc;
}

// ==== the object-set session ====

sess* newObjectSetSession(sess* s) {
  // Creates a second session that carries over the identity, the password and their states from s.
  // The new object goes to the caller; null comes back when s, its option block or the new object
  // is missing.
  if (!s) return nullptr;
  optionBlock* ob = options(s);
  if (!ob) return nullptr;
  const int32_t savedAccess = ob->passwordAccess;
  // The option block also serves s, so the value is changed only while the object is created and
  // is put back before the null test. The new session gets its password directly below.
  ob->passwordAccess = 0;
  sess* n = new_SessObj(ob);
  ob->passwordAccess = savedAccess;
  if (!n) return nullptr;

  n->sessSetUChar(n, SA_PSWDSTATE, u8(s, SA_PSWDSTATE));
  n->sessSetUChar(n, SA_SECONDIDSTATE, u8(s, SA_SECONDIDSTATE));
  n->sessSetUChar(n, SA_TWOIDRESULT, u8(s, SA_TWOIDRESULT));
  n->sessSetULong(n, SA_PSWDAUTH, u32(s, SA_PSWDAUTH));
  n->sessSetStr(n, SA_SECONDID, str(s, SA_SECONDID));
  if (!empty(ob->machineName) && empty(n->sessGetStr(n, SA_SECONDID))) n->sessSetStr(n, SA_SECONDID, ob->machineName);
  n->sessSetPassword(n, s->sessGetPasswordBuf(s));
  n->sessSetUShort(n, SA_COMMMETHOD, COMM_METHOD_QVTEM);
  n->sessSetUChar(n, SA_VSMODE, VS_MODE_OBJECTSET);
  return n;
}

// ==== session information ====

int sessQueryInfo(sess* s) {
  promptSessionInfoRec rec{};
  if (!s->sessIsSignedOn(s)) {
    copyField(rec.serverName, sizeof rec.serverName, "NOT CONNECTED");
  } else {
    copyField(rec.serverName, sizeof rec.serverName, str(s, SA_SERVERNAME));
    copyField(rec.serverType, sizeof rec.serverType, str(s, SA_SERVERTYPE));
    uint16_t v, r, l, sl;
    s->sessGetServerVersion(s, &v, &r, &l, &sl);
    msgText(rec.version, sizeof rec.version, 11371, (int)v, (int)r, (int)l, (int)sl);
    DateTime last;
    s->sessGetDate(&last, s, SA_LASTACCESS);
    char dateText[DT_DATE_TEXT_SIZE], timeText[DT_TIME_TEXT_SIZE];
    dateToText(&last, dateText, timeText);
    msgText(rec.lastAccess, sizeof rec.lastAccess, 11372, dateText, timeText);
    msgText(rec.byte14, sizeof rec.byte14, u8(s, SA_RESP15) == 1 ? 11373 : 11374);
    msgText(rec.byte13, sizeof rec.byte13, u8(s, SA_RESP14) == 1 ? 11373 : 11374);
    const uint16_t band = s->sessGetUShort(s, SA_BANDVALUE);
    // For example, a value of 0 gives 1175, 3 gives 1173, 5 gives 1172, and 8 or more gives 1171.
    const unsigned bandMsg = band == 0 ? 1175 : band == 1 ? 1174 : band <= 3 ? 1173 : band <= 7 ? 1172 : 1171;
    msgText(rec.band, sizeof rec.band, bandMsg);
  }
  copyField(rec.node, sizeof rec.node, str(s, SA_NODENAME));
  copyField(rec.owner, sizeof rec.owner, str(s, SA_OWNER));
  copyField(rec.fromNode, sizeof rec.fromNode, str(s, SA_FROMNODE));
  copyField(rec.fromOwner, sizeof rec.fromOwner, str(s, SA_FROMOWNER));
  return sessPrompt(s, PROMPT_SESSION_INFO, &rec);
}

// ==== restart ====

namespace {

void remainingText(DsTimer* timer, char* out, size_t size) {
  long h, m, sec;
  // Adding 0.5 rounds to the nearest second: 89.6 seconds left become 90 and show as 00:01:30,
  // with a colon when the locale table has no separator.
  secondsToHms((long)(timerRemaining(timer) + 0.5), &h, &m, &sec);
  char sep = nlGetStrTable()->timeSep;
  if (!sep) sep = ':';
  std::snprintf(out, size, "%02ld%c%02ld%c%02ld", h, sep, m, sep, sec);
}

}  // namespace

// Tries to sign on again after a lost connection, waiting an interval before each attempt, until
// one succeeds, a positive code ends it, the callback stops it or the time is up. Without a
// callback it carries on as if each answer were to continue.
int restartSession(sess* s, restartCallback callback, void* userData) {
  optionBlock* ob = options(s);
  if (!ob || ob->commRestartDuration == 0) return RC_NO_RESTART;
  auto call = [&](int code, const char* text) { return callback ? callback(s, code, userData, text) : RESTART_CB_CONTINUE; };

  // A callback that stops the restart with 0 must not make it look done.
  auto stop = [](int answer) { return answer == 0 ? RC_ABORT_BY_USER : answer; };
  int rc = call(RESTART_CB_START, "");
  // Returns before the policy set is disabled, so there is nothing to undo.
  if (rc != RESTART_CB_CONTINUE) return stop(rc);
  const unsigned duration = ob->commRestartDuration;
  const bool unlimited = duration == RESTART_NO_TIME_LIMIT;

  logCatalogue(1809);
  void* psq = s->sessGetPolicySet(s);
  // The policy set is off while the loop runs. From here on every exit has to pass psqEnableOp at
  // the end, which is why the loop leaves with break and not with return.
  psqDisableOp(psq);
  DsTimer* total = timerCreate();
  DsTimer* interval = timerCreate();
  bool success = false;
  if (!total || !interval) {
    rc = RC_NO_MEMORY;
  } else {
    timerStart(total, duration * 60.0);
    // A session that still counts as open is closed first, so that the
    // open below is allowed.
    if (s->sessIsSignedOn(s) || s->sessIsOpened(s)) s->sessClose(s);
    for (;;) {
      // An interval of 0 tries again at once (a timer armed for 0 seconds
      // would never run out).
      timerStart(interval, ob->commRestartInterval);
      bool halted = false;
      // Wakes about once a second, so the callback can show the time left and stop the restart
      // without waiting out the interval.
      while (ob->commRestartInterval != 0 && !timerExpired(interval)) {
        Sleep(1000);
        char text[32];
        remainingText(interval, text, sizeof text);
        int answer = call(RESTART_CB_WAITING, text);
        if (answer != RESTART_CB_CONTINUE) {
          rc = stop(answer);
          halted = true;
          break;
        }
      }
      if (halted) break;

      rc = sessOpenSignOn(s);
      if (rc == 0 && u32(s, SA_RESULT19) != 0) {
        // Cleared so that a later restart does not act on it again. The sign-on itself worked, but
        // the restart ends with its own code and not as a success.
        setU32(s, SA_RESULT19, 0);
        call(RESTART_CB_RESULT19, "");
        closeSession(s);
        rc = RC_RESTART_RESULT19;
        break;
      }
      if (rc == 0 && clientType(s) == SESS_CT_SCHEDULED && s->restartHook) {
        rc = s->restartHook(s);
        // A failed hook counts as a failed attempt: the next one opens anew.
        if (rc != 0) closeSession(s);
      }
      if (rc == 0) {
        s->sessSetLong(s, SA_RESTARTCOUNT, s->sessGetLong(s, SA_RESTARTCOUNT) + 1);
        success = true;
        break;
      }
      // A positive code ends the restart, while negative ones are tried again until the time runs
      // out.
      if (rc > 0) break;
      // Checked only after a failed attempt, so the limit does not cut off the first one. With a
      // duration of 1 minute and an interval of 45 seconds, attempts come at about 45 and 90
      // seconds, and the loop ends after the second.
      if (timerExpired(total) && !unlimited) break;
    }
  }
  timerDestroy(interval);
  timerDestroy(total);
  psqEnableOp(psq);
  if (success) {
    call(RESTART_CB_SUCCESS, "");
    logCatalogue(1810);
  } else {
    call(RESTART_CB_FAILURE, "");
    logCatalogue(1811);
  }
  // A negative code left from the last attempt or the callback becomes RC_NO_RESTART; other codes
  // are passed on as they are.
  return rc >= 0 ? rc : RC_NO_RESTART;
}
