// The service record that the wizard fills and the service installer
// sends: 22 texts and two masks, and the constant table that says how
// each property travels to the service utility library.
#pragma once
#include <cstdint>
#include "dfcc.h"

// Service kinds: one bit each, so masks can combine them.
#define CG_KIND_SCHEDULER 1
#define CG_KIND_ACCEPTOR  2
#define CG_KIND_AGENT     4
// Controller modes.
#define CG_MODE_INSTALL 1
#define CG_MODE_REMOVE  2
#define CG_MODE_UPDATE  4

#define CG_PROPERTY_COUNT 22

// Property indexes the installer itself uses.
#define CG_PROP_NAME          0
#define CG_PROP_NODE_PASSWORD 5
#define CG_PROP_MACHINE       6
#define CG_PROP_ACCOUNT       13
#define CG_PROP_ACCOUNT_PW    14
#define CG_PROP_LOCAL         21

// Value types: 0 and 1 are sent as their text; 3 is a flag sent as an
// empty value when the property is "YES" and not sent otherwise.
#define CG_VALUE_FLAG 3

struct DcgServiceProperty {
  int valueId;   // -1: not a value of the library
  int valueType; // -1: none
  int kindMask;  // 0: sent by no kind
};
// Indexes 0 to 21.
extern const DcgServiceProperty cgServiceProperties[CG_PROPERTY_COUNT];

class DcgServiceRecord {
 public:
  // 22 empty texts, both masks 0.
  DcgServiceRecord();
  virtual ~DcgServiceRecord();

  // Nothing changes when the property is present and holds this text
  // (case-sensitive); otherwise it is stored and its bit set in both masks.
  void setText(int index, const char* text);
  // "YES" for a non-zero flag, "NO" for 0, as setText.
  void setFlag(int index, int flag);
  // A copy of the property (an empty text for an index out of range).
  DFccString get(int index) const;

  DFccString property[CG_PROPERTY_COUNT];
  uint32_t changedMask;
  uint32_t presentMask;
};
