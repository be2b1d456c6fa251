/*
 * Lists boot, catalog, performance and protected system files one entry at a time, and tests
 * single names for being boot, performance or protected files. sysFilesBeginScan collects the
 * first three groups in a table; sysFilesNextFile walks it by index and, in a scan of all groups,
 * goes on with nextProtected, which asks System File Protection for one name after another. The
 * position lives in the scan object, which the caller must give back through sysFilesEndScan.
 * Outer functions offer the same scan by kind, and sysFilesInstallScanTests hands the name tests
 * to the file subsystem.
 */
#include "sysfiles.h"
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include "dirscan.h"
#include "fiosubsys.h"
#include "osinfo.h"
#include "ucwrap.h"

namespace {

const char* const kBootFiles[] = {"boot.ini", "NTDETECT.COM", "ntldr", "BOOTSECT.DOS", "Ntbootdd.sys"};

typedef BOOL (*SfcGetNextProtectedFileFn)(HANDLE rpc, void* data);
typedef BOOL (*SfcIsFileProtectedFn)(HANDLE rpc, LPCWSTR name);

// The record SfcGetNextProtectedFile fills.
struct sfpRecord {
  WCHAR FileName[MAX_PATH];
  DWORD FileNumber;
};

// The loop stops at the end of the shorter name, and the last comparison is true only if both
// ended there: "ntldr" does not equal "ntldr2".
bool sameNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower((unsigned char)*a) != std::tolower((unsigned char)*b)) return false;
  return *a == *b;
}

std::string systemDir() {
  const psOsInfo* os = psGetOsInfo();
  std::string dir = os ? os->systemDir : "";
  // Without a stored directory the system is asked; a length not below the buffer size means that
  // the text did not fit, and it is dropped. The trimming afterwards stops at three characters, so
  // "C:\" keeps its backslash.
  if (dir.empty()) {
    char buf[MAX_PATH + 1] = {};
    UINT n = GetSystemDirectoryA(buf, sizeof buf);
    if (n > 0 && n < sizeof buf) dir = buf;
  }
  while (dir.size() > 3 && dir.back() == '\\') dir.pop_back();
  return dir;
}

// False means out of memory and nothing else. A path that is too long is left out with true, so
// that it does not end the whole scan.
bool addRow(std::vector<sysFilesRow>& rows, uint32_t group, const std::string& path) {
  if (path.size() >= SYSFILES_PATH_SIZE) return true;  // cannot be named in an entry
  sysFilesRow r{};
  r.group = group;
  std::memcpy(r.path, path.c_str(), path.size() + 1);
  try {
    rows.push_back(r);
  } catch (...) {
    return false;
  }
  return true;
}

// Every match of the pattern that is not a directory, as folder\name.
bool addMatches(std::vector<sysFilesRow>& rows, uint32_t group, const std::string& pattern,
                const std::string& folder) {
  ucFindData fd;
  DWORD err = 0;
  HANDLE h = uc_FindFirstFile(pattern.c_str(), &fd, &err);
  // A folder that is missing or has no match adds no rows and is not an error.
  if (h == INVALID_HANDLE_VALUE) return true;
  bool ok = true;
  do {
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ok = addRow(rows, group, folder + "\\" + fd.cFileName);
  } while (ok && uc_FindNextFile(h, &fd, &err));
  FindClose(h);
  return ok;
}

// Rows must stay together by group, because sysFilesNextFile takes a change of group as the end of
// the current one.
bool buildTable(std::vector<sysFilesRow>& rows) {
  for (const char* name : kBootFiles) {
    std::string path = std::string(SYSFILES_BOOT_ROOT) + name;
    ucFindData fd;
    DWORD err = 0;
    HANDLE h = uc_FindFirstFile(path.c_str(), &fd, &err);
    // A boot file that is not on this machine is simply left out.
    if (h == INVALID_HANDLE_VALUE) continue;
    FindClose(h);
    if (!addRow(rows, SYSFILES_GROUP_BOOT, path)) return false;
  }
  const std::string sys = systemDir();
  for (const char* folder : {"CatRoot", SYSFILES_CATALOG_GUID_DIR}) {
    const std::string dir = sys + "\\" + folder;
    if (!addMatches(rows, SYSFILES_GROUP_CATALOG, dir + "\\*.*", dir)) return false;
  }
  for (const char* pattern : {"perf?00?.dat", "perf?00?.bak"})
    if (!addMatches(rows, SYSFILES_GROUP_PERF, sys + "\\" + pattern, sys)) return false;
  return true;
}

// An entry is one byte for the group followed by the path with its terminator, so the caller's
// buffer needs SYSFILES_PATH_SIZE + 1 bytes.
void fill(char* entry, uint32_t group, const char* path) {
  entry[0] = (char)group;
  std::snprintf(entry + 1, SYSFILES_PATH_SIZE, "%s", path);
}

// A protected file's name is missing on disk.
bool missing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

// Returns the next protected file that can be listed, passing over names that are not on disk.
// Without the system function the list counts as finished.
int nextProtected(sysFilesScan* s, char* entry) {
  const fioEntryPoints* e = fioGetSubSysGlobal()->entryPoints;
  auto next = e ? reinterpret_cast<SfcGetNextProtectedFileFn>(e->SfcGetNextProtectedFile) : nullptr;
  if (!next) {
    SetLastError(ERROR_NO_MORE_FILES);
    return 0;
  }
  for (;;) {
    sfpRecord rec{};
    // The last name and number go back in with each call, since they tell the system where to
    // continue.
    std::memcpy(rec.FileName, s->sfpName, sizeof rec.FileName);
    rec.FileNumber = s->sfpNumber;
    if (!next(nullptr, &rec)) return 0;  // its own last error
    // Saved before the checks below, so that a name passed over is not offered again.
    std::memcpy(s->sfpName, rec.FileName, sizeof s->sfpName);
    s->sfpNumber = rec.FileNumber;
    char name[MAX_PATH + 1] = {};
    int n = WideCharToMultiByte(CP_ACP, 0, rec.FileName, -1, name, MAX_PATH, nullptr, nullptr);
    if (n <= 0) continue;
    name[MAX_PATH] = '\0';
    ucFindData fd;
    DWORD err = 0;
    // Only a file or path that is not found is skipped; a file that fails for another reason, such
    // as denied access, is still returned.
    HANDLE h = uc_FindFirstFile(name, &fd, &err);
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
    else if (missing(err)) continue;
    fill(entry, SYSFILES_GROUP_SFP, name);
    ++s->returned;
    return 1;
  }
}

}  // namespace

sysFilesScan* sysFilesBeginScan(int group) {
  if (group < SYSFILES_GROUP_ALL || group > SYSFILES_GROUP_SFP) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* s = new (std::nothrow) sysFilesScan();
  if (!s) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  s->mode = group;
  // Protected files are fetched one by one later, so a scan of that group alone builds no table.
  if (group != SYSFILES_GROUP_SFP && !buildTable(s->rows)) {
    delete s;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The index has 16 bits. With at most 65535 rows it can reach the end of the table without
  // wrapping to 0.
  if (s->rows.size() > 0xFFFF) s->rows.resize(0xFFFF);
  if (group == SYSFILES_GROUP_ALL) {
    // With an empty table a scan of all groups starts at the protected files.
    s->group = s->rows.empty() ? SYSFILES_GROUP_SFP : (int)s->rows[0].group;
  } else {
    s->group = group;
    // Finds the group's first row. If it has none, the index ends at the table's size and the
    // first sysFilesNextFile call reports ERROR_NO_MORE_FILES.
    size_t i = 0;
    if (group != SYSFILES_GROUP_SFP)
      while (i < s->rows.size() && s->rows[i].group != (uint32_t)group) ++i;
    s->index = (uint16_t)i;
  }
  return s;
}

int sysFilesNextFile(sysFilesScan* s, char* entry) {
  if (!s || !entry) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (s->group >= SYSFILES_GROUP_BOOT && s->group <= SYSFILES_GROUP_PERF) {
    if (s->index >= s->rows.size() || s->rows[s->index].group != (uint32_t)s->group) {
      SetLastError(ERROR_NO_MORE_FILES);
      return 0;
    }
    const sysFilesRow& r = s->rows[s->index];
    fill(entry, r.group, r.path);
    ++s->returned;
    ++s->index;
    if (s->index >= s->rows.size()) {
      // The table is used up: a single group ends, all groups go on with
      // System File Protection's list.
      s->group = s->mode == SYSFILES_GROUP_ALL ? SYSFILES_GROUP_SFP : 0;
    } else if (s->rows[s->index].group != (uint32_t)s->group) {
      // After the last boot row, a scan of all groups moves to the group of the next row, while a
      // boot-only scan gets 0 and its next call reports the end.
      s->group = s->mode == SYSFILES_GROUP_ALL ? (int)s->rows[s->index].group : 0;
    }
    return 1;
  }
  if (s->group == SYSFILES_GROUP_SFP) return nextProtected(s, entry);
  SetLastError(s->group == 0 ? ERROR_NO_MORE_FILES : ERROR_INVALID_PARAMETER);
  return 0;
}

void sysFilesEndScan(sysFilesScan* s) { delete s; }

int sysFilesIsBootFile(const char* name) {
  if (!name) return 0;
  for (const char* b : kBootFiles)
    if (sameNoCase(name, b)) return 1;
  return 0;
}

int sysFilesIsPerfFile(const char* name) {
  // The twelve characters are those of perf?00?.dat or perf?00?.bak, the patterns buildTable
  // searches for: "PERFC009.DAT" passes, with positions 4 and 7 left free.
  if (!name || std::strlen(name) != 12) return 0;
  auto is = [&](size_t i, char c) { return std::tolower((unsigned char)name[i]) == c; };
  if (!is(0, 'p') || !is(1, 'e') || !is(2, 'r') || !is(3, 'f') || !is(5, '0') || !is(6, '0') || !is(8, '.'))
    return 0;
  return (is(9, 'd') && is(10, 'a') && is(11, 't')) || (is(9, 'b') && is(10, 'a') && is(11, 'k')) ? 1 : 0;
}

int sysFilesIsProtected(const char* name) {
  if (!name || !psIsWinNT() || !psIsNT5()) return 0;
  const fioEntryPoints* e = fioGetSubSysGlobal()->entryPoints;
  auto test = e ? reinterpret_cast<SfcIsFileProtectedFn>(e->SfcIsFileProtected) : nullptr;
  if (!test) return 0;
  WCHAR wide[1025] = {};
  // The conversion fails for a name that does not fit into 1024 characters with its terminator;
  // such a name counts as not protected.
  if (MultiByteToWideChar(CP_ACP, 0, name, -1, wide, 1024) <= 0) return 0;
  return test(nullptr, wide) ? 1 : 0;
}

void* sysFilesScanBegin(int kind) {
  if (kind < 1 || kind > 5) return nullptr;
  // Kinds are one higher than groups: 1 to 5 stand for groups 0 to 4.
  return sysFilesBeginScan(kind - 1);
}

int sysFilesScanNext(void* handle, void* entry, int kind) {
  if (kind < 1 || kind > 5) return 0;
  return sysFilesNextFile(static_cast<sysFilesScan*>(handle), static_cast<char*>(entry));
}

void sysFilesScanEnd(void* handle, int kind) {
  // For a kind outside the range sysFilesScanBegin gave no scan, so there is nothing to free.
  if (kind >= 1 && kind <= 5) sysFilesEndScan(static_cast<sysFilesScan*>(handle));
}

void sysFilesInstallScanTests(bool install) {
  // Without install the record stays empty, and installing it takes the three tests out again.
  fioSysFileTests t{};
  if (install) t = {sysFilesIsBootFile, sysFilesIsPerfFile, sysFilesIsProtected};
  fioSysFileTestsInstall(&t);
}
