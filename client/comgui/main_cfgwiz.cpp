// cfgwiz: the service set-up program.  The framework's application object
// exists before the program starts; its start-up does all the work in modal
// windows and never enters a message loop.
#include "cgmsgbox.h"
#include "cgsetup.h"
#include "cgwinutil.h"

namespace {
DSetupApp theApp;
}

int main(int argc, char** argv) {
  cgSetBoxDisplay(cgWindowBoxDisplay);
  theApp.InitInstance(argc, argv);
  return theApp.ExitInstance();
}
