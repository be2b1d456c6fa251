// The restore data path: one object's data verbs into its file.
#include "rcdata.h"
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#include "bxmem.h"
#include "encconst.h"
#include "encrypt.h"
#include "fileprim.h"
#include "fioattr.h"
#include "fspec.h"
#include "lzw.h"
#include "nlcat.h"
#include "orvawin.h"
#include "parse.h"
#include "rcontext.h"
#include "rsubfile.h"
#include "sdb.h"
#include "sess.h"
#include "trace.h"
#include "verbs.h"
#include "verbs_rtrv.h"

namespace {

constexpr int kWriteRetries = 3;
constexpr uint32_t kTempTries = 64;
// The hash of a temporary name's text: the largest prime below 2^32.
constexpr uint32_t kTempHashModulus = 4294967291u;

int status(rmRestoreCtx* ctx, int type, int rc, uint64_t value = 0, int mode = 0, void* fifth = nullptr) {
  if (!ctx || !ctx->statusCallback) return 140;
  return ctx->statusCallback(type, ctx->statusRecord, ctx->userData, rc, fifth, nullptr, value, mode);
}

int wakeup(rmRestoreCtx* ctx, uint64_t bytes, double usec, int mode) {
  if (!ctx || !ctx->statusCallback) return 140;
  return rmWakeup(ctx->statusCallback, ctx->statusRecord, ctx->userData, bytes, usec, mode);
}

restStatusRecord* rec(rmRestoreCtx* ctx) {
  static restStatusRecord none;
  return ctx && ctx->statusRecord ? ctx->statusRecord : &none;
}

// The object's gathered writes (below).
void endPending(rcRecvState* st);
int flushPending(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* st);
void freePending(rcRecvState* st);

// The status record's replacement at reboot (temporary and final names).
void forgetReplacement(rmRestoreCtx* ctx) {
  restStatusRecord* r = rec(ctx);
  r->reboot = 0;
  r->tempLl[0] = '\0';
  r->savedLl[0] = '\0';
}

bool isEndMarker(uint32_t code) { return code == RC_VB_END_OBJDATA || code == RC_VB_NQR_END; }

// The payload of the current verb: 0, or 136 when the verb is shorter than
// where its payload starts.
int locatePayload(rcRecvState* st) {
  st->data = nullptr;
  st->dataLength = 0;
  if (!st->verb || isEndMarker(st->verbCode)) return 0;
  uint32_t at = st->verbCode == RC_VB_NQR_DATA ? st->headerSize + RC_NQR_DATA_OFFSET : st->headerSize;
  if (at > st->verbLength) return 136;
  st->data = st->verb + at;
  st->dataLength = st->verbLength - at;
  return 0;
}

uint32_t checkValueOfHeader(const rcRecvState* st) {
  return (uint32_t)st->fdb[5] | (uint32_t)st->fdb[6] << 8 | (uint32_t)st->fdb[7] << 16 | (uint32_t)st->fdb[8] << 24;
}
uint8_t encTypeOfHeader(const rcRecvState* st) { return st->fdbValid ? st->fdb[2] : 0; }

// Room for a payload and the bytes decryption holds back.
unsigned char* workBuffer(rcRecvState* st, uint32_t need) {
  if (st->workSize >= need && st->work) return st->work;
  unsigned char* w = static_cast<unsigned char*>(BXM_ALLOC(need));
  if (!w) return nullptr;
  if (st->work) {
    std::memcpy(w, st->work, st->workSize);
    BXM_FREE(st->work);
  }
  st->work = w;
  st->workSize = need;
  return w;
}


// The key the user gives, put on the ring: 140 with the status record
// holding it, or the callback's answer (the key cleared).
int askForKey(rmRestoreCtx* ctx, keyObject* key) {
  restStatusRecord* r = rec(ctx);
  r->keyText = key->keyBuffer;
  int a = status(ctx, cgMsgKey, 0);
  if (a != 140) {
    r->keyText = nullptr;
    TRACE(TR_ENCRYPTDETAIL, "error obtaining encryption key.\n");
    return a;
  }
  const char* k = key->putKey(key);
  r->keyText = const_cast<char*>(k);
  return k ? 140 : 102;
}

}  // namespace

// ---- state ----

void rcResetRecvState(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* st) {
  if (!st) return;
  endPending(st);
  unsigned char* work = st->work;
  uint32_t workSize = st->workSize;
  rcPendingWrites* pending = st->pending;
  std::memset(st, 0, sizeof *st);
  st->work = work;
  st->workSize = workSize;
  st->pending = pending;
  st->announce = 1;
  st->firstData = 1;
  st->shortDataPos = VERB_HDR_SHORT;
  st->extDataPos = VERB_HDR_EXT;
  st->nqrDataPos = VERB_HDR_EXT + RC_NQR_DATA_OFFSET;
  if (ctx) {
    st->session = ctx->session;
    if (ctx->session && ctx->session->sessGetVerbBuffer) st->verb = ctx->session->sessGetVerbBuffer(ctx->session);
    restStatusRecord* r = rec(ctx);
    if (request) r->replace = request->replace;
    r->session = ctx->session;
    r->tempLl[0] = '\0';
    r->savedLl[0] = '\0';
    r->reboot = 0;
    r->accessDenied = 0;
  }
}

void rcFreeRecvState(rcRecvState* st) {
  if (!st) return;
  if (st->work) BXM_FREE(st->work);
  st->work = nullptr;
  st->workSize = 0;
  freePending(st);
}

int rcSetVerb(rcRecvState* st, unsigned char* buffer, uint32_t avail) {
  if (!st || !buffer) return 109;
  verbFrame f;
  if (vbFrameParse(buffer, avail, avail, &f) != 0) return 136;
  st->verb = buffer;
  st->verbCode = f.code;
  st->verbLength = f.length;
  st->headerSize = f.hdrSize;
  st->extended = f.hdrSize == VERB_HDR_EXT;
  return 0;
}

void rcBeginObject(rcRecvState* st, const fioAttrib* attrib, fileSpec* dest) {
  if (!st) return;
  endPending(st);
  if (attrib) st->attrib = *attrib;
  st->destSpec = dest;
  st->firstData = 1;
  st->inObject = 0;
  st->skipped = 0;
  st->reported = 0;
  st->prefixLength = 0;
  st->compressed = 0;
  st->fdbCount = 0;
  st->fdbPartial = 0;
  st->fdbValid = 0;
  st->encBegun = 0;
  st->endFlush = 0;
  st->bytesReceived = 0;
  st->bytesWritten = 0;
  clockGetStamp(&st->before);
}

// ---- the data stream header ----

int trInitDataTransformer(rcRecvState* st, rmRestoreCtx* ctx, encObject** enc) {
  if (!st) return 109;
  if (enc) *enc = nullptr;
  int rc = locatePayload(st);
  if (rc != 0) return rc;
  st->prefixLength = 0;
  if (st->fdbPartial) {
    const uint32_t missing = RC_FDB_KEPT - st->fdbCount;
    const uint32_t take = st->dataLength < missing ? st->dataLength : missing;
    std::memcpy(st->fdb + st->fdbCount, st->data, take);
    st->fdbCount = (uint8_t)(st->fdbCount + take);
    st->data += take;
    st->dataLength -= take;
    // Still short (a verb smaller than the rest of the header): wait again.
    if (st->fdbCount < RC_FDB_KEPT) return 0;
    st->fdbPartial = 0;
    st->prefixLength = 0;
    if (st->fdb[0] != RC_FDB_VERSION) {
      TRACE(TR_ENCRYPTDETAIL, "trInitDataTransformer(): invalid fdb version: %d\n", st->fdb[0]);
      return RC_BAD_FDB_VERSION;
    }
    st->fdbValid = 1;
    st->compressed = st->fdb[1] != 0;
  } else if (st->dataLength == 0) {
    // Nothing of the header yet: the next data verb brings it.
    return 0;
  } else if (!(st->data[0] & RC_FDB_MARK)) {
    st->prefixLength = 1;
    st->compressed = st->data[0] != 0;
    std::memset(st->fdb, 0, sizeof st->fdb);
    st->fdbValid = 1;
  } else if (st->dataLength < RC_FDB_SIZE) {
    TRACE(TR_ENCRYPTDETAIL,
          "rcInitDataTransformer: not enough data in buffer to initialize FDB; requesting more data.\n");
    st->fdbCount = (uint8_t)(st->dataLength - 1);
    std::memcpy(st->fdb, st->data + 1, st->fdbCount);
    st->fdbPartial = 1;
    st->data += st->dataLength;
    st->dataLength = 0;
    return 0;
  } else {
    st->prefixLength = RC_FDB_SIZE;
    if (st->data[1] != RC_FDB_VERSION) {
      TRACE(TR_ENCRYPTDETAIL, "trInitDataTransformer(): invalid fdb version: %d\n", st->data[1]);
      return RC_BAD_FDB_VERSION;
    }
    std::memcpy(st->fdb, st->data + 1, RC_FDB_KEPT);
    st->fdbValid = 1;
    st->compressed = st->fdb[1] != 0;
    TRACE(TR_ENCRYPTDETAIL, "FDB: vers(%#2.2x) comp(%#2.2x) encr(%#2.2x) checksum(%#8.8x)\n", st->fdb[0], st->fdb[1],
          st->fdb[2], checkValueOfHeader(st));
  }
  if (st->compressed) {
    if (!ctx || !ctx->expander) return 109;
    rc = ctx->expander->init(ctx->expander, 12);
    if (rc != 0 && rc != 140) return rc;
    st->endFlush = 0;
  }
  const uint8_t type = encTypeOfHeader(st);
  if (type != 0) {
    keyObject* key = ctx ? ctx->keyObj : nullptr;
    if (!key) return RC_NO_KEY;
    restStatusRecord* r = rec(ctx);
    // The context was made before sign-on: the node's stored key is found
    // by the node signed on now.
    if (sess* s = ctx->session; s && s->sessGetStr) keySetNodeName(key, s->sessGetStr(s, SA_NODENAME));
    key->reset(key);
    const char* k = key->getKey(key);
    if (!k) {
      if (!key->promptAllowed) return RC_NO_KEY;
      r->keyText = key->keyBuffer;
      int a = status(ctx, cgMsgRestoring, 0);
      if (a != 140) return a;
      a = askForKey(ctx, key);
      if (a != 140) return a;
    } else {
      r->keyText = const_cast<char*>(k);
    }
    if (enc) {
      int erc = 0;
      *enc = new_EncObj(r->keyText, type, &erc);
      if (!*enc) {
        TRACE(TR_ENCRYPTDETAIL, "error %d creating encrypt object.\n", erc);
        return erc ? erc : 102;
      }
      st->encBegun = 0;
    }
  }
  return 0;
}

// ---- the key check ----

int CheckKeyValidity(rmRestoreCtx* ctx, rcRecvState* st, keyObject* key, int* valid) {
  if (valid) *valid = 0;
  if (!st || !key || !valid) return 109;
  restStatusRecord* r = rec(ctx);
  const uint8_t type = encTypeOfHeader(st);
  const uint32_t want = checkValueOfHeader(st);
  const uint32_t avail = st->dataLength > st->prefixLength ? st->dataLength - st->prefixLength : 0;
  const uint32_t n = avail < RC_CHECK_MAX ? avail : RC_CHECK_MAX;
  for (;;) {
    int rc = 0;
    encObject* e = new_EncObj(r->keyText, type, &rc);
    if (!e) {
      TRACE(TR_ENCRYPTDETAIL, "error %d creating encrypt object.\n", rc);
      return rc ? rc : 102;
    }
    e->begin(e, &rc);
    int32_t reserve = 0;
    e->getReserve(e, &reserve);
    if (n < (uint32_t)reserve + ENC_CHECK_BYTES) {
      TRACE(TR_ENCRYPTDETAIL, "CheckKeyValidity: not enough data to perform checksum.\n");
      delete_EncObj(e);
      *valid = 1;
      return 0;
    }
    unsigned char work[RC_CHECK_MAX + ENC_RESERVE + 8];
    std::memcpy(work, st->data + st->prefixLength, n);
    size_t len = n;
    int letter = e->process(e, ENC_DECRYPT, work, sizeof work, 0, &len, &rc);
    size_t done = len;
    if (letter != ENC_STATE_ERROR) {
      size_t rest = 0;
      letter = e->process(e, ENC_DECRYPT, work + done, sizeof work - done, 1, &rest, &rc);
      done += rest;
    }
    if (letter == ENC_STATE_ERROR) {
      TRACE(TR_ENCRYPTDETAIL, "encData() failed, rc = %d\n", rc);
      delete_EncObj(e);
      if (st->session) cuWaitEndTxn(st->session);
      return rc ? rc : 131;
    }
    const uint32_t got = e->checkValue(e, work, ENC_CHECK_BYTES);
    delete_EncObj(e);
    if (got == want) {
      *valid = 1;
      return 0;
    }
    TRACE(TR_ENCRYPTDETAIL, "CheckKeyValidity():  checksum data does not match.\n");
    r->keyText = nullptr;
    const char* next = key->getKey(key);
    if (next) {
      r->keyText = const_cast<char*>(next);
      continue;
    }
    nlPrintMsg(1469);
    int a = status(ctx, cgMsgRestoring, RC_WRONG_KEY);
    if (a != 140) return a;
    if (!key->promptAllowed) return RC_NO_KEY;
    a = askForKey(ctx, key);
    if (a != 140) return a;
  }
}

// ---- prompts ----

void rcMarkProcessed(rmRestoreSpec* request) {
  if (!request) return;
  request->replaceMode = request->replace == 2 ? 1 : request->replace == 4 ? 2 : 0;
}

int rcAccessDenied(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* st, int) {
  restStatusRecord* r = rec(ctx);
  r->destSpec = st ? st->destSpec : nullptr;
  r->reboot = 0;
  r->accessDenied = 1;
  int a = status(ctx, cgMsgAccessDenied, RC_FIO_ACCESS_DENIED);
  switch (a) {
    case RST_REPLACE_ALL:
      if (request) {
        request->replace = 4;
        request->replaceMode = 2;
      }
      return RST_TRY_AGAIN;
    case RST_SKIP_ALL:
      r->skipAll = 1;
      if (request) request->replaceMode = 0;
      if (st) st->inObject = 0;
      return RC_SKIPPED;
    case RST_TRY_AGAIN:
      if (request) request->replaceMode = 2;
      return RST_TRY_AGAIN;
    case RST_SKIP:
    case 140:
      if (st) {
        st->inObject = 0;
        st->reported = 1;
      }
      return RC_SKIPPED;
    case 101:
      if (st) st->inObject = 0;
      return 101;
    default:
      return a;
  }
}

namespace {

// A name in the destination's directory, made as a new file so that no
// existing file is ever taken over: 0 with the low-level name in out.
int makeTempName(fileSpec* dest, char* out, size_t size) {
  static std::atomic<uint32_t> counter{0};
  const char* dp = fmGetDirPath(dest);
  if (!dp) return 102;
  std::string dir = dp;
  const char d = dest->delimiter ? dest->delimiter : '\\';
  ClockStamp now;
  clockGetStamp(&now);
  for (uint32_t i = 0; i < kTempTries; ++i) {
    char ll[64];
    snprintf(ll, sizeof ll, "%c~qvt%05x%03x.tmp", d, (unsigned)(now.sec & 0xFFFFF), (unsigned)(counter++ & 0xFFF));
    std::string path = dir;
    if (!path.empty() && path.back() == d) path.pop_back();
    path += ll;
    DWORD err = 0;
    HANDLE h = psFileOpen(path.c_str(), GENERIC_WRITE, 0, CREATE_NEW, 0, &err);
    if (h != INVALID_HANDLE_VALUE) {
      psFileClose(h);
      snprintf(out, size, "%s", ll);
      return 0;
    }
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return RC_FIO_ACCESS_DENIED;
  }
  return RC_FIO_ACCESS_DENIED;
}

}  // namespace

int rcFileLocked(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* st) {
  restStatusRecord* r = rec(ctx);
  r->reboot = 1;
  int a;
  if (r->replace == 4) {
    a = RST_REPLACE_ALL;
  } else {
    r->destSpec = st ? st->destSpec : nullptr;
    a = status(ctx, cgMsgAccessDenied, RC_FIO_ACCESS_DENIED);
  }
  int result;
  switch (a) {
    case RST_REPLACE_ALL:
      if (request) {
        request->replace = 4;
        request->replaceMode = 2;
      }
      result = RST_TRY_AGAIN;
      break;
    case RST_TRY_AGAIN:
      if (request) request->replaceMode = 2;
      result = RST_TRY_AGAIN;
      break;
    case RST_SKIP_ALL:
      r->skipAll = 1;
      r->reboot = 0;
      if (request) request->replaceMode = 0;
      if (st) st->inObject = 0;
      return RC_SKIPPED;
    case RST_SKIP:
    case 140:
      r->reboot = 0;
      if (st) {
        st->inObject = 0;
        st->reported = 1;
      }
      return RC_SKIPPED;
    case 101:
      r->reboot = 0;
      if (st) st->inObject = 0;
      return 101;
    default:
      r->reboot = 0;
      return a;
  }
  if (r->reboot && st && st->destSpec && !r->tempLl[0]) {
    snprintf(r->savedLl, sizeof r->savedLl, "%s", st->destSpec->ll);
    char temp[RST_NAME_SIZE];
    int rc = makeTempName(st->destSpec, temp, sizeof temp);
    if (rc != 0) {
      r->reboot = 0;
      r->savedLl[0] = '\0';
      return rc;
    }
    rc = fmSetLl(st->destSpec, temp);
    if (rc != 0) return rc;
    snprintf(r->tempLl, sizeof r->tempLl, "%s", temp);
  }
  return result;
}

void rcDiscardDestination(rcRecvState* st) {
  if (!st) return;
  endPending(st);
  if (st->handle) {
    fioClose(st->handle);
    st->handle = nullptr;
  }
  if (st->destSpec && fioKind(&st->attrib) != FIO_KIND_DIR) fioDelete(st->destSpec);
  st->inObject = 0;
}

int rcDiskFull(rmRestoreCtx* ctx, rmRestoreSpec*, rcRecvState* st, int rc) {
  int a = RC_FIO_DISK_FULL;
  (void)rc;
  if (st && st->announce) a = status(ctx, cgMsgDiskFull, RC_FIO_DISK_FULL);
  switch (a) {
    case 101:
      if (st) st->inObject = 0;
      return 101;
    case RC_FIO_DISK_FULL:
    case RST_TRY_AGAIN:
      return a;
    case RST_SKIP:
      rcDiscardDestination(st);
      return RC_SKIPPED;
    default:
      if (st) st->inObject = 0;
      return RST_SKIP;
  }
}

// ---- destinations ----

// A directory object's whole path, the directory itself included: the
// file layer's fioMkDirPath makes the directories above the name only.
static int makeDirectoryObject(rmRestoreCtx* ctx, rcRecvState* st) {
  int rc = fioMkDirPath(st->destSpec, nullptr);
  if (rc != 0 && rc != RC_FIO_FILE_EXISTS) return rc;
  const char* full = fmGetFullPath(st->destSpec);
  if (!full) return RC_NO_MEMORY;
  rc = 0;
  if (!CreateDirectoryA(full, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) rc = 126;
  DWORD a = GetFileAttributesA(full);
  if (rc == 0 && (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY))) rc = 126;
  if (rc == 126 && ctx && ctx->copyType == 1 && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
    TRACE(TR_FILEOPS, "rcCreateZeroLengthFile: determined %s as symlink to dir\n", full);
    rc = 0;
  }
  return rc;
}


int rcOpenDestination(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* st) {
  if (!st || !st->destSpec) return 109;
  if (fioKind(&st->attrib) == FIO_KIND_DIR) {
    int rc = makeDirectoryObject(ctx, st);
    if (rc != 0) return rc;
    if (fioDirIsEmpty(&st->attrib, st->destSpec) == 0) return 274;
  }
  const uint8_t rm = request ? request->replaceMode : 0;
  const uint16_t mode = rm == 1 ? FIO_MODE_WRITE : rm == 2 ? FIO_MODE_WRITE_RO : FIO_MODE_WRITE_NEW;
  fioHandle* h = nullptr;
  int rc = fioOpen(st->destSpec, &st->attrib, mode, 0, &h);
  if (rc == 140) rc = 0;
  if (rc == 0) st->handle = h;
  return rc;
}

bool rcWritesBesideOriginal(const rmRestoreCtx* ctx) {
  const restStatusRecord* r = ctx ? ctx->statusRecord : nullptr;
  return r && r->reboot && r->savedLl[0];
}

int rcPathClimbs(const char* path, char d) {
  auto delim = [d](char c) { return c == d || (d == '\\' && c == '/'); };
  for (const char* p = path ? path : ""; *p;) {
    while (delim(*p)) ++p;
    const char* e = p;
    while (*e && !delim(*e)) ++e;
    if (e - p == 2 && p[0] == '.' && p[1] == '.') return 1;
    p = e;
  }
  return 0;
}

int rcPathStaysUnder(const char* root, const char* path) {
  if (!root || !path) return 0;
  const size_t n = strlen(root);
  if (n == 0 || nlGetStrTable()->strNICmp(root, path, n) != 0) return 0;
  const char* rest = path + n;
  // Windows separates a path at '/' as well as at '\'.
  auto delim = [](char c) { return c == '\\' || c == '/'; };
  if (*rest && !delim(*rest) && !delim(root[n - 1])) return 0;
  if (strchr(rest, ':')) return 0;
  for (const char* p = rest; *p; ++p)
    if (delim(p[0]) && delim(p[1])) return 0;
  if (rcPathClimbs(rest, '\\')) return 0;
  return 1;
}

namespace {

// The root of a spec's path: "X:" or "\\server\share".
std::string rootOf(fileSpec* spec) {
  const char* full = fmGetFullPath(spec);
  std::string p = full ? full : "";
  if (p.size() >= 2 && p[1] == ':') return p.substr(0, 2);
  if (p.rfind("\\\\", 0) == 0) {
    size_t a = p.find('\\', 2);
    if (a == std::string::npos) return p;
    size_t b = p.find('\\', a + 1);
    return b == std::string::npos ? p : p.substr(0, b);
  }
  return "";
}

}  // namespace

int rcCloseDestination(rmRestoreCtx* ctx, rcRecvState* st) {
  if (!st) return 109;
  int rc = 0;
  if (st->handle) {
    // Normally written at the data's end already.
    const int flushed = flushPending(ctx, nullptr, st);
    rc = fioClose(st->handle);
    st->handle = nullptr;
    if (flushed != 0) rc = flushed;
  }
  restStatusRecord* r = rec(ctx);
  if (r->reboot && st->destSpec && r->savedLl[0]) {
    r->reboot = 0;
    std::string temp = fmGetFullPath(st->destSpec) ? fmGetFullPath(st->destSpec) : "";
    int src = fmSetLl(st->destSpec, r->savedLl);
    r->savedLl[0] = '\0';
    r->tempLl[0] = '\0';
    if (src != 0) return src;
    std::string final = fmGetFullPath(st->destSpec) ? fmGetFullPath(st->destSpec) : "";
    // The rename runs later with the system's rights: both names must stay
    // under the destination's root.
    const std::string root = rootOf(st->destSpec);
    if (rc == 0 && (!rcPathStaysUnder(root.c_str(), final.c_str()) || !rcPathStaysUnder(root.c_str(), temp.c_str()))) {
      psFileRemove(temp.c_str(), nullptr);
      return 131;
    }
    if (rc == 0) rc = pkReplaceOnReboot(final.c_str(), temp.c_str());
    // A temporary file that will never be put in place is not left behind.
    if (rc != 0) psFileRemove(temp.c_str(), nullptr);
  }
  return rc;
}

// ---- writing ----

namespace {

// One buffer into the file with the prompts and retries of a write;
// `failed` is a code the file layer already gave for these bytes.
int writeOut(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* st, const unsigned char* buf, uint32_t len,
             int failed = 0) {
  int tries = 0;
  while (len > 0 || failed) {
    int rc = failed;
    failed = 0;
    if (rc == 0) {
      uint32_t used = 0;
      rc = fioWrite(st->handle, buf, len, &used);
      if (used > len) used = len;
      if (rc == 0 && used == 0) used = len;
      // What the file layer took stays taken; a retry goes on behind it.
      st->bytesWritten += used;
      buf += used;
      len -= used;
      if (rc == 0) continue;
    }
    if (rc == RC_FIO_ACCESS_DENIED) rc = rcAccessDenied(ctx, request, st, rc);
    else if (rc == RC_FIO_IN_USE) rc = rcFileLocked(ctx, request, st);
    else if (rc == RC_FIO_DISK_FULL || rc == RC_FIO_FILE_TOO_LARGE) rc = rcDiskFull(ctx, request, st, rc);
    // A retry writes the same bytes again (the file keeps what was
    // written); only a full disk that is not retried ends the object.
    if (rc == RST_TRY_AGAIN && ++tries <= kWriteRetries) continue;
    return rc;
  }
  return 0;
}

}  // namespace

// An object's data is gathered into pieces of kPiece bytes.  The first
// piece is written on the receiving thread (it opens the file and meets
// the prompts of an open); later pieces of plain file data go to a writer
// thread while the next verbs arrive.  The writer only ever hands bytes to
// the open data mechanism that its block still expects, so it never opens,
// closes or switches one; a failure there is taken up on the receiving
// thread, with its prompt, before anything later is written.
struct rcPendingWrites {
  std::vector<unsigned char> fill;  // the piece being gathered
  bool firstDone = false;           // the object's first piece is out
  uint32_t firstBytes = 0;          // of it, written straight from the buffers
  bool direct = false;              // after a failure of the writer: the rest written here
  uint64_t budget = 0;              // data the writer may still take before its block ends
  std::mutex m;
  std::condition_variable wake, idle;
  std::deque<std::vector<unsigned char>> queue;  // pieces for the writer, in file order
  std::vector<std::vector<unsigned char>> spare;
  fioHandle* handle = nullptr;
  bool busy = false, stop = false;
  int error = 0;         // the writer's code for queue.front() ...
  uint32_t errorAt = 0;  // ... after it took this many of its bytes
  uint64_t written = 0;
  std::thread thread;
};

namespace {

constexpr uint32_t kPiece = 1u << 20;
constexpr size_t kAhead = 3;  // pieces queued for the writer at most

void writerLoop(rcPendingWrites* p) {
  std::unique_lock<std::mutex> lk(p->m);
  for (;;) {
    p->wake.wait(lk, [p] { return p->stop || (!p->queue.empty() && !p->error); });
    if (p->stop) return;
    // push_back by the receiver keeps references to the front valid.
    std::vector<unsigned char>& piece = p->queue.front();
    fioHandle* h = p->handle;
    p->busy = true;
    lk.unlock();
    const uint32_t size = (uint32_t)piece.size();
    uint32_t at = 0;
    int rc = 0;
    while (at < size) {
      uint32_t used = 0;
      rc = fioWrite(h, piece.data() + at, size - at, &used);
      if (used > size - at) used = size - at;
      if (rc == 0 && used == 0) used = size - at;
      at += used;
      if (rc != 0) break;
    }
    lk.lock();
    p->busy = false;
    p->written += at;
    if (rc != 0) {
      p->error = rc;
      p->errorAt = at;
    } else {
      if (p->spare.size() < kAhead) p->spare.push_back(std::move(piece));
      p->queue.pop_front();
    }
    p->idle.notify_all();
  }
}

bool writerIdle(const rcPendingWrites* p) { return !p->busy && (p->queue.empty() || p->error); }

void waitIdle(rcPendingWrites* p) {
  std::unique_lock<std::mutex> lk(p->m);
  p->idle.wait(lk, [p] { return writerIdle(p); });
}

// What the stream handle's current block still expects while the plain
// data mechanism is open on it; 0 otherwise.  Read with the writer idle.
uint64_t dataBudget(const rcRecvState* st) {
  const fioHandle* h = st->handle;
  if (!h || h->magic != FIO_HANDLE_MAGIC) return 0;
  const uint32_t need = FIOH_DMH_DONE | FIOH_HEADER_DONE | FIOH_MECH_OPEN;
  if ((h->flags & need) != need || h->row != SDB_ROW_FILE || !h->mech) return 0;
  return h->remaining;
}

// The writer failed (and is idle): what it holds is written here, its
// failure first, as the prompts would have met it in order.
int recoverWriter(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* st, rcPendingWrites* p) {
  std::deque<std::vector<unsigned char>> q;
  int failed;
  uint32_t at;
  {
    std::lock_guard<std::mutex> g(p->m);
    q.swap(p->queue);
    failed = p->error;
    at = p->errorAt;
    p->error = 0;
    p->errorAt = 0;
    st->bytesWritten += p->written;
    p->written = 0;
  }
  p->direct = true;
  int rc = 0;
  for (size_t i = 0; i < q.size() && rc == 0; ++i) {
    if (i == 0) rc = writeOut(ctx, request, st, q[0].data() + at, (uint32_t)(q[0].size() - at), failed);
    else rc = writeOut(ctx, request, st, q[i].data(), (uint32_t)q[i].size());
  }
  return rc;
}

// Hands the gathered piece to the writer; false when it cannot take it
// (the receiver writes it then).  0 or the code of a failure taken up.
int toWriter(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* st, rcPendingWrites* p, bool* taken) {
  *taken = false;
  const uint32_t n = (uint32_t)p->fill.size();
  if (p->budget <= n) {
    waitIdle(p);
    if (p->error) return recoverWriter(ctx, request, st, p);
    p->budget = dataBudget(st);
    if (p->budget <= n) return 0;
  }
  std::unique_lock<std::mutex> lk(p->m);
  if (!p->error) {
    if (!p->thread.joinable()) {
      try {
        p->thread = std::thread(writerLoop, p);
      } catch (const std::system_error&) {
        p->direct = true;
        return 0;
      }
    }
    std::vector<unsigned char> next;
    if (!p->spare.empty()) {
      next = std::move(p->spare.back());
      p->spare.pop_back();
      next.clear();
    }
    p->queue.push_back(std::move(p->fill));
    p->fill = std::move(next);
    p->budget -= n;
    p->handle = st->handle;
    *taken = true;
    p->wake.notify_one();
    p->idle.wait(lk, [p] { return p->queue.size() < kAhead || p->error; });
    if (!p->error) return 0;
  }
  p->idle.wait(lk, [p] { return writerIdle(p); });
  lk.unlock();
  *taken = true;  // whatever was gathered is in the queue or written
  const int rc = recoverWriter(ctx, request, st, p);
  if (rc != 0) return rc;
  // The piece still gathered (when it was not queued) is written next.
  *taken = p->fill.empty();
  return 0;
}

int putPiece(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* st, rcPendingWrites* p) {
  const uint32_t n = (uint32_t)p->fill.size();
  if (n == 0) return 0;
  if (p->firstDone && !p->direct) {
    bool taken = false;
    const int rc = toWriter(ctx, request, st, p, &taken);
    if (rc != 0) {
      p->fill.clear();
      return rc;
    }
    if (taken) return 0;
  }
  const int rc = writeOut(ctx, request, st, p->fill.data(), n);
  p->fill.clear();
  p->firstDone = true;
  if (rc == 0 && !p->direct) p->budget = dataBudget(st);
  return rc;
}

// Bytes for the file, in order.
int gather(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* st, const unsigned char* buf, uint32_t len) {
  if (!st->pending) st->pending = new (std::nothrow) rcPendingWrites;
  rcPendingWrites* p = st->pending;
  if (!p || p->direct) return writeOut(ctx, request, st, buf, len);
  // The first piece is written on this thread anyway: straight from the
  // buffers, without a copy.
  if (!p->firstDone && p->fill.empty() && len > 0) {
    const uint32_t take = std::min<uint32_t>(len, kPiece - p->firstBytes);
    const int rc = writeOut(ctx, request, st, buf, take);
    if (rc != 0) return rc;
    p->firstBytes += take;
    buf += take;
    len -= take;
    if (p->firstBytes >= kPiece) {
      p->firstDone = true;
      if (!p->direct) p->budget = dataBudget(st);
    }
    if (p->direct) return len ? writeOut(ctx, request, st, buf, len) : 0;
  }
  while (len > 0) {
    if (p->fill.capacity() < kPiece) p->fill.reserve(kPiece);
    const uint32_t take = std::min<uint32_t>(len, kPiece - (uint32_t)p->fill.size());
    p->fill.insert(p->fill.end(), buf, buf + take);
    buf += take;
    len -= take;
    if (p->fill.size() >= kPiece) {
      const int rc = putPiece(ctx, request, st, p);
      if (rc != 0) return rc;
      if (p->direct && len > 0) return writeOut(ctx, request, st, buf, len);
    }
  }
  return 0;
}

// Forgets what is pending (the object is given up or done) and readies
// the state for the next object.
void endPending(rcRecvState* st) {
  rcPendingWrites* p = st ? st->pending : nullptr;
  if (!p) return;
  waitIdle(p);
  {
    std::lock_guard<std::mutex> g(p->m);
    for (auto& piece : p->queue)
      if (p->spare.size() < kAhead) p->spare.push_back(std::move(piece));
    p->queue.clear();
    p->error = 0;
    p->errorAt = 0;
    st->bytesWritten += p->written;
    p->written = 0;
  }
  p->fill.clear();
  p->firstDone = false;
  p->firstBytes = 0;
  p->direct = false;
  p->budget = 0;
  p->handle = nullptr;
}

void freePending(rcRecvState* st) {
  rcPendingWrites* p = st->pending;
  if (!p) return;
  endPending(st);
  {
    std::lock_guard<std::mutex> g(p->m);
    p->stop = true;
  }
  p->wake.notify_all();
  if (p->thread.joinable()) p->thread.join();
  delete p;
  st->pending = nullptr;
}

// Everything gathered into the file, in order.
int flushPending(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* st) {
  rcPendingWrites* p = st->pending;
  if (!p) return 0;
  int rc = 0;
  waitIdle(p);
  if (p->error) rc = recoverWriter(ctx, request, st, p);
  if (rc == 0 && !p->fill.empty()) rc = writeOut(ctx, request, st, p->fill.data(), (uint32_t)p->fill.size());
  endPending(st);
  return rc;
}

int reportFailed(rmRestoreCtx* ctx, rcRecvState* st, int rc) {
  st->inObject = 0;
  st->skipped = 1;
  int a = status(ctx, cgMsgFailed, rc);
  return a == 140 ? rc : a;
}

// The payload through the expander into the file; at the end, what the
// expander still holds.  *expandRc gets a code of the expansion itself.
int expandInto(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* st, const unsigned char* in,
               uint32_t inLength, bool end, int* expandRc) {
  cmLzwObject* x = ctx->expander;
  // One pass feeds the payload (until the expander wants more), a second
  // one at the end tells it that nothing more comes.
  for (int pass = 0; pass < 2; ++pass) {
    const bool telling = pass == 1;
    if (!telling && inLength == 0) continue;
    if (telling && !end) break;
    bool first = true;
    for (int guard = 0;; ++guard) {
      uint32_t written = 0;
      int xs = 0;
      const unsigned char* feed = telling || !first ? nullptr : in;
      const uint32_t feedLength = telling || !first ? 0 : inLength;
      int r = x->process(x, feed, feedLength, ctx->dataBuffer, ctx->dataBufferSize, &written, &xs);
      first = false;
      st->expandStatus = xs;
      if (r == CM_RC_BAD_HEADER) {
        traceMsg(ORVA_FILE, __LINE__, 22207);
        st->compressed = 0;
        return inLength && !telling ? gather(ctx, request, st, in, inLength) : 0;
      }
      if (r == CM_RC_TOO_WIDE) traceMsg(ORVA_FILE, __LINE__, 22208);
      if (r != 0 && r != 121) {
        *expandRc = r;
        return r;
      }
      // The output buffer fills across calls; it is written when full
      // (and at the end, when the expander hands over the rest as full).
      if (xs == CM_STATUS_OUTPUT_FULL && written) {
        int a = wakeup(ctx, written, 0, 2);
        if (a == RC_SKIPPED) a = RST_SKIP;
        if (a != 140) {
          *expandRc = a;
          return a;
        }
        int w = gather(ctx, request, st, ctx->dataBuffer, written);
        if (w != 0) return w;
      }
      if (r == 121 || xs == CM_STATUS_END) return 0;
      if (xs == CM_STATUS_MORE_INPUT) {
        // All input taken; after the end was told the expander cannot ask
        // again.
        if (telling && guard > 0) return 0;
        if (!telling) break;
      }
    }
  }
  return 0;
}

}  // namespace

int rcWriteData(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* st, encObject** enc, keyObject* key) {
  if (!st) return 109;
  const bool end = isEndMarker(st->verbCode);
  int rc = 0;
  if (!st->firstData || end) {
    if (st->firstData && end) {
      // An object whose data ended before any payload.
      st->data = nullptr;
      st->dataLength = 0;
    } else if (!st->fdbPartial) {
      rc = locatePayload(st);
      if (rc != 0) return reportFailed(ctx, st, rc);
      st->prefixLength = 0;
    }
  }
  if (st->firstData) {
    // A replacement at reboot that an earlier object of the stream gave up
    // is not this object's.
    forgetReplacement(ctx);
    rc = wakeup(ctx, 0, 0, 0);
    if (rc != 140) return rc;
    do {
      if (st->announce) {
        rc = status(ctx, cgMsgRestoring, 0);
        if (rc != 140) return rc;
      }
      rc = rcOpenDestination(ctx, request, st);
      switch (rc) {
        case RC_FIO_ACCESS_DENIED:
        case 120: rc = rcAccessDenied(ctx, request, st, rc); break;
        case RC_FIO_DISK_FULL:
        case RC_FIO_FILE_TOO_LARGE: rc = rcDiskFull(ctx, request, st, rc); break;
        case RC_FIO_IN_USE: rc = rcFileLocked(ctx, request, st); break;
        case 126:
        case 264:
        case 274: {
          int a = status(ctx, cgMsgFailed, rc);
          st->reported = 1;
          if (a != 140) rc = a;
          break;
        }
        case RC_FIO_MKDIR_FAILED:
        case 116:
        case 119:
          status(ctx, cgMsgFailed, rc);
          st->reported = 1;
          rc = RC_FIO_ACCESS_DENIED;
          break;
        default: break;
      }
    } while (rc == RST_TRY_AGAIN);
    rcMarkProcessed(request);
    if (rc != 0) {
      if (rc == RST_SKIP || rc == RC_SKIPPED) st->skipped = 1;
      st->inObject = 0;
      return rc;
    }
    st->inObject = 1;
    st->firstData = 0;
  }
  ClockStamp now;
  clockGetStamp(&now);
  st->elapsed = clockDiffUsec(&now, &st->before);
  st->before = now;
  const uint32_t payload = st->dataLength > st->prefixLength ? st->dataLength - st->prefixLength : 0;
  st->bytesReceived += payload;
  if (st->announce && !end) {
    rc = wakeup(ctx, payload, st->elapsed, st->compressed ? 3 : 1);
    if (rc != 140) return rc;
  }
  rc = 0;
  const unsigned char* in = st->data ? st->data + st->prefixLength : nullptr;
  uint32_t inLength = payload;
  if (enc && *enc) {
    encObject* e = *enc;
    int32_t reserve = 0;
    e->getReserve(e, &reserve);
    if (!st->encBegun) {
      if (encTypeOfHeader(st) & RC_FDB_HAS_CHECK) {
        int valid = 0;
        rc = CheckKeyValidity(ctx, st, key, &valid);
        if (rc != 0 && rc != 140) {
          delete_EncObj(e);
          *enc = nullptr;
          return rc;
        }
        if (!valid) return RC_WRONG_KEY;
      }
      e->setKey(e, rec(ctx)->keyText);
      e->begin(e, &rc);
      e->getReserve(e, &reserve);
      st->encBegun = 1;
    }
    unsigned char* w = workBuffer(st, inLength + (uint32_t)reserve + 8);
    if (!w) return 102;
    if (inLength) std::memmove(w, in, inLength);
    size_t len = inLength;
    int erc = 0;
    int letter = e->process(e, ENC_DECRYPT, w, inLength + (size_t)reserve + 8, end ? 1 : 0, &len, &erc);
    if (letter == ENC_STATE_ERROR) {
      TRACE(TR_ENCRYPTDETAIL, "encData() failed, rc = %d\n", erc);
      if (st->session) cuWaitEndTxn(st->session);
      return erc ? erc : 131;
    }
    if (end) e->finish(e, &erc);
    in = w;
    inLength = (uint32_t)len;
  }
  st->prefixLength = 0;
  int expandRc = 0;
  if (!st->compressed) {
    if (inLength) rc = gather(ctx, request, st, in, inLength);
  } else if (!ctx || !ctx->expander || !ctx->dataBuffer) {
    rc = 109;
  } else {
    rc = expandInto(ctx, request, st, in, inLength, end, &expandRc);
    if (end) st->endFlush = 1;
  }
  if (rc == 121) rc = 0;
  if (rc == 0 && end) rc = flushPending(ctx, request, st);
  if (rc == 0) return 0;
  if (expandRc == RST_SKIP || expandRc == RC_SKIPPED) {
    rcDiscardDestination(st);
    return RC_SKIPPED;
  }
  traceMsg(ORVA_FILE, __LINE__, 22209);
  if (rc == RST_SKIP || rc == RC_SKIPPED) {
    rcDiscardDestination(st);
    return rc;
  }
  // A full disk was asked about where it happened; a cancel is no failure.
  if (rc == RC_FIO_DISK_FULL || rc == 101) return rc;
  return reportFailed(ctx, st, rc);
}

// ---- objects without data ----

int rcCreateZeroLengthFile(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* st) {
  if (!st || !st->destSpec) return 109;
  forgetReplacement(ctx);
  if (st->announce) {
    int a = status(ctx, cgMsgRestoring, 0);
    if (a != 140) return a;
  }
  if (fioKind(&st->attrib) == FIO_KIND_DIR) {
    int rc = makeDirectoryObject(ctx, st);
    if (rc != 0) return rc;
    FIOChgAttrib(st->destSpec, &st->attrib);
    return 140;
  }
  int rc;
  do {
    rc = rcOpenDestination(ctx, request, st);
    if (st->announce) {
      if (rc == RC_FIO_ACCESS_DENIED) rc = rcAccessDenied(ctx, request, st, rc);
      else if (rc == RC_FIO_IN_USE) rc = rcFileLocked(ctx, request, st);
    }
  } while (rc == RST_TRY_AGAIN);
  rcMarkProcessed(request);
  if (rc != 0) return rc;
  // A locked file was made under its temporary name; the close schedules
  // the replacement.
  rc = rcCloseDestination(ctx, st);
  if (rc != 0) return rc;
  FIOChgAttrib(st->destSpec, &st->attrib);
  return 140;
}

// ---- the no-query restore's existing-file prompt ----

int rcAskReplaceExisting(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* st) {
  if (!st) return 109;
  // The pair's first component settled it (an answer, or IFNEWER).
  if (st->subfileMode && st->subfile.pair && (st->subfile.pair->asked || st->subfile.pair->skippedNewer)) {
    if (st->subfile.pair->skippedByUser || st->subfile.pair->skippedNewer) {
      st->skipped = 1;
      st->inObject = 0;
      return RC_SKIPPED;
    }
    if (request) request->replaceMode = 1;
    st->inObject = 1;
    return 0;
  }
  restStatusRecord* r = rec(ctx);
  int a = status(ctx, cgMsgFileExists, RC_FIO_FILE_EXISTS);
  int result;
  switch (a) {
    case RST_REPLACE_THIS:
      if (request) request->replaceMode = 1;
      st->inObject = 1;
      result = 0;
      break;
    case RST_SKIP_THIS:
      st->skipped = 1;
      result = RC_SKIPPED;
      break;
    case RST_REPLACE_ALL:
      st->inObject = 1;
      if (request) {
        request->replaceMode = 1;
        request->replace = 2;
      }
      r->replace = 2;
      result = 0;
      break;
    case RST_SKIP_ALL:
      if (request) {
        request->replaceMode = 0;
        request->replace = 3;
      }
      r->replace = 0;
      st->skipped = 1;
      result = RC_SKIPPED;
      break;
    case 101:
      st->inObject = 0;
      result = 101;
      break;
    default:
      st->skipped = 1;
      result = RC_SKIPPED;
      break;
  }
  if (st->subfileMode && st->subfile.pair) {
    st->subfile.pair->asked = 1;
    st->subfile.pair->skippedByUser = st->skipped ? 1 : 0;
  }
  return result;
}

// ---- subfile names and paths ----

int rcSubfileTempPathAt(char* out, const char* name, const char* suffix, char delimiter, uint32_t addSeconds) {
  if (!out) return 102;
  const char* text = name && *name ? name : "SUBFILE";
  uint32_t h = 1;
  for (const char* p = text; *p; ++p) h = (uint32_t)(h * (uint32_t)(int32_t)(signed char)*p) % kTempHashModulus;
  ClockStamp now;
  clockGetStamp(&now);
  snprintf(out, RC_TEMP_PATH_SIZE, "%c%s%c%8.8x%8.8x%s", delimiter, RC_TEMP_DIR, delimiter, h,
           (uint32_t)now.sec + addSeconds, suffix ? suffix : "");
  return 0;
}

void rcRemoveTempDirAbove(const char* reconDir) {
  std::string parent(reconDir ? reconDir : "");
  const size_t cut = parent.find_last_of("\\/");
  constexpr size_t kLen = sizeof RC_TEMP_DIR - 1;
  if (cut == std::string::npos || cut <= kLen || parent.compare(cut - kLen, kLen, RC_TEMP_DIR) != 0) return;
  const char before = parent[cut - kLen - 1];
  if (before != '\\' && before != '/') return;
  parent.resize(cut);
  psFileRemoveDir(parent.c_str());
}

int rcSubfileTempPath(char* out, const char* name, const char* suffix) {
  return rcSubfileTempPathAt(out, name, suffix, '\\', 0);
}

int rcCheckSubFileFinalPath(rmRestoreCtx* ctx, rmRestoreSpec* request, rcRecvState* st, fileSpec* finalSpec) {
  if (!finalSpec) return 109;
  int rc = 0;
  if (!request || request->replace != 4) {
    fioAttrib a{};
    const char* full = fmGetFullPath(finalSpec);
    DWORD err = 0;
    if (full && fioFileExists(full, &err) && fioGetAttrib(finalSpec, &a, 0) == 0) {
      TRACE(TR_DELTASTAT, "rcCheckSubFileFinalPath: Checking Access: '%s'\n", full);
      rc = fioAccess(finalSpec, FIO_ACCESS_WRITE);
      rcRecvState scratch{};
      rcRecvState* s = st ? st : &scratch;
      fileSpec* keep = s->destSpec;
      s->destSpec = finalSpec;
      if (rc == RC_FIO_ACCESS_DENIED || rc == RST_MOUNT_GO_ON) rc = rcAccessDenied(ctx, request, s, rc);
      else if (rc == RC_FIO_IN_USE) rc = rcFileLocked(ctx, request, s);
      else if (rc == 126) status(ctx, cgMsgFailed, rc);
      s->destSpec = keep;
      if (rc == RST_TRY_AGAIN || rc == 140) rc = 0;
      TRACE(TR_DELTASTAT, "rcCheckSubFileFinalPath: Return Code: %d\n", rc);
    }
  }
  if (st && st->subfile.pair) {
    st->subfile.pair->finalChecked = 1;
    if (rc != 0) st->subfile.pair->finalFailed = 1;
  }
  if (st) {
    st->subfile.checked = 1;
    if (rc != 0) st->subfile.failed = 1;
  }
  return rc;
}

void rcReportMissingComponent(rmRestoreCtx* ctx, const char* finalPath) {
  restStatusRecord* r = rec(ctx);
  r->missingComponent = finalPath;
  status(ctx, cgMsgMissingComponent, RC_SUBFILE_MISSING);
  r->missingComponent = nullptr;
}
