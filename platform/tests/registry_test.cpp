/*
 * Drives the host's registry through the Win32 Reg calls and checks what lands in its store, the
 * SQLite file registry.db under host_. Most tests build keys with make(), then reopen or query
 * them to see the stored state. Two go to the file itself: one reads its permission bits, the
 * other writes an old layout by hand before its first registry call and inspects the result with
 * SQLite afterwards. The hive tests save a key to a file, queue it as a replacement and carry that
 * out with hostReboot(). They switch process-wide privileges on as they go, and their fixture
 * switches them off again.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

// The tests count keys and values exactly and expect certain keys to be new, so they depend on a
// store that does not already hold their keys.
class Registry : public orva::test::HostTest {
 protected:
  // Creates the missing parents along the path too, and opens the key if it exists. The class
  // passed here is what the enumeration test reads back. A failure is recorded without stopping
  // the test, and the result is then not a usable key. The caller closes the handle.
  HKEY make(const char* path) {
    HKEY k = nullptr;
    DWORD disp = 0;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, const_cast<LPSTR>("REG_SZ"), 0, KEY_ALL_ACCESS,
                              nullptr, &k, &disp),
              ERROR_SUCCESS);
    return k;
  }
  // The directory of the running test program, without the final slash. The host gives a Linux
  // path here, hence the cut at '/'. The reg tool is expected beside the program.
  std::string toolDir() {
    char self[4096];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    std::string p(self, n);
    return p.substr(0, p.rfind('/'));
  }
};

TEST_F(Registry, EveryValueTypeRoundTrips) {
  HKEY k = make("SOFTWARE\\Velmar\\ORVA\\Test");
  DWORD dw = 0x12345678;
  const char multi[] = "a\0bc\0";  // 6 bytes with the closing terminator
  const BYTE bin[] = {0, 1, 2, 0xFF};
  // String sizes count the terminator: "hello" is 5 + 1 = 6, and the expandable string 14 + 1 =
  // 15. The latter must come back as stored, with its variable unexpanded.
  struct Case {
    const char* name;
    DWORD type;
    const void* data;
    DWORD size;
  } cases[] = {
      {"Sz", REG_SZ, "hello", 6},
      {"Expand", REG_EXPAND_SZ, "%SystemRoot%\\x", 15},
      {"Multi", REG_MULTI_SZ, multi, 6},
      {"Dword", REG_DWORD, &dw, 4},
      {"Binary", REG_BINARY, bin, 4},
      {"", REG_SZ, "default", 8},
  };
  for (auto& c : cases)
    ASSERT_EQ(RegSetValueExA(k, c.name, 0, c.type, static_cast<const BYTE*>(c.data), c.size), ERROR_SUCCESS);
  // Closing and reopening makes the queries go through a new handle, found by a name in another
  // case.
  RegCloseKey(k);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\VELMAR\\orva\\test", 0, KEY_READ, &k), ERROR_SUCCESS)
      << "key names compare without case";
  // Three queries per value: without a buffer for type and size, with a buffer one byte short, and
  // with ample room.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExA(k, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.size);
    BYTE buf[64];
    // For "hello" this offers 5 bytes; the call fails and puts 6 back into small.
    DWORD small = c.size - 1;
    EXPECT_EQ(RegQueryValueExA(k, c.name, nullptr, &type, buf, &small), ERROR_MORE_DATA);
    EXPECT_EQ(small, c.size) << "the size needed comes back";
    size = sizeof buf;
    ASSERT_EQ(RegQueryValueExA(k, c.name, nullptr, &type, buf, &size), ERROR_SUCCESS);
    // Compared by length and not as C strings, because the multi-string and the binary value
    // contain zero bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size), std::string(static_cast<const char*>(c.data), c.size));
  }
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(k, "Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
}

TEST_F(Registry, WideAndAnsiSeeTheSameStrings) {
  HKEY k = make("SOFTWARE\\W");
  const char16_t wide[] = u"caf\u00e9";
  // The size is in bytes: four characters and the terminator make 5 units, or 10 bytes. The ANSI
  // query gives the same text as 5 bytes.
  ASSERT_EQ(RegSetValueExW(k, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide), sizeof wide), ERROR_SUCCESS);
  char buf[16];
  DWORD size = sizeof buf, type;
  ASSERT_EQ(RegQueryValueExA(k, "name", nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::string(buf, size), std::string("caf\xE9", 4) + '\0') << "ANSI 1252 form";
  RegCloseKey(k);
}

TEST_F(Registry, CreateDispositionClassAndEnumeration) {
  HKEY a = make("SOFTWARE\\E\\One");
  RegCloseKey(a);
  HKEY k;
  DWORD disp = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\E\\One", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, (DWORD)REG_OPENED_EXISTING_KEY);
  RegCloseKey(k);
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\E\\Two", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, (DWORD)REG_CREATED_NEW_KEY);
  // "z" is written before "a", so a store that sorted by name would fail the check at index 0.
  RegSetValueExA(k, "z", 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2);
  RegSetValueExA(k, "a", 0, REG_SZ, reinterpret_cast<const BYTE*>("2"), 2);
  char name[32];
  DWORD n = sizeof name;
  ASSERT_EQ(RegEnumValueA(k, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "z") << "values enumerate in the order they were made";
  // The call has replaced n with the length of the name, so the full capacity must be set again
  // before the next call. Index 2 is one past the two values.
  n = sizeof name;
  EXPECT_EQ(RegEnumValueA(k, 2, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(k);
  HKEY e;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\E", 0, KEY_READ, &e), ERROR_SUCCESS);
  char cls[16];
  DWORD nc = sizeof cls;
  n = sizeof name;
  // One was created by make(), so its class is the string passed there; opening it again with a
  // null class has not changed it.
  ASSERT_EQ(RegEnumKeyExA(e, 0, name, &n, nullptr, cls, &nc, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "One");
  EXPECT_STREQ(cls, "REG_SZ");
  // "Two" needs 4 characters with its terminator, so room for 2 is too little.
  n = 2;
  EXPECT_EQ(RegEnumKeyExA(e, 1, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  DWORD subs = 0, vals = 9;
  // Two subkeys and no values: the values z and a belong to Two and are not counted for its
  // parent.
  ASSERT_EQ(RegQueryInfoKeyA(e, nullptr, nullptr, nullptr, &subs, nullptr, nullptr, &vals, nullptr, nullptr, nullptr,
                             nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subs, 2u);
  EXPECT_EQ(vals, 0u);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\E"), ERROR_ACCESS_DENIED) << "a key with subkeys stays";
  // Deleted by a path relative to the open parent. The second attempt shows that the key is really
  // gone, and not just reported so.
  EXPECT_EQ(RegDeleteKeyA(e, "One"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(e, "One"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(e);
}

TEST_F(Registry, DeniedKeyNeedsBackupOption) {
  // The host's deny switch stands for a key that the caller may not open.
  hostRegDenyKey("HKLM\\SECURITY", true);
  HKEY k;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SECURITY", 0, KEY_READ, &k), ERROR_ACCESS_DENIED);
  // The denial reaches below the key: a new subkey is refused as well, until the backup option is
  // given. The successful create then passes through the denied parent.
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SECURITY\\Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SECURITY\\Sub", 0, nullptr, REG_OPTION_BACKUP_RESTORE, KEY_QUERY_VALUE,
                            nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

TEST_F(Registry, ConnectOnlyLocalMachineRoots) {
  HKEY k;
  // A null machine name and the host's own name both mean this machine. HKEY_LOCAL_MACHINE and
  // HKEY_USERS are accepted, HKEY_CURRENT_USER is refused as a handle, and an unknown machine
  // fails on its path.
  EXPECT_EQ(RegConnectRegistryA(nullptr, HKEY_LOCAL_MACHINE, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegConnectRegistryA(nullptr, HKEY_CURRENT_USER, &k), ERROR_INVALID_HANDLE);
  std::string self = "\\\\" + hostComputerName();
  EXPECT_EQ(RegConnectRegistryA(self.c_str(), HKEY_USERS, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegConnectRegistryA("\\\\nosuchbox", HKEY_LOCAL_MACHINE, &k), ERROR_BAD_NETPATH);
}

TEST_F(Registry, BadHandles) {
  HKEY k;
  // A null parent and a made-up handle are handle errors; a missing path under a good root is a
  // not-found error instead.
  EXPECT_EQ(RegOpenKeyExA(nullptr, "x", 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "No\\Such", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, TwoProcessesWriteAtOnce) {
  std::string reg = toolDir() + "/reg";
  // Each round starts the reg tool as a new process, so the store is opened and written afresh 25
  // times per shell. The first failed write ends the script with 1, which makes a lost lock
  // visible in the exit code.
  std::string script = "for i in $(seq 1 25); do \"" + reg + "\" set 'HKLM\\SOFTWARE\\Shared' $0v$i REG_DWORD $i || exit 1; done";
  PROCESS_INFORMATION pi[2];
  for (int p = 0; p < 2; ++p) {
    // The value-name prefix ("a" or "b") reaches the script as $0.
    std::string cmd = "/bin/sh -c \"" + script + "\" " + (p ? "b" : "a");
    STARTUPINFOA si{};
    si.cb = sizeof si;
    // Both shells are started before either is waited for; waiting inside this loop would run them
    // one after the other and test nothing shared.
    ASSERT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi[p]));
  }
  for (auto& p : pi) {
    ASSERT_EQ(WaitForSingleObject(p.hProcess, 60000), WAIT_OBJECT_0);
    // Starts as a failure, so a query that leaves it untouched does not pass for success.
    DWORD code = 1;
    GetExitCodeProcess(p.hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(p.hProcess);
    CloseHandle(p.hThread);
  }
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD vals = 0;
  RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &vals, nullptr, nullptr, nullptr, nullptr);
  // Two shells with 25 names each, kept apart by their prefix: a smaller number means that one
  // writer's values were lost.
  EXPECT_EQ(vals, 50u);
  DWORD v = 0, size = 4;
  ASSERT_EQ(RegQueryValueExA(k, "bv25", nullptr, nullptr, reinterpret_cast<LPBYTE>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(v, 25u);
  RegCloseKey(k);
}

TEST_F(Registry, StoreIsOwnerOnly) {
  // Creating a key makes sure the store file exists before its mode is read.
  HKEY k = make("SOFTWARE\\P");
  RegCloseKey(k);
  struct stat st;
  ASSERT_EQ(stat((host_ + "/registry.db").c_str(), &st), 0);
  // The mask covers group and others: mode 0600 leaves 0, while 0644 would leave 044.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// Key and value names compare as Windows compares them: by their simple
// upper case, beyond ASCII too.
TEST_F(Registry, NamesCompareWithoutCaseBeyondAscii) {
  struct Case {
    const char16_t* made;
    const char16_t* asked;
    bool same;
  };
  const Case cases[] = {
      {u"\u00c4BC", u"\u00e4bc", true},                      // Latin-1
      {u"\u0100\u0139", u"\u0101\u013a", true},              // Latin Extended-A
      {u"\u0391\u0392\u0393", u"\u03b1\u03b2\u03b3", true},  // Greek
      {u"\u041f\u0420\u0418", u"\u043f\u0440\u0438", true},  // Cyrillic
      {u"\uff21", u"\uff41", true},                          // full-width A, a
      {u"Stra\u00dfe", u"STRASSE", false},                   // no expansion of sharp s
      {u"\u00c4", u"A", false},                              // no folding of accents
  };
  HKEY parent = make("SOFTWARE\\Case");
  int n = 0;
  // Each row checks the rule twice, first for key names under parent and then for value names
  // inside the key just made.
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    // The row number keeps the rows' names apart and lets the enumeration at the end pick one out.
    // It is a single digit, which limits the table to ten rows.
    std::u16string made = std::u16string(c.made) + u"_" + char16_t(u'0' + n);
    std::u16string asked = std::u16string(c.asked) + u"_" + char16_t(u'0' + n);
    ++n;
    HKEY k = nullptr, again = nullptr;
    DWORD disp = 0;
    ASSERT_EQ(RegCreateKeyExW(parent, reinterpret_cast<LPCWSTR>(made.c_str()), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &k, &disp),
              ERROR_SUCCESS);
    // The open has to come before the create with the same name, which would make the missing key.
    EXPECT_EQ(RegOpenKeyExW(parent, reinterpret_cast<LPCWSTR>(asked.c_str()), 0, KEY_READ, &again),
              c.same ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    if (again) RegCloseKey(again);
    // For an equal name this opens the key already there; for a differing one it adds a second
    // key, which the final count includes.
    ASSERT_EQ(RegCreateKeyExW(parent, reinterpret_cast<LPCWSTR>(asked.c_str()), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &again, &disp),
              ERROR_SUCCESS);
    EXPECT_EQ(disp, c.same ? (DWORD)REG_OPENED_EXISTING_KEY : (DWORD)REG_CREATED_NEW_KEY);
    RegCloseKey(again);

    const DWORD one = 1, two = 2;
    ASSERT_EQ(RegSetValueExW(k, reinterpret_cast<LPCWSTR>(made.c_str()), 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_SUCCESS);
    DWORD got = 0, size = sizeof got, type = 0;
    // The value was written under the made name and is asked for by the other spelling.
    EXPECT_EQ(RegQueryValueExW(k, reinterpret_cast<LPCWSTR>(asked.c_str()), nullptr, &type,
                               reinterpret_cast<LPBYTE>(&got), &size),
              c.same ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    if (c.same) {
      EXPECT_EQ(got, one);
    }
    // With equal names this overwrites the 1 with 2 and leaves one value; otherwise it adds a
    // second.
    ASSERT_EQ(RegSetValueExW(k, reinterpret_cast<LPCWSTR>(asked.c_str()), 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&two), 4),
              ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, c.same ? 1u : 2u) << "one value, written twice";
    RegCloseKey(k);
  }
  DWORD subs = 0;
  ASSERT_EQ(RegQueryInfoKeyA(parent, nullptr, nullptr, nullptr, &subs, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // Five rows whose names match leave one key each, two rows whose names differ leave two each: 5
  // + 4 = 9.
  EXPECT_EQ(subs, 5u + 2u * 2u);
  // The key keeps the case it was made with.
  std::vector<std::string> names;
  char name[64];
  for (DWORD i = 0;; ++i) {
    // Set again in every round, because the call replaces it with the length of the name.
    DWORD cch = sizeof name;
    if (RegEnumKeyExA(parent, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.push_back(name);
  }
  EXPECT_EQ(names.size(), subs);
  // The literal is split because B and C are hex digits and would otherwise be read as part of the
  // escape.
  EXPECT_NE(std::find(names.begin(), names.end(), "\xC4" "BC_0"), names.end()) << "ANSI 1252 form, as made";
  // The lower-case spelling was used for a create as well, but that opened the existing key and
  // must not have renamed it.
  EXPECT_EQ(std::find(names.begin(), names.end(), "\xE4" "bc_0"), names.end());
  RegCloseKey(parent);
}

// A store written by the first layout, which compared names in ASCII only,
// is brought to the present one on first use without losing its contents.
TEST_F(Registry, StoreOfTheFirstLayoutIsCarriedOver) {
  // The file is written before the test's first registry call, because the conversion happens when
  // the store is first used.
  sqlite3* d = nullptr;
  ASSERT_EQ(sqlite3_open((host_ + "/registry.db").c_str(), &d), SQLITE_OK);
  // NOCASE folds ASCII letters only, so rows 11 and 12 can stand side by side under SOFTWARE
  // although their names are now equal. Row 11 carries the class K and the values, row 12 neither,
  // which tells which one survived. The DWORD bytes 07 00 00 00 are little-endian for 7.
  const char* old =
      "CREATE TABLE keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL,"
      " name TEXT NOT NULL COLLATE NOCASE, class TEXT NOT NULL DEFAULT '',"
      " written INTEGER NOT NULL DEFAULT 0, denied INTEGER NOT NULL DEFAULT 0, UNIQUE(parent, name));"
      "CREATE TABLE vals(key INTEGER NOT NULL, name TEXT NOT NULL COLLATE NOCASE,"
      " type INTEGER NOT NULL, data BLOB, seq INTEGER NOT NULL, PRIMARY KEY(key, name));"
      "INSERT INTO keys(id, parent, name) VALUES"
      " (1,0,'HKEY_CLASSES_ROOT'),(2,0,'HKEY_CURRENT_USER'),(3,0,'HKEY_LOCAL_MACHINE'),(4,0,'HKEY_USERS');"
      "INSERT INTO keys(id, parent, name, class, denied) VALUES (10,3,'SOFTWARE','',0),(11,10,'\xC3\x84pfel','K',0),"
      " (12,10,'\xC3\xA4PFEL','',0),(13,3,'SECURITY','',1);"
      "INSERT INTO vals(key, name, type, data, seq) VALUES (11,'Menge',4,X'07000000',1),(11,'\xC3\x9F',1,X'',2);";
  ASSERT_EQ(sqlite3_exec(d, old, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(d);

  HKEY k = nullptr;
  // This spelling matches both old rows, so what it opens shows how the two were merged.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(u"software\\\u00c4PFEL"), 0, KEY_READ, &k),
            ERROR_SUCCESS);
  DWORD v = 0, size = sizeof v, type = 0;
  ASSERT_EQ(RegQueryValueExA(k, "MENGE", nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, (DWORD)REG_DWORD);
  EXPECT_EQ(v, 7u) << "the older of two rows that now name one key is kept";
  char cls[8];
  DWORD ncls = sizeof cls;
  ASSERT_EQ(RegQueryInfoKeyA(k, cls, &ncls, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr),
            ERROR_SUCCESS);
  // K was set on row 11 alone, so the class confirms the choice that the value showed.
  EXPECT_STREQ(cls, "K");
  RegCloseKey(k);
  HKEY soft = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &soft), ERROR_SUCCESS);
  DWORD subs = 0;
  ASSERT_EQ(RegQueryInfoKeyA(soft, nullptr, nullptr, nullptr, &subs, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // Rows 11 and 12 have become one key. The count is taken before Neu is created, which would add
  // another.
  EXPECT_EQ(subs, 1u);
  RegCloseKey(soft);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SECURITY", 0, KEY_READ, &k), ERROR_ACCESS_DENIED) << "denial kept";
  // New keys go into the carried-over store.
  HKEY made = make("SOFTWARE\\Neu");
  RegCloseKey(made);

  ASSERT_EQ(sqlite3_open((host_ + "/registry.db").c_str(), &d), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(d, "PRAGMA user_version", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  // SQLite gives a new file user_version 0, and the hand-written store never set it, so a higher
  // number comes from the conversion.
  EXPECT_GT(sqlite3_column_int(s, 0), 0);
  sqlite3_finalize(s);
  // In LIKE the underscore stands for any one character, so this counts every name of four or more
  // characters that ends in "old".
  ASSERT_EQ(sqlite3_prepare_v2(d, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_old'", -1, &s, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 0) << "the old tables are gone";
  sqlite3_finalize(s);
  sqlite3_close(d);
}


// ---- hive files, key security, replacement at the next restart ----

void privilege(const char* name, bool on) {
  // Changes the token of the whole process, so the setting outlasts the test that made it. The
  // function returns void because gtest's ASSERT macros need that; a failed one leaves this
  // function but not the calling test.
  HANDLE tok;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &tok));
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  // Attributes of 0 disables the privilege without removing it from the token, so it can be
  // enabled again later.
  tp.Privileges[0].Attributes = on ? SE_PRIVILEGE_ENABLED : 0;
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, name, &tp.Privileges[0].Luid));
  ASSERT_TRUE(AdjustTokenPrivileges(tok, FALSE, &tp, sizeof tp, nullptr, nullptr));
  CloseHandle(tok);
}

// Reads a whole file, named by its Windows path, as raw bytes. A file that cannot be opened gives
// an empty string, which fails the comparisons made with it.
std::string slurp(const char* windowsName) {
  std::string out;
  FILE* f = fopen(hostLinuxPath(windowsName).c_str(), "rb");
  if (!f) return out;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
  fclose(f);
  return out;
}

// Adds the clean-up that tests with privileges need: the tests here begin by expecting
// ERROR_PRIVILEGE_NOT_HELD or switch on what they use.
class Hives : public Registry {
 protected:
  // Runs after a failed test too, so an enabled privilege does not reach the next one.
  void TearDown() override {
    privilege(SE_BACKUP_NAME, false);
    privilege(SE_RESTORE_NAME, false);
    Registry::TearDown();
  }
};

TEST_F(Hives, SaveNeedsTheBackupPrivilegeAndANewFile) {
  HKEY k = make("SOFTWARE\\H");
  ASSERT_TRUE(CreateDirectoryA("C:\\st", nullptr));
  // The refusal must come before the file is made: the same path is saved to below and would fail
  // there if it existed.
  EXPECT_EQ(RegSaveKeyA(k, "C:\\st\\h", nullptr), ERROR_PRIVILEGE_NOT_HELD);
  privilege(SE_BACKUP_NAME, true);
  EXPECT_EQ(RegSaveKeyA(k, "C:\\nodir\\h", nullptr), ERROR_PATH_NOT_FOUND);
  ASSERT_EQ(RegSaveKeyA(k, "C:\\st\\h", nullptr), 0);
  // An empty key: the header and one empty record.
  EXPECT_EQ(slurp("C:\\st\\h"), std::string("ORVAHIVE\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 24));
  // An existing file is refused, even one that an earlier save wrote.
  EXPECT_EQ(RegSaveKeyA(k, "C:\\st\\h", nullptr), ERROR_ALREADY_EXISTS);
  hostFaultSet("RegSaveKey", ERROR_DISK_FULL, 1);
  EXPECT_EQ(RegSaveKeyA(k, "C:\\st\\h2", nullptr), ERROR_DISK_FULL);
  RegCloseKey(k);
}

TEST_F(Hives, AReplacementWaitsForTheRestart) {
  HKEY k = make("SOFTWARE\\R\\Old");
  DWORD one = 1;
  ASSERT_EQ(RegSetValueExA(k, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), 0);
  RegCloseKey(k);
  ASSERT_TRUE(CreateDirectoryA("C:\\st", nullptr));
  privilege(SE_BACKUP_NAME, true);
  HKEY src = make("SOFTWARE\\Src\\New");
  RegCloseKey(src);
  // The save starts at Src, so the hive holds New as a child of its root; put in place of R, it
  // yields R\New.
  HKEY srcRoot = make("SOFTWARE\\Src");
  ASSERT_EQ(RegSaveKeyA(srcRoot, "C:\\st\\new", nullptr), 0);
  RegCloseKey(srcRoot);
  // The backup privilege is on by now, but a replacement asks for the restore privilege.
  EXPECT_EQ(RegReplaceKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\R", "C:\\st\\new", "C:\\st\\old"), ERROR_PRIVILEGE_NOT_HELD);
  privilege(SE_RESTORE_NAME, true);
  EXPECT_EQ(RegReplaceKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nope", "C:\\st\\new", "C:\\st\\old"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegReplaceKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\R", "C:\\st\\none", "C:\\st\\old"), ERROR_FILE_NOT_FOUND);
  // The junk file serves twice: as a source that is no hive, and as a backup file that already
  // exists.
  FILE* f = fopen(hostLinuxPath("C:\\st\\junk").c_str(), "wb");
  fputs("not a hive", f);
  fclose(f);
  EXPECT_EQ(RegReplaceKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\R", "C:\\st\\junk", "C:\\st\\old"), ERROR_BADDB);
  EXPECT_EQ(RegReplaceKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\R", "C:\\st\\new", "C:\\st\\junk"), ERROR_ALREADY_EXISTS);
  // None of the refused calls may have queued anything.
  EXPECT_TRUE(hostPendingHiveReplacements().empty());
  // Uses the backup path of the failed calls again. It succeeds only if none of them left a file
  // there, since an existing one is refused.
  ASSERT_EQ(RegReplaceKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\R", "C:\\st\\new", "C:\\st\\old"), 0);
  auto p = hostPendingHiveReplacements();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].key, "HKEY_LOCAL_MACHINE\\SOFTWARE\\R");
  HKEY probe = nullptr;
  // Until the restart the key still has its old contents.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\R\\Old", 0, KEY_READ, &probe), 0);
  RegCloseKey(probe);
  // The old contents are saved by the call itself, before the restart.
  EXPECT_EQ(slurp("C:\\st\\old").substr(0, 8), "ORVAHIVE");
  // Returns how many replacements were carried out: 1 now, and 0 on the second restart because the
  // queue is empty.
  EXPECT_EQ(hostReboot(), 1);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\R\\Old", 0, KEY_READ, &probe), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\R\\New", 0, KEY_READ, &probe), 0);
  RegCloseKey(probe);
  EXPECT_TRUE(hostPendingHiveReplacements().empty());
  EXPECT_EQ(hostReboot(), 0) << "a restart carries a replacement out once";
}

TEST_F(Hives, AKeysOwnDaclDecidesItsOpens) {
  HKEY k = make("SOFTWARE\\Locked");
  DWORD size = 0;
  // A null buffer asks for the size needed. It is above 0 although no security has been set on the
  // key yet.
  EXPECT_EQ(RegGetKeySecurity(k, DACL_SECURITY_INFORMATION, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_GT(size, 0u);
  // Allow only a SID the token lacks (Backup Operators).
  BYTE sid[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x27, 2, 0, 0};
  BYTE aclBuf[128];
  PACL acl = reinterpret_cast<PACL>(aclBuf);
  // The ACL declares the whole 128-byte buffer as its size, not just the part its one entry uses;
  // the size check at the end relies on this.
  ASSERT_TRUE(InitializeAcl(acl, sizeof aclBuf, ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, KEY_ALL_ACCESS, sid));
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
  // The count of 1 uses the fault up on the first call, so the same call then goes through.
  hostFaultSet("RegSetKeySecurity", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(RegSetKeySecurity(k, DACL_SECURITY_INFORMATION, &sd), ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegSetKeySecurity(k, DACL_SECURITY_INFORMATION, &sd), 0);
  // The opens that follow ask for access anew, and are judged by the DACL just set.
  RegCloseKey(k);
  HKEY h = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Locked", 0, KEY_READ, &h), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Locked", REG_OPTION_BACKUP_RESTORE, MAXIMUM_ALLOWED, &h),
            ERROR_ACCESS_DENIED)
      << "the option passes only the host's deny switch";
  // Creating a key that exists opens it, so the DACL decides here as well.
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Locked", 0, nullptr, 0, KEY_READ, nullptr, &h, nullptr),
            ERROR_ACCESS_DENIED);
  // The owner (Administrators, which the token holds) keeps READ_CONTROL and WRITE_DAC.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Locked", 0, READ_CONTROL | WRITE_DAC, &h), 0);
  size = 0;
  ASSERT_EQ(RegGetKeySecurity(h, DACL_SECURITY_INFORMATION, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> got(size);
  ASSERT_EQ(RegGetKeySecurity(h, DACL_SECURITY_INFORMATION, got.data(), &size), 0);
  // Self-relative, DACL only: the 20-byte header, then the ACL as set
  // (its declared size of 128 bytes; header, one ACE of 8 + 16 bytes).
  ASSERT_EQ(size, 20u + 128u);
  EXPECT_EQ(got[0], 1);
  // The control word is stored low byte first, so byte 3 is shifted up by 8 and joined with byte
  // 2.
  EXPECT_EQ(got[2] | (got[3] << 8), SE_DACL_PRESENT | SE_SELF_RELATIVE);
  // The ACL begins at byte 20 and its used part is 8 + 24 = 32 bytes, so the range ends at 52. The
  // unused rest of the 128 bytes is not compared.
  EXPECT_EQ(std::vector<BYTE>(got.begin() + 20, got.begin() + 52), std::vector<BYTE>(aclBuf, aclBuf + 32));
  RegCloseKey(h);
}
}  // namespace
