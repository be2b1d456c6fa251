// The two correlation tables of file spaces: the server's (the node's file
// spaces on the backup server) and the local one (the file systems this
// machine can back up).  Each is a table of operations followed by the
// table's private data; callers call through the table and pass the object
// first.  Every operation but the accessors takes the table's recursive
// mutex; entries handed out stay valid until the next clear or load.
#pragma once
#include <cstddef>
#include <cstdint>
#include "datetime.h"

struct sess;
struct fileSpec;
struct fsStatInfo;
struct ctObject;
struct LinkedNode;

#define CT_NAME_MAX 1025        // a file-space name is cut there
#define CT_TYPE_SIZE 32
#define CT_FSINFO_SIZE 8

// What the file-space query answer and registration carry.
struct fsQueryRecord {
  char* name;
  uint8_t driveNumber;          // letter - 64, 0 for none
  uint32_t fsID;
  char* fsType;                 // CT_TYPE_SIZE bytes
  uint8_t* fsInfo;              // CT_FSINFO_SIZE bytes
  DateTime backupDate1;
  DateTime backupDate2;
  uint8_t delimiter;
  uint16_t codePage;
  int32_t isNew;                // registration has just added it
  DateTime incrImageDate;
};

struct serverFsEntry {
  LinkedNode* node;
  uint32_t fsID;
  char* name;
  char* localName;
  char* fsType;
  uint8_t delimiter;
  uint16_t codePage;
  DateTime backupDate1;
  DateTime backupDate2;
  DateTime incrImageDate;
  uint8_t fsInfo[CT_FSINFO_SIZE];
  int32_t mark;
};

struct localFsEntry {
  LinkedNode* node;
  localFsEntry* self;
  char* name;                   // the display name
  char* fsType;
  uint8_t delimiter;
  uint16_t codePage;
  char driveLetter;
  uint64_t capacity;
  uint64_t occupancy;
  double capacityForDisplay;
  int32_t bytesPerCluster;
  int32_t percentUsed;
  int32_t remote;
  int32_t removable;
  int32_t available;
  int32_t hasLabel;
  int32_t duplicateLabel;
  int32_t alias;
  int32_t isVolMount;
  int32_t word1, word2;
  int32_t typeWord;
  int32_t isDfsRoot;
  int32_t mark;                 // the server's fsID once registered in this command
  char* fsName;
  char* serverName;
  char* targetService;
  int32_t isSystemDrive;
  int32_t isClusterDisk;
  char* volumeLabel;            // null without a label
};

// The server table's 16 operations in slot order.
struct ctSrvOps {
  int (*ctSrvLoad)(sess* s, ctObject* t);
  int (*ctSrvClear)(ctObject* t);
  int (*ctSrvAddRegistered)(sess* s, ctObject* t, const char* fsName, uint8_t driveNumber, uint32_t* fsID,
                            fileSpec* spec);
  int (*ctSrvAddVirtual)(sess* s, ctObject* t, const char* unused1, uint8_t unused2, uint32_t* fsID,
                         fileSpec* spec, fsQueryRecord* query, fsStatInfo* info);
  int (*ctSrvCount)(ctObject* t);
  serverFsEntry* (*ctSrvNext)(ctObject* t, serverFsEntry* entry);
  serverFsEntry* (*ctSrvFind)(ctObject* t, uint32_t fsID, const char* name);
  uint32_t (*ctSrvGetFsID)(ctObject* t, serverFsEntry* entry);
  const char* (*ctSrvGetName)(ctObject* t, serverFsEntry* entry);
  const char* (*ctSrvGetLocalName)(ctObject* t, serverFsEntry* entry);
  const char* (*ctSrvGetFsType)(ctObject* t, serverFsEntry* entry);
  char* (*ctSrvGetDrive)(ctObject* t, serverFsEntry* entry, char* out);
  DateTime* (*ctSrvGetDate1)(DateTime* out, ctObject* t, serverFsEntry* entry);
  DateTime* (*ctSrvGetDate2)(DateTime* out, ctObject* t, serverFsEntry* entry);
  serverFsEntry** (*ctSrvSortedEntries)(ctObject* t);
  DateTime* (*ctSrvGetImageDate)(DateTime* out, ctObject* t, serverFsEntry* entry);
};

// The local table's 15 operations in slot order.
struct ctCliOps {
  int (*ctCliLoad)(ctObject* t, uint16_t filterBits);
  int (*ctCliClear)(ctObject* t);
  int (*ctCliAddLocal)(ctObject* t, fileSpec* spec, localFsEntry** entry);
  int (*ctCliAddVirtual)(ctObject* t, fileSpec* spec, fsStatInfo* info, localFsEntry** entry);
  int (*ctCliCount)(ctObject* t);
  localFsEntry* (*ctCliNext)(ctObject* t, localFsEntry* entry, uint16_t filterBits);
  localFsEntry* (*ctCliFind)(ctObject* t, localFsEntry* entry, const char* name, const char* fsName);
  localFsEntry* (*ctCliNodeData)(ctObject* t, LinkedNode* node);
  const char* (*ctCliGetName)(ctObject* t, localFsEntry* entry);
  const char* (*ctCliGetFsName)(ctObject* t, localFsEntry* entry);
  const char* (*ctCliGetFsType)(ctObject* t, localFsEntry* entry);
  char* (*ctCliGetDrive)(ctObject* t, localFsEntry* entry, char* out);
  int32_t (*ctCliGetMark)(ctObject* t, localFsEntry* entry);
  void (*ctCliSetMark)(ctObject* t, localFsEntry* entry, int32_t value);
  int32_t (*ctCliIsClusterDisk)(ctObject* t, localFsEntry* entry);
};

struct ctObject {
  const ctSrvOps* srv;          // the server table's operations, else null
  const ctCliOps* cli;          // the local table's, else null
  void* priv;
};

// ---- the server table ----
ctObject* ctSrvCreate(const char* nodeName);
void ctSrvDestroy(ctObject* t);
int ctSrvSetNodeName(ctObject* t, const char* name);

// ---- the local table ----
ctObject* ctCliCreate();
void ctCliDestroy(ctObject* t);
// The entry of a list node's data, for walkers.
localFsEntry* ctCliEntryOf(LinkedNode* node);

// Catalogue messages of the tables.
#define CT_MSG_QUERY_FAILED 20617
#define CT_MSG_NO_MEMORY 20618
#define CT_MSG_ENTRY 20622
#define CT_MSG_LOAD_FAILED 20623
#define CT_MSG_NO_KEY 20630
#define CT_MSG_REMOVABLE_NO_LABEL 11308
#define CT_MSG_NOT_AVAILABLE 11309
#define CT_MSG_ALIAS 11310
