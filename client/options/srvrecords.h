// The records the server sends inside its answers: the option records of
// an option set (OptQryResp) and the items of a policy set (PSQryResp).
// Their codes, a writer that builds a block of them, and a checked walker
// that steps through a received block.  All numbers big-endian.
//
// Option record: u16 length (the 5 header bytes included), u16 option id,
// u8 force flag, then the value text (server code page, no terminator).
// Policy item: u16 length (the 4 header bytes included), u16 item code,
// then its data; the items 3000, 4000 and 4001 hold items.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define SRVOPT_HDR 5
#define PSITEM_HDR 4

// Policy-item codes.
enum : uint16_t {
  PSI_DOMAIN = 2010,          // text
  PSI_SET = 2020,             // text
  PSI_ACTIVATED = 2030,       // 7-byte date
  PSI_DEFAULT_NAME = 2040,    // text
  PSI_DEFAULT_ID = 2050,      // u32
  PSI_GRACE_ID = 2060,        // u32
  PSI_SET_VALUE1 = 2070,      // u16
  PSI_SET_VALUE2 = 2080,      // u16
  PSI_CLASS = 3000,           // items
  PSI_CLASS_NAME = 3010,      // text
  PSI_CLASS_ID = 3020,        // u32
  PSI_CLASS_DESC = 3030,      // text
  PSI_CLASS_TECHNIQUE = 3040, // u8
  PSI_CLASS_VALUE = 3050,     // u16
  PSI_CLASS_FLAG1 = 3060,     // u8
  PSI_CLASS_TEXT = 3070,      // text
  PSI_CLASS_FLAG2 = 3080,     // u8
  PSI_BACKUP_CG = 4000,       // items
  PSI_ARCHIVE_CG = 4001,      // items
  PSI_CG_NAME = 4010,         // text
  PSI_CG_ID = 4020,           // u32
  PSI_CG_FREQUENCY = 4030,    // u16
  PSI_CG_VALUE1 = 4040,       // u16, backup
  PSI_CG_VALUE2 = 4050,
  PSI_CG_VALUE3 = 4060,
  PSI_CG_VALUE4 = 4070,
  PSI_CG_ARCHVALUE = 4080,    // u16, archive
  PSI_CG_SERIALIZATION = 4090,// u8
  PSI_CG_MODE = 4100,         // u8
  PSI_CG_DESTINATION = 4110,  // text
  PSI_CG_LANFREE = 4120,      // u8
};

// Builds a block of option records or policy items.  Lengths are checked:
// a record or item that would pass 65,535 bytes marks the writer failed.
class SrvRecordWriter {
 public:
  // One option record.
  void option(uint16_t id, bool force, const std::string& value);
  // Policy items.
  void text(uint16_t code, const std::string& value);
  void u8(uint16_t code, uint8_t v);
  void u16(uint16_t code, uint16_t v);
  void u32(uint16_t code, uint32_t v);
  void bytes(uint16_t code, const void* p, size_t n);
  // An item that holds items: begin, the inner items, end.
  void begin(uint16_t code);
  void end();
  bool ok() const { return ok_ && open_.empty(); }
  const std::string& data() const { return out_; }
  // Offsets where each top-level item or record starts (for splitting a
  // long block between whole items).
  const std::vector<size_t>& starts() const { return starts_; }

 private:
  void head(uint16_t code, size_t dataLen);
  std::string out_;
  std::vector<size_t> open_;
  std::vector<size_t> starts_;
  bool ok_ = true;
};

// Steps through a block: each call gives the next record or item whose
// header and data lie inside the block.  false at the end or at a record
// shorter than its header or past the block (*bad then set).
struct SrvRecord {
  uint16_t code;               // option id or item code
  uint8_t force;               // option records
  const unsigned char* data;
  size_t len;
};
bool srvNextOption(const unsigned char* block, size_t blockLen, size_t* pos, SrvRecord* out, bool* bad);
bool srvNextItem(const unsigned char* block, size_t blockLen, size_t* pos, SrvRecord* out, bool* bad);
