// The file-space enumerator: the drives A to Z, "SYSTEM OBJECT", the volume
// mount points found on the drives, this computer's DFS names and its disk
// shares, in that order.  A mount point, DFS name or share that cannot be
// described is passed over (124, step again): one bad candidate must not
// end the list and hide the ones after it.
#include <cstring>
#include <string>
#include "bxmem.h"
#include "dfsmnt.h"
#include "fionet.h"
#include "fiosubsys.h"
#include "fsinfo.h"
#include "fspec.h"
#include "nlsstr.h"
#include "optblock.h"
#include "osinfo.h"
#include "rc.h"
#include "trace.h"

// Hands out this machine's file spaces one per call, resuming from state kept between calls.
// fsEnumCreate fetches the share list up front, the caller invokes the handle's function pointer
// until RC_FINISHED, and fsEnumDestroy releases what was gathered. A spent stage answers
// RC_FINISHED at once, which lets each call start again at the drives and fall through to the
// stage in progress. The drive stage also collects the mount points, so it has to run out before
// they are walked. Apart from the system object, a candidate is written into the caller's spec and
// fioStatFS then describes it in info.
struct fsEnumState {
  uint16_t filterBits;
  uint16_t nextDrive;          // 1 = A
  SHARE_INFO_1* shares;        // network buffer
  DWORD shareIndex;
  DWORD shareCount;
  fioMountPoint* mounts;       // as collected: newest first
  // Only a cursor into mounts; the list is freed once, through mounts.
  fioMountPoint* nextMount;    // walked oldest first once the drives are done
  bool mountsOrdered;
  fioDfsTable* dfs;
  uint16_t dfsState;           // 1 not yet asked, 3 names in hand, 2 done
  int32_t systemObjectPending;
  char machine[FS_TEXT_SIZE];
};

namespace {

constexpr uint16_t kDfsNotAsked = 1, kDfsDone = 2, kDfsInHand = 3;

inline nlsStrTable* st() { return nlGetStrTable(); }

// The caller passes the same spec each time, so flags such as isVolMount or isUNC would otherwise
// carry over from the candidate before.
void resetSpec(fileSpec* spec) {
  fmSetFs(spec, "");
  fmSetHl(spec, "");
  fmSetLl(spec, "");
  fmSetVolume(spec, "");
  fmSetServerName(spec, "");
  fmSetTargetService(spec, "");
  spec->driveLetter = 0;
  spec->isUNC = spec->isLocal = spec->isVolMount = spec->isSystemObject = 0;
  spec->sysObjType = 0;
  spec->fsEntry = nullptr;
}

bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The drive's class as filter bits (0: no file space).
uint16_t driveClass(const char* root, const fileSpec* spec, const char* machine) {
  switch (GetDriveTypeA(root)) {
    case DRIVE_REMOVABLE:
    case DRIVE_CDROM: return FS_FILTER_REMOVABLE;
    case DRIVE_FIXED: return FS_FILTER_FIXED;
    case DRIVE_REMOTE:
      return st()->strCmp(spec->serverName, machine) == 0 ? FS_FILTER_FIXED : FS_FILTER_NETWORK;
    // Unknown types, missing roots and RAM disks give 0, which matches no filter bit.
    default: return 0;
  }
}

void collectMounts(fsEnumState* s, const std::string& root, const fsStatInfo* info) {
  fioGlobalRec* g = fioGetSubSysGlobal();
  if (!(psIsWinNT() && psIsNT5()) || !(info->fsFlags & FILE_SUPPORTS_REPARSE_POINTS)) return;
  auto volName = fioFn<fnGetVolumeNameForVolumeMountPoint>(g->GetVolumeNameForVolumeMountPoint);
  char volume[MNT_VOLUME_SIZE] = {};
  // The Windows call wants the trailing backslash, hence root ("C:\") and not the "C:" that goes
  // into the spec. A failure costs only the mount points: the drive is still returned.
  if (!volName || !volName(root.c_str(), volume, sizeof volume)) {
    TRACE_LOG_ERROR(TR_FS, "fsGetNextFileSpace(): GetVolumeNameForVolumeMountPoint for %s: Win32 RC=%d\n",
                    root.c_str(), volName ? (int)GetLastError() : (int)ERROR_PROC_NOT_FOUND);
    TRACE_LOG_ERROR(TR_FS, "fsGetNextFileSpace(): Volume mount points are skipped.\n");
    return;
  }
  QueryVolMountPoints(&s->mounts, root.c_str(), nullptr, volume);
}

int nextDrive(fsEnumState* s, fsStatInfo* info, fileSpec* spec) {
  while (s->nextDrive <= 26) {
    char letter = (char)(s->nextDrive + 64);
    std::string root = std::string(1, letter) + ":\\";
    uint16_t cls = driveClass(root.c_str(), spec, s->machine);
    // Advanced before any test, so a drive that is filtered out or fails is not tried again.
    // Values 1 to 26 plus 64 give 'A' (65) to 'Z' (90); at 27 the stage stays finished.
    ++s->nextDrive;
    if (!(cls & s->filterBits)) continue;
    resetSpec(spec);
    std::string drive = std::string(1, letter) + ":";
    fmSetFs(spec, drive.c_str());
    if (fioStatFS(spec, info) != 0) continue;
    collectMounts(s, root, info);
    // A removable drive keeps its letter form, such as "E:", because two of them can carry the
    // same label.
    if (!info->removable) fmSetFs(spec, info->uncName);
    return 0;
  }
  return RC_FINISHED;
}

int nextMount(fsEnumState* s, fsStatInfo* info, fileSpec* spec) {
  // Done once, when the drives are spent and no more mount points can be added. mounts must take
  // the new head too: the old head is now the tail, and freeing from there would miss the rest.
  if (!s->mountsOrdered) {
    fioMountPoint* reversed = nullptr;
    for (fioMountPoint* m = s->mounts; m;) {
      fioMountPoint* n = m->next;
      m->next = reversed;
      reversed = m;
      m = n;
    }
    s->mounts = s->nextMount = reversed;
    s->mountsOrdered = true;
  }
  fioMountPoint* m = s->nextMount;
  if (!m) return RC_FINISHED;
  // Step on before the checks, so that a mount point that fails is not offered again by the next
  // call.
  s->nextMount = m->next;
  std::string path = m->mountPath;
  if (path.size() < 2 || path[1] != ':') return FS_RC_NO_DRIVE;
  char letter = (char)st()->toLowerChar((unsigned char)path[0]);
  std::string rest = path.substr(2);
  while (!rest.empty() && rest.back() == '\\') rest.pop_back();
  resetSpec(spec);
  // For machine "host", "C:\mnt\vol\" becomes letter 'c' and rest "\mnt\vol", so the volume is
  // "c$\mnt\vol" and the file space "\\host\c$\mnt\vol".
  std::string volume = std::string(1, letter) + "$" + rest;
  std::string fs = "\\\\" + std::string(s->machine) + "\\" + volume;
  fmSetFs(spec, fs.c_str());
  fmSetServerName(spec, s->machine);
  fmSetVolume(spec, volume.c_str());
  spec->isUNC = 1;
  fmSetDriveLetter(spec, letter);
  spec->isVolMount = 1;
  return fioStatFS(spec, info) == 0 ? 0 : FS_RC_NO_DRIVE;
}

// One DFS name whose path exists: 0; RC_FINISHED when the DFS names are over.
int nextDfs(fsEnumState* s, fsStatInfo* info, fileSpec* spec) {
  // The table is asked for on first need only; a failure counts as having no DFS names.
  if (s->dfsState == kDfsNotAsked) {
    s->dfsState = fioGetDfsTable(&s->dfs) == 0 ? kDfsInHand : kDfsDone;
  }
  while (s->dfsState == kDfsInHand) {
    char name[DFS_NAME_FIELD + 1];
    int kind = 0;
    int rc = fioNextDfsName(s->dfs, s->machine, name, &kind);
    // The last name may arrive together with the end code, so the name is still used below and
    // only the next pass stops.
    if (rc != RC_DATA_PRESENT) s->dfsState = kDfsDone;
    if (!name[0]) continue;
    std::string path = "\\\\" + std::string(s->machine) + "\\" + name;
    if (!exists(path)) continue;
    resetSpec(spec);
    fmSetFs(spec, path.c_str());
    fmSetVolume(spec, name);
    fmSetServerName(spec, s->machine);
    spec->isUNC = 1;
    // An entry without a description would be registered under no name.
    if (fioStatFS(spec, info) != 0) return FS_RC_NO_DRIVE;
    info->isDfsRoot = 1;
    return 0;
  }
  return RC_FINISHED;
}

int nextShare(fsEnumState* s, fsStatInfo* info, fileSpec* spec) {
  while (s->shares && s->shareIndex < s->shareCount) {
    const SHARE_INFO_1& sh = s->shares[s->shareIndex++];
    // An exact match also drops administrative shares such as C$, whose type carries an extra
    // special bit. A share that is a DFS root does pass, and so is listed a second time.
    if (sh.shi1_type != STYPE_DISKTREE) continue;
    std::string share = fioToNarrow(sh.shi1_netname);
    std::string path = "\\\\" + std::string(s->machine) + "\\" + share;
    if (!exists(path)) continue;
    resetSpec(spec);
    fmSetFs(spec, path.c_str());
    fmSetServerName(spec, s->machine);
    fmSetVolume(spec, share.c_str());
    spec->isUNC = 1;
    char local[FS_TEXT_SIZE] = {};
    psGetSharePath(share.c_str(), local);
    fmSetTargetService(spec, local);
    return fioStatFS(spec, info) == 0 ? 0 : FS_RC_NO_DRIVE;
  }
  return RC_FINISHED;
}

// Returns 0 with info and spec filled, RC_FINISHED at the end, 109 for a null argument, or another
// code for a candidate to step over. A caller must not take such a code for the end.
int fsGetNextFileSpace(fsEnumerator* e, fsStatInfo* info, fileSpec* spec) {
  if (!e || !e->state || !info || !spec) return 109;
  fsEnumState* s = e->state;
  std::memset(info, 0, sizeof *info);
  int rc = nextDrive(s, info, spec);
  if (rc != RC_FINISHED) return rc;
  if (s->systemObjectPending) {
    s->systemObjectPending = 0;
    resetSpec(spec);
    // Cleared again because drives that failed earlier in this same call have already handed info
    // to fioStatFS.
    std::memset(info, 0, sizeof *info);
    info->available = 1;
    info->delimiter = '\\';
    info->typeWord = 27;
    std::strcpy(info->uncName, FS_SYSTEM_OBJECT);
    std::strcpy(info->fsType, "SYSTEM");
    fmSetFs(spec, FS_SYSTEM_OBJECT);
    return 0;
  }
  rc = nextMount(s, info, spec);
  if (rc != RC_FINISHED) return rc;
  // Without a share list the walk ends here, before the DFS names as well.
  if (!psIsWinNT() || !(s->filterBits & FS_FILTER_NETWORK) || !s->shares) return RC_FINISHED;
  if (optionObject* obj = optGetCurrentOptionObject()) {
    int clientType = 0;
    // Only the success of the query counts; the type itself is not used.
    if (optGetClientType(obj, &clientType) != 0) return RC_FINISHED;
  }
  if (psIsNT5()) {
    rc = nextDfs(s, info, spec);
    if (rc != RC_FINISHED) return rc;
  }
  return nextShare(s, info, spec);
}

}  // namespace

fsEnumerator* fsEnumCreate(uint16_t filterBits) {
  auto* e = static_cast<fsEnumerator*>(BXM_ALLOC(sizeof(fsEnumerator)));
  auto* s = static_cast<fsEnumState*>(BXM_ALLOC(sizeof(fsEnumState)));
  if (!e || !s) {
    if (e) BXM_FREE(e);
    if (s) BXM_FREE(s);
    return nullptr;
  }
  // The zeroed pointers tell fsEnumDestroy and the later stages that nothing has been gathered
  // yet.
  std::memset(s, 0, sizeof *s);
  s->filterBits = filterBits;
  s->nextDrive = 1;
  s->systemObjectPending = 1;
  s->dfsState = kDfsDone;
  fsMachineName(s->machine, sizeof s->machine);
  if (psIsWinNT() && (filterBits & FS_FILTER_NETWORK)) {
    if (auto f = fioFn<fnNetShareEnum>(fioEntries()->NetShareEnum)) {
      fioWide server(s->machine);
      LPBYTE buf = nullptr;
      DWORD read = 0, total = 0, resume = 0;
      // MAX_PREFERRED_LENGTH asks for all shares in one call. On success the state owns the buffer
      // until fsEnumDestroy; otherwise it is released here and shares stays null.
      if (f(server.p(), 1, &buf, MAX_PREFERRED_LENGTH, &read, &total, &resume) == NERR_Success) {
        s->shares = reinterpret_cast<SHARE_INFO_1*>(buf);
        s->shareCount = read;
      } else {
        fioDfsFree(buf);
      }
    }
    s->dfsState = kDfsNotAsked;
  }
  e->fsGetNextFileSpace = fsGetNextFileSpace;
  e->state = s;
  return e;
}

void fsEnumDestroy(fsEnumerator* e) {
  if (!e) return;
  if (fsEnumState* s = e->state) {
    // The share list is a network buffer and goes back through fioDfsFree, not BXM_FREE;
    // everything the state points to must go before the state itself.
    fioDfsFree(s->shares);
    fioFreeMountPoints(s->mounts);
    fioFreeDfsTable(s->dfs);
    BXM_FREE(s);
  }
  BXM_FREE(e);
}
