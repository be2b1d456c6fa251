// The CPI-C communication method.
#include "cpic.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include "bxmem.h"
#include "nlseam.h"
#include "rc.h"
#include "trace.h"

namespace {

// These numbers go to TRACE_MSG and LOG_MSG. Two of them are bases that code adds an offset to,
// MSG_STATE_FIRST in CpicFlush and MSG_RC_FIRST in cpicRcText, so the numbers that follow a base
// must stay reserved for its run.
enum : unsigned {
  MSG_NOT_LOADED = 20150,
  MSG_SET_PM = 20153, MSG_EVENT_CREATED = 20154, MSG_EVENT_SET = 20155, MSG_SET_ST = 20156,
  MSG_SET_CT = 20157, MSG_SET_RT = 20158, MSG_SET_SL = 20159, MSG_SET_DT = 20160,
  MSG_ALLOC_FAILED = 20161, MSG_ALLOCATED = 20162,
  MSG_WRITE_COPIED = 20164, MSG_WRITE_DUMP = 20165,
  MSG_RECV_FAILED = 20166, MSG_RECEIVED = 20167, MSG_READ_DUMP = 20168,
  MSG_SEND_FAILED = 20173, MSG_SENT = 20174, MSG_FLUSH_DUMP = 20175,
  MSG_CLOSE_SDT = 20176, MSG_CLOSE_DEAL = 20177,
  MSG_INIT_SYM = 20181, MSG_NO_LU = 20183, MSG_NO_TP = 20184, MSG_SETUP_NAMES = 20185, MSG_INIT_BLANK = 20186,
  MSG_SPLN = 20188, MSG_STPN = 20190, MSG_SMN = 20192,
  MSG_MAPPED = 20194, MSG_STATE_FIRST = 20196,
  MSG_EP_FOUND = 20204, MSG_EP_MISSING = 20205, MSG_INIT = 20208, MSG_STARTUP_OK = 20213, MSG_INIT_DONE = 20214,
  MSG_NOT_FOUND = 20216, MSG_SETUP_DONE = 20217, MSG_NO_BUFFER = 20219,
  MSG_RECEIVING = 20280, MSG_ASK_SEND = 20283, MSG_SEND_ERROR = 20284, MSG_SERR_DONE = 20285,
  MSG_NO_PERMISSION = 20287, MSG_PREP_RECEIVE = 20288, MSG_SENDING = 20289,
  MSG_CLOSE_NOT_OPEN = 20291, MSG_CLOSE_SEND_DEAL = 20292, MSG_CLOSE_DEALLOC = 20293, MSG_CLOSE_DT = 20294,
  MSG_READING = 20297,
  MSG_RC_FIRST = 20801, MSG_RC_OTHER = 20837,
  MSG_SEARCH_FAILED = 22240, MSG_STARTUP_REFUSED = 22242, MSG_STARTUP_VERSION = 22243, MSG_STARTUP_INVALID = 22244,
  MSG_STARTUP_NOTREADY = 22245, MSG_STARTUP_OTHER = 22246, MSG_STARTUP_DATA = 22247, MSG_CLEANUP_FAILED = 22249,
  MSG_OPTIONAL_MISSING = 22250, MSG_EVENT_EXTRACTED = 22251, MSG_EVENT_REGISTERED = 22252,
  MSG_CLOSE_NO_EVENT = 22253, MSG_COMPLETED = 22254
};

#define TRACE_MSG(flag, ...) traceFlagMsg(ORVA_FILE, __LINE__, (flag), __VA_ARGS__)
#define LOG_MSG(...) traceLogErrorMsg(ORVA_FILE, __LINE__, TR_COMM, __VA_ARGS__)

// This is the floor for the send and receive buffers: CpicOpen raises a smaller configured size to
// it, so bufSize cannot be zero and the copy loops can make progress.
constexpr uint32_t kMinBuffer = 512;
constexpr char kLibrary[] = "WCPIC32.DLL";

// ---- the entry points, each a stub until bound ----
typedef void (*FnA)(unsigned char*, CM_INT32*);
// Each typedef is one call shape shared by several entry points. The table stores plain FARPROC
// values, so nothing but the caller's choice of typedef ties a call to the right argument list.
typedef void (*FnB)(unsigned char*, CM_INT32*, CM_INT32*);
typedef void (*FnC)(unsigned char*, const unsigned char*, CM_INT32*, CM_INT32*);
typedef void (*FnD)(unsigned char*, unsigned char*, CM_INT32*, CM_INT32*);
typedef void (*FnInit)(unsigned char*, const unsigned char*, CM_INT32*);
typedef void (*FnSend)(unsigned char*, const unsigned char*, CM_INT32*, CM_INT32*, CM_INT32*);
typedef void (*FnRecv)(unsigned char*, unsigned char*, CM_INT32*, CM_INT32*, CM_INT32*, CM_INT32*, CM_INT32*,
                       CM_INT32*);
typedef int (*FnStartup)(WORD, WCPICDATA*);
typedef BOOL (*FnCleanup)();
typedef void (*FnSetEvent)(unsigned char*, HANDLE, CM_INT32*);
typedef void (*FnExtractEvent)(unsigned char*, HANDLE*, CM_INT32*);

// The stubs leave their output arguments untouched, so a caller sees whatever it put there
// beforehand. That is why the calls to WinCPICExtractEvent, which may still be a stub after a good
// start, preset the return code to CM_PRODUCT_SPECIFIC_ERROR.
void stubA(unsigned char*, CM_INT32*) {}
void stubB(unsigned char*, CM_INT32*, CM_INT32*) {}
void stubC(unsigned char*, const unsigned char*, CM_INT32*, CM_INT32*) {}
void stubD(unsigned char*, unsigned char*, CM_INT32*, CM_INT32*) {}
void stubInit(unsigned char*, const unsigned char*, CM_INT32*) {}
void stubSend(unsigned char*, const unsigned char*, CM_INT32*, CM_INT32*, CM_INT32*) {}
void stubRecv(unsigned char*, unsigned char*, CM_INT32*, CM_INT32*, CM_INT32*, CM_INT32*, CM_INT32*, CM_INT32*) {}
int stubStartup(WORD, WCPICDATA*) { return 0; }
BOOL stubCleanup() { return TRUE; }
void stubSetEvent(unsigned char*, HANDLE, CM_INT32*) {}
void stubExtractEvent(unsigned char*, HANDLE*, CM_INT32*) {}

// The order here must match the rows of kEps, because an Ep value indexes both kEps and gEp. A new
// entry point needs an enumerator and a row at the same position, before EP_COUNT.
enum Ep {
  EP_WinCPICCleanup, EP_WinCPICExtractEvent, EP_WinCPICSetEvent, EP_WinCPICStartup, EP_cmaccp, EP_cmallc,
  EP_cmcfm, EP_cmcfmd, EP_cmdeal, EP_cmecs, EP_cmect, EP_cmemn, EP_cmepln, EP_cmesl, EP_cmflus, EP_cminit,
  EP_cmptr, EP_cmrcv, EP_cmrts, EP_cmsend, EP_cmserr, EP_cmsct, EP_cmsdt, EP_cmsed, EP_cmsf, EP_cmsld, EP_cmsmn,
  EP_cmspln, EP_cmspm, EP_cmsptr, EP_cmsrt, EP_cmsrc, EP_cmsst, EP_cmssl, EP_cmstpn, EP_cmtrts, EP_cmwait,
  EP_xcscst, EP_COUNT
};

// One row holds the exported name given to GetProcAddress and the stub that fills the slot while
// no real address is bound.
struct EpRow {
  const char* name;
  FARPROC stub;
};
#define STUB(f) reinterpret_cast<FARPROC>(&f)
const EpRow kEps[EP_COUNT] = {
    {"WinCPICCleanup", STUB(stubCleanup)}, {"WinCPICExtractEvent", STUB(stubExtractEvent)},
    {"WinCPICSetEvent", STUB(stubSetEvent)}, {"WinCPICStartup", STUB(stubStartup)},
    {"cmaccp", STUB(stubA)}, {"cmallc", STUB(stubA)}, {"cmcfm", STUB(stubB)}, {"cmcfmd", STUB(stubA)},
    {"cmdeal", STUB(stubA)}, {"cmecs", STUB(stubB)}, {"cmect", STUB(stubB)}, {"cmemn", STUB(stubD)},
    {"cmepln", STUB(stubD)}, {"cmesl", STUB(stubB)}, {"cmflus", STUB(stubA)}, {"cminit", STUB(stubInit)},
    {"cmptr", STUB(stubA)}, {"cmrcv", STUB(stubRecv)}, {"cmrts", STUB(stubA)}, {"cmsend", STUB(stubSend)},
    {"cmserr", STUB(stubB)}, {"cmsct", STUB(stubB)}, {"cmsdt", STUB(stubB)}, {"cmsed", STUB(stubB)},
    {"cmsf", STUB(stubB)}, {"cmsld", STUB(stubC)}, {"cmsmn", STUB(stubC)}, {"cmspln", STUB(stubC)},
    {"cmspm", STUB(stubB)}, {"cmsptr", STUB(stubB)}, {"cmsrt", STUB(stubB)}, {"cmsrc", STUB(stubB)},
    {"cmsst", STUB(stubB)}, {"cmssl", STUB(stubB)}, {"cmstpn", STUB(stubC)}, {"cmtrts", STUB(stubB)},
    {"cmwait", STUB(stubB)}, {"xcscst", STUB(stubB)},
};

// Process-wide, as the method serves one conversation at a time.
FARPROC gEp[EP_COUNT];
// Non-null from a successful load until fail() or CpicTerm releases it, so after CpicInit returns
// it also means that WinCPICStartup succeeded and a cleanup call is due.
HMODULE gLibrary = nullptr;
// Becomes true once the library has accepted startup, and false again with stubAll. CpicInit uses
// it to skip a second load and CpicClose to skip its work.
bool gBound = false;
// A copy of the send type last set with cmsst. CpicFlush reads it to tell a closing send from an
// ordinary one, so a change has to go to both this variable and the library.
CM_INT32 gSendType = CM_BUFFER_DATA;
unsigned char gLastConv[8];

// Fetches a slot as the function type the caller names. F must have the same shape as the slot's
// stub in kEps, as the cast checks nothing.
template <class F>
F ep(Ep e) {
  return reinterpret_cast<F>(gEp[e]);
}

// Points the slots back at the stubs, so a call made while no library is bound does nothing
// instead of jumping through a null or stale address. It does not free the library; callers do
// that first.
void stubAll() {
  for (int i = 0; i < EP_COUNT; ++i) gEp[i] = kEps[i].stub;
  gBound = false;
}

// The constructor runs during static initialization, so the slots hold stubs before CpicInit is
// first called.
struct Stubbed {
  Stubbed() { stubAll(); }
} gStubbed;

// A return code of "operation incomplete" completed: the conversation's
// event waited for, then cmwait; the code cmwait gives, else the one given.
CM_INT32 complete(cpicConn* p, CM_INT32 rc) {
  // Other codes, failures included, pass straight through, so callers can wrap a CPI-C call's
  // result here without testing it first.
  if (rc != CM_OPERATION_INCOMPLETE) return rc;
  HANDLE ev = nullptr;
  CM_INT32 erc = CM_PRODUCT_SPECIFIC_ERROR;
  ep<FnExtractEvent>(EP_WinCPICExtractEvent)(p->convId, &ev, &erc);
  // Without the event (a library that lacks the call) cmwait waits alone.
  if (erc == CM_OK && ev)
    while (WaitForSingleObject(ev, 1000) == WAIT_TIMEOUT) {
    }
  // cmwait reports two codes: wrc tells whether the wait itself worked, convRc how the awaited
  // operation ended. convRc counts when wrc is CM_OK; otherwise wrc goes back to the caller.
  CM_INT32 convRc = rc, wrc = CM_PRODUCT_SPECIFIC_ERROR;
  ep<FnB>(EP_cmwait)(p->convId, &convRc, &wrc);
  TRACE_MSG(TR_COMM, MSG_COMPLETED);
  return wrc == CM_OK ? convRc : wrc;
}

void dumpData(unsigned heading, const void* data, int n, const commDumpMask& m = commDumpMask{}) {
  if (n > 0 && commDumpWanted()) commDumpData(heading, data, n, m);
}

// Copes with one or both buffers being null, which CpicOpen relies on when an allocation fails.
// The counters are reset with the pointers so that no offset refers to freed memory, and a null
// sendBuffer then makes CpicWrite refuse and CpicFlush return 0.
void freeBuffers(cpicConn* p) {
  if (p->sendBuffer) BXM_FREE(p->sendBuffer);
  if (p->recvBuffer) BXM_FREE(p->recvBuffer);
  p->sendBuffer = p->recvBuffer = nullptr;
  p->fill = p->readPos = p->held = 0;
  p->secrets.clear();
}

// The conversation set-up: 0 or the mapped result.
int setUp(commObj* c) {
  cpicConn* p = cpicConnOf(c);
  const commCpicInfo& info = c->commMethodInfo.cpic;
  // The precision in each format limits how many bytes are read from the option field, so a field
  // filled to its full width without a terminator is not overrun. Each local has one byte more
  // than that limit for the terminator.
  char sym[9], lu[18], tp[66], mode[10];
  snprintf(sym, sizeof sym, "%.*s", 8, info.sym_dest_name);
  snprintf(lu, sizeof lu, "%.*s", 17, info.partner_LU_name);
  snprintf(tp, sizeof tp, "%.*s", 64, info.TP_name);
  snprintf(mode, sizeof mode, "%.*s", 8, info.modeName);
  // An empty string and one made of spaces both count as not set.
  auto blank = [](const char* s) {
    for (; *s; ++s)
      if (*s != ' ') return false;
    return true;
  };
  CM_INT32 rc = CM_OK;
  // A symbolic destination name takes precedence: the partner LU, TP and mode names are then not
  // looked at. The name is passed as exactly eight bytes padded with spaces and no terminator, so
  // "ABC" becomes "ABC" and five spaces.
  if (!blank(sym)) {
    unsigned char name[8];
    memset(name, ' ', sizeof name);
    memcpy(name, sym, strlen(sym));
    ep<FnInit>(EP_cminit)(p->convId, name, &rc);
    rc = complete(p, rc);
    if (rc != CM_OK) {
      LOG_MSG(MSG_INIT_SYM);
      return cpicMapRc(rc);
    }
  } else {
    if (blank(lu)) {
      TRACE_MSG(TR_COMM, MSG_NO_LU);
      return cpicMapRc(CPIC_RC_NO_PARTNER_LU);
    }
    if (blank(tp)) {
      TRACE_MSG(TR_COMM, MSG_NO_TP);
      return cpicMapRc(CPIC_RC_NO_TP_NAME);
    }
    TRACE_MSG(TR_COMM, MSG_SETUP_NAMES, tp, lu, blank(mode) ? "*NONE*" : mode);
    // Eight spaces mean no symbolic destination, so the partner LU and TP names must be set on the
    // conversation by the calls below before it can be allocated.
    ep<FnInit>(EP_cminit)(p->convId, reinterpret_cast<const unsigned char*>("        "), &rc);
    if (rc != CM_OK) {
      LOG_MSG(MSG_INIT_BLANK);
      return cpicMapRc(rc);
    }
    // CPI-C takes these names with an explicit length, without the terminator. The same variable
    // is refilled before each call because it is passed by address.
    CM_INT32 len = (CM_INT32)strlen(lu);
    ep<FnC>(EP_cmspln)(p->convId, reinterpret_cast<const unsigned char*>(lu), &len, &rc);
    if (rc != CM_OK) {
      LOG_MSG(MSG_SPLN);
      return cpicMapRc(rc);
    }
    len = (CM_INT32)strlen(tp);
    ep<FnC>(EP_cmstpn)(p->convId, reinterpret_cast<const unsigned char*>(tp), &len, &rc);
    if (rc != CM_OK) {
      LOG_MSG(MSG_STPN);
      return cpicMapRc(rc);
    }
    // The mode name is optional; when it is blank the conversation keeps the mode that cminit gave
    // it.
    if (!blank(mode)) {
      len = (CM_INT32)strlen(mode);
      ep<FnC>(EP_cmsmn)(p->convId, reinterpret_cast<const unsigned char*>(mode), &len, &rc);
      if (rc != CM_OK) {
        LOG_MSG(MSG_SMN);
        return cpicMapRc(rc);
      }
    }
  }
  memcpy(gLastConv, p->convId, sizeof gLastConv);
  // State 1 is what CpicRead and CpicWrite require. It is set before allocation, so CpicOpen has
  // to put it back to 0 on each path that fails afterwards.
  p->state = 1;
  // In non-blocking mode a call may return CM_OPERATION_INCOMPLETE while it is still running. This
  // is why results of calls that can wait go through complete().
  CM_INT32 v = CM_NON_BLOCKING;
  ep<FnB>(EP_cmspm)(p->convId, &v, &rc);
  TRACE_MSG(TR_COMM, MSG_SET_PM);
  // The event is created once and reused when CpicOpen runs the set-up again for its retry. It is
  // auto-reset and starts unsignalled, so one satisfied wait in complete() consumes the signal and
  // the next operation starts clear.
  if (!p->event) p->event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  TRACE_MSG(TR_COMM, MSG_EVENT_CREATED);
  ep<FnSetEvent>(EP_WinCPICSetEvent)(p->convId, p->event, &rc);
  TRACE_MSG(TR_COMM, MSG_EVENT_SET);
  TRACE_MSG(TR_COMM, MSG_EVENT_REGISTERED);
  // The event is read back just to trace that the registration took hold; the set-up carries on
  // either way.
  HANDLE registered = nullptr;
  CM_INT32 erc = CM_PRODUCT_SPECIFIC_ERROR;
  ep<FnExtractEvent>(EP_WinCPICExtractEvent)(p->convId, &registered, &erc);
  if (erc == CM_OK && registered == p->event) TRACE_MSG(TR_COMM, MSG_EVENT_EXTRACTED);
  // The copy is process-wide and may hold a value from an earlier conversation, so it is set again
  // along with the new conversation's own send type.
  gSendType = CM_BUFFER_DATA;
  ep<FnB>(EP_cmsst)(p->convId, &gSendType, &rc);
  TRACE_MSG(TR_COMM, MSG_SET_ST);
  v = CM_MAPPED_CONVERSATION;
  ep<FnB>(EP_cmsct)(p->convId, &v, &rc);
  TRACE_MSG(TR_COMM, MSG_SET_CT);
  v = CM_RETURN_CONTROL_WHEN_ALLOCATED;
  ep<FnB>(EP_cmsrt)(p->convId, &v, &rc);
  TRACE_MSG(TR_COMM, MSG_SET_RT);
  v = CM_NONE;
  ep<FnB>(EP_cmssl)(p->convId, &v, &rc);
  TRACE_MSG(TR_COMM, MSG_SET_SL);
  // This deallocate type governs the send with CM_SEND_AND_DEALLOCATE that CpicClose uses for
  // pending data: the data is flushed out and the conversation ends normally. Paths that give up
  // the conversation switch to CM_DEALLOCATE_ABEND first.
  v = CM_DEALLOCATE_FLUSH;
  ep<FnB>(EP_cmsdt)(p->convId, &v, &rc);
  TRACE_MSG(TR_COMM, MSG_SET_DT);
  TRACE_MSG(TR_COMM, MSG_SETUP_DONE);
  return 0;
}

// Ends the conversation abnormally, whatever its send or receive state. The outcome is dropped
// because callers are already tearing down. The buffers, the event and the open flag are left to
// the caller.
void deallocAbend(cpicConn* p) {
  CM_INT32 v = CM_DEALLOCATE_ABEND, rc = CM_OK;
  ep<FnB>(EP_cmsdt)(p->convId, &v, &rc);
  ep<FnA>(EP_cmdeal)(p->convId, &rc);
  complete(p, rc);
}

// Must run after the deallocation has completed, because complete() may still wait on this event.
// The extract call serves the trace; the handle that gets closed is the one kept in the
// connection.
void closeEvent(cpicConn* p) {
  HANDLE ev = nullptr;
  CM_INT32 rc = CM_PRODUCT_SPECIFIC_ERROR;
  ep<FnExtractEvent>(EP_WinCPICExtractEvent)(p->convId, &ev, &rc);
  if (rc != CM_OK) TRACE_MSG(TR_COMM, MSG_CLOSE_NO_EVENT);
  // The event this method made is closed even when the library lost it.
  if (p->event) CloseHandle(p->event);
  // Cleared so that a later CpicOpen does not carry a closed handle over and setUp creates a new
  // event.
  p->event = nullptr;
}

int cpInit(commObj* c, int code) { return CpicInit(c, code); }
int cpOpen(commObj* c) { return CpicOpen(c); }
int cpRead(commObj* c, void* b, int n) { return CpicRead(c, b, n); }
int cpWrite(commObj* c, const void* b, int n) { return CpicWrite(c, b, n); }
int cpFlush(commObj* c) { return CpicFlush(c); }
int cpClose(commObj* c) { return CpicClose(c); }
int cpAbort(commObj* c) { return CpicAbort(c); }
int cpTerm(commObj* c, int code) { return CpicTerm(c, code); }
// Replaces the whole CPI-C option block. The names and the buffer size are read while a
// conversation is being opened, so a change made during one takes effect at the next CpicOpen.
int cpApplyOptions(commObj* c, const commMethodInfo* block) {
  c->commMethodInfo.cpic = block->cpic;
  return 0;
}

// The entries are matched to the fields of commFunc by position, so their order must follow that
// type. A null marks an operation this method does not supply.
const commFunc kCpicOps = {
    nullptr, cpInit,  cpOpen,  cpRead,  nullptr,        cpWrite, cpFlush, cpClose, cpAbort,
    cpTerm,  nullptr, nullptr, nullptr, nullptr, cpApplyOptions, nullptr, nullptr, nullptr,
};

}  // namespace

const commFunc* cpicMethodOps() { return &kCpicOps; }
bool cpicLoaded() { return gBound; }

// Writes the message text for a CPI-C return code, cut to its first line and to the caller's
// buffer. Codes without a message of their own share MSG_RC_OTHER.
void cpicRcText(int32_t code, char* out, size_t size) {
  if (code == 0) {
    snprintf(out, size, "CM_OK");
    return;
  }
  unsigned num = MSG_RC_OTHER;
  // The messages are numbered without gaps while the codes have some, so the index counts the
  // valid codes below this one. Code 5 follows 1, 2 and 3, which gives index 3 and message 20804.
  // Both conditions must list the same gaps, or later codes get the wrong text.
  if (code >= 1 && code <= 37 && code != 4 && !(code >= 12 && code <= 16) && code != 29 && code != 36) {
    unsigned index = 0;
    for (int k = 1; k < code; ++k)
      if (k != 4 && !(k >= 12 && k <= 16) && k != 29 && k != 36) ++index;
    num = MSG_RC_FIRST + index;
  }
  char buf[512] = "";
  nlSeamFormat(buf, (int)sizeof buf, num);
  // Cuts at the first line break. Without one, strcspn gives the string's length and the write
  // lands on the existing terminator.
  buf[strcspn(buf, "\r\n")] = '\0';
  snprintf(out, size, "%s", buf);
}

// Turns a CPI-C return code into this method's own result, for example 9 into -206. Apart from 0,
// -217, -218 and -219, a result must not be mapped twice: -206 passed in again would fall to the
// default and come out as -217.
int cpicMapRc(int32_t code) {
  int r;
  switch (code) {
    case 0: r = 0; break;
    case 1: case 2: r = -201; break;
    case 3: r = -202; break;
    case 5: r = -203; break;
    case 6: r = -204; break;
    case 7: case 8: r = -205; break;
    case 9: r = -206; break;
    case 10: case 11: r = -207; break;
    case 19: r = -208; break;
    case 20: r = -209; break;
    case 21: case 22: case 23: r = -210; break;
    case 26: case 27: r = -211; break;
    case 17: case 18: case 30: case 31: r = -212; break;
    case 32: case 33: case 34: r = -213; break;
    case 25: r = -214; break;
    case 24: r = -215; break;
    case 28: r = -216; break;
    case -218: r = -218; break;
    case -219: r = -219; break;
    // Codes with no case of their own end here, among them 35 and 37, which do have their own
    // message text.
    default: r = -217; break;
  }
  // The text is built just for the trace, so the message lookup is skipped when tracing is off.
  if (TRACE_ON(TR_COMM)) {
    char text[256];
    cpicRcText(code, text, sizeof text);
    TRACE_MSG(TR_COMM, MSG_MAPPED, text, (int)code, r);
  }
  return r;
}

// Finds the library, binds its entry points and starts it. Calling it again once bound changes
// nothing. On failure the slots hold stubs and no library stays loaded, so it can be tried again.
int CpicInit(commObj*, int) {
  TRACE_MSG(TR_COMM, MSG_INIT);
  if (gBound) return 0;
  stubAll();
  // Only the system directory's library is loaded: one planted in the
  // program's folder or the current directory is not taken.
  char sysDir[MAX_PATH] = "", found[MAX_PATH] = "";
  UINT n = GetSystemDirectoryA(sysDir, sizeof sysDir);
  DWORD k = SearchPathA(nullptr, kLibrary, nullptr, sizeof found, found, nullptr);
  // SearchPathA returns 0 when it finds nothing, and the size it needs when the path does not fit.
  // Both leave no usable path in found.
  if (k == 0 || k >= sizeof found) {
    // The error is read before another call can overwrite it. A library that is simply absent is
    // traced, while other search errors are also logged.
    const DWORD e = GetLastError();
    if (k == 0 && e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) LOG_MSG(MSG_SEARCH_FAILED);
    TRACE_MSG(TR_COMM, MSG_NOT_FOUND);
    return CPIC_RC_NO_LIBRARY;
  }
  // The text before the last backslash must equal the system directory in length and, ignoring
  // case, in content. For C:\Windows\System32\WCPIC32.DLL the backslash is at offset 19, the
  // length of C:\Windows\System32. The length test rejects subfolders, which would pass a prefix
  // comparison alone.
  const char* slash = strrchr(found, '\\');
  const size_t dirLen = slash ? (size_t)(slash - found) : 0;
  if (n == 0 || dirLen != n || strncasecmp(found, sysDir, n) != 0) {
    TRACE_MSG(TR_COMM, MSG_NOT_FOUND);
    return CPIC_RC_NO_LIBRARY;
  }
  gLibrary = LoadLibraryA(found);
  if (!gLibrary) {
    TRACE_MSG(TR_COMM, MSG_NOT_LOADED);
    return CPIC_RC_NOT_LOADED;
  }
  // The loop goes on after a miss so that the trace names each absent entry point. The two event
  // calls are optional: their slots keep the stubs and complete() then relies on cmwait alone.
  bool missing = false;
  for (int i = 0; i < EP_COUNT; ++i) {
    FARPROC f = GetProcAddress(gLibrary, kEps[i].name);
    if (f) {
      gEp[i] = f;
      TRACE_MSG(TR_COMM, MSG_EP_FOUND, kEps[i].name);
      continue;
    }
    TRACE_MSG(TR_COMM, MSG_EP_MISSING, kEps[i].name);
    if (i == EP_WinCPICExtractEvent || i == EP_WinCPICSetEvent) TRACE_MSG(TR_COMM, MSG_OPTIONAL_MISSING);
    else missing = true;
  }
  // Clearing gLibrary keeps CpicTerm from cleaning up and freeing a library that did not start,
  // and stubAll removes addresses that point into the unloaded module.
  auto fail = [](int rc) {
    FreeLibrary(gLibrary);
    gLibrary = nullptr;
    stubAll();
    return rc;
  };
  if (missing) return fail(CPIC_RC_NO_ENTRY);
  // Zeroed first so that the version and description logged after a refusal are defined even if
  // the library fills in nothing.
  WCPICDATA data;
  memset(&data, 0, sizeof data);
  int src = ep<FnStartup>(EP_WinCPICStartup)(MAKEWORD(1, 0), &data);
  if (src != 0) {
    LOG_MSG(MSG_STARTUP_REFUSED);
    if (src == WCPICSYSNOTREADY) LOG_MSG(MSG_STARTUP_NOTREADY);
    else if (src == WCPICVERNOTSUPPORTED) LOG_MSG(MSG_STARTUP_VERSION);
    else if (src == WCPICINVALID) LOG_MSG(MSG_STARTUP_INVALID);
    else LOG_MSG(MSG_STARTUP_OTHER);
    // The description is printed as a string, so its last byte is forced to a terminator in case
    // the library filled the whole array.
    data.szDescription[sizeof data.szDescription - 1] = '\0';
    LOG_MSG(MSG_STARTUP_DATA, (unsigned)data.wVersion, data.szDescription);
    return fail(CPIC_RC_STARTUP);
  }
  gBound = true;
  TRACE_MSG(TR_COMM, MSG_STARTUP_OK);
  TRACE_MSG(TR_COMM, MSG_INIT_DONE);
  return 0;
}

// The order matters: the cleanup routine lives in the library, so it runs before FreeLibrary, and
// the slots go back to stubs once its code is gone. A second call finds no library and does no
// harm.
int CpicTerm(commObj*, int) {
  if (gLibrary) {
    if (!ep<FnCleanup>(EP_WinCPICCleanup)()) LOG_MSG(MSG_CLEANUP_FAILED);
    FreeLibrary(gLibrary);
  }
  gLibrary = nullptr;
  stubAll();
  return 0;
}

int CpicOpen(commObj* c) {
  cpicConn* p = cpicConnOf(c);
  // The memset would lose an event handle still held from before, so it is carried across and
  // setUp reuses it.
  HANDLE keep = p->event;
  memset(static_cast<void*>(p), 0, sizeof *p);
  p->event = keep;
  if (int rc = setUp(c)) {
    p->state = 0;
    return rc;
  }
  CM_INT32 rc = CM_OK;
  ep<FnA>(EP_cmallc)(p->convId, &rc);
  rc = complete(p, rc);
  // This failure is a temporary one, so it gets one more try. The failed conversation is ended and
  // set up afresh, since cminit supplies a new conversation ID. Whatever the second attempt
  // returns is final.
  if (rc == CM_ALLOCATE_FAILURE_RETRY) {
    char text[256];
    cpicRcText(rc, text, sizeof text);
    TRACE_MSG(TR_COMM, MSG_ALLOC_FAILED, text, (int)rc);
    deallocAbend(p);
    if (int r = setUp(c)) {
      p->state = 0;
      return r;
    }
    rc = CM_OK;
    ep<FnA>(EP_cmallc)(p->convId, &rc);
    rc = complete(p, rc);
  }
  if (rc != CM_OK) {
    char text[256];
    cpicRcText(rc, text, sizeof text);
    LOG_MSG(MSG_ALLOC_FAILED, text, (int)rc);
    p->state = 0;
    // Nothing is left behind: the conversation and its event go.
    deallocAbend(p);
    closeEvent(p);
    return cpicMapRc(rc);
  }
  p->open = 1;
  // The ID is eight raw bytes; copying it into an integer avoids an unaligned read. The trace
  // shows its low 32 bits.
  uint64_t idValue;
  memcpy(&idValue, p->convId, 8);
  TRACE_MSG(TR_COMM, MSG_ALLOCATED, (unsigned)(idValue & 0xFFFFFFFFu));
  // The option block is packed: the size is read by value.
  const uint32_t wanted = c->commMethodInfo.cpic.dCPICBufSize;
  // A configured 100 becomes 512, while 4096 stays 4096.
  uint32_t size = std::max(wanted, kMinBuffer);
  p->bufSize = size;
  p->sendBuffer = static_cast<unsigned char*>(BXM_ALLOC(size));
  p->recvBuffer = static_cast<unsigned char*>(BXM_ALLOC(size));
  // The conversation is already allocated at this point, so running out of memory has to end it as
  // well as release whichever buffer was obtained.
  if (!p->sendBuffer || !p->recvBuffer) {
    LOG_MSG(MSG_NO_BUFFER);
    freeBuffers(p);
    deallocAbend(p);
    closeEvent(p);
    p->open = 0;
    p->state = 0;
    return RC_NO_MEMORY;
  }
  // The side that allocates a CPI-C conversation starts with permission to send.
  p->sendState = 1;
  // Mode 1 asks for a full buffer on each receive and keeps the surplus for later reads; mode 0
  // asks for no more than the current read still needs.
  p->receiveMode = TEST_FLAG_ON(TF_NOREADBUFF) ? 0 : 1;
  return 0;
}

// Sends what sendBuffer holds, first obtaining permission to send if the partner has it. It
// returns the CPI-C code unmapped, and CpicWrite and CpicRead pass that through cpicMapRc
// themselves. After a failure state is 0 and the buffered bytes stay where they are.
int CpicFlush(commObj* c) {
  cpicConn* p = cpicConnOf(c);
  if (!p->sendBuffer || p->fill == 0) return 0;
  CM_INT32 rc = CM_OK;
  if (!p->sendState) {
    TRACE_MSG(TR_COMM, MSG_ASK_SEND);
    // A receive of zero bytes takes no data but can still report in status that the partner has
    // handed over the turn.
    CM_INT32 want = 0, dataRecv = 0, got = 0, status = 0, rts = 0;
    ep<FnRecv>(EP_cmrcv)(p->convId, nullptr, &want, &dataRecv, &got, &status, &rts, &rc);
    rc = complete(p, rc);
    if (rc == CM_OK && status == CM_SEND_RECEIVED) p->sendState = 1;
    // The partner has not given up the turn, so cmserr is used to take it: in CPI-C a successful
    // call from receive state moves the caller to send state.
    if (rc == CM_OK && !p->sendState) {
      TRACE_MSG(TR_COMM, MSG_SEND_ERROR);
      ep<FnB>(EP_cmserr)(p->convId, &rts, &rc);
      rc = complete(p, rc);
      TRACE_MSG(TR_COMM, MSG_SERR_DONE);
      if (rc == CM_OK) p->sendState = 1;
    }
    if (rc != CM_OK) {
      LOG_MSG(MSG_NO_PERMISSION);
      p->state = 0;
      return rc;
    }
  }
  bool turned = false;
  // If the bytes written since the last turn are all still in this buffer, the send also hands the
  // turn to the partner. After writes of 100 and 200 with no flush, fill and sinceTurn are both
  // 300. A closing send is left out because its type must stay CM_SEND_AND_DEALLOCATE.
  if (p->fill == p->sinceTurn && gSendType != CM_SEND_AND_DEALLOCATE) {
    gSendType = CM_SEND_AND_PREP_TO_RECEIVE;
    ep<FnB>(EP_cmsst)(p->convId, &gSendType, &rc);
    TRACE_MSG(TR_COMM, MSG_PREP_RECEIVE);
    turned = true;
  }
  TRACE_MSG(TR_COMM, MSG_SENDING);
  if (TRACE_ON(TR_COMM)) {
    // The state is queried for the trace alone, with its own return code so that rc is not
    // disturbed. The range check keeps the computed message number inside the run that starts at
    // MSG_STATE_FIRST.
    CM_INT32 st = 0, src = CM_OK;
    ep<FnB>(EP_cmecs)(p->convId, &st, &src);
    if (src == CM_OK && st >= CM_INITIALIZE_STATE && st <= CM_CONFIRM_DEALLOCATE_STATE)
      TRACE_MSG(TR_COMM, MSG_STATE_FIRST + (unsigned)(st - CM_INITIALIZE_STATE));
  }
  CM_INT32 len = (CM_INT32)p->fill, rts = 0;
  ep<FnSend>(EP_cmsend)(p->convId, p->sendBuffer, &len, &rts, &rc);
  rc = complete(p, rc);
  if (rc != CM_OK) {
    p->state = 0;
    uint64_t idValue;
    memcpy(&idValue, p->convId, 8);
    LOG_MSG(MSG_SEND_FAILED, (unsigned)(idValue & 0xFFFFFFFFu));
    if (turned) gSendType = CM_BUFFER_DATA;
    return rc;
  }
  TRACE_MSG(TR_COMM, MSG_SENT);
  // The dump needs both the fill count and the noted spans, so it comes before they are cleared.
  vbSpan scratch[commHeldSecrets::kRoom + 1];
  dumpData(MSG_FLUSH_DUMP, p->sendBuffer, (int)p->fill, p->secrets.mask(scratch, p->fill));
  p->fill = 0;
  p->secrets.clear();
  // The partner now has the turn, so the send type goes back to plain buffering for the next one
  // and no cmflus is needed: the send has already pushed the data out.
  if (turned) {
    gSendType = CM_BUFFER_DATA;
    ep<FnB>(EP_cmsst)(p->convId, &gSendType, &rc);
    p->sendState = 0;
    p->sinceTurn = 0;
    return 0;
  }
  // The conversation ended with that send, so there is nothing left to flush.
  if (gSendType == CM_SEND_AND_DEALLOCATE) return 0;
  ep<FnA>(EP_cmflus)(p->convId, &rc);
  rc = complete(p, rc);
  TRACE(TR_COMM, "cmflus rc %d\n", (int)rc);
  return rc;
}

// Copies the caller's bytes into sendBuffer and sends when it is full. Success therefore means
// accepted, not delivered: a send error may surface in a later write, read or flush. A count of
// zero or less succeeds without copying.
int CpicWrite(commObj* c, const void* buffer, int n) {
  cpicConn* p = cpicConnOf(c);
  if (p->state != 1 || !p->sendBuffer) return CPIC_RC_NOT_USABLE;
  const unsigned char* src = static_cast<const unsigned char*>(buffer);
  const uint32_t want = n > 0 ? (uint32_t)n : 0;
  uint32_t done = 0;
  while (done < want) {
    // The test comes before the copy, so a write that exactly fills the buffer leaves it full and
    // unsent until more data, a read, a flush or the close.
    if (p->fill == p->bufSize) {
      if (int rc = CpicFlush(c)) return cpicMapRc(rc);
    }
    const uint32_t k = std::min(p->bufSize - p->fill, want - done);
    memcpy(p->sendBuffer + p->fill, src + done, k);
    // Called before fill moves, because it needs the piece's offset in the caller's data and its
    // position in sendBuffer.
    p->secrets.note(c, done, k, p->fill);
    if (commDumpWanted()) {
      vbSpan piece[commHeldSecrets::kRoom];
      commDumpMask m;
      m.spans = piece;
      m.count = commPieceSecrets(c, done, k, piece, commHeldSecrets::kRoom);
      dumpData(MSG_WRITE_DUMP, src + done, (int)k, m);
    }
    p->fill += k;
    p->sinceTurn += k;
    done += k;
  }
  TRACE_MSG(TR_COMM, MSG_WRITE_COPIED);
  return 0;
}

// Returns success once the full count has been delivered; a shorter result is an error. Surplus
// bytes stay in recvBuffer for the next call.
int CpicRead(commObj* c, void* buffer, int n) {
  cpicConn* p = cpicConnOf(c);
  if (p->state != 1) return CPIC_RC_NOT_USABLE;
  // Pending output goes first, since the partner cannot answer a request it has not received.
  if (p->fill > 0) {
    if (int rc = CpicFlush(c)) return cpicMapRc(rc);
  }
  TRACE_MSG(TR_COMM, MSG_READING);
  unsigned char* at = static_cast<unsigned char*>(buffer);
  const uint32_t want = n > 0 ? (uint32_t)n : 0;
  uint32_t got = 0;
  while (got < want) {
    // With a 512-byte buffer in mode 1, a read of 600 takes 512 bytes, receives again and takes
    // 88. If that second receive brought 200, then 112 stay held from readPos 88 for the next
    // read.
    const uint32_t take = std::min(p->held, want - got);
    if (take) {
      memcpy(at + got, p->recvBuffer + p->readPos, take);
      p->readPos += take;
      p->held -= take;
      got += take;
      continue;
    }
    // In receive mode 0 the request is the bytes still wanted, never more
    // than the buffer holds.
    CM_INT32 ask = p->receiveMode ? (CM_INT32)p->bufSize : (CM_INT32)std::min(want - got, p->bufSize);
    if (p->receiveMode) TRACE_MSG(TR_COMM, MSG_RECEIVING, (int)ask);
    CM_INT32 rc = CM_OK, len = 0, status = 0, rts = 0, dataRecv = 0;
    ep<FnRecv>(EP_cmrcv)(p->convId, p->recvBuffer, &ask, &dataRecv, &len, &status, &rts, &rc);
    rc = complete(p, rc);
    // CM_DEALLOCATED_NORMAL is let through because the partner's last data can arrive with it;
    // whether that was enough is checked below.
    if (rc != CM_OK && rc != CM_DEALLOCATED_NORMAL) {
      LOG_MSG(MSG_RECV_FAILED);
      p->state = 0;
      return cpicMapRc(rc);
    }
    p->dataReceived = dataRecv;
    if (status == CM_SEND_RECEIVED) p->sendState = 1;
    // Resetting the position loses nothing, as a receive is reached when held is 0. A successful
    // receive of no bytes leaves held at 0 and the loop asks again.
    p->readPos = 0;
    p->held = len > 0 ? (uint32_t)len : 0;
    TRACE_MSG(TR_COMM, MSG_RECEIVED);
    // If 100 bytes are still wanted and 100 or more came with the ending, the read succeeds; with
    // 99 it fails.
    if (rc == CM_DEALLOCATED_NORMAL && got + p->held < want) {
      // The partner ended the conversation before the bytes came.
      LOG_MSG(MSG_RECV_FAILED);
      p->state = 0;
      return cpicMapRc(rc);
    }
  }
  dumpData(MSG_READ_DUMP, at, (int)want);
  return 0;
}

// Ends the conversation and releases its buffers and event. A failure while ending it is traced
// but does not stop the release, and the result is still 0.
int CpicClose(commObj* c) {
  cpicConn* p = cpicConnOf(c);
  if (!gBound) return 0;
  if (!p->open) {
    TRACE_MSG(TR_COMM, MSG_CLOSE_NOT_OPEN);
    return CPIC_RC_NOT_OPEN;
  }
  CM_INT32 rc = CM_OK;
  if (p->sendBuffer && p->state == 1) {
    if (p->fill > 0) {
      // Sending and deallocating in one step delivers the last data with the end of the
      // conversation. The type must be set before CpicFlush, which reads gSendType to skip both
      // the turnaround and the final cmflus.
      gSendType = CM_SEND_AND_DEALLOCATE;
      ep<FnB>(EP_cmsst)(p->convId, &gSendType, &rc);
      TRACE_MSG(TR_COMM, MSG_CLOSE_SEND_DEAL);
      rc = CpicFlush(c);
      gSendType = CM_BUFFER_DATA;
    } else {
      CM_INT32 v = CM_DEALLOCATE_ABEND;
      ep<FnB>(EP_cmsdt)(p->convId, &v, &rc);
      if (rc != CM_OK) TRACE_MSG(TR_COMM, MSG_CLOSE_SDT);
      TRACE_MSG(TR_COMM, MSG_CLOSE_DT);
      ep<FnA>(EP_cmdeal)(p->convId, &rc);
      rc = complete(p, rc);
    }
  } else {
    TRACE_MSG(TR_COMM, MSG_CLOSE_DEALLOC);
    CM_INT32 v = CM_DEALLOCATE_ABEND;
    ep<FnB>(EP_cmsdt)(p->convId, &v, &rc);
    ep<FnA>(EP_cmdeal)(p->convId, &rc);
    rc = complete(p, rc);
  }
  if (rc != CM_OK) {
    p->state = 0;
    TRACE_MSG(TR_COMM, MSG_CLOSE_DEAL);
  }
  freeBuffers(p);
  p->open = 0;
  // Closed last, as the deallocation above may wait on this event and the extract call still uses
  // the conversation ID.
  closeEvent(p);
  return 0;
}

// Ends the conversation without sending what is still buffered. Clearing the open flag makes a
// second call do nothing.
int CpicAbort(commObj* c) {
  cpicConn* p = cpicConnOf(c);
  if (p->open) deallocAbend(p);
  p->open = 0;
  return 0;
}
