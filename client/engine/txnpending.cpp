// Until the transaction producer and consumer units are part of the build,
// their operations answer that the step cannot run here (4312) and queue
// nothing; once their sources are present this file compiles to nothing.
#if !__has_include("txnprod.cpp") || !__has_include("txncons.cpp")
#include "trace.h"
#include "txncons.h"
#include "txnprod.h"

namespace {
#define RC_TXN_PENDING 4312
// Traces the name of the refused call and returns the code, which keeps each stub to a single
// return.
int pending(const char* call) {
  TRACE(TR_GENERAL, "%s: the transaction unit is not built\n", call);
  return RC_TXN_PENDING;
}
}  // namespace
#endif

#if !__has_include("txnprod.cpp")
// Null tells the caller that there is no producer, so the setters below have nothing to store. The
// producer and consumer halves are guarded separately: with one source present, its real functions
// stand beside the stubs of the other.
txnProducer* txnCreate(sess*, engStatusCallback, int, void*) { return nullptr; }
void txnDestroy(txnProducer*) {}
void txnSetLimits(txnProducer*, uint32_t, uint16_t, int32_t) {}
void txnSetCompression(txnProducer*, int, int) {}
void txnSetKind(txnProducer*, uint16_t) {}
void txnSetV2Archive(txnProducer*, uint8_t) {}
void txnSetEnsureParents(txnProducer*, int32_t) {}
void txnSetQueue(txnProducer*, FifoQueue*) {}
FifoQueue* txnGetQueue(txnProducer*) { return nullptr; }
int txnLockSession(FifoQueue*, sess*) { return pending("txnLockSession"); }
int txnNew(txnProducer*) { return pending("txnNew"); }
int txnNewSysObj(txnProducer*, void*, fileSpec*, dirAttrRecord*, uint16_t, uint32_t) {
  return pending("txnNewSysObj");
}
int txnStartFuncSpec(txnProducer*, const fileSpec*, int, int, int, int, int) { return pending("txnStartFuncSpec"); }
int txnRestartFuncSpec(txnProducer*, const fileSpec*, int, int, int, int, int) {
  return pending("txnRestartFuncSpec");
}
int txnAddBackupObject(txnProducer*, uint32_t, fileSpec*, const dirAttrRecord*) {
  return pending("txnAddBackupObject");
}
int txnAddArchiveObject(txnProducer*, uint32_t, fileSpec*, const dirAttrRecord*, const char*) {
  return pending("txnAddArchiveObject");
}
int txnAddRebind(txnProducer*, fileSpec*, const dirAttrRecord*, uint32_t) { return pending("txnAddRebind"); }
int tlBackImage(txnProducer*, uint32_t) { return pending("tlBackImage"); }
int txnEnsureParents(txnProducer*, sess*, fileSpec*, int, const char*) { return pending("txnEnsureParents"); }
int txnAddPendingDir(txnProducer*, const fileSpec*, const dirAttrRecord*) { return pending("txnAddPendingDir"); }
int txnFlush(txnProducer*) { return pending("txnFlush"); }
void txnAbandon(txnProducer*) {}
int txnEndSpec(txnProducer*, int) { return pending("txnEndSpec"); }
#endif

#if !__has_include("txncons.cpp")
// Null again: a caller has to be ready to work without a consumer.
txnConsumer* txnConCreate(sess*, engStatusCallback, void*, int, dcObject*) { return nullptr; }
void txnConDestroy(txnConsumer*) {}
// Has no return value, so the refusal is written into the result of each entry passed. Either may
// be null, since a send can bring a new entry, a held one or both. The trace line comes once, for
// the new entry.
void txnConSend(txnConsumer*, txnEntry* entry, txnEntry* held) {
  if (entry) entry->result = (uint32_t)pending("txnConSend");
  if (held) held->result = RC_TXN_PENDING;
}
int tlImageSend(txnConsumer*, txnEntry*) { return pending("tlImageSend"); }
// Differs from the other steps: it answers 0 and leaves the entry as it is.
int txnRelease(txnConsumer*, txnEntry*, int) { return 0; }
#endif
