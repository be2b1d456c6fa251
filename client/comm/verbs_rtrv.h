// Object retrieve (ObjRtrv), open registration (OpenReg), the two loops
// that answer the server's requests while the client waits for the end of
// a transaction or of a no-query restore, and the object-type names.
// Codec as in verbs_signon.h, then the client's operations.
#pragma once
#include <cstddef>
#include <cstdint>
#include "verbs.h"

struct sess;

#define VB_OBJRTRV_DATA 10
#define VB_OPENREG_DATA 12
#define OPENREG_CONTACT_MAX 255

// Retrieve kinds.
#define RTRV_ALL 1
#define RTRV_ARCHIVE 10
#define RTRV_BACKUP 11
#define RTRV_ANYMATCH 12
#define RTRV_DISASTERBACKUP 13

// Object ids as the callers hold them: the low word, then the high word.
struct cuObjId {
  uint32_t low, high;
};

// ---- codec ----
struct vbObjRtrv {
  uint8_t kind;
  uint8_t flag;
  const cuObjId* ids;        // built from; read: null
  uint32_t count;
  const unsigned char* list; // read: the ids as they travel, 8 bytes each (u32 high, u32 low)
};
int vbBuildObjRtrv(unsigned char* buf, uint32_t capacity, const vbObjRtrv* in, uint32_t* length);
// 136 also for a list whose length is not a multiple of 8.
int vbReadObjRtrv(const void* verb, size_t avail, vbObjRtrv* out);
// The i-th id of a list read by vbReadObjRtrv.
cuObjId vbObjRtrvId(const vbObjRtrv& r, uint32_t i);

// OpenReg: the password upper-cased, both texts in the server code page.
int vbBuildOpenReg(unsigned char* buf, uint32_t capacity, int codePageType, const vbText& password,
                   const vbText& contact, uint32_t* length);
int vbReadOpenReg(const void* verb, size_t avail, vbText* password, vbText* contact);

// ---- client operations ----
// Sends ObjRtrv for count ids; the send's result, 136 when the list does
// not fit the verb.
int cuObjRtrv(sess* s, const cuObjId* ids, uint32_t count, uint8_t kind, uint8_t flag);
// 113 before any transaction for a password of 0 or more than 64
// characters or a contact text of 256 or more; else BeginTxn, OpenReg,
// EndTxn with vote commit: the first failure, the server's reason when it
// votes abort, 0.  Upper-cases the caller's password in place; the
// password never goes to a trace and is wiped from the verb buffer once
// sent.
int cuOpenReg(sess* s, char* password, const char* contact);
// Read verbs until EndTxn (cuWaitEndTxn) or until EndNoQueryRestore or the
// end of a no-query-restore stream (cuWaitEndNoQueryRestore), refusing the
// server's requests on the way: 0, or the first receive or answer failure.
int cuWaitEndTxn(sess* s);
int cuWaitEndNoQueryRestore(sess* s);
// The object type's name into buffer (at least 16 bytes).
char* cuObjTypeName(char* buffer, uint8_t objType);
