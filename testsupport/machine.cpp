/*
 * Builds a sample machine from host layer calls and the Windows volume and DFS functions, under
 * one host directory. Folders are made before they are mapped, and a volume's name is obtained
 * before it is mounted. The computer name and the system personality are process-wide, so
 * dropSampleMachine has to follow the test.
 */
#include "machine.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdlib>
#include "orva/host.h"
#include "orvawin.h"

namespace orva::test {

namespace {
// Returns the path so that a folder can be made inside the call that maps it. mkdir makes one
// level, hence mnt before mnt/vol.
std::string dir(const std::string& path) {
  mkdir(path.c_str(), 0755);
  return path;
}
}  // namespace

SampleMachine makeSampleMachine(const std::string& host) {
  SampleMachine m;
  setenv("ORVA_COMPUTERNAME", "HOST", 1);
  m.computer = "HOST";
  hostSetOs("2000", "server");
  GetLogicalDrives();
  std::string c = host + "/drive_c";
  EXPECT_TRUE(hostMapDrive('D', dir(host + "/d")));
  DWORD serial = 0x0D0D0D0D;
  hostSetVolume('D', "DATA", &serial, "FAT", 0, 12);
  for (char l : {'E', 'F'}) {
    EXPECT_TRUE(hostMapDrive(l, dir(host + "/removable-" + std::string(1, l)), DRIVE_REMOVABLE));
    // The letter's code goes into the serial: E gives 0xE0000045 and F gives 0xE0000046, which
    // tells the equal labels apart.
    DWORD s = 0xE0000000u + (DWORD)l;
    hostSetVolume(l, "BACKUP", &s, "FAT");
  }
  EXPECT_TRUE(hostMapDrive('S', dir(c + "/sub")));
  EXPECT_TRUE(hostMapShare("SRV", "Pub", dir(host + "/pub"), "Public files"));
  // Uses the folder the share Pub was mapped to just above, so that line must come first.
  EXPECT_TRUE(hostMapDrive('Z', host + "/pub", DRIVE_REMOTE));
  hostRememberConnection('Z', "\\\\SRV\\Pub");
  hostRememberConnection('Y', "\\\\OLD\\Gone");
  char name[64];
  EXPECT_TRUE(GetVolumeNameForVolumeMountPointA("C:\\", name, sizeof name));
  m.cVolume = name;
  dir(c + "/loop");
  EXPECT_TRUE(SetVolumeMountPointA("C:\\loop\\", name));
  m.innerVolume = hostAddVolume(dir(host + "/inner"), DRIVE_FIXED, "INNER", "NTFS");
  dir(c + "/mnt");
  dir(c + "/mnt/vol");
  EXPECT_TRUE(SetVolumeMountPointA("C:\\mnt\\vol\\", m.innerVolume.c_str()));
  EXPECT_TRUE(hostMapShare("HOST", "Data", dir(c + "/data"), "Team data"));
  EXPECT_TRUE(hostMapShare("HOST", "dfsroot", dir(c + "/dfsroot"), "DFS root"));
  EXPECT_TRUE(hostAddDfsRoot("HOST", "dfsroot"));
  std::u16string link = u"\\\\HOST\\dfsroot\\docs", srv = u"SRV", pub = u"Pub", comment = u"Documents";
  EXPECT_EQ(NetDfsAdd(reinterpret_cast<LPWSTR>(link.data()), reinterpret_cast<LPWSTR>(srv.data()),
                      reinterpret_cast<LPWSTR>(pub.data()), reinterpret_cast<LPWSTR>(comment.data()), DFS_ADD_VOLUME),
            (DWORD)NERR_Success);
  return m;
}

void dropSampleMachine() {
  unsetenv("ORVA_COMPUTERNAME");
  hostSetOs("nt4", nullptr);
}

}  // namespace orva::test
