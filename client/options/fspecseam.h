// What the operand parsers ask of the layers above the options: the current
// directory, the file-specification record and its name-parse record, the
// parsing of a path by its form and the server's file-space table.  Those
// layers install their calls when they are set up; until then every call
// answers "not available" (a failing code, null or 0), so every operand
// parser gives null.  Installing null puts the defaults back.
#pragma once
#include <cstddef>
#include <cstdint>

struct fileSpec;
struct nameParseRecord;
struct ctObject;
struct sess;

#define FSPEC_FS_NAME_SIZE 1025  // a file-space name and its terminator

struct fspecSeamOps {
  // The current directory in drive form ("C:\WORK") into buf (size bytes,
  // terminated); 0, or non-zero when it cannot be read or does not fit.
  int (*getCurrentDir)(char* buf, size_t size);

  // A new, empty name-parse record for text, and its release.
  nameParseRecord* (*newParseRecord)(const char* text);
  void (*deleteParseRecord)(nameParseRecord* rec);
  // Splits path into its file-space name (fsOut) and the rest (restOut) by
  // the path's form and fills the record; 0, or a code when it failed.
  int (*parseFileSpec)(const char* path, char* fsOut, size_t fsSize, char* restOut, size_t restSize,
                       nameParseRecord* rec);
  // The same for a restore source, against the node's file spaces on the
  // server (the table is given the node name and loaded): fsNameOut gets the
  // server's file-space name, localFsOut its local name.  0; -1 for a braced
  // name that is malformed or unknown to the server; 102; a load error.
  int (*parseRestOperand)(nameParseRecord* rec, sess* session, ctObject* serverTable,
                          const char* nodeName, const char* operand, char* fsNameOut, size_t fsSize,
                          char* localFsOut, size_t localSize, char* restOut, size_t restSize);
  // The record's name separator; its form (the platform name type); 1 when
  // the form needs the operand as typed (form 8, or no file-system type).
  char (*recordDelimiter)(const nameParseRecord* rec);
  int (*recordForm)(const nameParseRecord* rec);
  int (*recordNeedsTypedCase)(const nameParseRecord* rec);

  // A new file specification with the three names ("" for null), and its
  // release (null accepted).
  fileSpec* (*newFileSpec)(const char* fs, const char* hl, const char* ll);
  void (*deleteFileSpec)(fileSpec* spec);
  // Takes the record's volume, server and share names, file-system type,
  // form and flags; 0 or 102.
  int (*specTakeRecord)(fileSpec* spec, const nameParseRecord* rec);
  // Stores the file space, directory and name, and sets the case mask and
  // the other flags from the record; 0 or 102.
  int (*specStoreNames)(fileSpec* spec, const char* fs, const char* hl, const char* ll,
                        const nameParseRecord* rec);
  // The specification's separator, its escape character (0 for none) and
  // its form.
  char (*specDelimiter)(const fileSpec* spec);
  char (*specEscape)(const fileSpec* spec);
  int (*specForm)(const fileSpec* spec);
  // Gives dst the file-system form of src (delimiters, name type, path
  // form); 0 or 102.
  int (*specTakeSourceForm)(fileSpec* dst, const fileSpec* src);
  // Gives dst the restore flags of src and marks it as a destination; 0 or 102.
  int (*specMarkDestination)(fileSpec* dst, const fileSpec* src);
  // Stores the server's file-space id.
  void (*specSetFsId)(fileSpec* spec, uint32_t fsId);
  // Traces the specification's fields.
  void (*dumpFileSpec)(const fileSpec* spec);

  // The id of the server file space named fsName (compared without case);
  // 0 when the table does not hold it.
  uint32_t (*serverFsId)(ctObject* serverTable, const char* fsName);
};

// Installs every call of ops (a null slot gets that call's default); null
// puts every default back.  Done at set-up, before any operand is parsed.
void fspecSeamInstall(const fspecSeamOps* ops);
// The calls in force.
const fspecSeamOps* fspecSeam();

// ==== The verb codec's calls (client/comm) ====
// The names and id the verb builders send, the directory-name test that
// decides their upper-casing, the case masks the query readers apply, and
// the translation of the server's stored attributes.  Like the calls above
// they answer "not available" until the file layer installs its own: no
// id, empty names, names upper-cased, masks not applied, the dependent part
// cleared, 922 from the build.
struct fioAttrib;

struct fspecVerbOps {
  uint32_t (*specFsId)(const fileSpec* spec);
  // fs, hl, ll: never null ("" when not available).
  const char* (*specFs)(const fileSpec* spec);
  const char* (*specHl)(const fileSpec* spec);
  const char* (*specLl)(const fileSpec* spec);
  // fmIsDirTypeName: 1 when hl and ll are upper-cased before they go to
  // the server.
  int (*isDirTypeName)(const fileSpec* spec);
  // fmApplyCaseMask over a mask of `length` bytes.
  void (*applyCaseMask)(char* name, const uint8_t* mask, size_t length);
  // transSrvAttribDep: the stored dependent part (depLen bytes, the
  // record's own header at record) into attr's dependent part.
  void (*transSrvAttribDep)(const uint8_t* record, fioAttrib* attr, const uint8_t* dep, uint32_t depLen);
  // buildSrvAttribDep: a dependent part from the stored attributes of
  // another platform's record (storedLen bytes); 0, or 922 for an
  // attribute type other than 13 and 14.
  int (*buildSrvAttribDep)(uint8_t* depOut, const uint8_t* stored, uint32_t storedLen, uint32_t sizeLo,
                           uint32_t sizeHi, int attribType, int headerVersion);
};

// As fspecSeamInstall, for this block.
void fspecVerbSeamInstall(const fspecVerbOps* ops);
const fspecVerbOps* fspecVerbSeam();
