// REGBACK, REGREST, EVENTBACK and EVENTREST: stage the registry keys or event
// logs and run the front end's own backup or restore of the staged files.
#include <strings.h>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include "bxmem.h"
#include "evlog.h"
#include "evtlog.h"
#include "nlcat.h"
#include "ntreg.h"
#include "optblock.h"
#include "osinfo.h"
#include "reg95.h"
#include "sess.h"
#include "sysstate.h"
#include "trace.h"

namespace {

// MSG_REGBACK, MSG_REGREST, MSG_EVENTBACK and MSG_EVENTREST are not printed directly: msgText
// turns them into the command name that the operand errors insert. The other numbers go to
// nlPrintMsg, so the arguments at each call must fit the catalogue text of that number.
enum : unsigned {
  MSG_REG_CLUSTER = 1157,
  MSG_EVT_CLUSTER = 1158,
  MSG_REGBACK = 11075,
  MSG_REGREST = 11076,
  MSG_EVENTBACK = 11215,
  MSG_EVENTREST = 11216,
  MSG_REG_MISSING = 1432,
  MSG_REG_TOO_MANY = 1433,
  MSG_REG_NOT_ALLOWED = 1434,
  MSG_EVT_MISSING = 1441,
  MSG_EVT_TOO_MANY = 1442,
  MSG_EVT_NOT_ALLOWED = 1443,
  MSG_NO_MEMORY = 1075,
  MSG_REG_DIRS = 1426,
  MSG_EVT_DIRS = 1444,
  MSG_SAVING = 11077,
  MSG_SAVING_LONG = 11078,
  MSG_REPLACING = 11079,
  MSG_REPLACING_LONG = 11080,
  MSG_KEY_NOT_SAVED = 1435,
  MSG_KEY_NOT_REPLACED = 1436,
  MSG_REG_BACKED_UP = 1427,
  MSG_REG_BACKUP_FAILED = 1428,
  MSG_NOTHING_STAGED = 1447,
  MSG_ACTIVATING = 11349,
  MSG_REG_RESTORED = 1429,
  MSG_AT_RESTART = 1430,
  MSG_REG_RESTORE_FAILED = 1431,
  MSG_LOCAL_SYSTEM = 1150,
  MSG_SAVING_LOG = 11218,
  MSG_EVT_BACKED_UP = 1437,
  MSG_EVT_BACKUP_FAILED = 1438,
  MSG_EVT_RESTORED = 1439,
  MSG_EVT_RESTORE_FAILED = 1440,
};

// Returned when a command is refused or its staging fails. A result from the front end's drivers
// is handed on unchanged, so callers also see other values, such as 102 when the operand list
// could not be set up.
constexpr int kFailed = 4;
constexpr int kReplaceYes = 2;
constexpr int kSubdirYes = 1, kSubdirNo = 2;
constexpr size_t kShortKeyName = 15;
const char kNtOnly[] = "\nThis Command is only Supported for Windows NT.\n";

// Guards gHooks and gHaveHooks together, so a command cannot read a half-replaced table.
std::mutex gHooksM;
psCommandHooks gHooks{};
bool gHaveHooks = false;

// Copies the table out under the lock. The command then works on its own copy, and the lock is not
// held while a backup or restore runs.
bool hooks(psCommandHooks* out) {
  std::lock_guard<std::mutex> g(gHooksM);
  *out = gHooks;
  // These five entries are required. setCommandCode, setFilesOnly and setPreservePath may be null,
  // which is why each is tested where it is called.
  return gHaveHooks && gHooks.selBack && gHooks.restore && gHooks.operands && gHooks.resetOperands &&
         gHooks.setOperandCount;
}

// The session's own block wins. A null session, one without the accessor, or one that returns null
// falls back to the current block; callers still test the result for null.
optionBlock* optionsOf(sess* s) {
  optionBlock* b = s && s->sessGetOptionBlock ? s->sessGetOptionBlock(s) : nullptr;
  return b ? b : optGetCurrentOptionBlock();
}

bool isService(const optionBlock* ob) { return ob && ob->bRunAsService; }
bool eventLogging(const optionBlock* ob) { return ob && ob->bEventLogging; }

bool isLocalSystem() {
  psOsInfo* os = psGetOsInfo();
  // Either source is enough: the direct query or the flag in the OS information, which may itself
  // be null.
  return psIsLocalSystem() || (os && os->localSystem);
}

// A catalogue text to be formatted into other messages (without a
// message-number prefix).
std::string msgText(unsigned num) {
  char text[NL_OUTBUF_SIZE] = "";
  nlSPrintMsg(text, num);
  std::string t = text;
  // Strips a prefix of the form "VQS1432E ": three letters, four digits and a severity letter fill
  // positions 0 to 7, the blank is at 8, and the text starts at 9. Texts without that shape stay
  // whole.
  if (t.compare(0, 3, "VQS") == 0 && t.size() >= 9 && t[8] == ' ') t = t.substr(9);
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

bool is(const char* text, const char* word) { return text && strcasecmp(text, word) == 0; }

// Empties the operand in the storage the list points at, so the front end's own text changes too.
// A null slot is passed over.
void blank(char* operand) {
  if (operand && *operand) *operand = '\0';
}

// Takes the pointer by reference and nulls it, so a second call on the same variable does nothing.
void freeText(char*& p) {
  if (p) BXM_FREE(p);
  p = nullptr;
}

// Owns the four paths that the directory builders hand back. The destructor frees them on each
// early return, including when a builder filled in some paths and then failed.
struct Dirs {
  char *root = nullptr, *machine = nullptr, *users = nullptr, *cur = nullptr;
  ~Dirs() { freeText(root), freeText(machine), freeText(users), freeText(cur); }
};

// Puts the names into the operand list for a driver; false without memory.
bool setOperands(const psCommandHooks& h, const std::vector<char*>& names) {
  char** list = h.resetOperands((int)names.size());
  if (!list) {
    nlPrintMsg(MSG_NO_MEMORY);
    return false;
  }
  // Only pointers are stored, so the names must stay alive until the driver has returned and
  // clearOperands has run. The count is set last, once the slots it covers are filled.
  for (size_t i = 0; i < names.size(); ++i) list[i] = names[i];
  h.setOperandCount((int)names.size());
  return true;
}

// The list is left empty: no slot keeps a name of ours.
void clearOperands(const psCommandHooks& h) { h.resetOperands(0); }

// ---- operand checks ----

struct KeyWord {
  const char* word;
  uint32_t mask;
};
// The masks in these tables must not be 0, because maskOf returns 0 for a word it does not find.
// The NT and Windows 95 tables differ: SAM is a key for NT alone, CONFIG for 95 alone.
const KeyWord kNtMachine[] = {{"SOFTWARE", NTREG_SOFTWARE}, {"SYSTEM", NTREG_SYSTEM}, {"SAM", NTREG_SAM},
                              {"SECURITY", NTREG_SECURITY}};
const KeyWord kNtUser[] = {{"DEFAULT", NTREG_DEFAULT}, {"CURUSER", NTREG_USERS}};
const KeyWord k95Machine[] = {{"CONFIG", REG95_CONFIG},     {"ENUM", REG95_ENUM},         {"HARDWARE", REG95_HARDWARE},
                              {"NETWORK", REG95_NETWORK},   {"SECURITY", REG95_SECURITY}, {"SOFTWARE", REG95_SOFTWARE},
                              {"SYSTEM", REG95_SYSTEM}};
const KeyWord k95User[] = {{"DEFAULT", REG95_DEFAULT}};
const KeyWord kLogs[] = {{"APPLICATION", EVLOG_APPLICATION}, {"SECURITY", EVLOG_SECURITY}, {"SYSTEM", EVLOG_SYSTEM}};

template <size_t N>
uint32_t maskOf(const KeyWord (&table)[N], const char* word) {
  for (const KeyWord& k : table)
    if (is(word, k.word)) return k.mask;
  return 0;
}

// The key counts for MACHINE and USER and is ignored for ENTIRE, so null may be passed there. An
// unknown first word or key gives 0, which the caller reports as not allowed.
uint32_t bxcRegistryMaskOf(bool nt, const char* first, const char* key) {
  if (is(first, "ENTIRE")) return nt ? NTREG_ALL : REG95_ALL;
  if (is(first, "MACHINE")) return nt ? maskOf(kNtMachine, key) : maskOf(k95Machine, key);
  if (is(first, "USER")) return nt ? maskOf(kNtUser, key) : maskOf(k95User, key);
  return 0;
}

// 0 with the mask, or kFailed after its message.
int bxcParseRegistryOperands(const psCommandHooks& h, bool nt, const std::string& command, uint32_t* mask) {
  int count = 0;
  char** ops = h.operands(&count);
  const char* first = count > 0 && ops ? ops[0] : nullptr;
  if (!first || !*first) {
    nlPrintMsg(MSG_REG_MISSING, command.c_str());
    return kFailed;
  }
  const bool entire = is(first, "ENTIRE"), machine = is(first, "MACHINE"), user = is(first, "USER");
  if (!entire && !machine && !user) {
    nlPrintMsg(MSG_REG_NOT_ALLOWED, first, command.c_str());
    // The message has to be printed first: first points at the very text that is emptied here.
    blank(ops[0]);
    return kFailed;
  }
  // Counted before the key is looked at, so MACHINE SAM MORE complains about MORE against the
  // command name. ENTIRE SAM has a count of 2, passes this test and is refused below against
  // ENTIRE.
  if (count > 2) {
    nlPrintMsg(MSG_REG_TOO_MANY, ops[2] ? ops[2] : "", command.c_str());
    blank(ops[2]);
    return kFailed;
  }
  if (entire) {
    if (count > 1) {
      nlPrintMsg(MSG_REG_TOO_MANY, ops[1] ? ops[1] : "", "ENTIRE");
      blank(ops[1]);
      return kFailed;
    }
    *mask = bxcRegistryMaskOf(nt, first, nullptr);
    return 0;
  }
  const char* keyword = machine ? "MACHINE" : "USER";
  const char* key = count > 1 ? ops[1] : nullptr;
  // An empty key counts as missing, just as an empty first operand does above.
  if (!key || !*key) {
    nlPrintMsg(MSG_REG_MISSING, keyword);
    return kFailed;
  }
  *mask = bxcRegistryMaskOf(nt, first, key);
  if (*mask == 0) {
    nlPrintMsg(MSG_REG_NOT_ALLOWED, key, keyword);
    blank(ops[1]);
    return kFailed;
  }
  return 0;
}

// 0 with the mask and the destination ("" none), or kFailed.
int bxcParseEventLogOperands(const psCommandHooks& h, bool restore, const std::string& command, uint32_t* mask,
                             std::string* dest) {
  int count = 0;
  char** ops = h.operands(&count);
  const char* first = count > 0 && ops ? ops[0] : nullptr;
  dest->clear();
  if (!first || !*first) {
    nlPrintMsg(MSG_EVT_MISSING, command.c_str());
    return kFailed;
  }
  const bool entire = is(first, "ENTIRE"), log = is(first, "LOG");
  if (!entire && !log) {
    nlPrintMsg(MSG_EVT_NOT_ALLOWED, first, command.c_str());
    blank(ops[0]);
    return kFailed;
  }
  // The largest count for any form: EVENTREST LOG SYSTEM D:\x has three operands, EVENTBACK LOG
  // SYSTEM two. ENTIRE takes one fewer and is checked again further down.
  const int allowed = restore ? 3 : 2;
  if (count > allowed) {
    nlPrintMsg(MSG_EVT_TOO_MANY, ops[allowed] ? ops[allowed] : "", command.c_str());
    blank(ops[allowed]);
    return kFailed;
  }
  // Index of the first operand after the selection: 1 after ENTIRE, 2 after LOG and its name.
  int next = 1;
  if (entire) {
    *mask = EVLOG_ALL;
  } else {
    const char* name = count > 1 ? ops[1] : nullptr;
    if (!name || !*name) {
      nlPrintMsg(MSG_EVT_MISSING, "LOG");
      return kFailed;
    }
    *mask = maskOf(kLogs, name);
    if (*mask == 0) {
      nlPrintMsg(MSG_EVT_NOT_ALLOWED, name, "LOG");
      blank(ops[1]);
      return kFailed;
    }
    next = 2;
  }
  if (next < count) {
    // ENTIRE of EVENTBACK takes nothing more; EVENTREST takes one
    // destination after the selection.
    if (!restore || next + 1 < count) {
      // Only ENTIRE gets here, since the limit above has already stopped LOG. EVENTREST ENTIRE
      // D:\x more has count 3 and next 1, so operand 2 is the extra one; EVENTBACK ENTIRE D:\x
      // makes it operand 1.
      const int extra = restore ? next + 1 : next;
      nlPrintMsg(MSG_EVT_TOO_MANY, ops[extra] ? ops[extra] : "", entire ? "ENTIRE" : command.c_str());
      blank(ops[extra]);
      return kFailed;
    }
    *dest = ops[next] ? ops[next] : "";
  }
  return 0;
}

// ---- progress ----

void registryHook(const char* rootName, const char* keyName, const char*, int phase, void*) {
  const char* key = keyName ? keyName : "";
  // A name of 15 characters still gets the short message; one of 16 gets the long one.
  const bool longName = std::strlen(key) > kShortKeyName;
  switch (phase) {
    case NTREG_SAVE_BEGIN: nlPrintMsg(longName ? MSG_SAVING_LONG : MSG_SAVING, rootName, key); break;
    case NTREG_SAVE_FAILED: nlPrintMsg(MSG_KEY_NOT_SAVED); break;
    case NTREG_REPLACE_BEGIN: nlPrintMsg(longName ? MSG_REPLACING_LONG : MSG_REPLACING, rootName, key); break;
    case NTREG_REPLACE_FAILED: nlPrintMsg(MSG_KEY_NOT_REPLACED); break;
    default: break;
  }
}

void eventLogHook(const char* logName, const char*, int phase, void*) {
  if (phase == EVLOG_SAVE_BEGIN) nlPrintMsg(MSG_SAVING_LOG, logName ? logName : "");
  else if (phase == EVLOG_SAVE_FAILED) nlPrintMsg(MSG_EVT_BACKUP_FAILED);
}

// REPLACE and SUBDIR for the length of a restore.
struct RestoreSettings {
  optionBlock* ob;
  int32_t replace = 0, subdir = 0;
  // Saves the old values before overwriting them. With a null block, both constructor and
  // destructor do nothing.
  RestoreSettings(optionBlock* b, int32_t newReplace, int32_t newSubdir) : ob(b) {
    if (!ob) return;
    replace = ob->replace, subdir = ob->subdir;
    ob->replace = newReplace, ob->subdir = newSubdir;
  }
  ~RestoreSettings() {
    if (ob) ob->replace = replace, ob->subdir = subdir;
  }
};

bool fileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string userName() {
  char name[UNLEN + 2] = {};
  // The size goes in as the buffer's capacity. A failed call yields an empty name, not an error.
  DWORD n = sizeof name;
  return GetUserNameA(name, &n) ? std::string(name) : std::string();
}

// The staged names of a REGBACK or EVENTBACK go to the selective backup.
int backUpStaged(const psCommandHooks& h, sess* s, std::vector<char*>& staged) {
  // No driver has run in this case. The 102 reaches the caller as the command's result, and the
  // caller prints its failure message as for a failed backup.
  if (!setOperands(h, staged)) return 102;
  int rc = h.selBack(s);
  clearOperands(h);
  return rc;
}

}  // namespace

// Null uninstalls the table, after which the commands return kFailed. The struct is copied, but
// whatever its function pointers rely on must outlive the installation.
void psInstallCommandHooks(const psCommandHooks* h) {
  std::lock_guard<std::mutex> g(gHooksM);
  gHaveHooks = h != nullptr;
  gHooks = h ? *h : psCommandHooks{};
}

// Both directions share the checks and the directory setup. A backup saves the keys to files and
// sends those files to selBack; a restore brings the files back into the same tree and, if asked,
// then swaps them in for the live keys.
int BxcProcessRegistry(sess* s, int restore) {
  if (!psIsWinNT()) {
    fputs(kNtOnly, stdout);
    return kFailed;
  }
  optionBlock* ob = optionsOf(s);
  if (ob && ob->bClusterNode) {
    nlPrintMsg(MSG_REG_CLUSTER);
    return kFailed;
  }
  psCommandHooks h;
  // Returns without a message, unlike the refusals above.
  if (!hooks(&h)) return kFailed;
  const std::string command = msgText(restore ? MSG_REGREST : MSG_REGBACK);
  uint32_t mask = 0;
  if (bxcParseRegistryOperands(h, true, command, &mask) != 0) return kFailed;
  char root[32];
  psStagingRoot(root, sizeof root);
  const int mode = restore ? NTREG_MODE_RESTORE : NTREG_MODE_BACKUP;
  Dirs live, saved;
  // The second tree is where the replaced live hives are kept, so it is built for a restore alone.
  // The live tree comes first; if it fails, the second is not attempted.
  if (NTmkRegistryDirPath(mode, root, PS_REGISTRY_ROOT, &live.root, &live.machine, &live.users, &live.cur) != 0 ||
      (restore && NTmkRegistryDirPath(mode, root, PS_REGISTRY_SAVE_ROOT, &saved.root, &saved.machine, &saved.users,
                                      &saved.cur) != 0)) {
    nlPrintMsg(MSG_REG_DIRS);
    return kFailed;
  }
  if (!restore) {
    ntRegFileList staged;
    staged.reserve(30);
    int rc = NTBackupRegistryKey(mask, live.machine, live.users, live.cur, &staged, registryHook, nullptr);
    fputs("\n\n", stdout);
    if (rc != 0) {
      nlPrintMsg(MSG_REG_BACKUP_FAILED);
      rc = kFailed;
    } else {
      // Reached only if all the saves succeeded. One failed key means that nothing is sent, even
      // if others were already staged.
      rc = backUpStaged(h, s, staged);
      nlPrintMsg(rc != 0 ? MSG_REG_BACKUP_FAILED : MSG_REG_BACKED_UP);
    }
    if (isService(ob) && eventLogging(ob))
      psReportEvent(rc != 0 ? "Registry Backup failed." : "Registry Backup Successful.",
                    rc != 0 ? PS_EVENT_CLASS_ERROR : PS_EVENT_CLASS_INFO);
    // Must stay behind backUpStaged, because the operand list points straight at these strings
    // while the driver runs.
    ntRegFreeList(&staged);
    return rc;
  }

  // True for USER CURUSER alone. ENTIRE also covers the users but goes on, and this case ends as a
  // success without calling the restore driver.
  if (mask == NTREG_USERS && isLocalSystem()) {
    TRACE(TR_NTREGISTRY, "BxcProcessRegistry(): Running as a local system account.  No profile to restore.\n");
    nlPrintMsg(MSG_LOCAL_SYSTEM);
    return 0;
  }
  // Common end of the failing restores: it prints, reports for a service and hands the code back.
  // The service flag alone decides here, whereas a backup event needs event logging as well.
  auto failed = [&](int rc) {
    nlPrintMsg(MSG_REG_RESTORE_FAILED);
    if (isService(ob)) psReportEvent("Registry restore failed.", PS_EVENT_CLASS_ERROR);
    return rc;
  };
  char* sidText = nullptr;
  if (getCurrentUserSid(&sidText) != 0 || !sidText) return failed(kFailed);
  const std::string sid = sidText;
  BXM_FREE(sidText);
  std::string source;
  if (mask == NTREG_USERS) {
    // The current user's hive is a file named by the SID in the profile's directory, for example
    // ...\Users\me\S-1-5-21-..., so the path is put together here and not by buildRegFilePath.
    source = std::string(live.cur ? live.cur : "") + "\\" + sid;
  } else {
    char* p = buildRegFilePath(mask, live.root, live.machine, live.users, nullptr, sid.c_str());
    if (!p) {
      nlPrintMsg(MSG_NO_MEMORY);
      return failed(kFailed);
    }
    source = p;
    BXM_FREE(p);
  }
  int rc;
  {
    // The inner scope keeps the changed options in force through both restore attempts and the
    // activation, then puts them back before any result is reported.
    RestoreSettings settings(ob, kReplaceYes, kSubdirYes);
    auto runRestore = [&](const std::string& from) {
      // The list borrows the characters of from, which the caller keeps alive for the whole call.
      std::vector<char*> names = {const_cast<char*>(from.c_str())};
      if (!setOperands(h, names)) return 102;
      if (h.setCommandCode) h.setCommandCode(PS_CMD_RESTORE);
      int r = h.restore(s);
      clearOperands(h);
      return r;
    };
    rc = runRestore(source);
    // The test is whether the file exists, not what the first run returned. The second run's
    // result replaces the first, so a failed first attempt can still end in success.
    if (mask == NTREG_USERS && !fileExists(source)) {
      // The older layout: a directory named by the user.
      const std::string older = std::string(live.users) + "\\" + userName() + "\\*.*";
      rc = runRestore(older);
    }
    // Live keys are replaced only after the staged files came back without error. The result of
    // the replacement then becomes the command's result.
    if (rc == 0 && ob && ob->bActivateKey) {
      nlPrintMsg(MSG_ACTIVATING);
      rc = NTRestoreRegistry(mask, live.machine, saved.machine, live.users, saved.users, live.cur, saved.cur,
                             registryHook, nullptr);
    }
  }
  if (rc != 0) return failed(rc);
  nlPrintMsg(MSG_REG_RESTORED);
  if (ob && ob->bActivateKey) nlPrintMsg(MSG_AT_RESTART);
  if (isService(ob))
    psReportEvent("Registry successfully restored and will be activated on next reboot.", PS_EVENT_CLASS_INFO);
  return 0;
}

// Follows the NT command but has no platform, cluster or local system check and reports no service
// events. CURUSER is not in its key table, so the mask alone gives the restore path.
int BxcProcess95Registry(sess* s, int restore) {
  optionBlock* ob = optionsOf(s);
  psCommandHooks h;
  if (!hooks(&h)) return kFailed;
  const std::string command = msgText(restore ? MSG_REGREST : MSG_REGBACK);
  uint32_t mask = 0;
  if (bxcParseRegistryOperands(h, false, command, &mask) != 0) return kFailed;
  char root[32];
  psStagingRoot(root, sizeof root);
  Dirs live, saved;
  if (mk95RegistryDirPath(root, PS_REGISTRY_ROOT, &live.root, &live.machine, &live.users, &live.cur) != 0 ||
      (restore &&
       mk95RegistryDirPath(root, PS_REGISTRY_SAVE_ROOT, &saved.root, &saved.machine, &saved.users, &saved.cur) != 0)) {
    nlPrintMsg(MSG_REG_DIRS);
    return kFailed;
  }
  if (!restore) {
    ntRegFileList staged;
    staged.reserve(14);
    int rc = Backup95RegistryKey(mask, live.machine, live.users, live.cur, &staged, registryHook, nullptr);
    fputs("\n\n", stdout);
    if (rc != 0) {
      nlPrintMsg(MSG_REG_BACKUP_FAILED);
      ntRegFreeList(&staged);
      return kFailed;
    }
    // A key this machine lacks was skipped: it left no file to send.
    ntRegFileList files;
    // Moves the name from one list to the other. The nulled slot keeps the first ntRegFreeList
    // from freeing a string that files still holds.
    for (char*& p : staged)
      if (fileExists(p)) files.push_back(p), p = nullptr;
    ntRegFreeList(&staged);
    // Having nothing to send counts as success, and selBack is not called with an empty list.
    if (files.empty()) {
      nlPrintMsg(MSG_NOTHING_STAGED);
      nlPrintMsg(MSG_REG_BACKED_UP);
      return 0;
    }
    rc = backUpStaged(h, s, files);
    nlPrintMsg(rc != 0 ? MSG_REG_BACKUP_FAILED : MSG_REG_BACKED_UP);
    ntRegFreeList(&files);
    return rc;
  }
  char* p = build95RegFilePath(mask, live.root, live.machine, live.users, live.cur);
  if (!p) {
    nlPrintMsg(MSG_NO_MEMORY);
    nlPrintMsg(MSG_REG_RESTORE_FAILED);
    return kFailed;
  }
  std::vector<char*> names = {p};
  int rc;
  {
    RestoreSettings settings(ob, kReplaceYes, kSubdirYes);
    if (!setOperands(h, names)) {
      rc = 102;
    } else {
      if (h.setCommandCode) h.setCommandCode(PS_CMD_RESTORE);
      rc = h.restore(s);
      clearOperands(h);
    }
    if (rc == 0 && ob && ob->bActivateKey) {
      nlPrintMsg(MSG_ACTIVATING);
      rc = Restore95Registry(mask, live.machine, saved.machine, live.users, saved.users, live.cur, saved.cur,
                             registryHook, nullptr);
    }
  }
  // Freed only now because names, and through it the operand list, pointed at this string during
  // the restore.
  BXM_FREE(p);
  if (rc != 0) {
    nlPrintMsg(MSG_REG_RESTORE_FAILED);
    return rc;
  }
  nlPrintMsg(MSG_REG_RESTORED);
  if (ob && ob->bActivateKey) nlPrintMsg(MSG_AT_RESTART);
  return 0;
}

// Like the registry command, but a restore puts the files into a separate directory and does not
// touch the live logs.
int BxcProcessEventLog(sess* s, int restore) {
  if (!psIsWinNT()) {
    fputs(kNtOnly, stdout);
    return kFailed;
  }
  optionBlock* ob = optionsOf(s);
  if (ob && ob->bClusterNode) {
    nlPrintMsg(MSG_EVT_CLUSTER);
    return kFailed;
  }
  psCommandHooks h;
  if (!hooks(&h)) return kFailed;
  const std::string command = msgText(restore ? MSG_EVENTREST : MSG_EVENTBACK);
  uint32_t mask = 0;
  std::string dest;
  if (bxcParseEventLogOperands(h, restore != 0, command, &mask, &dest) != 0) return kFailed;
  char* dir = nullptr;
  char* resDir = nullptr;
  auto freeDirs = [&] {
    freeText(dir);
    freeText(resDir);
  };
  // The default restore directory is created only if no destination was typed; otherwise resDir
  // stays null and must not be used.
  if (NTmkEventLogDirPath(PS_STAGING_ROOT_NT, EVLOG_DIR, &dir) != 0 ||
      (restore && dest.empty() && NTmkEventLogDirPath(PS_STAGING_ROOT_NT, EVLOG_RESTORE_DIR, &resDir) != 0)) {
    nlPrintMsg(MSG_EVT_DIRS);
    freeDirs();
    return kFailed;
  }
  int rc;
  if (!restore) {
    evLogFileList staged;
    staged.reserve(5);
    rc = NTBackupEventLog(mask, dir, &staged, eventLogHook, nullptr);
    fputs("\n\n", stdout);
    if (rc != 0) {
      nlPrintMsg(MSG_EVT_BACKUP_FAILED);
      rc = kFailed;
    } else {
      rc = backUpStaged(h, s, staged);
      nlPrintMsg(rc != 0 ? MSG_EVT_BACKUP_FAILED : MSG_EVT_BACKED_UP);
    }
    if (isService(ob) && eventLogging(ob))
      psReportEvent(rc != 0 ? "Event Log Backup failed." : "Event Log Backup Successful.",
                    rc != 0 ? PS_EVENT_CLASS_ERROR : PS_EVENT_CLASS_INFO);
    evLogFreeList(&staged);
    freeDirs();
    return rc;
  }
  char* source = buildEventLogFilePath(mask, dir);
  // The destination is a directory: the staged file keeps its name there.
  std::string to = dest.empty() ? std::string(resDir) : dest;
  if (to.empty() || to.back() != '\\') to += '\\';
  if (!source) {
    nlPrintMsg(MSG_NO_MEMORY);
    rc = 102;
  } else {
    RestoreSettings settings(ob, kReplaceYes, kSubdirNo);
    std::vector<char*> names = {source, const_cast<char*>(to.c_str())};
    if (!setOperands(h, names)) {
      rc = 102;
    } else {
      if (h.setCommandCode) h.setCommandCode(PS_CMD_RESTORE);
      // Without the source path kept, System.Evt lands directly in the destination instead of
      // under a copy of its staging directories.
      if (h.setFilesOnly) h.setFilesOnly(1);
      if (h.setPreservePath) h.setPreservePath(0);
      rc = h.restore(s);
      clearOperands(h);
    }
  }
  // The driver's failures and the 102 cases above meet here, so each prints one restore message
  // and, for a service, one event.
  nlPrintMsg(rc != 0 ? MSG_EVT_RESTORE_FAILED : MSG_EVT_RESTORED);
  if (isService(ob))
    psReportEvent(rc != 0 ? "EventLog restore failed." : "Event Log successfully restored.",
                  rc != 0 ? PS_EVENT_CLASS_ERROR : PS_EVENT_CLASS_INFO);
  freeText(source);
  freeDirs();
  return rc;
}
