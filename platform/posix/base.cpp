// Last error, clocks, environment and the global heap.
#include <sys/time.h>
#include <time.h>
#include <strings.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include "hoststate.h"
#include "kobject.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {
// Each thread has its own copy, starting at 0, so a failure in one thread cannot overwrite the
// code another thread is about to read.
thread_local DWORD tlsLastError = 0;
// Seconds between 1 January 1601 and 1 January 1970.
constexpr long long kEpochDiff = 11644473600LL;

void hostNow(struct timespec* ts) {
  clock_gettime(CLOCK_REALTIME, ts);
  // Seconds and nanoseconds are folded into one count so the scale applies to both together; it is
  // split again below.
  int64_t ns = orva::hs::scaledWallNs((int64_t)ts->tv_sec * 1000000000LL + ts->tv_nsec);
  // The offset is in whole seconds and is added after scaling, so the time scale does not stretch
  // it.
  ts->tv_sec = (time_t)(ns / 1000000000LL) + hostClockOffset();
  ts->tv_nsec = (long)(ns % 1000000000LL);
}

// The monotonic clock under the host's time scale, in nanoseconds.
int64_t monoNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return orva::hs::scaledMonoNs((int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec);
}

// struct tm counts years from 1900 and months from 0: tm_year 100 with tm_mon 1 becomes 2000 and
// 2. Both sides number weekdays from Sunday as 0.
void tmToSystemTime(const struct tm& tm, long ms, SYSTEMTIME* st) {
  st->wYear = (WORD)(tm.tm_year + 1900);
  st->wMonth = (WORD)(tm.tm_mon + 1);
  st->wDayOfWeek = (WORD)tm.tm_wday;
  st->wDay = (WORD)tm.tm_mday;
  st->wHour = (WORD)tm.tm_hour;
  st->wMinute = (WORD)tm.tm_min;
  st->wSecond = (WORD)tm.tm_sec;
  st->wMilliseconds = (WORD)ms;
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
ULONGLONG ftValue(const FILETIME* ft) { return ((ULONGLONG)ft->dwHighDateTime << 32) | ft->dwLowDateTime; }
void setFt(FILETIME* ft, ULONGLONG v) {
  ft->dwLowDateTime = (DWORD)v;
  ft->dwHighDateTime = (DWORD)(v >> 32);
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // The year is taken to start in March, so the leap day falls at its end and needs no special
  // case.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = (unsigned)(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 gives 0.
  return era * 146097 + (long long)doe - 719468;
}

// Seconds east of UTC in force at t itself, so summer and winter times give different results
// where the zone has both.
long localOffsetAt(time_t t) {
  struct tm lt;
  localtime_r(&t, &lt);
  return lt.tm_gmtoff;
}
}  // namespace

DWORD GetLastError() { return tlsLastError; }
void SetLastError(DWORD err) { tlsLastError = err; }

// Keeps the low 32 bits, so it wraps to 0 after about 49.7 days while GetTickCount64 goes on.
DWORD GetTickCount() { return (DWORD)GetTickCount64(); }

ULONGLONG GetTickCount64() { return (ULONGLONG)(monoNs() / 1000000LL); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* c) {
  c->QuadPart = (LONGLONG)monoNs();
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* f) {
  // Must match the nanosecond unit of QueryPerformanceCounter.
  f->QuadPart = 1000000000LL;
  return TRUE;
}

void GetSystemTime(SYSTEMTIME* st) {
  struct timespec ts;
  hostNow(&ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  tmToSystemTime(tm, ts.tv_nsec / 1000000, st);
}

void GetLocalTime(SYSTEMTIME* st) {
  struct timespec ts;
  hostNow(&ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  tmToSystemTime(tm, ts.tv_nsec / 1000000, st);
}

void GetSystemTimeAsFileTime(FILETIME* ft) {
  struct timespec ts;
  hostNow(&ts);
  // A FILETIME counts 100 ns units from 1601, so 1 January 1970 gives 116444736000000000.
  setFt(ft, (ULONGLONG)(ts.tv_sec + kEpochDiff) * 10000000ULL + (ULONGLONG)ts.tv_nsec / 100ULL);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  if (!st || !ft || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 || st->wDay > 31 || st->wHour > 23 ||
      st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999 || st->wYear < 1601) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  long long days = daysFromCivil(st->wYear, st->wMonth, st->wDay);
  long long secs = days * 86400LL + st->wHour * 3600LL + st->wMinute * 60LL + st->wSecond + kEpochDiff;
  setFt(ft, (ULONGLONG)secs * 10000000ULL + (ULONGLONG)st->wMilliseconds * 10000ULL);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  if (!ft || !st) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONGLONG v = ftValue(ft);
  if (v >= 0x8000000000000000ULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  time_t secs = (time_t)((long long)(v / 10000000ULL) - kEpochDiff);
  struct tm tm;
  gmtime_r(&secs, &tm);
  tmToSystemTime(tm, (long)((v / 10000ULL) % 1000ULL), st);
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* ft, FILETIME* local) {
  ULONGLONG v = ftValue(ft);
  time_t secs = (time_t)((long long)(v / 10000000ULL) - kEpochDiff);
  // A negative offset wraps as unsigned, and the addition wraps back: -18000 seconds lowers v by
  // 180000000000.
  setFt(local, v + (ULONGLONG)((long long)localOffsetAt(secs) * 10000000LL));
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* ft) {
  ULONGLONG v = ftValue(local);
  time_t secs = (time_t)((long long)(v / 10000000ULL) - kEpochDiff);
  long off = localOffsetAt(secs);
  // The first offset treats local time as UTC and can land on the wrong side of a clock change.
  // With -5 h becoming -4 h at 07:00 UTC, local 03:30 first gives -5 h, hence 08:30 UTC, whose
  // offset of -4 h is the one used.
  off = localOffsetAt(secs - off);
  setFt(ft, v - (ULONGLONG)((long long)off * 10000000LL));
  return TRUE;
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
  ULONGLONG x = ftValue(a), y = ftValue(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

DWORD GetCurrentProcessId() { return (DWORD)getpid(); }

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buf, DWORD size) {
  const char* v = name ? getenv(name) : nullptr;
  // Every Windows environment names its command interpreter.
  std::string interpreter;
  if (!v && name && strcasecmp(name, "ComSpec") == 0) {
    interpreter = orva::k::hostCommandInterpreter();
    v = interpreter.c_str();
  }
  if (!v) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  DWORD len = (DWORD)strlen(v);
  // The size asked for includes the terminator, the length returned on success does not: "abc"
  // needs size 4 and then returns 3.
  if (!buf || size <= len) return len + 1;
  memcpy(buf, v, len + 1);
  return len;
}

BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
  if (!name || !*name || strchr(name, '=')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A null value removes the variable; removing one that does not exist succeeds.
  int rc = value ? setenv(name, value, 1) : unsetenv(name);
  if (rc != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  if (DWORD e = hostFaultHit("GlobalAlloc")) {
    SetLastError(e);
    return nullptr;
  }
  // Zero bytes are raised to one, because malloc(0) may return null and would look like a failure.
  void* p = (flags & GMEM_ZEROINIT) ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  if (DWORD e = hostFaultHit("LocalAlloc")) {
    SetLastError(e);
    return nullptr;
  }
  void* p = (flags & LMEM_ZEROINIT) ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HGLOBAL GlobalFree(HGLOBAL mem) {
  free(mem);
  return nullptr;
}

void ExitProcess(UINT code) { exit((int)code); }
