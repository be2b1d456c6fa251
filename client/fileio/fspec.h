// The file specification: one object named both as the local file system
// sees it and as the backup server stores it (file space, high-level and
// low-level name), with the flags that join the three into a local path.
// Each specification lives in a memory pool of its own; freeing it destroys
// the pool and every text it holds.  Also the name-parse record that the
// parsers by form fill, the name case mask and the delimiter helpers.
//
// Texts are pool copies and never null: a null argument is stored as "".
// fmCopyFileSpec puts the copy in the SOURCE's pool, so the copy dies with
// the source and deleting the copy destroys the source too: callers delete
// only the original.
#pragma once
#include <cstddef>
#include <cstdint>

#define FM_FSPEC_POOL_KB 4      // a specification's pool grows by 4 KB
#define FM_PARSE_POOL_KB 2      // a parse record's by 2,048 bytes
#define FM_MSG_NO_POOL 1075     // printed when no pool can be had

// tsaType: the path form.
#define FM_TSA_SERVER 0         // serverName, server delimiter, fs
#define FM_TSA_DIRECTORY 6      // serverName, server delimiter, "DIRECTORY:"
#define FM_TSA_ORDINARY 9

// nameType values the path rules look at.
#define FM_NAME_COLON 1         // colon-delimited names
#define FM_NAME_WINDOWS 5       // local Windows names
#define FM_NAME_DOTTED 8        // dotted names, stored in reverse

// fmAppendName components.
#define FM_COMP_FS 0
#define FM_COMP_HL 1
#define FM_COMP_LL 2
#define FM_COMP_ALTHL 5
#define FM_COMP_ALTLL 6

// System-object codes (sysObjType) whose record is attached to a copy.
#define FM_SYSOBJ_NTDS 0x200
#define FM_SYSOBJ_FRS 0x1000
#define FM_SYSOBJ_SYSVOL 0x2000
#define FM_SYSOBJ_CERTSRV 0x10000

struct fileSpec {
  int32_t poolHandle;
  uint32_t fsID;
  char* fs;
  char* hl;
  char* ll;
  char delimiter;
  char delimiterText[2];
  char driveDelimiter[3];
  char serverDelimiter;
  char serverDelimiterText[2];
  char* volume;                 // without a trailing ':'
  char* serverName;
  char* targetService;
  int32_t connection;
  uint16_t tsaType;
  int32_t nameType;
  char* fullPath;
  int32_t fullPathValid;
  char* dirPath;
  int32_t dirPathValid;
  int32_t destFlag;
  int32_t dottedNames;
  uint8_t deltaFileType;        // 0 whole, 1 delta file, 2 whole after a new base
  char* deltaBasePath;
  uint64_t deltaFileSize;
  int32_t deltaCacheKey;
  int32_t objectFlags;
  void* fsEntry;                // the local file-system table's entry
  int32_t cmdFlagWord;
  char driveLetter;             // upper case; 0 when none
  int32_t isUNC;
  int32_t isLocal;
  int32_t isRoot;
  int32_t restoreMode;
  int32_t attribType;
  char* altHl;
  char* altLl;
  int32_t altNamesActive;
  int32_t objClass;
  int32_t isSystemObject;
  void* systemObjectSpec;       // lives in this specification's pool
  int32_t isVolMount;
  int32_t parseFlag;
  int32_t sysObjType;
  char escapeChar;              // backslash in dotted mode, else 0
  int32_t renameFlag;           // the object is stored under the old names: rename it
  char* newHl;
  char* newLl;
  int32_t nameMode;             // 2 and 4: the object goes under both name forms
  int32_t nameForm;
};

struct nameParseRecord {
  int32_t poolHandle;
  int32_t reserved1;
  char* text;
  char delimiter;
  char* driveDelimiter;
  char* delimiterText;
  char* volume;
  char* server;
  char* share;
  int32_t reserved2;
  uint16_t tsaType;
  int32_t reserved3;
  int32_t isUNC;
  int32_t isLocal;
  char driveLetter;
  int32_t isVolMount;
  int32_t parseFlag;
};

// ---- construction and release ----
// A new specification in a pool of its own (null texts become "").  No pool:
// message 1075 on standard error and the process ends with -1; no memory
// for the record: null.
fileSpec* fmNewFileSpec(const char* fs, const char* hl, const char* ll);
void fmDeleteFileSpec(fileSpec* spec);  // null accepted
// A copy in the source's own pool (see above).  Null source: null.
fileSpec* fmCopyFileSpec(const fileSpec* spec);
// A copy in the given pool, with the system-object record copied there.
// Null source or pool -1: null.
fileSpec* fmCopyFileSpecToPool(int pool, const fileSpec* spec);
// A copy in a new pool of its own; the system-object record is copied into
// that pool too, so the copy outlives the source.  Pool failure: as
// fmNewFileSpec.
fileSpec* fmDupFileSpec(const fileSpec* spec);

// ---- setters: 0, or 102 when the pool copy fails (the field keeps its
// former text) ----
int fmSetFs(fileSpec* spec, const char* text);
int fmSetHl(fileSpec* spec, const char* text);
int fmSetBinaryHl(fileSpec* spec, const void* bytes, size_t length);
int fmSetLl(fileSpec* spec, const char* text);
int fmSetBinaryLl(fileSpec* spec, const void* bytes, size_t length);
int fmSetDelimiter(fileSpec* spec, char delimiter);
int fmSetServerDelimiter(fileSpec* spec, char delimiter);
int fmSetDriveDelimiter(fileSpec* spec, const char* text);  // at most 2 characters kept
int fmSetVolume(fileSpec* spec, const char* text);          // one trailing ':' dropped
int fmSetServerName(fileSpec* spec, const char* text);
int fmSetTargetService(fileSpec* spec, const char* text);
int fmSetAltHl(fileSpec* spec, const char* text);
int fmSetAltLl(fileSpec* spec, const char* text);
int fmSetAltPath(fileSpec* spec, const char* path);  // null spec or path: 109
int fmSetFsID(fileSpec* spec, uint32_t fsID);
int fmSetConnection(fileSpec* spec, int32_t connection);
int fmSetTsaType(fileSpec* spec, uint16_t tsaType);
int fmSetNameType(fileSpec* spec, int32_t nameType);
int fmSetObjectFlags(fileSpec* spec, int32_t flags);
int fmSetFsEntry(fileSpec* spec, void* entry);
int fmSetObjFlagWord(fileSpec* spec, int32_t word);
int fmSetDriveLetter(fileSpec* spec, char letter);  // upper-cased
int fmSetIsUNC(fileSpec* spec, int32_t value);
int fmSetIsLocal(fileSpec* spec, int32_t value);
int fmSetIsRoot(fileSpec* spec, int32_t value);
int fmSetRestoreMode(fileSpec* spec, int32_t value);
int fmSetAttribType(fileSpec* spec, int32_t value);
int fmSetRestoreFlag(fileSpec* spec, int32_t value);  // destFlag
int fmSetObjClass(fileSpec* spec, int32_t value);
int fmSetVolMountFlag(fileSpec* spec, int32_t value);
int fmSetParseFlag(fileSpec* spec, int32_t value);
int fmSetSysObjType(fileSpec* spec, int32_t value);
// The names the server is to take the object under after its insert or
// update; sets the rename flag.  0 or 102.
int fmSetNewNames(fileSpec* spec, const char* hl, const char* ll);

// ---- names ----
// Appends text to one component (FM_COMP_*; other codes append nothing):
// 0 or 102.
int fmAppendName(fileSpec* spec, const char* text, int component);
// Moves the last component of hl into ll.  With dotted names (type 8) ll
// gets hl's first stored component (the last of the reversed name) and hl
// keeps the others in stored order.
int fmSplitHlLl(fileSpec* spec);
int fmSwapAltNames(fileSpec* spec);
void fmUpperCaseNames(fileSpec* spec);
void fmSetPlatformDelims(fileSpec* spec, int platformType);
// Parses a UNC fs again (psParseFileSpec) and takes the file space, server,
// volume, drive letter and flags from it; only for an fs that is not a
// system object and has no volume yet.  0 or 102.
int fmReparseUNC(fileSpec* spec);
int fmIsDirTypeName(const fileSpec* spec);
void fmDumpFileSpec(const fileSpec* spec);

// ---- paths (pool texts, valid until an invalidating setter) ----
const char* fmGetFullPath(fileSpec* spec);
const char* fmGetDirPath(fileSpec* spec);
// The dotted components of text in reverse order (".a.b.c" -> ".c.b.a"); a
// part before a first '.' that is not at the start is dropped.  A bxmem
// text the caller frees, or null.
char* fmReverseDottedName(const char* text);

// ---- delimiters ----
// 1 when the character at pos is the delimiter d and counts: pos is the
// start, or the character before is not the escape e, or that escape is
// itself escaped or stands at the start.
int fmIsDelimAt(const char* start, const char* pos, char d, char e);
int fmFindDelim(const char* text, char d, char e);  // delimiters that count
// The n-th delimiter that counts (1 the first), or for n 0 the first
// occurrence of the character; null when there are fewer.
const char* fmFindNthDelim(const char* text, int n, char d, char e);
// Replaces from by to within the first n bytes (n < 0: all of the text).
void fmReplaceChar(char* text, long n, char from, char to);

// ---- case mask ----
// The low two bits of the first byte: 0 all letters upper case (one byte),
// 2 all lower case (one byte), 1 mixed: one bit per letter from bit 2 of
// the first byte on through bits 0 to 7 of each following byte, set for a
// lower-case letter.  Non-letters take no bit; a double-byte character
// takes none and makes the mask mixed.  A byte is counted as soon as the bit
// before it (bit 7 of the byte before) is written, so a mixed name of six
// letters has a two-byte mask whose second byte is 0.
#define FM_CASEMASK_MAX 255     // stored behind a length byte
// Records the case of name and upper-cases it in place.  The mask goes into
// mask (maskSize bytes) and its length into *length: 0, or 113 when the mask
// would not fit (mask and *length untouched; the name is still upper-cased).
int fmGetCaseMask(char* name, uint8_t* mask, size_t maskSize, size_t* length);
// Restores the case of name from a mask of `length` bytes.  Letters past
// the mask's last bit stay as they are; marker 0 or 3, or length 0: no change.
void fmApplyCaseMask(char* name, const uint8_t* mask, size_t length);

// ---- name-parse record ----
nameParseRecord* fmNewParseRecord(const char* text);
int fmParseSetText(nameParseRecord* rec, const char* text);
int fmParseSetVolume(nameParseRecord* rec, const char* text);
int fmParseSetServer(nameParseRecord* rec, const char* text);
int fmParseSetShare(nameParseRecord* rec, const char* text);
int fmParseSetDriveLetter(nameParseRecord* rec, char letter);  // upper-cased
int fmParseSetIsUNC(nameParseRecord* rec, int32_t value);
int fmParseSetIsLocal(nameParseRecord* rec, int32_t value);
int fmParseSetVolMount(nameParseRecord* rec, int32_t value);
void fmDeleteParseRecord(nameParseRecord* rec);

// ---- system-object records ----
// The system-state code that owns a record kind installs its copier: it
// copies `record` into `pool` and returns the copy (null: none).
typedef void* (*fmSysObjCopyFn)(int pool, const void* record);
void fmSetSysObjCopier(int32_t sysObjType, fmSysObjCopyFn fn);
// Attaches to spec a copy (in spec's pool) of `record` by spec's sysObjType;
// other types only trace when spec already holds one.  Returns 0.
int psGetNtdsDBFileNames(fileSpec* spec, const void* record);
#define fmAttachSysObjRecord psGetNtdsDBFileNames
