#include <gtest/gtest.h>
#include "dcobj.h"
#include "encrypt.h"
#include "engine.h"
#include "engseams.h"
#include "enginetest.h"

namespace {

using namespace enginetest;

class EngineSeams : public EngineTest {
 protected:
  void TearDown() override {
    engSeamsReset();
    EngineTest::TearDown();
  }
};

// The start's steps reach the engine's own records once installed; before,
// the seam is missing and the start refuses a client that needs it.
TEST_F(EngineSeams, TheInstallerFillsTheEngineSeam) {
  engSeamsReset();
  EXPECT_FALSE(engSeamInstalled(SEAM_BACKUP_ENGINE));
  EXPECT_EQ(seamIsPending(SEAM_BACKUP_ENGINE), 0);
  engineInstallSeams();
  EXPECT_TRUE(engSeamInstalled(SEAM_BACKUP_ENGINE));
  engSeams* s = engGetSeams();
  s->keyInitKeyRing();
  s->dc_InitDcGlobal();
  EXPECT_NE(keyGetKeyRing(), nullptr);
  block()->subfileBackup = 1;
  snprintf(block()->subfileCachePath, sizeof block()->subfileCachePath, "C:\\cache");
  int rc = -1;
  dcObject* o = dc_NewDcObj(nullptr, DC_MODE_BACKUP, &rc);
  EXPECT_EQ(rc, 0) << "the holder exists";
  dc_FreeDcObj(o);
  s->dc_TermDcGlobal();
  s->keyTermKeyRing();
  EXPECT_EQ(keyGetKeyRing(), nullptr);
  EXPECT_EQ(dc_NewDcObj(nullptr, DC_MODE_BACKUP, &rc), nullptr);
  EXPECT_EQ(rc, 131);
}

}  // namespace
