// A raw client for the server's tests: hand-built verbs (sent over
// orva::test::RawConnection) and the few client-side steps of the handshake.  Verbs here are
// put together byte by byte from the layouts, not with the codec, so that a
// fault shared by the codec and the server still shows.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>
#include "des.h"
#include "verbs_signon.h"

namespace rawc {

using Bytes = std::vector<unsigned char>;

inline void put16(Bytes& b, size_t at, unsigned v) {
  b[at] = (unsigned char)(v >> 8);
  b[at + 1] = (unsigned char)v;
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v & 0xFFFF);
}
inline unsigned get16(const Bytes& b, size_t at) { return (unsigned)b[at] << 8 | b[at + 1]; }
inline uint32_t get32(const Bytes& b, size_t at) {
  return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}

// A short verb: fixed part (zeroed, length `fixed`) and texts appended in
// order, each with its reference at the given offset.
struct VerbBuilder {
  Bytes b;
  uint32_t data;
  VerbBuilder(unsigned code, uint32_t fixed) : b(fixed, 0), data(fixed) { b[2] = (unsigned char)code, b[3] = 0xA5; }
  VerbBuilder& text(size_t refAt, const std::string& t) {
    put16(b, refAt, (unsigned)(b.size() - data));
    put16(b, refAt + 2, (unsigned)t.size());
    b.insert(b.end(), t.begin(), t.end());
    return *this;
  }
  VerbBuilder& bytes(size_t refAt, const unsigned char* p, size_t n) {
    put16(b, refAt, (unsigned)(b.size() - data));
    put16(b, refAt + 2, (unsigned)n);
    b.insert(b.end(), p, p + n);
    return *this;
  }
  // hl and ll one after the other; with shift, hl's reference covers ll's
  // first byte (the separator rule).
  VerbBuilder& names(size_t hlAt, size_t llAt, const std::string& hl, const std::string& ll, bool shift = true) {
    unsigned at = (unsigned)(b.size() - data);
    unsigned s = shift ? 1 : 0;
    put16(b, hlAt, at);
    put16(b, hlAt + 2, (unsigned)hl.size() + s);
    put16(b, llAt, at + (unsigned)hl.size() + s);
    put16(b, llAt + 2, (unsigned)ll.size() - s);
    b.insert(b.end(), hl.begin(), hl.end());
    b.insert(b.end(), ll.begin(), ll.end());
    return *this;
  }
  VerbBuilder& raw(const std::string& t) {
    b.insert(b.end(), t.begin(), t.end());
    return *this;
  }
  VerbBuilder& u32(size_t at, uint32_t v) {
    put32(b, at, v);
    return *this;
  }
  VerbBuilder& u8(size_t at, unsigned v) {
    b[at] = (unsigned char)v;
    return *this;
  }
  VerbBuilder& u16(size_t at, unsigned v) {
    put16(b, at, v);
    return *this;
  }
  Bytes done() {
    put16(b, 0, (unsigned)b.size());
    return b;
  }
};

// Verbs laid end to end, as one write sends them.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes bare(unsigned code) { return Bytes{0x00, 0x04, (unsigned char)code, 0xA5}; }

// The text a reference at refAt points to in a verb whose data area is at data.
inline std::string refText(const Bytes& v, size_t refAt, size_t data) {
  size_t off = get16(v, refAt), len = get16(v, refAt + 2);
  if (data + off + len > v.size()) return "<past the end>";
  return std::string(v.begin() + (long)(data + off), v.begin() + (long)(data + off + len));
}
inline uint64_t get64(const Bytes& b, size_t at) { return (uint64_t)get32(b, at) << 32 | get32(b, at + 4); }
inline uint32_t code(const Bytes& v) { return v.size() >= 12 && v[2] == 8 ? get32(v, 4) : v.size() >= 4 ? v[2] : 0; }

// ---- the object layer's verbs, byte by byte ----

inline Bytes endTxn(unsigned vote, unsigned reason = 0) {
  return Bytes{0x00, 0x06, 0x13, 0xA5, (unsigned char)vote, (unsigned char)reason};
}
inline Bytes beginTxnEnhanced(uint32_t high, uint32_t low) {
  return VerbBuilder(196, 20).u32(4, high).u32(8, low).done();
}
// Data (7): the bytes after the header.
inline Bytes data(const std::string& bytes) { return VerbBuilder(7, 4).raw(bytes).done(); }
// ExtendedData (0x100).
inline Bytes extData(const std::string& bytes) {
  Bytes v{0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0};
  v.insert(v.end(), bytes.begin(), bytes.end());
  put32(v, 8, (uint32_t)v.size());
  return v;
}
// FSAdd (176): data area at 35.
inline Bytes fsAdd(const std::string& name, const std::string& type = "NTFS", unsigned delim = '\\') {
  return VerbBuilder(176, 35).text(4, name).text(8, type).text(12, std::string(8, '\x01')).u8(16, delim).u16(17, 1252)
      .u32(19, 0).u32(23, 1000).u32(27, 0).u32(31, 5000).done();
}
// FSQry (179): data area at 12.
inline Bytes fsQry(const std::string& node, const std::string& pattern) {
  return VerbBuilder(179, 12).text(4, node).text(8, pattern).done();
}
// BackIns (141, data at 43) or BackInsEnhanced (198, data at 79).
inline Bytes backIns(uint32_t fsid, unsigned type, const std::string& hl, const std::string& ll, uint32_t mc,
                     uint32_t cg, const std::string& attrs, uint32_t size, bool enhanced = true,
                     const std::string& owner = "") {
  VerbBuilder v(enhanced ? 198 : 141, enhanced ? 79 : 43);
  v.u32(4, fsid).u8(8, type).names(9, 13, hl, ll).u32(17, cg).u32(21, mc).text(25, owner).text(29, attrs);
  v.u32(33, 0).u32(37, size).u8(42, 1);
  return v.done();
}
// ArchIns (137): data area at 47.
inline Bytes archIns(uint32_t fsid, const std::string& hl, const std::string& ll, uint32_t mc, uint32_t cg,
                     const std::string& desc, const std::string& attrs, uint32_t size) {
  VerbBuilder v(137, 47);
  v.u32(4, fsid).u8(8, 1).names(9, 13, hl, ll).u32(17, cg).u32(21, mc).text(25, "").text(29, desc).text(33, attrs);
  v.u32(37, 0).u32(41, size).u8(46, 1);
  return v.done();
}
// BackDel (140): data area at 21.
inline Bytes backDel(uint32_t fsid, unsigned type, const std::string& hl, const std::string& ll, uint32_t cg) {
  return VerbBuilder(140, 21).u32(4, fsid).u8(8, type).names(9, 13, hl, ll).u32(17, cg).done();
}
// BackUpd (145): data area at 31; the attribute block only.
inline Bytes backUpd(uint32_t fsid, unsigned type, const std::string& hl, const std::string& ll, uint32_t cg,
                     const std::string& attrs) {
  VerbBuilder v(145, 31);
  v.u32(4, fsid).u8(8, type).names(9, 13, hl, ll).u32(17, cg).u16(21, 2).text(27, attrs);
  return v.done();
}
// BackQry (71, data at 43) or BackQryEnhanced3 (extended 0x3F00, data at 80).
inline Bytes backQry(const std::string& node, uint32_t fsid, unsigned type, const std::string& hl,
                     const std::string& ll, unsigned selector, bool enhanced3 = false) {
  if (!enhanced3) {
    VerbBuilder v(71, 43);
    v.text(4, node).u32(8, fsid).u8(12, type).names(13, 17, hl, ll).u32(21, 0).u32(25, 0).text(29, "");
    v.u8(33, selector).u8(35, 1);
    return v.done();
  }
  // The extended layout: everything 8 bytes later, the header 12 bytes.
  VerbBuilder v(0, 80);
  v.b[0] = 0, v.b[1] = 0, v.b[2] = 8, v.b[3] = 0xA5;
  put32(v.b, 4, 0x3F00);
  v.text(12, node).u32(16, fsid).u8(20, type).names(21, 25, hl, ll).u32(29, 0).u32(33, 0).text(37, "");
  v.u8(41, selector).u8(59, 1);
  put32(v.b, 8, (uint32_t)v.b.size());
  return v.b;
}
// ArchQry (70): data area at 67.
inline Bytes archQry(const std::string& node, uint32_t fsid, const std::string& hl, const std::string& ll,
                     const std::string& desc) {
  VerbBuilder v(70, 67);
  v.text(4, node).u32(8, fsid).u8(12, 1).names(13, 17, hl, ll).u32(21, 0).u32(25, 0).text(29, "");
  v.text(62, desc);
  return v.done();
}
// ObjRtrv (72): data area at 10.
inline Bytes objRtrv(const std::vector<uint64_t>& ids, unsigned kind = 11) {
  std::string list;
  for (uint64_t id : ids)
    for (int i = 7; i >= 0; --i) list += (char)(id >> (8 * i));
  return VerbBuilder(72, 10).u8(4, kind).u8(5, 1).text(6, list).done();
}
// NoQueryRestore (83): data area at 58; the name list holds one pair.
inline Bytes noQueryRestore(const std::string& node, uint32_t fsid, const std::string& hl, const std::string& ll,
                            const std::string& block, bool restart = false, unsigned mount = 2,
                            const std::string& owner = "") {
  VerbBuilder v(83, 58);
  v.text(4, node).u32(8, fsid).u8(12, 5).text(13, owner).u8(27, mount).u16(28, 1);
  v.u16(30, (unsigned)(v.b.size() - 58));
  std::string list;
  list += (char)(hl.size() >> 8), list += (char)hl.size(), list += hl;
  list += (char)(ll.size() >> 8), list += (char)ll.size(), list += ll;
  v.raw(list);
  v.u8(33, restart ? 1 : 0).u32(34, 2097152).u32(38, 65536);
  v.u16(42, (unsigned)(v.b.size() - 58)).u16(44, (unsigned)block.size()).raw(block);
  return v.done();
}
inline Bytes endTxnResp(unsigned first = 1, unsigned second = 0) {
  return Bytes{0x00, 0x06, 0x54, 0xA5, (unsigned char)first, (unsigned char)second};
}
inline Bytes confirmRespNum(unsigned answer, unsigned count = 0) {
  return Bytes{0x00, 0x07, 0x56, 0xA5, (unsigned char)answer, (unsigned char)(count >> 8), (unsigned char)count};
}
inline Bytes mediaMountResp(unsigned answer) { return Bytes{0x00, 0x05, 0x58, 0xA5, (unsigned char)answer}; }
// VB_RestoreQry (98): data area at 20.
inline Bytes restoreQry(const std::string& node, const std::string& owner = "") {
  return VerbBuilder(98, 20).text(4, node).text(8, owner).done();
}
// CancelRestore (100): 26 bytes.
inline Bytes cancelRestore(uint32_t id, const Bytes& date7) {
  VerbBuilder v(100, 26);
  v.u32(4, id);
  for (size_t i = 0; i < 7 && i < date7.size(); ++i) v.b[8 + i] = date7[i];
  return v.done();
}
inline Bytes optQry() { return VerbBuilder(162, 16).done(); }
inline Bytes psQry(const std::string& name) { return VerbBuilder(160, 8).text(4, name).done(); }
// CSQryPending (32): data area at 20.
inline Bytes csQryPending(const std::string& node) {
  return VerbBuilder(32, 20).text(4, node).u32(8, 0).done();
}
// CSStartOp (34, data at 19) and CSResults (35, data at 25): the schedule
// name is placed before the node.
inline Bytes csStart(const std::string& node, const std::string& sched, const Bytes& window7, bool results = false,
                     uint32_t result = 0) {
  VerbBuilder v(results ? 35 : 34, results ? 25 : 19);
  v.text(8, sched).text(4, node);
  for (size_t i = 0; i < 7; ++i) v.b[12 + i] = window7[i];
  if (results) v.u16(19, result == 0 ? 1 : 0).u32(21, result);
  return v.done();
}
inline Bytes csQrySchedules(const std::string& node) { return VerbBuilder(36, 8).text(4, node).done(); }
// EventLog (224): data area at 30.
inline Bytes eventLog(unsigned msg, unsigned severity, const std::string& inserts, const std::string& text) {
  VerbBuilder v(224, 30);
  v.u16(4, msg).u8(6, severity).u16(7, 1).u8(9, 21).text(10, inserts).text(14, text);
  return v.done();
}

// SignOn (26): data area at 42; texts platform, node, owner, language.
inline Bytes signOn(const std::string& node, unsigned clientType = 4, unsigned form = 2,
                    const std::string& platform = "WinNT") {
  VerbBuilder v(26, 42);
  v.u8(4, form == 1 ? 0x67 : 0x66).text(5, platform).u8(9, clientType).u8(10, form).text(11, node).text(15, "");
  v.u8(19, 1).text(20, "").u8(24, 0).u8(25, 0);
  v.b[26] = 0xDD;  // client capability bits 0, 1, 3, 4, 5, 7 / 8, 9, 10, 11, 13
  v.b[27] = 0xF4;
  return v.done();
}

// SignOnEnhanced (27): data area at 33.
inline Bytes signOnEnhanced(const std::string& secondId = "") {
  VerbBuilder v(27, 33);
  v.u16(4, 4).u16(6, 1).u16(8, 1).u16(10, 0).text(12, "5.00").u8(16, 1);
  if (!secondId.empty()) v.text(17, secondId).u16(21, 14);
  return v.done();
}

// ---- the client's side of the handshake, written out with the cipher ----

// The key a client derives: the password upper-cased (ASCII here),
// converted to the server's code page, through the cipher's key derivation.
inline void keyOf(const std::string& password, int codePage, unsigned char key[8]) {
  std::string t = password;
  for (char& c : t)
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  cuConvertToServerCP(codePage, t.data(), t.size());
  desObj* d = new_DesObj();
  desKeyFromText(d, t.data(), t.size(), key);
  delete_DesObj(d);
}

inline void cbc(int mode, const unsigned char key[8], const unsigned char iv[8], unsigned char* data, size_t n,
                size_t room = 0) {
  unsigned char chain[8];
  std::memcpy(chain, iv, 8);
  desObj* d = new_DesObj();
  desCipher(d, mode, key, chain, data, n, room ? room : n);
  delete_DesObj(d);
}

struct Handshake {
  unsigned char key[8];
  unsigned char sessionKey[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char challenge[8] = {9, 10, 11, 12, 13, 14, 15, 16};
  unsigned char serverChallenge[8] = {};
  // E_K(sessionKey | challenge).
  void firstBlock(unsigned char out[16]) const {
    std::memcpy(out, sessionKey, 8);
    std::memcpy(out + 8, challenge, 8);
    cbc(DES_ENCRYPT, key, cuHandshakeInput, out, 16);
  }
  // Opens the server's answer; true when it echoes the challenge.
  bool openAnswer(const unsigned char* in16) {
    unsigned char w[16];
    std::memcpy(w, in16, 16);
    cbc(DES_DECRYPT, key, cuHandshakeInput, w, 16);
    std::memcpy(serverChallenge, w + 8, 8);
    return std::memcmp(w, challenge, 8) == 0;
  }
  void proof(unsigned char out[8]) const {
    std::memcpy(out, serverChallenge, 8);
    cbc(DES_ENCRYPT, sessionKey, cuHandshakeInput, out, 8);
  }
  // A VerUpd password as it travels with the authentication variant 1.
  Bytes seal(const std::string& password, int codePage = CP_ASCII) const {
    std::string t = password;
    for (char& c : t)
      if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    cuConvertToServerCP(codePage, t.data(), t.size());
    Bytes b(t.begin(), t.end());
    b.resize((b.size() + 7) / 8 * 8);
    cbc(DES_ENCRYPT, sessionKey, cuVerUpdChain, b.data(), t.size(), b.size());
    b.resize(t.size());
    return b;
  }
};

}  // namespace rawc
