/*
 * Installs, changes, removes and lists background services for a setup wizard, and keeps the
 * matching options file in step. The base class loads that file into settings through document,
 * and both derived classes copy record values into settings and save them with writeOptions. On
 * Windows NT the work goes to an installer object, while on Windows 95 and 98 a service is a
 * one-line batch file in the startup folder. Call cgLoadOptions before the get, install or update
 * methods: without settings, the options steps are skipped and the record gets no values from the
 * file. Data travels in a DcgServiceRecord, whose properties are addressed by number and tracked
 * by presentMask and changedMask.
 */
#include "svcctrl.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>
#include "bxmem.h"
#include "cgengine.h"
#include "cgmsgbox.h"
#include "cgrcmap.h"
#include "nlcat.h"
#include "optblock.h"
#include "optclass.h"
#include "optmgr.h"
#include "orvawin.h"

namespace {

#define RC_NO_MEMORY_BOX 102
#define RC_OPTFILE_MISSING 406
#define OPTFILE_PATH_SIZE 1024
#define CWD_SIZE 1024
#define BATCH_LINE_SIZE 1024

constexpr uint32_t bit(int n) { return 1u << n; }
// Bit n stands for property n, so this is 2 + 4 + 8 + 1048576 = 0x10000E. fillRecord sets these
// four in both masks whatever was read.
constexpr uint32_t kAlwaysSet = bit(1) | bit(2) | bit(3) | bit(20);

// strncpy adds no terminator when the source fills the space, so the last byte is set by hand:
// with size 1024 at most 1023 characters survive. A null source gives an empty text. The rest of
// dst is padded with zeros, so dst must really hold size bytes, and size must be at least 1.
void copyCut(char* dst, size_t size, const char* src) {
  std::strncpy(dst, src ? src : "", size - 1);
  dst[size - 1] = '\0';
}

void errorBoxFor(int rc) { cgMessageBoxMsg(DcgRCMap::cgMap(rc), CG_BOX_ERROR, nullptr); }

std::string decimal(int v) { return std::to_string(v); }

// The match is exact: an empty text, "yes" or a bad index all count as no.
bool isYes(const DcgServiceRecord* r, int index) { return std::strcmp(cgPropText(r, index), "YES") == 0; }
// Looks at the mask alone, so a property can be present and still have an empty text.
bool present(const DcgServiceRecord* r, int index) { return (r->presentMask & bit(index)) != 0; }

// Characters the command processor acts on inside or after a quoted text.
bool unsafeForBatch(const char* v) { return std::strpbrk(v, "\"%&|<>^\r\n") != nullptr; }

// Strips blanks and tabs from both ends; a text of nothing else becomes empty. For "  ab " a is 2
// and b is 3, so two characters are kept.
std::string trimmed(std::string v) {
  size_t a = v.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = v.find_last_not_of(" \t");
  return v.substr(a, b - a + 1);
}

}  // namespace

// Gives an empty text, not null, for a missing record, a bad index or an unset property, so
// callers can dereference or compare the result directly. The pointer leads into the record's own
// buffer, so don't hold it while the record changes.
const char* cgPropText(const DcgServiceRecord* record, int index) {
  if (!record || index < 0 || index >= CG_PROPERTY_COUNT) return "";
  const DFccString& p = record->property[index];
  return p.buf && p.buf->text ? p.buf->text : "";
}

// ---- base ----
DcgServiceWizardController::DcgServiceWizardController(int k, ::optionObject* obj, int withSys)
    : mode(0), kind(k), settings(nullptr), document(nullptr), optionObject(obj), withSystemFile(withSys) {
  // Remembered here because cgLoadOptions overwrites ds_config; cgReleaseOptions puts it back.
  if (obj && obj->options) savedOptionsFile = obj->options->ds_config;
  else savedOptionsFile = "";
}

// The release writes to optionObject->options, so the option object must outlive the controller.
DcgServiceWizardController::~DcgServiceWizardController() { cgReleaseOptions(); }

// Points ds_config at name, then reads that file into settings. Returns 1 on success and also when
// there is no option object, in which case settings stays null. Returns 0 after a failure, with
// settings and document both null; ds_config then keeps the new name until cgReleaseOptions.
int DcgServiceWizardController::cgLoadOptions(const char* name) {
  if (!optionObject) return 1;
  optErrObj* err = new_OptErrObj();
  if (!err) {
    errorBoxFor(RC_NO_MEMORY_BOX);
    return 0;
  }
  if (optionObject->options)
    copyCut(optionObject->options->ds_config, OPTFILE_PATH_SIZE, name);
  // A second load replaces what the first one read.
  if (settings) cgFreeSettings(settings);
  settings = nullptr;
  delete document;
  document = new_DcgOptionDocument(withSystemFile, optionObject, 1);
  if (!document) {
    errorBoxFor(RC_NO_MEMORY_BOX);
    optErrFree(err);
    return 0;
  }
  settings = document->cgReadSettings(err);
  cgBusy(0);
  if (!settings) {
    if (err->resultCode == RC_OPTFILE_MISSING) {
      char text[NL_OUTBUF_SIZE];
      // Makes the buffer a valid empty text even if nlGetMsg writes nothing to it.
      text[0] = '\0';
      nlGetMsg(DcgRCMap::cgMap(RC_OPTFILE_MISSING), text, err->filePath);
      cgMessageBox(text, CG_BOX_ERROR, nullptr);
    } else if (const cgEngineUi* ui = cgGetEngineUi(); ui->optionErrorDialog) {
      // The document's errors show the return code itself as the message.
      char lineNumber[16], code[16];
      std::snprintf(lineNumber, sizeof lineNumber, "%d", (int)err->lineNumber);
      std::snprintf(code, sizeof code, "%d", (int)err->resultCode);
      ui->optionErrorDialog(err->filePath, lineNumber, err->lineText, err->optionWord, code);
    }
    // Comes after the message, and err is freed last, because the boxes above show texts held in
    // err.
    delete document;
    document = nullptr;
    optErrFree(err);
    return 0;
  }
  optErrFree(err);
  return 1;
}

// Restores the remembered file name and drops what was loaded. With the pointers nulled, a later
// applyServiceOptions does nothing and writeOptions just returns 1.
void DcgServiceWizardController::cgReleaseOptions() {
  if (optionObject && optionObject->options)
    copyCut(optionObject->options->ds_config, OPTFILE_PATH_SIZE, savedOptionsFile.buf ? savedOptionsFile.text() : "");
  cgFreeSettings(settings);
  settings = nullptr;
  delete document;
  document = nullptr;
}

// Changes settings in memory only; nothing reaches the file until writeOptions runs.
void DcgServiceWizardController::applyServiceOptions(const DcgServiceRecord* record) {
  if (!settings) return;
  settings->passwordAccess.value = 1;                      // GENERATE
  settings->revokeRemoteAccess.value = isYes(record, 20);  // ACCESS, else NONE
  // A record that never held a port keeps the file's.
  if (*cgPropText(record, 18)) settings->httpPort.value = std::atoi(cgPropText(record, 18));
}

// Having nothing loaded counts as success, so a service can be installed without an options file.
int DcgServiceWizardController::writeOptions() {
  if (!settings || !document) return 1;
  // The list to be written is refilled from the list that was read; if that copy fails, the file
  // is not written.
  if (!cgListAssign(&settings->inclExclWrite.head, settings->inclExclRead.head)) return 0;
  return document->cgWriteSettings(settings) ? 1 : 0;
}

// ---- Windows NT ----
DcgNTServiceController::DcgNTServiceController(int k, ::optionObject* obj)
    : DcgServiceWizardController(k, obj, 0), installer(new DcgServiceInstaller()), installedState(-1) {}

DcgNTServiceController::~DcgNTServiceController() { delete installer; }

// Must run before each installer call, since it hands the installer the values for that one name
// and kind.
void DcgNTServiceController::prepare(const char* name, int k, DcgServiceRecord* record) {
  installer->cgSetServiceValues(name, k, mode, record);
  applyServiceOptions(record);
}

// The acceptor kind means a pair, acceptor first and then agent, both built from the same record;
// other kinds take their name from the record. The options file is written last, once the
// installer calls have succeeded.
int DcgNTServiceController::cgInstallService(DcgServiceRecord* record) {
  if (!record) return 0;
  if (kind == CG_KIND_ACCEPTOR) {
    prepare(CG_NAME_ACCEPTOR, CG_KIND_ACCEPTOR, record);
    if (!installer->cgInstall(CG_NAME_ACCEPTOR, CG_KIND_ACCEPTOR, record)) return 0;
    prepare(CG_NAME_AGENT, CG_KIND_AGENT, record);
    if (!installer->cgInstall(CG_NAME_AGENT, CG_KIND_AGENT, record)) {
      // No half pair is left behind.
      installer->cgRemove(CG_NAME_ACCEPTOR);
      return 0;
    }
  } else {
    // Copied because prepare passes the record on as changeable, and the text behind cgPropText
    // might not survive that.
    const std::string name = cgPropText(record, CG_PROP_NAME);
    prepare(name.c_str(), kind, record);
    if (!installer->cgInstall(name.c_str(), kind, record)) return 0;
  }
  return writeOptions();
}

int DcgNTServiceController::cgUpdateService(DcgServiceRecord* record) {
  if (!record) return 0;
  if (kind == CG_KIND_ACCEPTOR) {
    prepare(CG_NAME_ACCEPTOR, CG_KIND_ACCEPTOR, record);
    if (!installer->cgUpdate(CG_NAME_ACCEPTOR, CG_KIND_ACCEPTOR, record)) return 0;
    prepare(CG_NAME_AGENT, CG_KIND_AGENT, record);
    if (!installer->cgUpdate(CG_NAME_AGENT, CG_KIND_AGENT, record)) return 0;
  } else {
    const std::string name = cgPropText(record, CG_PROP_NAME);
    prepare(name.c_str(), kind, record);
    if (!installer->cgUpdate(name.c_str(), kind, record)) return 0;
  }
  return writeOptions();
}

// For the acceptor kind name is ignored, and the agent is removed only after the acceptor has
// gone.
int DcgNTServiceController::cgRemoveService(const char* name) {
  if (kind == CG_KIND_ACCEPTOR) {
    if (!installer->cgRemove(CG_NAME_ACCEPTOR)) return 0;
    return installer->cgRemove(CG_NAME_AGENT) ? 1 : 0;
  }
  return installer->cgRemove(name) ? 1 : 0;
}

// Layers the sources: the installer's values first, then port and access from the options file,
// then in install mode the file's names for gaps, and finally fixed defaults. Each later
// gap-filling step tests for an empty text, so it doesn't replace a value already found.
void DcgNTServiceController::fillRecord(DcgServiceRecord* r) {
  // In install mode the present bits already in the record are kept, because the gap test further
  // down relies on them.
  if (mode != CG_MODE_INSTALL) r->presentMask = 0;
  installer->cgReadValues(mode, r);
  if (settings) {
    r->setText(18, decimal(settings->httpPort.value).c_str());
    r->setFlag(20, settings->revokeRemoteAccess.value == 1);
  }
  // Cleared after the reads, so values merely loaded don't count as changes.
  r->changedMask = 0;
  if (mode == CG_MODE_INSTALL && settings) {
    const struct {
      int index;
      const char* value;
    } fromFile[] = {{4, settings->nodeName.text}, {11, settings->schedLogName.text}, {12, settings->errorLogName.text}};
    for (const auto& f : fromFile)
      if (!present(r, f.index) || !*cgPropText(r, f.index)) r->setText(f.index, f.value);
  }
  if (!*cgPropText(r, 3)) r->setText(3, "YES");
  if (!*cgPropText(r, 20)) r->setText(20, "NO");
  for (int i : {1, 2})
    if (!*cgPropText(r, i)) r->setText(i, "");
  r->changedMask |= kAlwaysSet;
  r->presentMask |= kAlwaysSet;
}

// cgReadValues is given no service name, so the query must come first on the same installer. For a
// pair only the acceptor is queried.
int DcgNTServiceController::cgGetServiceSettings(DcgServiceRecord* record, const char* name) {
  if (!record) return 0;
  if (!installer->cgQueryService(kind == CG_KIND_ACCEPTOR ? CG_NAME_ACCEPTOR : name, nullptr)) return 0;
  fillRecord(record);
  return 1;
}

int DcgNTServiceController::cgGetDefaultSettings(DcgServiceRecord* record) {
  if (!record) return 0;
  if (mode != CG_MODE_INSTALL) record->presentMask = 0;
  if (!installer->cgPrepareTarget(record)) return 0;
  fillRecord(record);
  // The record is filled either way; 0 here tells the caller that no options file stands behind
  // the values.
  return settings ? 1 : 0;
}

void DcgNTServiceController::cgListServices(DFccString** names, int* count) {
  // 6 is 2 + 4, the values cgIsInstalled passes to look for the acceptor and the agent, so a pair
  // controller lists both.
  installer->cgListServices(names, count, kind == CG_KIND_ACCEPTOR ? 6 : 1);
}

// The first answer is kept in installedState, where -1 means not yet asked. A pair counts as
// installed only when both names are found: acceptor without agent gives 0.
int DcgNTServiceController::cgIsInstalled() {
  if (installedState >= 0) return installedState;
  DFccString* names = nullptr;
  int count = 0;
  if (kind == CG_KIND_ACCEPTOR) {
    bool acceptor = false, agent = false;
    installer->cgListServices(&names, &count, 2);
    for (int i = 0; i < count && !acceptor; ++i) acceptor = std::strcmp(names[i].text(), CG_NAME_ACCEPTOR) == 0;
    delete[] names;
    // Reset so that the second call starts from an empty list and not from the array just freed.
    names = nullptr;
    count = 0;
    installer->cgListServices(&names, &count, 4);
    for (int i = count - 1; i >= 0 && !agent; --i) agent = std::strcmp(names[i].text(), CG_NAME_AGENT) == 0;
    delete[] names;
    installedState = acceptor && agent ? 1 : 0;
  } else {
    installer->cgListServices(&names, &count, 1);
    delete[] names;
    installedState = count > 0 ? 1 : 0;
  }
  return installedState;
}

int DcgNTServiceController::cgIsClusterServiceInstalled() { return installer->cgClusterServiceInstalled(); }

// ---- Windows 95 and 98 ----
Dcg95ServiceController::Dcg95ServiceController(int k, ::optionObject* obj)
    : DcgServiceWizardController(k, obj, 0), batchExists(-1) {
  startupFolder = "";
  batchPath = "";
  char folder[1024];
  // If the startup folder can't be read, batchPath stays empty; writing and removing then return 0
  // and cgIsInstalled reports 0.
  if (cgUtilReadRegistryText(HKEY_CURRENT_USER, CG_STARTUP_KEY, "startup", folder, sizeof folder)) {
    startupFolder = folder;
    batchPath = (std::string(folder) + "\\" + serviceName() + ".bat").c_str();
  }
}

const char* Dcg95ServiceController::serviceName() const {
  return kind == CG_KIND_SCHEDULER ? CG_NAME_SCHEDULER_BATCH : CG_NAME_WEB_BATCH;
}

// Builds the command as readBatch expects it. For a scheduler in C:\app with node N1 it reads:
// start "C:\app\tarvel" "C:\app" -optfile="..." -node="N1". An empty result means failure.
DFccString Dcg95ServiceController::batchLine(const DcgServiceRecord* r) const {
  char cwd[CWD_SIZE];
  DWORD n = GetCurrentDirectoryA(sizeof cwd, cwd);
  // When the buffer is too small, the call returns the size it needs, so a value of sizeof cwd or
  // more means cwd holds no usable path.
  if (n == 0 || n >= sizeof cwd) return DFccString("");
  const char* program = kind == CG_KIND_SCHEDULER ? "tarvel" : "morlic";
  std::string line = std::string("start \"") + cwd + "\\" + program + "\" \"" + cwd + "\"";
  if (unsafeForBatch(cwd)) return DFccString("");
  const struct {
    int index;
    const char* keyword;
    bool always;
  } pieces[] = {{2, "optfile", true}, {4, "node", false}, {11, "schedlogname", false}, {12, "errorlogname", false}};
  // optfile is written even when the record lacks it; the others need their present bit. One value
  // with a character the command processor acts on rejects the whole line.
  for (const auto& p : pieces) {
    if (!p.always && !present(r, p.index)) continue;
    const char* v = cgPropText(r, p.index);
    if (unsafeForBatch(v)) return DFccString("");
    line += std::string(" -") + p.keyword + "=\"" + v + "\"";
  }
  return DFccString(line.c_str());
}

int Dcg95ServiceController::writeBatch(DcgServiceRecord* record) {
  if (!record || !batchPath.buf || !*batchPath.text()) return 0;
  // The line is built and checked before the file is opened, because "wb" empties an existing
  // batch file at once.
  DFccString line = batchLine(record);
  if (!line.buf || !*line.text()) return 0;
  FILE* f = _fsopen(batchPath.text(), "wb", _SH_DENYNO);
  if (!f) return 0;
  size_t len = std::strlen(line.text());
  bool ok = std::fwrite(line.text(), 1, len, f) == len;
  // Buffered data may only reach the disk on closing, so a failed fclose counts as a failed write.
  // It stands first in the test so that the file is closed even when ok is already false.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return 0;
  applyServiceOptions(record);
  // Unlike the services' own settings, these live in the options file only.
  return writeOptions();
}

int Dcg95ServiceController::cgInstallService(DcgServiceRecord* record) { return writeBatch(record); }
int Dcg95ServiceController::cgUpdateService(DcgServiceRecord* record) { return writeBatch(record); }

int Dcg95ServiceController::cgRemoveService(const char*) {
  if (!batchPath.buf || !*batchPath.text()) return 0;
  return DeleteFileA(batchPath.text()) ? 1 : 0;
}

// Installed means that the batch file can be opened for reading. The answer is kept in
// batchExists, with -1 for not yet asked.
int Dcg95ServiceController::cgIsInstalled() {
  if (batchExists >= 0) return batchExists;
  FILE* f = batchPath.buf && *batchPath.text() ? _fsopen(batchPath.text(), "r", _SH_DENYNO) : nullptr;
  batchExists = f ? 1 : 0;
  if (f) std::fclose(f);
  return batchExists;
}

void Dcg95ServiceController::cgListServices(DFccString** names, int* count) {
  // Cleared first, so every early return leaves an empty list.
  if (names) *names = nullptr;
  if (count) *count = 0;
  if (!names || !count || !cgIsInstalled()) return;
  // An array even for a single name, so that it is freed with delete[] like the lists
  // cgIsInstalled gets from the installer.
  DFccString* out = new (std::nothrow) DFccString[1];
  if (!out) return;
  out[0] = serviceName();
  *names = out;
  *count = 1;
}

int Dcg95ServiceController::cgGetDefaultSettings(DcgServiceRecord* record) {
  if (!record) return 0;
  record->setText(CG_PROP_NAME, serviceName());
  readBatch(record);
  return 1;
}

int Dcg95ServiceController::cgGetServiceSettings(DcgServiceRecord* record, const char*) {
  if (!record) return 0;
  readBatch(record);
  return 1;
}

// Starts from the options file, then lets the batch file override properties 2, 4, 11 and 12.
// Without a readable batch file the first set stands.
void Dcg95ServiceController::readBatch(DcgServiceRecord* r) {
  const optionBlock* b = optionObject ? optionObject->options : nullptr;
  r->setText(2, b ? b->ds_config : "");
  if (settings) {
    r->setText(4, settings->nodeName.text);
    r->setText(11, settings->schedLogName.text);
    r->setText(12, settings->errorLogName.text);
    r->setText(18, decimal(settings->httpPort.value).c_str());
    r->setFlag(20, settings->revokeRemoteAccess.value == 1);
  }
  // Assigned, not merged, so the texts set above leave no change mark except that of property 2.
  r->changedMask = bit(2);
  r->presentMask |= bit(2);

  FILE* f = batchPath.buf && *batchPath.text() ? _fsopen(batchPath.text(), "r", _SH_DENYNO) : nullptr;
  if (!f) return;
  char buf[BATCH_LINE_SIZE];
  const bool got = std::fgets(buf, sizeof buf, f) != nullptr;
  std::fclose(f);
  if (!got) return;
  // The writer's own form: blank-separated words outside quotes; after the
  // start command and its two quoted texts, each word is -keyword="value".
  std::vector<std::string> words;
  std::string cur;
  bool quoted = false;
  for (const char* p = buf; *p && *p != '\r' && *p != '\n'; ++p) {
    // The quotes stay in the word and only switch splitting off, so -node="A B" remains one word.
    if (*p == '"') quoted = !quoted;
    if (!quoted && (*p == ' ' || *p == '\t')) {
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty()) words.push_back(cur);
  const struct {
    const char* keyword;
    int index;
  } keys[] = {{"node", 4}, {"optfile", 2}, {"schedlogname", 11}, {"errorlogname", 12}};
  // Word 0 is the start command. The two quoted texts begin with a quote, not a dash, so the next
  // test drops them.
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() < 2 || w[0] != '-') continue;
    size_t eq = w.find('=');
    if (eq == std::string::npos) continue;
    // For -node="A B" eq is 5, so the key is the 4 characters "node" and the value is "A B" with
    // its quotes. If a keyword occurs twice, the last one wins.
    const std::string key = w.substr(1, eq - 1);
    std::string value = trimmed(w.substr(eq + 1));
    // The length test keeps a lone quote from being taken as both the opening and the closing one.
    // Trimming again afterwards removes blanks that stood inside the quotes.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    value = trimmed(value);
    for (const auto& k : keys)
      if (key == k.keyword) r->setText(k.index, value.c_str());
  }
}
