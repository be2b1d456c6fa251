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
