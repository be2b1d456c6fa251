// What the test stand-ins of clcdoubles_test.cpp record.
#pragma once
#include <string>
#include <utility>
#include <vector>
#include "badriver.h"

namespace clcdouble {

struct SpecSeen {
  baSpec spec;
  std::string fs, hl, ll, description;
};

struct Recorder {
  int rows = 23, columns = 79;
  int backspaces = 0;
  int choice = 908;
  int keyRc = 0;
  int initRc = 0, requestRc = 0, pumpRc = 0;
  std::vector<std::string> menus;
  std::vector<std::pair<int, std::string>> errors;
  std::vector<std::string> calls;
  std::vector<SpecSeen> specs;
  std::vector<struct fileSpec*> owned;
};
Recorder& rec();
inline void reset() { rec() = Recorder{}; }

}  // namespace clcdouble
