// A test on a fresh host with the engine's heap and a chosen ANSI code page
// (1252 at the start; every code page goes back to the host's at the end).
#pragma once
#include <gtest/gtest.h>
#include "bxmem.h"
#include "hostfixture.h"
#include "nlsstr.h"
#include "orva/host.h"

namespace orva::test {

class CodePageTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(bxmemInit(), 0);
    useCodePage(1252);
  }
  void TearDown() override {
    hostSetCodePages(0, 0);
    psInitCodePage();
    nlStrTableFill();
    bxmemTerm();
    HostTest::TearDown();
  }
  static void useCodePage(unsigned cp) {
    hostSetCodePages(cp, cp);
    psInitCodePage();
    nlStrTableFill();
  }
};

}  // namespace orva::test
