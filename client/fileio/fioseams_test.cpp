#include <gtest/gtest.h>
#include "engseams.h"
#include "fioattr.h"
#include "fiosubsys.h"
#include "fiotest.h"
#include "psthread.h"
#include "seams.h"

namespace {

class FioSeams : public fiotest::FioTest {
 protected:
  void TearDown() override {
    engSeamsReset();
    FioTest::TearDown();
  }
};

// The engine start refuses to run without the file subsystem: the
// installer gives it every entry it checks for, and the real ones.
TEST_F(FioSeams, InstallerFillsWhatTheEngineStartChecks) {
  engSeamsReset();
  EXPECT_FALSE(engSeamInstalled(SEAM_FIO));
  EXPECT_EQ(seamIsPending(SEAM_FIO), 0);
  fioInstallSeams();
  EXPECT_TRUE(engSeamInstalled(SEAM_FIO));
  engSeams* s = engGetSeams();
  EXPECT_EQ(s->fioSubSysInit, &fioSubSysInit);
  EXPECT_EQ(s->fioSubSysPostOptions, &fioSubSysPostOptions);
  EXPECT_EQ(s->fioSubSysFreeLibs, &fioSubSysFreeLibs);
  // The file I/O mutex lives between the global set-up and its end.
  ASSERT_EQ(s->fioLockCreate(), 0);
  pkMutex* m = fioGetLock();
  ASSERT_NE(m, nullptr);
  fioLock();
  fioUnlock();
  EXPECT_EQ(s->fioLockCreate(), 0);
  EXPECT_EQ(fioGetLock(), m) << "a second set-up keeps the one mutex";
  s->fioLockDestroy();
  EXPECT_EQ(fioGetLock(), nullptr);
  s->fioLockDestroy();
}

}  // namespace
