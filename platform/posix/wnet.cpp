// Network connections of the simulated host: which share of the share table
// a network drive stands for.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#include <cctype>
#include <cstring>
#include <string>
#include "fsint.h"
#include "orva/host.h"

namespace {

std::string realOf(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// "\\SERVER\SHARE[\below]" of the share whose folder holds `folder` most
// closely; "" when none does.  The table keeps one link per share under
// "unc/<SERVER>/<SHARE>".
std::string connectionOf(const std::string& folder) {
  std::string want = realOf(folder);
  if (want.empty()) return {};
  std::string best;
  size_t bestLen = 0;
  std::string unc = hostPath("unc");
  DIR* servers = opendir(unc.c_str());
  if (!servers) return {};
  while (dirent* s = readdir(servers)) {
    if (s->d_name[0] == '.') continue;
    std::string sdir = unc + "/" + s->d_name;
    DIR* shares = opendir(sdir.c_str());
    if (!shares) continue;
    while (dirent* sh = readdir(shares)) {
      if (sh->d_name[0] == '.') continue;
      std::string root = realOf(sdir + "/" + sh->d_name);
      if (root.empty() || root.size() < bestLen) continue;
      bool holds = want == root || (want.compare(0, root.size(), root) == 0 && want[root.size()] == '/');
      if (!holds) continue;
      std::string below = want.substr(root.size());
      for (auto& c : below)
        if (c == '/') c = '\\';
      std::string name = std::string("\\\\") + s->d_name + "\\" + sh->d_name + below;
      // Two shares of one folder: the smaller name, whatever the listing order.
      if (root.size() == bestLen && !best.empty() && name >= best) continue;
      best = name;
      bestLen = root.size();
    }
    closedir(shares);
  }
  closedir(servers);
  return best;
}

// The connection of the drive that `path` begins with, and the rest of the
// path after "X:".  0 or the error.
DWORD resolve(LPCSTR path, std::string& connection, std::string& rest) {
  if (!path) return ERROR_INVALID_PARAMETER;
  if (!isalpha((unsigned char)path[0]) || path[1] != ':') return ERROR_BAD_DEVICE;
  char16_t letter = (char16_t)toupper((unsigned char)path[0]);
  if (orva::fs::driveType(letter) != DRIVE_REMOTE) return ERROR_NOT_CONNECTED;
  DWORD err = 0;
  std::string folder = orva::fs::driveFolder(letter, &err);
  if (folder.empty()) return ERROR_NOT_CONNECTED;
  connection = connectionOf(folder);
  if (connection.empty()) return ERROR_NOT_CONNECTED;
  rest = path + 2;
  for (auto& c : rest)
    if (c == '/') c = '\\';
  if (!rest.empty() && rest[0] != '\\') rest.insert(rest.begin(), '\\');
  return NO_ERROR;
}

}  // namespace

DWORD WNetGetUniversalNameA(LPCSTR localPath, DWORD level, LPVOID buffer, LPDWORD size) {
  if (!size || (!buffer && *size)) return ERROR_INVALID_PARAMETER;
  if (level != UNIVERSAL_NAME_INFO_LEVEL && level != REMOTE_NAME_INFO_LEVEL) return ERROR_INVALID_LEVEL;
  if (DWORD e = hostFaultHit("WNetGetUniversalName")) return e;
  std::string conn, rest;
  if (DWORD e = resolve(localPath, conn, rest)) return e;
  std::string universal = conn + rest;
  size_t head = level == UNIVERSAL_NAME_INFO_LEVEL ? sizeof(UNIVERSAL_NAME_INFOA) : sizeof(REMOTE_NAME_INFOA);
  size_t need = head + universal.size() + 1;
  if (level == REMOTE_NAME_INFO_LEVEL) need += conn.size() + 1 + rest.size() + 1;
  if (*size < need) {
    *size = (DWORD)need;
    return ERROR_MORE_DATA;
  }
  char* tail = static_cast<char*>(buffer) + head;
  auto put = [&](const std::string& s) {
    char* at = tail;
    memcpy(tail, s.c_str(), s.size() + 1);
    tail += s.size() + 1;
    return at;
  };
  if (level == UNIVERSAL_NAME_INFO_LEVEL) {
    static_cast<UNIVERSAL_NAME_INFOA*>(buffer)->lpUniversalName = put(universal);
  } else {
    auto* r = static_cast<REMOTE_NAME_INFOA*>(buffer);
    r->lpUniversalName = put(universal);
    r->lpConnectionName = put(conn);
    r->lpRemainingPath = put(rest);
  }
  return NO_ERROR;
}

DWORD WNetGetConnectionA(LPCSTR localName, LPSTR remoteName, LPDWORD length) {
  if (!localName || !length || (!remoteName && *length)) return ERROR_INVALID_PARAMETER;
  if (DWORD e = hostFaultHit("WNetGetConnection")) return e;
  if (localName[0] == '\0' || localName[1] != ':' || localName[2] != '\0') return ERROR_BAD_DEVICE;
  std::string conn, rest;
  if (DWORD e = resolve(localName, conn, rest)) return e;
  if (*length <= conn.size()) {
    *length = (DWORD)conn.size() + 1;
    return ERROR_MORE_DATA;
  }
  memcpy(remoteName, conn.c_str(), conn.size() + 1);
  return NO_ERROR;
}
