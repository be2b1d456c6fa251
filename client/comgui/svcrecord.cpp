#include "svcrecord.h"
#include <cstring>

const DcgServiceProperty cgServiceProperties[CG_PROPERTY_COUNT] = {
    {0, -1, 0},   // service name
    {1, 1, 1},    // path on the remote machine
    {2, 1, 7},    // options file
    {3, 0, 5},    // log-file choice
    {4, 1, 7},    // node name
    {5, 1, 7},    // node password
    {7, 1, 1},    // the other machine
    {12, 0, 7},   // starts automatically
    {18, 1, 5},   // read from the installer only
    {19, 1, 5},   // read from the installer only
    {20, 1, 5},   // read from the installer only
    {21, 1, 5},   // schedule log
    {22, 1, 5},   // error log
    {23, 1, 7},   // log-on account
    {24, 1, 7},   // its password
    {28, 3, 1},   // remote-machine flag
    {29, 0, 1},   // remote-machine choice
    {30, 1, 7},   // partner service name
    {31, 1, 7},   // HTTP port
    {33, 0, 5},   // cluster choice
    {-1, -1, 0},  // REVOKEREMOTEACCESS of the options file
    {-1, -1, 0},  // for this machine
};

DcgServiceRecord::DcgServiceRecord() : changedMask(0), presentMask(0) {
  for (DFccString& p : property) p = "";
}

DcgServiceRecord::~DcgServiceRecord() = default;

void DcgServiceRecord::setText(int index, const char* text) {
  if (index < 0 || index >= CG_PROPERTY_COUNT) return;
  if (!text) text = "";
  uint32_t bit = 1u << index;
  const DFccString& cur = property[index];
  if ((presentMask & bit) && cur.buf && std::strcmp(cur.text(), text) == 0) return;
  property[index] = text;
  changedMask |= bit;
  presentMask |= bit;
}

void DcgServiceRecord::setFlag(int index, int flag) { setText(index, flag ? "YES" : "NO"); }

DFccString DcgServiceRecord::get(int index) const {
  if (index < 0 || index >= CG_PROPERTY_COUNT) return DFccString("");
  return property[index];
}
