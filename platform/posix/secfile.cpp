// Security descriptors, access lists and the descriptors of files of the
// simulated host (winsecfile.h).
#include <sys/stat.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>
#include <vector>
#include "fsint.h"
#include "orva/host.h"
#include "win/winsecfile.h"

using namespace orva::fs;
using orva::k::privilegeEnabled;

namespace {

// ---------------------------------------------------------------- SIDs --

DWORD sidBytes(const BYTE* s) { return 8u + 4u * s[1]; }

// The order of the tests matters: `s[1]` may only be read once eight bytes are known to be there.
// With at most 15 subauthorities a SID takes no more than 8 + 4 * 15 = 68 bytes.
bool sidOk(const BYTE* s, size_t room) { return room >= 8 && s[0] == 1 && s[1] <= 15 && room >= sidBytes(s); }

// Builds the binary form of a SID. sidOf({32, 544}, 5) gives 16 bytes: revision 1, count 2,
// authority 5, then 32 and 544 as four bytes each.
std::string sidOf(std::initializer_list<DWORD> subs, BYTE authority) {
  std::string s(8 + 4 * subs.size(), '\0');
  s[0] = 1;
  s[1] = (char)subs.size();
  // The authority is a six-byte big-endian field in bytes 2 to 7, so a value below 256 goes in its
  // last byte.
  s[7] = (char)authority;
  size_t at = 8;
  for (DWORD v : subs) {
    memcpy(&s[at], &v, 4);
    at += 4;
  }
  return s;
}

// ---------------------------------------------------------- access lists --

constexpr DWORD kAclHeader = sizeof(ACL);
// The ACE header and the access mask, 4 + 4 = 8 bytes, lie before the SID.
constexpr DWORD kAceHeader = offsetof(ACCESS_ALLOWED_ACE, SidStart);

// The one bounds check for access lists. aclUsed, acesOf, walk and GetAce step through the ACEs by
// their stated sizes without checking again, so a list must have passed here (or come from
// aclFrom) before it reaches them.
bool aclOk(const BYTE* p, size_t room) {
  if (room < kAclHeader) return false;
  ACL a;
  memcpy(&a, p, sizeof a);
  if ((a.AclRevision != ACL_REVISION && a.AclRevision != 4) || a.AclSize < kAclHeader || a.AclSize > room)
    return false;
  // `at` is the offset of the current ACE. Each pass proves first that its header fits, then that
  // its whole stated size does, before anything further in is read.
  size_t at = kAclHeader;
  for (unsigned i = 0; i < a.AceCount; ++i) {
    if (at + sizeof(ACE_HEADER) > a.AclSize) return false;
    ACE_HEADER h;
    memcpy(&h, p + at, sizeof h);
    // The lower bound also makes each ACE move `at` forward; a size of 0 would have the walkers
    // read the same ACE again.
    if (h.AceSize < sizeof(ACE_HEADER) || at + h.AceSize > a.AclSize) return false;
    // The allowed, denied and audit types carry a mask and a SID, and the SID has to end inside
    // its own ACE. Higher types are checked by size only, so no reader may look for a SID in them.
    if (h.AceType <= SYSTEM_AUDIT_ACE_TYPE &&
        (h.AceSize < kAceHeader || !sidOk(p + at + kAceHeader, h.AceSize - kAceHeader)))
      return false;
    at += h.AceSize;
  }
  return true;
}

// The offset just past the last ACE, which is where addAce appends. AclSize is the capacity and
// may be larger: a list with one ACE for a 12-byte SID uses 8 + 20 = 28 bytes whatever its
// AclSize.
DWORD aclUsed(const BYTE* p) {
  ACL a;
  memcpy(&a, p, sizeof a);
  DWORD at = kAclHeader;
  for (unsigned i = 0; i < a.AceCount; ++i) {
    ACE_HEADER h;
    memcpy(&h, p + at, sizeof h);
    at += h.AceSize;
  }
  return at;
}

// Copies the full AclSize, with any unused room after the last ACE, so two lists with the same
// ACEs may still differ in bytes.
std::string aclBytes(const BYTE* p) {
  ACL a;
  memcpy(&a, p, sizeof a);
  return std::string(reinterpret_cast<const char*>(p), a.AclSize);
}

// One ACE unpacked, with the SID as raw bytes. For types above the audit one `mask` stays 0 and
// `sid` empty.
struct Ace {
  BYTE type, flags;
  DWORD mask;
  std::string sid;
};

// Takes a list apart for editing; aclFrom puts it together again. The bytes must have passed
// aclOk. A null list, kept as an empty string, gives no entries, just as a list with a count of 0
// does.
std::vector<Ace> acesOf(const std::string& acl) {
  std::vector<Ace> v;
  if (acl.empty()) return v;
  auto* p = reinterpret_cast<const BYTE*>(acl.data());
  ACL a;
  memcpy(&a, p, sizeof a);
  size_t at = kAclHeader;
  for (unsigned i = 0; i < a.AceCount; ++i) {
    ACE_HEADER h;
    memcpy(&h, p + at, sizeof h);
    Ace e{h.AceType, h.AceFlags, 0, {}};
    if (h.AceType <= SYSTEM_AUDIT_ACE_TYPE) {
      memcpy(&e.mask, p + at + sizeof h, 4);
      e.sid.assign(reinterpret_cast<const char*>(p + at + kAceHeader), sidBytes(p + at + kAceHeader));
    }
    v.push_back(e);
    at += h.AceSize;
  }
  return v;
}

// Packs the entries in the given order without spare room. The size is cut to a WORD in the
// header, so a caller that can exceed 0xFFFF bytes has to test the length of the result, as
// SetEntriesInAclA does.
std::string aclFrom(const std::vector<Ace>& aces) {
  DWORD size = kAclHeader;
  for (auto& e : aces) size += kAceHeader + (DWORD)e.sid.size();
  std::string out(size, '\0');
  ACL a{ACL_REVISION, 0, (WORD)size, (WORD)aces.size(), 0};
  memcpy(&out[0], &a, sizeof a);
  size_t at = kAclHeader;
  for (auto& e : aces) {
    // AceSize covers header, mask and SID: 8 + 12 = 20 for a SID with one subauthority.
    ACE_HEADER h{e.type, e.flags, (WORD)(kAceHeader + e.sid.size())};
    memcpy(&out[at], &h, sizeof h);
    memcpy(&out[at + sizeof h], &e.mask, 4);
    memcpy(&out[at + kAceHeader], e.sid.data(), e.sid.size());
    at += h.AceSize;
  }
  return out;
}

// ------------------------------------------------------- descriptors ----

// A descriptor taken apart.  A present list with no bytes is a null list.
struct Sd {
  WORD control = 0;  // the *_DEFAULTED and *_PRESENT bits
  // Raw bytes, owned by this object, so an Sd outlives the descriptor it was parsed from. An empty
  // owner or group means there is none.
  std::string owner, group, sacl, dacl;
};

// The control word lies at offset 2 in both the absolute and the self-relative form, so this works
// before the form is known. The copy avoids any demand on alignment.
bool isRelative(const void* sd) {
  WORD c;
  memcpy(&c, static_cast<const BYTE*>(sd) + 2, 2);
  return (c & SE_SELF_RELATIVE) != 0;
}

// 0, or ERROR_INVALID_SECURITY_DESCR.  `room` bounds a self-relative one
// (0: unknown, trust its offsets).
DWORD parseSd(const void* in, Sd& out, size_t room = 0) {
  if (!in) return ERROR_INVALID_SECURITY_DESCR;
  auto* b = static_cast<const BYTE*>(in);
  if (b[0] != SECURITY_DESCRIPTOR_REVISION) return ERROR_INVALID_SECURITY_DESCR;
  // The result is filled step by step, so after an error return `out` may hold some of the parts
  // and must not be used.
  out = Sd();
  const BYTE *owner = nullptr, *group = nullptr, *sacl = nullptr, *dacl = nullptr;
  WORD control;
  memcpy(&control, b + 2, 2);
  // Stands for no limit. It is half of the range so that sums and differences with it stay clear
  // of wrapping.
  size_t lim = (size_t)-1 / 2;
  if (control & SE_SELF_RELATIVE) {
    SECURITY_DESCRIPTOR_RELATIVE r;
    memcpy(&r, b, sizeof r);
    if (room) lim = room;
    // Turns an offset into a pointer. Null already means that the part is absent, so a bad offset
    // comes back as the address 1, which the loop below turns into an error. Offsets inside the
    // header are bad as well: they would make a part overlap the offsets themselves.
    auto at = [&](DWORD off) -> const BYTE* {
      if (!off) return nullptr;
      return off < sizeof r || off >= lim ? reinterpret_cast<const BYTE*>(1) : b + off;
    };
    owner = at(r.Owner);
    group = at(r.Group);
    sacl = at(r.Sacl);
    dacl = at(r.Dacl);
    // All four offsets are judged, also that of a list whose *_PRESENT bit is clear.
    for (const BYTE* p : {owner, group, sacl, dacl})
      if (p == reinterpret_cast<const BYTE*>(1)) return ERROR_INVALID_SECURITY_DESCR;
  } else {
    // In the absolute form the parts are plain pointers to memory of the caller, which no size
    // given here can bound.
    SECURITY_DESCRIPTOR a;
    memcpy(&a, b, sizeof a);
    owner = static_cast<const BYTE*>(a.Owner);
    group = static_cast<const BYTE*>(a.Group);
    sacl = reinterpret_cast<const BYTE*>(a.Sacl);
    dacl = reinterpret_cast<const BYTE*>(a.Dacl);
  }
  // The bytes from a part to the end of the block: with a room of 100, a part at offset 48 has 52
  // left. Pointers of the absolute form have no relation to `b`, so for them the limit stays as it
  // is.
  auto left = [&](const BYTE* p) { return (control & SE_SELF_RELATIVE) ? lim - (size_t)(p - b) : lim; };
  if (owner) {
    if (!sidOk(owner, left(owner))) return ERROR_INVALID_SECURITY_DESCR;
    out.owner.assign(reinterpret_cast<const char*>(owner), sidBytes(owner));
  }
  if (group) {
    if (!sidOk(group, left(group))) return ERROR_INVALID_SECURITY_DESCR;
    out.group.assign(reinterpret_cast<const char*>(group), sidBytes(group));
  }
  // A list counts only with its present bit. With the bit set and no pointer `out.sacl` stays
  // empty, which is how a null list is told from an absent one; the DACL follows the same rule.
  if ((control & SE_SACL_PRESENT) && sacl) {
    if (!aclOk(sacl, left(sacl))) return ERROR_INVALID_SECURITY_DESCR;
    out.sacl = aclBytes(sacl);
  }
  if ((control & SE_DACL_PRESENT) && dacl) {
    if (!aclOk(dacl, left(dacl))) return ERROR_INVALID_SECURITY_DESCR;
    out.dacl = aclBytes(dacl);
  }
  // Other control bits are dropped. That includes SE_SELF_RELATIVE, since an Sd has neither form;
  // writeRelative sets it again.
  out.control = control & (SE_OWNER_DEFAULTED | SE_GROUP_DEFAULTED | SE_DACL_PRESENT | SE_DACL_DEFAULTED |
                           SE_SACL_PRESENT | SE_SACL_DEFAULTED);
  return 0;
}

// Self-relative bytes: header, SACL, DACL, owner, group; written to `out`,
// which has room for relativeSize(s, what) bytes.
void writeRelative(const Sd& s, SECURITY_INFORMATION what, char* out) {
  // The header is filled in along the way and copied out last, because its offsets and control
  // bits are known only once the parts are placed. For the default descriptor the DACL lands at
  // 20, the owner at 48 and the group at 64, 76 bytes in all.
  SECURITY_DESCRIPTOR_RELATIVE r{};
  r.Revision = SECURITY_DESCRIPTOR_REVISION;
  DWORD at = sizeof r;
  WORD c = SE_SELF_RELATIVE;
  // Appends a part and returns its offset. An empty part takes no room and gets offset 0, so a
  // null list is written as a present bit with offset 0, the form that parseSd reads back.
  auto add = [&](const std::string& part) -> DWORD {
    if (part.empty()) return 0;
    DWORD off = at;
    memcpy(out + at, part.data(), part.size());
    at += (DWORD)part.size();
    return off;
  };
  // A list that was not asked for leaves no present bit either, so a reader of the result cannot
  // take it for a null list.
  if ((what & SACL_SECURITY_INFORMATION) && (s.control & SE_SACL_PRESENT)) {
    c |= SE_SACL_PRESENT | (s.control & SE_SACL_DEFAULTED);
    r.Sacl = add(s.sacl);
  }
  if ((what & DACL_SECURITY_INFORMATION) && (s.control & SE_DACL_PRESENT)) {
    c |= SE_DACL_PRESENT | (s.control & SE_DACL_DEFAULTED);
    r.Dacl = add(s.dacl);
  }
  if (what & OWNER_SECURITY_INFORMATION) {
    r.Owner = add(s.owner);
    c |= s.control & SE_OWNER_DEFAULTED;
  }
  if (what & GROUP_SECURITY_INFORMATION) {
    r.Group = add(s.group);
    c |= s.control & SE_GROUP_DEFAULTED;
  }
  r.Control = c;
  memcpy(out, &r, sizeof r);
}

// Declared ahead for selfRelative. The default argument comes with the definition further down, so
// until then `what` has to be passed.
size_t relativeSize(const Sd& s, SECURITY_INFORMATION what);

// The default of 0xF asks for all four parts: owner 1, group 2, DACL 4 and SACL 8.
std::string selfRelative(const Sd& s, SECURITY_INFORMATION what = 0xF) {
  std::string out(relativeSize(s, what), '\0');
  writeRelative(s, what, &out[0]);
  return out;
}

// The length selfRelative(s, what) has.
size_t relativeSize(const Sd& s, SECURITY_INFORMATION what = 0xF) {
  // The conditions must stay the same as those in writeRelative. If this counted less than is
  // written there, the copy would run past the end of the buffer.
  size_t n = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
  if ((what & SACL_SECURITY_INFORMATION) && (s.control & SE_SACL_PRESENT)) n += s.sacl.size();
  if ((what & DACL_SECURITY_INFORMATION) && (s.control & SE_DACL_PRESENT)) n += s.dacl.size();
  if (what & OWNER_SECURITY_INFORMATION) n += s.owner.size();
  if (what & GROUP_SECURITY_INFORMATION) n += s.group.size();
  return n;
}

// What an object without a stored descriptor is taken to have: owner S-1-5-32-544, group S-1-5-18
// and a single ACE that allows Everyone (S-1-1-0) full access. setSd compares new descriptors with
// these bytes, so a change here also changes which files get no attribute.
Sd defaultSd() {
  Sd s;
  s.control = SE_DACL_PRESENT;
  s.owner = sidOf({32, 544}, 5);
  s.group = sidOf({18}, 5);
  s.dacl = aclFrom({Ace{ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, sidOf({0}, 1)}});
  return s;
}

// The default descriptor's self-relative bytes, made once.
const std::string& defaultBytes() {
  // A function-local static is initialised once even with several threads, and the reference stays
  // valid afterwards.
  static const std::string b = selfRelative(defaultSd());
  return b;
}

// ------------------------------------------------------------ storage ---

constexpr const char* kXattr = "user.orva.sd";
// Held over every use of gSdCache and over each read or read-and-write of a file's stored
// descriptor. It is not recursive: the entry points take it and the helpers below expect it to be
// held, so a helper must not lock it again.
std::mutex gStoreM;

// The errors that send rawSd and writeSdBytes to the side table. With any other error a write
// fails and a read finds no descriptor.
bool noXattrs(int e) { return e == ENOTSUP || e == EOPNOTSUPP || e == EPERM; }

// Keyed by device and inode, in hex, so an entry stays with the file through a rename and is
// shared by its hard links. Device 0x801 and inode 0x2a give sdstore/801-2a.
std::string sidePath(const struct stat& st) {
  char b[64];
  snprintf(b, sizeof b, "sdstore/%llx-%llx", (unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
  return hostPath(b);
}

// Ties a side entry to its file, so that a reused inode does not inherit it.
long long birthOf(const std::string& path) {
  // statx may succeed without a birth time, so the returned mask is tested too. The result is in
  // nanoseconds, and 0 stands for unknown.
  struct statx sx;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    return sx.stx_btime.tv_sec * 1000000000LL + sx.stx_btime.tv_nsec;
  return 0;
}

// Descriptors up to this size live in the extended attribute itself; a
// larger one goes to the object's store entry and the attribute holds a
// marker (with a counter, so that each change also changes the file's
// ctime).
constexpr size_t kInlineSd = 2048;
// A stored descriptor starts with its revision byte, 1, so it cannot be mistaken for this text.
// Comparisons use sizeof kMarker - 1 to leave out the closing zero.
constexpr char kMarker[] = "orva:sd-in-store:";

// The stored bytes of a descriptor, "" when the object has none.
// `fromXattr` tells whether they (or their absence) came from the extended
// attribute, whose changes also change the file's ctime.
std::string rawSd(const std::string& path, bool* fromXattr = nullptr) {
  // Larger than kInlineSd, so one call is enough for what writeSdBytes puts in the attribute, be
  // it a descriptor or a marker.
  char small[4096];
  std::string bytes;
  if (fromXattr) *fromXattr = true;
  ssize_t n = xGet(path, kXattr, small, sizeof small);
  // The value is longer than the buffer: ask for its length, then read again. If it shrank in
  // between the string is cut to what came; if it grew the second read fails and the object counts
  // as having none.
  if (n < 0 && errno == ERANGE) {
    ssize_t need = xGet(path, kXattr, nullptr, 0);
    if (need > 0) {
      bytes.resize((size_t)need);
      n = xGet(path, kXattr, bytes.data(), bytes.size());
      if (n >= 0) bytes.resize((size_t)n);
    }
    if (n < 0) return {};
  } else if (n >= 0) {
    bytes.assign(small, (size_t)n);
  } else if (noXattrs(errno)) {
    // The side table is not part of the file, so a change there leaves the ctime alone. Clearing
    // the flag keeps readSd from caching the result.
    if (fromXattr) *fromXattr = false;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
      if (FILE* f = fopen(sidePath(st).c_str(), "rb")) {
        // An entry is the birth time as a raw long long followed by the descriptor bytes, in the
        // layout that writeSdBytes uses.
        long long birth = 0;
        std::string got;
        if (fread(&birth, 1, sizeof birth, f) == sizeof birth) {
          size_t k;
          while ((k = fread(small, 1, sizeof small, f)) > 0) got.append(small, k);
        }
        fclose(f);
        // A recorded birth of 0 means that none was known at the time of writing, so the entry is
        // accepted as it is. Otherwise a different birth time means that the inode now belongs to
        // another file.
        if (!got.empty() && (!birth || birth == birthOf(path))) bytes = got;
      }
    return bytes;
  } else {
    return {};
  }
  // The attribute holds only a marker, so the descriptor itself is in the store entry. Without an
  // id or a readable entry the object counts as having none.
  if (bytes.compare(0, sizeof kMarker - 1, kMarker) == 0) {
    std::string id;
    storeIdOf(path, false, id);
    std::string big;
    if (id.empty() || !readEntryFile(id, "sd", big)) return {};
    return big;
  }
  return bytes;
}

// Always yields a usable descriptor: empty, short or malformed bytes become the default one. The
// size is tested first because parseSd copies the header without looking at `room`, and the
// absolute form is refused because its pointers would mean nothing once stored.
Sd parsedSd(const std::string& bytes) {
  Sd s;
  if (bytes.size() < sizeof(SECURITY_DESCRIPTOR_RELATIVE) || !isRelative(bytes.data()) ||
      parseSd(bytes.data(), s, bytes.size()) != 0)
    return defaultSd();
  return s;
}

// Descriptors read last, by inode, with the ctime they were read at: a
// later read of an unchanged file needs no extended-attribute call.  The
// layer's own writes drop their entry (ctime alone may not tell changes
// made within one clock tick).
struct SdCacheEntry {
  struct timespec ctime;
  std::shared_ptr<const Sd> sd;  // the default one is shared by all that have it
  // False also when it is simply not known: readSd leaves it so, even for a file that turned out
  // to have no attribute.
  bool absent = false;           // the file has no attribute at all
};
std::unordered_map<std::pair<dev_t, ino_t>, SdCacheEntry, DevInoHash> gSdCache;
// When the count is reached the whole cache is emptied; there is no order of age to keep up.
constexpr size_t kSdCacheMax = 256;

// With gStoreM held: the cache entry of an unchanged file, or null.
const SdCacheEntry* cachedEntry(const struct stat* st) {
  // The pointer leads into the map or to the static entry, so it may be used only while the lock
  // is held and nothing has been put in or dropped.
  if (!st) return nullptr;
  auto it = gSdCache.find({st->st_dev, st->st_ino});
  // Seconds and nanoseconds must both match. An outdated entry is not erased here; the next read
  // of the file overwrites it.
  if (it != gSdCache.end() && it->second.ctime.tv_sec == st->st_ctim.tv_sec &&
      it->second.ctime.tv_nsec == st->st_ctim.tv_nsec)
    return &it->second;
  // Seen bare by a listing, unchanged since: the default one.
  static const SdCacheEntry bare{{}, std::make_shared<const Sd>(defaultSd()), true};
  // The static entry has an empty ctime, which does no harm because knownBare has judged this stat
  // already.
  return knownBare(*st) ? &bare : nullptr;
}

// With gStoreM held: the cached descriptor of an unchanged file, or null.
const Sd* cachedSd(const struct stat* st) {
  const SdCacheEntry* e = cachedEntry(st);
  return e ? e->sd.get() : nullptr;
}

// With gStoreM held: whether an unchanged file was last seen with no
// attribute.
bool cachedAbsent(const struct stat* st) {
  const SdCacheEntry* e = cachedEntry(st);
  return e && e->absent;
}

// With gStoreM held: the file, as of `st`, has no attribute.
void rememberAbsentLocked(const struct stat& st) {
  if (gSdCache.size() >= kSdCacheMax) gSdCache.clear();
  // A single default descriptor is shared by all such entries, so a listing of many bare files
  // does not copy it for each.
  static const std::shared_ptr<const Sd> def = std::make_shared<const Sd>(defaultSd());
  gSdCache[{st.st_dev, st.st_ino}] = SdCacheEntry{st.st_ctim, def, true};
}

// With gStoreM held.  `st`: the file's stat, when the caller has it.
Sd readSd(const std::string& path, const struct stat* st = nullptr) {
  // Without a stat there is no key for the cache, so the stored bytes are read afresh and the
  // result is not remembered.
  if (const Sd* c = cachedSd(st)) return *c;
  bool fromXattr = false;
  Sd s = parsedSd(rawSd(path, &fromXattr));
  if (st && fromXattr) {
    if (gSdCache.size() >= kSdCacheMax) gSdCache.clear();
    // The entry gets the ctime of a stat taken before the read. If the file changed in between,
    // its next stat shows another ctime and the entry no longer matches.
    gSdCache[{st->st_dev, st->st_ino}] = SdCacheEntry{st->st_ctim, std::make_shared<const Sd>(s)};
  }
  return s;
}

void forgetCachedSd(const std::string& path) {
  if (gSdCache.empty() && !anyBare()) return;  // nothing to forget: no stat
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    // Both memories are cleared. With only one gone, cachedEntry could still answer from the
    // other.
    gSdCache.erase({st.st_dev, st.st_ino});
    forgetBare(st.st_dev, st.st_ino);
  }
}

// `plainBefore`: the attribute held the old descriptor itself or nothing,
// so the store entry holds no copy to clear.  `known`: the file's stat, if had.
DWORD writeSdBytes(const std::string& path, const std::string& bytes, bool plainBefore = false,
                   const struct stat* known = nullptr) {
  // Dropped before the write, so that no old entry is left behind whether the write succeeds or
  // fails halfway.
  if (known) {
    gSdCache.erase({known->st_dev, known->st_ino});
    forgetBare(known->st_dev, known->st_ino);
  } else
    forgetCachedSd(path);
  std::string id;
  // Finds the store entry that may still hold a large old descriptor. The lookup is skipped when
  // the caller knows that there was none and the new one is small.
  if (!plainBefore || bytes.size() > kInlineSd) storeIdOf(path, false, id);
  if (bytes.size() <= kInlineSd) {
    if (xSet(path, kXattr, bytes.data(), bytes.size()) == 0) {
      // Emptied only after the attribute holds the new descriptor. In the other order a failed
      // attribute write would leave a marker that leads to an empty entry.
      if (!id.empty()) writeEntryFile(id, "sd", "");
      return 0;
    }
  } else if (DWORD e = storeIdOf(path, true, id)) {
    return e;
  } else if (DWORD e = writeEntryFile(id, "sd", bytes)) {
    return e;
  } else {
    // The count and the process id make each marker new, within a process and between processes,
    // for example 7-4242 after the prefix. The entry is written before its marker, so a new marker
    // is not set for bytes that could not be stored.
    static std::atomic<unsigned> counter{0};
    std::string mark = kMarker + std::to_string(++counter) + "-" + std::to_string(getpid());
    if (xSet(path, kXattr, mark.data(), mark.size()) == 0) return 0;
  }
  // Reached only when xSet failed. Only errors that mean there are no attributes here go on to the
  // side table.
  if (!noXattrs(errno)) return orva::k::errnoToWin32(errno);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return orva::k::errnoToWin32(errno);
  // The result is not looked at: the folder usually exists already, and a real failure shows when
  // the file below is opened.
  mkdir(hostPath("sdstore").c_str(), 0700);
  // Written under a second name and then renamed over the old entry, so a reader finds the old or
  // the new content but no half of either.
  std::string side = sidePath(st), tmp = side + ".new";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) return orva::k::errnoToWin32(errno);
  long long birth = birthOf(path);
  bool ok = fwrite(&birth, 1, sizeof birth, f) == sizeof birth && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands first so that it runs even after a failed write. Its own result counts because
  // buffered data may fail to go out only then.
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(tmp.c_str(), side.c_str()) != 0) return ERROR_WRITE_FAULT;
  return 0;
}

// The descriptor a change starts from, with one read of the attribute when
// it holds the descriptor itself (or nothing: `plain` set); a marker or a
// side table takes the full read.
// `held`: the attribute's bytes when it holds the descriptor itself.
// `st`: the file's stat from the lookup, taken before the read: a file seen
// with no attribute is remembered so, and needs no read while unchanged.
Sd sdForChange(const std::string& path, bool& plain, std::string* held = nullptr, const struct stat* st = nullptr) {
  plain = false;
  // No call for the attribute is needed here. `held` stays empty, which together with `plain`
  // tells setSd that there is nothing stored.
  if (cachedAbsent(st)) {
    plain = true;
    return defaultSd();
  }
  char small[4096];
  ssize_t n = xGet(path, kXattr, small, sizeof small);
  // ENODATA is the one error that proves the attribute absent, so only then is the absence
  // remembered for this stat.
  if (n < 0 && errno == ENODATA) {
    plain = true;
    if (st) rememberAbsentLocked(*st);
    return defaultSd();
  }
  // Anything but a marker is the descriptor itself, and the bytes just read are handed on for
  // setSd to compare. Values over 4096 bytes fail with ERANGE and take the path below.
  if (n >= 0 && std::string_view(small, (size_t)n).substr(0, sizeof kMarker - 1) != kMarker) {
    plain = true;
    std::string bytes(small, (size_t)n);
    Sd s = parsedSd(bytes);
    if (held) *held = std::move(bytes);
    return s;
  }
  // Called without the stat, so it passes the cache by and starts from what is stored now. `plain`
  // stays false, and writeSdBytes then looks for an old store entry.
  return readSd(path);
}

// -------------------------------------------------------------- token ---

struct Token {
  std::string user;
  std::vector<std::string> groups;
  bool has(std::string_view sid) const {
    // An empty SID belongs to nobody. Without this test it would match the empty `user` of a token
    // that could not be read.
    if (sid.empty()) return false;
    if (sid == user) return true;
    for (auto& g : groups)
      if (g == sid) return true;
    return false;
  }
};

// The user and the enabled groups of the process token, as raw SID bytes. If a query fails its
// part stays empty, so a check can only be refused more often for it, not granted.
Token tokenNow() {
  Token t;
  HANDLE tok = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok)) return t;
  DWORD need = 0;
  // The first call, without a buffer, is there for the length in `need`; the second one fetches
  // the data. The groups are read in the same two steps.
  GetTokenInformation(tok, TokenUser, nullptr, 0, &need);
  std::vector<BYTE> b(need ? need : 1);
  if (need && GetTokenInformation(tok, TokenUser, b.data(), need, &need)) {
    auto* s = static_cast<const BYTE*>(reinterpret_cast<TOKEN_USER*>(b.data())->User.Sid);
    t.user.assign(reinterpret_cast<const char*>(s), sidBytes(s));
  }
  need = 0;
  GetTokenInformation(tok, TokenGroups, nullptr, 0, &need);
  b.assign(need ? need : 1, 0);
  if (need && GetTokenInformation(tok, TokenGroups, b.data(), need, &need)) {
    auto* g = reinterpret_cast<TOKEN_GROUPS*>(b.data());
    // Groups that are not enabled are left out, so an ACE that names one of them has no effect in
    // walk.
    for (DWORD i = 0; i < g->GroupCount; ++i)
      if (g->Groups[i].Attributes & SE_GROUP_ENABLED) {
        auto* s = static_cast<const BYTE*>(g->Groups[i].Sid);
        t.groups.emplace_back(reinterpret_cast<const char*>(s), sidBytes(s));
      }
  }
  CloseHandle(tok);
  return t;
}

// Adds the file rights that each generic bit stands for and then removes the generic bits.
// GENERIC_READ alone, 0x80000000, becomes FILE_GENERIC_READ, 0x120089.
DWORD mapGeneric(DWORD a) {
  if (a & GENERIC_READ) a |= FILE_GENERIC_READ;
  if (a & GENERIC_WRITE) a |= FILE_GENERIC_WRITE;
  if (a & GENERIC_EXECUTE) a |= FILE_GENERIC_EXECUTE;
  if (a & GENERIC_ALL) a |= FILE_ALL_ACCESS;
  return a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// The token, fetched when a check first needs more than Everyone.
struct LazyToken {
  // Kept apart from the token itself, so that one that came back empty is not fetched again. One
  // LazyToken serves all checks of an operation, which therefore see the same user and groups.
  bool got = false;
  Token t;
  const Token& get() {
    if (!got) {
      t = tokenNow();
      got = true;
    }
    return t;
  }
};

// The DACL walk of an access check.  Every token holds Everyone, so an ACE
// for it decides without the token.
// The ACEs are read where they lie (as acesOf reads them), without copies.
bool walk(const Sd& s, DWORD want, LazyToken& lt) {
  // `want` holds the rights still to be granted, and the first ACE that settles a right wins.
  // Wanting 3, a deny of 2 ahead of an allow of 3 refuses; with the allow first nothing is left
  // for the deny to hit. Only ACE masks go through mapGeneric, so the wanted rights must not
  // contain generic bits.
  static const std::string everyone = sidOf({0}, 1);
  if (s.dacl.empty()) return false;
  auto* p = reinterpret_cast<const BYTE*>(s.dacl.data());
  ACL a;
  memcpy(&a, p, sizeof a);
  size_t at = kAclHeader;
  ACE_HEADER h{};
  // The step sits in the loop head so that `continue` also moves on to the next ACE; `h` is
  // declared outside for that reason.
  for (unsigned i = 0; i < a.AceCount; at += h.AceSize, ++i) {
    memcpy(&h, p + at, sizeof h);
    DWORD mask = 0;
    std::string_view sid;
    if (h.AceType <= SYSTEM_AUDIT_ACE_TYPE) {
      memcpy(&mask, p + at + sizeof h, 4);
      sid = std::string_view(reinterpret_cast<const char*>(p + at + kAceHeader), sidBytes(p + at + kAceHeader));
    }
    // An inherit-only ACE is meant for children and does not count for the object itself. Everyone
    // is compared first, so the token is fetched only for another SID. ACEs of higher types have
    // an empty SID here and are skipped.
    if ((h.AceFlags & INHERIT_ONLY_ACE) || (sid != everyone && !lt.get().has(sid))) continue;
    DWORD m = mapGeneric(mask);
    if (h.AceType == ACCESS_ALLOWED_ACE_TYPE) {
      want &= ~m;
      if (!want) return true;
    } else if (h.AceType == ACCESS_DENIED_ACE_TYPE && (m & want)) {
      return false;
    }
  }
  // Rights that no ACE allowed are refused, so a list without any ACE refuses everything.
  return false;
}

// The owner is always allowed READ_CONTROL and WRITE_DAC; a smaller wish
// never fares worse in the walk, so the owner only matters when the whole
// wish is refused.
bool allowed(const Sd& s, DWORD desired, LazyToken& lt) {
  // No DACL or a null one allows everything. That is not the same as a DACL with no ACEs: its
  // header makes it eight bytes long, so it goes to walk and is refused there.
  if (!desired || !(s.control & SE_DACL_PRESENT) || s.dacl.empty()) return true;
  if (walk(s, desired, lt)) return true;
  if (!lt.get().has(s.owner)) return false;
  // The owner's two rights are taken out and the list is asked for the rest. A wish for
  // READ_CONTROL and FILE_READ_DATA then depends on FILE_READ_DATA alone.
  DWORD rest = desired & ~(DWORD)(READ_CONTROL | WRITE_DAC);
  return !rest || walk(s, rest, lt);
}

// ------------------------------------------------------------ names -----

BOOL fail(DWORD e) {
  // Lets an API function set the last error and return FALSE in one statement.
  SetLastError(e);
  return FALSE;
}

// The Linux path of an existing file or folder named by a W name.
// `st` given: filled with what the lookup found.
DWORD linuxOf(std::u16string_view name, std::string& path, struct stat* st = nullptr) {
  struct stat known;
  DWORD err = 0;
  // A hit settles the name in either direction: `err` may hold a failure, and `st` is then left
  // untouched.
  if (lookupHit(name, path, known, err)) {
    if (st && !err) *st = known;
    return err;
  }
  WinName n;
  Found f;
  if (DWORD e = lookup(name, n, f, 0u)) return e;
  // A device name has no file behind it that could hold a descriptor.
  if (n.kind == WinName::Device) return ERROR_INVALID_FUNCTION;
  if (!f.exists) return missingError(f);
  path = std::move(f.path);
  if (st) *st = f.st;
  return 0;
}

DWORD getSd(const std::string& path, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd, DWORD length,
            LPDWORD needed, bool checked, const struct stat* st = nullptr) {
  if (!needed) return ERROR_INVALID_PARAMETER;
  if ((what & SACL_SECURITY_INFORMATION) && !privilegeEnabled(SE_SECURITY_NAME)) return ERROR_PRIVILEGE_NOT_HELD;
  std::lock_guard<std::mutex> g(gStoreM);
  // Filled only on a cache miss. On a hit `c` points at the cached object, which saves a copy and
  // is sound because the lock is held to the end and nothing here changes the cache after that.
  Sd own;
  const Sd* c = cachedSd(st);
  if (!c) {
    own = readSd(path, st);
    c = &own;
  }
  const Sd& s = *c;
  LazyToken lazy;
  // The SACL is covered by the privilege tested above, so a request for it alone does not need
  // READ_CONTROL. A call through a handle passes `checked` as false, since it has compared the
  // handle's rights itself.
  if (checked && (what & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)) &&
      !allowed(s, READ_CONTROL, lazy))
    return ERROR_ACCESS_DENIED;
  *needed = (DWORD)relativeSize(s, what);
  // The size has been stored by now, so a caller can ask with a null buffer first and come back
  // with one that is large enough.
  if (!sd || length < *needed) return ERROR_INSUFFICIENT_BUFFER;
  writeRelative(s, what, static_cast<char*>(sd));
  return 0;
}

// Replaces the asked parts of the file's descriptor with those of `in`.
// `handle`: the rights of the handle the change comes through (its open
// already decided them), or null for a change by name.
// `st`: the file's stat from the lookup, when by name.
DWORD setSd(const std::string& path, SECURITY_INFORMATION what, const Sd& in, const DWORD* handle = nullptr,
            const struct stat* st = nullptr) {
  // Held from the read to the write. Two changes to different parts of one descriptor would
  // otherwise each write back the other's old part.
  std::lock_guard<std::mutex> g(gStoreM);
  bool plain = false;
  std::string held;
  Sd s = sdForChange(path, plain, &held, st);
  LazyToken lazy;  // the restore privilege decides most changes without it
  bool restore = privilegeEnabled(SE_RESTORE_NAME);
  // By handle only the rights it was opened with count. By name the restore privilege is enough,
  // or else the current DACL must grant the right.
  auto may = [&](DWORD right) { return handle ? (*handle & right) != 0 : restore || allowed(s, right, lazy); };
  if (what & SACL_SECURITY_INFORMATION) {
    // A handle got ACCESS_SYSTEM_SECURITY when it was opened; a change by name needs the privilege
    // at this moment.
    if (handle ? !(*handle & ACCESS_SYSTEM_SECURITY) : !privilegeEnabled(SE_SECURITY_NAME))
      return handle ? ERROR_ACCESS_DENIED : ERROR_PRIVILEGE_NOT_HELD;
  }
  if ((what & DACL_SECURITY_INFORMATION) && !may(WRITE_DAC)) return ERROR_ACCESS_DENIED;
  if (what & OWNER_SECURITY_INFORMATION) {
    if (in.owner.empty()) return ERROR_INVALID_OWNER;
    // The take-ownership privilege stands in for WRITE_OWNER, but only for a change by name.
    if (!may(WRITE_OWNER) && !(!handle && privilegeEnabled(SE_TAKE_OWNERSHIP_NAME))) return ERROR_ACCESS_DENIED;
    // Without the restore privilege the new owner has to be the user or an enabled group of the
    // token. This holds through a handle too.
    if (!restore && !lazy.get().has(in.owner)) return ERROR_INVALID_OWNER;
  }
  // By name the present owner may set the group even if the DACL does not grant WRITE_OWNER.
  if ((what & GROUP_SECURITY_INFORMATION) && !may(WRITE_OWNER) && !(!handle && lazy.get().has(s.owner)))
    return ERROR_ACCESS_DENIED;
  // The permission checks above look at the old descriptor, so they must come before the first
  // change to `s`. A later error return costs nothing: `s` is a local copy and only the end of the
  // function writes.
  if (what & OWNER_SECURITY_INFORMATION) {
    s.owner = in.owner;
    s.control = (WORD)((s.control & ~SE_OWNER_DEFAULTED) | (in.control & SE_OWNER_DEFAULTED));
  }
  if (what & GROUP_SECURITY_INFORMATION) {
    if (in.group.empty()) return ERROR_INVALID_PRIMARY_GROUP;
    s.group = in.group;
    s.control = (WORD)((s.control & ~SE_GROUP_DEFAULTED) | (in.control & SE_GROUP_DEFAULTED));
  }
  if (what & DACL_SECURITY_INFORMATION) {
    s.dacl = in.dacl;
    // The list and its two bits are replaced as a pair. Without the present bit the bytes are
    // cleared, so a set that gives no DACL removes the old one.
    s.control = (WORD)((s.control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED)) |
                       (in.control & (SE_DACL_PRESENT | SE_DACL_DEFAULTED)));
    if (!(s.control & SE_DACL_PRESENT)) s.dacl.clear();
  }
  if (what & SACL_SECURITY_INFORMATION) {
    s.sacl = in.sacl;
    s.control = (WORD)((s.control & ~(SE_SACL_PRESENT | SE_SACL_DEFAULTED)) |
                       (in.control & (SE_SACL_PRESENT | SE_SACL_DEFAULTED)));
    if (!(s.control & SE_SACL_PRESENT)) s.sacl.clear();
  }
  // All four parts are written, whatever `what` asked for: the stored form is complete and the
  // parts not named are carried over.
  std::string bytes = selfRelative(s);
  // The attribute already holds these very bytes: nothing to write.
  if (!held.empty() && held == bytes) return 0;
  // No attribute reads as the default descriptor: one that stays the
  // default needs none (a restore puts it on most files, and the attribute
  // beside the record would cost each file a block of its own).
  if (plain && held.empty() && bytes == defaultBytes()) return 0;
  return writeSdBytes(path, bytes, plain, st);
}

std::u16string wide(LPCWSTR s) { return std::u16string(reinterpret_cast<const char16_t*>(s)); }

// Checks only that there is a descriptor of the known revision. It also accepts the self-relative
// form, so the setters test that bit themselves before they store pointers.
SECURITY_DESCRIPTOR* absolute(PSECURITY_DESCRIPTOR sd) {
  if (!sd || static_cast<BYTE*>(sd)[0] != SECURITY_DESCRIPTOR_REVISION) return nullptr;
  return static_cast<SECURITY_DESCRIPTOR*>(sd);
}

}  // namespace

// ------------------------------------------------------- descriptors ----

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
  if (!sd) return fail(ERROR_INVALID_PARAMETER);
  if (revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_UNKNOWN_REVISION);
  // All zero but for the revision: absolute form, no parts and no present bits. Having no DACL, it
  // lets allowed grant everything until one is set.
  SECURITY_DESCRIPTOR a{};
  a.Revision = SECURITY_DESCRIPTOR_REVISION;
  memcpy(sd, &a, sizeof a);
  return TRUE;
}

bool orva::fs::descriptorWithin(const void* sd, size_t room) {
  // parseSd copies the whole header before it uses `room`, so the size is tested here. The
  // absolute form is refused because its pointers lead out of the block that `room` measures.
  if (!sd || room < sizeof(SECURITY_DESCRIPTOR_RELATIVE) || !isRelative(sd)) return false;
  Sd s;
  return parseSd(sd, s, room) == 0;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd) {
  Sd s;
  // Called without a size, so the offsets of a self-relative descriptor are held only against its
  // header and their parts' own form.
  DWORD e = parseSd(sd, s);
  if (e) SetLastError(e);
  return e == 0;
}

DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd) {
  Sd s;
  if (parseSd(sd, s)) return 0;
  // An absolute descriptor has no length of its own; the answer is what its self-relative copy
  // would take.
  if (!isRelative(sd)) return (DWORD)selfRelative(s).size();
  SECURITY_DESCRIPTOR_RELATIVE r;
  memcpy(&r, sd, sizeof r);
  // Takes the farthest end of any part rather than the sum, so gaps between parts count and the
  // order does not matter. In the default layout the group ends last, at 64 + 12 = 76.
  DWORD end = sizeof r;
  auto* b = static_cast<const BYTE*>(sd);
  for (DWORD off : {r.Owner, r.Group})
    if (off && off + sidBytes(b + off) > end) end = off + sidBytes(b + off);
  if (r.Sacl && (r.Control & SE_SACL_PRESENT) && r.Sacl + s.sacl.size() > end) end = r.Sacl + (DWORD)s.sacl.size();
  if (r.Dacl && (r.Control & SE_DACL_PRESENT) && r.Dacl + s.dacl.size() > end) end = r.Dacl + (DWORD)s.dacl.size();
  return end;
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, PSECURITY_DESCRIPTOR_CONTROL control, LPDWORD revision) {
  if (!sd || !control || !revision) return fail(ERROR_INVALID_PARAMETER);
  auto* b = static_cast<const BYTE*>(sd);
  memcpy(control, b + 2, 2);
  *revision = b[0];
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted) {
  // The setters write pointers, which the offsets of the self-relative form have no room for, so
  // that form is refused.
  SECURITY_DESCRIPTOR* a = absolute(sd);
  if (!a || (a->Control & SE_SELF_RELATIVE)) return fail(ERROR_INVALID_SECURITY_DESCR);
  a->Control &= (WORD) ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
  a->Dacl = nullptr;
  if (present) {
    a->Control |= SE_DACL_PRESENT;
    // The pointer is stored, not the list, so the list has to live as long as the descriptor is
    // used. Null here, with `present` set, means a null list that allows everybody everything.
    a->Dacl = dacl;
    if (defaulted) a->Control |= SE_DACL_DEFAULTED;
  }
  return TRUE;
}

BOOL SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL sacl, BOOL defaulted) {
  SECURITY_DESCRIPTOR* a = absolute(sd);
  if (!a || (a->Control & SE_SELF_RELATIVE)) return fail(ERROR_INVALID_SECURITY_DESCR);
  // Cleared first, so a call with `present` FALSE leaves no SACL, no pointer and no defaulted bit.
  a->Control &= (WORD) ~(SE_SACL_PRESENT | SE_SACL_DEFAULTED);
  a->Sacl = nullptr;
  if (present) {
    a->Control |= SE_SACL_PRESENT;
    a->Sacl = sacl;
    if (defaulted) a->Control |= SE_SACL_DEFAULTED;
  }
  return TRUE;
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted) {
  SECURITY_DESCRIPTOR* a = absolute(sd);
  if (!a || (a->Control & SE_SELF_RELATIVE)) return fail(ERROR_INVALID_SECURITY_DESCR);
  // Only the pointer is kept and the SID is not checked here; parseSd does that when the
  // descriptor is used. Null takes the owner away.
  a->Owner = owner;
  a->Control = (WORD)((a->Control & ~SE_OWNER_DEFAULTED) | (defaulted ? SE_OWNER_DEFAULTED : 0));
  return TRUE;
}

BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group, BOOL defaulted) {
  SECURITY_DESCRIPTOR* a = absolute(sd);
  if (!a || (a->Control & SE_SELF_RELATIVE)) return fail(ERROR_INVALID_SECURITY_DESCR);
  a->Group = group;
  a->Control = (WORD)((a->Control & ~SE_GROUP_DEFAULTED) | (defaulted ? SE_GROUP_DEFAULTED : 0));
  return TRUE;
}

namespace {
// Where a part of either form of descriptor lies (null when absent).
void* partOf(PSECURITY_DESCRIPTOR sd, int which) {
  // `which` is 0 for the owner, 1 for the group, 2 for the SACL and anything else for the DACL.
  // The result points into the caller's own memory, so nothing is to be freed.
  auto* b = static_cast<BYTE*>(sd);
  if (isRelative(sd)) {
    SECURITY_DESCRIPTOR_RELATIVE r;
    memcpy(&r, b, sizeof r);
    DWORD off = which == 0 ? r.Owner : which == 1 ? r.Group : which == 2 ? r.Sacl : r.Dacl;
    return off ? b + off : nullptr;
  }
  auto* a = static_cast<SECURITY_DESCRIPTOR*>(sd);
  return which == 0 ? a->Owner : which == 1 ? a->Group : which == 2 ? (void*)a->Sacl : (void*)a->Dacl;
}
}  // namespace

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* dacl, LPBOOL defaulted) {
  // absolute serves as the null and revision check only; partOf reads both forms. A present list
  // with a null pointer is a null list, so callers need `present` to tell it from none.
  if (!absolute(sd) || !present || !dacl || !defaulted) return fail(ERROR_INVALID_PARAMETER);
  WORD c;
  memcpy(&c, static_cast<BYTE*>(sd) + 2, 2);
  *present = (c & SE_DACL_PRESENT) != 0;
  *dacl = *present ? static_cast<PACL>(partOf(sd, 3)) : nullptr;
  *defaulted = (c & SE_DACL_DEFAULTED) != 0;
  return TRUE;
}

BOOL GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* sacl, LPBOOL defaulted) {
  if (!absolute(sd) || !present || !sacl || !defaulted) return fail(ERROR_INVALID_PARAMETER);
  WORD c;
  memcpy(&c, static_cast<BYTE*>(sd) + 2, 2);
  *present = (c & SE_SACL_PRESENT) != 0;
  *sacl = *present ? static_cast<PACL>(partOf(sd, 2)) : nullptr;
  *defaulted = (c & SE_SACL_DEFAULTED) != 0;
  return TRUE;
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, LPBOOL defaulted) {
  if (!absolute(sd) || !owner || !defaulted) return fail(ERROR_INVALID_PARAMETER);
  WORD c;
  memcpy(&c, static_cast<BYTE*>(sd) + 2, 2);
  *owner = partOf(sd, 0);
  *defaulted = (c & SE_OWNER_DEFAULTED) != 0;
  return TRUE;
}

BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* group, LPBOOL defaulted) {
  if (!absolute(sd) || !group || !defaulted) return fail(ERROR_INVALID_PARAMETER);
  WORD c;
  memcpy(&c, static_cast<BYTE*>(sd) + 2, 2);
  *group = partOf(sd, 1);
  *defaulted = (c & SE_GROUP_DEFAULTED) != 0;
  return TRUE;
}

BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absoluteSd, PSECURITY_DESCRIPTOR relative, LPDWORD length) {
  if (!absolute(absoluteSd) || !length) return fail(ERROR_INVALID_PARAMETER);
  // A descriptor that is self-relative already is refused rather than copied.
  if (isRelative(absoluteSd)) return fail(ERROR_BAD_DESCRIPTOR_FORMAT);
  Sd s;
  if (DWORD e = parseSd(absoluteSd, s)) return fail(e);
  std::string out = selfRelative(s);
  // The needed size is reported on this failure too: a call with a length of 10 for a descriptor
  // of 76 bytes sets it to 76 and writes nothing else.
  if (!relative || *length < out.size()) {
    *length = (DWORD)out.size();
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  memcpy(relative, out.data(), out.size());
  *length = (DWORD)out.size();
  return TRUE;
}

// ------------------------------------------------------ access lists ----

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
  if (!acl || length < kAclHeader || length > 0xFFFF) return fail(ERROR_INSUFFICIENT_BUFFER);
  if (revision != ACL_REVISION && revision != 4) return fail(ERROR_INVALID_PARAMETER);
  // The size is rounded down to a multiple of four, so 30 becomes 28, and it must fit the WORD
  // field. From here on AclSize is the capacity that addAce measures against.
  ACL a{(BYTE)revision, 0, (WORD)(length & ~3u), 0, 0};
  memcpy(acl, &a, sizeof a);
  return TRUE;
}

// The list is bounded by its own AclSize, so this proves that it is consistent in itself; the
// caller answers for that many bytes being there.
BOOL IsValidAcl(PACL acl) { return acl && aclOk(reinterpret_cast<const BYTE*>(acl), acl->AclSize); }

namespace {
// Appends at the end and leaves the order to the caller. walk lets the first match decide, so a
// deny added after an allow for the same right comes too late.
BOOL addAce(PACL acl, DWORD revision, BYTE type, DWORD mask, PSID sid) {
  if (!IsValidAcl(acl)) return fail(ERROR_INVALID_ACL);
  if (revision != ACL_REVISION && revision != 4) return fail(ERROR_REVISION_MISMATCH);
  if (!IsValidSid(sid)) return fail(ERROR_INVALID_SID);
  auto* p = reinterpret_cast<BYTE*>(acl);
  DWORD used = aclUsed(p), sl = sidBytes(static_cast<const BYTE*>(sid));
  DWORD size = kAceHeader + sl;
  // An empty list with an AclSize of 28 has 8 bytes in use and takes one ACE of 20; the next would
  // end at 48 and is refused with the list unchanged.
  if (used + size > acl->AclSize) return fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  ACE_HEADER h{type, 0, (WORD)size};
  memcpy(p + used, &h, sizeof h);
  memcpy(p + used + sizeof h, &mask, 4);
  memcpy(p + used + kAceHeader, sid, sl);
  // The ACE counts only from here on, after all its bytes are in place.
  acl->AceCount++;
  return TRUE;
}
}  // namespace

BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid) {
  return addAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, mask, sid);
}

BOOL AddAccessDeniedAce(PACL acl, DWORD revision, DWORD mask, PSID sid) {
  return addAce(acl, revision, ACCESS_DENIED_ACE_TYPE, mask, sid);
}

BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) {
  if (!IsValidAcl(acl) || !ace || index >= acl->AceCount) return fail(ERROR_INVALID_PARAMETER);
  // The result points into the caller's list, so writing through it changes the list, and it is
  // valid only as long as the list is.
  auto* p = reinterpret_cast<BYTE*>(acl);
  DWORD at = kAclHeader;
  for (DWORD i = 0; i < index; ++i) {
    ACE_HEADER h;
    memcpy(&h, p + at, sizeof h);
    at += h.AceSize;
  }
  *ace = p + at;
  return TRUE;
}

// ------------------------------------------------------------- files ----

BOOL GetFileSecurityW(LPCWSTR name, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd, DWORD length,
                      LPDWORD needed) {
  if (DWORD e = hostFaultHit("GetFileSecurity")) return fail(e);
  if (!isNt()) return fail(ERROR_CALL_NOT_IMPLEMENTED);
  if (!name) return fail(ERROR_PATH_NOT_FOUND);
  thread_local std::string path;  // its room kept: a walk asks for every entry
  struct stat st;
  // The stat from the lookup goes on to getSd, where it is the key to the cached descriptor.
  if (DWORD e = linuxOf(reinterpret_cast<const char16_t*>(name), path, &st)) return fail(e);
  if (DWORD e = getSd(path, what, sd, length, needed, true, &st)) return fail(e);
  return TRUE;
}

BOOL GetFileSecurityA(LPCSTR name, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd, DWORD length,
                      LPDWORD needed) {
  if (DWORD e = hostFaultHit("GetFileSecurity")) return fail(e);
  if (!isNt()) return fail(ERROR_CALL_NOT_IMPLEMENTED);
  std::u16string w;
  if (DWORD e = nameIn(name, w)) return fail(e);
  std::string path;
  struct stat st;
  if (DWORD e = linuxOf(w, path, &st)) return fail(e);
  if (DWORD e = getSd(path, what, sd, length, needed, true, &st)) return fail(e);
  return TRUE;
}

namespace {
DWORD setNamed(const std::u16string& name, SECURITY_INFORMATION what, const Sd& in) {
  std::string path;
  struct stat st;
  if (DWORD e = linuxOf(name, path, &st)) return e;
  return setSd(path, what, in, nullptr, &st);
}

DWORD setFrom(const std::u16string& name, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd) {
  Sd in;
  // The descriptor is taken apart before the name is looked up, so a malformed one is reported
  // even when the file does not exist.
  if (DWORD e = parseSd(sd, in)) return e;
  return setNamed(name, what, in);
}
}  // namespace

BOOL SetFileSecurityW(LPCWSTR name, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd) {
  if (DWORD e = hostFaultHit("SetFileSecurity")) return fail(e);
  if (!isNt()) return fail(ERROR_CALL_NOT_IMPLEMENTED);
  if (!name) return fail(ERROR_PATH_NOT_FOUND);
  if (DWORD e = setFrom(wide(name), what, sd)) return fail(e);
  return TRUE;
}

BOOL SetFileSecurityA(LPCSTR name, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd) {
  if (DWORD e = hostFaultHit("SetFileSecurity")) return fail(e);
  if (!isNt()) return fail(ERROR_CALL_NOT_IMPLEMENTED);
  std::u16string w;
  if (DWORD e = nameIn(name, w)) return fail(e);
  if (DWORD e = setFrom(w, what, sd)) return fail(e);
  return TRUE;
}

BOOL GetKernelObjectSecurity(HANDLE h, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd, DWORD length,
                             LPDWORD needed) {
  if (DWORD e = hostFaultHit("GetKernelObjectSecurity")) return fail(e);
  orva::k::KFile* f = orva::k::fileOf(h);
  if (!f || f->path == "/dev/null") return fail(ERROR_INVALID_HANDLE);
  // The rights that the handle must have been opened with. They take the place of the DACL check,
  // which getSd is told to skip.
  DWORD want = 0;
  if (what & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION))
    want |= READ_CONTROL;
  if (what & SACL_SECURITY_INFORMATION) want |= ACCESS_SYSTEM_SECURITY;
  if ((f->access & want) != want) return fail(ERROR_ACCESS_DENIED);
  // The SACL is left out because getSd would ask for the privilege, while here the handle's right
  // decides. This call must come first also because it rejects a null `needed`, which the code
  // below writes through.
  if (DWORD e = getSd(f->path, what & ~(DWORD)SACL_SECURITY_INFORMATION, sd, length, needed, false)) {
    // With the SACL wanted, a buffer too small for the other parts is no final answer: the size is
    // worked out again below with the SACL included.
    if (e != ERROR_INSUFFICIENT_BUFFER || !(what & SACL_SECURITY_INFORMATION)) return fail(e);
  }
  if (what & SACL_SECURITY_INFORMATION) {
    // getSd has released the lock by now, so taking it again does not block. The full descriptor
    // then replaces what that call put in the buffer.
    std::lock_guard<std::mutex> g(gStoreM);
    std::string out = selfRelative(readSd(f->path), what);
    *needed = (DWORD)out.size();
    if (!sd || length < out.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
    memcpy(sd, out.data(), out.size());
  }
  return TRUE;
}

BOOL SetKernelObjectSecurity(HANDLE h, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd) {
  if (DWORD e = hostFaultHit("SetKernelObjectSecurity")) return fail(e);
  orva::k::KFile* f = orva::k::fileOf(h);
  if (!f || f->path == "/dev/null") return fail(ERROR_INVALID_HANDLE);
  Sd in;
  if (DWORD e = parseSd(sd, in)) return fail(e);
  // Passing the rights tells setSd that the change comes through a handle, so it does not consult
  // the DACL or the privileges that count for names.
  DWORD access = f->access;
  if (DWORD e = setSd(f->path, what, in, &access)) return fail(e);
  return TRUE;
}

// ---------------------------------------- named objects, explicit lists --

void BuildExplicitAccessWithNameA(PEXPLICIT_ACCESS_A entry, LPSTR trustee, DWORD permissions, ACCESS_MODE mode,
                                  DWORD inheritance) {
  if (!entry) return;
  memset(entry, 0, sizeof *entry);
  entry->grfAccessPermissions = permissions;
  entry->grfAccessMode = mode;
  entry->grfInheritance = inheritance;
  entry->Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  entry->Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  // Only the pointer is kept, so the name must stay alive until the entry has been used.
  entry->Trustee.ptstrName = trustee;
}

// Returns the error code itself and does not set the last error. The result is a new list;
// `oldAcl` is only read.
DWORD SetEntriesInAclA(ULONG count, PEXPLICIT_ACCESS_A entries, PACL oldAcl, PACL* newAcl) {
  if (DWORD e = hostFaultHit("SetEntriesInAcl")) return e;
  if (!newAcl || (count && !entries)) return ERROR_INVALID_PARAMETER;
  *newAcl = nullptr;
  if (oldAcl && !IsValidAcl(oldAcl)) return ERROR_INVALID_ACL;
  std::vector<Ace> aces = oldAcl ? acesOf(aclBytes(reinterpret_cast<const BYTE*>(oldAcl))) : std::vector<Ace>();
  for (ULONG i = 0; i < count; ++i) {
    const EXPLICIT_ACCESS_A& x = entries[i];
    std::string sid;
    if (x.Trustee.TrusteeForm == TRUSTEE_IS_SID) {
      // For this form the name field carries a pointer to a SID.
      auto* s = reinterpret_cast<const BYTE*>(x.Trustee.ptstrName);
      if (!IsValidSid((PSID)s)) return ERROR_INVALID_SID;
      sid.assign(reinterpret_cast<const char*>(s), sidBytes(s));
    } else if (x.Trustee.TrusteeForm == TRUSTEE_IS_NAME && x.Trustee.ptstrName) {
      // Room for the largest SID that sidOk accepts, 8 + 4 * 15 bytes.
      BYTE buf[68];
      char dom[256];
      DWORD cb = sizeof buf, cd = sizeof dom;
      SID_NAME_USE use;
      if (!LookupAccountNameA(nullptr, x.Trustee.ptstrName, buf, &cb, dom, &cd, &use)) return GetLastError();
      sid.assign(reinterpret_cast<const char*>(buf), sidBytes(buf));
    } else {
      return ERROR_INVALID_PARAMETER;
    }
    // Keeps the five low inheritance bits, which have the same values as the ACE flags.
    BYTE flags = (BYTE)(x.grfInheritance & 0x1F);
    switch (x.grfAccessMode) {
      case NOT_USED_ACCESS:
        break;
      case SET_ACCESS:
      // Both drop the trustee's allowed and denied ACEs and keep its audit ones, whose type is
      // higher. SET_ACCESS then adds the new one at the end: from allow A, deny B, setting A gives
      // deny B, allow A.
      case REVOKE_ACCESS: {
        std::vector<Ace> kept;
        for (auto& e : aces)
          if (e.sid != sid || e.type > ACCESS_DENIED_ACE_TYPE) kept.push_back(e);
        aces.swap(kept);
        if (x.grfAccessMode == SET_ACCESS) aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, flags, x.grfAccessPermissions, sid});
        break;
      }
      // Added beside any ACE that the trustee has already, without merging; walk adds up the
      // rights of several allows.
      case GRANT_ACCESS:
        aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, flags, x.grfAccessPermissions, sid});
        break;
      case DENY_ACCESS:
        // Placed in front because walk goes by the first match, so the denial also beats allows
        // that were there before. Of several denials the last one given ends up first.
        aces.insert(aces.begin(), Ace{ACCESS_DENIED_ACE_TYPE, flags, x.grfAccessPermissions, sid});
        break;
      default:
        return ERROR_INVALID_PARAMETER;
    }
  }
  std::string bytes = aclFrom(aces);
  // aclFrom has cut the size to a WORD, so a longer list would carry a wrong AclSize and must not
  // be handed out.
  if (bytes.size() > 0xFFFF) return ERROR_ALLOTTED_SPACE_EXCEEDED;
  void* p = malloc(bytes.size());  // LocalFree frees it
  if (!p) return ERROR_NOT_ENOUGH_MEMORY;
  memcpy(p, bytes.data(), bytes.size());
  *newAcl = static_cast<PACL>(p);
  return 0;
}

DWORD SetNamedSecurityInfoA(LPSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID owner, PSID group,
                            PACL dacl, PACL sacl) {
  if (DWORD e = hostFaultHit("SetNamedSecurityInfo")) return e;
  if (type != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  if (!isNt()) return ERROR_CALL_NOT_IMPLEMENTED;
  std::u16string w;
  if (DWORD e = nameIn(name, w)) return e;
  // An absolute descriptor on the stack that only points at the arguments; parseSd checks and
  // copies them, so nothing refers to them afterwards.
  SECURITY_DESCRIPTOR a;
  InitializeSecurityDescriptor(&a, SECURITY_DESCRIPTOR_REVISION);
  if ((what & OWNER_SECURITY_INFORMATION) && !IsValidSid(owner)) return ERROR_INVALID_OWNER;
  if ((what & GROUP_SECURITY_INFORMATION) && !IsValidSid(group)) return ERROR_INVALID_PRIMARY_GROUP;
  a.Owner = (what & OWNER_SECURITY_INFORMATION) ? owner : nullptr;
  a.Group = (what & GROUP_SECURITY_INFORMATION) ? group : nullptr;
  // The list is marked present even when `dacl` is null, which sets a null list and so allows
  // everybody everything.
  if (what & DACL_SECURITY_INFORMATION) SetSecurityDescriptorDacl(&a, TRUE, dacl, FALSE);
  if (what & SACL_SECURITY_INFORMATION) SetSecurityDescriptorSacl(&a, TRUE, sacl, FALSE);
  Sd in;
  if (DWORD e = parseSd(&a, in)) return e;
  return setNamed(w, what, in);
}

namespace orva::fs {
DWORD copyDescriptor(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> g(gStoreM);
  // rawSd follows a marker to the descriptor itself, so the target gets bytes and a store entry of
  // its own, not a marker that belongs to the source. No access check is made here.
  std::string bytes = rawSd(from);
  // A source without a descriptor leaves the target as it is; an old descriptor there is not
  // removed.
  if (bytes.empty()) return 0;
  return writeSdBytes(to, bytes);
}

std::string descriptorBytes(const std::string& path, DWORD what) {
  // Reads without a stat, so the answer comes from storage and not from the cache. The caller's
  // rights are not checked.
  std::lock_guard<std::mutex> g(gStoreM);
  return selfRelative(readSd(path), what);
}

DWORD descriptorLength(const std::string& path, DWORD what, const struct stat* st) {
  std::lock_guard<std::mutex> g(gStoreM);
  // Counted from the parts, without a copy or the bytes themselves.
  if (const Sd* c = cachedSd(st)) return (DWORD)relativeSize(*c, what);
  return (DWORD)relativeSize(readSd(path, st), what);
}
}  // namespace orva::fs

namespace orva::fs {
void rememberNoDescriptor(const struct stat& st) {
  std::lock_guard<std::mutex> g(gStoreM);
  rememberAbsentLocked(st);
}
}  // namespace orva::fs

// ------------------------------------------------------ registry keys ---
// A key keeps its descriptor as self-relative bytes in the registry store;
// "" stands for the default descriptor.

DWORD orva::fs::keySdGet(const std::string& stored, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd,
                         DWORD length, LPDWORD needed) {
  // Works on bytes that the caller has fetched, so no lock is needed. Only the privilege for the
  // SACL is checked here, not READ_CONTROL.
  if (!needed) return ERROR_INVALID_PARAMETER;
  if ((what & SACL_SECURITY_INFORMATION) && !privilegeEnabled(SE_SECURITY_NAME)) return ERROR_PRIVILEGE_NOT_HELD;
  Sd s = stored.empty() ? defaultSd() : parsedSd(stored);
  *needed = (DWORD)relativeSize(s, what);
  if (!sd || length < *needed) return ERROR_INSUFFICIENT_BUFFER;
  writeRelative(s, what, static_cast<char*>(sd));
  return 0;
}

DWORD orva::fs::keySdSet(const std::string& stored, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR in,
                         std::string* out) {
  if (!in || !out) return ERROR_INVALID_PARAMETER;
  Sd n;
  if (DWORD e = parseSd(in, n)) return e;
  // The change starts from the stored descriptor, and the permission checks below look at this old
  // state. `out` is written only at the very end, so an error leaves it unchanged.
  Sd s = stored.empty() ? defaultSd() : parsedSd(stored);
  LazyToken lazy;
  bool restore = privilegeEnabled(SE_RESTORE_NAME);
  if ((what & SACL_SECURITY_INFORMATION) && !privilegeEnabled(SE_SECURITY_NAME)) return ERROR_PRIVILEGE_NOT_HELD;
  if ((what & DACL_SECURITY_INFORMATION) && !restore && !allowed(s, WRITE_DAC, lazy)) return ERROR_ACCESS_DENIED;
  // The present owner may change owner and group even when the DACL does not grant WRITE_OWNER.
  if ((what & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) && !restore &&
      !allowed(s, WRITE_OWNER, lazy) && !lazy.get().has(s.owner))
    return ERROR_ACCESS_DENIED;
  if (what & OWNER_SECURITY_INFORMATION) {
    if (n.owner.empty()) return ERROR_INVALID_OWNER;
    s.owner = n.owner;
  }
  if (what & GROUP_SECURITY_INFORMATION) {
    if (n.group.empty()) return ERROR_INVALID_PRIMARY_GROUP;
    s.group = n.group;
  }
  if (what & DACL_SECURITY_INFORMATION) {
    s.dacl = n.dacl;
    s.control = (WORD)((s.control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED)) |
                       (n.control & (SE_DACL_PRESENT | SE_DACL_DEFAULTED)));
    if (!(s.control & SE_DACL_PRESENT)) s.dacl.clear();
  }
  if (what & SACL_SECURITY_INFORMATION) {
    s.sacl = n.sacl;
    s.control = (WORD)((s.control & ~(SE_SACL_PRESENT | SE_SACL_DEFAULTED)) |
                       (n.control & (SE_SACL_PRESENT | SE_SACL_DEFAULTED)));
    if (!(s.control & SE_SACL_PRESENT)) s.sacl.clear();
  }
  *out = selfRelative(s);
  return 0;
}

bool orva::fs::keySdAllows(const std::string& stored, DWORD desired) {
  // The default descriptor allows Everyone full access, so neither the list nor the token has to
  // be looked at.
  if (stored.empty()) return true;
  LazyToken lazy;
  return allowed(parsedSd(stored), desired, lazy);
}
