/*
 * Keeps the process's encryption keys and runs DES in chaining mode over object data, in place and
 * buffer by buffer. Key texts sit on one linked list guarded by a mutex; a key object steps
 * through it with a cursor of its own, falls back to the node's stored key when the list is empty,
 * and appends new keys. A data object borrows a key text and takes one stream through begin, any
 * number of process calls with the final one flagged, and finish. The DES work area carries the
 * state letter, the chaining value and the held-back bytes from call to call.
 */
#include "encrypt.h"
#include <cstring>
#include "bxmem.h"
#include "des.h"
#include "encconst.h"
#include "nlsstr.h"
#include "optblock.h"
#include "osinfo.h"
#include "pswd.h"
#include "trace.h"

namespace {

// Null before keyInitKeyRing and after keyTermKeyRing; puts and gets then answer null.
keyRing* gRing = nullptr;

// Key bytes must not outlive their use in freed memory.
void wipe(void* p, size_t n) {
  // Writes through a volatile pointer have to be carried out, whereas a plain memset just before a
  // free may be optimized away.
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
}

// Holds the ring's mutex for a scope, so the early returns in keyGetKeyFromRing release it too.
// Constructor and destructor each read gRing, so the ring must not be made or freed while a lock
// is held.
struct RingLock {
  RingLock() {
    if (gRing) psMutexLock(&gRing->mutex);
  }
  ~RingLock() {
    if (gRing) psMutexUnlock(&gRing->mutex);
  }
};

}  // namespace

struct keyObjPriv {
  char nodeName[ENC_KEY_SIZE + 1];
  // The node last given out or placed; null means that the next get starts at the head.
  keyRingNode* current;
  // Set while keyBuffer holds a key read from local storage, so that putKey does not write the
  // same key back.
  int32_t fromLocal;
  char nodeKey[PS_NODE_KEY_SIZE];  // the 8 key bytes, no terminator
  int32_t nodeKeyValid;            // the host's secret could be had
};

void keyInitKeyRing() {
  if (gRing) return;
  auto* r = static_cast<keyRing*>(BXM_CALLOC(1, sizeof(keyRing)));
  if (!r) return;
  if (psMutexCreate(&r->mutex) != 0) {
    BXM_FREE(r);
    return;
  }
  // Published only once the mutex exists, so a failure leaves no half-made ring behind.
  gRing = r;
}

// Takes no lock, and it ends the life of every key text given out and every key object's current
// node, so their users must be done by then.
void keyTermKeyRing() {
  if (!gRing) return;
  for (keyRingNode* n = gRing->head; n;) {
    keyRingNode* next = n->next;
    wipe(n->key, sizeof n->key);
    BXM_FREE(n);
    n = next;
  }
  psMutexDestroy(&gRing->mutex);
  BXM_FREE(gRing);
  gRing = nullptr;
}

keyRing* keyGetKeyRing() { return gRing; }

keyRingNode* PutKeyOnRing(const char* keyText) {
  if (!gRing || !keyText) return nullptr;
  auto* node = static_cast<keyRingNode*>(BXM_CALLOC(1, sizeof(keyRingNode)));
  if (!node) return nullptr;
  // The copy is cut at 63 bytes. Equal texts are not looked for: the same key put twice gets two
  // nodes.
  nlGetStrTable()->strNCpy(node->key, keyText, sizeof node->key - 1);
  node->key[sizeof node->key - 1] = '\0';
  keyRingNode* last = gRing->head;
  while (last && last->next) last = last->next;
  // An empty ring gives number 1, and a ring whose last node is 3 gives 4. The trace names a key
  // by this number, never by its text.
  node->number = last ? last->number + 1 : 1;
  if (last)
    last->next = node;
  else
    gRing->head = node;
  TRACE(TR_ENCRYPT, "PutKeyOnRing(): placed key(%d) on encrypt key ring.\n", (int)node->number);
  return node;
}

namespace {

// Answers -1 when no node key could be derived. putKey ignores the result, so a key that cannot be
// saved still works from the ring.
int WriteLocalEncryptKey(keyObject* k) {
  int rc = -1;
  if (k->priv->nodeKeyValid)
    rc = psStoreEncryptKey(k->priv->nodeName, reinterpret_cast<const unsigned char*>(k->priv->nodeKey),
                           k->keyBuffer);
  TRACE(TR_ENCRYPT, "WriteLocalEncryptKey(): wrote encrypt key to local storage; rc=%d\n", rc);
  return rc;
}

// Reads into a local array first, so keyBuffer changes only on success; the local copy is wiped in
// either case.
int ReadLocalEncryptKey(keyObject* k) {
  if (!k->priv->nodeKeyValid) return -1;
  unsigned char stored[ENC_KEY_SIZE];
  int rc = psGetStoredEncryptKey(k->priv->nodeName, reinterpret_cast<const unsigned char*>(k->priv->nodeKey), stored);
  if (rc == 0) {
    std::memcpy(k->keyBuffer, stored, ENC_KEY_SIZE);
    k->keyBuffer[ENC_KEY_SIZE - 1] = '\0';
    TRACE(TR_ENCRYPT, "ReadLocalEncryptKey(): read an encrypt key from local storage.\n");
  }
  wipe(stored, sizeof stored);
  return rc;
}

const char* putKey(keyObject* k) {
  if (!k || !k->priv) return nullptr;
  const char* result = nullptr;
  {
    // PutKeyOnRing needs the mutex held but does not take it itself. The lock also covers the
    // write to local storage.
    RingLock lock;
    keyRingNode* node = PutKeyOnRing(k->keyBuffer);
    if (node) {
      k->priv->current = node;
      if (k->saveFlag == 1 && !k->priv->fromLocal) WriteLocalEncryptKey(k);
      result = node->key;
    }
  }
  // The buffer's key is now the ring's (or lost): either way it is wiped,
  // and the next key in it is a new one.
  wipe(k->keyBuffer, ENC_KEY_SIZE);
  k->priv->fromLocal = 0;
  return result;
}

void resetKey(keyObject* k) {
  if (k && k->priv) k->priv->current = nullptr;
}

}  // namespace

// With keys 1 and 2 on the ring, successive calls give 1, 2, null and then 1 again. The stored key
// is tried only when the ring is empty, never after its last key.
const char* keyGetKeyFromRing(keyObject* k) {
  if (!k || !k->priv || !gRing) return nullptr;
  {
    RingLock lock;
    // A reference, so stepping past the last node stores null in the object, which acts as a
    // reset.
    keyRingNode*& cur = k->priv->current;
    if (cur) {
      cur = cur->next;
      if (!cur) return nullptr;
      TRACE(TR_ENCRYPT, "keyGetKeyFromRing(): obtained encrypt key(%d) from key ring.\n", (int)cur->number);
      return cur->key;
    }
    if (gRing->head) {
      cur = gRing->head;
      TRACE(TR_ENCRYPT, "keyGetKeyFromRing(): obtained encrypt key(%d) from key ring.\n", (int)cur->number);
      return cur->key;
    }
    if (k->saveFlag == 0) return nullptr;
    if (ReadLocalEncryptKey(k) != 0) return nullptr;
    k->priv->fromLocal = 1;
  }
  // Called after the block has released the mutex, because putKey locks it again.
  return putKey(k);
}

namespace {

// Name and node key are always set together, since the stored key is read and written with both. A
// failed derivation only rules out local storage; the object can still use the ring.
void setNode(keyObject* k, const char* nodeName) {
  nlGetStrTable()->strNCpy(k->priv->nodeName, nodeName, sizeof k->priv->nodeName - 1);
  k->priv->nodeName[sizeof k->priv->nodeName - 1] = '\0';
  k->priv->nodeKeyValid = psDeriveNodeKey(k->priv->nodeKey, k->priv->nodeName) == 0 ? 1 : 0;
}

}  // namespace

keyObject* new_KeyObj(const char* nodeName, int encryptKeyOption, int runningAsService, int* rc) {
  int dummy;
  if (!rc) rc = &dummy;
  *rc = 102;
  auto* k = static_cast<keyObject*>(BXM_CALLOC(1, sizeof(keyObject)));
  if (!k) return nullptr;
  k->keyBuffer = static_cast<char*>(BXM_CALLOC(1, ENC_KEY_SIZE));
  k->priv = static_cast<keyObjPriv*>(BXM_CALLOC(1, sizeof(keyObjPriv)));
  if (!k->keyBuffer || !k->priv) {
    // Works on a half-built object, because the zeroed allocation leaves the fields not yet set
    // null.
    delete_KeyObj(k);
    return nullptr;
  }
  k->putKey = putKey;
  k->getKey = keyGetKeyFromRing;
  k->reset = resetKey;
  k->promptAllowed = runningAsService ? 0 : 1;
  k->saveFlag = encryptKeyOption == 1 ? 1 : 0;
  setNode(k, nodeName ? nodeName : "");
  *rc = 0;
  return k;
}

void keySetNodeName(keyObject* k, const char* nodeName) {
  if (!k || !k->priv || !nodeName || !nodeName[0]) return;
  // Compares only the 63 bytes that setNode keeps, so a longer name that was cut still counts as
  // the same and is not derived again.
  if (std::strncmp(k->priv->nodeName, nodeName, sizeof k->priv->nodeName - 1) == 0) return;
  setNode(k, nodeName);
}

void delete_KeyObj(keyObject* k) {
  if (!k) return;
  if (k->priv) {
    wipe(k->priv, sizeof *k->priv);
    BXM_FREE(k->priv);
  }
  if (k->keyBuffer) {
    wipe(k->keyBuffer, ENC_KEY_SIZE);
    BXM_FREE(k->keyBuffer);
  }
  BXM_FREE(k);
}

// ---- data encryption ----

struct encPriv {
  int32_t encryptKeyOption;
  int32_t runningAsService;
  // Borrowed, not copied: the caller keeps the text alive while the object uses it, and
  // delete_EncObj does not free it.
  const char* keyText;
  unsigned char work[8];
  int32_t reserve;
  // A copy of the work area's count, so getResidual can still answer after finish has deleted the
  // DES object.
  int32_t residual;
  uint8_t type;
  desObj* des;
};

namespace {

desWorkArea& ws(desObj* d) { return d->work; }

// The plain side of a buffer never reaches the trace: only the cipher side
// is dumped, the plain side by its length.
void traceBuffer(const char* when, int direction, const unsigned char* buf, size_t len) {
  if (!TRACE_ON(TR_ENCRYPTDETAIL)) return;
  const char* what = direction == ENC_ENCRYPT ? "encrypt" : "decrypt";
  // Encrypting makes the "after" buffer the cipher side; decrypting makes it the "before" buffer,
  // where both comparisons are false and therefore equal.
  const bool cipherSide = (direction == ENC_ENCRYPT) == (std::strcmp(when, "after") == 0);
  tracePrintf(ORVA_FILE, __LINE__, "Buffer %s %s\n", when, what);
  if (!cipherSide) {
    tracePrintf(ORVA_FILE, __LINE__, "   %lu plain bytes (not shown)\n", (unsigned long)len);
    return;
  }
  if (len <= 64) {
    traceDumpBuffer(buf, (int)len, 4);
  } else {
    // Beyond 64 bytes only the first and last 32 are dumped, and the two pieces cannot overlap.
    traceDumpBuffer(buf, 32, 4);
    traceDumpBuffer(buf + len - 32, 32, 4);
  }
}

int misuse(desObj* d, const char* text) {
  TRACE(TR_ENCRYPT, "%s", text);
  ws(d).state = ENC_STATE_ERROR;
  return ENC_RC_MISUSE;
}

uint32_t checkValue(encObject*, const unsigned char* bytes, size_t length) {
  // Null bytes give 1, the product's starting value, just as a zero length does. The bytes 2, 0, 3
  // give 2 * 257 * 3 = 1542.
  return bytes ? encCheckProduct(bytes, length) : 1;
}

int getType(encObject* e, uint8_t* type) {
  if (!e || !e->priv) return ENC_RC_NO_OBJECT;
  if (type) *type = e->priv->type;
  return 0;
}

int begin(encObject* e, int* rc) {
  int dummy;
  if (!rc) rc = &dummy;
  *rc = 0;
  if (!e || !e->priv) {
    *rc = ENC_RC_NO_OBJECT;
    return ENC_STATE_ERROR;
  }
  encPriv* p = e->priv;
  // A begin without a finish drops the earlier stream, with its chaining value and held-back
  // bytes.
  if (p->des) delete_DesObj(p->des);
  p->des = new_DesObj();
  if (!p->des) {
    *rc = 102;
    return ENC_STATE_ERROR;
  }
  desWorkArea& w = ws(p->des);
  w.state = ENC_STATE_READY;
  w.keyText = p->keyText;
  encInitialChain(w.chain);
  w.residual = 0;
  std::memset(w.residualBytes, 0, sizeof w.residualBytes);
  std::memset(w.key, 0, sizeof w.key);
  p->residual = 0;
  // rc stays 0 here, so a missing key shows only in the returned letter.
  if (!p->keyText) {
    w.state = ENC_STATE_ERROR;
    return ENC_STATE_ERROR;
  }
  int krc = p->des->desKeyFromText(p->des, p->keyText, std::strlen(p->keyText), w.key);
  if (krc != 0) {
    *rc = krc;
    w.state = ENC_STATE_ERROR;
    return ENC_STATE_ERROR;
  }
  // Replaces the type given at construction. The reserve is 0 until this point, so it has to be
  // asked for after begin.
  p->type = ENC_TYPE_DES56;
  p->reserve = ENC_RESERVE;
  return ENC_STATE_READY;
}

int process(encObject* e, int direction, unsigned char* buffer, size_t bufferSize, int last, size_t* length,
            int* rc) {
  int dummy;
  if (!rc) rc = &dummy;
  if (!e || !e->priv || !e->priv->des || !length) {
    *rc = ENC_RC_NO_OBJECT;
    return ENC_STATE_ERROR;
  }
  *rc = des56EncData(direction, buffer, bufferSize, length, last, e->priv->des);
  // Copied even when the call failed, so the count matches the work area.
  e->priv->residual = ws(e->priv->des).residual;
  if (*rc != 0) return ENC_STATE_ERROR;
  return ws(e->priv->des).state;
}

int finish(encObject* e, int* rc) {
  int dummy;
  if (!rc) rc = &dummy;
  if (!e || !e->priv) {
    *rc = ENC_RC_NO_OBJECT;
    return ENC_STATE_ERROR;
  }
  // Without a begin there is no DES object, and des56EncDataTerm answers that with
  // ENC_RC_NO_OBJECT. The object is deleted whatever the result, so another stream needs a new
  // begin.
  int letter = ENC_STATE_ERROR;
  *rc = des56EncDataTerm(e->priv->des, &letter);
  if (e->priv->des) delete_DesObj(e->priv->des);
  e->priv->des = nullptr;
  return letter;
}

int getReserve(encObject* e, int32_t* reserve) {
  if (!e || !e->priv) return ENC_RC_NO_OBJECT;
  if (reserve) *reserve = e->priv->reserve;
  return 0;
}

int getResidual(encObject* e, int32_t* residual) {
  if (!e || !e->priv) return ENC_RC_NO_OBJECT;
  if (residual) *residual = e->priv->residual;
  return 0;
}

int setKey(encObject* e, const char* keyText) {
  if (!e || !e->priv) return ENC_RC_NO_OBJECT;
  // Takes effect at the next begin, which derives the DES key; a stream already running keeps its
  // own.
  e->priv->keyText = keyText;
  return 0;
}

unsigned char* workArea(encObject* e) { return e && e->priv ? e->priv->work : nullptr; }

}  // namespace

// Joins the bytes held back earlier with the new ones and processes whole blocks only, until the
// last call. From a fresh start, 20 bytes process 16 and hold 4; 10 more make 14, process 8 and
// hold 6. The caller must therefore advance by the returned *length, which may be 0.
int des56EncData(int direction, unsigned char* buffer, size_t bufferSize, size_t* length, int last, desObj* d) {
  if (!d || !length) return ENC_RC_NO_OBJECT;
  desWorkArea& w = ws(d);
  if (w.state == ENC_STATE_LAST_DONE) return misuse(d, "des56EncData: encrypt state is already encDone.\n");
  if (w.state == ENC_STATE_READY) w.state = ENC_STATE_WORKING;
  // A zero *length is accepted, so a last call without new data can still flush the held-back
  // bytes, but it needs a real buffer for them.
  if (!buffer || bufferSize == 0) return misuse(d, "Buffer has got no Data\n");
  size_t len = *length;
  const int32_t r = w.residual;
  if (r > 0) {
    if (r > 7) return misuse(d, "size of residual data in encrypt data block is more than 7\n");
    if (bufferSize < len + (size_t)r) return misuse(d, "size of data to be encrypted is more than BufSize\n");
    // The new bytes move up first, since the held-back ones then take their place; source and
    // target overlap, hence memmove.
    std::memmove(buffer + r, buffer, len);
    std::memcpy(buffer, w.residualBytes, (size_t)r);
    std::memset(w.residualBytes, 0, sizeof w.residualBytes);
    w.residual = 0;
    len += (size_t)r;
  } else if (r < 0) {
    return misuse(d, "size of residual data in encrypt data block is more than 7\n");
  }
  // Only the value 1 ends the stream; any other value holds back the remainder.
  if (last == 1) {
    w.state = ENC_STATE_LAST_DONE;
  } else {
    const size_t keep = len % 8;
    std::memcpy(w.residualBytes, buffer + len - keep, keep);
    w.residual = (int32_t)keep;
    len -= keep;
  }
  if (len > 0) {
    traceBuffer("before", direction, buffer, len);
    // The same w.chain goes into each call, which links the buffers into one chain. On the last
    // call len need not be a multiple of 8, and bufferSize tells the cipher how much room there
    // is.
    int crc = d->desCipher(d, (direction == ENC_ENCRYPT ? DES_ENCRYPT : DES_DECRYPT) | DES_CHAIN_OUT, w.key, w.chain,
                           buffer, len, bufferSize);
    if (crc != 0) return misuse(d, "size of data to be encrypted is more than BufSize\n");
    traceBuffer("after", direction, buffer, len);
  }
  *length = len;
  return 0;
}

int des56EncDataTerm(desObj* d, int* letter) {
  int dummy;
  if (!letter) letter = &dummy;
  if (!d) {
    *letter = ENC_STATE_ERROR;
    return ENC_RC_NO_OBJECT;
  }
  desWorkArea& w = ws(d);
  // Only a stream whose last buffer was processed can finish; any other state turns into the error
  // letter.
  if (w.state == ENC_STATE_LAST_DONE && w.residual == 0) {
    w.state = ENC_STATE_FINISHED;
    *letter = ENC_STATE_FINISHED;
    return 0;
  }
  if (w.state == ENC_STATE_LAST_DONE)
    misuse(d, "des56EncDataTerm: Still some residual data left to be encrypted\n");
  else
    misuse(d, "des56EncDataTerm: encrypt block state is not yet encDone.\n");
  *letter = ENC_STATE_ERROR;
  return ENC_RC_MISUSE;
}

encObject* new_EncObj(const char* keyText, uint8_t type, int* rc) {
  int dummy;
  if (!rc) rc = &dummy;
  *rc = 102;
  auto* e = static_cast<encObject*>(BXM_CALLOC(1, sizeof(encObject)));
  if (!e) return nullptr;
  e->priv = static_cast<encPriv*>(BXM_CALLOC(1, sizeof(encPriv)));
  if (!e->priv) {
    BXM_FREE(e);
    return nullptr;
  }
  if (const optionBlock* b = optGetCurrentOptionBlock()) {
    e->priv->encryptKeyOption = b->encryptKey;
    e->priv->runningAsService = b->bRunAsService;
  }
  e->priv->keyText = keyText;
  e->priv->type = type;
  e->checkValue = checkValue;
  e->getType = getType;
  e->begin = begin;
  e->process = process;
  e->finish = finish;
  e->getReserve = getReserve;
  e->getResidual = getResidual;
  e->setKey = setKey;
  e->workArea = workArea;
  *rc = 0;
  return e;
}

void delete_EncObj(encObject* e) {
  if (!e) return;
  if (e->priv) {
    // Covers a stream given up before finish.
    if (e->priv->des) delete_DesObj(e->priv->des);
    wipe(e->priv, sizeof *e->priv);
    BXM_FREE(e->priv);
  }
  BXM_FREE(e);
}
