// The option manager and the option-error record.
#include "optmgr.h"
#include <atomic>
#include <cinttypes>
#include <cstring>
#include "anchor.h"
#include "bxmem.h"
#include "inclexcl.h"
#include "nlcat.h"
#include "nloptview.h"
#include "optfile.h"
#include "optquery.h"
#include "rc.h"
#include "osinfo.h"
#include "parse.h"
#include "srvopt.h"
#include "trace.h"

// Creates a manager together with the process option object, reads options files through that
// object's reader and passes failures to the program's reporter in a short-lived error record.
// Creating a manager also registers two views of the options. The catalogue's view is a per-thread
// copy whose changed formats are written back on the next call, while the operating-system view
// holds pointers straight into the block. The file name used by one read is kept in the manager
// and steers the next.
#define RC_INVALID_ARG 109

// ---- the option-error record ----

optErrObj* new_OptErrObj() {
  auto* err = static_cast<optErrObj*>(BXM_ALLOC(sizeof(optErrObj)));
  if (!err) return nullptr;
  // The reset clears the whole record, so the allocation's own contents do not matter.
  optErrReset(err);
  return err;
}

void optErrFree(optErrObj* err) {
  if (!err) return;
  // The line may have held a secret before it was masked; leave nothing.
  std::memset(err, 0, sizeof *err);
  BXM_FREE(err);
}

void optErrReset(optErrObj* err) {
  if (!err) return;
  // This wipes the operation pointers too, so they are filled again below and the record stays
  // usable through its own slots.
  std::memset(err, 0, sizeof *err);
  err->new_OptErrObj = new_OptErrObj;
  err->optErrFree = optErrFree;
  err->optErrReset = optErrReset;
  err->optErrNoOp = optErrNoOp;
}

void optErrNoOp(optErrObj*) {}

// ---- the catalogue's view of the process option object ----

namespace {

// Each thread gets storage of its own; the catalogue writes the
// repository's default formats into it, which go back to the block on the
// next call.
struct ViewState {
  nlOptView view;
  nlOptView handed;  // as last handed out
  optionBlock* block;
  // The value of gGeneration when block was last viewed.
  unsigned generation;
};
thread_local ViewState tView;
// Counts the managers made: a block of a later run may sit where an
// earlier one was, and must not receive what was written for that one.
std::atomic<unsigned> gGeneration{0};

template <size_t N>
void copyText(char (&dst)[N], const char* src) {
  // Longer text is cut to N - 1 characters; strncpy does not terminate it then, hence the explicit
  // end.
  std::strncpy(dst, src ? src : "", N - 1);
  dst[N - 1] = '\0';
}

nlOptView* processView() {
  optionObject* obj = optGetProcessOptionObject();
  if (!obj || !obj->options || !obj->priv) {
    // Forgetting the block makes the next successful call start afresh, with nothing written back.
    tView.block = nullptr;
    return nullptr;
  }
  optionBlock* b = obj->options;
  ViewState& s = tView;
  unsigned generation = gGeneration.load();
  // Both must match: the address alone could belong to a new block at an old place.
  if (s.block == b && s.generation == generation) {
    // Only a format that differs from the one handed out was changed through the view. Handed out
    // 1 and now 4, the block gets 4; handed out 4 and still 4, a block value set to 2 in the
    // meantime stays 2.
    if (s.view.date_format != s.handed.date_format) b->date_format = s.view.date_format;
    if (s.view.time_format != s.handed.time_format) b->time_format = s.view.time_format;
    if (s.view.number_format != s.handed.number_format) b->number_format = s.view.number_format;
  }
  s.block = b;
  s.generation = generation;
  s.view.clitype = obj->priv->clitype;
  s.view.date_format = b->date_format;
  s.view.time_format = b->time_format;
  s.view.number_format = b->number_format;
  // The texts, like the client type and the log settings, go one way only: changes made to them in
  // the view are overwritten here.
  copyText(s.view.error_log, b->error_log);
  copyText(s.view.schedLogName, b->schedLogName);
  s.view.errorLogRetDays = b->errorLogRetDays;
  s.view.errorLogDisposition = b->errorLogDisposition;
  // Taken after the refresh, as the baseline for the next call's comparison.
  s.handed = s.view;
  return &s.view;
}

// The operating-system layer's view: the current option block's fields.
int osView(osOptView* v) {
  optionObject* obj = optGetCurrentOptionObject();
  if (!v || !obj || !obj->options || !obj->priv) return 0;
  optionBlock* b = obj->options;
  // These point into the live block, so a write through the view changes the option at once, and
  // the view must not be used after the object is freed.
  v->bRunAsService = &b->bRunAsService;
  v->replace = &b->replace;
  v->bEventLogging = &b->bEventLogging;
  v->bClusterNode = &b->bClusterNode;
  v->useUnicodeFileNames = &b->useUnicodeFileNames;
  v->clitype = &obj->priv->clitype;
  return 1;
}

}  // namespace

// ---- the option manager ----

optMgr* new_OptMgrObj(int clientType, optMgrAfterReadFn afterRead, optMgrErrorReportFn errorReport) {
  if (clientType < 0 || clientType >= ctCOUNT) return nullptr;
  // The option objects' file readers, include/exclude operations, listings
  // and server options.
  optFileInstall();
  inclExclInstall();
  optQueryInstall();
  srvOptInstall();
  // One zeroed allocation holds the manager and, right behind it, its data; a single free releases
  // both.
  auto* m = static_cast<optMgr*>(BXM_CALLOC(1, sizeof(optMgr) + sizeof(optMgrData)));
  if (!m) return nullptr;
  m->optMgrReadUserFile = optMgrReadUserFile;
  m->optMgrReadSystemFile = optMgrReadSystemFile;
  m->optMgrStartNls = optMgrStartNls;
  m->optMgrCreateOptions = optMgrCreateOptions;
  m->optMgrGetClientType = optMgrGetClientType;
  m->optMgrSetOptFileName = optMgrSetOptFileName;
  m->optMgrGetOptFileName = optMgrGetOptFileName;
  m->afterRead = afterRead;
  m->errorReport = errorReport;
  m->data = reinterpret_cast<optMgrData*>(m + 1);
  m->data->clientType = clientType;
  // Needs data and clientType set above, since it reads the type through the manager.
  m->data->options = optMgrCreateOptions(m);
  if (!m->data->options) {
    BXM_FREE(m);
    return nullptr;
  }
  // Counted before the new object is published, so a view taken of it afterwards does not match an
  // older generation.
  gGeneration.fetch_add(1);
  optSetProcessOptionObject(m->data->options);
  nlSetOptViewProvider(processView);
  psSetOsOptViewProvider(osView);
  return m;
}

void delete_OptMgrObj(optMgr* mgr) {
  if (!mgr) return;
  if (mgr->data && mgr->data->optFileName) BXM_FREE(mgr->data->optFileName);
  BXM_FREE(mgr);
}

optionObject* optMgrCreateOptions(optMgr* mgr) {
  if (!mgr || !mgr->data) return nullptr;
  optionObject* obj = new_OptionObject(mgr->data->clientType, nullptr);
  if (!obj) return nullptr;
  if (obj->optLocateFilesDefault) obj->optLocateFilesDefault(obj);
  return obj;
}

int optMgrStartNls(optMgr* mgr) {
  if (!mgr || !mgr->data || !mgr->data->options || !mgr->data->options->options) return RC_INVALID_ARG;
  optionBlock* b = mgr->data->options->options;
  // The result is kept until the view call below has run, so formats are written back even when
  // the start fails.
  int rc = NLInit(b->language, 10, b->error_log);
  // The repository's default formats reach the block through the view.
  nlGetOptView();
  return rc;
}

int optMgrGetClientType(optMgr* mgr) { return mgr && mgr->data ? mgr->data->clientType : -1; }

const char* optMgrGetOptFileName(optMgr* mgr) {
  return mgr && mgr->data ? mgr->data->optFileName : nullptr;
}

void optMgrSetOptFileName(optMgr* mgr, const char* name) {
  if (!mgr || !mgr->data) return;
  if (mgr->data->optFileName) {
    // The old copy goes before name is read, so name must not be the pointer returned by
    // optMgrGetOptFileName.
    BXM_FREE(mgr->data->optFileName);
    mgr->data->optFileName = nullptr;
  }
  if (!name) return;
  const char* c = name;
  while (*c == ' ' || *c == '\t') ++c;
  if (!*c) return;
  // Blanks are skipped only for the test above; the copy keeps leading ones.
  mgr->data->optFileName = BXM_STRDUP(name);
}

int optMgrReadFile(optMgr* mgr, optionObject* obj, int kind) {
  if (!mgr || !mgr->data || !obj || !obj->optReadOptionFile) return RC_INVALID_ARG;
  optErrObj* err = new_OptErrObj();
  if (!err) return RC_NO_MEMORY;
  char path[OPT_PATH_SIZE];
  // An empty path asks the reader for its default search.
  path[0] = '\0';
  if (kind != OPT_FILE_SYSTEM && mgr->data->optFileName) {
    std::strncpy(path, mgr->data->optFileName, sizeof path - 1);
    path[sizeof path - 1] = '\0';
  }
  int rc = obj->optReadOptionFile(obj, kind, path, OPT_SRC_FILE, err);
  // The reader leaves the path it tried in the buffer. Keeping it even after a failure makes the
  // next read go to the same file; a missing default file, for instance, leaves bxm.opt kept.
  if (kind != OPT_FILE_SYSTEM) optMgrSetOptFileName(mgr, path);
  // The record is freed right after this call, so a reporter must copy whatever it wants to keep.
  if (rc != 0 && rc != RC_OPTFILE_NOT_FOUND && mgr->errorReport) mgr->errorReport(err);
  optErrFree(err);
  return rc;
}

int optMgrReadUserFile(optMgr* mgr, optionObject* obj) {
  int rc = optMgrReadFile(mgr, obj, OPT_FILE_CLIENT);
  // The hook runs after a failed read as well, and the read's result is still what is returned.
  if (mgr && mgr->afterRead && obj) mgr->afterRead(obj);
  return rc;
}

int optMgrReadSystemFile(optMgr*, optionObject*) { return 0; }

void optMgrFreeOptions(void* obj) {
  TRACE(TR_THREAD, "Freeing options object at %" PRIxPTR ".\n", reinterpret_cast<uintptr_t>(obj));
  delete_OptionObject(static_cast<optionObject*>(obj));
}

optMgr* optMgrGetProcessManager() {
  Anchor* a = anchorGetProcessAnchor();
  return a ? static_cast<optMgr*>(anchorGetSlot(a, ANCHOR_OPTION_MANAGER)) : nullptr;
}
