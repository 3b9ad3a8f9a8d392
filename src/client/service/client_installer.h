// "install" and "uninstall": the client as an automatically started service
// with its two inbound firewall rules, the program copied into the program
// folder. Every change goes through the sc and netsh programs, started by
// full path with the argument lists below.
//
// On Linux the service manager is systemd: tools/sc performs each sc list
// with a unit file and systemctl, tools/netsh records the firewall rules,
// the program folder is /opt/Morvane and "administrator" means root.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "client/config/client_paths.h"
#include "platform/machine_info.h"
#include "platform/process_runner.h"
#include "runtime/timer_source.h"

namespace morvane::client {

struct InstallerEnvironment {
  std::ostream* out = nullptr;
  ClientPaths paths;
  const platform::MachineInfo* machine = nullptr;
  // Where the program is copied to (InstallDirectory).
  std::filesystem::path install_directory;
  // The sc and netsh programs, by full path.
  std::filesystem::path sc_path;
  std::filesystem::path netsh_path;
  platform::ProcessRunner* process_runner = &platform::ProcessRunner::System();
  std::function<bool()> is_administrator;
  std::function<bool()> has_other_client_process;
  runtime::TimerSource* timers = &runtime::TimerSource::System();
  std::chrono::milliseconds stop_wait{30000};
  std::chrono::milliseconds stop_poll{250};

  // This machine: its folders, the tools beside the running executable,
  // the real process checks.
  static InstallerEnvironment Default();
};

// sc's result code: the exit code, or where a Linux exit status cut it to
// 8 bits, the code its "[SC] ... FAILED <code>:" line states.
int ScExitCode(const platform::ProcessResult& result);

class ClientInstaller {
 public:
  static constexpr char kServiceName[] = "MorvaneClient";
  static constexpr char kLegacyServiceName[] = "VeskMorvaneClient";
  static constexpr char kExecutableName[] = "MorvaneClient";
  static constexpr char kUdpRule[] = "name=Morvane UDP";
  static constexpr char kTcpRule[] = "name=Morvane TCP";

  explicit ClientInstaller(InstallerEnvironment environment);

  int Install();
  int Uninstall();

  void EnsureAdministrator();
  void StopAndDeleteExistingService();
  void CopyApplication(const std::filesystem::path& source, const std::filesystem::path& target);
  void ConfigureFirewall(const std::filesystem::path& executable_path);
  void RemoveFirewallRules();
  void RunNetsh(std::vector<std::string> arguments);
  void RunSc(bool throw_on_failure, std::vector<std::string> arguments);

  // Whether a process named "MorvaneClient" other than this one runs.
  static bool HasOtherClientProcess();
  // Their process identifiers.
  static std::vector<int> OtherClientProcessIds();
  // Whether this process runs as root.
  static bool IsAdministrator();

 private:
  InstallerEnvironment environment_;
};

}  // namespace morvane::client
