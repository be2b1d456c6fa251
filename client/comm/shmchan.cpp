// The shared-memory channel QVTEM.
#include "shmchan.h"
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include "bxmem.h"
#include "rc.h"
#include "commdump.h"
#include "trace.h"

namespace {

enum : unsigned { MSG_READ_DUMP = 20598, MSG_WRITE_DUMP = 20600 };

// A marker, not an object: it travels through the same queues as buffers and channels, so an entry
// taken off a queue has to pass ended() before it is cast, used or deleted.
void* const kEnd = FIFOQ_END_TOKEN;

// The registry and every listener's reference count.
std::mutex gRegLock;
// Null before QvtInit and again after QvtTerm; read and changed with gRegLock held.
LinkedList* gRegistry = nullptr;
// The hooks are kept by pointer, not copied, so the caller's structure has to outlive its use
// here.
std::atomic<const qvtVirtualServerHooks*> gVs{nullptr};
std::atomic<int> gSecondMs{1000};
// Numbers listening, opening and accepting handles alike, from 1 up; the number goes into the
// trace lines.
std::atomic<int> gSessions{0};

bool ended(void* entry) { return entry == nullptr || entry == kEnd; }

void freeChannel(QvtChannel* ch);

// A queued channel that will never be accepted: the pending queue's
// reference goes, and an opener still there is told the stream ended.
void dropPending(QvtChannel* ch) {
  // The lock is released before freeChannel because that destroys it. In the other case the tokens
  // go in under the lock, so the opener cannot drop the last reference and free the queues
  // meanwhile.
  pkMutexAcquire(ch->lock);
  if (--ch->refCount != 0) {
    fifoQinsert(ch->queueA, kEnd);
    fifoQinsert(ch->freeQueue, kEnd);
    pkMutexRelease(ch->lock);
    return;
  }
  pkMutexRelease(ch->lock);
  freeChannel(ch);
}

// Runs with gRegLock held when a shared listener goes, and dropPending then takes a channel's
// lock. The order is therefore gRegLock first, channel lock second; code holding a channel's lock
// must not go on to take gRegLock.
void freeListener(QvtListener* l) {
  if (!l) return;
  if (l->pending) {
    void* e = nullptr;
    while (fifoQcount(l->pending) > 0 && fifoQFlushing(l->pending, &e) == 0) {
      if (!ended(e)) dropPending(static_cast<QvtChannel*>(e));
    }
    fifoQdestroy(l->pending);
  }
  BXM_FREE(l);
}

// With gRegLock held.
void releaseListener(QvtListener* l) {
  // The count is a plain integer that gRegLock alone protects, so raising it needs the lock just
  // as lowering it does.
  if (--l->refs == 0) freeListener(l);
}

// The listener of a handle's registry node, while the node is still in the
// registry (the registry may have gone with the method's clean-up); with
// gRegLock held.
QvtListener* listenerOf(LinkedNode* node) {
  if (!gRegistry || !node) return nullptr;
  // The node is compared by address and not read until it is found, since a handle may still hold
  // a pointer to a node that was freed with the registry.
  for (LinkedNode* n = gRegistry->head; n; n = n->next)
    if (n == node) return static_cast<QvtListener*>(n->data);
  return nullptr;
}

// The registry's element-free routine: the registry's reference.
void registryFree(void* data) { releaseListener(static_cast<QvtListener*>(data)); }

// Reduces strcmp to 0 for a match and 1 for anything else; the comparison is case-sensitive.
int compareName(void* data, void* key) {
  return strcmp(static_cast<QvtListener*>(data)->name, static_cast<const char*>(key)) == 0 ? 0 : 1;
}

// For the last holder, who must not hold ch->lock. It also takes a half-built channel from
// QvtOpen, whose unset members are null. Buffers a handle is still reading or filling are on no
// queue, so QvtClose deletes those itself.
void freeChannel(QvtChannel* ch) {
  FreeBuffersOnQueue(ch->queueA);
  FreeBuffersOnQueue(ch->queueB);
  FreeBuffersOnQueue(ch->freeQueue);
  fifoQdestroy(ch->queueA);
  fifoQdestroy(ch->queueB);
  fifoQdestroy(ch->freeQueue);
  if (ch->lock) pkMutexDestroy(ch->lock);
  BXM_FREE(ch);
}

// Queue A carries data to the opening end and queue B to the accepting end, so one end's peer
// queue is the other end's read queue.
FifoQueue* readQueue(qvtConn* q) { return q->side == QVT_SIDE_OPENING ? q->channel->queueA : q->channel->queueB; }
FifoQueue* peerQueue(qvtConn* q) { return q->side == QVT_SIDE_OPENING ? q->channel->queueB : q->channel->queueA; }

// The state is read and set without a lock, also while another thread uses the same handle, hence
// the atomic store and load.
void setState(qvtConn* q, uint32_t s) { __atomic_store_n(&q->state, s, __ATOMIC_RELEASE); }
uint32_t stateOf(qvtConn* q) { return __atomic_load_n(&q->state, __ATOMIC_ACQUIRE); }

// Where the secret spans of the write in progress land in the buffer: the
// piece [from, from + k) of the caller's data is copied to `at`.
void noteSecrets(QvtBuffer* b, const commObj* c, uint32_t from, uint32_t k, uint32_t at) {
  if (!c->secretSpans) return;
  for (uint32_t i = 0; i < c->secretCount; ++i) {
    const uint64_t lo = std::max<uint64_t>(c->secretSpans[i].offset, from);
    // The sums are made in 64 bits so that offset plus length cannot wrap. Example: a secret at
    // offset 10, length 8, and a write split after 16 bytes. The first piece (from 0, k 16, at
    // 100) notes {110, 6}; the second (from 16, at 0 in the next buffer) notes {0, 2}.
    const uint64_t hi =
        std::min<uint64_t>((uint64_t)c->secretSpans[i].offset + c->secretSpans[i].length, (uint64_t)from + k);
    if (lo >= hi) continue;
    const uint32_t start = at + (uint32_t)(lo - from);
    // When the list is full, the buffer is masked from the lowest start that found no room through
    // to its end. That hides some harmless bytes in the dump but never drops a secret span.
    if (b->secretCount < QVT_MAX_SECRETS) {
      b->secrets[b->secretCount++] = vbSpan{start, (uint32_t)(hi - lo)};
    } else if (!b->maskTail || start < b->maskFrom) {
      b->maskTail = 1;
      b->maskFrom = start;
    }
  }
}

// Buffers are reused, so spans left from the previous contents would mask the wrong bytes of the
// new ones.
void forgetSecrets(QvtBuffer* b) {
  b->secretCount = 0;
  b->maskTail = 0;
  b->maskFrom = 0;
}

// The secret spans of a buffer that fall into [at, at + n), relative to at.
struct PieceMask {
  // One entry more than a buffer's own list, for the tail span that pieceMask may add after a full
  // list.
  vbSpan spans[QVT_MAX_SECRETS + 1];
  // Points into spans of the same object, so a copied PieceMask would still refer to the
  // original's array.
  commDumpMask mask;
};
void pieceMask(const QvtBuffer* b, uint32_t at, uint32_t n, PieceMask& pm) {
  uint32_t k = 0;
  for (uint32_t i = 0; i < b->secretCount; ++i) {
    uint64_t lo = std::max<uint64_t>(b->secrets[i].offset, at);
    // Example: a noted span {110, 6} and a piece at 104 of 8 bytes overlap in [110, 112), which
    // gives {6, 2} relative to the piece.
    uint64_t hi = std::min<uint64_t>((uint64_t)b->secrets[i].offset + b->secrets[i].length, (uint64_t)at + n);
    if (lo < hi) pm.spans[k++] = vbSpan{(uint32_t)(lo - at), (uint32_t)(hi - lo)};
  }
  if (b->maskTail && b->maskFrom < at + n) {
    // A tail that began before the piece covers it from its first byte.
    uint32_t from = b->maskFrom > at ? b->maskFrom - at : 0;
    pm.spans[k++] = vbSpan{from, n - from};
  }
  pm.mask.spans = pm.spans;
  pm.mask.count = k;
}

}  // namespace

void qvtSetVirtualServerHooks(const qvtVirtualServerHooks* hooks) { gVs.store(hooks); }
// Sets how long QvtTermInbound waits; zero or a negative value restores 1000 ms.
void qvtSetSecondLength(int ms) { gSecondMs.store(ms > 0 ? ms : 1000); }

bool qvtRegistryExists() {
  std::lock_guard<std::mutex> g(gRegLock);
  return gRegistry != nullptr;
}

// For queues of QvtBuffer entries only: they were made with new and are deleted here, so a
// listener's pending queue, which holds channels, must not be passed in. End tokens are skipped
// and a null queue is accepted.
void FreeBuffersOnQueue(FifoQueue* q) {
  if (!q) return;
  void* e = nullptr;
  while (fifoQcount(q) > 0 && fifoQFlushing(q, &e) == 0) {
    if (ended(e)) continue;
    auto* b = static_cast<QvtBuffer*>(e);
    TRACE(TR_COMM, "FreeBuffersOnQueue:Freeing buffer %d.\n", b->number);
    delete b;
  }
}

int QvtInit(commObj*, int) {
  {
    std::lock_guard<std::mutex> g(gRegLock);
    // A repeated call succeeds at once and does not start the virtual server again.
    if (gRegistry) return 0;
    gRegistry = lnkCreate(registryFree);
    if (!gRegistry) return RC_NO_MEMORY;
  }
  // The virtual server's start result does not decide the method's.
  if (const qvtVirtualServerHooks* vs = gVs.load(); vs && vs->vsStart) vs->vsStart();
  return 0;
}

// Leaves the registry alone. A later QvtTerm calls vsStop once more, so the hook has to bear a
// second call.
void qvtStopVirtualServer() {
  if (const qvtVirtualServerHooks* vs = gVs.load(); vs && vs->vsStop) vs->vsStop();
}

int QvtTerm(commObj*, int) {
  // Called before gRegLock is taken, so a hook that ends its listener through QvtTermInbound can
  // still get the lock.
  if (const qvtVirtualServerHooks* vs = gVs.load(); vs && vs->vsStop) vs->vsStop();
  std::lock_guard<std::mutex> g(gRegLock);
  // Destroying the list runs registryFree on the listeners, which needs gRegLock held. A listener
  // that an accept still references outlives the registry until that accept lets go.
  if (gRegistry) lnkDestroy(gRegistry);
  gRegistry = nullptr;
  return 0;
}

// Makes the handle a listener: it gets a registry node but neither a channel nor a lock, which is
// how QvtClose tells it from a connected one. Without a registry, that is before QvtInit, the call
// fails with QVT_RC_NOT_OPEN.
int QvtInitInbound(commObj* c) {
  qvtConn* q = qvtConnOf(c);
  memset(q, 0, sizeof *q);
  setState(q, QVT_STATE_OPEN);
  q->side = QVT_SIDE_ACCEPTING;
  q->session = ++gSessions;
  auto* l = static_cast<QvtListener*>(BXM_CALLOC(1, sizeof(QvtListener)));
  if (l) l->pending = fifoQcreate();
  if (!l || !l->pending) {
    if (l) BXM_FREE(l);
    return QVT_RC_NOT_OPEN;
  }
  // A longer name is cut to QVT_NAME_MAX characters; the terminator then needs one byte more in
  // l->name.
  size_t n = strnlen(c->commMethodInfo.qvtem.listenerName, QVT_NAME_MAX);
  memcpy(l->name, c->commMethodInfo.qvtem.listenerName, n);
  l->name[n] = '\0';
  // This first reference belongs to the registry and is dropped by registryFree.
  l->refs = 1;
  std::lock_guard<std::mutex> g(gRegLock);
  LinkedNode* node = gRegistry ? lnkAddHead(gRegistry, l) : nullptr;
  if (!node) {
    freeListener(l);
    return QVT_RC_NOT_OPEN;
  }
  q->listenerNode = node;
  return 0;
}

int QvtTermInbound(commObj* c) {
  qvtConn* q = qvtConnOf(c);
  if (stateOf(q) != QVT_STATE_OPEN) return 0;
  QvtListener* l = nullptr;
  {
    std::lock_guard<std::mutex> g(gRegLock);
    l = listenerOf(q->listenerNode);
    // Keeps the record alive through the sleep. With one accept waiting the count is 3: registry,
    // accept and this call.
    if (l) ++l->refs;
  }
  if (l) {
    fifoQinsert(l->pending, kEnd);
    // Slept without gRegLock, so that accepts woken by the end token can take the lock and drop
    // their references.
    Sleep((DWORD)gSecondMs.load());
  }
  std::lock_guard<std::mutex> g(gRegLock);
  // The record stays for an accept still waiting on it; the last holder
  // frees it.
  if (l && listenerOf(q->listenerNode)) lnkRemove(gRegistry, q->listenerNode);
  if (l) releaseListener(l);
  q->listenerNode = nullptr;
  setState(q, QVT_STATE_CLOSED);
  return 0;
}

int QvtAcceptInbound(commObj* listening, commObj* newObj, int) {
  qvtConn* lq = qvtConnOf(listening);
  QvtListener* l = nullptr;
  {
    std::lock_guard<std::mutex> g(gRegLock);
    if (stateOf(lq) == QVT_STATE_OPEN) l = listenerOf(lq->listenerNode);
    // The wait below runs without gRegLock, as QvtOpen needs that lock to queue a channel; this
    // reference keeps the listener and its queue from being freed meanwhile.
    if (l) ++l->refs;
  }
  if (!l) return QVT_RC_LISTENER_DOWN;
  void* e = nullptr;
  while (fifoQgetNextWait(l->pending, &e) != 0) Sleep(10);
  if (e == kEnd) fifoQpush(l->pending, kEnd, 1);  // every other accept ends too
  {
    std::lock_guard<std::mutex> g(gRegLock);
    releaseListener(l);
  }
  if (ended(e)) return QVT_RC_LISTENER_DOWN;
  auto* ch = static_cast<QvtChannel*>(e);
  pkMutexAcquire(ch->lock);
  qvtConn* q = qvtConnOf(newObj);
  memset(q, 0, sizeof *q);
  q->channel = ch;
  setState(q, QVT_STATE_OPEN);
  q->side = QVT_SIDE_ACCEPTING;
  q->lock = pkMutexCreate();
  q->session = ++gSessions;
  // The pending queue's reference passes to the accepting end.
  pkMutexRelease(ch->lock);
  return 0;
}

// Builds the channel, puts it on the named listener's pending queue and returns without waiting
// for the accept. The opener can write at once: its buffers collect on queue B until the accepting
// end reads them.
int QvtOpen(commObj* c) {
  qvtConn* q = qvtConnOf(c);
  memset(q, 0, sizeof *q);
  q->side = QVT_SIDE_OPENING;
  setState(q, QVT_STATE_OPEN);
  q->lock = pkMutexCreate();
  q->session = ++gSessions;
  TRACE(TR_COMM, "QvtOpen: Opening session %d.\n", q->session);
  auto fail = [&](int rc) {
    setState(q, QVT_STATE_CLOSED);
    // Freed without a look at the reference count, which is right only while the pending queue
    // does not hold the channel; that is so wherever fail is called.
    if (q->channel) freeChannel(q->channel);
    q->channel = nullptr;
    if (q->lock) pkMutexDestroy(q->lock);
    q->lock = nullptr;
    return rc;
  };
  auto* ch = static_cast<QvtChannel*>(BXM_CALLOC(1, sizeof(QvtChannel)));
  if (!ch) {
    traceLogError(ORVA_FILE, __LINE__, TR_COMM, "Error allocating %d bytes of memory.\n", (int)sizeof(QvtChannel));
    return fail(RC_NO_MEMORY);
  }
  q->channel = ch;
  ch->lock = pkMutexCreate();
  ch->refCount = 1;
  ch->freeQueue = fifoQcreate();
  ch->queueA = fifoQcreate();
  ch->queueB = fifoQcreate();
  if (!ch->lock || !ch->freeQueue || !ch->queueA || !ch->queueB || !q->lock) return fail(RC_NO_MEMORY);
  // This fixed set serves both directions. A buffer goes from the free queue to a writer, on to
  // the peer's read queue, to the reader and back to the free queue. The numbers only identify it
  // in traces.
  for (int i = 1; i <= QVT_BUFFER_COUNT; ++i) {
    auto* b = new (std::nothrow) QvtBuffer(QVT_BUFFER_SIZE, i);
    if (!b || !b->data) {
      delete b;
      return fail(RC_NO_MEMORY);
    }
    TRACE(TR_COMM, "QvtOpen: Allocated buffer %d.\n", i);
    if (int rc = fifoQinsert(ch->freeQueue, b)) {
      delete b;
      return fail(rc);
    }
  }
  // Held from the lookup to the insert, so the listener cannot be removed and freed in between.
  std::unique_lock<std::mutex> g(gRegLock);
  LinkedNode* node = gRegistry ? lnkFind(gRegistry, c->commMethodInfo.qvtem.listenerName, compareName) : nullptr;
  if (!node) {
    g.unlock();
    return fail(QVT_RC_NOT_OPEN);
  }
  // The pending queue holds the channel until the accept takes it, so a
  // close before the accept cannot free it under the queue.
  ch->refCount = 2;
  if (int rc = fifoQinsert(static_cast<QvtListener*>(node->data)->pending, ch)) {
    ch->refCount = 1;
    g.unlock();
    return fail(rc);
  }
  return 0;
}

// Hands the write buffer, full or not, to the peer. If the insert fails the handle keeps the
// buffer, and the data in it.
int QvtFlush(commObj* c) {
  qvtConn* q = qvtConnOf(c);
  if (stateOf(q) != QVT_STATE_OPEN) {
    TRACE(TR_COMM, "QvtFlush(%d): Protocol violation, session not open.\n", q->session);
    return QVT_RC_NOT_OPEN;
  }
  pkMutexAcquire(q->lock);
  int rc = 0;
  QvtBuffer* b = q->writeBuffer;
  if (b && !b->isFlagSet()) {
    TRACE(TR_COMM, "QvtFlush(%d): Flushing contents of buffer %d.\n", q->session, b->number);
    rc = fifoQinsert(peerQueue(q), b);
    if (rc == 0) q->writeBuffer = nullptr;
  }
  pkMutexRelease(q->lock);
  return rc;
}

int QvtWrite(commObj* c, const void* buffer, int n) {
  qvtConn* q = qvtConnOf(c);
  if (stateOf(q) != QVT_STATE_OPEN) {
    TRACE(TR_COMM, "QvtWrite(%d):  Protocol violation, session not open.\n", q->session);
    return QVT_RC_NOT_OPEN;
  }
  if (n <= 0) return 0;
  const char* p = static_cast<const char*>(buffer);
  int left = n;
  while (left > 0) {
    // A buffer is sent when more data needs room, not when it fills up. A write that ends exactly
    // at the end of a buffer leaves it with the handle until the next write, flush, read or close.
    if (q->writeBuffer && q->writeBuffer->spaceLeft() <= 0 && QvtFlush(c) != 0) return QVT_RC_NO_BUFFER;
    if (!q->writeBuffer) {
      void* e = nullptr;
      // Waits here while no buffer is free, which holds back a writer that is faster than its
      // reader. The end token from a close or abort at the other end ends the wait.
      if (int rc = fifoQgetNextWait(q->channel->freeQueue, &e)) return rc;
      if (ended(e)) {
        setState(q, QVT_STATE_BROKEN);
        TRACE(TR_COMM, "QvtWrite: Error obtaining write buffer.\n");
        return QVT_RC_NO_BUFFER;
      }
      auto* b = static_cast<QvtBuffer*>(e);
      b->threadId = GetCurrentThreadId();
      b->clearFlag();
      b->reset();
      forgetSecrets(b);
      q->writeBuffer = b;
      TRACE(TR_COMM, "QvtWrite(%d): Now using write buffer %d.\n", q->session, b->number);
    }
    // The copy under the handle lock: a reader thread of the same handle
    // flushes first, and must not hand over a buffer half written.
    pkMutexAcquire(q->lock);
    QvtBuffer* b = q->writeBuffer;
    if (!b) {  // flushed by the other thread meanwhile: take another
      pkMutexRelease(q->lock);
      continue;
    }
    int k = std::min(left, b->spaceLeft());
    // Both offsets are taken before the cursor moves: at is the position in the buffer, from the
    // position in the caller's data. noteSecrets needs the pair to carry spans from one to the
    // other.
    const uint32_t at = (uint32_t)(b->cursor - b->data);
    const uint32_t from = (uint32_t)(p - static_cast<const char*>(buffer));
    memcpy(b->cursor, p, (size_t)k);
    noteSecrets(b, c, from, (uint32_t)k, at);
    b->cursor += k;
    b->stored += k;
    TRACE(TR_COMM, "QvtWrite(%d): %d bytes written of %d requested.\n", q->session, k, n);
    if (commDumpWanted()) {
      PieceMask pm;
      pieceMask(b, at, (uint32_t)k, pm);
      commDumpData(MSG_WRITE_DUMP, p, k, pm.mask);
    }
    pkMutexRelease(q->lock);
    p += k;
    left -= k;
  }
  return 0;
}

// Returns what one buffer can give, up to n bytes, and waits only if no buffer is in hand. The end
// of the stream comes back as the return value QVT_RC_TERMINATED with *rc still 0, so a caller has
// to check the state before taking the result as a byte count.
int QvtReadAvailable(commObj* c, void* buffer, int n, int* rc) {
  qvtConn* q = qvtConnOf(c);
  if (stateOf(q) != QVT_STATE_OPEN) {
    TRACE(TR_COMM, "QvtReadAvailable: Protocol violation, session not open.\n");
    *rc = QVT_RC_NOT_OPEN;
    return 0;
  }
  *rc = 0;
  // Sends pending output before waiting for input; otherwise the peer might wait for a request
  // that is still in this handle's write buffer, and both ends would stand still.
  if (int f = QvtFlush(c)) {
    *rc = f;
    return -1;
  }
  if (!q->readBuffer) {
    void* e = nullptr;
    if (int r = fifoQgetNextWait(readQueue(q), &e)) {
      *rc = r;
      return 0;
    }
    if (ended(e)) {
      q->readBuffer = nullptr;
      setState(q, QVT_STATE_BROKEN);
      TRACE(TR_COMM, "QvtReadAvailable: Communications abnormally terminated.\n");
      return QVT_RC_TERMINATED;
    }
    auto* b = static_cast<QvtBuffer*>(e);
    b->threadId = GetCurrentThreadId();
    // QvtFlush passes over a buffer with this flag set; QvtWrite clears it when it takes the
    // buffer for writing.
    b->setFlag();
    b->cursor = b->data;
    q->readBuffer = b;
    TRACE(TR_COMM, "QvtReadAvailable(%d): Now using read buffer %d.\n", q->session, b->number);
  }
  QvtBuffer* b = q->readBuffer;
  int count = std::min(n, b->bytesToRead());
  if (count < 0) count = 0;
  // Reset for each piece, so that QvtRead does not apply the spans of an earlier one.
  q->pieceSecretCount = 0;
  if (count > 0) {
    if (commDumpWanted()) {
      PieceMask pm;
      pieceMask(b, (uint32_t)(b->cursor - b->data), (uint32_t)count, pm);
      // Copied out now because the buffer may go back to the free queue below, where a writer can
      // take it and clear its spans. The target needs room for QVT_MAX_SECRETS + 1 entries.
      memcpy(q->pieceSecrets, pm.spans, pm.mask.count * sizeof(vbSpan));
      q->pieceSecretCount = pm.mask.count;
    }
    memcpy(buffer, b->cursor, (size_t)count);
    b->cursor += count;
  }
  if (b->bytesToRead() <= 0) {
    TRACE(TR_COMM, "QvtReadAvailable(%d): Returning read buffer %d to free buffer queue.\n", q->session, b->number);
    // Cleared before the insert: once on the free queue the buffer may belong to another thread,
    // and a pointer kept here would let QvtClose delete it.
    q->readBuffer = nullptr;
    if (int r = fifoQinsert(q->channel->freeQueue, b)) {
      *rc = r;
      return 0;
    }
  }
  if (count > 0) TRACE(TR_COMM, "QvtReadAvailable(%d): %ld bytes read.\n", q->session, (long)count);
  return count;
}

// Collects pieces until n bytes are there, waiting as needed, and dumps them as one block at the
// end. An error part way returns its code, though earlier pieces are already in the caller's
// buffer.
int QvtRead(commObj* c, void* buffer, int n) {
  qvtConn* q = qvtConnOf(c);
  char* p = static_cast<char*>(buffer);
  int got = 0;
  // The spans of secret bytes of the pieces, relative to the caller's data.
  vbSpan secrets[QVT_MAX_SECRETS + 1];
  uint32_t secretCount = 0;
  bool maskAll = false;
  while (got < n) {
    int rc = 0;
    int k = QvtReadAvailable(c, p + got, n - got, &rc);
    if (rc != 0) return rc;
    // Must come before k is used, since at the end of the stream k holds a return code and not a
    // length.
    if (stateOf(q) == QVT_STATE_BROKEN) return QVT_RC_TERMINATED;
    if (k <= 0) return QVT_RC_NO_BUFFER;
    // Shifts the spans by the bytes already read: {6, 2} in a piece that starts at 100 becomes
    // {106, 2}. If there are too many to list, the whole read is masked.
    for (uint32_t i = 0; i < q->pieceSecretCount; ++i) {
      if (secretCount < QVT_MAX_SECRETS)
        secrets[secretCount++] = vbSpan{q->pieceSecrets[i].offset + (uint32_t)got, q->pieceSecrets[i].length};
      else
        maskAll = true;
    }
    got += k;
    TRACE(TR_COMM, "QvtRead(%d): %d bytes read of %d requested.\n", q->session, k, n);
  }
  if (commDumpWanted() && n > 0) {
    commDumpMask m;
    vbSpan all{0, (uint32_t)n};
    m.spans = maskAll ? &all : secrets;
    m.count = maskAll ? 1 : secretCount;
    commDumpData(MSG_READ_DUMP, buffer, n, m);
  }
  return 0;
}

int QvtClose(commObj* c) {
  qvtConn* q = qvtConnOf(c);
  if (stateOf(q) == QVT_STATE_CLOSED) return 0;
  TRACE(TR_COMM, "QvtClose: Closing session %d.\n", q->session);
  // Has to precede the state change, as QvtFlush refuses a handle that is not open. The last bytes
  // thus reach the peer's queue ahead of the end token.
  QvtFlush(c);
  setState(q, QVT_STATE_CLOSED);
  QvtChannel* ch = q->channel;
  if (!ch) {
    // A listening handle: its listener goes with QvtTermInbound.
    if (q->lock) pkMutexDestroy(q->lock);
    q->lock = nullptr;
    return 0;
  }
  // Worked out now because peerQueue goes through q->channel, which is cleared below.
  FifoQueue* peer = peerQueue(q);
  pkMutexAcquire(ch->lock);
  delete q->readBuffer;
  // Still set only if the flush did not hand it over, for instance after an abort; its contents
  // are dropped.
  delete q->writeBuffer;
  q->readBuffer = q->writeBuffer = nullptr;
  if (q->lock) pkMutexDestroy(q->lock);
  q->lock = nullptr;
  q->channel = nullptr;
  // After QvtOpen the count is 2. If the opener closes first it falls to 1, and the other end,
  // even one accepted later, can read what was sent up to the token. Its own close brings the
  // count to 0 and frees the channel.
  if (--ch->refCount != 0) {
    fifoQinsert(peer, kEnd);
    fifoQinsert(ch->freeQueue, kEnd);
    pkMutexRelease(ch->lock);
    return 0;
  }
  pkMutexRelease(ch->lock);
  freeChannel(ch);
  return 0;
}

// Wakes whoever waits on any of the three queues, at either end. Nothing is freed and no reference
// is dropped, so the handle still has to go through QvtClose.
int QvtAbort(commObj* c) {
  qvtConn* q = qvtConnOf(c);
  setState(q, QVT_STATE_BROKEN);
  QvtChannel* ch = q->channel;
  if (!ch) return 0;
  fifoQinsert(ch->queueA, kEnd);
  fifoQinsert(ch->queueB, kEnd);
  return fifoQinsert(ch->freeQueue, kEnd);
}

namespace {

// Reports success and leaves the address buffer unwritten.
int qvtGetAddress(commObj*, int, char*) { return 0; }
int qvtGetLastError(commObj*) { return 0; }

// The option operations copy the 64-byte name in and out.
int qvtApplyOptions(commObj* c, const commMethodInfo* block) {
  memcpy(c->commMethodInfo.qvtem.listenerName, block->qvtem.listenerName, sizeof block->qvtem.listenerName);
  return 0;
}
// Copies the full size of the field whatever the length of the name, so value must point to that
// many readable bytes and not just to a short string.
int qvtSetOption(commObj* c, int, const void* value) {
  memcpy(c->commMethodInfo.qvtem.listenerName, value, sizeof c->commMethodInfo.qvtem.listenerName);
  return 0;
}
// The caller's buffer must hold the full field, however short the name is.
int qvtGetOption(commObj* c, int, void* value) {
  memcpy(value, c->commMethodInfo.qvtem.listenerName, sizeof c->commMethodInfo.qvtem.listenerName);
  return 0;
}

// Filled by position, so the order must follow commFunc. Several entries share a signature, such
// as QvtFlush, QvtClose and QvtAbort, and the compiler would not notice if they were swapped.
const commFunc kQvtOps = {
    nullptr,         QvtInit,          QvtOpen,         QvtRead,         QvtReadAvailable, QvtWrite,
    QvtFlush,        QvtClose,         QvtAbort,        QvtTerm,         QvtInitInbound,   QvtAcceptInbound,
    QvtTermInbound,  qvtGetAddress,    qvtApplyOptions, qvtSetOption,    qvtGetOption,     qvtGetLastError,
};

}  // namespace

const commFunc* qvtMethodOps() { return &kQvtOps; }
