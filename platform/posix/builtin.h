// The stand-in libraries the layer itself offers (builtin.cpp): their names
// and exports, registered with the library registry when it is made.
#pragma once
#include <string>
#include <utility>
#include <vector>
#include "orva/host.h"

std::vector<std::pair<std::string, std::vector<HostExport>>> builtinLibraries();
// A stand-in of that name is registered and the host does not lack it
// (library.cpp; SearchPath finds such libraries in the system folder).
bool standInLibrary(const char* name);
