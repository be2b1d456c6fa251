// The set-up program edits the user's options file in place.  The first
// byte picks the client type and an edit; the rest is the file.  Reading
// the settings and writing them back unchanged must give the file back
// byte for byte, and every line edit must leave a file that reads again.
#include <stdlib.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include "bxmem.h"
#include "inclexcl.h"
#include "nlsstr.h"
#include "optblock.h"
#include "optclass.h"
#include "optfile.h"
#include "optmgr.h"
#include "orva/host.h"
#include "orvawin.h"
#include "srvopt.h"

namespace {

std::string gDrive;

bool setUp() {
  bxmemInit();
  nlStrTableFill();
  hostReset();
  gDrive = hostLinuxPath("C:\\");
  if (gDrive.empty() || !SetCurrentDirectoryA("C:\\")) return false;
  optFileInstall();
  inclExclInstall();
  srvOptInstall();
  return true;
}

// Device and system trees would give endless include/exclude files.
bool namesASystemTree(const std::string& text) {
  for (const char* t : {"/dev", "\\dev", "/proc", "\\proc", "/sys", "\\sys"})
    if (text.find(t) != std::string::npos) return true;
  return false;
}

std::string readBack() {
  std::string out;
  if (FILE* f = std::fopen((gDrive + "/fuzz.opt").c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

const char* const kEdits[] = {"TCPPORT 1501", "NODENAME ", "NODENAME fuzz", "QUIET", "DOMAIN c:", "TRACEFLAGS "};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setUp();
  if (!ready || size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (namesASystemTree(text)) return 0;
  FILE* f = std::fopen((gDrive + "/fuzz.opt").c_str(), "wb");
  if (!f) return 0;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);

  int type = (data[0] & 7) % ctCOUNT;
  if (type == ctCLAPI) type = ctCLBackup;
  optionObject* given = new_OptionObject(type, nullptr);
  optErrObj* err = new_OptErrObj();
  if (given && err) {
    std::strcpy(given->options->ds_config, "C:\\fuzz.opt");
    if (DcgOptionDocument* doc = new_DcgOptionDocument(0, given, 0)) {
      if (DcgOptionSettings* s = doc->cgReadSettings(err)) {
        if (doc->cgWriteSettings(s) == 1 && readBack() != text) abort();
        cgFreeSettings(s);
      }
      delete doc;
    }
    DcgUserOptionFile lines(given);
    std::strcpy(lines.fileName, "C:\\fuzz.opt");
    if (lines.cgRead("r+") == 1) {
      lines.cgSetOption(kEdits[(data[0] >> 3) % (sizeof kEdits / sizeof kEdits[0])]);
      optListNode node{nullptr, const_cast<char*>("EXCLUDE \"x:\\*\"")};
      lines.cgInsertLines(lines.cgRemoveInclExcl(), &node);
      lines.cgSetStanzaOption("fuzz", "TCPPORT 1600");
      lines.cgWrite();
      if (lines.cgRead("r") != 1) abort();
      lines.cgClear();
    }
  }
  optErrFree(err);
  delete_OptionObject(given);
  return 0;
}
