// The acceptor: inbound connections for the client.  The prompted
// scheduler waits in acceptOne on its own thread with its session's
// commObj; a server of connections (the virtual server) runs acceptLoop,
// which gives each connection a commObj and pool of its own and starts the
// creator's session routine for it on a new thread.
#pragma once
#include <cstdint>
#include "commobj.h"
#include "psthread.h"

struct AcceptorObj;
struct ThreadManager;
struct optionBlock;

// One per accepted connection (from the memory manager).  The session
// routine owns it: it closes the commObj, destroys the pool (when it is
// not -1) and frees the record.
struct acceptStartRecord {
  commObj* comm;
  int32_t poolHandle;
  void* userWord;
};

// The session routine: started with the acceptStartRecord as argument.
typedef psThreadRoutine acceptSessionFn;

struct AcceptorPriv {
  commObj* listenComm;        // in the acceptor's pool
  acceptSessionFn sessionFn;
  void* userWord;
  int32_t poolHandle;
  uint16_t methodCode;
  int32_t acceptFlag;         // handed to the method's accept
  int32_t perConnection;      // 1: a fresh commObj and pool per connection
  const optionBlock* optP;    // may be null when a method block is given
};

struct AcceptorObj {
  int (*acceptorInit)(AcceptorObj* a, const commMethodInfo* block);
  int (*acceptOne)(AcceptorObj* a, commObj* target);
  int (*acceptLoop)(AcceptorObj* a, ThreadManager* tm, const commMethodInfo* block);
  int (*acceptorTerm)(AcceptorObj* a);
  int (*acceptorGetAddress)(AcceptorObj* a, int kind, char* buffer);
  AcceptorPriv* privDataP;
  AcceptorPriv privData;
};

// The pool increment of an acceptor and of each connection: the method
// block and the room of a commObj, in kilobytes.
int acceptorPoolKB();

AcceptorObj* new_AcceptorObj(acceptSessionFn sessionFn, void* userWord, int methodCode, int acceptFlag,
                             int perConnection, const optionBlock* ob);
void delete_AcceptorObj(AcceptorObj* a);

// The operations (also through the object's table).
int acceptorInit(AcceptorObj* a, const commMethodInfo* block);
int acceptOne(AcceptorObj* a, commObj* target);
// Ends only when the method signals shutdown (121: 0) or a connection's
// commObj cannot be set up (that result).
int acceptLoop(AcceptorObj* a, ThreadManager* tm, const commMethodInfo* block);
int acceptorTerm(AcceptorObj* a);
// Kinds 1 (address) and 2 (port) ask the listening commObj; others give 0.
int acceptorGetAddress(AcceptorObj* a, int kind, char* buffer);

// A loaded commObj for one connection in a new pool: 0, 102, or the load
// error.  On failure nothing is left behind.
int createInboundCommObject(AcceptorPriv* p, commObj** comm, int* poolHandle, const commMethodInfo* block);
