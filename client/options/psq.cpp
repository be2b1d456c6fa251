// The policy set and the bindings into it.
#include "psq.h"
#include <algorithm>
#include <atomic>
#include <cstring>
#include "bxmem.h"
#include "byteorder.h"
#include "fioattrib.h"
#include "inclexcl.h"
#include "mempool.h"
#include "optblock.h"
#include "rc.h"
#include "srvseam.h"
#include "trace.h"

// The server capability that changes the directory archive class rule.
#define SRVCAP_ARCHIVE_EXPIRATION_BIT 9

// Keeps the policy sets of a client session, its own node's and possibly another node's, and binds
// management classes from them to options, include statements and files. Server data arrives as
// nested items, which are parsed into a set that lives wholly in one memory pool; the set is then
// finished with its default, unknown and grace classes. The option block's references and lists
// are only pointed to, not owned, and dropping a set clears the class pointers bound into it
// before its pool goes. A successful query of the own node binds the options again, and the
// binding functions at the end rely on those pointers.
struct psqPrivate {
  int32_t enabled;
  policySet* own;
  policySet* other;  // of another node, for FROMNODE queries
  inclExclStmt** fileInExList;
  excludeEntry** dirExList;
  excludeEntry** fsExList;
  inclExclStmt** dfsFileInExList;
  excludeEntry** dfsDirExList;
  optMcRef* archMC;
  optMcRef* dirMC;
  optMcRef* dirArchMC;
};

namespace {

// ---- messages ----
template <class... A>
void logMsg(unsigned num, A... inserts) {
  traceLogErrorMsg(ORVA_FILE, __LINE__, TR_POLICY, num, inserts...);
}
template <class... A>
void policyMsg(unsigned num, A... inserts) {
  traceFlagMsg(ORVA_FILE, __LINE__, TR_POLICY, num, inserts...);
}
// The directory class choices show under either flag.
template <class... A>
void choiceMsg(unsigned num, A... inserts) {
  if (TRACE_ON(TR_POLICY) || TRACE_ON(TR_CONFIG)) traceMsg(ORVA_FILE, __LINE__, num, inserts...);
}

const char* text(const char* t) { return t ? t : ""; }

// Class handles are never reused within a process, so a handle kept past
// its set finds nothing instead of another class.
std::atomic<uint32_t> gLastHandle{0};
// Zero is skipped when the counter wraps, because psqClassHandle gives 0 for no class and
// psqClassFromHandle finds nothing for it.
uint32_t newHandle() {
  uint32_t h;
  do h = ++gLastHandle; while (h == 0);
  return h;
}

// ---- the set's pool ----

void* poolZero(policySet* set, size_t n) {
  // The memory belongs to the set's pool, so nothing taken here is freed singly; it goes when the
  // pool is destroyed. Null means the pool could not supply it.
  void* p = mpAlloc(set->pool, (int)n);
  if (p) std::memset(p, 0, n);
  return p;
}

char* poolText(policySet* set, const char* t) {
  size_t n = std::strlen(t);
  char* out = static_cast<char*>(mpAlloc(set->pool, (int)n + 1));
  if (out) std::memcpy(out, t, n + 1);
  return out;
}

mgmtClass* newClass(policySet* set) {
  auto* c = static_cast<mgmtClass*>(poolZero(set, sizeof(mgmtClass)));
  if (c) c->handle = newHandle();
  return c;
}

// A set with its pool, nothing in it yet: 0 or 102.
int newSet(policySet** out) {
  *out = nullptr;
  int pool = mpCreate(1);
  if (pool == MEMPOOL_INVALID) {
    logMsg(20307);
    return RC_NO_MEMORY;
  }
  // The set's own structure lies in the pool it describes, so mpDestroy(set->pool) frees the
  // structure too and the set must not be touched afterwards.
  auto* set = static_cast<policySet*>(mpAlloc(pool, (int)sizeof(policySet)));
  if (!set) {
    mpDestroy(pool);
    return RC_NO_MEMORY;
  }
  std::memset(set, 0, sizeof *set);
  set->pool = pool;
  // The grace class is not parsed from a class item, so its name is counted here; parseClass only
  // raises this value when a longer name comes.
  set->longestName = (uint16_t)std::strlen(PSQ_GRACE_NAME);
  *out = set;
  return 0;
}

// Compares addresses only and never reads through p, so a pointer into a different set is simply
// not found. The default, unknown and grace classes are tested apart because they are not linked
// into the classes list.
bool inSet(const policySet* set, const void* p) {
  if (!set || !p) return false;
  if (p == set->defaultClass || p == set->unknownClass || p == set->graceClass) return true;
  for (const mgmtClass* c = set->classes; c; c = c->next)
    if (p == c) return true;
  return false;
}

// The list is the address of the option block's head pointer, and the statements stay the block's.
// Only pointers into this set are cleared, so dropping another node's set leaves the bindings to
// the own set alone.
void clearStatements(inclExclStmt** list, const policySet* set) {
  if (!list) return;
  for (inclExclStmt* s = *list; s; s = s->next)
    if (inSet(set, s->mcP)) s->mcP = nullptr;
}

void clearRef(optMcRef* ref, const policySet* set) {
  if (ref && inSet(set, ref->mcP)) ref->mcP = nullptr;
}

// The set goes: first every pointer this object bound into it.
void dropSet(psqPrivate* p, policySet** slot) {
  policySet* set = *slot;
  if (!set) return;
  // These calls write into the option block, so the block has to outlive any set this object still
  // holds, up to and including delete_PsqObj.
  clearRef(p->archMC, set);
  clearRef(p->dirMC, set);
  clearRef(p->dirArchMC, set);
  clearStatements(p->fileInExList, set);
  clearStatements(p->dfsFileInExList, set);
  *slot = nullptr;
  // This must come last: inSet walks the class list, which is itself in the pool.
  mpDestroy(set->pool);
}

// ---- the items ----

struct Item {
  uint16_t code;
  const unsigned char* data;
  size_t length;  // of the data
};

// The next item of [*at, end): 1 with it, 0 at the end, 136 when its header
// is short or it reaches past its parent.
int nextItem(const unsigned char** at, const unsigned char* end, Item* it) {
  // An item is a two-byte length, a two-byte code and then the data. The length counts the header
  // as well, so an item with no data has exactly PSI_HEADER_SIZE.
  const unsigned char* p = *at;
  if (p == end) return 0;
  const size_t left = (size_t)(end - p);
  if (left < PSI_HEADER_SIZE) {
    TRACE_LOG_ERROR(TR_POLICY, "psqParse: %u bytes left, too few for an item\n", (unsigned)left);
    return RC_PSQ_BAD_ITEM;
  }
  const uint16_t length = GetTwo(p);
  it->code = GetTwo(p + 2);
  // A length below the header size would make the data length wrap around, and a length of 0 would
  // leave the position where it was and loop forever. A length above what is left would read past
  // the parent item or block.
  if (length < PSI_HEADER_SIZE || length > left) {
    TRACE_LOG_ERROR(TR_POLICY, "psqParse: item %u of %u bytes where %u are left\n", it->code, length,
                    (unsigned)left);
    return RC_PSQ_BAD_ITEM;
  }
  it->data = p + PSI_HEADER_SIZE;
  it->length = length - PSI_HEADER_SIZE;
  *at = p + length;
  return 1;
}

// What parsing carries from one block to the next: the set being filled and the code page its
// texts arrive in.
struct Builder {
  policySet* set;
  int codePage;
};

// A fixed-size item whose size is not its type's.
int badSize(const Item& it) {
  TRACE_LOG_ERROR(TR_POLICY, "psqParse: item %u has %u data bytes\n", it.code, (unsigned)it.length);
  return RC_PSQ_BAD_ITEM;
}

// The three getters demand the exact size and leave the target untouched when it is wrong, so a
// field keeps its zero from poolZero unless a good item came.
int getU8(const Item& it, uint8_t* out) {
  if (it.length != 1) return badSize(it);
  *out = it.data[0];
  return 0;
}
int getU16(const Item& it, uint16_t* out) {
  if (it.length != 2) return badSize(it);
  *out = GetTwo(it.data);
  return 0;
}
int getU32(const Item& it, uint32_t* out) {
  if (it.length != 4) return badSize(it);
  *out = GetFour(it.data);
  return 0;
}

// The item's text in the pool, in the local code page and terminated.
int getText(Builder& b, const Item& it, char** out) {
  // One byte more than the data leaves room for the terminator, so an item without data becomes an
  // empty string and not null. If the same item comes twice, the later text replaces the earlier
  // one, which stays in the pool until the set goes.
  char* t = static_cast<char*>(mpAlloc(b.set->pool, (int)it.length + 1));
  if (!t) return RC_NO_MEMORY;
  std::memcpy(t, it.data, it.length);
  // The conversion works in place on exactly the item's bytes, and the terminator is then put at
  // the original length. It has to fit in that many bytes.
  optSrvSeamGet()->convertFromServerCP(b.codePage, t, it.length);
  t[it.length] = '\0';
  *out = t;
  return 0;
}

// Reads a backup or archive copy group into the class. A class may have one of each kind; a second
// of the same kind ends the parse with its own error code.
int parseCopyGroup(Builder& b, mgmtClass* c, const Item& parent) {
  const bool backup = parent.code == PSI_BACKUP_GROUP;
  if (backup ? c->backupCG != nullptr : c->archiveCG != nullptr) {
    logMsg(backup ? 20308 : 20309);
    return backup ? RC_PSQ_TWO_BACKUP_GROUPS : RC_PSQ_TWO_ARCHIVE_GROUPS;
  }
  backupCopyGroup* bg = nullptr;
  archiveCopyGroup* ag = nullptr;
  if (backup) bg = static_cast<backupCopyGroup*>(poolZero(b.set, sizeof *bg));
  else ag = static_cast<archiveCopyGroup*>(poolZero(b.set, sizeof *ag));
  // Only the structure for this kind was asked for, so both being null means that its allocation
  // failed.
  if (!bg && !ag) return RC_NO_MEMORY;
  // The two structures share these fields by meaning but not by type, so pointers to the chosen
  // one's fields let a single loop fill either kind.
  char** name = backup ? &bg->name : &ag->name;
  uint32_t* id = backup ? &bg->id : &ag->id;
  uint16_t* frequency = backup ? &bg->frequency : &ag->frequency;
  uint8_t* serialization = backup ? &bg->serialization : &ag->serialization;
  uint8_t* mode = backup ? &bg->mode : &ag->mode;
  char** destination = backup ? &bg->destination : &ag->destination;
  uint32_t* lanFree = backup ? &bg->bLanFreeDest : &ag->bLanFreeDest;

  const unsigned char* at = parent.data;
  const unsigned char* end = parent.data + parent.length;
  Item it;
  int step;
  while ((step = nextItem(&at, end, &it)) == 1) {
    int rc = 0;
    uint8_t flag = 0;
    switch (it.code) {
      case PSI_CG_NAME: rc = getText(b, it, name); break;
      case PSI_CG_ID: rc = getU32(it, id); break;
      case PSI_CG_FREQUENCY: rc = getU16(it, frequency); break;
      case PSI_CG_BACKUP_VALUE1:
      case PSI_CG_BACKUP_VALUE2:
      case PSI_CG_BACKUP_VALUE3:
      case PSI_CG_BACKUP_VALUE4:
        // The codes of the four values are ten apart, so the division turns them into indexes: the
        // first code gives 0 and a code 30 above it gives 3, the value chooseDirClass compares.
        if (backup) rc = getU16(it, &bg->values[(it.code - PSI_CG_BACKUP_VALUE1) / 10]);
        break;
      case PSI_CG_ARCHIVE_VALUE:
        if (!backup) rc = getU16(it, &ag->value);
        break;
      case PSI_CG_SERIALIZATION: rc = getU8(it, serialization); break;
      case PSI_CG_MODE: rc = getU8(it, mode); break;
      case PSI_CG_DESTINATION: rc = getText(b, it, destination); break;
      case PSI_CG_LANFREE:
        rc = getU8(it, &flag);
        *lanFree = flag ? 1 : 0;
        break;
      // An unknown item inside a copy group is skipped by its length, as it is in a class, whereas
      // parseSetItems rejects one at set level.
      default:  // not ours to read
        break;
    }
    if (rc != 0) return rc;
  }
  if (step != 0) return step;
  // The group is attached only after all its items were read, so a class never points to a
  // half-read group.
  if (backup) {
    c->backupCG = bg;
    b.set->backupSeen = 1;
  } else {
    c->archiveCG = ag;
    b.set->archiveSeen = 1;
  }
  return 0;
}

// The copy named "DEFAULT" of the class the set names as its default.
int makeDefault(policySet* set, const mgmtClass* c) {
  auto* copy = static_cast<mgmtClass*>(poolZero(set, sizeof(mgmtClass)));
  char* name = copy ? poolText(set, PSQ_DEFAULT_NAME) : nullptr;
  // A shallow copy: description, text and copy groups are shared with the original, which is fine
  // because both live in the same pool. Name, id, link and handle are then replaced, since the
  // copy stands outside the list and must be told apart by its handle.
  if (!name) return RC_NO_MEMORY;
  *copy = *c;
  copy->name = name;
  copy->id = set->defaultClassId;
  copy->next = nullptr;
  copy->handle = newHandle();
  set->defaultClass = copy;
  return 0;
}

// Reads one class item with its nested copy groups.
int parseClass(Builder& b, const Item& parent) {
  policySet* set = b.set;
  mgmtClass* c = newClass(set);
  if (!c) return RC_NO_MEMORY;
  // The class goes to the head of the list before it is filled, so the list runs in reverse order
  // of arrival. If an item fails, the callers destroy the whole pool, and the half-filled class
  // goes with it.
  c->next = set->classes;
  set->classes = c;
  ++set->classCount;

  const unsigned char* at = parent.data;
  const unsigned char* end = parent.data + parent.length;
  Item it;
  int step;
  while ((step = nextItem(&at, end, &it)) == 1) {
    int rc = 0;
    switch (it.code) {
      case PSI_CLASS_NAME:
        rc = getText(b, it, &c->name);
        if (rc == 0) set->longestName = std::max<uint16_t>(set->longestName, (uint16_t)std::strlen(c->name));
        break;
      case PSI_CLASS_ID: rc = getU32(it, &c->id); break;
      case PSI_CLASS_DESCRIPTION: rc = getText(b, it, &c->description); break;
      case PSI_CLASS_TECHNIQUE: rc = getU8(it, &c->technique); break;
      case PSI_CLASS_VALUE: rc = getU16(it, &c->value); break;
      case PSI_CLASS_FLAG1: rc = getU8(it, &c->flag1); break;
      case PSI_CLASS_TEXT: rc = getText(b, it, &c->text); break;
      case PSI_CLASS_FLAG2: rc = getU8(it, &c->flag2); break;
      case PSI_BACKUP_GROUP:
      case PSI_ARCHIVE_GROUP: rc = parseCopyGroup(b, c, it); break;
      default:  // unknown class items are passed over
        break;
    }
    if (rc != 0) return rc;
  }
  if (step != 0) return step;
  // A class that came without a name gets an empty one, because finishSet and findByName pass the
  // name to strcmp without testing it.
  if (!c->name && !(c->name = poolText(set, ""))) return RC_NO_MEMORY;
  // This catches the default class only if its name came before the class did; finishSet handles
  // the other order. It must follow the item loop, since the copy takes over whatever the class
  // holds at that moment.
  if (set->defaultClassName && std::strcmp(c->name, set->defaultClassName) == 0) return makeDefault(set, c);
  return 0;
}

// One block of set-level items.
int parseSetItems(Builder& b, const unsigned char* data, size_t length) {
  // No data with length 0 is an empty block and succeeds; no data with a length is an error.
  if (!data && length) return RC_PSQ_BAD_ITEM;
  policySet* set = b.set;
  const unsigned char* at = data;
  const unsigned char* end = data + length;
  Item it;
  int step;
  while ((step = nextItem(&at, end, &it)) == 1) {
    int rc = 0;
    switch (it.code) {
      case PSI_DOMAIN_NAME: rc = getText(b, it, &set->domainName); break;
      case PSI_SET_NAME: rc = getText(b, it, &set->setName); break;
      case PSI_ACTIVATION:
        if (it.length != sizeof(DateTime)) rc = badSize(it);
        else std::memcpy(&set->activation, it.data, sizeof(DateTime));
        break;
      case PSI_DEFAULT_NAME: rc = getText(b, it, &set->defaultClassName); break;
      case PSI_DEFAULT_ID: rc = getU32(it, &set->defaultClassId); break;
      case PSI_GRACE_ID: rc = getU32(it, &set->graceClassId); break;
      case PSI_SET_VALUE1: rc = getU16(it, &set->value1); break;
      case PSI_SET_VALUE2: rc = getU16(it, &set->value2); break;
      case PSI_CLASS: rc = parseClass(b, it); break;
      default:
        // At set level an unknown code fails the whole set, unlike the unknown items in classes
        // and copy groups.
        logMsg(20139);
        TRACE(TR_POLICY, "psqParse: unknown item code %u\n", it.code);
        rc = RC_PSQ_BAD_ITEM;
        break;
    }
    if (rc != 0) return rc;
  }
  return step;
}

// After the last block: the unknown and grace-period classes, and the
// default class, which must be there.
int finishSet(policySet* set) {
  // These two classes are made here and not read from the server. Neither joins the classes list,
  // so findByName does not find them and psqListMCNames does not list them.
  mgmtClass* unknown = newClass(set);
  mgmtClass* grace = newClass(set);
  if (!unknown || !grace || !(unknown->name = poolText(set, PSQ_UNKNOWN_NAME)) ||
      !(grace->name = poolText(set, PSQ_GRACE_NAME)))
    return RC_NO_MEMORY;
  grace->id = set->graceClassId;
  set->unknownClass = unknown;
  set->graceClass = grace;
  // The default class's name may come after its class.
  if (!set->defaultClass && set->defaultClassName) {
    for (const mgmtClass* c = set->classes; c; c = c->next)
      if (std::strcmp(c->name, set->defaultClassName) == 0) {
        if (int rc = makeDefault(set, c)) return rc;
        break;
      }
  }
  if (!set->defaultClass) {
    TRACE(TR_POLICY, "psqParse: the default class '%s' is not in the policy set\n", text(set->defaultClassName));
    return RC_PSQ_NO_DEFAULT_CLASS;
  }
  // The default id may have arrived after makeDefault copied it, so it is set again now that all
  // items are in.
  set->defaultClass->id = set->defaultClassId;
  return 0;
}

// A whole set from one buffer of items.
int buildFromBuffer(int codePage, const unsigned char* data, size_t length, policySet** out) {
  policySet* set;
  int rc = newSet(&set);
  if (rc != 0) return rc;
  Builder b{set, codePage};
  rc = parseSetItems(b, data, length);
  if (rc == 0) rc = finishSet(set);
  if (rc != 0) {
    mpDestroy(set->pool);
    return rc;
  }
  *out = set;
  return 0;
}

// The query and its answers into a new set.
int fetchSet(sess* s, const char* name, policySet** out) {
  const optSrvSeam* seam = optSrvSeamGet();
  policySet* set;
  int rc = newSet(&set);
  if (rc != 0) return rc;
  rc = seam->psQry(s, name);
  if (rc != 0) {
    mpDestroy(set->pool);
    return rc;
  }
  Builder b{set, seam->serverCodePage(s)};
  int parsed = 0;
  for (;;) {
    const unsigned char* data = nullptr;
    uint16_t length = 0;
    rc = seam->getPSQryResp(s, &data, &length);
    // Any nonzero code ends the loop, including the normal end of the answers, which is sorted out
    // below.
    if (rc != 0) break;
    TRACE(TR_VERBINFO, "psqQuery: policy data of %u bytes\n", length);
    // After a bad block the rest is still read, so that the conversation
    // stays in step.
    if (parsed == 0) parsed = parseSetItems(b, data, length);
  }
  // The set is finished only when the answers ran to their end and every block parsed. The first
  // parse error is reported then, but a failure of the conversation itself takes precedence over
  // it.
  if (rc == RC_SRV_NO_MORE_DATA) rc = parsed != 0 ? parsed : finishSet(set);
  if (rc != 0) {
    mpDestroy(set->pool);
    return rc;
  }
  *out = set;
  return 0;
}

// A query for the other node falls back to the own set when no other set is held, so a caller
// cannot tell from the result which of the two it got.
policySet* chosenSet(psqObj* o, int otherNode) {
  if (!o || !o->priv) return nullptr;
  if (otherNode && o->priv->other) return o->priv->other;
  return o->priv->own;
}

// A null or empty name and "DEFAULT" all mean the default copy. Other names must match exactly in
// case, which is why bindOwn raises the option values to upper case first.
mgmtClass* findByName(const policySet* set, const char* name) {
  if (!set) return nullptr;
  if (!name || !*name || std::strcmp(name, PSQ_DEFAULT_NAME) == 0) return set->defaultClass;
  for (mgmtClass* c = set->classes; c; c = c->next)
    if (std::strcmp(c->name, name) == 0) return c;
  return nullptr;
}

// Changes only the letters a to z, whatever the locale, and writes into the option block's own
// text.
void upperInPlace(char* t) {
  for (; t && *t; ++t)
    if (*t >= 'a' && *t <= 'z') *t = (char)(*t - 'a' + 'A');
}

bool given(const optMcRef* ref) { return ref && ref->mcName && *ref->mcName; }

// The directory archive class when none is named.
mgmtClass* chooseDirArchive(const policySet* set, bool archiveExpiration) {
  mgmtClass* def = set->defaultClass;
  mgmtClass* best = nullptr;
  if (!archiveExpiration) {
    // Starting from the default class lets it win ties, since only a strictly greater value
    // replaces it. With 30 in the default and 30 and 365 in the list, the class with 365 is
    // chosen.
    if (def && def->archiveCG) best = def;
    for (mgmtClass* c = set->classes; c; c = c->next)
      if (c->archiveCG && (!best || c->archiveCG->value > best->archiveCG->value)) best = c;
  } else if (!def || !def->archiveCG) {
    // With the capability, the default class is used if it has an archive group. Otherwise the
    // smallest value wins: of 30 and 365, the class with 30. The result is null when no class has
    // an archive group.
    for (mgmtClass* c = set->classes; c; c = c->next)
      if (c->archiveCG && (!best || c->archiveCG->value < best->archiveCG->value)) best = c;
  } else {
    best = def;
  }
  return best;
}

// The directory class when DIRMC is not given: the greatest 4070 value of
// the backup copy groups whose mode is not absolute, else of those that are.
mgmtClass* chooseDirClass(const policySet* set) {
  // The first pass looks only at groups that are not absolute, and the second runs only if that
  // found nothing. A modified group with 90 thus beats an absolute one with 365. With equal values
  // the class nearer the head of the list stays.
  for (int absolute = 0; absolute < 2; ++absolute) {
    mgmtClass* best = nullptr;
    for (mgmtClass* c = set->classes; c; c = c->next) {
      const backupCopyGroup* g = c->backupCG;
      if (!g || (g->mode == PSQ_MODE_ABSOLUTE) != (absolute == 1)) continue;
      if (!best || g->values[3] > best->backupCG->values[3]) best = c;
    }
    if (best) return best;
  }
  return nullptr;
}

void traceChoice(const mgmtClass* c) {
  if (c) choiceMsg(20303, text(c->name));
  else choiceMsg(20302);
}

// Binds each include statement to its class; other statements are passed over. A statement without
// a class name gets the default class through findByName, and so does one whose class is not in
// the set, after a message.
void bindIncludes(inclExclStmt** list, const policySet* set) {
  if (!list) return;
  for (inclExclStmt* s = *list; s; s = s->next) {
    if (s->mode != INCLEXCL_INCLUDE) continue;
    mgmtClass* c = findByName(set, s->mcName);
    if (!c) {
      logMsg(20306, text(s->mcName), (int)s->lineNumber);
      c = set->defaultClass;
    }
    s->mcP = c;
  }
}

// The option block's classes into the own node's new set.
int bindOwn(psqPrivate* p, sess* s) {
  const policySet* set = p->own;
  int result = 0;
  if (p->archMC) {
    p->archMC->mcP = nullptr;
    if (given(p->archMC)) {
      upperInPlace(p->archMC->mcName);
      p->archMC->mcP = findByName(set, p->archMC->mcName);
      if (!p->archMC->mcP) {
        TRACE(TR_POLICY, "psqQuery: ARCHMC %s is not in the policy set\n", p->archMC->mcName);
        // An unknown ARCHMC is kept as the result while the rest is still bound, so the caller can
        // get an error and yet have directory classes and include statements in place.
        result = RC_PSQ_ARCHMC_UNKNOWN;
      }
    }
  }
  if (p->dirArchMC) {
    mgmtClass* c;
    if (given(p->dirArchMC)) {
      upperInPlace(p->dirArchMC->mcName);
      // A named class that is not in the set gives null here and does not change the result.
      c = findByName(set, p->dirArchMC->mcName);
    } else if (p->archMC && p->archMC->mcP) {
      c = static_cast<mgmtClass*>(p->archMC->mcP);
    } else {
      c = chooseDirArchive(set, optSrvSeamGet()->serverSupports(s, SRVCAP_ARCHIVE_EXPIRATION_BIT) != 0);
    }
    p->dirArchMC->mcP = c;
    traceChoice(c);
  }
  if (p->dirMC) {
    p->dirMC->mcP = nullptr;
    mgmtClass* c;
    if (given(p->dirMC)) {
      upperInPlace(p->dirMC->mcName);
      c = findByName(set, p->dirMC->mcName);
      // The directory class must have a backup copy group, so a class found without one is refused
      // with its own code. Either error returns at once, ahead of a pending ARCHMC error and
      // before the include statements are bound.
      if (!c || !c->backupCG) {
        logMsg(20305);
        return c ? RC_PSQ_DIRMC_NO_BACKUP : RC_PSQ_DIRMC_UNKNOWN;
      }
    } else {
      c = chooseDirClass(set);
    }
    p->dirMC->mcP = c;
    traceChoice(c);
  }
  bindIncludes(p->fileInExList, set);
  bindIncludes(p->dfsFileInExList, set);
  return result;
}

const char* techniqueName(uint8_t t) {
  switch (t) {
    case 1: return "Auto";
    case 2: return "Selective";
    case 3: return "None";
  }
  return "Not supported - old server";
}
const char* serializationName(uint8_t s) {
  switch (s) {
    case 1: return "Static";
    case 2: return "Shared Static";
    case 3: return "Shared Dynamic";
  }
  return "Dynamic";
}
const char* modeName(uint8_t m) { return m == PSQ_MODE_MODIFIED ? "Modified" : "Absolute"; }
const char* trueFalse(int v) { return v ? "True" : "False"; }

// The default copy has a handle of its own, different from that of the class it was copied from,
// so the classes outside the list must be searched as well.
mgmtClass* classOfHandle(const policySet* set, uint32_t handle) {
  if (!set) return nullptr;
  for (mgmtClass* c : {set->defaultClass, set->unknownClass, set->graceClass})
    if (c && c->handle == handle) return c;
  for (mgmtClass* c = set->classes; c; c = c->next)
    if (c->handle == handle) return c;
  return nullptr;
}

}  // namespace

// ==== the object ====

psqObj* new_PsqObj(optionBlock* block) {
  // Both allocations are tried before either is tested, so on failure whichever succeeded is
  // freed. The private part starts zeroed: no sets and no references.
  auto* o = static_cast<psqObj*>(BXM_CALLOC(1, sizeof(psqObj)));
  auto* p = static_cast<psqPrivate*>(BXM_CALLOC(1, sizeof(psqPrivate)));
  if (!o || !p) {
    if (o) BXM_FREE(o);
    if (p) BXM_FREE(p);
    return nullptr;
  }
  o->psqSetObjectFromVerbPsDataBuf = psqSetObjectFromVerbPsDataBuf;
  o->psqQuery = psqQuery;
  o->psqEnable = psqEnable;
  o->psqDisable = psqDisable;
  o->psqFindMC = psqFindMC;
  o->psqFindMCById = psqFindMCById;
  o->psqGetMCName = psqGetMCName;
  o->psqGetPolicySet = psqGetPolicySet;
  o->psqListMCNames = psqListMCNames;
  o->psqSetClassRef = psqSetClassRef;
  o->psqGetClassRef = psqGetClassRef;
  o->psqSetList = psqSetList;
  o->psqGetList = psqGetList;
  o->psqSetExcludeList = psqSetExcludeList;
  o->psqGetExcludeList = psqGetExcludeList;
  o->psqInitRefs = psqInitRefs;
  o->priv = p;
  p->enabled = 1;
  // Without a block the references stay null; psqQuery fills them in from the session's options
  // when the own node's set arrives.
  if (block) psqInitRefs(o, block);
  return o;
}

void delete_PsqObj(psqObj* o) {
  if (!o) return;
  if (psqPrivate* p = o->priv) {
    // The sets go before the private part because dropSet reads the references kept there.
    dropSet(p, &p->own);
    dropSet(p, &p->other);
    BXM_FREE(p);
  }
  BXM_FREE(o);
}

// These wrappers take the object as an untyped pointer and pass straight on to the typed
// functions.
void* psqNewForSession(optionBlock* block) { return new_PsqObj(block); }
void psqDeleteForSession(void* psq) { delete_PsqObj(static_cast<psqObj*>(psq)); }
int psqQueryForSession(void* psq, sess* s, const char* nodeName) {
  return psqQuery(static_cast<psqObj*>(psq), s, nodeName);
}
void psqEnableForSession(void* psq) { psqEnable(static_cast<psqObj*>(psq)); }
void psqDisableForSession(void* psq) { psqDisable(static_cast<psqObj*>(psq)); }

int psqQuery(psqObj* o, sess* s, const char* nodeName) {
  if (!o || !o->priv) return RC_PSQ_INVALID_ARG;
  psqPrivate* p = o->priv;
  // A disabled object reports success without asking the server, and the sets it already has stay
  // as they are.
  if (!p->enabled) return 0;
  optionBlock* ob = optSrvSeamGet()->sessOptionBlock(s);
  if (!ob) return RC_PSQ_INVALID_ARG;
  // No node name, an empty one and the machine's own name all mean the own node.
  const bool own = !nodeName || !*nodeName || std::strcmp(nodeName, ob->machineName) == 0;
  // A query for the own node ends work on the other one, so from here on chosenSet gives the own
  // set even to callers asking for the other node.
  if (own) dropSet(p, &p->other);
  const char* name = own ? ob->machineName : nodeName;
  policySet* fresh = nullptr;
  int rc = fetchSet(s, name, &fresh);
  // The old set goes whatever the answer: a failed query leaves no set.
  policySet** slot = own ? &p->own : &p->other;
  // This also nulls the option block's pointers into the old set; for the own node bindOwn sets
  // them again below.
  dropSet(p, slot);
  if (rc != 0) return rc;
  *slot = fresh;
  if (TRACE_ON(TR_POLICY)) {
    policyMsg(20301, name);
    psqPrint(fresh);
  }
  if (!own) return 0;
  // A null file list is the sign that psqInitRefs has not run yet; bindOwn would otherwise have
  // nothing to bind.
  if (!p->fileInExList) psqInitRefs(o, ob);
  // An error from here does not remove the new set: it stays in place and can be searched.
  return bindOwn(p, s);
}

int psqSetObjectFromVerbPsDataBuf(psqObj* o, int codePageType, const unsigned char* data, uint32_t length) {
  if (!o || !o->priv) return RC_PSQ_INVALID_ARG;
  psqPrivate* p = o->priv;
  policySet* fresh = nullptr;
  int rc = buildFromBuffer(codePageType, data, length, &fresh);
  // As in psqQuery, the old set goes even if the buffer was bad. Nothing is bound to the new set
  // here, so option pointers that led into the old one are left null.
  dropSet(p, &p->own);
  if (rc != 0) return rc;
  p->own = fresh;
  return 0;
}

void psqEnable(psqObj* o) {
  if (o && o->priv) o->priv->enabled = 1;
}
void psqDisable(psqObj* o) {
  if (o && o->priv) o->priv->enabled = 0;
}

mgmtClass* psqFindMC(psqObj* o, const char* name, int otherNode) {
  return findByName(chosenSet(o, otherNode), name);
}

mgmtClass* psqFindMCById(psqObj* o, uint32_t id, int otherNode) {
  policySet* set = chosenSet(o, otherNode);
  if (!set) return nullptr;
  // The default is tested before the list, so its id yields the copy named "DEFAULT" and not the
  // class it was made from.
  if (id == set->defaultClassId) return set->defaultClass;
  if (id == set->graceClassId) return set->graceClass;
  for (mgmtClass* c = set->classes; c; c = c->next)
    if (c->id == id) return c;
  // An id that matches nothing gives the unknown class, so null comes back only when there is no
  // set.
  return set->unknownClass;
}

const char* psqGetMCName(psqObj* o, uint32_t id, int otherNode) {
  policySet* set = chosenSet(o, otherNode);
  if (!set) return nullptr;
  if (id == set->graceClassId) return PSQ_GRACE_NAME;
  mgmtClass* c = psqFindMCById(o, id, otherNode);
  // The name lies in the set's pool and is valid only as long as the set; the default class's id
  // gives "DEFAULT".
  return c ? c->name : nullptr;
}

policySet* psqGetPolicySet(psqObj* o, int otherNode) { return chosenSet(o, otherNode); }

char** psqListMCNames(psqObj* o, int otherNode) {
  policySet* set = chosenSet(o, otherNode);
  if (!set) return nullptr;
  size_t n = 0;
  for (const mgmtClass* c = set->classes; c; c = c->next) ++n;
  // The extra zeroed entry ends the array. The array is a separate allocation that passes to the
  // caller, while the names still belong to the set and die with it.
  auto** names = static_cast<char**>(BXM_CALLOC((long)(n + 1), (long)sizeof(char*)));
  if (!names) return nullptr;
  size_t i = 0;
  for (mgmtClass* c = set->classes; c; c = c->next) names[i++] = c->name;
  // Sorted by the collation of the current locale, so the order can differ from that of strcmp.
  std::sort(names, names + n, [](const char* a, const char* b) { return std::strcoll(a, b) < 0; });
  return names;
}

// Only the address is kept, so the reference must stay valid until it is replaced or the object is
// deleted. An unknown kind is ignored.
void psqSetClassRef(psqObj* o, int kind, optMcRef* ref) {
  if (!o || !o->priv) return;
  switch (kind) {
    case PSQ_REF_ARCHMC: o->priv->archMC = ref; break;
    case PSQ_REF_DIRMC: o->priv->dirMC = ref; break;
    case PSQ_REF_DIRARCHMC: o->priv->dirArchMC = ref; break;
  }
}

optMcRef* psqGetClassRef(psqObj* o, int kind) {
  if (!o || !o->priv) return nullptr;
  switch (kind) {
    case PSQ_REF_ARCHMC: return o->priv->archMC;
    case PSQ_REF_DIRMC: return o->priv->dirMC;
    case PSQ_REF_DIRARCHMC: return o->priv->dirArchMC;
  }
  return nullptr;
}

// Keeps the address of the list's head and not the head itself, so statements the option block
// adds or replaces later are seen without setting the list again.
void psqSetList(psqObj* o, int kind, inclExclStmt** list) {
  if (!o || !o->priv) return;
  if (kind == PSQ_REF_FILE_LIST) o->priv->fileInExList = list;
  else if (kind == PSQ_REF_DFS_LIST) o->priv->dfsFileInExList = list;
}

inclExclStmt* psqGetList(psqObj* o, int kind) {
  if (!o || !o->priv) return nullptr;
  inclExclStmt** l = kind == PSQ_REF_FILE_LIST  ? o->priv->fileInExList
                     : kind == PSQ_REF_DFS_LIST ? o->priv->dfsFileInExList
                                                : nullptr;
  return l ? *l : nullptr;
}

void psqSetExcludeList(psqObj* o, int kind, excludeEntry** list) {
  if (!o || !o->priv) return;
  switch (kind) {
    case PSQ_REF_DIR_EXCLUDES: o->priv->dirExList = list; break;
    case PSQ_REF_FS_EXCLUDES: o->priv->fsExList = list; break;
    case PSQ_REF_DFS_DIR_EXCLUDES: o->priv->dfsDirExList = list; break;
  }
}

excludeEntry* psqGetExcludeList(psqObj* o, int kind) {
  if (!o || !o->priv) return nullptr;
  excludeEntry** l = nullptr;
  switch (kind) {
    case PSQ_REF_DIR_EXCLUDES: l = o->priv->dirExList; break;
    case PSQ_REF_FS_EXCLUDES: l = o->priv->fsExList; break;
    case PSQ_REF_DFS_DIR_EXCLUDES: l = o->priv->dfsDirExList; break;
  }
  return l ? *l : nullptr;
}

// Points every reference and list of this object into the given block. It binds no classes; that
// is left to bindOwn.
void psqInitRefs(psqObj* o, optionBlock* b) {
  if (!o || !o->priv || !b) return;
  psqSetList(o, PSQ_REF_FILE_LIST, &b->fileInExList);
  psqSetExcludeList(o, PSQ_REF_DIR_EXCLUDES, &b->dirExList);
  psqSetExcludeList(o, PSQ_REF_FS_EXCLUDES, &b->fsExList);
  psqSetList(o, PSQ_REF_DFS_LIST, &b->dfsFileInExList);
  psqSetExcludeList(o, PSQ_REF_DFS_DIR_EXCLUDES, &b->dfsDirExList);
  psqSetClassRef(o, PSQ_REF_ARCHMC, &b->archMC);
  psqSetClassRef(o, PSQ_REF_DIRMC, &b->dirMC);
  psqSetClassRef(o, PSQ_REF_DIRARCHMC, &b->dirArchMC);
}

// ==== binding ====

int psqMatchInclExcl(psqObj* o, const char* name, void** outClass, int objectKind, int selector) {
  // Without an object, a list or an own set, the matching gets null in that place. The default
  // class comes from the own set, never from the other node's.
  psqPrivate* p = o ? o->priv : nullptr;
  const inclExclStmt* files = p && p->fileInExList ? *p->fileInExList : nullptr;
  const inclExclStmt* dfs = p && p->dfsFileInExList ? *p->dfsFileInExList : nullptr;
  void* def = p && p->own ? p->own->defaultClass : nullptr;
  return psqMatchInclExclLists(files, dfs, def, name, outClass, objectKind, selector);
}

// Binds a file to its class, fills the record and returns the id that matters for the object kind:
// the copy group, the class, or the verdict of an excluded file.
uint32_t psqBindMC(psqObj* o, const char* name, bindRecord* rec, int objectKind) {
  if (!rec) return 0;
  psqPrivate* p = o ? o->priv : nullptr;
  void* found = nullptr;
  const int verdict = psqMatchInclExcl(o, name, &found, objectKind, rec->selector);
  // Only the verdict bits are replaced; the rest of the word keeps what the caller had there.
  rec->bindWord = (rec->bindWord & ~BIND_VERDICT_MASK) | ((uint32_t)verdict & BIND_VERDICT_MASK);
  const bool excluded = verdict == INCLEXCL_EXCLUDED || verdict == INCLEXCL_IMPLICIT_EXCL;
  mgmtClass* c = static_cast<mgmtClass*>(found);
  if (excluded) c = p && p->own ? p->own->defaultClass : nullptr;
  if (objectKind == 3 || objectKind == 4) {
    // For kinds 3 and 4 a bound ARCHMC overrides the class an include statement gave. This branch
    // returns before the exclusion test below, so here an exclusion shows only in the verdict
    // bits.
    if (p && p->archMC && p->archMC->mcP) c = static_cast<mgmtClass*>(p->archMC->mcP);
    rec->mgmtClass = c;
    rec->classId = c ? c->id : 0;
    rec->copyGroupId = c && c->archiveCG ? c->archiveCG->id : 0;
    return rec->copyGroupId;
  }
  rec->mgmtClass = c;
  // An excluded file gets the default class in the record, but its class id and copy group id keep
  // their former values, and the caller receives the verdict in place of an id.
  if (excluded) return (uint32_t)verdict;
  rec->classId = c ? c->id : 0;
  // For kinds 7 and 10 the class id is the answer, and the record's copy group id is not written.
  if (objectKind == 7 || objectKind == 10) return rec->classId;
  rec->copyGroupId = c && c->backupCG ? c->backupCG->id : 0;
  return rec->copyGroupId;
}

namespace {

// The directory's class and copy group by object kind.
const mgmtClass* directoryClass(psqObj* o, int objectKind, uint32_t* copyGroup) {
  psqPrivate* p = o ? o->priv : nullptr;
  const bool archive = objectKind == 3 || objectKind == 4;
  // Kinds 3 and 4 use the directory archive class and all others the directory class, as bindOwn
  // left them. Before a successful binding, or after the set was dropped, the pointer is null and
  // the result is no class and group 0.
  const optMcRef* ref = p ? (archive ? p->dirArchMC : p->dirMC) : nullptr;
  const mgmtClass* c = ref ? static_cast<const mgmtClass*>(ref->mcP) : nullptr;
  *copyGroup = 0;
  if (c) *copyGroup = archive ? (c->archiveCG ? c->archiveCG->id : 0) : (c->backupCG ? c->backupCG->id : 0);
  return c;
}

}  // namespace

uint32_t psqBindDefaultMC(psqObj* o, bindRecord* rec, int objectKind) {
  if (!rec) return 0;
  uint32_t group;
  const mgmtClass* c = directoryClass(o, objectKind, &group);
  rec->mgmtClass = c;
  rec->classId = c ? c->id : 0;
  rec->copyGroupId = group;
  // Without a class the verdict bits become 0, so the word alone shows whether a directory class
  // was bound.
  rec->bindWord = (rec->bindWord & ~BIND_VERDICT_MASK) | (c ? (uint32_t)BIND_VERDICT_DIR : 0u);
  return group;
}

uint32_t psqBindDefaultMCFile(psqObj* o, fioAttrib* attr, int objectKind) {
  if (!attr) return 0;
  uint32_t group;
  const mgmtClass* c = directoryClass(o, objectKind, &group);
  // The attributes get a handle and not a pointer, so they may outlast the set: psqClassFromHandle
  // then finds nothing, where a pointer would lead into freed memory.
  attr->mgmtClass = psqClassHandle(c);
  attr->mgmtClassId = c ? c->id : 0;
  attr->copyGroupId = group;
  return group;
}

uint32_t psqClassHandle(const mgmtClass* cls) { return cls ? cls->handle : 0; }

mgmtClass* psqClassFromHandle(psqObj* o, uint32_t handle) {
  if (!o || !o->priv || handle == 0) return nullptr;
  // Both sets are searched, the own one first; a handle belongs to one class only, so the order
  // does not change the answer.
  if (mgmtClass* c = classOfHandle(o->priv->own, handle)) return c;
  return classOfHandle(o->priv->other, handle);
}

// ==== printing ====

void psqPrint(const policySet* set) {
  // Does nothing unless policy tracing is on, so callers need no test of their own.
  if (!set || !TRACE_ON(TR_POLICY)) return;
  char date[DT_DATE_TEXT_SIZE], time[DT_TIME_TEXT_SIZE];
  dateToText(&set->activation, date, time);
  policyMsg(20310, text(set->domainName), text(set->setName), date, time, text(set->defaultClassName),
            (unsigned)set->defaultClassId, (unsigned)set->graceClassId, (unsigned)set->value1,
            (unsigned)set->value2, (int)set->classCount, (int)set->longestName, trueFalse(set->backupSeen),
            trueFalse(set->archiveSeen));
  for (const mgmtClass* c = set->classes; c; c = c->next) {
    policyMsg(20311, text(c->name), (unsigned)c->id, text(c->description), techniqueName(c->technique),
              (unsigned)c->value, c->flag1 == 1 ? "Yes" : "No", c->text ? c->text : "<NULL>");
    if (const backupCopyGroup* g = c->backupCG)
      policyMsg(20312, text(g->name), (unsigned)g->id, (unsigned)g->frequency, (unsigned)g->values[0],
                (unsigned)g->values[1], (unsigned)g->values[2], (unsigned)g->values[3],
                serializationName(g->serialization), modeName(g->mode), text(g->destination));
    // parseCopyGroup allows one archive group per class and leaves its link null, so this loop
    // runs at most once for a parsed set.
    for (const archiveCopyGroup* g = c->archiveCG; g; g = g->next)
      policyMsg(20313, text(g->name), (unsigned)g->id, (unsigned)g->frequency, (unsigned)g->value,
                serializationName(g->serialization), modeName(g->mode), text(g->destination));
  }
}
