// The service controllers: what the wizard hands its service record to.
// The NT controller installs, updates and removes real services through
// the service installer; the Windows 95 controller writes, reads and
// deletes a start-up batch file in the user's Startup folder.  Both keep
// the client options file in step through the options-file document.
//
// Operations answer 1 for success and 0 for failure.
#pragma once
#include <cstdint>
#include "cginstall.h"
#include "dfcc.h"
#include "svcrecord.h"

struct optionObject;
struct DcgOptionSettings;
class DcgOptionDocument;

#define CG_NAME_ACCEPTOR "QVT Client Acceptor"
#define CG_NAME_AGENT "QVT Remote Client Agent"
#define CG_NAME_SCHEDULER_BATCH "QVT Scheduler Service"
#define CG_NAME_WEB_BATCH "QVT Web Client Acceptor"
#define CG_STARTUP_KEY "software\\microsoft\\windows\\currentversion\\explorer\\shell folders"

class DcgServiceWizardController {
 public:
  DcgServiceWizardController(int kind, ::optionObject* obj, int withSystemFile);
  virtual ~DcgServiceWizardController();

  virtual int cgInstallService(DcgServiceRecord* record) = 0;
  virtual int cgRemoveService(const char* name) = 0;
  virtual int cgUpdateService(DcgServiceRecord* record) = 0;
  virtual int cgGetServiceSettings(DcgServiceRecord* record, const char* name) = 0;
  // *names: a new[] array the caller delete[]s, or null with *count 0.
  virtual void cgListServices(DFccString** names, int* count) = 0;
  virtual int cgIsInstalled() = 0;
  virtual int cgGetDefaultSettings(DcgServiceRecord* record) = 0;
  // Reads the options file named (1 also when there is no option object).
  virtual int cgLoadOptions(const char* name);
  // Frees the settings and the document; the options-file path goes back.
  virtual void cgReleaseOptions();

  DcgServiceWizardController(const DcgServiceWizardController&) = delete;
  DcgServiceWizardController& operator=(const DcgServiceWizardController&) = delete;

  int32_t mode;
  int32_t kind;
  DFccString savedOptionsFile;
  DcgOptionSettings* settings;
  DcgOptionDocument* document;
  ::optionObject* optionObject;
  int32_t withSystemFile;

 protected:
  // The include/exclude statements stay as read; the settings are written
  // into the options file.  1 when nothing is loaded.
  int writeOptions();
  // PASSWORDACCESS GENERATE, HTTPPORT and REVOKEREMOTEACCESS from the
  // record, into the loaded settings.
  void applyServiceOptions(const DcgServiceRecord* record);
};

class DcgNTServiceController : public DcgServiceWizardController {
 public:
  DcgNTServiceController(int kind, ::optionObject* obj);
  ~DcgNTServiceController() override;

  int cgInstallService(DcgServiceRecord* record) override;
  int cgRemoveService(const char* name) override;
  int cgUpdateService(DcgServiceRecord* record) override;
  int cgGetServiceSettings(DcgServiceRecord* record, const char* name) override;
  void cgListServices(DFccString** names, int* count) override;
  int cgIsInstalled() override;
  int cgGetDefaultSettings(DcgServiceRecord* record) override;
  virtual int cgIsClusterServiceInstalled();

  DcgServiceInstaller* installer;
  int32_t installedState;  // -1 not yet known

 private:
  void prepare(const char* name, int kind, DcgServiceRecord* record);
  void fillRecord(DcgServiceRecord* record);
};

class Dcg95ServiceController : public DcgServiceWizardController {
 public:
  Dcg95ServiceController(int kind, ::optionObject* obj);

  int cgInstallService(DcgServiceRecord* record) override;
  int cgRemoveService(const char* name) override;
  int cgUpdateService(DcgServiceRecord* record) override;
  int cgGetServiceSettings(DcgServiceRecord* record, const char* name) override;
  void cgListServices(DFccString** names, int* count) override;
  int cgIsInstalled() override;
  int cgGetDefaultSettings(DcgServiceRecord* record) override;

  DFccString startupFolder;
  DFccString batchPath;
  int32_t batchExists;  // -1 not yet known

  // The batch line for the record, or an empty text when a value holds a
  // character the command processor would act on (", %, &, |, <, >, ^, CR,
  // LF) or the working directory cannot be read.
  DFccString batchLine(const DcgServiceRecord* record) const;
  const char* serviceName() const;

 private:
  int writeBatch(DcgServiceRecord* record);
  void readBatch(DcgServiceRecord* record);
};

// The text of a property ("" without a body).
const char* cgPropText(const DcgServiceRecord* record, int index);
