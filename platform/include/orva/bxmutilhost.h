// Test controls of the service utility library "bxmutil.dll"
// (win/winbxmutil.h): its call log, queued progress reports, the node
// passwords it keeps and the host facts it reads.  The log and the queue
// are the process's own (the library runs inside its caller); hostReset
// empties both and ends the library's session.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct BxmutilCall {
  int ordinal = 0;
  std::vector<std::string> args;  // each argument as text, passwords "(secret)"
};
// Every call since the last clear, in order.
std::vector<BxmutilCall> hostBxmutilCalls();
// Just the ordinals of hostBxmutilCalls, in order.
std::vector<int> hostBxmutilOrdinals();
void hostBxmutilClearCalls();

struct BxmutilReport {
  int type = 0, level = 0;
  uint32_t p[5] = {0, 0, 0, 0, 0};
};
// The next call of `ordinal` (19, 20 or 21) reports these first, in order.
void hostBxmutilQueueReport(int ordinal, const BxmutilReport& report);

// The value set as it stands (ids 5 and 24 included: the test's own
// process).
std::map<int, std::string> hostBxmutilValues();

// The node's stored password (encrypted in the host directory); an empty
// password forgets it.  false when it cannot be kept.
bool hostBxmutilSetNodePassword(const char* node, const char* password);
// The stored password, or false.
bool hostBxmutilNodePassword(const char* node, std::string* password);

// The machine's domain (empty: stand-alone), as the library reads it.
void hostBxmutilSetDomain(const char* domain);
// The image path that install gives a service type (0, 1, 2); the host's
// default is "C:\ORVA\baclient\" and "nightkeep.exe", "morlic.exe" or
// "rcagent.exe".  Null goes back to the default.
void hostBxmutilSetProgram(int type, const char* imagePath);
