// The restore query: asks the server which stored objects match a request,
// decides for each answer whether it is wanted and where it goes, adds the
// directories the restore needs, and keeps the wanted ones in the context's
// restore list; and the orderings the transfer requests them in.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include "rcontext.h"

struct sAttr;

#define RP_LIST_STEP 1024
#define RP_POOL_KB 52
#define RP_ANSWER_PROGRESS 1000
#define RP_RC_BAD_NAME 122   // a server name that would leave its root

// 0 (also when nothing matched: objectsFound says), 2, 101 or a code.
int rpQueryRestoreSpec(rmRestoreCtx* ctx, rmRestoreSpec* request);
// An object whose answer is known; facts may be null (a single object named
// by the operand).  0, 101 or a code.
int rpAddSingleObject(rmRestoreCtx* ctx, rmRestoreSpec* request, const char* hl, const char* ll,
                      const fioAttrib* attrib, const sAttr* facts, int isBase);
// Reads answers to the end; archive 1 reads ArchQryResp.
int rpReadQueryAnswers(rmRestoreCtx* ctx, rmRestoreSpec* request, fileSpec* src, fileSpec* dest, dirTree* tree,
                       int archive);
// Appends one entry: 0, 131 busy, 102 (the list is then dropped).
int rpAddEntry(rmRestoreCtx* ctx, rmRestoreSpec* request, uint32_t fsID, const char* hl, const char* ll,
               const char* destFs, const char* destHl, const char* destLl, const fioAttrib* attrib,
               const sAttr* facts, int isBase, rpListEntry** out);
int rpFinishRestoreSpec(rmRestoreCtx* ctx);
void rpFillStatusRecord(rmRestoreCtx* ctx, rpListEntry* e);
// Points the status record's names at empty texts: for when what they
// pointed at is freed.
void rpClearStatusNames(rmRestoreCtx* ctx);

// The destination names of one server object.  tailAt is where the part of
// the server path below the source's parent starts (the source's last
// delimiter).  0, or RP_RC_BAD_NAME for a name that would leave the root.
struct rpDest {
  char fs[RST_NAME_SIZE];
  char hl[RST_NAME_SIZE];
  char ll[RST_NAME_SIZE];
};
int rpDestNames(rmRestoreSpec* request, const fileSpec* dest, const char* hl, const char* ll, rpDest* out);
int rpWantDirectory(rmRestoreSpec* request, const fileSpec* dest, const rpDest* computed, const char* hl,
                    const char* ll);
// 1 when a server high- or low-level name is safe to put under a root: no
// ".." component, no ':' and no second delimiter after the leading one.
int rpServerNameSafe(const char* name, char delimiter);
// A preserved part of a server path as it may follow a destination
// directory: from a delimiter on (a part that begins inside a component is
// cut to its next delimiter), so that it cannot name a sibling.
std::string rpPreservedPart(const std::string& part, char delimiter);

// Orderings of the context's restore list.
void rpSortEntriesByName(rmRestoreCtx* ctx);
void rpSortByRestoreOrder(rmRestoreCtx* ctx);
void rpKeepFirstPerName(rmRestoreCtx* ctx, int mode);
void rpSortLeadingDirs(rmRestoreCtx* ctx);
void rpSortDirectoryForm(rmRestoreCtx* ctx);
void rpPairSubfileEntries(rmRestoreCtx* ctx);
// The entries a pick list shows: those that are not the base of a pair
// (counted, so that a pair record without its base in the list cannot
// make the count short of the entries).
uint32_t rpCountPickItems(const rmRestoreCtx* ctx);
// 1 file (or like one), 2 directory, from the entry's attribute record.
int rpEntryType(const rpListEntry* e);
