// The set-up program reads two kinds of outside text: its command line
// (the argument hook, after the options file) and the start-up batch file
// it wrote on Windows 95 (read back into a service record).  The first byte
// picks one; the rest is split into arguments at NUL bytes, or is the
// batch file.  Neither may crash, read past a buffer or leave a password
// value in the argument strings.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "bxmem.h"
#include "cgengine.h"
#include "cgmsgbox.h"
#include "inclexcl.h"
#include "nlsstr.h"
#include "optblock.h"
#include "optfile.h"
#include "orva/host.h"
#include "orvawin.h"
#include "srvopt.h"
#include "svcctrl.h"
#include "trace.h"

namespace {

int quietBox(const char*, const char*, unsigned) { return CG_ID_OK; }

bool setUp() {
  bxmemInit();
  nlStrTableFill();
  hostReset();
  traceInit();
  optFileInstall();
  inclExclInstall();
  srvOptInstall();
  cgSetBoxDisplay(quietBox);
  HKEY k;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, CG_STARTUP_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const char folder[] = "C:\\";
  RegSetValueExA(k, "startup", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder), sizeof folder);
  RegCloseKey(k);
  return SetCurrentDirectoryA("C:\\") != 0;
}

void arguments(const uint8_t* data, size_t size) {
  optionObject* obj = new_OptionObject(ctGUIBackup, nullptr);
  if (!obj) return;
  optSetProcessOptionObject(obj);
  std::vector<std::string> args{"cfgwiz"};
  std::string cur;
  for (size_t i = 0; i < size && args.size() < 16; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += (char)data[i];
    }
  }
  args.push_back(cur);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  cgParseArgs((int)argv.size(), argv.data());
  optSetProcessOptionObject(nullptr);
  delete_OptionObject(obj);
}

void batch(const uint8_t* data, size_t size) {
  optionObject* obj = new_OptionObject(ctGUIBackup, nullptr);
  if (!obj) return;
  {
    Dcg95ServiceController c(CG_KIND_SCHEDULER, obj);
    if (c.batchPath.buf && *c.batchPath.text()) {
      if (FILE* f = _fsopen(c.batchPath.text(), "wb", _SH_DENYNO)) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
      }
      DcgServiceRecord r;
      c.cgGetServiceSettings(&r, "x");
      for (int i = 0; i < CG_PROPERTY_COUNT; ++i) (void)std::strlen(cgPropText(&r, i));
    }
  }
  delete_OptionObject(obj);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setUp();
  if (!ready || size < 1) return 0;
  if (data[0] & 1) arguments(data + 1, size - 1);
  else batch(data + 1, size - 1);
  return 0;
}
