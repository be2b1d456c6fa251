// Small helpers shared by the units of the file I/O layer.
#pragma once
#include <cstdarg>
#include <cstring>
#include <string>
#include "optblock.h"
#include "orvawin.h"
#include "osinfo.h"
#include "trace.h"

namespace fio {

// Critical-error pop-ups off while the guard lives.
struct ErrorModeGuard {
  UINT old;
  ErrorModeGuard() : old(SetErrorMode(SEM_FAILCRITICALERRORS)) {}
  ~ErrorModeGuard() { SetErrorMode(old); }
  ErrorModeGuard(const ErrorModeGuard&) = delete;
  ErrorModeGuard& operator=(const ErrorModeGuard&) = delete;
};

inline const optionBlock* opt() { return optGetCurrentOptionBlock(); }
inline bool skipNTPermissions() {
  const optionBlock* o = opt();
  return o && o->skipNTPermissions;
}

// A trace line when either of two flags is on.
#define FIO_TRACE2(f1, f2, ...)                                               \
  do {                                                                        \
    if (TRACE_ON(f1) || TRACE_ON(f2)) tracePrintf(ORVA_FILE, __LINE__, __VA_ARGS__); \
  } while (0)
#define FIO_TRACE_MSG2(f1, f2, ...)                                           \
  do {                                                                        \
    if (TRACE_ON(f1) || TRACE_ON(f2)) traceMsg(ORVA_FILE, __LINE__, __VA_ARGS__); \
  } while (0)

inline bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline char upper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c; }

inline uint64_t u64(DWORD hi, DWORD lo) { return (uint64_t)hi << 32 | lo; }
inline bool sameTime(const FILETIME& a, const FILETIME& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

}  // namespace fio
