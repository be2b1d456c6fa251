// Shared fixture of mtprobe's unit tests: a fresh host with drive Tape0
// (target 3 of port 0), a fresh settings record, and statement output
// caught in memory.
#pragma once
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>
#include "gp.h"
#include "hostfixture.h"
#include "orva/hosttape.h"

namespace mtprobetest {

class Mt : public orva::test::HostTest {
 protected:
  char* text_ = nullptr;
  size_t size_ = 0;
  FILE* out_ = nullptr;
  void SetUp() override {
    HostTest::SetUp();
    gpInit();
    HostTapeConfig c;
    c.target = 3;
    ASSERT_TRUE(hostTapeCreate(c));
    out_ = open_memstream(&text_, &size_);
  }
  void TearDown() override {
    if (out_) fclose(out_);
    free(text_);
    gpInit();
    HostTest::TearDown();
  }
  // What was written to the output since the last call.
  std::string take() {
    fflush(out_);
    std::string s(text_, size_);
    fclose(out_);
    free(text_);
    text_ = nullptr;
    size_ = 0;
    out_ = open_memstream(&text_, &size_);
    return s;
  }
  struct Results {
    int ran;
    int32_t rc, err, cc, resid, data;
  };
  // Runs the command made of the blank-separated words.
  Results command(const std::string& line) {
    std::vector<int> starts, lengths;
    for (size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        ++i;
        continue;
      }
      size_t j = line.find(' ', i);
      if (j == std::string::npos) j = line.size();
      starts.push_back((int)i);
      lengths.push_back((int)(j - i));
      i = j;
    }
    Results r{};
    r.ran = execute_command(line.c_str(), out_, starts.data(), lengths.data(), 0, (int)starts.size(), &r.rc, &r.err,
                            &r.cc, &r.resid, &r.data);
    return r;
  }
  std::string image() { return orva::test::readFile(hostTapeImagePath("Tape0")); }
};

}  // namespace mtprobetest
