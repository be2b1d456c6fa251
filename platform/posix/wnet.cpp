// Network connections of the simulated host: which share of the share table
// a network drive stands for.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "fsint.h"
#include "kobject.h"
#include "orva/host.h"

namespace {

std::string realOf(const std::string& p) {
  char buf[PATH_MAX];
  // realpath follows links and fails for a path that does not exist, so the empty result means
  // "nothing there". Both callers test for it before comparing paths.
  return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// "\\SERVER\SHARE[\below]" of the share whose folder holds `folder` most
// closely; "" when none does.  The table keeps one link per share under
// "unc/<SERVER>/<SHARE>".
std::string connectionOf(const std::string& folder) {
  // The drive folder and the share roots all go through realOf, so they are compared as link-free
  // absolute paths. Without that, a share link and the folder it points at would not match as
  // text.
  std::string want = realOf(folder);
  if (want.empty()) return {};
  std::string best;
  size_t bestLen = 0;
  std::string unc = hostPath("unc");
  DIR* servers = opendir(unc.c_str());
  if (!servers) return {};
  while (dirent* s = readdir(servers)) {
    // Skips "." and "..", which would otherwise be taken for servers, along with other names that
    // start with a dot.
    if (s->d_name[0] == '.') continue;
    std::string sdir = unc + "/" + s->d_name;
    DIR* shares = opendir(sdir.c_str());
    if (!shares) continue;
    while (dirent* sh = readdir(shares)) {
      if (sh->d_name[0] == '.') continue;
      std::string root = realOf(sdir + "/" + sh->d_name);
      // A shorter root cannot be a closer match than the one already found. Equal length has to
      // pass, because the tie rule below still needs to see it.
      if (root.empty() || root.size() < bestLen) continue;
      // The character after the prefix must be a slash, so that a root of /data/pub holds
      // /data/pub/x but not /data/public. The equality test comes first and covers the case with
      // no character left.
      bool holds = want == root || (want.compare(0, root.size(), root) == 0 && want[root.size()] == '/');
      if (!holds) continue;
      // With want /data/pub/x/y and root /data/pub this is "/x/y", which becomes "\x\y" behind the
      // share name. It is empty when the drive stands for the share's own folder.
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
  // "X:docs" yields "\docs", so that the rest can be appended straight to the connection. A bare
  // "X:" keeps an empty rest.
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
  // Each string counts its terminating null. For connection "\\S\P" (5) and rest "\a" (2), the
  // universal name takes 8 bytes; the remote level adds 6 and 3, giving head + 17.
  size_t need = head + universal.size() + 1;
  if (level == REMOTE_NAME_INFO_LEVEL) need += conn.size() + 1 + rest.size() + 1;
  // A null buffer with size 0 ends here, since need is at least the size of the structure. Callers
  // can use that to ask for the required size.
  if (*size < need) {
    *size = (DWORD)need;
    return ERROR_MORE_DATA;
  }
  // The strings are packed right behind the structure and its pointers lead into the same buffer,
  // so they last only as long as the caller keeps that buffer.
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
  // Accepts just a letter and colon with nothing after. The tests run left to right, so a short
  // string is not read past its null.
  if (localName[0] == '\0' || localName[1] != ':' || localName[2] != '\0') return ERROR_BAD_DEVICE;
  std::string conn, rest;
  if (DWORD e = resolve(localName, conn, rest)) return e;
  // Equality is too small as well, because the null needs one more byte. It also catches a null
  // remoteName, which got this far only with length 0.
  if (*length <= conn.size()) {
    *length = (DWORD)conn.size() + 1;
    return ERROR_MORE_DATA;
  }
  memcpy(remoteName, conn.c_str(), conn.size() + 1);
  return NO_ERROR;
}

// ------------------------------------------------------ enumeration --

namespace {

// "remembered" in the host directory: "<letter>\t<remote name>" lines.
std::map<char, std::string> loadRemembered() {
  std::map<char, std::string> m;
  FILE* f = fopen(hostPath("remembered").c_str(), "r");
  if (!f) return m;
  char line[2048];
  while (fgets(line, sizeof line, f)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    // A line needs a letter, a tab and at least one character of name; others are skipped. Letters
    // are folded to upper case, and a later line for the same letter replaces the earlier one.
    if (l.size() > 2 && l[1] == '\t' && isalpha((unsigned char)l[0])) m[(char)toupper((unsigned char)l[0])] = l.substr(2);
  }
  fclose(f);
  return m;
}

struct Resource {
  std::string local, remote;
};

// Holds the list gathered when the enumeration was opened, so later drive changes do not show in
// it. `next` indexes the first item not yet handed out.
struct KNetEnum : orva::k::KObject {
  DWORD scope = RESOURCE_CONNECTED;
  std::vector<Resource> items;
  size_t next = 0;
  KNetEnum() : orva::k::KObject(orva::k::KType::Other) {}
};

// The cast yields null for a kernel object of another kind, which callers report as an invalid
// handle.
KNetEnum* enumOf(HANDLE h) { return dynamic_cast<KNetEnum*>(orva::k::fromHandle(h)); }

}  // namespace

// Rewrites the whole list with one letter changed; an empty remote name removes the letter's
// entry.
void hostRememberConnection(char letter, const std::string& remoteName) {
  char l = (char)toupper((unsigned char)letter);
  if (l < 'A' || l > 'Z') return;
  auto m = loadRemembered();
  if (remoteName.empty())
    m.erase(l);
  else
    m[l] = remoteName;
  // The new list goes to a side file named after the process, then rename puts it in place in one
  // step, so a reader does not open a half-written list.
  std::string path = hostPath("remembered"), tmp = path + ".new" + std::to_string(getpid());
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return;
  for (auto& [k, v] : m) fprintf(f, "%c\t%s\n", k, v.c_str());
  fclose(f);
  rename(tmp.c_str(), path.c_str());
}

DWORD WNetOpenEnumA(DWORD scope, DWORD type, DWORD, LPNETRESOURCEA, LPHANDLE handle) {
  if (DWORD e = hostFaultHit("WNetOpenEnum")) return e;
  if (!handle) return ERROR_INVALID_PARAMETER;
  if (scope == RESOURCE_GLOBALNET) return ERROR_NOT_SUPPORTED;
  if (scope != RESOURCE_CONNECTED && scope != RESOURCE_REMEMBERED) return ERROR_INVALID_PARAMETER;
  auto* k = new KNetEnum();
  k->scope = scope;
  // Other resource types still succeed, with an enumeration that holds no items.
  if (type == RESOURCETYPE_ANY || type == RESOURCETYPE_DISK) {
    if (scope == RESOURCE_CONNECTED) {
      for (char16_t l = 'A'; l <= 'Z'; ++l) {
        if (orva::fs::driveType(l) != DRIVE_REMOTE) continue;
        DWORD err = 0;
        std::string folder = orva::fs::driveFolder(l, &err);
        std::string conn = folder.empty() ? std::string() : connectionOf(folder);
        if (conn.empty()) continue;
        k->items.push_back(Resource{std::string(1, (char)l) + ":", conn});
      }
    } else {
      for (auto& [l, remote] : loadRemembered()) k->items.push_back(Resource{std::string(1, l) + ":", remote});
    }
  }
  *handle = k;
  return NO_ERROR;
}

DWORD WNetEnumResourceA(HANDLE handle, LPDWORD count, LPVOID buffer, LPDWORD bufferSize) {
  if (DWORD e = hostFaultHit("WNetEnumResource")) return e;
  KNetEnum* k = enumOf(handle);
  if (!k) return ERROR_INVALID_HANDLE;
  if (!count || !bufferSize || (!buffer && *bufferSize)) return ERROR_INVALID_PARAMETER;
  if (k->next >= k->items.size()) {
    *count = 0;
    return ERROR_NO_MORE_ITEMS;
  }
  DWORD want = *count;
  size_t take = 0, texts = 0;
  auto bytesFor = [](const Resource& r) { return r.local.size() + 1 + r.remote.size() + 1; };
  // Counts how many items fit before anything is written; a count of 0xFFFFFFFF means as many as
  // the buffer holds.
  while (k->next + take < k->items.size() && (want == 0xFFFFFFFFu || take < want)) {
    // Each further item costs a record as well as its text. With "X:" and "\\S\P" an item's text
    // is 3 + 6 = 9 bytes, so two such items need two records plus 18.
    size_t need = sizeof(NETRESOURCEA) * (take + 1) + texts + bytesFor(k->items[k->next + take]);
    if (need > *bufferSize) break;
    texts += bytesFor(k->items[k->next + take]);
    ++take;
  }
  // The cursor stays put, so a retry with the size reported here gets the same item.
  if (take == 0) {
    *bufferSize = (DWORD)(sizeof(NETRESOURCEA) + bytesFor(k->items[k->next]));
    return ERROR_MORE_DATA;
  }
  auto* recs = static_cast<NETRESOURCEA*>(buffer);
  // Text starts after the last record, so `take` must be final by now.
  char* tail = static_cast<char*>(buffer) + sizeof(NETRESOURCEA) * take;
  auto put = [&](const std::string& s) {
    char* at = tail;
    memcpy(tail, s.c_str(), s.size() + 1);
    tail += s.size() + 1;
    return at;
  };
  for (size_t i = 0; i < take; ++i) {
    const Resource& r = k->items[k->next + i];
    recs[i] = NETRESOURCEA{};
    recs[i].dwScope = k->scope;
    recs[i].dwType = RESOURCETYPE_DISK;
    recs[i].dwDisplayType = RESOURCEDISPLAYTYPE_SHARE;
    recs[i].dwUsage = RESOURCEUSAGE_CONNECTABLE;
    recs[i].lpLocalName = put(r.local);
    recs[i].lpRemoteName = put(r.remote);
  }
  // Advances only once the items are copied; the next call goes on from here.
  k->next += take;
  *count = (DWORD)take;
  return NO_ERROR;
}

DWORD WNetCloseEnum(HANDLE handle) {
  if (DWORD e = hostFaultHit("WNetCloseEnum")) return e;
  KNetEnum* k = enumOf(handle);
  if (!k) return ERROR_INVALID_HANDLE;
  k->release();
  return NO_ERROR;
}
