#include <gtest/gtest.h>
#include <sys/stat.h>
#include <string>
#include <vector>
#include "engseams.h"
#include "fioattr.h"
#include "fiosubsys.h"
#include "fiotest.h"
#include "optvalues.h"
#include "orva/host.h"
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

// DOMAIN ALL-LOCAL through the installed seam: the file spaces of the
// local fixed disks, by their file-space names.
std::vector<std::string> gAdded;
int addName(optionObject*, const char* fsName) {
  gAdded.emplace_back(fsName ? fsName : "(null)");
  return 0;
}
int refuseName(optionObject*, const char*) { return 7; }

TEST_F(FioSeams, AllLocalListsTheLocalFixedDisks) {
  optValueSeamsReset();
  gAdded.clear();
  EXPECT_EQ(optGetValueSeams()->forEachLocalFs(nullptr, addName), RC_SEAM_FIO) << "no file subsystem";
  EXPECT_TRUE(gAdded.empty());
  std::string there = host_ + "/there";
  ASSERT_EQ(mkdir(there.c_str(), 0700), 0);
  ASSERT_TRUE(hostMapDrive('E', there));
  fioInstallSeams();
  EXPECT_EQ(optGetValueSeams()->forEachLocalFs(nullptr, addName), 0);
  EXPECT_EQ(gAdded, (std::vector<std::string>{"\\\\host\\c$", "\\\\host\\e$", "SYSTEM OBJECT"}));
  EXPECT_EQ(optGetValueSeams()->forEachLocalFs(nullptr, refuseName), 7) << "the first failed append";
  optValueSeamsReset();
}

}  // namespace
