// The file specification record: construction, copies, setters, names and
// the two path builders.
#include "fspec.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "bxmem.h"
#include "fsparse.h"
#include "mempool.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "rc.h"
#include "trace.h"

namespace {

// Marks a caller error such as a null specification or record, kept apart from RC_NO_MEMORY, which
// means that a pool copy failed.
constexpr int kRcBadArg = 109;

inline nlsStrTable* st() { return nlGetStrTable(); }

// Does not return, so code after a failed mpCreate check can rely on a usable pool.
[[noreturn]] void noPool() {
  nlFPrintMsg(stderr, FM_MSG_NO_POOL);
  std::exit(-1);
}

// A pool copy of text ("" for null); null when the pool is out of memory.
char* poolCopy(int pool, const char* text) { return mpStrdup(pool, text ? text : ""); }

// Takes a counted length because the bytes may contain zeros. One extra byte holds the terminator,
// so 3 bytes need 4; a reader that treats the result as a C string stops at the first zero inside
// it.
char* poolCopyN(int pool, const void* bytes, size_t length) {
  if (!bytes || length == 0) return mpStrdup(pool, "");
  auto* p = static_cast<char*>(mpAlloc(pool, (int)(length + 1)));
  if (!p) return nullptr;
  std::memcpy(p, bytes, length);
  p[length] = '\0';
  return p;
}

// Clears only the flag. The next call of the path getter sees 0 and rebuilds the text from the
// current names.
inline void dropFull(fileSpec* s) { s->fullPathValid = 0; }
// For changes to fs, hl or a delimiter, which can alter both cached paths; ll enters the full path
// alone, so its setters use dropFull.
inline void dropBoth(fileSpec* s) {
  s->fullPathValid = 0;
  s->dirPathValid = 0;
}

// Stores a pool copy in *field; the field keeps its text when the copy fails.
int setText(fileSpec* s, char** field, const char* text) {
  if (!s) return kRcBadArg;
  // The copy is made before the field changes, so text may point into the field's present value.
  // The replaced text is not released here; it stays in the pool until the pool is destroyed.
  char* p = poolCopy(s->poolHandle, text);
  if (!p) return RC_NO_MEMORY;
  *field = p;
  return 0;
}

// Keeps the two forms of a delimiter in step: the scanning helpers compare the single character,
// while the path builders compare and append the one-character string.
void setDelimChar(char& c, char (&text)[2], char d) {
  c = d;
  text[0] = d;
  text[1] = '\0';
}

// Must run before any setter, since they allocate from poolHandle and the record comes from
// mpAlloc with no fields set.
void defaults(fileSpec* s, int pool) {
  std::memset(s, 0, sizeof *s);
  s->poolHandle = pool;
  const char* e = mpStrdup(pool, "");
  char* empty = const_cast<char*>(e);
  // Every text field starts at the same empty string, so a field is changed by pointing it at a
  // new copy, not by writing through it.
  s->fs = s->hl = s->ll = empty;
  s->volume = s->serverName = s->targetService = empty;
  s->fullPath = s->dirPath = s->deltaBasePath = empty;
  s->altHl = s->altLl = empty;
  s->newHl = s->newLl = empty;
  s->tsaType = FM_TSA_ORDINARY;
  setDelimChar(s->delimiter, s->delimiterText, '\\');
  setDelimChar(s->serverDelimiter, s->serverDelimiterText, '\\');
  std::strcpy(s->driveDelimiter, ":");
  s->parseFlag = 1;
}

// One slot for each code that copierIndex knows. A slot stays null until fmSetSysObjCopier fills
// it, and a null slot means that no record is attached.
fmSysObjCopyFn gCopiers[4] = {nullptr, nullptr, nullptr, nullptr};

// Turns the sparse type codes into slots of gCopiers; -1 stands for a type that has no record to
// copy.
int copierIndex(int32_t type) {
  switch (type) {
    case FM_SYSOBJ_NTDS: return 0;
    case FM_SYSOBJ_SYSVOL: return 1;
    case FM_SYSOBJ_CERTSRV: return 2;
    case FM_SYSOBJ_FRS: return 3;
    default: return -1;
  }
}

// Copies every field of src into dst, whose pool is dst->poolHandle: texts
// as pool copies.  cachedAlways: the cached paths are copied whatever their
// flags say.  false when a text could not be copied.
bool copyInto(fileSpec* dst, const fileSpec* src, bool cachedAlways) {
  // The structure assignment below overwrites poolHandle with the source's, so the destination's
  // handle is saved first and put back after it.
  int pool = dst->poolHandle;
  *dst = *src;
  dst->poolHandle = pool;
  char** texts[] = {&dst->fs, &dst->hl, &dst->ll, &dst->volume, &dst->serverName, &dst->targetService,
                    &dst->altHl, &dst->altLl, &dst->newHl, &dst->newLl};
  // After the assignment these fields still point at the source's texts; each is read and replaced
  // by a copy. A failure midway leaves some of them pointing into the source, so callers must
  // discard dst when the result is false.
  for (char** t : texts) {
    *t = poolCopy(pool, *t);
    if (!*t) return false;
  }
  char* empty = const_cast<char*>(mpStrdup(pool, ""));
  // A path whose flag is 0 would be rebuilt before use anyway, so it is normally replaced by the
  // empty text. With cachedAlways the text is copied and the flag keeps the source's value.
  if (cachedAlways || src->fullPathValid) {
    if (!(dst->fullPath = poolCopy(pool, src->fullPath))) return false;
  } else {
    dst->fullPath = empty;
    dst->fullPathValid = 0;
  }
  if (cachedAlways || src->dirPathValid) {
    if (!(dst->dirPath = poolCopy(pool, src->dirPath))) return false;
  } else {
    dst->dirPath = empty;
    dst->dirPathValid = 0;
  }
  // The base path is carried over only for an object with a nonzero deltaFileType, unless the
  // caller wants everything.
  if (cachedAlways || src->deltaFileType != 0) {
    if (!(dst->deltaBasePath = poolCopy(pool, src->deltaBasePath))) return false;
  } else {
    dst->deltaBasePath = empty;
  }
  return true;
}

// The system-object record of src, copied into dst's pool (or none).
void reattach(fileSpec* dst, const fileSpec* src) {
  // The structure assignment left the source's pointer here. It is cleared first so that a type
  // without a copier slot ends with no record instead of one owned by another pool.
  dst->systemObjectSpec = nullptr;
  if (src->systemObjectSpec) psGetNtdsDBFileNames(dst, src->systemObjectSpec);
}

bool startsWith(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Whether fs takes part in a path: not when fs is the delimiter itself and
// hl begins with it.
bool fsContributes(const fileSpec* s) {
  // With fs "\" and hl "\dir" the result is false, since hl already brings the delimiter and the
  // path would otherwise start with two. With an empty hl fs still contributes, and appendNames
  // deals with a delimiter that ll brings.
  return !(std::strcmp(s->fs, s->delimiterText) == 0 && startsWith(s->hl, s->delimiterText) &&
           (*s->hl || *s->ll));
}

// The path's start when fs contributes: the mount point's volume with ':'
// as its second character, "X:" for a local drive, else fs.
std::string prefixOf(const fileSpec* s) {
  // A mount point wins over the drive letter. The second character is overwritten, not inserted:
  // volume "C$\mnt" gives "C:\mnt". A volume of fewer than two characters is used unchanged.
  if (s->isVolMount) {
    std::string v = s->volume;
    if (v.size() >= 2) v[1] = ':';
    return v;
  }
  if (s->isLocal && s->driveLetter) return std::string(1, s->driveLetter) + ":";
  return s->fs;
}

// Appends hl (and ll) to text; a text that is only the delimiter is replaced.
void appendNames(std::string& text, const fileSpec* s, const char* ll) {
  // With text "\", an empty hl and ll "\a" the text is cleared first and the result is "\a", not
  // "\\a". When both names are empty the lone delimiter stays and is the whole path.
  if (text == s->delimiterText && (*s->hl || *ll)) text.clear();
  text += s->hl;
  text += ll;
}

// Field and flag change only after the copy succeeds, so a failure leaves the path marked as not
// built and the next call tries again.
const char* cache(fileSpec* s, const std::string& text, char** field, int32_t* valid) {
  char* p = poolCopy(s->poolHandle, text.c_str());
  if (!p) return nullptr;
  *field = p;
  *valid = 1;
  return p;
}

}  // namespace

// ---- construction ----

fileSpec* fmNewFileSpec(const char* fs, const char* hl, const char* ll) {
  int pool = mpCreate(FM_FSPEC_POOL_KB);
  if (pool == MEMPOOL_INVALID) noPool();
  auto* s = static_cast<fileSpec*>(mpAlloc(pool, (int)sizeof(fileSpec)));
  // The record lives inside its own pool, so destroying the pool is the whole cleanup on each
  // failure path here.
  if (!s) {
    mpDestroy(pool);
    return nullptr;
  }
  defaults(s, pool);
  // Stops at the first setter that returns nonzero; a half-named specification is not handed out.
  if (fmSetFs(s, fs) || fmSetHl(s, hl) || fmSetLl(s, ll)) {
    mpDestroy(pool);
    return nullptr;
  }
  return s;
}

// The record was allocated from this pool too, so spec itself and the path texts obtained from it
// end with this call.
void fmDeleteFileSpec(fileSpec* spec) {
  if (spec) mpDestroy(spec->poolHandle);
}

// A failure returns null but releases nothing: the pool belongs to the caller, and what was
// already allocated stays in it.
fileSpec* fmCopyFileSpecToPool(int pool, const fileSpec* spec) {
  if (!spec || pool == MEMPOOL_INVALID) return nullptr;
  auto* d = static_cast<fileSpec*>(mpAlloc(pool, (int)sizeof(fileSpec)));
  if (!d) return nullptr;
  // copyInto reads the target pool from the new record, so the handle has to be in place before
  // the call.
  d->poolHandle = pool;
  if (!copyInto(d, spec, false)) return nullptr;
  d->driveLetter = 0;
  // Going through the setter folds the letter again, so a lower-case 'c' stored in the source
  // becomes 'C' in the copy.
  fmSetDriveLetter(d, spec->driveLetter);
  reattach(d, spec);
  return d;
}

fileSpec* fmCopyFileSpec(const fileSpec* spec) {
  if (!spec) return nullptr;
  // The call has already attached a fresh copy of the system-object record where a copier exists;
  // the assignment below puts the source's own pointer in its place.
  fileSpec* d = fmCopyFileSpecToPool(spec->poolHandle, spec);
  // Same pool: the record itself can be shared.
  if (d) d->systemObjectSpec = spec->systemObjectSpec;
  return d;
}

// Unlike the other two copies, this one takes the cached paths and the base path whatever the
// flags say. The caller owns the result and releases it with fmDeleteFileSpec.
fileSpec* fmDupFileSpec(const fileSpec* spec) {
  if (!spec) return nullptr;
  int pool = mpCreate(FM_FSPEC_POOL_KB);
  if (pool == MEMPOOL_INVALID) noPool();
  auto* d = static_cast<fileSpec*>(mpAlloc(pool, (int)sizeof(fileSpec)));
  if (!d) {
    mpDestroy(pool);
    return nullptr;
  }
  d->poolHandle = pool;
  if (!copyInto(d, spec, true)) {
    // The new pool holds nothing but this unfinished duplicate, so it can go as a whole.
    mpDestroy(pool);
    return nullptr;
  }
  // The record lives in the source's pool: the duplicate gets its own copy.
  reattach(d, spec);
  return d;
}

// ---- setters ----

int fmSetFs(fileSpec* spec, const char* text) {
  int rc = setText(spec, &spec->fs, text);
  // The caches are dropped even if the copy failed and fs kept its text; that costs one rebuild
  // and changes no result.
  if (spec) dropBoth(spec);
  return rc;
}
int fmSetHl(fileSpec* spec, const char* text) {
  int rc = setText(spec, &spec->hl, text);
  if (spec) dropBoth(spec);
  return rc;
}
int fmSetBinaryHl(fileSpec* spec, const void* bytes, size_t length) {
  if (!spec) return kRcBadArg;
  // Dropped before the copy is tried, so an out-of-memory return also leaves both paths marked for
  // rebuilding.
  dropBoth(spec);
  char* p = poolCopyN(spec->poolHandle, bytes, length);
  if (!p) return RC_NO_MEMORY;
  spec->hl = p;
  return 0;
}
int fmSetLl(fileSpec* spec, const char* text) {
  int rc = setText(spec, &spec->ll, text);
  // The directory path is built without ll, so its cached text stays valid.
  if (spec) dropFull(spec);
  return rc;
}
int fmSetBinaryLl(fileSpec* spec, const void* bytes, size_t length) {
  if (!spec) return kRcBadArg;
  dropFull(spec);
  char* p = poolCopyN(spec->poolHandle, bytes, length);
  if (!p) return RC_NO_MEMORY;
  spec->ll = p;
  return 0;
}
int fmSetDelimiter(fileSpec* spec, char delimiter) {
  if (!spec) return kRcBadArg;
  setDelimChar(spec->delimiter, spec->delimiterText, delimiter);
  // The delimiter also decides whether fs takes part in a path, so neither cached text can be
  // kept.
  dropBoth(spec);
  return 0;
}
int fmSetServerDelimiter(fileSpec* spec, char delimiter) {
  if (!spec) return kRcBadArg;
  setDelimChar(spec->serverDelimiter, spec->serverDelimiterText, delimiter);
  dropBoth(spec);
  return 0;
}
int fmSetDriveDelimiter(fileSpec* spec, const char* text) {
  if (!spec) return kRcBadArg;
  // All three bytes are zeroed and at most two are copied, so the text stays terminated: "abc" is
  // kept as "ab", and null gives an empty delimiter.
  std::memset(spec->driveDelimiter, 0, sizeof spec->driveDelimiter);
  if (text) std::strncpy(spec->driveDelimiter, text, sizeof spec->driveDelimiter - 1);
  dropBoth(spec);
  return 0;
}
int fmSetVolume(fileSpec* spec, const char* text) {
  if (!spec) return kRcBadArg;
  std::string v = text ? text : "";
  // Only one colon is removed: "C:" becomes "C", while "C::" becomes "C:".
  if (!v.empty() && v.back() == ':') v.pop_back();
  return setText(spec, &spec->volume, v.c_str());
}
int fmSetServerName(fileSpec* spec, const char* text) { return setText(spec, &spec->serverName, text); }
int fmSetTargetService(fileSpec* spec, const char* text) { return setText(spec, &spec->targetService, text); }
int fmSetAltHl(fileSpec* spec, const char* text) { return setText(spec, &spec->altHl, text); }
int fmSetNewNames(fileSpec* spec, const char* hl, const char* ll) {
  if (!spec) return kRcBadArg;
  // The flag below is set only after both names are stored. If the second copy fails, newHl
  // already holds its new text but renameFlag is unchanged.
  if (setText(spec, &spec->newHl, hl) != 0 || setText(spec, &spec->newLl, ll) != 0) return RC_NO_MEMORY;
  spec->renameFlag = 1;
  return 0;
}
int fmSetAltLl(fileSpec* spec, const char* text) { return setText(spec, &spec->altLl, text); }
// Stores into deltaBasePath, not into altHl or altLl, and rejects a null path instead of storing
// it as "".
int fmSetAltPath(fileSpec* spec, const char* path) {
  if (!spec || !path) return kRcBadArg;
  return setText(spec, &spec->deltaBasePath, path);
}

// Generates the setters that only check spec and store the value unexamined. Some names differ
// from their field: fmSetObjFlagWord writes cmdFlagWord and fmSetRestoreFlag writes destFlag.
// fmSetFsEntry keeps the pointer itself, so the entry must outlive its use here.
#define FM_WORD_SETTER(name, field, type) \
  int name(fileSpec* spec, type value) {   \
    if (!spec) return kRcBadArg;           \
    spec->field = value;                   \
    return 0;                              \
  }
FM_WORD_SETTER(fmSetFsID, fsID, uint32_t)
FM_WORD_SETTER(fmSetConnection, connection, int32_t)
FM_WORD_SETTER(fmSetTsaType, tsaType, uint16_t)
FM_WORD_SETTER(fmSetNameType, nameType, int32_t)
FM_WORD_SETTER(fmSetObjectFlags, objectFlags, int32_t)
FM_WORD_SETTER(fmSetFsEntry, fsEntry, void*)
FM_WORD_SETTER(fmSetObjFlagWord, cmdFlagWord, int32_t)
FM_WORD_SETTER(fmSetIsUNC, isUNC, int32_t)
FM_WORD_SETTER(fmSetIsLocal, isLocal, int32_t)
FM_WORD_SETTER(fmSetIsRoot, isRoot, int32_t)
FM_WORD_SETTER(fmSetRestoreMode, restoreMode, int32_t)
FM_WORD_SETTER(fmSetAttribType, attribType, int32_t)
FM_WORD_SETTER(fmSetRestoreFlag, destFlag, int32_t)
FM_WORD_SETTER(fmSetObjClass, objClass, int32_t)
FM_WORD_SETTER(fmSetVolMountFlag, isVolMount, int32_t)
FM_WORD_SETTER(fmSetParseFlag, parseFlag, int32_t)
FM_WORD_SETTER(fmSetSysObjType, sysObjType, int32_t)
#undef FM_WORD_SETTER

int fmSetDriveLetter(fileSpec* spec, char letter) {
  if (!spec) return kRcBadArg;
  // The cast to unsigned char keeps a character above 127 from reaching the table as a negative
  // number.
  spec->driveLetter = (char)st()->toUpperChar((unsigned char)letter);
  return 0;
}

// ---- names ----

int fmAppendName(fileSpec* spec, const char* text, int component) {
  if (!spec) return kRcBadArg;
  char** field = nullptr;
  bool both = false;
  switch (component) {
    case FM_COMP_FS: field = &spec->fs; both = true; break;
    case FM_COMP_HL: field = &spec->hl; both = true; break;
    case FM_COMP_LL: field = &spec->ll; break;
    case FM_COMP_ALTHL: field = &spec->altHl; both = true; break;
    case FM_COMP_ALTLL: field = &spec->altLl; break;
    default: break;
  }
  if (both) dropBoth(spec);
  else dropFull(spec);
  // An unknown component code returns success with no text changed, though the full path has been
  // dropped by then.
  if (!field) return 0;
  // Joined in a separate string before storing, so text may be the component itself: hl "\a" with
  // "\b" appended becomes "\a\b".
  std::string joined = std::string(*field) + (text ? text : "");
  return setText(spec, field, joined.c_str());
}

int fmSplitHlLl(fileSpec* spec) {
  if (!spec) return kRcBadArg;
  const char d = spec->delimiter, e = spec->escapeChar;
  if (spec->nameType == FM_NAME_DOTTED) {
    // Stored reversed: the last component of the name is hl's first.
    const char* second = nullptr;
    // Looks for the second component, starting after the first character: ".c.b.a" splits at the
    // second dot into ll ".c" and hl ".b.a".
    for (const char* p = spec->hl + 1; *p; ++p)
      if (fmIsDelimAt(spec->hl, p, d, e)) {
        second = p;
        break;
      }
    // A name with no delimiter that counts is left whole in hl, and ll is not touched. A single
    // component such as ".c" moves to ll and leaves hl empty.
    if (!fmIsDelimAt(spec->hl, spec->hl, d, e) && !second) return 0;
    std::string first = second ? std::string(static_cast<const char*>(spec->hl), second) : std::string(spec->hl);
    std::string rest = second ? std::string(second) : std::string();
    if (fmSetLl(spec, first.c_str()) != 0) return RC_NO_MEMORY;
    return fmSetHl(spec, rest.c_str());
  }
  const char* last = nullptr;
  int n = 0;
  // Steps by whole characters, so the second byte of a double-byte character is not taken for a
  // delimiter. The last match wins: "\a\b" gives hl "\a" and ll "\b", with the delimiter staying
  // on ll.
  for (const char* p = spec->hl; *p; p += n) {
    n = st()->strCharLen(p);
    if (n == 1 && fmIsDelimAt(spec->hl, p, d, e)) last = p;
  }
  if (!last) return 0;
  std::string head(static_cast<const char*>(spec->hl), last);
  // hl is shortened only after ll holds the component, so if this copy fails the name is still
  // complete in hl.
  if (fmSetLl(spec, last) != 0) return RC_NO_MEMORY;
  return fmSetHl(spec, head.c_str());
}

int fmSwapAltNames(fileSpec* spec) {
  if (!spec) return kRcBadArg;
  int pool = spec->poolHandle;
  char* hl = poolCopy(pool, spec->altHl);
  char* ll = poolCopy(pool, spec->altLl);
  char* ahl = poolCopy(pool, spec->hl);
  char* all = poolCopy(pool, spec->ll);
  // All four copies exist before a field is changed, so running out of memory leaves both pairs of
  // names as they were.
  if (!hl || !ll || !ahl || !all) return RC_NO_MEMORY;
  spec->hl = hl;
  spec->ll = ll;
  spec->altHl = ahl;
  spec->altLl = all;
  // Records which pair is in hl and ll; a second swap brings back the former names and the former
  // state.
  spec->altNamesActive = !spec->altNamesActive;
  dropBoth(spec);
  return 0;
}

// Folds the three texts in place without new pool copies, so a pointer already taken from fs, hl
// or ll sees the change. Volume, server and alternate names are not folded.
void fmUpperCaseNames(fileSpec* spec) {
  if (!spec) return;
  // "" is the pool's shared empty text: nothing to fold and not writable.
  for (char* t : {spec->fs, spec->hl, spec->ll})
    if (*t) st()->strUpr(t);
  dropBoth(spec);
}

void fmSetPlatformDelims(fileSpec* spec, int platformType) {
  // An ordinary specification keeps the delimiters it has; only the other path forms follow the
  // platform.
  if (!spec || spec->tsaType == FM_TSA_ORDINARY) return;
  if (platformType == 1) {
    setDelimChar(spec->delimiter, spec->delimiterText, ':');
    std::strcpy(spec->driveDelimiter, "::");
    spec->dottedNames = 0;
  } else if (platformType == FM_NAME_DOTTED) {
    setDelimChar(spec->delimiter, spec->delimiterText, '.');
    std::strcpy(spec->driveDelimiter, ".");
    spec->dottedNames = 1;
    // With this escape a dot inside a component does not split it: in ".a\.b" only the first dot
    // counts as a delimiter.
    spec->escapeChar = '\\';
  } else {
    setDelimChar(spec->delimiter, spec->delimiterText, '/');
    std::strcpy(spec->driveDelimiter, ":");
    spec->dottedNames = 0;
    if (spec->nameType == FM_NAME_COLON) {
      std::string ll = spec->ll;
      // Drops the colon before a slash so the pair does not turn into two delimiters: ":\a"
      // becomes "\a" and then "/a". The edits are made on string copies because an empty pool text
      // is shared between fields.
      if (ll.size() >= 2 && ll[0] == ':' && (ll[1] == '\\' || ll[1] == '/')) ll.erase(0, 1);
      std::string hl = spec->hl;
      for (std::string* t : {&hl, &ll})
        for (char& c : *t)
          if (c == '\\' || c == ':') c = '/';
      setText(spec, &spec->hl, hl.c_str());
      setText(spec, &spec->ll, ll.c_str());
    }
  }
  dropBoth(spec);
}

int fmReparseUNC(fileSpec* spec) {
  // Nothing to parse is reported as success, so a caller can call this without testing first; a
  // volume already present marks the work as done.
  if (!spec || spec->isSystemObject || *spec->volume || !*spec->fs) return 0;
  nameParseRecord* rec = fmNewParseRecord(spec->fs);
  if (!rec) return RC_NO_MEMORY;
  char fs[FS_PARSE_NAME_SIZE] = {};
  // A name that does not parse keeps what it had: an empty file space
  // would be worse than the unparsed one.
  int rc = psParseFileSpec(spec->fs, fs, sizeof fs, nullptr, 0, rec);
  // The parser writes to the local buffer and the record, so leaving here keeps the names and
  // flags of spec unchanged. Its return code is passed on as it is.
  if (rc != 0) {
    fmDeleteParseRecord(rec);
    return rc;
  }
  // The setters copy the texts into spec's pool, which is why the record can be deleted
  // afterwards. The first failure skips the remaining texts, but the drive letter and flags below
  // are still taken over.
  if (fmSetFs(spec, fs) || fmSetServerName(spec, rec->server) || fmSetVolume(spec, rec->volume))
    rc = RC_NO_MEMORY;
  fmSetDriveLetter(spec, rec->driveLetter);
  spec->isUNC = rec->isUNC;
  spec->isLocal = rec->isLocal;
  spec->isVolMount = rec->isVolMount;
  spec->parseFlag = rec->parseFlag;
  fmDeleteParseRecord(rec);
  return rc;
}

int fmIsDirTypeName(const fileSpec* spec) {
  // The && binds before the ?:, so the answer is 0 only for the server form with nameType 2.
  // Everything else, a null spec included, gives 1.
  return spec && spec->tsaType == FM_TSA_SERVER && spec->nameType == 2 ? 0 : 1;
}

// Prints the texts with %s and no null test, relying on the rule that text fields are never null.
void fmDumpFileSpec(const fileSpec* spec) {
  if (!spec) return;
  traceRawPrintf("FileSpec\n");
  traceRawPrintf("fsID          %d\n", (int)spec->fsID);
  traceRawPrintf("fs            %s\n", spec->fs);
  traceRawPrintf("hl            %s\n", spec->hl);
  traceRawPrintf("ll            %s\n", spec->ll);
  traceRawPrintf("volume        %s\n", spec->volume);
  traceRawPrintf("serverName    %s\n", spec->serverName);
  traceRawPrintf("targetService %s\n", spec->targetService);
  traceRawPrintf("connection    %d\n", (int)spec->connection);
  traceRawPrintf("tsaType       %d\n", (int)spec->tsaType);
  traceRawPrintf("deltaFileType %d\n", (int)spec->deltaFileType);
}

// ---- paths ----

const char* fmGetFullPath(fileSpec* spec) {
  if (!spec) return nullptr;
  // While the flag is set the stored text is returned at once, and isRoot is not worked out again.
  if (spec->fullPathValid) return spec->fullPath;
  // For a local specification with drive letter 'C', hl "\dir" and ll "\f.txt", the prefix is "C:"
  // and the path "C:\dir\f.txt".
  std::string text = fsContributes(spec) ? prefixOf(spec) : std::string();
  appendNames(text, spec, spec->ll);
  if (spec->nameType == FM_NAME_DOTTED) {
    // Dotted names are stored last component first, so the joined text is turned round as a whole:
    // ".c.b.a" becomes ".a.b.c". The result is a bxmem text and is freed once copied.
    char* r = fmReverseDottedName(text.c_str());
    if (!r) return nullptr;
    text = r;
    BXM_FREE(r);
  }
  const char* out = cache(spec, text, &spec->fullPath, &spec->fullPathValid);
  // A name of at most one character is empty or a lone delimiter, so the path counts as a root
  // when neither hl nor ll holds more.
  if (out) spec->isRoot = std::strlen(spec->hl) <= 1 && std::strlen(spec->ll) <= 1 ? 1 : 0;
  return out;
}

const char* fmGetDirPath(fileSpec* spec) {
  if (!spec) return nullptr;
  if (spec->dirPathValid) return spec->dirPath;
  bool contributes = !(std::strcmp(spec->fs, spec->delimiterText) == 0 &&
                       startsWith(spec->hl, spec->delimiterText));
  std::string text;
  if (spec->tsaType == FM_TSA_SERVER) {
    // Server "S" with delimiter "\", fs "fs1" and hl "\d" gives "S\fs1\d"; the prefix rules for
    // mount points and drive letters do not apply to this form.
    text = std::string(spec->serverName) + spec->serverDelimiterText;
    if (contributes) text += spec->fs;
  } else if (spec->tsaType == FM_TSA_DIRECTORY) {
    // fs is left out and a fixed word takes its place, so the same server with hl "\d" gives
    // "S\DIRECTORY:\d".
    text = std::string(spec->serverName) + spec->serverDelimiterText + "DIRECTORY:";
  } else if (contributes) {
    text = prefixOf(spec);
  }
  // The empty third argument keeps ll out. Dotted names are not turned round here, unlike in
  // fmGetFullPath.
  appendNames(text, spec, "");
  const char* out = cache(spec, text, &spec->dirPath, &spec->dirPathValid);
  // Judged by hl alone, so with an empty hl and ll "\a" this stores 1 where fmGetFullPath stores
  // 0; the path built last decides.
  if (out) spec->isRoot = std::strlen(spec->hl) <= 1 ? 1 : 0;
  return out;
}

char* fmReverseDottedName(const char* text) {
  if (!text) return nullptr;
  std::string copy = text, out;
  // Runs from the end and cuts off each component together with its dot. The test before the
  // decrement makes an empty text skip the loop and yield "".
  for (size_t p = copy.size(); p-- > 0;) {
    if (copy[p] != '.') continue;
    if (p == 0) {
      out += copy;
      copy.clear();
      break;
    }
    // An escaped dot stays inside its component: ".a\.b.c" gives ".c.a\.b".
    if (fmIsDelimAt(copy.c_str(), copy.c_str() + p, '.', '\\')) {
      out += copy.substr(p);
      copy.resize(p);
    }
  }
  auto* r = static_cast<char*>(BXM_ALLOC(out.size() + 1));
  if (r) std::memcpy(r, out.c_str(), out.size() + 1);
  return r;
}

// ---- delimiters ----

int fmIsDelimAt(const char* start, const char* pos, char d, char e) {
  if (!start || !pos || *pos != d) return 0;
  if (pos == start || pos[-1] != e) return 1;
  // Also keeps the next line from reading before the start of the text.
  if (pos - 1 == start) return 1;
  // Looks back two characters and no further: the dot in "a\.b" does not count, the one in "a\\.b"
  // does. With e 0, as outside dotted mode, no character before pos can match it, so each d
  // counts.
  return pos[-2] == e ? 1 : 0;
}

int fmFindDelim(const char* text, char d, char e) {
  if (!text) return 0;
  int count = 0;
  // Advances by character length and tests single-byte characters only, so half of a double-byte
  // character is not counted.
  for (const char* p = text; *p; p += st()->strCharLen(p))
    if (st()->strCharLen(p) == 1 && fmIsDelimAt(text, p, d, e)) ++count;
  return count;
}

const char* fmFindNthDelim(const char* text, int n, char d, char e) {
  if (!text || n < 0) return nullptr;
  int seen = 0;
  for (const char* p = text; *p; p += st()->strCharLen(p)) {
    if (st()->strCharLen(p) != 1 || *p != d) continue;
    // For n 0 the escape is ignored: in "a\.b.c" with '.' and '\', n 0 finds the first dot and n 1
    // the second.
    if (n == 0) return p;
    if (fmIsDelimAt(text, p, d, e) && ++seen == n) return p;
  }
  return nullptr;
}

void fmReplaceChar(char* text, long n, char from, char to) {
  if (!text || from == to) return;
  // n counts bytes, not characters, and is compared with where a character starts. Double-byte
  // characters are stepped over whole and left unchanged.
  for (long i = 0; text[i] && (n < 0 || i < n); i += st()->strCharLen(text + i))
    if (text[i] == from && st()->strCharLen(text + i) == 1) text[i] = to;
}

// ---- name-parse record ----

nameParseRecord* fmNewParseRecord(const char* text) {
  // The record gets a pool of its own, so it can be thrown away after parsing without touching the
  // specification it was made for.
  int pool = mpCreate(FM_PARSE_POOL_KB);
  if (pool == MEMPOOL_INVALID) noPool();
  auto* r = static_cast<nameParseRecord*>(mpAlloc(pool, (int)sizeof(nameParseRecord)));
  if (!r) {
    mpDestroy(pool);
    return nullptr;
  }
  std::memset(r, 0, sizeof *r);
  r->poolHandle = pool;
  char* empty = const_cast<char*>(mpStrdup(pool, ""));
  r->volume = r->server = r->share = empty;
  r->delimiter = '\\';
  r->driveDelimiter = mpStrdup(pool, ":");
  r->delimiterText = mpStrdup(pool, "\\");
  r->text = poolCopy(pool, text);
  r->tsaType = FM_TSA_ORDINARY;
  r->parseFlag = 1;
  // Checked together after all fields are set, because destroying the pool releases whichever
  // copies did succeed.
  if (!r->driveDelimiter || !r->delimiterText || !r->text) {
    mpDestroy(pool);
    return nullptr;
  }
  return r;
}

namespace {
// The parse record's counterpart of setText: same return codes, and the field keeps its text on
// failure. The record caches no paths, so nothing has to be dropped.
int setRecText(nameParseRecord* rec, char** field, const char* text) {
  if (!rec) return kRcBadArg;
  char* p = poolCopy(rec->poolHandle, text);
  if (!p) return RC_NO_MEMORY;
  *field = p;
  return 0;
}
}  // namespace

int fmParseSetText(nameParseRecord* rec, const char* text) { return setRecText(rec, &rec->text, text); }
int fmParseSetVolume(nameParseRecord* rec, const char* text) { return setRecText(rec, &rec->volume, text); }
int fmParseSetServer(nameParseRecord* rec, const char* text) { return setRecText(rec, &rec->server, text); }
int fmParseSetShare(nameParseRecord* rec, const char* text) { return setRecText(rec, &rec->share, text); }
int fmParseSetDriveLetter(nameParseRecord* rec, char letter) {
  if (!rec) return kRcBadArg;
  rec->driveLetter = (char)st()->toUpperChar((unsigned char)letter);
  return 0;
}
int fmParseSetIsUNC(nameParseRecord* rec, int32_t value) {
  if (!rec) return kRcBadArg;
  rec->isUNC = value;
  return 0;
}
int fmParseSetIsLocal(nameParseRecord* rec, int32_t value) {
  if (!rec) return kRcBadArg;
  rec->isLocal = value;
  return 0;
}
int fmParseSetVolMount(nameParseRecord* rec, int32_t value) {
  if (!rec) return kRcBadArg;
  rec->isVolMount = value;
  return 0;
}
// Volume, server and share texts end with the record; copy what is needed first, as fmReparseUNC
// does.
void fmDeleteParseRecord(nameParseRecord* rec) {
  if (rec) mpDestroy(rec->poolHandle);
}

// ---- system-object records ----

void fmSetSysObjCopier(int32_t sysObjType, fmSysObjCopyFn fn) {
  int i = copierIndex(sysObjType);
  // Types without a slot are ignored silently. A later call replaces the copier, and a
  // specification copied while its slot is null ends up without a record.
  if (i >= 0) gCopiers[i] = fn;
}

int psGetNtdsDBFileNames(fileSpec* spec, const void* record) {
  if (!spec) return 0;
  int i = copierIndex(spec->sysObjType);
  if (i < 0) {
    // For a type without a slot the pointer is left alone, and a record already there is only
    // traced.
    if (spec->systemObjectSpec)
      TRACE(TR_FS, "psGetNtdsDBFileNames(): fileSpec->" "systemObjectSpec is not NULL\n");
    return 0;
  }
  // Replaces whatever pointer was there, with null when there is no record or no copier. The
  // copier is given spec's pool, so the attached copy is meant to live as long as spec.
  spec->systemObjectSpec = record && gCopiers[i] ? gCopiers[i](spec->poolHandle, record) : nullptr;
  return 0;
}
