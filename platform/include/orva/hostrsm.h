// The simulated host's removable-storage manager, as a test or tool sets it
// up and looks into it (the calls are in win/winrsm.h).  Everything is kept
// in the host's "rsm.db", so a session opened later, in any process, sees
// it.  Setters return the new object's id (all zero when a named container
// does not exist).
#pragma once
#include <string>
#include <vector>
#include "../win/winrsm.h"

// Whether the manager runs (a new host: yes); stopped, sessions are refused
// with ERROR_NOT_READY.
void hostRsmSetRunning(bool running);

NTMS_GUID hostRsmAddMediaType(const char* name, DWORD sides = 1);
// A library of NTMS_LIBRARYTYPE_* with the operational state (NTMS_READY ...)
// offering the media types.
NTMS_GUID hostRsmAddLibrary(const char* name, DWORD libraryType, DWORD operationalState,
                            const std::vector<NTMS_GUID>& mediaTypes);
NTMS_GUID hostRsmAddDrive(const NTMS_GUID& library, const char* name, const char* deviceName);
NTMS_GUID hostRsmAddSlot(const NTMS_GUID& library, DWORD number);
// A pool by its path (parents must exist), of NTMS_POOLTYPE_*, with a media
// type or none (null).  An existing pool of that path is returned as it is.
NTMS_GUID hostRsmAddPool(const char* path, DWORD poolType, const NTMS_GUID* mediaType);

struct HostRsmMedium {
  NTMS_GUID pool{}, mediaType{}, library{}, slot{};
  std::string barCode, sequenceNumber;
  bool barCodeReadable = true;
  DWORD sides = 1;
  std::string labelId, labelType;   // every side's on-media label
};
// A physical medium with one available partition per side; its partitions'
// ids in side order go to *partitions when given.
NTMS_GUID hostRsmAddMedium(const HostRsmMedium& medium, std::vector<NTMS_GUID>* partitions = nullptr);

// Sets an object's operational state, a drive's state and saved partition,
// a library's type; false for an unknown id or a field the type lacks.
bool hostRsmSetOperationalState(const NTMS_GUID& id, DWORD state);
bool hostRsmSetDrive(const NTMS_GUID& drive, DWORD state, const NTMS_GUID& savedPartition);
bool hostRsmSetLibraryType(const NTMS_GUID& library, DWORD libraryType);
// Removes an object from the database (no checks); false when unknown.
bool hostRsmRemove(const NTMS_GUID& id);

// An object's record as GetNtmsObjectInformationA fills it; false when unknown.
bool hostRsmObject(const NTMS_GUID& id, NTMS_OBJECTINFORMATIONA* info);
// Ids of one type (every one of it, in the order they were made).
std::vector<NTMS_GUID> hostRsmObjects(DWORD type);
// A pool by its path; false when there is none.
bool hostRsmFindPool(const char* path, NTMS_GUID* id);
// The bytes of a logical medium's last on-media identifier update.
std::string hostRsmOmidInfo(const NTMS_GUID& logicalMedia);

struct HostRsmOperatorRequest {
  DWORD type = 0;
  bool wide = false;                // came through the W form
  std::string text;                 // UTF-8
  NTMS_GUID arg1{}, arg2{}, id{};
};
std::vector<HostRsmOperatorRequest> hostRsmOperatorRequests();

// The calls this process made, one line each ("AllocateNtmsMedia options=1
// timeout=5000"), and forgetting them.
std::vector<std::string> hostRsmCallLog();
void hostRsmClearCallLog();
// The application names of this process's open sessions.
std::vector<std::string> hostRsmSessions();

inline bool operator==(const NTMS_GUID& a, const NTMS_GUID& b) {
  for (int i = 0; i < 16; ++i)
    if (a.id[i] != b.id[i]) return false;
  return true;
}
