// The system-state layer as far as it is built: a restore request pointed
// at the object's place on the server, the support answers the drivers
// stop at, and the staging steps that are not there yet.
#include "sysstate.h"
#include <gtest/gtest.h>
#include <string>
#include "fiotest.h"
#include "fmt.h"
#include "fspec.h"
#include "sysobjseam.h"

namespace {

class SysState : public fiotest::FioTest {
 protected:
  void TearDown() override {
    sysObjSeamReset();
    fiotest::FioTest::TearDown();
  }
};

TEST_F(SysState, ARestoreRequestNamesItsObjectInTheSystemObjectFileSpace) {
  struct Case {
    uint32_t code;
    const char* ll;  // null: the request is left as it is
  } cases[] = {
      {0x100, "\\CLUSTERDB"}, {0x200, "\\NTDS"},     {0x1000, "\\FRS"},      {0x2000, "\\SYSVOL"},
      {0x4000, "\\SYSFILES"}, {0x8000, "\\COMPDB"},  {0x10000, "\\CERTSRV"}, {0x20, nullptr},
      {0x40, nullptr},        {0x80, nullptr},       {0x80000000u, nullptr}, {0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    fileSpec* src = fmNewFileSpec("C:", "\\d", "\\f");
    ASSERT_NE(src, nullptr);
    psRestoreRequest r{c.code, src, 0};
    EXPECT_EQ(psHandleRestoreSystemObjects(nullptr, nullptr, nullptr, nullptr, &r), 0);
    if (c.ll) {
      EXPECT_STREQ(src->fs, "SYSTEM OBJECT");
      EXPECT_STREQ(src->hl, "\\host");
      EXPECT_STREQ(src->ll, c.ll);
      EXPECT_EQ(r.sysObjQuery, 1);
    } else {
      EXPECT_STREQ(src->fs, "C:");
      EXPECT_STREQ(src->ll, "\\f");
      EXPECT_EQ(r.sysObjQuery, 0);
    }
    fmDeleteFileSpec(src);
  }
  psRestoreRequest none{0x200, nullptr, 0};
  EXPECT_EQ(psHandleRestoreSystemObjects(nullptr, nullptr, nullptr, nullptr, &none), 102);
  EXPECT_EQ(none.sysObjQuery, 0);
  EXPECT_EQ(psHandleRestoreSystemObjects(nullptr, nullptr, nullptr, nullptr, nullptr), 109);
}

// Active Directory and the certificate server count as live (the restore
// refuses them); the others answer what the runtime's check answers.
TEST_F(SysState, TheSupportCheckAnswersLiveForTheInvertedOnes) {
  for (uint32_t code : {0x200u, 0x10000u}) EXPECT_EQ(psSysObjCheckSupported(code, nullptr), 0) << code;
  for (uint32_t code : {0x80u, 0x100u, 0x1000u, 0x2000u, 0x4000u, 0x8000u})
    EXPECT_EQ(psSysObjCheckSupported(code, nullptr), sysObjCheckSupported(code, nullptr)) << code;
  sysObjSeamReset();  // nothing available
  for (uint32_t code : {0x20u, 0x40u, 0x100u, 0x1000u, 0x8000u})
    EXPECT_EQ(psSysObjCheckSupported(code, nullptr), 4312) << code;
  EXPECT_EQ(psSysObjCheckSupported(0x200, nullptr), 0);
}

TEST_F(SysState, StepsNotBuiltAnswer4312) {
  EXPECT_EQ(psPrepareObjectForBackup(nullptr, nullptr, nullptr, nullptr), 4312);
  EXPECT_EQ(psBackupSystemObject(nullptr, nullptr, nullptr, nullptr), 4312);
  EXPECT_EQ(psPrepareSystemDriveForBackup(nullptr, nullptr), 4312);
  EXPECT_EQ(BeginSysObjFileScan(1), nullptr);
  psRestoreRequest r{0x100, nullptr, 0};
  EXPECT_EQ(psPrepareObjectForRestore(&r), 4312);
  fileSpec* out = reinterpret_cast<fileSpec*>(&r);
  EXPECT_EQ(psSetSysObjDestFileSpec(&r, "\\h", "\\l", &out, nullptr), 4312);
  EXPECT_EQ(out, nullptr) << "no destination handed out";
  EXPECT_EQ(psFinishSystemObjectRestore(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0x800000, &r),
            4312);
  EXPECT_EQ(psParseSysObjRestoreArgs(0x20, nullptr, 0, &r), 4312);
  EXPECT_EQ(psParseSysObjRestoreArgs(0x40, nullptr, 0, &r), 4312);
  EXPECT_EQ(psParseSysObjRestoreArgs(0x100, nullptr, 0, &r), 0) << "other codes have no operands";
  EXPECT_EQ(psShowClusterInfo(0x200), 109);
  EXPECT_EQ(psShowClusterInfo(0x100), 4312);
  EXPECT_EQ(BxcProcessRegistry(nullptr, 0), 4312);
  EXPECT_EQ(BxcProcessEventLog(nullptr, 1), 4312);
}

}  // namespace
