// TLS for tests: certificates made at test time (a test CA and the
// certificates it issues, keys generated on the spot, never kept), keyring
// texts for the SSL kit, and a TLS client peer over loopback.
#pragma once
#include <memory>
#include <string>

namespace orva::test::tls {

// A certificate and its key, PEM.
struct Cred {
  std::string certPem;
  std::string keyPem;  // PKCS#8, not encrypted
  // The key encrypted with the password (PKCS#8, "ENCRYPTED PRIVATE KEY").
  std::string encryptedKeyPem(const std::string& password) const;
};

// A password of random letters and digits.
std::string randomPassword();

class Pki {
 public:
  explicit Pki(const std::string& caName = "ORVA test CA");
  ~Pki();
  const Cred& ca() const { return ca_; }
  // A certificate for `name` (common name; none with emptySubject) issued
  // by this CA, with the address 127.0.0.1, valid from now + notBefore to
  // now + notAfter seconds.
  Cred issue(const std::string& name, long notBefore = -60, long notAfter = 86400, bool emptySubject = false) const;

 private:
  Cred ca_;
};

// The kit's keyring text: the encrypted key, its certificate, then the
// trusted certificates.
std::string keyring(const Cred& own, const std::string& password, const std::string& trustedPem);

// A TLS client over loopback (every wait bounded).
class Client {
 public:
  Client();
  ~Client();
  // Connects to 127.0.0.1:port and shakes hands: presents cred (none when
  // null), trusts caPem and checks the server's certificate for 127.0.0.1.
  bool connect(int port, const Cred* cred, const std::string& caPem, std::string* why, int timeoutMs = 10000);
  bool write(const std::string& bytes, int timeoutMs = 10000);
  // Up to n bytes (exactly n unless the connection ended or the time ran
  // out); *ended when the peer ended the connection.
  std::string read(size_t n, int timeoutMs = 10000, bool* ended = nullptr);
  // The close notification, then the socket is closed.
  void close();
  // The socket is closed without a close notification.
  void drop();

 private:
  struct Impl;
  std::unique_ptr<Impl> p_;
};

}  // namespace orva::test::tls
