// NetBIOS over Unix domain stream sockets in the host directory (winnb.h).
//
// A name's endpoint accepts calls.  The caller sends its own 16-byte name;
// the listener answers 'A'.  On a session every message goes as a 4-byte
// little-endian length and its bytes; the length 0xFFFFFFFF is a hang-up.
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include "orva/host.h"
#include "pipesock.h"
#include "win/winnb.h"
#include "win/winsync.h"

namespace {

// Carries out the NetBIOS commands of an NCB on four adapters, each with a table of names and a
// table of sessions guarded by gM. Netbios hands the command to run, on the caller's thread or on
// a detached one. An adapter must be reset before it takes names; a call or a listen then needs
// one of those names and creates the session that send, receive and hang-up look up. Names and
// sessions are shared pointers, so a command waiting on a socket outside gM keeps its object alive
// after the tables drop it, and the gone flag tells it to stop.
constexpr int kAdapters = 4;
constexpr int kDefaultLimit = 16;
// Longest wait before the gone flag is looked at again, so an ended name or session is noticed
// within about 50 ms.
constexpr int kSliceMs = 50;
constexpr int kCallAnswerMs = 10000;
constexpr uint32_t kHangup = 0xFFFFFFFFu;

// The table, the sessions opened under the name and the commands in progress share it. The
// listening descriptor is closed with the last reference, so a listen that still polls it never
// sees the number closed and reused.
struct NbName {
  UCHAR bytes[NCBNAMSZ];
  int listenFd = -1;
  std::string path;
  std::atomic<bool> gone{false};
  // Counts session objects that still exist, not table entries: a session already taken out of the
  // table counts until its last user lets go.
  std::atomic<int> sessions{0};
  ~NbName() {
    if (listenFd >= 0) orva::psock::closeFd(listenFd);
  }
};
using NameP = std::shared_ptr<NbName>;

// Owns the connected descriptor. Ending a session only shuts the connection down; the close waits
// for the last reference.
struct NbSession {
  int fd = -1;
  NameP name;
  DWORD rtoMs = 0, stoMs = 0;
  // Receiving and sending lock separately, so a receive that waits for data does not hold up a
  // send on the same session.
  std::mutex rm, wm;
  uint32_t remaining = 0;  // bytes of the message being received (under rm)
  std::atomic<bool> gone{false};
  ~NbSession() {
    if (fd >= 0) orva::psock::closeFd(fd);
    if (name) name->sessions.fetch_sub(1);
  }
};
using SessP = std::shared_ptr<NbSession>;

struct Adapter {
  bool reset = false;
  int maxSessions = kDefaultLimit;
  int maxNames = kDefaultLimit;
  std::map<UCHAR, NameP> names;
  std::map<UCHAR, SessP> sessions;
  UCHAR nextNum = 2;
  UCHAR nextLsn = 1;
};

std::mutex gM;
Adapter gAdapters[kAdapters];

// Writing all 16 bytes as hex keeps zeros, blanks and slashes in a name out of the path: 'A'
// (0x41) becomes "41", and the file name is always 32 digits.
std::string endpoint(int lana, const UCHAR* name) {
  static const char kHex[] = "0123456789abcdef";
  std::string t = hostPath("netbios") + "/" + std::to_string(lana) + "/";
  for (int i = 0; i < NCBNAMSZ; ++i) {
    t += kHex[name[i] >> 4];
    t += kHex[name[i] & 15];
  }
  return t;
}

void dropSession(const SessP& s) {
  // The flag goes up before the shutdown, so a receive that the shutdown wakes inside waitIn
  // reports -1, ended here, and not a lost connection.
  s->gone.store(true);
  orva::psock::shutdownBoth(s->fd);
}

void dropName(const NameP& n) {
  n->gone.store(true);
  if (!n->path.empty()) ::unlink(n->path.c_str());
}

// Waits until fd is readable, the object is gone, or limitMs (0: none)
// passed.  1 readable, 0 timed out, -1 gone.
int waitIn(int fd, const std::atomic<bool>& gone, DWORD limitMs) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (gone.load()) return -1;
    int slice = kSliceMs;
    if (limitMs) {
      auto spent = (DWORD)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 start)
                       .count();
      if (spent >= limitMs) return 0;
      // The last slice is cut to the time left: a limit of 120 ms waits at most 50, 50 and then
      // about 20 ms.
      slice = (int)std::min<DWORD>(kSliceMs, limitMs - spent);
    }
    // A shutdown also makes the descriptor readable, so the flag is checked once more before data
    // is reported.
    if (orva::psock::waitReadable(fd, slice)) return gone.load() ? -1 : 1;
  }
}

// Exactly n bytes: 1, 0 at the end of the connection (or on an error), -1
// when the session was ended here.
int readExact(int fd, void* data, size_t n, const std::atomic<bool>& gone) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    // No time limit applies here: once a read has begun it ends with all n bytes, the end of the
    // connection or the gone flag.
    int w = waitIn(fd, gone, 0);
    if (w < 0) return -1;
    long r = orva::psock::recvSome(fd, p, n);
    if (r == 0) return 0;
    if (r < 0) {
      if (r == -EAGAIN || r == -EINTR) continue;
      return 0;
    }
    p += r;
    n -= (size_t)r;
  }
  return 1;
}

// The caller must hold gM. *rc is written only when null is returned.
Adapter* adapterOf(NCB* ncb, UCHAR* rc) {
  if (ncb->ncb_lana_num >= kAdapters) return *rc = NRC_BRIDGE, nullptr;
  Adapter* a = &gAdapters[ncb->ncb_lana_num];
  if (!a->reset) return *rc = NRC_ENVNOTDEF, nullptr;
  return a;
}

NameP findName(Adapter* a, const UCHAR* bytes) {
  for (auto& [num, n] : a->names)
    if (memcmp(n->bytes, bytes, NCBNAMSZ) == 0) return n;
  return nullptr;
}

UCHAR doReset(NCB* ncb) {
  if (ncb->ncb_lana_num >= kAdapters) return NRC_BRIDGE;
  std::lock_guard<std::mutex> g(gM);
  Adapter& a = gAdapters[ncb->ncb_lana_num];
  // Commands still waiting on these objects hold their own references and return once they see the
  // gone flag.
  for (auto& [lsn, s] : a.sessions) dropSession(s);
  for (auto& [num, n] : a.names) dropName(n);
  a.sessions.clear();
  a.names.clear();
  a.reset = true;
  // Byte 0 of ncb_callname carries the session limit and byte 2 the name limit; zero selects 16.
  a.maxSessions = ncb->ncb_callname[0] ? ncb->ncb_callname[0] : kDefaultLimit;
  a.maxNames = ncb->ncb_callname[2] ? ncb->ncb_callname[2] : kDefaultLimit;
  a.nextNum = 2;
  a.nextLsn = 1;
  return NRC_GOODRET;
}

UCHAR doAddName(NCB* ncb) {
  std::lock_guard<std::mutex> g(gM);
  UCHAR rc;
  Adapter* a = adapterOf(ncb, &rc);
  if (!a) return rc;
  if (ncb->ncb_name[0] == '*' || ncb->ncb_name[0] == 0) return NRC_NOWILD;
  if (findName(a, ncb->ncb_name)) return NRC_DUPNAME;
  if ((int)a->names.size() >= a->maxNames) return NRC_NAMTFUL;
  auto n = std::make_shared<NbName>();
  memcpy(n->bytes, ncb->ncb_name, NCBNAMSZ);
  const std::string dir = hostPath("netbios");
  ::mkdir(dir.c_str(), 0700);
  ::mkdir((dir + "/" + std::to_string(ncb->ncb_lana_num)).c_str(), 0700);
  n->path = endpoint(ncb->ncb_lana_num, ncb->ncb_name);
  if (n->path.size() > orva::psock::pathMax()) return NRC_SYSTEM;
  // A name another process holds answers its endpoint; one left by a
  // process that ended does not, and is taken over.
  int probe = orva::psock::connectTo(n->path);
  if (probe >= 0) {
    orva::psock::closeFd(probe);
    n->path.clear();
    return NRC_INUSE;
  }
  ::unlink(n->path.c_str());
  n->listenFd = orva::psock::listenOn(n->path);
  if (n->listenFd < 0) {
    n->path.clear();
    return NRC_INUSE;
  }
  UCHAR num = a->nextNum;
  while (a->names.count(num) || num < 2) ++num;
  // After number 255 this stores 0, and the next search passes over 0 and 1.
  a->nextNum = (UCHAR)(num + 1);
  a->names[num] = n;
  ncb->ncb_num = num;
  return NRC_GOODRET;
}

UCHAR doDelName(NCB* ncb) {
  std::lock_guard<std::mutex> g(gM);
  UCHAR rc;
  Adapter* a = adapterOf(ncb, &rc);
  if (!a) return rc;
  for (auto it = a->names.begin(); it != a->names.end(); ++it) {
    if (memcmp(it->second->bytes, ncb->ncb_name, NCBNAMSZ) != 0) continue;
    // This reference keeps the object alive after the erase, for dropName and the session count.
    NameP n = it->second;
    a->names.erase(it);
    dropName(n);
    // The name is deleted in both cases. NRC_ACTSES says that sessions opened under it still
    // exist; they go on, because dropName leaves them alone.
    return n->sessions.load() > 0 ? NRC_ACTSES : NRC_GOODRET;
  }
  return NRC_NOWILD;
}

// Registers a connected session; its number, or 0 when the table is full.
UCHAR addSession(Adapter* a, int fd, const NameP& name, NCB* ncb) {
  // Runs under gM. When 0 is returned the descriptor still belongs to the caller, which has to
  // close it.
  if ((int)a->sessions.size() >= a->maxSessions) return 0;
  UCHAR lsn = a->nextLsn;
  // The number is one byte and 0 is not a valid one: with 255 in use the search wraps to 0, skips
  // it and tries 1.
  for (int tries = 0; tries < 255 && (lsn == 0 || a->sessions.count(lsn)); ++tries) ++lsn;
  if (lsn == 0 || a->sessions.count(lsn)) return 0;
  a->nextLsn = (UCHAR)(lsn + 1);
  auto s = std::make_shared<NbSession>();
  s->fd = fd;
  s->name = name;
  name->sessions.fetch_add(1);
  // The NCB gives time limits in units of 500 ms: 6 becomes 3000 ms, and 0 means no limit.
  s->rtoMs = (DWORD)ncb->ncb_rto * 500;
  s->stoMs = (DWORD)ncb->ncb_sto * 500;
  a->sessions[lsn] = s;
  return lsn;
}

UCHAR doCall(NCB* ncb) {
  NameP own;
  std::string path;
  {
    std::lock_guard<std::mutex> g(gM);
    UCHAR rc;
    Adapter* a = adapterOf(ncb, &rc);
    if (!a) return rc;
    own = findName(a, ncb->ncb_name);
    if (!own) return NRC_ILLNN;
    // This early test only saves a useless connection. addSession tests again, since other
    // commands may fill the table while gM is released.
    if ((int)a->sessions.size() >= a->maxSessions) return NRC_LOCTFUL;
    path = endpoint(ncb->ncb_lana_num, ncb->ncb_callname);
  }
  if (path.size() > orva::psock::pathMax()) return NRC_NOCALL;
  int fd = orva::psock::connectTo(path);
  if (fd < 0) return NRC_NOCALL;
  // Only a listener of the host's own user gets the session.
  if (!orva::psock::peerIsSameUser(fd) || !orva::psock::sendAll(fd, ncb->ncb_name, NCBNAMSZ)) {
    orva::psock::closeFd(fd);
    return NRC_NOCALL;
  }
  char answer = 0;
  std::atomic<bool> never{false};
  if (waitIn(fd, own->gone, kCallAnswerMs) != 1 || readExact(fd, &answer, 1, never) != 1 || answer != 'A') {
    orva::psock::closeFd(fd);
    return own->gone.load() ? NRC_CMDCAN : NRC_NOCALL;
  }
  std::lock_guard<std::mutex> g(gM);
  UCHAR rc;
  Adapter* a = adapterOf(ncb, &rc);
  // The name may have been deleted or the adapter reset during the handshake, so both are checked
  // again before the session is registered.
  if (!a || own->gone.load()) {
    orva::psock::closeFd(fd);
    return a ? NRC_CMDCAN : rc;
  }
  UCHAR lsn = addSession(a, fd, own, ncb);
  if (!lsn) {
    orva::psock::closeFd(fd);
    return NRC_LOCTFUL;
  }
  ncb->ncb_lsn = lsn;
  return NRC_GOODRET;
}

UCHAR doListen(NCB* ncb) {
  NameP own;
  {
    std::lock_guard<std::mutex> g(gM);
    UCHAR rc;
    Adapter* a = adapterOf(ncb, &rc);
    if (!a) return rc;
    own = findName(a, ncb->ncb_name);
    if (!own) return NRC_ILLNN;
  }
  for (;;) {
    int w = waitIn(own->listenFd, own->gone, 0);
    if (w < 0) return NRC_CMDCAN;
    int fd = orva::psock::acceptFrom(own->listenFd);
    if (fd < 0) continue;
    UCHAR caller[NCBNAMSZ];
    // The wait for the caller's first byte ends after 10 seconds, and the listen then goes on to
    // the next caller.
    if (!orva::psock::peerIsSameUser(fd) || waitIn(fd, own->gone, kCallAnswerMs) != 1 ||
        readExact(fd, caller, NCBNAMSZ, own->gone) != 1) {
      orva::psock::closeFd(fd);
      continue;
    }
    // A '*' in the first byte accepts any caller; otherwise all 16 bytes must match.
    if (ncb->ncb_callname[0] != '*' && memcmp(caller, ncb->ncb_callname, NCBNAMSZ) != 0) {
      orva::psock::closeFd(fd);
      continue;
    }
    std::lock_guard<std::mutex> g(gM);
    UCHAR rc;
    Adapter* a = adapterOf(ncb, &rc);
    if (!a || own->gone.load()) {
      orva::psock::closeFd(fd);
      return a ? NRC_CMDCAN : rc;
    }
    UCHAR lsn = addSession(a, fd, own, ncb);
    if (!lsn) {
      orva::psock::closeFd(fd);
      return NRC_LOCTFUL;
    }
    // The answer goes out only once the session has its place in the table. If sending fails,
    // erasing the entry drops the last reference and so closes fd; closing it here too would close
    // it twice.
    if (!orva::psock::sendAll(fd, "A", 1)) {
      a->sessions.erase(lsn);
      continue;
    }
    // Written only on success, because the loop still needs the wanted name to compare later
    // callers.
    memcpy(ncb->ncb_callname, caller, NCBNAMSZ);
    ncb->ncb_lsn = lsn;
    return NRC_GOODRET;
  }
}

SessP findSession(NCB* ncb, UCHAR* rc) {
  std::lock_guard<std::mutex> g(gM);
  Adapter* a = adapterOf(ncb, rc);
  if (!a) return nullptr;
  auto it = a->sessions.find(ncb->ncb_lsn);
  if (it == a->sessions.end()) return *rc = NRC_SNUMOUT, nullptr;
  return it->second;
}

void forgetSession(NCB* ncb, const SessP& s) {
  std::lock_guard<std::mutex> g(gM);
  if (ncb->ncb_lana_num >= kAdapters) return;
  auto& m = gAdapters[ncb->ncb_lana_num].sessions;
  auto it = m.find(ncb->ncb_lsn);
  // The number may already belong to a newer session, for example after a reset, so the entry goes
  // only if it is still this one.
  if (it != m.end() && it->second == s) m.erase(it);
}

UCHAR doHangup(NCB* ncb) {
  UCHAR rc;
  SessP s = findSession(ncb, &rc);
  if (!s) return rc;
  {
    // Taking the write lock keeps the hang-up mark from landing inside a message that another
    // thread is sending.
    std::lock_guard<std::mutex> w(s->wm);
    uint32_t h = kHangup;
    orva::psock::sendAll(s->fd, &h, sizeof h);
  }
  forgetSession(ncb, s);
  dropSession(s);
  return NRC_GOODRET;
}

bool waitOut(int fd, DWORD limitMs);

UCHAR doSend(NCB* ncb) {
  UCHAR rc;
  SessP s = findSession(ncb, &rc);
  if (!s) return rc;
  if (!ncb->ncb_buffer && ncb->ncb_length) return NRC_BADDR;
  std::lock_guard<std::mutex> w(s->wm);
  // The limit covers the wait for room before the first byte. A timeout therefore leaves the
  // stream in step and the session usable.
  if (s->stoMs && !waitOut(s->fd, s->stoMs)) return NRC_CMDTMO;
  uint32_t len = ncb->ncb_length;
  if (!orva::psock::sendAll(s->fd, &len, sizeof len) ||
      (len && !orva::psock::sendAll(s->fd, ncb->ncb_buffer, len))) {
    // Part of the message may have gone out, and the peer could no longer find the next length, so
    // the session ends.
    forgetSession(ncb, s);
    dropSession(s);
    return NRC_SABORT;
  }
  return NRC_GOODRET;
}

UCHAR doRecv(NCB* ncb) {
  UCHAR rc;
  SessP s = findSession(ncb, &rc);
  if (!s) return rc;
  if (!ncb->ncb_buffer && ncb->ncb_length) return NRC_BADDR;
  std::lock_guard<std::mutex> r(s->rm);
  auto ended = [&](UCHAR code) {
    forgetSession(ncb, s);
    dropSession(s);
    ncb->ncb_length = 0;
    return code;
  };
  // A nonzero count means an earlier receive took only part of a message; this one goes on with
  // the rest and reads no new length.
  if (s->remaining == 0) {
    int w = waitIn(s->fd, s->gone, s->rtoMs);
    if (w < 0) return ended(NRC_SCLOSED);
    if (w == 0) {
      ncb->ncb_length = 0;
      return NRC_CMDTMO;
    }
    uint32_t len = 0;
    int got = readExact(s->fd, &len, sizeof len, s->gone);
    if (got <= 0) return ended(got < 0 ? NRC_SCLOSED : NRC_SABORT);
    if (len == kHangup) return ended(NRC_SCLOSED);
    s->remaining = len;
    if (len == 0) {
      ncb->ncb_length = 0;
      return NRC_GOODRET;
    }
  }
  // For a 100-byte message and a 40-byte buffer, three receives return 40, 40 and 20 bytes, the
  // first two with NRC_INCOMP.
  const uint32_t take = std::min<uint32_t>(s->remaining, ncb->ncb_length);
  if (take) {
    int got = readExact(s->fd, ncb->ncb_buffer, take, s->gone);
    if (got <= 0) return ended(got < 0 ? NRC_SCLOSED : NRC_SABORT);
  }
  s->remaining -= take;
  ncb->ncb_length = (WORD)take;
  return s->remaining ? NRC_INCOMP : NRC_GOODRET;
}

const char* faultName(UCHAR cmd) {
  switch (cmd) {
    case NCBRESET: return "NCBRESET";
    case NCBADDNAME: return "NCBADDNAME";
    case NCBDELNAME: return "NCBDELNAME";
    case NCBCALL: return "NCBCALL";
    case NCBLISTEN: return "NCBLISTEN";
    case NCBHANGUP: return "NCBHANGUP";
    case NCBSEND: return "NCBSEND";
    case NCBRECV: return "NCBRECV";
  }
  return nullptr;
}

UCHAR run(NCB* ncb) {
  const UCHAR cmd = ncb->ncb_command & (UCHAR)~ASYNCH;
  if (const char* f = faultName(cmd))
    if (DWORD e = hostFaultHit(f)) return (UCHAR)e;
  switch (cmd) {
    case NCBRESET: return doReset(ncb);
    case NCBADDNAME: return doAddName(ncb);
    case NCBDELNAME: return doDelName(ncb);
    case NCBCALL: return doCall(ncb);
    case NCBLISTEN: return doListen(ncb);
    case NCBHANGUP: return doHangup(ncb);
    case NCBSEND: return doSend(ncb);
    case NCBRECV: return doRecv(ncb);
  }
  return NRC_ILLCMD;
}

void complete(NCB* ncb, UCHAR rc) {
  // Both are copied first, because the owner may reuse the NCB as soon as it sees the final code.
  HANDLE ev = ncb->ncb_event;
  void (*post)(NCB*) = ncb->ncb_post;
  ncb->ncb_retcode = rc;
  // The release order makes the results written to the NCB visible to a thread that reads this
  // code with acquire order.
  __atomic_store_n(&ncb->ncb_cmd_cplt, rc, __ATOMIC_RELEASE);
  if (ev) SetEvent(ev);
  if (post) post(ncb);
}

}  // namespace

namespace {
bool waitOut(int fd, DWORD limitMs) { return orva::psock::waitWritable(fd, (int)limitMs); }
}  // namespace

UCHAR Netbios(PNCB ncb) {
  if (!ncb) return NRC_INVADDRESS;
  if (DWORD e = hostFaultHit("Netbios")) {
    ncb->ncb_retcode = ncb->ncb_cmd_cplt = (UCHAR)e;
    return (UCHAR)e;
  }
  if (ncb->ncb_command & ASYNCH) {
    // Must be set before the thread starts, or it could overwrite the final code of a fast
    // command.
    ncb->ncb_retcode = NRC_PENDING;
    __atomic_store_n(&ncb->ncb_cmd_cplt, (UCHAR)NRC_PENDING, __ATOMIC_RELEASE);
    // The NCB has to stay valid until the command completes; NRC_GOODRET here means only that it
    // was started.
    std::thread([ncb] { complete(ncb, run(ncb)); }).detach();
    return NRC_GOODRET;
  }
  UCHAR rc = run(ncb);
  ncb->ncb_retcode = ncb->ncb_cmd_cplt = rc;
  return rc;
}
