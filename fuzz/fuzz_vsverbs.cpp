// The virtual server reads outside input twice: the verbs a client sends
// over the channel, and the verb stream of a backup-set volume file.  The
// first input byte picks one; the rest is the client's stream (parsed by
// the session manager) or the volume (read by the backup-set reader and
// served through a no-query restore).  Nothing may be read or written
// outside what arrived, and every run must end.
#include <cstdint>
#include <cstring>
#include <string>
#include "bxmem.h"
#include "commobj.h"
#include "mempool.h"
#include "orvawin.h"
#include "pvrsess.h"
#include "psthread.h"
#include "scriptcomm.h"
#include "vsmgr.h"
#include "vssess.h"

namespace {

std::string be16(unsigned v) { return std::string{(char)(v >> 8), (char)v}; }

// A client that signs on and asks for a no-query restore of everything;
// it names the volume when asked and declines any further one.
std::string restoreClient() {
  std::string id = std::string("\x00\x04\x1D\xA5", 4);
  std::string so(42, '\0');
  so.replace(0, 4, be16(42) + "\x1A\xA5");
  std::string se(33, '\0');
  se.replace(0, 4, be16(33) + "\x1B\xA5");
  std::string nqr(105 + 3, '\0');
  nqr.replace(0, 12, std::string("\x00\x00\x08\xA5\x00\x00\x16\x00\x00\x00\x00\x6C", 12));
  nqr[34] = 5;
  nqr.replace(37, 2, be16(1));  // file space "*"
  nqr.replace(39, 2, be16(1));
  nqr.replace(41, 2, be16(1));  // high-level "*"
  nqr.replace(43, 2, be16(2));
  nqr.replace(45, 2, be16(1));  // low-level "*"
  nqr.replace(105, 3, "***");
  return id + so + se + nqr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    psThreadInit(1);
    bxmemInit();
    mpInit();
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const bool volumeMode = data[0] & 1;
  std::string rest((const char*)data + 1, size - 1);
  int pool = mpCreate(8);
  if (pool == MEMPOOL_INVALID) return 0;
  scriptComm sc;
  commObj* c = new_CommObj(pool);
  if (c && commLoad(c, COMM_SCRIPTED) == 0) {
    scriptCommAttach(c, &sc);
    commOpen(c);
    if (volumeMode) {
      HANDLE h = CreateFileA("C:\\fuzz.vol", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        DWORD put = 0;
        WriteFile(h, rest.data(), (DWORD)rest.size(), &put, nullptr);
        CloseHandle(h);
      }
      sc.input = restoreClient();
      sc.onSend = [](scriptComm& s, const std::string& flushed) {
        for (size_t at = 0; at + 4 <= flushed.size();) {
          const unsigned char* p = (const unsigned char*)flushed.data() + at;
          size_t len = p[2] == 8 && at + 12 <= flushed.size() ? ((size_t)p[10] << 8 | p[11]) : ((size_t)p[0] << 8 | p[1]);
          if (len < 4) break;
          if (p[2] == 8 && p[5] == 1 && p[6] == 0 && p[7] == 0) {
            std::string name = "C:\\fuzz.vol";
            std::string r(38, '\0');
            r.replace(0, 12, std::string("\x00\x00\x08\xA5\x00\x01\x00\x01\x00\x00", 10) + be16((unsigned)(38 + name.size())));
            r[12] = 1;
            r[13] = 1;
            r.replace(16, 2, be16((unsigned)name.size()));
            s.input += r + name;
          } else if (p[2] == 9) {
            s.input += std::string("\x00\x05\x56\xA5\x02", 5);
          } else if (p[2] == 8 && p[6] == 0x17) {
            s.input += std::string("\x00\x04\x14\xA5", 4);
          } else if (p[2] == 19) {
            s.input += std::string("\x00\x06\x13\xA5\x01\x00", 6);
          }
          at += len;
        }
      };
    } else {
      sc.input = rest;
    }
    {
      vssess s(c);
      s.sessInit();
      s.setOpened();
      DccVirtualServerCU cu;
      vsSessionManager(&cu, &s);
    }
  }
  mpDestroy(pool);
  return 0;
}
