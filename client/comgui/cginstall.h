// The service installer: the set-up program's only way to create, change,
// inspect and remove the client's Windows services, through the service
// utility library "bxmutil.dll" (win/winbxmutil.h), imported by ordinal.
//
// Every operation answers 1 for success and 0 for failure.  Failures of
// the library reach the user through cgInstallProgress (its reports at
// levels 1 and 2 are shown in an OK box) and, around an account change,
// as catalogue messages 7419 and 7420.  An installer whose library session
// could not be opened has no records and fails every per-service call.
//
// The library's records hold no pointers; on 64-bit hosts only its
// results 71 and 72 (the two records) are 8-byte pointers.
#pragma once
#include <cstdint>
#include "cgstring.h"
#include "dfcc.h"
#include "svcrecord.h"
#include "win/wintypes.h"

class DcgServiceInstaller {
 public:
  // Opens the library's session (107, then 18); the records only when that
  // succeeds.
  DcgServiceInstaller();
  // Ends the session (23).
  virtual ~DcgServiceInstaller();

  virtual int cgInstall(const char* name, int kind, DcgServiceRecord* record);
  virtual int cgRemove(const char* name);
  virtual int cgUpdate(const char* name, int kind, DcgServiceRecord* record);
  virtual int cgQueryService(const char* name, const char* unused);
  // *names: a new[] array of *count texts (the caller delete[]s it), or
  // null with *count 0.  Type mask: 1 scheduler, 2 client acceptor,
  // 4 remote client agent.
  virtual void cgListServices(DFccString** names, int* count, int typeMask);
  virtual int cgPrepareTarget(DcgServiceRecord* record);

  // Puts the record's settings into the library's value set before an
  // install or update of the service `name` of `kind` in `mode`.
  void cgSetServiceValues(const char* name, int kind, int mode, DcgServiceRecord* record);
  // Copies the value set into the record (after a query or a preparation).
  void cgReadValues(int mode, DcgServiceRecord* record);
  int cgClusterServiceInstalled();

  DcgServiceInstaller(const DcgServiceInstaller&) = delete;
  DcgServiceInstaller& operator=(const DcgServiceInstaller&) = delete;

  unsigned char* environment;  // the library's, not owned
  unsigned char* target;       // the library's, not owned
  DFccStringBuffer workBuffer;

 private:
  // The account to log on as for an update.
  DFccString accountFor(const DcgServiceRecord* record) const;
  void applyTarget(DcgServiceRecord* record);
  const char* machine() const;

  // What the last query read, so a password change keeps the account's
  // own domain.
  DFccString queriedName_;
  DFccString queriedAccount_;
};

// The library's progress routine: turns a report into catalogue texts and
// shows them when level is 1 or 2.
void cgInstallProgress(int type, int level, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5);
// The catalogue text of one of the library's error codes, in a static
// buffer that the next call overwrites.
const char* cgUtilErrorText(int code);
// A text value of a registry key through the library's registry calls
// (ordinals 2 and 5, at most 1,024 bytes): 1 with the text in out, 0.
int cgUtilReadRegistryText(HKEY root, const char* subkey, const char* value, char* out, int size);
// The library's ordinal 120: non-zero when service control is available.
int cgServiceControlAvailable();
