// The simulated host's directory service, certificate server and File
// Replication Service as a test or tool sets them up and looks into them (the
// calls are in win/winntdsbak.h, win/wincertbak.h and win/winfrsbak.h).
// Each is kept in its store file in the host directory, so a process started
// later sees it.  A new host has none set up: the directory service and the
// certificate server are stopped with no files, and the replication service
// runs with no replica sets.
#pragma once
#include <string>
#include <vector>

// List entries are a marker byte followed by a Windows path ("!C:\\NTDS\\edb.log",
// "DC:\\NTDS\\ntds.dit", "\x82" "C:\\NTDS"); the certificate server's texts are
// UTF-8 and its dynamic files have no marker.
struct HostDirectoryService {
  bool online = false;
  std::string token;                       // the expiry token (bytes)
  std::vector<std::string> databaseNames;  // DsBackupGetDatabaseNamesA
  std::vector<std::string> logNames;       // DsBackupGetBackupLogsA
  std::vector<std::string> locations;      // DsRestoreGetDatabaseLocationsA
};
void hostSetDirectoryService(const HostDirectoryService& ds);
HostDirectoryService hostDirectoryService();

struct HostCertServer {
  bool online = false;
  std::vector<std::string> databaseNames, logNames, dynamicNames, locations;
};
void hostSetCertServer(const HostCertServer& cs);
HostCertServer hostCertServer();

struct HostReplicaSet {
  std::string directory;  // a Windows path
  bool sysvol = false;
};
struct HostFrs {
  bool running = true;
  std::vector<HostReplicaSet> sets;
};
void hostSetFrs(const HostFrs& frs);
HostFrs hostFrs();

// The calls each service was given, oldest first, one text each (the call's
// name and its arguments: "DsBackupRead 8192", "DsRestoreRegisterA
// C:\\NTDS|C:\\NTDS\\logs|...").  Clearing forgets them.
std::vector<std::string> hostDirectoryServiceCalls();
std::vector<std::string> hostCertServerCalls();
std::vector<std::string> hostFrsCalls();
void hostClearSysBackupCalls();
// Contexts of this process not yet ended or destroyed.
int hostDirectoryServiceContexts();
int hostCertServerContexts();
int hostFrsContexts();
