// The directory tree of one file space: directories and files with their
// attribute records, as the server's inventory arrives (in name order) and
// as the local walk reads it back.  Everything lives in memory pools freed
// as a whole.
//
// A path's first character is its separator ("\dir1\dir2"); each directory
// node keeps its component with that leading separator.  A separator after
// the tree's escape character does not split the path unless the escape is
// itself doubled; the escape is the backslash for the file space ".[Root]"
// and none otherwise.  Siblings and file entries stand in ascending order of
// the string table's compare without case.
#pragma once
#include <cstddef>
#include <cstdint>
#include "fioattrib.h"

#pragma pack(push, 1)
// The attribute record of a node or entry: the object's record and the two
// trailing fields of a record copy.
struct dirAttrRecord {
  fioAttrib attrib;
  uint16_t extra16;
  uint8_t extra8;
};
#pragma pack(pop)

struct dirEntry {
  dirEntry* next;
  dirAttrRecord attributes;
  char name[1];  // NUL-terminated, allocated to its length
};

#define DIRNODE_HAS_ATTRIBUTES 0x01

struct dirNode {
  dirNode* next;       // next sibling
  dirNode* child;      // first child
  // Hints, kept in a parent's first child only.
  dirNode* tail;        // the last child
  dirNode* tailLink;    // the node the tail was linked after (the parent when first)
  dirNode* cursor;      // the child found or inserted last
  dirNode* cursorLink;  // the node before the cursor (the parent when first)
  const char* cursorName;
  const char* tailName;
  dirEntry* files;
  dirEntry* filesTail;
  dirAttrRecord attributes;
  void* reserved;  // always null
  uint32_t flags;  // DIRNODE_HAS_ATTRIBUTES
  char name[1];    // the component with its leading separator
};

#define DIRTREE_PATH_SIZE 1025
#define DIRTREE_WALK_DEPTH 512
#define DIRTREE_WALK_PATH 1281

struct dirTree {
  dirNode* root;
  int entryPool;
  int nodePool;
  dirNode* dirCursor;   // next directory of dirtreeNext (kind 1)
  dirEntry* fileCursor;  // next file entry of dirtreeNext (kind 2)
  char* cachedPath;      // the last path looked up with the cache
  dirNode* cachedParent;  // the node whose children held its last component
  uint32_t fsID;
  char* fsName;
  int32_t lookupMode;
  char lookupPath[DIRTREE_PATH_SIZE];
  char escape;          // '\\' or 0
  dirNode* cachedNode;  // the node of cachedPath (dirCursor serves dirtreeNext)
};

// Results.
#define DIRTREE_RC_ALREADY 1       // dirtreeAddDir: the node had its attributes
#define DIRTREE_RC_MISSING 105     // dirtreeFindMissing
#define DIRTREE_RC_DONE 121        // dirtreeWalk

// The tree, or null (error-log messages 20465 to 20467); a name that cannot
// be copied gives message 20468 and a tree without one.
dirTree* dirtreeCreate(uint32_t fsID, const char* fsName);
void dirtreeDestroy(dirTree* tree);
// Finds or makes the directory (and those on the way).  0, 1 when it had
// attributes already (unchanged), 102.  Null attributes clear the flag of a
// node that had none.
int dirtreeAddDir(dirTree* tree, const char* path, const dirAttrRecord* attributes);
// Adds (or replaces the attributes of) a file entry of the directory.  0,
// -1 when the entry cannot be allocated, 102 when a directory node cannot.
int dirtreeAddFile(dirTree* tree, const char* dirPath, const char* name, const dirAttrRecord* attributes);
// Makes the directory current for dirtreeNext: 1, or 0 (both cursors null)
// when it is not there.  Null: the root itself is next (kind 1).
int dirtreeSetCurrent(dirTree* tree, const char* path);
// Kind 1: the next directory (its record copied out), kind 2: the next file
// entry; the name, or null at the end (and for another kind, message 20472).
const char* dirtreeNext(dirTree* tree, int kind, dirAttrRecord* attributes);
// For every object under the directory: its file entries, then each
// subdirectory's objects followed by the subdirectory (when it has
// attributes).  fn(context, directory path, name, attributes); the first
// non-zero answer stops the walk and is returned; 0 for a directory not in
// the tree; 102 for a path longer than DIRTREE_WALK_PATH.
typedef int (*dirtreeVisitFn)(void* context, const char* dirPath, const char* name, const dirAttrRecord* attributes);
int dirtreeForEachUnder(dirTree* tree, const char* dirPath, dirtreeVisitFn fn, void* context);
// Follows the path's components: 0 (out empty) when every one is known with
// attributes, else 105 with out holding the path up to the first that is
// not; 102 when out (size bytes) cannot hold it.
int dirtreeFindMissing(dirTree* tree, const char* path, char* out, size_t size);
// Depth-first pre-order over the directory nodes: the first call (with the
// tree) gives the root, later calls (with null) the next node.  0, 121 at
// the end, 102 when the walk's buffers cannot be had or a path or depth
// passes them.  One walk at a time in the process.
int dirtreeWalk(dirTree* tree, const char** parentPath, const char** name, const dirAttrRecord** attributes,
                void** reserved, int* depth, int* last);
// The pool file entries come from from now on; the previous one.
int dirtreeSetEntryPool(dirTree* tree, int pool);
// lookupPath while the lookup mode is set, else the cached path.
int dirtreeCurrentPath(dirTree* tree, const char** path);
int dirtreeSetLookupMode(dirTree* tree, int value);
// Every node name to the trace (GENERAL), 3 blanks per level.
void dirtreeDump(dirTree* tree);
