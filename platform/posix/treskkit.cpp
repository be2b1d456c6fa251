// The SSL kit stand-in "treskstub.dll" over the host's TLS library.
#include "win/treskkit.h"
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "orva/host.h"
#include "orvawin.h"

namespace {

// Runs the server side of TLS connections over the caller's own raw read and write routines.
// TreskInit reads and checks a PEM keyring and publishes a context, shared under a mutex; it must
// succeed before TreskSocInit, which finds that context, builds a Sock and performs the handshake.
// Reading, writing and closing then work on the Sock as their handle. OpenSSL reaches the socket
// through a custom BIO that carries the Sock, and drive() repeats an operation while TLS waits for
// the socket.
constexpr DWORD kMaxKeyring = 1 << 20;  // a keyring is a few kilobytes
constexpr int kWaitSliceMs = 500;

// init is not owned: after the build it only serves as the key by which TreskSocInit matches a
// record to this context.
struct Ctx {
  SSL_CTX* ctx = nullptr;
  const treskInitData* init = nullptr;
  ~Ctx() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

std::mutex gCtxM;
// The context of the last TreskInit.  Kept from the heap and never
// destroyed: the TLS library's own clean-up at exit runs before static
// destructors would.
std::shared_ptr<Ctx>& gCtx = *new std::shared_ptr<Ctx>;

// One connection's state. Its share of the context keeps that alive after a later TreskInit
// replaces gCtx. Nothing locks a Sock, so calls on one handle must come one at a time.
struct Sock {
  std::shared_ptr<Ctx> ctx;
  SSL* ssl = nullptr;
  SOCKET s = INVALID_SOCKET;
  treskRawReadFn rawRead = nullptr;
  treskRawWriteFn rawWrite = nullptr;
  ULONGLONG deadline = 0;  // 0: none
  bool timedOut = false;
  bool broken = false;     // the socket failed: no close notification
};

// ---- the keyring ----

struct Pem {
  std::string name;
  std::vector<unsigned char> der;
};

// The PEM blocks of the text; false when there is none or one is damaged.
bool pemBlocks(const std::string& text, std::vector<Pem>* out) {
  BIO* b = BIO_new_mem_buf(text.data(), (int)text.size());
  if (!b) return false;
  bool ok = true;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(b, &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      // The end of the text, or a damaged block.
      if (ERR_GET_REASON(e) != PEM_R_NO_START_LINE) ok = false;
      ERR_clear_error();
      break;
    }
    out->push_back(Pem{name, std::vector<unsigned char>(data, data + len)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(b);
  return ok && !out->empty();
}

// The keyring's text into *text: 0 or a TreskInit answer.
int readKeyring(const char* path, std::string* text) {
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? TRESK_KEYRING_NOT_FOUND : TRESK_KEYRING_OPEN;
  }
  DWORD high = 0;
  DWORD size = GetFileSize(h, &high);
  int rc = 0;
  // The low half of a valid size can equal INVALID_FILE_SIZE, so the last error decides.
  if (size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
    rc = TRESK_KEYRING_IO;
  } else if (high != 0 || size > kMaxKeyring) {
    rc = TRESK_KEYRING_FORMAT;
  } else {
    text->resize(size);
    DWORD got = 0;
    if (size > 0 && (!ReadFile(h, text->data(), size, &got, nullptr) || got != size)) rc = TRESK_KEYRING_IO;
  }
  CloseHandle(h);
  return rc;
}

// Owns its key and certificates, so an early return in parsing frees what was gathered. The
// context takes references of its own and outlives this.
struct Keyring {
  EVP_PKEY* key = nullptr;
  std::vector<X509*> certs;  // the kit's own first, then the trusted ones
  ~Keyring() {
    EVP_PKEY_free(key);
    for (X509* c : certs) X509_free(c);
  }
};

int parseKeyring(const std::string& text, const char* password, Keyring* k) {
  std::vector<Pem> blocks;
  if (!pemBlocks(text, &blocks)) return TRESK_KEYRING_FORMAT;
  const Pem* keyBlock = nullptr;
  // The key block may stand anywhere, but the order of the certificates counts: the first is the
  // kit's own, and the rest become trusted.
  for (const Pem& p : blocks) {
    if (p.name == "ENCRYPTED PRIVATE KEY") {
      if (keyBlock) return TRESK_KEYRING_FORMAT;  // one key only
      keyBlock = &p;
    } else if (p.name == "CERTIFICATE") {
      const unsigned char* q = p.der.data();
      X509* c = d2i_X509(nullptr, &q, (long)p.der.size());
      if (!c) return TRESK_KEYRING_FORMAT;
      k->certs.push_back(c);
    } else {
      // An unprotected key or anything else has no place in a keyring.
      return TRESK_KEYRING_FORMAT;
    }
  }
  if (!keyBlock || k->certs.empty()) return TRESK_KEYRING_FORMAT;
  const unsigned char* q = keyBlock->der.data();
  X509_SIG* sig = d2i_X509_SIG(nullptr, &q, (long)keyBlock->der.size());
  if (!sig) return TRESK_KEYRING_FORMAT;
  if (!password) password = "";
  PKCS8_PRIV_KEY_INFO* info = PKCS8_decrypt(sig, password, (int)strlen(password));
  X509_SIG_free(sig);
  if (!info) return TRESK_KEYRING_PASSWORD;
  k->key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!k->key) return TRESK_KEYRING_FORMAT;
  X509* own = k->certs.front();
  // The first failed check names the answer: an expired certificate with the wrong key reports
  // TRESK_CERT_EXPIRED.
  if (X509_NAME_entry_count(X509_get_subject_name(own)) == 0) return TRESK_BAD_NAME;
  if (X509_cmp_current_time(X509_get0_notAfter(own)) < 0) return TRESK_CERT_EXPIRED;
  if (X509_check_private_key(own, k->key) != 1) return TRESK_KEY_MISMATCH;
  return 0;
}

int buildContext(const treskInitData* init, Keyring& k, std::shared_ptr<Ctx>* out) {
  auto c = std::make_shared<Ctx>();
  c->init = init;
  c->ctx = SSL_CTX_new(TLS_server_method());
  if (!c->ctx) return TRESK_NO_MEMORY;
  SSL_CTX* x = c->ctx;
  SSL_CTX_set_min_proto_version(x, TLS1_2_VERSION);
  SSL_CTX_set_options(x, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // "ALL" is the kit's word for the library's default list and is not passed on. Another selection
  // gets the exclusions appended, and does not govern the TLS 1.3 suites, which OpenSSL sets by a
  // separate call.
  const char* sel = init->cipherSelection ? init->cipherSelection : "ALL";
  if (strcmp(sel, "ALL") != 0) {
    const std::string list = std::string(sel) + ":!aNULL:!eNULL:!EXPORT:!LOW:!MD5:!RC4:!DES:!3DES";
    if (SSL_CTX_set_cipher_list(x, list.c_str()) != 1) return TRESK_CIPHER_SPECS;
  }
  if (SSL_CTX_use_certificate(x, k.certs.front()) != 1 || SSL_CTX_use_PrivateKey(x, k.key) != 1)
    return TRESK_KEY_MISMATCH;
  X509_STORE* store = SSL_CTX_get_cert_store(x);
  // Starts at 1 because the kit's own certificate is no trust anchor. Each other one is used
  // twice: to verify the peer, and in the list of accepted issuers sent to it. A keyring holding
  // just its own certificate therefore accepts no peer.
  for (size_t i = 1; i < k.certs.size(); ++i) {
    if (X509_STORE_add_cert(store, k.certs[i]) != 1) return TRESK_NO_MEMORY;
    SSL_CTX_add_client_CA(x, k.certs[i]);
  }
  // The peer proves who it is with a certificate the keyring trusts.
  SSL_CTX_set_verify(x, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // With peer verification on, OpenSSL fails attempts to resume a session unless a context id is
  // set. The length leaves out the terminating zero: 9 bytes.
  static const unsigned char kSid[] = "treskstub";
  SSL_CTX_set_session_id_context(x, kSid, sizeof kSid - 1);
  SSL_CTX_set_timeout(x, (long)init->v3Timeout);
  *out = std::move(c);
  return 0;
}

// ---- the socket's byte path: the record's raw routines ----

// Waits until the socket is ready (2 readable, 1 writable): true, or false
// when it failed, was closed, or the deadline passed.
bool waitReady(Sock* k, int readWrite) {
  for (;;) {
    // With 1200 ms left the waits are 500, 500 and 200 ms; without a deadline they repeat until
    // the socket is ready or fails.
    int slice = kWaitSliceMs;
    if (k->deadline) {
      ULONGLONG now = GetTickCount64();
      if (now >= k->deadline) {
        k->timedOut = true;
        return false;
      }
      slice = (int)std::min<ULONGLONG>((ULONGLONG)kWaitSliceMs, k->deadline - now);
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(k->s, &set);
    timeval tv{slice / 1000, (slice % 1000) * 1000};
    int n = select(0, readWrite == 2 ? &set : nullptr, readWrite == 1 ? &set : nullptr, nullptr, &tv);
    if (n == SOCKET_ERROR) return false;
    if (n > 0) return true;
  }
}

int bioRead(BIO* b, char* buf, int n) {
  auto* k = static_cast<Sock*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!waitReady(k, 2)) {
    k->broken = true;
    return -1;
  }
  int r = k->rawRead(k->s, buf, n);
  if (r < 0) {
    // The retry flag turns into SSL_ERROR_WANT_READ, on which drive() waits and repeats. A -1
    // without it is final.
    if (WSAGetLastError() == WSAEWOULDBLOCK) {
      BIO_set_retry_read(b);
      return -1;
    }
    k->broken = true;
  } else if (r == 0) {
    k->broken = true;  // closed: nothing more can be sent either
  }
  return r;
}

int bioWrite(BIO* b, const char* buf, int n) {
  auto* k = static_cast<Sock*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  // Unlike bioRead this does not wait first: a full socket reports a retry, and drive() waits
  // until it is writable.
  int r = k->rawWrite(k->s, buf, n);
  if (r < 0) {
    if (WSAGetLastError() == WSAEWOULDBLOCK) {
      BIO_set_retry_write(b);
      return -1;
    }
    k->broken = true;
  }
  return r;
}

// OpenSSL flushes while it writes the handshake and gives up if that fails, so the flush must
// report success.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* bioMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* x = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tresk raw socket");
    if (x) {
      BIO_meth_set_write(x, bioWrite);
      BIO_meth_set_read(x, bioRead);
      BIO_meth_set_ctrl(x, bioCtrl);
    }
    return x;
  }();
  return m;
}

// Runs op until it is done or fails, waiting on the socket as TLS asks:
// op's result, or <= 0 with *err the TLS error.
template <class Op>
int drive(Sock* k, Op op, int* err) {
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, where an old entry would turn a wait
    // into SSL_ERROR_SSL.
    ERR_clear_error();
    int r = op();
    if (r > 0) return r;
    *err = SSL_get_error(k->ssl, r);
    // op is repeated with the same buffer and length, as SSL_write requires. A write may need to
    // read and a read to write, so both are tested whatever op is.
    if (*err == SSL_ERROR_WANT_READ && !k->broken && waitReady(k, 2)) continue;
    if (*err == SSL_ERROR_WANT_WRITE && !k->broken && waitReady(k, 1)) continue;
    return r;
  }
}

// ---- the entry points ----

int TreskInit(treskInitData* init) {
  if (DWORD e = hostFaultHit("TreskInit")) return (int)e;
  if (!init) return TRESK_NO_MEMORY;
  if (init->v2Timeout <= 0) return TRESK_BAD_V2_TIMEOUT;
  if (init->v3Timeout <= 0) return TRESK_BAD_V3_TIMEOUT;
  if (!init->keyringFile || !*init->keyringFile) return TRESK_KEYRING_NOT_FOUND;
  std::string text;
  int rc = readKeyring(init->keyringFile, &text);
  Keyring k;
  if (rc == 0) rc = parseKeyring(text, init->keyringPassword, &k);
  // Wiped on success and failure alike, before the string gives up its memory.
  OPENSSL_cleanse(text.data(), text.size());
  std::shared_ptr<Ctx> c;
  if (rc == 0) rc = buildContext(init, k, &c);
  ERR_clear_error();
  if (rc != 0) return rc;
  // Reached only on success, so a failed call leaves the former context in use. The lock covers
  // the swap, not the slow reading and building.
  std::lock_guard<std::mutex> g(gCtxM);
  gCtx = std::move(c);
  return 0;
}

void* TreskSocInit(treskSocRecord* rec) {
  if (!rec) return nullptr;
  if (DWORD e = hostFaultHit("TreskSocInit")) {
    rec->resultCode = (int32_t)e;
    return nullptr;
  }
  if (rec->handshakeType != TRESK_HANDSHAKE_SERVER) {
    rec->resultCode = TRESK_BAD_HANDSHAKE_TYPE;
    return nullptr;
  }
  std::shared_ptr<Ctx> ctx;
  {
    std::lock_guard<std::mutex> g(gCtxM);
    // Matched by address: a record whose initData is not the one given to the last successful
    // TreskInit finds no context.
    if (gCtx && gCtx->init == rec->initData) ctx = gCtx;
  }
  if (!ctx || !rec->rawRead || !rec->rawWrite) {
    rec->resultCode = TRESK_SOC_NO_CONTEXT;
    return nullptr;
  }
  auto* k = new (std::nothrow) Sock;
  BIO* bio = nullptr;
  if (k) {
    k->ctx = ctx;
    k->s = (SOCKET)(uint32_t)rec->socket;
    k->rawRead = rec->rawRead;
    k->rawWrite = rec->rawWrite;
    k->ssl = SSL_new(ctx->ctx);
    bio = bioMethod() ? BIO_new(bioMethod()) : nullptr;
  }
  // Until SSL_set_bio the BIO belongs to nobody else, so it is freed separately; later SSL_free
  // frees it too.
  if (!k || !k->ssl || !bio) {
    if (bio) BIO_free(bio);
    if (k && k->ssl) SSL_free(k->ssl);
    delete k;
    rec->resultCode = TRESK_NO_MEMORY;
    return nullptr;
  }
  BIO_set_data(bio, k);
  BIO_set_init(bio, 1);
  SSL_set_bio(k->ssl, bio, bio);
  // One limit for the whole handshake, not for each wait; it is lifted afterwards, so reads may
  // wait without end.
  k->deadline = GetTickCount64() + (ULONGLONG)TRESK_HANDSHAKE_SECONDS * 1000;
  int err = 0;
  int r = drive(k, [k] { return SSL_accept(k->ssl); }, &err);
  k->deadline = 0;
  if (r != 1) {
    rec->resultCode = k->timedOut ? TRESK_SOC_TIMEOUT : TRESK_SOC_HANDSHAKE;
    ERR_clear_error();
    SSL_free(k->ssl);
    delete k;
    return nullptr;
  }
  rec->resultCode = 0;
  return k;
}

int TreskSocRead(void* handle, char* buffer, int n) {
  auto* k = static_cast<Sock*>(handle);
  if (!k) return TRESK_BAD_HANDLE;
  if (hostFaultHit("TreskSocRead")) return TRESK_IO_FAILED;
  if (n <= 0) return 0;
  int err = 0;
  int r = drive(k, [&] { return SSL_read(k->ssl, buffer, n); }, &err);
  if (r > 0) return r;
  ERR_clear_error();
  if (err == SSL_ERROR_ZERO_RETURN) return 0;
  if (err == SSL_ERROR_SYSCALL && !k->broken) return 0;
  if (err == SSL_ERROR_SSL) {
    // After a fatal TLS error no notification may be sent, and this flag makes TreskSocClose leave
    // it out.
    k->broken = true;
    return TRESK_PROTOCOL_FAILED;
  }
  return k->broken && r == 0 ? 0 : TRESK_IO_FAILED;
}

int TreskSocWrite(void* handle, const char* buffer, int n) {
  auto* k = static_cast<Sock*>(handle);
  if (!k) return TRESK_BAD_HANDLE;
  if (hostFaultHit("TreskSocWrite")) return TRESK_IO_FAILED;
  if (n <= 0) return 0;
  int err = 0;
  int r = drive(k, [&] { return SSL_write(k->ssl, buffer, n); }, &err);
  if (r > 0) return r;
  ERR_clear_error();
  k->broken = true;
  return err == SSL_ERROR_SSL ? TRESK_PROTOCOL_FAILED : TRESK_IO_FAILED;
}

int TreskSocClose(void* handle) {
  auto* k = static_cast<Sock*>(handle);
  if (!k) return TRESK_BAD_HANDLE;
  if (!k->broken) {
    // The close notification only: the peer's answer is not waited for.
    k->deadline = GetTickCount64() + 1000;
    SSL_shutdown(k->ssl);
  }
  ERR_clear_error();
  // Freed before k, since the BIO inside holds a pointer to it.
  SSL_free(k->ssl);
  delete k;
  return 0;
}

}  // namespace

std::vector<HostExport> treskKitExports() {
  return {{"TreskInit", &TreskInit},
          {"TreskSocInit", &TreskSocInit},
          {"TreskSocRead", &TreskSocRead},
          {"TreskSocWrite", &TreskSocWrite},
          {"TreskSocClose", &TreskSocClose}};
}
