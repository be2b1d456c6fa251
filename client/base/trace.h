// Trace facility: named trace flags, test flags, trace lines to the console,
// the standard output or a (wrapping) trace file, and the error print.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include "tracefile.h"

// Trace flag indexes.
enum TraceFlagIndex {
  TR_RT55COMM = 0, TR_RT55ERROR = 1, TR_ADMIN = 2, TR_API = 3, TR_AUDIT = 4, TR_COMM = 5,
  TR_COMMDETAIL = 6, TR_COMMFULL = 7, TR_COMPRESS = 8, TR_CONFIG = 9, TR_DIRDETAIL = 10,
  TR_DIROPS = 11, TR_GROSNIK = 12, TR_ENTER = 13, TR_ERROR = 14, TR_EXIT = 15, TR_FILELISTS = 16,
  TR_FILEOPS = 17, TR_FIOATTRIBS = 18, TR_FS = 19, TR_GENERAL = 20, TR_INCR = 21, TR_INSTR = 22,
  TR_INSTR_CLIENT = 23, TR_INSTR_VERBOSE = 24, TR_INSTR_CLIENT_DETAIL = 25, TR_LINK = 26,
  TR_MEMDETAIL = 27, TR_MEMORY = 28, TR_MESSAGES = 29, TR_NLS = 30, TR_NTREGISTRY = 31, TR_PID = 32,
  TR_POLICY = 33, TR_PREFIX = 34, TR_SESSION = 35, TR_SESSVERB = 36, TR_SM = 37, TR_SMSDEBUG = 38,
  TR_SMVERBOSE = 39, TR_TIMESTAMP = 40, TR_TRUSTED = 41, TR_TXN = 42, TR_VERBADMIN = 43,
  TR_VERBINFO = 44, TR_WINUAETRAP = 45, TR_INSTR_API = 46, TR_FSPS = 47, TR_TEST = 48, TR_STATS = 49,
  TR_CONFIRM = 50, TR_EVENT = 51, TR_SMLOG = 52, TR_DMI = 53, TR_THREAD = 54, TR_95REGISTRY = 55,
  TR_EVENTLOG = 56, TR_TID = 57, TR_DFS = 58, TR_API_DETAIL = 59, TR_WIN2K = 60,
  TR_LOGREPLACEONREBOOT = 61, TR_IMAGE = 62, TR_APPL = 63, TR_PVR = 64, TR_PFM = 65, TR_DELTA = 66,
  TR_DELTASTAT = 67, TR_ENCRYPT = 68, TR_ENCRYPTDETAIL = 69, TR_ACL = 70, TR_PSTAPE = 71,
  TR_RECOV = 72, TR_CLUSDB = 73, TR_COMPDB = 74, TR_IMAGE_DETAIL_1 = 75, TR_IMAGE_DETAIL_2 = 76,
  TR_IMAGE_DETAIL_3 = 77, TR_IMAGE_DETAIL_ALL = 78, TR_SDB = 79, TR_FDB = 80,
  TR_FLAG_COUNT = 81
};

// Test flag indexes.
enum TestFlagIndex {
  TF_NONE = 0, TF_NODATA = 1, TF_BUMPDAYS = 2, TF_DSTASTOP = 3, TF_CLIENTSTOP = 4, TF_RC2FILE = 5,
  TF_ENDTXN = 6, TF_NODETACH = 7, TF_RETURNRC = 8, TF_DISABLENQR = 9, TF_CONFIRMBYTES = 10,
  TF_CONFIRMREADS = 11, TF_CONFIRMINIT = 12, TF_CONFIRMOBJTIME = 13, TF_CONFIRMTXNTIME = 14,
  TF_NOREADBUFF = 15, TF_PERFORMANCE = 16, TF_RANDOM = 17, TF_CONTINUERESTORE = 18,
  TF_NOSIGMASK = 19, TF_WEBEVENTLOG = 20, TF_DISPLAYNATIVECP = 21, TF_DISABLENONBLOCKING = 22,
  TF_POLLDELAYTIME = 23, TF_USESPX = 24, TF_ALLOWNETBIOS = 25, TF_ALLOWNAMEDPIPES = 26,
  TF_MAXTCPRECVSIZE = 27, TF_AGENTTIMEOUT = 28, TF_USEOEMCODEPAGE = 29, TF_EXCLUDENETWORKFS = 30,
  TF_EXCLUDEREMOVABLEFS = 31, TF_CADTCPPORT = 32, TF_ASCIIOBJNAMES = 33, TF_EBCDICOBJNAMES = 34,
  TF_SENDVERBSIZE = 35, TF_IGNORESOCKETS = 37, TF_DIAGENTTCPPORT = 38, TF_INSTALLCONSOLE = 39,
  TF_OEMNLSREPOS = 40, TF_ANSINLSREPOS = 41, TF_OEMLOGMSGS = 42, TF_ANSILOGMSGS = 43,
  TF_OEMDISPLAY = 44, TF_ANSIDISPLAY = 45, TF_PERFMON = 46, TF_LONGNAME = 47, TF_NTBACKUPFORMAT = 48,
  TF_TIMEOUT = 49, TF_SESSTHRESHOLD = 50, TF_MAXPRODUCERS = 51, TF_DEFERTXN = 52,
  TF_IMGREADSIZE = 53, TF_IMGWRITESIZE = 54, TF_BLOCKLIMIT = 55, TF_DELTACOMPRESS = 56,
  TF_ENCRESTKEY = 57, TF_NOKEXTVERCHK = 58, TF_SAVEDELTAFILE = 59, TF_EFSCACHETOFILE = 60,
  TF_EFSAPPROXSIZE = 61, TF_EFSSIZEESTIMATE = 62, TF_OLDRETRIEVEQUERY = 63, TF_SLOWDEMANDMIG = 64,
  TF_DELTABLOCKSIZE = 65, TF_IGNOREDIRTIME = 66, TF_TAKEOWNERSHIP = 67, TF_EFSCACHESIZE = 68,
  TF_FORCELANFREEDEST = 69,
  TF_FLAG_COUNT = 70
};

struct TestFlag {
  unsigned char on;
  int32_t value;
};

// One byte per flag (1 = on); read directly on hot paths.
extern unsigned char traceFlags[TR_FLAG_COUNT];
extern TestFlag testFlags[TF_FLAG_COUNT];

#define TRACE_ON(flag) (traceFlags[(flag)] != 0)
#define TEST_FLAG_ON(flag) (testFlags[(flag)].on != 0)
#define TEST_FLAG_VALUE(flag) (testFlags[(flag)].value)

// TRACE(TR_MEMORY, "fmt", ...): a trace line with the caller's file and line
// when the flag is on.
#define TRACE(flag, ...) \
  do { \
    if (TRACE_ON(flag)) tracePrintf(ORVA_FILE, __LINE__, __VA_ARGS__); \
  } while (0)
// The error print with the caller's file and line.
#define TRACE_LOG_ERROR(flag, ...) traceLogError(ORVA_FILE, __LINE__, (flag), __VA_ARGS__)

// The console sink: phase 0 open (0 = accepted), 1 write text, 2 close.
typedef int (*traceConsoleSinkFn)(int phase, const char* text, void* userData);

// Where the thread banner of TID gets the calling thread's name and index.
// Fills name (at most nameSize bytes, terminated) and *index; returns 0, or
// non-zero when the thread manager does not know the thread ("New" is shown).
typedef int (*traceThreadInfoFn)(char* name, int nameSize, int* index);

// The wrap-mode file's header and the size below which a stored header is
// not trusted on reopening.
#define TRACE_HEADER_SIZE 36
#define TRACE_MIN_STORED_WRAP 10240
#define TRACE_NAME_MAX 1024

int traceInit();
void traceTerm();
int traceSetFlags(const char* text);
int traceSetTestFlags(const char* text);
int traceOpenFile(const char* text);
int traceSetMaxSize(long bytes);
void traceClose();
void traceReset();
void traceEnable();
void traceDisable();
int traceIsEnabled();
// The trace file name ("" when none).
const char* traceGetFile();
// Remembers a trace file name without opening it.
void traceSetFile(const char* name);
int traceCommFlagsOn();
void traceNoConsoleEcho();
void traceSetConsoleSink(traceConsoleSinkFn sink, void* userData);
// The stream that also receives catalogue-message error prints below 10000
// (null: none).
void traceSetSecondaryStream(FILE* stream);
// Thread names for the TID banner (null: every thread is "New" with index 0).
void traceSetThreadInfo(traceThreadInfoFn fn);
// The client type shown in the TID banner (7 acceptor, 8 remote agent).
void traceSetClientType(int clientType);

int tracePrintf(const char* file, unsigned line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int traceVPrintf(const char* file, unsigned line, const char* fmt, va_list ap);
int traceRawPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int traceMsg(const char* file, unsigned line, unsigned msgNum, ...);
int traceFlagMsg(const char* file, unsigned line, int flag, unsigned msgNum, ...);
int traceLogError(const char* file, unsigned line, int flag, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
int traceLogErrorMsg(const char* file, unsigned line, int flag, unsigned msgNum, ...);
// Dump types as in dumpbuf.h (0 EBCDIC, 1 raw, 2 hex, 3 grouped hex, 4 text).
void traceDumpBuffer(const void* data, int length, int dumpType);
void traceShowFlags();
// 'e' enabled, 'f' disabled, 'g' all; returns 0.
int traceListFlags(char which);
void traceInstrClient(unsigned state);
void traceInstrClientDetail(unsigned state);
