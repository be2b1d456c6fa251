// A library the platform tests load at run time, as a plug-in is loaded:
// what it does through the layer the loading program must see.
#include "orvawin.h"

extern "C" {

void pluginSetLastError(DWORD e) { SetLastError(e); }

HANDLE pluginMakeEvent() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

DWORD pluginCurrentDirectory(LPSTR buf, DWORD size) { return GetCurrentDirectoryA(size, buf); }

}
