// Named objects of the simulated host: mutexes, events, semaphores and
// paging-file sections that several processes share through POSIX shared
// memory.  Private to the layer.
//
// For the file services (files.cpp): CreateFileMappingA/W live in shm.cpp.
// A call with a real file handle goes to orvaCreateFileSection below, which
// builds the section over the handle's descriptor; a file object that is not
// a KFd can build its own through orvaCreateSectionOverFd.  MapViewOfFile,
// UnmapViewOfFile and FlushViewOfFile serve both kinds.
#pragma once
#include <string>
#include "kobject.h"

namespace orva::k {

// The layer's form of an object name: UTF-8, without a "Global\" or
// "Local\" prefix.  0, or the Win32 error for a name Windows refuses.
DWORD objectName(const char* name, std::string& out);

// Creates or opens the named mutex (a = initial owner), event (a = manual
// reset, b = initial state) or semaphore (a = initial count, b = maximum).
// The name is already in the layer's form.  Sets the last error to
// ERROR_SUCCESS or ERROR_ALREADY_EXISTS; null with the error otherwise.
HANDLE createNamedSync(KShared::Kind kind, const std::string& name, LONG a, LONG b);
// Opens an existing one; null with ERROR_FILE_NOT_FOUND, ERROR_INVALID_HANDLE
// (another kind of object) or a name error.
HANDLE openNamedSync(KShared::Kind kind, const char* name);

}  // namespace orva::k

// A paging-file section, named (shared with other processes) or, for a null
// or empty name, private to the process.  *existed tells whether the name
// was already taken by a section (then its size and protection stay).  Null
// with the last error set.
HANDLE orvaCreateNamedSection(const char* name, ULONGLONG size, DWORD protect, bool* existed);
HANDLE orvaOpenNamedSection(const char* name, DWORD access);
// An unnamed section over a descriptor (dup'ed; the data start at offset 0);
// `size` is the section's size, the file already at least that long.
HANDLE orvaCreateSectionOverFd(int fd, ULONGLONG size, DWORD protect);
// CreateFileMappingA's case of a real file handle (a KFd): a maxSize of 0
// takes the file's size; a larger size grows a writable file.
HANDLE orvaCreateFileSection(HANDLE file, DWORD protect, ULONGLONG maxSize, const char* name);
