// Trace facility: flags, destinations (console sink, standard streams, a
// plain or wrapping trace file), line prefixes, the error print, dumps and
// the client instrumentation report.
#include "trace.h"
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>
#include "bxmem.h"
#include "dumpbuf.h"
#include "errlog.h"
#include "nlseam.h"
#include "nlsstr.h"
#include "orvawin.h"
#include "psthread.h"

// Turns trace calls into lines on one chosen destination: a console sink, a standard stream, or a
// file that is either appended to or reused in a circle. traceSetFlags switches the classes in
// traceFlags and traceOpenFile picks the destination; the printing functions then format into a
// local buffer and pass it to writeLine, which adds the date and thread prefix and hands both to
// emitLocked. The shared state hangs off gState, so traceInit has to run before anything can be
// opened or written. Its mutex is held while a line goes out and released before a catalogue
// message is printed. A failed file write clears most flags and falls back to stderr. Error
// logging, dumps and the timing report for client states build on the same state.
unsigned char traceFlags[TR_FLAG_COUNT];
TestFlag testFlags[TF_FLAG_COUNT];

namespace {

// ---- names ----

struct FlagName {
  const char* name;
  int index;
  int comm;  // communication-class flag
};

// Looked up in this order.
const FlagName kFlagNames[] = {
    {"ERROR", TR_ERROR, 0},
    {"ADMIN", TR_ADMIN, 0},
    {"COMM", TR_COMM, 1},
    {"COMMDETAIL", TR_COMMDETAIL, 1},
    {"COMMFULL", TR_COMMFULL, 1},
    {"CONFIG", TR_CONFIG, 0},
    {"DIROPS", TR_DIROPS, 0},
    {"FILEOPS", TR_FILEOPS, 0},
    {"GENERAL", TR_GENERAL, 0},
    {"INCR", TR_INCR, 0},
    {"LINK", TR_LINK, 0},
    {"MEMORY", TR_MEMORY, 0},
    {"SESSION", TR_SESSION, 0},
    {"TXN", TR_TXN, 0},
    {"NLS", TR_NLS, 0},
    {"COMPRESS", TR_COMPRESS, 0},
    {"FS", TR_FS, 0},
    {"ENTER", TR_ENTER, 0},
    {"MESSAGES", TR_MESSAGES, 0},
    {"FILELISTS", TR_FILELISTS, 0},
    {"TRUSTED", TR_TRUSTED, 0},
    {"MEMDETAIL", TR_MEMDETAIL, 0},
    {"AUDIT", TR_AUDIT, 0},
    {"SMSDEBUG", TR_SMSDEBUG, 0},
    {"POLICY", TR_POLICY, 0},
    {"RT55COMM", TR_RT55COMM, 1},
    {"GROSNIK", TR_GROSNIK, 1},
    {"RT55ERROR", TR_RT55ERROR, 1},
    {"INSTR", TR_INSTR, 0},
    {"API", TR_API, 0},
    {"INSTR_CLIENT", TR_INSTR_CLIENT, 0},
    {"INSTR_VERBOSE", TR_INSTR_VERBOSE, 0},
    {"INSTR_CLIENT_DETAIL", TR_INSTR_CLIENT_DETAIL, 0},
    {"VERBADMIN", TR_VERBADMIN, 0},
    {"VERBINFO", TR_VERBINFO, 0},
    {"TIMESTAMP", TR_TIMESTAMP, 0},
    {"PREFIX", TR_PREFIX, 0},
    {"SESSVERB", TR_SESSVERB, 0},
    {"FIOATTRIBS", TR_FIOATTRIBS, 0},
    {"WINUAETRAP", TR_WINUAETRAP, 0},
    {"EXIT", TR_EXIT, 0},
    {"SM", TR_SM, 0},
    {"SMVERBOSE", TR_SMVERBOSE, 0},
    {"NTREGISTRY", TR_NTREGISTRY, 0},
    {"DIRDETAIL", TR_DIRDETAIL, 0},
    {"PID", TR_PID, 0},
    {"INSTR_API", TR_INSTR_API, 0},
    {"FSPS", TR_FSPS, 0},
    {"TEST", TR_TEST, 0},
    {"STATS", TR_STATS, 0},
    {"CONFIRM", TR_CONFIRM, 0},
    {"EVENT", TR_EVENT, 0},
    {"SMLOG", TR_SMLOG, 0},
    {"DMI", TR_DMI, 0},
    {"THREAD", TR_THREAD, 0},
    {"95REGISTRY", TR_95REGISTRY, 0},
    {"EVENTLOG", TR_EVENTLOG, 0},
    {"TID", TR_TID, 0},
    {"DFS", TR_DFS, 0},
    {"API_DETAIL", TR_API_DETAIL, 0},
    {"WIN2K", TR_WIN2K, 0},
    {"LOGREPLACEONREBOOT", TR_LOGREPLACEONREBOOT, 0},
    {"IMAGE", TR_IMAGE, 0},
    {"APPL", TR_APPL, 0},
    {"PVR", TR_PVR, 0},
    {"PFM", TR_PFM, 0},
    {"DELTA", TR_DELTA, 1},
    {"DELTASTAT", TR_DELTASTAT, 1},
    {"ENCRYPT", TR_ENCRYPT, 0},
    {"ENCRYPTDETAIL", TR_ENCRYPTDETAIL, 0},
    {"FDB", TR_FDB, 0},
    {"ACL", TR_ACL, 0},
    {"PSTAPE", TR_PSTAPE, 0},
    {"RECOV", TR_RECOV, 0},
    {"IMAGE_DETAIL_1", TR_IMAGE_DETAIL_1, 0},
    {"IMAGE_DETAIL_2", TR_IMAGE_DETAIL_2, 0},
    {"IMAGE_DETAIL_3", TR_IMAGE_DETAIL_3, 0},
    {"IMAGE_DETAIL_ALL", TR_IMAGE_DETAIL_ALL, 0},
    {"SDB", TR_SDB, 0},
    {"CLUSDB", TR_CLUSDB, 0},
    {"COMPDB", TR_COMPDB, 0},
};
// Compares only the number of entries, so a new flag without a name stops the build. It does not
// notice a flag listed twice in place of another.
static_assert(sizeof kFlagNames / sizeof kFlagNames[0] == TR_FLAG_COUNT);

// A word that stands for several others. The expansion is split and applied word by word through
// applyWord, so it may hold minus words and other aggregates, as ALLPROC does.
struct Aggregate {
  const char* name;
  const char* expansion;
};

// Order inside an expansion matters because later words override earlier ones. SERVICE has to
// start with ALL and then take classes away; with ALL last, the minus words would have no effect.
const Aggregate kAggregates[] = {
    {"ALLCOMM", "COMM RT55COMM GROSNIK RT55ERROR"},
    {"ALLSESS", "SESSION VERBINFO SESSVERB VERBADMIN"},
    {"ALLFILE", "DIROPS FILEOPS FIOATTRIBS"},
    {"ALLBACK", "INCR TXN POLICY PFM"},
    {"ALLPROC", "ALLBACK ALLFILE ALLSESS"},
    {"NETWARE", "SMSDEBUG"},
    {"SERVICE", "ALL -NLS -COMMDETAIL -COMMFULL -DIRDETAIL -MEMORY -MEMDETAIL -ENCRYPTDETAIL"},
    {"SUBFILE", "DELTA DELTASTAT TXN"},
    {"DEVELOP", "SERVICE -TIMESTAMP"},
    {"OPTIONS", "CONFIG"},
    {"PERFORM", "CONFIG STATS INSTR_CLIENT_DETAIL"},
    {"MOBILE", "DELTA ENCRYPT -TIMESTAMP"},
};

// Pairs a test flag's word with its slot in testFlags. Words arrive here already in upper case and
// without the ":value" part.
struct TestFlagName {
  const char* name;
  int index;
};

// Looked up in this order; slot 36 has no name.
const TestFlagName kTestFlagNames[] = {
    {"NONE", TF_NONE},
    {"NODATA", TF_NODATA},
    {"BUMPDAYS", TF_BUMPDAYS},
    {"DSTASTOP", TF_DSTASTOP},
    {"CLIENTSTOP", TF_CLIENTSTOP},
    {"RC2FILE", TF_RC2FILE},
    {"ENDTXN", TF_ENDTXN},
    {"NODETACH", TF_NODETACH},
    {"RETURNRC", TF_RETURNRC},
    {"DISABLENQR", TF_DISABLENQR},
    {"CONFIRMBYTES", TF_CONFIRMBYTES},
    {"CONFIRMREADS", TF_CONFIRMREADS},
    {"CONFIRMINIT", TF_CONFIRMINIT},
    {"NOREADBUFF", TF_NOREADBUFF},
    {"PERFORMANCE", TF_PERFORMANCE},
    {"RANDOM", TF_RANDOM},
    {"WEBEVENTLOG", TF_WEBEVENTLOG},
    {"CONFIRMOBJTIME", TF_CONFIRMOBJTIME},
    {"CONFIRMTXNTIME", TF_CONFIRMTXNTIME},
    {"CONTINUERESTORE", TF_CONTINUERESTORE},
    {"NOSIGMASK", TF_NOSIGMASK},
    {"DISPLAYNATIVECP", TF_DISPLAYNATIVECP},
    {"DISABLENONBLOCKING", TF_DISABLENONBLOCKING},
    {"POLLDELAYTIME", TF_POLLDELAYTIME},
    {"USESPX", TF_USESPX},
    {"ALLOWNETBIOS", TF_ALLOWNETBIOS},
    {"ALLOWNAMEDPIPES", TF_ALLOWNAMEDPIPES},
    {"MAXTCPRECVSIZE", TF_MAXTCPRECVSIZE},
    {"AGENTTIMEOUT", TF_AGENTTIMEOUT},
    {"USEOEMCODEPAGE", TF_USEOEMCODEPAGE},
    {"EXCLUDENETWORKFS", TF_EXCLUDENETWORKFS},
    {"EXCLUDEREMOVABLEFS", TF_EXCLUDEREMOVABLEFS},
    {"CADTCPPORT", TF_CADTCPPORT},
    {"ASCIIOBJNAMES", TF_ASCIIOBJNAMES},
    {"EBCDICOBJNAMES", TF_EBCDICOBJNAMES},
    {"SENDVERBSIZE", TF_SENDVERBSIZE},
    {"IGNORESOCKETS", TF_IGNORESOCKETS},
    {"DIAGENTTCPPORT", TF_DIAGENTTCPPORT},
    {"INSTALLCONSOLE", TF_INSTALLCONSOLE},
    {"OEMNLSREPOS", TF_OEMNLSREPOS},
    {"ANSINLSREPOS", TF_ANSINLSREPOS},
    {"OEMLOGMSGS", TF_OEMLOGMSGS},
    {"ANSILOGMSGS", TF_ANSILOGMSGS},
    {"OEMDISPLAY", TF_OEMDISPLAY},
    {"ANSIDISPLAY", TF_ANSIDISPLAY},
    {"PERFMON", TF_PERFMON},
    {"LONGNAME", TF_LONGNAME},
    {"NTBACKUPFORMAT", TF_NTBACKUPFORMAT},
    {"TIMEOUT", TF_TIMEOUT},
    {"SESSTHRESHOLD", TF_SESSTHRESHOLD},
    {"MAXPRODUCERS", TF_MAXPRODUCERS},
    {"DEFERTXN", TF_DEFERTXN},
    {"IMGREADSIZE", TF_IMGREADSIZE},
    {"IMGWRITESIZE", TF_IMGWRITESIZE},
    {"BLOCKLIMIT", TF_BLOCKLIMIT},
    {"DELTACOMPRESS", TF_DELTACOMPRESS},
    {"ENCRESTKEY", TF_ENCRESTKEY},
    {"SAVEDELTAFILE", TF_SAVEDELTAFILE},
    {"NOKEXTVERCHK", TF_NOKEXTVERCHK},
    {"EFSCACHETOFILE", TF_EFSCACHETOFILE},
    {"EFSAPPROXSIZE", TF_EFSAPPROXSIZE},
    {"EFSSIZEESTIMATE", TF_EFSSIZEESTIMATE},
    {"OLDRETRIEVEQUERY", TF_OLDRETRIEVEQUERY},
    {"SLOWDEMANDMIG", TF_SLOWDEMANDMIG},
    {"DELTABLOCKSIZE", TF_DELTABLOCKSIZE},
    {"IGNOREDIRTIME", TF_IGNOREDIRTIME},
    {"TAKEOWNERSHIP", TF_TAKEOWNERSHIP},
    {"EFSCACHESIZE", TF_EFSCACHESIZE},
    {"FORCELANFREEDEST", TF_FORCELANFREEDEST},
};

// ---- state ----

enum StreamKind { STREAM_NONE = 0, STREAM_STDERR, STREAM_STDOUT, STREAM_FILE };

// Time charged to one section since the last state 0; instrReport divides total by count to get
// the average.
struct InstrSection {
  double total;  // seconds
  unsigned count;
};

// Both times come from clockSeconds. The distance from prev to now is what gets charged to a
// section, while start serves only for the running and final elapsed time.
struct InstrClock {
  double start;  // seconds, state 0
  double prev;   // the previous state
};

struct TraceState {
  psMutex mutex;          // serialises opening and, here, every write
  // Kept up to date only while the TID flag is on. It starts as zero, so the first line written
  // with TID on gets a banner.
  DWORD lastWriter;       // thread of the last line (TID banner)
  int streamKind;
  FILE* stream;
  FILE* secondary;        // catalogue error prints below 10000
  // When 0, nothing goes to stderr or stdout. traceInit sets it to 1, and traceNoConsoleEcho
  // clears it for the rest of this state's life.
  int consoleEcho;
  // Cached answer for traceCommFlagsOn: 1 when a flag marked as communication class in kFlagNames
  // is on. recomputeComm refreshes it after traceSetFlags has changed the flags.
  int commFlag;
  // Makes the first traceSetFlags call switch PREFIX and TIMESTAMP on; later calls leave those two
  // to the words given.
  int firstCall;
  // Outlives traceClose, so the same name can be opened again. resetLocked empties it.
  char fileName[TRACE_NAME_MAX + 1];
  double instrStamp;      // seconds of the first INSTR timing, 0 before
  double instrLast;
  // In bytes. Any value above 0 makes the next file open use wrap mode; 0 means a plain file
  // opened for appending.
  long wrapSize;
  // Set by the first accepted traceSetMaxSize call; later sizes are then ignored.
  int wrapSet;
  int wrapMode;
  unsigned long changeCount;
  // Master switch tested by canWrite. It is 0 after traceInit and becomes 1 through traceSetFlags,
  // traceOpenFile or traceEnable.
  int outputEnabled;
  // 1 between a successful open call to the sink (code 0) and its close call (code 2). A sink that
  // is merely registered receives nothing.
  int sinkActive;
  traceConsoleSinkFn sink;
  void* sinkData;
  long wrapPos;           // next write position of a wrap-mode file
  int testFlagsSet;       // the first TESTFLAGS call clears them
  InstrClock clientClock;
  InstrSection clientSections[4];
  InstrClock detailClock;
  InstrSection detailSections[12];
};

// Null before traceInit and after traceTerm. The entry points test it, so tracing outside that
// span does nothing instead of crashing.
TraceState* gState = nullptr;
// This and gClientType live outside TraceState, so they can be set before traceInit and survive
// traceTerm.
traceThreadInfoFn gThreadInfo = nullptr;
int gClientType = 0;

const char kHeaderTag[] = "ORVA trace";
const char kEndMarker[] = "\nend of data\n\n";
const char kCloseMarker[] = "end of data - close\n\n";
// Room kept after a line in wrap mode for the end marker.
const long kWrapSlack = 18;
// Size of the formatting buffers, terminator included, so a line's text is cut at 8191 bytes.
const size_t kLineMax = 8192;

const char kDefaultDateFormat[] = "%m/%d/%Y";
const char kDefaultTimeFormat[] = "%H:%M:%S";

// Holds the trace mutex for a scope. Functions here put it in an inner block when they must print
// a message or write another line afterwards, since that work takes the mutex again.
struct Lock {
  explicit Lock(TraceState* s) : st(s) { psMutexLock(&st->mutex); }
  ~Lock() { psMutexUnlock(&st->mutex); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  TraceState* st;
};

// Accepts any number: one outside the table counts as off, so a caller can pass a negative flag to
// mean no class of its own.
bool flagOn(int flag) { return flag >= 0 && flag < TR_FLAG_COUNT && traceFlags[flag]; }

// Tells whether a line would reach anything. An open file or an active sink is enough; a standard
// stream counts only while consoleEcho is on. It is called without the lock as a cheap early exit
// and again under the lock, because another thread may close the destination in between.
bool canWrite(const TraceState* st) {
  if (!st || !st->outputEnabled) return false;
  if (st->streamKind == STREAM_FILE && st->stream) return true;
  if (st->sinkActive) return true;
  return (st->streamKind == STREAM_STDERR || st->streamKind == STREAM_STDOUT) && st->consoleEcho;
}

FILE* stdStream(const TraceState* st) {
  if (st->streamKind == STREAM_STDERR) return stderr;
  if (st->streamKind == STREAM_STDOUT) return stdout;
  return nullptr;
}

double clockSeconds() {
  LARGE_INTEGER c, f;
  QueryPerformanceCounter(&c);
  QueryPerformanceFrequency(&f);
  return f.QuadPart ? (double)c.QuadPart / (double)f.QuadPart : 0.0;
}

// Changes the string in place. The string table's own function is preferred; the plain loop serves
// when there is no table or it lacks that function, and then only a to z change.
void upperCase(std::string& s) {
  nlsStrTable* t = nlGetStrTable();
  if (t && t->strUpr) {
    t->strUpr(s.data());
    return;
  }
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
}

// Case-insensitive equality for the reserved destination names.
bool sameWord(const std::string& a, const char* b) {
  nlsStrTable* t = nlGetStrTable();
  if (t && t->strICmp) return t->strICmp(a.c_str(), b) == 0;
  size_t i = 0;
  for (; i < a.size() && b[i]; i++) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = (char)(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = (char)(y - 'a' + 'A');
    if (x != y) return false;
  }
  // Both strings must end together, so CONSOLE does not match CONSOLE1 or CONS.
  return i == a.size() && !b[i];
}

// Splits at spaces and tabs only. Runs of blanks count as one separator, and an empty or blank
// string gives no words.
std::vector<std::string> splitWords(const std::string& s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') i++;
    // Trailing blanks leave i equal to b at the end of the string; without this test they would
    // add an empty word, which no flag table knows.
    if (i > b) words.emplace_back(s, b, i - b);
  }
  return words;
}

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The first token of text: up to white space, or enclosed in single or
// double quotes (the other quote being an ordinary character inside).  An
// unclosed quote keeps what was read; a quote inside an unquoted token ends
// it.
std::string firstToken(const char* text) {
  const char* p = text;
  while (isWhite(*p)) p++;
  std::string out;
  if (*p == '"' || *p == '\'') {
    char q = *p++;
    while (*p && *p != q) out += *p++;
    return out;
  }
  while (*p && !isWhite(*p) && *p != '"' && *p != '\'') out += *p++;
  return out;
}

// Date and time texts by the string table's formats.
void dateTimeText(const SYSTEMTIME& t, char* date, size_t dateSize, char* time, size_t timeSize) {
  nlsStrTable* tab = nlGetStrTable();
  const char* df = tab && tab->dateFormat[0] ? tab->dateFormat : kDefaultDateFormat;
  const char* tf = tab && tab->timeFormat[0] ? tab->timeFormat : kDefaultTimeFormat;
  // SYSTEMTIME counts years from 0 and months from 1, while tm counts years from 1900 and months
  // from 0.
  struct tm tm {};
  tm.tm_year = t.wYear - 1900;
  tm.tm_mon = t.wMonth - 1;
  tm.tm_mday = t.wDay;
  tm.tm_wday = t.wDayOfWeek;
  tm.tm_hour = t.wHour;
  tm.tm_min = t.wMinute;
  tm.tm_sec = t.wSecond;
  tm.tm_isdst = -1;
  // strftime returns 0 when the text does not fit and leaves the buffer undefined, so it is turned
  // into an empty string.
  if (strftime(date, dateSize, df, &tm) == 0 && dateSize) date[0] = '\0';
  if (strftime(time, timeSize, tf, &tm) == 0 && timeSize) time[0] = '\0';
  // A 12-hour time shows the table's morning and afternoon texts.
  if (tab && std::strstr(tf, "%p") && tab->amText[0]) {
    const char* want = t.wHour < 12 ? tab->amText : tab->pmText;
    const char* have = t.wHour < 12 ? "AM" : "PM";
    if (char* at = std::strstr(time, have)) {
      // The result is built in a separate string because time is both source and target. For
      // "02:15:09 PM" the part before PM is kept, pmText is put in, and at + 2 skips the two
      // replaced letters.
      std::string s(time, at - time);
      s += want;
      s += at + 2;
      snprintf(time, timeSize, "%s", s.c_str());
    }
  }
}

// Everything of the prefix that is gathered before the lock is taken (the
// thread manager has locks of its own).
struct PrefixInfo {
  char date[64];
  char time[64];
  unsigned ms;
  DWORD tid;
  char threadName[40];
  int threadIndex;
};

// Collects only what the active flags need. With TID on, a missing callback, a failing one or an
// empty name all give the name "New" with index 0, so the banner has something to show.
void gatherPrefix(PrefixInfo& pi) {
  pi.date[0] = pi.time[0] = '\0';
  pi.ms = 0;
  pi.tid = GetCurrentThreadId();
  pi.threadName[0] = '\0';
  pi.threadIndex = 0;
  if (traceFlags[TR_TIMESTAMP]) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    dateTimeText(st, pi.date, sizeof pi.date, pi.time, sizeof pi.time);
    // Cuts the time at its first blank so that the milliseconds can follow the seconds directly:
    // "02:15:09 PM" becomes "02:15:09", which buildPrefix prints as "02:15:09.0037" for 37 ms.
    if (char* b = std::strchr(pi.time, ' ')) *b = '\0';
    pi.ms = st.wMilliseconds;
  }
  if (traceFlags[TR_TID]) {
    int index = 0;
    if (!gThreadInfo || gThreadInfo(pi.threadName, sizeof pi.threadName, &index) != 0 ||
        !pi.threadName[0]) {
      snprintf(pi.threadName, sizeof pi.threadName, "%s", "New");
      index = 0;
    }
    pi.threadName[sizeof pi.threadName - 1] = '\0';
    pi.threadIndex = index;
  }
}

// Appends printf output to buf at *len, never past size.
void appendf(char* buf, size_t size, size_t* len, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// When the output does not fit, *len stops at the terminator and not at the length vsnprintf
// wanted. With size 10, *len 6 and an output of 8 characters, 3 are stored and *len becomes 9, so
// later calls return at once.
void appendf(char* buf, size_t size, size_t* len, const char* fmt, ...) {
  if (*len + 1 >= size) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf + *len, size - *len, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  *len += (size_t)n < size - *len ? (size_t)n : size - *len - 1;
}

// The date and thread prefix; called under the lock (it moves the last
// writer).
size_t buildPrefix(TraceState* st, const PrefixInfo& pi, char* buf, size_t size) {
  size_t len = 0;
  buf[0] = '\0';
  // A change of thread puts a banner line before the normal prefix, so lines of different threads
  // can be told apart. The three type texts have equal width to keep the banner's columns aligned.
  if (traceFlags[TR_TID] && pi.tid != st->lastWriter) {
    const char* type = gClientType == 7 ? "CAD    " : gClientType == 8 ? "Agent  " : "       ";
    appendf(buf, size, &len, "\n%32s%s%s%d%s\n", pi.threadName, " thread ", type, pi.threadIndex,
            "================>");
  }
  if (traceFlags[TR_TID]) st->lastWriter = pi.tid;
  if (traceFlags[TR_TIMESTAMP]) appendf(buf, size, &len, "%s %s.%04lu ", pi.date, pi.time, (unsigned long)pi.ms);
  if (traceFlags[TR_PID]) appendf(buf, size, &len, "%lu ", (unsigned long)GetCurrentProcessId());
  if (traceFlags[TR_TID]) appendf(buf, size, &len, "[%u] ", (unsigned)pi.tid);
  if (traceFlags[TR_TIMESTAMP] || traceFlags[TR_PID] || traceFlags[TR_TID])
    appendf(buf, size, &len, ": ");
  return len;
}

// Has to run after the whole word list is applied, since a later minus word can switch off the
// last communication flag.
void recomputeComm() {
  if (!gState) return;
  int on = 0;
  for (const FlagName& f : kFlagNames)
    if (f.comm && traceFlags[f.index]) on = 1;
  gState->commFlag = on;
}

// Ends a trace file without a close marker and without reporting errors. stderr and stdout are
// left alone because their streamKind is not STREAM_FILE; that test is what keeps them from being
// closed.
void closeFileQuietly(TraceState* st) {
  if (st->streamKind == STREAM_FILE && st->stream) fclose(st->stream);
  if (st->streamKind == STREAM_FILE) {
    st->stream = nullptr;
    st->streamKind = STREAM_NONE;
  }
  st->wrapMode = 0;
}

// Needs the lock. PREFIX and TIMESTAMP keep their setting, every other flag goes off, and the
// destination becomes stderr. outputEnabled, the sink and the wrap size stay as they are.
void resetLocked(TraceState* st) {
  for (int i = 0; i < TR_FLAG_COUNT; i++)
    if (i != TR_PREFIX && i != TR_TIMESTAMP) traceFlags[i] = 0;
  closeFileQuietly(st);
  st->streamKind = STREAM_STDERR;
  st->stream = stderr;
  st->fileName[0] = '\0';
  st->wrapMode = 0;
  st->commFlag = 0;
}

// ---- wrap-mode file ----

bool seekTo(FILE* f, long pos) { return fseek(f, pos, SEEK_SET) == 0; }

bool writeAll(FILE* f, const char* p, size_t n) { return n == 0 || fwrite(p, 1, n, f) == n; }

// Reserves len bytes at the write position: wraps to the header's end when
// the line and its end marker would pass the wrap size, and records the
// position after the line in the header.  Leaves the file at the position.
bool wrapReserve(TraceState* st, long len, long* posOut) {
  FILE* f = st->stream;
  long pos = st->wrapPos;
  if (pos < TRACE_HEADER_SIZE) pos = TRACE_HEADER_SIZE;
  // With a wrap size of 1000, a line of 80 at position 900 fits, as 900 + 80 + 18 is 998. A line
  // of 90 gives 1008, so the area from 900 to 999 is blanked and the line goes to the header's
  // end.
  if (pos + len + kWrapSlack > st->wrapSize) {
    if (pos < st->wrapSize) {
      if (!seekTo(f, pos)) return false;
      // Blanking the tail removes the old end marker and leftovers of an earlier pass, so the
      // marker written after the wrapped line is the one that counts.
      char blanks[512];
      std::memset(blanks, ' ', sizeof blanks);
      for (long left = st->wrapSize - pos; left > 0;) {
        size_t n = left < (long)sizeof blanks ? (size_t)left : sizeof blanks;
        if (!writeAll(f, blanks, n)) return false;
        left -= (long)n;
      }
    }
    pos = TRACE_HEADER_SIZE;
  }
  char field[16];
  // Left-aligned in exactly 12 characters, so it overwrites the whole old number at offset 12 and
  // stops before the size field at offset 24. The value is the same one wrapFinish stores in
  // wrapPos, which lets a later run resume there.
  snprintf(field, sizeof field, "%-12lu", (unsigned long)(pos + len + 1));
  if (!seekTo(f, 12) || !writeAll(f, field, 12) || !seekTo(f, pos)) return false;
  *posOut = pos;
  return true;
}

// Completes what wrapReserve began, once exactly len bytes have been written at pos. wrapPos moves
// only after the marker is written and flushed.
bool wrapFinish(TraceState* st, long pos, long len) {
  FILE* f = st->stream;
  if (!writeAll(f, kEndMarker, sizeof kEndMarker - 1)) return false;
  if (fflush(f) != 0) return false;
  // The 1 steps over the newline that starts the end marker. The next line therefore overwrites
  // the words "end of data" but keeps that newline: pos 900 and len 80 give 981.
  st->wrapPos = pos + len + 1;
  return seekTo(f, st->wrapPos);
}

// The longest line a wrap file of this size holds after its header.
long wrapRoom(const TraceState* st) {
  long room = st->wrapSize - TRACE_HEADER_SIZE - kWrapSlack;
  return room > 0 ? room : 0;
}

// Writes prefix and text to the destination; false when the file write
// failed.  Called under the lock.
bool emitLocked(TraceState* st, const char* prefix, size_t plen, const char* text, size_t tlen) {
  if (st->sinkActive && st->sink) {
    if (plen) st->sink(1, prefix, st->sinkData);
    st->sink(1, text, st->sinkData);
  }
  if (FILE* s = stdStream(st)) {
    if (st->consoleEcho) {
      fwrite(prefix, 1, plen, s);
      fwrite(text, 1, tlen, s);
      fflush(s);
    }
    return true;
  }
  if (st->streamKind != STREAM_FILE || !st->stream) return true;
  FILE* f = st->stream;
  if (!st->wrapMode) {
    return writeAll(f, prefix, plen) && writeAll(f, text, tlen) && fflush(f) == 0;
  }
  // A line longer than the whole wrap area is cut so the file keeps its size.
  long room = wrapRoom(st);
  // The prefix takes its share of the room first and the text gets what is left. Both cuts come
  // before wrapReserve because the length recorded in the header must be the length written.
  if ((long)plen > room) plen = (size_t)room;
  if ((long)(plen + tlen) > room) tlen = (size_t)(room - (long)plen);
  long len = (long)(plen + tlen);
  long pos;
  return wrapReserve(st, len, &pos) && writeAll(f, prefix, plen) && writeAll(f, text, tlen) &&
         wrapFinish(st, pos, len);
}

// A failed write: back to the reset state.  Returns the file name for the
// message printed once the lock is released.
std::string failLocked(TraceState* st) {
  // Copied first, since resetLocked empties fileName.
  std::string name = st->fileName;
  resetLocked(st);
  return name;
}

// Writes one line (the date and thread prefix, then text).  Returns the
// number of bytes written, 0 when nothing was.
int writeLine(const char* text, size_t tlen) {
  TraceState* st = gState;
  if (!canWrite(st)) return 0;
  PrefixInfo pi;
  gatherPrefix(pi);
  std::string failedName;
  bool failed = false;
  int written = 0;
  {
    Lock lock(st);
    if (!canWrite(st)) return 0;
    char prefix[512];
    size_t plen = buildPrefix(st, pi, prefix, sizeof prefix);
    if (emitLocked(st, prefix, plen, text, tlen)) {
      written = (int)(plen + tlen);
    } else {
      failed = true;
      failedName = failLocked(st);
    }
  }
  if (failed) nlSeamPrint(1830, failedName.c_str());
  return written;
}


// Turns a printf-style result into the number of characters really stored. A result of 9000 for a
// buffer of 8192 becomes 8191, and a negative one becomes 0. size must be at least 1.
size_t clampLen(int n, size_t size) {
  if (n < 0) return 0;
  return (size_t)n < size ? (size_t)n : size - 1;
}

// The INSTR timing line; text is null for the printf form, else the
// catalogue's message 20279 is used.
void instrTiming(bool catalogue) {
  TraceState* st = gState;
  if (!st || !traceFlags[TR_INSTR]) return;
  double secs, diff;
  {
    Lock lock(st);
    double now = clockSeconds();
    if (st->instrStamp == 0.0) st->instrStamp = st->instrLast = now;
    secs = now - st->instrStamp;
    diff = (now - st->instrLast) * 1000.0;
    st->instrLast = now;
  }
  char buf[256];
  if (catalogue) {
    int n = nlSeamFormat(buf, sizeof buf, 20279, secs, diff);
    if (n > 0) writeLine(buf, clampLen(n, sizeof buf));
  } else {
    int n = snprintf(buf, sizeof buf, "Time: %9.3lf sec  Diff: %9.1lf msec,\n", secs, diff);
    writeLine(buf, clampLen(n, sizeof buf));
  }
}

// Leaves buf empty and returns 0 when PREFIX is off, so callers can append at the returned length
// in either case.
size_t sourcePrefix(char* buf, size_t size, const char* file, unsigned line) {
  size_t len = 0;
  buf[0] = '\0';
  if (traceFlags[TR_PREFIX]) appendf(buf, size, &len, "%-20s(%4u): ", file ? file : "", line);
  return len;
}

// Body shared by traceMsg and traceFlagMsg. The source prefix goes in first and the message is
// formatted behind it into the remaining space.
int vTraceMsg(const char* file, unsigned line, unsigned msgNum, va_list ap) {
  if (!canWrite(gState)) return 0;
  instrTiming(true);
  char buf[kLineMax];
  size_t len = sourcePrefix(buf, sizeof buf, file, line);
  int n = nlSeamFormatV(buf + len, (int)(sizeof buf - len), msgNum, ap);
  if (n <= 0) return 0;  // a missing message traces nothing
  len += clampLen(n, sizeof buf - len);
  return writeLine(buf, len);
}

// ---- flags ----

int findFlag(std::string_view name) {
  for (const FlagName& f : kFlagNames)
    if (name == f.name) return f.index;
  return -1;
}

const Aggregate* findAggregate(std::string_view name) {
  for (const Aggregate& a : kAggregates)
    if (name == a.name) return &a;
  return nullptr;
}

// Applies one word; off is set inside a negated aggregate.  Returns false
// with the word in *bad when it names nothing.
bool applyWord(const std::string& word, bool off, std::string* bad) {
  bool neg = off;
  std::string_view name = word;
  if (!name.empty() && name[0] == '-') {
    neg = true;
    name.remove_prefix(1);
  }
  unsigned char value = neg ? 0 : 1;
  if (name == "ALL") {
    for (int i = 0; i < TR_FLAG_COUNT; i++)
      if (i != TR_PREFIX && i != TR_TIMESTAMP) traceFlags[i] = value;
    // The four timing flags are cleared whether ALL is being set or negated, so they have to be
    // asked for afterwards: "ALL INSTR" leaves INSTR on, "INSTR ALL" leaves it off.
    traceFlags[TR_INSTR] = traceFlags[TR_INSTR_CLIENT] = traceFlags[TR_INSTR_VERBOSE] =
        traceFlags[TR_INSTR_CLIENT_DETAIL] = 0;
    return true;
  }
  if (const Aggregate* a = findAggregate(name)) {
    // Passing neg down is what carries a minus into nested aggregates such as ALLPROC.
    for (const std::string& w : splitWords(a->expansion))
      if (!applyWord(w, neg, bad)) return false;
    return true;
  }
  int idx = findFlag(name);
  if (idx < 0) {
    *bad = word;
    return false;
  }
  traceFlags[idx] = value;
  return true;
}

int findTestFlag(std::string_view name) {
  for (const TestFlagName& f : kTestFlagNames)
    if (name == f.name) return f.index;
  return -1;
}

// ---- instrumentation ----

const char kDashes[] = "\n------------------------------------------------------------------\n";

const char* const kClientStates[] = {"Entry", "Before Network Send", "After Network Send",
                                     "Before Network Recv", "After Network Recv", "Exit"};
const char* const kClientSections[] = {"Client", "Network Send", "Server", "Network Recv"};
// The section each client state charges (state 0 charges none).
const int kClientCharge[] = {-1, 0, 1, 2, 3, 0};

const char* const kDetailSections[] = {"Process Dirs", "Solve Tree",  "Compute",     "BeginTxn Verb",
                                       "File I/O",     "Compression", "Data Verb",   "Confirm Verb",
                                       "EndTxn Verb",  "Transaction", "Client Setup", "Client Cleanup"};
const int kDetailTransaction = 9;
const int kDetailCleanup = 11;
const unsigned kDetailExit = 19;

// States 1 to 18 come in pairs, an odd one before a section and an even one after it. States 3 and
// 4 both give index 1, so they read "Before Solve Tree" and "After Solve Tree".
std::string detailStateName(unsigned state) {
  if (state == 0) return "Entry";
  if (state == kDetailExit) return "Exit";
  return std::string((state % 2) ? "Before " : "After ") + kDetailSections[(state - 1) / 2];
}

// The section a detail state closes (charges).
int detailCharge(unsigned state) {
  if (state == 0) return -1;
  if (state == kDetailExit) return kDetailCleanup;
  return (state % 2) ? kDetailTransaction : (int)((state - 1) / 2);
}

// Begins a new measurement and drops earlier totals. The table heading is printed only with
// INSTR_CLIENT_DETAIL on, but the clock and sections are always set.
void instrStart(InstrClock& clk, InstrSection* sections, int count) {
  clk.start = clk.prev = clockSeconds();
  for (int i = 0; i < count; i++) sections[i] = {0.0, 0};
  if (traceFlags[TR_INSTR_CLIENT_DETAIL]) {
    traceRawPrintf("%s", "\nTimes (sec) and difference from previous time (msec):\n");
    traceRawPrintf("%s", "Sample                   Current   Difference  Updated Section  Updated Time\n");
    traceRawPrintf("%s", kDashes);
    traceRawPrintf("%s", "Entry\n");
  }
}

// Charges the time since the previous state to one section, so states must be reported in the
// order they happen. section must be a valid index into sections and names. Totals grow whatever
// the flags; only the line per sample needs INSTR_CLIENT_DETAIL.
void instrCharge(InstrClock& clk, InstrSection* sections, int section, const char* stateName,
                 const char* lineFormat, const char* const* names) {
  double now = clockSeconds();
  double sinceStart = now - clk.start;
  double diffMs = (now - clk.prev) * 1000.0;
  sections[section].total += now - clk.prev;
  sections[section].count++;
  clk.prev = now;
  if (traceFlags[TR_INSTR_CLIENT_DETAIL])
    traceRawPrintf(lineFormat, stateName, sinceStart, diffMs, names[section], sections[section].total);
}

void instrReport(const InstrClock& clk, const InstrSection* sections, const char* const* names,
                 int count, const char* title) {
  // Taken before the first line is written, so the cost of printing the report is not counted.
  double elapsed = clockSeconds() - clk.start;
  traceRawPrintf("%s", kDashes);
  traceRawPrintf("%s", title);
  traceRawPrintf(": %9.3lf sec\n", elapsed);
  traceRawPrintf("%s", "\nSection      Total Time(sec)  Average Time(msec)  Frequency used\n");
  traceRawPrintf("%s", kDashes);
  for (int i = 0; i < count; i++) {
    // A section that was never charged shows an average of 0.0 instead of dividing by zero.
    double avg = sections[i].count ? sections[i].total * 1000.0 / sections[i].count : 0.0;
    traceRawPrintf("%s  %9.3lf      %9.1lf       %9u\n", names[i], sections[i].total, avg, sections[i].count);
  }
  traceRawPrintf("%s", kDashes);
}

// ---- open ----

// What traceOpenFile reports once its lock is released.
struct OpenResult {
  int rc = 0;
  unsigned printMsg = 0;     // 1824 or 1826
  unsigned destMsg = 0;      // 11286 or 11287
  bool wrapMsgs = false;     // 11288, 11339, 11289
  bool opened = false;       // 21335
  std::string name;
  long wrapKb = 0;
};

// Writes 35 bytes: the tag padded to 12, the position field padded to 12 with 36 as its first
// value, the size in 10, and a newline. wrapReserve and openWrapFile rely on the offsets 12 and
// 24. A size of more than 10 digits changes the count and is reported as a failure.
bool writeFreshHeader(FILE* f, long wrapSize) {
  return seekTo(f, 0) && fprintf(f, "ORVA trace  36          %-10lu\n", (unsigned long)wrapSize) == 35;
}

// Leaves the file at its end, so the caller has to seek before reading or writing at another
// place.
long fileSize(FILE* f) {
  if (fseek(f, 0, SEEK_END) != 0) return -1;
  return ftell(f);
}

// Opens name in wrap mode; the stream or null.
FILE* openWrapFile(TraceState* st, const char* name) {
  // "r+b" keeps the contents but needs an existing file, which is why "w+b" follows to create one.
  FILE* f = nlFileOpen(name, "r+b");
  if (!f) {
    f = nlFileOpen(name, "w+b");
    if (!f) return nullptr;
    if (!writeFreshHeader(f, st->wrapSize) || fflush(f) != 0) {
      fclose(f);
      return nullptr;
    }
    st->wrapPos = TRACE_HEADER_SIZE;
    return f;
  }
  char head[TRACE_HEADER_SIZE] = {};
  size_t got = fread(head, 1, sizeof head - 1, f);
  long size = fileSize(f);
  bool recreate;
  long resumeAt = TRACE_HEADER_SIZE;
  bool hasHeader = got >= sizeof kHeaderTag - 1 && std::memcmp(head, kHeaderTag, sizeof kHeaderTag - 1) == 0;
  if (hasHeader) {
    char posText[13] = {}, sizeText[11] = {};
    if (got > 12) std::memcpy(posText, head + 12, got >= 24 ? 12 : got - 12);
    if (got > 24) std::memcpy(sizeText, head + 24, got >= 34 ? 10 : got - 24);
    long storedPos = std::strtol(posText, nullptr, 10);
    long storedSize = std::strtol(sizeText, nullptr, 10);
    // The file is started anew when the new limit is smaller than the stored one, the stored one
    // is too small to be credible, or the file is already longer than the limit. A larger limit
    // keeps the old lines, and only the size field is rewritten further down.
    recreate = st->wrapSize < storedSize || storedSize < TRACE_MIN_STORED_WRAP || size > st->wrapSize;
    if (!recreate) resumeAt = storedPos < TRACE_HEADER_SIZE ? TRACE_HEADER_SIZE : storedPos;
  } else {
    // A file without the header tag that fits the limit is kept, but the header is written over
    // its first bytes and new lines start right behind it.
    recreate = size > st->wrapSize;
  }
  if (recreate) {
    fclose(f);
    f = nlFileOpen(name, "w+b");
    if (!f) return nullptr;
    if (!writeFreshHeader(f, st->wrapSize)) {
      fclose(f);
      return nullptr;
    }
  } else if (hasHeader) {
    char field[16];
    snprintf(field, sizeof field, "%-10lu", (unsigned long)st->wrapSize);
    if (!seekTo(f, 24) || !writeAll(f, field, 10)) {
      fclose(f);
      return nullptr;
    }
  } else if (!writeFreshHeader(f, st->wrapSize)) {
    fclose(f);
    return nullptr;
  }
  st->wrapPos = resumeAt;
  // The C library requires a flush or a seek between reading and writing on the same stream; this
  // seek also puts the file at the place of the next line.
  if (fflush(f) != 0 || !seekTo(f, resumeAt)) {
    fclose(f);
    return nullptr;
  }
  return f;
}

// Switches the destination under the lock and only records which messages are due. An overlong
// name is turned down before anything changes, so the current trace goes on; after that point the
// old file is closed whatever follows.
OpenResult openLocked(TraceState* st, const char* text) {
  OpenResult r;
  if (std::strlen(text) > TRACE_NAME_MAX) {
    r.rc = -1;
    r.printMsg = 1824;
    return r;
  }
  // Text equal to the stored name is taken whole. A file opened as "a b.trc" in quotes is stored
  // without them, and splitting it again on reopening would leave only the a.
  std::string name = std::strcmp(text, st->fileName) == 0 ? std::string(st->fileName) : firstToken(text);
  r.name = name;
  // Whatever the new destination, a file open until now is finished, and
  // the console sink stays open only for CONSOLE.
  closeFileQuietly(st);
  bool console = sameWord(name, "CONSOLE");
  // Code 2 tells the sink to close. The sink stays registered, so a later CONSOLE can activate it
  // again.
  if (!console && st->sinkActive) {
    if (st->sink) st->sink(2, nullptr, st->sinkData);
    st->sinkActive = 0;
  }
  if (console) {
    // Code 0 asks the sink to open and 0 means success. If it refuses or none is registered,
    // CONSOLE still works through stderr.
    if (!st->sinkActive && st->sink && st->sink(0, nullptr, st->sinkData) == 0) st->sinkActive = 1;
    st->streamKind = STREAM_STDERR;
    st->stream = stderr;
    r.destMsg = 11286;
  } else if (sameWord(name, "STDOUT")) {
    st->streamKind = STREAM_STDOUT;
    st->stream = stdout;
    st->wrapMode = 0;
    r.destMsg = 11287;
  } else if (name.empty()) {
    st->streamKind = STREAM_STDERR;
    st->stream = stderr;
    r.destMsg = 11286;
  } else {
    FILE* f = st->wrapSize > 0 ? openWrapFile(st, name.c_str()) : nlFileOpen(name.c_str(), "a");
    if (!f) {
      // A file that cannot be opened leaves the reset state behind: most flags off and stderr as
      // destination.
      r.printMsg = 1826;
      resetLocked(st);
      return r;
    }
    st->streamKind = STREAM_FILE;
    st->stream = f;
    st->wrapMode = st->wrapSize > 0;
    if (st->wrapMode) {
      // Wrap files carry source and time on every line, so both flags are forced on even if they
      // were switched off before.
      traceFlags[TR_PREFIX] = traceFlags[TR_TIMESTAMP] = 1;
      st->outputEnabled = 1;
      r.wrapMsgs = true;
      r.wrapKb = st->wrapSize / 1024;
    }
  }
  st->outputEnabled = 1;
  r.opened = true;
  snprintf(st->fileName, sizeof st->fileName, "%s", name.c_str());
  return r;
}

}  // namespace

// ---- life cycle ----

int traceInit() {
  if (gState) return 0;
  TraceState* st = static_cast<TraceState*>(BXM_CALLOC(1, sizeof(TraceState)));
  if (!st) return 102;
  int rc = psMutexCreate(&st->mutex);
  if (rc != 0) {
    BXM_FREE(st);
    return rc;
  }
  st->streamKind = STREAM_NONE;
  st->consoleEcho = 1;
  st->firstCall = 1;
  st->outputEnabled = 0;
  // Published last, so gState never points to a state without a working mutex.
  gState = st;
  return 0;
}

// Closes an open file but writes no close marker and does not call the sink; traceClose does both
// and belongs before it.
void traceTerm() {
  std::memset(traceFlags, 0, sizeof traceFlags);
  std::memset(testFlags, 0, sizeof testFlags);
  TraceState* st = gState;
  if (!st) return;
  gState = nullptr;
  closeFileQuietly(st);
  psMutexDestroy(&st->mutex);
  BXM_FREE(st);
}

// Works on top of the current flags instead of replacing them. Stops at the first unknown word,
// prints it and returns -1, yet the words before it keep their effect and output is enabled all
// the same. Null counts as an empty list.
int traceSetFlags(const char* text) {
  TraceState* st = gState;
  if (st && st->firstCall) {
    // Done before the words are applied, so a first call with "-TIMESTAMP" can still switch it
    // off.
    traceFlags[TR_PREFIX] = traceFlags[TR_TIMESTAMP] = 1;
    st->firstCall = 0;
  }
  std::string s = text ? text : "";
  upperCase(s);
  std::string bad;
  int rc = 0;
  for (const std::string& w : splitWords(s)) {
    if (!applyWord(w, false, &bad)) {
      nlSeamPrint(1823, bad.c_str());
      rc = -1;
      break;
    }
  }
  recomputeComm();
  if (st) {
    st->outputEnabled = 1;
    st->changeCount++;
  }
  return rc;
}

// Takes words of the form NAME or NAME:number. TIMEOUT:30 marks that slot with 1 and the value 30,
// while a word without a colon gets the value 0. Calls add up after the first one. An unknown name
// returns -1 and skips the rest of the list.
int traceSetTestFlags(const char* text) {
  TraceState* st = gState;
  if (!st || !st->testFlagsSet) {
    std::memset(testFlags, 0, sizeof testFlags);
    if (st) st->testFlagsSet = 1;
  }
  std::string s = text ? text : "";
  upperCase(s);
  for (const std::string& w : splitWords(s)) {
    size_t colon = w.find(':');
    std::string name = w.substr(0, colon);
    int32_t value = 0;
    if (colon != std::string::npos) value = (int32_t)std::strtol(w.c_str() + colon + 1, nullptr, 10);
    if (name == "ALL") {
      // Starts at 1, so ALL leaves slot 0 untouched.
      for (int i = 1; i < TF_FLAG_COUNT; i++) testFlags[i] = {1, value};
      continue;
    }
    int idx = findTestFlag(name);
    if (idx < 0) {
      fprintf(stderr, "Trace flag: '%s' not a valid trace flag\n", name.c_str());
      return -1;
    }
    testFlags[idx] = {1, value};
  }
  return 0;
}

// Accepts CONSOLE, STDOUT, an empty text for stderr, or a file name, optionally in quotes. Returns
// -1 without a state or for an overlong name. A file that fails to open is announced with message
// 1826, and the result is then still 0.
int traceOpenFile(const char* text) {
  TraceState* st = gState;
  if (!st) return -1;
  OpenResult r;
  {
    Lock lock(st);
    r = openLocked(st, text ? text : "");
  }
  // Messages go out without the lock: the catalogue takes its own and may
  // trace under it.
  if (r.printMsg == 1826) nlSeamPrint(1826, r.name.c_str());
  else if (r.printMsg) nlSeamPrint(r.printMsg);
  // From here on the messages are trace lines, so they land in the destination just opened.
  if (r.destMsg) traceMsg(ORVA_FILE, __LINE__, r.destMsg);
  if (r.wrapMsgs) {
    traceMsg(ORVA_FILE, __LINE__, 11288, r.name.c_str());
    traceMsg(ORVA_FILE, __LINE__, 11339, (unsigned)r.wrapKb);
    SYSTEMTIME now;
    GetLocalTime(&now);
    char date[64], time[64];
    dateTimeText(now, date, sizeof date, time, sizeof time);
    traceMsg(ORVA_FILE, __LINE__, 11289, date, time);
  }
  if (r.opened) traceMsg(ORVA_FILE, __LINE__, 21335, r.name.c_str());
  return r.rc;
}

// Only the first positive size counts. If a file is already open it is opened again under the same
// name, which turns it into a wrap file. The name is copied and the lock released first, because
// traceOpenFile takes the lock itself.
int traceSetMaxSize(long bytes) {
  TraceState* st = gState;
  if (!st || bytes <= 0 || st->wrapSet) return 0;
  bool reopen;
  std::string name;
  {
    Lock lock(st);
    st->wrapSize = bytes;
    st->wrapSet = 1;
    reopen = st->streamKind == STREAM_FILE && st->stream;
    name = st->fileName;
  }
  return reopen ? traceOpenFile(name.c_str()) : 0;
}

// Ends output but keeps the flags and the file name. The sink is told to close and then forgotten,
// so it must be registered again before the next CONSOLE. A standard stream stays selected.
void traceClose() {
  TraceState* st = gState;
  if (!st) return;
  bool failed = false;
  std::string name;
  {
    Lock lock(st);
    if (st->sinkActive && st->sink) st->sink(2, nullptr, st->sinkData);
    st->sinkActive = 0;
    st->sink = nullptr;
    st->sinkData = nullptr;
    if (st->streamKind == STREAM_FILE && st->stream) {
      FILE* f = st->stream;
      if (st->wrapMode) {
        // Written at wrapPos, so it replaces the plain end marker there and shows that the trace
        // was closed in an orderly way.
        failed = !(seekTo(f, st->wrapPos) && writeAll(f, kCloseMarker, sizeof kCloseMarker - 1));
      }
      if (fflush(f) != 0) failed = true;
      if (fclose(f) != 0) failed = true;
      name = st->fileName;
      st->stream = nullptr;
      st->streamKind = STREAM_NONE;
      st->wrapMode = 0;
    }
  }
  if (failed) nlSeamPrint(1825, name.c_str());
}

void traceReset() {
  TraceState* st = gState;
  if (!st) return;
  Lock lock(st);
  resetLocked(st);
}

void traceEnable() {
  if (gState) gState->outputEnabled = 1;
}

void traceDisable() {
  if (gState) gState->outputEnabled = 0;
}

int traceIsEnabled() { return gState ? gState->outputEnabled : 0; }

const char* traceGetFile() { return gState ? gState->fileName : ""; }

// Changes only the stored name; nothing is opened or closed.
void traceSetFile(const char* name) {
  if (gState) snprintf(gState->fileName, sizeof gState->fileName, "%s", name ? name : "");
}

int traceCommFlagsOn() { return gState ? gState->commFlag : 0; }

void traceNoConsoleEcho() {
  if (gState) gState->consoleEcho = 0;
}

// Only registers the sink. It becomes active when traceOpenFile is next called with CONSOLE, so
// register it before that call.
void traceSetConsoleSink(traceConsoleSinkFn sink, void* userData) {
  if (!gState) return;
  Lock lock(gState);
  gState->sink = sink;
  gState->sinkData = userData;
}

void traceSetSecondaryStream(FILE* stream) {
  if (gState) gState->secondary = stream;
}

void traceSetThreadInfo(traceThreadInfoFn fn) { gThreadInfo = fn; }

void traceSetClientType(int clientType) { gClientType = clientType; }

// ---- output ----

int traceVPrintf(const char* file, unsigned line, const char* fmt, va_list ap) {
  if (!canWrite(gState)) return 0;
  instrTiming(false);
  char buf[kLineMax];
  size_t len = sourcePrefix(buf, sizeof buf, file, line);
  len += clampLen(vsnprintf(buf + len, sizeof buf - len, fmt, ap), sizeof buf - len);
  return writeLine(buf, len);
}

int tracePrintf(const char* file, unsigned line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = traceVPrintf(file, line, fmt, ap);
  va_end(ap);
  return n;
}

// Leaves out the source prefix and the timing line, but writeLine still adds the date and thread
// prefix. The timing report uses it to keep its tables free of file names.
int traceRawPrintf(const char* fmt, ...) {
  if (!canWrite(gState)) return 0;
  char buf[kLineMax];
  va_list ap;
  va_start(ap, fmt);
  size_t len = clampLen(vsnprintf(buf, sizeof buf, fmt, ap), sizeof buf);
  va_end(ap);
  return writeLine(buf, len);
}

int traceMsg(const char* file, unsigned line, unsigned msgNum, ...) {
  va_list ap;
  va_start(ap, msgNum);
  int n = vTraceMsg(file, line, msgNum, ap);
  va_end(ap);
  return n;
}

int traceFlagMsg(const char* file, unsigned line, int flag, unsigned msgNum, ...) {
  if (!flagOn(flag)) return 0;
  va_list ap;
  va_start(ap, msgNum);
  int n = vTraceMsg(file, line, msgNum, ap);
  va_end(ap);
  return n;
}

// The text goes to the error log even when tracing is off; the trace gets a copy only if ERROR or
// the given flag is on. Returns the length, or the negated LogMsg result when that is not 0.
int traceLogError(const char* file, unsigned line, int flag, const char* fmt, ...) {
  char buf[kLineMax];
  size_t len = sourcePrefix(buf, sizeof buf, file, line);
  va_list ap;
  va_start(ap, fmt);
  len += clampLen(vsnprintf(buf + len, sizeof buf - len, fmt, ap), sizeof buf - len);
  va_end(ap);
  int rc = LogMsg(buf);
  if (canWrite(gState) && (traceFlags[TR_ERROR] || flagOn(flag))) writeLine(buf, len);
  return rc != 0 ? -rc : (int)len;
}

// The message number decides the route. From 10000 up the text goes to the error log; below that
// it goes to the secondary stream, if one is set, and not to the log. Both kinds are copied to the
// trace when ERROR or the given flag is on.
int traceLogErrorMsg(const char* file, unsigned line, int flag, unsigned msgNum, ...) {
  char buf[kLineMax];
  size_t len = sourcePrefix(buf, sizeof buf, file, line);
  va_list ap;
  va_start(ap, msgNum);
  // Kept apart from len because the source prefix alone can make len positive, which would hide an
  // empty message from the test below.
  const size_t textLen = clampLen(nlSeamFormatV(buf + len, (int)(sizeof buf - len), msgNum, ap), sizeof buf - len);
  len += textLen;
  va_end(ap);
  bool toTrace = canWrite(gState) && (traceFlags[TR_ERROR] || flagOn(flag));
  // A message the repository lacks has already been reported by the
  // catalogue; an empty stamped line in the error log tells nobody anything.
  if (msgNum >= 10000 && textLen == 0) return 0;
  if (msgNum < 10000) {
    if (toTrace) writeLine(buf, len);
    if (gState && gState->secondary) {
      fwrite(buf, 1, len, gState->secondary);
      fflush(gState->secondary);
    }
    return (int)len;
  }
  int rc = LogMsg(buf);
  if (toTrace) writeLine(buf, len);
  return rc != 0 ? -rc : (int)len;
}

namespace {

// Adapts the dump writer, which passes a length, to the sink, which expects zero-ended text. Long
// text is sent in pieces of at most 519 bytes, so 1200 bytes go out as 519, 519 and 162. Called
// with the lock held and a sink known to be set.
int emitToSink(const char* text, size_t length, void* userData) {
  TraceState* st = static_cast<TraceState*>(userData);
  char piece[520];
  while (length > 0) {
    size_t n = length < sizeof piece - 1 ? length : sizeof piece - 1;
    std::memcpy(piece, text, n);
    piece[n] = '\0';
    st->sink(1, piece, st->sinkData);
    text += n;
    length -= n;
  }
  return 0;
}

}  // namespace

// Dumps carry no date or thread prefix. A null pointer is accepted only with length 0.
void traceDumpBuffer(const void* data, int length, int dumpType) {
  TraceState* st = gState;
  if (!canWrite(st) || length < 0 || (length > 0 && !data)) return;
  // A type the writer does not know writes nothing; taken for a failed
  // write it would close the trace.
  if (dumpType < TRACE_DUMP_EBCDIC || dumpType > TRACE_DUMP_TEXT) return;
  bool failed = false;
  std::string failedName;
  {
    Lock lock(st);
    if (!canWrite(st)) return;
    if (st->sinkActive && st->sink) {
      traceWriteBytesTo(emitToSink, st, data, length, dumpType);
    } else if (FILE* s = stdStream(st)) {
      if (st->consoleEcho) {
        traceWriteBytes(s, data, length, dumpType);
        fflush(s);
      }
    } else if (st->streamKind == STREAM_FILE && st->stream) {
      if (st->wrapMode) {
        // Reserved as the writer will write it (text that is not text
        // becomes hex); a dump larger than the wrap area is cut.
        long n = length;
        long room = wrapRoom(st);
        // Searches for the largest n whose dump still fits, relying on a longer dump never needing
        // less room. lo always fits, as 0 bytes are taken to, and anything above hi is too long.
        if (traceDumpLength(data, n, dumpType) > room) {
          long lo = 0, hi = n;
          while (lo < hi) {
            // Rounds up so that the search ends: with lo 4 and hi 5 it tries 5, whereas rounding
            // down would try 4 again and again.
            long mid = lo + (hi - lo + 1) / 2;
            if (traceDumpLength(data, mid, dumpType) <= room) lo = mid;
            else hi = mid - 1;
          }
          n = lo;
        }
        long reserve = traceDumpLength(data, n, dumpType);
        long pos;
        // The header already holds the position after reserve bytes, so a dump of any other length
        // counts as a failed write.
        failed = reserve < 0 || !wrapReserve(st, reserve, &pos) ||
                 traceWriteBytes(st->stream, data, n, dumpType) != reserve ||
                 !wrapFinish(st, pos, reserve);
      } else {
        failed = traceWriteBytes(st->stream, data, length, dumpType) < 0 || fflush(st->stream) != 0;
      }
      if (failed) failedName = failLocked(st);
    }
  }
  if (failed) nlSeamPrint(1830, failedName.c_str());
}

// Prints through the catalogue and not into the trace, so it works with tracing disabled. Anything
// other than a file or stdout is shown as message 11286.
void traceShowFlags() {
  nlSeamPrint(11284);
  for (const FlagName& f : kFlagNames)
    if (traceFlags[f.index]) nlSeamPrint(11285, f.name);
  TraceState* st = gState;
  if (st && st->streamKind == STREAM_FILE) nlSeamPrint(11288, st->fileName);
  else if (st && st->streamKind == STREAM_STDOUT) nlSeamPrint(11287);
  else nlSeamPrint(11286);
}

// 'e' lists the flags that are on, 'f' those that are off and 'g' all of them. Any other letter
// prints nothing. The result is 0 in every case.
int traceListFlags(char which) {
  unsigned heading = which == 'e' ? 11231 : which == 'f' ? 11232 : which == 'g' ? 11230 : 0;
  if (!heading) return 0;
  nlSeamPrint(heading);
  int listed = 0;
  for (const FlagName& f : kFlagNames) {
    bool on = traceFlags[f.index] != 0;
    if (which == 'g' || (which == 'e' && on) || (which == 'f' && !on)) {
      nlSeamPrint(11233, f.name);
      listed++;
    }
  }
  if (!listed) nlSeamPrint(11234);
  return 0;
}

void traceInstrClient(unsigned state) {
  TraceState* st = gState;
  if (!st) return;
  if (state > 5) {
    tracePrintf(ORVA_FILE, __LINE__, "wrong state: %u for trace INSTR_CLIENT\n", state);
    return;
  }
  if (state == 0) {
    instrStart(st->clientClock, st->clientSections, 4);
    return;
  }
  instrCharge(st->clientClock, st->clientSections, kClientCharge[state], kClientStates[state],
              "%s: %9.3lf   %9.1lf    %s   %9.3lf\n", kClientSections);
  if (state == 5)
    instrReport(st->clientClock, st->clientSections, kClientSections, 4,
                "\n\nFinal Instrumentation statistics\n\nElapsed time");
}

// Same scheme with its own clock and twelve sections, so both measurements can run side by side.
// State 0 starts afresh and state 19 charges the last stretch to Client Cleanup before the report.
void traceInstrClientDetail(unsigned state) {
  TraceState* st = gState;
  if (!st) return;
  if (state > kDetailExit) {
    tracePrintf(ORVA_FILE, __LINE__, "wrong state: %u for trace INSTR_CLIENT_DETAIL\n", state);
    return;
  }
  if (state == 0) {
    instrStart(st->detailClock, st->detailSections, 12);
    return;
  }
  std::string name = detailStateName(state);
  instrCharge(st->detailClock, st->detailSections, detailCharge(state), name.c_str(),
              "%s  %9.3lf   %9.1lf    %s   %9.3lf\n", kDetailSections);
  if (state == kDetailExit)
    instrReport(st->detailClock, st->detailSections, kDetailSections, 12,
                "\n\nFinal Detailed Instrumentation statistics\n\nElapsed time");
}
