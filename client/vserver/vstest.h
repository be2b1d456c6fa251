// Test helpers of the virtual server: volume files and tape images written
// straight from the backup-set layouts, and verb bytes built by hand.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "commtest.h"
#include "orva/hosttape.h"
#include "orvawin.h"
#include "win/wintape.h"

namespace vstest {

inline std::string be16(unsigned v) { return std::string{(char)(v >> 8), (char)v}; }
inline std::string be32(unsigned v) {
  return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}

// A verb with the 4-byte header (code < 256) around body bytes 4...
inline std::string shortVerb(unsigned code, const std::string& body) {
  std::string v = be16((unsigned)(4 + body.size())) + (char)code + '\xA5' + body;
  return v;
}
// A verb with the 12-byte header around body bytes 12...
inline std::string extVerb(unsigned code, const std::string& body) {
  return std::string("\0\0\x08\xA5", 4) + be32(code) + be32((unsigned)(12 + body.size())) + body;
}

// Puts a string reference (offset at o, length at l) into a fixed part and
// appends the text to the data area.
struct VerbBuilder {
  std::string fixed;
  std::string data;
  explicit VerbBuilder(size_t fixedSize) : fixed(fixedSize, '\0') {}
  void put8(size_t at, unsigned v) { fixed[at] = (char)v; }
  void put16(size_t at, unsigned v) {
    fixed[at] = (char)(v >> 8);
    fixed[at + 1] = (char)v;
  }
  void put32(size_t at, unsigned v) {
    for (int i = 0; i < 4; ++i) fixed[at + i] = (char)(v >> (24 - 8 * i));
  }
  void str(size_t o, size_t l, const std::string& text) {
    put16(o, (unsigned)data.size());
    put16(l, (unsigned)text.size());
    data += text;
  }
  // Extended header with code; the length covers fixed part and data.
  std::string ext(unsigned code) {
    std::string v = fixed + data;
    v.replace(0, 12, std::string("\0\0\x08\xA5", 4) + be32(code) + be32((unsigned)v.size()));
    return v;
  }
  std::string shortv(unsigned code) {
    std::string v = fixed + data;
    v.replace(0, 4, be16((unsigned)v.size()) + (char)code + '\xA5');
    return v;
  }
};

// ObjectSetInsNorm (0x1100): description (35, 37), data area at 122.
inline std::string objectSetInsNorm(const std::string& description) {
  VerbBuilder b(122);
  b.put8(12, 1);
  b.str(35, 37, description);
  return b.ext(0x1100);
}
// ObjectInsNorm (0x1000): type at 35; fs (26, 28), hl (36, 38), ll (40, 42),
// data area at 149.
inline std::string objectInsNorm(unsigned type, const std::string& fs, const std::string& hl,
                                 const std::string& ll) {
  VerbBuilder b(149);
  b.put8(35, type);
  b.str(26, 28, fs);
  b.str(36, 38, hl);
  b.str(40, 42, ll);
  return b.ext(0x1000);
}
inline std::string framedData(const std::string& bytes) { return extVerb(0x200, bytes); }
inline std::string endFramedData() { return extVerb(0x300, ""); }
inline std::string objectSetTOC() { return extVerb(0x1200, std::string(4, '\0')); }

// Writes a host file through the platform's files.
inline void writeHostFile(const char* name, const std::string& bytes) {
  HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(h, bytes.data(), (DWORD)bytes.size(), &put, nullptr));
  ASSERT_EQ(put, bytes.size());
  CloseHandle(h);
}

// An 80-byte label block: the identifier in EBCDIC, blanks (0x40) after it.
inline std::string label(const char* id) {
  static const struct {
    const char* ascii;
    const char* ebcdic;
  } kIds[] = {{"VOL1", "\xE5\xD6\xD3\xF1"}, {"HDR1", "\xC8\xC4\xD9\xF1"}, {"HDR2", "\xC8\xC4\xD9\xF2"},
              {"UHL1", "\xE4\xC8\xD3\xF1"}, {"EOF1", "\xC5\xD6\xC6\xF1"}};
  std::string b(80, '\x40');
  for (const auto& k : kIds)
    if (strcmp(k.ascii, id) == 0) b.replace(0, 4, k.ebcdic);
  return b;
}

// A tape image: records (an empty string is a filemark), rewound.
inline void makeTape(const std::string& name, const std::vector<std::string>& records) {
  HostTapeConfig cfg;
  cfg.name = name;
  ASSERT_TRUE(hostTapeCreate(cfg));
  std::string dev = "\\\\.\\" + name;
  HANDLE h = CreateFileA(dev.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  for (const std::string& r : records) {
    if (r.empty()) {
      ASSERT_EQ(WriteTapemark(h, TAPE_FILEMARKS, 1, FALSE), (DWORD)NO_ERROR);
    } else {
      DWORD put = 0;
      ASSERT_TRUE(WriteFile(h, r.data(), (DWORD)r.size(), &put, nullptr));
    }
  }
  ASSERT_EQ(SetTapePosition(h, TAPE_REWIND, 0, 0, 0, FALSE), (DWORD)NO_ERROR);
  CloseHandle(h);
}

}  // namespace vstest

#include <map>
#include "commobj.h"
#include "mempool.h"
#include "scriptcomm.h"
#include "vssess.h"

namespace vstest {

// Splits a byte stream into verbs (either header).
inline std::vector<std::string> splitVerbs(const std::string& bytes) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at + 4 <= bytes.size()) {
    const unsigned char* p = (const unsigned char*)bytes.data() + at;
    size_t len = p[2] == 8 && at + 12 <= bytes.size()
                     ? ((size_t)p[8] << 24 | (size_t)p[9] << 16 | (size_t)p[10] << 8 | p[11])
                     : ((size_t)p[0] << 8 | p[1]);
    if (len < 4 || at + len > bytes.size()) break;
    out.push_back(bytes.substr(at, len));
    at += len;
  }
  return out;
}
inline unsigned codeOf(const std::string& verb) {
  const unsigned char* p = (const unsigned char*)verb.data();
  if (verb.size() >= 12 && p[2] == 8) return (unsigned)p[4] << 24 | (unsigned)p[5] << 16 | (unsigned)p[6] << 8 | p[7];
  return verb.size() >= 3 ? p[2] : 0;
}

// The client's answers to a volume request.
inline std::string getVolumeInfoResp(unsigned devClass, const std::string& name) {
  VerbBuilder b(38);
  b.put8(12, 1);
  b.put8(13, devClass);
  b.str(14, 16, name);
  return b.ext(0x10001);
}
inline std::string confirmRespNum(bool yes) { return shortVerb(86, std::string(1, yes ? 1 : 2)); }

// A vssess over the scripted method, already open, with a client that
// names volumes when asked and answers chosen verbs of the server.
class VsSessionTest : public commtest::CommFixture {
 protected:
  void SetUp() override {
    CommFixture::SetUp();
    c_ = new_CommObj(pool_);
    ASSERT_NE(c_, nullptr);
    ASSERT_EQ(commLoad(c_, COMM_SCRIPTED), 0);
    scriptCommAttach(c_, &sc_);
    ASSERT_EQ(commOpen(c_), 0);
    s_ = new vssess(c_);
    ASSERT_EQ(s_->sessInit(), 0);
    s_->setOpened();
    sc_.onSend = [this](scriptComm& sc, const std::string& flushed) { answer(sc, flushed); };
  }
  void TearDown() override {
    delete s_;
    CommFixture::TearDown();
  }
  void answer(scriptComm& sc, const std::string& flushed) {
    for (const std::string& v : splitVerbs(flushed)) {
      unsigned code = codeOf(v);
      if (code == 0x10000 && v.size() >= 15) {
        unsigned seq = (unsigned char)v[14];
        prompts_.push_back("GetVolumeInfo " + std::to_string((unsigned char)v[13]) + " " + std::to_string(seq));
        auto it = volumes_.find(seq);
        if (it != volumes_.end()) sc.addInput(getVolumeInfoResp(it->second.first, it->second.second));
        continue;
      }
      if (code == 9) {
        prompts_.push_back("Confirm");
        sc.addInput(confirmRespNum(confirmYes_ && volumes_.count(nextConfirmSeq()) != 0));
        continue;
      }
      for (auto& r : replies_)
        if (!r.used && r.code == code) {
          r.used = true;
          sc.addInput(r.bytes);
          break;
        }
    }
  }
  // The sequence number a Confirm is about: one past the last asked.
  unsigned nextConfirmSeq() {
    unsigned last = 0;
    for (const std::string& p : prompts_)
      if (p.rfind("GetVolumeInfo", 0) == 0) last = (unsigned)std::stoul(p.substr(p.rfind(' ') + 1));
    return last + 1;
  }
  std::vector<std::string> sentVerbs() { return splitVerbs(sc_.written); }

  struct Reply {
    unsigned code;
    std::string bytes;
    bool used;
  };
  scriptComm sc_;
  commObj* c_ = nullptr;
  vssess* s_ = nullptr;
  std::map<unsigned, std::pair<unsigned, std::string>> volumes_;  // seq -> class, name
  std::vector<Reply> replies_;
  std::vector<std::string> prompts_;
  bool confirmYes_ = true;
};

}  // namespace vstest
