// Options files come from users, installers and the configuration wizard.
// The first byte picks the reader (client, user, system or plain file) and
// the client type; the rest is the file's contents.  Every read must end
// with a numbered result and an error record whose texts are terminated.
#include <stdlib.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include "bxmem.h"
#include "inclexcl.h"
#include "optblock.h"
#include "optfile.h"
#include "optmgr.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

std::string gDir;
std::string gDrive;  // C:'s Linux folder

bool setUp() {
  bxmemInit();
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/fuzz-optfile-XXXXXX";
  if (!mkdtemp(tmpl.data())) return false;
  gDir = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(gDir, ec);
  });
  // The registry and every relative name stay inside the fuzzer's folder.
  setenv("ORVA_HOST_DIR", gDir.c_str(), 1);
  hostReset();
  // Relative names start from C:\, where the files are.
  gDrive = hostLinuxPath("C:\\");
  if (gDrive.empty() || !SetCurrentDirectoryA("C:\\")) return false;
  if (FILE* f = std::fopen((gDrive + "/incl.txt").c_str(), "w")) {
    std::fputs("EXCLUDE c:\\temp\\*\nINCLUDE c:\\data\\...\\* MGMT\nINCLUDE.ENCRYPTION c:\\s\\*\n", f);
    std::fclose(f);
  }
  optFileInstall();
  inclExclInstall();
  return true;
}

// Device and system trees would give endless include/exclude files.
bool namesASystemTree(const std::string& text) {
  for (const char* t : {"/dev", "\\dev", "/proc", "\\proc", "/sys", "\\sys"})
    if (text.find(t) != std::string::npos) return true;
  return false;
}

bool terminated(const char* field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setUp();
  if (!ready || size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (namesASystemTree(text)) return 0;
  const std::string file = "C:\\fuzz.opt";
  FILE* f = std::fopen((gDrive + "/fuzz.opt").c_str(), "wb");
  if (!f) return 0;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);

  int kind = data[0] & 3;
  int type = (data[0] >> 2) % ctCOUNT;
  optionObject* obj = new_OptionObject(type, nullptr);
  optErrObj* err = new_OptErrObj();
  if (obj && err) {
    char path[OPT_PATH_SIZE];
    std::snprintf(path, sizeof path, "%s", file.c_str());
    int rc = optReadOptionFile(obj, kind, path, OPT_SRC_FILE, err);
    switch (rc) {
      case 0: case 102: case 109: case 146: case 147: case 148: case 149: case 176: case 177:
      case 292: case 400: case 402: case 403: case 405: case 406: case 407: case 408: case 409:
      case 410: case 411: case 412: case 420: case 421: case 422: case 937:
        break;
      default:
        __builtin_trap();  // an unnumbered result
    }
    if (err->resultCode != rc || !terminated(err->optionWord, sizeof err->optionWord) ||
        !terminated(err->lineText, sizeof err->lineText) || !terminated(err->filePath, sizeof err->filePath))
      __builtin_trap();
  }
  optErrFree(err);
  delete_OptionObject(obj);
  return 0;
}
