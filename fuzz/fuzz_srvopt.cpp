// The server's option records arrive in blocks whose lengths the server
// chose.  The first byte picks the client type and whether the values are
// forced; the rest is one block of records applied to a fresh option
// object.  Every block must end with the object's lists intact.
#include <cstdint>
#include <cstring>
#include <string>
#include "bxmem.h"
#include "inclexcl.h"
#include "optblock.h"
#include "srvopt.h"
#include "srvseam.h"

namespace {

template <class T>
size_t length(const T* n) {
  size_t k = 0;
  for (; n; n = n->next) ++k;
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    bxmemInit();
    inclExclInstall();
    srvOptInstall();
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  optionObject* obj = new_OptionObject(data[0] % ctCOUNT, nullptr);
  if (!obj) return 0;
  const int cp = (data[0] & 0x80) ? SRV_CP_EBCDIC : SRV_CP_ASCII;
  int applied = optApplyServerRecords(obj, cp, data + 1, size - 1);
  if (applied < 0 || (size_t)applied > (size - 1) / SRV_OPT_RECORD_HEADER) __builtin_trap();
  optionBlock* b = obj->options;
  // Walk what the records built; a broken list would show here.
  volatile size_t n = length(b->fileInExList) + length(b->encryptInExList) + length(b->dirExList) +
                      length(b->fsExList) + length(b->domainList) + length(b->inclExclStmtList);
  (void)n;
  obj->optRemoveInclExclBySource(obj, OPT_SRC_SERVER | OPT_SRC_SRVFRCE);
  if (b->fileInExList || b->encryptInExList || b->dirExList) __builtin_trap();
  // The text of an INCLEXCL record on its own.
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.substr(0, text.find('\0'));
  uint16_t id = ConvertInclExcl(222, text.data());
  if (id != 0 && !optIsInclExclOption(id)) __builtin_trap();
  delete_OptionObject(obj);
  return 0;
}
