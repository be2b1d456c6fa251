// The SSL socket layer of TCP/IP method 13: the binding to the SSL kit
// "treskstub.dll" (loaded by name, its five entry points found by name), the
// process-wide SSL context and the SSL socket of each accepted connection.
//
// The kit is set up once per process from the keyring file "certkey.kyr" in
// the installation directory (the current option block's ds_dir; the bare
// name when that is empty) with the keyring password of this layer's
// setting.  There is no built-in password: until sslSetKeyringPassword is
// called the password is empty, and a keyring whose key it does not open is
// refused by the kit (answer 4).
//
// Record sizes on this 64-bit host (treskkit.h): the init record 32 bytes
// (20 with 32-bit pointers), the kit socket record 72 bytes (52), the SSL
// socket object 40 bytes (20); the allocation-failure messages name these
// sizes.
//
// Messages: traces under COMM; failures to the error log.
#pragma once
#include "orvawin.h"
#include "tcpip.h"
#include "win/treskkit.h"

#define SSL_KIT_LIBRARY "treskstub.dll"
#define SSL_KEYRING_FILE "certkey.kyr"
#define SSL_CIPHER_SELECTION "ALL"
#define SSL_V2_CIPHER_SPECS "24"
#define SSL_V3_CIPHER_SPECS "030609"
#define SSL_SESSION_TIMEOUT 100
#define SSL_PATH_BUFFER 255
#define SSL_RC_FAILED (-50)

// The kit's five entry points and its library.
struct treskBinding {
  struct {
    TRESK_INIT_FN TreskInit;
    TRESK_SOC_INIT_FN TreskSocInit;
    TRESK_SOC_READ_FN TreskSocRead;
    TRESK_SOC_WRITE_FN TreskSocWrite;
    TRESK_SOC_CLOSE_FN TreskSocClose;
  } funcs;
  HMODULE library;
};

// The process-wide SSL context.
struct SslGlobalObj {
  treskBinding kit;
  treskInitData* initData;
};

// One accepted connection's SSL socket.
struct SslSocketObj {
  int (*sslSocketRead)(SslSocketObj* obj, char* buffer, int n);
  int (*sslSocketWrite)(SslSocketObj* obj, const char* buffer, int n);
  void* next;                  // the word after these pointers (kitRecord)
  treskSocRecord* kitRecord;
  void* kitHandle;
};

// 0 when the kit is loaded and its five entry points bound, -1 otherwise
// (the binding cleared, the library unloaded).
int psTreskInit(treskBinding* kit);
// 0 with *out the function, 1 when the library has none of that name.
int GetDllProcAddress(HMODULE library, const char* name, FARPROC* out);

// Loads and sets up the kit; the process's context, or null.
SslGlobalObj* new_SslGlobalObj();
// Unloads the kit and frees the init record and its texts.  Null accepted.
void delete_SslGlobalObj(SslGlobalObj* obj);
// An SSL socket over the accepted socket, through the process's context:
// the handshake runs here.  Null on failure.
SslSocketObj* new_SslSocketObj(SOCKET s, tcpRawReadFn rawRead, tcpRawWriteFn rawWrite);
// Closes the kit socket and frees the object; null accepted.
void delete_SslSocketObj(SslSocketObj* obj);
// Bytes moved, or -50.
int sslSocketRead(SslSocketObj* obj, char* buffer, int n);
int sslSocketWrite(SslSocketObj* obj, const char* buffer, int n);

// The keyring password (null or "" for none); kept until replaced, cleared
// from memory when replaced.
void sslSetKeyringPassword(const char* password);

// The layer's entries for the TCP/IP method (its default SSL layer).
const tcpSslHooks* sslLayerHooks();
