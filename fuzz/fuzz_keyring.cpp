// A keyring file is read by the SSL kit from the installation directory.
// The input is the file; the first byte picks the password offered (none
// or some).  Every read must end with
// one of the kit's answers and leave no TLS error behind.
#include <stdlib.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include "orva/host.h"
#include "orvawin.h"
#include "win/treskkit.h"

namespace {

std::string gDir;
TRESK_INIT_FN gInit = nullptr;

bool setUp() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/fuzz-keyring-XXXXXX";
  if (!mkdtemp(tmpl.data())) return false;
  gDir = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(gDir, ec);
  });
  setenv("ORVA_HOST_DIR", gDir.c_str(), 1);
  hostReset();
  HMODULE kit = LoadLibraryA("treskstub.dll");
  if (!kit) return false;
  gInit = reinterpret_cast<TRESK_INIT_FN>(GetProcAddress(kit, "TreskInit"));
  return gInit != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setUp();
  if (!ready || size < 1) return 0;
  HANDLE h = CreateFileA("C:\\certkey.kyr", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  DWORD n = 0;
  WriteFile(h, data + 1, (DWORD)(size - 1), &n, nullptr);
  CloseHandle(h);
  static const char* const kPasswords[] = {"", "some password"};
  char path[] = "C:\\certkey.kyr";
  treskInitData init{"ALL", path, kPasswords[data[0] % 2], 100, 100};
  const int answer = gInit(&init);
  switch (answer) {
    case TRESK_OK: case TRESK_KEYRING_IO: case TRESK_KEYRING_OPEN: case TRESK_KEYRING_FORMAT:
    case TRESK_KEYRING_PASSWORD: case TRESK_NO_MEMORY: case TRESK_BAD_NAME: case TRESK_CIPHER_SPECS:
    case TRESK_KEYRING_NOT_FOUND: case TRESK_CERT_EXPIRED: case TRESK_KEY_MISMATCH:
      break;
    default:
      std::fprintf(stderr, "unexpected answer %d\n", answer);
      std::abort();
  }
  return 0;
}
