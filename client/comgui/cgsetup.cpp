/*
 * Runs the set-up program from start to end without windows of its own. InitInstance brings up the
 * engine's global part, picks a language bundle, takes the removal switch out of the arguments,
 * starts the engine, points the message catalogue at the chosen language and then either removes
 * the services or runs the intro sheet. Window calls go through gAppUi and the fatal exit through
 * gExit, both replaceable file-wide state. The bundle has to be loaded before OLE is tried,
 * because the OLE failure text is read from it. ExitInstance unwinds an ordinary run; ExitProgram
 * ends the process.
 */
#include "cgsetup.h"
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include "bxmem.h"
#include "cgengine.h"
#include "cginstall.h"
#include "cgmsgbox.h"
#include "engstart.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "optblock.h"
#include "optvalues.h"
#include "orvawin.h"
#include "pswd.h"
#include "sess.h"

namespace {

#define MSG_OLE_FAILED_RESOURCE 101
#define REPOS_PATH_SIZE 1024

const char* const kLanguageLoadFailed =
    "Failed loading language DLL (%s).\nPlease make sure the DLL is installed correctly.";

// ---- the stand-in window layer ----
// The directory of the running program, with its trailing backslash.
std::string programDirectory() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  // A result equal to the buffer size means the path was cut, so it is refused like a failure.
  if (n == 0 || n >= sizeof path) return "";
  std::string p(path, n);
  size_t cut = p.find_last_of("\\/");
  return cut == std::string::npos ? "" : p.substr(0, cut + 1);
}
// Only bare file names are taken: a bundle comes from the program's own
// directory, never from a path or the current directory.
void* standInLoad(const char* fileName) {
  if (!fileName || !*fileName || std::strpbrk(fileName, "\\/:")) return nullptr;
  std::string dir = programDirectory();
  if (dir.empty()) return nullptr;
  // The program's own path is a Linux one.
  std::string full = dir + fileName;
  // With the error code passed in, a failed look-up counts as "not a file" instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(full, ec)) return nullptr;
  // The handle is a heap copy of the path, so it must go back to standInFree, which deletes it as
  // a std::string.
  return new std::string(full);
}
void standInFree(void* lib) { delete static_cast<std::string*>(lib); }
void standInResource(void*) {}
const char* gHelpPath = nullptr;
const char* standInHelp(const char* path) {
  const char* old = gHelpPath;
  // Only the pointer is kept, so the caller's text must live until another path is set.
  gHelpPath = path;
  return old;
}
int standInOle() { return 1; }
void standIn3d() {}
int standInIntro() { return 0; }
unsigned standInLang() { return GetUserDefaultLangID(); }
std::string standInString(unsigned id) {
  return id == MSG_OLE_FAILED_RESOURCE ? "The OLE libraries could not be initialized." : "";
}

const cgAppUi kStandIn = {standInLoad, standInFree,  standInResource, standInHelp, standInOle,
                          standIn3d,   standInIntro, standInLang,     standInString};
cgAppUi gAppUi = kStandIn;

void cExit(int code) { std::exit(code); }
cgExitFn gExit = cExit;

DSetupApp* gApp = nullptr;

void copyCut(char* dst, size_t size, const char* src) {
  std::strncpy(dst, src, size - 1);
  dst[size - 1] = '\0';
}

std::string lower(std::string s) {
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

bool endsWith(const std::string& s, const std::string& tail) {
  // The length test comes first because the subtraction would wrap for a tail longer than s.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// ---- status object ----
DStatusObject::~DStatusObject() {
  if (node) BXM_FREE(node);
  if (owner) BXM_FREE(owner);
}

void DStatusObject::setNames(const char* nodeName, const char* ownerName) {
  // The old copies are freed before the new ones are made, so neither argument may point into the
  // names held here.
  if (node) BXM_FREE(node);
  node = nodeName ? BXM_STRDUP(nodeName) : nullptr;
  if (owner) BXM_FREE(owner);
  owner = ownerName ? BXM_STRDUP(ownerName) : nullptr;
}

// ---- seams ----
void cgSetAppUi(const cgAppUi* ui) { gAppUi = ui ? *ui : kStandIn; }
const cgAppUi* cgGetAppUi() { return &gAppUi; }
void cgSetExitFunction(cgExitFn fn) { gExit = fn ? fn : cExit; }
DSetupApp* cgTheApp() { return gApp; }

// ---- language ----
const char* cgLanguageCodeOf(unsigned langId) {
  // The low ten bits are the primary language, the rest the sublanguage. 0x0804 gives 4 and
  // 0x0800, so "sch"; 0x0404 gives 4 and 0x0400, so "cht".
  switch (langId & 0x3FFu) {
    case 4: return (langId & 0xFC00u) == 0x0800u ? "sch" : "cht";
    case 7: return "deu";
    case 9: return "ameng";
    case 10: return "esp";
    case 12: return "fra";
    case 16: return "ita";
    case 17: return "japan";
    case 18: return "kor";
    case 22: return "ptb";
    default: return "ameng";
  }
}

void cgUserLanguageCode(char* buf) {
  if (!buf) return;
  const char* code = cgLanguageCodeOf(gAppUi.userDefaultLangId ? gAppUi.userDefaultLangId() : 0x0409);
  nlsStrTable* t = nlGetStrTable();
  if (t && t->strCpy) t->strCpy(buf, code);
  else std::strcpy(buf, code);
}

std::string cgLanguageFileCode(const std::string& code) {
  if (code == "ameng") return "enu";
  if (code == "japan") return "jpn";
  if (code == "sch") return "chs";
  return code;
}

bool DSetupApp::LoadLanguageResources() {
  optLangRecord rec;
  std::memset(&rec, 0, sizeof rec);
  char code[OPT_LANGCODE_SIZE];
  if (optGetLanguage(&rec, nullptr)) {
    copyCut(code, sizeof code, rec.code);
  } else {
    code[0] = '\0';
    cgUserLanguageCode(code);
  }
  languageCode = code;
  std::string fileCode = cgLanguageFileCode(languageCode);
  libraryName = "bxc30" + fileCode + ".dll";
  helpFileName = "bxch" + fileCode + ".hlp";
  languageLibrary = gAppUi.loadLibrary ? gAppUi.loadLibrary(libraryName.c_str()) : nullptr;
  // The language code falls back together with the two file names, so that the message repository
  // opened later matches the bundle really loaded.
  if (!languageLibrary) {
    languageCode = "ameng";
    libraryName = "bxc30enu.dll";
    helpFileName = "bxchenu.hlp";
    languageLibrary = gAppUi.loadLibrary ? gAppUi.loadLibrary(libraryName.c_str()) : nullptr;
  }
  if (!languageLibrary) {
    char text[CG_BOX_MAX_TEXT + 1];
    std::snprintf(text, sizeof text, kLanguageLoadFailed, libraryName.c_str());
    cgMessageBox(text, CG_BOX_ERROR, nullptr);
    return false;
  }
  if (gAppUi.setResourceHandle) gAppUi.setResourceHandle(languageLibrary);
  // The pointer handed over points into helpFileName, so that string must stay unchanged until
  // ExitInstance puts the old path back.
  savedHelpPath = gAppUi.setHelpPath ? gAppUi.setHelpPath(helpFileName.c_str()) : nullptr;
  return true;
}

int cgTakeRemoveAll(int argc, char** argv, bool* seen) {
  if (seen) *seen = false;
  int i = 1;
  while (i < argc) {
    if (argv[i] && strcasecmp(argv[i], "-removeall") == 0) {
      if (seen) *seen = true;
      --argc;
      // For "-a -RemoveAll -b -c" the last argument lands in slot 2 and the result is "-a -c -b".
      // When the switch is itself the last one, it is copied onto itself and then cleared.
      argv[i] = argv[argc];
      argv[argc] = nullptr;
      // The argument moved in is looked at too.
      continue;
    }
    ++i;
  }
  return argc;
}

int cgOpenLanguageRepository(const char* languageCode) {
  optionObject* obj = optGetProcessOptionObject();
  optionBlock* b = optGetOptionBlock(obj);
  if (!b || !languageCode) return -1;
  std::string name = lower(std::string("bxc") + languageCode + ".txt");
  // Only the end of the path is compared, so a repository of the same name in another directory
  // counts as already open.
  if (endsWith(b->language, name)) return 0;
  // The block takes the new code, in the caller's case, and the new path before the open is tried;
  // both stay when it fails.
  copyCut(b->languageCode, sizeof b->languageCode, languageCode);
  std::string path = b->ds_dir[0] ? std::string(b->ds_dir) + "\\" + name : name;
  copyCut(b->language, REPOS_PATH_SIZE, path.c_str());
  return NLInit(b->language, 10, b->error_log) == 0 ? 1 : -1;
}

std::vector<cgAboutText> cgAboutTexts(const char* languageCode) {
  const int charset = languageCode && std::strcmp(languageCode, "japan") == 0 ? 128 : 0;
  const cgAboutFont title{36, 500, 0, 16, charset}, subtitle{30, 500, 1, 16, charset};
  const cgAboutFont small{10, 400, 1, 16, charset}, dialog{0, 0, 0, 0, 0};
  auto text = [](unsigned num) {
    char buf[NL_OUTBUF_SIZE];
    buf[0] = '\0';
    nlSPrintMsg(buf, num);
    return std::string(buf);
  };
  char version[NL_OUTBUF_SIZE];
  version[0] = '\0';
  nlSPrintMsg(version, 15753, 4, 1, 1, 0, "");
  // The block is built in a buffer of 1,020 bytes.
  std::string block = text(15754) + text(15755);
  for (unsigned num : {15756u, 15757u, 15762u, 15763u, 15764u, 15758u}) block += " " + text(num);
  // 1019 characters leave room for the terminator in those 1,020 bytes.
  if (block.size() > 1019) block.resize(1019);
  std::string names = text(15759) + " " + text(15760) + " " + text(15761);
  return {{2369, text(15751), title},
          {2370, text(15752), subtitle},
          {2371, version, dialog},
          {2373, block, small},
          {2372, names, small}};
}

int cgRemoveAllServices() {
  DcgServiceInstaller installer;
  DFccString* names = nullptr;
  int count = 0;
  installer.cgListServices(&names, &count, 7);
  int removed = 0;
  // A service that cannot be removed is left out of the count and does not stop the others.
  for (int i = 0; i < count; ++i)
    if (installer.cgRemove(names[i].text())) ++removed;
  delete[] names;
  return removed;
}

int DSetupApp::InitInstance(int argc, char** argv) {
  gApp = this;
  // 1.
  cgInstallSeams();
  if (engGlobalInit(ctGUISched) != 0) return 0;
  // Set before any later step can fail, so ExitInstance also ends the engine after a start that
  // broke off.
  engineInited = true;
  // 2. to 4.
  if (!LoadLanguageResources()) return 0;
  if (gAppUi.oleInit && !gAppUi.oleInit()) {
    std::string text = gAppUi.loadString ? gAppUi.loadString(MSG_OLE_FAILED_RESOURCE) : std::string();
    cgMessageBox(text.c_str(), CG_BOX_ERROR, nullptr);
    return 0;
  }
  if (gAppUi.enable3dControls) gAppUi.enable3dControls();
  // 5. and 6.
  argc = cgTakeRemoveAll(argc, argv, &removeAllSeen);
  cgEngineStart(argc, argv, nullptr);
  // 7.
  cgOpenLanguageRepository(languageCode.c_str());
  // 8. and 9.
  if (removeAllSeen) cgRemoveAllServices();
  else if (gAppUi.runIntroSheet) gAppUi.runIntroSheet();
  return 0;
}

int DSetupApp::ExitInstance() {
  if (gAppUi.setHelpPath) gAppUi.setHelpPath(savedHelpPath);
  if (languageLibrary && gAppUi.freeLibrary) gAppUi.freeLibrary(languageLibrary);
  languageLibrary = nullptr;
  // The session signs off and the repository and logs are closed on the
  // ordinary way out too, not only on the fatal one.
  if (engineInited) {
    cgEngineStop();
    engGlobalTerm();
    // Cleared so that a second call does not stop the engine again.
    engineInited = false;
  }
  return 0;
}

void DSetupApp::ExitProgram(int exitCode) {
  // There is no status object when the engine start was never reached.
  if (DStatusObject* st = cgStatusObject()) {
    if (sess* s = st->getSession()) {
      // Nothing may prompt from here on.
      pswdSetPromptFn(s->sessGetPasswordInfo ? s->sessGetPasswordInfo(s) : nullptr, nullptr);
      s->sessPromptPassword = nullptr;
    }
  }
  cgEngineStop();
  engGlobalTerm();
  gExit(exitCode);
  std::abort();  // an exit function must not return
}
