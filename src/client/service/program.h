// The entry point: one command per run, its output on the console and its
// exit code (0 success, 1 error, 2 usage).
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "client/config/client_paths.h"
#include "platform/machine_info.h"

namespace morvane::client {

// Where a run of the program writes and which machine and folders it uses.
struct ProgramEnvironment {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  ClientPaths paths;
  const platform::MachineInfo* machine = nullptr;

  // The console, this machine and its folders.
  static ProgramEnvironment Default();
};

class Program {
 public:
  static constexpr int kExitSuccess = 0;
  static constexpr int kExitError = 1;
  static constexpr int kExitUsage = 2;

  // `args` are the arguments after the program name. Every error a command
  // raises ends as "操作失败：" + its message on the error stream, a log
  // line and exit code 1.
  static int Main(std::span<const std::string> args);
  static int Main(std::span<const std::string> args, const ProgramEnvironment& env);

  // Stores `mode` as the network mode (as written), moving gateway mode
  // "route" to "nat" for "proxy", and saves the configuration.
  static void SetNetworkMode(const std::string& mode, const ProgramEnvironment& env);
  // Loads (and so validates) the configuration and prints its summary.
  static void CheckConfig(const ProgramEnvironment& env);
};

}  // namespace morvane::client
