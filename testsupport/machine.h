// A sample machine for tests of file spaces, set up on the host directory
// of the running HostTest (Windows 2000 server named "HOST"):
//   C:  fixed, NTFS (the host's drive_c), with C:\loop a mount point of its
//       own volume and C:\mnt\vol one of a letterless NTFS volume "INNER";
//   D:  fixed, FAT, label "DATA", maximum component length 12;
//   E:, F:  removable, FAT, both labelled "BACKUP" (serials differ);
//   S:  substituted for C:\sub;
//   Z:  network drive of \\SRV\Pub (remembered too, as is Y: \\OLD\Gone);
//   shares of HOST: "Data" (C:\data, disk) and "dfsroot" (C:\dfsroot), a DFS
//   root whose link "docs" leads to \\SRV\Pub.
#pragma once
#include <string>

namespace orva::test {

struct SampleMachine {
  std::string computer;     // "HOST"
  std::string cVolume;      // "\\?\Volume{...}\" of C:
  std::string innerVolume;  // the letterless volume's name
};

// Builds it; fails the running test (ADD_FAILURE) when a step does not work.
SampleMachine makeSampleMachine(const std::string& hostDir);
// Undoes what the process keeps of it (the computer name, the personality).
void dropSampleMachine();

}  // namespace orva::test
