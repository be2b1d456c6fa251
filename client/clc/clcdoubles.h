// What the recording controller of clcdoubles_test.cpp records.
#pragma once
#include <string>
#include <utility>
#include <vector>
#include "badriver.h"

namespace clcdouble {

// The strings are copies made during the call, because the pointers inside the copied spec may
// dangle once the controller deletes its file specs.
struct SpecSeen {
  baSpec spec;
  std::string fs, hl, ll, description;
};

struct Recorder {
  int initRc = 0, requestRc = 0, pumpRc = 0;
  std::vector<std::string> calls;
  std::vector<SpecSeen> specs;
  std::vector<struct fileSpec*> owned;
};
Recorder& rec();
inline void reset() { rec() = Recorder{}; }

}  // namespace clcdouble
