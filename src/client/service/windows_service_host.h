// The client as a service of its own process named "MorvaneClient": reports
// its states to the service manager, refreshes its display data and runs the
// VPN worker until a stop or shutdown control, or the management agent's
// self-update (CancelStopSource), ends it.
//
//   WindowsServiceHost host(ServiceControlManager::System(), run_worker, environment);
//   if (!host.TryRun()) { ... not started as a service ... }
//   return host.ExitCode();
//
// Reported states: start pending (15 s) -> running (accepts stop and
// shutdown) -> [stop pending (20 s) on a control] -> stopped (exit code 0, 1
// after a worker failure).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/service/client_worker_run.h"
#include "platform/process_runner.h"
#include "platform/service_control.h"
#include "runtime/cancellation.h"

namespace morvane::client {

struct ServiceHostEnvironment {
  // Where the log goes ("client.log").
  std::filesystem::path data_directory;
  // The sc program, by full path.
  std::filesystem::path sc_path;
  platform::ProcessRunner* process_runner = &platform::ProcessRunner::System();
  std::chrono::milliseconds sc_time_limit{5000};
};

class WindowsServiceHost {
 public:
  static constexpr char kServiceName[] = "MorvaneClient";
  static constexpr char kDisplayName[] = "Morvane 客户端";
  static constexpr char kDescription[] = "Morvane 虚拟网卡客户端；自动打洞并在失败时通过服务器中继。";
  static constexpr char kConnectFailed[] = "无法连接 Windows 服务控制管理器。";
  static constexpr char kWorkerFailed[] = "Windows 服务异常退出：";

  WindowsServiceHost(platform::ServiceControlManager& manager, ClientWorkerRun run_worker,
                     ServiceHostEnvironment environment);
  WindowsServiceHost(const WindowsServiceHost&) = delete;
  WindowsServiceHost& operator=(const WindowsServiceHost&) = delete;

  // True after the manager has run the service to its end; false when the
  // process was not started as a service. SystemError for any other failure.
  bool TryRun();
  // The exit code of the last stopped report: what the process exits with.
  int ExitCode() const;

  void ServiceMain();
  void HandleControl(std::uint32_t control);
  void SetState(std::uint32_t state, std::uint32_t controls_accepted, std::uint32_t wait_hint_milliseconds,
                std::uint32_t exit_code);
  void UpdateServiceMetadata();
  void TryRunSc(std::vector<std::string> arguments);

  // Ends the running service without a stop control (the self-update).
  // Safe from any thread, also while the service is ending; false when no
  // service is running.
  bool CancelStopSource();

 private:
  std::shared_ptr<runtime::CancellationSource> CurrentStopSource();

  platform::ServiceControlManager& manager_;
  ClientWorkerRun run_worker_;
  ServiceHostEnvironment environment_;
  std::atomic<bool> registered_{false};
  mutable std::mutex mutex_;
  std::shared_ptr<runtime::CancellationSource> stop_source_;
  bool stop_requested_ = false;
  int exit_code_ = 0;
};

}  // namespace morvane::client
