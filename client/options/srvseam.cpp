#include "srvseam.h"
#include "seams.h"

namespace {

int noOptQry(sess*) { return seamMissing(SEAM_SERVER_OPTIONS, "cuOptQry"); }
// The outputs are cleared as well, so a caller never sees a stale pointer or length beside the
// error.
int noOptQryResp(sess*, const unsigned char** records, uint16_t* length) {
  if (records) *records = nullptr;
  if (length) *length = 0;
  return seamMissing(SEAM_SERVER_OPTIONS, "cuGetOptQryResp");
}
int noPSQry(sess*, const char*) { return seamMissing(SEAM_POLICY, "cuPSQry"); }
int noPSQryResp(sess*, const unsigned char** data, uint16_t* length) {
  if (data) *data = nullptr;
  if (length) *length = 0;
  return seamMissing(SEAM_POLICY, "cuGetPSQryResp");
}
int asciiPage(sess*) { return SRV_CP_ASCII; }
int noCapabilities(sess*, int) { return 0; }
optionBlock* noOptionBlock(sess*) { return nullptr; }
void asIs(int, void*, size_t) {}

constexpr optSrvSeam kDefaults = {
    noOptQry, noOptQryResp, noPSQry, noPSQryResp, asciiPage, noCapabilities, noOptionBlock, asIs,
};

optSrvSeam gSeam = kDefaults;

template <class F>
void pick(F& slot, F given, F standIn) {
  slot = given ? given : standIn;
}

}  // namespace

void optSrvSeamInstall(const optSrvSeam* seam) {
  // Starting from the defaults drops entries of an earlier install; null restores them all.
  gSeam = kDefaults;
  if (!seam) return;
  pick(gSeam.optQry, seam->optQry, kDefaults.optQry);
  pick(gSeam.getOptQryResp, seam->getOptQryResp, kDefaults.getOptQryResp);
  pick(gSeam.psQry, seam->psQry, kDefaults.psQry);
  pick(gSeam.getPSQryResp, seam->getPSQryResp, kDefaults.getPSQryResp);
  pick(gSeam.serverCodePage, seam->serverCodePage, kDefaults.serverCodePage);
  pick(gSeam.serverSupports, seam->serverSupports, kDefaults.serverSupports);
  pick(gSeam.sessOptionBlock, seam->sessOptionBlock, kDefaults.sessOptionBlock);
  pick(gSeam.convertFromServerCP, seam->convertFromServerCP, kDefaults.convertFromServerCP);
}

const optSrvSeam* optSrvSeamGet() { return &gSeam; }
