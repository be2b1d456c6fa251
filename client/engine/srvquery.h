// Short server conversations in transactions of their own: the newest
// backup or archive version of one object, and the update of an archived
// object.  A process-wide point-in-time date limits the first while a
// RESTORE with TODATE runs (set and read by the command thread only).
#pragma once
#include <cstdint>
#include "datetime.h"

struct sess;
struct fileSpec;
struct fioAttrib;
struct sAttr;

#define QRY_KIND_ARCHIVE 10
#define QRY_KIND_BACKUP 11

void setQueryPitDate(const DateTime* date);
void clearQueryPitDate();
const DateTime* queryPitDate();

// BeginTxn, the query, the answers up to the end (121, or 2 when nothing
// matched: both give 0).  Answers
// dated after the point-in-time date are skipped; the newest of the others
// (byte order of the 7-byte dates) gives the attribute record, the server's
// facts and the file specification's names.  A kind other than 10 and 11
// answers 0 without a word to the server.  serverAttr and attr may be null.
int QueryNewestVersion(sess* s, int kind, fileSpec* spec, uint8_t queryClass, const char* node, const char* owner,
                       uint8_t queryType, sAttr* serverAttr, fioAttrib* attr, const char* description);

// BeginTxn, ArchUpd of the object, EndTxn voting commit: 0, the server's
// reason when it votes abort, or the first failure.  The codec's ArchUpd
// takes two id words (a and b) and one value (e, the buffer's length);
// c and f have no field in it.
int ArchUpdateTxn(sess* s, uint16_t action, uint32_t c, uint32_t a, uint32_t b, const char* description,
                  uint32_t e, uint32_t f, const void* buffer);

struct LinkedList;

#define OBJSET_NO_LIMIT 10000   // a retention without limit

// One backup set of a backup-set query; the record and its texts are in
// the caller's memory pool.
struct objectSetEntry {
  char* node;
  char* owner;
  char* objectSetName;
  uint8_t objectSetType;
  uint8_t tocExists;
  char* fsNameList;
  char* descr;
  char* command;
  char* langAttr;
  uint32_t retention;
  DateTime generationsDate;
};

// The backup sets matching the texts, each appended to list as an
// objectSetEntry from pool: 0, 906 when the server lacks the version 3.5
// capability (nothing sent), 102 when the list refuses an entry, else the
// query's code.  The four dates are reset to the full ranges.  A request
// for the next volume is answered with volumeType and volumeName.
int BxcQueryObjectSet(sess* s, LinkedList* list, int pool, const char* node, const char* owner, const char* setName,
                      uint8_t setType, const char* descr, DateTime* insLower, DateTime* insUpper, DateTime* expLower,
                      DateTime* expUpper, const char* volumeName, uint8_t volumeType);
