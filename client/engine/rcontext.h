// The restore context: one record per restore, retrieve, delete-archive,
// image, backup-set or system-object command, owning what the restore needs
// for its length (key object, expander, subfile list, data buffer, directory
// tree, restore list).  Restore requests are queued on it and run together:
// images, then backup sets, then system objects, then files.  Also the list
// of restartable restores the server keeps, and the SET ACCESS check.
//
// Everything runs on the caller's thread; nothing here locks.
#pragma once
#include <cstddef>
#include <cstdint>
#include "byteorder.h"
#include "datetime.h"
#include "fioattrib.h"

struct sess;
struct fileSpec;
struct keyObject;
struct cmLzwObject;
struct dirTree;
struct HashTable;
struct LinkedList;
struct dcSubfileRestoreList;
struct imgObject;
struct ctObject;
struct rmRestoreCtx;
struct rmRestoreSpec;

// ---- restore status message types ----
enum {
  cgMsgStart = 1,
  cgMsgRestoring = 2,
  cgMsgRestored = 3,
  cgMsgFailed = 4,
  cgMsgFileExists = 5,
  cgMsgDiskFull = 6,
  cgMsgAccessDenied = 7,
  cgMsgWait = 8,
  cgMsgFinished = 9,
  cgMsgWakeup = 10,
  cgMsgDataUnavailable = 11,
  cgMsgFileReadonly = 12,
  cgMsgDirRest = 13,
  cgMsgSizeExceeded = 14,
  cgMsgWaitMsg = 15,
  cgMsgWaitForFiles = 16,
  cgMsgRestartNotPossible = 17,
  cgMsgFilesProcessed = 18,
  cgMsgNullSymlink = 19,
  cgMsgReopen = 20,  // 20 to 24: the session restart phases 1 to 5
  cgMsgRestartRsm = 26,  // 26 to 29
  cgMsgBackupSetGetVolume = 30,
  cgMsgDeleteArchive = 35,
  cgMsgDataSkipped = 36,
  cgMsgDestLarger = 37,
  cgMsgFBFRestWarning = 39,
  cgMsgRebootWarning = 40,
  cgMsgMissingComponent = 41,
  cgMsgKey = 84
};

// Answers of the status callback besides 140 (go on) and 101 (cancel).
#define RST_REPLACE_THIS 141
#define RST_SKIP_THIS 142
#define RST_TRY_AGAIN 143
#define RST_SKIP 144
#define RST_REPLACE_ALL 904
#define RST_SKIP_ALL 905
#define RST_MOUNT_GO_ON 907   // the media mount was answered: request again
#define RST_WAIT_ASK 908      // wait for the mount, ask at every one
#define RST_WAIT_NOASK 909    // wait without asking again
#define RST_SKIP_OBJECT 910
#define RST_SKIP_VOLUME 911
#define RST_SKIP_MOUNT 912

#define RST_DATA_BUFFER_LARGE 1048564
#define RST_DATA_BUFFER_SMALL 32768
#define RST_NAME_SIZE 1025
#define RST_MEDIA_TEXT_SIZE 257
#define RST_VOLUME_NAME_SIZE 1281
#define RST_WORKDIR_SIZE 1024
#define RST_TEXT_SIZE 65
#define RST_DESCRIPTION_SIZE 256

// The status block every status message carries.  The first part, up to
// subfile, is what the display reads; the rest belongs to the engine.
struct restStatusRecord {
  uint32_t fsID;
  const char* fsName;     // source file space
  const char* hl;         // source path
  const char* ll;         // source name
  const char* destFs;
  const char* destHl;
  const char* destLl;
  fioAttrib* attrib;
  uint64_t count;         // answers so far, object bytes, a size
  uint8_t replace;        // the REPLACE value (1 prompt)
  int32_t skipAll;
  int32_t skipAllChoice;  // the wait prompt offers "skip all remaining"
  int32_t secondFlag;
  char media1[RST_MEDIA_TEXT_SIZE];
  char media2[RST_MEDIA_TEXT_SIZE];
  char* keyText;
  sess* session;
  const char* notice;
  int32_t hasDestination;
  int32_t reboot;
  int32_t deviceClass;    // written by the display
  char volumeName[RST_VOLUME_NAME_SIZE];  // written by the display
  const char* missingComponent;
  uint32_t subfile;
  // engine side
  fileSpec* destSpec;
  int32_t accessDenied;
  uint64_t bytesDone;
  uint64_t bytesTotal;
  char savedLl[RST_NAME_SIZE];   // the final low-level name while a temporary one is written
  char tempLl[RST_NAME_SIZE];
  uint8_t volumeType;     // GetVolumeInfo
  uint8_t volumeSeq;
};

// (message type, status record, user data, return code, file spec, second
// record, 64-bit value, int) -> 140, 101 or another answer.
typedef int (*restStatusCallback)(int type, restStatusRecord* status, void* userData, int rc, void* fifth,
                                  void* sixth, uint64_t value, int mode);

// ---- request lists ----
#define RM_LIST_FILES 0      // kinds 0, 1, 2
#define RM_LIST_IMAGES 1     // kinds 3, 6
#define RM_LIST_OBJSETS 2    // kind 4
#define RM_LIST_SYSOBJS 3    // kind 5
struct rmRequestLists {
  int (*addRequest)(rmRequestLists* lists, rmRestoreSpec* request, int n);
  rmRestoreSpec* (*getRequest)(rmRequestLists* lists, int i, int n);
  int (*countRequests)(rmRequestLists* lists, int n);
  LinkedList* list[4];
};

// ---- the restore list (filled by the query, emptied by the transfer) ----
struct rpListEntry {
  uint64_t objId;
  restOrder order;
  fioAttrib attrib;
  uint32_t fsID;
  const char* hl;
  const char* ll;
  const char* destFs;
  const char* destHl;
  const char* destLl;
  uint32_t nameType;
  uint8_t tsaType;
  uint32_t deltaFileType;
  int32_t done;
  int32_t mountWait;
  int32_t active;
  int32_t hasDestination;
  rmRestoreSpec* request;
  uint64_t pairedId;      // a delta's base, a base's delta
  int32_t isSubfile;
  int32_t isBase;
  int32_t paired;
  // from the answer, kept for the display and the transfer
  uint8_t objType;        // the answer's object type (1 file, 2 directory, ...)
  uint8_t objKind;        // 9 subfile delta, 10 subfile base
  restOrder baseOrder;
};

// ---- the context ----
struct rmRestoreCtx {
  sess* session;
  uint32_t copyType;      // 0 backup copies, 1 archive copies
  uint8_t queryClass;     // 1 active only, 255 active and inactive
  uint8_t queryType;      // 1 files, 2 directories, 11 and 12 system objects, 255 all
  rmRequestLists* requestLists;
  rpListEntry** requestBuffer;  // the restore list's entries
  HashTable* nameHash;
  restStatusRecord* statusRecord;
  void* userData;
  uint32_t mediaRestartCount;
  uint32_t unavailableCount;    // objects whose data the server could not reach
  uint32_t listCount;
  uint32_t listCapacity;
  int32_t listBusy;
  int32_t requestPool;          // MEMPOOL_INVALID when none
  keyObject* keyObj;
  cmLzwObject* expander;
  unsigned char* dataBuffer;
  uint32_t dataBufferSize;
  dirTree* tree;
  int32_t mediaWaitMode;
  dcSubfileRestoreList* subfileList;
  uint32_t restoredSystemObjects;
  imgObject* imageObject;
  restStatusCallback statusCallback;
  char workingDirectory[RST_WORKDIR_SIZE + 1];
};

// ---- one restore request ----
#define RM_KIND_RESTORE 0
#define RM_KIND_RETRIEVE 1
#define RM_KIND_DELARCHIVE 2
#define RM_KIND_IMAGE 3
#define RM_KIND_OBJSET 4
#define RM_KIND_SYSOBJ 5
#define RM_KIND_IMAGE2 6

#define RM_OBJ_DIRTREE 2     // objectCode: a directory with its subtree
#define RM_OBJ_WHOLEFS 4     // objectCode: a whole file space

#define RM_IMAGE_ENTRY_SIZE 3528

struct rmRestoreSpec {
  fileSpec* srcSpec;
  fileSpec* destSpec;
  int32_t kind;
  uint32_t objectCode;
  uint8_t replace;
  uint8_t replaceMode;  // 1 when replace is 2, 2 when it is 4, else 0
  int32_t msgMode;      // 1 verbose, 2 quiet
  int32_t subdirs, volInformation, wholeFs, pick, latest, noQueryChosen, inactive, filesOnly, dirsOnly;
  uint8_t allOnOff;     // 'g' ALL, 'e' ON, 'f' OFF
  int32_t detail, ifNewer, restarted, followSymlinks, hasWildcard, allInDir, fromDateSet, toDateSet, pitDateSet;
  DateTime fromDate, toDate, pitDate;
  int32_t sysObjQuery;
  uint32_t passThrough1, passThrough2;
  uint32_t preservePath;  // 0 NONE, 1 SUBTREE, 2 COMPLETE, 3 NOBASE
  int32_t objectsFound;
  int32_t singleObject;
  int32_t useDirTree;
  int32_t existingPrefixLength;
  char description[RST_DESCRIPTION_SIZE];
  char node[RST_TEXT_SIZE];
  char owner[RST_TEXT_SIZE];
  char serverFsName[RST_NAME_SIZE];
  char secondOption[RST_NAME_SIZE];
  // a single object whose answer is known
  char singleHl[RST_NAME_SIZE];
  char singleLl[RST_NAME_SIZE];
  fioAttrib singleAttrib;
  uint64_t singleObjId;
  restOrder singleOrder;
  uint8_t singleObjType;
  ctObject* fsTable;
  int32_t fsTableFlag;
  // images
  unsigned char imageEntry[RM_IMAGE_ENTRY_SIZE];
  LinkedList* imageList;
  int32_t incrementalImage;
  int32_t reconcile;
  int32_t imageForm;
  // backup sets
  uint8_t restoreType;  // 7
  char objectSetName[RST_NAME_SIZE];
  uint8_t deviceClass;  // of the set's volumes: 1 server or file, 2 tape ... 7 other
  uint8_t flags;
  int32_t processed;    // an object of it was handled
  void* sysObjRecord;   // the system-object layer's record; clean-up asked when set
  int32_t sysObjCleanup;
  // registry and event-log selections of the operands
  int32_t regSelection;
  uint32_t regKeyMask;
  int32_t activateKey;
  uint32_t eventLogMask;
};

// ---- the restartable-restore list ----
struct rListEntry {
  void* node_;            // the list node the append gave
  char node[RST_TEXT_SIZE];
  char owner[RST_TEXT_SIZE];
  DateTime startDate;     // answer bytes 24-30
  DateTime lastDate;      // answer bytes 17-23
  uint8_t queryType;      // byte 12
  uint8_t msgMode;        // byte 34
  uint8_t byte39, byte32, byte31, byte33;
  uint32_t word41, word45, word53;
  uint8_t preservePath, replace, subdirs;
  uint8_t ifNewer;
  char srcOperand[RST_NAME_SIZE];
  char destOperand[RST_NAME_SIZE];
  char workingDirectory[RST_NAME_SIZE];
  int32_t valid;          // the option area was read whole
};

struct restartEntry;
struct rListPriv;
struct rList {
  int (*rlCount)(rList* list);
  rListEntry* (*rlGetEntry)(rList* list, int i);
  // An entry from one parsed answer and its option area, or null (no memory,
  // or an option area whose lengths do not fit its bytes or the fields).
  rListEntry* (*rlAddEntry)(rList* list, const restartEntry* answer, const unsigned char* area, uint16_t areaLength,
                            const char* node, const char* owner);
  rListPriv* priv;
};

// ---- context ----
rmRestoreCtx* rmNewRestoreCtx(sess* s, uint32_t copyType, restStatusCallback cb, void* userData);
void rmFreeRestoreCtx(rmRestoreCtx* ctx);
void rmResetRequestState(rmRestoreCtx* ctx);
void rmSetCopyType(rmRestoreCtx* ctx, uint32_t value);
void rmSetQueryClass(rmRestoreCtx* ctx, uint8_t value);
void rmSetQueryType(rmRestoreCtx* ctx, uint8_t value);

// ---- requests ----
// The request's specs are its own copies (fmDupFileSpec): the caller's stay
// the caller's.
int rmInitRestoreSpec(rmRestoreCtx* ctx, rmRestoreSpec* request, const fileSpec* src, const fileSpec* dest,
                      int32_t kind);
int rmSetRequestFileSpecs(rmRestoreSpec* request, const fileSpec* src, const fileSpec* dest);
void rmFreeRestoreSpec(rmRestoreSpec* request);
int rmPrepareRestoreSpec(rmRestoreCtx* ctx, rmRestoreSpec* request);
// run 0 queues the request (it must live until the run); run 1 runs every
// queued request.
int rmRestoreRequest(rmRestoreCtx* ctx, rmRestoreSpec* request, int run);
int rmQueueRequest(rmRestoreCtx* ctx, rmRestoreSpec* request);
int rmRunRequests(rmRestoreCtx* ctx);
// replaceMode from replace (2 gives 1, 4 gives 2, else 0).
void rmMarkProcessed(rmRestoreSpec* request);
// The system-object bit of a code (0 for codes without one).
uint32_t rmSysObjMaskBit(uint32_t objectCode);

// ---- restartable restores ----
rList* rmNewRestartList();
void rmDeleteRestartList(rList* list);
// 0, the send's code, 2 when the first answer is not an entry, -1 when an
// entry cannot be added: the list is then already deleted here, and the
// caller must neither use nor delete it again.
int rmQueryRestartList(sess* s, const char* node, const char* owner, rList* list);
int rmSpecFromRestartEntry(rmRestoreCtx* ctx, rmRestoreSpec* request, const rListEntry* entry, ctObject* fsTable);

// ---- helpers ----
// 1 when the destination's (or source's) directory exists, its high-level
// length in *length; else the nearest existing ancestor's length and 0.
int rmExistingDirPrefix(const fileSpec* src, const fileSpec* dest, int32_t* length);
// 0 match, 1 unknown file space, 2 nothing matches, 3 query failed, 4 bad operand.
int rmVerifyAccessFileSpec(sess* s, int kind, fileSpec** out, ctObject* fsTable, const char* operand);
int rmGetOwnerName(sess* s, char* buffer);

// Sends one status message with the context's callback.
int rmStatus(rmRestoreCtx* ctx, int type, int rc, uint64_t value = 0);
// A progress message: the byte count travels in the fifth and sixth
// arguments (low word first), the transfer time (microseconds, a double)
// in the 64-bit value, the mode in the last.
int rmWakeup(restStatusCallback cb, restStatusRecord* record, void* userData, uint64_t bytes, double usec, int mode);
