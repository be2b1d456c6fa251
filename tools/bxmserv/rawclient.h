// A raw client for the server's tests: hand-built verbs (sent over
// orva::test::RawConnection) and the few client-side steps of the handshake.  Verbs here are
// put together byte by byte from the layouts, not with the codec, so that a
// fault shared by the codec and the server still shows.
#pragma once
#include <cstdint>
#include <cstring>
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

inline Bytes bare(unsigned code) { return Bytes{0x00, 0x04, (unsigned char)code, 0xA5}; }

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
