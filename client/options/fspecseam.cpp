// The defaults of the operand parsers' seam: nothing is available until the
// file-specification layer installs its calls.
#include "fspecseam.h"
#include "rc.h"

namespace {

// Non-zero: not available.
constexpr int kNotAvailable = -1;

// The buffer is emptied before the failing code goes back, so a caller that reads it anyway finds
// a terminated string. Testing both pointer and size keeps the write out of a null or zero-length
// buffer.
int dGetCurrentDir(char* buf, size_t size) {
  if (buf && size) buf[0] = '\0';
  return kNotAvailable;
}
nameParseRecord* dNewParseRecord(const char*) { return nullptr; }
void dDeleteParseRecord(nameParseRecord*) {}
int dParseFileSpec(const char*, char* fsOut, size_t fsSize, char* restOut, size_t restSize,
                   nameParseRecord*) {
  if (fsOut && fsSize) fsOut[0] = '\0';
  if (restOut && restSize) restOut[0] = '\0';
  return kNotAvailable;
}
// Each output is guarded on its own, so one null buffer does not stop the others from being
// emptied. The -1 is also the header's code for a malformed or unknown braced name, so the code
// alone does not tell the two cases apart.
int dParseRestOperand(nameParseRecord*, sess*, ctObject*, const char*, const char*, char* fsNameOut,
                      size_t fsSize, char* localFsOut, size_t localSize, char* restOut, size_t restSize) {
  if (fsNameOut && fsSize) fsNameOut[0] = '\0';
  if (localFsOut && localSize) localFsOut[0] = '\0';
  if (restOut && restSize) restOut[0] = '\0';
  return kNotAvailable;
}
// A char result has no failing code, so a usable separator is given, even for a null record.
char dRecordDelimiter(const nameParseRecord*) { return '\\'; }
int dRecordForm(const nameParseRecord*) { return 0; }
int dRecordNeedsTypedCase(const nameParseRecord*) { return 0; }
fileSpec* dNewFileSpec(const char*, const char*, const char*) { return nullptr; }
void dDeleteFileSpec(fileSpec*) {}
int dSpecTakeRecord(fileSpec*, const nameParseRecord*) { return kNotAvailable; }
int dSpecStoreNames(fileSpec*, const char*, const char*, const char*, const nameParseRecord*) {
  return kNotAvailable;
}
char dSpecDelimiter(const fileSpec*) { return '\\'; }
char dSpecEscape(const fileSpec*) { return 0; }
int dSpecForm(const fileSpec*) { return 0; }
int dSpecTakeSourceForm(fileSpec*, const fileSpec*) { return kNotAvailable; }
int dSpecMarkDestination(fileSpec*, const fileSpec*) { return kNotAvailable; }
void dSpecSetFsId(fileSpec*, uint32_t) {}
void dDumpFileSpec(const fileSpec*) {}
uint32_t dServerFsId(ctObject*, const char*) { return 0; }

// The entries are matched to the struct's members by position. Some neighbours share a signature,
// such as dRecordForm and dRecordNeedsTypedCase, so swapping them would still compile.
constexpr fspecSeamOps kDefaults = {
    dGetCurrentDir,      dNewParseRecord,  dDeleteParseRecord, dParseFileSpec,
    dParseRestOperand,   dRecordDelimiter, dRecordForm,        dRecordNeedsTypedCase,
    dNewFileSpec,        dDeleteFileSpec,  dSpecTakeRecord,    dSpecStoreNames,
    dSpecDelimiter,      dSpecEscape,      dSpecForm,          dSpecTakeSourceForm,
    dSpecMarkDestination, dSpecSetFsId,    dDumpFileSpec,      dServerFsId,
};

// Initialized from a constant, so the table is already filled when constructors of static objects
// run.
fspecSeamOps gOps = kDefaults;

// All three arguments must have the same function-pointer type, so pairing slots of different
// signatures does not compile.
template <typename F>
void pick(F& dst, F src, F dflt) {
  dst = src ? src : dflt;
}

}  // namespace

// An install replaces the whole table and does not merge: if a first call sets serverFsId and a
// second leaves it null, the default is back. ops must not be the pointer from fspecSeam(),
// because the reset would overwrite its slots before they are read.
void fspecSeamInstall(const fspecSeamOps* ops) {
  fspecSeamOps& o = gOps;
  o = kDefaults;
  if (ops) {
    // The function pointers are copied, so the caller's table need not outlive the call. A new
    // slot needs its own line here, or an installed function for it is ignored.
    pick(o.getCurrentDir, ops->getCurrentDir, kDefaults.getCurrentDir);
    pick(o.newParseRecord, ops->newParseRecord, kDefaults.newParseRecord);
    pick(o.deleteParseRecord, ops->deleteParseRecord, kDefaults.deleteParseRecord);
    pick(o.parseFileSpec, ops->parseFileSpec, kDefaults.parseFileSpec);
    pick(o.parseRestOperand, ops->parseRestOperand, kDefaults.parseRestOperand);
    pick(o.recordDelimiter, ops->recordDelimiter, kDefaults.recordDelimiter);
    pick(o.recordForm, ops->recordForm, kDefaults.recordForm);
    pick(o.recordNeedsTypedCase, ops->recordNeedsTypedCase, kDefaults.recordNeedsTypedCase);
    pick(o.newFileSpec, ops->newFileSpec, kDefaults.newFileSpec);
    pick(o.deleteFileSpec, ops->deleteFileSpec, kDefaults.deleteFileSpec);
    pick(o.specTakeRecord, ops->specTakeRecord, kDefaults.specTakeRecord);
    pick(o.specStoreNames, ops->specStoreNames, kDefaults.specStoreNames);
    pick(o.specDelimiter, ops->specDelimiter, kDefaults.specDelimiter);
    pick(o.specEscape, ops->specEscape, kDefaults.specEscape);
    pick(o.specForm, ops->specForm, kDefaults.specForm);
    pick(o.specTakeSourceForm, ops->specTakeSourceForm, kDefaults.specTakeSourceForm);
    pick(o.specMarkDestination, ops->specMarkDestination, kDefaults.specMarkDestination);
    pick(o.specSetFsId, ops->specSetFsId, kDefaults.specSetFsId);
    pick(o.dumpFileSpec, ops->dumpFileSpec, kDefaults.dumpFileSpec);
    pick(o.serverFsId, ops->serverFsId, kDefaults.serverFsId);
  }
}

// The address stays the same across installs, so a kept table pointer sees later changes, while a
// copied slot does not.
const fspecSeamOps* fspecSeam() { return &gOps; }

// ==== The verb codec's calls ====

#include <cstring>
#include "fioattrib.h"

namespace {

uint32_t vSpecFsId(const fileSpec*) { return 0; }
// The literal has static storage, so callers have nothing to release.
const char* vSpecName(const fileSpec*) { return ""; }
int vIsDirTypeName(const fileSpec*) { return 1; }
void vApplyCaseMask(char*, const uint8_t*, size_t) {}
// Only the dependent part is cleared; the other fields of attr keep their values.
void vTransSrvAttribDep(const uint8_t*, fioAttrib* attr, const uint8_t*, uint32_t) {
  if (attr) std::memset(attr->dep, 0, sizeof attr->dep);
}
// A full 195 bytes are cleared whatever the stored length, so depOut must have that much room.
int vBuildSrvAttribDep(uint8_t* depOut, const uint8_t*, uint32_t, uint32_t, uint32_t, int, int) {
  if (depOut) std::memset(depOut, 0, FIO_ATTRIB_DEP_SIZE);
  return 922;
}

// vSpecName fills three consecutive slots: specFs, specHl and specLl.
constexpr fspecVerbOps kVerbDefaults = {
    vSpecFsId, vSpecName, vSpecName, vSpecName, vIsDirTypeName, vApplyCaseMask, vTransSrvAttribDep,
    vBuildSrvAttribDep,
};

fspecVerbOps gVerbOps = kVerbDefaults;

}  // namespace

// Works on its own table, so installing or resetting this block leaves the operand parsers' calls
// as they were.
void fspecVerbSeamInstall(const fspecVerbOps* ops) {
  fspecVerbOps& o = gVerbOps;
  o = kVerbDefaults;
  if (ops) {
    pick(o.specFsId, ops->specFsId, kVerbDefaults.specFsId);
    pick(o.specFs, ops->specFs, kVerbDefaults.specFs);
    pick(o.specHl, ops->specHl, kVerbDefaults.specHl);
    pick(o.specLl, ops->specLl, kVerbDefaults.specLl);
    pick(o.isDirTypeName, ops->isDirTypeName, kVerbDefaults.isDirTypeName);
    pick(o.applyCaseMask, ops->applyCaseMask, kVerbDefaults.applyCaseMask);
    pick(o.transSrvAttribDep, ops->transSrvAttribDep, kVerbDefaults.transSrvAttribDep);
    pick(o.buildSrvAttribDep, ops->buildSrvAttribDep, kVerbDefaults.buildSrvAttribDep);
  }
}

const fspecVerbOps* fspecVerbSeam() { return &gVerbOps; }
