// TLS for tests, over the host's TLS library and BSD sockets.
#include "tlstest.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace orva::test::tls {

namespace {

// Takes over the BIO: the text is copied out before the free, because the memory p points at
// belongs to b.
std::string bioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, (size_t)n);
  BIO_free(b);
  return s;
}

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

EVP_PKEY* readKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), (int)pem.size());
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return k;
}

X509* readCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), (int)pem.size());
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return c;
}

// The context hands the certificate and its issuer to the extension code; "hash" is computed from
// the certificate's public key, so the key must be set before this is called. X509_add_ext stores
// a copy, which is why e is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (e) {
    X509_add_ext(cert, e, -1);
    X509_EXTENSION_free(e);
  }
}

// Without an issuer this makes a self-signed CA, with one an end certificate signed by the
// issuer's key. notBefore and notAfter are offsets from now in seconds, so -60 and 86400 give a
// certificate valid from a minute ago until tomorrow.
Cred make(const std::string& name, long notBefore, long notAfter, bool emptySubject, const Cred* issuer) {
  EVP_PKEY* key = newKey();
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the number below 2^63, so its signed DER form fits in eight bytes.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert), notAfter);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  if (!emptySubject)
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, (const unsigned char*)name.c_str(), -1, -1, 0);
  // For a CA these are aliases of cert and key, so the frees below run only when there is an
  // issuer.
  X509* issuerCert = issuer ? readCert(issuer->certPem) : cert;
  EVP_PKEY* issuerKey = issuer ? readKey(issuer->keyPem) : key;
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  if (issuer) {
    addExt(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert, issuerCert, NID_subject_alt_name, "IP:127.0.0.1");
    addExt(cert, issuerCert, NID_ext_key_usage, "serverAuth,clientAuth");
  } else {
    addExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(cert, cert, NID_subject_key_identifier, "hash");
  }
  // The signature covers the subject, dates, key and extensions, so it has to come after all of
  // them.
  X509_sign(cert, issuerKey, EVP_sha256());
  Cred c;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  c.certPem = bioText(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  c.keyPem = bioText(b);
  if (issuer) {
    X509_free(issuerCert);
    EVP_PKEY_free(issuerKey);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return c;
}

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Parses the plain key and writes it again as PKCS#8 under AES-256-CBC; the Cred itself is left
// unchanged.
std::string Cred::encryptedKeyPem(const std::string& password) const {
  EVP_PKEY* k = readKey(keyPem);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(b, k, EVP_aes_256_cbc(), password.data(), (int)password.size(), nullptr, nullptr);
  EVP_PKEY_free(k);
  return bioText(b);
}

std::string randomPassword() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char r[20];
  RAND_bytes(r, sizeof r);
  std::string s;
  // sizeof counts the terminating zero, so the divisor is 62 and the index runs from 0 to 61: byte
  // 200 gives 14, the letter O.
  for (unsigned char c : r) s += kChars[c % (sizeof kChars - 1)];
  return s;
}

Pki::Pki(const std::string& caName) : ca_(make(caName, -60, 86400, false, nullptr)) {}
Pki::~Pki() = default;

Cred Pki::issue(const std::string& name, long notBefore, long notAfter, bool emptySubject) const {
  return make(name, notBefore, notAfter, emptySubject, &ca_);
}

std::string keyring(const Cred& own, const std::string& password, const std::string& trustedPem) {
  return own.encryptedKeyPem(password) + own.certPem + trustedPem;
}

// ---- the client ----

struct Client::Impl {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Impl() { reset(); }
  // SSL_set_fd leaves the socket with the caller, so SSL_free does not close it and the close here
  // is needed. Setting the fields back to empty makes a second call harmless, as when close() is
  // followed by the destructor.
  void reset() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
    ssl = nullptr;
    ctx = nullptr;
    fd = -1;
  }
  // Waits as TLS asks; false past the deadline.
  bool wait(int err, long long deadline) {
    // The event follows what TLS asked for and not the caller's operation: a read may have to send
    // first, and a write may have to receive.
    short ev = err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    long long left = deadline - nowMs();
    if (left <= 0) return false;
    pollfd p{fd, ev, 0};
    return poll(&p, 1, (int)left) == 1;
  }
};

Client::Client() : p_(std::make_unique<Impl>()) {}
Client::~Client() = default;

// Starts by dropping an earlier connection, so one Client can be used again. The TCP connect may
// use the full timeout, and the handshake gets what is left until the deadline. A failure passes
// through fail, which puts the reason in *why and resets everything.
bool Client::connect(int port, const Cred* cred, const std::string& caPem, std::string* why, int timeoutMs) {
  p_->reset();
  const long long deadline = nowMs() + timeoutMs;
  auto fail = [&](const std::string& w) {
    char e[256] = "";
    ERR_error_string_n(ERR_get_error(), e, sizeof e);
    if (why) *why = w + (e[0] ? std::string(": ") + e : "");
    ERR_clear_error();
    p_->reset();
    return false;
  };
  // Non-blocking, so that each wait is a poll with a limit and not an endless system call.
  p_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (p_->fd < 0) return fail("no socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(p_->fd, (sockaddr*)&a, sizeof a) != 0) {
    pollfd pf{p_->fd, POLLOUT, 0};
    int soErr = 0;
    socklen_t sl = sizeof soErr;
    // A non-blocking connect normally reports EINPROGRESS. The socket turns writable on success
    // and on failure alike, so SO_ERROR has to tell which it was.
    if (errno != EINPROGRESS || poll(&pf, 1, timeoutMs) != 1 ||
        getsockopt(p_->fd, SOL_SOCKET, SO_ERROR, &soErr, &sl) != 0 || soErr != 0)
      return fail("cannot connect");
  }
  int one = 1;
  setsockopt(p_->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  p_->ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(p_->ctx, TLS1_2_VERSION);
  X509* ca = readCert(caPem);
  if (!ca) return fail("bad CA");
  X509_STORE_add_cert(SSL_CTX_get_cert_store(p_->ctx), ca);
  X509_free(ca);
  // Makes the handshake fail unless the server's certificate chains to caPem; the address set
  // below is part of the same check.
  SSL_CTX_set_verify(p_->ctx, SSL_VERIFY_PEER, nullptr);
  if (cred) {
    X509* c = readCert(cred->certPem);
    EVP_PKEY* k = readKey(cred->keyPem);
    // The context keeps references of its own, so both objects are freed whether or not this
    // worked; the free functions accept null.
    bool ok = c && k && SSL_CTX_use_certificate(p_->ctx, c) == 1 && SSL_CTX_use_PrivateKey(p_->ctx, k) == 1;
    X509_free(c);
    EVP_PKEY_free(k);
    if (!ok) return fail("bad credentials");
  }
  p_->ssl = SSL_new(p_->ctx);
  SSL_set_fd(p_->ssl, p_->fd);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(p_->ssl), "127.0.0.1");
  for (;;) {
    int r = SSL_connect(p_->ssl);
    if (r == 1) break;
    int err = SSL_get_error(p_->ssl, r);
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && p_->wait(err, deadline)) continue;
    return fail("handshake failed");
  }
  // TLS 1.3: the server's verdict on our certificate arrives with its first
  // record; a refused certificate shows at the first read.
  return true;
}

// Sends the rest after a partial write. A write that has to wait is repeated with the same pointer
// and length, as OpenSSL requires, because done moves only on success. False may come after part
// of the bytes went out.
bool Client::write(const std::string& bytes, int timeoutMs) {
  if (!p_->ssl) return false;
  const long long deadline = nowMs() + timeoutMs;
  size_t done = 0;
  while (done < bytes.size()) {
    int r = SSL_write(p_->ssl, bytes.data() + done, (int)(bytes.size() - done));
    if (r > 0) {
      done += (size_t)r;
      continue;
    }
    int err = SSL_get_error(p_->ssl, r);
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && p_->wait(err, deadline)) continue;
    ERR_clear_error();
    return false;
  }
  return true;
}

std::string Client::read(size_t n, int timeoutMs, bool* ended) {
  if (ended) *ended = false;
  std::string out;
  if (!p_->ssl) {
    if (ended) *ended = true;
    return out;
  }
  const long long deadline = nowMs() + timeoutMs;
  char buf[16384];
  while (out.size() < n) {
    // Asks for no more than is still missing, so bytes beyond n stay in the TLS layer for the next
    // call.
    int r = SSL_read(p_->ssl, buf, (int)std::min(sizeof buf, n - out.size()));
    if (r > 0) {
      out.append(buf, (size_t)r);
      continue;
    }
    int err = SSL_get_error(p_->ssl, r);
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && p_->wait(err, deadline)) continue;
    // After a timeout err still holds a WANT code, so *ended stays false. A close notification or
    // a broken connection gives another code and sets it.
    if (ended && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) *ended = true;
    ERR_clear_error();
    break;
  }
  return out;
}

void Client::close() {
  // Sends our notification without waiting for the peer's reply.
  if (p_->ssl) SSL_shutdown(p_->ssl);
  p_->reset();
}

void Client::drop() { p_->reset(); }

}  // namespace orva::test::tls
