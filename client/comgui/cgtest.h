// Test help for the set-up program: a fresh host with the memory manager
// and the English catalogue, every box the program shows recorded with the
// button a test chose for it, and an exit that throws.
#pragma once
#include <gtest/gtest.h>
#include <deque>
#include <string>
#include <vector>
#include "bxmem.h"
#include "cgengine.h"
#include "cgmsgbox.h"
#include "cgsetup.h"
#include "hostfixture.h"
#include "nlcat.h"
#include "nlsstr.h"

#ifndef ORVA_BIN_DIR
#error ORVA_BIN_DIR must name the directory of the compiled repository
#endif

namespace cgtest {

struct Box {
  std::string text;
  std::string caption;
  unsigned style;
};
inline std::vector<Box>& boxes() {
  static std::vector<Box> b;
  return b;
}
// Buttons the next boxes answer with; an empty queue answers OK.
inline std::deque<int>& answers() {
  static std::deque<int> a;
  return a;
}
inline int showBox(const char* text, const char* caption, unsigned style) {
  boxes().push_back({text ? text : "", caption ? caption : "", style});
  if (answers().empty()) return CG_ID_OK;
  int a = answers().front();
  answers().pop_front();
  return a;
}

// What ExitProgram's exit throws in tests.
struct Exited {
  int code;
};
inline void throwingExit(int code) { throw Exited{code}; }

// The catalogue's text of a message.
template <class... A>
std::string msg(unsigned num, A... inserts) {
  char buf[NL_OUTBUF_SIZE] = "";
  nlGetMsg(num, buf, inserts...);
  return buf;
}

class CgTest : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(bxmemInit(), 0);
    nlStrTableFill();
    ASSERT_NE(nlGlobalInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    ASSERT_EQ(NLInit(orva::test::hostCopyRepository(ORVA_BIN_DIR).c_str(), 10, nullptr), 0);
    boxes().clear();
    answers().clear();
    cgSetBoxDisplay(showBox);
    cgSetExitFunction(throwingExit);
    cgSetEngineUi(nullptr);
    cgClearEngineUiEvents();
  }
  void TearDown() override {
    cgSetBoxDisplay(nullptr);
    cgSetExitFunction(nullptr);
    cgSetEngineUi(nullptr);
    cgSetAppUi(nullptr);
    nlCloseRepository();
    nlGlobalTerm();
    HostTest::TearDown();
  }
};

}  // namespace cgtest
