// The error log (with its pruning by age) and the schedule log.  Each line
// is written with its own open, write, flush and close so that several
// processes can share the files.
#include "errlog.h"
#include <cerrno>
#include <cstring>
#include <string>
#include "datetime.h"
#include "nlcat.h"
#include "nloptview.h"
#include "orvawin.h"
#include "trace.h"

namespace {

LogMsgSink gSink = nullptr;
errlogPruneHookFn gPruneHook = nullptr;

const char* lastSep(const char* path) {
  const char* b = strrchr(path, '\\');
  const char* s = strrchr(path, '/');
  return (s && (!b || s > b)) ? s : b;
}

// The file name alone: the part after the last separator.
const char* nameAlone(const char* path) {
  const char* s = lastSep(path);
  return s ? s + 1 : path;
}

// The directory of a name, separator included; "" for the current one.
std::string dirOf(const char* path) {
  const char* s = lastSep(path);
  return s ? std::string(path, (size_t)(s - path) + 1) : std::string();
}

bool endsWithLf(const char* text) {
  size_t n = strlen(text);
  return n && text[n - 1] == '\n';
}

void nowTexts(char* d, char* t) {
  DateTime now;
  dateNow(&now);
  dateToText(&now, d, t);
}

// Opens name for appending, else the name alone in the current directory.
// *used tells which name worked (or was tried last).
FILE* openAppend(const char* name, std::string* used) {
  *used = name;
  if (FILE* f = nlFileOpen(name, "a")) return f;
  const char* alone = nameAlone(name);
  if (alone == name) return nullptr;
  *used = alone;
  return nlFileOpen(alone, "a");
}

bool stopAt(int step) { return gPruneHook && gPruneHook(step) != 0; }

void closeAll(FILE*& a, FILE*& b, FILE*& c) {
  for (FILE** f : {&a, &b, &c})
    if (*f) {
      fclose(*f);
      *f = nullptr;
    }
}

// Prunes the log named `log` (the name that was opened); 0, or -1 when it
// cannot be read.  Kept lines go to the work file, which then replaces the
// log in one rename; pruned lines are saved (letter S) before that, so a
// stop at any point leaves the old log or the new log and the save file
// whole.
int pruneLog(const std::string& log, unsigned retention, int saveLetter) {
  TRACE(TR_GENERAL, "Error Log Pruner started.\n");
  TRACE(TR_GENERAL, "Error Log Retention Days = %u.\n", retention);
  FILE* in = nlFileOpen(log.c_str(), "r");
  if (!in) {
    TRACE(TR_GENERAL, "Couldn't open <%s> for pruning.\n", log.c_str());
    return -1;
  }
  std::string dir = dirOf(log.c_str());
  std::string savePath = dir + ERRLOG_SAVE_FILE;
  std::string workPath = dir + ERRLOG_PRUNE_FILE;
  bool save = saveLetter == 'S';
  FILE* saveFile = nullptr;
  FILE* work = nullptr;
  if (save) {
    saveFile = nlFileOpen(savePath.c_str(), "a");
    if (!saveFile) {
      TRACE(TR_GENERAL, "Couldn't open save file <%s> to save pruned error log entries.\n", savePath.c_str());
      fclose(in);
      return 0;
    }
  }
  // A work file left by an earlier stop is stale: the log is still whole.
  // Created afresh and exclusively so that nothing planted there is written.
  nlFileRemove(workPath.c_str());
  work = nlFileOpen(workPath.c_str(), "wx");
  if (!work) {
    TRACE(TR_GENERAL, "Couldn't open temp file <%s> for pruning.\n", workPath.c_str());
    closeAll(in, saveFile, work);
    return 0;
  }
  TRACE(TR_GENERAL, "Error log file <%s> opened for pruning.\n", log.c_str());
  TRACE(TR_GENERAL, "Temporary error file <%s> opened for pruning.\n", workPath.c_str());
  if (stopAt(ERRLOG_PRUNE_OPENED)) {
    closeAll(in, saveFile, work);
    return 0;
  }

  DateTime today;
  dateNow(&today);
  unsigned long processed = 0, pruned = 0;
  bool keeping = false, failed = false;
  char line[512];
  while (fgets(line, sizeof line, in)) {
    ++processed;
    char key[11];
    size_t n = strlen(line);
    if (n < 10) {
      strcpy(key, "NotADate");
    } else {
      memcpy(key, line, 10);
      key[10] = '\0';
    }
    DateTime d = today;
    bool keep;
    if (dateParse(key, &d) == 0) {
      keep = dateDaysBetween(&today, &d) < (long)retention;
      if (keep) keeping = true;
    } else {
      keep = keeping;
    }
    if (keep) {
      if (fputs(line, work) < 0) failed = true;
    } else {
      ++pruned;
      if (save && fputs(line, saveFile) < 0) failed = true;
    }
    if (stopAt(ERRLOG_PRUNE_LINE)) {
      closeAll(in, saveFile, work);
      return 0;
    }
  }
  if (ferror(in)) failed = true;
  if (stopAt(ERRLOG_PRUNE_COPIED)) {
    closeAll(in, saveFile, work);
    return 0;
  }
  fclose(in);
  if (fflush(work) != 0) failed = true;
  if (fclose(work) != 0) failed = true;
  long saveSize = -1;
  if (saveFile) {
    if (fflush(saveFile) != 0) failed = true;
    if (fseek(saveFile, 0, SEEK_END) == 0) saveSize = ftell(saveFile);
    if (fclose(saveFile) != 0) failed = true;
  }
  if (stopAt(ERRLOG_PRUNE_CLOSED)) return 0;
  if (save && saveSize >= 0 && saveSize < 8) {
    int rc = nlFileRemove(savePath.c_str());
    if (rc == 0)
      TRACE(TR_GENERAL, "Empty prune log deleted from directory\n");
    else
      TRACE(TR_GENERAL, "Couldn't remove empty pruned error log. rc = %d\n", rc);
  }
  if (stopAt(ERRLOG_PRUNE_SAVE_DONE)) return 0;
  if (failed) {
    // Something was not written: keep the old log as it is.
    TRACE(TR_GENERAL, "Couldn't write temp error log <%s>; error log %s kept.\n", workPath.c_str(), log.c_str());
    nlFileRemove(workPath.c_str());
    return 0;
  }
  if (int rc = nlFileRename(workPath.c_str(), log.c_str()); rc != 0) {
    TRACE(TR_GENERAL, "Couldn't rename temp error log to %s.  rc = %d\n", log.c_str(), rc);
    return 0;
  }
  if (stopAt(ERRLOG_PRUNE_RENAMED)) return 0;
  TRACE(TR_GENERAL, "Error Log Pruner: %lu lines processed. %lu lines pruned.\n", processed, pruned);
  TRACE(TR_GENERAL, "Error Log Pruner finished.\n");
  return 0;
}

}  // namespace

FILE* nlFileOpen(const char* path, const char* mode) {
  if (!path || !*path) return nullptr;
  return _fsopen(path, mode, _SH_DENYNO);
}

int nlFileRemove(const char* path) { return DeleteFileA(path) ? 0 : (int)GetLastError(); }

int nlFileRename(const char* from, const char* to) {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) return 0;
  DWORD e = GetLastError();
  if (e != ERROR_CALL_NOT_IMPLEMENTED) return (int)e;
  // Windows 95 and 98 have no replacing move.
  if (!DeleteFileA(to) && GetLastError() != ERROR_FILE_NOT_FOUND) return (int)GetLastError();
  return MoveFileA(from, to) ? 0 : (int)GetLastError();
}

void logMsgSetSink(LogMsgSink sink) { gSink = sink; }
void errlogSetPruneHook(errlogPruneHookFn fn) { gPruneHook = fn; }

int LogMsg(const char* text) {
  if (!text || !nlThreadErrorLogEnabled()) return 0;
  if (gSink) return gSink(text);
  nlsGlobal* g = nlGetGlobal();
  if (!g->priv) return 0;
  nlCatLock();
  struct Unlock {
    ~Unlock() { nlCatUnlock(); }
  } unlock;
  nlsPrivData* pd = g->priv;
  nlOptView* view = nlGetOptView();
  if (!pd || !view || !pd->errLogEnabled) return 0;
  if (!pd->errLogName || !pd->errLogName[0]) return RC_ERRLOG_NONAME;

  std::string used;
  pd->errLogStream = openAppend(pd->errLogName, &used);
  if (!pd->errLogStream) {
    int err = errno;
    if (!pd->errLogOpenReported) {
      pd->errLogOpenReported = 1;
      char msg[NL_OUTBUF_SIZE];
      snprintf(msg, sizeof msg, "\nVQS0110E LogMsg: Unable to open error log file '%s' for output.\n", used.c_str());
      nlOutputFn e = g->outputFn[NL_SEV_E];
      if (e)
        e(msg);
      else
        fputs(msg, stderr);
      if (view->clitype != 5) fprintf(stderr, "LogMsg: %s\n", strerror(err));
      TRACE(TR_NLS, "%s", msg);
    }
    return RC_ERRLOG_OPEN;
  }

  if (!pd->errLogPruned) {
    pd->errLogPruned = 1;  // first, so that a failed pruning is not retried
    if (view->errorLogRetDays == ERRLOG_NO_PRUNING) {
      TRACE(TR_GENERAL, "Error log not pruned: errorlogret set to no pruning\n");
    } else {
      fclose(pd->errLogStream);
      pd->errLogStream = nullptr;
      if (pruneLog(used, view->errorLogRetDays, view->errorLogDisposition) == -1) return RC_ERRLOG_OPEN;
      pd->errLogStream = openAppend(pd->errLogName, &used);
      if (!pd->errLogStream) {
        TRACE(TR_GENERAL, "Couldn't open <%s> for logging after pruning.\n", used.c_str());
        return RC_ERRLOG_OPEN;
      }
    }
  }

  char d[DT_DATE_TEXT_SIZE], t[DT_TIME_TEXT_SIZE];
  nowTexts(d, t);
  int n = fprintf(pd->errLogStream, endsWithLf(text) ? "%s %s %s" : "%s %s %s\n", d, t, text);
  // A line that never reached the file is a failed write too.
  if (fflush(pd->errLogStream) != 0) n = -1;
  if (fclose(pd->errLogStream) != 0) n = -1;
  pd->errLogStream = nullptr;
  return n < 0 ? RC_ERRLOG_WRITE : n;
}

int LogSchedMsg(const char* text) {
  if (!text || !nlThreadErrorLogEnabled()) return 0;
  nlsGlobal* g = nlGetGlobal();
  if (!g->priv) return 0;
  nlCatLock();
  struct Unlock {
    ~Unlock() { nlCatUnlock(); }
  } unlock;
  nlsPrivData* pd = g->priv;
  if (!pd || !pd->errLogEnabled || pd->curMsgNum == NL_MSG_NOT_SCHEDLOGGED) return 0;
  nlOptView* view = nlGetOptView();
  if (!view) return 0;
  std::string used;
  FILE* f = view->schedLogName[0] ? openAppend(view->schedLogName, &used) : nullptr;
  if (!f) {
    char msg[NL_OUTBUF_SIZE];
    snprintf(msg, sizeof msg, "VQS0118E LogSchedMsg: Unable to open schedule log file '%s' for output.\n",
             used.c_str());
    nlReportText(msg);
    return 1;
  }
  if (pd->schedLineDone) {
    char d[DT_DATE_TEXT_SIZE], t[DT_TIME_TEXT_SIZE];
    nowTexts(d, t);
    fprintf(f, "%s %s ", d, t);
  }
  fputs(text, f);
  pd->schedLineDone = endsWithLf(text) ? 1 : 0;
  fflush(f);
  fclose(f);
  return 0;
}
