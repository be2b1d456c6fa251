// The cluster library's functions as the client binds them, the cluster
// service's state and the cluster's name.
#pragma once
#include <cstddef>
#include "orvawin.h"

// Binds the functions of a loaded cluster library into the process-wide
// table: 0, or -1 when one is missing (the table is then left empty).
int clusLoadFunctions(HMODULE library);
// Whether the service "clussvc" can be queried through the service
// control manager and is running.
bool clusIsServiceRunning();
// The local cluster's name (converted to the ANSI code page) into buffer
// (size bytes, at least 1): 0, a Win32 error, or 102 when no memory.  Needs
// the bound functions (ERROR_PROC_NOT_FOUND otherwise).
int clusGetClusterName(char* buffer, size_t size = 256);
// Forgets the bound functions (the library is about to be unloaded).
void clusUnloadFunctions();
