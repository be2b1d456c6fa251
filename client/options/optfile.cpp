// Options files: locating the client's files, opening the options file,
// and the readers of the client, user, system and include/exclude files.
#include "optfile.h"
#include <cstring>
#include <string>
#include "engseams.h"
#include "mxmatch.h"
#include "nlsstr.h"
#include "optmgr.h"
#include "optnames.h"
#include "optvalues.h"
#include "orvawin.h"
#include "orvawin.h"
#include "parse.h"
#include "rc.h"
#include "trace.h"

#define RC_INVALID_ARG 109
#define OPT_WORD_SIZE 1024
#define OPT_COMPUTER_NAME_MAX 64
#define OPT_STANZA_NAME_MAX 64
#define CTRL_Z 0x1a

namespace {

bool blockOk(const optionObject* obj) { return obj && obj->priv && obj->options; }

template <size_t N>
void setText(char (&field)[N], const char* text) {
  std::strncpy(field, text ? text : "", N - 1);
  field[N - 1] = '\0';
}

void copyTo(char* out, size_t size, const char* text) {
  if (!out || size == 0) return;
  std::strncpy(out, text ? text : "", size - 1);
  out[size - 1] = '\0';
}

// The value of an environment variable: true when it is set and not empty.
bool envValue(const char* name, std::string& out) {
  out.clear();
  char small[256];
  DWORD n = GetEnvironmentVariableA(name, small, sizeof small);
  if (n == 0) return false;
  if (n < sizeof small) {
    out = small;
  } else {
    std::string big(n, '\0');
    DWORD m = GetEnvironmentVariableA(name, big.data(), n);
    if (m == 0 || m >= n) return false;
    big.resize(m);
    out = big;
  }
  return !out.empty();
}

bool envIsSet(const char* name) {
  std::string v;
  return envValue(name, v);
}

// Byte offset of the last character of s (a double-byte character counts
// once, at its lead byte), or -1 for an empty text.
long lastCharAt(const char* s) {
  long last = -1;
  for (size_t i = 0; s[i];) {
    last = (long)i;
    i += (psIsLeadByte((unsigned char)s[i]) && s[i + 1]) ? 2 : 1;
  }
  return last;
}

// Removes one trailing backslash, only when it is a character of its own.
void dropTrailingBackslash(char* s) {
  long last = lastCharAt(s);
  if (last >= 0 && s[last] == '\\' && s[last + 1] == '\0') s[last] = '\0';
}

// Offset just after the last separator ('\' or '/'), or 0.
size_t fileNamePartAt(const char* s) {
  size_t at = 0;
  for (size_t i = 0; s[i];) {
    bool lead = psIsLeadByte((unsigned char)s[i]) && s[i + 1];
    if (!lead && (s[i] == '\\' || s[i] == '/')) at = i + 1;
    i += lead ? 2 : 1;
  }
  return at;
}

void lowerFileNamePart(char* s) { strLower(s + fileNamePartAt(s)); }

bool hasDirectoryPart(const char* s) {
  return fileNamePartAt(s) > 0 || (s[0] && s[1] == ':');
}

uint32_t clientBits(const optionObject* obj) { return obj->priv->clientType; }

uint8_t recordedSource(const optionObject* obj) {
  uint8_t s = obj->priv->source;
  return s == OPT_SRC_NONE_GIVEN ? (uint8_t)OPT_SRC_FILE : s;
}

void printOptions(optionObject* obj) {
  if (TRACE_ON(TR_CONFIG) && obj->optPrintQuery) obj->optPrintQuery(obj);
}

// error_log: ds_log joined with the error log's file name.
void setErrorLog(optionObject* obj) {
  optionBlock* b = obj->options;
  if (obj->priv->clitype == ctCLAPI && b->error_log[0]) {
    // A name that already holds its directory stays as it is: joining a
    // second directory in front of it would name no file.
    if (hasDirectoryPart(b->error_log)) {
      lowerFileNamePart(b->error_log);
      return;
    }
    std::string name = b->error_log;
    optJoinPath(b->error_log, sizeof b->error_log, b->ds_log, name.c_str());
  } else {
    const char* name = obj->priv->clitype == ctCLAPI ? OPT_API_ERROR_LOG_FILE : OPT_ERROR_LOG_FILE;
    optJoinPath(b->error_log, sizeof b->error_log, b->ds_log, name);
  }
  lowerFileNamePart(b->error_log);
}

// ---- reading pieces ----

// Reads an options file as the C run time's text mode does on this
// platform's target: CR LF becomes LF and Ctrl-Z ends the file.  Each
// piece is at most OPT_LINE_PIECE characters, its newline removed.
class PieceReader {
 public:
  explicit PieceReader(FILE* f) : f_(f) {}
  bool next(std::string& piece) {
    piece.clear();
    cut_ = false;
    if (ended_) return false;
    bool newline = false;
    while (piece.size() < OPT_LINE_PIECE) {
      int c = std::getc(f_);
      if (c == EOF || c == CTRL_Z) {
        ended_ = true;
        break;
      }
      if (c == '\r') {
        int d = std::getc(f_);
        if (d == '\n') c = '\n';
        else if (d != EOF) std::ungetc(d, f_);
      }
      if (c == '\n') {
        newline = true;
        break;
      }
      piece.push_back((char)c);
    }
    if (piece.empty() && !newline && ended_) return false;
    ++lineNumber_;
    // A full piece without its newline is continued by the next one.
    cut_ = !newline && !ended_;
    if (cut_) {
      int c = std::getc(f_);
      if (c == EOF || c == CTRL_Z) {
        ended_ = true;
        cut_ = false;
      } else {
        std::ungetc(c, f_);
      }
    }
    return true;
  }
  bool cut() const { return cut_; }
  int lineNumber() const { return lineNumber_; }
  void rewind() {
    std::rewind(f_);
    lineNumber_ = 0;
    ended_ = false;
    cut_ = false;
  }

 private:
  FILE* f_;
  int lineNumber_ = 0;
  bool ended_ = false;
  bool cut_ = false;
};

// One piece split into its first word (upper case) and the rest.
struct ParsedLine {
  char word[OPT_WORD_SIZE];
  const char* rest;
  bool comment;
  unsigned id;
};

void parseLine(const char* piece, ParsedLine& out) {
  const char* c = piece;
  int rc = parseNextWord(&c, out.word, sizeof out.word);
  out.rest = c;
  out.comment = out.word[0] == '\0' || out.word[0] == '*';
  if (out.comment) {
    out.id = OPT_ID_NONE;
    return;
  }
  strUpper(out.word);
  out.id = rc == 0 ? optGetOptionId(out.word) : OPT_ID_NONE;
}

// Tracks which pieces belong to a line that holds a secret.
struct SecretState {
  bool lastSecret = false;  // the previous piece belongs to a secret line
  bool lastCut = false;     // and the line goes on in the next piece
  bool continues() const { return lastSecret && lastCut; }
};

// The first word as it may be shown: "PASSWORD=value" keeps only its name.
void showWord(const ParsedLine& pl, bool continuesSecret, char* out, size_t size) {
  if (pl.comment) {
    copyTo(out, size, "");
    return;
  }
  if (continuesSecret) {
    copyTo(out, size, OPT_SECRET_MASK);
    return;
  }
  optMaskLine(pl.word, 0, out, size);
}

// Fills the error record for a piece; the secret parts are masked.
void fillError(optErrObj* err, const char* piece, int lineNumber, const ParsedLine& pl, bool continuesSecret) {
  err->lineNumber = lineNumber;
  optMaskLine(piece, continuesSecret ? 1 : 0, err->lineText, sizeof err->lineText);
  showWord(pl, continuesSecret, err->optionWord, sizeof err->optionWord);
}

// A secret option's line, also when written "NAME=value".
bool isSecretLine(const ParsedLine& pl) {
  if (pl.comment) return false;
  if (optIsSecret(pl.id)) return true;
  char shown[OPT_WORD_SIZE];
  return optMaskLine(pl.word, 0, shown, sizeof shown) == 1;
}

void noteSecret(SecretState& s, const ParsedLine& pl, bool cut) {
  bool secret = s.continues() || isSecretLine(pl);
  s.lastSecret = secret;
  s.lastCut = cut;
}

int processOption(optionObject* obj, const ParsedLine& pl, int lineNumber) {
  char name[OPT_WORD_SIZE];
  std::memcpy(name, pl.word, sizeof name);
  if (obj->optProcessOption)
    return obj->optProcessOption(obj, pl.rest, name, lineNumber, 1, recordedSource(obj));
  return optProcessOption(obj, pl.rest, name, lineNumber, 1, recordedSource(obj));
}

bool readsInclExclFile(const optionObject* obj) {
  return (clientBits(obj) &
          (CLIENT_BACKUP | CLIENT_GUIBACKUP | CLIENT_SPACEMGT | CLIENT_API | CLIENT_DIAGENT)) != 0;
}

int readInclExcl(optionObject* obj, optErrObj* err, int dfs);

// Every line of the file through the option processor; after an INCLEXCL,
// INCLUDE.ENCRYPTION or EXCLUDE.ENCRYPTION line the include/exclude file
// is read at once (never from inside an include/exclude file itself).
int processLines(optionObject* obj, FILE* f, optErrObj* err, bool inclExclAfter) {
  PieceReader reader(f);
  SecretState secret;
  std::string piece;
  while (reader.next(piece)) {
    ParsedLine pl;
    parseLine(piece.c_str(), pl);
    bool continues = secret.continues();
    fillError(err, piece.c_str(), reader.lineNumber(), pl, continues);
    noteSecret(secret, pl, reader.cut());
    if (pl.comment) continue;
    int rc = processOption(obj, pl, reader.lineNumber());
    if (rc != 0) return rc;
    bool inclExclLine =
        pl.id == OPT_INCLEXCL || pl.id == OPT_INCLUDE_ENCRYPTION || pl.id == OPT_EXCLUDE_ENCRYPTION;
    optionBlock* b = obj->options;
    if (inclExclAfter && inclExclLine && readsInclExclFile(obj) && b->inclExcl && b->inclExcl[0]) {
      rc = readInclExcl(obj, err, 0);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

int readInclExcl(optionObject* obj, optErrObj* err, int dfs) {
  optionBlock* b = obj->options;
  optionPrivate* p = obj->priv;
  std::string path = (dfs ? b->dfsInclExcl : b->inclExcl) ? (dfs ? b->dfsInclExcl : b->inclExcl) : "";
  if (!path.empty() && path.back() == '\n') path.pop_back();
  // A path with blanks is written in quotes (the options file's writer
  // rule); quotes never belong to a Windows file name.
  if (path.size() >= 2 && (path[0] == '"' || path[0] == '\'') && path.back() == path[0])
    path = path.substr(1, path.size() - 2);
  uint32_t savedMode = p->validMode;
  p->validMode = dfs ? VALID_DFSINCLEXCL : VALID_INCLEXCL;
  FILE* f = optFileOpen(path.c_str(), "r");
  if (!f) {
    TRACE(TR_CONFIG, "optReadInclExclFile(): Unable to open include/exclude file '%s'.\n", path.c_str());
    copyTo(err->filePath, sizeof err->filePath, path.c_str());
    p->validMode = savedMode;
    return RC_OPTFILE_INCLEXCL;
  }
  int rc = processLines(obj, f, err, false);
  std::fclose(f);
  if (rc != 0) copyTo(err->filePath, sizeof err->filePath, path.c_str());
  p->validMode = savedMode;
  return rc;
}

// The record to fill when the caller gave none.
struct ErrScope {
  optErrObj local;
  optErrObj* err;
  explicit ErrScope(optErrObj* given) : err(given) {
    if (!err) {
      optErrReset(&local);
      err = &local;
    }
  }
  ~ErrScope() {
    if (err == &local) std::memset(&local, 0, sizeof local);
  }
};

// Reads the client options file with the object's current valid mode.
int readClient(optionObject* obj, char* path, optErrObj* err) {
  optionBlock* b = obj->options;
  optionPrivate* p = obj->priv;

  // 1. Defaults, and the files located again: the directories are no
  // options, and the message catalogue and the logs still need them.  The
  // application interface's own settings are where it looks first.
  std::string dir = b->ds_dir, logDir = b->ds_log, config = b->ds_config;
  optSetDefaults(obj, 0);
  if (p->clitype == ctCLAPI) {
    setText(b->ds_dir, dir.c_str());
    setText(b->ds_log, logDir.c_str());
    setText(b->ds_config, config.c_str());
  }
  optLocateFiles(obj, nullptr);
  // The defaults asked the file of the default search for its language; a
  // file named by path, or the interface's own file, is the one that counts.
  std::string langFile = path;
  if (langFile.empty() && p->clitype == ctCLAPI) {
    langFile = config;
    if (langFile.empty() && !envValue("BXMI_CONFIG", langFile)) langFile = OPT_CLIENT_OPTIONS_FILE;
  }
  if (!langFile.empty()) {
    optLangRecord lang;
    optGetLanguage(&lang, langFile.c_str());
    b->useUnicodeFileNames = std::strcmp(lang.code, "ameng") == 0 ? 1 : 0;
  }
  // A node name of an earlier read is gone with the defaults; one from the
  // command line stays.
  if (!p->nodeFromCmdLine) p->nodeNameSet = 0;

  // 2.
  setText(b->schedLogName, OPT_SCHED_LOG_FILE);
  if (p->environment & (ENV_NETWARE | ENV_MACOS))
    optJoinPath(b->schedLogName, sizeof b->schedLogName, b->ds_log, OPT_SCHED_LOG_FILE);
  b->MatchAllChar = '*';
  b->MatchOneChar = '?';
  setText(b->netbiosName, "QVT");
  if (mxGetSpecialChars(MX_PLATFORM_TYPE_THIS, &p->specialChars) == 0) p->gotSpecChars = 1;
  char computer[OPT_COMPUTER_NAME_MAX + 1] = "";
  if (optGetValueSeams()->computerName(computer, sizeof computer) != 1) computer[0] = '\0';

  // 3. and 4.
  printOptions(obj);
  FILE* f = obj->optOpenUserOptionFile ? obj->optOpenUserOptionFile(obj, path, "r")
                                       : optOpenUserOptionFile(obj, path, "r");
  copyTo(err->filePath, sizeof err->filePath, path);
  if (!f) return RC_OPTFILE_NOT_FOUND;

  // 5.
  int rc = processLines(obj, f, err, true);
  std::fclose(f);
  if (rc != 0) return rc;

  // 6. The node name.
  char cluster[256] = "";
  bool clusterOn = b->bClusterNode && engGetSeams()->fioClusterInfo(cluster, sizeof cluster) == 1;
  if (!p->nodeNameSet) {
    if (clusterOn) {
      strUpper(cluster);
      setText(b->machineName, cluster);
    } else {
      setText(b->machineName, computer);
    }
  } else if (clusterOn && nlGetStrTable()->strICmp(b->machineName, computer) == 0) {
    return RC_OPTFILE_NODE_IS_HOST;
  }

  // 7. The domain.
  if (p->environment & ENV_NETWARE) {
    if (!b->domainList) b->allLocal = 1;
  } else if (clientBits(obj) & (CLIENT_BACKUP | CLIENT_GUIBACKUP | CLIENT_GUISCHED | CLIENT_DIAGENT)) {
    if (!b->domainList) {
      p->GetAllLocal = 1;
      optExpandAllLocal(obj);
    } else if (b->allLocal) {
      // DOMAIN ALL-LOCAL with named file spaces: both, or ALL-LOCAL would
      // silently leave the local disks out.
      optAddAllLocal(obj);
    }
    p->domainExpanded = 1;
  }
  printOptions(obj);
  return 0;
}

bool allowedBeforeStanza(unsigned id) {
  switch (id) {
    case OPT_DEFAULTSERVER: case OPT_MIGRATESERVER: case OPT_BACKUPSERVER: case OPT_ARCHIVESERVER:
    case OPT_CHECKTHRESHOLDS: case OPT_RECONCILEINTERVAL: case OPT_MAXTHRESHOLDPROC:
    case OPT_MAXRECONCILEPROC: case OPT_MINRECALLDAEMONS: case OPT_MAXRECALLDAEMONS:
    case OPT_MIGFILEEXPIRATION: case OPT_MINMIGFILESIZE: case OPT_OVERLAPRECALL:
    case OPT_KERNELMESSAGES:
      return true;
    default:
      return false;
  }
}

// The stanza name of a SERVERNAME line, upper case; false when it is not
// 1 to 64 characters.
bool stanzaName(const char* rest, std::string& name) {
  const char* c = rest;
  char word[OPT_WORD_SIZE];
  int rc = parseNextWord(&c, word, sizeof word);
  strUpper(word);
  name = word;
  return rc == 0 && !name.empty() && name.size() <= OPT_STANZA_NAME_MAX;
}

}  // namespace

// ---- locations ----

void optJoinPath(char* out, size_t size, const char* dir, const char* name) {
  if (!out || size == 0) return;
  std::string s = dir ? dir : "";
  if (!s.empty()) s += '\\';
  s += name ? name : "";
  copyTo(out, size, s.c_str());
}

int optLocateFiles(optionObject* obj, const char*) {
  if (!blockOk(obj)) return RC_INVALID_ARG;
  optionBlock* b = obj->options;
  std::string dir, logDir, value;
  bool haveDir = false, haveLog = false;
  if (obj->priv->clitype == ctCLAPI) {
    if (b->ds_dir[0]) {
      dir = b->ds_dir;
      haveDir = true;
    } else if (envValue("BXMI_DIR", dir)) {
      haveDir = true;
    } else {
      char api[OPT_DIR_SIZE] = "";
      engGetSeams()->psGetApiPath(api, sizeof api);
      if (api[0]) {
        dir = api;
        setText(b->ds_dir, api);
        haveDir = true;
      }
    }
    if (!b->ds_config[0] && envValue("BXMI_CONFIG", value)) setText(b->ds_config, value.c_str());
    if (b->ds_log[0]) {
      logDir = b->ds_log;
      haveLog = true;
    } else {
      haveLog = envValue("BXMI_LOG", logDir);
    }
  } else {
    haveDir = envValue("BXM_DIR", dir);
    haveLog = envValue("BXM_LOG", logDir);
  }

  if (haveDir) {
    setText(b->ds_dir, dir.c_str());
    dropTrailingBackslash(b->ds_dir);
  } else {
    b->ds_dir[0] = '\0';
  }
  optJoinPath(b->language, sizeof b->language, b->ds_dir, OPT_REPOSITORY_FILE);
  lowerFileNamePart(b->language);
  if (haveLog) setText(b->ds_log, logDir.c_str());
  else if (haveDir) setText(b->ds_log, dir.c_str());
  else b->ds_log[0] = '\0';
  dropTrailingBackslash(b->ds_log);
  setErrorLog(obj);
  return 0;
}

int optLocateFilesDefault(optionObject* obj) { return optLocateFiles(obj, nullptr); }
int optLocateFilesFrom(optionObject* obj, const char* startPath) { return optLocateFiles(obj, startPath); }

// ---- opening ----

FILE* optFileOpen(const char* path, const char* mode) {
  if (!path || !path[0]) return nullptr;
  return _fsopen(path, mode && mode[0] ? mode : "r", _SH_DENYNO);
}

FILE* optOpenUserOptionFile(optionObject* obj, char* path, const char* mode) {
  if (!blockOk(obj) || !path) return nullptr;
  optionBlock* b = obj->options;
  if (path[0]) {
    TRACE(TR_CONFIG, "optOpenUserOptionFile(): Opening user options file '%s' .\n", path);
    setText(b->ds_config, path);
    return optFileOpen(path, mode);
  }
  std::string value;
  bool found;
  if (obj->priv->clitype == ctCLAPI) {
    found = b->ds_config[0] != '\0';
    if (found) value = b->ds_config;
    else found = envValue("BXMI_CONFIG", value);
  } else {
    found = envValue("BXM_CONFIG", value);
  }
  if (found) {
    TRACE(TR_CONFIG, "optOpenUserOptionFile(): Opening user options file '%s' .\n", value.c_str());
    copyTo(path, OPT_PATH_SIZE, value.c_str());
    setText(b->ds_config, value.c_str());
    return optFileOpen(value.c_str(), mode);
  }
  if (obj->priv->environment & ENV_0X100) {
    if (FILE* f = optFileOpen(OPT_DD_OPTIONS_FILE, mode)) {
      copyTo(path, OPT_PATH_SIZE, OPT_DD_OPTIONS_FILE);
      setText(b->ds_config, OPT_DD_OPTIONS_FILE);
      return f;
    }
  }
  copyTo(path, OPT_PATH_SIZE, OPT_CLIENT_OPTIONS_FILE);
  setText(b->ds_config, OPT_CLIENT_OPTIONS_FILE);
  return optFileOpen(OPT_CLIENT_OPTIONS_FILE, mode);
}

FILE* optOpenSystemOptionFile(optionObject* obj, const char* path, const char* mode) {
  if (!blockOk(obj)) return nullptr;
  if (path && path[0]) return optFileOpen(path, mode);
  char name[OPT_PATH_SIZE];
  optJoinPath(name, sizeof name, obj->options->ds_dir, OPT_SYSTEM_OPTIONS_FILE);
  return optFileOpen(name, mode);
}

// ---- readers ----

int optReadClientOptionFile(optionObject* obj, char* path, optErrObj* err) {
  if (!blockOk(obj) || !path) return RC_INVALID_ARG;
  ErrScope e(err);
  return readClient(obj, path, e.err);
}

int optReadUserOptionFile(optionObject* obj, char* path, optErrObj* err) {
  if (!blockOk(obj) || !path) return RC_INVALID_ARG;
  ErrScope e(err);
  optionPrivate* p = obj->priv;
  bool named = path[0] != '\0' ||
               (p->clitype == ctCLAPI ? obj->options->ds_config[0] != '\0' : envIsSet("BXM_CONFIG"));
  uint32_t savedMode = p->validMode;
  p->validMode = VALID_USER;
  int rc = readClient(obj, path, e.err);
  p->validMode = savedMode;
  if (rc == RC_OPTFILE_NOT_FOUND && !named) rc = 0;
  return rc;
}

int optReadPlainOptionFile(optionObject* obj, char* path, optErrObj* err) {
  if (!blockOk(obj) || !path) return RC_INVALID_ARG;
  ErrScope e(err);
  printOptions(obj);
  FILE* f = obj->optOpenUserOptionFile ? obj->optOpenUserOptionFile(obj, path, "r")
                                       : optOpenUserOptionFile(obj, path, "r");
  copyTo(e.err->filePath, sizeof e.err->filePath, path);
  if (!f) return RC_OPTFILE_NOT_FOUND;
  int rc = processLines(obj, f, e.err, true);
  std::fclose(f);
  printOptions(obj);
  return rc;
}

int optReadInclExclFile(optionObject* obj, optErrObj* err, int dfs) {
  if (!blockOk(obj)) return RC_INVALID_ARG;
  ErrScope e(err);
  return readInclExcl(obj, e.err, dfs);
}

int optReadSystemOptionFile(optionObject* obj, char* path, optErrObj* err) {
  if (!blockOk(obj)) return RC_INVALID_ARG;
  ErrScope e(err);
  optionBlock* b = obj->options;
  optionPrivate* p = obj->priv;
  FILE* f = obj->optOpenSystemOptionFile ? obj->optOpenSystemOptionFile(obj, path, "r")
                                         : optOpenSystemOptionFile(obj, path, "r");
  char name[OPT_PATH_SIZE];
  if (path && path[0]) copyTo(name, sizeof name, path);
  else optJoinPath(name, sizeof name, b->ds_dir, OPT_SYSTEM_OPTIONS_FILE);
  copyTo(e.err->filePath, sizeof e.err->filePath, name);
  if (!f) return RC_OPTFILE_NOT_FOUND;

  uint32_t savedMode = p->validMode;
  auto fail = [&](int rc) {
    std::fclose(f);
    p->validMode = savedMode;
    return rc;
  };
  p->validMode = VALID_SYSTEM;
  PieceReader reader(f);
  SecretState secret;
  std::string piece, stanza;
  bool sawStanza = false;

  // First pass: the options before the first stanza.
  while (reader.next(piece)) {
    ParsedLine pl;
    parseLine(piece.c_str(), pl);
    fillError(e.err, piece.c_str(), reader.lineNumber(), pl, secret.continues());
    noteSecret(secret, pl, reader.cut());
    if (pl.comment) continue;
    if (pl.id == OPT_SERVERNAME) {
      sawStanza = true;
      if (!stanzaName(pl.rest, stanza)) stanza.clear();
      break;
    }
    if (!allowedBeforeStanza(pl.id)) return fail(RC_OPTFILE_BEFORE_STANZA);
    if (processOption(obj, pl, reader.lineNumber()) != 0) return fail(RC_OPT_INVALID);
    if (pl.id == OPT_BACKUPSERVER && !b->serverName[0] && p->clitype != ctCLSpaceMGT)
      setText(b->serverName, b->backupServerName);
    if (pl.id == OPT_ARCHIVESERVER && !b->serverName[0] && !b->backupServerName[0])
      setText(b->serverName, b->archiveServerName);
  }
  if (sawStanza) {
    if (!b->serverName[0]) setText(b->serverName, b->defaultServerName);
    if (!b->migrateServerName[0]) setText(b->migrateServerName, b->defaultServerName);
    if (!b->migrateServerName[0]) {
      if (stanza.empty()) return fail(RC_OPT_INVALID);
      setText(b->migrateServerName, stanza.c_str());
    }
  }

  // Second pass: the stanza of the server in use.
  reader.rewind();
  secret = SecretState{};
  bool found = false, inStanza = false;
  while (reader.next(piece)) {
    ParsedLine pl;
    parseLine(piece.c_str(), pl);
    bool continues = secret.continues();
    noteSecret(secret, pl, reader.cut());
    if (pl.comment) continue;
    if (pl.id == OPT_SERVERNAME) {
      if (inStanza) break;
      std::string nm;
      bool ok = stanzaName(pl.rest, nm);
      if (!b->serverName[0]) {
        if (!ok) continue;
        setText(b->serverName, nm.c_str());
        found = inStanza = true;
      } else if (ok && nm == b->serverName) {
        found = inStanza = true;
      }
      continue;
    }
    if (!inStanza) continue;
    fillError(e.err, piece.c_str(), reader.lineNumber(), pl, continues);
    int rc = processOption(obj, pl, reader.lineNumber());
    if (rc != 0) return fail(rc);
    if (pl.id == OPT_INCLEXCL && readsInclExclFile(obj) && b->inclExcl && b->inclExcl[0]) {
      rc = readInclExcl(obj, e.err, 0);
      if (rc != 0) return fail(rc);
    }
    if (pl.id == OPT_DFSINCLEXCL && (p->environment & ENV_DFSACL) &&
        (clientBits(obj) & (CLIENT_BACKUP | CLIENT_GUIBACKUP | CLIENT_SPACEMGT | CLIENT_DIAGENT)) &&
        b->dfsInclExcl && b->dfsInclExcl[0]) {
      rc = readInclExcl(obj, e.err, 1);
      if (rc != 0) return fail(rc);
    }
  }
  if (!found) {
    copyTo(e.err->optionWord, sizeof e.err->optionWord, b->serverName);
    return fail(RC_OPTFILE_NO_STANZA);
  }
  std::fclose(f);

  // The end of the stanza.
  uint32_t env = p->environment;
  if ((env & ENV_UNIX) && !(env & (0x800u | 0x1000u | ENV_OEKWR | ENV_TAVLIN)) && !b->tcpServerAddr[0]) {
    p->validMode = savedMode;
    return RC_OPTFILE_NO_TCPSERVER;
  }
  if (clientBits(obj) & (CLIENT_BACKUP | CLIENT_GUIBACKUP | CLIENT_SPACEMGT | CLIENT_DIAGENT)) {
    if (!b->domainList || b->allLocal) {
      p->GetAllLocal = 1;
      optExpandAllLocal(obj);
    }
    p->domainExpanded = 1;
  }
  printOptions(obj);
  p->validMode = VALID_USER;
  return 0;
}

int optReadOptionFile(optionObject* obj, int kind, char* path, uint8_t source, optErrObj* err) {
  if (!blockOk(obj)) return RC_INVALID_ARG;
  ErrScope e(err);
  optionPrivate* p = obj->priv;
  uint8_t savedSource = p->source;
  uint32_t savedMode = p->validMode;
  p->source = source;
  if (path) copyTo(e.err->filePath, sizeof e.err->filePath, path);

  char empty[OPT_PATH_SIZE] = "";
  char* use = path ? path : empty;
  int rc;
  switch (kind) {
    case OPT_FILE_CLIENT:
      p->validMode = VALID_COMBINED;
      rc = readClient(obj, use, e.err);
      break;
    case OPT_FILE_USER:
      rc = optReadUserOptionFile(obj, use, e.err);
      break;
    case OPT_FILE_SYSTEM:
      rc = optReadSystemOptionFile(obj, use, e.err);
      break;
    case OPT_FILE_PLAIN:
      rc = optReadPlainOptionFile(obj, use, e.err);
      break;
    default:
      rc = RC_INVALID_ARG;
      break;
  }
  if (path && path[0] && !e.err->filePath[0]) copyTo(e.err->filePath, sizeof e.err->filePath, path);
  // CLUSTERNODE goes to the cluster record once the file was read whole; a
  // failing line keeps its own result.
  if (rc == 0 && obj->options->bClusterNode && engGetSeams()->fioSetClusterNodeMode(1) != 0)
    rc = RC_OPTFILE_NO_CLUSTER;
  e.err->resultCode = rc;
  p->source = savedSource;
  if (kind != OPT_FILE_SYSTEM || rc != 0) p->validMode = savedMode;
  return rc;
}

// ---- masking ----

int optMaskLine(const char* line, int continuesSecret, char* out, size_t size) {
  if (!out || size == 0) return 0;
  out[0] = '\0';
  if (!line) return 0;
  if (continuesSecret) {
    copyTo(out, size, line[0] ? OPT_SECRET_MASK : "");
    return line[0] ? 1 : 0;
  }
  const char* c = line;
  char word[OPT_WORD_SIZE];
  if (parseNextWord(&c, word, sizeof word) != 0 || !word[0] || word[0] == '*') {
    copyTo(out, size, line);
    return 0;
  }
  strUpper(word);
  size_t keep = (size_t)(c - line);
  // "PASSWORD=secret" names no option, but still holds the secret.
  if (!optIsSecret(optGetOptionId(word))) {
    char* eq = std::strchr(word, '=');
    if (!eq) {
      copyTo(out, size, line);
      return 0;
    }
    *eq = '\0';
    if (!optIsSecret(optGetOptionId(word))) {
      copyTo(out, size, line);
      return 0;
    }
    keep = (size_t)(std::strchr(line, '=') - line) + 1;
    std::string s(line, keep);
    s += OPT_SECRET_MASK;
    copyTo(out, size, s.c_str());
    return 1;
  }
  const char* rest = c;
  while (*rest == ' ' || *rest == '\t') ++rest;
  if (!*rest) {
    copyTo(out, size, line);
    return 0;
  }
  std::string s(line, keep);
  s += ' ';
  s += OPT_SECRET_MASK;
  copyTo(out, size, s.c_str());
  return 1;
}

// ---- installation ----

void optFileInstall() {
  optForeignOps* f = optGetForeignOps();
  f->optLocateFilesDefault = optLocateFilesDefault;
  f->optLocateFilesFrom = optLocateFilesFrom;
  f->optOpenUserOptionFile = optOpenUserOptionFile;
  f->optOpenSystemOptionFile = optOpenSystemOptionFile;
  f->optReadOptionFile = optReadOptionFile;
}
