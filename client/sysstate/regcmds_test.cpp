// REGBACK, REGREST, EVENTBACK and EVENTREST over a recording front end: the
// operand grammar and its messages, what is staged and handed to the
// selective backup, what the restore is asked for and under which settings,
// the key activation and the events of a service.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "evtlog.h"
#include "fiotest.h"
#include "ntreg.h"
#include "optblock.h"
#include "orva/host.h"
#include "reg95.h"
#include "regutil.h"
#include "sysobjseam.h"
#include "sysstate.h"

namespace {

// The front end as the commands see it.
struct Front {
  // Holds borrowed pointers: into typed while a command parses, then to the command's own strings
  // while a driver runs.
  std::vector<char*> list;  // the operand list
  int count = 0;
  std::vector<std::string> typed;  // the operands as typed (owned here)
  // What one driver call saw. The strings are copies, since the command frees or drops its names
  // soon after the driver returns.
  struct Run {
    std::vector<std::string> operands;
    int replace, subdir;
    uint32_t cmdCode;
    int filesOnly, pp;
  };
  std::vector<Run> backups, restores;
  uint32_t cmdCode = 0;
  // The starting values 0 and 1 are the opposite of what EVENTREST sets, so a missing setter call
  // shows up in the recorded run.
  int filesOnly = 0, pp = 1;
  int selBackRc = 0, restoreRc = 0;
  // Lets a test act in the middle of a restore, for instance by creating the file that a real
  // restore would have brought back.
  std::function<void(const Run&)> onRestore;
  optionBlock* ob = nullptr;
};
// The hooks are plain functions without a context argument, so they reach the current fixture
// through this pointer. It is valid between SetUp and TearDown.
Front* gFront = nullptr;

Front::Run snapshot() {
  Front& f = *gFront;
  // The settings are read at the moment of the call. Reading them after the command would show the
  // values already put back.
  Front::Run r{{}, f.ob ? f.ob->replace : 0, f.ob ? f.ob->subdir : 0, f.cmdCode, f.filesOnly, f.pp};
  for (int i = 0; i < f.count; ++i) r.operands.push_back(f.list[(size_t)i] ? f.list[(size_t)i] : "");
  return r;
}
int selBack(sess*) {
  gFront->backups.push_back(snapshot());
  return gFront->selBackRc;
}
int restore(sess*) {
  gFront->restores.push_back(snapshot());
  // Runs after the call has been recorded, and receives that record.
  if (gFront->onRestore) gFront->onRestore(gFront->restores.back());
  return gFront->restoreRc;
}
char** operands(int* count) {
  *count = gFront->count;
  return gFront->list.data();
}
char** resetOperands(int slots) {
  gFront->count = 0;
  // Gives at least 20 slots and more on request, so 34 names get 34. assign also nulls the old
  // slots, which is how a test can tell that no name was left behind.
  gFront->list.assign((size_t)std::max(slots, 20), nullptr);
  return gFront->list.data();
}
void setCount(int n) { gFront->count = n; }
void setCode(uint32_t c) { gFront->cmdCode = c; }
void setFilesOnly(int on) { gFront->filesOnly = on; }
void setPp(int mode) { gFront->pp = mode; }
// Positional initialisers: the order must match the members of psCommandHooks. Several entries
// share a signature, so the compiler would not notice a swap.
const psCommandHooks kHooks = {selBack, restore, operands, resetOperands, setCount, setCode, setFilesOnly, setPp};

// Creates the key if needed and gives it a value. An ASSERT in this helper ends only the helper,
// although the test is still marked as failed.
void setDword(HKEY root, const char* path, const char* name, DWORD v) {
  HKEY k = nullptr;
  // Opening with REG_OPTION_BACKUP_RESTORE depends on the backup and restore privileges, not on
  // the access mask, so SetUp enables them before its first call.
  ASSERT_EQ(RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_BACKUP_RESTORE, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            0);
  ASSERT_EQ(RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), 0);
  RegCloseKey(k);
}

bool fileThere(const std::string& p) { return GetFileAttributesA(p.c_str()) != INVALID_FILE_ATTRIBUTES; }


class RegCmds : public fiotest::FioTest {
 protected:
  // The base class goes first. After it come the options, the hooks and the privileges, and then
  // the keys and the profile that the commands will find.
  void SetUp() override {
    fiotest::FioTest::SetUp();
    obj_ = new_OptionObject(ctCLBackup, nullptr);
    ASSERT_NE(obj_, nullptr);
    optSetProcessOptionObject(obj_);
    front_.ob = obj_->options;
    // Chosen to differ from what REGREST sets, which is 2 for REPLACE and 1 for SUBDIR. Both the
    // change during a restore and the return afterwards can therefore be seen.
    front_.ob->replace = 3;
    front_.ob->subdir = 2;
    front_.ob->bActivateKey = 0;
    gFront = &front_;
    psInstallCommandHooks(&kHooks);
    enablePrivilege(SE_BACKUP_NAME);
    enablePrivilege(SE_RESTORE_NAME);
    // The four machine keys that NT accepts, plus the default user below, so that ENTIRE has a
    // hive to save for each.
    for (const char* k : {"SOFTWARE", "SYSTEM", "SECURITY", "SAM"}) setDword(HKEY_LOCAL_MACHINE, k, "Mark", 1);
    setDword(HKEY_USERS, ".DEFAULT", "Mark", 2);
    char* sid = nullptr;
    ASSERT_EQ(getCurrentUserSid(&sid), 0);
    me_ = sid;
    BXM_FREE(sid);
    // The user's profile: a restore stages into its directory.
    ASSERT_TRUE(hostAddUserProfile(me_.c_str(), "C:\\Profiles\\me"));
  }
  void TearDown() override {
    // The hooks go before the pointer they use, so no installed hook is left with a null gFront.
    // The option object is likewise detached before it is deleted.
    psInstallCommandHooks(nullptr);
    gFront = nullptr;
    optSetProcessOptionObject(nullptr);
    delete_OptionObject(obj_);
    disablePrivilege(SE_BACKUP_NAME);
    disablePrivilege(SE_RESTORE_NAME);
    fiotest::FioTest::TearDown();
  }
  // Runs the command with the operands; what it printed goes to out_.
  int run(int (*command)(sess*, int), int which, std::vector<std::string> ops) {
    front_.typed = std::move(ops);
    front_.list.assign(20, nullptr);
    // The list points into front_.typed, so an operand that a command blanks reads as empty there
    // afterwards. The list has 20 slots, which is the limit for ops.
    for (size_t i = 0; i < front_.typed.size(); ++i) front_.list[i] = front_.typed[i].data();
    front_.count = (int)front_.typed.size();
    testing::internal::CaptureStdout();
    // The null session makes the command take the current option block, the one the fixture made
    // current in SetUp.
    int rc = command(nullptr, which);
    out_ = testing::internal::GetCapturedStdout();
    return rc;
  }
  bool printed(const std::string& piece) const { return out_.find(piece) != std::string::npos; }
  std::string machine() const { return "C:\\orva.sys\\Registry\\HOST\\Machine"; }
  optionObject* obj_ = nullptr;
  Front front_;
  std::string out_, me_;
};

// Each case is refused with 4, names the offending word and what it was checked against, and never
// reaches the backup driver.
TEST_F(RegCmds, RegistryOperandsAreCheckedWithTheirMessages) {
  const struct {
    std::vector<std::string> ops;
    const char* message;
    int blanked;  // the operand blanked in the list, -1 none
  } cases[] = {
      {{}, "VQS1432E REGBACK: a required operand is missing.", -1},
      {{"HIVE"}, "VQS1434E Operand HIVE is not allowed for REGBACK.", 0},
      {{"MACHINE", "SAM", "MORE"}, "VQS1433E Operand MORE is one too many for REGBACK.", 2},
      {{"ENTIRE", "SAM"}, "VQS1433E Operand SAM is one too many for ENTIRE.", 1},
      {{"MACHINE"}, "VQS1432E MACHINE: a required operand is missing.", -1},
      {{"USER", "SAM"}, "VQS1434E Operand SAM is not allowed for USER.", 1},
      {{"MACHINE", "CONFIG"}, "VQS1434E Operand CONFIG is not allowed for MACHINE.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(run(BxcProcessRegistry, 0, c.ops), 4);
    EXPECT_TRUE(printed(c.message)) << out_;
    if (c.blanked >= 0) {
      // The text was emptied in place: its first character is now the terminator, although the
      // std::string keeps its length.
      EXPECT_EQ(front_.typed[(size_t)c.blanked][0], '\0');
    }
    EXPECT_TRUE(front_.backups.empty());
  }
  // The restore direction goes through the same parser, so USER without a key is refused there
  // too.
  EXPECT_EQ(run(BxcProcessRegistry, 1, {"USER"}), 4);
  EXPECT_TRUE(printed("VQS1432E USER: a required operand is missing.")) << out_;
}

TEST_F(RegCmds, RegbackOfOneKeyBacksUpItsHiveAlone) {
  // Typed in lower case on purpose: the words are compared without regard to case, and the file
  // still gets the name Sam.
  ASSERT_EQ(run(BxcProcessRegistry, 0, {"machine", "sam"}), 0);
  ASSERT_EQ(front_.backups.size(), 1u);
  EXPECT_EQ(front_.backups[0].operands, std::vector<std::string>{machine() + "\\Sam"});
  EXPECT_TRUE(fileThere(machine() + "\\Sam"));
  // The Software key exists, since SetUp made it, so the missing file shows that the mask limited
  // what was saved.
  EXPECT_FALSE(fileThere(machine() + "\\Software"));
  EXPECT_TRUE(printed("Saving registry key HKEY_LOCAL_MACHINE\\SAM")) << out_;
  EXPECT_TRUE(printed("VQS1427I Registry backup completed successfully.")) << out_;
  EXPECT_EQ(front_.count, 0) << "the list is left empty";
  for (char* p : front_.list) EXPECT_EQ(p, nullptr);
}

// 28 profiles are added so that the names outgrow both the 20 slots of the recording list and the
// 30 entries the command reserves for staging.
TEST_F(RegCmds, RegbackEntireStagesEveryProfileForOneBackup) {
  std::vector<std::string> sids;
  for (int i = 0; i < 28; ++i) {
    std::string sid = "S-1-5-21-7-7-7-" + std::to_string(2000 + i);
    ASSERT_TRUE(hostAddUserProfile(sid.c_str(), ("C:\\Profiles\\user" + std::to_string(i)).c_str()));
    sids.push_back(sid);
  }
  ASSERT_EQ(run(BxcProcessRegistry, 0, {"ENTIRE"}), 0) << out_;
  ASSERT_EQ(front_.backups.size(), 1u);
  const auto& ops = front_.backups[0].operands;
  // Four machine hives and the default user make 5, the added profiles 28 and the fixture's own
  // user 1: 34 names in a single call.
  ASSERT_EQ(ops.size(), 5u + sids.size() + 1) << "more names than the list's first slots (and this user's)";
  EXPECT_EQ(ops[0], machine() + "\\Software");
  // Index 4 follows the four machine hives, so this also fixes the order: the machine keys come
  // before the users.
  EXPECT_EQ(ops[4], "C:\\orva.sys\\Registry\\HOST\\Users\\Default");
  // The order among the profiles is left open; each file has to be in the list and on disk.
  for (size_t i = 0; i < sids.size(); ++i) {
    const std::string file = "C:\\orva.sys\\Registry\\HOST\\Users\\user" + std::to_string(i) + "\\" + sids[i];
    EXPECT_NE(std::find(ops.begin(), ops.end(), file), ops.end()) << file;
    EXPECT_TRUE(fileThere(file)) << file;
  }
}

TEST_F(RegCmds, RegbackFailuresAndTheServiceEvents) {
  front_.ob->bRunAsService = 1;
  front_.ob->bEventLogging = 1;
  front_.selBackRc = 12;
  // A failing driver's code comes back as it is, whereas the failed save further down is turned
  // into 4.
  EXPECT_EQ(run(BxcProcessRegistry, 0, {"MACHINE", "SYSTEM"}), 12) << "the driver's result";
  EXPECT_TRUE(printed("VQS1428E Registry backup failed.")) << out_;
  // The fault is set for one call, so the second run fails while saving and the third succeeds
  // again.
  hostFaultSet("RegSaveKey", ERROR_ACCESS_DENIED, 1);
  front_.selBackRc = 0;
  EXPECT_EQ(run(BxcProcessRegistry, 0, {"MACHINE", "SYSTEM"}), 4);
  EXPECT_TRUE(printed("VQS1435E The registry key could not be saved.")) << out_;
  // The one recorded backup is from the first run, where the driver itself returned 12.
  EXPECT_EQ(front_.backups.size(), 1u) << "nothing is backed up after a failed save";
  EXPECT_EQ(run(BxcProcessRegistry, 0, {"MACHINE", "SYSTEM"}), 0);
  std::vector<std::string> events;
  for (const HostEventRecord& r : hostEventRecords())
    if (!r.strings.empty()) events.push_back(r.strings[0]);
  // One event for each of the three runs, in order: driver failure, save failure, success.
  EXPECT_EQ(events, (std::vector<std::string>{"Registry Backup failed.", "Registry Backup failed.",
                                              "Registry Backup Successful."}));
  // Not as a service: no events.
  front_.ob->bRunAsService = 0;
  EXPECT_EQ(run(BxcProcessRegistry, 0, {"MACHINE", "SYSTEM"}), 0);
  // Still the three records from before, although event logging remains switched on.
  EXPECT_EQ(hostEventRecords().size(), 3u);
}

TEST_F(RegCmds, RegrestRestoresIntoTheStagingTreeUnderItsOwnSettings) {
  // No REGBACK has to come first: the driver is a recorder, so only the request it is given
  // matters here.
  ASSERT_EQ(run(BxcProcessRegistry, 1, {"MACHINE", "SOFTWARE"}), 0) << out_;
  ASSERT_EQ(front_.restores.size(), 1u);
  const auto& r = front_.restores[0];
  EXPECT_EQ(r.operands, std::vector<std::string>{machine() + "\\Software"});
  EXPECT_EQ(r.cmdCode, 4u) << "it runs as a RESTORE";
  EXPECT_EQ(r.replace, 2);
  EXPECT_EQ(r.subdir, 1);
  EXPECT_EQ(front_.ob->replace, 3) << "REPLACE is put back";
  EXPECT_EQ(front_.ob->subdir, 2) << "SUBDIR is put back";
  EXPECT_TRUE(printed("VQS1429I Registry restore completed successfully.")) << out_;
  EXPECT_FALSE(printed("VQS1430I")) << "without ACTIVATEKEY the live keys stay";
  EXPECT_TRUE(hostPendingHiveReplacements().empty());
  EXPECT_EQ(front_.count, 0);

  ASSERT_EQ(run(BxcProcessRegistry, 1, {"ENTIRE"}), 0);
  // ENTIRE asks for everything below the host's directory with a single wildcard. The SUBDIR
  // setting of 1 goes with it.
  EXPECT_EQ(front_.restores.back().operands, std::vector<std::string>{"C:\\orva.sys\\Registry\\HOST\\*"});
  front_.restoreRc = -1;
  EXPECT_EQ(run(BxcProcessRegistry, 1, {"MACHINE", "SAM"}), -1);
  EXPECT_TRUE(printed("VQS1431E Registry restore failed.")) << out_;
  // The options are put back after a failed restore as well, because the destructor does it.
  EXPECT_EQ(front_.ob->replace, 3);
}

TEST_F(RegCmds, RegrestWithActivateKeyReplacesTheLiveKeyAtTheRestart) {
  // Leaves a real staged file behind. The recording restore brings nothing back, and the
  // activation needs a file to put in place of the live key.
  ASSERT_EQ(run(BxcProcessRegistry, 0, {"MACHINE", "SECURITY"}), 0);
  front_.ob->bActivateKey = 1;
  // Event logging is left off: the restore event further down depends on the service flag alone.
  front_.ob->bRunAsService = 1;
  ASSERT_EQ(run(BxcProcessRegistry, 1, {"MACHINE", "SECURITY"}), 0) << out_;
  EXPECT_TRUE(printed("VQS1349I Replacing the live registry keys.")) << out_;
  EXPECT_TRUE(printed("Replacing registry key HKEY_LOCAL_MACHINE\\SECURITY")) << out_;
  EXPECT_TRUE(printed("VQS1430I")) << out_;
  std::vector<HostHiveReplacement> p = hostPendingHiveReplacements();
  // The live key is not changed at once. The replacement waits for the restart, with the old hive
  // to be kept in the Registry.Sav tree.
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].key, "HKEY_LOCAL_MACHINE\\SECURITY");
  EXPECT_EQ(p[0].oldFile, "C:\\orva.sys\\Registry.Sav\\HOST\\Machine\\Security");
  ASSERT_FALSE(hostEventRecords().empty());
  EXPECT_EQ(hostEventRecords().back().strings[0],
            "Registry successfully restored and will be activated on next reboot.");
  // A key that cannot be replaced fails the command.
  hostFaultSet("RegReplaceKey", ERROR_ACCESS_DENIED, 1);
  // The restore driver succeeded here, so the 131 comes from the replacement step and becomes the
  // command's result.
  EXPECT_EQ(run(BxcProcessRegistry, 1, {"MACHINE", "SECURITY"}), 131);
  EXPECT_TRUE(printed("VQS1436E The registry key could not be replaced.")) << out_;
  EXPECT_TRUE(printed("VQS1431E")) << out_;
  EXPECT_EQ(hostEventRecords().back().strings[0], "Registry restore failed.");
}

TEST_F(RegCmds, RegrestOfTheCurrentUser) {
  const std::string users = "C:\\orva.sys\\Registry\\HOST\\Users";
  char name[64];
  DWORD n = sizeof name;
  ASSERT_TRUE(GetUserNameA(name, &n));
  // Nothing came back under the SID: the older layout is asked for too.
  ASSERT_EQ(run(BxcProcessRegistry, 1, {"USER", "CURUSER"}), 0) << out_;
  // The recorder creates no file, so the command finds nothing under the SID and asks a second
  // time, now with a path built from the user name.
  ASSERT_EQ(front_.restores.size(), 2u);
  EXPECT_EQ(front_.restores[0].operands, std::vector<std::string>{users + "\\me\\" + me_});
  EXPECT_EQ(front_.restores[1].operands, std::vector<std::string>{users + "\\" + name + "\\*.*"});
  // The file came back: one restore.
  front_.restores.clear();
  // Creates an empty file at the requested path. Its existence is what the command checks, so no
  // contents are needed.
  front_.onRestore = [&](const Front::Run& r) {
    FILE* f = fopen(hostLinuxPath(r.operands[0]).c_str(), "wb");
    if (f) fclose(f);
  };
  ASSERT_EQ(run(BxcProcessRegistry, 1, {"USER", "CURUSER"}), 0);
  EXPECT_EQ(front_.restores.size(), 1u);
  // As LocalSystem there is no profile to restore.
  front_.restores.clear();
  // The cached OS information is dropped after the switch, so that the next query can pick up the
  // new account.
  hostSetServiceMode(true);
  psOsInfoReset();
  EXPECT_EQ(run(BxcProcessRegistry, 1, {"USER", "CURUSER"}), 0);
  EXPECT_TRUE(printed("VQS1150I")) << out_;
  // The command returned 0 without asking for a restore, so this is treated as nothing to do and
  // not as an error.
  EXPECT_TRUE(front_.restores.empty());
}

// The cluster check depends on an option and has a separate message for each command. The platform
// check comes before it and prints fixed text, so that output is compared as a whole.
TEST_F(RegCmds, RefusedOnAClusterNodeAndOutsideWindowsNt) {
  front_.ob->bClusterNode = 1;
  EXPECT_EQ(run(BxcProcessRegistry, 0, {"ENTIRE"}), 4);
  EXPECT_TRUE(printed("VQS1157E")) << out_;
  EXPECT_EQ(run(BxcProcessEventLog, 0, {"ENTIRE"}), 4);
  EXPECT_TRUE(printed("VQS1158E")) << out_;
  // Cleared so that the remaining refusals can come from the platform alone.
  front_.ob->bClusterNode = 0;
  windows("95", nullptr);
  for (auto cmd : {BxcProcessRegistry, BxcProcessEventLog}) {
    EXPECT_EQ(run(cmd, 0, {"ENTIRE"}), 4);
    EXPECT_EQ(out_, "\nThis Command is only Supported for Windows NT.\n");
  }
  EXPECT_TRUE(front_.backups.empty());
}

TEST_F(RegCmds, Windows95RegistryCommands) {
  windows("98", nullptr);
  hostSetUserName("Margaret");
  CreateDirectoryA("C:\\WINDOWS", nullptr);
  for (const char* k : {"CONFIG", "ENUM", "HARDWARE", "NETWORK"}) setDword(HKEY_LOCAL_MACHINE, k, "Mark", 5);
  const std::string m = "C:\\orva98.sys\\Registry\\HOST\\Machine";
  // CURUSER and SAM are valid on NT but absent from the 95 tables, so both are refused by the same
  // parser.
  EXPECT_EQ(run(BxcProcess95Registry, 0, {"USER", "CURUSER"}), 4);
  EXPECT_TRUE(printed("VQS1434E Operand CURUSER is not allowed for USER.")) << out_;
  EXPECT_EQ(run(BxcProcess95Registry, 0, {"MACHINE", "SAM"}), 4);
  ASSERT_EQ(run(BxcProcess95Registry, 0, {"MACHINE", "HARDWARE"}), 0) << out_;
  ASSERT_EQ(front_.backups.size(), 1u);
  // Asking for HARDWARE stages ENUM as well, and ENUM comes first.
  EXPECT_EQ(front_.backups[0].operands, (std::vector<std::string>{m + "\\Enum", m + "\\Hardware"}));
  // A key this machine lacks leaves nothing to send.
  LONG r = 0;
  // With the key gone, the save step still reports success but leaves no file, which leads to the
  // "nothing staged" message followed by the normal success message.
  ASSERT_TRUE(regDeleteKey(HKEY_LOCAL_MACHINE, "CONFIG", &r));
  ASSERT_EQ(run(BxcProcess95Registry, 0, {"MACHINE", "CONFIG"}), 0);
  EXPECT_TRUE(printed("VQS1447I")) << out_;
  EXPECT_TRUE(printed("VQS1427I")) << out_;
  EXPECT_EQ(front_.backups.size(), 1u) << "no backup of nothing";
  // REGREST with key activation: HARDWARE brings ENUM along.
  front_.ob->bActivateKey = 1;
  ASSERT_EQ(run(BxcProcess95Registry, 1, {"MACHINE", "HARDWARE"}), 0) << out_;
  ASSERT_EQ(front_.restores.size(), 1u);
  // The restore asks for the one file that was named. ENUM joins in at the activation, which is
  // why two replacements are pending below.
  EXPECT_EQ(front_.restores[0].operands, std::vector<std::string>{m + "\\Hardware"});
  EXPECT_EQ(front_.restores[0].replace, 2);
  std::vector<HostHiveReplacement> p = hostPendingHiveReplacements();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].key, "HKEY_LOCAL_MACHINE\\ENUM");
  EXPECT_EQ(p[1].key, "HKEY_LOCAL_MACHINE\\HARDWARE");
  EXPECT_TRUE(hostEventRecords().empty()) << "no events on Windows 95/98";
}

// Backup and restore share one parser but allow different counts. D:\x is an extra operand for
// EVENTBACK and a destination for EVENTREST, where the word after it is the extra one.
TEST_F(RegCmds, EventLogOperandsAreCheckedWithTheirMessages) {
  const struct {
    int restore;
    std::vector<std::string> ops;
    const char* message;
  } cases[] = {
      {0, {}, "VQS1441E EVENTBACK: a required operand is missing."},
      {0, {"ALL"}, "VQS1443E Operand ALL is not allowed for EVENTBACK."},
      {0, {"LOG"}, "VQS1441E LOG: a required operand is missing."},
      {0, {"LOG", "DNS"}, "VQS1443E Operand DNS is not allowed for LOG."},
      {0, {"LOG", "SYSTEM", "D:\\x"}, "VQS1442E Operand D:\\x is one too many for EVENTBACK."},
      {0, {"ENTIRE", "D:\\x"}, "VQS1442E Operand D:\\x is one too many for ENTIRE."},
      {1, {"ENTIRE", "D:\\x", "more"}, "VQS1442E Operand more is one too many for ENTIRE."},
      {1, {"LOG", "SYSTEM", "D:\\x", "more"}, "VQS1442E Operand more is one too many for EVENTREST."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(run(BxcProcessEventLog, c.restore, c.ops), 4);
    EXPECT_TRUE(printed(c.message)) << out_;
  }
  EXPECT_TRUE(front_.backups.empty());
  EXPECT_TRUE(front_.restores.empty());
}

TEST_F(RegCmds, EventbackStagesTheCommandsFilesAndBacksThemUp) {
  ASSERT_TRUE(hostSetEventLogBytes("Application", "app"));
  front_.ob->bRunAsService = 1;
  front_.ob->bEventLogging = 1;
  // ENTIRE stages the three logs, and they go to a single backup call.
  ASSERT_EQ(run(BxcProcessEventLog, 0, {"ENTIRE"}), 0) << out_;
  ASSERT_EQ(front_.backups.size(), 1u);
  const std::string dir = "C:\\orva.sys\\EventLog\\";
  EXPECT_EQ(front_.backups[0].operands,
            (std::vector<std::string>{dir + "Application.Evt", dir + "Security.Evt", dir + "System.Evt"}));
  EXPECT_TRUE(printed("Saving event log APPLICATION")) << out_;
  EXPECT_TRUE(printed("VQS1437I")) << out_;
  ASSERT_EQ(run(BxcProcessEventLog, 0, {"LOG", "security"}), 0);
  EXPECT_EQ(front_.backups.back().operands, std::vector<std::string>{dir + "Security.Evt"});
  // The fault hits the second of the three logs. Application may already be staged, yet nothing is
  // sent and the backup count stays at 2.
  hostFaultSet("BackupEventLog:Security", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(run(BxcProcessEventLog, 0, {"ENTIRE"}), 4);
  EXPECT_TRUE(printed("VQS1438E")) << out_;
  EXPECT_EQ(front_.backups.size(), 2u);
  std::vector<std::string> events;
  for (const HostEventRecord& r : hostEventRecords())
    if (!r.strings.empty()) events.push_back(r.strings[0]);
  EXPECT_EQ(events, (std::vector<std::string>{"Event Log Backup Successful.", "Event Log Backup Successful.",
                                              "Event Log Backup failed."}));
}

// Covers a single log and ENTIRE, each with a typed destination and with the default one. The
// typed ones also show a backslash added where missing and not doubled where present.
TEST_F(RegCmds, EventrestRestoresTheStagedFileIntoTheDirectory) {
  const struct {
    std::vector<std::string> ops;
    const char *source, *dest;
  } cases[] = {{{"LOG", "SYSTEM", "D:\\x"}, "C:\\orva.sys\\EventLog\\System.Evt", "D:\\x\\"},
               {{"LOG", "APPLICATION"}, "C:\\orva.sys\\EventLog\\Application.Evt", "C:\\orva.sys\\EventLog.Res\\"},
               {{"ENTIRE", "C:\\logs\\"}, "C:\\orva.sys\\EventLog\\*.*", "C:\\logs\\"},
               {{"ENTIRE"}, "C:\\orva.sys\\EventLog\\*.*", "C:\\orva.sys\\EventLog.Res\\"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // The recorded calls and the two settings carry over between runs. Without the reset, a later
    // case could pass on values that an earlier one left behind.
    front_.restores.clear();
    front_.filesOnly = 0;
    front_.pp = 1;
    ASSERT_EQ(run(BxcProcessEventLog, 1, c.ops), 0) << out_;
    ASSERT_EQ(front_.restores.size(), 1u);
    const auto& r = front_.restores[0];
    EXPECT_EQ(r.operands, (std::vector<std::string>{c.source, c.dest}));
    EXPECT_EQ(r.cmdCode, 4u);
    EXPECT_EQ(r.filesOnly, 1);
    EXPECT_EQ(r.pp, 0) << "PRESERVEPATH NONE";
    EXPECT_EQ(r.replace, 2);
    EXPECT_EQ(r.subdir, 2);
    EXPECT_EQ(front_.ob->replace, 3);
    EXPECT_EQ(front_.ob->subdir, 2);
    EXPECT_TRUE(printed("VQS1439I")) << out_;
  }
  // The default directory exists although the recording restore writes nothing, so the command
  // itself created it.
  EXPECT_TRUE(fileThere("C:\\orva.sys\\EventLog.Res"));
  front_.ob->bRunAsService = 1;
  // The driver's -1 passes through unchanged and still produces the failure message and the
  // service event.
  front_.restoreRc = -1;
  EXPECT_EQ(run(BxcProcessEventLog, 1, {"ENTIRE"}), -1);
  EXPECT_TRUE(printed("VQS1440E")) << out_;
  ASSERT_FALSE(hostEventRecords().empty());
  EXPECT_EQ(hostEventRecords().back().strings[0], "EventLog restore failed.");
}

// The operands are valid and the platform is NT, so the 4 comes from the missing table alone.
TEST_F(RegCmds, WithoutTheFrontEndTheCommandsFail) {
  psInstallCommandHooks(nullptr);
  EXPECT_EQ(run(BxcProcessRegistry, 0, {"ENTIRE"}), 4);
  EXPECT_EQ(run(BxcProcessEventLog, 1, {"ENTIRE"}), 4);
}

}  // namespace
