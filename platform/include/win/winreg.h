// Win32 registry over a store of the simulated host ("registry.db" in the
// host directory, SQLite).  Keys are found by backslash paths whose names
// compare without case; each key has a class text and a last-write time;
// values keep their type and bytes (strings are kept as UTF-16 as Windows
// does, and the ANSI functions convert through the ANSI code page).  Every
// change is one transaction, so the service and the set-up program (or any
// two processes) can use the store at once.
//
// Results are Win32 codes: 0, 2 (no such key or value), 5 (access denied:
// deleting a key that has subkeys, or a key the host denies, see
// hostRegDenyKey), 6 (bad handle), 53 (no such remote machine), 87, 234
// (buffer too small; the size needed is stored), 259 (no more items).
//
// Key security: a key may keep a security descriptor of its own
// (RegSetKeySecurity); one without answers the default descriptor (owner
// Administrators, a DACL allowing Everyone all access).  A key's DACL is
// checked on every open and create of an existing key, with or without
// REG_OPTION_BACKUP_RESTORE (that option passes only the host's deny
// switch, hostRegDenyKey); MAXIMUM_ALLOWED asks for KEY_READ at least; the
// owner is always allowed READ_CONTROL and WRITE_DAC.  Writing a DACL needs
// WRITE_DAC (or SeRestorePrivilege enabled).  Fault names
// "RegGetKeySecurity", "RegSetKeySecurity".
//
// Hive files.  RegSaveKey writes the key's subtree to a new file (183 when
// the file exists, 3 without its folder, 1314 without SeBackupPrivilege
// enabled on Windows NT; fault name "RegSaveKey").  The file's layout, all numbers
// little-endian:
//   "ORVAHIVE" (8 bytes), u32 version 1, then one key record for the key
//   saved, whose name and class are empty:
//   key record: u16 name length, name (UTF-8), u16 class length, class,
//     u32 value count, the values in their order, u32 subkey count, the
//     subkeys' records in name order;
//   value: u16 name length, name (UTF-8), u32 type, u32 data length, data
//     (strings as UTF-16LE with their terminators, as they are stored).
// RegReplaceKey (key, subkey, new file, old file) replaces the key's
// contents with the new file's at the next restart (hostReboot): it needs
// SeRestorePrivilege enabled (1314), an existing key (2), a readable hive
// file (2; 1009 when it is no hive file) and an old file that does not
// exist yet (183); the key's contents in use are written to the old file at
// once.  On Windows 95 and 98 (no privileges there) the new file is read in
// at the call, so it may be removed once the call returned.  Fault name
// "RegReplaceKey".
#pragma once
#include "wintypes.h"
#include "winsecfile.h"

typedef LONG LSTATUS;
typedef DWORD REGSAM;

#define HKEY_CLASSES_ROOT   ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER   ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE  ((HKEY)(ULONG_PTR)0x80000002u)
#define HKEY_USERS          ((HKEY)(ULONG_PTR)0x80000003u)

#define REG_NONE                0
#define REG_SZ                  1
#define REG_EXPAND_SZ           2
#define REG_BINARY              3
#define REG_DWORD               4
#define REG_DWORD_BIG_ENDIAN    5
#define REG_LINK                6
#define REG_MULTI_SZ            7
#define REG_QWORD               11

#define REG_OPTION_NON_VOLATILE   0x00000000
#define REG_OPTION_VOLATILE       0x00000001
#define REG_OPTION_BACKUP_RESTORE 0x00000004

#define REG_CREATED_NEW_KEY     1
#define REG_OPENED_EXISTING_KEY 2

#define KEY_QUERY_VALUE         0x0001
#define KEY_SET_VALUE           0x0002
#define KEY_CREATE_SUB_KEY      0x0004
#define KEY_ENUMERATE_SUB_KEYS  0x0008
#define KEY_NOTIFY              0x0010
#define KEY_CREATE_LINK         0x0020
#define KEY_READ                0x00020019
#define KEY_WRITE               0x00020006
#define KEY_EXECUTE             0x00020019
#define KEY_ALL_ACCESS          0x000F003F

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM sam, PHKEY result);
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM sam, PHKEY result);
LSTATUS RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result);
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className, DWORD options,
                        REGSAM sam, LPSECURITY_ATTRIBUTES sa, PHKEY result, LPDWORD disposition);
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options,
                        REGSAM sam, LPSECURITY_ATTRIBUTES sa, PHKEY result, LPDWORD disposition);
LSTATUS RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result);
LSTATUS RegCloseKey(HKEY key);
LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData);
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData);
LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD cbData);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD cbData);
LSTATUS RegDeleteValueA(HKEY key, LPCSTR name);
// Deletes a key without subkeys (5 when it has some).
LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey);
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD reserved, LPSTR className,
                      LPDWORD cchClass, PFILETIME lastWrite);
LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD cbData);
LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR className, LPDWORD cchClass, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                         LPDWORD maxValueLen, LPDWORD securityDescriptor, PFILETIME lastWrite);
// Only HKEY_LOCAL_MACHINE and HKEY_USERS.  Null, "" or this computer's name
// (with or without leading backslashes, any case): the root itself.  A
// server of the host's share table: a handle (RegCloseKey) on that
// server's own root in the store, kept apart from this computer's keys.
// Any other name gives 53 (ERROR_BAD_NETPATH).  Fault name
// "RegConnectRegistry".
LSTATUS RegConnectRegistryA(LPCSTR machine, HKEY key, PHKEY result);
LSTATUS RegFlushKey(HKEY key);
LSTATUS RegSaveKeyA(HKEY key, LPCSTR file, LPSECURITY_ATTRIBUTES sa);
LSTATUS RegReplaceKeyA(HKEY key, LPCSTR subKey, LPCSTR newFile, LPCSTR oldFile);
// Size first: 122 (ERROR_INSUFFICIENT_BUFFER) with the size needed.
LSTATUS RegGetKeySecurity(HKEY key, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd, LPDWORD size);
LSTATUS RegSetKeySecurity(HKEY key, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd);
#define RegSaveKey RegSaveKeyA
#define RegReplaceKey RegReplaceKeyA

#ifdef UNICODE
#define RegOpenKeyEx RegOpenKeyExW
#define RegCreateKeyEx RegCreateKeyExW
#define RegQueryValueEx RegQueryValueExW
#define RegSetValueEx RegSetValueExW
#else
#define RegOpenKeyEx RegOpenKeyExA
#define RegCreateKeyEx RegCreateKeyExA
#define RegQueryValueEx RegQueryValueExA
#define RegSetValueEx RegSetValueExA
#endif
#define RegDeleteValue RegDeleteValueA
#define RegDeleteKey RegDeleteKeyA
#define RegEnumKeyEx RegEnumKeyExA
#define RegEnumValue RegEnumValueA
#define RegQueryInfoKey RegQueryInfoKeyA
#define RegConnectRegistry RegConnectRegistryA
