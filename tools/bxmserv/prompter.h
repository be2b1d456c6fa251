// Prompted mode: when a window of a node's schedules opens, the server
// connects to the address and port the node's scheduler gave in its
// CSQryPending and sends the prompt verb (38) naming the node.
#pragma once
#include <cstdint>
#include "config.h"

namespace bxms {

class Store;
class SrvLog;

// The schedules' clock of a configuration (the `now` setting).
int64_t schedClock(const ServerConfig& cfg, int64_t real);
// Prompts every node with a contact whose next window is open at now and
// was not prompted for yet; the count of prompts sent.
int promptOpenWindows(Store& store, const ServerConfig& cfg, int64_t now, SrvLog* log);

}  // namespace bxms
