// The SSL kit library "treskstub.dll": a stand-in of the layer (found by
// SearchPath in the system folder, loaded with LoadLibrary, its five
// functions found by name with GetProcAddress), doing TLS through the host's
// TLS library.
//
// TreskInit (init record) sets up the process's one TLS context from a
// keyring file and answers a TRESK_* code.  A keyring is a text file of PEM
// blocks, read through CreateFileA (so a Windows path of the simulated
// host): one private key encrypted with the keyring password ("ENCRYPTED
// PRIVATE KEY"), the kit's own certificate (the first "CERTIFICATE"), and
// the certificates the kit trusts (every further "CERTIFICATE").  A later
// TreskInit replaces the context; sockets opened on the earlier one keep it.
// Cipher selection "ALL" means every cipher suite the kit offers: TLS 1.2
// and later only, with the host library's default strong suites; any other
// text is a cipher list of the host library, narrowed to the same versions
// and to authenticated, encrypted suites (100 when it selects nothing).
// The version 2 and version 3 cipher specifications of a socket record are
// not used (neither old protocol is offered); the two session time-outs
// (seconds, 1 or more) set the life of a cached TLS session.
//
// TreskSocInit (socket record) runs the handshake on the record's socket as
// the TLS server (handshake type 1; any other type gives result 102): the
// peer must present a certificate that a trusted certificate of the keyring
// vouches for, or the handshake fails (TRESK_SOC_HANDSHAKE).  Every byte
// goes through the record's raw read and write routines; a socket without
// data (WSAEWOULDBLOCK) is waited for with select.  The handshake must end
// within TRESK_HANDSHAKE_SECONDS.  The result code goes into the record;
// the returned handle is null unless it is 0.
//
// TreskSocRead and TreskSocWrite answer the bytes moved: a read waits for
// data (returns at most n bytes; what else arrived stays for the next
// read), 0 when the peer ended the connection (its close notification, or
// the connection closed); TRESK_IO_FAILED when the socket failed or was
// closed, TRESK_PROTOCOL_FAILED for a TLS error, TRESK_BAD_HANDLE for a null
// handle.  A write sends everything or fails.  TreskSocClose sends the close
// notification (when the connection still works) and frees the handle (the
// socket itself stays open).
//
// Faults: hostFaultHit("TreskInit"), ("TreskSocInit"), ("TreskSocRead"),
// ("TreskSocWrite") make the call fail as if the operation had: TreskInit
// answers the injected number as its code, TreskSocInit puts it into the
// result code, the read and write answer TRESK_IO_FAILED.
//
// Record sizes on this 64-bit host: treskInitData 32 bytes (three pointers,
// two 32-bit time-outs; 20 with 32-bit pointers), treskSocRecord 72 bytes
// (four 32-bit words, four pointers, four 32-bit words, one pointer; 52 with
// 32-bit pointers).
#pragma once
#include <cstdint>
#include "winsock.h"

// TreskInit's answers.
enum : int {
  TRESK_OK = 0,
  TRESK_KEYRING_IO = 1,         // the keyring could not be read
  TRESK_KEYRING_OPEN = 2,       // the keyring could not be opened
  TRESK_KEYRING_FORMAT = 3,     // not a keyring
  TRESK_KEYRING_PASSWORD = 4,   // the password does not open the key
  TRESK_NO_MEMORY = 5,
  TRESK_BAD_NAME = 9,           // the certificate has no subject name
  TRESK_CIPHER_SPECS = 100,     // the cipher selection gives no suite
  TRESK_KEYRING_NOT_FOUND = 101,
  TRESK_BAD_HANDSHAKE_TYPE = 102,
  TRESK_BAD_V2_TIMEOUT = 103,
  TRESK_BAD_V3_TIMEOUT = 104,
  TRESK_CERT_EXPIRED = 105,
  TRESK_KEY_MISMATCH = 106,     // the key is not the certificate's
};
// TreskSocInit's result codes besides 0, TRESK_NO_MEMORY and
// TRESK_BAD_HANDSHAKE_TYPE.
enum : int {
  TRESK_SOC_NO_CONTEXT = 110,  // TreskInit has not set up this record's context
  TRESK_SOC_HANDSHAKE = 111,   // the handshake failed (peer refused, untrusted, closed)
  TRESK_SOC_TIMEOUT = 112,     // the handshake did not end in time
};
// Read and write failures.
enum : int { TRESK_IO_FAILED = -1, TRESK_PROTOCOL_FAILED = -2, TRESK_BAD_HANDLE = -3 };

#define TRESK_HANDSHAKE_SECONDS 30
#define TRESK_HANDSHAKE_SERVER 1

struct treskInitData {
  const char* cipherSelection;  // "ALL"
  char* keyringFile;
  const char* keyringPassword;
  int32_t v2Timeout;            // seconds
  int32_t v3Timeout;
};

typedef int (*treskRawReadFn)(SOCKET s, char* buffer, int n);
typedef int (*treskRawWriteFn)(SOCKET s, const char* buffer, int n);

struct treskSocRecord {
  int32_t socket;
  int32_t handshakeType;
  int32_t zero;
  int32_t flags;
  const char* v2CipherSpecs;
  const char* v3CipherSpecs;
  treskRawReadFn rawRead;
  treskRawWriteFn rawWrite;
  int32_t reserved1;
  int32_t reserved2;
  int32_t resultCode;           // out
  int32_t reserved3;
  treskInitData* initData;
};

typedef int (*TRESK_INIT_FN)(treskInitData* init);
typedef void* (*TRESK_SOC_INIT_FN)(treskSocRecord* record);
typedef int (*TRESK_SOC_READ_FN)(void* handle, char* buffer, int n);
typedef int (*TRESK_SOC_WRITE_FN)(void* handle, const char* buffer, int n);
typedef int (*TRESK_SOC_CLOSE_FN)(void* handle);
