// The host the front end's end-to-end tests run the client in: drive Y:
// holds the built programs and the repository, C:\work the options file
// (C:\work\bxm.opt) and the logs, the computer is NODE1.  Files are
// written and read through the platform, as the client sees them.
#pragma once
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include "anchor.h"
#include "bxcmain.h"
#include "bxmservfixture.h"
#include "clcprog.h"
#include "clctest.h"
#include "engstart.h"
#include "hostfixture.h"
#include "orvawin.h"
#include "thrdmgr.h"

namespace clctest {

class ClientHostTest : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(hostMapDrive('Y', ORVA_BIN_DIR));
    ASSERT_TRUE(hostSetComputerName("NODE1"));
    ASSERT_TRUE(CreateDirectoryA("C:\\work", nullptr));
    SetEnvironmentVariableA("BXM_DIR", "Y:\\");
    SetEnvironmentVariableA("BXM_LOG", "C:\\work");
    SetEnvironmentVariableA("BXM_CONFIG", "C:\\work\\bxm.opt");
    bxcSetExitFunction(throwingExit);
    thrdSetCreateDelay(0);
  }
  void TearDown() override {
    thrdSetCreateDelay(THRD_CREATE_DELAY_MS);
    if (engIsInitialised() || anchorGetProcessAnchor()) engStop();
    bxcSetExitFunction(nullptr);
    for (const char* v : {"BXM_DIR", "BXM_LOG", "BXM_CONFIG"}) SetEnvironmentVariableA(v, nullptr);
    HostTest::TearDown();
  }
  // The test server for NODE1 (no authentication, password "secret") on a
  // port the client takes, and the options file naming it, then `more`.
  void startNode1Server(orva::test::BxmServ& server, const std::string& more = "") {
    ASSERT_EQ(0, server.set("authentication", "off"));
    ASSERT_EQ(0, server.registerNode("NODE1", "secret"));
    std::string error;
    ASSERT_EQ(startInRange(server, &error), 0) << error;
    node1Options(server, more);
  }
  // The options file naming the running server and NODE1, then `more`.
  void node1Options(orva::test::BxmServ& server, const std::string& more) {
    writeFile("C:\\work\\bxm.opt", "COMMMETHOD TCPIP\nTCPSERVERADDRESS 127.0.0.1\nTCPPORT " +
                                       std::to_string(server.port()) + "\nNODENAME NODE1\n" + more);
  }
  void writeFile(const std::string& name, const std::string& text) {
    FILE* f = _fsopen(name.c_str(), "wb", _SH_DENYNO);
    ASSERT_NE(f, nullptr) << name;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  // The whole file, or "<missing>".
  std::string readFile(const std::string& name) {
    FILE* f = _fsopen(name.c_str(), "rb", _SH_DENYNO);
    if (!f) return "<missing>";
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
  }
};

}  // namespace clctest
