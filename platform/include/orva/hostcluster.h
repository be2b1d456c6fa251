// The simulated host's cluster, as a test or tool sets it up (the calls
// are in win/wincluster.h).  Kept in the host registry's HKLM\Cluster, so
// every process of the host sees it.
#pragma once

// Makes the host a member of the cluster `name`; null or "" ends the
// membership (the resources stay).  false when the registry refuses.
bool hostClusterSetName(const char* name);
// A resource of the type `typeName` ("Physical Disk", "Local Quorum",
// "IP Address" ...); `driveLetters` (null: none) makes it a disk whose
// partitions carry those letters ("EF").  An existing one is replaced.
bool hostClusterAddResource(const char* name, const char* typeName, const char* driveLetters = nullptr,
                            unsigned signature = 0);
