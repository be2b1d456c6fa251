// The data path's own tables: the receiving side of one object (rcdata)
// and the subfile restore list (rsubfile) behind the transfer's tables.
#include <cstring>
#include "rlink.h"

#include "bxmem.h"
#include "encrypt.h"
#include "fioattr.h"
#include "fspec.h"
#include "linklist.h"
#include "rcdata.h"
#include "rcontext.h"
#include "rsubfile.h"
#include "trace.h"
#include "verbs_query.h"

namespace {

// The state newState hands out as an untyped pointer, one per receiving slot: the receive state,
// the encryption object writeData sets up, and the subfile pair and component of the current
// object. init stays false until a data header has been taken in whole, so it separates the verbs
// that still need set-up from those that go straight to the write.
struct Wrap {
  rcRecvState st;
  encObject* enc;
  bool init;
  dcSubfilePair* pair;
  int which;
  rmRestoreCtx* ctx;
};

// A null spec or a null path counts as not there. The error code of the lookup is dropped, as the
// caller needs a plain yes or no.
bool finalExists(fileSpec* spec) {
  const char* full = spec ? fmGetFullPath(spec) : nullptr;
  DWORD err = 0;
  return full && fioFileExists(full, &err);
}

// Clearing the pointer makes this repeatable: the last write, reset, beginObject and freeState may
// each come by for the same object.
void dropEnc(Wrap* w) {
  if (w->enc) delete_EncObj(w->enc);
  w->enc = nullptr;
}

void* newState(rmRestoreCtx* ctx) {
  auto* w = static_cast<Wrap*>(bxmemAlloc(sizeof(Wrap), ORVA_FILE, __LINE__));
  if (!w) return nullptr;
  // No constructor runs on this raw memory. The zeroing gives enc its null and init its false,
  // which dropEnc and writeData rely on.
  memset(w, 0, sizeof *w);
  w->ctx = ctx;
  return w;
}
void freeState(void* p) {
  auto* w = static_cast<Wrap*>(p);
  if (!w) return;
  dropEnc(w);
  rcFreeRecvState(&w->st);
  bxmemFree(w, ORVA_FILE, __LINE__);
}
// Prepares the state for another request. The pair and component keep their old values until
// beginObject sets them.
void reset(rmRestoreCtx* ctx, rmRestoreSpec* request, void* p) {
  auto* w = static_cast<Wrap*>(p);
  dropEnc(w);
  w->init = false;
  rcResetRecvState(ctx, request, &w->st);
}
// A null record means a plain object, any other value is the pair this component belongs to. The
// subfile block is zeroed in both cases, so nothing of an earlier pair reaches a plain object.
void beginObject(void* p, fileSpec* dest, const fioAttrib* attrib, void* record, int which) {
  auto* w = static_cast<Wrap*>(p);
  dropEnc(w);
  w->init = false;
  rcBeginObject(&w->st, attrib, dest);
  w->pair = static_cast<dcSubfilePair*>(record);
  w->which = which;
  w->st.subfileMode = record != nullptr;
  memset(&w->st.subfile, 0, sizeof w->st.subfile);
  if (record) {
    w->st.subfile.pair = w->pair;
    w->st.subfile.which = which;
    // Set when the context's copy type is 0. writeData sets up the component's paths just for
    // pairs that have this flag.
    w->st.subfile.kindRestore = w->ctx && w->ctx->copyType == 0;
  }
}
// Hands the verb to the receive state, on the first complete header sets up transformer and
// subfile paths, then writes. A null verb gives 0 and changes nothing; 108 means that the caller
// has to ask about the existing final file.
int writeData(rmRestoreCtx* ctx, rmRestoreSpec* request, void* p, uint32_t, const unsigned char* verb, uint32_t length,
              uint32_t, int last) {
  auto* w = static_cast<Wrap*>(p);
  if (!verb) return 0;
  int rc = rcSetVerb(&w->st, const_cast<unsigned char*>(verb), length);
  if (rc != 0) return rc;
  // Nothing was set up yet, so a last call ends here without reaching rcWriteData.
  if (last && !w->init) return 0;
  if (!last && !w->init) {
    rc = trInitDataTransformer(&w->st, ctx, &w->enc);
    if (rc != 0) {
      TRACE(TR_ENCRYPT, "error %d From rcInitDataTransformer.\n", rc);
      return rc;
    }
    if (w->st.fdbPartial) return 0;  // the header ends in the next verb
    // Set after the partial-header return above, so a header split over two verbs runs the set-up
    // again with the second one. Once true, the path work below is not repeated for this object.
    w->init = true;
    if (w->pair && w->st.subfile.kindRestore && ctx->subfileList) {
      // A query restore's first component of a pair meets a final file
      // that is there already while nobody has said to replace it (a
      // batch asks no one): 108, and the transfer asks about it, the
      // object alone.  Once replacing was chosen the pair goes on: the
      // components go to files of their own, never over the final one.
      if (ctx->subfileList->mode == SF_MODE_QUERY && !w->pair->hasFinal && request && request->replaceMode == 0 &&
          finalExists(w->st.destSpec))
        return 108;
      // The final path is checked before setPaths gives the pair its files, so a refused path
      // leaves the pair without them.
      rc = rcCheckSubFileFinalPath(ctx, request, &w->st, w->st.destSpec);
      if (rc != 0) return rc;
      rc = ctx->subfileList->setPaths(ctx->subfileList, w->pair, w->st.destSpec, w->which);
      if (rc != 0) return rc;
      ctx->statusRecord->subfile = w->which == 1 ? 1 : 2;  // the display names the component
    }
  }
  // The verb that completed the header falls through to here too and is written like the later
  // ones.
  rc = rcWriteData(ctx, request, &w->st, &w->enc, ctx->keyObj);
  // The encryption object goes with the last call even when the write failed. After an error in an
  // earlier verb it stays until reset, beginObject or freeState.
  if (last) dropEnc(w);
  return rc;
}
int closeDestination(rmRestoreCtx* ctx, void* p) { return rcCloseDestination(ctx, &static_cast<Wrap*>(p)->st); }
void dropDestination(rmRestoreCtx*, void* p) { rcDiscardDestination(&static_cast<Wrap*>(p)->st); }
int isOpen(void* p) { return static_cast<Wrap*>(p)->st.handle != nullptr; }
int createZeroLength(rmRestoreCtx* ctx, rmRestoreSpec* request, void* p) {
  return rcCreateZeroLengthFile(ctx, request, &static_cast<Wrap*>(p)->st);
}
int askReplaceExisting(rmRestoreCtx* ctx, rmRestoreSpec* request, void* p) {
  return rcAskReplaceExisting(ctx, request, &static_cast<Wrap*>(p)->st);
}

// The table is filled by position, so the order must follow the members of rpDataPath.
// createZeroLength and askReplaceExisting share one signature: swapping them would still compile.
const rpDataPath kData = {newState,         freeState,        reset,  beginObject,      writeData, closeDestination,
                          dropDestination,  isOpen,           createZeroLength, askReplaceExisting, rcSubfileTempPath};

int count(dcSubfileRestoreList* l) { return l && l->pairs ? lnkCount(l->pairs) : 0; }
void setMode(dcSubfileRestoreList* l, uint32_t m) { l->mode = m; }
uint32_t getMode(dcSubfileRestoreList* l) { return l->mode; }
void setRestarting(dcSubfileRestoreList* l, int v) { l->restarting = (uint32_t)v; }
void setReconDir(dcSubfileRestoreList* l, const char* path) { l->setReconDir(l, path); }
// Splits the 64-bit ids into the two 32-bit halves of a query answer: 0x0000000500000007 becomes
// high 5 and low 7. The fields not set here are zero.
int addDelta(dcSubfileRestoreList* l, const rpListEntry* e) {
  vbObjAnswer a{};
  a.idHigh = (uint32_t)(e->objId >> 32), a.idLow = (uint32_t)e->objId;
  a.baseIdHigh = (uint32_t)(e->pairedId >> 32), a.baseIdLow = (uint32_t)e->pairedId;
  memcpy(a.baseOrder, e->baseOrder.word, sizeof a.baseOrder);
  return l->addDelta(l, &a);
}
void* findComponent(dcSubfileRestoreList* l, uint64_t id, int* which) { return l->findComponent(l, id, which); }
// Looks the pair up by the base's id before adding one, so delta and base meet in one record
// whichever comes first. The result is null when no pair could be added, though which is set even
// then.
void* findOrAddPair(dcSubfileRestoreList* l, uint64_t pairId, int* which, int isDelta) {
  dcSubfilePair* p = l->findByBase(l, pairId);
  if (!p) p = l->addPair(l, pairId);
  *which = isDelta ? SF_DELTA : SF_BASE;
  return p;
}
int recordHandled(void* r) {
  auto* p = static_cast<dcSubfilePair*>(r);
  return p->restored || p->done;
}
int recordSkipped(void* r) {
  auto* p = static_cast<dcSubfilePair*>(r);
  return p->skippedNewer || p->skippedByUser;
}
int recordFinalFailed(void* r) { return static_cast<dcSubfilePair*>(r)->finalFailed; }
void noteSkippedNewer(void* r) { static_cast<dcSubfilePair*>(r)->skippedNewer = 1; }
void noteSkippedByUser(void* r) {
  auto* p = static_cast<dcSubfilePair*>(r);
  p->asked = 1;
  p->skippedByUser = 1;
}
void markDone(dcSubfileRestoreList* l, uint64_t deltaId, int v) { l->markDone(l, deltaId, v); }
// Gives 0 while the pair still lacks a component. complete is read after setReceived, and the
// rename runs just when the reconstruction gave 0, so a failed one does not reach the final
// location.
int componentArrived(rmRestoreCtx*, dcSubfileRestoreList* l, void* r, int which) {
  auto* p = static_cast<dcSubfilePair*>(r);
  l->setReceived(l, p, which, 1);
  if (!p->complete) return 0;
  int rc = l->reconstructDeltaBase(l, p);
  if (rc == 0) rc = l->renameToFinalLocation(l, p);
  return rc;
}
void cleanUp(rmRestoreCtx* ctx, dcSubfileRestoreList* l) {
  // The list's own clean-up runs while its pool is still there; the pool is released last.
  l->cleanUp(ctx, l);
  l->releasePool(l);
}

// Filled by position as well. noteSkippedNewer and noteSkippedByUser have the same signature, so
// an exchange would compile and mix up the two reasons for a skip.
const rpSubfileOps kSubfile = {dcNewSubfileRestoreList, dcFreeSubfileRestoreList, count,        setMode,
                               getMode,                 setRestarting,            setReconDir,  addDelta,
                               findComponent,           findOrAddPair,            recordHandled, recordSkipped,
                               recordFinalFailed,       noteSkippedNewer,         markDone,      componentArrived,
                               sfSortByRestOrder,       cleanUp,                  noteSkippedByUser};

}  // namespace

const rpDataPath* rpDefaultDataPath() { return &kData; }
const rpSubfileOps* rpDefaultSubfileOps() { return &kSubfile; }


#include <map>
#include "bxmem.h"
#include "fspec.h"
#include "fioattr.h"
#include "imageobj.h"
#include "rcontext.h"
#include "rquery.h"
#include "rtransfer.h"

namespace {

// The reconcile's objects share one request per context, alive until the
// list has run.
std::map<rmRestoreCtx*, rmRestoreSpec*>& reconcileRequests() {
  // Built on first use, so it does not depend on the order in which static objects are
  // initialised.
  static std::map<rmRestoreCtx*, rmRestoreSpec*> m;
  return m;
}

// The first call for a context creates and sets up the shared request; fsSpec and destSpec matter
// in that call alone. Later calls just add an entry to it.
int reconcileAdd(rmRestoreCtx* ctx, fileSpec* fsSpec, fileSpec* destSpec, const char* hl, const char* ll,
                 const fioAttrib* attr, const sAttr* answer, uint32_t fsID) {
  // The reference points into the map, where a missing key was just inserted as null. If the
  // allocation fails, the null stays and the next call tries again.
  rmRestoreSpec*& r = reconcileRequests()[ctx];
  if (!r) {
    r = static_cast<rmRestoreSpec*>(bxmemAlloc(sizeof(rmRestoreSpec), ORVA_FILE, __LINE__));
    if (!r) return RC_NO_MEMORY;
    int rc = rmInitRestoreSpec(ctx, r, fsSpec, destSpec, RM_KIND_RESTORE);
    if (rc != 0) {
      bxmemFree(r, ORVA_FILE, __LINE__);
      // The entry must go with the memory, or the next call would take the freed request for a
      // live one. r is not to be touched after this.
      reconcileRequests().erase(ctx);
      return rc;
    }
    if (r->srcSpec) fmSetFsID(r->srcSpec, fsID);
    r->replace = 4;
    r->replaceMode = 2;
    // A value other than 0 makes rpAddEntry leave mountWait clear in these entries.
    r->msgMode = 1;
    r->singleObject = 1;
    r->filesOnly = 0;
    // Each object goes back to its own path in the image's file space.
    r->preservePath = 2;
  }
  const int dir = fioKind(attr) == FIO_KIND_DIR;
  rpDest dn;
  int rc = rpDestNames(r, r->destSpec, hl, ll, &dn);
  // A refused name leaves out this one object and the reconcile goes on; other codes stop it.
  if (rc != 0) return rc == RP_RC_BAD_NAME ? 0 : rc;
  // The answer's id and restore order: the object is asked for by its id.
  sAttr facts = answer ? *answer : sAttr{};
  // Replaces the answer's type by 1 or 2, so rpAddEntry sees neither 9 nor 10 and does not mark
  // the entry as a subfile.
  facts.objType = dir ? 2 : 1;
  return rpAddEntry(ctx, r, fsID, hl, ll, dn.fs, dn.hl, dn.ll, attr, &facts, 0, nullptr);
}

// The entries point to the request, so it is freed after the list has run, whatever the result.
// With nothing added the list runs with a null request.
int reconcileRun(rmRestoreCtx* ctx) {
  auto it = reconcileRequests().find(ctx);
  rmRestoreSpec* r = it == reconcileRequests().end() ? nullptr : it->second;
  int rc = rpProcessRestoreList(ctx, r);
  if (r) {
    rmFreeRestoreSpec(r);
    bxmemFree(r, ORVA_FILE, __LINE__);
    reconcileRequests().erase(it);
  }
  return rc;
}

const imgReconcileOps kReconcile = {reconcileAdd, reconcileRun};

int restoreImage(rmRestoreCtx* ctx, rmRestoreSpec* request) {
  imgSetReconcileOps(&kReconcile);
  return rpRestoreImage(ctx, request);
}

// The SET ACCESS check of image objects: 121 when an image matches, 2 when
// none, 3 when the query fails; no image object (no plug-in, or a server
// without images) leaves it at 2.
int imageObjectsMatch(void* session, fileSpec* spec) {
  int rc = 0;
  imgObject* img = new_ImageObject(static_cast<sess*>(session), &rc);
  // Codes 4004 and 58 mean there are no images to look for and give 2; other failures to create
  // the object count as a failed query.
  if (!img) return rc == 4004 || rc == 58 ? 2 : 3;
  img->src = spec;
  rc = imgOpen(img);
  if (rc == 0) {
    rc = imgBeginQuery(img);
    if (rc == 0) {
      unsigned char answer[IMG_ANSWER_SIZE];
      bool any = false;
      while ((rc = imgGetNextResp(img, answer)) == 4123) any = true;
      imgEndQuery(img);
      // The loop reads to the end instead of stopping at the first match. Answers 4123, 4123, 4122
      // give RC_FINISHED, a 4122 at once gives 2, a plain 2 stays 2, and anything else becomes 3.
      rc = rc == 4122 ? (any ? RC_FINISHED : 2) : rc == 2 ? 2 : 3;
    }
    imgClose(img);
  } else {
    rc = 3;
  }
  // The spec belongs to the caller, so it is taken out before the object is deleted.
  img->src = nullptr;
  delete_ImageObject(img);
  return rc;
}

const rpImageOps kImage = {restoreImage, rpFreeImageObject, imageObjectsMatch};

}  // namespace

const rpImageOps* rpDefaultImageOps() { return &kImage; }
const imgReconcileOps* rpDefaultReconcileOps() { return &kReconcile; }

