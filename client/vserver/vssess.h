// Sessions of the virtual server: DFccSession, a session over one
// communication object with a verb buffer and a five-state machine that
// guards every operation, and vssess, the session of every virtual-server
// and proxy connection, with the attributes learned at sign-on and
// verb-level receive and send.
//
// Results: 0; 136 a refused transition, an invalid verb magic or a verb
// the buffer cannot hold; -1 a send, receive or flush after a transport
// error; the communication object's errors unchanged.
#pragma once
#include <cstdint>
#include "commobj.h"
#include "dfcc.h"
#include "psthread.h"
#include "sess.h"  // the states (sUninit ... sTRANSERR), shared with the engine's session

#define VS_VERB_BUFFER_SIZE 32768
#define VS_VERB_MAGIC 0xA5
#define VS_VERB_EXTENDED 8

const char* DFccSessStateName(int state);

class DFccSession {
 public:
  DFccSession(commObj* comm, int bufferCapacity);
  virtual ~DFccSession();                          // 0
  virtual int sessInit();                          // 1
  virtual int sessTerm();                          // 2
  virtual int sessOpen();                          // 3
  virtual int sessClose();                         // 4
  virtual int sessSend(const void* bytes, int n);  // 5
  virtual int sessRecv(void* bytes, int n);        // 6
  virtual int sessFlush();                         // 7
  virtual int sessAbort();                         // 8
  virtual void setOpened();                        // 9
  virtual DFccBuffer* getVerbBuffer();             // 10
  int isSignedOn() const { return state == sSignedOn; }

  DFccSession(const DFccSession&) = delete;
  DFccSession& operator=(const DFccSession&) = delete;

  commObj* comm;       // not owned
  DFccBuffer* verbBuffer;
  int transportError;
  int state;
  pkMutex* lock;

 protected:
  // The next state of an operation's row, or 4 after logging the refusal.
  int guard(const char* op, const signed char* row);
  void moveTo(const char* op, int next);
};

// Attribute ids of vssess.
enum {
  VSA_NODENAME = 0, VSA_OWNER = 1, VSA_SIGNON_E_NAME = 2, VSA_CLIENTINFO = 3, VSA_PLATFORM = 4,
  VSA_SIGNON_B9 = 5, VSA_SIGNON_IDTYPE = 6, VSA_SIGNON_B19 = 7, VSA_LANGUAGE = 8,
  VSA_SIGNON_B24 = 9, VSA_SIGNON_B25 = 10, VSA_CAPS = 11, VSA_PEER_CP = 12, VSA_SIGNON_E_B16 = 13,
  VSA_SIGNON_E_U16 = 14, VSA_PATTERNS = 15, VSA_PVRSESS = 16
};

class DccPvrSession;

class vssess : public DFccSession {
 public:
  explicit vssess(commObj* comm);
  ~vssess() override;
  virtual int setString(int id, const char* text);                 // 11
  virtual int getString(int id, DFccString* out);                  // 12
  virtual int setWord(int id, void* value);                        // 13
  virtual void* getWord(int id);                                   // 14
  virtual int setU8(int id, uint8_t value);                        // 15 (ids 5, 6, 7, 12, 13)
  virtual uint8_t getU8(int id);                                   // 16
  virtual int setU16(int id, uint16_t value);                      // 17
  virtual uint16_t getU16(int id);                                 // 18
  virtual int setU8b(int id, uint8_t value);                       // 19 (ids 9, 10)
  virtual uint8_t getU8b(int id);                                  // 20
  virtual int setVector(int id, const unsigned char* v16);         // 21
  virtual int getVector(int id, unsigned char* v16);               // 22
  virtual int recvVerb(unsigned char* buffer);                     // 23
  virtual int sendVerb(const unsigned char* buffer);               // 24

  unsigned char capabilities[16];  // this server's own vector
  DFccString strings[6];           // ids 0, 1, 2, 3, 4, 8
  uint8_t u8s[7];                  // ids 5, 6, 7, 9, 10, 12, 13
  unsigned char vector[16];        // id 11
  uint16_t u16;                    // id 14
  void* words[2];                  // ids 15, 16 (16 owned)
  // Frees the restore pattern list (id 15) when the session goes.
  void (*patternFree)(void* list) = nullptr;
};

// Header of a verb in a buffer: code, total length, header size.
void vsVerbHeader(const unsigned char* verb, uint32_t* code, uint32_t* length, int* headerSize);
