// What the client's verb operations share.
#include "verbs_cu.h"
#include "optblock.h"
#include "psconsole.h"
#include "rc.h"
#include "sess.h"
#include "trace.h"
#include "verbs.h"

namespace cuv {

// Gives the verb operations access to the session's verb buffer and one way to report failures.
// Received verbs land in the same buffer that outgoing verbs are built in, so length and code
// describe whatever was put there last. Read what you need before building the next verb.
unsigned char* buf(sess* s) { return s->sessGetVerbBuffer(s); }
uint32_t room(sess* s) { return sessGetVerbBufferSize(s); }
size_t received(sess* s) { return vbGetLength(buf(s)); }
uint32_t code(sess* s) { return vbGetCode(buf(s)); }
int cp(sess* s) { return s->sessGetUChar(s, SA_SERVERCP); }

int outOfSequence(sess* s, unsigned msg) {
  traceLogErrorMsg(ORVA_FILE, __LINE__, TR_VERBINFO, msg, (int)code(s));
  psVerbErrorHook();
  return RC_INVALID_SESS_STATE;
}

int malformed(sess* s, const char* fn) {
  TRACE_LOG_ERROR(TR_VERBINFO, "%s: malformed verb received: code %X, length %u.\n", fn, code(s),
                  vbGetLength(buf(s)));
  psVerbErrorHook();
  return RC_INVALID_SESS_STATE;
}

int abortReason(sess* s, uint8_t reason, const char* fn) {
  return reason != 0 ? reason : malformed(s, fn);
}

int clientType() {
  // Stays -1 without an option object, so apiClient is then false.
  int ct = -1;
  optionObject* obj = optGetCurrentOptionObject();
  if (obj) optGetClientType(obj, &ct);
  return ct;
}

bool apiClient() { return clientType() == ctCLAPI; }

int send(sess* s, unsigned char* verb, unsigned msg) {
  int rc = s->sessSendVerb(s, verb);
  // The message only adds a log entry: the failure code is returned with msg 0 too.
  if (rc != 0 && msg) traceLogErrorMsg(ORVA_FILE, __LINE__, TR_VERBINFO, msg);
  return rc;
}

int recv(sess* s, unsigned msg) {
  int rc = s->sessRecvVerb(s, buf(s));
  if (rc != 0 && msg) traceLogErrorMsg(ORVA_FILE, __LINE__, TR_VERBINFO, msg);
  return rc;
}

void logMsg(unsigned msg) { traceLogErrorMsg(ORVA_FILE, __LINE__, TR_VERBINFO, msg); }
void logMsgInt(unsigned msg, int value) { traceLogErrorMsg(ORVA_FILE, __LINE__, TR_VERBINFO, msg, value); }

}  // namespace cuv

namespace cuv {
bool check(bool cond, const char* text, const char* file, int line) {
  if (!cond) traceLogError(file, (unsigned)line, TR_VERBINFO, "Assertion failed: %s, file %s, line %d\n", text, file, line);
  // The condition is handed back so that CU_CHECK can stand inside an if; the caller must still
  // return itself.
  return cond;
}
}  // namespace cuv
