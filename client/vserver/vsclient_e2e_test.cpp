// The engine's own session signs on to the virtual server over the
// shared-memory channel, as a restore from a backup set does.
#include <future>
#include "des.h"
#include "desseam.h"
#include "shmchan.h"
#include "optblock.h"
#include "prompt.h"
#include "pswd.h"
#include "sess.h"
#include "sessctl.h"
#include "vserver.h"
#include "vstest.h"

using namespace std::chrono_literals;

namespace {

class EngineClient : public commtest::CommFixture {
 protected:
  // Hooks, unit operations and the process option object are global state, so whatever is
  // installed here is put back in TearDown. The length of a second drops to 20 from the 1000
  // restored there, which shortens timed waits.
  void SetUp() override {
    CommFixture::SetUp();
    qvtSetSecondLength(20);
    vsSetStopDelay(0);
    vsInstallQvtHooks();
    desInstallSeam();
    ASSERT_EQ(pswdInitLock(), 0);
    // Both fill calls write into the same table, so it is installed only after the second one.
    sessUnitOps ops{};
    sessCtlFillUnitOps(&ops);
    pswdFillUnitOps(&ops);
    sessInstallUnitOps(&ops);
    promptSetCallback(nullptr);
    hostConsoleUseScript("");
    obj_ = new_OptionObject(ctCLBackup, nullptr);
    ASSERT_NE(obj_, nullptr);
    optSetProcessOptionObject(obj_);
    ob_ = obj_->options;
    std::strcpy(ob_->machineName, "NODE1");
    std::strcpy(ob_->language, "bxcameng.txt");
  }
  void TearDown() override {
    commTermMethodTable();
    // The accept threads end within the channel's second of the stop.
    for (int i = 0; i < 500 && vsAcceptThreadsRunning() > 0; ++i) Sleep(10);
    // The wait above lasts at most 500 times 10 ms, that is 5 seconds. The hooks are removed only
    // afterwards, as accept threads may still be using them.
    EXPECT_EQ(vsAcceptThreadsRunning(), 0);
    qvtSetVirtualServerHooks(nullptr);
    hostConsoleUseTerminal();
    sessInstallUnitOps(nullptr);
    desSeamInstall(nullptr);
    optSetProcessOptionObject(nullptr);
    delete_OptionObject(obj_);
    pswdTermLock();
    qvtSetSecondLength(1000);
    vsSetStopDelay(3);
    CommFixture::TearDown();
  }
  optionObject* obj_ = nullptr;
  optionBlock* ob_ = nullptr;
};

TEST_F(EngineClient, ObjectSetSessionSignsOnToTheVirtualServer) {
  sess* n = new_SessObj(ob_);
  ASSERT_NE(n, nullptr);
  n->sessSetUChar(n, SA_VSMODE, VS_MODE_OBJECTSET);
  n->sessSetStr(n, SA_NODENAME, "NODE1");
  n->sessSetPassword(n, "secret");
  // The sign-on runs on its own thread so that the test can put a 10 second limit on it. The
  // session is deleted only after f.get() has returned.
  auto f = std::async(std::launch::async, [n] { return sessEstablish(n); });
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "the sign-on did not end";
  EXPECT_EQ(f.get(), 0) << commtest::logged();
  EXPECT_TRUE(n->sessIsSignedOn(n));
  EXPECT_STREQ(n->sessGetStr(n, SA_SERVERNAME), "Virtual Server");
  delete_SessObj(n);
}

}  // namespace
