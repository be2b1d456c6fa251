// Win32 security descriptors and access lists, and the security of files.
//
// Each file or folder of the simulated host carries one self-relative
// security descriptor, kept as its bytes in the extended attribute
// "user.orva.sd" (or in the host's side table "sdstore/" where the file
// system has no user extended attributes).  A file without a stored one
// answers the default descriptor: owner Administrators (S-1-5-32-544),
// group SYSTEM (S-1-5-18), and a DACL with one ACE that allows Everyone
// (S-1-1-0) FILE_ALL_ACCESS.  A descriptor follows its file through renames
// and goes with its last name.
//
// Access to the descriptor is checked against it the way Windows checks an
// open: the ACEs of the DACL in order for the token's user and groups (an
// absent or null DACL allows everything), and the owner is always allowed
// READ_CONTROL and WRITE_DAC.  Reading needs READ_CONTROL, writing the DACL
// WRITE_DAC, the SACL needs SeSecurityPrivilege enabled (else 1314).  A new
// owner needs WRITE_OWNER or SeTakeOwnershipPrivilege enabled and must be
// the token's user or one of its groups (else ERROR_INVALID_OWNER), unless
// SeRestorePrivilege is enabled, which allows any owner and any DACL.
// CreateFile itself does not check descriptors, so a handle has the access
// it asked for (as a holder of the backup and restore privileges would).
//
// Descriptors up to 2,048 bytes are the attribute's value; larger ones go
// to the object's entry in the host's store ("ntfs/<id>/sd") and the
// attribute holds a marker.  Descriptors read are kept by inode until the
// file's ctime changes.
//
// Under the Windows 95 and 98 personalities the file functions fail with
// ERROR_CALL_NOT_IMPLEMENTED.  Fault injection names: "GetFileSecurity",
// "SetFileSecurity", "GetKernelObjectSecurity", "SetKernelObjectSecurity",
// "SetNamedSecurityInfo",
// "SetEntriesInAcl".
#pragma once
#include "wintypes.h"
#include "winsec.h"

#ifndef ERROR_UNKNOWN_REVISION
#define ERROR_UNKNOWN_REVISION 1305L
#endif
#ifndef ERROR_REVISION_MISMATCH
#define ERROR_REVISION_MISMATCH 1306L
#endif
#ifndef ERROR_INVALID_OWNER
#define ERROR_INVALID_OWNER 1307L
#endif
#ifndef ERROR_INVALID_PRIMARY_GROUP
#define ERROR_INVALID_PRIMARY_GROUP 1308L
#endif
#ifndef ERROR_INVALID_ACL
#define ERROR_INVALID_ACL 1336L
#endif
#ifndef ERROR_BAD_DESCRIPTOR_FORMAT
#define ERROR_BAD_DESCRIPTOR_FORMAT 1361L
#endif

typedef DWORD SECURITY_INFORMATION;
typedef SECURITY_INFORMATION* PSECURITY_INFORMATION;
#define OWNER_SECURITY_INFORMATION 0x00000001
#define GROUP_SECURITY_INFORMATION 0x00000002
#define DACL_SECURITY_INFORMATION  0x00000004
#define SACL_SECURITY_INFORMATION  0x00000008

typedef PVOID PSECURITY_DESCRIPTOR;
typedef WORD SECURITY_DESCRIPTOR_CONTROL;
typedef WORD* PSECURITY_DESCRIPTOR_CONTROL;
#define SE_OWNER_DEFAULTED 0x0001
#define SE_GROUP_DEFAULTED 0x0002
#define SE_DACL_PRESENT    0x0004
#define SE_DACL_DEFAULTED  0x0008
#define SE_SACL_PRESENT    0x0010
#define SE_SACL_DEFAULTED  0x0020
#define SE_SELF_RELATIVE   0x8000

#define SECURITY_DESCRIPTOR_REVISION 1
#define ACL_REVISION 2

// An access list: this header, then AceCount ACEs of AceSize bytes each.
struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
typedef ACL* PACL;

#define ACCESS_ALLOWED_ACE_TYPE 0x0
#define ACCESS_DENIED_ACE_TYPE  0x1
#define SYSTEM_AUDIT_ACE_TYPE   0x2

#define OBJECT_INHERIT_ACE       0x01
#define CONTAINER_INHERIT_ACE    0x02
#define NO_PROPAGATE_INHERIT_ACE 0x04
#define INHERIT_ONLY_ACE         0x08
#define INHERITED_ACE            0x10

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};
// The SID starts at SidStart (its length decides AceSize).
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  DWORD Mask;
  DWORD SidStart;
};
typedef ACCESS_ALLOWED_ACE ACCESS_DENIED_ACE;

// The absolute form (pointers to its parts).
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};
// The self-relative form: offsets from its start (0: the part is absent),
// the parts behind it.  This is the form files keep.
struct SECURITY_DESCRIPTOR_RELATIVE {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
};
#define SECURITY_DESCRIPTOR_MIN_LENGTH (sizeof(SECURITY_DESCRIPTOR))

// ---- descriptors ----
// An empty absolute descriptor (no owner, group or lists); revision 1 only
// (else ERROR_UNKNOWN_REVISION).
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision);
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd);
// Bytes of a self-relative descriptor, or what MakeSelfRelativeSD needs for
// an absolute one.
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd);
BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, PSECURITY_DESCRIPTOR_CONTROL control, LPDWORD revision);
// The setters take absolute descriptors only (ERROR_INVALID_SECURITY_DESCR)
// and keep the pointers given.  The getters take either form and point into
// the descriptor.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted);
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* dacl, LPBOOL defaulted);
BOOL SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL sacl, BOOL defaulted);
BOOL GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* sacl, LPBOOL defaulted);
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted);
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, LPBOOL defaulted);
BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group, BOOL defaulted);
BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* group, LPBOOL defaulted);
// Absolute -> self-relative.  FALSE with ERROR_INSUFFICIENT_BUFFER and the
// size needed in *length; ERROR_BAD_DESCRIPTOR_FORMAT for a self-relative
// source.
BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absolute, PSECURITY_DESCRIPTOR relative, LPDWORD length);

// ---- access lists ----
BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision);
BOOL IsValidAcl(PACL acl);
// Appends an ACE; ERROR_ALLOTTED_SPACE_EXCEEDED (1344) when the list is full.
#ifndef ERROR_ALLOTTED_SPACE_EXCEEDED
#define ERROR_ALLOTTED_SPACE_EXCEEDED 1344L
#endif
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid);
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, DWORD mask, PSID sid);
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace);

// ---- files ----
// The asked parts of the file's descriptor, self-relative.  FALSE with
// ERROR_INSUFFICIENT_BUFFER and the size needed in *needed when `length` is
// too small (also when sd is null); 2 or 3 for a missing name.
BOOL GetFileSecurityA(LPCSTR name, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd, DWORD length,
                      LPDWORD needed);
BOOL GetFileSecurityW(LPCWSTR name, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd, DWORD length,
                      LPDWORD needed);
// Replaces the asked parts with those of sd (either form).  A DACL asked
// for but not present in sd leaves the file with none (everyone allowed).
BOOL SetFileSecurityA(LPCSTR name, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd);
BOOL SetFileSecurityW(LPCWSTR name, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd);
// The same through a file handle of CreateFile: needs READ_CONTROL (the
// SACL ACCESS_SYSTEM_SECURITY) in the handle's access, else 5.
BOOL GetKernelObjectSecurity(HANDLE h, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd, DWORD length,
                             LPDWORD needed);
// Needs WRITE_DAC for the DACL, WRITE_OWNER for the owner and group,
// ACCESS_SYSTEM_SECURITY for the SACL in the handle's access (else 5); a
// new owner must still be the token's user or one of its groups unless
// SeRestorePrivilege is enabled (ERROR_INVALID_OWNER).
BOOL SetKernelObjectSecurity(HANDLE h, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd);

// ---- named objects and explicit entries ----
enum SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1 };
enum ACCESS_MODE { NOT_USED_ACCESS = 0, GRANT_ACCESS, SET_ACCESS, DENY_ACCESS, REVOKE_ACCESS };
#define NO_INHERITANCE 0x0
enum TRUSTEE_FORM { TRUSTEE_IS_SID = 0, TRUSTEE_IS_NAME = 1 };
enum TRUSTEE_TYPE { TRUSTEE_IS_UNKNOWN = 0, TRUSTEE_IS_USER, TRUSTEE_IS_GROUP };
struct TRUSTEE_A {
  TRUSTEE_A* pMultipleTrustee;
  int MultipleTrusteeOperation;
  TRUSTEE_FORM TrusteeForm;
  TRUSTEE_TYPE TrusteeType;
  LPSTR ptstrName;  // the name, or the PSID for TRUSTEE_IS_SID
};
struct EXPLICIT_ACCESS_A {
  DWORD grfAccessPermissions;
  ACCESS_MODE grfAccessMode;
  DWORD grfInheritance;
  TRUSTEE_A Trustee;
};
typedef EXPLICIT_ACCESS_A* PEXPLICIT_ACCESS_A;

// Fills the entry for a trustee given by account name (no lookup yet).
void BuildExplicitAccessWithNameA(PEXPLICIT_ACCESS_A entry, LPSTR trustee, DWORD permissions, ACCESS_MODE mode,
                                  DWORD inheritance);
// A new list (freed with LocalFree): the old list's ACEs (old may be null)
// merged with the entries: SET_ACCESS and REVOKE_ACCESS drop the trustee's
// ACEs first, SET_ACCESS and GRANT_ACCESS then allow, DENY_ACCESS denies
// ahead of the allowing ACEs.  Returns 0 or the Win32 error
// (ERROR_NONE_MAPPED for an unknown name, ERROR_INVALID_PARAMETER).
DWORD SetEntriesInAclA(ULONG count, PEXPLICIT_ACCESS_A entries, PACL oldAcl, PACL* newAcl);
// Sets the given parts of a file's descriptor (files only); 0 or the error.
DWORD SetNamedSecurityInfoA(LPSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID owner, PSID group,
                            PACL dacl, PACL sacl);

#ifdef UNICODE
#define GetFileSecurity GetFileSecurityW
#define SetFileSecurity SetFileSecurityW
#else
#define GetFileSecurity GetFileSecurityA
#define SetFileSecurity SetFileSecurityA
#endif
