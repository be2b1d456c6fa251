// The symbol table of the batch language: result-code and error names.
#include <stdio.h>
#include <string.h>
#include "gp.h"

// Row order matters, because both lookups stop at the first match. Value 0 gives "Successful" and
// not "ERROR_SUCCESS", and 2 gives "ERROR_FILE_NOT_FOUND" and not "ENOENT"; 9 has no earlier row
// and gives "EBADF". The E names follow the Windows C library's numbers, such as 36 for EDEADLK,
// so the host's errno.h cannot replace them.
const SymbolRow kSymbols[] = {
    {"Successful", 0},
    {"IOCTL_SCSI_PASS_THROUGH", 315396},
    {"ERROR_SUCCESS", 0},
    {"ERROR_INVALID_FUNCTION", 1},
    {"ERROR_FILE_NOT_FOUND", 2},
    {"ERROR_PATH_NOT_FOUND", 3},
    {"ERROR_TOO_MANY_OPEN_FILES", 4},
    {"ERROR_ACCESS_DENIED", 5},
    {"ERROR_INVALID_HANDLE", 6},
    {"ERROR_NOT_ENOUGH_MEMORY", 8},
    {"ERROR_BAD_FORMAT", 11},
    {"ERROR_INVALID_ACCESS", 12},
    {"ERROR_INVALID_DATA", 13},
    {"ERROR_OUTOFMEMORY", 14},
    {"ERROR_INVALID_DRIVE", 15},
    {"ERROR_WRITE_PROTECT", 19},
    {"ERROR_BAD_UNIT", 20},
    {"ERROR_NOT_READY", 21},
    {"ERROR_NOT_SUPPORTED", 50},
    {"ERROR_DEV_NOT_EXIST", 55},
    {"ERROR_INVALID_PARAMETER", 87},
    {"ERROR_INSUFFICIENT_BUFFER", 122},
    {"ERROR_BUSY_DRIVE", 142},
    {"ERROR_MORE_DATA", 234},
    {"ERROR_IO_INCOMPLETE", 996},
    {"ERROR_IO_PENDING", 997},
    {"ERROR_NOACCESS", 998},
    {"ERROR_CANTOPEN", 1011},
    {"ERROR_CANTREAD", 1012},
    {"ERROR_CANTWRITE", 1013},
    {"ERROR_END_OF_MEDIA", 1100},
    {"ERROR_FILEMARK_DETECTED", 1101},
    {"ERROR_BEGINNING_OF_MEDIA", 1102},
    {"ERROR_SETMARK_DETECTED", 1103},
    {"ERROR_NO_DATA_DETECTED", 1104},
    {"ERROR_PARTITION_FAILURE", 1105},
    {"ERROR_INVALID_BLOCK_LENGTH", 1106},
    {"ERROR_DEVICE_NOT_PARTITIONED", 1107},
    {"ERROR_UNABLE_TO_LOCK_MEDIA", 1108},
    {"ERROR_UNABLE_TO_UNLOAD_MEDIA", 1109},
    {"ERROR_MEDIA_CHANGED", 1110},
    {"ERROR_BUS_RESET", 1111},
    {"ERROR_NO_MEDIA_IN_DRIVE", 1112},
    {"ERROR_IO_DEVICE", 1117},
    {"EPERM", 1},
    {"ENOENT", 2},
    {"ESRCH", 3},
    {"EINTR", 4},
    {"EIO", 5},
    {"ENXIO", 6},
    {"E2BIG", 7},
    {"ENOEXEC", 8},
    {"EBADF", 9},
    {"ECHILD", 10},
    {"EAGAIN", 11},
    {"ENOMEM", 12},
    {"EACCES", 13},
    {"EFAULT", 14},
    {"EBUSY", 16},
    {"EEXIST", 17},
    {"EXDEV", 18},
    {"ENODEV", 19},
    {"ENOTDIR", 20},
    {"EISDIR", 21},
    {"EINVAL", 22},
    {"ENFILE", 23},
    {"EMFILE", 24},
    {"ENOTTY", 25},
    {"EFBIG", 27},
    {"ENOSPC", 28},
    {"ESPIPE", 29},
    {"EROFS", 30},
    {"EMLINK", 31},
    {"EPIPE", 32},
    {"EDOM", 33},
    {"ERANGE", 34},
    {"EDEADLK", 36},
    {"ENAMETOOLONG", 38},
    {"ENOLCK", 39},
    {"ENOSYS", 40},
    {"ENOTEMPTY", 41},
    {"EILSEQ", 42},
    {"UNKNOWN", -1},
};

namespace {
// The end is found by name, not by the value -1. The lookups test it before they compare, so the
// last row itself is never a match.
bool endRow(const SymbolRow& r) { return strcmp(r.name, "UNKNOWN") == 0; }
}  // namespace

const char* symbol_name(int32_t value) {
  for (const SymbolRow* r = kSymbols; !endRow(*r); ++r)
    if (r->value == value) return r->name;
  return "?";
}

// A token matches any name it begins, so "ERROR_INVALID" takes the first such row and gives "1". A
// token without a match comes back as its own text, cut to 255 characters. The result lies in
// gp->symbolText and lasts only until the next call.
const char* symbol_value_text(const char* token, int length) {
  if (length < 0) length = 0;
  if (length > 255) length = 255;
  for (const SymbolRow* r = kSymbols; !endRow(*r); ++r) {
    // The token need not end at length, hence the bounded compare; the strlen test rules out names
    // shorter than the token.
    if (strncmp(r->name, token, (size_t)length) == 0 && strlen(r->name) >= (size_t)length) {
      snprintf(gp->symbolText, sizeof gp->symbolText, "%d", r->value);
      return gp->symbolText;
    }
  }
  memcpy(gp->symbolText, token, (size_t)length);
  gp->symbolText[length] = 0;
  return gp->symbolText;
}

int32_t get_value(const char* text, int length) {
  int i = 0;
  bool minus = false;
  if (length > 0 && text[0] == '-') {
    minus = true;
    i = 1;
  }
  // Each character counts as a digit, unchecked; the sum wraps as unsigned.
  uint32_t v = 0;
  for (; i < length; ++i) v = v * 10u + (uint32_t)(text[i] - '0');
  // Negating as unsigned lets "-2147483648" come out right, where a signed negation would
  // overflow.
  return (int32_t)(minus ? 0u - v : v);
}

// Reads exactly two digits, so "1f" gives 1 * 16 + 15 = 31 and later characters are ignored. A
// single digit fails at the terminator: 7 must be typed as "07". Upper-case digits are refused
// too, and the 0 returned then looks the same as a valid "00".
int stoh(const char* text) {
  ttrace(stdout, "TTRACE: stoh entered (%s).\n", text);
  int v = 0;
  for (int i = 0; i < 2; ++i) {
    char c = text[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else {
      printf("ERROR stoh invalid input %s\n", text);
      syntaxError();
      return 0;
    }
    v = v * 16 + d;
  }
  return v;
}
