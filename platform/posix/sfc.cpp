// System File Protection of the simulated host (winsfc.h) and its list
// (orva/hostsysstate.h).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "fsint.h"
#include "orva/host.h"
#include "orva/hostsysstate.h"
#include "win/winbase.h"
#include "win/winerror.h"
#include "win/winsfc.h"

namespace {

// Keeps the list of protected files as a text file in the host directory, one path per line, and
// answers the two Sfc calls from it. Setting the list replaces that file; both calls read it
// afresh, so a new list takes effect at the next call. Failures go through one helper that sets
// the last error and returns FALSE.
BOOL fail(DWORD e) {
  SetLastError(e);
  return FALSE;
}

}  // namespace

bool hostSfcSetProtectedFiles(const std::vector<std::string>& paths) {
  std::string tmp = hostPath("sfc.list.new");
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = true;
  for (const auto& p : paths) ok = fprintf(f, "%s\n", p.c_str()) >= 0 && ok;
  // fclose comes first so the file is closed even after a failed write; it also reports errors in
  // flushing buffered data.
  ok = fclose(f) == 0 && ok;
  // The rename happens only after a complete write, so a failure leaves the previous list in
  // place.
  return ok && rename(tmp.c_str(), hostPath("sfc.list").c_str()) == 0;
}

std::vector<std::string> hostSfcProtectedFiles() {
  std::vector<std::string> out;
  FILE* f = fopen(hostPath("sfc.list").c_str(), "rb");
  // A list that can't be opened counts as empty: nothing is protected.
  if (!f) return out;
  std::string line;
  int c;
  while ((c = fgetc(f)) != EOF) {
    if (c == '\n') {
      if (!line.empty()) out.push_back(line);
      line.clear();
    } else if (c != '\r') {
      line += (char)c;
    }
  }
  // Keeps a last line that has no newline.
  if (!line.empty()) out.push_back(line);
  fclose(f);
  return out;
}

BOOL SfcGetNextProtectedFile(HANDLE rpc, PPROTECTED_FILE_DATA data) {
  if (DWORD e = hostFaultHit("SfcGetNextProtectedFile")) return fail(e);
  if (rpc || !data) return fail(ERROR_INVALID_PARAMETER);
  std::vector<std::string> list = hostSfcProtectedFiles();
  // FileNumber is the caller's cursor: with two entries, calls at 0 and 1 succeed and leave it at
  // 2, where the enumeration ends.
  if (data->FileNumber >= list.size()) return fail(ERROR_NO_MORE_FILES);
  std::u16string w = orva::fs::fromUtf8(list[data->FileNumber]);
  // Leaves room for the terminator, which the copy below includes.
  if (w.size() > MAX_PATH - 1) w.resize(MAX_PATH - 1);
  memcpy(data->FileName, w.c_str(), (w.size() + 1) * sizeof(char16_t));
  ++data->FileNumber;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SfcIsFileProtected(HANDLE rpc, LPCWSTR fileName) {
  if (DWORD e = hostFaultHit("SfcIsFileProtected")) return fail(e);
  if (rpc || !fileName) return fail(ERROR_INVALID_PARAMETER);
  for (const auto& p : hostSfcProtectedFiles())
    if (orva::fs::sameNoCase(orva::fs::fromUtf8(p), fileName)) {
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
  return fail(ERROR_FILE_NOT_FOUND);
}
