// A session over TLS on a connection the server opens.
#include "tlsconn.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include "session.h"
#include "srvlog.h"
#include "store.h"

namespace bxms {

namespace {

// Opens a TCP connection to a listening client, takes the connecting side of TLS on it and runs
// one Session over the encrypted stream. serveTlsTo sets the order: context, socket, handshake,
// session record in the store, Session::run through a TlsTransport, then teardown. The socket is
// non-blocking, so handshake, reads and writes share one pattern: try the OpenSSL call, ask which
// readiness it wants, wait in waitFor against a fixed deadline, and retry. TlsTransport borrows
// the SSL object and the descriptor, which serveTlsTo frees.
constexpr int kConnectMs = 5000;
constexpr int kHandshakeMs = 10000;

// The steady clock keeps a running deadline correct when the system time is changed; its values
// mean something only as differences.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Takes the oldest queued error and drops the rest, because a stale entry would mislead a later
// SSL_get_error.
std::string tlsError() {
  char e[256] = "";
  ERR_error_string_n(ERR_get_error(), e, sizeof e);
  ERR_clear_error();
  return e;
}

// Waits as TLS asks for the connection; false past the deadline or on a
// failure.
bool waitFor(int fd, int tlsErr, int64_t deadline) {
  // The direction comes from TLS, not from the caller's operation: a write may first have to read,
  // and the reverse.
  short ev = tlsErr == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
  for (;;) {
    // Recomputed each round, so a poll cut short by a signal goes on with just the remaining time.
    int64_t left = deadline - nowMs();
    if (left <= 0) return false;
    pollfd p{fd, ev, 0};
    int r = poll(&p, 1, (int)std::min<int64_t>(left, 1 << 30));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

class TlsTransport : public Transport {
 public:
  TlsTransport(SSL* ssl, int fd, int sendTimeoutMs) : ssl_(ssl), fd_(fd), sendTimeoutMs_(sendTimeoutMs) {}
  // One deadline covers all n bytes, not each piece. After a timeout midway, the bytes already
  // taken are in buf and gone from the stream.
  int readExact(void* buf, size_t n, int timeoutMs) override {
    unsigned char* p = (unsigned char*)buf;
    const int64_t deadline = nowMs() + timeoutMs;
    while (n > 0) {
      int r = SSL_read(ssl_, p, (int)std::min<size_t>(n, 1 << 30));
      if (r > 0) {
        p += r;
        n -= (size_t)r;
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (waitFor(fd_, e, deadline)) continue;
        // waitFor returns false for both a timeout and a failed poll; the clock tells them apart.
        return nowMs() >= deadline ? TR_TIMEOUT : TR_ERROR;
      }
      ERR_clear_error();
      // SSL_ERROR_ZERO_RETURN is the peer's orderly close, after which our own shutdown may still
      // be sent; after the other errors that reach this line it must not be.
      broken_ = e != SSL_ERROR_ZERO_RETURN;
      return e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL ? TR_CLOSED : TR_ERROR;
    }
    return TR_OK;
  }
  int writeAll(const void* buf, size_t n) override {
    const unsigned char* p = (const unsigned char*)buf;
    const int64_t deadline = nowMs() + sendTimeoutMs_;
    while (n > 0) {
      // p and n change only after success, so a retry repeats the same buffer and length, as
      // OpenSSL requires of an unfinished write.
      int r = SSL_write(ssl_, p, (int)std::min<size_t>(n, 1 << 30));
      if (r > 0) {
        p += r;
        n -= (size_t)r;
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)) {
        if (waitFor(fd_, e, deadline)) continue;
        return nowMs() >= deadline ? TR_TIMEOUT : TR_ERROR;
      }
      ERR_clear_error();
      broken_ = true;
      return TR_ERROR;
    }
    return TR_OK;
  }
  bool pause(int ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
  }
  bool broken() const { return broken_; }

 private:
  SSL* ssl_;
  int fd_;
  int sendTimeoutMs_;
  bool broken_ = false;
};

// OpenSSL wants the length back and no terminator. A password that does not fit gives 0 instead of
// a shortened one.
int passwordOf(char* buf, int size, int, void* user) {
  const std::string* pw = static_cast<const std::string*>(user);
  if ((int)pw->size() > size) return 0;
  std::memcpy(buf, pw->data(), pw->size());
  return (int)pw->size();
}

// The context: TLS 1.2 and later, our certificate and key, the CA that
// vouches for clients.  Null with *why.
SSL_CTX* makeContext(const TlsFiles& f, std::string* why) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return *why = "no TLS context", nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  std::string pw = f.keyPassword;
  SSL_CTX_set_default_passwd_cb(ctx, passwordOf);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, &pw);
  bool ok = true;
  // The first failure ends the chain, so *why names the file at fault. The certificate goes first
  // so that loading the key also checks that the two belong together.
  if (SSL_CTX_use_certificate_file(ctx, f.certFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    *why = "cannot use the certificate '" + f.certFile + "': " + tlsError();
    ok = false;
  } else if (SSL_CTX_use_PrivateKey_file(ctx, f.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    *why = "cannot use the key '" + f.keyFile + "': " + tlsError();
    ok = false;
  } else if (SSL_CTX_load_verify_locations(ctx, f.caFile.c_str(), nullptr) != 1) {
    *why = "cannot use the CA file '" + f.caFile + "': " + tlsError();
    ok = false;
  }
  // The context outlives pw, so the pointer to it is withdrawn before pw goes out of scope.
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  for (char& c : pw) c = 0;
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // Without this a client-side handshake would succeed even if the peer's certificate failed
  // verification.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// Takes a dotted IPv4 address and looks up no names. The caller owns the returned non-blocking
// socket.
int connectTo(const std::string& address, int port, std::string* why) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return *why = "bad address '" + address + "'", -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return *why = std::string("no socket: ") + std::strerror(errno), -1;
  int rc = connect(fd, (sockaddr*)&a, sizeof a);
  // Writable means the attempt has ended, not that it worked; SO_ERROR holds the outcome. A
  // refused port gives ECONNREFUSED there, while a poll that runs out leaves soErr 0 and is
  // reported as ETIMEDOUT.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int soErr = 0;
    socklen_t l = sizeof soErr;
    if (poll(&p, 1, kConnectMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &l) == 0 && soErr == 0) rc = 0;
    else errno = soErr ? soErr : ETIMEDOUT;
  }
  if (rc != 0) {
    *why = "cannot reach " + address + " port " + std::to_string(port) + ": " + std::strerror(errno);
    // Closed after the message is built, since close may change errno.
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

int serveTlsTo(Store& store, const ServerConfig& cfg, SrvLog& log, const std::string& address, int port,
               const TlsFiles& files, std::string* why) {
  SSL_CTX* ctx = makeContext(files, why);
  if (!ctx) return 1;
  int fd = connectTo(address, port, why);
  if (fd < 0) {
    SSL_CTX_free(ctx);
    return 1;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // The client's certificate must be for the address it was reached at.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Has to be set before SSL_connect, which checks the certificate during the handshake.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, address.c_str()) != 1) X509_VERIFY_PARAM_set1_host(param, address.c_str(), 0);
  const int64_t deadline = nowMs() + kHandshakeMs;
  int rc = 0;
  for (;;) {
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int e = SSL_get_error(ssl, r);
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && waitFor(fd, e, deadline)) continue;
    long v = SSL_get_verify_result(ssl);
    *why = "TLS handshake with " + address + " port " + std::to_string(port) + " failed: " +
           (v != X509_V_OK ? X509_verify_cert_error_string(v) : tlsError());
    rc = 1;
    break;
  }
  if (rc == 0) {
    const std::string peer = address + ":" + std::to_string(port);
    // Begun after the handshake, so a failed one leaves no session in the store.
    int64_t id = store.sessionBegin((int64_t)getpid(), peer, (int64_t)time(nullptr));
    log.line("session %lld: TLS connection to %s (%s)", (long long)id, peer.c_str(), SSL_get_version(ssl));
    TlsTransport io(ssl, fd, cfg.sendTimeout * 1000);
    Session s(store, cfg, io, &log, id, peer);
    s.run();
    store.sessionEnd(id);
    // Sends our close notice without waiting for the peer's.
    if (!io.broken()) SSL_shutdown(ssl);
  }
  ERR_clear_error();
  SSL_free(ssl);
  // SSL_free leaves a descriptor given through SSL_set_fd open.
  close(fd);
  SSL_CTX_free(ctx);
  return rc;
}

}  // namespace bxms
