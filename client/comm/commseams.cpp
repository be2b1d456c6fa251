// Hands this folder's services to the lower layers that call up into it.
#include "commobj.h"
#include "engseams.h"
#include "optvalues.h"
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
}
