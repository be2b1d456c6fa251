// A library the platform tests load at run time, as a plug-in is loaded:
// what it does through the layer the loading program must see.
#include "orvawin.h"

extern "C" {

void pluginSetLastError(DWORD e) { SetLastError(e); }

HANDLE pluginMakeEvent() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

DWORD pluginCurrentDirectory(LPSTR buf, DWORD size) { return GetCurrentDirectoryA(size, buf); }

}

// Attach and detach are written to "plugin.events" in the host directory;
// ORVA_PLUGIN_REFUSE makes the attach fail.
#include <cstdio>
#include <cstdlib>
#include "orva/host.h"

extern "C" {

BOOL DllMain(HMODULE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH && getenv("ORVA_PLUGIN_REFUSE")) return FALSE;
  if (FILE* f = fopen(hostPath("plugin.events").c_str(), "a")) {
    fputs(reason == DLL_PROCESS_ATTACH ? "attach\n" : reason == DLL_PROCESS_DETACH ? "detach\n" : "other\n", f);
    fclose(f);
  }
  return TRUE;
}

BOOL pluginDisableThreadCalls(HMODULE self) { return DisableThreadLibraryCalls(self); }

}
