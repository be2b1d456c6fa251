// Test help for the plug-in manager: the platform hook switched on for a
// test, the install path in the registry, and stand-in plug-in libraries
// placed in the plug-in directory as files the search finds.
#pragma once
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include "orva/host.h"
#include "orvawin.h"
#include "plugin.h"
#include "regutil.h"

namespace pitest {

// The install path the tests give the client; plug-ins live below it.
inline const char* const kInstall = "C:\\orva";
inline const char* const kPluginDir = "C:\\orva\\plugins";

inline int supported() { return 1; }

// Plug-ins supported while it lives; the table is destroyed at its end.
struct Supported {
  Supported() { piSetPluginsSupported(supported); }
  ~Supported() {
    piTableDestroy();
    piSetPluginsSupported(nullptr);
  }
};

// HKEY_LOCAL_MACHINE "SOFTWARE\Velmar\ORVA\CurrentVersion\BackupClient"
// "Path" (REG_SZ).
inline bool setInstallPath(const char* path) {
  HKEY key = nullptr;
  LONG result = 0;
  if (!RegCreatePathEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmar\\ORVA\\CurrentVersion\\BackupClient", &key, &result))
    return false;
  const int ok = setRegValue(key, "Path", path, REG_SZ, 0, &result);
  RegCloseKey(key);
  return ok == 1;
}

// No install path and no plug-in directory (for a case table in one host).
inline void clearInstall() {
  HKEY key = nullptr;
  LONG result = 0;
  if (RegOpenPathEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmar\\ORVA\\CurrentVersion\\BackupClient", &key, &result)) {
    RegDeleteValueA(key, "Path");
    RegCloseKey(key);
  }
  const std::string dir = hostLinuxPath(kPluginDir);
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

// The query record a plug-in fills, at the offsets of its fixed layout:
// name at 2, library name at 19, description at 275, version, release and
// level (u16 little-endian) at 1300, 1302 and 1304, function map (u32) at
// 1306, type at 1310; 1,317 bytes.
struct QueryFacts {
  std::string name, library, description;
  uint16_t version = 0, release = 0, level = 0;
  uint32_t functionMap = 0;
  uint8_t type = 0;
};
inline void fillQuery(unsigned char* r, const QueryFacts& f) {
  std::memcpy(r + 2, f.name.data(), f.name.size());
  r[2 + f.name.size()] = 0;
  std::memcpy(r + 19, f.library.data(), f.library.size());
  r[19 + f.library.size()] = 0;
  std::memcpy(r + 275, f.description.data(), f.description.size());
  r[275 + f.description.size()] = 0;
  r[1300] = (unsigned char)f.version;
  r[1301] = (unsigned char)(f.version >> 8);
  r[1302] = (unsigned char)f.release;
  r[1303] = (unsigned char)(f.release >> 8);
  r[1304] = (unsigned char)f.level;
  r[1305] = (unsigned char)(f.level >> 8);
  for (int i = 0; i < 4; ++i) r[1306 + i] = (unsigned char)(f.functionMap >> (8 * i));
  r[1310] = f.type;
}

// Registers the stand-in and places its file as <kPluginDir>\<file>.
inline void place(const char* file, const char* library, const std::vector<HostExport>& exports) {
  hostRegisterLibrary(library, exports);
  ASSERT_TRUE(hostPlaceLibrary((std::string(kPluginDir) + "\\" + file).c_str(), library)) << file;
}

}  // namespace pitest
