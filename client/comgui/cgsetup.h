// The set-up program's application object as far as it runs without
// windows: the language choice, the "-removeall" run, the message
// repository of the chosen language and the exit paths; and the status
// object in which the engine start keeps its session.
//
// Window calls (the language resource library, OLE, the intro sheet) go
// through the record of cgSetAppUi; until the window layer installs its
// own, a stand-in loads nothing from any library but only checks that the
// bundle file exists beside the program, and the intro sheet does nothing.
#pragma once
#include <string>
#include <vector>

struct sess;

// The engine session of the running start, and copies of the node and
// owner names (engine memory manager).
class DStatusObject {
 public:
  DStatusObject() = default;
  virtual ~DStatusObject();
  void setSession(sess* s) { session = s; }
  // Each name replaces the old copy; null leaves the field empty.
  void setNames(const char* node, const char* owner);
  sess* getSession() const { return session; }
  const char* nodeName() const { return node; }
  const char* ownerName() const { return owner; }

  DStatusObject(const DStatusObject&) = delete;
  DStatusObject& operator=(const DStatusObject&) = delete;

 private:
  sess* session = nullptr;  // not owned
  char* node = nullptr;
  char* owner = nullptr;
};

// ---- the window layer's seam ----
struct cgAppUi {
  // Loads the resource bundle by its file name from the program's own
  // directory: a handle, or null when it is missing.
  void* (*loadLibrary)(const char* fileName);
  void (*freeLibrary)(void* library);
  // Makes the bundle the source of dialogs, strings and bitmaps.
  void (*setResourceHandle)(void* library);
  // The framework's help-file path: the old one back from set.
  const char* (*setHelpPath)(const char* path);
  int (*oleInit)();  // non-zero on success
  void (*enable3dControls)();
  int (*runIntroSheet)();
  // The user's default Windows language identifier.
  unsigned (*userDefaultLangId)();
  // A string resource of the bundle.
  std::string (*loadString)(unsigned id);
};
void cgSetAppUi(const cgAppUi* ui);
const cgAppUi* cgGetAppUi();

// How the process ends (tests replace it with one that throws); null puts
// the C library's exit back.
typedef void (*cgExitFn)(int code);
void cgSetExitFunction(cgExitFn fn);

class DSetupApp {
 public:
  DSetupApp() = default;
  virtual ~DSetupApp() = default;

  // The whole run; always 0 (FALSE): the framework's loop never runs.
  virtual int InitInstance(int argc, char** argv);
  virtual int ExitInstance();
  // True when a language bundle is loaded.
  bool LoadLanguageResources();
  // Clears the session's prompt, stops the engine, ends the process.
  [[noreturn]] static void ExitProgram(int exitCode);

  std::string languageCode;
  std::string libraryName;
  std::string helpFileName;
  void* languageLibrary = nullptr;
  const char* savedHelpPath = nullptr;
  bool removeAllSeen = false;  // what the last InitInstance found
  bool engineInited = false;   // ExitInstance ends what InitInstance began
};

// The application object of the running program (null before InitInstance).
DSetupApp* cgTheApp();

// Takes every "-removeall" (any case) out of argv[1..argc-1]: the last
// argument moves into its place and is looked at too.  The new count; *seen
// becomes true when one was there.
int cgTakeRemoveAll(int argc, char** argv, bool* seen);
// The language code of a Windows language identifier.
const char* cgLanguageCodeOf(unsigned langId);
// The language code of the user's default Windows language, copied into buf
// (at least 6 bytes).
void cgUserLanguageCode(char* buf);
// The file code of a language code: ameng enu, japan jpn, sch chs, else the
// code itself.
std::string cgLanguageFileCode(const std::string& code);
// Points the message catalogue at the repository of the chosen language
// ("bxc" + code + ".txt", lower case, in the client directory) unless it is
// already the open one: 1 when it opened it again, 0 when not needed,
// -1 when the open failed.
int cgOpenLanguageRepository(const char* languageCode);
// The texts of the about box and the splash (ShowTexts), for the window
// layer to put into its controls.
struct cgAboutFont {
  int height;          // 0: the dialog's own font
  int weight;          // FW_NORMAL 400, FW_MEDIUM 500
  int italic;
  int pitchAndFamily;  // 16
  int charset;         // 128 for "japan", else 0 (the default set)
};
struct cgAboutText {
  int controlId;
  std::string text;
  cgAboutFont font;
};
// Controls 2369, 2370, 2371, 2373 and 2372 in the order they are filled.
std::vector<cgAboutText> cgAboutTexts(const char* languageCode);

// Removes every installed client service (all three types); the number
// removed.
int cgRemoveAllServices();
