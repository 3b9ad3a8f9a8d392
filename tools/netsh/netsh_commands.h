// The commands of the netsh stand-in (see main.cc), callable in-process.
#pragma once

#include <string>
#include <vector>

namespace morvane::tools {

struct NetshOutcome {
  int exit_code = 0;
  std::string output;
  std::string error;
};

NetshOutcome RunNetshCommand(const std::vector<std::string>& arguments);

// The Linux interface name for a wanted name: itself when it is a valid
// Linux name, else "mvold" + 8 hexadecimal digits taken from it.
std::string LinuxNameFor(const std::string& wanted);

}  // namespace morvane::tools
