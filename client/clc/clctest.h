// Test support for the front end: a fresh host, the memory manager and
// pools, the message catalogue with every printed message captured, a
// process option object, a clean command record, an exit that throws,
// standard input fed from a text, and files by Windows name.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include "bxcparse.h"
#include "bxmem.h"
#include "clcutil.h"
#include "hostfixture.h"
#include "mempool.h"
#include "nlcat.h"
#include "optblock.h"
#include "osinfo.h"
#include "orva/host.h"
#include "psthread.h"
#include "trace.h"

#ifndef ORVA_BIN_DIR
#error ORVA_BIN_DIR must name the directory of the compiled repository
#endif

namespace clctest {

// What bxcExit throws in tests.
struct ExitCalled {
  int code;
};
inline void throwingExit(int code) { throw ExitCalled{code}; }

inline std::string& captured() {
  static std::string s;
  return s;
}
inline void capture(const char* text) { captured() += text ? text : ""; }
inline std::string& traced() {
  static std::string s;
  return s;
}
inline int traceSink(int phase, const char* text, void*) {
  if (phase == 1 && text) traced() += text;
  return 0;
}

// The catalogue's text of a message, as the capture receives it.
inline std::string msg(unsigned num, ...) {
  char buf[NL_OUTBUF_SIZE] = "";
  va_list ap;
  va_start(ap, num);
  nlVSPrintMsg(buf, num, ap);
  va_end(ap);
  return buf;
}

// Standard input from a text (the end of input after it).
class StdinFeed {
 public:
  StdinFeed() { saved_ = dup(0); }
  ~StdinFeed() {
    if (saved_ >= 0) {
      dup2(saved_, 0);
      close(saved_);
    }
    clearerr(stdin);
    __fpurge(stdin);
  }
  void feed(const std::string& text) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Small texts only: the pipe holds them before anyone reads.
    ASSERT_LT(text.size(), 60000u);
    ASSERT_EQ(write(p[1], text.data(), text.size()), (ssize_t)text.size());
    close(p[1]);
    dup2(p[0], 0);
    close(p[0]);
    clearerr(stdin);
    __fpurge(stdin);
  }

 private:
  int saved_ = -1;
};

class ClcTest : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    psThreadInit(1);
    ASSERT_EQ(bxmemInit(), 0);
    mpInit();
    traced().clear();
    ASSERT_EQ(traceInit(), 0);
    traceSetConsoleSink(traceSink, nullptr);
    ASSERT_EQ(traceOpenFile("CONSOLE"), 0);
    traceNoConsoleEcho();
    ASSERT_NE(nlGlobalInit(capture, capture, capture, capture, capture, capture, capture, capture, capture), nullptr);
    ASSERT_EQ(NLInit(orva::test::hostCopyRepository(ORVA_BIN_DIR).c_str(), 10, nullptr), 0);
    options_ = new_OptionObject(ctCLBackup, nullptr);
    ASSERT_NE(options_, nullptr);
    optSetProcessOptionObject(options_);
    std::memset(&bxcCommand, 0, sizeof bxcCommand);
    bxcCommand.input = stdin;
    bxcCommand.verboseOutput = 1;
    bxcCommand.ppMode = 1;
    bxcSetExitFunction(throwingExit);
    captured().clear();
  }
  void TearDown() override {
    bxcDropOperands(&bxcCommand);
    clcFreeList(&bxcCommand.operands, 0, 0);
    bxcCloseMacros(&bxcCommand, 0);
    bxcParseTerm();
    std::memset(&bxcCommand, 0, sizeof bxcCommand);
    bxcSetExitFunction(nullptr);
    if (nlsGlobal* g = nlGetGlobal()) g->schedMode = 0;
    optSetProcessOptionObject(nullptr);
    delete_OptionObject(options_);
    nlCloseRepository();
    nlGlobalTerm();
    std::memset(traceFlags, 0, sizeof traceFlags);
    traceClose();
    traceTerm();
    hostConsoleUseTerminal();
    psOsInfoReset();
    mpTerm();
    HostTest::TearDown();
  }
  optionBlock* block() { return optGetOptionBlock(options_); }
  // Writes a file on C: by Windows name.
  std::string writeFile(const std::string& windowsName, const std::string& text) {
    std::string p = hostLinuxPath(windowsName);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return windowsName;
  }
  // A first command from an argument vector (element 0 is the program).
  int parseArgs(std::vector<std::string> args) {
    args_ = std::move(args);
    args_.insert(args_.begin(), "bxc");
    argv_.clear();
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    bxcCommand.line[0] = '\0';
    captured().clear();
    return bxcParseCommand((int)args_.size(), argv_.data());
  }
  // A later command: the line comes from a macro file.
  int parseLine(const std::string& line) {
    bxcCloseMacros(&bxcCommand, 0);
    std::string name = "C:\\line" + std::to_string(++lines_) + ".mac";
    writeFile(name, line + "\n");
    EXPECT_EQ(bxcOpenMacro(&bxcCommand, name.c_str()), 0);
    captured().clear();
    return bxcParseCommand(0, nullptr);
  }
  std::vector<std::string> operands() const {
    std::vector<std::string> v;
    for (int i = 0; i < bxcCommand.operandCount; ++i) v.push_back(bxcCommand.operands[i]);
    return v;
  }

  optionObject* options_ = nullptr;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  int lines_ = 0;
};

}  // namespace clctest
