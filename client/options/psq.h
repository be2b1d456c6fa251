// The policy set: the node's policy domain with its management classes and
// their copy groups as the server sends them, the bindings of the include
// statements, ARCHMC, DIRMC and the directory archive class to classes of
// the set, and the binding of the backup-restore engine's objects.
//
// A set lives in a memory pool of its own.  Every pointer this unit binds
// into a set (the option block's class records and the include statements'
// classes) is cleared when that set goes, so nothing keeps pointing into a
// freed pool; a new query binds them again.
//
// 64-bit layout: the class records hold pointers; the 4-byte class field of
// the attribute record carries a class handle (psqClassHandle) instead.
#pragma once
#include <cstddef>
#include <cstdint>
#include "bindrec.h"
#include "datetime.h"

struct sess;
struct optionBlock;
struct optMcRef;
struct inclExclStmt;
struct excludeEntry;
struct fioAttrib;

// Results.
#define RC_PSQ_TWO_BACKUP_GROUPS 181   // a class with a second backup copy group
#define RC_PSQ_TWO_ARCHIVE_GROUPS 182  // a class with a second archive copy group
#define RC_PSQ_NO_DEFAULT_CLASS 183    // the default class is not in the set
#define RC_PSQ_ARCHMC_UNKNOWN 187      // ARCHMC names no class (the binding goes on)
#define RC_PSQ_DIRMC_UNKNOWN 189       // DIRMC names no class
#define RC_PSQ_DIRMC_NO_BACKUP 190     // DIRMC names a class without a backup copy group
#define RC_PSQ_BAD_ITEM 136            // an unknown or malformed item
#define RC_PSQ_INVALID_ARG 109         // no object, or a session without an option block

// Item codes.
enum psqItemCode : uint16_t {
  PSI_DOMAIN_NAME = 2010,
  PSI_SET_NAME = 2020,
  PSI_ACTIVATION = 2030,
  PSI_DEFAULT_NAME = 2040,
  PSI_DEFAULT_ID = 2050,
  PSI_GRACE_ID = 2060,
  PSI_SET_VALUE1 = 2070,
  PSI_SET_VALUE2 = 2080,
  PSI_CLASS = 3000,
  PSI_CLASS_NAME = 3010,
  PSI_CLASS_ID = 3020,
  PSI_CLASS_DESCRIPTION = 3030,
  PSI_CLASS_TECHNIQUE = 3040,
  PSI_CLASS_VALUE = 3050,
  PSI_CLASS_FLAG1 = 3060,
  PSI_CLASS_TEXT = 3070,
  PSI_CLASS_FLAG2 = 3080,
  PSI_BACKUP_GROUP = 4000,
  PSI_ARCHIVE_GROUP = 4001,
  PSI_CG_NAME = 4010,
  PSI_CG_ID = 4020,
  PSI_CG_FREQUENCY = 4030,
  PSI_CG_BACKUP_VALUE1 = 4040,
  PSI_CG_BACKUP_VALUE2 = 4050,
  PSI_CG_BACKUP_VALUE3 = 4060,
  PSI_CG_BACKUP_VALUE4 = 4070,
  PSI_CG_ARCHIVE_VALUE = 4080,
  PSI_CG_SERIALIZATION = 4090,
  PSI_CG_MODE = 4100,
  PSI_CG_DESTINATION = 4110,
  PSI_CG_LANFREE = 4120,
};
#define PSI_HEADER_SIZE 4

// The names the set gives its own classes.
#define PSQ_DEFAULT_NAME "DEFAULT"
#define PSQ_UNKNOWN_NAME "<Unknown>"
#define PSQ_GRACE_NAME "<Grace Period>"

// Copy-group modes (4100) and the value the directory class rule sets apart.
#define PSQ_MODE_MODIFIED 1
#define PSQ_MODE_ABSOLUTE 2

struct backupCopyGroup {
  char* name;
  uint32_t id;
  uint16_t frequency;
  uint16_t values[4];      // 4040, 4050, 4060, 4070
  uint8_t serialization;   // 1 Static, 2 Shared Static, 3 Shared Dynamic, other Dynamic
  uint8_t mode;            // 1 Modified, other Absolute
  char* destination;
  uint32_t bLanFreeDest;   // 0 or 1
};

struct archiveCopyGroup {
  char* name;
  uint32_t id;
  uint16_t frequency;
  uint16_t value;          // 4080
  uint8_t serialization;
  uint8_t mode;
  char* destination;
  uint32_t bLanFreeDest;
  archiveCopyGroup* next;
};

struct mgmtClass {
  backupCopyGroup* backupCG;
  archiveCopyGroup* archiveCG;
  uint32_t id;
  char* name;
  char* description;
  uint8_t technique;       // 1 Auto, 2 Selective, 3 None
  uint16_t value;          // 3050
  uint8_t flag1;           // 3060, true when 1
  char* text;              // 3070, null when absent
  uint8_t flag2;           // 3080, true when not 0
  mgmtClass* next;
  uint32_t handle;         // what the attribute record carries for the class
};

struct policySet {
  char* domainName;
  char* setName;
  char* defaultClassName;
  uint32_t defaultClassId;
  uint32_t graceClassId;
  uint16_t value1;         // 2070
  uint16_t value2;         // 2080
  DateTime activation;
  uint16_t classCount;
  uint16_t longestName;    // starts at the length of "<Grace Period>"
  int32_t backupSeen;
  int32_t archiveSeen;
  mgmtClass* classes;      // newest first
  mgmtClass* defaultClass; // the copy named "DEFAULT"
  mgmtClass* unknownClass;
  mgmtClass* graceClass;
  int32_t pool;
};

// The kinds of the pointers into the option block.
enum {
  PSQ_REF_FILE_LIST = 1,     // fileInExList
  PSQ_REF_DIR_EXCLUDES = 2,  // dirExList
  PSQ_REF_FS_EXCLUDES = 3,   // fsExList
  PSQ_REF_DFS_LIST = 4,      // dfsFileInExList
  PSQ_REF_DFS_DIR_EXCLUDES = 5,
  PSQ_REF_ARCHMC = 6,
  PSQ_REF_DIRMC = 7,
  PSQ_REF_DIRARCHMC = 8,
};

struct psqPrivate;

struct psqObj {
  int (*psqSetObjectFromVerbPsDataBuf)(psqObj* o, int codePageType, const unsigned char* data,
                                       uint32_t length);                           // 0
  int (*psqQuery)(psqObj* o, sess* s, const char* nodeName);                       // 1
  void (*psqEnable)(psqObj* o);                                                    // 2
  void (*psqDisable)(psqObj* o);                                                   // 3
  mgmtClass* (*psqFindMC)(psqObj* o, const char* name, int otherNode);             // 4
  mgmtClass* (*psqFindMCById)(psqObj* o, uint32_t id, int otherNode);              // 5
  const char* (*psqGetMCName)(psqObj* o, uint32_t id, int otherNode);              // 6
  policySet* (*psqGetPolicySet)(psqObj* o, int otherNode);                         // 7
  char** (*psqListMCNames)(psqObj* o, int otherNode);                              // 8
  void (*psqSetClassRef)(psqObj* o, int kind, optMcRef* ref);                      // 9
  optMcRef* (*psqGetClassRef)(psqObj* o, int kind);                                // 10
  void (*psqSetList)(psqObj* o, int kind, inclExclStmt** list);                    // 11
  inclExclStmt* (*psqGetList)(psqObj* o, int kind);                                // 12
  void (*psqSetExcludeList)(psqObj* o, int kind, excludeEntry** list);             // 13
  excludeEntry* (*psqGetExcludeList)(psqObj* o, int kind);                         // 14
  void (*psqInitRefs)(psqObj* o, optionBlock* block);                              // 15
  psqPrivate* priv;
};

// A new object (null without memory); with a block the eight pointers come
// from it.
psqObj* new_PsqObj(optionBlock* block);
// Clears what is bound into its sets, destroys their pools and frees the
// object.  Null does nothing.
void delete_PsqObj(psqObj* o);

// The session's policy-set entries (sessUnitOps.newPolicySet and
// deletePolicySet, sessCtlOps.psqQuery, psqEnable, psqDisable).
void* psqNewForSession(optionBlock* block);
void psqDeleteForSession(void* psq);
int psqQueryForSession(void* psq, sess* s, const char* nodeName);
void psqEnableForSession(void* psq);
void psqDisableForSession(void* psq);

// The slots.  Fetches the own node's set (node null, empty or the block's
// machineName) or another node's, and for the own node binds the option
// block's classes: 0, 187 (ARCHMC unknown), 189, 190, or the query's error
// (102, 136, 181, 182, 183, 188, the verb layer's); a failed query leaves no
// set in its slot.  0 and nothing done while disabled.
int psqQuery(psqObj* o, sess* s, const char* nodeName);
// Builds the own node's set from items held in memory, texts in the given
// code page: the query's results without the bindings.
int psqSetObjectFromVerbPsDataBuf(psqObj* o, int codePageType, const unsigned char* data,
                                  uint32_t length);
void psqEnable(psqObj* o);
void psqDisable(psqObj* o);
// The class of that exact name in the own set (with otherNode, in the other
// node's set when there is one); null, "" and "DEFAULT" give the default
// class; null without a set or such a class.
mgmtClass* psqFindMC(psqObj* o, const char* name, int otherNode);
// The default class, the grace-period class, the class of the id, else the
// unknown class; null without a set.
mgmtClass* psqFindMCById(psqObj* o, uint32_t id, int otherNode);
// "<Grace Period>" for the grace-period id, else the name of psqFindMCById
// (null without a set).
const char* psqGetMCName(psqObj* o, uint32_t id, int otherNode);
policySet* psqGetPolicySet(psqObj* o, int otherNode);
// The class names in collation order and a null entry, in one zeroed
// allocation (bxmem) the caller frees; null without a set or memory.
char** psqListMCNames(psqObj* o, int otherNode);
void psqSetClassRef(psqObj* o, int kind, optMcRef* ref);
optMcRef* psqGetClassRef(psqObj* o, int kind);
void psqSetList(psqObj* o, int kind, inclExclStmt** list);
inclExclStmt* psqGetList(psqObj* o, int kind);
void psqSetExcludeList(psqObj* o, int kind, excludeEntry** list);
excludeEntry* psqGetExcludeList(psqObj* o, int kind);
void psqInitRefs(psqObj* o, optionBlock* block);

// ---- binding ----
// The include/exclude verdict for the object (the lists of kinds 1 and 4,
// the own set's default class): psqMatchInclExclLists.
int psqMatchInclExcl(psqObj* o, const char* name, void** outClass, int objectKind, int selector);
// Binds one object: the verdict into the low three bits of the binding
// word, the class and its ids into the record.  Returns the copy-group id
// used, or the verdict (0 or 4) of an excluded object: callers tell them
// apart by the binding word.
uint32_t psqBindMC(psqObj* o, const char* name, bindRecord* rec, int objectKind);
// A directory: the directory class (kinds 3 and 4: the directory archive
// class) and its copy group; the binding word's low bits become 2, or 0
// with no class.  Returns the copy-group id.
uint32_t psqBindDefaultMC(psqObj* o, bindRecord* rec, int objectKind);
// The same into an attribute record: its class handle, class id and
// copy-group id.
uint32_t psqBindDefaultMCFile(psqObj* o, fioAttrib* attr, int objectKind);

// The handle of a class (0 for none), and the class of a handle among the
// sets the object holds now (null once the set that had it is gone).
uint32_t psqClassHandle(const mgmtClass* cls);
mgmtClass* psqClassFromHandle(psqObj* o, uint32_t handle);

// The set through messages 20310 to 20313, under POLICY only.
void psqPrint(const policySet* set);
