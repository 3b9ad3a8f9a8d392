/*
 * Runs the client worker under a service manager. TryRun gives ServiceMain to the dispatcher;
 * ServiceMain registers for controls, runs the worker to its end and reports the stopped state
 * with an exit code. A stop control reaches the worker by cancelling a shared source. mutex_
 * guards that source, the early-stop flag and the exit code, which are used from both paths.
 */
#include "client/service/windows_service_host.h"

#include <exception>
#include <utility>

#include "client/config/client_log.h"
#include "client/service/error_text.h"
#include "common/errors.h"
#include "runtime/cleanup.h"
#include "runtime/thread_pool.h"

namespace morvane::client {

using platform::ServiceStatus;

WindowsServiceHost::WindowsServiceHost(platform::ServiceControlManager& manager, ClientWorkerRun run_worker,
                                       ServiceHostEnvironment environment)
    : manager_(manager), run_worker_(std::move(run_worker)), environment_(std::move(environment)) {}

// False means that the process was not started as a service, so the caller can run another way;
// other dispatcher errors throw.
bool WindowsServiceHost::TryRun() {
  const int error = manager_.StartDispatcher(kServiceName, [this] { ServiceMain(); });
  if (error == 0) return true;
  if (error == platform::ServiceControlManager::kNotStartedAsService) return false;
  throw SystemError(error, kConnectFailed);
}

int WindowsServiceHost::ExitCode() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void WindowsServiceHost::ServiceMain() {
  registered_ = manager_.RegisterHandler(kServiceName, [this](std::uint32_t control) { HandleControl(control); });
  // Without a registered handler no status can be reported and no stop received, so the worker is
  // not started.
  if (!registered_) return;
  SetState(ServiceStatus::kStartPending, 0, 15000, 0);
  auto stop_source = std::make_shared<runtime::CancellationSource>();
  bool stop_requested = false;
  {
    std::lock_guard lock(mutex_);
    // Publishing the source and reading the flag under one lock leaves no gap: an earlier stop
    // shows in the flag, and a later one finds the source.
    stop_source_ = stop_source;
    stop_requested = stop_requested_;
  }
  // systemd may send its stop before the service accepts controls; it is
  // kept, not lost, and the service never reports running after it.
  if (stop_requested) {
    // The worker is still called, with a token already cancelled, so an early stop takes the same
    // path to the stopped state.
    stop_source->Cancel();
  } else {
    SetState(ServiceStatus::kRunning, ServiceStatus::kAcceptStop | ServiceStatus::kAcceptShutdown, 0, 0);
  }
  UpdateServiceMetadata();
  std::exception_ptr failure;
  try {
    runtime::RunSync(run_worker_(stop_source->Token()));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    SetState(ServiceStatus::kStopped, 0, 0, 0);
  } else {
    // Logged before the stopped state goes out, so the entry exists by the time the manager learns
    // of the failure.
    ClientLog::Write(environment_.data_directory, kWorkerFailed + ErrorFullText(failure));
    SetState(ServiceStatus::kStopped, 0, 0, 1);
  }
  // A control or the agent may still hold the source; it stays valid for
  // them and is destroyed by whoever lets go of it last.
  std::lock_guard lock(mutex_);
  // From here a control finds no source to cancel, and the cleared flag lets a later run start
  // afresh.
  stop_source_.reset();
  stop_requested_ = false;
}

void WindowsServiceHost::HandleControl(std::uint32_t control) {
  if (control != ServiceStatus::kControlStop && control != ServiceStatus::kControlShutdown) return;
  // Reported before the cancel, since a worker that ends at once could otherwise have its stopped
  // state followed by a pending one.
  SetState(ServiceStatus::kStopPending, 0, 20000, 0);
  {
    std::lock_guard lock(mutex_);
    // Set before the source is looked up; in the other order a stop arriving during startup could
    // miss both.
    stop_requested_ = true;
  }
  CancelStopSource();
}

bool WindowsServiceHost::CancelStopSource() {
  std::shared_ptr<runtime::CancellationSource> source = CurrentStopSource();
  if (!source) return false;
  // Cancelled outside the lock, so code set off by it may take mutex_ itself. The local shared_ptr
  // keeps the source alive if ServiceMain resets its own meanwhile.
  source->Cancel();
  return true;
}

std::shared_ptr<runtime::CancellationSource> WindowsServiceHost::CurrentStopSource() {
  std::lock_guard lock(mutex_);
  return stop_source_;
}

void WindowsServiceHost::SetState(std::uint32_t state, std::uint32_t controls_accepted,
                                  std::uint32_t wait_hint_milliseconds, std::uint32_t exit_code) {
  if (!registered_) return;
  ServiceStatus status;
  status.current_state = state;
  status.controls_accepted = controls_accepted;
  status.win32_exit_code = exit_code;
  status.wait_hint_milliseconds = wait_hint_milliseconds;
  if (state == ServiceStatus::kStopped) {
    std::lock_guard lock(mutex_);
    // Stored before the manager is told, so ExitCode already holds the result when the stopped
    // state becomes visible.
    exit_code_ = static_cast<int>(exit_code);
  }
  manager_.SetStatus(status);
}

void WindowsServiceHost::UpdateServiceMetadata() {
  // sc expects the value as a separate argument after "DisplayName=".
  TryRunSc({"config", kServiceName, "DisplayName=", kDisplayName});
  TryRunSc({"description", kServiceName, kDescription});
}

void WindowsServiceHost::TryRunSc(std::vector<std::string> arguments) {
  // The display data is cosmetic: a missing, failing or hanging sc changes nothing.
  runtime::RunQuietly([&] {
    platform::ProcessStartInfo start;
    start.program = environment_.sc_path;
    start.arguments = std::move(arguments);
    start.time_limit = environment_.sc_time_limit;
    environment_.process_runner->Run(start);
  });
}

}  // namespace morvane::client
