// The request channel between quorix and the backup server: what both
// sides must agree on.  The library's only export besides DllMain is
// Startup (wincluster.h: PSTARTUP_ROUTINE).
#pragma once
#include <cstdint>

#define QUORIX_EXPORT __attribute__((visibility("default")))

// The first word of the request block, written before every request code.
constexpr uint32_t kRequestMarker = 0x51565453u;
// Request codes.
constexpr uint32_t kRequestOnline = 115;
constexpr uint32_t kRequestLooksAlive = 119;
constexpr uint32_t kRequestIsAlive = 123;
// The page-file mapping's size and the part of it the library maps.
constexpr uint32_t kRequestChannelBytes = 2048;
constexpr uint32_t kRequestBlockBytes = 8;
// How long a request waits for the shared mutex and for the answer.
constexpr uint32_t kMutexWaitMs = 250;
constexpr uint32_t kAnswerWaitMs = 60000;
