// What the process services lend the service manager.  Private to the layer.
#pragma once
#include <string>

// The Linux path of a program named as CreateProcess names it (a Windows
// name through the host's drives, or a Linux path; ".exe" may be left off),
// "" when there is none.
std::string procResolveProgram(const std::string& name);
