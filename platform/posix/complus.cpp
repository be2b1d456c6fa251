// The COM+ registration database of the simulated host (wincomplus.h) and
// its host side (orva/hostsysstate.h).
//
// A backup file is the mark "ORVACOMPLUSDB1\n" followed by the database's
// bytes.
#include <sys/stat.h>
#include <cstdio>
#include <cstring>
#include <string>
#include "fsint.h"
#include "orva/host.h"
#include "orva/hostsysstate.h"
#include "win/winbase.h"
#include "win/wincomplus.h"
#include "win/winerror.h"

namespace {

// Saves the simulated COM+ registration database to a backup file and loads it back. The live
// catalog is one host file, complus.db, held as plain bytes that are not parsed here. Backup
// writes the mark and then the catalog; restore checks and strips the mark before it replaces the
// catalog. The RegDB calls report a failure both in the HRESULT and through SetLastError.
constexpr char kMark[] = "ORVACOMPLUSDB1\n";

HRESULT fail(DWORD e) {
  SetLastError(e);
  return HRESULT_FROM_WIN32(e);
}

bool readAll(const std::string& path, std::string& out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  out.clear();
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return true;
}

DWORD writeAll(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return ERROR_ACCESS_DENIED;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose flushes buffered bytes, so its failure counts as a failed write too. It stands first in
  // the expression so that the file is closed even when fwrite fell short.
  ok = fclose(f) == 0 && ok;
  return ok ? 0 : ERROR_WRITE_FAULT;
}

// The Linux file of a Windows name whose folder exists; "" otherwise.
std::string fileOf(LPCWSTR path) {
  std::string linux = hostLinuxPath(orva::fs::toUtf8(path));
  if (linux.empty()) return linux;
  size_t slash = linux.find_last_of('/');
  struct stat st;
  if (slash == std::string::npos || stat(linux.substr(0, slash).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return {};
  return linux;
}

}  // namespace

bool hostComPlusSetCatalog(const std::string& bytes) { return writeAll(hostPath("complus.db"), bytes) == 0; }

std::string hostComPlusCatalog() {
  std::string s;
  // A catalog that cannot be opened leaves s empty, and a backup then holds the mark alone.
  readAll(hostPath("complus.db"), s);
  return s;
}

HRESULT RegDBBackup(LPCWSTR path) {
  if (DWORD e = hostFaultHit("RegDBBackup")) return fail(e);
  if (!path || !*path) return fail(ERROR_INVALID_PARAMETER);
  std::string file = fileOf(path);
  if (file.empty()) return fail(ERROR_PATH_NOT_FOUND);
  struct stat st;
  if (stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  if (DWORD e = writeAll(file, std::string(kMark) + hostComPlusCatalog())) return fail(e);
  SetLastError(ERROR_SUCCESS);
  return S_OK;
}

HRESULT RegDBRestore(LPCWSTR path) {
  if (DWORD e = hostFaultHit("RegDBRestore")) return fail(e);
  if (!path || !*path) return fail(ERROR_INVALID_PARAMETER);
  std::string file = fileOf(path);
  if (file.empty()) return fail(ERROR_PATH_NOT_FOUND);
  std::string bytes;
  if (!readAll(file, bytes)) return fail(ERROR_FILE_NOT_FOUND);
  // sizeof counts the terminating zero: 16 - 1 leaves the 15 bytes that stand in the file.
  const size_t mark = sizeof kMark - 1;
  // Tested before the catalog is touched, so a file without the mark leaves it as it was.
  if (bytes.size() < mark || bytes.compare(0, mark, kMark) != 0) return fail(ERROR_INVALID_DATA);
  if (!hostComPlusSetCatalog(bytes.substr(mark))) return fail(ERROR_WRITE_FAULT);
  SetLastError(ERROR_SUCCESS);
  return S_OK;
}
