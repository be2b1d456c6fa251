// What is known about one file space, and the services around it: device
// names, the UNC name of a network drive, disk shares, the system-object
// file space and the share paths of the share definitions.
#include "fsinfo.h"
#include "regutil.h"
#include <cstring>
#include <string>
#include <vector>
#include "bxmem.h"
#include "byteorder.h"
#include "dfsmnt.h"
#include "fionet.h"
#include "fiosubsys.h"
#include "fspec.h"
#include "nlsstr.h"
#include "optblock.h"
#include "osinfo.h"
#include "rc.h"
#include "trace.h"

namespace {

// Each value under this key in HKEY_LOCAL_MACHINE is named after a share and holds a list of
// "key=value" strings, which psGetSharePath reads.
constexpr const char* kSharesKey = "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares";
// A plain 8.3 name takes at most 8 + 1 + 3 = 12 characters, so a FAT volume reporting a limit
// below 13 has short names only: 12 gives FS_CODE_FAT, 255 gives FS_CODE_FAT_LONG.
constexpr DWORD kMaxComponentFat83 = 13;
// First size of the buffer in GetUniversalName, which grows when a single entry needs more.
constexpr DWORD kEnumBuffer = 1600;

inline nlsStrTable* st() { return nlGetStrTable(); }

fsValidShare95Fn gValidShare95 = nullptr;

// Keeps Windows from raising a dialog for a critical error, such as a drive without a medium,
// while file systems are probed. SetErrorMode replaces the whole mode, so the caller's own bits
// are off while the guard lives; the destructor puts them back on every return path.
struct ErrorModeGuard {
  UINT old;
  ErrorModeGuard() : old(SetErrorMode(SEM_FAILCRITICALERRORS)) {}
  ~ErrorModeGuard() { SetErrorMode(old); }
};

// Works on its own copy and in place: the string keeps its length, so this relies on lower case
// taking the same number of bytes.
std::string lower(std::string s) {
  if (!s.empty()) st()->strLwr(s.data());
  return s;
}

// dst must hold FS_TEXT_SIZE bytes. Longer text is cut to 1024 bytes and the result is terminated
// in either case.
void copyText(char* dst, const std::string& s) {
  size_t n = s.size() < FS_TEXT_SIZE - 1 ? s.size() : FS_TEXT_SIZE - 1;
  std::memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

// Looks at the first two characters only, so "C:\dir" passes too and a caller that wants a bare
// drive must test s[2] itself. The length test keeps the first byte of a multibyte character from
// being taken for a letter.
bool isLetterColon(const char* s) {
  return s && s[0] && st()->strCharLen(s) == 1 && st()->isAlpha((unsigned char)s[0]) && s[1] == ':';
}

// The mount point's root: its volume ("d$\mnt\vol") with ':' second and a
// backslash at the end.
std::string mountRoot(const fileSpec* spec) {
  std::string v = spec->volume;
  // Replaces the '$' of the share form, so "d$\mnt\vol" becomes "d:\mnt\vol\".
  if (v.size() >= 2) v[1] = ':';
  if (v.empty() || v.back() != '\\') v += '\\';
  return v;
}

// Without a current option block the answer is no.
bool optUseUncNames() {
  optionBlock* b = optGetCurrentOptionBlock();
  return b && b->bUseUNCNames;
}

typedef BOOL (*fnGetDiskFreeSpaceExA)(LPCSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);

// The extended free-space call, when kernel32 has it.
fnGetDiskFreeSpaceExA diskFreeSpaceEx() {
  // Looking the call up at run time lets the program load where kernel32 lacks it; null sends
  // fioStatFS to the cluster counts instead. GetModuleHandle takes no reference, so there is
  // nothing to release.
  HMODULE k = GetModuleHandleA("Kernel32.dll");
  if (!k) return nullptr;
  return reinterpret_cast<fnGetDiskFreeSpaceExA>(GetProcAddress(k, "GetDiskFreeSpaceExA"));
}

// Clears only the available flag. Fields filled before the failure keep their values, so callers
// must look at the flag or the return code first.
int notAvailable(fsStatInfo* info, int rc) {
  info->available = 0;
  return rc;
}

}  // namespace

void fsMachineName(char* out, size_t size) {
  if (!out || size == 0) return;
  char name[MAX_COMPUTERNAME_LENGTH + 256] = {};
  DWORD n = sizeof name;
  if (!GetComputerNameA(name, &n)) name[0] = '\0';
  std::strncpy(out, name, size - 1);
  // strncpy adds no terminator when the name fills the buffer.
  out[size - 1] = '\0';
  st()->strLwr(out);
}

void fsSetValidShare95(fsValidShare95Fn fn) { gValidShare95 = fn; }

// The comparison is exact, case included; a null name is not the system object.
int psIsSystemObjectFs(const char* name) { return name && std::strcmp(name, FS_SYSTEM_OBJECT) == 0 ? 1 : 0; }

// Upper-case letter of the system directory, or 'C' when Windows does not tell. fioStatFS compares
// it directly with the specification's letter, so both must be in the same case.
char psGetSystemDrive() {
  char dir[MAX_PATH + 1] = {};
  if (GetSystemDirectoryA(dir, sizeof dir) == 0) return 'C';
  return (char)st()->toUpperChar((unsigned char)dir[0]);
}

int psInitFsList(void** list) {
  if (list) *list = nullptr;
  return 0;
}

// Builds the name in three parts: code 0x200 on server OTHER gives "SYSTEM OBJECT", "\OTHER" and
// "\NTDS". The code must equal one table entry, so a combination such as 0x300 returns 0 and
// leaves the specification as it was.
int psSysObjFsName(fileSpec* spec, uint32_t code) {
  static const struct {
    uint32_t code;
    const char* ll;
  } kNames[] = {
      {SYSOBJ_CODE_CLUSTERDB, "\\CLUSTERDB"}, {SYSOBJ_CODE_NTDS, "\\NTDS"},       {SYSOBJ_CODE_FRS, "\\FRS"},
      {SYSOBJ_CODE_SYSVOL, "\\SYSVOL"},       {SYSOBJ_CODE_SYSFILES, "\\SYSFILES"}, {SYSOBJ_CODE_COMPDB, "\\COMPDB"},
      {SYSOBJ_CODE_CERTSRV, "\\CERTSRV"},     {SYSOBJ_CODE_ALL, "\\*"},
  };
  if (!spec) return 0;
  for (const auto& n : kNames) {
    if (n.code != code) continue;
    // A server already named in the specification wins; this machine's name is only the fallback.
    std::string server = spec->serverName;
    if (server.empty()) {
      char machine[FS_TEXT_SIZE];
      fsMachineName(machine, sizeof machine);
      server = machine;
    }
    // The setters return nonzero on failure. The system-object fields are set only after all three
    // have worked, but a part set before the failing one stays changed.
    if (fmSetFs(spec, FS_SYSTEM_OBJECT) || fmSetHl(spec, ("\\" + server).c_str()) || fmSetLl(spec, n.ll)) return 0;
    spec->isSystemObject = 1;
    spec->sysObjType = (int32_t)code;
    return 1;
  }
  return 0;
}

int dosDevTrueName(const char* drivePath, char** name) {
  if (name) *name = nullptr;
  if (!drivePath) return FS_RC_BAD_FS_TYPE;
  TRACE(TR_FS, "dosDevTrueName(%s): Entry.\n", drivePath);
  std::string device = drivePath;
  // QueryDosDevice wants the bare device name without a trailing backslash: "C:\dir" is asked as
  // "C:", and a name without a colon is cut at its first backslash.
  if (device.size() >= 2 && device[1] == ':') device.resize(2);
  else if (size_t at = device.find('\\'); at != std::string::npos) device.resize(at);
  char buf[1024] = {};
  if (QueryDosDeviceA(device.c_str(), buf, sizeof buf) == 0) {
    TRACE_LOG_ERROR(TR_FS, "dosDevTrueName(): QueryDosDevice: Win32 RC=%d\n", (int)GetLastError());
    return FS_RC_BAD_FS_TYPE;
  }
  buf[sizeof buf - 1] = '\0';
  static const char kAlias[] = "\\DosDevices\\";
  // Leaving the terminator out of the length makes this a prefix test, with case ignored.
  // "\DosDevices\C:\sub" is an alias and is reported as "C:\sub"; another device name is returned
  // whole.
  const bool alias = st()->strNICmp(buf, kAlias, sizeof kAlias - 1) == 0;
  // An alias's true name is the folder it stands for.
  const char* shown = alias ? buf + sizeof kAlias - 1 : buf;
  char* copy = st()->strDup(shown);
  if (!copy) {
    TRACE_LOG_ERROR(TR_FS, "dosDevTrueName(): No memory to allocate buffer.\n");
    return FS_RC_BAD_FS_TYPE;
  }
  // The copy passes to the caller; when only the return code is wanted it is freed here.
  if (name) *name = copy;
  else BXM_FREE(copy);
  if (alias) {
    TRACE(TR_FS, "setDosDevTrueName: Drive is alias, Truename is '%s'\n", shown);
    return FS_RC_ALIAS;
  }
  return 0;
}

// Walks the disk resources of one scope until one has the wanted local drive letter. out is
// emptied first, so a 0 result leaves an empty string whenever out was given.
int GetUniversalName(char* out, const char* drivePath, int scope) {
  if (out) out[0] = '\0';
  if (!out || !drivePath || !*drivePath) return 0;
  const char letter = (char)st()->toUpperChar((unsigned char)drivePath[0]);
  TRACE(TR_FS, "GetUniversalName(%c): Entry.\n", letter);
  TRACE(TR_FS, "GetUniversalName(): Checking %s Resources.\n",
        scope == FS_SCOPE_REMEMBERED ? "Remembered" : "Connected");
  if (optionObject* obj = optGetCurrentOptionObject()) {
    int clientType = 0;
    int rc = optGetClientType(obj, &clientType);
    if (rc != 0) {
      TRACE_LOG_ERROR(TR_FS, "GetUniversalName(): optGetClientType: RC=%d .\n", rc);
      return 0;
    }
  }
  HANDLE h = nullptr;
  // The scope goes to Windows unchanged: the FS_SCOPE_ values 1 and 3 equal RESOURCE_CONNECTED and
  // RESOURCE_REMEMBERED.
  DWORD rc = WNetOpenEnumA((DWORD)scope, RESOURCETYPE_DISK, 0, nullptr, &h);
  if (rc != NO_ERROR) {
    TRACE_LOG_ERROR(TR_FS, "GetUniversalName(): WNetOpenEnum: Win32 RC=%d .\n", (int)rc);
    return 0;
  }
  DWORD size = kEnumBuffer;
  auto* buf = static_cast<uint8_t*>(BXM_ALLOC(size));
  if (!buf) {
    TRACE_LOG_ERROR(TR_FS, "GetUniversalName(): No Memory for buffer allocation. \n");
    WNetCloseEnum(h);
    return 0;
  }
  int found = 0;
  // The walk normally ends at a match or at ERROR_NO_MORE_ITEMS; the round limit only keeps a
  // misbehaving network provider from holding it forever.
  for (int rounds = 0; !found && rounds < 100000; ++rounds) {
    // Both values are overwritten by the call and must be set anew each round. The all-ones count
    // asks for as many entries as fit.
    DWORD count = 0xFFFFFFFF, bytes = size;
    rc = WNetEnumResourceA(h, &count, buf, &bytes);
    // Not even one entry fitted, and bytes now holds the size needed. If that is no larger than
    // the present buffer, growing would not help and the walk stops; otherwise the same entry is
    // asked for again.
    if (rc == ERROR_MORE_DATA) {
      if (bytes <= size) break;
      BXM_FREE(buf);
      size = bytes;
      buf = static_cast<uint8_t*>(BXM_ALLOC(size));
      // buf is null from here on, which is why the cleanup at the end tests it.
      if (!buf) {
        TRACE_LOG_ERROR(TR_FS, "GetUniversalName(): No Memory for buffer reallocation. \n");
        break;
      }
      continue;
    }
    if (rc != NO_ERROR) {
      if (rc != ERROR_NO_MORE_ITEMS) TRACE_LOG_ERROR(TR_FS, "GetUniversalName(): WNetEnumResource: Win32 RC=%d .\n",
                                                     (int)rc);
      break;
    }
    auto* res = reinterpret_cast<NETRESOURCEA*>(buf);
    for (DWORD i = 0; i < count; ++i) {
      const char* local = res[i].lpLocalName;
      // Connections without a local device have no local name and are skipped. Only the first
      // character is compared, so any path on the drive will do as input.
      if (!local || !*local || (char)st()->toUpperChar((unsigned char)local[0]) != letter) continue;
      // The strings lie inside buf, so the name is copied out before the buffer is used again or
      // freed.
      std::string remote = lower(res[i].lpRemoteName ? res[i].lpRemoteName : "");
      if (!remote.empty() && remote.back() == '\\') remote.pop_back();
      copyText(out, remote);
      TRACE(TR_FS, "GetUniversalName(): UNC Name for '%c' = '%s' \n", letter, out);
      found = 1;
      break;
    }
  }
  if (!found) TRACE(TR_FS, "GetUniversalName(): Resource name not found.\n");
  WNetCloseEnum(h);
  if (buf) BXM_FREE(buf);
  return found;
}

// Asks the system for the share's type. A share that exists but is not a plain disk share gives 0
// with *error still 0, so callers can tell it from a failed query.
int IsValidSharePath(const char* shareName, unsigned long* error) {
  if (error) *error = 0;
  if (!shareName) return 0;
  if (psIsWin9x()) return gValidShare95 ? gValidShare95(shareName, error) : 0;
  auto f = fioFn<fnNetShareGetInfo>(fioEntries()->NetShareGetInfo);
  if (!f) {
    if (error) *error = ERROR_PROC_NOT_FOUND;
    return 0;
  }
  // The network call takes wide strings only.
  fioWide name(shareName);
  LPBYTE buf = nullptr;
  NET_API_STATUS rc = f(nullptr, name.p(), 1, &buf);
  if (rc != NERR_Success) {
    if (error) *error = rc;
    TRACE(TR_FS, "IsValidSharePath(): NetShareGetInfo for %s, Win32 RC=%d\n", shareName, (int)rc);
    fioDfsFree(buf);
    return 0;
  }
  // The type is read before the buffer that holds it is released.
  DWORD type = reinterpret_cast<SHARE_INFO_1*>(buf)->shi1_type;
  fioDfsFree(buf);
  // The whole type word must match, so a type that carries an extra bit such as STYPE_SPECIAL does
  // not count.
  if (type == STYPE_DISKTREE) return 1;
  TRACE(TR_FS, "IsValidSharePath(): NetShareGetInfo for %s, Type=%d\n", shareName, (int)type);
  return 0;
}

int psGetSharePath(const char* shareName, char* out) {
  if (out) out[0] = '\0';
  if (!shareName || !out || !psIsWinNT()) return 0;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSharesKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  int found = 0;
  // Counted from 0. NT 4 stores MaxUses, Path, and so on; from Windows 2000 on CSCFlags comes
  // first and moves Path to index 2.
  const int which = psIsNT5() ? 2 : 1;  // the string that holds the path
  // Values too long are stepped over; the key's value count ends the walk.
  const DWORD values = regValueCount(key);
  for (DWORD i = 0; !found && i < values; ++i) {
    char name[256] = {};
    DWORD nameLen = sizeof name;
    // Registry strings need not be terminated. At most 1024 bytes are read, so the last two stay
    // zero. The buffer and both lengths are fresh for each value because the call changes them.
    std::vector<char> data(1026, 0);
    DWORD dataLen = 1024, type = 0;
    LSTATUS rc = RegEnumValueA(key, i, name, &nameLen, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()),
                               &dataLen);
    if (rc == ERROR_MORE_DATA) continue;  // a value too long for us: the next one
    // Any other error (the key gone, the registry unreadable) repeats for
    // every index: the walk ends.
    if (rc != ERROR_SUCCESS) break;
    if (std::strcmp(name, shareName) != 0) continue;
    const char* p = data.data();
    const char* end = data.data() + (dataLen < 1024 ? dataLen : 1024);
    // An empty string ends the list, and end stops the walk when the data has no such mark.
    for (int k = 0; p < end && *p; ++k) {
      size_t n = strnlen(p, (size_t)(end - p));
      if (k == which) {
        // Splits at the first '=', so a path that contains one itself stays whole.
        const char* eq = static_cast<const char*>(std::memchr(p, '=', n));
        if (eq) copyText(out, std::string(eq + 1, p + n));
        found = eq != nullptr;
        break;
      }
      p += n + 1;
    }
    // Value names are unique within a key, so no later value can match, even when this one held no
    // path.
    break;
  }
  RegCloseKey(key);
  return found;
}

// Works in stages: find the root path, classify the drive, read the volume, choose the name to
// register, take the sizes, then look up the device. It also changes spec, whose drive letter and
// UNC fields may be filled on the way. With a null argument it returns 109 and leaves info alone.
int fioStatFS(fileSpec* spec, fsStatInfo* info) {
  if (!spec || !info) return 109;
  ErrorModeGuard mode;
  const bool sysObj = spec->isSystemObject || psIsSystemObjectFs(spec->fs);
  std::string root;
  if (!sysObj) {
    if (spec->isVolMount) {
      root = mountRoot(spec);
    } else if (isLetterColon(spec->fs) && spec->fs[2] == '\0') {
      fmSetDriveLetter(spec, spec->fs[0]);
      root = std::string(1, spec->driveLetter) + ":\\";
    } else if (spec->driveLetter) {
      root = std::string(1, spec->driveLetter) + ":\\";
    } else {
      // Neither a mount point nor a drive is known yet, so the name is parsed as UNC. The parse
      // may find either one, hence the same tests again below; only a share without a drive is
      // addressed by its own name.
      spec->isUNC = 1;
      fmReparseUNC(spec);
      if (spec->isVolMount) root = mountRoot(spec);
      // The drive the parse found: an administrative share's letter (c$),
      // or the network drive that maps the share, whose name is no letter.
      else if (spec->driveLetter) root = std::string(1, spec->driveLetter) + ":\\";
      else root = std::string(spec->fs) + "\\";
    }
  }
  TRACE(TR_FS, "fioStatFS(%s): Entry.\n", spec->fs);
  // Cleared before the first return that hands the record back, so fields that a failure leaves
  // unfilled read as zero.
  std::memset(info, 0, sizeof *info);
  info->typeWord = 27;
  info->codePage = (uint16_t)GetACP();
  info->delimiter = '\\';
  info->driveLetter = spec->driveLetter;
  char machine[FS_TEXT_SIZE];
  fsMachineName(machine, sizeof machine);
  // A specification that names this machine as its server is not counted as a cluster disk, even
  // when its letter belongs to the cluster.
  info->isClusterDisk = fioIsClusterMember() && spec->driveLetter && fioIsClusterDisk(spec->driveLetter) &&
                        st()->strICmp(spec->serverName, machine) != 0;
  // The system object has no volume behind it: it is reported as available NTFS with zero sizes,
  // before any drive is touched.
  if (sysObj) {
    info->available = 1;
    copyText(info->uncName, spec->fs);
    std::strcpy(info->fsType, "NTFS");
    info->typeCode = FS_CODE_NTFS;
    info->isNTFS = 1;
    return 0;
  }
  UINT type = DRIVE_UNKNOWN;
  // On Windows 9x a root longer than 60 characters is not even asked about; the type stays unknown
  // and the result is 124.
  if (!(psIsWin9x() && root.size() > 60)) type = GetDriveTypeA(root.c_str());
  switch (type) {
    case DRIVE_REMOVABLE:
    case DRIVE_CDROM: info->removable = 1; break;
    case DRIVE_FIXED: break;
    case DRIVE_REMOTE: info->remote = 1; break;
    case DRIVE_UNKNOWN:
    case DRIVE_NO_ROOT_DIR:
      TRACE(TR_FS, "fioStatFS(): Invalid File system\n");
      return notAvailable(info, FS_RC_NO_DRIVE);
    default:
      TRACE(TR_FS, "fioStatFS(): Invalid File system\n");
      return notAvailable(info, FS_RC_BAD_FS_TYPE);
  }
  // Exclusions are tested before the volume is read, so an excluded drive is not queried any
  // further.
  if (info->remote && TEST_FLAG_ON(TF_EXCLUDENETWORKFS)) {
    TRACE_LOG_ERROR(TR_FS, "fioStatFS(): Remote file system '%s' excluded.\n", spec->fs);
    return notAvailable(info, FS_RC_NOT_AVAILABLE);
  }
  if (info->removable && TEST_FLAG_ON(TF_EXCLUDEREMOVABLEFS)) {
    TRACE_LOG_ERROR(TR_FS, "fioStatFS(): Removable file system '%s' excluded.\n", spec->fs);
    return notAvailable(info, FS_RC_NOT_AVAILABLE);
  }
  char label[513] = {}, fsType[1025] = {};
  DWORD serial = 0, maxComp = 0, flags = 0;
  auto volInfo = [&]() {
    return GetVolumeInformationA(root.c_str(), label, 512, &serial, &maxComp, &flags, fsType, 1024);
  };
  BOOL ok = volInfo();
  // A share name without a drive letter gets a second try with the backup and restore privileges
  // off. Both are enabled again whatever the outcome.
  if (!ok && GetLastError() == ERROR_DIR_NOT_ROOT && !spec->driveLetter && psIsWinNT()) {
    disablePrivilege("SeBackupPrivilege");
    disablePrivilege("SeRestorePrivilege");
    ok = volInfo();
    // Enabling the privileges can change the last error, which the trace below still needs.
    DWORD err = GetLastError();
    enablePrivilege("SeBackupPrivilege");
    enablePrivilege("SeRestorePrivilege");
    SetLastError(err);
  }
  if (!ok) {
    TRACE(TR_FS, "fioStatFS(): GetVolumeInformation: RC=%d\n", (int)GetLastError());
    TRACE(TR_FS, "fioStatFS(): Invalid File system\n");
    return notAvailable(info, FS_RC_NOT_AVAILABLE);
  }
  info->fsFlags = flags;
  info->serialNumber = serial;
  info->maxComponentLength = maxComp;
  info->isVolMount = spec->isVolMount;
  copyText(info->volumeLabel, label);
  info->hasLabel = label[0] != '\0';

  if (info->remote) {
    if (spec->isUNC) {
      copyText(info->uncName, spec->fs);
    } else {
      std::string drive = std::string(1, spec->driveLetter) + ":";
      // A drive that is not connected at present may still be remembered, so that scope is tried
      // second. Without a share name there is nothing to register the file space under.
      if (!GetUniversalName(info->uncName, drive.c_str(), FS_SCOPE_CONNECTED) &&
          !GetUniversalName(info->uncName, drive.c_str(), FS_SCOPE_REMEMBERED))
        return notAvailable(info, FS_RC_NOT_AVAILABLE);
    }
  } else if (info->removable) {
    // Without a label the name stays empty, and that is no failure.
    if (info->hasLabel) copyText(info->uncName, label);
  } else {
    // The order of the tests below matters: the option comes before the UNC form and the cluster
    // name, so with it on "\\clus\c$" is registered as "\\host\c$". Without a drive letter, letter
    // is 0 and the option does not apply.
    char letter = (char)st()->toLowerChar((unsigned char)spec->driveLetter);
    // A mount point keeps its own name: naming it by its drive would file
    // it under the drive's file space.
    if (psIsWinNT() && optUseUncNames() && letter && !spec->isVolMount) {
      copyText(info->uncName, "\\\\" + std::string(machine) + "\\" + letter + "$");
    } else if (spec->isUNC) {
      copyText(info->uncName, spec->fs);
    } else if (info->isClusterDisk) {
      char cluster[FIO_CLUSTER_NAME_SIZE];
      fioGetClusterName(cluster, sizeof cluster);
      copyText(info->uncName, "\\\\" + std::string(cluster) + "\\" + letter + "$");
    } else {
      copyText(info->uncName, "\\\\" + std::string(machine) + "\\" + letter + "$");
    }
  }

  copyText(info->fsType, fsType);
  if (std::strcmp(fsType, "NTFS") == 0) {
    info->typeCode = FS_CODE_NTFS;
    info->isNTFS = 1;
  } else if (std::strcmp(fsType, "FAT") == 0) {
    info->typeCode = maxComp < kMaxComponentFat83 ? FS_CODE_FAT : FS_CODE_FAT_LONG;
  } else if (std::strcmp(fsType, "HPFS") == 0) {
    info->typeCode = FS_CODE_HPFS;
  } else if (std::strcmp(fsType, "CDFS") == 0) {
    info->typeCode = FS_CODE_CDFS;
  } else {
    // Names are compared exactly, so "FAT32" ends up here.
    info->typeCode = FS_CODE_OTHER;
  }

  if (fnGetDiskFreeSpaceExA ex = diskFreeSpaceEx()) {
    ULARGE_INTEGER caller = {}, total = {}, totalFree = {};
    if (!ex(root.c_str(), &caller, &total, &totalFree)) {
      TRACE(TR_FS, "fioStatFS(): GetDiskFreeSpaceEx: RC=%d\n", (int)GetLastError());
      TRACE(TR_FS, "fioStatFS(): File system not available\n");
      return notAvailable(info, FS_RC_NOT_AVAILABLE);
    }
    info->capacity = total.QuadPart;
    // Uses the free space of the whole volume, not the caller's quota share: 10 MB in all with 4
    // MB free gives 6 MB used.
    info->occupancy = total.QuadPart - totalFree.QuadPart;
  } else if (spec->driveLetter) {
    // The older call is made only when there is a drive letter. A share without one keeps zero
    // sizes and is still reported as available.
    DWORD spc = 0, bps = 0, freeCl = 0, totalCl = 0;
    if (!GetDiskFreeSpaceA(root.c_str(), &spc, &bps, &freeCl, &totalCl)) {
      TRACE(TR_FS, "fioStatFS(): GetDiskFreeSpace: RC=%d\n", (int)GetLastError());
      TRACE(TR_FS, "fioStatFS(): File system not available\n");
      return notAvailable(info, FS_RC_NOT_AVAILABLE);
    }
    info->sectorsPerCluster = spc;
    info->bytesPerSector = bps;
    info->freeClusters = freeCl;
    info->totalClusters = totalCl;
    info->bytesPerCluster = (int32_t)(spc * bps);
    // The cast comes first so that the product is formed in 64 bits: 2,000,000 clusters of 8
    // sectors of 512 bytes are 8,192,000,000 bytes, too many for a DWORD.
    info->capacity = (uint64_t)totalCl * spc * bps;
    if (info->capacity) info->capacityForDisplay = (double)info->capacity / 1024.0 + 0.5;
    info->occupancy = info->capacity - (uint64_t)freeCl * spc * bps;
  }
  info->available = 1;
  info->percentUsed = (int32_t)Percent64(info->occupancy, info->capacity);
  TRACE(TR_FS, "fsCapacity.lo = %ld, fsCapacity.hi = %ld\n", (long)(uint32_t)info->capacity,
        (long)(uint32_t)(info->capacity >> 32));
  TRACE(TR_FS, "fsGUICapacity = %8.2f\n", info->capacityForDisplay);
  TRACE(TR_FS, "fsOccupancy.lo = %ld, fsOccupancy.hi = %ld\n", (long)(uint32_t)info->occupancy,
        (long)(uint32_t)(info->occupancy >> 32));
  TRACE(TR_FS, "fsPercntUsed = %d\n", (int)info->percentUsed);
  TRACE(TR_FS, "fioStatFS():  File system '%s': Name      = %s\n", spec->fs, info->uncName);
  TRACE(TR_FS, "fioStatFS():  File system '%s': Type      = %s\n", spec->fs, info->fsType);
  TRACE(TR_FS, "fioStatFS():  File system '%s': Remote    = %d\n", spec->fs, (int)info->remote);
  TRACE(TR_FS, "fioStatFS():  File system '%s': Removable = %d\n", spec->fs, (int)info->removable);

  int rc = 0;
  // Only a plain "X:\" root names a DOS device; mount points and shares skip this step.
  if (psIsWinNT() && root.size() == 3 && root[1] == ':') {
    char* device = nullptr;
    rc = dosDevTrueName(root.c_str(), &device);
    // The record was already marked available, so the flag is taken back, and the 131 of the
    // lookup becomes 162 for the caller.
    if (rc == FS_RC_BAD_FS_TYPE) return notAvailable(info, FS_RC_NOT_AVAILABLE);
    if (device) {
      // Three characters fit the four-byte field, whose last byte is still zero from the memset:
      // "C:\sub" is kept as "C:\".
      std::strncpy(info->trueDeviceName, device, 3);
      BXM_FREE(device);
    }
    info->alias = rc == FS_RC_ALIAS ? 1 : 0;
  }
  // A volume mounted in a folder of the system drive shares its letter but is not the system
  // drive.
  info->isSystemDrive = spec->driveLetter && spec->driveLetter == psGetSystemDrive() && !spec->isVolMount;
  return rc;
}
