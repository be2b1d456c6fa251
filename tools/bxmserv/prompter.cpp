// Prompted mode: prompts at a window's start.
#include "prompter.h"
#include <string>
#include "netsend.h"
#include "srvlog.h"
#include "store.h"
#include "verbs_sched.h"

namespace bxms {

int64_t schedClock(const ServerConfig& cfg, int64_t real) {
  return cfg.nowFixed ? cfg.nowFixed : real + cfg.nowOffset;
}

int promptOpenWindows(Store& store, const ServerConfig& cfg, int64_t now, SrvLog* log) {
  int sent = 0;
  for (const SchedContactRec& c : store.listSchedContacts()) {
    ScheduleRec s;
    int64_t ws = 0;
    if (store.nextWindow(c.node, now, &s, &ws) != ST_OK || ws > now) continue;
    // Once per window: a failed prompt is not tried again (the client polls
    // after its own period too).
    if (!store.notePrompt(c.node, s.name, ws, now)) continue;
    unsigned char buf[128];
    uint32_t len = 0;
    std::string why;
    if (vbBuildServerPrompt(buf, sizeof buf, cfg.codePage, vbText{c.node.data(), (uint32_t)c.node.size()}, &len) != 0)
      why = "the prompt verb cannot be built";
    else if (netSendOnce(c.address, c.port, buf, len, &why) == 0)
      ++sent;
    if (log) {
      if (why.empty())
        log->line("prompted node '%s' at %s port %d for schedule '%s'", c.node.c_str(), c.address.c_str(), c.port,
                  s.name.c_str());
      else
        log->line("prompt of node '%s' for schedule '%s' failed: %s", c.node.c_str(), s.name.c_str(), why.c_str());
    }
  }
  return sent;
}

}  // namespace bxms
