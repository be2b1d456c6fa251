// The types of the network and volume functions the file subsystem finds
// at run time, and the text conversions between the engine's narrow names
// and their wide ones (1,024 characters at most each).
#pragma once
#include <string>
#include "fiosubsys.h"
#include "orvawin.h"

typedef NET_API_STATUS (*fnNetShareEnum)(LPWSTR, DWORD, LPBYTE*, DWORD, LPDWORD, LPDWORD, LPDWORD);
typedef NET_API_STATUS (*fnNetShareGetInfo)(LPWSTR, LPWSTR, DWORD, LPBYTE*);
typedef NET_API_STATUS (*fnNetApiBufferFree)(LPVOID);
typedef NET_API_STATUS (*fnNetDfsGetInfo)(LPWSTR, LPWSTR, LPWSTR, DWORD, LPBYTE*);
typedef NET_API_STATUS (*fnNetDfsEnum)(LPWSTR, DWORD, DWORD, LPBYTE*, LPDWORD, LPDWORD);
typedef NET_API_STATUS (*fnNetDfsAdd)(LPWSTR, LPWSTR, LPWSTR, LPWSTR, DWORD);
typedef HANDLE (*fnFindFirstVolumeMountPoint)(LPCSTR, LPSTR, DWORD);
typedef BOOL (*fnFindNextVolumeMountPoint)(HANDLE, LPSTR, DWORD);
typedef BOOL (*fnFindVolumeMountPointClose)(HANDLE);
typedef BOOL (*fnGetVolumeNameForVolumeMountPoint)(LPCSTR, LPSTR, DWORD);
typedef BOOL (*fnGetVolumePathName)(LPCSTR, LPSTR, DWORD);

#define FIO_NET_NAME_MAX 1024

template <class F>
inline F fioFn(FARPROC p) {
  return reinterpret_cast<F>(p);
}

inline fioEntryPoints* fioEntries() {
  fioEntryPoints* e = fioGetSubSysGlobal()->entryPoints;
  static fioEntryPoints none = {};
  return e ? e : &none;
}

// The wide buffer a network call takes.
struct fioWide {
  WCHAR buf[FIO_NET_NAME_MAX + 1] = {};
  bool ok = false;
  explicit fioWide(const char* s) {
    ok = MultiByteToWideChar(CP_ACP, 0, s ? s : "", -1, buf, FIO_NET_NAME_MAX + 1) > 0;
    if (!ok) buf[0] = 0;
  }
  LPWSTR p() { return buf; }
};

// Wide to narrow, cut to FIO_NET_NAME_MAX characters.
inline std::string fioToNarrow(LPCWSTR w) {
  if (!w) return std::string();
  WCHAR cut[FIO_NET_NAME_MAX + 1];
  size_t n = 0;
  for (; n < FIO_NET_NAME_MAX && w[n]; ++n) cut[n] = w[n];
  cut[n] = 0;
  char buf[FIO_NET_NAME_MAX * 4 + 1] = {};
  if (WideCharToMultiByte(CP_ACP, 0, cut, -1, buf, sizeof buf, nullptr, nullptr) <= 0) return std::string();
  std::string s(buf);
  if (s.size() > FIO_NET_NAME_MAX) s.resize(FIO_NET_NAME_MAX);
  return s;
}
