// A client's byte stream as the test server's session reads it: framing
// (a long body read in growing steps), every verb reader of the sign-on
// layer, the sign-on state machine and the password transactions.  The
// first byte picks the server's settings.
#include <stdlib.h>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include "bxmem.h"
#include "config.h"
#include "des.h"
#include "session.h"
#include "srvverbs.h"
#include "store.h"

namespace {

class FuzzTransport : public bxms::Transport {
 public:
  FuzzTransport(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  int readExact(void* buf, size_t n, int) override {
    if (n_ - pos_ < n) {
      pos_ = n_;
      return bxms::TR_CLOSED;
    }
    std::memcpy(buf, d_ + pos_, n);
    pos_ += n;
    return bxms::TR_OK;
  }
  int writeAll(const void*, size_t) override { return bxms::TR_OK; }
  bool pause(int) override { return true; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

bxms::Store* store() {
  static bxms::Store* s = [] {
    bxmemInit();
    desInstallSeam();
    static char tmpl[] = "/tmp/fuzz-bxmserv-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
    });
    auto* st = new bxms::Store;
    if (st->open(std::string(tmpl) + "/store") != bxms::ST_OK) abort();
    bxms::NodeRecord n;
    n.name = "NODE1";
    bxms::srvKeyFromPassword("secret", CP_ASCII, n.key);
    n.registered = n.passwordSet = 1;
    st->addNode(n);
    return st;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bxms::Store* st = store();
  if (size == 0) return 0;
  bxms::ServerConfig cfg;
  uint8_t pick = data[0];
  cfg.authentication = pick & 1;
  cfg.registrationOpen = pick & 2;
  cfg.codePage = pick & 4 ? 22 : 21;
  cfg.getClientInfo = pick & 8;
  bxms::configApply(&cfg, "capabilities", pick & 16 ? "0,1,5,6,10" : pick & 32 ? "5" : "0,1,5,6");
  cfg.lockAfter = 0;  // keep the one node usable
  // A small largest verb, or the client's: both edges of the length check
  // and the stepwise reading of a long body.
  cfg.maxVerb = pick & 64 ? 1024 : 1048584;
  FuzzTransport io(data + 1, size - 1);
  bxms::Session s(*st, cfg, io, nullptr, 1, "fuzz");
  s.run();
  // The readers of the server's own transaction verbs on the raw bytes too.
  vbText a, b;
  uint8_t vote, reason;
  bxms::srvReadOpenReg(data + 1, size - 1, &a, &b);
  bxms::srvReadEndTxn(data + 1, size - 1, &vote, &reason);
  bxms::srvReadBeginTxn(data + 1, size - 1);
  // Sessions and faults rows must not pile up between inputs.
  st->sessionsClear();
  st->clearFaults(0, true);
  return 0;
}
