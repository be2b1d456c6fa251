#include "dcobj.h"
#include "encrypt.h"
#include "engine.h"
#include "engseams.h"
#include "fioattr.h"
#include "sysobjlink.h"
#include "taskstat.h"
#include "vserver.h"

void engineInstallSeams() {
  engSeams* s = engGetSeams();
  s->dc_InitDcGlobal = dc_InitDcGlobal;
  s->dc_TermDcGlobal = dc_TermDcGlobal;
  s->keyInitKeyRing = keyInitKeyRing;
  s->keyTermKeyRing = keyTermKeyRing;
  engInstallSysState();
  // Restores from a backup set on local media reach the in-process server.
  vsInstallQvtHooks();
  // Archive with deletion removes each file once the server committed it.
  engSetFioDelete([](void* spec) { return fioDelete(static_cast<fileSpec*>(spec)); });
}
