// The communication object: one connection over one communication method.
// Callers see a fixed table of operations (`commFunc`); `commLoad` fills the
// object's method table with the operations of the method chosen by its
// code, and each outer entry calls the method's entry of the same slot, or
// answers a default when the method has none.  A process-wide registry runs
// each method's process-wide set-up once and its clean-up at engine
// termination, under the process-wide `commLock`.
#pragma once
#include <cstdint>
#include "optblock.h"

#define RC_BAD_COMM_METHOD 156

#define COMM_CONN_SIZE 1028    // the method's connection record
#define COMM_INFO_SIZE 162     // the method option block
#define COMM_FUNC_SLOTS 18
#define COMM_MAX_METHOD 14     // registry codes run from 1 to this

// Method codes (the optionBlock's commMethod).
enum {
  COMM_TCPIP = 1,
  COMM_KWEN = 4,
  COMM_SNALU62 = 6,        // CPI-C
  COMM_IPXSPX = 7,
  COMM_NETBIOS = 8,
  COMM_NAMEDPIPES = 9,
  COMM_Z90COMM = 10,
  COMM_SHAREDMEM = 11,
  COMM_VORAL = 12,
  COMM_TCPIP_SSL = 13,
  COMM_QVTEM = 14,
  // The in-process scripted method of the tests (scriptcomm.h); outside the
  // registry's range, so it has no process-wide set-up.
  COMM_SCRIPTED = 100
};

// The name the shared-memory channel listens under unless the session
// names another.
#define COMM_QVTEM_DEFAULT_NAME "VS_LANFreeMode"

// ---- the method option block: 162 bytes, fields packed in this order ----
#pragma pack(push, 1)
struct commTcpInfo {
  uint32_t tcpPortNum;          // server port
  uint32_t tcpClientPortNum;    // the acceptor's port
  char tcpClientAddr[65];
  char rbtqServerName[8];       // the option block's 8 bytes before tcpPortNum
  char tcpServerAddr[65];
  uint32_t tcpWindowSize;       // bytes
  uint32_t tcpBuffSize;         // bytes
  uint32_t tcpDebug;
  uint32_t tcpDelay;            // no-delay flag
};
struct commCpicInfo {
  char sym_dest_name[9];
  char partner_LU_name[18];
  char TP_name[65];
  char modeName[9];
  uint32_t dCPICBufSize;
};
struct commIpxInfo {
  uint32_t ipxSocket;           // the option's 4 characters as they are
  char ipxServerAddress[20];
  uint32_t ipxServerNet;        // the 4 network bytes as they are
  uint8_t ipxServerNode[6];
  uint8_t ipxServerSock0;
  uint8_t ipxServerSock1;
  uint32_t ipxBuffSize;
};
struct commNetbiosInfo {
  char netbiosName[17];
  char serverbiosName[17];
  uint32_t netbiosBufSize;
  uint32_t netbiosTimeout;
  uint32_t lanAdapter;
};
struct commPipeInfo {
  char pipeName[64];
};
struct commShmInfo {
  char servqueueName[32];
  uint32_t shmPortNum;
};
struct commQvtemInfo {
  char listenerName[64];
};
union commMethodInfo {
  commTcpInfo tcp;
  commCpicInfo cpic;
  commIpxInfo ipx;
  commNetbiosInfo netbios;
  commPipeInfo pipe;
  commShmInfo shm;
  commQvtemInfo qvtem;
  uint8_t bytes[COMM_INFO_SIZE];
};
#pragma pack(pop)
static_assert(sizeof(commTcpInfo) == COMM_INFO_SIZE, "the TCP/IP block fills the option block");
static_assert(sizeof(commMethodInfo) == COMM_INFO_SIZE, "the method option block is 162 bytes");

// Option ids of the TCP/IP block for commSetOption/commGetOption.
enum {
  COMM_OPT_SERVER_PORT = 0,   // u32
  COMM_OPT_CLIENT_PORT = 1,   // u32
  COMM_OPT_WINDOW_SIZE = 2,   // u32
  COMM_OPT_DEBUG = 3,         // u32
  COMM_OPT_NODELAY = 4,       // u32
  COMM_OPT_BUFF_SIZE = 5,     // u32
  COMM_OPT_RBTQ_NAME = 6,     // the 8-byte field, as two u32
  COMM_OPT_SERVER_ADDR = 7,   // 65 bytes
  COMM_OPT_CLIENT_ADDR = 8    // 65 bytes
};

// Address kinds of commGetAddress (buffers of at least 65 bytes; kind 2
// clears 32).
enum { COMM_ADDR_CLIENT = 1, COMM_ADDR_PORT = 2, COMM_ADDR_PEER = 3 };

struct commObj;
struct vbSpan;

// The operation table, in slot order.  The outer table's entries are the
// functions below; a method's table has the same slots (slot 0 unused) and
// takes the same arguments, with these differences: slot 1 and 9 are the
// method's process-wide initialiser and terminator (called through the
// registry; the object may be null there), and slot 4 returns the byte
// count (0 when the connection ended, -1 on error) and stores an error code
// through its last argument.
struct commFunc {
  int (*commLoad)(commObj* c, int methodCode);
  int (*commInitMethod)(commObj* c, int methodCode);
  int (*commOpen)(commObj* c);
  int (*commRead)(commObj* c, void* buffer, int n);
  int (*commReadAvailable)(commObj* c, void* buffer, int n, int* count);
  int (*commWrite)(commObj* c, const void* buffer, int n);
  int (*commFlush)(commObj* c);
  int (*commClose)(commObj* c);
  int (*commAbort)(commObj* c);
  int (*commTermMethod)(commObj* c, int methodCode);
  int (*commInitInbound)(commObj* c);
  int (*commAcceptInbound)(commObj* listening, commObj* newObj, int nonBlocking);
  int (*commTermInbound)(commObj* c);
  int (*commGetAddress)(commObj* c, int kind, char* buffer);
  int (*commApplyOptions)(commObj* c, const commMethodInfo* block);
  int (*commSetOption)(commObj* c, int optionId, const void* value);
  int (*commGetOption)(commObj* c, int optionId, void* value);
  int (*commGetLastError)(commObj* c);
};
static_assert(sizeof(commFunc) == COMM_FUNC_SLOTS * sizeof(void*), "18 slots");

// The object, allocated zeroed in its owner's memory pool and never freed
// alone.
struct commObj {
  alignas(8) unsigned char conn[COMM_CONN_SIZE];  // the method's connection record
  ::commFunc commFunc;        // as callers see it
  ::commFunc methodFunc;      // filled by commLoad
  ::commMethodInfo commMethodInfo;
  uint16_t methodCode;        // the code commLoad accepted
  uint32_t largeBuffers;      // the session's attribute 40 (no method reads it)
  uint8_t abortFlag;          // the session's attribute 31 (no method reads it)
  int32_t poolHandle;
  int32_t lastError;          // the method's last transport error
  // Spans of the buffer of the commWrite in progress that hold a password:
  // the bytes go out as they are, a method's trace dump shows them masked.
  // Set by the session around the write (null: none).
  const vbSpan* secretSpans;
  uint32_t secretCount;
};
// The byte a dump shows in place of each byte of a secret span.
#define COMM_DUMP_MASK 0x2A

// 162: the acceptor sizes its pools with it.
int commGetInfoSize();
// A zeroed object in the pool with the outer table filled; null when the
// pool has no room.
commObj* new_CommObj(int poolHandle);
// Copies the method's settings from the option block: 0, or 156 for a code
// without a block (13 included; the block is then untouched).
int setCommInfo(commObj* c, const optionBlock* ob, int methodCode);

// The outer table's entries (also reachable through c->commFunc).
int commLoad(commObj* c, int methodCode);              // 0, 156, or the initialiser's result
int commInitMethod(commObj* c, int methodCode);        // under commLock
int commOpen(commObj* c);                              // under commLock
int commRead(commObj* c, void* buffer, int n);         // exactly n bytes
// What is there, up to n: *count is -1 first, then the byte count (0 when
// the connection ended); the result is 0, or the method's error (-1 when
// it gives none).  -1 when the method cannot read this way.
int commReadAvailable(commObj* c, void* buffer, int n, int* count);
int commWrite(commObj* c, const void* buffer, int n);
int commFlush(commObj* c);
int commClose(commObj* c);
int commAbort(commObj* c);
int commTermMethod(commObj* c, int methodCode);        // under commLock
int commInitInbound(commObj* c);
int commAcceptInbound(commObj* listening, commObj* newObj, int nonBlocking);
int commTermInbound(commObj* c);
int commGetAddress(commObj* c, int kind, char* buffer);  // 1 when the method has no entry
int commApplyOptions(commObj* c, const commMethodInfo* block);
int commSetOption(commObj* c, int optionId, const void* value);  // 1 without an entry
int commGetOption(commObj* c, int optionId, void* value);        // 1 without an entry
int commGetLastError(commObj* c);

// Marks the connection aborted and ends a read or write blocked on it at
// once (a session's abort from another thread), for the methods that can:
// TCP/IP closes its socket (psTcpAbortSocket), the scripted method wakes
// its reader, the shared-memory channel ends its queues.  Others are left
// alone.
void commAbortConnection(commObj* c);

// ---- the COMMMETHOD values ----
// A row of the value table; a row with index 0 ends it.
struct commMethodValue {
  char name[81];
  uint32_t minAbbrev;    // shortest abbreviation accepted
  uint32_t methodCode;
  char displayName[81];  // as the option query shows it
  uint32_t index;
  uint32_t reserved;     // nothing reads it
};
const commMethodValue* commGetMethodValues();
// The method code of a COMMMETHOD value (any case, abbreviated down to the
// row's minimum), or -1.
int commMethodFromName(const char* value);
// The display name of a method code, or null.
const char* commMethodDisplayName(int methodCode);

// ---- process-wide state (engine start and termination) ----
// Create and destroy commLock (0 or the platform error).
int commInitLock();
void commTermLock();
// Clears the method registry (engine start, before any commLoad).
void commInitMethodTable();
// Runs every registered terminator, codes 1 to 14 (engine termination).
void commUnloadAllMethods();
// commUnloadAllMethods, then the registry cleared as commInitMethodTable
// leaves it, so that an engine started again in the process starts each
// method again.
void commTermMethodTable();

// ---- methods ----
// A test's stand-in for the operations of the method with this code:
// commLoad selects them from then on.  Null removes them (the code gets its
// own method again: CPI-C, IPX/SPX, NetBIOS, named pipes, the shared-memory
// channel).  TCP/IP (1 and 13) and the scripted method cannot be replaced.
void commRegisterMethodOps(int methodCode, const commFunc* ops);

// The process registry: per code, an initialiser and a terminator entry.
typedef int (*commMethodFn)(commObj* c, int methodCode);
struct commMethodEntry {
  commMethodFn routine;
  uint32_t flags;  // nothing sets it; an entry runs only while it is 0
};
struct commMethodRegistry {
  commMethodEntry init[COMM_MAX_METHOD + 1];
  commMethodEntry term[COMM_MAX_METHOD + 1];
};
// The registry itself (tests look at it).
commMethodRegistry* commGetMethodRegistry();

// Installs this folder's services where the lower layers look for them:
// the engine start's communication and stored-password entries
// (engseams.h), the options' TCP window limit (optvalues.h), the DES
// cipher (desseam.h), and the session's sign-on control and password
// source (sessUnitOps).  Every program that starts the engine calls it
// first; the engine start refuses to run without it.
void commInstallSeams();
// The part of it that hands the session and the query verbs to the
// server-option and policy-set units below, and installs those units in
// session control and the session object.
void commInstallServerUnits();
