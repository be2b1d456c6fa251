// Encryption of object data: the process-wide key ring of every key given
// in this process, the key object that finds a key for one operation (the
// ring, then the node's stored key, else the caller prompts), and the data
// encryption object that runs DES in chaining mode over a stream of
// buffers in place, holding back up to 7 bytes between buffers so that only
// whole blocks are processed before the last one.
#pragma once
#include <cstddef>
#include <cstdint>
#include "psthread.h"

struct desObj;

#define ENC_KEY_SIZE 64  // a key text and its terminator

// ---- key ring ----
struct keyRingNode {
  char key[ENC_KEY_SIZE];
  int32_t number;  // 1 for the first key, then one more than the last node's
  keyRingNode* next;
};
struct keyRing {
  psMutex mutex;
  keyRingNode* head;
};

// Makes the ring once (nothing when it exists).
void keyInitKeyRing();
// Wipes every key, frees the ring (nothing when there is none).
void keyTermKeyRing();
// The ring, or null before keyInitKeyRing.
keyRing* keyGetKeyRing();
// Appends a copy of the text (at most 63 bytes and the terminator) with the
// next number: the node, or null without memory (the ring unchanged).  The
// caller holds the ring's mutex.
keyRingNode* PutKeyOnRing(const char* keyText);

// ---- key object ----
struct keyObjPriv;
struct keyObject {
  // Puts keyBuffer on the ring as the current key (and into the node's
  // local storage in the saving mode when it did not come from there),
  // wipes keyBuffer: the ring's copy, or null when it cannot be placed.
  const char* (*putKey)(keyObject* obj);
  // keyGetKeyFromRing: the next key on the ring (the first after a reset),
  // the node's stored key when the ring is empty, or null.
  const char* (*getKey)(keyObject* obj);
  // Forgets the current key: the next get starts at the first.
  void (*reset)(keyObject* obj);
  int32_t promptAllowed;  // 1 unless the process runs as a service
  int32_t saveFlag;       // ENCRYPTKEY is Save (1)
  char* keyBuffer;        // ENC_KEY_SIZE bytes: where a prompt puts the key
  keyObjPriv* priv;
};

// rc 0, or 102 with null.  encryptKeyOption is the ENCRYPTKEY value.
keyObject* new_KeyObj(const char* nodeName, int encryptKeyOption, int runningAsService, int* rc);
void delete_KeyObj(keyObject* obj);
const char* keyGetKeyFromRing(keyObject* obj);
// The node whose stored key the object reads and writes, when it was not
// known at construction (a restore context is made before sign-on); an
// empty or null name leaves it.
void keySetNodeName(keyObject* obj, const char* nodeName);

// ---- data encryption ----
// State letters, also the results of begin, process and finish.
#define ENC_STATE_READY 'd'
#define ENC_STATE_WORKING 'e'
#define ENC_STATE_LAST_DONE 'f'
#define ENC_STATE_FINISHED 'g'
#define ENC_STATE_ERROR 'h'

#define ENC_TYPE_DES56 129  // bit 7: encrypted data in the data stream header
#define ENC_RESERVE 7       // bytes processing may add in front of a buffer
#define ENC_RC_MISUSE 131
#define ENC_RC_NO_OBJECT 109

#define ENC_DECRYPT 0
#define ENC_ENCRYPT 1

struct encPriv;
struct encObject {
  uint32_t (*checkValue)(encObject* obj, const unsigned char* bytes, size_t length);   // 0
  int (*getType)(encObject* obj, uint8_t* type);                                      // 1
  int (*begin)(encObject* obj, int* rc);                                              // 2
  // direction ENC_ENCRYPT / ENC_DECRYPT; bufferSize is the room at buffer,
  // which must hold the bytes held back from the last call in front of the
  // new ones (the reserve) and, for the last call, the rest of the last
  // block; *length in: new bytes, out: bytes processed in place.
  int (*process)(encObject* obj, int direction, unsigned char* buffer, size_t bufferSize, int last,
                 size_t* length, int* rc);                                            // 3 des56EncData
  int (*finish)(encObject* obj, int* rc);                                             // 4 des56EncDataTerm
  int (*getReserve)(encObject* obj, int32_t* reserve);                                // 5
  int (*getResidual)(encObject* obj, int32_t* residual);                              // 6
  int (*setKey)(encObject* obj, const char* keyText);                                 // 7
  unsigned char* (*workArea)(encObject* obj);                                         // 8
  encPriv* priv;
};

// The options' ENCRYPTKEY value and running-as-service flag are read from
// the current option block.  rc 0, or 102 with null.
encObject* new_EncObj(const char* keyText, uint8_t type, int* rc);
void delete_EncObj(encObject* obj);

// The stream operations on the DES object's leading state: 0 with the
// processed length, or 131 (state 'h') for a misuse; the state letter in
// the object's work area.
int des56EncData(int direction, unsigned char* buffer, size_t bufferSize, size_t* length, int last, desObj* state);
int des56EncDataTerm(desObj* state, int* letter);
