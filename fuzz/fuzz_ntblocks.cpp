// The metadata blocks of a backup stream (security, shares, DFS, reparse
// data, sparse ranges, named streams, raw encrypted files, NT backup
// streams) come from the server: each block writer must take any bytes, in
// any pieces, and its object's close must apply what it kept, without a
// crash and without touching anything outside the object's folder.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include "bxmem.h"
#include "errlog.h"
#include "fioattr.h"
#include "fiosubsys.h"
#include "fspec.h"
#include "hlfile.h"
#include "mechs.h"
#include "mempool.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "optblock.h"
#include "orva/host.h"
#include "osinfo.h"
#include "sdb.h"

namespace {

void quiet(const char*) {}
int quietLog(const char*) { return 0; }
std::string gDrive;

constexpr int kRows[] = {SDB_ROW_DFS,    SDB_ROW_SHARE,         SDB_ROW_SECURITY, SDB_ROW_REPARSE,
                         SDB_ROW_SPARSE, SDB_ROW_NAMED_STREAMS, SDB_ROW_RAW_EFS,  SDB_ROW_NTBACKUP};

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
  fioSubSysInit();
  static optionObject* opts = new_OptionObject(ctCLBackup, nullptr);
  optSetProcessOptionObject(opts);
  enablePrivilege("SeSecurityPrivilege");
  enablePrivilege("SeRestorePrivilege");
  CreateDirectoryA("C:\\dest", nullptr);
  std::filesystem::create_directories(gDrive + "/share");
  hostMapShare(hostComputerName(), "data", gDrive + "/share");
}

void prepare() {
  CreateDirectoryA("C:\\dest\\dir", nullptr);
  HANDLE h = CreateFileA("C:\\dest\\obj", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

// Only the objects' folders may hold anything afterwards.
void checkAndClean() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(gDrive, ec)) {
    std::string name = e.path().filename().string();
    if (name != "dest" && name != "TEMP" && name != "share") __builtin_trap();
  }
  for (const char* dir : {"dest", "share"})
    for (const auto& e : std::filesystem::directory_iterator(gDrive + "/" + dir, ec)) {
      std::string win = std::string("C:\\") + dir + "\\" + e.path().filename().string();
      SetFileAttributesA(win.c_str(), FILE_ATTRIBUTE_NORMAL);
      std::filesystem::remove_all(e.path(), ec);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  // Byte 0: the row and whether the object is a folder; byte 1: the piece
  // size of streamed rows; the rest is the block.
  if (size < 2 || size - 2 > SDB_COLLECT_SIZE) return 0;
  const int row = kRows[data[0] % 8];
  const bool folder = (data[0] & 0x10) != 0;
  const size_t piece = (size_t)data[1] * 7 + 1;
  data += 2;
  size -= 2;
  prepare();
  const bool share = row == SDB_ROW_SHARE;
  fileSpec* spec = share ? fmNewFileSpec(("\\\\" + hostComputerName() + "\\data").c_str(), "", "")
                         : fmNewFileSpec("C:", "\\dest", folder || row == SDB_ROW_DFS ? "\\dir" : "\\obj");
  if (share) {
    fmSetIsRoot(spec, 1);
    fmReparseUNC(spec);
  } else {
    fmSetDriveLetter(spec, 'C');
    fmSetIsLocal(spec, 1);
  }
  fioAttrib attr;
  std::memset(&attr, 0, sizeof attr);
  attr.objType = folder || share || row == SDB_ROW_DFS ? FIO_OBJTYPE_DIR : FIO_OBJTYPE_FILE;
  depSet32(&attr, DEP_SHARE_CRC, 1);
  depSet16(&attr, DEP_DFS_SIZE, 52);
  depSet32(&attr, DEP_ATTRIBUTES, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_SPARSE_FILE);
  if (row == SDB_ROW_NTBACKUP) depSet32(&attr, DEP_NTBACKUP, 1);
  hlHandle* hl = nullptr;
  if (HlOpen(spec, &attr, FIO_MODE_WRITE, 0, nullptr, &hl) == 0) {
    const sdbMechanism& m = sdbVector[row];
    void* mech = nullptr;
    if (m.open(spec, &attr, FIO_MODE_WRITE, nullptr, &mech, hl) == 0 && mech) {
      const bool whole = m.writeOp == SDB_OP_COLLECTED;
      for (size_t at = 0; at < size; at += whole ? size : piece) {
        uint32_t n = (uint32_t)(whole ? size : std::min(piece, size - at)), used = 0;
        int rc = m.write(mech, data + at, n, &used);
        if (used > n) __builtin_trap();
        if (rc) break;
      }
      m.close(mech);
    }
    HlClose(hl);
  }
  fmDeleteFileSpec(spec);
  checkAndClean();
  return 0;
}
