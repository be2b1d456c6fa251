// Event logs: the staged files of the system object and of the EVENTBACK
// command, one failing log, stale files, and the RESTORE EVENTLOG operands.
#include "evtlog.h"
#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "bxmem.h"
#include "fiotest.h"
#include "fspec.h"
#include "orva/host.h"
#include "sysstate.h"
#include "trace.h"

namespace {

// The staging directory with the placeholder drive already replaced by C, the simulated machine's
// system drive.
const char* const kDir = "C:\\orva.sys\\EventLog";

// Gives the three logs different contents, so a test can tell from a staged file's bytes which log
// it came from.
class EventLogs : public fiotest::FioTest {
 protected:
  void SetUp() override {
    fiotest::FioTest::SetUp();
    // The zero byte in the middle needs the explicit length of 9; it shows that logs are copied as
    // binary data and not as text.
    ASSERT_TRUE(hostSetEventLogBytes("Application", std::string("APP\0bytes", 9)));
    ASSERT_TRUE(hostSetEventLogBytes("Security", "SEC-bytes"));
    ASSERT_TRUE(hostSetEventLogBytes("System", "SYS-bytes"));
  }
  static bool exists(const std::string& win) { return GetFileAttributesA(win.c_str()) != INVALID_FILE_ATTRIBUTES; }
  // Reads through the host's own file system, not through the Windows calls under test. A missing
  // file gives "<missing>", which none of the logs contains, so a comparison fails instead of
  // passing on an empty text.
  static std::string bytesOf(const std::string& win) {
    std::string linux = hostLinuxPath(win);
    std::ifstream f(linux, std::ios::binary);
    if (linux.empty() || !f) return "<missing>";
    std::ostringstream o;
    o << f.rdbuf();
    return o.str();
  }
  // CREATE_ALWAYS cuts an existing file to nothing first, so the file holds exactly the given
  // text.
  static void writeFile(const std::string& win, const char* text) {
    HANDLE h = CreateFileA(win.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    WriteFile(h, text, (DWORD)strlen(text), &n, nullptr);
    CloseHandle(h);
  }
};

// ---- the platform's saving of a log ----

TEST_F(EventLogs, BackupCopiesTheLogsBytesAndRefusesAnExistingFile) {
  char* dir = nullptr;
  // The 'x' is handed in on purpose: the result must carry the system drive instead.
  ASSERT_EQ(NTmkEventLogDirPath("x:\\orva.sys", "\\EventLog", &dir), 0);
  EXPECT_STREQ(dir, kDir);
  BXM_FREE(dir);
  // The log is opened in lower case though it was set up as "Application", so the names must match
  // without regard to case.
  HANDLE h = OpenEventLogA(nullptr, "application");
  ASSERT_NE(h, nullptr);
  const std::string file = std::string(kDir) + "\\a.evt";
  ASSERT_TRUE(BackupEventLogA(h, file.c_str()));
  EXPECT_EQ(bytesOf(file), std::string("APP\0bytes", 9));
  // The same call again fails because the file now exists, which is the reason backupEventLogFile
  // deletes old files first.
  EXPECT_FALSE(BackupEventLogA(h, file.c_str()));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(CloseEventLog(h));
  // An unknown log and an unknown computer both give a null handle; the error codes tell them
  // apart.
  EXPECT_EQ(OpenEventLogA(nullptr, "Directory Service"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenEventLogA("\\\\ELSEWHERE", "System"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_NETPATH);
}

// ---- the system object's stager ----

TEST_F(EventLogs, TheObjectStagesUpperCaseNamesAndNamesWhatItStaged) {
  // The last case is the telling one: its bits are the first and second in staging order, so two
  // files appear but the second one's name alone is reported.
  struct Case {
    uint32_t mask;
    const char* out;  // below the directory
    std::vector<const char*> files;
  } cases[] = {
      {0xe000000, "*.*", {"SYSTEM.evt", "APPLICATION.evt", "SECURITY.evt"}},
      {0x8000000, "APPLICATION.evt", {"APPLICATION.evt"}},
      {0x4000000, "SECURITY.evt", {"SECURITY.evt"}},
      {0x2000000, "SYSTEM.evt", {"SYSTEM.evt"}},
      {0xa000000, "APPLICATION.evt", {"SYSTEM.evt", "APPLICATION.evt"}},  // System first, Application last
  };
  const char* all[] = {"SYSTEM.evt", "APPLICATION.evt", "SECURITY.evt"};
  for (const Case& c : cases) {
    // The directory outlives each pass, so files of the case before must go or the check for
    // unwanted files would fail.
    for (const char* f : all) DeleteFileA((std::string(kDir) + "\\" + f).c_str());
    char out[300] = "junk";
    ASSERT_EQ(stageEventLogs(c.mask, out, sizeof out), 0) << std::hex << c.mask;
    EXPECT_EQ(std::string(out), std::string(kDir) + "\\" + c.out) << std::hex << c.mask;
    for (const char* f : all) {
      // Each of the three names is checked either way: the selected logs must be there and the
      // others must not.
      const bool want = std::find_if(c.files.begin(), c.files.end(),
                                     [&](const char* w) { return strcmp(w, f) == 0; }) != c.files.end();
      EXPECT_EQ(exists(std::string(kDir) + "\\" + f), want) << std::hex << c.mask << " " << f;
    }
  }
  EXPECT_EQ(bytesOf(std::string(kDir) + "\\SYSTEM.evt"), "SYS-bytes");
  EXPECT_EQ(bytesOf(std::string(kDir) + "\\APPLICATION.evt"), std::string("APP\0bytes", 9));
}

TEST_F(EventLogs, AFailingLogDoesNotStopTheOthersButFailsTheObject) {
  // Security is the last log in the object's order, so both logs before it have been saved by the
  // time it fails.
  hostFaultSet("BackupEventLog:Security", ERROR_FILE_NOT_FOUND, -1);
  char out[300] = "junk";
  EXPECT_EQ(stageEventLogs(0xe000000, out, sizeof out), 4325);
  EXPECT_STREQ(out, "") << "no staged file is named after a failure";
  EXPECT_EQ(bytesOf(std::string(kDir) + "\\SYSTEM.evt"), "SYS-bytes");
  EXPECT_EQ(bytesOf(std::string(kDir) + "\\APPLICATION.evt"), std::string("APP\0bytes", 9));
  EXPECT_FALSE(exists(std::string(kDir) + "\\SECURITY.evt"));
  hostFaultClear();
  // The second failure comes from opening the log, not from copying it, and must give the same
  // 4325.
  hostFaultSet("OpenEventLog:System", ERROR_ACCESS_DENIED, -1);
  EXPECT_EQ(stageEventLogs(0x2000000, out, sizeof out), 4325);
}

TEST_F(EventLogs, AStaleFileIsReplaced) {
  char* dir = nullptr;
  ASSERT_EQ(NTmkEventLogDirPath("x:\\orva.sys", "\\EventLog", &dir), 0);
  BXM_FREE(dir);
  // The old text is longer than the log's nine bytes, so leftovers at the end would show if the
  // file were written over in place.
  writeFile(std::string(kDir) + "\\SYSTEM.evt", "old contents, longer than the log");
  char out[300];
  ASSERT_EQ(stageEventLogs(0x2000000, out, sizeof out), 0);
  EXPECT_EQ(bytesOf(std::string(kDir) + "\\SYSTEM.evt"), "SYS-bytes");
}

TEST_F(EventLogs, TheStagingDirectorysErrorIsReturned) {
  // A plain file under the root's name keeps the directory from being made.
  writeFile("C:\\orva.sys", "a file where the staging root belongs");
  char out[300] = "junk";
  const int rc = stageEventLogs(0xe000000, out, sizeof out);
  EXPECT_NE(rc, 0);
  // The directory's own error must come through and not the 4325 that stands for a failed log.
  EXPECT_NE(rc, 4325);
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(exists(std::string(kDir) + "\\SYSTEM.evt"));
  psRestoreRequest r{};
  // Without operands the restore makes its default directory below the same root, so it meets the
  // same obstacle and returns the same code.
  EXPECT_EQ(parseEventLogRestoreArgs(nullptr, 0, &r), rc) << "the default destination's directory fails alike";
  EXPECT_EQ(r.destSpec, nullptr);
}

// ---- the EVENTBACK stager ----

struct Seen {
  // One call of the progress hook. The texts are copied, so the records stay valid after the
  // staged paths are freed.
  std::string log, path;
  int phase;
};
// Appends each call to the vector passed as user data, which keeps the order of the calls for the
// tests.
void hook(const char* log, const char* path, int phase, void* data) {
  static_cast<std::vector<Seen>*>(data)->push_back({log, path, phase});
}

TEST_F(EventLogs, TheCommandStagesInItsOrderWithItsNames) {
  char* dir = nullptr;
  ASSERT_EQ(NTmkEventLogDirPath("x:\\orva.sys", "\\EventLog", &dir), 0);
  std::vector<Seen> seen;
  evLogFileList staged;
  ASSERT_EQ(NTBackupEventLog(0xe000000, dir, &staged, hook, &seen), 0);
  const std::string d = kDir;
  // Copies of the paths, because the list itself is freed before the test ends.
  std::vector<std::string> names(staged.begin(), staged.end());
  EXPECT_EQ(names, (std::vector<std::string>{d + "\\Application.Evt", d + "\\Security.Evt", d + "\\System.Evt"}));
  // Two calls for each of the three logs: one before the save and one with its outcome.
  ASSERT_EQ(seen.size(), 6u);
  const char* logs[] = {"APPLICATION", "SECURITY", "SYSTEM"};
  for (size_t i = 0; i < 3; ++i) {
    // Calls 2i and 2i + 1 belong to log i, so Security, with i at 1, has calls 2 and 3.
    EXPECT_EQ(seen[2 * i].log, logs[i]);
    EXPECT_EQ(seen[2 * i].phase, 0);
    EXPECT_EQ(seen[2 * i + 1].phase, 1);
    EXPECT_EQ(seen[2 * i + 1].path, names[i]);
  }
  EXPECT_EQ(bytesOf(d + "\\Security.Evt"), "SEC-bytes");
  evLogFreeList(&staged);
  BXM_FREE(dir);
}

TEST_F(EventLogs, TheCommandStopsAtTheFirstFailure) {
  char* dir = nullptr;
  ASSERT_EQ(NTmkEventLogDirPath("x:\\orva.sys", "\\EventLog", &dir), 0);
  hostFaultSet("BackupEventLog:Security", ERROR_ACCESS_DENIED, -1);
  std::vector<Seen> seen;
  evLogFileList staged;
  EXPECT_EQ(NTBackupEventLog(0xe000000, dir, &staged, hook, &seen), 131);
  // Application has its two calls and Security its two, the last with phase 2. System gets none,
  // because the loop ends first.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].log, "SECURITY");
  EXPECT_EQ(seen[3].phase, 2);
  EXPECT_EQ(staged.size(), 2u) << "the failed path is still listed";
  EXPECT_FALSE(exists(std::string(kDir) + "\\System.Evt")) << "System is not tried";
  // Frees the failed log's path too, which is why it has to be in the list.
  evLogFreeList(&staged);
  BXM_FREE(dir);
}

TEST_F(EventLogs, TheCommandsFilePathOfEachMaskValue) {
  struct Case {
    uint32_t mask;
    const char* path;
  } cases[] = {
      {0x8000000, "D\\Application.Evt"}, {0x4000000, "D\\Security.Evt"}, {0x2000000, "D\\System.Evt"},
      {0xe000000, "D\\*.*"},             {0xc000000, nullptr},            {0, nullptr},
  };
  // The directory is put in front unchecked, so a plain "D" will do. The null cases are a mask of
  // two logs and an empty mask.
  for (const Case& c : cases) {
    char* p = buildEventLogFilePath(c.mask, "D");
    if (c.path) {
      ASSERT_NE(p, nullptr) << std::hex << c.mask;
      EXPECT_STREQ(p, c.path);
      BXM_FREE(p);
    } else {
      EXPECT_EQ(p, nullptr) << std::hex << c.mask;
    }
  }
}

// ---- RESTORE EVENTLOG ----

TEST_F(EventLogs, RestoreOperands) {
  // Covers the default, each log name in mixed spellings, a destination alone, a name with a
  // destination, and the two refusals.
  struct Case {
    std::vector<const char*> ops;
    int rc;
    uint32_t mask;
    const char* hl;  // of the destination; null: the default directory
  } cases[] = {
      {{}, 0, 0xe000000, nullptr},
      {{"entire"}, 0, 0xe000000, nullptr},
      {{"SYSTEM"}, 0, 0x2000000, nullptr},
      {{"Security"}, 0, 0x4000000, nullptr},
      {{"application"}, 0, 0x8000000, nullptr},
      {{"C:\\logs\\"}, 0, 0xe000000, "\\logs"},
      {{"C:\\logs"}, 0, 0xe000000, "\\logs"},
      {{"SYSTM"}, 0, 0xe000000, "SYSTM"},  // a misspelt name is a destination
      {{"SYSTEM", "C:\\keep\\"}, 0, 0x2000000, "\\keep"},
      {{"C:\\keep", "SYSTEM"}, 4307, 0, nullptr},
      {{"SYSTEM", "C:\\a", "C:\\b"}, 4309, 0, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<char*> ops;
    for (const char* o : c.ops) ops.push_back(const_cast<char*>(o));
    psRestoreRequest r{};
    // Starts at 1 so that a cleared word can be told from one that was left alone.
    r.defaultDestWord = 1;
    const int rc = parseEventLogRestoreArgs(ops.data(), (int)ops.size(), &r);
    const std::string what = c.ops.empty() ? "(none)" : c.ops[0];
    EXPECT_EQ(rc, c.rc) << what;
    if (rc == 0) {
      EXPECT_EQ(r.eventLogMask, c.mask) << what;
      ASSERT_NE(r.destSpec, nullptr) << what;
      if (c.hl) {
        // Looks for a part of the text, because the parser may put more in front of a relative
        // name such as "SYSTM".
        EXPECT_NE(std::string(r.destSpec->hl).find(c.hl), std::string::npos) << what << ": " << r.destSpec->hl;
        EXPECT_EQ(r.defaultDestWord, 1) << what;
      } else {
        EXPECT_STREQ(r.destSpec->hl, "\\orva.sys\\EventLog.Res") << what;
        EXPECT_EQ(r.defaultDestWord, 0) << what;
        EXPECT_TRUE(exists("C:\\orva.sys\\EventLog.Res")) << what;
      }
      const std::string hl = r.destSpec->hl;
      // Holds for each accepted operand: the trailing backslash of "C:\logs\" must be gone from
      // the stored name.
      EXPECT_TRUE(hl.empty() || hl.back() != '\\') << what << ": " << hl;
    } else {
      EXPECT_EQ(r.destSpec, nullptr) << what;
    }
    fmDeleteFileSpec(r.destSpec);
  }
}

TEST_F(EventLogs, RestoreOnWindows9xIsRefused) {
  // The platform is checked before the operands, so even an empty list is refused and no
  // destination is made.
  windows("98", nullptr);
  psRestoreRequest r{};
  EXPECT_EQ(parseEventLogRestoreArgs(nullptr, 0, &r), 4314);
  EXPECT_EQ(r.destSpec, nullptr);
}

TEST_F(EventLogs, TheSystemStateLayerUsesTheseByDefault) {
  // The null argument selects the built-in backends, which must lead to the functions tested
  // above.
  psInstallObjectBackends(nullptr);
  const char* ops[] = {"SYSTEM"};
  psRestoreRequest r{};
  // 0x40 goes in as the object's code and the operand reaches parseEventLogRestoreArgs, as the
  // System bit in the mask shows.
  EXPECT_EQ(psParseSysObjRestoreArgs(0x40, const_cast<char**>(ops), 1, &r), 0);
  EXPECT_EQ(r.eventLogMask, 0x2000000u);
  fmDeleteFileSpec(r.destSpec);
  const psObjectBackends* b = psBackends();
  ASSERT_NE(b->stageEventLogs, nullptr);
  char out[300];
  // The call through the table must stage the same file and report the same path as a direct call.
  EXPECT_EQ(b->stageEventLogs(0x4000000, out, sizeof out), 0);
  EXPECT_EQ(std::string(out), std::string(kDir) + "\\SECURITY.evt");
}

}  // namespace
