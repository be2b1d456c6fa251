// nightkeep with a stand-in client front end, for the service host's
// process tests.  Each run of the stand-in appends its arguments to
// "nkstub.runs" in the host directory ("run N" and one line per argument)
// and takes its line of "nkstub.script" (the last line for later runs):
//   RC [FILE]   waits until FILE exists in the host directory (beating
//               "nkstub.beat" every 20 ms), then returns RC.
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "orva/host.h"
#include "svchost.h"

int bxcmain(int argc, char** argv) {
  static int run = 0;
  ++run;
  {
    std::ofstream out(hostPath("nkstub.runs"), std::ios::app);
    out << "run " << run << "\n";
    for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
  }
  std::vector<std::string> lines;
  std::ifstream in(hostPath("nkstub.script"));
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.push_back(l);
  if (lines.empty()) return 0;
  std::istringstream line(lines[(size_t)run - 1 < lines.size() ? (size_t)run - 1 : lines.size() - 1]);
  int rc = 0;
  std::string file;
  line >> rc >> file;
  if (!file.empty()) {
    // A wait in the layer, so that pause holds the run here.
    for (unsigned beat = 1; access(hostPath(file).c_str(), F_OK) != 0; ++beat) {
      std::ofstream(hostPath("nkstub.beat")) << beat << "\n";
      HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      // Twenty real milliseconds whatever the host's time scale.
      WaitForSingleObject(never, 20 * hostTimeScale());
      CloseHandle(never);
    }
  }
  return rc;
}

int main(int argc, char** argv) {
  int rc = SchedSvcProgramMain(argc, argv);
  fflush(nullptr);
  _exit(rc);
}
