// RESTORE IMAGE: whole volumes brought back through the image object, with
// the pick list or for the named volume, optionally followed by the
// incremental reconcile of the files changed since the image.
#include "rsimage.h"
#include <cstdio>
#include <cstring>
#include <vector>
#include "bxcmain.h"
#include "bxcparse.h"
#include "clcutil.h"
#include "ctobj.h"
#include "fioattr.h"
#include "fsinfo.h"
#include "fspec.h"
#include "imageobj.h"
#include "linklist.h"
#include "nlcat.h"
#include "optblock.h"
#include "parse.h"
#include "picklist.h"
#include "rsstatus.h"
#include "sess.h"
#include "sessctl.h"
#include "trace.h"

namespace {

enum {
  MSG_CANCELLED = 1074,
  MSG_NO_TABLE = 1075,
  MSG_NO_OPERAND = 1079,
  MSG_BAD_OPERAND = 1081,
  MSG_SAME_KIND = 1059,
  MSG_NO_IMAGE = 1168,
  MSG_BASE_IMAGE = 11021,
  MSG_CONFIRM = 11321,
  MSG_VERBOSE = 11389,
};

// pickPath also returns this code when the image object has no server table to list from.
constexpr int kNoMemory = 102;
constexpr int kSeveralToOneDest = 109;

// The answer's words as this client's image plug-in fills them: the
// image's kind (1 a base image) and whether incremental data follow it.
uint32_t imageKind(const piImgAnswer& a) { return a.words[0]; }
bool hasIncremental(const piImgAnswer& a) { return a.words[1] != 0; }

// Copies the bytes instead of casting the pointer, because pickPath reads an answer 4 bytes into a
// node's data, where the alignment of a piImgAnswer is not assured.
piImgAnswer answerAt(const unsigned char* p) {
  piImgAnswer a;
  std::memcpy(&a, p, sizeof a);
  return a;
}

const char* attr(sess* s, int id) {
  const char* v = s->sessGetStr(s, id);
  return v ? v : "";
}

void report(int rc, sess* s, const char* text) { PROCESS_ERROR(rc, s, text, nullptr, nullptr, nullptr); }

// Everything the command holds, given back on every path: the plug-in
// closed, the command record's server table put back before the image
// object (which owns the one swapped in) goes.
struct ImageWork {
  sess* s = nullptr;
  imgObject* img = nullptr;
  bool opened = false;
  ctObject* savedTable = nullptr;
  bool swapped = false;
  rmRestoreCtx* ctx = nullptr;
  fileSpec* src = nullptr;
  fileSpec* dest = nullptr;
  LinkedList* list = nullptr;
  DcgRestoreStats display{};
  // The first restore failure: reported where it happened, and the
  // command's result, so a schedule is not told the restore worked.
  int failed = 0;
  // Reports each failure but keeps only the first code, so a later volume's error does not replace
  // the one BxcRestoreImage returns.
  void fail(int rc, const char* fs) {
    report(rc, s, fs);
    if (!failed) failed = rc;
  }
  // The order matters: imgClose still needs the image object, so it runs before
  // delete_ImageObject. The flags are tested because BxcRestoreImage can return before the plug-in
  // is open or the table is swapped.
  ~ImageWork() {
    fmDeleteFileSpec(src);
    fmDeleteFileSpec(dest);
    if (ctx) rmFreeRestoreCtx(ctx);
    if (list) lnkDestroy(list);
    if (opened) imgClose(img);
    if (swapped) bxcCommand.fsTable = savedTable;
    if (img) delete_ImageObject(img);
  }
};

// The incremental reconcile of the image's volume: its result.
int reconcile(ImageWork& w, const piImgAnswer& a, bool baseWanted) {
  // The plug-in is closed while the reconcile runs and opened again for the next picked volume.
  // The opened flag follows each step, so a failed reopening is not followed by a second close in
  // the destructor.
  imgClose(w.img);
  w.opened = false;
  ctObject* t = w.img->serverTable;
  const char* fs = w.src->fs ? w.src->fs : "";
  serverFsEntry* e = t && t->srv ? t->srv->ctSrvFind(t, 0, fs) : nullptr;
  const uint32_t fsID = e ? t->srv->ctSrvGetFsID(t, e) : 0;
  DateTime from;
  // A from date given with the command counts only when the base image is not restored. After a
  // base restore the volume stands as it was at the image's backup date, so the reconcile starts
  // there.
  if (bxcCommand.fromDateGiven && !baseWanted)
    from = bxcCommand.fromDate;
  else
    dateFromNative(&a.backupDate, &from);
  const char* destFs = w.dest && w.dest->fs && *w.dest->fs ? w.dest->fs : fs;
  const int rc = rpImageIncrReconcile(w.ctx, attr(w.s, SA_FROMNODE), fs, destFs, fsID, &from, &w.img->pitDate,
                                      bxcCommand.deleteFiles);
  if (imgOpen(w.img) == 0) w.opened = true;
  return rc;
}

bool confirmBase(const char* target) {
  nlPrintMsg(MSG_BASE_IMAGE);
  nlPrintMsg(MSG_CONFIRM, target);
  fflush(stdout);
  if (bxcAskYesNo() == 1) return true;
  nlPrintMsg(MSG_CANCELLED);
  return false;
}

// Returns a code only when the list cannot be built or the choice is refused. A failed restore
// goes through w.fail instead, and the loop carries on with the next volume.
int pickPath(ImageWork& w, bool baseWanted) {
  bxcCommandRec* cmd = &bxcCommand;
  ctObject* t = w.img->serverTable;
  if (cmd->operandCount < 1) {
    if (!t || !t->srv) {
      nlPrintMsg(MSG_NO_TABLE);
      return kNoMemory;
    }
    // With no operand, each file space in the server table is queried in turn, and all answers
    // gather in the one list shown to the user.
    for (serverFsEntry* e = t->srv->ctSrvNext(t, nullptr); e; e = t->srv->ctSrvNext(t, e)) {
      fmSetFs(w.img->src, t->srv->ctSrvGetName(t, e));
      const int rc = imgBuildImageList(w.img, &w.list);
      if (rc != 0 && rc != 2) return rc;
    }
  } else {
    fmSetFs(w.img->src, w.src->fs ? w.src->fs : "");
    const int rc = imgBuildImageList(w.img, &w.list);
    if (rc != 0 && rc != 2) return rc;
  }
  if (!w.list || !bxcPickImageList(w.list, 1)) return 0;
  std::vector<piImgAnswer> picked;
  for (LinkedNode* n = w.list->head; n; n = n->next) {
    const piImgAnswer a = answerAt(static_cast<const unsigned char*>(n->data) + 4);
    if (a.selected) picked.push_back(a);
  }
  // Several images onto one destination would overwrite one another:
  // refused before anything is restored.
  if (cmd->operandCount > 1 && picked.size() > 1) return kSeveralToOneDest;
  // Marks answers already dealt with as part of an earlier volume's group, so each volume name is
  // handled once.
  std::vector<bool> taken(picked.size(), false);
  for (size_t i = 0; i < picked.size(); ++i) {
    if (taken[i]) continue;
    piImgAnswer chosen = picked[i];
    for (size_t j = i + 1; j < picked.size(); ++j) {
      if (taken[j] || std::strncmp(picked[j].fsName, chosen.fsName, IMG_NAME_SIZE) != 0) continue;
      taken[j] = true;
      if (imageKind(picked[j]) == imageKind(chosen)) {
        nlPrintMsg(MSG_SAME_KIND);
        return 0;
      }
      // Kind 1 wins whatever the order of the list: with kinds 2 then 1 for one volume, the second
      // answer becomes the chosen one.
      if (imageKind(picked[j]) == 1) chosen = picked[j];
    }
    taken[i] = true;
    // imgRestorePick takes nothing but the image object, so the chosen answer must be in its entry
    // first.
    std::memcpy(w.img->entry, &chosen, sizeof chosen);
    char fs[IMG_NAME_SIZE];
    // The length is bounded because fsName may fill its whole field without a terminating null.
    std::snprintf(fs, sizeof fs, "%.*s", (int)strnlen(chosen.fsName, IMG_NAME_SIZE), chosen.fsName);
    fmSetFs(w.img->src, fs);
    fmSetFs(w.src, fs);
    int rc = 0;
    if (baseWanted) {
      // Each volume has its own question, and a no ends the whole pick, including the volumes
      // still to come.
      if (!confirmBase(cmd->operandCount > 1 ? cmd->operands[1] : fs)) return 0;
      rc = imgRestorePick(w.img);
    }
    if (rc == 0 && hasIncremental(chosen) && cmd->imageIncremental) rc = reconcile(w, chosen, baseWanted);
    if (rc != 0 && rc != -1) w.fail(rc, fs);
  }
  return 0;
}

int namedPath(ImageWork& w, bool baseWanted) {
  bxcCommandRec* cmd = &bxcCommand;
  // A scheduled command has nobody to answer, so it goes ahead without the question.
  if (!cmd->schedObj && baseWanted) {
    if (!confirmBase(cmd->operandCount > 1 ? cmd->operands[1] : cmd->operands[0])) return 0;
  }
  // Without the base, only the image's information is fetched. Either way the reconcile below
  // reads the image's answer from w.img->entry.
  int rc = baseWanted ? imgRestore(w.img) : imgGetImageInfo(w.img);
  fioAttrib a{};
  fsStatInfo info{};
  const bool infoRead = fioGetAttrib(w.src, &a, 0) == 0 && fioStatFS(w.src, &info) == 0;
  if (rc == 0 && infoRead && cmd->imageIncremental) rc = reconcile(w, answerAt(w.img->entry), baseWanted);
  // A result of -1 is neither reported here nor kept as the command's result.
  if (rc != 0 && rc != -1) w.fail(rc, w.src->fs);
  return 0;
}

}  // namespace

int BxcRestoreImage(sess* s) {
  bxcCommandRec* cmd = &bxcCommand;
  const optionBlock* ob = s->sessGetOptionBlock ? s->sessGetOptionBlock(s) : nullptr;
  if (!ob) ob = optGetCurrentOptionBlock();
  if (ob && ob->msgMode == 4) nlPrintMsg(MSG_VERBOSE);
  int rc = checkSession(s, 0);
  if (rc == 0) {
    s->sessSetStr(s, SA_FROMNODE, cmd->fromNode);
    // An owner is set only when one was given, so that an empty name does not replace the
    // session's value, which is read back below for the image object.
    if (cmd->fromOwner[0]) s->sessSetStr(s, SA_FROMOWNER, cmd->fromOwner);
    rc = checkSession(s, 1);
  }
  if (rc != 0) {
    report(rc, s, nullptr);
    return rc;
  }
  // From here on each return runs the destructor, so the early exits below need no cleanup of
  // their own.
  ImageWork w;
  w.s = s;
  w.img = new_ImageObject(s, &rc);
  if (!w.img || rc != 0) {
    report(rc ? rc : kNoMemory, s, nullptr);
    nlPrintMsg(MSG_NO_IMAGE);
    return rc ? rc : kNoMemory;
  }
  w.img->selector = 1;
  w.img->allVersions = cmd->inactive;
  if (cmd->pitDateGiven)
    w.img->pitDate = cmd->pitDate;
  else
    dateSetMax(&w.img->pitDate);
  std::snprintf(w.img->node, sizeof w.img->node, "%s", cmd->fromNode);
  std::snprintf(w.img->owner, sizeof w.img->owner, "%s", attr(s, SA_FROMOWNER));
  w.img->kind = 0;
  rc = imgOpen(w.img);
  if (rc != 0) {
    report(rc, s, nullptr);
    return rc;
  }
  w.opened = true;
  // NOBASE counts only together with the incremental option: noBase 1 with imageIncremental 0
  // still gives true, and only 1 with 1 gives false.
  const bool baseWanted = !(cmd->noBase && cmd->imageIncremental);
  if (!cmd->pick) {
    if (cmd->operandCount < 1) {
      nlPrintMsg(MSG_NO_OPERAND);
      return -1;
    }
  }
  char fsName[PARSE_PATH_MAX + 1] = "";
  if (cmd->operandCount >= 1) {
    w.src = parseRestOperand(cmd->operands[0], cmd->fromNode, fsName, cmd->fsTable, s);
    // Cleared so that the second parse does not start with the first operand's file space name.
    fsName[0] = '\0';
    // With a single operand it is parsed a second time, which gives the destination a spec of its
    // own for the destructor to delete.
    w.dest = parseRestOperand(cmd->operands[cmd->operandCount > 1 ? 1 : 0], cmd->fromNode, fsName, cmd->fsTable, s);
  } else {
    w.src = fmNewFileSpec("", "", "");
  }
  if (!w.src || (cmd->operandCount >= 1 && !w.dest)) {
    // Names the operand that failed: the first if there is no source, otherwise the last, which is
    // index 1 of two and index 0 of one.
    nlPrintMsg(MSG_BAD_OPERAND, cmd->operands && cmd->operandCount ? cmd->operands[w.src ? cmd->operandCount - 1 : 0] : "");
    return -1;
  }
  // The specs stay the command's: the image object only points at them.
  w.img->src = w.src;
  w.img->dest = w.dest;
  cgInitRestoreStatus(&w.display);
  w.ctx = rmNewRestoreCtx(s, 0, cgRestoreStatus, &w.display);
  if (!w.ctx) {
    report(kNoMemory, s, nullptr);
    return -1;
  }
  imgFillRestoreStatus(w.img, w.ctx->statusRecord);
  imgSetCallback(w.img, cgRestoreStatus, &w.display, w.ctx->statusRecord);
  // The status display looks up file space names in the command's table, so the image object's
  // table takes its place during the restore. The operands above were parsed against the command's
  // own table.
  w.savedTable = cmd->fsTable;
  cmd->fsTable = w.img->serverTable;
  w.swapped = true;
  rc = cmd->pick ? pickPath(w, baseWanted) : namedPath(w, baseWanted);
  if (rc != 0) report(rc, s, w.src->fs);
  // A code returned by pickPath, such as 109, has been reported just above but is not returned;
  // the result holds restore failures alone.
  return w.failed;
}
