// Option records and policy items.
#include "srvrecords.h"

namespace {

// Overwrites two bytes that must already exist, where add16 appends; end() uses it to fill in a
// length.
void put16(std::string& s, size_t at, unsigned v) {
  s[at] = (char)(v >> 8);
  s[at + 1] = (char)v;
}
void add16(std::string& s, unsigned v) {
  s += (char)(v >> 8);
  s += (char)v;
}
unsigned get16(const unsigned char* p) { return (unsigned)p[0] << 8 | p[1]; }

// Moves *pos only on success, so after false it still marks the end or the record that failed, and
// *bad tells which.
bool next(const unsigned char* block, size_t blockLen, size_t* pos, size_t hdr, SrvRecord* out, bool* bad) {
  *bad = false;
  if (*pos >= blockLen) return false;
  if (blockLen - *pos < hdr) {
    *bad = true;
    return false;
  }
  const unsigned char* p = block + *pos;
  size_t len = get16(p);
  // The lower bound also keeps a length of 0 from holding the walk in place and len - hdr from
  // wrapping below zero.
  if (len < hdr || len > blockLen - *pos) {
    *bad = true;
    return false;
  }
  out->code = (uint16_t)get16(p + 2);
  // Only the 5-byte header has a force byte; in a policy item p[4] is already data, or lies past
  // the item.
  out->force = hdr == SRVOPT_HDR ? p[4] : 0;
  // Points into the caller's block, without terminator, and is valid only as long as that block.
  out->data = p + hdr;
  out->len = len - hdr;
  *pos += len;
  return true;
}

}  // namespace

void SrvRecordWriter::head(uint16_t code, size_t dataLen) {
  if (open_.empty()) starts_.push_back(out_.size());
  if (dataLen + PSITEM_HDR > 0xFFFF) ok_ = false;
  add16(out_, (unsigned)(dataLen + PSITEM_HDR));
  add16(out_, code);
}

void SrvRecordWriter::option(uint16_t id, bool force, const std::string& value) {
  if (open_.empty()) starts_.push_back(out_.size());
  if (value.size() + SRVOPT_HDR > 0xFFFF) {
    ok_ = false;
    return;
  }
  add16(out_, (unsigned)(value.size() + SRVOPT_HDR));
  add16(out_, id);
  out_ += (char)(force ? 1 : 0);
  out_ += value;
}

void SrvRecordWriter::text(uint16_t code, const std::string& value) { bytes(code, value.data(), value.size()); }

void SrvRecordWriter::u8(uint16_t code, uint8_t v) { bytes(code, &v, 1); }

void SrvRecordWriter::u16(uint16_t code, uint16_t v) {
  unsigned char b[2] = {(unsigned char)(v >> 8), (unsigned char)v};
  bytes(code, b, 2);
}

void SrvRecordWriter::u32(uint16_t code, uint32_t v) {
  unsigned char b[4] = {(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8), (unsigned char)v};
  bytes(code, b, 4);
}

void SrvRecordWriter::bytes(uint16_t code, const void* p, size_t n) {
  if (n + PSITEM_HDR > 0xFFFF) {
    ok_ = false;
    return;
  }
  head(code, n);
  out_.append((const char*)p, n);
}

void SrvRecordWriter::begin(uint16_t code) {
  head(code, 0);
  // Pushed after head(), which must still find open_ empty to note a top-level start. The length
  // written so far is 4, a placeholder until end().
  open_.push_back(out_.size() - PSITEM_HDR);
}

void SrvRecordWriter::end() {
  if (open_.empty()) {
    ok_ = false;
    return;
  }
  size_t at = open_.back();
  open_.pop_back();
  // Covers the item's header and everything nested in it: 4 + 6 + 5 gives 15. The innermost open
  // item is closed first.
  size_t len = out_.size() - at;
  if (len > 0xFFFF) ok_ = false;
  else put16(out_, at, (unsigned)len);
}

bool srvNextOption(const unsigned char* block, size_t blockLen, size_t* pos, SrvRecord* out, bool* bad) {
  return next(block, blockLen, pos, SRVOPT_HDR, out, bad);
}

bool srvNextItem(const unsigned char* block, size_t blockLen, size_t* pos, SrvRecord* out, bool* bad) {
  return next(block, blockLen, pos, PSITEM_HDR, out, bad);
}
