// The backup stream of an object and its stored attributes come from the
// server: fioWrite must restore any bytes, split anywhere, with any
// attribute record, into its destination folder and nowhere else, and the
// attribute translation must take any stored part.  A code, never a crash.
#include <stdlib.h>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include "bxmem.h"
#include "errlog.h"
#include "fiosubsys.h"
#include "fspec.h"
#include "mempool.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "optblock.h"
#include "orva/host.h"
#include "osinfo.h"
#include "sdb.h"
#include "srvattr.h"

namespace {

void quiet(const char*) {}
int quietLog(const char*) { return 0; }
std::string gDrive;  // the Linux folder of C:

void setUp() {
  bxmemInit();
  mpInit();
  hostSetOs("2000", "server");
  GetLogicalDrives();
  gDrive = hostLinuxPath("C:\\");
  nlGlobalInit(quiet, quiet, quiet, quiet, quiet, quiet, quiet, quiet, quiet);
  nlStrTableFill();
  logMsgSetSink(quietLog);
  fioInstallSeams();
  static optionObject* opts = new_OptionObject(ctCLBackup, nullptr);
  optSetProcessOptionObject(opts);
  enablePrivilege("SeSecurityPrivilege");
  enablePrivilege("SeRestorePrivilege");
  CreateDirectoryA("C:\\dest", nullptr);
}

// Only the destination folder may hold anything after a restore.
void checkAndClean() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(gDrive, ec)) {
    std::string name = e.path().filename().string();
    if (name != "dest" && name != "TEMP") __builtin_trap();
  }
  for (const auto& e : std::filesystem::directory_iterator(gDrive + "/dest", ec)) {
    SetFileAttributesA(("C:\\dest\\" + e.path().filename().string()).c_str(), FILE_ATTRIBUTE_NORMAL);
    std::filesystem::remove_all(e.path(), ec);
  }
}

void restore(const uint8_t* data, size_t size) {
  // Byte 0: the piece size; bit 7 of byte 1: an attribute record follows.
  if (size < 2) return;
  size_t piece = (size_t)(data[0] % 64) + 1;
  bool withRecord = (data[1] & 0x80) != 0;
  data += 2;
  size -= 2;
  fioAttrib rec;
  if (withRecord) {
    if (size < FIO_ATTRIB_SIZE) return;
    fioAttribDecode(data, &rec);
    data += FIO_ATTRIB_SIZE;
    size -= FIO_ATTRIB_SIZE;
  }
  fileSpec* spec = fmNewFileSpec("C:", "\\dest", "\\obj");
  fmSetDriveLetter(spec, 'C');
  fmSetIsLocal(spec, 1);
  fioHandle* h = nullptr;
  if (fioOpen(spec, withRecord ? &rec : nullptr, FIO_MODE_WRITE, 0, &h) == 0) {
    for (size_t at = 0; at < size; at += piece) {
      uint32_t n = (uint32_t)std::min(piece, size - at), used = 0;
      int rc = fioWrite(h, data + at, n, &used);
      if (used > n) __builtin_trap();
      if (rc) break;
    }
    fioClose(h);
  }
  fmDeleteFileSpec(spec);
  checkAndClean();
}

void translate(const uint8_t* data, size_t size) {
  fioAttrib a;
  std::memset(&a, 0xEE, sizeof a);
  transSrvAttribDep(nullptr, &a, data, (uint32_t)size);
  uint8_t dep[FIO_ATTRIB_DEP_SIZE];
  if (size >= 1) buildSrvAttribDep(dep, data + 1, (uint32_t)size - 1, 0, 0, 13 + (data[0] & 1), data[0] >> 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  if (size == 0) return 0;
  if (data[0] & 1)
    translate(data + 1, size - 1);
  else
    restore(data + 1, size - 1);
  return 0;
}
