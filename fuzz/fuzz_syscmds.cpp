// The operands of REGBACK, REGREST, EVENTBACK, EVENTREST and of RESTORE
// REGISTRY / RESTORE EVENTLOG are typed by the user: any words give a code
// and leave the operand list empty, never an overrun.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include "bxmem.h"
#include "fiosubsys.h"
#include "fspec.h"
#include "mempool.h"
#include "nlsstr.h"
#include "sysstate.h"

namespace {

std::vector<char*> gList;
int gCount = 0;

int driver(sess*) {
  for (int i = 0; i < gCount; ++i)
    if (!gList[(size_t)i]) __builtin_trap();
  return 0;
}
char** operands(int* count) {
  *count = gCount;
  return gList.data();
}
char** resetOperands(int slots) {
  gCount = 0;
  gList.assign((size_t)(slots > 20 ? slots : 20), nullptr);
  return gList.data();
}
void setCount(int n) { gCount = n; }
void setCode(uint32_t) {}
void setFlag(int) {}
const psCommandHooks kHooks = {driver, driver, operands, resetOperands, setCount, setCode, setFlag, setFlag};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    bxmemInit();
    mpInit();
    nlStrTableFill();
    fioInstallSeams();
    psInstallCommandHooks(&kHooks);
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  // The first byte picks the command, the rest are operands split at line
  // ends (at most five).
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 1; i < size && words.size() < 5; ++i) {
    char c = (char)data[i];
    if (c == '\n') {
      words.push_back(word);
      word.clear();
    } else if (c != '\0') {
      word += c;
    }
  }
  if (!word.empty() && words.size() < 5) words.push_back(word);
  std::vector<char*> typed;
  for (std::string& w : words) typed.push_back(w.data());
  const int which = data[0] % 6;
  if (which < 2) {
    psRestoreRequest r{};
    psParseSysObjRestoreArgs(which ? 0x40 : 0x20, typed.data(), (int)typed.size(), &r);
    if (r.destSpec) fmDeleteFileSpec(r.destSpec);
    return 0;
  }
  resetOperands(20);
  for (size_t i = 0; i < typed.size(); ++i) gList[i] = typed[i];
  gCount = (int)typed.size();
  // Only the operand checks and a restore (no staging of the live logs and
  // keys on every input).
  if (which == 2 || which == 3) BxcProcessRegistry(nullptr, 1);
  else BxcProcessEventLog(nullptr, 1);
  return 0;
}
