// Hands this folder's services to the lower layers that call up into it.
#include "commobj.h"
#include "des.h"
#include "engseams.h"
#include "optvalues.h"
#include "psq.h"
#include "pswd.h"
#include "sess.h"
#include "sessctl.h"
#include "shmchan.h"
#include "srvopt.h"
#include "srvseam.h"
#include "tcpip.h"
#include "verbs.h"
#include "verbs_opt.h"
#include "verbs_query.h"
#include "verbs_sched.h"

namespace {

int tcpWindowLimit(int kb) {
  int out = kb;
  psTcpAdjustWindowSize(kb, 1, TCP_MAX_WINDOW_KB, &out);
  return out;
}

int serverCodePage(sess* s) { return s->sessGetUChar(s, SA_SERVERCP); }
int serverSupports(sess* s, int bit) { return s->sessServerSupports(s, bit); }
optionBlock* sessionOptions(sess* s) { return s->sessGetOptionBlock(s); }

// The class a query answer names, in the session's policy set: another
// node's set when one was fetched (FROMNODE), else the own node's.  An id
// the set does not hold resolves to no class (not "<Unknown>"), so that the
// callers can tell it and rebind the object.
uint32_t answerClass(sess* s, uint32_t classId, int) {
  auto* psq = static_cast<psqObj*>(s ? s->sessGetPolicySet(s) : nullptr);
  if (!psq) return 0;
  const mgmtClass* c = psqFindMCById(psq, classId, 1);
  const policySet* set = psqGetPolicySet(psq, 1);
  return c && set && c != set->unknownClass ? psqClassHandle(c) : 0;
}

}  // namespace

void commInstallServerUnits() {
  const optSrvSeam seam = {cuOptQry,       cuGetOptQryResp, cuPSQry,        cuGetPSQryResp,
                           serverCodePage, serverSupports,  sessionOptions, cuConvertFromServerCP};
  optSrvSeamInstall(&seam);
  sessCtlOps ctl{};
  ctl.optSendQuery = optSendQuery;
  ctl.psqQuery = psqQueryForSession;
  ctl.psqEnable = psqEnableForSession;
  ctl.psqDisable = psqDisableForSession;
  sessCtlInstallOps(&ctl);
  sessUnitOps ops = sessCurrentUnitOps();
  ops.newPolicySet = psqNewForSession;
  ops.deletePolicySet = psqDeleteForSession;
  sessInstallUnitOps(&ops);
  cuSetMgmtClassLookup(answerClass);
}

void commInstallSeams() {
  engSeams* s = engGetSeams();
  s->commInitMethodTable = commInitMethodTable;
  s->commInitLock = commInitLock;
  s->commTermLock = commTermLock;
  s->commUnloadAllMethods = commUnloadAllMethods;
  s->commStopInProcessServers = qvtStopVirtualServer;
  optGetValueSeams()->tcpWindowLimit = tcpWindowLimit;
  desInstallSeam();
  pswdInstallEngineSeams();
  // The session's sign-on control and password source.
  sessUnitOps ops = sessCurrentUnitOps();
  sessCtlFillUnitOps(&ops);
  pswdFillUnitOps(&ops);
  sessInstallUnitOps(&ops);
  commInstallServerUnits();
}
