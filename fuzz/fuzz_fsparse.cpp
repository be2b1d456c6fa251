// Backup and restore operands and the names that come back from the server
// are outside input: the parsers by form and the case mask must give a code,
// never an overrun, on any bytes, on a single- and a double-byte code page.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include "bxmem.h"
#include "ctobj.h"
#include "fiosubsys.h"
#include "fsparse.h"
#include "fspec.h"
#include "fsverbs.h"
#include "mempool.h"
#include "nlsstr.h"
#include "orva/host.h"

namespace {

// A server that knows two file spaces, one of them under a long name.
int qry(sess*, const char*, const char*);
int resp(sess*, char* name, size_t nameSize, uint32_t* id, char* type, size_t typeSize, uint8_t* info,
         uint16_t* infoLength, uint8_t* delimiter, uint16_t*, DateTime*, DateTime*, DateTime*);
int gNext = 0;
int qry(sess*, const char*, const char*) {
  gNext = 0;
  return 0;
}
int resp(sess*, char* name, size_t nameSize, uint32_t* id, char* type, size_t typeSize, uint8_t* info,
         uint16_t* infoLength, uint8_t* delimiter, uint16_t*, DateTime*, DateTime*, DateTime*) {
  static const std::string names[] = {"MY DATA", "\\\\host\\c$", std::string(1100, 'L')};
  if (gNext >= 3) return 121;
  const std::string& n = names[gNext++];
  if (name && nameSize) {
    std::strncpy(name, n.c_str(), nameSize - 1);
    name[nameSize - 1] = '\0';
  }
  if (id) *id = (uint32_t)gNext;
  if (type && typeSize) std::strncpy(type, "NTFS", typeSize - 1);
  if (info) std::memset(info, 0, 8);
  if (infoLength) *infoLength = 8;
  if (delimiter) *delimiter = '\\';
  return 0;
}

void parsers(const std::string& text, ctObject* table) {
  for (size_t fsSize : {size_t(FS_PARSE_NAME_SIZE), size_t(4)}) {
    std::vector<char> fs(fsSize), rest(text.size() + 8), local(16);
    nameParseRecord* rec = fmNewParseRecord(text.c_str());
    psParseFileSpec(text.c_str(), fs.data(), fs.size(), rest.data(), rest.size(), rec);
    if (!memchr(fs.data(), 0, fs.size())) __builtin_trap();
    fmDeleteParseRecord(rec);
    rec = fmNewParseRecord(text.c_str());
    psParseRestOperand(rec, nullptr, table, "NODE", text.c_str(), fs.data(), fs.size(), local.data(), local.size(),
                       rest.data(), rest.size());
    if (!memchr(fs.data(), 0, fs.size()) || !memchr(local.data(), 0, local.size())) __builtin_trap();
    fmDeleteParseRecord(rec);
  }
}

// Any mask from the server, of any length, is applied within the name; a
// mask made here gives the name back as it was.
void caseMask(const std::string& text, const uint8_t* data, size_t size) {
  std::vector<char> name(text.begin(), text.end());
  name.push_back('\0');
  fmApplyCaseMask(name.data(), data, size);
  std::vector<char> original(text.begin(), text.end());
  original.push_back('\0');
  std::vector<char> work = original;
  uint8_t mask[FM_CASEMASK_MAX];
  size_t length = 0;
  if (fmGetCaseMask(work.data(), mask, sizeof mask, &length) != 0) return;
  if (length == 0 || length > sizeof mask) __builtin_trap();
  fmApplyCaseMask(work.data(), mask, length);
  // On plain ASCII names the round trip is exact.
  bool ascii = true;
  for (char c : text) ascii = ascii && (unsigned char)c < 0x80;
  if (ascii && std::memcmp(work.data(), original.data(), original.size()) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ctObject* table = [] {
    bxmemInit();
    mpInit();
    nlStrTableFill();
    static const fsVerbOps ops = {qry, resp, nullptr, nullptr};
    fsVerbsInstall(&ops);
    fioInstallSeams();
    return ctSrvCreate("NODE");
  }();
  if (size == 0) return 0;
  static unsigned current = 0;
  unsigned page = (data[0] & 1) ? 932 : 1252;
  if (page != current) {
    hostSetCodePages(page, page);
    psInitCodePage();
    nlStrTableFill();
    current = page;
  }
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.substr(0, text.find('\0'));
  parsers(text, table);
  caseMask(text, data + 1, size - 1);
  return 0;
}
