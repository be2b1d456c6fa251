#include "dcobj.h"
#include "encrypt.h"
#include "engine.h"
#include "engseams.h"
#include "fioattr.h"
#include "sysobjlink.h"
#include "taskstat.h"

void engineInstallSeams() {
  engSeams* s = engGetSeams();
  s->dc_InitDcGlobal = dc_InitDcGlobal;
  s->dc_TermDcGlobal = dc_TermDcGlobal;
  s->keyInitKeyRing = keyInitKeyRing;
  s->keyTermKeyRing = keyTermKeyRing;
  engInstallSysState();
  // Archive with deletion removes each file once the server committed it.
  engSetFioDelete([](void* spec) { return fioDelete(static_cast<fileSpec*>(spec)); });
}
