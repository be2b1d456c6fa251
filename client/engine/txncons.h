// The transaction consumer: sends one transaction entry to the server
// (BeginTxn, one operation per object, confirms while data flows, EndTxn
// with the client's vote) and acts on the server's vote: commit, resend,
// retry single objects alone, or fail them.  Also the release of entries,
// whose last release for a spec finishes the spec on the server.  One
// context per consumer thread, on its own session.
#pragma once
#include <cstdint>
#include "taskstat.h"
#include "txnprod.h"

struct sess;
struct dcObject;
struct dsTxnConfirmSettings;
struct fileSpec;
typedef int (*txnSysObjVisitFn)(void* ctx, fileSpec* spec, const dirAttrRecord* attr);

// Object state bits.
#define TXN_ST_SEND 0x01
#define TXN_ST_DONE 0x02
#define TXN_ST_HELD 0x04
#define TXN_ST_ALONE 0x08
#define TXN_ST_FAILED 0x10
#define TXN_ST_FATAL 0x40
#define TXN_ST_SENT 0x80

// Actions of the result and abort-reason tables.
enum {
  TXN_ACT_SEND_AGAIN = 1,
  TXN_ACT_LATER = 5,
  TXN_ACT_ALONE = 9,
  TXN_ACT_FAIL = 16,
  TXN_ACT_FATAL = 64,
};

// Votes of the exchange.
#define TXN_VOTE_COMMIT_ 1
#define TXN_VOTE_ABORT_ 2
#define TXN_VOTE_DEFER 3          // the client asks the server to defer
#define TXN_VOTE_DEFERRED 4       // the server deferred its vote
#define TXN_VOTE_CLOSE_GROUP 5

#define RC_TXN_HOLD 194           // hold the entry for the next send
#define RC_TXN_NO_DEFERRED 195    // a held entry whose partner carried no vote
#define RC_TXN_EXCEED_MAX_MP 41   // ABORT_EXCEED_MAX_MP
#define RC_TXN_UNKNOWN_REASON 136
#define TXN_MSG_UNKNOWN_REASON 20272

struct txnStatsBlock {
  uint32_t subCode;           // 17
  uint64_t bytes;
  double usec;
};

struct txnConsumer {
  sess* session;
  engStatusCallback statusCallback;
  void* userData;
  txnEntry* current;
  txnStatsBlock statsBlock;
  int32_t failBlock[3];
  int32_t begun;
  struct dcObject* dcObject;
  fileSpec* groupLeader;
  int32_t grouped;
  int32_t msgMode;
  int32_t changingRetries;
  dsTxnConfirmSettings* confirm;
  uint64_t minSize, maxSize;
  int32_t storageRetries;
  uint64_t committedBytes, committedCount;
  uint64_t committedCompressed;
  int32_t storageReason;
  int32_t commTimeout;
  int32_t fastSession;
  int32_t enhancedBegin;
  int32_t resendAlone;
  int32_t deferVotes;
  int32_t mountState;
  int32_t mountAsked;
};

txnConsumer* txnConCreate(sess* session, engStatusCallback callback, void* tasklet, int spare, dcObject* dc);
void txnConDestroy(txnConsumer* c);
// Sends entry (null: only the held one, which then closes its group), and
// then the held entry.  Results are stored in the entries.
void txnConSend(txnConsumer* c, txnEntry* entry, txnEntry* held);
// An image transaction: 0 or 140.
int tlImageSend(txnConsumer* c, txnEntry* entry);
// Releases an entry (context may be null): 0.
int txnRelease(txnConsumer* c, txnEntry* entry, int result);
// Sends c->current; PrivFlush2Retry restarts the session while the send
// answers a lost connection.
int PrivFlush2(txnConsumer* c);
int PrivFlush2Retry(txnConsumer* c);

// The tables (exposed for tests): the action for an object's send result,
// with the result handed back.
int txnResultAction(int result, int* rcOut);

// What the consumer asks of the layers beside it (tests replace).
struct txnConsOps {
  int (*restartSession)(sess* s, int (*cb)(sess*, int, void*, const char*), void* userData);
  int (*checkSession)(sess* s, int wantServerOptions);
  int (*fsUpdate)(sess* s, uint32_t fsID, const char* fsName, uint16_t kind);
  // The image seam: until the image object exists it answers 4312.
  int (*imageBackup)(txnConsumer* c, txnEntry* e, txnObject* first);
  // The console of the ENDTXN test hook: one line read.
  int (*readLine)(char* buffer, int size);
  // The files of one sub-object kind of a grouped system object, each
  // handed to the visitor; until the system-object layer exists, 4312.
  int (*sysObjFiles)(txnEntry* e, uint32_t kind, int (*visit)(void* ctx, fileSpec* spec, const dirAttrRecord* attr),
                     void* ctx);
  // After each pass of a grouped system object: the object's clean-up,
  // with whether the pass committed.
  void (*sysObjCleanup)(txnEntry* e, int committed);
};
void txnInstallConsOps(const txnConsOps* ops);  // null: the defaults
// What a seam answers until the layer behind it is built.
#define RC_TXN_IMAGE_NOT_BUILT 4312
#define RC_TXN_SYSOBJ_NOT_BUILT 4312
