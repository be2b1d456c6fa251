// Engine start and shut-down.
#include "engstart.h"
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include "anchor.h"
#include "bxmem.h"
#include "engseams.h"
#include "mempool.h"
#include "nlcat.h"
#include "optblock.h"
#include "optfile.h"
#include "optmgr.h"
#include "optnames.h"
#include "optvalues.h"
#include "osinfo.h"
#include "parse.h"
#include "plugin.h"
#include "rc.h"
#include "seams.h"
#include "thrdmgr.h"
#include "trace.h"

#define RC_REFUSED (-1)
#define RC_INVALID_ARG 109
#define MSG_BAD_CMDLINE_OPTION 1107

// Source lines the initialisation-failure hook reports.
#define ENG_LINE_CATALOGUE 332
#define ENG_LINE_TRACE 352
#define ENG_LINE_OPTIONS 398

namespace {

std::atomic<int> gEngineInitialised{0};
std::atomic<int> gWindowProgram{0};

int failLine(EngineStartRecord* r, int line) {
  clcInitAllocFailure(line);
  r->resultCode = RC_NO_MEMORY;
  r->reported = 1;
  return -1;
}

int failWith(EngineStartRecord* r, int rc, bool reported) {
  r->resultCode = rc;
  if (reported) r->reported = 1;
  return -1;
}

bool multiThreaded(int clientType) {
  return clientType == ctCLBackup || clientType == ctGUIBackup || clientType == ctCLDICAD ||
         clientType == ctCLDIAGENT;
}

bool inList(const uint16_t* list, unsigned id) {
  for (const uint16_t* p = list; *p; ++p)
    if (*p == ENG_ALL_OPTIONS || *p == id) return true;
  return false;
}

// The argument as message 1107 may show it: a secret option's value is
// masked.
std::string shownArgument(const char* arg, unsigned id) {
  if (!optIsSecret(id)) return arg;
  const char* eq = std::strchr(arg, '=');
  if (!eq || !eq[1]) return arg;
  return std::string(arg, (size_t)(eq - arg) + 1) + OPT_SECRET_MASK;
}

// A pending seam's steps wait for its unit; a required one is known to be
// there (engGlobalInit checked it), or answers its own code when called.
bool ready(int kind) { return !seamIsPending(kind) || engSeamInstalled(kind); }

// The first required seam the client type uses that is not installed, or -1.
int missingRequiredSeam(int clientType) {
  for (int k = 0; k < SEAM_COUNT; ++k)
    if (seamNeededBy(k, clientType) && !seamIsPending(k) && !engSeamInstalled(k)) return k;
  return -1;
}

void tracePendingSeams(int clientType) {
  for (int k = 0; k < SEAM_COUNT; ++k)
    if (seamNeededBy(k, clientType) && seamIsPending(k) && !engSeamInstalled(k)) seamTracePending(k);
}

// A value in enclosing quotes names the file without them.
std::string unquoted(const char* v) {
  size_t n = std::strlen(v);
  if (n >= 2 && (v[0] == '"' || v[0] == '\'') && v[n - 1] == v[0]) return std::string(v + 1, n - 2);
  return v;
}

}  // namespace

int engIsInitialised() { return gEngineInitialised.load(); }
int engIsWindowProgram() { return gWindowProgram.load(); }

int engStart(EngineStartRecord* record) {
  if (!record) return -1;
  int rc = engGlobalInit(record->clientType);
  if (rc != 0) {
    record->resultCode = rc;
    return -1;
  }
  return engStartServices(record);
}

int engGlobalInit(int clientType) {
  if (clientType < 0 || clientType > ctCLDIAGENT || clientType == ctCLAPI) return RC_REFUSED;
  psThreadInit(multiThreaded(clientType) ? 1 : 0);
  // Nothing is set up for a program that lacks a service it needs: it
  // would otherwise run on with that service silently doing nothing.
  int missing = missingRequiredSeam(clientType);
  if (missing >= 0) {
    std::fprintf(stderr, "The engine cannot start: the %s services are not installed (client type %d, RC = %d).\n",
                 seamName(missing), clientType, seamRc(missing));
    return seamRc(missing);
  }
  if (gEngineInitialised.load()) return 0;
  engSeams* s = engGetSeams();
  if (bxmemInit() != 0) return RC_NO_MEMORY;
  mpInit();
  s->commInitMethodTable();
  s->commInitLock();
  if (ready(SEAM_FIO)) s->fioLockCreate();
  s->pswdInitLock();
  if (!nlGlobalInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
    return RC_NO_MEMORY;
  if (ready(SEAM_BACKUP_ENGINE)) {
    s->dc_InitDcGlobal();
    s->keyInitKeyRing();
  }
  gEngineInitialised.store(1);
  return 0;
}

int engStartServices(EngineStartRecord* r) {
  if (!r) return -1;
  engSeams* s = engGetSeams();
  // An earlier run that was not stopped goes first: the new run must start
  // from clean process-wide records (the thread table has room for the
  // keys of one thread manager only).
  if (anchorGetProcessAnchor()) engShutdown(0);

  // 1. to 3. The anchor, the arguments, the thread manager.
  Anchor* anchor = anchorCreate();
  if (!anchor) return failWith(r, RC_NO_MEMORY, false);
  r->anchor = anchor;
  psSetArgs(r->argc, r->argv);
  thrdSetOptionsCleanUp(optMgrFreeOptions);
  ThreadManager* tm = new_ThreadManager(r->cleanUpTable);
  if (!tm) return failWith(r, RC_NO_MEMORY, false);
  anchorSetSlot(anchor, tm, ANCHOR_THREAD_MANAGER);

  // 4. and 5. The catalogue's record and the trace.
  nlsGlobal* g = nlGetGlobal();
  if (!g || !g->priv || !g->strTable) return failLine(r, ENG_LINE_CATALOGUE);
  if (traceInit() != 0) return failLine(r, ENG_LINE_TRACE);
  traceSetClientType(r->clientType);

  // 6.
  if (r->clientType == ctGUIBackup) gWindowProgram.store(1);
  if (r->clientType == ctCLDICAD || r->clientType == ctCLDIAGENT) traceNoConsoleEcho();

  // 7. to 10.
  int rc = ready(SEAM_FIO) ? s->fioSubSysInit() : 0;
  if (rc != 0) return failWith(r, rc, false);
  optMgr* mgr = new_OptMgrObj(r->clientType, clcOptionsReadHook, clcOptionErrorReport);
  if (!mgr) return failLine(r, ENG_LINE_OPTIONS);
  rc = psProcessInit(r->argc, r->argv);
  if (rc != 0) {
    // The manager is not in the anchor yet: nothing else would free it.
    optMgrFreeOptions(mgr->data->options);
    delete_OptMgrObj(mgr);
    return failWith(r, rc, false);
  }
  anchorSetSlot(anchor, mgr, ANCHOR_OPTION_MANAGER);
  optionObject* options = mgr->data->options;
  tm->thrdSetSpecific(tm, options, THRD_KEY_OPTIONS);

  // 11. and 12.
  rc = mgr->optMgrStartNls(mgr);
  if (rc != 0) return failWith(r, rc, true);
  r->catalogOpen = 1;
  piTableCreate();
  if (r->optFileName) mgr->optMgrSetOptFileName(mgr, r->optFileName);

  // 13. and 14.
  rc = engApplyCmdLineOptions(r, r->earlyOptions, mgr);
  if (rc != 0) return failWith(r, rc, true);
  rc = mgr->optMgrReadUserFile(mgr, options);
  if (rc != 0) {
    if (r->clientType == ctGUIBackup) {
      int again = mgr->optMgrStartNls(mgr);
      if (again != 0) rc = again;
    } else if (rc == RC_OPTFILE_NOT_FOUND) {
      if (optErrObj* err = new_OptErrObj()) {
        const char* name = mgr->optMgrGetOptFileName(mgr);
        std::strncpy(err->filePath, name ? name : "", sizeof err->filePath - 1);
        err->resultCode = RC_OPTFILE_NOT_FOUND;
        clcOptionErrorReport(err);
        optErrFree(err);
      }
    }
    return failWith(r, rc, true);
  }

  // 15.
  rc = bxcProcessArgs(r->argc, r->argv);
  if (rc != 0) return failWith(r, rc, rc == -1);

  // 16. The command line may have changed the language.
  rc = mgr->optMgrStartNls(mgr);
  if (rc != 0) return failWith(r, rc, true);
  rc = mgr->optMgrReadSystemFile(mgr, options);
  if (rc != 0) return failWith(r, rc, true);

  // 17. and 18.
  rc = engApplyCmdLineOptions(r, r->lateOptions, mgr);
  if (rc != 0) return failWith(r, rc, true);
  rc = psProcessInit(r->argc, r->argv);
  if (rc != 0) return failWith(r, rc, false);
  psGetOsInfo();
  rc = ready(SEAM_FIO) ? s->fioSubSysPostOptions() : 0;
  if (rc != 0) return failWith(r, rc, false);
  // The trace flags of the options are in place: say once what is pending.
  tracePendingSeams(r->clientType);
  return 0;
}

int engApplyCmdLineOptions(EngineStartRecord* r, const uint16_t* list, optMgr* mgr) {
  if (!list) return 0;
  if (!r || !mgr || !mgr->data || !mgr->data->options) return RC_INVALID_ARG;
  optionObject* obj = mgr->data->options;
  int rc = 0;
  int secretValueAt = -1;  // an argument taken as a secret option's value
  for (int i = 1; i < r->argc && rc == 0; ++i) {
    const char* arg = r->argv ? r->argv[i] : nullptr;
    if (!arg || arg[0] != '-') continue;
    std::string copy = arg;
    std::string value;
    bool takenNext = false;
    size_t eq = copy.find('=');
    if (eq != std::string::npos) {
      value = copy.substr(eq + 1);
      copy.resize(eq);
      // "-NAME=" takes the next argument as its value; that argument is
      // still looked at in its own turn.
      if (value.empty() && i + 1 < r->argc && r->argv[i + 1]) {
        value = r->argv[i + 1];
        takenNext = true;
      }
    }
    // Only the name is upper-cased: values such as paths keep their case.
    char name[1024];
    std::strncpy(name, copy.c_str() + 1, sizeof name - 1);
    name[sizeof name - 1] = '\0';
    strUpper(name);
    unsigned id = optGetOptionId(name);
    if (takenNext && optIsSecret(id)) secretValueAt = i + 1;
    if (!inList(list, id)) continue;
    int result = obj->optProcessCmdLineOption
                     ? obj->optProcessCmdLineOption(obj, value.c_str(), name, 0, 1, OPT_SRC_APPL)
                     : optProcessCmdLineOption(obj, value.c_str(), name, 0, 1, OPT_SRC_APPL);
    if (result != 0 && result != (int)id) {
      // A secret given as the next argument is never shown in its own turn.
      nlPrintMsg(MSG_BAD_CMDLINE_OPTION, i == secretValueAt ? OPT_SECRET_MASK : shownArgument(arg, id).c_str());
      rc = result;
      break;
    }
    if (id == OPT_NODENAME && obj->optSetNodeFromCmdLine) obj->optSetNodeFromCmdLine(obj);
    if (id == OPT_CLUSTERNODE && obj->optSetClusterFromCmdLine) obj->optSetClusterFromCmdLine(obj);
    if (id == OPT_OPTFILE) mgr->optMgrSetOptFileName(mgr, unquoted(value.c_str()).c_str());
  }
  return rc;
}

int engStop() {
  engShutdown(1);
  return 0;
}

int engShutdown(int final) {
  engSeams* s = engGetSeams();
  optionObject* options = optGetProcessOptionObject();
  if (Anchor* anchor = anchorGetProcessAnchor()) {
    auto* mgr = static_cast<optMgr*>(anchorGetSlot(anchor, ANCHOR_OPTION_MANAGER));
    auto* tm = static_cast<ThreadManager*>(anchorGetSlot(anchor, ANCHOR_THREAD_MANAGER));
    int running = -1;  // ended threads that still run (-1: not known)
    s->commStopInProcessServers();
    if (tm && mgr) running = tm->thrdTerminateOthers(tm);
    // Also after a start that failed before the option manager (or while
    // making the thread manager): the thread table must be as new for the
    // next start in this process.
    tsdCallCleanUps();
    int i = 0;
    // The second is for threads still ending.  When every thread ended here
    // has gone and none other lives, what is left is theirs: nothing to
    // wait for.
    const bool noneEnding = running == 0 && tm->liveCount <= 1;
    if (!tsdAnyThreadLeft()) TRACE(TR_THREAD, "TSD clean, i is %d\n", i);
    else if (!noneEnding) psThreadDelay(1);
    tsdFinalClean();
    delete_ThreadManager(tm);
    delete_OptMgrObj(mgr);
    anchorDestroy(anchor);
  }
  if (ready(SEAM_FIO)) s->fioSubSysFreeLibs();
  piTableDestroy();
  if (options) optMgrFreeOptions(options);
  optSetProcessOptionObject(nullptr);
  traceClose();
  traceTerm();
  nlCloseRepository();
  // Formats the run's options gave end with the run: the next start takes
  // the repository's defaults unless its own options name others.
  if (nlsGlobal* g = nlGetGlobal()) g->dateFmtGiven = g->timeFmtGiven = g->numFmtGiven = 0;
  gWindowProgram.store(0);
  if (final == 1) engGlobalTerm();
  return 0;
}

int engGlobalTerm() {
  engSeams* s = engGetSeams();
  s->commUnloadAllMethods();
  nlGlobalTerm();
  s->commTermLock();
  if (ready(SEAM_FIO)) s->fioLockDestroy();
  s->pswdTermLock();
  if (ready(SEAM_BACKUP_ENGINE)) {
    s->dc_TermDcGlobal();
    s->keyTermKeyRing();
  }
  // A terminated thread that is still running may use the heap and the
  // pools: they stay (a later start goes on with them).
  if (thrdStillRunning() == 0) {
    mpTerm();
    bxmemTerm();
  }
  gEngineInitialised.store(0);
  return 0;
}
