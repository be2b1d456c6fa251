// The server's log lines.
#include "srvlog.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string logged(const char* name) {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  if (!f) return "";
  {
    bxms::SrvLog log(f);
    log.line("sign-on of node '%s' refused", name);
  }
  std::fclose(f);
  std::string s(text, size);
  std::free(text);
  return s;
}

// A client's name cannot forge a line of its own or reach the terminal.
TEST(SrvLog, ControlBytesOfAClientsNameStayInItsLine) {
  std::string s = logged("N1\n2026-01-01 00:00:00.000 bxmserv: node 'N1' locked\r\x1b[2J\x7f");
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.find('\n'), s.size() - 1) << s;
  EXPECT_NE(std::string::npos,
            s.find(" bxmserv: sign-on of node 'N1?2026-01-01 00:00:00.000 bxmserv: node 'N1' locked??[2J?' refused\n"))
      << s;
  // Ordinary names are kept as they are, high bytes included.
  EXPECT_NE(std::string::npos, logged("NODE_1-\xC4").find("node 'NODE_1-\xC4' refused\n"));
}

}  // namespace
