// Policy-set items come from the server (or, through the LAN-free proxy,
// from memory).  The first byte picks the path and how the answer is cut
// into blocks; the rest is the policy data.  A set that is built must hold
// its default class and answer every look-up; one that is refused must
// leave no set and no binding behind.
#include <cstdint>
#include <cstring>
#include <vector>
#include "bindrec.h"
#include "bxmem.h"
#include "fioattrib.h"
#include "inclexcl.h"
#include "mempool.h"
#include "optblock.h"
#include "optvalues.h"
#include "psq.h"
#include "srvseam.h"

namespace {

optionObject* gObj = nullptr;
std::vector<std::vector<unsigned char>> gBlocks;
size_t gNext = 0;

int psQry(sess*, const char*) {
  gNext = 0;
  return 0;
}
int psResp(sess*, const unsigned char** data, uint16_t* length) {
  if (gNext >= gBlocks.size()) return RC_SRV_NO_MORE_DATA;
  std::vector<unsigned char>& b = gBlocks[gNext++];
  *data = b.data();
  *length = (uint16_t)b.size();
  return 0;
}
int codePage(sess*) { return SRV_CP_ASCII; }
int supports(sess*, int bit) { return bit == 9; }
optionBlock* block(sess*) { return gObj->options; }

bool setUp() {
  bxmemInit();
  mpInit();
  inclExclInstall();
  gObj = new_OptionObject(ctCLBackup, nullptr);
  if (!gObj) return false;
  std::snprintf(gObj->options->machineName, OPT_NAME_SIZE, "NODE1");
  optProcessLine(gObj, "INCLUDE C:\\DATA\\* GOLD", 1, OPT_SRC_FILE);
  optProcessLine(gObj, "INCLUDE C:\\ALL\\*", 1, OPT_SRC_FILE);
  optProcessLine(gObj, "EXCLUDE C:\\DATA\\*.TMP", 1, OPT_SRC_FILE);
  gObj->options->archMC.mcName = BXM_STRDUP("GOLD");
  optSrvSeam seam{nullptr, nullptr, psQry, psResp, codePage, supports, block, nullptr};
  optSrvSeamInstall(&seam);
  return true;
}

bool bindingsClear(const optionBlock* b) {
  if (b->archMC.mcP || b->dirMC.mcP || b->dirArchMC.mcP) return false;
  for (const inclExclStmt* s = b->fileInExList; s; s = s->next)
    if (s->mcP) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setUp();
  if (!ready || size < 1) return 0;
  psqObj* o = new_PsqObj(gObj->options);
  if (!o) return 0;
  const uint8_t ctl = data[0];
  const unsigned char* items = data + 1;
  const size_t n = size - 1;
  int rc;
  if (ctl & 1) {
    rc = psqSetObjectFromVerbPsDataBuf(o, SRV_CP_ASCII, items, (uint32_t)n);
  } else {
    // Cut the answer into up to eight blocks at places the control byte picks.
    gBlocks.clear();
    const size_t parts = 1 + ((ctl >> 1) & 7);
    size_t at = 0;
    for (size_t k = 0; k < parts; ++k) {
      size_t end = k + 1 == parts ? n : at + (n - at) / (parts - k);
      gBlocks.emplace_back(items + at, items + end);
      at = end;
    }
    rc = psqQuery(o, reinterpret_cast<sess*>(&gBlocks), nullptr);
  }
  policySet* set = psqGetPolicySet(o, 0);
  if ((rc == 0 || rc == RC_PSQ_ARCHMC_UNKNOWN || rc == RC_PSQ_DIRMC_UNKNOWN || rc == RC_PSQ_DIRMC_NO_BACKUP) !=
      (set != nullptr))
    __builtin_trap();
  if (set) {
    if (!set->defaultClass || !set->unknownClass || !set->graceClass) __builtin_trap();
    if (psqFindMC(o, "DEFAULT", 0) != set->defaultClass) __builtin_trap();
    for (const mgmtClass* c = set->classes; c; c = c->next)
      if (!c->name || !psqFindMCById(o, c->id, 0)) __builtin_trap();
    if (char** names = psqListMCNames(o, 0)) {
      for (char** p = names; *p; ++p) (void)std::strlen(*p);
      BXM_FREE(names);
    }
    bindRecord rec{};
    for (int kind : {0, 3, 7, 10}) {
      psqBindMC(o, "C:\\DATA\\F", &rec, kind);
      psqBindDefaultMC(o, &rec, kind);
    }
    fioAttrib attr{};
    psqBindDefaultMCFile(o, &attr, 0);
    if (attr.mgmtClass && !psqClassFromHandle(o, attr.mgmtClass)) __builtin_trap();
    psqPrint(set);
  } else if (!bindingsClear(gObj->options)) {
    __builtin_trap();
  }
  delete_PsqObj(o);
  if (!bindingsClear(gObj->options)) __builtin_trap();
  return 0;
}
