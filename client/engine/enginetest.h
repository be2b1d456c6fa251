// Test support for the engine tests: a fixture with the base pieces the
// engine needs (memory, pools, the thread layer, a captured trace, a
// process option object), files on the host's drive C: by Windows name,
// and byte helpers.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>
#include <fstream>
#include "bxmem.h"
#include "msgcomp.h"
#include "nlcat.h"
#include "osinfo.h"
#include "hostfixture.h"
#include "mempool.h"
#include "optblock.h"
#include "orva/host.h"
#include "psthread.h"
#include "trace.h"

namespace enginetest {

using Bytes = std::vector<unsigned char>;

// A static inside an inline function is one object for the whole program, so every test source
// including this header shares the same text.
inline std::string& traceText() {
  static std::string t;
  return t;
}
inline std::mutex& traceMutex() {
  static std::mutex m;
  return m;
}
// Appends phase 1 text only, under the lock, since threads of the engine may trace at the same
// time as a test reads.
inline int traceSink(int phase, const char* text, void*) {
  if (phase == 1 && text) {
    std::lock_guard<std::mutex> g(traceMutex());
    traceText() += text;
  }
  return 0;
}
// Returns a copy made under the lock, so that a test can search it while tracing goes on.
inline std::string traced() {
  std::lock_guard<std::mutex> g(traceMutex());
  return traceText();
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on each
// run; each byte is the low 8 bits of one draw.
inline Bytes randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = (unsigned char)rng();
  return out;
}

// {0x0A, 0xFF} gives "0A FF"; the last space is dropped, and no bytes give an empty string.
inline std::string hex(const Bytes& b) {
  std::string s;
  char x[4];
  for (unsigned char c : b) {
    snprintf(x, sizeof x, "%02X ", c);
    s += x;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

class EngineTest : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    psThreadInit(1);
    ASSERT_EQ(bxmemInit(), 0);
    mpInit();
    {
      // The lock ends with this block, before the trace starts: the sink takes the same mutex,
      // which is not recursive.
      std::lock_guard<std::mutex> g(traceMutex());
      traceText().clear();
    }
    ASSERT_EQ(traceInit(), 0);
    traceSetConsoleSink(traceSink, nullptr);
    ASSERT_EQ(traceOpenFile("CONSOLE"), 0);
    traceNoConsoleEcho();
    options_ = new_OptionObject(ctCLBackup, nullptr);
    ASSERT_NE(options_, nullptr);
    optSetProcessOptionObject(options_);
    mkdir((host_ + "/drive_c").c_str(), 0700);
  }
  void TearDown() override {
    if (catalogue_) {
      nlCloseRepository();
      nlGlobalTerm();
    }
    psSetOsOptViewProvider(nullptr);
    // The process-wide pointer is cleared before the object behind it is deleted.
    optSetProcessOptionObject(nullptr);
    delete_OptionObject(options_);
    memset(traceFlags, 0, sizeof traceFlags);
    memset(testFlags, 0, sizeof testFlags);
    traceClose();
    traceTerm();
    mpTerm();
    HostTest::TearDown();
  }
  optionBlock* block() { return optGetOptionBlock(options_); }
  // A catalogue compiled from the source lines, open as the repository.
  void openCatalogue(const std::string& source) {
    ASSERT_NE(nlGlobalInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    // Set as soon as the global part is up, so that TearDown closes it even when a later assertion
    // leaves early.
    catalogue_ = true;
    std::vector<uint8_t> bytes;
    msgCompileError err;
    ASSERT_EQ(msgCompile(source, &bytes, &err), 0) << err.line << ": " << err.text;
    std::string repo = hostLinuxPath("C:\\repo.txt");
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // NLInit opens it.
    std::ofstream(repo, std::ios::binary | std::ios::trunc)
        .write((const char*)bytes.data(), (std::streamsize)bytes.size());
    ASSERT_EQ(NLInit("C:\\repo.txt", 10, nullptr), 0);
  }
  // The option block as the operating-system layer reads it (EVENTLOGGING
  // and the service flag).
  static int optView(osOptView* v) {
    // The view gets pointers into the live option block, so an option changed later by a test is
    // seen without a new call; without a block it returns 0.
    optionBlock* b = optGetCurrentOptionBlock();
    if (!b) return 0;
    v->bRunAsService = &b->bRunAsService;
    v->replace = &b->replace;
    v->bEventLogging = &b->bEventLogging;
    v->bClusterNode = &b->bClusterNode;
    v->useUnicodeFileNames = &b->useUnicodeFileNames;
    static int32_t clientType = 0;
    v->clitype = &clientType;
    return 1;
  }
  bool catalogue_ = false;
  // The Linux path of a name on C: ("C:\a\b" -> <host>/drive_c/a/b).
  std::string linuxPath(const std::string& win) {
    // Drops "C:\", so the name needs at least these three characters.
    std::string rest = win.substr(3);
    for (char& c : rest)
      if (c == '\\') c = '/';
    return host_ + "/drive_c/" + rest;
  }
  void writeFile(const std::string& win, const Bytes& data) {
    std::string p = linuxPath(win);
    // The 9 is the length of "/drive_c/", so the search starts inside the name: "C:\a\b\f" creates
    // a, then a/b. An mkdir that fails because the directory exists is ignored.
    for (size_t s = p.find('/', host_.size() + 9); s != std::string::npos; s = p.find('/', s + 1))
      mkdir(p.substr(0, s).c_str(), 0700);
    FILE* f = fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr) << p;
    // Empty data still creates an empty file.
    if (!data.empty()) fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  }
  Bytes readFile(const std::string& win) {
    std::string s = orva::test::readFile(linuxPath(win));
    return Bytes(s.begin(), s.end());
  }
  // True for a directory as well as for a file.
  bool exists(const std::string& win) {
    struct stat st;
    return stat(linuxPath(win).c_str(), &st) == 0;
  }
  optionObject* options_ = nullptr;
};

}  // namespace enginetest
