// Runs a program of the build (a host tool, a service program) against the
// running test's host directory, with a deadline.
#pragma once
#include <string>
#include <vector>

namespace orva::test {

struct ToolResult {
  int rc = -1;  // exit code; -1 when it did not end in time (it is killed)
  std::string out, err;
};

// The program's path beside the running test binary.
std::string toolPath(const std::string& name);
// Runs `program` (a path) with the arguments, ORVA_HOST_DIR set to hostDir,
// `input` on its standard input (empty: /dev/null).
ToolResult runTool(const std::string& program, const std::vector<std::string>& args, const std::string& hostDir,
                   int seconds = 20, const std::string& input = "");

}  // namespace orva::test
