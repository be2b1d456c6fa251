// Hands this folder's services to the lower layers that call up into it.
#include "commobj.h"
#include "des.h"
#include "engseams.h"
#include "optvalues.h"
#include "pswd.h"
#include "sess.h"
#include "sessctl.h"
#include "tcpip.h"

namespace {

int tcpWindowLimit(int kb) {
  int out = kb;
  psTcpAdjustWindowSize(kb, 1, TCP_MAX_WINDOW_KB, &out);
  return out;
}

}  // namespace

void commInstallSeams() {
  engSeams* s = engGetSeams();
  s->commInitMethodTable = commInitMethodTable;
  s->commInitLock = commInitLock;
  s->commTermLock = commTermLock;
  s->commUnloadAllMethods = commUnloadAllMethods;
  optGetValueSeams()->tcpWindowLimit = tcpWindowLimit;
  desInstallSeam();
  pswdInstallEngineSeams();
  // The session's sign-on control and password source; the entries of
  // units above (the policy set) stay as they are.
  sessUnitOps ops = sessCurrentUnitOps();
  sessCtlFillUnitOps(&ops);
  pswdFillUnitOps(&ops);
  sessInstallUnitOps(&ops);
}
