/*
 * Keeps a tree of directory nodes and sorted file entries for one file space and offers adding,
 * listing, walking and searching it. Paths are cut into components by Splitter, and child resolves
 * each one under its parent, so findOrCreate reaches a node by repeating that step from the root.
 * The tree also holds the last cached path and the listing cursors. A cached lookup that walks the
 * path stores into dirCursor, so adding directories between dirtreeSetCurrent and dirtreeNext
 * moves the directory listing. dirtreeWalk keeps its position in gWalk, outside the tree.
 */
#include "dirtree.h"
#include <cstddef>
#include <cstdio>
#include <cstring>
#include "errlog.h"
#include "fspec.h"
#include "mempool.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "trace.h"

namespace {

int cmpNoCase(const char* a, const char* b) { return nlGetStrTable()->strICmp(a, b); }

void logMsgNum(unsigned num, ...) {
  char text[NL_OUTBUF_SIZE];
  va_list ap;
  va_start(ap, num);
  // The text starts empty so that the test below has a defined value, and nothing is logged when
  // no message text was produced.
  text[0] = '\0';
  nlVSPrintMsg(text, num, ap);
  va_end(ap);
  if (text[0]) LogMsg(text);
}

dirNode* newNode(dirTree* t, const char* name, size_t len) {
  // The block ends right after the name's NUL and can be smaller than sizeof(dirNode), so a node
  // must not be copied as a whole struct. The name comes with a length because callers may pass
  // part of a longer string.
  auto* n = static_cast<dirNode*>(mpAlloc(t->nodePool, (int)(offsetof(dirNode, name) + len + 1)));
  if (!n) {
    logMsgNum(20480);
    return nullptr;
  }
  std::memset(n, 0, offsetof(dirNode, name));
  std::memcpy(n->name, name, len);
  n->name[len] = '\0';
  return n;
}

// Only pointers are dropped here: the cached path's text belongs to the node pool and goes with
// it. fileCursor is left as it was.
void resetCache(dirTree* t) {
  t->cachedPath = nullptr;
  t->cachedParent = nullptr;
  t->cachedNode = nullptr;
  t->dirCursor = nullptr;
  t->lookupPath[0] = '\0';
}

// The components of a path: [start, end) of each, separators honouring the
// escape character.
struct Splitter {
  const char* p;
  size_t len;
  char sep;
  char escape;
  size_t at = 0;
  // With '/' as separator and a backslash as escape, the second '/' of "/a\/b" does not split,
  // because one escape stands before it. In "/a\\/b" the escape is itself escaped, so the path
  // splits into "/a\\" and "/b".
  bool splits(size_t i) const {
    if (p[i] != sep) return false;
    if (!escape || i == 0 || p[i - 1] != escape) return true;
    return i >= 2 && p[i - 2] == escape;
  }
  // The next component; false at the end.
  bool next(size_t* start, size_t* end) {
    if (at >= len) return false;
    *start = at;
    // The search starts one past the component's own leading separator, which therefore stays in
    // it: "/a/b" gives [0,2) and [2,4), that is "/a" and "/b".
    size_t i = at + 1;
    while (i < len && !splits(i)) ++i;
    *end = i;
    at = i;
    return true;
  }
};

enum { FIND = 0, CREATE = 1 };

// Finds (or creates) one component under the parent; 0 with the node, 1 not
// found (find mode), 102.
int child(dirTree* t, dirNode* parent, const char* comp, size_t len, int mode, dirNode** out) {
  char name[DIRTREE_WALK_PATH];
  if (len >= sizeof name) return 102;
  // The component is a slice of the path, while the compare needs a terminated string, hence this
  // copy.
  std::memcpy(name, comp, len);
  name[len] = '\0';
  dirNode* F = parent->child;
  if (!F) {
    if (mode == FIND) return 1;
    dirNode* n = newNode(t, name, len);
    if (!n) return 102;
    parent->child = n;
    n->tail = n->cursor = n;
    n->tailLink = n->cursorLink = parent;
    n->tailName = n->cursorName = n->name;
    *out = n;
    return 0;
  }
  dirNode* found = nullptr;
  dirNode* foundLink = nullptr;  // the node before the one found, when known
  dirNode* prev = nullptr;       // the node the new one goes after (null: first)
  bool afterTail = false;
  // Searches the sorted siblings from start up to, but not including, stop. It ends at a match, or
  // leaves prev at the node the new name belongs after; meeting a greater name ends it early,
  // which is right only while the siblings stay sorted.
  auto scan = [&](dirNode* start, dirNode* startPrev, dirNode* stop) {
    prev = startPrev;
    for (dirNode* s = start; s && s != stop; s = s->next) {
      int c = cmpNoCase(name, s->name);
      if (c == 0) {
        found = s;
        foundLink = prev ? prev : parent;
        return;
      }
      if (c < 0) return;
      prev = s;
    }
  };
  // The cursor splits the sorted list in two, so one compare tells which half to search. With
  // children /a, /c, /f and the cursor on /c, /b scans only from /a up to /c, /d scans from after
  // /c up to the tail, and /g is compared with cursor and tail and goes straight to the end.
  int c = F->cursorName ? cmpNoCase(name, F->cursorName) : -1;
  if (F->cursorName && c == 0) {
    found = F->cursor;
    foundLink = F->cursorLink;
  } else if (F->cursorName && c > 0) {
    if (F->cursor == F->tail) {
      afterTail = true;
    } else {
      int ct = F->tailName ? cmpNoCase(name, F->tailName) : -1;
      if (F->tailName && ct == 0) {
        found = F->tail;
        foundLink = F->tailLink;
      } else if (F->tailName && ct > 0)
        afterTail = true;
      else
        scan(F->cursor->next, F->cursor, F->tailName ? F->tail : nullptr);
    }
  } else {
    scan(F, nullptr, F->cursorName ? F->cursor : nullptr);
  }
  if (!found) {
    if (mode == FIND) return 1;
    dirNode* n = newNode(t, name, len);
    if (!n) return 102;
    if (afterTail) prev = F->tail;
    if (!prev) {
      // A new first child: the hints move into it.
      n->next = F;
      parent->child = n;
      n->tail = F->tail;
      n->tailLink = F->tailLink;
      n->tailName = F->tailName;
      // The hints live in the first child only, so the former one gives them up. F then becomes
      // the new node, and the common code at the end writes the cursor into the right place.
      F->tail = F->tailLink = F->cursor = F->cursorLink = nullptr;
      F->tailName = F->cursorName = nullptr;
      F = n;
      F->cursorLink = parent;
    } else {
      n->next = prev->next;
      prev->next = n;
      F->cursorLink = prev;
      // A node linked after the tail is the new tail. Without this update the next greater name
      // would be linked after the old one and cut this node off the list.
      if (prev == F->tail) {
        F->tailLink = F->tail;
        F->tail = n;
        F->tailName = n->name;
      }
    }
    found = n;
  } else {
    F->cursorLink = foundLink;
  }
  F->cursor = found;
  F->cursorName = found->name;
  *out = found;
  return 0;
}

// The node of the path: 0 with it, 1 not found, 102.  With the cache flag
// (and the lookup mode clear) the last path's parent is found at once.
int findOrCreate(dirTree* t, const char* path, int mode, bool useCache, dirNode** out, dirNode** parentOut) {
  const size_t len = path ? std::strlen(path) : 0;
  // A null path, an empty one and a lone separator all mean the root. The cache is emptied as
  // well, so the root is never the cached path.
  if (len <= 1) {
    resetCache(t);
    *out = t->root;
    if (parentOut) *parentOut = nullptr;
    return 0;
  }
  const char sep = path[0];
  const bool cache = useCache && !t->lookupMode;
  bool sameAsShortened = false;
  // Serves a step up from the last path: with "/a/b" cached, a request for "/a" has length 2,
  // equal to the position of the last separator, so cachedParent is the answer without a walk. The
  // cache still describes "/a/b" afterwards.
  if (cache && t->cachedPath && t->cachedParent) {
    const char* last = std::strrchr(t->cachedPath, sep);
    if (last) {
      const size_t cut = (size_t)(last - t->cachedPath);
      if (cut == len && nlGetStrTable()->strNICmp(path, t->cachedPath, cut) == 0) sameAsShortened = true;
    }
  }
  if (sameAsShortened) {
    *out = t->cachedParent;
    if (parentOut) *parentOut = nullptr;
    return 0;
  }
  Splitter sp{path, len, sep, t->escape};
  dirNode* node = t->root;
  dirNode* parent = nullptr;
  size_t s, e;
  if (t->lookupMode) t->lookupPath[0] = '\0';
  while (sp.next(&s, &e)) {
    dirNode* n = nullptr;
    int rc = child(t, node, path + s, e - s, mode, &n);
    // In create mode, nodes made for earlier components stay in the tree when a later one fails.
    if (rc != 0) return rc;
    if (t->lookupMode) {
      const size_t have = std::strlen(t->lookupPath);
      // The lookup path is built from the stored names, so it shows the spelling of the nodes and
      // not the caller's upper and lower case.
      const size_t add = std::strlen(n->name);
      if (have + add >= sizeof t->lookupPath) return 102;
      std::memcpy(t->lookupPath + have, n->name, add + 1);
    }
    parent = node;
    node = n;
  }
  if (cache) {
    char* copy = mpStrdup(t->nodePool, path);
    // Path, parent and node are replaced together. If the copy fails, the former three remain and
    // still agree with each other.
    if (copy && copy[0]) {
      t->cachedPath = copy;
      t->cachedParent = parent;
      t->cachedNode = node;
      t->dirCursor = node;
    }
  }
  *out = node;
  if (parentOut) *parentOut = parent;
  return 0;
}

// Process-wide state of dirtreeWalk: one walk at a time.
struct WalkState {
  dirTree* tree = nullptr;
  dirNode** stack = nullptr;      // DIRTREE_WALK_DEPTH nodes
  size_t* pathLen = nullptr;      // the parent path's length at each depth
  char* path = nullptr;           // DIRTREE_WALK_PATH bytes
  int depth = -1;
};
WalkState gWalk;

int walkReturn(const char** parentPath, const char** name, const dirAttrRecord** attributes, void** reserved,
               int* depth, int* last) {
  dirNode* n = gWalk.stack[gWalk.depth];
  // Cutting the shared buffer at this depth's length removes what deeper levels appended. The
  // caller gets a pointer into that buffer, so the parent path holds only until the next step of
  // the walk.
  gWalk.path[gWalk.pathLen[gWalk.depth]] = '\0';
  if (parentPath) *parentPath = gWalk.path;
  if (name) *name = n->name;
  if (attributes) *attributes = (n->flags & DIRNODE_HAS_ATTRIBUTES) ? &n->attributes : nullptr;
  if (reserved) *reserved = n->reserved;
  if (depth) *depth = gWalk.depth;
  if (last) *last = n->next == nullptr ? 1 : 0;
  return 0;
}

void dumpNode(const dirNode* n, int level) {
  for (; n; n = n->next) {
    tracePrintf(ORVA_FILE, __LINE__, "%*s%s\n", 3 * level, "", n->name);
    if (n->child) dumpNode(n->child, level + 1);
  }
}

// The visit of one object: the copy takes the directory and the name.
int visit(fileSpec* copy, const char* path, const char* name, const dirAttrRecord* attributes, dirtreeVisitFn fn,
          void* ctx) {
  // One fileSpec is reused for each object, so the callback sees its names change from one call to
  // the next.
  if (fmSetHl(copy, path) != 0 || fmSetLl(copy, name) != 0) return 102;
  return fn(ctx, copy, attributes);
}

int forEach(dirTree* t, dirNode* dir, char* path, size_t pathLen, fileSpec* copy, dirtreeVisitFn fn, void* ctx) {
  for (dirEntry* e = dir->files; e; e = e->next)
    if (int rc = visit(copy, path, e->name, &e->attributes, fn, ctx)) return rc;
  for (dirNode* c = dir->child; c; c = c->next) {
    const size_t add = std::strlen(c->name);
    if (pathLen + add >= DIRTREE_WALK_PATH) return 102;
    std::memcpy(path + pathLen, c->name, add + 1);
    int rc = forEach(t, c, path, pathLen + add, copy, fn, ctx);
    // The path is cut back to the parent before the directory itself is visited, since it is
    // reported as a name within its parent, after its contents.
    path[pathLen] = '\0';
    if (rc) return rc;
    if (c->flags & DIRNODE_HAS_ATTRIBUTES)
      if (int r = visit(copy, path, c->name, &c->attributes, fn, ctx)) return r;
  }
  return 0;
}

}  // namespace

dirTree* dirtreeCreate(uint32_t fsID, const char* fsName) {
  int pool = mpCreate(32);
  if (pool == MEMPOOL_INVALID) {
    logMsgNum(20465);
    return nullptr;
  }
  auto* t = static_cast<dirTree*>(mpAlloc(pool, sizeof(dirTree)));
  if (!t) {
    logMsgNum(20466);
    mpDestroy(pool);
    return nullptr;
  }
  std::memset(t, 0, sizeof *t);
  // Nodes and file entries share one pool until dirtreeSetEntryPool changes it. The tree structure
  // itself lies in that pool too.
  t->nodePool = t->entryPool = pool;
  t->root = newNode(t, "", 0);
  if (!t->root) {
    logMsgNum(20467);
    mpDestroy(pool);
    return nullptr;
  }
  t->fsID = fsID;
  if (fsName) {
    t->fsName = mpStrdup(pool, fsName);
    if (!t->fsName) logMsgNum(20468, fsName);
  }
  t->escape = t->fsName && std::strcmp(t->fsName, ".[Root]") == 0 ? '\\' : 0;
  return t;
}

void dirtreeDestroy(dirTree* t) {
  if (!t) return;
  // The walk's buffers come from this tree's pool, so an unfinished walk is forgotten before the
  // pool goes.
  if (gWalk.tree == t) gWalk = WalkState{};
  // A separate entry pool set through dirtreeSetEntryPool is not destroyed here; it remains the
  // caller's to release.
  mpDestroy(t->nodePool);
}

int dirtreeAddDir(dirTree* t, const char* path, const dirAttrRecord* attributes) {
  if (!t) return 102;
  dirNode* n = nullptr;
  int rc = findOrCreate(t, path, CREATE, true, &n, nullptr);
  if (rc != 0) return 102;
  // A node made only as a step towards a deeper path has no flag yet, so it can still receive its
  // attributes here once.
  if (n->flags & DIRNODE_HAS_ATTRIBUTES) return DIRTREE_RC_ALREADY;
  if (attributes) {
    n->attributes = *attributes;
    n->flags |= DIRNODE_HAS_ATTRIBUTES;
  } else {
    n->flags &= ~DIRNODE_HAS_ATTRIBUTES;
  }
  return 0;
}

int dirtreeAddFile(dirTree* t, const char* dirPath, const char* name, const dirAttrRecord* attributes) {
  if (!t || !name || !attributes) return 102;
  dirNode* dir = nullptr;
  if (t->cachedPath && t->cachedNode && dirPath && cmpNoCase(dirPath, t->cachedPath) == 0) {
    dir = t->cachedNode;
  } else {
    // Emptying the cache first rules out the step-up shortcut in findOrCreate, which would leave
    // the old path cached. The full walk caches this directory instead, and the following files of
    // the same directory find it at once.
    resetCache(t);
    if (findOrCreate(t, dirPath, CREATE, true, &dir, nullptr) != 0) return 102;
  }
  dirEntry* tail = dir->filesTail;
  // The server answers in name order: most names go after the last one.
  const int tailOrder = tail ? cmpNoCase(name, tail->name) : -1;
  if (tail && tailOrder == 0) {
    tail->attributes = *attributes;
    return 0;
  }
  dirEntry* prev = nullptr;
  dirEntry* at = dir->files;
  if (tail && tailOrder > 0) {
    prev = tail;
    at = nullptr;
  } else {
    for (; at; prev = at, at = at->next) {
      int c = cmpNoCase(name, at->name);
      if (c == 0) {
        at->attributes = *attributes;
        return 0;
      }
      if (c < 0) break;
    }
  }
  const size_t len = std::strlen(name);
  auto* e = static_cast<dirEntry*>(mpAlloc(t->entryPool, (int)(offsetof(dirEntry, name) + len + 1)));
  if (!e) return -1;
  e->attributes = *attributes;
  std::memcpy(e->name, name, len + 1);
  e->next = at;
  if (prev)
    prev->next = e;
  else
    dir->files = e;
  // No successor means the entry is the last one, which also covers the first entry of an empty
  // directory.
  if (!at) dir->filesTail = e;
  return 0;
}

int dirtreeSetCurrent(dirTree* t, const char* path) {
  if (!t) return 0;
  if (!path) {
    resetCache(t);
    t->dirCursor = t->root;
    t->fileCursor = nullptr;
    return 1;
  }
  dirNode* n = nullptr;
  if (findOrCreate(t, path, FIND, true, &n, nullptr) != 0) {
    t->dirCursor = nullptr;
    t->fileCursor = nullptr;
    return 0;
  }
  // This replaces the value findOrCreate left in dirCursor: the listing starts at the first child,
  // not at the directory itself.
  t->dirCursor = n->child;
  t->fileCursor = n->files;
  return 1;
}

const char* dirtreeNext(dirTree* t, int kind, dirAttrRecord* attributes) {
  if (!t) return nullptr;
  if (kind == 1) {
    dirNode* n = t->dirCursor;
    if (!n) return nullptr;
    if (attributes) *attributes = n->attributes;
    t->dirCursor = n->next;
    return n->name;
  }
  if (kind == 2) {
    dirEntry* e = t->fileCursor;
    if (!e) return nullptr;
    if (attributes) *attributes = e->attributes;
    t->fileCursor = e->next;
    return e->name;
  }
  logMsgNum(20472, kind);
  return nullptr;
}

int dirtreeForEachUnder(dirTree* t, const fileSpec* spec, dirtreeVisitFn fn, void* context) {
  if (!t || !fn || !spec) return 0;
  char path[DIRTREE_WALK_PATH];
  const int n = snprintf(path, sizeof path, "%s%s", spec->hl ? spec->hl : "", spec->ll ? spec->ll : "");
  if (n < 0 || (size_t)n >= sizeof path) return 102;
  dirNode* dir = nullptr;
  if (findOrCreate(t, path, FIND, false, &dir, nullptr) != 0) return 0;
  // A lone separator is cut to an empty path because child names bring their own: "/" followed by
  // "/a" would otherwise become "//a".
  const size_t len = n > 1 ? (size_t)n : 0;
  path[len] = '\0';
  // One copy for the walk, in a pool of its own that goes with it.
  const int pool = mpCreate(4);
  fileSpec* copy = pool == MEMPOOL_INVALID ? nullptr : fmCopyFileSpecToPool(pool, spec);
  int rc = copy ? forEach(t, dir, path, len, copy, fn, context) : 102;
  if (pool != MEMPOOL_INVALID) mpDestroy(pool);
  return rc;
}

int dirtreeFindMissing(dirTree* t, const char* path, char* out, size_t size) {
  if (!out || size == 0) return 102;
  out[0] = '\0';
  if (!t || !path) return DIRTREE_RC_MISSING;
  const size_t len = std::strlen(path);
  if (len <= 1) return 0;
  Splitter sp{path, len, path[0], t->escape};
  dirNode* node = t->root;
  size_t s, e, have = 0;
  while (sp.next(&s, &e)) {
    // The component is appended before it is checked, so out ends with the missing one: if only
    // "/a" has attributes, "/a/b/c" gives "/a/b". The compare keeps one byte for the NUL.
    if (have + (e - s) >= size) return 102;
    std::memcpy(out + have, path + s, e - s);
    have += e - s;
    out[have] = '\0';
    dirNode* n = nullptr;
    if (child(t, node, path + s, e - s, FIND, &n) != 0 || !(n->flags & DIRNODE_HAS_ATTRIBUTES))
      return DIRTREE_RC_MISSING;
    node = n;
  }
  out[0] = '\0';
  return 0;
}

int dirtreeWalk(dirTree* t, const char** parentPath, const char** name, const dirAttrRecord** attributes,
                void** reserved, int* depth, int* last) {
  if (t) {
    gWalk = WalkState{};
    gWalk.stack = static_cast<dirNode**>(mpAlloc(t->nodePool, DIRTREE_WALK_DEPTH * (int)sizeof(dirNode*)));
    gWalk.pathLen = static_cast<size_t*>(mpAlloc(t->nodePool, DIRTREE_WALK_DEPTH * (int)sizeof(size_t)));
    gWalk.path = static_cast<char*>(mpAlloc(t->nodePool, DIRTREE_WALK_PATH));
    if (!gWalk.stack || !gWalk.pathLen || !gWalk.path) {
      gWalk = WalkState{};
      return 102;
    }
    gWalk.tree = t;
    gWalk.depth = 0;
    gWalk.stack[0] = t->root;
    gWalk.pathLen[0] = 0;
    return walkReturn(parentPath, name, attributes, reserved, depth, last);
  }
  if (!gWalk.tree || gWalk.depth < 0) return DIRTREE_RC_DONE;
  dirNode* cur = gWalk.stack[gWalk.depth];
  if (cur->child) {
    // Both limits are tested before the walk's state changes, so after 102 it still stands on the
    // same node.
    if (gWalk.depth + 1 >= DIRTREE_WALK_DEPTH) return 102;
    const size_t base = gWalk.pathLen[gWalk.depth];
    const size_t add = std::strlen(cur->name);
    if (base + add >= DIRTREE_WALK_PATH) return 102;
    // The root's name is empty, so its children report an empty parent path at depth 1; below "/a"
    // the parent path is "/a" at depth 2.
    std::memcpy(gWalk.path + base, cur->name, add);
    ++gWalk.depth;
    gWalk.stack[gWalk.depth] = cur->child;
    gWalk.pathLen[gWalk.depth] = base + add;
    return walkReturn(parentPath, name, attributes, reserved, depth, last);
  }
  while (gWalk.depth >= 0) {
    dirNode* n = gWalk.stack[gWalk.depth];
    if (n->next) {
      // A sibling has the same parent, so the path length at this depth stays valid.
      gWalk.stack[gWalk.depth] = n->next;
      return walkReturn(parentPath, name, attributes, reserved, depth, last);
    }
    --gWalk.depth;
  }
  return DIRTREE_RC_DONE;
}

// Entries added earlier stay in the previous pool, which must therefore live as long as the tree
// still uses them.
int dirtreeSetEntryPool(dirTree* t, int pool) {
  if (!t) return MEMPOOL_INVALID;
  int old = t->entryPool;
  t->entryPool = pool;
  return old;
}

int dirtreeCurrentPath(dirTree* t, const char** path) {
  if (!t || !path) return 0;
  *path = t->lookupMode ? t->lookupPath : t->cachedPath;
  return 0;
}

int dirtreeSetLookupMode(dirTree* t, int value) {
  // While the value is not zero, findOrCreate neither reads nor updates the path cache, but what
  // was cached before is kept.
  if (t) t->lookupMode = value;
  return 0;
}

void dirtreeDump(dirTree* t) {
  if (!t || !TRACE_ON(TR_GENERAL)) return;
  dumpNode(t->root, 0);
}
