// The scheduler service's settings come from registry values of any length
// and bytes.  The input is split at 0x00 0xFF into the values of the
// service's Parameters key, in the order below (the first byte of each
// picks REG_SZ or REG_BINARY); the settings read from them and the client
// argument vector built from those must stay within their fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "orva/host.h"
#include "orvawin.h"
#include "svchost.h"

int bxcmain(int, char**) { return 0; }

namespace {
const char* const kNames[] = {"ClientCmdLine", "ClientNodeName", "ClientCommMethod", "ServerName", "ServerPort",
                              "OptionsFile",   "ScheduleLog",    "ErrorLog",         "EventLogging", "DebugBreak",
                              "ClusterNode"};
const char kParams[] = SVC_KEY_SERVICES "\\FuzzSvc\\Parameters";

bool terminatedIn(const char* field, size_t width) { return memchr(field, 0, width) != nullptr; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    memset(&gSchedSvc, 0, sizeof gSchedSvc);
    strcpy(gSchedSvc.programPath, "C:\\orva\\nightkeep.exe");
    strcpy(gSchedSvc.programDir, "C:\\orva");
    strcpy(gSchedSvc.computerName, "FUZZHOST");
    strcpy(gSchedSvc.serviceName, "FuzzSvc");
    return true;
  }();
  (void)ready;
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kParams);
  HKEY k = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return 0;
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  for (const char* name : kNames) {
    if (at > in.size()) break;
    size_t end = in.find(std::string("\0\xff", 2), at);
    if (end == std::string::npos) end = in.size();
    std::string v = in.substr(at, end - at);
    at = end + 2;
    if (v.empty()) continue;
    DWORD type = (v[0] & 1) ? REG_BINARY : REG_SZ;
    v.erase(0, 1);
    RegSetValueExA(k, name, 0, type, reinterpret_cast<const BYTE*>(v.data()), (DWORD)v.size());
  }
  RegCloseKey(k);
  if (GetRegistryEntries(HKEY_LOCAL_MACHINE)) {
    const ServiceSettings& s = gSchedSvc.settings;
    if (!terminatedIn(s.clientCmdLine, sizeof s.clientCmdLine) || !terminatedIn(s.nodeName, sizeof s.nodeName) ||
        !terminatedIn(s.commMethod, sizeof s.commMethod) || !terminatedIn(s.serverName, sizeof s.serverName) ||
        !terminatedIn(s.serverPort, sizeof s.serverPort) || !terminatedIn(s.optionsFile, sizeof s.optionsFile) ||
        !terminatedIn(s.scheduleLog, sizeof s.scheduleLog) || !terminatedIn(s.errorLog, sizeof s.errorLog))
      abort();
    BuildCommandLine();
    if (gSchedSvc.argc < 7 || gSchedSvc.argc > SVC_ARG_SLOTS) abort();
    for (int i = 0; i < gSchedSvc.argc; ++i)
      if (!terminatedIn(gSchedSvc.argv[i], SVC_ARG_SLOT_SIZE)) abort();
  }
  return 0;
}
