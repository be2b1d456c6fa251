// Include/exclude statements, exclude lists and verdicts (see inclexcl.h).
#include "inclexcl.h"
#include <cstdio>
#include <cstring>
#include "bxmem.h"
#include "mxmatch.h"
#include "nlsstr.h"
#include "parse.h"
#include "rc.h"
#include "trace.h"
#include "optvalues.h"

namespace {

// Names longer than this are upper-cased in a heap copy.
constexpr size_t kNameBuf = 1794;
// The text form: option name, pattern and class name with quotes and blanks.
constexpr size_t kTextFormSize = 2 * OPT_LONGTEXT_SIZE + PARSE_RAW_TOKEN_MAX + 8;

// Needs the object, its private block and its option block. Callers turn a failure into their own
// neutral answer: RC_OPT_INVALID_ARG, the included verdict or a null list.
int badObject(optionObject* obj) { return !obj || !obj->priv || !obj->options; }

// Both conditions must hold. The result picks the list a statement goes to and the platform its
// pattern is compiled for, and it is worked out anew on each call, so statements added before a
// mode change stay in the list they were put in.
bool dfsMode(const optionObject* obj) {
  return (obj->priv->environment & ENV_DFSACL) != 0 && obj->priv->validMode == VALID_DFSINCLEXCL;
}

// The object's special characters, filled for this platform when no options
// file has filled them yet.
const specialChars* objChars(optionObject* obj) {
  // gotSpecChars guards the fill, so characters an options file has already set are not
  // overwritten. The returned pointer leads into the object's private block and is valid only as
  // long as the object is.
  optionPrivate* p = obj->priv;
  if (!p->gotSpecChars) {
    mxGetSpecialChars(MX_PLATFORM_TYPE_THIS, &p->specialChars);
    p->gotSpecChars = 1;
  }
  return &p->specialChars;
}

// The special characters of the policy-set matcher and the encryption test.
const specialChars* globalChars() {
  // Built once on first use, and the language makes that initialization thread-safe. The verdict
  // functions receive lists and a name but no option object, so they cannot use objChars.
  static const specialChars sc = [] {
    specialChars c{};
    mxGetSpecialChars(MX_PLATFORM_TYPE_THIS, &c);
    return c;
  }();
  return &sc;
}

// What the option processor reports for a compile error.
int mapCompileError(int rc) {
  // Two compiler codes get option-level numbers and three pass through unchanged. An unknown code
  // is traced and reported as a pattern that is too long.
  switch (rc) {
    case RC_MX_NO_ROOM:
      return RC_INCLEXCL_TOO_LONG;
    case RC_MX_OPEN:
      return RC_INCLEXCL_OPEN;
    case RC_MX_NO_SEP_AFTER:
    case RC_MX_NO_SEP_BEFORE:
    case RC_MX_DBCS_IN_CLASS:
      return rc;
    default:
      TRACE(TR_CONFIG, "Unknown error from mxCompile, rc = %d\n", rc);
      return RC_INCLEXCL_TOO_LONG;
  }
}

inclExclStmt** stmtList(optionObject* obj, uint32_t func) {
  optionBlock* b = obj->options;
  // The DFS test comes first, so in DFS mode even an encryption statement goes to dfsFileInExList.
  // The address of the head is returned so that callers can link in front of it.
  if (dfsMode(obj)) return &b->dfsFileInExList;
  if (func == INCLEXCL_FUNC_ENCRYPT) return &b->encryptInExList;
  return &b->fileInExList;
}

// An upper-cased copy of a name: in the caller's buffer when it fits.
struct UpperName {
  char local[kNameBuf];
  char* text = nullptr;
  bool heap = false;
  explicit UpperName(const char* name) {
    size_t n = std::strlen(name);
    // The terminator must fit too: 1793 characters still use the local buffer, 1794 go to the
    // heap. If that allocation fails, text stays null, and each user has to test it before
    // matching.
    if (n < sizeof local) {
      text = local;
    } else {
      text = static_cast<char*>(BXM_ALLOC(n + 1));
      heap = text != nullptr;
    }
    if (!text) return;
    std::memcpy(text, name, n + 1);
    strUpper(text);
  }
  ~UpperName() {
    if (heap) BXM_FREE(text);
  }
  // text may point into this very object, and the destructor frees the heap form, so a copy would
  // end up with a foreign or doubly freed pointer.
  UpperName(const UpperName&) = delete;
  UpperName& operator=(const UpperName&) = delete;
};

int compileExclude(optionObject* obj, const char* pattern, const specialChars* sc, int platform,
                   excludeEntry** head) {
  // Compiled on the stack first, so that the entry can be allocated with exactly the compiled
  // length behind its header, and a bad pattern leaves the list untouched.
  unsigned char buf[MX_MAX_PATTERN];
  uint32_t len = 0;
  int rc = mxCompile(pattern, buf, sizeof buf, &len, sc, platform);
  if (rc) {
    TRACE(TR_CONFIG, "Pattern compilation failed, mxCompile rc= %d\n", rc);
    return rc;
  }
  auto* e = static_cast<excludeEntry*>(BXM_ALLOC(sizeof(excludeEntry) + len));
  if (!e) return RC_NO_MEMORY;
  e->word = 0;
  // With source 0 no removal mask selects the entry. optParseInclExcl writes the real source into
  // the list head right after the add.
  e->source = 0;
  e->rawForm = nullptr;
  std::memcpy(e->pattern, buf, len);
  e->next = *head;
  *head = e;
  return 0;
}

void freeStmt(inclExclStmt* s) {
  // The statement owns its class name and raw pattern. The bound class in mcP is not freed here.
  if (s->mcName) BXM_FREE(s->mcName);
  if (s->rawForm) BXM_FREE(s->rawForm);
  BXM_FREE(s);
}

void removeStmts(inclExclStmt** head, uint8_t bits) {
  // head points at the link that leads to the current node, so the first node needs no special
  // case. After an unlink it stays where it is, because the link already leads to the next node;
  // it moves on only past a node that is kept.
  while (*head) {
    inclExclStmt* s = *head;
    if (s->source & bits) {
      *head = s->next;
      freeStmt(s);
    } else {
      head = &s->next;
    }
  }
}

void removeExcludes(excludeEntry** head, uint8_t bits) {
  while (*head) {
    excludeEntry* e = *head;
    if (e->source & bits) {
      *head = e->next;
      if (e->rawForm) BXM_FREE(e->rawForm);
      BXM_FREE(e);
    } else {
      head = &e->next;
    }
  }
}

// Appends text to the text form, cutting it at the buffer's end.
void textAppend(char* form, const char* text) {
  // The form must already be terminated, which optParseInclExcl ensures by clearing its first
  // byte. Text that does not fit is cut, and the result stays terminated.
  size_t n = std::strlen(form);
  std::snprintf(form + n, kTextFormSize - n, "%s", text);
}

// The verdict of one statement for an object kind, or -1 when the
// statement does not apply to the kind.
int stmtVerdict(const inclExclStmt* s, int kind) {
  // Kinds 0 and 1 count as backup, 10 and 11 as image; 3 is tested for archive and 7 for space
  // management.
  const bool backup = kind == 0 || kind == 1;
  const bool image = kind == 10 || kind == 11;
  if (s->mode == INCLEXCL_INCLUDE) {
    switch (s->func) {
      case INCLEXCL_FUNC_ALL:
        // An include for all functions covers any kind but the image ones. The matching exclude
        // below also leaves out kind 3, so a plain EXCLUDE does not stop an archive, while a plain
        // INCLUDE does decide for one.
        return image ? -1 : INCLEXCL_INCLUDED;
      case INCLEXCL_FUNC_BACKUP:
      case INCLEXCL_FUNC_FILE:
        return backup ? INCLEXCL_INCLUDED : -1;
      case INCLEXCL_FUNC_ARCHIVE:
        return kind == 3 ? INCLEXCL_INCLUDED : -1;
      case INCLEXCL_FUNC_IMAGE:
        return image ? INCLEXCL_INCLUDED : -1;
    }
    return -1;
  }
  if (s->mode == INCLEXCL_EXCLUDE) {
    switch (s->func) {
      case INCLEXCL_FUNC_ALL:
        return (kind == 3 || image) ? -1 : INCLEXCL_EXCLUDED;
      case INCLEXCL_FUNC_BACKUP:
      case INCLEXCL_FUNC_FILE_BACKUP:
        return backup ? INCLEXCL_EXCLUDED : -1;
      case INCLEXCL_FUNC_ARCHIVE:
        return kind == 3 ? INCLEXCL_EXCLUDED : -1;
      case INCLEXCL_FUNC_HSM:
      case INCLEXCL_FUNC_FILE_SPACEMGMT:
        return kind == 7 ? INCLEXCL_EXCLUDED : -1;
      case INCLEXCL_FUNC_IMAGE:
        return image ? INCLEXCL_EXCLUDED : -1;
      case INCLEXCL_FUNC_HSM_IMPL:
        return kind == 7 ? INCLEXCL_IMPLICIT_EXCL : -1;
    }
  }
  // Directory, file-space and encryption functions end here, as does an unknown mode, so such a
  // statement is skipped rather than deciding.
  return -1;
}

// Bytes of the character at s within a text of rem bytes.
inline size_t charLenN(const char* s, size_t rem) {
  // A lead byte with nothing after it counts as one byte, which keeps wildcardMatch from reading
  // past the given length.
  return (rem >= 2 && psIsLeadByte((unsigned char)s[0])) ? 2 : 1;
}

}  // namespace

// Handing back the same pointer tells optAddInclExcl that its own copy can be kept as the raw
// pattern.
char* optConvertPattern(optionObject*, char* pattern) { return pattern; }

int optAddInclExcl(optionObject* obj, int apply, const char* pattern, uint32_t mode, uint32_t func,
                   uint8_t source) {
  if (badObject(obj) || !pattern) return RC_OPT_INVALID_ARG;
  char* copy = BXM_STRDUP(pattern);
  if (!copy) return RC_NO_MEMORY;
  // The converter takes a writable pattern, hence the copy. It may return that copy, another
  // string, or null, which means the copy is used as it stands.
  char* conv = obj->optConvertPattern ? obj->optConvertPattern(obj, copy) : optConvertPattern(obj, copy);
  if (!conv) conv = copy;
  const bool dfs = dfsMode(obj);
  unsigned char buf[MX_MAX_PATTERN];
  uint32_t len = 0;
  // Compiled before apply is looked at, so a check-only call still reports a bad pattern.
  int rc = mxCompile(conv, buf, sizeof buf, &len, objChars(obj), dfs ? MX_PLATFORM_DFS : 0);
  if (rc) {
    TRACE(TR_CONFIG, "Pattern compilation failed, mxCompile rc= %d\n", rc);
    BXM_FREE(copy);
    return mapCompileError(rc);
  }
  if (!apply) {
    BXM_FREE(copy);
    return 0;
  }
  // When the pattern was not converted, the statement takes over the copy. Otherwise the converted
  // text is duplicated first and the copy freed after that, since conv could point into it.
  char* raw = conv == copy ? copy : BXM_STRDUP(conv);
  if (raw != copy) BXM_FREE(copy);
  auto* s = static_cast<inclExclStmt*>(BXM_ALLOC(sizeof(inclExclStmt) + len));
  // An empty class name is allocated so that mcName is never null in a listed statement;
  // optParseInclExcl frees and replaces it for an include.
  char* mcName = BXM_STRDUP("");
  if (!raw || !s || !mcName) {
    if (raw) BXM_FREE(raw);
    if (s) BXM_FREE(s);
    if (mcName) BXM_FREE(mcName);
    return RC_NO_MEMORY;
  }
  s->next = nullptr;
  s->mcName = mcName;
  s->mcP = nullptr;
  s->lineNumber = 0;
  s->mode = mode;
  s->func = func;
  s->source = source;
  s->rawForm = raw;
  std::memcpy(s->pattern, buf, len);

  inclExclStmt** head = stmtList(obj, func);
  // Patterns are compared as raw text, case included, so optParseInclExcl upper-cases them
  // beforehand. The class name plays no part: the same include with another class counts as equal.
  for (const inclExclStmt* o = *head; o; o = o->next) {
    if (o->mode != mode || o->func != func || !o->rawForm || std::strcmp(o->rawForm, raw) != 0) continue;
    // Tested before the server-forced case, so in DFS mode even a forced duplicate is dropped.
    // freeStmt also releases the raw pattern and class name, which the statement owns by now.
    if (dfs) {
      freeStmt(s);
      return 0;
    }
    // A server-forced duplicate goes on to the insert below. At the head it is tested before every
    // older statement, including its equal.
    if (!(source & OPT_SRC_SRVFRCE)) {
      freeStmt(s);
      return RC_DATA_PRESENT;
    }
    break;
  }
  s->next = *head;
  *head = s;
  return 0;
}

int optAddDirExclude(optionObject* obj, const char* pattern) {
  if (badObject(obj) || !pattern) return RC_OPT_INVALID_ARG;
  const bool dfs = dfsMode(obj);
  optionBlock* b = obj->options;
  // The compiler's own codes are returned unmapped here; optParseInclExcl translates them.
  return compileExclude(obj, pattern, objChars(obj), dfs ? MX_PLATFORM_DFS : 0,
                        dfs ? &b->dfsDirExList : &b->dirExList);
}

// A file-space name is matched whole: no drive part and no any-depth prefix,
// so that "C:" or "\\SRV\SHARE" names exactly that file space.
static specialChars fsChars(optionObject* obj) {
  // A copy, so that clearing the two characters does not disturb the object's own set.
  specialChars sc = *objChars(obj);
  sc.drivesep = 0;
  sc.leading_dirsep = 0;
  return sc;
}

// A file space is named "\\machine\c$" or "C:": patterns and names are
// both brought to the drive form before they meet (the whole-name
// characters have no drive separator to do that with).
static const char* fsForm(optionObject* obj, const char* name, char* buf, size_t size) {
  return mxUncNameForm(name, buf, size, objChars(obj)) > 0 ? buf : name;
}

int optAddFsExclude(optionObject* obj, const char* pattern) {
  if (badObject(obj) || !pattern) return RC_OPT_INVALID_ARG;
  specialChars sc = fsChars(obj);
  char form[MX_MAX_PATTERN];
  // Both the form buffer and the characters live on this stack frame, which suffices because
  // compileExclude stores only the compiled bytes.
  return compileExclude(obj, fsForm(obj, pattern, form, sizeof form), &sc, 0, &obj->options->fsExList);
}

int optCheckFsIncluded(optionObject* obj, const char* fsName) {
  if (badObject(obj) || !fsName) return INCLEXCL_FS_INCLUDED;
  UpperName name(fsName);
  // Without memory for the upper-cased name the file space counts as included, as it does for a
  // missing object or name.
  if (!name.text) return INCLEXCL_FS_INCLUDED;
  specialChars sc = fsChars(obj);
  char form[MX_MAX_PATTERN];
  const char* fs = fsForm(obj, name.text, form, sizeof form);
  for (const excludeEntry* e = obj->options->fsExList; e; e = e->next)
    if (mxMatch(e->pattern, fs, &sc)) return 0;
  return INCLEXCL_FS_INCLUDED;
}

int optRemoveInclExclBySource(optionObject* obj, uint8_t sourceBits) {
  if (badObject(obj)) return RC_OPT_INVALID_ARG;
  optionBlock* b = obj->options;
  removeStmts(&b->fileInExList, sourceBits);
  removeStmts(&b->encryptInExList, sourceBits);
  removeStmts(&b->dfsFileInExList, sourceBits);
  removeExcludes(&b->dirExList, sourceBits);
  removeExcludes(&b->dfsDirExList, sourceBits);
  removeExcludes(&b->fsExList, sourceBits);
  // The text nodes carry no source, so they cannot be filtered by sourceBits and are all freed,
  // even when statements of other sources stay in the lists.
  while (optListNode* n = b->inclExclStmtList) {
    b->inclExclStmtList = n->next;
    if (n->data) BXM_FREE(n->data);
    BXM_FREE(n);
  }
  return 0;
}

inclExclStmt* optGetEncryptList(optionObject* obj, int flag) {
  // The list still belongs to the object. A pointer from here can dangle after
  // optRemoveInclExclBySource.
  if (badObject(obj) || flag != 1) return nullptr;
  return obj->options->encryptInExList;
}

int optParseInclExcl(optionObject* obj, const char** cursor, char* name, size_t nameSize,
                     int lineNumber, uint32_t mode, uint32_t func, int apply, uint8_t source) {
  if (badObject(obj) || !cursor) return RC_OPT_INVALID_ARG;
  if (!*cursor) *cursor = "";

  char form[kTextFormSize];
  form[0] = 0;
  // The name need not be terminated within nameSize; strnlen bounds what is read.
  if (name) std::snprintf(form, sizeof form, "%.*s", (int)strnlen(name, nameSize), name);
  textAppend(form, " \"");

  char pattern[PARSE_RAW_TOKEN_MAX + 1];
  int rc = parseNextToken(cursor, pattern, sizeof pattern);
  if (rc == RC_UNCLOSED_QUOTE) return RC_OPT_UNCLOSED_QUOTE;
  // An empty pattern and one of more than 1024 characters give the same error, before anything is
  // compiled or allocated.
  if (rc != 0 || pattern[0] == 0 || std::strlen(pattern) > INCLEXCL_PATTERN_MAX) return RC_OPT_INVALID;
  // The text form takes the pattern before it is upper-cased, so listings show it as written:
  // c:\temp stays lower-case there while C:\TEMP is compiled.
  textAppend(form, pattern);
  strUpper(pattern);
  if (!apply) return 0;

  optionBlock* b = obj->options;
  if (func == INCLEXCL_FUNC_DIR) {
    rc = optAddDirExclude(obj, pattern);
    if (rc == RC_MX_NO_ROOM || rc == RC_MX_OPEN) rc = mapCompileError(rc);
    if (rc) return rc;
    // After a successful add the new entry is the head of its list, which is how its source can be
    // filled in here.
    excludeEntry* e = dfsMode(obj) ? b->dfsDirExList : b->dirExList;
    e->source = source;
    textAppend(form, "\"");
  } else if (func == INCLEXCL_FUNC_FS) {
    // Compiled here, as EXCLUDE.DIR is: nothing else would ever add the
    // statement to the file-space excludes the backup drivers test.
    rc = optAddFsExclude(obj, pattern);
    if (rc == RC_MX_NO_ROOM || rc == RC_MX_OPEN) rc = mapCompileError(rc);
    if (rc) return rc;
    b->fsExList->source = source;
    textAppend(form, "\"");
  } else {
    // The class name is read before the statement is added, so that a bad
    // one leaves no statement behind.
    char mc[OPT_LONGTEXT_SIZE];
    mc[0] = 0;
    if (mode == INCLEXCL_INCLUDE) {
      rc = parseNextToken(cursor, mc, sizeof mc);
      if (rc == RC_UNCLOSED_QUOTE) return RC_OPT_UNCLOSED_QUOTE;
      if (rc) return RC_OPT_INVALID;
    }
    // The old head is remembered because a duplicate in DFS mode returns 0 without adding
    // anything. An unchanged head then means there is no new statement, and the existing one keeps
    // its class and line number.
    inclExclStmt** head = stmtList(obj, func);
    inclExclStmt* before = *head;
    rc = optAddInclExcl(obj, 1, pattern, mode, func, source);
    // Leaves before the text node is made, so an equal statement is not listed twice.
    if (rc == RC_DATA_PRESENT) return 0;
    if (rc) return rc;
    inclExclStmt* added = *head != before ? *head : nullptr;
    if (added) added->source = source;
    obj->priv->hitInclExcl = 1;
    if (mode == INCLEXCL_INCLUDE) {
      textAppend(form, "\" ");
      textAppend(form, mc);
      if (added) {
        // The new name is allocated before the old one is freed, so on failure the listed
        // statement still has a valid class name.
        char* upper = BXM_STRDUP(mc);
        if (!upper) return RC_NO_MEMORY;
        strUpper(upper);
        BXM_FREE(added->mcName);
        added->mcName = upper;
        added->lineNumber = lineNumber;
      }
    } else {
      textAppend(form, "\"");
    }
  }

  auto* node = static_cast<optListNode*>(BXM_ALLOC(sizeof(optListNode)));
  char* text = BXM_STRDUP(form);
  if (!node || !text) {
    if (node) BXM_FREE(node);
    if (text) BXM_FREE(text);
    return RC_NO_MEMORY;
  }
  node->data = text;
  // Newest first, like the statement lists.
  node->next = b->inclExclStmtList;
  b->inclExclStmtList = node;
  return 0;
}

void inclExclInstall() {
  // These are shared tables, not one object's slots, so the install affects whatever reads them
  // afterwards.
  optForeignOps* f = optGetForeignOps();
  f->optAddInclExcl = optAddInclExcl;
  f->optAddDirExclude = optAddDirExclude;
  f->optAddFsExclude = optAddFsExclude;
  f->optCheckFsIncluded = optCheckFsIncluded;
  f->optConvertPattern = optConvertPattern;
  f->optRemoveInclExclBySource = optRemoveInclExclBySource;
  f->optGetEncryptList = optGetEncryptList;
  optGetValueSeams()->inclExcl = optParseInclExcl;
}

int psqMatchInclExclLists(const inclExclStmt* fileList, const inclExclStmt* dfsList,
                          void* defaultClass, const char* name, void** outClass, int objectKind,
                          int selector) {
  // Set before any early return, so the caller gets the default class even for a null name or when
  // memory runs out.
  if (outClass) *outClass = defaultClass;
  if (!name) return INCLEXCL_DEFAULT;
  UpperName upper(name);
  if (!upper.text) return INCLEXCL_DEFAULT;
  const specialChars* sc = globalChars();
  const inclExclStmt* list = selector == INCLEXCL_SELECTOR_DFS ? dfsList : fileList;
  for (const inclExclStmt* s = list; s; s = s->next) {
    // The kind is checked before the costlier pattern match. With an exclude for backup in front
    // of an older include for archive on the same pattern, kind 3 gets -1 from the first and is
    // included by the second, while kind 0 is excluded at once.
    int verdict = stmtVerdict(s, objectKind);
    if (verdict < 0 || !mxMatch(s->pattern, upper.text, sc)) continue;
    if (verdict == INCLEXCL_INCLUDED && outClass && s->mcP) *outClass = s->mcP;
    return verdict;
  }
  return INCLEXCL_DEFAULT;
}

int inclExclEncryptCheck(const inclExclStmt* list, const char* name) {
  if (!name) return 0;
  UpperName upper(name);
  if (!upper.text) return 0;
  const specialChars* sc = globalChars();
  for (const inclExclStmt* s = list; s; s = s->next) {
    // Any include decides once it matches, but an exclude only for all functions or for
    // encryption. An exclude for backup is passed over, so an older encryption include behind it
    // can still apply.
    const bool decides = s->mode == INCLEXCL_INCLUDE ||
                         (s->mode == INCLEXCL_EXCLUDE &&
                          (s->func == INCLEXCL_FUNC_ALL || s->func == INCLEXCL_FUNC_ENCRYPT));
    if (!decides || !mxMatch(s->pattern, upper.text, sc)) continue;
    if (s->mode == INCLEXCL_INCLUDE) return s->func == INCLEXCL_FUNC_ENCRYPT ? INCLEXCL_ENCRYPT : 0;
    return 0;
  }
  return 0;
}

int wildcardMatch(const char* text, size_t textLength, const char* pattern, size_t patternLength) {
  if (!text || !pattern) return 0;
  size_t t = 0, p = 0;
  // Where to resume after a failed try: starP is the pattern position behind the last run, starT
  // the text position that run currently reaches. SIZE_MAX means no run has been seen yet.
  size_t starP = SIZE_MAX, starT = 0;
  while (t < textLength) {
    if (p < patternLength && pattern[p] == WILDCARD_ANY_RUN) {
      while (p < patternLength && pattern[p] == WILDCARD_ANY_RUN) ++p;
      // A run at the end of the pattern takes whatever text is left.
      if (p == patternLength) return 1;
      starP = p;
      starT = t;
      continue;
    }
    const size_t tl = charLenN(text + t, textLength - t);
    if (p < patternLength) {
      if (pattern[p] == WILDCARD_ANY_ONE) {
        t += tl;
        ++p;
        continue;
      }
      const size_t pl = charLenN(pattern + p, patternLength - p);
      // Lengths are compared as well, so a double-byte character never equals a single byte that
      // happens to have the same value as one of its halves.
      if (pl == tl && std::memcmp(text + t, pattern + p, tl) == 0) {
        t += tl;
        p += pl;
        continue;
      }
    }
    if (starP == SIZE_MAX) return 0;
    // Lets the last run swallow one more whole character and tries again. For text ABCBD and the
    // pattern A, run, B, any-one, the first try takes B and C and has text left over; the run then
    // grows over B and C, and the second B and D complete the match.
    starT += charLenN(text + starT, textLength - starT);
    t = starT;
    p = starP;
  }
  while (p < patternLength && pattern[p] == WILDCARD_ANY_RUN) ++p;
  return p == patternLength ? 1 : 0;
}

const char* inclExclModeName(uint32_t mode) {
  switch (mode) {
    case INCLEXCL_INCLUDE:
      return "Incl";
    case INCLEXCL_EXCLUDE:
      return "Excl";
  }
  return "????";
}

const char* inclExclFuncName(uint32_t func) {
  static const char* const names[] = {"All      ", "Archive  ", "Backup   ", "HSM      ",
                                      "HSM Impl ", "Dir      ", "File     ", "File.Backup",
                                      "File.Spacemgmt", "FS       ", "Image    ", "Encrypt    "};
  // Codes start at 1 and the table at 0. The lower bound matters because func is unsigned, and
  // func - 1 would wrap for 0.
  if (func >= 1 && func <= 12) return names[func - 1];
  return "unknown  ";
}
