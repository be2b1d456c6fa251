// A few bytes to a TCP listener: connect within 5 s, send, close.  Kept
// apart from the codec's headers, whose platform layer has socket names of
// its own.
#pragma once
#include <cstddef>
#include <string>

namespace bxms {

// 0, or -1 with *why.
int netSendOnce(const std::string& address, int port, const unsigned char* bytes, size_t len, std::string* why);

}  // namespace bxms
