// cfgwiz: the service set-up program.  The framework's application object
// exists before the program starts; its start-up does all the work in modal
// windows and never enters a message loop.
#include "cgsetup.h"
#include "cgwinglue.h"

namespace {
DSetupApp theApp;
}

int main(int argc, char** argv) {
  cgInstallWindowUi();
  cgStartScriptedRun();
  theApp.InitInstance(argc, argv);
  int rc = theApp.ExitInstance();
  cgEndScriptedRun();
  return rc;
}
