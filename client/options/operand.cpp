// The file-operand parsers: a backup operand, a restore source and a restore
// destination become file specifications.  The record, the parsing by form
// and the server's file-space table are reached through fspecseam.h.
#include <cstring>
#include "bxmem.h"
#include "fspecseam.h"
#include "nlsstr.h"
#include "parse.h"
#include "trace.h"

namespace {

constexpr size_t kCwdSize = 1026;  // the current directory, terminator included

inline nlsStrTable* st() { return nlGetStrTable(); }
inline size_t chLen(const char* p) { return (size_t)st()->strCharLen(p); }
inline bool isByte(const char* p, char c) { return *p == c && chLen(p) == 1; }

// A bxmem text released with its scope.
struct Text {
  char* p = nullptr;
  Text() = default;
  explicit Text(char* q) : p(q) {}
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  ~Text() {
    if (p) BXM_FREE(p);
  }
  void reset(char* q) {
    if (p) BXM_FREE(p);
    p = q;
  }
};

char* newText(size_t size) {
  auto* t = static_cast<char*>(BXM_ALLOC(size ? size : 1));
  if (t) t[0] = '\0';
  return t;
}

char* dupText(const char* s) {
  size_t n = std::strlen(s) + 1;
  char* d = static_cast<char*>(BXM_ALLOC(n));
  if (d) std::memcpy(d, s, n);
  return d;
}

// "dir", joiner, "rel".
char* joinPath(const char* dir, char joiner, const char* rel) {
  size_t ld = std::strlen(dir), lr = std::strlen(rel);
  char* d = static_cast<char*>(BXM_ALLOC(ld + lr + 2));
  if (!d) return nullptr;
  std::memcpy(d, dir, ld);
  d[ld] = joiner;
  std::memcpy(d + ld + 1, rel, lr + 1);
  return d;
}

// The second character of s is a single-byte ":".
bool secondIsColon(const char* s) { return *s && isByte(s + chLen(s), ':'); }

// The operand made absolute: one that begins neither with the separator
// (nor with "{" when braces count) and has no ":" as its second character
// gets the current directory and the joiner in front.
char* absolutePath(const char* operand, const char* cwd, char sep, bool braces, char joiner) {
  if (isByte(operand, sep) || (braces && isByte(operand, '{')) || secondIsColon(operand))
    return dupText(operand);
  return joinPath(cwd, joiner, operand);
}

// Everything one parse creates; what is not handed out is freed.
struct Work {
  const fspecSeamOps* s;
  fileSpec* spec = nullptr;
  nameParseRecord* rec = nullptr;
  explicit Work(const fspecSeamOps* ops) : s(ops) {}
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  ~Work() {
    if (rec) s->deleteParseRecord(rec);
    if (spec) s->deleteFileSpec(spec);
  }
  fileSpec* release() {
    fileSpec* r = spec;
    spec = nullptr;
    return r;
  }
};

// Byte offset of the last separator of text that counts, or -1.  Separators
// in double quotes do not count; one right after the escape character counts
// only when that escape is itself escaped or stands at the start.
long lastSeparator(const char* text, char sep, char esc) {
  long last = -1;
  char quote = 0;
  int prev1 = -1, prev2 = -1;  // the single-byte characters before, -1 for none
  bool prev1AtStart = false;
  for (const char* p = text; *p;) {
    size_t l = chLen(p);
    int c = l == 1 ? (unsigned char)*p : -1;
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"') {
      // Only double quotes: an apostrophe is an ordinary file-name character.
      quote = (char)c;
    } else if (c == (unsigned char)sep) {
      bool counts = p == text || !esc || prev1 != (unsigned char)esc || prev2 == (unsigned char)esc ||
                    prev1AtStart;
      if (counts) last = (long)(p - text);
    }
    prev2 = prev1;
    prev1 = c;
    prev1AtStart = p == text;
    p += l;
  }
  return last;
}

// Offset of the last character of a non-empty text.
size_t lastCharAt(const char* text) {
  size_t at = 0;
  for (size_t i = 0; text[i]; i += chLen(text + i)) at = i;
  return at;
}

// A name part ending in "*.*" and then only "*" characters is cut to "*"
// at the "*.*".
void foldStarDotStar(char* name) {
  for (char* p = name; *p; p += chLen(p)) {
    if (std::strncmp(p, "*.*", 3) != 0) continue;
    const char* q = p + 3;
    while (*q == '*') ++q;
    if (*q) continue;
    p[1] = '\0';
    return;
  }
}

enum class Kind { Backup, Restore, Destination };

// Splits the rest into the directory and the name part and stores the three
// names.  false when the operand is refused or a store failed.
bool storeParts(Work& w, const char* fs, const char* rest, Kind kind) {
  const fspecSeamOps* s = w.s;
  const char sep = s->specDelimiter(w.spec);
  const char esc = s->specEscape(w.spec);
  size_t rl = std::strlen(rest);
  Text dir(newText(rl + 2)), name(newText(rl + 3));
  if (!dir.p || !name.p) return false;
  if (*rest) {
    long at = lastSeparator(rest, sep, esc);
    if (at >= 0) {
      std::memcpy(dir.p, rest, (size_t)at);
      dir.p[at] = '\0';
      std::strcpy(name.p, rest + at);
    } else {
      name.p[0] = sep;
      std::strcpy(name.p + 1, rest);
    }
    if (std::strlen(name.p) > PARSE_NAME_PART_MAX) return false;
  }
  if (kind != Kind::Destination && (st()->strPBrk(fs, "*?") || st()->strPBrk(dir.p, "*?")))
    return false;
  if (*dir.p && !isByte(dir.p, sep)) {
    std::memmove(dir.p + 1, dir.p, std::strlen(dir.p) + 1);
    dir.p[0] = sep;
  }
  size_t dl = std::strlen(dir.p);
  if (dl > 1) {
    size_t at = lastCharAt(dir.p);
    if (isByte(dir.p + at, sep)) dir.p[at] = '\0';
  }
  bool onlySep = name.p[0] == sep && name.p[1] == '\0';
  if (kind == Kind::Destination) {
    // A destination ending in the separator names a directory.
    if (onlySep) name.p[0] = '\0';
  } else if (onlySep) {
    // A directory operand means every entry in it.
    name.p[1] = '*';
    name.p[2] = '\0';
  } else {
    foldStarDotStar(name.p);
  }
  const char* hl = dir.p;
  if (kind != Kind::Destination) {
    int form = s->recordForm(w.rec);
    if (form == 7) hl = "/BINDERY";
    else if (form == 8) hl = "/Server Specific Info";
  }
  return s->specStoreNames(w.spec, fs, hl, name.p, w.rec) == 0;
}

void dump(const fspecSeamOps* s, const char* heading, const fileSpec* spec) {
  if (!TRACE_ON(TR_GENERAL)) return;
  TRACE(TR_GENERAL, "%s", heading);
  s->dumpFileSpec(spec);
}

// Steps shared by the backup and restore parsers: the typed copy, the
// upper-cased operand, the records and the current directory.
struct Prepared {
  Text typed, up;
  char cwd[kCwdSize] = {};
  char cwdUp[kCwdSize] = {};
};

bool prepare(Work& w, Prepared& pr, const char* operand) {
  const fspecSeamOps* s = w.s;
  pr.typed.reset(dupText(operand));
  pr.up.reset(dupText(operand));
  if (!pr.typed.p || !pr.up.p) return false;
  strUpper(pr.up.p);
  w.spec = s->newFileSpec("", "", "");
  w.rec = s->newParseRecord(pr.up.p);
  if (!w.spec || !w.rec) return false;
  if (s->getCurrentDir(pr.cwd, sizeof pr.cwd) != 0) return false;
  pr.cwd[kCwdSize - 1] = '\0';
  std::memcpy(pr.cwdUp, pr.cwd, sizeof pr.cwd);
  strUpper(pr.cwdUp);
  return true;
}

// Made absolute and normalised.
char* fullPath(const char* operand, const char* cwd, char sep) {
  char* p = absolutePath(operand, cwd, '\\', true, '\\');
  if (p) parseNormalizePath(p, sep);
  return p;
}

}  // namespace

fileSpec* ParseBackOperand(const char* operand) {
  TRACE(TR_ENTER, "Enter ParseBackOperand with %s\n", operand ? operand : "");
  if (!operand) return nullptr;
  Work w(fspecSeam());
  const fspecSeamOps* s = w.s;
  Prepared pr;
  if (!prepare(w, pr, operand)) return nullptr;
  const char sep = s->recordDelimiter(w.rec);
  Text path(fullPath(pr.up.p, pr.cwdUp, sep));
  if (!path.p) return nullptr;
  char fs[FSPEC_FS_NAME_SIZE] = {};
  size_t restSize = std::strlen(path.p) + FSPEC_FS_NAME_SIZE;
  Text rest(newText(restSize));
  if (!rest.p) return nullptr;
  if (s->parseFileSpec(path.p, fs, sizeof fs, rest.p, restSize, w.rec) != 0) return nullptr;
  if (s->recordNeedsTypedCase(w.rec)) {
    // This form keeps the names as they were typed.
    path.reset(fullPath(pr.typed.p, pr.cwd, sep));
    if (!path.p) return nullptr;
    restSize = std::strlen(path.p) + FSPEC_FS_NAME_SIZE;
    rest.reset(newText(restSize));
    if (!rest.p) return nullptr;
    if (s->parseFileSpec(path.p, fs, sizeof fs, rest.p, restSize, w.rec) != 0) return nullptr;
  }
  fs[FSPEC_FS_NAME_SIZE - 1] = '\0';
  if (s->specTakeRecord(w.spec, w.rec) != 0) return nullptr;
  if (!storeParts(w, fs, rest.p, Kind::Backup)) return nullptr;
  dump(s, "ParseBackOperand fileSpec:\n", w.spec);
  return w.release();
}

fileSpec* psParseOperand(const char* operand) { return ParseBackOperand(operand); }

fileSpec* parseRestOperand(const char* operand, const char* nodeName, char* fsNameOut,
                           ctObject* serverTable, sess* session) {
  TRACE(TR_ENTER, "parseRestOperand: enter with '%s'\n", operand ? operand : "");
  if (!operand) return nullptr;
  Work w(fspecSeam());
  const fspecSeamOps* s = w.s;
  Prepared pr;
  if (!prepare(w, pr, operand)) return nullptr;
  const char sep = s->recordDelimiter(w.rec);
  // A braced file-space name goes to the split as typed: quotes there keep
  // the name's case.
  bool braced = isByte(pr.up.p, '{');
  Text path(braced ? fullPath(pr.typed.p, pr.cwd, sep) : fullPath(pr.up.p, pr.cwdUp, sep));
  if (!path.p) return nullptr;
  char fsName[FSPEC_FS_NAME_SIZE] = {};
  char localFs[FSPEC_FS_NAME_SIZE] = {};
  size_t restSize = std::strlen(path.p) + FSPEC_FS_NAME_SIZE;
  Text rest(newText(restSize));
  if (!rest.p) return nullptr;
  if (s->parseRestOperand(w.rec, session, serverTable, nodeName, path.p, fsName, sizeof fsName, localFs,
                          sizeof localFs, rest.p, restSize) != 0)
    return nullptr;
  fsName[FSPEC_FS_NAME_SIZE - 1] = '\0';
  if (fsNameOut) std::memcpy(fsNameOut, fsName, std::strlen(fsName) + 1);
  uint32_t fsId = s->serverFsId(serverTable, fsName);
  if (fsId == 0) return nullptr;
  if (s->specTakeRecord(w.spec, w.rec) != 0) return nullptr;
  if (!storeParts(w, fsName, rest.p, Kind::Restore)) return nullptr;
  s->specSetFsId(w.spec, fsId);
  dump(s, "parseRestOperand fileSpec:\n", w.spec);
  return w.release();
}

fileSpec* parseDestOperand(const fileSpec* source, const char* operand) {
  TRACE(TR_ENTER, "parseDestOperand: enter with '%s'\n", operand ? operand : "");
  if (!source || !operand) return nullptr;
  if (st()->strPBrk(operand, "*?")) return nullptr;
  Work w(fspecSeam());
  const fspecSeamOps* s = w.s;
  const char sep = s->specDelimiter(source);
  char cwd[kCwdSize] = {};
  bool haveCwd = false;
  auto readCwd = [&]() {
    if (!haveCwd && s->getCurrentDir(cwd, sizeof cwd) == 0) {
      cwd[kCwdSize - 1] = '\0';
      haveCwd = true;
    }
    return haveCwd;
  };
  Text path;
  if (s->specForm(source) != 8 && !isByte(operand, sep) && !secondIsColon(operand)) {
    if (!readCwd()) return nullptr;
    path.reset(joinPath(cwd, sep, operand));
  } else {
    path.reset(dupText(operand));
  }
  if (!path.p) return nullptr;
  parseNormalizePath(path.p, sep);
  if (std::strlen(path.p) > PARSE_PATH_MAX) return nullptr;
  w.rec = s->newParseRecord(path.p);
  if (!w.rec) return nullptr;
  char fs[FSPEC_FS_NAME_SIZE] = {};
  size_t restSize = std::strlen(path.p) + FSPEC_FS_NAME_SIZE;
  Text rest(newText(restSize));
  if (!rest.p) return nullptr;
  if (s->parseFileSpec(path.p, fs, sizeof fs, rest.p, restSize, w.rec) != 0) return nullptr;
  fs[FSPEC_FS_NAME_SIZE - 1] = '\0';
  if (!*fs) {
    // The file space of the current directory.
    if (!readCwd()) return nullptr;
    nameParseRecord* cwdRec = s->newParseRecord(cwd);
    if (!cwdRec) return nullptr;
    size_t cwdRestSize = std::strlen(cwd) + FSPEC_FS_NAME_SIZE;
    Text cwdRest(newText(cwdRestSize));
    int rc = cwdRest.p ? s->parseFileSpec(cwd, fs, sizeof fs, cwdRest.p, cwdRestSize, cwdRec) : -1;
    s->deleteParseRecord(cwdRec);
    if (rc != 0) return nullptr;
    fs[FSPEC_FS_NAME_SIZE - 1] = '\0';
  }
  {
    auto* it = static_cast<parsePathIter*>(BXM_ALLOC(sizeof(parsePathIter)));
    if (!it) return nullptr;
    it->escape = s->specEscape(source);
    parsePath(it, rest.p);
    bool tooLong = false;
    while (const char* c = parsePath(it, nullptr))
      if (std::strlen(c) > PARSE_NAME_PART_MAX) tooLong = true;
    BXM_FREE(it);
    if (tooLong) return nullptr;
  }
  w.spec = s->newFileSpec("", "", "");
  if (!w.spec) return nullptr;
  if (s->specTakeRecord(w.spec, w.rec) != 0) return nullptr;
  if (s->specTakeSourceForm(w.spec, source) != 0) return nullptr;
  if (!storeParts(w, fs, rest.p, Kind::Destination)) return nullptr;
  if (s->specMarkDestination(w.spec, source) != 0) return nullptr;
  dump(s, "ParseDestOperand fileSpec:\n", w.spec);
  return w.release();
}
