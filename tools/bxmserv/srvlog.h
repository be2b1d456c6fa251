// The server's log: one line per event, written whole, from any thread.
// Passwords, keys and challenges never reach it.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace bxms {

class SrvLog {
 public:
  explicit SrvLog(FILE* out = stderr) : out_(out) {}
  // printf-style; a time stamp goes in front and a new line after.
  void line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void setOutput(FILE* out) { out_ = out; }

 private:
  FILE* out_;
  std::mutex mu_;
};

}  // namespace bxms
