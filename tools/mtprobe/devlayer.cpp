// Device layer: short device names through the SCSI device map, and the
// Win32 open, read, write, close and device requests, described in trace
// lines.  Failures also leave the C library's errno as its own I/O calls
// would, so a command's err means something.
#include <ctype.h>
#include <errno.h>
#include <string.h>
#include "gp.h"

namespace {

// Translates short tape names into Win32 paths and performs open, read, write, close and device
// requests on the single handle in gp->handle. ntopen() sends its name through NTDeviceName(),
// which looks it up with ReadNTRegistry(), and stores the handle that the other calls use, so it
// must run first; their descriptor arguments are ignored. On success, open, read, write and ioctl
// put back the errno they found. On failure they set errno from the Win32 error and leave that
// error in GetLastError().
struct ErrorText {
  DWORD code;
  const char* text;
};
// The 99999 row ends the search and must stay last, or an unlisted code would run past the table.
// 1101, for example, ends there as "Unknown error".
const ErrorText kErrorTexts[] = {
    {0, "NO ERROR"},
    {1, "ERROR INVALID FUNCTION"},
    {8, "ERROR NOT ENOUGH MEMORY"},
    {21, "ERROR DEV NOT READY"},
    {23, "ERROR DEV MEDIA ERROR"},
    {55, "ERROR DEV NOT EXIST"},
    {87, "ERROR INVALID PARAMETER"},
    {122, "ERROR INSUFFICIENT BUFFER"},
    {234, "ERROR MORE DATA"},
    {997, "ERROR IO PENDING"},
    {99999, "Unknown error"},
};

FILE* con() { return stdout; }

// The caller passes a code it has already fetched, because printing may change the thread's last
// error.
void traceFailure(const char* what, DWORD e) {
  ttrace(con(), "Error! WINNT %s failed. LastError=%ld \n", what, (long)e);
  ttrace(con(), "       Error is %s.\n", win32_error_text(e));
}

}  // namespace

const char* win32_error_text(DWORD code) {
  const ErrorText* r = kErrorTexts;
  while (r->code != code && r->code != 99999) ++r;
  return r->text;
}

// Returns 0 when the entry and its value were read and 1 otherwise. nameOut needs room for 200
// bytes.
int ReadNTRegistry(int port, int pathId, int targetId, int lun, char* nameOut) {
  ttrace(con(), "ReadNTRegistry for PortNumber %d \n", port);
  ttrace(con(), "ReadNTRegistry for PathId     %d \n", pathId);
  ttrace(con(), "ReadNTRegistry for TargetId   %d \n", targetId);
  ttrace(con(), "ReadNTRegistry for Lun        %d \n", lun);
  char key[160];
  // MT3 gives port 0, bus 0, target 3 and logical unit 0 in this key.
  snprintf(key, sizeof key, "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port %d\\Scsi Bus %d\\Target Id %d\\Logical Unit Id %d",
           port, pathId, targetId, lun);
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return 1;
  char value[256];
  DWORD type = 0, size = 0;
  LSTATUS rc = 1;
  for (int i = 0; i < 5; ++i) {
    // The query overwrites size, so it is set again before each try. One byte is held back for the
    // terminator.
    size = sizeof value - 1;
    rc = RegQueryValueExA(k, "DeviceName", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    ttrace(con(), "RegQueryValueEx rc = %d \n", (int)rc);
    if (rc == ERROR_SUCCESS) break;
  }
  if (rc != ERROR_SUCCESS) {
    ttrace(con(), "DeviceName not found! \n");
    RegCloseKey(k);
    return 1;
  }
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    // Registry strings may be stored without a closing zero, so one is placed after the bytes
    // received.
    value[size < sizeof value ? size : sizeof value - 1] = 0;
    // 199 characters: the name must fit behind "//./" in a 256-byte path.
    value[199] = 0;
    strcpy(nameOut, value);
  }
  RegCloseKey(k);
  return 0;
}

// Rewrites the name in place, so the buffer must hold 256 bytes. The result is 0 whether or not a
// device was found; an unresolved name is left as it was.
int NTDeviceName(char* name) {
  ttrace(con(), "NTDeviceName input name = <%s>\n", name);
  size_t n = strlen(name);
  // A leading slash means a full path, and two characters leave no room for a number.
  if (name[0] == '/' || n <= 2) return 0;
  char up[256];
  size_t i = 0;
  for (; i < n && i < sizeof up - 1; ++i) up[i] = (char)toupper((unsigned char)name[i]);
  up[i] = 0;
  // The prefix is compared in upper case, so "Lb3" matches, while "XY3" is left alone.
  if (strncmp(up, "MT", 2) != 0 && strncmp(up, "LB", 2) != 0 && strncmp(up, "OP", 2) != 0) return 0;
  if (up[2] == 0) return 0;
  int nums[4] = {0, 0, 0, 0};
  int got = 0;
  const char* p = up + 2;
  while (got < 4 && isdigit((unsigned char)*p)) {
    long v = 0;
    while (isdigit((unsigned char)*p)) {
      v = v * 10 + (*p - '0');
      // Holding the value at 256 also keeps a long run of digits from overflowing.
      if (v > 255) v = 256;  // past any SCSI number: no such entry
      ++p;
    }
    nums[got++] = (int)v;
    // Reading ends at the first character that is not a dot; what follows has no effect on the
    // lookup.
    if (*p != '.') break;
    ++p;
  }
  if (got == 0) return 0;
  char work[256] = {};
  // The name lists target first and port last, so the numbers are handed over in a different
  // order.
  int rc = ReadNTRegistry(nums[3], nums[2], nums[0], nums[1], work);
  ttrace(con(), "ReadNTRegistry rc = %d \n", rc);
  ttrace(con(), "ReadNTRegistry work= <%s> \n", work);
  if (rc != 0) return 0;
  snprintf(name, 256, "//./%s", work);
  ttrace(con(), "NTDeviceName is now <%s> \n", name);
  return 0;
}

int ntopen(const char* path, DWORD access) {
  ttrace(con(), "ntopen file <%s> \n", path);
  char dev[256];
  // The translation works on a copy, so the caller's path does not change.
  snprintf(dev, sizeof dev, "%s", path);
  NTDeviceName(dev);
  ttrace(con(), "ntopen translated file name is <%s> \n", dev);
  int saved = errno;
  // Share mode 0 asks for exclusive use, and OPEN_EXISTING never creates a file.
  HANDLE h = CreateFileA(dev, access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    traceFailure("CreateFile", e);
    setErrnoFromWin32(e);
    // Tracing and the errno mapping come after the failure, so the code is put back for callers
    // that ask GetLastError().
    SetLastError(e);
    return -1;
  }
  errno = saved;
  gp->handle = h;
  // Clearing the top bit keeps the number from being negative, so it cannot be mistaken for the -1
  // of a failed open.
  return (int)(reinterpret_cast<uintptr_t>(h) & 0x7FFFFFFF);
}

// Returns 1 whatever CloseHandle reports, and marks the handle invalid.
int ntclose(int) {
  CloseHandle(gp->handle);
  gp->handle = INVALID_HANDLE_VALUE;
  return 1;
}

namespace {

// The variant of device type 3: the device asks to be prepared after a
// not-ready read or any failed write, and the transfer is tried once more.
bool prepareDrive() {
  DWORD word = 0, got = 0;
  // The same four-byte word is request and reply, and on failure it is traced as the completion
  // code.
  BOOL ok = DeviceIoControl(gp->handle, IOCTL_TAPE_VENDOR_PREPARE, &word, 4, &word, 4, &got, nullptr);
  ttrace(con(), "PREPARE_DRIVE: rc = %d \n", ok ? 0 : (int)GetLastError());
  if (!ok) ttrace(con(), "PREPARE_DRIVE: compcode = %d \n", (int)word);
  return ok;
}

// Moves relative to the current position by the number of bytes just transferred.
void movePointer(DWORD n) {
  DWORD p = SetFilePointer(gp->handle, (LONG)n, nullptr, FILE_CURRENT);
  ttrace(con(), "SetFilePointer = %d \n", (int)p);
}

}  // namespace

// Returns the bytes read or -1. A second attempt happens just for device type 3.
int ntread(int, void* buf, int count) {
  int saved = errno;
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD got = 0;
    if (ReadFile(gp->handle, buf, (DWORD)count, &got, nullptr)) {
      ttrace(con(), "ReadFile read %d bytes. \n", (int)got);
      if (gp->deviceType == 3) movePointer(got);
      errno = saved;
      return (int)got;
    }
    // Fetched before the drive is prepared, so if preparing fails the caller still sees the read's
    // own error.
    DWORD e = GetLastError();
    traceFailure("ReadFile", e);
    // A filemark or a media error goes straight back to the caller; only not-ready is worth
    // preparing for.
    if (gp->deviceType == 3 && attempt == 0 && e == ERROR_NOT_READY && prepareDrive()) continue;
    setErrnoFromWin32(e);
    SetLastError(e);
    return -1;
  }
  return -1;
}

int ntwrite(int, const void* buf, int count) {
  int saved = errno;
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD put = 0;
    if (WriteFile(gp->handle, buf, (DWORD)count, &put, nullptr)) {
      ttrace(con(), "WriteFile wrote %d bytes. \n", (int)put);
      if (gp->deviceType == 3) movePointer(put);
      errno = saved;
      return (int)put;
    }
    DWORD e = GetLastError();
    traceFailure("WriteFile", e);
    // Unlike a read, any write error leads to preparing here. The attempt test stops a second
    // failure from going round again.
    if (gp->deviceType == 3 && attempt == 0 && prepareDrive()) continue;
    setErrnoFromWin32(e);
    SetLastError(e);
    return -1;
  }
  return -1;
}

// Sends buf as the request and receives the reply into it, so the caller's structure is
// overwritten. Returns 0 or -1.
int ioctl(FILE* out, int, DWORD code, void* buf, int length) {
  ttrace(out, "TTRACE: WINNT ioctl, opcode=%08X \n", (unsigned)code);
  ttrace(out, "TTRACE: WINNT ioctl, opcode=%s \n", symbol_name((int32_t)code));
  ttrace(out, "TTRACE: WINNT ioctl, length=%d \n", length);
  ttrace(out, "TTRACE: ioctl struct=");
  const unsigned char* b = static_cast<const unsigned char*>(buf);
  for (int i = 0; i < length; ++i) {
    // Starts a new trace row after every 32 bytes. Each byte is at least two characters wide, so 0
    // prints as a space and a 0.
    if (i > 0 && i % 32 == 0) ttrace(out, "\n");
    ttrace(out, "%2x", b[i]);
  }
  ttrace(out, "\n");
  int saved = errno;
  DWORD got = 0;
  BOOL ok = DeviceIoControl(gp->handle, code, buf, (DWORD)length, buf, (DWORD)length, &got, nullptr);
  DWORD e = ok ? 0 : GetLastError();
  ttrace(out, "TTRACE: DeviceIoControl returned rc=0x%08X\n", (unsigned)ok);
  ttrace(out, "TTRACE: DeviceIoControl returned %d bytes \n", (int)got);
  if (ok) {
    errno = saved;
    return 0;
  }
  // The request is traced to out, but the failure lines go to the console.
  ttrace(con(), "Error! WINNT DeviceIoControl 0x%08X failed. \n", (unsigned)code);
  ttrace(con(), "Error! WINNT DeviceIoControl LastError=%ld \n", (long)e);
  ttrace(con(), "       Error is %s.\n", win32_error_text(e));
  setErrnoFromWin32(e);
  SetLastError(e);
  return -1;
}
