// Test helper: gives a file a descriptor of its own, a DACL of `entries`
// read entries for well-known SIDs 5-1 ... 5-entries.
#pragma once
#include <vector>
#include "orvawin.h"

inline bool giveOwnDacl(LPCWSTR name, BYTE entries) {
  std::vector<BYTE> acl(256);
  if (!InitializeAcl(reinterpret_cast<PACL>(acl.data()), (DWORD)acl.size(), ACL_REVISION)) return false;
  for (BYTE i = 1; i <= entries; ++i) {
    BYTE sid[12] = {1, 1, 0, 0, 0, 0, 0, 5, i, 0, 0, 0};
    if (!AddAccessAllowedAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, FILE_GENERIC_READ, sid)) return false;
  }
  SECURITY_DESCRIPTOR abs;
  InitializeSecurityDescriptor(&abs, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&abs, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE);
  return SetFileSecurityW(name, DACL_SECURITY_INFORMATION, &abs);
}
