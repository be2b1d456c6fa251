// The simulated host's System File Protection list and COM+ registration
// database, as a test or tool sets them up (the calls are in win/winsfc.h
// and win/wincomplus.h).  Both live in the host directory, so every process
// of the host sees them.
#pragma once
#include <string>
#include <vector>

// The protected files, Windows paths in the order Windows lists them.
// false when the list cannot be written.
bool hostSfcSetProtectedFiles(const std::vector<std::string>& paths);
std::vector<std::string> hostSfcProtectedFiles();

// The COM+ registration database's bytes (any bytes; "" for a new host).
bool hostComPlusSetCatalog(const std::string& bytes);
std::string hostComPlusCatalog();
