// File-specification parsing by form.
#include "fsparse.h"
#include <cstring>
#include <string>
#include "ctobj.h"
#include "dfsmnt.h"
#include "fionet.h"
#include "fiosubsys.h"
#include "fsinfo.h"
#include "fspec.h"
#include "fsreg.h"
#include "nlsstr.h"
#include "osinfo.h"
#include "rc.h"
#include "trace.h"

namespace {

// Fetches the string table on every use rather than keeping a copy, so case folding, comparison
// and letter tests in the helpers below go through the same table.
inline nlsStrTable* st() { return nlGetStrTable(); }

std::string lower(std::string s) {
  if (!s.empty()) st()->strLwr(s.data());
  return s;
}
std::string upper(std::string s) {
  if (!s.empty()) st()->strUpr(s.data());
  return s;
}
bool iequal(const std::string& a, const std::string& b) { return st()->strICmp(a.c_str(), b.c_str()) == 0; }

bool isDelim(char c) { return c == '\\'; }

// What a parse found.
struct Parse {
  // rest keeps its leading delimiter and the caller's letter case. An empty server means this
  // machine, which fillRecord puts in later. For a mount point share holds more than one
  // component, as in d$\mnt.
  std::string fs, rest, server, share;
  // Zero means that no drive letter is known. findNetworkDrive also uses it as its signal to go on
  // searching.
  char driveLetter = 0;
  bool isUNC = false, isLocal = false, isVolMount = false, isDfs = false;
};

std::string machineName() {
  char m[FS_TEXT_SIZE];
  fsMachineName(m, sizeof m);
  return m;
}

// The length test keeps the first byte of a multibyte character from passing for a drive letter.
// The path[0] test comes first, so an empty path is refused before anything else is read.
bool driveForm(const char* path) {
  return path[0] && st()->strCharLen(path) == 1 && st()->isAlpha((unsigned char)path[0]) && path[1] == ':';
}

UINT driveType(char letter) {
  std::string root = std::string(1, letter) + ":\\";
  return GetDriveTypeA(root.c_str());
}

// "srv\share\rest" after the two leading delimiters.
void splitUnc(const std::string& path, Parse& p) {
  // For \\Srv\Pub\Dir\x the server becomes srv, the share pub and the rest \Dir\x. Server and
  // share are folded to lower case, while the rest keeps its case. With no delimiter after the
  // server, share and rest stay empty.
  std::string t = path.substr(2);
  size_t a = t.find('\\');
  p.server = lower(t.substr(0, a));
  if (a == std::string::npos) return;
  size_t b = t.find('\\', a + 1);
  p.share = lower(t.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
  if (b != std::string::npos) p.rest = t.substr(b);
}

// The DFS entry whose path is exactly `path`.
bool isDfsEntry(const std::string& path) {
  DFS_INFO_4* info = nullptr;
  if (GetDfsInfo(path.c_str(), nullptr, nullptr, &info) != 0) return false;
  // A successful lookup is not enough: the entry returned must carry the same path, ignoring case,
  // or the answer is no.
  bool same = info && iequal(fioToNarrow(info->EntryPath), path);
  fioDfsFree(info);
  return same;
}

// A path under a DFS root: the file space is the DFS link that holds it.
// false when no link holds it.
bool resolveDfsPath(Parse& p) {
  std::string root = "\\\\" + p.server + "\\" + p.share;
  std::string full = root + p.rest;
  // The DFS root named by itself is its own file space and needs no link lookup.
  if (p.rest.empty()) {
    p.fs = full;
    return true;
  }
  if (isDfsEntry(full)) {
    p.fs = full;
    p.rest.clear();
    return true;
  }
  // Drops one trailing component at a time, so the deepest link wins. With root \\srv\root and
  // path \\srv\root\a\b, the first pass asks about \\srv\root\a. If that is no link, the next
  // delimiter is the one right after the root, the loop breaks and the result is false. The root
  // itself is never asked about here.
  for (size_t cut = full.size(); cut > root.size();) {
    size_t at = full.find_last_of('\\', cut - 1);
    if (at == std::string::npos || at <= root.size()) break;
    std::string lead = full.substr(0, at);
    if (isDfsEntry(lead)) {
      p.fs = lead;
      p.rest = full.substr(at);
      return true;
    }
    cut = at;
  }
  return false;
}

// The volume path of the operand, split into server, share and rest (a
// mount point when the share holds a delimiter, a DFS path when the share
// is a DFS root).  false only for a DFS path under no link.
bool commonStep(const std::string& operand, Parse& p) {
  fioGlobalRec* g = fioGetSubSysGlobal();
  auto volPath = fioFn<fnGetVolumePathName>(g->GetVolumePathName);
  // Without the volume function or on an older system nothing is learned. True with p untouched
  // sends the caller on to parsing by form, and so does a failed call below.
  if (!volPath || !(psIsWinNT() && psIsNT5())) return true;
  char vp[MAX_PATH * 4 + 1] = {};
  if (!volPath(operand.c_str(), vp, sizeof vp - 1)) return true;
  std::string v = vp;
  // Three characters or fewer is a plain drive root such as C:\, which the drive form handles.
  if (v.size() <= 3) return true;
  std::string op = lower(operand);
  v = lower(v);
  if (!v.empty() && v.back() == '\\') v.pop_back();
  if (v.size() >= 2 && v[1] == ':') {
    p.share = v;
    p.share[1] = '$';
    p.server.clear();
  } else if (v.size() > 2 && isDelim(v[0]) && isDelim(v[1])) {
    std::string t = v.substr(2);
    size_t a = t.find('\\');
    p.server = t.substr(0, a);
    p.share = a == std::string::npos ? std::string() : t.substr(a + 1);
  } else {
    return true;
  }
  // The volume path is cut off by length and not by comparison, and the cut is made in the
  // original operand so that the rest keeps its case.
  p.rest = op.size() > v.size() ? operand.substr(v.size()) : std::string();
  // A share such as pub or c$ has no inner delimiter, so one found here means the volume sits
  // below the share. Such a path is then not tested as a DFS root.
  if (p.share.find('\\') != std::string::npos) p.isVolMount = true;
  if (!p.server.empty() && !p.isVolMount && IsMSDfsRoot(p.server.c_str(), p.share.c_str()) == 0) {
    p.isDfs = true;
    return resolveDfsPath(p);
  }
  return true;
}

std::string adminFs(const std::string& host, char letter) {
  return "\\\\" + host + "\\" + std::string(1, (char)st()->toLowerChar((unsigned char)letter)) + "$";
}

void uncFromDrive(Parse& p, const std::string& unc) {
  // Keeps the name as the system reported it and splits it into server and share, so \\srv\pub
  // gives srv and pub. rest is not touched: it still holds what followed the drive letter.
  p.fs = unc;
  if (unc.size() > 2) {
    std::string t = unc.substr(2);
    size_t a = t.find('\\');
    p.server = t.substr(0, a);
    p.share = a == std::string::npos ? std::string() : t.substr(a + 1);
  }
  p.isUNC = true;
}

// The longest leading part of the path that names a network drive.
void findNetworkDrive(const std::string& path, Parse& p) {
  ctObject* t = ctCliCreate();
  if (!t) return;
  if (t->cli->ctCliLoad(t, FS_FILTER_NETWORK) == 0) {
    std::string lp = lower(path);
    // Tries the longest prefix first, so a drive mapped to a deeper directory is preferred to one
    // mapped to the share above it. The search ends as soon as a letter has been stored.
    for (size_t len = lp.size(); len > 2 && p.driveLetter == 0; --len) {
      // A prefix must end at a delimiter or at the end of the path. Otherwise a drive on \\srv\pub
      // would match \\srv\public.
      if (len < lp.size() && lp[len] != '\\') continue;
      for (localFsEntry* e = t->cli->ctCliNext(t, nullptr, FS_FILTER_NETWORK); e;
           e = t->cli->ctCliNext(t, e, FS_FILTER_NETWORK)) {
        if (!e->remote || std::strlen(e->name) != len || lower(e->name) != lp.substr(0, len)) continue;
        p.fs = lp.substr(0, len);
        p.driveLetter = e->driveLetter;
        // The comparison runs on the lower-case copy, but the rest is taken from the caller's text
        // to keep its case.
        p.rest = path.substr(len);
        break;
      }
    }
  }
  ctCliDestroy(t);
}

void fillRecord(nameParseRecord* rec, const Parse& p, const std::string& machine) {
  if (!rec) return;
  fmParseSetText(rec, p.fs.c_str());
  // Parses that leave the server empty, such as those of fixed drives, are recorded under this
  // machine's name, even when the file-space name carries the cluster's name.
  fmParseSetServer(rec, p.server.empty() ? machine.c_str() : p.server.c_str());
  fmParseSetVolume(rec, p.share.c_str());
  fmParseSetShare(rec, p.share.c_str());
  fmParseSetDriveLetter(rec, p.driveLetter);
  fmParseSetIsUNC(rec, p.isUNC);
  fmParseSetIsLocal(rec, p.isLocal);
  fmParseSetVolMount(rec, p.isVolMount);
}

int emit(const Parse& p, char* fsOut, size_t fsSize, char* restOut, size_t restSize) {
  // Both lengths are checked before either buffer is written, so a failure never leaves half a
  // result. A text as long as its buffer is refused because the terminator needs one more byte. A
  // null restOut waives the check on the rest, but fsOut must not be null on the copying path.
  if (p.fs.size() >= fsSize || (restOut && p.rest.size() >= restSize)) {
    if (fsOut && fsSize) fsOut[0] = '\0';
    if (restOut && restSize) restOut[0] = '\0';
    return FS_PARSE_RC_TOO_LONG;
  }
  std::memcpy(fsOut, p.fs.c_str(), p.fs.size() + 1);
  if (restOut) std::memcpy(restOut, p.rest.c_str(), p.rest.size() + 1);
  return 0;
}

void clearOut(char* a, size_t as, char* b, size_t bs) {
  if (a && as) a[0] = '\0';
  if (b && bs) b[0] = '\0';
}

bool clusterLetter(const std::string& share) {
  return !share.empty() && st()->isAlpha((unsigned char)share[0]) &&
         fioIsClusterDisk((char)st()->toUpperChar((unsigned char)share[0]));
}

// The UNC form; `searchDrives` for the network-drive search of backups.
void parseUnc(const std::string& path, Parse& p, const std::string& machine, bool searchDrives) {
  // For a DFS path commonStep has already set the file space to the link. Splitting by server and
  // share again would put the root in its place.
  if (!p.isDfs) {
    Parse q;
    splitUnc(path, q);
    p.server = q.server;
    p.share = q.share;
    p.rest = q.rest;
    p.fs = "\\\\" + p.server + "\\" + p.share;
  }
  p.isUNC = true;
  p.isLocal = true;
  if (iequal(p.server, machine)) {
    unsigned long err = 0;
    // On this machine a drive letter is set just for a share that IsValidSharePath rejects and
    // whose first letter is a fixed drive, as with \\host\c$ and C. In the other cases the letter
    // stays zero while the path still counts as local.
    if (!p.share.empty() && st()->isAlpha((unsigned char)p.share[0]) && !IsValidSharePath(p.share.c_str(), &err)) {
      char letter = (char)st()->toUpperChar((unsigned char)p.share[0]);
      if (driveType(letter) == DRIVE_FIXED) p.driveLetter = letter;
    }
  } else if (!fioIsClusterMember()) {
    p.isLocal = false;
    if (searchDrives && !p.isDfs) findNetworkDrive(path, p);
  } else if (clusterLetter(p.share)) {
    p.driveLetter = (char)st()->toUpperChar((unsigned char)p.share[0]);
    if (driveType(p.driveLetter) == DRIVE_REMOTE) p.isLocal = false;
  } else {
    p.isLocal = false;
  }
}

}  // namespace

int psParseFileSpec(const char* path, char* fsOut, size_t fsSize, char* restOut, size_t restSize,
                    nameParseRecord* rec) {
  // Done before any check, so each error return below leaves empty texts behind.
  clearOut(fsOut, fsSize, restOut, restSize);
  if (!path || !fsOut || fsSize == 0) return 109;
  const std::string machine = machineName();
  const std::string op = path;
  Parse p;
  if (!commonStep(op, p)) return FS_PARSE_RC_NO_DFS_LINK;
  // Tested before the drive form, because a mount point is often written with a letter. D:\Mnt\x
  // with a volume at D:\Mnt gives the file space \\host\d$\mnt, the rest \x and the letter D.
  if (p.isVolMount) {
    p.fs = "\\\\" + (p.server.empty() ? machine : p.server) + "\\" + p.share;
    p.isUNC = p.isLocal = true;
    if (p.share.size() >= 2 && p.share[1] == '$') p.driveLetter = (char)st()->toUpperChar((unsigned char)p.share[0]);
  } else if (driveForm(path)) {
    char letter = (char)st()->toUpperChar((unsigned char)path[0]);
    // Clears whatever commonStep left behind, so the drive form starts from an empty result.
    p = Parse();
    p.driveLetter = letter;
    p.rest = op.substr(2);
    switch (driveType(letter)) {
      case DRIVE_FIXED: {
        // A backup uses the cluster's name for cluster disks alone. The restore parser below uses
        // it for every fixed drive in cluster node mode.
        bool cluster = fioIsClusterNodeMode() && fioIsClusterDisk(letter);
        std::string host = machine;
        if (cluster) {
          char c[FIO_CLUSTER_NAME_SIZE];
          fioGetClusterName(c, sizeof c);
          host = c;
        }
        p.fs = adminFs(host, letter);
        // The last two characters of \\host\c$ are the share, c$.
        p.share = p.fs.substr(p.fs.size() - 2);
        p.isUNC = p.isLocal = true;
        break;
      }
      case DRIVE_REMOTE: {
        char unc[FS_TEXT_SIZE] = {};
        std::string drive = std::string(1, letter) + ":";
        // A live connection is asked for first and a remembered one second. If neither has a name,
        // the bare letter form is kept and the path is not marked as UNC.
        if (GetUniversalName(unc, drive.c_str(), FS_SCOPE_CONNECTED) ||
            GetUniversalName(unc, drive.c_str(), FS_SCOPE_REMEMBERED)) {
          uncFromDrive(p, unc);
        } else {
          p.fs = drive;
        }
        break;
      }
      default: p.fs = std::string(1, letter) + ":"; break;
    }
  } else if (op.size() >= 2 && isDelim(op[0]) && isDelim(op[1])) {
    parseUnc(op, p, machine, true);
  } else {
    // Any other form, such as a relative path, passes through whole as the rest with an empty file
    // space, and the call still succeeds.
    p = Parse();
    p.rest = op;
  }
  int rc = emit(p, fsOut, fsSize, restOut, restSize);
  if (rc == 0) fillRecord(rec, p, machine);
  return rc;
}

int psParseRestOperand(nameParseRecord* rec, sess* s, ctObject* serverTable, const char* nodeName,
                       const char* operand, char* fsNameOut, size_t fsSize, char* localFsOut, size_t localSize,
                       char* restOut, size_t restSize) {
  clearOut(fsNameOut, fsSize, localFsOut, localSize);
  if (restOut && restSize) restOut[0] = '\0';
  if (!operand || !fsNameOut || !serverTable || !serverTable->srv) return 109;
  const std::string machine = machineName();
  // The node name must be set before the load, which queries for that node. Braced names call this
  // after their syntax check, so a malformed one never reaches the server.
  auto loadTable = [&]() {
    ctSrvSetNodeName(serverTable, nodeName);
    return serverTable->srv->ctSrvLoad(s, serverTable);
  };
  auto putLocal = [&](const std::string& local) {
    if (!localFsOut) return true;
    if (local.size() >= localSize) return false;
    std::memcpy(localFsOut, local.c_str(), local.size() + 1);
    return true;
  };
  std::string op = operand;
  if (!op.empty() && op[0] == '{') {
    size_t close = op.find('}');
    if (close == std::string::npos || close == 1) return FS_PARSE_RC_BAD_BRACE;
    // Removing the quotes moves the closing brace, so it is searched for again: in {'My Data'}\x
    // it goes from position 10 to 8. The second check also catches {''}, which has become {}.
    if (op[1] == '\'' || op[1] == '"') {
      char quote = op[1];
      std::string copy;
      for (char c : op)
        if (c != quote) copy.push_back(c);
      op = copy;
      close = op.find('}');
      if (close == std::string::npos || close == 1) return FS_PARSE_RC_BAD_BRACE;
    } else if (op.compare(1, 2, "\\\\") != 0) {
      // An unquoted name is folded to upper case together with the rest, so {data}:\x looks up
      // DATA and returns \X. Quoted names and names starting with two backslashes keep their case.
      op = upper(op);
    }
    Parse p;
    p.fs = op.substr(1, close - 1);
    size_t restAt = close + 1;
    if (restAt < op.size() && op[restAt] == ':') ++restAt;
    p.rest = op.substr(restAt);
    if (int rc = loadTable()) return rc;
    serverFsEntry* e = serverTable->srv->ctSrvFind(serverTable, 0, p.fs.c_str());
    if (!e) return FS_PARSE_RC_BAD_BRACE;
    if (!putLocal(e->localName)) return FS_PARSE_RC_TOO_LONG;
    p.isUNC = true;
    int rc = emit(p, fsNameOut, fsSize, restOut, restSize);
    if (rc == 0) fillRecord(rec, p, machine);
    return rc;
  }

  // The table has to be loaded before the mount point branch, which looks its name up there.
  if (int rc = loadTable()) return rc;
  Parse p;
  if (!commonStep(op, p)) return FS_PARSE_RC_NO_DFS_LINK;
  if (p.isVolMount) {
    // Works on a copy and accepts the mount point only if the server has a file space of that
    // name.
    Parse m = p;
    m.fs = "\\\\" + (m.server.empty() ? machine : m.server) + "\\" + m.share;
    if (serverTable->srv->ctSrvFind(serverTable, 0, m.fs.c_str())) {
      m.isUNC = m.isLocal = true;
      if (m.share.size() >= 2 && m.share[1] == '$')
        m.driveLetter = (char)st()->toUpperChar((unsigned char)m.share[0]);
      if (!putLocal(m.fs)) return FS_PARSE_RC_TOO_LONG;
      int rc = emit(m, fsNameOut, fsSize, restOut, restSize);
      if (rc == 0) fillRecord(rec, m, machine);
      return rc;
    }
    // The server does not know the mount point: an ordinary path.
    p = Parse();
  }
  if (op.size() >= 2 && isDelim(op[0]) && isDelim(op[1])) {
    parseUnc(op, p, machine, false);
    if (!putLocal(p.fs)) return FS_PARSE_RC_TOO_LONG;
  } else if (driveForm(op.c_str())) {
    char letter = (char)st()->toUpperChar((unsigned char)op[0]);
    p = Parse();
    p.driveLetter = letter;
    p.rest = op.substr(2);
    std::string drive = std::string(1, letter) + ":";
    switch (driveType(letter)) {
      case DRIVE_FIXED: {
        std::string host = machine;
        if (fioIsClusterNodeMode()) {
          char c[FIO_CLUSTER_NAME_SIZE];
          fioGetClusterName(c, sizeof c);
          host = c;
        }
        p.fs = adminFs(host, letter);
        p.share = p.fs.substr(p.fs.size() - 2);
        p.isLocal = true;
        break;
      }
      case DRIVE_REMOTE: {
        char unc[FS_TEXT_SIZE] = {};
        if (GetUniversalName(unc, drive.c_str(), FS_SCOPE_CONNECTED) ||
            GetUniversalName(unc, drive.c_str(), FS_SCOPE_REMEMBERED)) {
          uncFromDrive(p, unc);
        } else {
          // With no network name to be had, the name from fsGetUncName is used, and the letter
          // form if that is empty too. Other drive types take the same fallback below.
          fsGetUncName(drive.c_str(), unc);
          p.fs = unc[0] ? unc : drive;
        }
        break;
      }
      default: {
        char unc[FS_TEXT_SIZE] = {};
        fsGetUncName(drive.c_str(), unc);
        p.fs = unc[0] ? unc : drive;
        break;
      }
    }
    if (!putLocal(drive)) return FS_PARSE_RC_TOO_LONG;
  } else {
    p.rest = op;
  }
  // Every unbraced restore form that gets here is marked as UNC, even one whose file space is a
  // bare letter or a label. The backup parser does not do this.
  p.isUNC = true;
  int rc = emit(p, fsNameOut, fsSize, restOut, restSize);
  if (rc == 0) fillRecord(rec, p, machine);
  return rc;
}
