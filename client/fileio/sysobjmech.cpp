// The Active Directory and certificate-server rows.  Their code belongs to
// the system-state layer, which installs it; until then neither row has a
// block.  On restore their data is written through the file-data row, so
// their own writes take nothing.
#include "fspec.h"
#include "mechs.h"

namespace {

sdbSysObjOps ntdsOps, certOps;

sdbSysObjOps* opsFor(int32_t type) {
  if (type == FM_SYSOBJ_NTDS) return &ntdsOps;
  if (type == FM_SYSOBJ_CERTSRV) return &certOps;
  return nullptr;
}

int openWith(const sdbSysObjOps& o, fileSpec* spec, fioAttrib* attr, uint16_t mode, uint64_t* size, void** mech,
             hlHandle* hl) {
  if (size) *size = 0;
  if (mech) *mech = nullptr;
  return o.open ? o.open(spec, attr, mode, size, mech, hl) : 0;
}
int readWith(const sdbSysObjOps& o, void* mech, uint8_t* buf, uint32_t len, uint32_t* got) {
  if (o.read) return o.read(mech, buf, len, got);
  if (got) *got = 0;
  return RC_NO_MORE;
}
int writeNothing(uint32_t len, uint32_t* written) {
  if (written) *written = len;
  return 0;
}

}  // namespace

void fioSetSysObjMechanism(int32_t sysObjType, const sdbSysObjOps* ops) {
  sdbSysObjOps* o = opsFor(sysObjType);
  if (o) *o = ops ? *ops : sdbSysObjOps{};
}

int NTDSOpen(fileSpec* s, fioAttrib* a, uint16_t m, uint64_t* size, void** mech, hlHandle* hl) {
  return openWith(ntdsOps, s, a, m, size, mech, hl);
}
int NTDSRead(void* mech, uint8_t* buf, uint32_t len, uint32_t* got) { return readWith(ntdsOps, mech, buf, len, got); }
int NTDSWrite(void*, const uint8_t*, uint32_t len, uint32_t* written) { return writeNothing(len, written); }
int NTDSClose(void* mech) { return ntdsOps.close ? ntdsOps.close(mech) : 0; }

int CERTSRVOpen(fileSpec* s, fioAttrib* a, uint16_t m, uint64_t* size, void** mech, hlHandle* hl) {
  return openWith(certOps, s, a, m, size, mech, hl);
}
int CERTSRVRead(void* mech, uint8_t* buf, uint32_t len, uint32_t* got) {
  return readWith(certOps, mech, buf, len, got);
}
int CERTSRVWrite(void*, const uint8_t*, uint32_t len, uint32_t* written) { return writeNothing(len, written); }
int CERTSRVClose(void* mech) { return certOps.close ? certOps.close(mech) : 0; }
