// The server's listeners for the client's other communication methods, each
// over the platform layer's stand-in of its network: NetBIOS sessions to a
// name, SPX connections to an IPX address, CPI-C conversations for a
// transaction program.  Kept apart from the TCP side because the layer's
// declarations share their names with the C library's sockets: this
// interface uses plain types only.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

namespace bxms {

// One connection of such a listener, served by one session thread.
class SideConn {
 public:
  virtual ~SideConn() = default;
  // Bytes read (> 0), 0 when the client ended the connection, -1 on a
  // failure, -2 when nothing came within timeoutMs.
  virtual long read(void* buf, size_t n, int timeoutMs) = 0;
  // 0 when all n bytes went out, -1 otherwise.
  virtual int write(const void* buf, size_t n) = 0;
  // From another thread: ends the connection, and a read or write in
  // progress with it.
  virtual void shut() = 0;
  virtual std::string peer() const = 0;
};

class SideListener {
 public:
  virtual ~SideListener() = default;
  // A new connection, or null when none came within ms.
  virtual std::unique_ptr<SideConn> accept(int ms) = 0;
  // "netbios NAME", "ipx NET:NODE:SOCKET", "cpic LU/TP": for the log.
  virtual std::string name() const = 0;
};

// The listeners: null with *error when the name or address cannot be
// taken.  NetBIOS: a name of at most 15 characters on adapter `lana`.  IPX:
// "NNNNNNNN:HHHHHHHHHHHH:SSSS", network, node and socket number in hex.
// CPI-C: the transaction program TP of the partner LU (both at most 17
// characters).
std::unique_ptr<SideListener> sideListenNetbios(const std::string& name, int lana, std::string* error);
std::unique_ptr<SideListener> sideListenIpx(const std::string& address, std::string* error);
std::unique_ptr<SideListener> sideListenCpic(const std::string& lu, const std::string& tp, std::string* error);

}  // namespace bxms
