// Win32 security: SIDs, the process token with its groups and privileges.
// The token of the simulated host: the user (LocalSystem when the host runs
// as a service), the groups Everyone, Users and, unless the host says the
// user is not an administrator, Administrators; the privileges of an
// administrator (backup, restore, security, debug, shut-down, take
// ownership, ...), each disabled until enabled.  A privilege the host
// withholds (hostDenyPrivilege) is not in the token.  Adjustments are kept
// per process.
#pragma once
#include "wintypes.h"

typedef void* PSID;

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
typedef SID_IDENTIFIER_AUTHORITY* PSID_IDENTIFIER_AUTHORITY;
#define SECURITY_NT_AUTHORITY {{0, 0, 0, 0, 0, 5}}
#define SECURITY_WORLD_SID_AUTHORITY {{0, 0, 0, 0, 0, 1}}
#define SECURITY_LOCAL_SYSTEM_RID 18
#define SECURITY_BUILTIN_DOMAIN_RID 32
#define DOMAIN_ALIAS_RID_ADMINS 544
#define DOMAIN_ALIAS_RID_USERS 545
#define DOMAIN_ALIAS_RID_BACKUP_OPS 551

// Binary layout: revision (1), sub-authority count, 6-byte authority
// (big-endian), then 32-bit sub-authorities.
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY auth, BYTE count, DWORD s0, DWORD s1, DWORD s2, DWORD s3,
                              DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid);
PVOID FreeSid(PSID sid);
BOOL IsValidSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);
DWORD GetLengthSid(PSID sid);
PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID sid);
PUCHAR GetSidSubAuthorityCount(PSID sid);
PDWORD GetSidSubAuthority(PSID sid, DWORD index);
BOOL CopySid(DWORD size, PSID dest, PSID src);
// Allocates the "S-1-5-..." text with LocalAlloc; LocalFree frees it.
BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text);
HANDLE LocalFree(HANDLE mem);

enum SID_NAME_USE {
  SidTypeUser = 1, SidTypeGroup, SidTypeDomain, SidTypeAlias, SidTypeWellKnownGroup,
  SidTypeDeletedAccount, SidTypeInvalid, SidTypeUnknown, SidTypeComputer
};
typedef SID_NAME_USE* PSID_NAME_USE;
// Knows the host's user, "SYSTEM", "Administrators", "Users", "Everyone";
// other names give ERROR_NONE_MAPPED.  Sizes follow Win32 (122 when short).
BOOL LookupAccountNameA(LPCSTR system, LPCSTR name, PSID sid, LPDWORD cbSid, LPSTR domain, LPDWORD cchDomain,
                        PSID_NAME_USE use);
BOOL LookupAccountSidA(LPCSTR system, PSID sid, LPSTR name, LPDWORD cchName, LPSTR domain, LPDWORD cchDomain,
                       PSID_NAME_USE use);

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
typedef LUID* PLUID;
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
#define SE_PRIVILEGE_ENABLED_BY_DEFAULT 0x00000001
#define SE_PRIVILEGE_ENABLED            0x00000002
#define SE_PRIVILEGE_REMOVED            0x00000004
#define SE_PRIVILEGE_USED_FOR_ACCESS    0x80000000
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
typedef TOKEN_PRIVILEGES* PTOKEN_PRIVILEGES;
struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
};
#define SE_GROUP_ENABLED 0x00000004

enum TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenGroups, TokenPrivileges };

#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define TOKEN_QUERY             0x0008
#define TOKEN_ALL_ACCESS        0x000F01FF

#define SE_BACKUP_NAME        "SeBackupPrivilege"
#define SE_RESTORE_NAME       "SeRestorePrivilege"
#define SE_SECURITY_NAME      "SeSecurityPrivilege"
#define SE_DEBUG_NAME         "SeDebugPrivilege"
#define SE_SHUTDOWN_NAME      "SeShutdownPrivilege"
#define SE_TAKE_OWNERSHIP_NAME "SeTakeOwnershipPrivilege"
#define SE_TCB_NAME           "SeTcbPrivilege"

BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
// FALSE with ERROR_NO_TOKEN: threads of the layer never impersonate.
BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL openAsSelf, PHANDLE token);
#define ERROR_NO_TOKEN 1008L
// Size first: FALSE with ERROR_INSUFFICIENT_BUFFER and the size needed.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD size, PDWORD returned);
// FALSE with ERROR_NO_SUCH_PRIVILEGE for an unknown name.
BOOL LookupPrivilegeValueA(LPCSTR system, LPCSTR name, PLUID luid);
// TRUE; GetLastError ERROR_NOT_ALL_ASSIGNED when some privilege is not held.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD size,
                           PTOKEN_PRIVILEGES previous, PDWORD returned);

// The machine's keyed hash: HMAC-SHA-256 of the data under a secret that
// only this computer holds (made from the system's random source on first
// use, the same for every process afterwards).  Programs derive keys from
// it that are of no use on another machine, without handling the secret.
// TRUE with MACHINE_KEYED_HASH_SIZE bytes in out; FALSE with
// ERROR_INVALID_PARAMETER (no out, or no data for a length), or
// ERROR_ENCRYPTION_FAILED when the secret can be neither read nor made.
#define MACHINE_KEYED_HASH_SIZE 32
BOOL MachineKeyedHash(LPCVOID data, DWORD length, LPBYTE out);
