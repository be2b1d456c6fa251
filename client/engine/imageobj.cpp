// The image object and the image requests of a restore context.
#include "imageobj.h"
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "bxmem.h"
#include "ctobj.h"
#include "fioattr.h"
#include "fsinfo.h"
#include "fsreg.h"
#include "fspec.h"
#include "linklist.h"
#include "nlsstr.h"
#include "optblock.h"
#include "optnames.h"
#include "osinfo.h"
#include "rcdata.h"
#include "sess.h"
#include "sessctl.h"
#include "trace.h"
#include "verbs_backup.h"
#include "verbs_query.h"
#include "verbs_txn.h"

namespace {

// Null until imgSetReconcileOps is called; rpImageIncrReconcile then answers 131 when it comes to
// restoring objects.
const imgReconcileOps* gReconcile = nullptr;

// Session attributes.
enum { ATTR_NODE = 5, ATTR_SERVER = 7, ATTR_OWNER = 8, ATTR_FROMNODE = 38, ATTR_FROMOWNER = 39, ATTR_SECOND_PW = 57 };
constexpr int kImageCapability = 10;

// Cut to the field's size, as the fields are.
void copyText(char* out, size_t size, const char* text) {
  // With size 4, "abcdef" becomes "abc". A null text gives an empty field, and size 0 writes
  // nothing, not even the terminator.
  if (!size) return;
  const size_t n = text ? strnlen(text, size - 1) : 0;
  if (n) memcpy(out, text, n);
  out[n] = '\0';
}
// A missing session, a missing method and a null text all give "", so callers may test the first
// character directly.
const char* str(sess* s, int id) {
  const char* t = s && s->sessGetStr ? s->sessGetStr(s, id) : nullptr;
  return t ? t : "";
}
// Each plug-in request starts with this head. The handle is 0 until imgOpen succeeds, and also for
// the requests of new_ImageObject, which pass null.
piImgHead head(const imgObject* img) { return piImgHead{IMG_RECORD_VERSION, img ? img->handle : 0}; }

// 140 stands for no callback set; imageCallback does not take it as a wish to stop.
int restStatus(imgObject* img, int type, int rc, uint64_t value = 0) {
  if (!img->restCallback) return 140;
  return img->restCallback(type, img->restRecord, img->restUserData, rc, nullptr, nullptr, value, 0);
}
// A status whose fifth and sixth arguments carry a byte count, low word first.
int restStatusBytes(imgObject* img, int type, uint64_t bytes) {
  // The two pointers are numbers, not addresses: 0x100000002 bytes travel as low 2 and high 1.
  if (!img->restCallback) return 140;
  void* low = reinterpret_cast<void*>((uintptr_t)(uint32_t)bytes);
  void* high = reinterpret_cast<void*>((uintptr_t)(uint32_t)(bytes >> 32));
  return img->restCallback(type, img->restRecord, img->restUserData, 0, low, high, 0, 0);
}
int backupStatus(imgObject* img, int code, void* data) {
  if (!img->backupCallback) return 140;
  return img->backupCallback(code, data, img->backupUserData);
}

// An answer out of its bytes (a list element holds it behind a 4-byte word).
piImgAnswer answerOf(const unsigned char* bytes) {
  // Copied rather than cast, because the bytes sit in plain buffers, in a list element at offset
  // 4, with no promise of alignment or type.
  piImgAnswer a;
  std::memcpy(&a, bytes, sizeof a);
  return a;
}

// The local file system of a file-space name: by its name, else, for a
// drive ("X:"), by its letter.
localFsEntry* localEntry(imgObject* img, const char* fsName) {
  if (!img->localTable || !fsName) return nullptr;
  ctObject* t = img->localTable;
  if (localFsEntry* e = t->cli->ctCliFind(t, nullptr, fsName, nullptr)) return e;
  if (std::strlen(fsName) == 2 && fsName[1] == ':') {
    // Both letters are upper-cased, so "d:" finds an entry with 'D'. A longer name that is not
    // found by name gives null.
    const char want = (char)std::toupper((unsigned char)fsName[0]);
    for (localFsEntry* e = t->cli->ctCliNext(t, nullptr, 0xFFFF); e; e = t->cli->ctCliNext(t, e, 0xFFFF))
      if ((char)std::toupper((unsigned char)e->driveLetter) == want) return e;
  }
  return nullptr;
}

// Both the lowest and the highest date count as no date; new_ImageObject starts with the highest.
bool pitSet(const imgObject* img) {
  DateTime lo, hi;
  dateSetMin(&lo);
  dateSetMax(&hi);
  return dateCompare(&img->pitDate, &lo) != 0 && dateCompare(&img->pitDate, &hi) != 0;
}

// The plug-in's progress into the engine's callbacks.
int imageCallback(piImgProgress* p, void* user) {
  // The return value tells the plug-in whether to go on: 0 continues, 1 aborts. The user pointer
  // is the image object that was put into the send or get record.
  auto* img = static_cast<imgObject*>(user);
  if (!img || !p) return 1;
  int a = 0;
  if (p->backup) {
    // The plug-in's own size replaces the one taken from the local table, and the two opening
    // statuses are reported with it; their answers do not stop the backup.
    if (p->event == PI_EV_BACKUP_SIZE) {
      img->backupRecord.size = p->size;
      backupStatus(img, ENG_STATUS_PROCESSED, &img->backupRecord);
      backupStatus(img, ENG_STATUS_START, &img->backupRecord);
      return 0;
    }
    engTimerRecord t{16, p->bytesDone, p->usec, 1};
    a = backupStatus(img, ENG_STATUS_TIMER, &t);
  } else {
    switch (p->event) {
      case PI_EV_PROGRESS: a = img->restCallback ? rmWakeup(img->restCallback, img->restRecord, img->restUserData, p->bytesDone, p->usec, 0) : 140; break;
      case PI_EV_DEST_LARGER: a = restStatusBytes(img, cgMsgDestLarger, p->size); break;
      case PI_EV_OBJECT_START:
        // The refill clears the record, so the size is handed over as the status value rather than
        // stored in the record beforehand.
        if (img->restRecord) imgFillRestoreStatus(img, img->restRecord);
        a = restStatus(img, cgMsgRestoring, 0, answerOf(img->entry).size);
        break;
      case PI_EV_DONE:
        // The object is already restored here, so the callback's answer is not used.
        if (img->restRecord) imgFillRestoreStatus(img, img->restRecord);
        restStatus(img, cgMsgRestored, 0);
        return 0;
      case PI_EV_FS_WARNING:
        if (img->restRecord) img->restRecord->count = p->value;
        a = restStatus(img, cgMsgFBFRestWarning, 0, p->value);
        break;
      case PI_EV_REBOOT: a = restStatus(img, cgMsgRebootWarning, 0); break;
      default: return 0;
    }
  }
  // Any other non-zero answer from the callback aborts the plug-in's work.
  if (a != 0 && a != 140) {
    TRACE(TR_IMAGE, "Action Aborted because or rc = %d from user\n", a);
    return 1;
  }
  return 0;
}

// Kind 3 writes the image to "X:<hl><ll>\DRIMAGE.ISO".
std::string drImagePath(char drive, const fileSpec* dest) {
  // Drive D with hl "\img" and an empty ll gives "D:\img\DRIMAGE.ISO"; null and empty parts are
  // left out.
  std::string p;
  p += drive;
  p += ':';
  if (dest && dest->hl && *dest->hl) p += dest->hl;
  if (dest && dest->ll && *dest->ll) p += dest->ll;
  p += "\\DRIMAGE.ISO";
  return p;
}

}  // namespace

void imgSetReconcileOps(const imgReconcileOps* ops) { gReconcile = ops; }

// The most detailed flag wins. TR_IMAGE alone gives 0, and the fallback is returned only when none
// of the five flags is on.
int imgTraceLevel(int fallback) {
  if (TRACE_ON(TR_IMAGE_DETAIL_ALL)) return 4;
  if (TRACE_ON(TR_IMAGE_DETAIL_3)) return 3;
  if (TRACE_ON(TR_IMAGE_DETAIL_2)) return 2;
  if (TRACE_ON(TR_IMAGE_DETAIL_1)) return 1;
  if (TRACE_ON(TR_IMAGE)) return 0;
  return fallback;
}

uint32_t imgBufferSize(int restore) {
  const int flag = restore ? TF_IMGWRITESIZE : TF_IMGREADSIZE;
  if (TEST_FLAG_ON(flag)) {
    // The test flag counts in units of 1024 bytes: 64 means 65536. The product is formed in 64
    // bits so that a large value cannot wrap into the allowed range; 0 or a value above
    // IMG_BUFFER_MAX falls through to the default.
    const uint64_t v = (uint64_t)(uint32_t)TEST_FLAG_VALUE(flag) * 1024u;
    if (v > 0 && v <= IMG_BUFFER_MAX) return (uint32_t)v;
  }
  return IMG_BUFFER_SIZE;
}

// ---- the object ----

imgObject* new_ImageObject(sess* s, int* rc) {
  // Lets the rest write *rc without checking whether the caller passed one.
  int dummy;
  if (!rc) rc = &dummy;
  TRACE(TR_IMAGE, "Entering new_ImageObject\n");
  // The server must support images; this is asked before anything is allocated or a plug-in is
  // loaded.
  if (!s || !s->sessServerSupports || !s->sessServerSupports(s, kImageCapability)) {
    *rc = RC_IMG_NOT_SUPPORTED;
    return nullptr;
  }
  auto* img = static_cast<imgObject*>(BXM_CALLOC(1, sizeof(imgObject)));
  if (!img) {
    *rc = 102;
    return nullptr;
  }
  img->session = s;
  // The session's options come before the process's current ones; with neither, the three
  // directory texts stay empty.
  const optionBlock* o = s->sessGetOptionBlock ? s->sessGetOptionBlock(s) : nullptr;
  if (!o) o = optGetCurrentOptionBlock();
  if (o) {
    copyText(img->dsDir, sizeof img->dsDir, o->ds_dir);
    copyText(img->dsConfig, sizeof img->dsConfig, o->ds_config);
    copyText(img->dsLog, sizeof img->dsLog, o->ds_log);
  }
  copyText(img->errorLog, sizeof img->errorLog, "bxmerror.log");
  dateSetMax(&img->pitDate);
  piImgInitRecord init{};
  init.head = head(nullptr);
  init.engineVersion = 5;
  init.engineLevel = 1;
  copyText(init.dsDir, sizeof init.dsDir, img->dsDir);
  copyText(init.dsConfig, sizeof init.dsConfig, img->dsConfig);
  copyText(init.dsLog, sizeof init.dsLog, img->dsLog);
  copyText(init.errorLog, sizeof init.errorLog, img->errorLog);
  if (psOsInfo* os = psGetOsInfo()) {
    init.argc = os->argc;
    init.argv = os->argv;
  }
  piImgReply own{};
  own.head = head(nullptr);
  // The first image plug-in installed; its object initialises it once.
  PluginTable* table = piGetTable();
  uint16_t ids[PI_MAX_HANDLES];
  // Stands as the answer when no image plug-in is found, since new_PiObj, which sets it otherwise,
  // is then not called.
  int prc = RC_IMG_NO_PLUGIN;
  if (piQueryPluginIds(table, 0, PI_TYPE_IMAGE, ids) > 0) img->plugin = new_PiObj(table, ids[0], &init, &own, &prc);
  if (!img->plugin) {
    if (prc == RC_IMG_NO_PLUGIN) TRACE_LOG_ERROR(TR_IMAGE, "new_ImageObject: plugin could not be loaded\n");
    else TRACE_LOG_ERROR(TR_IMAGE, "new_ImageObject: plugin could not be initialized rc %d\n", prc);
    BXM_FREE(img);
    *rc = prc;
    return nullptr;
  }
  copyText(img->node, sizeof img->node, str(s, ATTR_FROMNODE));
  copyText(img->owner, sizeof img->owner, str(s, ATTR_FROMOWNER));
  img->localTable = ctCliCreate();
  img->serverTable = ctSrvCreate(str(s, ATTR_NODE));
  // From here on the object owns its plug-in block and perhaps one table, so failures go through
  // delete_ImageObject instead of a plain free.
  if (!img->localTable || !img->serverTable) {
    delete_ImageObject(img);
    *rc = 102;
    return nullptr;
  }
  // The tables load in sequence, and the first error skips what follows. A from-node is put into
  // the server table before that table is loaded.
  int lrc = img->localTable->cli->ctCliLoad(img->localTable, 1);
  if (lrc == 0 && *img->node) ctSrvSetNodeName(img->serverTable, img->node);
  if (lrc == 0) lrc = img->serverTable->srv->ctSrvLoad(s, img->serverTable);
  if (lrc != 0) {
    delete_ImageObject(img);
    *rc = lrc;
    return nullptr;
  }
  *rc = 0;
  return img;
}

// Frees the two tables, the plug-in block and the object, but not src, dest or restRecord: whoever
// attached those releases them, as rpFreeImageObject does.
void delete_ImageObject(imgObject* img) {
  TRACE(TR_IMAGE, "Entering delete_ImageObject\n");
  if (!img) return;
  if (img->localTable) ctCliDestroy(img->localTable);
  if (img->serverTable) ctSrvDestroy(img->serverTable);
  BXM_FREE(img->plugin);
  BXM_FREE(img);
  TRACE(TR_IMAGE, "Exiting delete_ImageObject\n");
}

// The record stays the caller's and must outlive the image object's use of it.
// imgFillRestoreStatus rewrites it during a restore.
void imgSetCallback(imgObject* img, restStatusCallback cb, void* userData, restStatusRecord* record) {
  if (!img) return;
  img->restCallback = cb;
  img->restUserData = userData;
  img->restRecord = record;
}
void imgSetBackupCallback(imgObject* img, engStatusCallback cb) {
  if (img) img->backupCallback = cb;
}
void imgSetBackupUserData(imgObject* img, void* userData) {
  if (img) img->backupUserData = userData;
}

// Clears the record and fills it again from the specs, keeping only attrib and, when there is a
// destination, a destFs already set. Fields such as count are lost, so callers set them after this
// call.
void imgFillRestoreStatus(imgObject* img, restStatusRecord* r) {
  if (!img || !r) return;
  fioAttrib* attr = r->attrib;
  const char* destFs = r->destFs;
  std::memset(r, 0, sizeof *r);
  r->attrib = attr;
  // The texts live with the specs, which outlive the restore.
  if (img->src) {
    r->hl = img->src->hl;
    r->ll = img->src->ll;
    r->fsName = img->src->fs;
    r->fsID = img->src->fsID;
  }
  if (img->dest) {
    r->destHl = img->dest->hl;
    r->destLl = img->dest->ll;
    r->destFs = destFs ? destFs : img->dest->fs;
  }
  r->session = img->session;
  r->destSpec = img->dest;
  r->hasDestination = img->dest != nullptr;
}

// ---- plug-in session ----

int imgBuildOptionText(imgObject* img, char* out, size_t size) {
  if (!out || size == 0) return 109;
  std::string t = "-IGNOREFAIL=YES ";
  if (psOsInfo* os = psGetOsInfo()) {
    // Starts behind the program name and passes on only arguments that begin with '-'.
    for (int i = 1; i < os->argc && os->argv; ++i) {
      const char* a = os->argv[i];
      if (!a || a[0] != '-') continue;
      // The plug-in is outside the system: a password never goes to it.
      std::string name(a + 1);
      // Only the part before '=' is looked up, in upper case: "-abc=1" is checked as "ABC". The
      // argument itself is passed on unchanged.
      const size_t eq = name.find('=');
      if (eq != std::string::npos) name.resize(eq);
      for (char& c : name) c = (char)std::toupper((unsigned char)c);
      if (optGetOptionId(name.c_str()) == OPT_PASSWORD) continue;
      t += " ";
      t += a;
    }
  }
  t += " -TAPEPROMPT=NO";
  if (img && *img->node) {
    TRACE(TR_IMAGE, "fromnode : %s\n", img->node);
    t += " -FROMNODE=";
    t += img->node;
  }
  if (img && *img->owner) {
    TRACE(TR_IMAGE, "fromowner : %s\n", img->owner);
    t += " -FROMONER=";
    t += img->owner;
  }
  // The terminating zero needs a byte too: a buffer of 100 takes 99 characters. A longer text
  // gives 400 and leaves the buffer untouched, never a cut option.
  if (t.size() >= size) return 400;
  std::memcpy(out, t.c_str(), t.size() + 1);
  return 0;
}

// Builds the logon record, lets the plug-in open its session and keeps the handle that later
// requests carry. An option text that is too long skips the plug-in call but still passes through
// the wipe and free below.
int imgOpen(imgObject* img) {
  TRACE(TR_IMAGE, "Entering imgOpen\n");
  if (!img || !img->plugin || !img->plugin->entries.piImgOpen) return 109;
  auto* rec = static_cast<piImgOpenRecord*>(BXM_CALLOC(1, sizeof(piImgOpenRecord)));
  if (!rec) return 102;
  rec->head = head(img);
  int rc = imgBuildOptionText(img, rec->options, sizeof rec->options);
  sess* s = img->session;
  const optionBlock* o = s && s->sessGetOptionBlock ? s->sessGetOptionBlock(s) : nullptr;
  const char* pw = s && s->sessGetPasswordBuf ? s->sessGetPasswordBuf(s) : nullptr;
  // With passwordAccess 1, node, owner and password stay empty in the record.
  if (!o || o->passwordAccess != 1) {
    copyText(rec->node, sizeof rec->node, str(s, ATTR_NODE));
    copyText(rec->owner, sizeof rec->owner, str(s, ATTR_OWNER));
    copyText(rec->password, sizeof rec->password, pw);
  }
  if (*str(s, ATTR_SECOND_PW)) {
    copyText(rec->secondPassword, sizeof rec->secondPassword, str(s, ATTR_SECOND_PW));
    copyText(rec->passwordAgain, sizeof rec->passwordAgain, pw);
  }
  copyText(rec->server, sizeof rec->server, str(s, ATTR_SERVER));
  if (rc == 0) {
    piImgReply reply{};
    rc = img->plugin->entries.piImgOpen(rec, &reply);
    // Stored on success only; a failed open does not touch the handle.
    if (rc == 0) img->handle = reply.head.handle;
  }
  // The record held passwords: nothing of it stays in memory.
  volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(rec);
  // The volatile pointer keeps the compiler from dropping these writes as useless before the free.
  for (size_t i = 0; i < sizeof(piImgOpenRecord); ++i) p[i] = 0;
  BXM_FREE(rec);
  return rc;
}

// Returns the plug-in's code. rpRestoreImage ignores it, while imgSelective reports it only when
// the send returned 0.
int imgClose(imgObject* img) {
  TRACE(TR_IMAGE, "Entering imgClose\n");
  if (!img || !img->plugin || !img->plugin->entries.piImgClose) return 109;
  piImgHead h = head(img);
  piImgReply reply{};
  return img->plugin->entries.piImgClose(&h, &reply);
}

// Starts a query described by the object's fields; imgGetNextResp then fetches the answers and
// imgEndQuery closes it. Without a source spec the file-space name is sent empty.
int imgBeginQuery(imgObject* img) {
  TRACE(TR_IMAGE, "Entering imgBeginQuery\n");
  if (!img || !img->plugin || !img->plugin->entries.piImgBeginQuery) return 109;
  piImgQueryRecord q{};
  q.head = head(img);
  q.selector = img->selector;
  copyText(q.fsName, sizeof q.fsName, img->src ? img->src->fs : "");
  q.objType = 6;
  copyText(q.owner, sizeof q.owner, str(img->session, ATTR_OWNER));
  std::memcpy(q.description, img->description, sizeof q.description);
  q.word1 = img->word1;
  q.word2 = img->word2;
  // A point in time or a request for all versions widens the filter to 255; otherwise it is 1.
  q.filter = pitSet(img) || img->allVersions ? 255 : 1;
  q.pitDate = img->pitDate;
  piImgReply reply{};
  int rc = img->plugin->entries.piImgBeginQuery(&q, &reply);
  TRACE(TR_IMAGE, "Exit imgBeginQuery rc :%d\n", rc);
  return rc;
}

// Fetches one answer into a buffer of at least IMG_ANSWER_SIZE bytes. The buffer is written only
// for PI_IMG_MORE, so at the end or on an error its old content stays.
int imgGetNextResp(imgObject* img, unsigned char* answer) {
  TRACE(TR_IMAGE, "Entering imgGetNextResp\n");
  if (!img || !img->plugin || !img->plugin->entries.piImgGetQueryResp || !answer) return 109;
  piImgQueryReply r{};
  r.head = head(img);
  // One record serves as request and reply, which is why it is passed twice.
  int rc = img->plugin->entries.piImgGetQueryResp(&r, reinterpret_cast<piImgReply*>(&r));
  if (rc == PI_IMG_MORE) std::memcpy(answer, r.answer, IMG_ANSWER_SIZE);
  TRACE(TR_IMAGE, "Exit imgGetNextResp rc :%d\n", rc);
  return rc;
}

int imgEndQuery(imgObject* img) {
  TRACE(TR_IMAGE, "Entering imgEndQuery\n");
  if (!img || !img->plugin || !img->plugin->entries.piImgEndQuery) return 109;
  piImgHead h = head(img);
  piImgReply reply{};
  int rc = img->plugin->entries.piImgEndQuery(&h, &reply);
  TRACE(TR_IMAGE, "Exit imgEndQuery rc :%d\n", rc);
  return rc;
}

// Runs a whole query and leaves its last answer in img->entry, each answer overwriting the one
// before. A query without answers leaves the entry as it was and still returns the code of
// imgEndQuery.
int imgGetImageInfo(imgObject* img) {
  if (!img) return 109;
  TRACE(TR_IMAGE, "Entering imgGetImageInfo for %s\n", img->src ? img->src->fs : "");
  int rc = imgBeginQuery(img);
  if (rc != 0) return rc;
  unsigned char answer[IMG_ANSWER_SIZE];
  while ((rc = imgGetNextResp(img, answer)) == PI_IMG_MORE) std::memcpy(img->entry, answer, sizeof answer);
  if (rc != PI_IMG_END) {
    // The query is closed on an error too, but the caller gets the first error, not the code of
    // the close.
    imgEndQuery(img);
    return rc;
  }
  return imgEndQuery(img);
}

// Appends to a list the caller passes or creates one that frees its elements. After an error the
// list remains with what was added so far, and it belongs to the caller.
int imgBuildImageListFiltered(imgObject* img, LinkedList** list, int selectedOnly) {
  if (!img || !list) return 109;
  if (!*list) {
    *list = lnkCreate([](void* d) { BXM_FREE(d); });
    if (!*list) return 102;
  }
  int rc = imgBeginQuery(img);
  if (rc != 0) return rc;
  for (;;) {
    unsigned char answer[IMG_ANSWER_SIZE];
    rc = imgGetNextResp(img, answer);
    if (rc != PI_IMG_MORE) break;
    if (selectedOnly && answerOf(answer).selected == 0) continue;
    auto* e = static_cast<unsigned char*>(BXM_CALLOC(1, IMG_LIST_ELEMENT_SIZE));
    if (!e) {
      rc = 102;
      break;
    }
    // The first 4 bytes of an element stay zero; readers of the list skip them the same way.
    std::memcpy(e + 4, answer, IMG_ANSWER_SIZE);
    if (!lnkAddTail(*list, e)) {
      // The list did not take the element, so it has to be freed here.
      BXM_FREE(e);
      rc = 102;
      break;
    }
  }
  int erc = imgEndQuery(img);
  // The code of the close counts only when the query ran to its end; an earlier error is kept.
  if (rc == PI_IMG_END) rc = erc;
  return rc;
}

int imgBuildImageList(imgObject* img, LinkedList** list) { return imgBuildImageListFiltered(img, list, 0); }

// ---- backup ----

int imgSelective(imgObject* img) {
  if (!img || !img->src || !img->plugin || !img->plugin->entries.piImgSend) return 109;
  fileSpec* src = img->src;
  char name[FS_TEXT_SIZE] = "";
  int rc;
  // A kind other than 0 is registered as a virtual file system with fixed sizes; kind 0 uses the
  // real file space named by the source.
  if (img->kind != 0) {
    fsStatInfo info{};
    info.delimiter = '\\';
    info.capacity = 300000000;
    info.occupancy = 300000000;
    copyText(info.uncName, sizeof info.uncName, src->fs);
    fsQueryRecord q{};
    char type[CT_TYPE_SIZE] = "";
    uint8_t fsInfo[CT_FSINFO_SIZE] = {};
    q.name = src->fs;
    q.fsType = type;
    q.fsInfo = fsInfo;
    q.delimiter = '\\';
    fsInfo[0] = 92;
    rc = fsPrepareVirtualFS(img->session, img->localTable, img->serverTable, src, name, src->fs, &info, &q);
  } else {
    rc = fsPrepareFilespace(img->session, img->localTable, img->serverTable, src, name, src->fs);
  }
  // The plug-in session is not open yet, so this exit has nothing to close; after imgOpen each way
  // out closes it.
  if (rc != 0) return rc;
  rc = imgOpen(img);
  if (rc != 0) return rc;
  piImgSendRecord send{};
  send.head = head(img);
  serverFsEntry* se = img->serverTable->srv->ctSrvFind(img->serverTable, 0, src->fs);
  const char* type = se ? img->serverTable->srv->ctSrvGetFsType(img->serverTable, se) : "";
  // The raw flag follows the type that the server table holds for the file space; an unknown file
  // space or a null type counts as not raw.
  send.raw = type && std::strcmp(type, "RAW") == 0;
  send.bufferSize = imgBufferSize(0);
  send.userData = img;
  send.kind = img->kind;
  send.traceLevel = imgTraceLevel(0);
  copyText(send.fsName, sizeof send.fsName, src->fs);
  copyText(send.hl, sizeof send.hl, src->hl);
  send.callback = imageCallback;
  localFsEntry* le = localEntry(img, src->fs);
  if (!le) {
    imgClose(img);
    // A positive code: negative ones mean a lost connection.
    TRACE(TR_IMAGE, "Exit imgSelective rc :%d\n", RC_IMG_FS_UNKNOWN);
    return RC_IMG_FS_UNKNOWN;
  }
  img->backupRecord.fsPart = src->fs;
  img->backupRecord.pathPart = src->hl;
  img->backupRecord.namePart = src->ll;
  img->backupRecord.fileSpec = src;
  // This kind reports one status of its own. The others start with sizes from the local table,
  // which the plug-in may correct through its size event.
  if (img->kind == IMG_KIND_DRFILE) {
    backupStatus(img, ENG_STATUS_DRCD, &img->backupRecord);
  } else {
    img->backupRecord.size = le->capacity;
    img->backupRecord.bytesBefore = le->occupancy;
    backupStatus(img, ENG_STATUS_PROCESSED, &img->backupRecord);
    backupStatus(img, ENG_STATUS_START, &img->backupRecord);
  }
  piImgReply reply{};
  rc = img->plugin->entries.piImgSend(&send, &reply);
  // A warning still counts as a stored image for the statuses, while the warning code itself goes
  // back to the caller.
  if (rc == 0 || rc == PI_IMG_BACKUP_WARNING) {
    backupStatus(img, ENG_STATUS_SENT, &img->backupRecord);
    backupStatus(img, ENG_STATUS_COMMITTED, &img->backupRecord);
  } else {
    img->backupRecord.rc = rc;
    backupStatus(img, ENG_STATUS_FAILED, &img->backupRecord);
  }
  int crc = imgClose(img);
  if (rc == 0) rc = crc;
  TRACE(TR_IMAGE, "Exit imgSelective rc :%d\n", rc);
  return rc;
}

// ---- restore ----

namespace {

// Restores the image described by img->entry from file space srcFs. The entry must be filled and
// the plug-in session open; imgRestore fills it by a query, and rpRestoreImage copies it from its
// request.
int restoreCurrent(imgObject* img, const char* srcFs) {
  const piImgAnswer an = answerOf(img->entry);
  const piImgAnswer* a = &an;
  auto* get = static_cast<piImgGetRecord*>(BXM_CALLOC(1, sizeof(piImgGetRecord)));
  if (!get) return 102;
  get->head = head(img);
  get->idHigh = a->idHigh;
  get->idLow = a->idLow;
  get->userData = img;
  get->bufferSize = imgBufferSize(1);
  get->kind = img->kind;
  get->traceLevel = imgTraceLevel(0);
  copyText(get->srcFs, sizeof get->srcFs, srcFs);
  // Without a destination name the image goes back to the file space it came from.
  const char* dfs = img->dest && img->dest->fs && *img->dest->fs ? img->dest->fs : srcFs;
  copyText(get->dstFs, sizeof get->dstFs, dfs);
  if (img->dest) {
    copyText(get->dstHl, sizeof get->dstHl, img->dest->hl);
    copyText(get->dstLl, sizeof get->dstLl, img->dest->ll);
  }
  std::memcpy(get->description, a->description, sizeof get->description);
  get->callback = imageCallback;
  int rc = 0;
  localFsEntry* le = localEntry(img, dfs);
  if (!le) {
    BXM_FREE(get);
    return RC_IMG_FS_UNKNOWN;
  }
  get->drive = le->driveLetter;
  serverFsEntry* se = img->serverTable->srv->ctSrvFind(img->serverTable, 0, srcFs);
  std::string drPath;
  // The status record carries the server's id of the source (2 unknown).
  const uint32_t fsID = se ? img->serverTable->srv->ctSrvGetFsID(img->serverTable, se) : 2;
  // Has to come before the refill below, which copies the id from the source spec; the record's
  // fsID is then set again for the case without a source.
  if (img->src) fmSetFsID(img->src, fsID);
  if (img->restRecord) {
    imgFillRestoreStatus(img, img->restRecord);
    img->restRecord->fsID = fsID;
  }
  if (img->kind == IMG_KIND_DRFILE) {
    drPath = drImagePath(le->driveLetter, img->dest);
    copyText(get->outFile, sizeof get->outFile, drPath.c_str());
    if (img->restRecord) {
      // Comes after the refill, which would otherwise overwrite both fields from the destination
      // spec.
      img->restRecord->destLl = "\\DRIMAGE.ISO";
      img->restRecord->hasDestination = 1;
    }
  }
  if (img->restRecord) img->restRecord->count = a->size;
  restStatus(img, cgMsgStart, 0);
  restStatus(img, cgMsgRestoring, 0, a->size);
  piImgReply reply{};
  rc = img->plugin->entries.piImgGet(get, &reply);
  BXM_FREE(get);
  if (rc != 0 && rc != PI_IMG_RESTORE_WARNING) {
    restStatus(img, cgMsgFailed, rc);
    return rc;
  }
  restStatus(img, cgMsgRestored, 0);
  // rc is 0 or the restore warning here, so the final status carries 0 in both cases; the warning
  // reaches the caller through the return value.
  restStatus(img, cgMsgFinished, rc == PI_IMG_RESTORE_WARNING ? 0 : rc);
  return rc;
}

}  // namespace

int imgRestore(imgObject* img) {
  if (!img || !img->src || !img->plugin || !img->plugin->entries.piImgGet) return 109;
  int rc = imgGetImageInfo(img);
  if (rc == 0) rc = restoreCurrent(img, img->src->fs);
  TRACE(TR_IMAGE, "Exit imgRestore rc : %d\n", rc);
  return rc;
}

int imgRestorePick(imgObject* img) {
  TRACE(TR_IMAGE, "Entering imgRestorePick\n");
  if (!img || !img->plugin || !img->plugin->entries.piImgGet) return 109;
  const piImgAnswer a = answerOf(img->entry);
  char fs[IMG_NAME_SIZE];
  // A name in the source spec wins over the one in the entry, so the caller can override it.
  copyText(fs, sizeof fs, img->src && *img->src->fs ? img->src->fs : a.fsName);
  int rc = restoreCurrent(img, fs);
  TRACE(TR_IMAGE, "Exit imgRestorePick rc : %d\n", rc);
  return rc;
}

// Hands all images of the list to the plug-in in one call. The entries are packed first, and one
// file space without a local match ends the request before anything is restored.
int imgRestoreList(imgObject* img, LinkedList* list) {
  TRACE(TR_IMAGE, "Entering imgRestore\n");
  if (!img || !list || !img->plugin || !img->plugin->entries.piImgGet) return 109;
  const int n = lnkCount(list);
  // An empty list still asks for one entry, so the allocation is never of size 0.
  auto* entries = static_cast<unsigned char*>(BXM_CALLOC(n > 0 ? n : 1, IMG_LIST_ENTRY_SIZE));
  if (!entries) return RC_IMG_LIST_NO_MEMORY;
  int i = 0;
  for (LinkedNode* node = list->head; node; node = node->next, ++i) {
    const piImgAnswer an = answerOf(static_cast<unsigned char*>(node->data) + 4);
    const piImgAnswer* a = &an;
    unsigned char* e = entries + (size_t)i * IMG_LIST_ENTRY_SIZE;
    char fs[IMG_NAME_SIZE];
    // The copy is cut and terminated, which bounds the strlen in the next step.
    copyText(fs, sizeof fs, a->fsName);
    std::memcpy(e + IMG_LE_FS, fs, std::strlen(fs) + 1);
    localFsEntry* le = localEntry(img, fs);
    if (!le) {
      BXM_FREE(entries);
      return RC_IMG_FS_UNKNOWN;
    }
    // Writes the drive as a small text: 'C' becomes "C:" with its zero.
    e[IMG_LE_DRIVE] = (unsigned char)le->driveLetter;
    e[IMG_LE_DRIVE + 1] = ':';
    e[IMG_LE_DRIVE + 2] = 0;
    std::memcpy(e + IMG_LE_ID_HIGH, &a->idHigh, 4);
    std::memcpy(e + IMG_LE_ID_LOW, &a->idLow, 4);
    std::memcpy(e + IMG_LE_WORDS, a->words, 12);
    std::memcpy(e + IMG_LE_DESCRIPTION, a->description, IMG_DESCRIPTION_SIZE);
  }
  auto* get = static_cast<piImgGetRecord*>(BXM_CALLOC(1, sizeof(piImgGetRecord)));
  if (!get) {
    BXM_FREE(entries);
    return RC_IMG_LIST_NO_MEMORY;
  }
  get->head = head(img);
  get->userData = img;
  get->bufferSize = imgBufferSize(1);
  get->kind = img->kind;
  get->traceLevel = imgTraceLevel(0);
  get->callback = imageCallback;
  get->list = entries;
  get->listCount = (uint32_t)n;
  piImgReply reply{};
  int rc = img->plugin->entries.piImgGet(get, &reply);
  if (rc != 0 && rc != PI_IMG_RESTORE_WARNING) restStatus(img, cgMsgFailed, rc);
  else restStatus(img, cgMsgFinished, 0);
  // The plug-in works with entries through get->list, so both blocks are kept until piImgGet has
  // returned.
  BXM_FREE(get);
  BXM_FREE(entries);
  return rc;
}

// ---- the image requests of a restore context ----

namespace {

// The record must remain the first member: rpFreeImageObject turns the record's address back into
// the address of this block in order to free it.
struct imgCtxExtra {
  restStatusRecord record;
  fioAttrib attr;
  uint16_t word;
  uint8_t byte;
};

}  // namespace

// The image object is made on the first request and kept in the context for the next ones, until
// rpFreeImageObject. The plug-in session, in contrast, is opened and closed for each request.
int rpRestoreImage(rmRestoreCtx* ctx, rmRestoreSpec* request) {
  if (!ctx || !request) return 109;
  imgObject* img = ctx->imageObject;
  if (!img) {
    int rc = 0;
    img = new_ImageObject(ctx->session, &rc);
    if (!img) return rc;
    img->kind = (uint32_t)request->imageForm;
    auto* extra = static_cast<imgCtxExtra*>(BXM_CALLOC(1, sizeof(imgCtxExtra)));
    img->src = fmNewFileSpec("", "", "");
    img->dest = fmNewFileSpec("", "", "");
    if (!extra || !img->src || !img->dest) {
      if (extra) BXM_FREE(extra);
      fmDeleteFileSpec(img->src);
      fmDeleteFileSpec(img->dest);
      delete_ImageObject(img);
      return 102;
    }
    extra->attr.version = 1;  // as the file layer marks its own records
    // Set before the fill, which carries attrib over when it clears the record.
    extra->record.attrib = &extra->attr;
    imgFillRestoreStatus(img, &extra->record);
    imgSetCallback(img, ctx->statusCallback, ctx->userData, &extra->record);
    ctx->imageObject = img;
  }
  int rc = imgOpen(img);
  if (rc != 0) return rc;
  img->selector = 1;
  img->allVersions = 0;
  if (request->imageForm == IMG_KIND_LIST || request->imageForm == IMG_KIND_LIST2) {
    // A request without a list succeeds without doing anything.
    rc = request->imageList ? imgRestoreList(img, request->imageList) : 0;
  } else {
    // The caller already has the answer from an earlier query, so imgRestorePick needs no new one.
    std::memcpy(img->entry, request->imageEntry, sizeof img->entry);
    const fileSpec* s = request->srcSpec;
    const fileSpec* d = request->destSpec;
    // Without a source spec the file-space name comes from the entry; without a destination name
    // the image returns to the source file space.
    fmSetFs(img->src, s ? s->fs : answerOf(img->entry).fsName);
    fmSetHl(img->src, s ? s->hl : "");
    fmSetLl(img->src, s ? s->ll : "");
    fmSetFs(img->dest, d && *d->fs ? d->fs : img->src->fs);
    fmSetHl(img->dest, d ? d->hl : "");
    fmSetLl(img->dest, d ? d->ll : "");
    // The fill keeps a destFs that is already set, so the pointer of an earlier request would stay
    // without this.
    if (img->restRecord) img->restRecord->destFs = img->dest->fs;
    rc = imgRestorePick(img);
  }
  imgClose(img);
  if ((rc == 0 || rc == PI_IMG_RESTORE_WARNING) && request->incrementalImage && request->reconcile >= 0 &&
      img->incremental) {
    serverFsEntry* se = img->serverTable->srv->ctSrvFind(img->serverTable, 0, img->src->fs);
    const uint32_t fsID = se ? img->serverTable->srv->ctSrvGetFsID(img->serverTable, se) : 0;
    DateTime pit;
    // Without a date in the request the highest date is used, which sets no upper limit.
    if (request->pitDateSet) pit = request->pitDate;
    else dateSetMax(&pit);
    rc = rpImageIncrReconcile(ctx, img->node, img->src->fs, img->dest->fs, fsID, &request->fromDate, &pit,
                              request->reconcile);
  }
  return rc;
}

void rpFreeImageObject(rmRestoreCtx* ctx) {
  if (!ctx || !ctx->imageObject) return;
  imgObject* img = ctx->imageObject;
  if (img->restRecord) {
    // The record and its attribute record were made together.
    BXM_FREE(reinterpret_cast<imgCtxExtra*>(img->restRecord));
  }
  fmDeleteFileSpec(img->src);
  fmDeleteFileSpec(img->dest);
  delete_ImageObject(img);
  // With the pointer cleared, a second call does nothing and the next request builds a new object.
  ctx->imageObject = nullptr;
}

// ---- the reconcile of an incremental image ----

namespace {

// The depth is the number of backslashes: "C:\a\b" has 2.
struct dirItem {
  std::string path;
  int depth;
};

// The local path of a server name under the destination's file space:
// empty when it would leave it.
std::string localPath(const char* destFs, const char* hl, const char* ll) {
  // "C:", "\a" and "\f" give "C:\a\f". Callers skip an object whose result is empty, so a server
  // name cannot lead a delete or a restore outside the root.
  std::string root = destFs ? destFs : "";
  std::string p = root + (hl ? hl : "") + (ll ? ll : "");
  return rcPathStaysUnder(root.c_str(), p.c_str()) ? p : std::string();
}

}  // namespace

// Brings the files in line with the server after an incremental image: first, if asked, removes
// what the server lists as deleted, then queues the listed directories and files and processes the
// queue. Returns -1 without a usable session.
int rpImageIncrReconcile(rmRestoreCtx* ctx, const char* node, const char* fsName, const char* destFs, uint32_t fsID,
                         const DateTime* fromDate, const DateTime* pitDate, int deleteFlag) {
  if (!ctx || !ctx->session) return -1;
  sess* s = ctx->session;
  if (checkSession(s, 0) != 0) return -1;
  fileSpec* fsSpec = fmNewFileSpec(fsName, "", "");
  fileSpec* destSpec = fmNewFileSpec(destFs && *destFs ? destFs : fsName, "", "");
  if (!fsSpec || !destSpec) {
    fmDeleteFileSpec(fsSpec);
    fmDeleteFileSpec(destSpec);
    return 102;
  }
  // Points into destSpec, so it is valid only until done() frees the specs.
  const char* root = destSpec->fs;
  // readAll fills these two for each answer, and the callbacks read them by reference; the next
  // answer overwrites them.
  char hl[IMG_NAME_SIZE], ll[IMG_NAME_SIZE];
  int rc = 0;
  // Each exit from here on passes through this, so both specs are freed once and the code goes
  // back unchanged.
  auto done = [&](int r) {
    fmDeleteFileSpec(fsSpec);
    fmDeleteFileSpec(destSpec);
    return r;
  };
  auto readAll = [&](auto&& each) -> int {
    for (;;) {
      fioAttrib attr{};
      sAttr facts{};  // the object's id and restore order
      uint32_t id = 0;
      int r = cuPITReconQryResp(s, &id, hl, sizeof hl, ll, sizeof ll, &attr, nullptr, &facts, nullptr);
      // Both codes mean that there are no more answers and count as success. Any other code, or a
      // non-zero result of the callback, stops the reading.
      if (r == 2 || r == 121) return 0;
      if (r != 0) return r;
      int e = each(attr, facts);
      if (e != 0) return e;
    }
  };
  if (deleteFlag) {
    rc = cuPITReconQry(s, node, fsID, 1, 1, fromDate, pitDate);
    if (rc == 0) rc = readAll([&](const fioAttrib&, const sAttr&) {
      std::string p = localPath(root, hl, ll);
      if (!p.empty()) {
        fileSpec* f = fmNewFileSpec(root, hl, ll);
        if (f) {
          // The result is not used: a file that is already gone or cannot be deleted does not stop
          // the others.
          fioDelete(f);
          fmDeleteFileSpec(f);
        }
      }
      return 0;
    });
    if (rc != 0) return done(rc);
    // Directories are collected first because they can go only after their contents, whatever
    // order the server answers in.
    std::vector<dirItem> dirs;
    rc = cuPITReconQry(s, node, fsID, 2, 1, fromDate, pitDate);
    if (rc == 0) rc = readAll([&](const fioAttrib&, const sAttr&) {
      std::string p = localPath(root, hl, ll);
      if (!p.empty()) dirs.push_back({p, (int)std::count(p.begin(), p.end(), '\\')});
      return 0;
    });
    if (rc != 0) return done(rc);
    // Deepest first, then by the path text.
    std::sort(dirs.begin(), dirs.end(), [](const dirItem& a, const dirItem& b) {
      return a.depth != b.depth ? a.depth > b.depth : a.path > b.path;
    });
    // Windows removes only an empty directory, so one that still holds other files stays.
    for (const dirItem& d : dirs) RemoveDirectoryA(d.path.c_str());
  }
  // Checked only now, because the deletions above do not need these functions.
  if (!gReconcile || !gReconcile->addObject || !gReconcile->processList) return done(131);
  // Type 2, the directories, is queued before type 1, the files. Nothing is restored by this
  // loop's own calls until processList gets the complete queue.
  for (uint8_t type : {(uint8_t)2, (uint8_t)1}) {
    rc = cuBeginTxn(s);
    if (rc == 0) rc = cuPITReconQry(s, node, fsID, type, 2, fromDate, pitDate);
    if (rc == 0) rc = readAll([&](const fioAttrib& attr, const sAttr& facts) {
      if (localPath(root, hl, ll).empty()) return 0;
      return gReconcile->addObject(ctx, fsSpec, destSpec, hl, ll, &attr, &facts, fsID);
    });
    if (rc != 0) return done(rc);
  }
  return done(gReconcile->processList(ctx));
}
