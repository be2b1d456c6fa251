// The no-query restore stream is the server's: the receive loop must take
// any sequence of verbs (insert verbs with their name references, data,
// end-of-object and media-mount verbs, the end of the stream) without
// reading or writing outside what arrived, and end.  The data path here
// touches every payload byte it is handed.
#include <cstdint>
#include <cstring>
#include <string>
#include "bxmem.h"
#include "encrypt.h"
#include "fiosubsys.h"
#include "fspec.h"
#include "mempool.h"
#include "nqrestore.h"
#include "optblock.h"
#include "rcontext.h"
#include "rlink.h"
#include "scriptcomm.h"
#include "sess.h"

namespace {

// Plays each input as the peer's half of a scripted session and runs nqrReceive over it, with a
// small data path that sums payload bytes into gSink. The session, its script and the option
// object are built on the first run and kept, so session state carries from one input to the next.
// The restore context and its specs are made anew and released in each run. Writing the sums to a
// volatile keeps the compiler from dropping the reads.
volatile unsigned gSink;
struct Obj {
  bool open = false;
};

void* newState(rmRestoreCtx*) { return new Obj; }
void freeState(void* s) { delete static_cast<Obj*>(s); }
void reset(rmRestoreCtx*, rmRestoreSpec*, void* s) { static_cast<Obj*>(s)->open = false; }
void begin(void* s, fileSpec* dest, const fioAttrib*, void*, int) {
  static_cast<Obj*>(s)->open = false;
  gSink = gSink + (unsigned)std::strlen(fmGetFullPath(dest));
}
// Reads only from hdr up to len: with hdr 4 and len 10 it sums bytes 4 to 9. A call marked last,
// or one without a verb, succeeds without marking the object open.
int write(rmRestoreCtx*, rmRestoreSpec*, void* s, uint32_t, const unsigned char* verb, uint32_t len, uint32_t hdr,
          int last) {
  if (last || !verb) return 0;
  static_cast<Obj*>(s)->open = true;
  unsigned sum = 0;
  for (uint32_t i = hdr; i < len; i++) sum += verb[i];
  gSink = sum;
  return 0;
}
int close(rmRestoreCtx*, void* s) {
  static_cast<Obj*>(s)->open = false;
  return 0;
}
void drop(rmRestoreCtx*, void* s) { static_cast<Obj*>(s)->open = false; }
int isOpen(void* s) { return static_cast<Obj*>(s)->open; }
int zero(rmRestoreCtx*, rmRestoreSpec*, void*) { return 140; }
int ask(rmRestoreCtx*, rmRestoreSpec*, void*) { return 0; }
const rpDataPath kOps = {newState, freeState, reset, begin, write, close, drop, isOpen, zero, ask, nullptr};

// Each name that is set is read up to its terminator. Type 8 is answered with 911, other types
// with 140.
int status(int type, restStatusRecord* st, void*, int, void*, void*, uint64_t, int) {
  unsigned sum = (unsigned)type;
  for (const char* t : {st->fsName, st->hl, st->ll, st->destFs, st->destHl, st->destLl})
    if (t) sum += (unsigned)std::strlen(t);
  gSink = sum;
  return type == 8 ? 911 : 140;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static scriptComm script;
  static sess* s = nullptr;
  static optionObject* obj = nullptr;
  if (!s) {
    bxmemInit();
    mpInit();
    keyInitKeyRing();
    fioInstallSeams();
    obj = new_OptionObject(ctCLBackup, nullptr);
    optSetProcessOptionObject(obj);
    obj->options->commRestartDuration = 0;
    s = new_SessObj(obj->options);
    s->sessSetUShort(s, SA_COMMMETHOD, COMM_SCRIPTED);
    scriptCommAttach(s->sessGetCommObj(s), &script);
    rpInstallDataPath(&kOps);
  }
  if (size > 65536) return 0;
  if (!s->sessIsOpened(s)) {
    if (s->sessIsTransErr(s)) s->sessInit(s);
    s->sessSetUShort(s, SA_COMMMETHOD, COMM_SCRIPTED);
    if (s->sessOpen(s) != 0) return 0;
  }
  script.written.clear();
  script.sent.clear();
  script.sends.clear();
  // Loaded only once the session is open, so the input's first byte goes to the receive loop and
  // not to the opening.
  script.input.assign(reinterpret_cast<const char*>(data), size);
  rmRestoreCtx* ctx = rmNewRestoreCtx(s, 0, status, nullptr);
  if (!ctx) return 0;
  rmRestoreSpec r;
  fileSpec* src = fmNewFileSpec("C:", "\\a", "\\*");
  fileSpec* dest = fmNewFileSpec("C:", "\\x", "");
  if (src && dest && rmInitRestoreSpec(ctx, &r, src, dest, RM_KIND_RESTORE) == 0) {
    r.subdirs = 1;
    // The size's low two bits choose the options: size 7 gives preservePath 3, ifNewer 1 and
    // restarting 1.
    r.preservePath = (uint32_t)(size % 4);
    r.ifNewer = (int32_t)(size & 1);
    nqrRestartState st{};
    st.restarting = (size & 2) ? 1 : 0;
    nqrReceive(ctx, &r, &st);
    rmFreeRestoreSpec(&r);
  }
  fmDeleteFileSpec(src);
  fmDeleteFileSpec(dest);
  rmFreeRestoreCtx(ctx);
  return 0;
}
