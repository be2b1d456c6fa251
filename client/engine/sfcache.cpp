// The subfile cache database and files: the hash index with its two-probe
// lookup, the LRU stack that chooses what is evicted, the space counts, the
// base and meta files, and the database file.
//
// ".client_cache_db", all little-endian: a 38-byte header (u16 version
// 0x0372, i32 records, i32 slots, u64 cache size, u64 bytes used, i32 epoch,
// i32 LRU top, i32 LRU bottom), then per record 51 bytes (i32 key, i32 next,
// i32 prev, f32 compression, i32 fsID, u8 type, i32 dirty, i32 base epoch,
// u64 base size, u64 file bytes, u16 path length, i32 in use) and the path.
// Meta file: "Quib", the base's checksum (8 x u32), u32 base epoch, u32
// path length, the path.
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>
#include "dcobj.h"
#include "dcpriv.h"
#include "fileprim.h"
#include "nlsstr.h"
#include "trace.h"
#include "orvawin.h"
#include "ucwrap.h"

namespace {

// ccDbLoad refuses a header that asks for more slots than this, which bounds the table it
// allocates for a damaged file.
constexpr int32_t kMaxSlots = 1048576;  // a 1 GiB cache
// The inclusive range ccDbChangeSize accepts for both the old and the new size.
constexpr uint64_t kMinCache = 1048576, kMaxCache = 1073741824;
// Four bytes with no terminator, so it is copied and compared by length, not with string
// functions.
const char kMetaMagic[4] = {'Q', 'u', 'i', 'b'};

// The end mark -1 fails here too, so rec() gives null for a missing neighbour and the LRU code can
// follow links without testing them first.
bool validKey(const dcPriv* p, int32_t key) { return key >= 0 && key < p->header.slots && p->table; }

ccRecord* rec(dcObject* dc, int32_t key) {
  return dc && dc->priv && validKey(dc->priv, key) ? dc->priv->table[key] : nullptr;
}

// Values go out byte by byte, so the file layout depends neither on the host's byte order nor on
// struct padding or alignment.
void le16(unsigned char* p, uint16_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}
void le32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}
void le64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = (unsigned char)(v >> (8 * i));
}
uint16_t rd16(const unsigned char* p) { return (uint16_t)(p[0] | p[1] << 8); }
// Each byte is widened before the shift: a top byte of 0x80 or more shifted by 24 as an int would
// run into the sign bit.
uint32_t rd32(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint64_t rd64(const unsigned char* p) { return (uint64_t)rd32(p) | (uint64_t)rd32(p + 4) << 32; }

// Packed without padding: 2 + 4 + 4 + 8 + 8 + 4 + 4 + 4 = 38 bytes. The offsets must stay in step
// with headerFrom.
void headerBytes(const ccDbHeader& h, unsigned char* b) {
  le16(b, h.version);
  le32(b + 2, (uint32_t)h.records);
  le32(b + 6, (uint32_t)h.slots);
  le64(b + 10, h.cacheSize);
  le64(b + 18, h.bytesUsed);
  le32(b + 26, (uint32_t)h.epoch);
  le32(b + 30, (uint32_t)h.lruTop);
  le32(b + 34, (uint32_t)h.lruBottom);
}

// Decodes without checking; ccDbLoad tests the version and the counts before it uses them.
void headerFrom(const unsigned char* b, ccDbHeader* h) {
  h->version = rd16(b);
  h->records = (int32_t)rd32(b + 2);
  h->slots = (int32_t)rd32(b + 6);
  h->cacheSize = rd64(b + 10);
  h->bytesUsed = rd64(b + 18);
  h->epoch = (int32_t)rd32(b + 26);
  h->lruTop = (int32_t)rd32(b + 30);
  h->lruBottom = (int32_t)rd32(b + 34);
}

// Covers the 51 fixed bytes, the last field being 4 bytes at offset 47. The caller writes the path
// right behind them.
void recordBytes(const ccRecord& r, unsigned char* b) {
  le32(b, (uint32_t)r.key);
  le32(b + 4, (uint32_t)r.next);
  le32(b + 8, (uint32_t)r.prev);
  // The float's bits are copied as they are, so the value survives a save and load unchanged.
  uint32_t f;
  std::memcpy(&f, &r.compression, 4);
  le32(b + 12, f);
  le32(b + 16, (uint32_t)r.fsID);
  b[20] = r.type;
  le32(b + 21, (uint32_t)r.dirty);
  le32(b + 25, (uint32_t)r.baseEpoch);
  le64(b + 29, r.baseSize);
  le64(b + 37, r.fileBytes);
  le16(b + 45, r.pathLen);
  le32(b + 47, (uint32_t)r.inUse);
}

// Sets pathLen but not path; ccDbLoad allocates and reads the path once the length has been
// checked.
void recordFrom(const unsigned char* b, ccRecord* r) {
  r->key = (int32_t)rd32(b);
  r->next = (int32_t)rd32(b + 4);
  r->prev = (int32_t)rd32(b + 8);
  uint32_t f = rd32(b + 12);
  std::memcpy(&r->compression, &f, 4);
  r->fsID = (int32_t)rd32(b + 16);
  r->type = b[20];
  r->dirty = (int32_t)rd32(b + 21);
  r->baseEpoch = (int32_t)rd32(b + 25);
  r->baseSize = rd64(b + 29);
  r->fileBytes = rd64(b + 37);
  r->pathLen = rd16(b + 45);
  r->inUse = (int32_t)rd32(b + 47);
}

// A read may return fewer bytes than asked, so it repeats until n are in. End of file and a read
// error both give false; n of 0 gives true without a read.
bool readAll(HANDLE h, void* buf, DWORD n) {
  DWORD got = 0, r;
  DWORD err = 0;
  while (got < n && (r = psFileRead(h, static_cast<char*>(buf) + got, n - got, &err)) > 0) got += r;
  return got == n;
}

bool writeAll(HANDLE h, const void* buf, DWORD n) {
  DWORD err = 0;
  return n == 0 || psFileWrite(h, buf, n, &err) == n;
}

// Leaves the table slot and the neighbours' links alone, so the caller must unlink the record
// first and clear the slot afterwards.
void freeRecord(ccRecord* r) {
  if (!r) return;
  DC_FREE(r->path);
  BXM_FREE(r);
}

void freeFsList(dcPriv* p) {
  for (ccFsNode* n = p->fsList; n;) {
    ccFsNode* next = n->next;
    BXM_FREE(n);
    n = next;
  }
  p->fsList = nullptr;
}

// Keeps one node per id, so records that share a file system add nothing. A failed allocation
// returns 102, as elsewhere here.
int addFsId(dcPriv* p, int32_t id) {
  for (ccFsNode* n = p->fsList; n; n = n->next)
    if (n->fsID == id) return 0;
  auto* n = static_cast<ccFsNode*>(BXM_CALLOC(1, sizeof(ccFsNode)));
  if (!n) return 102;
  n->fsID = id;
  n->next = p->fsList;
  p->fsList = n;
  return 0;
}

void traceKeys(uint32_t k1, uint32_t k2) {
  TRACE(TR_DELTASTAT, "           keys attempted: %#8.8x %#8.8x\n", k1, k2);
}

}  // namespace

// ---- owner-only files ----

void ccMakeOwnerOnly(const char* path) {
  // Replaces the file's access list with a single entry giving full access to the user the process
  // runs as. It reports no result, so callers carry on when it fails.
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
  DWORD need = 0;
  // Called without a buffer just to learn the size needed; the failure it returns is expected.
  GetTokenInformation(token, TokenUser, nullptr, 0, &need);
  std::vector<unsigned char> info(need ? need : 1);
  if (!need || !GetTokenInformation(token, TokenUser, info.data(), need, &need)) {
    CloseHandle(token);
    return;
  }
  CloseHandle(token);
  // The SID points into info, and the descriptor below points into acl, so both buffers must live
  // until the list is set.
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  const DWORD aclSize = (DWORD)(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
  std::vector<unsigned char> acl(aclSize);
  SECURITY_DESCRIPTOR sd;
  if (!InitializeAcl(reinterpret_cast<PACL>(acl.data()), aclSize, ACL_REVISION) ||
      !AddAccessAllowedAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, FILE_ALL_ACCESS, sid) ||
      !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE))
    return;
  DWORD err = 0;
  if (!uc_SetFileSecurity(path, DACL_SECURITY_INFORMATION, &sd, &err))
    TRACE(TR_DELTASTAT, "ccMakeOwnerOnly: %s keeps its access list, error %d\n", path, (int)err);
}

// ---- hash index ----

int ccHashInit(dcObject* dc, int mode) {
  if (!dc || !dc->priv) return CC_RC_BAD_ARG;
  dcPriv* p = dc->priv;
  if ((mode != 0 && mode != 1) || p->header.slots <= 0) return CC_RC_BAD_ARG;
  if (p->table) dc->ccHashFree(dc);
  TRACE(TR_DELTASTAT, "ccHashInit: creating table size: %d\n", (int)p->header.slots);
  // Zeroed memory matters: a null pointer is what marks a slot as empty.
  auto** t = static_cast<ccRecord**>(BXM_CALLOC(p->header.slots, sizeof(ccRecord*)));
  if (!t) return 102;
  p->table = t;
  // Mode 0 starts with an empty stack. ccDbLoad passes 1, because the stack ends it has just read
  // from the header belong to the records it is about to add.
  if (mode == 0) dc->ccLruReset(dc);
  return 0;
}

int ccHashFree(dcObject* dc) {
  // Frees the records along with the table. The loop relies on header.slots still being the count
  // the table was allocated with.
  if (!dc || !dc->priv) return CC_RC_BAD_ARG;
  dcPriv* p = dc->priv;
  dc->ccLruReset(dc);
  if (p->table) {
    for (int32_t i = 0; i < p->header.slots; ++i) freeRecord(p->table[i]);
    BXM_FREE(p->table);
  }
  p->table = nullptr;
  return 0;
}

// The two candidate keys of a path.
static void pathKeys(const char* path, int32_t slots, uint32_t* k1, uint32_t* k2) {
  // With 1024 slots, "ab" hashes to 97 * 16 + 98 = 1650. Taking its length as 2, the first key is
  // 1650 % 1023 = 627 and the second (627 + 2 * 628) % 1024 = 859. Keys are stored in the
  // database, so a change to this arithmetic makes saved records unfindable.
  uint32_t h = 0;
  for (const char* c = path; *c; ++c) {
    // The signed cast fixes how bytes above 0x7F count whatever the compiler's default for char:
    // 0xE9 adds -23, not 233.
    h = (h << 4) + (uint32_t)(int32_t)(signed char)*c;
    const uint32_t g = h & 0xF0000000u;
    // Clears the top four bits and folds them into bits 20 to 23, so h stays below 2^28 and the
    // next shift by 4 loses nothing.
    if (g) h = h ^ g ^ (g >> 8);
  }
  // The first key is taken modulo slots - 1, hence the caller's check for at least two slots. When
  // len * (k1 + 1) is a multiple of slots both keys are the same, and the path has just one place.
  const uint32_t len = (uint32_t)nlGetStrTable()->strLen(path);
  *k1 = h % (uint32_t)(slots - 1);
  *k2 = (*k1 + len * (*k1 + 1)) % (uint32_t)slots;
}

int ccFindKey(dcObject* dc, const char* path, int32_t* key) {
  // Changes nothing in the table. Both CC_RC_KEY_EXISTS and CC_RC_KEY_NOT_FOUND set *key, to the
  // path's slot or to one it can take; on other results *key is untouched.
  if (!dc || !dc->priv || !path || !key) return CC_RC_BAD_ARG;
  dcPriv* p = dc->priv;
  if (!p->table || p->header.slots < 2) return CC_RC_BAD_ARG;
  uint32_t k1, k2;
  pathKeys(path, p->header.slots, &k1, &k2);
  if ((int32_t)k1 < 0 || (int32_t)k2 < 0) return CC_RC_BAD_HASH;
  // Different paths can share a key, so the whole path is compared. A reserved record without a
  // path matches nothing.
  auto holds = [&](uint32_t k) {
    const ccRecord* r = p->table[k];
    return r && r->pathLen > 0 && r->path && std::strcmp(r->path, path) == 0;
  };
  auto empty = [&](uint32_t k) { return dc->ccEntryIsEmpty(dc, p->table[k]) == 1; };
  // Both slots are searched for the path before an empty one is offered. A path may sit in its
  // second slot while the first has since been freed, and taking that hole at once would store it
  // twice.
  if (holds(k1)) {
    *key = (int32_t)k1;
    return CC_RC_KEY_EXISTS;
  }
  if (holds(k2)) {
    *key = (int32_t)k2;
    return CC_RC_KEY_EXISTS;
  }
  if (empty(k1)) {
    TRACE(TR_DELTASTAT, "ccFindKey: taking first key (hole) for %s\n", path);
    traceKeys(k1, k2);
    *key = (int32_t)k1;
    return CC_RC_KEY_NOT_FOUND;
  }
  if (empty(k2)) {
    TRACE(TR_DELTASTAT, "ccFindKey: taking second key (collision) for %s\n", path);
    traceKeys(k1, k2);
    *key = (int32_t)k2;
    return CC_RC_KEY_NOT_FOUND;
  }
  TRACE(TR_DELTASTAT, "ccFindKey: unable to add key for %s\n", path);
  traceKeys(k1, k2);
  // Other paths hold both slots. There is no further probing, so one of the two must be removed
  // before this path can be added.
  return CC_RC_NO_SLOT;
}

int ccAllocateHashEntry(dcObject* dc, int32_t key) {
  // Reserves the slot with a zeroed record that ccNewEntry then fills. Until then its pathLen of 0
  // makes it count as empty in ccFindKey, yet a second call for the same key is refused.
  if (!dc || !dc->priv || !validKey(dc->priv, key)) return CC_RC_BAD_ARG;
  if (dc->priv->table[key]) {
    TRACE(TR_DELTASTAT, "ccAllocateHashEntry: item %#8.8x is not empty.\n", (unsigned)key);
    return CC_RC_BAD_ARG;
  }
  auto* r = static_cast<ccRecord*>(BXM_CALLOC(1, sizeof(ccRecord)));
  if (!r) return 102;
  r->key = key;
  // Key 0 is valid, so the zeroed links must be turned into -1, the mark for no neighbour.
  r->next = r->prev = -1;
  dc->priv->table[key] = r;
  return 0;
}

int ccNewEntry(dcObject* dc, const char* path, uint64_t size, int32_t fsID, int32_t key) {
  // Needs the record ccAllocateHashEntry reserved, still without a path. It fills the record,
  // counts it and puts it on top of the LRU stack, but does not add the size to bytesUsed.
  ccRecord* r = rec(dc, key);
  if (!r || !path) return CC_RC_BAD_ARG;
  if (r->pathLen != 0) {
    TRACE(TR_DELTASTAT, "ccNewEntry: entry at key %#8.8x is not empty.\n", (unsigned)key);
    return CC_RC_BAD_ARG;
  }
  const size_t len = nlGetStrTable()->strLen(path);
  // The database stores the length in 16 bits, so 65535 is the longest path, and a length of 0
  // would mark the record as empty.
  if (len == 0 || len > 0xFFFF) return CC_RC_BAD_ARG;
  r->path = static_cast<char*>(BXM_ALLOC(len + 1));
  if (!r->path) return 102;
  std::memcpy(r->path, path, len + 1);
  r->pathLen = (uint16_t)len;
  r->key = key;
  r->baseSize = r->fileBytes = size;
  // ccUpdateMetaFile writes this epoch into the meta file, and ccCheckMetaFile later demands that
  // the two agree.
  r->baseEpoch = dc->priv->header.epoch;
  r->compression = 0;
  r->dirty = 1;
  // While this is set, CcLruVictim passes the record over.
  r->inUse = 1;
  r->fsID = fsID;
  r->next = r->prev = -1;
  ++dc->priv->header.records;
  return dc->ccLruPush(dc, key) == 0 ? 0 : CC_RC_LRU;
}

// The table keeps ownership, so the pointer is good until the entry is freed. Null means a key out
// of range or an empty slot.
ccRecord* ccGetEntry(dcObject* dc, int32_t key) { return rec(dc, key); }

int ccSetEntry(dcObject* dc, int32_t key, ccRecord* r) {
  // Just replaces the pointer: the record that was there is not freed, and neither the record
  // count nor the stack is adjusted.
  if (!dc || !dc->priv || !validKey(dc->priv, key)) return CC_RC_BAD_ARG;
  dc->priv->table[key] = r;
  return 0;
}

int ccFreeEntry(dcObject* dc, int32_t key) {
  // Does not touch the LRU stack. The record must be unlinked first, or its neighbours keep a key
  // that leads to a null slot.
  ccRecord* r = rec(dc, key);
  if (!r) return CC_RC_BAD_ARG;
  // Reserved records without a path were not counted by ccNewEntry, so freeing one must not lower
  // the count.
  if (r->pathLen > 0 && dc->priv->header.records > 0) --dc->priv->header.records;
  freeRecord(r);
  dc->priv->table[key] = nullptr;
  return 0;
}

// A reserved record that has no path yet counts as empty, just like a null slot.
int ccEntryIsEmpty(dcObject*, const ccRecord* r) { return !r || r->pathLen == 0 ? 1 : 0; }

int ccEntryValid(dcObject* dc, int32_t key, const char* path, const ccRecord* r) {
  if (!dc || !r || !path || !r->path) return 0;
  return r->key == key && std::strcmp(r->path, path) == 0 ? 1 : 0;
}

// ---- LRU stack ----

int ccLruPush(dcObject* dc, int32_t key) {
  // Links run by key: next leads towards the bottom, prev towards the top. Pushing 5 and then 9 on
  // an empty stack gives top 9, bottom 5, 9.next = 5 and 5.prev = 9. The record must not already
  // be on the stack.
  ccRecord* r = rec(dc, key);
  if (!r) return CC_RC_LRU;
  ccDbHeader& h = dc->priv->header;
  r->prev = -1;
  r->next = h.lruTop;
  if (h.lruTop == -1) {
    h.lruBottom = key;
  } else if (ccRecord* top = rec(dc, h.lruTop)) {
    top->prev = key;
  }
  h.lruTop = key;
  return 0;
}

int ccLruUnlink(dcObject* dc, int32_t key) {
  ccRecord* r = rec(dc, key);
  if (!r) return CC_RC_BAD_ARG;
  ccDbHeader& h = dc->priv->header;
  // A prev of -1 is shared by the top record and by one that is not linked; lruTop tells them
  // apart.
  if (r->prev == -1 && h.lruTop != key) return 0;  // not on the stack
  if (h.lruTop == h.lruBottom) {
    h.lruTop = h.lruBottom = -1;
  } else {
    // With 9, 5, 3 from the top, unlinking 5 sets 9.next = 3 and 3.prev = 9. At either end the
    // missing neighbour is -1, rec() gives null, and the end itself moves instead.
    if (ccRecord* prev = rec(dc, r->prev)) prev->next = r->next;
    if (ccRecord* next = rec(dc, r->next)) next->prev = r->prev;
    if (h.lruTop == key) h.lruTop = r->next;
    if (h.lruBottom == key) h.lruBottom = r->prev;
  }
  // Clearing the links makes a second unlink of the same key a harmless no-op.
  r->next = r->prev = -1;
  return 0;
}

int ccLruMoveToTop(dcObject* dc, int32_t key) {
  ccRecord* r = rec(dc, key);
  if (!r) return CC_RC_LRU;
  ccDbHeader& h = dc->priv->header;
  // No prev means the record is either on top already, which needs no work, or not on the stack,
  // which is an error.
  if (r->prev == -1) {
    if (h.lruTop == key) return 0;
    TRACE(TR_DELTASTAT, "ccLruMoveToTop: Hash entry %d not part of LRU stack.\n", (int)key);
    return CC_RC_LRU;
  }
  // Unlinking has to come first: the push overwrites both links, which are needed to join the old
  // neighbours.
  dc->ccLruUnlink(dc, key);
  return dc->ccLruPush(dc, key);
}

int ccLruReset(dcObject* dc) {
  // Forgets the two ends but leaves next and prev in the records, so it suits a table that is
  // empty or about to be freed.
  if (!dc || !dc->priv) return CC_RC_BAD_ARG;
  dc->priv->header.lruTop = dc->priv->header.lruBottom = -1;
  return 0;
}

int ccLruVerify(dcObject* dc) {
  // Returns 1 for a sound stack and 0 otherwise, unlike the functions that return 0 for success.
  // The next links from lruTop must reach lruBottom, and nothing may follow it.
  if (!dc || !dc->priv) return 0;
  const ccDbHeader& h = dc->priv->header;
  if (h.lruTop == -1) return h.lruBottom == -1 ? 1 : 0;
  // A stack longer than the table has a loop.
  int32_t k = h.lruTop;
  for (int32_t steps = 0; steps < h.slots; ++steps) {
    const ccRecord* r = rec(dc, k);
    if (!r) return 0;
    if (k == h.lruBottom) return r->next == -1 ? 1 : 0;
    k = r->next;
  }
  return 0;
}

// ---- space ----

uint64_t ccSpaceNeeded(dcObject* dc, uint64_t size) {
  // Returns how many bytes must go before size more fit under 99% of the cache. For a 1048576-byte
  // cache the limit is 1048576 - 10485 = 1038091; with 1000000 used, adding 50000 needs 11909
  // bytes freed.
  if (!dc || !dc->priv) return 0;
  const ccDbHeader& h = dc->priv->header;
  const uint64_t limit = h.cacheSize - h.cacheSize / 100;
  const uint64_t need = h.bytesUsed + size;
  return need >= limit ? need - limit : 0;
}

namespace {

// Climbs from the least recently used end to the first record not in use and removes that one,
// reporting the bytes its files freed.
int CcLruVictim(dcObject* dc, uint64_t* bytes) {
  const ccDbHeader& h = dc->priv->header;
  if (h.lruBottom == -1) {
    TRACE(TR_DELTASTAT, "CcLruVictim: LRU stack is empty.\n");
    return CC_RC_NOTHING_LEFT;
  }
  int32_t k = h.lruBottom;
  // The step limit ends the walk even if the prev links form a loop.
  for (int32_t steps = 0; k != -1 && steps < h.slots; ++steps) {
    ccRecord* r = rec(dc, k);
    if (!r) return CC_RC_LRU;
    if (!r->inUse) return dc->ccRemoveEntry(dc, k, bytes, 0);
    k = r->prev;
  }
  return CC_RC_NOTHING_LEFT;
}

}  // namespace

int ccReclaim(dcObject* dc, uint64_t amount) {
  if (!dc || !dc->priv) return CC_RC_BAD_ARG;
  TRACE(TR_DELTASTAT, "ccRelaim: request to reclaim %d.%d bytes.\n", (int)(amount >> 32), (int)(uint32_t)amount);
  // Each successful pass removes one record, so the loop ends even if the victims' files were
  // missing and freed nothing. An error return leaves earlier evictions in force.
  while (amount > 0) {
    uint64_t freed = 0;
    if (int rc = CcLruVictim(dc, &freed)) return rc;
    // Stopping here keeps the unsigned subtraction from wrapping. For 11909 bytes and victims of
    // 8000 and 6000, 3909 remain after the first and the second ends the loop.
    if (freed >= amount) break;
    amount -= freed;
  }
  return 0;
}

int ccRemoveEntry(dcObject* dc, int32_t key, uint64_t* bytes, int keepSlot) {
  ccRecord* r = rec(dc, key);
  if (bytes) *bytes = 0;
  if (!r) return CC_RC_BAD_ARG;
  // Must happen while the record still exists, since its links are needed to join the neighbours.
  dc->ccLruUnlink(dc, key);
  uint64_t freed = 0;
  char name[CC_NAME_SIZE];
  for (int kind : {1, 2}) {
    uint64_t size = 0;
    // A file that is missing or cannot be removed just adds nothing to the total; the entry is
    // dropped all the same.
    if (dc->ccFileName(dc, key, kind, name) == 0 && psFileExists(name) && psFileRemove(name, &size) == 0)
      freed += size;
  }
  int rc = dc->ccFreeEntry(dc, key);
  if (rc != 0) return rc;
  ccDbHeader& h = dc->priv->header;
  // The count is unsigned, so it stops at 0 where a plain subtraction would wrap to a huge value.
  h.bytesUsed = h.bytesUsed > freed ? h.bytesUsed - freed : 0;
  if (bytes) *bytes = freed;
  // Puts a fresh reserved record under the same key, so the caller can go straight on to
  // ccNewEntry.
  if (keepSlot) return dc->ccAllocateHashEntry(dc, key);
  return 0;
}

int ccRemoveFiles(dcObject* dc, int32_t key) {
  if (!dc || !dc->priv) return CC_RC_BAD_ARG;
  char name[CC_NAME_SIZE];
  // The meta file goes first: if the base then cannot be removed, it is left without a meta file
  // and ccCheckMetaFile rejects it. The record and the stack are not touched, and the first
  // failure ends the work.
  for (int kind : {2, 1}) {
    if (dc->ccFileName(dc, key, kind, name) != 0) return CC_RC_BAD_ARG;
    uint64_t size = 0;
    if (psFileRemove(name, &size) != 0) {
      TRACE(TR_DELTASTAT, "Remove File: Failed to remove file %s\n", name);
      return CC_RC_REMOVE;
    }
    ccDbHeader& h = dc->priv->header;
    h.bytesUsed = h.bytesUsed > size ? h.bytesUsed - size : 0;
  }
  return 0;
}

// ---- files ----

char* ccKeyToHex(dcObject*, int32_t key, char* out) {
  // out needs 9 bytes, eight digits and the terminator; key 627 becomes "00000273".
  if (!out) return nullptr;
  snprintf(out, 9, "%08X", (unsigned)key);
  return out;
}

int ccFileName(dcObject* dc, int32_t key, int kind, char* buffer) {
  // Kind 1 names the base file and kind 2 the meta file. The buffer must hold CC_NAME_SIZE bytes.
  if (!dc || !dc->priv || !buffer || (kind != 1 && kind != 2)) return CC_RC_BAD_ARG;
  char hex[9];
  dc->ccKeyToHex(dc, key, hex);
  int n = snprintf(buffer, CC_NAME_SIZE, "%s\\%s%s", dc->priv->cacheDir, hex,
                   kind == 1 ? dc->priv->baseSuffix : dc->priv->metaSuffix);
  // snprintf returns the length it wanted, so a name that was cut off is refused and cannot lead
  // to a different file.
  return n > 0 && n < CC_NAME_SIZE ? 0 : CC_RC_BAD_ARG;
}

uint64_t ccFileSize(dcObject*, const char* name) {
  // A result of 0 stands for an empty file as well as for one whose size could not be read.
  uint64_t size = 0;
  if (!name || psFileSize(name, &size) != 0) return 0;
  return size;
}

namespace {

int CcCopyFile(const char* source, const char* target) {
  DWORD err = 0;
  HANDLE out = psFileOpen(target, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS, &err);
  HANDLE in = psFileOpen(source, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, &err);
  if (out == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE) {
    TRACE(TR_DELTASTAT, "CcCopyFile: Unable to open file %s for copy.\n",
          in == INVALID_HANDLE_VALUE ? source : target);
    psFileClose(out);
    psFileClose(in);
    return CC_RC_OPEN;
  }
  // Access is narrowed before the first byte of the source is copied in.
  ccMakeOwnerOnly(target);
  auto* buf = static_cast<unsigned char*>(BXM_ALLOC(65536));
  int rc = buf ? 0 : 102;
  while (rc == 0) {
    // A read of 0 bytes means either the end or a failure, and err alone tells which, so it is
    // cleared before each read.
    err = 0;
    DWORD n = psFileRead(in, buf, 65536, &err);
    if (n == 0) {
      if (err) rc = 164;
      break;
    }
    if (!writeAll(out, buf, n)) rc = 164;
  }
  DC_FREE(buf);
  psFileClose(in);
  psFileClose(out);
  return rc;
}

}  // namespace

int ccCacheFileCopy(dcObject* dc, int32_t key, const char* path, uint64_t* size) {
  // Works from the key alone and needs no record. bytesUsed is not changed; the caller gets the
  // size to account for it.
  if (!dc || !dc->priv || !path) return CC_RC_BAD_ARG;
  if (size) *size = 0;
  char base[CC_NAME_SIZE];
  if (dc->ccFileName(dc, key, 1, base) != 0) return CC_RC_NO_BASE_NAME;
  int rc = CcCopyFile(path, base);
  if (rc == 0 && size) *size = dc->ccFileSize(dc, base);
  return rc;
}

int ccUpdateMetaFile(dcObject* dc, int32_t key, ccChecksum* checksum) {
  // The base file must already be in place, because its checksum is computed here from the copy in
  // the cache.
  if (!dc || !dc->priv) return CC_RC_BAD_ARG;
  const ccRecord* r = rec(dc, key);
  if (!r || !r->path) return CC_RC_NO_RECORD;
  char meta[CC_NAME_SIZE], base[CC_NAME_SIZE];
  if (dc->ccFileName(dc, key, 2, meta) != 0 || dc->ccFileName(dc, key, 1, base) != 0) return CC_RC_BAD_ARG;
  DWORD err = 0;
  HANDLE h = psFileOpen(meta, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS, &err);
  if (h == INVALID_HANDLE_VALUE) {
    TRACE(TR_DELTASTAT, "ccUpdateMetaFile: unable to open meta file %s\n", meta);
    return CC_RC_OPEN;
  }
  ccMakeOwnerOnly(meta);
  ccChecksum c;
  int rc = dc->ccHashFile(dc, base, &c);
  if (rc != 0) {
    TRACE(TR_DELTASTAT, "ccUpdateMetaFile: Unable to hash flie %s\n", base);
  } else {
    // The fixed part is 4 + 32 + 4 + 4 = 44 bytes. The path follows without a terminator, so a
    // 20-byte path gives a 64-byte file.
    std::vector<unsigned char> b(CC_META_HEADER_SIZE + r->pathLen);
    std::memcpy(b.data(), kMetaMagic, 4);
    for (int i = 0; i < 8; ++i) le32(b.data() + 4 + 4 * i, c.w[i]);
    le32(b.data() + 36, (uint32_t)r->baseEpoch);
    le32(b.data() + 40, r->pathLen);
    std::memcpy(b.data() + CC_META_HEADER_SIZE, r->path, r->pathLen);
    if (!writeAll(h, b.data(), (DWORD)b.size())) rc = CC_RC_WRITE;
    if (rc == 0 && checksum) *checksum = c;
  }
  psFileClose(h);
  // The handle is closed before the removal. Opening had already emptied the previous meta file,
  // so a failure leaves the entry with none and not with a partial one.
  if (rc != 0) psFileRemove(meta, nullptr);
  return rc;
}

int ccCheckMetaFile(dcObject* dc, const ccRecord* r, ccChecksum* checksum) {
  // Gives 0 when the base's checksum, the epoch and the path all match what the meta file
  // recorded. The other codes separate a damaged meta file from one that belongs to other
  // contents.
  if (!dc || !dc->priv || !r) return CC_RC_BAD_ARG;
  char meta[CC_NAME_SIZE], base[CC_NAME_SIZE];
  if (dc->ccFileName(dc, r->key, 2, meta) != 0 || dc->ccFileName(dc, r->key, 1, base) != 0) return CC_RC_BAD_ARG;
  ccChecksum c{};
  const int hashed = dc->ccHashFile(dc, base, &c);
  // Handed over before the meta file is opened, so the caller gets it even when the check then
  // fails.
  if (checksum) *checksum = c;
  DWORD err = 0;
  HANDLE h = psFileOpen(meta, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, &err);
  if (h == INVALID_HANDLE_VALUE) return CC_RC_BAD_ARG;
  unsigned char head[CC_META_HEADER_SIZE];
  int rc = 0;
  std::vector<char> path;
  // The magic is read by itself so that a file of another kind is told apart from a short one:
  // "ABCD" alone gives CC_RC_BAD_MAGIC, "Quib" alone CC_RC_BAD_META.
  if (!readAll(h, head, 4)) {
    rc = CC_RC_BAD_META;
  } else if (std::memcmp(head, kMetaMagic, 4) != 0) {
    rc = CC_RC_BAD_MAGIC;
  } else if (!readAll(h, head + 4, CC_META_HEADER_SIZE - 4)) {
    rc = CC_RC_BAD_META;
  } else {
    const uint32_t len = rd32(head + 40);
    // A path longer than any record's cannot be this entry's.
    if (len > 0xFFFF) {
      rc = CC_RC_INCONSISTENT;
    } else {
      path.resize(len);
      if (!readAll(h, path.data(), len)) rc = CC_RC_BAD_META;
    }
  }
  psFileClose(h);
  if (rc != 0) return rc;
  ccChecksum stored;
  for (int i = 0; i < 8; ++i) stored.w[i] = rd32(head + 4 + 4 * i);
  // The lengths are compared before the bytes, which keeps memcmp inside both paths.
  const bool same = hashed == 0 && dc->ccHashEqual(dc, &stored, &c) == 1 &&
                    (int32_t)rd32(head + 36) == r->baseEpoch && path.size() == r->pathLen && r->path &&
                    std::memcmp(path.data(), r->path, r->pathLen) == 0;
  return same ? 0 : CC_RC_INCONSISTENT;
}

// ---- database ----

int DcNewCache(dcObject* dc) {
  // The slot count, version, cache size and database name must be set beforehand. The epoch goes
  // from 0 to 1 before the header is written.
  if (!dc || !dc->priv) return CC_RC_BAD_ARG;
  dcPriv* p = dc->priv;
  p->header.epoch = 0;
  dc->ccNextEpoch(dc);
  if (int rc = dc->ccHashInit(dc, 0)) return rc;
  DWORD err = 0;
  // Share mode 0 makes the open handle a lock between processes: while p->db is held, ccDbLoad
  // elsewhere cannot open the file and reports CC_RC_IN_USE.
  HANDLE h = psFileOpen(p->dbName, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS, &err);
  if (h == INVALID_HANDLE_VALUE) {
    TRACE(TR_DELTASTAT, "DcNewCache: could not create db: %s\n", p->dbName);
    return CC_RC_DB_CREATE;
  }
  ccMakeOwnerOnly(p->dbName);
  unsigned char b[CC_DB_HEADER_SIZE];
  headerBytes(p->header, b);
  if (!writeAll(h, b, sizeof b)) {
    psFileClose(h);
    TRACE(TR_DELTASTAT, "DcNewCache: could not create db: %s\n", p->dbName);
    return CC_RC_DB_CREATE;
  }
  p->db = h;
  return 0;
}

int ccDbLoad(dcObject* dc, unsigned char* header, int size) {
  // header may be null; otherwise it receives the raw header bytes, even if the load fails later
  // on. size must cover a header in both cases.
  if (!dc || !dc->priv || size < CC_DB_HEADER_SIZE) return CC_RC_BAD_ARG;
  dcPriv* p = dc->priv;
  DWORD err = 0;
  HANDLE h = psFileOpen(p->dbName, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, &err);
  if (h == INVALID_HANDLE_VALUE) {
    TRACE(TR_DELTASTAT, "ccDbLoad: could not open db: %s\n", p->dbName);
    return psFileExists(p->dbName) ? CC_RC_IN_USE : CC_RC_NO_DB;
  }
  uint64_t fileSize = 0;
  psFileSize(p->dbName, &fileSize);
  // Later error exits go through this, so the handle is closed and p->db keeps its old value.
  auto fail = [&](int rc) {
    psFileClose(h);
    return rc;
  };
  unsigned char* hb = header ? header : nullptr;
  unsigned char local[CC_DB_HEADER_SIZE];
  if (!hb) hb = local;
  if (!readAll(h, hb, CC_DB_HEADER_SIZE)) {
    TRACE(TR_DELTASTAT, "ccDbLoad: could not open db: %s\n", p->dbName);
    return fail(CC_RC_DB_UNREADABLE);
  }
  ccDbHeader loaded;
  headerFrom(hb, &loaded);
  if (loaded.version != CC_DB_VERSION) {
    TRACE(TR_DELTASTAT, "ccDbLoad: Incompatible db versions: loaded %d, current %d\n", (int)loaded.version,
          CC_DB_VERSION);
    return fail(CC_RC_VERSION);
  }
  TRACE(TR_DELTASTAT, "ccDbLoad: loaded db version %#4.4x\n", (unsigned)loaded.version);
  // The count must fit the file and the table the header asks for must be
  // one a cache of at most 1 GiB has.
  if (loaded.records < 0 || loaded.slots < 2 || loaded.slots > kMaxSlots ||
      CC_DB_HEADER_SIZE + (uint64_t)loaded.records * CC_DB_RECORD_SIZE > fileSize)
    return fail(CC_RC_DB_UNREADABLE);
  // The object's own header is replaced once the loaded one has passed its checks, so a refused
  // header leaves it as it was.
  p->header = loaded;
  // The stored figure is dropped and counted again from the records and the meta files found on
  // disk.
  p->header.bytesUsed = CC_DB_HEADER_SIZE;
  if (int rc = dc->ccHashInit(dc, 1)) return fail(rc);
  freeFsList(p);
  // Tracks the bytes not yet read, so that a path length can be refused before memory is allocated
  // for it.
  uint64_t left = fileSize - CC_DB_HEADER_SIZE;
  int rc = 0;
  for (int32_t i = 0; i < loaded.records && rc == 0; ++i) {
    unsigned char b[CC_DB_RECORD_SIZE];
    ccRecord* r = nullptr;
    if (left < CC_DB_RECORD_SIZE || !readAll(h, b, CC_DB_RECORD_SIZE)) {
      rc = CC_RC_DB_UNREADABLE;
      break;
    }
    left -= CC_DB_RECORD_SIZE;
    r = static_cast<ccRecord*>(BXM_CALLOC(1, sizeof(ccRecord)));
    if (!r) {
      rc = 102;
      break;
    }
    recordFrom(b, r);
    // The range test must precede the table lookup. A key already taken, an empty path or one
    // longer than the rest of the file also marks the database as damaged.
    if (r->key < 0 || r->key >= p->header.slots || p->table[r->key] || r->pathLen == 0 || r->pathLen > left) {
      freeRecord(r);
      rc = CC_RC_DB_UNREADABLE;
      break;
    }
    r->path = static_cast<char*>(BXM_ALLOC(r->pathLen + 1u));
    if (!r->path || !readAll(h, r->path, r->pathLen)) {
      // The code is chosen before freeRecord, since it depends on r->path.
      rc = r->path ? CC_RC_DB_UNREADABLE : 102;
      freeRecord(r);
      break;
    }
    r->path[r->pathLen] = '\0';
    left -= r->pathLen;
    // From here the table owns the record, and ccHashFree releases it if a later one fails.
    p->table[r->key] = r;
    char meta[CC_NAME_SIZE];
    uint64_t metaSize = 0;
    if (dc->ccFileName(dc, r->key, 2, meta) == 0) metaSize = dc->ccFileSize(dc, meta);
    // A record with a 1000-byte base, a 64-byte meta file and a 20-byte path adds 1000 + 64 + 51 +
    // 20 = 1135.
    p->header.bytesUsed += r->baseSize + metaSize + CC_DB_RECORD_SIZE + r->pathLen;
    rc = addFsId(p, r->fsID);
  }
  // The links come from the file and may name records read later, so the stack can be checked only
  // once all are in.
  if (rc == 0 && dc->ccLruVerify(dc) != 1) {
    TRACE(TR_DELTASTAT, "ccDbLoad: Error validating LRU stack.\n");
    rc = CC_RC_LRU;
  }
  if (rc != 0) {
    TRACE(TR_DELTASTAT, "ccDbLoad: Deallocating hash table on failure.\n");
    dc->ccHashFree(dc);
    freeFsList(p);
    return fail(rc);
  }
  // The handle stays open and keeps other processes out until ccDbSave closes it.
  p->db = h;
  return 0;
}

int ccDbSave(dcObject* dc) {
  // Uses up the open handle: once p->db is closed below, a further save fails until a handle is
  // set again, whether or not this one worked.
  if (!dc || !dc->priv) return CC_RC_BAD_ARG;
  dcPriv* p = dc->priv;
  if (p->db == INVALID_HANDLE_VALUE) {
    TRACE(TR_DELTASTAT, "ccDbSave: could not obtain db file handle.\n");
    return CC_RC_DB_SAVE;
  }
  dc->ccNextEpoch(dc);
  if (!p->table) {
    TRACE(TR_DELTASTAT, "ccDbSave: no data in hash table.\n");
    return CC_RC_DB_SAVE;
  }
  // A new file replaces the old one only when it is whole: a save cut short
  // leaves the last database as it was.
  psFileClose(p->db);
  // The old handle shares nothing, so it has to be closed before the rename can replace the file.
  p->db = INVALID_HANDLE_VALUE;
  char temp[CC_NAME_SIZE + 8];
  snprintf(temp, sizeof temp, "%s.new", p->dbName);
  DWORD err = 0;
  HANDLE h = psFileOpen(temp, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS, &err);
  int rc = h == INVALID_HANDLE_VALUE ? CC_RC_DB_SAVE : 0;
  if (rc == 0) {
    ccMakeOwnerOnly(temp);
    // Holds the header's place until the record count is known. A file cut short here carries
    // version 0, which ccDbLoad refuses.
    unsigned char zero[CC_DB_HEADER_SIZE] = {};
    if (!writeAll(h, zero, sizeof zero)) rc = CC_RC_DB_SAVE;
  }
  // Counted afresh while walking the stack from the top, so the header matches what is written.
  // Records that are not on the stack are not saved.
  p->header.records = 0;
  int32_t k = p->header.lruTop;
  for (int32_t steps = 0; rc == 0 && k != -1 && validKey(p, k) && steps < p->header.slots; ++steps) {
    const ccRecord* r = p->table[k];
    if (!r) break;
    if (r->pathLen > 0 && r->path) {
      unsigned char b[CC_DB_RECORD_SIZE];
      recordBytes(*r, b);
      if (!writeAll(h, b, sizeof b) || !writeAll(h, r->path, r->pathLen)) {
        TRACE(TR_DELTASTAT, "ccDbSave: error writing hash entry %d\n", (int)k);
        rc = CC_RC_DB_SAVE;
        break;
      }
      ++p->header.records;
    }
    k = r->next;
  }
  if (rc == 0) {
    unsigned char b[CC_DB_HEADER_SIZE];
    headerBytes(p->header, b);
    uint64_t pos = 0;
    // Goes back to overwrite the zeroed header now that the count is final.
    if (!psFileSeek64(h, 0, FILE_BEGIN, &pos) || !writeAll(h, b, sizeof b)) rc = CC_RC_DB_SAVE;
  }
  if (h != INVALID_HANDLE_VALUE) psFileClose(h);
  if (rc == 0 && psFileRenameEx(temp, p->dbName, 1) != 0) rc = CC_RC_DB_SAVE;
  if (rc != 0) {
    // The old database is still in place, so just the partial file is dropped.
    psFileRemove(temp, nullptr);
    TRACE(TR_DELTASTAT, "ccDbSave: encountered error %d\n", rc);
  }
  return rc;
}

int ccDbChangeSize(dcObject* dc, uint64_t oldSize, uint64_t newSize) {
  // Both sizes must lie in the allowed range. Growing merely raises the limit; shrinking evicts
  // first when the bytes in use reach the new size. The slot count stays the same.
  if (!dc || !dc->priv) return CC_RC_BAD_ARG;
  if (oldSize < kMinCache || oldSize > kMaxCache || newSize < kMinCache || newSize > kMaxCache) return CC_RC_BAD_ARG;
  ccDbHeader& h = dc->priv->header;
  if (newSize > oldSize) {
    TRACE(TR_DELTASTAT, "ccDbChangeSize: new size %d.%d\n", (int)(newSize >> 32), (int)(uint32_t)newSize);
  } else if (newSize < oldSize && h.bytesUsed >= newSize) {
    // With 5000000 bytes used and a new size of 4000000, 1000000 must go. Equal figures give 0,
    // and ccReclaim returns at once.
    const uint64_t need = h.bytesUsed - newSize;
    TRACE(TR_DELTASTAT, "ccDbChangeSize: reclaiming cache space.\n");
    TRACE(TR_DELTASTAT, "   old cache used: %d.%d\n", (int)(h.bytesUsed >> 32), (int)(uint32_t)h.bytesUsed);
    TRACE(TR_DELTASTAT, "   new cache size: %d.%d\n", (int)(newSize >> 32), (int)(uint32_t)newSize);
    TRACE(TR_DELTASTAT, "   space needed  : %d.%d\n", (int)(need >> 32), (int)(uint32_t)need);
    // On failure the old cache size stands, but entries already evicted are gone.
    if (dc->ccReclaim(dc, need) != 0) {
      TRACE(TR_DELTASTAT, "ccDbChangeSize: error reclaiming cache space.\n");
      return CC_RC_RECLAIM;
    }
  }
  h.cacheSize = newSize;
  return 0;
}

int ccDbMakeConsistent(dcObject* dc, ccRecord** r, ccChecksum* checksum) {
  // Keeps a record whose files pass ccCheckMetaFile. Otherwise it removes the files, frees the
  // record and sets *r to null, so the caller must drop any other pointer to it.
  if (!dc || !dc->priv || !r || !*r) {
    TRACE(TR_DELTASTAT, "ccDbMakeConsistent: Can not check consistency of non-present record\n");
    return CC_RC_BAD_ARG;
  }
  const int32_t key = (*r)->key;
  if (key < 0) {
    TRACE(TR_DELTASTAT, "ccDbMakeConsistent: Invalid entry index=%d found.\n", (int)key);
    freeRecord(*r);
    *r = nullptr;
    return CC_RC_BAD_ARG;
  }
  if (dc->ccCheckMetaFile(dc, *r, checksum) == 0) return 0;
  dc->ccLruUnlink(dc, key);
  // The result is ignored on purpose of the flow: a file that cannot be removed must not keep a
  // bad record alive.
  dc->ccRemoveFiles(dc, key);
  TRACE(TR_DELTASTAT, "ccDbMakeConsistent: Removed inconsistent key %d\n", (int)key);
  // The record may be the table's own or a loose one with the same key. The table's goes through
  // ccFreeEntry, which also clears the slot and lowers the count; a loose one is just freed.
  if (rec(dc, key) == *r) {
    dc->ccFreeEntry(dc, key);
  } else {
    freeRecord(*r);
  }
  *r = nullptr;
  return CC_RC_INVALID;
}

int ccDbVerify(dcObject* dc) {
  if (!dc || !dc->priv) return CC_RC_BAD_ARG;
  TRACE(TR_DELTASTAT, "ccDbVerify: verification file info not initialized.\n");
  return CC_RC_RECLAIM;
}

int ccNextEpoch(dcObject* dc) {
  if (!dc || !dc->priv) return CC_RC_BAD_ARG;
  int32_t& e = dc->priv->header.epoch;
  // Stepping from -1 skips 0 and gives 1. The addition is unsigned, because going past the largest
  // int32 would be undefined in signed arithmetic.
  e = e == -1 ? 1 : (int32_t)((uint32_t)e + 1);
  return 0;
}

int ccLock(dcObject* dc, int take) {
  // The other functions here do not take this mutex, so a caller that shares the cache must hold
  // it around a whole sequence of calls.
  if (!dc || !dc->priv) return CC_RC_BAD_ARG;
  return take ? psMutexLock(&dc->priv->cacheMutex) : psMutexUnlock(&dc->priv->cacheMutex);
}

// ---- attributes ----

int ccGetAttr(dcObject* dc, int number, void* out) {
  // out must point to the type its number implies, since nothing checks it: CC_ATTR_VERSION, for
  // one, writes two bytes where the other numbers in the header write four.
  if (!dc || !dc->priv || !out) return CC_RC_BAD_ARG;
  dcPriv* p = dc->priv;
  switch (number) {
    case CC_ATTR_DB_HANDLE: *static_cast<HANDLE*>(out) = p->db; return 0;
    case CC_ATTR_DB_NAME: *static_cast<const char**>(out) = p->dbName; return 0;
    case CC_ATTR_CACHE_DIR: *static_cast<const char**>(out) = p->cacheDir; return 0;
    case CC_ATTR_SLOTS: *static_cast<int32_t*>(out) = p->header.slots; return 0;
    case CC_ATTR_EPOCH: *static_cast<int32_t*>(out) = p->header.epoch; return 0;
    case CC_ATTR_RECORDS: *static_cast<int32_t*>(out) = p->header.records; return 0;
    case CC_ATTR_LRU_BOTTOM: *static_cast<int32_t*>(out) = p->header.lruBottom; return 0;
    case CC_ATTR_LRU_TOP: *static_cast<int32_t*>(out) = p->header.lruTop; return 0;
    case CC_ATTR_VERSION: *static_cast<uint16_t*>(out) = p->header.version; return 0;
    // This is the live header, not a copy, so writes through the pointer take effect at once.
    case CC_ATTR_HEADER: *static_cast<ccDbHeader**>(out) = &p->header; return 0;
    case CC_ATTR_HEADER_SIZE: *static_cast<int32_t*>(out) = CC_DB_HEADER_SIZE; return 0;
    case CC_ATTR_WINDOW: *static_cast<int32_t*>(out) = p->windowLen; return 0;
    case CC_ATTR_MODULUS: *static_cast<int32_t*>(out) = p->modulus; return 0;
    case CC_ATTR_HASH_TABLE: *static_cast<ccRecord***>(out) = p->table; return 0;
    case CC_ATTR_FSID_LIST: *static_cast<ccFsNode**>(out) = p->fsList; return 0;
    default: return CC_RC_BAD_ARG;
  }
}

int ccGetAttr64(dcObject* dc, int number, uint64_t* out) {
  if (!dc || !dc->priv || !out) return CC_RC_BAD_ARG;
  if (number == CC_ATTR_BYTES_USED) {
    *out = dc->priv->header.bytesUsed;
  } else if (number == CC_ATTR_CACHE_SIZE) {
    *out = dc->priv->header.cacheSize;
  } else {
    return CC_RC_BAD_ARG;
  }
  return 0;
}

int ccSetAttr(dcObject* dc, int number, const void* v) {
  // Stores the value as it is: an old handle is not closed, an old table is not freed, and sizes
  // are not checked against the cache limits.
  if (!dc || !dc->priv || !v) return CC_RC_BAD_ARG;
  dcPriv* p = dc->priv;
  switch (number) {
    case CC_ATTR_DB_HANDLE: p->db = *static_cast<const HANDLE*>(v); return 0;
    case CC_ATTR_BYTES_USED: p->header.bytesUsed = *static_cast<const uint64_t*>(v); return 0;
    case CC_ATTR_EPOCH: p->header.epoch = *static_cast<const int32_t*>(v); return 0;
    case CC_ATTR_RECORDS: p->header.records = *static_cast<const int32_t*>(v); return 0;
    case CC_ATTR_CACHE_SIZE: p->header.cacheSize = *static_cast<const uint64_t*>(v); return 0;
    case CC_ATTR_LRU_BOTTOM: p->header.lruBottom = *static_cast<const int32_t*>(v); return 0;
    case CC_ATTR_LRU_TOP: p->header.lruTop = *static_cast<const int32_t*>(v); return 0;
    case CC_ATTR_HASH_TABLE: p->table = *static_cast<ccRecord** const*>(v); return 0;
    default: return CC_RC_BAD_ARG;
  }
}

int ccAdjustAttr(dcObject* dc, int add, int number, uint64_t value) {
  if (!dc || !dc->priv) return CC_RC_BAD_ARG;
  ccDbHeader& h = dc->priv->header;
  switch (number) {
    case CC_ATTR_BYTES_USED:
      // Subtraction stops at 0: taking 800 from 500 leaves 0.
      h.bytesUsed = add ? h.bytesUsed + value : (h.bytesUsed > value ? h.bytesUsed - value : 0);
      return 0;
    case CC_ATTR_EPOCH:
      // Uses the low 32 bits of value and wraps; unlike ccNextEpoch it does not skip 0.
      h.epoch = (int32_t)(add ? (uint32_t)h.epoch + (uint32_t)value : (uint32_t)h.epoch - (uint32_t)value);
      return 0;
    case CC_ATTR_RECORDS:
      h.records = (int32_t)(add ? (uint32_t)h.records + (uint32_t)value : (uint32_t)h.records - (uint32_t)value);
      return 0;
    default:
      return CC_RC_BAD_ARG;
  }
}
