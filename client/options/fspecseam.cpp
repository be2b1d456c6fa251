// The defaults of the operand parsers' seam: nothing is available until the
// file-specification layer installs its calls.
#include "fspecseam.h"
#include "rc.h"

namespace {

// Non-zero: not available.
constexpr int kNotAvailable = -1;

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
int dParseRestOperand(nameParseRecord*, sess*, ctObject*, const char*, const char*, char* fsNameOut,
                      size_t fsSize, char* localFsOut, size_t localSize, char* restOut, size_t restSize) {
  if (fsNameOut && fsSize) fsNameOut[0] = '\0';
  if (localFsOut && localSize) localFsOut[0] = '\0';
  if (restOut && restSize) restOut[0] = '\0';
  return kNotAvailable;
}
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

constexpr fspecSeamOps kDefaults = {
    dGetCurrentDir,      dNewParseRecord,  dDeleteParseRecord, dParseFileSpec,
    dParseRestOperand,   dRecordDelimiter, dRecordForm,        dRecordNeedsTypedCase,
    dNewFileSpec,        dDeleteFileSpec,  dSpecTakeRecord,    dSpecStoreNames,
    dSpecDelimiter,      dSpecEscape,      dSpecForm,          dSpecTakeSourceForm,
    dSpecMarkDestination, dSpecSetFsId,    dDumpFileSpec,      dServerFsId,
};

fspecSeamOps gOps = kDefaults;

template <typename F>
void pick(F& dst, F src, F dflt) {
  dst = src ? src : dflt;
}

}  // namespace

void fspecSeamInstall(const fspecSeamOps* ops) {
  fspecSeamOps& o = gOps;
  o = kDefaults;
  if (ops) {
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

const fspecSeamOps* fspecSeam() { return &gOps; }
