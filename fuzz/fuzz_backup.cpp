// Backup streams and raw encrypted files arrive from the server: BackupWrite
// and WriteEncryptedFileRaw must take any bytes, split anywhere, without
// running past a buffer, and never report more than they were given.
#include <stdlib.h>
#include <cstdint>
#include <filesystem>
#include <cstring>
#include <string>
#include "orva/host.h"
#include "orvawin.h"

namespace {
bool gReady = false;
char gDir[] = "/tmp/orva-fuzz-backup-XXXXXX";

void cleanUp() {
  std::error_code ec;
  std::filesystem::remove_all(gDir, ec);
}

void setUp() {
  if (!mkdtemp(gDir)) abort();
  atexit(cleanUp);
  setenv("ORVA_HOST_DIR", gDir, 1);
  hostReset();
  hostSetOs("2000", "server");
  GetLogicalDrives();
  gReady = true;
}

struct Feed {
  const uint8_t* data;
  size_t size, at;
};
DWORD feed(PBYTE out, PVOID ctx, PULONG len) {
  auto* f = static_cast<Feed*>(ctx);
  ULONG n = (ULONG)std::min<size_t>(std::min<ULONG>(*len, 61), f->size - f->at);
  memcpy(out, f->data + f->at, n);
  f->at += n;
  *len = n;
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!gReady) setUp();
  HANDLE h = CreateFileA("C:\\f", GENERIC_WRITE | WRITE_DAC | WRITE_OWNER, 0, nullptr, CREATE_ALWAYS,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) abort();
  // The first byte says where the input is cut in two.
  size_t cut = size ? data[0] % (size + 1) : 0;
  LPVOID ctx = nullptr;
  std::string copy(reinterpret_cast<const char*>(data), size);
  for (auto [at, len] : {std::pair<size_t, size_t>{0, cut}, {cut, size - cut}}) {
    DWORD written = 12345;
    BOOL ok = BackupWrite(h, reinterpret_cast<BYTE*>(copy.data() + at), (DWORD)len, &written, FALSE, TRUE, &ctx);
    if (ok && written != len) abort();
    if (!ok) break;
  }
  BackupWrite(h, nullptr, 0, nullptr, TRUE, TRUE, &ctx);
  CloseHandle(h);
  PVOID raw = nullptr;
  if (OpenEncryptedFileRawA("C:\\r", CREATE_FOR_IMPORT, &raw) != 0) abort();
  Feed f{data, size, 0};
  WriteEncryptedFileRaw(feed, &f, raw);
  CloseEncryptedFileRaw(raw);
  return 0;
}
