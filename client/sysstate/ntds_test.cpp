// Active Directory: availability, the backup preparation and its expiry
// token in the attributes, the file scans, the NTDS block's reads, the
// restore preparation, destinations, log generations and the registration.
#include "ntds.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "fioattr.h"
#include "fmt.h"
#include "fspec.h"
#include "sobtest.h"
#include "win/winntdsbak.h"

namespace {

using sobtest::callsStarting;

// Fixture with a running directory service, one database and two logs. The files written in SetUp
// match the names in ds_, so a name returned by a scan can also be opened.
class Ntds : public sobtest::DomainController {
 protected:
  void SetUp() override {
    DomainController::SetUp();
    sobtest::makeDirs("C:\\NTDS\\logs");
    ASSERT_TRUE(sobtest::writeFile("C:\\NTDS\\ntds.dit", std::string(20000, 'd')));
    ASSERT_TRUE(sobtest::writeFile("C:\\NTDS\\logs\\edb00001.log", "log one"));
    ASSERT_TRUE(sobtest::writeFile("C:\\NTDS\\logs\\edb00002.log", "log two"));
    ds_.online = true;
    ds_.token = "TOKEN-42";
    // The leading D is the marker byte and the path starts at C:, the form GetNextNTDSFile splits.
    // The logs below carry ! in the same way.
    ds_.databaseNames = {"DC:\\NTDS\\ntds.dit"};
    ds_.logNames = {"!C:\\NTDS\\logs\\edb00001.log", "!C:\\NTDS\\logs\\edb00002.log"};
    // The literals are split after \x82 and \x83 because a hexadecimal escape takes in every hex
    // digit that follows, and the C of the path would become part of it.
    ds_.locations = {"\x82" "C:\\NTDS\\logs", "\x83" "C:\\NTDS", "DC:\\NTDS\\ntds.dit"};
    hostSetDirectoryService(ds_);
    start();
  }
  // Hands the whole description over again after the change, so a test can switch the service in
  // the middle of its run.
  void setOnline(bool online) {
    ds_.online = online;
    hostSetDirectoryService(ds_);
  }
  // The object as the engine prepares it, with its record.
  fileSpec* preparedObject() {
    fileSpec* fs = fmNewFileSpec("C:", "", "");
    fmSetSysObjType(fs, 0x200);
    fioAttrib a{};
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function returning
    // void. The caller ends the backup with psCleanupObjectForBackup and then deletes the
    // specification.
    EXPECT_EQ(psPrepareObjectForSend(0x200, fs, &a), 0);
    return fs;
  }
  HostDirectoryService ds_;
};

// Checks the same switch at three levels: the direct query, the file subsystem's answer, and the
// support check, which gives 0 while online and 4312 once the service is stopped.
TEST_F(Ntds, AvailableOnlyWhileTheDirectoryServiceIsOnline) {
  EXPECT_EQ(isNtdsAvailable(), 1);
  EXPECT_EQ(fioIsSysObjAvailable(SYSOBJ_NTDS), 1);
  EXPECT_EQ(psSysObjCheckSupported(0x200, nullptr), 0) << "live: the restore refuses it";
  setOnline(false);
  EXPECT_EQ(isNtdsAvailable(), 0);
  EXPECT_EQ(psSysObjCheckSupported(0x200, nullptr), 4312);
}

TEST_F(Ntds, OneMissingFunctionLeavesTheObjectUnavailable) {
  EXPECT_EQ(ntdsLoadFunctions(fioGetSubSysGlobal()->ntdsbcli), 0);
  // This is the last name ntdsLoadFunctions looks up, so the other sixteen have been resolved and
  // the result must still be -1.
  hostHideFunction("ntdsbcli.dll", "DsSetAuthIdentityA", true);
  EXPECT_EQ(ntdsLoadFunctions(fioGetSubSysGlobal()->ntdsbcli), -1);
  EXPECT_EQ(ntdsLoadFunctions(nullptr), -1);
  // Direct calls to ntdsLoadFunctions do not touch the library and result that functions()
  // remembers. The subsystem is ended and started again before availability is asked through that
  // path.
  psFileSubSystemTerm();
  start();
  EXPECT_EQ(isNtdsAvailable(), 0);
}

TEST_F(Ntds, ThePreparationPutsTheTokenIntoTheAttributes) {
  fileSpec* fs = fmNewFileSpec("C:", "", "");
  fmSetSysObjType(fs, 0x200);
  fioAttrib a{};
  // A non-zero fill makes any write past the token visible.
  std::memset(a.dep, 0xEE, sizeof a.dep);
  ASSERT_EQ(psPrepareObjectForSend(0x200, fs, &a), 0);
  // Mark 100, the size 8 as four little-endian bytes, then the eight characters: 1 + 4 + 8 = 13
  // bytes, so index 13 must still hold 0xEE.
  const uint8_t expect[] = {100, 8, 0, 0, 0, 'T', 'O', 'K', 'E', 'N', '-', '4', '2'};
  EXPECT_EQ(std::memcmp(a.dep, expect, sizeof expect), 0);
  EXPECT_EQ(a.dep[sizeof expect], 0xEE) << "the record past the token is left alone";
  auto* rec = static_cast<ntdsRecord*>(fs->systemObjectSpec);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(std::string(rec->serverName), "HOST");
  EXPECT_EQ(rec->backupKind, 'F');
  EXPECT_EQ(rec->restoreKind, 'C');
  EXPECT_EQ(rec->one, 1);
  const auto calls = hostDirectoryServiceCalls();
  // The call shows the server name, the 0 passed as second argument, and DS_BACKUP_FULL as 1.
  EXPECT_EQ(callsStarting(calls, "DsBackupPrepareA"), (std::vector<std::string>{"DsBackupPrepareA HOST 0 1"}));
  EXPECT_EQ(psCleanupObjectForBackup(0x200, fs, 0), 0);
  // No context left over shows that the clean-up ended the one the preparation opened.
  EXPECT_EQ(hostDirectoryServiceContexts(), 0);
  fmDeleteFileSpec(fs);
}

// A token of 190 bytes fills dep[5] to dep[194], the last byte of the area, and 191 gives 102.
// ntdsPrepareForBackup opens the context before NtdsSetAttrib judges the size, so the clean-up is
// called in both rounds.
TEST_F(Ntds, TheTokenMayFillTheAreaButNotMore) {
  for (size_t size : {size_t(190), size_t(191)}) {
    SCOPED_TRACE(size);
    ds_.token = std::string(size, 'x');
    hostSetDirectoryService(ds_);
    fileSpec* fs = fmNewFileSpec("C:", "", "");
    fmSetSysObjType(fs, 0x200);
    fioAttrib a{};
    EXPECT_EQ(psPrepareObjectForSend(0x200, fs, &a), size == 190 ? 0 : 102);
    if (size == 190) {
      EXPECT_EQ(a.dep[194], 'x');
    }
    psCleanupObjectForBackup(0x200, fs, 0);
    fmDeleteFileSpec(fs);
  }
  EXPECT_EQ(NtdsSetAttrib(nullptr, nullptr), 109);
}

// 4319 is NTDS_RC_NOT_ONLINE. No prepare call may have been made, so there is no context to end
// and the test only deletes the specification.
TEST_F(Ntds, AStoppedServiceCannotBeBackedUp) {
  setOnline(false);
  fileSpec* fs = fmNewFileSpec("C:", "", "");
  EXPECT_EQ(ntdsPrepareForBackup(fs), 4319);
  EXPECT_TRUE(callsStarting(hostDirectoryServiceCalls(), "DsBackupPrepareA").empty());
  fmDeleteFileSpec(fs);
}

// With the flag set, truncation must come before the end call, because it needs the context that
// the end call closes. Without the flag only the end call is expected.
TEST_F(Ntds, TheCleanUpTruncatesTheLogsWhenAsked) {
  for (int flag : {1, 0}) {
    SCOPED_TRACE(flag);
    hostClearSysBackupCalls();
    fileSpec* fs = preparedObject();
    EXPECT_EQ(psCleanupObjectForBackup(0x200, fs, flag), 0);
    std::vector<std::string> want = {"DsBackupEnd"};
    if (flag) want.insert(want.begin(), "DsBackupTruncateLogs");
    const auto calls = hostDirectoryServiceCalls();
    std::vector<std::string> ends;
    // The list also holds the preparation's calls, so just the two closing calls are compared.
    for (const auto& c : calls)
      if (c == "DsBackupEnd" || c == "DsBackupTruncateLogs") ends.push_back(c);
    EXPECT_EQ(ends, want);
    EXPECT_EQ(psCleanupObjectForBackup(0x200, fs, flag), 0) << "a second clean-up has nothing to end";
    fmDeleteFileSpec(fs);
  }
  EXPECT_EQ(hostDirectoryServiceContexts(), 0);
}

// Runs both scan kinds as the engine would and checks name, marker and record of each entry. Every
// entry must also open, which shows that its copied record and its parsed, upper-case name are
// enough for ntdsOpen.
TEST_F(Ntds, TheScansNameTheDatabaseAndTheLogs) {
  fileSpec* object = preparedObject();
  struct Case {
    int kind;
    std::vector<std::string> hl, ll;
    char marker;
  };
  // Parsed as backup operands: the server's names of the files.
  const Case cases[] = {{6, {"\\NTDS"}, {"\\NTDS.DIT"}, 'D'},
                        {7, {"\\NTDS\\LOGS", "\\NTDS\\LOGS"}, {"\\EDB00001.LOG", "\\EDB00002.LOG"}, '!'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    void* scan = BeginSysObjFileScan(c.kind);
    ASSERT_NE(scan, nullptr);
    std::vector<std::string> hl, ll;
    for (;;) {
      fioAttrib a{};
      // A fresh entry has no specification, so the scan makes a new one each time and the test
      // deletes it. Reusing the entry would hand a deleted specification back to the scan.
      psSysObjScanEntry e{};
      e.attrib = &a;
      e.privRecord = object->systemObjectSpec;
      if (GetNextSysObjFile(scan, &e, c.kind) != 1) break;
      ASSERT_NE(e.fileSpec, nullptr);
      hl.push_back(e.fileSpec->hl);
      ll.push_back(e.fileSpec->ll);
      EXPECT_STREQ(e.fileSpec->fs, "\\\\host\\c$");
      EXPECT_EQ(e.fileSpec->sysObjType, 0x200);
      EXPECT_EQ(e.fileSpec->isSystemObject, 1);
      EXPECT_EQ(a.dep[DEP_SYSOBJ_MARK], (uint8_t)c.marker);
      auto* rec = static_cast<ntdsRecord*>(e.fileSpec->systemObjectSpec);
      ASSERT_NE(rec, nullptr);
      EXPECT_NE(rec, object->systemObjectSpec) << "a copy in the entry's pool";
      // The record is a different object but refers to the same backup context.
      EXPECT_EQ(rec->context, static_cast<ntdsRecord*>(object->systemObjectSpec)->context);
      // The entry opens through the library under its parsed name.
      uint64_t size = 0;
      void* mech = nullptr;
      EXPECT_EQ(ntdsOpen(e.fileSpec, &a, 0, &size, &mech, nullptr), 0) << fmGetFullPath(e.fileSpec);
      if (mech) ntdsClose(mech);
      fmDeleteFileSpec(e.fileSpec);
    }
    EndSysObjFileScan(scan, c.kind);
    EXPECT_EQ(hl, c.hl);
    EXPECT_EQ(ll, c.ll);
  }
  psCleanupObjectForBackup(0x200, object, 1);
  fmDeleteFileSpec(object);
}

// Covers three ways to get no files: an entry without a record, an unknown scan kind and a list
// the library refuses. Each must end quietly with 0 or null, and ntdsEndScan must accept a state
// whose list was never filled.
TEST_F(Ntds, AScanWithoutARecordOrAListEndsEmpty) {
  void* scan = ntdsBeginScan(6);
  psSysObjScanEntry e{};
  EXPECT_EQ(GetNextNTDSFile(scan, &e, 6), 0);
  ntdsEndScan(scan);
  EXPECT_EQ(ntdsBeginScan(8), nullptr);
  fileSpec* object = preparedObject();
  hostFaultSet("DsBackupGetBackupLogs", ERROR_ACCESS_DENIED, 1);
  scan = ntdsBeginScan(7);
  e.privRecord = object->systemObjectSpec;
  EXPECT_EQ(GetNextNTDSFile(scan, &e, 7), 0);
  EXPECT_EQ(GetNextNTDSFile(scan, &e, 7), 0) << "the list is fetched once";
  ntdsEndScan(scan);
  psCleanupObjectForBackup(0x200, object, 0);
  fmDeleteFileSpec(object);
}

TEST_F(Ntds, ReadsAreWholePagesOverOtherMethodsButNeverNothing) {
  fileSpec* object = preparedObject();
  fileSpec* file = fmNewFileSpec("C:", "\\NTDS", "\\ntds.dit");
  fmSetSysObjType(file, 0x200);
  // The file gets its own copy of the object's record, as a scan entry would, and with it the open
  // context.
  ntdsAttachRecord(file, static_cast<ntdsRecord*>(object->systemObjectSpec));
  fioAttrib a{};
  a.size = 20000;
  uint64_t size = 0;
  void* mech = nullptr;
  ASSERT_EQ(ntdsOpen(file, &a, 0, &size, &mech, nullptr), 0);
  EXPECT_EQ(size, 20000u);
  std::vector<uint8_t> buf(10000);
  struct Case {
    uint32_t asked, passed;
  };
  // 10000 is cut to two pages, 4096 is exactly one page, and 100 is below a page and passes
  // unchanged.
  const Case cases[] = {{10000, 8192}, {4096, 4096}, {100, 100}};
  std::string data;
  for (const Case& c : cases) {
    hostClearSysBackupCalls();
    uint32_t got = 0;
    ASSERT_EQ(ntdsRead(mech, buf.data(), c.asked, &got), 0) << c.asked;
    EXPECT_EQ(got, c.passed);
    EXPECT_EQ(hostDirectoryServiceCalls(), (std::vector<std::string>{"DsBackupRead " + std::to_string(c.passed)}));
    data.append(buf.begin(), buf.begin() + got);
  }
  // The three reads took 8192 + 4096 + 100 = 12388 bytes, so 7612 of the 20000 remain. The loop
  // fetches them and stops at the first non-zero result; one more read must again report the end,
  // 121.
  uint32_t got = 0;
  while (ntdsRead(mech, buf.data(), 8192, &got) == 0) data.append(buf.begin(), buf.begin() + got);
  EXPECT_EQ(data, std::string(20000, 'd'));
  EXPECT_EQ(ntdsRead(mech, buf.data(), 8192, &got), 121);
  // The file is closed before the clean-up below ends the context it was opened in.
  EXPECT_EQ(ntdsClose(mech), 0);
  EXPECT_EQ(ntdsRead(nullptr, buf.data(), 1, &got), 109);
  EXPECT_EQ(ntdsClose(nullptr), 109);
  // A specification without a record has no context to open the file in.
  fileSpec* bare = fmNewFileSpec("C:", "\\NTDS", "\\ntds.dit");
  EXPECT_EQ(ntdsOpen(bare, &a, 0, &size, &mech, nullptr), 109);
  fmDeleteFileSpec(bare);
  fmDeleteFileSpec(file);
  psCleanupObjectForBackup(0x200, object, 0);
  fmDeleteFileSpec(object);
}

// Fixture for the restore side. It stops the service after the base set-up, because the
// preparation refuses a running one, and builds a request whose attributes carry a three-byte
// token.
class NtdsRestore : public Ntds {
 protected:
  void SetUp() override {
    Ntds::SetUp();
    setOnline(false);
    // Drops the calls of the base set-up, so tests see only what the restore does.
    hostClearSysBackupCalls();
    src_ = fmNewFileSpec("SYSTEM OBJECT", "\\HOST", "\\NTDS");
    fmSetSysObjType(src_, 0x200);
    attr_ = {};
    // Same layout as NtdsSetAttrib writes: mark, little-endian size 3, then the token bytes.
    const uint8_t token[] = {100, 3, 0, 0, 0, 0xA1, 0xB2, 0xC3};
    std::memcpy(attr_.dep, token, sizeof token);
    r_ = {};
    r_.objectCode = 0x200;
    r_.srcSpec = src_;
    r_.objectAttrib = &attr_;
  }
  void TearDown() override {
    fmDeleteFileSpec(src_);
    Ntds::TearDown();
  }
  // The destination the dispatcher and the back end make of a server name.
  int dest(const char* hl, const char* ll, char marker, fileSpec** out) {
    fioAttrib e{};
    e.dep[DEP_SYSOBJ_MARK] = (uint8_t)marker;
    return psSetNtdsDestFileSpec(&r_, hl, ll, *out, &e);
  }
  fileSpec* src_ = nullptr;
  fioAttrib attr_{};
  psRestoreRequest r_{};
};

// 4320 is NTDS_RC_ONLINE. The refusal has to come before the library is asked to prepare a
// restore.
TEST_F(NtdsRestore, ARunningServiceCannotBeRestored) {
  setOnline(true);
  EXPECT_EQ(psPrepareObjectForRestore(&r_), 4320);
  EXPECT_TRUE(callsStarting(hostDirectoryServiceCalls(), "DsRestorePrepareA").empty());
}

// The recorded call shows DS_RESTORE_CATCHUP as 4 and the token in hexadecimal. The paths are
// compared before the clean-up, which frees the buffer they point into.
TEST_F(NtdsRestore, ThePreparationPassesTheTokenAndReadsTheLocations) {
  ASSERT_EQ(psPrepareObjectForRestore(&r_), 0);
  EXPECT_EQ(callsStarting(hostDirectoryServiceCalls(), "DsRestorePrepareA"),
            (std::vector<std::string>{"DsRestorePrepareA HOST 4 a1b2c3"}));
  auto* rec = static_cast<ntdsRecord*>(r_.privRecord);
  ASSERT_NE(rec, nullptr);
  // Request and source specification must share one record, or the generations noted through the
  // request would not reach the registration.
  EXPECT_EQ(src_->systemObjectSpec, rec);
  EXPECT_STREQ(rec->logDir, "C:\\NTDS\\logs");
  EXPECT_STREQ(rec->checkpointDir, "C:\\NTDS");
  EXPECT_STREQ(rec->databasePath, "C:\\NTDS\\ntds.dit");
  // The single D entry supplies both the old and the new name.
  EXPECT_STREQ(rec->newDatabasePath, "C:\\NTDS\\ntds.dit");
  EXPECT_EQ(psCleanupObjectForRestore(0x200, src_), 0);
  EXPECT_EQ(hostDirectoryServiceContexts(), 0);
}

TEST_F(NtdsRestore, ATokenLargerThanTheAreaIsRefused) {
  // dep[1] is the low byte of the size, so the four bytes now read as 191, one more than
  // NTDS_TOKEN_MAX.
  attr_.dep[1] = 191;
  EXPECT_EQ(psPrepareObjectForRestore(&r_), 102);
  EXPECT_TRUE(callsStarting(hostDirectoryServiceCalls(), "DsRestorePrepareA").empty());
}

// The server's old directory plays no part in the result: logs and patch files go to the log
// directory, and the database goes to the directory of the local database, each under its own file
// name.
TEST_F(NtdsRestore, DestinationsFollowTheLocations) {
  ASSERT_EQ(psPrepareObjectForRestore(&r_), 0);
  struct Case {
    const char* hl;
    const char* ll;
    char marker;
    const char* fs;
    const char* wantHl;
    const char* wantLl;
  };
  // The local location and the server's name, parsed as a backup operand.
  const Case cases[] = {
      {"\\OLD\\logs", "\\edb00003.log", '!', "\\\\host\\c$", "\\NTDS\\LOGS", "\\EDB00003.LOG"},
      {"\\OLD\\logs", "\\res1.log", '%', "\\\\host\\c$", "\\NTDS\\LOGS", "\\RES1.LOG"},
      {"\\OLD", "\\new.dit", 'D', "\\\\host\\c$", "\\NTDS", "\\NEW.DIT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ll);
    fileSpec* d = fmNewFileSpec("C:", c.hl, c.ll);
    ASSERT_EQ(dest(c.hl, c.ll, c.marker, &d), 0);
    EXPECT_STREQ(d->fs, c.fs);
    EXPECT_STREQ(d->hl, c.wantHl);
    EXPECT_STREQ(d->ll, c.wantLl);
    fmDeleteFileSpec(d);
  }
  psCleanupObjectForRestore(0x200, src_);
}

TEST_F(NtdsRestore, NamesThatWouldLeaveTheDirectoriesAreRefused) {
  ASSERT_EQ(psPrepareObjectForRestore(&r_), 0);
  struct Case {
    const char* hl;
    const char* ll;
  };
  // In turn: a parent step in the file name, two components, a parent step in the directory, a
  // bare parent name, a missing leading separator, and a colon. The directory is checked although
  // it is not used to build the path.
  const Case cases[] = {{"\\NTDS", "\\..\\evil.log"}, {"\\NTDS", "\\sub\\edb1.log"}, {"\\NTDS\\..", "\\edb.log"},
                        {"\\NTDS", "\\.."},           {"\\NTDS", "edb.log"},         {"\\NTDS", "\\c:x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hl) + c.ll);
    fileSpec* d = fmNewFileSpec("C:", c.hl, c.ll);
    EXPECT_EQ(dest(c.hl, c.ll, '!', &d), 122);
    fmDeleteFileSpec(d);
  }
  psCleanupObjectForRestore(0x200, src_);
}

// With no entry the marker is 0, which would give 0 for a complete request. Each 109 therefore
// comes from the checks for the request, its record and the destination.
TEST_F(NtdsRestore, MissingPiecesAreReported) {
  fileSpec* d = fmNewFileSpec("C:", "", "");
  EXPECT_EQ(psSetNtdsDestFileSpec(nullptr, "\\a", "\\b", d, nullptr), 109);
  EXPECT_EQ(psSetNtdsDestFileSpec(&r_, "\\a", "\\b", d, nullptr), 109) << "no record yet";
  ASSERT_EQ(psPrepareObjectForRestore(&r_), 0);
  EXPECT_EQ(psSetNtdsDestFileSpec(&r_, "\\a", "\\b", nullptr, nullptr), 109);
  fmDeleteFileSpec(d);
  psCleanupObjectForRestore(0x200, src_);
}

TEST_F(NtdsRestore, TheRegistrationCarriesTheGenerationRange) {
  ASSERT_EQ(psPrepareObjectForRestore(&r_), 0);
  // Upper and lower case hexadecimal digits are one generation; a name too
  // short or not hexadecimal takes no part; patch and database files none.
  const struct {
    const char* ll;
    // Hexadecimal 0c, 0A and 0B are 12, 10 and 11, so the range is 10 to 12 with a count of 3. The
    // patch file named 00001 would have lowered the range to 1 if it were counted.
    char marker;
  } files[] = {{"\\edb0000c.log", '!'}, {"\\EDB0000A.LOG", '!'}, {"\\edb0000B.log", '!'}, {"\\edb1", '!'},
               {"\\edbzzzzz.log", '!'}, {"\\edb00001.log", '%'}, {"\\ntds.dit", 'D'}};
  for (const auto& f : files) {
    fileSpec* d = fmNewFileSpec("C:", "\\NTDS", f.ll);
    ASSERT_EQ(dest("\\NTDS", f.ll, f.marker, &d), 0) << f.ll;
    fmDeleteFileSpec(d);
  }
  auto* rec = static_cast<ntdsRecord*>(r_.privRecord);
  EXPECT_EQ(rec->logCount, 3u);
  EXPECT_EQ(rec->lowGeneration, 10u);
  EXPECT_EQ(rec->highGeneration, 12u);
  hostClearSysBackupCalls();
  ASSERT_EQ(psCleanupObjectForRestore(0x200, src_), 0);
  // Fixes the order register, complete, end. The register line shows the checkpoint directory, the
  // log directory, the database map with one entry, the log directory again and the two
  // generations.
  EXPECT_EQ(hostDirectoryServiceCalls(),
            (std::vector<std::string>{
                "DsRestoreRegisterA C:\\NTDS|C:\\NTDS\\logs|C:\\NTDS\\ntds.dit>C:\\NTDS\\ntds.dit|1|C:\\NTDS\\logs|10|12",
                "DsRestoreRegisterComplete 0", "DsRestoreEnd"}));
  EXPECT_EQ(hostDirectoryServiceContexts(), 0);
}

TEST_F(NtdsRestore, ACheckOfADirectoryEntryCountsOnlyLogs) {
  ASSERT_EQ(psPrepareObjectForRestore(&r_), 0);
  fileSpec* d = fmNewFileSpec("C:", "\\NTDS\\logs", "\\edb000ff.log");
  // Shares the request's record instead of a copy, so the counts can be read back through r_.
  d->systemObjectSpec = r_.privRecord;
  fioAttrib e{};
  e.dep[DEP_SYSOBJ_MARK] = 'D';
  EXPECT_EQ(ntdsCheckDirEntry(d, &e), 0);
  EXPECT_EQ(static_cast<ntdsRecord*>(r_.privRecord)->logCount, 0u);
  e.dep[DEP_SYSOBJ_MARK] = '!';
  // Only the marker changed, yet the same name now counts: 000ff gives generation 255.
  EXPECT_EQ(ntdsCheckDirEntry(d, &e), 0);
  EXPECT_EQ(static_cast<ntdsRecord*>(r_.privRecord)->lowGeneration, 0xffu);
  d->systemObjectSpec = nullptr;
  EXPECT_EQ(ntdsCheckDirEntry(d, &e), 109);
  fmDeleteFileSpec(d);
  psCleanupObjectForRestore(0x200, src_);
}

// After the refusal no completion may be reported, but the context must still be ended, and the
// caller must get the registration's error and not the end call's success.
TEST_F(NtdsRestore, ARefusedRegistrationStillEndsTheRestore) {
  ASSERT_EQ(psPrepareObjectForRestore(&r_), 0);
  hostClearSysBackupCalls();
  hostFaultSet("DsRestoreRegister", ERROR_ACCESS_DENIED, 1);
  EXPECT_NE(psCleanupObjectForRestore(0x200, src_), 0);
  EXPECT_EQ(hostDirectoryServiceCalls(), (std::vector<std::string>{"DsRestoreEnd"}));
  EXPECT_EQ(hostDirectoryServiceContexts(), 0);
}

}  // namespace
