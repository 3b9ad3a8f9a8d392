// The entry point: one command per run, its output on the console and its
// exit code (0 success, 1 error, 2 usage).
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "client/config/client_paths.h"
#include "client/service/client_installer.h"
#include "client/service/client_upnp_test_command.h"
#include "client/service/client_worker_run.h"
#include "client/service/windows_service_host.h"
#include "platform/machine_info.h"
#include "platform/service_control.h"
#include "runtime/timer_source.h"

namespace morvane::client {

// Where a run of the program writes and which machine and folders it uses.
struct ProgramEnvironment {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  ClientPaths paths;
  const platform::MachineInfo* machine = nullptr;
  // The VPN worker that "run" and the service run.
  ClientWorkerRun run_worker;
  // The service's worker, given the host's stop, which the management agent
  // fires once a self-update is staged; when empty the service runs run_worker.
  std::function<ClientWorkerRun(std::function<void()> stop_service)> service_worker;
  // The service manager and what the service host runs sc with.
  platform::ServiceControlManager* service_control = nullptr;
  ServiceHostEnvironment service_host;
  // "install" and "uninstall" (their out, paths and machine are the ones above).
  InstallerEnvironment installer;
  // "upnp-test": the steps before the mapping and its time limit.
  UpnpTestSteps upnp_test;
  std::chrono::milliseconds upnp_test_limit{15000};
  runtime::TimerSource* timers = &runtime::TimerSource::System();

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
  // "run": the worker in the foreground until Ctrl+C or SIGTERM.
  static int RunInteractive(const ProgramEnvironment& env);
  // "upnp-test" with its time limit.
  static int TestUpnp(const ProgramEnvironment& env);
};

}  // namespace morvane::client
