// "netapi32.dll" of the simulated host: the shares of the share table with
// their remarks and types, the administrative shares of this computer, the
// registry mirror of this computer's shares, and the DFS table.
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include "fsint.h"
#include "kobject.h"
#include "orva/host.h"
#include "win/winnetapi.h"

using namespace orva::fs;

namespace {

// Holds one value per share, named like the share; noteShare writes it and forgetShare deletes it.
constexpr const char* kSharesKey = "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares";

std::string upperUtf8(const std::string& s) { return toUtf8(upper(fromUtf8(s))); }

// The upper-case name makes "srv1" and "SRV1" reach the same directory.
std::string serverDir(const std::u16string& server) { return hostPath("unc/" + toUtf8(upper(server))); }

// The sidecar of a share: "<type>\t<name as given>\t<remark>".
std::string infoPath(const std::string& server, const std::string& share) {
  // The leading dot keeps the sidecar out of the share list, since sharesOf skips names that begin
  // with one. sharesOf looks for it under the entry's name as it is on disk, so the two meet where
  // that name is in upper case.
  return hostPath("unc/" + upperUtf8(server) + "/." + upperUtf8(share) + ".info");
}

// The low byte of GetVersion is the major version.
bool isNt5() { return (GetVersion() & 0xFF) >= 5; }

// folder is a host path. It stays empty for ADMIN$, IPC$ and a table entry that is not a readable
// link.
struct Share {
  std::u16string name;
  DWORD type = STYPE_DISKTREE;
  std::u16string remark;
  std::string folder;
};

// Drops leading slashes of either kind, so "\\SRV1" becomes "SRV1". Null gives an empty name,
// which sharesOf takes as this computer.
std::u16string stripServer(LPCWSTR server) {
  std::u16string s = server ? std::u16string(reinterpret_cast<const char16_t*>(server)) : std::u16string();
  while (!s.empty() && (s[0] == '\\' || s[0] == '/')) s.erase(0, 1);
  return s;
}

// The shares of a server; false when the server is unknown.
bool sharesOf(const std::u16string& server, std::vector<Share>& out) {
  out.clear();
  bool mine = server.empty() || isThisComputer(server);
  if (mine) {
    // A fixed drive C with a volume yields the share "C$" on the drive's folder.
    for (char16_t l = 'A'; l <= 'Z'; ++l)
      if (driveType(l) == DRIVE_FIXED && driveHasVolume(l)) {  // not for substituted drives
        DWORD e;
        Share s;
        s.name = std::u16string(1, l) + u"$";
        s.type = STYPE_DISKTREE | STYPE_SPECIAL;
        s.remark = u"Default share";
        s.folder = driveFolder(l, &e);
        out.push_back(s);
      }
    out.push_back(Share{u"ADMIN$", STYPE_DISKTREE | STYPE_SPECIAL, u"Remote Admin", {}});
    out.push_back(Share{u"IPC$", STYPE_IPC | STYPE_SPECIAL, u"Remote IPC", {}});
  }
  // The table's directories go by server name, so an empty name has to become this computer's own.
  std::u16string key = server.empty() ? fromUtf8(hostComputerName()) : server;
  std::vector<Share> table;
  std::string dir = serverDir(key);
  DIR* d = opendir(dir.c_str());
  // Another server is known only by its directory. This computer needs none, as it still has its
  // administrative shares.
  if (!d && !mine) return false;
  if (d) {
    while (dirent* e = readdir(d)) {
      // Passes over ".", ".." and the sidecars.
      if (e->d_name[0] == '.') continue;
      std::string name = e->d_name;
      // An entry ending in ".new" is not listed as a share. The test is case-sensitive: "DATA.new"
      // is skipped, "DATA.NEW" is not.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".new") == 0) continue;
      Share s;
      s.name = fromUtf8(name);
      char buf[PATH_MAX];
      // readlink adds no ending null, so the length comes from n. It returns -1 for an entry that
      // is no link, and the folder then stays empty.
      ssize_t n = readlink((dir + "/" + name).c_str(), buf, sizeof buf - 1);
      if (n > 0) s.folder.assign(buf, (size_t)n);
      if (FILE* f = fopen((dir + "/." + name + ".info").c_str(), "r")) {
        char line[2048];
        if (fgets(line, sizeof line, f)) {
          std::string l(line);
          while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
          // Both tabs must be there, or the defaults stay: the name on disk, a disk share, no
          // remark. For "0\tData\tTeam files" a is 1 and b is 6, which gives type 0, name "Data"
          // and remark "Team files".
          size_t a = l.find('\t'), b = a == std::string::npos ? a : l.find('\t', a + 1);
          if (b != std::string::npos) {
            s.type = (DWORD)strtoul(l.substr(0, a).c_str(), nullptr, 10);
            s.name = fromUtf8(l.substr(a + 1, b - a - 1));
            s.remark = fromUtf8(l.substr(b + 1));
          }
        }
        fclose(f);
      }
      table.push_back(s);
    }
    closedir(d);
  }
  // readdir promises no order. NetShareEnum resumes by index into a list built anew on each call,
  // so the order must come out the same.
  std::sort(table.begin(), table.end(), [](const Share& a, const Share& b) { return upper(a.name) < upper(b.name); });
  for (auto& s : table) {
    // A table share named like an administrative one replaces it.
    auto same = std::find_if(out.begin(), out.end(), [&](const Share& x) { return sameNoCase(x.name, s.name); });
    // The replacement keeps the old one's place in the list. The search also covers table shares
    // added before, so of two names that differ only in case the later one stays.
    if (same != out.end())
      *same = s;
    else
      out.push_back(s);
  }
  return true;
}

// Copies s with its ending null to tail, moves tail past it and returns where the copy starts. It
// checks no bounds: the caller must have counted (size + 1) * 2 bytes for each string, 14 for
// "ADMIN$".
LPWSTR putW(char*& tail, const std::u16string& s) {
  auto* at = reinterpret_cast<char16_t*>(tail);
  memcpy(tail, s.c_str(), (s.size() + 1) * 2);
  tail += (s.size() + 1) * 2;
  return reinterpret_cast<LPWSTR>(at);
}

// Must count just what the callers store: the record and both strings with their nulls. "C$" with
// "Default share" needs (3 + 14) * 2 = 34 bytes beside the record.
size_t share1Bytes(const Share& s) { return sizeof(SHARE_INFO_1) + (s.name.size() + 1 + s.remark.size() + 1) * 2; }

// ---------------------------------------------------------------- DFS --

std::mutex gDfsM;

// One target of a link: the server and share it leads to, and whether it is online.
struct Storage {
  std::u16string server, share;
  DWORD state = DFS_STORAGE_STATE_ONLINE;
};
// Stands for a link, or for the root itself when rootEntry builds it.
struct DfsEntry {
  std::u16string path;  // "\\srv\root" or "\\srv\root\link"
  std::u16string comment;
  std::vector<Storage> storages;
};
struct DfsRoot {
  std::u16string server, share;
  std::vector<DfsEntry> links;
};

// Splits at tabs and keeps empty fields, so a link line with an empty comment still has its three.
// Even an empty line gives one field, which is why loadDfs may read v[0] once it has checked the
// size.
std::vector<std::u16string> fields(const std::string& line) {
  std::vector<std::u16string> v;
  size_t i = 0;
  for (;;) {
    size_t j = line.find('\t', i);
    v.push_back(fromUtf8(line.substr(i, j == std::string::npos ? std::string::npos : j - i)));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return v;
}

// "dfs" in the host directory: "R\tserver\tshare", then its links
// "L\tpath\tcomment" each followed by "S\tserver\tshare\tstate" lines.
std::vector<DfsRoot> loadDfs() {
  // Takes no lock itself; the callers hold gDfsM, across the saveDfs as well when they change the
  // table. Otherwise two threads could load the same table and one change would be lost.
  std::vector<DfsRoot> roots;
  FILE* f = fopen(hostPath("dfs").c_str(), "r");
  if (!f) return roots;
  char line[8192];
  while (fgets(line, sizeof line, f)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    auto v = fields(l);
    // The order of lines carries the structure: a link belongs to the last root read, a target to
    // the last link read. Lines with no owner yet or too few fields are skipped.
    if (v.size() >= 3 && v[0] == u"R") {
      roots.push_back(DfsRoot{v[1], v[2], {}});
    } else if (v.size() >= 3 && v[0] == u"L" && !roots.empty()) {
      roots.back().links.push_back(DfsEntry{v[1], v[2], {}});
    } else if (v.size() >= 4 && v[0] == u"S" && !roots.empty() && !roots.back().links.empty()) {
      roots.back().links.back().storages.push_back(Storage{v[1], v[2], (DWORD)strtoul(toUtf8(v[3]).c_str(), nullptr, 10)});
    }
  }
  fclose(f);
  return roots;
}

void saveDfs(const std::vector<DfsRoot>& roots) {
  // The table goes to a temporary file first and is then renamed over the old one, so a reader
  // finds a whole table, old or new. The process id keeps two processes off the same temporary
  // file; threads of one process share that name and rely on gDfsM.
  std::string path = hostPath("dfs"), tmp = path + ".new" + std::to_string(getpid());
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return;
  for (auto& r : roots) {
    fprintf(f, "R\t%s\t%s\n", toUtf8(r.server).c_str(), toUtf8(r.share).c_str());
    for (auto& l : r.links) {
      fprintf(f, "L\t%s\t%s\n", toUtf8(l.path).c_str(), toUtf8(l.comment).c_str());
      for (auto& s : l.storages)
        fprintf(f, "S\t%s\t%s\t%u\n", toUtf8(s.server).c_str(), toUtf8(s.share).c_str(), (unsigned)s.state);
    }
  }
  fclose(f);
  rename(tmp.c_str(), path.c_str());
}

// Splits at either slash and drops empty parts, so "\\srv\root\link" and "srv/root/link/" both
// give srv, root, link.
std::vector<std::u16string> components(std::u16string_view p) {
  std::vector<std::u16string> v;
  std::u16string cur;
  for (char16_t c : p) {
    if (c == '\\' || c == '/') {
      if (!cur.empty()) v.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) v.push_back(cur);
  return v;
}

std::u16string rootPath(const DfsRoot& r) { return u"\\\\" + r.server + u"\\" + r.share; }

// The root a path lies under and how many components follow the root's two.
DfsRoot* rootOfPath(std::vector<DfsRoot>& roots, const std::vector<std::u16string>& c) {
  // A server alone names no root.
  if (c.size() < 2) return nullptr;
  // Two different names of this computer count as the same server. Components after the second are
  // not looked at, so callers check c.size() themselves. The result points into roots and is good
  // only while that vector is neither changed nor gone.
  for (auto& r : roots)
    if ((sameNoCase(r.server, c[0]) || (isThisComputer(r.server) && isThisComputer(c[0]))) && sameNoCase(r.share, c[1]))
      return &r;
  return nullptr;
}

// Shows the root in the shape of a link, with its own share as the one target, so that packInfo4
// can treat both alike.
DfsEntry rootEntry(const DfsRoot& r) { return DfsEntry{rootPath(r), u"", {Storage{r.server, r.share, DFS_STORAGE_STATE_ONLINE}}}; }

// Must agree with the sums in packInfo4, as NetDfsEnum uses it to decide how many entries fit.
size_t info4Bytes(const DfsEntry& e) {
  size_t n = sizeof(DFS_INFO_4) + (e.path.size() + 1 + e.comment.size() + 1) * 2;
  for (auto& s : e.storages) n += sizeof(DFS_STORAGE_INFO) + (s.server.size() + 1 + s.share.size() + 1) * 2;
  return n;
}

// Level-4 records of `entries` in one buffer: the records, then the
// storage arrays, then the strings.
LPBYTE packInfo4(const std::vector<DfsEntry>& entries) {
  // A first pass measures the three regions. The records and storage arrays come before the
  // strings because a string of odd length would leave a structure after it misaligned.
  size_t recs = sizeof(DFS_INFO_4) * entries.size(), stor = 0, text = 0;
  for (auto& e : entries) {
    stor += sizeof(DFS_STORAGE_INFO) * e.storages.size();
    text += (e.path.size() + 1 + e.comment.size() + 1) * 2;
    for (auto& s : e.storages) text += (s.server.size() + 1 + s.share.size() + 1) * 2;
  }
  // One block holds everything, so a single NetApiBufferFree releases the records with all they
  // point to. The extra 8 bytes keep the size above zero even for an empty list.
  char* buf = static_cast<char*>(calloc(1, recs + stor + text + 8));
  if (!buf) return nullptr;
  auto* info = reinterpret_cast<DFS_INFO_4*>(buf);
  auto* st = reinterpret_cast<DFS_STORAGE_INFO*>(buf + recs);
  char* tail = buf + recs + stor;
  for (size_t i = 0; i < entries.size(); ++i) {
    const DfsEntry& e = entries[i];
    info[i].EntryPath = putW(tail, e.path);
    info[i].Comment = putW(tail, e.comment);
    info[i].State = DFS_VOLUME_STATE_OK;
    info[i].Timeout = 300;
    info[i].NumberOfStorages = (DWORD)e.storages.size();
    // st runs on through the shared storage array. With targets counted 2 and 1, the first record
    // points at element 0 and the second at element 2.
    info[i].Storage = st;
    for (auto& s : e.storages) {
      st->State = s.state;
      st->ServerName = putW(tail, s.server);
      st->ShareName = putW(tail, s.share);
      ++st;
    }
  }
  return reinterpret_cast<LPBYTE>(buf);
}

bool isDfsRoot(const std::u16string& server, const std::u16string& share) {
  // Takes gDfsM, which is not recursive, so this must not be called with the lock held.
  std::lock_guard<std::mutex> g(gDfsM);
  auto roots = loadDfs();
  return rootOfPath(roots, {server.empty() ? fromUtf8(hostComputerName()) : server, share}) != nullptr;
}

// Null becomes an empty string, which the DFS calls read as "not given".
std::u16string w(LPCWSTR s) { return s ? std::u16string(reinterpret_cast<const char16_t*>(s)) : std::u16string(); }

}  // namespace

namespace orva::fs {

// The share's server keeps its shares in its own registry: this computer's
// HKEY_LOCAL_MACHINE, or the server's own one (RegConnectRegistry).
bool connectShareRegistry(const std::string& server, HKEY* machine) {
  // A null name makes RegConnectRegistry open the local registry. On true the caller owns *machine
  // and must close it.
  std::string ansi = orva::k::utf8ToAnsi(server);
  return RegConnectRegistryA(isThisComputer(fromUtf8(server)) ? nullptr : ansi.c_str(), HKEY_LOCAL_MACHINE,
                             machine) == 0;
}

void noteShare(const std::string& server, const std::string& share, const std::string& folder,
               const std::string& remark, unsigned type) {
  // The file name is in upper case, so the name as given is kept inside, where sharesOf and
  // forgetShare read it back. A sidecar that cannot be written does not stop the registry part.
  if (FILE* f = fopen(infoPath(server, share).c_str(), "w")) {
    fprintf(f, "%u\t%s\t%s\n", type, share.c_str(), remark.c_str());
    fclose(f);
  }
  std::string path = hostWindowsPath(folder);
  // A folder that has no Windows path is recorded by its host path.
  if (path.empty()) path = folder;
  std::vector<std::string> strings;
  if (isNt5()) strings.push_back("CSCFlags=0");
  strings.push_back("MaxUses=4294967295");
  strings.push_back("Path=" + path);
  strings.push_back("Permissions=0");
  strings.push_back("Remark=" + remark);
  strings.push_back("Type=" + std::to_string(type));
  // A REG_MULTI_SZ value is a run of null-ended strings closed by one more null. Its size is
  // passed in bytes, hence the times 2 at the call.
  std::u16string data;
  for (auto& x : strings) {
    data += fromUtf8(x);
    data += u'\0';
  }
  data += u'\0';
  HKEY machine = nullptr, k = nullptr;
  if (!connectShareRegistry(server, &machine)) return;
  if (RegCreateKeyExA(machine, kSharesKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) == 0) {
    std::u16string name = fromUtf8(share);
    RegSetValueExW(k, reinterpret_cast<LPCWSTR>(name.c_str()), 0, REG_MULTI_SZ,
                   reinterpret_cast<const BYTE*>(data.data()), (DWORD)(data.size() * 2));
    RegCloseKey(k);
  }
  RegCloseKey(machine);
}

void forgetShare(const std::string& server, const std::string& share) {
  std::string name = share;
  // The sidecar has to be read before it is unlinked, since it holds the name noteShare gave the
  // registry value. Without a usable one the name passed in serves.
  if (FILE* f = fopen(infoPath(server, share).c_str(), "r")) {
    char line[2048];
    if (fgets(line, sizeof line, f)) {
      std::string l(line);
      size_t a = l.find('\t'), b = a == std::string::npos ? a : l.find('\t', a + 1);
      if (b != std::string::npos) name = l.substr(a + 1, b - a - 1);
    }
    fclose(f);
  }
  unlink(infoPath(server, share).c_str());
  HKEY machine = nullptr, k = nullptr;
  if (!connectShareRegistry(server, &machine)) return;
  if (RegOpenKeyExA(machine, kSharesKey, 0, KEY_ALL_ACCESS, &k) == 0) {
    RegDeleteValueA(k, name.c_str());
    RegCloseKey(k);
  }
  RegCloseKey(machine);
}

bool dfsLinkTarget(const std::u16string& server, const std::u16string& share, const std::u16string& link,
                   std::u16string& targetServer, std::u16string& targetShare) {
  struct stat st;
  // Without a DFS table there is nothing to follow, so the call ends before it takes the lock or
  // reads anything.
  if (link.empty() || stat(hostPath("dfs").c_str(), &st) != 0) return false;
  std::lock_guard<std::mutex> g(gDfsM);
  auto roots = loadDfs();
  DfsRoot* r = rootOfPath(roots, {server.empty() ? fromUtf8(hostComputerName()) : server, share});
  if (!r) return false;
  for (auto& l : r->links) {
    auto lc = components(l.path);
    // Only a path of exactly server, root and link can match, and only its third part is compared;
    // the root was settled above.
    if (lc.size() != 3 || !sameNoCase(lc[2], link)) continue;
    // The first online target that can be reached takes the link, as a
    // referral does; none reachable: the first online one, to fail on.
    bool any = false;
    for (auto& s : l.storages) {
      if (s.state == DFS_STORAGE_STATE_OFFLINE) continue;
      std::string folder;
      bool reached = shareFolder(s.server, s.share, folder) == 0;
      // The first online target is stored in any case, a later one only if it was reached. With A
      // offline, B online but out of reach and C reachable, B is stored first, then C replaces it
      // and the loop ends.
      if (!any || reached) {
        targetServer = s.server;
        targetShare = s.share;
      }
      any = true;
      if (reached) break;
    }
    // False when all the targets are offline; the output strings are then as the caller left them.
    return any;
  }
  return false;
}

}  // namespace orva::fs

// False for an empty name or a root already in the table, also when it is there under another name
// of this computer.
bool hostAddDfsRoot(const std::string& server, const std::string& share) {
  if (server.empty() || share.empty()) return false;
  std::lock_guard<std::mutex> g(gDfsM);
  auto roots = loadDfs();
  if (rootOfPath(roots, {fromUtf8(server), fromUtf8(share)})) return false;
  roots.push_back(DfsRoot{fromUtf8(server), fromUtf8(share), {}});
  saveDfs(roots);
  return true;
}

NET_API_STATUS NetApiBufferFree(LPVOID buffer) {
  // Matches the calloc behind each buffer these calls hand out; free accepts null.
  free(buffer);
  return NERR_Success;
}

NET_API_STATUS NetShareEnum(LPWSTR server, DWORD level, LPBYTE* buffer, DWORD prefMaxLen, LPDWORD entriesRead,
                            LPDWORD totalEntries, LPDWORD resume) {
  // A fault set for this call wins over the argument checks and leaves the outputs untouched.
  if (DWORD e = hostFaultHit("NetShareEnum")) return e;
  if (!buffer || !entriesRead || !totalEntries) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  *entriesRead = *totalEntries = 0;
  if (level != 1) return ERROR_INVALID_LEVEL;
  std::vector<Share> all;
  if (!sharesOf(stripServer(server), all)) return ERROR_BAD_NETPATH;
  // The resume value is an index into the sorted list, not a kept handle, so nothing has to be
  // closed when a caller stops early.
  size_t start = resume ? *resume : 0;
  *totalEntries = (DWORD)all.size();
  // Resuming at the end is a success with no entries and a null buffer; the total is still
  // reported.
  if (start >= all.size()) return NERR_Success;
  size_t end = start, bytes = 0;
  // The test on end > start lets the first entry through however large it is, so each call makes
  // progress. With entries of 60, 70 and 80 bytes and a limit of 150, two go out (130), the third
  // would make 210, and the call returns ERROR_MORE_DATA with resume at 2.
  while (end < all.size()) {
    size_t b = share1Bytes(all[end]);
    if (prefMaxLen != MAX_PREFERRED_LENGTH && end > start && bytes + b > prefMaxLen) break;
    bytes += b;
    ++end;
  }
  // bytes already counts records and strings together; recs only marks where the strings begin.
  size_t recs = sizeof(SHARE_INFO_1) * (end - start);
  char* buf = static_cast<char*>(calloc(1, bytes + 8));
  if (!buf) return ERROR_NOT_ENOUGH_MEMORY;
  auto* info = reinterpret_cast<SHARE_INFO_1*>(buf);
  char* tail = buf + recs;
  for (size_t i = start; i < end; ++i) {
    info[i - start].shi1_netname = putW(tail, all[i].name);
    info[i - start].shi1_type = all[i].type;
    info[i - start].shi1_remark = putW(tail, all[i].remark);
  }
  *buffer = reinterpret_cast<LPBYTE>(buf);
  *entriesRead = (DWORD)(end - start);
  if (resume) *resume = (DWORD)end;
  return end < all.size() ? ERROR_MORE_DATA : NERR_Success;
}

NET_API_STATUS NetShareGetInfo(LPWSTR server, LPWSTR netName, DWORD level, LPBYTE* buffer) {
  if (DWORD e = hostFaultHit("NetShareGetInfo")) return e;
  if (!buffer || !netName) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  // Level 1 gives name, type and remark, level 1005 only the DFS flags.
  if (level != 1 && level != 1005) return ERROR_INVALID_LEVEL;
  std::u16string srv = stripServer(server), name = w(netName);
  std::vector<Share> all;
  if (!sharesOf(srv, all)) return ERROR_BAD_NETPATH;
  auto it = std::find_if(all.begin(), all.end(), [&](const Share& s) { return sameNoCase(s.name, name); });
  if (it == all.end()) return NERR_NetNameNotFound;
  if (level == 1005) {
    auto* r = static_cast<SHARE_INFO_1005*>(calloc(1, sizeof(SHARE_INFO_1005)));
    if (!r) return ERROR_NOT_ENOUGH_MEMORY;
    // The flags come from the DFS table, not from the share list: a share that is no root there
    // gets 0.
    r->shi1005_flags = isDfsRoot(srv, it->name) ? (SHI1005_FLAGS_DFS | SHI1005_FLAGS_DFS_ROOT) : 0;
    *buffer = reinterpret_cast<LPBYTE>(r);
    return NERR_Success;
  }
  char* buf = static_cast<char*>(calloc(1, share1Bytes(*it) + 8));
  if (!buf) return ERROR_NOT_ENOUGH_MEMORY;
  auto* r = reinterpret_cast<SHARE_INFO_1*>(buf);
  char* tail = buf + sizeof(SHARE_INFO_1);
  r->shi1_netname = putW(tail, it->name);
  r->shi1_type = it->type;
  r->shi1_remark = putW(tail, it->remark);
  *buffer = reinterpret_cast<LPBYTE>(buf);
  return NERR_Success;
}

NET_API_STATUS NetDfsGetInfo(LPWSTR entryPath, LPWSTR serverName, LPWSTR shareName, DWORD level, LPBYTE* buffer) {
  if (DWORD e = hostFaultHit("NetDfsGetInfo")) return e;
  if (!buffer || !entryPath) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  if (level != 4) return ERROR_INVALID_LEVEL;
  std::vector<std::u16string> c = components(w(entryPath));
  // A copy, so that the lock can be released before the filtering and packing, and the filter does
  // not touch the table.
  DfsEntry found;
  {
    std::lock_guard<std::mutex> g(gDfsM);
    auto roots = loadDfs();
    DfsRoot* r = rootOfPath(roots, c);
    if (!r) return NERR_DfsNoSuchVolume;
    // Two components ask for the root itself. With more, only the third is compared, so a path
    // below a link finds that link.
    if (c.size() == 2) {
      found = rootEntry(*r);
    } else {
      auto l = std::find_if(r->links.begin(), r->links.end(), [&](const DfsEntry& e) {
        auto lc = components(e.path);
        return lc.size() == 3 && sameNoCase(lc[2], c[2]);
      });
      if (l == r->links.end()) return NERR_DfsNoSuchVolume;
      found = *l;
    }
  }
  std::u16string srv = w(serverName), sh = w(shareName);
  // Server and share each narrow the targets only when given. If none is left the call fails
  // instead of returning a record without targets.
  if (!srv.empty() || !sh.empty()) {
    std::vector<Storage> kept;
    for (auto& s : found.storages)
      if ((srv.empty() || sameNoCase(s.server, srv)) && (sh.empty() || sameNoCase(s.share, sh))) kept.push_back(s);
    if (kept.empty()) return NERR_DfsNoSuchVolume;
    found.storages = kept;
  }
  *buffer = packInfo4({found});
  return *buffer ? NERR_Success : ERROR_NOT_ENOUGH_MEMORY;
}

NET_API_STATUS NetDfsEnum(LPWSTR dfsName, DWORD level, DWORD prefMaxLen, LPBYTE* buffer, LPDWORD entriesRead,
                          LPDWORD resumeHandle) {
  if (DWORD e = hostFaultHit("NetDfsEnum")) return e;
  if (!buffer || !entriesRead || !dfsName) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  *entriesRead = 0;
  if (level != 4) return ERROR_INVALID_LEVEL;
  std::vector<std::u16string> c = components(w(dfsName));
  if (c.empty()) return ERROR_INVALID_PARAMETER;
  std::vector<DfsEntry> entries;
  {
    std::lock_guard<std::mutex> g(gDfsM);
    auto roots = loadDfs();
    DfsRoot* r = nullptr;
    // Unlike rootOfPath this accepts a server alone, and then takes the first root of that server.
    for (auto& x : roots)
      if ((sameNoCase(x.server, c[0]) || (isThisComputer(x.server) && isThisComputer(c[0]))) &&
          (c.size() < 2 || sameNoCase(x.share, c[1]))) {
        r = &x;
        break;
      }
    if (!r) return NERR_DfsNoSuchVolume;
    // The root comes first and its links follow sorted by path. The resume index counts in this
    // order, so it must not vary between calls.
    entries.push_back(rootEntry(*r));
    std::vector<DfsEntry> links = r->links;
    std::sort(links.begin(), links.end(), [](const DfsEntry& a, const DfsEntry& b) { return upper(a.path) < upper(b.path); });
    entries.insert(entries.end(), links.begin(), links.end());
  }
  size_t start = resumeHandle ? *resumeHandle : 0;
  // The end is signalled here and not by the last batch: a call cut short by the size limit also
  // returns NERR_Success, so a caller goes on until ERROR_NO_MORE_ITEMS.
  if (start >= entries.size()) return ERROR_NO_MORE_ITEMS;
  size_t end = start, bytes = 0;
  while (end < entries.size()) {
    size_t b = info4Bytes(entries[end]);
    if (prefMaxLen != MAX_PREFERRED_LENGTH && end > start && bytes + b > prefMaxLen) break;
    bytes += b;
    ++end;
  }
  std::vector<DfsEntry> part(entries.begin() + (long)start, entries.begin() + (long)end);
  *buffer = packInfo4(part);
  if (!*buffer) return ERROR_NOT_ENOUGH_MEMORY;
  *entriesRead = (DWORD)part.size();
  // Moved on only after packing worked, so a call that ran out of memory can be repeated from the
  // same place.
  if (resumeHandle) *resumeHandle = (DWORD)end;
  return NERR_Success;
}

NET_API_STATUS NetDfsAdd(LPWSTR entryPath, LPWSTR serverName, LPWSTR shareName, LPWSTR comment, DWORD flags) {
  if (DWORD e = hostFaultHit("NetDfsAdd")) return e;
  if (!entryPath || !serverName || !shareName) return ERROR_INVALID_PARAMETER;
  std::vector<std::u16string> c = components(w(entryPath));
  std::u16string srv = w(serverName), sh = w(shareName);
  if (srv.empty() || sh.empty()) return ERROR_INVALID_PARAMETER;
  std::string folder;
  {
    std::lock_guard<std::mutex> g(gDfsM);
    auto roots = loadDfs();
    DfsRoot* r = rootOfPath(roots, c);
    if (!r) return NERR_DfsNoSuchVolume;
    // Links sit directly below a root. The root is looked up first, so an unknown one gives
    // NERR_DfsNoSuchVolume whatever the depth of the path.
    if (c.size() != 3) return ERROR_INVALID_PARAMETER;
    auto l = std::find_if(r->links.begin(), r->links.end(), [&](const DfsEntry& e) {
      auto lc = components(e.path);
      return lc.size() == 3 && sameNoCase(lc[2], c[2]);
    });
    // The flag decides which state is an error: with it the link must be new, without it the link
    // must exist and gains one more target.
    if (flags & DFS_ADD_VOLUME) {
      if (l != r->links.end()) return NERR_DfsVolumeAlreadyExists;
      // The stored path takes server and share in the root's spelling and only the link name from
      // the caller.
      r->links.push_back(DfsEntry{rootPath(*r) + u"\\" + c[2], w(comment), {Storage{srv, sh, DFS_STORAGE_STATE_ONLINE}}});
      std::string root;
      // folder stays empty when the root's share cannot be resolved; the link is still added, but
      // no directory is made for it.
      if (shareFolder(r->server, r->share, root) == 0) folder = root + "/" + toUtf8(c[2]);
    } else {
      if (l == r->links.end()) return NERR_DfsNoSuchVolume;
      for (auto& s : l->storages)
        if (sameNoCase(s.server, srv) && sameNoCase(s.share, sh)) return NERR_DfsDuplicateService;
      l->storages.push_back(Storage{srv, sh, DFS_STORAGE_STATE_ONLINE});
    }
    saveDfs(roots);
  }
  // Gives a new link a directory in the root's folder, unless matchEntry or stat finds one there.
  // For an added target folder is empty and this is skipped. It runs after the lock is released,
  // as it no longer needs the table.
  if (!folder.empty()) {
    struct stat st;
    std::string parent = parentOf(folder);
    std::string existing = matchEntry(parent, c[2]);
    if (existing.empty() && stat(folder.c_str(), &st) != 0) mkdir(folder.c_str(), 0777);
  }
  return NERR_Success;
}

NET_API_STATUS NetDfsRemove(LPWSTR entryPath, LPWSTR serverName, LPWSTR shareName) {
  if (DWORD e = hostFaultHit("NetDfsRemove")) return e;
  if (!entryPath) return ERROR_INVALID_PARAMETER;
  std::vector<std::u16string> c = components(w(entryPath));
  std::u16string srv = w(serverName), sh = w(shareName);
  std::lock_guard<std::mutex> g(gDfsM);
  auto roots = loadDfs();
  DfsRoot* r = rootOfPath(roots, c);
  // A root cannot be removed by this call, only targets of its links.
  if (!r || c.size() != 3) return NERR_DfsNoSuchVolume;
  auto l = std::find_if(r->links.begin(), r->links.end(), [&](const DfsEntry& e) {
    auto lc = components(e.path);
    return lc.size() == 3 && sameNoCase(lc[2], c[2]);
  });
  if (l == r->links.end()) return NERR_DfsNoSuchVolume;
  // Finds the first target that fits, and a name not given fits all. One call thus removes one
  // target: with two targets and no names given, the first call drops the first and the second
  // call drops the other.
  auto s = std::find_if(l->storages.begin(), l->storages.end(), [&](const Storage& x) {
    return (srv.empty() || sameNoCase(x.server, srv)) && (sh.empty() || sameNoCase(x.share, sh));
  });
  if (s == l->storages.end()) return NERR_DfsNoSuchVolume;
  l->storages.erase(s);
  // A link goes together with its last target, so none is left in the table empty. The directory
  // made by NetDfsAdd is left in place.
  if (l->storages.empty()) r->links.erase(l);
  saveDfs(roots);
  return NERR_Success;
}

unsigned SvrNetShareGetInfo(const char* server, const char* netName, short level, char* buffer,
                            unsigned short bufferSize, unsigned short* totalAvail) {
  // Reports an error both ways, as the return value and through SetLastError.
  auto fail = [](unsigned rc) {
    SetLastError(rc);
    return rc;
  };
  // Has a fault name of its own, so a fault set for NetShareGetInfo does not strike here.
  if (DWORD e = hostFaultHit("NetShareGetInfo95")) return fail(e);
  if (!netName || !totalAvail) return fail(ERROR_INVALID_PARAMETER);
  *totalAvail = 0;
  if (level != 50) return fail(ERROR_INVALID_LEVEL);
  std::u16string srv = server ? fromUtf8(server) : std::u16string();
  while (!srv.empty() && (srv[0] == '\\' || srv[0] == '/')) srv.erase(0, 1);
  // Answers only for this computer, so the lookup below can pass an empty server name.
  if (!srv.empty() && !isThisComputer(srv)) return fail(ERROR_BAD_NETPATH);
  std::u16string name = fromUtf8(netName);
  // A name over 12 characters counts as not found, without a lookup.
  if (name.empty() || name.size() > 12) return fail(NERR_NetNameNotFound);
  std::vector<Share> all;
  if (!sharesOf(u"", all)) return fail(ERROR_BAD_NETPATH);
  auto it = std::find_if(all.begin(), all.end(), [&](const Share& s) { return sameNoCase(s.name, name); });
  if (it == all.end()) return fail(NERR_NetNameNotFound);
  const std::string shareName = toUtf8(it->name), remark = toUtf8(it->remark);
  std::string path = it->folder.empty() ? std::string() : hostWindowsPath(it->folder);
  // A drive's root is given as "C:\", not as a bare "C:".
  if (path.size() == 2 && path[1] == ':') path += '\\';
  // The size is reported before the buffer is checked, so a caller can ask with a null buffer and
  // call again with enough room. It is capped at 0xFFFF because the result has 16 bits.
  const size_t need = sizeof(share_info_50) + remark.size() + 1 + path.size() + 1;
  *totalAvail = (unsigned short)(need > 0xFFFF ? 0xFFFF : need);
  if (!buffer || bufferSize < need) return fail(NERR_BufTooSmall);
  memset(buffer, 0, need);
  auto* r = reinterpret_cast<share_info_50*>(buffer);
  snprintf(r->shi50_netname, sizeof r->shi50_netname, "%s", shareName.c_str());
  // Only the low byte fits, so the STYPE_SPECIAL bit is lost: "C$" shows as a plain disk share.
  r->shi50_type = (unsigned char)(it->type & 0xFF);
  char* tail = buffer + sizeof(share_info_50);
  // Remark and path lie behind the structure in the caller's own buffer, so nothing is to be freed
  // and both pointers last only as long as that buffer.
  r->shi50_remark = tail;
  memcpy(tail, remark.c_str(), remark.size() + 1);
  tail += remark.size() + 1;
  r->shi50_path = tail;
  memcpy(tail, path.c_str(), path.size() + 1);
  SetLastError(NERR_Success);
  return NERR_Success;
}
