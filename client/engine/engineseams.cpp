#include "dcobj.h"
#include "encrypt.h"
#include "engine.h"
#include "engseams.h"

void engineInstallSeams() {
  engSeams* s = engGetSeams();
  s->dc_InitDcGlobal = dc_InitDcGlobal;
  s->dc_TermDcGlobal = dc_TermDcGlobal;
  s->keyInitKeyRing = keyInitKeyRing;
  s->keyTermKeyRing = keyTermKeyRing;
}
