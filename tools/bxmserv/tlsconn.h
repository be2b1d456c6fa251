// A session the server starts: it connects to a client that listens (as a
// scheduler in prompted mode does) over TLS and serves the client's session
// on that connection.  The server presents its certificate and checks the
// client's: issued by the CA of caFile, for the address connected to.
#pragma once
#include <string>
#include "config.h"

namespace bxms {

class Store;
class SrvLog;

struct TlsFiles {
  std::string caFile;    // PEM: the certificates that vouch for clients
  std::string certFile;  // PEM: the server's certificate
  std::string keyFile;   // PEM: its key, encrypted with keyPassword
  std::string keyPassword;
};

// Connects to address:port (within 5 s), shakes hands (within 10 s) and
// serves one session.  0 when the session ran (its end is logged), 1 with
// *why when there was none.
int serveTlsTo(Store& store, const ServerConfig& cfg, SrvLog& log, const std::string& address, int port,
               const TlsFiles& files, std::string* why);

}  // namespace bxms
