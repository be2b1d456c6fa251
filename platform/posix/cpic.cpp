// CPI-C conversations over Unix domain stream sockets in the host directory
// (wincpic.h).  On a conversation every item goes as a type byte and a
// 4-byte little-endian length, then the bytes of a record: 'D' a data
// record, 'T' the send permission, 'E' a normal and 'A' an abnormal end,
// 'X' a send error from the partner, 'P' the end of the records it purges.
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "builtin.h"
#include "orva/host.h"
#include "pipesock.h"
#include "win/wincpic.h"
#include "win/winsync.h"

namespace {

// Maps 8-byte conversation ids to shared Conv objects and turns the CPI-C calls into state checks
// plus typed items on a socket. A conversation starts either with cminit, the name setters and
// cmallc, which connects to the socket file of the LU and TP, or with cmaccp on the socket that
// WinCPICServeTP listens on. The connecting side begins in send state, the accepting side in
// receive state, and a 'T' item passes the permission across. A non-blocking cmallc or cmrcv may
// go on in a worker thread, whose result cmwait collects. gM guards the maps and the served
// socket, Conv::m belongs to one conversation, and no call holds both at once.
constexpr int kSliceMs = 50;

// Shared by the maps, by the calls in progress and by the worker's lambda, so a conversation that
// one thread ends stays alive until the last user lets go of it.
struct Conv {
  std::mutex m;
  // Stays -1 until cmallc or cmaccp has a connection. endConv only shuts it down; the destructor
  // closes it.
  int fd = -1;
  std::string lu, tp, mode;
  CM_INT32 state = CM_INITIALIZE_STATE;
  CM_INT32 procMode = CM_BLOCKING, sendType = CM_BUFFER_DATA, convType = CM_MAPPED_CONVERSATION;
  CM_INT32 returnControl = 0, syncLevel = CM_NONE, deallocType = CM_DEALLOCATE_SYNC_LEVEL;
  HANDLE event = nullptr;
  std::thread worker;
  // Set when a call goes to the worker and cleared by cmwait, not by the worker's end. While it is
  // set, cmallc, cmsend and cmrcv answer CM_PROGRAM_STATE_CHECK.
  bool outstanding = false;
  CM_INT32 outRc = 0;
  uint32_t recRemaining = 0;  // bytes of the record being received
  bool purging = false;       // records before the partner's 'P' are dropped
  // Atomic because getExact polls it without m while another thread may be ending the
  // conversation.
  std::atomic<bool> gone{false};
  ~Conv() {
    // The last holder may be the worker itself, at its end.
    if (worker.joinable()) {
      // A thread can't join itself, and destroying a std::thread that is still joinable terminates
      // the program, so the worker detaches its own handle.
      if (worker.get_id() == std::this_thread::get_id()) worker.detach();
      else worker.join();
    }
    if (fd >= 0) orva::psock::closeFd(fd);
  }
};
using ConvP = std::shared_ptr<Conv>;

std::mutex gM;
std::map<uint64_t, ConvP> gConvs;
std::map<uint64_t, HANDLE> gEndedEvents;  // events of ended conversations
std::map<uint64_t, ConvP> gEndedWaits;    // ended while a call was outstanding: cmwait still collects it
// Counts up under gM for both cminit and cmaccp, so a new conversation doesn't take the id of an
// ended one that still has an entry in gEndedEvents or gEndedWaits.
uint64_t gNextId = 0x4350494300000001ull;
int gStarted = 0;
// The served TP of this process.
int gServeFd = -1;
std::string gServePath;

// The id is the raw bytes of the counter, written with memcpy in cminit and cmaccp and read back
// the same way, so the caller's buffer needs no alignment.
uint64_t idOf(const unsigned char* id) {
  uint64_t v;
  memcpy(&v, id, 8);
  return v;
}

// Returns its own reference, so the conversation outlives the release of gM even if another thread
// ends it meanwhile. Null stands for a null, unknown or ended id.
ConvP find(const unsigned char* id) {
  if (!id) return nullptr;
  std::lock_guard<std::mutex> g(gM);
  auto it = gConvs.find(idOf(id));
  return it == gConvs.end() ? nullptr : it->second;
}

// A configured fault code becomes the call's return code, and the caller must return at once when
// this is true.
bool fault(const char* name, CM_INT32* rc) {
  if (DWORD e = hostFaultHit(name)) {
    if (rc) *rc = (CM_INT32)e;
    return true;
  }
  return false;
}

std::string hex(const std::string& s) {
  static const char k[] = "0123456789abcdef";
  std::string t;
  for (unsigned char c : s) {
    t += k[c >> 4];
    t += k[c & 15];
  }
  return t;
}

std::string upper(std::string s) {
  for (char& c : s) c = (char)toupper((unsigned char)c);
  return s;
}

// LU names match in any case, TP names only exactly. Hex keeps characters such as '/' out of the
// path: "Lu1" becomes "LU1" and then "4c5531".
std::string luDir(const std::string& lu) { return hostPath("cpic") + "/" + hex(upper(lu)); }
std::string tpPath(const std::string& lu, const std::string& tp) { return luDir(lu) + "/" + hex(tp); }

// Ends the conversation here: its socket closed, its id gone, its event
// kept for WinCPICExtractEvent.
void endConv(const unsigned char* id, const ConvP& c) {
  // Must come before the shutdown: a receive that the shutdown wakes reads this flag to tell an
  // end on this side from a lost partner.
  c->gone.store(true);
  // Not closed here, since a worker may still be using the descriptor, and a closed number could
  // be handed out again for another file.
  if (c->fd >= 0) orva::psock::shutdownBoth(c->fd);
  c->state = CM_RESET_STATE;
  std::lock_guard<std::mutex> g(gM);
  auto it = gConvs.find(idOf(id));
  // cmdeal and the receive it interrupts both come through here; the second finds no entry and
  // leaves the maps alone. The caller's own reference keeps the erase from destroying the Conv
  // under gM.
  if (it != gConvs.end() && it->second == c) {
    if (c->event) gEndedEvents[idOf(id)] = c->event;
    if (c->outstanding) gEndedWaits[idOf(id)] = c;
    gConvs.erase(it);
  }
}

// An item, and a second one without data after it (0: none), in one write.
bool putItem(Conv& c, char type, const void* data, uint32_t len, char then = 0) {
  // A 300-byte record gets the header 'D', 2C, 01, 00, 00. With 'T' to follow, 5 + 300 + 5 = 310
  // bytes go out together, which lets the partner's receive report data and permission in one
  // call.
  unsigned char h[5] = {(unsigned char)type, (unsigned char)len, (unsigned char)(len >> 8), (unsigned char)(len >> 16),
                        (unsigned char)(len >> 24)};
  std::vector<unsigned char> out(h, h + 5);
  if (len) out.insert(out.end(), (const unsigned char*)data, (const unsigned char*)data + len);
  if (then) {
    const unsigned char t[5] = {(unsigned char)then, 0, 0, 0, 0};
    out.insert(out.end(), t, t + 5);
  }
  return orva::psock::sendAll(c.fd, out.data(), out.size());
}

// Exactly n bytes, waiting (the conversation ending here stops it): true,
// or false at the end of the connection.
bool getExact(Conv& c, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    if (c.gone.load()) return false;
    // Waits in slices of kSliceMs so that gone is looked at again about every 50 ms even when the
    // partner sends nothing.
    if (!orva::psock::waitReadable(c.fd, kSliceMs)) continue;
    long r = orva::psock::recvSome(c.fd, p, n);
    if (r == 0) return false;
    if (r < 0) {
      // Neither means the connection is lost, so the loop waits again with p and n unchanged.
      if (r == -EAGAIN || r == -EINTR) continue;
      return false;
    }
    p += r;
    n -= (size_t)r;
  }
  return true;
}

// The next item's header when one has arrived whole, without taking it.
bool peekItem(Conv& c, char* type) {
  unsigned char h[5];
  long r = orva::psock::peekSome(c.fd, h, 5);
  // A header that has arrived in part counts as none. Its bytes stay queued for a later getHeader.
  if (r < 5) return false;
  *type = (char)h[0];
  return true;
}

bool getHeader(Conv& c, char* type, uint32_t* len) {
  unsigned char h[5];
  if (!getExact(c, h, 5)) return false;
  *type = (char)h[0];
  *len = (uint32_t)h[1] | (uint32_t)h[2] << 8 | (uint32_t)h[3] << 16 | (uint32_t)h[4] << 24;
  return true;
}

bool skip(Conv& c, uint32_t n) {
  unsigned char b[4096];
  while (n > 0) {
    // Reads in pieces no larger than the buffer: 10000 bytes go as 4096, 4096 and 1808.
    uint32_t k = std::min<uint32_t>(n, sizeof b);
    if (!getExact(c, b, k)) return false;
    n -= k;
  }
  return true;
}

// These are the caller's own pointers. When the receive runs on the worker they are written after
// cmrcv has returned, so they must stay valid until cmwait has collected the result.
struct RecvArgs {
  unsigned char* buffer;
  CM_INT32 requested;
  CM_INT32* dataReceived;
  CM_INT32* receivedLength;
  CM_INT32* statusReceived;
  CM_INT32* rts;
};

// The blocking receive: the conversation's return code.  Runs without c.m
// (one receive at a time, by the rules of the conversation).
CM_INT32 receive(const unsigned char* id, const ConvP& cp, const RecvArgs& a) {
  Conv& c = *cp;
  *a.dataReceived = CM_NO_DATA_RECEIVED;
  *a.receivedLength = 0;
  *a.statusReceived = CM_NO_STATUS_RECEIVED;
  if (a.rts) *a.rts = CM_REQ_TO_SEND_NOT_RECEIVED;
  for (;;) {
    if (c.recRemaining > 0) {
      // Hands out at most the requested size and keeps the rest for later calls. A 300-byte record
      // read 100 at a time gives 100 incomplete, 100 incomplete, 100 complete. A negative size
      // counts as 0.
      const uint32_t k = std::min<uint32_t>(c.recRemaining, (uint32_t)std::max<CM_INT32>(a.requested, 0));
      if (k && !getExact(c, a.buffer, k)) break;
      c.recRemaining -= k;
      *a.receivedLength = (CM_INT32)k;
      *a.dataReceived = c.recRemaining ? CM_INCOMPLETE_DATA_RECEIVED : CM_COMPLETE_DATA_RECEIVED;
      char next;
      // A 'T' that is already here is reported together with the end of the record. If it hasn't
      // arrived, the next receive reports it alone.
      if (!c.recRemaining && peekItem(c, &next) && next == 'T') {
        char t;
        uint32_t l;
        getHeader(c, &t, &l);
        *a.statusReceived = CM_SEND_RECEIVED;
        c.state = CM_SEND_STATE;
      }
      return CM_OK;
    }
    char type;
    uint32_t len;
    if (!getHeader(c, &type, &len)) break;
    // After cmserr, records that the partner sent before it noticed the 'X' are still on the way.
    // They are read off the stream and dropped until its 'P' arrives.
    if (c.purging) {
      if (type == 'P') c.purging = false;
      else if (type == 'D' && !skip(c, len)) break;
      continue;
    }
    switch (type) {
      case 'D':
        c.recRemaining = len;
        // An empty record must be reported now, because a recRemaining of 0 can't mark it as
        // pending for the next pass.
        if (len == 0) {
          *a.dataReceived = CM_COMPLETE_DATA_RECEIVED;
          return CM_OK;
        }
        // The record has been announced but none of it taken; recRemaining keeps its length for
        // the next call. With a positive size the loop goes round and the branch above reads the
        // data.
        if (a.requested <= 0) {
          *a.dataReceived = CM_INCOMPLETE_DATA_RECEIVED;
          return CM_OK;
        }
        continue;
      case 'T':
        *a.statusReceived = CM_SEND_RECEIVED;
        c.state = CM_SEND_STATE;
        return CM_OK;
      case 'E':
        endConv(id, cp);
        return CM_DEALLOCATED_NORMAL;
      case 'A':
        endConv(id, cp);
        return CM_DEALLOCATED_ABEND;
      default:
        if (!skip(c, len)) break;
        continue;
    }
  }
  // Read before endConv, which sets gone itself; afterwards a lost partner would look like an end
  // made on this side.
  const bool here = c.gone.load();
  endConv(id, cp);
  return here ? CM_DEALLOCATED_ABEND : CM_RESOURCE_FAILURE_NO_RETRY;
}

// Runs the call on the conversation's worker: CM_OPERATION_INCOMPLETE now,
// the result through cmwait and the event.
template <class F>
CM_INT32 startOutstanding(const ConvP& c, F fn) {
  // Callers hold c->m and have checked that outstanding is false. cmwait moves the thread out
  // before it clears that flag, so no running worker is left to join here; one would need c->m to
  // finish.
  if (c->worker.joinable()) c->worker.join();
  c->outstanding = true;
  c->outRc = CM_OPERATION_INCOMPLETE;
  c->worker = std::thread([c, fn] {
    CM_INT32 rc = fn();
    HANDLE ev;
    {
      // Waits until the starting call has released m, so the caller sees CM_OPERATION_INCOMPLETE
      // before the event fires. The event is read only now, so one set while the call was running
      // still counts.
      std::lock_guard<std::mutex> g(c->m);
      c->outRc = rc;
      ev = c->event;
    }
    if (ev) SetEvent(ev);
  });
  return CM_OPERATION_INCOMPLETE;
}

// Called without c->m, because connecting may take time and the lock is taken at the end. Each
// failure has its own code: no LU directory, no socket file for the TP, or a file that nobody
// answers on.
CM_INT32 allocate(const ConvP& c) {
  struct stat st;
  if (c->lu.empty() || c->tp.empty()) return CM_PROGRAM_PARAMETER_CHECK;
  if (::stat(luDir(c->lu).c_str(), &st) != 0) return CM_ALLOCATE_FAILURE_NO_RETRY;
  const std::string path = tpPath(c->lu, c->tp);
  // Hex doubles the length of the names, so a long TP name can exceed what a socket address holds.
  // No such TP can be served either, as WinCPICServeTP applies the same limit.
  if (path.size() > orva::psock::pathMax()) return CM_TPN_NOT_RECOGNIZED;
  if (::stat(path.c_str(), &st) != 0) return CM_TPN_NOT_RECOGNIZED;
  int fd = orva::psock::connectTo(path);
  if (fd < 0) return CM_ALLOCATE_FAILURE_RETRY;
  if (!orva::psock::peerIsSameUser(fd)) {
    orva::psock::closeFd(fd);
    return CM_SECURITY_NOT_VALID;
  }
  // The descriptor and the send state appear together under the lock, so a call in send state
  // finds a connected socket.
  std::lock_guard<std::mutex> g(c->m);
  c->fd = fd;
  c->state = CM_SEND_STATE;
  return CM_OK;
}

bool inputOk(const unsigned char* id, CM_INT32* rc) { return id && rc; }

// A characteristic that may be set only before the allocation.
template <class F>
void setChar(const char* name, unsigned char* id, CM_INT32* value, CM_INT32* rc, bool initOnly, F apply) {
  if (!inputOk(id, rc) || !value) return;
  if (fault(name, rc)) return;
  ConvP c = find(id);
  if (!c) return void(*rc = CM_PROGRAM_PARAMETER_CHECK);
  std::lock_guard<std::mutex> g(c->m);
  // Characteristics that must match the allocated conversation are frozen once it leaves the
  // initialize state; the others may change between calls.
  if (initOnly && c->state != CM_INITIALIZE_STATE) return void(*rc = CM_PROGRAM_STATE_CHECK);
  *rc = apply(*c, *value);
}

void setName(const char* name, unsigned char* id, const unsigned char* text, CM_INT32* len, CM_INT32* rc, int lo,
             int hi, std::string Conv::*field) {
  if (!inputOk(id, rc) || !len) return;
  if (fault(name, rc)) return;
  ConvP c = find(id);
  if (!c) return void(*rc = CM_PROGRAM_PARAMETER_CHECK);
  std::lock_guard<std::mutex> g(c->m);
  if (c->state != CM_INITIALIZE_STATE) return void(*rc = CM_PROGRAM_STATE_CHECK);
  // The length is checked before trailing blanks are cut, so an all-blank LU name passes and is
  // stored empty; allocate then refuses it. "PAYTP   " with length 8 is stored as "PAYTP".
  if (*len < lo || *len > hi || (*len > 0 && !text)) return void(*rc = CM_PROGRAM_PARAMETER_CHECK);
  std::string v(reinterpret_cast<const char*>(text), (size_t)*len);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  (*c).*field = v;
  *rc = CM_OK;
}

void getName(const char* name, unsigned char* id, unsigned char* out, CM_INT32* len, CM_INT32* rc,
             std::string Conv::*field) {
  if (!inputOk(id, rc) || !len || !out) return;
  if (fault(name, rc)) return;
  ConvP c = find(id);
  if (!c) return void(*rc = CM_PROGRAM_PARAMETER_CHECK);
  std::lock_guard<std::mutex> g(c->m);
  const std::string& v = (*c).*field;
  // The name goes out without a terminating NUL; *len receives its length and isn't read on entry.
  memcpy(out, v.data(), v.size());
  *len = (CM_INT32)v.size();
  *rc = CM_OK;
}

// The caller holds gM. Clearing both values makes a second call do nothing.
void closeServe() {
  if (gServeFd >= 0) orva::psock::closeFd(gServeFd);
  if (!gServePath.empty()) ::unlink(gServePath.c_str());
  gServeFd = -1;
  gServePath.clear();
}

}  // namespace

extern "C" {

int WinCPICStartup(WORD version, WCPICDATA* data) {
  if (DWORD e = hostFaultHit("WinCPICStartup")) return (int)e;
  if (!data) return WCPICINVALID;
  // The low byte is the major version, so 1.0 and 1.1 are both accepted and answered with 1.0. A
  // refused startup isn't counted.
  if (LOBYTE(version) != 1) return WCPICVERNOTSUPPORTED;
  memset(data, 0, sizeof *data);
  data->wVersion = MAKEWORD(1, 0);
  snprintf(data->szDescription, sizeof data->szDescription, "CPI-C over host sockets");
  std::lock_guard<std::mutex> g(gM);
  ++gStarted;
  return 0;
}

BOOL WinCPICCleanup() {
  if (hostFaultHit("WinCPICCleanup")) return FALSE;
  std::lock_guard<std::mutex> g(gM);
  // Only balances WinCPICStartup; conversations stay open, and the other calls don't look at the
  // count.
  if (gStarted <= 0) return FALSE;
  --gStarted;
  return TRUE;
}

void WinCPICSetEvent(unsigned char* id, HANDLE event, CM_INT32* rc) {
  if (!inputOk(id, rc) || fault("WinCPICSetEvent", rc)) return;
  ConvP c = find(id);
  if (!c) return void(*rc = CM_PROGRAM_PARAMETER_CHECK);
  std::lock_guard<std::mutex> g(c->m);
  // Signalled when a call on the worker completes. A null handle leaves cmwait as the only way to
  // learn of the end.
  c->event = event;
  *rc = CM_OK;
}

void WinCPICExtractEvent(unsigned char* id, HANDLE* event, CM_INT32* rc) {
  if (!inputOk(id, rc) || !event || fault("WinCPICExtractEvent", rc)) return;
  ConvP c = find(id);
  if (c) {
    std::lock_guard<std::mutex> g(c->m);
    *event = c->event;
    *rc = CM_OK;
    return;
  }
  std::lock_guard<std::mutex> g(gM);
  auto it = gEndedEvents.find(idOf(id));
  if (it == gEndedEvents.end()) return void(*rc = CM_PROGRAM_PARAMETER_CHECK);
  *event = it->second;
  // The event of an ended conversation can be fetched once; a second call gets
  // CM_PROGRAM_PARAMETER_CHECK.
  gEndedEvents.erase(it);
  *rc = CM_OK;
}

void cminit(unsigned char* id, const unsigned char* symDest, CM_INT32* rc) {
  if (!inputOk(id, rc) || fault("cminit", rc)) return;
  auto c = std::make_shared<Conv>();
  // The symbolic name is at most 8 characters, padded with blanks and not necessarily
  // NUL-terminated. A null or blank one leaves LU and TP empty, to be set before cmallc.
  std::string name = symDest ? std::string(reinterpret_cast<const char*>(symDest), strnlen((const char*)symDest, 8))
                             : std::string();
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (!name.empty()) {
    std::ifstream in(hostPath("cpic.sideinfo"));
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
      std::istringstream w(line);
      std::string sym, lu, mode, tp;
      // The first line whose name matches in any case wins, and lines with fewer than four fields
      // are passed over. "PAY LU1 * paytp" gives LU "LU1", an empty mode and TP "paytp".
      if (!(w >> sym >> lu >> mode >> tp) || upper(sym) != upper(name)) continue;
      c->lu = lu;
      c->mode = mode == "*" ? "" : mode;
      c->tp = tp;
      found = true;
      break;
    }
    // Returns before an id is drawn, so the caller's id buffer is unchanged and no conversation
    // exists.
    if (!found) return void(*rc = CM_PROGRAM_PARAMETER_CHECK);
  }
  std::lock_guard<std::mutex> g(gM);
  uint64_t v = gNextId++;
  memcpy(id, &v, 8);
  gConvs[v] = c;
  *rc = CM_OK;
}

void cmspln(unsigned char* id, const unsigned char* name, CM_INT32* len, CM_INT32* rc) {
  setName("cmspln", id, name, len, rc, 1, 17, &Conv::lu);
}
void cmstpn(unsigned char* id, const unsigned char* name, CM_INT32* len, CM_INT32* rc) {
  setName("cmstpn", id, name, len, rc, 1, 64, &Conv::tp);
}
void cmsmn(unsigned char* id, const unsigned char* name, CM_INT32* len, CM_INT32* rc) {
  setName("cmsmn", id, name, len, rc, 0, 8, &Conv::mode);
}
void cmepln(unsigned char* id, unsigned char* name, CM_INT32* len, CM_INT32* rc) {
  getName("cmepln", id, name, len, rc, &Conv::lu);
}
void cmemn(unsigned char* id, unsigned char* name, CM_INT32* len, CM_INT32* rc) {
  getName("cmemn", id, name, len, rc, &Conv::mode);
}

void cmspm(unsigned char* id, CM_INT32* v, CM_INT32* rc) {
  setChar("cmspm", id, v, rc, false, [](Conv& c, CM_INT32 x) {
    // The mode matters to cmallc and cmrcv; cmsend writes in the calling thread in either mode.
    if (x != CM_BLOCKING && x != CM_NON_BLOCKING) return (CM_INT32)CM_PROGRAM_PARAMETER_CHECK;
    c.procMode = x;
    return (CM_INT32)CM_OK;
  });
}
void cmsst(unsigned char* id, CM_INT32* v, CM_INT32* rc) {
  setChar("cmsst", id, v, rc, false, [](Conv& c, CM_INT32 x) {
    // The range includes CM_SEND_AND_CONFIRM, which is accepted here but refused by cmsend, as
    // there is no sync level to confirm at.
    if (x < CM_BUFFER_DATA || x > CM_SEND_AND_DEALLOCATE) return (CM_INT32)CM_PROGRAM_PARAMETER_CHECK;
    c.sendType = x;
    return (CM_INT32)CM_OK;
  });
}
void cmsct(unsigned char* id, CM_INT32* v, CM_INT32* rc) {
  setChar("cmsct", id, v, rc, true, [](Conv& c, CM_INT32 x) {
    if (x != CM_MAPPED_CONVERSATION) return (CM_INT32)CM_PROGRAM_PARAMETER_CHECK;  // mapped only
    c.convType = x;
    return (CM_INT32)CM_OK;
  });
}
void cmsrt(unsigned char* id, CM_INT32* v, CM_INT32* rc) {
  setChar("cmsrt", id, v, rc, true, [](Conv& c, CM_INT32 x) { return c.returnControl = x, (CM_INT32)CM_OK; });
}
void cmssl(unsigned char* id, CM_INT32* v, CM_INT32* rc) {
  setChar("cmssl", id, v, rc, true, [](Conv& c, CM_INT32 x) {
    // Only CM_NONE is possible, which is why cmcfm and cmcfmd answer a known conversation with a
    // state check.
    if (x != CM_NONE) return (CM_INT32)CM_PROGRAM_PARAMETER_CHECK;
    c.syncLevel = x;
    return (CM_INT32)CM_OK;
  });
}
void cmsdt(unsigned char* id, CM_INT32* v, CM_INT32* rc) {
  setChar("cmsdt", id, v, rc, false, [](Conv& c, CM_INT32 x) {
    // CM_DEALLOCATE_CONFIRM passes here and is refused only when cmdeal runs.
    if (x < CM_DEALLOCATE_SYNC_LEVEL || x > CM_DEALLOCATE_ABEND) return (CM_INT32)CM_PROGRAM_PARAMETER_CHECK;
    c.deallocType = x;
    return (CM_INT32)CM_OK;
  });
}
void cmsed(unsigned char* id, CM_INT32* v, CM_INT32* rc) {
  // The value is accepted for a known conversation but not kept, as in the next setters.
  setChar("cmsed", id, v, rc, false, [](Conv&, CM_INT32) { return (CM_INT32)CM_OK; });
}
void cmsf(unsigned char* id, CM_INT32* v, CM_INT32* rc) {
  setChar("cmsf", id, v, rc, false, [](Conv&, CM_INT32) { return (CM_INT32)CM_OK; });
}
void cmsptr(unsigned char* id, CM_INT32* v, CM_INT32* rc) {
  setChar("cmsptr", id, v, rc, false, [](Conv&, CM_INT32) { return (CM_INT32)CM_OK; });
}
void cmsrc(unsigned char* id, CM_INT32* v, CM_INT32* rc) {
  setChar("cmsrc", id, v, rc, false, [](Conv&, CM_INT32) { return (CM_INT32)CM_OK; });
}
void xcscst(unsigned char* id, CM_INT32* v, CM_INT32* rc) {
  setChar("xcscst", id, v, rc, true, [](Conv&, CM_INT32) { return (CM_INT32)CM_OK; });
}
void cmsld(unsigned char* id, const unsigned char*, CM_INT32* len, CM_INT32* rc) {
  // Passes the length through setChar as the value: 0 to 512 is accepted, and the log data itself
  // isn't stored.
  setChar("cmsld", id, len, rc, false, [](Conv&, CM_INT32 x) {
    return x < 0 || x > 512 ? (CM_INT32)CM_PROGRAM_PARAMETER_CHECK : (CM_INT32)CM_OK;
  });
}

void cmecs(unsigned char* id, CM_INT32* out, CM_INT32* rc) {
  if (!inputOk(id, rc) || !out || fault("cmecs", rc)) return;
  ConvP c = find(id);
  if (!c) return void(*rc = CM_PROGRAM_PARAMETER_CHECK);
  std::lock_guard<std::mutex> g(c->m);
  *out = c->state;
  *rc = CM_OK;
}
void cmect(unsigned char* id, CM_INT32* out, CM_INT32* rc) {
  if (!inputOk(id, rc) || !out || fault("cmect", rc)) return;
  ConvP c = find(id);
  if (!c) return void(*rc = CM_PROGRAM_PARAMETER_CHECK);
  *out = c->convType;
  *rc = CM_OK;
}
void cmesl(unsigned char* id, CM_INT32* out, CM_INT32* rc) {
  if (!inputOk(id, rc) || !out || fault("cmesl", rc)) return;
  ConvP c = find(id);
  if (!c) return void(*rc = CM_PROGRAM_PARAMETER_CHECK);
  *out = c->syncLevel;
  *rc = CM_OK;
}
// No item type carries a request to send, so the answer is fixed; cmrts likewise succeeds without
// writing to the socket.
void cmtrts(unsigned char* id, CM_INT32* out, CM_INT32* rc) {
  if (!inputOk(id, rc) || !out || fault("cmtrts", rc)) return;
  ConvP c = find(id);
  if (!c) return void(*rc = CM_PROGRAM_PARAMETER_CHECK);
  *out = CM_REQ_TO_SEND_NOT_RECEIVED;
  *rc = CM_OK;
}
void cmrts(unsigned char* id, CM_INT32* rc) {
  if (!inputOk(id, rc) || fault("cmrts", rc)) return;
  *rc = find(id) ? CM_OK : CM_PROGRAM_PARAMETER_CHECK;
}
void cmcfm(unsigned char* id, CM_INT32* rts, CM_INT32* rc) {
  if (!inputOk(id, rc) || fault("cmcfm", rc)) return;
  if (rts) *rts = CM_REQ_TO_SEND_NOT_RECEIVED;
  *rc = find(id) ? CM_PROGRAM_STATE_CHECK : CM_PROGRAM_PARAMETER_CHECK;  // sync level none
}
void cmcfmd(unsigned char* id, CM_INT32* rc) {
  if (!inputOk(id, rc) || fault("cmcfmd", rc)) return;
  *rc = find(id) ? CM_PROGRAM_STATE_CHECK : CM_PROGRAM_PARAMETER_CHECK;
}

void cmallc(unsigned char* id, CM_INT32* rc) {
  if (!inputOk(id, rc) || fault("cmallc", rc)) return;
  ConvP c = find(id);
  if (!c) return void(*rc = CM_PROGRAM_PARAMETER_CHECK);
  bool nonBlocking;
  {
    std::lock_guard<std::mutex> g(c->m);
    // Checking outstanding as well is needed because the state stays at initialize until a
    // worker's allocate has succeeded.
    if (c->state != CM_INITIALIZE_STATE || c->outstanding) return void(*rc = CM_PROGRAM_STATE_CHECK);
    nonBlocking = c->procMode == CM_NON_BLOCKING;
  }
  if (nonBlocking) {
    std::lock_guard<std::mutex> g(c->m);
    *rc = startOutstanding(c, [c] { return allocate(c); });
    return;
  }
  *rc = allocate(c);
}

void cmsend(unsigned char* id, const unsigned char* buffer, CM_INT32* len, CM_INT32* rts, CM_INT32* rc) {
  if (!inputOk(id, rc) || !len || fault("cmsend", rc)) return;
  ConvP c = find(id);
  if (!c) return void(*rc = CM_PROGRAM_PARAMETER_CHECK);
  if (rts) *rts = CM_REQ_TO_SEND_NOT_RECEIVED;
  std::unique_lock<std::mutex> g(c->m);
  if (c->state != CM_SEND_STATE || c->outstanding) return void(*rc = CM_PROGRAM_STATE_CHECK);
  if (*len < 0 || (*len > 0 && !buffer)) return void(*rc = CM_PROGRAM_PARAMETER_CHECK);
  if (c->sendType == CM_SEND_AND_CONFIRM) return void(*rc = CM_PROGRAM_STATE_CHECK);
  char next;
  // The partner may interrupt while this side still has the send permission, so its items are
  // looked at before a record is written.
  if (peekItem(*c, &next)) {
    char t;
    uint32_t l;
    if (next == 'X') {
      // The partner took the send permission: this side receives now.
      getHeader(*c, &t, &l);
      // Marks for the partner where the records it must drop end. The caller's buffer isn't sent,
      // and its next step is to receive.
      putItem(*c, 'P', nullptr, 0);
      c->state = CM_RECEIVE_STATE;
      return void(*rc = CM_PROGRAM_ERROR_PURGING);
    }
    if (next == 'A') {
      g.unlock();
      endConv(id, c);
      return void(*rc = CM_DEALLOCATED_ABEND);
    }
  }
  // The send type decides what follows the record in the same write: the permission, a normal end
  // or nothing.
  const char then = c->sendType == CM_SEND_AND_PREP_TO_RECEIVE ? 'T' : c->sendType == CM_SEND_AND_DEALLOCATE ? 'E' : 0;
  if (!putItem(*c, 'D', buffer, (uint32_t)*len, then)) {
    g.unlock();
    endConv(id, c);
    return void(*rc = CM_RESOURCE_FAILURE_NO_RETRY);
  }
  if (then == 'T') {
    c->state = CM_RECEIVE_STATE;
  } else if (then == 'E') {
    // Unlocks first because endConv takes gM, and m is not held while waiting for that.
    g.unlock();
    endConv(id, c);
  }
  *rc = CM_OK;
}

void cmrcv(unsigned char* id, unsigned char* buffer, CM_INT32* requested, CM_INT32* dataReceived,
           CM_INT32* receivedLength, CM_INT32* statusReceived, CM_INT32* rts, CM_INT32* rc) {
  if (!inputOk(id, rc) || !requested || !dataReceived || !receivedLength || !statusReceived) return;
  if (fault("cmrcv", rc)) return;
  ConvP c = find(id);
  if (!c) return void(*rc = CM_PROGRAM_PARAMETER_CHECK);
  if (*requested > 0 && !buffer) return void(*rc = CM_PROGRAM_PARAMETER_CHECK);
  RecvArgs a{buffer, *requested, dataReceived, receivedLength, statusReceived, rts};
  std::unique_lock<std::mutex> g(c->m);
  if (c->outstanding) return void(*rc = CM_PROGRAM_STATE_CHECK);
  // Comes after the outstanding check, so a refused call doesn't give the permission away. A
  // failed write isn't reported here; the receive then finds the connection ended.
  if (c->state == CM_SEND_STATE) {
    // A receive in send state gives the partner the send permission first.
    putItem(*c, 'T', nullptr, 0);
    c->state = CM_RECEIVE_STATE;
  }
  if (c->state != CM_RECEIVE_STATE) return void(*rc = CM_PROGRAM_STATE_CHECK);
  // The worker may run after the caller has reused its id buffer, so it gets a copy of the 8
  // bytes.
  std::vector<unsigned char> key(id, id + 8);
  // Even in non-blocking mode a receive stays in this thread when part of a record is pending or
  // the socket is already readable. Only an idle connection goes to the worker.
  if (c->procMode == CM_NON_BLOCKING && c->recRemaining == 0 && !orva::psock::waitReadable(c->fd, 0)) {
    *rc = startOutstanding(c, [c, a, key] { return receive(key.data(), c, a); });
    return;
  }
  // A blocking receive may wait for long; without m held, another thread can still query the
  // conversation or end it with cmdeal.
  g.unlock();
  *rc = receive(key.data(), c, a);
}

void cmwait(unsigned char* id, CM_INT32* convRc, CM_INT32* rc) {
  if (!inputOk(id, rc) || !convRc || fault("cmwait", rc)) return;
  ConvP c = find(id);
  if (!c) {
    // The outstanding call may have ended the conversation.
    std::lock_guard<std::mutex> g(gM);
    auto it = gEndedWaits.find(idOf(id));
    if (it == gEndedWaits.end()) return void(*rc = CM_PROGRAM_PARAMETER_CHECK);
    c = it->second;
    gEndedWaits.erase(it);
  }
  std::thread w;
  {
    std::lock_guard<std::mutex> g(c->m);
    if (!c->outstanding) return void(*rc = CM_OPERATION_NOT_ACCEPTED);
    // Taken out under the lock but joined without it, because the worker needs m to store its
    // result. There is no time limit: cmwait blocks until the call has finished.
    w.swap(c->worker);
  }
  if (w.joinable()) w.join();
  std::lock_guard<std::mutex> g(c->m);
  // From here on another cmallc, cmsend or cmrcv is accepted, if the conversation hasn't ended.
  c->outstanding = false;
  *convRc = c->outRc;
  *rc = CM_OK;
}

// Items are written to the socket at once, so nothing is waiting to be flushed and only the state
// is checked.
void cmflus(unsigned char* id, CM_INT32* rc) {
  if (!inputOk(id, rc) || fault("cmflus", rc)) return;
  ConvP c = find(id);
  if (!c) return void(*rc = CM_PROGRAM_PARAMETER_CHECK);
  std::lock_guard<std::mutex> g(c->m);
  *rc = c->state == CM_INITIALIZE_STATE ? CM_PROGRAM_STATE_CHECK : CM_OK;
}

void cmptr(unsigned char* id, CM_INT32* rc) {
  if (!inputOk(id, rc) || fault("cmptr", rc)) return;
  ConvP c = find(id);
  if (!c) return void(*rc = CM_PROGRAM_PARAMETER_CHECK);
  std::lock_guard<std::mutex> g(c->m);
  if (c->state != CM_SEND_STATE) return void(*rc = CM_PROGRAM_STATE_CHECK);
  putItem(*c, 'T', nullptr, 0);
  c->state = CM_RECEIVE_STATE;
  *rc = CM_OK;
}

void cmserr(unsigned char* id, CM_INT32* rts, CM_INT32* rc) {
  if (!inputOk(id, rc) || fault("cmserr", rc)) return;
  if (rts) *rts = CM_REQ_TO_SEND_NOT_RECEIVED;
  ConvP c = find(id);
  if (!c) return void(*rc = CM_PROGRAM_PARAMETER_CHECK);
  std::lock_guard<std::mutex> g(c->m);
  // In receive state this takes the send permission from the partner, who sees the 'X' at its next
  // cmsend. In send state the call succeeds without sending anything.
  if (c->state == CM_RECEIVE_STATE) {
    putItem(*c, 'X', nullptr, 0);
    c->purging = true;
    c->recRemaining = 0;
    c->state = CM_SEND_STATE;
  } else if (c->state != CM_SEND_STATE) {
    return void(*rc = CM_PROGRAM_STATE_CHECK);
  }
  *rc = CM_OK;
}

void cmdeal(unsigned char* id, CM_INT32* rc) {
  if (!inputOk(id, rc) || fault("cmdeal", rc)) return;
  ConvP c = find(id);
  if (!c) return void(*rc = CM_PROGRAM_PARAMETER_CHECK);
  std::unique_lock<std::mutex> g(c->m);
  if (c->deallocType == CM_DEALLOCATE_CONFIRM) return void(*rc = CM_PROGRAM_STATE_CHECK);
  if (c->deallocType == CM_DEALLOCATE_ABEND) {
    // An abnormal end is allowed in any state. Before the allocation there is no socket, and only
    // the id goes.
    if (c->fd >= 0) putItem(*c, 'A', nullptr, 0);
  } else {
    // A normal end needs the send permission, so a receiver must first be given it or choose
    // CM_DEALLOCATE_ABEND.
    if (c->state != CM_SEND_STATE && c->state != CM_INITIALIZE_STATE) return void(*rc = CM_PROGRAM_STATE_CHECK);
    if (c->fd >= 0) putItem(*c, 'E', nullptr, 0);
  }
  // The end item has been written by now; endConv shuts the socket down, after which nothing more
  // could be sent.
  g.unlock();
  endConv(id, c);
  *rc = CM_OK;
}

void cmaccp(unsigned char* id, CM_INT32* rc) {
  if (!inputOk(id, rc) || fault("cmaccp", rc)) return;
  int lfd;
  {
    // The descriptor is copied so that gM isn't held while accept waits; otherwise calls on other
    // conversations would stall in find.
    std::lock_guard<std::mutex> g(gM);
    lfd = gServeFd;
  }
  if (lfd < 0) return void(*rc = CM_PROGRAM_STATE_CHECK);
  int fd = -1;
  for (;;) {
    fd = orva::psock::acceptFrom(lfd);
    if (fd >= 0) break;
    if (fd != -EAGAIN && fd != -EINTR) return void(*rc = CM_PRODUCT_SPECIFIC_ERROR);
  }
  if (!orva::psock::peerIsSameUser(fd)) {
    orva::psock::closeFd(fd);
    return void(*rc = CM_SECURITY_NOT_VALID);
  }
  auto c = std::make_shared<Conv>();
  c->fd = fd;
  // The partner that allocated has the send permission. LU, mode and TP stay empty on this side,
  // so cmepln and cmemn return length 0.
  c->state = CM_RECEIVE_STATE;
  std::lock_guard<std::mutex> g(gM);
  uint64_t v = gNextId++;
  memcpy(id, &v, 8);
  gConvs[v] = c;
  *rc = CM_OK;
}

BOOL WinCPICServeTP(const char* lu, const char* tp) {
  if (hostFaultHit("WinCPICServeTP") || !lu || !tp || !*lu || !*tp) return FALSE;
  std::lock_guard<std::mutex> g(gM);
  // A process serves one TP at a time. The earlier one is given up first, even if setting up the
  // new one then fails.
  closeServe();
  const std::string dir = hostPath("cpic");
  ::mkdir(dir.c_str(), 0700);
  ::mkdir(luDir(lu).c_str(), 0700);
  const std::string path = tpPath(lu, tp);
  if (path.size() > orva::psock::pathMax()) return FALSE;
  // A successful connect means that a live process serves this TP, and its socket file must stay.
  // If nobody answers, a leftover file has to go, since binding to an existing path fails.
  int probe = orva::psock::connectTo(path);
  if (probe >= 0) {
    orva::psock::closeFd(probe);
    return FALSE;
  }
  ::unlink(path.c_str());
  gServeFd = orva::psock::listenOn(path);
  if (gServeFd < 0) return FALSE;
  // Stored only after listening has succeeded, so closeServe doesn't unlink a file that this
  // process didn't create.
  gServePath = path;
  return TRUE;
}

// Leaves the waiting connection in the queue for cmaccp, and waits without gM. False when no TP is
// served.
BOOL WinCPICIncoming(DWORD ms) {
  int lfd;
  {
    std::lock_guard<std::mutex> g(gM);
    lfd = gServeFd;
  }
  return lfd >= 0 && orva::psock::waitReadable(lfd, (int)ms);
}

}  // extern "C"

// Pairs each exported name with its function. WinCPICServeTP and WinCPICIncoming are not in the
// table.
std::vector<HostExport> cpicExports() {
  return {{"WinCPICCleanup", &WinCPICCleanup}, {"WinCPICExtractEvent", &WinCPICExtractEvent},
          {"WinCPICSetEvent", &WinCPICSetEvent}, {"WinCPICStartup", &WinCPICStartup},
          {"cmaccp", &cmaccp}, {"cmallc", &cmallc}, {"cmcfm", &cmcfm}, {"cmcfmd", &cmcfmd},
          {"cmdeal", &cmdeal}, {"cmecs", &cmecs}, {"cmect", &cmect}, {"cmemn", &cmemn},
          {"cmepln", &cmepln}, {"cmesl", &cmesl}, {"cmflus", &cmflus}, {"cminit", &cminit},
          {"cmptr", &cmptr}, {"cmrcv", &cmrcv}, {"cmrts", &cmrts}, {"cmsend", &cmsend},
          {"cmserr", &cmserr}, {"cmsct", &cmsct}, {"cmsdt", &cmsdt}, {"cmsed", &cmsed},
          {"cmsf", &cmsf}, {"cmsld", &cmsld}, {"cmsmn", &cmsmn}, {"cmspln", &cmspln},
          {"cmspm", &cmspm}, {"cmsptr", &cmsptr}, {"cmsrt", &cmsrt}, {"cmsrc", &cmsrc},
          {"cmsst", &cmsst}, {"cmssl", &cmssl}, {"cmstpn", &cmstpn}, {"cmtrts", &cmtrts},
          {"cmwait", &cmwait}, {"xcscst", &xcscst}};
}
