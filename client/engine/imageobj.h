// The image object: the engine's side of the image plug-in, which backs up
// and restores a whole volume as one object.  It takes the first image
// plug-in (type 5) of the plug-in table and makes its plug-in object, which
// initialises the plug-in once per process; it keeps the local and server
// file-space tables an image operation needs, opens the plug-in's own
// session for each operation, runs queries, backups and restores through
// the plug-in's entry points, and turns the plug-in's progress into the
// engine's status callbacks.
//
// The records handed to the plug-in begin with the version (u16, 1) and
// the plug-in's session handle (u32); their other fields are ours, the
// stand-in plug-ins of the tests read them from here.
#pragma once
#include <cstddef>
#include <cstdint>
#include "datetime.h"
#include "fioattrib.h"
#include "plugin.h"
#include "rcontext.h"
#include "taskstat.h"

struct sess;
struct fileSpec;
struct ctObject;
struct LinkedList;

#define IMG_PLUGIN_TYPE 5
#define IMG_RECORD_VERSION 1
#define IMG_ANSWER_SIZE RM_IMAGE_ENTRY_SIZE  // 3,528
#define IMG_LIST_ENTRY_SIZE 1303
#define IMG_DESCRIPTION_SIZE 252
#define IMG_OPTIONS_SIZE 4096
#define IMG_NAME_SIZE 1025
#define IMG_TEXT_SIZE 65
#define IMG_BUFFER_SIZE 262144
#define IMG_BUFFER_MAX 1048576

// Plug-in answers.
#define PI_IMG_MORE 4123
#define PI_IMG_END 4122
#define PI_IMG_RESTORE_WARNING 4130
#define PI_IMG_BACKUP_WARNING 4135
// The image object's own codes.
#define RC_IMG_NOT_SUPPORTED 58
#define RC_IMG_NO_PLUGIN 4004
#define RC_IMG_FS_UNKNOWN 266
#define RC_IMG_LIST_NO_MEMORY 18

// Kinds: 1 and 2 a list of images, 3 a disaster-recovery image to a file.
#define IMG_KIND_LIST 1
#define IMG_KIND_LIST2 2
#define IMG_KIND_DRFILE 3

struct piImgHead {
  uint16_t version;
  uint32_t handle;
};
struct piImgReply {
  piImgHead head;
  int32_t value;
};

// The plug-in's progress record and the callback it calls (0 go on, 1 stop).
enum {
  PI_EV_PROGRESS = 0, PI_EV_DEST_LARGER = 1, PI_EV_OBJECT_START = 2, PI_EV_DONE = 5, PI_EV_FS_WARNING = 6,
  PI_EV_REBOOT = 7, PI_EV_BACKUP_SIZE = 8,
};
struct piImgProgress {
  uint16_t version;
  uint32_t event;
  int32_t backup;       // 1 in a backup, 0 in a restore
  uint64_t bytesDone;
  uint64_t size;
  uint32_t value;
  double usec;
};
typedef int (*piImgCallbackFn)(piImgProgress* progress, void* userData);

struct piImgInitRecord {
  piImgHead head;
  uint16_t engineVersion, engineLevel;
  char dsDir[1024];
  char dsConfig[1024];
  char dsLog[1024];
  char errorLog[32];
  int32_t argc;
  char** argv;
};
struct piImgOpenRecord {
  piImgHead head;
  char options[IMG_OPTIONS_SIZE];
  char node[IMG_TEXT_SIZE];
  char owner[IMG_TEXT_SIZE];
  char password[IMG_TEXT_SIZE];
  char secondPassword[IMG_TEXT_SIZE];
  char passwordAgain[IMG_TEXT_SIZE];
  char server[IMG_TEXT_SIZE];
};
struct piImgQueryRecord {
  piImgHead head;
  uint32_t selector;
  char fsName[IMG_NAME_SIZE];
  uint8_t objType;      // 6
  char owner[IMG_TEXT_SIZE];
  unsigned char description[IMG_DESCRIPTION_SIZE];
  uint32_t word1, word2;
  uint8_t filter;       // 1, or 255 for every version
  DateTime pitDate;
};
// One query answer (3,528 bytes), as the plug-in fills it.
struct piImgAnswer {
  uint32_t idHigh, idLow;
  uint64_t size;
  uint32_t selected;
  uint32_t words[3];
  char fsName[IMG_NAME_SIZE];
  unsigned char description[IMG_DESCRIPTION_SIZE];
  DateTimeNative backupDate;   // the image's date and time
  uint8_t active;              // 1 for the active image
  unsigned char rest[IMG_ANSWER_SIZE - 32 - IMG_NAME_SIZE - IMG_DESCRIPTION_SIZE - 8];
};
static_assert(sizeof(piImgAnswer) == IMG_ANSWER_SIZE, "image answer");
struct piImgQueryReply {
  piImgHead head;
  unsigned char answer[IMG_ANSWER_SIZE];
};
struct piImgSendRecord {
  piImgHead head;
  int32_t raw;
  uint32_t bufferSize;
  void* userData;
  uint32_t kind;
  int32_t traceLevel;
  char fsName[IMG_NAME_SIZE];
  char hl[IMG_NAME_SIZE];
  unsigned char description[IMG_DESCRIPTION_SIZE];
  piImgCallbackFn callback;
};
// A list entry (1,303 bytes): file-space name, "X:" and a 0, the object id
// words, three further words and the description, at these offsets.
enum { IMG_LE_FS = 0, IMG_LE_DRIVE = 1025, IMG_LE_ID_HIGH = 1028, IMG_LE_ID_LOW = 1032, IMG_LE_WORDS = 1036,
       IMG_LE_DESCRIPTION = 1048 };
static_assert(IMG_LE_DESCRIPTION + IMG_DESCRIPTION_SIZE + 3 == IMG_LIST_ENTRY_SIZE, "list entry");
struct piImgGetRecord {
  piImgHead head;
  uint32_t idHigh, idLow;
  void* userData;
  uint32_t bufferSize;
  uint32_t kind;
  int32_t traceLevel;
  char srcFs[IMG_NAME_SIZE];
  char dstFs[IMG_NAME_SIZE];
  char dstHl[IMG_NAME_SIZE];
  char dstLl[IMG_NAME_SIZE];
  char drive;
  char outFile[IMG_NAME_SIZE];  // kind 3: the image file
  unsigned char description[IMG_DESCRIPTION_SIZE];
  piImgCallbackFn callback;
  const unsigned char* list;    // IMG_LIST_ENTRY_SIZE bytes each
  uint32_t listCount;
};


struct imgObject {
  sess* session;
  PluginObject* plugin;  // owned; the plug-in itself stays loaded
  ctObject* serverTable;
  ctObject* localTable;
  fileSpec* src;
  fileSpec* dest;
  uint32_t selector;
  uint32_t handle;
  unsigned char entry[IMG_ANSWER_SIZE];
  char dsDir[1024];
  char dsConfig[1024];
  char dsLog[1024];
  char errorLog[32];
  char node[IMG_TEXT_SIZE];
  char owner[IMG_TEXT_SIZE];
  DateTime pitDate;
  int32_t incremental;
  uint32_t kind;
  restStatusCallback restCallback;
  void* restUserData;
  restStatusRecord* restRecord;
  engStatusCallback backupCallback;
  void* backupUserData;
  engStatusObject backupRecord;
  int32_t allVersions;
  unsigned char description[IMG_DESCRIPTION_SIZE];
  uint32_t word1, word2;
};

imgObject* new_ImageObject(sess* session, int* rc);
void delete_ImageObject(imgObject* img);
int imgOpen(imgObject* img);
int imgClose(imgObject* img);
int imgBeginQuery(imgObject* img);
int imgGetNextResp(imgObject* img, unsigned char* answer);
int imgEndQuery(imgObject* img);
int imgGetImageInfo(imgObject* img);
// Elements: a 4-byte head word (0), then the 3,528-byte answer.
#define IMG_LIST_ELEMENT_SIZE (4 + IMG_ANSWER_SIZE)
int imgBuildImageList(imgObject* img, LinkedList** list);
int imgBuildImageListFiltered(imgObject* img, LinkedList** list, int selectedOnly);
int imgSelective(imgObject* img);
int imgRestore(imgObject* img);
int imgRestoreList(imgObject* img, LinkedList* list);
int imgRestorePick(imgObject* img);
void imgSetCallback(imgObject* img, restStatusCallback cb, void* userData, restStatusRecord* record);
void imgSetBackupCallback(imgObject* img, engStatusCallback cb);
void imgSetBackupUserData(imgObject* img, void* userData);
void imgFillRestoreStatus(imgObject* img, restStatusRecord* record);
int imgTraceLevel(int fallback);
// The transfer buffer of a backup (0) or a restore (1).
uint32_t imgBufferSize(int restore);
// The option text of imgOpen (tests): no password option ever goes in.
int imgBuildOptionText(imgObject* img, char* out, size_t size);

// The image requests of a restore context.
int rpRestoreImage(rmRestoreCtx* ctx, rmRestoreSpec* request);
void rpFreeImageObject(rmRestoreCtx* ctx);

// The incremental image's reconcile: the local objects the point-in-time
// inventory lacks are deleted (files, then directories deepest first, only
// under the destination's root), then the directories and files of the
// increment restored through the restore list.  The restore list is the
// query restore's; it reaches this file through these operations.
struct sAttr;
struct imgReconcileOps {
  // A single-object request for one answer (REPLACE 4, replace mode 2,
  // message mode 1) added to the list: 0 or a code.  The facts carry the
  // object's id and restore order.
  int (*addObject)(rmRestoreCtx* ctx, fileSpec* fsSpec, fileSpec* destSpec, const char* hl, const char* ll,
                   const fioAttrib* attr, const sAttr* facts, uint32_t fsID);
  // Runs the list: its result.
  int (*processList)(rmRestoreCtx* ctx);
};
void imgSetReconcileOps(const imgReconcileOps* ops);
int rpImageIncrReconcile(rmRestoreCtx* ctx, const char* node, const char* fsName, const char* destFs, uint32_t fsID,
                         const DateTime* fromDate, const DateTime* pitDate, int deleteFlag);
